#include "app/startup.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include "app/app.h"
#include "app/bridge.h"
#include "app/log_fns.h"
#include "app/openwith.h"
#include "app/rec.h"
#include "app/snipkeys.h"
#include "app/update.h"
#include "app/window.h"
#include "base/file.h"
#include "base/folders.h"
#include "base/format.h"
#include "base/log.h"
#include "base/ourtemp.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/str.h"
#include "convert/edge.h"
#include "convert/jobs.h"
#include "convert/register_all.h"
#include "platform/clipboard.h"
#include "platform/dialogs.h"
#include "capture/tts.h"
#include "platform/host.h"
#include "platform/instance.h"
#include "platform/page.h"
#include "platform/uiloop.h"


namespace mq {
namespace {

std::atomic<bool> gQuiet{false};
// The terminal's standard error as the program was started (the log takes descriptor 2 later).
std::atomic<int> gTermErr{2};

// A box's text also goes to the terminal the program was started from, when there is one: true when
// it went there.
bool toTerminal(int fd, const std::string& text) {
  if (fd < 0 || !isatty(fd)) return false;
  writeAll(fd, text + "\n");
  return true;
}

enum class Switch { Help, Quiet, New, Types, Register, Unregister };
struct SwitchRow {
  const char* form;
  Switch effect;
};
constexpr SwitchRow kSwitches[] = {
    {"?", Switch::Help},         {"h", Switch::Help},         {"help", Switch::Help},
    {"q", Switch::Quiet},        {"quiet", Switch::Quiet},    {"new", Switch::New},
    {"types", Switch::Types},    {"associate", Switch::Types}, {"filetypes", Switch::Types},
    {"register", Switch::Register}, {"unregister", Switch::Unregister},
};

// The usage body. The executable is "marrowquill" here; each command is padded to 32 columns.
struct UsageRow {
  const char* command;
  const char* description;
};
constexpr UsageRow kUsage[] = {
    {"marrowquill [file ...]", "open files in tabs (or in the running window)"},
    {"marrowquill [folder]", "open a folder in the sidebar"},
    {"marrowquill -new ...", "force a new window"},
    {"marrowquill -snip[=mode]", "take a screenshot (mode: rect, window, full, free, video)"},
    {"marrowquill -associate", "choose which file types open with Marrowquill"},
    {"marrowquill -register", "list Marrowquill under \"Open with\" for every type it shows"},
    {"marrowquill -unregister", "remove it again"},
    {"marrowquill -quiet", "with -register or -unregister: no message box"},
};
constexpr const char* kUsageKeys[] = {
    "Keys: Ctrl+O open, Ctrl+N new Markdown, Ctrl+E edit, Ctrl+S save,",
    "Ctrl+Shift+S save as, Ctrl+F find, Ctrl+Shift+F search folder,",
    "Ctrl+W or Ctrl+F4 close tab, Ctrl+Tab next tab, Ctrl+P print, Ctrl+B sidebar, Esc done.",
};

const char* const kNoDisplay =
    "Marrowquill found no display to open its window on.\n\nStart it in a desktop session (DISPLAY or "
    "WAYLAND_DISPLAY is not set).";

bool envSet(const char* name) {
  const char* v = getenv(name);
  return v && *v;
}

const char* const kNoBrowser =
    "Marrowquill could not start Chromium.\n\nInstall the chromium package (apt install chromium).";

// DevTools on a TCP port can be reached by every local user: only builds made for the tests open it.
int envPort() {
  const char* p = getenv("MARROWQUILL_DEVTOOLS_PORT");
  if (!p || !*p) return 0;
#ifndef MQ_TEST_BUILD
  logf("WARN", "MARROWQUILL_DEVTOOLS_PORT is ignored: this build is not one for tests");
  return 0;
#else
  auto v = parseInt(p);
  if (!v || *v <= 0 || *v >= 65536) return 0;
  logf("WARN", "DevTools are open on 127.0.0.1:%d (MARROWQUILL_DEVTOOLS_PORT): any local user can reach them", *v);
  return static_cast<int>(*v);
#endif
}

bool envHeadless() {
  const char* h = getenv("MARROWQUILL_HEADLESS");
  return h && std::string_view(h) == "1";
}

std::atomic<bool> gCrashing{false};

void onFatalSignal(int sig) {
  if (!gCrashing.exchange(true)) logPanic("signal", sfmt("%s (signal %d)", strsignal(sig), sig));
  signal(sig, SIG_DFL);
  raise(sig);
}

void onTerminate() {
  std::string what = "terminate called";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what = x.what();
    } catch (...) {
      what = "unknown exception";
    }
  }
  if (!gCrashing.exchange(true)) logPanic("main", what);
  signal(SIGABRT, SIG_DFL);
  abort();
}

}  // namespace

