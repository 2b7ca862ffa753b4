#include "dataconv/yamlio.h"

#include <libfyaml.h>
#include <re2/re2.h>

#include <charconv>
#include <functional>
#include <memory>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "base/format.h"
#include "base/str.h"
#include "convcore/converter.h"
#include "dataconv/jsonio.h"
#include "dataconv/mapping.h"

namespace mq {

namespace {

const Error& errYAMLDepth() {
  static const Error e(errorf("the YAML file nests deeper than the limit of %d", kYAMLMaxDepth));
  return e;
}

std::string shortTag(const std::string& tag) {
  static constexpr std::string_view kStd = "tag:yaml.org,2002:";
  if (tag.compare(0, kStd.size(), kStd) == 0) return "!!" + tag.substr(kStd.size());
  return tag;
}

std::string_view tokenText(fy_token* t) {
  if (!t) return {};
  size_t n = 0;
  const char* p = fy_token_get_text(t, &n);
  return p ? std::string_view(p, n) : std::string_view();
}

// The tag of a node: its own, in short form, or "?" for a plain scalar and "!" for any other
// untagged node, as the resolver expects them.
std::string tagOf(fy_token* tag, bool plain) {
  if (tag) return shortTag(std::string(tokenText(tag)));
  return plain ? "?" : "!";
}

bool allOf(std::string_view s, bool (*ok)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}
bool isDec(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return hexDigit(c) >= 0; }
bool isOct(char c) { return c >= '0' && c <= '7'; }
bool isBin(char c) { return c == '0' || c == '1'; }

// True when s from i on is empty or an exponent ( [eE] [-+]? [0-9]+ ) and nothing more.
bool exponentEnds(std::string_view s, size_t i) {
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t e = i;
    while (i < s.size() && isDec(s[i])) ++i;
    if (i == e) return false;
  }
  return i == s.size();
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool coreFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t intStart = i;
  while (i < s.size() && isDec(s[i])) ++i;
  bool intDigits = i > intStart;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t f = i;
    while (i < s.size() && isDec(s[i])) ++i;
    if (!intDigits && i == f) return false;
  } else if (!intDigits) {
    return false;
  }
  return exponentEnds(s, i);
}

// The number text kept as written: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool jsonLikeNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && isDec(s[i])) ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    size_t f = ++i;
    while (i < s.size() && isDec(s[i])) ++i;
    if (i == f) return false;
  }
  return exponentEnds(s, i);
}

// The digits of an integer (sign, then 0x, 0o or 0b, or none), and its base; false when the text is
// no integer.
bool intParts(std::string_view s, bool& neg, std::string_view& digits, int& base) {
  neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) base = 8;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) base = 2;
  if (base != 10) s.remove_prefix(2);
  bool (*ok)(char) = base == 16 ? isHex : base == 8 ? isOct : base == 2 ? isBin : isDec;
  digits = s;
  return allOf(s, ok);
}

// Signed, then unsigned 64-bit; decimal, 0x, 0o or 0b. Empty when the text is no integer in range.
std::string decodeInt(std::string_view s) {
  bool neg;
  std::string_view d;
  int base;
  if (!intParts(s, neg, d, base)) return {};
  uint64_t v = 0;
  auto r = std::from_chars(d.data(), d.data() + d.size(), v, base);
  if (r.ec != std::errc() || r.ptr != d.data() + d.size()) return {};
  if (neg) {
    if (v > uint64_t(1) << 63) return {};
    if (v == 0) return "0";
    return "-" + std::to_string(v);
  }
  return std::to_string(v);
}

// Digits of another base than ten that an integer may have: turning them into decimal takes time
// growing with the square of their count.
constexpr size_t kYAMLMaxRadixDigits = 10000;

