#include "base/sandbox.h"

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "base/askonce.h"
#include "base/file.h"
#include "base/format.h"
#include "base/landlock.h"
#include "base/log.h"
#include "base/outlimit.h"
#include "base/path.h"
#include "base/seccomp.h"
#include "base/str.h"

extern char** environ;

namespace mq {

namespace {

// LibreOffice's shared extensions, where Debian keeps them.
constexpr const char* kOfficeData[] = {"/var/lib/libreoffice", "/var/spool/libreoffice"};

// What every engine may do. All of them see the system's folders and their own program read-only
// and their input read-only, always; none reaches the network.
constexpr enginePolicy kPolicies[] = {
    {engineKind::Office, "LibreOffice", "its profile, output and temporary folders; under Landlock its socket in /tmp", false, false,
     unconfinedRule::RefuseLinked, true, kOfficeData, true},
    {engineKind::Magick, "ImageMagick", "its work folder and the conversion's temporary folder", false, false,
     unconfinedRule::CopyInput},
    {engineKind::Ffmpeg, "ffmpeg", "its work folder and its output", true, false, unconfinedRule::Run},
    {engineKind::Ffprobe, "ffprobe", "nothing", false, false, unconfinedRule::Run},
};

// The system's own folders: programs, their libraries, fonts and settings. Read-only inside.
constexpr const char* kSystemDirs[] = {"/usr", "/etc", "/opt", "/var/cache/fontconfig"};
// Top folders that are links into /usr on a merged system and folders on an older one.
constexpr const char* kTopLinks[] = {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};
// Under Landlock: the devices a program may read and write, and what it may read of /proc (its own
// files; the kernel keeps it from other processes' private ones).
constexpr const char* kDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"};
// Landlock from the version that also refuses truncating a file the program may only read.
constexpr int kLandlockAbi = 3;

// The system's copy first: the answer is kept for the program's life, whatever PATH says later.
std::string findTool(const char* name) {
  for (const char* dir : {"/usr/bin/", "/bin/"})
    if (isRunnable(std::string(dir) + name)) return std::string(dir) + name;
  return findOnPath(name);
}

std::string oneLine(std::string_view s) {
  std::string t(trimSpace(s));
  return t.substr(0, t.find('\n'));
}

std::string failureOf(const Result<ProcResult>& r, std::chrono::milliseconds limit) {
  if (!r) return r.error().text();
  std::string tail = oneLine(r->errTail);
  if (r->timedOut) return "it did not answer in " + fmtDuration(limit.count());
  if (!tail.empty()) return tail;
  return "exit status " + std::to_string(r->status);
}

constexpr std::chrono::milliseconds kTrialLimit = std::chrono::seconds(20);

// How a trial went: the program ran and did what was asked, the system refused it, or it could not
// tell (it did not answer in time, or the system was short of processes or memory for it).
struct trialOutcome {
  enum { yes, no, couldNotTell } answer = yes;
  std::string why{};
};

// A /proc/sys value, as it stands now ("" when the system has no such setting).
std::string sysctl(const char* path) { return std::string(trimSpace(readFile(path, 256).value_or(""))); }

trialOutcome trialRun(std::vector<std::string> argv, std::shared_ptr<const childLimits> limits = nullptr,
                      std::chrono::milliseconds limit = kTrialLimit) {
  ProcSpec spec;
  spec.argv = std::move(argv);
  spec.limits = std::move(limits);
  spec.captureOut = false;
  spec.timeout = limit;
  spec.killGrace = std::chrono::milliseconds(0);
  auto r = runProcess(spec);
  if (r && !r->timedOut && r->status == 0) return {};
  const std::string why = failureOf(r, limit);
  // Not started at all, no answer, or short of what every process needs (in the words of strerror
  // or of bubblewrap's own errno names): no answer about namespaces. Namespaces beyond a limit
  // (ENOSPC) are a refusal: a container sets that limit on purpose.
  bool shortOf = !r || r->timedOut;
  for (const char* lack : {"Resource temporarily unavailable", "Cannot allocate memory", "(EAGAIN)", "(ENOMEM)"})
    shortOf = shortOf || why.find(lack) != std::string::npos;
  return {shortOf ? trialOutcome::couldNotTell : trialOutcome::no, why};
}

// Runs a trial program; "" when it ran and exited 0, else what went wrong.
std::string trial(std::vector<std::string> argv, std::shared_ptr<const childLimits> limits = nullptr) {
  return trialRun(std::move(argv), std::move(limits)).why;
}

struct systemFolders {
  std::vector<std::string> bwrap;  // bubblewrap's arguments for them
  std::vector<std::string> roots;  // their real paths
};
const systemFolders& folders() {
  static const systemFolders* f = [] {
    auto* s = new systemFolders;
    for (const char* d : kSystemDirs) {
      std::string real = realPath(d);
      if (real.empty() || !isDir(real)) continue;
      s->bwrap.insert(s->bwrap.end(), {"--ro-bind", real, d});
      s->roots.push_back(real);
    }
    for (const char* top : kTopLinks) {
      char buf[4096];
      ssize_t n = ::readlink(top, buf, sizeof buf - 1);
      if (n > 0) {
        s->bwrap.insert(s->bwrap.end(), {"--symlink", std::string(buf, static_cast<size_t>(n)), top});
      } else if (isDir(top)) {
        s->bwrap.insert(s->bwrap.end(), {"--ro-bind", top, top});
        s->roots.push_back(realPath(top));
      }
    }
    return s;
  }();
  return *f;
}

struct bwrapAnswer {
  std::vector<std::string> prefix;  // the launcher and what every full sandbox starts with; empty when refused
  std::string why;
};
// Whether bubblewrap (the program tool) can start here. A "yes" holds for this bubblewrap, this boot
// and these settings of the kernel, and is kept in the cache folder for them: no trial at each
// start. A "no" is never kept (a system that allows namespaces later is asked at the next start),
// and a trial that could not tell (no answer in time, no processes or memory to spare) is said so
// in the log and decides for this run only.
bwrapAnswer askBubblewrap(const std::string& tool, std::chrono::milliseconds limit) {
  bwrapAnswer b;
  std::vector<std::string> prefix = {tool, "--unshare-all", "--die-with-parent", "--new-session"};
  const auto& f = folders();
  prefix.insert(prefix.end(), f.bwrap.begin(), f.bwrap.end());
  prefix.insert(prefix.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});
  std::string question = "bubblewrap starts its sandbox (only a yes is kept)\n" + join(prefix, " ") + "\nuser " +
                         std::to_string(::geteuid()) + "\nboot " + sysctl("/proc/sys/kernel/random/boot_id");
  for (const char* knob : {"/proc/sys/user/max_user_namespaces", "/proc/sys/kernel/unprivileged_userns_clone",
                           "/proc/sys/kernel/apparmor_restrict_unprivileged_userns"})
    question += std::string("\n") + knob + " " + sysctl(knob);
  trialOutcome outcome;
  auto answer = askOnce(question, {tool}, [&]() -> Result<std::string> {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {"--clearenv", "--", "/bin/sh", "-c", ":"});
    outcome = trialRun(std::move(argv), nullptr, limit);
    if (outcome.answer == trialOutcome::yes) return std::string("yes");
    return fail(outcome.why);  // not kept
  });
  if (answer && *answer == "yes") {
    b.prefix = std::move(prefix);
  } else if (outcome.answer == trialOutcome::couldNotTell) {
    logf("WARN", "the trial of bubblewrap's sandbox could not tell whether it starts here (%s): outside programs do "
                 "without it for this run",
         outcome.why);
    b.why = "its trial could not tell whether it starts here: " + outcome.why;
  } else {
    b.why = "the system refuses bubblewrap's namespaces: " + (answer ? *answer : answer.error().text());
  }
  return b;
}

