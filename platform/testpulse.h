// For tests: a PulseAudio server of their own (its socket, runtime folder and home in a folder of the
// test), started with the modules they name and ended by its pid; and the client side of this
// process pointed at it while a pulseClientEnv lives.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/proc.h"

namespace mq::testing {

class testPulse {
 public:
  testPulse() = default;
  testPulse(const testPulse&) = delete;
  testPulse& operator=(const testPulse&) = delete;
  ~testPulse() { stop(); }

  // Why the server cannot run here ("" when it can): a missing package skips the test.
  static std::string missing() {
    if (findOnPath("pulseaudio").empty()) return "pulseaudio is not installed (package pulseaudio)";
    if (findOnPath("pactl").empty()) return "pactl is not installed (package pulseaudio-utils)";
    return "";
  }

  // Starts the server in dir with the modules given ("module-null-sink sink_name=x" …) before its
  // socket; "" once the socket is there, else why not.
  std::string start(const std::string& dir, const std::vector<std::string>& modules) {
    dir_ = dir;
    sock_ = dir + "/pulse.sock";
    std::vector<std::string> argv = {"pulseaudio", "-n", "-F", "/dev/null", "--daemonize=no", "--exit-idle-time=-1",
                                     "--use-pid-file=no", "--disallow-module-loading", "--log-target=stderr"};
    for (auto& m : modules) {
      argv.push_back("-L");
      argv.push_back(m);
    }
    // Last, so that every sink and source is there once the socket is.
    argv.push_back("-L");
    argv.push_back("module-native-protocol-unix auth-anonymous=1 socket=" + sock_);
    auto c = spawnChild({.argv = argv,
                         .env = {"HOME=" + dir, "XDG_RUNTIME_DIR=" + dir, "PULSE_RUNTIME_PATH=" + dir},
                         .quietErr = true});
    if (!c) return c.error().text();
    pid_ = c->pid;
    for (int i = 0; i < 300; i++) {
      if (pathExists(sock_)) return "";
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return "the sound server ended at its start";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "the sound server did not start";
  }

  std::string server() const { return "unix:" + sock_; }
  pid_t pid() const { return pid_; }

  // A client program (pactl, paplay…) against this server, to its end.
  Result<ProcResult> run(std::vector<std::string> argv) const {
    return runProcess({.argv = std::move(argv), .env = {"PULSE_SERVER=" + server(), "HOME=" + dir_},
                       .timeout = std::chrono::milliseconds(20000)});
  }
  // The same, left running (ended by its pid by the caller).
  Result<Child> spawn(std::vector<std::string> argv) const {
    return spawnChild({.argv = std::move(argv), .env = {"PULSE_SERVER=" + server(), "HOME=" + dir_}, .quietErr = true});
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitChild(pid_);
    pid_ = -1;
  }

 private:
  std::string dir_, sock_;
  pid_t pid_ = -1;
};

// Points this process's sound clients at a server while it lives.
class pulseClientEnv {
 public:
  explicit pulseClientEnv(const std::string& server) {
    if (const char* v = getenv("PULSE_SERVER")) old_ = v;
    setenv("PULSE_SERVER", server.c_str(), 1);
  }
  ~pulseClientEnv() {
    if (old_) setenv("PULSE_SERVER", old_->c_str(), 1);
    else unsetenv("PULSE_SERVER");
  }
  pulseClientEnv(const pulseClientEnv&) = delete;
  pulseClientEnv& operator=(const pulseClientEnv&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace mq::testing
