#include "docmodel/markdown_render.h"

#include <gtest/gtest.h>

#include <string>

#include "base/proc.h"
#include "docmodel/markdown.h"

namespace mq {
namespace {

struct LinkCase {
  const char* markdown;
  const char* want;  // substring of the rendered HTML
};

TEST(RenderMarkdown, RewritesLocalLinks) {
  const LinkCase cases[] = {
      {"![x](<img/a b.png>)", "src=\"file:///docs/img/a%20b.png\""},
      {"![x](img/a%20b.png)", "src=\"file:///docs/img/a%20b.png\""},
      {"[o](other.md#part)", "href=\"file:///docs/other.md#part\""},
      {"[o](../img/x.png)", "href=\"file:///img/x.png\""},
      {"[o](./a/../b.md)", "href=\"file:///docs/b.md\""},
      {"[o](/abs/file.md)", "href=\"file:///abs/file.md\""},
      {"[o](a&amp;b.md)", "href=\"file:///docs/a&b.md\""},
      {"[o](a%zz.md)", "href=\"file:///docs/a%25zz.md\""},  // bad escape: kept as written
      {"[o](a#b#c)", "href=\"file:///docs/a#b#c\""},
      {"[w](https://example.com/x.png)", "href=\"https://example.com/x.png\""},
      {"[w](ftp://h/x)", "href=\"ftp://h/x\""},
      {"[a](#sec)", "href=\"#sec\""},
      {"[m](mailto:me@example.com)", "href=\"mailto:me@example.com\""},
      {"[m](MAILTO:me@example.com)", "href=\"MAILTO:me@example.com\""},
      {"[t](tel:123)", "href=\"tel:123\""},
      {"![d](data:image/png;base64,AAAA)", "src=\"data:image/png;base64,AAAA\""},
      {"<img src='rel.png'>", "<img src='rel.png'>"},  // single quotes are not touched
      {"<img src=rel.png>", "<img src=rel.png>"},
      {"<video src=\"clip.mp4\"></video>", "src=\"file:///docs/clip.mp4\""},
      {"[e]()", "href=\"\""},
      {"<img data-src=\"rel.png\">", "data-src=\"file:///docs/rel.png\""},  // any name ending so
      {"<a href=\"a.md\"><img src=\"b.png\"></a>", "<a href=\"file:///docs/a.md\"><img src=\"file:///docs/b.png\"></a>"},
      {"<p title=\"=\" data-x=\"src=\">", "<p title=\"=\" data-x=\"src=\">"},
  };
  for (const auto& c : cases) {
    std::string html = renderMarkdown(c.markdown, "/docs");
    EXPECT_NE(html.find(c.want), std::string::npos) << c.markdown << "\n" << html;
  }
}

TEST(RenderMarkdown, EmptyBaseLeavesRelativeValues) {
  EXPECT_NE(renderMarkdown("[o](other.md)", "").find("href=\"other.md\""), std::string::npos);
  EXPECT_NE(renderMarkdown("[o](/x/other.md)", "").find("href=\"file:///x/other.md\""), std::string::npos);
}

TEST(RenderMarkdown, HeadingIds) {
  struct Case {
    const char* markdown;
    const char* want;
  } cases[] = {
      {"# Hello World", "<h1 id=\"hello-world\">Hello World</h1>\n"},
      {"## Hello *World* `x`!", "<h2 id=\"hello-world-x\">Hello <em>World</em> <code>x</code>!</h2>\n"},
      {"# A\n\n# A\n\n# A", "<h1 id=\"a\">A</h1>\n<h1 id=\"a-1\">A</h1>\n<h1 id=\"a-2\">A</h1>\n"},
      {"# Größe & Maß", "<h1 id=\"größe--maß\">"},
      {"# snake_case-name", "<h1 id=\"snake_case-name\">"},
      {"Setext\n======", "<h1 id=\"setext\">Setext</h1>"},
      {"# ?!?", "<h1>?!?</h1>"},
      {"> # Quoted", "<blockquote>\n<h1 id=\"quoted\">Quoted</h1>\n</blockquote>"},
      {"- # In item", "<li>\n<h1 id=\"in-item\">In item</h1>\n</li>"},
      // Numbered in document order whatever holds them: quotes, lists, a footnote.
      {"> - > # Deep\n\n# Deep", "<h1 id=\"deep\">Deep</h1>\n</blockquote>"},
      {"> - > # Deep\n\n# Deep", "</blockquote>\n<h1 id=\"deep-1\">Deep</h1>"},
      {"# N\n\nSee[^n].\n\n[^n]: Note\n\n    ## N\n", "<h2 id=\"n-1\">N</h2>"},
      {"1. x\n\n   Deep\n   ---\n", "<h2 id=\"deep\">Deep</h2>"},
      {"| # a |\n|---|\n| # b |\n\n# a", "<td># b</td>"},
      {"| # a |\n|---|\n| # b |\n\n# a", "<h1 id=\"a\">a</h1>"},
  };
  for (const auto& c : cases) {
    std::string html = renderMarkdown(c.markdown, "/d");
    EXPECT_NE(html.find(c.want), std::string::npos) << c.markdown << "\n" << html;
  }
}

TEST(RenderMarkdown, ExtensionsAndRawHtml) {
  std::string html = renderMarkdown(
      "- [ ] open\n- [x] done\n\n~~gone~~ www.example.com\n\n|a|b|\n|-|-|\n|1|2|\n\n"
      "<div class=\"raw\">kept</div>\n",
      "/d");
  EXPECT_NE(html.find("<input type=\"checkbox\" disabled=\"\" /> open"), std::string::npos) << html;
  EXPECT_NE(html.find("<input type=\"checkbox\" checked=\"\" disabled=\"\" /> done"), std::string::npos);
  EXPECT_NE(html.find("<del>gone</del>"), std::string::npos);
  EXPECT_NE(html.find("<a href=\"http://www.example.com\">www.example.com</a>"), std::string::npos);
  EXPECT_NE(html.find("<td>2</td>"), std::string::npos);
  EXPECT_NE(html.find("<div class=\"raw\">kept</div>"), std::string::npos);
}

TEST(RenderMarkdown, FootnotesInEndnotesDivision) {
  std::string html = renderMarkdown("See[^n].\n\n[^n]: The note.\n", "/d");
  EXPECT_NE(html.find("<div class=\"footnotes\" role=\"doc-endnotes\">\n<ol>"), std::string::npos) << html;
  EXPECT_EQ(html.find("<section"), std::string::npos) << html;
  EXPECT_TRUE(html.ends_with("</ol>\n</div>\n")) << html;
  EXPECT_NE(html.find("href=\"#fn-n\""), std::string::npos) << html;
  // No footnotes: no division.
  EXPECT_EQ(renderMarkdown("plain", "/d"), "<p>plain</p>\n");
}

TEST(RenderMarkdown, EmptyAndOddInput) {
  EXPECT_EQ(renderMarkdown("", "/d"), "");
  std::string nul("a\0b", 3);
  EXPECT_NE(renderMarkdown(nul, "/d").find("a\xEF\xBF\xBD" "b"), std::string::npos);
}

std::string wideTable(size_t cols, const std::string& prefix = "") {
  std::string head = prefix + "|", rule = prefix + "|", row = prefix + "|";
  for (size_t i = 0; i < cols; ++i) {
    head += "h|";
    rule += "-|";
    row += "c|";
  }
  return head + "\n" + rule + "\n" + row + "\n";
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// The table extension's time grows with the square of a table's columns: the widest table is found
// in one pass first, and one past the cap is shown as text after a note instead of holding the
// renderer for minutes. Tables up to the cap render as before.
TEST(RenderMarkdown, TablesWiderThanTheCapAreShownAsText) {
  struct Case {
    std::string md;
    size_t columns;
  } cases[] = {
      {"|a|b|\n|:-|-:|\n|1|2|\n", 2},
      {"a | b | c\n--- | :---: | ---\n", 3},
      {"> | a | b |\n> |---|---|\n", 2},
      {"|a|b|\n|-|-|-|\n", 0},           // header and delimiter differ: no table
      {"|a\\|b|\n|-|\n", 1},             // an escaped pipe splits nothing
      {"x\n---\n", 0},                   // a heading underline, not a table
      {wideTable(kMaxMarkdownColumns), kMaxMarkdownColumns},
      {"text\n\n" + wideTable(60000, "  "), 60000},
  };
  for (const Case& c : cases) EXPECT_EQ(markdownTableColumns(c.md), c.columns) << c.md.substr(0, 40);

  std::string atCap = renderMarkdown(wideTable(kMaxMarkdownColumns), "");
  EXPECT_EQ(count(atCap, "<th>h</th>"), kMaxMarkdownColumns);
  EXPECT_EQ(atCap.find("<em>"), std::string::npos);
  std::string wide = renderMarkdown("# T\n\n" + wideTable(60000), "");
  EXPECT_TRUE(wide.starts_with("<p><em>a table of 60000 columns is wider than the 2048 a Markdown table may have: its "
                               "tables are shown as text.</em></p>\n<h1"))
      << wide.substr(0, 200);
  EXPECT_EQ(wide.find("<table"), std::string::npos);
  EXPECT_NE(wide.find("|h|h|h|"), std::string::npos);
}

// The guard counts a row's cells as the renderer's table extension splits it, escapes included, and
// finds the rows where the parser does, inside block quotes, list items and footnotes, after a
// paragraph's first lines, on a lazy line, with any line end: for each header row, a delimiter row
// of k cells makes a table in the renderer exactly when the guard finds a table of k columns. Where
// only the parser can tell whether a mark is a list's (an ordered one inside a paragraph), the guard
// may find a table the renderer does not build, never the other way.
TEST(RenderMarkdown, TableGuardCountsCellsAsTheRenderer) {
  const std::string heads[] = {
      "|a|b|",           "a|b",          "|a\\|b|",      "|a\\\\|b|",    "|a|b\\\\|",
      "|a|b\\|",       "|a\\\\\\|b|", "\\|a|b|",    "|`a|b`|c|",     "| a | b \\\\| c |",
      "|a|\\\\|\\\\|", "a\\\\|b\\\\|c", "|\\\\|",     "|||",           "|a||b|",
  };
  struct place {
    const char* before;  // what stands before the header line
    const char* head;    // the header line's marks
    const char* rule;    // the delimiter line's
    const char* eol;
    bool exact;
  } places[] = {
      {"", "", "", "\n", true},
      {"", "> ", "> ", "\n", true},
      {"", "> > ", "> >", "\n", true},
      {"", "- ", "  ", "\n", true},
      {"", "* ", "  ", "\n", true},
      {"", "1. ", "   ", "\n", true},
      {"", "3) ", "   ", "\n", true},
      {"", "> - ", ">   ", "\n", true},
      {"", "- > ", "  > ", "\n", true},
      {"x[^1]\n\n", "[^1]: ", "    ", "\n", true},
      {"text before\n", "", "", "\n", true},
      {"> a quote\n", "", "> ", "\n", true},
      {"", "", "", "\r\n", true},
      {"", "- ", "  ", "\r", true},
      {"text before\n", "2. ", "", "\n", false},
      {"text before\n", "    > ", "", "\n", false},
      {"- item\n", "      - ", "    ", "\n", false},
      {"1.  item\n", "\t> ", "    > ", "\n", false},
  };
  for (const place& p : places) {
    for (const std::string& h : heads) {
      for (size_t k = 1; k <= 6; ++k) {
        std::string md = std::string(p.before) + p.head + h + p.eol + p.rule + "|";
        for (size_t i = 0; i < k; ++i) md += "-|";
        md += p.eol;
        const bool rendered = renderMarkdown(md, "").find("<table>") != std::string::npos;
        const bool found = markdownTableColumns(md) == k;
        if (p.exact) {
          EXPECT_EQ(found, rendered) << md;
        } else if (rendered) {
          EXPECT_TRUE(found) << md;
        }
      }
    }
  }
}

// Every row of a table is padded to its header's width: a header of 2,048 columns over thousands of
// one-cell rows would take a gigabyte from a few kilobytes. The tables may hold as many cells as the
// text has bytes (and a quarter of a million in any text), so a table whose rows write their cells
// is read, and one whose rows are mostly padding is refused (and shown as text) in the same words by
// the viewer and the conversions. A wide table inside a list item is seen too.
TEST(RenderMarkdown, TablesPaddedFarPastTheirTextAreRefused) {
  auto table = [](size_t cols, size_t rows, const std::string& row, const std::string& mark = "",
                  const std::string& indent = "") {
    std::string head = mark + "|", rule = indent + "|";
    for (size_t i = 0; i < cols; ++i) head += "h|", rule += "-|";
    std::string md = head + "\n" + rule + "\n";
    for (size_t r = 0; r < rows; ++r) md += indent + row + "\n";
    return md;
  };
  const std::string padded = table(2048, 2500, "|x|");  // 18 KB, 5 million cells
  EXPECT_EQ(markdownTableCost(padded).cells, uint64_t(2048) * 2502);
  const std::string said = "its tables would hold 5124096 cells as their rows are padded to their headers, more than the "
                           "262144 a Markdown text of " + std::to_string(padded.size()) + " bytes may have";
  EXPECT_EQ(markdownTablesRefused(padded), said);
  EXPECT_EQ(dxMarkdownHTML(padded, "").error().text(), said);
  const std::string shown = renderMarkdown(padded, "");
  EXPECT_TRUE(shown.starts_with("<p><em>" + said + ": its tables are shown as text.</em></p>")) << shown.substr(0, 300);
  EXPECT_EQ(shown.find("<table"), std::string::npos);

  // Rows that write every cell (and empty ones) are read, past the floor.
  std::string full = "|";
  for (int i = 0; i < 500; ++i) full += "|";
  const std::string dense = table(500, 600, full);
  EXPECT_GT(markdownTableCost(dense).cells, kMarkdownCellsFloor);
  EXPECT_EQ(markdownTablesRefused(dense), "");
  EXPECT_EQ(markdownTablesRefused(table(500, 600, "|x|")).substr(0, 22), "its tables would hold ");

  // Inside a list item and a block quote, as the renderer reads it.
  const std::string listed = table(3000, 2, "|x|", "- ", "  ");
  EXPECT_EQ(markdownTableColumns(listed), 3000u);
  EXPECT_EQ(dxMarkdownHTML(listed, "").error().text(), "a table of 3000 columns is wider than the 2048 a Markdown table may have");
  EXPECT_EQ(markdownTableColumns(table(2049, 1, "|x|", "> 1. ", ">    ")), 2049u);

  // Tables apart (a blank line between) are counted each to its own end; the cells of a small
  // table are its rows times its width.
  EXPECT_EQ(markdownTableCost("|a|b|\n|-|-|\n|1|\n\n|a|b|c|\n|-|-|-|\n").cells, uint64_t(2 * 3 + 3 * 2));
}

// Big documents without headings, local links or footnotes (the parts ours writes itself) come out
// byte for byte as the command line of the same renderer writes them, with the same extensions:
// trees of many megabytes, a block of code and a paragraph longer than any buffer before them.
TEST(RenderMarkdown, BigDocumentsAsTheCommandLineRendersThem) {
  const std::string cli = findOnPath("cmark-gfm");
  if (cli.empty()) GTEST_SKIP() << "cmark-gfm is not installed";
  std::string mixed;
  for (int i = 0; mixed.size() < 6000000; i++)
    mixed += "Some *emphasis*, **strong** and `code` with ~~gone~~ words " + std::to_string(i) +
             " and https://example.com/" + std::to_string(i) + " here.\n\n- [x] done\n- [ ] open\n  1. nested\n\n"
             "> quoted <span class=\"x\">raw</span> &amp; more\n\n| a | b |\n|---|:-:|\n| " + std::to_string(i) +
             " | two |\n\n```c\nint x = 1 < 2;\n```\n\n";
  std::string code = "```\n";
  while (code.size() < 3000000) code += "a line of code inside one very long block <b>&</b>\n";
  code += "```\n";
  std::string line;
  while (line.size() < 4000000) line += "plain *words* in one line ";
  for (const std::string* md : {&mixed, &code, &line}) {
    auto peer = runProcess({.argv = {cli, "--unsafe", "-e", "table", "-e", "strikethrough", "-e", "autolink", "-e",
                                     "tasklist", "-e", "footnotes"},
                            .input = *md});
    ASSERT_TRUE(peer && peer->status == 0) << (peer ? peer->errTail : peer.error().text());
    std::string ours = renderMarkdown(*md, "/d");
    ASSERT_EQ(ours.size(), peer->out.size()) << md->substr(0, 40);
    EXPECT_TRUE(ours == peer->out) << md->substr(0, 40);
  }
}

// A text rendered a piece at a time (here at every line where a piece may end) gives the page the
// whole text gives: blocks that stay open over blank lines, lists that go on, ids counted across pieces.
TEST(RenderMarkdown, PiecesRenderAsTheWhole) {
  const char* texts[] = {
      "Para 1 *x*\n\nPara 2 **y**\n\nPara 3\n",
      "# Title\n\nText\n\n# Title\n\nMore\n\n## Title\n\nEnd\n",
      "- a\n- b\n\nc\n\n- d\n\n- e\n\nf\n",
      "1. one\n\n   two\n\nthree\n\n2. four\n",
      "- a\n\n  ```\n  code\n\nafter\n",
      "```\nopen fence\n\nnot a paragraph\n\nstill code\n",
      "~~~~\nx\n~~~\n\ny\n~~~~\n\nz\n",
      "<div>\nhtml\n\nback to text\n",
      "<script>\nvar a;\n\nb = 1;\n</script>\n\nafter\n",
      "<!-- a comment\n\nstill comment\n-->\n\nout\n",
      "<pre>\npre\n\nkept\n</pre>\n\nout\n",
      "> quote\n\nplain\n\n> again\nlazy\n\nend\n",
      "    indented\n\n    more\n\ntext\n\n    last\n",
      "a | b\n--|--\n1 | 2\n\nafter table\n\nc | d\n--|--\n",
      "Setext\n===\n\nline\n\nOther\n---\n\nx\n",
      "crlf\r\n\r\nlines\r\n\r\n- item\r\n\r\nend\r\n",
      "tabs\n\t\nafter blank with tab\n\n- x\n\n\tindented\n\nz\n",
      "www.example.com and https://x.y\n\n- [ ] task\n- [x] done\n\n~~gone~~ text\n",
      "Ünïcode\n\nÉcole\n\n# Été\n\n# Été\n",
      "*emph\n\nnot closed* text\n\n**bold\nacross** ok\n",
      "<div>\nblock\n</div>\n\ntext <span>inline</span>\n\n<a href=\"x\n\ny\">z</a>\n",
      "",
      "no final line break",
      "\n\n\nleading blanks\n\n\n",
  };
  for (const char* t : texts) {
    EXPECT_EQ(renderMarkdown(t, "/docs", true, 1), renderMarkdown(t, "/docs", true, SIZE_MAX)) << t;
  }
  // Many pieces of the usual size: the same page too.
  std::string big;
  for (int i = 1; i <= 40000; ++i) {
    big += "Para " + std::to_string(i) + " *x*\n\n";
    if (i % 997 == 0) big += "# Heading\n\n- a\n- b\n\n```\ncode\n\n```\n\n";
  }
  EXPECT_EQ(renderMarkdown(big, "/docs"), renderMarkdown(big, "/docs", true, SIZE_MAX));
}

}  // namespace
}  // namespace mq
