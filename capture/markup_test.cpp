/*
 * Tests the markup model from path to clipboard: format by extension, reading files, decoding the
 * page's text, and encoding for saving and copying. Most refusals and conversions are table rows,
 * where an empty error means the call must succeed and any other text is compared with the
 * message. Pictures are made in memory and written to a temporary folder where a file is needed.
 * Output is checked by bytes where the layout is fixed and by outside readers, PIL and
 * ImageMagick, where it is not; the encoding test is skipped without them.
 */
#include "capture/markup.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/base64.h"
#include "base/str.h"
#include "base/proc.h"
#include "media/image_codecs.h"
#include "media/image_opts.h"
#include "media/image_testutil.h"

namespace mq {
namespace {

using imgtest::TempDir;

// Only the last extension counts, so b.png.txt is refused, while a name that is nothing but an
// extension, .png, is accepted. The row /a.png/b holds the rule that a dot in a folder name is
// ignored.
TEST(Markup, FormatByExtension) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/a/b.PNG", "png"}, {"/a/b.jpg", "jpg"},   {"/a/b.Jpeg", "jpg"}, {"/a/b.jfif", "jpg"}, {"/a/b.gif", "gif"},
      {"/a/b.bmp", "bmp"}, {"/a/b.webp", "webp"}, {"/a/b.tif", ""},     {"/a/b", ""},         {"/a.png/b", ""},
      {"b.WebP", "webp"},  {"/a/b.png.txt", ""},  {"/a/.png", "png"},   {"/a/b.", ""},
  };
  for (const auto& [path, want] : rows) EXPECT_EQ(markupFormat(path), want) << path;
}

// A GIF of n frames of 2×2 pixels.
std::string gifOf(int n) {
  std::vector<gifOutFrame> frames(n);
  for (int i = 0; i < n; ++i) {
    frames[i].pic.w = frames[i].pic.h = 2;
    // The last pixel alternates between the two palette entries, so neighbouring frames are never
    // identical.
    frames[i].pic.index = {0, 1, 1, static_cast<uint8_t>(i % 2)};
    frames[i].pic.palette = {{0, 0, 0, 255}, {255, 255, 255, 255}};
  }
  auto g = encodeGIFFrames(frames, 0);
  // An encoding failure becomes an empty string, which the caller has to check for.
  return g ? *g : std::string();
}

TEST(Markup, ReadsByContentAndNamesEveryRefusal) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  auto png = encodePNG(imgtest::gradient(3, 2));
  ASSERT_TRUE(png);
  auto jpg = encodeJPEG(imgtest::gradient(8, 8), 90);
  ASSERT_TRUE(jpg);
  const std::string gif = gifOf(12);
  ASSERT_FALSE(gif.empty());
  auto tiff = encodeTIFF(imgtest::gradient(2, 2));
  ASSERT_TRUE(tiff);
  ASSERT_TRUE(writeFile(dir.file("a.png"), *png));
  ASSERT_TRUE(writeFile(dir.file("named.jpeg"), *png));  // a PNG under another name
  ASSERT_TRUE(writeFile(dir.file("photo.JFIF"), *jpg));
  ASSERT_TRUE(writeFile(dir.file("anim.gif"), gif));
  ASSERT_TRUE(writeFile(dir.file("cut.gif"), gif.substr(0, 40)));  // the signature, then nothing whole
  ASSERT_TRUE(writeFile(dir.file("tiff.png"), *tiff));
  ASSERT_TRUE(writeFile(dir.file("text.png"), "not a picture at all"));
  // The same TIFF bytes are stored under two names: tiff.png passes the extension check and is
  // refused by content, a.tif is refused by its extension before the file is looked at.
  ASSERT_TRUE(writeFile(dir.file("a.tif"), *tiff));
  ASSERT_TRUE(mkdirAll(dir.file("folder.png")));
  // Nothing ever writes to this pipe, so a read without the regular-file check would hang the test
  // instead of failing it.
  ASSERT_EQ(mkfifo(dir.file("pipe.png").c_str(), 0600), 0);
  struct Row {
    // data holds the raw file bytes and is base64-encoded only for the comparison; in refusal rows
    // data, mime and frames are not looked at.
    std::string name, data, mime;
    int64_t frames;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"a.png", *png, "image/png", 1, ""},
      {"named.jpeg", *png, "image/png", 1, ""},
      {"photo.JFIF", *jpg, "image/jpeg", 1, ""},
      {"anim.gif", gif, "image/gif", 12, ""},
      {"cut.gif", gif.substr(0, 40), "image/gif", 1, ""},
      {"tiff.png", "", "", 0, "this does not look like a picture the editor can open"},
      {"text.png", "", "", 0, "this does not look like a picture the editor can open"},
      {"a.tif", "", "", 0, "markup works on PNG, JPEG, GIF, BMP and WebP pictures"},
      {"gone.png", "", "", 0, "file not found: " + dir.file("gone.png")},
      // A pipe would be waited on for ever: never opened.
      {"pipe.png", "", "", 0, "that is not a regular file: " + dir.file("pipe.png")},
      {"folder.png", "", "", 0, "that is not a regular file: " + dir.file("folder.png")},
  };
  for (const auto& r : rows) {
    auto got = imageRead(dir.file(r.name));
    if (r.error.empty()) {
      ASSERT_TRUE(got) << r.name << ": " << got.error().text();
      EXPECT_EQ((*got)["mime"], r.mime) << r.name;
      EXPECT_EQ((*got)["data"], base64Encode(r.data)) << r.name;
      EXPECT_EQ((*got)["frames"], r.frames) << r.name;
      EXPECT_EQ((*got)["size"], static_cast<int64_t>(r.data.size())) << r.name;
    } else {
      ASSERT_FALSE(got) << r.name;
      EXPECT_EQ(got.error().text(), r.error) << r.name;
    }
  }
  // The extension is a good one, so the refusal can only come from the absolute-path check.
  auto rel = imageRead("rel.png");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().text(), "not an absolute path: rel.png");
}

