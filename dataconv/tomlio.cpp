#include "dataconv/tomlio.h"

// Nesting of every kind is refused with the program's one limit before the reader runs (depthScan
// below); the reader's own ceiling for nested values stands above it, so it never speaks first. The
// reader is compiled here, from its headers, with that ceiling.
#define TOML_HEADER_ONLY 1
#define TOML_MAX_NESTED_VALUES (::mq::kTOMLMaxDepth + 9)
#include <toml++/toml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/format.h"
#include "convcore/converter.h"
#include "dataconv/jsonio.h"
#include "dataconv/mapping.h"

namespace mq {

namespace {

// The key of a table path by its parent's number and its last key part.
std::string pathKey(uint32_t parent, std::string_view key) {
  std::string k(reinterpret_cast<const char*>(&parent), sizeof parent);
  k += key;
  return k;
}

// ---- How deep the document nests, before the reader builds it ----

// Follows the document's tables, keys and values far enough to know how deep the tree it states
// nests, without building it: the reader's own walk and teardown recurse a level a key, so a
// dotted header of many thousand keys must be refused before it is read.
class depthScan {
 public:
  explicit depthScan(std::string_view s) : s_(s) {}

  // The deepest table or array, the root table counted as 1; the scan stops once it passes limit,
  // and where the text is not TOML (the reader then refuses it there or before).
  size_t run(size_t limit) {
    limit_ = limit;
    while (max_ <= limit_) {
      skipBlank(true);
      if (i_ >= s_.size()) break;
      bool ok = s_[i_] == '[' ? header() : keyValue();
      if (!ok) break;
      // The rest of the line: blanks and a comment.
      skipBlank(false);
      if (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') break;
    }
    return max_;
  }
  // True when the whole text was followed.
  bool whole() const { return i_ >= s_.size(); }

 private:
  void reach(size_t depth) { max_ = std::max(max_, depth); }
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }

  // Blanks, and with lines also line ends and comments.
  void skipBlank(bool lines) {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t') {
        ++i_;
      } else if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (lines && (c == '\n' || c == '\r')) {
        ++i_;
      } else {
        break;
      }
    }
  }

  static bool bareChar(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c >= 0x80;
  }

  // A quoted text at i_ (any of the four forms); out, when given, gets a single-line one's inside.
  bool string(std::string* out) {
    char q = s_[i_];
    if (s_.substr(i_, 3) == std::string_view(q == '"' ? "\"\"\"" : "'''")) {
      i_ += 3;
      for (;;) {
        if (i_ >= s_.size()) return false;
        if (q == '"' && s_[i_] == '\\') {
          i_ += 2;
        } else if (s_[i_] == q && s_.substr(i_, 3) == std::string_view(q == '"' ? "\"\"\"" : "'''")) {
          i_ += 3;
          // Up to two quotes of the text itself may stand before the closing three.
          for (int k = 0; k < 2 && at(q); ++k) ++i_;
          return true;
        } else {
          ++i_;
        }
      }
    }
    ++i_;
    for (;;) {
      if (i_ >= s_.size() || s_[i_] == '\n') return false;
      char c = s_[i_++];
      if (c == q) return true;
      if (q == '"' && c == '\\' && i_ < s_.size()) {
        // Escapes only tell keys apart here, so each is kept as written.
        if (out) out->push_back(c);
        c = s_[i_++];
      }
      if (out) out->push_back(c);
    }
  }

  // One part of a key: bare or quoted.
  bool keyPart(std::string* out) {
    if (at('"') || at('\'')) return string(out);
    size_t b = i_;
    while (i_ < s_.size() && bareChar(static_cast<unsigned char>(s_[i_]))) ++i_;
    if (out) out->assign(s_.substr(b, i_ - b));
    return i_ > b;
  }

  // A dotted key; parts, when given, gets its parts' texts. Returns the count of parts, 0 when the
  // text is no key. Stops counting once the parts alone pass the limit.
  size_t key(std::vector<std::string>* parts) {
    size_t n = 0;
    std::string part;
    for (;;) {
      skipBlank(false);
      if (!keyPart(parts ? &part : nullptr)) return 0;
      if (parts) parts->push_back(std::move(part));
      if (++n > limit_) return n;
      skipBlank(false);
      if (!at('.')) return n;
      ++i_;
    }
  }

