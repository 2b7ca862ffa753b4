#include "base/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/str.h"

extern char** environ;

namespace mq {

childLimits::~childLimits() {
  if (ruleset >= 0) ::close(ruleset);
}

void tailBuf::write(std::string_view bytes) {
  if (bytes.size() >= kMax) {
    buf_.assign(bytes.substr(bytes.size() - kMax));
    return;
  }
  buf_.append(bytes);
  if (buf_.size() > kMax) buf_.erase(0, buf_.size() - kMax);
}

std::string tailBuf::text() const {
  std::string_view s = buf_;
  // The cut may have split a character; start at the next whole one.
  size_t i = 0;
  while (i < s.size() && i < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return std::string(trimSpace(s.substr(i)));
}

unsigned usableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

std::string findOnPath(std::string_view name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* pathEnv = std::getenv("PATH");
  std::string path = pathEnv && *pathEnv ? pathEnv : "/usr/local/bin:/usr/bin:/bin";
  for (const std::string& dir : split(path, ":")) {
    if (dir.empty() || dir[0] != '/') continue;  // relative entries would depend on the current folder
    std::string cand = dir + "/" + std::string(name);
    if (isRunnable(cand)) return cand;
  }
  return "";
}

namespace {

// Everything the child needs, prepared before fork: the child itself must not allocate.
struct Launch {
  std::string path;
  std::vector<std::string> argvS, envS;
  std::vector<char*> argv, envp;
  std::string cwd;
  // The limits, and the texts of the user namespace's maps, ready before fork.
  const childLimits* limits = nullptr;
  std::string uidMap, gidMap;
  std::vector<std::pair<int, int>> fds;  // {child fd, our fd}; our fd -1: close
  std::vector<int> scratch;               // room for the moved copies
  int statusFd = -1;
  pid_t parent = 0;
  int maxTarget = 2;
  int64_t fileLimit = 0;  // RLIMIT_FSIZE for the child; 0: ours
};

[[noreturn]] void childFail(int statusFd, int err) {
  ssize_t r = ::write(statusFd, &err, sizeof err);
  (void)r;
  ::_exit(127);
}

// Writes the whole text to a file of /proc; 0, or the errno of the failure.
int writeProc(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : errno ? errno : EIO;
  ::close(fd);
  return err;
}

const std::string kDeny = "deny";

// The limits, on this side of exec: a network namespace (inside a user namespace of its own when
// asked), then the Landlock ruleset and the filter of system calls, which need no privileges once
// no new ones can be gained, and the umask.
void applyLimits(const Launch& L) {
  const childLimits& c = *L.limits;
  if (c.ownNetwork) {
    if (::unshare(CLONE_NEWNET | (c.mapUser ? CLONE_NEWUSER : 0)) != 0) childFail(L.statusFd, errno);
    if (c.mapUser)
      for (auto [path, text] : {std::pair<const char*, const std::string*>{"/proc/self/setgroups", &kDeny},
                                {"/proc/self/uid_map", &L.uidMap}, {"/proc/self/gid_map", &L.gidMap}})
        if (int err = writeProc(path, *text); err != 0) childFail(L.statusFd, err);
  }
  if (c.ruleset >= 0 || !c.seccomp.empty())
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) childFail(L.statusFd, errno);
  if (c.ruleset >= 0)
    if (::syscall(SYS_landlock_restrict_self, c.ruleset, 0U) != 0) childFail(L.statusFd, errno);
  if (!c.seccomp.empty()) {
    sock_fprog prog{static_cast<unsigned short>(c.seccomp.size()), const_cast<sock_filter*>(c.seccomp.data())};
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0U, &prog) != 0) childFail(L.statusFd, errno);
  }
  if (c.umask >= 0) ::umask(static_cast<mode_t>(c.umask));
}

