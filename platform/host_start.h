// Why a Chromium of ours did not come up, told for what it is: its sandbox could not start (with the
// cause and what the user can do), it could not map its memory under an address-space limit, it
// exited (with the last line it wrote), or it did not answer in time. The window's browser and the
// converters' headless one both say it in these words.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/proc.h"

namespace mq {

// What a browser writes to its error stream, read by a thread of its own until the stream ends (the
// browser and everything it started are gone): the last bytes are kept.
class browserTail {
 public:
  // Reads fd (ours from now on) until it ends.
  static std::shared_ptr<browserTail> read(int fd);
  std::string text();
  // Waits at most limit for the stream to end; whether it did.
  bool waitEnd(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  tailBuf buf_;
  bool ended_ = false;
};

// How a browser that did not answer came to its end.
struct browserEnd {
  std::optional<int> status;  // its exit status (128 + signal when killed); none while it still runs
  std::string errTail;        // what it wrote to its error stream
};

// Waits at most limit for pid (a child of ours, not reaped) to end, without reaping it: its status,
// or none when it still runs.
std::optional<int> waitEndOf(pid_t pid, std::chrono::milliseconds limit);

// The error of a start that got no answer within waited: "Chromium could not start its sandbox: …",
// "Chromium could not map its memory under the address-space limit of …", "Chromium exited …", or
// "Chromium did not start in time: …".
Error chromiumStartError(const browserEnd& end, std::chrono::milliseconds waited);

}  // namespace mq
