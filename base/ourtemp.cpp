#include "base/ourtemp.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "base/digest.h"
#include "base/file.h"
#include "base/folders.h"
#include "base/log.h"
#include "base/path.h"
#include "base/str.h"

namespace mq {

namespace {

constexpr std::string_view kPartMark = ".marrowquill-part-";
constexpr std::string_view kSaveMark = ".marrowquill-tmp";
// The work folders made by makeWorkDir, the only ones a sweep takes (each followed by a number).
constexpr std::string_view kWorkPrefixes[] = {"marrowquill-conv-", "marrowquill-edge-", "marrowquill-ffm-"};

uint64_t random64() {
  uint64_t v = 0;
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v))
    v = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ULL ^
        static_cast<uint64_t>(getpid());
  return v;
}

std::string hexOf(uint64_t v, int digits) {
  static const char hex[] = "0123456789abcdef";
  std::string s(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) s[static_cast<size_t>(i)] = hex[v & 15];
  return s;
}

bool allDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }
bool allHex(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

// The names older versions gave their part outputs, "<mark><pid>.<start>-<hex>.<final>", claimed by
// their owner's pid and start time alone. Read so they stay ours (hidden, swept), but they are taken only when nobody
// holds a lock on them and their owner is gone by that old test too: a pid cannot show a live
// writer of another pid namespace or host dead for certain, so it never counts as a claim alone.

// The start time of a process (field 22 of its stat line), or nothing when it is not there.
std::optional<uint64_t> procStart(long pid) {
  auto st = readFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!st) return std::nullopt;
  size_t close = st->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After the name: state is field 3, so start (field 22) is the 20th.
  std::vector<std::string> f;
  for (auto& x : split(std::string_view(*st).substr(close + 1), " "))
    if (!x.empty()) f.push_back(x);
  uint64_t start = 0;
  if (f.size() < 20 || std::from_chars(f[19].data(), f[19].data() + f[19].size(), start).ec != std::errc())
    return std::nullopt;
  return start;
}

struct oldOwner {
  long pid = 0;
  uint64_t start = 0;
};

// The owner of an old part name, when name is one.
std::optional<oldOwner> oldPartOwner(std::string_view name) {
  if (!name.starts_with(kPartMark)) return std::nullopt;
  std::string_view s = name.substr(kPartMark.size());
  size_t dash = s.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view tag = s.substr(0, dash), rest = s.substr(dash + 1);
  size_t dot = tag.find('.'), hexEnd = rest.find('.');
  if (dot == std::string_view::npos || !allDigits(tag.substr(0, dot)) || !allDigits(tag.substr(dot + 1)) ||
      hexEnd == std::string_view::npos || !allHex(rest.substr(0, hexEnd)) || hexEnd + 1 >= rest.size())
    return std::nullopt;
  // A planted name with numbers too large for their type is simply not ours.
  oldOwner o;
  auto p = tag.substr(0, dot), st = tag.substr(dot + 1);
  if (std::from_chars(p.data(), p.data() + p.size(), o.pid).ec != std::errc() ||
      std::from_chars(st.data(), st.data() + st.size(), o.start).ec != std::errc())
    return std::nullopt;
  return o;
}

// Where /proc cannot tell, a pid that answers counts as alive.
bool oldOwnerAlive(const oldOwner& o) {
  if (o.pid <= 0) return false;
  if (auto s = procStart(o.pid)) return *s == o.start;
  return ::kill(static_cast<pid_t>(o.pid), 0) == 0 || errno == EPERM;
}

// A part folder of this version: the mark and 16 hex digits.
bool isPartDirName(std::string_view name) {
  return name.size() == kPartMark.size() + 16 && name.starts_with(kPartMark) && allHex(name.substr(kPartMark.size()));
}

bool isSaveTempName(std::string_view name) {
  if (name.size() > kSaveMark.size() && name.ends_with(kSaveMark)) return true;
  size_t at = name.rfind(std::string(kSaveMark) + "-");
  if (at != std::string_view::npos && at > 0) {
    std::string_view hex = name.substr(at + kSaveMark.size() + 1);
    if (hex.size() == 12 && allHex(hex)) return true;
  }
  // The short form for a name too long to take the mark: ".marrowquill-<12 hex>.tmp".
  if (name.size() == 29 && name.starts_with(".marrowquill-") && name.ends_with(".tmp") && allHex(name.substr(13, 12)))
    return true;
  return false;
}

