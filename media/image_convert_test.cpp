/*
 * Runs the picture converter on files made in a temporary folder and compares what it writes, byte
 * for byte or pixel for pixel, with a result reached another way. That reference is the source's
 * own bytes, the whole-frame steps done by hand (decode, transform, encode), or the reading of an
 * outside program such as PIL, ImageMagick or netpbm. The strip and resize shortcuts are held to
 * the bytes and error texts of the whole-frame way. Failing runs are also checked for leftovers by
 * listing the folder. Tests that depend on outside programs skip themselves when those are not
 * installed.
 */
#include "media/image_convert.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <set>

#include "base/base64.h"
#include "base/format.h"
#include "base/path.h"
#include "base/str.h"
#include "media/image_testutil.h"

namespace mq {
namespace {

using imgtest::gradient;
using imgtest::pngSpec;
using imgtest::solid;
using imgtest::TempDir;
using imgtest::writePNG;

// An unreadable file gives an empty string instead of an error, so a missing output shows up as a
// failed comparison with the expected bytes and the test goes on.
std::string slurp(const std::string& p) {
  auto r = readFile(p);
  return r ? *r : std::string();
}

convOpts none() { return convOpts{}; }
// Sets numeric options by name, the way a caller of the converter would; parseImgOpts later turns
// them into imgOpts. Text and yes/no options are set on the returned object with setText and
// setBool.
convOpts num(std::initializer_list<std::pair<const char*, double>> kv) {
  convOpts o;
  for (auto [k, v] : kv) o.setNumber(k, v);
  return o;
}

// Gives the first frame in its stored layout: decodeImageFile reports an orientation beside the
// frame and leaves the turning to transformFrame, which is not called here. So a width read
// through this helper shows whether the converter itself turned the pixels. A failed decode is
// recorded without ending the test, and an empty picture comes back.
picture decodeFile(const std::string& path) {
  auto s = decodeImageFile(path, false, parseImgOpts(convOpts{}));
  EXPECT_TRUE(s) << (s ? "" : s.error().text());
  return s ? s->frames[0] : picture{};
}

TEST(ConvertImage, CopiesUnchangedFiles) {
  TempDir t;
  std::string png = *encodePNG(gradient(10, 10));
  imgtest::writeOrDie(t.file("a.jpg"), png);  // PNG content under a JPEG name
  // The format is sniffed from the bytes, so the source counts as a PNG in spite of its name.
  // Source and target formats are then equal, nothing is asked for, and convertImage writes the
  // bytes it read without decoding them.
  ASSERT_TRUE(convertImage(none(), t.file("a.jpg"), t.file("a.png"), "png"));
  EXPECT_EQ(slurp(t.file("a.png")), png);
  // A JPEG is copied too, unless a quality is asked for.
  std::string jpg = *encodeJPEG(gradient(10, 10), 80);
  imgtest::writeOrDie(t.file("b.jpeg"), jpg);
  ASSERT_TRUE(convertImage(none(), t.file("b.jpeg"), t.file("b.jpg"), "jpg"));
  EXPECT_EQ(slurp(t.file("b.jpg")), jpg);
  // The same source and target as the copy above, but a set quality makes convertImage re-encode,
  // so the bytes have to differ.
  ASSERT_TRUE(convertImage(num({{"quality", 30}}), t.file("b.jpeg"), t.file("c.jpg"), "jpg"));
  EXPECT_NE(slurp(t.file("c.jpg")), jpg);
}

TEST(ConvertImage, DataURIs) {
  TempDir t;
  std::string png = *encodePNG(gradient(300, 200));
  imgtest::writeOrDie(t.file("a.png"), png);
  ASSERT_TRUE(convertImage(none(), t.file("a.png"), t.file("a.datauri.txt"), "datauri"));
  EXPECT_EQ(slurp(t.file("a.datauri.txt")), "data:image/png;base64," + base64Encode(png));
  // A resize rules out embedding the file's own bytes, so the picture is decoded, scaled and
  // encoded as PNG before the base64 step. With 300 x 200 and a longest side of 100 the height is
  // 66.7, rounded to 67, which is 0x43 in the expected header.
  ASSERT_TRUE(convertImage(num({{"maxside", 100}}), t.file("a.png"), t.file("b.txt"), "datauri"));
  std::string small = slurp(t.file("b.txt"));
  ASSERT_EQ(small.rfind("data:image/png;base64,", 0), 0u);
  // The PNG signature and header of a 100 x 67 picture.
  std::string head = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0DIHDR\0\0\0\x64\0\0\0\x43", 24);
  // The prefix "data:image/png;base64," is 22 characters long. The 24 header bytes are a multiple
  // of three, so they become exactly 32 characters without padding, and those do not depend on the
  // bytes that follow.
  EXPECT_EQ(small.substr(22, 32), base64Encode(head));
  // TIFF has no direct type: re-encoded as PNG.
  imgtest::writeOrDie(t.file("c.tiff"), *encodeTIFF(gradient(4, 4)));
  ASSERT_TRUE(convertImage(none(), t.file("c.tiff"), t.file("c.txt"), "datauri"));
  EXPECT_EQ(slurp(t.file("c.txt")).rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
  // An animated GIF is embedded unchanged.
  palettedPicture f{1, 1, {0}, {{1, 2, 3, 255}}};
  // Two frames make the file animated. Each entry is picture, delay and disposal, and the last
  // argument is the loop count.
  std::string gif = *encodeGIFFrames({{f, 10, 2}, {f, 10, 2}}, 0);
  imgtest::writeOrDie(t.file("d.gif"), gif);
  ASSERT_TRUE(convertImage(none(), t.file("d.gif"), t.file("d.txt"), "datauri"));
  EXPECT_EQ(slurp(t.file("d.txt")), "data:image/gif;base64," + base64Encode(gif));
  // The two padding cases: two bytes leave one "=" and four bytes, one past a full group of three,
  // leave two.
  EXPECT_EQ(base64Encode("ab"), "YWI=");
  EXPECT_EQ(base64Encode("abcd"), "YWJjZA==");
}

TEST(ConvertImage, ExifOrientationAndCarryOver) {
  TempDir t;
  picture p = gradient(40, 20);
  // Orientation 6 asks for a quarter turn, so the stored 40 x 20 has to come out as 20 x 40. The
  // swapped sides are what tells a turned picture from an untouched one.
  imgtest::writeOrDie(t.file("o.jpg"), imgtest::jpegWithOrientation(p, 6));
  ASSERT_TRUE(convertImage(none(), t.file("o.jpg"), t.file("o.png"), "png"));
  picture turned = decodeFile(t.file("o.png"));
  EXPECT_EQ(turned.w, 20);
  EXPECT_EQ(turned.h, 40);
  // Same JPEG to jpg: re-encoded, turned, EXIF carried with Orientation 1 right after SOI.
  ASSERT_TRUE(convertImage(none(), t.file("o.jpg"), t.file("o2.jpg"), "jpg"));
  std::string j = slurp(t.file("o2.jpg"));
  ASSERT_GT(j.size(), 40u);
  // insertJPEGExif copies the two start bytes, then adds the two marker bytes and a two-byte
  // length. The payload therefore begins at offset 6, which is where the next check reads.
  EXPECT_EQ(j.substr(0, 4), "\xFF\xD8\xFF\xE1");
  EXPECT_EQ(j.substr(6, 6), std::string("Exif\0\0", 6));
  // The pixels were turned before encoding, so the carried tag has to say 1. Were it still 6, a
  // reader that honours the tag would turn the picture a second time.
  EXPECT_EQ(imgExifOrientation(j), 1);
  auto src = decodeImageFile(t.file("o2.jpg"), false, parseImgOpts(none()));
  ASSERT_TRUE(src);
  EXPECT_EQ(src->frames[0].w, 20);
  // keepexif off: no APP1 block.
  convOpts noExif;
  // With keepexif off insertJPEGExif hands the encoded JPEG back as it is. The run still
  // re-encodes, because the source's orientation is above 1 and autoorient is on.
  noExif.setBool("keepexif", false);
  ASSERT_TRUE(convertImage(noExif, t.file("o.jpg"), t.file("o3.jpg"), "jpg"));
  EXPECT_EQ(jpegExifSegment(slurp(t.file("o3.jpg"))), "");
  // autoorient off with a quality: re-encoded in its stored layout, Orientation kept.
  convOpts keep = num({{"quality", 80}});
  // The quality is needed here: with autoorient off and no quality, a JPEG to JPEG run is a plain
  // copy and would prove nothing about the encoder's path.
  keep.setBool("autoorient", false);
  ASSERT_TRUE(convertImage(keep, t.file("o.jpg"), t.file("o4.jpg"), "jpg"));
  // With autoorient off neither half of the pair changes: the pixels stay 40 wide and the tag
  // stays 6. They have to move together, or the picture would show in the wrong position.
  EXPECT_EQ(imgExifOrientation(slurp(t.file("o4.jpg"))), 6);
  auto kept = decodeImageFile(t.file("o4.jpg"), false, parseImgOpts(keep));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->frames[0].w, 40);
  EXPECT_EQ(kept->orient, 6);
}

TEST(ConvertImage, OrientationOutsideOneToEight) {
  TempDir t;
  picture p = gradient(40, 20);
  const std::string nine = imgtest::jpegWithOrientation(p, 9);
  imgtest::writeOrDie(t.file("o.jpg"), nine);
  // imgExifOrientation reports the tag's raw value, even one outside 1 to 8. Callers that turn
  // pixels have to limit it themselves, as writeFrames does for WebP.
  EXPECT_EQ(imgExifOrientation(nine), 9);
  // The decoder ignores it: stored layout, orientation 1.
  auto src = decodeImageFile(t.file("o.jpg"), false, parseImgOpts(none()));
  ASSERT_TRUE(src);
  EXPECT_EQ(src->orient, 1);
  EXPECT_EQ(src->frames[0].w, 40);
  // Above 1, so jpg to jpg is re-encoded rather than copied, and the carried Orientation is 1.
  ASSERT_TRUE(convertImage(none(), t.file("o.jpg"), t.file("o2.jpg"), "jpg"));
  std::string j = slurp(t.file("o2.jpg"));
  EXPECT_NE(j, nine);
  EXPECT_EQ(imgExifOrientation(j), 1);
  // 0 is not above 1: a byte copy.
  const std::string zero = imgtest::jpegWithOrientation(p, 0);
  // The copy is decided by "above 1" alone, so a file with orientation 0 keeps its bytes, odd tag
  // included.
  imgtest::writeOrDie(t.file("z.jpg"), zero);
  ASSERT_TRUE(convertImage(none(), t.file("z.jpg"), t.file("z2.jpg"), "jpg"));
  EXPECT_EQ(slurp(t.file("z2.jpg")), zero);
}

TEST(ConvertImage, PatchExifOrientation) {
  // The TIFF structure starts after the six bytes "Exif\0\0", hence the offset 6. Comparing the
  // whole payload with one built for orientation 1 shows that no byte but the value changed.
  std::string le = imgtest::exifPayload(8);
  EXPECT_TRUE(patchExifOrientation(le, 6));
  EXPECT_EQ(le, imgtest::exifPayload(1));
  // A big-endian block with one entry. The directory is at offset 8, its count takes two bytes, so
  // the entry starts at 10 and its value at 10 + 8 = 18. Tag 0x0112 is 274, the one looked for,
  // and the value 6 in bytes 18 and 19 becomes 0, 1.
  std::string be("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 26);
  EXPECT_TRUE(patchExifOrientation(be));
  EXPECT_EQ(be[18], 0);
  EXPECT_EQ(be[19], 1);
  // One complete entry with tag 0x010F, 271, which is not the orientation tag. The search reads
  // it, finds no match and has to leave the block as it was.
  std::string other("II*\0\x08\0\0\0\x01\0\x0F\x01\x02\0\x01\0\0\0\0\0\0\0\0\0", 22);
  std::string before = other;
  EXPECT_FALSE(patchExifOrientation(other));
  EXPECT_EQ(other, before);
  // Four bytes are less than the eight of a TIFF header, so the function returns before it reads
  // the directory offset.
  std::string shortOne("II*\0", 4);
  EXPECT_FALSE(patchExifOrientation(shortOne));
  // The header is complete but its directory offset is 4, inside the header itself. Offsets below
  // 8 are refused before the count is read.
  std::string badOffset("II*\0\x04\0\0\0", 8);
  EXPECT_FALSE(patchExifOrientation(badOffset));
}

TEST(ConvertImage, JpegExifSegment) {
  std::string j = imgtest::jpegWithOrientation(gradient(8, 8), 3);
  // The segment comes back as its payload alone, without the marker and the length, which is the
  // form insertJPEGExif expects in source.exif.
  EXPECT_EQ(jpegExifSegment(j), imgtest::exifPayload(3));
  EXPECT_EQ(jpegExifSegment(*encodeJPEG(gradient(8, 8), 90)), "");
  EXPECT_EQ(jpegExifSegment("\xFF\xD8\xFF\xE1\x00"), "");
  // Ten bytes end before the payload is complete, so the segment counts as absent and no part of
  // it is returned.
  std::string cut = j.substr(0, 10);
  EXPECT_EQ(jpegExifSegment(cut), "");
}

TEST(ConvertImage, GreyAndFlattening) {
  TempDir t;
  grayPicture g(6, 6);
  for (size_t i = 0; i < g.pix.size(); ++i) g.pix[i] = uint8_t(i * 5);
  imgtest::writeOrDie(t.file("g.jpg"), *encodeJPEG(g, 90));
  ASSERT_TRUE(convertImage(none(), t.file("g.jpg"), t.file("g.png"), "png"));
  // In a PNG the signature takes 8 bytes and the IHDR's length and type another 8; width and
  // height follow, then the bit depth at 24 and the colour type at 25. Type 0 is grey and 6,
  // checked further down, is RGBA.
  EXPECT_EQ(slurp(t.file("g.png"))[25], 0);  // grey colour type
  // grayscale on a colour picture: 1-component JPEG; PNG with alpha stays RGBA with grey colours.
  picture c = gradient(8, 8, true);
  imgtest::writeOrDie(t.file("c.png"), *encodePNG(c));
  convOpts grey;
  grey.setBool("grayscale", true);
  // A new JPEG from an 8-bit PNG goes the strip way. The rows are laid on the background first and
  // then reduced to luminance, so the file can have a single component.
  ASSERT_TRUE(convertImage(grey, t.file("c.png"), t.file("c.jpg"), "jpg"));
  auto cj = decodeJPEG(slurp(t.file("c.jpg")));
  ASSERT_TRUE(cj);
  EXPECT_TRUE(std::holds_alternative<grayPicture>(*cj));
  // PNG is not among the formats flattenGray flattens, and a picture with transparency cannot
  // become a grey one without losing its alpha. So the colours are made grey in place and the file
  // stays RGBA.
  ASSERT_TRUE(convertImage(grey, t.file("c.png"), t.file("c2.png"), "png"));
  EXPECT_EQ(slurp(t.file("c2.png"))[25], 6);
  picture back = decodeFile(t.file("c2.png"));
  EXPECT_EQ(back.at(1, 1).r, back.at(1, 1).g);
  EXPECT_EQ(back.at(0, 0).a, c.at(0, 0).a);
  // Transparency onto white for jpg and bmp, kept for webp and tiff, onto black for "none".
  picture clear = solid(4, 4, {255, 0, 0, 0});
  // Red with alpha 0, so a target that dropped the alpha without flattening would show red instead
  // of the background.
  imgtest::writeOrDie(t.file("t.png"), *encodePNG(clear));
  ASSERT_TRUE(convertImage(none(), t.file("t.png"), t.file("t.bmp"), "bmp"));
  EXPECT_EQ(decodeFile(t.file("t.bmp")).at(2, 2), (rgbaColor{255, 255, 255, 255}));
  ASSERT_TRUE(convertImage(none(), t.file("t.png"), t.file("t.jpg"), "jpg"));
  // A bound and not an exact value, because JPEG is lossy. Blue is the channel to look at: it is 0
  // in the hidden red and 255 in white.
  EXPECT_GT(decodeFile(t.file("t.jpg")).at(2, 2).b, 240);
  ASSERT_TRUE(convertImage(none(), t.file("t.png"), t.file("t.webp"), "webp"));
  // The red under full transparency survives too: the WebP path hands the colours over without
  // flattening them.
  EXPECT_EQ(decodeFile(t.file("t.webp")).at(2, 2), (rgbaColor{255, 0, 0, 0}));
  ASSERT_TRUE(convertImage(none(), t.file("t.png"), t.file("t.tiff"), "tiff"));
  EXPECT_EQ(decodeFile(t.file("t.tiff")).at(2, 2).a, 0);
  convOpts black;
  black.setText("background", "none");
  ASSERT_TRUE(convertImage(black, t.file("t.png"), t.file("k.ppm"), "ppm"));
  EXPECT_EQ(decodeFile(t.file("k.ppm")).at(2, 2), (rgbaColor{0, 0, 0, 255}));
}

// A grey source that nothing changes is written from its grey raster, without a colour frame: the
// same bytes as through the colour frame, for every grey target; a turn asked by its EXIF still
// turns it, and an option that changes pixels still takes the colour way.
TEST(ConvertImage, GreySourcesWriteTheColourWaysBytes) {
  TempDir t;
  grayPicture g(37, 23);
  for (size_t i = 0; i < g.pix.size(); ++i) g.pix[i] = uint8_t(i * 11);
  // PNG, JPEG and TIFF are each read from a grey raster, so each source decoder's grey path is
  // used. The fourth file adds a turn, which makes convertImage leave the grey path and build a
  // colour frame.
  imgtest::writeOrDie(t.file("g.png"), *encodePNG(g));
  imgtest::writeOrDie(t.file("g.jpg"), *encodeJPEG(g, 90));
  imgtest::writeOrDie(t.file("g.tiff"), *encodeTIFF(g));
  imgtest::writeOrDie(t.file("o.jpg"), imgtest::jpegWithOrientation(g, 6));
  const imgOpts o = parseImgOpts(none());
  for (std::string in : {"g.png", "g.jpg", "g.tiff", "o.jpg"})
    for (std::string to : {"png", "jpg", "bmp", "tiff", "datauri"}) {
      // When source and target are the same format the converter copies the file, or for the
      // turned JPEG re-encodes it, which other tests cover. The names are compared by their
      // ending, so "g.tiff" is skipped for "tiff".
      if (in.ends_with(to)) continue;
      // The colour way, by hand: decoded to its colour frame, transformed, encoded.
      auto src = decodeImageFile(t.file(in), false, o);
      ASSERT_TRUE(src) << in;
      // The source is known to be grey, yet decodeImageFile gave colour frames and no grey raster.
      // Without this the reference could come from the very path it is meant to check.
      ASSERT_TRUE(src->gray && !src->grey) << in;
      std::vector<picture> frames{transformFrame(std::move(src->frames[0]), src->orient, false, o)};
      const std::string want = t.file("want-" + in + "." + to), got = t.file("got-" + in + "." + to);
      if (to == "datauri" && !in.ends_with(".tiff")) {
        // A PNG or JPEG becomes a data URI of its own bytes.
        ASSERT_TRUE(writeDataURI(want, in.ends_with(".png") ? "image/png" : "image/jpeg", slurp(t.file(in))));
      } else if (to == "datauri") {
        // The steps convertImage takes for a data URI that is not embedded directly: flattenGray
        // is told "png", since that is the file inside the URI. std::get throws if the result is
        // not grey, which would mean the reference had lost its grey form.
        auto png = encodePNG(std::get<grayPicture>(flattenGray(std::move(frames[0]), *src, "png", o)));
        ASSERT_TRUE(writeDataURI(want, "image/png", *png));
      } else {
        ASSERT_TRUE(encodeImage(want, to, std::move(frames), *src, o)) << in << " to " << to;
      }
      ASSERT_TRUE(convertImage(none(), t.file(in), got, to)) << in << " to " << to;
      EXPECT_EQ(slurp(got), slurp(want)) << in << " to " << to;
    }
  // The 37 x 23 source with orientation 6 has to be 23 wide afterwards. Equal bytes alone would
  // not show this if both ways left out the turn.
  EXPECT_EQ(decodeFile(t.file("got-o.jpg.png")).w, 23);  // turned upright
  convOpts flip;
  flip.setText("flip", "h");
  ASSERT_TRUE(convertImage(flip, t.file("g.png"), t.file("f.png"), "png"));
  // The flip across moves the last pixel of the first row, index 36 in a row of 37, to the front.
  EXPECT_EQ(decodeFile(t.file("f.png")).at(0, 0).r, g.pix[36]);
}

TEST(ConvertImage, GifOutputAndFrames) {
  TempDir t;
  imgtest::writeOrDie(t.file("p.png"), *encodePNG(gradient(12, 9, true)));
  ASSERT_TRUE(convertImage(none(), t.file("p.png"), t.file("p.gif"), "gif"));
  auto one = decodeGIF(slurp(t.file("p.gif")));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->frames.size(), 1u);
  // A still PNG brings no frame delay, so encodeGIF falls back to 10. The disposal of 2 is what it
  // writes for each frame, since every frame is a full picture that owes nothing to the one
  // before.
  EXPECT_EQ(one->delay[0], 10);
  EXPECT_EQ(one->disposal[0], 2);
  EXPECT_EQ(one->width, 12);
  // Two frames, the second smaller and offset: png-frames writes full-canvas pictures.
  palettedPicture a{4, 4, std::vector<uint8_t>(16, 1), {{0, 0, 0, 0}, {255, 0, 0, 255}}};
  palettedPicture b{4, 4, std::vector<uint8_t>(16, 0), {{0, 0, 0, 0}, {0, 255, 0, 255}}};
  // The second frame is transparent except at index 5, which is column 1, row 1 in a picture 4
  // wide. Any other pixel seen in the composed second frame must come from the first.
  b.index[5] = 1;
  imgtest::writeOrDie(t.file("anim.gif"), *encodeGIFFrames({{a, 7, 1}, {b, 9, 1}}, 0));
  std::string folder = t.file("frames");
  // For "png-frames" the output is a folder, and writeFrames only creates files in it, so the
  // folder has to exist beforehand.
  ASSERT_TRUE(mkdirAll(folder));
  ASSERT_TRUE(convertImage(none(), t.file("anim.gif"), folder, "png-frames"));
  picture f1 = decodeFile(folder + "/frame-0001.png"), f2 = decodeFile(folder + "/frame-0002.png");
  EXPECT_EQ(f1.w, 4);
  EXPECT_EQ(f2.at(1, 1), (rgbaColor{0, 255, 0, 255}));
  EXPECT_EQ(f2.at(0, 0), (rgbaColor{255, 0, 0, 255}));  // disposal 1 keeps the first frame below
  EXPECT_FALSE(isRegular(folder + "/frame-0003.png"));
  // GIF to GIF keeps every frame and its delay.
  ASSERT_TRUE(convertImage(num({{"rotate", 90}}), t.file("anim.gif"), t.file("r.gif"), "gif"));
  auto r = decodeGIF(slurp(t.file("r.gif")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->frames.size(), 2u);
  // The rotation prevents a plain copy, so these delays passed through the decoder and encodeGIF,
  // which takes them by index from the source GIF together with its loop count.
  EXPECT_EQ(r->delay, (std::vector<int>{7, 9}));
  EXPECT_EQ(r->loopCount, 0);
  // A still PNG is its own one frame, byte for byte; an animated one without frames is its image.
  std::string still = t.file("still");
  ASSERT_TRUE(mkdirAll(still));
  ASSERT_TRUE(convertImage(none(), t.file("p.png"), still, "png-frames"));
  // Without options writeFrames decodes the PNG only to see that it can be read, then writes the
  // original bytes. This keeps bit depth, alpha and every chunk.
  EXPECT_EQ(slurp(still + "/frame-0001.png"), slurp(t.file("p.png")));
  EXPECT_FALSE(isRegular(still + "/frame-0002.png"));
  std::string png = slurp(t.file("p.png"));
  // A chunk that announces 2 frames: length 8, the type, the frame count, the play count and four
  // bytes in the place of the CRC, 20 in all. The literal is split after "\x08" because the
  // letters a and c are hexadecimal digits and would join the escape.
  const std::string actl("\0\0\0\x08" "acTL" "\0\0\0\x02\0\0\0\0" "\0\0\0\0", 20);  // its CRC is not read first
  // The 8-byte signature and the 25 bytes of the IHDR chunk end at 33, and the announcement has to
  // come after them and before the pixel data. No frame control chunks are added, so the file
  // calls itself animated but holds one picture.
  imgtest::writeOrDie(t.file("a.png"), png.substr(0, 33) + actl + png.substr(33));
  std::string anim = t.file("anim");
  ASSERT_TRUE(mkdirAll(anim));
  auto apng = convertImage(none(), t.file("a.png"), anim, "png-frames");
  ASSERT_TRUE(apng) << apng.error().text();
  EXPECT_TRUE(imgtest::same(decodeFile(anim + "/frame-0001.png"), decodeFile(t.file("p.png"))));
  EXPECT_FALSE(isRegular(anim + "/frame-0002.png"));
}

// An animated PNG made by PIL keeps every frame, as shown, in each target that holds frames; PIL
// reads each back.
TEST(ConvertPeers, AnimatedPNGKeepsItsFrames) {
  if (imgtest::pilPython().empty()) GTEST_SKIP() << "python3 with PIL (python3-pil) is not installed";
  TempDir t;
  // Three full-size frames: red, green with a yellow patch, and half-transparent blue. The patch
  // covers columns 4 to 7 and rows 2 to 5, so a reader that looks at pixel (5, 3) as well as (0,
  // 0) can tell it from its surroundings. The durations are in milliseconds.
  constexpr const char* kMake = R"PY(
import sys
from PIL import Image
frames = [Image.new('RGBA', (12, 8), c) for c in ((255, 0, 0, 255), (0, 255, 0, 255), (0, 0, 255, 128))]
frames[1].paste((255, 255, 0, 255), (4, 2, 8, 6))
frames[0].save(sys.argv[1], save_all=True, append_images=frames[1:], duration=[100, 200, 300], loop=0, disposal=1)
)PY";
  auto made = runProcess(ProcSpec{.argv = {imgtest::pilPython(), "-c", kMake, t.file("anim.png")}});
  ASSERT_TRUE(made && made->status == 0) << (made ? made->errTail : made.error().text());
  constexpr const char* kRead = R"PY(
import sys
from PIL import Image
im = Image.open(sys.argv[1]); out = []
for i in range(getattr(im, 'n_frames', 1)):
    im.seek(i); f = im.convert('RGBA'); out.append('%d,%d,%d,%d/%d,%d,%d,%d' % (f.getpixel((0, 0)) + f.getpixel((5, 3))))
print(' '.join(out))
)PY";
  // Gives one group per frame, the pixel at (0, 0) and the one at (5, 3) as RGBA. A failed run
  // returns a text starting with "error: ", which no expected value equals, so the reason appears
  // in the failed comparison.
  auto read = [&](const std::string& f) {
    auto r = runProcess(ProcSpec{.argv = {imgtest::pilPython(), "-c", kRead, f}});
    return r && r->status == 0 ? std::string(trimSpace(r->out)) : "error: " + (r ? r->errTail : r.error().text());
  };
  const std::string want = read(t.file("anim.png"));
  // PIL's reading of its own file is pinned first. Otherwise a PIL that read one frame, or blended
  // them, would set a wrong reference for the targets below.
  ASSERT_EQ(want, "255,0,0,255/255,0,0,255 0,255,0,255/255,255,0,255 0,0,255,128/0,0,255,128");
  for (const char* to : {"tiff", "webp"}) {
    const std::string out = t.file(std::string("anim.") + to);
    Status st = convertImage(none(), t.file("anim.png"), out, to);
    ASSERT_TRUE(st) << to << ": " << st.error().text();
    EXPECT_EQ(read(out), want) << to;
  }
  // GIF keeps one level of transparency: the half-transparent frame is drawn solid or not at all.
  ASSERT_TRUE(convertImage(none(), t.file("anim.png"), t.file("anim.gif"), "gif"));
  EXPECT_EQ(split(read(t.file("anim.gif")), " ").size(), 3u) << read(t.file("anim.gif"));
  auto gif = decodeGIF(slurp(t.file("anim.gif")));
  ASSERT_TRUE(gif);
  // GIF counts in hundredths of a second, so 100, 200 and 300 milliseconds become 10, 20 and 30.
  EXPECT_EQ(gif->delay, (std::vector<int>{10, 20, 30}));
  const std::string folder = t.file("frames");
  ASSERT_TRUE(mkdirAll(folder));
  ASSERT_TRUE(convertImage(none(), t.file("anim.png"), folder, "png-frames"));
  std::vector<std::string> each;
  // Each file holds a single frame and gives one group, so the three joined by blanks have the
  // form of the animation's own reading.
  for (int i = 1; i <= 3; ++i) each.push_back(read(folder + sfmt("/frame-%04d.png", i)));
  EXPECT_EQ(join(each, " "), want);
  EXPECT_FALSE(isRegular(folder + "/frame-0004.png"));
}

TEST(ComposeGif, Disposal) {
  gifAnim g;
  g.width = 2, g.height = 1;
  auto frame = [](int x, uint8_t idx) {
    return gifFrame{x, 0, 1, 1, {idx}, {{0, 0, 0, 0}, {10, 20, 30, 255}, {40, 50, 60, 255}}};
  };
  // On a canvas of 2 x 1 the first frame paints the left pixel and is cleared away (disposal 2).
  // The second paints the right pixel, and the canvas is then put back as it was before (disposal
  // 3). The third draws the transparent index on the right, so whatever shows there was left by
  // the earlier disposals.
  g.frames = {frame(0, 1), frame(1, 2), frame(1, 0)};
  g.delay = {1, 1, 1};
  g.disposal = {2, 3, 0};
  auto out = composeGIF(g, true);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[0].at(0, 0), (rgbaColor{10, 20, 30, 255}));
  EXPECT_EQ((*out)[1].at(0, 0), (rgbaColor{0, 0, 0, 0}));  // cleared by disposal 2
  EXPECT_EQ((*out)[1].at(1, 0), (rgbaColor{40, 50, 60, 255}));
  EXPECT_EQ((*out)[2].at(1, 0), (rgbaColor{0, 0, 0, 0}));  // disposal 3 restored the canvas before frame 2
  // With false only the first frame is composed, which is what a target holding one picture needs.
  EXPECT_EQ(composeGIF(g, false)->size(), 1u);
  // A logical screen of 0 x 0 takes the first frame's edges.
  gifAnim z = g;
  z.width = z.height = 0;
  // The one-pixel frame now starts at column 3, so its right edge, 3 + 1 = 4, becomes the canvas
  // width.
  z.frames[0].x = 3;
  EXPECT_EQ((*composeGIF(z, false))[0].w, 4);
  // Too many composed frames for the budget.
  gifAnim big;
  // Each canvas is 81,000,000 pixels and five make 405,000,000, just over the limit. The frames
  // themselves are one pixel each: the cost counted is that of the composed canvases.
  big.width = big.height = 9000;
  big.frames.assign(5, frame(0, 1));
  auto refused = composeGIF(big, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "gif: 5 composed frames of 9000 by 9000 make 405000000 pixels, more than the limit of 400000000");
  // A screen far beyond what the file's bytes can cover is refused, composed whole or first frame only.
  gifAnim wide;
  wide.width = wide.height = 20000;
  wide.fileBytes = 35;
  wide.frames = {frame(0, 1)};
  // Asking for the first frame alone does not get round the limit, since even one composed frame
  // needs the full canvas. The text therefore says "1 composed frame" in both runs.
  for (bool all : {false, true}) {
    auto r = composeGIF(wide, all);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "gif: 1 composed frame of 20000 by 20000 makes 400000000 pixels, more than the 16777216 a file of 35 bytes can justify");
  }
  // 5000 by 5000 is 25,000,000 pixels: 6,104 bytes justify it, 6,103 do not.
  wide.width = wide.height = 5000;
  // The same screen is tried with file sizes one byte apart, so the check fixes the exact edge and
  // not just the order of size.
  wide.fileBytes = 6103;
  EXPECT_FALSE(composeGIF(wide, false));
  wide.fileBytes = 6104;
  EXPECT_TRUE(composeGIF(wide, false));
}

