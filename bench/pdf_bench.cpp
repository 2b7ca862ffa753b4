// HTML to PDF: one job of 20 files (a few pages each, a style sheet, a picture) printed by our
// shared browser, against 20 runs of chromium --headless --print-to-pdf on the same files (the
// browser's command line prints one file a run), and one file alone on each side.
// Usage: pdf_bench [--runs N] [--files N]   (defaults 1 run, 20 files).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/proc.h"
#include "bench/peer.h"
#include "convert/find_edge.h"
#include "media/image_codecs.h"

namespace {

// Each side must leave a PDF for every file (r1.pdf, r2.pdf, ...).
std::function<std::string()> pdfsAt(const std::string& dir, int count) {
  return [dir, count] {
    for (int i = 1; i <= count; ++i) {
      std::string f = dir + "/r" + std::to_string(i) + ".pdf";
      if (auto bytes = mq::readFile(f); !bytes || !bytes->starts_with("%PDF-")) return "no PDF at " + f;
    }
    return std::string();
  };
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mq;
  const int runs = bench::runsArg(argc, argv, 3);
  const int count = std::max(1, std::atoi(bench::argAfter(argc, argv, "--files", "20").c_str()));
  std::string chromium = findEdge();
  if (chromium.empty()) {
    std::printf("chromium is not installed: no comparison\n");
    return 0;
  }
  bench::privateHome();
  bench::workDir w = bench::benchDir("pdf");
  const std::string in = w.path + "/in", ours = w.path + "/ours", peer = w.path + "/peer";
  (void)mkdirAll(in);
  picture pic(320, 200);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 320; ++x) pic.set(x, y, {uint8_t(x), uint8_t(y), 128, 255});
  (void)writeFile(in + "/pic.png", *encodePNG(pic));
  (void)writeFile(in + "/style.css",
                  "body{font-family:serif;font-size:12pt;margin:0 1em}h1{color:#246;border-bottom:2px solid #246}"
                  "table{border-collapse:collapse}td{border:1px solid #888;padding:2px 6px}");
  std::vector<std::string> files;
  std::string script = "set -e\n";
  for (int i = 1; i <= count; ++i) {
    std::string body = "<!doctype html><html><head><meta charset='utf-8'><link rel='stylesheet' href='style.css'>"
                       "<title>Report " + std::to_string(i) + "</title></head><body><h1>Report " + std::to_string(i) +
                       "</h1><img src='pic.png' alt='picture'>";
    for (int p = 0; p < 60; ++p)
      body += "<p>Paragraph " + std::to_string(p) +
              ": the quick brown fox jumps over the lazy dog, again and again, so that the text fills a few pages.</p>";
    body += "<table>";
    for (int r = 0; r < 30; ++r) body += "<tr><td>" + std::to_string(r) + "</td><td>row</td><td>value</td></tr>";
    body += "</table></body></html>";
    std::string f = in + "/r" + std::to_string(i) + ".html";
    (void)writeFile(f, body);
    files.push_back(f);
    std::string sandbox = geteuid() == 0 ? " --no-sandbox" : "";
    script += bench::shellQuote(chromium) + " --headless=new" + sandbox +
              " --disable-gpu --no-first-run --no-pdf-header-footer --print-to-pdf=" +
              bench::shellQuote(peer + "/r" + std::to_string(i) + ".pdf") + " " + bench::shellQuote("file://" + f) +
              " 2>/dev/null\n";
  }
  std::string sh = w.path + "/peer.sh";
  (void)writeFile(sh, script);
  std::string n = std::to_string(count);
  bench::cmd oursJob = bench::oursConvert(files, "pdf", ours);
  oursJob.check = pdfsAt(ours, count);
  bool ok = bench::compare(n + " HTML files to PDF in one job against " + n + " runs of chromium --print-to-pdf", oursJob,
                           {{.name = "chromium x" + n, .argv = {"sh", sh}, .fresh = peer, .check = pdfsAt(peer, count)}},
                           {.runs = runs, .warmup = 0});
  if (count > 1) {
    // One file: what a single conversion costs each side, the browser's start included.
    std::string one = w.path + "/one.sh";
    (void)writeFile(one, script.substr(0, script.find('\n', script.find('\n') + 1) + 1));
    bench::cmd oursOne = bench::oursConvert({files[0]}, "pdf", ours);
    oursOne.check = pdfsAt(ours, 1);
    ok &= bench::compare("one HTML file to PDF", oursOne,
                         {{.name = "chromium", .argv = {"sh", one}, .fresh = peer, .check = pdfsAt(peer, 1)}},
                         {.runs = std::max(runs, 3), .warmup = 0});
  }
  if (!w.keep) (void)removeAll(w.path);
  return ok ? 0 : 1;
}
