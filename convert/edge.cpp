/*
 * Keeps one headless Chromium running for the conversions that need it and hands out tabs in it.
 * Both ways of opening go through edgeOpenTab, which takes the browser from the shared
 * edgeConvHelper, creates and attaches a tab, and keeps the session id that later calls are sent
 * with. The helper counts tabs in use, and when the last is closed a countdown thread stops the
 * browser unless a new tab comes first. A generation number ties each tab to the browser it came
 * from, so a late close cannot upset a newer one. Confined tabs also run a thread that answers the
 * page's requests until close joins it.
 */
#include "convert/edge.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/folders.h"
#include "base/format.h"
#include "base/log.h"
#include "base/ourtemp.h"
#include "base/path.h"
#include "base/str.h"
#include "convert/find_edge.h"
#include "platform/headless.h"

namespace mq {

namespace {

using namespace std::chrono_literals;

// navigate recognises a lost browser by comparing error text with this, so the string handed to
// HeadlessBrowser::start must stay the same one.
constexpr const char* kLost = "Chromium connection lost";
constexpr std::chrono::milliseconds kStartLimit = 25s;
constexpr auto kLoadLimit = 90s;
constexpr auto kCloseLimit = 3s;

// The browser that every PDF conversion shares; mu guards every field.
struct edgeConvHelper {
  std::mutex mu;
  std::shared_ptr<HeadlessBrowser> cmd;
  int port = 0;  // the running browser's generation; 0 when none runs
  // Not reset by a stop, so no two browsers share a number: after browser 1 stops, the next is 2.
  int lastGen = 0;
  std::string profile;
  std::shared_ptr<tempClaim> profileClaim;  // held while the profile is in use: a later start keeps off it
  int users = 0;
  // Each countdown thread remembers the value it started with; a changed value tells it that it is
  // out of date.
  uint64_t idleSeq = 0;
  bool idleArmed = false;
  std::chrono::milliseconds idle = 45s;
  std::chrono::milliseconds startLimit = kStartLimit;
  std::condition_variable idleCv;

  // Call with mu held. The new number outdates a waiting countdown, and the notify lets its thread
  // end now instead of sleeping out its time.
  void stopIdleLocked() {
    ++idleSeq;
    idleArmed = false;
    idleCv.notify_all();
  }

