#include "dataconv/yamlio.h"

#include <libfyaml.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <functional>
#include <memory>
#include <cmath>
#include <limits>
#include <sstream>
#include <streambuf>
#include <unordered_map>

#include "base/format.h"
#include "convert/core/converter.h"
#include "dataconv/jsonio.h"
#include "dataconv/mapping.h"

namespace mq {

namespace {

// The document as the parser reported it; aliases point at their anchored node.
struct ynode {
  enum Kind : uint8_t { Null, Scalar, Seq, Map, Alias } kind = Null;
  std::string tag;   // short form: "!!int", "?" for plain, "!" for quoted, or a custom tag
  std::string text;  // scalar text
  std::vector<uint32_t> kids;
  uint32_t target = 0;
};

std::string shortTag(const std::string& tag) {
  static constexpr std::string_view kStd = "tag:yaml.org,2002:";
  if (tag.compare(0, kStd.size(), kStd) == 0) return "!!" + tag.substr(kStd.size());
  return tag;
}

// The first document's nodes, built from the parser's events.
class builder {
 public:
  std::vector<ynode> nodes;
  // Values each node expands to, aliases followed; kInfinite for a node that contains its own alias.
  std::vector<uint64_t> sizes;
  static constexpr uint64_t kInfinite = uint64_t(1) << 62;
  int64_t root = -1;

  void alias(std::string_view name) {
    ynode n;
    n.kind = ynode::Alias;
    auto it = anchors_.find(name);
    uint64_t size = 1;
    if (it == anchors_.end()) {
      n.kind = ynode::Null;
    } else {
      n.target = it->second;
      size = closed(it->second) ? sizes[it->second] : kInfinite;
    }
    add(std::move(n), {}, size);
  }
  void scalar(std::string tag, std::string text, std::string_view anchor) {
    ynode n;
    n.kind = ynode::Scalar;
    n.tag = std::move(tag);
    n.text = std::move(text);
    add(std::move(n), anchor);
  }
  void open(ynode::Kind kind, std::string tag, std::string_view anchor) {
    ynode n;
    n.kind = kind;
    n.tag = std::move(tag);
    open_.push_back(add(std::move(n), anchor));
  }
  void close() {
    uint32_t i = open_.back();
    open_.pop_back();
    uint64_t s = 1;
    for (uint32_t k : nodes[i].kids) s = std::min(kInfinite, s + sizes[k]);
    sizes[i] = s;
  }

 private:
  bool closed(uint32_t i) const {
    for (uint32_t o : open_)
      if (o == i) return false;
    return true;
  }
  uint32_t add(ynode n, std::string_view anchor, uint64_t size = 1) {
    uint32_t i = uint32_t(nodes.size());
    nodes.push_back(std::move(n));
    sizes.push_back(size);
    if (!open_.empty()) {
      nodes[open_.back()].kids.push_back(i);
    } else if (root < 0) {
      root = i;
    }
    // A name anchored again names the later node from there on.
    if (!anchor.empty()) anchors_[std::string(anchor)] = i;
    return i;
  }
  std::vector<uint32_t> open_;
  struct svHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, uint32_t, svHash, std::equal_to<>> anchors_;
};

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

// Reads the first document into b. The parser's first error comes back with its line and column.
Status readFirstDocument(std::string_view text, builder& b) {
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
  bool inDoc = false;
  for (;;) {
    fy_event* e = fy_parser_parse(p.get());
    if (!e) break;
    std::unique_ptr<fy_event, std::function<void(fy_event*)>> hold(e, [&](fy_event* x) { fy_parser_event_free(p.get(), x); });
    switch (e->type) {
      case FYET_DOCUMENT_START: inDoc = true; break;
      case FYET_DOCUMENT_END: return {};  // later documents are not read
      case FYET_SCALAR: {
        bool plain = fy_token_scalar_style(e->scalar.value) == FYSS_PLAIN;
        b.scalar(tagOf(e->scalar.tag, plain), std::string(tokenText(e->scalar.value)), tokenText(e->scalar.anchor));
        break;
      }
      case FYET_ALIAS: b.alias(tokenText(e->alias.anchor)); break;
      case FYET_SEQUENCE_START:
        b.open(ynode::Seq, tagOf(e->sequence_start.tag, false), tokenText(e->sequence_start.anchor));
        break;
      case FYET_MAPPING_START:
        b.open(ynode::Map, tagOf(e->mapping_start.tag, false), tokenText(e->mapping_start.anchor));
        break;
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END: b.close(); break;
      default: break;
    }
  }
  if (fy_parser_get_stream_error(p.get())) {
    void* it = nullptr;
    if (fy_diag_error* de = fy_diag_errors_iterate(diag.get(), &it))
      return fail(errorf("YAML syntax error on line %d, column %d: %s", de->line, de->column, de->msg ? de->msg : "?"));
    return fail(Error("YAML syntax error"));
  }
  (void)inDoc;
  return {};
}

bool allOf(std::string_view s, bool (*ok)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}
bool isDec(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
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

// Signed, then unsigned 64-bit; decimal, 0x, 0o or 0b. Empty when the text is no integer in range.
std::string decodeInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) base = 8;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) base = 2;
  if (base != 10) s.remove_prefix(2);
  bool (*ok)(char) = base == 16 ? isHex : base == 8 ? isOct : base == 2 ? isBin : isDec;
  if (!allOf(s, ok)) return {};
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return {};
  if (neg) {
    if (v > uint64_t(1) << 63) return {};
    if (v == 0) return "0";
    return "-" + std::to_string(v);
  }
  return std::to_string(v);
}

