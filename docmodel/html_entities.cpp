/*
 * Turns HTML character references into UTF-8 text. htmlUnescape copies the text between ampersands
 * and at each one tries either a numeric reference or the longest matching table name. When
 * neither fits, the ampersand is kept and scanning resumes right after it. The Windows-1252 table
 * serves both the numeric references and cp1252High.
 */
#include "docmodel/html_entities.h"

#include <algorithm>
#include <iterator>

#include "base/str.h"

namespace mq {
namespace {

struct Entity {
  std::string_view name;
  std::string_view text;
};

// Must stay sorted by name in byte order, because findEntity does a binary search.
constexpr Entity kEntities[] = {
#include "docmodel/html_entities.inc"
};
// Counts the semicolon too: a name of 32 letters and digits is looked up without one.
constexpr size_t kMaxName = 32;

// 0x80..0x9F of Windows-1252 as the WHATWG encoding table has it.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

const Entity* findEntity(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const Entity& e, std::string_view n) { return e.name < n; });
  if (it != std::end(kEntities) && it->name == name) return &*it;
  return nullptr;
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Decodes a numeric reference at s[i] == '&', s[i+1] == '#'; returns the bytes consumed or 0.
size_t numeric(std::string_view s, size_t i, std::string& out) {
  size_t j = i + 2;
  bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
  if (hex) ++j;
  size_t digits = j;
  uint64_t v = 0;
  while (j < s.size()) {
    int d = hex ? hexDigit(s[j]) : (s[j] >= '0' && s[j] <= '9' ? s[j] - '0' : -1);
    if (d < 0) break;
    // Once past 0x10FFFF the value stops growing, so a long run of digits cannot overflow, yet all
    // of them are consumed.
    if (v <= 0x10FFFF) v = v * (hex ? 16 : 10) + d;
    ++j;
  }
  // No digits, as in "&#;" or "&#x": the caller then keeps the ampersand as text.
  if (j == digits) return 0;
  if (j < s.size() && s[j] == ';') ++j;
  char32_t cp;
  if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) cp = 0xFFFD;
  else if (v >= 0x80 && v <= 0x9F) cp = kCp1252High[v - 0x80];
  else cp = static_cast<char32_t>(v);
  utf8Append(out, cp);
  return j - i;
}

}  // namespace

// b must be 0x80 to 0x9F; any other byte would index outside the table.
char32_t cp1252High(unsigned char b) { return kCp1252High[b - 0x80]; }

std::string htmlUnescape(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    i = amp;
    if (i + 1 < s.size() && s[i + 1] == '#') {
      if (size_t n = numeric(s, i, out)) {
        i += n;
        continue;
      }
    } else {
      // The longest name in the table that the following characters begin with.
      size_t run = 0;
      while (run < kMaxName && i + 1 + run < s.size() && isAlnum(s[i + 1 + run])) ++run;
      bool semi = i + 1 + run < s.size() && s[i + 1 + run] == ';' && run < kMaxName;
      const Entity* hit = nullptr;
      size_t len = 0;
      if (semi && (hit = findEntity(s.substr(i + 1, run + 1)))) len = run + 1;
      // For "&notit;" the tries "notit;", "notit" and "noti" fail and "not" matches, leaving "it;"
      // as text.
      for (size_t n = run; !hit && n > 0; --n) {
        if ((hit = findEntity(s.substr(i + 1, n)))) len = n;
      }
      if (hit) {
        // The replacement is not scanned again, so "&amp;lt;" gives "&lt;".
        out.append(hit->text);
        i += 1 + len;
        continue;
      }
    }
    out.push_back('&');
    ++i;
  }
  return out;
}

}  // namespace mq
