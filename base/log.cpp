#include "base/log.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>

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
// The crash marker, held under a shared lock for the whole run: a marker some run holds belongs to a
// run that is alive (a second window), whatever it says. gMarkerBefore: that run's text, found at
// our start. Guarded by gMu.
int gMarkerFd = -1;
std::string gMarkerBefore, gMarkerText;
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

// Standard error, read from a pipe. gErrMu is taken before gMu, never after it.
std::mutex gErrMu;
int gErrRead = -1, gErrStop = -1;     // the pipe's read end (non-blocking); the reader's stop signal
std::string gErrPartial;              // guarded by gErrMu: the start of a line not yet ended
std::vector<std::string> gErrOwners;  // guarded by gErrMu
std::thread* gErrReader = nullptr;
constexpr size_t kErrLineMax = 4000;  // a longer run without a line end is logged in parts

void emitErr(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  if (line.empty()) return;
  auto [level, msg] = stderrLine(line, gErrOwners.empty() ? std::string_view("stderr") : gErrOwners.back());
  logLine(level, msg);
}

// Reads what is waiting and logs the whole lines (all of it with flushAll); gErrMu held.
void drainErrLocked(bool flushAll) {
  if (gErrRead < 0) return;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(gErrRead, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    gErrPartial.append(buf, static_cast<size_t>(n));
  }
  size_t start = 0;
  while (true) {
    size_t nl = gErrPartial.find('\n', start);
    if (nl == std::string::npos) break;
    emitErr(std::string_view(gErrPartial).substr(start, nl - start));
    start = nl + 1;
  }
  gErrPartial.erase(0, start);
  if (flushAll || gErrPartial.size() > kErrLineMax) {
    emitErr(gErrPartial);
    gErrPartial.clear();
  }
}

void errReader(int readFd, int stopFd) {
  pollfd fds[2] = {{readFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  while (true) {
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN)) return;
    std::lock_guard lk(gErrMu);
    drainErrLocked(false);
    // Every writer gone (only children held it): nothing more will come.
    if (fds[0].revents & (POLLHUP | POLLERR) && !(fds[0].revents & POLLIN)) return;
  }
}

// Standard error into a pipe read by errReader; false when no pipe could be made.
bool startErrReader() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return false;
  }
  ::fcntl(p[0], F_SETFL, ::fcntl(p[0], F_GETFL) | O_NONBLOCK);
  ::dup2(p[1], 2);  // the copy on 2 is inherited by children, as stderr always was
  ::close(p[1]);
  std::lock_guard lk(gErrMu);
  gErrRead = p[0];
  gErrStop = stop;
  gErrReader = new std::thread(errReader, p[0], stop);
  return true;
}

void stopErrReader() {
  std::thread* t;
  {
    std::lock_guard lk(gErrMu);
    t = gErrReader;
    gErrReader = nullptr;
    if (gErrStop >= 0) {
      uint64_t one = 1;
      ssize_t n = ::write(gErrStop, &one, sizeof one);
      (void)n;
    }
  }
  if (t) {
    t->join();
    delete t;
  }
  std::lock_guard lk(gErrMu);
  drainErrLocked(true);
  for (int* fd : {&gErrRead, &gErrStop})
    if (*fd >= 0) ::close(*fd), *fd = -1;
  gErrPartial.clear();
}

}  // namespace

std::pair<std::string, std::string> stderrLine(std::string_view line, std::string_view owner) {
  // GLib's own form: "(program:pid): Domain-LEVEL **: hh:mm:ss.mmm: message" ("**" not on messages).
  static const RE2 glib(R"(\([^():]*:\d+\): (?:([^ ]+)-)?(WARNING|CRITICAL|ERROR|DEBUG|INFO|Message)(?: \*\*)?: (?:\d\d:\d\d:\d\d\.\d+: )?(.*))");
  std::string domain, lvl, msg;
  if (RE2::FullMatch(line, glib, &domain, &lvl, &msg)) {
    std::string level = lvl == "WARNING" ? "WARN" : lvl == "CRITICAL" || lvl == "ERROR" ? "ERROR" : lvl == "DEBUG" ? "DEBUG" : "INFO";
    return {level, (domain.empty() ? std::string("glib") : domain) + ": " + msg};
  }
  return {"INFO", std::string(owner) + ": " + std::string(line)};
}

StderrOwner::StderrOwner(std::string name) {
  std::lock_guard lk(gErrMu);
  drainErrLocked(false);  // what came before is not this owner's
  gErrOwners.push_back(std::move(name));
}

