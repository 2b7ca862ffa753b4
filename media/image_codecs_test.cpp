#include "media/image_codecs.h"

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <array>
#include <csetjmp>
#include <cerrno>
#include <random>

#include <fcntl.h>
#include <unistd.h>

#include "base/digest.h"
#include "base/file.h"
#include "base/format.h"
#include "base/proc.h"
#include "base/str.h"
#include "media/image_testutil.h"

namespace mq {
namespace {

using imgtest::gradient;
using imgtest::solid;

using imgtest::pngSpec;
using imgtest::writePNG;

TEST(PngSuite, InterlacedRGB) {
  pngSpec s{9, 7, 8, PNG_COLOR_TYPE_RGB, true};
  std::vector<std::vector<uint8_t>> rows;
  for (int y = 0; y < 7; ++y) {
    std::vector<uint8_t> r;
    for (int x = 0; x < 9; ++x) r.insert(r.end(), {uint8_t(x * 20), uint8_t(y * 30), uint8_t(x + y)});
    rows.push_back(r);
  }
  auto d = decodePNG(writePNG(s, rows));
  ASSERT_TRUE(d) << d.error().text();
  picture p = toNRGBA(*d);
  ASSERT_EQ(p.w, 9);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 9; ++x) EXPECT_EQ(p.at(x, y), (rgbaColor{uint8_t(x * 20), uint8_t(y * 30), uint8_t(x + y), 255}));
}

TEST(PngSuite, PaletteWithTransparency) {
  pngSpec s{4, 1, 4, PNG_COLOR_TYPE_PALETTE};
  s.palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  s.trnsAlpha = {0, 128};  // entries past the list stay opaque
  // 4-bit indexes 0 1 2 1
  auto d = decodePNG(writePNG(s, {{0x01, 0x21}}));
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_TRUE(std::holds_alternative<picture>(*d));
  picture p = std::get<picture>(*d);
  EXPECT_EQ(p.at(0, 0), (rgbaColor{255, 0, 0, 0}));  // not premultiplied: colour kept under alpha 0
  EXPECT_EQ(p.at(1, 0), (rgbaColor{0, 255, 0, 128}));
  EXPECT_EQ(p.at(2, 0), (rgbaColor{0, 0, 255, 255}));
}

TEST(PngSuite, SixteenBitKeepsHighByte) {
  pngSpec s{2, 1, 16, PNG_COLOR_TYPE_RGB_ALPHA};
  // big-endian samples: 0x12FF 0x3400 0xAB80 0x8001 | 0xFFFF 0x0001 0x00FF 0x7F7F
  auto d = decodePNG(writePNG(s, {{0x12, 0xFF, 0x34, 0x00, 0xAB, 0x80, 0x80, 0x01, 0xFF, 0xFF, 0x00, 0x01, 0x00, 0xFF, 0x7F, 0x7F}}));
  ASSERT_TRUE(d) << d.error().text();
  picture p = std::get<picture>(*d);
  EXPECT_EQ(p.at(0, 0), (rgbaColor{0x12, 0x34, 0xAB, 0x80}));
  EXPECT_EQ(p.at(1, 0), (rgbaColor{0xFF, 0x00, 0x00, 0x7F}));
}

TEST(PngSuite, GreyKinds) {
  // 16-bit grey without transparency stays grey (high byte).
  auto g16 = decodePNG(writePNG(pngSpec(2, 1, 16, PNG_COLOR_TYPE_GRAY), {{0xC3, 0x01, 0x10, 0xFF}}));
  ASSERT_TRUE(g16);
  ASSERT_TRUE(std::holds_alternative<grayPicture>(*g16));
  EXPECT_EQ(std::get<grayPicture>(*g16).pix, (pixBuf{0xC3, 0x10}));
  // 2-bit grey widens to 8 bits.
  auto g2 = decodePNG(writePNG(pngSpec(4, 1, 2, PNG_COLOR_TYPE_GRAY), {{0x1B}}));  // 0 1 2 3
  ASSERT_TRUE(g2);
  EXPECT_EQ(std::get<grayPicture>(*g2).pix, (pixBuf{0, 85, 170, 255}));
  // Grey with alpha and grey with a tRNS value give RGBA.
  auto ga = decodePNG(writePNG(pngSpec(2, 1, 8, PNG_COLOR_TYPE_GRAY_ALPHA), {{100, 50, 200, 255}}));
  ASSERT_TRUE(ga);
  ASSERT_TRUE(std::holds_alternative<picture>(*ga));
  EXPECT_EQ(std::get<picture>(*ga).at(0, 0), (rgbaColor{100, 100, 100, 50}));
  pngSpec t{2, 1, 8, PNG_COLOR_TYPE_GRAY};
  t.trnsGrey = true;
  t.trnsValue = 7;
  auto gt = decodePNG(writePNG(t, {{7, 8}}));
  ASSERT_TRUE(gt);
  picture p = std::get<picture>(*gt);
  EXPECT_EQ(p.at(0, 0).a, 0);
  EXPECT_EQ(p.at(1, 0), (rgbaColor{8, 8, 8, 255}));
}

TEST(PngCodec, RoundTripAndHostileHeader) {
  picture p = gradient(31, 17, true);
  auto enc = encodePNG(p);
  ASSERT_TRUE(enc);
  auto dec = decodePNG(*enc);
  ASSERT_TRUE(dec);
  EXPECT_TRUE(imgtest::same(std::get<picture>(*dec), p));
  // An opaque picture is stored as RGB (colour type 2 at byte 25) and reads back the same.
  picture op = gradient(8, 8);
  auto rgb = encodePNG(op);
  ASSERT_TRUE(rgb);
  EXPECT_EQ((*rgb)[25], 2);
  EXPECT_TRUE(imgtest::same(toNRGBA(*decodePNG(*rgb)), op));
  // A header claiming 100000 x 100000 is refused before anything is allocated.
  std::string big = writePNG(pngSpec(1, 1, 8, PNG_COLOR_TYPE_GRAY), {{0}});
  big[16] = 0, big[17] = 1, big[18] = 0x86, big[19] = 0xA0;  // width 100000
  big[20] = 0, big[21] = 1, big[22] = 0x86, big[23] = 0xA0;
  auto r = decodePNG(big);
  ASSERT_FALSE(r);
  EXPECT_FALSE(decodePNG("\x89PNG\r\n\x1a\n garbage"));
  EXPECT_FALSE(decodePNG(enc->substr(0, enc->size() / 2)));
}

// Screenshot-sized pictures at the fastest level are deflated in bands; libpng and Pillow must read
// the joined stream back pixel for pixel, opaque (RGB) and with alpha, with a last band cut short.
TEST(PngCodec, FastestInBandsReadsBackExactly) {
  for (bool alpha : {false, true}) {
    picture p = picture::unset(1201, 1000);
    uint32_t seed = 7;
    for (int y = 0; y < p.h; ++y)
      for (int x = 0; x < p.w; ++x) {
        uint8_t* o = &p.pix[(size_t(y) * p.w + x) * 4];
        seed = seed * 1103515245 + 12345;
        bool noisy = (x / 100 + y / 100) % 2;
        o[0] = noisy ? uint8_t(seed >> 16) : uint8_t(x);
        o[1] = noisy ? uint8_t(seed >> 8) : uint8_t(y);
        o[2] = uint8_t(x ^ y);
        o[3] = alpha ? uint8_t(255 - (y & 0x3f)) : 255;
      }
    auto enc = encodePNG(p, pngLevel::Fastest);
    ASSERT_TRUE(enc) << enc.error().text();
    EXPECT_EQ((*enc)[25], alpha ? 6 : 2);
    auto dec = decodePNG(*enc);
    ASSERT_TRUE(dec) << dec.error().text();
    EXPECT_TRUE(imgtest::same(toNRGBA(*dec), p));
    if (::access("/usr/bin/python3", X_OK) != 0) continue;
    std::string file = ::testing::TempDir() + "/banded.png";
    ASSERT_TRUE(writeFile(file, *enc));
    auto r = runProcess({.argv = {"/usr/bin/python3", "-c",
                                  "import sys, hashlib\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
                                  "im.load()\nprint(hashlib.sha256(im.convert('RGBA').tobytes()).hexdigest())",
                                  file}});
    ASSERT_TRUE(r);
    if (r->status != 0 && r->errTail.find("No module named") != std::string::npos) continue;
    ASSERT_EQ(r->status, 0) << r->errTail;
    EXPECT_EQ(trimSpace(r->out), sha256Hex(std::string_view(reinterpret_cast<const char*>(p.pix.data()), p.pix.size())));
  }
}

TEST(JpegCodec, RoundTripGreyAndTruncation) {
  picture p(64, 48);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) p.set(x, y, {uint8_t(x * 4), uint8_t(y * 5), 128, 255});
  auto enc = encodeJPEG(p, 95);
  ASSERT_TRUE(enc);
  // No JFIF segment: the second marker is the quantisation table, not APP0.
  EXPECT_EQ(uint8_t((*enc)[2]), 0xFF);
  EXPECT_NE(uint8_t((*enc)[3]), 0xE0);
  auto dec = decodeJPEG(*enc);
  ASSERT_TRUE(dec);
  EXPECT_LT(imgtest::maxDiff(std::get<picture>(*dec), p), 12);
  grayPicture g(16, 16);
  for (size_t i = 0; i < g.pix.size(); ++i) g.pix[i] = uint8_t(i);
  auto genc = encodeJPEG(g, 90);
  ASSERT_TRUE(genc);
  auto gdec = decodeJPEG(*genc);
  ASSERT_TRUE(gdec);
  EXPECT_TRUE(std::holds_alternative<grayPicture>(*gdec));
  auto cut = decodeJPEG(enc->substr(0, enc->size() * 2 / 3));
  ASSERT_FALSE(cut);
  EXPECT_EQ(imgtest::errOf(cut), "unexpected end of data");
  EXPECT_FALSE(decodeJPEG("\xFF\xD8\xFF\xE0 nothing"));
}

