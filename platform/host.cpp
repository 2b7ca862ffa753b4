#include "platform/host.h"

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/proc.h"
#include "platform/devtools.h"
#include "platform/host_chromium.h"
#include "platform/uiloop.h"

namespace mq {
namespace pagehost {

namespace {
constexpr const char* kNoWindow = "the browser opened no window";
// How the DevTools pipe says that a request got no answer in time.
constexpr const char* kNoAnswer = "no answer from the browser";
}  // namespace

ChromiumHost::~ChromiumHost() {
  if (pollId_) g_source_remove(pollId_);
  if (!replyDir_.empty()) (void)removeAll(replyDir_);
}

// The browser's command line: its profile, the switches that make its window the program's, and
// the DevTools pipe the host drives it over.
SpawnSpec ChromiumHost::browserCommand(const std::string& exe) const {
  SpawnSpec spec;
  std::string first = opts_.startURL.empty() ? "about:blank" : opts_.startURL;
  spec.argv = {exe,
               "--user-data-dir=" + opts_.dataDir,
               "--remote-debugging-pipe",
               "--no-first-run",
               "--disable-background-networking",
               "--disable-component-update",
               "--disable-sync",
               "--password-store=basic",
               // No notice bars about the switches (--no-sandbox as root) and no offer to restore
               // pages after a crash: the window is the program's, not a browser's.
               "--test-type",
               "--hide-crash-restore-bubble",
               // The page's speech synthesis lists the computer's voices only with it.
               "--enable-speech-dispatcher",
               sfmt("--window-size=%d,%d", opts_.width, opts_.height)};
  if (geteuid() == 0) spec.argv.push_back("--no-sandbox");
  if (opts_.headless) {
    // Headless has no app window: its first tab opens on the empty page, which costs no load.
    spec.argv.push_back("--headless=new");
    spec.argv.push_back("about:blank");
  } else {
    // An app window (no tab strip, no address bar, the browser's shortcuts left to the page) opens
    // only on a real address, never on about:blank.
    spec.argv.push_back("--app=" + first);
    spec.argv.push_back("--class=Marrowquill");
  }
  if (opts_.devtoolsPort > 0) {
    spec.argv.push_back(sfmt("--remote-debugging-port=%d", opts_.devtoolsPort));
    spec.argv.push_back("--remote-debugging-address=127.0.0.1");
  }
  // Its error stream is read for its whole life: what it last said tells why a start failed.
  spec.pipeErr = true;
  return spec;
}

Status ChromiumHost::launch() {
  std::string exe = findChromium();
  if (exe.empty()) return fail("chromium was not found");
  auto child = spawnDevToolsChild(browserCommand(exe));
  if (!child) return fail(child.error());
  pid_ = child->child.pid;
  started_ = std::chrono::steady_clock::now();
  errTail_ = browserTail::read(child->child.err);
  dt_ = std::make_unique<DevToolsPipe>(
      child->cmdWrite, child->repRead,
      [this](const std::string& m, const Json& p, const std::string& s) { onEvent(m, p, s); },
      [this] { targetGone(); });
  // Whatever step gets no answer, the failure says why the browser gave none; a step it answered
  // with an error says that error.
  if (Status st = startSteps(); !st) {
    const std::string& t = st.error().text();
    if (!dt_->closed() && !t.ends_with(kNoAnswer) && t != kNoWindow) return st;
    logf("WARN", "chromium: %v", st.error());
    return fail(startError());
  }
  pollId_ = g_timeout_add_seconds(1, [](gpointer s) -> gboolean {
    static_cast<ChromiumHost*>(s)->pollBounds();
    return G_SOURCE_CONTINUE;
  }, this);
  pollBounds();
  return {};
}

Error ChromiumHost::startError() {
  using namespace std::chrono_literals;
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
  browserEnd end;
  // A pipe that ended means a browser on its way out: its end, and its last words, are waited for.
  end.status = waitEndOf(pid_, dt_->closed() ? 10s : 0ms);
  if (end.status) errTail_->waitEnd(3s);
  end.errTail = errTail_->text();
  if (!end.errTail.empty()) logf("WARN", "chromium: %s", end.errTail);
  return chromiumStartError(end, waited);
}

Status ChromiumHost::startSteps() {
  auto disc = dt_->call("Target.setDiscoverTargets", {{"discover", true}});
  if (!disc) return fail(disc.error());
  if (!uiWaitFor([&] { return !targetId_.empty() || dt_->closed(); }, std::chrono::seconds(30)) ||
      targetId_.empty())
    return fail(kNoWindow);
  auto att = dt_->call("Target.attachToTarget", {{"targetId", targetId_}, {"flatten", true}});
  if (!att) return fail(att.error());
  session_ = att->value("sessionId", "");
  if (auto v = dt_->call("Browser.getVersion", Json::object())) {
    std::string product = v->value("product", "");
    size_t slash = product.find('/');
    version_ = slash == std::string::npos ? product : product.substr(slash + 1);
  }
  // New pages and windows are held before their first script and closed (onEvent).
  auto aa = dt_->call("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
  if (!aa) return fail(aa.error());
  // Every document request passes the host first: the window's own frame never loads anything but
  // the page, so a hostile document cannot run there even for a moment. The hold is the whole
  // browser's, so a page the browser opens by itself makes no request before the host has seen it.
  auto fetch = dt_->call("Fetch.enable", {{"patterns", Json::array({Json{{"urlPattern", "*"},
                                                                          {"resourceType", "Document"},
                                                                          {"requestStage", "Request"}}})}});
  if (!fetch) return fail(fetch.error());
  for (std::string* name : {&frameSend_, &frameWorld_}) {
    auto n = secretName("mq");
    if (!n) return fail(n.error());
    *name = std::move(*n);
  }
  // The page's commands go at once, in order, answered while the start page's renderer comes up.
  auto page = dt_->callAll({{"Page.enable", Json::object()},
                            {"Runtime.enable", Json::object()},
                            // Frames in other processes (the PDF viewer) are held at their start until
                            // their keys and menu are the page's (guardFrame).
                            {"Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}},
                            {"Runtime.addBinding", {{"name", frameSend_}, {"executionContextName", frameWorld_}}},
                            {"Page.addScriptToEvaluateOnNewDocument",
                             {{"source", frameScript()}, {"worldName", frameWorld_}}},
                            {"Page.getFrameTree", Json::object()}},
                           session_);
  if (!page) return fail(page.error());
  mainFrame_ = page->back()["frameTree"]["frame"].value("id", "");
  return {};
}

Status ChromiumHost::navigate() {
  navigated_ = true;
  auto r = dt_->call("Page.navigate", {{"url", opts_.indexURL}}, session_);
  if (!r) return fail(r.error());
  if (r->contains("errorText") && (*r)["errorText"].is_string() && !(*r)["errorText"].get<std::string>().empty())
    return fail(sfmt("could not open the page: %s", (*r)["errorText"].get<std::string>()));
  return {};
}

void ChromiumHost::evaluate(const std::string& script) {
  if (gone_ || !dt_) return;
  dt_->send("Runtime.evaluate", {{"expression", script}, {"silent", true}}, session_);
}

void ChromiumHost::onEvent(const std::string& method, const Json& p, const std::string& session) {
  if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
    const Json& ti = p.contains("targetInfo") ? p["targetInfo"] : Json::object();
    std::string type = ti.value("type", ""), id = ti.value("targetId", "");
    if (type != "page" || id.empty()) return;
    if (targetId_.empty()) {
      targetId_ = id;
      return;
    }
    if (method == "Target.targetCreated" && id != targetId_) strangerSeen(id);
    return;
  }
  if (method == "Target.attachedToTarget" && session.empty()) {
    const Json& ti = p.contains("targetInfo") ? p["targetInfo"] : Json::object();
    std::string sid = p.value("sessionId", ""), id = ti.value("targetId", "");
    if (id == targetId_) return;  // the window's own page: our attach (its reply may still be on the way)
    if (ti.value("type", "") == "page" && !targetId_.empty()) {
      // It goes on to its first request, which the browser-wide hold stops (onBrowserRequest).
      strangerSeen(id);
      if (p.value("waitingForDebugger", false)) dt_->send("Runtime.runIfWaitingForDebugger", Json::object(), sid);
      dt_->send("Target.detachFromTarget", {{"sessionId", sid}});
      return;
    }
    // Anything else the browser starts goes on as it would; this second session is not needed.
    if (p.value("waitingForDebugger", false)) dt_->send("Runtime.runIfWaitingForDebugger", Json::object(), sid);
    dt_->send("Target.detachFromTarget", {{"sessionId", sid}});
    return;
  }
  if (method == "Target.targetDestroyed") {
    if (p.value("targetId", "") == targetId_) targetGone();
    return;
  }
  if (method == "Target.attachedToTarget" && (session == session_ || frames_.count(session))) {
    guardFrame(p.value("sessionId", ""), p.value("waitingForDebugger", false));
    return;
  }
  if (method == "Target.detachedFromTarget") {
    if (p.value("sessionId", "") == session_) targetGone();
    frames_.erase(p.value("sessionId", ""));
    return;
  }
  if (method == "Fetch.requestPaused" && session.empty()) {
    onBrowserRequest(p);
    return;
  }
  if (session != session_) {
    if (method == "Runtime.bindingCalled" && frames_.count(session)) onFrameCall(p);
    return;
  }
  if (method == "Runtime.executionContextCreated") {
    const Json& c = p.contains("context") ? p["context"] : Json::object();
    const Json aux = c.contains("auxData") ? c["auxData"] : Json::object();
    if (aux.value("isDefault", false) && c.contains("id") && c["id"].is_number_integer())
      defaultContexts_[c["id"].get<int64_t>()] = aux.value("frameId", "");
  } else if (method == "Runtime.executionContextDestroyed") {
    if (p.contains("executionContextId") && p["executionContextId"].is_number_integer())
      defaultContexts_.erase(p["executionContextId"].get<int64_t>());
  } else if (method == "Runtime.executionContextsCleared") {
    defaultContexts_.clear();
  } else if (method == "Page.frameNavigated") {
    const Json& f = p.contains("frame") ? p["frame"] : Json::object();
    if (f.contains("parentId") || f.value("id", "") != mainFrame_) return;
    mainURL_ = withoutFragment(f.value("url", ""));
    if (!navigated_) return;  // still on the start page
    if (mainURL_ == opts_.indexURL) {
      // Nothing to go back to: Back and Alt+Left never leave the page for the start page.
      dt_->send("Page.resetNavigationHistory", Json::object(), session_);
    } else {
      logf("WARN", "the window left the page for %s; it was taken back", mainURL_);
      dt_->send("Page.navigate", {{"url", opts_.indexURL}}, session_);
    }
  } else if (method == "Page.frameRequestedNavigation") {
    if (p.value("frameId", "") == mainFrame_) pageAsked_ = withoutFragment(p.value("url", ""));
  } else if (method == "Runtime.bindingCalled") {
    if (p.value("name", "") == frameSend_) onFrameCall(p);
    else onBindingCalled(p);
  } else if (method == "Page.javascriptDialogOpening") {
    std::string type = p.value("type", "");
    if (type == "beforeunload") {
      // The browser shows its own "Leave" box with this event: it is answered "stay" at once, so the
      // user meets one question, ours, and the window is closed by us when the answer is to close.
      bool leave = closeRequested_;
      dt_->send("Page.handleJavaScriptDialog", {{"accept", leave}}, session_);
      if (leave || asking_) return;
      asking_ = true;
      // Asked from an idle source so the pipe keeps being read while the question is up.
      g_idle_add([](gpointer s) -> gboolean {
        auto* self = static_cast<ChromiumHost*>(s);
        bool close = self->ask_ ? self->ask_() : true;
        self->asking_ = false;
        if (close) self->close();
        return G_SOURCE_REMOVE;
      }, this);
    } else if (!p.value("hasBrowserHandler", true)) {
      // Without a browser of its own to answer it the page would stall.
      dt_->send("Page.handleJavaScriptDialog", {{"accept", type == "alert"}}, session_);
    }
  }
}

void ChromiumHost::runClosing() {
  if (closingRun_) return;
  closingRun_ = true;
  if (!gone_) {
    // Fresh bounds when the window is still there; the last seen ones otherwise.
    auto b = windowBounds();
    (void)b;
  }
  if (closing_) closing_();
}

void ChromiumHost::close() {
  if (closeRequested_) return;
  closeRequested_ = true;
  runClosing();
  if (gone_) {
    uiQuit();
    return;
  }
  dt_->send("Browser.close", Json::object());
  // Should the browser not go, the loop ends anyway.
  g_timeout_add_seconds(5, [](gpointer) -> gboolean {
    uiQuit();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void ChromiumHost::targetGone() {
  if (gone_) return;
  gone_ = true;
  runClosing();
  uiQuit();
}

void ChromiumHost::shutdown() {
  if (pid_ <= 0) return;
  if (dt_ && !dt_->closed()) dt_->send("Browser.close", Json::object());
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int status;
  while (std::chrono::steady_clock::now() < end) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || r < 0) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  killGroup(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace pagehost

std::string findChromium() {
  for (const char* n : {"chromium", "chromium-browser", "google-chrome"}) {
    std::string p = findOnPath(n);
    if (!p.empty()) return p;
  }
  return "";
}

std::vector<std::string> browserCommandLine(const std::string& exe, const HostOptions& opts) {
  return pagehost::ChromiumHost(opts).browserCommand(exe).argv;
}

Result<std::unique_ptr<PageHost>> PageHost::start(const HostOptions& opts) {
  auto h = std::make_unique<pagehost::ChromiumHost>(opts);
  auto st = h->launch();
  if (!st) {
    h->shutdown();
    return fail(st.error());
  }
  return std::unique_ptr<PageHost>(std::move(h));
}

}  // namespace mq
