#include "docmodel/html_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/proc.h"
#include "docmodel/doc_testutil.h"
#include "docmodel/docx.h"
#include "docmodel/html_entities.h"
#include "docmodel/markdown.h"
#include "docmodel/walker.h"

namespace mq {
namespace {

TEST(HtmlEntities, Decode) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a &amp; b", "a & b"},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"&copy &notit; &notin;", "\xC2\xA9 \xC2\xACit; \xE2\x88\x89"},
      {"&#65;&#x42;&#X43;&#0;&#x110000;&#xD800;", "ABC\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"&#128;&#x9d;", "\xE2\x82\xAC\xC2\x9D"},
      {"&nosuch; & &; &#; &#x;", "&nosuch; & &; &#; &#x;"},
      {"&NotEqualTilde;", "\xE2\x89\x82\xCC\xB8"},
  };
  for (const auto& c : cases) EXPECT_EQ(htmlUnescape(c.in), c.want) << c.in;
}

TEST(HtmlTree, ParsesIntoOwnNodes) {
  HtmlTree t = parseHtml("<!DOCTYPE html><p class=A ID=x>one &amp; <b>two</b><!--c--><my-tag k=v>z</my-tag>");
  const HtmlNode* p = findElement(t.root(), "p");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->attrOr("class"), "A");
  EXPECT_EQ(p->attrOr("id"), "x");
  EXPECT_EQ(p->attr("none"), nullptr);
  ASSERT_EQ(p->children.size(), 4u);
  EXPECT_EQ(p->children[0]->text, "one & ");
  EXPECT_EQ(p->children[2]->type, HtmlNode::Comment);
  EXPECT_EQ(p->children[3]->name, "my-tag");
  EXPECT_EQ(p->children[3]->parent, p);
  EXPECT_EQ(t.root()->children[0]->type, HtmlNode::Doctype);
  EXPECT_EQ(dxNodeText(p), "one & twoz");
}