[[noreturn]] void childMain(Launch& L) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != L.parent) ::_exit(127);  // the program ended before the flag was set

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
  if (L.limits) applyLimits(L);
  if (L.fileLimit > 0) {
    // Soft and hard alike, so that nothing it runs can raise it again (never above our own hard one).
    struct rlimit rl{};
    if (::getrlimit(RLIMIT_FSIZE, &rl) != 0) childFail(L.statusFd, errno);
    rlim_t want = static_cast<rlim_t>(L.fileLimit);
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) want = rl.rlim_max;
    rl.rlim_cur = rl.rlim_max = want;
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) childFail(L.statusFd, errno);
    // Stopped there by SIGXFSZ, whose default leaves a core: no core of an engine is wanted.
    struct rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0) childFail(L.statusFd, errno);
  }

  // Move every source above all targets first, so that no dup2 can clobber a later source.
  const int floor = L.maxTarget + 1;
  int status = ::fcntl(L.statusFd, F_DUPFD_CLOEXEC, floor);
  if (status < 0) ::_exit(127);
  for (size_t k = 0; k < L.fds.size(); ++k) {
    int src = L.fds[k].second;
    L.scratch[k] = src < 0 ? -1 : ::fcntl(src, F_DUPFD_CLOEXEC, floor);
    if (src >= 0 && L.scratch[k] < 0) childFail(status, errno);
  }
  for (int t = 0; t <= L.maxTarget; ++t) {
    int from = -1;
    for (size_t k = 0; k < L.fds.size(); ++k)
      if (L.fds[k].first == t) from = L.scratch[k];
    if (from >= 0) {
      if (::dup2(from, t) < 0) childFail(status, errno);
    } else {
      ::close(t);
    }
  }
  if (status > floor) ::close_range(static_cast<unsigned>(floor), static_cast<unsigned>(status - 1), 0);
  if (::close_range(static_cast<unsigned>(status + 1), ~0U, 0) != 0) {
    struct rlimit rl{};
    int top = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536 ? static_cast<int>(rl.rlim_cur) : 65536;
    for (int fd = status + 1; fd < top; ++fd) ::close(fd);
  }

  if (!L.cwd.empty() && ::chdir(L.cwd.c_str()) != 0) childFail(status, errno);
  ::execve(L.path.c_str(), L.argv.data(), L.envp.data());
  childFail(status, errno);
}

// One long-lived thread does every fork: the child's death signal is tied to the forking thread.
class Launcher {
 public:
  static Launcher& get() {
    static Launcher* l = new Launcher;  // never destroyed: its thread lives as long as the process
    return *l;
  }
  pid_t run(Launch& L) {
    std::packaged_task<pid_t()> task([&L] {
      L.parent = ::getpid();
      pid_t pid = ::fork();
      if (pid == 0) childMain(L);
      if (pid < 0) return -errno;
      // Also here, so that a group kill right after the start cannot miss the child.
      ::setpgid(pid, pid);
      return pid;
    });
    auto fut = task.get_future();
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return fut.get();
  }

 private:
  Launcher() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    // Signals go to other threads; the children reset their mask anyway.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    while (true) {
      std::packaged_task<pid_t()> t;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !queue_.empty(); });
        t = std::move(queue_.front());
        queue_.pop_front();
      }
      t();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<pid_t()>> queue_;
};

std::string envKey(std::string_view kv) { return std::string(kv.substr(0, kv.find('='))); }

// Starts the child with the given descriptors; returns its pid or the errno text.
struct launchEnv {
  const std::vector<std::string>& extra;
  bool onlyGiven = false;
  const childLimits* limits = nullptr;
  int64_t fileLimit = 0;  // ProcSpec::fileLimit
};