// An integer of any size in decimal (its sign kept, leading zeros dropped); empty when the text is no
// integer or has more digits of another base than ten than kYAMLMaxRadixDigits.
std::string decodeBigInt(std::string_view s) {
  bool neg;
  std::string_view d;
  int base;
  if (!intParts(s, neg, d, base)) return {};
  std::string out;
  if (base == 10) {
    size_t z = d.find_first_not_of('0');
    out = z == std::string_view::npos ? "0" : std::string(d.substr(z));
  } else {
    if (d.size() > kYAMLMaxRadixDigits) return {};
    // Little-endian limbs of nine decimal digits, times the base and plus each digit in turn.
    std::vector<uint32_t> limbs;
    for (char c : d) {
      uint64_t carry = uint64_t(hexDigit(c));
      for (uint32_t& l : limbs) {
        uint64_t x = uint64_t(l) * uint64_t(base) + carry;
        l = uint32_t(x % 1000000000u);
        carry = x / 1000000000u;
      }
      if (carry) limbs.push_back(uint32_t(carry));
    }
    if (limbs.empty()) {
      out = "0";
    } else {
      out = std::to_string(limbs.back());
      for (size_t i = limbs.size() - 1; i-- > 0;) {
        std::string part = std::to_string(limbs[i]);
        out.append(9 - part.size(), '0');
        out += part;
      }
    }
  }
  if (neg && out != "0") out.insert(0, 1, '-');
  return out;
}

// A copy of a value (an alias stands for its anchored node converted afresh); the reader's depth
// limit bounds the recursion.
dValue cloneValue(const dValue& v) {
  switch (v.kind) {
    case dValue::Null: return dValue();
    case dValue::Bool: return dValue::boolean(v.b);
    case dValue::Number: return dValue::number(v.s);
    case dValue::String: return dValue::string(v.s);
    case dValue::List: {
      dValue l = dValue::list();
      l.items.reserve(v.items.size());
      for (auto& e : v.items) l.items.push_back(cloneValue(e));
      return l;
    }
    case dValue::Object: {
      dValue o = dValue::object(v.obj->isAuto);
      o.obj->entries.reserve(v.obj->entries.size());
      for (auto& [k, x] : v.obj->entries) o.obj->append(k, cloneValue(x));
      return o;
    }
  }
  return dValue();
}

// A list of plain scalars reads "[a 1]"; anything else takes its compact JSON text.
std::string renderKey(const dValue& v) {
  if (v.kind == dValue::List) {
    bool simple = true;
    for (auto& e : v.items)
      if (e.kind != dValue::String && e.kind != dValue::Number && e.kind != dValue::Bool) simple = false;
    if (simple) {
      std::string s = "[";
      for (size_t j = 0; j < v.items.size(); ++j) {
        if (j) s += ' ';
        s += d_scalarString(v.items[j]);
      }
      return s + "]";
    }
  }
  if (v.isScalar()) return d_scalarString(v);
  strSink w;
  (void)writeJSONAt(w, v, false, 0);
  return w.s;
}

// A scalar's value by its tag: "?" for a plain one (resolved by the core schema), "!" for any
// other untagged one.
dValue scalarValue(std::string_view tag, const std::string& text) {
  if (tag == "?") tag = d_yamlResolve(text);
  if (tag == "!!int") {
    // An integer of any size stays a number; only one that needs too long a conversion, or a text
    // that is no integer, is a string.
    std::string d = decodeInt(text);
    if (d.empty()) d = decodeBigInt(text);
    return d.empty() ? dValue::string(text) : dValue::number(std::move(d));
  }
  if (tag == "!!bool") {
    if (text == "true" || text == "True" || text == "TRUE") return dValue::boolean(true);
    if (text == "false" || text == "False" || text == "FALSE") return dValue::boolean(false);
    return dValue::string(text);
  }
  if (tag == "!!null") return dValue();
  if (tag == "!!float") {
    if (jsonLikeNumber(text)) return dValue::number(text);
    std::string_view s = text;
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    double d = 0;
    if (!coreFloat(s)) return dValue::string(text);
    auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    if (r.ptr != s.data() + s.size() || !std::isfinite(d)) return dValue::string(text);
    return dValue::number(optNumberText(d));
  }
  return dValue::string(text);
}

