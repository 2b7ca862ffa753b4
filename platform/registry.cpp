/*
 * Loads a tree of keys from a JSON file, lets a callback read or change it, and writes the whole
 * file back if something changed. The tree is a flat sorted map in which parents have entries of
 * their own, so a subtree is found by scanning for a path prefix. Registry keeps no tree between
 * calls: update and read load a fresh RegTxn under one lock, and the changed flag set by the
 * RegTxn methods decides whether update saves.
 */
#include "platform/registry.h"

#include <mutex>

#include "base/file.h"
#include "base/folders.h"
#include "base/format.h"
#include "base/json.h"
#include "base/str.h"

namespace mq {
namespace {

// One lock for every store of this process: the background refresh and the page's choice both
// read, change and write the whole file.
std::mutex& storeMutex() {
  // This mutex is not recursive: a callback running inside update or read must not call a Registry
  // method that loads the store, even on another file, because its thread already holds the lock.
  static std::mutex mu;
  return mu;
}

// "\\Software\\\\Classes\\" -> "Software\\Classes"
std::string normKey(std::string_view key) {
  std::string out;
  for (auto part : split(key, "\\")) {
    if (part.empty()) continue;
    if (!out.empty()) out += '\\';
    out += part;
  }
  return out;
}

// Only ASCII letters change, so the length stays the same; subKeys counts on that.
std::string fold(std::string_view s) { return toLowerAscii(s); }

}  // namespace

void RegTxn::createKey(std::string_view key) {
  std::string path = normKey(key);
  if (path.empty()) return;
  // Parents exist whenever a child does, as in the registry.
  size_t pos = 0;
  // For "Software\Classes\.md" the rounds add "Software", "Software\Classes" and then the full
  // path. A key that is already there keeps its first spelling and its values, and does not count
  // as a change.
  while (true) {
    size_t next = path.find('\\', pos);
    std::string sub = path.substr(0, next);
    auto [it, added] = keys_.try_emplace(fold(sub), Key{sub, {}});
    if (added) changed_ = true;
    if (next == std::string::npos) break;
    pos = next + 1;
  }
}

// A name that matches an existing one apart from case replaces its data but keeps the old
// spelling. Writing equal data leaves the changed flag alone, so it causes no save. An empty key
// path sets nothing.
void RegTxn::setValues(std::string_view key, const std::vector<std::pair<std::string, std::string>>& values) {
  createKey(key);
  auto it = keys_.find(fold(normKey(key)));
  if (it == keys_.end()) return;
  for (const auto& [name, data] : values) {
    bool found = false;
    for (auto& v : it->second.values) {
      if (iequalsAscii(v.first, name)) {
        if (v.second != data) changed_ = true;
        v.second = data;
        found = true;
        break;
      }
    }
    if (!found) {
      it->second.values.emplace_back(name, data);
      changed_ = true;
    }
  }
}

Status RegTxn::deleteTree(std::string_view key) {
  std::string k = fold(normKey(key));
  if (k.empty() || !keys_.contains(k)) return fail("the key does not exist");
  std::string prefix = k + "\\";
  // The subtree need not directly follow its root: "a-b" and "a.b" sort between "a" and "a\x",
  // since "-" and "." come before the backslash. Such neighbours are stepped over, and the scan
  // stops only at a key past the prefix that does not start with it.
  for (auto it = keys_.lower_bound(k); it != keys_.end();) {
    if (it->first == k || it->first.starts_with(prefix)) {
      it = keys_.erase(it);
      changed_ = true;
    } else if (it->first > prefix && !it->first.starts_with(prefix)) {
      break;
    } else {
      ++it;
    }
  }
  return {};
}

Status RegTxn::deleteValue(std::string_view key, std::string_view name) {
  auto it = keys_.find(fold(normKey(key)));
  if (it == keys_.end()) return fail("the key does not exist");
  auto& vals = it->second.values;
  for (auto v = vals.begin(); v != vals.end(); ++v) {
    if (iequalsAscii(v->first, name)) {
      // Erasing invalidates the loop's iterator, so the method returns at once. One erase is
      // enough, as setValues never adds a second name that differs only in case.
      vals.erase(v);
      changed_ = true;
      return {};
    }
  }
  return fail("the value does not exist");
}

bool RegTxn::keyExists(std::string_view key) const {
  std::string k = fold(normKey(key));
  return !k.empty() && keys_.contains(k);
}

std::optional<std::string> RegTxn::value(std::string_view key, std::string_view name) const {
  auto it = keys_.find(fold(normKey(key)));
  if (it == keys_.end()) return std::nullopt;
  for (const auto& v : it->second.values)
    if (iequalsAscii(v.first, name)) return v.second;
  return std::nullopt;
}

std::vector<std::string> RegTxn::valueNames(std::string_view key) const {
  std::vector<std::string> out;
  auto it = keys_.find(fold(normKey(key)));
  if (it != keys_.end())
    for (const auto& v : it->second.values) out.push_back(v.first);
  return out;
}

std::vector<std::string> RegTxn::subKeys(std::string_view key) const {
  std::vector<std::string> out;
  std::string prefix = fold(normKey(key)) + "\\";
  for (auto it = keys_.lower_bound(prefix); it != keys_.end() && it->first.starts_with(prefix); ++it) {
    // The map key is lower-cased, so the child's name is cut from the end of the written path, by
    // the length of the folded rest. For "software\classes\.md" under "Software\Classes" that is
    // the last three characters, ".md". A rest with another backslash belongs to a deeper key.
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    if (rest.find('\\') == std::string_view::npos)
      out.push_back(it->second.path.substr(it->second.path.size() - rest.size()));
  }
  return out;
}

Registry Registry::user() { return Registry(configDir() + "/registry.json"); }

Result<RegTxn> Registry::load() const {
  RegTxn t;
  // A store that was never written is an empty one, not an error.
  if (!pathExists(file_)) return t;
  auto text = readFile(file_, 64 << 20);
  if (!text) return fail(errorf("could not read the registry store: %w", text.error()));
  auto j = jsonDecode(*text);
  // Reported as an error rather than read as empty, so that update stops before it could write
  // over the damaged file.
  if (!j) return fail(errorf("the registry store %s is damaged: %w", file_, j.error()));
  const Json* keys = jfind(*j, "keys");
  if (!keys || !keys->is_object()) return t;
  for (const auto& [path, vals] : keys->items()) {
    std::string p = normKey(path);
    if (p.empty()) continue;
    t.createKey(p);
    if (!vals.is_object()) continue;
    std::vector<std::pair<std::string, std::string>> list;
    for (const auto& [name, data] : vals.items())
      if (data.is_string()) list.emplace_back(name, data.get<std::string>());
    t.setValues(p, list);
  }
  // Filling the tree went through createKey and setValues, which set the flag. Without this reset
  // every update would write the file, even one that changed nothing.
  t.changed_ = false;
  return t;
}

Status Registry::save(const RegTxn& t) const {
  Json keys = Json::object();
  for (const auto& [k, key] : t.keys_) {
    // A key without values is still written, as an empty object, so that it exists after the next
    // load.
    Json vals = Json::object();
    for (const auto& [name, data] : key.values) vals[name] = data;
    keys[key.path] = std::move(vals);
  }
  Json doc = Json::object();
  doc["keys"] = std::move(keys);
  size_t slash = file_.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st = mkdirPrivate(file_.substr(0, slash)); !st) return st;
  }
  return atomicWritePrivate(file_, jsonEncode(doc));
}