CmdLine parseCommandLine(const std::vector<std::string>& args) {
  CmdLine c;
  for (const auto& a : args) {
    size_t i = a.find_first_not_of("-/");
    std::string form = toLowerAscii(i == std::string::npos ? std::string_view() : std::string_view(a).substr(i));
    if (form == "snip" || form.starts_with("snip=")) {
      std::string mode = form.substr(4);
      if (!mode.empty() && mode[0] == '=') mode.erase(0, 1);
      c.snip = mode.empty() ? "last" : mode;
      continue;
    }
    const SwitchRow* hit = nullptr;
    for (const auto& row : kSwitches)
      if (form == row.form) hit = &row;
    if (!hit) {
      c.paths.push_back(a);
      continue;
    }
    switch (hit->effect) {
      case Switch::Help: c.help = true; return c;
      case Switch::Quiet: c.quiet = true; break;
      case Switch::New: c.newWindow = true; break;
      case Switch::Types: c.showTypes = true; break;
      case Switch::Register: c.reg = true; break;
      case Switch::Unregister: c.unreg = true; break;
    }
  }
  return c;
}

const std::string& usageText() {
  static const std::string text = [] {
    std::string s = std::string("Marrowquill ") + std::string(trimSpace(kAppVersion)) + "\n\n";
    for (const auto& row : kUsage) {
      std::string cmd = row.command;
      if (cmd.size() < 32) cmd.append(32 - cmd.size(), ' ');
      s += cmd + row.description + "\n";
    }
    s += "\n";
    for (size_t i = 0; i < std::size(kUsageKeys); i++) {
      s += kUsageKeys[i];
      if (i + 1 < std::size(kUsageKeys)) s += "\n";
    }
    return s;
  }();
  return text;
}

namespace {

// The absolute form of a command-line path, against the current folder; empty when none can be made.
std::string absolute(const std::string& p, const std::string& cwd) {
  if (p.empty()) return "";
  if (p[0] == '/') return cleanPath(p);
  return cwd.empty() ? "" : joinPath(cwd, p);
}

std::string currentFolder() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

}  // namespace

std::vector<std::string> absExisting(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::string cwd = currentFolder();
  for (const auto& p : paths) {
    std::string abs = absolute(p, cwd);
    if (!abs.empty() && pathExists(abs)) out.push_back(abs);
  }
  return out;
}

std::vector<std::string> absMissing(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::string cwd = currentFolder();
  for (const auto& p : paths) {
    // An unknown switch (-foo) that names no file is no file the user asked for.
    if (p.empty() || p[0] == '-') continue;
    std::string abs = absolute(p, cwd);
    if (!abs.empty() && !pathExists(abs)) out.push_back(abs);
  }
  return out;
}

void setQuiet(bool q) { gQuiet = q; }

void fatal(const Error& err) {
  logf("FATAL", "%s", err.text());
  if (!gQuiet) {
    bool printed = toTerminal(gTermErr, err.text());
    if (!printed || canShowBox()) messageBox(err.text(), true);
  }
  _exit(1);
}

void info(const std::string& text, bool columns) {
  if (gQuiet) return;
  bool printed = toTerminal(STDOUT_FILENO, text);
  if (!printed || canShowBox()) messageBox(text, false, columns);
}

void initTables() {
  // The tables of every subsystem are built by their own first use; the converter registrations
  // run here once, in the order that breaks ties in the chain search.
  registerAllConverters();
}

void installCrashHandlers() {
  struct sigaction sa {};
  sa.sa_handler = onFatalSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(s, &sa, nullptr);
  std::set_terminate(onTerminate);
  signal(SIGPIPE, SIG_IGN);
  installStopHandlers();
}

void sweepLeftovers() {
  sweepStale(tempBase());
  // Every other folder a killed run wrote a temporary in: the output folders, beside the documents.
  sweepJournal();
}

// How long a stopped conversion has to end at shut-down.
constexpr std::chrono::milliseconds kJobsGrace{3000};

