/*
 * Writes sheets as an OpenDocument spreadsheet and reads such a file back into sheets. The writer
 * works out the shared column styles first, because they precede the tables in content.xml, then
 * streams header and rows into the zip entry. The reader drives a handler over content.xml that
 * gathers text into a cell, cells into a row and rows into a table, and turns each outermost table
 * into a sheet when it closes. Repeat counts can make a small file expand hugely, so they are
 * capped and charged to the shared limits before anything is copied.
 */
#include "dataconv/ods.h"

#include <charconv>
#include <map>
#include <set>

#include "base/format.h"
#include "base/str.h"
#include "convcore/converter.h"
#include "base/xml_strict.h"
#include "base/zip.h"
#include "dataconv/sheet.h"
#include "dataconv/xlsx.h"

namespace mq {

namespace {

constexpr std::string_view kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr std::string_view kMime = "application/vnd.oasis.opendocument.spreadsheet";

// XML readers of this format collapse runs of white space, so extra spaces need an element with a
// count; a count of one may be left out, and zero writes nothing.
void spaces(std::string& out, size_t n) {
  if (n == 1) {
    out += "<text:s/>";
  } else if (n > 1) {
    out += "<text:s text:c=\"" + std::to_string(n) + "\"/>";
  }
}

}  // namespace

// Each line becomes a paragraph, so empty text still gives one empty paragraph. Within a line the
// first space after other text stays plain and the further ones are counted: "a  b" gives a, a
// plain space, one space element, b.
std::string d_odsText(std::string_view s) {
  std::string text;
  for (char c : s)
    if (c != '\r') text += c;
  std::string out;
  size_t p = 0;
  for (;;) {
    size_t nl = text.find('\n', p);
    std::string_view line = std::string_view(text).substr(p, nl == std::string::npos ? std::string::npos : nl - p);
    out += "<text:p>";
    size_t pending = 0;
    // True at the start of a line and after a space: a space met then would be collapsed, so it
    // goes to pending instead.
    bool after = true;
    size_t run = 0;
    // Escapes the plain stretch from run up to i in one go; whoever handles a character specially
    // must then move run past it.
    auto flushRun = [&](size_t i) {
      if (i > run) out += d_xmlEsc(line.substr(run, i - run), false);
    };
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (c == ' ') {
        flushRun(i);
        run = i + 1;
        if (after) {
          ++pending;
        } else {
          out += ' ';
        }
        after = true;
        continue;
      }
      // The counted spaces must go out before the character that ends them; run already points at
      // that character.
      if (pending) {
        spaces(out, pending);
        pending = 0;
      }
      if (c == '\t') {
        flushRun(i);
        run = i + 1;
        out += "<text:tab/>";
      }
      after = false;
    }
    flushRun(line.size());
    spaces(out, pending);
    out += "</text:p>";
    if (nl == std::string::npos) break;
    p = nl + 1;
  }
  return out;
}