  void armIdleLocked();
  Result<std::pair<int, std::shared_ptr<HeadlessBrowser>>> acquire(const cdpCtx& ctx);
  void release(int gen);
  void stopLocked(bool wait);
};

edgeConvHelper& convEdge() {
  static auto* h = new edgeConvHelper;  // threads of its own may outlive static destruction
  return *h;
}

// Tries ten times, half a second apart, since a browser just killed may still be writing there.
// With now set only the first pause is skipped, so the pauses add up to 4.5 s instead of 5 s.
// After the tenth try the folder is left where it is.
void removeProfile(const std::string& dir, bool now) {
  for (int i = 0; i < 10; ++i) {
    if (!now || i > 0) std::this_thread::sleep_for(500ms);
    if (removeAll(dir) && !pathExists(dir)) return;
  }
}

// Call with mu held. The old countdown is cancelled before seq is read, so only the newest thread
// holds a current number.
void edgeConvHelper::armIdleLocked() {
  stopIdleLocked();
  idleArmed = true;
  uint64_t seq = idleSeq;
  auto until = std::chrono::steady_clock::now() + idle;
  std::thread([this, seq, until] {
    std::unique_lock lk(mu);
    while (idleSeq == seq && std::chrono::steady_clock::now() < until) idleCv.wait_until(lk, until);
    // The number moved: a tab was acquired, the browser was stopped or a newer countdown began,
    // and stopping is no longer this thread's business.
    if (idleSeq != seq) return;
    idleArmed = false;
    if (users == 0) stopLocked(false);
  }).detach();
}

// Call with mu held; harmless when nothing runs. With wait the profile is removed under the lock,
// so other callers block meanwhile; otherwise a detached thread does it.
void edgeConvHelper::stopLocked(bool wait) {
  stopIdleLocked();
  if (cmd) {
    cmd->kill();
    logf("INFO", "conversion helper: stopped");
  }
  // Drops the helper's reference only. Open tabs hold their own, so the object lives on until they
  // close.
  cmd.reset();
  port = 0;
  users = 0;
  if (!profile.empty()) {
    std::string dir = std::move(profile);
    profile.clear();
    // The claim must outlast the removal, or a new start could take the folder while it is being
    // deleted. The detached thread therefore keeps a copy.
    auto claim = std::move(profileClaim);
    if (wait) removeProfile(dir, true);
    else std::thread([dir, claim] { removeProfile(dir, false); }).detach();
  }
}

// The lock is held through the whole start, so of two conversions asking at once the second waits
// and then shares the first one's browser. Each success counts one user, to be matched by one
// release.
Result<std::pair<int, std::shared_ptr<HeadlessBrowser>>> edgeConvHelper::acquire(const cdpCtx& ctx) {
  std::lock_guard lk(mu);
  stopIdleLocked();
  if (cmd && !cmd->exited() && !cmd->pipe().lost() && port != 0) {
    ++users;
    return std::pair{port, cmd};
  }
  stopLocked(false);  // the remains of a browser that ended by itself
  std::string exe = findEdge();
  if (exe.empty()) return fail("Chromium is not installed");
  auto made = makeWorkDir("marrowquill-edge-");
  if (!made) return fail(made.error());
  auto claim = std::make_shared<tempClaim>(std::move(*made));
  const std::string* dir = &claim->path();
  // Its own temporary files go inside the profile, so they leave with it: killed, the browser
  // cannot remove them itself.
  const std::string tmp = *dir + "/tmp";
  // Must exist before the start, because TMPDIR points the browser at it.
  if (auto st = mkdirAll(tmp, 0700); !st) return fail(st.error());
  std::vector<std::string> args = {"--headless=new",
                                   "--disable-sync",
                                   "--user-data-dir=" + *dir,
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-extensions",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-features=Translate",
                                   // It never needs a name looked up: its only server is ours, on 127.0.0.1.
                                   "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
                                   "--hide-scrollbars",
                                   "--mute-audio",
                                   "about:blank"};
  auto b = HeadlessBrowser::start(exe, std::move(args), kLost, {"TMPDIR=" + tmp});
  if (!b) return fail(b.error());
  // Recorded before the browser has answered, so that stopLocked below has a process to kill and a
  // profile to remove if it never does.
  cmd = std::shared_ptr<HeadlessBrowser>(std::move(*b));
  port = ++lastGen;
  profile = *dir;
  profileClaim = claim;
  logf("INFO", "conversion helper: started %s on the DevTools pipe (pid %d)", exe, cmd->pid());
  // The first answer shows that the browser is up; only then is the caller counted as a user.
  auto v = cmd->pipe().request(ctx.within(startLimit), "Browser.getVersion", Json());
  if (v) {
    ++users;
    return std::pair{port, cmd};
  }
  // Said for what it is, and nothing of its profile left behind when the answer comes.
  std::optional<Error> why = ctx.over();
  // The caller's own cancellation or deadline goes first as the reason. This and errTail need cmd,
  // which stopLocked drops.
  if (!why) why = cmd->startFailure(startLimit);
  std::string tail = cmd->errTail();
  stopLocked(true);
  if (!tail.empty()) logf("WARN", "conversion helper: %s", tail);
  return fail(*why);
}

void edgeConvHelper::release(int gen) {
  std::lock_guard lk(mu);
  // A tab of an earlier browser: its count went with that browser.
  if (gen != port) return;
  if (users > 0) --users;
  if (users == 0 && cmd) armIdleLocked();
}

// Gives nothing for a non-object, a missing key or a value that is no string, so callers need not
// check the answer's shape first.
std::optional<std::string> jtext(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A failed picture counts as done, so a missing file cannot hold the wait up. The script has no
// time limit of its own; the caller's ctx sets it.
constexpr const char* kSettle = R"JS((async () => {
  const imgs = Array.from(document.images || []);
  // Lazy pictures below the fold would fire neither load nor error.
  for (const img of imgs) if (img.loading === 'lazy') img.loading = 'eager';
  const waits = [];
  if (document.fonts && document.fonts.ready) waits.push(document.fonts.ready);
  for (const img of imgs)
    if (!img.complete)
      waits.push(new Promise((r) => {
        img.addEventListener('load', r, {once: true});
        img.addEventListener('error', r, {once: true});
      }));
  await Promise.all(waits);
  return true;
})())JS";

}  // namespace