// The first document's tree, built from the parser's events as they come: each node's value is made
// when it is complete and goes straight into the collection that holds it, so no second tree of the
// document is ever held. The first fault (an alias without its anchor, or of a node it stands in,
// nesting past the limit) stops the read; aliases past the budget stop the building, and the rest
// is only counted, for the refusal.
class builder {
 public:
  static constexpr uint64_t kInfinite = uint64_t(1) << 62;
  enum kind : uint8_t { Seq, Map };
  Error err;
  bool any = false;     // the document has content
  dValue root;
  uint64_t expanded = 0;  // nodes aliases added, beyond the alias nodes themselves
  bool over() const { return expanded > kYAMLAliasBudget; }

  // where: the alias's line and column, counted from 1.
  void alias(std::string_view name, std::pair<int, int> where) {
    auto it = anchors_.find(name);
    if (it == anchors_.end()) {
      err = errorf("YAML syntax error on line %d, column %d: undefined alias *%s", where.first, where.second, name);
      return;
    }
    const anchored& a = it->second;
    if (a.open) {
      err = errorf("YAML syntax error on line %d, column %d: the alias *%s stands inside the node it names",
                   where.first, where.second, name);
      return;
    }
    // The alias adds a step: what it names may stand deeper here than where it was written.
    if (depth() + 1 + a.height > size_t(kYAMLMaxDepth)) {
      err = errYAMLDepth();
      return;
    }
    // The alias node stands for all the nodes of what it names: it adds all but itself.
    expanded = std::min(kInfinite, expanded + a.size - 1);
    node n;
    n.size = a.size;
    n.height = a.height + 1;
    n.scalar = a.scalar;
    n.raw = a.raw;
    if (!over()) n.v = cloneValue(a.v);
    complete(std::move(n), {});
  }
  void scalar(std::string tag, std::string text, std::string_view anchor) {
    if (!checkDepth()) return;
    node n;
    n.scalar = true;
    n.merge = (tag == "?" && text == "<<") || tag == "!!merge";
    if (!over()) n.v = scalarValue(tag, text);
    n.raw = std::move(text);
    complete(std::move(n), anchor);
  }
  void open(kind k, std::string_view anchor) {
    if (!checkDepth()) return;
    frame f;
    f.map = k == Map;
    f.v = f.map ? dValue::object() : dValue::list();
    f.anchor.assign(anchor);
    // A name anchored again names the later node from there on; while it is open, an alias of it
    // stands inside it.
    if (!anchor.empty()) anchors_[f.anchor] = anchored{.open = true};
    open_.push_back(std::move(f));
  }
  void close() {
    frame f = std::move(open_.back());
    open_.pop_back();
    node n;
    n.size = f.size;
    n.height = f.height;
    if (f.map) {
      f.v.obj->entries.shrink_to_fit();
    } else {
      f.v.items.shrink_to_fit();
    }
    n.v = std::move(f.v);
    complete(std::move(n), f.anchor);
  }

 private:
  struct node {
    dValue v;
    uint64_t size = 1;    // nodes it stands for, aliases followed
    size_t height = 0;    // levels below it
    bool scalar = false;  // raw: its text as written
    bool merge = false;   // the merge key "<<"
    std::string raw;
  };
  struct anchored {
    bool open = false;
    dValue v;
    uint64_t size = 1;
    size_t height = 0;
    bool scalar = false;
    std::string raw;
  };
  struct frame {
    bool map = false;
    dValue v;
    uint64_t size = 1;
    size_t height = 0;
    std::string anchor;
    bool haveKey = false, keyMerge = false;
    std::string key;
  };

  // The document is depth 0, its content 1, and each node inside a collection one more.
  size_t depth() const { return open_.size() + 1; }
  bool checkDepth() {
    if (depth() > size_t(kYAMLMaxDepth)) err = errYAMLDepth();
    return err.empty();
  }

