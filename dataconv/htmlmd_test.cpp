/*
 * Checks that tables read from HTML and Markdown have the right names, headers and cells, and that
 * what the writers produce reads back unchanged. The plain tests hand literal text to
 * parseHTMLTables or parseMDTables and look at the sheets or the error text. The TableConv tests
 * run whole conversions, so the CSV and JSON sides and the typing of cells take part too. Error
 * messages and some complete outputs are compared character for character, so a change of wording,
 * escaping or page style in the converters has to be made here as well.
 */
#include "dataconv/htmlmd.h"

#include <gtest/gtest.h>

#include "base/str.h"
#include "dataconv/jsonio.h"
#include "dataconv/testkit.h"
#include "docmodel/markdown.h"

namespace mq {
namespace {

using rows = std::vector<std::vector<std::string>>;

// A failed parse is recorded as a test failure with the parser's message, and the caller gets an
// empty list. The callers that assert the size first therefore stop before they index into it.
std::vector<dSheet> html(std::string_view s, bool header = true) {
  auto r = parseHTMLTables(s, header);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? std::move(*r) : std::vector<dSheet>{};
}

TEST(HTMLTables, Cells) {
  auto s = html("<table><tr><td>a</td><td>b</td></tr><tr><td>1<br>2</td><td>x &amp; y</td></tr></table>");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Name, "Table 1");
  EXPECT_EQ(s[0].T.Header, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s[0].T.Rows, (rows{{"1\n2", "x & y"}}));

  // Only the end of a paragraph makes a break, so "a" and "one" share a line: the text collects as
  // " a one", break, "two", break, blank, and the break at the end is trimmed away. The inner
  // table adds its "x" and "y" to the outer "x" with nothing between them, which gives "xxy".
  struct {
    const char* cell;
    const char* want;
  } cases[] = {
      {"<td> a <p>one</p><p>two</p> </td>", "a one\ntwo"},
      {"<td>one<br/> two</td>", "one\ntwo"},
      {"<td>a&nbsp;b</td>", "a b"},
      {"<td title='x>y'>v</td>", "v"},
      {"<td>x<table><tr><td>x</td><td>y</td></tr></table></td>", "xxy"},
      {"<td>a<script>if (a<b) {}</script>b</td>", "ab"},
      {"<td>&#65;&#x42;&lt;</td>", "AB<"},
  };
  // The row with "h" is taken as the header, which leaves the cell under test as the only data
  // row.
  for (auto& c : cases) {
    auto t = html(std::string("<table><tr><th>h</th></tr><tr>") + c.cell + "</tr></table>");
    ASSERT_EQ(t.size(), 1u) << c.cell;
    EXPECT_EQ(t[0].T.Rows, (rows{{c.want}})) << c.cell;
  }
}

TEST(HTMLTables, TablesAndNames) {
  // Five tables give four sheets: the empty second one makes no sheet but still takes a number, so
  // the third is "Table 3". The third has a header and no data rows and is kept. The fourth leaves
  // out its end tags for cells and rows, which the HTML parser supplies. The last one stands in a
  // comment that never ends, so it is not a table at all.
  auto s = html("<table><caption> Sales </caption><tr><td>a</td></tr><tr><td>1</td></tr></table>"
                "<table></table><table><tr><td>b</td></tr></table>"
                "<table><tr><td>a<td>b<tr><td>c</table><!-- x --><table><tr><td>q</td></tr></table><!-- no end"
                "<table><tr><td>lost</td></tr></table>");
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].Name, "Sales");
  EXPECT_EQ(s[1].Name, "Table 3");
  EXPECT_EQ(s[2].Name, "Table 4");
  EXPECT_EQ(s[2].T.Header, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s[2].T.Rows, (rows{{"c"}}));
  EXPECT_EQ(s[3].Name, "Table 5");
  // A table whose only cell is empty yields no sheet, so the page is refused just like one without
  // a table.
  auto none = parseHTMLTables("<p>no table</p><table><tr><td></td></tr></table>", true);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "no table found in the HTML");
  // A table the page leaves open is closed as a browser closes it.
  auto open = html("<p>text</p><table><tr><td>open<tr><td>1", true);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].T.Header, (std::vector<std::string>{"open"}));
  EXPECT_EQ(open[0].T.Rows, (rows{{"1"}}));
  // Without a header row the first row stays data and the column gets a numbered name.
  auto noHeader = html("<table><tr><td>a</td></tr></table>", false);
  EXPECT_EQ(noHeader[0].T.Header, (std::vector<std::string>{"col1"}));
  EXPECT_EQ(noHeader[0].T.Rows, (rows{{"a"}}));
}

