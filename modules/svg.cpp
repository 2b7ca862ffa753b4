#include "modules/svg.h"

#include <librsvg/rsvg.h>

struct mqSvg {
  RsvgHandle* h;
};

namespace {

void tell(const GError* e, char* why, size_t whyLen) {
  mqModuleSay(why, whyLen, e && e->message ? e->message : "unknown error");
}

mqSvg* open(const char* data, size_t len, char* why, size_t whyLen) {
  GError* gerr = nullptr;
  RsvgHandle* h = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(data), gsize(len), &gerr);
  if (!h) {
    tell(gerr, why, whyLen);
    if (gerr) g_error_free(gerr);
    return nullptr;
  }
  // Lengths inside the drawing keep their CSS meaning (96 to the inch).
  rsvg_handle_set_dpi(h, 96);
  return new mqSvg{h};
}

int size(mqSvg* s, double* w, double* h) {
  gboolean hasW = FALSE, hasH = FALSE, hasVB = FALSE;
  RsvgLength lw{}, lh{};
  RsvgRectangle vb{};
  rsvg_handle_get_intrinsic_dimensions(s->h, &hasW, &lw, &hasH, &lh, &hasVB, &vb);
  double W = 0, H = 0;
  if (hasVB) {
    W = vb.width, H = vb.height;
  } else {
    double pw = 0, ph = 0;
    if (rsvg_handle_get_intrinsic_size_in_pixels(s->h, &pw, &ph)) W = pw, H = ph;
  }
  *w = W, *h = H;
  return W > 0 && H > 0;
}

int draw(mqSvg* s, uint8_t* argb, int w, int h, double W, double H, char* why, size_t whyLen) {
  cairo_surface_t* surf = cairo_image_surface_create_for_data(argb, CAIRO_FORMAT_ARGB32, w, h, w * 4);
  if (cairo_surface_status(surf) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surf);
    mqModuleSay(why, whyLen, "out of memory");
    return -1;
  }
  cairo_t* cr = cairo_create(surf);
  RsvgRectangle viewport{0, 0, double(w), double(h)};
  if (W > 0 && H > 0) {
    cairo_scale(cr, double(w) / W, double(h) / H);
    viewport = {0, 0, W, H};
  }
  GError* gerr = nullptr;
  gboolean ok = rsvg_handle_render_document(s->h, cr, &viewport, &gerr);
  cairo_destroy(cr);
  cairo_surface_flush(surf);
  cairo_surface_destroy(surf);
  if (!ok) {
    tell(gerr, why, whyLen);
    if (gerr) g_error_free(gerr);
    return -1;
  }
  return 0;
}

void close(mqSvg* s) {
  g_object_unref(s->h);
  delete s;
}

const mqSvgModule table = {{MQ_SVG_MODULE_VERSION, sizeof(mqSvgModule)}, open, size, draw, close};

}  // namespace

MQ_MODULE_EXPORT(table)
