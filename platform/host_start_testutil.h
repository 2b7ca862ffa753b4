// For tests: the ways to run a program where Chromium cannot start, each with the words the program
// is to tell it in. A way whose wrapper is not installed has an empty wrap.
#pragma once

#include <string>
#include <vector>

#include "base/proc.h"

namespace mq::testing {

struct chromiumCannotStart {
  const char* what;
  std::vector<std::string> wrap;  // the program and its arguments, before the program tried
  const char* says;               // how the error begins
};

inline std::vector<chromiumCannotStart> chromiumCannotStartWays() {
  std::vector<chromiumCannotStart> ways = {
      // New user namespaces forbidden, as a user who is not root: Chromium's sandbox cannot start.
      {"no user namespaces",
       {findOnPath("bwrap"), "--unshare-user", "--disable-userns", "--uid", "1000", "--gid", "1000", "--dev-bind", "/", "/",
        "--"},
       "Chromium could not start its sandbox: "},
      // An address-space limit, as batch systems set: Chromium cannot reserve its memory.
      {"an address-space limit", {findOnPath("prlimit"), "--as=4294967296", "--"},
       "Chromium could not map its memory under the address-space limit of 4 GiB (ulimit -v): "},
  };
  for (auto& w : ways)
    if (w.wrap[0].empty()) w.wrap.clear();
  return ways;
}

}  // namespace mq::testing
