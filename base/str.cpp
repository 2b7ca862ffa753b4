/*
 * Text helpers that work on UTF-8 bytes without keeping state between calls. One strict decoder
 * sits beneath trimming, splitting into characters, validating, sanitizing and stepping through
 * code points, so they agree on what is well formed. The encoder is shared in the same way: UTF-16
 * input is turned into code points and written through it. Case folding touches ASCII letters
 * only, and a number is parsed from the whole text or not at all. Functions that return a view
 * point into the caller's text, which must outlive the result.
 */
#include "base/str.h"

#include <utf8proc.h>

#include <charconv>
#include <cmath>

namespace mq {

namespace {

// Covers only spaces from 0x80 up; trimSpace tests ASCII bytes itself before it decodes. U+FFFD is
// not in the set, so a malformed sequence is never trimmed.
bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// One step of the WHATWG UTF-8 decoder: the code point at s[i] and the bytes it takes, or
// U+FFFD, ok false and the length of the maximal bad subsequence.
char32_t decodeAt(std::string_view s, size_t i, size_t& len, bool& ok) {
  unsigned char b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  ok = false;
  if (b0 < 0x80) {
    ok = true;
    return b0;
  }
  int need;
  char32_t cp;
  // The range allowed for the next continuation byte. Some lead bytes narrow it for the first one
  // only.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only encode ASCII in two bytes; they fall to the
  // last branch as bad single bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    // E0 followed by less than A0 would be an overlong form, and ED followed by more than 9F would
    // be a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    need = 2;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    // F0 followed by less than 90 would be overlong, and F4 followed by more than 8F would pass
    // U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    need = 3;
    cp = b0 & 0x07;
  } else {
    return 0xFFFD;
  }
  size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) {
      // The text ends inside the sequence: the length covers just the bytes present, so a caller
      // adding it to i stays within s.
      len = j - i;
      return 0xFFFD;
    }
    unsigned char b = static_cast<unsigned char>(s[j]);
    if (b < lo || b > hi) {
      // The offending byte is not counted, as it may start a character of its own: E2 82 41 gives
      // length 2, and the 41 is then read as "A".
      len = j - i;
      return 0xFFFD;
    }
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  len = j - i;
  ok = true;
  return cp;
}

char32_t decodeAt(std::string_view s, size_t i, size_t& len) {
  bool ok;
  return decodeAt(s, i, len, ok);
}

// Whether the bytes at s[i..i+len) are a real encoding (U+FFFD itself included).
bool validAt(std::string_view s, size_t i, size_t& len) {
  bool ok;
  decodeAt(s, i, len, ok);
  return ok;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  // Leading.
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!isAsciiSpace(b)) break;
      ++i;
      continue;
    }
    size_t len;
    char32_t c = decodeAt(s, i, len);
    if (!isUnicodeSpace(c)) break;
    i += len;
  }
  s.remove_prefix(i);
  // Trailing: step back to the start of the last sequence.
  while (!s.empty()) {
    unsigned char b = static_cast<unsigned char>(s.back());
    if (b < 0x80) {
      if (!isAsciiSpace(b)) break;
      s.remove_suffix(1);
      continue;
    }
    // Goes back over at most three continuation bytes, the most a sequence can have. For U+3000
    // (E3 80 80) it stops on the E3.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len;
    char32_t c = decodeAt(s, start, len);
    // The decoded sequence must end exactly at the end of s; otherwise the last byte is a stray
    // one and is kept.
    if (start + len != s.size() || !isUnicodeSpace(c)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

std::string toUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upperAscii(c);
  return out;
}

bool iequalsAscii(std::string_view a, std::string_view b) {
  // ASCII folding never changes the number of bytes, so texts of different sizes cannot match.
  // Bytes from 0x80 up must be identical.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

bool istartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequalsAscii(s.substr(0, prefix.size()), prefix);
}

bool iendsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && iequalsAscii(s.substr(s.size() - suffix.size()), suffix);
}