const bwrapAnswer& bubblewrap() {
  static const bwrapAnswer* a = [] {
    const std::string tool = findTool("bwrap");
    if (tool.empty()) return new bwrapAnswer{{}, "bubblewrap (bwrap) is not installed"};
    return new bwrapAnswer(askBubblewrap(tool, kTrialLimit));
  }();
  return *a;
}

struct netAnswer {
  bool ok = false;
  bool mapUser = false;
  std::string why;
};
// Whether a program can have a network namespace of its own: alone where we may make one, else
// inside a user namespace of its own.
const netAnswer& ownNetwork() {
  static const netAnswer* a = [] {
    auto* n = new netAnswer;
    const std::string truth = findTool("true");
    std::string failure = "true is not installed";
    for (bool mapUser : {false, true}) {
      if (!mapUser && ::geteuid() != 0) continue;
      if (truth.empty()) break;
      auto l = std::make_shared<childLimits>();
      l->ownNetwork = true;
      l->mapUser = mapUser;
      failure = trial({truth}, l);
      if (failure.empty()) {
        n->ok = true;
        n->mapUser = mapUser;
        return n;
      }
    }
    n->why = "the system allows no network namespace: " + failure;
    return n;
  }();
  return *a;
}

struct knobs {
  std::mutex mu;
  std::optional<sandboxLevel> limit;
  std::vector<std::string> also;
};
knobs& testKnobs() {
  static knobs* k = new knobs;
  return *k;
}

