#include "dataconv/htmlmd.h"

#include <re2/re2.h>

#include "base/format.h"
#include "base/path.h"
#include "base/str.h"
#include "dataconv/csvio.h"
#include "dataconv/output.h"
#include "dataconv/sheet.h"
#include "docmodel/html_entities.h"

namespace mq {

namespace {

constexpr char kBreak = '\x01';

const RE2& spaceRe() {
  static const RE2 re("[ \\t\\r\\n\\f\\x{a0}]+");
  return re;
}
const RE2& markerRe() {
  static const RE2 re(" ?\\x01 ?");
  return re;
}
const RE2& delimRe() {
  static const RE2 re("^\\s*\\|?\\s*:?-+:?\\s*(\\|\\s*:?-+:?\\s*)*\\|?\\s*$");
  return re;
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// The position of "</" + name (name in lower case) at or after from, ignoring case; npos when none.
size_t findClose(std::string_view s, std::string_view name, size_t from) {
  for (size_t i = s.find("</", from); i != std::string_view::npos; i = s.find("</", i + 1)) {
    if (i + 2 + name.size() > s.size()) return std::string_view::npos;
    bool eq = true;
    for (size_t k = 0; k < name.size() && eq; ++k) eq = lowerAscii(s[i + 2 + k]) == name[k];
    if (eq) return i;
  }
  return std::string_view::npos;
}

bool isTagBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct htmlScan {
  bool header;
  int depth = 0;
  bool inCell = false, inCaption = false;
  std::string cell, caption;
  std::vector<std::string> row;
  dRows rows;
  int closed = 0;
  std::vector<dSheet> sheets;

  Status finishCell() {
    std::string c = cell;
    RE2::GlobalReplace(&c, spaceRe(), " ");
    RE2::GlobalReplace(&c, markerRe(), "\n");
    row.emplace_back(dTrim(c));
    cell.clear();
    inCell = false;
    return {};
  }
  void finishRow() {
    d_pushSheetRow(rows, row);
    row.clear();
  }
};

}  // namespace

Error d_noTableIn(std::string_view what) { return Error(sfmt("no table found in %s", what)); }

Result<std::vector<dSheet>> parseHTMLTables(std::string_view s, bool header) {
  htmlScan st{header};
  size_t pos = 0;
  while (pos < s.size()) {
    size_t lt = s.find('<', pos);
    std::string_view text = s.substr(pos, lt == std::string_view::npos ? std::string_view::npos : lt - pos);
    if (!text.empty() && st.depth > 0 && (st.inCell || st.inCaption)) {
      std::string dec = htmlUnescape(text);
      (st.inCell ? st.cell : st.caption) += dec;
    }
    if (lt == std::string_view::npos) break;
    if (s.compare(lt, 4, "<!--") == 0) {
      size_t e = s.find("-->", lt);
      if (e == std::string_view::npos) break;
      pos = e + 3;
      continue;
    }
    size_t end = lt + 1;
    char q = 0;
    for (; end < s.size(); ++end) {
      char c = s[end];
      if (q) {
        if (c == q) q = 0;
      } else if (c == '"' || c == '\'') {
        q = c;
      } else if (c == '>') {
        break;
      }
    }
    std::string_view tag = s.substr(lt + 1, end - lt - 1);
    std::string_view tt = trimSpace(tag);
    bool closing = !tt.empty() && tt[0] == '/';
    std::string_view n = tag;
    while (!n.empty() && n.front() == '/') n.remove_prefix(1);
    while (!n.empty() && n.back() == '/') n.remove_suffix(1);
    n = trimSpace(n);
    size_t cut = 0;
    while (cut < n.size() && !isTagBlank(n[cut])) ++cut;
    std::string name = toLowerAscii(n.substr(0, cut));
    pos = end < s.size() ? end + 1 : s.size();
    if (!closing && (name == "script" || name == "style")) {
      size_t c = findClose(s, name, pos);
      if (c == std::string_view::npos) break;
      pos = c;
      continue;
    }
    if ((name == "td" || name == "th") && st.depth == 1) {
      if (st.inCell)
        if (auto r = st.finishCell(); !r) return std::unexpected(r.error());
      st.inCell = !closing;
    } else if (name == "tr" && st.depth == 1) {
      if (st.inCell)
        if (auto r = st.finishCell(); !r) return std::unexpected(r.error());
      st.finishRow();
    } else if (name == "br") {
      if (st.depth >= 1 && st.inCell) st.cell += kBreak;
    } else if ((name == "p" || name == "li" || name == "div") && closing) {
      if (st.depth >= 1 && st.inCell) st.cell += kBreak;
    } else if (name == "caption" && st.depth == 1) {
      st.inCaption = !closing;
    } else if (name == "table") {
      if (!closing) {
        if (st.depth == 0) {
          st.row.clear();
          st.rows.clear();
          st.caption.clear();
        }
        ++st.depth;
      } else if (st.depth == 1) {
        if (st.inCell)
          if (auto r = st.finishCell(); !r) return std::unexpected(r.error());
        st.finishRow();
        ++st.closed;
        std::string nm(dTrim(st.caption));
        if (nm.empty()) nm = sfmt("Table %d", st.closed);
        dSheet sh;
        auto ok = sheetFromRows(std::move(nm), std::move(st.rows), header, sh);
        if (!ok) return std::unexpected(ok.error());
        if (*ok) st.sheets.push_back(std::move(sh));
        st.rows.clear();
        st.inCaption = false;
        st.depth = 0;
      } else if (st.depth > 1) {
        --st.depth;
      }
    }
  }
  if (st.sheets.empty()) return std::unexpected(d_noTableIn("the HTML"));
  return std::move(st.sheets);
}

namespace {

bool asciiPunct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// The length of a character reference at s[i] == '&' as Markdown takes it ("&amp;", "&#233;",
// "&#xE9;", always with its ";"), its characters in text; 0 when there is none.
size_t mdReference(std::string_view s, size_t i, std::string* text) {
  size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) ++j;
    size_t from = j;
    uint32_t v = 0;
    while (j < s.size() && j - from < (hex ? 6u : 7u)) {
      char c = s[j];
      int d = c >= '0' && c <= '9' ? c - '0' : -1;
      if (hex && d < 0) d = c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) break;
      v = v * (hex ? 16 : 10) + uint32_t(d);
      ++j;
    }
    if (j == from || j >= s.size() || s[j] != ';') return 0;
    if (text) {
      text->clear();
      utf8Append(*text, v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF) ? char32_t(0xFFFD) : char32_t(v));
    }
    return j + 1 - i;
  }
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  while (j < s.size() && j - i <= 32 && alnum(s[j])) ++j;
  if (j == i + 1 || j >= s.size() || s[j] != ';') return 0;
  std::string_view hit = htmlNamedReference(s.substr(i + 1, j - i));
  if (hit.empty()) return 0;
  if (text) text->assign(hit);
  return j + 1 - i;
}