  void complete(node n, std::string_view anchor) {
    if (!anchor.empty()) {
      anchored& a = anchors_[std::string(anchor)];
      a = anchored{.open = false, .v = over() ? dValue() : cloneValue(n.v), .size = n.size, .height = n.height,
                   .scalar = n.scalar, .raw = n.raw};
    }
    if (open_.empty()) {
      // Only the first document's content is kept; the caller stops at its end.
      if (!any) root = std::move(n.v);
      any = true;
      return;
    }
    frame& f = open_.back();
    f.size = std::min(kInfinite, f.size + n.size);
    f.height = std::max(f.height, n.height + 1);
    if (!f.map) {
      f.v.items.push_back(std::move(n.v));
      return;
    }
    if (!f.haveKey) {
      // A scalar key (or an alias of one) is its text as written; any other is its value's text.
      f.key = n.scalar ? std::move(n.raw) : renderKey(n.v);
      f.keyMerge = n.merge;
      f.haveKey = true;
      return;
    }
    f.haveKey = false;
    if (over()) return;
    if (f.keyMerge) {
      // Each source that is an object lends the keys the mapping does not hold yet, in its order;
      // the earlier source wins.
      auto lend = [&](dValue& src) {
        if (src.kind != dValue::Object) return;
        for (auto& [key, member] : src.obj->entries)
          if (!f.v.obj->find(key)) f.v.obj->set(key, std::move(member));
      };
      if (n.v.kind == dValue::List) {
        for (auto& src : n.v.items) lend(src);
      } else {
        lend(n.v);
      }
      return;
    }
    f.v.obj->set(std::move(f.key), std::move(n.v));
  }

  std::vector<frame> open_;
  struct svHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, anchored, svHash, std::equal_to<>> anchors_;
};

// Reads the one document of the text into b. The parser's first error comes back with its line and column.
Status readFirstDocument(std::string_view text, builder& b) {
  // The parser takes a NUL for the end of the text; YAML allows none, escaped ones aside.
  if (size_t z = text.find('\0'); z != std::string_view::npos) {
    size_t start = text.rfind('\n', z);
    start = start == std::string_view::npos ? 0 : start + 1;
    size_t line = 1 + size_t(std::count(text.begin(), text.begin() + ptrdiff_t(start), '\n')), col = 1;
    for (size_t i = start; i < z; ++i) col += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    return fail(
        errorf("YAML syntax error on line %d, column %d: a NUL character, which YAML does not allow", line, col));
  }
  fy_diag_cfg dc;
  fy_diag_cfg_default(&dc);
  dc.fp = nullptr;
  dc.output_fn = [](fy_diag*, void*, const char*, size_t) {};
  std::unique_ptr<fy_diag, void (*)(fy_diag*)> diag(fy_diag_create(&dc), fy_diag_destroy);
  if (!diag) return fail(Error("cannot read YAML: out of memory"));
  fy_diag_set_collect_errors(diag.get(), true);
  fy_parse_cfg cfg{};
  cfg.flags = fy_parse_cfg_flags(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2);
  cfg.diag = diag.get();
  std::unique_ptr<fy_parser, void (*)(fy_parser*)> p(fy_parser_create(&cfg), fy_parser_destroy);
  if (!p || fy_parser_set_string(p.get(), text.data(), text.size()) != 0) return fail(Error("cannot read YAML: out of memory"));
  // After the first document the rest is only looked at: a later one with content is refused, not
  // dropped (an empty one, a stray "---" at the end, holds nothing).
  bool first = true;
  for (;;) {
    fy_event* e = fy_parser_parse(p.get());
    if (!e) break;
    std::unique_ptr<fy_event, std::function<void(fy_event*)>> hold(e, [&](fy_event* x) { fy_parser_event_free(p.get(), x); });
    if (!first) {
      const bool content = e->type == FYET_SEQUENCE_START || e->type == FYET_MAPPING_START || e->type == FYET_ALIAS ||
                           (e->type == FYET_SCALAR && (!tokenText(e->scalar.value).empty() ||
                                                       fy_token_scalar_style(e->scalar.value) != FYSS_PLAIN ||
                                                       e->scalar.tag));
      if (content) return fail(Error("the file holds more than one YAML document"));
      continue;
    }
    switch (e->type) {
      case FYET_DOCUMENT_END: first = false; break;
      case FYET_SCALAR: {
        bool plain = fy_token_scalar_style(e->scalar.value) == FYSS_PLAIN;
        b.scalar(tagOf(e->scalar.tag, plain), std::string(tokenText(e->scalar.value)), tokenText(e->scalar.anchor));
        break;
      }
      case FYET_ALIAS: {
        // The token is the name; the "*" stands just before it.
        const fy_mark* m = fy_token_start_mark(e->alias.anchor);
        b.alias(tokenText(e->alias.anchor), m ? std::pair(m->line + 1, std::max(1, m->column)) : std::pair(0, 0));
        break;
      }
      case FYET_SEQUENCE_START:
        b.open(builder::Seq, tokenText(e->sequence_start.anchor));
        break;
      case FYET_MAPPING_START:
        b.open(builder::Map, tokenText(e->mapping_start.anchor));
        break;
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END: b.close(); break;
      default: break;
    }
    if (!b.err.empty()) return fail(b.err);
  }
  if (fy_parser_get_stream_error(p.get())) {
    void* it = nullptr;
    if (fy_diag_error* de = fy_diag_errors_iterate(diag.get(), &it))
      return fail(errorf("YAML syntax error on line %d, column %d: %s", de->line, de->column, de->msg ? de->msg : "?"));
    return fail(Error("YAML syntax error"));
  }
  return {};
}

}  // namespace

