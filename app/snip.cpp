#include "app/snip.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
#include "media/image_codecs.h"
#include "platform/page.h"
#include "platform/xwin.h"

namespace mq {

snipState& snipShared() {
  static snipState s;
  return s;
}

std::string snipDir(const App& app) { return joinPath(app.localDir, "snip"); }

bool snipIsActive() {
  auto& s = snipShared();
  std::lock_guard lock(s.mu);
  return s.active;
}

// The window steps; without a window (the bridge harness) there is nothing to save or cover.
savedWin saveWinState(App& app) {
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
  saved.above = coverWindow(browserWindow(app), x, y, w, h);
}

void uncover(App& app, bool keepMinimized, const savedWin& saved) {
  if (!app.w || app.w->gone()) return;
  uncoverWindow(browserWindow(app), saved.above);
  if (!saved.ok) {
    (void)app.w->setWindowBounds({.state = "normal"});
    return;
  }
  WindowBounds b = saved.b;
  logf("INFO", "restoring the window: placement show=%d flags=%d rect=%v iconic=%v",
       b.state == "maximized" ? 3 : saved.iconic ? 2 : 1, 0,
       "{" + std::to_string(b.left) + " " + std::to_string(b.top) + " " + std::to_string(b.left + b.width) + " " +
           std::to_string(b.top + b.height) + "}",
       saved.iconic);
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

bool snipTakeOver(savedWin& saved) {
  auto& s = snipShared();
  std::optional<snipSession> sess;
  {
    std::lock_guard lock(s.mu);
    if (!s.active) return false;
    saved = s.saved;
    s.active = false;
    sess = std::move(s.sess);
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

void snipRunSteps(App& app, const Json& opts, bool& hid, savedWin& saved) {
  int64_t delayMs = opts["delayMs"].get<int64_t>();
  const Json* hv = jfind(opts, "hideApp");
  const Json* cv = jfind(opts, "cursor");
  bool hideApp = hv && hv->is_boolean() && hv->get<bool>();
  bool cursor = cv && cv->is_boolean() && cv->get<bool>();

  onUI([&] {
    saved = saveWinState(app);
    if (saved.ok && hideApp && !saved.iconic && saved.visible && app.w) {
      unsigned long win = browserWindow(app);
      hideWindow(win);
      hid = win != 0;
    }
  });
  auto giveBack = [&] {
    if (hid) onUI([&] { giveWindowBack(app, saved); });
    hid = false;
  };
  using std::chrono::milliseconds;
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
  auto windows = listWindows(vd.x, vd.y, vd.w, vd.h, uint32_t(getpid()), hostPid);
  auto monitors = listMonitors(vd.x, vd.y, vd.w, vd.h);

  auto pic = picture::unset(cap->w, cap->h);
  std::memcpy(pic.pix.data(), cap->px.data(), cap->px.size());
  auto png = encodePNG(pic, pngLevel::Fastest);
  pic = picture();
  if (!png) {
    giveBack();
    return snipFail(app, png.error().text());
  }

  auto& s = snipShared();
  std::string id;
  {
    std::lock_guard lock(s.mu);
    s.seq += 1;
    auto ms = std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    id = sfmt("%d-%d", int64_t(ms), s.seq);
  }
  std::string dir = snipDir(app);
  (void)mkdirAll(dir, 0700);
  // An older folder may have been made with a wider mode.
  (void)::chmod(dir.c_str(), 0700);
  sweepOld(dir);
  std::string file = joinPath(dir, "frozen-" + id + ".png");
  if (auto st = writePrivate(file, *png); !st) {
    giveBack();
    return snipFail(app, st.error().text());
  }
  png = std::string();

  std::string oldFile;
  {
    std::lock_guard lock(s.mu);
    if (s.sess) oldFile = s.sess->file;
    s.sess = snipSession{id, vd.x, vd.y, std::move(*cap), file};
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
      savedWin cur;
      coverRect(app, cur, vd.x, vd.y, vd.w, vd.h);
      {
        std::lock_guard lock(s.mu);
        s.saved.above = cur.above;
      }
      forceForeground(app);
      focusPage(app);
    }
    result["scale"] = screenScale();
    evalPage(hookGuarded("snipReady", jsonEncode(result)));
  });
}

// Counted in by the caller before the worker starts, so whoever waits for background work never
// misses it; counted out here.
void snipRun(App& app, Json opts) {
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
  if (d && d->is_number_float()) {
    double f = d->get<double>();
    if (f == double(int64_t(f))) delay = int64_t(f);
  }
  if (delay < 0 || delay > 60000) delay = 0;
  opts["delayMs"] = delay;
  taskBegin();
  std::thread([&app, opts] { snipRun(app, opts); }).detach();
  return Json{{"started", true}};
}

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

void sweepOld(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  auto limit = std::chrono::system_clock::now() - std::chrono::hours(1);
  time_t cut = std::chrono::system_clock::to_time_t(limit);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_mtime >= cut) continue;
    (void)::unlinkat(dirfd(d), name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
  }
  ::closedir(d);
}

}  // namespace mq