// An empty gate means an ordinary tab in the browser's default context. Each id is stored as soon
// as it is known, so that close can undo a half-finished opening.
Result<std::unique_ptr<edgePage>> edgeOpenTab(const cdpCtx& ctx, edgeGate gate) {
  auto got = convEdge().acquire(ctx);
  if (!got) return fail(got.error());
  std::unique_ptr<edgePage> p(new edgePage);
  p->gen_ = got->first;
  p->b_ = got->second;
  // Gives the user count back at once; the destructor's second close then does nothing.
  auto give_back = [&p](Error e) -> Result<std::unique_ptr<edgePage>> {
    p->close();
    return fail(std::move(e));
  };
  Json target = {{"url", "about:blank"}};
  if (gate) {
    // A context of its own: nothing shared with other prints, and a proxy that leads nowhere (a port
    // of the browser's restricted list on the loopback), loopback included, so that even the
    // connections a page opens ahead of any request (preconnect) have nowhere to go.
    auto c = p->b_->pipe().request(ctx, "Target.createBrowserContext",
                                   {{"proxyServer", "http://127.0.0.1:1"}, {"proxyBypassList", "<-loopback>"}});
    if (!c) return give_back(c.error());
    auto id = jtext(*c, "browserContextId");
    if (!id || id->empty()) return give_back(Error("Chromium did not open a tab"));
    p->context_ = *id;
    target["browserContextId"] = p->context_;
  }
  auto t = p->b_->pipe().request(ctx, "Target.createTarget", target);
  if (!t) return give_back(t.error());
  auto id = jtext(*t, "targetId");
  if (!id || id->empty()) return give_back(Error("Chromium did not open a tab"));
  p->id_ = *id;
  // With flatten, the tab's messages share the browser's one pipe and are told apart by sessionId.
  auto a = p->b_->pipe().request(ctx, "Target.attachToTarget", {{"targetId", p->id_}, {"flatten", true}});
  if (!a) return give_back(a.error());
  if (!jtext(*a, "sessionId") || jtext(*a, "sessionId")->empty()) return give_back(Error("Chromium did not open a tab"));
  p->session_ = *jtext(*a, "sessionId");
  // The browser sends Page events only after Page.enable, and navigate waits for one of them.
  for (const char* m : {"Page.enable", "Runtime.enable"}) {
    auto r = p->call(ctx, m);
    if (!r) return give_back(r.error());
  }
  // Done while the tab still shows about:blank, so no page can load before the gate is in place.
  if (gate)
    if (auto st = p->confine(ctx, std::move(gate)); !st) return give_back(st.error());
  return p;
}

Result<std::unique_ptr<edgePage>> edgeOpenPage(const cdpCtx& ctx) { return edgeOpenTab(ctx, nullptr); }

Result<std::unique_ptr<edgePage>> edgeOpenConfined(const cdpCtx& ctx, edgeGate gate) {
  // edgeOpenTab would take an empty gate for an unconfined tab, so a missing one becomes a gate
  // that refuses everything.
  if (!gate) gate = [](const std::string&, const std::string&) { return false; };
  return edgeOpenTab(ctx, std::move(gate));
}

// The order matters: listener and thread are ready before Fetch.enable, since from then on
// requests stop until someone answers.
Status edgePage::confine(const cdpCtx& ctx, edgeGate gate) {
  auto off = call(ctx, "Emulation.setScriptExecutionDisabled", {{"value", true}});
  if (!off) return fail(off.error());
  // Every request waits until answered, so none may be missed: the queue holds what a page asks for
  // at once, far more than the usual listener's.
  auto paused = b_->pipe().listen(session_, "Fetch.requestPaused", 65536);
  // The gate is moved into this thread and called only here, so it may keep state without a lock.
  // The thread uses this, which is why close must join it.
  gate_ = std::thread([this, paused, gate = std::move(gate)] {
    while (!stopGate_.load()) {
      // Short waits let the thread notice stopGate_ within about 200 ms on a quiet tab. An answer
      // under way can hold the join for up to 10 s.
      auto ev = b_->pipe().next(cdpCtx{}.within(200ms), *paused, session_);
      if (!ev) {
        if (b_->pipe().lost(session_)) return;
        continue;
      }
      std::string req = jtext(*ev, "requestId").value_or("");
      if (req.empty()) continue;
      std::string url, type = jtext(*ev, "resourceType").value_or("");
      if (auto r = ev->find("request"); r != ev->end()) url = jtext(*r, "url").value_or("");
      bool pass = gate(url, type);
      if (!pass) logf("INFO", "conversion helper: refused a page's %s request for %s", type, url.substr(0, 300));
      Json params = {{"requestId", req}};
      // A refused page or frame is called off rather than failed: the browser then shows no error
      // page in its place, and a page that navigates away stays where it is.
      if (!pass) params["errorReason"] = type == "Document" ? "Aborted" : "BlockedByClient";
      (void)b_->pipe().request(cdpCtx{}.within(10s), pass ? "Fetch.continueRequest" : "Fetch.failRequest", params,
                               session_);
    }
  });
  auto on = call(ctx, "Fetch.enable", {{"patterns", Json::array({Json{{"urlPattern", "*"}, {"requestStage", "Request"}}})}});
  if (!on) return fail(on.error());
  return {};
}

edgePage::~edgePage() { close(); }

// After close b_ is empty, and a late call fails with kLost.
Result<Json> edgePage::call(const cdpCtx& ctx, const std::string& method, const Json& params) {
  if (!b_) return fail(kLost);
  return b_->pipe().request(ctx, method, params, session_);
}

