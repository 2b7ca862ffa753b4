/*
 * Holds the converter registry and its companion tables, reduces format names to one form and
 * reads typed options with a fallback. A record passed to registerConverter reaches
 * convRegistry::add, which normalises its names, fills defaults, appends it and indexes its
 * position by source format under one mutex. fileExt ends in normExt, so an extension taken from a
 * path matches the names stored at registration. The alias and engine tables have no lock of their
 * own, so they must be filled before other threads read them. An alias added late does not change
 * names already stored in records.
 */
#include "convcore/converter.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/str.h"

namespace mq {

namespace {

// The tables below are never destroyed: a job's worker may still be converting while the program
// exits, and it reads them to the end.
std::map<std::string, std::string, std::less<>>& aliases() {
  // A name is looked up once, so each value must already be a final form; a value that was itself
  // an alias would not be followed.
  static auto* table = new std::map<std::string, std::string, std::less<>>{
      {"jpeg", "jpg"},  {"jpe", "jpg"},  {"jfif", "jpg"}, {"htm", "html"},    {"xhtml", "html"},
      {"yml", "yaml"},  {"tif", "tiff"}, {"markdown", "md"}, {"mdown", "md"}, {"text", "txt"},
      {"log", "txt"},   {"oga", "ogg"},  {"mpeg", "mpg"},  {"tgz", "tar.gz"}, {"heif", "heic"},
      {"midi", "mid"},  {"jsonl", "ndjson"}, {"mht", "mhtml"},
  };
  return *table;
}

// Reads a number literal the way the options do: optional sign, 0x/0o/0b or a leading 0 for octal,
// stopping at the first character that cannot continue it.
bool parseLeadingInt(std::string_view s, long long& out) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' ||
                          s[i] == '\f'))
    ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16, i += 2;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'o' || s[i + 1] == 'O')) {
    base = 8, i += 2;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'b' || s[i + 1] == 'B')) {
    base = 2, i += 2;
  } else if (i < s.size() && s[i] == '0') {
    // The 0 is not skipped here: it counts as the first digit, so "0" reads as 0 and "08" reads 0
    // and stops at the 8.
    base = 8;
  }
  unsigned long long v = 0;
  size_t digits = 0;
  for (; i < s.size(); ++i) {
    const int d = hexDigit(s[i]);
    if (d < 0 || d >= base) break;
    // The bound is tested before multiplying, and a saturated v stays above it for any further
    // digits.
    if (v > (~0ull - d) / base) v = ~0ull;  // saturate rather than wrap
    else v = v * base + d;
    ++digits;
  }
  if (digits == 0) {
    // "0x" with nothing after it has still read its zero; a bare sign or nothing reads no number.
    if (base != 10) {
      out = 0;
      return true;
    }
    return false;
  }
  // The negative side reaches one further, so its magnitude may be 2^63; the unsigned negation
  // below turns that into the lowest long long.
  if (v > 9223372036854775807ull) v = neg ? 9223372036854775808ull : 9223372036854775807ull;
  out = neg ? static_cast<long long>(0 - v) : static_cast<long long>(v);
  return true;
}

}  // namespace

std::string optNumberText(double v) {
  // NaN and infinity leave first because their printed forms lack the 'e' that the parsing below
  // relies on.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits from the scientific form "d.ddde±XX".
  char buf[64];
  // The longest shortest-form double takes 24 characters, so the buffer cannot run out and the
  // error code needs no check.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  // from_chars accepts a minus sign but not a plus.
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  // 0.0001 has exponent -4, so three zeros go between the point and its digit.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // 90 has the single digit 9 and exponent 1, so one zero is padded; 1.5 has exponent 0 and is
  // split after its first digit.
  size_t intLen = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intLen) {
    out += digits;
    out.append(intLen - digits.size(), '0');
  } else {
    out.append(digits, 0, intLen);
    out += '.';
    out.append(digits, intLen);
  }
  return out;
}

void convOpts::setText(std::string key, std::string v) {
  set(std::move(key), optValue{.kind = optValue::Text, .text = std::move(v)});
}
void convOpts::setNumber(std::string key, double v) {
  set(std::move(key), optValue{.kind = optValue::Number, .number = v});
}
void convOpts::setBool(std::string key, bool v) {
  set(std::move(key), optValue{.kind = optValue::Boolean, .boolean = v});
}

// Empty text and null count as unset and give def, while an Other value comes back as stored, even
// when empty.
std::string convOpts::Str(std::string_view key, std::string_view def) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::string(def);
  const optValue& v = it->second;
  switch (v.kind) {
    case optValue::Text: return v.text.empty() ? std::string(def) : v.text;
    case optValue::Number: return optNumberText(v.number);
    case optValue::Boolean: return v.boolean ? "true" : "false";
    case optValue::Other: return v.text;
    default: return std::string(def);
  }
}

