/*
 * Writes tables out as an xlsx package and reads xlsx workbooks back into tables. On the way out,
 * sheetZip takes small parts whole through add and streams each sheet through begin, put and end,
 * with finish last; put reports no failure, so a write error waits until end. On the way in, the
 * workbook, relationships, shared strings and styles are parsed before the sheets, because a
 * cell's text and date format are looked up in them. One dWorkbookLimits serves a whole read, so
 * all parts and cells draw on the same budgets.
 */
#include "dataconv/xlsx.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "base/file.h"
#include "base/ole.h"
#include "base/format.h"
#include "base/outlimit.h"
#include "base/str.h"
#include "base/zipwrite.h"
#include "convcore/converter.h"
#include "base/xml_strict.h"
#include "dataconv/sheet.h"

namespace mq {

// ---- The streamed ZIP file ----

sheetZip::~sheetZip() {
  // The writer was made over fd_, so it goes before the descriptor is closed. After finish() has
  // reached its close, fd_ is -1 and nothing is closed twice.
  zw_.reset();
  if (fd_ >= 0) ::close(fd_);
}

// An existing file at path is emptied. The descriptor belongs to this object from here on, and
// finish() or the destructor closes it.
Status sheetZip::open(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) return fail(sysError("open " + path, errno));
  zw_ = std::make_unique<dxZipW>(dxZipW::toFile(fd_));
  return {};
}

// Hands the bytes straight to the writer, past buf_, so it must not be called between begin() and
// end().
Status sheetZip::add(std::string_view name, std::string_view bytes, int method) {
  dxZipEntry e;
  e.name = std::string(name);
  e.method = method;
  return zw_->addEntry(e, bytes);
}

// Starts a streamed entry, deflated (method 8). bound is an estimate of its unpacked size, 0 for
// none. The held error and the buffer are reset, so nothing carries over from the entry before.
Status sheetZip::begin(std::string_view name, uint64_t bound) {
  dxZipEntry e;
  e.name = std::string(name);
  e.method = 8;
  if (bound) e.sizeHint = bound;
  err_ = Error();
  n_ = 0;
  return zw_->begin(e);
}

// After the first failed write the buffered bytes are dropped, but n_ still returns to 0, so put()
// can go on without checks until end() reports the error.
void sheetZip::flush() {
  if (n_ && err_.empty())
    if (auto st = zw_->write(std::string_view(buf_, n_)); !st) err_ = st.error();
  n_ = 0;
}

// Text that fits goes into the buffer. Otherwise the buffer is flushed first, which keeps the
// bytes in order, and text as long as the whole buffer or longer is written directly instead of
// being copied.
void sheetZip::put(std::string_view s) {
  if (s.size() <= sizeof(buf_) - n_) {
    std::memcpy(buf_ + n_, s.data(), s.size());
    n_ += s.size();
    return;
  }
  flush();
  if (s.size() >= sizeof(buf_)) {
    if (err_.empty())
      if (auto st = zw_->write(s); !st) err_ = st.error();
    return;
  }
  std::memcpy(buf_, s.data(), s.size());
  n_ = s.size();
}

// The first error kept by put() or flush() comes out here, and the writer's entry is then left
// unended.
Status sheetZip::end() {
  flush();
  if (!err_.empty()) return fail(err_);
  return zw_->end();
}

// To be called after the last entry has ended. If the writer fails, fd_ stays set for the
// destructor to close.
Status sheetZip::finish() {
  if (auto st = zw_->finish(); !st) return st;
  zw_.reset();
  int fd = fd_;
  // Cleared before the close, so that a failed close is reported but not tried again by the
  // destructor.
  fd_ = -1;
  if (::close(fd) != 0) return fail(sysError("close", errno));
  return {};
}

// ---- Writing ----

uint64_t d_tableBound(const dTable& t, uint64_t perByte, uint64_t perCell) {
  // perByte is the most output one byte of text may take, perCell the markup around a cell. With 5
  // and 96, two columns start at 4096 + 3 * 160 = 4576, and a row of 10 bytes adds 64 + 192 + 50 =
  // 306.
  uint64_t n = 4096 + (t.Header.size() + 1) * (perCell + 64);
  for (auto& h : t.Header) n += h.size() * perByte;
  for (auto r : t.Rows) {
    n += 64 + perCell * t.Header.size() + r.bytes() * perByte;
  }
  return n;
}