// Cells are what cmark-gfm reads in them: escapes and references give their characters, code its
// text, emphasis and tags their text, a <br> a line break; a backslash before a pipe escapes it
// wherever it stands (code too), as the table extension splits rows.
// A big page is read a piece at a time: its tables are the same, named in one count across pieces.
TEST(HTMLTables, BigPagesInPieces) {
  std::string page = "<html><body>";
  for (int i = 0; i < 10000; ++i)
    page += "<p>para " + std::to_string(i) + "</p><table><tr><th>k</th></tr><tr><td>" + std::to_string(i) + "</td></tr></table>";
  page += "</body></html>";
  // The page must be over twice the 256 KiB that is the least parsed at once, so that there is
  // enough of it to be cut.
  ASSERT_GT(page.size(), size_t(512) << 10);
  auto s = html(page);
  ASSERT_EQ(s.size(), 10000u);
  // The later tables matter most: a count that began again with each piece would give them too low
  // a number.
  for (int i : {0, 1, 4999, 9999}) {
    EXPECT_EQ(s[size_t(i)].Name, "Table " + std::to_string(i + 1));
    EXPECT_EQ(s[size_t(i)].T.Rows, (rows{{std::to_string(i)}}));
  }
}

TEST(MarkdownTables, CellsAsTheRendererReadsThem) {
  // In the last case the row splitter uses up the second backslash of \\| to keep the pipe in the
  // cell; the \| that is left is then read as an ordinary escape, so the whole row is the single
  // cell "| c". A code span does not undo escapes, yet its \| still becomes a pipe, because rows
  // are split before the code is read.
  struct {
    const char* row;
    std::vector<std::string> want;
  } cases[] = {
      {"| a \\| b | c |", {"a | b", "c"}},
      {"a | b", {"a", "b"}},
      {"| a | |", {"a", ""}},
      {"| x<BR/>y | a\\b |", {"x\ny", "a\\b"}},
      {"| 3\\.5 | a \\| b | x &amp; y |", {"3.5", "a | b", "x & y"}},
      {"| \\*not\\* | \\\\ | a\\b | \\# |", {"*not*", "\\", "a\\b", "#"}},
      {"| &#233;&#xE9;&#X1F600; | &#0; | &#x110000; |", {"\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80", "\xEF\xBF\xBD", "\xEF\xBF\xBD"}},
      {"| &amp | &notit; | &bogus; | & x |", {"&amp", "&notit;", "&bogus;", "& x"}},
      {"| `a\\.b &amp;` | *em* **strong** ~~gone~~ | [link](x.md) ![pic](p.png) |", {"a\\.b &amp;", "em strong gone", "link pic"}},
      {"| \\<br> | &lt;br&gt; | a <br> | <br/>b | <b>bold</b> |", {"<br>", "<br>", "a", "b", "bold"}},
      {"| `a\\|b` | \\\\| c |", {"a|b", "| c"}},
  };
  for (auto& c : cases) {
    std::string head = "|", rule = "|";
    // Header and rule get as many cells as the case expects. They must agree with each other, or
    // cmark-gfm sees no table.
    for (size_t i = 0; i < c.want.size(); ++i) head += " h" + std::to_string(i) + " |", rule += "---|";
    auto t = parseMDTables(head + "\n" + rule + "\n" + c.row + "\n", true);
    ASSERT_TRUE(t.has_value()) << c.row << ": " << t.error().text();
    ASSERT_EQ(t->size(), 1u) << c.row;
    ASSERT_EQ((*t)[0].T.Rows.size(), 1u) << c.row;
    EXPECT_EQ((*t)[0].T.Rows[0].strings(), c.want) << c.row;
  }
}

