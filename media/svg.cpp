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

// What librsvg's tree costs, as measured: about 2.5 KB an element, and a few bytes for each byte of
// the text it keeps (path data, text). A drawing may take 16 times its file, or 256 MB when that is
// more: the bound of every tree a document makes here.
constexpr int64_t kSvgElementCost = 2560;
constexpr int64_t kSvgByteCost = 4;
constexpr int64_t kSvgTreeFactor = 16;
constexpr int64_t kSvgTreeFloor = int64_t(256) << 20;

// Start tags: "<" and a name's first character. Those inside comments and character data count
// too, so the count is never below what librsvg builds.
int64_t startTags(std::string_view d) {
  int64_t n = 0;
  for (size_t i = d.find('<'); i != std::string_view::npos && i + 1 < d.size(); i = d.find('<', i + 1)) {
    const unsigned char c = static_cast<unsigned char>(d[i + 1]);
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ++n;
    else if (c == '_' || c == ':' || c >= 0x80) ++n;
  }
  return n;
}

}  // namespace

Status checkSVGTree(std::string_view data) {
  const int64_t elements = startTags(data), bytes = int64_t(data.size());
  const int64_t cost = elements * kSvgElementCost + bytes * kSvgByteCost;
  const int64_t bound = std::max(kSvgTreeFactor * bytes, kSvgTreeFloor);
  if (cost <= bound) return {};
  return fail(sfmt("the SVG has %d elements: drawing it would take about %d MB, more than the %d MB a drawing of its "
                   "size may take",
                   elements, cost >> 20, bound >> 20));
}

Result<picture> rasteriseSVG(std::string_view data, int width, int height, double dpi) {
  auto mod = svgModule();
  if (!mod) return fail(mod.error());
  const mqSvgModule& m = **mod;
  if (Status st = checkSVGTree(data); !st) return std::unexpected(st.error());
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