class converter_ {
 public:
  converter_(const std::vector<ynode>& n) : n_(n) {}
  bool tooFar = false;

  dValue conv(uint32_t i, int depth) {
    if (depth > kYAMLMaxDepth || tooFar) return dValue();
    // Nodes made by following an alias, counted as the sizes before conversion count them.
    if (aliasDepth_ > 0 && n_[i].kind != ynode::Alias && ++expanded_ > kYAMLAliasBudget) {
      tooFar = true;
      return dValue();
    }
    const ynode& n = n_[i];
    switch (n.kind) {
      case ynode::Null: return dValue();
      case ynode::Alias: {
        ++aliasDepth_;
        dValue v = conv(n.target, depth + 1);
        --aliasDepth_;
        return v;
      }
      case ynode::Scalar: return scalar(n);
      case ynode::Seq: {
        dValue l = dValue::list();
        l.items.reserve(n.kids.size());
        for (uint32_t k : n.kids) l.items.push_back(conv(k, depth + 1));
        return l;
      }
      case ynode::Map: return mapping(n, depth);
    }
    return dValue();
  }

 private:
  const ynode& follow(uint32_t i) const {
    // An alias of an alias cannot occur; one step reaches the anchored node.
    return n_[i].kind == ynode::Alias ? n_[n_[i].target] : n_[i];
  }

  bool isMerge(const ynode& k) const {
    return k.kind == ynode::Scalar && ((k.tag == "?" && k.text == "<<") || k.tag == "!!merge");
  }

  std::string keyText(uint32_t i, int depth) {
    const ynode& k = follow(i);
    if (k.kind == ynode::Scalar || k.kind == ynode::Null) return k.text;
    dValue v = conv(i, depth + 1);
    return renderKey(v);
  }

  // A list of plain scalars reads "[a 1]"; anything else takes its compact JSON text.
  static std::string renderKey(const dValue& v) {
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

  dValue mapping(const ynode& n, int depth) {
    dValue o = dValue::object();
    for (size_t j = 0; j + 1 < n.kids.size(); j += 2) {
      const ynode& k = n_[n.kids[j]];
      uint32_t vi = n.kids[j + 1];
      if (isMerge(k)) {
        const ynode& val = follow(vi);
        std::vector<uint32_t> sources;
        if (val.kind == ynode::Seq) {
          sources = val.kids;
        } else {
          sources.push_back(vi);
        }
        for (uint32_t s : sources) {
          dValue src = conv(s, depth + 1);
          if (src.kind != dValue::Object) continue;
          for (auto& [key, member] : src.obj->entries)
            if (!o.obj->find(key)) o.obj->set(key, std::move(member));
        }
        continue;
      }
      std::string key = keyText(n.kids[j], depth);
      o.obj->set(std::move(key), conv(vi, depth + 1));
    }
    return o;
  }

  static dValue scalar(const ynode& n) {
    std::string_view tag = n.tag;
    if (tag == "?") tag = d_yamlResolve(n.text);
    if (tag == "!!int") {
      std::string d = decodeInt(n.text);
      return d.empty() ? dValue::string(n.text) : dValue::number(std::move(d));
    }
    if (tag == "!!bool") {
      const std::string& t = n.text;
      if (t == "true" || t == "True" || t == "TRUE") return dValue::boolean(true);
      if (t == "false" || t == "False" || t == "FALSE") return dValue::boolean(false);
      return dValue::string(t);
    }
    if (tag == "!!null") return dValue();
    if (tag == "!!float") {
      if (jsonLikeNumber(n.text)) return dValue::number(n.text);
      std::string_view s = n.text;
      if (!s.empty() && s[0] == '+') s.remove_prefix(1);
      double d = 0;
      if (!coreFloat(s)) return dValue::string(n.text);
      auto r = std::from_chars(s.data(), s.data() + s.size(), d);
      if (r.ptr != s.data() + s.size() || !std::isfinite(d)) return dValue::string(n.text);
      return dValue::number(optNumberText(d));
    }
    return dValue::string(n.text);
  }

  const std::vector<ynode>& n_;
  int aliasDepth_ = 0;
  uint64_t expanded_ = 0;
};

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
  if (b.root < 0) return fail(errNoData());
  // Refused before any value is built when the count is known; a self-containing anchor is counted
  // while converting, within the depth limit.
  uint64_t total = b.sizes[size_t(b.root)];
  if (total != builder::kInfinite && total > b.nodes.size() && total - b.nodes.size() > kYAMLAliasBudget)
    return fail(errorf("the YAML file's aliases expand too far (%d nodes, limit %d)", total - b.nodes.size(),
                       kYAMLAliasBudget));
  converter_ c(b.nodes);
  dValue v = c.conv(uint32_t(b.root), 1);
  if (c.tooFar) return fail(errorf("the YAML file's aliases expand too far (more than %d nodes)", kYAMLAliasBudget));
  return v;
}