bool isWorkDirName(std::string_view name) {
  for (std::string_view p : kWorkPrefixes)
    if (name.starts_with(p) && allDigits(name.substr(p.size()))) return true;
  return false;
}

// --- what a stop by signal removes ---------------------------------------------------------------

// A slot's word holds its state in the low two bits and, above them, how often it was filled: a
// stop that read a path sees from an unchanged word that the slot held that one path all along,
// never the start of one and the end of the next.
enum : uint64_t { kFree = 0, kFilling = 1, kLive = 2, kStateBits = 3 };
struct trackSlot {
  std::atomic<uint64_t> word{kFree};
  std::atomic<char> path[PATH_MAX];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<char>::is_always_lock_free,
              "the stop handler reads the slots from a signal handler");
constexpr int kSlots = 128;
trackSlot gSlots[kSlots];
std::atomic<bool> gStopping{false};
pid_t gOwnerPid = 0;
// Temporaries being made or renamed: between the system call and the slot a stop would find
// nothing to remove, so it waits for them. The thread making one holds the stop signals off meanwhile,
// so the handler never runs on top of it.
std::atomic<int> gCreating{0};
static_assert(std::atomic<int>::is_always_lock_free, "the stop handler reads it from a signal handler");

class creatingTemp {
 public:
  creatingTemp() {
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
    ::pthread_sigmask(SIG_BLOCK, &stops, &old_);
    gCreating.fetch_add(1);
  }
  ~creatingTemp() {
    gCreating.fetch_sub(1);
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  creatingTemp(const creatingTemp&) = delete;
  creatingTemp& operator=(const creatingTemp&) = delete;
  // Either this sees the stop, or the stop sees this one under way and waits for it (both orders
  // are sequentially consistent).
  static bool stopping() { return gStopping.load(); }

 private:
  sigset_t old_;
};

int track(const std::string& p) {
  // Once a stop is under way a new path would only be read half: a later sweep takes it.
  if (p.empty() || p.size() >= PATH_MAX || gStopping.load(std::memory_order_acquire)) return -1;
  for (int i = 0; i < kSlots; ++i) {
    trackSlot& s = gSlots[i];
    uint64_t w = s.word.load(std::memory_order_relaxed);
    if ((w & kStateBits) != kFree) continue;
    const uint64_t filled = (w & ~kStateBits) + (kStateBits + 1);
    if (!s.word.compare_exchange_strong(w, filled | kFilling, std::memory_order_relaxed)) continue;
    // The new count is seen before any byte of the new path.
    std::atomic_thread_fence(std::memory_order_release);
    for (size_t k = 0; k <= p.size(); ++k) s.path[k].store(p.c_str()[k], std::memory_order_relaxed);
    s.word.store(filled | kLive, std::memory_order_release);
    return i;
  }
  return -1;  // all taken: a later sweep removes what a stop leaves of this one
}

void untrackSlot(int i) {
  trackSlot& s = gSlots[i];
  s.word.store(s.word.load(std::memory_order_relaxed) & ~kStateBits, std::memory_order_release);
}

struct rawDirent {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// Removes name below dirfd, a file or a tree, with system calls only (it runs in a signal handler).
void rawRemoveAt(int dirfd, const char* name, int depth) {
  if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return;
  if (depth > 24) return;
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  for (int pass = 0; pass < 3; ++pass) {
    alignas(8) char buf[2048];
    bool any = false;
    while (true) {
      long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
      if (n <= 0) break;
      for (long off = 0; off < n;) {
        auto* d = reinterpret_cast<rawDirent*>(buf + off);
        off += d->reclen;
        if (std::strcmp(d->name, ".") == 0 || std::strcmp(d->name, "..") == 0) continue;
        any = true;
        rawRemoveAt(fd, d->name, depth + 1);
      }
    }
    if (!any) break;
    ::lseek(fd, 0, SEEK_SET);
  }
  ::close(fd);
  ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

void onStop(int sig) {
  int saved = errno;
  if (getpid() == gOwnerPid) {
    if (gStopping.exchange(true)) return;  // another thread is cleaning, and ends the process after
    // A temporary being made is tracked, or removed by its maker, within moments.
    struct timespec ms{0, 1000000};
    for (int i = 0; i < 2000 && gCreating.load() > 0; ++i) ::nanosleep(&ms, nullptr);
    removeLiveTemporaries();
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved;
}

// --- sweeping --------------------------------------------------------------------------------------

// What a sweep takes, by the name it has.
enum class leftKind { file, dir, either };

bool sameEntry(const struct stat& a, const struct stat& b) { return a.st_ino == b.st_ino && a.st_dev == b.st_dev; }

// --- the journal of folders that get temporaries ---------------------------------------------------

// In the journal's folder each process has a lock file "<token>.lock", held while it runs, and one
// note "<token>.<16 hex>" for each folder it has temporaries in, holding that folder's path and a
// line end (a note cut short by a kill came before its temporary, and names nothing).
constexpr std::string_view kLockEnd = ".lock";
constexpr size_t kTokenHex = 16;

struct journalState {
  std::mutex mu;
  pid_t pid = 0;  // whose state this is: a forked child starts a journal of its own
  std::string testDir;
  std::string dir;
  std::string token;
  int lockFd = -1;
  std::map<std::string, int> counts;  // folder -> temporaries of ours there
  bool warned = false;
  bool atExit = false;
};
journalState& journal() {
  static auto* j = new journalState;  // never destroyed: workers may make temporaries while the program exits
  return *j;
}

std::string journalDirOf(const journalState& j) {
  return j.testDir.empty() ? localDir() + "/temporaries" : j.testDir;
}

std::string noteName(const std::string& token, const std::string& folder) {
  return token + "." + sha256Hex(folder).substr(0, kTokenHex);
}

void journalWarnLocked(journalState& j, const std::string& why) {
  if (j.warned) return;
  j.warned = true;
  logf("WARN", "temporaries: the journal in %s cannot be written (%s): what a killed run leaves beside the user's files "
               "goes only when the program writes there again",
       j.dir, why);
}

// At a normal exit with nothing of ours left anywhere, the lock goes too.
void journalAtExit() {
  auto& j = journal();
  std::lock_guard g(j.mu);
  if (j.pid != ::getpid() || j.lockFd < 0 || !j.counts.empty()) return;
  ::unlink((j.dir + "/" + j.token + std::string(kLockEnd)).c_str());
  ::close(j.lockFd);
  j.lockFd = -1;
}

// This process's lock in the journal, made on first use: false when the journal cannot be written.
bool journalReadyLocked(journalState& j) {
  if (j.pid != ::getpid()) {
    // A forked child holds its parent's lock and notes by inheritance, but they are the parent's.
    if (j.lockFd >= 0) ::close(j.lockFd);
    j.lockFd = -1;
    j.counts.clear();
    j.token.clear();
    j.dir.clear();
    j.pid = ::getpid();
  }
  if (j.lockFd >= 0) return true;
  j.dir = journalDirOf(j);
  if (Status st = mkdirPrivate(j.dir, j.testDir.empty() ? localDir() : j.testDir); !st) {
    journalWarnLocked(j, st.error().text());
    return false;
  }
  int err = EEXIST;
  for (int attempt = 0; attempt < 10; ++attempt) {
    const std::string token = hexOf(random64(), static_cast<int>(kTokenHex));
    const std::string path = j.dir + "/" + token + std::string(kLockEnd);
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      err = errno;
      if (err == EEXIST) continue;
      break;
    }
    // A start that swept the name between the open and the lock is seen, and another is made.
    struct stat a, b;
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && sameEntry(a, b)) {
      j.lockFd = fd;
      j.token = token;
      if (!j.atExit) j.atExit = std::atexit(journalAtExit) == 0;
      return true;
    }
    err = errno ? errno : EAGAIN;
    ::close(fd);
  }
  journalWarnLocked(j, sysError("create " + j.dir, err).text());
  return false;
}

// Notes folder before a temporary of ours appears there; false when it could not be noted.
bool journalEnter(const std::string& folder) {
  auto& j = journal();
  std::lock_guard g(j.mu);
  if (!journalReadyLocked(j)) return false;
  int& n = j.counts[folder];
  if (n == 0) {
    const std::string note = j.dir + "/" + noteName(j.token, folder);
    int fd = ::open(note.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    int e = fd < 0 ? errno : fdWriteAll(fd, folder + "\n");
    if (fd >= 0 && ::close(fd) != 0 && e == 0) e = errno;
    if (e != 0) {
      ::unlink(note.c_str());
      j.counts.erase(folder);
      journalWarnLocked(j, sysError("write " + note, e).text());
      return false;
    }
  }
  ++n;
  return true;
}

void journalLeave(const std::string& folder) {
  auto& j = journal();
  std::lock_guard g(j.mu);
  if (j.pid != ::getpid()) return;  // a claim a forked child inherited: its note is the parent's
  auto it = j.counts.find(folder);
  if (it == j.counts.end()) return;
  if (--it->second > 0) return;
  ::unlink((j.dir + "/" + noteName(j.token, folder)).c_str());
  j.counts.erase(it);
}

// The folder a note names, or "" when it names none (cut short, not a path, too long).
std::string noteFolder(const std::string& path) {
  auto text = readHead(path, PATH_MAX + 2);
  if (!text || text->size() < 2 || text->size() > PATH_MAX + 1 || text->back() != '\n' || (*text)[0] != '/') return "";
  text->pop_back();
  if (text->find('\n') != std::string::npos || text->find('\0') != std::string::npos) return "";
  return *text;
}

// Removes path (an entry of ours by name) when it is ours by user and nobody holds its lock. The
// lock is taken before the removal, and the name checked to be the same entry under it: a writer
// that takes such a name back removes it only under its lock too, so no live one is put there
// meanwhile.
bool removeIfUnlocked(const std::string& path, leftKind kind) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
  const bool dir = S_ISDIR(st.st_mode);
  if (!(dir || S_ISREG(st.st_mode)) || (kind == leftKind::dir && !dir) || (kind == leftKind::file && dir)) return false;
  int fd = ::open(path.c_str(), (dir ? O_DIRECTORY : 0) | O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat fst, now;
  bool removed = false;
  if (::fstat(fd, &fst) == 0 && sameEntry(fst, st) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::lstat(path.c_str(), &now) == 0 && sameEntry(now, fst))
    removed = removeAll(path).has_value();
  ::close(fd);
  return removed;
}

// 0 with the claim in out, or the errno of the failure. The lock is taken before anyone else can
// find the entry unclaimed for long: a sweep that took it in that moment is seen, and it is made again.
int createLocked(const std::string& path, bool dir, tempClaim& out) {
  // Noted before it can appear: a kill at any moment from here on leaves its folder to the next start.
  journalNote note(dirName(path));
  creatingTemp guard;
  if (guard.stopping()) return EINTR;
  for (int attempt = 0; attempt < 5; ++attempt) {
    int fd;
    if (dir) {
      if (::mkdir(path.c_str(), 0700) != 0) return errno;
      fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } else {
      fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
      int e = errno;
      if (e == ENOENT) continue;  // swept between the mkdir and the open
      return e;
    }
    struct stat a, b;
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && sameEntry(a, b)) {
      out = tempClaim(path, fd, std::move(note));
      // A stop that began meanwhile tracks nothing new, and ends the process once this returns.
      if (guard.stopping()) {
        out.drop();
        return EINTR;
      }
      return 0;
    }
    ::close(fd);
  }
  return EAGAIN;
}

std::string withSlash(const std::string& dir) { return dir.ends_with('/') ? dir : dir + "/"; }

// A new part folder in the folder dirSlash: 0 with its claim, or the errno of the failure.
int createPartDir(const std::string& dirSlash, tempClaim& out) {
  int e = EEXIST;
  for (int tries = 0; tries < 100 && e == EEXIST; ++tries)
    e = createLocked(dirSlash + std::string(kPartMark) + hexOf(random64(), 16), true, out);
  return e;
}

}  // namespace

bool isOurTempName(std::string_view name) {
  return isPartDirName(name) || oldPartOwner(name).has_value() || isSaveTempName(name);
}

int renameIfFree(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int e = errno;
  return e == EINVAL || e == ENOSYS ? renameIfFreeByHand(from, to) : e;
}

int renameIfFreeByHand(const std::string& from, const std::string& to) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) {
    // A second name for a file cannot replace anything; the first goes once the second is there,
    // and when it cannot, the second goes again (a file under two names is not a move).
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    if (::unlink(from.c_str()) != 0) {
      int e = errno;
      struct stat now;
      if (::lstat(to.c_str(), &now) == 0 && sameEntry(now, st)) ::unlink(to.c_str());
      return e;
    }
    return 0;
  }
  // A folder: an empty folder of ours takes the name first (mkdir is the test that cannot race), and
  // rename, which replaces only an empty folder, then takes its place. Whatever came into it
  // meanwhile makes the rename fail and stays.
  if (::mkdir(to.c_str(), 0700) != 0) return errno;
  struct stat mine;
  if (::lstat(to.c_str(), &mine) != 0) return errno;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int e = errno;
    struct stat now;
    if (::lstat(to.c_str(), &now) == 0 && sameEntry(now, mine)) ::rmdir(to.c_str());
    return e;
  }
  return 0;
}

