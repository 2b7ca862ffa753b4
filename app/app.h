// The one application object: folders, start arguments and the state the bound functions share.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace mq {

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

  std::string backupsDir() const { return cfgDir + "/backups"; }
};

}  // namespace mq