// Files whose picture a format cannot hold, or that lack their pixels, fail and leave no output.
TEST(ConvertImage, WrongResultsAreRefused) {
  TempDir t;
  // GIF stores width and height in 16 bits, so 65535 is the largest side. One picture is well past
  // it in width, and the other is over by a single pixel in height.
  imgtest::writeOrDie(t.file("wide.png"), *encodePNG(picture(70000, 1)));
  imgtest::writeOrDie(t.file("tall.png"), *encodePNG(picture(1, 65536)));
  // A QOI header for 1000 x 1000 (0x03E8) with four channels, followed at once by the eight end
  // bytes. The header alone looks fine, so the decoder has to notice that no pixel data came.
  std::string qoi = std::string("qoif\0\0\x03\xE8\0\0\x03\xE8\4\0", 14) + std::string("\0\0\0\0\0\0\0\1", 8);
  imgtest::writeOrDie(t.file("bare.qoi"), qoi);
  // One 1x1 frame on a 20000 x 20000 screen: header, two-colour table, descriptor, LZW, trailer.
  const std::string gif("GIF89a\x20\x4E\x20\x4E\x80\0\0" "\0\0\0\xFF\xFF\xFF"
                        ",\0\0\0\0\x01\0\x01\0\0" "\x02\x02\x44\x01\0" ";", 35);
  imgtest::writeOrDie(t.file("screen.gif"), gif);
  struct row {
    const char *in, *target, *error;
  } rows[] = {
      {"wide.png", "gif", "image too large for GIF"},
      {"tall.png", "gif", "image too large for GIF"},
      {"bare.qoi", "bmp", "could not read the QOI image: QOI is truncated"},
      {"screen.gif", "bmp", "gif: 1 composed frame of 20000 by 20000 makes 400000000 pixels, more than the 16777216 a file of 35 bytes can justify"},
      {"screen.gif", "png", "gif: 1 composed frame of 20000 by 20000 makes 400000000 pixels, more than the 16777216 a file of 35 bytes can justify"},
  };
  // The GIF parses without error, so the refusals expected below come from composing its huge
  // screen and not from a broken file.
  ASSERT_TRUE(decodeGIF(gif));
  for (const row& r : rows) {
    const std::string out = t.file(std::string("out.") + r.target);
    auto c = convertImage(none(), t.file(r.in), out, r.target);
    ASSERT_FALSE(c) << r.in << " to " << r.target;
    EXPECT_EQ(c.error().text(), r.error) << r.in << " to " << r.target;
    // The refusals come at different stages: the GIF encoder fails inside encodeImage, which
    // removes the path, while the decoding errors come before any output is created. The result
    // for the user has to be the same.
    EXPECT_FALSE(pathExists(out)) << r.in << " to " << r.target;
  }
  ASSERT_TRUE(mkdirAll(t.file("frames")));
  auto frames = convertImage(none(), t.file("screen.gif"), t.file("frames"), "png-frames");
  ASSERT_FALSE(frames);
  EXPECT_FALSE(pathExists(t.file("frames/frame-0001.png")));
  // At the format's limit the picture is written whole.
  imgtest::writeOrDie(t.file("edge.png"), *encodePNG(picture(65535, 1)));
  ASSERT_TRUE(convertImage(none(), t.file("edge.png"), t.file("edge.gif"), "gif"));
  EXPECT_EQ(decodeGIF(slurp(t.file("edge.gif")))->width, 65535);
}

