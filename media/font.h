// Fonts in memory and their containers: the plain sfnt file, WOFF 1.0 and WOFF2, and the rebuild of
// the glyph and metrics tables that WOFF2 may carry in its compact form. The code looks inside no
// table beyond head (and, when rebuilding, glyf, loca, hmtx, hhea and maxp), so every other table
// passes through byte for byte.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mq {

struct sfntTable {
  std::string Tag;        // the four tag bytes
  std::string_view Data;  // the table's bytes without padding; points into a buffer the font keeps
};

struct sfntFont {
  uint32_t Flavor = 0x00010000;
  std::vector<sfntTable> Tables;
  // The buffers the tables point into; shared so that a copy of the font stays valid.
  std::vector<std::shared_ptr<const std::string>> Keep;

  const sfntTable* table(std::string_view tag) const;
  // Keeps the bytes alive with the font and gives the view of them.
  std::string_view hold(std::string bytes);
};

inline constexpr uint32_t kFlavorTrueType = 0x00010000;
inline constexpr uint32_t kFlavorCFF = 0x4F54544F;    // "OTTO"
inline constexpr uint32_t kFlavorApple = 0x74727565;  // "true"

// One table may claim at most 256 MiB; all of a font's tables together at most 1 GiB, since many
// records may share one stretch or one compressed bomb and claim far more than the file holds.
inline constexpr uint64_t kMaxTableBytes = 0x10000000;
inline constexpr uint64_t kMaxFontBytes = uint64_t(1) << 30;
Error fontTooLarge();

uint32_t tableChecksum(std::string_view data);
inline uint64_t pad4(uint64_t n) { return (n + 3) & ~uint64_t(3); }
struct fontVer {
  uint16_t major = 1, minor = 0;
};
fontVer fontVersion(const sfntFont& f);
// Sorts by tag as byte strings, keeping the input order of equal tags.
void sortTables(std::vector<sfntTable>& tables);

Result<sfntFont> parseSfnt(std::string bytes);
std::string buildSfnt(const sfntFont& f);

Result<std::string> sfntToWoff(const sfntFont& f);
Result<sfntFont> woffToSfnt(std::string bytes);

Result<std::string> sfntToWoff2(const sfntFont& f);
Result<sfntFont> woff2ToSfnt(std::string bytes);
void putBase128(std::string& out, uint32_t v);
extern const char* const woff2Tags[63];

// The rebuilt glyph tables of a compact WOFF2 glyf. budget is what the rebuilt glyf may still add
// before the font passes the size cap.
struct reconGlyfResult {
  std::string glyf, loca;
  std::vector<int16_t> xMins;
};
Result<reconGlyfResult> reconGlyf(std::string_view data, uint64_t budget = kMaxFontBytes);
Result<std::string> reconHmtx(std::string_view data, std::string_view hhea, std::string_view maxp,
                              const std::vector<int16_t>& xMins);
inline int withSign(int flag, int magnitude) { return (flag & 1) ? magnitude : -magnitude; }

// The converter runs: ttf/otf to "woff" or "woff2", and a "woff" or "woff2" back to "ttf" or "otf".
Status fontEncode(const std::string& in, const std::string& out, std::string_view target);
Status fontDecode(const std::string& in, const std::string& out, std::string_view source, std::string_view target);

// Registration step 7: the font converters.
void registerFontConverters();

}  // namespace mq
