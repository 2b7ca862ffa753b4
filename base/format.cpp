/*
 * Turns a format string and typed arguments into text, and holds the quoting, duration and number
 * printers. vsfmt copies literal text and reads each directive into a Spec; formatOne then picks
 * the text by argument kind and verb and hands it to pad, which applies the width. A directive
 * that doesn't fit its argument leaves a "%!" marker in the output instead of failing. The
 * functions share no mutable state, so calls don't affect each other.
 */
#include "base/format.h"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/str.h"

namespace mq {

namespace {

// -1 means that no width or precision was given, which differs from 0: 1.5 prints as 1.500000 with
// %f, but without decimals with %.0f.
struct Spec {
  bool minus = false, zero = false, plus = false, space = false, sharp = false;
  int width = -1, prec = -1;
  char verb = 'v';
};

// Counts the bytes that don't continue a UTF-8 sequence, so widths go by code point: "é" is two
// bytes but counts as 1, and %-3s adds two spaces to it.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Pads body to the width; zero padding goes after a sign for numbers.
void pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  size_t n = runeCount(body);
  // A width is a minimum: longer text goes out whole.
  if (sp.width < 0 || n >= static_cast<size_t>(sp.width)) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(sp.width) - n;
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // The sign has to stay in front of the zeros: -42 with %05d has fill 2 and is built as "-",
    // "00", "42".
    size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, signLen);
    out.append(fill, '0');
    out += body.substr(signLen);
  } else if (sp.zero) {
    out.append(fill, '0');
    out += body;
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Decides what quote leaves readable. The plain space is let through first because its category,
// shared with the no-break space, isn't in the list; other spaces, controls, format characters and
// unassigned code points reach the default and get escaped.
bool isPrint(char32_t r) {
  if (r == U' ') return true;
  if (r < 0x20 || r == 0x7f) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

const char kHexLower[] = "0123456789abcdef";
const char kHexUpper[] = "0123456789ABCDEF";

// Decodes one valid UTF-8 sequence at s[i]; returns false (and leaves i) when the byte starts none.
bool decodeValid(std::string_view s, size_t& i, char32_t& cp) {
  size_t j = i;
  cp = utf8Next(s, j);
  if (cp == 0xFFFD) {
    // utf8Next also yields U+FFFD for a real, encoded U+FFFD (3 bytes).
    if (j - i == 3) {
      i = j;
      return true;
    }
    // i still points at the bad byte, so quote can escape that one byte and step past it.
    return false;
  }
  i = j;
  return true;
}

// Takes magnitude and sign apart so that the lowest int64 can be printed as well. The buffer has
// room for the longest case, 64 binary digits.
std::string intText(uint64_t mag, bool neg, const Spec& sp) {
  char buf[72];
  int base = 10;
  if (sp.verb == 'x' || sp.verb == 'X') base = 16;
  else if (sp.verb == 'o') base = 8;
  else if (sp.verb == 'b') base = 2;
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (sp.verb == 'X')
    for (char& c : digits) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 32 : c);
  // For integers the precision is the least number of digits. It is applied before the sign is
  // added, so %+.3d turns 7 into "+007".
  if (sp.prec >= 0 && digits.size() < static_cast<size_t>(sp.prec))
    digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  std::string prefix;
  if (neg) prefix = "-";
  else if (sp.plus) prefix = "+";
  else if (sp.space) prefix = " ";
  if (sp.sharp && base == 16) prefix += sp.verb == 'X' ? "0X" : "0x";
  return prefix + digits;
}

std::string floatText(double d, const Spec& sp) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? (sp.plus ? "+Inf" : "+Inf") : "-Inf";
  // Fixed notation can outgrow this buffer: 1e300 with six decimals takes 308 characters and fits,
  // but a precision in the thousands does not. to_chars then reports an error and the text falls
  // back to fmtNumber below.
  char buf[512];
  std::to_chars_result r{};
  switch (sp.verb) {
    case 'f': case 'F':
      r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, sp.prec < 0 ? 6 : sp.prec);
      break;
    case 'e': case 'E':
      r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific, sp.prec < 0 ? 6 : sp.prec);
      break;
    case 'g': case 'G':
      // Without a precision %g prints the shortest text that reads back the same, not six
      // significant digits as in C.
      if (sp.prec < 0) {
        std::string t = fmtNumber(d);
        if (sp.plus && !std::signbit(d)) t.insert(0, "+");
        return t;
      }
      // The precision counts significant digits here, and 0 is taken as 1.
      r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, sp.prec == 0 ? 1 : sp.prec);
      break;
    default: {
      std::string t = fmtNumber(d);
      if (sp.plus && !std::signbit(d)) t.insert(0, "+");
      return t;
    }
  }
  if (r.ec != std::errc()) return fmtNumber(d);
  std::string t(buf, r.ptr);
  if (sp.plus && t[0] != '-') t.insert(0, "+");
  if (sp.verb == 'E' || sp.verb == 'G')
    for (char& c : t) c = static_cast<char>(c == 'e' ? 'E' : c);
  return t;
}

