/*
 * Reads and writes icon files, which hold a 6-byte header, a directory of 16-byte entries and then
 * the image data. Decoding ranks the directory entries by their declared size and depth, then
 * hands the bytes of the winner to decodePNG or decodeICODIB. Encoding squares the pictures with
 * padSquare, compresses them into entry values and leaves the file layout to assemble. Errors
 * travel back as Result values, and the first picture that fails to encode ends the whole icon.
 */
#include "media/ico.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "media/byteorder.h"
#include "media/image_codecs.h"

namespace mq {

namespace {

// An image ready to be written: the side of its square picture in pixels and its PNG bytes.
struct entry {
  int size;
  std::string png;
};

// Writes the directory in one pass and the image data in a second. The offsets are right only
// because both passes take the entries in the same order.
Result<std::string> assemble(const std::vector<entry>& ents) {
  if (ents.empty()) return fail("no icon sizes");
  if (ents.size() > 65535) return fail("too many icon sizes");
  std::string s;
  putLE16(s, 0);
  putLE16(s, 1);
  putLE16(s, uint16_t(ents.size()));
  // Data starts behind the directory, at 54 for three entries. The 64-bit sum lets the limit be
  // checked before the value is cut to 32 bits.
  uint64_t offset = 6 + 16 * uint64_t(ents.size());
  for (const auto& e : ents) {
    if (offset + e.png.size() > 0xFFFFFFFFull) return fail("icon is too large");
    // The field is one byte wide and 0 stands for 256, so 48 is written as 48 and 256 as 0.
    uint8_t side = e.size >= 256 ? 0 : uint8_t(e.size);
    s.push_back(char(side));
    s.push_back(char(side));
    s.push_back(0);
    s.push_back(0);
    putLE16(s, 1);
    putLE16(s, 32);
    putLE32(s, uint32_t(e.png.size()));
    putLE32(s, uint32_t(offset));
    offset += e.png.size();
  }
  for (const auto& e : ents) s += e.png;
  return s;
}

}  // namespace

Result<picture> decodeICO(std::string_view d) {
  // Without the cast, a byte such as 0xFF would be negative where char is signed and would pass
  // the test.
  if (d.size() < 6 || static_cast<unsigned char>(d[2]) > 2 || d[3] != 0) return fail("not an icon file");
  const size_t count = le16(d, 4);
  if (count == 0 || d.size() < 6 + 16 * count) return fail("icon file has no images");
  int best = -1;
  int64_t bestArea = 0;
  int bestBits = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t e = 6 + 16 * i;
    const uint32_t len = le32(d, e + 8), off = le32(d, e + 12);
    // An empty entry or one reaching past the end is passed over, so the intact ones can still be
    // used. The 64-bit sum cannot wrap.
    if (len == 0 || uint64_t(off) + len > d.size()) continue;
    int w = static_cast<unsigned char>(d[e]), h = static_cast<unsigned char>(d[e + 1]);
    int64_t area = int64_t(w ? w : 256) * (h ? h : 256);
    int bits = le16(d, e + 6);
    // Strict comparisons keep the earlier entry when both area and depth are equal.
    if (best < 0 || area > bestArea || (area == bestArea && bits > bestBits)) {
      best = int(i), bestArea = area, bestBits = bits;
    }
  }
  if (best < 0) return fail("icon file is damaged");
  const size_t e = 6 + 16 * size_t(best);
  std::string_view img = d.substr(le32(d, e + 12), le32(d, e + 8));
  // The data's own signature decides the format, as the directory does not record it.
  if (img.size() > 8 && img.substr(0, 4) == "\x89PNG") {
    auto p = decodePNG(img);
    if (!p) return std::unexpected(p.error());
    return toNRGBA(std::move(*p));
  }
  return decodeICODIB(img);
}