TEST(HtmlTree, FindElements) {
  HtmlTree t = parseHtml("<table id=a><tr><td><table id=b></table></td></tr></table><table id=c></table>");
  std::vector<std::string> ids;
  for (const HtmlNode* n : dxtest::findElements(t.root(), "table")) ids.push_back(n->attrOr("id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  // The parser adds the row group it implies.
  const HtmlNode* tr = findElement(t.root(), "tr");
  ASSERT_TRUE(tr);
  EXPECT_EQ(tr->parent->name, "tbody");
}

TEST(HtmlTree, StripNodes) {
  HtmlTree t = parseHtml(
      "<html><head><title>T</title></head><body><p>a<script>s</script><noscript>n</noscript></p>"
      "<style>x</style><svg><text>v</text></svg><template>t</template><iframe>i</iframe><div>b</div></body></html>");
  dxStripNodes(t);
  EXPECT_EQ(dxNodeText(t.root()), "ab");
  EXPECT_EQ(findElement(t.root(), "head"), nullptr);
}

int depth(const HtmlNode* root) {
  int best = 0;
  std::vector<std::pair<const HtmlNode*, int>> stack{{root, 0}};
  while (!stack.empty()) {
    auto [n, d] = stack.back();
    stack.pop_back();
    best = std::max(best, d);
    for (const HtmlNode* c : n->children) stack.push_back({c, d + 1});
  }
  return best;
}

TEST(HtmlTree, DeepNestingIsCapped) {
  std::string html;
  for (int i = 0; i < 100000; ++i) html += "<div><span>";
  html += "end";
  for (int i = 0; i < 100000; ++i) html += "</span></div>";
  html += "<p>after</p>";
  HtmlTree t = parseHtml(html);
  EXPECT_LE(depth(t.root()), kMaxHtmlDepth + 1);
  std::string text = dxNodeText(t.root());
  EXPECT_EQ(text, "endafter");
  // An ordinary page keeps its shape: many sibling paragraphs without end tags do not count as depth.
  std::string flat;
  for (int i = 0; i < 5000; ++i) flat += "<p>x<li>y";
  EXPECT_LT(depth(parseHtml(flat).root()), 10);
  // Nor do elements left open inside cells and items that a later sibling closes: nothing is dropped.
  std::string sloppy = "<table>";
  for (int i = 0; i < 2000; ++i) sloppy += "<tr><td><div><span>c" + std::to_string(i);
  sloppy += "</table><ul>";
  for (int i = 0; i < 2000; ++i) sloppy += "<li><div>i";
  sloppy += "</ul>";
  HtmlTree st = parseHtml(sloppy);
  EXPECT_EQ(dxtest::findElements(st.root(), "div").size(), 4000u);
  EXPECT_EQ(dxtest::findElements(st.root(), "td").size(), 2000u);
  EXPECT_LT(depth(st.root()), 20);
}

// The parser compares each attribute with all before it: many attributes on one tag must not make
// parsing slow. Repeats keep the first value; the distinct ones keep the first thousand.
TEST(HtmlTree, ManyAttributesOnOneTag) {
  std::string html = "<p id=first";
  for (int i = 0; i < 300000; ++i) html += " id=x" + std::to_string(i);
  html += " class='a>b' title=\"t\">text</p><q";
  for (int i = 0; i < 300000; ++i) html += " a" + std::to_string(i) + "=v";
  html += ">quote</q>";
  HtmlTree t = parseHtml(html);
  const HtmlNode* p = findElement(t.root(), "p");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->attrs.size(), 3u);
  EXPECT_EQ(p->attrOr("id"), "first");
  EXPECT_EQ(p->attrOr("class"), "a>b");
  EXPECT_EQ(p->attrOr("title"), "t");
  const HtmlNode* q = findElement(t.root(), "q");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->attrs.size(), 1000u);
  EXPECT_EQ(q->attrOr("a999"), "v");
  EXPECT_EQ(dxNodeText(t.root()), "textquote");
  // Few attributes, repeats in other cases and odd spacing: the first of each name, as before.
  HtmlTree s = parseHtml("<a HREF = 'one' href=two x y=\"1\" / X=2 z/>k</a>");
  const HtmlNode* a = findElement(s.root(), "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->attrOr("href"), "one");
  EXPECT_EQ(a->attrOr("y"), "1");
  EXPECT_EQ(a->attrOr("x"), "");
  EXPECT_NE(a->attr("x"), nullptr);
  EXPECT_EQ(a->attrs.size(), 4u);
  EXPECT_EQ(dxNodeText(s.root()), "k");
}

// Pages that the HTML5 parser reads otherwise than a quick look at their markup would: comments of
// every ending, script escapes, elements left open, tables, pre and character references. Each is
// the markup before its body's content (head) and that content (body).
struct TrickyPage {
  const char* name;
  const char* head;
  const char* body;
};
const TrickyPage kTricky[] = {
    {"comment endings", "<!DOCTYPE html><html><head><title>c</title></head><body>",
     "<p>one</p><!--><p>after an empty comment</p><!---><p>after a dash</p><!-- x --!><p>after a bang</p>"
     "<!-- <p>not a paragraph</p> --><p>two</p><!-- a -- b --><p>three</p><!----><p>four</p>"
     "<!x bogus><p>five</p><?php echo '<p>'; ?><p>six</p></3 bogus><p>seven</p>"},
    {"unterminated comment", "<!DOCTYPE html><body>", "<p>a</p><p>b</p><!-- to the end <p>c</p>"},
    {"an empty comment before an open quote", "<!DOCTYPE html><body>",
     "<p>a</p><!--><blockquote><!-- x --><p>q1</p><p>q2</p><p>q3</p>"},
    {"a dash comment before an open quote", "<!DOCTYPE html><body>",
     "<p>a</p><!---><blockquote><!-- x --><p>q1</p><p>q2</p><p>q3</p>"},
    {"a bang comment before an open quote", "<!DOCTYPE html><body>",
     "<p>a</p><!-- a --!><blockquote><!-- x --><p>q1</p><p>q2</p><p>q3</p>"},
    {"a script escape left open", "<!DOCTYPE html><body>",
     "<p>a</p><script><!--<script></script><p>script text</p><p>more script text</p>"},
    {"script escapes", "<!DOCTYPE html><head><script>var a = '<p>'; if (a < b) {}</script></head><body>",
     "<p>one</p><script><!--<script>document.write('</script><p>inside</p>')</script>--></script><p>two</p>"
     "<script><!-- </script><p>three</p><script>x</p><p>y</script><p>four</p><style>p::after{content:'</p>'}"
     "</style><p>five</p><textarea><p>raw</p></textarea><p>six</p><title>in body</title><p>seven</p>"
     "<xmp><p>xmp</p></xmp><iframe><p>frame</p></iframe><noembed><p>e</p></noembed><p>eight</p>"},
    {"plaintext", "<body>", "<p>a</p><p>b</p><plaintext><p>all text</p></plaintext><p>still text</p>"},
    {"unclosed elements", "<!DOCTYPE html><body>",
     "<p>a<b>bold</p><p>b</p><div><p>c</div><p>d<li>stray item<p>e</p><ul><li>x<li>y</ul>"
     "<b><p>adopted</b>tail</p><p>f</p><a href=\"#z\"><p>in a link</a>after</p><p>g</p><form><p>in form</form>"
     "<p>h</p><form><p>form left open</p><div><p>i</p></div><p>j</p>"},
    {"formatting closed again", "<!DOCTYPE html><body>",
     "<p>a<i>it</p><p>b</i></p><p>c</p><div>x</div><p>d<s>e</s></p><p>f</p>"},
    {"tables", "<!DOCTYPE html><body>",
     "<p>a</p><table><p>fostered</p><tr><td>1<td>2</table><p>b</p><table><caption>cap</caption><tr><td><b>x"
     "</table><p>c</p><table><tr><td><table><tr><td>inner</td></tr></table></td></tr></table><p>d</p>"
     "<p>e<table><tr><td>in p</td></tr></table>f</p><table></table><p>g</p>"},
    {"tables in quirks mode", "<body>", "<p>a</p><p>e<table><tr><td>in p</td></tr></table>f</p><p>g</p>"},
    {"pre", "<!DOCTYPE html><body>",
     "<pre>\n\nkept line</pre><p>a</p><pre><b>bold code</pre><p>b</p><listing>\nlisted</listing><p>c</p>"
     "<pre>\r\n  spaced\r\n</pre><pre>joined</pre><p>d</p>"},
    {"character references", "<!DOCTYPE html><body>",
     "<p>a &amp; b &notit; &notin; &#x1F600; &#0; &#99999999; &nbsp;x&amp</p><p title=\"&quot;>&lt;\">c &</p>"
     "<p>&lt;p&gt;not a tag&lt;/p&gt;</p><p>d</p>"},
    {"foreign content", "<!DOCTYPE html><body>",
     "<p>a</p><svg><p>breaks out</p><desc><p>in desc</p></desc></svg><p>b</p><math><mi><p>m</p></mi></math>"
     "<svg><![CDATA[<p>cdata</p>]]></svg><p>c</p>"},
    {"frames and the page's frame", "<!DOCTYPE html><head><meta charset=utf-8></head><body class=a>",
     "<p>a</p><frameset><frame></frameset><p>b</p><body class=b><p>c</p><html lang=x><p>d</p><head><p>e</p>"
     "<meta name=x><p>f</p><link rel=x><style>p{}</style><p>g</p></body><p>after body</p></html><p>after html</p>"},
    {"stray end tags", "<!DOCTYPE html><body>", "<p>a</p></p></div></br><p>b</p></li></ul><p>c</p></form><p>d</p>"},
    {"templates and objects", "<!DOCTYPE html><body>",
     "<template><p>t<b>x</template><p>a</p><object><p>o<i>y</object><p>b</p><p>c</p>"},
    {"headings and lists", "<!DOCTYPE html><body>",
     "<h1>a</h2><p>b</p><h2 id=x>c</h2><ol start=3><li>one<li>two</ol><ul><li>u</li></ul><ul><li>v</li></ul>"
     "<dl><dt>t<dd>d</dl><blockquote><p>q</p><blockquote>qq</blockquote></blockquote><p>e</p>"},
};

struct Converted {
  std::string md;
  std::string shape;
  std::string title;
  std::vector<std::pair<size_t, std::string>> anchors;
  std::string docx;
};

Converted convert(const std::string& page, size_t pieceBytes) {
  Converted c;
  auto md = dxHTMLToMarkdown(page, pieceBytes);
  EXPECT_TRUE(md);
  if (md) c.md = *md;
  dxDoc d = dxParseHTML(page, "", pieceBytes);
  c.shape = dxtest::shape(d);
  c.title = d.Title;
  for (auto& a : d.Anchors) c.anchors.push_back({a.Block, a.ID});
  auto docx = dxWriteDocx(d, "t");
  EXPECT_TRUE(docx);
  if (docx) c.docx = *docx;
  return c;
}

size_t piecesOf(const std::string& page, size_t atLeast) {
  size_t n = 0, bytes = 0;
  parseHtmlPieces(page, atLeast, dxBlockEnds, [&](std::string_view piece, HtmlTree&) {
    ++n;
    bytes += piece.size();
    return true;
  });
  EXPECT_EQ(bytes, page.size());
  return n;
}

// Neutral blocks of about bytes in all, each a paragraph of its own text.
std::string padding(size_t bytes, const char* tag) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) out += "<p>" + std::string(tag) + " " + std::to_string(i) + " " + std::string(1000, 'x') + "</p>\n";
  return out;
}

