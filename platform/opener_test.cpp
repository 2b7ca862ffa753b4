#include "platform/opener.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "base/str.h"

namespace mq {
namespace {

using namespace std::chrono_literals;

// A scratch home with the log started in it, and openers written as shell scripts.
struct OpenerHome {
  std::string dir;
  OpenerHome() {
    dir = *makeTempDir("mq-opener-");
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    startLog({.exe = "x"});
  }
  ~OpenerHome() {
    logResetForTest();
    unsetenv("MARROWQUILL_OPENER");
    removeAll(dir);
  }
  std::string opener(const std::string& name, const std::string& body) {
    std::string p = dir + "/" + name;
    EXPECT_TRUE(writeFile(p, "#!/bin/sh\n" + body));
    chmod(p.c_str(), 0755);
    setenv("MARROWQUILL_OPENER", p.c_str(), 1);
    return p;
  }
  // Waits (at most `ms`) for the log to hold the text.
  bool logged(const std::string& text, std::chrono::milliseconds ms = 10s) {
    auto end = std::chrono::steady_clock::now() + ms;
    for (;;) {
      auto t = readFile(logPath());
      if (t && t->find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
};

TEST(Opener, AFailureWithinTheWaitIsTheCallersError) {
  OpenerHome h;
  std::string p = h.opener("fails.sh", "echo \"no method for $1\" >&2\nexit 3\n");
  auto r = openWithDesktop("/x/y.md", 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "could not open /x/y.md: no program on this computer opens it");
  // Its own words go to the log.
  EXPECT_TRUE(h.logged("WARN  opening \"/x/y.md\": " + p + " failed (exit status 3): no method for /x/y.md\n"));
  struct Row {
    const char* body;
    const char* why;
  } rows[] = {
      {"echo '[1217/031200.1:ERROR:browser_main_loop.cc(281)] Gtk: cannot open display' >&2\nexit 4\n", "the program for it failed"},
      {"exit 2\n", "it does not exist"},
      {"exit 1\n", "the desktop's opener did not understand it"},
      {"kill -9 $$\n", "the desktop's opener was stopped"},
      {"exit 9\n", "the program for it failed"},
  };
  for (const auto& row : rows) {
    h.opener("each.sh", row.body);
    auto e = openWithDesktop("https://example.com/a", 5s);
    ASSERT_FALSE(e) << row.body;
    EXPECT_EQ(e.error().text(), std::string("could not open https://example.com/a: ") + row.why) << row.body;
  }
  h.opener("works.sh", "exit 0\n");
  EXPECT_TRUE(openWithDesktop("/x", 5s)) << "an opener that succeeds";
}

TEST(Opener, ALaterFailureIsLoggedEvenWhenItWroteMuchOrLeftAProgramHoldingItsStream) {
  OpenerHome h;
  struct Row {
    const char* name;
    std::string body, line;
  } rows[] = {
      {"late.sh", "sleep 0.3\necho \"gave up on $1\" >&2\nexit 5\n", "failed (exit status 5): gave up on /doc/late.sh"},
      // More than a pipe holds, before it ends: the stream is read while the opener runs.
      {"chatty.sh", "sleep 0.3\nhead -c 300000 /dev/zero | tr '\\0' x >&2\nexit 6\n",
       "failed (exit status 6): xxxxxxxx"},
      // A program it started keeps the stream open long after the opener failed.
      {"holder.sh", "sleep 60 &\necho $! > \"$0.pid\"\nsleep 0.3\necho held >&2\nexit 7\n", "failed (exit status 7): held"},
  };
  for (const auto& r : rows) {
    std::string p = h.opener(r.name, r.body);
    std::string target = std::string("/doc/") + r.name;
    // Still running when the wait ends: taken as started.
    EXPECT_TRUE(openWithDesktop(target, 50ms)) << r.name;
    EXPECT_TRUE(h.logged(sfmt("WARN  opening %q: %s %s", target, p, r.line), 5s)) << r.name << "\n"
                                                                                  << *readFile(logPath());
    if (auto pid = readFile(p + ".pid")) kill(std::atoi(pid->c_str()), SIGTERM);
  }
}

}  // namespace
}  // namespace mq
