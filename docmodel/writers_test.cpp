/*
 * Pins the exact output of the HTML and text writers, down to newlines and the order of tags. Most
 * tests build small documents by hand with para and item and compare whole strings, so a harmless
 * change of spacing in a writer fails here too. Two tests also use dxParseHTML: one to get a
 * varied document for the text writer, the other to read a written page back and compare its notes
 * and text. Where a size depends on the nesting limit, the tests count tags or spaces against
 * kDxMaxNest.
 */
#include "docmodel/writers.h"

#include <gtest/gtest.h>

#include "docmodel/walker.h"

namespace mq {
namespace {

dxBlock para(std::vector<dxRun> runs, int quote = 0) {
  dxBlock b;
  b.Kind = "p";
  b.Runs = std::move(runs);
  b.Quote = quote;
  return b;
}
// The id stands for the list the item belongs to: equal ids at one depth continue a list,
// different ones start another.
dxBlock item(std::string text, int depth, int id, bool ordered = false) {
  dxBlock b;
  b.Kind = "li";
  b.Runs = {dxText(std::move(text))};
  b.Depth = depth;
  b.ListID = id;
  b.Ordered = ordered;
  return b;
}

TEST(Writers, RunsMarkup) {
  dxRun bi = dxText("x");
  bi.B = bi.I = true;
  dxRun code = dxText("c");
  code.Code = true;
  // The quote in the address checks escaping inside the href; the next run has the same address,
  // so both must end up in one anchor.
  code.Link = "/l\"q";
  dxRun same = dxText("d");
  same.Link = "/l\"q";
  dxRun all = dxText("a\tb\n<&>'");
  // Two flags at once pin the nesting order, with u outside del, while the text covers tab,
  // newline and the escaped characters.
  all.S = all.U = true;
  EXPECT_EQ(dxRunsHTML({bi}, nullptr), "<strong><em>x</em></strong>");
  EXPECT_EQ(dxRunsHTML({code, same}, nullptr), "<a href=\"/l&#34;q\"><code>c</code>d</a>");
  EXPECT_EQ(dxRunsHTML({all, dxBreak()}, nullptr), "<u><del>a&#9;b<br/>\n&lt;&amp;&gt;&#39;</del></u><br/>");
  dxRun js = dxText("j");
  // The leading space matters: the address must be recognised as a script despite it, and the text
  // remains without an anchor.
  js.Link = " javascript:alert(1)";
  EXPECT_EQ(dxRunsHTML({js}, nullptr), "j");

  dxRun pic;
  pic.Img = std::make_shared<dxImg>();
  pic.Img->Alt = "A<";
  pic.Img->Mime = "image/png";
  pic.Img->W = 1;
  pic.Img->Data = "x";
  EXPECT_EQ(dxRunsHTML({pic}, [](const dxImg&) { return std::string("s.png"); }), "<img src=\"s.png\" alt=\"A&lt;\"/>");
  // An empty address falls back to the alternative text, which still has to be escaped.
  EXPECT_EQ(dxRunsHTML({pic}, [](const dxImg&) { return std::string(); }), "A&lt;");
  // With a width of 0 the page must hold no img tag, although the picture still has data.
  pic.Img->W = 0;
  EXPECT_EQ(dxDocHTML(dxDoc{"", {para({pic})}}, "t").find("<img"), std::string::npos);
}

TEST(Writers, BodyLists) {
  // The nested list closes before the li of a, so b stands inside a's item and c goes on in the
  // outer list.
  EXPECT_EQ(dxBodyHTML({item("a", 0, 1), item("b", 1, 2), item("c", 0, 1)}, nullptr),
            "<ul>\n<li>a<ul>\n<li>b</li></ul>\n</li>\n<li>c</li></ul>\n");
  // Same depth, other id: the first list closes and an ordered one opens.
  EXPECT_EQ(dxBodyHTML({item("a", 0, 1), item("b", 0, 2, true)}, nullptr),
            "<ul>\n<li>a</li></ul>\n<ol>\n<li>b</li></ol>\n");
  // A paragraph ends the list in HTML, so b opens a new one even though its id is the same.
  EXPECT_EQ(dxBodyHTML({item("a", 0, 1), para({dxText("p")}), item("b", 0, 1)}, nullptr),
            "<ul>\n<li>a</li></ul>\n<p>p</p>\n<ul>\n<li>b</li></ul>\n");
  // A deeper first item opens the outer list and item too.
  EXPECT_EQ(dxBodyHTML({item("x", 1, 3)}, nullptr), "<ul>\n<li><ul>\n<li>x</li></ul>\n</li></ul>\n");
}

// Levels read from a file can be anything: the writers stop nesting at kDxMaxNest.
TEST(Writers, NestingIsBounded) {
  // One value far above the limit for list depth and for quotes, and one below zero.
  dxDoc doc{"", {item("deep", 2000000000, 1), para({dxText("q")}, 2000000000), item("neg", -5, 2)}};
  std::string html = dxBodyHTML(doc.Blocks, nullptr);
  auto count = [](const std::string& s, std::string_view what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  };
  // The deep item opens kDxMaxNest + 1 lists, as depth 0 already needs one. The paragraph closes
  // them and the last item opens one more, hence + 2.
  EXPECT_EQ(count(html, "<ul>"), size_t(kDxMaxNest) + 2);
  EXPECT_EQ(count(html, "<blockquote>"), size_t(kDxMaxNest));
  // Equal counts show that each list opened was closed again.
  EXPECT_EQ(count(html, "</ul>"), count(html, "<ul>"));
  std::string text = dxDocText(doc);
  // Two spaces a level up to the limit; the next check shows that no longer run of spaces occurs.
  EXPECT_NE(text.find(std::string(2 * kDxMaxNest, ' ') + "- deep\n"), std::string::npos);
  EXPECT_EQ(text.find(std::string(2 * kDxMaxNest + 1, ' ')), std::string::npos);
  EXPECT_LT(text.size(), 600u);
  // The negative depth counts as 0, so the item has no indent.
  EXPECT_TRUE(text.ends_with("\n- neg\n")) << text;
}

TEST(Writers, BodyBlocks) {
  dxBlock h;
  h.Kind = "h";
  // Above the last heading level, so h6 is expected.
  h.Level = 9;
  h.Runs = {dxText("T")};
  dxBlock code;
  code.Kind = "code";
  code.Runs = {dxText("a<"), dxBreak(), dxText("b")};
  dxBlock hr;
  hr.Kind = "hr";
  // The rule opens two quotes and the paragraph after it, at depth 1, closes just one of them
  // before it is written.
  hr.Quote = 2;
  EXPECT_EQ(dxBodyHTML({h, code, hr, para({dxText("q")}, 1)}, nullptr),
            "<h6>T</h6>\n<pre><code>a&lt;\nb</code></pre>\n<blockquote>\n<blockquote>\n<hr/>\n</blockquote>\n"
            "<p>q</p>\n</blockquote>\n");
}

TEST(Writers, Tables) {
  dxBlock t;
  t.Kind = "table";
  dxRun b = dxText("h");
  b.B = true;
  // No cell is marked as head, so the first row becomes the head and its bold is dropped. The rows
  // differ in length, and the empty one must still give a tr.
  t.Rows = {{{{b}, false}, {{dxText("i")}, false}}, {{{dxText("c")}, false}}, {}};
  std::string out;
  dxTableHTML(out, nullptr, t);
  EXPECT_EQ(out, "<table>\n<tr><th>h</th><th>i</th></tr>\n<tr><td>c</td></tr>\n<tr></tr>\n</table>\n");
  // A single marked cell in the second row ends that guess: the first row is written as td and
  // keeps its bold.
  t.Rows[1][0].Head = true;
  out.clear();
  dxTableHTML(out, nullptr, t);
  EXPECT_EQ(out, "<table>\n<tr><td><strong>h</strong></td><td>i</td></tr>\n<tr><th>c</th></tr>\n<tr></tr>\n</table>\n");
}

TEST(Writers, Page) {
  // A title of spaces counts as blank and gives "Document", while the one with text below keeps
  // its spaces.
  std::string page = dxPageHTML("  ", "");
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n"
                               "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"/>\n"
                               "<title>Document</title>\n<style>\n"))
      << page;
  EXPECT_TRUE(page.ends_with("\n</style>\n</head>\n<body>\n</body>\n</html>\n")) << page;
  EXPECT_NE(dxPageHTML(" a&b ", "x").find("<title> a&amp;b </title>"), std::string::npos);
  EXPECT_NE(page.find("prefers-color-scheme:dark"), std::string::npos);
}

