// Small fonts and containers made by hand for the font tests.
#pragma once

#include <brotli/encode.h>
#include <zlib.h>

#include <string>
#include <utility>
#include <vector>

#include "media/byteorder.h"
#include "media/font.h"

namespace mq::fonttest {

template <class T>
std::string errOf(const Result<T>& r) {
  return r ? std::string("<no error>") : r.error().text();
}

// A font of these tables, in this order, owning their bytes.
inline sfntFont fontOf(const std::vector<std::pair<std::string, std::string>>& tables, uint32_t flavor = kFlavorTrueType) {
  sfntFont f;
  f.Flavor = flavor;
  for (auto& [tag, data] : tables) f.Tables.push_back({tag, f.hold(data)});
  return f;
}

inline void put16(std::string& s, uint16_t v) { putBE16(s, v); }

// A plain sfnt file with these records (tag, offset, length) and the bytes after the directory.
struct rec {
  std::string tag;
  uint32_t off, len;
};
inline std::string rawSfnt(const std::vector<rec>& recs, const std::string& body, uint32_t flavor = kFlavorTrueType) {
  std::string s;
  putBE32(s, flavor);
  put16(s, uint16_t(recs.size()));
  s.append(6, '\0');
  for (const rec& r : recs) {
    s += r.tag;
    putBE32(s, 0);
    putBE32(s, r.off);
    putBE32(s, r.len);
  }
  return s + body;
}

inline std::string brotli(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  size_t n = out.size();
  BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, data.size(), reinterpret_cast<const uint8_t*>(data.data()), &n,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

// A WOFF2 file of numTables entries in dir (already encoded) and the compressed stream.
inline std::string rawWoff2(uint16_t numTables, const std::string& dir, const std::string& packed,
                            uint32_t flavor = kFlavorTrueType) {
  std::string s = "wOF2";
  putBE32(s, flavor);
  putBE32(s, 0);
  put16(s, numTables);
  put16(s, 0);
  putBE32(s, 0);
  putBE32(s, uint32_t(packed.size()));
  s.append(24, '\0');
  return s + dir + packed;
}

struct wrec {
  std::string tag;
  uint32_t off, comp, orig;
};
// A WOFF file with these entries and the bytes after the directory.
inline std::string rawWoff(const std::vector<wrec>& recs, const std::string& body) {
  std::string s = "wOFF";
  putBE32(s, kFlavorTrueType);
  putBE32(s, 0);
  put16(s, uint16_t(recs.size()));
  s.append(30, '\0');
  for (const wrec& r : recs) {
    s += r.tag;
    putBE32(s, r.off);
    putBE32(s, r.comp);
    putBE32(s, r.orig);
    putBE32(s, 0);
  }
  return s + body;
}

// A zlib stream of mib MiB of zeros.
inline std::string zlibZeros(int mib) {
  std::string bomb, zeros(1 << 20, '\0'), out(1 << 20, '\0');
  z_stream zs{};
  deflateInit(&zs, 9);
  for (int i = 0; i < mib; ++i) {
    zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
    zs.avail_in = uInt(zeros.size());
    do {
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = uInt(out.size());
      deflate(&zs, i == mib - 1 ? Z_FINISH : Z_NO_FLUSH);
      bomb.append(out.data(), out.size() - zs.avail_out);
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  return bomb;
}

// The compact glyf form, stream by stream.
struct compact {
  uint16_t numGlyphs = 1, indexFormat = 1, options = 0;
  std::string counts, points, flags, glyphs, comps, boxes, instrs, overlap;
  std::vector<int> boxed;  // glyphs whose bounding box is stored
  std::string build() const {
    std::string bitmap(4 * ((numGlyphs + 31) / 32), '\0');
    for (int k : boxed) bitmap[k / 8] = char(bitmap[k / 8] | (0x80 >> (k % 8)));
    const std::string box = bitmap + boxes;
    std::string s;
    put16(s, 0);
    put16(s, options);
    put16(s, numGlyphs);
    put16(s, indexFormat);
    for (const std::string* p : {&counts, &points, &flags, &glyphs, &comps, &box, &instrs}) putBE32(s, uint32_t(p->size()));
    return s + counts + points + flags + glyphs + comps + box + instrs + overlap;
  }
};

}  // namespace mq::fonttest
