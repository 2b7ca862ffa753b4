/*
 * Checks what the EXIF reader finds in JPEG, PNG and WebP carriers and in bare blocks. Each test
 * uses the Writer from exif_testutil.h to lay out a block, wraps most of them in a picture, and
 * compares the parsed orientation, texts, numbers, date or position with the values put in. The
 * tests share no state, and broken or empty input is expected to give a default or no result.
 */
#include "media/exif.h"

#include <gtest/gtest.h>

#include <cmath>

#include "media/exif_testutil.h"
#include "media/image_decode.h"

namespace mq {
namespace {

using namespace exiftest;

TEST(Exif, OrientationFromJpegBothByteOrders) {
  for (bool big : {true, false}) {
    Writer w{big};
    std::string jpg = jpegWith(w.tiff({w.shortv(0x0112, 6)}));
    EXPECT_EQ(imgExifOrientation(jpg), 6) << (big ? "big endian" : "little endian");
  }
}

TEST(Exif, OrientationDefaultsToNormal) {
  Writer w;
  EXPECT_EQ(imgExifOrientation(""), 1);
  EXPECT_EQ(imgExifOrientation("\xFF\xD8\xFF\xD9"), 1);
  // A whole value past 8 is kept as written (the copy rule re-encodes it; the decoder turns nothing).
  EXPECT_EQ(imgExifOrientation(jpegWith(w.tiff({w.shortv(0x0112, 9)}))), 9);
  EXPECT_EQ(imgExifOrientation(jpegWith(w.tiff({w.ascii(0x010F, "Canon")}))), 1);
  EXPECT_EQ(imgExifOrientation(pngWith("")), 1);
  // A truncated APP1 segment is no block.
  std::string cut = jpegWith(w.tiff({w.shortv(0x0112, 3)}));
  EXPECT_EQ(imgExifOrientation(cut.substr(0, 20)), 1);
}

TEST(Exif, PngAndWebpCarriers) {
  Writer w;
  std::string tiff = w.tiff({w.shortv(0x0112, 8)});
  EXPECT_EQ(imgExifOrientation(pngWith(tiff)), 8);
  std::string chunk = "EXIF";
  uint32_t n = uint32_t(tiff.size());
  // WebP chunk lengths are little-endian, whatever byte order the block inside uses.
  for (int i = 0; i < 4; i++) chunk += char(n >> (8 * i));
  chunk += tiff;
  if (n & 1) chunk += '\0';
  // The RIFF size and the VP8X payload stay zero, so the EXIF chunk has to be found without their
  // help.
  std::string riff = "RIFF" + std::string(4, '\0') + "WEBP" + "VP8X" + std::string("\x0a\0\0\0", 4) +
                     std::string(10, '\0') + chunk;
  EXPECT_EQ(imgExifOrientation(riff), 8);
}

TEST(Exif, TextNumbersDatesAndPosition) {
  Writer w;
  std::string tiff = w.tiff(
      {w.ascii(0x010F, "  Canon\0"), w.ascii(0x0110, "Canon EOS R6"), w.ascii(0x0132, "2020:01:02 03:04:05")},
      {w.rational(0x829A, 10, 600), w.rational(0x829D, 28, 10), w.shortv(0x8827, 400),
       w.rational(0x920A, 0, 0), w.ascii(0x9003, "2021:03:07 14:05:09")},
      {w.ascii(0x0001, "S"), w.rationals(0x0002, {{48, 1}, {30, 1}, {0, 1}}), w.ascii(0x0003, "W"),
       w.rationals(0x0004, {{2, 1}, {15, 1}, {36, 10}})});
  auto ex = Exif::fromBytes(jpegWith(tiff));
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->text("Make"), "Canon");
  EXPECT_EQ(ex->text("Model"), "Canon EOS R6");
  EXPECT_EQ(ex->text("LensModel"), "");
  EXPECT_DOUBLE_EQ(*ex->number("ExposureTime"), 1.0 / 60);
  EXPECT_DOUBLE_EQ(*ex->number("FNumber"), 2.8);
  EXPECT_DOUBLE_EQ(*ex->number("ISOSpeedRatings"), 400);
  EXPECT_FALSE(ex->number("FocalLength"));  // zero denominator
  // The block holds no orientation entry, and number() then gives nothing instead of a default.
  EXPECT_FALSE(ex->number("Orientation"));
  // The capture date from the EXIF directory (2021) must win over the main directory's 0x0132 date
  // (2020).
  auto t = ex->taken();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->year, 2021);
  EXPECT_EQ(t->month, 3);
  EXPECT_EQ(t->second, 9);
  auto pos = ex->position();
  ASSERT_TRUE(pos);
  // 48 degrees and 30 minutes make 48.5; the "S" reference turns it negative.
  EXPECT_DOUBLE_EQ(pos->first, -48.5);
  EXPECT_NEAR(pos->second, -(2 + 15.0 / 60 + 3.6 / 3600), 1e-12);
}

// A position can be present and still unusable: 1/0 degrees comes back as a non-finite latitude,
// so callers must test for it.
TEST(Exif, ZeroDenominatorInPositionIsNotFinite) {
  Writer w;
  std::string tiff = w.tiff({w.ascii(0x010F, "X")}, {},
                            {w.ascii(0x0001, "N"), w.rationals(0x0002, {{1, 0}, {0, 1}, {0, 1}}),
                             w.ascii(0x0003, "E"), w.rationals(0x0004, {{2, 1}, {0, 1}, {0, 1}})});
  auto ex = Exif::fromBlock(tiff);
  ASSERT_TRUE(ex);
  auto pos = ex->position();
  ASSERT_TRUE(pos);
  EXPECT_FALSE(std::isfinite(pos->first));
}

TEST(Exif, GarbageIsNoBlock) {
  EXPECT_FALSE(Exif::fromBlock("MM\0*garbage-garbage"));
  EXPECT_FALSE(Exif::fromBytes("not a picture at all"));
  EXPECT_FALSE(Exif::fromFile("/nonexistent/picture.jpg"));
}

}  // namespace
}  // namespace mq