StderrOwner::~StderrOwner() {
  // No fflush(stderr) under the lock: a writer blocked on a full pipe holds the stream's own lock
  // until the reader, which needs ours, drains it. The stream is unbuffered anyway.
  std::lock_guard lk(gErrMu);
  drainErrLocked(true);
  if (!gErrOwners.empty()) gErrOwners.pop_back();
}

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
    // What the run time wrote just before (an abort's reason) comes first; a fault inside the
    // reader itself finds the lock taken and goes on without it.
    if (std::unique_lock lk(gErrMu, std::try_to_lock); lk.owns_lock()) drainErrLocked(true);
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

namespace {

std::string readFd(int fd) {
  std::string out;
  char buf[4096];
  for (off_t at = 0; out.size() < (1 << 16);) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

void rewriteFd(int fd, std::string_view text) {
  if (::ftruncate(fd, 0) != 0) return;
  for (size_t at = 0; at < text.size();) {
    ssize_t n = ::pwrite(fd, text.data() + at, text.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

struct MarkerHold {
  int fd = -1;
  bool othersLive = false;
};

// Opens the marker and holds it under a shared lock; whether another live run holds it too. The
// file held is the one at the path: a run that ended meanwhile may have removed the one opened.
MarkerHold holdMarker(const std::string& marker) {
  for (int tries = 0; tries < 10; ++tries) {
    int fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return {};
    (void)::fchmod(fd, 0600);
    // Alone when no run holds it (a file system without locks: as if alone).
    bool alone = ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
    while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
    }
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && ::stat(marker.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev)
      return {fd, !alone};
    ::close(fd);
  }
  return {};
}

}  // namespace

void startLog(const LogStart& info) {
  const std::string dir = logDir();
  const std::string path = dir + "/marrowquill.log";
  {
    std::lock_guard lk(gMu);
    gPath = path;
  }
  // Every path and link the user opened is in here.
  (void)mkdirPrivate(dir, localDir());
  const std::string old = dir + "/marrowquill.1.log";
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kRotateAbove) {
    ::unlink(old.c_str());
    ::rename(path.c_str(), old.c_str());
  }
  // A copy rotated by an older version may be wider.
  if (::lstat(old.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::chmod(old.c_str(), 0600);
  int fd = openPrivate(path, O_APPEND);
  if (fd < 0) return;
  // Anything the run time, a library or a child writes to stderr ends up in the log too, a line at
  // a time with whose it is; without a pipe, straight into the file.
  if (gSavedStderr < 0) gSavedStderr = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  gFd.store(fd, std::memory_order_release);
  if (!startErrReader()) ::dup2(fd, 2);
  const std::string marker = dir + "/session.lock";
  {
    std::lock_guard lk(gMu);
    gMarker = marker;
  }

  MarkerHold hold = holdMarker(marker);
  std::string prev = hold.fd >= 0 ? readFd(hold.fd) : std::string();
  if (!hold.othersLive && !trimSpace(prev).empty())
    logf("WARN",
         "the previous session did not end cleanly (no 'clean exit' line): it crashed or was killed. It began: %s",
         trimSpace(prev));
  if (hold.fd >= 0) {
    std::string text = rfc3339Now() + " pid " + std::to_string(::getpid()) + " version " + kAppVersion;
    rewriteFd(hold.fd, text);
    std::lock_guard lk(gMu);
    gMarkerFd = hold.fd;
    gMarkerText = text;
    gMarkerBefore = hold.othersLive ? std::string(trimSpace(prev)) : std::string();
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
  {
    std::lock_guard lk(gErrMu);
    drainErrLocked(true);
  }
  logf("INFO", "clean exit (%s)", reason);
  std::string marker, before, mine;
  int fd;
  {
    std::lock_guard lk(gMu);
    marker = gMarker;
    fd = std::exchange(gMarkerFd, -1);
    before = gMarkerBefore;
    mine = gMarkerText;
  }
  if (fd < 0) {
    if (!marker.empty()) ::unlink(marker.c_str());
    return;
  }
  // The last run alive removes the marker; one that leaves another running gives it back the text
  // it had, when the marker still holds ours.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) ::unlink(marker.c_str());
  else if (!before.empty() && readFd(fd) == mine) rewriteFd(fd, before);
  ::close(fd);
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
  ::fflush(stderr);
  if (gSavedStderr >= 0) ::dup2(gSavedStderr, 2);
  stopErrReader();
  std::lock_guard lk(gMu);
  int fd = gFd.exchange(-1);
  if (fd >= 0) ::close(fd);
  if (gSavedStderr >= 0) ::dup2(gSavedStderr, 2);
  gPath.clear();
  gMarker.clear();
  if (gMarkerFd >= 0) ::close(gMarkerFd);
  gMarkerFd = -1;
  gMarkerBefore.clear();
  gMarkerText.clear();
}

}  // namespace mq
