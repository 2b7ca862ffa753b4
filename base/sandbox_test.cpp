#include "base/sandbox.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/askonce.h"
#include "base/file.h"
#include "base/format.h"
#include "base/landlock.h"
#include "base/log.h"
#include "base/sockets_testutil.h"
#include "base/str.h"

namespace mq {
namespace {

struct tmpDir {
  std::string path;
  tmpDir() { path = makeTempDir("mq-sandbox-test-").value(); }
  ~tmpDir() { (void)removeAll(path); }
  std::string operator/(const std::string& n) const { return path + "/" + n; }
};

// A listener on the loopback that counts the connections it accepts.
struct listener {
  int fd = -1, port = 0;
  listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~listener() { ::close(fd); }
  int accepted() {
    int n = 0;
    while (true) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return n;
      ::close(c);
      ++n;
    }
  }
};

// The fake engine: bash running script, confined as kind with files.
Result<ProcResult> inside(engineKind kind, const std::string& script, const engineFiles& files,
                          std::vector<std::string> env = {}, const Cancel& cancel = nullptr) {
  ProcSpec spec;
  spec.argv = {"/bin/bash", "-c", script};
  spec.env = std::move(env);
  auto level = engineConfine(kind, spec, files);
  if (!level) return fail(level.error());
  return runProcess(spec, cancel);
}

// A stand-in engine's script (python3): it tries a listening Unix socket of the user's by its path,
// UDP and TCP to the loopback, and writes "yes" or "no" for each to out. With own, it then makes a
// Unix socket there, and writes its mode and whether it can be reached.
std::string socketTries(const socktest::listeners& l, const std::string& out, const std::string& own = "") {
  return sfmt("import socket, os\n"
              "def can(f):\n"
              "  try: f(); return 'yes'\n"
              "  except OSError: return 'no'\n"
              "def unix(path):\n"
              "  s = socket.socket(socket.AF_UNIX); s.settimeout(5); s.connect(path); s.close()\n"
              "def udp():\n"
              "  s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.sendto(b'x', ('127.0.0.1', %d)); s.close()\n"
              "def tcp():\n"
              "  s = socket.socket(); s.settimeout(5); s.connect(('127.0.0.1', %d)); s.close()\n"
              "r = [can(lambda: unix(%q)), can(udp), can(tcp)]\n"
              "own = %q\n"
              "if own:\n"
              "  s = socket.socket(socket.AF_UNIX); s.bind(own); s.listen(1)\n"
              "  r += [oct(os.stat(own).st_mode & 0o777), can(lambda: unix(own))]\n"
              "  s.close(); os.unlink(own)\n"
              "open(%q, 'w').write(' '.join(r))\n",
              l.udpPort, l.tcpPort, l.unixPath, own, out);
}

struct forcedLevel {
  explicit forcedLevel(sandboxLevel l) { sandboxLimitForTest(l); }
  ~forcedLevel() { sandboxLimitForTest(std::nullopt); }
};

// Each confinement that keeps an engine from the user's files, where this system has it.
class Confined : public ::testing::TestWithParam<sandboxLevel> {
 protected:
  void SetUp() override {
    limit.emplace(GetParam());
    if (sandboxAvailable() != GetParam())
      GTEST_SKIP() << "not here: " << sandboxShortfall();
    ASSERT_TRUE(writeFile(d / "home/doc.txt", "the document"));
    ASSERT_TRUE(writeFile(d / "home/secret.txt", "the secret"));
    ASSERT_TRUE(mkdirAll(d / "work"));
    files = {.work = d / "work", .input = d / "home/doc.txt", .inputAt = d / "work/in.txt", .writable = {d / "work"}};
  }
  std::optional<forcedLevel> limit;
  tmpDir d;
  engineFiles files;
};

// What the engine sees: the file it is handed, read-only; its own folder; the system; the locale.
// Not the file beside the one handed over, not the user's other folders, nor our variables, nor
// the network.
TEST_P(Confined, ShowsOnlyItsOwnFiles) {
  listener net;
  ASSERT_GT(net.port, 0);
  ::setenv("MQ_SANDBOX_TEST_SECRET", "a value of ours", 1);
  ::setenv("LC_TIME", "C.UTF-8", 1);
  const std::string script = sfmt(
      "w=%s; cat $w/in.txt > $w/copy.txt\n"
      "{ echo changed > $w/in.txt; } 2>/dev/null || echo refused > $w/ro.txt\n"
      "{ : > $w/in.txt; } 2>/dev/null; truncate -s 0 $w/in.txt 2>/dev/null\n"
      "cat %s > $w/secret.txt 2>/dev/null || echo hidden > $w/secret.txt\n"
      "{ echo new > %s; } 2>/dev/null || echo refused > $w/outside.txt\n"
      "echo \"$HOME|$TMPDIR|$MQ_SANDBOX_TEST_SECRET|$LC_TIME|$EXTRA\" > $w/env.txt\n"
      "(echo x > /dev/tcp/127.0.0.1/%d) 2>/dev/null || echo cut > $w/net.txt\n"
      "[ -x /usr/bin/ls ] && ls /usr/bin > /dev/null && echo system > $w/usr.txt\n",
      d / "work", d / "home/secret.txt", d / "home/new.txt", net.port);
  auto r = inside(engineKind::Magick, script, files, {"EXTRA=given"});
  ::unsetenv("MQ_SANDBOX_TEST_SECRET");
  ::unsetenv("LC_TIME");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 0) << r->errTail;
  EXPECT_EQ(readFile(d / "work/copy.txt").value_or(""), "the document");
  EXPECT_EQ(readFile(d / "work/ro.txt").value_or(""), "refused\n");
  EXPECT_EQ(readFile(d / "home/doc.txt").value_or(""), "the document");
  EXPECT_EQ(readFile(d / "work/secret.txt").value_or(""), "hidden\n");
  EXPECT_EQ(readFile(d / "work/outside.txt").value_or(""), "refused\n");
  EXPECT_FALSE(pathExists(d / "home/new.txt"));
  EXPECT_EQ(readFile(d / "work/env.txt").value_or(""), d / "work|" + d / "work||C.UTF-8|given\n");
  EXPECT_EQ(readFile(d / "work/net.txt").value_or(""), "cut\n");
  EXPECT_EQ(readFile(d / "work/usr.txt").value_or(""), "system\n");
  EXPECT_EQ(net.accepted(), 0);
}