Status writeODS(const convCtx& ctx, const std::string& path, const std::vector<dSheet>& sheets) {
  sheetZip z;
  if (auto st = z.open(path); !st) return st;
  // The format wants this entry first and stored without compression, so the file type can be
  // recognised from its leading bytes.
  if (auto st = z.add("mimetype", kMime, 0); !st) return st;
  std::string manifest =
      std::string(kDecl) +
      "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" "
      "manifest:version=\"1.2\"><manifest:file-entry manifest:full-path=\"/\" manifest:version=\"1.2\" "
      "manifest:media-type=\"application/vnd.oasis.opendocument.spreadsheet\"/><manifest:file-entry "
      "manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/></manifest:manifest>";
  if (auto st = z.add("META-INF/manifest.xml", manifest, 8); !st) return st;

  // Column styles first: equal widths share one style across the whole file.
  std::map<std::string, std::string> styleOf;
  std::vector<std::string> order;
  std::vector<std::vector<std::string>> colStyles(sheets.size());
  for (size_t i = 0; i < sheets.size(); ++i) {
    for (double w : d_colWidths(sheets[i].T)) {
      char buf[64];
      // Rounding to two decimals is what lets nearby widths share a style: 10 and 10.01 both give
      // "1.90cm".
      auto r = std::to_chars(buf, buf + sizeof buf, w * 0.19, std::chars_format::fixed, 2);
      std::string text = std::string(buf, r.ptr) + "cm";
      auto it = styleOf.find(text);
      if (it == styleOf.end()) {
        it = styleOf.emplace(text, "co" + std::to_string(order.size() + 1)).first;
        order.push_back(text);
      }
      colStyles[i].push_back(it->second);
    }
  }
  // A cell's text is written at most twice (value and paragraph); a character grows at most to
  // "<text:tab/>" or "<text:s/>" plus a paragraph per line.
  uint64_t bound = 8192 + order.size() * 256;
  for (size_t i = 0; i < sheets.size(); ++i) bound += d_tableBound(sheets[i].T, 24, 160) + sheets[i].Name.size() * 6;
  if (auto st = z.begin("content.xml", bound); !st) return st;
  z.put(kDecl);
  z.put("<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
        "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
        "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
        "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" "
        "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" office:version=\"1.2\">"
        "<office:automatic-styles><style:style style:name=\"hd\" style:family=\"table-cell\"><style:text-properties "
        "fo:font-weight=\"bold\" style:font-weight-asian=\"bold\" style:font-weight-complex=\"bold\"/></style:style>");
  // Walks order, not the map, whose keys sort as text, so the styles come out as co1, co2 and so
  // on.
  for (auto& text : order)
    z.put("<style:style style:name=\"" + styleOf[text] +
          "\" style:family=\"table-column\"><style:table-column-properties style:column-width=\"" + text +
          "\"/></style:style>");
  z.put("</office:automatic-styles><office:body><office:spreadsheet>");
  std::set<std::string> used;
  for (size_t i = 0; i < sheets.size(); ++i) {
    // Cancelling is noticed between sheets, not within one, and returns before the archive is
    // finished.
    if (ctx.cancelled()) return fail(errDataCancelled());
    const dTable& t = sheets[i].T;
    z.put("<table:table table:name=\"");
    z.put(d_xmlEsc(d_sheetName(sheets[i].Name, used), true));
    z.put("\">");
    for (auto& s : colStyles[i]) z.put("<table:table-column table:style-name=\"" + s + "\"/>");
    z.put("<table:table-row>");
    for (auto& h : t.Header) {
      if (h.empty()) {
        z.put("<table:table-cell/>");
        continue;
      }
      z.put("<table:table-cell table:style-name=\"hd\" office:value-type=\"string\">");
      z.put(d_odsText(h));
      z.put("</table:table-cell>");
    }
    z.put("</table:table-row>");
    for (auto r : t.Rows) {
      z.put("<table:table-row>");
      // Every row is written to the header's width: short rows get empty cells, and cells past the
      // header would be left out, so the header must be as wide as the widest row, as normalize()
      // leaves it.
      for (size_t c = 0; c < t.Header.size(); ++c) {
        std::string_view v = dTable::cell(r, c);
        if (v.empty()) {
          z.put("<table:table-cell/>");
        } else if (d_isSheetNumber(v)) {
          z.put("<table:table-cell office:value-type=\"float\" office:value=\"");
          z.put(v);
          z.put("\"><text:p>");
          z.put(v);
          z.put("</text:p></table:table-cell>");
        } else {
          z.put("<table:table-cell office:value-type=\"string\">");
          z.put(d_odsText(v));
          z.put("</table:table-cell>");
        }
      }
      z.put("</table:table-row>");
    }
    z.put("</table:table>");
  }
  z.put("</office:spreadsheet></office:body></office:document-content>");
  if (auto st = z.end(); !st) return st;
  return z.finish();
}

