/*
 * Checks how pictures are recognised, measured, bounded and located, mostly through
 * dxImageFromBytes and dxLoadImage, where a refusal shows as a null pointer. Bare headers without
 * pixel data are enough to give a type and a size. They go in as raw bytes, inside data URIs, and
 * as files in a temporary folder that the test makes and removes itself.
 */
#include "docmodel/images.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "base/base64.h"
#include "base/file.h"
#include "base/path.h"

namespace mq {
namespace {

// The length is passed because the bytes hold NULs, at which a plain literal would end. After IHDR
// come width and height as big-endian 32-bit numbers, here 2 and 3.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x02\0\0\0\x03\x08\x06\0\0\0", 29);
// The first segment's length of 4 counts its own two bytes, so "JF" is the whole payload and the
// frame header FF C0 follows. That header puts height first: 5, then width 7.
const std::string kJpeg("\xFF\xD8\xFF\xE0\0\x04JF\xFF\xC0\0\x11\x08\0\x05\0\x07\x03", 18);
const std::string kGif("GIF89a\x04\0\x06\0", 10);

TEST(Pictures, SniffAndSize) {
  // Among the cases, the BMP height F8 FF FF FF is -8, the mark of rows stored top down, and must
  // read as 8. WebP stores its canvas sides less one, so 9 and 4 mean 10 by 5. SVG counts as a
  // picture but keeps the size 0 by 0.
  struct Case {
    std::string data, mime;
    int w, h;
  } cases[] = {
      {kPng, "image/png", 2, 3},
      {kJpeg, "image/jpeg", 7, 5},
      {kGif, "image/gif", 4, 6},
      {std::string("BM") + std::string(16, '\0') + std::string("\x09\0\0\0\xF8\xFF\xFF\xFF", 8), "image/bmp", 9, 8},
      {std::string("RIFF\0\0\0\0WEBPVP8X\0\0\0\0\0\0\0\0\x09\0\0\x04\0\0", 30), "image/webp", 10, 5},
      {"<?xml version='1.0'?><svg/>", "image/svg+xml", 0, 0},
  };
  for (const auto& c : cases) {
    auto img = dxImageFromBytes(c.data, "alt");
    ASSERT_TRUE(img) << c.mime;
    EXPECT_EQ(img->Mime, c.mime);
    EXPECT_EQ(img->W, c.w) << c.mime;
    EXPECT_EQ(img->H, c.h) << c.mime;
    EXPECT_EQ(img->Alt, "alt");
  }
  EXPECT_FALSE(dxImageFromBytes("", ""));
  EXPECT_FALSE(dxImageFromBytes("plain text", ""));
  EXPECT_FALSE(dxImageFromBytes(std::string("II*\0\x08\0\0\0", 8), ""));  // TIFF is not sniffed
}

TEST(Pictures, DataURIs) {
  std::string b64 = base64Encode(kJpeg);
  // Declared PNG, holds a JPEG: the content decides.
  auto img = dxLoadImage("data:image/png;base64," + b64, "", "");
  ASSERT_TRUE(img);
  EXPECT_EQ(img->Mime, "image/jpeg");
  // Line breaks and blanks within the base64 must not spoil it, nor may the case of the scheme and
  // the base64 mark.
  std::string broken = b64.substr(0, 10) + "\r\n " + b64.substr(10);
  EXPECT_TRUE(dxLoadImage("DATA:image/png;BASE64," + broken, "", ""));
  // Ten bytes leave one over after three groups of three, so the encoding ends in two '=' to
  // strip.
  std::string unpadded = base64Encode(kGif);
  while (unpadded.back() == '=') unpadded.pop_back();
  EXPECT_TRUE(dxLoadImage("data:;base64," + unpadded, "", ""));
  EXPECT_TRUE(dxLoadImage("data:image/svg+xml,%3Csvg%2F%3E", "", ""));
  EXPECT_FALSE(dxLoadImage("data:image/png;base64", "", ""));
  EXPECT_FALSE(dxLoadImage("data:,%zz", "", ""));
  EXPECT_EQ(dxDataURI(*img), "data:image/jpeg;base64," + b64);
  EXPECT_EQ(dxDataImgSrc(*img), dxDataURI(*img));
  img->W = 0;
  EXPECT_EQ(dxDataImgSrc(*img), "");
}

TEST(Pictures, BytesAreBounded) {
  // Padded to exactly the limit, which is still allowed; one more byte is not.
  std::string big = kJpeg + std::string(kMaxPictureBytes - kJpeg.size(), '\0');
  EXPECT_TRUE(dxImageFromBytes(big, ""));
  big += '\0';
  EXPECT_FALSE(dxImageFromBytes(big, ""));
  // These 83886084 characters decode to 62914563 bytes, well past the limit of 41943040.
  EXPECT_FALSE(dxLoadImage("data:image/jpeg;base64," + std::string(2 * kMaxPictureBytes + 4, 'A'), "", ""));
}

// A second name (a hard link) in the document's folder for a file elsewhere is no picture of the
// document's: it could be any file of the user's.
TEST(Pictures, SecondNamesAreLeftOut) {
  auto dir = makeTempDir("dximg");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(mkdirAll(*dir + "/notes"));
  ASSERT_TRUE(writeFile(*dir + "/secret.png", kPng));
  ASSERT_TRUE(writeFile(*dir + "/notes/own.png", kPng));
  // Both names now belong to one file with a link count of 2, so neither loads, not even
  // secret.png without a base folder.
  ASSERT_EQ(::link((*dir + "/secret.png").c_str(), (*dir + "/notes/pic.png").c_str()), 0);
  EXPECT_TRUE(dxLoadImage("own.png", *dir + "/notes", ""));
  EXPECT_FALSE(dxLoadImage("pic.png", *dir + "/notes", ""));
  EXPECT_FALSE(dxLoadImage(fileURL(*dir + "/notes/pic.png"), *dir + "/notes", ""));
  EXPECT_FALSE(dxLoadImage(*dir + "/secret.png", "", ""));
  // Its only name again: the picture it is.
  ASSERT_EQ(::unlink((*dir + "/secret.png").c_str()), 0);
  EXPECT_TRUE(dxLoadImage("pic.png", *dir + "/notes", ""));
  removeAll(*dir);
}

TEST(Pictures, FilesAndAddresses) {
  auto dir = makeTempDir("dximg");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(writeFile(*dir + "/a b.png", kPng));
  ASSERT_TRUE(mkdirAll(*dir + "/sub"));
  ASSERT_TRUE(mkdirAll(*dir + "/folder.png"));
  std::string abs = *dir + "/a b.png";
  EXPECT_TRUE(dxLoadImage("a%20b.png", *dir, ""));
  EXPECT_TRUE(dxLoadImage("a b.png?x=1#f", *dir, ""));
  EXPECT_TRUE(dxLoadImage("sub/../a b.png", *dir, ""));
  // With a folder, only pictures in it or below: not above it, nor through a link that leads out.
  EXPECT_TRUE(dxLoadImage(abs, *dir, ""));
  EXPECT_TRUE(dxLoadImage("../a b.png", *dir + "/sub", "") == nullptr);
  EXPECT_TRUE(dxLoadImage(abs, *dir + "/sub", "") == nullptr);
  EXPECT_TRUE(dxLoadImage(fileURL(abs), *dir + "/sub", "") == nullptr);
  // The link lies in sub but its target one level up, so the same link is refused from sub and
  // accepted from its parent.
  ASSERT_EQ(::symlink(abs.c_str(), (*dir + "/sub/link.png").c_str()), 0);
  EXPECT_TRUE(dxLoadImage("link.png", *dir + "/sub", "") == nullptr);
  EXPECT_TRUE(dxLoadImage("sub/link.png", *dir, ""));  // the link stays inside
  EXPECT_TRUE(dxLoadImage(fileURL(abs), "", ""));
  EXPECT_TRUE(dxLoadImage(abs, "", ""));
  EXPECT_FALSE(dxLoadImage("a b.png", "", ""));  // relative without a base
  EXPECT_FALSE(dxLoadImage("folder.png", *dir, ""));
  EXPECT_FALSE(dxLoadImage("http://example.com/a.png", *dir, ""));
  EXPECT_FALSE(dxLoadImage("HTTPS://example.com/a.png", *dir, ""));
  EXPECT_FALSE(dxLoadImage("//example.com/a.png", *dir, ""));
  // A file URL naming another host would open a network path: no picture.
  EXPECT_FALSE(dxLoadImage("file://server" + abs, "", ""));
  EXPECT_TRUE(dxLoadImage("file://localhost" + fileURL(abs).substr(7), "", ""));

  // Sparse files at the limit and one byte past it.
  ASSERT_TRUE(writeFile(*dir + "/big.png", kPng));
  // Growing the file adds zeros after the PNG header, so the type still shows and the length alone
  // decides.
  std::filesystem::resize_file(*dir + "/big.png", kMaxPictureBytes);
  EXPECT_TRUE(dxLoadImage("big.png", *dir, ""));
  std::filesystem::resize_file(*dir + "/big.png", kMaxPictureBytes + 1);
  EXPECT_FALSE(dxLoadImage("big.png", *dir, ""));
  removeAll(*dir);
}

TEST(Pictures, PackageRules) {
  auto png = dxImageFromBytes(kPng, "");
  EXPECT_TRUE(dxImgOK(png.get()));
  // Its size is known, 10 by 5, so the refusal comes from the type.
  auto webp = dxImageFromBytes(std::string("RIFF\0\0\0\0WEBPVP8X\0\0\0\0\0\0\0\0\x09\0\0\x04\0\0", 30), "");
  EXPECT_FALSE(dxImgOK(webp.get()));
  // The 8 signature bytes settle the type but hold no size.
  auto headless = dxImageFromBytes(std::string("\x89PNG\r\n\x1a\n", 8), "");
  ASSERT_TRUE(headless);
  EXPECT_FALSE(dxImgOK(headless.get()));
  EXPECT_FALSE(dxImgOK(nullptr));
  EXPECT_EQ(dxMimeExt("image/jpeg"), "jpg");
  EXPECT_EQ(dxMimeExt("image/svg+xml"), "svg");
  EXPECT_EQ(dxMimeExt("image/tiff"), "");
}

}  // namespace
}  // namespace mq
