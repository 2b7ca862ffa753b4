// The page's bound calls: the globals that reach the program (made by the page's start script,
// page_start.js), its calls run one at a time, and their replies, a big one as script files the
// page reads.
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
#include "platform/page_start.h"

namespace mq::pagehost {
namespace {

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
  Json cfg = Json::object();
  cfg["channel"] = channel_;
  cfg["settle"] = settle_;
  cfg["accel"] = accel_;
  cfg["names"] = Json::array();
  for (auto& n : names) cfg["names"].push_back(n);
  cfg["page"] = opts_.indexURL;
  std::string script = pageStartScript(jsonEncode(cfg));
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
