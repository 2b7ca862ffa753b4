/*
 * Turns raw rows into named tables and holds the text rules that the spreadsheet-like formats have
 * in common. Rows lose the empty cells at their end, go through d_tableFromRecords and land in a
 * dSheet. The other functions work without shared state; only d_sheetName remembers earlier names,
 * in a set that the caller owns and must keep for one whole workbook.
 */
#include "dataconv/sheet.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/str.h"
#include "dataconv/csvio.h"
#include "dataconv/output.h"

namespace mq {

// The row {"a", "", ""} is stored as one cell, while empty cells before a filled one stay, so
// columns do not shift.
void d_pushSheetRow(dRows& rows, const std::vector<std::string>& row) {
  size_t n = row.size();
  while (n && row[n - 1].empty()) --n;
  if (n) rows.pushWith(n, [&](size_t j) -> std::string_view { return row[j]; });
}

// There are three outcomes: true with out filled, false when there is nothing to store, or the
// error of d_tableFromRecords. In the last two out is left unchanged.
Result<bool> sheetFromRows(std::string name, dRows rows, bool header, dSheet& out) {
  // Rows that the readers pushed with d_pushSheetRow are kept as they are; others are trimmed here.
  bool clean = true;
  // A look at the last cell of each row is enough to tell whether it needs trimming, so rows that
  // are already trimmed are not built a second time.
  for (auto r : rows)
    if (r.empty() || r.back().empty()) {
      clean = false;
      break;
    }
  if (!clean) {
    dRows kept;
    for (auto r : rows) {
      size_t n = r.size();
      while (n && r[n - 1].empty()) --n;
      if (n) kept.pushWith(n, [&](size_t j) { return r[j]; });
    }
    // Replaced only after the loop, which still reads its cells from rows.
    rows = std::move(kept);
  }
  if (rows.empty()) return false;
  auto t = d_tableFromRecords(std::move(rows), header);
  if (!t) return std::unexpected(t.error());
  out.Name = std::move(name);
  out.T = std::move(*t);
  return true;
}

Result<bool> sheetFromRows(std::string name, const std::vector<std::vector<std::string>>& rows, bool header,
                           dSheet& out) {
  dRows r;
  for (auto& row : rows) d_pushSheetRow(r, row);
  return sheetFromRows(std::move(name), std::move(r), header, out);
}

namespace {

// Accepts s only if all of it is a number. The sign is taken off by hand because from_chars
// refuses a leading plus.
bool parseSheetDouble(std::string_view s, double& v) {
  if (s.empty()) return false;
  bool neg = false;
  std::string_view u = s;
  if (u[0] == '+' || u[0] == '-') {
    neg = u[0] == '-';
    u.remove_prefix(1);
  }
  if (u.empty()) return false;
  std::string low = toLowerAscii(u);
  if (low == "inf" || low == "infinity") {
    v = neg ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (low == "nan") {
    v = std::nan("");
    return true;
  }
  std::errc ec;
  const char* end;
  if (low.size() > 2 && low[0] == '0' && low[1] == 'x') {
    // A hexadecimal form needs a digit and, in C's rules, may leave out the exponent.
    auto r = std::from_chars(low.data() + 2, low.data() + low.size(), v, std::chars_format::hex);
    ec = r.ec;
    end = r.ptr;
    if (ec != std::errc() || end != low.data() + low.size()) return false;
  } else {
    // A second sign is refused here, since from_chars would take the minus in "+-5". A value out
    // of range, such as 1e400, fails below and so keeps its text.
    if (u[0] == '+' || u[0] == '-' || low.find_first_not_of("0123456789.e+-") != std::string::npos) return false;
    auto r = std::from_chars(u.data(), u.data() + u.size(), v);
    if (r.ec != std::errc() || r.ptr != u.data() + u.size()) return false;
  }
  if (neg) v = -v;
  return true;
}

}  // namespace

// Text that is no number comes back unchanged, blanks included: " 1" stays " 1".
std::string d_canonNumber(std::string_view s) {
  double v;
  if (!parseSheetDouble(s, v)) return std::string(s);
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  double a = std::fabs(v);
  // Below 1e15 a whole value fits int64_t exactly, so 1E3 becomes "1000". Zero is handled apart,
  // which also turns -0 into "0".
  if (v == std::trunc(v) && a < 1e15) {
    if (v == 0) return "0";
    return std::to_string(int64_t(v));
  }
  char buf[400];
  // Without a precision to_chars writes the shortest digits that read back as the same double. So
  // 0.1 stays "0.1", and 1e21 falls through to "1e+21".
  if (a >= 1e-6 && a < 1e21) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return std::string(buf, r.ptr);
}

// Accepts only text that a double returns unchanged. "1.50" and "007" would lose zeros, and more
// than 15 digits may be rounded. The limit of 17 bytes is a sign, 15 digits and a point.
bool d_isSheetNumber(std::string_view s) {
  if (s.empty() || s.size() > 17 || s == "-0") return false;
  size_t i = 0, digits = 0;
  if (s[i] == '-') ++i;
  if (i >= s.size()) return false;
  if (s[i] == '0') {
    ++i, ++digits;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    size_t f = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i == f || s[i - 1] == '0') return false;
  }
  return i == s.size() && digits <= 15;
}

size_t dCharCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Steps over whole UTF-8 sequences, so a character is never split.
std::string_view dCutChars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; i < s.size(); ++k) {
    if (k == n) return s.substr(0, i);
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s;
}