// Exactly 160 MiB is read, one byte more is refused before anything is read (sparse files: they
// cost no disk).
TEST(Markup, ReadsUpToTheSizeBound) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  // Writes just the eight-byte PNG signature and lets ftruncate extend the file with zeros. That
  // is enough, because imageRead sniffs a PNG but does not decode it. The checks are EXPECT since
  // ASSERT cannot be used in a function that returns a value.
  auto sparse = [&](const std::string& name, off_t size) {
    std::string p = dir.file(name);
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "\x89PNG\r\n\x1a\n", 8), 8);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return p;
  };
  auto over = imageRead(sparse("over.png", kMarkupMaxFile + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "this picture is too large to edit here");
  auto at = imageRead(sparse("at.png", kMarkupMaxFile));
  ASSERT_TRUE(at) << at.error().text();
  // 160 × 1,048,576 bytes.
  EXPECT_EQ((*at)["size"], 167772160);
  EXPECT_EQ((*at)["mime"], "image/png");
  // Every three bytes become four characters, the last group padded: 55,924,054 groups, so
  // 223,696,216 characters. The reference avoids copying a string of that size.
  EXPECT_EQ((*at)["data"].get_ref<const std::string&>().size(), base64Len(167772160));
}

TEST(Markup, PictureDataFromThePage) {
  // The length is given because the data contains a zero byte, which would otherwise end the
  // string early. Ten bytes make 16 base64 characters, the last two of them padding.
  const std::string bytes("\x89PNG\r\n\x1a\n\0\xff", 10);
  const std::string b64 = base64Encode(bytes);
  struct Row {
    std::string text, want, error;
  };
  // A length that is no multiple of four is reported before any bad character, at the start of the
  // short last group: 11 characters give byte 8. With the two extra letters the DATA: row is 22 +
  // 2 + 16 = 40 characters long, all whole groups, so the colon at byte 4 is the fault found.
  const std::vector<Row> rows = {
      {"data:image/png;base64," + b64, bytes, ""},
      {" \n\tdata:image/png;base64," + b64 + "\r\n ", bytes, ""},
      {b64, bytes, ""},
      {"data:whatever," + b64, bytes, ""},  // the media type is not looked at
      {"data:image/png;base64", "", "not a data URL"},
      // Upper case is not the data URL's start: the whole text is taken as base64.
      // (38 characters: the short last group is the first fault)
      {"DATA:image/png;base64," + b64, "", "the picture data is damaged: illegal base64 data at input byte 36"},
      {"DATA:image/png;base64,AA" + b64, "", "the picture data is damaged: illegal base64 data at input byte 4"},
      {"iVBORw0KGgo", "", "the picture data is damaged: illegal base64 data at input byte 8"},
      {"iVBO*w0KGgo=", "", "the picture data is damaged: illegal base64 data at input byte 4"},
      {"", "", ""},
  };
  for (const auto& r : rows) {
    auto got = stripDataURL(r.text);
    if (r.error.empty()) {
      ASSERT_TRUE(got) << r.text << ": " << got.error().text();
      EXPECT_EQ(*got, r.want) << r.text;
    } else {
      ASSERT_FALSE(got) << r.text;
      EXPECT_EQ(got.error().text(), r.error) << r.text;
    }
  }
  // The length bound: at it the text is decoded (and here found damaged), one past it refused.
  std::string at = "data:," + std::string(kMarkupMaxData, 'A');
  auto a = stripDataURL(at);
  ASSERT_FALSE(a);
  // The six characters of the prefix are not counted, so this text is exactly at the bound.
  // 279,620,282 leaves a remainder of 2 when divided by 4, hence the short group starts two
  // characters before the end.
  EXPECT_EQ(a.error().text(), "the picture data is damaged: illegal base64 data at input byte 279620280");
  at.push_back('A');
  auto b = stripDataURL(at);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "the picture is too large");
}

