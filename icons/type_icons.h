// The type icons carried inside the program, drawn at build time by icons/gen_icons.cpp.
#pragma once

#include <string_view>

namespace mq {

// The icon file (ICO with PNG images of 16, 24, 32, 48 and 256 pixels) for an extension without its
// dot, in lower case ("md", "woff2"); empty when the program carries none of that name.
std::string_view typeIconICO(std::string_view name);

// The PNG image of the given size inside an icon file; empty when there is none.
std::string_view icoImagePNG(std::string_view ico, int size);

}  // namespace mq
