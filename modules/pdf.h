/* poppler's text reading behind a C table, for the PDF text reader's own process (pdftext_main.cpp):
   the program itself never maps poppler. */
#pragma once

#include <stddef.h>

#include "base/module.h"

#define MQ_PDF_MODULE_VERSION 1

extern "C" {
typedef struct mqPdfDoc mqPdfDoc;

/* The reader's own remarks, for the log. */
typedef void (*mqPdfLogFn)(const char* msg);
/* One piece of text as the page draws it: font size, left, top (y growing upwards), width, in points. */
typedef void (*mqPdfPieceFn)(void* ctx, double size, double x, double y, double w, const char* text, size_t len);
/* A page's plain text, given only when it has no piece. */
typedef void (*mqPdfTextFn)(void* ctx, const char* text, size_t len);

struct mqPdfModule {
  mqModuleHead head;
  void (*setLog)(mqPdfLogFn fn);
  /* Null when the file is not a readable PDF. */
  mqPdfDoc* (*open)(const char* path);
  int (*locked)(mqPdfDoc* doc);
  int (*pages)(mqPdfDoc* doc);
  /* Page i's pieces, or its plain text when it has none. 0, or -1 with why filled (a page the reader
     cannot take apart). */
  int (*page)(mqPdfDoc* doc, int i, mqPdfPieceFn piece, mqPdfTextFn text, void* ctx, char* why, size_t whyLen);
  void (*close)(mqPdfDoc* doc);
};
}

/* The table, in the process that links the reader. */
const mqPdfModule* mqPdfReader(void);
