/*
 * Passes a record from one process to another over Unix sockets, and gives each window a numbered
 * profile folder. A listening process puts a socket named after its process id into a per-user
 * folder, where a Server thread accepts connections. A sender tries the sockets there in turn; the
 * record goes across, the callback runs through onUI, and one byte comes back. Profiles work apart
 * from the sockets: claimProfile takes the first slot whose lock file is free, and
 * otherWindowsRunning probes the same lock files.
 */
#include "platform/instance.h"

#include <dirent.h>
#include <fcntl.h>
#include <errno.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/folders.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "platform/page.h"

namespace mq {
namespace {

constexpr size_t kMaxPayload = 16u << 20;
constexpr char kAnswer = 1;

// Refuses a path that leaves no room for the terminating zero, which memset supplies. With Linux's
// 108-byte sun_path, 107 bytes still fit.
bool fillAddr(const std::string& path, sockaddr_un& a) {
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return false;
  memcpy(a.sun_path, path.data(), path.size());
  return true;
}

// The kernel supplies the peer's user id, not the peer itself. A failed lookup counts as another
// user.
bool peerIsUs(int fd) {
  ucred cr{};
  socklen_t len = sizeof cr;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0) return false;
  return cr.uid == getuid();
}

// Reads exactly n bytes, giving up when nothing arrives for the time left.
bool readFull(int fd, char* buf, size_t n, std::chrono::steady_clock::time_point end) {
  size_t got = 0;
  while (got < n) {
    // Worked out anew each round from a fixed end, so a slow trickle of bytes does not stretch the
    // total time. Less than a whole millisecond left rounds to 0 and gives up.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t k = read(fd, buf + got, n - got);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

bool writeFull(int fd, const char* p, size_t n) {
  while (n) {
    // MSG_NOSIGNAL turns a closed peer into an error, where SIGPIPE would by default end the
    // process. send may take only part, hence the loop.
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Starts at the last byte, the highest: 31 30 4B 51 00 00 00 00 gives 0x514B3031. Without the
// cast, a byte from 0x80 up could be sign-extended and set all the bits above it.
uint64_t le64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
uint32_t le32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Owns the listening socket, its file and the thread. Connections are served one after another, so
// a slow sender holds up the next.
class Server final : public InstanceServer {
 public:
  Server(int fd, std::string path, std::function<void(const std::string&)> cb)
      : fd_(fd), path_(std::move(path)), cb_(std::move(cb)) {
    if (pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { loop(); });
  }
  ~Server() override {
    if (stop_[1] >= 0) {
      char c = 0;
      ssize_t r = write(stop_[1], &c, 1);
      (void)r;
    }
    // Joined before the descriptors are closed, or the thread could poll or accept on a number
    // already reused. A connection being served is finished first.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    unlink(path_.c_str());
    for (int f : stop_)
      if (f >= 0) ::close(f);
  }

 private:
  void loop() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      int r = poll(p, stop_[0] >= 0 ? 2 : 1, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (p[1].revents & POLLIN)) return;
      if (!(p[0].revents & POLLIN)) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }

  void serve(int c) {
    if (!peerIsUs(c)) {
      ucred cr{};
      socklen_t len = sizeof cr;
      getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cr, &len);
      logf("WARN", "hand-over refused: the sender runs as user %d", static_cast<int64_t>(cr.uid));
      return;
    }
    // One deadline covers the header and the payload together.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char head[12];
    if (!readFull(c, head, sizeof head, end)) return;
    uint64_t tag = le64(head);
    uint32_t n = le32(head + 8);
    // Checked before the string is allocated, since a 32-bit length could ask for almost 4 GiB.
    // Exactly 16 MiB still passes.
    if (n > kMaxPayload) {
      writeFull(c, &kAnswer, 1);
      return;
    }
    std::string payload(n, '\0');
    if (n && !readFull(c, payload.data(), n, end)) return;
    // A copy: after the 15 s wait runs out, the window may still take the record later.
    if (tag == kHandOverTag) onUI([this, payload] { cb_(payload); });
    // Sent for a record with another tag too: the byte tells that the record was read, not that
    // the callback ran.
    writeFull(c, &kAnswer, 1);
  }

  int fd_;
  std::string path_;
  std::function<void(const std::string&)> cb_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

constexpr int kMaxWindows = 64;

// The profile folder's name of window slot i (from 1).
std::string profileName(int i) { return i == 1 ? "data" : sfmt("data-%d", static_cast<int64_t>(i)); }

}  // namespace

Result<std::string> instanceDir() {
  const char* rt = getenv("XDG_RUNTIME_DIR");
  std::string dir = rt && *rt && rt[0] == '/' ? joinPath(rt, "marrowquill") : joinPath(localDir(), "run");
  if (auto st = mkdirAll(dirName(dir), 0755); !st) return fail(st.error());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(sysError("mkdir " + dir, errno));
  struct stat st;
  // lstat does not follow links, so a symbolic link at this path fails the folder test wherever it
  // points.
  if (lstat(dir.c_str(), &st) != 0) return fail(sysError("stat " + dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) return fail(errorf("%s is not a private folder of this user", dir));
  if ((st.st_mode & 0777) != 0700 && chmod(dir.c_str(), 0700) != 0) return fail(sysError("chmod " + dir, errno));
  return dir;
}

Result<std::string> claimProfile(const std::string& localDir) {
  if (auto st = mkdirAll(localDir, 0700); !st) return fail(st.error());
  for (int i = 1; i <= kMaxWindows; i++) {
    std::string name = profileName(i);
    std::string lock = joinPath(localDir, name + ".lock");
    // O_CLOEXEC matters for the lock: flock belongs to the open file, so a program started from
    // here would inherit it and could keep the slot taken after this process ends.
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(sysError("open " + lock, errno));
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      ::close(fd);
      if (e == EWOULDBLOCK || e == EINTR) continue;  // another window's
      return fail(sysError("lock " + lock, e));
    }
    std::string dir = joinPath(localDir, name);
    if (auto st = mkdirAll(dir, 0700); !st) {
      ::close(fd);
      return fail(st.error());
    }
    // Held until the process ends: the lock goes with it, also after a crash.
    static std::vector<int> held;
    // A second claim in the same process opens the file anew, meets this lock and moves on to the
    // next slot.
    held.push_back(fd);
    return dir;
  }
  return fail(errorf("%d windows are open already", static_cast<int64_t>(kMaxWindows)));
}

bool otherWindowsRunning(const std::string& localDir, const std::string& ownProfile) {
  for (int i = 1; i <= kMaxWindows; i++) {
    std::string name = profileName(i);
    // Our own lock would look held, as the probe opens the file separately. Paths are compared as
    // text, so ownProfile must be spelled as claimProfile returned it.
    if (joinPath(localDir, name) == ownProfile) continue;
    std::string lock = joinPath(localDir, name + ".lock");
    int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;  // never used
    // A shared lock for a moment: a window starting meanwhile takes the next profile instead.
    bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    if (held) return true;
  }
  return false;
}

int profileSlot(const std::string& profile) {
  const std::string name = baseName(profile);
  // Whole names are compared and no number is parsed, so "data-1", "data-02" and "data-65" give 0.
  for (int i = 1; i <= kMaxWindows; i++)
    if (name == profileName(i)) return i;
  return 0;
}

std::string handOverRecord(std::string_view payload, uint64_t tag) {
  // For "hi" with the default tag: 31 30 4B 51 00 00 00 00, then 02 00 00 00, then 68 69, 14 bytes
  // in all.
  std::string r(12, '\0');
  for (int i = 0; i < 8; i++) r[i] = static_cast<char>((tag >> (8 * i)) & 0xff);
  uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; i++) r[8 + i] = static_cast<char>((n >> (8 * i)) & 0xff);
  r.append(payload);
  return r;
}

Result<std::unique_ptr<InstanceServer>> InstanceServer::listen(std::function<void(const std::string&)> onRecord) {
  auto dir = instanceDir();
  if (!dir) return fail(dir.error());
  // The process id keeps the sockets of several windows apart. It also means one server per
  // process: a second would remove the first one's file below.
  std::string path = joinPath(*dir, sfmt("%d.sock", static_cast<int64_t>(getpid())));
  sockaddr_un a;
  if (!fillAddr(path, a)) return fail(errorf("socket path too long: %s", path));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(sysError("socket", errno));
  // bind fails on an existing path, and a crashed process with the same id may have left one.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    int e = errno;
    ::close(fd);
    return fail(sysError("listen " + path, e));
  }
  chmod(path.c_str(), 0600);
  return std::unique_ptr<InstanceServer>(new Server(fd, path, std::move(onRecord)));
}

bool sendToRunning(std::string_view payload, std::chrono::milliseconds wait) {
  auto dir = instanceDir();
  if (!dir) return false;
  std::vector<std::string> names;
  if (DIR* d = opendir(dir->c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 5 && n.ends_with(".sock")) names.push_back(n);
    }
    closedir(d);
  }
  // Text order, not numeric: 100.sock comes before 99.sock.
  std::sort(names.begin(), names.end());
  std::string record = handOverRecord(payload);
  for (const auto& n : names) {
    std::string path = joinPath(*dir, n);
    sockaddr_un a;
    if (!fillAddr(path, a)) continue;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      int e = errno;
      ::close(fd);
      if (e == ECONNREFUSED || e == ENOENT) unlink(path.c_str());  // left by a run that is gone
      continue;
    }
    if (!peerIsUs(fd)) {
      ::close(fd);
      continue;
    }
    bool sent = writeFull(fd, record.data(), record.size());
    char answer = 0;
    bool answered = sent && readFull(fd, &answer, 1, std::chrono::steady_clock::now() + wait);
    ::close(fd);
    // A window that took the record but did not answer in time still has it.
    (void)answered;
    // Going on would deliver the record to a second window. After a failed write the next socket
    // is tried instead.
    if (sent) return true;
  }
  return false;
}

}  // namespace mq
