// The snip cover on a managed window, under a real window manager on a display of its own.
#include "platform/xwin.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "base/testchild.h"
#include "platform/testdisplay.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace mq {
namespace {

constexpr const char* kChildEnv = "MQ_XWIN_CHILD";

TEST(XwinDesktop, UnderXvfb) {
  if (getenv(kChildEnv)) GTEST_SKIP() << "this is the child";
  testing::runOnOwnDisplay("640x480x24", true, "XwinX.*", kChildEnv);
}

// A window manager starting beside a busy build can take seconds to frame its first window.
bool until(const std::function<bool()>& f) {
  for (int i = 0; i < 800; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

bool hasState(Display* d, Window w, const char* state) {
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  Atom want = XInternAtom(d, state, False);
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format, &n,
                         &after, &data) == Success && data) {
    for (unsigned long i = 0; i < n; i++) found = found || reinterpret_cast<Atom*>(data)[i] == want;
    XFree(data);
  }
  return found;
}

bool hasProp(Display* d, Window w, const char* prop) {
  int n = 0;
  Atom* list = XListProperties(d, w, &n);
  bool found = false;
  Atom want = XInternAtom(d, prop, False);
  for (int i = 0; i < n; i++) found = found || list[i] == want;
  if (list) XFree(list);
  return found;
}

std::vector<long> motifOf(Display* d, Window w) {
  std::vector<long> out;
  Atom a = XInternAtom(d, "_MOTIF_WM_HINTS", False), type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, a, 0, 16, False, AnyPropertyType, &type, &format, &n, &after, &data) == Success && data) {
    for (unsigned long i = 0; i < n; i++) out.push_back(reinterpret_cast<long*>(data)[i]);
    XFree(data);
  }
  return out;
}

TEST(XwinFullscreen, MonitorsAtTheDesktopsEdges) {
  struct Row {
    std::vector<ScreenRect> mons;
    std::array<long, 4> want;  // top, bottom, left, right
  } rows[] = {
      {{{0, 0, 1920, 1080}}, {0, 0, 0, 0}},
      {{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}}, {0, 0, 0, 1}},
      // The second one stands higher and reaches lower, on the left.
      {{{1280, 200, 1920, 1080}, {0, 0, 1280, 1400}}, {1, 1, 1, 0}},
      {{{0, 0, 800, 600}, {0, 600, 800, 600}, {800, 0, 800, 1200}}, {0, 1, 0, 2}},
      {{}, {0, 0, 0, 0}},
  };
  for (const auto& r : rows) EXPECT_EQ(fullscreenMonitors(r.mons), r.want) << r.mons.size();
}

MQ_CHILD_TEST(XwinX, CoverSpansTheRectangleAboveAndUncoverUndoesIt, kChildEnv) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), 50, 50, 200, 100, 0, 0, 0xffffff);
  XStoreName(d, win, "cover test");
  XMapWindow(d, win);
  XSync(d, False);
  // A window mapped while the window manager was still starting can go unseen by it (once in a
  // while on a busy machine): it is mapped again every few seconds until it is framed.
  int tries = 0;
  ASSERT_TRUE(until([&] {
    if (hasProp(d, win, "_NET_FRAME_EXTENTS")) return true;
    if (++tries % 120 == 0) {
      XUnmapWindow(d, win);
      XMapWindow(d, win);
      XSync(d, False);
    }
    return false;
  })) << "the window manager never framed it";

  // A motif hint of the window's own (decorated) comes back as it was.
  long own[5] = {2, 0, 1, 0, 0};
  Atom motif = XInternAtom(d, "_MOTIF_WM_HINTS", False);
  XChangeProperty(d, win, motif, motif, 32, PropModeReplace, reinterpret_cast<unsigned char*>(own), 5);
  XSync(d, False);
  coverSaved first = coverWindow(win, 0, 0, 640, 480);
  EXPECT_FALSE(first.above);
  EXPECT_EQ(first.motif, (std::vector<long>{2, 0, 1, 0, 0}));
  auto size = [&] {
    XWindowAttributes a;
    XGetWindowAttributes(d, win, &a);
    Window child;
    int rx = 0, ry = 0;
    XTranslateCoordinates(d, win, DefaultRootWindow(d), 0, 0, &rx, &ry, &child);
    return std::array<int, 4>{rx, ry, a.width, a.height};
  };
  EXPECT_TRUE(until([&] { return size() == std::array<int, 4>{0, 0, 640, 480}; }))
      << size()[0] << "," << size()[1] << " " << size()[2] << "x" << size()[3];
  EXPECT_TRUE(until([&] { return hasState(d, win, "_NET_WM_STATE_ABOVE"); }));
  EXPECT_EQ(motifOf(d, win), (std::vector<long>{2, 0, 0, 0, 0}));
  // A second cover sees the first one's stacking.
  EXPECT_TRUE(coverWindow(win, 0, 0, 640, 480).above);

  uncoverWindow(win, first);
  EXPECT_TRUE(until([&] { return !hasState(d, win, "_NET_WM_STATE_ABOVE"); }));
  EXPECT_EQ(motifOf(d, win), (std::vector<long>{2, 0, 1, 0, 0}));
  // A window that had no hint has none again.
  uncoverWindow(win, coverSaved{});
  EXPECT_FALSE(hasProp(d, win, "_MOTIF_WM_HINTS"));
  XCloseDisplay(d);
}

TEST(XwinScale, XftDpiOverNinetySix) {
  struct Row {
    const char* res;
    double want;
  } rows[] = {
      {"", 1},
      {"Xft.antialias:\t1\nXft.dpi:\t144\n", 1.5},
      {"Xft.dpi: 192", 2},
      {"Xft.dpi:\t120.96\n", 1.26},
      {"Xft.dpi:\tnone\n", 1},
      {"Xft.dpi:\t0\n", 1},
      {"Xcursor.size:\t24\n", 1},
  };
  for (auto& r : rows) EXPECT_DOUBLE_EQ(scaleFromResources(r.res), r.want) << r.res;
}

}  // namespace
}  // namespace mq