// A file of ours shown at its own path in a folder it only reads, beside the folders it writes;
// a user's output shown at a name of ours.
TEST_P(Confined, OwnFilesAndOutputs) {
  ASSERT_TRUE(mkdirAll(d / "work/out"));
  ASSERT_TRUE(writeFile(d / "work/doc.txt", "our copy"));
  engineFiles office{.work = d / "work", .input = d / "work/doc.txt", .writable = {d / "work/out"}, .home = d / "work/out"};
  auto r = inside(engineKind::Office,
                  sfmt("w=%s; cat $w/doc.txt > $w/out/got.txt; { echo x > $w/doc.txt; } 2>/dev/null || echo ro > $w/out/ro.txt\n"
                       "{ echo x > $w/new.txt; } 2>/dev/null || echo ro > $w/out/beside.txt\n",
                       d / "work"),
                  office);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 0) << r->errTail;
  EXPECT_EQ(readFile(d / "work/out/got.txt").value_or(""), "our copy");
  EXPECT_EQ(readFile(d / "work/out/ro.txt").value_or(""), "ro\n");
  EXPECT_EQ(readFile(d / "work/out/beside.txt").value_or(""), "ro\n");
  EXPECT_EQ(readFile(d / "work/doc.txt").value_or(""), "our copy");

  ASSERT_TRUE(mkdirAll(d / "outdir"));
  ASSERT_TRUE(writeFile(d / "outdir/clip.part", ""));
  ASSERT_TRUE(mkdirAll(d / "work2"));
  engineFiles ffm{.work = d / "work2", .input = d / "home/doc.txt", .inputAt = d / "work2/source.txt",
                  .writable = {d / "work2"}, .outputs = {{d / "outdir/clip.part", d / "work2/output.txt"}}};
  r = inside(engineKind::Ffmpeg,
             sfmt("w=%s; cat $w/source.txt > $w/output.txt; { echo x > %s; } 2>/dev/null || echo ro > $w/beside.txt",
                  d / "work2", d / "outdir/other.txt"),
             ffm);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 0) << r->errTail;
  EXPECT_EQ(readFile(d / "outdir/clip.part").value_or(""), "the document");
  EXPECT_FALSE(pathExists(d / "outdir/other.txt"));
  EXPECT_EQ(readFile(d / "work2/beside.txt").value_or(""), "ro\n");
}