journalNote::journalNote(std::string folder) : folder_(std::move(folder)) {
  if (!journalEnter(folder_)) folder_.clear();
}

journalNote::~journalNote() { release(); }

journalNote& journalNote::operator=(journalNote&& o) noexcept {
  if (this != &o) {
    release();
    folder_ = std::move(o.folder_);
    o.folder_.clear();
  }
  return *this;
}

void journalNote::release() {
  if (!folder_.empty()) journalLeave(folder_);
  folder_.clear();
}

tempClaim::tempClaim(std::string path, int lockFd, journalNote note)
    : path_(std::move(path)), fd_(lockFd), note_(std::move(note)) {
  slot_ = track(path_);
}

tempClaim::~tempClaim() {
  if (!path_.empty()) drop();
}

tempClaim::tempClaim(tempClaim&& o) noexcept
    : path_(std::move(o.path_)), slot_(o.slot_), fd_(o.fd_), note_(std::move(o.note_)) {
  o.path_.clear();
  o.slot_ = -1;
  o.fd_ = -1;
}

tempClaim& tempClaim::operator=(tempClaim&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) drop();
    path_ = std::move(o.path_);
    slot_ = o.slot_;
    fd_ = o.fd_;
    note_ = std::move(o.note_);
    o.path_.clear();
    o.slot_ = -1;
    o.fd_ = -1;
  }
  return *this;
}