// The outside checker: python's PIL, reading what we wrote.
std::string pil(const std::string& file, const std::string& expr) {
  const std::string py = "/usr/bin/python3";
  if (access(py.c_str(), X_OK) != 0) return "";
  // The doubled brackets make an expression with commas print as one tuple, which the tests
  // compare as text.
  std::string code = "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\nprint((" + expr + "))\n";
  auto r = runProcess({.argv = {py, "-c", code, file}});
  // A failed script gives text starting with "error: ", which matches no expected value and shows
  // the cause in the test's output.
  return r && r->status == 0 ? std::string(trimSpace(r->out)) : "error: " + (r ? r->errTail : r.error().text());
}

std::string identify(const std::string& file, const std::string& format) {
  auto r = runProcess({.argv = {"identify", "-format", format, file}});
  return r && r->status == 0 ? r->out : "error";
}

TEST(Markup, EncodesEachFormatFlat) {
  // Both tools are looked for before any work, so a machine without them reports a skip and not a
  // failure.
  if (findOnPath("identify").empty()) GTEST_SKIP() << "ImageMagick's identify is not installed (package imagemagick)";
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 with PIL is not installed (package python3-pil)";
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  // 40 × 30, the left half fully transparent red, the right half an opaque gradient.
  picture p = imgtest::gradient(40, 30);
  // The hidden colour is a strong red so that an encoder which merely drops alpha shows it at
  // once.
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 20; ++x) p.set(x, y, {255, 0, 0, 0});
  // One half-transparent pixel in the opaque half, so that the WebP comparison also covers an
  // alpha value between 0 and 255.
  p.set(25, 5, {10, 200, 30, 128});
  auto png = encodePNG(p);
  ASSERT_TRUE(png);

  // Bytes already in the format are written as they came.
  auto same = encodeFlat(*png, "png");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *png);

  auto jpg = encodeFlat(*png, "jpg");
  ASSERT_TRUE(jpg) << jpg.error().text();
  ASSERT_TRUE(writeFile(dir.file("o.jpg"), *jpg));
  // The quality is ImageMagick's estimate from the file; it has to agree with the 92 that
  // encodeFlat passes.
  EXPECT_EQ(identify(dir.file("o.jpg"), "%m %Q %wx%h"), "JPEG 92 40x30");
  // Transparent areas are white, not the red under them.
  auto px = pil(dir.file("o.jpg"), "im.convert('RGB').getpixel((5, 5))");
  EXPECT_EQ(px.substr(0, 1), "(");
  int r = 0, g = 0, b = 0;
  ASSERT_EQ(sscanf(px.c_str(), "(%d, %d, %d)", &r, &g, &b), 3) << px;
  // JPEG is lossy, so near white is accepted; the red underneath would leave green and blue close
  // to 0.
  EXPECT_GE(r, 250);
  EXPECT_GE(g, 250);
  EXPECT_GE(b, 250);

  auto bmp = encodeFlat(*png, "bmp");
  ASSERT_TRUE(bmp) << bmp.error().text();
  ASSERT_TRUE(writeFile(dir.file("o.bmp"), *bmp));
  // Pixel (5, 5) lies in the transparent half and must be white. Pixel (30, 20) is untouched
  // gradient, with whole-number division giving 196, 175 and 470 & 255 = 214.
  EXPECT_EQ(pil(dir.file("o.bmp"), "im.format, im.mode, im.size, im.getpixel((5, 5)), im.getpixel((30, 20))"),
            "('BMP', 'RGB', (40, 30), (255, 255, 255), (" + std::to_string(30 * 255 / 39) + ", " +
                std::to_string(20 * 255 / 29) + ", " + std::to_string((30 * 7 + 20 * 13) & 255) + "))");
  // Byte 28 of the file is byte 14 of the bitmap header, the low byte first.
  EXPECT_EQ(bmp->substr(28, 2), std::string("\x18\0", 2));  // 24 bits per pixel

  auto gif = encodeFlat(*png, "gif");
  ASSERT_TRUE(gif) << gif.error().text();
  ASSERT_TRUE(writeFile(dir.file("o.gif"), *gif));
  EXPECT_EQ(pil(dir.file("o.gif"), "im.format, im.size, getattr(im, 'n_frames', 1), len(im.getpalette()) // 3 <= 256"),
            "('GIF', (40, 30), 1, True)");
  // Transparency survives as the palette's transparent slot.
  EXPECT_EQ(pil(dir.file("o.gif"), "im.convert('RGBA').getpixel((5, 5))[3]"), "0");

  auto webp = encodeFlat(*png, "webp");
  ASSERT_TRUE(webp) << webp.error().text();
  ASSERT_TRUE(writeFile(dir.file("o.webp"), *webp));
  // The comparison script finds the source by replacing the last four letters of o.webp, so this
  // file must lie beside it as o.png.
  ASSERT_TRUE(writeFile(dir.file("o.png"), *png));
  // Lossless with alpha: every visible pixel and every alpha value as in the source.
  std::string cmp =
      "im.mode, im.size, all((a[3] == b[3] and (a[3] == 0 or a[:3] == b[:3])) for a, b in "
      "zip(im.getdata(), Image.open(sys.argv[1][:-4] + 'png').convert('RGBA').getdata()))";
  EXPECT_EQ(pil(dir.file("o.webp"), cmp), "('RGBA', (40, 30), True)");

  // From a JPEG the other ways round, and an opaque source gives an RGB PNG.
  auto fromJpg = encodeFlat(*jpg, "png");
  ASSERT_TRUE(fromJpg);
  ASSERT_TRUE(writeFile(dir.file("j.png"), *fromJpg));
  EXPECT_EQ(pil(dir.file("j.png"), "im.format, im.mode, im.size"), "('PNG', 'RGB', (40, 30))");
}

