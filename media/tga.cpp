/*
 * Reads TGA pictures into RGBA and writes them uncompressed. decodeTGA checks the header, loads
 * the colour map if there is one, brings raw or run-length data into one buffer in stored order,
 * and only then places the pixels, applying row order, column order and alpha. tgaPixel serves
 * both map entries and true-colour pixels. Sizes are compared with the remaining data before
 * anything is copied.
 */
#include "media/tga.h"

#include <cstring>
#include <vector>

#include "base/format.h"
#include "media/byteorder.h"

namespace mq {

// Colours are stored blue first. The top bit of a 16-bit pixel is ignored, and an unlisted depth
// gives transparent black.
rgbaColor tgaPixel(const uint8_t* b, int depth) {
  switch (depth) {
    case 15:
    case 16: {
      unsigned v = b[0] | b[1] << 8;
      // Stretches 0..31 to 0..255: 31 gives 248 + 7 = 255, 16 gives 128 + 4 = 132.
      auto widen = [](unsigned c) { return uint8_t(c * 8 + c / 4); };
      return {widen((v >> 10) & 31), widen((v >> 5) & 31), widen(v & 31), 255};
    }
    case 24: return {b[2], b[1], b[0], 255};
    case 32: return {b[2], b[1], b[0], b[3]};
    default: return {0, 0, 0, 0};
  }
}

Result<picture> decodeTGA(std::string_view data) {
  const auto* d = reinterpret_cast<const uint8_t*>(data.data());
  const size_t n = data.size();
  if (n < 18) return fail("not a TGA file");
  const int idLen = d[0], mapType = d[1], type = d[2];
  // TGA has no signature: a colour map type beyond 0 and 1 is text or another format, never a
  // picture of ours to guess at.
  if (mapType > 1) return fail("not a TGA file");
  const int mapFirst = le16(data, 3), mapLen = le16(data, 5), mapBits = d[7];
  const int w = le16(data, 12), h = le16(data, 14);
  const int depth = d[16], desc = d[17];
  if (w == 0 || h == 0) return fail("TGA has no pixels");
  // Maps 9, 10 and 11 to 1, 2 and 3. The low bits alone would also accept 115, whose kind is 3, so
  // the full type is compared below.
  const int kind = type & 7;
  // Only the six types that exist: 1 to 3 raw, 9 to 11 run-length encoded.
  if (kind < 1 || kind > 3 || (type != kind && type != kind + 8))
    return fail(errorf("unsupported TGA type %d", type).text());
  size_t pos = 18 + size_t(idLen);
  std::vector<rgbaColor> map;
  // A map is read whatever the kind, because the pixels start after it.
  if (mapType == 1) {
    const size_t es = (size_t(mapBits) + 7) / 8;
    if (pos > n || (n - pos) < es * mapLen) return fail("TGA is truncated");
    map.reserve(mapLen);
    // Zero padding lets tgaPixel read its bytes even from a shorter entry, and the copy is capped
    // at the buffer size for longer ones.
    uint8_t tmp[8] = {0};
    for (int i = 0; i < mapLen; ++i, pos += es) {
      std::memcpy(tmp, d + pos, std::min<size_t>(es, 8));
      map.push_back(tgaPixel(tmp, mapBits));
    }
  }
  if (depth == 0 || depth > 32) return fail(errorf("unsupported TGA depth %d", depth).text());
  if (!checkPictureSize(w, h)) return fail("image is too large");
  // Whole bytes per pixel, 1 to 4 after the depth check; 15 bits take 2.
  const size_t P = (size_t(depth) + 7) / 8;
  const size_t total = P * size_t(w) * size_t(h);
  std::vector<uint8_t> px;
  if (type < 9) {
    if (pos > n || n - pos < total) return fail("TGA is truncated");
    px.assign(d + pos, d + pos + total);
  } else {
    // Each packet of at least 1 + P bytes gives at most 128 pixels.
    const size_t left = pos > n ? 0 : n - pos;
    // Done before the buffer is allocated: one data byte at 32 bits allows 1 / 5 + 1 = 1 packet,
    // 128 pixels, far below 20000 x 20000.
    if (uint64_t(left / (1 + P) + 1) * 128 < uint64_t(w) * uint64_t(h)) return fail("TGA is truncated");
    px.resize(total);
    size_t filled = 0;
    while (filled < total) {
      if (pos >= n) return fail("TGA is truncated");
      const int hdr = d[pos++];
      const size_t count = size_t(hdr & 0x7F) + 1;
      if (hdr & 0x80) {
        if (n - pos < P) return fail("TGA is truncated");
        // A run longer than the picture is clipped: header 0x85 means 6 pixels, of which a 2-pixel
        // picture takes 2.
        for (size_t i = 0; i < count && filled < total; ++i, filled += P) std::memcpy(&px[filled], d + pos, P);
        pos += P;
      } else {
        if (n - pos < count * P) return fail("TGA is truncated");
        // A raw packet must be present in full even if only part of it still fits.
        size_t k = std::min(count * P, total - filled);
        std::memcpy(&px[filled], d + pos, k);
        filled += k;
        pos += count * P;
      }
    }
  }
  picture p = picture::unset(w, h);
  const bool rightToLeft = desc & 0x10, topDown = desc & 0x20;
  // With no alpha bits declared, the fourth byte of a true-colour pixel is not used as alpha.
  const bool forceOpaque = depth == 32 && (desc & 0x0F) == 0;
  for (int y = 0; y < h; ++y) {
    // Rows are stored bottom first unless the descriptor says otherwise.
    const int row = topDown ? y : h - 1 - y;
    uint8_t* o = p.row(y);
    for (int x = 0; x < w; ++x, o += 4) {
      const int col = rightToLeft ? w - 1 - x : x;
      const uint8_t* s = &px[(size_t(col) + size_t(w) * row) * P];
      rgbaColor c;
      if (kind == 1) {
        // Indexes count from mapFirst: with 10, index 11 is entry 1 and index 9 gives -1, which
        // becomes transparent.
        long idx = s[0] + (P == 2 ? 256 * s[1] : 0) - mapFirst;
        c = idx >= 0 && size_t(idx) < map.size() ? map[idx] : rgbaColor{0, 0, 0, 0};
      } else if (kind == 3) {
        c = {s[0], s[0], s[0], P == 2 ? s[1] : uint8_t(255)};
      } else {
        c = tgaPixel(s, depth);
        if (forceOpaque) c.a = 255;
      }
      o[0] = c.r, o[1] = c.g, o[2] = c.b, o[3] = c.a;
    }
  }
  return p;
}

Result<std::string> encodeTGA(const picture& p) {
  // Width and height are 16-bit header fields.
  if (p.w > 65535 || p.h > 65535) return fail("image too large for TGA");
  const bool opaque = imgOpaque(p);
  const int bpp = opaque ? 3 : 4;
  std::string s(18, '\0');
  s[2] = 2;
  s[12] = char(p.w & 0xFF), s[13] = char(p.w >> 8);
  s[14] = char(p.h & 0xFF), s[15] = char(p.h >> 8);
  s[16] = char(opaque ? 24 : 32);
  // Both values mark the top row as first, matching the loop below; 0x28 also declares 8 alpha
  // bits, without which decodeTGA would make the pixels opaque.
  s[17] = char(opaque ? 0x20 : 0x28);
  s.resize(18 + size_t(p.w) * p.h * bpp);
  char* o = s.data() + 18;
  const size_t n = size_t(p.w) * p.h;
  for (size_t i = 0; i < n; ++i, o += bpp) {
    const uint8_t* q = &p.pix[i * 4];
    o[0] = char(q[2]), o[1] = char(q[1]), o[2] = char(q[0]);
    if (bpp == 4) o[3] = char(q[3]);
  }
  return s;
}

}  // namespace mq
