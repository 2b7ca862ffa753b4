/*
 * Tests decoding through files and through bytes in memory, with sample pictures made by the
 * project's own encoders. The samples serve twice: intact, to check that each format decodes, and
 * damaged, to check that a decode still ends in a consistent picture or an error. Further tests
 * cover the grey flag, a file whose extension contradicts its content, and headers that claim huge
 * sizes.
 */
#include "media/image_decode.h"

#include <gtest/gtest.h>

#include "media/ico.h"
#include "media/image_convert.h"
#include "media/image_testutil.h"
#include "media/pnm.h"
#include "media/qoi.h"
#include "media/svg.h"
#include "media/tga.h"

namespace mq {
namespace {

using imgtest::gradient;
using imgtest::TempDir;

struct sample {
  const char* name;
  std::string bytes;
};

// One small file per format. The GIF has two frames whose palette entry 0 is transparent, with
// disposals 2 and 3, so composing it runs through more than plain overpainting.
std::vector<sample> samples() {
  picture p = gradient(23, 17, true);
  palettedPicture f{3, 2, {0, 1, 1, 0, 1, 0}, {{0, 0, 0, 0}, {9, 8, 7, 255}}};
  return {
      {"a.png", *encodePNG(p)},
      {"a.jpg", imgtest::jpegWithOrientation(gradient(23, 17), 6)},
      {"a.gif", *encodeGIFFrames({{f, 5, 2}, {f, 5, 3}}, 0)},
      {"a.bmp", *encodeBMP(gradient(23, 17))},
      {"a.tiff", *encodeTIFF(p)},
      {"a.webp", *encodeWEBP(p)},
      {"a.ico", *encodeICO(p, {16, 32})},
      {"a.tga", *encodeTGA(p)},
      {"a.qoi", *encodeQOI(p)},
      {"a.ppm", *encodePNM(gradient(23, 17), "ppm")},
      {"a.svg", "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 20 10'><rect width='5' height='5'/></svg>"},
  };
}

TEST(DecodeImageFile, EveryFormatByContent) {
  TempDir t;
  for (const auto& s : samples()) {
    // A misleading extension does not matter, except for TGA which has no signature.
    std::string name = std::string(s.name) == "a.tga" ? "x.tga" : std::string("x.dat-") + s.name;
    imgtest::writeOrDie(t.file(name), s.bytes);
    auto src = decodeImageFile(t.file(name), false, parseImgOpts(convOpts{}));
    ASSERT_TRUE(src) << s.name << ": " << src.error().text();
    // Only the first frame is asked for, so the two-frame GIF must give one as well.
    ASSERT_EQ(src->frames.size(), 1u) << s.name;
    EXPECT_GT(src->frames[0].w, 0) << s.name;
    EXPECT_EQ(src->raw, s.bytes);
  }
  imgtest::writeOrDie(t.file("o.jpg"), imgtest::jpegWithOrientation(gradient(8, 4), 6));
  auto j = decodeImageFile(t.file("o.jpg"), false, parseImgOpts(convOpts{}));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->format, "jpg");
  // The orientation is reported as a number and the payload kept for later.
  EXPECT_EQ(j->orient, 6);
  EXPECT_EQ(j->exif, imgtest::exifPayload(6));
  // Orientation 9 is ignored.
  imgtest::writeOrDie(t.file("nine.jpg"), imgtest::jpegWithOrientation(gradient(8, 4), 9));
  EXPECT_EQ(decodeImageFile(t.file("nine.jpg"), false, parseImgOpts(convOpts{}))->orient, 1);
  // Reads the file the loop above wrote, now with all frames, so it depends on that loop's naming.
  auto gif = decodeImageFile(t.file("x.dat-a.gif"), true, parseImgOpts(convOpts{}));
  ASSERT_TRUE(gif);
  EXPECT_EQ(gif->frames.size(), 2u);
  ASSERT_TRUE(gif->gif.has_value());
  EXPECT_EQ(gif->gif->delay, (std::vector<int>{5, 5}));
}

// The flag tells how the file stored its pixels. It must be set even though the frames themselves
// come back as colour, since keepGrey is off here.
TEST(DecodeImageFile, GreyFlag) {
  TempDir t;
  grayPicture g(4, 4);
  imgtest::writeOrDie(t.file("g.png"), *encodePNG(g));
  imgtest::writeOrDie(t.file("g.tiff"), *encodeTIFF(g));
  imgtest::writeOrDie(t.file("c.png"), *encodePNG(gradient(4, 4)));
  for (const char* n : {"g.png", "g.tiff"}) EXPECT_TRUE(decodeImageFile(t.file(n), false, parseImgOpts(convOpts{}))->gray) << n;
  EXPECT_FALSE(decodeImageFile(t.file("c.png"), false, parseImgOpts(convOpts{}))->gray);
}

// Damaged files of every format: cut short at many lengths and with bytes changed. Each decode
// must come back (with a picture or an error), never crash or hang.
TEST(DecodeImageFile, DamagedFilesNeverCrash) {
  const imgOpts opts = parseImgOpts(convOpts{});
  // A fixed seed makes the same damaged files on every run, so a failure can be repeated.
  uint32_t seed = 7;
  for (const auto& s : samples()) {
    std::vector<std::string> variants;
    // Steps by a fortieth of the size: a 1000-byte sample is cut at 0, 25, 50 up to 975. Samples
    // under 80 bytes are cut at every length, and the empty file is always among them.
    for (size_t cut = 0; cut < s.bytes.size(); cut += std::max<size_t>(1, s.bytes.size() / 40)) variants.push_back(s.bytes.substr(0, cut));
    for (int k = 0; k < 60; ++k) {
      std::string v = s.bytes;
      for (int flips = 0; flips < 1 + k % 4; ++flips) {
        // Unsigned arithmetic wraps by definition. The position is taken from bit 8 upwards
        // because the lowest bits of such a generator repeat quickly.
        seed = seed * 1103515245u + 12345u;
        size_t at = (seed >> 8) % v.size();
        // Early bytes are headers: aim a third of the changes there.
        if (k % 3 == 0) at %= std::min<size_t>(v.size(), 64);
        v[at] = char((seed >> 3) & 0xFF);
      }
      variants.push_back(v);
    }
    for (const auto& v : variants) {
      auto r = decodeImageBytes(v, s.name, true, opts);
      if (r) {
        // A damaged file may still decode, but its buffer must match its size at four bytes a
        // pixel, or later code would read past the end.
        for (const auto& f : r->frames) EXPECT_EQ(f.pix.size(), size_t(f.w) * f.h * 4) << s.name;
      } else {
        EXPECT_FALSE(r.error().text().empty()) << s.name;
      }
    }
  }
}

// The extension wins over the SVG content here, because TGA has no signature to contradict it. The
// TGA decoder then has to reject the text itself.
TEST(DecodeImageFile, ADrawingSavedAsTGAIsRefused) {
  TempDir t;
  imgtest::writeOrDie(t.file("drawing.tga"),
                      "<svg xmlns='http://www.w3.org/2000/svg' width='8' height='8'><rect width='8' height='8'/></svg>");
  auto r = decodeImageFile(t.file("drawing.tga"), true, parseImgOpts(convOpts{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "could not read the TGA image: not a TGA file");
}

TEST(DecodeImageFile, HostileSizesAreRefused) {
  TempDir t;
  const imgOpts opts = parseImgOpts(convOpts{});
  // Headers claiming pictures beyond 400,000,000 pixels, with almost no data behind them.
  std::string tga(18, '\0');
  // Type 2 is uncompressed true colour. Width and height are both 65535, about 4.29 billion pixels
  // at 32 bits each.
  tga[2] = 2, tga[12] = tga[13] = tga[14] = tga[15] = char(0xFF), tga[16] = 32;
  // The explicit length of 14 keeps the zero bytes, at which a plain C string would end. QOI sizes
  // are big-endian, so both read 65535.
  std::string qoi = std::string("qoif\0\0\xFF\xFF\0\0\xFF\xFF\4\0", 14) + std::string(8, '\0');
  std::string bmp = *encodeBMP(gradient(2, 2));
  // Bytes 18 to 21 hold the width and 22 to 25 the height, little-endian: 0x40000000 is
  // 1,073,741,824 for each.
  bmp[18] = 0, bmp[19] = 0, bmp[20] = 0, bmp[21] = 0x40;
  bmp[22] = 0, bmp[23] = 0, bmp[24] = 0, bmp[25] = 0x40;
  std::string gif = *encodeGIFFrames({{palettedPicture{1, 1, {0}, {{1, 1, 1, 255}}}, 1, 0}}, 0);
  gif[6] = gif[7] = gif[8] = gif[9] = char(0xFF);  // logical screen 65535 x 65535
  struct {
    const char* name;
    std::string bytes;
  } cases[] = {{"h.tga", tga}, {"h.qoi", qoi}, {"h.bmp", bmp}, {"h.gif", gif}, {"h.ppm", "P6\n100000 100000\n255\n"}};
  for (const auto& c : cases) {
    imgtest::writeOrDie(t.file(c.name), c.bytes);
    auto r = decodeImageFile(t.file(c.name), true, opts);
    EXPECT_FALSE(r) << c.name;
  }
}

}  // namespace
}  // namespace mq
