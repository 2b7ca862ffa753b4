#include "docmodel/markdown_render.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace mq