  // The path below parent named by key, made when new.
  uint32_t child(uint32_t parent, const std::string& key) {
    auto [it, fresh] = paths_.emplace(pathKey(parent, key), uint32_t(isArray_.size()));
    if (fresh) isArray_.push_back(false);
    return it->second;
  }

  // [a.b] or [[a.b]]: the table it names, inside the last entry of every array of tables on its way.
  bool header() {
    bool array = s_.substr(i_, 2) == "[[";
    i_ += array ? 2 : 1;
    std::vector<std::string> parts;
    size_t n = key(&parts);
    if (n == 0) return false;
    if (n > limit_) {
      reach(n + 1);
      return false;
    }
    if (!at(']') || (array && s_.substr(i_, 2) != "]]")) return false;
    i_ += array ? 2 : 1;
    size_t depth = 1;
    uint32_t node = 0;
    for (size_t k = 0; k < parts.size(); ++k) {
      node = child(node, parts[k]);
      if (array && k + 1 == parts.size()) isArray_[node] = true;
      // An array of tables is a list and, inside it, the entry's table.
      depth += isArray_[node] ? 2 : 1;
    }
    cur_ = depth;
    reach(depth);
    return true;
  }

  // key = value, in the table of the last header.
  bool keyValue() {
    size_t n = key(nullptr);
    if (n == 0) return false;
    reach(cur_ + n - 1);
    if (n > limit_) return false;
    skipBlank(false);
    if (!at('=')) return false;
    ++i_;
    return value(cur_ + n);
  }

  // A value whose list or inline table would stand at depth slot; its insides without recursion.
  bool value(size_t slot) {
    struct open {
      bool table;
      size_t depth;
    };
    std::vector<open> st;
    for (;;) {
      // A value is expected.
      skipBlank(!st.empty());
      if (i_ >= s_.size()) return false;
      char c = s_[i_];
      if (c == '[' || c == '{') {
        ++i_;
        st.push_back({c == '{', slot});
        reach(slot);
        if (slot > limit_) return false;
        skipBlank(true);
        if (at(c == '{' ? '}' : ']')) {
          ++i_;
          st.pop_back();
        } else if (c == '{') {
          if (!member(st.back().depth, slot)) return false;
          continue;
        } else {
          slot = st.back().depth + 1;
          continue;
        }
      } else if (c == '"' || c == '\'') {
        if (!string(nullptr)) return false;
      } else {
        size_t b = i_;
        while (i_ < s_.size() && std::string_view(",]}#\r\n").find(s_[i_]) == std::string_view::npos) ++i_;
        if (i_ == b) return false;
      }
      // A value is complete: close what ends here, until another value is due.
      for (;;) {
        if (st.empty()) return true;
        skipBlank(true);
        if (i_ >= s_.size()) return false;
        char k = s_[i_];
        open& o = st.back();
        if (k == (o.table ? '}' : ']')) {
          ++i_;
          st.pop_back();
          continue;
        }
        if (k != ',') return false;
        ++i_;
        skipBlank(true);
        if (o.table) {
          if (!member(o.depth, slot)) return false;
        } else if (at(']')) {
          continue;  // a trailing comma
        } else {
          slot = o.depth + 1;
        }
        break;
      }
    }
  }

  // key = inside an inline table at depth d; slot: where its value would stand.
  bool member(size_t d, size_t& slot) {
    size_t n = key(nullptr);
    if (n == 0) return false;
    reach(d + n - 1);
    if (d + n > limit_ + 1) return false;
    skipBlank(false);
    if (!at('=')) return false;
    ++i_;
    slot = d + n;
    return true;
  }

  std::string_view s_;
  size_t i_ = 0, limit_ = 0;
  size_t max_ = 1, cur_ = 1;
  // Every table path a header names, by its parent's number and its last key; the root is 0.
  std::unordered_map<std::string, uint32_t> paths_;
  std::vector<bool> isArray_ = {false};
};

// ---- Key order ----

// Table paths (array positions not counted) by number, the root being 0, each with its keys in the
// order the document first states them. Filled as the tables are converted, in document order, so
// each table's keys are placed by the order every table before it at its path has set.
struct keyOrder {
  struct svHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct path {
    std::unordered_map<std::string, size_t, svHash, std::equal_to<>> rank;  // a key's place in the order
  };
  std::unordered_map<std::string, uint32_t> ids;  // parent's number and key
  std::vector<path> paths = std::vector<path>(1);

