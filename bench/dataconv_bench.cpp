// Streaming data conversions of a generated CSV (2 million rows x 12 columns, quoted text, line
// feeds in cells, dotted headers) against Miller, each writing its file, with the peak memory of
// each side. Ours is the Convert screen's job through the bridge harness (bench/peer.h). CSV to
// NDJSON is also timed on all cores against the same job held to one core (taskset), whose output
// must be the same bytes, and against DuckDB on 8 threads (bench/duckdb_csv.mjs, its library from
// the npm packages that scripts/setup installs). 570,000 rows make the 60 MB of CSV of that goal.
//
//   dataconv_bench [--runs N] [--only duckdb] [--before PATH/kxcall]
//     MQ_BENCH_ROWS (default 2000000) and MQ_BENCH_DIR (default: a private temporary folder) change
//     the input; --only duckdb runs that comparison alone; --before adds another build's bridge
//     harness to it, run in every round too, whose output must be the same bytes as ours.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/proc.h"
#include "bench/peer.h"
#include "convcore/converter.h"
#include "dataconv/dispatch.h"

namespace mq {
namespace {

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

// Lines of a file, or -1 when it cannot be read.
long lineCount(const std::string& path) {
  auto t = readFile(path);
  return t ? long(std::count(t->begin(), t->end(), '\n')) : -1;
}

}  // namespace
}  // namespace mq

int main(int argc, char** argv) {
  using namespace mq;
  long rows = 2000000;
  if (const char* r = std::getenv("MQ_BENCH_ROWS")) rows = std::atol(r);
  const int runs = bench::runsArg(argc, argv, 3);
  bench::privateHome();
  const bench::workDir work = bench::benchDir("dataconv");
  const std::string& dir = work.path;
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
  std::printf("input: %.1f MB of CSV, %.1f MB of NDJSON\n", double(fileSize(csv).value_or(0)) / 1e6,
              double(fileSize(nd).value_or(0)) / 1e6);
  bool ok = true;
  const bool onlyDuck = bench::argAfter(argc, argv, "--only", "") == "duckdb";
  const std::string before = bench::argAfter(argc, argv, "--before", "");
  if (!onlyDuck) {
    if (!findOnPath("taskset").empty()) {
      std::string all = dir + "/ours-ndjson", one = dir + "/one-ndjson";
      bench::cmd oneCore = bench::oursConvert({csv}, "ndjson", one);
      oneCore.name = "ours on one core";
      oneCore.argv.insert(oneCore.argv.begin(), {"taskset", "-c", "0"});
      oneCore.check = [=] {
        auto a = readFile(all + "/input.ndjson"), b = readFile(one + "/input.ndjson");
        if (!a || !b) return std::string("no output file");
        return *a == *b ? std::string() : std::string("its output differs from the one on all cores");
      };
      ok &= bench::compare("CSV to NDJSON, all cores against one", bench::oursConvert({csv}, "ndjson", all), {oneCore},
                           {.runs = runs});
    } else {
      std::printf("taskset is not installed: no one-core comparison\n");
    }
  }
  const std::string duckdbScript = std::string(MQ_SOURCE_DIR) + "/bench/duckdb_csv.mjs";
  if (!findOnPath("node").empty() && isDir(std::string(MQ_SOURCE_DIR) + "/node_modules/@duckdb/node-api")) {
    std::string all = dir + "/ours-duck", duck = dir + "/duckdb.ndjson";
    std::vector<bench::cmd> peers;
    if (!before.empty()) {
      std::string other = dir + "/before-duck";
      bench::cmd b = bench::oursConvert({csv}, "ndjson", other);
      b.name = "before";
      b.argv[0] = before;
      b.check = [=] {
        auto x = readFile(all + "/input.ndjson"), y = readFile(other + "/input.ndjson");
        if (!x || !y) return std::string("no output file");
        return *x == *y ? std::string() : std::string("its output differs from ours");
      };
      peers.push_back(b);
    }
    // DuckDB writes its own typing and keeps dotted names flat, so its file is checked for one line
    // per record of ours, not for the same bytes.
    bench::cmd peer{.name = "duckdb",
                    .argv = {"node", duckdbScript, csv, duck, "8"},
                    .check = [=] {
                      long a = lineCount(all + "/input.ndjson"), b = lineCount(duck);
                      if (b <= 0) return std::string("no output file");
                      return a == b ? std::string() : "it wrote " + std::to_string(b) + " lines, ours " + std::to_string(a);
                    }};
    peers.push_back(peer);
    ok &= bench::compare("CSV to NDJSON against DuckDB on 8 threads", bench::oursConvert({csv}, "ndjson", all), peers,
                         {.runs = runs});
  } else {
    std::printf("node or the DuckDB npm package is missing (scripts/setup installs it): no DuckDB comparison\n");
  }
  std::string mlr = findOnPath("mlr");
  if (onlyDuck) {
    if (!work.keep) (void)removeAll(dir);
    return ok ? 0 : 1;
  }
  if (mlr.empty()) {
    std::printf("mlr is not installed: no comparison\n");
    return ok ? 0 : 1;
  }
  struct job {
    const char *title, *to;
    std::string in;
    std::vector<std::string> mlrArgs;
  } jobs[] = {
      {"CSV to NDJSON", "ndjson", csv, {mlr, "--icsv", "--ojsonl", "cat", csv}},
      {"NDJSON to CSV", "csv", nd, {mlr, "--ijsonl", "--ocsv", "cat", nd}},
      {"CSV to TSV", "tsv", csv, {mlr, "--icsv", "--otsv", "cat", csv}},
  };
  for (auto& j : jobs)
    ok &= bench::compare(j.title, bench::oursConvert({j.in}, j.to, dir + "/ours-" + j.to),
                         {{.name = "mlr", .argv = j.mlrArgs, .out = dir + "/mlr." + j.to}}, {.runs = runs});
  if (!work.keep) (void)removeAll(dir);
  return ok ? 0 : 1;
}
