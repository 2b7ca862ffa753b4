#include "base/sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "base/str.h"

extern char** environ;

namespace mq {

namespace {

// The system's own folders: programs, their libraries, fonts and settings. Read-only inside.
constexpr const char* kSystemDirs[] = {"/usr", "/etc", "/opt", "/var/cache/fontconfig"};
// Top folders that are links into /usr on a merged system and folders on an older one.
constexpr const char* kTopLinks[] = {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

bool runnable(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The system's copy first: the answer is kept for the program's life, whatever PATH says later.
std::string findTool(const char* name) {
  for (const char* dir : {"/usr/bin/", "/bin/"})
    if (runnable(std::string(dir) + name)) return std::string(dir) + name;
  return findOnPath(name);
}

struct probed {
  sandboxLevel level = sandboxLevel::None;
  std::string why;                 // empty at Full
  std::vector<std::string> bwrap;  // the launcher and the arguments every full sandbox starts with
  std::vector<std::string> roots;  // the real paths of the system folders shown
};

struct testKnobs {
  std::mutex mu;
  std::optional<sandboxLevel> limit;
  std::vector<std::string> also;
};
testKnobs& knobs() {
  static testKnobs* k = new testKnobs;
  return *k;
}

std::string why(const Result<ProcResult>& r) {
  if (!r) return r.error().text();
  std::string tail(trimSpace(r->errTail));
  if (!tail.empty()) return tail.substr(0, tail.find('\n'));
  return r->timedOut ? "it did not answer" : "exit status " + std::to_string(r->status);
}

bool probe(const std::vector<std::string>& prefix, std::string& failure) {
  ProcSpec spec;
  spec.argv = prefix;
  for (const char* a : {"/bin/sh", "-c", ":"}) spec.argv.push_back(a);
  spec.captureOut = false;
  spec.timeout = std::chrono::seconds(20);
  spec.killGrace = std::chrono::milliseconds(0);
  auto r = runProcess(spec);
  if (r && r->status == 0) return true;
  failure = why(r);
  return false;
}

// The prefix that gives a program a network namespace of its own, asked once when first needed.
struct netProbe {
  std::vector<std::string> prefix;
  std::string why;
};
const netProbe& networkOnly() {
  static const netProbe* p = [] {
    auto* n = new netProbe;
    std::string tool = findTool("unshare");
    if (tool.empty()) {
      n->why = "unshare is not installed";
      return n;
    }
    std::vector<std::string> flags = {tool, "--net"};
    if (::geteuid() != 0) flags = {tool, "--map-current-user", "--net"};
    flags.push_back("--");
    std::string failure;
    if (probe(flags, failure)) n->prefix = std::move(flags);
    else n->why = "the system allows no network namespace: " + failure;
    return n;
  }();
  return *p;
}

const probed& system() {
  static const probed* p = [] {
    auto* s = new probed;
    std::string fullWhy, netWhy;
    if (std::string bwrap = findTool("bwrap"); bwrap.empty()) {
      fullWhy = "bubblewrap (bwrap) is not installed";
    } else {
      std::vector<std::string> a = {bwrap, "--unshare-all", "--die-with-parent", "--new-session"};
      for (const char* d : kSystemDirs) {
        std::string real = realPath(d);
        if (real.empty() || !isDir(real)) continue;
        a.insert(a.end(), {"--ro-bind", real, d});
        s->roots.push_back(real);
      }
      for (const char* top : kTopLinks) {
        char buf[4096];
        ssize_t n = ::readlink(top, buf, sizeof buf - 1);
        if (n > 0) {
          a.insert(a.end(), {"--symlink", std::string(buf, static_cast<size_t>(n)), top});
        } else if (isDir(top)) {
          a.insert(a.end(), {"--ro-bind", top, top});
          s->roots.push_back(realPath(top));
        }
      }
      a.insert(a.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});
      std::vector<std::string> trial = a;
      trial.insert(trial.end(), {"--clearenv", "--"});
      if (probe(trial, fullWhy)) {
        s->level = sandboxLevel::Full;
        s->bwrap = std::move(a);
        return s;
      }
      fullWhy = "the system refuses bubblewrap's namespaces: " + fullWhy;
    }
    const auto& net = networkOnly();
    if (!net.prefix.empty()) s->level = sandboxLevel::NetworkOnly;
    netWhy = net.why;
    s->why = fullWhy;
    if (s->level == sandboxLevel::NetworkOnly)
      logf("WARN", "outside programs run without their sandbox (%s): they can read the user's files, only their network is cut", fullWhy);
    else
      logf("WARN", "outside programs run without their sandbox (%s) and with the network (%s)", fullWhy, netWhy);
    return s;
  }();
  return *p;
}

bool under(const std::string& real, const std::vector<std::string>& roots) {
  for (const auto& r : roots)
    if (real == r || real.starts_with(r == "/" ? r : r + "/")) return true;
  return false;
}

// The variables a program may see from ours: the locale and the time zone.
bool passedOn(std::string_view kv) {
  std::string_view key = kv.substr(0, kv.find('='));
  return key == "LANG" || key == "LANGUAGE" || key == "TZ" || key.starts_with("LC_");
}

// The entry a mount needs inside an earlier writable folder, made on this side when missing.
Status prepareEntry(const sandboxMount& m, const std::string& inside, const std::vector<sandboxMount>& before) {
  for (const auto& w : before) {
    if (!w.writable) continue;
    const std::string& wi = w.inside.empty() ? w.host : w.inside;
    if (!inside.starts_with(wi + "/")) continue;
    std::string entry = w.host + inside.substr(wi.size());
    if (pathExists(entry)) return {};
    if (isDir(m.host)) return mkdirAll(entry, 0700);
    if (Status st = mkdirAll(dirName(entry), 0700); !st) return st;
    return writeFile(entry, "");
  }
  return {};
}

}  // namespace

sandboxLevel sandboxAvailable() {
  sandboxLevel real = system().level;
  auto& k = knobs();
  std::lock_guard g(k.mu);
  if (k.limit && *k.limit < real) return *k.limit;
  return real;
}

std::string sandboxShortfall() {
  if (sandboxAvailable() == sandboxLevel::Full) return "";
  const std::string& w = system().why;
  return w.empty() ? "its sandbox is turned off" : w;
}

Result<sandboxLevel> sandboxWrap(ProcSpec& spec, const sandboxView& view) {
  const sandboxLevel level = sandboxAvailable();
  if (spec.argv.empty()) return fail("no program given");
  if (level == sandboxLevel::None) return level;
  const probed& s = system();
  if (level == sandboxLevel::NetworkOnly) {
    const auto& net = networkOnly();
    if (net.prefix.empty()) return sandboxLevel::None;  // a test asked for what there is not
    spec.argv.insert(spec.argv.begin(), net.prefix.begin(), net.prefix.end());
    return level;
  }

  std::vector<std::string> a = s.bwrap;
  // The program from its real place; its own folder too when that is not the system's.
  std::string prog = findOnPath(spec.argv[0]);
  std::string real = prog.empty() ? "" : realPath(prog);
  if (real.empty()) return fail("could not start " + spec.argv[0] + ": executable file not found in $PATH");
  if (!under(real, s.roots)) a.insert(a.end(), {"--ro-bind", dirName(real), dirName(real)});
  {
    // Before the view's own mounts, which may lie inside them.
    auto& k = knobs();
    std::lock_guard g(k.mu);
    for (const auto& f : k.also) a.insert(a.end(), {"--bind", f, f});
  }
  for (size_t i = 0; i < view.mounts.size(); ++i) {
    const sandboxMount& m = view.mounts[i];
    const std::string inside = m.inside.empty() ? m.host : m.inside;
    if (m.host.empty() || m.host[0] != '/' || inside[0] != '/') return fail("a sandbox path must be absolute: " + inside);
    if (!pathExists(m.host)) return fail(sysError("stat " + m.host, ENOENT));
    std::vector<sandboxMount> before(view.mounts.begin(), view.mounts.begin() + static_cast<long>(i));
    if (Status st = prepareEntry(m, inside, before); !st) return fail(st.error());
    a.insert(a.end(), {m.writable ? "--bind" : "--ro-bind", m.host, inside});
  }
  a.insert(a.end(), {"--chdir", spec.cwd.empty() ? "/" : spec.cwd, "--clearenv"});
  const std::string home = view.home.empty() ? "/tmp" : view.home;
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home, "TMPDIR=" + home};
  for (char** e = environ; e && *e; ++e)
    if (passedOn(*e)) env.emplace_back(*e);
  for (const auto& kv : spec.env) env.push_back(kv);
  for (const auto& kv : env) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    a.insert(a.end(), {"--setenv", kv.substr(0, eq), kv.substr(eq + 1)});
  }
  a.push_back("--");
  a.push_back(real);
  a.insert(a.end(), spec.argv.begin() + 1, spec.argv.end());
  spec.argv = std::move(a);
  spec.env.clear();
  spec.cwd.clear();
  return level;
}

void sandboxLimitForTest(std::optional<sandboxLevel> level) {
  auto& k = knobs();
  std::lock_guard g(k.mu);
  k.limit = level;
}

void sandboxShowAlsoForTest(std::vector<std::string> folders) {
  auto& k = knobs();
  std::lock_guard g(k.mu);
  k.also = std::move(folders);
}

}  // namespace mq
