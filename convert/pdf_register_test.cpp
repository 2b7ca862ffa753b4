/*
 * Checks the PDF rows by flattening registry records to short strings and comparing them in order.
 * The registry is shared by the whole process, so each phase copies what it needs and then clears
 * it before the next phase registers again.
 */
#include "convert/pdf_register.h"

#include <gtest/gtest.h>

#include "convcore/converter.h"
#include "convert/edge_print.h"
#include "convert/register_all.h"
#include "dataconv/register.h"
#include "docmodel/register.h"

namespace mq {
namespace {

std::string row(const converter& c) {
  std::string from;
  for (const auto& f : c.From) from += (from.empty() ? "" : ",") + f;
  return from + ">" + c.To + " " + c.Engine + " " + std::to_string(c.Cost) + " " + c.Label + (c.Multi ? " multi" : "");
}

// A change to a cost, a label or the order of rows in registerPDFConverters must be repeated in
// the list here.
TEST(PDFRegistrations, LastOfAllAndTheDocumentsPrinter) {
  registerAllConverters();
  registry().clearForTest();
  registerAllConvertersForTest();
  std::vector<std::string> all;
  registry().withRecords([&](const std::vector<converter>& r) {
    for (const auto& c : r) all.push_back(row(c));
    return 0;
  });
  registry().clearForTest();
  // Has to be an ASSERT: with fewer than seven rows, all.end() - 7 would point before the start.
  ASSERT_GE(all.size(), 7u);
  std::vector<std::string> last(all.end() - 7, all.end());
  EXPECT_EQ(last, (std::vector<std::string>{
                      "html>pdf edge 3 lossless", "svg>pdf edge 3 lossless", "txt>pdf edge 3 text only",
                      "png,jpg,gif,bmp,webp>pdf builtin 2 lossless", "pdf>png pdfjs 4 lossless multi",
                      "pdf>jpg pdfjs 4 lossy multi", "pdf>webp pdfjs 4 lossy multi"}));
  EXPECT_EQ(engineChecks().count("pdfjs"), 1u);
  EXPECT_EQ(engineInstallers().count("pdfjs"), 1u);

  // The documents' step ends with html to pdf through the browser, cheaper than the row above.
  registerDataConverters();
  registerDocConverters(htmlToPDF);
  std::vector<std::string> docs;
  registry().withRecords([&](const std::vector<converter>& r) {
    for (const auto& c : r) docs.push_back(row(c));
    return 0;
  });
  registry().clearForTest();
  ASSERT_FALSE(docs.empty());
  EXPECT_EQ(docs.back(), "html>pdf edge 2 lossless");
  // The full registration must hold the documents' row too, exactly once.
  EXPECT_EQ(std::count(all.begin(), all.end(), "html>pdf edge 2 lossless"), 1);
}

}  // namespace
}  // namespace mq
