/*
 * Drives the icon reader with files assembled byte by byte and checks the writer by reading its
 * output at raw offsets. iconFile builds the header and directory around given image data, and dib
 * builds a single bitmap image, so declared values can be made to disagree with the data. Solid
 * pictures with different red values show which entry decodeICO picked. The writer tests also
 * decode their own output, so they depend on the reader being right.
 */
#include "media/ico.h"

#include <gtest/gtest.h>

#include "media/image_testutil.h"

namespace mq {
namespace {

using imgtest::gradient;
using imgtest::solid;

// Low byte first: 0x0102 becomes 02 01.
void put16(std::string& s, uint16_t v) { s += char(v & 0xFF), s += char(v >> 8); }
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xFF);
}
// The casts to uint8_t stop high bytes from being sign-extended, and the last byte is widened to
// unsigned before its shift so it cannot overflow an int.
uint32_t get32(const std::string& s, size_t o) {
  return uint8_t(s[o]) | uint8_t(s[o + 1]) << 8 | uint8_t(s[o + 2]) << 16 | uint32_t(uint8_t(s[o + 3])) << 24;
}

struct img {
  int w, h, bits;  // directory values (0 for 256)
  std::string data;
};

// skipOffsetBy is added to the declared offsets only; the data stays where it was, so a large
// value makes the entries point past the end.
std::string iconFile(const std::vector<img>& imgs, int skipOffsetBy = 0) {
  std::string s;
  put16(s, 0);
  put16(s, 1);
  put16(s, uint16_t(imgs.size()));
  uint32_t off = 6 + 16 * uint32_t(imgs.size());
  for (const auto& i : imgs) {
    s += char(i.w), s += char(i.h), s += '\0', s += '\0';
    put16(s, 1);
    put16(s, uint16_t(i.bits));
    put32(s, uint32_t(i.data.size()));
    put32(s, off + skipOffsetBy);
    off += uint32_t(i.data.size());
  }
  for (const auto& i : imgs) s += i.data;
  return s;
}

// A bitmap image: header, palette, colour rows bottom-up, then the AND mask.
std::string dib(int w, int h, int bits, const std::vector<uint32_t>& palette, const std::string& colour,
                const std::string& mask, int heightField = -1) {
  std::string s;
  put32(s, 40);
  put32(s, uint32_t(w));
  // Normally twice the height, for colour and mask rows; heightField replaces it, for example with
  // the odd 33.
  put32(s, uint32_t(heightField >= 0 ? heightField : h * 2));
  put16(s, 1);
  put16(s, uint16_t(bits));
  put32(s, 0);
  put32(s, 0);
  put32(s, 0);
  put32(s, 0);
  // This lands at offset 32, where decodeICODIB looks for the colour count.
  put32(s, uint32_t(palette.size()));
  put32(s, 0);
  // Little-endian order stores a palette value 0x00RRGGBB as blue, green, red, zero, which is the
  // order the decoder expects.
  for (uint32_t c : palette) put32(s, c);
  return s + colour + mask;
}

std::string png(const picture& p) { return *encodePNG(p); }

// The largest image stands in the middle, so taking simply the first or the last entry would fail.
TEST(IcoRead, PicksLargestThenDeepest) {
  std::string f = iconFile({{16, 16, 32, png(solid(16, 16, {1, 0, 0, 255}))},
                            {48, 48, 32, png(solid(48, 48, {2, 0, 0, 255}))},
                            {32, 32, 32, png(solid(32, 32, {3, 0, 0, 255}))}});
  auto p = decodeICO(f);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->w, 48);
  std::string g = iconFile({{32, 32, 8, png(solid(32, 32, {1, 0, 0, 255}))}, {32, 32, 32, png(solid(32, 32, {2, 0, 0, 255}))}});
  // Both entries declare the same area, so the 32-bit one wins over the 8-bit one.
  EXPECT_EQ(decodeICO(g)->at(0, 0).r, 2);
  // Width and height 0 mean 256.
  std::string h = iconFile({{0, 0, 32, png(solid(4, 4, {9, 0, 0, 255}))}, {255, 255, 32, png(solid(2, 2, {8, 0, 0, 255}))}});
  // Only the directory counts for the choice: 0 x 0 is ranked as 65,536 pixels against 65,025,
  // although the pictures are really 4 x 4 and 2 x 2.
  EXPECT_EQ(decodeICO(h)->at(0, 0).r, 9);
}

