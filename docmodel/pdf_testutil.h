// PDF fixtures made by the tests: Helvetica text at known places, written by hand so the expected
// lines and paragraphs are exact.
#pragma once

#include <string>
#include <vector>

#include "base/format.h"

namespace mq::pdftest {

// A PDF of these objects (object 1 the catalog), with its cross-reference table.
inline std::string pdfFromObjects(const std::vector<std::string>& objs) {
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offs;
  for (size_t i = 0; i < objs.size(); ++i) {
    offs.push_back(out.size());
    out += sfmt("%d 0 obj\n", i + 1) + objs[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += sfmt("xref\n0 %d\n0000000000 65535 f \n", objs.size() + 1);
  for (size_t o : offs) out += sfmt("%010d 00000 n \n", o);
  out += sfmt("trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n", objs.size() + 1, xref);
  return out;
}

// A PDF with Helvetica text at known places, one content stream per page; dicts adds entries to the
// dictionaries of the first streams (a filter).
inline std::string makePDF(const std::vector<std::string>& contents, const std::vector<std::string>& dicts = {}) {
  std::vector<std::string> objs;
  size_t n = contents.size();
  std::string kids;
  for (size_t i = 0; i < n; ++i) kids += sfmt("%d 0 R ", 4 + 2 * i);
  objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objs.push_back(sfmt("<< /Type /Pages /Kids [%s] /Count %d >>", kids, n));
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (size_t i = 0; i < n; ++i) {
    objs.push_back(sfmt("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                        "/Contents %d 0 R >>",
                        5 + 2 * i));
    std::string extra = i < dicts.size() ? " " + dicts[i] : "";
    objs.push_back(sfmt("<< /Length %d%s >>\nstream\n", contents[i].size(), extra) + contents[i] + "\nendstream");
  }
  return pdfFromObjects(objs);
}

inline std::string text(double size, double x, double y, const std::string& s) {
  return sfmt("BT /F1 %g Tf %g %g Td (%s) Tj ET\n", size, x, y, s);
}

}  // namespace mq::pdftest
