// A private Xlib connection for one thread, with its own error trap: a failed request on it is
// recorded here instead of reaching Xlib's process-wide handler (GTK's, or the default one that
// exits the program).
#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <vector>

namespace mq {

// XInitThreads, once, before any other Xlib call of ours.
void xInitThreads();

class XConn {
 public:
  XConn();  // opens $DISPLAY; check with bool
  ~XConn();
  XConn(const XConn&) = delete;
  XConn& operator=(const XConn&) = delete;
  explicit operator bool() const { return d_ != nullptr; }
  Display* d() const { return d_; }
  Window root() const { return DefaultRootWindow(d_); }

  // Syncs and returns the error code of the first request that failed since the last call (0: none).
  int takeError();
  // The server's words for an X error code: "BadAccess (attempt to access private resource denied)".
  std::string errorText(int code) const;

  // Property readers; nothing when the property is missing or of another form.
  std::vector<unsigned long> cardinals(Window w, const char* prop);  // format 32 (CARDINAL, ATOM, WINDOW)
  std::optional<long> cardinal(Window w, const char* prop);
  std::string atomName(Atom a);
  std::vector<std::string> atomNames(Window w, const char* prop);
  // _NET_WM_NAME, else WM_NAME; always valid UTF-8.
  std::string title(Window w);

 private:
  Display* d_ = nullptr;
};

// This thread's own connection, opened on first use and kept for the thread's life; nullptr without
// a display.
XConn* threadConn();

}  // namespace mq
