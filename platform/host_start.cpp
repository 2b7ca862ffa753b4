#include "platform/host_start.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <span>
#include <thread>

#include "base/format.h"
#include "base/sandbox.h"
#include "base/str.h"

namespace mq {

namespace {

// Chromium's own words when its sandbox cannot start (no user namespaces, no setuid helper).
constexpr const char* kNoSandbox[] = {"No usable sandbox", "Failed to move to new namespace", "SUID sandbox helper"};
// And when it cannot reserve the address space its allocator works in.
constexpr const char* kNoMemory[] = {"Out of memory", "OutOfMemory", "partition_alloc", "mmap failed", "Cannot allocate memory"};

bool mentions(const std::string& text, std::span<const char* const> words) {
  for (const char* w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

// The last line the browser wrote, without the place and time its logging puts in front.
std::string lastLine(std::string_view tail) {
  std::string_view s = trimSpace(tail);
  size_t nl = s.rfind('\n');
  std::string_view line = trimSpace(nl == std::string_view::npos ? s : s.substr(nl + 1));
  if (line.starts_with('[')) {
    size_t close = line.find("] ");
    if (close != std::string_view::npos) line = trimSpace(line.substr(close + 2));
  }
  return std::string(line.substr(0, 300));
}

std::string bytesText(rlim_t b) {
  constexpr rlim_t kGiB = rlim_t(1) << 30, kMiB = rlim_t(1) << 20;
  if (b >= kGiB) return fmtNumber(std::round(double(b) * 10 / double(kGiB)) / 10) + " GiB";
  if (b >= kMiB) return std::to_string(b / kMiB) + " MiB";
  return std::to_string(b) + " bytes";
}

}  // namespace

std::shared_ptr<browserTail> browserTail::read(int fd) {
  auto t = std::make_shared<browserTail>();
  // Detached: the stream may outlive whoever waits, and the reader keeps the tail alive.
  std::thread([fd, t] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lk(t->mu_);
      t->buf_.write(std::string_view(buf, static_cast<size_t>(n)));
    }
    ::close(fd);
    std::lock_guard lk(t->mu_);
    t->ended_ = true;
    t->cv_.notify_all();
  }).detach();
  return t;
}

std::string browserTail::text() {
  std::lock_guard lk(mu_);
  return buf_.text();
}

bool browserTail::waitEnd(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [this] { return ended_; });
}

std::optional<int> waitEndOf(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    if (errno == ECHILD || std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Error chromiumStartError(const browserEnd& end, std::chrono::milliseconds waited) {
  if (mentions(end.errTail, kNoSandbox)) {
    // Its own words name no cause; ours do, and say what the user can do.
    auto refused = userNamespacesRefused();
    if (refused)
      return Error(sfmt("Chromium could not start its sandbox: %s. To let it start, %s, or install Chromium's setuid "
                        "sandbox (Debian's chromium-sandbox package), which needs none",
                        refused->why, refused->remedy));
    // Its own line would offer to turn the sandbox off: never ours to offer.
    return Error("Chromium could not start its sandbox, though this system lets programs make user namespaces: "
                 "something keeps Chromium from them (an AppArmor rule for it, a container). Allow them for Chromium, or "
                 "install Chromium's setuid sandbox (Debian's chromium-sandbox package), which needs none");
  }
  if (!end.status) return Error(sfmt("Chromium did not start in time: it did not answer in %s", fmtDuration(waited.count())));
  // Under a limit of address space (ulimit -v, as batch systems set) it dies reserving its memory,
  // mostly by a signal and with nothing said.
  struct rlimit as {};
  if (::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY && (*end.status > 128 || mentions(end.errTail, kNoMemory)))
    return Error(sfmt("Chromium could not map its memory under the address-space limit of %s (ulimit -v): start "
                      "Marrowquill without that limit, or with a far higher one",
                      bytesText(as.rlim_cur)));
  const std::string line = lastLine(end.errTail);
  std::string how = *end.status > 128 ? sfmt("Chromium was ended by signal %d before it answered", *end.status - 128)
                                      : sfmt("Chromium exited with status %d before it answered", *end.status);
  return Error(line.empty() ? how : how + ": " + line);
}

}  // namespace mq
