// What keeps the window the program's: its frame loads only the page, a page the browser opens by
// itself is closed (its link handed to the page), and frames in other processes give their keys
// and right-clicks to the page.
#include <exception>

#include "base/format.h"
#include "base/log.h"
#include "base/str.h"
#include "platform/host_chromium.h"

namespace mq::pagehost {
namespace {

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

}  // namespace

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

std::string ChromiumHost::frameScript() const { return replaceAll(kFrameScript, "@SEND@", jsonEncode(frameSend_)); }

void ChromiumHost::guardFrame(const std::string& sid, bool waiting) {
  if (sid.empty()) return;
  frames_.insert(sid);
  std::string script = frameScript();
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

}  // namespace mq::pagehost