TEST(ConvertImage, Errors) {
  TempDir t;
  imgtest::writeOrDie(t.file("x.bin"), "nothing here");
  auto r = convertImage(none(), t.file("x.bin"), t.file("x.png"), "png");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not a recognised image: x.bin");
  // The signature is whole, so the file is recognised as PNG, and the damage is met by the
  // decoder. The strip way turns it down first, silently, and the whole-frame way then gives the
  // error checked here.
  imgtest::writeOrDie(t.file("bad.png"), "\x89PNG\r\n\x1a\nbroken");
  auto b = convertImage(none(), t.file("bad.png"), t.file("bad.jpg"), "jpg");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text().rfind("could not read the PNG image: ", 0), 0u);
  // The decoder's own error is wrapped and stays reachable as the cause, so the readable prefix
  // loses no detail.
  ASSERT_NE(b.error().cause(), nullptr);
  EXPECT_FALSE(isRegular(t.file("bad.jpg")));
  imgtest::writeOrDie(t.file("bad.gif"), "GIF89a\x01");
  auto g = convertImage(none(), t.file("bad.gif"), t.file("bad2.png"), "png");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().text().rfind("gif: ", 0), 0u);
  imgtest::writeOrDie(t.file("ok.png"), *encodePNG(gradient(3, 3)));
  // An unknown target is found only in encodeImage, after decoding and turning. There the file is
  // created and removed again before the error is returned, which is why the path is checked
  // afterwards.
  auto u = convertImage(num({{"rotate", 90}}), t.file("ok.png"), t.file("ok.xyz"), "xyz");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().text(), "unknown image format xyz");
  EXPECT_FALSE(pathExists(t.file("ok.xyz")));
  auto missing = convertImage(none(), t.file("none.png"), t.file("n.jpg"), "jpg");
  EXPECT_FALSE(missing);
  // The folder "sub/none" does not exist, so creating the output fails; the converter makes no
  // folders on the way.
  auto tga = convertImage(none(), t.file("ok.png"), t.file("sub/none/o.tga"), "tga");
  EXPECT_FALSE(tga);
}

