/*
 * Answers questions about monitors, windows and scale, and asks the window manager to raise, hide
 * or cover a window. The public functions that talk to the server open a Conn of their own, which
 * swaps Xlib's error handler for its lifetime and syncs before closing. State changes on a managed
 * window go as client messages to the root, while properties, stacking and geometry are set
 * directly. coverWindow returns a record of what it found, and uncoverWindow needs that record to
 * undo the cover.
 */
#include "platform/xwin.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "base/str.h"

namespace mq {
namespace {

// Windows can vanish between being listed and being read; Xlib's default handler would end the
// program on such an error.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

// One short-lived connection per question: these run rarely, and a private connection keeps
// Xlib's state away from GTK's.
struct Conn {
  Display* d = nullptr;
  // The handler belongs to the whole process, not to this connection. Nested objects, as when
  // coverWindow calls screenMonitors, end in reverse order, so each puts back the handler it
  // found.
  XErrorHandler old = nullptr;
  Conn() {
    const char* disp = getenv("DISPLAY");
    if (!disp || !*disp) return;
    d = XOpenDisplay(nullptr);
    if (d) old = XSetErrorHandler(ignoreErrors);
  }
  ~Conn() {
    if (!d) return;
    // Late errors must arrive while ignoreErrors is still installed, so the sync comes before the
    // old handler returns.
    XSync(d, False);
    XSetErrorHandler(old);
    XCloseDisplay(d);
  }
  explicit operator bool() const { return d != nullptr; }
};

std::vector<unsigned long> windowList(Display* d, Window w, const char* prop) {
  std::vector<unsigned long> out;
  Atom a = XInternAtom(d, prop, True);
  if (a == None) return out;
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, a, 0, 1 << 16, False, AnyPropertyType, &type, &format, &n, &after, &data) == Success &&
      data) {
    // Format-32 items arrive as longs, eight bytes each on 64-bit Linux, so they are read as
    // longs; other formats give an empty list.
    if (format == 32)
      for (unsigned long i = 0; i < n; i++) out.push_back(reinterpret_cast<unsigned long*>(data)[i]);
    XFree(data);
  }
  return out;
}

long cardinal(Display* d, Window w, const char* prop) {
  auto v = windowList(d, w, prop);
  // -1 marks a missing or empty property, which no positive process id equals.
  return v.empty() ? -1 : static_cast<long>(v[0]);
}

void clientMessage(Display* d, Window w, const char* type, long a0, long a1, long a2) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, type, False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = a0;
  e.xclient.data.l[1] = a1;
  e.xclient.data.l[2] = a2;
  // The root with these masks is where a window manager listens for requests. The event is only
  // queued here; a later flush or sync, at the latest the one in ~Conn, sends it.
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

}  // namespace

std::vector<ScreenRect> screenMonitors() {
  std::vector<ScreenRect> out;
  Conn c;
  if (!c) return out;
  int n = 0;
  XRRMonitorInfo* m = XRRGetMonitors(c.d, DefaultRootWindow(c.d), True, &n);
  if (m) {
    for (int i = 0; i < n; i++) out.push_back({m[i].x, m[i].y, m[i].width, m[i].height});
    XRRFreeMonitors(m);
  }
  // With a display the list is never empty: without monitors from XRandR the whole screen counts
  // as one.
  if (out.empty()) {
    int s = DefaultScreen(c.d);
    out.push_back({0, 0, DisplayWidth(c.d, s), DisplayHeight(c.d, s)});
  }
  return out;
}

std::optional<ScreenRect> primaryMonitor() {
  Conn c;
  if (!c) return std::nullopt;
  int n = 0;
  XRRMonitorInfo* m = XRRGetMonitors(c.d, DefaultRootWindow(c.d), True, &n);
  std::optional<ScreenRect> out;
  if (m) {
    for (int i = 0; i < n && !out; i++)
      if (m[i].primary) out = ScreenRect{m[i].x, m[i].y, m[i].width, m[i].height};
    if (!out && n > 0) out = ScreenRect{m[0].x, m[0].y, m[0].width, m[0].height};
    XRRFreeMonitors(m);
  }
  if (!out) {
    int s = DefaultScreen(c.d);
    out = ScreenRect{0, 0, DisplayWidth(c.d, s), DisplayHeight(c.d, s)};
  }
  return out;
}