void tempClaim::untrack() {
  if (slot_ >= 0) untrackSlot(slot_);
  slot_ = -1;
  // The lock goes last: until the path is gone or published, a sweep must see it in use. Then the
  // note, which a start would otherwise follow to the folder.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
  note_.release();
}

void tempClaim::keep() { untrack(); }

void tempClaim::moved(std::string to) {
  // A folder of its own is noted before the name is taken over.
  if (std::string folder = dirName(to); folder != note_.folder()) note_ = journalNote(std::move(folder));
  // Both names are tracked for a moment: a stop then finds the old one gone.
  int slot = track(to);
  if (slot_ >= 0) untrackSlot(slot_);
  slot_ = slot;
  path_ = std::move(to);
}

void tempClaim::drop() {
  if (!path_.empty()) (void)removeAll(path_);
  untrack();
}

Result<tempClaim> createLockedFile(const std::string& path) {
  tempClaim c;
  if (int e = createLocked(path, false, c)) return fail(sysError("create " + path, e));
  return c;
}

Result<tempClaim> createSaveTemp(const std::string& real, int* err) {
  std::string tmp = real + std::string(kSaveMark);
  bool tookBack = false;
  int e = EEXIST;
  for (int attempt = 0; attempt < 10; ++attempt) {
    tempClaim c;
    e = createLocked(tmp, false, c);
    if (e == 0) return c;
    if (e == EEXIST && !tookBack) {
      // Most often what a killed save left: taken back when nobody holds it.
      tookBack = true;
      removeIfUnlocked(tmp, leftKind::file);
    } else if (e == EEXIST) {
      tmp = real + std::string(kSaveMark) + "-" + hexOf(random64(), 12);
    } else if (e == ENAMETOOLONG) {
      tmp = dirName(real) + "/.marrowquill-" + hexOf(random64(), 12) + ".tmp";
    } else {
      break;
    }
  }
  if (err) *err = e;
  return fail(sysError("create " + tmp, e));
}