// PNG layouts for the strips: rows of random samples (every index inside its palette), so that
// each pixel differs from its neighbours.
struct pngKind {
  const char* name;
  // Bits per sample and the libpng colour type, which together decide the row size and how the row
  // reader has to expand the pixels.
  int depth, colorType;
  bool interlace = false;
  bool trns = false;  // a palette's alphas, or a transparent grey or colour value
};

// The same seed gives the same picture, so a failing case can be repeated. Returns the finished
// file, with the transparency asked for already in it.
std::string randomPNG(const pngKind& k, int w, int h, uint32_t seed) {
  pngSpec s(w, h, k.depth, k.colorType, k.interlace);
  // A linear congruential step on 32 bits, where overflow wraps by the rules of unsigned numbers.
  // The comma updates the seed first and then returns its top byte, because the low bits of such a
  // generator repeat after short runs.
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u, uint8_t(seed >> 24); };
  const int channels = k.colorType == PNG_COLOR_TYPE_RGB        ? 3
                       : k.colorType == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                       : k.colorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                  : 1;
  if (k.colorType == PNG_COLOR_TYPE_PALETTE) {
    // The palette gets all 1 << depth entries, 16 for 4 bits, so whatever random bits a row holds
    // are a valid index.
    for (int i = 0; i < 1 << k.depth; ++i) s.palette.push_back({next(), next(), next()});
    if (k.trns)
      for (int i = 0; i < 1 << k.depth; ++i) s.trnsAlpha.push_back(i % 3 == 0 ? 0 : i % 3 == 1 ? 255 : next());
  } else if (k.trns) {
    s.trnsGrey = true;
    // One value serves grey and RGB alike: a pixel is transparent when each of its samples is 7,
    // which is what the loop below writes.
    s.trnsValue = 7;
  }
  // Samples are packed and the row is rounded up to whole bytes: 45 pixels of 1-bit grey need (45
  // + 7) / 8 = 6 bytes, and 45 of 16-bit RGB need 270.
  const size_t rowBytes = (size_t(w) * channels * k.depth + 7) / 8;
  std::vector<std::vector<uint8_t>> rows(h, std::vector<uint8_t>(rowBytes));
  for (auto& r : rows) {
    for (auto& b : r) b = next();
    // Every fifth pixel takes the transparent value (8-bit layouts only).
    if (k.trns && k.colorType != PNG_COLOR_TYPE_PALETTE)
      for (size_t x = 0; x < size_t(w); x += 5)
        for (int c = 0; c < channels; ++c) r[x * channels + c] = 7;
  }
  return writePNG(s, rows);
}

