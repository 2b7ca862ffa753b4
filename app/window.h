// The main window: unsaved-edit count, title, geometry, raising, the close question and the
// hand-over between instances.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/xwin.h"

namespace mq {

struct App;

bool kxSetDirty(App& app, int64_t count);
bool kxSetTitle(App& app, std::string title);
// The program's own right-click menu of the page: the chosen label, or "" when none was chosen.
// Empty labels are separators.
Result<std::string> kxMenu(App& app, std::vector<std::string> labels);
// The clipboard's text for the menu's Paste ("" when it holds none): the browser would ask the user
// for leave to read it.
Result<std::string> kxClipboardText(App& app);

// The window geometry file.
struct windowState {
  int32_t Left = 0, Top = 0, Width = 0, Height = 0;
  bool Maximized = false;
};
std::string encodeWindowState(const windowState& s);
// Keys without regard to case, unknown keys ignored; a width below 400 or a height below 300: "bad size".
Result<windowState> decodeWindowState(std::string_view json);
Result<windowState> loadWindow(const App& app);

// The first size: 85 % of the primary screen, or 1360 x 900 on a screen below 800 x 600 (or none).
std::pair<int, int> defaultSizeFor(int screenWidth, int screenHeight);
std::pair<int, int> defaultWindowSize();
// Where a window opens that starts beside running ones: as desktops cascade new windows, `steps`
// steps of kCascadeStep pixels right and down from where the first one opens, starting again at the
// screen's top left when a step would take it past the screen's right or bottom edge.
inline constexpr int kCascadeStep = 32;
std::pair<int, int> cascadePlace(int left, int top, int width, int height, int steps, const ScreenRect& screen);

// The hand-over payload: paths, "::types", "::snip=<mode>", "::missing=<path>" for each file named
// that is not there, joined by "\n". A path (or mode) is
// carried whole: its line feeds travel as "\\n" and its backslashes as "\\\\"; any other
// backslash is read as itself, so a plain path reads the same either way.
std::string handOverLine(std::string_view text);
std::string handOverText(std::string_view line);
std::string handOverPayload(const std::vector<std::string>& paths, bool types, const std::string& snip,
                            const std::vector<std::string>& missing = {});
struct handOverRequest {
  std::vector<std::string> paths;
  bool types = false;
  std::string snip;
  std::vector<std::string> missing;
};
handOverRequest parseHandOver(std::string_view payload);
// Hands the request to a running main window; true when one took it (this start then ends).
bool handOver(const std::vector<std::string>& paths, bool types, const std::string& snip,
              const std::vector<std::string>& missing = {});
// What a running window does with a received payload (UI thread).
void receiveHandOver(App& app, std::string_view payload);

// Start-up: the instance mark, the close question, the geometry save on close.
void hookWindow(App& app);
void unhookWindow(App& app);
void restoreWindow(App& app);
void raiseSoon(App& app);
// Shut-down: saves when the window was not closed through the close path.
void saveWindowAtExit(App& app);
void saveWindow(App& app);

void openFromOutside(App& app, const std::vector<std::string>& paths, bool types,
                     const std::vector<std::string>& missing = {});
void forceForeground(App& app);
void focusPage(App& app);
// The browser's top-level X11 window, found once; 0 while unknown or without X11.
unsigned long browserWindow(App& app);

}  // namespace mq
