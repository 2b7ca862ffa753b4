// The page's bound calls: the globals that reach the program, its calls run one at a time, and
// their replies, a big one as script files the page reads.
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/str.h"
#include "platform/host_chromium.h"

namespace mq::pagehost {
namespace {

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

// Replies at least this long as JSON reach the page as script files; a text in them this long or
// longer goes in pieces of at most kReplyPiece bytes, each a file of its own.
constexpr size_t kReplyByFile = 256 * 1024;
constexpr size_t kReplyPiece = 256 * 1024;
// A list of this many items or more whose JSON is at least kReplyPiece long goes in slices of items
// of about kReplyPiece bytes each, a file each.
constexpr size_t kReplyListItems = 256;

}  // namespace

Status ChromiumHost::bind(const std::vector<std::string>& names, CallFn onCall) {
  onCall_ = std::move(onCall);
  for (std::string* name : {&channel_, &settle_, &accel_}) {
    auto n = secretName("mq");
    if (!n) return fail(n.error());
    *name = std::move(*n);
  }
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
    auto name = secretName("r");
    if (!name) return false;
    std::string path = replyDir_ + "/" + *name + ".js";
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

}  // namespace mq::pagehost
