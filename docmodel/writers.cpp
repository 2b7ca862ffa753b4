/*
 * Turns the block and run model into an HTML page or into plain text. For a page, dxDocHTML joins
 * the output of dxBodyHTML and dxNotesHTML and wraps it with dxPageHTML; blocks and table cells
 * hand their runs to dxRunsHTML, which escapes text through dxEsc. The picture callback is passed
 * down unchanged through these layers, so the caller alone decides where a picture's address comes
 * from. Marks and notes find each other by ids built from the note's number, which is its index
 * plus one. The text side walks the same blocks in blocksText, with its own list numbering and
 * indentation.
 */
#include "docmodel/writers.h"

#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/str.h"
#include "docmodel/images.h"
#include "docmodel/links.h"

namespace mq {

// The dark rules stand before the light ones, so they need !important: without it the later
// a{color:#0b5fd4} would win over the dark link colour.
const std::string_view kDxPageStyle =
    ":root{color-scheme:light dark}\n"
    "body{font:17px/1.65 \"Segoe UI\",system-ui,-apple-system,\"Helvetica Neue\",Arial,sans-serif;"
    "max-width:46rem;margin:2.5rem auto;padding:0 1.25rem;color:#1f2328;background:#fff}\n"
    "@media (prefers-color-scheme:dark){body{color:#e6e6e6!important;background:#1b1b1d!important}"
    "a{color:#6cb0ff!important}pre,code,th{background:#2a2a2e!important}td,th{border-color:#444!important}"
    "blockquote{border-color:#555!important;color:#bbb!important}}\n"
    "h1,h2,h3,h4,h5,h6{line-height:1.25;margin:1.8em 0 .6em;font-weight:650}\n"
    "h1{font-size:2em;border-bottom:1px solid #d0d7de;padding-bottom:.3em}\n"
    "h2{font-size:1.5em;border-bottom:1px solid #d0d7de;padding-bottom:.25em}\n"
    "h3{font-size:1.25em}\n"
    "p,ul,ol,pre,table,blockquote{margin:0 0 1em}\n"
    "a{color:#0b5fd4}\n"
    "img{max-width:100%;height:auto}\n"
    "code{font:.9em Consolas,\"Cascadia Mono\",monospace;background:#f2f4f6;padding:.1em .3em;border-radius:3px}\n"
    "pre{background:#f2f4f6;padding:.8em 1em;overflow:auto;border-radius:6px}\n"
    "pre code{background:none;padding:0}\n"
    "blockquote{margin-left:0;padding:.1em 1em;border-left:4px solid #c8d0d8;color:#555}\n"
    "table{border-collapse:collapse;max-width:100%}\n"
    "td,th{border:1px solid #c8d0d8;padding:.4em .7em;vertical-align:top;text-align:left}\n"
    // A style rule beats the align attribute: alignment the document gives must still show.
    "td[align=center],th[align=center]{text-align:center}td[align=right],th[align=right]{text-align:right}\n"
    "th{background:#f2f4f6}\n"
    "hr{border:0;border-top:1px solid #d0d7de;margin:2em 0}\n"
    "li>ul,li>ol{margin:.2em 0}";

// Works byte by byte, which keeps UTF-8 intact, as the bytes of its longer sequences are never
// ASCII. Both quotes are replaced, so the result fits an attribute as well as text. Escape once: a
// second pass turns "&lt;" into "&amp;lt;".
std::string dxEsc(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// The title is plain text, escaped in dxPageHead; the body is copied as it is and must already be
// HTML.
std::string dxPageHTML(std::string_view title, std::string_view body) {
  std::string out = dxPageHead(title);
  out.reserve(out.size() + body.size() + kDxPageTail.size());
  out += body;
  out += kDxPageTail;
  return out;
}

std::string dxPageHead(std::string_view title) {
  // Trimming decides only whether the title is blank; a title with text keeps its outer spaces.
  std::string t = trimSpace(title).empty() ? std::string("Document") : std::string(title);
  std::string out;
  out.reserve(kDxPageStyle.size() + 300);
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"/>\n";
  out += "<title>" + dxEsc(t) + "</title>\n<style>\n";
  out += kDxPageStyle;
  out += "\n</style>\n</head>\n<body>\n";
  return out;
}

namespace {

// The id fnref and number is where the note's way back leads, and the href names the id
// dxNotesHTML gives the note; change them together.
std::string markHTML(int n) {
  return sfmt("<sup><a href=\"#fn%d\" id=\"fnref%d\" role=\"doc-noteref\">%d</a></sup>", n, n, n);
}

// Code is its plain text, where a note's mark keeps its place.
std::string codeHTML(const std::vector<dxRun>& runs) {
  std::string out;
  for (const dxRun& r : runs) {
    // Note numbers start at 1, so 0 means the run is no mark. Bold, links and the like are dropped
    // here, and a break is a bare newline, which pre shows as it is.
    if (r.Note) out += markHTML(r.Note);
    else if (r.Br) out += "\n";
    else out += dxEsc(r.Img ? r.Img->Alt : r.Text);
  }
  return out;
}

void textRunHTML(std::string& out, const dxRun& r) {
  // Escaping comes first: done later, it would also escape the "&#9;" and "<br/>" put in here.
  std::string inner = replaceAll(replaceAll(dxEsc(r.Text), "\t", "&#9;"), "\n", "<br/>\n");
  // Each step wraps the one before, so code is innermost and strong outermost: bold italic x gives
  // <strong><em>x</em></strong>.
  if (r.Code) inner = "<code>" + inner + "</code>";
  if (r.S) inner = "<del>" + inner + "</del>";
  if (r.U) inner = "<u>" + inner + "</u>";
  if (r.I) inner = "<em>" + inner + "</em>";
  if (r.B) inner = "<strong>" + inner + "</strong>";
  out += inner;
}

}  // namespace

std::string dxRunsHTML(const std::vector<dxRun>& runs, const dxImgSrcFn& src) {
  std::string out;
  size_t i = 0;
  while (i < runs.size()) {
    // Neighbouring runs with the same address form one group i to j and share a single anchor, so
    // a link partly in bold stays one link. Runs without an address group in the same way, with no
    // anchor. The run at i matches itself, so the loop moves on each time.
    size_t j = i;
    while (j < runs.size() && runs[j].Link == runs[i].Link) ++j;
    // A script address is never written as a link.
    bool linked = !runs[i].Link.empty() && !dxScriptLink(runs[i].Link);
    if (linked) out += "<a href=\"" + dxEsc(runs[i].Link) + "\">";
    for (size_t k = i; k < j; ++k) {
      const dxRun& r = runs[k];
      if (r.Br) {
        out += "<br/>";
      } else if (r.Note) {
        out += markHTML(r.Note);
      } else if (r.Img) {
        // An empty callback is allowed and counts as no address, which leaves the alternative
        // text.
        std::string s = src ? src(*r.Img) : std::string();
        if (!s.empty()) out += "<img src=\"" + dxEsc(s) + "\" alt=\"" + dxEsc(r.Img->Alt) + "\"/>";
        else out += dxEsc(r.Img->Alt);
      } else {
        textRunHTML(out, r);
      }
    }
    if (linked) out += "</a>";
    i = j;
  }
  return out;
}

void dxTableHTML(std::string& out, const dxImgSrcFn& src, const dxBlock& table) {
  // One head cell anywhere means the table states its own heads. With none at all, the first row
  // is taken as the head row.
  bool anyHead = false;
  for (const auto& row : table.Rows)
    for (const auto& c : row) anyHead = anyHead || c.Head;
  out += "<table>\n";
  for (size_t r = 0; r < table.Rows.size(); ++r) {
    out += "<tr>";
    for (const dxCell& c : table.Rows[r]) {
      if (c.Head || (!anyHead && r == 0)) {
        // Browsers show th in bold already, so the bold flag is cleared, on a copy because the
        // table is const.
        std::vector<dxRun> runs = c.Runs;
        for (auto& run : runs) run.B = false;
        out += "<th>" + dxRunsHTML(runs, src) + "</th>";
      } else {
        out += "<td>" + dxRunsHTML(c.Runs, src) + "</td>";
      }
    }
    out += "</tr>\n";
  }
  out += "</table>\n";
}

std::string dxBodyHTML(const std::vector<dxBlock>& blocks, const dxImgSrcFn& src, const std::vector<std::string>* ids) {
  // The span is made explicitly: passing the vector itself would pick this same overload and
  // recurse without end.
  return dxBodyHTML(std::span<const dxBlock>(blocks), src, ids);
}

std::string dxBodyHTML(std::span<const dxBlock> blocks, const dxImgSrcFn& src, const std::vector<std::string>* ids) {
  // One open list. An item's li stays open after its text, since a deeper list has to stand inside
  // it; liOpen records that the closing tag is still owed.
  struct List {
    bool ordered;
    bool liOpen;
    int id;
  };
  // The open lists, outermost first; quote below counts the open blockquotes. Lists are opened
  // inside quotes, so they have to be closed before the quote depth changes.
  std::vector<List> lists;
  int quote = 0;
  std::string out;
  // Needs at least one open list, as it reads and removes the last.
  auto closeList = [&] {
    if (lists.back().liOpen) out += "</li>";
    out += lists.back().ordered ? "</ol>\n" : "</ul>\n";
    lists.pop_back();
  };
  for (size_t i = 0; i < blocks.size(); ++i) {
    const dxBlock& b = blocks[i];
    const std::string none;
    const std::string& names = ids && i < ids->size() ? (*ids)[i] : none;
    bool li = b.Kind == "li";
    if (!li)
      while (!lists.empty()) closeList();
    // An item that goes on with an open list keeps the current quote depth, whatever its own Quote
    // says: a blockquote tag here would cut through the list.
    if (!(li && !lists.empty())) {
      const int want = dxNestClamp(b.Quote);
      for (; quote < want; ++quote) out += "<blockquote>\n";
      for (; quote > want; --quote) out += "</blockquote>\n";
    }
    if (b.Kind == "h") {
      // Levels outside 1 to 6 have no tag in HTML; 9 is written as h6.
      int level = std::clamp(b.Level, 1, 6);
      out += sfmt("<h%d>%s%s</h%d>\n", level, names, dxRunsHTML(b.Runs, src), level);
    } else if (b.Kind == "p") {
      out += "<p>" + names + dxRunsHTML(b.Runs, src) + "</p>\n";
    } else if (b.Kind == "hr") {
      out += names + "<hr/>\n";
    } else if (b.Kind == "code") {
      out += names + "<pre><code>" + codeHTML(b.Runs) + "</code></pre>\n";
    } else if (b.Kind == "table") {
      out += names;
      dxTableHTML(out, src, b);
    } else if (li) {
      // The number of lists that must be open: an item at depth 0 needs one, at depth 1 two.
      size_t want = static_cast<size_t>(dxNestClamp(b.Depth)) + 1;
      while (lists.size() > want) closeList();
      // The same depth but another ListID is a new list. This is tested after deeper lists are
      // closed, so the ids compared belong to the same level.
      if (lists.size() == want && lists.back().id != b.ListID) closeList();
      while (lists.size() < want) {
        // A nested list must stand in an item, so a missing one is opened empty. A first item at
        // depth 1 gives ul, li, ul and then its own li.
        if (!lists.empty() && !lists.back().liOpen) {
          out += "<li>";
          lists.back().liOpen = true;
        }
        out += b.Ordered ? "<ol>\n" : "<ul>\n";
        lists.push_back({b.Ordered, false, b.ListID});
      }
      // Ends the previous item of this level, now that the lists nested in it are closed.
      if (lists.back().liOpen) out += "</li>\n";
      out += "<li>" + names + dxRunsHTML(b.Runs, src);
      lists.back().liOpen = true;
    }
  }
  while (!lists.empty()) closeList();
  // Quotes go last, as the lists closed above stand inside them.
  for (; quote > 0; --quote) out += "</blockquote>\n";
  return out;
}

std::string dxDocTitle(const dxDoc& doc, std::string_view fallback) {
  std::string_view t = trimSpace(doc.Title);
  if (!t.empty()) return std::string(t);
  for (const dxBlock& b : doc.Blocks) {
    if (b.Kind != "h") continue;
    // Held in a variable because the trimmed view h points into it.
    std::string text = dxRunsText(b.Runs);
    std::string_view h = trimSpace(text);
    if (!h.empty()) return std::string(h);
  }
  return std::string(fallback);
}

std::string dxNotesHTML(const std::vector<dxNote>& notes, int from, int to, const dxImgSrcFn& src, bool book) {
  // The range is cut to the notes there are: 2 to 9 of three notes becomes 2 to 3, and 3 to 9 of
  // two notes is empty.
  from = std::max(from, 1);
  to = std::min(to, static_cast<int>(notes.size()));
  if (from > to) return "";
  std::string out = "<section class=\"footnotes\" role=\"doc-endnotes\">\n<hr/>\n";
  if (book) {
    // A book's reading system shows each note by its mark: one aside a note, numbered at its start.
    for (int n = from; n <= to; ++n) {
      const dxNote& note = notes[static_cast<size_t>(n - 1)];
      std::string body = dxBodyHTML(note.Blocks, src);
      std::string back = sfmt("<a href=\"#fnref%d\" role=\"doc-backlink\">%d.</a> ", n, n);
      // Position 3 is just after "<p>", so the number shares the first paragraph's line. A note
      // that starts with another kind of block gets a paragraph for the number alone.
      if (body.starts_with("<p>")) body.insert(3, back);
      else body = "<p>" + back + "</p>\n" + body;
      const char* kind = note.End ? "endnote" : "footnote";
      out += sfmt("<aside id=\"fn%d\" epub:type=\"%s\" role=\"doc-%s\">", n, kind, kind) + body + "</aside>\n";
    }
    return out + "</section>\n";
  }
  // The browser numbers the items, so a later range needs its start to agree with the marks.
  out += from > 1 ? sfmt("<ol start=\"%d\">\n", from) : std::string("<ol>\n");
  for (int n = from; n <= to; ++n) {
    std::string body = dxBodyHTML(notes[static_cast<size_t>(n - 1)].Blocks, src);
    // A closing "</p>" and its newline are five characters, so the insert at size minus 5 lands
    // just inside the paragraph.
    std::string back = sfmt(" <a href=\"#fnref%d\" role=\"doc-backlink\">\u21A9</a>", n);
    // The way back ends the note's last paragraph, where there is one.
    if (body.ends_with("</p>\n")) body.insert(body.size() - 5, back);
    else body += back;
    out += sfmt("<li id=\"fn%d\">", n) + body + "</li>\n";
  }
  out += "</ol>\n</section>\n";
  return out;
}

std::string dxDocHTML(const dxDoc& doc, std::string_view fallback) {
  // Without notes the range is 1 to 0, for which dxNotesHTML gives "", so the page has no empty
  // section.
  return dxPageHTML(dxDocTitle(doc, fallback), dxBodyHTML(doc.Blocks, dxDataImgSrc) +
                                                   dxNotesHTML(doc.Notes, 1, static_cast<int>(doc.Notes.size()),
                                                               dxDataImgSrc));
}

namespace {

void blocksText(const std::vector<dxBlock>& blocks, std::string& out) {
  // Lives for one call, so lists in a note are counted apart from those of the document and of
  // other notes.
  dxListNumbers numbers;
  const dxBlock* prev = nullptr;
  for (const dxBlock& b : blocks) {
    // Items end in one newline to stay close together; the blank line after a list is added once a
    // block of another kind follows.
    if (prev && prev->Kind == "li" && b.Kind != "li") out += "\n";
    prev = &b;
    std::string prefix;
    for (int q = 0; q < dxNestClamp(b.Quote); ++q) prefix += "> ";
    if (b.Kind == "hr") {
      out += prefix + "----------\n\n";
    } else if (b.Kind == "li") {
      const size_t depth = static_cast<size_t>(dxNestClamp(b.Depth));
      std::string indent(2 * depth, ' ');
      // Further lines of an item align with its text after "- ": at depth 1 the item is indented
      // by 2 spaces and its next lines by 4.
      std::string cont = "\n" + std::string(2 * (depth + 1), ' ');
      out += prefix + indent;
      // Called for bulleted items too, so the counter sees the items in full order.
      const int n = numbers.next(b);
      out += b.Ordered ? dxNumLabel(n, b.NumFmt) + ". " : std::string("- ");
      out += replaceAll(dxRunsText(b.Runs, true), "\n", cont);
      out += "\n";
    } else if (b.Kind == "code") {
      std::string text = dxRunsText(b.Runs, true);
      for (const std::string& line : split(text, "\n")) out += prefix + line + "\n";
      out += "\n";
    } else if (b.Kind == "table") {
      for (const auto& row : b.Rows) {
        out += prefix;
        for (size_t c = 0; c < row.size(); ++c) {
          if (c) out += "\t";
          std::string cell(trimSpace(dxRunsText(row[c].Runs, true)));
          // Rows are lines and cells are parted by tabs, so a break inside a cell becomes a space:
          // v, break, w gives "v w".
          std::replace(cell.begin(), cell.end(), '\n', ' ');
          out += cell;
        }
        out += "\n";
      }
      out += "\n";
    } else {
      // The quote prefix is repeated after each inner newline, so a quoted a, break, b reads "> a"
      // and "> b".
      out += prefix + replaceAll(dxRunsText(b.Runs, true), "\n", "\n" + prefix) + "\n\n";
    }
  }
}

}  // namespace

std::string dxDocText(const dxDoc& doc) {
  std::string out;
  blocksText(doc.Blocks, out);
  // Text has no notes of its own: each follows the text as a paragraph numbered as its mark.
  for (size_t i = 0; i < doc.Notes.size(); ++i) {
    // Written to a string of its own first, so that its closing newlines can be cut and its lines
    // indented.
    std::string note;
    blocksText(doc.Notes[i].Blocks, note);
    while (!note.empty() && note.back() == '\n') note.pop_back();
    // Its further lines stand under its first, as they belong to it.
    out += sfmt("[%d] ", int(i + 1));
    bool lineStart = false;
    for (char c : note) {
      // Empty lines get no indent, which leaves no trailing spaces; the first line follows the
      // number and needs none.
      if (lineStart && c != '\n') out += "    ";
      out += c;
      lineStart = c == '\n';
    }
    out += "\n\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // The text thus ends in exactly one newline, and an empty document gives just that newline.
  out += "\n";
  return out;
}

}  // namespace mq
