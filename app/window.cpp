/*
 * Runs the main window's side of the program: where it opens, when it may close, and how a later
 * start passes its request to the one already running. A request is packed into escaped lines by
 * the sending process, unpacked in the running one, and turned into page hook calls after the
 * window is raised. Geometry goes through a small JSON file that is checked on reading, so a bad
 * file leads to the default placement. hookWindow connects the listener and the close handlers,
 * which share the app object and two file-level variables with the shutdown calls.
 */
#include "app/window.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "app/app.h"
#include "app/rec.h"
#include "app/snip.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/str.h"
#include "platform/clipboard.h"
#include "platform/dialogs.h"
#include "platform/host.h"
#include "platform/instance.h"
#include "platform/page.h"
#include "platform/xwin.h"

namespace mq {
namespace {

// Owned from a successful listen in hookWindow until unhookWindow resets it.
std::unique_ptr<InstanceServer> gServer;
// Set once the closing handler has run, so that saveWindowAtExit does not save a second time.
bool gSavedOnClose = false;

std::string windowFile(const App& app) { return joinPath(app.cfgDir, "window.json"); }

// The range is checked on the wide value before the cast: 9000000000 is refused instead of
// wrapping to some plausible width.
Result<int32_t> int32Key(const Json& obj, std::string_view key) {
  auto v = jint(obj, key);
  if (!v) return fail(v.error());
  if (*v < INT32_MIN || *v > INT32_MAX) return fail(errorf("%s out of range", key));
  return static_cast<int32_t>(*v);
}

}  // namespace

// The result is cached in app.xwin. While it is still 0 each call searches again, and the first
// hit also makes that window the owner of dialogs.
unsigned long browserWindow(App& app) {
  if (!app.xwin && app.w) {
    app.xwin = findWindowByPid(app.w->browserPid());
    if (app.xwin) setDialogOwner(app.xwin);
  }
  return app.xwin;
}

bool kxSetDirty(App& app, int64_t count) {
  app.dirty.store(static_cast<int32_t>(count));
  return true;
}

bool kxSetTitle(App&, std::string title) {
  // The app window takes its title from the document.
  evalPage("document.title = " + jsonEncode(title));
  return true;
}

Result<std::string> kxMenu(App&, std::vector<std::string> labels) {
  if (labels.empty() || labels.size() > 32) return fail("a menu has 1 to 32 entries");
  for (const auto& l : labels)
    if (l.size() > 200) return fail("a menu entry is too long");
  auto chosen = popupMenu(labels);
  if (!chosen) return fail(chosen.error());
  // The outer result carries a failure, the inner optional a menu closed without a choice, which
  // becomes "".
  return chosen->value_or("");
}

Result<std::string> kxClipboardText(App&) {
  auto text = clipboardGetText();
  if (!text) return fail(text.error());
  return text->value_or("");
}

std::string encodeWindowState(const windowState& s) {
  Json j = {{"Left", s.Left}, {"Top", s.Top}, {"Width", s.Width}, {"Height", s.Height}, {"Maximized", s.Maximized}};
  return jsonEncode(j);
}

Result<windowState> decodeWindowState(std::string_view json) {
  auto j = jsonDecode(json);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("invalid window state");
  windowState s;
  auto l = int32Key(*j, "Left"), t = int32Key(*j, "Top"), w = int32Key(*j, "Width"), h = int32Key(*j, "Height");
  auto m = jbool(*j, "Maximized");
  for (auto* r : {&l, &t, &w, &h})
    if (!*r) return fail(r->error());
  if (!m) return fail(m.error());
  s.Left = *l;
  s.Top = *t;
  s.Width = *w;
  s.Height = *h;
  s.Maximized = *m;
  // An absent size key also ends here: {} reads as 0 by 0 and gives "bad size".
  if (s.Width < 400 || s.Height < 300) return fail("bad size");
  return s;
}

Result<windowState> loadWindow(const App& app) {
  auto text = readFile(windowFile(app), 1 << 20);
  if (!text) return fail(text.error());
  return decodeWindowState(*text);
}

std::pair<int, int> defaultSizeFor(int w, int h) {
  if (w < 800 || h < 600) return {1360, 900};
  // Integer division rounds down: 1024 x 768 gives 870 x 652.
  return {w * 85 / 100, h * 85 / 100};
}

std::pair<int, int> defaultWindowSize() {
  auto m = primaryMonitor();
  // Without a monitor, 0 x 0 falls under the minimum and selects the fixed 1360 x 900.
  return m ? defaultSizeFor(m->w, m->h) : defaultSizeFor(0, 0);
}

// Backslashes must be doubled as well as line feeds: otherwise a name holding a real backslash
// followed by n would come back with a line feed in it.
std::string handOverLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string handOverText(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); i++) {
    // Only a doubled backslash or backslash-n is consumed as a pair. A backslash at the end of the
    // line, or before another character, is copied unchanged.
    if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == 'n')) {
      out += line[i + 1] == 'n' ? '\n' : '\\';
      i++;
    } else {
      out += line[i];
    }
  }
  return out;
}

