/*
 * Freezes the whole desktop into a picture, lets the page select a part of it, and saves that part
 * as a PNG. kxSnipBegin claims the shared state and starts a detached worker, which captures,
 * opens a session and stretches the app window over the desktop. The page then calls kxSnipSave
 * with the session's id, and kxSnipEnd puts the window back and drops the session. In the shared
 * state, busy covers the time before the session opens and active the time after, both guarded by
 * its mutex. The worker sends its window steps through onUI.
 */
#include "app/snip.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

#include "app/app.h"
#include "app/bridge.h"
#include "app/rec.h"
#include "app/window.h"
#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "capture/snipsave.h"
#include "media/image_codecs.h"
#include "platform/page.h"
#include "platform/xwin.h"

namespace mq {

snipState& snipShared() {
  static snipState s;
  return s;
}

std::string snipDir(const App& app) { return joinPath(app.localDir, "snip"); }

// Takes the lock itself and drops it before returning, so the answer can be out of date by the
// time the caller acts on it.
bool snipIsActive() {
  auto& s = snipShared();
  std::lock_guard lock(s.mu);
  return s.active;
}

// The window steps; without a window (the bridge harness) there is nothing to save or cover.
savedWin saveWinState(App& app) {
  // Returned with ok false when the bounds cannot be read; uncover then knows there is no place to
  // go back to.
  savedWin w;
  if (!app.w || app.w->gone()) return w;
  auto b = app.w->windowBounds();
  if (!b) return w;
  w.ok = true;
  w.b = *b;
  w.iconic = b->state == "minimized";
  w.visible = true;
  return w;
}

// The window's place is restored through the browser; what the browser cannot set (frame and
// stacking) through the window manager.
void coverRect(App& app, savedWin& saved, int x, int y, int w, int h) {
  if (!app.w || app.w->gone()) return;
  // Out of any maximised or full-screen state first, or the browser keeps the old size.
  (void)app.w->setWindowBounds({.state = "normal"});
  (void)app.w->setWindowBounds({x, y, w, h, "normal"});
  // Only the cover field of saved is written. It holds what uncoverWindow later needs to undo this
  // call.
  saved.cover = coverWindow(browserWindow(app), x, y, w, h);
}

// Undoes coverRect first, then puts back the saved bounds. keepMinimized matters only for a window
// that was minimized before the snip: true minimizes it again, false leaves it open and in front.
void uncover(App& app, bool keepMinimized, const savedWin& saved) {
  if (!app.w || app.w->gone()) return;
  uncoverWindow(browserWindow(app), saved.cover);
  if (!saved.ok) {
    (void)app.w->setWindowBounds({.state = "normal"});
    return;
  }
  WindowBounds b = saved.b;
  // show is 3 for maximized, 2 for minimized and 1 otherwise. The rectangle is logged as left,
  // top, right, bottom: left 100 with width 800 gives right 900.
  logf("INFO", "restoring the window: placement show=%d flags=%d rect=%v iconic=%v",
       b.state == "maximized" ? 3 : saved.iconic ? 2 : 1, 0,
       "{" + std::to_string(b.left) + " " + std::to_string(b.top) + " " + std::to_string(b.left + b.width) + " " +
           std::to_string(b.top + b.height) + "}",
       saved.iconic);
  // A minimized window gets its rectangle in the normal state here and is minimized again further
  // down. For other states, such as maximized, only the state is set.
  if (b.state == "normal" || b.state == "minimized") {
    (void)app.w->setWindowBounds({b.left, b.top, b.width, b.height, "normal"});
  } else {
    (void)app.w->setWindowBounds({.state = b.state});
  }
  if (saved.iconic && keepMinimized) {
    (void)app.w->setWindowBounds({.state = "minimized"});
  } else {
    forceForeground(app);
    focusPage(app);
  }
}

// Ends the session but leaves the window as it is: the caller receives the saved placement and
// with it the duty to restore. Returns false, with saved untouched, when no session is active.
// Clearing active under the same lock means two callers cannot both take over.
bool snipTakeOver(savedWin& saved) {
  auto& s = snipShared();
  std::optional<snipSession> sess;
  {
    std::lock_guard lock(s.mu);
    if (!s.active) return false;
    saved = s.saved;
    s.active = false;
    sess = std::move(s.sess);
    // A moved-from optional still counts as holding a value, so without the reset kxSnipSave would
    // find a session here.
    s.sess.reset();
  }
  if (sess) ::unlink(sess->file.c_str());
  return true;
}

namespace {

// A window hidden for the capture, back on the screen as it was.
void giveWindowBack(App& app, const savedWin& saved) {
  showWindow(browserWindow(app));
  uncover(app, false, saved);
}

// Created 0600 and exclusively: the picture holds the whole screen, and the name is new.
Status writePrivate(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sysError("could not write " + path, errno));
  return finishNewFile(fd, path, bytes);
}

// Clears busy first so that a new snip can begin, ends a session if one had already opened, and
// tells the page last.
void snipFail(App& app, const std::string& err) {
  logf("ERROR", "snip: %v", err);
  {
    auto& s = snipShared();
    std::lock_guard lock(s.mu);
    s.busy = false;
  }
  if (snipIsActive()) onUI([&app] { snipRestore(app, false); });
  evalPage(hookGuarded("snipFailed", jsonEncode(Json(err))));
}

Json windowsJson(const std::vector<snipWindow>& list) {
  Json out = Json::array();
  for (auto& w : list) out.push_back(Json{{"x", w.x}, {"y", w.y}, {"w", w.w}, {"h", w.h}, {"title", w.title}});
  return out;
}

Json monitorsJson(const std::vector<snipMonitor>& list) {
  Json out = Json::array();
  for (auto& m : list) out.push_back(Json{{"x", m.x}, {"y", m.y}, {"w", m.w}, {"h", m.h}, {"primary", m.primary}});
  return out;
}

// Runs on the worker thread. hid and saved belong to snipRun, so that its handler can still give
// back a hidden window when something in here throws.
void snipRunSteps(App& app, const Json& opts, bool& hid, savedWin& saved) {
  // Read without a check because kxSnipBegin has already stored an integer under this key.
  int64_t delayMs = opts["delayMs"].get<int64_t>();
  const Json* hv = jfind(opts, "hideApp");
  const Json* cv = jfind(opts, "cursor");
  bool hideApp = hv && hv->is_boolean() && hv->get<bool>();
  bool cursor = cv && cv->is_boolean() && cv->get<bool>();

  // The block fills saved and hid, which the worker reads right afterwards, so this relies on onUI
  // returning only when the block has run.
  onUI([&] {
    saved = saveWinState(app);
    if (saved.ok && hideApp && !saved.iconic && saved.visible && app.w) {
      unsigned long win = browserWindow(app);
      hideWindow(win);
      hid = win != 0;
    }
  });
  // Clearing hid keeps the handler in snipRun from giving the window back a second time.
  auto giveBack = [&] {
    if (hid) onUI([&] { giveWindowBack(app, saved); });
    hid = false;
  };
  using std::chrono::milliseconds;
  // A hidden window needs a moment to leave the screen before the capture. With a delay of 2000
  // the wait is 2100 ms in all; with no delay it is 300 ms.
  if (delayMs > 0) {
    std::this_thread::sleep_for(milliseconds(delayMs));
    if (hid) std::this_thread::sleep_for(milliseconds(100));
  } else if (hid) {
    std::this_thread::sleep_for(milliseconds(300));
  }

  virtualRect vd = virtualDesktop();
  // No display at all reads better than an empty capture area.
  if ((vd.w <= 0 || vd.h <= 0) && !haveScreen()) return snipFail(app, "could not reach the screen");
  auto cap = captureRect(vd.x, vd.y, vd.w, vd.h, cursor);
  if (!cap) {
    giveBack();
    return snipFail(app, cap.error().text());
  }
  uint32_t hostPid = app.w ? uint32_t(app.w->browserPid()) : 0;
  // Windows and monitors are listed before the app window comes back as the cover, and for the
  // same rectangle as the picture.
  auto windows = listWindows(vd.x, vd.y, vd.w, vd.h, uint32_t(getpid()), hostPid);
  auto monitors = listMonitors(vd.x, vd.y, vd.w, vd.h);

  // The session keeps the picture the saves cut from.
  picture pic;
  pic.w = cap->w, pic.h = cap->h;
  pic.pix = std::move(cap->px);
  auto png = encodePNG(pic, pngLevel::Fastest);
  if (!png) {
    giveBack();
    return snipFail(app, png.error().text());
  }

  auto& s = snipShared();
  std::string id;
  {
    std::lock_guard lock(s.mu);
    // The counter keeps two ids apart even within one millisecond: at 1700000000000 ms with seq 3
    // the id is "1700000000000-3", which also goes into the file name.
    s.seq += 1;
    auto ms = std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    id = sfmt("%d-%d", int64_t(ms), s.seq);
  }
  std::string dir = snipDir(app);
  (void)mkdirPrivate(dir, app.localDir);
  sweepOld(dir);
  std::string file = joinPath(dir, "frozen-" + id + ".png");
  if (auto st = writePrivate(file, *png); !st) {
    giveBack();
    return snipFail(app, st.error().text());
  }
  png = std::string();

  std::string oldFile;
  {
    // busy goes off and active comes on under one lock, so kxSnipBegin cannot slip in between and
    // start a second snip.
    std::lock_guard lock(s.mu);
    if (s.sess) oldFile = s.sess->file;
    s.sess = snipSession{id, vd.x, vd.y, std::move(pic), file};
    s.saved = saved;
    s.busy = false;
    s.active = true;
  }
  hid = false;  // the session owns the window now: its end gives it back
  if (!oldFile.empty()) ::unlink(oldFile.c_str());

  Json result = {{"id", id},
                 {"x", vd.x},
                 {"y", vd.y},
                 {"w", vd.w},
                 {"h", vd.h},
                 {"scale", 1.0},
                 {"windows", windowsJson(windows)},
                 {"monitors", monitorsJson(monitors)},
                 {"image", fileURL(file)},
                 {"opts", opts}};
  onUI([&] {
    evalPage("document.body.classList.add('snip-prep')");
    if (app.w) {
      showWindow(browserWindow(app));
      // A throwaway that only receives the cover. The session's saved placement must keep the
      // bounds from before the capture, so just this one field is copied into it.
      savedWin cur;
      coverRect(app, cur, vd.x, vd.y, vd.w, vd.h);
      {
        std::lock_guard lock(s.mu);
        s.saved.cover = cur.cover;
      }
      forceForeground(app);
      focusPage(app);
    }
    // Replaces the 1.0 set above and must come before the result is encoded for the page.
    result["scale"] = screenScale();
    evalPage(hookGuarded("snipReady", jsonEncode(result)));
  });
}

// Counted in by the caller before the worker starts, so whoever waits for background work never
// misses it; counted out here.
void snipRun(App& app, Json opts) {
  // A destructor does the counting out, so it happens after an early return or a caught exception
  // as well.
  struct Out {
    ~Out() { taskEnd(); }
  } out;
  bool hid = false;
  savedWin saved;
  try {
    snipRunSteps(app, opts, hid, saved);
  } catch (const std::exception& e) {
    logPanic("snip", e.what());
    // A fault before the session opened still gives a hidden window back.
    if (hid) onUI([&] { giveWindowBack(app, saved); });
    snipFail(app, sfmt("the capture failed: %v", e.what()));
  }
}

}  // namespace

