/*
 * Implements the value tree and the table helpers that conversions share, with the text rules
 * beneath them. The dValue factories set a kind together with the field it uses, and omap keeps
 * members in insertion order, adding a hash index once it is large enough. Cell text becomes a
 * value through d_inferScalar, which relies on d_inferKind and d_isPlainNumber, and d_scalarString
 * goes the other way. dTable::normalize checks the size and then makes the header names unique,
 * trimming them with dTrim, which, like dValidUTF8, is built on dDecodeUTF8.
 */
#include "dataconv/model.h"

#include <charconv>
#include <stdexcept>

#include <unordered_set>

#include "base/format.h"
#include "convcore/converter.h"

namespace mq {

dValue::dValue() = default;
dValue::~dValue() = default;
dValue::dValue(dValue&&) noexcept = default;
dValue& dValue::operator=(dValue&&) noexcept = default;

dValue dValue::boolean(bool v) {
  dValue d;
  d.kind = Bool;
  d.b = v;
  return d;
}
// The number is held as its text, so its digits come out just as they went in.
dValue dValue::number(std::string text) {
  dValue d;
  d.kind = Number;
  d.s = std::move(text);
  return d;
}
dValue dValue::string(std::string text) {
  dValue d;
  d.kind = String;
  d.s = std::move(text);
  return d;
}
dValue dValue::list() {
  dValue d;
  d.kind = List;
  return d;
}
// The kind and the map are set together, since code that sees Object goes on to use obj unchecked.
// isAuto marks objects made from dotted names, the only ones d_arrayify may turn into lists.
dValue dValue::object(bool isAuto) {
  dValue d;
  d.kind = Object;
  d.obj = std::make_unique<omap>();
  d.obj->isAuto = isAuto;
  return d;
}

namespace {
// Below this many entries a plain scan is used and no index is built.
constexpr size_t kIndexFrom = 12;
}

// Replacing a value keeps the key's original position; only a new key goes to the end.
void omap::set(std::string key, dValue v) {
  if (dValue* cur = find(key)) {
    *cur = std::move(v);
    return;
  }
  entries.emplace_back(std::move(key), std::move(v));
}

dValue* omap::find(std::string_view key) {
  return const_cast<dValue*>(static_cast<const omap*>(this)->find(key));
}

const dValue* omap::find(std::string_view key) const {
  if (entries.size() < kIndexFrom) {
    for (auto& e : entries)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  // Entries appended since the last lookup join the index now.
  if (!index_) index_ = std::make_unique<indexMap>();
  // indexed_ counts the entries already covered, so each entry is indexed once. The index stores
  // positions, so entries must not be removed or reordered afterwards. If a key was appended
  // twice, emplace keeps the first, as the scan above does.
  for (; indexed_ < entries.size(); ++indexed_) index_->emplace(entries[indexed_].first, indexed_);
  auto it = index_->find(key);
  return it == index_->end() ? nullptr : &entries[it->second].second;
}

void dataNoteUnvalued(const convCtx& ctx, const std::vector<dSheet>& sheets, size_t n) {
  uint64_t cells = 0;
  for (size_t i = 0; i < n && i < sheets.size(); ++i) cells += sheets[i].Unvalued;
  if (cells == 1) {
    ctx.note("1 formula cell has no saved value and is empty");
  } else if (cells > 1) {
    ctx.note(sfmt("%d formula cells have no saved value and are empty", cells));
  }
}

const Error& errNoData() {
  static const Error e("the file has no data");
  return e;
}
const Error& errDataCancelled() {
  static const Error e("cancelled");
  return e;
}

Status dataCheckCells(uint64_t rows, uint64_t width) {
  // Dividing avoids the overflow that rows * width could have. With a limit of 2^30 and a width of
  // 32,768, 32,768 rows pass and one more is refused. A width of zero passes.
  if (width != 0 && rows > kDataCellLimit / width)
    return fail(errorf("the table is too large for this conversion (%d rows of %d columns, limit %d cells)", rows,
                       width, kDataCellLimit));
  return {};
}

std::vector<std::string> dRowView::strings() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (size_t j = 0; j < size(); ++j) out.emplace_back((*this)[j]);
  return out;
}

// Widths must match too: a row of "a" differs from one of "a" and an empty cell.
bool operator==(const dRowView& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t j = 0; j < b.size(); ++j)
    if (a[j] != b[j]) return false;
  return true;
}

