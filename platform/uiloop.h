// The UI loop: a GLib main loop on the program's first thread. The dispatch queue (an eventfd-woken
// FIFO any thread may append to) and the page host's DevTools pipe are its sources.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace mq {

// Records the calling thread as the UI thread and adds the dispatch queue to the loop.
void uiInit();
// Runs the loop until uiQuit.
void uiRun();
void uiQuit();
bool uiQuitRequested();
// Runs loop iterations until pred() holds or the time is up; returns pred(). Used for start-up
// waits and by the bridge harness; queued bound calls are not started meanwhile.
bool uiWaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
// Wakes the loop so that a uiWaitFor looks at its condition again (work on another thread ended).
void uiWake();
// Runs what the dispatch queue holds now (the harness drains it before it exits).
void uiDrain();
// The number of functions waiting in the dispatch queue.
size_t uiPending();

// Where evalPage sends scripts on the UI thread. Unset (the bridge harness): each script is printed
// to standard error as "hook: <script>".
void setPageEvaluator(std::function<void(const std::string&)> eval);
// Where those "hook:" lines go (a descriptor kept from before the log took standard error).
void setHookOutput(int fd);
// Writes all of s to the descriptor (interrupted writes go on; other failures end it quietly).
void writeAll(int fd, std::string_view s);

}  // namespace mq