std::string_view d_yamlResolve(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return "!!null";
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") return "!!bool";
  std::string_view u = s;
  if (!u.empty() && (u[0] == '-' || u[0] == '+')) u.remove_prefix(1);
  if (allOf(u, isDec)) return "!!int";
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && allOf(s.substr(2), isOct)) return "!!int";
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && allOf(s.substr(2), isHex)) return "!!int";
  if (coreFloat(s)) return "!!float";
  if (u == ".inf" || u == ".Inf" || u == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN") return "!!float";
  return "!!str";
}

Result<dValue> parseYAML(std::string_view text) {
  builder b;
  if (auto st = readFirstDocument(text, b); !st) return std::unexpected(st.error());
  if (b.expanded >= builder::kInfinite - 1)
    return fail(errorf("the YAML file's aliases expand too far (more than %d nodes)", kYAMLAliasBudget));
  if (b.over())
    return fail(errorf("the YAML file's aliases expand too far (%d nodes, limit %d)", b.expanded, kYAMLAliasBudget));
  // A stream of no documents (nothing, or only comments) is YAML's empty value.
  return std::move(b.root);
}

namespace {

// ---- Writing ----

// Plain texts that a YAML 1.1 reader takes for another type than text: booleans, numbers in its
// forms (1_000, 0b1, 1:30, 1.), dates and times, the merge key and the value key. Such a text is
// quoted, as those that resolve otherwise under YAML 1.2 are.
bool yaml11Typed(std::string_view s) {
  if (s.empty()) return false;
  char c = s[0];
  static constexpr std::string_view kWords[] = {"yes", "Yes", "YES", "no", "No", "NO", "on", "On", "ON", "off", "Off",
                                                "OFF", "true", "True", "TRUE", "false", "False", "FALSE", "~",
                                                "null", "Null", "NULL", "<<", "="};
  for (auto w : kWords)
    if (s == w) return true;
  if (!(c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9'))) return false;
  static const RE2 number(
      "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+|"
      "[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?|"
      "[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)|"
      "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]|"
      "[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?(?:[Tt]|[ \\t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9](?:\\.[0-9]*)?"
      "(?:[ \\t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?");
  return RE2::FullMatch(s, number);
}

// A literal block reads back exactly only for text ending in one line feed, starting with no blank,
// and holding nothing a block cannot carry.
bool literalSafe(std::string_view s) {
  if (s.size() < 2 || s.back() != '\n' || s[s.size() - 2] == '\n') return false;
  if (s[0] == ' ' || s[0] == '\t' || s[0] == '\n') return false;
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = p[i];
    if (b < 0x80) {
      if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7F) return false;
      ++i;
      continue;
    }
    char32_t cp;
    size_t l = dDecodeUTF8(p + i, s.size() - i, cp);
    if (!l || cp < 0xA0 || cp == 0xFEFF || cp == 0x2028 || cp == 0x2029 || cp == 0xFFFE || cp == 0xFFFF) return false;
    i += l;
  }
  // A line of blanks after the first keeps its blanks only with an indicator.
  for (size_t i = s.find('\n'); i != std::string_view::npos && i + 1 < s.size(); i = s.find('\n', i + 1))
    if (s[i + 1] == ' ') {
      size_t k = s.find_first_not_of(' ', i + 1);
      if (k != std::string_view::npos && s[k] == '\n') return false;
    }
  return true;
}

// What a text needs to be written so that it reads back as itself.
enum class yform : uint8_t { Plain, Quoted, QuotedAscii, Literal };

// col0: the text would start a line (a key of the top mapping, or the document itself), where
// "---" and "..." mark documents.
yform formOf(std::string_view s, bool key, bool col0) {
  if (s.empty()) return yform::Quoted;
  // DEL: the whole text is written in escapes, as the platform's writer did.
  if (s.find('\x7F') != std::string_view::npos) return yform::QuotedAscii;
  // ("=" stands for a text as a key.)
  if (d_yamlResolve(s) != "!!str" || (yaml11Typed(s) && !(key && s == "="))) return yform::Quoted;
  bool lines = s.find('\n') != std::string_view::npos;
  if (lines) return !key && literalSafe(s) ? yform::Literal : yform::Quoted;
  unsigned char c0 = static_cast<unsigned char>(s[0]);
  if (std::string_view("[]{},#&*!|>'\"%@`").find(char(c0)) != std::string_view::npos) return yform::Quoted;
  if ((c0 == '-' || c0 == '?' || c0 == ':') && (s.size() == 1 || s[1] == ' ')) return yform::Quoted;
  if (s[0] == ' ' || s.back() == ' ' || s.back() == ':') return yform::Quoted;
  // A key is followed by its ":", so only "--- " and "... " begin a marker there.
  if (col0 && (s.starts_with("---") || s.starts_with("...")) && (s.size() == 3 ? !key : s[3] == ' '))
    return yform::Quoted;
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = p[i];
    if (b < 0x80) {
      // Controls (a carriage return is a line break too), tabs, a comment or a value indicator.
      char next = i + 1 < s.size() ? s[i + 1] : '\0';
      if (b < 0x20 || (b == ' ' && next == '#') || (b == ':' && next == ' ')) return yform::Quoted;
      ++i;
      continue;
    }
    char32_t cp;
    size_t l = dDecodeUTF8(p + i, s.size() - i, cp);
    // C1 controls (NEL breaks lines), the line and paragraph separators, the byte order mark and
    // the two noncharacters need escapes; a byte that is no UTF-8 is written as U+FFFD.
    if (!l || cp < 0xA0 || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF)
      return yform::Quoted;
    i += l;
  }
  return yform::Plain;
}