// The layouts shared by the strip and resize tests. The first row, plain 8-bit RGB, is also used
// by index where a test needs just one ordinary file, so it has to stay first.
const pngKind kStripKinds[] = {
    {"RGB", 8, PNG_COLOR_TYPE_RGB},
    {"RGBA", 8, PNG_COLOR_TYPE_RGB_ALPHA},
    {"grey", 8, PNG_COLOR_TYPE_GRAY},
    {"1-bit grey", 1, PNG_COLOR_TYPE_GRAY},
    {"4-bit grey", 4, PNG_COLOR_TYPE_GRAY},
    {"grey and alpha", 8, PNG_COLOR_TYPE_GRAY_ALPHA},
    {"grey with a transparent value", 8, PNG_COLOR_TYPE_GRAY, false, true},
    {"RGB with a transparent colour", 8, PNG_COLOR_TYPE_RGB, false, true},
    {"16-bit RGB", 16, PNG_COLOR_TYPE_RGB},
    {"16-bit RGBA", 16, PNG_COLOR_TYPE_RGB_ALPHA},
    {"16-bit grey", 16, PNG_COLOR_TYPE_GRAY},
    {"palette", 8, PNG_COLOR_TYPE_PALETTE},
    {"4-bit palette with transparency", 4, PNG_COLOR_TYPE_PALETTE, false, true},
    {"interlaced RGBA", 8, PNG_COLOR_TYPE_RGB_ALPHA, true},
    {"interlaced grey", 8, PNG_COLOR_TYPE_GRAY, true},
};

// The JPEG the whole-frame way writes: the picture decoded whole, transformed, encoded.
std::string wholeFrameJPEG(const std::string& in, const std::string& out, const imgOpts& o) {
  // Goes round pngToJPEGInStrips on purpose by calling the decoder and encodeImage directly. Any
  // other way to the reference could end up comparing the strips with themselves.
  auto src = decodeImageFile(in, false, o);
  EXPECT_TRUE(src) << imgtest::errOf(src);
  if (!src) return "";
  std::vector<picture> frames;
  for (auto& f : src->frames) frames.push_back(transformFrame(std::move(f), src->orient, false, o));
  EXPECT_TRUE(encodeImage(out, "jpg", std::move(frames), *src, o));
  // The bytes are read before the file is removed. The removal matters to callers that list the
  // folder afterwards or use the same name again.
  std::string bytes = slurp(out);
  (void)removeAll(out);
  return bytes;
}

// The directory iterator also returns names that begin with a dot, so a forgotten hidden ".part"
// file appears in the set and fails the comparison.
std::set<std::string> filesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(ConvertImage, PngToJpegInStripsWritesTheWholeFrameBytes) {
  TempDir t;
  // The local variable none, a background of "none", hides the helper function of that name in
  // this test; plain defaults are therefore written as convOpts{}.
  convOpts grey, red, none, q75 = num({{"quality", 75}});
  grey.setBool("grayscale", true);
  red.setText("background", "red");
  none.setText("background", "none");
  const std::pair<const char*, convOpts> options[] = {
      {"defaults", convOpts{}}, {"quality 75", q75}, {"grayscale", grey}, {"on red", red}, {"on none", none}};
  // 300 rows go round the ring of strips twice and end on a part strip; 333 columns fill the
  // encoder's wide colour conversion; 7 x 5 is less than one block.
  const std::pair<int, int> sizes[] = {{45, 300}, {333, 20}, {7, 5}};
  const std::string in = t.file("in.png"), strips = t.file("strips.jpg"), conv = t.file("conv.jpg");
  uint32_t seed = 1;
  for (const pngKind& k : kStripKinds) {
    // With strips of 16 rows, 300 rows make 19 strips: two rounds of the 8 slots and three more,
    // the last with 12 rows. 20 rows make one full strip and one of 4, and 5 rows a single part
    // strip.
    for (auto [w, h] : sizes) {
      std::string png = randomPNG(k, w, h, seed++);
      ASSERT_FALSE(png.empty()) << k.name;
      imgtest::writeOrDie(in, png);
      for (const auto& [label, opts] : options) {
        SCOPED_TRACE(sfmt("%s %dx%d, %s", k.name, w, h, label));
        const imgOpts o = parseImgOpts(opts);
        // Built anew for each set of options, since quality, grey and background all change the
        // bytes the strips have to match.
        const std::string whole = wholeFrameJPEG(in, t.file("whole.jpg"), o);
        ASSERT_FALSE(whole.empty());
        // Interlaced rows are whole only at the last pass: those files go the whole-frame way.
        EXPECT_EQ(pngToJPEGInStrips(in, strips, o), !k.interlace);
        if (!k.interlace) {
          EXPECT_TRUE(slurp(strips) == whole);
        }
        // The public entry has to give the same bytes whichever way it takes. Both outputs are
        // removed at the end of each round, because the strip way refuses a target that exists and
        // would otherwise be left out from the second round on.
        ASSERT_TRUE(convertImage(opts, in, conv, "jpg"));
        EXPECT_TRUE(slurp(conv) == whole);
        (void)removeAll(strips);
        (void)removeAll(conv);
      }
    }
  }
  // After all the rounds the source is the only name in the folder, so neither way left a
  // temporary file.
  EXPECT_EQ(filesIn(t.path), (std::set<std::string>{"in.png"}));
}