namespace {

std::string tempNameIn(const std::string& folder) {
  return withSlash(folder) + ".marrowquill-" + hexOf(random64(), 12) + ".tmp";
}

}  // namespace

Result<tempClaim> createTempIn(const std::string& folder) {
  std::string tmp;
  int e = EEXIST;
  for (int tries = 0; tries < 100 && e == EEXIST; ++tries) {
    tempClaim c;
    tmp = tempNameIn(folder);
    e = createLocked(tmp, false, c);
    if (e == 0) return c;
  }
  return fail(sysError("create " + tmp, e));
}

Result<tempClaim> moveIntoTemp(const std::string& from, const std::string& folder) {
  // The lock is taken on the file itself, so its new name is claimed the moment it appears.
  int fd = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open " + from, errno));
  if (::flock(fd, LOCK_EX) != 0) {
    int e = errno;
    ::close(fd);
    return fail(sysError("lock " + from, e));
  }
  std::string tmp;
  int e = EEXIST;
  for (int tries = 0; tries < 100 && e == EEXIST; ++tries) {
    tmp = tempNameIn(folder);
    journalNote note(dirName(tmp));
    creatingTemp guard;
    if (guard.stopping()) {
      e = EINTR;
      break;
    }
    e = renameIfFree(from, tmp);
    if (e == 0) {
      tempClaim c(tmp, fd, std::move(note));
      if (guard.stopping()) {
        c.drop();
        return fail(sysError("rename " + from + " " + tmp, EINTR));
      }
      return c;
    }
  }
  ::close(fd);
  if (e != EXDEV) return fail(sysError("rename " + from + " " + tmp, e));
  // Another file system: copied into a temporary of ours, and the source goes once it is whole.
  auto c = createTempIn(folder);
  if (!c) return fail(c.error());
  if (Status st = copyFile(from, c->path()); !st) return fail(st.error());
  ::unlink(from.c_str());
  return c;
}

