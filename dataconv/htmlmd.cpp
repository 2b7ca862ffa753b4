#include "dataconv/htmlmd.h"

#include <cmark-gfm.h>
#include <re2/re2.h>

#include "base/format.h"
#include "base/path.h"
#include "base/str.h"
#include "dataconv/csvio.h"
#include "dataconv/output.h"
#include "dataconv/sheet.h"
#include "docmodel/html_markdown_text.h"
#include "docmodel/html_tree.h"
#include "docmodel/markdown_render.h"

namespace mq {

namespace {

constexpr char kBreak = '\x01';
// The least of a page parsed at once when it is cut into pieces.
constexpr size_t kHtmlTablePieceBytes = size_t(256) << 10;

const RE2& spaceRe() {
  static const RE2 re("[ \\t\\r\\n\\f\\x{a0}]+");
  return re;
}
const RE2& markerRe() {
  static const RE2 re(" ?\\x01 ?");
  return re;
}

// Elements whose content a page never shows.
bool hidden(const HtmlNode* n) {
  return n->type == HtmlNode::Element && (n->name == "script" || n->name == "style" || n->name == "template");
}

// A cell's text as the page shows it: a line break at each <br> and after each paragraph, list item
// and division; white space runs one blank; the text of a table inside it runs on without a break.
std::string cellText(const HtmlNode* cell) {
  std::string raw;
  // Each node, and a second time (closing) for the elements that end a line.
  std::vector<std::pair<const HtmlNode*, bool>> st = {{cell, false}};
  while (!st.empty()) {
    auto [n, closing] = st.back();
    st.pop_back();
    if (closing) {
      raw += kBreak;
      continue;
    }
    if (n->type == HtmlNode::Text) {
      raw += n->text;
      continue;
    }
    if (n->type != HtmlNode::Element || (n != cell && hidden(n))) continue;
    if (n->name == "br") raw += kBreak;
    if (n != cell && (n->name == "p" || n->name == "li" || n->name == "div")) st.push_back({n, true});
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) st.push_back({*it, false});
  }
  RE2::GlobalReplace(&raw, spaceRe(), " ");
  RE2::GlobalReplace(&raw, markerRe(), "\n");
  return std::string(dTrim(raw));
}

// The rows of a table, its own only: those of a table inside a cell are that cell's text.
dRows tableRows(const HtmlNode* table) {
  dRows rows;
  std::vector<std::string> row;
  auto addRow = [&](const HtmlNode* tr) {
    row.clear();
    for (const HtmlNode* c : tr->children)
      if (c->isElement("td") || c->isElement("th")) row.push_back(cellText(c));
    d_pushSheetRow(rows, row);
  };
  for (const HtmlNode* c : table->children) {
    if (c->isElement("tr")) {
      addRow(c);
    } else if (c->isElement("thead") || c->isElement("tbody") || c->isElement("tfoot")) {
      for (const HtmlNode* r : c->children)
        if (r->isElement("tr")) addRow(r);
    }
  }
  return rows;
}

}  // namespace

Error d_noTableIn(std::string_view what) { return Error(sfmt("no table found in %s", what)); }

Result<std::vector<dSheet>> parseHTMLTables(std::string_view s, bool header) {
  // The page as a browser builds it: what it shows as a table is one, and nothing else is. A big
  // page comes a piece at a time, cut by the parser after an element of the body's top level, so
  // only one piece's tree is held (a single table is one piece).
  std::vector<dSheet> sheets;
  int tables = 0;
  Status st;
  parseHtmlPieces(s, kHtmlTablePieceBytes, [](std::string_view) { return true; },
                  [&](std::string_view, HtmlTree& tree) {
                    std::vector<const HtmlNode*> open = {tree.root()};
                    while (!open.empty() && st) {
                      const HtmlNode* n = open.back();
                      open.pop_back();
                      if (n->type != HtmlNode::Element && n->type != HtmlNode::Document) continue;
                      if (hidden(n)) continue;
                      if (!n->isElement("table")) {
                        for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) open.push_back(*it);
                        continue;
                      }
                      // Every table at the top counts for the names, also one without data.
                      ++tables;
                      std::string name;
                      for (const HtmlNode* c : n->children)
                        if (c->isElement("caption")) {
                          name = std::string(dTrim(dxNodeText(c)));
                          break;
                        }
                      if (name.empty()) name = sfmt("Table %d", tables);
                      dSheet sh;
                      auto ok = sheetFromRows(std::move(name), tableRows(n), header, sh);
                      if (!ok) {
                        st = std::unexpected(ok.error());
                      } else if (*ok) {
                        sheets.push_back(std::move(sh));
                      }
                    }
                    return st.has_value();
                  });
  if (!st) return std::unexpected(st.error());
  if (sheets.empty()) return std::unexpected(d_noTableIn("the HTML"));
  return sheets;
}

namespace {

bool isType(cmark_node* n, std::string_view type) {
  const char* t = cmark_node_get_type_string(n);
  return t && type == t;
}

}  // namespace

Result<std::vector<dSheet>> parseMDTables(std::string_view md, bool header) {
  // The tables as the renderer finds them: none inside code, a heading names the table after it.
  std::vector<dSheet> sheets;
  Status st;
  bool parsed = withMarkdownTree(md, [&](cmark_node* doc) {
    std::string heading;
    cmark_iter* it = cmark_iter_new(doc);
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE && st;) {
      if (ev != CMARK_EVENT_ENTER) continue;
      cmark_node* n = cmark_iter_get_node(it);
      if (cmark_node_get_type(n) == CMARK_NODE_HEADING) {
        heading = std::string(dTrim(markdownNodeText(n, true)));
        continue;
      }
      if (!isType(n, "table")) continue;
      dRows recs;
      std::vector<std::string> row;
      for (cmark_node* r = cmark_node_first_child(n); r; r = cmark_node_next(r)) {
        row.clear();
        for (cmark_node* c = cmark_node_first_child(r); c; c = cmark_node_next(c))
          row.emplace_back(dTrim(markdownNodeText(c, true)));
        recs.push_back(row);
      }
      auto t = d_tableFromRecords(std::move(recs), true);
      if (!t) {
        st = std::unexpected(t.error());
        break;
      }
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
    }
    cmark_iter_free(it);
  });
  if (!st) return std::unexpected(st.error());
  if (!parsed) {
    if (std::string why = markdownTablesRefused(md); !why.empty()) return fail(why);
    return fail(Error("could not start the Markdown reader"));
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
  // What a reader would take for markup (an escape, code, emphasis, a link, a tag, a reference or
  // the cell's end) is escaped as in any Markdown text, so the cell reads back as it is; a line
  // break is the tag that the cell's line can hold.
  std::string out;
  size_t from = 0;
  for (;;) {
    const size_t nl = s.find('\n', from);
    out += mdEscapePlain(replaceAll(s.substr(from, nl == std::string_view::npos ? nl : nl - from), "\r", ""));
    if (nl == std::string_view::npos) return out;
    out += "<br>";
    from = nl + 1;
  }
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
