/*
 * Reads, writes, copies, moves and removes files over POSIX calls, turning a failing errno into an
 * error that names the step and the path. Atomic saves meet in replaceByRename: resolve links,
 * sweep leftovers, claim a locked temporary beside the target, fill it through a callback, set the
 * mode, sync, then rename. That order means a reader finds the old content or the new, not a
 * mixture. Calls to write() go through fdWriteAll, which charges the output limit, while copyFd
 * tries copy_file_range first. Tree removal keeps its first error in thread-local state, since
 * nftw passes its callback no user pointer.
 */
#include "base/file.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>

#include "base/folders.h"
#include "base/ourtemp.h"
#include "base/outlimit.h"
#include "base/format.h"
#include "base/path.h"

namespace mq {

namespace {

// Owns one descriptor. Copying is deleted so that two owners cannot close the same number.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now, reporting the error (a delayed write failure shows up here).
  int close() {
    // Cleared before the close, so the destructor does not repeat it, perhaps on a number another
    // thread has reused by then.
    int f = fd;
    fd = -1;
    return f >= 0 && ::close(f) != 0 ? errno : 0;
  }
};

// The path a write to p lands on: symbolic links followed, also when the final file is missing.
Result<std::string> resolveTarget(const std::string& p) {
  char buf[PATH_MAX];
  // realpath succeeds only when the whole path exists. ENOENT goes on to the walk below; other
  // errors, such as a loop of links, end here.
  if (::realpath(p.c_str(), buf)) return std::string(buf);
  if (errno != ENOENT) return fail(sysError("open " + p, errno));
  std::string cur = p;
  // The cap of 40 hops keeps the walk finite. A relative link counts from the folder that holds
  // it: /d/a.md pointing to real/b.md leads to /d/real/b.md.
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    ssize_t n = ::readlink(cur.c_str(), buf, sizeof buf - 1);
    if (n < 0) break;
    // readlink adds no terminating zero, so the length comes from n.
    std::string link(buf, static_cast<size_t>(n));
    cur = link.starts_with("/") ? cleanPath(link) : joinPath(dirName(cur), link);
  }
  // realpath needs an existing folder, so missing parents are made first; only the last name may
  // still be absent.
  std::string dir = dirName(cur);
  if (auto st = mkdirAll(dir); !st) return fail(st.error());
  if (!::realpath(dir.c_str(), buf)) return fail(sysError("open " + p, errno));
  return joinPath(buf, baseName(cur));
}

}  // namespace

int fdWriteAll(int fd, std::string_view bytes) {
  // The full size is charged before the first byte, so a refused call writes nothing.
  if (int e = outCharge(bytes.size())) return e;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write may take fewer bytes than asked; the rest goes round again.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Status finishNewFile(int fd, const std::string& path, std::string_view bytes) {
  int e = fdWriteAll(fd, bytes);
  // The close runs whatever happened before, but its errno counts only after a good write, so the
  // first failure is reported.
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e == 0) return {};
  ::unlink(path.c_str());
  return fail(sysError("write " + path, e));
}

bool pathExists(const std::string& p) {
  struct stat st;
  // lstat, so a link whose target is gone still counts. Any failure, such as a parent that may not
  // be searched, reads as absent.
  return ::lstat(p.c_str(), &st) == 0;
}

