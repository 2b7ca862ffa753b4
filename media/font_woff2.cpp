/*
 * Writes an sfntFont as WOFF2 and reads WOFF2 back, with all tables in one brotli stream. The
 * writer stores every table unchanged, while the reader also accepts glyf, loca and hmtx in
 * transformed form and has them rebuilt. Reading goes through the directory, the size limits,
 * decompression, slicing by the directory's lengths and then rebuilding, glyf before hmtx. The
 * font holds the file, the decompressed stream and the rebuilt tables, and its table views point
 * into them.
 */
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <cstring>
#include <map>

#include "base/format.h"
#include "media/byteorder.h"
#include "media/font.h"

namespace mq {

// A tag's position is the number stored in the file, so the order must not change. Trailing spaces
// belong to the tags.
const char* const woff2Tags[63] = {
    "cmap", "head", "hhea", "hmtx", "maxp", "name", "OS/2", "post", "cvt ", "fpgm", "glyf", "loca", "prep",
    "CFF ", "VORG", "EBDT", "EBLC", "gasp", "hdmx", "kern", "LTSH", "PCLT", "VDMX", "vhea", "vmtx", "BASE",
    "GDEF", "GPOS", "GSUB", "EBSC", "JSTF", "MATH", "CBDT", "CBLC", "COLR", "CPAL", "SVG ", "sbix", "acnt",
    "avar", "bdat", "bloc", "bsln", "cvar", "fdsc", "feat", "fmtx", "fvar", "gvar", "hsty", "just", "lcar",
    "mort", "morx", "opbd", "prop", "trak", "Zapf", "Silf", "Glat", "Gloc", "Feat", "Sill",
};

namespace {

// Returns 63 for a tag outside the list, which is also the directory's mark for a tag spelled out
// in full.
int knownTag(std::string_view tag) {
  for (int i = 0; i < 63; ++i)
    if (tag == woff2Tags[i]) return i;
  return 63;
}

// trLen is what the table takes up in the decompressed stream and orig its claimed final size;
// they are equal unless the table is transformed.
struct w2entry {
  std::string tag;
  uint8_t flags = 0;
  uint32_t orig = 0, trLen = 0;
  bool transformed = false;
};

// Reads the directory's numbers; running out of bytes is the directory's truncation.
struct dirReader {
  std::string_view d;
  size_t p = 0;
  // Set on the first failure. The reading methods then return 0, which is also a valid value, so
  // callers must check err after each read.
  std::optional<Error> err{};

  // The subtraction relies on p never passing the end: it starts at 48 in a file of at least 48
  // bytes and moves only after this check.
  bool need(size_t n) {
    if (d.size() - p >= n) return true;
    err = Error("WOFF2 table directory is truncated");
    return false;
  }
  uint8_t u8() { return need(1) ? byteAt(d, p++) : 0; }
  // Seven bits a byte, highest first, with the top bit set on all but the last: 81 00 gives (1 <<
  // 7) | 0 = 128.
  uint32_t base128() {
    uint32_t v = 0;
    for (int i = 0; i < 5; ++i) {
      if (!need(1)) return 0;
      uint8_t b = byteAt(d, p++);
      // A leading 0x80 would only add zero bits, so it is refused and each value has one spelling.
      if (i == 0 && b == 0x80) break;
      // If any of the top seven bits is set, the next shift would lose it. FF FF FF FF leaves
      // 0x0FFFFFFF, so a fifth byte is refused.
      if (v & 0xFE000000u) break;
      v = (v << 7) | (b & 0x7F);
      if (!(b & 0x80)) return v;
    }
    err = Error("bad UIntBase128 in WOFF2 directory");
    return 0;
  }
};

// Decompresses the stream into a buffer that grows with the output, never past limit bytes.
Result<std::string> brotliAtMost(std::string_view in, size_t limit) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!s) return fail("WOFF2 brotli data: could not start the decompressor");
  std::string out;
  out.reserve(std::min(limit, std::max<size_t>(in.size() * 4, 256 << 10)));
  size_t availIn = in.size();
  const uint8_t* nextIn = reinterpret_cast<const uint8_t*>(in.data());
  std::optional<Error> err;
  while (true) {
    // With no output buffer offered, the decoder keeps its output inside and the loop below takes
    // it piece by piece.
    size_t availOut = 0;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(s, &availIn, &nextIn, &availOut, nullptr, nullptr);
    while (BrotliDecoderHasMoreOutput(s) && out.size() < limit) {
      // n goes in as the most that is wanted and comes back as the number of bytes given.
      size_t n = limit - out.size();
      const uint8_t* p = BrotliDecoderTakeOutput(s, &n);
      out.append(reinterpret_cast<const char*>(p), n);
    }
    // Reaching limit is no error here; the caller finds it by comparing sizes.
    if (r == BROTLI_DECODER_RESULT_SUCCESS || out.size() >= limit) break;
    if (r == BROTLI_DECODER_RESULT_ERROR) {
      err = errorf("WOFF2 brotli data: %s", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(s)));
      break;
    }
    // All the input was offered at the first call, so a wish for more means the stream was cut.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      err = Error("WOFF2 brotli data: the compressed stream ends too early");
      break;
    }
  }
  BrotliDecoderDestroyInstance(s);
  if (err) return fail(*err);
  return out;
}

}  // namespace