Result<pid_t> launch(const std::vector<std::string>& argv, const std::string& cwd, const launchEnv& env,
                     const std::vector<std::pair<int, int>>& fds) {
  const std::vector<std::string>& extraEnv = env.extra;
  std::string prog = argv.empty() ? std::string() : argv[0];
  if (argv.empty()) return fail(errorf("could not start %s: %v", prog, Error("no program given")));
  Launch L;
  L.path = findOnPath(prog);
  if (L.path.empty()) return fail(errorf("could not start %s: %v", prog, Error("executable file not found in $PATH")));
  L.argvS = argv;
  for (auto& a : L.argvS) L.argv.push_back(a.data());
  L.argv.push_back(nullptr);
  for (char** e = environ; !env.onlyGiven && e && *e; ++e) {
    std::string_view kv = *e;
    std::string key = envKey(kv);
    bool overridden = std::any_of(extraEnv.begin(), extraEnv.end(), [&](const std::string& x) { return envKey(x) == key; });
    if (!overridden) L.envS.emplace_back(kv);
  }
  for (const auto& x : extraEnv) L.envS.push_back(x);
  for (auto& e : L.envS) L.envp.push_back(e.data());
  L.envp.push_back(nullptr);
  L.cwd = cwd;
  L.limits = env.limits;
  // One byte past the bound: a file the kernel stopped holds more than the bound, one that fits does not.
  if (env.fileLimit > 0 && env.fileLimit < std::numeric_limits<int64_t>::max()) L.fileLimit = env.fileLimit + 1;
  if (L.limits && L.limits->mapUser) {
    L.uidMap = sfmt("%d %d 1", ::geteuid(), ::geteuid());
    L.gidMap = sfmt("%d %d 1", ::getegid(), ::getegid());
  }
  L.fds = fds;
  for (auto& [t, s] : L.fds) L.maxTarget = std::max(L.maxTarget, t);
  L.scratch.assign(L.fds.size(), -1);

  int st[2];
  if (::pipe2(st, O_CLOEXEC) != 0) return fail(errorf("could not start %s: %v", prog, sysError("pipe", errno)));
  L.statusFd = st[1];
  pid_t pid = Launcher::get().run(L);
  ::close(st[1]);
  if (pid < 0) {
    ::close(st[0]);
    return fail(errorf("could not start %s: %v", prog, Error(errnoText(-pid))));
  }
  int childErr = 0;
  ssize_t n;
  do n = ::read(st[0], &childErr, sizeof childErr);
  while (n < 0 && errno == EINTR);
  ::close(st[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int ws;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    return fail(errorf("could not start %s: %v", prog, Error(errnoText(childErr))));
  }
  return pid;
}

int statusOf(int ws) {
  if (WIFEXITED(ws)) return WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
  return -1;
}

struct Pipe {
  int r = -1, w = -1;
  bool open() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r = p[0];
    w = p[1];
    return true;
  }
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Looks out for a file a child writes that holds more than a bound, below some folders (and at some
// files). Each file made there while it runs is held from when it appears (by a path descriptor,
// which opens nothing), so that its size is still known when the child removes it after a write the
// kernel refused; folders made meanwhile are watched too.
class sizeWatch {
 public:
  sizeWatch(int64_t limit, const std::vector<std::string>& paths) : limit_(limit), paths_(paths) {
    ino_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    for (const std::string& p : paths_) {
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) watchTree(p, false);
      else if (S_ISREG(st.st_mode)) hold(p, true);
    }
  }
  ~sizeWatch() {
    for (auto& [name, h] : held_) ::close(h.fd);
    closeFd(ino_);
  }
  sizeWatch(const sizeWatch&) = delete;
  sizeWatch& operator=(const sizeWatch&) = delete;

  // Readable when something happened in the folders; -1 when they cannot be watched (then only the
  // held files and the last look count).
  int fd() const { return ino_; }
  // Takes in what happened; true once a file is past the bound.
  bool update() {
    if (!passed_) drain();
    for (auto& [name, h] : held_) check(h.fd);
    return passed_;
  }
  // The last look, once the child has ended: the held files and every file below the paths now.
  bool final() {
    update();
    for (const std::string& p : paths_) sweep(p);
    return passed_;
  }

 private:
  // Enough for what a program has open at once; past it, files already closed make room.
  static constexpr size_t kMaxHeld = 64;
  static constexpr size_t kMaxDirs = 4096;
  static constexpr uint32_t kEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE;
  struct heldFile {
    int fd;
    bool closed;  // the child closed it after writing (it may still be removed)
    bool kept;    // named by the caller: never let go
  };

  void check(int fd) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > limit_) passed_ = true;
  }
  void hold(const std::string& path, bool kept) {
    release(path);  // a new file under a name held before
    if (held_.size() >= kMaxHeld) {
      auto it = std::find_if(held_.begin(), held_.end(), [](const auto& h) { return h.second.closed && !h.second.kept; });
      if (it == held_.end()) return;  // the last look still sees it where it stays
      release(it->first);
    }
    int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return;
    }
    held_.emplace(path, heldFile{fd, false, kept});
  }
  void release(const std::string& path) {
    auto it = held_.find(path);
    if (it == held_.end() || it->second.kept) return;
    check(it->second.fd);
    ::close(it->second.fd);
    held_.erase(it);
  }
  // A folder and those below it; the files of one made while the child runs are held, as they may
  // have appeared before its watch.
  void watchTree(const std::string& dir, bool holdFiles) {
    if (ino_ < 0 || dirs_.size() >= kMaxDirs) return;
    int wd = ::inotify_add_watch(ino_, dir.c_str(), kEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) return;
    dirs_[wd] = dir;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::pair<std::string, bool>> found;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st;
      std::string path = dir + "/" + std::string(n);
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode) || (holdFiles && S_ISREG(st.st_mode))) found.emplace_back(std::move(path), S_ISDIR(st.st_mode));
    }
    ::closedir(d);
    for (const auto& [path, isDir] : found) {
      if (isDir) watchTree(path, holdFiles);
      else hold(path, false);
    }
  }
  void drain() {
    if (ino_ < 0) return;
    alignas(inotify_event) char buf[16384];
    for (;;) {
      ssize_t n = ::read(ino_, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->mask & IN_Q_OVERFLOW) {
          // Events were lost: what is there now is looked at.
          for (const std::string& p : paths_) sweep(p);
          continue;
        }
        if (e->mask & IN_IGNORED) {
          dirs_.erase(e->wd);
          continue;
        }
        auto it = dirs_.find(e->wd);
        if (it == dirs_.end() || e->len == 0) continue;
        const std::string path = it->second + "/" + e->name;
        if (e->mask & IN_ISDIR) {
          if (e->mask & (IN_CREATE | IN_MOVED_TO)) watchTree(path, true);
        } else if (e->mask & (IN_CREATE | IN_MOVED_TO)) {
          hold(path, false);
        } else if (e->mask & IN_CLOSE_WRITE) {
          if (auto h = held_.find(path); h != held_.end()) {
            check(h->second.fd);
            h->second.closed = true;
          }
        } else if (e->mask & (IN_DELETE | IN_MOVED_FROM)) {
          release(path);
        }
      }
    }
  }
  // Every regular file below path (links not followed), or path itself.
  void sweep(const std::string& path) {
    static thread_local int64_t tLimit;
    static thread_local bool tPast;
    tLimit = limit_;
    tPast = false;
    auto look = [](const char*, const struct stat* st, int type, struct FTW*) {
      if (type == FTW_F && S_ISREG(st->st_mode) && st->st_size > tLimit) {
        tPast = true;
        return 1;
      }
      return 0;
    };
    (void)::nftw(path.c_str(), look, 16, FTW_PHYS);
    if (tPast) passed_ = true;
  }

  int64_t limit_;
  std::vector<std::string> paths_;
  int ino_ = -1;
  std::map<int, std::string> dirs_;      // watch descriptor: folder
  std::map<std::string, heldFile> held_;  // path: the file made there
  bool passed_ = false;
};

}  // namespace

