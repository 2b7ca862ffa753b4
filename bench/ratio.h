// Peer comparisons of the benchmarks: mean seconds per run kept by name, printed as a ratio.
#pragma once

#include <cstdio>
#include <map>
#include <string>

namespace mq::bench {

inline std::map<std::string, double>& seconds() {
  static std::map<std::string, double> m;
  return m;
}

inline void printRatio(const char* what, const std::string& ours, const std::string& peer, const char* peerName) {
  auto& s = seconds();
  auto a = s.find(ours), b = s.find(peer);
  if (a == s.end() || b == s.end() || a->second <= 0) {
    std::printf("%s: no ratio (%s did not run)\n", what, peerName);
    return;
  }
  std::printf("%s: ours %.3f s, %s %.3f s, ours/%s = %.2f, %s/ours = %.2f\n", what, a->second, peerName,
              b->second, peerName, a->second / b->second, peerName, b->second / a->second);
}

}  // namespace mq::bench