// The rows of a picture decodePNG gives, in the layout pngRowReader gives them (RGB for opaque
// colour), read n at a time.
struct readRows {
  int w = 0, h = 0, channels = 0;
  std::vector<uint8_t> pix;
  std::string err;
};

readRows readInStrips(const std::string& path, int n) {
  readRows r;
  pngRowReader rd;
  if (Status st = rd.open(path); !st) return r.err = st.error().text(), r;
  r.w = rd.width(), r.h = rd.height(), r.channels = rd.channels();
  const size_t rowBytes = size_t(r.w) * r.channels;
  r.pix.resize(rowBytes * r.h);
  for (int y = 0; y < r.h; y += n) {
    std::vector<uint8_t*> rows;
    for (int i = y; i < std::min(r.h, y + n); ++i) rows.push_back(&r.pix[size_t(i) * rowBytes]);
    if (Status st = rd.read(rows.data(), int(rows.size())); !st) return r.err = st.error().text(), r;
  }
  if (Status st = rd.finish(); !st) r.err = st.error().text();
  return r;
}

TEST(PngRowReader, RowsAreDecodePNGsRows) {
  imgtest::TempDir t;
  struct kind {
    const char* name;
    pngSpec spec;
    int bytesPerPixel;  // in the file's rows
    int channels;       // as read
  };
  pngSpec trns{5, 9, 8, PNG_COLOR_TYPE_GRAY};
  trns.trnsGrey = true;
  trns.trnsValue = 7;
  pngSpec pal{5, 9, 8, PNG_COLOR_TYPE_PALETTE};
  for (int i = 0; i < 256; ++i) pal.palette.push_back({uint8_t(i), uint8_t(255 - i), uint8_t(i * 3)});
  const kind kinds[] = {
      {"RGB", {5, 9, 8, PNG_COLOR_TYPE_RGB}, 3, 3},
      {"RGBA", {5, 9, 8, PNG_COLOR_TYPE_RGB_ALPHA}, 4, 4},
      {"16-bit RGB", {5, 9, 16, PNG_COLOR_TYPE_RGB}, 6, 3},
      {"grey", {5, 9, 8, PNG_COLOR_TYPE_GRAY}, 1, 1},
      {"grey and alpha", {5, 9, 8, PNG_COLOR_TYPE_GRAY_ALPHA}, 2, 4},
      {"grey with a transparent value", trns, 1, 4},
      {"palette", pal, 1, 3},
  };
  for (const kind& k : kinds) {
    SCOPED_TRACE(k.name);
    std::vector<std::vector<uint8_t>> rows(9, std::vector<uint8_t>(size_t(5) * k.bytesPerPixel));
    uint32_t seed = 3;
    for (auto& r : rows)
      for (auto& b : r) b = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
    const std::string png = writePNG(k.spec, rows);
    imgtest::writeOrDie(t.file("k.png"), png);
    auto whole = decodePNG(png);
    ASSERT_TRUE(whole);
    // decodePNG's opaque colour has its alpha filled in; the reader leaves it out.
    std::vector<uint8_t> want;
    if (auto* g = std::get_if<grayPicture>(&*whole)) want.assign(g->pix.begin(), g->pix.end());
    else
      for (size_t i = 0; i < std::get<picture>(*whole).pix.size(); ++i)
        if (k.channels == 4 || i % 4 != 3) want.push_back(std::get<picture>(*whole).pix[i]);
    for (int n : {1, 4, 9}) {
      readRows r = readInStrips(t.file("k.png"), n);
      ASSERT_EQ(r.err, "");
      EXPECT_EQ(r.w, 5);
      EXPECT_EQ(r.h, 9);
      EXPECT_EQ(r.channels, k.channels);
      EXPECT_EQ(r.pix, want);
    }
  }
}