void prepareChildren() { (void)Launcher::get(); }

SigpipeGuard::SigpipeGuard() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &s, &old_);
}

SigpipeGuard::~SigpipeGuard() {
  if (!wasPending_) {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGPIPE);
    timespec zero{0, 0};
    while (sigtimedwait(&s, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void killGroup(pid_t pid, int sig) {
  if (pid > 0) ::kill(-pid, sig);
}

int waitChild(pid_t pid) {
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return statusOf(ws);
}

Result<ProcResult> runProcess(const ProcSpec& spec, const Cancel& cancel) {
  using clock = std::chrono::steady_clock;
  Pipe in, out, err;
  auto closeAll = [&] {
    closeFd(in.r); closeFd(in.w); closeFd(out.r); closeFd(out.w); closeFd(err.r); closeFd(err.w);
  };
  const std::string prog = spec.argv.empty() ? std::string() : spec.argv[0];
  const bool wantOut = spec.captureOut || static_cast<bool>(spec.onOut);
  if (spec.input) {
    if (!in.open()) return fail(errorf("could not start %s: %v", prog, sysError("pipe", errno)));
  } else {
    in.r = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  if (wantOut) {
    if (!out.open()) {
      closeAll();
      return fail(errorf("could not start %s: %v", prog, sysError("pipe", errno)));
    }
  } else {
    out.w = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  if (!err.open()) {
    closeAll();
    return fail(errorf("could not start %s: %v", prog, sysError("pipe", errno)));
  }

  // Watched from before the start, so that no file it makes is missed.
  std::unique_ptr<sizeWatch> watch;
  if (spec.fileLimit > 0 && !spec.fileLimitWatch.empty())
    watch = std::make_unique<sizeWatch>(spec.fileLimit, spec.fileLimitWatch);
  auto pid = launch(spec.argv, spec.cwd, {spec.env, spec.onlyGivenEnv, spec.limits.get(), spec.fileLimit},
                    {{0, in.r}, {1, out.w}, {2, err.w}});
  closeFd(in.r);
  closeFd(out.w);
  closeFd(err.w);
  if (!pid) {
    closeAll();
    return fail(pid.error());
  }

  SigpipeGuard guard;
  for (int fd : {in.w, out.r, err.r})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Readable once the child has ended: its end is seen at once, not at the next turn of a timer.
  struct pidFd {
    int fd;
    ~pidFd() { closeFd(fd); }
  } exitFd{static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0))};

  ProcResult res;
  tailBuf tail;
  std::string_view input = spec.input ? std::string_view(*spec.input) : std::string_view();
  if (spec.input && input.empty()) closeFd(in.w);

  const auto start = clock::now();
  bool exited = false, killing = false;
  int ws = 0;
  clock::time_point exitedAt{}, termAt{};
  char buf[65536];

  auto reap = [&](bool block) {
    if (exited) return;
    pid_t r;
    do r = ::waitpid(*pid, &ws, block ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == *pid || (r < 0 && errno == ECHILD)) {
      exited = true;
      exitedAt = clock::now();
    }
  };

  // A callback that throws must not leave the child running or unreaped.
  try {
    while (true) {
      pollfd pf[4];
      int n = 0;
      if (out.r >= 0) pf[n++] = {out.r, POLLIN, 0};
      if (err.r >= 0) pf[n++] = {err.r, POLLIN, 0};
      if (in.w >= 0) pf[n++] = {in.w, POLLOUT, 0};
      // The watch's news wakes the loop only while the child runs; its files are looked at each turn.
      if (watch && watch->fd() >= 0 && !exited && !killing) pf[n++] = {watch->fd(), POLLIN, 0};
      if (n > 0) {
        int pr = ::poll(pf, static_cast<nfds_t>(n), 50);
        if (pr < 0 && errno != EINTR) {
          killGroup(*pid, SIGKILL);
          break;
        }
        for (int k = 0; k < n && pr > 0; ++k) {
          if (!pf[k].revents) continue;
          int fd = pf[k].fd;
          if (watch && fd == watch->fd()) continue;
          if (fd == in.w) {
            ssize_t w = ::write(in.w, input.data(), std::min<size_t>(input.size(), 65536));
            if (w > 0) input.remove_prefix(static_cast<size_t>(w));
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) closeFd(in.w);
            continue;
          }
          ssize_t r = ::read(fd, buf, sizeof buf);
          if (r > 0) {
            std::string_view chunk(buf, static_cast<size_t>(r));
            if (fd == out.r) {
              if (spec.onOut) spec.onOut(chunk);
              else if (res.out.size() < spec.maxOut)
                res.out.append(chunk.substr(0, std::min(chunk.size(), spec.maxOut - res.out.size())));
            } else {
              tail.write(chunk);
              if (spec.onErr) spec.onErr(chunk);
            }
          } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
            if (fd == out.r) closeFd(out.r);
            else closeFd(err.r);
          }
        }
      } else {
        // Nothing left to read: wait for the child itself.
        if (!cancel && spec.timeout.count() == 0 && !watch) {
          reap(true);
        } else if (exitFd.fd >= 0) {
          pollfd pf{exitFd.fd, POLLIN, 0};
          (void)::poll(&pf, 1, 20);
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
      reap(false);
      const auto now = clock::now();
      // A file past the bound: the rest of the run would only write what is thrown away.
      if (watch && !killing && !exited && watch->update()) {
        res.fileLimitPassed = true;
        killing = true;
        termAt = now;
        killGroup(*pid, SIGKILL);
        closeFd(in.w);
      }
      if (!killing && !exited) {
        bool timedOut = spec.timeout.count() > 0 && now - start >= spec.timeout;
        if (isCancelled(cancel) || timedOut) {
          res.cancelled = isCancelled(cancel) && !timedOut;
          res.timedOut = timedOut;
          killing = true;
          termAt = now;
          killGroup(*pid, spec.killGrace.count() > 0 ? SIGTERM : SIGKILL);
          closeFd(in.w);
        }
      }
      if (killing && now - termAt >= spec.killGrace) {
        killGroup(*pid, SIGKILL);
        if (!exited) reap(true);
        break;
      }
      if (exited) {
        if (out.r < 0 && err.r < 0) break;
        if (killing) {
          // The child is gone; wait for the rest of its group only while it holds our pipes.
          if (::kill(-*pid, 0) != 0) {
            if (now - exitedAt >= std::chrono::milliseconds(200)) break;
          }
        } else if (now - exitedAt >= std::chrono::seconds(1)) {
          // A background grandchild still holds the pipes: stop reading, leave it be.
          break;
        }
      }
    }
  } catch (...) {
    killGroup(*pid, SIGKILL);
    if (!exited) reap(true);
    closeAll();
    throw;
  }
  // Whatever of the group outlived a cancelled child goes too.
  if (killing && ::kill(-*pid, 0) == 0) killGroup(*pid, SIGKILL);
  if (!exited) reap(true);
  closeAll();
  res.status = statusOf(ws);
  res.errTail = tail.text();
  if (spec.fileLimit > 0 && res.status == 128 + SIGXFSZ) res.fileLimitPassed = true;
  if (watch && watch->final()) res.fileLimitPassed = true;
  return res;
}

Result<Child> spawnChild(const SpawnSpec& spec) {
  Pipe in, out, err;
  std::vector<int> ours;
  for (auto& [t, fd] : spec.fds) ours.push_back(fd);
  auto cleanup = [&] {
    closeFd(in.r); closeFd(in.w); closeFd(out.r); closeFd(out.w); closeFd(err.r); closeFd(err.w);
    for (int& fd : ours) closeFd(fd);
  };
  const std::string prog = spec.argv.empty() ? std::string() : spec.argv[0];
  bool ok = true;
  if (spec.pipeIn) ok = ok && in.open();
  else in.r = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (spec.pipeOut) ok = ok && out.open();
  else out.w = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (spec.pipeErr) ok = ok && err.open();
  else if (spec.quietErr) err.w = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  else err.w = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (!ok) {
    int e = errno;
    cleanup();
    return fail(errorf("could not start %s: %v", prog, sysError("pipe", e)));
  }
  std::vector<std::pair<int, int>> fds = {{0, in.r}, {1, out.w}, {2, err.w}};
  for (auto& p : spec.fds) fds.push_back(p);
  auto pid = launch(spec.argv, spec.cwd, {spec.env}, fds);
  closeFd(in.r);
  closeFd(out.w);
  closeFd(err.w);
  for (int& fd : ours) closeFd(fd);
  if (!pid) {
    cleanup();
    return fail(pid.error());
  }
  Child c;
  c.pid = *pid;
  c.in = in.w;
  c.out = out.r;
  c.err = err.r;
  return c;
}

std::vector<std::string> procStatFields(pid_t pid) {
  std::vector<std::string> f;
  auto st = readFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!st) return f;
  size_t close = st->rfind(')');
  if (close == std::string::npos) return f;
  for (auto& x : split(std::string_view(*st).substr(close + 1), " "))
    if (!x.empty()) f.push_back(x);
  return f;
}

bool cpuWatch::advanced() {
  long long t = ticks();
  bool up = t > last_;
  if (up) last_ = t;
  return up;
}

long long cpuWatch::ticks() const {
  // utime and stime are fields 14 and 15.
  auto f = procStatFields(pid_);
  if (f.size() < 13) return -1;
  auto u = parseInt(f[11]), k = parseInt(f[12]);
  return u && k ? *u + *k : -1;
}

}  // namespace mq
