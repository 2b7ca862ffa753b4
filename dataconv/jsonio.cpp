/*
 * Reads JSON from a refillable buffer and writes dValue trees, streamed lists and table rows as
 * JSON. The reader can take a whole value, walk the elements of a top-level list one at a time, or
 * step down through object members. It carries state between calls: whether a top-level list is
 * open and how many objects have been entered, which also counts towards the depth limit. Parsing
 * and writing both use explicit stacks, so deep nesting does not use up the call stack. Strings
 * are written through one escaping routine that works in chunks.
 */
#include "dataconv/jsonio.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/str.h"
#include "dataconv/mapping.h"

namespace mq {

namespace {
// These four are the whole of JSON's white space; a form feed or a no-break space is a syntax
// error.
inline bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// False means that no byte is left, by the end of the input or by a read error; callers that
// accept the end must ask tb_.failed() to tell the two apart.
bool jsonReader::skipWS() {
  for (;;) {
    while (tb_.p < tb_.e && isWS(*tb_.p)) ++tb_.p;
    if (tb_.p < tb_.e) return true;
    if (!tb_.avail(1)) return false;
  }
}

// The position reported is tb_.p, so callers leave it on the offending byte until the error is
// made.
Error jsonReader::syntax(std::string_view what) const {
  auto [line, col] = tb_.where(tb_.p);
  return errorf("invalid JSON at line %d, column %d: %s", line, col, what);
}

// The end of the input inside a value, said where the text stops, or a read error.
Error jsonReader::unexpected() const {
  // The read error goes first, or a failed read would be reported as JSON that stops too early.
  if (tb_.failed()) return tb_.error();
  auto [line, col] = tb_.where(tb_.e);
  return errorf("invalid JSON at line %d, column %d: unexpected EOF", line, col);
}

// Input that ends within the word, such as tru, is an unexpected end, while trx is a bad literal.
// What follows the word is left to the caller: [truex] fails at the x, where a comma or bracket is
// due.
Status jsonReader::literal(std::string_view word) {
  if (!tb_.avail(word.size())) {
    if (tb_.failed()) return fail(tb_.error());
    if (std::string_view(tb_.p, tb_.e - tb_.p) == word.substr(0, tb_.e - tb_.p)) return fail(unexpected());
    return fail(syntax(sfmt("invalid literal, expected %s", word)));
  }
  if (std::string_view(tb_.p, word.size()) != word) return fail(syntax(sfmt("invalid literal, expected %s", word)));
  tb_.p += word.size();
  return {};
}

// Expects tb_.p on a minus sign or digit. The number is kept as its source text, so 1.50 or a very
// long integer loses nothing.
Status jsonReader::number(std::string& out) {
  out.clear();
  auto digits = [&]() -> Status {
    size_t n = 0;
    for (;;) {
      const char* s = tb_.p;
      while (s < tb_.e && isDigit(*s)) ++s;
      // Digits are copied out before avail is asked for more, and s is taken anew on the next
      // round, so no pointer is held across a refill. n adds up over the rounds, so a number split
      // between two fills still counts as having digits.
      out.append(tb_.p, s);
      n += s - tb_.p;
      tb_.p = s;
      if (s < tb_.e || !tb_.avail(1)) break;
    }
    if (n == 0) {
      if (tb_.failed()) return fail(tb_.error());
      if (tb_.p >= tb_.e) return fail(unexpected());
      return fail(syntax("invalid number"));
    }
    return {};
  };
  if (*tb_.p == '-') {
    out += '-';
    ++tb_.p;
    if (!tb_.avail(1)) return fail(unexpected());
  }
  // A leading zero is the whole integer part. In [012] the number ends after 0, and the 1 is
  // refused where a comma or bracket is due.
  if (*tb_.p == '0') {
    out += '0';
    ++tb_.p;
  } else if (auto st = digits(); !st) {
    return st;
  }
  if (tb_.avail(1) && *tb_.p == '.') {
    out += '.';
    ++tb_.p;
    if (auto st = digits(); !st) return st;
  }
  if (tb_.avail(1) && (*tb_.p == 'e' || *tb_.p == 'E')) {
    out += *tb_.p++;
    if (tb_.avail(1) && (*tb_.p == '+' || *tb_.p == '-')) out += *tb_.p++;
    if (auto st = digits(); !st) return st;
  }
  // A number may end with the input, so avail returning false above is no error in itself; only a
  // failed read is.
  if (tb_.failed()) return fail(tb_.error());
  return {};
}

namespace {
// Gives -1 when one of the four is not a hex digit. For 00e9, v goes 0, 0, 14 and then 14 * 16 + 9
// = 233. The caller must have made four bytes available.
int hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hexDigit(p[i]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}
}  // namespace

// At the opening quote. Invalid UTF-8 becomes U+FFFD, one per byte; a lone surrogate escape too.
Status jsonReader::string(std::string& out) {
  out.clear();
  ++tb_.p;
  for (;;) {
    // Runs of plain ASCII are copied in one piece; a quote, a backslash, a control character or a
    // byte from 0x80 up ends the run and is handled below.
    const char* s = tb_.p;
    while (s < tb_.e) {
      unsigned char c = *s;
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++s;
    }
    out.append(tb_.p, s);
    tb_.p = s;
    if (s == tb_.e) {
      if (!tb_.avail(1)) return fail(unexpected());
      continue;
    }
    unsigned char c = *s;
    if (c == '"') {
      ++tb_.p;
      return {};
    }
    if (c < 0x20) return fail(syntax("control character in string"));
    if (c >= 0x80) {
      // The result is ignored on purpose: close to the end fewer than four bytes may be left, and
      // the decoder is told how many there are. Asking for four keeps a character from being cut
      // by the end of the buffer.
      tb_.avail(4);
      char32_t cp;
      size_t l = dDecodeUTF8(reinterpret_cast<const unsigned char*>(tb_.p), tb_.e - tb_.p, cp);
      if (l) {
        out.append(tb_.p, l);
        tb_.p += l;
      } else {
        out += "\xEF\xBF\xBD";
        ++tb_.p;
      }
      continue;
    }
    // A backslash escape.
    if (!tb_.avail(2)) return fail(unexpected());
    char k = tb_.p[1];
    // The two tables run in parallel: the letter found at place i in kFrom stands for the byte at
    // place i in kTo. Both must keep the same length and order.
    static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
    if (size_t i = kFrom.find(k); i != std::string_view::npos) {
      out += kTo[i];
      tb_.p += 2;
      continue;
    }
    if (k != 'u') return fail(syntax("invalid escape in string"));
    if (!tb_.avail(6)) return fail(tb_.failed() ? tb_.error() : unexpected());
    int u = hex4(tb_.p + 2);
    if (u < 0) return fail(syntax("invalid \\u escape in string"));
    tb_.p += 6;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (tb_.avail(6) && tb_.p[0] == '\\' && tb_.p[1] == 'u') {
        int v = hex4(tb_.p + 2);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          tb_.p += 6;
          utf8Append(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + char32_t(v - 0xDC00));
          continue;
        }
      }
      utf8Append(out, 0xFFFD);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      utf8Append(out, 0xFFFD);
    } else {
      utf8Append(out, char32_t(u));
    }
  }
}