std::string handOverPayload(const std::vector<std::string>& paths, bool types, const std::string& snip,
                            const std::vector<std::string>& missing) {
  std::vector<std::string> lines;
  for (const auto& p : paths) lines.push_back(handOverLine(p));
  if (types) lines.push_back("::types");
  if (!snip.empty()) lines.push_back("::snip=" + handOverLine(snip));
  for (const auto& p : missing) lines.push_back("::missing=" + handOverLine(p));
  return join(lines, "\n");
}

handOverRequest parseHandOver(std::string_view payload) {
  handOverRequest r;
  if (payload.empty()) return r;
  // Splitting comes before unescaping, so a line feed restored inside a path cannot cut it in two.
  // When several snip lines arrive the last one wins, even an empty one.
  for (auto& line : split(payload, "\n")) {
    if (line.empty()) continue;
    if (line == "::types") r.types = true;
    else if (line.starts_with("::snip=")) r.snip = handOverText(line.substr(7));
    else if (line.starts_with("::missing=")) r.missing.push_back(handOverText(line.substr(10)));
    else r.paths.push_back(handOverText(line));
  }
  return r;
}

bool handOver(const std::vector<std::string>& paths, bool types, const std::string& snip,
              const std::vector<std::string>& missing) {
  return sendToRunning(handOverPayload(paths, types, snip, missing));
}

// An empty payload has no snip, so it still reaches openFromOutside and simply brings the window
// forward.
void receiveHandOver(App& app, std::string_view payload) {
  handOverRequest r = parseHandOver(payload);
  if (!r.snip.empty()) evalPage(hookGuarded("snipFromOutside", jsonEncode(r.snip)));
  // A pure snip request leaves the window where it is.
  if (!r.paths.empty() || r.types || r.snip.empty() || !r.missing.empty()) openFromOutside(app, r.paths, r.types, r.missing);
}

void forceForeground(App& app) {
  if (!app.w) return;
  app.w->raise();
  activateWindow(browserWindow(app));
}

void focusPage(App& app) {
  if (app.w) app.w->focusPage();
}

void openFromOutside(App& app, const std::vector<std::string>& paths, bool types, const std::vector<std::string>& missing) {
  forceForeground(app);
  focusPage(app);
  // As at a first start: the files open in tabs, the first folder in the sidebar.
  Json list = Json::array();
  std::string folder;
  // Folders after the first are dropped. Whatever isDir does not confirm goes to the page as a
  // file.
  for (auto& p : paths) {
    if (!isDir(p)) list.push_back(jsonPath(p));
    else if (folder.empty()) folder = p;
  }
  if (!list.empty()) evalPage(hookPlain("openPaths", jsonEncode(list)));
  if (!folder.empty()) evalPage(hookPlain("openFolder", jsonEncode(jsonPath(folder))));
  if (types) evalPage(hookPlain("showTypes"));
  if (!missing.empty()) evalPage(hookPlain("notFound", jsonEncode(jsonPaths(missing))));
}

void saveWindow(App& app) {
  if (!app.w) return;
  // A snip holding the screen or the recorder's bar would be saved as the window's place.
  if (snipIsActive() || recBarShown()) return;
  // Live bounds are preferred; the last known ones stand in when the window is gone or the query
  // fails. A minimized window leaves the stored geometry untouched.
  std::optional<WindowBounds> b;
  if (!app.w->gone()) {
    if (auto fresh = app.w->windowBounds()) b = *fresh;
  }
  if (!b) b = app.w->lastBounds();
  if (!b || b->state == "minimized") return;
  windowState s{b->left, b->top, b->width, b->height, b->state == "maximized"};
  // The bounds of a maximized window are not the ones to restore to. If no earlier state loads,
  // the current bounds are stored after all.
  if (s.Maximized) {
    // Keep the normal rectangle of the last save.
    if (auto old = loadWindow(app)) {
      s.Left = old->Left;
      s.Top = old->Top;
      s.Width = old->Width;
      s.Height = old->Height;
    }
  }
  (void)atomicWritePrivate(windowFile(app), encodeWindowState(s));
}