// The length of a line-break tag at s[i] == '<' ("<br>", "<BR/>", "<br />"); 0 when there is none.
size_t brTag(std::string_view s, size_t i) {
  if (i + 3 >= s.size() || (s[i + 1] != 'b' && s[i + 1] != 'B') || (s[i + 2] != 'r' && s[i + 2] != 'R')) return 0;
  size_t j = i + 3;
  while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r' || s[j] == '\f')) ++j;
  if (j < s.size() && s[j] == '/') ++j;
  return j < s.size() && s[j] == '>' ? j + 1 - i : 0;
}

// The closing run of n backticks for a code span opened before from, or npos.
size_t codeSpanEnd(std::string_view s, size_t from, size_t n) {
  for (size_t i = s.find('`', from); i != std::string_view::npos; i = s.find('`', i)) {
    size_t k = i;
    while (k < s.size() && s[k] == '`') ++k;
    if (k - i == n) return i;
    i = k;
  }
  return std::string_view::npos;
}

// A cell as Markdown reads it: outside code spans, backslash escapes and character references give
// their characters and a "<br>" tag a line break; white space at both ends is removed, but not what
// a reference gives.
std::string mdCellText(std::string_view raw) {
  raw = dTrim(raw);
  std::string out, ref;
  out.reserve(raw.size());
  size_t solidFrom = std::string::npos, solidTo = 0;  // the output past blanks and breaks at its ends
  auto solid = [&](size_t from) {
    if (solidFrom == std::string::npos) solidFrom = from;
    solidTo = out.size();
  };
  for (size_t i = 0; i < raw.size();) {
    char c = raw[i];
    size_t at = out.size();
    if (c == '\\' && i + 1 < raw.size() && asciiPunct(raw[i + 1])) {
      out += raw[i + 1];
      i += 2;
      solid(at);
    } else if (c == '&' && mdReference(raw, i, &ref)) {
      i += mdReference(raw, i, nullptr);
      out += ref;
      solid(at);
    } else if (c == '<' && brTag(raw, i)) {
      i += brTag(raw, i);
      out += '\n';
    } else if (c == '`') {
      size_t k = i;
      while (k < raw.size() && raw[k] == '`') ++k;
      size_t end = codeSpanEnd(raw, k, k - i);
      // A code span is taken as written, its backticks too; an unmatched run is text.
      size_t stop = end == std::string_view::npos ? k : end + (k - i);
      out.append(raw.substr(i, stop - i));
      i = stop;
      solid(at);
    } else {
      char32_t cp = static_cast<unsigned char>(c);
      size_t l = 1;
      if (cp >= 0x80) {
        l = dDecodeUTF8(reinterpret_cast<const unsigned char*>(raw.data() + i), raw.size() - i, cp);
        if (!l) l = 1;
      }
      out.append(raw.substr(i, l));
      i += l;
      if (!dIsSpace(cp)) solid(at);
    }
  }
  if (solidFrom == std::string::npos) return {};
  return out.substr(solidFrom, solidTo - solidFrom);
}

}  // namespace

