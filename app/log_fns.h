// The page's way into the log, and the versions line of the log's start.
#pragma once

#include <string>

#include "base/json.h"

namespace mq {

struct App;

// Writes "page: <message>" at the page's level: letters only, upper-cased, anything else INFO.
void kxLog(App& app, std::string level, std::string message);
// {"path": the log file, "dir": the log folder}.
Json kxLogInfo(App& app);

// "linux <kernel> (<os-release name>), chromium <version>, installed copy <true|false>".
std::string versionsLine(const std::string& chromiumVersion, bool installedCopy);
// The level kxLog writes for what the page sent.
std::string pageLevel(std::string_view level);

}  // namespace mq
