#include "media/qoi.h"

#include <gtest/gtest.h>

#include "media/image_testutil.h"

namespace mq {
namespace {

std::string qoiHeader(uint32_t w, uint32_t h, int channels = 4) {
  std::string s = "qoif";
  for (uint32_t v : {w, h})
    for (int i = 3; i >= 0; --i) s += char((v >> (8 * i)) & 0xFF);
  s += char(channels);
  s += '\0';
  return s;
}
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
  // Chunks stopping early leave the starting pixel everywhere.
  auto early = decodeQOI(qoiHeader(3, 2) + kEnd);
  ASSERT_TRUE(early);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(early->at(x, y), (rgbaColor{0, 0, 0, 255}));
  EXPECT_EQ(imgtest::errOf(decodeQOI(qoiHeader(70000, 1) + kEnd)), "QOI size is unreasonable");
  EXPECT_EQ(imgtest::errOf(decodeQOI(qoiHeader(0, 1) + kEnd)), "QOI size is unreasonable");
  EXPECT_EQ(imgtest::errOf(decodeQOI(qoiHeader(65536, 65536) + kEnd)), "QOI size is unreasonable");
  EXPECT_TRUE(decodeQOI(qoiHeader(65536, 100) + kEnd));
  // The last 8 bytes are never read as chunks, whatever they hold.
  auto tail = decodeQOI(qoiHeader(2, 1) + std::string("\xFE\x01\x02\x03", 4) + std::string("\xFE\x09\x09\x09\0\0\0\0", 8));
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->at(1, 0), (rgbaColor{1, 2, 3, 255}));
}

TEST(QoiRead, ChunkKinds) {
  // diff (+1,-2,0), luma (dg +5, dr-dg -1, db-dg +2), run of 2, then the index of the first pixel.
  std::string chunks = std::string("\xFF\x64\x64\x64\xC8", 5) + std::string(1, char(0x40 | 3 << 4 | 0 << 2 | 2)) +
                       std::string(1, char(0x80 | (5 + 32))) + std::string(1, char((7) << 4 | 10)) + "\xC1";
  int slot = (100 * 3 + 100 * 5 + 100 * 7 + 200 * 11) % 64;
  chunks += char(slot);
  auto p = decodeQOI(qoiHeader(6, 1) + chunks + kEnd);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->at(0, 0), (rgbaColor{100, 100, 100, 200}));
  EXPECT_EQ(p->at(1, 0), (rgbaColor{101, 98, 100, 200}));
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
  one.set(1, 0, {50, 5, 200, 254});
  std::string b = *encodeQOI(one);
  EXPECT_EQ(b[12], 4);
  EXPECT_EQ(uint8_t(b[14]), 0xFE);  // first pixel: same alpha as the start, new colour
  EXPECT_EQ(uint8_t(b[18]), 0xFF);  // alpha changed
  picture g = imgtest::gradient(37, 29, true);
  auto back = decodeQOI(*encodeQOI(g));
  ASSERT_TRUE(back);
  EXPECT_TRUE(imgtest::same(*back, g));
}

}  // namespace
}  // namespace mq
