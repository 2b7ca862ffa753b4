// Windows bitmaps: uncompressed and bit-field images of 1 to 32 bits per pixel, either row order,
// and run-length encoded 4- and 8-bit ones.
#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "media/byteorder.h"
#include "media/image_codecs.h"

namespace mq {

namespace {

// One channel taken out of a packed value through its mask, widened to 8 bits.
struct maskField {
  uint32_t mask = 0;
  // For 0x03E0 the constructor finds shift 5 and bits 5. A zero mask returns early there, since
  // the search for its lowest set bit would never end.
  int shift = 0, bits = 0;
  explicit maskField(uint32_t m = 0) : mask(m) {
    if (!m) return;
    while (!((m >> shift) & 1)) ++shift;
    while (bits < 32 - shift && ((m >> (shift + bits)) & 1)) ++bits;
  }
  uint8_t get(uint32_t v) const {
    if (!mask) return 0;
    uint32_t x = (v & mask) >> shift;
    // Wider channels keep their top 8 bits; narrower ones are scaled with rounding so that full
    // scale reaches 255: a 5-bit 16 gives (16 * 255 + 15) / 31 = 132, and 31 gives 255.
    if (bits >= 8) return uint8_t(x >> (bits - 8));
    uint32_t max = (1u << bits) - 1;
    return uint8_t((x * 255 + max / 2) / max);
  }
};


// Appends the 40-byte info header. The height goes in positive, which marks the rows as bottom-up,
// so callers must store the last row first.
void putInfo(std::string& s, int w, int h, int bpp, uint32_t paletteEntries, size_t imageSize, uint32_t ppm) {
  putLE32(s, 40);
  putLE32(s, uint32_t(w));
  putLE32(s, uint32_t(h));
  putLE16(s, 1);
  putLE16(s, uint16_t(bpp));
  putLE32(s, 0);  // uncompressed
  putLE32(s, uint32_t(imageSize));
  putLE32(s, ppm);
  putLE32(s, ppm);
  putLE32(s, paletteEntries);
  putLE32(s, 0);
}

// offset counts all bytes before the pixels, both headers and the palette, so offset + imageSize
// is the length of the whole file.
void putFileHeader(std::string& s, uint32_t offset, size_t imageSize) {
  s += "BM";
  putLE32(s, uint32_t(offset + imageSize));
  putLE32(s, 0);
  putLE32(s, offset);
}

// A palette entry takes 4 bytes: the pixels start at 54 without a palette and at 1078 with 256
// entries. The caller appends the palette, then the pixels.
std::string header(int w, int h, int bpp, uint32_t paletteEntries, size_t imageSize) {
  std::string s;
  putFileHeader(s, 14 + 40 + paletteEntries * 4, imageSize);
  putInfo(s, w, h, bpp, paletteEntries, imageSize, 2835);  // 72 dpi
  return s;
}

// Run-length data, 8 or 4 bits an index, rows from the bottom. As other readers do, a run goes
// on into the next row when it passes the row's end, and pixels that the data skips over (a
// delta, an end of line or of the bitmap) keep palette index 0; data that ends before the
// end-of-bitmap mark with rows still open is truncated.
Result<picture> decodeRLE(std::string_view d, int w, int h, int bpp, const std::vector<rgbaColor>& palette) {
  // Only runs fill pixels, at most 255 for every 2 bytes; deltas and the ends of a line or of the
  // bitmap skip any number for nothing, so they justify none.
  if (Status st = checkFillable(w, h, d.size(), 255.0 / 2, "run-length data"); !st) return std::unexpected(st.error());
  const rgbaColor zero = palette.empty() ? rgbaColor{0, 0, 0, 255} : palette[0];
  // unset leaves the pixels for the caller to write, and the data may skip some, so all of them
  // get the background first.
  picture p = picture::unset(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p.set(x, y, zero);
  auto colour = [&](unsigned idx) { return idx < palette.size() ? palette[idx] : rgbaColor{0, 0, 0, 255}; };
  const auto* b = reinterpret_cast<const uint8_t*>(d.data());
  const size_t n = d.size(), total = size_t(w) * size_t(h);
  size_t pos = 0;
  size_t x = 0, row = 0;  // row counts from the bottom; x may pass the row's end
  // Position counts on through the rows from the bottom: with w = 7, row 0 and x = 8, at is 8,
  // which is column 1 of the second row up. Past the last pixel nothing is written, but x still
  // advances.
  auto put = [&](unsigned idx) {
    const size_t at = row * size_t(w) + x++;
    if (at < total) p.set(int(at % size_t(w)), h - 1 - int(at / size_t(w)), colour(idx));
  };
  // row moves only at an end of line or a delta, not when a run wraps. An end of line after a
  // wrapped run therefore goes to the start of the row the run spilled into, and later data may
  // overwrite those pixels.
  while (row < size_t(h)) {
    if (n - pos < 2) return fail("BMP is truncated");
    const unsigned count = b[pos], value = b[pos + 1];
    pos += 2;
    if (count > 0) {
      // A 4-bit run alternates the two halves of its byte, high first: count 5 with value 0x12
      // gives 1 2 1 2 1.
      for (unsigned i = 0; i < count; ++i) put(bpp == 8 ? value : i % 2 == 0 ? value >> 4 : value & 15);
      continue;
    }
    if (value == 0) {
      x = 0, ++row;
    } else if (value == 1) {
      break;
    } else if (value == 2) {
      if (n - pos < 2) return fail("BMP is truncated");
      // Both moves are relative and x is not reset. A delta that takes row to h or beyond ends the
      // loop without an error.
      x += b[pos], row += b[pos + 1];
      pos += 2;
    } else {
      // Absolute run: value indexes, padded to a whole 16-bit word.
      const size_t bytes = bpp == 8 ? value : (value + 1) / 2;
      if (n - pos < bytes) return fail("BMP is truncated");
      for (unsigned i = 0; i < value; ++i) {
        const uint8_t v = b[pos + (bpp == 8 ? i : i / 2)];
        put(bpp == 8 ? v : i % 2 == 0 ? v >> 4 : v & 15);
      }
      // Five 4-bit indexes take 3 bytes and 1 of padding. The last padding byte may be absent from
      // the data, so pos is held to n; beyond it, the unsigned n - pos would wrap and pass the
      // length checks.
      pos = std::min(n, pos + bytes + (bytes & 1));
    }
  }
  return p;
}

}  // namespace

// Header fields, size, depth and data length are checked before the pixels are allocated;
// run-length data goes to decodeRLE, which makes its own check of the size against the data.
Result<picture> decodeBMP(std::string_view d) {
  // 26 bytes hold the file header and the smallest info header (14 + 12), so the fixed reads up to
  // the 12-byte header's depth stay in range.
  if (d.size() < 26 || d.substr(0, 2) != "BM") return fail("not a BMP file");
  const uint32_t pixOffset = le32(d, 10);
  const uint32_t hsize = le32(d, 14);
  int64_t w, h;
  int bpp;
  uint32_t compression = 0, colorsUsed = 0;
  size_t paletteAt = 14 + size_t(hsize);
  int entrySize = 4;
  maskField rm, gm, bm, am;
  if (hsize == 12) {
    w = le16(d, 18), h = int16_t(le16(d, 20)), bpp = le16(d, 24);
    entrySize = 3;
  } else if (hsize >= 40 && hsize <= 124 && d.size() >= 14 + size_t(hsize)) {
    w = int32_t(le32(d, 18)), h = int32_t(le32(d, 22)), bpp = le16(d, 28);
    compression = le32(d, 30);
    colorsUsed = le32(d, 46);
    if (compression == 3 || compression == 6) {
      size_t maskAt = 54;
      size_t n = compression == 6 ? 4 : 3;
      // After a 40-byte header the masks are extra data that pushes the palette back; longer
      // headers hold them within their own length, at the same offset 54.
      if (hsize == 40) paletteAt += n * 4;
      if (d.size() < maskAt + n * 4) return fail("BMP is truncated");
      rm = maskField(le32(d, maskAt)), gm = maskField(le32(d, maskAt + 4)), bm = maskField(le32(d, maskAt + 8));
      // A header of 56 bytes or more reaches to byte 70 at least, which covers this fourth mask
      // even when only three were checked above.
      if (n == 4 || hsize >= 56) am = maskField(le32(d, maskAt + 12));
    } else if (compression != 0 && compression != 1 && compression != 2) {
      return fail("unsupported BMP compression");
    }
  } else {
    return fail("unsupported BMP image");
  }
  const bool topDown = h < 0;
  // h is 64-bit, so even the lowest 32-bit height can be negated without overflow.
  if (topDown) h = -h;
  if (!checkPictureSize(w, h)) return fail(w < 1 || h < 1 ? "unsupported BMP image" : "image is too large");
  const bool fields = compression == 3 || compression == 6;
  const bool rle = compression == 1 || compression == 2;
  if (rle && (bpp != (compression == 1 ? 8 : 4) || topDown)) return fail("unsupported BMP compression");
  if (fields ? (bpp != 16 && bpp != 32) : (bpp != 1 && bpp != 2 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32))
    return fail(errorf("unsupported BMP depth %d", bpp).text());
  std::vector<rgbaColor> palette;
  if (bpp <= 8) {
    // A count of 0 stands for the full palette of the depth, such as 16 entries for 4 bits.
    size_t n = colorsUsed ? colorsUsed : (size_t(1) << bpp);
    if (n > 256) n = 256;
    // A palette cut off by the end of the file is kept as far as it goes; indexes beyond it read
    // as opaque black.
    for (size_t i = 0; i < n && paletteAt + (i + 1) * entrySize <= d.size(); ++i) {
      size_t o = paletteAt + i * entrySize;
      palette.push_back({uint8_t(d[o + 2]), uint8_t(d[o + 1]), uint8_t(d[o]), 255});
    }
  }
  // Without masks 16-bit pixels are 5-5-5. The top bit is ignored, and am stays empty, so they
  // come out opaque.
  if (bpp == 16 && !fields) rm = maskField(0x7C00), gm = maskField(0x03E0), bm = maskField(0x001F);
  if (rle) {
    // Needed before substr, which throws when the offset is past the end.
    if (pixOffset > d.size()) return fail("BMP is truncated");
    return decodeRLE(d.substr(pixOffset), int(w), int(h), bpp, palette);
  }
  // Rows are padded to 4 bytes: 13 pixels of 24 bits are 312 bits, so (312 + 31) / 32 * 4 = 40
  // bytes.
  const size_t stride = (size_t(w) * bpp + 31) / 32 * 4;
  // The offset is tested first so that the subtraction cannot wrap. The last row must have its
  // padding too.
  if (pixOffset > d.size() || d.size() - pixOffset < stride * size_t(h)) return fail("BMP is truncated");
  picture p = picture::unset(int(w), int(h));
  for (int64_t y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const uint8_t*>(d.data()) + pixOffset + stride * size_t(topDown ? y : h - 1 - y);
    uint8_t* o = p.row(int(y));
    for (int64_t x = 0; x < w; ++x, o += 4) {
      rgbaColor c{0, 0, 0, 255};
      if (bpp <= 8) {
        size_t bit = size_t(x) * bpp;
        // The leftmost pixel sits in the highest bits: at 2 bits per pixel, x = 1 starts at bit 2
        // and is shifted down by 8 - 2 - 2 = 4.
        unsigned idx = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        c = idx < palette.size() ? palette[idx] : rgbaColor{0, 0, 0, 255};
      } else if (bpp == 24) {
        c = {row[x * 3 + 2], row[x * 3 + 1], row[x * 3], 255};
      } else if (bpp == 32 && !fields) {
        c = {row[x * 4 + 2], row[x * 4 + 1], row[x * 4], 255};
      } else {
        uint32_t v = bpp == 16 ? uint32_t(row[x * 2] | row[x * 2 + 1] << 8)
                               : uint32_t(row[x * 4] | row[x * 4 + 1] << 8 | row[x * 4 + 2] << 16 | uint32_t(row[x * 4 + 3]) << 24);
        // Only a file that gives an alpha mask can have transparent pixels; no mask means opaque,
        // not get's 0.
        c = {rm.get(v), gm.get(v), bm.get(v), am.mask ? am.get(v) : uint8_t(255)};
      }
      o[0] = c.r, o[1] = c.g, o[2] = c.b, o[3] = c.a;
    }
  }
  return p;
}

// Alpha is dropped, not blended: a transparent pixel is written with whatever colour it holds.
Result<std::string> encodeBMP(const picture& p) {
  if (p.w < 1 || p.h < 1) return fail("cannot encode an empty picture as BMP");
  const size_t stride = (size_t(p.w) * 3 + 3) / 4 * 4;
  std::string s = header(p.w, p.h, 24, 0, stride * p.h);
  size_t at = s.size();
  // The zero fill also supplies the padding at each row's end, which the loop below never writes.
  s.resize(at + stride * p.h, '\0');
  for (int y = 0; y < p.h; ++y) {
    const uint8_t* r = p.row(p.h - 1 - y);
    char* o = s.data() + at + stride * y;
    for (int x = 0; x < p.w; ++x) {
      o[x * 3] = char(r[x * 4 + 2]);
      o[x * 3 + 1] = char(r[x * 4 + 1]);
      o[x * 3 + 2] = char(r[x * 4]);
    }
  }
  return s;
}

Result<std::string> encodeBMP(const grayPicture& g) {
  if (g.w < 1 || g.h < 1) return fail("cannot encode an empty picture as BMP");
  const size_t stride = (size_t(g.w) + 3) / 4 * 4;
  std::string s = header(g.w, g.h, 8, 256, stride * g.h);
  // Entry i is the grey i, so the samples can serve as indexes unchanged. The braced list keeps
  // the zero bytes, which a C string would end at.
  for (int i = 0; i < 256; ++i) s += std::string{char(i), char(i), char(i), '\0'};
  size_t at = s.size();
  s.resize(at + stride * g.h, '\0');
  for (int y = 0; y < g.h; ++y) std::memcpy(s.data() + at + stride * y, &g.pix[size_t(g.h - 1 - y) * g.w], g.w);
  return s;
}

// Rows of 4-byte pixels need no padding. The fourth byte of each pixel keeps the 0 from resize.
std::string dibBytes(const picture& p) {
  const size_t size = size_t(p.w) * p.h * 4;
  std::string s;
  s.reserve(40 + size);
  putInfo(s, p.w, p.h, 32, 0, size, 0);
  size_t at = s.size();
  s.resize(at + size, '\0');
  // Blends over white: black at alpha 128 gives 255 * 127 / 255 = 127, and alpha 0 gives 255
  // whatever the colour.
  auto over = [](uint32_t c, uint32_t a) { return char(a == 255 ? c : (c * a + 255 * (255 - a)) / 255); };
  for (int y = 0; y < p.h; ++y) {
    const uint8_t* r = p.row(p.h - 1 - y);
    char* o = s.data() + at + size_t(p.w) * 4 * y;
    for (int x = 0; x < p.w; ++x, r += 4, o += 4) {
      o[0] = over(r[2], r[3]);
      o[1] = over(r[1], r[3]);
      o[2] = over(r[0], r[3]);
    }
  }
  return s;
}

// Expects dibBytes' layout and copies it unchanged. Input shorter than its 40-byte header is taken
// as having no pixels, which keeps the size from wrapping.
std::string bmpFileOf(std::string_view dib) {
  std::string s;
  s.reserve(14 + dib.size());
  // A 40-byte header with no palette: the pixels follow it directly.
  putFileHeader(s, 14 + 40, dib.size() >= 40 ? dib.size() - 40 : 0);
  s += dib;
  return s;
}

}  // namespace mq
