// Windows icons: the reader picks the largest (then deepest) image of an icon file, stored as PNG
// or as a bitmap with an AND mask; the writer makes a multi-size icon of PNG images declared as
// 32 bits per pixel.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "media/image.h"

namespace mq {

Result<picture> decodeICO(std::string_view data);
// One bitmap image (header, palette, colour bitmap, AND mask).
Result<picture> decodeICODIB(std::string_view data);

// A non-square picture centred on a transparent square (copied, not blended).
picture padSquare(picture p);

// The icon file of p at each size in order (duplicates kept): p is padded square, resampled to
// s x s and stored as a PNG at best compression. "no icon sizes" for an empty list, "too many icon
// sizes" above 65,535.
Result<std::string> encodeICO(const picture& p, const std::vector<int>& sizes);

// The icon file of pictures drawn for their own sizes: each becomes one entry as it is (padded
// square when it is not), in order. Same limits and errors as encodeICO.
Result<std::string> encodeICOImages(const std::vector<picture>& images);

}  // namespace mq
