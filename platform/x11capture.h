// The screen as pictures and the things on it: the whole X screen (the root window) is the virtual
// desktop, so every coordinate here is a pixel position in a capture of it. Safe from any thread:
// each thread talks to the X server over a connection of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/pixbuf.h"

namespace mq {

// Non-premultiplied RGBA, rows top to bottom, no padding.
struct capturePicture {
  int w = 0, h = 0;
  pixBuf px;
};

struct rectI {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
};

struct snipWindow {
  int x = 0, y = 0, w = 0, h = 0;
  std::string title;
};

struct snipMonitor {
  int x = 0, y = 0, w = 0, h = 0;
  bool primary = false;
};

struct virtualRect {
  int x = 0, y = 0, w = 0, h = 0;
};

// Whether this thread reaches an X display.
bool haveScreen();
// The root window's rectangle (origin 0,0); all zero without a display.
virtualRect virtualDesktop();

// The screen inside the rectangle, with the pointer drawn in when cursor is set. Parts of the
// rectangle off the screen stay black.
Result<capturePicture> captureRect(int x, int y, int w, int h, bool cursor);

// Visible top-level windows, topmost first, relative to the desktop rectangle; windows of the given
// processes (ours and our browser's) are left out.
std::vector<snipWindow> listWindows(int x, int y, int w, int h, uint32_t pid, uint32_t hostPid = 0);
std::vector<snipMonitor> listMonitors(int x, int y, int w, int h);

// ---- The pure pieces, for the tables of the tests.

// How the server lays out one pixel of a ZPixmap row.
struct pixelFormat {
  int bytesPerPixel = 4;  // 2, 3 or 4
  bool msbFirst = false;  // the image's byte order
  unsigned long red = 0xff0000, green = 0xff00, blue = 0xff;
};
// Converts rows of server pixels into RGBA with alpha 255; dst holds w*h*4 bytes at dstStride.
void convertPixels(const uint8_t* src, int srcStride, const pixelFormat& f, int w, int h, uint8_t* dst,
                   int dstStride);

// A pointer picture as the server hands it: premultiplied ARGB, one pixel per item.
struct cursorImage {
  int x = 0, y = 0;  // the pointer's position on the screen
  int w = 0, h = 0, xhot = 0, yhot = 0;
  std::vector<unsigned long> argb;
};
// Composes the pointer over a picture whose pixel (0,0) shows screen point (ox, oy), with its hot
// spot on the pointer's position; what falls outside the picture is cut off.
void drawCursor(capturePicture& pic, int ox, int oy, const cursorImage& c);

// What the window list reads of one client window.
struct windowProps {
  bool viewable = true;
  std::vector<std::string> state;  // _NET_WM_STATE atom names
  std::vector<std::string> types;  // _NET_WM_WINDOW_TYPE atom names
  std::optional<long> desktop;     // _NET_WM_DESKTOP
  std::optional<long> pid;         // _NET_WM_PID
  std::string title;
  rectI client;                    // on the screen
  std::vector<unsigned long> frame;     // _NET_FRAME_EXTENTS: left, right, top, bottom
  std::vector<unsigned long> gtkFrame;  // _GTK_FRAME_EXTENTS: the client-side shadow, same order
};
struct listContext {
  int vx = 0, vy = 0, vw = 0, vh = 0;
  std::optional<long> currentDesktop;
  uint32_t pid = 0, hostPid = 0;
};
// The entry of one window, or nothing when it is left out.
std::optional<snipWindow> describeWindow(const windowProps& p, const listContext& c);

}  // namespace mq
