// SVG drawings as pictures, drawn by librsvg (in a module loaded on first use) at the size the
// options ask for.
#pragma once

#include <string_view>

#include "base/error.h"
#include "media/image.h"

namespace mq {

// Refuses a drawing whose tree would take more than 16 times its text (or 256 MB for a small one),
// before any of it is built.
Status checkSVGTree(std::string_view data);
// width, height and dpi of 0 or less mean "not given".
Result<picture> rasteriseSVG(std::string_view data, int width, int height, double dpi);

}  // namespace mq