long long convOpts::Int(std::string_view key, long long def) const {
  auto it = values_.find(key);
  if (it == values_.end()) return def;
  const optValue& v = it->second;
  if (v.kind == optValue::Number) {
    if (!std::isfinite(v.number)) return def;
    // Range checks come before the cast because casting a double outside the 64-bit range is
    // undefined. -2^63 itself fits, hence the strict comparison on that side.
    double t = std::trunc(v.number);
    // Beyond the 64-bit range the nearest end is the whole number closest to it.
    if (t >= 9223372036854775808.0) return 9223372036854775807ll;
    if (t < -9223372036854775808.0) return -9223372036854775807ll - 1;
    return static_cast<long long>(t);
  }
  if (v.kind == optValue::Text) {
    long long out;
    return parseLeadingInt(v.text, out) ? out : def;
  }
  return def;
}

// There is no conversion: the text "false" or the number 0 gives def, not false.
bool convOpts::Bool(std::string_view key, bool def) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.kind != optValue::Boolean) return def;
  return it->second.boolean;
}

void convRegistry::add(converter c) {
  std::lock_guard lock(mu_);
  for (auto& f : c.From) f = normExt(f);
  c.To = normExt(c.To);
  if (c.Engine.empty()) c.Engine = "builtin";
  if (c.Cost == 0) c.Cost = 3;
  // Records are only appended, so this position stays valid in the index until clearForTest
  // empties both.
  size_t idx = records_.size();
  for (size_t i = 0; i < c.From.size(); ++i) {
    bool seen = false;
    // Spellings are compared after normalising, so {"b", "B", ".b"} enters this record under "b"
    // once.
    for (size_t j = 0; j < i && !seen; ++j) seen = c.From[j] == c.From[i];
    if (!seen) bySource_[c.From[i]].push_back(idx);
  }
  records_.push_back(std::move(c));
}

size_t convRegistry::size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

void convRegistry::clearForTest() {
  std::lock_guard lock(mu_);
  records_.clear();
  bySource_.clear();
}

convRegistry& registry() {
  static auto* r = new convRegistry;
  return *r;
}

void registerConverter(converter c) { registry().add(std::move(c)); }

std::string normExt(std::string_view s) {
  s = trimSpace(s);
  // Only one dot is removed, so "..png" becomes ".png".
  if (!s.empty() && s[0] == '.') s.remove_prefix(1);
  std::string low = toLowerAscii(s);
  auto& table = aliases();
  if (auto it = table.find(low); it != table.end()) return it->second;
  return low;
}

std::string fileExt(std::string_view path) {
  std::string low = toLowerAscii(path);
  // Tested before the last dot is sought, which would reduce "site.tar.gz" to "gz".
  if (low.ends_with(".tar.gz") || low.ends_with(".tgz")) return "tar.gz";
  // A backslash is an ordinary character in a POSIX file name.
  size_t slash = low.find_last_of('/');
  size_t dot = low.find_last_of('.');
  // A dot before the last slash belongs to a folder, as in "/x/my.folder/README", and gives no
  // extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return normExt(std::string_view(low).substr(dot));
}

// The alias is stored as given, but normExt looks up lower-case names without their leading dot,
// so it must be passed in that form. An existing alias is overwritten.
void addExtAlias(std::string alias, std::string format) { aliases()[std::move(alias)] = std::move(format); }

std::map<std::string, engineCheck>& engineChecks() {
  static auto* t = new std::map<std::string, engineCheck>;
  return *t;
}
std::map<std::string, engineInstaller>& engineInstallers() {
  static auto* t = new std::map<std::string, engineInstaller>;
  return *t;
}
std::map<std::string, std::string>& engineHints() {
  static auto* t = new std::map<std::string, std::string>;
  return *t;
}
std::map<std::string, sourceCheck, std::less<>>& sourceChecks() {
  static auto* t = new std::map<std::string, sourceCheck, std::less<>>;
  return *t;
}

Status checkSource(const std::string& path, std::string_view format, std::string_view target) {
  auto& t = sourceChecks();
  auto it = t.find(format);
  // A format without an entry, or with an empty function, passes. The lookup is exact, so format
  // must be in its normalised form.
  if (it == t.end() || !it->second) return {};
  return it->second(path, target);
}

const Error& errNothingToConvert() {
  static const Error e("nothing to convert");
  return e;
}

}  // namespace mq
