// For tests: an Xvfb display of their own (optionally with openbox), and a run of this test binary
// on it, so that the rest of the binary never sees a display.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/proc.h"
#include "platform/uiloop.h"

namespace mq::testing {

class testDisplay {
 public:
  testDisplay() = default;
  testDisplay(const testDisplay&) = delete;
  testDisplay& operator=(const testDisplay&) = delete;
  ~testDisplay() { stop(); }

  // "" when started, else why not (the test skips or fails with it).
  std::string start(const std::string& screen, bool wm) {
    if (findOnPath("Xvfb").empty()) return "Xvfb is not installed (package xvfb)";
    if (wm && findOnPath("openbox").empty()) return "openbox is not installed (package openbox)";
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    // Xvfb picks a free display number and writes it to the pipe: suites never meet on one display.
    auto x = spawnChild({.argv = {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
                         .quietErr = true,
                         .fds = {{3, fds[1]}}});
    if (!x) {
      close(fds[0]);
      return x.error().text();
    }
    xvfb_ = x->pid;
    std::string num;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') num += c;
    close(fds[0]);
    if (num.empty()) return "Xvfb gave no display number";
    name_ = ":" + num;
    if (wm) {
      auto w = spawnChild({.argv = {"openbox", "--sm-disable"}, .env = {"DISPLAY=" + name_}, .quietErr = true});
      if (!w) return w.error().text();
      wm_ = w->pid;
      // Ready once it names itself on the root window.
      for (int i = 0; i < 200; i++) {
        auto r = runProcess({.argv = {"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, .env = {"DISPLAY=" + name_}});
        if (!r || r->out.find("window id") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    return "";
  }

  const std::string& name() const { return name_; }
  // A start failure that means the tools are missing (skip) rather than broken (fail).
  static bool missing(const std::string& why) { return why.find("is not installed") != std::string::npos; }

  // This binary with the filter, env and DISPLAY set; its status and output.
  Result<ProcResult> runSelf(const std::string& filter, std::vector<std::string> env) const {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return fail("no /proc/self/exe");
    self[n] = 0;
    env.push_back("DISPLAY=" + name_);
    // A bound against a hang, not a measure: a loaded machine runs a whole display's tests slowly.
    return runProcess({.argv = {self, "--gtest_filter=" + filter}, .env = env, .timeout = std::chrono::milliseconds(1200000)});
  }

  void stop() {
    for (pid_t* p : {&wm_, &xvfb_}) {
      if (*p <= 0) continue;
      killGroup(*p, SIGTERM);
      waitChild(*p);
      *p = -1;
    }
  }

 private:
  pid_t xvfb_ = -1, wm_ = -1;
  std::string name_;
};

// The failure reports of a test binary's output, each up to the next line of the runner's own.
inline std::string childFailures(const std::string& out) {
  std::string got;
  bool in = false;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + at, end - at);
    if (line.find(": Failure") != std::string_view::npos) in = true;
    else if (line.starts_with("[ ")) in = false;
    if (in || line.starts_with("[  FAILED")) got.append(line).push_back('\n');
    at = end + 1;
  }
  return got;
}

// The body of a test that runs the tests matching filter in a child of this binary on a display of
// its own; the child finds childEnv set. Skips when the display's tools are missing.
inline void runOnOwnDisplay(const std::string& screen, bool wm, const std::string& filter, const char* childEnv) {
  testDisplay x;
  if (auto why = x.start(screen, wm); !why.empty()) {
    if (x.missing(why)) GTEST_SKIP() << why;
    FAIL() << why;
  }
  auto r = x.runSelf(filter, {std::string(childEnv) + "=1"});
  x.stop();
  ASSERT_TRUE(r) << r.error().text();
  // The child's failures first: a log shown in part still says what went wrong.
  EXPECT_EQ(r->status, 0) << childFailures(r->out) << "\n--- the child's whole output:\n" << r->out << r->errTail;
  EXPECT_NE(r->out.find("[  PASSED  ]"), std::string::npos) << r->out;
  EXPECT_EQ(r->out.find("SKIPPED"), std::string::npos) << r->out;
}

// xclip reading the clipboard while our UI loop answers it; nullopt when xclip fails.
inline std::optional<std::string> xclipOut(const std::string& target) {
  std::atomic<bool> done{false};
  Result<ProcResult> r = fail("not run");
  std::thread t([&] {
    r = runProcess({.argv = {"xclip", "-selection", "clipboard", "-o", "-t", target},
                    .timeout = std::chrono::milliseconds(10000)});
    done = true;
  });
  uiWaitFor([&] { return done.load(); }, std::chrono::milliseconds(15000));
  t.join();
  if (!r || r->status != 0) return std::nullopt;
  return r->out;
}

}  // namespace mq::testing
