/*
 * Tests the PDF writer from two sides: by searching the written bytes for exact dictionaries,
 * offsets and sizes, and by handing the file to outside tools that parse or draw it. Pictures are
 * made in code or by Python, saved in the test's folder and turned into a PDF beside them. Where
 * an outside tool is missing, the checks that need it are left out and the byte checks still
 * count, except in the orientation test, which needs the tools from the start.
 */
#include "convert/pdf_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "base/file.h"
#include "base/files_testutil.h"
#include "base/proc.h"
#include "base/str.h"
#include "media/image_codecs.h"

namespace mq {
namespace {

struct PictureToPDF : testing::FolderTest {
  // The PDF lands at the input's name plus ".pdf", the path that the tests then give to the tools.
  std::string toPDF(const std::string& in, double dpi) {
    std::string out = in + ".pdf";
    auto st = writeImagePDF(in, out, dpi);
    EXPECT_TRUE(st) << st.error().text();
    return *readFile(out);
  }
  // What the real readers say of it.
  void checkedByPeers(const std::string& pdf, const std::string& size) {
    // GTEST_SKIP and the ASSERTs return from this helper only. The calling test goes on with its
    // own checks, though it is marked as skipped.
    if (findOnPath("qpdf").empty() || findOnPath("pdfinfo").empty()) GTEST_SKIP() << "qpdf or pdfinfo missing";
    auto q = runProcess({.argv = {"qpdf", "--check", pdf}});
    ASSERT_TRUE(q);
    EXPECT_EQ(q->status, 0) << q->out;
    auto i = runProcess({.argv = {"pdfinfo", pdf}});
    ASSERT_TRUE(i);
    EXPECT_NE(i->out.find("Page size:       " + size + " pts"), std::string::npos) << i->out;
  }
};

// size counts the free entry 0 as well, so it is one more than the number of objects.
std::string sfmtTrailer(int size, size_t xref) {
  return "trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

// Only the top left pixel takes alpha. With 255 the picture is opaque and must get no mask; any
// lower value makes that single pixel call for one. Blue drops from 255 to 0 at half the width,
// the one sharp edge inside a 64 by 48 picture.
picture stripes(int w, int h, uint8_t alpha) {
  picture p(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      p.set(x, y, {uint8_t(x * 4), uint8_t(y * 5), uint8_t(x < w / 2 ? 255 : 0), x == 0 && y == 0 ? alpha : uint8_t(255)});
  return p;
}

TEST_F(PictureToPDF, ExactLayoutAndSamePixels) {
  std::string png = save("p.png", *encodePNG(stripes(64, 48, 255)));
  std::string pdf = toPDF(png, 96);
  // The header, then objects 1 to 5 at the offsets the table lists, then the trailer.
  ASSERT_EQ(pdf.substr(0, 15), std::string("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"));
  // The leading newline keeps the search from stopping at the "xref" inside "startxref".
  size_t xref = pdf.rfind("\nxref\n") + 1;
  ASSERT_NE(xref, std::string::npos);
  EXPECT_EQ(pdf.substr(xref, 29), "xref\n0 6\n0000000000 65535 f \n");
  for (int n = 1; n <= 5; ++n) {
    // "xref\n0 6\n" takes 9 bytes and each entry 20. Entry 0 is the free one, so object 1 is at
    // xref + 29, and the first 10 digits are its offset.
    size_t off = std::stoul(pdf.substr(xref + 9 + 20 * size_t(n), 10));
    EXPECT_EQ(pdf.substr(off, std::to_string(n).size() + 6), std::to_string(n) + " 0 obj") << n;
  }
  EXPECT_TRUE(pdf.ends_with(sfmtTrailer(6, xref)));
  // 64 pixels * 72 / 96 is 48 points, and 48 pixels give 36.
  EXPECT_NE(pdf.find("/MediaBox [0 0 48.00 36.00]"), std::string::npos);
  const std::string content = "q 48.00 0 0 36.00 0 0 cm /Im0 Do Q";
  // The two spaces after << come from the empty dictionary body passed for the contents object.
  EXPECT_NE(pdf.find("4 0 obj\n<<  /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream"),
            std::string::npos);
  EXPECT_NE(pdf.find("/Width 64 /Height 48 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode /Length"),
            std::string::npos);
  checkedByPeers(png + ".pdf", "48 x 36");
  // The pixels come back unchanged through poppler.
  if (findOnPath("pdftoppm").empty()) GTEST_SKIP() << "pdftoppm missing";
  // Drawn at the dpi the page was made with, 48 points become 64 pixels again, so pixels can be
  // compared one to one.
  auto r = runProcess({.argv = {"pdftoppm", "-r", "96", "-png", "-singlefile", png + ".pdf", dir + "/back"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 0) << r->errTail;
  auto back = decodePNG(*readFile(dir + "/back.png"));
  ASSERT_TRUE(back);
  picture got = toNRGBA(std::move(*back));
  ASSERT_EQ(got.w, 64);
  ASSERT_EQ(got.h, 48);
  picture want = stripes(64, 48, 255);
  // Poppler smooths pictures a little even at their own size: compare away from the one sharp edge.
  int diff = 0;
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      // Blue changes between columns 31 and 32; two columns on each side are left out.
      if (x >= 30 && x <= 33) continue;
      auto a = got.at(x, y), b = want.at(x, y);
      diff = std::max({diff, std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
    }
  EXPECT_LE(diff, 8);
}

TEST_F(PictureToPDF, TransparencySizesAndDpi) {
  std::string png = save("a.png", *encodePNG(stripes(1920, 1080, 10)));
  std::string pdf = toPDF(png, 96);
  EXPECT_NE(pdf.find("/MediaBox [0 0 1440.00 810.00]"), std::string::npos);
  // Catalog, page tree, page, contents and image are objects 1 to 5, so the mask is 6 and the
  // trailer's size 7.
  EXPECT_NE(pdf.find("/Filter /FlateDecode /SMask 6 0 R /Length"), std::string::npos);
  EXPECT_NE(pdf.find("6 0 obj\n<< /Type /XObject /Subtype /Image /Width 1920 /Height 1080 /ColorSpace /DeviceGray"),
            std::string::npos);
  EXPECT_NE(pdf.find("<< /Size 7 /Root 1 0 R >>"), std::string::npos);
  checkedByPeers(png + ".pdf", "1440 x 810");
  // 1920 * 72 / 300 is 460.80 and 1080 * 72 / 300 is 259.20. The two calls after this one must
  // fall back to 96 dpi.
  EXPECT_NE(toPDF(png, 300).find("/MediaBox [0 0 460.80 259.20]"), std::string::npos);
  EXPECT_NE(toPDF(png, 0).find("/MediaBox [0 0 1440.00 810.00]"), std::string::npos);
  EXPECT_NE(toPDF(png, -5).find("/MediaBox [0 0 1440.00 810.00]"), std::string::npos);
}

TEST_F(PictureToPDF, JPEGsKeptOrDecoded) {
  grayPicture g(40, 30);
  for (auto& v : g.pix) v = 100;
  std::string grey = *encodeJPEG(g, 90);
  std::string pdf = toPDF(save("g.jpg", grey), 96);
  // Finds the whole JPEG between the stream keywords, which proves that it was copied and not
  // encoded again.
  EXPECT_NE(pdf.find("/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /DCTDecode /Length " +
                     std::to_string(grey.size()) + " >>\nstream\n" + grey + "\nendstream"),
            std::string::npos);
  std::string colour = *encodeJPEG(stripes(40, 30, 255), 90);
  pdf = toPDF(save("c.jpg", colour), 96);
  EXPECT_NE(pdf.find("/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode"), std::string::npos);
  EXPECT_NE(pdf.find(colour), std::string::npos);
  checkedByPeers(dir + "/c.jpg.pdf", "30 x 22.5");
  // CMYK is decoded and stored as Flate RGB; python's imaging library writes one.
  if (findOnPath("/usr/bin/python3").empty()) GTEST_SKIP() << "python3 missing";
  auto r = runProcess({.argv = {"/usr/bin/python3", "-c",
                                "import sys\nfrom PIL import Image\nImage.new('CMYK',(20,10),(0,255,255,0)).save(sys.argv[1])",
                                dir + "/k.jpg"}});
  if (!r || r->status != 0) GTEST_SKIP() << "python's imaging library missing";
  pdf = toPDF(dir + "/k.jpg", 96);
  // The writer embeds only grey and three-component YCbCr JPEGs, so this one has to take the
  // decoding path.
  EXPECT_EQ(pdf.find("/DCTDecode"), std::string::npos);
  EXPECT_NE(pdf.find("/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode"), std::string::npos);
}

TEST_F(PictureToPDF, AnimatedGIFGivesAPageAFrame) {
  // A 4 by 2 frame whose pixels all use palette entry 0, an opaque red of the given strength.
  auto frame = [](uint8_t r) {
    gifOutFrame f;
    f.pic.w = 4, f.pic.h = 2;
    f.pic.index.assign(8, 0);
    f.pic.palette = {{r, 0, 0, 255}};
    return f;
  };
  std::string gif = *encodeGIFFrames({frame(250), frame(10)}, 0);
  std::string pdf = toPDF(save("anim.gif", gif), 72);
  // Opaque frames take three objects each (page, contents, image), so the pages are 3 and 6. A
  // mask on the first would move the second to 7.
  EXPECT_NE(pdf.find("/Kids [3 0 R 6 0 R] /Count 2"), std::string::npos) << pdf.substr(0, 200);
  EXPECT_NE(pdf.find("/MediaBox [0 0 4.00 2.00]"), std::string::npos);
  EXPECT_EQ(pdf.find("/SMask"), std::string::npos);
  checkedByPeers(dir + "/anim.gif.pdf", "4 x 2");
  if (findOnPath("pdfinfo").empty()) return;
  auto i = runProcess({.argv = {"pdfinfo", dir + "/anim.gif.pdf"}});
  ASSERT_TRUE(i);
  EXPECT_NE(i->out.find("Pages:           2\n"), std::string::npos) << i->out;
}

// A phone's JPEG stored sideways with its EXIF orientation: the page is upright, the JPEG's bytes
// are kept, and a renderer shows the picture as a viewer does. PIL makes the picture and reads the
// rendered page.
TEST_F(PictureToPDF, JPEGOrientationGivesAnUprightPage) {
  if (findOnPath("pdftoppm").empty() || !isRegular("/usr/bin/python3")) GTEST_SKIP() << "pdftoppm or python3 missing";
  // Tag 274 is the EXIF orientation. The stored pixels are the same for all four files, so only
  // the tag can change the page.
  constexpr const char* kMake = R"PY(
import sys
from PIL import Image
im = Image.new('RGB', (64, 32), (0, 0, 255)); im.paste((255, 0, 0), (0, 0, 32, 32))
for o in (1, 3, 6, 8):
    ex = Image.Exif(); ex[274] = o
    im.save(sys.argv[1] + '/o%d.jpg' % o, quality=95, exif=ex.tobytes())
)PY";
  auto made = runProcess({.argv = {"/usr/bin/python3", "-c", kMake, dir}});
  if (!made || made->status != 0) GTEST_SKIP() << "python's imaging library missing";
  // The stored picture is red on the left, blue on the right; where red is once upright.
  struct row {
    int orient;
    const char* size;
    // Turning by 180 degrees (3) moves red to the right; 6 puts the stored left side on top and 8
    // puts it at the bottom. 1 and 6 share "tl", and it is the page size that tells them apart.
    const char* redCorner;  // "tl", "tr", "bl", "br": the corner that must be red
  } rows[] = {{1, "48 x 24", "tl"}, {3, "48 x 24", "br"}, {6, "24 x 48", "tl"}, {8, "24 x 48", "bl"}};
  // Prints the name of each red corner and then the size. It samples two pixels in from the edges,
  // and the loose thresholds allow for JPEG loss and smoothing.
  constexpr const char* kRead = R"PY(
import sys
from PIL import Image
im = Image.open(sys.argv[1]).convert('RGB'); w, h = im.size
for name, (x, y) in (('tl', (2, 2)), ('tr', (w - 3, 2)), ('bl', (2, h - 3)), ('br', (w - 3, h - 3))):
    r, g, b = im.getpixel((x, y))
    if r > 200 and b < 60: print(name)
print('%dx%d' % (w, h))
)PY";
  for (const row& r : rows) {
    const std::string jpg = dir + "/o" + std::to_string(r.orient) + ".jpg";
    const std::string pdf = toPDF(jpg, 96);
    EXPECT_NE(pdf.find(*readFile(jpg)), std::string::npos) << r.orient << ": the JPEG is not kept as it is";
    checkedByPeers(jpg + ".pdf", r.size);
    auto ppm = runProcess({.argv = {"pdftoppm", "-r", "96", "-png", "-singlefile", jpg + ".pdf", jpg + ".page"}});
    ASSERT_TRUE(ppm && ppm->status == 0) << r.orient;
    auto seen = runProcess({.argv = {"/usr/bin/python3", "-c", kRead, jpg + ".page.png"}});
    ASSERT_TRUE(seen && seen->status == 0) << r.orient;
    auto lines = split(std::string(trimSpace(seen->out)), "\n");
    // The red half always covers two corners, for example tl and tr for orientation 6.
    ASSERT_EQ(lines.size(), 3u) << r.orient << ": " << seen->out;  // two red corners and the size
    EXPECT_TRUE(lines[0] == r.redCorner || lines[1] == r.redCorner) << r.orient << ": " << seen->out;
  }
}

TEST_F(PictureToPDF, RefusesWhatIsNoPicture) {
  std::string out = dir + "/x.pdf";
  auto st = writeImagePDF(save("x.png", "not a picture at all"), out, 96);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("not a readable image: ")) << st.error().text();
  // The file is written in the last step of writeImagePDF, so a refusal must leave nothing at the
  // output path.
  EXPECT_FALSE(pathExists(out));
  // Begins with a JPEG's first marker bytes but holds no usable header.
  st = writeImagePDF(save("t.jpg", "\xFF\xD8\xFF\xE0 truncated"), out, 96);
  ASSERT_FALSE(st);
  EXPECT_FALSE(pathExists(out));
  EXPECT_FALSE(writeImagePDF(dir + "/missing.png", out, 96));
}

}  // namespace
}  // namespace mq