TEST(PngRowReader, RefusesInterlacedAndFailsOnDamage) {
  imgtest::TempDir t;
  std::vector<std::vector<uint8_t>> rows(64, std::vector<uint8_t>(64 * 3));
  uint32_t seed = 11;
  for (auto& r : rows)
    for (auto& b : r) b = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
  imgtest::writeOrDie(t.file("i.png"), writePNG(pngSpec(64, 64, 8, PNG_COLOR_TYPE_RGB, true), rows));
  EXPECT_NE(readInStrips(t.file("i.png"), 8).err, "");
  const std::string png = writePNG(pngSpec(64, 64, 8, PNG_COLOR_TYPE_RGB), rows);
  imgtest::writeOrDie(t.file("cut.png"), png.substr(0, png.size() / 2));
  EXPECT_EQ(readInStrips(t.file("cut.png"), 8).err, imgtest::errOf(decodePNG(png.substr(0, png.size() / 2))));
  imgtest::writeOrDie(t.file("noend.png"), png.substr(0, png.size() - 12));
  EXPECT_EQ(readInStrips(t.file("noend.png"), 8).err, "unexpected end of data");
  imgtest::writeOrDie(t.file("not.png"), "\x89PNG\r\n\x1a\nbroken");
  EXPECT_NE(readInStrips(t.file("not.png"), 8).err, "");
  EXPECT_NE(readInStrips(t.file("missing.png"), 8).err, "");
}

// The rows of a picture written n at a time, in the layout given (1, 3 or 4 bytes a pixel).
Result<std::string> writeInStrips(const std::string& path, const std::vector<uint8_t>& pix, int w, int h, int channels,
                                  int quality, int n) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("open");
  Status st;
  {
    jpegRowWriter wr(fd, path);
    st = wr.start(w, h, channels, quality);
    for (int y = 0; y < h && st; y += n) {
      std::vector<const uint8_t*> rows;
      for (int i = y; i < std::min(h, y + n); ++i) rows.push_back(&pix[size_t(i) * w * channels]);
      st = wr.write(rows.data(), int(rows.size()));
    }
    if (st) st = wr.finish();
  }
  ::close(fd);
  if (!st) return std::unexpected(st.error());
  return readFile(path);
}

TEST(JpegRowWriter, WritesEncodeJPEGsBytes) {
  imgtest::TempDir t;
  picture p = picture::unset(77, 41);
  uint32_t seed = 5;
  for (auto& b : p.pix) b = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
  std::vector<uint8_t> rgba(p.pix.begin(), p.pix.end()), rgb, grey;
  for (size_t i = 0; i < rgba.size(); ++i)
    if (i % 4 != 3) rgb.push_back(rgba[i]);
  grayPicture g = toGray(p);
  grey.assign(g.pix.begin(), g.pix.end());
  for (int quality : {90, 40}) {
    const std::string colour = *encodeJPEG(p, quality), mono = *encodeJPEG(g, quality);
    for (int n : {1, 16, 41}) {
      SCOPED_TRACE(sfmt("quality %d, %d rows at a time", quality, n));
      EXPECT_TRUE(writeInStrips(t.file("a.jpg"), rgba, 77, 41, 4, quality, n).value_or("") == colour);
      // The colour conversion never reads alpha: RGB rows give the same file.
      EXPECT_TRUE(writeInStrips(t.file("b.jpg"), rgb, 77, 41, 3, quality, n).value_or("") == colour);
      EXPECT_TRUE(writeInStrips(t.file("c.jpg"), grey, 77, 41, 1, quality, n).value_or("") == mono);
    }
  }
  EXPECT_EQ(imgtest::errOf(writeInStrips(t.file("d.jpg"), rgb, 70000, 1, 3, 90, 1)), "image size not supported by JPEG");
  // A write that fails names the file.
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  jpegRowWriter wr(fd, "/dev/full");
  Status st = wr.start(77, 41, 3, 90);
  for (int y = 0; y < 41 && st; ++y) {
    const uint8_t* row = &rgb[size_t(y) * 77 * 3];
    st = wr.write(&row, 1);
  }
  if (st) st = wr.finish();
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), sysError("write /dev/full", ENOSPC).text());
}