template <class Sink>
class yamlWriter {
 public:
  explicit yamlWriter(Sink& w) : w_(w) {}

  // Where a value stands: the document itself, after "key:", after "-", or after the ":" of an
  // explicit key. ind: the indentation of the mapping or sequence entry that holds it.
  enum class pos : uint8_t { Top, Key, Item, Explicit };

  // The indentation of a mapping's or a sequence's entries standing at p, and whether the first
  // one shares the line the holder began.
  static size_t inner(size_t ind, pos p) { return p == pos::Top ? 0 : ind + 2; }
  static bool mapCompact(pos p) { return p == pos::Item || p == pos::Explicit; }
  static bool seqCompact(pos p) { return p == pos::Explicit; }

  void value(const dValue& v, size_t ind, pos p) {
    switch (v.kind) {
      case dValue::Null: lead(p), w_.put("null"); return;
      case dValue::Bool: lead(p), w_.put(v.b ? "true" : "false"); return;
      case dValue::Number: {
        lead(p);
        bool isFloat = v.s.find_first_of(".eE") != std::string::npos;
        // An integer text that decodes to other digits ("-0") keeps its text as a float; one of any
        // size is an integer.
        if (!isFloat && decodeBigInt(v.s) != v.s) isFloat = true;
        if (d_yamlResolve(v.s) != (isFloat ? "!!float" : "!!int")) w_.put(isFloat ? "!!float " : "!!int ");
        w_.put(v.s);
        return;
      }
      case dValue::String: text(v.s, ind, p); return;
      case dValue::List: {
        if (v.items.empty()) {
          lead(p), w_.put("[]");
          return;
        }
        size_t in = inner(ind, p);
        for (size_t i = 0; i < v.items.size(); ++i) {
          item(in, i == 0 && seqCompact(p));
          value(v.items[i], in, pos::Item);
        }
        return;
      }
      case dValue::Object: {
        if (v.obj->entries.empty()) {
          lead(p), w_.put("{}");
          return;
        }
        size_t in = inner(ind, p);
        for (size_t i = 0; i < v.obj->entries.size(); ++i) {
          bool ex = key(v.obj->entries[i].first, in, i == 0 && mapCompact(p));
          value(v.obj->entries[i].second, in, ex ? pos::Explicit : pos::Key);
        }
        return;
      }
    }
  }

