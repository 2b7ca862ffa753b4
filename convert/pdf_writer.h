// The program's own small PDF writer: one picture as the single page of a document.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "convcore/converter.h"

namespace mq {

// Objects numbered from 1 in the order they are added, then the cross-reference table and trailer.
class pdfBuilder {
 public:
  void begin(std::string_view version = "1.4");
  // Appends the next object; stream bytes (even empty ones) make it a stream object.
  void obj(std::string_view body);
  void obj(std::string_view body, std::string_view stream);
  std::string finish();
  const std::vector<size_t>& offsets() const { return offs; }

 private:
  std::string buf;
  std::vector<size_t> offs;
};

// A zlib stream (RFC 1950) at level 9.
Result<std::string> deflate(std::string_view bytes);

// Page sizes in points with two decimals ("612.00").
std::string ptStr(double v);

// The picture at in as a one-page PDF at out; a dpi of 0 or less is 96.
Status writeImagePDF(const std::string& in, const std::string& out, double dpi);
// Converter run: the dpi option, 96 by default.
Status imageToPDF(convCtx& ctx, const std::string& in, const std::string& out);

}  // namespace mq
