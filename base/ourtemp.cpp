#include "base/ourtemp.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

#include "base/file.h"
#include "base/folders.h"
#include "base/path.h"
#include "base/str.h"

namespace mq {

namespace {

constexpr std::string_view kPartMark = ".marrowquill-part-";
constexpr std::string_view kSaveMark = ".marrowquill-tmp";
// The work folders made by makeWorkDir, the only ones a sweep takes (each followed by a number).
constexpr std::string_view kWorkPrefixes[] = {"marrowquill-conv-", "marrowquill-edge-", "marrowquill-ffm-"};
constexpr size_t kNameMax = 255;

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

// The start time of a process (field 22 of its stat line), or nothing when it is not there.
std::optional<uint64_t> procStart(long pid) {
  auto st = readFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!st) return std::nullopt;
  size_t close = st->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  auto fields = split(std::string_view(*st).substr(close + 1), " ");
  // After the name: state is field 3, so start (field 22) is the 20th; split leaves "" first.
  std::vector<std::string> f;
  for (auto& x : fields)
    if (!x.empty()) f.push_back(x);
  uint64_t start = 0;
  if (f.size() < 20 || std::from_chars(f[19].data(), f[19].data() + f[19].size(), start).ec != std::errc())
    return std::nullopt;
  return start;
}

struct owner {
  long pid = 0;
  uint64_t start = 0;
};

// "<pid>.<start>" at the front of s, up to the first '-'.
std::optional<owner> parseTag(std::string_view s, std::string_view* rest) {
  size_t dash = s.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view tag = s.substr(0, dash);
  size_t dot = tag.find('.');
  if (dot == std::string_view::npos || !allDigits(tag.substr(0, dot)) || !allDigits(tag.substr(dot + 1)) ||
      tag.size() > 40)
    return std::nullopt;
  // A planted name with numbers too large for their type is simply not ours.
  owner o;
  auto p = tag.substr(0, dot), st = tag.substr(dot + 1);
  if (std::from_chars(p.data(), p.data() + p.size(), o.pid).ec != std::errc() ||
      std::from_chars(st.data(), st.data() + st.size(), o.start).ec != std::errc())
    return std::nullopt;
  if (rest) *rest = s.substr(dash + 1);
  return o;
}

// A process that is there with the same start time is the owner; where /proc cannot tell, a pid
// that answers counts as alive, so nothing in use is ever taken.
bool ownerAlive(const owner& o) {
  if (o.pid <= 0) return false;
  if (auto s = procStart(o.pid)) return *s == o.start;
  return ::kill(static_cast<pid_t>(o.pid), 0) == 0 || errno == EPERM;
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

struct trackSlot {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 live
  char path[PATH_MAX];
};
constexpr int kSlots = 128;
trackSlot gSlots[kSlots];
std::atomic<bool> gStopping{false};
pid_t gOwnerPid = 0;

int track(const std::string& p) {
  if (p.empty() || p.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int free = 0;
    if (!gSlots[i].state.compare_exchange_strong(free, 1)) continue;
    std::memcpy(gSlots[i].path, p.c_str(), p.size() + 1);
    gSlots[i].state.store(2, std::memory_order_release);
    return i;
  }
  return -1;  // all taken: a later sweep removes what a stop leaves of this one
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
    removeLiveTemporaries();
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved;
}

// --- sweeping --------------------------------------------------------------------------------------

// Removes path (an entry of ours by name) when it is ours by user and nobody holds its lock.
void removeIfUnlocked(const std::string& path, bool dir) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::getuid()) return;
  if (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return;
  int fd = ::open(path.c_str(), (dir ? O_DIRECTORY : 0) | O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat fst;
  if (::fstat(fd, &fst) == 0 && fst.st_ino == st.st_ino && fst.st_dev == st.st_dev && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
    (void)removeAll(path);
  ::close(fd);
}

}  // namespace

std::string ownerTag() {
  static std::mutex mu;
  static pid_t forPid = 0;
  static std::string tag;
  std::lock_guard g(mu);
  if (forPid != getpid()) {
    forPid = getpid();
    tag = std::to_string(forPid) + "." + std::to_string(procStart(forPid).value_or(0));
  }
  return tag;
}

std::string partPath(const std::string& finalPath) {
  std::string dir = dirName(finalPath), name = baseName(finalPath);
  std::string prefix = std::string(kPartMark) + ownerTag() + "-" + hexOf(random64(), 8) + ".";
  if (prefix.size() + name.size() > kNameMax) {
    // Too long with our mark: the stem is shortened, the extension kept.
    std::string ext = extWithDot(name);
    if (ext.size() > 32) ext.clear();
    std::string stem = name.substr(0, name.size() - ext.size());
    size_t room = kNameMax - prefix.size() - ext.size();
    if (stem.size() > room) {
      size_t cut = room;
      while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
      stem.resize(cut);
    }
    name = stem + ext;
  }
  return (dir.ends_with('/') ? dir : dir + "/") + prefix + name;
}

std::string partFinalName(std::string_view name) {
  if (!name.starts_with(kPartMark)) return "";
  std::string_view rest;
  if (!parseTag(name.substr(kPartMark.size()), &rest)) return "";
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos || !allHex(rest.substr(0, dot))) return "";
  return std::string(rest.substr(dot + 1));
}

std::string shownName(const std::string& path) {
  std::string b = baseName(path);
  std::string f = partFinalName(b);
  return f.empty() ? b : f;
}

bool isOurTempName(std::string_view name) { return !partFinalName(name).empty() || isSaveTempName(name); }

int renameIfFree(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int e = errno;
  if (e != EINVAL && e != ENOSYS) return e;
  // A file system without the flag: a second name for a file cannot replace anything either.
  struct stat st;
  if (::lstat(from.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
  }
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

tempClaim::tempClaim(std::string path, int lockFd) : path_(std::move(path)), fd_(lockFd) { slot_ = track(path_); }

tempClaim::~tempClaim() {
  if (!path_.empty()) drop();
}

tempClaim::tempClaim(tempClaim&& o) noexcept : path_(std::move(o.path_)), slot_(o.slot_), fd_(o.fd_) {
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
    o.path_.clear();
    o.slot_ = -1;
    o.fd_ = -1;
  }
  return *this;
}

void tempClaim::untrack() {
  if (slot_ >= 0) gSlots[slot_].state.store(0, std::memory_order_release);
  slot_ = -1;
  // The lock goes last: until the path is gone or published, a sweep must see it in use.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

void tempClaim::keep() { untrack(); }

void tempClaim::drop() {
  if (!path_.empty()) (void)removeAll(path_);
  untrack();
}

namespace {

// 0 with the claim in out, or the errno of the failure.
int createLocked(const std::string& path, tempClaim& out) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    // A sweep that saw the new file before its lock may have removed it: then make it again.
    struct stat a, b;
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
        a.st_dev == b.st_dev) {
      out = tempClaim(path, fd);
      return 0;
    }
    ::close(fd);
  }
  return EAGAIN;
}

}  // namespace

