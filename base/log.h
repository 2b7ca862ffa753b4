// The program's log: one file, one line per event, from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"

namespace mq {

void logLine(std::string_view level, std::string_view message);

template <class... Args>
void logf(std::string_view level, std::string_view format, const Args&... args) {
  logLine(level, sfmt(format, args...));
}

// A PANIC line: "<place>: <value>\n<stack of the calling thread>".
void logPanic(std::string_view place, std::string_view value);
std::string stackTrace();

struct LogStart {
  std::string exe{};
  std::vector<std::string> args{};              // without the program itself
  std::function<std::string()> versionsLine{};  // the second INFO line, computed after the start line
};
// Opens the log for this run: rotation, the previous-run warning, the marker, the start lines and the
// heartbeat. Failures leave the log closed; the program runs on without one.
void startLog(const LogStart& info);
// Standard error is read into the log a line at a time, each line naming whose it is: a GLib-style
// line by its domain ("dconf: …"), others by the innermost StderrOwner alive while they were
// written (a library that prints, such as the text recogniser), else "stderr".
class StderrOwner {
 public:
  explicit StderrOwner(std::string name);
  ~StderrOwner();  // what the owner wrote is logged under its name before it goes
  StderrOwner(const StderrOwner&) = delete;
  StderrOwner& operator=(const StderrOwner&) = delete;
};
// The log line (level, message) for one line of standard error under that owner.
std::pair<std::string, std::string> stderrLine(std::string_view line, std::string_view owner);

// "clean exit (<reason>)" and the marker removed.
void endLog(std::string_view reason);

std::string logDir();
std::string logPath();  // as startLog computed it (also when opening failed); "" before startLog
bool logOpen();

// Formats a local time the way log lines do: "2026-03-07 09:05:02.041".
std::string logTimestamp();

// Tests only: stops the heartbeat, closes the log and gives stderr back, so startLog can run again.
void logResetForTest();

}  // namespace mq