int runMain(int argc, char** argv) {
  installCrashHandlers();
  prepareChildren();
  initTables();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  CmdLine cmd = parseCommandLine(args);
  setQuiet(cmd.quiet);
  if (cmd.help) {
    info(usageText(), true);
    return 0;
  }

  // Register wins over unregister; both are served without a log or a window.
  if (cmd.reg) {
    if (auto st = applyAssociations(allTableExts()); !st) fatal(st.error());
    info("Marrowquill is now listed under \"Open with\" for every file type it can show.\n\nTo choose the types, or "
         "to make Marrowquill the default for a type, open File types inside the app (marrowquill -associate).");
    return 0;
  }
  if (cmd.unreg) {
    if (auto st = removeAssociations(); !st) fatal(st.error());
    info("Marrowquill was removed from the \"Open with\" list.");
    return 0;
  }

  // The files named on the command line, made absolute; the missing ones are said in the window
  // that would have opened them.
  std::vector<std::string> paths = absExisting(cmd.paths);
  std::vector<std::string> missing = absMissing(cmd.paths);

  // The hand-over to a running window, before the log starts.
  if (!cmd.newWindow && handOver(paths, cmd.showTypes, cmd.snip, missing)) return 0;

  // The log takes standard error; a fatal message that no box can show still reaches the terminal.
  int termErr = fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (termErr >= 0) {
    setMessageOutput(termErr);
    gTermErr = termErr;
  }

  // The log.
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  exe[n > 0 ? n : 0] = 0;
  startLog({.exe = exe, .args = args, .versionsLine = nullptr});
  sweepLeftovers();
  try {
    uiInit();
    // The program's state and folders.
    auto made = newApp(paths);
    if (!made) fatal(made.error());
    App& app = **made;
    app.showTypes = cmd.showTypes;
    app.snipStart = cmd.snip;
    app.missingArgs = missing;
    // A window of its own browser profile: the first free one (a window started with -new beside a
    // running one gets the next).
    auto profile = claimProfile(app.localDir);
    if (!profile) fatal(errorf("Marrowquill could not start Chromium.\n\n%v", profile.error()));
    app.dataDir = *profile;
    app.beside = otherWindowsRunning(app.localDir, app.dataDir);

    // The window.
    auto [width, height] = defaultWindowSize();
    if (!envHeadless() && !envSet("DISPLAY") && !envSet("WAYLAND_DISPLAY")) fatal(Error(kNoDisplay));
    HostOptions ho;
    ho.indexURL = fileURL(joinPath(app.uiDir, "index.html"));
    ho.startURL = fileURL(joinPath(app.uiDir, "start.html"));
    ho.dataDir = app.dataDir;
    ho.headless = envHeadless();
    ho.devtoolsPort = envPort();
    ho.width = width;
    ho.height = height;
    auto host = PageHost::start(ho);
    if (!host) {
      logf("ERROR", "chromium: %v", host.error());
      // "Install it" only when it is missing; an installed one that failed says why.
      if (findChromium().empty()) fatal(Error(kNoBrowser));
      fatal(errorf("Marrowquill could not start Chromium.\n\n%v", host.error()));
    }
    logf("INFO", "%s", versionsLine((*host)->browserVersion(), runningInstalledCopy()));
    app.w = host->get();

    // The bound functions.
    app.uiTid = std::this_thread::get_id();
    static Binder binder;
    bindAll(binder);
    auto bound = app.w->bind(binder.names(), [&app](const std::string& name, Json& a, PageHost::Reply reply) {
      reply(binder.call(app, name, std::move(a)));
    });
    if (!bound) fatal(bound.error());
    setPageEvaluator([&app](const std::string& s) {
      if (app.w) app.w->evaluate(s);
    });

    // The instance mark and hand-over, the close question, the tab keys (in the start
    // script), the saved geometry and the delayed raise.
    hookWindow(app);
    restoreWindow(app);
    raiseSoon(app);
    // The update check.
    startUpdateCheck(app);
    // The global snip key saved last time.
    startHotkeysFromState(app);
    // Then the "Open with" refresh as a background task.
    std::thread([] {
      try {
        refreshAssociations();
      } catch (const std::exception& e) {
        logPanic("refreshAssociations", e.what());
      }
    }).detach();

    // SIGTERM and SIGINT close the window and take the normal way out.
    for (int sig : {SIGTERM, SIGINT})
      g_unix_signal_add(sig, [](gpointer p) -> gboolean {
        auto* a = static_cast<App*>(p);
        if (a->w) a->w->close();
        else uiQuit();
        return G_SOURCE_CONTINUE;
      }, &app);

    // The page.
    if (auto st = app.w->navigate(); !st) logf("ERROR", "%v", st.error());
    uiRun();

    // Shut-down.
    saveWindowAtExit(app);
    clipboardStore();  // files copied here stay pasteable after we are gone
    recShutdown();
    ttsShutdown();
    // Running conversions are stopped (their engines killed) and given a moment to end in their own
    // way, before the converters' browser goes from under them.
    if (size_t left = stopConvJobs(kJobsGrace))
      logf("WARN", "conversions still running %s after they were stopped: %d (their outputs are removed)",
           fmtDuration(kJobsGrace.count()), left);
    edgeConvShutdown();
    unhookWindow(app);
    app.w->shutdown();
    // What is still running ends with the process (main does not return into the destructors of
    // statics that work still uses): its outputs are not whole.
    removeLiveTemporaries();
    endLog("window closed");
  } catch (const std::exception& e) {
    logPanic("main", e.what());
    throw;
  }
  return 0;
}

}  // namespace mq
