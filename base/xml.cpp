/*
 * Reads XML leniently into tokens or a node tree, and escapes text for writing. XmlReader works on
 * UTF-8 text, converted first when the input is UTF-16 or names a charset the caller's hook
 * handles, and next() hands out one token per call until it returns false or an error, which then
 * stays. dxParseXML pulls those tokens and builds a dxNode tree under a depth and a byte limit,
 * passing finished children to a spill hook when there is one. Destroying and searching nodes uses
 * explicit stacks, so deep nesting does not use up the call stack.
 */
#include "base/xml.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "base/format.h"
#include "base/str.h"

namespace mq {
namespace {

// Offset of the first byte that does not start or continue a valid UTF-8 sequence (overlong forms,
// surrogates and values past U+10FFFF are invalid); the size when all of it is valid.
size_t firstBadUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    // Plain ASCII is by far the most common: step over it eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      // memcpy reads the eight bytes without needing alignment; the mask tests the top bit of
      // each, which is set in every byte of a non-ASCII character.
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    // Only the second byte has a narrower range after some lead bytes. After E0 it starts at A0,
    // so E0 80 AF, an overlong form, fails; after ED it ends at 9F, which shuts out surrogates.
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else return i;
    if (i + len > n) return i;
    if (p[i + 1] < lo || p[i + 1] > hi) return i;
    for (size_t k = 2; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return i;
    i += len;
  }
  return n;
}

// Bytes from 0x80 up count as name characters without decoding; names are read only before end_,
// where the UTF-8 is known to be valid.
bool isNameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}
bool isNameChar(unsigned char c) {
  return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isUnquotedChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '-';
}
bool xmlChar(uint32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The code point of "#123" or "#x7B"; 0 when it is not a well-formed reference to a character.
uint32_t charRef(std::string_view ref) {
  if (ref.size() < 2 || ref[0] != '#') return 0;
  uint32_t v = 0;
  size_t i = 1;
  int base = 10;
  if (ref[1] == 'x') {
    base = 16;
    i = 2;
    if (ref.size() < 3) return 0;
  }
  for (; i < ref.size(); ++i) {
    char c = ref[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return 0;
    // v is at most 0x10FFFF before this step, so times 16 plus 15 still fits in 32 bits. For
    // "#x41" it goes 4, then 4 * 16 + 1 = 65.
    v = v * base + d;
    if (v > 0x10FFFF) return 0;
  }
  // 0 can stand for failure because xmlChar(0) is false.
  return xmlChar(v) ? v : 0;
}

// A pseudo-attribute of the XML declaration ("" when absent).
std::string_view declValue(std::string_view body, std::string_view key) {
  size_t at = 0;
  while ((at = body.find(key, at)) != std::string_view::npos) {
    size_t i = at + key.size();
    // The key must start the body or follow a blank, so "version" inside "xversion" is passed over
    // and the search goes on behind it.
    bool boundary = at == 0 || isSpace(body[at - 1]);
    at = i;
    if (!boundary) continue;
    while (i < body.size() && isSpace(body[i])) ++i;
    if (i >= body.size() || body[i] != '=') continue;
    ++i;
    while (i < body.size() && isSpace(body[i])) ++i;
    if (i >= body.size() || (body[i] != '"' && body[i] != '\'')) continue;
    size_t close = body.find(body[i], i + 1);
    if (close == std::string_view::npos) return {};
    return body.substr(i + 1, close - i - 1);
  }
  return {};
}

const std::string kXmlNs = "http://www.w3.org/XML/1998/namespace";
// Returned by reference for a missing attribute or namespace, so it must not be a local of the
// functions that use it.
const std::string kEmpty;

}  // namespace

std::string_view xmlLocal(std::string_view qname) {
  size_t c = qname.find(':');
  return c == std::string_view::npos ? qname : qname.substr(c + 1);
}

// Without a conversion data_ keeps viewing the caller's bytes, which must then outlive the reader;
// with one it views owned_.
XmlReader::XmlReader(std::string_view data, XmlReaderOptions opts) : data_(data), opts_(std::move(opts)) {
  // UTF-16 by its mark, or without one by the zero byte beside the first character ("<" or a blank):
  // read as the UTF-8 it stands for.
  auto blankOrLt = [](char c) { return c == '<' || isSpace(c); };
  int utf16 = 0;  // 1 little-endian, 2 big-endian
  size_t skip = 0;
  if (data_.starts_with("\xFF\xFE")) utf16 = 1, skip = 2;
  else if (data_.starts_with("\xFE\xFF")) utf16 = 2, skip = 2;
  else if (data_.size() >= 2 && data_[1] == '\0' && blankOrLt(data_[0])) utf16 = 1;
  else if (data_.size() >= 2 && data_[0] == '\0' && blankOrLt(data_[1])) utf16 = 2;
  if (utf16) {
    owned_ = utf16ToUtf8(data_.substr(skip), utf16 == 2);
    data_ = owned_;
    fromUtf16_ = true;
  }
  if (data_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  // Reading stops at the first bad byte, yet tokens that end before it are still delivered;
  // badEnd_ turns the later end of input into an error.
  end_ = firstBadUtf8(data_);
  badEnd_ = end_ < data_.size();
}

// Stores the error in err_, which step() checks first, so each later call returns the same one.
// The line is one more than the number of newlines before pos_, so where callers leave pos_
// decides the line reported.
Result<bool> XmlReader::fail(std::string what) {
  size_t upto = std::min(pos_, data_.size());
  size_t line = 1 + static_cast<size_t>(std::count(data_.begin(), data_.begin() + upto, '\n'));
  err_ = Error(sfmt("XML syntax error on line %d: %s", line, what));
  return std::unexpected(err_);
}

void XmlReader::appendText(std::string& out, std::string_view raw) {
  size_t i = 0;
  while (i < raw.size()) {
    size_t j = i;
    while (j < raw.size() && raw[j] != '&' && raw[j] != '\r') ++j;
    out.append(raw.data() + i, j - i);
    if (j >= raw.size()) break;
    if (raw[j] == '\r') {
      out += '\n';
      i = j + 1;
      if (i < raw.size() && raw[i] == '\n') ++i;
      continue;
    }
    // An entity: only the predefined ones and character references; anything else stays as written.
    size_t semi = raw.find(';', j + 1);
    // Goes on just behind the "&" when nothing matches, so "&foo;" comes out as written: the "&"
    // is added at the foot of the loop and "foo;" goes with the next run.
    i = j + 1;
    if (semi != std::string_view::npos && semi - j <= 12) {
      std::string_view ref = raw.substr(j + 1, semi - j - 1);
      char c = 0;
      if (ref == "lt") c = '<';
      else if (ref == "gt") c = '>';
      else if (ref == "amp") c = '&';
      else if (ref == "apos") c = '\'';
      else if (ref == "quot") c = '"';
      if (c) {
        out += c;
        i = semi + 1;
        continue;
      }
      if (uint32_t cp = charRef(ref)) {
        utf8Append(out, cp);
        i = semi + 1;
        continue;
      }
    }
    out += '&';
  }
}

bool XmlReader::readName(std::string& out) {
  out.clear();
  if (pos_ >= end_ || !isNameStart(static_cast<unsigned char>(data_[pos_]))) return false;
  size_t j = pos_ + 1;
  while (j < end_ && isNameChar(static_cast<unsigned char>(data_[j]))) ++j;
  out.assign(data_.data() + pos_, j - pos_);
  pos_ = j;
  return true;
}

// Expects pos_ on the opening quote and leaves it behind the closing one; without a closing quote
// before end_ it returns false with pos_ unmoved. The search runs over the raw bytes, before
// references are replaced, so a quote written as a reference does not end the value.
bool XmlReader::readQuoted(char quote, std::string& out) {
  out.clear();
  const char* start = data_.data() + pos_ + 1;
  const void* q = std::memchr(start, quote, end_ - pos_ - 1);
  if (!q) return false;
  size_t close = static_cast<const char*>(q) - data_.data();
  appendText(out, data_.substr(pos_ + 1, close - pos_ - 1));
  pos_ = close + 1;
  return true;
}

// body is the token's own copy of the declaration, not a view of data_, so replacing owned_ below
// does not pull it away. The caller has already moved pos_ past the declaration.
Status XmlReader::xmlDecl(std::string_view body) {
  // A 1.x document other than 1.0 is read as 1.0, as XML 1.0 asks of its readers.
  std::string_view ver = declValue(body, "version");
  // At least one digit must follow "1.", so "1.1" passes while "1." and "2.0" do not. A missing
  // version passes too.
  if (!ver.empty() && !(ver.size() > 2 && ver.starts_with("1.") &&
                        std::all_of(ver.begin() + 2, ver.end(), [](char c) { return c >= '0' && c <= '9'; })))
    return std::unexpected(Error(sfmt("unsupported version %q; only versions 1.x are supported", ver)));
  std::string_view enc = declValue(body, "encoding");
  // Text decoded from UTF-16 already is what its label names.
  if (fromUtf16_ || enc.empty() || iequalsAscii(enc, "utf-8") || iequalsAscii(enc, "utf8") || !opts_.charset) return {};
  // The hook gets the rest up to the real end, not end_, since bytes that are bad as UTF-8 are to
  // be expected in another charset. What it returns replaces the text, so positions restart at 0.
  auto text = opts_.charset(enc, data_.substr(pos_));
  if (!text) return std::unexpected(text.error());
  owned_ = std::move(*text);
  data_ = owned_;
  pos_ = 0;
  end_ = firstBadUtf8(data_);
  badEnd_ = end_ < data_.size();
  return {};
}

// Undoes one start tag: bindings_ shrinks to the size it had before that tag's declarations. An
// end tag with no open scope changes nothing.
void XmlReader::popScope() {
  if (!opts_.resolveNs || scopes_.empty()) return;
  bindings_.resize(scopes_.back());
  scopes_.pop_back();
}

void XmlReader::resolve(XmlToken& t) {
  auto lookup = [this](std::string_view prefix) -> const std::string& {
    if (prefix == "xml") return kXmlNs;
    // Backwards, so the innermost declaration wins. An empty xmlns value is found as a binding to
    // the empty string and so hides an outer default.
    for (size_t k = bindings_.size(); k-- > 0;)
      if (bindings_[k].first == prefix) return bindings_[k].second;
    return kEmpty;
  };
  auto prefixOf = [](std::string_view q) {
    size_t c = q.find(':');
    return c == std::string_view::npos ? std::string_view() : q.substr(0, c);
  };
  t.ns = lookup(prefixOf(t.name));
  for (auto& a : t.attrs) {
    std::string_view p = prefixOf(a.name);
    // An attribute without a prefix has no namespace, even where a default one is in force.
    a.ns = p.empty() || p == "xmlns" ? kEmpty : lookup(p);
  }
}

// Adds the token's byte range to what step() read. The end token made up for a self-closing tag
// gets length 0, as pos_ does not move for it.
Result<bool> XmlReader::next(XmlToken& t) {
  const size_t start = pos_;
  auto r = step(t);
  if (r && *r) {
    // A declaration that changed the text read starts the offsets afresh.
    t.at = pos_ >= start ? start : 0;
    t.len = pos_ >= start ? pos_ - start : 0;
  }
  return r;
}

Result<bool> XmlReader::step(XmlToken& t) {
  if (!err_.empty()) return std::unexpected(err_);
  t.attrs.clear();
  t.ns.clear();
  t.selfClosing = false;
  t.cdata = false;
  // Comes before the end-of-input test, so a self-closing tag that ends the text still yields its
  // end token.
  if (pendingEnd_) {
    pendingEnd_ = false;
    t.kind = XmlToken::Kind::End;
    t.name = pendingName_;
    t.ns = pendingNs_;
    t.text.clear();
    popScope();
    return true;
  }
  if (pos_ >= end_) {
    if (badEnd_) return fail("invalid UTF-8");
    return false;
  }
  if (data_[pos_] == '<') return readTag(t);
  const void* lt = std::memchr(data_.data() + pos_, '<', end_ - pos_);
  size_t stop = lt ? static_cast<const char*>(lt) - data_.data() : end_;
  if (!lt && badEnd_) {
    pos_ = end_;
    return fail("invalid UTF-8");
  }
  t.kind = XmlToken::Kind::Text;
  t.name.clear();
  t.text.clear();
  appendText(t.text, data_.substr(pos_, stop - pos_));
  pos_ = stop;
  return true;
}

Result<bool> XmlReader::atEnd() {
  pos_ = end_;
  return fail(badEnd_ ? "invalid UTF-8" : "unexpected EOF");
}

// Looks no further than end_, so a terminator behind the first bad byte does not count as found.
size_t XmlReader::findFrom(size_t from, std::string_view what) const {
  if (from > end_) return std::string_view::npos;
  return data_.substr(0, end_).find(what, from);
}

Result<bool> XmlReader::readTag(XmlToken& t) {
  t.text.clear();
  if (pos_ + 1 >= end_) return atEnd();
  char c = data_[pos_ + 1];
  if (c == '/') return readEndTag(t);
  if (c == '?') return readProcInst(t);
  if (c == '!') {
    std::string_view rest = data_.substr(pos_, end_ - pos_);
    if (rest.starts_with("<!--")) return readComment(t);
    if (rest.starts_with("<![CDATA[")) return readCdata(t);
    return readDirective(t);
  }
  return readStartTag(t);
}

Result<bool> XmlReader::readEndTag(XmlToken& t) {
  pos_ += 2;
  if (!readName(t.name)) return pos_ >= end_ ? atEnd() : fail("expected element name after </");
  while (pos_ < end_ && isSpace(data_[pos_])) ++pos_;
  if (pos_ >= end_) return atEnd();
  if (data_[pos_] != '>') return fail("invalid characters between </" + t.name + " and >");
  ++pos_;
  t.kind = XmlToken::Kind::End;
  // The name is resolved before its scope goes, as the prefix may be declared on the very element
  // that ends here. It is not compared with the name of the open element.
  if (opts_.resolveNs) resolve(t);
  popScope();
  return true;
}

Result<bool> XmlReader::readProcInst(XmlToken& t) {
  size_t close = findFrom(pos_ + 2, "?>");
  if (close == std::string_view::npos) return atEnd();
  std::string_view body = data_.substr(pos_ + 2, close - pos_ - 2);
  size_t n = 0;
  while (n < body.size() && isNameChar(static_cast<unsigned char>(body[n]))) ++n;
  t.kind = XmlToken::Kind::ProcInst;
  t.name.assign(body.substr(0, n));
  size_t b = n;
  while (b < body.size() && isSpace(body[b])) ++b;
  t.text.assign(body.substr(b));
  // Set before xmlDecl, which hands the charset hook the text from pos_ on and may put pos_ back
  // to 0.
  pos_ = close + 2;
  if (t.name == "xml") {
    if (auto st = xmlDecl(t.text); !st) return fail(st.error().text());
  }
  return true;
}

Result<bool> XmlReader::readComment(XmlToken& t) {
  // The search starts behind the opening dashes, so that "<!-->" does not close itself with them.
  size_t close = findFrom(pos_ + 4, "-->");
  if (close == std::string_view::npos) return atEnd();
  t.kind = XmlToken::Kind::Comment;
  t.name.clear();
  t.text.assign(data_.substr(pos_ + 4, close - pos_ - 4));
  pos_ = close + 3;
  return true;
}

Result<bool> XmlReader::readCdata(XmlToken& t) {
  size_t close = findFrom(pos_ + 9, "]]>");
  if (close == std::string_view::npos) return atEnd();
  t.kind = XmlToken::Kind::Text;
  t.cdata = true;
  t.name.clear();
  std::string_view raw = data_.substr(pos_ + 9, close - pos_ - 9);
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\r') t.text += raw[i];
    else {
      t.text += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    }
  }
  pos_ = close + 3;
  return true;
}

// A declaration (a document type, say) is one token however much it holds: quoted literals, and an
// internal subset in brackets whose markup declarations (with their quoted values), processing
// instructions and comments each run to their own end, so no "<" or ">" inside them ends it.
// Nothing inside is ever read.
Result<bool> XmlReader::readDirective(XmlToken& t) {
  if (end_ - pos_ < 3) return atEnd();
  size_t i = pos_ + 2;
  bool subset = false;
  // skipTo and skipQuoted return the offset behind the terminator, or npos, which the check at the
  // foot of the loop turns into the end-of-input error.
  auto skipTo = [&](size_t from, std::string_view close) {
    size_t at = findFrom(from, close);
    return at == std::string_view::npos ? at : at + close.size();
  };
  auto skipQuoted = [&](size_t at) {
    const void* q = std::memchr(data_.data() + at + 1, data_[at], end_ - at - 1);
    return q ? static_cast<size_t>(static_cast<const char*>(q) - data_.data()) + 1 : std::string_view::npos;
  };
  for (;;) {
    if (i >= end_) return atEnd();
    const char d = data_[i];
    if (d == '"' || d == '\'') {
      i = skipQuoted(i);
    } else if (!subset) {
      if (d == '>') break;
      subset = d == '[';
      ++i;
    } else if (d == ']') {
      subset = false;
      ++i;
    } else if (d != '<') {
      ++i;
    } else if (data_.substr(i, 2) == "<?") {
      i = skipTo(i + 2, "?>");
    } else if (data_.substr(i, 4) == "<!--") {
      // Comments are tested before the plain "<!" case, because an apostrophe in a comment must
      // not open a quoted value.
      i = skipTo(i + 4, "-->");
    } else if (data_.substr(i, 2) == "<!") {
      // A markup declaration: to its ">", over its quoted values.
      i += 2;
      while (i < end_ && i != std::string_view::npos && data_[i] != '>')
        i = data_[i] == '"' || data_[i] == '\'' ? skipQuoted(i) : i + 1;
      if (i != std::string_view::npos) ++i;
    } else {
      ++i;
    }
    if (i == std::string_view::npos) return atEnd();
  }
  ++i;
  t.kind = XmlToken::Kind::Directive;
  t.name.clear();
  // Leaves out the "<!" and the ">". For "<!DOCTYPE a>" at offset 0, i is 12 and the length is 12
  // - 1 - 0 - 2 = 9, which gives "DOCTYPE a".
  t.text.assign(data_.substr(pos_ + 2, i - 1 - pos_ - 2));
  pos_ = i;
  return true;
}

Result<bool> XmlReader::readStartTag(XmlToken& t) {
  ++pos_;
  if (!readName(t.name)) return pos_ >= end_ ? atEnd() : fail("expected element name after <");
  t.kind = XmlToken::Kind::Start;
  for (;;) {
    while (pos_ < end_ && isSpace(data_[pos_])) ++pos_;
    if (pos_ >= end_) return atEnd();
    char d = data_[pos_];
    if (d == '/') {
      if (pos_ + 1 >= end_) return atEnd();
      if (data_[pos_ + 1] != '>') return fail("expected /> in element");
      pos_ += 2;
      t.selfClosing = true;
      break;
    }
    if (d == '>') {
      ++pos_;
      break;
    }
    XmlAttr a;
    if (!readName(a.name)) return fail("expected attribute name in element");
    if (auto r = readAttrValue(a); !r || !*r) return r;
    t.attrs.push_back(std::move(a));
  }
  if (opts_.resolveNs) {
    // Pushed for a start tag with or without declarations, so scopes_ has one entry per open
    // element and popScope stays in step.
    scopes_.push_back(bindings_.size());
    // The declarations are all bound before resolve(), because they apply to the tag they stand
    // on, whatever the order of its attributes.
    for (const auto& a : t.attrs) {
      if (a.name == "xmlns") bindings_.emplace_back("", a.value);
      else if (a.name.starts_with("xmlns:")) bindings_.emplace_back(a.name.substr(6), a.value);
    }
    resolve(t);
  }
  if (t.selfClosing) {
    // The next step() returns the matching end token from these copies, so callers need no special
    // case for self-closing tags.
    pendingEnd_ = true;
    pendingName_ = t.name;
    pendingNs_ = t.ns;
  }
  return true;
}

// After an attribute's name: its value, quoted, unquoted, or left out (the name alone).
Result<bool> XmlReader::readAttrValue(XmlAttr& a) {
  while (pos_ < end_ && isSpace(data_[pos_])) ++pos_;
  if (pos_ >= end_) return atEnd();
  if (data_[pos_] != '=') {
    a.value = a.name;
    a.at = pos_;
    return true;
  }
  ++pos_;
  while (pos_ < end_ && isSpace(data_[pos_])) ++pos_;
  if (pos_ >= end_) return atEnd();
  char q = data_[pos_];
  if (q == '"' || q == '\'') {
    a.at = pos_ + 1;
    if (!readQuoted(q, a.value)) return atEnd();
    // The length in the source, which can differ from a.value.size() once references are replaced.
    a.len = pos_ - 1 - a.at;
    return true;
  }
  size_t j = pos_;
  while (j < end_ && isUnquotedChar(static_cast<unsigned char>(data_[j]))) ++j;
  if (j == pos_) return fail("unquoted or missing attribute value in element");
  a.value.assign(data_.substr(pos_, j - pos_));
  a.at = pos_;
  a.len = j - pos_;
  pos_ = j;
  return true;
}

// ---- Tree ----

dxNode& dxNode::operator=(dxNode&& o) noexcept {
  if (this != &o) {
    // o may also sit inside this node's own subtree; old keeps that subtree alive until the
    // members of o have been taken.
    std::vector<dxNode> old = std::move(Kids);  // freed below, each subtree without recursion
    Name = std::move(o.Name);
    Attr = std::move(o.Attr);
    Kids = std::move(o.Kids);
    Text = std::move(o.Text);
  }
  return *this;
}

// Takes the tree apart with a list instead of recursion. Each node's children move to pending
// before the node dies, so the nested destructor call finds Kids empty and returns at once.
dxNode::~dxNode() {
  if (Kids.empty()) return;
  std::vector<dxNode> pending = std::move(Kids);
  while (!pending.empty()) {
    dxNode n = std::move(pending.back());
    pending.pop_back();
    for (auto& k : n.Kids) pending.push_back(std::move(k));
    n.Kids.clear();  // moved-from shells with no kids of their own
  }
}

// Searches depth first in document order, leaving out this node itself. Children are pushed last
// to first, so the first is popped first: in a(b(c), d) the visit goes b, c, d.
const dxNode* dxNode::find(std::string_view name) const {
  std::vector<const dxNode*> stack;
  for (size_t k = Kids.size(); k-- > 0;) stack.push_back(&Kids[k]);
  while (!stack.empty()) {
    const dxNode* n = stack.back();
    stack.pop_back();
    if (n->Name == name) return n;
    for (size_t k = n->Kids.size(); k-- > 0;) stack.push_back(&n->Kids[k]);
  }
  return nullptr;
}

// Below this node only text nodes are added. An element's own Text repeats what its text children
// hold, as dxParseXML fills both, and would otherwise count twice.
std::string dxNode::allText() const {
  if (isText()) return Text;
  std::string out;
  std::vector<const dxNode*> stack;
  for (size_t k = Kids.size(); k-- > 0;) stack.push_back(&Kids[k]);
  while (!stack.empty()) {
    const dxNode* n = stack.back();
    stack.pop_back();
    if (n->isText()) {
      out += n->Text;
      continue;
    }
    for (size_t k = n->Kids.size(); k-- > 0;) stack.push_back(&n->Kids[k]);
  }
  return out;
}

// An absent attribute and an empty one look the same here; hasAttr tells them apart.
const std::string& dxNode::attr(std::string_view name) const {
  for (const auto& [k, v] : Attr)
    if (k == name) return v;
  return kEmpty;
}

bool dxNode::hasAttr(std::string_view name) const {
  for (const auto& kv : Attr)
    if (kv.first == name) return true;
  return false;
}

const dxNode* dxNode::kid(std::string_view name) const {
  for (const auto& k : Kids)
    if (k.Name == name) return &k;
  return nullptr;
}

std::vector<const dxNode*> dxNode::kids(std::string_view name) const {
  std::vector<const dxNode*> out;
  for (const auto& k : Kids)
    if (k.Name == name) out.push_back(&k);
  return out;
}

// These wrappers take a null node and answer as for nothing found, so lookups can be chained:
// dxAttr(dxKid(n, "a"), "b") needs no check in between.
const dxNode* dxFind(const dxNode* n, std::string_view name) { return n ? n->find(name) : nullptr; }
std::string dxAllText(const dxNode* n) { return n ? n->allText() : std::string(); }
const std::string& dxAttr(const dxNode* n, std::string_view name) { return n ? n->attr(name) : kEmpty; }
const dxNode* dxKid(const dxNode* n, std::string_view name) { return n ? n->kid(name) : nullptr; }
std::vector<const dxNode*> dxKids(const dxNode* n, std::string_view name) {
  return n ? n->kids(name) : std::vector<const dxNode*>();
}

namespace {

// Attributes by local name: relationship attributes also under "r:" + local name, and among equal
// local names the first one wins.
void mergeAttrs(const std::vector<XmlAttr>& in, std::vector<std::pair<std::string, std::string>>& out) {
  // Elements with thousands of attributes must not make this quadratic.
  std::unordered_map<std::string_view, size_t> index;
  const bool big = in.size() > 16;
  auto findKey = [&](std::string_view key) -> std::string* {
    if (big) {
      auto it = index.find(key);
      return it == index.end() ? nullptr : &out[it->second].second;
    }
    for (auto& kv : out)
      if (kv.first == key) return &kv.second;
    return nullptr;
  };
  auto add = [&](std::string key, const std::string& value) {
    out.emplace_back(std::move(key), value);
    // The key views the string inside out. Short strings usually keep their characters in the
    // object itself, so a reallocation of out would leave the view dangling.
    if (big) index.emplace(out.back().first, out.size() - 1);
  };
  // At most two keys per attribute: reserved up front, so the index's views never move.
  if (big) out.reserve(in.size() * 2);
  for (const auto& a : in) {
    std::string_view local = xmlLocal(a.name);
    // Take r:id="rId1" in such a namespace, followed by a plain id="5": out gets "r:id" and "id",
    // both "rId1", and the plain one is dropped because its key is taken. A repeated "r:" key, in
    // contrast, takes the last value.
    if (a.ns.ends_with("/relationships")) {
      std::string key = "r:" + std::string(local);
      if (std::string* v = findKey(key)) *v = a.value;
      else add(std::move(key), a.value);
    }
    if (!findKey(local)) add(std::string(local), a.value);
  }
}

}  // namespace

Result<dxNode> dxParseXML(std::string_view bytes, const dxParseOptions& opts) {
  XmlReaderOptions ro;
  ro.resolveNs = !opts.keepPrefixes;
  ro.charset = opts.charset;
  XmlReader reader(bytes, ro);
  dxNode root("#root");
  // The open elements from the root down. The pointers into Kids stay good because only the last
  // one's Kids grows, and nothing on the stack lives in that vector.
  std::vector<dxNode*> stack{&root};
  size_t overflow = 0;  // open elements past the depth cap
  size_t used = 0;
  // With a spill hook the children of one open element at a time (by default each element at
  // depth 1: the stack holds the root, the top element, the parent) go to it as they end; the
  // bytes they counted are then free again.
  size_t parentAt = 0;  // the stack index of that element, 0 while none is open
  // Only the first top-level element's, the one the tree returns.
  auto spilling = [&] { return opts.spill && root.Kids.size() == 1; };
  auto atParent = [&] { return parentAt && stack.size() == parentAt + 1; };
  auto takes = [&](const dxNode& el) {
    return opts.spillFrom ? opts.spillFrom(*stack[1], el) : stack.size() == 3;
  };
  size_t usedBefore = 0;
  auto spill = [&] {
    dxNode* parent = stack[parentAt];
    dxNode kid = std::move(parent->Kids.back());
    parent->Kids.pop_back();
    // Back to the count taken when this child started, so maxBytes limits what is kept plus one
    // child, not the whole document.
    used = usedBefore;
    opts.spill(*stack[1], *parent, std::move(kid));
  };
  XmlToken t;
  for (;;) {
    auto more = reader.next(t);
    if (!more) {
      // After a syntax error the tree read so far is still returned if it has a top element; only
      // without one is the error passed on.
      if (root.Kids.empty()) return std::unexpected(more.error());
      break;
    }
    if (!*more) break;
    switch (t.kind) {
      case XmlToken::Kind::Start: {
        if (spilling() && atParent() && overflow == 0) usedBefore = used;
        dxNode n(opts.keepPrefixes ? t.name : std::string(xmlLocal(t.name)));
        if (opts.keepPrefixes) {
          n.Attr.reserve(t.attrs.size());
          for (auto& a : t.attrs) n.Attr.emplace_back(std::move(a.name), std::move(a.value));
        } else if (!t.attrs.empty()) {
          mergeAttrs(t.attrs, n.Attr);
        }
        used += sizeof(dxNode) + n.Name.size();
        for (const auto& [k, v] : n.Attr) used += 64 + k.size() + v.size();
        if (used > opts.maxBytes) return fail("the XML is too large to read");
        dxNode* top = stack.back();
        top->Kids.push_back(std::move(n));
        // The stack includes the root, so up to kMaxXmlDepth elements can be open. Unless
        // refuseDeep is set, a deeper one becomes a child of the deepest open node and is only
        // counted, so that its end tag does not pop the wrong node.
        if (stack.size() <= size_t(kMaxXmlDepth)) {
          stack.push_back(&top->Kids.back());
          if (spilling() && !parentAt && stack.size() > 2 && takes(*stack.back())) parentAt = stack.size() - 1;
        } else if (opts.refuseDeep) {
          return fail(std::string(kXmlTooDeep));
        } else {
          ++overflow;
        }
        break;
      }
      // Names are not compared: an end tag closes the innermost open element, and one with nothing
      // open is ignored.
      case XmlToken::Kind::End:
        if (overflow) {
          --overflow;
        } else if (stack.size() > 1) {
          // Cleared when the parent itself ends, so a later element can take the role.
          if (parentAt == stack.size() - 1) parentAt = 0;
          stack.pop_back();
          if (spilling() && atParent()) spill();
        }
        break;
      case XmlToken::Kind::Text: {
        if (stack.size() == 1) break;  // outside every element
        if (spilling() && atParent()) break;  // beside the elements handed over
        // Twice the text, as it is stored both in the element and in a text node of its own.
        used += sizeof(dxNode) + 2 * t.text.size();
        if (used > opts.maxBytes) return fail("the XML is too large to read");
        dxNode* top = stack.back();
        top->Text += t.text;
        dxNode text("#text");
        text.Text = t.text;
        top->Kids.push_back(std::move(text));
        break;
      }
      default:
        break;
    }
  }
  // One left open where the input ends goes as it stands.
  if (spilling() && parentAt && stack.size() > parentAt + 1) spill();
  if (root.Kids.empty()) return fail("empty XML");
  return std::move(root.Kids.front());
}

// ---- Escaping ----

void dxXEAppend(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
          // Other control characters are not allowed in XML 1.0 and are left out.
          if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') out += char(c);
      }
      ++i;
      continue;
    }
    size_t start = i;
    char32_t cp = utf8Next(s, i);
    if (cp == 0xFFFE || cp == 0xFFFF) continue;
    // U+FFFD can mean bad bytes or a real U+FFFD in the text. The real one takes three bytes, EF
    // BF BD, and is copied as it stands below.
    if (cp == 0xFFFD && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD")) {
      // One replacement character per offending byte.
      out += "\xEF\xBF\xBD";
      i = start + 1;
      continue;
    }
    out.append(s.data() + start, i - start);
  }
}

std::string dxXE(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  dxXEAppend(out, s);
  return out;
}

}  // namespace mq