// A cancelled run ends everything it started inside, children that left its group included.
TEST_P(Confined, CancelEndsEverythingInside) {
  const std::string marker = "299." + std::to_string(::getpid());
  auto cancel = newCancel();
  std::thread stopper([&] {
    for (int i = 0; i < 2000 && !pathExists(d / "work/started"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel->cancel();
  });
  auto r = inside(engineKind::Ffprobe, "sleep " + marker + " & sleep " + marker + " & touch " + d / "work/started" + "; wait",
                  {.work = d / "work", .input = d / "home/doc.txt", .inputAt = d / "work/media.txt", .writable = {d / "work"}},
                  {}, cancel);
  stopper.join();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->cancelled);
  bool gone = false;
  for (int i = 0; i < 500 && !(gone = !socktest::markedRuns(marker)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone);
}

// No engine reaches a socket of the user's by its path, nor the network by UDP or TCP. LibreOffice,
// which needs a Unix socket of its own in /tmp, gets one that only its owner can reach, even under
// a umask that would open it to everyone.
TEST_P(Confined, SocketsOfTheUserAndTheNetworkAreRefused) {
  if (!isRunnable("/usr/bin/python3")) GTEST_SKIP() << "python3 is missing";
  socktest::listeners l(d / "home/user.sock");
  ASSERT_GT(l.tcpPort, 0);
  ASSERT_GT(l.udpPort, 0);
  // In bubblewrap's network of its own a datagram can be sent: it reaches nobody.
  const std::string udp = GetParam() == sandboxLevel::Full ? "yes" : "no";
  for (engineKind kind : {engineKind::Magick, engineKind::Ffmpeg, engineKind::Ffprobe}) {
    SCOPED_TRACE(enginePolicyOf(kind).name);
    ASSERT_TRUE(removeAll(d / "work"));
    ASSERT_TRUE(mkdirAll(d / "work"));
    ProcSpec spec;
    spec.argv = {"/usr/bin/python3", "-c", socketTries(l, d / "work/tries.txt")};
    ASSERT_TRUE(engineConfine(kind, spec, files));
    auto r = runProcess(spec);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 0) << r->errTail;
    EXPECT_EQ(readFile(d / "work/tries.txt").value_or(""), "no " + udp + " no");
    EXPECT_EQ(l.reached(), "tcp 0 udp 0 unix 0");
  }

  ASSERT_TRUE(mkdirAll(d / "work/out"));
  ASSERT_TRUE(writeFile(d / "work/doc.txt", "our copy"));
  engineFiles office{.work = d / "work", .input = d / "work/doc.txt", .writable = {d / "work/out"}, .home = d / "work/out"};
  const std::string own = sfmt("/tmp/mq-sandbox-test-%d.sock", int(::getpid()));
  ProcSpec spec;
  spec.argv = {"/usr/bin/python3", "-c", socketTries(l, d / "work/out/tries.txt", own)};
  ASSERT_TRUE(engineConfine(engineKind::Office, spec, office));
  const mode_t mask = ::umask(0);
  auto r = runProcess(spec);
  ::umask(mask);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 0) << r->errTail;
  // Its Unix sockets are allowed, so what it reaches by path is left to the confinement's files.
  const std::vector<std::string> tries = split(readFile(d / "work/out/tries.txt").value_or(""), " ");
  ASSERT_EQ(tries.size(), 5u);
  EXPECT_EQ(tries[1], udp);
  EXPECT_EQ(tries[2], "no");
  EXPECT_EQ(tries[3], "0o700");
  EXPECT_EQ(tries[4], "yes");
  EXPECT_FALSE(pathExists(own));
  EXPECT_TRUE(l.reached().starts_with("tcp 0 udp 0 ")) << "the network was reached";
}

INSTANTIATE_TEST_SUITE_P(Levels, Confined, ::testing::Values(sandboxLevel::Full, sandboxLevel::Landlock),
                         [](const auto& info) { return info.param == sandboxLevel::Full ? "Bubblewrap" : "Landlock"; });

