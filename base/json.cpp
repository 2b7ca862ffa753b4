#include "base/json.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/format.h"
#include "base/path.h"
#include "base/str.h"

namespace mq {

namespace {

constexpr int kMaxDepth = 512;

// The value of a "\uXXXX" escape starting at s[i] (the backslash), or -1.
int escapeAt(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int d = hexDigit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

#if defined(__SSE2__)
__m128i markupStops(__m128i v) {
  return _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')), _mm_cmpeq_epi8(v, _mm_set1_epi8('&'))));
}
__m128i separatorLeads(__m128i v) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE2))); }
#endif

// From s[i], sixteen bytes at a time, over text that ends no run: to the first control character,
// quote, backslash or byte that more(v) marks, or to the last whole block before the end. high
// notes a byte from 0x80 on among those passed. Scalar code takes it on from there.
template <class More>
size_t skipPlain(std::string_view s, size_t i, bool& high, More more) {
#if defined(__SSE2__)
  while (i + 16 <= s.size()) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i m = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v),
                             _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    m = _mm_or_si128(m, more(v));
    // Straight to the byte that ends the run: in a page of markup that is every few bytes.
    if (unsigned stop = static_cast<unsigned>(_mm_movemask_epi8(m))) {
      unsigned before = (1u << __builtin_ctz(stop)) - 1;
      high |= (static_cast<unsigned>(_mm_movemask_epi8(v)) & before) != 0;
      return i + static_cast<size_t>(__builtin_ctz(stop));
    }
    high |= _mm_movemask_epi8(v) != 0;
    i += 16;
  }
#else
  (void)high, (void)more;
#endif
  return i;
}

// The decoder: one pass, no recursion (nesting is capped, as the tree is later walked recursively).
// Text between escapes is appended in whole runs, checked as UTF-8 on the way (bad sequences become
// U+FFFD), and each string is moved into its value: a page argument may be megabytes long.
class Decoder {
 public:
  explicit Decoder(std::string_view s) : s_(s) {}

  Result<Json> run() {
    // A byte order mark before the value is allowed, as a file may carry one.
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    struct Frame {
      Json value;
      std::string key;
    };
    std::vector<Frame> stack;
    Json v;
    for (;;) {
      // A value, or the opening of a container.
      space();
      if (i_ >= s_.size()) return bad("unexpected end of input");
      char c = s_[i_];
      if (c == '[' || c == '{') {
        if (stack.size() >= size_t(kMaxDepth)) return fail("invalid JSON: nesting too deep");
        ++i_;
        stack.push_back({c == '[' ? Json::array() : Json::object(), {}});
        space();
        if (i_ < s_.size() && s_[i_] == (c == '[' ? ']' : '}')) {
          ++i_;
          v = std::move(stack.back().value);
          stack.pop_back();
        } else {
          if (c == '{' && !key(stack.back().key)) return error();
          continue;
        }
      } else if (!scalar(v)) {
        return error();
      }
      // The value goes into its container; containers that end here close.
      for (;;) {
        if (stack.empty()) {
          space();
          if (i_ != s_.size()) return bad("unexpected text after the value");
          return v;
        }
        Frame& top = stack.back();
        if (top.value.is_array()) top.value.push_back(std::move(v));
        else top.value[std::move(top.key)] = std::move(v);
        space();
        if (i_ >= s_.size()) return bad("unexpected end of input");
        char d = s_[i_++];
        if (d == ',') {
          if (top.value.is_object() && !key(top.key)) return error();
          break;
        }
        if (d != (top.value.is_array() ? ']' : '}')) {
          --i_;
          return bad(top.value.is_array() ? "expected ',' or ']'" : "expected ',' or '}'");
        }
        v = std::move(top.value);
        stack.pop_back();
      }
    }
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
  std::string why_;

  Result<Json> error() const { return fail("invalid JSON: " + why_); }
  Result<Json> bad(const char* what) {
    note(what);
    return error();
  }
  bool note(const char* what) {
    why_ = i_ < s_.size() ? sfmt("%s at byte %d", what, i_ + 1) : std::string(what);
    return false;
  }

  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }

  // An object's key and its colon.
  bool key(std::string& k) {
    space();
    if (i_ >= s_.size() || s_[i_] != '"') return note("expected a string as object key");
    k.clear();
    if (!string(k)) return false;
    space();
    if (i_ >= s_.size() || s_[i_] != ':') return note("expected ':' after object key");
    ++i_;
    return true;
  }

