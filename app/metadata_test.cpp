/*
 * Pins the wording of the metadata rows and the rules for leaving a row out. Blocks built in
 * memory with Writer are decoded by Exif::fromBlock and compared through rowsOf and rowOf, so a
 * single tag can be varied at will. The Pillow test covers the whole path instead: a Python child
 * writes real files, and loadFile reads them back. It is skipped where no suitable Python is
 * found.
 */
#include "app/metadata.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/fileinfo.h"
#include "base/file.h"
#include "base/proc.h"

#include "media/exif.h"
#include "media/exif_testutil.h"
#include "media/image_decode.h"

namespace mq {
namespace {

using namespace exiftest;

// Copies the rows into plain string pairs, which gtest can compare and print as a whole list. A
// failed decode is recorded with EXPECT and returns an empty list, because ASSERT cannot be used
// in a function that returns a value.
std::vector<std::pair<std::string, std::string>> rowsOf(const std::string& tiff) {
  auto ex = Exif::fromBlock(tiff);
  EXPECT_TRUE(ex);
  std::vector<std::pair<std::string, std::string>> out;
  if (!ex) return out;
  for (const auto& r : exifRows(*ex).rows) out.emplace_back(r.k, r.v);
  return out;
}

std::string rowOf(const std::string& tiff, const std::string& caption) {
  for (const auto& [k, v] : rowsOf(tiff))
    if (k == caption) return v;
  return "<none>";
}

TEST(PictureMeta, AllRowsInOrder) {
  Writer w;
  // The three lists are the main tags, the camera settings and the GPS tags. Seconds are given as
  // 3013/100, so the latitude is 48 + 51/60 + 30.13/3600 = 48.858369.
  std::string tiff = w.tiff(
      {w.ascii(0x010F, "NIKON CORPORATION"), w.ascii(0x0110, "NIKON D750"), w.shortv(0x0112, 6),
       w.ascii(0x0131, "GIMP 2.10")},
      {w.rational(0x829A, 1, 250), w.rational(0x829D, 28, 10), w.shortv(0x8827, 200), w.rational(0x920A, 42, 10),
       w.ascii(0x9003, "2021:03:07 14:05:09"), w.ascii(0xA434, "24-70mm f/2.8")},
      {w.ascii(0x0001, "N"), w.rationals(0x0002, {{48, 1}, {51, 1}, {3013, 100}}), w.ascii(0x0003, "E"),
       w.rationals(0x0004, {{2, 1}, {17, 1}, {4013, 100}})});
  auto rows = rowsOf(tiff);
  std::vector<std::pair<std::string, std::string>> want = {
      {"Camera", "NIKON D750"},
      {"Lens", "24-70mm f/2.8"},
      {"Taken", "7 Mar 2021, 14:05:09"},
      {"Exposure", "1/250 s"},
      {"Aperture", "f/2.8"},
      {"ISO", "200"},
      {"Focal length", "4.2 mm"},
      {"Orientation", "rotated 90° clockwise"},
      {"Software", "GIMP 2.10"},
      {"Location", "48.858369, 2.294481"},
  };
  EXPECT_EQ(rows, want);
  auto m = exifRows(*Exif::fromBlock(tiff));
  // ASSERT rather than EXPECT, since the next line would read past the end of a shorter vector.
  ASSERT_EQ(m.gps.size(), 2u);
  EXPECT_NEAR(m.gps[1], 2.294481, 1e-6);
}

TEST(PictureMeta, NumberRules) {
  Writer w;
  auto exif = [&](std::vector<Entry> e) { return w.tiff({w.ascii(0x0131, "x")}, e); };
  struct Case {
    std::string caption;
    Entry entry;
    std::string want;
  } cases[] = {
      {"Exposure", w.rational(0x829A, 10, 600), "1/60 s"},
      {"Exposure", w.rational(0x829A, 3, 10), "1/3 s"},
      {"Exposure", w.rational(0x829A, 1, 1), "1 s"},
      {"Exposure", w.rational(0x829A, 3, 2), "1.5 s"},
      {"Exposure", w.rational(0x829A, 30, 1), "30 s"},
      {"Exposure", w.rational(0x829A, 1, 0), "<none>"},
      {"Exposure", w.rational(0x829A, 0, 1), "<none>"},
      {"Aperture", w.rational(0x829D, 28, 10), "f/2.8"},
      {"Aperture", w.rational(0x829D, 8, 1), "f/8"},
      {"Focal length", w.rational(0x920A, 50, 1), "50 mm"},
      {"ISO", w.shortv(0x8827, 0), "<none>"},
      // Floating-point values, including sizes no integer holds.
      {"Exposure", w.doublev(0x829A, 0.004), "1/250 s"},
      {"Exposure", w.doublev(0x829A, std::ldexp(1.0, -70)), "1/1180591620717411303424 s"},
      {"ISO", w.doublev(0x8827, 1e20), "100000000000000000000"},
  };
  // The cases follow the branches of the formatters: 10/600 s inverts to 60, 3/10 s inverts to
  // 3.33 and rounds to 3, and from one second upwards the time is shown as a decimal. The time of
  // 2^-70 s inverts to 2^70, which is beyond 64 bits but exact in a double, so each digit can be
  // compared.
  for (const auto& c : cases) EXPECT_EQ(rowOf(exif({c.entry}), c.caption), c.want) << c.caption << " " << c.want;
}

TEST(PictureMeta, OrientationTable) {
  Writer w;
  // Indexed by the raw tag value. 0 and 9 lie outside the defined range and 1 is the normal
  // position, so these three give no row.
  const char* want[] = {"<none>", "<none>", "mirrored", "rotated 180°", "flipped", "rotated 90° and mirrored",
                        "rotated 90° clockwise", "rotated 90° and flipped", "rotated 90° anticlockwise", "<none>"};
  for (int v = 0; v <= 9; v++)
    EXPECT_EQ(rowOf(w.tiff({w.ascii(0x0131, "x"), w.shortv(0x0112, uint32_t(v))}), "Orientation"), want[v]) << v;
}

// Covers both outcomes of the first-word test and an empty string on either side. The last case
// shows that case is ignored for the comparison while the model keeps its own spelling.
TEST(PictureMeta, CameraRule) {
  EXPECT_EQ(cameraName("Canon", "Canon EOS R6"), "Canon EOS R6");
  EXPECT_EQ(cameraName("NIKON CORPORATION", "NIKON D750"), "NIKON D750");
  EXPECT_EQ(cameraName("Apple", "iPhone 13"), "Apple iPhone 13");
  EXPECT_EQ(cameraName("Apple", ""), "Apple");
  EXPECT_EQ(cameraName("", "X100V"), "X100V");
  EXPECT_EQ(cameraName("FUJIFILM", "fujifilm X-T4"), "fujifilm X-T4");
}

TEST(PictureMeta, PositionRules) {
  Writer w;
  // Only the degrees vary; minutes and seconds stay zero. South and west make both numbers
  // negative, and latDen set to 0 spoils the latitude alone.
  auto withGps = [&](uint32_t latDen, uint32_t lat, uint32_t lon) {
    return w.tiff({w.ascii(0x0131, "x")}, {},
                  {w.ascii(0x0001, "S"), w.rationals(0x0002, {{lat, latDen}, {0, 1}, {0, 1}}), w.ascii(0x0003, "W"),
                   w.rationals(0x0004, {{lon, 1}, {0, 1}, {0, 1}})});
  };
  // Exactly 0, 0 counts as no position. A sign from "S" or "W" does not matter here, as minus zero
  // compares equal to zero.
  auto zero = exifRows(*Exif::fromBlock(withGps(1, 0, 0)));
  EXPECT_TRUE(zero.gps.empty());
  for (const auto& r : zero.rows) EXPECT_NE(r.k, "Location");
  // A zero denominator makes the position not a number: no row, no position.
  auto nan = exifRows(*Exif::fromBlock(withGps(0, 5, 7)));
  EXPECT_TRUE(nan.gps.empty());
  for (const auto& r : nan.rows) EXPECT_NE(r.k, "Location");
  auto sw = exifRows(*Exif::fromBlock(withGps(1, 33, 70)));
  EXPECT_EQ(sw.gps, (std::vector<double>{-33, -70}));
  // Location is the last row exifRows adds, so back() finds it.
  EXPECT_EQ(sw.rows.back().v, "-33.000000, -70.000000");
}

// Pictures written by Pillow, an EXIF writer that is not ours, in each carrier the reader knows.
const char* kPillowScript = R"(
import sys
from PIL import Image
from PIL.TiffImagePlugin import IFDRational as R
ex = Image.Exif()
ex[0x010F] = "Canon"
ex[0x0110] = "Canon EOS R6"
ex[0x0112] = 3
ex[0x0131] = "Tool 1.0"
ex[0x8769] = {0x829A: R(1, 250), 0x829D: R(28, 10), 0x8827: 400, 0x920A: R(50, 1), 0x9003: "2021:03:07 14:05:09"}
ex[0x8825] = {1: "S", 2: (R(33, 1), R(51, 1), R(3013, 100)), 3: "W", 4: (R(70, 1), R(17, 1), R(4013, 100))}
for path in sys.argv[1:]:
    Image.new("RGB", (8, 8), "red").save(path, exif=ex)
)";

// Returns the first interpreter that can really import PIL, trying the system one before the one
// on the path. An empty string means none was found.
std::string pythonWithPillow() {
  for (std::string py : {std::string("/usr/bin/python3"), findOnPath("python3")}) {
    if (py.empty() || !isRegular(py)) continue;
    auto r = runProcess({.argv = {py, "-c", "import PIL"}});
    if (r && r->status == 0) return py;
  }
  return "";
}

TEST(PictureMeta, ReadsWhatPillowWrites) {
  std::string py = pythonWithPillow();
  if (py.empty()) GTEST_SKIP() << "no python3 with Pillow (python3-pil) is installed";
  auto dir = makeTempDir("pillow");
  ASSERT_TRUE(dir);
  std::vector<std::string> files = {*dir + "/a.jpg", *dir + "/b.png", *dir + "/c.webp"};
  // With -c, Python puts the arguments after the script into sys.argv[1:], so one run writes all
  // three files, and Pillow takes each format from the extension.
  std::vector<std::string> argv = {py, "-c", kPillowScript};
  argv.insert(argv.end(), files.begin(), files.end());
  auto r = runProcess({.argv = argv});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 0) << r->errTail;
  // There is no Lens row because the script sets no lens tag.
  std::vector<std::pair<std::string, std::string>> want = {
      {"Camera", "Canon EOS R6"}, {"Taken", "7 Mar 2021, 14:05:09"}, {"Exposure", "1/250 s"},
      {"Aperture", "f/2.8"},      {"ISO", "400"},                    {"Focal length", "50 mm"},
      {"Orientation", "rotated 180°"}, {"Software", "Tool 1.0"},     {"Location", "-33.858369, -70.294481"}};
  for (const auto& f : files) {
    auto info = loadFile(f);
    ASSERT_TRUE(info) << f;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& kv : info->exif) got.emplace_back(kv.k, kv.v);
    EXPECT_EQ(got, want) << f;
    ASSERT_EQ(info->gps.size(), 2u) << f;
    EXPECT_NEAR(info->gps[0], -33.858369, 1e-6);
    // The image decoder reads the orientation by its own function; it has to agree with the
    // "rotated 180°" row above, which stands for 3.
    EXPECT_EQ(imgExifOrientation(*readFile(f)), 3) << f;
  }
  (void)removeAll(*dir);
}

// A file that cannot be opened ends like one without metadata, with an empty result and no error.
TEST(PictureMeta, NoBlockNoRows) {
  auto m = readExif("/nonexistent/x.jpg");
  EXPECT_TRUE(m.rows.empty());
  EXPECT_TRUE(m.gps.empty());
}

}  // namespace
}  // namespace mq