// A PNG that is only resized is resampled while it is decoded: the files are the whole-frame
// way's, byte for byte, and a damaged file fails as that way fails.
TEST(ConvertImage, ResizedPngWritesTheWholeFrameBytes) {
  TempDir t;
  convOpts greyMax = num({{"maxside", 60}});
  greyMax.setBool("grayscale", true);
  const std::pair<const char*, convOpts> options[] = {
      {"width 150", num({{"width", 150}})}, {"percent 250", num({{"percent", 250}})}, {"maxside 60, grey", greyMax}};
  const std::pair<int, int> sizes[] = {{300, 70}, {45, 300}, {7, 5}};
  const std::string in = t.file("in.png");
  uint32_t seed = 7;
  for (const pngKind& k : kStripKinds) {
    // Wide, tall and tiny pictures: 70 and 300 rows both end in a part strip of the decoding loop,
    // and 5 rows never fill one.
    for (auto [w, h] : sizes) {
      imgtest::writeOrDie(in, randomPNG(k, w, h, seed++));
      for (const auto& [label, opts] : options) {
        for (std::string target : {"png", "tiff", "jpg"}) {
          SCOPED_TRACE(sfmt("%s %dx%d, %s, to %s", k.name, w, h, label, target));
          const imgOpts o = parseImgOpts(opts);
          auto src = decodeImageFile(in, false, o);
          ASSERT_TRUE(src);
          // The orientation is given as 1, so transformFrame does only what the options ask for.
          // This is the whole-frame result that the resampling during decoding has to equal.
          std::vector<picture> frames{transformFrame(std::move(src->frames[0]), 1, false, o)};
          const std::string whole = t.file("whole." + target), conv = t.file("conv." + target);
          ASSERT_TRUE(encodeImage(whole, target, std::move(frames), *src, o));
          // For these targets convertImage tries decodePNGResized first, except that a JPEG first
          // offers itself to the strips, which decline any resize. An interlaced file falls
          // through to the whole-frame way and still has to match.
          ASSERT_TRUE(convertImage(opts, in, conv, target));
          EXPECT_TRUE(slurp(conv) == slurp(whole));
          (void)removeAll(whole);
          (void)removeAll(conv);
        }
      }
    }
  }
  // Cut inside its pixel data: the whole-frame way's error, and no file.
  std::string png = randomPNG(kStripKinds[0], 300, 70, 99);
  // Half of the file keeps the header, so the row reader can open it and resampling can begin
  // before the data runs out. The partial result has to be thrown away.
  imgtest::writeOrDie(in, png.substr(0, png.size() / 2));
  auto want = decodeImageFile(in, false, parseImgOpts(options[0].second));
  ASSERT_FALSE(want);
  auto cut = convertImage(options[0].second, in, t.file("cut.png"), "png");
  ASSERT_FALSE(cut);
  // decodePNGResized reports no error of its own; it returns nothing and the whole-frame way reads
  // the file again. So the text has to be the very one decodeImageFile gives.
  EXPECT_EQ(cut.error().text(), want.error().text());
  EXPECT_EQ(filesIn(t.path), (std::set<std::string>{"in.png"}));
}

TEST(ConvertImage, PngToJpegInStripsLeavesTheRestToTheWholeFrame) {
  TempDir t;
  const std::string in = t.file("in.png");
  imgtest::writeOrDie(in, randomPNG(kStripKinds[0], 40, 40, 9));
  // What needs the whole frame, and a target that is there already, are not taken.
  for (auto opts : {num({{"rotate", 90}}), num({{"width", 20}}), num({{"percent", 50}})}) {
    // These options are turned down before any output is opened, so there is nothing to clean up
    // and convertImage can go on with another way.
    EXPECT_FALSE(pngToJPEGInStrips(in, t.file("o.jpg"), parseImgOpts(opts)));
    EXPECT_FALSE(pathExists(t.file("o.jpg")));
  }
  convOpts flip;
  flip.setText("flip", "h");
  EXPECT_FALSE(pngToJPEGInStrips(in, t.file("o.jpg"), parseImgOpts(flip)));
  imgtest::writeOrDie(t.file("there.jpg"), "old");
  EXPECT_FALSE(pngToJPEGInStrips(in, t.file("there.jpg"), parseImgOpts(convOpts{})));
  // An existing target is refused before anything is opened, so its content is still whole when
  // false comes back.
  EXPECT_EQ(slurp(t.file("there.jpg")), "old");
  // convertImage then takes the whole-frame way, which opens the existing file and cuts it to
  // length before writing. The result has to be the same JPEG as for a new file.
  ASSERT_TRUE(convertImage(convOpts{}, in, t.file("there.jpg"), "jpg"));
  EXPECT_TRUE(slurp(t.file("there.jpg")) == wholeFrameJPEG(in, t.file("w.jpg"), parseImgOpts(convOpts{})));
  // Other formats under a PNG name, and no file at all.
  imgtest::writeOrDie(t.file("j.png"), *encodeJPEG(gradient(8, 8), 90));
  // The name says PNG but the content is JPEG. The row reader goes by the content, so the file is
  // left to the ordinary path.
  EXPECT_FALSE(pngToJPEGInStrips(t.file("j.png"), t.file("j.jpg"), parseImgOpts(convOpts{})));
  EXPECT_FALSE(pngToJPEGInStrips(t.file("missing.png"), t.file("m.jpg"), parseImgOpts(convOpts{})));
  EXPECT_EQ(filesIn(t.path), (std::set<std::string>{"in.png", "there.jpg", "j.png"}));
}

// Where the file system has no unnamed files the strips go to a hidden file beside the target:
// the same bytes, the name given only when whole and only where there is no file, nothing left.
TEST(ConvertImage, PngToJpegInStripsThroughAHiddenFile) {
  TempDir t;
  // The switch is shared by the whole process. The destructor puts it back even when an ASSERT
  // leaves the test early; otherwise later tests would run the hidden-file way without saying so.
  struct hiddenWay {
    hiddenWay() { imgStripsWithoutUnnamedFiles(true); }
    ~hiddenWay() { imgStripsWithoutUnnamedFiles(false); }
  } way;
  const imgOpts o = parseImgOpts(convOpts{});
  const std::string in = t.file("in.png");
  for (const pngKind& k : kStripKinds) {
    if (k.interlace) continue;
    SCOPED_TRACE(k.name);
    imgtest::writeOrDie(in, randomPNG(k, 45, 300, 3));
    const std::string whole = wholeFrameJPEG(in, t.file("whole.jpg"), o);
    ASSERT_TRUE(pngToJPEGInStrips(in, t.file("o.jpg"), o));
    EXPECT_TRUE(slurp(t.file("o.jpg")) == whole);
    (void)removeAll(t.file("o.jpg"));
  }
  imgtest::writeOrDie(t.file("there.jpg"), "old");
  // The refusal comes before the hidden file is created. The rename at the end checks again for an
  // existing name, for a file that appears while the strips are being written.
  EXPECT_FALSE(pngToJPEGInStrips(in, t.file("there.jpg"), o));
  EXPECT_EQ(slurp(t.file("there.jpg")), "old");
  const std::string png = randomPNG(kStripKinds[0], 64, 400, 5);
  // Three fifths of the file are enough for several strips to reach the encoder before the data
  // ends. The hidden file then has content, and commitPending has to delete it instead of renaming
  // it.
  imgtest::writeOrDie(t.file("cut.png"), png.substr(0, png.size() * 3 / 5));
  EXPECT_FALSE(pngToJPEGInStrips(t.file("cut.png"), t.file("cut.jpg"), o));
  EXPECT_EQ(filesIn(t.path), (std::set<std::string>{"in.png", "there.jpg", "cut.png"}));
}

// A damaged PNG found out part way through its rows (after strips went to the encoder) fails in
// the whole-frame way's words and leaves no file, finished or not.
TEST(ConvertImage, DamagedPngInStripsFailsAsBeforeAndLeavesNothing) {
  TempDir t;
  const std::string png = randomPNG(kStripKinds[0], 64, 400, 5);
  // libpng writes the rows in IDAT chunks of 8 KiB: one from the middle of the file.
  size_t mid = png.find("IDAT", png.size() / 2);
  ASSERT_NE(mid, std::string::npos);
  std::string badCrc = png;
  // Changes bits a hundred bytes into the chunk, inside its data, while its stored CRC stays the
  // same. The damage is found when that chunk is read, with good rows already handed on.
  badCrc[mid + 100] ^= 0x55;
  // The end chunk has no data and takes 12 bytes: length, type and CRC, four each. Reading its
  // type here proves that cutting 12 bytes in the last case removes exactly that chunk.
  const std::string iend = png.substr(png.size() - 12, 8);
  ASSERT_EQ(iend.substr(4), "IEND");
  const std::pair<const char*, std::string> cases[] = {
      {"cut in the middle", png.substr(0, png.size() * 3 / 5)},
      {"a chunk damaged", badCrc},
      {"no end chunk", png.substr(0, png.size() - 12)},
  };
  for (const auto& [label, bytes] : cases) {
    SCOPED_TRACE(label);
    const std::string in = t.file("bad.png"), out = t.file("bad.jpg");
    imgtest::writeOrDie(in, bytes);
    // The error of a plain decode, taken first, is the text the full run has to repeat after the
    // strips have given up.
    auto before = decodeImageFile(in, false, parseImgOpts(convOpts{}));
    ASSERT_FALSE(before);
    EXPECT_FALSE(pngToJPEGInStrips(in, out, parseImgOpts(convOpts{})));
    // Checked between the two runs, so that a leftover of the strip way is not hidden by what
    // convertImage does next.
    EXPECT_EQ(filesIn(t.path), (std::set<std::string>{"bad.png"}));
    Status st = convertImage(convOpts{}, in, out, "jpg");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), before.error().text());
    EXPECT_EQ(st.error().text().rfind("could not read the PNG image: ", 0), 0u);
    EXPECT_EQ(filesIn(t.path), (std::set<std::string>{"bad.png"}));
  }
}

