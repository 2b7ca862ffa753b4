/*
 * Checks the HTML walker from markup to document model, mostly by flattening the result into a
 * string and comparing it with a literal. show() does this for blocks, runs and tables, while the
 * shape helpers from the test utilities serve the tests on pieces and notes. Most tests go through
 * dxParseHTML(); dxWalkTree() is used for a tree built by hand and as the whole-page reference
 * that parsing in pieces must match. Other tests cover pictures on disk, link targets and very
 * deep nesting.
 */
#include "docmodel/walker.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "docmodel/doc_testutil.h"
#include "docmodel/images.h"
#include "docmodel/writers.h"

namespace mq {
namespace {

// Blocks as "[kind quote depth/id]runs", runs as text with B/I/C/L markers, <br> and [img].
std::string show(const dxDoc& d) {
  std::string s;
  for (const auto& b : d.Blocks) {
    s += "[" + std::string(b.Kind.name());
    if (b.Kind == "h") s += std::to_string(b.Level);
    // The list's number is shown because it is what tells two neighbouring lists apart, and what
    // ties an item to its list again after a nested one.
    if (b.Kind == "li") s += std::string(b.Ordered ? " ol" : " ul") + " d" + std::to_string(b.Depth) + " #" + std::to_string(b.ListID);
    if (b.Quote) s += " q" + std::to_string(b.Quote);
    s += "]";
    auto runs = [&s](const std::vector<dxRun>& rs) {
      for (const auto& r : rs) {
        if (r.Br) s += "<br>";
        else if (r.Img) s += "[img:" + r.Img->Alt + "]";
        else {
          // Markers come in a fixed order, B I C S U and then the link, however the elements were
          // nested, since a run holds only flags.
          std::string m = std::string(r.B ? "B" : "") + (r.I ? "I" : "") + (r.Code ? "C" : "") + (r.S ? "S" : "") +
                          (r.U ? "U" : "") + (r.Link.empty() ? "" : "L=" + r.Link.str());
          s += m.empty() ? r.Text : "{" + m + ":" + r.Text + "}";
        }
      }
    };
    runs(b.Runs);
    for (const auto& row : b.Rows) {
      s += "(";
      for (const auto& c : row) {
        s += c.Head ? "<th>" : "<td>";
        runs(c.Runs);
      }
      s += ")";
    }
  }
  return s;
}

// Spaces collapse across runs: in "<b>a </b> b" the run before already ends in a space, so
// addText() drops the one leading " b"; after a <br> it goes too. A script link loses its target
// but keeps its text. An unknown element such as h7 is walked through without cutting the
// paragraph. With an empty base folder a picture falls back to its alt text, and with no alt
// either there is no run and so no block.
TEST(Walker, WhitespaceAndInline) {
  struct Case {
    const char* html;
    const char* want;
  } cases[] = {
      {"<p>one \t\n  two</p>", "[p]one two"},
      {"<p>a<br> b</p>", "[p]a<br>b"},
      {"<p>word <b>bold</b></p>", "[p]word {B:bold}"},
      {"<p><b>a </b> b</p>", "[p]{B:a }b"},
      {"<p>x<i>y</i><u>z</u><del>d</del><code>c</code></p>", "[p]x{I:y}{U:z}{S:d}{C:c}"},
      {"<p><a href=' /t '>l</a></p>", "[p]{L=/t:l}"},
      {"<p><a href='javascript:alert(1)'>x</a></p>", "[p]x"},
      {"<p><a href=' JaVa\tScript:alert(1)'>x</a></p>", "[p]x"},
      {"<p><a href='vbscript:x'>x</a></p>", "[p]x"},
      {"<p><a href='/o'>a <a href=''>b</a></a></p>", "[p]{L=/o:a }b"},
      {"<p>a<h7>b</h7>c</p>", "[p]abc"},
      {"<p><img src='https://example.com/x.png' alt='remote'></p>", "[p]remote"},
      {"<p><img src='missing.png'></p>", ""},
      {"<script>x</script><style>y</style><p>z<button>no</button></p>", "[p]z"},
      {"<dl><dt>term</dt><dd>def</dd></dl>", "[p]{B:term}[p]def"},
      {"<hr><blockquote><p>a</p><blockquote>b</blockquote></blockquote>", "[hr][p q1]a[p q2]b"},
      {"<h2>  Title <em>x</em> </h2>", "[h2]Title {I:x}"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(dxParseHTML(c.html, "")), c.want) << c.html;
}

TEST(Walker, BlankHrefKeepsEnclosingLink) {
  // The HTML parser never nests links, so the tree is built by hand.
  HtmlTree t;
  HtmlNode* outer = t.make(HtmlNode::Element, "a");
  outer->attrs.push_back({"href", "/o"});
  HtmlNode* inner = t.make(HtmlNode::Element, "a");
  // Trimmed, this href is empty, so walk() leaves the link inherited from the outer element in
  // place.
  inner->attrs.push_back({"href", "  "});
  HtmlNode* text = t.make(HtmlNode::Text);
  text->text = "b";
  t.append(t.root(), outer);
  t.append(outer, inner);
  t.append(inner, text);
  EXPECT_EQ(show(dxWalkTree(t, "")), "[p]{L=/o:b}");
}

TEST(Walker, Pre) {
  // The parser takes the first line feed, addText() drops the \r, and flush() strips the newlines
  // at the end. The blank line inside and the indents stay.
  EXPECT_EQ(show(dxParseHTML("<pre>\n  a\r\n\n  b\n\n</pre>", "")), "[code]  a\n\n  b");
  // Neighbouring code blocks are joined by dxMergeCode() with a break between them.
  EXPECT_EQ(show(dxParseHTML("<pre>x</pre><pre>y</pre>", "")), "[code]x<br>y");
  // A different quote depth keeps code blocks apart.
  EXPECT_EQ(show(dxParseHTML("<pre>x</pre><blockquote><pre>y</pre></blockquote>", "")), "[code]x[code q1]y");
  // The parser itself drops the line feed right after <pre>; a second one is ours to drop.
  EXPECT_EQ(show(dxParseHTML("<pre>\n\nz</pre>", "")), "[code]z");
}

// Only the first block of an item is an "li"; flush() then marks its description used, so the
// second paragraph is a plain "p". After the nested list is popped, "c" is back at depth 0 in list
// 1. An item outside any list takes a fresh number and counts as unordered. An empty item has no
// runs and makes no block.
TEST(Walker, Lists) {
  struct Case {
    const char* html;
    const char* want;
  } cases[] = {
      {"<ul><li><p>a</p><p>b</p></li></ul>", "[li ul d0 #1]a[p]b"},
      {"<ul><li>a<ul><li>b</li></ul></li><li>c</li></ul>", "[li ul d0 #1]a[li ul d1 #2]b[li ul d0 #1]c"},
      {"<ol><li>x</li></ol><ol><li>y</li></ol>", "[li ol d0 #1]x[li ol d0 #2]y"},
      {"<li>loose</li>", "[li ul d0 #1]loose"},
      {"<ul><li></li><li>x</li></ul>", "[li ul d0 #1]x"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(dxParseHTML(c.html, "")), c.want) << c.html;
}

TEST(Walker, Tables) {
  // The caption comes out first because collectRows() flushes it as a paragraph before table()
  // appends the block. A td inside thead is a head cell but not bold, as only th sets bold. The
  // empty last row is left out.
  EXPECT_EQ(show(dxParseHTML("<table><caption>cap</caption><thead><tr><td>h</td><th>H</th></tr></thead>"
                             "<tbody><tr><td>a</td><th>b</th></tr><tr></tr></tbody></table>",
                             "")),
            "[p]{I:cap}[table](<th>h<th>{B:H})(<td>a<th>{B:b})");
  // A cell holds runs only, so the blocks walked inside it are flattened: items get their bullet
  // or number as text, and blocks are parted by breaks.
  EXPECT_EQ(show(dxParseHTML("<table><tr><td><ul><li>x</li><li>y</li></ul></td></tr></table>", "")),
            "[table](<td>\u2022 x<br>\u2022 y)");
  EXPECT_EQ(show(dxParseHTML("<table><tr><td><ol><li>x</li><li>y</li></ol><p>z</p></td></tr></table>", "")),
            "[table](<td>1. x<br>2. y<br>z)");
  EXPECT_EQ(show(dxParseHTML("<table></table>", "")), "");
}

TEST(Walker, TitleFromHead) {
  dxDoc d = dxParseHTML("<html><head><title>  \n </title><title>  My \n  page </title><meta name=x>"
                        "<style>s</style><script>j</script></head><body>b</body></html>",
                        "");
  // The first title trims to nothing, so Title is still empty when the second is met, and that one
  // is taken.
  EXPECT_EQ(d.Title, "My page");
  // Of the head's children only titles are read, so the style and script leave no text.
  EXPECT_EQ(show(d), "[p]b");
}

TEST(Walker, PicturesFromDisk) {
  auto dir = makeTempDir("dxwalk");
  ASSERT_TRUE(dir);
  // A 1x1 GIF.
  std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
                  "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;", 43);
  ASSERT_TRUE(writeFile(*dir + "/p.gif", gif));
  ASSERT_TRUE(writeFile(*dir + "/s.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>"));
  // The picture paths are relative and resolve against the temporary folder, so both files must be
  // written before this call.
  dxDoc d = dxParseHTML("<p><a href='/x'><img src='p.gif' alt='a'></a><img src='s.svg' alt='vector'></p>", *dir);
  ASSERT_EQ(d.Blocks.size(), 1u);
  // Asserted, as the lines below index both runs.
  ASSERT_EQ(d.Blocks[0].Runs.size(), 2u);
  ASSERT_TRUE(d.Blocks[0].Runs[0].Img);
  EXPECT_EQ(d.Blocks[0].Runs[0].Link, "/x");
  EXPECT_EQ(d.Blocks[0].Runs[0].Img->W, 1);
  EXPECT_EQ(d.Blocks[0].Runs[1].Text, "vector");  // an SVG has no known size: its alt text

  // A space after a picture stays; one after a text ending in a space goes.
  dxDoc s = dxParseHTML("<p><img src='p.gif' alt='a'> x<b> </b> y</p>", *dir);
  ASSERT_EQ(s.Blocks.size(), 1u);
  // The picture is the first run. " x" keeps its space because the run before it is no text, the
  // bold space stays because "x" does not end in one, and " y" then loses its own to the bold
  // space.
  ASSERT_EQ(s.Blocks[0].Runs.size(), 4u);
  EXPECT_EQ(s.Blocks[0].Runs[1].Text, " x");
  EXPECT_EQ(s.Blocks[0].Runs[2].Text, " ");  // bold
  EXPECT_EQ(s.Blocks[0].Runs[3].Text, "y");

  removeAll(*dir);
}

TEST(Walker, DeepNestingConverts) {
  for (const char* tag : {"div", "span", "b", "blockquote", "ul", "table"}) {
    std::string html;
    // The tags are left open on purpose. walk() calls itself once per tree level, so the stack
    // holds only if the tree is kept far shallower than the markup.
    for (int i = 0; i < 100000; ++i) html += std::string("<") + tag + ">";
    html += "deep text";
    dxDoc d = dxParseHTML(html, "");
    std::string all;
    // Rows are not read here, so in the "table" case the text must turn up in a block's own runs,
    // not in a cell.
    for (const auto& b : d.Blocks) all += dxRunsText(b.Runs);
    EXPECT_NE(all.find("deep text"), std::string::npos) << tag;
  }
}

// Tables nested in cells past the tree's depth keep the innermost cell's text, where it stands.
TEST(Walker, DeepTablesKeepTheirText) {
  // Counts on both sides of the depth cap, with neighbours around 128, so that both an ordinary
  // nesting and content set beside its cell are walked.
  for (int n : {100, 127, 128, 129, 200, 1000}) {
    std::string html;
    for (int i = 0; i < n; ++i) html += "<table><tr><td>";
    html += "deep text";
    for (int i = 0; i < n; ++i) html += "</td></tr></table>";
    html += "<p>after</p>";
    dxDoc d = dxParseHTML(html, "");
    const std::string text = dxDocText(d);
    // Only the start of the text goes into the message, which could otherwise be very long.
    EXPECT_NE(text.find("deep text"), std::string::npos) << n << ": " << text.substr(0, 200);
    EXPECT_NE(text.find("after"), std::string::npos) << n;
  }
}

// Names that links point at stay beside the blocks that hold them: a block element's own, an inline
// element's (its paragraph), a cell's (its table); merged code blocks keep theirs, and trailing ones
// go to the last block.
TEST(Walker, NamesGoToTheirBlocks) {
  // The two code blocks are first made as blocks 3 and 4 and then joined, so the table moves from
  // 5 to 4 and the list item from 6 to 5, and their names must move along. The id on the h2 cuts
  // "text before" off first, which is why "h" names block 1 and not 0. The empty div makes no
  // block, so finish() gives "end" to the last one.
  dxDoc d = dxParseHTML("text before<h2 id=\"h\">Head</h2><p>see <a id=\"ref\" href=\"#note\">1</a></p>"
                        "<pre id=\"c1\">one</pre><pre id=\"c2\">two</pre>"
                        "<table><tr><td><span id=\"cell\">x</span></td></tr></table>"
                        "<ol><li id=\"note\">the note</li></ol><div id=\"end\"></div>",
                        "");
  ASSERT_EQ(d.Blocks.size(), 6u);
  std::string got;
  for (const dxAnchor& a : d.Anchors) got += a.ID + "@" + std::to_string(a.Block) + " ";
  EXPECT_EQ(got, "h@1 ref@2 c1@3 c2@3 cell@4 note@5 end@5 ");
  EXPECT_EQ(d.Blocks[3].Kind, "code");
  EXPECT_EQ(d.Blocks[4].Kind, "table");
}

// A page cut into pieces wherever the parser allows walks as the whole page does, title, names and
// the text between blocks included.
TEST(Walker, PagesInPiecesAsWhole) {
  const char* pages[] = {
      "<!DOCTYPE html><html><head><title> T  x </title><style>p>b{}</style><script>if (a<b) x='</p>'</script>"
      "</head><body id=top>\n<p>one <b>bold</b></p>\n<p class=\"a>b\" title='c\"d'>two</p>text between"
      "<div><p>in div</p> tail</div><!-- <p> --><ul><li>a<ul><li>b</li></ul></li><li>c</li></ul>"
      "<ol><li>n</li></ol><blockquote><p>q</p><blockquote><p>qq</p></blockquote></blockquote>"
      "<pre>\ncode\n</pre><pre>more</pre><table><caption>cap</caption><tr><th>h</th></tr><tr><td>c</td></tr>"
      "</table><h2 id=x>Two</h2><p>a<br>b<img alt=pic src=none.png>c</p><hr><p><a href=\"#x\">to x</a></p>"
      "<textarea><p>raw</textarea><p>last</p></body></html>\n",
      "<p>a</p><title>in body</title><p>b</p><meta id=m><p>c</p><p>d</p>",
      "<h1>T</h1><p>a</p> <span>inline</span> <b>x</b><p>b</p><p>c<b>d</p>e</b><p>f</p>",
      "<p>a</p><p>b</p></p><p>c</p>",
  };
  for (const char* page : pages) {
    size_t pieces = 0;
    std::string joined;
    // A least size of one byte lets the parser cut wherever dxBlockEnds() allows it.
    parseHtmlPieces(page, 1, dxBlockEnds, [&](std::string_view piece, HtmlTree&) {
      ++pieces;
      joined += piece;
      return true;
    });
    // The pieces must cover the page byte for byte, with nothing lost or repeated at a cut.
    EXPECT_EQ(joined, page);
    // Guards the test itself: with a page left in one piece, the comparison below would prove
    // nothing.
    EXPECT_GT(pieces, 2u) << page;
    // A page is cut once it has twice pieceBytes, so a size of 1 sends these pages through the
    // pieces.
    dxDoc whole = dxWalkTree(parseHtml(page), ""), each = dxParseHTML(page, "", 1);
    EXPECT_EQ(dxtest::shape(each), dxtest::shape(whole)) << page;
    EXPECT_EQ(each.Title, whole.Title);
    // Asserted, since the loop indexes both lists by the whole page's count.
    ASSERT_EQ(each.Anchors.size(), whole.Anchors.size());
    for (size_t i = 0; i < whole.Anchors.size(); ++i) {
      EXPECT_EQ(each.Anchors[i].ID, whole.Anchors[i].ID);
      EXPECT_EQ(each.Anchors[i].Block, whole.Anchors[i].Block);
    }
  }
}

// Notes as pages write them become the document's notes: ours, the Markdown renderer's, pandoc's
// and an e-book's. A mark whose note the page lacks, or comes before, is the link it was; the way
// back from a note is left out.
TEST(Walker, Notes) {
  using dxtest::notesShape;
  using dxtest::shape;
  // Numbers are given as marks are met and settled at the end: "#nowhere" takes 1 and "#n" 2, but
  // the first has no note and turns back into a link, so the other ends as 1. In the early case
  // the aside is walked before any mark names it and stays page content. A mark inside a note
  // remains a link. List numbers are shared with notes, so the list inside note 2 is #2 after the
  // section's own #1.
  struct Case {
    const char* html;
    // Here ^1 stands for a settled mark, and <@#x>7| for a link with its target and text.
    const char* body;
    const char* notes;
  } cases[] = {
      {"<p>Text<sup class=\"footnote-ref\"><a href=\"#fn-a\" id=\"fnref-a\" data-footnote-ref>1</a></sup> more</p>"
       "<div class=\"footnotes\" role=\"doc-endnotes\"><ol><li id=\"fn-a\"><p>Note <em>a</em> <a href=\"#fnref-a\" "
       "class=\"footnote-backref\" data-footnote-backref>\u21A9</a></p></li></ol></div>",
       "p:Text^1 more\n", "note 1\n  p:Note <i>a|\n"},
      {"<p>One<a href=\"#fn1\" class=\"footnote-ref\" id=\"fnref1\" role=\"doc-noteref\"><sup>1</sup></a> two<a "
       "href=\"#fn2\" role=\"doc-noteref\">2</a></p><section class=\"footnotes\" role=\"doc-endnotes\"><hr /><ol><li "
       "id=\"fn1\"><p>First<a href=\"#fnref1\" role=\"doc-backlink\">\u21A9</a></p></li><li>not a note</li><li id=\"fn2\">"
       "<p>Second</p><ul><li>item</li></ul></li></ol></section><p>after</p>",
       "p:One^1 two^2\nlio0#1:not a note\np:after\n", "note 1\n  p:First\nnote 2\n  p:Second\n  liu0#2:item\n"},
      {"<p>x<a epub:type=\"noteref\" href=\"#n1\">1</a></p><aside epub:type=\"footnote\" id=\"n1\"><p>Aside</p></aside>",
       "p:x^1\n", "note 1\n  p:Aside\n"},
      {"<p>see<a href=\"#nowhere\" role=\"doc-noteref\">7</a> and<a href=\"#n\" role=\"doc-noteref\">8</a></p>"
       "<aside role=\"doc-footnote\" id=\"n\">kept</aside>",
       "p:see<@#nowhere>7| and^1\n", "note 1\n  p:kept\n"},
      {"<aside epub:type=\"footnote\" id=\"early\"><p>early</p></aside><p>x<a epub:type=\"noteref\" "
       "href=\"#early\">1</a><a epub:type=\"noteref\" href=\"#early\">1</a></p>",
       "p:early\np:x<@#early>1|<@#early>1|\n", ""},
      {"<table><tr><td>cell<a href=\"#c\" role=\"doc-noteref\">1</a></td></tr></table>"
       "<aside role=\"doc-footnote\" id=\"c\"><p>in cell<a href=\"#d\" role=\"doc-noteref\">2</a></p></aside>",
       "table[cell[1]|]:\n", "note 1\n  p:in cell<@#d>2|\n"},
  };
  for (const Case& c : cases) {
    dxDoc d = dxParseHTML(c.html, "");
    EXPECT_EQ(shape(d), c.body) << c.html;
    EXPECT_EQ(notesShape(d), c.notes) << c.html;
  }
  // A page read a piece at a time finds the notes pieces after their marks, as the whole does.
  std::string page = "<html><body>";
  // All marks come before the first note, so the numbering and the targets seen must outlive many
  // pieces for any note to be matched.
  for (int i = 1; i <= 300; ++i)
    page += "<p>Paragraph " + std::to_string(i) + " with a mark<a href=\"#fn" + std::to_string(i) +
            "\" role=\"doc-noteref\">" + std::to_string(i) + "</a>.</p>\n";
  page += "<section role=\"doc-endnotes\"><ol>";
  for (int i = 1; i <= 300; ++i) page += "<li id=\"fn" + std::to_string(i) + "\"><p>Note " + std::to_string(i) + "</p></li>";
  page += "</ol></section></body></html>";
  size_t pieces = 0;
  // The comma counts the piece and still returns true, which keeps the parser going.
  parseHtmlPieces(page, 1000, dxBlockEnds, [&](std::string_view, HtmlTree&) { return ++pieces, true; });
  ASSERT_GT(pieces, 5u);
  dxDoc whole = dxWalkTree(parseHtml(page), ""), cut = dxParseHTML(page, "", 1000);
  // Checked on its own, because two documents that both lost their notes would compare equal
  // below.
  ASSERT_EQ(whole.Notes.size(), 300u);
  EXPECT_EQ(shape(cut), shape(whole));
  EXPECT_EQ(notesShape(cut), notesShape(whole));
}

}  // namespace
}  // namespace mq