// Maps one code point to one code point.
std::string dLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = utf8Next(s, i);
    utf8Append(out, char32_t(utf8proc_tolower(utf8proc_int32_t(cp))));
  }
  return out;
}

std::string dNoControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t l = dDecodeUTF8(p + i, s.size() - i, cp);
    // Bytes that are no valid UTF-8 are kept, one at a time.
    if (!l) {
      out += s[i++];
      continue;
    }
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029) {
      out += ' ';
    } else {
      out.append(s.substr(i, l));
    }
    i += l;
  }
  return out;
}

// Cleans the name, cuts it to 31 characters and numbers it until it is new. The set holds
// lower-case forms, so "data" after "Data" becomes "data (2)".
std::string d_sheetName(std::string_view name, std::set<std::string>& used) {
  std::string clean = dNoControls(name);
  std::string r(dTrim(clean));
  for (char& c : r)
    if (std::string_view("[]:*?/\\").find(c) != std::string_view::npos) c = '_';
  size_t b = 0, e = r.size();
  while (b < e && r[b] == '\'') ++b;
  while (e > b && r[e - 1] == '\'') --e;
  r = r.substr(b, e - b);
  if (r.empty()) r = "Sheet1";
  if (dCharCount(r) > 31) r = std::string(dCutChars(r, 31));
  std::string cand = r;
  for (int n = 2; used.count(dLower(cand)); ++n) {
    std::string suffix = " (" + std::to_string(n) + ")";
    std::string base = r;
    // Shortens the base to make room for the suffix: 31 characters become 27 plus " (2)". The
    // suffix is ASCII, so its size is its character count.
    if (dCharCount(base) + suffix.size() > 31) base = std::string(dCutChars(base, 31 - suffix.size()));
    cand = base + suffix;
  }
  used.insert(dLower(cand));
  return cand;
}

// Gives one width per header column from the longest line of any cell: 10 characters give 10 *
// 1.15 + 2 = 13.5. The result stays between 8 and 60.
std::vector<double> d_colWidths(const dTable& t) {
  auto measure = [](std::string_view s) {
    size_t best = 0, cur = 0;
    for (unsigned char c : s) {
      if (c == '\n') {
        best = std::max(best, cur);
        cur = 0;
      } else if ((c & 0xC0) != 0x80) {
        ++cur;
      }
    }
    return std::max(best, cur);
  };
  std::vector<double> w;
  w.reserve(t.Header.size());
  // Only the first 2001 rows are measured, which bounds the work on long tables.
  size_t rows = std::min<size_t>(t.Rows.size(), 2001);
  for (size_t c = 0; c < t.Header.size(); ++c) {
    size_t m = measure(t.Header[c]);
    for (size_t r = 0; r < rows; ++r) m = std::max(m, measure(dTable::cell(t.Rows[r], c)));
    double x = double(m) * 1.15 + 2;
    w.push_back(std::clamp(x, 8.0, 60.0));
  }
  return w;
}

std::string d_xmlEsc(std::string_view s, bool attr) {
  strSink w;
  d_xmlEscTo(w, s, attr);
  return w.s;
}

// Letters count from 1, as there is no zero digit. For k = 26, n is 27 and gives A, then n is 1
// and gives A again. The last letter is found first, hence the reversal.
std::string d_colLetters(size_t k) {
  std::string s;
  size_t n = k + 1;
  while (n > 0) {
    s += char('A' + (n - 1) % 26);
    n = (n - 1) / 26;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

}  // namespace mq
