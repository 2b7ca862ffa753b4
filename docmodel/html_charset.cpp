#include "docmodel/html_charset.h"

#include <algorithm>

#include "base/charset.h"
#include "base/file.h"
#include "base/format.h"
#include "base/str.h"
#include "docmodel/text.h"

namespace mq {

namespace {

constexpr size_t kPrescan = 1024;  // a declaration further in is not looked for, as in browsers

bool space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The labels browsers give another meaning than iconv's own name for them; any other label is
// iconv's name (iso-8859-2, koi8-r, euc-jp…).
struct labelRow {
  std::string_view label, charset;
};
constexpr labelRow kLabels[] = {
    // Windows-1252 stands for Latin-1 and ASCII; UTF-16 declared inside the page means UTF-8 (a page
    // whose bytes were UTF-16 could not have been read this far).
    {"ansi_x3.4-1968", "windows-1252"}, {"ascii", "windows-1252"},   {"cp819", "windows-1252"},
    {"csisolatin1", "windows-1252"},    {"ibm819", "windows-1252"},  {"iso-8859-1", "windows-1252"},
    {"iso-ir-100", "windows-1252"},     {"iso8859-1", "windows-1252"}, {"iso88591", "windows-1252"},
    {"iso_8859-1", "windows-1252"},     {"iso_8859-1:1987", "windows-1252"}, {"l1", "windows-1252"},
    {"latin1", "windows-1252"},         {"us-ascii", "windows-1252"}, {"cp1252", "windows-1252"},
    {"windows-1252", "windows-1252"},   {"x-cp1252", "windows-1252"}, {"x-user-defined", "windows-1252"},
    {"unicode-1-1-utf-8", "utf-8"},     {"unicode11utf8", "utf-8"},  {"unicode20utf8", "utf-8"},
    {"utf-8", "utf-8"},                 {"utf8", "utf-8"},           {"x-unicode20utf8", "utf-8"},
    {"csunicode", "utf-8"},             {"iso-10646-ucs-2", "utf-8"}, {"ucs-2", "utf-8"},
    {"unicode", "utf-8"},               {"unicodefeff", "utf-8"},    {"unicodefffe", "utf-8"},
    {"utf-16", "utf-8"},                {"utf-16le", "utf-8"},       {"utf-16be", "utf-8"},
    {"csisolatin5", "CP1254"},          {"iso-8859-9", "CP1254"},    {"iso-ir-148", "CP1254"},
    {"iso8859-9", "CP1254"},            {"iso88599", "CP1254"},      {"iso_8859-9", "CP1254"},
    {"iso_8859-9:1989", "CP1254"},      {"l5", "CP1254"},            {"latin5", "CP1254"},
    {"dos-874", "CP874"},               {"iso-8859-11", "CP874"},    {"iso8859-11", "CP874"},
    {"iso885911", "CP874"},             {"tis-620", "CP874"},        {"windows-874", "CP874"},
    {"chinese", "GBK"},                 {"csgb2312", "GBK"},         {"csiso58gb231280", "GBK"},
    {"gb2312", "GBK"},                  {"gb_2312", "GBK"},          {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},                     {"iso-ir-58", "GBK"},        {"x-gbk", "GBK"},
    {"big5", "BIG5-HKSCS"},             {"big5-hkscs", "BIG5-HKSCS"}, {"cn-big5", "BIG5-HKSCS"},
    {"csbig5", "BIG5-HKSCS"},           {"x-x-big5", "BIG5-HKSCS"},
    {"cseuckr", "CP949"},               {"csksc56011987", "CP949"},  {"euc-kr", "CP949"},
    {"iso-ir-149", "CP949"},            {"korean", "CP949"},         {"ks_c_5601-1987", "CP949"},
    {"ks_c_5601-1989", "CP949"},        {"ksc5601", "CP949"},        {"ksc_5601", "CP949"},
    {"windows-949", "CP949"},
    {"csshiftjis", "CP932"},            {"ms932", "CP932"},          {"ms_kanji", "CP932"},
    {"shift-jis", "CP932"},             {"shift_jis", "CP932"},      {"sjis", "CP932"},
    {"windows-31j", "CP932"},           {"x-sjis", "CP932"},
    {"x-mac-roman", "MACINTOSH"},       {"mac", "MACINTOSH"},        {"csmacintosh", "MACINTOSH"},
    {"x-mac-cyrillic", "MAC-CYRILLIC"}, {"x-mac-ukrainian", "MAC-CYRILLIC"},
    {"iso-8859-8-i", "ISO-8859-8"},     {"csiso88598i", "ISO-8859-8"}, {"logical", "ISO-8859-8"},
    {"iso-8859-6-i", "ISO-8859-6"},     {"iso-8859-6-e", "ISO-8859-6"}, {"csiso88596i", "ISO-8859-6"},
    {"csiso88596e", "ISO-8859-6"},      {"koi", "KOI8-R"},           {"koi8", "KOI8-R"},
    {"koi8_r", "KOI8-R"},               {"cskoi8r", "KOI8-R"},       {"koi8-ru", "KOI8-U"},
};

// One attribute of a tag, as browsers read it while looking for the declaration; the name and the
// value lower case. False at the tag's end or the data's.
bool attribute(std::string_view b, size_t& pos, std::string& name, std::string& value) {
  name.clear();
  value.clear();
  while (pos < b.size() && (space(b[pos]) || b[pos] == '/')) ++pos;
  if (pos >= b.size() || b[pos] == '>') return false;
  for (;; ++pos) {
    if (pos >= b.size()) return false;
    const char c = b[pos];
    if (c == '=' && !name.empty()) {
      ++pos;
      break;
    }
    if (space(c)) {
      while (pos < b.size() && space(b[pos])) ++pos;
      if (pos >= b.size()) return false;
      if (b[pos] != '=') return true;
      ++pos;
      break;
    }
    if (c == '/' || c == '>') return true;
    name += lower(c);
  }
  while (pos < b.size() && space(b[pos])) ++pos;
  if (pos >= b.size()) return false;
  if (b[pos] == '"' || b[pos] == '\'') {
    const char q = b[pos++];
    for (; pos < b.size(); ++pos) {
      if (b[pos] == q) {
        ++pos;
        return true;
      }
      value += lower(b[pos]);
    }
    return false;
  }
  if (b[pos] == '>') return true;
  for (; pos < b.size() && !space(b[pos]) && b[pos] != '>'; ++pos) value += lower(b[pos]);
  return pos < b.size();
}

// The charset named in a content attribute ("text/html; charset=koi8-r"); "" for none.
std::string contentCharset(std::string_view v) {
  size_t pos = 0;
  for (;;) {
    size_t at = v.find("charset", pos);
    if (at == std::string_view::npos) return "";
    pos = at + 7;
    while (pos < v.size() && space(v[pos])) ++pos;
    if (pos >= v.size() || v[pos] != '=') continue;
    ++pos;
    while (pos < v.size() && space(v[pos])) ++pos;
    if (pos >= v.size()) return "";
    if (v[pos] == '"' || v[pos] == '\'') {
      size_t end = v.find(v[pos], pos + 1);
      if (end == std::string_view::npos) return "";
      return std::string(v.substr(pos + 1, end - pos - 1));
    }
    size_t end = pos;
    while (end < v.size() && !space(v[end]) && v[end] != ';') ++end;
    return std::string(v.substr(pos, end - pos));
  }
}

bool startsAt(std::string_view b, size_t pos, std::string_view what) {
  if (pos + what.size() > b.size()) return false;
  for (size_t i = 0; i < what.size(); ++i)
    if (lower(b[pos + i]) != what[i]) return false;
  return true;
}

// The meta element at pos (just past "<meta"): its declared charset, or "".
std::string metaCharset(std::string_view b, size_t& pos) {
  std::vector<std::string> seen;
  bool gotPragma = false;
  int needPragma = -1;  // not known yet
  std::string charset, name, value;
  while (attribute(b, pos, name, value)) {
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    if (name == "http-equiv" && value == "content-type") {
      gotPragma = true;
    } else if (name == "content" && charset.empty()) {
      std::string c = contentCharset(value);
      if (!c.empty()) {
        charset = std::move(c);
        needPragma = 1;
      }
    } else if (name == "charset") {
      charset = value;
      needPragma = 0;
    }
  }
  if (needPragma < 0 || (needPragma == 1 && !gotPragma)) return "";
  return std::string(trimSpace(charset));
}

}  // namespace

std::string dxHTMLDeclaredCharset(std::string_view bytes) {
  const std::string_view b = bytes.substr(0, std::min(bytes.size(), kPrescan));
  size_t pos = 0;
  std::string name, value;
  while (pos < b.size()) {
    if (b.substr(pos).starts_with("<!--")) {
      size_t end = b.find("-->", pos + 2);
      if (end == std::string_view::npos) return "";
      pos = end + 3;
    } else if (startsAt(b, pos, "<meta") && pos + 5 < b.size() && (space(b[pos + 5]) || b[pos + 5] == '/')) {
      pos += 5;
      std::string c = metaCharset(b, pos);
      if (!c.empty()) return c;
    } else if (b[pos] == '<' && pos + 1 < b.size() &&
               (letter(b[pos + 1]) || (b[pos + 1] == '/' && pos + 2 < b.size() && letter(b[pos + 2])))) {
      // Another tag: its name, then its attributes, read the same way so a ">" in a value is no end.
      while (pos < b.size() && !space(b[pos]) && b[pos] != '>') ++pos;
      while (attribute(b, pos, name, value)) {
      }
      ++pos;
    } else if (b.substr(pos).starts_with("<!") || b.substr(pos).starts_with("</") || b.substr(pos).starts_with("<?")) {
      size_t end = b.find('>', pos + 2);
      if (end == std::string_view::npos) return "";
      pos = end + 1;
    } else {
      ++pos;
    }
  }
  return "";
}

Result<std::string> dxDecodeHTML(std::string_view bytes) {
  // A byte-order mark decides before anything the page says.
  if (bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF"))
    return dxDecodeText(bytes);
  const std::string label = dxHTMLDeclaredCharset(bytes);
  if (label.empty()) return dxDecodeText(bytes);
  std::string charset = label;
  for (const auto& r : kLabels)
    if (r.label == label) charset = std::string(r.charset);
  // Declared, it is what the page is: bytes that do not fit become U+FFFD, as a browser shows them.
  if (charset == "utf-8") return utf8Sanitize(bytes);
  if (charset == "windows-1252") return dxFromCP1252(bytes);
  if (auto text = decodeCharset(bytes, charset)) return std::move(*text);
  return fail(sfmt("the page declares the character set %q, which the program cannot read", label));
}

Result<std::string> dxReadHTML(const std::string& path) {
  auto bytes = readFile(path);
  if (!bytes) return fail(bytes.error());
  // UTF-8 that says nothing else, the common case, is the file's own bytes: no copy beside them.
  std::string& b = *bytes;
  if (!b.starts_with("\xEF\xBB\xBF") && !b.starts_with("\xFF\xFE") && !b.starts_with("\xFE\xFF") &&
      dxHTMLDeclaredCharset(b).empty() && utf8Valid(b))
    return std::move(b);
  return dxDecodeHTML(b);
}

}  // namespace mq