namespace {

constexpr std::string_view kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kMainNS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Used both as the namespace of the r: prefix and as the stem of the relationship types, which add
// "/worksheet", "/styles" or "/officeDocument" to it.
constexpr std::string_view kRelNS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kPkgRelNS = "http://schemas.openxmlformats.org/package/2006/relationships";

// Rows count from 1 and columns from 0. An empty cell can be left out because every written cell
// carries its own reference. Style 1 is the header's and always gives text, so a heading such as
// 2024 does not turn into a number.
void xlsxCell(sheetZip& w, size_t row, size_t col, std::string_view text, int style) {
  if (text.empty()) return;
  std::string ref = d_colLetters(col) + std::to_string(row);
  if (style == 0 && d_isSheetNumber(text)) {
    w.put("<c r=\"");
    w.put(ref);
    w.put("\"><v>");
    w.put(text);
    w.put("</v></c>");
    return;
  }
  w.put("<c r=\"");
  w.put(ref);
  w.put(style ? "\" s=\"1\" t=\"inlineStr\"><is><t" : "\" t=\"inlineStr\"><is><t");
  // A cell holds at most 32767 characters in Excel. The cut comes before the whitespace test, so
  // the test sees the text as it will be written: a cut may leave a space at the end.
  std::string_view t = dCutChars(text, 32767);
  // Without xml:space="preserve" a reader may drop spaces at either end of the text.
  bool keep = t.find('\n') != std::string_view::npos || dTrim(t).size() != t.size();
  if (keep) w.put(" xml:space=\"preserve\"");
  w.put('>');
  d_xmlEscTo(w, t, false);
  w.put("</t></is></c>");
}

// Writes the whole sheet into an entry the caller has begun, and ends that entry itself. The
// status of end() is the one place where a failure of the many put() calls shows.
Status writeXLSXSheet(sheetZip& w, const dTable& t) {
  w.put(kDecl);
  w.put("<worksheet xmlns=\"");
  w.put(kMainNS);
  w.put("\"><sheetViews><sheetView workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" "
        "state=\"frozen\"/></sheetView></sheetViews>");
  // The format wants cols before sheetData and with at least one col in it, so a table without
  // columns gets none.
  if (!t.Header.empty()) {
    w.put("<cols>");
    auto widths = d_colWidths(t);
    for (size_t c = 0; c < widths.size(); ++c) {
      std::string n = std::to_string(c + 1);
      char buf[32];
      // to_chars writes a decimal point whatever the locale, as XML needs.
      auto r = std::to_chars(buf, buf + sizeof buf, widths[c], std::chars_format::fixed, 1);
      w.put("<col min=\"" + n + "\" max=\"" + n + "\" width=\"" + std::string(buf, r.ptr) + "\" customWidth=\"1\"/>");
    }
    w.put("</cols>");
  }
  w.put("<sheetData><row r=\"1\">");
  for (size_t c = 0; c < t.Header.size(); ++c) xlsxCell(w, 1, c, t.Header[c], 1);
  w.put("</row>");
  for (size_t i = 0; i < t.Rows.size(); ++i) {
    // Row 1 is the header and sheet rows count from 1, so t.Rows[0] becomes row 2.
    std::string r = std::to_string(i + 2);
    w.put("<row r=\"");
    w.put(r);
    w.put("\">");
    const auto& row = t.Rows[i];
    // Cells past the last header column are not written; a short row just ends early.
    for (size_t c = 0; c < t.Header.size() && c < row.size(); ++c) xlsxCell(w, i + 2, c, row[c], 0);
    w.put("</row>");
  }
  w.put("</sheetData></worksheet>");
  return w.end();
}

}  // namespace