// The paragraphs' text of each DOCX file, as python's zipfile and XML reader find them.
std::vector<std::vector<std::string>> docxParagraphs(const std::vector<std::string>& docs) {
  auto dir = makeTempDir("piecesdocx");
  EXPECT_TRUE(dir);
  ProcSpec ps;
  ps.argv = {"/usr/bin/python3", "-c",
             "import sys, json, zipfile, xml.dom.minidom\n"
             "W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main'\n"
             "out = []\n"
             "for f in sys.argv[1:]:\n"
             "    d = xml.dom.minidom.parseString(zipfile.ZipFile(f).read('word/document.xml'))\n"
             "    out.append([''.join(t.firstChild.data if t.firstChild else '' for t in p.getElementsByTagNameNS(W, 't'))\n"
             "                for p in d.getElementsByTagNameNS(W, 'p')])\n"
             "print(json.dumps(out))\n"};
  for (size_t i = 0; i < docs.size(); ++i) {
    std::string f = *dir + "/" + std::to_string(i) + ".docx";
    EXPECT_TRUE(writeFile(f, docs[i]));
    ps.argv.push_back(f);
  }
  std::vector<std::vector<std::string>> out;
  auto r = runProcess(ps);
  if (!r || r->status != 0) {
    ADD_FAILURE() << "python3 could not read the DOCX files: " << (r ? r->errTail : r.error().text());
    return out;
  }
  auto j = jsonDecode(r->out);
  if (!j || !j->is_array()) return out;
  for (auto& doc : *j) {
    out.emplace_back();
    for (auto& p : doc) out.back().push_back(p.get<std::string>());
  }
  return out;
}