// Returns as soon as the worker is started; the outcome reaches the page later as snipReady or
// snipFailed. busy is tested and set under one lock, so of two calls at once only one gets
// through.
Result<Json> kxSnipBegin(App& app, Json opts) {
  if (recBusy()) return fail("A recording is in progress. Stop it first.");
  auto& s = snipShared();
  {
    std::lock_guard lock(s.mu);
    if (s.busy || s.active) return fail("A snip is already in progress.");
    s.busy = true;
  }
  if (!opts.is_object()) opts = Json::object();
  const Json* d = jfind(opts, "delayMs");
  int64_t delay = 0;
  if (d && d->is_number_integer()) delay = d->get<int64_t>();
  // A float counts only when it is a whole number: 1500.0 gives 1500, while 1500.5 leaves the
  // delay at 0.
  if (d && d->is_number_float()) {
    double f = d->get<double>();
    if (f == double(int64_t(f))) delay = int64_t(f);
  }
  // Out of range means no delay rather than the nearest limit: 90000 becomes 0, not 60000.
  if (delay < 0 || delay > 60000) delay = 0;
  opts["delayMs"] = delay;
  taskBegin();
  std::thread([&app, opts] { snipRun(app, opts); }).detach();
  return Json{{"started", true}};
}

// Takes the session out under the lock, then does the file and window work without it. If no
// session was active the window stays as it is, though the page class is still removed.
void snipRestore(App& app, bool keepMinimized) {
  auto& s = snipShared();
  bool active;
  savedWin saved;
  std::optional<snipSession> sess;
  {
    std::lock_guard lock(s.mu);
    active = s.active;
    saved = s.saved;
    sess = std::move(s.sess);
    s.sess.reset();
    s.busy = false;
    s.active = false;
  }
  if (sess) ::unlink(sess->file.c_str());
  if (active) uncover(app, keepMinimized, saved);
  evalPage("document.body.classList.remove('snip-prep')");
}