  // Starts a sequence entry ("-") at indentation in; compact: on the line its holder began.
  void item(size_t in, bool compact) {
    if (compact) {
      w_.put(' ');
    } else {
      line(in);
    }
    w_.put('-');
  }
  // Writes a mapping entry's key and its ":" at indentation in; true when it is an explicit key
  // ("? "), too long for a reader to take on one line with its ":".
  bool key(std::string_view k, size_t in, bool compact) {
    if (compact) {
      w_.put(' ');
    } else {
      line(in);
    }
    yform f = formOf(k, true, in == 0);
    size_t len = k.size();
    if (f != yform::Plain) {
      scratch_.clear();
      quote(scratch_, k, f == yform::QuotedAscii);
      len = scratch_.size();
    }
    bool longKey = len > 1024;
    if (longKey) w_.put("? ");
    w_.put(f == yform::Plain ? k : std::string_view(scratch_));
    if (longKey) line(in);
    w_.put(':');
    return longKey;
  }
  void end() { w_.put('\n'); }

 private:
  void lead(pos p) {
    if (p != pos::Top) w_.put(' ');
    started_ = true;
  }
  // A new line at an indentation; the document's first line starts where the output does.
  void line(size_t ind) {
    if (started_) w_.put('\n');
    started_ = true;
    for (size_t i = 0; i < ind; ++i) w_.put(' ');
  }

  void text(std::string_view s, size_t ind, pos p) {
    lead(p);
    yform f = formOf(s, false, p == pos::Top);
    switch (f) {
      case yform::Plain: w_.put(s); return;
      case yform::Quoted:
      case yform::QuotedAscii: {
        // A chunk at a time: a huge text never needs room for its escapes all at once.
        bool ascii = f == yform::QuotedAscii;
        w_.put('"');
        for (size_t i = 0; i < s.size();) {
          scratch_.clear();
          quoteSome(scratch_, s, i, std::min(s.size(), i + kQuoteChunk), ascii);
          w_.put(scratch_);
        }
        w_.put('"');
        return;
      }
      case yform::Literal: {
        // "|", then each line at two more than the holder; the last line feed ends the block, and
        // what follows starts after an empty line.
        w_.put('|');
        size_t at = 0;
        while (at < s.size()) {
          size_t nl = s.find('\n', at);
          w_.put('\n');
          if (nl > at) {
            for (size_t k = 0; k < ind + 2; ++k) w_.put(' ');
            w_.put(s.substr(at, nl - at));
          }
          at = nl + 1;
        }
        w_.put('\n');
        return;
      }
    }
  }

  static void quote(std::string& out, std::string_view s, bool ascii) {
    out += '"';
    size_t i = 0;
    quoteSome(out, s, i, s.size(), ascii);
    out += '"';
  }