// The bytes are read as unsigned so that the shift gives an index from 0 to 15, even for 0xff.
std::string hexOf(std::string_view s, bool upper) {
  const char* h = upper ? kHexUpper : kHexLower;
  std::string out;
  for (unsigned char c : s) {
    out += h[c >> 4];
    out += h[c & 15];
  }
  return out;
}

// Unquoted items that hold spaces run together: "a b" and "c" give [a b c], while quoting gives
// ["a b" "c"].
std::string listText(const std::vector<std::string>& l, bool quoted) {
  std::string out = "[";
  for (size_t i = 0; i < l.size(); ++i) {
    if (i) out += ' ';
    out += quoted ? quote(l[i]) : l[i];
  }
  out += ']';
  return out;
}

const char* kindName(const FmtArg& a) {
  switch (a.kind) {
    case FmtArg::Str: return "string";
    case FmtArg::Int: return "int";
    case FmtArg::Uint: return "uint";
    case FmtArg::Float: return "float64";
    case FmtArg::Bool: return "bool";
    case FmtArg::Err: return "error";
    case FmtArg::List: return "[]string";
  }
  return "?";
}

// The value for the mismatch marker, with flags, width and precision left out.
std::string plainText(const FmtArg& a) {
  switch (a.kind) {
    case FmtArg::Str: return std::string(a.s);
    case FmtArg::Int: return std::to_string(a.i);
    case FmtArg::Uint: return std::to_string(a.u);
    case FmtArg::Float: return fmtNumber(a.d);
    case FmtArg::Bool: return a.b ? "true" : "false";
    case FmtArg::Err: return a.e ? a.e->text() : "<nil>";
    case FmtArg::List: return a.list ? listText(*a.list, false) : "[]";
  }
  return "";
}

