/*
 * Checks the snip code against real files, hand-worked masks and, where installed, outside
 * programs. The saving cases work in a temporary folder and compare names, contents and modes
 * after the call; the crop cases compare with cut and maskOf, which read pixels one at a time.
 * State a process reads once, such as the user's file mode or the desktop's folders, is tested in
 * a child process whose exit status carries the verdict. The clipboard case likewise runs in a
 * child, on its own display. inZone changes TZ for the whole process, so its body must finish
 * before the zone is put back.
 */
#include "capture/snipsave.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "base/testchild.h"
#include "base/file.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/str.h"
#include "media/image_codecs.h"
#include "media/image_testutil.h"
#include "platform/testdisplay.h"
#include "platform/uiloop.h"

namespace mq {
namespace {

using imgtest::TempDir;

// Runs the body with TZ set, then puts the zone back.
template <class F>
void inZone(const char* tz, F body) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may overwrite or move the string old points to; afterwards old
  // serves just to tell unset from empty.
  std::string keep = old ? old : "";
  setenv("TZ", tz, 1);
  // localtime_r need not read TZ again by itself, so tzset must follow each change of it.
  tzset();
  body();
  if (old) setenv("TZ", keep.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(SnipSave, StampName) {
  struct Row {
    const char* tz;
    std::time_t t;
    const char* prefix;
    const char* ext;
    const char* want;
  };
  // 1704063600 is 23:00 UTC on 31 December 2023. In POSIX the sign counts west of Greenwich, so
  // UTC-2 is two hours ahead and the local time is 01:00 on 1 January.
  const Row rows[] = {
      {"UTC", 1715005805, "Screenshot", "png", "Screenshot 2024-05-06 143005.png"},
      {"UTC", 1715005805, "Screenshot", ".png", "Screenshot 2024-05-06 143005.png"},
      {"UTC", 1704067200, "Screenshot", "png", "Screenshot 2024-01-01 000000.png"},  // midnight
      {"UTC", 1704067199, "Recording", "mp4", "Recording 2023-12-31 235959.mp4"},
      {"UTC-2", 1704063600, "Screenshot", "png", "Screenshot 2024-01-01 010000.png"},  // the local day, not UTC's
      {"UTC", 1704067200, "Screenshot", "..png", "Screenshot 2024-01-01 000000..png"},  // one dot dropped only
  };
  for (const auto& r : rows) inZone(r.tz, [&] { EXPECT_EQ(stampName(r.prefix, r.t, r.ext), r.want) << r.tz << " " << r.t; });
}

TEST(SnipSave, NumberedName) {
  const std::vector<std::tuple<std::string, long, std::string>> rows = {
      {"Screenshot 2024-05-06 143005.png", 1, "Screenshot 2024-05-06 143005.png"},
      {"Screenshot 2024-05-06 143005.png", 2, "Screenshot 2024-05-06 143005 (2).png"},
      {"a.tar.gz", 3, "a.tar (3).gz"},
      {"noext", 2, "noext (2)"},
      {"a.png", 1000, "a (1000).png"},
      {"dir.d/name", 2, "dir.d/name (2)"},
      {"dir.d\\name", 2, "dir.d\\name (2)"},
  };
  for (const auto& [name, n, want] : rows) EXPECT_EQ(numberedName(name, n), want) << name << " " << n;
}

TEST(SnipSave, FreeNameCountsOnPast999) {
  TempDir d;
  ASSERT_FALSE(d.path.empty());
  const std::string name = "Screenshot 2024-05-06 143005.png";
  EXPECT_EQ(freeName(d.path, name), d.file(name));
  ASSERT_TRUE(writeFile(d.file(name), "x"));
  EXPECT_EQ(freeName(d.path, name), d.file("Screenshot 2024-05-06 143005 (2).png"));
  // A dangling link still takes its name.
  ASSERT_EQ(symlink("/nonexistent/target", d.file("Screenshot 2024-05-06 143005 (2).png").c_str()), 0);
  EXPECT_EQ(freeName(d.path, name), d.file("Screenshot 2024-05-06 143005 (3).png"));
  // The plain name and (2) are taken already; filling 3 to 999 leaves 1000 as the first gap, which
  // shows the search does not stop at three digits.
  for (int n = 3; n <= 999; ++n) ASSERT_TRUE(writeFile(d.file(numberedName(name, n)), "x"));
  EXPECT_EQ(freeName(d.path, name), d.file("Screenshot 2024-05-06 143005 (1000).png"));
}

TEST(SnipSave, CommitNeverReplaces) {
  TempDir d;
  ASSERT_FALSE(d.path.empty());
  const std::string name = "Screenshot 2024-05-06 143005.png";
  ASSERT_TRUE(writeFile(d.file(name), "first"));
  std::string free = freeName(d.path, name);
  ASSERT_EQ(free, d.file("Screenshot 2024-05-06 143005 (2).png"));
  // Another program takes that name between the check and the commit.
  ASSERT_TRUE(writeFile(free, "other"));
  ASSERT_TRUE(writeFile(d.file("tmp"), "ours"));
  // The commit starts again from the plain name: that and (2) are refused with EEXIST, and (3) is
  // accepted.
  auto path = commitNoReplace(d.file("tmp"), d.path, name);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, d.file("Screenshot 2024-05-06 143005 (3).png"));
  EXPECT_EQ(*readFile(*path), "ours");
  EXPECT_EQ(*readFile(free), "other");
  EXPECT_EQ(*readFile(d.file(name)), "first");
  EXPECT_FALSE(pathExists(d.file("tmp")));

  // A missing source is an error, not a silent success.
  auto gone = commitNoReplace(d.file("tmp"), d.path, name);
  // tmp was moved away above, so the error is not EEXIST and the numbering loop has to stop
  // instead of counting on.
  EXPECT_FALSE(gone);
}

TEST(SnipSave, WriteTwiceInOneSecond) {
  TempDir d;
  ASSERT_FALSE(d.path.empty());
  const std::string name = "Screenshot 2024-05-06 143005.png";
  auto a = writeNoReplace(d.path, name, "one");
  auto b = writeNoReplace(d.path, name, "two");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, d.file(name));
  EXPECT_EQ(*b, d.file("Screenshot 2024-05-06 143005 (2).png"));
  EXPECT_EQ(*readFile(*a), "one");
  EXPECT_EQ(*readFile(*b), "two");
  struct stat st;
  ASSERT_EQ(stat(b->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, userFileMode());
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(d.path)) ++entries, (void)e;
  EXPECT_EQ(entries, 2);  // no temporary left behind
  // writeNoReplace does not create its folder; saveShot does that before calling it.
  auto bad = writeNoReplace(d.file("missing"), name, "x");
  EXPECT_FALSE(bad);
}

// Screenshots and recordings are the user's files: their mode follows the umask. The mode is read
// once per process, so each umask gets a fresh run of this binary (the child test below).
TEST(SnipSave, UserFilesFollowTheUmask) {
  // The wanted modes differ, 0666 & ~077 = 0600 and 0666 & ~022 = 0644, so a fixed mode in the
  // code would fail one of the two runs.
  for (mode_t mask : {mode_t(077), mode_t(022)}) {
    TempDir d;
    ASSERT_FALSE(d.path.empty());
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::umask(mask);
      ::setenv("MQ_UMASK_TEST_DIR", d.path.c_str(), 1);
      ::execl("/proc/self/exe", "snipsave-umask", "--gtest_filter=SnipSaveUmask.Child", "--gtest_brief=1", (char*)nullptr);
      // Reached just when execl failed. _exit skips destructors and exit handlers, so the forked
      // copy does not delete the parent's TempDir or go on with the tests; 127 then fails the
      // status check.
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "umask " << std::oct << mask;
    for (const char* name : {"Screenshot.png", "Recording.webm"}) {
      struct stat st;
      ASSERT_EQ(::stat(d.file(name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 0777, 0666u & ~unsigned(mask)) << name << " under umask " << std::oct << mask;
    }
    // The recording's work file was private; it moved, so nothing is left of it.
    EXPECT_FALSE(pathExists(d.file("work/joined.webm")));
  }
}

MQ_CHILD_TEST(SnipSaveUmask, Child, "MQ_UMASK_TEST_DIR") {
  const char* dir = std::getenv("MQ_UMASK_TEST_DIR");
  std::string d = dir;
  ASSERT_TRUE(writeNoReplace(d, "Screenshot.png", "png"));
  // A finished recording comes from the private work folder, written 0600 there.
  ASSERT_TRUE(mkdirPrivate(joinPath(d, "work")));
  // Starts at 0600, so under umask 022 the 0644 the parent expects can come only from the mode set
  // during the move.
  ASSERT_TRUE(atomicWritePrivate(joinPath(d, "work/joined.webm"), "webm"));
  auto moved = moveIntoNoReplace(joinPath(d, "work/joined.webm"), d, "Recording.webm");
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(*moved, joinPath(d, "Recording.webm"));
  EXPECT_EQ(*readFile(*moved), "webm");
}

TEST(SnipSave, SaveShot) {
  TempDir d;
  ASSERT_FALSE(d.path.empty());
  inZone("UTC", [&] {
    // Two levels are missing under the temporary folder, and the blanks around the path must not
    // become part of the folder name.
    auto a = saveShot("  " + d.file("new/sub") + " \t", "png one", 1704067200);
    auto b = saveShot(d.file("new/sub"), "png two", 1704067200);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, d.file("new/sub/Screenshot 2024-01-01 000000.png"));
    EXPECT_EQ(*b, d.file("new/sub/Screenshot 2024-01-01 000000 (2).png"));
    EXPECT_EQ(*readFile(*b), "png two");
  });
  ASSERT_TRUE(writeFile(d.file("plain"), "x"));
  auto bad = saveShot(d.file("plain/sub"), "png", 0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("cannot use the folder " + d.file("plain/sub") + ": ")) << bad.error().text();
  // Blanks only: the default folder, made when missing (in a child: glib reads the folders once).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a process that ends itself with _Exit, so the changed HOME never reaches
  // this one; 0 stands for a right path and a regular file there.
  EXPECT_EXIT(
      {
        TempDir h;
        setenv("HOME", h.path.c_str(), 1);
        setenv("XDG_CONFIG_HOME", h.file("cfg").c_str(), 1);
        auto p = saveShot(" \t ", "png", 0);
        std::_Exit(p && p->starts_with(h.file("Pictures/Marrowquill/Screenshots/Screenshot ")) && isRegular(*p) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The rectangle of the capture at (x, y), size w × h.
picture cut(const picture& c, int x, int y, int w, int h) {
  // Copies pixel by pixel, unlike cropSel's memcpy of whole rows, so a wrong offset there does not
  // repeat itself in the expected picture. The callers pass a part that lies inside c.
  picture p = picture::unset(w, h);
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) p.set(j, i, c.at(x + j, y + i));
  return p;
}

TEST(SnipSave, CropRectangle) {
  const picture cap = imgtest::gradient(10, 8);
  struct Row {
    int x, y, w, h;
    std::vector<snipPoint> points;
    int wx, wy, ww, wh;  // the expected part of the capture; ww 0: "nothing is selected"
  };
  // On the 10 x 8 capture, x = 8 with w = 10 runs to 18 and is cut to 10, leaving two columns; x =
  // -9 with w = 4 ends at -5, so the left side, raised to 0, is past the right and nothing is
  // selected.
  const Row rows[] = {
      {2, 3, 4, 2, {}, 2, 3, 4, 2},
      {6, 5, -4, -2, {}, 2, 3, 4, 2},  // dragged up and to the left
      {-3, -3, 5, 5, {}, 0, 0, 2, 2},  // past the top-left corner
      {8, 6, 10, 10, {}, 8, 6, 2, 2},  // past the bottom-right corner
      {0, 0, 10, 8, {}, 0, 0, 10, 8},
      {20, 20, 5, 5, {}, 0, 0, 0, 0},  // wholly outside
      {-9, 2, 4, 3, {}, 0, 0, 0, 0},
      {3, 3, 0, 4, {}, 0, 0, 0, 0},  // no area
      {1, 1, 2, 2, {{0, 0}, {9, 7}}, 1, 1, 2, 2},  // two points: still the rectangle
  };
  for (const auto& r : rows) {
    auto got = cropSel(cap, r.x, r.y, r.w, r.h, r.points);
    std::string at = std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.w) + "x" + std::to_string(r.h);
    if (r.ww == 0) {
      ASSERT_FALSE(got) << at;
      EXPECT_EQ(got.error().text(), "nothing is selected") << at;
      continue;
    }
    ASSERT_TRUE(got) << at;
    picture want = cut(cap, r.wx, r.wy, r.ww, r.wh);
    EXPECT_EQ(got->w, want.w) << at;
    EXPECT_EQ(got->h, want.h) << at;
    EXPECT_TRUE(got->pix == want.pix) << at;
  }
}

// '#' for a pixel kept as it was, '.' for a cleared one.
std::vector<std::string> maskOf(const picture& p, const picture& orig) {
  std::vector<std::string> rows;
  for (int y = 0; y < p.h; ++y) {
    std::string s;
    for (int x = 0; x < p.w; ++x) {
      rgbaColor c = p.at(x, y), o = orig.at(x, y);
      bool kept = c.r == o.r && c.g == o.g && c.b == o.b && c.a == o.a;
      bool clear = c.r == 0 && c.g == 0 && c.b == 0 && c.a == 0;
      // A question mark is a pixel changed into something else, which no expected mask contains,
      // so a half-done clearing fails the comparison.
      s += kept ? '#' : clear ? '.' : '?';
    }
    rows.push_back(s);
  }
  return rows;
}

TEST(SnipSave, PolygonMasks) {
  struct Row {
    const char* what;
    std::vector<snipPoint> points;
    int ox, oy;
    std::vector<std::string> want;
  };
  // The even-odd rule by row: the figure eight crosses y = 0.5 at 0, 0.5, 3.5 and 4, so the pairs
  // keep pixels 0 and 3. Twice around crosses at 0, 0, 4 and 4, and neither pair holds a centre.
  // With half pixels, y = 0.5 counts as inside and y = 2.5 does not, while both x ends count,
  // which gives two rows of three.
  const Row rows[] = {
      // Centres on the slanted edge stay opaque.
      {"triangle", {{0, 0}, {4, 0}, {0, 4}}, 0, 0, {"####", "###.", "##..", "#..."}},
      {"moved triangle", {{10, 20}, {14, 20}, {10, 24}}, 10, 20, {"####", "###.", "##..", "#..."}},
      {"figure eight", {{0, 0}, {4, 4}, {4, 0}, {0, 4}}, 0, 0, {"#..#", "####", "####", "#..#"}},
      {"twice around", {{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}, {4, 0}, {4, 4}, {0, 4}}, 0, 0,
       {"....", "....", "....", "...."}},
      {"inner square", {{1, 1}, {3, 1}, {3, 3}, {1, 3}}, 0, 0, {"....", ".##.", ".##.", "...."}},
      {"half pixels", {{0.5, 0.5}, {2.5, 0.5}, {2.5, 2.5}, {0.5, 2.5}}, 0, 0, {"###.", "###.", "....", "...."}},
  };
  for (const auto& r : rows) {
    picture orig = imgtest::gradient(4, 4);
    picture p = orig;
    maskPolygon(p, r.points, r.ox, r.oy);
    EXPECT_EQ(maskOf(p, orig), r.want) << r.what;
  }
}

TEST(SnipSave, CropOutline) {
  const picture cap = imgtest::gradient(10, 8);
  // Fractional points: the box's left and top round down, right and bottom up.
  auto got = cropSel(cap, 0, 0, 0, 0, {{2.4, 1.6}, {6.2, 1.6}, {2.4, 5.3}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->w, 5);
  EXPECT_EQ(got->h, 5);
  picture box = cut(cap, 2, 1, 5, 5);
  picture masked = box;
  maskPolygon(masked, {{2.4, 1.6}, {6.2, 1.6}, {2.4, 5.3}}, 2, 1);
  EXPECT_TRUE(got->pix == masked.pix);
  EXPECT_EQ(maskOf(*got, box)[0], ".....");  // row centre 1.5 lies above the outline
  // An outline partly off the desktop is cut to it; one wholly off it selects nothing.
  auto edge = cropSel(cap, 0, 0, 0, 0, {{-4, -4}, {8, -4}, {-4, 8}});
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->w, 8);
  EXPECT_EQ(edge->h, 8);
  auto m = maskOf(*edge, cut(cap, 0, 0, 8, 8));
  // The slanted edge is x + y = 4: the centre height 0.5 meets it at 3.5, keeping four pixels, 3.5
  // meets it at 0.5, keeping one, and 7.5 meets it left of the picture.
  EXPECT_EQ(m[0], "####....");
  EXPECT_EQ(m[3], "#.......");
  EXPECT_EQ(m[7], "........");
  auto nan = cropSel(cap, 0, 0, 5, 5, {{std::nan(""), 0}, {4, 0}, {0, 4}});
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().text(), "nothing is selected");
  // The 5 x 5 rectangle given here would select pixels by itself, so the failure shows that with
  // three points it does not count.
  auto off = cropSel(cap, 0, 0, 5, 5, {{20, 20}, {30, 20}, {20, 30}});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().text(), "nothing is selected");
}

// The outside checker: python's PIL on a file we wrote.
std::string pil(const std::string& file, const std::string& expr) {
  std::string code = "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\nprint((" + expr + "))\n";
  auto r = runProcess({.argv = {"/usr/bin/python3", "-c", code, file}});
  // A failure comes back as text starting with "error: ", so the caller's comparison fails and
  // prints the reason.
  return r && r->status == 0 ? std::string(trimSpace(r->out)) : "error: " + (r ? r->errTail : r.error().text());
}

std::string hexOf(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += d[p[i] >> 4], s += d[p[i] & 15];
  return s;
}

TEST(SnipSave, FastestPNG) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 with PIL is not installed (package python3-pil)";
  TempDir d;
  ASSERT_FALSE(d.path.empty());
  const picture cap = imgtest::gradient(9, 7);
  auto tri = cropSel(cap, 0, 0, 0, 0, {{0, 0}, {9, 0}, {0, 7}});
  ASSERT_TRUE(tri);
  struct Row {
    const char* what;
    picture p;
    const char* mode;
    int colourType;
  };
  const Row rows[] = {{"opaque", cap, "RGB", 2}, {"masked", *tri, "RGBA", 6}};
  for (const auto& r : rows) {
    auto png = encodePNG(r.p, pngLevel::Fastest);
    ASSERT_TRUE(png) << r.what;
    ASSERT_GT(png->size(), 45u);
    // After the 8-byte signature and the chunk's length and type, the header data starts at 16:
    // width, height, the bit depth at 24 and the colour type at 25, where 2 is RGB and 6 is RGBA.
    EXPECT_EQ(uint8_t((*png)[25]), r.colourType) << r.what;
    EXPECT_EQ(uint8_t((*png)[28]), 0) << r.what;  // not interlaced
    // The zlib stream's header names the fastest level.
    size_t idat = png->find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    // The four letters IDAT are followed by the stream's two header bytes; the top two bits of the
    // second hold the level, 0 for fastest and 2 for default.
    EXPECT_EQ(uint8_t((*png)[idat + 5]) >> 6, 0) << r.what;
    std::string file = d.file(std::string(r.what) + ".png");
    ASSERT_TRUE(writeFile(file, *png));
    EXPECT_EQ(pil(file, "im.mode"), r.mode) << r.what;
    std::string want;
    for (size_t i = 0; i < r.p.pix.size(); i += 4) want += hexOf(&r.p.pix[i], r.colourType == 2 ? 3 : 4);
    EXPECT_EQ(pil(file, "im.tobytes().hex()"), want) << r.what;
  }
  // The default level stays as it was.
  auto def = encodePNG(cap);
  ASSERT_TRUE(def);
  EXPECT_EQ(uint8_t((*def)[def->find("IDAT") + 5]) >> 6, 2);
}

TEST(SnipSave, DIBBytes) {
  picture p(3, 2);
  p.set(0, 0, {10, 20, 30, 255});
  p.set(1, 0, {200, 100, 50, 0});   // fully transparent: white
  p.set(2, 0, {0, 0, 0, 128});      // half black over white
  p.set(0, 1, {1, 2, 3, 255});
  p.set(1, 1, {255, 255, 255, 255});
  p.set(2, 1, {100, 0, 200, 51});
  std::string dib = dibBytes(p);
  ASSERT_EQ(dib.size(), 40u + 24u);
  const std::string header = {40, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 32, 0, 0, 0, 0, 0, 24, 0, 0, 0,
                              0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0};
  EXPECT_EQ(hexOf(reinterpret_cast<const uint8_t*>(dib.data()), 40),
            hexOf(reinterpret_cast<const uint8_t*>(header.data()), 40));
  // Bottom row first; blue, green, red, 0; (c × 51 + 255 × 204) / 255 for the last pixel.
  const std::string want = "03020100" "ffffff00" "f4cce000" "1e140a00" "ffffff00" "7f7f7f00";
  // Red of the last pixel is (100 × 51 + 255 × 204) / 255 = 20 + 204 = 224, or e0; the half-black
  // one keeps 255 × 127 / 255 = 127 of the white, or 7f.
  EXPECT_EQ(hexOf(reinterpret_cast<const uint8_t*>(dib.data()) + 40, 24), want);

  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 with PIL is not installed (package python3-pil)";
  TempDir d;
  ASSERT_FALSE(d.path.empty());
  std::string bmp = bmpFileOf(dib);
  ASSERT_EQ(bmp.size(), 14u + dib.size());
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  EXPECT_EQ(bmp.substr(14), dib);
  ASSERT_TRUE(writeFile(d.file("c.bmp"), bmp));
  // PIL counts rows from the top, so (2, 1) is the pixel stored third in the file's data, and (1,
  // 0) the transparent one turned white.
  EXPECT_EQ(pil(d.file("c.bmp"), "im.size, im.getpixel((0, 0))[:3], im.getpixel((1, 0))[:3], im.getpixel((2, 1))[:3]"),
            "((3, 2), (10, 20, 30), (255, 255, 255), (224, 204, 244))");
}

TEST(SnipSave, KnownFolder) {
  EXPECT_EQ(knownFolder("/x/Bilder", "Pictures"), "/x/Bilder");
  // The desktop's folders and their fallbacks, in a child: glib reads them once per process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The file names a pictures folder but no videos folder, so the one run covers the desktop's
  // answer and the fallback under HOME.
  EXPECT_EXIT(
      {
        TempDir d;
        setenv("HOME", d.path.c_str(), 1);
        setenv("XDG_CONFIG_HOME", d.file("cfg").c_str(), 1);
        (void)mkdirAll(d.file("cfg"));
        (void)writeFile(d.file("cfg/user-dirs.dirs"), "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
        bool ok = defaultSnipDir() == d.file("Bilder/Marrowquill/Screenshots") &&
                  defaultRecDir() == d.file("Videos/Marrowquill/Recordings") &&
                  knownFolder("", "Pictures") == d.file("Pictures");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The clipboard test runs in a child of this binary on a display of its own.
const char kChildEnv[] = "MQ_SNIPSAVE_DISPLAY_CHILD";

TEST(SnipSaveDesktop, UnderXvfb) {
  // The variable marks the child run, which must not start a display of its own.
  if (getenv(kChildEnv)) GTEST_SKIP() << "this is the child";
  if (findOnPath("xclip").empty()) GTEST_SKIP() << "xclip is not installed (package xclip)";
  testing::runOnOwnDisplay("640x480x24", false, "SnipSaveX.*", kChildEnv);
}

MQ_CHILD_TEST(SnipSaveX, ClipboardHoldsPNGAndBitmap, kChildEnv) {
  uiInit();
  const picture cap = imgtest::gradient(9, 7);
  // A masked picture, so the two forms differ: the PNG keeps the cleared corner transparent, while
  // the bitmap shows it white.
  auto tri = cropSel(cap, 0, 0, 0, 0, {{0, 0}, {9, 0}, {0, 7}});
  ASSERT_TRUE(tri);
  auto png = encodePNG(*tri, pngLevel::Fastest);
  ASSERT_TRUE(png);
  ASSERT_TRUE(clipboardImage(*tri, *png));
  // xclip reads the selection as another program would, so each form is compared byte for byte
  // with what clipboardImage was given or built.
  EXPECT_EQ(testing::xclipOut("image/png"), *png);
  EXPECT_EQ(testing::xclipOut("image/bmp"), bmpFileOf(dibBytes(*tri)));
}

}  // namespace
}  // namespace mq
