#include "base/sandbox.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/file.h"
#include "base/format.h"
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

Result<ProcResult> inside(const std::string& script, const sandboxView& view, std::vector<std::string> env = {},
                          const Cancel& cancel = nullptr) {
  ProcSpec spec;
  spec.argv = {"/bin/bash", "-c", script};
  spec.env = std::move(env);
  auto level = sandboxWrap(spec, view);
  if (!level) return fail(level.error());
  return runProcess(spec, cancel);
}

class SandboxFull : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sandboxAvailable() != sandboxLevel::Full) GTEST_SKIP() << "no sandbox here: " << sandboxShortfall();
    ASSERT_TRUE(writeFile(d / "home/doc.txt", "the document"));
    ASSERT_TRUE(writeFile(d / "home/secret.txt", "the secret"));
    ASSERT_TRUE(mkdirAll(d / "work"));
    view.mounts = {{d / "work", "", true}, {d / "home/doc.txt", d / "work/in.txt", false}};
    view.home = d / "work";
  }
  tmpDir d;
  sandboxView view;
};

// What the program sees: the file it is handed, its own folder, the system, a /tmp of its own, the
// locale; not the file beside the one handed over, not the user's other variables, not the network.
TEST_F(SandboxFull, ShowsOnlyItsOwnFiles) {
  listener net;
  ASSERT_GT(net.port, 0);
  // A file beside the work folder in the system's temporary folder: the sandbox has its own.
  ASSERT_TRUE(writeFile(d.path + ".beside", "another program's"));
  struct gone {
    std::string p;
    ~gone() { (void)removeAll(p); }
  } beside{d.path + ".beside"};
  ::setenv("MQ_SANDBOX_TEST_SECRET", "a value of ours", 1);
  ::setenv("LC_TIME", "C.UTF-8", 1);
  const std::string script = sfmt(
      "w=%s; cat $w/in.txt > $w/copy.txt; echo changed 2>/dev/null > $w/in.txt || echo refused > $w/ro.txt\n"
      "[ -e %s ] || echo hidden > $w/secret.txt\n"
      "[ -e %s ] || echo hidden > $w/tmp.txt\n"
      "echo \"$HOME|$TMPDIR|$MQ_SANDBOX_TEST_SECRET|$LC_TIME|$EXTRA\" > $w/env.txt\n"
      "(echo x > /dev/tcp/127.0.0.1/%d) 2>/dev/null || echo cut > $w/net.txt\n"
      "[ -x /usr/bin/ls ] && echo system > $w/usr.txt\n",
      d / "work", d / "home/secret.txt", d.path + ".beside", net.port);
  auto r = inside(script, view, {"EXTRA=given"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 0) << r->errTail;
  EXPECT_EQ(readFile(d / "work/copy.txt").value_or(""), "the document");
  EXPECT_EQ(readFile(d / "work/ro.txt").value_or(""), "refused\n");
  EXPECT_EQ(readFile(d / "home/doc.txt").value_or(""), "the document");
  EXPECT_EQ(readFile(d / "work/secret.txt").value_or(""), "hidden\n");
  EXPECT_EQ(readFile(d / "work/tmp.txt").value_or(""), "hidden\n");
  EXPECT_EQ(readFile(d / "work/env.txt").value_or(""), d / "work|" + d / "work||C.UTF-8|given\n");
  EXPECT_EQ(readFile(d / "work/net.txt").value_or(""), "cut\n");
  EXPECT_EQ(readFile(d / "work/usr.txt").value_or(""), "system\n");
  EXPECT_EQ(net.accepted(), 0);
  ::unsetenv("MQ_SANDBOX_TEST_SECRET");
  ::unsetenv("LC_TIME");
  // The entry the handed file was shown at was made in the writable folder, empty.
  EXPECT_EQ(readFile(d / "work/in.txt").value_or("x"), "");
}

TEST_F(SandboxFull, MissingFilesAndRelativePathsAreRefused) {
  sandboxView v = view;
  v.mounts.push_back({d / "home/none.txt", "/in/none.txt", false});
  auto r = inside(":", v);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("none.txt"), std::string::npos) << r.error().text();
  v.mounts = {{"relative/x", "", false}};
  EXPECT_FALSE(inside(":", v));
}

// A cancelled run ends everything it started inside, children that left its group included.
TEST_F(SandboxFull, CancelEndsEverythingInside) {
  const std::string marker = "299." + std::to_string(::getpid());
  auto cancel = newCancel();
  std::thread stopper([&] {
    for (int i = 0; i < 2000 && !pathExists(d / "work/started"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel->cancel();
  });
  auto r = inside("setsid sleep " + marker + " & sleep " + marker + " & touch " + d / "work/started" + "; wait", view, {},
                  cancel);
  stopper.join();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->cancelled);
  bool gone = false;
  for (int i = 0; i < 500 && !(gone = !socktest::markedRuns(marker)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone);
}

// Where the system allows less, the program gets what there is: a network namespace of its own,
// or nothing; the caller learns which.
TEST(Sandbox, LesserLevels) {
  const sandboxLevel real = sandboxAvailable();
  sandboxLimitForTest(sandboxLevel::None);
  ProcSpec plain;
  plain.argv = {"/bin/true"};
  plain.env = {"A=b"};
  auto l = sandboxWrap(plain, {});
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, sandboxLevel::None);
  EXPECT_EQ(plain.argv, std::vector<std::string>{"/bin/true"});
  EXPECT_EQ(plain.env, std::vector<std::string>{"A=b"});
  EXPECT_NE(sandboxShortfall(), "");
  if (real >= sandboxLevel::NetworkOnly) {
    sandboxLimitForTest(sandboxLevel::NetworkOnly);
    ProcSpec net;
    net.argv = {"/bin/sh", "-c", "exit 7"};
    auto n = sandboxWrap(net, {});
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, sandboxLevel::NetworkOnly);
    EXPECT_EQ(net.argv.back(), "exit 7");
    EXPECT_NE(net.argv.front(), "/bin/sh");
    auto r = runProcess(net);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 7);
  }
  sandboxLimitForTest(std::nullopt);
  EXPECT_EQ(sandboxAvailable(), real);
  EXPECT_EQ(sandboxShortfall().empty(), real == sandboxLevel::Full);
}

}  // namespace
}  // namespace mq
