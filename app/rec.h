// The screen recorder: its state, the bound functions the page calls, the segments (one ffmpeg per
// stretch between start or resume and pause or stop), the finish that joins them into the saved
// file, and the window as the control bar meanwhile.
#pragma once

#include <chrono>
#include <string>

#include "base/json.h"
#include "capture/recframes.h"

namespace mq {

struct App;

// {"started": true}, or why not.
Result<Json> kxRecStart(App& app, Json opts);
bool kxRecPause(App& app);
bool kxRecResume(App& app);
bool kxRecStop(App& app);
Json kxRecStatus(App& app);
// {"audio": [microphones by description, the default first], "ffmpeg": bool, "system": true}.
Json kxRecDevices(App& app);

// Preparing, counting down, recording, pausing, paused or stopping.
bool recBusy();
// The stop: of the Stop button and of the stop key (hotkey thread). True when taken on.
bool recStopAsync();
// The window is the recorder's cover or its bar: its rectangle is not the window's to save.
bool recBarShown();
// At program exit: the running segment gets "q" and 3 s; its work folder stays.
void recShutdown();
void recNote(const std::string& text);

// The H.264 encoder of this machine for recording, chosen on the first call ("" when none works).
std::string recEncoder();

// Tests only: ffmpeg, the picture source and the waits.
struct recTestHooks {
  std::string ffmpeg;           // "": ffmPath's
  recSourceMaker source;        // empty: the screen
  std::chrono::milliseconds startCheck{1200};  // a segment that lives this long runs
  // At a stop: how long ffmpeg may take no frame and use no processor time before it is asked to
  // end, and then stopped.
  std::chrono::milliseconds quitWait{20000};
  std::chrono::milliseconds tick{1000};        // one second of the countdown
  recRegion desktop;                           // w 0: the screen's
};
void recSetTestHooks(recTestHooks hooks);

}  // namespace mq
