// Single instance: each main window listens on a per-user Unix socket; a later start hands its
// request (the QK01 record) to the first that answers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace mq {

inline constexpr uint64_t kHandOverTag = 0x514B3031;  // "QK01"

// $XDG_RUNTIME_DIR/marrowquill, else "run" in the local data folder; created with mode 0700.
Result<std::string> instanceDir();

class InstanceServer {
 public:
  // Each record with the QK01 tag is handed to onRecord on the UI thread; the sender gets its answer
  // after onRecord has returned. Peers of another user are refused and logged.
  static Result<std::unique_ptr<InstanceServer>> listen(std::function<void(const std::string& payload)> onRecord);
  virtual ~InstanceServer() = default;
};

// Sends the record to the first running instance that answers, removing stale sockets on the way;
// waits for its answer at most `wait`. True when an instance took the record.
bool sendToRunning(std::string_view payload, std::chrono::milliseconds wait = std::chrono::seconds(10));

// The browser profile of this window under localDir: "data" for the first window, "data-2",
// "data-3"… for windows started beside it. Each is held by a lock for the life of the process, so
// two windows never share a profile (the browser would hand the second window to the first).
// The folder is made (0700) when missing.
Result<std::string> claimProfile(const std::string& localDir);
// Whether a window other than the one of ownProfile holds its profile now.
bool otherWindowsRunning(const std::string& localDir, const std::string& ownProfile);
// The slot of a profile claimProfile gave: 1 for "data", n for "data-n"; 0 for any other folder.
int profileSlot(const std::string& profile);

// The record on the wire: the tag as 8 bytes and the payload length as 4 bytes (little-endian), then
// the payload.
std::string handOverRecord(std::string_view payload, uint64_t tag = kHandOverTag);

}  // namespace mq
