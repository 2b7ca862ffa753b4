// Word document to Markdown against `pandoc -f docx -t gfm`, on a DOCX that pandoc writes from
// generated Markdown (headings, emphasis, links, nested lists, tables, code). Ours is the Convert
// screen's job through the bridge harness (bench/peer.h), pandoc writes its file itself.
// Usage: docx_bench [--runs N] [--mb MB]   (defaults 5 runs, 5 MB).
#include <cstdio>
#include <string>

#include "base/file.h"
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
  return bench::pandocMarkdownMain(argc, argv, "DOCX to Markdown", "docx", [](const std::string& dir, double mb) {
    std::string md = dir + "/in.md", docx = dir + "/in.docx";
    // Grown until pandoc's package passes the size asked for.
    const size_t want = static_cast<size_t>(mb * 1e6);
    for (size_t size = want * 3;; size += want) {
      if (!writeFile(md, makeMarkdown(size))) return std::string();
      if (!bench::checkedRun({.argv = {"pandoc", md, "-o", docx}}).ok) return std::string();
      auto bytes = fileSize(docx);
      if (bytes && size_t(*bytes) >= want) {
        std::printf("DOCX by pandoc: %.1f MB (from %.1f MB of Markdown)\n", *bytes / 1e6, size / 1048576.0);
        return docx;
      }
    }
  });
}