TEST(TiffCodec, RoundTrips) {
  picture p = gradient(33, 21, true);
  auto enc = encodeTIFF(p);
  ASSERT_TRUE(enc) << enc.error().text();
  auto dec = decodeTIFF(*enc);
  ASSERT_TRUE(dec) << dec.error().text();
  EXPECT_TRUE(imgtest::same(std::get<picture>(*dec), p));  // unassociated alpha, exact colours
  picture op = gradient(10, 300);
  EXPECT_TRUE(imgtest::same(toNRGBA(*decodeTIFF(*encodeTIFF(op))), op));
  grayPicture g(7, 5);
  for (size_t i = 0; i < g.pix.size(); ++i) g.pix[i] = uint8_t(i * 7);
  auto gdec = decodeTIFF(*encodeTIFF(g));
  ASSERT_TRUE(gdec);
  ASSERT_TRUE(std::holds_alternative<grayPicture>(*gdec));
  EXPECT_EQ(std::get<grayPicture>(*gdec).pix, g.pix);
  EXPECT_FALSE(decodeTIFF(std::string("II*\0\x08\0\0\0\0\0", 10)));
  EXPECT_FALSE(decodeTIFF(enc->substr(0, 40)));
}

TEST(TiffCodec, TiledFileThroughTheRGBAReader) {
  imgtest::TempDir t;
  const std::string path = t.file("tiled.tif");
  picture p = gradient(40, 24, true);
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 40);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 24);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  uint16_t ex[] = {EXTRASAMPLE_UNASSALPHA};
  TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, ex);
  TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
  TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
  std::vector<uint8_t> tile(16 * 16 * 4);
  for (int ty = 0; ty < 24; ty += 16)
    for (int tx = 0; tx < 40; tx += 16) {
      std::fill(tile.begin(), tile.end(), 0);
      for (int y = 0; y < 16 && ty + y < 24; ++y)
        for (int x = 0; x < 16 && tx + x < 40; ++x)
          for (int c = 0; c < 4; ++c) tile[(y * 16 + x) * 4 + c] = p.row(ty + y)[(tx + x) * 4 + c];
      ASSERT_GE(TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0), 0);
    }
  TIFFClose(tif);
  auto d = decodeTIFF(imgtest::slurpFile(path));
  ASSERT_TRUE(d) << d.error().text();
  picture q = std::get<picture>(*d);
  ASSERT_EQ(q.w, 40);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 40; ++x) {
      rgbaColor a = p.at(x, y), b = q.at(x, y);
      EXPECT_EQ(a.a, b.a);
      if (a.a >= 128) {
        // Premultiplied inside the library and back: a rounding step at most.
        EXPECT_NEAR(a.r, b.r, 2);
        EXPECT_NEAR(a.g, b.g, 2);
        EXPECT_NEAR(a.b, b.b, 2);
      }
    }
}

// Tiled files as the common tools write them, in each compression, read as PIL reads them.
TEST(TiffCodec, TiledFilesFromRealTools) {
  const std::string tiffcp = imgtest::toolPath("/usr/bin/tiffcp"), convert = imgtest::toolPath("/usr/bin/convert");
  if (tiffcp.empty() || convert.empty()) GTEST_SKIP() << "tiffcp (libtiff-tools) or ImageMagick is not installed";
  if (imgtest::pilPython().empty()) GTEST_SKIP() << "python3 with PIL is not installed";
  imgtest::TempDir t;
  const picture rgba = gradient(37, 29, true), rgb = gradient(37, 29);
  grayPicture grey(37, 29);
  for (size_t i = 0; i < grey.pix.size(); ++i) grey.pix[i] = uint8_t(i * 7);
  imgtest::writeOrDie(t.file("rgba.tif"), *encodeTIFF(rgba));
  imgtest::writeOrDie(t.file("rgb.tif"), *encodeTIFF(rgb));
  imgtest::writeOrDie(t.file("grey.tif"), *encodeTIFF(grey));
  struct row {
    std::string name;
    std::vector<std::string> argv;
    picture want;  // the exact pixels, or none for a lossy file (then PIL's, nearly)
  };
  std::vector<row> rows;
  for (std::string c : {"none", "lzw", "zip", "packbits"}) {
    rows.push_back({"rgba-" + c, {tiffcp, "-t", "-w", "16", "-l", "16", "-c", c, t.file("rgba.tif")}, rgba});
    rows.push_back({"grey-" + c, {tiffcp, "-t", "-w", "32", "-l", "16", "-c", c, t.file("grey.tif")}, toNRGBA(grey)});
  }
  rows.push_back({"rgb-jpeg", {tiffcp, "-t", "-w", "16", "-l", "16", "-c", "jpeg", t.file("rgb.tif")}, {}});
  rows.push_back({"im-none", {convert, t.file("rgba.tif"), "-define", "tiff:tile-geometry=16x16", "-compress", "None"}, rgba});
  rows.push_back({"im-16bit", {convert, t.file("rgb.tif"), "-depth", "16", "-define", "tiff:tile-geometry=16x16",
                               "-compress", "None"}, rgb});
  rows.push_back({"im-palette", {convert, t.file("rgb.tif"), "-colors", "16", "-type", "Palette", "-define",
                                 "tiff:tile-geometry=16x16", "-compress", "None"}, {}});
  for (auto& r : rows) {
    const std::string out = t.file(r.name + ".tif");
    r.argv.push_back(r.argv[0] == convert ? "TIFF:" + out : out);
    auto made = runProcess(ProcSpec{.argv = r.argv});
    ASSERT_TRUE(made && made->status == 0) << r.name << ": " << (made ? made->errTail : made.error().text());
    const std::string bytes = imgtest::slurpFile(out);
    ASSERT_TRUE(bytes.find("\x42\x01") != std::string::npos || bytes.find("\x01\x42") != std::string::npos) << r.name;
    auto d = decodeTIFF(bytes);
    ASSERT_TRUE(d) << r.name << ": " << d.error().text();
    const picture got = toNRGBA(*d), pil = imgtest::pilPixels(out);
    ASSERT_EQ(pil.w, 37) << r.name << ": PIL could not read it";
    if (r.want.w) {
      EXPECT_TRUE(imgtest::same(got, r.want)) << r.name << " differs by " << imgtest::maxDiff(got, r.want);
      EXPECT_EQ(imgtest::maxDiff(pil, r.want), 0) << r.name << ": PIL sees other pixels";
    } else {
      EXPECT_LE(imgtest::maxDiff(got, pil), r.name == "rgb-jpeg" ? 6 : 0) << r.name;
    }
  }
}

