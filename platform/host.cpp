#include "platform/host.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/str.h"
#include "platform/devtools.h"
#include "platform/uiloop.h"

namespace mq {
namespace {

std::string randomName(std::string_view prefix) {
  unsigned char b[16];
  if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    for (size_t i = 0; i < sizeof b; i++) b[i] = static_cast<unsigned char>((t >> (i % 8 * 8)) ^ (i * 131) ^ getpid());
  }
  static const char* hex = "0123456789abcdef";
  std::string s(prefix);
  for (unsigned char c : b) {
    s.push_back(hex[c >> 4]);
    s.push_back(hex[c & 15]);
  }
  return s;
}

std::string withoutFragment(std::string_view url) {
  size_t h = url.find('#');
  return std::string(url.substr(0, h));
}

// Defines the bound names as promise-returning globals over one private channel, keeps the unload
// guard armed while tabs hold unsaved edits, and takes the tab-closing keys before the page does.
// @CHANNEL@, @SETTLE@, @ACCEL@ and @NAMES@ are replaced with JSON literals.
constexpr const char* kStartScript = R"JS((() => {
  const channelName = @CHANNEL@, settleName = @SETTLE@, accelTag = @ACCEL@, names = @NAMES@, pageURL = @PAGE@;
  const channel = globalThis[channelName];
  if (typeof channel !== 'function') return;
  try { delete globalThis[channelName]; } catch (e) {}
  const isTop = window === window.top;
  let dirty = 0;
  // The program opens no windows of its own; the host closes any that appear, and this keeps a
  // stray script from starting one at all.
  try { Object.defineProperty(window, 'open', {value: () => null}); } catch (e) {}
  // The bound functions exist in the page alone: a frame inside it (the HTML preview, any iframe)
  // has none of them, so none of its scripts can even try one. The host refuses other callers too.
  if (isTop && location.href.replace(/#.*$/, '') === pageURL) {
    const pending = new Map();
    const loading = new Map();  // call id -> the script files of its reply still being read
    let seq = 0;
    Object.defineProperty(globalThis, settleName, {
      value: (id, ok, value, part, index) => {
        const p = pending.get(id);
        if (!p) return;
        // A big reply comes as script files of the program's that hand their parts in here: the
        // browser takes a value of megabytes over DevTools at a few megabytes a second, and reads and
        // parses several files side by side. The first file holds the value as JSON text with its
        // long texts and long lists left out; the others hold those texts in pieces and those lists
        // in slices of items, in order. A text is joined in the task of its last piece, so no one
        // task copies them all; a slice is parsed in its own task, so the page answers between them.
        if (part === 1) {
          const files = { got: new Array(value.files.length), left: value.files.length, scripts: [], texts: [], lists: [], isSlice: new Set() };
          for (const [path, from, count] of value.texts) files.texts.push({ path, from, count, left: count, text: '' });
          for (const [path, from, count] of value.lists || []) {
            files.lists.push({ path, from, count });
            for (let k = from; k < from + count; k++) files.isSlice.add(k);
          }
          loading.set(id, files);
          const at = document.head || document.documentElement;
          let i = 0;
          const fail = () => {
            for (const x of files.scripts) x.remove();
            if (loading.get(id) === files) loading.delete(id);
            if (pending.delete(id)) p[1]('the reply could not be read');
          };
          files.fail = fail;
          // Each script added starts a read of a few milliseconds: a few go in per task.
          const add = () => {
            if (loading.get(id) !== files) return;
            const until = performance.now() + 8;
            do {
              const s = document.createElement('script');
              s.src = value.files[i];
              s.onload = () => s.remove();
              s.onerror = fail;
              files.scripts.push(s);
              at.append(s);
            } while (++i < value.files.length && performance.now() < until);
            if (i < value.files.length) setTimeout(add, 0);
          };
          add();
          return;
        }
        if (part === 2) {
          const files = loading.get(id);
          if (!files || !(index >= 0 && index < files.got.length) || files.got[index] !== undefined) return;
          if (files.isSlice.has(index)) {
            try { value = JSON.parse(value); } catch (e) { files.fail(); return; }
            if (!Array.isArray(value)) { files.fail(); return; }
          }
          files.got[index] = value;
          const t = index && !files.isSlice.has(index) ? files.texts.find((x) => index >= x.from && index < x.from + x.count) : null;
          if (t && !--t.left) {
            t.text = files.got.slice(t.from, t.from + t.count).join('');
            files.got.fill('', t.from, t.from + t.count);
          }
          if (--files.left) return;
          for (const x of files.scripts) x.remove();
          loading.delete(id);
          pending.delete(id);
          let v;
          const put = (path, x) => {
            if (!path.length) { v = x; return; }
            let o = v;
            for (let k = 0; k < path.length - 1; k++) o = o[path[k]];
            o[path[path.length - 1]] = x;
          };
          try {
            v = JSON.parse(files.got[0]);
            // Lists first: a text may lie inside one of their items.
            for (const x of files.lists) {
              const items = [];
              for (let k = x.from; k < x.from + x.count; k++) for (const e of files.got[k]) items.push(e);
              put(x.path, items);
            }
            for (const x of files.texts) put(x.path, x.text);
          } catch (e) {
            p[1]('the reply could not be read');
            return;
          }
          p[0](v);
          return;
        }
        pending.delete(id);
        if (ok) p[0](value); else p[1](value);
      }
    });
    // Another document that reaches these functions (through window.top or a handed-over reference)
    // still shows in the stack: every caller must be a script of the program's own folder.
    const ownBase = location.href.replace(/[?#].*$/, '').replace(/[^/]*$/, '');
    const URLS = /\b(?:blob|data|about|javascript):[^\s)]*|\b[a-z][a-z0-9+.-]*:\/\/[^\s)]*/gi;
    const byOwnScripts = () => {
      const limit = Error.stackTraceLimit;
      Error.stackTraceLimit = Infinity;
      const stack = String(new Error().stack || '');
      Error.stackTraceLimit = limit;
      return (stack.match(URLS) || []).every((u) => u.startsWith(ownBase));
    };
    for (const name of names) {
      const fn = (...args) => new Promise((resolve, reject) => {
        if (!byOwnScripts()) { reject('refused: bound functions answer only the page'); return; }
        const id = ++seq;
        const onDone = name === 'kxSetDirty'
          ? (v) => { dirty = Number(args[0]) || 0; resolve(v); }
          : resolve;
        pending.set(id, [onDone, reject]);
        channel(JSON.stringify({id, name, args}));
      });
      Object.defineProperty(globalThis, name, {value: fn, enumerable: true});
    }
  }
  if (isTop) {
    addEventListener('beforeunload', (e) => {
      if (dirty > 0) { e.preventDefault(); e.returnValue = ''; }
    }, true);
    // The browser's own keys that would leave the page, reload it or open browser windows and pages;
    // the page's handlers have had the key first (this runs last, on the way back up).
    addEventListener('keydown', (e) => {
      const k = e.key.length === 1 ? e.key.toLowerCase() : e.key;
      const ctrl = e.ctrlKey && !e.altKey;
      // DevTools (F12, Ctrl+Shift+I, J, C) are not for the window either.
      if (k === 'F5' || k === 'F7' || k === 'F12' || k === 'BrowserBack' || k === 'BrowserForward' || k === 'BrowserRefresh' ||
          k === 'BrowserHome' || (e.altKey && !e.ctrlKey && (k === 'ArrowLeft' || k === 'ArrowRight' || k === 'Home')) ||
          (ctrl && ['r', 't', 'h', 'j', 'd', 'u', 'g'].includes(k)) ||
          (ctrl && e.shiftKey && ['n', 'b', 'o', 'Delete', 'q', 'm', 'a', 'i', 'j', 'c'].includes(k)))
        e.preventDefault();
    });
    addEventListener('message', (e) => {
      if (e.data && e.data[accelTag] === 'closeActive' && e.source && e.source !== window)
        window.kx && window.kx.closeActive();
    }, true);
  }
  addEventListener('keydown', (e) => {
    if (e.keyCode !== 0x57 && e.keyCode !== 0x73) return;
    if (!e.ctrlKey || e.altKey) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    if (e.repeat) return;
    if (isTop) { window.kx && window.kx.closeActive(); return; }
    try { window.top.postMessage({[accelTag]: 'closeActive'}, '*'); } catch (err) {}
  }, true);
})();)JS";