TEST(Writers, Titles) {
  dxDoc d;
  dxBlock h;
  h.Kind = "h";
  h.Level = 2;
  // A blank heading is passed over, so the title comes from the second one, trimmed.
  h.Runs = {dxText("  ")};
  dxBlock h2 = h;
  h2.Runs = {dxText(" Second ")};
  d.Blocks = {h, h2};
  EXPECT_EQ(dxDocTitle(d, "fb"), "Second");
  d.Title = " Own ";
  EXPECT_EQ(dxDocTitle(d, "fb"), "Own");
  EXPECT_EQ(dxDocTitle(dxDoc{}, "fb"), "fb");
}

TEST(Writers, Text) {
  // Even an empty document ends in a newline.
  EXPECT_EQ(dxDocText(dxDoc{}), "\n");
  dxDoc d = dxParseHTML(
      "<h1>Head</h1><blockquote><p>a<br>b</p></blockquote><ol><li>one</li></ol><p>mid</p><ol start=5>"
      "<li>x<ul><li>deep<br>er</li></ul></li></ol><hr><pre>c1\nc2</pre>"
      "<table><tr><th> h </th><td>v<br>w</td></tr></table>",
      "");
  // Covers a quoted break, a start of 5, a continuation line under a nested item, and a break in a
  // table cell turned into a space.
  EXPECT_EQ(dxDocText(d),
            "Head\n\n> a\n> b\n\n1. one\n\nmid\n\n5. x\n  - deep\n    er\n\n----------\n\nc1\nc2\n\nh\tv w\n");
  // One list interrupted by a paragraph goes on counting.
  dxDoc n;
  // Both items have list id 4, so b is number 2 here, whereas the HTML body would open a second
  // list.
  n.Blocks = {item("a", 0, 4, true), para({dxText("p")}), item("b", 0, 4, true)};
  EXPECT_EQ(dxDocText(n), "1. a\n\np\n\n2. b\n");
}

