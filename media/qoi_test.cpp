/*
 * Feeds the QOI decoder hand-built streams that cover the chunk kinds, the size limits and the
 * ways data can be cut short, then checks chosen bytes of the encoder's output and a full round
 * trip. Streams are put together from qoiHeader, the chunk bytes and kEnd, so each test can change
 * or leave out one part.
 */
#include "media/qoi.h"

#include <gtest/gtest.h>

#include "media/image_testutil.h"

namespace mq {
namespace {

// Writes the 14 header bytes, with width and height high byte first.
std::string qoiHeader(uint32_t w, uint32_t h, int channels = 4) {
  std::string s = "qoif";
  for (uint32_t v : {w, h})
    for (int i = 3; i >= 0; --i) s += char((v >> (8 * i)) & 0xFF);
  s += char(channels);
  s += '\0';
  return s;
}
// The length is given because a plain C string would stop at the first zero byte.
const std::string kEnd("\0\0\0\0\0\0\0\1", 8);

TEST(QoiRead, SmallFilesAndLimits) {
  auto one = decodeQOI(qoiHeader(1, 1) + std::string("\xFE\x0A\x0B\x0C", 4) + kEnd);
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->at(0, 0), (rgbaColor{10, 11, 12, 255}));
  EXPECT_EQ((qoiHeader(1, 1) + std::string("\xFE\x0A\x0B\x0C", 4) + kEnd).size(), 26u);
  // 1x1 from header, one index chunk and the end marker: 23 bytes.
  std::string tiny = qoiHeader(1, 1) + std::string("\x00", 1) + kEnd;
  ASSERT_EQ(tiny.size(), 23u);
  EXPECT_EQ(decodeQOI(tiny)->at(0, 0), (rgbaColor{0, 0, 0, 0}));
  EXPECT_EQ(imgtest::errOf(decodeQOI(tiny.substr(0, 21))), "not a QOI file");
  EXPECT_EQ(imgtest::errOf(decodeQOI(qoiHeader(70000, 1) + kEnd)), "QOI size is unreasonable");
  EXPECT_EQ(imgtest::errOf(decodeQOI(qoiHeader(0, 1) + kEnd)), "QOI size is unreasonable");
  EXPECT_EQ(imgtest::errOf(decodeQOI(qoiHeader(65536, 65536) + kEnd)), "QOI size is unreasonable");
  // 65536 by 100 in runs of 62 and one of 2.
  const size_t px = 65536 * 100;
  // 0xFD is the longest run, 62 pixels. 105703 of them give 6553586 pixels, and the last chunk
  // supplies the other 14.
  auto wide = decodeQOI(qoiHeader(65536, 100) + std::string(px / 62, '\xFD') + std::string(1, char(0xC0 | (px % 62 - 1))) + kEnd);
  ASSERT_TRUE(wide) << wide.error().text();
  EXPECT_EQ(wide->w, 65536);
  EXPECT_EQ(wide->at(65535, 99), (rgbaColor{0, 0, 0, 255}));
}

TEST(QoiRead, ShortDataIsTruncated) {
  const std::string two = qoiHeader(2, 1) + std::string("\xFE\x01\x02\x03\xFE\x09\x09\x09", 8);
  ASSERT_TRUE(decodeQOI(two + kEnd));
  struct row {
    const char* what;
    std::string data;
  };
  // The rows stop at different checks. Without chunks, or with 3 chunks for 187 pixels (at most
  // 186), the size test refuses before allocation. A chunk cut short fails when its bytes would
  // reach into the last 8, which are kept for the marker. A wrong marker is noticed only after
  // both pixels are decoded.
  const row rows[] = {
      // Header and end marker only: nothing to fill the pixels with, nothing allocated for them.
      {"no chunks", qoiHeader(3, 2) + kEnd},
      {"no chunks, large", qoiHeader(65536, 6000) + kEnd},
      {"more pixels than runs can give", qoiHeader(62 * 3 + 1, 1) + std::string(3, '\xFD') + kEnd},
      {"chunks stop early", qoiHeader(3, 1) + std::string("\xFE\x01\x02\x03", 4) + kEnd},
      {"a chunk cut by the marker", qoiHeader(2, 1) + std::string("\xFE\x01\x02\x03\xFE\x09", 6) + kEnd},
      {"no end marker", two},
      {"cut inside the end marker", two + kEnd.substr(0, 7)},
      {"a wrong end marker", two + std::string("\0\0\0\0\0\0\0\2", 8)},
  };
  for (const row& r : rows) EXPECT_EQ(imgtest::errOf(decodeQOI(r.data)), "QOI is truncated") << r.what;
}

TEST(QoiRead, ChunkKinds) {
  // diff (+1,-2,0), luma (dg +5, dr-dg -1, db-dg +2), run of 2, then the index of the first pixel.
  std::string chunks = std::string("\xFF\x64\x64\x64\xC8", 5) + std::string(1, char(0x40 | 3 << 4 | 0 << 2 | 2)) +
                       std::string(1, char(0x80 | (5 + 32))) + std::string(1, char((7) << 4 | 10)) + "\xC1";
  // 3700 % 64 = 52, where the decoder stored the first pixel. The byte 52 has top bits 00, so it
  // serves directly as the index chunk.
  int slot = (100 * 3 + 100 * 5 + 100 * 7 + 200 * 11) % 64;
  chunks += char(slot);
  auto p = decodeQOI(qoiHeader(6, 1) + chunks + kEnd);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->at(0, 0), (rgbaColor{100, 100, 100, 200}));
  EXPECT_EQ(p->at(1, 0), (rgbaColor{101, 98, 100, 200}));
  // From (101, 98, 100), green rises by 5, red by 5 - 1 = 4 and blue by 5 + 2 = 7.
  EXPECT_EQ(p->at(2, 0), (rgbaColor{105, 103, 107, 200}));
  EXPECT_EQ(p->at(3, 0), p->at(2, 0));
  EXPECT_EQ(p->at(4, 0), p->at(2, 0));
  EXPECT_EQ(p->at(5, 0), (rgbaColor{100, 100, 100, 200}));
}

TEST(QoiWrite, ChannelsRunsAndRoundTrip) {
  picture op = imgtest::solid(100, 1, {0, 0, 0, 255});
  std::string a = *encodeQOI(op);
  EXPECT_EQ(a[12], 3);
  // 100 pixels equal to the starting pixel: a run of 62 and a run of 38.
  EXPECT_EQ(a.substr(14), std::string("\xFD\xE5", 2) + kEnd);
  picture one = imgtest::solid(2, 1, {50, 5, 200, 255});
  // Alpha 254 in one pixel is enough to make the header say 4 channels.
  one.set(1, 0, {50, 5, 200, 254});
  std::string b = *encodeQOI(one);
  EXPECT_EQ(b[12], 4);
  // From black to (50, 5, 200), red differs from green's change by 45, too far for the short
  // forms. The chunk takes 4 bytes, so the next one starts at 18.
  EXPECT_EQ(uint8_t(b[14]), 0xFE);  // first pixel: same alpha as the start, new colour
  EXPECT_EQ(uint8_t(b[18]), 0xFF);  // alpha changed
  picture g = imgtest::gradient(37, 29, true);
  auto back = decodeQOI(*encodeQOI(g));
  ASSERT_TRUE(back);
  EXPECT_TRUE(imgtest::same(*back, g));
}

}  // namespace
}  // namespace mq