std::vector<std::string> alsoShown() {
  auto& k = testKnobs();
  std::lock_guard g(k.mu);
  return k.also;
}

// The rules every program under Landlock starts with: the system's folders (and the program's own,
// when it lies elsewhere) to read and run, the devices, its own /proc.
Result<landlockRules> baseRules(const std::string& programDir) {
  auto rules = landlockRules::start(kLandlockAbi);
  if (!rules) return rules;
  std::vector<std::string> read = folders().roots;
  if (!programDir.empty()) read.push_back(programDir);
  for (const auto& d : read)
    if (Status st = rules->allowRead(d, true); !st) return fail(st.error());
  if (Status st = rules->allowRead("/proc", false); !st) return fail(st.error());
  for (const char* dev : kDevices)
    if (pathExists(dev))
      if (Status st = rules->allowDevice(dev); !st) return fail(st.error());
  return rules;
}

struct landlockAnswer {
  bool ok = false;
  std::string why;
};
const landlockAnswer& landlock() {
  static const landlockAnswer* a = [] {
    auto* l = new landlockAnswer;
    const std::string truth = findTool("true");
    auto rules = baseRules("");
    if (!rules) {
      l->why = rules.error().text();
      return l;
    }
    // A kernel that offers it may still be kept from using it (a filter of system calls).
    std::string failure = truth.empty() ? "true is not installed" : trial({truth}, rules->limits(false, false));
    if (failure.empty()) l->ok = true;
    else l->why = "Landlock would not start: " + failure;
    return l;
  }();
  return *a;
}

struct filterAnswer {
  bool ok = false;
  std::string why;
};
// Whether the kernel takes the socket filter (built with seccomp, and not kept from adding one).
const filterAnswer& socketFilterWorks() {
  static const filterAnswer* a = [] {
    auto* f = new filterAnswer;
    const std::string truth = findTool("true");
    auto l = std::make_shared<childLimits>();
    l->seccomp = socketFilter(false);
    std::string failure = truth.empty() ? "true is not installed" : trial({truth}, l);
    if (failure.empty()) f->ok = true;
    else f->why = "the kernel takes no filter of system calls: " + failure;
    return f;
  }();
  return *a;
}

sandboxLevel realLevel() {
  static const sandboxLevel level = [] {
    if (!bubblewrap().prefix.empty()) {
      logf("INFO", "outside programs run in bubblewrap's sandbox: the system's folders, their own files, no network");
      return sandboxLevel::Full;
    }
    const std::string& noBwrap = bubblewrap().why;
    const bool filter = socketFilterWorks().ok;
    const char* sockets = filter ? "; a filter of system calls refuses them every socket of the network, and Unix sockets "
                                   "to those that need none"
                                 : "";
    if (landlock().ok) {
      if (filter || ownNetwork().ok)
        logf("INFO", "outside programs run confined by Landlock (%s): they read the system's folders and their own files "
                     "and write only their own, without a network%s",
             noBwrap, sockets);
      else
        logf("WARN", "outside programs run confined by Landlock (%s): they read the system's folders and their own files "
                     "and write only their own; their network is cut only for TCP (%s; %s)",
             noBwrap, ownNetwork().why, socketFilterWorks().why);
      return sandboxLevel::Landlock;
    }
    if (ownNetwork().ok || filter) {
      logf("WARN", "outside programs run without their sandbox (%s; %s): they can read the user's files, only their "
                   "network is cut%s",
           noBwrap, landlock().why, sockets);
      return ownNetwork().ok ? sandboxLevel::NetworkOnly : sandboxLevel::None;
    }
    logf("WARN", "outside programs run without their sandbox (%s; %s) and with the network (%s; %s)", noBwrap,
         landlock().why, ownNetwork().why, socketFilterWorks().why);
    return sandboxLevel::None;
  }();
  return level;
}

// The variables a program may see from ours: the locale and the time zone.
bool passedOn(std::string_view kv) {
  std::string_view key = kv.substr(0, kv.find('='));
  return key == "LANG" || key == "LANGUAGE" || key == "TZ" || key.starts_with("LC_");
}

