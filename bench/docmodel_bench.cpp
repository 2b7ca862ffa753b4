// HTML to Markdown of a page of several MB against `pandoc -f html -t gfm`, each writing its file.
// Ours is the Convert screen's job through the bridge harness (bench/peer.h). (The Markdown
// rendering against cmark-gfm is in documents_bench, through kxRender as the page calls it.)
// Usage: docmodel_bench [--runs N]
#include <cstdio>
#include <string>

#include "base/file.h"
#include "base/proc.h"
#include "bench/peer.h"

namespace {

using namespace mq;

std::string makePage(size_t atLeast) {
  std::string body;
  for (int i = 0; body.size() < atLeast; ++i) {
    std::string n = std::to_string(i);
    body += "<section><h2>Section " + n + " <small>of the page</small></h2>\n";
    body += "<p>Paragraph " + n + " with <a href=\"https://example.com/p/" + n + "?a=1&amp;b=2\"><strong>a bold link</strong></a>, "
            "<em>emphasis</em>, <code>inline_code()</code>, <del>struck</del> and &lt;escaped&gt; &amp; text * _ [x].</p>\n";
    body += "<div class=\"wrap\"><div><p>Nested <span>span text</span> in divs, with an image "
            "<img src=\"/img/" + n + ".png\" alt=\"picture " + n + "\"> and a <br>line break.</p></div></div>\n";
    body += "<ul><li>first item</li><li>second item<ul><li>nested <b>bold</b></li><li>nested two</li></ul></li>"
            "<li><p>loose item</p><p>second paragraph</p></li></ul>\n";
    body += "<ol><li>one</li><li>two</li><li>three</li><li>four</li><li>five</li><li>six</li><li>seven</li>"
            "<li>eight</li><li>nine</li><li>ten</li></ol>\n";
    body += "<blockquote><p>A quotation " + n + "</p><blockquote><p>inside another</p></blockquote></blockquote>\n";
    body += "<table><thead><tr><th>Name</th><th align=\"right\">Value</th><th>Note</th></tr></thead><tbody>";
    for (int r = 0; r < 5; ++r)
      body += "<tr><td>row " + std::to_string(r) + "</td><td>" + std::to_string(r * 17) + "</td><td><em>cell</em> text</td></tr>";
    body += "</tbody></table>\n";
    body += "<pre><code class=\"language-cpp\">int main() {\n  return " + n + ";\n}\n</code></pre>\n<hr>\n</section>\n";
  }
  return "<!DOCTYPE html><html><head><title>Bench page</title><style>p{margin:0}</style>"
         "<script>var x = 1;</script></head><body>\n" + body + "</body></html>\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (findOnPath("pandoc").empty()) {
    std::printf("pandoc is not installed: no comparison\n");
    return 0;
  }
  const int runs = bench::runsArg(argc, argv, 3);
  bench::privateHome();
  const std::string dir = bench::tempName("docmodel"), html = dir + "/page.html";
  (void)mkdirAll(dir);
  std::string page = makePage(4u << 20);
  if (!writeFile(html, page)) return 1;
  std::printf("page %.1f MB\n", page.size() / 1048576.0);
  bool ok = bench::againstPandocMarkdown("HTML to Markdown", html, "html", dir, runs);
  (void)removeAll(dir);
  return ok ? 0 : 1;
}