unsigned long findWindowByPid(pid_t pid) {
  Conn c;
  if (!c) return 0;
  Window root = DefaultRootWindow(c.d);
  for (unsigned long w : windowList(c.d, root, "_NET_CLIENT_LIST"))
    if (cardinal(c.d, w, "_NET_WM_PID") == pid) return w;
  // Without a window manager's list: the top-level children of the root.
  Window r, parent, *kids = nullptr;
  unsigned n = 0;
  unsigned long found = 0;
  if (XQueryTree(c.d, root, &r, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n && !found; i++) {
      // Unlike the managed list, the root's children include unmapped helper windows, so a match
      // here must also be viewable.
      if (cardinal(c.d, kids[i], "_NET_WM_PID") != pid) continue;
      XWindowAttributes at;
      if (XGetWindowAttributes(c.d, kids[i], &at) && at.map_state == IsViewable) found = kids[i];
    }
    if (kids) XFree(kids);
  }
  return found;
}

void activateWindow(unsigned long win) {
  Conn c;
  if (!c || !win) return;
  // Source 2: a pager's request, which window managers honour without focus-stealing checks.
  clientMessage(c.d, win, "_NET_ACTIVE_WINDOW", 2, CurrentTime, 0);
  // This restacks the window even where no window manager acts on the message.
  XRaiseWindow(c.d, win);
  XFlush(c.d);
}

void hideWindow(unsigned long win) {
  Conn c;
  if (!c || !win) return;
  // Besides unmapping, this sends the root a synthetic UnmapNotify, which tells the window manager
  // to let go of a window even if it was already unmapped.
  XWithdrawWindow(c.d, win, DefaultScreen(c.d));
  XSync(c.d, False);
}

void showWindow(unsigned long win) {
  Conn c;
  if (!c || !win) return;
  XMapRaised(c.d, win);
  XSync(c.d, False);
}

namespace {
// _NET_WM_STATE requests: 0 remove, 1 add.
void wmState(Display* d, Window w, long action, const char* state) {
  clientMessage(d, w, "_NET_WM_STATE", action, long(XInternAtom(d, state, False)), 0);
}
}  // namespace

// Each slot starts at monitor 0 and moves only on a strictly better edge, so ties keep the lower
// index. With {1280,200,1920,1080} and {0,0,1280,1400}, monitor 1 wins top (0 < 200), bottom (1400
// > 1280) and left (0 < 1280), but its right edge 1280 loses to 3200: {1, 1, 1, 0}. An empty list
// skips the loop and gives zeros.
std::array<long, 4> fullscreenMonitors(const std::vector<ScreenRect>& mons) {
  std::array<long, 4> out{0, 0, 0, 0};
  for (size_t i = 1; i < mons.size(); i++) {
    const ScreenRect &m = mons[i], &t = mons[size_t(out[0])], &b = mons[size_t(out[1])];
    const ScreenRect &l = mons[size_t(out[2])], &r = mons[size_t(out[3])];
    if (m.y < t.y) out[0] = long(i);
    if (m.y + m.h > b.y + b.h) out[1] = long(i);
    if (m.x < l.x) out[2] = long(i);
    if (m.x + m.w > r.x + r.w) out[3] = long(i);
  }
  return out;
}

namespace {

bool rootSupports(Display* d, const char* name) {
  Atom want = XInternAtom(d, name, True);
  if (want == None) return false;
  for (unsigned long a : windowList(d, DefaultRootWindow(d), "_NET_SUPPORTED"))
    if (a == want) return true;
  return false;
}

}  // namespace

