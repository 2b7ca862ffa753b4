// Reduces a picture to at most 256 colours: median cut over 5-5-5 colour bins, one transparent
// slot when the picture has transparency, then nearest-colour or Floyd-Steinberg mapping.
#pragma once

#include <vector>

#include "media/image.h"
#include "media/image_codecs.h"

namespace mq {

struct qbin {
  uint8_t r = 0, g = 0, b = 0;
  int64_t n = 0;
};

palettedPicture quantizeNRGBA(const picture& p, bool dither);

// The largest channel spread of a box of bins, and the channel (0 red, 1 green, 2 blue) it is on.
int boxRange(const std::vector<qbin>& box);
int boxAxis(const std::vector<qbin>& box);

}  // namespace mq