void putBase128(std::string& out, uint32_t v) {
  // Finds the fewest 7-bit groups that hold v, so 128 takes two: 81 00. The bound of five keeps
  // the shift at 28 or less, within the width of v.
  int groups = 1;
  while (groups < 5 && (v >> (7 * groups)) != 0) ++groups;
  for (int i = groups - 1; i >= 0; --i) out.push_back(char(((v >> (7 * i)) & 0x7F) | (i > 0 ? 0x80 : 0)));
}

Result<std::string> sfntToWoff2(const sfntFont& f) {
  std::vector<sfntTable> tables = f.Tables;
  for (size_t i = 0; i < tables.size(); ++i) {
    if (tables[i].Tag != "loca") continue;
    sfntTable loca = tables[i];
    tables.erase(tables.begin() + i);
    // Taken after the erase, so that the index fits the shortened list. Without a glyf table, loca
    // goes to the end.
    size_t at = tables.size();
    for (size_t k = tables.size(); k-- > 0;)
      if (tables[k].Tag == "glyf") {
        at = k + 1;
        break;
      }
    tables.insert(tables.begin() + at, std::move(loca));
    break;
  }
  std::string dir, stream;
  uint64_t sfntSize = 12 + 16 * uint64_t(tables.size()), streamSize = 0;
  for (const sfntTable& t : tables) streamSize += t.Data.size();
  stream.reserve(streamSize);
  for (const sfntTable& t : tables) {
    int idx = knownTag(t.Tag);
    uint8_t flags = uint8_t(idx);
    // For these two tables version 0 would mean transformed, so version 3 goes in the top bits:
    // glyf becomes 10 | 0xC0 = 0xCA.
    if (t.Tag == "glyf" || t.Tag == "loca") flags |= 0xC0;  // stored as they are, not in the compact form
    dir.push_back(char(flags));
    if (idx == 63) dir.append(t.Tag.substr(0, 4)).append(4 - std::min<size_t>(4, t.Tag.size()), ' ');
    // One length is enough, since an untransformed table has the same size in the stream.
    putBase128(dir, uint32_t(t.Data.size()));
    // Tables follow each other without padding; only the size of the rebuilt sfnt counts it.
    stream.append(t.Data);
    sfntSize += pad4(t.Data.size());
  }
  size_t packedCap = BrotliEncoderMaxCompressedSize(stream.size());
  if (packedCap == 0) packedCap = stream.size() + 1024;
  std::string packed(packedCap, '\0');
  // Goes in as the room available and comes back as the compressed length.
  size_t packedLen = packed.size();
  if (!BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, stream.size(), reinterpret_cast<const uint8_t*>(stream.data()),
                             &packedLen, reinterpret_cast<uint8_t*>(packed.data())))
    return fail("could not compress the font with brotli");
  packed.resize(packedLen);
  // Only the end of the file is padded; the stream starts directly after the directory.
  uint64_t length = pad4(48 + dir.size() + packed.size());
  std::string out(48, '\0');
  out.reserve(length);
  fontVer v = fontVersion(f);
  std::memcpy(out.data(), "wOF2", 4);
  setBE32(out, 4, f.Flavor);
  setBE32(out, 8, uint32_t(length));
  setBE16(out, 12, uint16_t(tables.size()));
  setBE32(out, 16, uint32_t(sfntSize));
  setBE32(out, 20, uint32_t(packed.size()));
  setBE16(out, 24, v.major);
  setBE16(out, 26, v.minor);
  out += dir;
  out += packed;
  out.resize(length, '\0');
  return out;
}

