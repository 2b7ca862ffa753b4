#include "media/tga.h"

#include <gtest/gtest.h>

#include "media/image_testutil.h"

namespace mq {
namespace {

std::string header(int type, int w, int h, int depth, int desc, int mapType = 0, int mapFirst = 0, int mapLen = 0,
                   int mapBits = 0) {
  std::string s(18, '\0');
  s[1] = char(mapType);
  s[2] = char(type);
  s[3] = char(mapFirst & 0xFF), s[4] = char(mapFirst >> 8);
  s[5] = char(mapLen & 0xFF), s[6] = char(mapLen >> 8);
  s[7] = char(mapBits);
  s[12] = char(w & 0xFF), s[13] = char(w >> 8);
  s[14] = char(h & 0xFF), s[15] = char(h >> 8);
  s[16] = char(depth);
  s[17] = char(desc);
  return s;
}

TEST(TgaRead, RunLengthAlphaBits) {
  // Type 10, 32-bit, 2x1: one run packet of two pixels.
  std::string run = std::string("\x81", 1) + std::string("\x10\x20\x30\x40", 4);
  auto opaque = decodeTGA(header(10, 2, 1, 32, 0) + run);
  ASSERT_TRUE(opaque) << opaque.error().text();
  EXPECT_EQ(opaque->at(1, 0), (rgbaColor{0x30, 0x20, 0x10, 255}));
  auto kept = decodeTGA(header(10, 2, 1, 32, 8) + run);
  EXPECT_EQ(kept->at(0, 0).a, 0x40);
  // A run that would repeat past the last pixel fills up to the end without error.
  auto over = decodeTGA(header(10, 2, 1, 24, 0) + std::string("\x85\x01\x02\x03", 4));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->at(1, 0), (rgbaColor{3, 2, 1, 255}));
  // Raw packet followed by the end of data before the image is full.
  EXPECT_EQ(imgtest::errOf(decodeTGA(header(10, 4, 1, 24, 0) + std::string("\x00\x01\x02\x03", 4))), "TGA is truncated");
}

TEST(TgaRead, RowAndColumnOrder) {
  // 2x2 24-bit raw, pixels stored 0 1 / 2 3 with colours r = index.
  std::string px;
  for (int i = 0; i < 4; ++i) px += std::string{0, 0, char(i)};
  auto bottomUp = decodeTGA(header(2, 2, 2, 24, 0) + px);
  ASSERT_TRUE(bottomUp);
  EXPECT_EQ(bottomUp->at(0, 0).r, 2);  // bottom row stored first
  EXPECT_EQ(bottomUp->at(0, 1).r, 0);
  auto mirrored = decodeTGA(header(2, 2, 2, 24, 0x30) + px);
  EXPECT_EQ(mirrored->at(0, 0).r, 1);
  EXPECT_EQ(mirrored->at(1, 1).r, 2);
}

TEST(TgaRead, ColourMapsAndGrey) {
  // Map starting at index 10, two 24-bit entries; indexes 10, 11, 9, 12.
  std::string map = std::string("\x01\x02\x03", 3) + std::string("\x04\x05\x06", 3);
  auto p = decodeTGA(header(1, 4, 1, 8, 0x20, 1, 10, 2, 24) + map + std::string("\x0A\x0B\x09\x0C", 4));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->at(0, 0), (rgbaColor{3, 2, 1, 255}));
  EXPECT_EQ(p->at(1, 0), (rgbaColor{6, 5, 4, 255}));
  EXPECT_EQ(p->at(2, 0), (rgbaColor{0, 0, 0, 0}));
  EXPECT_EQ(p->at(3, 0), (rgbaColor{0, 0, 0, 0}));
  // Colour-mapped without a map: all transparent black.
  EXPECT_EQ(decodeTGA(header(1, 1, 1, 8, 0) + "\x05")->at(0, 0), (rgbaColor{0, 0, 0, 0}));
  // Grey with 16-bit pixels: alpha from the second byte.
  EXPECT_EQ(decodeTGA(header(3, 1, 1, 16, 0) + "\x50\x60")->at(0, 0), (rgbaColor{0x50, 0x50, 0x50, 0x60}));
  // 16-bit true colour: 7FFF white, 8000 black, both opaque.
  auto c = decodeTGA(header(2, 2, 1, 16, 0x20) + std::string("\xFF\x7F\x00\x80", 4));
  EXPECT_EQ(c->at(0, 0), (rgbaColor{255, 255, 255, 255}));
  EXPECT_EQ(c->at(1, 0), (rgbaColor{0, 0, 0, 255}));
}