// Each level of a list numbered on its own, in the document's own format and from its start.
TEST(Writers, TextNumbers) {
  // All items share list id 4, so only depth, format and start can tell the levels apart. A start
  // left at 0 counts from 1.
  auto li = [](std::string text, int depth, dxNumFmt fmt = dxNumFmt::Decimal, int start = 0) {
    dxBlock b = item(std::move(text), depth, 4, true);
    b.NumFmt = fmt;
    b.Start = start;
    return b;
  };
  dxDoc d;
  // With a start of 7 the letters begin at g, the seventh. After "Three" the second level begins
  // anew at its start, so "again" is VII and does not follow on from h.
  d.Blocks = {li("One", 0), li("Two", 0), li("Sub a", 1, dxNumFmt::LowerLetter, 7), li("Sub b", 1, dxNumFmt::LowerLetter, 7),
              li("deep", 2, dxNumFmt::LowerRoman), li("deeper", 2, dxNumFmt::LowerRoman), li("Three", 0),
              li("again", 1, dxNumFmt::UpperRoman, 7)};
  EXPECT_EQ(dxDocText(d), "1. One\n2. Two\n  g. Sub a\n  h. Sub b\n    i. deep\n    ii. deeper\n3. Three\n  VII. again\n");
}

// Notes: the page marks each in place and holds them in its section of notes, each with its way
// back; the text puts them after itself, numbered as their marks, their further lines indented.
TEST(Writers, Notes) {
  dxDoc d;
  dxBlock code;
  code.Kind = "code";
  // A mark inside code must stay a link while the text around it is escaped.
  code.Runs = {dxText("x < 1"), dxMark(2)};
  d.Blocks = {para({dxText("See"), dxMark(1), dxText(".")}), code};
  d.Notes.resize(2);
  d.Notes[0].Blocks = {para({dxText("First & only")})};
  d.Notes[1].Blocks = {para({dxText("Second a")}), para({dxText("Second b")})};
  // The page lists footnotes and endnotes alike; the End flag shows only in the book form.
  d.Notes[1].End = true;
  std::string page = dxDocHTML(d, "T");
  // The last string runs on to the closing body tag, so the section of notes must be the last
  // thing on the page.
  for (const char* want :
       {"<p>See<sup><a href=\"#fn1\" id=\"fnref1\" role=\"doc-noteref\">1</a></sup>.</p>",
        "<pre><code>x &lt; 1<sup><a href=\"#fn2\" id=\"fnref2\" role=\"doc-noteref\">2</a></sup></code></pre>",
        "<section class=\"footnotes\" role=\"doc-endnotes\">\n<hr/>\n<ol>\n<li id=\"fn1\"><p>First &amp; only "
        "<a href=\"#fnref1\" role=\"doc-backlink\">\u21A9</a></p>\n</li>\n<li id=\"fn2\"><p>Second a</p>\n<p>Second b "
        "<a href=\"#fnref2\" role=\"doc-backlink\">\u21A9</a></p>\n</li>\n</ol>\n</section>\n</body>"})
    EXPECT_NE(page.find(want), std::string::npos) << want << "\n" << page;
  // A range that starts at 2 needs the start attribute, or the list would show 1 for note 2.
  EXPECT_NE(dxNotesHTML(d.Notes, 2, 2, nullptr).find("<hr/>\n<ol start=\"2\">\n<li id=\"fn2\">"), std::string::npos);
  // The end is cut to the two notes there are, which leaves the range empty.
  EXPECT_EQ(dxNotesHTML(d.Notes, 3, 9, nullptr), "");
  EXPECT_EQ(dxDocText(d), "See[1].\n\nx < 1[2]\n\n[1] First & only\n\n[2] Second a\n\n    Second b\n");
  // The page read back has the same notes.
  dxDoc back = dxParseHTML(page, "");
  ASSERT_EQ(back.Notes.size(), 2u);
  // Equal texts mean that marks, numbers and note blocks survived the round trip, and that the
  // back links did not come back as text.
  EXPECT_EQ(dxDocText(back), dxDocText(d));
}

}  // namespace
}  // namespace mq