namespace {

// A missing, unreadable or smaller count reads as 1. There is no upper cap here; end() limits
// cells and rows separately.
int64_t repeatAttr(const char* v) {
  if (!v) return 1;
  auto n = parseInt(v);
  return n && *n >= 2 ? *n : 1;
}

// The innermost open level takes each event: cell first, then row, then table. Counting open
// elements lets end() tell a cell's own closing tag from one nested in it.
struct contentH : StrictXmlHandler {
  bool header = true;
  // Not owned; it must be set before parsing starts and outlive it.
  dWorkbookLimits* lim;
  // Tables open outside any row; only rows at depth 1 are read, so a table nested directly in
  // another adds none.
  int depth = 0;
  std::string name;
  dRows rows;
  std::vector<dSheet> sheets;
  // The row being read.
  bool inRow = false;
  int rowOther = 0;  // elements open in the row outside any cell
  int64_t rowRepeat = 1;
  std::vector<std::string> row;  // up to its last cell with text
  uint64_t pendingEmpty = 0;     // empty cells after it: they count only when text follows
  // The cell being read.
  int cellDepth = 0;
  int64_t colRepeat = 1;
  std::string vtype, value, dateValue, timeValue, stringValue, boolValue, buf;
  bool hasBool = false, hasDate = false, firstP = true;

  void start(std::string_view n, const StrictXmlAttrs& a) override {
    if (cellDepth) {
      ++cellDepth;
      if (n == "p") {
        // The newline goes between paragraphs only, undoing what d_odsText does with lines.
        if (!firstP) buf += '\n';
        firstP = false;
      } else if (n == "s") {
        const char* c = a.get("c");
        auto k = c ? parseInt(c) : std::nullopt;
        int64_t count = k && *k >= 1 ? *k : 1;
        // Charged before the append, since a few bytes of attribute can ask for a huge run of
        // spaces.
        if (!stop.empty() || !lim->expand(uint64_t(count), "repeated spaces", stop)) return;
        buf.append(size_t(count), ' ');
      } else if (n == "tab") {
        buf += '\t';
      } else if (n == "line-break") {
        buf += '\n';
      }
      return;
    }
    if (inRow) {
      // Anything inside a foreign element of the row is skipped until that element closes, cells
      // included.
      if (rowOther) {
        ++rowOther;
      } else if (n == "table-cell" || n == "covered-table-cell") {
        // A cell covered by a merge is read like any other, which keeps the cells after it in
        // their columns.
        cellDepth = 1;
        colRepeat = repeatAttr(a.get("number-columns-repeated"));
        const char* vt = a.get("value-type");
        vtype = vt ? vt : "";
        // The attributes are copied because the value is chosen only in end(), once the cell's
        // text is complete.
        auto get = [&](const char* k) {
          const char* v = a.get(k);
          return std::string(v ? v : "");
        };
        value = get("value");
        dateValue = get("date-value");
        hasDate = a.get("date-value") != nullptr;
        timeValue = get("time-value");
        stringValue = get("string-value");
        boolValue = get("boolean-value");
        hasBool = a.get("boolean-value") != nullptr;
        buf.clear();
        firstP = true;
      } else {
        rowOther = 1;
      }
      return;
    }
    if (n == "table") {
      if (depth == 0) {
        const char* nm = a.get("name");
        name = nm ? nm : "";
        rows.clear();
      }
      ++depth;
    } else if (n == "table-row" && depth == 1) {
      // Only the table depth is checked, not the parent, so rows inside a grouping element are
      // read too.
      inRow = true;
      rowRepeat = repeatAttr(a.get("number-rows-repeated"));
      row.clear();
      pendingEmpty = 0;
    }
  }

  // Chooses between the typed attribute and the displayed text: numbers fall back to the text when
  // the attribute is empty, strings do the reverse, and untyped cells use the text.
  std::string cellValue() {
    if (vtype == "float" || vtype == "currency" || vtype == "percentage")
      return value.empty() ? buf : d_canonNumber(value);
    if (vtype == "date") {
      std::string d = dateValue;
      // A midnight time is dropped: "2024-05-01T00:00:00" becomes "2024-05-01"; other times stay.
      if (d.size() > 8 && d.ends_with("T00:00:00")) d.resize(d.size() - 9);
      return d;
    }
    if (vtype == "time") {
      std::string t = timeValue;
      // The duration "PT12H30M05S" becomes "12:30:05".
      if (t.starts_with("PT")) t = t.substr(2);
      std::string out;
      for (char c : t) {
        if (c == 'H' || c == 'M') {
          out += ':';
        } else if (c != 'S') {
          out += c;
        }
      }
      return out;
    }
    if (vtype == "string") return !stringValue.empty() && buf.empty() ? stringValue : buf;
    if (vtype == "boolean") return boolValue;
    return buf;
  }