// Appends one argument to out. A verb that its kind doesn't take goes to bad, which writes the
// verb, kind and value, such as "%!d(string=text)" for %d with "text". wrapped may be null when
// the caller wants no cause.
void formatOne(std::string& out, const Spec& sp, const FmtArg& a, const Error** wrapped) {
  auto bad = [&] {
    out += "%!";
    out += sp.verb;
    out += '(';
    out += kindName(a);
    out += '=';
    out += plainText(a);
    out += ')';
  };
  const char v = sp.verb;
  switch (a.kind) {
    case FmtArg::Str: {
      std::string_view s = a.s;
      if (v == 's' || v == 'v' || v == 'w') {
        if (sp.prec >= 0) {
          // The precision of a text counts characters, so the cut can't split one: for "héllo"
          // with %.2s, i moves to 1, then 3, and the first three bytes are "hé".
          size_t i = 0, n = 0;
          while (i < s.size() && n < static_cast<size_t>(sp.prec)) {
            utf8Next(s, i);
            ++n;
          }
          s = s.substr(0, i);
        }
        pad(out, s, sp, false);
      } else if (v == 'q') {
        pad(out, quote(s), sp, false);
      } else if (v == 'x' || v == 'X') {
        pad(out, hexOf(s, v == 'X'), sp, false);
      } else {
        bad();
      }
      return;
    }
    case FmtArg::Int:
    case FmtArg::Uint: {
      bool neg = a.kind == FmtArg::Int && a.i < 0;
      // Negating in unsigned arithmetic avoids signed overflow for the lowest int64, whose
      // magnitude of 2^63 doesn't fit in an int64.
      uint64_t mag = a.kind == FmtArg::Uint ? a.u
                     : neg                 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(a.i)
                                           : static_cast<uint64_t>(a.i);
      if (v == 'd' || v == 'v' || v == 's' || v == 'x' || v == 'X' || v == 'o' || v == 'b') {
        pad(out, intText(mag, neg, sp), sp, sp.prec < 0);
      } else if (v == 'f' || v == 'g' || v == 'e' || v == 'F' || v == 'G' || v == 'E') {
        // Lets whole numbers be printed with the floating-point verbs; beyond 2^53 the conversion
        // may round.
        double d = a.kind == FmtArg::Int ? static_cast<double>(a.i) : static_cast<double>(a.u);
        pad(out, floatText(d, sp), sp, true);
      } else if (v == 'c' || v == 'q') {
        std::string t;
        utf8Append(t, static_cast<char32_t>(mag));
        if (v == 'q') {
          // quote supplies the escapes and the double quotes, which are then swapped for single
          // ones: 65 becomes 'A'.
          std::string q = quote(t);
          q.front() = '\'';
          q.back() = '\'';
          t = q;
        }
        pad(out, t, sp, false);
      } else {
        bad();
      }
      return;
    }
    case FmtArg::Float:
      if (v == 'v' || v == 's' || v == 'f' || v == 'g' || v == 'e' || v == 'F' || v == 'G' || v == 'E' ||
          v == 'd') {
        // With %s and %d a float prints as with %v, in its shortest form, where a precision has no
        // effect.
        Spec s2 = sp;
        if (v == 's' || v == 'd') s2.verb = 'v';
        pad(out, floatText(a.d, s2), sp, true);
      } else {
        bad();
      }
      return;
    case FmtArg::Bool:
      if (v == 'v' || v == 's' || v == 't' || v == 'q') pad(out, a.b ? "true" : "false", sp, false);
      else bad();
      return;
    case FmtArg::Err: {
      std::string t = a.e ? a.e->text() : "<nil>";
      // The first error printed with %w becomes the cause; later ones are just printed. The
      // pointer leads to the caller's own Error, so it must be used while that object lives.
      if (v == 'w' && wrapped && !*wrapped && a.e) *wrapped = a.e;
      if (v == 'v' || v == 's' || v == 'w') pad(out, t, sp, false);
      else if (v == 'q') pad(out, quote(t), sp, false);
      else bad();
      return;
    }
    case FmtArg::List:
      if (v == 'v' || v == 's' || v == 'w') pad(out, a.list ? listText(*a.list, false) : "[]", sp, false);
      else if (v == 'q') pad(out, a.list ? listText(*a.list, true) : "[]", sp, false);
      else bad();
      return;
  }
}

}  // namespace

