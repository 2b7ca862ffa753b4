/*
 * Converts between RGBA pictures and QOI, a byte stream in which each chunk describes a pixel, or
 * a run of them, relative to earlier ones. Both directions start from opaque black and a zeroed
 * table of 64 recent colours, and must update that state in step, or index and difference chunks
 * would mean different colours. The decoder checks header, size and the least number of chunks
 * before it allocates, then checks the end marker once the picture is full.
 */
#include "media/qoi.h"

#include <cstring>

#include "media/byteorder.h"

namespace mq {

namespace {

struct px {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const px&) const = default;
};

// Both directions must place a colour in the same slot. Opaque black goes to 255 * 11 % 64 = 53.
inline int slot(px p) { return (p.r * 3 + p.g * 5 + p.b * 7 + p.a * 11) % 64; }

}  // namespace

Result<picture> decodeQOI(std::string_view data) {
  const auto* d = reinterpret_cast<const uint8_t*>(data.data());
  const size_t n = data.size();
  // 22 is the 14-byte header plus the 8-byte end marker; the test also keeps the subtractions
  // below from going under zero.
  if (n < 22 || data.substr(0, 4) != "qoif") return fail("not a QOI file");
  const uint32_t w = be32(data, 4), h = be32(data, 8);
  if (w == 0 || h == 0 || w > 65536 || h > 65536 || uint64_t(w) * h > uint64_t(kMaxPicturePixels))
    return fail("QOI size is unreasonable");
  // The chunks lie between the header and the end marker; none gives more than 62 pixels, so a
  // size the chunks cannot fill is refused before the pixels are allocated.
  const size_t end = n - 8;
  const size_t total = size_t(w) * h;
  if (total > (end - 14) * 62) return fail("QOI is truncated");
  picture p = picture::unset(int(w), int(h));
  px index[64] = {};
  px prev{0, 0, 0, 255};
  size_t pos = 14;
  uint8_t* out = p.pix.data();
  size_t i = 0;
  auto emit = [&](px c) {
    uint8_t* o = out + i * 4;
    o[0] = c.r, o[1] = c.g, o[2] = c.b, o[3] = c.a;
    ++i;
  };
  while (i < total) {
    if (pos >= end) return fail("QOI is truncated");
    const uint8_t b = d[pos++];
    // The two full-byte tags must be tested first: their top bits are also 11, the mark of a run.
    if (b == 0xFE) {
      if (end - pos < 3) return fail("QOI is truncated");
      prev.r = d[pos], prev.g = d[pos + 1], prev.b = d[pos + 2];
      pos += 3;
      emit(prev);
    } else if (b == 0xFF) {
      if (end - pos < 4) return fail("QOI is truncated");
      prev = {d[pos], d[pos + 1], d[pos + 2], d[pos + 3]};
      pos += 4;
      emit(prev);
    } else if ((b >> 6) == 0) {
      prev = index[b & 63];
      emit(prev);
    } else if ((b >> 6) == 1) {
      // Differences are stored with 2 added, and the sums wrap modulo 256, so 255 plus 1 becomes
      // 0.
      prev.r = uint8_t(prev.r + ((b >> 4) & 3) - 2);
      prev.g = uint8_t(prev.g + ((b >> 2) & 3) - 2);
      prev.b = uint8_t(prev.b + (b & 3) - 2);
      emit(prev);
    } else if ((b >> 6) == 2) {
      if (end - pos < 1) return fail("QOI is truncated");
      // The green change also shifts red and blue. Bytes A5 7A give green +5, red 5 - 1 = +4 and
      // blue 5 + 2 = +7.
      const int dg = (b & 63) - 32;
      const uint8_t b2 = d[pos++];
      prev.r = uint8_t(prev.r + dg + ((b2 >> 4) & 15) - 8);
      prev.g = uint8_t(prev.g + dg);
      prev.b = uint8_t(prev.b + dg + (b2 & 15) - 8);
      emit(prev);
    } else {
      // Tag bits 0 to 61 mean 1 to 62 pixels; a run that passes the end of the picture is cut
      // there.
      size_t run = size_t(b & 63) + 1;
      while (run-- > 0 && i < total) emit(prev);
    }
    index[slot(prev)] = prev;
  }
  // A file cut inside its chunks can still fill the picture: only the marker after them tells.
  if (data.substr(pos, 8) != std::string_view("\0\0\0\0\0\0\0\1", 8)) return fail("QOI is truncated");
  return p;
}

Result<std::string> encodeQOI(const picture& p) {
  std::string s = "qoif";
  putBE32(s, uint32_t(p.w));
  putBE32(s, uint32_t(p.h));
  s.push_back(char(imgOpaque(p) ? 3 : 4));
  s.push_back(0);
  s.reserve(s.size() + size_t(p.w) * p.h * 2 + 8);
  px index[64] = {};
  px prev{0, 0, 0, 255};
  int run = 0;
  const size_t total = size_t(p.w) * p.h;
  for (size_t i = 0; i < total; ++i) {
    const uint8_t* q = &p.pix[i * 4];
    const px c{q[0], q[1], q[2], q[3]};
    if (c == prev) {
      // A run must be flushed at 62: lengths 63 and 64 would give the bytes 0xFE and 0xFF, which
      // are the tags for full colours.
      if (++run == 62) {
        s.push_back(char(0xC0 | (run - 1)));
        run = 0;
      }
      continue;
    }
    // The pending run stands for pixels before this one, so it is written first.
    if (run > 0) {
      s.push_back(char(0xC0 | (run - 1)));
      run = 0;
    }
    const int k = slot(c);
    if (index[k] == c) {
      s.push_back(char(k));
    } else {
      index[k] = c;
      // Only the 0xFF chunk carries alpha; the shorter forms keep the previous one.
      if (c.a == prev.a) {
        // Narrowing to 8 bits makes the differences wrap as the decoder's sums do: from 255 to 0
        // counts as +1.
        const int8_t dr = int8_t(c.r - prev.r), dg = int8_t(c.g - prev.g), db = int8_t(c.b - prev.b);
        const int drg = dr - dg, dbg = db - dg;
        if (dr >= -2 && dr <= 1 && dg >= -2 && dg <= 1 && db >= -2 && db <= 1) {
          s.push_back(char(0x40 | (dr + 2) << 4 | (dg + 2) << 2 | (db + 2)));
        } else if (dg >= -32 && dg <= 31 && drg >= -8 && drg <= 7 && dbg >= -8 && dbg <= 7) {
          s.push_back(char(0x80 | (dg + 32)));
          s.push_back(char((drg + 8) << 4 | (dbg + 8)));
        } else {
          s.push_back(char(0xFE));
          s.push_back(char(c.r)), s.push_back(char(c.g)), s.push_back(char(c.b));
        }
      } else {
        s.push_back(char(0xFF));
        s.push_back(char(c.r)), s.push_back(char(c.g)), s.push_back(char(c.b)), s.push_back(char(c.a));
      }
    }
    prev = c;
  }
  // A run that reaches the last pixel has no later colour to flush it.
  if (run > 0) s.push_back(char(0xC0 | (run - 1)));
  s.append(7, '\0');
  s.push_back(1);
  return s;
}

}  // namespace mq
