/*
 * Opens Xlib connections that keep their own request errors, and reads window properties, atom
 * names and titles over them. Each connection gets an error hook that writes into a map shared by
 * all of them under one mutex; takeError syncs, then reads and clears its connection's entry.
 * Callers test the connection before use, since the readers hand the display straight to Xlib.
 */
#include "platform/x11conn.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "base/str.h"

// Xlibint.h declares the extension hooks and defines min and max: last, and the macros undone.
#include <X11/Xatom.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/Xlibint.h>
#undef min
#undef max

namespace mq {
namespace {

// The error hook takes this lock from inside Xlib calls, so it must not be held across a call on a
// trapped connection.
std::mutex g_errMu;
std::map<Display*, int> g_firstErr;  // per connection: the first failed request's code since taken

// An extension hook sees every error of its connection before the global handler; answering
// nonzero keeps the error from going any further.
int trapError(Display* d, xError* e, XExtCodes*, int* ret) {
  std::lock_guard lk(g_errMu);
  auto it = g_firstErr.find(d);
  // A kept code stays until takeError zeroes it: if errors 3 and 8 arrive in turn, 3 is reported.
  if (it != g_firstErr.end() && it->second == 0) it->second = e->errorCode;
  *ret = 0;
  return 1;
}

}  // namespace

void xInitThreads() {
  static std::once_flag once;
  std::call_once(once, [] { XInitThreads(); });
}

XConn::XConn() {
  xInitThreads();
  const char* disp = getenv("DISPLAY");
  if (!disp || !*disp) return;
  d_ = XOpenDisplay(nullptr);
  if (!d_) return;
  // This reserves a slot in Xlib to hang the hook on; without it errors could not be trapped, so
  // the connection is given up.
  XExtCodes* codes = XAddExtension(d_);
  if (!codes) {
    XCloseDisplay(d_);
    d_ = nullptr;
    return;
  }
  {
    std::lock_guard lk(g_errMu);
    g_firstErr[d_] = 0;
  }
  XESetError(d_, codes->extension, trapError);
}

XConn::~XConn() {
  if (!d_) return;
  // Errors still on their way reach the hook while the map entry exists.
  XSync(d_, False);
  XCloseDisplay(d_);
  std::lock_guard lk(g_errMu);
  g_firstErr.erase(d_);
}

int XConn::takeError() {
  // The sync comes before the lock: it can run trapError on this thread, and the mutex is not
  // recursive.
  XSync(d_, False);
  std::lock_guard lk(g_errMu);
  int code = g_firstErr[d_];
  g_firstErr[d_] = 0;
  return code;
}

std::string XConn::errorText(int code) const {
  char buf[256] = {};
  XGetErrorText(d_, code, buf, sizeof buf - 1);
  return *buf ? std::string(buf) : "X error " + std::to_string(code);
}

std::vector<unsigned long> XConn::cardinals(Window w, const char* prop) {
  std::vector<unsigned long> out;
  // True looks the atom up without creating it; a name the server does not know can be on no
  // window.
  Atom a = XInternAtom(d_, prop, True);
  if (a == None) return out;
  Atom type;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d_, w, a, 0, 1 << 16, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
          Success &&
      data) {
    // Xlib hands format-32 items as longs whatever their wire size.
    if (format == 32) out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + n);
    XFree(data);
  }
  return out;
}

std::optional<long> XConn::cardinal(Window w, const char* prop) {
  auto v = cardinals(w, prop);
  if (v.empty()) return std::nullopt;
  return static_cast<long>(v[0]);
}

std::string XConn::atomName(Atom a) {
  char* n = a ? XGetAtomName(d_, a) : nullptr;
  std::string s = n ? n : "";
  if (n) XFree(n);
  return s;
}

std::vector<std::string> XConn::atomNames(Window w, const char* prop) {
  std::vector<std::string> out;
  for (unsigned long a : cardinals(w, prop)) out.push_back(atomName(a));
  return out;
}

std::string XConn::title(Window w) {
  Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
  Atom name = XInternAtom(d_, "_NET_WM_NAME", False);
  Atom type;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d_, w, name, 0, 1 << 14, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
    if (type == utf8 && format == 8) out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
    if (!out.empty()) return utf8Sanitize(out);
  }
  XTextProperty tp{};
  if (XGetWMName(d_, w, &tp) && tp.value) {
    char** list = nullptr;
    int count = 0;
    // A negative result is a failed conversion, a positive one counts characters that could not be
    // converted; on failure the raw bytes are taken.
    if (Xutf8TextPropertyToTextList(d_, &tp, &list, &count) >= 0 && list && count > 0) out = list[0];
    else out.assign(reinterpret_cast<char*>(tp.value), tp.nitems);
    if (list) XFreeStringList(list);
    XFree(tp.value);
  }
  return utf8Sanitize(out);
}

XConn* threadConn() {
  thread_local std::unique_ptr<XConn> conn;
  if (!conn) {
    auto c = std::make_unique<XConn>();
    // A failed open is not stored, so the next call tries again.
    if (!*c) return nullptr;
    conn = std::move(c);
  }
  return conn.get();
}

}  // namespace mq