// Runs in a world of its own in each frame inside the page, also in those the browser keeps in
// another process (the PDF viewer and its page): the program's keys and the right-click go to the
// page instead of the browser, whose own shortcuts and menu would close the window, open browser
// windows or DevTools. @SEND@ is a JSON literal.
constexpr const char* kFrameScript = R"JS((() => {
  if (window === window.top) return;  // the page has its own keys
  const sendName = @SEND@;
  const send = globalThis[sendName];
  if (typeof send !== 'function') return;
  try { delete globalThis[sendName]; } catch (e) {}
  // Ctrl with these stays with the frame: text editing, moving about, and find (the PDF viewer has
  // its own, which the page's find bar points to).
  const EDITING = new Set(['c', 'x', 'v', 'a', 'z', 'y', 'f', 'g', 'Control', 'Shift', 'Meta', 'Alt', 'ArrowLeft',
    'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End', 'Backspace', 'Delete', 'Insert', '[', ']', '\\']);
  const BROWSER = new Set(['F5', 'F7', 'F11', 'F12', 'BrowserBack', 'BrowserForward', 'BrowserRefresh', 'BrowserHome',
    'BrowserSearch', 'BrowserFavorites']);
  addEventListener('keydown', (e) => {
    const k = e.key || '';
    const low = k.length === 1 ? k.toLowerCase() : k;
    const ctrl = e.ctrlKey || e.metaKey;
    let pass = false;
    if (ctrl && !e.altKey) pass = !EDITING.has(low) || (low === 'f' && e.shiftKey);  // Ctrl+Shift+F: the folder search
    else if (e.altKey && !ctrl) pass = low === 'ArrowLeft' || low === 'ArrowRight' || low === 'Home';
    else if (!ctrl && !e.altKey) pass = BROWSER.has(k);
    if (!pass) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    send(JSON.stringify({t: 'key', key: k, code: e.code || '', keyCode: e.keyCode | 0, ctrl: !!e.ctrlKey, meta: !!e.metaKey,
      shift: !!e.shiftKey, alt: !!e.altKey, repeat: !!e.repeat}));
  }, true);
  addEventListener('keyup', (e) => {
    if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key && !EDITING.has(e.key.length === 1 ? e.key.toLowerCase() : e.key)) {
      e.preventDefault();
      e.stopImmediatePropagation();
    }
  }, true);
  addEventListener('contextmenu', (e) => {
    e.preventDefault();
    e.stopImmediatePropagation();
    const a = e.target && e.target.closest ? e.target.closest('a[href], area[href]') : null;
    let text = '';
    try { text = String(getSelection() || ''); } catch (x) {}
    send(JSON.stringify({t: 'menu', href: a ? String(a.href) : '', text: text.slice(0, 1 << 20)}));
  }, true);
})();)JS";

