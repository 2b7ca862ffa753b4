// Workbook and YAML conversions of a generated 50 MB table (numbers, dates, quoted text, line feeds
// in cells): CSV to XLSX and XLSX to CSV against LibreOffice and openpyxl (write-only and read-only),
// JSON to YAML against yq. One run each, every conversion in a child process of its own so that its
// peak resident memory is its own; ratios printed at the end.
//
//   workbook_bench [--benchmark_...]     MQ_BENCH_MB (default 50) sizes the CSV; MQ_BENCH_DIR (default:
//                                        a private temporary folder) keeps the files.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/proc.h"
#include "bench/ratio.h"
#include "convert/core/converter.h"
#include "dataconv/dispatch.h"
#include "bench/datachild.h"

namespace mq {
namespace {

using bench::childOurs;
using bench::childTool;
using bench::runChild;
using bench::runResult;

uint64_t rng = 0x9E3779B97F4A7C15ull;
uint64_t next() {
  rng ^= rng << 13;
  rng ^= rng >> 7;
  rng ^= rng << 17;
  return rng;
}

Status generate(const std::string& path, double mb) {
  static const char* names[] = {"Ann Lee", "Bo O'Neil", "Cyrille \"Cy\" Smith", "Dagny Xu", "Émile Grünwald"};
  static const char* city[] = {"Oslo", "New York", "São Paulo", "Lagos, NG", "Kyoto"};
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return fail("cannot create " + path);
  std::fputs("id,name,city,amount,count,date,note,flag\n", f);
  uint64_t target = uint64_t(mb * 1e6), written = 0;
  std::string line;
  char buf[64];
  for (long i = 1; written < target; ++i) {
    uint64_t r = next();
    line = std::to_string(i) + ",";
    std::string name = names[r % 5];
    if (name.find('"') != std::string::npos) {
      line += "\"Cyrille \"\"Cy\"\" Smith\",";
    } else {
      line += name + ",";
    }
    std::string c = city[(r >> 8) % 5];
    line += c.find(',') != std::string::npos ? "\"" + c + "\"," : c + ",";
    std::snprintf(buf, sizeof buf, "%u.%02u,%u,", unsigned((r >> 16) % 100000), unsigned((r >> 32) % 100),
                  unsigned((r >> 40) % 1000));
    line += buf;
    std::snprintf(buf, sizeof buf, "20%02u-%02u-%02u,", unsigned((r >> 20) % 30), unsigned((r >> 44) % 12 + 1),
                  unsigned((r >> 48) % 28 + 1));
    line += buf;
    line += (r >> 52) % 8 == 0 ? "\"first line\nsecond line\"," : "plain text here,";
    line += (r >> 56) % 2 ? "true\n" : "false\n";
    std::fwrite(line.data(), 1, line.size(), f);
    written += line.size();
  }
  if (std::fclose(f) != 0) return fail("cannot write " + path);
  return {};
}


std::string self, dir;
std::vector<std::string> summary;
std::map<std::string, double> peaks;

struct job {
  std::string name;  // "csv->xlsx/marrowquill"
  std::vector<std::string> argv;
  double inMB;
};

void runJob(benchmark::State& state, const job& j) {
  for (auto _ : state) {
    runResult r = runChild(j.argv);
    if (!r.ok) {
      state.SkipWithError(r.err.c_str());
      return;
    }
    state.SetIterationTime(r.seconds);
    state.counters["peak_MB"] = r.peakMB;
    bench::seconds()[j.name] = r.seconds;
    peaks[j.name] = r.peakMB;
    char line[256];
    std::snprintf(line, sizeof line, "%-28s %8.2f s %9.1f MB/s %9.1f MB peak", j.name.c_str(), r.seconds,
                  j.inMB / r.seconds, r.peakMB);
    summary.push_back(line);
  }
}

const char* kOpenpyxlWrite =
    "import csv,sys\nfrom openpyxl import Workbook\nwb=Workbook(write_only=True)\nws=wb.create_sheet('Sheet1')\n"
    "with open(sys.argv[1],encoding='utf-8',newline='') as f:\n  for r in csv.reader(f): ws.append(r)\n"
    "wb.save(sys.argv[2])\n";
const char* kOpenpyxlRead =
    "import csv,sys\nfrom openpyxl import load_workbook\nwb=load_workbook(sys.argv[1],read_only=True)\n"
    "ws=wb.worksheets[0]\nwith open(sys.argv[2],'w',encoding='utf-8',newline='') as f:\n  w=csv.writer(f)\n"
    "  for r in ws.iter_rows(values_only=True): w.writerow(['' if v is None else v for v in r])\n";

}  // namespace
}  // namespace mq