namespace {

template <class Sink>
class sinkBuf : public std::streambuf {
 public:
  explicit sinkBuf(Sink& w) : w_(w) {}

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) w_.put(char(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    w_.put(std::string_view(s, size_t(n)));
    return n;
  }

 private:
  Sink& w_;
};

// YAML 1.1 readers take these as booleans; quoting them costs nothing here.
bool yaml11Bool(std::string_view s) {
  static constexpr std::string_view kWords[] = {"yes", "Yes", "YES", "no", "No", "NO",
                                                "on", "On", "ON", "off", "Off", "OFF"};
  for (auto w : kWords)
    if (s == w) return true;
  return false;
}

// A literal block reads back exactly only for text ending in one line feed, starting with no blank,
// and holding nothing a block cannot carry.
bool literalSafe(std::string_view s) {
  if (s.size() < 2 || s.back() != '\n' || s[s.size() - 2] == '\n') return false;
  if (s[0] == ' ' || s[0] == '\t' || s[0] == '\n') return false;
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t l = dDecodeUTF8(p + i, s.size() - i, cp);
    if (!l) return false;
    if ((cp < 0x20 && cp != '\n' && cp != '\t') || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == 0xFEFF ||
        cp == 0x2028 || cp == 0x2029 || cp == 0xFFFE || cp == 0xFFFF)
      return false;
    // A line of blanks after the first keeps its blanks only with an indicator.
    i += l;
  }
  for (size_t i = s.find('\n'); i != std::string_view::npos && i + 1 < s.size(); i = s.find('\n', i + 1))
    if (s[i + 1] == ' ' && s.find_first_not_of(' ', i + 1) != std::string_view::npos &&
        s[s.find_first_not_of(' ', i + 1)] == '\n')
      return false;
  return true;
}

// DEL is a character YAML does not allow printed that the writer would leave raw (it escapes the C0
// and C1 controls itself).
bool hasDel(std::string_view s) { return s.find('\x7F') != std::string_view::npos; }

// U+FFFE and U+FFFF: the writer turns them into U+FFFD, so a text holding one is refused instead.
bool hasNoncharacter(std::string_view s) {
  for (size_t i = s.find('\xEF'); i != std::string_view::npos; i = s.find('\xEF', i + 1))
    if (i + 2 < s.size() && s[i + 1] == '\xBF' && (s[i + 2] == '\xBE' || s[i + 2] == '\xBF')) return true;
  return false;
}
thread_local bool tNoncharacter = false;
const Error& errNoncharacter() {
  static const Error e("a text holds U+FFFE or U+FFFF, which the YAML writer cannot write");
  return e;
}

void emitString(YAML::Emitter& e, const std::string& s, bool key) {
  if (hasNoncharacter(s)) tNoncharacter = true;
  if (hasDel(s)) {
    // Escaped as code points, this one scalar only: the others keep their characters unescaped.
    e << YAML::EscapeNonAscii << YAML::DoubleQuoted << s;
  } else if (d_yamlResolve(s) != "!!str" || yaml11Bool(s)) {
    e << YAML::DoubleQuoted << s;
  } else if (!key && s.find('\n') != std::string::npos && literalSafe(s)) {
    e << YAML::Literal << s;
  } else if (s.find('\n') != std::string::npos) {
    e << YAML::DoubleQuoted << s;
  } else {
    e << s;
  }
}