  bool scalar(Json& v) {
    char c = s_[i_];
    if (c == '"') {
      std::string str;
      if (!string(str)) return false;
      v = Json(std::move(str));
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(v);
    std::string_view rest = s_.substr(i_);
    if (rest.starts_with("true")) v = true, i_ += 4;
    else if (rest.starts_with("false")) v = false, i_ += 5;
    else if (rest.starts_with("null")) v = nullptr, i_ += 4;
    else return note("unexpected character");
    return true;
  }

  // The bytes from s_[from] to the closing quote (or to the end when there is none): no decoded text
  // is longer, so a long string is given its room at once instead of growing by copies.
  size_t rawLength(size_t from) const {
    for (size_t q = from;; ++q) {
      q = s_.find('"', q);
      if (q == std::string_view::npos) return s_.size() - from;
      size_t slashes = 0;
      while (q - slashes > from && s_[q - slashes - 1] == '\\') ++slashes;
      if (slashes % 2 == 0) return q - from;
    }
  }

  // At the opening quote; appends the decoded text to out.
  bool string(std::string& out) {
    ++i_;
    if (size_t raw = rawLength(i_); raw > 4096) out.reserve(out.size() + raw);
    for (;;) {
      size_t start = i_;
      bool high = false;
      while (i_ < s_.size()) {
        // A page argument is megabytes of text.
        i_ = skipPlain(s_, i_, high, [](auto v) { return decltype(v){}; });  // no stops beyond the three
        if (i_ >= s_.size()) break;
        unsigned char b = static_cast<unsigned char>(s_[i_]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        high |= b >= 0x80;
        ++i_;
      }
      std::string_view run = s_.substr(start, i_ - start);
      if (high) utf8AppendSanitized(out, run);
      else out.append(run);
      if (i_ >= s_.size()) return note("unterminated string");
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c != '\\') return note("control character in string");
      if (i_ + 1 >= s_.size()) return note("unterminated string");
      char e = s_[i_ + 1];
      static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
      if (size_t k = kFrom.find(e); k != std::string_view::npos) {
        out.push_back(kTo[k]);
        i_ += 2;
        continue;
      }
      if (e != 'u') return note("invalid escape in string");
      int v = escapeAt(s_, i_);
      if (v < 0) return note("invalid \\u escape in string");
      i_ += 6;
      char32_t cp = static_cast<char32_t>(v);
      // A pair of surrogate escapes is one character; a surrogate alone is bad text.
      if (v >= 0xD800 && v <= 0xDBFF) {
        int low = escapeAt(s_, i_);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((char32_t(v) - 0xD800) << 10) + (char32_t(low) - 0xDC00);
          i_ += 6;
        } else {
          cp = 0xFFFD;
        }
      } else if (v >= 0xDC00 && v <= 0xDFFF) {
        cp = 0xFFFD;
      }
      utf8Append(out, cp);
    }
  }

  // Whole numbers stay whole (non-negative ones unsigned) while they fit; the rest are doubles.
  bool number(Json& v) {
    size_t start = i_;
    auto digits = [&] {
      size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ > from;
    };
    bool neg = s_[i_] == '-';
    if (neg) ++i_;
    if (i_ < s_.size() && s_[i_] == '0') ++i_;
    else if (!digits()) return note("invalid number");
    bool whole = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      whole = false;
      if (!digits()) return note("invalid number");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      whole = false;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return note("invalid number");
    }
    const char* b = s_.data() + start;
    const char* e = s_.data() + i_;
    if (whole) {
      if (neg) {
        int64_t n;
        if (auto r = std::from_chars(b, e, n); r.ec == std::errc() && r.ptr == e) return v = n, true;
      } else {
        uint64_t n;
        if (auto r = std::from_chars(b, e, n); r.ec == std::errc() && r.ptr == e) return v = n, true;
      }
    }
    double d = 0;
    auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Too small is zero, as the C library gives it (in the C locale); too large is refused.
      static locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
      d = strtod_l(std::string(b, e).c_str(), nullptr, c);
      if (!std::isfinite(d)) {
        i_ = start;
        return note("number overflow");
      }
    } else if (r.ec != std::errc() || r.ptr != e) {
      return note("invalid number");
    }
    v = d;
    return true;
  }
};

const char* jsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::binary: return "binary";
    default: return "null";
  }
}

Error typeError(const Json& v, std::string_view key, const char* want) {
  return errorf("json: cannot unmarshal %s into field %s of type %s", jsonTypeName(v), key, want);
}

}  // namespace

namespace {

// The bytes that end a run of text written as it is: control characters, quotes, backslashes, and
// in the classic form < > &; in the reply form the lead byte of U+2028 and U+2029.
struct stopTable {
  bool stop[256] = {};
  bool classic;
  constexpr explicit stopTable(bool classicForm) : classic(classicForm) {
    for (int b = 0; b < 0x20; ++b) stop[b] = true;
    stop[static_cast<unsigned char>('"')] = stop[static_cast<unsigned char>('\\')] = true;
    if (classic) stop[static_cast<unsigned char>('<')] = stop[static_cast<unsigned char>('>')] = stop[static_cast<unsigned char>('&')] = true;
    else stop[0xE2] = true;
  }
};
constexpr stopTable kClassicStops(true), kReplyStops(false);

// The encoder's output handed on in pieces of about kPiece bytes, for a writer that need not hold
// the whole text: a long run of plain text goes on as it is, without a copy.
class pieceOut {
 public:
  explicit pieceOut(const std::function<void(std::string_view)>& sink) : sink_(sink) { buf_.reserve(kPiece + 64); }
  void push_back(char c) {
    buf_.push_back(c);
    if (buf_.size() >= kPiece) flush();
  }
  void append(std::string_view s) {
    if (s.size() >= kPiece) {
      flush();
      sink_(s);
      return;
    }
    buf_.append(s);
    if (buf_.size() >= kPiece) flush();
  }
  pieceOut& operator+=(std::string_view s) {
    append(s);
    return *this;
  }
  void appendSanitized(std::string_view s) {
    utf8AppendSanitized(buf_, s);
    if (buf_.size() >= kPiece) flush();
  }
  void flush() {
    if (buf_.empty()) return;
    sink_(buf_);
    buf_.clear();
  }

