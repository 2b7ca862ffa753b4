#include "base/proc.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/str.h"

namespace mq {
namespace {

TEST(Proc, ExitStatusAndStreams) {
  auto r = runProcess({.argv = {"sh", "-c", "printf 'out'; printf ' err \\n' >&2; exit 3"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 3);
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->errTail, "err");
  EXPECT_FALSE(r->cancelled);
  EXPECT_FALSE(r->timedOut);
}

TEST(Proc, KilledBySignal) {
  auto r = runProcess({.argv = {"sh", "-c", "kill -9 $$"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 128 + SIGKILL);
}

TEST(Proc, InputEnvAndFolder) {
  ProcSpec spec{.argv = {"sh", "-c", "cat; printf '%s|' \"$MQ_X\"; pwd"}};
  spec.input = std::string(300000, 'a');
  spec.env = {"MQ_X=hello world", "HOME=/nowhere"};
  spec.cwd = "/";
  auto r = runProcess(spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->out, std::string(300000, 'a') + "hello world|/\n");
}

TEST(Proc, ChildThatIgnoresItsInput) {
  ProcSpec spec{.argv = {"true"}};
  spec.input = std::string(4 << 20, 'x');
  auto r = runProcess(spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);
}

TEST(Proc, ErrorTailKeepsTheLast4096Bytes) {
  // 10000 bytes: "A" * 5000 then "B" * 4999 then "Z".
  auto r = runProcess({.argv = {"sh", "-c", "head -c 5000 /dev/zero | tr '\\0' A >&2; "
                                            "head -c 4999 /dev/zero | tr '\\0' B >&2; printf Z >&2"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->errTail, std::string(4095, 'B') + "Z");
  tailBuf t;
  t.write("  a");
  t.write("b \n");
  EXPECT_EQ(t.text(), "ab");
}

TEST(Proc, StreamsAndLimits) {
  std::string streamed, errs;
  ProcSpec spec{.argv = {"sh", "-c", "echo one; echo two >&2"}};
  spec.onOut = [&](std::string_view s) { streamed += s; };
  spec.onErr = [&](std::string_view s) { errs += s; };
  auto r = runProcess(spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(streamed, "one\n");
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(errs, "two\n");
  ProcSpec capped{.argv = {"sh", "-c", "printf 0123456789"}};
  capped.maxOut = 4;
  EXPECT_EQ(runProcess(capped)->out, "0123");
}

TEST(Proc, CannotStart) {
  auto r = runProcess({.argv = {"no-such-program-mq"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "could not start no-such-program-mq: executable file not found in $PATH");
  auto d = makeTempDir("mq-proc-");
  ASSERT_TRUE(d);
  std::string f = *d + "/not-exec";
  ASSERT_TRUE(writeFile(f, "#!/bin/sh\n"));
  r = runProcess({.argv = {f}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "could not start " + f + ": Permission denied");
  r = runProcess({.argv = {"true"}, .cwd = *d + "/missing"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "could not start true: No such file or directory");
  removeAll(*d);
}

TEST(Proc, OnlyStandardDescriptorsReachTheChild) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);  // without close-on-exec on purpose
  auto r = runProcess({.argv = {"sh", "-c", "ls /proc/self/fd"}});
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_TRUE(r);
  // 0, 1, 2 and the descriptor ls itself opens for the listing.
  auto fds = split(std::string(trimSpace(r->out)), "\n");
  EXPECT_LE(fds.size(), 4u) << r->out;
}

TEST(Proc, CancelKillsTheGroup) {
  auto d = makeTempDir("mq-proc-");
  ASSERT_TRUE(d);
  std::string pidFile = *d + "/pid";
  Cancel c = newCancel();
  std::thread canceller([&] {
    // Cancel once the grandchild is running.
    for (int i = 0; i < 500 && !pathExists(pidFile + ".done"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c->cancel();
  });
  auto r = runProcess({.argv = {"sh", "-c", "sleep 30 & echo $! > " + pidFile + "; touch " + pidFile + ".done; wait"}}, c);
  canceller.join();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cancelled);
  EXPECT_EQ(r->status, 128 + SIGTERM);
  auto pid = parseInt(trimSpace(readFile(pidFile).value()));
  ASSERT_TRUE(pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The grandchild is gone (or at most a zombie waiting for init).
  auto stat = readFile("/proc/" + std::to_string(*pid) + "/stat");
  if (stat) {
    EXPECT_NE(stat->find(") Z "), std::string::npos) << *stat;
  }
  removeAll(*d);
}

// A process may call itself anything, blanks and parentheses too: the fields are found after the
// last ")", and a process that spins is seen at work.
TEST(Proc, StatFieldsAndProcessorTime) {
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    prctl(PR_SET_NAME, "a) b (c", 0, 0, 0);
    char c;
    if (read(go[0], &c, 1) != 1) _exit(1);
    volatile unsigned long spin = 0;
    for (;;) spin = spin + 1;
  }
  close(go[0]);
  auto f = procStatFields(pid);
  ASSERT_GE(f.size(), 13u);
  EXPECT_EQ(f[1], std::to_string(getpid()));  // field 4, the parent
  cpuWatch cpu(pid);
  EXPECT_GE(cpu.ticks(), 0);
  ASSERT_EQ(write(go[1], "x", 1), 1);
  // Processor time is counted in ticks: wait for one, however long a loaded machine takes.
  while (!cpu.advanced()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(go[1]);
  EXPECT_TRUE(procStatFields(pid).empty());
  EXPECT_EQ(cpu.ticks(), -1);
}

TEST(Proc, CancelledBeforeTheStart) {
  Cancel c = newCancel();
  c->cancel();
  auto r = runProcess({.argv = {"sleep", "30"}}, c);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cancelled);
  EXPECT_NE(r->status, 0);
}

TEST(Proc, NoGraceKillsAtOnce) {
  // The child would end on SIGTERM with status 3; without a grace it never sees one.
  for (int grace : {2000, 0}) {
    ProcSpec spec{.argv = {"sh", "-c", "trap 'exit 3' TERM; while :; do sleep 0.05; done"}};
    spec.timeout = std::chrono::milliseconds(200);
    spec.killGrace = std::chrono::milliseconds(grace);
    auto r = runProcess(spec);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timedOut);
    EXPECT_EQ(r->status, grace ? 3 : 128 + SIGKILL) << grace;
  }
}

TEST(Proc, ChildThatClosesItsStreamsEarlyIsWaitedFor) {
  // Nothing left to read, but the child goes on: its end (and its status) is waited for, under a
  // cancel or a time limit as without them.
  for (int limited : {0, 1}) {
    Cancel c = newCancel();
    ProcSpec spec{.argv = {"sh", "-c", "exec >&- 2>&-; sleep 0.3; exit 3"}};
    if (limited) spec.timeout = std::chrono::seconds(60);
    auto r = runProcess(spec, c);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 3) << limited;
    EXPECT_FALSE(r->cancelled);
    EXPECT_FALSE(r->timedOut);
  }
}

TEST(Proc, Timeout) {
  ProcSpec spec{.argv = {"sleep", "30"}};
  spec.timeout = std::chrono::milliseconds(100);
  auto r = runProcess(spec);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timedOut);
  EXPECT_FALSE(r->cancelled);
}

TEST(Proc, ThrowingCallbackStopsTheChild) {
  ProcSpec spec{.argv = {"sh", "-c", "echo x; exec sleep 30"}};
  spec.onOut = [](std::string_view) { throw std::runtime_error("stop"); };
  EXPECT_THROW(runProcess(spec), std::runtime_error);
  // The child was killed and reaped: no child of ours is left.
  int ws;
  EXPECT_EQ(::waitpid(-1, &ws, WNOHANG), -1);
}

TEST(Proc, FindOnPath) {
  EXPECT_EQ(findOnPath("sh").empty(), false);
  EXPECT_EQ(findOnPath("sh")[0], '/');
  EXPECT_EQ(findOnPath("no-such-program-mq"), "");
  EXPECT_EQ(findOnPath("./x"), "./x");
}

TEST(Proc, SpawnWithExtraDescriptors) {
  // The child reads fd 3 and writes fd 4; the two mappings are crossed on purpose.
  int toChild[2], fromChild[2];
  ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
  SpawnSpec spec{.argv = {"sh", "-c", "read line <&3; echo \"got $line\" >&4"}};
  spec.fds = {{3, toChild[0]}, {4, fromChild[1]}};
  auto c = spawnChild(spec);
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_EQ(::write(toChild[1], "ping\n", 5), 5);
  ::close(toChild[1]);
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = ::read(fromChild[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fromChild[0]);
  EXPECT_EQ(got, "got ping\n");
  EXPECT_EQ(waitChild(c->pid), 0);
}

TEST(Proc, SpawnPipesAndGroup) {
  SpawnSpec spec{.argv = {"sh", "-c", "echo $$ $(ps -o pgid= -p $$ 2>/dev/null || echo none); cat"}};
  spec.pipeIn = spec.pipeOut = true;
  auto c = spawnChild(spec);
  ASSERT_TRUE(c);
  ASSERT_EQ(::write(c->in, "x\n", 2), 2);
  ::close(c->in);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(c->out, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(c->out);
  EXPECT_EQ(waitChild(c->pid), 0);
  auto lines = split(got, "\n");
  ASSERT_GE(lines.size(), 2u);
  auto parts = split(std::string(trimSpace(lines[0])), " ");
  EXPECT_EQ(parts[0], std::to_string(c->pid));
  if (parts.size() > 1 && parts.back() != "none") {
    EXPECT_EQ(std::string(trimSpace(parts.back())), parts[0]);
  }
  EXPECT_EQ(lines[1], "x");
}

TEST(Proc, KillGroupAndWait) {
  auto c = spawnChild({.argv = {"sleep", "30"}});
  ASSERT_TRUE(c);
  killGroup(c->pid, SIGKILL);
  EXPECT_EQ(waitChild(c->pid), 128 + SIGKILL);
}

TEST(Proc, ConcurrentRuns) {
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      auto r = runProcess({.argv = {"sh", "-c", "echo " + std::to_string(i)}});
      if (r && r->out == std::to_string(i) + "\n") ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 8);
}

// A bound on the files a child writes: the kernel cuts a file one byte past it, and a file past it is
// reported wherever the child made it below the watched folder, one it removed after its failed write
// too; a child that goes on after the failed write is stopped.
TEST(Proc, FileLimitBoundsWhatTheChildWrites) {
  auto d = makeTempDir("mq-proc-");
  ASSERT_TRUE(d);
  const std::string dir = *d;
  constexpr int64_t kLimit = 1 << 20;
  // Opens its file, waits until this process holds it, then writes until the kernel refuses (Python
  // ignores SIGXFSZ) and removes it at once, as LibreOffice removes its part file, or waits to be stopped.
  const std::string py = R"(import errno, os, sys, time
path = os.path.join(sys.argv[1], 'part.tmp')
with open(path, 'wb', buffering=0) as f:
    fds = '/proc/%d/fd' % os.getppid()
    while not any(os.readlink(os.path.join(fds, n)) == path for n in os.listdir(fds)):
        time.sleep(0.01)
    try:
        while True:
            f.write(bytes(65536))
    except OSError as e:
        if e.errno != errno.EFBIG:
            sys.exit(3)
    if sys.argv[2] == 'remove':
        os.unlink(path)
        sys.exit(0)
while True:
    time.sleep(1)
)";
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    int64_t limit;
    bool passed;
    std::string file;  // what is left of its file ("" for none)
    int64_t size;
    bool mayStay = false;  // stopped before it could remove its file: then that file is left
    bool watched = true;   // the folder is among those looked at
  } cases[] = {
      {"exactly the bound", {"sh", "-c", "head -c 1048576 /dev/zero > \"$0/f\"", dir}, kLimit, false, "f", kLimit},
      {"a byte past", {"sh", "-c", "head -c 1048577 /dev/zero > \"$0/f\"", dir}, kLimit, true, "f", kLimit + 1},
      {"far past, in a folder made meanwhile",
       {"sh", "-c", "mkdir \"$0/d\" && head -c 3000000 /dev/zero > \"$0/d/f\"", dir}, kLimit, true, "d/f", kLimit + 1},
      {"removed after the failed write", {"/usr/bin/python3", "-c", py, dir, "remove"}, kLimit, true, "", 0, true},
      {"going on after the failed write", {"/usr/bin/python3", "-c", py, dir, "stay"}, kLimit, true, "part.tmp", kLimit + 1},
      {"far past, not looked at: the kernel's signal tells",
       {"sh", "-c", "head -c 3000000 /dev/zero > \"$0/f\"", dir}, kLimit, true, "f", kLimit + 1, false, false},
      {"no bound", {"sh", "-c", "head -c 3000000 /dev/zero > \"$0/f\"", dir}, 0, false, "f", 3000000},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(removeAll(dir));
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ProcSpec spec{.argv = c.argv};
    spec.fileLimit = c.limit;
    if (c.watched) spec.fileLimitWatch = {dir};
    spec.timeout = std::chrono::minutes(5);  // only so that a child left running fails the test
    auto r = runProcess(spec);
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    EXPECT_FALSE(r->timedOut) << c.what;
    EXPECT_EQ(r->fileLimitPassed, c.passed) << c.what << ": " << r->errTail;
    if (!c.passed) {
      EXPECT_EQ(r->status, 0) << c.what << ": " << r->errTail;
    }
    if (c.file.empty()) {
      if (!c.mayStay || pathExists(dir + "/part.tmp")) {
        EXPECT_EQ(fileSize(dir + "/part.tmp").value_or(-1), c.mayStay ? kLimit + 1 : -1) << c.what;
      }
    } else {
      EXPECT_EQ(fileSize(dir + "/" + c.file).value_or(-1), c.size) << c.what;
    }
  }
  // The signal that stops it leaves no core, and its bound is the kernel's for all it runs.
  ProcSpec spec{.argv = {"sh", "-c", "ulimit -c; ulimit -H -f"}};
  spec.fileLimit = kLimit;
  auto r = runProcess(spec);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, sfmt("0\n%d\n", (kLimit + 1) / 512));
  (void)removeAll(dir);
}

}  // namespace
}  // namespace mq