  uint32_t child(uint32_t parent, std::string_view key) {
    auto [it, fresh] = ids.emplace(pathKey(parent, key), uint32_t(paths.size()));
    if (fresh) paths.emplace_back();
    return it->second;
  }
};

std::string two(int v) { return sfmt("%02d", v); }

std::string dateText(const toml::date& d) {
  return sfmt("%04d-%02d-%02d", int(d.year), int(d.month), int(d.day));
}

std::string timeText(const toml::time& t) {
  std::string s = two(t.hour) + ":" + two(t.minute) + ":" + two(t.second);
  if (t.nanosecond) {
    std::string f = std::to_string(t.nanosecond);
    f.insert(0, 9 - std::min<size_t>(9, f.size()), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s;
}

std::string offsetText(const toml::time_offset& o) {
  if (o.minutes == 0) return "Z";
  int m = o.minutes < 0 ? -o.minutes : o.minutes;
  return std::string(o.minutes < 0 ? "-" : "+") + two(m / 60) + ":" + two(m % 60);
}

class tomlConv {
 public:
  // The number of the table path below parent named key.
  uint32_t pathOf(uint32_t parent, std::string_view key) { return ko_.child(parent, key); }

  // path: the number of the table path the value stands at (a list's entries keep it). What is
  // converted is emptied at once: the reader's tree goes as ours grows.
  dValue conv(toml::node& n, uint32_t path) {
    if (auto* i = n.as_integer()) return dValue::number(std::to_string(i->get()));
    if (auto* b = n.as_boolean()) return dValue::boolean(b->get());
    if (auto* s = n.as_string()) return dValue::string(std::move(s->get()));
    if (auto* f = n.as_floating_point()) {
      double d = f->get();
      if (std::isnan(d)) return dValue::string("NaN");
      if (std::isinf(d)) return dValue::string(d > 0 ? "+Inf" : "-Inf");
      return dValue::number(optNumberText(d));
    }
    if (auto* d = n.as_date()) return dValue::string(dateText(d->get()));
    // Each kind keeps its form: a time of day has no date, and a local date-time at midnight is
    // still a date-time, so the text says what the file said.
    if (auto* t = n.as_time()) return dValue::string(timeText(t->get()));
    if (auto* dt = n.as_date_time()) {
      const toml::date_time& v = dt->get();
      std::string s = dateText(v.date) + "T" + timeText(v.time);
      if (v.offset) s += offsetText(*v.offset);
      return dValue::string(std::move(s));
    }
    if (auto* a = n.as_array()) {
      dValue l = dValue::list();
      l.items.reserve(a->size());
      for (auto& e : *a) l.items.push_back(conv(e, path));
      a->clear();
      return l;
    }
    if (auto* t = n.as_table()) return table(*t, path);
    return dValue();
  }

  dValue table(toml::table& t, uint32_t path) {
    // The table's keys where the document states them, then each placed by its path's order.
    std::vector<stated> keys;
    keys.reserve(t.size());
    for (auto& [k, v] : t) keys.push_back({k.source().begin.line, k.source().begin.column, &k, &v});
    std::sort(keys.begin(), keys.end(),
              [](const stated& a, const stated& b) { return std::tie(a.line, a.column) < std::tie(b.line, b.column); });
    auto& rank = ko_.paths[path].rank;
    for (auto& k : keys) {
      auto it = rank.find(k.key->str());
      k.rank = it != rank.end() ? it->second : rank.emplace(std::string(k.key->str()), rank.size()).first->second;
    }
    std::sort(keys.begin(), keys.end(), [](const stated& a, const stated& b) { return a.rank < b.rank; });
    dValue o = dValue::object();
    o.obj->entries.reserve(keys.size());
    for (const stated& k : keys) {
      uint32_t sub = k.value->is_table() || k.value->is_array() ? ko_.child(path, k.key->str()) : 0;
      std::string key(k.key->str());
      // Keys of one table are distinct.
      o.obj->append(std::move(key), conv(*k.value, sub));
    }
    t.clear();
    return o;
  }

 private:
  struct stated {
    uint32_t line, column;
    const toml::key* key;
    toml::node* value;
    size_t rank = 0;
  };
  keyOrder ko_;
};

bool bareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A number text TOML reads back as the same number: a double in range, and an integer only within
// 64 bits.
bool tomlNumberOK(const std::string& s) {
  double d;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  if (s.find_first_of(".eE") == std::string::npos) {
    int64_t i;
    auto ri = std::from_chars(s.data(), s.data() + s.size(), i);
    if (ri.ec != std::errc() || ri.ptr != s.data() + s.size()) return false;
  }
  return true;
}

template <class Sink>
void tomlTable(Sink& w, const std::string& header, const omap& o, size_t* asText) {
  std::vector<const std::pair<std::string, dValue>*> tables;
  std::string line;
  for (auto& e : o.entries) {
    if (e.second.kind == dValue::Object || d_isTableArray(e.second)) {
      tables.push_back(&e);
      continue;
    }
    line.clear();
    if (!d_tomlInline(e.second, line, asText)) continue;
    w.put(d_tomlKey(e.first));
    w.put(" = ");
    w.put(line);
    w.put('\n');
  }
  for (auto* e : tables) {
    std::string h = header.empty() ? d_tomlKey(e->first) : header + "." + d_tomlKey(e->first);
    if (e->second.kind == dValue::List) {
      for (auto& x : e->second.items) {
        w.put("\n[[");
        w.put(h);
        w.put("]]\n");
        tomlTable(w, h, *x.obj, asText);
      }
    } else {
      w.put("\n[");
      w.put(h);
      w.put("]\n");
      tomlTable(w, h, *e->second.obj, asText);
    }
  }
}

}  // namespace

namespace {

Status checkDepth(std::string_view text) {
  // The scan counts the root table, which the file never writes.
  if (depthScan(text).run(kTOMLMaxDepth + 1) > kTOMLMaxDepth + 1)
    return fail(errorf("the TOML file nests tables and lists deeper than the limit of %d", kTOMLMaxDepth));
  return {};
}

Result<toml::table> readTOML(std::string_view text, bool depthChecked = false) {
  if (!depthChecked)
    if (Status st = checkDepth(text); !st) return std::unexpected(st.error());
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    auto& b = e.source().begin;
    return fail(errorf("%s (line %d, column %d)", std::string(e.description()), b.line, b.column));
  }
}

}  // namespace