 private:
  static constexpr size_t kPiece = 64 << 10;
  const std::function<void(std::string_view)>& sink_;
  std::string buf_;
};

void appendSanitized(std::string& out, std::string_view s) { utf8AppendSanitized(out, s); }
void appendSanitized(pieceOut& out, std::string_view s) { out.appendSanitized(s); }

// A string as the encoder writes it: quotes, backslashes and control characters escaped, bad UTF-8
// as U+FFFD; in the classic form < > & as \u003c \u003e \u0026, in the reply form U+2028 and
// U+2029 as escapes (JSON allows them raw, older JavaScript did not). Runs that need nothing are
// appended whole.
template <class Out>
void encodeString(Out& out, std::string_view s, const stopTable& stops) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    bool high = false;
    while (i < s.size()) {
      // A page reply is megabytes of text.
      i = skipPlain(s, i, high, [&](auto v) { return stops.classic ? markupStops(v) : separatorLeads(v); });
      if (i >= s.size()) break;
      unsigned char b = static_cast<unsigned char>(s[i]);
      if (stops.stop[b]) {
        if (b != 0xE2 || (i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')))
          break;
      }
      high |= b >= 0x80;
      ++i;
    }
    std::string_view run = s.substr(start, i - start);
    if (high) appendSanitized(out, run);
    else out.append(run);
    if (i >= s.size()) break;
    unsigned char b = static_cast<unsigned char>(s[i++]);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0xE2:
        out += s[i + 1] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 2;
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
  }
  out.push_back('"');
}

template <class Out>
void encodeValue(Out& out, const Json& v, const stopTable& stops) {
  switch (v.type()) {
    case Json::value_t::string:
      encodeString(out, v.get_ref<const std::string&>(), stops);
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& e : v) {
        if (!first) out.push_back(',');
        first = false;
        encodeValue(out, e, stops);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        encodeString(out, it.key(), stops);
        out.push_back(':');
        encodeValue(out, it.value(), stops);
      }
      out.push_back('}');
      return;
    }
    default:
      // Numbers, literals: the library's own text for them.
      out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace

namespace {

std::string encode(const Json& v, const stopTable& stops) {
  std::string out;
  try {
    // Room for the escapes of a usual text (quotes, line ends) too, so a long one is not copied
    // as it grows; pages never written are never touched.
    if (v.is_string()) {
      size_t n = v.get_ref<const std::string&>().size();
      out.reserve(n + n / 4 + 64);
    }
    encodeValue(out, v, stops);
  } catch (...) {
    return "null";
  }
  return out;
}

}  // namespace

std::string jsonEncode(const Json& v) { return encode(v, kClassicStops); }
std::string jsonEncodeReply(const Json& v) { return encode(v, kReplyStops); }

bool jsonEncodeReplyTo(const Json& v, const std::function<void(std::string_view)>& sink) {
  try {
    pieceOut out(sink);
    encodeValue(out, v, kReplyStops);
    out.flush();
    return true;
  } catch (...) {
    return false;
  }
}

Result<Json> jsonDecode(std::string_view text) {
  try {
    return Decoder(text).run();
  } catch (const std::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
}

const Json* jfind(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (it.key() == key) return &it.value();
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (iequalsAscii(it.key(), key)) return &it.value();
  return nullptr;
}

Result<std::string> jstr(const Json& obj, std::string_view key, std::string def) {
  const Json* v = jfind(obj, key);
  if (!v || v->is_null()) return def;
  if (!v->is_string()) return fail(typeError(*v, key, "string"));
  return v->get<std::string>();
}

Result<int64_t> jint(const Json& obj, std::string_view key, int64_t def) {
  const Json* v = jfind(obj, key);
  if (!v || v->is_null()) return def;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
  } else if (v->is_number_float()) {
    double d = v->get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return static_cast<int64_t>(d);
  }
  return fail(typeError(*v, key, "int64"));
}

Result<bool> jbool(const Json& obj, std::string_view key, bool def) {
  const Json* v = jfind(obj, key);
  if (!v || v->is_null()) return def;
  if (!v->is_boolean()) return fail(typeError(*v, key, "bool"));
  return v->get<bool>();
}

Json jsonPath(std::string_view path) { return Json(pathToText(path)); }

Json jsonPaths(const std::vector<std::string>& paths) {
  Json out = Json::array();
  for (const auto& p : paths) out.push_back(pathToText(p));
  return out;
}

}  // namespace mq
