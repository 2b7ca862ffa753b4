// XLSX workbooks: every sheet written as a worksheet of inline strings and number cells, streamed
// into the ZIP; every worksheet with data read back, dates by their number formats.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/zip.h"
#include "base/zipwrite.h"
#include "dataconv/model.h"

namespace mq {

struct convCtx;

// XML a workbook may unpack, and text its cells may hold, per document: a small ZIP can expand far
// past the input limit. The cells' text is also held to the output limit of the file (base/outlimit):
// every writer puts it all out, so a small file cannot hold more than its output may.
inline constexpr uint64_t kWorkbookTextBudget = uint64_t(1) << 30;

// What one workbook may unpack and expand. Repeats, runs of spaces, gaps before far columns and the
// shared strings as they are held spend the expansion budget: a floor for small files and a multiple
// of the file's size, so no real workbook meets it and a tiny one cannot multiply past it.
struct dWorkbookLimits {
  uint64_t partLeft = kWorkbookTextBudget;
  uint64_t textLimit = kWorkbookTextBudget, textLeft = kWorkbookTextBudget;
  uint64_t expandLimit = 0, expandLeft = 0;
  explicit dWorkbookLimits(uint64_t fileSize);
  // False, with the refusal in err, once the budget is spent.
  bool text(uint64_t n, Error& err);
  bool expand(uint64_t n, std::string_view what, Error& err);
};
inline constexpr uint64_t kExpandFloor = uint64_t(32) << 20, kExpandPerByte = 64;

Status writeXLSX(const convCtx& ctx, const std::string& path, const std::vector<dSheet>& sheets);
Result<std::vector<dSheet>> readXLSX(const convCtx& ctx, const std::string& path);

bool d_isDateFormat(std::string_view code);
// Date, time or date and time text of a serial; outside the years 0 to 9999, or not finite, the
// number's own canonical text.
std::string d_serialToTime(bool date1904, double serial);

const Error& errWorkbookUnpack();
uint64_t d_fileBytes(const std::string& path);

class StrictXmlHandler;
// Parses a part of the workbook, found by name (case ignored), as it is unpacked; its bytes count
// against the document's text budget. False when there is no such entry.
Result<bool> d_zipParse(const dxZip& z, std::string_view name, dWorkbookLimits& lim, StrictXmlHandler& h);

// An upper bound on the bytes a table's cells take when written with at most perByte bytes per text
// byte and perCell bytes of markup around each cell.
uint64_t d_tableBound(const dTable& t, uint64_t perByte, uint64_t perCell);

// A file written through the one ZIP writer, streamed, entries without times.
class sheetZip {
 public:
  ~sheetZip();
  Status open(const std::string& path);
  Status add(std::string_view name, std::string_view bytes, int method);
  // An entry written in pieces through put(); end() finishes it. bound: at least the entry's size
  // when known (LibreOffice refuses a small entry that carries ZIP64 sizes), 0 when unknown.
  Status begin(std::string_view name, uint64_t bound = 0);
  void put(char c) {
    if (n_ == sizeof(buf_)) flush();
    buf_[n_++] = c;
  }
  void put(std::string_view s);
  Status end();
  Status finish();

 private:
  void flush();
  int fd_ = -1;
  std::unique_ptr<dxZipW> zw_;
  Error err_;
  size_t n_ = 0;
  char buf_[65536];
};

}  // namespace mq
