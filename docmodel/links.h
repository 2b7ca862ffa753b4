// The one check every reader and writer of links uses before it keeps an address.
#pragma once

#include <string_view>

namespace mq {

// True for script addresses ("javascript:", "vbscript:" in any case), judged as a browser reads the
// address: tabs, CR and LF anywhere and leading control characters and spaces do not count.
bool dxScriptLink(std::string_view href);

}  // namespace mq