Result<tempClaim> makeWorkDir(std::string_view prefix, const std::string& base) {
  if (std::find(std::begin(kWorkPrefixes), std::end(kWorkPrefixes), prefix) == std::end(kWorkPrefixes))
    return fail("not a work folder name of ours: " + std::string(prefix));
  const std::string dirSlash = withSlash(base.empty() ? tempBase() : base);
  // Made as a part folder and locked before it takes its real name, so a sweep never meets it
  // unclaimed.
  tempClaim part;
  if (int e = createPartDir(dirSlash, part)) return fail(sysError("mkdir " + dirSlash + std::string(prefix), e));
  std::string p;
  for (int tries = 0; tries < 1000; ++tries) {
    p = dirSlash + std::string(prefix) + std::to_string(random64() % 4294967296ull);
    creatingTemp guard;
    if (guard.stopping()) return fail(sysError("mkdir " + p, EINTR));
    int e = renameIfFree(part.path(), p);
    if (e == 0) {
      part.moved(p);  // the lock is on the folder, and goes with it
      if (guard.stopping()) {
        part.drop();
        return fail(sysError("mkdir " + p, EINTR));
      }
      return part;
    }
    if (e != EEXIST && e != ENOTEMPTY) return fail(sysError("mkdir " + p, e));
  }
  return fail(sysError("mkdir " + p, EEXIST));
}

Result<tempClaim> makePartDir(const std::string& folder) {
  tempClaim c;
  if (int e = createPartDir(withSlash(folder), c)) return fail(sysError("write in " + folder, e));
  return c;
}

