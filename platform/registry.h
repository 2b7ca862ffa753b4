// The per-user registry store: keys with string values, matched without regard to ASCII case as
// the registry does, kept as one JSON file in the configuration folder and written atomically.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace mq {

// Key paths use "\" between their parts ("Software\Classes\.md"); the empty value name is the
// key's default value.
class RegTxn {
 public:
  // Creates the key (and its parents) and sets each value. An empty list only creates the key.
  void setValues(std::string_view key, const std::vector<std::pair<std::string, std::string>>& values);
  void createKey(std::string_view key);
  // Removes the key with every key below it; "the key does not exist" when it is missing.
  Status deleteTree(std::string_view key);
  // Removes one value; a missing key or value is an error the callers may ignore.
  Status deleteValue(std::string_view key, std::string_view name);

  bool keyExists(std::string_view key) const;
  std::optional<std::string> value(std::string_view key, std::string_view name) const;
  std::vector<std::string> valueNames(std::string_view key) const;
  std::vector<std::string> subKeys(std::string_view key) const;  // direct children, as written

 private:
  friend class Registry;
  struct Key {
    std::string path;  // as first written
    std::vector<std::pair<std::string, std::string>> values;
  };
  std::map<std::string, Key> keys_;  // by lower-cased path
  bool changed_ = false;
};

class Registry {
 public:
  explicit Registry(std::string file) : file_(std::move(file)) {}
  // The store of the current user: "registry.json" in the configuration folder.
  static Registry user();
  const std::string& file() const { return file_; }

  // Runs fn on the store under the one lock and writes the store once afterwards when it changed,
  // also when fn returns an error (what it did before the error stays, as in the registry).
  Status update(const std::function<Status(RegTxn&)>& fn);
  // Runs fn on a snapshot of the store under the lock; an unreadable store reads as empty.
  void read(const std::function<void(const RegTxn&)>& fn) const;

  Status setValues(std::string_view key, const std::vector<std::pair<std::string, std::string>>& values);
  Status deleteTree(std::string_view key);
  Status deleteValue(std::string_view key, std::string_view name);
  bool keyExists(std::string_view key) const;
  std::optional<std::string> value(std::string_view key, std::string_view name) const;

 private:
  Result<RegTxn> load() const;
  Status save(const RegTxn& t) const;
  std::string file_;
};

}  // namespace mq