// A little-endian RGB TIFF, uncompressed, whose tiles (or one-row strips) all point at one block.
std::string sharedBlockTIFF(uint32_t w, uint32_t h, bool tiled, uint32_t side = 16) {
  const uint32_t across = (w + side - 1) / side, down = (h + side - 1) / side;
  const uint32_t n = tiled ? across * down : h;
  const std::string block(tiled ? side * side * 3 : w * 3, '\x50');
  std::string s("II*\0\0\0\0\0", 8);
  auto u16 = [&](uint16_t v) { s += char(v), s += char(v >> 8); };
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) s += char(v >> (8 * i)); };
  const uint32_t blockAt = 8, bpsAt = blockAt + uint32_t(block.size()), offsAt = bpsAt + 6, countsAt = offsAt + 4 * n,
                 ifdAt = countsAt + 4 * n;
  s += block;
  u16(8), u16(8), u16(8);
  for (uint32_t i = 0; i < n; ++i) u32(blockAt);
  for (uint32_t i = 0; i < n; ++i) u32(uint32_t(block.size()));
  std::vector<std::array<uint32_t, 4>> tags = {{256, 4, 1, w}, {257, 4, 1, h}, {258, 3, 3, bpsAt}, {259, 3, 1, 1},
                                               {262, 3, 1, 2}};
  if (!tiled) tags.push_back({273, 4, n, offsAt});
  tags.push_back({277, 3, 1, 3});
  if (!tiled) tags.push_back({278, 4, 1, 1}), tags.push_back({279, 4, n, countsAt});
  tags.push_back({284, 3, 1, 1});
  if (tiled)
    for (std::array<uint32_t, 4> e : std::vector<std::array<uint32_t, 4>>{
             {322, 4, 1, side}, {323, 4, 1, side}, {324, 4, n, offsAt}, {325, 4, n, countsAt}})
      tags.push_back(e);
  u16(uint16_t(tags.size()));
  for (const auto& e : tags) {
    u16(uint16_t(e[0])), u16(uint16_t(e[1])), u32(e[2]);
    if (e[1] == 3 && e[2] == 1) u16(uint16_t(e[3])), u16(0);
    else u32(e[3]);
  }
  u32(0);
  for (int i = 0; i < 4; ++i) s[4 + i] = char(ifdAt >> (8 * i));
  return s;
}

// Tiles or strips that all share one block fill the picture with one block's worth of data: a
// size beyond what the distinct bytes can fill is refused before the pixels are allocated. Within
// the allowance such a file still reads.
TEST(TiffCodec, SharedBlocksJustifyOneBlock) {
  for (bool tiled : {true, false}) {
    auto small = decodeTIFF(sharedBlockTIFF(64, 48, tiled));
    ASSERT_TRUE(small) << tiled << ": " << small.error().text();
    EXPECT_EQ(toNRGBA(*small).at(63, 47), (rgbaColor{0x50, 0x50, 0x50, 255}));
  }
  EXPECT_EQ(imgtest::errOf(decodeTIFF(sharedBlockTIFF(20000, 20000, true, 256))),
            "20000 by 20000 pixels is more than the 16777216 that 196608 bytes of TIFF image data can fill");
  EXPECT_EQ(imgtest::errOf(decodeTIFF(sharedBlockTIFF(20000, 20000, false))),
            "20000 by 20000 pixels is more than the 16777216 that 60000 bytes of TIFF image data can fill");
}

// Where a JPEG stream (a strip, a tile, or the shared tables) keeps what a decoder checks: marker
// codes, length fields and table numbers; and where its entropy-coded data lies.
struct jpegLayout {
  std::vector<size_t> markers, lengths, tableIds;
  size_t dataFrom = 0, dataTo = 0;  // the scan's data, empty in the tables
};

jpegLayout layoutOf(std::string_view d, size_t base) {
  jpegLayout l;
  auto b = [&](size_t i) { return i < d.size() ? uint8_t(d[i]) : 0u; };
  size_t p = 2;
  l.markers.push_back(base + 1);
  while (p + 4 <= d.size() && b(p) == 0xFF) {
    const unsigned m = b(p + 1);
    if (m == 0xD9) break;
    const size_t len = size_t(b(p + 2)) << 8 | b(p + 3);
    l.markers.push_back(base + p + 1);
    l.lengths.push_back(base + p + 2);
    if (m == 0xDB)
      for (size_t q = p + 4; q < p + 2 + len; q += 1 + 64 * ((b(q) >> 4) ? 2 : 1)) l.tableIds.push_back(base + q);
    if (m == 0xC4)
      for (size_t q = p + 4; q + 17 <= p + 2 + len;) {
        l.tableIds.push_back(base + q);
        size_t n = 0;
        for (int i = 1; i <= 16; ++i) n += b(q + i);
        q += 17 + n;
      }
    if (m == 0xC0 || m == 0xC1)
      for (unsigned i = 0; i < b(p + 9); ++i) l.tableIds.push_back(base + p + 12 + 3 * i);
    if (m == 0xDA) {
      for (unsigned i = 0; i < b(p + 4); ++i) l.tableIds.push_back(base + p + 6 + 2 * i);
      l.dataFrom = base + p + 2 + len;
      l.dataTo = base + d.size() - 2;
      break;
    }
    p += 2 + len;
  }
  return l;
}

// The byte ranges of a TIFF's strips or tiles and of its shared JPEG tables, as libtiff reads them.
std::vector<std::pair<size_t, size_t>> jpegPieces(const std::string& path, const std::string& bytes) {
  std::vector<std::pair<size_t, size_t>> out;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return out;
  const uint32_t n = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  for (uint32_t i = 0; i < n; ++i) out.push_back({TIFFGetStrileOffset(tif, i), TIFFGetStrileByteCount(tif, i)});
  uint32_t count = 0;
  void* tables = nullptr;
  if (TIFFGetField(tif, TIFFTAG_JPEGTABLES, &count, &tables) && count > 0) {
    const size_t at = bytes.find(std::string_view(static_cast<const char*>(tables), count));
    if (at != std::string::npos) out.push_back({at, count});
  }
  TIFFClose(tif);
  return out;
}