Status edgePage::navigate(const cdpCtx& ctx, const std::string& url) {
  if (!b_) return fail(kLost);
  // Listening starts before the request, since a quick page could fire its load event before the
  // answer is read.
  auto loaded = b_->pipe().listen(session_, "Page.loadEventFired");
  auto r = call(ctx, "Page.navigate", {{"url", url}});
  if (!r) return fail(r.error());
  // A failed navigation comes back as a successful answer carrying errorText; without this check
  // the wait below would run on for a load that failed.
  if (auto e = jtext(*r, "errorText"); e && !e->empty()) return fail("Chromium could not open the page: " + *e);
  auto ev = b_->pipe().next(ctx.within(kLoadLimit), *loaded, session_);
  if (ev) return {};
  // Told apart in order: browser lost, caller's time up or cancelled, else the page itself was
  // slow. With 180 s in ctx, a page still loading after 90 s gets the last message.
  if (ev.error().text() == kLost) return fail(ev.error());
  if (auto e = ctx.over()) return fail(*e);
  return fail("the page did not finish loading");
}

Result<std::string> edgePage::eval(const cdpCtx& ctx, const std::string& expr) {
  auto r = call(ctx, "Runtime.evaluate", {{"expression", expr}, {"awaitPromise", true}, {"returnByValue", true}});
  if (!r) return fail(r.error());
  if (!r->is_object()) return fail("Runtime.evaluate: the answer is not an object");
  // A script that throws still yields a successful protocol answer, so the exception must be
  // looked for here.
  if (auto ex = r->find("exceptionDetails"); ex != r->end() && ex->is_object()) {
    std::string desc;
    if (auto e = ex->find("exception"); e != ex->end()) desc = jtext(*e, "description").value_or("");
    if (desc.empty()) desc = jtext(*ex, "text").value_or("");
    return fail("script error: " + desc);
  }
  auto res = r->find("result");
  if (res == r->end() || !res->is_object()) return fail("Runtime.evaluate: no result");
  auto v = res->find("value");
  // An undefined result has no value field. Other values return as JSON text, so a string keeps
  // its quotes and a boolean compares with "true".
  if (v == res->end()) return std::string("null");
  return v->dump();
}

Status edgePage::settle(const cdpCtx& ctx) {
  auto r = eval(ctx, kSettle);
  if (!r) return fail(r.error());
  return {};
}

void edgePage::closeTab() {
  if (!b_ || id_.empty()) return;
  // A fresh context, because the caller's may already be cancelled or expired and the tab must
  // still be closed.
  cdpCtx c;
  (void)b_->pipe().request(c.within(kCloseLimit), "Target.closeTarget", {{"targetId", id_}});
}

// The gate thread is joined first, as it uses b_ and session_. The browser is released only after
// the closing requests, so the idle countdown cannot start under them.
void edgePage::close() {
  if (closed_) return;
  closed_ = true;
  stopGate_ = true;
  if (gate_.joinable()) gate_.join();
  closeTab();
  if (b_ && !context_.empty()) {
    cdpCtx c;
    (void)b_->pipe().request(c.within(kCloseLimit), "Target.disposeBrowserContext", {{"browserContextId", context_}});
  }
  convEdge().release(gen_);
  b_.reset();
}

// Schemes match in any letter case and the address is returned unchanged. Everything else is a
// path: "a.html" in /home/u becomes the file URL of /home/u/a.html.
std::string edgeURL(std::string_view in) {
  std::string low = toLowerAscii(in);
  for (const char* scheme : {"http://", "https://", "file://", "about:", "data:"})
    if (low.starts_with(scheme)) return std::string(in);
  std::string path(in);
  if (path.empty() || path[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) path = joinPath(cwd, path);
  } else {
    path = cleanPath(path);
  }
  return fileURL(path);
}

// Tabs still open keep their old generation, which no longer matches, so closing them later
// changes no count.
void edgeConvShutdown() {
  auto& h = convEdge();
  std::lock_guard lk(h.mu);
  h.stopLocked(true);
}

// Applies from the next countdown; one already running keeps the deadline it computed.
void edgeSetIdleForTest(std::chrono::milliseconds idle) {
  auto& h = convEdge();
  std::lock_guard lk(h.mu);
  h.idle = idle.count() > 0 ? idle : std::chrono::milliseconds(45s);
}

void edgeSetStartLimitForTest(std::chrono::milliseconds limit) {
  auto& h = convEdge();
  std::lock_guard lk(h.mu);
  h.startLimit = limit.count() > 0 ? limit : kStartLimit;
}

// A browser that ended by itself is still reported until the next acquire or stop clears it.
edgeStateForTest edgeStateNow() {
  auto& h = convEdge();
  std::lock_guard lk(h.mu);
  edgeStateForTest s;
  s.users = h.users;
  s.gen = h.port;
  s.pid = h.cmd ? h.cmd->pid() : -1;
  s.profile = h.profile;
  return s;
}

}  // namespace mq
