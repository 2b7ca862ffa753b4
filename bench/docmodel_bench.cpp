// Document conversions against peer tools on the same files:
//   HTML to Markdown of a page of several MB against `pandoc -f html -t gfm`,
//   Markdown rendering of a 5 MB file against the `cmark-gfm` command line.
// Peers run as processes on the file (their start-up is part of their time); ours reads the same
// file and converts in process. After the runs the ratios are printed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "bench/ratio.h"
#include "base/file.h"
#include "base/proc.h"
#include "docmodel/markdown.h"
#include "docmodel/markdown_render.h"
#include "docmodel/text.h"

namespace {

using namespace mq;

std::string g_dir, g_htmlPath, g_mdPath;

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

std::string makeMarkdown(size_t atLeast) {
  std::string md;
  for (int i = 0; md.size() < atLeast; ++i) {
    std::string n = std::to_string(i);
    md += "# Chapter " + n + "\n\nSome *emphasis*, **strong**, `code`, ~~strike~~, a [link](other.md#part) and "
          "www.example.com/" + n + ", a picture ![alt](img/p" + n + ".png) and a note[^n" + n + "].\n\n";
    md += "- [ ] open task\n- [x] done task\n- plain item\n  - nested item\n\n1. one\n2. two\n3. three\n\n";
    md += "> quoted text with <span>raw html</span>\n\n";
    md += "| a | b | c |\n|---|:-:|--:|\n| 1 | 2 | 3 |\n| x | y | z |\n\n";
    md += "```go\nfunc f() int { return " + n + " }\n```\n\n";
    md += "## Same heading\n\nText.\n\n[^n" + n + "]: The note " + n + ".\n\n";
  }
  return md;
}

void record(benchmark::State& st, const char* name, double total) {
  if (st.iterations() > 0) bench::seconds()[name] = total / static_cast<double>(st.iterations());
}

template <class F>
void timed(benchmark::State& st, const char* name, F&& f) {
  double total = 0;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    if (!f()) return;
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  record(st, name, total);
}

bool runPeer(benchmark::State& st, std::vector<std::string> argv) {
  if (findOnPath(argv[0]).empty()) {
    st.SkipWithError((argv[0] + " is not installed").c_str());
    return false;
  }
  ProcSpec spec;
  spec.argv = std::move(argv);
  auto r = runProcess(spec);
  if (!r || r->status != 0) {
    st.SkipWithError(r ? r->errTail.c_str() : r.error().text().c_str());
    return false;
  }
  benchmark::DoNotOptimize(r->out.size());
  return true;
}

void BM_HTMLToMarkdown_Ours(benchmark::State& st) {
  timed(st, "html-ours", [&] {
    auto text = dxReadText(g_htmlPath);
    auto md = dxHTMLToMarkdown(*text);
    benchmark::DoNotOptimize(md->size());
    return true;
  });
}
void BM_HTMLToMarkdown_Pandoc(benchmark::State& st) {
  timed(st, "html-pandoc", [&] { return runPeer(st, {"pandoc", "-f", "html", "-t", "gfm", g_htmlPath}); });
}
void BM_RenderMarkdown_Ours(benchmark::State& st) {
  timed(st, "md-ours", [&] {
    auto text = readFile(g_mdPath);
    std::string html = renderMarkdown(*text, g_dir);
    benchmark::DoNotOptimize(html.size());
    return true;
  });
}
void BM_RenderMarkdown_CmarkGfm(benchmark::State& st) {
  timed(st, "md-cmark-gfm", [&] {
    return runPeer(st, {"cmark-gfm", "--unsafe", "-e", "table", "-e", "strikethrough", "-e",
                        "autolink", "-e", "tasklist", g_mdPath});
  });
}

BENCHMARK(BM_HTMLToMarkdown_Ours)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HTMLToMarkdown_Pandoc)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RenderMarkdown_Ours)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RenderMarkdown_CmarkGfm)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  auto dir = makeTempDir("docmodel-bench");
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().text().c_str());
    return 1;
  }
  g_dir = *dir;
  g_htmlPath = g_dir + "/page.html";
  g_mdPath = g_dir + "/doc.md";
  std::string page = makePage(4u << 20), md = makeMarkdown(5u << 20);
  if (!writeFile(g_htmlPath, page) || !writeFile(g_mdPath, md)) return 1;
  std::printf("page %.1f MB, Markdown %.1f MB\n", page.size() / 1048576.0, md.size() / 1048576.0);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::printRatio("HTML to Markdown", "html-ours", "html-pandoc", "pandoc");
  bench::printRatio("Markdown to HTML", "md-ours", "md-cmark-gfm", "cmark-gfm");
  removeAll(g_dir);
  return 0;
}
