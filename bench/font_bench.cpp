// WOFF2 to TTF of Droid Sans Fallback (49,382 glyphs, packed by woff2_compress with its compact
// glyph form) against woff2_decompress on the same file. Both sides run as whole processes, in
// interleaved rounds: this program re-runs itself with --decode for ours. Each prints the median
// and spread of its wall time and its peak memory; the ratio of the medians is printed last. An
// in-process Google Benchmark of the rebuild alone follows.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/proc.h"
#include "bench/ratio.h"
#include "media/font.h"

extern char** environ;

namespace {

using namespace mq;

const char* kSource = "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf";
std::string g_woff2;

struct run {
  double seconds = 0, cpu = 0;
  long peakKiB = 0;
  bool ok = false;
};

// Starts the program, waits for it and takes its wall time and peak resident memory.
run timeProcess(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return {};
  int status = 0;
  struct rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) return {};
  run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.peakKiB = ru.ru_maxrss;
  r.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

double median(std::vector<double>& t) {
  std::sort(t.begin(), t.end());
  return t.size() % 2 ? t[t.size() / 2] : (t[t.size() / 2 - 1] + t[t.size() / 2]) / 2;
}

// Wall time and CPU time (user + system), each as median and range, and the highest peak memory.
void report(const char* who, std::vector<run>& runs, const std::string& key) {
  std::vector<double> wall, cpu;
  long peak = 0;
  for (const run& r : runs) wall.push_back(r.seconds), cpu.push_back(r.cpu), peak = std::max(peak, r.peakKiB);
  double w = median(wall), c = median(cpu);
  std::printf("%-18s wall median %.3f s (%.3f to %.3f), cpu median %.3f s (%.3f to %.3f), %zu runs, peak memory %.1f MiB\n",
              who, w, wall.front(), wall.back(), c, cpu.front(), cpu.back(), runs.size(), peak / 1024.0);
  bench::seconds()[key] = w;
  bench::seconds()[key + "-cpu"] = c;
}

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
  if (argc == 4 && std::string(argv[1]) == "--decode") {
    Status s = fontDecode(argv[2], argv[3], "woff2", "ttf");
    if (!s) std::fprintf(stderr, "%s\n", s.error().text().c_str());
    return s ? 0 : 1;
  }
  std::string peer = findOnPath("woff2_decompress"), packer = findOnPath("woff2_compress");
  if (!isRegular(kSource) || peer.empty() || packer.empty()) {
    std::fprintf(stderr, "needs %s (fonts-droid-fallback) and woff2_compress and woff2_decompress (woff2)\n", kSource);
    return 1;
  }
  auto dir = makeTempDir("font-bench");
  if (!dir) return 1;
  std::string ttf = *dir + "/droid.ttf";
  g_woff2 = *dir + "/droid.woff2";
  auto src = readFile(kSource);
  if (!src || !writeFile(ttf, *src)) return 1;
  auto packed = runProcess(ProcSpec{.argv = {packer, ttf}});
  if (!packed || packed->status != 0 || !isRegular(g_woff2)) {
    std::fprintf(stderr, "woff2_compress failed\n");
    return 1;
  }
  (void)removeAll(ttf);  // woff2_decompress writes droid.ttf beside its input
  std::string self = "/proc/self/exe";
  char path[4096];
  ssize_t n = readlink(self.c_str(), path, sizeof path - 1);
  if (n <= 0) return 1;
  self.assign(path, size_t(n));
  std::printf("source: %s, %.1f MB; WOFF2 by woff2_compress: %.1f MB\n", kSource, src->size() / 1e6,
              double(*fileSize(g_woff2)) / 1e6);

  std::vector<run> ours, theirs;
  const int rounds = 11;
  for (int i = 0; i < rounds; ++i) {
    run a = timeProcess({self, "--decode", g_woff2, *dir + "/ours.ttf"});
    run b = timeProcess({peer, g_woff2});
    if (!a.ok || !b.ok) {
      std::fprintf(stderr, "a run failed (ours %d, woff2_decompress %d)\n", a.ok, b.ok);
      return 1;
    }
    ours.push_back(a), theirs.push_back(b);
  }
  report("ours", ours, "ours");
  report("woff2_decompress", theirs, "peer");
  bench::printRatio("WOFF2 to TTF, whole processes, wall medians", "ours", "peer", "woff2_decompress");
  bench::printRatio("WOFF2 to TTF, whole processes, cpu medians", "ours-cpu", "peer-cpu", "woff2_decompress");

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  (void)removeAll(*dir);
  return 0;
}