// Random damage of every kind libjpeg can see, to the JPEG data of tiled and striped files, in a
// strip, a tile or the shared tables: a marker code or a length changed, a table number that no
// table has, the scan's data cut short by an end mark or overwritten by a run of random bytes. Each
// file is refused, or, where the damage touched nothing that is decoded, read exactly as the
// undamaged one: never a picture with a piece repeated, left out or made up. (Damage that leaves a
// valid stream of another picture, a quantiser value or a coefficient's bit, no reader can see.)
TEST(TiffCodec, DamagedJpegDataIsRefused) {
  const std::string tiffcp = imgtest::toolPath("/usr/bin/tiffcp");
  if (tiffcp.empty()) GTEST_SKIP() << "tiffcp (libtiff-tools) is not installed";
  imgtest::TempDir t;
  picture src(64, 48);  // smooth, so that JPEG keeps it close
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) src.set(x, y, {uint8_t(x * 4), uint8_t(y * 5), uint8_t((x + y) * 2), 255});
  imgtest::writeOrDie(t.file("src.tif"), *encodeTIFF(src));
  struct layout {
    std::string name;
    std::vector<std::string> args;
  } layouts[] = {
      {"tiles-ycbcr", {"-t", "-w", "32", "-l", "32", "-c", "jpeg"}},
      {"tiles-rgb", {"-t", "-w", "32", "-l", "16", "-c", "jpeg:r"}},
      {"strips-ycbcr", {"-r", "16", "-c", "jpeg"}},
      {"strips-rgb", {"-r", "8", "-c", "jpeg:r"}},
  };
  std::mt19937 rng(4711);
  for (const auto& l : layouts) {
    const std::string file = t.file(l.name + ".tif");
    std::vector<std::string> argv = {tiffcp};
    argv.insert(argv.end(), l.args.begin(), l.args.end());
    argv.insert(argv.end(), {t.file("src.tif"), file});
    auto made = runProcess(ProcSpec{.argv = argv});
    ASSERT_TRUE(made && made->status == 0) << l.name << ": " << (made ? made->errTail : made.error().text());
    const std::string bytes = imgtest::slurpFile(file);
    auto whole = decodeTIFF(bytes);
    ASSERT_TRUE(whole) << l.name << ": " << whole.error().text();
    const picture want = toNRGBA(*whole);
    ASSERT_LE(imgtest::maxDiff(want, src), 64) << l.name;  // lossy, most at the partial tiles
    std::vector<jpegLayout> pieces;
    for (const auto& [at, len] : jpegPieces(file, bytes)) {
      ASSERT_LE(at + len, bytes.size()) << l.name;
      pieces.push_back(layoutOf(std::string_view(bytes).substr(at, len), at));
    }
    ASSERT_GE(pieces.size(), 4u) << l.name;
    int refused = 0, same = 0;
    for (int k = 0; k < 150; ++k) {
      const jpegLayout& p = pieces[rng() % pieces.size()];
      std::string bad = bytes;
      auto pick = [&](const std::vector<size_t>& v) { return v[rng() % v.size()]; };
      std::string what;
      const unsigned kind = p.dataTo > p.dataFrom ? rng() % 5 : rng() % 3;
      if (kind == 0) {
        const size_t i = pick(p.markers);
        bad[i] = char(uint8_t(bad[i]) ^ (1 + rng() % 255));
        what = sfmt("marker at %d changed", i);
      } else if (kind == 1) {
        const size_t i = pick(p.lengths);
        bad[i] = char(uint8_t(bad[i]) + 1 + rng() % 255);
        what = sfmt("length at %d changed", i);
      } else if (kind == 2) {
        const size_t i = pick(p.tableIds);
        bad[i] = char((uint8_t(bad[i]) & 0xF0) | (4 + rng() % 12));
        what = sfmt("table number at %d changed", i);
      } else if (kind == 3) {
        const size_t i = p.dataFrom + rng() % (p.dataTo - p.dataFrom);
        bad[i] = '\xFF', bad[i + 1] = '\xD9';
        what = sfmt("data cut at %d", i);
      } else {
        const size_t n = std::min<size_t>(16 + rng() % 49, p.dataTo - p.dataFrom);
        const size_t i = p.dataFrom + rng() % (p.dataTo - p.dataFrom - n + 1);
        for (size_t j = 0; j < n; ++j) bad[i + j] = char(rng());
        what = sfmt("%d bytes of data from %d overwritten", n, i);
      }
      auto d = decodeTIFF(bad);
      if (!d) {
        ++refused;
        EXPECT_FALSE(d.error().text().empty());
        continue;
      }
      ++same;
      EXPECT_TRUE(imgtest::same(toNRGBA(*d), want)) << l.name << ", " << what << ": read as another picture";
    }
    EXPECT_GT(refused, 100) << l.name;
    RecordProperty(l.name, sfmt("%d refused, %d read as before", refused, same));
  }
}

TEST(WebpCodec, LosslessKeepsColourUnderClearAlpha) {
  picture p = gradient(25, 19, true);
  auto enc = encodeWEBP(p);
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->substr(12, 4), "VP8L");
  auto dec = decodeWEBP(*enc);
  ASSERT_TRUE(dec);
  EXPECT_TRUE(imgtest::same(*dec, p));
  EXPECT_FALSE(decodeWEBP("RIFF\x10\0\0\0WEBPVP8L\0\0\0\0"));
}

