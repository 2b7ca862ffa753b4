/* The SVG module: librsvg behind a C table, loaded on first use. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/module.h"

#define MQ_SVG_MODULE_VERSION 1

extern "C" {
typedef struct mqSvg mqSvg;

struct mqSvgModule {
  mqModuleHead head;
  /* Reads a drawing from memory, without a base file (references to other files are refused). Null,
     with why filled, when it cannot be read. */
  mqSvg* (*open)(const char* data, size_t len, char* why, size_t whyLen);
  /* The drawing's own size: its view box, else its width and height at 96 per inch. 0 when it has none
     that can be used. */
  int (*size)(mqSvg* svg, double* w, double* h);
  /* Draws onto a w×h canvas of premultiplied ARGB words in native byte order (rows of w*4 bytes,
     cleared by the caller). With W and H above 0 that view is stretched onto the canvas on each
     axis; else the drawing fills it. 0, or -1 with why filled. */
  int (*draw)(mqSvg* svg, uint8_t* argb, int w, int h, double W, double H, char* why, size_t whyLen);
  void (*close)(mqSvg* svg);
};
}

namespace mq {
inline Result<const mqSvgModule*> svgModule() {
  static const Result<const mqSvgModule*> t = moduleTable<mqSvgModule>("svg.so", "the SVG module", MQ_SVG_MODULE_VERSION);
  return t;
}
}  // namespace mq
