// Text from PDF files: positioned pieces rebuilt into lines and paragraphs, written as text,
// Markdown or a page.
#pragma once

#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace mq {

// One piece of text as the PDF draws it; y grows upwards, in points.
struct dxPDFPiece {
  double size = 0;
  double x = 0, y = 0, w = 0;
  std::string text;
};

struct dxPDFLine {
  double y = 0;
  double size = 0;
  std::string text;
};

// A page's paragraphs, each a list of line texts.
using dxPDFPage = std::vector<std::vector<std::string>>;

// Lines and paragraphs of one page from its pieces; plainText is the fallback when no piece
// gives a line.
dxPDFPage dxPDFParas(const std::vector<dxPDFPiece>& pieces, const std::string& plainText);
std::vector<std::string> regexpSplitBlank(const std::string& text);
std::string dxJoinPara(const std::vector<std::string>& lines);

// The pages of a PDF, read in a process of its own held to 1 GiB of memory and 60 seconds, and
// stopped when cancel is: a page it cannot get through is left empty.
Result<std::vector<dxPDFPage>> dxReadPDF(const std::string& path, const Cancel& cancel = nullptr);
std::string dxPDFText(const std::vector<dxPDFPage>& pages);
std::string dxPDFMarkdown(const std::vector<dxPDFPage>& pages);
std::string dxPDFHTML(const std::vector<dxPDFPage>& pages, const std::string& title);

}  // namespace mq
