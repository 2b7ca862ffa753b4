#include "media/svg.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "base/format.h"
#include "modules/svg.h"

namespace mq {

namespace {

int64_t roundAway(double v) { return static_cast<int64_t>(std::round(v)); }

}  // namespace

Result<picture> rasteriseSVG(std::string_view data, int width, int height, double dpi) {
  auto mod = svgModule();
  if (!mod) return fail(mod.error());
  const mqSvgModule& m = **mod;
  char why[512] = "";
  std::unique_ptr<mqSvg, void (*)(mqSvg*)> h(m.open(data.data(), data.size(), why, sizeof why), m.close);
  if (!h) return fail(std::string("could not read the SVG: ") + why);
  if (dpi <= 0) dpi = 96;
  // dpi only sizes the output, so a higher dpi scales the whole drawing alike.
  double W = 0, H = 0;
  const bool usable = m.size(h.get(), &W, &H) != 0;
  if (!usable) W = H = 512;
  double fw, fh;
  if (width > 0 && height > 0) fw = width, fh = height;
  else if (width > 0) fw = width, fh = H * width / W;
  else if (height > 0) fw = W * height / H, fh = height;
  else fw = W * dpi / 96, fh = H * dpi / 96;
  int64_t w = std::max<int64_t>(1, roundAway(fw)), hh = std::max<int64_t>(1, roundAway(fh));
  if (w > 16384 || hh > 16384 || w * hh > 120'000'000) return fail("SVG output size is too large");
  // Drawn in place: premultiplied ARGB words first, turned into RGBA bytes after.
  picture p{int(w), int(hh)};
  // The view box is stretched onto the picture on each axis independently.
  if (m.draw(h.get(), p.pix.data(), p.w, p.h, usable ? W : 0, usable ? H : 0, why, sizeof why) != 0)
    return fail(std::string("could not read the SVG: ") + why);
  for (int y = 0; y < p.h; ++y) {
    uint8_t* o = p.row(y);
    for (int x = 0; x < p.w; ++x, o += 4) {
      uint32_t v;
      std::memcpy(&v, o, 4);
      unsigned a = v >> 24, r = (v >> 16) & 0xFF, g = (v >> 8) & 0xFF, b = v & 0xFF;
      if (a == 0) {
        o[0] = o[1] = o[2] = o[3] = 0;
        continue;
      }
      if (a != 255) {
        r = std::min(255u, (r * 255 + a / 2) / a);
        g = std::min(255u, (g * 255 + a / 2) / a);
        b = std::min(255u, (b * 255 + a / 2) / a);
      }
      o[0] = uint8_t(r), o[1] = uint8_t(g), o[2] = uint8_t(b), o[3] = uint8_t(a);
    }
  }
  return p;
}

}  // namespace mq
