// The read-aloud browser: a hidden headless Microsoft Edge whose speech synthesis has the online
// voices. It is driven over a private pipe; the page reaches its blank page through a loopback
// WebSocket relay whose path carries 128 random bits and which takes only the page's origin.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace mq {

// Microsoft Edge for Linux: microsoft-edge, -stable, -beta, -dev on PATH, then its usual folder.
// MARROWQUILL_TTS_BROWSER names another browser instead (tests and development only).
std::string findVoiceBrowser();

// The relay's address for the browser's blank page, starting the browser when none runs; the same
// address while it lives. Errors: "Microsoft Edge is not installed", "Microsoft Edge did not start
// in time", or the reason the listener or the browser could not be started.
Result<std::string> ttsStart(const std::string& localDir);
// Ends the browser and the relay (program exit).
void ttsShutdown();
// The running browser's process id, -1 when none (tests).
pid_t ttsBrowserPid();

}  // namespace mq
