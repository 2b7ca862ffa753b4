// Child processes: argument lists (never a shell), their own process group, killed with the program
// (PR_SET_PDEATHSIG from one long-lived launcher thread) and, as a group, when their work is cancelled.
#pragma once

#include <linux/filter.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace mq {

// Keeps the last 4096 bytes a child writes to its error stream, for error messages.
class tailBuf {
 public:
  static constexpr size_t kMax = 4096;
  void write(std::string_view bytes);
  std::string text() const;  // the kept bytes, trimmed of white space
 private:
  std::string buf_;
};

// The processors this process may run on (its affinity mask, so a container's or taskset's limit
// counts), at least 1.
unsigned usableCores();

// The first executable of that name on PATH (or the name itself when it holds a "/"); "" when none.
std::string findOnPath(std::string_view name);

// Limits a child takes on between fork and exec, which nothing it runs can shed afterwards: a
// network namespace of its own, a Landlock ruleset, a filter of its system calls and its umask
// (base/sandbox makes them ready).
struct childLimits {
  childLimits() = default;
  childLimits(const childLimits&) = delete;
  childLimits& operator=(const childLimits&) = delete;
  ~childLimits();
  bool ownNetwork = false;
  // With the network namespace, a user namespace that maps our own ids (for a user who may not
  // make a network namespace alone).
  bool mapUser = false;
  int ruleset = -1;  // a Landlock ruleset enforced on the child (with no new privileges); closed here
  std::vector<sock_filter> seccomp{};  // a seccomp filter (base/seccomp) after the ruleset; empty: none
  int umask = -1;                      // the child's umask; -1: ours
};

struct ProcSpec {
  std::vector<std::string> argv{};           // argv[0] is looked up on PATH when it has no "/"
  std::string cwd{};                          // empty: inherit
  std::vector<std::string> env{};             // extra "KEY=value" entries
  bool onlyGivenEnv = false;                  // env is the child's whole environment, none of ours
  std::shared_ptr<const childLimits> limits{};
  std::optional<std::string> input{};         // written to the child's stdin, then closed; else /dev/null
  bool captureOut = true;                   // collect stdout (else /dev/null)
  size_t maxOut = 256u << 20;               // stdout beyond this is discarded
  std::function<void(std::string_view)> onOut{};  // streamed stdout (instead of collecting)
  std::function<void(std::string_view)> onErr{};  // streamed stderr, besides the tail
  std::chrono::milliseconds timeout{0};     // 0: none
  // After SIGTERM on cancel or timeout, how long the group may take before SIGKILL; 0: SIGKILL at once.
  std::chrono::milliseconds killGrace{2000};
  // The most bytes a file the child, or anything it starts, may hold: the kernel stops its writes one
  // byte past (RLIMIT_FSIZE, which nothing it runs can raise again). 0: no bound.
  int64_t fileLimit = 0;
  // Folders (and all below them) and files looked at for a file past fileLimit while the child runs and
  // when it ends. A file made in a folder is held open from when it appears, so one the child removes
  // after its failed write still counts. The first one past stops the group at once.
  std::vector<std::string> fileLimitWatch{};
};

struct ProcResult {
  int status = -1;        // exit status, or 128+signal
  bool timedOut = false;
  bool cancelled = false;
  // A file it wrote passed spec.fileLimit (or the kernel stopped it there with SIGXFSZ).
  bool fileLimitPassed = false;
  std::string out{};
  std::string errTail{};    // tailBuf text of stderr
};

// Starts the one thread that starts every child now, beside the rest of a program's start, so that
// the first child does not wait for it. Optional: the first child starts it otherwise.
void prepareChildren();

// Runs to completion (or cancellation or timeout, which kill the whole group). Fails only when the
// child cannot be started ("could not start <prog>: <reason>").
Result<ProcResult> runProcess(const ProcSpec& spec, const Cancel& cancel = nullptr);

// A started child with pipes, for long-lived helpers (the page host's browser, recorders).
struct Child {
  pid_t pid = -1;
  int in = -1;    // our end of its stdin, or -1
  int out = -1;   // our end of its stdout, or -1
  int err = -1;   // our end of its stderr, or -1
};
struct SpawnSpec {
  std::vector<std::string> argv{};
  std::string cwd{};
  std::vector<std::string> env{};  // extra "KEY=value"
  bool pipeIn = false, pipeOut = false, pipeErr = false;
  bool quietErr = false;  // stderr to /dev/null when not piped
  // Extra descriptors for the child: {child fd number, our fd}; ours is closed in the parent after spawn.
  std::vector<std::pair<int, int>> fds{};
};
Result<Child> spawnChild(const SpawnSpec& spec);
void killGroup(pid_t pid, int sig);

// While it lives, a write on this thread to a pipe whose reader has gone fails with EPIPE instead
// of killing the program.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool wasPending_ = false;
};
// Waits for the child; returns its status (128+signal when killed).
int waitChild(pid_t pid);

// The fields of a process's stat line in /proc after its name, which may hold blanks: the state
// (field 3 of proc(5)) is [0], so field N is [N - 3]. Empty when the process is gone.
std::vector<std::string> procStatFields(pid_t pid);

// Whether a process is at work: its processor time, user and system of all its threads, has gone
// up since the last look. A wait that gives up only on a process that stands still holds on a slow
// machine, where any fixed time would not.
class cpuWatch {
 public:
  explicit cpuWatch(pid_t pid) : pid_(pid), last_(ticks()) {}
  bool advanced();
  // In clock ticks; -1 once it is gone.
  long long ticks() const;

 private:
  pid_t pid_;
  long long last_;
};

}  // namespace mq
