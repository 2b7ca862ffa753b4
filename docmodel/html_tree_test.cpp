#include "docmodel/html_tree.h"

#include <gtest/gtest.h>

#include "docmodel/html_entities.h"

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
  for (const HtmlNode* n : findElements(t.root(), "table")) ids.push_back(n->attrOr("id"));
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
  EXPECT_EQ(findElements(st.root(), "div").size(), 4000u);
  EXPECT_EQ(findElements(st.root(), "td").size(), 2000u);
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

}  // namespace
}  // namespace mq
