// Streaming data conversions of a generated 200 MB CSV (2 million rows x 12 columns, quoted text,
// line feeds in cells, dotted headers) against Miller, with the peak memory of each run.
//
//   dataconv_bench [--benchmark_...]     MQ_BENCH_ROWS (default 2000000) and MQ_BENCH_DIR (default:
//                                        a private temporary folder) change the input.
// Each conversion runs in a child process of its own, so its peak resident memory is its own.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/proc.h"
#include "convert/core/converter.h"
#include "dataconv/dispatch.h"
#include "bench/datachild.h"

namespace mq {
namespace {

using bench::childOurs;
using bench::childTool;
using bench::runChild;
using bench::runResult;

const char* kHeader =
    "id,user.name,user.email,address.street,address.city,address.zip,order.id,order.total,order.note,"
    "tags.0,tags.1,created\n";

uint64_t rng = 88172645463325252ull;
uint64_t next() {
  rng ^= rng << 13;
  rng ^= rng >> 7;
  rng ^= rng << 17;
  return rng;
}

Status generate(const std::string& path, long rows) {
  static const char* first[] = {"Ann", "Bo", "Cyrille", "Dagny", "Émile", "Fatima", "Gus", "Hiro"};
  static const char* last[] = {"Lee", "O'Neil", "Smith, Jr", "Xu", "Grünwald", "Okafor"};
  static const char* city[] = {"Oslo", "New York", "São Paulo", "Lagos", "Kyoto", "Zürich"};
  static const char* tag[] = {"new", "vip", "back", "gift", "bulk"};
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return fail("cannot create " + path);
  std::fputs(kHeader, f);
  std::string line;
  char num[64];
  for (long i = 0; i < rows; ++i) {
    line.clear();
    uint64_t r = next();
    const char* fn = first[r % 8];
    const char* ln = last[(r >> 8) % 6];
    line += std::to_string(i + 1);
    line += ",\"";
    line += fn;
    line += ' ';
    line += ln;
    line += "\",";
    line += fn;
    line += std::to_string(r % 97);
    line += "@x.io,\"";
    line += std::to_string((r >> 16) % 999 + 1);
    line += " Elm St";
    if ((r >> 24) % 10 == 0) line += "\nFlat 2";  // a line feed inside a cell
    line += "\",";
    line += city[(r >> 32) % 6];
    line += ',';
    std::snprintf(num, sizeof num, "%05u", unsigned((r >> 20) % 100000));
    line += num;
    line += ',';
    line += std::to_string(i + 1);
    line += ',';
    std::snprintf(num, sizeof num, "%u.%02u", unsigned((r >> 12) % 5000), unsigned((r >> 40) % 100));
    line += num;
    line += ",\"a, \"\"b\"\"\",";
    line += tag[(r >> 44) % 5];
    line += ',';
    if ((r >> 48) % 3) line += tag[(r >> 50) % 5];
    line += ',';
    std::snprintf(num, sizeof num, "2026-%02u-%02u", unsigned((r >> 52) % 12 + 1), unsigned((r >> 56) % 28 + 1));
    line += num;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), f);
  }
  if (std::fclose(f) != 0) return fail("cannot write " + path);
  return {};
}


std::string self;

struct job {
  std::string name;  // "csv->ndjson"
  std::string src, dst, in;
  std::vector<std::string> mlrArgs;
  double inMB = 0;
};

std::string dir;
std::vector<job> jobs;
std::vector<std::string> summary;

void runJob(benchmark::State& state, const job& j, bool ours) {
  for (auto _ : state) {
    std::string out = dir + "/out-" + (ours ? "ours." : "mlr.") + j.dst;
    runResult r = ours ? runChild({self, "--child-ours", j.src, j.dst, j.in, out})
                       : [&] {
                           std::vector<std::string> a = {self, "--child-mlr", out};
                           a.insert(a.end(), j.mlrArgs.begin(), j.mlrArgs.end());
                           return runChild(a);
                         }();
    (void)removeAll(out);
    if (!r.ok) {
      state.SkipWithError(r.err.c_str());
      return;
    }
    state.SetIterationTime(r.seconds);
    state.counters["peak_MB"] = r.peakMB;
    state.counters["MB_per_s"] = j.inMB / r.seconds;
    char line[256];
    std::snprintf(line, sizeof line, "%-12s %-12s %8.2f s %9.1f MB/s %9.1f MB peak", j.name.c_str(),
                  ours ? "marrowquill" : "mlr", r.seconds, j.inMB / r.seconds, r.peakMB);
    summary.push_back(line);
  }
}

}  // namespace
}  // namespace mq

int main(int argc, char** argv) {
  using namespace mq;
  if (argc >= 6 && std::strcmp(argv[1], "--child-ours") == 0) return childOurs(argv[2], argv[3], argv[4], argv[5]);
  if (argc >= 4 && std::strcmp(argv[1], "--child-mlr") == 0)
    return childTool(argv[2], std::vector<std::string>(argv + 3, argv + argc));

  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return 1;
  exe[n] = 0;
  self = exe;

  long rows = 2000000;
  if (const char* r = std::getenv("MQ_BENCH_ROWS")) rows = std::atol(r);
  bool ownDir = false;
  if (const char* d = std::getenv("MQ_BENCH_DIR")) {
    dir = d;
  } else {
    auto t = makeTempDir("mq-dataconv-bench");
    if (!t) return 1;
    dir = *t;
    ownDir = true;
  }
  std::string csv = dir + "/input.csv", nd = dir + "/input.ndjson";
  std::fprintf(stderr, "generating %ld rows into %s\n", rows, csv.c_str());
  if (auto st = generate(csv, rows); !st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  {
    // The NDJSON input is our own conversion of the CSV (not timed).
    convCtx ctx;
    if (auto st = dataConvert(ctx, "csv", "ndjson", csv, nd); !st) {
      std::fprintf(stderr, "%s\n", st.error().text().c_str());
      return 1;
    }
  }
  jobs = {
      {"csv->ndjson", "csv", "ndjson", csv, {"mlr", "--icsv", "--ojsonl", "cat", csv}},
      {"ndjson->csv", "ndjson", "csv", nd, {"mlr", "--ijsonl", "--ocsv", "cat", nd}},
      {"csv->tsv", "csv", "tsv", csv, {"mlr", "--icsv", "--otsv", "cat", csv}},
  };
  for (auto& j : jobs) j.inMB = double(fileSize(j.in).value_or(0)) / 1e6;
  std::fprintf(stderr, "input: %.1f MB of CSV, %.1f MB of NDJSON\n", jobs[0].inMB, jobs[1].inMB);
  bool haveMlr = !findOnPath("mlr").empty();
  if (!haveMlr) std::fprintf(stderr, "mlr is not installed: only our own runs\n");
  for (auto& j : jobs) {
    benchmark::RegisterBenchmark((j.name + "/marrowquill").c_str(), [&j](benchmark::State& s) { runJob(s, j, true); })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    if (haveMlr)
      benchmark::RegisterBenchmark((j.name + "/mlr").c_str(), [&j](benchmark::State& s) { runJob(s, j, false); })
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%-12s %-12s %10s %14s %14s   (speed: MB of input per second)\n", "conversion", "tool", "time",
              "speed", "memory");
  for (auto& l : summary) std::printf("%s\n", l.c_str());
  if (ownDir) (void)removeAll(dir);
  return 0;
}
