// What every spreadsheet-like table format shares: raw rows to a named table, canonical number text,
// which cells are number cells, valid unique sheet names, column widths and XML escaping.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dataconv/model.h"

namespace mq {

// Empty rows dropped, the rest through d_tableFromRecords; false when no row was left.
Result<bool> sheetFromRows(std::string name, dRows rows, bool header, dSheet& out);
Result<bool> sheetFromRows(std::string name, const std::vector<std::vector<std::string>>& rows, bool header,
                           dSheet& out);
// Appends a raw row as sheetFromRows keeps it: empty cells at its end dropped, an empty row left out.
void d_pushSheetRow(dRows& rows, const std::vector<std::string>& row);
std::string d_canonNumber(std::string_view s);
bool d_isSheetNumber(std::string_view s);
// Line breaks and control characters become blanks before the name is made unique.
std::string d_sheetName(std::string_view name, std::set<std::string>& used);
std::vector<double> d_colWidths(const dTable& t);
std::string d_xmlEsc(std::string_view s, bool attr);
// "A" for 0, "AA" for 26, "XFD" for 16,383.
std::string d_colLetters(size_t k);
// Code points in s.
size_t dCharCount(std::string_view s);
// The first n code points of s.
std::string_view dCutChars(std::string_view s, size_t n);
// Lower-case (Unicode) form, used for names compared without regard to case.
std::string dLower(std::string_view s);
// Line breaks and other control characters replaced by blanks.
std::string dNoControls(std::string_view s);

// d_xmlEsc into a writer, unchanged stretches copied whole. A character XML cannot hold (a control
// character, U+FFFE, U+FFFF, a byte that is no UTF-8) becomes U+FFFD, as in every other target.
template <class Sink>
inline void d_xmlEscTo(Sink& w, std::string_view s, bool attr) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t run = 0;  // start of the stretch copied unchanged
  auto flush = [&](size_t i) {
    if (i > run) w.put(s.substr(run, i - run));
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = p[i];
    const char* rep = nullptr;
    size_t len = 1;
    if (c < 0x80) {
      switch (c) {
        case '&': rep = "&amp;"; break;
        case '<': rep = "&lt;"; break;
        case '>': rep = "&gt;"; break;
        case '"': rep = attr ? "&quot;" : nullptr; break;
        case '\n': rep = attr ? "&#10;" : nullptr; break;
        case '\t': rep = attr ? "&#9;" : nullptr; break;
        case '\r': rep = "&#13;"; break;
        default: rep = c < 0x20 ? "\xEF\xBF\xBD" : nullptr;
      }
    } else {
      char32_t cp;
      len = dDecodeUTF8(p + i, s.size() - i, cp);
      if (!len) {
        len = 1;
        rep = "\xEF\xBF\xBD";
      } else if (cp == 0xFFFE || cp == 0xFFFF) {
        rep = "\xEF\xBF\xBD";
      }
    }
    if (rep) {
      flush(i);
      w.put(std::string_view(rep));
      run = i + len;
    }
    i += len;
  }
  flush(s.size());
}

}  // namespace mq