bool absolute(const std::string& p) { return !p.empty() && p[0] == '/'; }

// Whether a name of ours lies below folder (names, not links: the names are yet to be made).
bool below(const std::string& name, const std::string& folder) {
  const std::string n = cleanPath(name), f = cleanPath(folder);
  return n.size() > f.size() && n.starts_with(f == "/" ? f : f + "/");
}

struct mount {
  std::string host, inside;
  bool writable;
};

// bubblewrap's arguments for one run: each folder and file at its place, a folder before what lies in it.
std::vector<std::string> bwrapArgs(const std::string& prog, const engineFiles& f, const std::string& input,
                                   const std::vector<std::pair<std::string, std::string>>& outputs) {
  std::vector<mount> m;
  std::vector<std::string> writable = f.writable;
  for (const auto& a : alsoShown()) writable.push_back(a);
  bool workShown = false;
  for (const auto& w : writable) workShown = workShown || w == f.work || below(f.work, w);
  if (!workShown) m.push_back({f.work, f.work, false});
  for (const auto& w : writable) m.push_back({w, w, true});
  m.push_back({input, f.inputAt.empty() ? f.input : f.inputAt, false});
  for (const auto& [host, at] : outputs) m.push_back({host, at, true});
  std::stable_sort(m.begin(), m.end(), [](const mount& a, const mount& b) { return a.inside.size() < b.inside.size(); });
  std::vector<std::string> a = bubblewrap().prefix;
  if (!std::any_of(folders().roots.begin(), folders().roots.end(),
                   [&](const std::string& r) { return prog.starts_with(r == "/" ? r : r + "/"); }))
    a.insert(a.end(), {"--ro-bind", dirName(prog), dirName(prog)});
  for (const mount& x : m) a.insert(a.end(), {x.writable ? "--bind" : "--ro-bind", x.host, x.inside});
  return a;
}

// The rules of one run under Landlock.
Result<std::shared_ptr<childLimits>> landlockLimits(const enginePolicy& pol, const std::string& prog, const engineFiles& f,
                                                    const std::string& input,
                                                    const std::vector<std::pair<std::string, std::string>>& outputs) {
  const bool system = std::any_of(folders().roots.begin(), folders().roots.end(),
                                  [&](const std::string& r) { return prog.starts_with(r == "/" ? r : r + "/"); });
  auto rules = baseRules(system ? "" : dirName(prog));
  if (!rules) return fail(rules.error());
  if (Status st = rules->allowRead(f.work, false); !st) return fail(st.error());
  if (Status st = rules->allowRead(input, false); !st) return fail(st.error());
  for (const char* d : pol.packageData)
    if (isDir(d))
      if (Status st = rules->allowRead(d, false); !st) return fail(st.error());
  if (pol.socketInTmp)
    if (Status st = rules->allowSockets("/tmp"); !st) return fail(st.error());
  std::vector<std::string> writable = f.writable;
  for (const auto& a : alsoShown()) writable.push_back(a);
  for (const auto& [host, at] : outputs) writable.push_back(host);
  for (const auto& w : writable)
    if (Status st = rules->allowWrite(w); !st) return fail(st.error());
  const auto& net = ownNetwork();
  return rules->limits(net.ok, net.mapUser);
}

// The name at a place of ours: an empty file or folder for a mount, else a link to the real one.
Status makeName(const std::string& at, const std::string& real, bool mountPoint) {
  if (pathExists(at)) return fail(sysError("create " + at, EEXIST));
  if (Status st = mkdirAll(dirName(at), 0700); !st) return st;
  if (!mountPoint) {
    if (::symlink(real.c_str(), at.c_str()) != 0) return fail(sysError("symlink " + at, errno));
    return {};
  }
  if (isDir(real)) return mkdirAll(at, 0700);
  return writeFile(at, "");
}

}  // namespace

int64_t engineWriteLimit(const std::string& source) {
  if (const outLimit* l = currentOutLimit()) return l->limit();
  return outLimitFor(fileSize(source).value_or(0));
}

Error engineWriteLimitError(const std::string& source) {
  if (outLimit* l = currentOutLimit()) {
    (void)l->holds(std::numeric_limits<int64_t>::max());
    return l->error();
  }
  return outLimit(baseName(source), fileSize(source).value_or(0)).error();
}

const enginePolicy& enginePolicyOf(engineKind kind) {
  for (const auto& p : kPolicies)
    if (p.kind == kind) return p;
  return kPolicies[0];
}