// A lossless header may claim the format's largest picture over a few bytes of codes that cost
// nothing: refused before either copy of its pixels is allocated, naming the limit.
TEST(WebpCodec, ClaimsBeyondTheirDataAreRefused) {
  std::string enc = *encodeWEBP(solid(3, 2, {10, 200, 30, 255}));
  ASSERT_EQ(enc.substr(12, 4), "VP8L");
  ASSERT_EQ(uint8_t(enc[20]), 0x2F);
  auto header = [&](uint32_t w, uint32_t h) {
    std::string e = enc;
    uint32_t v = uint8_t(e[21]) | uint8_t(e[22]) << 8 | uint8_t(e[23]) << 16 | uint32_t(uint8_t(e[24])) << 24;
    v = (v & 0xF0000000u) | (w - 1) | (h - 1) << 14;
    for (int i = 0; i < 4; ++i) e[21 + i] = char(v >> (8 * i));
    return e;
  };
  EXPECT_EQ(imgtest::errOf(decodeWEBP(header(16383, 16383))),
            sfmt("16383 by 16383 pixels is more than the 16777216 that %d bytes of WebP data can fill", enc.size()));
  // Within the allowance the same codes fill the whole claim, as they cost nothing.
  auto within = decodeWEBP(header(4096, 4096));
  ASSERT_TRUE(within) << within.error().text();
  EXPECT_EQ(within->at(4095, 4095), (rgbaColor{10, 200, 30, 255}));
}

TEST(BmpCodec, RoundTripsAndLayouts) {
  picture p = gradient(13, 9);
  auto enc = encodeBMP(p);
  ASSERT_TRUE(enc);
  EXPECT_EQ((*enc)[28], 24);
  auto dec = decodeBMP(*enc);
  ASSERT_TRUE(dec);
  EXPECT_TRUE(imgtest::same(*dec, p));
  grayPicture g(5, 3);
  for (size_t i = 0; i < g.pix.size(); ++i) g.pix[i] = uint8_t(i * 17);
  auto genc = encodeBMP(g);
  ASSERT_TRUE(genc);
  EXPECT_EQ((*genc)[28], 8);
  EXPECT_TRUE(imgtest::same(*decodeBMP(*genc), toNRGBA(g)));
  // A top-down 32-bit bit-field image with an alpha mask.
  std::string v("BM\0\0\0\0\0\0\0\0\x46\0\0\0\x38\0\0\0\x02\0\0\0\xFF\xFF\xFF\xFF\x01\0\x20\0\x03\0\0\0", 34);
  v += std::string(20, '\0');
  v += std::string("\0\0\xFF\0\0\xFF\0\0\xFF\0\0\0\0\0\0\xFF", 16);  // R G B A masks
  v += std::string("\x01\x02\x03\x80\x04\x05\x06\xFF", 8);            // BGRA, rows top-down
  auto b = decodeBMP(v);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->at(0, 0), (rgbaColor{3, 2, 1, 0x80}));
  EXPECT_EQ(b->at(1, 0), (rgbaColor{6, 5, 4, 255}));
  EXPECT_FALSE(decodeBMP(enc->substr(0, 60)));
  // Claimed size beyond the pixel bound.
  std::string huge = *enc;
  huge[18] = 0, huge[19] = 0, huge[20] = 0, huge[21] = 0x7F;
  auto r = decodeBMP(huge);
  ASSERT_FALSE(r);
}

// A file's pixels as ImageMagick reads them, or a picture without pixels.
picture magickPixels(const std::string& convert, const std::string& file, int w, int h) {
  auto r = runProcess(ProcSpec{.argv = {convert, file, "-depth", "8", "RGBA:-"}});
  picture p;
  if (!r || r->status != 0 || r->out.size() != size_t(w) * h * 4) {
    ADD_FAILURE() << file << ": " << (r ? r->errTail + " size " + std::to_string(r->out.size()) : r.error().text());
    return p;
  }
  p = picture::unset(w, h);
  std::memcpy(p.pix.data(), r->out.data(), p.pix.size());
  return p;
}

// A BMP of the given depth and compression around run-length data, with a four-colour palette.
std::string rleBMP(int w, int h, int bpp, int compression, std::string_view data) {
  std::string s = "BM";
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) s += char(v >> (8 * i)); };
  auto u16 = [&](uint16_t v) { s += char(v), s += char(v >> 8); };
  const uint32_t offset = 14 + 40 + 4 * 4;
  u32(uint32_t(offset + data.size())), u32(0), u32(offset);
  u32(40), u32(uint32_t(w)), u32(uint32_t(h)), u16(1), u16(uint16_t(bpp)), u32(uint32_t(compression));
  u32(uint32_t(data.size())), u32(2835), u32(2835), u32(4), u32(0);
  s += std::string("\x10\x20\x30\0\x00\x00\xFF\0\x00\xFF\x00\0\xFF\x00\x00\0", 16);  // BGR0: index 0 is 30 20 10
  return s + std::string(data);
}

// Run-length bitmaps read as ImageMagick reads them: its own RLE8 files, and RLE4 and RLE8 data
// with every kind of record.
TEST(BmpCodec, RunLengthAsImageMagickReadsIt) {
  const std::string convert = imgtest::toolPath("/usr/bin/convert");
  if (convert.empty()) GTEST_SKIP() << "ImageMagick is not installed";
  imgtest::TempDir t;
  struct row {
    std::string name, bytes;
  };
  std::vector<row> rows;
  for (std::string kind : {"BMP3", "BMP"}) {
    const std::string out = t.file("im-" + kind + ".bmp");
    auto made = runProcess(ProcSpec{.argv = {convert, "-size", "37x29", "gradient:red-blue", "-colors", "200", "-type",
                                             "Palette", "-compress", "RLE", kind + ":" + out}});
    ASSERT_TRUE(made && made->status == 0) << (made ? made->errTail : made.error().text());
    rows.push_back({"im-" + kind, imgtest::slurpFile(out)});
  }
  // 7 x 5, bottom row first: runs, absolute runs of odd length (padded), ends of line, deltas
  // over pixels, and a run past its row's end, which goes on in the next row.
  const std::string rle8("\x03\x01\x00\x03\x02\x03\x01\x00\x00\x00"
                         "\x02\x02\x00\x02\x03\x01\x01\x03\x00\x00"
                         "\x09\x02\x00\x00"
                         "\x00\x02\x03\x00\x02\x01\x00\x00\x00\x01", 34);
  const std::string rle4("\x05\x12\x00\x00"
                         "\x00\x05\x31\x23\x10\x00\x00\x00"
                         "\x01\x20\x00\x02\x03\x01\x02\x33\x00\x00"
                         "\x04\x21\x00\x00\x00\x01", 28);
  rows.push_back({"rle8", rleBMP(7, 5, 8, 1, rle8)});
  rows.push_back({"rle4", rleBMP(7, 5, 4, 2, rle4)});
  for (const auto& r : rows) {
    ASSERT_EQ(r.bytes[30], r.name.starts_with("rle4") ? 2 : 1) << r.name;
    const std::string file = t.file(r.name + ".bmp");
    imgtest::writeOrDie(file, r.bytes);
    auto d = decodeBMP(r.bytes);
    ASSERT_TRUE(d) << r.name << ": " << d.error().text();
    const picture im = magickPixels(convert, file, d->w, d->h);
    ASSERT_EQ(im.w, d->w) << r.name << ": ImageMagick could not read it";
    EXPECT_EQ(imgtest::maxDiff(*d, im), 0) << r.name;
  }
  // The end of the bitmap with rows left: they keep index 0.
  auto early = decodeBMP(rleBMP(2, 2, 8, 1, std::string("\x02\x01\x00\x01", 4)));
  ASSERT_TRUE(early);
  EXPECT_EQ(early->at(0, 1), (rgbaColor{255, 0, 0, 255}));
  EXPECT_EQ(early->at(1, 0), (rgbaColor{0x30, 0x20, 0x10, 255}));
  // Data that stops with rows still open is truncated, as is an absolute run cut short.
  EXPECT_EQ(imgtest::errOf(decodeBMP(rleBMP(7, 5, 8, 1, rle8.substr(0, 10)))), "BMP is truncated");
  EXPECT_EQ(imgtest::errOf(decodeBMP(rleBMP(7, 5, 8, 1, rle8.substr(0, 6)))), "BMP is truncated");
  EXPECT_EQ(imgtest::errOf(decodeBMP(rleBMP(7, 5, 4, 1, rle4))), "unsupported BMP compression");
}

