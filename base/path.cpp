/*
 * Cleans, joins and splits POSIX paths as plain text, and turns them into file URLs or page text
 * and back. Cleaning resolves ".." without looking at the disk, so symbolic links play no part;
 * joining, taking the folder and reading a URL rely on it. The two page-text functions share one
 * range of escape characters and must change together, or a file name would not come back as the
 * same bytes.
 */
#include "base/path.h"

#include <cerrno>
#include <vector>

#include "base/format.h"
#include "base/str.h"

namespace mq {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    std::string_view el = p.substr(i, j - i);
    i = j;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." takes back the last real element. With none left it is dropped under "/" but kept
      // in a relative path: "/../a" gives "/a", "a/../.." gives "..".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(el);
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

Result<std::string> cleanAbs(std::string_view p) {
  std::string_view t = trimSpace(p);
  if (t.empty()) return fail("empty path");
  std::string c = cleanPath(t);
  // The system would cut the path at a NUL byte and reach another file than the one checked.
  if (c.find('\0') != std::string::npos) return fail(sfmt("%q: %s", c, errnoText(EINVAL)));
  // cleanPath gives at least ".", so c[0] exists.
  if (c[0] != '/') return fail("not an absolute path: " + c);
  return c;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (!b.empty() && b[0] == '/') return cleanPath(b);
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return cleanPath(s);
}

std::string dirName(std::string_view p) {
  size_t k = p.rfind('/');
  if (k == std::string_view::npos) return ".";
  // The slash stays in the piece, so "/a" leaves "/"; an empty piece would clean to ".".
  return cleanPath(p.substr(0, k + 1));
}

std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t k = p.rfind('/');
  if (k != std::string_view::npos) p.remove_prefix(k + 1);
  return std::string(p);
}

std::string extWithDot(std::string_view p) {
  // Going back from the end and stopping at a slash keeps a folder's dot out: "/a.d/b" has no
  // extension.
  for (size_t i = p.size(); i-- > 0;) {
    if (p[i] == '/') break;
    if (p[i] == '.') return std::string(p.substr(i));
  }
  return "";
}

namespace {
bool keepInURL(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '$': case '&': case '+': case ',': case '/': case ':':
    case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}
}  // namespace

std::string fileURL(std::string_view path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Without this slash the first element of a relative path would stand where a URL has its host.
  if (path.empty() || path[0] != '/') out += '/';
  // Bytes are read as unsigned so that the shift gives 0 to 15: 0xC3 picks hex[12] and hex[3],
  // "%C3". A negative char would index before the table.
  for (unsigned char c : path) {
    if (keepInURL(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // The length is tested first, so both digits are there when they are read; a "%2" at the end
    // fails here.
    if (i + 2 >= s.size() || hexDigit(s[i + 1]) < 0 || hexDigit(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, 3);
      return fail(sfmt("invalid URL escape %q", bad));
    }
    out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
    i += 2;
  }
  return out;
}

Result<std::string> fileURLToPath(std::string_view url) {
  // The scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  size_t colon = url.find(':');
  bool schemeOK = colon != std::string_view::npos && colon > 0;
  if (schemeOK) {
    for (size_t i = 0; i < colon; ++i) {
      char c = url[i];
      bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
      if (!ok) {
        schemeOK = false;
        break;
      }
    }
  }
  if (!schemeOK || !iequalsAscii(url.substr(0, colon), "file")) return fail("not a file URL");
  std::string_view rest = url.substr(colon + 1);
  // The query and fragment go before decoding, so an escaped "%3F" or "%23" stays part of the
  // name.
  size_t cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !iequalsAscii(host, "localhost")) return fail("not a local file URL");
    // A host with no slash after it leaves nothing, which ends as "/" below.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  auto dec = percentDecode(rest);
  if (!dec) return fail(dec.error());
  if (dec->find('\0') != std::string::npos) return fail(sfmt("invalid URL escape %q", "%00"));
  if (dec->empty()) return std::string("/");
  return cleanPath(*dec);
}

namespace {

constexpr char32_t kByteEscape = 0x10FE00;

// U+10FE80..U+10FEFF in UTF-8: F4 8F BA 80 .. F4 8F BB BF.
bool isByteEscape(char32_t c) { return c >= kByteEscape + 0x80 && c <= kByteEscape + 0xFF; }

bool asciiOnly(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

std::string pathToText(std::string_view path) {
  if (asciiOnly(path)) return std::string(path);
  std::string out;
  out.reserve(path.size() + 8);
  size_t i = 0;
  while (i < path.size()) {
    unsigned char b = static_cast<unsigned char>(path[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    size_t at = i;
    char32_t c = utf8Next(path, i);
    // utf8Next steps over one bad byte and gives U+FFFD; a real U+FFFD takes three.
    bool bad = c == 0xFFFD && i - at == 1;
    if (!bad && !isByteEscape(c)) {
      out.append(path.substr(at, i - at));
      continue;
    }
    // A real U+10FE80 is the bytes F4 8F BA 80 and becomes four escapes, one for each byte. Left
    // alone, it would come back from pathFromText as the single byte 0x80.
    for (size_t k = at; k < i; ++k) utf8Append(out, kByteEscape + static_cast<unsigned char>(path[k]));
  }
  return out;
}

std::string pathFromText(std::string_view text) {
  if (asciiOnly(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t at = i;
    char32_t c = utf8Next(text, i);
    // The difference is 0x80 to 0xFF, so U+10FEFF gives 0xFF. Other text is copied, not encoded
    // again, so bytes that are not valid UTF-8 also pass unchanged.
    if (isByteEscape(c)) out += static_cast<char>(c - kByteEscape);
    else out.append(text.substr(at, i - at));
  }
  return out;
}

}  // namespace mq