Status Registry::update(const std::function<Status(RegTxn&)>& fn) {
  // Held from the load to the save, so that another thread's change cannot fall between them and
  // be lost.
  std::lock_guard lock(storeMutex());
  auto t = load();
  if (!t) return fail(t.error());
  Status st = fn(*t);
  if (t->changed_) {
    // A failed write is returned in place of the callback's own status.
    if (auto w = save(*t); !w) return w;
  }
  return st;
}

void Registry::read(const std::function<void(const RegTxn&)>& fn) const {
  std::lock_guard lock(storeMutex());
  auto t = load();
  fn(t ? *t : RegTxn{});
}

// This and the two deletions below each load the store and write it at most once; several changes
// that belong together fit in one update call.
Status Registry::setValues(std::string_view key, const std::vector<std::pair<std::string, std::string>>& values) {
  return update([&](RegTxn& t) -> Status {
    t.setValues(key, values);
    return {};
  });
}

Status Registry::deleteTree(std::string_view key) {
  return update([&](RegTxn& t) { return t.deleteTree(key); });
}

Status Registry::deleteValue(std::string_view key, std::string_view name) {
  return update([&](RegTxn& t) { return t.deleteValue(key, name); });
}

// False can also mean that the store could not be read, since read then passes an empty tree.
bool Registry::keyExists(std::string_view key) const {
  bool out = false;
  read([&](const RegTxn& t) { out = t.keyExists(key); });
  return out;
}

std::optional<std::string> Registry::value(std::string_view key, std::string_view name) const {
  std::optional<std::string> out;
  read([&](const RegTxn& t) { out = t.value(key, name); });
  return out;
}

}  // namespace mq
