// The snip session: the frozen desktop the picker page draws on, from kxSnipBegin to kxSnipEnd.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"
#include "media/image.h"
#include "platform/host.h"
#include "platform/x11capture.h"
#include "platform/xwin.h"

namespace mq {

struct App;

// The main window as it was before the snip.
struct savedWin {
  bool ok = false;  // the bounds could be read
  WindowBounds b;
  bool iconic = false, visible = false;
  coverSaved cover;  // what the cover changed
};

struct snipSession {
  std::string id;
  int x = 0, y = 0;  // the desktop origin at capture time
  picture img;  // the capture, non-premultiplied RGBA
  std::string file;  // the frozen PNG
};

struct snipState {
  std::mutex mu;  // guards every field; never held across a window call, a capture or a write
  int64_t seq = 0;
  std::optional<snipSession> sess;
  bool busy = false;
  bool active = false;
  savedWin saved;
};

// The one state of the program.
snipState& snipShared();

// {"started": true}, or the refusal the page shows.
Result<Json> kxSnipBegin(App& app, Json opts);
bool kxSnipEnd(App& app, bool keepMinimized);
// Cuts the selection out of the open session's capture and saves it as a dated PNG (copied to the
// clipboard when opts.copy is set): {path, w, h, copied, note (only when the copy failed)}.
Result<Json> kxSnipSave(App& app, std::string id, Json sel, Json opts);

bool snipIsActive();
// The main window's state, the full-screen cover and the way back, for the snip and the recorder
// (UI thread).
savedWin saveWinState(App& app);
void coverRect(App& app, savedWin& saved, int x, int y, int w, int h);
void uncover(App& app, bool keepMinimized, const savedWin& saved);
// The recorder takes an open snip's cover: its saved window state comes back in saved, the frozen
// picture goes and the session ends without the window moving. False when no cover is up.
bool snipTakeOver(savedWin& saved);
void snipRestore(App& app, bool keepMinimized);
// Removes entries of dir last changed more than an hour ago (files, and empty folders).
void sweepOld(const std::string& dir);
// The folder of the frozen pictures.
std::string snipDir(const App& app);

}  // namespace mq
