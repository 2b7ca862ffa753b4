/*
 * Checks the rebuilding of a font's glyf, loca and hmtx tables from their compact WOFF2 form. The
 * glyph tests fill the separate streams of a compact by hand, build it into one string, run
 * reconGlyf and decode the result with readSimple and locaAt, so expected values are stated as
 * points, boxes and offsets and not as raw bytes. The streams are read side by side, glyph by
 * glyph, so bytes must be added to each in glyph order. The hmtx tests feed reconHmtx directly,
 * with small hhea and maxp tables that carry nothing but their counts.
 */
#include <gtest/gtest.h>

#include "media/byteorder.h"
#include "media/font.h"
#include "media/font_testutil.h"

namespace mq {
namespace {

using fonttest::compact;
using fonttest::errOf;
using fonttest::put16;

// A simple glyph as the glyf table holds it.
struct simple {
  // Below zero means a composite glyph, whose body readSimple cannot decode.
  int nContours = 0;
  // In file order: xMin, yMin, xMax, yMax.
  int16_t box[4] = {0, 0, 0, 0};
  std::vector<uint16_t> ends;
  std::string instructions;
  // Absolute positions, summed from the stored deltas and wrapped to 16 bits.
  std::vector<int> x, y;
  std::vector<bool> on;
  // The raw flags, kept so that tests can check how each delta was encoded.
  std::string flagBytes;
};

// Decodes one glyph that starts at the front of g; bytes after it are ignored, so a tail of the
// whole table will do. It reads one flag byte per point and does not expand repeat flags, which is
// why the triplet test also checks that the repeat bit is clear. Pass only glyphs with zero or
// more contours: with a negative count no ends are read, and ends.back() needs one.
simple readSimple(std::string_view g) {
  simple s;
  s.nContours = int16_t(be16(g, 0));
  for (int i = 0; i < 4; ++i) s.box[i] = int16_t(be16(g, 2 + 2 * i));
  size_t p = 10;
  for (int c = 0; c < s.nContours; ++c, p += 2) s.ends.push_back(be16(g, p));
  uint16_t il = be16(g, p);
  p += 2;
  s.instructions = std::string(g.substr(p, il));
  p += il;
  // The last end is the index of the last point, so the count is one more. The cast back to 16
  // bits turns the end 0xFFFF of a contour without points into 0.
  size_t n = s.nContours ? size_t(uint16_t(s.ends.back() + 1)) : 0;
  s.flagBytes = std::string(g.substr(p, n));
  p += n;
  // All x deltas are stored before the first y delta, so the axes take two passes over the same
  // flags.
  for (int axis = 0; axis < 2; ++axis) {
    int v = 0;
    uint8_t shortBit = axis ? 0x04 : 0x02, sameBit = axis ? 0x20 : 0x10;
    for (size_t i = 0; i < n; ++i) {
      uint8_t f = uint8_t(s.flagBytes[i]);
      // A short delta is one unsigned byte and the second bit gives its sign. Without the short
      // bit the second bit means "same as before", and no bytes are stored for that point.
      if (f & shortBit) {
        int d = byteAt(g, p++);
        v += (f & sameBit) ? d : -d;
      } else if (!(f & sameBit)) {
        v += int16_t(be16(g, p));
        p += 2;
      }
      (axis ? s.y : s.x).push_back(int16_t(v));
    }
  }
  for (size_t i = 0; i < n; ++i) s.on.push_back(s.flagBytes[i] & 1);
  return s;
}

// The short form stores half the offset in 16 bits, the long form the whole offset in 32. Entry k
// is where glyph k starts, and the entry after the last glyph is the end of the table.
uint32_t locaAt(const reconGlyfResult& r, size_t k, bool shortForm) {
  return shortForm ? 2u * be16(r.loca, 2 * k) : be32(r.loca, 4 * k);
}

// One contour whose points are given by (flag, glyph-stream bytes).
compact oneContour(const std::vector<std::pair<uint8_t, std::string>>& pts) {
  compact c;
  put16(c.counts, 1);
  // The count goes in as a single byte, which holds for fewer than 253 points; from there on the
  // values are codes for longer forms.
  c.points += char(pts.size());
  for (auto& [f, b] : pts) c.flags += char(f), c.glyphs += b;
  c.glyphs += '\0';  // no instructions
  return c;
}

// Puts one point per flag form into a single glyph and compares running sums. For flag 120 the
// bytes 12 34 56 split into 0x123 = 291 and 0x456 = 1110, both negative because the flag's two low
// bits are clear; flag 123 has both set and gives the same sizes with plus signs.
TEST(WoffGlyf, TripletFormsGiveTheirDeltas) {
  struct Case {
    uint8_t flag;
    std::string bytes;
    int dx, dy;
  } cases[] = {
      {0, "\x05", 0, -5},
      {1, "\x05", 0, 5},
      {9, "\xFF", 0, 1279},
      {10, "\x03", -3, 0},
      {19, std::string(1, '\0'), 1024, 0},
      {20, std::string(1, '\0'), -1, -1},
      {83, "\xFF", 64, 64},
      {84, std::string(2, '\0'), -1, -1},
      {119, "\xFE\xFE", 767, 767},
      {120, "\x12\x34\x56", -291, -1110},
      {123, "\x12\x34\x56", 291, 1110},
      {124, std::string("\x7F\xFF\x80\x00", 4), -32767, -32768},
      {127, std::string("\x7F\xFF\x80\x00", 4), 32767, 32768},
      {0x80 | 11, "\xFF", 255, 0},   // off the curve
      {12, std::string(1, '\0'), -256, 0},
      {0x80 | 1, "\xFF", 0, 255},
      {2, std::string(1, '\0'), 0, -256},
  };
  std::vector<std::pair<uint8_t, std::string>> pts;
  for (const Case& c : cases) pts.push_back({c.flag, c.bytes});
  auto r = reconGlyf(oneContour(pts).build());
  ASSERT_TRUE(r) << r.error().text();
  simple s = readSimple(r->glyf);
  ASSERT_EQ(s.x.size(), std::size(cases));
  int x = 0, y = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(int(cases[i].flag));
    x += cases[i].dx, y += cases[i].dy;
    // Both sides are compared as 16-bit values. Flag 124 takes y from 2108 to -30660, and flag 127
    // then adds 32768, which a signed word can only hold as -32768: the reader's sum becomes
    // -63428, which wraps to the 2108 expected here.
    EXPECT_EQ(s.x[i], int16_t(x));
    EXPECT_EQ(s.y[i], int16_t(y));
    EXPECT_EQ(s.on[i], !(cases[i].flag & 0x80));
    uint8_t f = uint8_t(s.flagBytes[i]);
    EXPECT_EQ(f & 0xC8, 0);  // no repeats, no overlap bit without a bitmap
  }
  // +255 is one byte with its sign in the flags; -256 needs two bytes.
  EXPECT_EQ(uint8_t(s.flagBytes[13]) & 0x12, 0x12);
  EXPECT_EQ(uint8_t(s.flagBytes[14]) & 0x12, 0x00);
  // The same pair for y, whose short and sign bits are 0x04 and 0x20.
  EXPECT_EQ(uint8_t(s.flagBytes[15]) & 0x24, 0x24);
  EXPECT_EQ(uint8_t(s.flagBytes[16]) & 0x24, 0x00);
  EXPECT_EQ(uint8_t(s.flagBytes[0]), 0x01 | 0x10 | 0x04);  // on curve, x same, y short negative
}

// Values up to 252 stand for themselves. 0xFD is followed by a whole word (0x012C = 300), 0xFE by
// a byte added to 506, and 0xFF by a byte added to 253.
TEST(WoffGlyf, InstructionLengthsIn255UInt16) {
  struct Case {
    std::string code;
    size_t len;
  } cases[] = {{"\x07", 7}, {"\xFD\x01\x2C", 300}, {std::string("\xFE\x00", 2), 506}, {std::string("\xFF\x00", 2), 253},
               {"\xFC", 252}};
  for (const Case& c : cases) {
    compact g = oneContour({{1, "\x05"}});
    // Drops the zero length that oneContour put at the end, so that the code under test takes its
    // place.
    g.glyphs.pop_back();
    g.glyphs += c.code;
    g.instrs = std::string(c.len, 'i');
    auto r = reconGlyf(g.build());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(readSimple(r->glyf).instructions, g.instrs) << c.len;
  }
}

// Glyphs 0 and 2 have no contours, so their start and end offsets are equal. Glyph 1 takes 16
// bytes: 10 of header, 2 for its end, 2 for the instruction length, one flag and one y byte. Glyph
// 3 needs 22 and is padded to 24.
TEST(WoffGlyf, EmptyGlyphsTakeNoBytesAndGlyphsStartOnFourByteBoundaries) {
  compact c;
  c.numGlyphs = 4;
  c.indexFormat = 0;
  put16(c.counts, 0);
  put16(c.counts, 1);
  put16(c.counts, 0);
  put16(c.counts, 2);
  c.points = "\x01\x02\x01";
  c.flags = std::string("\x01\x01\x01\x01", 4);
  c.glyphs = std::string("\x05\0\x05\x05\x05\0", 6);
  auto r = reconGlyf(c.build());
  ASSERT_TRUE(r) << r.error().text();
  // Four glyphs need five entries of two bytes.
  ASSERT_EQ(r->loca.size(), 10u);
  EXPECT_EQ(locaAt(*r, 0, true), 0u);
  EXPECT_EQ(locaAt(*r, 1, true), 0u);
  uint32_t second = locaAt(*r, 2, true);
  EXPECT_EQ(second % 4, 0u);
  EXPECT_EQ(locaAt(*r, 3, true), second);
  EXPECT_EQ(locaAt(*r, 4, true), r->glyf.size());
  EXPECT_EQ(r->glyf.size() % 4, 0u);
  EXPECT_EQ(r->xMins, (std::vector<int16_t>{0, 0, 0, 0}));
  simple two = readSimple(std::string_view(r->glyf).substr(second));
  EXPECT_EQ(two.ends, (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(two.y, (std::vector<int>{5, 10, 15}));
}

// The first glyph moves 7 right and then 9 up, so its computed box is 7, 0, 7, 9. The stored box
// of the second must win over its points. The third has no point to narrow the box, so the extreme
// starting values come out, and its end is -1 as 16 bits. The xMins must match the boxes written,
// since reconHmtx takes bearings from them.
TEST(WoffGlyf, BoundingBoxesStoredOrComputed) {
  compact c;
  c.numGlyphs = 3;
  put16(c.counts, 1);  // box computed from the points
  put16(c.counts, 1);  // box stored, though it does not fit the points
  put16(c.counts, 1);  // a contour without points
  c.points = std::string("\x02\x01\x00", 3);
  c.flags = std::string("\x0B\x01\x01", 3);
  c.glyphs = std::string("\x07\x09\x00\x04\x00\x00", 6);
  c.boxed = {1};
  for (int16_t v : {-100, -200, 300, 400}) put16(c.boxes, uint16_t(v));
  auto r = reconGlyf(c.build());
  ASSERT_TRUE(r) << r.error().text();
  simple a = readSimple(r->glyf);
  EXPECT_EQ(a.x, (std::vector<int>{7, 7}));
  EXPECT_EQ(a.y, (std::vector<int>{0, 9}));
  EXPECT_EQ(std::vector<int>(a.box, a.box + 4), (std::vector<int>{7, 0, 7, 9}));
  simple b = readSimple(std::string_view(r->glyf).substr(locaAt(*r, 1, false)));
  EXPECT_EQ(std::vector<int>(b.box, b.box + 4), (std::vector<int>{-100, -200, 300, 400}));
  simple e = readSimple(std::string_view(r->glyf).substr(locaAt(*r, 2, false)));
  EXPECT_EQ(std::vector<int>(e.box, e.box + 4), (std::vector<int>{32767, 32767, -32768, -32768}));
  EXPECT_EQ(e.ends, (std::vector<uint16_t>{0xFFFF}));
  EXPECT_EQ(r->xMins, (std::vector<int16_t>{7, -100, 32767}));
}

// The bitmap counts glyphs from the high bit of each byte, so 0x40 is glyph 1. Only the first flag
// of that glyph may carry the bit.
TEST(WoffGlyf, OverlapBitMarksTheFirstPoint) {
  compact c;
  c.numGlyphs = 2;
  c.options = 1;
  put16(c.counts, 1);
  put16(c.counts, 1);
  c.points = "\x02\x02";
  c.flags = std::string("\x01\x01\x01\x01", 4);
  c.glyphs = std::string("\x01\x01\0\x01\x01\0", 6);
  c.overlap = "\x40";  // glyph 1 only
  auto r = reconGlyf(c.build());
  ASSERT_TRUE(r) << r.error().text();
  simple a = readSimple(r->glyf), b = readSimple(std::string_view(r->glyf).substr(locaAt(*r, 1, false)));
  EXPECT_EQ(uint8_t(a.flagBytes[0]) & 0x40, 0);
  EXPECT_EQ(uint8_t(b.flagBytes[0]) & 0x40, 0x40);
  EXPECT_EQ(uint8_t(b.flagBytes[1]) & 0x40, 0);
}

// Any negative count is written as -1, here from -2. The component bytes are copied unchanged, and
// the instruction length, which arrives in the glyph stream, is written after them as a plain
// word. That makes 2 + 8 + 16 + 2 + 3 = 31 bytes, padded to 32.
TEST(WoffGlyf, CompositesAreCopiedWithMinusOneContours) {
  compact c;
  put16(c.counts, uint16_t(-2));
  c.boxed = {0};
  for (int16_t v : {1, 2, 3, 4}) put16(c.boxes, uint16_t(v));
  // Two components: word arguments and more to come; then byte arguments, a scale and instructions.
  std::string comp;
  put16(comp, 0x0021);
  comp += std::string("\x00\x05\x01\x02\x03\x04", 6);
  put16(comp, 0x0108);
  comp += std::string("\x00\x06\x07\x08\x40\x00", 6);
  c.comps = comp;
  c.glyphs = "\x03";
  c.instrs = "abc";
  auto r = reconGlyf(c.build());
  ASSERT_TRUE(r) << r.error().text();
  std::string want;
  put16(want, 0xFFFF);
  for (int16_t v : {1, 2, 3, 4}) put16(want, uint16_t(v));
  want += comp;
  put16(want, 3);
  want += "abc";
  want.resize(pad4(want.size()), '\0');
  EXPECT_EQ(r->glyf, want);
  EXPECT_EQ(r->xMins, (std::vector<int16_t>{1}));
}

// Glyphs of one point and L instruction bytes, so the table reaches an exact size.
compact sized(const std::vector<uint16_t>& lens) {
  compact c;
  c.numGlyphs = uint16_t(lens.size());
  c.indexFormat = 0;
  for (uint16_t l : lens) {
    put16(c.counts, 1);
    c.points += '\1';
    c.flags += '\1';
    c.glyphs += std::string("\x00\xFD", 2);
    put16(c.glyphs, l);
    c.instrs += std::string(l, 'i');
  }
  return c;
}

// A short entry reaches at most 2 * 65535 = 131070. The first font has 65532 + 65520 + 16 = 131068
// bytes and fits; four more instruction bytes in the second glyph make it 131072, which only the
// long form can hold.
TEST(WoffGlyf, ShortLocaReachesItsLimit) {
  auto fits = reconGlyf(sized({65517, 65505, 1}).build());
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->glyf.size(), 131068u);
  EXPECT_EQ(locaAt(*fits, 3, true), 131068u);
  EXPECT_EQ(errOf(reconGlyf(sized({65517, 65509, 1}).build())), "WOFF2 glyf data too large for the short loca format");
  compact longForm = sized({65517, 65509, 1});
  longForm.indexFormat = 1;
  auto r = reconGlyf(longForm.build());
  ASSERT_TRUE(r);
  EXPECT_EQ(locaAt(*r, 3, false), 131072u);
}

TEST(WoffGlyf, DamagedDataGetsItsMessages) {
  compact good = oneContour({{1, "\x05"}});
  std::string g = good.build();
  std::string badSize = g;
  // Byte 8 is where the stream sizes begin; the first now claims 1 MiB.
  badSize.replace(8, 4, std::string("\x00\x10\x00\x00", 4));
  std::string cut = g.substr(0, g.size() - 1);

  compact overlap = good;
  overlap.options = 1;
  compact composite;
  put16(composite.counts, uint16_t(-1));
  compact tooMany;
  put16(tooMany.counts, 3);
  // Three contours of 65535 points make 196605, more than 16-bit end indices can number.
  tooMany.points = "\xFD\xFF\xFF\xFD\xFF\xFF\xFD\xFF\xFF";
  compact shortFlags = oneContour({{1, "\x05"}, {1, "\x05"}});
  shortFlags.flags.pop_back();
  compact shortGlyph = oneContour({{124, "\x01\x02\x03"}});
  // Flag 124 needs four bytes. Without this the instruction length would serve as the fourth.
  shortGlyph.glyphs.pop_back();
  compact shortInstr = good;
  shortInstr.glyphs.back() = '\x02';
  shortInstr.instrs = "i";
  compact trailing = good;  // the truncation is met only in the contour counts after the last glyph
  trailing.numGlyphs = 2;
  compact shortBitmap = good;
  shortBitmap.numGlyphs = 40;  // the bitmap needs 8 bytes; the box stream has 4 of its own making
  compact endless;
  put16(endless.counts, uint16_t(-1));
  endless.boxed = {0};
  endless.boxes = std::string(8, '\0');
  // The flags promise a further component, but the stream ends before even the first one's glyph
  // index.
  put16(endless.comps, 0x0020);

  struct Case {
    std::string data, err;
  } cases[] = {
      {g.substr(0, 35), "WOFF2 glyf table is too short"},
      {badSize, "WOFF2 glyf stream sizes are invalid"},
      {cut, "WOFF2 glyf streams are truncated"},
      {overlap.build(), "WOFF2 overlap bitmap is truncated"},
      {composite.build(), "WOFF2 composite glyph without a bounding box"},
      {tooMany.build(), "WOFF2 glyph has too many points"},
      {shortFlags.build(), "WOFF2 glyph data is truncated"},
      {shortGlyph.build(), "WOFF2 glyph data is truncated"},
      {shortInstr.build(), "WOFF2 glyph data is truncated"},
      {trailing.build(), "WOFF2 glyph data is truncated"},
      {endless.build(), "WOFF2 glyph data is truncated"},
  };
  for (const Case& c : cases) EXPECT_EQ(errOf(reconGlyf(c.data)), c.err) << c.err;
  std::string sb = shortBitmap.build();
  // Sizes are four bytes each from byte 8, so this is the sixth, that of the box stream.
  sb.replace(8 + 4 * 5, 4, std::string("\0\0\0\x04", 4));
  EXPECT_EQ(errOf(reconGlyf(sb)), "WOFF2 glyph data is truncated");
  EXPECT_EQ(errOf(reconGlyf(g, 4)), "font is too large (its tables add up to more than 1 GiB)");
}

// The metrics count is the last word of the 36 bytes.
std::string hhea(uint16_t nh) {
  std::string s(36, '\0');
  s[34] = char(nh >> 8), s[35] = char(nh);
  return s;
}
std::string maxp(uint16_t n) {
  std::string s(6, '\0');
  s[4] = char(n >> 8), s[5] = char(n);
  return s;
}

// Bit 0 says that the bearings of the glyphs with their own advance are left out, bit 1 the same
// for the glyphs after them. Left-out bearings come from xMins, or are 0 where xMins is too short,
// as in the 0x01 case with {7, 0, 3}. The case 0xFE shows that the higher bits are ignored.
TEST(WoffHmtx, RebuildsTheLeftSideBearings) {
  std::string adv = std::string("\x01\xF4\x02\x58", 4);  // 500, 600
  struct Case {
    uint8_t flags;
    std::string lsbs;
    std::vector<int16_t> xMins;
    std::vector<int16_t> want;
  } cases[] = {
      {0x03, "", {}, {0, 0, 0}},
      {0x03, "", {7, -8, 9}, {7, -8, 9}},
      {0x00, std::string("\x00\x01\xFF\xFE\x00\x03", 6), {7, -8, 9}, {1, -2, 3}},
      {0x01, std::string("\x00\x03", 2), {7}, {7, 0, 3}},
      {0xFE, std::string("\x00\x01\xFF\xFE", 4), {}, {1, -2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.flags));
    auto r = reconHmtx(std::string(1, char(c.flags)) + adv + c.lsbs, hhea(2), maxp(3), c.xMins);
    ASSERT_TRUE(r) << r.error().text();
    // Two pairs of advance and bearing, then a lone bearing: the third glyph shares the last
    // advance.
    std::string want;
    put16(want, 500);
    put16(want, uint16_t(c.want[0]));
    put16(want, 600);
    put16(want, uint16_t(c.want[1]));
    put16(want, uint16_t(c.want[2]));
    EXPECT_EQ(*r, want);
  }
}

// The metrics count must be at least 1 and no more than the number of glyphs. A maxp of five bytes
// counts as missing because its glyph count is cut in half.
TEST(WoffHmtx, BadInputGetsItsMessages) {
  std::string data = std::string("\x03\x01\xF4", 3);
  const char* missing = "WOFF2 hmtx cannot be rebuilt (hhea/maxp missing)";
  EXPECT_EQ(errOf(reconHmtx(data, "", maxp(1), {})), missing);
  EXPECT_EQ(errOf(reconHmtx(data, hhea(1), maxp(1).substr(0, 5), {})), missing);
  EXPECT_EQ(errOf(reconHmtx("", hhea(1), maxp(1), {})), missing);
  EXPECT_EQ(errOf(reconHmtx(data, hhea(0), maxp(1), {})), "WOFF2 hmtx: bad metrics count");
  EXPECT_EQ(errOf(reconHmtx(data, hhea(2), maxp(1), {})), "WOFF2 hmtx: bad metrics count");
  EXPECT_EQ(errOf(reconHmtx(data.substr(0, 2), hhea(1), maxp(1), {})), "WOFF2 glyph data is truncated");
  EXPECT_EQ(errOf(reconHmtx(std::string(1, '\0') + "\x01\xF4\x00", hhea(1), maxp(1), {})), "WOFF2 glyph data is truncated");
}

}  // namespace
}  // namespace mq