// With a separator, empty pieces are kept: ",a," split at "," gives "", "a" and "", and an empty
// text gives one empty piece. With an empty separator an empty text gives no pieces.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // Split into single characters, as the text is written.
    size_t i = 0;
    while (i < s.size()) {
      size_t len;
      // A malformed sequence is split into its single bytes, unchanged, so joining the pieces
      // gives back the original text.
      if (!validAt(s, i, len)) len = 1;
      out.emplace_back(s.substr(i, len));
      i += len;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t j = s.find(sep, start);
    if (j == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, j - start));
    start = j + sep.size();
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern would be found at start every time without advancing, and the loop would not
  // end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t j = s.find(from, start);
    if (j == std::string_view::npos) break;
    out.append(s.substr(start, j - start));
    out.append(to);
    // The search resumes after the match in s, so inserted text is never searched again and
    // matches do not overlap: "aa" to "b" turns "aaa" into "ba".
    start = j + from.size();
  }
  out.append(s.substr(start));
  return out;
}

bool utf8Valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    if (!validAt(s, i, len)) return false;
    i += len;
  }
  return true;
}

std::string utf8Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  utf8AppendSanitized(out, s);
  return out;
}

// s must not view into out, since appending can move out's buffer while s is still being read.
void utf8AppendSanitized(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      // A run of ASCII is copied in one append instead of byte by byte.
      size_t j = i + 1;
      while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    size_t len;
    if (validAt(s, i, len)) out.append(s.substr(i, len));
    else out += "\xEF\xBF\xBD";
    i += len;
  }
}

std::string utf16ToUtf8(std::string_view s, bool bigEndian) {
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  // Reads two bytes, so the caller must have checked that i + 1 is inside s.
  auto unit = [&](size_t i) -> char32_t {
    unsigned a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
    return bigEndian ? (a << 8 | b) : (b << 8 | a);
  };
  size_t i = 0;
  for (; i + 1 < s.size(); i += 2) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < s.size()) {
      char32_t lo = unit(i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600. The extra step of 2 below skips the low half; a high one without a partner
        // falls through.
        utf8Append(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    utf8Append(out, u);  // a lone surrogate becomes U+FFFD there
  }
  if (i < s.size()) out += "\xEF\xBF\xBD";
  return out;
}

std::string_view utf8Prefix(std::string_view s, size_t n) {
  // Past this test s[n], the first byte to be cut off, exists. If it is a continuation byte the
  // cut is inside a character: "é" (C3 A9) with n = 1 gives an empty view.
  if (n >= s.size()) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

char32_t utf8Next(std::string_view s, size_t& i) {
  // At the end i does not move, so a caller's loop must stop on i reaching the size, not on the
  // value returned.
  if (i >= s.size()) return 0xFFFD;
  size_t len;
  bool ok;
  char32_t c = decodeAt(s, i, len, ok);
  if (!ok) {
    // Moves one byte, not the whole bad subsequence as utf8AppendSanitized does: E2 82 41 gives
    // two U+FFFD here and one there.
    ++i;
    return 0xFFFD;
  }
  i += len;
  return c;
}

void utf8Append(std::string& out, char32_t cp) {
  // Replacing surrogates and values out of range first keeps what is appended valid UTF-8.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Four bits, then six and six: U+20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isPunctuation(char32_t c) {
  // ASCII goes by its own class because characters such as "+" and "$" count here, though Unicode
  // files them as symbols.
  if (c < 0x80) return isAsciiPunct(static_cast<char>(c));
  if (c > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<int64_t> parseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Demands a digit right after the one sign allowed, so "+-5" and a bare "-" are refused.
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // The negative side reaches one further: a magnitude of 2^63 is INT64_MIN. The negation is
    // done unsigned because that magnitude does not fit in int64_t.
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(static_cast<uint64_t>(0) - v);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::optional<double> parseDouble(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Digits or a point must come first: no "inf", "nan" or hexadecimal forms.
  if (s.empty() || !((s[0] >= '0' && s[0] <= '9') || s[0] == '.')) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero, overflow is refused.
    bool tiny = false;
    for (char c : s) {
      if (c == 'e' || c == 'E') {
        // from_chars reports both directions with the same error, so a minus after the exponent
        // letter tells them apart: "1e-400" gives 0, "1e400" gives nullopt.
        tiny = s.find('-', static_cast<size_t>(&c - s.data())) != std::string_view::npos;
        break;
      }
    }
    if (!tiny || r.ptr != s.data() + s.size()) return std::nullopt;
    v = 0;
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  // The sign is applied last, so "-0" gives negative zero.
  return neg ? -v : v;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input, so the "&" of an entity just written is not escaped again; an entity
  // already in s is, "&lt;" becoming "&amp;lt;".
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace mq
