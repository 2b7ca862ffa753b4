// Netpbm pictures: PBM, PGM and PPM, plain (P1-P3) and binary (P4-P6).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "media/image.h"

namespace mq {

Result<picture> decodePNM(std::string_view data);
// The samples of a file whose maximum value passes 255, scaled to 16 bits (grey or RGB); nothing
// for a file of 8 bits or fewer, which decodePNM gives whole.
Result<std::optional<deepPicture>> decodePNMDeep(std::string_view data);
// format "pgm" (P5), "ppm" (P6), anything else PBM (P4). Alpha is not written.
Result<std::string> encodePNM(const picture& p, std::string_view format);

}  // namespace mq