TEST(ConvertImage, FailingWriterLeavesNoFile) {
  TempDir t;
  imgtest::writeOrDie(t.file("big.png"), *encodePNG(gradient(200, 200, true)));
  // Writes past 1 KiB fail (EFBIG) while the limit holds.
  struct sigaction ign {}, old {};
  // Going over the file size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored the write returns EFBIG and the converter's own error path runs.
  ign.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ign, &old);
  rlimit was{};
  getrlimit(RLIMIT_FSIZE, &was);
  rlimit lim = was;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again afterwards.
  lim.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  Status tiff = convertImage(none(), t.file("big.png"), t.file("big.tiff"), "tiff");
  Status tga = convertImage(none(), t.file("big.png"), t.file("big.tga"), "tga");
  // JPEG is written in strips as the rows come: a failure part way leaves nothing either.
  bool inStrips = pngToJPEGInStrips(t.file("big.png"), t.file("big.jpg"), parseImgOpts(none()));
  Status jpg = convertImage(none(), t.file("big.png"), t.file("big.jpg"), "jpg");
  // The limit and the signal are put back before the first check on the results. An ASSERT returns
  // at once, and would otherwise leave the rest of the test program unable to write more than 1
  // KiB to a file.
  setrlimit(RLIMIT_FSIZE, &was);
  sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_FALSE(tiff);
  EXPECT_NE(tiff.error().text().find("write "), std::string::npos) << tiff.error().text();
  EXPECT_FALSE(pathExists(t.file("big.tiff")));
  ASSERT_FALSE(tga);
  EXPECT_FALSE(pathExists(t.file("big.tga")));
  EXPECT_FALSE(inStrips);
  ASSERT_FALSE(jpg);
  // The strips failed without a message, and the second attempt, which writes the whole file,
  // names the path and the system's reason.
  EXPECT_EQ(jpg.error().text(), sysError("write " + t.file("big.jpg"), EFBIG).text());
  EXPECT_EQ(filesIn(t.path), (std::set<std::string>{"big.png"}));
}

// Every format we write, checked by outside readers.
struct written {
  std::string target, file;
};

// Writes one source with transparency to each encoder target except qoi. A failed conversion is
// recorded but its file stays in the list, so the readers below report on it as well.
std::vector<written> writeAll(const TempDir& t) {
  imgtest::writeOrDie(t.file("src.png"), *encodePNG(gradient(40, 30, true)));
  std::vector<written> out;
  for (std::string target : {"png", "jpg", "gif", "bmp", "tiff", "webp", "ico", "tga", "ppm", "pgm", "pbm"}) {
    std::string file = t.file("out." + target);
    EXPECT_TRUE(convertImage(num({{"quality", 85}}), t.file("src.png"), file, target)) << target;
    out.push_back({target, file});
  }
  return out;
}

TEST(ConvertPeers, ImageMagickReadsOurFiles) {
  if (imgtest::identifyPath().empty()) GTEST_SKIP() << "ImageMagick's identify is not installed";
  TempDir t;
  std::vector<written> all = writeAll(t);
  // The doubled backslash passes the two characters \n on to identify, which turns them into a
  // line end itself, one line per picture it finds.
  std::vector<std::string> argv = {imgtest::identifyPath(), "-format", "%f %m %wx%h\\n"};
  for (const auto& w : all) argv.push_back(w.file);
  auto r = runProcess(ProcSpec{.argv = argv});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0) << r->errTail;
  for (const auto& w : all) {
    std::string name = baseName(w.file);
    // The blank after the name ends the match at the whole file name. An icon file has a line for
    // each size it holds, and the search stops at the first of them, 16x16.
    size_t at = r->out.find(name + " ");
    ASSERT_NE(at, std::string::npos) << w.target << " missing from: " << r->out;
    std::string line = r->out.substr(at, r->out.find('\n', at) - at);
    std::string want = w.target == "ico" ? "16x16" : "40x30";
    EXPECT_NE(line.find(want), std::string::npos) << w.target << ": " << line;
  }
}

TEST(ConvertPeers, ImageMagickSeesFramesAndCarriedExif) {
  if (imgtest::identifyPath().empty()) GTEST_SKIP() << "ImageMagick's identify is not installed";
  TempDir t;
  palettedPicture a{4, 3, std::vector<uint8_t>(12, 1), {{0, 0, 0, 0}, {255, 0, 0, 255}}};
  palettedPicture b{4, 3, std::vector<uint8_t>(12, 0), {{0, 0, 0, 0}, {0, 0, 255, 255}}};
  imgtest::writeOrDie(t.file("a.gif"), *encodeGIFFrames({{a, 7, 2}, {b, 9, 2}}, 0));
  // 200 percent makes the 4 x 3 frames 8 x 6, and the resize forces a re-encoding, so the delays 7
  // and 9 reported by identify were written by our encoder.
  ASSERT_TRUE(convertImage(num({{"percent", 200}}), t.file("a.gif"), t.file("b.gif"), "gif"));
  auto frames = runProcess(ProcSpec{.argv = {imgtest::identifyPath(), "-format", "%T %wx%h\\n", t.file("b.gif")}});
  ASSERT_TRUE(frames);
  EXPECT_EQ(frames->out, "7 8x6\n9 8x6\n") << frames->errTail;
  imgtest::writeOrDie(t.file("o.jpg"), imgtest::jpegWithOrientation(gradient(40, 20), 6));
  ASSERT_TRUE(convertImage(none(), t.file("o.jpg"), t.file("o2.jpg"), "jpg"));
  auto exif = runProcess(ProcSpec{.argv = {imgtest::identifyPath(), "-format", "%[EXIF:Orientation] %wx%h", t.file("o2.jpg")}});
  ASSERT_TRUE(exif);
  // An outside reader has to see both halves of the turn: sides swapped to 20 x 40 and the tag
  // reset to 1.
  EXPECT_EQ(exif->out, "1 20x40") << exif->errTail;
}

TEST(ConvertPeers, PillowReadsOurFiles) {
  if (imgtest::pilPython().empty()) GTEST_SKIP() << "python3 with PIL (python3-pil) is not installed";
  TempDir t;
  std::vector<written> all = writeAll(t);
  std::vector<std::string> files;
  for (const auto& w : all) files.push_back(w.file);
  std::vector<std::string> info = imgtest::pilInfo(files);
  rgbaColor c = gradient(40, 30, true).at(7, 5);
  // The source's colour at (7, 5) in the form that ends each line of pilInfo, so ends_with
  // compares that one pixel, alpha included.
  const std::string pixel = sfmt("%d %d %d %d", c.r, c.g, c.b, c.a);
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string& target = all[i].target;
    // Pillow reports an icon file by its largest picture, 256 x 256, where identify's first line
    // showed the smallest.
    std::string want = target == "ico" ? "256x256" : "40x30";
    EXPECT_NE(info[i].find(want), std::string::npos) << target << ": " << info[i];
    EXPECT_EQ(info[i].find("error"), std::string::npos) << target << ": " << info[i];
    // Lossless files hold the source's exact pixels, transparency included.
    if (target == "png" || target == "webp" || target == "tiff" || target == "tga") {
      EXPECT_TRUE(info[i].ends_with(pixel)) << target << ": " << info[i] << " want " << pixel;
    }
  }
}

// Every page of a TIFF is a frame, options apply to each; a page that cannot be read fails the
// whole run in the reader's words, naming the page.
TEST(ConvertPeers, FramesOfEveryTiffPage) {
  if (imgtest::pilPython().empty()) GTEST_SKIP() << "python3 with PIL (python3-pil) is not installed";
  TempDir t;
  // The pages are 8, 9 and 10 pixels wide, so a width tells which page a frame came from. The
  // second file is the same TIFF without its last 40 bytes, which damages only the third page.
  auto made = runProcess(ProcSpec{.argv = {imgtest::pilPython(), "-c",
                                           "import sys\nfrom PIL import Image\n"
                                           "pages = [Image.new('RGB', (8 + i, 6), (40 * i, 0, 0)) for i in range(3)]\n"
                                           "pages[0].save(sys.argv[1], save_all=True, append_images=pages[1:])\n"
                                           "d = open(sys.argv[1], 'rb').read()\n"
                                           "open(sys.argv[2], 'wb').write(d[:len(d) - 40])\n",
                                           t.file("three.tiff"), t.file("cut.tiff")}});
  ASSERT_TRUE(made && made->status == 0) << (made ? made->errTail : made.error().text());
  // 16-bit RGB from ImageMagick, interleaved and in planes.
  const std::string magick = findOnPath("convert");
  // The 16-bit files need ImageMagick. Without it the loop ends at once and the rows that use them
  // are skipped further down, while the rest of the test still runs.
  for (const char* layout : {"None", "Plane"}) {
    if (magick.empty()) break;
    auto m = runProcess(ProcSpec{.argv = {magick, "-size", "5x3", "gradient:red-blue", "-depth", "16", "-interlace", layout,
                                          t.file(std::string("rgb16-") + layout + ".tiff")}});
    ASSERT_TRUE(m && m->status == 0) << (m ? m->errTail : m.error().text());
  }
  // The widths list what has to be on disk even when an error is expected: pages are written as
  // they are read, so the cut file leaves frames for its first two pages. A rotation takes the
  // 16-bit source through the 8-bit frame path, hence the depth of 8 there.
  struct row {
    const char* file;
    convOpts opts;
    std::vector<int> widths;  // of the frames written
    const char* error;
    int depth = 8;  // bits a sample of the frames
  } rows[] = {
      {"three.tiff", none(), {8, 9, 10}, ""},
      {"three.tiff", num({{"rotate", 90}}), {6, 6, 6}, ""},
      {"cut.tiff", none(), {8, 9}, "could not read the TIFF image: page 3: "},
      {"rgb16-None.tiff", none(), {5}, "", 16},
      {"rgb16-None.tiff", num({{"rotate", 180}}), {5}, "", 8},
      {"rgb16-Plane.tiff", none(), {},
       "could not read the TIFF image: its 16-bit samples (photometric 2, 3 a pixel, in planes) cannot be read as they are"},
  };
  int k = 0;
  for (const row& r : rows) {
    if (std::string_view(r.file).starts_with("rgb16") && magick.empty()) continue;
    // A new folder for each row, so frames of an earlier case cannot pass for those of this one.
    const std::string folder = t.file("f" + std::to_string(++k));
    ASSERT_TRUE(mkdirAll(folder));
    Status st = convertImage(r.opts, t.file(r.file), folder, "png-frames");
    if (*r.error) {
      ASSERT_FALSE(st) << r.file;
      EXPECT_TRUE(st.error().text().starts_with(r.error)) << st.error().text();
    } else {
      ASSERT_TRUE(st) << r.file << ": " << st.error().text();
    }
    for (size_t i = 0; i < r.widths.size(); ++i) {
      const std::string frame = folder + sfmt("/frame-%04d.png", int(i + 1));
      EXPECT_EQ(decodeFile(frame).w, r.widths[i]) << r.file << " " << i;
      EXPECT_EQ(int(uint8_t(slurp(frame).substr(24, 1)[0])), r.depth) << r.file << " " << i;  // the IHDR's bit depth
    }
    // The first number past the expected ones has to be free, which shows that no extra page was
    // written.
    EXPECT_FALSE(isRegular(folder + sfmt("/frame-%04d.png", int(r.widths.size() + 1)))) << r.file;
  }
}

