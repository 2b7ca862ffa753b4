// X11 facts about the desktop and the browser's window. Without a display everything here answers
// "nothing" and does nothing.
#pragma once

#include <sys/types.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace mq {

struct ScreenRect {
  int x = 0, y = 0, w = 0, h = 0;
};

// The monitors (XRandR); empty without a display.
std::vector<ScreenRect> screenMonitors();
// The primary monitor (else the first, else the whole screen); nothing without a display.
std::optional<ScreenRect> primaryMonitor();
// The top-level window whose _NET_WM_PID is pid; 0 when none.
unsigned long findWindowByPid(pid_t pid);
// Asks the window manager to bring the window to the front and focus it (_NET_ACTIVE_WINDOW).
void activateWindow(unsigned long win);
// Takes the window off the screen (withdrawn, so the window manager forgets its frame) and back.
void hideWindow(unsigned long win);
void showWindow(unsigned long win);
// What the cover changed, for uncoverWindow to put back.
struct coverSaved {
  bool above = false;       // kept above before
  bool fullscreen = false;  // full screen before
  bool spanned = false;     // made full screen over all monitors
  std::vector<long> motif;  // _MOTIF_WM_HINTS before; empty when it had none
};
// The snip cover: no decorations, above the others, over the rectangle (full screen over every
// monitor where the window manager offers _NET_WM_FULLSCREEN_MONITORS).
coverSaved coverWindow(unsigned long win, int x, int y, int w, int h);
void uncoverWindow(unsigned long win, const coverSaved& was);
// The monitors (by index) holding the desktop's top, bottom, left and right edges: the
// _NET_WM_FULLSCREEN_MONITORS request's order.
std::array<long, 4> fullscreenMonitors(const std::vector<ScreenRect>& mons);
// The desktop's scale: Xft.dpi of the resource database / 96; 1 when it cannot be read.
double screenScale();
// The pure part: the Xft.dpi line of a resource-manager text, / 96; 1 when absent or unusable.
double scaleFromResources(const std::string& resources);

}  // namespace mq