// Runs after an opening brace or a comma and leaves tb_.p just past the colon. Since a quote must
// come next, {"a":1,} is refused at the closing brace.
Status jsonReader::readKey(std::string& key) {
  if (!skipWS()) return fail(unexpected());
  if (*tb_.p != '"') return fail(syntax("expected a string as object key"));
  if (auto st = string(key); !st) return st;
  if (!skipWS()) return fail(unexpected());
  if (*tb_.p != ':') return fail(syntax("expected ':' after object key"));
  ++tb_.p;
  return {};
}

// One whole value, walked with an explicit stack.
Result<dValue> jsonReader::parse(size_t outer) {
  // A parse that failed may have left frames behind. outer is the number of containers the caller
  // has already entered, so the depth limit holds for the nesting of the whole text and not just
  // of this value.
  st_.clear();
  dValue cur;
  for (;;) {
    if (!skipWS()) return std::unexpected(unexpected());
    char c = *tb_.p;
    // Stays true when cur holds a finished value; a container with something inside sets it to
    // false, and the outer loop goes on to read its first member.
    bool done = true;
    switch (c) {
      case '{':
      case '[': {
        if (st_.size() + outer >= kJSONMaxDepth)
          return std::unexpected(errorf("the JSON is nested more than %d levels deep", int(kJSONMaxDepth)));
        ++tb_.p;
        st_.push_back({c == '{' ? dValue::object() : dValue::list(), {}});
        if (!skipWS()) return std::unexpected(unexpected());
        if (*tb_.p == (c == '{' ? '}' : ']')) {
          ++tb_.p;
          cur = std::move(st_.back().v);
          st_.pop_back();
        } else if (c == '{') {
          if (auto st = readKey(st_.back().key); !st) return std::unexpected(st.error());
          done = false;
        } else {
          done = false;
        }
        break;
      }
      // A closing bracket where a value is due, as in [1,]. Empty containers do not come here,
      // being closed as soon as they are opened.
      case ']':
      case '}':
        return std::unexpected(errorf("unexpected %s in JSON", std::string(1, c)));
      case '"':
        cur = dValue::string({});
        if (auto st = string(cur.s); !st) return std::unexpected(st.error());
        break;
      case 't':
      case 'f':
        if (auto st = literal(c == 't' ? "true" : "false"); !st) return std::unexpected(st.error());
        cur = dValue::boolean(c == 't');
        break;
      case 'n':
        if (auto st = literal("null"); !st) return std::unexpected(st.error());
        cur = dValue();
        break;
      default:
        if (c == '-' || isDigit(c)) {
          cur = dValue::number({});
          if (auto st = number(cur.s); !st) return std::unexpected(st.error());
          break;
        }
        return std::unexpected(syntax(sfmt("unexpected character %q", std::string(1, c))));
    }
    if (!done) continue;
    // A value is complete: hand it to its container, closing containers as their brackets come.
    for (;;) {
      // For {"a":[1]} the 1 goes into the list, the ] makes the list cur, the next round stores it
      // under a, and the } makes the object cur. With the stack empty it is returned, and text
      // after it is left unread.
      if (st_.empty()) return cur;
      frame& f = st_.back();
      bool isObj = f.v.kind == dValue::Object;
      if (isObj) {
        // A repeated key replaces the earlier value, so {"a":1,"a":2} keeps 2.
        f.v.obj->set(std::move(f.key), std::move(cur));
        f.key.clear();
      } else {
        f.v.items.push_back(std::move(cur));
      }
      if (!skipWS()) return std::unexpected(unexpected());
      char k = *tb_.p;
      if (k == ',') {
        ++tb_.p;
        if (isObj) {
          if (auto st = readKey(f.key); !st) return std::unexpected(st.error());
        }
        break;
      }
      if (k == (isObj ? '}' : ']')) {
        ++tb_.p;
        // The value must be moved out before pop_back destroys its frame; f is dead from then on,
        // and the next round takes the new top of the stack.
        cur = std::move(f.v);
        st_.pop_back();
        // A whole file's tree is held: no container keeps the spare room its growth left.
        if (isObj) {
          if (cur.obj->entries.capacity() > cur.obj->entries.size()) cur.obj->entries.shrink_to_fit();
        } else if (cur.items.capacity() > cur.items.size()) {
          cur.items.shrink_to_fit();
        }
        continue;
      }
      return std::unexpected(syntax(isObj ? "expected ',' or '}' after an object member"
                                          : "expected ',' or ']' after a list element"));
    }
  }
}

