/*
 * Checks pixel conversion, pointer blending and window filtering with tables that need no X
 * server, then the same code against a live display. UnderXvfb has runOnOwnDisplay start the
 * CaptureX tests on a 1280x480 screen, a size those tests repeat as literals. There the fixture
 * draws and maps windows over its own connection d_, while the code under test uses another, so
 * XSync has to come before a capture. Whatever depends on the window manager or on the pointer's
 * shape happens later still and is polled with waitFor.
 */
#include "platform/x11capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "base/testchild.h"
#include "base/proc.h"
#include "platform/testdisplay.h"

// Xlib's macros (None, Bool) after everything else.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>

namespace mq {
namespace {

TEST(CaptureMasks, ServerPixelsBecomeRGBA) {
  struct Row {
    const char* what;
    pixelFormat f;
    std::vector<uint8_t> src;  // one pixel
    std::array<uint8_t, 4> want;
  };
  // The 30-bit bytes form 0x3c0003ff: red 0x3c0 drops its two low bits and becomes 0xf0, blue
  // 0x3ff becomes 0xff. In the 565 row, 0xfc00 holds red 31 and green 32.
  const Row rows[] = {
      {"24-bit BGRX", {4, false, 0xff0000, 0xff00, 0xff}, {0x30, 0x20, 0x10, 0x99}, {0x10, 0x20, 0x30, 255}},
      {"24-bit from a big-endian server", {4, true, 0xff0000, 0xff00, 0xff}, {0x99, 0x10, 0x20, 0x30}, {0x10, 0x20, 0x30, 255}},
      {"RGBX order by its masks", {4, false, 0xff, 0xff00, 0xff0000}, {0x10, 0x20, 0x30, 0}, {0x10, 0x20, 0x30, 255}},
      {"packed 3 bytes", {3, false, 0xff0000, 0xff00, 0xff}, {0x03, 0x02, 0x01}, {0x01, 0x02, 0x03, 255}},
      // 565: full red, half green (32 of 63), no blue.
      {"16-bit 565", {2, false, 0xf800, 0x07e0, 0x001f}, {0x00, 0xfc}, {255, 130, 0, 255}},
      {"16-bit 565 white", {2, false, 0xf800, 0x07e0, 0x001f}, {0xff, 0xff}, {255, 255, 255, 255}},
      // 10 bits a channel: the top 8 bits count.
      {"30-bit", {4, false, 0x3ff00000, 0x000ffc00, 0x000003ff}, {0xff, 0x03, 0x00, 0x3c}, {0xf0, 0x00, 0xff, 255}},
  };
  for (const auto& r : rows) {
    std::array<uint8_t, 4> got{};
    // A single row is converted, so the source stride only has to cover the one pixel, whether it
    // takes 2, 3 or 4 bytes.
    convertPixels(r.src.data(), int(r.src.size()), r.f, 1, 1, got.data(), 4);
    EXPECT_EQ(got, r.want) << r.what;
  }
  // Rows keep their strides: padding in the source is skipped.
  const uint8_t src[] = {1, 2, 3, 0, 9, 9, 9, 9, 4, 5, 6, 0, 9, 9, 9, 9};
  uint8_t out[8];
  convertPixels(src, 8, pixelFormat{}, 1, 2, out, 4);
  // If the source stride were ignored, the second row would start at offset 4 and come out as
  // nines.
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{3, 2, 1, 255, 6, 5, 4, 255}));
}

// An opaque gray picture: v fills the colour bytes, then the fourth byte of each pixel is set to
// 255.
capturePicture solid(int w, int h, uint8_t v) {
  capturePicture p{w, h, pixBuf(size_t(w) * h * 4, v)};
  for (size_t i = 3; i < p.px.size(); i += 4) p.px[i] = 255;
  return p;
}