// A table that a document (a presentation, a text) gives as Markdown on its way to a table target
// comes back with the texts it holds.
TEST(MarkdownTables, ReadTheDocumentWritersTables) {
  // This Markdown comes from the document converter and not from writeMDTables, so the reader has
  // to undo that converter's escapes too. The backticks around q show it: read as code, they would
  // vanish from the cell.
  auto md = dxHTMLToMarkdown(
      "<table><tr><th>n</th><th>t</th></tr><tr><td>3.5</td><td>a | b &amp; *c* [d] 1. x_y #e</td></tr>"
      "<tr><td>-2</td><td>back\\slash `q`</td></tr></table>");
  ASSERT_TRUE(md.has_value()) << md.error().text();
  auto t = parseMDTables(*md, true);
  ASSERT_TRUE(t.has_value()) << t.error().text() << "\n" << *md;
  ASSERT_EQ(t->size(), 1u);
  EXPECT_EQ((*t)[0].T.Header, (std::vector<std::string>{"n", "t"}));
  EXPECT_EQ((*t)[0].T.Rows, (rows{{"3.5", "a | b & *c* [d] 1. x_y #e"}, {"-2", "back\\slash `q`"}})) << *md;
}

TEST(MarkdownTables, Read) {
  // "Prices" replaces "Doc" before a table is met, and the first table uses it up. The fenced
  // block is no table, so "Next" waits for the table after it. The third table finds no heading
  // left and is named by its position.
  auto r = parseMDTables("# Doc\n## Prices\n\n| a | b |\n|---|:-:|\n| 1 | 2 |\n## Next\n```\n| x |\n|---|\n```\n"
                         "| c |\n| --- |\n| 3 |\n\n|q|\n|-|\n",
                         true);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].Name, "Prices");
  EXPECT_EQ((*r)[0].T.Rows, (rows{{"1", "2"}}));
  EXPECT_EQ((*r)[1].Name, "Next");
  EXPECT_EQ((*r)[1].T.Header, (std::vector<std::string>{"c"}));
  EXPECT_EQ((*r)[2].Name, "Table 3");
  // The first row is made into a proper header before it is moved down into the data. That is why
  // the blank cell shows up as "col2" and the second "a" as "a_2" in the first row, under the new
  // numbered names.
  auto off = parseMDTables("| a |  | a |\n|---|---|---|\n| 1 | 2 | 3 |\n", false);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ((*off)[0].T.Header, (std::vector<std::string>{"col1", "col2", "col3"}));
  EXPECT_EQ((*off)[0].T.Rows, (rows{{"a", "col2", "a_2"}, {"1", "2", "3"}}));
  // A line with a pipe but no rule line under it is plain text.
  auto none = parseMDTables("text | only\n", true);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "no table found in the Markdown");
}

// What the parsers see as code or text holds no table: a fenced or indented block of code, an HTML
// text area, template or comment; a table in a quote or a list item is one, as the renderer shows it.
TEST(TablesOfTheParsers, CodeAndTextAreNoTables) {
  // The last text has pipes in a code span and in a paragraph, but no rule line.
  const char* md[] = {"```\n| a |\n|---|\n| 1 |\n```\n", "~~~~\n| a |\n|---|\n~~~~\n", "    | a |\n    |---|\n    | 1 |\n",
                      "`| a |`\n\n| b\n"};
  for (const char* m : md) {
    auto t = parseMDTables(m, true);
    ASSERT_FALSE(t.has_value()) << m;
    EXPECT_EQ(t.error().text(), "no table found in the Markdown") << m;
  }
  // The reader walks the whole tree, so the depth at which a table stands makes no difference.
  for (const char* m : {"> | a |\n> |---|\n> | 1 |\n", "- | a |\n  |---|\n  | 1 |\n"}) {
    auto t = parseMDTables(m, true);
    ASSERT_TRUE(t.has_value()) << m << ": " << t.error().text();
    EXPECT_EQ((*t)[0].T.Header, (std::vector<std::string>{"a"})) << m;
    EXPECT_EQ((*t)[0].T.Rows, (rows{{"1"}})) << m;
  }
  // The parser makes plain text of what is in the text area and the script, and a comment of the
  // third; the template is passed over by the walk itself.
  for (const char* h : {"<textarea><table><tr><td>x</td></tr></table></textarea>",
                        "<template><table><tr><td>x</td></tr></table></template>",
                        "<!-- <table><tr><td>x</td></tr></table> -->", "<script>'<table><tr><td>x</td></tr></table>'</script>"}) {
    auto t = parseHTMLTables(h, true);
    ASSERT_FALSE(t.has_value()) << h;
    EXPECT_EQ(t.error().text(), "no table found in the HTML") << h;
  }
  // A table too wide for the renderer is refused in its words, before it is parsed.
  std::string wide = "|";
  std::string rule = "|";
  for (int i = 0; i < 3000; ++i) wide += "h|", rule += "-|";
  auto t = parseMDTables(wide + "\n" + rule + "\n", true);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().text(), "a table of 3000 columns is wider than the 2048 a Markdown table may have");
}