std::vector<std::string> d_splitMDRow(std::string_view line) {
  line = dTrim(line);
  if (!line.empty() && line[0] == '|') line.remove_prefix(1);
  std::vector<std::string> cells;
  std::string cur;
  bool ended = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
      cur += '|';
      ++i;
    } else if (line[i] == '|') {
      cells.push_back(std::move(cur));
      cur.clear();
      ended = true;
    } else {
      cur += line[i];
    }
  }
  if (!dTrim(cur).empty() || !ended) cells.push_back(std::move(cur));
  for (auto& c : cells) c = mdCellText(c);
  return cells;
}

Result<std::vector<dSheet>> parseMDTables(std::string_view md, bool header) {
  std::string text = replaceAll(md, "\r\n", "\n");
  std::vector<std::string_view> lines;
  for (size_t p = 0;;) {
    size_t nl = text.find('\n', p);
    lines.push_back(std::string_view(text).substr(p, nl == std::string::npos ? std::string::npos : nl - p));
    if (nl == std::string::npos) break;
    p = nl + 1;
  }
  bool fence = false;
  std::string heading;
  std::vector<dSheet> sheets;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = dTrim(lines[i]);
    if (l.substr(0, 3) == "```" || l.substr(0, 3) == "~~~") {
      fence = !fence;
      continue;
    }
    if (fence) continue;
    if (!l.empty() && l[0] == '#') {
      size_t k = l.find_first_not_of('#');
      heading = k == std::string_view::npos ? std::string() : std::string(dTrim(l.substr(k)));
      continue;
    }
    if (l.find('|') == std::string_view::npos || i + 1 >= lines.size()) continue;
    std::string_view next = lines[i + 1];
    if (next.find('-') == std::string_view::npos || !RE2::FullMatch(next, delimRe())) continue;
    dRows recs;
    recs.push_back(d_splitMDRow(l));
    size_t j = i + 2;
    for (; j < lines.size(); ++j) {
      std::string_view r = dTrim(lines[j]);
      if (r.empty() || r.find('|') == std::string_view::npos) break;
      recs.push_back(d_splitMDRow(r));
    }
    auto t = d_tableFromRecords(std::move(recs), true);
    if (!t) return std::unexpected(t.error());
    if (!header) {
      dRows withHeader;
      withHeader.push_back(t->Header);
      for (auto r : t->Rows) withHeader.push_back(r);
      t->Rows = std::move(withHeader);
      for (size_t c = 0; c < t->Header.size(); ++c) t->Header[c] = "col" + std::to_string(c + 1);
    }
    std::string name = heading.empty() ? sfmt("Table %d", sheets.size() + 1) : heading;
    heading.clear();
    sheets.push_back({std::move(name), std::move(*t)});
    i = j - 1;  // the line that ended the table is examined next
  }
  if (sheets.empty()) return std::unexpected(d_noTableIn("the Markdown"));
  return sheets;
}