sandboxLevel sandboxAvailable() {
  auto& k = testKnobs();
  {
    std::lock_guard g(k.mu);
    if (k.limit && *k.limit < sandboxLevel::Full) {
      // A test asks for less: what the system has of it.
      if (*k.limit == sandboxLevel::Landlock && landlock().ok) return sandboxLevel::Landlock;
      if (*k.limit >= sandboxLevel::NetworkOnly && ownNetwork().ok) return sandboxLevel::NetworkOnly;
      return sandboxLevel::None;
    }
  }
  return realLevel();
}

std::string sandboxShortfall() {
  const sandboxLevel level = sandboxAvailable();
  if (level == sandboxLevel::Full) return "";
  std::string why = realLevel() == sandboxLevel::Full ? "their sandbox is turned off" : bubblewrap().why;
  if (level < sandboxLevel::Landlock) why += "; " + (landlock().ok ? std::string("Landlock is turned off") : landlock().why);
  return why;
}

bool sandboxKeepsFiles() { return sandboxAvailable() >= sandboxLevel::Landlock; }

std::optional<namespaceRefusal> userNamespacesRefused() {
  // The kernel's settings first: they name the cause and its remedy exactly.
  struct knob {
    const char* path;
    const char* refusing;  // the value that refuses
    const char* name;
    const char* why;
    const char* allow;
  } knobs[] = {
      {"/proc/sys/kernel/apparmor_restrict_unprivileged_userns", "1", "kernel.apparmor_restrict_unprivileged_userns",
       "AppArmor keeps programs from making user namespaces",
       "give Chromium an AppArmor profile that allows them, or run sudo sysctl -w "
       "kernel.apparmor_restrict_unprivileged_userns=0"},
      {"/proc/sys/kernel/unprivileged_userns_clone", "0", "kernel.unprivileged_userns_clone",
       "the kernel lets only root make user namespaces", "run sudo sysctl -w kernel.unprivileged_userns_clone=1"},
      {"/proc/sys/user/max_user_namespaces", "0", "user.max_user_namespaces", "the kernel allows no user namespaces",
       "run sudo sysctl -w user.max_user_namespaces=10000"},
  };
  for (const auto& k : knobs)
    if (sysctl(k.path) == k.refusing)
      return namespaceRefusal{sfmt("%s (%s is %s)", k.why, k.name, k.refusing), k.allow};
  // Else the kernel's own answer, as a container or a filter of system calls gives it.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : errno);
  if (pid < 0) return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  const int err = WIFEXITED(status) ? WEXITSTATUS(status) : EPERM;
  // The kernel says ENOSPC for a limit of namespaces reached, which strerror calls a full disk.
  if (err == ENOSPC)
    return namespaceRefusal{"this system allows programs no more user namespaces where Marrowquill runs (their limit, "
                            "user.max_user_namespaces, is reached there or is 0), as a container can set it",
                            "let the container or the system that Marrowquill runs in allow them"};
  return namespaceRefusal{sfmt("this system refuses programs new user namespaces (%s), as a container or a filter of "
                               "system calls can",
                               std::strerror(err)),
                          "let the container or the system that Marrowquill runs in allow them"};
}

