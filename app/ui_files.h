// The page files carried inside the program (generated at build time from ui/ and the npm packages).
#pragma once

#include <span>
#include <string_view>

namespace mq {

struct EmbeddedFile {
  std::string_view name;   // relative path below the ui folder, "/"-separated
  std::string_view bytes;
};

// In the order they are written: a tree walk in name order.
std::span<const EmbeddedFile> uiFiles();

}  // namespace mq