// Adds nothing to the testkit fixture; it only groups the conversion tests under a name of their
// own.
class TableConv : public testkit::ConvTest {};

TEST_F(TableConv, WritersAndBack) {
  // The three rows hold what each format must protect: a pipe, a line break inside a cell, and a
  // tag with both kinds of quote. Markdown leaves the quotes alone, while HTML writes them as
  // references.
  const char* csv = "name,note\nAnn,x|y\nBob,\"two\nlines\"\n<b>,\"'q\"\"\"\n";
  EXPECT_EQ(conv("csv", "md", csv),
            "| name | note |\n| --- | --- |\n| Ann | x\\|y |\n| Bob | two<br>lines |\n| \\<b> | 'q\" |\n");
  std::string page = conv("csv", "html", csv);
  // The title is the output file's name without its extension, so it depends on the name that conv
  // gives the file. With a single sheet there is no caption.
  EXPECT_EQ(page,
            "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>out2</title>\n<style>body{font-family:Segoe "
            "UI,Arial,sans-serif;margin:24px}table{border-collapse:collapse}th,td{border:1px solid "
            "#ccc;padding:4px 10px;text-align:left;vertical-align:top}th{background:#f2f2f2}caption{font-weight:bold;"
            "text-align:left;padding:6px 0}</style>\n</head>\n<body>\n<table>\n<thead><tr><th>name</th><th>note</th></tr>"
            "</thead>\n<tbody>\n<tr><td>Ann</td><td>x|y</td></tr>\n<tr><td>Bob</td><td>two<br>lines</td></tr>\n"
            "<tr><td>&lt;b&gt;</td><td>&#39;q&#34;</td></tr>\n</tbody>\n</table>\n</body>\n</html>\n");
  // Both come back to the same CSV.
  EXPECT_EQ(conv("md", "csv", conv("csv", "md", csv)), csv);
  EXPECT_EQ(conv("html", "csv", page), csv);
  // Two sheets: headings and captions; a name cannot break its heading line.
  std::string two = conv("json", "md", R"({"a":[{"x":1}],"b\nc":[{"y":2}]})");
  // The \n in the raw string is a JSON escape, so the second name holds a real line break, which
  // becomes a blank in the heading. An empty line parts the first table from the next heading.
  EXPECT_EQ(two, "## a\n\n| x |\n| --- |\n| 1 |\n\n## b c\n\n| y |\n| --- |\n| 2 |\n");
  EXPECT_NE(conv("json", "html", R"({"a":[{"x":1}],"b":[{"y":2}]})").find("<caption>b</caption>"), std::string::npos);
}

// Types are decided on the text after escapes and references are resolved: 3\.5, \-2 and &#49;
// become the numbers 3.5, -2 and 1. The cell 1\,5 reads as "1,5", which is no number here, and its
// comma makes the CSV writer quote it.
TEST_F(TableConv, MarkdownCellsAreTypedAfterTheyAreRead) {
  const char* md = "| n | s | e |\n|---|---|---|\n| 3\\.5 | a \\| b | &amp; |\n| \\-2 | 1\\,5 | &#49; |\n";
  EXPECT_EQ(conv("md", "json", md),
            "[\n  {\n    \"n\": 3.5,\n    \"s\": \"a | b\",\n    \"e\": \"&\"\n  },\n  {\n    \"n\": -2,\n"
            "    \"s\": \"1,5\",\n    \"e\": 1\n  }\n]\n");
  EXPECT_EQ(conv("md", "csv", md), "n,s,e\n3.5,a | b,&\n-2,\"1,5\",1\n");
}

