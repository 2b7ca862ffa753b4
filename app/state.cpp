#include "app/state.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "app/app.h"
#include "base/file.h"
#include "base/path.h"

namespace mq {
namespace {

std::string stateFile(const App& app) { return joinPath(app.cfgDir, "state.json"); }

// Equal as JSON values: objects by their members, whatever their order.
bool same(const Json* a, const Json* b) {
  if (!a || !b) return a == b;
  if (a->is_object() && b->is_object()) {
    if (a->size() != b->size()) return false;
    for (auto it = a->begin(); it != a->end(); ++it) {
      auto o = b->find(it.key());
      if (o == b->end() || !same(&it.value(), &*o)) return false;
    }
    return true;
  }
  return *a == *b;
}

// A list changed here and there: what this window removed stays out, what the other removed goes,
// what the other added comes in before the element it stood before there (else at the end).
Json mergeList(const Json& b, const Json& m, const Json& t) {
  auto keys = [](const Json& list) {
    std::unordered_set<std::string> s;
    for (const auto& v : list) s.insert(jsonEncode(v));
    return s;
  };
  const auto inB = keys(b), inT = keys(t);
  std::vector<const Json*> out;
  std::unordered_set<std::string> inOut;
  for (const auto& v : m) {
    std::string k = jsonEncode(v);
    if (inB.count(k) && !inT.count(k)) continue;
    out.push_back(&v);
    inOut.insert(std::move(k));
  }
  // Each element added there, by the element of the result it stood before there.
  std::unordered_map<std::string, std::vector<const Json*>> before;
  std::vector<const Json*> pending;
  for (const auto& v : t) {
    std::string k = jsonEncode(v);
    if (inOut.count(k)) {
      auto& slot = before[k];
      slot.insert(slot.end(), pending.begin(), pending.end());
      pending.clear();
    } else if (!inB.count(k)) {
      pending.push_back(&v);
    }
  }
  Json r = Json::array();
  std::unordered_set<std::string> put;
  auto add = [&](const Json* v) {
    if (put.insert(jsonEncode(*v)).second) r.push_back(*v);
  };
  for (const Json* v : out) {
    if (auto f = before.find(jsonEncode(*v)); f != before.end()) {
      for (const Json* a : f->second) add(a);
      before.erase(f);
    }
    r.push_back(*v);
  }
  for (const Json* a : pending) add(a);
  return r;
}

// Nesting deeper than this is taken as this window has it.
constexpr int kMergeDepth = 32;

// The three-way merge of one value: base (what this window started from), mine (what it holds now)
// and theirs (what is on disk now); null pointers are absent values.
std::optional<Json> merge(const Json* b, const Json* m, const Json* t, int depth) {
  auto val = [](const Json* v) { return v ? std::optional<Json>(*v) : std::nullopt; };
  if (same(m, b)) return val(t);
  if (same(t, b)) return val(m);
  if (!m || !t || depth >= kMergeDepth) return val(m);
  if (m->is_object() && t->is_object() && (!b || b->is_object())) {
    Json r = Json::object();
    auto at = [](const Json* o, const std::string& k) -> const Json* {
      if (!o) return nullptr;
      auto f = o->find(k);
      return f == o->end() ? nullptr : &*f;
    };
    for (auto it = m->begin(); it != m->end(); ++it)
      if (auto v = merge(at(b, it.key()), &it.value(), at(t, it.key()), depth + 1)) r[it.key()] = std::move(*v);
    for (auto it = t->begin(); it != t->end(); ++it)
      if (!m->contains(it.key()))
        if (auto v = merge(at(b, it.key()), nullptr, &it.value(), depth + 1)) r[it.key()] = std::move(*v);
    return r;
  }
  if (m->is_array() && t->is_array() && (!b || b->is_array())) return mergeList(b ? *b : Json::array(), *m, *t);
  return val(m);
}

// Held while the file is read, merged and written, so two windows never interleave.
class StateLock {
 public:
  explicit StateLock(const App& app) {
    std::string p = joinPath(app.cfgDir, "state.lock");
    fd_ = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~StateLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

std::optional<Json> readState(const App& app) {
  auto text = readFile(stateFile(app));
  if (!text) return std::nullopt;
  auto v = jsonDecode(*text);
  if (!v || v->is_discarded()) return std::nullopt;
  return *v;
}

Json mergeState(const Json& base, const Json& mine, const Json& theirs) {
  auto r = merge(&base, &mine, &theirs, 0);
  return r ? *r : mine;
}

Json kxStateGet(App& app, bool peek) {
  Json v = readState(app).value_or(Json::object());
  // The base of this page's next write (a process that never read writes its value whole). A peek
  // leaves it: what the page takes from it counts as its own change against what it wrote last.
  if (!peek || !app.stateBase) app.stateBase = jsonEncode(v);
  return v;
}

Result<bool> kxStateSet(App& app, Json value) {
  if (value.is_discarded()) return fail("invalid state");
  if (auto back = jsonDecode(jsonEncode(value)); !back) return fail("invalid state");
  StateLock lock(app);
  // Another window may have written since: what it changed stays unless this one changed it too.
  Json out = value;
  if (app.stateBase)
    if (auto base = jsonDecode(*app.stateBase); base)
      if (auto disk = readState(app)) out = mergeState(*base, value, *disk);
  if (auto st = atomicWritePrivate(stateFile(app), jsonEncode(out)); !st) return fail(st.error());
  app.stateBase = jsonEncode(value);
  return true;
}

}  // namespace mq
