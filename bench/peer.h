// One way for every comparison with a peer tool: both sides are whole processes started from the
// command a user would type (ours: the bridge harness running the real bound function, as the page
// calls it), on the same input, with output to a file or /dev/null. hyperfine times them in
// interleaved rounds (ours first, then the peers first, and so on); the median and the spread of all
// rounds and the ratio of the medians are printed. Peak memory comes from one checked run of each
// side: the whole tree of its processes at its largest, engines in their sandboxes included.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/proc.h"

#ifndef MQ_KXCALL
#error "MQ_KXCALL names the bridge harness (set by bench/CMakeLists.txt)"
#endif

extern char** environ;

namespace mq::bench {

struct cmd {
  std::string name = {};               // shown in the figures: "ours", "ffmpeg"
  std::vector<std::string> argv = {};  // run as it stands (the first word through PATH)
  std::string out = {};                // standard output goes here; empty: /dev/null
  std::string in = {};                 // standard input comes from here; empty: /dev/null
  std::string fresh = {};              // a folder emptied before every run (where the side writes)
  bool bridge = false;            // ours: the run must end with every conversion done and ok
  // Looks at what the checked run left (before the timed ones): empty when it is right, else what
  // is wrong. A side that exits 0 without doing its work must not be timed as fast.
  std::function<std::string()> check = {};
};

struct plan {
  int runs = 5;      // timed runs of each side
  int warmup = 1;    // untimed runs of each side before the first round
  bool memory = true;
};

struct figures {
  std::string name = {};
  std::vector<double> times = {};
  double median = 0, lo = 0, hi = 0;
  long peakKB = 0;
};

inline std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::string shellLine(const cmd& c) {
  std::string line;
  for (const std::string& a : c.argv) line += (line.empty() ? "" : " ") + shellQuote(a);
  line += " <" + shellQuote(c.in.empty() ? "/dev/null" : c.in);
  line += " >" + shellQuote(c.out.empty() ? "/dev/null" : c.out);
  return line;
}

// Our side: the Convert screen's job (kxConvStart) for the files, waited for to its end.
inline cmd oursConvert(const std::vector<std::string>& files, const std::string& to, const std::string& outDir,
                       const Json& opts = Json::object()) {
  Json req = {{"files", files}, {"to", to}, {"outDir", outDir}, {"opts", opts}};
  return {.name = "ours",
          .argv = {MQ_KXCALL, "--wait", "86400", "kxConvStart", jsonEncode(req)},
          .out = "",
          .in = "",
          .fresh = outDir,
          .bridge = true};
}

// Our side: bound functions called with the arguments given, one call per line of the file
// `calls` (the bridge harness's batch form, for arguments too long for a command line).
inline cmd oursCalls(const std::string& calls) {
  return {.name = "ours", .argv = {MQ_KXCALL, "--wait", "86400", "-"}, .out = "", .in = calls, .fresh = "", .bridge = true};
}

// A name below the benchmark's own temporary folder, which goes with the process (the private home,
// hyperfine's figures and whatever a row left there are not left behind on a shared disk).
inline std::string tempName(const char* what) {
  static const std::string dir = [] {
    auto d = makeTempDir("mq-bench-");
    return d ? *d : std::string();
  }();
  // Registered once the folder's name is made, so it runs while that name still exists.
  static const bool removedAtExit = !dir.empty() && std::atexit([] { (void)removeAll(dir); }) == 0;
  (void)removedAtExit;
  static int n = 0;
  return (dir.empty() ? std::string("/tmp") : dir) + "/" + what + std::to_string(++n);
}

// Where a benchmark keeps its files: $MQ_BENCH_DIR when set (kept afterwards), else a temporary
// folder of its own (removed at the end).
struct workDir {
  std::string path;
  bool keep = false;
};

inline workDir benchDir(const char* what) {
  workDir w;
  if (const char* d = std::getenv("MQ_BENCH_DIR"); d && *d) {
    w.path = d;
    w.keep = true;
  } else {
    w.path = tempName(what);
  }
  (void)mkdirAll(w.path);
  return w;
}

// Every run of ours writes its log and settings into a home of its own, not the user's.
inline void privateHome() {
  std::string home = tempName("home");
  (void)mkdirAll(home);
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
    setenv(v, (home + "/" + v).c_str(), 1);
}

inline void emptyFolder(const std::string& dir) {
  if (dir.empty()) return;
  (void)removeAll(dir);
  (void)mkdirAll(dir);
}

// One run forked here: its status, its peak memory, and what it wrote on standard error.
struct checked {
  bool ok = false;
  long peakKB = 0;
  std::string err;
};

// The resident memory of a process and everything below it, summed over what runs at one time.
// The tree is read from /proc by each process's parent: an engine in its sandbox is there too (with
// other ids inside its namespaces, the same ones here). GNU time and wait4 cannot count it: a
// program in its own process namespace does not pass its usage up to the launcher's parent, and a
// 256 MB engine run showed as the harness's 23 MB.
inline long treeKB(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat", 4096).value_or("");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    pid_t ppid = std::atoi(stat.c_str() + close + 4);  // ") S ppid"
    children[ppid].push_back(pid);
  }
  if (d) ::closedir(d);
  static const long pageKB = ::sysconf(_SC_PAGESIZE) / 1024;
  long kb = 0;
  std::vector<pid_t> todo = {root};
  for (size_t i = 0; i < todo.size() && i < 100000; ++i) {
    std::string statm = readFile("/proc/" + std::to_string(todo[i]) + "/statm", 4096).value_or("");
    size_t sp = statm.find(' ');
    if (sp != std::string::npos) kb += std::atol(statm.c_str() + sp + 1) * pageKB;
    for (pid_t c : children[todo[i]]) todo.push_back(c);
  }
  return kb;
}