bool operator==(const dRows& a, const std::vector<std::vector<std::string>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

dRows& dRows::operator=(const std::vector<std::vector<std::string>>& rows) {
  clear();
  for (auto& r : rows) push_back(r);
  return *this;
}

uint32_t dRows::checkedEnd(size_t at) {
  // The readers' text budgets keep a row far below this.
  if (at > UINT32_MAX) throw std::length_error("a table row is too large for this conversion (limit 4096 MB)");
  return uint32_t(at);
}

void dRows::resize(size_t n) {
  while (size() < n) add({});
  while (size() > n) --size_;
}

void dRows::clear() {
  bytes_.clear();
  ends_.clear();
  recs_.clear();
  size_ = first_ = 0;
}

// The width is that of the widest row or the header, so cells beyond the header get names as well.
// "a", "" and "a" become a, col2 and a_2. The size check comes first, and a refused table keeps
// its header as it was.
Status dTable::normalize() {
  size_t w = Header.size();
  for (auto r : Rows) w = std::max(w, r.size());
  if (auto st = dataCheckCells(Rows.size(), w); !st) return st;
  std::vector<std::string> names;
  names.reserve(w);
  std::unordered_set<std::string> taken;
  taken.reserve(w * 2);
  // The next suffix to try per base name: names are never freed, so the suffixes below it stay taken
  // and a header of one name repeated stays linear.
  std::unordered_map<std::string, uint64_t> nextSuffix;
  for (size_t i = 0; i < w; ++i) {
    std::string base = i < Header.size() ? std::string(dTrim(Header[i])) : std::string();
    if (base.empty()) base = "col" + std::to_string(i + 1);
    std::string name = base;
    if (taken.count(name)) {
      // For "a", "a_2", "a" the third column tries a_2, finds it taken and settles on a_3; the
      // stored suffix is then 4 for the next "a".
      uint64_t& n = nextSuffix.try_emplace(base, 2).first->second;
      for (name = base + "_" + std::to_string(n); taken.count(name);) name = base + "_" + std::to_string(++n);
      ++n;
    }
    taken.insert(name);
    names.push_back(std::move(name));
  }
  Header = std::move(names);
  return {};
}

// Accepts only plain decimal forms, so identifiers and codes keep their text: "007", "+1" and
// "1e5" are all refused, as is anything over 16 characters.
bool d_isPlainNumber(std::string_view s) {
  if (s.empty() || s.size() > 16 || s == "-0") return false;
  size_t i = 0;
  if (s[i] == '-') ++i;
  if (i >= s.size()) return false;
  // After a leading zero only a point may follow: "0.5" passes, while "05" stops at the 5 and
  // fails the final check.
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

// Nothing is trimmed, so " 1" is a string. "null" counts only in lower case, while true and false
// match in any case.
dValue::Kind d_inferKind(std::string_view cell) {
  if (cell.empty() || cell == "null") return dValue::Null;
  // Only these lengths can match, and they also keep the loop within low.
  if (cell.size() == 4 || cell.size() == 5) {
    char low[5];
    for (size_t i = 0; i < cell.size(); ++i) {
      char c = cell[i];
      low[i] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    std::string_view l(low, cell.size());
    if (l == "true" || l == "false") return dValue::Bool;
  }
  return d_isPlainNumber(cell) ? dValue::Number : dValue::String;
}

dValue d_inferScalar(std::string_view cell) {
  switch (d_inferKind(cell)) {
    case dValue::Null: return dValue();
    // Only true and false get here, and their lengths tell them apart.
    case dValue::Bool: return dValue::boolean(cell.size() == 4);
    case dValue::Number: return dValue::number(std::string(cell));
    default: return dValue::string(std::string(cell));
  }
}

// Null and the empty string both become empty text, so a table cannot tell them apart.
std::string d_scalarString(const dValue& v) {
  switch (v.kind) {
    case dValue::Null: return {};
    case dValue::Bool: return v.b ? "true" : "false";
    case dValue::Number:
    case dValue::String: return v.s;
    default: return {};
  }
}

// The zero-width space U+200B is not included, so dTrim leaves it in place.
bool dIsSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Returns the number of bytes used, or 0 for empty, cut off or malformed input, in which case cp
// is left unset.
size_t dDecodeUTF8(const unsigned char* p, size_t n, char32_t& cp) {
  if (n == 0) return 0;
  unsigned char c = p[0];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len;
  char32_t v;
  // Bounds for the second byte. They are narrowed after E0 and F0 to refuse overlong forms, such
  // as E0 80 80, and after F4 to stop at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n < len) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  v = (v << 6) | (p[1] & 0x3F);
  for (size_t i = 2; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    // Each further byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    v = (v << 6) | (p[i] & 0x3F);
  }
  cp = v;
  return len;
}

bool dValidUTF8(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    size_t l = dDecodeUTF8(p + i, n - i, cp);
    if (!l) return false;
    i += l;
  }
  return true;
}

std::string_view dTrim(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t b = 0, e = s.size();
  while (b < e) {
    char32_t cp;
    size_t l = dDecodeUTF8(p + b, e - b, cp);
    // Malformed bytes end the trimming and are kept.
    if (!l || !dIsSpace(cp)) break;
    b += l;
  }
  while (e > b) {
    // Step back over one UTF-8 sequence.
    size_t s0 = e - 1;
    while (s0 > b && (p[s0] & 0xC0) == 0x80 && e - s0 < 4) --s0;
    char32_t cp;
    size_t l = dDecodeUTF8(p + s0, e - s0, cp);
    // The decoded length must cover exactly the bytes stepped over; otherwise the tail is
    // malformed and stays.
    if (l != e - s0 || !dIsSpace(cp)) break;
    e = s0;
  }
  return s.substr(b, e - b);
}

}  // namespace mq
