/*
 * Reads a TrueType or OpenType file into a list of tagged tables and writes such a list back as a
 * file. Parsing moves the input into the font's own storage and makes each table a view of it, so
 * no table data is copied until buildSfnt lays out a new file. Both directions sort by tag, and
 * the writer computes the directory, checksums and head adjustment afresh.
 */
#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "media/byteorder.h"
#include "media/font.h"

namespace mq {

// Gives the first match, or null. The pointer leads into Tables and does not outlive a change to
// that vector.
const sfntTable* sfntFont::table(std::string_view tag) const {
  for (const sfntTable& t : Tables)
    if (t.Tag == tag) return &t;
  return nullptr;
}

// The string sits behind a shared pointer so that its bytes stay put when Keep grows; the returned
// view depends on that.
std::string_view sfntFont::hold(std::string bytes) {
  auto p = std::make_shared<const std::string>(std::move(bytes));
  Keep.push_back(p);
  return *p;
}

Error fontTooLarge() { return Error("font is too large (its tables add up to more than 1 GiB)"); }

uint32_t tableChecksum(std::string_view d) {
  uint32_t sum = 0;
  size_t n = d.size() & ~size_t(3);
  for (size_t i = 0; i < n; i += 4) sum += be32(d, i);
  if (n < d.size()) {
    uint32_t last = 0;
    // The one to three bytes left over fill the word from its high end, as if zeros followed: a
    // lone 05 adds 0x05000000.
    for (size_t i = n; i < d.size(); ++i) last |= uint32_t(byteAt(d, i)) << (8 * (3 - (i - n)));
    sum += last;
  }
  return sum;
}

fontVer fontVersion(const sfntFont& f) {
  const sfntTable* h = f.table("head");
  if (!h || h->Data.size() < 8) return {};
  return {be16(h->Data, 4), be16(h->Data, 6)};
}

void sortTables(std::vector<sfntTable>& tables) {
  // Stable, so tables with equal tags keep their order.
  std::stable_sort(tables.begin(), tables.end(), [](const sfntTable& a, const sfntTable& b) { return a.Tag < b.Tag; });
}

Result<sfntFont> parseSfnt(std::string bytes) {
  if (bytes.size() < 12) return fail("not a font file (too short)");
  std::string_view head(bytes.data(), 4);
  if (head == "ttcf") return fail("font collections (ttc) are not supported");
  if (head != std::string_view("\0\1\0\0", 4) && head != "OTTO" && head != "true")
    return fail("not a TrueType/OpenType font");
  uint32_t n = be16(bytes, 4);
  if (bytes.size() < 12 + 16 * uint64_t(n)) return fail("font table directory is truncated");
  sfntFont f;
  // Must be read before bytes is moved away below.
  f.Flavor = be32(bytes, 0);
  std::string_view all = f.hold(std::move(bytes));
  uint64_t total = 0;
  f.Tables.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    size_t r = 12 + 16 * size_t(i);
    std::string tag(all.substr(r, 4));
    uint64_t off = be32(all, r + 8), len = be32(all, r + 12);
    // Checking off first keeps the subtraction from wrapping below zero.
    if (off > all.size() || len > all.size() - off) return fail(errorf("table %q lies outside the file", tag));
    // Tables may overlap, so the sum can far exceed the file size.
    total += len;
    f.Tables.push_back({std::move(tag), all.substr(off, len)});
  }
  if (total > kMaxFontBytes) return fail(fontTooLarge());
  sortTables(f.Tables);
  return f;
}

std::string buildSfnt(const sfntFont& f) {
  std::vector<sfntTable> tables = f.Tables;
  sortTables(tables);
  uint32_t n = uint32_t(tables.size());
  uint64_t size = 12 + 16 * uint64_t(n);
  for (const sfntTable& t : tables) size += pad4(t.Data.size());
  std::string out;
  // Every byte is written below (data, then its zero padding), so the buffer is not cleared first.
  out.resize_and_overwrite(size, [](char*, size_t n) { return n; });
  std::memset(out.data(), 0, 12);
  // The largest power of two not above n, and its exponent: 6 tables give 4 and 2.
  uint32_t p = 1, log = 0;
  while (p * 2 <= n) p *= 2, ++log;
  setBE32(out, 0, f.Flavor);
  setBE16(out, 4, uint16_t(n));
  setBE16(out, 6, uint16_t(16 * p));
  setBE16(out, 8, uint16_t(log));
  setBE16(out, 10, uint16_t(16 * n - 16 * p));
  size_t pos = 12 + 16 * size_t(n);
  std::optional<size_t> headAt;
  for (uint32_t i = 0; i < n; ++i) {
    const sfntTable& t = tables[i];
    if (!t.Data.empty()) std::memcpy(out.data() + pos, t.Data.data(), t.Data.size());
    std::memset(out.data() + pos + t.Data.size(), 0, pad4(t.Data.size()) - t.Data.size());
    if (t.Tag == "head" && t.Data.size() >= 12) {
      // The adjustment counts as zero in both the table's checksum and the file's, so it is
      // cleared before either is taken.
      std::memset(out.data() + pos + 8, 0, 4);
      headAt = pos;
    }
    size_t r = 12 + 16 * size_t(i);
    for (size_t k = 0; k < 4; ++k) out[r + k] = k < t.Tag.size() ? t.Tag[k] : ' ';
    setBE32(out, r + 4, tableChecksum(std::string_view(out).substr(pos, t.Data.size())));
    setBE32(out, r + 8, uint32_t(pos));
    setBE32(out, r + 12, uint32_t(t.Data.size()));
    pos += pad4(t.Data.size());
  }
  if (headAt) setBE32(out, *headAt + 8, 0xB1B0AFBAu - tableChecksum(out));
  return out;
}

}  // namespace mq
