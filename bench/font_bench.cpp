// WOFF2 to TTF of Droid Sans Fallback (49,382 glyphs, packed by woff2_compress with its compact
// glyph form) against woff2_decompress on the same file. Ours is the Convert screen's job through
// the bridge harness (bench/peer.h). An in-process Google Benchmark of the rebuild alone follows (no
// peer: it says where our time goes). Usage: font_bench [--runs N] [--benchmark_...]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "base/file.h"
#include "base/proc.h"
#include "bench/peer.h"
#include "media/font.h"

namespace {

using namespace mq;

const char* kSource = "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf";
std::string g_woff2;

void BM_RebuildInMemory(benchmark::State& st) {
  auto bytes = readFile(g_woff2);
  if (!bytes) {
    st.SkipWithError(bytes.error().text().c_str());
    return;
  }
  for (auto _ : st) {
    auto f = woff2ToSfnt(*bytes);
    if (!f) {
      st.SkipWithError(f.error().text().c_str());
      return;
    }
    std::string out = buildSfnt(*f);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RebuildInMemory)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  std::string peer = findOnPath("woff2_decompress"), packer = findOnPath("woff2_compress");
  if (!isRegular(kSource) || peer.empty() || packer.empty()) {
    std::fprintf(stderr, "needs %s (fonts-droid-fallback) and woff2_compress and woff2_decompress (woff2)\n", kSource);
    return 1;
  }
  const int runs = bench::runsArg(argc, argv, 11);
  bench::privateHome();
  const std::string dir = bench::tempName("font");
  (void)mkdirAll(dir);
  std::string ttf = dir + "/droid.ttf";
  g_woff2 = dir + "/droid.woff2";
  auto src = readFile(kSource);
  if (!src || !writeFile(ttf, *src)) return 1;
  if (!bench::checkedRun({.argv = {packer, ttf}}).ok || !isRegular(g_woff2)) {
    std::fprintf(stderr, "woff2_compress failed\n");
    return 1;
  }
  (void)removeAll(ttf);  // woff2_decompress writes droid.ttf beside its input, over it each run
  std::printf("source: %s, %.1f MB; WOFF2 by woff2_compress: %.1f MB\n", kSource, src->size() / 1e6,
              double(*fileSize(g_woff2)) / 1e6);
  bool ok = bench::compare("WOFF2 to TTF", bench::oursConvert({g_woff2}, "ttf", dir + "/ours"),
                           {{.name = "woff2_decompress", .argv = {peer, g_woff2}}}, {.runs = runs});

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  (void)removeAll(dir);
  return ok ? 0 : 1;
}