// Files of other programs' making whose readers agree on what they hold: 16-bit samples kept in
// PNG and TIFF, CIELab colours, and the orientation a TIFF or a WebP asks for, applied once. PIL
// writes the fixtures; ImageMagick, which reads 16-bit samples and Lab as they are, judges.
TEST(ConvertPeers, DeepLabAndTurnedPicturesAsImageMagickReadsThem) {
  if (imgtest::pilPython().empty()) GTEST_SKIP() << "python3 with PIL (python3-pil) is not installed";
  const std::string compare = findOnPath("compare"), identify = findOnPath("identify"), magick = findOnPath("convert");
  if (compare.empty() || identify.empty() || magick.empty()) GTEST_SKIP() << "ImageMagick is not installed";
  TempDir t;
  // The two 16-bit PNGs are put together chunk by chunk, with big-endian samples. Values such as
  // 3001 are not one byte repeated, so a trip through 8 bits would change them. The turned files
  // hold a picture that is half red and half blue with orientation 6, and upright.png is the same
  // picture turned clockwise in advance.
  constexpr const char* kMake = R"PY(
import struct, sys, zlib
from PIL import Image, TiffImagePlugin
home = sys.argv[1]
def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
w, h = 20, 10
px = [(x * 3001, y * 6007, 65535 - x * 1003, 40000 + x * y * 70) for y in range(h) for x in range(w)]
raw = b''.join(b'\0' + b''.join(struct.pack('>4H', *px[y * w + x]) for x in range(w)) for y in range(h))
open(home + '/deep.png', 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 16, 6, 0, 0, 0)) +
                                     chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))
ga = [(x * 3001, 65535 - y * 6007) for y in range(h) for x in range(w)]
raw = b''.join(b'\0' + b''.join(struct.pack('>2H', *ga[y * w + x]) for x in range(w)) for y in range(h))
open(home + '/deepga.png', 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 16, 4, 0, 0, 0)) +
                                       chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))
g = Image.new('I;16', (30, 5)); g.putdata([x * 2000 + y * 17 for y in range(5) for x in range(30)]); g.save(home + '/deep.tiff')
lab = Image.new('LAB', (6, 2)); lab.putdata([(255, 128, 128), (0, 128, 128), (136, 208, 195), (200, 100, 160), (90, 150, 60), (128, 128, 128)] * 2)
lab.save(home + '/lab.tiff')
pic = Image.new('RGB', (16, 8), (0, 0, 255)); pic.paste((255, 0, 0), (0, 0, 8, 8))
info = TiffImagePlugin.ImageFileDirectory_v2(); info[274] = 6
pic.save(home + '/turned.tiff', tiffinfo=info)
ex = Image.Exif(); ex[274] = 6
pic.save(home + '/turned.webp', lossless=True, exif=ex.tobytes())
pic.rotate(-90, expand=True).save(home + '/upright.png')
)PY";
  auto made = runProcess(ProcSpec{.argv = {imgtest::pilPython(), "-c", kMake, t.path}});
  ASSERT_TRUE(made && made->status == 0) << (made ? made->errTail : made.error().text());
  // The AE metric counts the pixels that differ by more than the fuzz. ImageMagick prints it on
  // the error stream, which is why errTail is read, and "null:" throws away the difference
  // picture. "0" means equal.
  auto differing = [&](const std::string& a, const std::string& b, const char* fuzz) {
    auto r = runProcess(ProcSpec{.argv = {compare, "-metric", "AE", "-fuzz", fuzz, a, b, "null:"}});
    return r ? std::string(trimSpace(r->errTail)) : std::string("no compare");
  };
  auto depth = [&](const std::string& f) {
    auto r = runProcess(ProcSpec{.argv = {identify, "-format", "%z", f}});
    return r ? std::string(trimSpace(r->out)) : std::string();
  };
  struct row {
    const char* in;
    const char* to;
    const char* reference;  // what ImageMagick makes of the source, or a file of the same pixels
    const char* bits;
    const char* fuzz;  // Lab to sRGB is computed: a step of rounding
  } rows[] = {
      {"deep.png", "tiff", "deep.png", "16", "0"},
      {"deepga.png", "tiff", "deepga.png", "16", "0"},  // written as RGBA, which PIL reads too
      {"deep.tiff", "png", "deep.tiff", "16", "0"},
      {"lab.tiff", "png", "lab-by-magick.png", "8", "1%"},
      {"turned.tiff", "png", "upright.png", "8", "0"},
      {"turned.webp", "png", "upright.png", "8", "0"},
      {"turned.tiff", "bmp", "upright.png", "8", "0"},
  };
  // The Lab reference is made by ImageMagick, so two independent conversions to sRGB are compared,
  // with the 1% allowed for rounding.
  auto ref = runProcess(ProcSpec{.argv = {magick, t.file("lab.tiff"), "-colorspace", "sRGB", t.file("lab-by-magick.png")}});
  ASSERT_TRUE(ref && ref->status == 0) << (ref ? ref->errTail : ref.error().text());
  for (const row& r : rows) {
    const std::string out = t.file(std::string(r.in) + "." + r.to);
    Status st = convertImage(none(), t.file(r.in), out, r.to);
    ASSERT_TRUE(st) << r.in << " -> " << r.to << ": " << st.error().text();
    // The depth is checked apart from the pixels, so that a file with matching colours but fewer
    // bits than wanted is still caught.
    EXPECT_EQ(depth(out), r.bits) << r.in << " -> " << r.to;
    EXPECT_EQ(differing(out, t.file(r.reference), r.fuzz), "0") << r.in << " -> " << r.to;
    auto pil = runProcess(ProcSpec{.argv = {imgtest::pilPython(), "-c", "import sys; from PIL import Image; Image.open(sys.argv[1]).load()", out}});
    EXPECT_TRUE(pil && pil->status == 0) << r.in << " -> " << r.to << ": PIL cannot read it: " << (pil ? pil->errTail : "");
  }
  // White in Lab is white.
  auto white = decodeFile(t.file("lab.tiff.png"));
  // The script's first Lab pixel has full lightness and the second none, both with neutral colour
  // at 128. They have to come out as exact white and black, which the comparison with its 1%
  // allowance would not prove.
  EXPECT_EQ(white.at(0, 0), (rgbaColor{255, 255, 255, 255}));
  EXPECT_EQ(white.at(1, 0), (rgbaColor{0, 0, 0, 255}));
}

TEST(ConvertPeers, NetpbmReadsOurFiles) {
  // The tool has two names in netpbm; pnmfile is tried when pamfile is not on the path, and both
  // print the kind and the size looked for below.
  std::string tool = findOnPath("pamfile");
  if (tool.empty()) tool = findOnPath("pnmfile");
  if (tool.empty()) GTEST_SKIP() << "netpbm (pamfile or pnmfile) is not installed";
  TempDir t;
  imgtest::writeOrDie(t.file("src.png"), *encodePNG(gradient(40, 30)));
  struct {
    const char *target, *kind;
  } cases[] = {{"ppm", "PPM raw"}, {"pgm", "PGM raw"}, {"pbm", "PBM raw"}};
  for (auto c : cases) {
    std::string f = t.file(std::string("o.") + c.target);
    ASSERT_TRUE(convertImage(none(), t.file("src.png"), f, c.target));
    auto r = runProcess(ProcSpec{.argv = {tool, f}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0) << r->errTail;
    // "raw" stands for the binary form of each format, so a file written as text would fail here
    // even with the right size.
    EXPECT_NE(r->out.find(c.kind), std::string::npos) << r->out;
    EXPECT_NE(r->out.find("40 by 30"), std::string::npos) << r->out;
  }
}

}  // namespace
}  // namespace mq