void emit(YAML::Emitter& e, const dValue& v) {
  switch (v.kind) {
    case dValue::Null: e << YAML::Null; break;
    case dValue::Bool: e << v.b; break;
    case dValue::Number: {
      bool isFloat = v.s.find_first_of(".eE") != std::string::npos;
      // An integer text that decodes to other digits ("-0") keeps its text as a float.
      if (!isFloat && decodeInt(v.s) != v.s) isFloat = true;
      std::string_view got = d_yamlResolve(v.s);
      if (got != (isFloat ? "!!float" : "!!int")) e << YAML::SecondaryTag(isFloat ? "float" : "int");
      e << v.s;
      break;
    }
    case dValue::String: emitString(e, v.s, false); break;
    case dValue::List:
      if (v.items.empty()) {
        e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        break;
      }
      e << YAML::BeginSeq;
      for (auto& x : v.items) emit(e, x);
      e << YAML::EndSeq;
      break;
    case dValue::Object:
      if (v.obj->entries.empty()) {
        e << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        break;
      }
      e << YAML::BeginMap;
      for (auto& [k, x] : v.obj->entries) {
        e << YAML::Key;
        emitString(e, k, true);
        e << YAML::Value;
        emit(e, x);
      }
      e << YAML::EndMap;
      break;
  }
}

// One document through the emitter: body(e) emits its nodes.
template <class Sink, class Body>
Status emitDocument(Sink& w, Body body) {
  sinkBuf<Sink> buf(w);
  std::ostream os(&buf);
  YAML::Emitter e(os);
  e.SetIndent(2);
  e.SetOutputCharset(YAML::EmitNonAscii);
  e.SetNullFormat(YAML::LowerNull);
  e.SetBoolFormat(YAML::TrueFalseBool);
  e.SetBoolFormat(YAML::LowerCase);
  tNoncharacter = false;
  if (auto st = body(e); !st) return st;
  if (tNoncharacter) return fail(errNoncharacter());
  if (!e.good()) return fail(Error(e.GetLastError()));
  os.flush();
  w.put('\n');
  return {};
}

}  // namespace

template <class Sink>
Status writeYAML(Sink& w, const dValue& v) {
  return emitDocument(w, [&](YAML::Emitter& e) {
    emit(e, v);
    return Status{};
  });
}

template <class Sink>
Status writeYAMLList(Sink& w, const dListPath& at, const dEachValue& each) {
  return emitDocument(w, [&](YAML::Emitter& e) {
    for (auto& k : at) {
      e << YAML::BeginMap << YAML::Key;
      emitString(e, k, true);
      e << YAML::Value;
    }
    bool any = false;
    Status st = each([&](const dValue& x) {
      if (!any) e << YAML::BeginSeq;
      any = true;
      emit(e, x);
    });
    if (!st) return st;
    if (any) {
      e << YAML::EndSeq;
    } else {
      e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    }
    for (size_t i = 0; i < at.size(); ++i) e << YAML::EndMap;
    return Status{};
  });
}

template <class Sink>
Status writeYAMLRows(Sink& w, const dRowTree& t) {
  return emitDocument(w, [&](YAML::Emitter& e) {
    auto list = [&](size_t i) {
      if ((*t.sheets)[i].T.Rows.empty()) {
        e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        return;
      }
      e << YAML::BeginSeq;
      t.each(i, [&](const dValue& row) { emit(e, row); });
      e << YAML::EndSeq;
    };
    if (!t.keyed()) {
      list(0);
      return Status{};
    }
    e << YAML::BeginMap;
    for (size_t i = 0; i < t.sheets->size(); ++i) {
      e << YAML::Key;
      emitString(e, (*t.sheets)[i].Name, true);
      e << YAML::Value;
      list(i);
    }
    e << YAML::EndMap;
    return Status{};
  });
}

template Status writeYAMLList<outFile>(outFile&, const dListPath&, const dEachValue&);
template Status writeYAMLList<strSink>(strSink&, const dListPath&, const dEachValue&);
template Status writeYAMLRows<outFile>(outFile&, const dRowTree&);
template Status writeYAMLRows<strSink>(strSink&, const dRowTree&);
template Status writeYAML<outFile>(outFile&, const dValue&);
template Status writeYAML<strSink>(strSink&, const dValue&);

}  // namespace mq