int main(int argc, char** argv) {
  using namespace mq;
  if (argc >= 6 && std::strcmp(argv[1], "--child-ours") == 0) return childOurs(argv[2], argv[3], argv[4], argv[5]);
  if (argc >= 4 && std::strcmp(argv[1], "--child-peer") == 0)
    return childTool(argv[2], std::vector<std::string>(argv + 3, argv + argc));

  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return 1;
  exe[n] = 0;
  self = exe;
  double mb = 50;
  if (const char* m = std::getenv("MQ_BENCH_MB")) mb = std::atof(m);
  bool ownDir = false;
  if (const char* d = std::getenv("MQ_BENCH_DIR")) {
    dir = d;
  } else {
    auto t = makeTempDir("mq-workbook-bench");
    if (!t) return 1;
    dir = *t;
    ownDir = true;
  }
  std::string csv = dir + "/table.csv", xlsx = dir + "/table.xlsx", json = dir + "/table.json";
  std::string jsonCSV = dir + "/forjson.csv";
  std::fprintf(stderr, "generating %.0f MB of CSV into %s\n", mb, dir.c_str());
  if (auto st = generate(csv, mb); !st) return 1;
  // The JSON of a smaller table comes out about as large as the CSV; both inputs are our own
  // conversions and are not timed.
  if (auto st = generate(jsonCSV, mb / 2.6); !st) return 1;
  {
    convCtx ctx;
    if (auto st = dataConvert(ctx, "csv", "xlsx", csv, xlsx); !st) {
      std::fprintf(stderr, "%s\n", st.error().text().c_str());
      return 1;
    }
    if (auto st = dataConvert(ctx, "csv", "json", jsonCSV, json); !st) return 1;
  }
  double csvMB = double(fileSize(csv).value_or(0)) / 1e6, xlsxMB = double(fileSize(xlsx).value_or(0)) / 1e6,
         jsonMB = double(fileSize(json).value_or(0)) / 1e6;
  std::fprintf(stderr, "inputs: %.1f MB CSV, %.1f MB XLSX, %.1f MB JSON\n", csvMB, xlsxMB, jsonMB);

  std::string soffice = findOnPath("soffice");
  std::string py = isRegular("/usr/bin/python3") ? "/usr/bin/python3" : findOnPath("python3");
  bool haveOpenpyxl = false;
  if (!py.empty()) {
    ProcSpec s;
    s.argv = {py, "-c", "import openpyxl"};
    auto r = runProcess(s);
    haveOpenpyxl = r && r->status == 0;
  }
  std::string yq = findOnPath("yq");
  std::string lo = "-env:UserInstallation=file://" + dir + "/lo-profile";
  std::vector<job> jobs = {
      {"csv->xlsx/marrowquill", {self, "--child-ours", "csv", "xlsx", csv, dir + "/ours.xlsx"}, csvMB},
      {"xlsx->csv/marrowquill", {self, "--child-ours", "xlsx", "csv", xlsx, dir + "/ours.csv"}, xlsxMB},
      {"json->yaml/marrowquill", {self, "--child-ours", "json", "yaml", json, dir + "/ours.yaml"}, jsonMB},
  };
  if (!soffice.empty()) {
    // A first start makes the profile, so the timed runs do not pay for it.
    (void)runChild({self, "--child-peer", "-", soffice, lo, "--headless", "--norestore", "--terminate_after_init"});
    jobs.push_back({"csv->xlsx/libreoffice",
                    {self, "--child-peer", "-", soffice, lo, "--headless", "--norestore",
                     "--infilter=Text - txt - csv (StarCalc):44,34,76,1,,1033,false,true", "--convert-to", "xlsx",
                     "--outdir", dir + "/lo", csv},
                    csvMB});
    jobs.push_back({"xlsx->csv/libreoffice",
                    {self, "--child-peer", "-", soffice, lo, "--headless", "--norestore", "--convert-to",
                     "csv:Text - txt - csv (StarCalc):44,34,76,1", "--outdir", dir + "/lo", xlsx},
                    xlsxMB});
  } else {
    std::fprintf(stderr, "soffice is not installed: no LibreOffice runs\n");
  }
  if (haveOpenpyxl) {
    jobs.push_back({"csv->xlsx/openpyxl", {self, "--child-peer", "-", py, "-c", kOpenpyxlWrite, csv, dir + "/py.xlsx"}, csvMB});
    jobs.push_back({"xlsx->csv/openpyxl", {self, "--child-peer", "-", py, "-c", kOpenpyxlRead, xlsx, dir + "/py.csv"}, xlsxMB});
  } else {
    std::fprintf(stderr, "python3-openpyxl is not installed: no openpyxl runs\n");
  }
  if (!yq.empty()) {
    jobs.push_back({"json->yaml/yq", {self, "--child-peer", dir + "/yq.yaml", yq, "-y", ".", json}, jsonMB});
  } else {
    std::fprintf(stderr, "yq is not installed: no yq run\n");
  }
  for (auto& j : jobs)
    benchmark::RegisterBenchmark(j.name.c_str(), [&j](benchmark::State& s) { runJob(s, j); })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%-28s %10s %14s %14s   (speed: MB of input per second)\n", "conversion/tool", "time", "speed", "memory");
  for (auto& l : summary) std::printf("%s\n", l.c_str());
  std::printf("\n");
  bench::printRatio("csv->xlsx", "csv->xlsx/marrowquill", "csv->xlsx/libreoffice", "libreoffice");
  bench::printRatio("csv->xlsx", "csv->xlsx/marrowquill", "csv->xlsx/openpyxl", "openpyxl");
  bench::printRatio("xlsx->csv", "xlsx->csv/marrowquill", "xlsx->csv/libreoffice", "libreoffice");
  bench::printRatio("xlsx->csv", "xlsx->csv/marrowquill", "xlsx->csv/openpyxl", "openpyxl");
  bench::printRatio("json->yaml", "json->yaml/marrowquill", "json->yaml/yq", "yq");
  for (const char* k : {"csv->xlsx", "xlsx->csv"}) {
    std::string ours = std::string(k) + "/marrowquill", peer = std::string(k) + "/libreoffice";
    if (peaks.count(ours))
      std::printf("%s peak memory: ours %.0f MB (%.1f x the CSV)%s\n", k, peaks[ours], peaks[ours] / csvMB,
                  peaks.count(peer) ? (", libreoffice " + std::to_string(int(peaks[peer])) + " MB").c_str() : "");
  }
  if (ownDir) (void)removeAll(dir);
  return 0;
}
