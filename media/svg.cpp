#include "media/svg.h"

#include <librsvg/rsvg.h>

#include <cmath>

#include "base/format.h"

namespace mq {

namespace {

struct gobjectRef {
  void* p;
  ~gobjectRef() {
    if (p) g_object_unref(p);
  }
};

int64_t roundAway(double v) { return static_cast<int64_t>(std::round(v)); }

}  // namespace

Result<picture> rasteriseSVG(std::string_view data, int width, int height, double dpi) {
  GError* gerr = nullptr;
  // No base file: references to other files are refused by the library.
  RsvgHandle* h = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(data.data()), gsize(data.size()), &gerr);
  if (!h) {
    std::string msg = gerr && gerr->message ? gerr->message : "unknown error";
    if (gerr) g_error_free(gerr);
    return fail("could not read the SVG: " + msg);
  }
  gobjectRef hold{h};
  if (dpi <= 0) dpi = 96;
  // Lengths inside the drawing keep their CSS meaning (96 to the inch); dpi only sizes the output,
  // so a higher dpi scales the whole drawing alike.
  rsvg_handle_set_dpi(h, 96);
  gboolean hasW = FALSE, hasH = FALSE, hasVB = FALSE;
  RsvgLength lw{}, lh{};
  RsvgRectangle vb{};
  rsvg_handle_get_intrinsic_dimensions(h, &hasW, &lw, &hasH, &lh, &hasVB, &vb);
  double W = 0, H = 0;
  if (hasVB) {
    W = vb.width, H = vb.height;
  } else {
    // Without a view box the document's own width and height (at 96 per inch) stand in for it.
    double pw = 0, ph = 0;
    if (rsvg_handle_get_intrinsic_size_in_pixels(h, &pw, &ph)) W = pw, H = ph;
  }
  const bool usable = W > 0 && H > 0;
  if (!usable) W = H = 512;
  double fw, fh;
  if (width > 0 && height > 0) fw = width, fh = height;
  else if (width > 0) fw = width, fh = H * width / W;
  else if (height > 0) fw = W * height / H, fh = height;
  else fw = W * dpi / 96, fh = H * dpi / 96;
  int64_t w = std::max<int64_t>(1, roundAway(fw)), hh = std::max<int64_t>(1, roundAway(fh));
  if (w > 16384 || hh > 16384 || w * hh > 120'000'000) return fail("SVG output size is too large");
  cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(w), int(hh));
  if (cairo_surface_status(surf) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surf);
    return fail("could not read the SVG: out of memory");
  }
  cairo_t* cr = cairo_create(surf);
  RsvgRectangle viewport{0, 0, double(w), double(hh)};
  if (usable) {
    // The view box is stretched onto the picture on each axis independently.
    cairo_scale(cr, double(w) / W, double(hh) / H);
    viewport = {0, 0, W, H};
  }
  gboolean ok = rsvg_handle_render_document(h, cr, &viewport, &gerr);
  cairo_destroy(cr);
  cairo_surface_flush(surf);
  if (!ok) {
    std::string msg = gerr && gerr->message ? gerr->message : "unknown error";
    if (gerr) g_error_free(gerr);
    cairo_surface_destroy(surf);
    return fail("could not read the SVG: " + msg);
  }
  picture p{int(w), int(hh)};
  const unsigned char* base = cairo_image_surface_get_data(surf);
  const int stride = cairo_image_surface_get_stride(surf);
  for (int y = 0; y < p.h; ++y) {
    const uint32_t* row = reinterpret_cast<const uint32_t*>(base + size_t(y) * stride);
    uint8_t* o = p.row(y);
    for (int x = 0; x < p.w; ++x, o += 4) {
      uint32_t v = row[x];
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
  cairo_surface_destroy(surf);
  return p;
}

}  // namespace mq