// The parts refer to each other by number: sheet i is sheetId i + 1, relationship rId(i + 1) and
// file sheet(i + 1).xml. The styles take the next id, so with two sheets they are rId3. Content
// types, workbook and relationships must change together.
Status writeXLSX(const convCtx& ctx, const std::string& path, const std::vector<dSheet>& sheets) {
  sheetZip z;
  if (auto st = z.open(path); !st) return st;
  std::set<std::string> used;
  std::string types = std::string(kDecl) +
                      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                      "<Override PartName=\"/xl/workbook.xml\" "
                      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
                      "<Override PartName=\"/xl/styles.xml\" "
                      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>";
  std::string wb = std::string(kDecl) + "<workbook xmlns=\"" + std::string(kMainNS) + "\" xmlns:r=\"" +
                   std::string(kRelNS) + "\"><sheets>";
  std::string rels = std::string(kDecl) + "<Relationships xmlns=\"" + std::string(kPkgRelNS) + "\">";
  for (size_t i = 0; i < sheets.size(); ++i) {
    std::string n = std::to_string(i + 1);
    types += "<Override PartName=\"/xl/worksheets/sheet" + n +
             ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
    wb += "<sheet name=\"" + d_xmlEsc(d_sheetName(sheets[i].Name, used), true) + "\" sheetId=\"" + n +
          "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + std::string(kRelNS) + "/worksheet\" Target=\"worksheets/sheet" +
            n + ".xml\"/>";
  }
  types += "</Types>";
  wb += "</sheets></workbook>";
  rels += "<Relationship Id=\"rId" + std::to_string(sheets.size() + 1) + "\" Type=\"" + std::string(kRelNS) +
          "/styles\" Target=\"styles.xml\"/></Relationships>";
  std::string root = std::string(kDecl) + "<Relationships xmlns=\"" + std::string(kPkgRelNS) +
                     "\"><Relationship Id=\"rId1\" Type=\"" + std::string(kRelNS) +
                     "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";
  // The order in cellXfs is what a cell's s attribute means: 0 is plain and 1 is bold, the s="1"
  // that xlsxCell writes. The fills none and gray125 stand first because Excel reserves those two
  // places.
  std::string styles =
      std::string(kDecl) + "<styleSheet xmlns=\"" + std::string(kMainNS) +
      "\"><fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font><font><b/><sz val=\"11\"/>"
      "<name val=\"Calibri\"/></font></fonts><fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
      "<fill><patternFill patternType=\"gray125\"/></fill></fills><borders count=\"1\"><border><left/><right/><top/>"
      "<bottom/><diagonal/></border></borders><cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" "
      "borderId=\"0\"/></cellStyleXfs><cellXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" "
      "xfId=\"0\"/><xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/></cellXfs>"
      "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles></styleSheet>";
  for (auto [name, text] : {std::pair<const char*, const std::string*>{"[Content_Types].xml", &types},
                            {"_rels/.rels", &root},
                            {"xl/workbook.xml", &wb},
                            {"xl/_rels/workbook.xml.rels", &rels},
                            {"xl/styles.xml", &styles}})
    if (auto st = z.add(name, *text, 8); !st) return st;
  for (size_t i = 0; i < sheets.size(); ++i) {
    const dTable& t = sheets[i].T;
    // The header takes one of the 1048576 rows, so a table may have 1048575 of its own. Both
    // limits are tested before the sheet's entry begins.
    if (t.Rows.size() + 1 > 1048576) return fail(errorf("too many rows for an xlsx sheet (%d, limit 1048576)", t.Rows.size()));
    if (t.Header.size() > 16384)
      return fail(errorf("too many columns for an xlsx sheet (%d, limit 16384)", t.Header.size()));
    if (ctx.cancelled()) return fail(errDataCancelled());
    // A cell: its reference and markup, and its text escaped ("&amp;" is the longest form).
    if (auto st = z.begin(sfmt("xl/worksheets/sheet%d.xml", i + 1), d_tableBound(t, 5, 96)); !st) return st;
    // This also ends the entry, so there is no z.end() here.
    if (auto st = writeXLSXSheet(z, t); !st) return st;
  }
  return z.finish();
}

// ---- Reading ----

dWorkbookLimits::dWorkbookLimits(uint64_t fileSize)
    : textLimit(std::min<uint64_t>(kWorkbookTextBudget, uint64_t(outLimitFor(int64_t(std::min<uint64_t>(fileSize, INT64_MAX)))))),
      textLeft(textLimit),
      expandLimit(kExpandFloor + kExpandPerByte * fileSize),
      expandLeft(expandLimit) {}

// Compared before subtracting, so the unsigned remainder cannot wrap. A refused amount leaves the
// budget as it was.
bool dWorkbookLimits::text(uint64_t n, Error& err) {
  if (n > textLeft) {
    err = errorf("the workbook's cells hold too much text for this conversion (limit %d MB)", textLimit >> 20);
    return false;
  }
  textLeft -= n;
  return true;
}

// Pays for memory that cells or strings take beyond what a small file would suggest: shared
// strings and gaps in rows. The limit is a floor plus a share for each byte of the file; what
// names the culprit in the message.
bool dWorkbookLimits::expand(uint64_t n, std::string_view what, Error& err) {
  if (n > expandLeft) {
    err = errorf("the spreadsheet's %s expand too far (limit %d MB for this file)", what, expandLimit >> 20);
    return false;
  }
  expandLeft -= n;
  return true;
}