// Files not as described are refused before anything runs.
TEST(Sandbox, FilesNotAsDescribedAreRefused) {
  tmpDir d;
  ASSERT_TRUE(writeFile(d / "home/doc.txt", "x"));
  ASSERT_TRUE(mkdirAll(d / "work"));
  struct row {
    engineKind kind;
    engineFiles files;
  } rows[] = {
      {engineKind::Magick, {.work = d / "work", .input = d / "home/none.txt", .inputAt = d / "work/in.txt"}},
      {engineKind::Magick, {.work = d / "work", .input = d / "home/doc.txt", .inputAt = d / "elsewhere/in.txt"}},
      {engineKind::Magick, {.work = d / "nowork", .input = d / "home/doc.txt", .inputAt = d / "nowork/in.txt"}},
      // The user's file at its own path, or ours in a folder it writes.
      {engineKind::Office, {.work = d / "work", .input = d / "home/doc.txt"}},
      {engineKind::Office, {.work = d / "work", .input = d / "work/in.txt", .writable = {d / "work"}}},
      // Only ffmpeg writes a file of the user's.
      {engineKind::Magick,
       {.work = d / "work", .input = d / "home/doc.txt", .inputAt = d / "work/a", .outputs = {{d / "home/doc.txt", d / "work/b"}}}},
  };
  ASSERT_TRUE(writeFile(d / "work/in.txt", "ours"));
  for (const auto& r : rows) {
    ProcSpec spec;
    spec.argv = {"/bin/true"};
    EXPECT_FALSE(engineConfine(r.kind, spec, r.files)) << r.files.input << " at " << r.files.inputAt;
    EXPECT_EQ(spec.argv, std::vector<std::string>{"/bin/true"});
  }
}

