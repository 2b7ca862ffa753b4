/*
 * Spots script addresses by their scheme alone, after dropping characters that browsers skip.
 */
#include "docmodel/links.h"

#include <string>

#include "base/str.h"

namespace mq {

bool dxScriptLink(std::string_view href) {
  size_t i = 0;
  while (i < href.size() && static_cast<unsigned char>(href[i]) <= 0x20) ++i;
  std::string scheme;
  // Twelve kept characters suffice: "javascript:", the longer scheme, has 11.
  for (; i < href.size() && scheme.size() < 12; ++i) {
    char c = href[i];
    if (c == '\t' || c == '\r' || c == '\n') continue;
    scheme.push_back(c);
  }
  return istartsWith(scheme, "javascript:") || istartsWith(scheme, "vbscript:");
}

}  // namespace mq
