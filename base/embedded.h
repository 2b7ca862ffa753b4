// A file carried inside the program, generated at build time by tools/embed.
#pragma once

#include <string_view>

namespace mq {

struct EmbeddedFile {
  std::string_view name;   // relative path, "/"-separated
  std::string_view bytes;
};

}  // namespace mq
