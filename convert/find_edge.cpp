/*
 * Tries browser names with findOnPath in array order, which makes that order the preference order.
 */
#include "convert/find_edge.h"

#include "base/proc.h"

namespace mq {

namespace {
constexpr const char* kBrowsers[] = {"chromium", "google-chrome", "microsoft-edge"};
}

std::string findEdge() {
  for (const char* name : kBrowsers)
    if (std::string p = findOnPath(name); !p.empty()) return p;
  return "";
}

}  // namespace mq