// The PNG cut to 30 bytes keeps its signature but ends inside its first chunk, which runs to byte
// 33, so it is recognised and then fails to decode. Its target is jpg because a request for png
// would hand the bytes back undecoded. Messages are compared by their start only, as the decoder
// adds its own text.
TEST(Markup, EncodeRefusals) {
  auto png = encodePNG(imgtest::gradient(4, 4));
  ASSERT_TRUE(png);
  auto tiff = encodeTIFF(imgtest::gradient(2, 2));
  ASSERT_TRUE(tiff);
  struct Row {
    std::string bytes, format, error;
  };
  const std::vector<Row> rows = {
      {"plain text", "png", "the picture data is not a picture"},
      {*tiff, "png", "the picture data is not a picture"},
      {png->substr(0, 30), "jpg", "could not read the picture data: could not read the PNG image: "},
      {*png, "tiff", "unknown format tiff"},
  };
  for (const auto& r : rows) {
    auto got = encodeFlat(r.bytes, r.format);
    ASSERT_FALSE(got) << r.format;
    EXPECT_TRUE(got.error().text().starts_with(r.error)) << got.error().text();
  }
}

TEST(Markup, BottomUpBitmapOverWhite) {
  picture p(3, 2);
  p.set(0, 0, {1, 2, 3, 255});
  p.set(1, 0, {4, 5, 6, 255});
  p.set(2, 0, {7, 8, 9, 255});
  p.set(0, 1, {10, 11, 12, 255});
  p.set(1, 1, {0, 0, 0, 0});  // transparent: white
  p.set(2, 1, {200, 100, 0, 255});
  std::string d = buildDIB(p);
  // 40 header bytes and two rows of 12.
  ASSERT_EQ(d.size(), 64u);
  // Each byte goes through uint8_t first: where char is signed, a value such as 0xff would
  // otherwise spread ones over the higher bytes.
  auto le32 = [&](size_t at) {
    return uint32_t(uint8_t(d[at])) | uint32_t(uint8_t(d[at + 1])) << 8 | uint32_t(uint8_t(d[at + 2])) << 16 |
           uint32_t(uint8_t(d[at + 3])) << 24;
  };
  EXPECT_EQ(le32(0), 40u);
  EXPECT_EQ(le32(4), 3u);
  EXPECT_EQ(le32(8), 2u);  // positive: bottom row first
  // Two 16-bit fields read as one: a single plane in the low half, 24 bits per pixel in the high
  // half.
  EXPECT_EQ(le32(12), 1u | 24u << 16);
  EXPECT_EQ(le32(16), 0u);
  EXPECT_EQ(le32(20), 24u);  // row of 9 bytes padded to 12, two rows
  EXPECT_EQ(le32(24), 2835u);
  EXPECT_EQ(le32(28), 2835u);
  EXPECT_EQ(le32(32), 0u);
  EXPECT_EQ(le32(36), 0u);
  // Pixels are stored blue, green, red, so {10, 11, 12} becomes 0c 0b 0a. This is the picture's
  // lower row, with the transparent pixel white and three zero bytes of padding.
  EXPECT_EQ(d.substr(40, 12), std::string("\x0c\x0b\x0a\xff\xff\xff\x00\x64\xc8\0\0\0", 12));
  EXPECT_EQ(d.substr(52, 12), std::string("\x03\x02\x01\x06\x05\x04\x09\x08\x07\0\0\0", 12));
}

