// The look through a document before LibreOffice reads it (ofcLocalLinks), alone: it reads and
// writes the whole copy again, so it must stay linear and far below LibreOffice's own time. Inputs:
// an RTF of text with fields, a DOCX whose main part holds text with fields, each of MB megabytes
// (the argument of each benchmark), and an RTF of nothing but "{".
#include <benchmark/benchmark.h>

#include <string>

#include "base/file.h"
#include "base/zipwrite.h"
#include "convert/office_links.h"

namespace mq {
namespace {

std::string folder() {
  static const std::string d = makeTempDir("office-links-bench-").value_or("/tmp");
  return d;
}

std::string rtf(size_t mb) {
  std::string s = "{\\rtf1\\ansi ";
  const std::string para = "Some words of the letter, {\\b and more} of them, caf\\'e9.\\par\n";
  const std::string field = "{\\field{\\*\\fldinst PAGE}{\\fldrslt 1}}\\par\n";
  while (s.size() < mb * 1000000) s += para + (s.size() % 7 ? "" : field);
  return s + "}";
}

std::string docx(size_t mb) {
  std::string doc = "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  const std::string para = "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">Paragraph of the text &amp; more of it.</w:t></w:r></w:p>";
  const std::string field = "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText> PAGE </w:instrText></w:r>"
                            "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r></w:p>";
  for (size_t n = 0; doc.size() < mb * 1000000; ++n) doc += n % 16 ? para : field;
  doc += "</w:body></w:document>";
  dxZipW z;
  z.deflate("[Content_Types].xml", "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>");
  z.deflate("word/document.xml", doc);
  return z.bytes().value();
}

void look(benchmark::State& state, const std::string& bytes, const char* format) {
  const std::string path = folder() + "/in." + format;
  for (auto _ : state) {
    state.PauseTiming();
    (void)writeFile(path, bytes);
    state.ResumeTiming();
    auto l = ofcLocalLinks(path, format, true);
    if (!l) state.SkipWithError(l.error().text().c_str());
    benchmark::DoNotOptimize(l);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

void BM_Rtf(benchmark::State& state) { look(state, rtf(static_cast<size_t>(state.range(0))), "rtf"); }
void BM_Docx(benchmark::State& state) { look(state, docx(static_cast<size_t>(state.range(0))), "docx"); }
void BM_RtfBraces(benchmark::State& state) {
  const std::string bytes = "{\\rtf1 " + std::string(static_cast<size_t>(state.range(0)) * 1000000, '{');
  const std::string path = folder() + "/deep.rtf";
  for (auto _ : state) {
    state.PauseTiming();
    (void)writeFile(path, bytes);
    state.ResumeTiming();
    auto l = ofcLocalLinks(path, "rtf", true);
    if (l) state.SkipWithError("a file nested past the cap was taken");
  }
}

BENCHMARK(BM_Rtf)->Arg(2)->Arg(8)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Docx)->Arg(2)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RtfBraces)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mq

BENCHMARK_MAIN();