bool kxSnipEnd(App& app, bool keepMinimized) {
  snipRestore(app, keepMinimized);
  return true;
}

namespace {

// A number of the page's selection as an int: rounded, and kept inside the int range so that a
// wild value selects nothing rather than wrapping.
std::optional<int> selInt(const Json& sel, const char* name) {
  const Json* v = jfind(sel, name);
  // A missing number counts as 0, whereas one of the wrong type rejects the selection.
  if (!v) return 0;
  if (!v->is_number()) return std::nullopt;
  double d = v->get<double>();
  // Must come before the cast: clamp lets NaN through, and converting NaN to int is undefined.
  // Finite values are limited, so 5e12 becomes 1000000000.
  if (!std::isfinite(d)) return std::nullopt;
  return int(std::clamp(std::round(d), -1e9, 1e9));
}

// The outline points; nullopt when one of them is not a pair of numbers.
std::optional<std::vector<snipPoint>> selPoints(const Json& sel) {
  std::vector<snipPoint> out;
  const Json* pts = jfind(sel, "points");
  // No outline is valid and gives an empty list, unlike a malformed one, which gives nullopt.
  if (!pts || pts->is_null()) return out;
  if (!pts->is_array()) return std::nullopt;
  out.reserve(pts->size());
  for (const Json& p : *pts) {
    if (!p.is_array() || p.size() != 2 || !p[0].is_number() || !p[1].is_number()) return std::nullopt;
    out.emplace_back(p[0].get<double>(), p[1].get<double>());
  }
  return out;
}

}  // namespace