bool isDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegular(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string realPath(const std::string& p) {
  // Given a null buffer, realpath allocates the result, which is ours to free.
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return "";
  std::string out(r);
  ::free(r);
  return out;
}

bool isRunnable(const std::string& p) {
  struct stat st;
  // Folders carry execute bits too, hence the check for a regular file before access.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

bool isWithin(const std::string& p, const std::string& folder) {
  std::string f = realPath(folder), r = realPath(p);
  if (f.empty() || r.empty()) return false;
  // The added slash keeps siblings out: /d/inside does not begin with /d/in/. It also means a
  // folder is not within itself. "/" already ends in one and gets no second.
  return r.starts_with(f.ends_with('/') ? f : f + "/");
}

bool hasOtherNames(const std::string& p) {
  struct stat st;
  // Folders are left out: their link count usually exceeds one through "." and their subfolders.
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_nlink > 1;
}

Result<int64_t> fileSize(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return fail(sysError("stat " + p, errno));
  return static_cast<int64_t>(st.st_size);
}

Result<std::string> readFile(const std::string& p, int64_t maxBytes) {
  Fd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return fail(sysError("open " + p, errno));
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return fail(sysError("stat " + p, errno));
  // Opening a folder read-only succeeds, so it is turned away here by hand.
  if (S_ISDIR(st.st_mode)) return fail(sysError("read " + p, EISDIR));
  if (maxBytes > 0 && st.st_size > maxBytes) return fail("file is too large");
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read " + p, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The file may grow while it is read, or report no size (/proc).
    if (maxBytes > 0 && static_cast<int64_t>(out.size()) > maxBytes) return fail("file is too large");
  }
  return out;
}

Result<std::string> readHead(const std::string& p, size_t n) {
  // Never waits: a pipe under a file's name gives what it holds at once (nothing without a writer).
  Fd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (f.fd < 0) return fail(sysError("open " + p, errno));
  // All n bytes are allocated up front, then cut down to what was really read.
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(f.fd, out.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    // An open pipe with a writer but no data gives EAGAIN; what has been gathered so far is the
    // answer. Without a writer, read returns 0 instead.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (r < 0) return fail(sysError("read " + p, errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

Status writeFile(const std::string& p, std::string_view bytes) {
  if (auto st = mkdirAll(dirName(p)); !st) return st;
  Fd f(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (f.fd < 0) return fail(sysError("open " + p, errno));
  if (int e = fdWriteAll(f.fd, bytes)) return fail(sysError("write " + p, e));
  // Closed by hand because the destructor would drop the error.
  if (int e = f.close()) return fail(sysError("close " + p, e));
  return {};
}

namespace {

// Streams every byte of in to out through the kernel (copy_file_range, else read and write);
// 0, or the errno of the failure with what failed.
int copyFd(int in, int out, const char** what) {
  bool plain = false;  // copy_file_range refused: read and write
  char buf[65536];
  while (true) {
    ssize_t n;
    if (!plain) {
      n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      // These errors mean that the kernel or file system cannot do this kind of copy. The null
      // offsets let copy_file_range move both descriptors' own positions, so read and write carry
      // on exactly where it stopped.
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        plain = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return *what = "copy", errno;
      if (n == 0) return 0;
      continue;
    }
    n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return *what = "read", errno;
    if (n == 0) return 0;
    if (int e = fdWriteAll(out, std::string_view(buf, static_cast<size_t>(n)))) return *what = "write", e;
  }
}

}  // namespace

Status copyFile(const std::string& src, const std::string& dst) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return fail(sysError("open " + src, errno));
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.fd < 0) return fail(sysError("open " + dst, errno));
  const char* what = "";
  // Only a failed write is blamed on dst; "copy" and "read" failures name src.
  if (int e = copyFd(in.fd, out.fd, &what)) return fail(sysError(std::string(what) + " " + (std::string_view(what) == "write" ? dst : src), e));
  if (int e = out.close()) return fail(sysError("close " + dst, e));
  return {};
}

Status moveFile(const std::string& src, const std::string& dst) {
  if (::rename(src.c_str(), dst.c_str()) == 0) return {};
  if (Status st = copyFile(src, dst); !st) return st;
  // src goes only after dst has been written and closed without error. If this step fails, both
  // files remain.
  if (::unlink(src.c_str()) != 0) return fail(sysError("remove " + src, errno));
  return {};
}

// Makes the path piece by piece: "/a//b" creates "/a", then "/a/b", skipping the empty piece. The
// umask still narrows mode, and folders that already exist keep theirs.
Status mkdirAll(const std::string& p, unsigned mode) {
  if (p.empty()) return {};
  if (isDir(p)) return {};
  std::string cur;
  size_t i = 0;
  if (p[0] == '/') {
    cur = "/";
    i = 1;
  }
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    if (j > i) {
      if (!cur.empty() && cur.back() != '/') cur += '/';
      cur.append(p, i, j - i);
      if (::mkdir(cur.c_str(), mode) != 0) {
        int e = errno;
        // EEXIST is fine when the entry is a folder, perhaps just made by another thread. Anything
        // else in the way is reported as ENOTDIR, naming that piece.
        if (e != EEXIST || !isDir(cur)) return fail(sysError("mkdir " + cur, e == EEXIST ? ENOTDIR : e));
      }
    }
    i = j + 1;
  }
  return {};
}

namespace {
// Reset by removeAll before each walk; being per thread, it lets several threads remove trees at
// once.
thread_local int gRemoveErr = 0;
thread_local const char* gRemoveErrPath = nullptr;
thread_local std::string* gRemoveErrText = nullptr;

int removeOne(const char* path, const struct stat*, int type, struct FTW*) {
  int r = (type == FTW_DP || type == FTW_D) ? ::rmdir(path) : ::unlink(path);
  // ENOENT means the entry is already gone. Only the first error is kept, since later ones, such
  // as a parent that is not empty, often just follow from it.
  if (r != 0 && errno != ENOENT && gRemoveErr == 0) {
    gRemoveErr = errno;
    gRemoveErrPath = path;
    // Copied, because the path nftw hands over need not outlive the callback.
    if (gRemoveErrText) *gRemoveErrText = path;
  }
  return 0;  // keep going: remove as much as we can
}
}  // namespace

Status removeAll(const std::string& p) {
  struct stat st;
  // lstat, so a link to a folder is itself unlinked and the folder stays.
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(sysError("remove " + p, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(sysError("remove " + p, errno));
    return {};
  }
  std::string errPath;
  gRemoveErr = 0;
  gRemoveErrPath = nullptr;
  gRemoveErrText = &errPath;
  // FTW_PHYS: links are removed, never followed; FTW_DEPTH: contents before their folder.
  int r = ::nftw(p.c_str(), removeOne, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
  int e = gRemoveErr;
  gRemoveErrText = nullptr;
  // removeOne returns 0 throughout, so a nonzero r is a failure of nftw itself.
  if (r != 0 && e == 0) e = errno;
  if (e != 0) return fail(sysError("remove " + (errPath.empty() ? p : errPath), e));
  // Entries may appear during the walk, and FTW_MOUNT stays on one file system, so success is
  // confirmed by looking again.
  if (pathExists(p)) return fail(sysError("remove " + p, ENOTEMPTY));
  return {};
}

Result<std::string> makeTempDir(std::string_view prefix, const std::string& base) {
  std::string b = base.empty() ? tempBase() : base;
  std::string tmpl = joinPath(b, std::string(prefix) + "XXXXXX");
  // mkdtemp replaces the six X's inside tmpl, which then holds the real name.
  if (!::mkdtemp(tmpl.data())) return fail(sysError("mkdtemp " + tmpl, errno));
  return tmpl;
}

namespace {

// keepMode: the target's own mode (the given one for a new file); else the given mode. fill writes
// the content to the descriptor: 0, or the errno, naming what failed when it was not the write.
Status replaceByRename(const std::string& target, const std::function<int(int, std::string*)>& fill, bool keepMode,
                       mode_t given) {
  // The rename must land on the file a link points to; renaming over the link would replace the
  // link itself.
  auto resolved = resolveTarget(target);
  if (!resolved) return fail(resolved.error());
  const std::string& real = *resolved;

  mode_t mode = given;
  struct stat st;
  // 07777 carries the set-id and sticky bits along with the permissions. A missing target leaves
  // the given mode.
  if (keepMode && ::stat(real.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;

  // What killed saves left here goes first; ours is held locked until it has its final name, so a
  // sweep of the folder sees it in use.
  sweepStaleOnce(dirName(real));
  int openErr = 0;
  auto claim = createSaveTemp(real, &openErr);
  if (!claim) return fail(sysError("open " + target, openErr));
  const std::string tmp = claim->path();
  // Written through a second descriptor, so its close (where a delayed write failure shows) is
  // checked while the claim's own keeps the lock until the rename.
  Fd out(::fcntl(claim->fd(), F_DUPFD_CLOEXEC, 0));
  // Callers pass errno as an argument, so it is read before the closing and dropping here can
  // change it.
  auto abandon = [&](const std::string& what, int e) {
    out.close();
    claim->drop();
    return fail(sysError(what, e));
  };
  if (out.fd < 0) return abandon("open " + target, errno);
  std::string what = "write " + target;
  if (int e = fill(out.fd, &what)) return abandon(what, e);
  // fchmod, not the open mode: the umask must not narrow a file's kept permissions.
  if (::fchmod(out.fd, mode) != 0) return abandon("chmod " + target, errno);
  // The content must reach the disk before the rename, or a crash could leave the target's name on
  // an incomplete file.
  if (::fsync(out.fd) != 0) return abandon("sync " + target, errno);
  if (int e = out.close()) return abandon("close " + target, e);

  // Five tries, each failure followed by a longer pause: a lasting error is reported after
  // 100+200+300+400+500 = 1500 ms, so the calling thread can block that long.
  static constexpr int kPauseMs[] = {100, 200, 300, 400, 500};
  int err = 0;
  for (int pause : kPauseMs) {
    if (::rename(tmp.c_str(), real.c_str()) == 0) {
      claim->keep();
      // Syncing the folder makes the rename itself durable. A failure is ignored, since the new
      // content is already in place.
      Fd dir(::open(dirName(real).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (dir.fd >= 0) ::fsync(dir.fd);
      return {};
    }
    err = errno;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
  claim->drop();
  return fail(sysError("rename " + tmp + " " + real, err));
}

}  // namespace

namespace {
std::function<int(int, std::string*)> writing(std::string_view bytes) {
  // Captures a view, not a copy: the bytes must stay alive until replaceByRename returns. The
  // second argument is left alone, so a failure keeps the wording "write <target>".
  return [bytes](int fd, std::string*) { return fdWriteAll(fd, bytes); };
}
}  // namespace

Status atomicWrite(const std::string& target, std::string_view bytes) {
  // fchmod ignores the umask, so the mode for a new file must arrive with it already taken off.
  return replaceByRename(target, writing(bytes), true, userFileMode());
}

Status atomicWritePrivate(const std::string& target, std::string_view bytes) {
  return replaceByRename(target, writing(bytes), false, 0600);
}

Status atomicCopyFile(const std::string& src, const std::string& target) {
  // This descriptor keeps the old file readable even when target is the same file: the copy goes
  // to a temporary, and only the rename swaps it in.
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return fail(sysError("open " + src, errno));
  struct stat st;
  if (::fstat(in.fd, &st) != 0) return fail(sysError("stat " + src, errno));
  if (!S_ISREG(st.st_mode)) return fail("not a file: " + src);
  return replaceByRename(target, [&](int fd, std::string* what) {
    const char* step = "";
    int e = copyFd(in.fd, fd, &step);
    // A write failure keeps the preset "write <target>"; a copy or read failure is the source's
    // and names src.
    if (e && std::string_view(step) != "write") *what = std::string(step) + " " + src;
    return e;
  }, true, userFileMode());
}

Status mkdirPrivate(const std::string& p, const std::string& top) {
  if (auto st = mkdirAll(p, 0700); !st) return st;
  std::string cur = cleanPath(p);
  const std::string stop = top.empty() ? cur : cleanPath(top);
  // Both paths are cleaned first so that text comparison works. With the slash, /s/App2 does not
  // pass as lying below /s/App.
  if (cur != stop && !cur.starts_with(stop + "/")) return fail("not below " + stop + ": " + cur);
  while (true) {
    // A folder the user keeps elsewhere through a link (dotfiles) is followed, as mkdir does.
    struct stat st;
    if (::stat(cur.c_str(), &st) != 0) return fail(sysError("stat " + cur, errno));
    if (!S_ISDIR(st.st_mode)) return fail(sysError("mkdir " + cur, ENOTDIR));
    // mkdirAll leaves existing folders as they were, so each one from p up to stop is checked here
    // and changed only when its mode differs.
    if ((st.st_mode & 07777) != 0700 && ::chmod(cur.c_str(), 0700) != 0) return fail(sysError("chmod " + cur, errno));
    if (cur == stop) return {};
    cur = dirName(cur);
  }
}

unsigned userFileMode() {
  // A function-local static is initialised once, even with several threads calling; a later change
  // of umask is not noticed.
  static const unsigned mode = [] {
    // Stands when the status file cannot be read or has no usable Umask line, giving 0644.
    unsigned mask = 022;
    if (auto st = readFile("/proc/self/status", 1 << 16)) {
      size_t at = st->find("\nUmask:");
      if (at != std::string::npos) {
        unsigned v = 0;
        // Seven is the length of "\nUmask:"; the leading newline ties the match to the start of a
        // line.
        const char* p = st->c_str() + at + 7;
        while (*p == ' ' || *p == '\t') ++p;
        int digits = 0;
        // The digits are octal: "0077" gives v = 63, which is 077, and so the mode 0666 & ~077 =
        // 0600.
        for (; *p >= '0' && *p <= '7'; ++p, ++digits) v = v * 8 + unsigned(*p - '0');
        if (digits > 0) mask = v & 0777;
      }
    }
    return 0666u & ~mask;
  }();
  return mode;
}

int openPrivate(const std::string& p, int flags) {
  // O_NOFOLLOW makes the open fail when the last name is a link. The 0600 applies only to a file
  // created here, so fchmod below handles an existing one.
  int fd = ::open(p.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  if (::fchmod(fd, 0600) != 0) {
    // Saved because close may overwrite the errno the caller is promised.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

std::string backupName(const std::string& path, int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string flat;
  for (char c : path) {
    // "/a\b:c d" becomes "__a__bc_d". Different paths can flatten alike, "/a:b" and "/ab" for
    // instance; backup's numbering then keeps them apart.
    if (c == '/' || c == '\\') flat += "__";
    else if (c == ':') continue;
    else if (c == ' ') flat += '_';
    else flat += c;
  }
  if (flat.size() > 150) {
    // The end is kept because it holds the file name. The cut moves past UTF-8 continuation bytes:
    // with 203 bytes, "__", 100 two-byte "é" and "y", start is 53, inside an "é", so it moves to
    // 54 and 149 bytes remain.
    size_t start = flat.size() - 150;
    while (start < flat.size() && (static_cast<unsigned char>(flat[start]) & 0xC0) == 0x80) ++start;
    flat.erase(0, start);
  }
  return std::string(stamp) + "__" + flat;
}

Result<std::string> backup(const std::string& folder, const std::string& path) {
  Fd src(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (src.fd < 0) return fail(sysError("open " + path, errno));
  std::string name = backupName(path, static_cast<int64_t>(std::time(nullptr)));
  std::string ext = extWithDot(name);
  // Splitting off the extension puts the number before it: "n.md" becomes "n (2).md".
  std::string stem = name.substr(0, name.size() - ext.size());
  std::string dest;
  int fd = -1;
  // An earlier backup of the same second is kept: the later one takes the next free " (n)".
  for (int n = 1; n < 10000; ++n) {
    dest = joinPath(folder, n == 1 ? name : sfmt("%s (%d)%s", stem, n, ext));
    // O_EXCL tests and creates in one step, so two backups running at once cannot take the same
    // name.
    fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a taken name is worth another try; any other error would repeat for each number.
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return fail(sysError("create " + dest, errno));
  Fd out(fd);
  auto abandon = [&](const std::string& what, int e) {
    out.close();
    ::unlink(dest.c_str());
    return fail(sysError(what, e));
  };
  char buf[65536];
  while (true) {
    ssize_t n = ::read(src.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("read " + path, errno);
    }
    if (n == 0) break;
    if (int e = fdWriteAll(out.fd, std::string_view(buf, static_cast<size_t>(n)))) return abandon("write " + dest, e);
  }
  // The copy must be on disk before the original is replaced.
  if (::fsync(out.fd) != 0) return abandon("sync " + dest, errno);
  if (int e = out.close()) {
    ::unlink(dest.c_str());
    return fail(sysError("close " + dest, e));
  }
  return dest;
}

}  // namespace mq
