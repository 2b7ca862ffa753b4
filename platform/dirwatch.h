// Folders watched for entries that come, go or are renamed (inotify), on the UI loop: what the
// sidebar shows follows changes made outside the program.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace mq {

class DirWatch {
 public:
  // onChange gets the watched folders that changed (their paths as set), a moment after the last
  // change of a burst, on the UI thread.
  explicit DirWatch(std::function<void(const std::vector<std::string>&)> onChange);
  ~DirWatch();
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  // Watches exactly these folders (at most kMaxFolders; the rest are left out). A folder that
  // cannot be watched (gone, no access, no watches left) is skipped. UI thread.
  void set(const std::vector<std::string>& folders);
  // The folders watched now, in the order set.
  std::vector<std::string> watched() const;

  static constexpr size_t kMaxFolders = 512;

 private:
  struct Impl;
  Impl* p_;
};

}  // namespace mq