// An empty optional means that the input ended cleanly before another value; an end inside a value
// is an error.
Result<std::optional<dValue>> jsonReader::value() {
  if (!skipWS()) {
    if (tb_.failed()) return std::unexpected(tb_.error());
    return std::nullopt;
  }
  auto v = parse(open_);
  if (!v) return std::unexpected(v.error());
  return std::optional<dValue>(std::move(*v));
}

// Three answers: empty at the end of the input, false when something other than a list comes next,
// which is then left unread, and true once the bracket is consumed. An empty list is closed at
// once and leaves inTopList_ false, so element() yields nothing.
Result<std::optional<bool>> jsonReader::openList() {
  if (!skipWS()) {
    if (tb_.failed()) return std::unexpected(tb_.error());
    return std::nullopt;
  }
  if (*tb_.p != '[') return std::optional<bool>(false);
  ++tb_.p;
  if (!skipWS()) return std::unexpected(unexpected());
  if (*tb_.p == ']') {
    ++tb_.p;
  } else {
    inTopList_ = true;
  }
  return std::optional<bool>(true);
}

// The comma or bracket after the element is consumed right away, so inTopList_ already tells
// whether another element is due. The 1 added to open_ stands for the list itself.
Result<std::optional<dValue>> jsonReader::element() {
  if (!inTopList_) return std::nullopt;
  auto v = parse(open_ + 1);
  if (!v) return std::unexpected(v.error());
  if (!skipWS()) return std::unexpected(unexpected());
  if (*tb_.p == ',') {
    ++tb_.p;
  } else if (*tb_.p == ']') {
    ++tb_.p;
    inTopList_ = false;
  } else {
    return std::unexpected(syntax("expected ',' or ']' after a list element"));
  }
  return std::optional<dValue>(std::move(*v));
}

