// The one application object: folders, start arguments and the state the bound functions share.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace mq {

class PageHost;

struct App {
  std::vector<std::string> args;  // absolute, existing start paths
  std::string uiDir;
  std::string dataDir;
  std::string localDir;
  std::string cfgDir;
  std::atomic<int32_t> dirty{0};  // tabs with unsaved edits
  std::string exe;
  bool showTypes = false;
  std::string snipStart;
  // Files named on the command line that are not there.
  std::vector<std::string> missingArgs;
  bool beside = false;  // other windows of the program ran when this one started
  std::optional<std::string> stateBase;  // the page state this process last read or wrote (JSON)

  PageHost* w = nullptr;        // the window and its page; null in the bridge harness
  std::thread::id uiTid;        // set by bind
  unsigned long xwin = 0;       // the browser's top-level X11 window, 0 while unknown or without X11

  std::string backupsDir() const { return cfgDir + "/backups"; }
};

// Settles the folders, moves folders of former names, creates the folders and writes the page files.
Result<App*> newApp(std::vector<std::string> args);
// Renames oldPath to newPath when newPath does not exist and oldPath does; errors are ignored.
void migrateLegacy(const std::string& oldPath, const std::string& newPath);
// Writes the carried page files below uiDir in name order; the first error.
Status extractUI(const std::string& uiDir);

}  // namespace mq