coverSaved coverWindow(unsigned long win, int x, int y, int w, int h) {
  coverSaved was;
  Conn c;
  if (!c || !win) return was;
  Atom above = XInternAtom(c.d, "_NET_WM_STATE_ABOVE", False);
  Atom full = XInternAtom(c.d, "_NET_WM_STATE_FULLSCREEN", False);
  // The old state and hints are read before the first change below, or the record would describe
  // the cover itself.
  for (unsigned long a : windowList(c.d, win, "_NET_WM_STATE")) {
    was.above = was.above || a == above;
    was.fullscreen = was.fullscreen || a == full;
  }
  Atom motif = XInternAtom(c.d, "_MOTIF_WM_HINTS", False);
  for (unsigned long v : windowList(c.d, win, "_MOTIF_WM_HINTS")) was.motif.push_back(long(v));
  // Motif hints: flags = decorations, decorations = none.
  long hints[5] = {2, 0, 0, 0, 0};
  XChangeProperty(c.d, win, motif, motif, 32, PropModeReplace, reinterpret_cast<unsigned char*>(hints), 5);
  // A window manager may hold a maximised window to its own size, so both directions are cleared
  // before the resize.
  wmState(c.d, win, 0, "_NET_WM_STATE_MAXIMIZED_VERT");
  wmState(c.d, win, 0, "_NET_WM_STATE_MAXIMIZED_HORZ");
  wmState(c.d, win, 1, "_NET_WM_STATE_ABOVE");
  // A window manager that spans a full-screen window over chosen monitors is asked to span them
  // all; the size below still holds where it is not. A smaller rectangle (the recorder's bar, maybe
  // over a snip's cover) is never full screen.
  const int scr = DefaultScreen(c.d);
  const bool whole = x == 0 && y == 0 && w == DisplayWidth(c.d, scr) && h == DisplayHeight(c.d, scr);
  auto mons = screenMonitors();
  if (!whole) {
    wmState(c.d, win, 0, "_NET_WM_STATE_FULLSCREEN");
  } else if (mons.size() > 1 && rootSupports(c.d, "_NET_WM_FULLSCREEN_MONITORS")) {
    auto m = fullscreenMonitors(mons);
    // This message needs all five data values, more than clientMessage takes. It goes out before
    // the full-screen request, so the monitors are known when that state is added.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = win;
    e.xclient.message_type = XInternAtom(c.d, "_NET_WM_FULLSCREEN_MONITORS", False);
    e.xclient.format = 32;
    for (int i = 0; i < 4; i++) e.xclient.data.l[i] = m[size_t(i)];
    e.xclient.data.l[4] = 1;
    XSendEvent(c.d, DefaultRootWindow(c.d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    wmState(c.d, win, 1, "_NET_WM_STATE_FULLSCREEN");
    was.spanned = true;
  }
  XMoveResizeWindow(c.d, win, x, y, unsigned(w), unsigned(h));
  XRaiseWindow(c.d, win);
  // The sync waits for the server, not for the window manager, so the new state and size may show
  // only some time after the return.
  XSync(c.d, False);
  return was;
}

void uncoverWindow(unsigned long win, const coverSaved& was) {
  Conn c;
  if (!c || !win) return;
  Atom motif = XInternAtom(c.d, "_MOTIF_WM_HINTS", False);
  if (was.motif.empty()) {
    XDeleteProperty(c.d, win, motif);
  } else {
    XChangeProperty(c.d, win, motif, motif, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(was.motif.data()),
                    int(was.motif.size()));
  }
  // Only what the cover added is removed: a window that was full screen or above before stays so.
  // After two covers in a row the first record is the one to pass, as the second already has above
  // set and the bare hints.
  if (was.spanned && !was.fullscreen) wmState(c.d, win, 0, "_NET_WM_STATE_FULLSCREEN");
  if (!was.above) wmState(c.d, win, 0, "_NET_WM_STATE_ABOVE");
  XSync(c.d, False);
}

// The first Xft.dpi line decides, even when its value is unusable. For
// "Xft.antialias:\t1\nXft.dpi:\t144\n" the first line is skipped and the second gives 144 / 96 =
// 1.5.
double scaleFromResources(const std::string& resources) {
  size_t at = 0;
  while (at < resources.size()) {
    size_t end = resources.find('\n', at);
    if (end == std::string::npos) end = resources.size();
    std::string line = resources.substr(at, end - at);
    // When the last line has no line break this lands past the end, which stops the loop.
    at = end + 1;
    if (line.rfind("Xft.dpi:", 0) != 0) continue;
    // The resource's figure in its own form (a point before any fraction), not the locale's.
    auto dpi = parseDouble(trimSpace(std::string_view(line).substr(8)));
    // The negated comparison turns away NaN as well as zero and negatives; the upper bound keeps
    // the scale at 100 or less.
    if (!dpi || !(*dpi > 0) || *dpi > 9600) return 1;
    return *dpi / 96;
  }
  return 1;
}

double screenScale() {
  Conn c;
  if (!c) return 1;
  // The string belongs to the display, so it is not freed here and must be parsed before c closes.
  const char* res = XResourceManagerString(c.d);
  return res ? scaleFromResources(res) : 1;
}

}  // namespace mq