  void end(std::string_view n) override {
    if (cellDepth) {
      if (--cellDepth) return;
      if (!stop.empty()) return;
      std::string v = cellValue();
      // Text repeats at most 1024 times. An empty run of 2 to 255 counts in full; a longer one
      // counts as a single cell.
      int64_t copies = !v.empty() ? std::min<int64_t>(colRepeat, 1024) : (colRepeat >= 2 && colRepeat <= 255 ? colRepeat : 1);
      if (v.empty()) {
        pendingEmpty += uint64_t(copies);
        return;
      }
      // Every cell made beyond those the file writes out spends the expansion budget, at what it
      // costs to hold and write.
      uint64_t made = pendingEmpty + uint64_t(copies);
      // With three pending empties and "ab" four times, made is 7 and written is 2, so the charge
      // is 5 * 16 + 3 * 2 = 86.
      uint64_t written = std::min<uint64_t>(pendingEmpty, 1) + 1;
      if (!lim->text(uint64_t(copies) * v.size(), stop)) return;
      if (made > written && !lim->expand((made - written) * 16 + uint64_t(copies - 1) * v.size(), "repeated cells", stop))
        return;
      // Both charges have passed by now; the held empties go in first so the text lands in its own
      // column.
      row.resize(row.size() + pendingEmpty);
      pendingEmpty = 0;
      for (int64_t i = 1; i < copies; ++i) row.push_back(v);
      row.push_back(std::move(v));
      return;
    }
    if (inRow) {
      if (rowOther) {
        --rowOther;
        return;
      }
      if (n != "table-row") return;
      inRow = false;
      // A row with no text, however often it repeats, costs nothing.
      if (row.empty() || !stop.empty()) return;
      int64_t times = std::min<int64_t>(rowRepeat, 1000);
      uint64_t rowBytes = 0;
      for (auto& c : row) rowBytes += c.size();
      // Only the extra copies are charged: a row of two cells and 10 bytes, three times, costs 2 *
      // (10 + 32) = 84.
      if (times > 1 && !lim->expand(uint64_t(times - 1) * (rowBytes + 16 * row.size()), "repeated rows", stop)) return;
      d_pushSheetRow(rows, row);
      // Must directly follow the push, as it repeats whatever row is last.
      rows.repeatLast(size_t(times - 1));
      row.clear();
      return;
    }
    if (n == "table") {
      if (depth == 1) {
        dSheet s;
        auto ok = sheetFromRows(name, std::move(rows), header, s);
        // A moved-from dRows keeps its counters while its blocks are gone, so it is replaced
        // before reuse.
        rows = dRows();
        if (!ok) {
          stop = ok.error();
          return;
        }
        // A false result is no error: the table gave no sheet to keep.
        if (*ok) sheets.push_back(std::move(s));
      }
      if (depth >= 1) --depth;
    }
  }

  void text(std::string_view s) override {
    if (cellDepth) buf += s;
  }
};

}  // namespace

Result<std::vector<dSheet>> readODS(const convCtx& ctx, const std::string& path) {
  auto z = dxZip::open(path);
  if (!z) return fail(errorf("not a valid ods file: %w", z.error()));
  // A locked sheet's content is ciphertext: say so, not that its XML is broken.
  if (auto locked = odfLockedMessage(*z, "ods")) return fail(*locked);
  dWorkbookLimits lim(d_fileBytes(path));
  contentH h;
  h.lim = &lim;
  h.header = ctx.Opts.Bool("header", true);
  auto found = d_zipParse(*z, "content.xml", lim, h);
  if (!found) return std::unexpected(found.error());
  if (!*found) return fail(Error("not a valid ods file: content.xml missing"));
  if (h.sheets.empty()) return fail(errNoData());
  // The move is needed because a member is not moved implicitly, and copying sheets would pack
  // their rows anew.
  return std::move(h.sheets);
}

}  // namespace mq