namespace {

void htmlEsc(outFile& w, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': w.put("&amp;"); break;
      case '<': w.put("&lt;"); break;
      case '>': w.put("&gt;"); break;
      case '\'': w.put("&#39;"); break;
      case '"': w.put("&#34;"); break;
      default: w.put(c);
    }
  }
}

// The output's own name (a part is written under it too).
std::string baseTitle(const std::string& path) {
  std::string b = baseName(path);
  size_t dot = b.rfind('.');
  return dot == std::string::npos ? b : b.substr(0, dot);
}

}  // namespace

std::string d_htmlCell(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      case '\n': out += "<br>"; break;
      default: out += c;
    }
  }
  return out;
}

Status writeHTMLTables(const convCtx& ctx, const std::string& path, const std::vector<dSheet>& sheets) {
  outFile w;
  if (auto st = w.open(path, &ctx); !st) return st;
  w.put("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>");
  htmlEsc(w, baseTitle(path));
  w.put("</title>\n<style>body{font-family:Segoe UI,Arial,sans-serif;margin:24px}table{border-collapse:collapse}"
        "th,td{border:1px solid #ccc;padding:4px 10px;text-align:left;vertical-align:top}th{background:#f2f2f2}"
        "caption{font-weight:bold;text-align:left;padding:6px 0}</style>\n</head>\n<body>\n");
  for (auto& sh : sheets) {
    w.put("<table>\n");
    if (sheets.size() > 1) {
      w.put("<caption>");
      htmlEsc(w, sh.Name);
      w.put("</caption>\n");
    }
    w.put("<thead><tr>");
    for (auto& h : sh.T.Header) {
      w.put("<th>");
      w.put(d_htmlCell(h));
      w.put("</th>");
    }
    w.put("</tr></thead>\n<tbody>\n");
    for (auto r : sh.T.Rows) {
      // A failed write (a full disk, the output limit) ends the rows: nothing more can reach the file.
      if (!w.ok()) break;
      w.put("<tr>");
      for (size_t c = 0; c < sh.T.Header.size(); ++c) {
        w.put("<td>");
        w.put(d_htmlCell(dTable::cell(r, c)));
        w.put("</td>");
      }
      w.put("</tr>\n");
    }
    w.put("</tbody>\n</table>\n");
  }
  w.put("</body>\n</html>\n");
  return w.close();
}

std::string d_mdCell(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n') {
      out += "<br>";
    } else if (c == '\r') {
      continue;
    } else if ((c == '\\' && i + 1 < s.size() && asciiPunct(s[i + 1])) || c == '`' ||
               (c == '&' && mdReference(s, i, nullptr)) || (c == '<' && brTag(s, i))) {
      // What a reader would take for an escape, a code span, a reference or a line break is
      // escaped, so that the cell reads back as it is.
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

Status writeMDTables(const convCtx& ctx, const std::string& path, const std::vector<dSheet>& sheets) {
  outFile w;
  if (auto st = w.open(path, &ctx); !st) return st;
  auto line = [&](auto cellOf, size_t n) {
    w.put('|');
    for (size_t c = 0; c < n; ++c) {
      w.put(' ');
      w.put(d_mdCell(cellOf(c)));
      w.put(" |");
    }
    w.put('\n');
  };
  for (size_t i = 0; i < sheets.size(); ++i) {
    auto& sh = sheets[i];
    if (i) w.put('\n');
    if (sheets.size() > 1) {
      // A heading is one line: a name with line breaks must not start another.
      w.put("## ");
      w.put(dNoControls(sh.Name));
      w.put("\n\n");
    }
    size_t n = sh.T.Header.size();
    line([&](size_t c) { return std::string_view(sh.T.Header[c]); }, n);
    w.put('|');
    for (size_t c = 0; c < n; ++c) w.put(" --- |");
    w.put('\n');
    for (auto r : sh.T.Rows) {
      if (!w.ok()) break;
      line([&](size_t c) { return dTable::cell(r, c); }, n);
    }
  }
  return w.close();
}

}  // namespace mq