Result<sandboxLevel> engineConfine(engineKind kind, ProcSpec& spec, const engineFiles& f) {
  const enginePolicy& pol = enginePolicyOf(kind);
  if (spec.argv.empty()) return fail("no program given");
  const std::string found = findOnPath(spec.argv[0]);
  const std::string prog = found.empty() ? "" : realPath(found);
  if (prog.empty()) return fail("could not start " + spec.argv[0] + ": executable file not found in $PATH");
  // The files as described, or the program does not run.
  auto wrong = [&](const std::string& what) { return fail(sfmt("%s is not run: %s", pol.name, what)); };
  if (!absolute(f.work) || !isDir(f.work)) return wrong("its work folder is missing: " + f.work);
  const std::string input = realPath(f.input);
  if (input.empty() || !isRegular(input)) return fail(sysError("stat " + f.input, ENOENT));
  if (!f.inputAt.empty() && !below(f.inputAt, f.work)) return wrong("its input's name is not in its folder");
  if (f.inputAt.empty()) {
    if (!below(f.input, f.work)) return wrong("only a file of ours is shown at its own path");
    for (const auto& w : f.writable)
      if (w == f.work || below(f.input, w)) return wrong("its input would lie in a folder it writes");
  }
  if (!f.outputs.empty() && !pol.writesOutput) return wrong("it writes no file of the user's");
  std::vector<std::pair<std::string, std::string>> outputs;
  for (const auto& [host, at] : f.outputs) {
    std::string real = realPath(host);
    if (real.empty()) return fail(sysError("stat " + host, ENOENT));
    if (!below(at, f.work)) return wrong("its output's name is not in its folder");
    outputs.emplace_back(real, at);
  }
  for (const auto& w : f.writable)
    if (!absolute(w) || !isDir(w)) return wrong("a folder it writes is missing: " + w);
  const std::string home = f.home.empty() ? f.work : f.home;
  // Every file it writes, wherever it may write one (what it writes in bubblewrap's own /tmp is bound
  // by the kernel alone).
  spec.fileLimit = f.writeLimit;
  spec.fileLimitWatch.clear();
  if (f.writeLimit > 0) {
    spec.fileLimitWatch = f.writable;
    spec.fileLimitWatch.push_back(home);
    for (const auto& [real, at] : outputs) spec.fileLimitWatch.push_back(real);
  }

  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home, "TMPDIR=" + home};
  for (char** e = environ; e && *e; ++e)
    if (passedOn(*e)) env.emplace_back(*e);
  for (const auto& kv : spec.env) env.push_back(kv);

  const sandboxLevel level = sandboxAvailable();
  if (level == sandboxLevel::Full) {
    if (!f.inputAt.empty())
      if (Status st = makeName(f.inputAt, input, true); !st) return fail(st.error());
    for (const auto& [real, at] : outputs)
      if (Status st = makeName(at, real, true); !st) return fail(st.error());
    std::vector<std::string> a = bwrapArgs(prog, f, input, outputs);
    a.insert(a.end(), {"--chdir", spec.cwd.empty() ? "/" : spec.cwd, "--clearenv"});
    for (const auto& kv : env) {
      size_t eq = kv.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      a.insert(a.end(), {"--setenv", kv.substr(0, eq), kv.substr(eq + 1)});
    }
    a.push_back("--");
    a.push_back(prog);
    a.insert(a.end(), spec.argv.begin() + 1, spec.argv.end());
    spec.argv = std::move(a);
    spec.env.clear();
    spec.cwd.clear();
    if (pol.socketInTmp) {
      auto l = std::make_shared<childLimits>();
      l->umask = 077;
      spec.limits = std::move(l);
    }
    return level;
  }

  // Without bubblewrap the names are links to the files themselves, and the input a copy where the
  // engine could otherwise write the user's file.
  if (!f.inputAt.empty()) {
    if (level < sandboxLevel::Landlock && pol.unconfined == unconfinedRule::CopyInput) {
      if (pathExists(f.inputAt)) return fail(sysError("create " + f.inputAt, EEXIST));
      if (Status st = copyFile(input, f.inputAt); !st) return fail(st.error());
    } else if (Status st = makeName(f.inputAt, input, false); !st) {
      return fail(st.error());
    }
  }
  for (const auto& [real, at] : outputs)
    if (Status st = makeName(at, real, false); !st) return fail(st.error());
  auto limits = std::make_shared<childLimits>();
  if (level == sandboxLevel::Landlock) {
    auto l = landlockLimits(pol, prog, f, input, outputs);
    if (!l) return fail(l.error());
    limits = std::move(*l);
  } else if (level == sandboxLevel::NetworkOnly) {
    limits->ownNetwork = true;
    limits->mapUser = ownNetwork().mapUser;
  }
  // Sockets that have a path, and the network where no namespace of its own cuts it: the filter,
  // where the kernel takes one.
  if (socketFilterWorks().ok) limits->seccomp = socketFilter(pol.unixSockets);
  if (pol.socketInTmp) limits->umask = 077;
  spec.limits = std::move(limits);
  spec.env = std::move(env);
  spec.onlyGivenEnv = true;
  return level;
}

void sandboxLimitForTest(std::optional<sandboxLevel> level) {
  auto& k = testKnobs();
  std::lock_guard g(k.mu);
  k.limit = level;
}

void sandboxShowAlsoForTest(std::vector<std::string> folders) {
  auto& k = testKnobs();
  std::lock_guard g(k.mu);
  k.also = std::move(folders);
}

std::string sandboxAskBubblewrapForTest(const std::string& tool, std::chrono::milliseconds limit) {
  bwrapAnswer b = askBubblewrap(tool, limit);
  return b.prefix.empty() ? b.why : "yes";
}

}  // namespace mq