// Reads the header, then the palette for depths up to 8, then the colour rows into straight RGBA,
// and last applies the mask to the alpha channel.
Result<picture> decodeICODIB(std::string_view d) {
  if (d.size() < 40) return fail("icon image is damaged");
  const uint32_t hsize = le32(d, 0);
  // The height field counts colour rows and mask rows together, so 32 means 16 rows, and so does
  // 33.
  const int32_t w = int32_t(le32(d, 4)), h = int32_t(le32(d, 8)) / 2;
  // Keeping hsize within the data also keeps pos within it, so the unsigned d.size() - pos below
  // cannot wrap.
  if (w < 1 || h < 1 || w > 1024 || h > 1024 || hsize < 40 || hsize > d.size()) return fail("unsupported icon image");
  const int b = le16(d, 14);
  const uint32_t used = le32(d, 32);
  size_t pos = hsize;
  std::vector<rgbaColor> palette;
  if (b <= 8) {
    // A colour count of 0 means the full 2^b entries. The loop also ends when the data does, so a
    // huge count costs nothing.
    uint64_t n = used ? used : (uint64_t(1) << b);
    for (uint64_t i = 0; i < n && d.size() - pos >= 4; ++i, pos += 4)
      palette.push_back({uint8_t(d[pos + 2]), uint8_t(d[pos + 1]), uint8_t(d[pos]), 255});
  }
  // Rows are padded to four bytes: 3 pixels of 24 bits take 9 bytes and occupy (72 + 31) / 32 * 4
  // = 12.
  const size_t stride = (size_t(w) * b + 31) / 32 * 4;
  if (d.size() - pos < stride * h) return fail("icon image is truncated");
  if (b != 1 && b != 4 && b != 8 && b != 24 && b != 32) return fail(errorf("unsupported icon colour depth %d", b).text());
  const auto* bits = reinterpret_cast<const uint8_t*>(d.data()) + pos;
  const size_t maskStride = (size_t(w) + 31) / 32 * 4;
  const size_t maskAt = pos + stride * h;
  // A missing or short mask is ignored, and the alpha from the colour rows stands.
  const bool hasMask = d.size() >= maskAt && d.size() - maskAt >= maskStride * h;
  picture p(w, h);
  bool anyAlpha = false;
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = bits + stride * size_t(h - 1 - y);
    uint8_t* o = p.row(y);
    for (int x = 0; x < w; ++x, o += 4) {
      rgbaColor c;
      if (b <= 8) {
        // The leftmost pixel is in the highest bits: at 1 bit, x = 9 is bit 6 of byte 1; at 4
        // bits, an even x is the high half.
        unsigned idx = b == 1 ? (row[x / 8] >> (7 - x % 8)) & 1 : b == 4 ? (x % 2 ? row[x / 2] & 0xF : row[x / 2] >> 4) : row[x];
        c = idx < palette.size() ? palette[idx] : rgbaColor{0, 0, 0, 0};
      } else if (b == 24) {
        c = {row[x * 3 + 2], row[x * 3 + 1], row[x * 3], 255};
      } else {
        c = {row[x * 4 + 2], row[x * 4 + 1], row[x * 4], row[x * 4 + 3]};
        if (c.a) anyAlpha = true;
      }
      o[0] = c.r, o[1] = c.g, o[2] = c.b, o[3] = c.a;
    }
  }
  // A 32-bit image with any non-zero alpha brings its own transparency. If its alpha is 0
  // throughout, the mask decides, and clear mask bits must set 255 or the picture would stay
  // invisible.
  if (hasMask && !(b == 32 && anyAlpha)) {
    const auto* mask = reinterpret_cast<const uint8_t*>(d.data()) + maskAt;
    for (int y = 0; y < h; ++y) {
      const uint8_t* row = mask + maskStride * size_t(h - 1 - y);
      uint8_t* o = p.row(y);
      for (int x = 0; x < w; ++x) {
        bool bit = (row[x / 8] >> (7 - x % 8)) & 1;
        if (bit) o[x * 4 + 3] = 0;
        else if (b == 32) o[x * 4 + 3] = 255;
      }
    }
  }
  return p;
}

// Halving rounds down, so an odd leftover row or column goes to the bottom or right: a 4 x 1
// picture gets one empty row above and two below.
picture padSquare(picture p) {
  if (p.w == p.h) return p;
  const int side = std::max(p.w, p.h);
  picture s(side, side);
  const int ox = (side - p.w) / 2, oy = (side - p.h) / 2;
  for (int y = 0; y < p.h; ++y) std::memcpy(s.row(oy + y) + size_t(ox) * 4, p.row(y), size_t(p.w) * 4);
  return s;
}

Result<std::string> encodeICO(const picture& p, const std::vector<int>& sizes) {
  // Tested here as well as in assemble, so a list that is too long fails before any picture is
  // compressed.
  if (sizes.empty()) return fail("no icon sizes");
  if (sizes.size() > 65535) return fail("too many icon sizes");
  picture sq = padSquare(p);
  std::vector<entry> ents;
  ents.reserve(sizes.size());
  for (int s : sizes) {
    auto png = encodePNG(resizeNRGBA(sq, s, s), pngLevel::Best);
    if (!png) return std::unexpected(png.error());
    // resizeNRGBA raises sizes below 1 to 1, so the directory must say 1 too; a 0 there would mean
    // 256.
    ents.push_back({std::max(s, 1), std::move(*png)});
  }
  return assemble(ents);
}

Result<std::string> encodeICOImages(const std::vector<picture>& images) {
  if (images.empty()) return fail("no icon sizes");
  if (images.size() > 65535) return fail("too many icon sizes");
  std::vector<entry> ents;
  ents.reserve(images.size());
  for (const auto& img : images) {
    picture sq = padSquare(img);
    auto png = encodePNG(sq, pngLevel::Best);
    if (!png) return std::unexpected(png.error());
    // The side comes from the padded picture: a 300 x 100 image is entered as 300.
    ents.push_back({sq.w, std::move(*png)});
  }
  return assemble(ents);
}

}  // namespace mq
