/*
 * Checks the conversion between sfnt fonts and WOFF files in both directions. The output of
 * sfntToWoff is read field by field at raw big-endian offsets, then passed through woffToSfnt,
 * which must give back the same table bytes. Damaged and oversized files are put together by
 * rawWoff from directory records and zlibOf data, and their error texts are compared. The offsets
 * rest on a 44-byte header and 20-byte directory entries, so the data after a single entry starts
 * at 64.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "media/byteorder.h"
#include "media/font.h"
#include "media/font_testutil.h"

namespace mq {
namespace {

using fonttest::errOf;
using fonttest::fontOf;
using fonttest::put16;
using fonttest::rawWoff;
using fonttest::wrec;

// n goes in as the room available and comes out as the length written, so the final resize cuts
// the worst-case buffer down to the real stream.
std::string zlibOf(const std::string& data) {
  uLongf n = compressBound(uLong(data.size()));
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()), uLong(data.size()), 9);
  out.resize(n);
  return out;
}

// A xorshift generator with a fixed non-zero seed: the bytes are the same on each run and give
// zlib nothing to shrink. A zero state would stay zero.
std::string noise(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = char(x);
  }
  return s;
}

TEST(Woff, StoresWhatDoesNotShrinkAndCompressesTheRest) {
  std::string head(54, '\0');
  // Bytes 4 to 7 must reappear as the WOFF version 3 and 7 at offsets 20 and 22; bytes 8 to 11 are
  // the checksum adjustment.
  head[4] = 0, head[5] = 3, head[6] = 0, head[7] = 7;
  head[8] = 'A', head[9] = 'D', head[10] = 'J', head[11] = '!';
  std::string text(2000, 'a'), few = "xyz", rnd = noise(300);
  sfntFont f = fontOf({{"OS/2", few}, {"cmap", text}, {"head", head}, {"name", rnd}});
  auto w = sfntToWoff(f);
  ASSERT_TRUE(w);
  const std::string& o = *w;
  EXPECT_EQ(o.substr(0, 4), "wOFF");
  EXPECT_EQ(be32(o, 8), o.size());
  EXPECT_EQ(o.size() % 4, 0u);
  EXPECT_EQ(be16(o, 12), 4);
  // The size of the unpacked sfnt: a 12-byte header, four 16-byte entries, and tables padded to
  // four bytes, so 3 counts as 4 and 54 as 56.
  EXPECT_EQ(be32(o, 16), 12u + 64 + 4 + 2000 + 56 + 300);
  EXPECT_EQ(be16(o, 20), 3);
  EXPECT_EQ(be16(o, 22), 7);
  struct Want {
    const char* tag;
    bool compressed;
  } want[] = {{"OS/2", false}, {"cmap", true}, {"head", true}, {"name", false}};
  uint32_t lastEnd = 0;
  for (int i = 0; i < 4; ++i) {
    size_t r = 44 + 20 * i;
    EXPECT_EQ(o.substr(r, 4), want[i].tag);
    uint32_t off = be32(o, r + 4), comp = be32(o, r + 8), orig = be32(o, r + 12);
    EXPECT_EQ(off % 4, 0u);
    // Equal lengths mark a table stored as it is; a shorter first length marks a compressed one.
    EXPECT_EQ(comp < orig, want[i].compressed) << want[i].tag;
    lastEnd = off + uint32_t(pad4(comp));
  }
  EXPECT_EQ(lastEnd, o.size());
  // head's checksum leaves out its adjustment; its stored bytes keep it.
  std::string zeroed = head;
  zeroed.replace(8, 4, 4, '\0');
  // The entry of head is the third, at 44 + 2 * 20, and its checksum sits 16 bytes in.
  EXPECT_EQ(be32(o, 44 + 40 + 16), tableChecksum(zeroed));

  auto back = woffToSfnt(o);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(back->Tables.size(), 4u);
  EXPECT_EQ(back->table("head")->Data, head);
  EXPECT_EQ(back->table("cmap")->Data, text);
  EXPECT_EQ(back->table("name")->Data, rnd);
  EXPECT_EQ(back->table("OS/2")->Data, few);
}

// The version is taken from bytes 4 to 7 of head, so a missing head and one of 7 bytes both fall
// back to 1 and 0.
TEST(Woff, VersionIsOnePointZeroWithoutAFullHead) {
  for (auto tables : {std::vector<std::pair<std::string, std::string>>{{"cmap", "abcd"}},
                      std::vector<std::pair<std::string, std::string>>{{"head", "1234567"}}}) {
    auto w = sfntToWoff(fontOf(tables));
    ASSERT_TRUE(w);
    EXPECT_EQ(be16(*w, 20), 1);
    EXPECT_EQ(be16(*w, 22), 0);
  }
}

TEST(Woff, MetadataAndPrivateBlocksAreSkipped) {
  std::string packed = zlibOf(std::string(100, 'q'));
  std::string w = rawWoff({{"glyf", 64, uint32_t(packed.size()), 100}}, packed + std::string(4, '\0') + "<metadata>");
  w.replace(24, 4, std::string("\0\0\0\x70", 4));  // metaOffset pointing at junk
  // The low byte of the big-endian metadata length at 28, matching the ten characters of the junk.
  w[31] = 10;
  auto f = woffToSfnt(w);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->table("glyf")->Data, std::string(100, 'q'));
}

TEST(Woff, DamagedFilesGetTheirMessages) {
  std::string z = zlibOf(std::string(100, 'q'));
  uint32_t zl = uint32_t(z.size());
  std::string corrupt = z;
  // Changes the deflate data behind the two-byte zlib header, so the stream still inflates and
  // fails only at its closing checksum.
  corrupt[4] ^= 0x55;
  // The directory of one table ends at 64, so a cut at 60 truncates it. The damaged entries are,
  // in order: packed longer than unpacked, 9 bytes claimed where 8 follow, an offset that would
  // wrap in 32 bits, and a length one byte above 256 MiB.
  struct Case {
    std::string file, err;
  } cases[] = {
      {"wOFF", "not a WOFF file"},
      {std::string(44, 'x'), "not a WOFF file"},
      {rawWoff({{"glyf", 0, 0, 0}}, "").substr(0, 60), "WOFF table directory is truncated"},
      {rawWoff({{"glyf", 64, 8, 4}}, "12345678"), "WOFF table \"glyf\" is damaged"},
      {rawWoff({{"glyf", 64, 9, 9}}, "12345678"), "WOFF table \"glyf\" is damaged"},
      {rawWoff({{"glyf", 0xFFFFFFFF, 1, 1}}, "12345678"), "WOFF table \"glyf\" is damaged"},
      {rawWoff({{"glyf", 64, 4, 0x10000001}}, "12345678"), "WOFF table \"glyf\" is damaged"},
      {rawWoff({{"glyf", 64, zl, 99}}, z), "WOFF table \"glyf\" has the wrong length after decompression"},
      {rawWoff({{"glyf", 64, zl, 101}}, z), "WOFF table \"glyf\" has the wrong length after decompression"},
      {rawWoff({{"glyf", 64, 8, 100}}, "notzlib!"), "incorrect header check"},
      {rawWoff({{"glyf", 64, zl, 100}}, corrupt).substr(0, 64 + zl), "WOFF table \"glyf\": incorrect data check"},
      {rawWoff({{"glyf", 64, zl - 3, 100}}, z), "WOFF table \"glyf\": unexpected end of compressed data"},
  };
  for (const Case& c : cases) EXPECT_EQ(errOf(woffToSfnt(c.file)), c.err) << c.err;
}

TEST(Woff, TablesSharingOneBombAreRefusedBeforeInflating) {
  // 64 entries over one stream, each claiming 256 MiB: 16 GiB in all.
  std::string bomb = fonttest::zlibZeros(16);
  std::vector<wrec> recs;
  uint32_t start = 44 + 20 * 64;
  // Tags run from t100 to t163, so they are distinct, four characters long and in ascending order.
  for (int i = 0; i < 64; ++i)
    recs.push_back({"t" + std::to_string(100 + i), start, uint32_t(bomb.size()), 0x10000000});
  EXPECT_EQ(errOf(woffToSfnt(rawWoff(recs, bomb))), "font is too large (its tables add up to more than 1 GiB)");
  // One table alone is within the limits and inflates to the size it claims.
  auto one = woffToSfnt(rawWoff({{"glyf", 64, uint32_t(bomb.size()), 16 << 20}}, bomb));
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->table("glyf")->Data, std::string(16 << 20, '\0'));
}

}  // namespace
}  // namespace mq
