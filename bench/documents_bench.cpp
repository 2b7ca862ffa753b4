// Folder search and Markdown rendering against their peer tools: kxSearch over a generated tree of
// 20,000 files against ripgrep, kxRender of a 5 MB document against the cmark-gfm command line.
// The ratios (ours / theirs) are printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench/ratio.h"
#include "app/app.h"
#include "app/documents.h"
#include "app/search.h"
#include "base/file.h"
#include "base/proc.h"

namespace mq {
namespace {

struct Fixture {
  std::string dir;
  std::string tree;
  std::string mdPath;
  std::string md;

  Fixture() {
    dir = *makeTempDir("documents-bench");
    tree = dir + "/tree";
    // 200 folders of 100 files, about 2 KB each; 250 of them hold the word once, so the search
    // stays under its hit limit and both tools read every file.
    std::string filler;
    for (int i = 0; i < 30; i++) filler += "Lorem ipsum dolor sit amet, consectetur adipiscing elit " + std::to_string(i) + ".\n";
    int n = 0;
    for (int d = 0; d < 200; d++) {
      std::string sub = tree + "/part" + std::to_string(d) + "/notes";
      (void)mkdirAll(sub);
      for (int f = 0; f < 100; f++, n++) {
        std::string body = filler;
        if (n % 80 == 0) body += "Here is the NeedleWord we look for.\n";
        (void)writeFile(sub + "/file" + std::to_string(f) + (f % 2 ? ".md" : ".txt"), body);
      }
    }
    std::string chunk =
        "# Heading number {n}\n\nSome *emphasis*, **strong**, `code`, a [link](other.md#part) and an image "
        "![pic](img/a b.png). A bare https://example.com/page address and ~~gone~~ text.[^1]\n\n"
        "- [x] done item\n- [ ] open item\n  - nested with <span class=\"x\">raw html</span>\n\n"
        "| a | b | c |\n|---|:-:|--:|\n| 1 | 2 | 3 |\n| four | five | six |\n\n"
        "```js\nconst x = 1 < 2 && 3 > 2;\n```\n\n> quoted paragraph with more words to render here.\n\n"
        "[^1]: The note.\n\n";
    for (int i = 0; md.size() < 5u * 1000 * 1000; i++) {
      std::string c = chunk;
      c.replace(c.find("{n}"), 3, std::to_string(i));
      md += c;
    }
    mdPath = dir + "/doc.md";
    (void)writeFile(mdPath, md);
  }
  ~Fixture() { (void)removeAll(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_kxSearch(benchmark::State& state) {
  App app;
  Fixture& f = fixture();
  size_t hits = 0;
  for (auto _ : state) {
    auto r = kxSearch(app, f.tree, "needleword");
    hits = (*r)["hits"].size();
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = double(hits);
}

void BM_rg(benchmark::State& state) {
  std::string rg = findOnPath("rg");
  if (rg.empty()) {
    state.SkipWithError("rg is not installed");
    return;
  }
  Fixture& f = fixture();
  for (auto _ : state) {
    auto r = runProcess({.argv = {rg, "-i", "-F", "-n", "needleword", f.tree}});
    benchmark::DoNotOptimize(r->out.size());
  }
}

void BM_kxRender(benchmark::State& state) {
  App app;
  Fixture& f = fixture();
  for (auto _ : state) {
    std::string html = kxRender(app, f.md, f.mdPath);
    benchmark::DoNotOptimize(html.size());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.md.size()));
}

void BM_cmarkGfm(benchmark::State& state) {
  std::string cm = findOnPath("cmark-gfm");
  if (cm.empty()) {
    state.SkipWithError("cmark-gfm is not installed");
    return;
  }
  Fixture& f = fixture();
  for (auto _ : state) {
    // Debian's command line has no footnote switch; the peer renders without footnotes.
    auto r = runProcess({.argv = {cm, "--unsafe", "-e", "table", "-e", "strikethrough", "-e", "autolink", "-e",
                                  "tasklist", f.mdPath}});
    if (!r || r->status != 0) {
      state.SkipWithError("cmark-gfm failed on the document");
      return;
    }
    benchmark::DoNotOptimize(r->out.size());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.md.size()));
}

BENCHMARK(BM_kxSearch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_rg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_kxRender)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_cmarkGfm)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred && r.iterations > 0)
        bench::seconds()[r.benchmark_name()] = r.real_accumulated_time / double(r.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace
}  // namespace mq

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  mq::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  mq::bench::printRatio("kxSearch against ripgrep", "BM_kxSearch/real_time", "BM_rg/real_time", "rg");
  mq::bench::printRatio("kxRender against the cmark-gfm command line", "BM_kxRender/real_time", "BM_cmarkGfm/real_time", "cmark-gfm");
  benchmark::Shutdown();
  return 0;
}
