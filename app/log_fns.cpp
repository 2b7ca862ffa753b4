/*
 * Gives the page a way to write to the log and to ask where it is, and builds the line that names
 * the system, browser and kind of install. What the page sends is tamed first: the level is
 * reduced to letters and the message is cut.
 */
#include "app/log_fns.h"

#include <sys/utsname.h>

#include "base/file.h"
#include "base/log.h"
#include "base/str.h"

namespace mq {

std::string pageLevel(std::string_view level) {
  // Letters only: anything else could forge the layout of a line.
  if (level.empty()) return "INFO";
  for (char c : level)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return "INFO";
  return toUpperAscii(level);
}

void kxLog(App&, std::string level, std::string message) {
  // The limit counts bytes, not characters.
  if (message.size() > 4000) message = std::string(utf8Prefix(message, 4000)) + "…";
  logf(pageLevel(level), "page: %s", message);
}

Json kxLogInfo(App&) { return Json{{"path", jsonPath(logPath())}, {"dir", jsonPath(logDir())}}; }

namespace {

// Empty when the file cannot be read or has no such line; versionsLine then gives the kernel
// alone.
std::string osName() {
  auto text = readFile("/etc/os-release", 1 << 16);
  if (!text) return "";
  for (auto& line : split(*text, "\n")) {
    std::string_view l = trimSpace(line);
    if (!l.starts_with("PRETTY_NAME=")) continue;
    // 12 is the length of "PRETTY_NAME=".
    l.remove_prefix(12);
    // Strips one matching pair of quotes; the length test keeps a single quote character from
    // counting as both ends.
    if (l.size() >= 2 && (l.front() == '"' || l.front() == '\'') && l.back() == l.front()) l = l.substr(1, l.size() - 2);
    return std::string(l);
  }
  return "";
}

}  // namespace

std::string versionsLine(const std::string& chromiumVersion, bool installedCopy) {
  struct utsname u;
  std::string kernel = uname(&u) == 0 ? u.release : "unknown";
  std::string os = osName();
  std::string sys = os.empty() ? kernel : kernel + " (" + os + ")";
  return sfmt("linux %s, chromium %s, installed copy %v", sys, chromiumVersion, installedCopy);
}

}  // namespace mq