// Enters an object and returns its first key, with tb_.p before the value. The caller must read
// that value before closeMember. An empty result means there is no member to enter: a value that
// is not an object is left unread, while {} is consumed.
Result<std::optional<std::string>> jsonReader::openMember() {
  if (!skipWS()) return std::unexpected(unexpected());
  if (*tb_.p != '{') return std::nullopt;
  if (open_ + 1 >= kJSONMaxDepth) return std::nullopt;  // the whole value says how deep is too deep
  ++tb_.p;
  if (!skipWS()) return std::unexpected(unexpected());
  if (*tb_.p == '}') {
    ++tb_.p;
    return std::nullopt;
  }
  std::string key;
  if (auto st = readKey(key); !st) return std::unexpected(st.error());
  ++open_;
  return std::optional<std::string>(std::move(key));
}

// True when the object ended, which undoes the count made by openMember. On false the comma is
// left in place for nextMember, which steps over it unchecked and so may only be called right
// after that answer.
Result<bool> jsonReader::closeMember() {
  if (!skipWS()) return std::unexpected(unexpected());
  if (*tb_.p == '}') {
    ++tb_.p;
    --open_;
    return true;
  }
  if (*tb_.p == ',') return false;
  return std::unexpected(syntax("expected ',' or '}' after an object member"));
}

Result<std::string> jsonReader::nextMember() {
  ++tb_.p;  // the comma closeMember saw
  std::string key;
  if (auto st = readKey(key); !st) return std::unexpected(st.error());
  return key;
}

Status jsonReader::end() {
  if (!skipWS()) {
    if (tb_.failed()) return fail(tb_.error());
    return {};
  }
  // What starts a value is one: it need not be read to be refused.
  if (std::string_view("{[\"-0123456789").find(*tb_.p) != std::string_view::npos) return fail(errMoreJSONValues());
  // The whole word has to match: after a value, null is reported as a second value, but nul as
  // stray text.
  for (std::string_view word : {"true", "false", "null"})
    if (*tb_.p == word[0] && tb_.avail(word.size()) && std::string_view(tb_.p, word.size()) == word)
      return fail(errMoreJSONValues());
  return fail(syntax("text after the value"));
}

const Error& errMoreJSONValues() {
  static const Error e("the file holds more than one JSON value (a stream of values is NDJSON: name it .ndjson to "
                       "convert them all)");
  return e;
}

// Flattens a stream by one level: [1,2] 3 [] [4] gives 1, 2, 3 and 4 over successive calls. The
// loop is there for empty lists, which open and close without an element to return.
Result<std::optional<dValue>> jsonReader::record() {
  while (!inTopList_) {
    auto list = openList();
    if (!list) return std::unexpected(list.error());
    if (!*list) return std::nullopt;
    if (!**list) return value();
  }
  return element();
}

// Accepts exactly one value; empty input is an error here, whereas parseNDJSON gives an empty list
// for it.
Result<dValue> parseJSONTree(textBuf& tb) {
  jsonReader r(tb);
  auto v = r.value();
  if (!v) return std::unexpected(v.error());
  if (!*v) return fail(errNoData());
  if (auto st = r.end(); !st) return std::unexpected(st.error());
  return std::move(**v);
}

Result<dValue> parseNDJSON(textBuf& tb) {
  jsonReader r(tb);
  dValue all = dValue::list();
  for (;;) {
    auto v = r.value();
    if (!v) return std::unexpected(v.error());
    if (!*v) break;
    all.items.push_back(std::move(**v));
  }
  // An NDJSON file of no lines is a stream of no values.
  if (all.items.size() == 1 && all.items[0].kind == dValue::List) {
    // A single list is returned as itself, so one line [1,2] gives [1,2] and not [[1,2]].
    dValue one = std::move(all.items[0]);
    return one;
  }
  return all;
}