// Three gray levels tell the pixels apart: 200 is untouched background, 255 the white centre, and
// 100 the background seen through a half-transparent pixel.
TEST(CaptureCursor, HotSpotLandsOnThePointerAndEdgesAreCut) {
  // A 3x3 pointer, opaque white in the middle, half-transparent black (premultiplied) elsewhere,
  // hot spot in its middle.
  cursorImage c{.x = 0, .y = 0, .w = 3, .h = 3, .xhot = 1, .yhot = 1, .argb = std::vector<unsigned long>(9, 0x80000000)};
  // Index 4 is row 1, column 1, the same pixel as the hot spot, so the white pixel marks where the
  // pointer's position landed.
  c.argb[4] = 0xffffffff;
  struct Row {
    int px, py, ox, oy;  // pointer, picture origin on the screen
    int cx, cy;          // where the white centre lands, or -1 when cut off
  };
  // The second row has a shifted origin: 15 - 10 and 25 - 20 give (5, 5). In the last two the
  // centre lies one pixel outside, yet one column of the pointer still shows.
  const Row rows[] = {
      {5, 5, 0, 0, 5, 5},    {15, 25, 10, 20, 5, 5}, {0, 0, 0, 0, 0, 0},
      {9, 9, 0, 0, 9, 9},    {10, 5, 0, 0, -1, -1},  {-1, 4, 0, 0, -1, -1},
  };
  for (const auto& r : rows) {
    capturePicture p = solid(10, 10, 200);
    cursorImage k = c;
    k.x = r.px, k.y = r.py;
    drawCursor(p, r.ox, r.oy, k);
    int white = 0, dark = 0;
    for (int y = 0; y < 10; y++)
      for (int x = 0; x < 10; x++) {
        const uint8_t* q = &p.px[(size_t(y) * 10 + x) * 4];
        // Blending must keep the picture opaque: alpha 128 over 255 gives 128 + (255 * 127 + 127)
        // / 255 = 255.
        EXPECT_EQ(q[3], 255);
        if (q[0] == 255) {
          white++;
          EXPECT_EQ(x, r.cx) << r.px << "," << r.py;
          EXPECT_EQ(y, r.cy) << r.px << "," << r.py;
        } else if (q[0] != 200) {
          dark++;
          EXPECT_EQ(q[0], 100);  // 200 × (1 − 128/255), rounded
          EXPECT_LE(std::abs(x - (r.px - r.ox)), 1);
          EXPECT_LE(std::abs(y - (r.py - r.oy)), 1);
        }
      }
    // The position checks above run only for white pixels that exist, so the count is what catches
    // a missing or repeated centre.
    EXPECT_EQ(white, r.cx >= 0 ? 1 : 0) << r.px << "," << r.py;
    if (r.cx == 0) {
      EXPECT_EQ(dark, 3);  // the corner: only the quarter inside the picture
    }
    if (r.cx == 5) {
      // Wholly inside the picture, all eight neighbours of the centre are drawn.
      EXPECT_EQ(dark, 8);
    }
  }
}