Result<tempClaim> createLockedFile(const std::string& path) {
  tempClaim c;
  if (int e = createLocked(path, c)) return fail(sysError("create " + path, e));
  return c;
}

Result<tempClaim> createSaveTemp(const std::string& real, int* err) {
  std::string tmp = real + std::string(kSaveMark);
  bool tookBack = false;
  int e = EEXIST;
  for (int attempt = 0; attempt < 10; ++attempt) {
    tempClaim c;
    e = createLocked(tmp, c);
    if (e == 0) return c;
    if (e == EEXIST && !tookBack) {
      // Most often what a killed save left: taken back when nobody holds it.
      tookBack = true;
      removeIfUnlocked(tmp, false);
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

Result<tempClaim> makeWorkDir(std::string_view prefix, const std::string& base) {
  if (std::find(std::begin(kWorkPrefixes), std::end(kWorkPrefixes), prefix) == std::end(kWorkPrefixes))
    return fail("not a work folder name of ours: " + std::string(prefix));
  const std::string b = base.empty() ? tempBase() : base;
  const std::string dirSlash = b.ends_with('/') ? b : b + "/";
  // Made under a part name and locked before it takes its real name, so a sweep never meets it
  // unclaimed.
  const std::string part = dirSlash + std::string(kPartMark) + ownerTag() + "-" + hexOf(random64(), 8) + ".work";
  if (::mkdir(part.c_str(), 0700) != 0) return fail(sysError("mkdir " + part, errno));
  int fd = ::open(part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    ::rmdir(part.c_str());
    return fail(sysError("mkdir " + part, e));
  }
  std::string p;
  for (int tries = 0; tries < 1000; ++tries) {
    p = dirSlash + std::string(prefix) + std::to_string(random64() % 4294967296ull);
    int e = renameIfFree(part, p);
    if (e == 0) return tempClaim(p, fd);
    if (e != EEXIST) {
      ::close(fd);
      ::rmdir(part.c_str());
      return fail(sysError("mkdir " + p, e));
    }
  }
  ::close(fd);
  ::rmdir(part.c_str());
  return fail(sysError("mkdir " + p, EEXIST));
}

void sweepStale(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  std::vector<std::pair<std::string, int>> found;  // name, kind: 0 part, 1 save temporary, 2 work folder
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.starts_with(kPartMark)) found.emplace_back(n, 0);
    else if (isSaveTempName(n)) found.emplace_back(n, 1);
    else if (isWorkDirName(n)) found.emplace_back(n, 2);
  }
  ::closedir(d);
  const std::string dirSlash = folder.ends_with('/') ? folder : folder + "/";
  for (const auto& [name, kind] : found) {
    const std::string p = dirSlash + name;
    if (kind == 0) {
      std::string_view rest;
      auto o = parseTag(std::string_view(name).substr(kPartMark.size()), &rest);
      if (!o || ownerAlive(*o)) continue;
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0 || st.st_uid != ::getuid() || S_ISLNK(st.st_mode)) continue;
      (void)removeAll(p);
    } else {
      removeIfUnlocked(p, kind == 2);
    }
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

void removeLiveTemporaries() {
  for (auto& s : gSlots)
    if (s.state.load(std::memory_order_acquire) == 2) rawRemoveAt(AT_FDCWD, s.path, 0);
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
