/*
 * Checks reading and writing of font files at the byte level. Most tests build a file from short
 * made-up tables and inspect the header, directory records and data at fixed offsets: 12 bytes of
 * header, then 16 per table, then the data. Others parse such a file again, or spoil single bytes
 * of a good one and compare the error text.
 */
#include <gtest/gtest.h>

#include "media/byteorder.h"
#include "media/font.h"
#include "media/font_testutil.h"

namespace mq {
namespace {

using fonttest::errOf;
using fonttest::fontOf;

// With 6 tables the largest power of two is 4, which gives 16 * 4 = 64, exponent 2 and a rest of
// 96 - 64 = 32. With no tables the rest is 0 - 16, which wraps to 65520 in 16 bits. Each
// three-byte table takes four bytes in the file.
TEST(Sfnt, HeaderFieldsFollowTheTableCount) {
  struct Case {
    int n;
    uint16_t searchRange, entrySelector, rangeShift;
  } cases[] = {{0, 16, 0, 65520}, {1, 16, 0, 0}, {6, 64, 2, 32}, {16, 256, 4, 0}, {17, 256, 4, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<std::pair<std::string, std::string>> tables;
    for (int i = 0; i < c.n; ++i) tables.push_back({"t" + std::string(1, char('A' + i)) + "xx", "abc"});
    std::string out = buildSfnt(fontOf(tables));
    EXPECT_EQ(be32(out, 0), kFlavorTrueType);
    EXPECT_EQ(be16(out, 4), c.n);
    EXPECT_EQ(be16(out, 6), c.searchRange);
    EXPECT_EQ(be16(out, 8), c.entrySelector);
    EXPECT_EQ(be16(out, 10), c.rangeShift);
    EXPECT_EQ(out.size(), 12u + 16u * c.n + 4u * c.n);
  }
}

// The five-byte case adds 0x05000000 to 0x01020304, and the last case shows that the sum wraps at
// 32 bits.
TEST(Sfnt, ChecksumsCompleteTheLastWordWithZeros) {
  struct Case {
    std::string data;
    uint32_t sum;
  } cases[] = {{"", 0},
               {"\x01", 0x01000000},
               {"\x01\x02", 0x01020000},
               {"\x01\x02\x03", 0x01020300},
               {"\x01\x02\x03\x04", 0x01020304},
               {"\x01\x02\x03\x04\x05", 0x06020304},
               {std::string("\xFF\xFF\xFF\xFF\x00\x00\x00\x02", 8), 0x00000001}};
  for (const Case& c : cases) EXPECT_EQ(tableChecksum(c.data), c.sum) << c.data.size();
}

TEST(Sfnt, WritesSortedAlignedTablesWithFreshChecksumsAndTheHeadAdjustment) {
  std::string head(54, '\0');
  head[4] = 0x00, head[5] = 0x02, head[6] = 0x80, head[7] = 0x00;  // revision 2.5
  head[8] = 'J', head[9] = 'U', head[10] = 'N', head[11] = 'K';   // a stale adjustment
  sfntFont f = fontOf({{"cmap", "12345"}, {"head", head}, {"OS/2", "xy"}, {"glyf", "12345678"}});
  std::string out = buildSfnt(f);
  ASSERT_EQ(out.size() % 4, 0u);
  // Holds for the file as a whole, with the adjustment in place.
  EXPECT_EQ(tableChecksum(out), 0xB1B0AFBAu);
  const char* order[] = {"OS/2", "cmap", "glyf", "head"};
  for (int i = 0; i < 4; ++i) {
    size_t r = 12 + 16 * i;
    EXPECT_EQ(out.substr(r, 4), order[i]);
    uint32_t off = be32(out, r + 8), len = be32(out, r + 12);
    EXPECT_EQ(off % 4, 0u);
    std::string data = out.substr(off, len);
    // The record's checksum was taken while the adjustment was zero, so it is cleared here before
    // comparing.
    if (order[i] == std::string("head")) data.replace(8, 4, 4, '\0');
    EXPECT_EQ(be32(out, r + 4), tableChecksum(data)) << order[i];
  }
  // Padding after a short table is zeros.
  EXPECT_EQ(out.substr(be32(out, 12 + 8) + 2, 2), std::string(2, '\0'));

  auto back = parseSfnt(out);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(back->Tables.size(), 4u);
  EXPECT_EQ(back->table("cmap")->Data, "12345");
  // Compared from byte 12 on, past the adjustment that the writer replaced.
  EXPECT_EQ(back->table("head")->Data.substr(12), head.substr(12));
  EXPECT_EQ(fontVersion(*back).major, 2);
  EXPECT_EQ(fontVersion(*back).minor, 0x8000);
}

// Eleven bytes cannot hold the whole adjustment, which ends at byte 12, so nothing is patched. The
// revision needs eight bytes; with seven, fontVersion returns its default, whose major is 1.
TEST(Sfnt, ShortHeadIsCopiedAsItIs) {
  std::string out = buildSfnt(fontOf({{"head", "0123456789A"}}));
  EXPECT_EQ(out.substr(28, 11), "0123456789A");
  EXPECT_EQ(fontVersion(fontOf({{"head", "0123456"}})).major, 1);
}

TEST(Sfnt, EqualTagsKeepTheirOrderAndSharedStretchesAreTablesOfTheirOwn) {
  // Three records end at 12 + 48 = 60, where the data begins. The first two records name the same
  // four bytes.
  std::string file = fonttest::rawSfnt({{"zzzz", 60, 4}, {"kern", 60, 4}, {"kern", 64, 3}}, "AAAABBB");
  auto f = parseSfnt(file);
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_EQ(f->Tables.size(), 3u);
  EXPECT_EQ(f->Tables[0].Tag, "kern");
  EXPECT_EQ(f->Tables[0].Data, "AAAA");
  EXPECT_EQ(f->Tables[1].Tag, "kern");
  EXPECT_EQ(f->Tables[1].Data, "BBB");
  EXPECT_EQ(f->Tables[2].Data, "AAAA");
  EXPECT_EQ(f->Tables[0].Data.data(), f->Tables[2].Data.data());  // views, not copies
  // Written again: both kern tables in their order, each padded.
  std::string out = buildSfnt(*f);
  // Shared bytes are written once per table: AAAA, BBB with one zero, and AAAA again make 12.
  EXPECT_EQ(out.size(), 12u + 48 + 12);
  EXPECT_EQ(out.substr(60, 12), std::string("AAAABBB\0AAAA", 12));
}

TEST(Sfnt, BadFilesGetTheirMessages) {
  std::string ok = buildSfnt(fontOf({{"cmap", "abcd"}}));
  std::string outside = ok;
  outside[12 + 15] = 9;  // length 9 from offset 28 runs past the 32-byte file
  std::string farOff = ok;
  // Sets the high byte of the offset, which moves it past 16 million.
  farOff[12 + 8] = 1;
  std::string quoted = outside;
  // A quote, a backslash and a control byte in the tag must come out escaped in the message.
  quoted.replace(12, 4, "a\"\\\x01");
  struct Case {
    std::string data, err;
  } cases[] = {
      {"", "not a font file (too short)"},
      {std::string("\0\1\0\0", 4) + "12345678", "font table directory is truncated"},
      {std::string("ttcf\0\1\0\0\0\0\0\0", 12), "font collections (ttc) are not supported"},
      {std::string("wOFF\0\0\0\0\0\0\0\0", 12), "not a TrueType/OpenType font"},
      {std::string("\0\1\0\0\0\1\0\0\0\0\0\0", 12) + "cmap", "font table directory is truncated"},
      {outside, "table \"cmap\" lies outside the file"},
      {farOff, "table \"cmap\" lies outside the file"},
      {quoted, "table \"a\\\"\\\\\\x01\" lies outside the file"},
  };
  for (const Case& c : cases) EXPECT_EQ(errOf(parseSfnt(c.data)), c.err) << c.data.size();
  for (const char* flavor : {"OTTO", "true"}) {
    std::string other = ok;
    other.replace(0, 4, flavor);
    auto f = parseSfnt(other);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Flavor, be32(flavor, 0));
  }
}

// The range check alone does not stop this file, because every record lies within it; only the
// running total of the lengths does.
TEST(Sfnt, RecordsThatShareOneStretchCannotClaimMoreThanTheCap) {
  // 65,535 records, each claiming the whole 1 MiB file: 64 GiB in all.
  uint32_t n = 65535;
  std::string file(12 + 16 * size_t(n), '\0');
  file.replace(0, 4, std::string("\0\1\0\0", 4));
  file[4] = char(0xFF), file[5] = char(0xFF);
  for (uint32_t i = 0; i < n; ++i) {
    std::string r = "abcd";
    // The checksum, left at zero since parsing does not compare it, then offset 0 and the full
    // file length.
    putBE32(r, 0);
    putBE32(r, 0);
    putBE32(r, uint32_t(file.size()));
    file.replace(12 + 16 * size_t(i), 16, r);
  }
  EXPECT_EQ(errOf(parseSfnt(file)), "font is too large (its tables add up to more than 1 GiB)");
}

}  // namespace
}  // namespace mq