TEST(Markup, ClipboardFormsOfAPicture) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  picture p = imgtest::gradient(5, 3, true);
  auto png = encodePNG(p);
  auto jpg = encodeJPEG(flattenOn(p, {255, 255, 255, 255}), 90);
  ASSERT_TRUE(png && jpg);
  auto a = clipboardForms(*png);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->png, *png);  // the page's PNG as it came
  EXPECT_EQ(a->bmp.substr(0, 2), "BM");
  // Without its 14-byte file header the clipboard's BMP must equal buildDIB's result, which keeps
  // the two paths in step.
  EXPECT_EQ(a->bmp.substr(14), buildDIB(p));
  // A JPEG goes on as a PNG encoded from it.
  auto b = clipboardForms(*jpg);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(sniffImage(b->png, ""), "png");
  // Only these outside checks depend on PIL, so they are left out without it and the rest of the
  // test still runs.
  if (access("/usr/bin/python3", X_OK) == 0) {
    ASSERT_TRUE(writeFile(dir.file("c.png"), b->png));
    ASSERT_TRUE(writeFile(dir.file("c.bmp"), b->bmp));
    EXPECT_EQ(pil(dir.file("c.png"), "im.format, im.size"), "('PNG', (5, 3))");
    EXPECT_EQ(pil(dir.file("c.bmp"), "im.format, im.mode, im.size"), "('BMP', 'RGB', (5, 3))");
  }
  // Fails at the sniffing step, while the cut JPEG below is recognised and fails in the decoder;
  // both messages must share the same start.
  auto bad = clipboardForms("no picture here");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("could not read the picture: ")) << bad.error().text();
  auto cut = clipboardForms(jpg->substr(0, 200));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().text().starts_with("could not read the picture: ")) << cut.error().text();
}

}  // namespace
}  // namespace mq