// Replies at least this long as JSON reach the page as script files; a text in them this long or
// longer goes in pieces of at most kReplyPiece bytes, each a file of its own.
constexpr size_t kReplyByFile = 256 * 1024;
constexpr size_t kReplyPiece = 256 * 1024;
// A list of this many items or more whose JSON is at least kReplyPiece long goes in slices of items
// of about kReplyPiece bytes each, a file each.
constexpr size_t kReplyListItems = 256;

struct Call {
  std::string name;
  Json args;
  int64_t id;
  int64_t context;
};

class ChromiumHost final : public PageHost {
 public:
  ChromiumHost(const HostOptions& o) : opts_(o) {}
  ~ChromiumHost() override {
    if (pollId_) g_source_remove(pollId_);
    if (!replyDir_.empty()) (void)removeAll(replyDir_);
  }

  Status launch();
  Status bind(const std::vector<std::string>& names, CallFn onCall) override;
  Status navigate() override;
  void evaluate(const std::string& script) override;
  std::string browserVersion() const override { return version_; }
  pid_t browserPid() const override { return pid_; }
  Result<WindowBounds> windowBounds() override;
  Status setWindowBounds(const WindowBounds& b) override;
  std::optional<WindowBounds> lastBounds() const override { return last_; }
  void raise() override;
  void focusPage() override;
  void onCloseQuestion(std::function<bool()> ask) override { ask_ = std::move(ask); }
  void onClosing(std::function<void()> fn) override { closing_ = std::move(fn); }
  void close() override;
  void shutdown() override;
  bool gone() const override { return gone_; }

 private:
  void onEvent(const std::string& method, const Json& p, const std::string& session);
  void onBindingCalled(const Json& p);
  void onDocumentRequest(const Json& p);
  void closeStranger(const std::string& id, const std::string& url);
  // A page the browser opened by itself (a link clicked with Ctrl, Shift or the middle button in a
  // viewer): its document request is held, the link goes to the page, the page is closed.
  void strangerSeen(const std::string& id);
  void onBrowserRequest(const Json& p);
  void strangerRequest(const std::string& rid, const std::string& frame, const std::string& url);
  // A frame of the page in a process of its own (or a worker): held at its start until its keys
  // and right-clicks reach the page, then let go.
  void guardFrame(const std::string& session, bool waiting);
  void onFrameCall(const Json& p);
  void reply(int64_t context, int64_t id, bool ok, Json value);
  // Writes the scripts that hand the value of call id to the page; what the page needs to read
  // them ({"files": [file URL…], "texts": [[path, first file, files]…]}), or nullopt with the value
  // as it was.
  std::optional<Json> replyFiles(int64_t id, Json& value);
  std::string replyDir_;  // private folder of those scripts, made when first needed
  void schedulePump();
  static gboolean pump(gpointer self);
  void pollBounds();
  void runClosing();
  void targetGone();
  Result<int64_t> windowId();