// readXLSX recognises this error by comparing its text, so it has to be passed on without a
// wrapper around it.
const Error& errWorkbookUnpack() {
  static const Error e(
      errorf("the workbook unpacks to too much XML for this conversion (limit %d MB)", kWorkbookTextBudget >> 20));
  return e;
}

// A file whose size cannot be read counts as 0, which leaves the expansion budget at its floor.
uint64_t d_fileBytes(const std::string& path) {
  auto n = fileSize(path);
  return n && *n > 0 ? uint64_t(*n) : 0;
}

// Gives false for a part that is not in the package, an error for one that is broken or too large,
// and true once it is parsed to its end. The handler keeps whatever it received before an error.
// partLeft is spent by each part in turn and not given back.
Result<bool> d_zipParse(const dxZip& z, std::string_view name, dWorkbookLimits& lim, StrictXmlHandler& h) {
  // Targets inside a package may be absolute, while ZIP entry names have no leading slash.
  if (!name.empty() && name[0] == '/') name.remove_prefix(1);
  int64_t idx = z.lookup(name);
  if (idx < 0) return false;
  StrictXmlParser p(h);
  bool large = false;
  auto st = z.readChunks(idx, [&](std::string_view piece) {
    // Sets the flag and returns false in one step, which stops the reading.
    if (piece.size() > lim.partLeft) return !(large = true);
    lim.partLeft -= piece.size();
    return p.feed(piece, false);
  });
  // Tested before st, so that a stop made by the callback is reported as the size limit whatever
  // status the reader gives.
  if (large) return fail(errWorkbookUnpack());
  if (!st) return std::unexpected(st.error());
  // The empty last piece tells the parser that the text is over, so a document cut short is an
  // error too.
  if (p.feed({}, true); !p.result()) return std::unexpected(p.result().error());
  return true;
}

// Literal parts are taken out first, then any of y, m, d, h or s left over makes it a date format.
// "[Red]yyyy-mm-dd" leaves yyyy-mm-dd and is one; 0.00 "days" leaves only 0.00 and is not. A quote
// or bracket that never closes counts as an ordinary character.
bool d_isDateFormat(std::string_view code) {
  std::string rest;
  for (size_t i = 0; i < code.size();) {
    char c = code[i];
    if (c == '"') {
      size_t e = code.find('"', i + 1);
      if (e != std::string_view::npos) {
        i = e + 1;
        continue;
      }
    } else if (c == '[') {
      size_t e = code.find(']', i + 1);
      if (e != std::string_view::npos) {
        i = e + 1;
        continue;
      }
    } else if ((c == '\\' || c == '_' || c == '*') && i + 1 < code.size()) {
      // The character after it is a literal; step over a whole UTF-8 sequence.
      size_t j = i + 1;
      ++j;
      while (j < code.size() && (static_cast<unsigned char>(code[j]) & 0xC0) == 0x80) ++j;
      i = j;
      continue;
    }
    rest += c;
    ++i;
  }
  for (char c : toLowerAscii(rest))
    if (c == 'y' || c == 'm' || c == 'd' || c == 'h' || c == 's') return true;
  return false;
}

namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day is the last day of its year. For 1970-01-01 y
  // becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division rounds toward zero, so negative years are shifted by 399 first to land in the era
  // below.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = unsigned(y - era * 400);
  // For m > 2 the -3 is added in unsigned arithmetic and wraps round to m - 3, so March is month 0
  // and February month 11.
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

// The inverse of daysFromCivil, by the same eras of 146097 days (400 years). Day 0 gives doe
// 135080, yoe 369, doy 306 and mp 10, which is January 1; the last line then moves 1969 on to
// 1970.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = unsigned(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = int64_t(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// to_chars gives the shortest digits that read back as the same double.
std::string numberText(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return d_canonNumber(std::string_view(buf, size_t(r.ptr - buf)));
}

}  // namespace