void d_jsonQuote(std::string& out, std::string_view s) { d_quoteEscaped(out, s, false); }

namespace {
// Bytes copied as they stand inside a JSON string (DEL too unless asked otherwise).
struct plainBytes {
  // Bytes from 0x80 up stay false in both tables, so they leave the fast path and are checked as
  // UTF-8.
  bool withDel[256] = {}, noDel[256] = {};
  constexpr plainBytes() {
    for (int c = 0x20; c < 0x80; ++c) withDel[c] = noDel[c] = c != '"' && c != '\\';
    noDel[0x7F] = false;
  }
};
constexpr plainBytes kPlain;
}  // namespace

// Escapes s from i towards stop into o, which must have the room, and returns the end of what was
// written. The decoder sees the string up to n and not to stop, so a character lying across stop
// is copied whole and i can end beyond stop; the caller has to go on from i.
char* d_quoteSome(char* o, std::string_view s, size_t& i, size_t stop, bool escapeDel) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool* plain = escapeDel ? kPlain.noDel : kPlain.withDel;
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  while (i < stop) {
    size_t j = i;
    while (j < stop && plain[p[j]]) ++j;
    std::memcpy(o, p + i, j - i);
    o += j - i;
    i = j;
    if (i >= stop) break;
    unsigned char c = p[i];
    if (c >= 0x80) {
      char32_t cp;
      if (size_t l = dDecodeUTF8(p + i, n - i, cp)) {
        std::memcpy(o, p + i, l);
        o += l, i += l;
        continue;
      }
    }
    switch (c) {
      case '"': *o++ = '\\', *o++ = '"'; break;
      case '\\': *o++ = '\\', *o++ = '\\'; break;
      case '\n': *o++ = '\\', *o++ = 'n'; break;
      case '\r': *o++ = '\\', *o++ = 'r'; break;
      case '\t': *o++ = '\\', *o++ = 't'; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          std::memcpy(o, "\\u00", 4);
          o[4] = kHex[c >> 4], o[5] = kHex[c & 15];
          o += 6;
        } else {
          std::memcpy(o, "\xEF\xBF\xBD", 3);
          o += 3;
        }
    }
    ++i;
  }
  return o;
}

void d_quoteEscaped(std::string& out, std::string_view s, bool escapeDel) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Working in chunks bounds the worst-case room asked for at a time, as one byte can grow to
    // six. The loop has no step of its own, because d_quoteSome moves i.
    size_t stop = std::min(s.size(), i + kQuoteChunk);
    size_t old = out.size();
    out.resize_and_overwrite(old + d_quoteRoom(stop - i), [&](char* b, size_t) {
      return size_t(d_quoteSome(b + old, s, i, stop, escapeDel) - b);
    });
  }
  out += '"';
}

template <class Sink>
void d_jsonIndent(Sink& w, size_t depth) {
  w.put('\n');
  for (size_t i = 0; i < depth; ++i) w.put("  ");
}

// depth is the level at which v itself stands, so its members are indented one deeper and its
// closing bracket lines up with it. The frames point into v, which must not change during the
// walk.
template <class Sink>
Status writeJSONAt(Sink& w, const dValue& v, bool pretty, size_t depth) {
  struct frame {
    const dValue* v;
    size_t i;
  };
  std::vector<frame> st;
  std::string q;
  // Writes a scalar or an empty container whole, else opens the container.
  auto emit = [&](const dValue& x) {
    switch (x.kind) {
      case dValue::Null: w.put("null"); return;
      case dValue::Bool: w.put(x.b ? "true" : "false"); return;
      case dValue::Number: w.put(x.s); return;
      case dValue::String:
        q.clear();
        d_jsonQuote(q, x.s);
        w.put(q);
        return;
      case dValue::List:
        if (x.items.empty()) {
          w.put("[]");
          return;
        }
        w.put('[');
        break;
      case dValue::Object:
        if (x.obj->size() == 0) {
          w.put("{}");
          return;
        }
        w.put('{');
        break;
    }
    st.push_back({&x, 0});
  };
  emit(v);
  while (!st.empty()) {
    frame& f = st.back();
    size_t d = depth + st.size();  // depth of the members of f
    bool isObj = f.v->kind == dValue::Object;
    size_t n = isObj ? f.v->obj->size() : f.v->items.size();
    // All members are out, so the bracket closes one level above them.
    if (f.i == n) {
      if (pretty) d_jsonIndent(w, d - 1);
      w.put(isObj ? '}' : ']');
      st.pop_back();
      continue;
    }
    if (f.i > 0) w.put(',');
    if (pretty) d_jsonIndent(w, d);
    const dValue* child;
    if (isObj) {
      auto& e = f.v->obj->entries[f.i];
      q.clear();
      d_jsonQuote(q, e.first);
      w.put(q);
      w.put(pretty ? ": " : ":");
      child = &e.second;
    } else {
      child = &f.v->items[f.i];
    }
    ++f.i;
    emit(*child);  // may grow st: f is not used after this
  }
  return {};
}

