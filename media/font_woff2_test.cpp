/*
 * Tests the WOFF2 writer and reader against bytes worked out by hand. Written files are compared
 * with an expected header and directory and then read back, while damaged and transformed files
 * are put together with the fonttest helpers. Failures are matched by their exact message, which
 * also pins down the order in which the reader makes its checks.
 */
#include <gtest/gtest.h>

#include "media/byteorder.h"
#include "media/font.h"
#include "media/font_testutil.h"

namespace mq {
namespace {

using fonttest::brotli;
using fonttest::errOf;
using fonttest::fontOf;
using fonttest::rawWoff2;

std::string base128(uint32_t v) {
  std::string s;
  putBase128(s, v);
  return s;
}

// The values sit where the length changes: 127 is the last to fit one byte, 128 needs two and
// 16384 = 1 << 14 needs three. The largest value starts with 8F because only four bits remain for
// its first group. Literals holding zero bytes are given explicit lengths, as they would otherwise
// end early.
TEST(Woff2, Base128Vectors) {
  struct Case {
    uint32_t v;
    std::string bytes;
  } cases[] = {{0, std::string(1, '\0')},
               {127, "\x7F"},
               {128, std::string("\x81\x00", 2)},
               {16384, std::string("\x81\x80\x00", 3)},
               {0xFFFFFFFF, "\x8F\xFF\xFF\xFF\x7F"}};
  for (const Case& c : cases) EXPECT_EQ(base128(c.v), c.bytes) << c.v;
}

// Checks both ends of the list and the neighbours glyf and loca, so an entry dropped or added in
// between shifts at least one of them.
TEST(Woff2, KnownTagsTable) {
  EXPECT_STREQ(woff2Tags[0], "cmap");
  EXPECT_STREQ(woff2Tags[1], "head");
  EXPECT_STREQ(woff2Tags[10], "glyf");
  EXPECT_STREQ(woff2Tags[11], "loca");
  EXPECT_STREQ(woff2Tags[62], "Sill");
}

TEST(Woff2, WritesLocaAfterGlyfUntransformedAndReadsBack) {
  std::string head(54, 'h');
  // Bytes 4 to 7 hold the font revision, 1 and 0x4000, which is expected again as the file's
  // version at offsets 24 and 26.
  head[4] = 0, head[5] = 1, head[6] = 0x40, head[7] = 0;
  // head stands between glyf and loca, so the writer has to move loca.
  sfntFont f = fontOf({{"OS/2", "os2!"}, {"Zzzz", "unknown"}, {"cmap", "cmap data"}, {"glyf", "GLYPHS"},
                       {"head", head}, {"loca", "LOCA"}, {"maxp", "mx"}});
  auto w = sfntToWoff2(f);
  ASSERT_TRUE(w);
  const std::string& o = *w;
  EXPECT_EQ(o.substr(0, 4), "wOF2");
  EXPECT_EQ(be32(o, 8), o.size());
  EXPECT_EQ(o.size() % 4, 0u);
  EXPECT_EQ(be16(o, 12), 7);
  // Directory of 12 + 7 * 16, then each table rounded up to four, for example 7 to 8 and 54 to 56;
  // 220 in all.
  EXPECT_EQ(be32(o, 16), 12u + 16 * 7 + 4 + 8 + 12 + 8 + 56 + 4 + 4);
  EXPECT_EQ(be16(o, 24), 1);
  EXPECT_EQ(be16(o, 26), 0x4000);
  std::string dir;
  dir += char(6) + base128(4);                        // OS/2
  dir += char(63) + std::string("Zzzz") + base128(7);  // unknown tag
  dir += char(0) + base128(9);                        // cmap
  dir += char(0xCA) + base128(6);                     // glyf, stored as it is
  dir += char(0xCB) + base128(4);                     // loca right after it
  dir += char(1) + base128(54);                       // head
  dir += char(4) + base128(2);                        // maxp
  EXPECT_EQ(o.substr(48, dir.size()), dir);
  // Holds only if the stream follows the directory directly and just the end of the file is
  // padded.
  EXPECT_EQ(pad4(48 + dir.size() + be32(o, 20)), o.size());

  auto back = woff2ToSfnt(o);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(back->Tables.size(), 7u);
  // Reading sorts by tag, so loca is behind head again.
  const char* order[] = {"OS/2", "Zzzz", "cmap", "glyf", "head", "loca", "maxp"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(back->Tables[i].Tag, order[i]);
    EXPECT_EQ(back->Tables[i].Data, f.table(order[i])->Data) << order[i];
  }
}

TEST(Woff2, LocaGoesLastWithoutGlyf) {
  auto w = sfntToWoff2(fontOf({{"cmap", "c"}, {"loca", "L"}, {"post", "p"}}));
  ASSERT_TRUE(w);
  // cmap is 00 01 and post 07 01; loca, 11 | 0xC0 = 0xCB, has moved from the middle to the end.
  EXPECT_EQ(w->substr(48, 6), std::string("\x00\x01\x07\x01\xCB\x01", 6));
}

TEST(Woff2, DamagedFilesGetTheirMessages) {
  // Index 0 with length 4, which matches the four bytes in good, so a case built from both fails
  // only through what it changes.
  std::string oneCmap = std::string(1, '\0') + base128(4);
  std::string good = brotli("abcd");
  // Each file passes the checks that come before the one it is meant to fail. For the size
  // mismatches, a claim of 3 stops decompression at 4 bytes, and a claim of 5 allows 6 but gets 4.
  struct Case {
    std::string file, err;
  } cases[] = {
      {"wOF2", "not a WOFF2 file"},
      {std::string(48, 'x'), "not a WOFF2 file"},
      {rawWoff2(0, "", "", 0x74746366), "font collections (ttc) are not supported"},
      {rawWoff2(2, oneCmap, ""), "WOFF2 table directory is truncated"},
      {rawWoff2(1, std::string(1, char(63)) + "ab", ""), "WOFF2 table directory is truncated"},
      {rawWoff2(1, std::string(1, '\0') + "\x81", ""), "WOFF2 table directory is truncated"},
      {rawWoff2(1, std::string(1, '\0') + "\x80\x01", ""), "bad UIntBase128 in WOFF2 directory"},
      {rawWoff2(1, std::string(1, '\0') + "\xFF\xFF\xFF\xFF\x7F", ""), "bad UIntBase128 in WOFF2 directory"},
      {rawWoff2(1, std::string(1, '\0') + "\x81\x81\x81\x81\x81\x01", ""), "bad UIntBase128 in WOFF2 directory"},
      {rawWoff2(1, std::string(1, '\0') + base128(0x10000001), ""), "WOFF2 table is too large"},
      {rawWoff2(1, std::string(1, char(10)) + base128(4) + base128(0x10000001), ""), "WOFF2 table is too large"},
      {rawWoff2(1, oneCmap, good).substr(0, 48 + oneCmap.size() + good.size() - 1), "WOFF2 compressed data is truncated"},
      {rawWoff2(1, std::string(1, '\0') + base128(3), good), "WOFF2 decompressed size does not match the directory"},
      {rawWoff2(1, std::string(1, '\0') + base128(5), good), "WOFF2 decompressed size does not match the directory"},
      {rawWoff2(1, oneCmap, "\xFF\xFF\xFF\xFF"), "WOFF2 brotli data: PADDING_2"},
      {rawWoff2(1, oneCmap, good.substr(0, good.size() - 1)), "WOFF2 brotli data: the compressed stream ends too early"},
  };
  for (const Case& c : cases) EXPECT_EQ(errOf(woff2ToSfnt(c.file)), c.err) << c.err;
  // A version-1 hmtx is transformed and carries its transformLength; with no hhea it cannot be rebuilt.
  std::string dir = std::string(1, char(0x43)) + base128(8) + base128(5) + '\4' + base128(6);
  // The stream's 11 bytes are the 5 of hmtx and the 6 of maxp, so the sizes agree and the
  // rebuilding step is what fails.
  EXPECT_EQ(errOf(woff2ToSfnt(rawWoff2(2, dir, brotli(std::string(11, '\1'))))),
            "WOFF2 hmtx cannot be rebuilt (hhea/maxp missing)");
}

TEST(Woff2, CompactGlyfAndHmtxAreRebuiltEvenWithoutALocaEntry) {
  // Two glyphs: one point at x = 7, then an empty glyph.
  fonttest::compact c;
  c.numGlyphs = 2;
  c.indexFormat = 0;
  // One contour for the first glyph and none for the second, which makes that one empty.
  fonttest::put16(c.counts, 1);
  fonttest::put16(c.counts, 0);
  c.points = "\x01";
  c.flags = "\x0B";
  // 07 is the point's x distance and 00 its instruction length.
  c.glyphs = std::string("\x07\x00", 2);
  std::string glyf = c.build();
  std::string hhea(36, '\0'), maxp(6, '\0');
  // Two in the last field of hhea and in the glyph count of maxp, so both glyphs have a width of
  // their own.
  hhea[35] = 2, maxp[5] = 2;
  // 03 marks both kinds of side bearing as missing; the widths 0x01F4 = 500 and 0x0258 = 600
  // follow.
  std::string hmtx = std::string("\x03\x01\xF4\x02\x58", 5);  // both side bearings left out
  std::string dir = std::string(1, char(10)) + base128(16) + base128(uint32_t(glyf.size()));
  dir += std::string(1, char(2)) + base128(36);
  dir += std::string(1, char(0x43)) + base128(8) + base128(5);
  dir += std::string(1, char(4)) + base128(6);
  auto f = woff2ToSfnt(rawWoff2(4, dir, brotli(glyf + hhea + hmtx + maxp)));
  ASSERT_TRUE(f) << f.error().text();
  // Four directory entries give five tables, as loca comes from rebuilding glyf.
  ASSERT_EQ(f->Tables.size(), 5u);
  const sfntTable* loca = f->table("loca");
  ASSERT_TRUE(loca);
  EXPECT_EQ(loca->Data, std::string("\x00\x00\x00\x08\x00\x08", 6));  // short offsets: 0, 16, 16
  // 10 bytes of glyph header, 2 for the contour end, 2 for the instruction length, 1 flag and 1
  // coordinate.
  EXPECT_EQ(f->table("glyf")->Data.size(), 16u);
  // Width 500 with bearing 7, the first glyph's smallest x, then width 600 with bearing 0 for the
  // empty glyph.
  EXPECT_EQ(f->table("hmtx")->Data, std::string("\x01\xF4\x00\x07\x02\x58\x00\x00", 8));
}

TEST(Woff2, AFontClaimingFourGigabytesIsRefusedBeforeDecompressing) {
  std::string dir;
  // Each table stays within the limit for one table, so only the total can refuse the font. 16 *
  // 0x10000000 is 2^32, which would wrap to 0 in a 32-bit sum.
  for (int i = 0; i < 16; ++i) dir += char(63) + ("t" + std::to_string(100 + i)) + base128(0x10000000);
  EXPECT_EQ(errOf(woff2ToSfnt(rawWoff2(16, dir, brotli("x")))), "font is too large (its tables add up to more than 1 GiB)");
}

}  // namespace
}  // namespace mq
