#include "docmodel/markdown.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>

#include "base/file.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/str.h"
#include "docmodel/doc.h"
#include "docmodel/doc_testutil.h"
#include "docmodel/images.h"
#include "docmodel/markdown_render.h"
#include "docmodel/walker.h"
#include "docmodel/writers.h"

namespace mq {
namespace {

std::string md(std::string_view html) {
  auto r = dxHTMLToMarkdown(html);
  EXPECT_TRUE(r) << html;
  return r ? *r : "";
}

TEST(HTMLToMarkdown, Markup) {
  struct Case {
    const char* html;
    const char* want;
  } cases[] = {
      {"", "\n"},
      {"<p>Hello <strong>bold</strong> and <em>it</em> and <del>gone</del></p>",
       "Hello **bold** and *it* and ~~gone~~\n"},
      {"<h1>T</h1><h3>Sub <code>x</code></h3>", "# T\n\n### Sub `x`\n"},
      {"<hr>", "* * *\n"},
      {"<ul><li>a</li><li>b<ul><li>c</li></ul></li></ul>", "- a\n- b\n  - c\n"},
      {"<ol><li>a</li><li>b</li><li>c</li><li>d</li><li>e</li><li>f</li><li>g</li><li>h</li><li>i</li><li>j</li></ol>",
       "01. a\n02. b\n03. c\n04. d\n05. e\n06. f\n07. g\n08. h\n09. i\n10. j\n"},
      {"<ul><li>a</li></ul><ul><li>b</li></ul>", "- a\n\n- b\n"},
      {"<ul><li><p>a</p><p>2024 was good</p></li><li>b<ol><li>c</li></ol><p>d</p></li></ul>",
       "- a\n\n  2024 was good\n- b\n  1. c\n\n  d\n"},
      {"<pre><code class=\"language-go\">x := 1\n</code></pre>", "```go\nx := 1\n```\n"},
      {"<pre>has ``` inside</pre>", "````\nhas ``` inside\n````\n"},
      {"<pre>line 1<br>line 2</pre>", "```\nline 1\nline 2\n```\n"},
      {"<p><a href=\"https://e.com/a b\">link</a> <a href=\"\">empty</a> <a href=\"/x\"></a></p>",
       "[link](<https://e.com/a b>) [empty]() [](/x)\n"},
      {"<p><a href=\"javascript:alert(1)\">js</a></p>", "js\n"},
      {"<p><img src=\"a.png\" alt=\"pic\" title=\"T\"></p>", "![pic](a.png \"T\")\n"},
      {"<blockquote><p>q1</p><p>q2</p></blockquote>", "> q1\n>\n> q2\n"},
      {"<p>a<br>b</p>", "a\\\nb\n"},
      {"<p>1. not a list *star* [b] # x</p>", "1\\. not a list \\*star\\* \\[b\\] # x\n"},
      {"<p># no heading</p><p>- no item</p>", "\\# no heading\n\n\\- no item\n"},
      {"<html><head><title>T</title><style>s{}</style></head><body><script>x()</script><p>b</p></body></html>",
       "b\n"},
      {"<table><tr><th>Name</th><th>N</th></tr><tr><td>alpha</td><td>1</td></tr><tr><td>b|c</td><td>22</td></tr></table>",
       "| Name  | N   |\n| ----- | --- |\n| alpha | 1   |\n| b\\|c  | 22  |\n"},
      {"<p><code>a`b</code></p>", "``a`b``\n"},
      {"<table><tr><th>c</th></tr><tr><td><code>x|y</code></td></tr></table>", "| c      |\n| ------ |\n| `x\\|y` |\n"},
      {"<p>x <a href=\"/p\"><img src=\"/i.png\" alt=\"pic\"></a> y</p>", "x [![pic](/i.png)](/p) y\n"},
      {"<ol start=\"9\"><li>nine</li><li>ten</li></ol>", "09. nine\n10. ten\n"},
      {"<p>Emphasis<em> with spaces </em>inside</p>", "Emphasis *with spaces* inside\n"},
      {"<p>a<a href=\"/x\"> link </a>b</p>", "a [link](/x) b\n"},
      // Blocks inside inline elements: the paragraphs carry the markers, text around them stays put.
      {"<span>x <b>y<div>z</div>w</b> v</span>", "x **y**\n\n**z**\n\n**w** v\n"},
      {"<b><p>one</p><p>two</p></b>", "**one**\n\n**two**\n"},
      {"a<del>b<table></table>c</del>", "a~~bc~~\n"},
      // Whatever else stands in a list comes between its items.
      {"<ul>intro<li>a</li><p>mid</p><li>b</li></ul>", "intro\n\n- a\n\nmid\n\n- b\n"},
      {"<ol><li>a</li><div>x</div><li>b</li></ol>", "1. a\n\nx\n\n2. b\n"},
      {"<ul>some <i>text</i><li>a</li></ul>", "some *text*\n\n- a\n"},
      {"<p><a href=\"/x\"> start</a></p>", "[start](/x)\n"},
      // Neighbouring spans of one kind join: their markers would run together.
      {"<p><code>x</code><code>b</code> <b>a</b><b>b</b> <em>c</em><em>d</em></p>", "`xb` **ab** *cd*\n"},
      {"<p><b>x</b> <b>y</b></p><p><b>z</b></p>", "**x** **y**\n\n**z**\n"},
      {"<p><code> </code>x</p>", "x\n"},
      {"<h2>#</h2><h3>a \\#</h3>", "## \\#\n\n### a \\\\\\#\n"},
      // Markers that would not open or close next to punctuation: the element is written as HTML.
      {"<p><b>Note:</b>text and a<em>(x)</em></p>", "<strong>Note:</strong>text and a<em>(x)</em>\n"},
      {"<p><b>x</b><em>y</em> <b>Note:</b> text</p>", "**x**<em>y</em> **Note:** text\n"},
      // Punctuation beyond ASCII counts the same for a GFM reader.
      {"<p><b>Zitat\u00bb</b>x and a<em>\u00abx\u00bb</em> <b>\u00bfs\u00ed?</b></p>",
       "<strong>Zitat\u00bb</strong>x and a<em>\u00abx\u00bb</em> **\u00bfs\u00ed?**\n"},
      // A reference split over two pieces of text; pipes in code spans of headings stay as they are.
      {"<p>a &amp;<span>#x41;</span></p>", "a \\&#x41;\n"},
      {"<h2>a <code>|</code></h2>", "## a `|`\n"},
      // An address with something right after it from another element is written so no reader links it.
      {"<p>see http://e.com/a_b<code>c</code> www.e.com/_x_<b>y</b></p>",
       "see http&#58;//e.com/a\\_b`c` &#119;ww.e.com/\\_x\\_**y**\n"},
      // "!" before a link would make it a picture.
      {"<p>Wow!<a href=\"/x\">link</a></p>", "Wow\\![link](/x)\n"},
      // Bare web addresses are read raw (as links) by GFM readers, so they are written raw.
      {"<p>see http://x.com/a_b_c. or (www.e.com/*x*)</p>", "see http://x.com/a_b_c. or (www.e.com/*x*)\n"},
      {"<p>x-www.e.com/_a_ and http://_x_/y</p>", "x-www.e.com/\\_a\\_ and http://\\_x\\_/y\n"},
      {"<p>\\https://e.com/a_b~c?x=1&amp;y=[2]&lt;2 ftp://f.org/_x_</p>",
       "\\\\https://e.com/a_b~c?x=1&y=[2]<2 ftp://f.org/_x_\n"},
      // A list in a table cell stays in its cell; the caption stands before the table in italics.
      {"<table><caption>The <em>big</em> caption</caption><tr><th>A</th><th>B</th></tr><tr><td><ul><li>x</li>"
       "<li><p>y</p></li></ul></td><td>plain</td></tr><tr><td>intro<ol start=\"3\"><li>c</li><li>d</li></ol></td>"
       "<td><li>stray</li></td></tr></table>",
       "*The big caption*\n\n| A                     | B       |\n| --------------------- | ------- |\n"
       "| \u2022 x<br>\u2022 y            | plain   |\n| intro<br>3. c<br>4. d | \u2022 stray |\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(md(c.html), c.want) << c.html;
}

TEST(HTMLToMarkdown, DeepNestingConverts) {
  for (const char* tag : {"div", "blockquote", "ul", "b", "em", "a href=x", "table", "span"}) {
    std::string html;
    for (int i = 0; i < 100000; ++i) html += std::string("<") + tag + ">";
    html += "deep text";
    std::string m = md(html);
    EXPECT_NE(m.find("deep text"), std::string::npos) << tag;
  }
}

// Lists and quotes nested far deeper than the writers show: they stop growing at kDxMaxNest, every
// item is written once, in order, and the output stays a small multiple of the input.
TEST(HTMLToMarkdown, DeepListsStopIndenting) {
  const int n = 100000;
  std::string html;
  for (int i = 0; i < n; ++i) html += "<ul><li>i" + std::to_string(i);
  std::string m = md(html);
  EXPECT_LT(m.size(), size_t(n) * (2 * kDxMaxNest + 12));
  // Past the deepest level the page's own tree has the items beside each other: text stands on its
  // own lines there, still in order.
  int next = 0;
  size_t widest = 0;
  for (const std::string& line : split(m, "\n")) {
    size_t at = line.find_first_not_of(' ');
    if (at == std::string::npos) continue;
    widest = std::max(widest, at);
    std::string_view rest = std::string_view(line).substr(at);
    if (rest == "-") continue;
    if (next < 254) {
      ASSERT_EQ(at, size_t(std::min(2 * next, 2 * kDxMaxNest))) << next;
      ASSERT_EQ(rest, "- i" + std::to_string(next));
    } else {
      ASSERT_EQ(rest, "i" + std::to_string(next));
    }
    ++next;
  }
  EXPECT_EQ(next, n);
  EXPECT_EQ(widest, size_t(2 * kDxMaxNest));
  // Shallow lists keep their shape.
  EXPECT_EQ(md("<ul><li>a<ul><li>b<ol><li>c</ol></ul><li>d</ul>"), "- a\n  - b\n    1. c\n- d\n");
  std::string quotes;
  for (int i = 0; i < n; ++i) quotes += "<blockquote>q" + std::to_string(i) + " ";
  std::string qm = md(quotes);
  EXPECT_NE(qm.find("q99999"), std::string::npos);
  EXPECT_LT(qm.size(), size_t(n) * (2 * kDxMaxNest + 12));
  std::string tooDeep;
  for (int i = 0; i <= kDxMaxNest; ++i) tooDeep += "> ";
  EXPECT_EQ(qm.find(tooDeep), std::string::npos);
  EXPECT_NE(qm.find(tooDeep.substr(2)), std::string::npos);
}

// HTML -> Markdown -> HTML keeps the document's structure and text.
TEST(HTMLToMarkdown, RoundTrip) {
  const char* pages[] = {
      "<h1>Title</h1><p>Some <strong>bold</strong>, <em>italic</em>, <code>code</code> and <a href=\"https://e.com/x\">a link</a>.</p>",
      "<ul><li>one</li><li>two<ul><li>deep</li></ul></li></ul><ol><li>first</li><li>second</li></ol>",
      "<blockquote><p>quoted <del>text</del></p></blockquote><pre><code>line 1\n  line 2</code></pre><hr>",
      "<table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td>x*y_z</td></tr></tbody></table>",
      "<p>Specials: * _ ` [ ] &lt; &gt; &amp; # + - | ~ \\ !</p><p>1) two</p>",
  };
  for (const char* page : pages) {
    dxDoc a = dxParseHTML(page, "");
    std::string m = md(page);
    dxDoc b = dxParseHTML(dxMarkdownHTML(m, "").value(), "");
    EXPECT_EQ(dxBodyHTML(a.Blocks, nullptr), dxBodyHTML(b.Blocks, nullptr)) << page << "\n---\n" << m;
  }
}

// The text read back from our Markdown is the text of the page (bare addresses become links).
TEST(HTMLToMarkdown, TextReadsBackTheSame) {
  const char* pages[] = {
      "<p>Wow!<a href=\"https://e.com/\">link</a> and \\!<a href=\"https://e.com/y\">m</a></p>",
      "<p>see http://x.com/a_b_c. and https://e.com/q?a=1&amp;b=2, then HTTP://e.com/a_b_</p>",
      "<p>(www.ex.com/*x*) x-www.e.com/_a_ http://_x_/y www_x</p>",
      "<p>\\https://e.com/a_b~c?x=1&amp;y=[2]&lt;2 ftp://f.org/_x_ WWW.e.com/_y_ xhttp://e.com/_z_</p>",
      "<table><tr><th>h</th></tr><tr><td>http://e.com/a_b and a|b</td></tr></table>",
      "<p>see http://e.com/a_b<code>c</code> www.e.com/_x_<b>y</b> http://e.com/z_<a href=\"/u\">l</a></p>",
  };
  for (const char* page : pages) {
    std::string m = md(page);
    EXPECT_EQ(dxDocText(dxParseHTML(page, "")), dxDocText(dxParseHTML(dxMarkdownHTML(m, "").value(), ""))) << page << "\n" << m;
  }
}

// Random text with Markdown's special characters, in and around inline elements and in every kind
// of block, reads back from our Markdown as the page's own text.
TEST(HTMLToMarkdown, SpecialCharactersReadBack) {
  std::mt19937 rng(11);
  const char* atoms[] = {"*", "_", "`", "[", "]", "(", ")", "<", ">", "&", "amp;", "#", "+", "-", "=", "|", "~",
                         "\\", "!", "1.", "2)", " ", "a", "b", ":", "/", "'", "\"", "{", "$", "^", "@", "#x41;",
                         "-->", "<!--"};
  const char* tags[] = {"b", "em", "code", "del", "a href=\"/u\"", "span"};
  for (int n = 0; n < 3000; ++n) {
    std::string inner;
    for (int k = 0, len = 1 + static_cast<int>(rng() % 8); k < len; ++k) {
      std::string e;
      for (char c : std::string(atoms[rng() % std::size(atoms)]))
        e += c == '<' ? "&lt;" : c == '&' ? "&amp;" : c == '>' ? "&gt;" : std::string(1, c);
      if (rng() % 5 == 0) {
        std::string tag = tags[rng() % std::size(tags)];
        e = "<" + tag + ">" + e + "</" + tag.substr(0, tag.find(' ')) + ">";
      }
      inner += e;
    }
    const char* wraps[][2] = {{"<p>", "</p>"}, {"<h2>", "</h2>"}, {"<ul><li>", "</li></ul>"},
                              {"<blockquote><p>", "</p></blockquote>"},
                              {"<table><tr><th>h</th></tr><tr><td>", "</td></tr></table>"}};
    const auto& w = wraps[rng() % std::size(wraps)];
    std::string page = w[0] + inner + w[1];
    std::string m = md(page);
    ASSERT_EQ(dxDocText(dxParseHTML(page, "")), dxDocText(dxParseHTML(dxMarkdownHTML(m, "").value(), ""))) << page << "\n" << m;
  }
}

// A conversion does not show a too-wide table as text: it refuses, naming the table and the cap.
TEST(MarkdownPage, TooWideTableRefused) {
  std::string md = "|";
  std::string rule = "|";
  for (int i = 0; i < 3000; ++i) {
    md += "c|";
    rule += "-|";
  }
  md += "\n" + rule + "\n";
  const std::string want = "a table of 3000 columns is wider than the 2048 a Markdown table may have";
  EXPECT_EQ(dxMarkdownHTML(md, "").error().text(), want);
  EXPECT_EQ(dxMarkdownPage(md, "", "t").error().text(), want);
  auto dir = makeTempDir("mdwide");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(writeFile(*dir + "/w.md", md));
  EXPECT_EQ(dxMDSource(*dir + "/w.md").error().text(), want);
}

// Rendered Markdown walked a piece at a time gives the document the whole page gives.
TEST(MarkdownPage, WalkedInPiecesAsWhole) {
  const std::string md =
      "# Title\n\nSome *emphasis*, **strong** and `code` with a [link](#two) and a note[^1].\n\n"
      "- a\n- b\n  - nested\n\n1. one\n2. two\n\n> quote\n>\n> > deeper\n\n```\ncode\n```\n\n```\nmore\n```\n\n"
      "| h | i |\n|---|---|\n| - | x |\n\n- [x] done\n\n* * *\n\n## Two\n\ntext www.example.com\n\n[^1]: The note.\n";
  auto html = dxMarkdownHTML(md, "");
  ASSERT_TRUE(html);
  size_t pieces = 0;
  parseHtmlPieces(*html, 1, dxBlockEnds, [&](std::string_view, HtmlTree&) { return ++pieces, true; });
  EXPECT_GT(pieces, 5u);
  dxDoc whole = dxWalkTree(parseHtml(*html), ""), each = dxParseHTML(*html, "", 1);
  EXPECT_EQ(dxtest::shape(each), dxtest::shape(whole));
  ASSERT_EQ(each.Anchors.size(), whole.Anchors.size());
  for (size_t i = 0; i < whole.Anchors.size(); ++i) {
    EXPECT_EQ(each.Anchors[i].ID, whole.Anchors[i].ID);
    EXPECT_EQ(each.Anchors[i].Block, whole.Anchors[i].Block);
  }
}

// A document's page converted to Markdown a piece at a time gives what the whole page gives,
// lists that meet across pieces included.
TEST(HTMLToMarkdown, BodyInPiecesAsWholePage) {
  dxDoc d;
  auto add = [&](dxBlock b) { d.Blocks.push_back(std::move(b)); };
  for (int i = 0; i < 4000; ++i) {
    add(dxtest::heading(2, "Part"));
    add(dxtest::para("A paragraph with <markup> & \"quotes\" * _ [x] | pipes."));
    add(dxtest::item(false, 0, 2 * i + 1, "bullet"));
    add(dxtest::item(false, 1, 2 * i + 1, "nested"));
    add(dxtest::item(true, 0, 2 * i + 2, "numbered right after"));
    dxBlock q = dxtest::para("quoted");
    q.Quote = 1;
    add(std::move(q));
    dxBlock c;
    c.Kind = "code";
    c.Runs = {dxText("int x;")};
    add(std::move(c));
    dxBlock t;
    t.Kind = "table";
    t.Rows = {{dxCell{{dxText("h")}, true}}, {dxCell{{dxText("v")}, false}}};
    add(std::move(t));
    dxBlock hr;
    hr.Kind = "hr";
    add(std::move(hr));
  }
  const std::string body = dxBodyHTML(d.Blocks, dxDataImgSrc);
  size_t n = 0;
  parseHtmlPieces(body, kHtmlPieceBytes, dxBlockEnds, [&](std::string_view, HtmlTree&) { return ++n, true; });
  ASSERT_GT(n, 2u);
  auto whole = dxHTMLToMarkdown(dxDocHTML(d, "t"), SIZE_MAX);
  auto pieces = dxBodyMarkdown(body, dxDocTitle(d, "t"));
  ASSERT_TRUE(whole && pieces);
  EXPECT_TRUE(*whole == *pieces);
  EXPECT_NE(pieces->find("- bullet\n  - nested\n\n1. numbered right after"), std::string::npos);
  // Cut after every top-level element.
  dxDoc small;
  small.Blocks.assign(d.Blocks.begin(), d.Blocks.begin() + 18);
  const std::string few = dxBodyHTML(small.Blocks, dxDataImgSrc);
  auto each = dxBodyMarkdown(few, "t", 1);
  ASSERT_TRUE(each);
  EXPECT_EQ(*each, *dxHTMLToMarkdown(dxDocHTML(small, "t")));
}

// Notes become Markdown footnotes: a reference where the mark is and a definition where the note
// is, its further blocks indented under it, the way back left out; Markdown with footnotes comes
// back as it was, and a page converted in pieces as a whole.
TEST(HTMLToMarkdown, Notes) {
  EXPECT_EQ(md("<p>One<a href=\"#fn1\" class=\"footnote-ref\" id=\"fnref1\" role=\"doc-noteref\"><sup>1</sup></a> "
               "*two*</p><section class=\"footnotes\" role=\"doc-endnotes\"><hr /><ol><li id=\"fn1\"><p>First "
               "<em>note</em><a href=\"#fnref1\" class=\"footnote-back\" role=\"doc-backlink\">\u21A9</a></p>"
               "<ul><li>a</li><li>b</li></ul></li></ol></section>"),
            "One[^1] \\*two\\*\n\n[^1]: First *note*\n\n    - a\n    - b\n");
  EXPECT_EQ(md("<p>x<a epub:type=\"noteref\" href=\"#n1\">1</a></p><aside epub:type=\"footnote\" id=\"n1\"><p>"
               "<a href=\"#r\" role=\"doc-backlink\">1.</a> Aside</p></aside>"),
            "x[^n1]\n\n[^n1]: Aside\n");
  const std::string source = "Text[^a] and more[^2].\n\n[^a]: Note *a*.\n\n[^2]: Two paragraphs.\n\n    The second.\n";
  auto page = dxMarkdownHTML(source, "", false);
  ASSERT_TRUE(page);
  EXPECT_EQ(md(*page), source);
  // The program's own page of a document with notes, whole and in pieces.
  dxDoc d;
  for (int i = 1; i <= 50; ++i) {
    dxBlock p = dxtest::para("Paragraph");
    p.Runs.push_back(dxMark(i));
    d.Blocks.push_back(std::move(p));
    d.Notes.push_back({{dxtest::para("A note")}, false});
  }
  std::string body = dxBodyHTML(d.Blocks, dxDataImgSrc) + dxNotesHTML(d.Notes, 1, 50, dxDataImgSrc);
  auto whole = dxHTMLToMarkdown(dxDocHTML(d, "t"), SIZE_MAX);
  auto pieces = dxBodyMarkdown(body, "t", 64);
  ASSERT_TRUE(whole && pieces);
  EXPECT_EQ(*pieces, *whole);
  EXPECT_TRUE(whole->starts_with("Paragraph[^1]\n\nParagraph[^2]\n")) << *whole;
  EXPECT_NE(whole->find("\n\n[^50]: A note\n"), std::string::npos) << *whole;
}

TEST(MarkdownPage, TitleAndPictures) {
  auto dir = makeTempDir("dxmd");
  ASSERT_TRUE(dir);
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x02\0\0\0\x03\x08\x06\0\0\0", 29);
  ASSERT_TRUE(writeFile(*dir + "/p.png", png));
  std::string page = dxMarkdownPage("Intro\n\n# The *big* `day` &amp; more\n\n![a](p.png) ![r](https://e.com/r.png) "
                                    "![d](data:image/gif;base64,R0lG)\n",
                                    *dir, "fallback").value();
  EXPECT_NE(page.find("<title>The big day &amp; more</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("<img src=\"data:image/png;base64,"), std::string::npos);
  EXPECT_NE(page.find("src=\"https://e.com/r.png\""), std::string::npos);
  EXPECT_NE(page.find("src=\"data:image/gif;base64,R0lG\""), std::string::npos);
  EXPECT_NE(dxMarkdownPage("## only h2", *dir, "fallback")->find("<title>fallback</title>"), std::string::npos);
  removeAll(*dir);
}

// The page's title is its first level-1 heading as a browser reads it: none written in a comment.
TEST(MarkdownPage, TitleIsNoCommentedHeading) {
  struct Case {
    const char* md;
    const char* title;
  } cases[] = {
      {"<!-- <h1>Old</h1> -->\n\n# Real one\n", "Real one"},
      {"<!--\n<h1>Hidden</h1>\n-->\n\nplain text\n", "fallback"},
      {"# First *emphasis* `code`\n\n# Second\n", "First emphasis code"},
      {"```\n<h1>in code</h1>\n```\n", "fallback"},
  };
  for (const Case& c : cases) {
    auto page = dxMarkdownPage(c.md, "", "fallback");
    ASSERT_TRUE(page) << c.md;
    EXPECT_NE(page->find(std::string("<title>") + c.title + "</title>"), std::string::npos) << c.md << *page;
  }
}

// MathML's text is words of the page: the Markdown keeps what the text keeps.
TEST(HTMLToMarkdown, MathKeepsItsText) {
  const std::string html = "<p>Energy: <math><mi>E</mi><mo>=</mo><mi>m</mi><msup><mi>c</mi><mn>2</mn></msup></math>"
                           " holds.</p>";
  auto md = dxHTMLToMarkdown(html);
  ASSERT_TRUE(md);
  EXPECT_EQ(*md, "Energy: E=mc2 holds.\n");
  EXPECT_EQ(dxDocText(dxParseHTML(html, "")), "Energy: E=mc2 holds.\n");
}

// One picture shown many times is read and encoded once, and the document's budget holds.
TEST(MarkdownPage, PictureShownManyTimes) {
  auto dir = makeTempDir("dxmany");
  ASSERT_TRUE(dir);
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x02\0\0\0\x03\x08\x06\0\0\0", 29);
  png += std::string(3000, 'x');
  ASSERT_TRUE(writeFile(*dir + "/big.png", png));
  std::string few, many;
  for (int i = 0; i < 3; ++i) few += "![p](big.png)\n";
  for (int i = 0; i < 60; ++i) many += "![p](big.png) ";
  auto page = dxMarkdownHTML(few, *dir);
  ASSERT_TRUE(page) << page.error().text();
  std::string uri = "data:image/png;base64,";
  size_t first = page->find(uri), last = page->rfind(uri);
  EXPECT_NE(first, last);
  EXPECT_EQ(page->compare(first, 1000, *page, last, 1000), 0);
  // 60 showings of 4 KB pass a budget of 200 KB; the real one works the same at 1 GiB.
  auto over = dxInlineImages(renderMarkdown(many, *dir), *dir, 200000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), kDocPicturesTooLarge);
  removeAll(*dir);
}

// The cells' alignment as a browser lays the page out: the page's own style must not hide it.
TEST(MarkdownPage, TableAlignmentShowsInABrowser) {
  std::string chromium = findOnPath("chromium");
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed, so no browser can lay the page out";
  auto dir = makeTempDir("dxalign");
  ASSERT_TRUE(dir);
  std::string page = dxMarkdownPage("| l | r | c | n |\n|:--|--:|:-:|---|\n| 1 | 2 | 3 | 4 |\n", *dir, "t").value();
  EXPECT_NE(page.find("align=\"right\""), std::string::npos) << page;
  std::string probe =
      "<script>document.body.setAttribute('data-al',[...document.querySelectorAll('td,th')]"
      ".map(e=>getComputedStyle(e).textAlign).join(','))</script>\n</body>";
  page.replace(page.rfind("</body>"), 7, probe);
  ASSERT_TRUE(writeFile(*dir + "/p.html", page));
  ProcSpec spec;
  spec.argv = {chromium, "--headless", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + *dir + "/profile",
               "--dump-dom", "file://" + *dir + "/p.html"};
  spec.timeout = std::chrono::seconds(120);
  auto r = runProcess(spec);
  ASSERT_TRUE(r && r->status == 0) << (r ? r->errTail : r.error().text());
  EXPECT_NE(r->out.find("data-al=\"left,right,center,left,left,right,center,left\""), std::string::npos) << r->out;
  removeAll(*dir);
}

// pandoc reads our Markdown and our pages; the structure it finds must be ours.
struct Shape {
  std::vector<std::string> items;
};

void collect(const Json& v, std::vector<std::string>& out) {
  if (v.is_object()) {
    auto t = v.find("t");
    if (t != v.end() && t->is_string()) {
      std::string tag = *t;
      if (tag == "Header") out.push_back("h" + std::to_string(v["c"][0].get<int>()));
      else if (tag == "BulletList" || tag == "OrderedList") out.push_back(tag + ":" + std::to_string(
          tag == "BulletList" ? v["c"].size() : v["c"][1].size()));
      else if (tag == "Table") out.push_back("table");
      else if (tag == "CodeBlock") out.push_back("code");
      else if (tag == "BlockQuote") out.push_back("quote");
    }
    for (auto& [k, child] : v.items()) collect(child, out);
  } else if (v.is_array()) {
    for (const auto& child : v) collect(child, out);
  }
}

std::vector<std::string> pandocShape(const std::string& from, const std::string& text) {
  ProcSpec spec;
  spec.argv = {"pandoc", "-f", from, "-t", "json"};
  spec.input = text;
  auto r = runProcess(spec);
  EXPECT_TRUE(r && r->status == 0) << (r ? r->errTail : r.error().text());
  std::vector<std::string> out;
  if (!r) return out;
  auto j = jsonDecode(r->out);
  EXPECT_TRUE(j);
  if (j) collect((*j)["blocks"], out);
  return out;
}

TEST(Peers, PandocReadsOurMarkdownAndPages) {
  if (findOnPath("pandoc").empty()) GTEST_SKIP() << "pandoc is not installed";
  const std::string page =
      "<h1>A</h1><p>x</p><h2>B</h2><ul><li>1</li><li>2<ol><li>n</li></ol></li><li>3</li></ul>"
      "<blockquote><p>q</p></blockquote><pre>code</pre>"
      "<table><tr><th>h1</th><th>h2</th></tr><tr><td>a</td><td>b</td></tr></table>";
  std::vector<std::string> want = {"h1", "h2", "BulletList:3", "OrderedList:1", "quote", "code", "table"};
  EXPECT_EQ(pandocShape("html", page), want);
  EXPECT_EQ(pandocShape("gfm", md(page)), want);
  EXPECT_EQ(pandocShape("html", dxDocHTML(dxParseHTML(page, ""), "t")), want);

}

// The plain text of pandoc inlines.
std::string inlineText(const Json& v) {
  std::string out;
  if (v.is_array()) {
    for (const auto& x : v) out += inlineText(x);
  } else if (v.is_object()) {
    std::string t = v.value("t", "");
    if (t == "Str") out += v["c"].get<std::string>();
    else if (t == "Space" || t == "SoftBreak" || t == "LineBreak") out += " ";
    else if (t == "Code") out += v["c"][1].get<std::string>();
    else if (v.contains("c")) out += inlineText(v["c"]);
  }
  return out;
}

// Every table cell pandoc finds, in order: a cell is [attr, alignment, rows, cols, blocks].
void cells(const Json& v, std::vector<std::string>& out) {
  if (v.is_array()) {
    if (v.size() == 5 && v[1].is_object() && v[1].value("t", "").starts_with("Align")) {
      out.push_back(inlineText(v[4]));
      return;
    }
    for (const auto& x : v) cells(x, out);
  } else if (v.is_object()) {
    for (auto& [k, x] : v.items()) cells(x, out);
  }
}

// pandoc reads a table whose cells hold lists as one table (no list beside it), its caption before it.
TEST(Peers, PandocReadsListsInCells) {
  if (findOnPath("pandoc").empty()) GTEST_SKIP() << "pandoc is not installed";
  ProcSpec spec;
  spec.argv = {"pandoc", "-f", "gfm", "-t", "json"};
  spec.input = md("<table><caption>Cap</caption><tr><th>A</th><th>B</th></tr><tr><td><ul><li>x</li><li>y</li></ul>"
                  "</td><td>plain</td></tr></table>");
  auto r = runProcess(spec);
  ASSERT_TRUE(r && r->status == 0);
  auto j = jsonDecode(r->out);
  ASSERT_TRUE(j);
  std::vector<std::string> kinds;
  for (const auto& b : (*j)["blocks"]) kinds.push_back(b.value("t", ""));
  EXPECT_EQ(kinds, (std::vector<std::string>{"Para", "Table"})) << *spec.input;
  std::vector<std::string> theirs;
  cells(*j, theirs);
  ASSERT_EQ(theirs.size(), 4u) << *spec.input;
  EXPECT_NE(theirs[2].find("\u2022 x"), std::string::npos) << theirs[2];
  EXPECT_NE(theirs[2].find("\u2022 y"), std::string::npos) << theirs[2];
  EXPECT_EQ(theirs[3], "plain");
}

TEST(Peers, PandocFindsOurTableCells) {
  if (findOnPath("pandoc").empty()) GTEST_SKIP() << "pandoc is not installed";
  const std::string page =
      "<table><thead><tr><th align=right>Key</th><th>Value <em>x</em></th></tr></thead><tbody>"
      "<tr><td>one</td><td>two <b>bold</b> words</td></tr><tr><td><code>a|b</code></td><td>pipe | here</td></tr>"
      "<tr><td>only</td></tr></tbody></table>";
  std::vector<std::string> ours;
  for (const auto& b : dxParseHTML(page, "").Blocks)
    for (const auto& row : b.Rows) {
      for (const auto& c : row) ours.push_back(dxRunsText(c.Runs));
      if (row.size() < 2) ours.push_back("");  // Markdown tables are rectangular
    }
  ProcSpec spec;
  spec.argv = {"pandoc", "-f", "gfm", "-t", "json"};
  spec.input = md(page);
  auto r = runProcess(spec);
  ASSERT_TRUE(r && r->status == 0);
  auto j = jsonDecode(r->out);
  ASSERT_TRUE(j);
  std::vector<std::string> theirs;
  cells(*j, theirs);
  EXPECT_EQ(theirs, ours) << spec.input.value_or("");
}

// Any large page, not only our own writer's, converts a piece at a time to what the whole page
// gives.
TEST(HTMLToMarkdown, LargePageInPiecesAsWhole) {
  std::string page = "<!DOCTYPE html><html><head><title>T</title><style>p{}</style></head><body>\n";
  for (int i = 0; i < 3000; ++i)
    page += "<h2 id=s" + std::to_string(i) + ">Part " + std::to_string(i) +
            "</h2>\n<p>Some <b>bold</b> and <a href=\"#s1\">a link</a> * _ | x</p>\ntext at the body level "
            "<span>inline</span>\n<ul><li>a<ul><li>nested</li></ul></li></ul><ol><li>one</li></ol>\n"
            "<blockquote><p>q</p></blockquote><pre>\ncode\n</pre><table><tr><th>h</th></tr><tr><td>v</td></tr>"
            "</table><hr>\n";
  page += "</body></html>\n";
  size_t n = 0;
  parseHtmlPieces(page, kHtmlPieceBytes, dxBlockEnds, [&](std::string_view, HtmlTree&) { return ++n, true; });
  ASSERT_GE(n, 2u);
  auto whole = dxHTMLToMarkdown(page, SIZE_MAX), pieces = dxHTMLToMarkdown(page);
  ASSERT_TRUE(whole && pieces);
  EXPECT_TRUE(*whole == *pieces);
}

}  // namespace
}  // namespace mq
