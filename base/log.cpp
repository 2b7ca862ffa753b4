#include "base/log.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/folders.h"
#include "base/str.h"

namespace mq {

namespace {

constexpr int64_t kRotateAbove = 2097152;  // 2 MiB; a file of exactly this size is kept

// The log's one lock is a leaf: nothing else is locked while it is held.
std::mutex gMu;
std::atomic<int> gFd{-1};
std::string gPath, gMarker;  // guarded by gMu
int gSavedStderr = -1;       // our stderr before the first redirection, for the test reset

// Heartbeat control.
std::mutex gBeatMu;
// Never destroyed: the heartbeat thread may still wait on it while the process exits.
std::condition_variable& gBeatCv = *new std::condition_variable;
bool gBeatStop = false;
std::thread* gBeat = nullptr;

std::string timeText(const timespec& ts) {
  struct tm tm{};
  time_t t = ts.tv_sec;
  localtime_r(&t, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));
  return buf;
}

std::string rfc3339Now() {
  time_t t = std::time(nullptr);
  struct tm tm{};
  localtime_r(&t, &tm);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 3600, (off % 3600) / 60);
  return buf;
}

const char* archName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

std::string compilerVersion() {
  std::string v = __VERSION__;
  size_t sp = v.find(' ');
  return sp == std::string::npos ? v : v.substr(0, sp);
}

int threadCount() {
  auto st = readFile("/proc/self/status", 1 << 20);
  if (!st) return 1;
  size_t k = st->find("\nThreads:");
  if (k == std::string::npos) return 1;
  auto n = parseInt(trimSpace(std::string_view(*st).substr(k + 9, st->find('\n', k + 1) - (k + 9))));
  return n && *n > 0 ? static_cast<int>(*n) : 1;
}

void heartbeat() {
  std::unique_lock lk(gBeatMu);
  while (!gBeatStop) {
    if (gBeatCv.wait_for(lk, std::chrono::seconds(60), [] { return gBeatStop; })) break;
    lk.unlock();
    struct mallinfo2 mi = mallinfo2();
    logf("DEBUG", "alive: heap %d MB, sys %d MB, threads %d", static_cast<uint64_t>(mi.uordblks >> 20),
         static_cast<uint64_t>((mi.arena + mi.hblkhd) >> 20), threadCount());
    lk.lock();
  }
}

void writeAllFd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string logTimestamp() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return timeText(ts);
}

void logLine(std::string_view level, std::string_view message) {
  if (gFd.load(std::memory_order_acquire) < 0) return;
  try {
    std::lock_guard lk(gMu);  // released on every path, a failed allocation included
    int fd = gFd.load(std::memory_order_relaxed);
    if (fd < 0) return;
    std::string line = logTimestamp();
    line += ' ';
    line += level;
    if (level.size() < 5) line.append(5 - level.size(), ' ');
    line += ' ';
    line += message;
    line += '\n';
    writeAllFd(fd, line);
  } catch (...) {
  }
}

std::string stackTrace() {
  void* frames[128];
  int n = backtrace(frames, 128);
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    std::string line = syms ? syms[i] : "?";
    // "exe(mangled+0x1f) [0x...]": demangle the name between "(" and "+".
    size_t open = line.find('('), plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* dem = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && dem) line = line.substr(0, open + 1) + dem + line.substr(plus);
      std::free(dem);
    }
    out += "  ";
    out += line;
    if (i + 1 < n) out += '\n';
  }
  std::free(syms);
  return out;
}

void logPanic(std::string_view place, std::string_view value) {
  try {
    logf("PANIC", "%s: %v\n%s", place, value, stackTrace());
  } catch (...) {
  }
}

std::string logDir() { return localDir() + "/logs"; }

std::string logPath() {
  std::lock_guard lk(gMu);
  return gPath;
}

bool logOpen() { return gFd.load(std::memory_order_acquire) >= 0; }

void startLog(const LogStart& info) {
  const std::string dir = logDir();
  const std::string path = dir + "/marrowquill.log";
  {
    std::lock_guard lk(gMu);
    gPath = path;
  }
  (void)mkdirAll(dir, 0755);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kRotateAbove) {
    const std::string old = dir + "/marrowquill.1.log";
    ::unlink(old.c_str());
    ::rename(path.c_str(), old.c_str());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // Anything the run time or a library writes to stderr ends up in the log too.
  if (gSavedStderr < 0) gSavedStderr = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  ::dup2(fd, 2);
  const std::string marker = dir + "/session.lock";
  {
    std::lock_guard lk(gMu);
    gMarker = marker;
  }
  gFd.store(fd, std::memory_order_release);

  if (auto prev = readFile(marker, 1 << 16))
    logf("WARN",
         "the previous session did not end cleanly (no 'clean exit' line): it crashed or was killed. It began: %s",
         trimSpace(*prev));
  {
    std::string text = rfc3339Now() + " pid " + std::to_string(::getpid()) + " version " + kAppVersion;
    int m = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (m >= 0) {
      writeAllFd(m, text);
      ::close(m);
    }
  }
  logf("INFO", "=== start === Marrowquill %s pid %d exe %s args %q g++ %s linux/%s", kAppVersion,
       static_cast<int64_t>(::getpid()), info.exe, info.args, compilerVersion(), archName());
  if (info.versionsLine) {
    try {
      logLine("INFO", info.versionsLine());
    } catch (const std::exception& e) {
      logPanic("versions line", e.what());
    } catch (...) {
      logPanic("versions line", "unknown fault");
    }
  }
  std::lock_guard lk(gBeatMu);
  if (!gBeat) {
    gBeatStop = false;
    gBeat = new std::thread(heartbeat);
  }
}

void endLog(std::string_view reason) {
  logf("INFO", "clean exit (%s)", reason);
  std::string marker;
  {
    std::lock_guard lk(gMu);
    marker = gMarker;
  }
  if (!marker.empty()) ::unlink(marker.c_str());
}

void logResetForTest() {
  {
    std::lock_guard lk(gBeatMu);
    gBeatStop = true;
  }
  gBeatCv.notify_all();
  if (gBeat) {
    gBeat->join();
    delete gBeat;
    gBeat = nullptr;
  }
  std::lock_guard lk(gMu);
  int fd = gFd.exchange(-1);
  if (fd >= 0) ::close(fd);
  if (gSavedStderr >= 0) ::dup2(gSavedStderr, 2);
  gPath.clear();
  gMarker.clear();
}

}  // namespace mq