namespace {

// ---- A long array of tables, a piece at a time ----

// The reader's tree costs about twelve times its text, and ours is built beside it: a big document
// is mostly one array of tables ([[rows]] over and over), so such a text is read a piece at a time,
// each piece's tree converted and dropped before the next is read. The pieces are cut before lines
// that are just "[[name]]"; a cut inside a string or a list leaves the piece before it unclosed,
// which the reader refuses, and any piece it refuses, or a document whose pieces would meet
// anywhere but in that array, is read whole instead, so the value is always the whole read's.

// The name of the line at at when it is "[[name]]" with a bare name (blanks may follow); "" else.
std::string_view arrayHeaderName(std::string_view text, size_t at) {
  if (text.compare(at, 2, "[[") != 0) return {};
  size_t b = at + 2, e = b;
  while (e < text.size() && bareKeyChar(text[e])) ++e;
  if (e == b || text.compare(e, 2, "]]") != 0) return {};
  size_t i = e + 2;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i < text.size() && text[i] == '\r') ++i;
  if (i < text.size() && text[i] != '\n') return {};
  return text.substr(b, e - b);
}

// The starts of the lines "[[name]]" of the name most such lines have, in order; name gets it.
std::vector<size_t> arrayCuts(std::string_view text, std::string_view& name) {
  std::unordered_map<std::string_view, std::vector<size_t>> lines;
  for (size_t at = text.starts_with("\xEF\xBB\xBF") ? 3 : 0; at < text.size();) {
    if (std::string_view n = arrayHeaderName(text, at); !n.empty()) lines[n].push_back(at);
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  std::vector<size_t> cuts;
  name = {};
  for (auto& [n, at] : lines)
    if (at.size() > cuts.size() || (at.size() == cuts.size() && !at.empty() && at[0] < cuts[0])) {
      name = n;
      cuts = at;
    }
  return cuts;
}

std::optional<toml::table> readPiece(std::string_view piece) {
  try {
    return toml::parse(piece);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// The document read a piece of at least pieceBytes at a time, or nothing when it must be read whole.
std::optional<dValue> readInPieces(std::string_view text, size_t pieceBytes) {
  if (text.size() <= pieceBytes) return std::nullopt;
  std::string_view name;
  const std::vector<size_t> cuts = arrayCuts(text, name);
  if (cuts.empty()) return std::nullopt;
  const std::string array(name);
  // What stands before the array: its keys are the root's first.
  auto head = readPiece(text.substr(0, cuts[0]));
  if (!head || head->contains(array)) return std::nullopt;
  std::unordered_set<std::string> rootKeys;
  for (auto& [k, v] : *head) rootKeys.emplace(k.str());
  tomlConv c;
  dValue root = c.table(*head, 0);
  head.reset();
  const uint32_t at = c.pathOf(0, array);
  dValue list = dValue::list();
  // Tables after the array, each stated in one piece only: the root's last keys.
  std::vector<std::pair<std::string, dValue>> after;
  for (size_t k = 0; k < cuts.size();) {
    const size_t from = cuts[k];
    while (k < cuts.size() && cuts[k] - from < pieceBytes) ++k;
    const size_t to = k < cuts.size() ? cuts[k] : text.size();
    auto piece = readPiece(text.substr(from, to - from));
    if (!piece) return std::nullopt;
    toml::array* entries = (*piece)[array].as_array();
    if (!entries || !entries->is_array_of_tables()) return std::nullopt;
    for (auto& e : *entries) list.items.push_back(c.table(*e.as_table(), at));
    entries->clear();
    struct stated {
      uint32_t line, column;
      const toml::key* key;
      toml::node* value;
    };
    std::vector<stated> others;
    for (auto& [key, v] : *piece) {
      if (key.str() == array) continue;
      if (!rootKeys.emplace(key.str()).second) return std::nullopt;
      others.push_back({key.source().begin.line, key.source().begin.column, &key, &v});
    }
    std::sort(others.begin(), others.end(),
              [](const stated& a, const stated& b) { return std::tie(a.line, a.column) < std::tie(b.line, b.column); });
    for (const stated& o : others) {
      const uint32_t sub = o.value->is_table() || o.value->is_array() ? c.pathOf(0, o.key->str()) : 0;
      after.emplace_back(std::string(o.key->str()), c.conv(*o.value, sub));
    }
  }
  root.obj->append(array, std::move(list));
  for (auto& [k, v] : after) root.obj->append(std::move(k), std::move(v));
  return root;
}

Result<dValue> readTOMLValue(std::string_view text, size_t pieceBytes, bool* pieces) {
  if (pieces) *pieces = false;
  if (Status st = checkDepth(text); !st) return std::unexpected(st.error());
  if (auto v = readInPieces(text, pieceBytes)) {
    if (pieces) *pieces = true;
    return std::move(*v);
  }
  auto root = readTOML(text, true);
  if (!root) return std::unexpected(root.error());
  tomlConv c;
  return c.table(*root, 0);
}

}  // namespace

Result<dValue> d_parseTOMLPieces(std::string_view text, size_t pieceBytes, bool* pieces) {
  return readTOMLValue(text, pieceBytes, pieces);
}

Result<dValue> parseTOMLReleasing(std::string&& text) {
  if (Status st = checkDepth(text); !st) return std::unexpected(st.error());
  if (auto v = readInPieces(text, kTOMLPieceBytes)) {
    std::string().swap(text);
    return std::move(*v);
  }
  auto root = readTOML(text, true);
  // The reader's tree holds all the text says: the text can go before ours is built.
  std::string().swap(text);
  if (!root) return std::unexpected(root.error());
  tomlConv c;
  return c.table(*root, 0);
}

size_t d_tomlDepth(std::string_view text, bool* whole) {
  depthScan d(text);
  size_t n = d.run(SIZE_MAX - 1);
  if (whole) *whole = d.whole();
  return n;
}

bool d_isTableArray(const dValue& v) {
  if (v.kind != dValue::List || v.items.empty()) return false;
  for (auto& e : v.items)
    if (e.kind != dValue::Object) return false;
  return true;
}

bool d_tomlInline(const dValue& v, std::string& out, size_t* asText) {
  switch (v.kind) {
    case dValue::Null: return false;
    case dValue::Bool: out += v.b ? "true" : "false"; return true;
    case dValue::Number:
      if (tomlNumberOK(v.s)) {
        out += v.s;
      } else {
        out += d_tomlString(v.s);
        if (asText) ++*asText;
      }
      return true;
    case dValue::String: out += d_tomlString(v.s); return true;
    case dValue::Object: {
      bool any = false;
      std::string part;
      for (auto& [k, x] : v.obj->entries) {
        part.clear();
        if (!d_tomlInline(x, part, asText)) continue;
        out += any ? ", " : "{ ";
        out += d_tomlKey(k);
        out += " = ";
        out += part;
        any = true;
      }
      out += any ? " }" : "{}";
      return true;
    }
    case dValue::List: {
      out += '[';
      bool any = false;
      std::string part;
      for (auto& x : v.items) {
        part.clear();
        if (!d_tomlInline(x, part, asText)) continue;
        if (any) out += ", ";
        out += part;
        any = true;
      }
      out += ']';
      return true;
    }
  }
  return false;
}

std::string d_tomlKey(std::string_view k) {
  if (!k.empty() && std::all_of(k.begin(), k.end(), bareKeyChar)) return std::string(k);
  return d_tomlString(k);
}

std::string d_tomlString(std::string_view s) {
  std::string out;
  d_quoteEscaped(out, s, true);
  return out;
}

template <class Sink>
Status writeTOML(Sink& w, const dValue& v, size_t* asText) {
  if (v.kind == dValue::Object) {
    tomlTable(w, "", *v.obj, asText);
    return {};
  }
  // The wrapping table's one member is written by hand, so the value is not copied.
  std::string key = v.kind == dValue::List ? "rows" : "value";
  if (v.kind == dValue::List && d_isTableArray(v)) {
    for (auto& x : v.items) {
      w.put("\n[[rows]]\n");
      tomlTable(w, "rows", *x.obj, asText);
    }
    return {};
  }
  std::string line;
  if (d_tomlInline(v, line, asText)) {
    w.put(key);
    w.put(" = ");
    w.put(line);
    w.put('\n');
  }
  return {};
}

template <class Sink>
Status writeTOMLRows(Sink& w, const dRowTree& t, size_t* asText) {
  if ((*t.sheets)[0].T.Rows.empty()) {
    w.put("rows = []\n");
    return {};
  }
  t.each(0, [&](const dValue& row) {
    w.put("\n[[rows]]\n");
    tomlTable(w, "rows", *row.obj, asText);
  });
  return {};
}

template <class Sink>
Status writeTOMLList(Sink& w, const dListPath& at, bool tables, const dEachValue& each, size_t* asText) {
  // A list alone is the one member "rows" of the root; each object around it is a table of one member.
  const dListPath rows = {"rows"};
  const dListPath& keys = at.empty() ? rows : at;
  std::string h;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) h += '.';
    h += d_tomlKey(keys[i]);
    if (i + 1 == keys.size()) break;
    w.put("\n[");
    w.put(h);
    w.put("]\n");
  }
  if (tables)
    return each([&](const dValue& x) {
      w.put("\n[[");
      w.put(h);
      w.put("]]\n");
      tomlTable(w, h, *x.obj, asText);
    });
  w.put(d_tomlKey(keys.back()));
  w.put(" = [");
  bool any = false;
  std::string part;
  Status st = each([&](const dValue& x) {
    part.clear();
    if (!d_tomlInline(x, part, asText)) return;
    if (any) w.put(", ");
    w.put(part);
    any = true;
  });
  w.put("]\n");
  return st;
}

template Status writeTOMLList<outFile>(outFile&, const dListPath&, bool, const dEachValue&, size_t*);
template Status writeTOMLList<strSink>(strSink&, const dListPath&, bool, const dEachValue&, size_t*);
template Status writeTOMLRows<outFile>(outFile&, const dRowTree&, size_t*);
template Status writeTOMLRows<strSink>(strSink&, const dRowTree&, size_t*);
template Status writeTOML<outFile>(outFile&, const dValue&, size_t*);
template Status writeTOML<strSink>(strSink&, const dValue&, size_t*);

void d_noteTomlText(const convCtx& ctx, size_t n) {
  if (n == 1) ctx.note("1 number past what TOML holds (64-bit integers, doubles) is written as a string");
  else if (n > 1) ctx.note(sfmt("%d numbers past what TOML holds (64-bit integers, doubles) are written as strings", n));
}

}  // namespace mq