// A whole serial from 1 up is a date, one from 0 to below 1 a time of day, anything else both:
// 25569 gives 1970-01-01, 0.5 gives 12:00:00 and 25569.5 gives 1970-01-01 12:00:00, without the
// 1904 base.
std::string d_serialToTime(bool date1904, double serial) {
  // About 10,000 years either side is all a date can be; beyond that the number stays a number.
  if (!std::isfinite(serial) || std::fabs(serial) > 5e6) return numberText(serial);
  // Rounded to whole seconds before the split, so a carry reaches the day as well: 1.999999
  // becomes 172800 seconds, which is day 2 exactly and prints as a date alone.
  double s = std::round(serial * 86400.0);
  int64_t secs = int64_t(s);
  // Excel's 1900 calendar counts a February 29 that year did not have; starting at 1899-12-30
  // makes serial 61 fall on 1900-03-01.
  int64_t base = date1904 ? daysFromCivil(1904, 1, 1) : daysFromCivil(1899, 12, 30);
  int64_t total = base * 86400 + secs;
  // Rounds down for negative totals too, which keeps tod within 0 to 86399: a total of -1 gives
  // day -1 and second 86399.
  int64_t days = total >= 0 ? total / 86400 : -((-total + 86399) / 86400);
  int64_t tod = total - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  if (y < 0 || y > 9999) return numberText(serial);
  std::string date = sfmt("%04d-%02d-%02d", y, m, d);
  std::string time = sfmt("%02d:%02d:%02d", tod / 3600, tod / 60 % 60, tod % 60);
  if (serial >= 1 && secs % 86400 == 0) return date;
  if (serial >= 0 && serial < 1) return time;
  return date + " " + time;
}

