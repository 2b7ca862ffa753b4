// Truevision TGA: colour-mapped, true-colour and grey, raw or run-length encoded, in either row
// and column order; written uncompressed, 24-bit when opaque and 32-bit otherwise.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "media/image.h"

namespace mq {

Result<picture> decodeTGA(std::string_view data);
// One pixel or colour-map entry of the given depth in bits.
rgbaColor tgaPixel(const uint8_t* bytes, int depth);
Result<std::string> encodeTGA(const picture& p);

}  // namespace mq
