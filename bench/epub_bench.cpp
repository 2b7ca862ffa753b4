// E-book to Markdown against `pandoc -f epub -t gfm`, on a book of about 5 MB of Markdown in 60
// chapters that pandoc makes into EPUB 3. Ours is the Convert screen's job through the bridge
// harness (bench/peer.h). Usage: epub_bench [--runs N] [--mb MB]   (defaults 5 runs, 5 MB).
#include <cstdio>
#include <string>

#include "base/file.h"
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
  return bench::pandocMarkdownMain(argc, argv, "EPUB to Markdown", "epub", [](const std::string& dir, double mb) {
    std::string md = dir + "/book.md", epub = dir + "/book.epub";
    if (!writeFile(md, makeBook(60, static_cast<size_t>(mb * 1e6 / 60)))) return std::string();
    if (!bench::checkedRun({.argv = {"pandoc", md, "-o", epub}}).ok) return std::string();
    auto bytes = fileSize(epub);
    std::printf("EPUB by pandoc: %.1f MB (from %.1f MB of Markdown in 60 chapters)\n", bytes ? *bytes / 1e6 : 0.0, mb);
    return epub;
  });
}
