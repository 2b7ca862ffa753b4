/*
 * Adds the conversions into and out of PDF to the converter registry, along with the check and
 * install hooks of the engine that draws PDF pages. Rows towards PDF name finished functions,
 * while the three rows from PDF share one function and differ in the picture type bound to it. The
 * rows are registered in the order written, which the registration test compares exactly.
 */
#include "convert/pdf_register.h"

#include "convcore/converter.h"
#include "convert/edge_print.h"
#include "convert/pdf_writer.h"
#include "convert/pdfjs.h"

namespace mq {

namespace {

// The closure holds its own std::string, so the run stays valid however long the registered row is
// kept.
convRun rasterise(const char* type) {
  return [type = std::string(type)](convCtx& ctx, const std::string& in, const std::string& out) {
    return pdfRasterise(ctx, in, out, type);
  };
}

}  // namespace

void registerPDFConverters() {
  engineChecks()["pdfjs"] = pdfjsReady;
  engineInstallers()["pdfjs"] = pdfjsEnsure;
  const converter rows[] = {
      {.From = {"html"}, .To = "pdf", .Engine = "edge", .Cost = 3, .Label = "lossless", .Run = htmlToPDF},
      {.From = {"svg"}, .To = "pdf", .Engine = "edge", .Cost = 3, .Label = "lossless", .Run = svgToPDF},
      {.From = {"txt"}, .To = "pdf", .Engine = "edge", .Cost = 3, .Label = "text only", .Run = txtToPDF},
      {.From = {"png", "jpg", "gif", "bmp", "webp"}, .To = "pdf", .Engine = "builtin", .Cost = 2, .Label = "lossless",
       .LastStepOnly = true,  // a picture, no text to read back
       .Run = imageToPDF},
      {.From = {"pdf"}, .To = "png", .Engine = "pdfjs", .Cost = 4, .Label = "lossless", .Multi = true,
       .Run = rasterise("png")},
      {.From = {"pdf"}, .To = "jpg", .Engine = "pdfjs", .Cost = 4, .Label = "lossy", .Multi = true,
       .Run = rasterise("jpg")},
      {.From = {"pdf"}, .To = "webp", .Engine = "pdfjs", .Cost = 4, .Label = "lossy", .Multi = true,
       .Run = rasterise("webp")},
  };
  for (const converter& c : rows) registerConverter(c);
}

}  // namespace mq
