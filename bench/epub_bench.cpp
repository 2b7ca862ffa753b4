// E-book to Markdown against `pandoc -f epub -t gfm`, on a book of about 5 MB of Markdown in 60
// chapters that pandoc makes into EPUB 3. Ours is the Convert screen's job through the bridge
// harness (bench/peer.h). Usage: epub_bench [--runs N] [--mb MB]   (defaults 5 runs, 5 MB).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/file.h"
#include "base/proc.h"
#include "bench/peer.h"

namespace {

using namespace mq;

// chapters chapters of about perChapter bytes each: headings, emphasis, links, nested lists, tables.
std::string makeBook(int chapters, size_t perChapter) {
  std::string md = "---\ntitle: A Generated Book\n---\n\n";
  for (int c = 1; c <= chapters; ++c) {
    std::string n = std::to_string(c);
    md += "# Chapter " + n + "\n\n";
    size_t start = md.size();
    for (int i = 0; md.size() - start < perChapter; ++i) {
      std::string k = n + "." + std::to_string(i);
      md += "## Section " + k + "\n\nSome *emphasis*, **strong**, `code` and a [link](https://example.com/" + k +
            ") in a paragraph that runs on for a while to look like the prose of a real book.\n\n"
            "- first item\n- second item\n  - nested item\n- third item\n\n"
            "| Name | Value |\n|---|---|\n| a | 1 |\n| b | 2 |\n\n";
    }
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
  const std::string dir = bench::tempName("epub");
  (void)mkdirAll(dir);
  std::string md = dir + "/book.md", epub = dir + "/book.epub";
  if (!writeFile(md, makeBook(60, static_cast<size_t>(wantMB * 1e6 / 60)))) return 1;
  if (!bench::checkedRun({.argv = {"pandoc", md, "-o", epub}}).ok) return 1;
  auto bytes = fileSize(epub);
  std::printf("EPUB by pandoc: %.1f MB (from %.1f MB of Markdown in 60 chapters)\n", bytes ? *bytes / 1e6 : 0.0,
              wantMB);
  bool ok = bench::compare("EPUB to Markdown", bench::oursConvert({epub}, "md", dir + "/ours"),
                           {{.name = "pandoc", .argv = {"pandoc", "-f", "epub", "-t", "gfm", "-o", dir + "/pandoc.md", epub}}},
                           {.runs = runs});
  (void)removeAll(dir);
  return ok ? 0 : 1;
}