TEST(IcoRead, Errors) {
  EXPECT_EQ(imgtest::errOf(decodeICO("abc")), "not an icon file");
  EXPECT_EQ(imgtest::errOf(decodeICO(std::string("\0\0\3\0\1\0", 6))), "not an icon file");
  EXPECT_EQ(imgtest::errOf(decodeICO(std::string("\0\0\1\0\0\0", 6))), "icon file has no images");
  // Two entries need 6 + 32 = 38 bytes, and only 22 are there.
  EXPECT_EQ(imgtest::errOf(decodeICO(std::string("\0\0\1\0\2\0", 6) + std::string(16, '\0'))), "icon file has no images");
  std::string past = iconFile({{16, 16, 32, png(solid(16, 16, {1, 0, 0, 255}))}}, 1000);
  // The only entry is skipped for its offset, which leaves nothing to choose.
  EXPECT_EQ(imgtest::errOf(decodeICO(past)), "icon file is damaged");
  EXPECT_EQ(imgtest::errOf(decodeICODIB(std::string(39, '\0'))), "icon image is damaged");
  // The colour data is complete at 2048 * 4 bytes, so the width above 1024 is the sole reason to
  // refuse.
  EXPECT_EQ(imgtest::errOf(decodeICODIB(dib(2048, 1, 32, {}, std::string(8192, '\0'), ""))), "unsupported icon image");
  EXPECT_EQ(imgtest::errOf(decodeICODIB(dib(4, 4, 32, {}, std::string(10, '\0'), ""))), "icon image is truncated");
  // At 16 bits the rows need 4 * 8 = 32 bytes. The 64 given pass the length check, so the depth
  // check is reached.
  EXPECT_EQ(imgtest::errOf(decodeICODIB(dib(4, 4, 16, {}, std::string(64, '\0'), ""))), "unsupported icon colour depth 16");
}

TEST(IcoRead, BitmapMasks) {
  // 32-bit with alpha 0 everywhere: transparency from the mask, mask bit 0 gives alpha 255.
  std::string colour;
  for (int i = 0; i < 4; ++i) colour += std::string("\x10\x20\x30\x00", 4);
  std::string mask = std::string("\x40\0\0\0", 4) + std::string("\x00\0\0\0", 4);  // bottom row: pixel 1 masked
  auto a = decodeICODIB(dib(2, 2, 32, {}, colour, mask));
  ASSERT_TRUE(a) << a.error().text();
  // The bytes 10 20 30 are blue, green, red. The first stored row is the bottom one, hence y = 1.
  EXPECT_EQ(a->at(0, 1), (rgbaColor{0x30, 0x20, 0x10, 255}));
  EXPECT_EQ(a->at(1, 1).a, 0);
  EXPECT_EQ(a->at(1, 0).a, 255);
  // 32-bit with real alpha ignores the mask.
  std::string real;
  for (int i = 0; i < 4; ++i) real += std::string("\x10\x20\x30\x7F", 4);
  // The mask has all bits set and would clear every pixel if it were applied.
  EXPECT_EQ(decodeICODIB(dib(2, 2, 32, {}, real, std::string(8, '\xFF')))->at(0, 0).a, 0x7F);
  // 1-bit: two palette colours, masked pixels transparent; odd height field 33 reads 16 rows.
  std::string rows, m;
  // 0xAA alternates index 1 and 0 from the left. The last row stored is the top of the picture, so
  // the 0x80 mask of y = 15 hides the pixel at (0, 0).
  for (int y = 0; y < 16; ++y) rows += std::string("\xAA\0\0\0", 4), m += std::string(y == 15 ? "\x80\0\0\0" : "\0\0\0\0", 4);
  auto b = decodeICODIB(dib(8, 16, 1, {0x000000FF, 0x00FF0000}, rows, m, 33));
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->h, 16);
  EXPECT_EQ(b->at(0, 0).a, 0);                            // top row, first pixel masked
  EXPECT_EQ(b->at(1, 0), (rgbaColor{0, 0, 255, 255}));    // index 0
  EXPECT_EQ(b->at(0, 1), (rgbaColor{255, 0, 0, 255}));    // index 1
}

