/* The text recognition module: libtesseract behind a C table, loaded on first use. */
#pragma once

#include <stdint.h>

#include "base/module.h"

#define MQ_OCR_MODULE_VERSION 1

extern "C" {
enum { MQ_OCR_OK = 0, MQ_OCR_NO_DATA = 1, MQ_OCR_TIMED_OUT = 2, MQ_OCR_FAILED = 3 };

/* One word as the engine reads it (text not trimmed; boxed 0 when it has no box), in pixels. */
typedef void (*mqOcrWordFn)(void* ctx, const char* text, int boxed, int left, int top, int right, int bottom);
/* The word before was the last of its line. */
typedef void (*mqOcrLineEndFn)(void* ctx);

struct mqOcrModule {
  mqModuleHead head;
  /* Recognises an RGBA picture (rows of w*4 bytes; only the colour channels are read) with the
     language code's data in dataDir, automatic layout, giving up after deadlineMs. oneThread keeps
     the engine's own threads to one. Words arrive in reading order. */
  int (*recognise)(const uint8_t* rgba, int w, int h, const char* dataDir, const char* lang, int deadlineMs,
                   int oneThread, mqOcrWordFn word, mqOcrLineEndFn lineEnd, void* ctx);
};
}

namespace mq {
inline Result<const mqOcrModule*> ocrModule() {
  static const Result<const mqOcrModule*> t = moduleTable<mqOcrModule>("ocr.so", "the text recognition module", MQ_OCR_MODULE_VERSION);
  return t;
}
}  // namespace mq
