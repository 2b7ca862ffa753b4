// Printing HTML, SVG and text to PDF in a tab of the shared headless browser.
#pragma once

#include <string>
#include <utility>

#include "base/cancel.h"
#include "base/error.h"
#include "convcore/converter.h"

namespace mq {

// Paper width and height in inches (portrait swapped for landscape) from the paper and orientation
// options.
std::pair<double, double> paperInches(const convOpts& opts);

// Loads the input (a path or URL), waits for its fonts and pictures, prints it with the options'
// paper, orientation and margins and streams the PDF into out. At most 180 s in all.
Status edgePrintPDF(const Cancel& cancel, const std::string& in, const std::string& out, const convOpts& opts);

// Writes html as name in the conversion's temporary folder; the written path.
Result<std::string> writeWrapperHTML(convCtx& ctx, const std::string& name, const std::string& html);

// Converter runs.
Status htmlToPDF(convCtx& ctx, const std::string& in, const std::string& out);
Status svgToPDF(convCtx& ctx, const std::string& in, const std::string& out);
Status txtToPDF(convCtx& ctx, const std::string& in, const std::string& out);

}  // namespace mq