// Each directive is read in the order flags, width, precision, verb. argi moves on for each
// argument used, including one taken by '*'; arguments left over at the end are ignored.
std::string vsfmt(std::string_view f, std::span<const FmtArg> args, const Error** wrapped) {
  std::string out;
  out.reserve(f.size() + 16);
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    if (c != '%') {
      size_t j = f.find('%', i);
      if (j == std::string_view::npos) j = f.size();
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    Spec sp;
    // Flags may come in any order. A leading 0 is taken here and not as a width digit, so %05d
    // gives zero fill and width 5.
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '0') sp.zero = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == ' ') sp.space = true;
      else if (fl == '#') sp.sharp = true;
      else break;
    }
    if (i < f.size() && f[i] == '*') {
      ++i;
      // '*' takes the width from the next argument, where a negative number means left alignment.
      // An argument that isn't an integer is left for the verb, and no width is set.
      if (argi < args.size() && (args[argi].kind == FmtArg::Int || args[argi].kind == FmtArg::Uint)) {
        int64_t w = args[argi].kind == FmtArg::Int ? args[argi].i : static_cast<int64_t>(args[argi].u);
        if (w < 0) {
          sp.minus = true;
          w = -w;
        }
        sp.width = static_cast<int>(std::min<int64_t>(w, 1 << 20));
        ++argi;
      }
    } else {
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (f[i] - '0');
        // Capping after every digit keeps the next multiplication by ten within int and bounds the
        // padding a format can ask for.
        if (sp.width > (1 << 20)) sp.width = 1 << 20;
        ++i;
      }
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A '.' without digits means precision 0, as in %.f.
      sp.prec = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        sp.prec = sp.prec * 10 + (f[i] - '0');
        if (sp.prec > (1 << 16)) sp.prec = 1 << 16;
        ++i;
      }
    }
    // Left alignment wins over zero fill, since zeros to the right would change a number.
    if (sp.minus) sp.zero = false;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = f[i++];
    // Tested before the arguments are looked at, so %% uses none up.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    formatOne(out, sp, args[argi++], wrapped);
  }
  return out;
}

// ASCII bytes are handled one at a time and the rest decoded as UTF-8. The continue statements
// inside the switch go on with the outer loop, past the control-character test below.
std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\v': out += "\\v"; continue;
        default: break;
      }
      if (b < 0x20 || b == 0x7f) {
        out += "\\x";
        out += kHexLower[b >> 4];
        out += kHexLower[b & 15];
      } else {
        out += static_cast<char>(b);
      }
      continue;
    }
    size_t start = i;
    char32_t cp;
    // Just one byte is escaped before decoding starts again, so \xed\xa0\x80 comes out as three
    // escapes and a valid character after a bad byte survives.
    if (!decodeValid(s, i, cp)) {
      out += "\\x";
      out += kHexLower[b >> 4];
      out += kHexLower[b & 15];
      ++i;
      continue;
    }
    if (isPrint(cp)) {
      out.append(s.substr(start, i - start));
    } else if (cp < 0x10000) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      out += buf;
    }
  }
  out += '"';
  return out;
}

// Works on the magnitude, with the sign written first. 125300 splits into 125 s and 300 ms, then 0
// h, 2 m and 5 s, and prints as "2m5.3s".
std::string fmtDuration(int64_t millis) {
  if (millis == 0) return "0s";
  std::string out;
  uint64_t ms = millis < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(millis) : static_cast<uint64_t>(millis);
  if (millis < 0) out = "-";
  if (ms < 1000) return out + std::to_string(ms) + "ms";
  uint64_t totalSec = ms / 1000, frac = ms % 1000;
  uint64_t h = totalSec / 3600, m = (totalSec / 60) % 60, s = totalSec % 60;
  if (h) out += std::to_string(h) + "h";
  // Once there are hours, the minutes are printed even when 0, as in "1h0m2s".
  if (h || m) out += std::to_string(m) + "m";
  out += std::to_string(s);
  if (frac) {
    char buf[8];
    // The three-digit padding keeps the place value: 50 ms becomes ".050" and, trimmed, ".05". The
    // trimming stops at a nonzero digit, which exists because frac isn't 0.
    std::snprintf(buf, sizeof buf, ".%03u", static_cast<unsigned>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 's';
  return out;
}

std::string fmtNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The shortest scientific form is written first, to read the decimal exponent from it and choose
  // the notation.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  int exp = 0;
  // from_chars accepts a minus but no plus, so a plus is skipped: "1e+21" is read from "21",
  // "1e-05" from "-05".
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // Exponents from -4 to 20 print in full, so 1e20 shows all its 21 digits and 1e21 stays "1e+21".
  if (exp < -4 || exp >= 21) return sci;
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace mq