  // The inside of a double-quoted text for the bytes from i to stop (a sequence begun before stop
  // is finished); moves i. ascii: every character past ASCII is escaped too.
  static void quoteSome(std::string& out, std::string_view s, size_t& i, size_t stop, bool ascii) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto hex = [&](char32_t cp, int digits) {
      for (int k = digits - 1; k >= 0; --k) out += kHex[(cp >> (4 * k)) & 15];
    };
    auto* p = reinterpret_cast<const unsigned char*>(s.data());
    while (i < stop) {
      size_t j = i;
      while (j < stop && p[j] >= 0x20 && p[j] < 0x7F && p[j] != '"' && p[j] != '\\') ++j;
      out.append(s.data() + i, j - i);
      i = j;
      if (i >= stop) break;
      unsigned char b = p[i];
      if (b < 0x80) {
        ++i;
        switch (b) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\t': out += "\\t"; break;
          case '\r': out += "\\r"; break;
          case '\b': out += "\\b"; break;
          case '\f': out += "\\f"; break;
          default: out += "\\x", hex(b, 2);
        }
        continue;
      }
      char32_t cp;
      size_t l = dDecodeUTF8(p + i, s.size() - i, cp);
      if (!l) {
        cp = 0xFFFD;
        l = 1;
      }
      if (cp <= 0xA0) {
        out += "\\x", hex(cp, 2);
      } else if (cp == 0xFEFF || cp == 0x2028 || cp == 0x2029) {
        out += "\\u", hex(cp, 4);
      } else if (cp == 0xFFFE || cp == 0xFFFF) {
        out += cp == 0xFFFE ? "\\uFFFE" : "\\uFFFF";
      } else if (ascii) {
        if (cp <= 0xFF) {
          out += "\\x", hex(cp, 2);
        } else if (cp <= 0xFFFF) {
          out += "\\u", hex(cp, 4);
        } else {
          out += "\\U", hex(cp, 8);
        }
      } else if (l == 1) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(s.data() + i, l);
      }
      i += l;
    }
  }

  Sink& w_;
  std::string scratch_;
  bool started_ = false;
};

}  // namespace

template <class Sink>
Status writeYAML(Sink& w, const dValue& v) {
  yamlWriter<Sink> y(w);
  using pos = typename yamlWriter<Sink>::pos;
  y.value(v, 0, pos::Top);
  y.end();
  return {};
}

template <class Sink>
Status writeYAMLList(Sink& w, const dListPath& at, const dEachValue& each) {
  yamlWriter<Sink> y(w);
  using pos = typename yamlWriter<Sink>::pos;
  // The mappings of one member each down to the list: where the list stands.
  size_t ind = 0;
  pos p = pos::Top;
  for (size_t i = 0; i < at.size(); ++i) {
    ind = y.inner(ind, p);
    p = y.key(at[i], ind, i == 0 ? false : y.mapCompact(p)) ? pos::Explicit : pos::Key;
  }
  size_t in = y.inner(ind, p);
  bool any = false;
  Status st = each([&](const dValue& x) {
    y.item(in, !any && y.seqCompact(p));
    any = true;
    y.value(x, in, pos::Item);
  });
  if (!st) return st;
  if (!any) y.value(dValue::list(), ind, p);
  y.end();
  return {};
}

template <class Sink>
Status writeYAMLRows(Sink& w, const dRowTree& t) {
  yamlWriter<Sink> y(w);
  using pos = typename yamlWriter<Sink>::pos;
  auto list = [&](size_t i, size_t ind, pos p) {
    if ((*t.sheets)[i].T.Rows.empty()) {
      y.value(dValue::list(), ind, p);
      return;
    }
    size_t in = y.inner(ind, p);
    bool first = true;
    t.each(i, [&](const dValue& row) {
      y.item(in, first && y.seqCompact(p));
      first = false;
      y.value(row, in, pos::Item);
    });
  };
  if (!t.keyed()) {
    list(0, 0, pos::Top);
  } else {
    for (size_t i = 0; i < t.sheets->size(); ++i) {
      bool ex = y.key((*t.sheets)[i].Name, 0, false);
      list(i, 0, ex ? pos::Explicit : pos::Key);
    }
  }
  y.end();
  return {};
}

template Status writeYAMLList<outFile>(outFile&, const dListPath&, const dEachValue&);
template Status writeYAMLList<strSink>(strSink&, const dListPath&, const dEachValue&);
template Status writeYAMLRows<outFile>(outFile&, const dRowTree&);
template Status writeYAMLRows<strSink>(strSink&, const dRowTree&);
template Status writeYAML<outFile>(outFile&, const dValue&);
template Status writeYAML<strSink>(strSink&, const dValue&);

}  // namespace mq
