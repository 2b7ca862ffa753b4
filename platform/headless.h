// A hidden headless browser for helpers driven from job workers: its own process group, killed with
// the program, driven over a threaded DevTools pipe; never a TCP port.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/proc.h"
#include "platform/devtools.h"
#include "platform/host_start.h"

namespace mq {

class HeadlessBrowser {
 public:
  // Starts exe with args (the DevTools pipe switch and, as root, --no-sandbox are added) and the
  // extra "NAME=value" entries of env; lost is the error of requests once the browser is gone.
  static Result<std::unique_ptr<HeadlessBrowser>> start(const std::string& exe, std::vector<std::string> args,
                                                        std::string lost, std::vector<std::string> env = {});
  ~HeadlessBrowser();  // kills the group and reaps the process
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  pid_t pid() const { return pid_; }
  DevToolsPipe& pipe() { return *pipe_; }
  bool exited() const { return exited_.load(); }
  // Kills the whole group and waits until the process is reaped.
  void kill();
  // The last bytes the browser wrote to its error stream.
  std::string errTail();
  // Why it gave no answer within waited of its start (host_start.h): called before kill().
  Error startFailure(std::chrono::milliseconds waited);

 private:
  HeadlessBrowser() = default;
  pid_t pid_ = -1;
  std::unique_ptr<DevToolsPipe> pipe_;
  std::atomic<bool> exited_{false};
  std::thread watch_;
  std::shared_ptr<browserTail> tail_;
};

}  // namespace mq