TEST(CaptureWindows, FilterAndClip) {
  const listContext ctx{.vx = 0, .vy = 0, .vw = 1000, .vh = 800, .currentDesktop = 1, .pid = 42, .hostPid = 43};
  // This window passes each filter as it stands, so a row that changes one property shows the
  // effect of that property alone.
  windowProps base;
  base.title = "Notes";
  base.client = {100, 100, 300, 250};
  base.desktop = 1;
  base.pid = 7;
  base.types = {"_NET_WM_WINDOW_TYPE_NORMAL"};
  struct Row {
    const char* what;
    std::function<void(windowProps&)> change;
    std::optional<std::array<int, 4>> want;  // x, y, w, h
  };
  // With the frame added, x = 100 - 1, y = 100 - 20, w = 302 - 99 = 203 and h = 253 - 80 = 173.
  // With the shadow taken off, w = 290 - 110 = 180 and h = 235 - 105 = 130.
  const Row rows[] = {
      {"plain", [](windowProps&) {}, std::array{100, 100, 200, 150}},
      {"unmapped", [](windowProps& p) { p.viewable = false; }, std::nullopt},
      {"minimised", [](windowProps& p) { p.state = {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_HIDDEN"}; }, std::nullopt},
      {"maximised stays", [](windowProps& p) { p.state = {"_NET_WM_STATE_MAXIMIZED_VERT"}; }, std::array{100, 100, 200, 150}},
      {"other desktop", [](windowProps& p) { p.desktop = 2; }, std::nullopt},
      {"all desktops", [](windowProps& p) { p.desktop = 0xFFFFFFFFL; }, std::array{100, 100, 200, 150}},
      {"no desktop given", [](windowProps& p) { p.desktop.reset(); }, std::array{100, 100, 200, 150}},
      {"utility", [](windowProps& p) { p.types = {"_NET_WM_WINDOW_TYPE_UTILITY"}; }, std::nullopt},
      {"toolbar", [](windowProps& p) { p.types = {"_NET_WM_WINDOW_TYPE_TOOLBAR"}; }, std::nullopt},
      {"menu", [](windowProps& p) { p.types = {"_NET_WM_WINDOW_TYPE_MENU"}; }, std::nullopt},
      {"splash", [](windowProps& p) { p.types = {"_NET_WM_WINDOW_TYPE_SPLASH"}; }, std::nullopt},
      {"notification", [](windowProps& p) { p.types = {"_NET_WM_WINDOW_TYPE_NOTIFICATION"}; }, std::nullopt},
      {"desktop", [](windowProps& p) { p.types = {"_NET_WM_WINDOW_TYPE_DESKTOP"}; }, std::nullopt},
      {"dialog stays", [](windowProps& p) { p.types = {"_NET_WM_WINDOW_TYPE_DIALOG"}; }, std::array{100, 100, 200, 150}},
      {"ours", [](windowProps& p) { p.pid = 42; }, std::nullopt},
      {"our browser's", [](windowProps& p) { p.pid = 43; }, std::nullopt},
      {"untitled", [](windowProps& p) { p.title.clear(); }, std::nullopt},
      {"untitled dock stays",
       [](windowProps& p) {
         p.title.clear();
         p.types = {"_NET_WM_WINDOW_TYPE_DOCK"};
       },
       std::array{100, 100, 200, 150}},
      {"frame added",
       [](windowProps& p) { p.frame = {1, 2, 20, 3}; },
       std::array{99, 80, 203, 173}},
      {"client-side shadow taken off",
       [](windowProps& p) { p.gtkFrame = {10, 10, 5, 15}; },
       std::array{110, 105, 180, 130}},
      {"short extents ignored", [](windowProps& p) { p.frame = {5, 5}; }, std::array{100, 100, 200, 150}},
      {"half off the left and top", [](windowProps& p) { p.client = {-50, -20, 100, 100}; }, std::array{0, 0, 100, 100}},
      {"half off the right and bottom", [](windowProps& p) { p.client = {900, 700, 1200, 900}; }, std::array{900, 700, 100, 100}},
      {"8 pixels visible", [](windowProps& p) { p.client = {992, 10, 1100, 100}; }, std::array{992, 10, 8, 90}},
      {"7 pixels visible", [](windowProps& p) { p.client = {993, 10, 1100, 100}; }, std::nullopt},
      {"7 pixels high", [](windowProps& p) { p.client = {10, -93, 100, 7}; }, std::nullopt},
      {"wholly off", [](windowProps& p) { p.client = {1200, 10, 1300, 100}; }, std::nullopt},
  };
  for (const auto& r : rows) {
    windowProps p = base;
    r.change(p);
    auto got = describeWindow(p, ctx);
    // Stops the test on a mismatch, so past the continue below r.want is known to hold a value.
    ASSERT_EQ(got.has_value(), r.want.has_value()) << r.what;
    if (!got) continue;
    EXPECT_EQ((std::array{got->x, got->y, got->w, got->h}), *r.want) << r.what;
    EXPECT_EQ(got->title, p.title) << r.what;
  }
  // Relative to a desktop that does not start at 0,0.
  listContext off = ctx;
  // The origin is subtracted from the window: 100 + 500 = 600 and 100 - 50 = 50. The size stays,
  // as the window still fits in 1000x800.
  off.vx = -500, off.vy = 50;
  auto got = describeWindow(base, off);
  ASSERT_TRUE(got);
  EXPECT_EQ((std::array{got->x, got->y, got->w, got->h}), (std::array{600, 50, 200, 150}));
}

// Needs no display, because captureRect checks the size before it asks for a connection. The exact
// text proves that this check answered and not a later one.
TEST(Capture, EmptyAreaFailsFirst) {
  for (auto [w, h] : {std::pair{0, 10}, {10, 0}, {-1, 5}}) {
    auto r = captureRect(0, 0, w, h, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the capture area is empty");
  }
}

// ---- On a display of its own, with openbox.

const char kChildEnv[] = "MQ_CAPTURE_DISPLAY_CHILD";

// Skips itself when the variable is set, so a child process cannot start another child.
TEST(CaptureDesktop, UnderXvfb) {
  if (getenv(kChildEnv)) GTEST_SKIP() << "this is the child";
  // The live tests call these programs; without one of them they would fail for reasons unrelated
  // to the capture code.
  for (const char* tool : {"xlogo", "xprop", "xwininfo", "xrandr", "xdotool"})
    if (findOnPath(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  testing::runOnOwnDisplay("1280x480x24", true, "CaptureX.*", kChildEnv);
}

// A window manager starting beside a busy build can take seconds to frame its first window.
bool waitFor(const std::function<bool()>& ok) {
  // Waits at most about 20 seconds, 800 times 25 ms, plus the time ok() itself takes, and returns
  // as soon as it holds.
  for (int i = 0; i < 800; i++) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return ok();
}

// Gives the program's output, or an empty string when it could not start or ended with a nonzero
// status, so callers cannot tell failure from no output.
std::string run(std::vector<std::string> argv) {
  auto r = runProcess({.argv = std::move(argv)});
  return r && r->status == 0 ? r->out : "";
}

// Holds the drawing connection and the child processes of one test. TearDown also runs when SetUp
// fails, hence its check of d_ before closing.
class CaptureX : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = XOpenDisplay(nullptr);
    ASSERT_TRUE(d_);
  }
  void TearDown() override {
    // Each child is signalled and then waited for, so that it does not linger into the next test.
    for (pid_t p : kids_) {
      killGroup(p, SIGTERM);
      waitChild(p);
    }
    if (d_) XCloseDisplay(d_);
  }

  // A window of ours; override-redirect ones sit exactly where asked.
  Window window(int x, int y, int w, int h, bool managed, const char* title = nullptr, long pid = 0) {
    XSetWindowAttributes a{};
    // The window manager leaves override-redirect windows alone: no frame, no moving, and no wait
    // for it to map them.
    a.override_redirect = !managed;
    a.background_pixel = 0;
    Window win = XCreateWindow(d_, DefaultRootWindow(d_), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel, &a);
    if (title) XStoreName(d_, win, title);
    if (pid) {
      // Xlib takes format 32 properties as an array of long, even where long has 64 bits, so
      // passing the address of an int would be wrong.
      long v = pid;
      XChangeProperty(d_, win, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&v), 1);
    }
    XMapRaised(d_, win);
    // Makes sure the server has handled the requests before the capture connection asks for
    // anything. A managed window may still appear later, as its mapping goes through the window
    // manager.
    XSync(d_, False);
    return win;
  }

  // Fills the window with pixels from fn(x, y) -> 0xRRGGBB.
  void paint(Window win, int w, int h, const std::function<uint32_t(int, int)>& fn) {
    // Has to come from malloc, since XDestroyImage below frees the data together with the image.
    char* data = static_cast<char*>(malloc(size_t(w) * h * 4));
    XImage* img = XCreateImage(d_, DefaultVisual(d_, 0), 24, ZPixmap, 0, data, w, h, 32, 0);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) XPutPixel(img, x, y, fn(x, y));
    GC gc = XCreateGC(d_, win, 0, nullptr);
    XPutImage(d_, win, gc, img, 0, 0, 0, 0, w, h);
    XFreeGC(d_, gc);
    XDestroyImage(img);
    XSync(d_, False);
  }

  // Gives neighbouring pixels different colours, so a shift by one or a swapped channel shows. Red
  // fits its byte up to x = 63 (252) and green up to y = 51 (255); larger values would spill into
  // the next channel.
  static uint32_t pattern(int x, int y) { return uint32_t((x * 4) << 16 | (y * 5) << 8 | ((x ^ y) & 0xff)); }

  Display* d_ = nullptr;
  std::vector<pid_t> kids_;
};

// The window is unmanaged, so it sits at exactly (10, 20) and the captured rectangle matches it
// pixel for pixel.
MQ_CHILD_TEST_F(CaptureX, KnownPatternExactly, kChildEnv) {
  Window w = window(10, 20, 64, 48, false);
  paint(w, 64, 48, pattern);
  auto v = virtualDesktop();
  EXPECT_EQ((std::array{v.x, v.y, v.w, v.h}), (std::array{0, 0, 1280, 480}));
  auto pic = captureRect(10, 20, 64, 48, false);
  ASSERT_TRUE(pic) << pic.error().text();
  ASSERT_EQ(pic->w, 64);
  ASSERT_EQ(pic->h, 48);
  ASSERT_EQ(pic->px.size(), 64u * 48 * 4);
  int wrong = 0;
  for (int y = 0; y < 48; y++)
    for (int x = 0; x < 64; x++) {
      uint32_t p = pattern(x, y);
      const uint8_t* q = &pic->px[(size_t(y) * 64 + x) * 4];
      // Mismatches are counted rather than expected one by one, so a shifted picture gives one
      // failure and not up to 3072.
      wrong += q[0] != (p >> 16 & 0xff) || q[1] != (p >> 8 & 0xff) || q[2] != (p & 0xff) || q[3] != 255;
    }
  EXPECT_EQ(wrong, 0);

  // Hanging off the top-left corner: the part off the screen is opaque black, the rest is the screen.
  auto off = captureRect(-6, -4, 30, 40, false);
  ASSERT_TRUE(off) << off.error().text();
  // The first pixel shows screen point (-6, -4), which no grab covers; its alpha must still be
  // 255.
  EXPECT_EQ((std::array{off->px[0], off->px[1], off->px[2], off->px[3]}), (std::array<uint8_t, 4>{0, 0, 0, 255}));
  // Screen point (12, 22) is pattern (2, 2).
  const uint8_t* q = &off->px[(size_t(22 + 4) * 30 + 12 + 6) * 4];
  // Pattern (2, 2) is red 2 * 4, green 2 * 5 and blue 2 ^ 2 = 0.
  EXPECT_EQ((std::array{q[0], q[1], q[2]}), (std::array<uint8_t, 3>{8, 10, 0}));

  // The whole screen holds it at its place too.
  auto all = captureRect(0, 0, 1280, 480, false);
  ASSERT_TRUE(all);
  // The window's last pixel, at screen point (73, 67), so both the start and the extent of the
  // copy are checked.
  q = &all->px[(size_t(20 + 47) * 1280 + 10 + 63) * 4];
  uint32_t p = pattern(63, 47);
  EXPECT_EQ((std::array{q[0], q[1], q[2]}), (std::array<uint8_t, 3>{uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)}));
}

MQ_CHILD_TEST_F(CaptureX, PointerOffAndOn, kChildEnv) {
  Window w = window(200, 100, 100, 100, false);
  Cursor ibeam = XCreateFontCursor(d_, XC_xterm);
  XDefineCursor(d_, w, ibeam);
  paint(w, 100, 100, [](int, int) { return 0x808080u; });
  // With the root as destination the coordinates are absolute: (250, 150) is (50, 50) inside the
  // window.
  XWarpPointer(d_, None, DefaultRootWindow(d_), 0, 0, 0, 0, 250, 150);
  XSync(d_, False);
  // Finds the bounding box of the pixels that are not the window's gray. The limits start
  // inverted, so r stays -1 and the result is false when nothing differs.
  auto changed = [](const capturePicture& p, int& l, int& t, int& r, int& b) {
    l = t = 1 << 20, r = b = -1;
    for (int y = 0; y < p.h; y++)
      for (int x = 0; x < p.w; x++) {
        const uint8_t* q = &p.px[(size_t(y) * p.w + x) * 4];
        if (q[0] == 0x80 && q[1] == 0x80 && q[2] == 0x80) continue;
        l = std::min(l, x), t = std::min(t, y), r = std::max(r, x), b = std::max(b, y);
      }
    return r >= 0;
  };
  int l, t, r, b;
  auto bare = captureRect(200, 100, 100, 100, false);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(changed(*bare, l, t, r, b)) << "pointer drawn at " << l << "," << t;
  // The server switches to the window's pointer once it is over it.
  capturePicture with;
  // The lambda writes l, t, r and b by reference, so after success they hold the box of the
  // accepted capture, which the checks below use.
  ASSERT_TRUE(waitFor([&] {
    auto c = captureRect(200, 100, 100, 100, true);
    if (!c || !changed(*c, l, t, r, b)) return false;
    with = std::move(*c);
    return r - l < 20;  // the I-beam, not the root's cross
  }));
  // The I-beam's hot spot is in its middle: the pointer (50, 50) lies inside what was drawn, well
  // away from its top-left corner.
  EXPECT_LT(l, 50);
  EXPECT_GT(r, 50);
  EXPECT_LT(t, 45);
  EXPECT_GT(b, 55);
  // Drawn into a capture whose origin differs, it moves with the origin.
  auto shifted = captureRect(190, 80, 120, 120, true);
  ASSERT_TRUE(shifted);
  int l2, t2, r2, b2;
  // Only the inner gray square counts: crop it out.
  capturePicture inner{100, 100, pixBuf(100 * 100 * 4)};
  // Copies 100 pixels of 4 bytes from each row. Cropped like this, the box is relative to the
  // window again and can be compared with the first one directly.
  for (int y = 0; y < 100; y++)
    std::copy_n(&shifted->px[(size_t(y + 20) * 120 + 10) * 4], 400, &inner.px[size_t(y) * 400]);
  ASSERT_TRUE(changed(inner, l2, t2, r2, b2));
  EXPECT_EQ((std::array{l2, t2, r2, b2}), (std::array{l, t, r, b}));
  XFreeCursor(d_, ibeam);
}

MQ_CHILD_TEST_F(CaptureX, WindowListWithMinimisedAndOwnWindows, kChildEnv) {
  auto logo = spawnChild({.argv = {"xlogo", "-geometry", "160x120+300+200", "-title", "Peer"}, .quietErr = true});
  ASSERT_TRUE(logo) << logo.error().text();
  kids_.push_back(logo->pid);
  // Carries our pid and so has to be filtered out, while Mini and the untitled window state pid 1
  // to get past that filter.
  Window own = window(50, 50, 200, 100, true, "Own", getpid());
  Window mini = window(600, 100, 200, 100, true, "Mini", 1);
  Window untitled = window(700, 250, 100, 100, true, nullptr, 1);
  (void)own, (void)untitled;
  auto titles = [&] {
    std::vector<std::string> t;
    for (const auto& w : listWindows(0, 0, 1280, 480, getpid())) t.push_back(w.title);
    return t;
  };
  auto has = [](const std::vector<std::string>& v, const char* s) { return std::find(v.begin(), v.end(), s) != v.end(); };
  ASSERT_TRUE(waitFor([&] {
    auto t = titles();
    return has(t, "Peer") && has(t, "Mini");
  })) << "windows did not show";
  auto t = titles();
  EXPECT_FALSE(has(t, "Own"));
  EXPECT_FALSE(has(t, ""));
  // Our own window is listed when another process asks.
  bool ownSeen = false;
  // Asking as pid 1 turns the filter round: Own is listed now, which shows that its pid and
  // nothing else kept it out.
  for (const auto& w : listWindows(0, 0, 1280, 480, 1)) ownSeen |= w.title == "Own";
  EXPECT_TRUE(ownSeen);

  // This only asks the window manager to iconify; the window leaves the list once that is done,
  // hence the wait.
  XIconifyWindow(d_, mini, DefaultScreen(d_));
  XSync(d_, False);
  ASSERT_TRUE(waitFor([&] { return !has(titles(), "Mini"); })) << "a minimised window is listed";

  // Peer's rectangle is its frame as the window manager drew it: the client as xwininfo sees it
  // plus the extents xprop reads.
  std::string id = run({"xdotool", "search", "--name", "^Peer$"});
  ASSERT_FALSE(id.empty());
  // The search prints one id per line when several windows match; the first is used.
  id = id.substr(0, id.find('\n'));
  std::string info = run({"xwininfo", "-id", id});
  // A missing key gives a value that no real geometry has, so the comparison below fails instead
  // of passing on a zero.
  auto num = [&](const std::string& text, const std::string& key) {
    size_t at = text.find(key);
    return at == std::string::npos ? -99999 : std::atoi(text.c_str() + at + key.size());
  };
  int ax = num(info, "Absolute upper-left X:"), ay = num(info, "Absolute upper-left Y:");
  int ww = num(info, "Width:"), wh = num(info, "Height:");
  std::string ext = run({"xprop", "-id", id, "_NET_FRAME_EXTENTS"});
  int el = 0, er = 0, et = 0, eb = 0;
  // Without the property there is no '=', and npos + 1 wraps to 0: the text is then read from its
  // start, fewer than four numbers match, and the test stops with the output shown.
  ASSERT_EQ(sscanf(ext.c_str() + ext.find('=') + 1, " %d, %d, %d, %d", &el, &er, &et, &eb), 4) << ext;
  // With a zero top extent the comparison below could pass even if the frame were ignored.
  EXPECT_GT(et, 0) << "openbox draws a title bar";
  bool found = false;
  for (const auto& w : listWindows(0, 0, 1280, 480, getpid())) {
    if (w.title != "Peer") continue;
    found = true;
    EXPECT_EQ((std::array{w.x, w.y, w.w, w.h}), (std::array{ax - el, ay - et, ww + el + er, wh + et + eb}));
  }
  // Without this the loop would pass when Peer is missing from the list.
  EXPECT_TRUE(found);
  // Topmost first: a window raised over the peer comes before it.
  Window top = window(320, 220, 100, 100, true, "Top", 1);
  (void)top;
  // Both iterators point into the same list, so a < b means that Top comes earlier. The wait
  // covers the time until the window manager restacks.
  ASSERT_TRUE(waitFor([&] {
    auto t = titles();
    auto a = std::find(t.begin(), t.end(), "Top"), b = std::find(t.begin(), t.end(), "Peer");
    return a != t.end() && b != t.end() && a < b;
  }));
}

MQ_CHILD_TEST_F(CaptureX, TwoMonitors, kChildEnv) {
  ASSERT_NE(run({"xrandr", "--setmonitor", "*left", "640/170x480/127+0+0", "none"}), "x") ;
  // The geometry reads width in pixels/millimetres, the same for height, then the offset. The
  // asterisk in the call above marks the primary monitor and is not part of its name.
  run({"xrandr", "--setmonitor", "right", "640/170x480/127+640+0", "none"});
  auto m = listMonitors(0, 0, 1280, 480);
  std::vector<std::array<int, 5>> got;
  for (const auto& e : m) got.push_back({e.x, e.y, e.w, e.h, e.primary});
  // Both are removed before the results are checked, so the layout is restored whatever the checks
  // find.
  run({"xrandr", "--delmonitor", "left"});
  run({"xrandr", "--delmonitor", "right"});
  // Searched for rather than compared as a whole list, so a further monitor reported by the server
  // does not fail the test.
  EXPECT_NE(std::find(got.begin(), got.end(), std::array{0, 0, 640, 480, 1}), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), std::array{640, 0, 640, 480, 0}), got.end());
  int primaries = 0;
  for (const auto& g : got) primaries += g[4];
  EXPECT_EQ(primaries, 1);
}

}  // namespace
}  // namespace mq