Result<sfntFont> woff2ToSfnt(std::string bytes) {
  if (bytes.size() < 48 || std::string_view(bytes.data(), 4) != "wOF2") return fail("not a WOFF2 file");
  if (std::string_view(bytes.data() + 4, 4) == "ttcf") return fail("font collections (ttc) are not supported");
  sfntFont f;
  f.Flavor = be32(bytes, 4);
  uint32_t n = be16(bytes, 12);
  uint64_t packedLen = be32(bytes, 20);
  std::string_view all = f.hold(std::move(bytes));

  dirReader rd{.d = all, .p = 48};
  std::vector<w2entry> ents;
  ents.reserve(n);
  uint64_t expected = 0, claimed = 0;
  for (uint32_t i = 0; i < n; ++i) {
    w2entry e;
    e.flags = rd.u8();
    if (rd.err) return fail(*rd.err);
    // For example 0x43 is index 3, hmtx, with version 1.
    int idx = e.flags & 63, version = e.flags >> 6;
    if (idx == 63) {
      if (!rd.need(4)) return fail(*rd.err);
      e.tag = std::string(all.substr(rd.p, 4));
      rd.p += 4;
    } else {
      e.tag = woff2Tags[idx];
    }
    e.orig = rd.base128();
    if (rd.err) return fail(*rd.err);
    // The meaning of version 0 is reversed for glyf and loca.
    e.transformed = (e.tag == "glyf" || e.tag == "loca") ? version == 0 : version != 0;
    e.trLen = e.orig;
    if (e.transformed) {
      e.trLen = rd.base128();
      if (rd.err) return fail(*rd.err);
    }
    // This must come before the sums, because orig + trLen below is added in 32 bits.
    if (e.orig > kMaxTableBytes || e.trLen > kMaxTableBytes) return fail("WOFF2 table is too large");
    expected += e.trLen;
    // A transformed table counts twice, once as stream bytes and once as the rebuilt table.
    claimed += e.orig + (e.transformed ? e.trLen : 0);
    ents.push_back(std::move(e));
  }
  if (claimed > kMaxFontBytes) return fail(fontTooLarge());
  if (all.size() - rd.p < packedLen) return fail("WOFF2 compressed data is truncated");
  // The extra byte lets an overlong stream show up as a size mismatch.
  auto stream = brotliAtMost(all.substr(rd.p, packedLen), size_t(expected) + 1);
  if (!stream) return fail(stream.error());
  if (stream->size() != expected) return fail("WOFF2 decompressed size does not match the directory");
  std::string_view data = f.hold(std::move(*stream));

  std::map<std::string, std::string_view> byTag;
  std::map<std::string, bool> isTransformed;
  std::vector<std::string> order;
  size_t at = 0;
  for (const w2entry& e : ents) {
    byTag[e.tag] = data.substr(at, e.trLen);
    isTransformed[e.tag] = e.transformed;
    order.push_back(e.tag);
    at += e.trLen;
  }
  std::vector<int16_t> xMins;
  if (isTransformed["glyf"]) {
    // The rebuilt outlines may use only what the directory's claims left of the font limit; the
    // check on claimed above keeps this from going negative.
    auto g = reconGlyf(byTag["glyf"], kMaxFontBytes - claimed);
    if (!g) return fail(g.error());
    // Must be asked before the assignment below creates the key. A directory without loca still
    // yields a font that has one.
    if (!byTag.count("loca")) order.push_back("loca");
    byTag["glyf"] = f.hold(std::move(g->glyf));
    byTag["loca"] = f.hold(std::move(g->loca));
    xMins = std::move(g->xMins);
  }
  // Comes after glyf because left-out side bearings are filled from the xMins found there.
  if (byTag.count("hmtx") && isTransformed["hmtx"]) {
    auto h = reconHmtx(byTag["hmtx"], byTag.count("hhea") ? byTag["hhea"] : std::string_view(),
                       byTag.count("maxp") ? byTag["maxp"] : std::string_view(), xMins);
    if (!h) return fail(h.error());
    byTag["hmtx"] = f.hold(std::move(*h));
  }
  f.Tables.reserve(order.size());
  for (const std::string& tag : order) f.Tables.push_back({tag, byTag[tag]});
  sortTables(f.Tables);
  return f;
}

}  // namespace mq