// Run-length data fills at most 255 pixels for 2 bytes; ends of line or of the bitmap and deltas
// skip any number for nothing. A header claiming more than the data can fill is refused before a
// pixel is allocated, whatever skips the data holds.
TEST(BmpCodec, RunLengthClaimsBeyondTheirDataAreRefused) {
  const std::string end("\0\1", 2);
  // 255 rows up, again and again: a delta escape.
  std::string deltas;
  for (int i = 0; i < 64; ++i) deltas += std::string("\xFF\x01\x00\x02\x00\xFF", 6);
  deltas += end;
  struct row {
    int w, h, bpp;
    std::string data, error;
  } rows[] = {
      {20000, 20000, 8, end, "20000 by 20000 pixels is more than the 16777216 that 2 bytes of run-length data can fill"},
      {20000, 20000, 4, end, "20000 by 20000 pixels is more than the 16777216 that 2 bytes of run-length data can fill"},
      {16384, 16384, 8, deltas, "16384 by 16384 pixels is more than the 16777216 that 386 bytes of run-length data can fill"},
      // A sparse picture of modest size still reads, its skipped pixels index 0.
      {4096, 4096, 8, end, ""},
      {4097, 4096, 8, end, "4097 by 4096 pixels is more than the 16777216 that 2 bytes of run-length data can fill"},
  };
  for (const row& r : rows) {
    auto d = decodeBMP(rleBMP(r.w, r.h, r.bpp, r.bpp == 8 ? 1 : 2, r.data));
    if (r.error.empty()) {
      ASSERT_TRUE(d) << r.w << " x " << r.h << ": " << d.error().text();
      EXPECT_EQ(d->at(r.w - 1, 0), (rgbaColor{0x30, 0x20, 0x10, 255}));
    } else {
      EXPECT_EQ(imgtest::errOf(d), r.error) << r.w << " x " << r.h;
    }
  }
  // 20,000,000 pixels need 156,863 bytes of data: one byte fewer is refused, with the count.
  const int w = 5000, h = 4000;
  std::string runs;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; x += 255) runs += char(std::min(255, w - x)), runs += char(y % 4);
    runs += std::string("\0\0", 2);
  }
  runs += end;
  ASSERT_GT(runs.size(), 156863u);
  auto full = decodeBMP(rleBMP(w, h, 8, 1, runs));
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->at(4999, 0), (rgbaColor{0, 0, 255, 255}));  // row 3999 from the bottom: index 3
  std::string padded = end + std::string(156861, '\0');
  EXPECT_TRUE(decodeBMP(rleBMP(w, h, 8, 1, padded)));
  padded.pop_back();
  EXPECT_EQ(imgtest::errOf(decodeBMP(rleBMP(w, h, 8, 1, padded))),
            "5000 by 4000 pixels is more than the 19999905 that 156862 bytes of run-length data can fill");
}

TEST(GifCodec, WritesAndReadsFrames) {
  palettedPicture a{2, 2, {0, 1, 1, 0}, {{0, 0, 0, 0}, {255, 0, 0, 255}}};
  palettedPicture b{2, 2, {2, 2, 2, 1}, {{0, 0, 0, 0}, {0, 255, 0, 255}, {0, 0, 255, 255}}};
  auto enc = encodeGIFFrames({{a, 10, 2}, {b, 25, 2}}, 0);
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->substr(0, 6), "GIF89a");
  EXPECT_NE(enc->find("NETSCAPE2.0"), std::string::npos);
  auto dec = decodeGIF(*enc);
  ASSERT_TRUE(dec) << dec.error().text();
  ASSERT_EQ(dec->frames.size(), 2u);
  EXPECT_EQ(dec->delay, (std::vector<int>{10, 25}));
  EXPECT_EQ(dec->disposal, (std::vector<int>{2, 2}));
  EXPECT_EQ(dec->loopCount, 0);
  EXPECT_EQ(dec->frames[0].palette[0].a, 0);
  EXPECT_EQ(dec->frames[1].palette[2], (rgbaColor{0, 0, 255, 255}));
  EXPECT_EQ(dec->frames[1].index, b.index);
  // One frame: no loop extension.
  EXPECT_EQ(encodeGIFFrames({{a, 10, 2}}, 0)->find("NETSCAPE2.0"), std::string::npos);
  auto cut = decodeGIF(enc->substr(0, 20));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text().substr(0, 5), "gif: ");
}

}  // namespace
}  // namespace mq
