/*
 * Copies rectangles of the X root window into RGBA buffers, and turns window properties and RandR
 * monitors into lists placed relative to a given desktop rectangle. The public calls take their
 * connection from threadConn() and give an error or an empty result without one. captureRect clips
 * the request to the screen, lets copyScreen fetch and convert the pixels, forces alpha, and
 * blends the pointer last. listWindows only gathers raw properties; describeWindow decides from
 * them without talking to the server. Requests that can fail are bracketed by takeError(), so one
 * step's error is not read as another's.
 */
#include "platform/x11capture.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/x11conn.h"

namespace mq {
namespace {

// Larger than any screen there is, small enough that the buffer is always allocatable.
constexpr long long kMaxPixels = 1LL << 28;

// Cuts one colour out of a pixel by its mask and scales it to 8 bits. Mask 0xf800 gives shift 11
// and 5 bits. For a zero mask countr_zero would return the full width of the type, an invalid
// shift, so the shift is 0 and of() yields 0.
struct channel {
  unsigned long mask = 0;
  int shift = 0, bits = 0;
  explicit channel(unsigned long m) : mask(m), shift(m ? std::countr_zero(m) : 0), bits(std::popcount(m)) {}
  uint8_t of(uint32_t v) const {
    if (!bits) return 0;
    uint32_t c = static_cast<uint32_t>((v & mask) >> shift);
    if (bits >= 8) return static_cast<uint8_t>(c >> (bits - 8));
    uint32_t max = (1u << bits) - 1;
    // Scales with rounding so that full intensity reaches 255: 32 of 63 gives (8160 + 31) / 63 =
    // 130, and 63 gives 255.
    return static_cast<uint8_t>((c * 255 + max / 2) / max);
  }
};

// Compares the whole rest of the name after the prefix, so MENU does not catch POPUP_MENU, and
// DIALOG, DOCK or NORMAL pass.
bool excludedType(const std::string& t) {
  static const char* const kLeftOut[] = {"UTILITY", "TOOLBAR", "MENU", "SPLASH", "NOTIFICATION", "DESKTOP"};
  constexpr std::string_view pre = "_NET_WM_WINDOW_TYPE_";
  if (!t.starts_with(pre)) return false;
  std::string_view k = std::string_view(t).substr(pre.size());
  for (const char* x : kLeftOut)
    if (k == x) return true;
  return false;
}

void readCursor(XConn& c, cursorImage& out, bool& ok) {
  ok = false;
  int ev = 0, err = 0;
  if (!XFixesQueryExtension(c.d(), &ev, &err)) return;
  XFixesCursorImage* ci = XFixesGetCursorImage(c.d());
  if (!ci) return;
  out.x = ci->x, out.y = ci->y, out.w = ci->width, out.h = ci->height, out.xhot = ci->xhot, out.yhot = ci->yhot;
  // The pixels live inside ci, so they are copied before XFree. XFixes stores each in an unsigned
  // long, 8 bytes on 64-bit systems, hence the copy by item and not by byte.
  out.argb.assign(ci->pixels, ci->pixels + size_t(ci->width) * ci->height);
  XFree(ci);
  ok = true;
}

// One copy of the screen's rectangle (on the screen) into pic at (dx, dy); false when the server
// refused it.
bool copyScreen(XConn& c, int sx, int sy, int w, int h, capturePicture& pic, int dx, int dy) {
  Display* d = c.d();
  int scr = DefaultScreen(d);
  Visual* vis = DefaultVisual(d, scr);
  int depth = DefaultDepth(d, scr);
  // Writes at (dx, dy) with the stride of the whole picture, so a grab clipped to the screen still
  // lands in its place within a larger picture.
  auto convert = [&](XImage* img) {
    pixelFormat f{.bytesPerPixel = img->bits_per_pixel / 8,
                  .msbFirst = img->byte_order == MSBFirst,
                  .red = vis->red_mask,
                  .green = vis->green_mask,
                  .blue = vis->blue_mask};
    convertPixels(reinterpret_cast<const uint8_t*>(img->data), img->bytes_per_line, f, w, h,
                  pic.px.data() + (size_t(dy) * pic.w + dx) * 4, pic.w * 4);
  };
  // Drops an error left by earlier requests; otherwise the attach check below could mistake it for
  // its own.
  c.takeError();
  if (XShmQueryExtension(d)) {
    XShmSegmentInfo si{};
    XImage* img = XShmCreateImage(d, vis, depth, ZPixmap, nullptr, &si, w, h);
    if (img) {
      bool done = false;
      // XShmCreateImage allocates no pixel memory; its bytes_per_line, padding included, sets the
      // size of the segment.
      si.shmid = shmget(IPC_PRIVATE, size_t(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
      if (si.shmid >= 0) {
        void* addr = shmat(si.shmid, nullptr, 0);
        if (addr != reinterpret_cast<void*>(-1)) {
          si.shmaddr = img->data = static_cast<char*>(addr);
          si.readOnly = False;
          XShmAttach(d, &si);
          // A server on another machine cannot attach: then the plain copy serves.
          bool attached = c.takeError() == 0;
          if (attached) {
            done = XShmGetImage(d, c.root(), img, sx, sy, AllPlanes) && c.takeError() == 0;
            if (done) convert(img);
            XShmDetach(d, &si);
            c.takeError();
          }
          shmdt(addr);
        }
        // Runs even when shmat failed: a System V segment outlives the process unless it is marked
        // for removal.
        shmctl(si.shmid, IPC_RMID, nullptr);
      }
      img->data = nullptr;
      XDestroyImage(img);
      if (done) return true;
    }
  }
  // Reached when shared memory is missing or any of its steps failed. The pixels come over the
  // connection into memory that XDestroyImage frees with the image.
  XImage* img = XGetImage(d, c.root(), sx, sy, w, h, AllPlanes, ZPixmap);
  c.takeError();
  if (!img) return false;
  convert(img);
  XDestroyImage(img);
  return true;
}

}  // namespace

void convertPixels(const uint8_t* src, int srcStride, const pixelFormat& f, int w, int h, uint8_t* dst,
                   int dstStride) {
  int bpp = f.bytesPerPixel;
  // The common little-endian layout lies in memory as B, G, R, unused, so swapping bytes is enough
  // and the masks need no work per pixel.
  if (bpp == 4 && !f.msbFirst && f.red == 0xff0000 && f.green == 0xff00 && f.blue == 0xff) {
    for (int y = 0; y < h; y++) {
      const uint8_t* s = src + size_t(y) * srcStride;
      uint8_t* o = dst + size_t(y) * dstStride;
      for (int x = 0; x < w; x++, s += 4, o += 4) {
        o[0] = s[2], o[1] = s[1], o[2] = s[0], o[3] = 255;
      }
    }
    return;
  }
  channel r(f.red), g(f.green), b(f.blue);
  for (int y = 0; y < h; y++) {
    const uint8_t* s = src + size_t(y) * srcStride;
    uint8_t* o = dst + size_t(y) * dstStride;
    for (int x = 0; x < w; x++, s += bpp, o += 4) {
      uint32_t v = 0;
      // Builds the pixel value from its least significant byte up, whatever the host's own byte
      // order: bytes 00 fc become 0xfc00, or 0x00fc when msbFirst is set.
      for (int i = 0; i < bpp; i++) v |= uint32_t(s[f.msbFirst ? bpp - 1 - i : i]) << (8 * i);
      o[0] = r.of(v), o[1] = g.of(v), o[2] = b.of(v), o[3] = 255;
    }
  }
}

void drawCursor(capturePicture& pic, int ox, int oy, const cursorImage& c) {
  if (c.argb.size() < size_t(c.w) * c.h) return;
  // The pointer image's corner within the picture. It can be negative: pointer at 0 with xhot 1
  // gives left = -1, and the loop then starts at column 1 of the image.
  int left = c.x - c.xhot - ox, top = c.y - c.yhot - oy;
  for (int j = std::max(0, -top); j < c.h && top + j < pic.h; j++) {
    for (int i = std::max(0, -left); i < c.w && left + i < pic.w; i++) {
      uint32_t p = static_cast<uint32_t>(c.argb[size_t(j) * c.w + i]);
      uint32_t a = p >> 24;
      if (!a) continue;
      uint8_t* o = pic.px.data() + (size_t(top + j) * pic.w + left + i) * 4;
      // Premultiplied source over the picture.
      uint32_t inv = 255 - a;
      // The source colour already carries its alpha, so it is added unscaled; the min keeps a sum
      // above 255 from wrapping round in the byte.
      o[0] = static_cast<uint8_t>(std::min<uint32_t>(255, ((p >> 16) & 0xff) + (o[0] * inv + 127) / 255));
      o[1] = static_cast<uint8_t>(std::min<uint32_t>(255, ((p >> 8) & 0xff) + (o[1] * inv + 127) / 255));
      o[2] = static_cast<uint8_t>(std::min<uint32_t>(255, (p & 0xff) + (o[2] * inv + 127) / 255));
      o[3] = static_cast<uint8_t>(std::min<uint32_t>(255, a + (o[3] * inv + 127) / 255));
    }
  }
}

std::optional<snipWindow> describeWindow(const windowProps& p, const listContext& c) {
  if (!p.viewable) return std::nullopt;
  for (const auto& s : p.state)
    if (s == "_NET_WM_STATE_HIDDEN") return std::nullopt;
  // 0xFFFFFFFF: on every desktop.
  if (p.desktop && *p.desktop != 0xFFFFFFFFL && *p.desktop != -1 && c.currentDesktop && *p.desktop != *c.currentDesktop)
    return std::nullopt;
  // Only the first type counts, since the property lists types in order of preference.
  if (!p.types.empty() && excludedType(p.types[0])) return std::nullopt;
  // A zero pid in the context switches its comparison off, and a window that states no pid is
  // kept.
  if (p.pid && ((c.pid && *p.pid == long(c.pid)) || (c.hostPid && *p.pid == long(c.hostPid)))) return std::nullopt;
  bool dock = !p.types.empty() && p.types[0] == "_NET_WM_WINDOW_TYPE_DOCK";
  if (p.title.empty() && !dock) return std::nullopt;
  auto ext = [](const std::vector<unsigned long>& v, int i) { return v.size() >= 4 ? long(v[i]) : 0L; };
  // The frame widens the client area while the client-side shadow narrows it. A list with fewer
  // than four values counts as zero on each side.
  long L = p.client.Left - ext(p.frame, 0) + ext(p.gtkFrame, 0);
  long R = p.client.Right + ext(p.frame, 1) - ext(p.gtkFrame, 1);
  long T = p.client.Top - ext(p.frame, 2) + ext(p.gtkFrame, 2);
  long B = p.client.Bottom + ext(p.frame, 3) - ext(p.gtkFrame, 3);
  long x = std::max(0L, L - c.vx), y = std::max(0L, T - c.vy);
  // The right and bottom edges are clipped before the origin is subtracted, so a window wholly
  // outside gets a negative size and fails the next test.
  long w = std::min<long>(c.vw, R - c.vx) - x, h = std::min<long>(c.vh, B - c.vy) - y;
  if (w < 8 || h < 8) return std::nullopt;
  return snipWindow{int(x), int(y), int(w), int(h), p.title};
}

virtualRect virtualDesktop() {
  XConn* c = threadConn();
  if (!c) return {};
  int s = DefaultScreen(c->d());
  return {0, 0, DisplayWidth(c->d(), s), DisplayHeight(c->d(), s)};
}

bool haveScreen() { return threadConn() != nullptr; }

Result<capturePicture> captureRect(int x, int y, int w, int h, bool cursor) {
  if (w <= 0 || h <= 0) return fail("the capture area is empty");
  // Widened before multiplying: 70000 x 70000 would overflow an int.
  if (static_cast<long long>(w) * h > kMaxPixels) return fail("the capture area is too large");
  XConn* c = threadConn();
  if (!c) return fail("could not reach the screen");
  Display* d = c->d();
  Visual* vis = DefaultVisual(d, DefaultScreen(d));
  // The other visual classes store colormap indexes, which the channel masks cannot decode.
  if (vis->c_class != TrueColor && vis->c_class != DirectColor)
    return fail("could not read the screen's colours (it is not a true-colour screen)");
  capturePicture pic;
  pic.w = w, pic.h = h;
  int rw = DisplayWidth(d, DefaultScreen(d)), rh = DisplayHeight(d, DefaultScreen(d));
  int x0 = std::max(x, 0), y0 = std::max(y, 0);
  // Added as long, so that x + w near the top of the int range does not overflow where long is 64
  // bits.
  long x1 = std::min<long>(long(x) + w, rw), y1 = std::min<long>(long(y) + h, rh);
  // The grab writes every pixel of an area wholly on the screen; only the rest starts black.
  if (x0 == x && y0 == y && x1 == long(x) + w && y1 == long(y) + h)
    pic.px.resize(size_t(w) * h * 4);
  else
    pic.px.assign(size_t(w) * h * 4, 0);
  if (x1 > x0 && y1 > y0) {
    if (!copyScreen(*c, x0, y0, int(x1 - x0), int(y1 - y0), pic, x0 - x, y0 - y))
      return fail("The desktop would not let Marrowquill copy the screen (is the screen locked?)");
  }
  // What lies off the screen is black, and every pixel opaque.
  for (size_t i = 3; i < pic.px.size(); i += 4) pic.px[i] = 255;
  if (cursor) {
    cursorImage ci;
    bool ok = false;
    readCursor(*c, ci, ok);
    // A pointer that cannot be read leaves the capture valid, merely without it.
    if (ok) drawCursor(pic, x, y, ci);
  }
  return pic;
}

std::vector<snipWindow> listWindows(int x, int y, int w, int h, uint32_t pid, uint32_t hostPid) {
  std::vector<snipWindow> out;
  XConn* c = threadConn();
  if (!c) return out;
  Display* d = c->d();
  Window root = c->root();
  listContext ctx{x, y, w, h, c->cardinal(root, "_NET_CURRENT_DESKTOP"), pid, hostPid};
  auto stack = c->cardinals(root, "_NET_CLIENT_LIST_STACKING");
  // Bottom to top: the picker wants the topmost first.
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    Window win = *it;
    XWindowAttributes at{};
    if (!XGetWindowAttributes(d, win, &at)) continue;  // gone meanwhile
    windowProps p;
    p.viewable = at.map_state == IsViewable;
    if (!p.viewable) continue;
    int rx = 0, ry = 0;
    Window child;
    // The attributes give a position relative to the parent, which may be the window manager's
    // frame, so the client's corner is translated to the root.
    if (!XTranslateCoordinates(d, win, root, 0, 0, &rx, &ry, &child)) continue;
    p.client = {rx, ry, rx + at.width, ry + at.height};
    p.state = c->atomNames(win, "_NET_WM_STATE");
    p.types = c->atomNames(win, "_NET_WM_WINDOW_TYPE");
    p.desktop = c->cardinal(win, "_NET_WM_DESKTOP");
    p.pid = c->cardinal(win, "_NET_WM_PID");
    p.title = c->title(win);
    p.frame = c->cardinals(win, "_NET_FRAME_EXTENTS");
    p.gtkFrame = c->cardinals(win, "_GTK_FRAME_EXTENTS");
    if (auto e = describeWindow(p, ctx)) out.push_back(std::move(*e));
  }
  // Windows that vanish during the loop leave errors behind; they are cleared before the next user
  // of this connection checks for its own.
  c->takeError();
  return out;
}

std::vector<snipMonitor> listMonitors(int x, int y, int w, int h) {
  std::vector<snipMonitor> out;
  XConn* c = threadConn();
  if (!c) return out;
  int ev = 0, err = 0, n = 0;
  // True asks for active monitors only. Without the extension m stays null and the fallback below
  // applies.
  XRRMonitorInfo* m = XRRQueryExtension(c->d(), &ev, &err) ? XRRGetMonitors(c->d(), c->root(), True, &n) : nullptr;
  if (m) {
    for (int i = 0; i < n; i++) out.push_back({m[i].x - x, m[i].y - y, m[i].width, m[i].height, m[i].primary != 0});
    XRRFreeMonitors(m);
  }
  c->takeError();
  // A server without monitors shows one screen: the whole desktop.
  if (out.empty() && w > 0 && h > 0) out.push_back({0, 0, w, h, true});
  return out;
}

}  // namespace mq