// Leaves the session open, so several parts can be cut from one capture. An id from an earlier
// snip is refused.
Result<Json> kxSnipSave(App& app, std::string id, Json sel, Json opts) {
  (void)app;
  auto& s = snipShared();
  // The session ends only on the UI thread, where this runs too, so the capture stays while it is
  // read without the lock (cropSel copies).
  const picture* img = nullptr;
  {
    std::lock_guard lock(s.mu);
    if (!s.sess || s.sess->id != id) return fail("this snip is no longer available");
    img = &s.sess->img;
  }
  if (!sel.is_object()) return fail("nothing is selected");
  auto x = selInt(sel, "x"), y = selInt(sel, "y"), w = selInt(sel, "w"), h = selInt(sel, "h");
  auto points = selPoints(sel);
  if (!x || !y || !w || !h || !points) return fail("nothing is selected");
  auto cut = cropSel(*img, *x, *y, *w, *h, *points);
  if (!cut) return fail(cut.error());
  auto png = encodePNG(*cut, pngLevel::Fastest);
  if (!png) return fail(png.error());

  std::string dir;
  bool copy = false;
  if (opts.is_object()) {
    if (const Json* d = jfind(opts, "dir"); d && d->is_string()) dir = d->get<std::string>();
    if (const Json* c = jfind(opts, "copy"); c && c->is_boolean()) copy = c->get<bool>();
  }
  auto path = saveShot(dir, *png, std::time(nullptr));
  if (!path) return fail(path.error());

  Json out = {{"path", pathToText(*path)}, {"w", cut->w}, {"h", cut->h}, {"copied", false}};
  if (copy) {
    // The file is saved by now: a clipboard that refuses only adds a note.
    if (auto st = clipboardImage(*cut, *png)) out["copied"] = true;
    else out["note"] = "The picture was saved but could not be copied: " + st.error().text();
  }
  return out;
}

// Removes what earlier snips left behind, judged by modification time: an entry 61 minutes old
// goes, one 59 minutes old stays. Entries that cannot be examined are passed over.
void sweepOld(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  auto limit = std::chrono::system_clock::now() - std::chrono::hours(1);
  time_t cut = std::chrono::system_clock::to_time_t(limit);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // Links are not followed, so a link is judged by its own age and the removal below takes the
    // link, not its target. A folder is removed only if it is empty.
    if (::fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_mtime >= cut) continue;
    (void)::unlinkat(dirfd(d), name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
  }
  ::closedir(d);
}

}  // namespace mq
