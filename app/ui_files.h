// The page files carried inside the program (generated at build time from ui/ and the npm packages).
#pragma once

#include <span>
#include <string_view>

#include "base/embedded.h"

namespace mq {

// In the order they are written: a tree walk in name order.
std::span<const EmbeddedFile> uiFiles();

}  // namespace mq