// What would read as markup (an escape, a reference, code, emphasis, a tag, a line break) is
// escaped, so every cell reads back as it is, in our reader and in the renderer's page.
TEST_F(TableConv, MarkdownCellsReadBackAsWritten) {
  const std::vector<std::string> cells = {"3\\.5", "a\\b", "\\", "x\\|y", "`code`", "a`b", "&amp;", "&#65;", "& x",
                                          "<br>", "<BR/>", "#1", "1. x", "back\\\\slash"};
  std::string csv = "c\n";
  for (auto& c : cells) {
    std::string q = c;
    // This text is also the expected result, so a cell is quoted only where it holds a comma or a
    // quote, the same form the CSV writer must give back.
    bool quote = c.find_first_of(",\"") != std::string::npos;
    if (quote) q = "\"" + replaceAll(c, "\"", "\"\"") + "\"";
    csv += q + "\n";
  }
  std::string md = conv("csv", "md", csv);
  EXPECT_EQ(conv("md", "csv", md), csv) << md;
  std::string marked = "c\n*a*\na<b>c\n_x_\n";
  EXPECT_EQ(conv("md", "csv", conv("csv", "md", marked)), marked);
  // The checks above need only our own reader and run everywhere; what follows compares with the
  // cmark-gfm program and needs it installed.
  if (!testkit::have("cmark-gfm")) GTEST_SKIP() << "cmark-gfm is not installed";
  MQ_NEED_PYTHON();
  // Without the table extension the program would print the rows as a paragraph, and no td would
  // be found.
  std::string page = testkit::run({"cmark-gfm", "-e", "table"}, md);
  // Collects the text of the td cells only, so the header is left out. Text that arrives in
  // several parts is joined into one cell, and a cell wrongly read as a tag would lose its text.
  std::string got = testkit::run({testkit::python(), "-c",
                                  "import html.parser,sys,json\n"
                                  "class P(html.parser.HTMLParser):\n"
                                  "  cells=[];on=False\n"
                                  "  def handle_starttag(s,t,a):\n"
                                  "    if t=='td': s.on=True; s.cells.append('')\n"
                                  "  def handle_endtag(s,t):\n"
                                  "    if t=='td': s.on=False\n"
                                  "  def handle_data(s,d):\n"
                                  "    if s.on: s.cells[-1]+=d\n"
                                  "p=P(convert_charrefs=True);p.feed(sys.stdin.read());print(json.dumps(p.cells))"},
                                 page);
  // Builds the list just as json.dumps prints it, with a comma and a blank between items; the line
  // end added in the comparison is the one from print.
  std::string want = "[";
  for (size_t i = 0; i < cells.size(); ++i) {
    std::string q;
    d_jsonQuote(q, cells[i]);
    want += (i ? ", " : "") + q;
  }
  EXPECT_EQ(got, want + "]\n") << md << page;
}

TEST_F(TableConv, PythonReadsOurHTML) {
  MQ_NEED_PYTHON();
  std::string in = put("t.csv", "a,b\n1,\"x & <y>\"\n");
  std::string out = path("t.html");
  // Converts by path rather than through conv, because the script opens the finished file itself.
  ASSERT_TRUE(dataConvert(ctx, "csv", "html", in, out).has_value());
  // Here every run of text is its own entry, so the last cell must arrive whole with its
  // references already resolved. Header cells count as well, and text in the title or style is
  // passed over because only td and th switch collecting on.
  std::string got = testkit::run({testkit::python(), "-c",
                                  "import html.parser,sys\n"
                                  "class P(html.parser.HTMLParser):\n"
                                  "  cells=[];on=False\n"
                                  "  def handle_starttag(s,t,a): s.on = t in ('td','th')\n"
                                  "  def handle_endtag(s,t): s.on=False\n"
                                  "  def handle_data(s,d):\n"
                                  "    if s.on: s.cells.append(d)\n"
                                  "p=P(convert_charrefs=True);p.feed(open(sys.argv[1]).read());print('|'.join(p.cells))",
                                  out});
  EXPECT_EQ(got, "a|b|1|x & <y>\n");
}

}  // namespace
}  // namespace mq