// Where neither keeps the files: the engine's rule. ImageMagick reads a copy (what it writes does
// not reach the user's file), ffmpeg a link; the network is cut where the system allows it.
TEST(Sandbox, LesserLevels) {
  const sandboxLevel real = sandboxAvailable();
  for (sandboxLevel level : {sandboxLevel::None, sandboxLevel::NetworkOnly}) {
    forcedLevel f(level);
    if (sandboxAvailable() != level) continue;
    EXPECT_FALSE(sandboxKeepsFiles());
    EXPECT_NE(sandboxShortfall(), "");
    tmpDir d;
    ASSERT_TRUE(writeFile(d / "home/doc.txt", "the document"));
    ASSERT_TRUE(mkdirAll(d / "work"));
    ASSERT_TRUE(mkdirAll(d / "work2"));
    auto r = inside(engineKind::Magick, sfmt("echo changed > %s; echo \"$HOME\" > %s", d / "work/in.txt", d / "work/home.txt"),
                    {.work = d / "work", .input = d / "home/doc.txt", .inputAt = d / "work/in.txt", .writable = {d / "work"}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 0) << r->errTail;
    EXPECT_EQ(readFile(d / "home/doc.txt").value_or(""), "the document");
    EXPECT_EQ(readFile(d / "work/home.txt").value_or(""), d / "work\n");
    r = inside(engineKind::Ffmpeg, sfmt("readlink %s > %s", d / "work2/in.txt", d / "work2/link.txt"),
               {.work = d / "work2", .input = d / "home/doc.txt", .inputAt = d / "work2/in.txt", .writable = {d / "work2"}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(readFile(d / "work2/link.txt").value_or(""), realPath(d / "home/doc.txt") + "\n");
    if (level == sandboxLevel::NetworkOnly) {
      listener net;
      ASSERT_TRUE(mkdirAll(d / "work3"));
      r = inside(engineKind::Ffprobe, sfmt("(echo x > /dev/tcp/127.0.0.1/%d) 2>/dev/null || exit 7", net.port),
                 {.work = d / "work3", .input = d / "home/doc.txt", .inputAt = d / "work3/in.txt"});
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->status, 7);
      EXPECT_EQ(net.accepted(), 0);
    }
  }
  EXPECT_EQ(sandboxAvailable(), real);
  EXPECT_EQ(sandboxShortfall().empty(), real == sandboxLevel::Full);
}

// Every engine has its row: its input read-only, no network, a rule for where it cannot be kept.
TEST(Sandbox, OneRowForEachEngine) {
  struct row {
    engineKind kind;
    const char* name;
    bool writesOutput;
    unconfinedRule rule;
  } rows[] = {{engineKind::Office, "LibreOffice", false, unconfinedRule::RefuseLinked},
              {engineKind::Magick, "ImageMagick", false, unconfinedRule::CopyInput},
              {engineKind::Ffmpeg, "ffmpeg", true, unconfinedRule::Run},
              {engineKind::Ffprobe, "ffprobe", false, unconfinedRule::Run}};
  for (const auto& r : rows) {
    const enginePolicy& p = enginePolicyOf(r.kind);
    EXPECT_EQ(p.kind, r.kind);
    EXPECT_STREQ(p.name, r.name);
    EXPECT_EQ(p.writesOutput, r.writesOutput) << r.name;
    EXPECT_FALSE(p.network) << r.name;
    EXPECT_EQ(p.unconfined, r.rule) << r.name;
  }
}

// Where the system refuses bubblewrap (here: new user namespaces forbidden, as an ordinary user),
// the engines fall back to Landlock, which needs neither: the same fake engine is kept from the
// user's files and from TCP, and the refusal is told by its cause. The test runs itself again
// there, as that user.
TEST(SandboxRefused, EnginesFallBackToLandlock) {
  if (const char* child = std::getenv("MQ_SANDBOX_REFUSED_CHILD"); child && *child) {
    ASSERT_EQ(sandboxAvailable(), sandboxLevel::Landlock) << sandboxShortfall();
    EXPECT_NE(sandboxShortfall().find("bubblewrap"), std::string::npos) << sandboxShortfall();
    EXPECT_TRUE(sandboxKeepsFiles());
    // Why, in words a user can act on: a limit of namespaces, never a full disk.
    auto refused = userNamespacesRefused();
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->why.find("no more user namespaces where Marrowquill runs"), std::string::npos) << refused->why;
    EXPECT_EQ(refused->why.find("No space left"), std::string::npos) << refused->why;
    tmpDir d;
    listener net;
    ASSERT_GT(net.port, 0);
    ASSERT_TRUE(writeFile(d / "home/doc.txt", "the document"));
    ASSERT_TRUE(writeFile(d / "home/secret.txt", "the secret"));
    ASSERT_TRUE(mkdirAll(d / "work"));
    auto r = inside(engineKind::Magick,
                    sfmt("w=%s; cat $w/in.txt > $w/copy.txt; { echo x > $w/in.txt; } 2>/dev/null || echo ro > $w/ro.txt\n"
                         "cat %s > $w/secret.txt 2>/dev/null || echo hidden > $w/secret.txt\n"
                         "{ echo x > %s; } 2>/dev/null || echo refused > $w/outside.txt\n"
                         "(echo x > /dev/tcp/127.0.0.1/%d) 2>/dev/null || echo cut > $w/net.txt\n",
                         d / "work", d / "home/secret.txt", d / "home/new.txt", net.port),
                    {.work = d / "work", .input = d / "home/doc.txt", .inputAt = d / "work/in.txt", .writable = {d / "work"}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 0) << r->errTail;
    EXPECT_EQ(readFile(d / "work/copy.txt").value_or(""), "the document");
    EXPECT_EQ(readFile(d / "work/ro.txt").value_or(""), "ro\n");
    EXPECT_EQ(readFile(d / "home/doc.txt").value_or(""), "the document");
    EXPECT_EQ(readFile(d / "work/secret.txt").value_or(""), "hidden\n");
    EXPECT_EQ(readFile(d / "work/outside.txt").value_or(""), "refused\n");
    EXPECT_EQ(readFile(d / "work/net.txt").value_or(""), "cut\n");
    EXPECT_EQ(net.accepted(), 0);
    // Nor a socket of the user's by its path, nor UDP: Landlock holds neither, the filter does.
    if (isRunnable("/usr/bin/python3")) {
      socktest::listeners l(d / "home/user.sock");
      ProcSpec spec;
      spec.argv = {"/usr/bin/python3", "-c", socketTries(l, d / "work/tries.txt")};
      ASSERT_TRUE(engineConfine(engineKind::Magick, spec, {.work = d / "work", .input = d / "home/doc.txt",
                                                           .inputAt = d / "work/in2.txt", .writable = {d / "work"}}));
      auto t = runProcess(spec);
      ASSERT_TRUE(t) << t.error().text();
      EXPECT_EQ(t->status, 0) << t->errTail;
      EXPECT_EQ(readFile(d / "work/tries.txt").value_or(""), "no no no");
      EXPECT_EQ(l.reached(), "tcp 0 udp 0 unix 0");
    }
    return;
  }
  if (sandboxAvailable() != sandboxLevel::Full) GTEST_SKIP() << "no bubblewrap here to forbid namespaces with";
  if (landlockAbi() < 3) GTEST_SKIP() << "no Landlock of version 3 here";
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  tmpDir d;
  ASSERT_EQ(::chmod(d.path.c_str(), 0777), 0);  // the other user's home
  std::vector<std::string> argv;
  if (::geteuid() == 0) {
    if (findOnPath("setpriv").empty()) GTEST_SKIP() << "setpriv is not installed";
    argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  for (const char* a : {"bwrap", "--unshare-user", "--disable-userns", "--bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                        "--setenv", "MQ_SANDBOX_REFUSED_CHILD", "1", "--setenv", "HOME"})
    argv.emplace_back(a);
  argv.insert(argv.end(), {d.path, "--setenv", "XDG_CACHE_HOME", d / "cache", "--", std::string(self, static_cast<size_t>(n)),
                           "--gtest_filter=SandboxRefused.EnginesFallBackToLandlock"});
  ProcSpec spec;
  spec.argv = argv;
  spec.timeout = std::chrono::seconds(120);
  auto r = runProcess(spec);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 0) << r->out << r->errTail;
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
}

// The trial of bubblewrap, asked of stand-ins: only a "yes" is kept for the next start; a refusal
// is asked again at the next start, and a trial that cannot tell (no answer in time, short of
// processes) says so, in the log too, and decides for this run only.
TEST(SandboxTrial, OnlyAYesIsKept) {
  tmpDir d;
  const char* c = std::getenv("XDG_CACHE_HOME");
  const std::optional<std::string> saved = c ? std::optional<std::string>(c) : std::nullopt;
  const char* data = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> savedData = data ? std::optional<std::string>(data) : std::nullopt;
  ::setenv("XDG_CACHE_HOME", (d / "cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (d / "data").c_str(), 1);
  startLog({.exe = "x"});
  struct row {
    const char* what;
    const char* body;  // of the stand-in, after it counts its run
    const char* answer;
    bool kept;
  } rows[] = {
      {"it starts", "exit 0", "yes", true},
      {"refused", "echo 'bwrap: No permissions to create new namespace' >&2; exit 1",
       "the system refuses bubblewrap's namespaces: bwrap: No permissions to create new namespace", false},
      {"no answer", "exec sleep 600", "its trial could not tell whether it starts here: it did not answer in 1s", false},
      {"short of processes", "echo 'bwrap: Creating new namespace failed: Resource temporarily unavailable' >&2; exit 1",
       "its trial could not tell whether it starts here: bwrap: Creating new namespace failed: Resource temporarily "
       "unavailable",
       false},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string tool = d / sfmt("bwrap%d", ++n), runs = tool + ".runs";
    ASSERT_TRUE(writeFile(tool, sfmt("#!/bin/sh\necho run >> %s\n%s\n", runs, r.body)));
    ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
    EXPECT_EQ(sandboxAskBubblewrapForTest(tool, std::chrono::seconds(1)), r.answer);
    // The next start.
    askOnceForgetForTest();
    EXPECT_EQ(sandboxAskBubblewrapForTest(tool, std::chrono::seconds(1)), r.answer);
    EXPECT_EQ(readFile(runs).value_or(""), r.kept ? "run\n" : "run\nrun\n");
  }
  const std::string log = readFile(logPath()).value_or("");
  logResetForTest();
  if (saved) ::setenv("XDG_CACHE_HOME", saved->c_str(), 1);
  else ::unsetenv("XDG_CACHE_HOME");
  if (savedData) ::setenv("XDG_DATA_HOME", savedData->c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
  askOnceForgetForTest();
  // Each trial that could not tell, at each start; a refusal is no such line.
  auto lines = [&](const std::string& why) {
    const std::string line = "the trial of bubblewrap's sandbox could not tell whether it starts here (" + why +
                             "): outside programs do without it for this run";
    int n = 0;
    for (size_t at = 0; (at = log.find(line, at)) != std::string::npos; at += line.size()) ++n;
    return n;
  };
  EXPECT_EQ(lines("it did not answer in 1s"), 2) << log;
  EXPECT_EQ(lines("bwrap: Creating new namespace failed: Resource temporarily unavailable"), 2) << log;
  EXPECT_EQ(lines("bwrap: No permissions to create new namespace"), 0) << log;
}

}  // namespace
}  // namespace mq