// Runs the command (spawned without a copy of this process's pages) for its status, its error
// stream and the peak of its whole tree's memory, polled every 10 ms. While it runs this process
// is the subreaper of the tree, so a process left behind by its parent is still counted.
inline checked checkedRun(const cmd& c) {
  checked r;
  emptyFolder(c.fresh);
  std::string errFile = tempName("stderr");
  std::vector<char*> av;
  for (const std::string& a : c.argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, c.in.empty() ? "/dev/null" : c.in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, c.out.empty() ? "/dev/null" : c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  bool done = spawned != 0;
  while (!done) {
    r.peakKB = std::max(r.peakKB, treeKB(pid));
    int ws = 0;
    pid_t w = ::waitpid(pid, &ws, WNOHANG);
    if (w == pid) status = ws, done = true;
    else if (w < 0 && errno != EINTR) done = true;
    else ::usleep(10000);
  }
  // What it left behind was ours to reap.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  if (spawned != 0) return r;
  r.err = readFile(errFile).value_or("");
  (void)removeAll(errFile);
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // The harness exits 0 whatever its conversions did: their end is the last progress event.
  if (r.ok && c.bridge && c.argv.size() > 3 && c.argv[3] == "kxConvStart")
    r.ok = r.err.find("\"done\":true") != std::string::npos && r.err.find("\"ok\":false") == std::string::npos;
  if (r.err.size() > 2000) r.err = r.err.substr(r.err.size() - 2000);
  return r;
}

inline void summarise(figures& f) {
  std::vector<double> t = f.times;
  std::sort(t.begin(), t.end());
  if (t.empty()) return;
  size_t n = t.size();
  f.median = n % 2 ? t[n / 2] : (t[n / 2 - 1] + t[n / 2]) / 2;
  f.lo = t.front(), f.hi = t.back();
}

// hyperfine over the commands in the order given; appends each one's times.
inline bool hyperfineRound(const std::vector<const cmd*>& order, int runs, int warmup, std::vector<figures*>& into) {
  std::string json = tempName("hyperfine") + ".json";
  std::string line = "hyperfine --style none --runs " + std::to_string(runs) + " --warmup " + std::to_string(warmup) +
                     " --export-json " + shellQuote(json);
  for (const cmd* c : order) {
    std::string prep = c->fresh.empty() ? ":" : "rm -rf " + shellQuote(c->fresh) + " && mkdir -p " + shellQuote(c->fresh);
    line += " --prepare " + shellQuote(prep);
  }
  for (const cmd* c : order) line += " --command-name " + shellQuote(c->name) + " " + shellQuote(shellLine(*c));
  line += " >/dev/null";
  std::fflush(stdout);
  if (std::system(line.c_str()) != 0) {
    std::fprintf(stderr, "hyperfine failed: %s\n", line.c_str());
    return false;
  }
  auto text = readFile(json);
  (void)removeAll(json);
  if (!text) return false;
  auto doc = jsonDecode(*text);
  if (!doc || !doc->contains("results")) return false;
  const Json& res = (*doc)["results"];
  for (size_t i = 0; i < order.size() && i < res.size(); ++i)
    for (const Json& t : res[i]["times"]) into[i]->times.push_back(t.get<double>());
  return true;
}

inline void printFigures(const figures& f, bool memory) {
  std::printf("  %-18s median %9.3f s   spread %.3f to %.3f s   (%zu runs)", f.name.c_str(), f.median, f.lo, f.hi,
              f.times.size());
  if (memory) std::printf("   peak memory %.1f MB", double(f.peakKB) / 1024.0);
  std::printf("\n");
}

// Compares ours with each peer; false when a side failed (its error is printed). The first call
// also shows what the harness's own start costs (a call that does nothing), which ours includes.
inline bool compare(const std::string& title, const cmd& ours, const std::vector<cmd>& peers, plan p = {}) {
  static bool started = false;
  if (!started) {
    started = true;
    figures f{.name = "kxcall kxArgs"};
    cmd idle{.name = f.name, .argv = {MQ_KXCALL, "kxArgs"}};
    std::vector<figures*> into = {&f};
    if (hyperfineRound({&idle}, std::max(3, p.runs), 1, into)) {
      summarise(f);
      std::printf("the harness alone\n");
      printFigures(f, false);
    }
  }
  std::printf("%s\n", title.c_str());
  std::fflush(stdout);
  std::vector<const cmd*> all = {&ours};
  for (const cmd& c : peers) all.push_back(&c);
  std::vector<figures> figs(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    figs[i].name = all[i]->name;
    checked r = checkedRun(*all[i]);  // also the first warm-up of each side
    if (!r.ok) {
      std::printf("  %s failed: %s\n", all[i]->name.c_str(), r.err.c_str());
      return false;
    }
    if (all[i]->check)
      if (std::string wrong = all[i]->check(); !wrong.empty()) {
        std::printf("  %s did not do the job: %s\n", all[i]->name.c_str(), wrong.c_str());
        return false;
      }
    figs[i].peakKB = r.peakKB;
  }
  // Interleaved rounds: the order turns every round, so a drifting load falls on all sides alike.
  for (int round = 0; round < p.runs; ++round) {
    std::vector<const cmd*> order;
    std::vector<figures*> into;
    for (size_t k = 0; k < all.size(); ++k) {
      size_t i = (k + size_t(round)) % all.size();
      order.push_back(all[i]);
      into.push_back(&figs[i]);
    }
    if (!hyperfineRound(order, 1, round == 0 ? std::max(0, p.warmup - 1) : 0, into)) return false;
  }
  for (figures& f : figs) summarise(f), printFigures(f, p.memory);
  for (size_t i = 1; i < figs.size(); ++i)
    if (figs[0].median > 0 && figs[i].median > 0)
      std::printf("  ours/%s = %.2f   (%s/ours = %.2f)\n", figs[i].name.c_str(), figs[0].median / figs[i].median,
                  figs[i].name.c_str(), figs[i].median / figs[0].median);
  std::fflush(stdout);
  return true;
}

// The size of a run, from the command line: "--runs N" (default as given).
inline int runsArg(int argc, char** argv, int dflt) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--runs") return std::max(1, std::atoi(argv[i + 1]));
  return dflt;
}