  HostOptions opts_;
  pid_t pid_ = -1;
  std::unique_ptr<DevToolsPipe> dt_;
  std::string targetId_, session_, mainFrame_, mainURL_;
  std::string pageAsked_;          // the last address the main frame's own document asked to load
  std::set<std::string> closed_;   // page targets already being closed
  std::map<std::string, bool> strangers_;  // pages the browser opened -> their link was handed over
  std::set<std::string> frames_;   // sessions of the frames kept in other processes
  std::string frameSend_, frameWorld_;
  std::string version_ = "unknown";
  std::string channel_, settle_, accel_;
  CallFn onCall_;
  std::map<int64_t, std::string> defaultContexts_;  // default-world context id -> frame id
  std::deque<Call> calls_;
  bool busy_ = false, pumpScheduled_ = false;
  bool gone_ = false, closingRun_ = false, closeRequested_ = false, navigated_ = false, asking_ = false;
  int64_t windowId_ = -1;
  std::optional<WindowBounds> last_;
  unsigned pollId_ = 0;
  std::function<bool()> ask_;
  std::function<void()> closing_;
};

Status ChromiumHost::launch() {
  std::string exe = findChromium();
  if (exe.empty()) return fail("chromium was not found");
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
  spec.quietErr = true;
  auto child = spawnDevToolsChild(std::move(spec));
  if (!child) return fail(child.error());
  pid_ = child->child.pid;
  dt_ = std::make_unique<DevToolsPipe>(
      child->cmdWrite, child->repRead,
      [this](const std::string& m, const Json& p, const std::string& s) { onEvent(m, p, s); },
      [this] { targetGone(); });

  auto disc = dt_->call("Target.setDiscoverTargets", {{"discover", true}});
  if (!disc) return fail(disc.error());
  if (!uiWaitFor([&] { return !targetId_.empty() || dt_->closed(); }, std::chrono::seconds(30)) ||
      targetId_.empty())
    return fail("the browser opened no window");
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
  frameSend_ = randomName("mq");
  frameWorld_ = randomName("mq");
  // The page's commands go at once, in order, answered while the start page's renderer comes up.
  auto page = dt_->callAll({{"Page.enable", Json::object()},
                            {"Runtime.enable", Json::object()},
                            // Frames in other processes (the PDF viewer) are held at their start until
                            // their keys and menu are the page's (guardFrame).
                            {"Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}},
                            {"Runtime.addBinding", {{"name", frameSend_}, {"executionContextName", frameWorld_}}},
                            {"Page.addScriptToEvaluateOnNewDocument",
                             {{"source", replaceAll(kFrameScript, "@SEND@", jsonEncode(frameSend_))}, {"worldName", frameWorld_}}},
                            {"Page.getFrameTree", Json::object()}},
                           session_);
  if (!page) return fail(page.error());
  mainFrame_ = page->back()["frameTree"]["frame"].value("id", "");
  pollId_ = g_timeout_add_seconds(1, [](gpointer s) -> gboolean {
    static_cast<ChromiumHost*>(s)->pollBounds();
    return G_SOURCE_CONTINUE;
  }, this);
  pollBounds();
  return {};
}

Status ChromiumHost::bind(const std::vector<std::string>& names, CallFn onCall) {
  onCall_ = std::move(onCall);
  channel_ = randomName("mq");
  settle_ = randomName("mq");
  accel_ = randomName("mq");
  std::string script = kStartScript;
  script = replaceAll(script, "@CHANNEL@", jsonEncode(channel_));
  script = replaceAll(script, "@SETTLE@", jsonEncode(settle_));
  script = replaceAll(script, "@ACCEL@", jsonEncode(accel_));
  Json list = Json::array();
  for (auto& n : names) list.push_back(n);
  script = replaceAll(script, "@NAMES@", jsonEncode(list));
  script = replaceAll(script, "@PAGE@", jsonEncode(opts_.indexURL));
  auto r = dt_->callAll(
      {{"Runtime.addBinding", {{"name", channel_}}}, {"Page.addScriptToEvaluateOnNewDocument", {{"source", script}}}},
      session_);
  if (!r) return fail(r.error());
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

void ChromiumHost::closeStranger(const std::string& id, const std::string& url) {
  if (!closed_.insert(id).second) return;
  logf("WARN", "a new window or tab was opened (%s); it was closed", url);
  dt_->send("Target.closeTarget", {{"targetId", id}});
}

void ChromiumHost::strangerSeen(const std::string& id) {
  if (closed_.count(id) || strangers_.count(id)) return;
  strangers_[id] = false;
  // One that never asks for a document (nothing to hand over) goes all the same.
  struct Later {
    ChromiumHost* self;
    std::string id;
  };
  g_timeout_add(5000, [](gpointer d) -> gboolean {
    auto* l = static_cast<Later*>(d);
    if (!l->self->gone_ && l->self->dt_) l->self->closeStranger(l->id, "");
    delete l;
    return G_SOURCE_REMOVE;
  }, new Later{this, id});
}

void ChromiumHost::strangerRequest(const std::string& rid, const std::string& frame, const std::string& url) {
  dt_->send("Fetch.failRequest", {{"requestId", rid}, {"errorReason", "Aborted"}});
  bool& handed = strangers_[frame];
  bool first = !handed;
  handed = true;
  closeStranger(frame, url);
  // A link that the browser would have opened in a window of its own goes where a click on it goes.
  if (first && !url.empty()) evaluate("window.kx && window.kx.openLink && window.kx.openLink(" + jsonEncode(url) + ")");
}

void ChromiumHost::onBrowserRequest(const Json& p) {
  std::string rid = p.value("requestId", ""), frame = p.value("frameId", "");
  const Json& req = p.contains("request") ? p["request"] : Json::object();
  std::string url = req.value("url", "");
  if (frame == mainFrame_) {
    onDocumentRequest(p);
    return;
  }
  if (strangers_.count(frame) || closed_.count(frame)) {
    strangerRequest(rid, frame, url);
    return;
  }
  // A frame inside the page, or a page whose creation has not been reported yet: the browser knows.
  dt_->send("Target.getTargetInfo", {{"targetId", frame}}, "", [this, rid, frame, url](const Result<Json>& r) {
    if (gone_ || !dt_) return;
    const Json ti = r && r->contains("targetInfo") ? (*r)["targetInfo"] : Json::object();
    if (ti.value("type", "") == "page" && frame != targetId_) {
      strangerSeen(frame);
      strangerRequest(rid, frame, url);
      return;
    }
    dt_->send("Fetch.continueRequest", {{"requestId", rid}});
  });
}

void ChromiumHost::guardFrame(const std::string& sid, bool waiting) {
  if (sid.empty()) return;
  frames_.insert(sid);
  std::string script = replaceAll(kFrameScript, "@SEND@", jsonEncode(frameSend_));
  // The frame's own scripts never see the way out: it lives in a world of ours. Scripts for new
  // documents run only where the Page domain is on.
  dt_->send("Page.enable", Json::object(), sid);
  dt_->send("Runtime.enable", Json::object(), sid);
  dt_->send("Runtime.addBinding", {{"name", frameSend_}, {"executionContextName", frameWorld_}}, sid);
  dt_->send("Page.addScriptToEvaluateOnNewDocument", {{"source", script}, {"worldName", frameWorld_}}, sid);
  dt_->send("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}, sid);
  if (waiting) dt_->send("Runtime.runIfWaitingForDebugger", Json::object(), sid);
}

void ChromiumHost::onFrameCall(const Json& p) try {
  if (p.value("name", "") != frameSend_) return;
  auto pl = p.find("payload");
  if (pl == p.end() || !pl->is_string()) return;
  auto m = jsonDecode(pl->get_ref<const std::string&>());
  if (!m || !m->is_object()) return;
  std::string t = m->value("t", "");
  if (t == "key") {
    // Only what a key event carries, rebuilt here: the page hears the key as if it had been pressed there.
    std::string key = m->value("key", ""), code = m->value("code", "");
    if (key.empty() || key.size() > 32 || code.size() > 32) return;
    Json init = {{"key", key},         {"code", code},
                 {"keyCode", m->value("keyCode", 0)},
                 {"which", m->value("keyCode", 0)},
                 {"ctrlKey", m->value("ctrl", false)},
                 {"metaKey", m->value("meta", false)},
                 {"shiftKey", m->value("shift", false)},
                 {"altKey", m->value("alt", false)},
                 {"repeat", m->value("repeat", false)},
                 {"bubbles", true},   {"cancelable", true}};
    evaluate("(() => { const e = new KeyboardEvent('keydown', " + jsonEncode(init) +
             "); (document.activeElement || document.body || document).dispatchEvent(e); })()");
  } else if (t == "menu") {
    Json arg = {{"href", m->value("href", "")}, {"text", m->value("text", "")}};
    evaluate("window.kx && window.kx.frameMenu && window.kx.frameMenu(" + jsonEncode(arg) + ")");
  }
} catch (const std::exception&) {
  // A message of another shape is not ours.
}

void ChromiumHost::onDocumentRequest(const Json& p) {
  std::string rid = p.value("requestId", "");
  const Json& req = p.contains("request") ? p["request"] : Json::object();
  std::string url = req.value("url", "");
  bool leaves = navigated_ && p.value("frameId", "") == mainFrame_ && withoutFragment(url) != opts_.indexURL;
  if (!leaves) {
    dt_->send("Fetch.continueRequest", {{"requestId", rid}});
    return;
  }
  dt_->send("Fetch.failRequest", {{"requestId", rid}, {"errorReason", "Aborted"}});
  bool byPage = pageAsked_ == withoutFragment(url);
  pageAsked_.clear();
  if (byPage) {
    // The page's own links never leave it; this came from a document's script, form or link.
    logf("WARN", "the window was asked to leave the page for %s; it stayed", url);
    return;
  }
  // The browser itself asked: a link clicked in the PDF viewer. It goes where a document's link goes.
  logf("INFO", "a link in a viewer: %s", url);
  evaluate("window.kx && window.kx.openLink && window.kx.openLink(" + jsonEncode(url) + ")");
}

void ChromiumHost::onBindingCalled(const Json& p) {
  if (p.value("name", "") != channel_) return;
  int64_t ctx = p.contains("executionContextId") && p["executionContextId"].is_number_integer()
                    ? p["executionContextId"].get<int64_t>()
                    : -1;
  auto pl = p.find("payload");
  if (pl == p.end() || !pl->is_string()) return;
  auto payload = jsonDecode(pl->get_ref<const std::string&>());
  if (!payload || !payload->is_object()) return;
  Json& m = *payload;
  int64_t id = m.contains("id") && m["id"].is_number_integer() ? m["id"].get<int64_t>() : -1;
  std::string name = m.contains("name") && m["name"].is_string() ? m["name"].get<std::string>() : "";
  auto it = defaultContexts_.find(ctx);
  bool fromPage = it != defaultContexts_.end() && it->second == mainFrame_ && mainURL_ == opts_.indexURL;
  if (!fromPage) {
    std::string frame = it == defaultContexts_.end() ? "another world" : it->second == mainFrame_ ? mainURL_ : "a frame";
    logf("WARN", "bound call %q refused: it did not come from the page (%s)", name, frame);
    reply(ctx, id, false, "refused: bound functions answer only the page");
    return;
  }
  Json args = m.contains("args") && m["args"].is_array() ? std::move(m["args"]) : Json::array();
  calls_.push_back({std::move(name), std::move(args), id, ctx});
  schedulePump();
}

void ChromiumHost::reply(int64_t context, int64_t id, bool ok, Json value) {
  if (gone_ || !dt_ || id < 0) return;
  std::string fn = "function(i, o, v, t) { globalThis[" + jsonEncode(settle_) + "](i, o, v, t); }";
  auto send = [&](Json v, int part) {
    Json args = Json::array({Json{{"value", id}}, Json{{"value", ok}}});
    Json last = Json::object();
    last["value"] = std::move(v);
    args.push_back(std::move(last));
    args.push_back(Json{{"value", part}});
    dt_->send("Runtime.callFunctionOn",
              {{"functionDeclaration", fn}, {"executionContextId", context}, {"arguments", std::move(args)}, {"silent", true}},
              session_);
  };
  // A big reply is written as scripts for the page to load (its files are scripts of the same kind).
  if (ok && (value.is_string() ? value.get_ref<const std::string&>().size() >= kReplyByFile
                                : value.is_object() || value.is_array())) {
    if (auto files = replyFiles(id, value)) {
      send(std::move(*files), 1);
      return;
    }
  }
  send(std::move(value), 0);
}

std::optional<Json> ChromiumHost::replyFiles(int64_t id, Json& value) {
  // Long texts and long lists leave the value for files of their own; each leaves null and its
  // path behind. A list's items stay where they are (moving a value keeps its items in place), so
  // a text taken from inside an item is put back through the same pointer.
  struct Node {
    Json* at;
    size_t parent;  // index in nodes; npos for the value itself
    std::string key;  // in the parent when that is an object
    size_t index;   // in the parent when that is a list
    bool inList;    // inside a long list: its items are not cut again
  };
  constexpr size_t none = std::string::npos;
  std::vector<Node> nodes{{&value, none, "", 0, false}};
  std::vector<size_t> textNodes, listNodes;
  auto isLong = [](const Json& v) { return v.is_string() && v.get_ref<const std::string&>().size() >= kReplyPiece; };
  for (size_t n = 0; n < nodes.size(); n++) {
    Json* node = nodes[n].at;
    bool inList = nodes[n].inList;
    if (isLong(*node)) {
      textNodes.push_back(n);
    } else if (node->is_object()) {
      for (auto it = node->begin(); it != node->end(); ++it)
        if (isLong(*it) || it->is_structured()) nodes.push_back({&*it, n, it.key(), 0, inList});
    } else if (node->is_array()) {
      bool cut = !inList && node->size() >= kReplyListItems;
      if (cut) listNodes.push_back(n);
      for (size_t i = 0; i < node->size(); i++) {
        Json& e = (*node)[i];
        if (isLong(e) || e.is_structured()) nodes.push_back({&e, n, "", i, inList || cut});
      }
    }
  }
  auto pathOf = [&](size_t n) {
    std::vector<Json> up;
    for (; nodes[n].parent != none; n = nodes[n].parent)
      up.push_back(nodes[nodes[n].parent].at->is_array() ? Json(nodes[n].index) : Json(nodes[n].key));
    return Json(Json::array_t(up.rbegin(), up.rend()));
  };

  struct Taken {
    Json* at;
    std::string text;
  };
  std::vector<Taken> taken;
  struct Cut {
    Json* at;
    Json items;
  };
  std::vector<Cut> cuts;
  auto putBack = [&] {
    for (auto& c : cuts) *c.at = std::move(c.items);
    for (auto& t : taken) *t.at = std::move(t.text);
  };
  Json texts = Json::array(), lists = Json::array();
  std::vector<std::string> pieces;
  for (size_t n : textNodes) {
    Json* at = nodes[n].at;
    taken.push_back({at, std::move(at->get_ref<std::string&>())});
    *at = nullptr;
  }
  for (size_t k = 0; k < taken.size(); k++) {
    Taken& t = taken[k];
    // Cut between characters; text the encoder would mend is mended first, so the pieces join
    // to what one value would have been.
    if (!utf8Valid(t.text)) {
      std::string good;
      utf8AppendSanitized(good, t.text);
      t.text = std::move(good);
    }
    size_t first = pieces.size() + 1;
    std::string_view s = t.text;
    for (size_t at = 0; at < s.size();) {
      size_t end = std::min(s.size(), at + kReplyPiece);
      while (end < s.size() && end > at + 1 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end--;
      pieces.push_back(jsonEncodeReply(Json(std::string(s.substr(at, end - at)))));
      at = end;
    }
    texts.push_back(Json::array({pathOf(textNodes[k]), first, pieces.size() + 1 - first}));
  }
  // A long list goes in slices of its items, each read in a task of its own, so the page answers
  // its keys between them. Its texts are gone from it already.
  for (size_t n : listNodes) {
    Json* at = nodes[n].at;
    std::vector<std::string> slices;
    std::string slice = "[";
    size_t total = 0;
    for (const Json& e : *at) {
      std::string item = jsonEncodeReply(e);
      if (slice.size() > 1 && slice.size() + item.size() > kReplyPiece) {
        slice.push_back(']');
        total += slice.size();
        slices.push_back(std::move(slice));
        slice = "[";
      }
      if (slice.size() > 1) slice.push_back(',');
      slice += item;
    }
    slice.push_back(']');
    total += slice.size();
    slices.push_back(std::move(slice));
    if (total < kReplyPiece) continue;  // many small items: it stays in the value
    size_t first = pieces.size() + 1;
    for (auto& sl : slices) pieces.push_back(jsonEncodeReply(Json(std::move(sl))));
    lists.push_back(Json::array({pathOf(n), first, slices.size()}));
    cuts.push_back({at, std::move(*at)});
    *at = nullptr;
  }
  std::string valueText = jsonEncodeReply(value);
  if (taken.empty() && cuts.empty() && valueText.size() < kReplyByFile) return std::nullopt;

  if (replyDir_.empty()) {
    auto d = makeTempDir("mq-replies-");
    if (!d) {
      putBack();
      return std::nullopt;
    }
    replyDir_ = *d;
  }
  std::string call = "globalThis[" + jsonEncode(settle_) + "](" + std::to_string(id) + ", true, ";
  std::vector<std::string> paths, urls;
  auto write = [&](size_t index, std::string_view json) -> bool {
    std::string script = call;
    script.reserve(script.size() + json.size() + 16);
    script.append(json);
    script.append(", 2, ").append(std::to_string(index)).append(");\n");
    std::string path = replyDir_ + "/" + randomName("r") + ".js";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || !finishNewFile(fd, path, script)) return false;
    paths.push_back(path);
    urls.push_back(fileURL(path));
    return true;
  };
  bool written = write(0, jsonEncodeReply(Json(std::move(valueText))));
  for (size_t i = 0; written && i < pieces.size(); i++) written = write(i + 1, pieces[i]);
  if (!written) {
    for (const auto& p : paths) ::unlink(p.c_str());
    putBack();
    return std::nullopt;
  }
  // The page has read them long before; a page that never asks leaves nothing behind either.
  g_timeout_add_seconds(60, [](gpointer p) -> gboolean {
    auto* files = static_cast<std::vector<std::string>*>(p);
    for (const auto& f : *files) ::unlink(f.c_str());
    delete files;
    return G_SOURCE_REMOVE;
  }, new std::vector<std::string>(std::move(paths)));
  Json out = Json::object();
  out["files"] = std::move(urls);
  out["texts"] = std::move(texts);
  out["lists"] = std::move(lists);
  return out;
}

void ChromiumHost::schedulePump() {
  if (pumpScheduled_ || busy_ || calls_.empty()) return;
  pumpScheduled_ = true;
  g_idle_add(&ChromiumHost::pump, this);
}

gboolean ChromiumHost::pump(gpointer s) {
  auto* self = static_cast<ChromiumHost*>(s);
  self->pumpScheduled_ = false;
  if (self->busy_ || self->calls_.empty()) return G_SOURCE_REMOVE;
  Call c = std::move(self->calls_.front());
  self->calls_.pop_front();
  self->busy_ = true;
  int64_t ctx = c.context, id = c.id;
  self->onCall_(c.name, c.args, [self, ctx, id](Result<Json> r) {
    if (r) self->reply(ctx, id, true, std::move(*r));
    else self->reply(ctx, id, false, r.error().text());
  });
  self->busy_ = false;
  self->schedulePump();
  return G_SOURCE_REMOVE;
}

Result<int64_t> ChromiumHost::windowId() {
  if (windowId_ >= 0) return windowId_;
  auto r = dt_->call("Browser.getWindowForTarget", {{"targetId", targetId_}}, "", std::chrono::seconds(5));
  if (!r) return fail(r.error());
  windowId_ = r->value("windowId", int64_t(-1));
  return windowId_;
}

WindowBounds boundsFrom(const Json& b) {
  WindowBounds w;
  w.left = b.value("left", 0);
  w.top = b.value("top", 0);
  w.width = b.value("width", 0);
  w.height = b.value("height", 0);
  w.state = b.value("windowState", "normal");
  return w;
}

Result<WindowBounds> ChromiumHost::windowBounds() {
  if (gone_) return fail("the window is gone");
  auto r = dt_->call("Browser.getWindowForTarget", {{"targetId", targetId_}}, "", std::chrono::seconds(5));
  if (!r) return fail(r.error());
  windowId_ = r->value("windowId", int64_t(-1));
  WindowBounds b = boundsFrom(r->contains("bounds") ? (*r)["bounds"] : Json::object());
  last_ = b;
  return b;
}

Status ChromiumHost::setWindowBounds(const WindowBounds& b) {
  if (gone_) return fail("the window is gone");
  auto id = windowId();
  if (!id) return fail(id.error());
  Json bounds;
  if (b.state == "normal") {
    // A maximised window must be made normal before it can be moved.
    auto r = dt_->call("Browser.setWindowBounds", {{"windowId", *id}, {"bounds", {{"windowState", "normal"}}}});
    if (!r) return fail(r.error());
    bounds = {{"left", b.left}, {"top", b.top}, {"width", b.width}, {"height", b.height}};
  } else {
    bounds = {{"windowState", b.state}};
  }
  auto r = dt_->call("Browser.setWindowBounds", {{"windowId", *id}, {"bounds", bounds}});
  if (!r) return fail(r.error());
  pollBounds();
  return {};
}

void ChromiumHost::pollBounds() {
  if (gone_ || !dt_ || targetId_.empty()) return;
  dt_->send("Browser.getWindowForTarget", {{"targetId", targetId_}}, "", [this](const Result<Json>& r) {
    if (!r) return;
    const Json& j = *r;
    auto id = j.find("windowId");
    auto b = j.find("bounds");
    if (id == j.end() || b == j.end() || !id->is_number_integer()) return;
    windowId_ = id->get<int64_t>();
    last_ = boundsFrom(*b);
  });
}

void ChromiumHost::raise() {
  if (gone_) return;
  if (last_ && last_->state == "minimized") {
    if (auto id = windowId())
      dt_->send("Browser.setWindowBounds", {{"windowId", *id}, {"bounds", {{"windowState", "normal"}}}});
  }
  dt_->send("Page.bringToFront", Json::object(), session_);
}

void ChromiumHost::focusPage() {
  if (gone_) return;
  dt_->send("Page.bringToFront", Json::object(), session_);
  evaluate("window.focus()");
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

}  // namespace

std::string findChromium() {
  for (const char* n : {"chromium", "chromium-browser", "google-chrome"}) {
    std::string p = findOnPath(n);
    if (!p.empty()) return p;
  }
  return "";
}

Result<std::unique_ptr<PageHost>> PageHost::start(const HostOptions& opts) {
  auto h = std::make_unique<ChromiumHost>(opts);
  auto st = h->launch();
  if (!st) {
    h->shutdown();
    return fail(st.error());
  }
  return std::unique_ptr<PageHost>(std::move(h));
}

}  // namespace mq
