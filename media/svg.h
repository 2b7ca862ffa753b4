// SVG drawings as pictures, drawn by librsvg (in a module loaded on first use) at the size the
// options ask for.
#pragma once

#include <string_view>

#include "base/error.h"
#include "media/image.h"

namespace mq {

// width, height and dpi of 0 or less mean "not given".
Result<picture> rasteriseSVG(std::string_view data, int width, int height, double dpi);

}  // namespace mq