// Each tricky page converts alike whole and a piece at a time: cut wherever the parser allows at the
// smallest sizes, padded past the streaming threshold with neutral blocks before and after it, and
// after padding alone the page's own blocks come out as they do from the page by itself.
TEST(HtmlPieces, TrickyPagesAsWhole) {
  std::vector<std::string> docs;
  std::vector<std::pair<size_t, size_t>> alike;  // docs that must read the same
  std::vector<std::pair<size_t, size_t>> tail;   // docs whose first must end the second
  for (const TrickyPage& t : kTricky) {
    SCOPED_TRACE(t.name);
    const std::string page = std::string(t.head) + t.body;
    const Converted whole = convert(page, SIZE_MAX);
    for (size_t atLeast : {size_t(1), size_t(7), size_t(64)}) {
      SCOPED_TRACE(atLeast);
      const Converted cut = convert(page, atLeast);
      EXPECT_EQ(cut.md, whole.md);
      EXPECT_EQ(cut.shape, whole.shape);
      EXPECT_EQ(cut.title, whole.title);
      EXPECT_EQ(cut.anchors, whole.anchors);
    }
    const std::string pad = padding(kHtmlPieceBytes * 2 + 4096, "pad");
    const std::string padded = std::string(t.head) + pad + t.body + padding(kHtmlPieceBytes, "after");
    EXPECT_GT(piecesOf(padded, kHtmlPieceBytes), 1u);
    const Converted big = convert(padded, kHtmlPieceBytes), bigWhole = convert(padded, SIZE_MAX);
    EXPECT_TRUE(big.md == bigWhole.md);
    EXPECT_TRUE(big.shape == bigWhole.shape);
    EXPECT_EQ(big.title, bigWhole.title);
    EXPECT_EQ(big.anchors, bigWhole.anchors);
    // The page as it is, streamed after padding alone: its own blocks close the output unchanged.
    const Converted after = convert(std::string(t.head) + pad + t.body, kHtmlPieceBytes);
    EXPECT_TRUE(after.md.ends_with("\n\n" + whole.md)) << whole.md;
    EXPECT_TRUE(after.shape.ends_with(whole.shape)) << whole.shape;
    docs.push_back(whole.docx);
    docs.push_back(after.docx);
    tail.push_back({docs.size() - 2, docs.size() - 1});
    docs.push_back(big.docx);
    docs.push_back(bigWhole.docx);
    alike.push_back({docs.size() - 2, docs.size() - 1});
  }
  auto paras = docxParagraphs(docs);
  ASSERT_EQ(paras.size(), docs.size());
  for (auto [a, b] : alike) EXPECT_TRUE(paras[a] == paras[b]) << kTricky[a / 4].name;
  for (auto [a, b] : tail) {
    ASSERT_GE(paras[b].size(), paras[a].size()) << kTricky[a / 4].name;
    EXPECT_TRUE(std::equal(paras[a].begin(), paras[a].end(), paras[b].end() - paras[a].size())) << kTricky[a / 4].name;
  }
}