// The value after a switch on the command line ("--size 6000x4000"), else dflt.
inline std::string argAfter(int argc, char** argv, const char* name, const char* dflt) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == name) return argv[i + 1];
  return dflt;
}

// A conversion to Markdown against pandoc's `-t gfm` from the format given, on the same file;
// the files both write go below dir.
inline bool againstPandocMarkdown(const std::string& title, const std::string& file, const std::string& from,
                                  const std::string& dir, int runs) {
  return compare(title, oursConvert({file}, "md", dir + "/ours"),
                 {{.name = "pandoc", .argv = {"pandoc", "-f", from, "-t", "gfm", "-o", dir + "/pandoc.md", file}}},
                 {.runs = runs});
}

// The whole of a benchmark of one format to Markdown against pandoc: make writes the input below
// dir at the size asked for ("--mb", default 5) and gives its path, "" when that failed. Without
// pandoc there is nothing to compare (exit 0).
inline int pandocMarkdownMain(int argc, char** argv, const std::string& title, const std::string& from,
                              const std::function<std::string(const std::string& dir, double mb)>& make) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (findOnPath("pandoc").empty()) {
    std::printf("pandoc is not installed: no comparison\n");
    return 0;
  }
  const double mb = std::max(0.1, std::atof(argAfter(argc, argv, "--mb", "5").c_str()));
  const int runs = runsArg(argc, argv, 5);
  privateHome();
  const std::string dir = tempName(from.c_str());
  (void)mkdirAll(dir);
  const std::string file = make(dir, mb);
  bool ok = !file.empty() && againstPandocMarkdown(title, file, from, dir, runs);
  (void)removeAll(dir);
  return ok ? 0 : 1;
}

}  // namespace mq::bench
