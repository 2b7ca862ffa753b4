// Workbook and YAML conversions of a generated table (numbers, dates, quoted text, line feeds in
// cells): CSV to XLSX and XLSX to CSV against LibreOffice and openpyxl (write-only and read-only),
// JSON to YAML against yq. Ours is the Convert screen's job through the bridge harness
// (bench/peer.h); every side's peak memory is its own process tree's.
//
//   workbook_bench [--runs N]     MQ_BENCH_MB (default 50) sizes the CSV; MQ_BENCH_DIR (default: a
//                                 private temporary folder) keeps the files.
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
  double mb = 50;
  if (const char* m = std::getenv("MQ_BENCH_MB")) mb = std::atof(m);
  const int runs = bench::runsArg(argc, argv, 3);
  bench::privateHome();
  const bench::workDir work = bench::benchDir("workbook");
  const std::string& dir = work.path;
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
  std::printf("inputs: %.1f MB CSV, %.1f MB XLSX, %.1f MB JSON\n", csvMB, xlsxMB, jsonMB);

  std::string soffice = findOnPath("soffice");
  // Debian's own interpreter, where python3-openpyxl is installed.
  std::string py = isRegular("/usr/bin/python3") ? "/usr/bin/python3" : findOnPath("python3");
  bool haveOpenpyxl = !py.empty() && bench::checkedRun({.argv = {py, "-c", "import openpyxl"}}).ok;
  std::string yq = findOnPath("yq");
  std::string lo = "-env:UserInstallation=file://" + dir + "/lo-profile";
  std::vector<bench::cmd> toXlsx, toCsv;
  if (!soffice.empty()) {
    // A first start makes the profile, so the measured runs do not pay for it.
    (void)bench::checkedRun({.argv = {soffice, lo, "--headless", "--norestore", "--terminate_after_init"}});
    toXlsx.push_back({.name = "libreoffice",
                      .argv = {soffice, lo, "--headless", "--norestore",
                               "--infilter=Text - txt - csv (StarCalc):44,34,76,1,,1033,false,true", "--convert-to", "xlsx",
                               "--outdir", dir + "/lo-xlsx", csv},
                      .fresh = dir + "/lo-xlsx"});
    toCsv.push_back({.name = "libreoffice",
                     .argv = {soffice, lo, "--headless", "--norestore", "--convert-to",
                              "csv:Text - txt - csv (StarCalc):44,34,76,1", "--outdir", dir + "/lo-csv", xlsx},
                     .fresh = dir + "/lo-csv"});
  } else {
    std::printf("soffice is not installed: no LibreOffice runs\n");
  }
  if (haveOpenpyxl) {
    toXlsx.push_back({.name = "openpyxl", .argv = {py, "-c", kOpenpyxlWrite, csv, dir + "/py.xlsx"}});
    toCsv.push_back({.name = "openpyxl", .argv = {py, "-c", kOpenpyxlRead, xlsx, dir + "/py.csv"}});
  } else {
    std::printf("python3-openpyxl is not installed: no openpyxl runs\n");
  }
  bool ok = true;
  ok &= bench::compare("CSV to XLSX", bench::oursConvert({csv}, "xlsx", dir + "/ours-xlsx"), toXlsx, {.runs = runs});
  ok &= bench::compare("XLSX to CSV", bench::oursConvert({xlsx}, "csv", dir + "/ours-csv"), toCsv, {.runs = runs});
  if (!yq.empty())
    ok &= bench::compare("JSON to YAML", bench::oursConvert({json}, "yaml", dir + "/ours-yaml"),
                         {{.name = "yq", .argv = {yq, "-y", ".", json}, .out = dir + "/yq.yaml"}}, {.runs = runs});
  else
    std::printf("yq is not installed: no yq run\n");
  if (!work.keep) (void)removeAll(dir);
  return ok ? 0 : 1;
}