namespace {

// Built-in formats are known by id alone and need no code in styles.xml, so their dates cannot be
// found through d_isDateFormat.
bool isDateNumFmt(int64_t id) {
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

std::optional<int64_t> intAttr(const char* v) {
  if (!v) return std::nullopt;
  return parseInt(v);
}

// Keeps the sheets in workbook order. A missing name or id is stored empty, and readXLSX then
// finds the part by the sheet's position.
struct workbookH : StrictXmlHandler {
  bool date1904 = false;
  struct sheet {
    std::string name, rid;
  };
  std::vector<sheet> sheets;
  bool inSheets = false;
  void start(std::string_view n, const StrictXmlAttrs& a) override {
    if (n == "workbookPr") {
      const char* v = a.get("date1904");
      date1904 = v && (std::string_view(v) == "1" || std::string_view(v) == "true");
    } else if (n == "sheets") {
      inSheets = true;
    } else if (n == "sheet" && inSheets) {
      const char* name = a.get("name");
      const char* id = a.get("id");
      sheets.push_back({name ? name : "", id ? id : ""});
    }
  }
  void end(std::string_view n) override {
    if (n == "sheets") inSheets = false;
  }
  void text(std::string_view) override {}
};

// Targets are resolved against xl, the folder of the workbook part. Of two relationships with one
// Id the later wins.
struct relsH : StrictXmlHandler {
  std::map<std::string, std::string> targets;
  void start(std::string_view n, const StrictXmlAttrs& a) override {
    if (n != "Relationship") return;
    const char* id = a.get("Id");
    const char* t = a.get("Target");
    if (!id || !t) return;
    targets[id] = dxResolve("xl", t);
  }
  void end(std::string_view) override {}
  void text(std::string_view) override {}
};

// The shared strings in one stretch: a part of millions of tiny strings costs their bytes and where
// each ends, and what they hold spends the expansion budget while they are read, before any cell
// uses them.
struct sharedH : StrictXmlHandler {
  dWorkbookLimits* lim = nullptr;
  std::string bytes;
  // String i runs from ends[i - 1] to ends[i]: the strings ab, an empty one and c give the ends 2,
  // 2, 3.
  std::vector<uint64_t> ends;
  size_t at = 0;  // where the string being read starts
  bool si = false, t = false, rph = false;

  size_t size() const { return ends.size(); }
  // i must be below size(); cellText checks that. The view points into bytes, so it holds only
  // while bytes is not changed.
  std::string_view operator[](size_t i) const {
    size_t b = i ? size_t(ends[i - 1]) : 0;
    return std::string_view(bytes).substr(b, size_t(ends[i]) - b);
  }

  void start(std::string_view n, const StrictXmlAttrs&) override {
    if (!stop.empty()) return;
    if (n == "si") {
      // at moves only when a string is finished, so this drops text gathered for one that never
      // was.
      bytes.resize(at);
      si = true;
    } else if (n == "t") {
      t = true;
    } else if (n == "rPh") {
      rph = true;
    }
  }
  void end(std::string_view n) override {
    if (!stop.empty()) return;
    if (n == "si") {
      // Each string pays for its end mark even when it is empty, so a part full of empty strings
      // still meets the limit.
      if (!lim->expand(sizeof(uint64_t), "shared strings", stop)) return;
      ends.push_back(bytes.size());
      at = bytes.size();
      si = false;
    } else if (n == "t") {
      t = false;
    } else if (n == "rPh") {
      rph = false;
    }
  }
  void text(std::string_view s) override {
    // Text counts only inside a t of a string and outside rPh, which holds phonetic hints. The t
    // elements of several runs join into one string.
    if (!stop.empty() || !si || !t || rph) return;
    if (!lim->expand(s.size(), "shared strings", stop)) return;
    bytes += s;
  }
};

struct stylesH : StrictXmlHandler {
  std::map<int64_t, bool> customDate;  // id to "its code is a date format"
  // The position in this list is the style number that cells name in their s attribute.
  std::vector<int64_t> xfFmt;
  bool inXfs = false, inFmts = false;
  void start(std::string_view n, const StrictXmlAttrs& a) override {
    if (n == "numFmts") inFmts = true;
    // cellStyleXfs has xf elements as well; counting those would shift every style number.
    if (n == "cellXfs") inXfs = true;
    if (n == "numFmt" && inFmts) {
      auto id = intAttr(a.get("numFmtId"));
      const char* code = a.get("formatCode");
      if (id) customDate[*id] = code && d_isDateFormat(code);
    }
    if (n == "xf" && inXfs) {
      auto id = intAttr(a.get("numFmtId"));
      // An xf without a usable id still takes its place, as format 0, to keep the later positions
      // right.
      xfFmt.push_back(id ? *id : 0);
    }
  }
  void end(std::string_view n) override {
    if (n == "numFmts") inFmts = false;
    if (n == "cellXfs") inXfs = false;
  }
  void text(std::string_view) override {}
};

struct sheetH : StrictXmlHandler {
  // shared, dateFlags and lim have to be set before parsing and must outlive the handler, which
  // does not own them.
  const sharedH* shared;
  const std::vector<bool>* dateFlags;
  bool date1904 = false;
  dWorkbookLimits* lim;  // a shared string copied into many cells spends the text budget each time
  dRows rows;
  std::vector<std::string> row;  // up to its last cell with text
  size_t rowLen = 0;             // cells the row counts, empty ones at its end included
  // The cell being read.
  bool inCell = false;
  enum class ctype : uint8_t { Other, Bool, Raw, Shared, Inline };  // by the t attribute
  ctype type = ctype::Other;
  // The column the r attribute names (1 for A); 0 without r, or with an r that starts with no letter.
  uint64_t refCol = 0;
  bool hasRef = false;
  // The text of v, the text directly inside is, and the text of its r runs; only the one buffer or
  // pair that fits the cell's type is used.
  std::string raw, inlineT, runT;
  int64_t style = 0;
  bool hasInline = false;
  int inV = 0, inIs = 0, inR = 0, inT = 0, skip = 0;
  // The cell has a formula, and a v element; cells of formulas whose value was never saved (as
  // programs that write formulas without computing them leave them), counted.
  bool hasFormula = false, hasV = false;
  uint64_t unvalued = 0;

  void start(std::string_view n, const StrictXmlAttrs& a) override {
    if (inCell) {
      if (skip) {
        // skip is a depth: elements nested in a skipped one deepen it and their ends undo that, so
        // a v or t in there is not taken for the cell's own.
        ++skip;
      } else if (n == "v" && !inIs) {
        inV = 1;
        hasV = true;
        raw.clear();
      } else if (n == "is") {
        inIs = 1;
        hasInline = true;
      } else if (inIs && n == "r") {
        inR = 1;
      } else if (inIs && n == "t") {
        inT = 1;
      } else if (!inIs) {
        if (n == "f") hasFormula = true;
        skip = 1;
      } else if (inIs) {
        // Other parts of an inline string (phonetic runs) are not text.
        skip = 1;
      }
      return;
    }
    if (n == "row") {
      // The row's own number is not read; rows are taken in the order they stand.
      row.clear();
    } else if (n == "c") {
      inCell = true;
      // The three attributes in one pass over them, each the first of its name.
      const char *r = nullptr, *s = nullptr, *t = nullptr;
      for (const char** p = a.a; p && *p; p += 2) {
        std::string_view name = xmlLocalName(p[0]);
        if (name.size() != 1) continue;
        const char** slot = name[0] == 'r' ? &r : name[0] == 's' ? &s : name[0] == 't' ? &t : nullptr;
        if (slot && !*slot) *slot = p[1];
      }
      hasRef = r && *r;
      refCol = 0;
      // Leading letters as a bijective base-26 number, held just past the last column.
      for (const char* q = r; hasRef && *q; ++q) {
        char c = *q;
        int d = c >= 'A' && c <= 'Z' ? c - 'A' + 1 : c >= 'a' && c <= 'z' ? c - 'a' + 1 : 0;
        if (!d) break;
        // "AB7" gives 1, then 1 * 26 + 2 = 28, and stops at the 7. XFD, the last column, is 16384;
        // holding the value at 16385 keeps a long run of letters from overflowing.
        refCol = std::min<uint64_t>(refCol * 26 + uint64_t(d), 16385);
      }
      std::string_view tv = t ? std::string_view(t) : std::string_view();
      type = ctype::Other;
      if (tv == "b") type = ctype::Bool;
      if (tv == "d" || tv == "e" || tv == "str") type = ctype::Raw;
      if (tv == "s") type = ctype::Shared;
      if (tv == "inlineStr") type = ctype::Inline;
      style = 0;
      if (s) {
        std::string_view sv = s;
        int64_t v = 0;
        auto res = std::from_chars(sv.data(), sv.data() + sv.size(), v);
        // A style number too large to hold becomes -1, which dateStyle() refuses; text that is no
        // number becomes style 0.
        if (res.ec == std::errc::result_out_of_range) {
          v = -1;
        } else if (res.ec != std::errc() || res.ptr != sv.data() + sv.size()) {
          v = 0;
        }
        style = v;
      }
      raw.clear();
      inlineT.clear();
      runT.clear();
      hasInline = false;
      hasFormula = hasV = false;
    }
  }

  void end(std::string_view n) override {
    if (inCell) {
      if (skip) {
        --skip;
        return;
      }
      if (n == "v" && inV) {
        inV = 0;
      } else if (n == "t" && inT) {
        inT = 0;
      } else if (n == "r" && inR) {
        inR = 0;
      } else if (n == "is" && inIs) {
        inIs = 0;
      } else if (n == "c") {
        inCell = false;
        // A text result may be empty; any other result has a value when one was saved.
        if (hasFormula && (!hasV || (type != ctype::Raw && trimSpace(raw).empty()))) ++unvalued;
        place(cellText());
      }
      return;
    }
    if (n == "row") {
      if (stop.empty()) d_pushSheetRow(rows, row);
      row.clear();
      rowLen = 0;
    }
  }

  void text(std::string_view s) override {
    if (!inCell || skip) return;
    if (inV) {
      raw += s;
    } else if (inT) {
      (inR ? runT : inlineT) += s;
    }
  }

  // Turns what was gathered into the cell's text by its type. A shared index that is no number or
  // out of range gives an empty cell, and a number that does not parse to its end keeps its raw
  // text.
  std::string cellText() {
    std::string_view trimmed = trimSpace(raw);
    if (type == ctype::Bool) return trimmed == "1" ? "true" : "false";
    if (type == ctype::Raw) return raw;
    if (type == ctype::Shared) {
      auto i = parseInt(trimmed);
      if (!i || *i < 0 || uint64_t(*i) >= shared->size()) return {};
      return std::string((*shared)[size_t(*i)]);
    }
    if (type == ctype::Inline) return hasInline ? inlineT + runT : raw;
    if (trimmed.empty()) return raw;
    // A whole number of up to 15 digits is its own canonical text (the common cell).
    if (plainInteger(trimmed) && !dateStyle()) return std::string(trimmed);
    double v;
    std::string_view u = trimmed;
    // from_chars accepts no leading plus sign.
    if (!u.empty() && u[0] == '+') u.remove_prefix(1);
    auto r = std::from_chars(u.data(), u.data() + u.size(), v);
    if (r.ec != std::errc() || r.ptr != u.data() + u.size()) return raw;
    if (dateStyle()) return d_serialToTime(date1904, v);
    // The parse only shows that this is a number; the text goes on, not the double.
    return d_canonNumber(trimmed);
  }

  bool dateStyle() const { return style >= 0 && uint64_t(style) < dateFlags->size() && (*dateFlags)[size_t(style)]; }
  // -?[1-9][0-9]{0,14} or 0: what d_canonNumber gives back unchanged.
  static bool plainInteger(std::string_view s) {
    // Leading zeros and -0 fail here and take the longer way.
    if (s == "0") return true;
    size_t i = s.size() && s[0] == '-' ? 1 : 0;
    if (i >= s.size() || s.size() - i > 15 || s[i] < '1' || s[i] > '9') return false;
    for (; i < s.size(); ++i)
      if (s[i] < '0' || s[i] > '9') return false;
    return true;
  }

  // Puts the text at its referenced column, or next after rowLen when no column is named. With A
  // filled and C next, B is paid for as a gap of one and the row grows to three cells. Columns
  // past 16384 are dropped, and a second text for a column replaces the first.
  void place(std::string text) {
    size_t idx;
    if (hasRef) {
      idx = refCol == 0 ? rowLen : size_t(refCol - 1);
      if (refCol > 16384) return;
    } else {
      if (rowLen > 16383) return;
      idx = rowLen;
    }
    if (idx > 16383 || !stop.empty()) return;
    // Empty cells count as well, so that after an empty C1 a cell without a reference lands in D.
    rowLen = std::max(rowLen, idx + 1);
    // An empty cell past the last one with text is only counted: it is dropped with the row's end.
    if (text.empty()) {
      // A repeated reference with no text empties the cell set before.
      if (idx < row.size()) row[idx].clear();
      return;
    }
    if (!lim->text(text.size(), stop)) return;
    if (row.size() <= idx) {
      if (idx > row.size() && !lim->expand(idx - row.size(), "gaps before far columns", stop)) return;
      row.resize(idx + 1);
    }
    row[idx] = std::move(text);
  }
};

}  // namespace

Result<std::vector<dSheet>> readXLSX(const convCtx& ctx, const std::string& path) {
  auto z = dxZip::open(path);
  if (!z) {
    // A password-protected workbook is an OLE container and not a ZIP file, so a failed open is
    // checked for that before the file is called invalid.
    if (auto locked = oleLockedMessage(path, "xlsx")) return fail(*locked);
    return fail(errorf("not a valid xlsx file: %w", z.error()));
  }
  dWorkbookLimits lim(d_fileBytes(path));
  auto tooLarge = [](const Error& e) { return e.text() == errWorkbookUnpack().text(); };
  workbookH wb;
  auto wbFound = d_zipParse(*z, "xl/workbook.xml", lim, wb);
  // The size limit is passed on as it is, since such a workbook is not an invalid one.
  if (!wbFound && tooLarge(wbFound.error())) return std::unexpected(wbFound.error());
  if (!wbFound) return fail(errorf("not a valid xlsx file: %w", wbFound.error()));
  if (!*wbFound) return fail(errorf("not a valid xlsx file: %w", Error("file does not exist")));

  // The relationships and shared strings as far as they read; a broken part keeps what came before.
  relsH rels;
  if (auto b = d_zipParse(*z, "xl/_rels/workbook.xml.rels", lim, rels); !b && tooLarge(b.error()))
    return std::unexpected(b.error());
  sharedH shared;
  shared.lim = &lim;
  // A spent expansion budget ends the read too; going on would leave cells empty whose strings
  // were not read.
  if (auto b = d_zipParse(*z, "xl/sharedStrings.xml", lim, shared); !b && (tooLarge(b.error()) || !shared.stop.empty()))
    return std::unexpected(b.error());
  stylesH styles;
  if (auto b = d_zipParse(*z, "xl/styles.xml", lim, styles); !b && tooLarge(b.error())) return std::unexpected(b.error());
  std::vector<bool> dateFlags;
  // Worked out once per style, so that a cell needs only a lookup. Formats 0, 14 and a custom 164
  // with a date code give false, true, true.
  for (int64_t id : styles.xfFmt) {
    auto c = styles.customDate.find(id);
    dateFlags.push_back(isDateNumFmt(id) || (c != styles.customDate.end() && c->second));
  }
  bool header = ctx.Opts.Bool("header", true);
  std::vector<dSheet> out;
  for (size_t j = 0; j < wb.sheets.size(); ++j) {
    std::string part;
    if (auto t = rels.targets.find(wb.sheets[j].rid); t != rels.targets.end() && !t->second.empty()) part = t->second;
    // Without a usable relationship the part is guessed from the position: the first sheet is
    // sheet1.xml.
    if (part.empty()) part = sfmt("xl/worksheets/sheet%d.xml", j + 1);
    sheetH sh;
    sh.shared = &shared;
    sh.dateFlags = &dateFlags;
    sh.date1904 = wb.date1904;
    sh.lim = &lim;
    auto found = d_zipParse(*z, part, lim, sh);
    // A broken sheet fails the whole read, unlike broken relationships or styles; a sheet whose
    // part is absent is passed over.
    if (!found) return std::unexpected(found.error());
    if (!*found) continue;
    dSheet s;
    auto ok = sheetFromRows(wb.sheets[j].name, std::move(sh.rows), header, s);
    if (!ok) return std::unexpected(ok.error());
    s.Unvalued = sh.unvalued;
    // sheetFromRows may succeed and still give false, and that sheet is left out. If none remains,
    // the read ends with errNoData.
    if (*ok) out.push_back(std::move(s));
  }
  if (out.empty()) return fail(errNoData());
  return out;
}

}  // namespace mq