namespace {
// A list at the given depth whose elements each hands out.
template <class Sink>
Status jsonList(Sink& w, const dEachValue& each, bool pretty, size_t depth) {
  // any puts the comma before each element but the first, and keeps an empty list as [] even in
  // pretty form. When each fails, the bracket is still closed and the failure is returned.
  bool any = false;
  w.put('[');
  Status st = each([&](const dValue& x) {
    if (any) w.put(',');
    any = true;
    if (pretty) d_jsonIndent(w, depth + 1);
    (void)writeJSONAt(w, x, pretty, depth + 1);
  });
  if (any && pretty) d_jsonIndent(w, depth);
  w.put(']');
  return st;
}
}  // namespace

// Every key in the path opens an object around the list: a, b gives {"a":{"b":[...]}}. The closing
// loop runs inwards to outwards, so brace i returns to indent i.
template <class Sink>
Status writeJSONList(Sink& w, const dListPath& at, const dEachValue& each, bool pretty) {
  std::string q;
  for (size_t i = 0; i < at.size(); ++i) {
    w.put('{');
    if (pretty) d_jsonIndent(w, i + 1);
    q.clear();
    d_jsonQuote(q, at[i]);
    w.put(q);
    w.put(pretty ? ": " : ":");
  }
  Status st = jsonList(w, each, pretty, at.size());
  for (size_t i = at.size(); i-- > 0;) {
    if (pretty) d_jsonIndent(w, i);
    w.put('}');
  }
  return st;
}

template <class Sink>
void writeJSONRows(Sink& w, const dRowTree& t, bool pretty) {
  std::string q;
  auto list = [&](size_t i, size_t depth) {
    (void)jsonList(
        w,
        [&](const std::function<void(const dValue&)>& f) {
          // t.each reports no status, so the adapter supplies a success to fit what jsonList
          // expects.
          t.each(i, f);
          return Status{};
        },
        pretty, depth);
  };
  // Without sheet keys the rows of the first sheet form the whole document; otherwise the sheets
  // become members of one object.
  if (!t.keyed()) return list(0, 0);
  w.put('{');
  for (size_t i = 0; i < t.sheets->size(); ++i) {
    if (i) w.put(',');
    if (pretty) d_jsonIndent(w, 1);
    q.clear();
    d_jsonQuote(q, (*t.sheets)[i].Name);
    w.put(q);
    w.put(':');
    if (pretty) w.put(' ');
    list(i, 1);
  }
  if (pretty) d_jsonIndent(w, 0);
  w.put('}');
}

// Sinks are bound here, as the template bodies are in this source. pieceSink is set up for
// writeJSONAt alone.
template Status writeJSONList<outFile>(outFile&, const dListPath&, const dEachValue&, bool);
template Status writeJSONList<strSink>(strSink&, const dListPath&, const dEachValue&, bool);
template void writeJSONRows<outFile>(outFile&, const dRowTree&, bool);
template void writeJSONRows<strSink>(strSink&, const dRowTree&, bool);
template void d_jsonIndent<outFile>(outFile&, size_t);
template void d_jsonIndent<strSink>(strSink&, size_t);
template Status writeJSONAt<outFile>(outFile&, const dValue&, bool, size_t);
template Status writeJSONAt<strSink>(strSink&, const dValue&, bool, size_t);
template Status writeJSONAt<pieceSink>(pieceSink&, const dValue&, bool, size_t);

}  // namespace mq