void saveWindowAtExit(App& app) {
  if (!gSavedOnClose) saveWindow(app);
}

// Needs app.w to be set, and app must outlive the handlers, which hold it by reference. A failed
// listen is only logged: the window then runs without receiving hand-overs.
void hookWindow(App& app) {
  auto server = InstanceServer::listen([&app](const std::string& payload) { receiveHandOver(app, payload); });
  if (server) gServer = std::move(*server);
  else logf("WARN", "single instance: %v", server.error());
  app.w->onCloseQuestion([&app] {
    if (app.dirty.load() <= 0) return true;
    auto yes = confirm("There are unsaved changes.\n\nClose Marrowquill anyway?", "Close anyway", "Keep editing");
    if (!yes) logf("ERROR", "close question: %v", yes.error());
    // A dialog that fails counts as "Keep editing", so unsaved changes are not lost to an error.
    return yes && *yes;
  });
  app.w->onClosing([&app] {
    saveWindow(app);
    gSavedOnClose = true;
  });
  browserWindow(app);
}

void unhookWindow(App&) { gServer.reset(); }

// A 1360 x 850 window at 120,75 on a 1600 x 1000 screen goes to 152,107, then 184,139. The third
// step would put its bottom at 1021, so it restarts at 0,0, and a fourth gives 32,32.
std::pair<int, int> cascadePlace(int left, int top, int width, int height, int steps, const ScreenRect& screen) {
  for (int i = 0; i < steps; i++) {
    left += kCascadeStep;
    top += kCascadeStep;
    if (left + width > screen.x + screen.w || top + height > screen.y + screen.h) {
      left = screen.x;
      top = screen.y;
    }
  }
  return {left, top};
}

void restoreWindow(App& app) {
  if (!app.w) return;
  // A window beside running ones opens a step on from the one of the slot before it, not over it.
  const int steps = app.beside ? std::max(0, profileSlot(app.dataDir) - 1) : 0;
  auto saved = loadWindow(app);
  if (saved) {
    std::optional<ScreenRect> on;
    // Takes the first monitor that overlaps the saved rectangle; merely touching an edge does not
    // count. If none does, for example after a screen was unplugged, the default placement below
    // applies.
    for (const auto& m : screenMonitors())
      if (!on && saved->Left < m.x + m.w && m.x < saved->Left + saved->Width && saved->Top < m.y + m.h &&
          m.y < saved->Top + saved->Height)
        on = m;
    if (on) {
      auto [left, top] = cascadePlace(saved->Left, saved->Top, saved->Width, saved->Height, steps, *on);
      (void)app.w->setWindowBounds({left, top, saved->Width, saved->Height, "normal"});
      // Maximizing comes second, so that the normal rectangle is already in place.
      if (saved->Maximized) (void)app.w->setWindowBounds({0, 0, 0, 0, "maximized"});
      return;
    }
  }
  // The default: centred on the primary screen.
  if (auto m = primaryMonitor()) {
    auto [w, h] = defaultWindowSize();
    // On a 1920 x 1080 screen at 0,0 the 1632 x 918 window starts at 144,81 before any steps.
    auto [left, top] = cascadePlace(m->x + (m->w - w) / 2, m->y + (m->h - h) / 2, w, h, steps, *m);
    (void)app.w->setWindowBounds({left, top, w, h, "normal"});
  }
}

// Raises the window twice, about 300 ms and 1200 ms after the call. The waits run on a detached
// thread so the UI thread is not held up, while the window calls are dispatched back to it; app
// must still exist when they run.
void raiseSoon(App& app) {
  std::thread([&app] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    dispatchUI([&app] {
      forceForeground(app);
      focusPage(app);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    dispatchUI([&app] {
      forceForeground(app);
      focusPage(app);
    });
  }).detach();
}

}  // namespace mq
