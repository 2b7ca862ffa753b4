// The picture raster every converter hands around, and the small transforms on it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <utility>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/pixbuf.h"

namespace mq {

struct imgOpts;

// Largest picture any decoder accepts, checked before the pixels are allocated.
inline constexpr int64_t kMaxPicturePixels = 400'000'000;

struct rgbaColor {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const rgbaColor&, const rgbaColor&) = default;
};

// Non-premultiplied 8-bit RGBA, rows from the top, stride 4 * w, rectangle at 0,0.
struct picture {
  int w = 0, h = 0;
  pixBuf pix;

  picture() = default;
  // A transparent picture.
  picture(int width, int height) : w(width), h(height), pix(size_t(width) * size_t(height) * 4, 0) {}
  // A picture whose pixels the caller writes, every one of them.
  static picture unset(int width, int height) {
    picture p;
    p.w = width, p.h = height;
    p.pix.resize(size_t(width) * size_t(height) * 4);
    return p;
  }
  uint8_t* row(int y) { return pix.data() + size_t(y) * size_t(w) * 4; }
  const uint8_t* row(int y) const { return pix.data() + size_t(y) * size_t(w) * 4; }
  rgbaColor at(int x, int y) const {
    const uint8_t* p = row(y) + size_t(x) * 4;
    return {p[0], p[1], p[2], p[3]};
  }
  void set(int x, int y, rgbaColor c) {
    uint8_t* p = row(y) + size_t(x) * 4;
    p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
  }
};

// 8-bit grey, one byte per pixel.
struct grayPicture {
  int w = 0, h = 0;
  pixBuf pix;

  grayPicture() = default;
  grayPicture(int width, int height) : w(width), h(height), pix(size_t(width) * size_t(height), 0) {}
  static grayPicture unset(int width, int height) {
    grayPicture g;
    g.w = width, g.h = height;
    g.pix.resize(size_t(width) * size_t(height));
    return g;
  }
};

// 16-bit samples as they are, for the few writers that keep them: 1 to 4 a pixel (grey, grey and
// alpha, RGB, RGBA), alpha unassociated, rows from the top.
struct deepPicture {
  int w = 0, h = 0, channels = 0;
  std::vector<uint16_t> pix;
};

// What a decoder gives: colour or grey.
using anyPicture = std::variant<picture, grayPicture>;

// "image is too large" when w x h passes the bound (or a side is not positive).
Status checkPictureSize(int64_t w, int64_t h);

// Pixels a header may claim whatever its data: a cut or sparse file of modest size still decodes,
// and what it costs stays small.
inline constexpr int64_t kUnfilledPixels = int64_t(1) << 24;
// Refuses w x h beyond what bytes of a format's data can fill, perByte pixels a byte at most (a
// codec's highest ratio), or kUnfilledPixels when that is more; what names the data. For sizes
// checkPictureSize took, before the pixels are allocated.
Status checkFillable(int64_t w, int64_t h, uint64_t bytes, double perByte, std::string_view what);

uint8_t lum8(uint8_t r, uint8_t g, uint8_t b);

picture toNRGBA(picture p);
picture toNRGBA(const grayPicture& g);
picture toNRGBA(anyPicture p);

picture orientImage(picture p, int orient);
// The same turn for 16-bit samples.
deepPicture orientDeep(const deepPicture& p, int orient);
picture rotateNRGBA(picture p, int degrees);
picture flipNRGBA(picture p, bool horizontal, bool vertical);
struct imgSize {
  int w = 0, h = 0;
  friend bool operator==(const imgSize&, const imgSize&) = default;
};
imgSize targetSize(int w, int h, bool fromSVG, const imgOpts& opts);
// Catmull-Rom resampling (support 2, widened when shrinking), in premultiplied space.
picture resizeNRGBA(picture p, int w, int h);
// resizeNRGBA of rows that fill writes on the calling thread into pix (sw x sh, channels 1 for
// grey, 3 for RGB, both opaque, or 4 for RGBA), calling ready(k) once rows [0, k) are in place:
// the resampling runs on other threads meanwhile, with resizeNRGBA's result for the same
// pixels. fill's error stops it and is the result. The size must change.
Result<picture> resizeWhileFilling(const uint8_t* pix, int channels, int sw, int sh, int w, int h,
                                   const std::function<Status(const std::function<void(int)>& ready)>& fill);
picture transformFrame(picture p, int orient, bool fromSVG, const imgOpts& opts);
picture flattenOn(picture p, rgbaColor colour);
// The same for n RGBA pixels in place.
void flattenPixels(uint8_t* rgba, size_t n, rgbaColor colour);
picture grayscaleNRGBA(const picture& p);
// The same on the picture itself: no second picture of its size.
void grayscaleInPlace(picture& p);
grayPicture toGray(const picture& p);
// toGray(grayscaleNRGBA(p)) in one pass.
grayPicture lumGray(const picture& p);
bool imgOpaque(const picture& p);

// Runs fn(first, last) over [0, n) split across the machine's cores when the work is large.
void parallelRanges(int n, int64_t workPerItem, const std::function<void(int, int)>& fn);

}  // namespace mq
