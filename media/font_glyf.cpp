// Rebuilding ordinary glyf, loca and hmtx tables from WOFF2's compact forms.
#include <algorithm>

#include "media/byteorder.h"
#include "media/font.h"

namespace mq {

namespace {

constexpr const char* kTruncated = "WOFF2 glyph data is truncated";
// Bounds the points of one glyph, and so the memory taken for them, before any flag is read.
constexpr uint32_t kMaxPoints = 131072;

// A cursor whose reads never fail outright: past the end they yield zeros and record the truncation.
struct byteStream {
  std::string_view b;
  // Never passes b.size(), so the subtractions of p below cannot wrap around.
  size_t p = 0;
  bool err = false;

  // Moving to the end makes later reads fail too, and err is never reset, so a caller may read a
  // whole glyph and check once.
  void truncated() {
    err = true;
    p = b.size();
  }
  uint8_t u8() {
    if (p >= b.size()) {
      truncated();
      return 0;
    }
    return byteAt(b, p++);
  }
  uint16_t u16() {
    if (b.size() - p < 2) {
      truncated();
      return 0;
    }
    uint16_t v = be16(b, p);
    p += 2;
    return v;
  }
  // n bytes, or (with the error recorded) an empty view the caller treats as zeros.
  std::string_view take(int64_t n) {
    if (n < 0) {
      truncated();
      return {};
    }
    if (uint64_t(b.size() - p) < uint64_t(n)) {
      truncated();
      return {};
    }
    std::string_view v = b.substr(p, size_t(n));
    p += size_t(n);
    return v;
  }
  // A number in one to three bytes: codes up to 252 stand for themselves, 253 announces a full
  // 16-bit value, and 255 and 254 add one byte to 253 or 506. The bytes 255, 10 give 263.
  uint16_t u255() {
    uint8_t code = u8();
    if (code == 253) return u16();
    if (code == 254) return uint16_t(506 + u8());
    if (code == 255) return uint16_t(253 + u8());
    return code;
  }
};

// Appends n bytes: the view's, or zeros where a truncated take gave none.
inline void putBytes(std::string& s, std::string_view v, size_t n) {
  if (v.size() == n)
    s.append(v);
  else
    s.append(n, '\0');
}

// Bits run from the highest in each byte, and a bit beyond the bitmap reads as 0, so an absent
// bitmap needs no special case.
inline bool bitOf(std::string_view bitmap, uint32_t k) {
  size_t byte = k / 8;
  return byte < bitmap.size() && (byteAt(bitmap, byte) >> (7 - k % 8)) & 1;
}

struct point {
  int x, y;
  bool on;
};

// One point's delta from its flag byte and the glyph stream.
void triplet(uint8_t flag, byteStream& g, int& dx, int& dy) {
  // The low seven bits choose the layout; the top bit is the on-curve mark, which the caller
  // handles.
  int i = flag & 0x7F;
  if (i < 10) {
    dx = 0;
    // The lowest bit is the sign. Flag 3 with byte 10 gives 256 + 10 = 266, positive because 3 is
    // odd.
    dy = withSign(i, ((i & 14) << 7) + g.u8());
  } else if (i < 20) {
    dx = withSign(i, (((i - 10) & 14) << 7) + g.u8());
    dy = 0;
  } else if (i < 84) {
    int b0 = g.u8(), j = i - 20;
    // Flag 45 with byte 0x23 has j = 25: dx = 1 + 16 + 2 = 19, positive as 45 is odd, and dy = 1 +
    // 32 + 3 = 36, negative as 45 >> 1 is even.
    dx = withSign(i, 1 + (j & 0x30) + (b0 >> 4));
    dy = withSign(i >> 1, 1 + ((j & 0x0C) << 2) + (b0 & 0x0F));
  } else if (i < 120) {
    // Separate declarators are evaluated left to right, which keeps the bytes in stream order;
    // reads inside one expression would not have that guarantee.
    int b0 = g.u8(), b1 = g.u8(), j = i - 84;
    dx = withSign(i, 1 + ((j / 12) << 8) + b0);
    dy = withSign(i >> 1, 1 + (((j % 12) >> 2) << 8) + b1);
  } else if (i < 124) {
    int b0 = g.u8(), b1 = g.u8(), b2 = g.u8();
    dx = withSign(i, (b0 << 4) + (b1 >> 4));
    dy = withSign(i >> 1, ((b1 & 0x0F) << 8) + b2);
  } else {
    int b0 = g.u8(), b1 = g.u8(), b2 = g.u8(), b3 = g.u8();
    dx = withSign(i, (b0 << 8) + b1);
    dy = withSign(i >> 1, (b2 << 8) + b3);
  }
}

// One coordinate delta in the glyf form: its flag bits and bytes.
inline void coord(int d, uint8_t shortBit, uint8_t sameBit, uint8_t& flag, std::string& bytes) {
  // A zero delta costs only a flag bit. With a one-byte delta the same bit means positive: -5
  // stores 5 with shortBit alone. 300 sets neither bit and takes two bytes.
  if (d == 0) {
    flag |= sameBit;
  } else if (d >= -255 && d <= 255) {
    flag |= shortBit;
    if (d > 0) flag |= sameBit;
    bytes.push_back(char(d > 0 ? d : -d));
  } else {
    putBE16(bytes, uint16_t(int16_t(d)));
  }
}

}  // namespace

// Splits the table into seven streams, then builds the glyphs in order, drawing from each stream
// as needed. The streams carry no per-glyph offsets, so every read must happen in the right order
// or all later glyphs shift.
Result<reconGlyfResult> reconGlyf(std::string_view data, uint64_t budget) {
  if (data.size() < 36) return fail("WOFF2 glyf table is too short");
  uint16_t optionFlags = be16(data, 2), numGlyphs = be16(data, 4), indexFormat = be16(data, 6);
  uint32_t sizes[7];
  for (int i = 0; i < 7; ++i) {
    sizes[i] = be32(data, 8 + 4 * i);
    if (sizes[i] > data.size()) return fail("WOFF2 glyf stream sizes are invalid");
  }
  byteStream s[7];
  size_t at = 36;
  for (int i = 0; i < 7; ++i) {
    // at never exceeds data.size(), so the subtraction holds, and the streams together cannot
    // claim more than the table has.
    if (data.size() - at < sizes[i]) return fail("WOFF2 glyf streams are truncated");
    s[i].b = data.substr(at, sizes[i]);
    at += sizes[i];
  }
  byteStream &counts = s[0], &pointCounts = s[1], &flagsIn = s[2], &glyphs = s[3], &comps = s[4], &boxes = s[5],
             &instrs = s[6];
  std::string_view overlap;
  bool hasOverlap = optionFlags & 1;
  if (hasOverlap) {
    size_t len = (size_t(numGlyphs) + 7) / 8;
    if (data.size() - at < len) return fail("WOFF2 overlap bitmap is truncated");
    overlap = data.substr(at, len);
  }
  // The bitmap is padded to four bytes, so 40 glyphs take 8. The boxes themselves follow in the
  // same stream, only for glyphs whose bit is set.
  std::string_view boxBits = boxes.take(4 * ((int64_t(numGlyphs) + 31) / 32));

  reconGlyfResult r;
  r.xMins.assign(numGlyphs, 0);
  std::vector<uint32_t> offsets(size_t(numGlyphs) + 1, 0);
  std::string& out = r.glyf;
  out.reserve(size_t(std::min<uint64_t>(budget, uint64_t(data.size()) * 2)));
  std::vector<point> pts;
  std::vector<uint32_t> ends;
  std::string xs, ys, flagOut;
  auto anyTruncated = [&] { return std::any_of(std::begin(s), std::end(s), [](const byteStream& b) { return b.err; }); };

  for (uint32_t k = 0; k < numGlyphs; ++k) {
    // An empty glyph adds no bytes, so its offset equals the next one, which is how loca marks a
    // glyph without an outline.
    offsets[k] = uint32_t(out.size());
    int16_t nContours = int16_t(counts.u16());
    bool hasBox = bitOf(boxBits, k);
    if (nContours != 0) {
      int16_t box[4] = {0, 0, 0, 0};
      if (hasBox)
        for (int16_t& v : box) v = int16_t(boxes.u16());
      if (nContours < 0) {
        // A composite has no points here from which a box could be computed, so it must bring its
        // own.
        if (!hasBox) return fail("WOFF2 composite glyph without a bounding box");
        putBE16(out, 0xFFFF);
        for (int16_t v : box) putBE16(out, uint16_t(v));
        bool instructions = false;
        while (true) {
          uint16_t flags = comps.u16();
          putBE16(out, flags);
          // Two bytes of glyph index, two or four of arguments, then an optional scale. Flags
          // 0x0009 give 2 + 4 + 2 = 8.
          size_t n = 2 + ((flags & 0x0001) ? 4 : 2);
          if (flags & 0x0008)
            n += 2;
          else if (flags & 0x0040)
            n += 4;
          else if (flags & 0x0080)
            n += 8;
          putBytes(out, comps.take(int64_t(n)), n);
          instructions = instructions || (flags & 0x0100);
          if (!(flags & 0x0020) || comps.err) break;
        }
        // The length comes from the glyph stream, the instructions from their own.
        if (instructions) {
          uint16_t len = glyphs.u255();
          putBE16(out, len);
          putBytes(out, instrs.take(len), len);
        }
        r.xMins[k] = box[0];
      } else {
        ends.clear();
        uint32_t total = 0;
        for (int c = 0; c < nContours; ++c) {
          total += pointCounts.u255();
          if (total > kMaxPoints) return fail("WOFF2 glyph has too many points");
          // Contours of 4 and 3 points end at points 3 and 6.
          ends.push_back(total - 1);
        }
        std::string_view fl = flagsIn.take(total);
        pts.resize(total);
        int x = 0, y = 0;
        for (uint32_t i = 0; i < total; ++i) {
          uint8_t f = fl.size() == total ? byteAt(fl, i) : 0;
          int dx, dy;
          triplet(f, glyphs, dx, dy);
          x += dx;
          y += dy;
          // In WOFF2 a set top bit means off the curve, the reverse of glyf's on-curve bit.
          pts[i] = {x, y, !(f & 0x80)};
        }
        // The length lies behind the last coordinate of the glyph, so it can be read only after
        // all the points.
        uint16_t instrLen = glyphs.u255();
        std::string_view instr = instrs.take(instrLen);
        if (!hasBox) {
          int xMin = 32767, yMin = 32767, xMax = -32768, yMax = -32768;
          for (const point& p : pts) {
            int px = int16_t(p.x), py = int16_t(p.y);
            xMin = std::min(xMin, px), xMax = std::max(xMax, px);
            yMin = std::min(yMin, py), yMax = std::max(yMax, py);
          }
          box[0] = int16_t(xMin), box[1] = int16_t(yMin), box[2] = int16_t(xMax), box[3] = int16_t(yMax);
        }
        putBE16(out, uint16_t(nContours));
        for (int16_t v : box) putBE16(out, uint16_t(v));
        for (uint32_t e : ends) putBE16(out, uint16_t(e));
        putBE16(out, instrLen);
        putBytes(out, instr, instrLen);
        // glyf stores all flags, then all x, then all y, so each run is collected apart and joined
        // at the end.
        flagOut.clear(), xs.clear(), ys.clear();
        int px = 0, py = 0;
        for (uint32_t i = 0; i < total; ++i) {
          uint8_t f = pts[i].on ? 0x01 : 0x00;
          // The overlap mark belongs on the first point's flag only.
          if (i == 0 && hasOverlap && bitOf(overlap, k)) f |= 0x40;
          coord(pts[i].x - px, 0x02, 0x10, f, xs);
          coord(pts[i].y - py, 0x04, 0x20, f, ys);
          px = pts[i].x, py = pts[i].y;
          flagOut.push_back(char(f));
        }
        out += flagOut;
        out += xs;
        out += ys;
        r.xMins[k] = box[0];
      }
      // Padding keeps every offset a multiple of four, so the short loca form can halve it without
      // loss.
      out.append(pad4(out.size()) - out.size(), '\0');
    }
    // Checked after each glyph, so damaged or oversized input stops the rebuild with at most one
    // glyph of excess.
    if (anyTruncated()) return fail(kTruncated);
    if (out.size() > budget) return fail(fontTooLarge());
  }
  if (anyTruncated()) return fail(kTruncated);
  // loca has one entry more than there are glyphs, marking the end of the last one.
  offsets[numGlyphs] = uint32_t(out.size());

  if (indexFormat != 0) {
    r.loca.reserve(4 * offsets.size());
    for (uint32_t o : offsets) putBE32(r.loca, o);
  } else {
    // The short form stores half the offset in 16 bits, so 2 * 65535 is the largest it can
    // express.
    if (out.size() > 131070) return fail("WOFF2 glyf data too large for the short loca format");
    r.loca.reserve(2 * offsets.size());
    for (uint32_t o : offsets) putBE16(r.loca, uint16_t(o / 2));
  }
  return r;
}

// Puts the left side bearings back, taking each omitted one from the glyph's xMin that reconGlyf
// collected. Without such a value it falls back to 0.
Result<std::string> reconHmtx(std::string_view data, std::string_view hhea, std::string_view maxp,
                              const std::vector<int16_t>& xMins) {
  if (hhea.size() < 36 || maxp.size() < 6 || data.empty())
    return fail("WOFF2 hmtx cannot be rebuilt (hhea/maxp missing)");
  uint32_t nh = be16(hhea, 34), numGlyphs = be16(maxp, 4);
  // Also keeps numGlyphs - nh below from wrapping around.
  if (nh == 0 || nh > numGlyphs) return fail("WOFF2 hmtx: bad metrics count");
  byteStream in{.b = data};
  uint8_t flags = in.u8();
  std::string_view advances = in.take(2 * int64_t(nh));
  std::vector<int16_t> lsb(numGlyphs, 0);
  for (uint32_t k = 0; k < numGlyphs; ++k) {
    // Bit 0 covers the glyphs with an advance of their own, bit 1 the rest.
    bool fromBox = k < nh ? (flags & 1) : (flags & 2);
    if (fromBox)
      lsb[k] = k < xMins.size() ? xMins[k] : 0;
    else
      lsb[k] = int16_t(in.u16());
  }
  // Must come before advances is used: a truncated take leaves it empty, and substr past its end
  // would throw.
  if (in.err) return fail(kTruncated);
  std::string out;
  out.reserve(4 * size_t(nh) + 2 * size_t(numGlyphs - nh));
  for (uint32_t k = 0; k < numGlyphs; ++k) {
    // Glyphs from nh on store a bearing alone: 4 glyphs with nh = 2 take 8 + 4 = 12 bytes.
    if (k < nh) out.append(advances.substr(2 * k, 2));
    putBE16(out, uint16_t(lsb[k]));
  }
  return out;
}

}  // namespace mq