// The directory entries start at 6, 22 and 38. Within one, the side bytes come first, the depth is
// at 6, the length at 8 and the offset at 12.
TEST(IcoWrite, LayoutAndPadding) {
  picture p = solid(300, 100, {200, 10, 10, 255});
  auto f = encodeICO(p, {48, 16, 256});
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->substr(0, 6), std::string("\0\0\1\0\3\0", 6));
  EXPECT_EQ(uint8_t((*f)[6]), 48);
  EXPECT_EQ(uint8_t((*f)[22]), 16);
  EXPECT_EQ(uint8_t((*f)[38]), 0);  // 256 is written as 0
  EXPECT_EQ(uint8_t((*f)[39]), 0);
  EXPECT_EQ(uint8_t((*f)[6 + 6]), 32);  // bits per pixel
  EXPECT_EQ(get32(*f, 6 + 12), 6u + 16 * 3);
  // The images follow each other without gaps, and the last one must end exactly at the end of the
  // file.
  EXPECT_EQ(get32(*f, 22 + 12), get32(*f, 6 + 12) + get32(*f, 6 + 8));
  EXPECT_EQ(f->substr(get32(*f, 18), 4), "\x89PNG");
  EXPECT_EQ(f->size(), size_t(get32(*f, 38 + 12)) + get32(*f, 38 + 8));
  // The largest image is the padded square: transparent above and below the picture.
  auto back = decodeICO(*f);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->w, 256);
  // The padded square is 300 x 300 with the picture in rows 100 to 199. Scaled to 256 these are
  // about rows 85 to 170, so row 10 is padding and row 128 is picture.
  EXPECT_EQ(back->at(128, 10).a, 0);
  EXPECT_EQ(back->at(128, 128), (rgbaColor{200, 10, 10, 255}));
  EXPECT_EQ(imgtest::errOf(encodeICO(p, {})), "no icon sizes");
  EXPECT_EQ(imgtest::errOf(encodeICO(p, std::vector<int>(65536, 1))), "too many icon sizes");
}

TEST(IcoWrite, PadSquareCopies) {
  picture p = gradient(3, 1, true);
  picture s = padSquare(p);
  ASSERT_EQ(s.w, 3);
  ASSERT_EQ(s.h, 3);
  EXPECT_EQ(s.at(0, 0).a, 0);
  for (int x = 0; x < 3; ++x) EXPECT_EQ(s.at(x, 1), p.at(x, 0));  // copied, not blended
  // A picture that is already square comes back unchanged.
  EXPECT_TRUE(imgtest::same(padSquare(s), s));
}

TEST(IcoWrite, OwnImagesPerSize) {
  auto f = encodeICOImages({solid(16, 16, {1, 2, 3, 255}), solid(32, 32, {4, 5, 6, 255})});
  ASSERT_TRUE(f);
  EXPECT_EQ(uint8_t((*f)[4]), 2);
  EXPECT_EQ(uint8_t((*f)[6]), 16);
  EXPECT_EQ(uint8_t((*f)[22]), 32);
  // The second entry is the larger, so the reader must return its colour.
  EXPECT_EQ(decodeICO(*f)->at(0, 0), (rgbaColor{4, 5, 6, 255}));
  EXPECT_EQ(imgtest::errOf(encodeICOImages({})), "no icon sizes");
}

}  // namespace
}  // namespace mq
