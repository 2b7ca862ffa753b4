// Word document to Markdown against `pandoc -f docx -t gfm`, on a 5 MB DOCX that pandoc writes
// from generated Markdown (headings, emphasis, links, nested lists, tables, code).
// Both sides are whole processes on the same file: ours is this program started again with
// --docx-to-md. Usage: docx_bench [runs] [MB]. The runs alternate; the median and the spread (lowest to highest) of each side
// and the ratio of the medians are printed.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/proc.h"
#include "convert/core/converter.h"
#include "docmodel/doc_runs.h"
#include "docmodel/docx.h"

namespace {

using namespace mq;

std::string makeMarkdown(size_t atLeast) {
  std::string md;
  for (int i = 0; md.size() < atLeast; ++i) {
    std::string n = std::to_string(i);
    md += "# Chapter " + n + "\n\nSome *emphasis*, **strong**, `code`, ~~strike~~ and a [link](https://example.com/" +
          n + ") in a paragraph that runs on for a while to look like prose of a real document.\n\n";
    md += "## Section " + n + ".1\n\n- first item\n- second item with *emphasis*\n  - nested item\n  - another "
          "[nested link](https://example.org/" + n + ")\n- third item\n\n1. one\n2. two\n   1. two-a\n3. three\n\n";
    md += "| Name | Value | Note |\n|---|---:|---|\n";
    for (int r = 0; r < 4; ++r) md += "| row " + std::to_string(r) + " | " + std::to_string(r * 17) + " | *cell* text |\n";
    md += "\n```\nint main() {\n  return " + n + ";\n}\n```\n\n> A quotation " + n + ".\n\n";
  }
  return md;
}

double seconds(const std::vector<std::string>& argv) {
  ProcSpec spec;
  spec.argv = argv;
  spec.captureOut = false;
  auto t0 = std::chrono::steady_clock::now();
  auto r = runProcess(spec);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r || r->status != 0) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r ? r->errTail.c_str() : r.error().text().c_str());
    return -1;
  }
  return s;
}

void summary(const char* who, std::vector<double> t, double& median) {
  std::sort(t.begin(), t.end());
  median = t[t.size() / 2];
  std::printf("%-7s median %.3f s, spread %.3f to %.3f s over %zu runs\n", who, median, t.front(), t.back(), t.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--docx-to-md") {
    convCtx ctx;
    auto st = dxMarkdownRun(dxReadDocx)(ctx, argv[2], argv[3]);
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().text().c_str());
      return 1;
    }
    return 0;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (findOnPath("pandoc").empty()) {
    std::printf("pandoc is not installed: no comparison\n");
    return 0;
  }
  auto dir = makeTempDir("docx-bench");
  if (!dir) return 1;
  std::string md = *dir + "/in.md", docx = *dir + "/in.docx";
  // Grown until pandoc's package passes the size asked for (5 MB unless the second argument says).
  const double wantMB = argc > 2 ? std::max(0.1, std::atof(argv[2])) : 5.0;
  const size_t want = static_cast<size_t>(wantMB * 1e6);
  for (size_t size = want * 3;; size += want) {
    if (!writeFile(md, makeMarkdown(size))) return 1;
    if (seconds({"pandoc", md, "-o", docx}) < 0) return 1;
    auto bytes = fileSize(docx);
    if (bytes && size_t(*bytes) >= want) {
      std::printf("DOCX by pandoc: %.1f MB (from %.1f MB of Markdown)\n", *bytes / 1e6, size / 1048576.0);
      break;
    }
  }
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return 1;
  std::string exe(buf, size_t(n));
  std::vector<double> ours, peer;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  for (int i = 0; i < runs; ++i) {
    double a = seconds({exe, "--docx-to-md", docx, *dir + "/ours.md"});
    double b = seconds({"pandoc", "-f", "docx", "-t", "gfm", "-o", *dir + "/pandoc.md", docx});
    if (a < 0 || b < 0) return 1;
    ours.push_back(a);
    peer.push_back(b);
  }
  double mo, mp;
  summary("ours", ours, mo);
  summary("pandoc", peer, mp);
  std::printf("DOCX to Markdown: pandoc/ours = %.1f (goal: at least 5)\n", mp / mo);
  (void)removeAll(*dir);
  return 0;
}
