// Landlock rulesets: what a process may read, run and write below given paths, enforced by the
// kernel on a child between fork and exec (base/proc), without privileges or namespaces. Only the
// sandbox (base/sandbox) makes them.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/proc.h"

namespace mq {

// The Landlock ABI this kernel offers; 0 when it has none (or it is turned off).
int landlockAbi();

// A ruleset being filled: everything the ABI can refuse is refused except what a rule allows
// (with ABI 4 and later every TCP bind and connect, with 6 and later abstract Unix sockets and
// signals beyond the process's own domain).
class landlockRules {
 public:
  // Fails when the kernel has no ABI of at least minAbi.
  static Result<landlockRules> start(int minAbi);
  landlockRules(landlockRules&& o) noexcept;
  landlockRules& operator=(landlockRules&&) = delete;
  ~landlockRules();

  // Reading (files and folder listings) below path, and running programs there when run is set.
  Status allowRead(const std::string& path, bool run);
  // Reading and writing below path: making, changing and removing files and folders (for a file:
  // reading, writing and truncating it).
  Status allowWrite(const std::string& path);
  // Making sockets in the folder path, and removing entries of it (a socket a program made and
  // left), but neither reading nor writing there.
  Status allowSockets(const std::string& path);
  // Reading and writing a device file such as /dev/null.
  Status allowDevice(const std::string& path);
  // The limits a child takes on: this ruleset, and the network namespace when asked.
  std::shared_ptr<childLimits> limits(bool ownNetwork, bool mapUser);

 private:
  landlockRules(int fd, int abi) : fd_(fd), abi_(abi) {}
  Status add(const std::string& path, unsigned long long access);
  int fd_ = -1;
  int abi_ = 0;
};

}  // namespace mq
