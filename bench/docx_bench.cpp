// Word document to Markdown against `pandoc -f docx -t gfm`, on a DOCX that pandoc writes from
// generated Markdown (headings, emphasis, links, nested lists, tables, code). Ours is the Convert
// screen's job through the bridge harness (bench/peer.h), pandoc writes its file itself.
// Usage: docx_bench [--runs N] [--mb MB]   (defaults 5 runs, 5 MB).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/proc.h"
#include "bench/peer.h"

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

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (findOnPath("pandoc").empty()) {
    std::printf("pandoc is not installed: no comparison\n");
    return 0;
  }
  double wantMB = 5.0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--mb") wantMB = std::max(0.1, std::atof(argv[i + 1]));
  const int runs = bench::runsArg(argc, argv, 5);
  bench::privateHome();
  const std::string dir = bench::tempName("docx");
  (void)mkdirAll(dir);
  std::string md = dir + "/in.md", docx = dir + "/in.docx";
  // Grown until pandoc's package passes the size asked for.
  const size_t want = static_cast<size_t>(wantMB * 1e6);
  for (size_t size = want * 3;; size += want) {
    if (!writeFile(md, makeMarkdown(size))) return 1;
    if (!bench::checkedRun({.argv = {"pandoc", md, "-o", docx}}).ok) return 1;
    auto bytes = fileSize(docx);
    if (bytes && size_t(*bytes) >= want) {
      std::printf("DOCX by pandoc: %.1f MB (from %.1f MB of Markdown)\n", *bytes / 1e6, size / 1048576.0);
      break;
    }
  }
  bool ok = bench::compare("DOCX to Markdown", bench::oursConvert({docx}, "md", dir + "/ours"),
                           {{.name = "pandoc", .argv = {"pandoc", "-f", "docx", "-t", "gfm", "-o", dir + "/pandoc.md", docx}}},
                           {.runs = runs});
  (void)removeAll(dir);
  return ok ? 0 : 1;
}