void sweepStale(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  struct left {
    std::string name;
    leftKind kind;
    std::optional<oldOwner> old;
  };
  std::vector<left> found;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (isPartDirName(n)) found.push_back({std::string(n), leftKind::dir, std::nullopt});
    else if (auto o = oldPartOwner(n)) found.push_back({std::string(n), leftKind::either, o});
    else if (isSaveTempName(n)) found.push_back({std::string(n), leftKind::file, std::nullopt});
    else if (isWorkDirName(n)) found.push_back({std::string(n), leftKind::dir, std::nullopt});
  }
  ::closedir(d);
  const std::string dirSlash = withSlash(folder);
  for (const auto& l : found) {
    if (l.old && oldOwnerAlive(*l.old)) continue;
    removeIfUnlocked(dirSlash + l.name, l.kind);
  }
}

void sweepStaleOnce(const std::string& folder) {
  static std::mutex mu;
  static auto* last = new std::map<std::string, std::chrono::steady_clock::time_point>;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard g(mu);
    auto it = last->find(folder);
    if (it != last->end() && now - it->second < std::chrono::minutes(1)) return;
    (*last)[folder] = now;
  }
  sweepStale(folder);
}

void sweepJournal() {
  auto& j = journal();
  std::string dir, own;
  {
    std::lock_guard g(j.mu);
    dir = j.pid == ::getpid() && !j.dir.empty() ? j.dir : journalDirOf(j);
    if (j.pid == ::getpid()) own = j.token;
  }
  // Each run's lock and notes, by its token; a start reads at most this many runs' (the rest next time).
  constexpr size_t kMostRuns = 4096;
  std::map<std::string, std::vector<std::string>> runs;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n.size() <= kTokenHex + 1 || n[kTokenHex] != '.' || !allHex(n.substr(0, kTokenHex))) continue;
      std::string token(n.substr(0, kTokenHex));
      if (token == own || (!runs.contains(token) && runs.size() >= kMostRuns)) continue;
      auto& names = runs[token];
      if (n.substr(kTokenHex) != kLockEnd) names.emplace_back(n);
    }
    ::closedir(d);
  }
  for (const auto& [token, notes] : runs) {
    const std::string lock = dir + "/" + token + std::string(kLockEnd);
    int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) continue;
    // Held: that run is alive, and its temporaries are claimed by their own locks.
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    for (const auto& n : notes) {
      const std::string note = dir + "/" + n;
      if (std::string folder = noteFolder(note); !folder.empty()) sweepStale(folder);
      ::unlink(note.c_str());
    }
    if (fd >= 0) {
      ::unlink(lock.c_str());
      ::close(fd);
    }
  }
}

void journalFolderForTest(const std::string& dir) {
  auto& j = journal();
  std::lock_guard g(j.mu);
  j.testDir = dir;
  // The next temporary starts a journal there.
  if (j.lockFd >= 0 && j.pid == ::getpid()) {
    ::unlink((j.dir + "/" + j.token + std::string(kLockEnd)).c_str());
    ::close(j.lockFd);
  }
  j.lockFd = -1;
  j.pid = 0;
  j.counts.clear();
  j.warned = false;
}

void removeLiveTemporaries() {
  char p[PATH_MAX];
  for (auto& s : gSlots) {
    // A slot emptied or filled again while it was read is read again, a few times at most.
    for (int attempt = 0; attempt < 4; ++attempt) {
      const uint64_t w = s.word.load(std::memory_order_acquire);
      if ((w & kStateBits) != kLive) break;
      size_t n = 0;
      while (n < PATH_MAX && (p[n] = s.path[n].load(std::memory_order_relaxed)) != '\0') ++n;
      std::atomic_thread_fence(std::memory_order_acquire);
      if (s.word.load(std::memory_order_relaxed) != w) continue;
      // An engine still at work may put a file in a folder being removed: it is removed again.
      for (int pass = 0; pass < 5 && n < PATH_MAX; ++pass) {
        rawRemoveAt(AT_FDCWD, p, 0);
        struct stat st;
        if (::fstatat(AT_FDCWD, p, &st, AT_SYMLINK_NOFOLLOW) != 0) break;
      }
      break;
    }
  }
}

void installStopHandlers() {
  gOwnerPid = getpid();
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigfillset(&sa.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction old {};
    // A signal the starter chose to ignore (nohup) stays ignored.
    if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &sa, nullptr);
  }
}

}  // namespace mq