// A page the parser can cut nowhere after its start is one tree, and the cuts fall only where the
// parser has closed what it opened.
TEST(HtmlPieces, CutsOnlyWhereNothingIsLeftOpen) {
  EXPECT_EQ(piecesOf("<p>a</p><p>b</p><p>c</p>", 1), 3u);
  EXPECT_EQ(piecesOf("<p>a<b>x</p><p>b</p><p>c</p>", 1), 1u);  // the b goes on in what follows
  EXPECT_EQ(piecesOf("<p>a<b>x</b></p><p>b</p>", 1), 2u);
  EXPECT_EQ(piecesOf("<div><p>a</div><p>b</p>", 1), 2u);
  EXPECT_EQ(piecesOf("<form><p>a</p></div><p>b</p>", 1), 1u);  // the form takes in what follows
  EXPECT_EQ(piecesOf("<span>a</span><p>b</p>", 1), 1u);        // no cut after inline markup
  EXPECT_EQ(piecesOf("<p>a</p><!--<p>b</p>--><p>c</p>", 1), 2u);
  EXPECT_EQ(piecesOf("<p>a</p><p>b</p>", kHtmlPieceBytes), 1u);  // small pages are never cut
  // Nested past the depth limit: the whole page, as the limit changes it.
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "<div>";
  EXPECT_EQ(piecesOf(deep + "<p>x</p>", 1), 1u);
}
}  // namespace
}  // namespace mq