TEST(TgaRead, Errors) {
  EXPECT_EQ(imgtest::errOf(decodeTGA("short")), "not a TGA file");
  EXPECT_EQ(imgtest::errOf(decodeTGA(header(2, 0, 5, 24, 0))), "TGA has no pixels");
  EXPECT_EQ(imgtest::errOf(decodeTGA(header(4, 1, 1, 24, 0))), "unsupported TGA type 4");
  EXPECT_EQ(imgtest::errOf(decodeTGA(header(2, 1, 1, 40, 0))), "unsupported TGA depth 40");
  EXPECT_EQ(imgtest::errOf(decodeTGA(header(2, 2, 2, 24, 0) + "abc")), "TGA is truncated");
  EXPECT_EQ(imgtest::errOf(decodeTGA(header(1, 1, 1, 8, 0, 1, 0, 100, 24))), "TGA is truncated");
  // A huge declared size with no data is refused without trouble.
  EXPECT_EQ(imgtest::errOf(decodeTGA(header(10, 65535, 65535, 32, 0))), "image is too large");
  EXPECT_EQ(imgtest::errOf(decodeTGA(header(10, 20000, 20000, 32, 0) + "\xFF")), "TGA is truncated");
}

TEST(TgaRead, TextIsNoPicture) {
  // TGA has no signature: text saved under its name must be refused, not read as noise.
  struct {
    std::string data, err;
  } cases[] = {
      {"<svg xmlns='http://www.w3.org/2000/svg' width='8' height='8'><rect width='8' height='8'/></svg>",
       "not a TGA file"},
      {" <svg xmlns='http://www.w3.org/2000/svg'/>      ", "not a TGA file"},  // type byte 's': grey, run-length
      {"%!PS-Adobe-3.0\nnewpath 0 0 moveto 8 8 lineto stroke showpage\n", "not a TGA file"},
      {std::string("<\0s\0v\0g\0 \0x\0m\0l\0n\0s\0=\0'\0h\0t\0", 28), "unsupported TGA type 115"},  // UTF-16
      {header(115, 4, 4, 8, 0) + std::string(64, 'x'), "unsupported TGA type 115"},
      {header(0x1A, 4, 4, 24, 0) + std::string(64, 'x'), "unsupported TGA type 26"},
  };
  for (const auto& c : cases) EXPECT_EQ(imgtest::errOf(decodeTGA(c.data)), c.err) << c.data;
}

TEST(TgaWrite, Bytes) {
  picture op = imgtest::solid(2, 1, {1, 2, 3, 255});
  std::string a = *encodeTGA(op);
  EXPECT_EQ(a, header(2, 2, 1, 24, 32) + std::string("\x03\x02\x01\x03\x02\x01", 6));
  picture half = op;
  half.set(1, 0, {1, 2, 3, 128});
  std::string b = *encodeTGA(half);
  EXPECT_EQ(b, header(2, 2, 1, 32, 40) + std::string("\x03\x02\x01\xFF\x03\x02\x01\x80", 8));
  picture g = imgtest::gradient(7, 5, true);
  EXPECT_TRUE(imgtest::same(*decodeTGA(*encodeTGA(g)), g));
  EXPECT_EQ(imgtest::errOf(encodeTGA(picture(65536, 1))), "image too large for TGA");
}

}  // namespace
}  // namespace mq
