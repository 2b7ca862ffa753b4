// HTML to Markdown of a page of several MB against `pandoc -f html -t gfm`, each writing its file.
// Ours is the Convert screen's job through the bridge harness (bench/peer.h). (The Markdown
// rendering against cmark-gfm is in documents_bench, through kxRender as the page calls it.)
// With --memory: the time and peak memory (GNU time, whole process) of the document conversions
// whose input can make them large: a 30 MB Markdown file, 200,000 text paragraphs and 10 million
// text lines to DOCX, a
// book whose spine names one chapter 1,600 times, a deck listing one slide 8,000 times, and
// Markdown tables of 2,048 and 60,000 columns.
// Usage: docmodel_bench [--runs N] [--memory]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "base/file.h"
#include "base/proc.h"
#include "base/zipwrite.h"
#include "bench/peer.h"

namespace {

using namespace mq;

// Sections are added whole until the body alone reaches atLeast, so the page ends up to one
// section over it, plus the head and the closing tags. The counter goes into headings, links,
// image names and code, so no two sections are the same bytes.
std::string makePage(size_t atLeast) {
  std::string body;
  for (int i = 0; body.size() < atLeast; ++i) {
    std::string n = std::to_string(i);
    body += "<section><h2>Section " + n + " <small>of the page</small></h2>\n";
    // The paragraph ends in decoded entities and bare *, _ and [x], which Markdown could read as
    // markup, so the conversion has to cope with them as plain text.
    body += "<p>Paragraph " + n + " with <a href=\"https://example.com/p/" + n + "?a=1&amp;b=2\"><strong>a bold link</strong></a>, "
            "<em>emphasis</em>, <code>inline_code()</code>, <del>struck</del> and &lt;escaped&gt; &amp; text * _ [x].</p>\n";
    body += "<div class=\"wrap\"><div><p>Nested <span>span text</span> in divs, with an image "
            "<img src=\"/img/" + n + ".png\" alt=\"picture " + n + "\"> and a <br>line break.</p></div></div>\n";
    // Covers both list shapes: tight items, one holding a nested list, and a loose item whose text
    // sits in two paragraphs.
    body += "<ul><li>first item</li><li>second item<ul><li>nested <b>bold</b></li><li>nested two</li></ul></li>"
            "<li><p>loose item</p><p>second paragraph</p></li></ul>\n";
    // Ten items, so that the numbering reaches two digits.
    body += "<ol><li>one</li><li>two</li><li>three</li><li>four</li><li>five</li><li>six</li><li>seven</li>"
            "<li>eight</li><li>nine</li><li>ten</li></ol>\n";
    body += "<blockquote><p>A quotation " + n + "</p><blockquote><p>inside another</p></blockquote></blockquote>\n";
    // Only the heading cell of the second column carries an alignment; the body cells below it
    // have none.
    body += "<table><thead><tr><th>Name</th><th align=\"right\">Value</th><th>Note</th></tr></thead><tbody>";
    for (int r = 0; r < 5; ++r)
      body += "<tr><td>row " + std::to_string(r) + "</td><td>" + std::to_string(r * 17) + "</td><td><em>cell</em> text</td></tr>";
    body += "</tbody></table>\n";
    body += "<pre><code class=\"language-cpp\">int main() {\n  return " + n + ";\n}\n</code></pre>\n<hr>\n</section>\n";
  }
  return "<!DOCTYPE html><html><head><title>Bench page</title><style>p{margin:0}</style>"
         "<script>var x = 1;</script></head><body>\n" + body + "</body></html>\n";
}

// Adding a part reports nothing by itself: a failure there surfaces in bytes(), so the one check
// before the write covers every part. Returns the path so that a call can stand inside a case's
// initializer, or an empty string on failure.
std::string package(const std::string& path, const std::vector<std::pair<std::string, std::string>>& parts) {
  dxZipW w;
  for (auto& [n, b] : parts) w.deflate(n, b);
  auto bytes = w.bytes();
  return bytes && writeFile(path, *bytes) ? path : std::string();
}

// One row of the table: its printed label, the input file and the target format. The two pointers
// are not owned and are given string literals.
struct memCase {
  const char* what;
  std::string file;
  const char* to;
};

// Each case run a few times through the bridge harness: the median wall time and the largest peak.
int memoryMain(int runs) {
  bench::privateHome();
  const std::string dir = bench::tempName("docmem");
  (void)mkdirAll(dir);
  std::vector<memCase> cases;
  {
    std::string md;
    // The size is tested before each round, so the text stops just past 30 MiB (31,457,280 bytes).
    // Round 0 gets both a heading and a list; the next to get both is round 70.
    for (int i = 0; md.size() < (30u << 20); ++i) {
      std::string n = std::to_string(i);
      if (i % 10 == 0) md += "## Heading " + n + "\n\n";
      md += "Paragraph " + n + " with some *emphasis* and **bold** text and a [link](https://example.com/" + n +
            ") running on like prose.\n\n";
      if (i % 7 == 0) md += "- item " + n + "\n- item two\n\n";
    }
    (void)writeFile(dir + "/big.md", md);
    cases.push_back({"30 MB Markdown to DOCX", dir + "/big.md", "docx"});
  }
  {
    std::string text;
    // The blank line after each line is what makes it a paragraph of its own.
    for (int i = 0; i < 200000; ++i) text += "line " + std::to_string(i) + " of text\n\n";
    (void)writeFile(dir + "/lines.txt", text);
    cases.push_back({"200,000 text paragraphs (4 MB) to DOCX", dir + "/lines.txt", "docx"});
    std::string many;
    // The loop makes 128,888,890 bytes and this reserves 136,314,880, so the string never has to
    // grow and copy itself on the way.
    many.reserve(130u << 20);
    for (int i = 0; i < 10000000; ++i) many += "line " + std::to_string(i) + "\n";
    (void)writeFile(dir + "/many.txt", many);
    cases.push_back({"10 million text lines (129 MB) to DOCX", dir + "/many.txt", "docx"});
  }
  {
    std::string spine;
    // Every reference names the same manifest item, so a small package stands for 1,600 × 1,000 =
    // 1.6 million paragraphs if each reference is expanded.
    for (int i = 0; i < 1600; ++i) spine += "<itemref idref=\"c\"/>";
    std::string chapter = "<html><body>";
    for (int i = 0; i < 1000; ++i) chapter += "<p>A paragraph of the one chapter that the spine names again.</p>";
    chapter += "</body></html>";
    cases.push_back({"EPUB naming one chapter 1,600 times, to Markdown",
                     package(dir + "/spine.epub",
                             {{"OEBPS/book.opf", "<package><manifest><item id=\"c\" href=\"c.xhtml\"/></manifest><spine>" +
                                                     spine + "</spine></package>"},
                              {"OEBPS/c.xhtml", chapter}}),
                     "md"});
  }
  {
    std::string ids, text;
    // All 8,000 entries resolve through r1 to the same slide of 100 lines, which comes to 800,000
    // lines when each entry is converted.
    for (int i = 0; i < 8000; ++i) ids += "<p:sldId r:id=\"r1\"/>";
    for (int i = 0; i < 100; ++i) text += "<a:p><a:r><a:t>A line of text on the one slide.</a:t></a:r></a:p>";
    cases.push_back(
        {"PPTX listing one slide 8,000 times, to Markdown",
         package(dir + "/deck.pptx",
                 {{"ppt/presentation.xml", "<p:presentation xmlns:p=\"p\" xmlns:r=\"http://schemas.openxmlformats.org/"
                                           "officeDocument/2006/relationships\"><p:sldIdLst>" + ids +
                                               "</p:sldIdLst></p:presentation>"},
                  {"ppt/_rels/presentation.xml.rels",
                   "<Relationships><Relationship Id=\"r1\" Target=\"slides/slide1.xml\"/></Relationships>"},
                  {"ppt/slides/slide1.xml",
                   "<p:sld xmlns:p=\"p\" xmlns:a=\"a\"><p:cSld><p:spTree><p:sp><p:txBody>" + text +
                       "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>"}}),
         "md"});
  }
  for (size_t cols : {size_t(2048), size_t(60000)}) {
    std::string head = "|", rule = "|", row = "|";
    // Each pass adds one cell to all three lines, so heading, rule and row keep equal column
    // counts. At 60,000 columns a line is 120,001 characters long.
    for (size_t c = 0; c < cols; ++c) {
      head += "h|";
      rule += "-|";
      row += "c|";
    }
    std::string path = dir + "/wide" + std::to_string(cols) + ".md";
    (void)writeFile(path, head + "\n" + rule + "\n" + row + "\n");
    // The label is picked by comparing with 2048, so it has to change together with the list of
    // widths.
    cases.push_back({cols == 2048 ? "Markdown table of 2,048 columns to HTML" : "Markdown table of 60,000 columns to HTML",
                     path, "html"});
  }
  std::printf("%-52s %10s %12s  %s\n", "conversion", "median s", "peak MB", "result");
  for (const memCase& c : cases) {
    std::vector<double> times;
    long peak = 0;
    std::string result;
    for (int r = 0; r < runs; ++r) {
      // The clock spans the whole harness run, process start included, not the conversion alone.
      auto started = std::chrono::steady_clock::now();
      auto got = bench::checkedRun(bench::oursConvert({c.file}, c.to, dir + "/out"));
      times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
      peak = std::max(peak, got.peakKB);
      // A refusal is a valid outcome here: its time and peak still count, and the row shows the
      // result of the last run.
      result = got.ok ? "converted" : "refused";
      if (!got.ok) {
        size_t at = got.err.find("\"error\":\"");
        // The 9 skips the searched key and its opening quote. In {"error":"too big"} the key is at
        // 1, the text starts at 10 and the next quote is at 17, so 17 - 1 - 9 = 7 characters are
        // taken.
        if (at != std::string::npos) result += ": " + got.err.substr(at + 9, got.err.find('"', at + 9) - at - 9);
      }
    }
    // Sorted for the median at index size / 2: the middle of three runs, the upper middle of four.
    // At least one run is needed for that index to exist.
    std::sort(times.begin(), times.end());
    std::printf("%-52s %10.2f %12.1f  %s\n", c.what, times[times.size() / 2], peak / 1024.0, result.c_str());
  }
  (void)removeAll(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Looked for before pandoc is, since the memory cases run without it.
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--memory") return memoryMain(bench::runsArg(argc, argv, 3));
  if (findOnPath("pandoc").empty()) {
    std::printf("pandoc is not installed: no comparison\n");
    // A missing pandoc counts as a skipped comparison, not a failure, hence status 0.
    return 0;
  }
  const int runs = bench::runsArg(argc, argv, 3);
  bench::privateHome();
  const std::string dir = bench::tempName("docmodel"), html = dir + "/page.html";
  (void)mkdirAll(dir);
  std::string page = makePage(4u << 20);
  if (!writeFile(html, page)) return 1;
  std::printf("page %.1f MB\n", page.size() / 1048576.0);
  bool ok = bench::againstPandocMarkdown("HTML to Markdown", html, "html", dir, runs);
  (void)removeAll(dir);
  return ok ? 0 : 1;
}
