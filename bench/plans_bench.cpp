// plansFrom for every registered source format against the whole registry. It runs for every file
// the Convert screen shows and for every file a job converts, so it must stay well under 1 ms.
//
// Two registries: the program's own, as registerAllConverters fills it (as complete as the families
// that have landed), and a stand-in of the full size built from the registration tables' formats,
// so the number means something before every family is in.
#include <benchmark/benchmark.h>

#include <set>
#include <string>
#include <vector>

#include "convert/chain.h"
#include "convcore/converter.h"
#include "convert/register_all.h"

namespace mq {
namespace {

using V = std::vector<std::string>;

// Registers one record that can be planned with but not run. By-value parameters let the calls
// below pass brace lists and have them moved into the record; multi is set for targets such as
// csvs, folder and png-frames.
void add(V from, std::string to, int cost, std::string engine = "", bool multi = false) {
  // Designated initialisers must follow the order in which converter declares its fields; fields
  // not named here keep their defaults.
  registerConverter({.From = std::move(from), .To = std::move(to), .Engine = std::move(engine), .Cost = cost, .Multi = multi});
}

// Records with the shapes of the real tables (formats, costs, engines); no run functions.
void fillStandIn() {
  const V data = {"csv", "tsv", "xlsx", "ods", "html", "md", "json", "ndjson", "yaml", "toml", "xml", "ini"};
  V dataTo = data;
  dataTo.push_back("sql");
  dataTo.push_back("txt");
  // True for the table-shaped formats. sql and txt count too, though they occur here only as
  // targets.
  auto table = [](const std::string& f) { return f == "csv" || f == "tsv" || f == "xlsx" || f == "ods" || f == "html" || f == "md" || f == "sql" || f == "txt"; };
  for (auto& s : data)
    for (auto& t : dataTo) {
      // The four pairs among md, html and txt that are left out come from the document loop below,
      // so they would otherwise be registered twice.
      if (s == t || (s == "md" && (t == "html" || t == "txt")) || (s == "html" && (t == "md" || t == "txt"))) continue;
      // csv to tsv and back costs 1, a pair on the same side of table() 2, a pair across it 3: csv
      // to xlsx is 2, json to yaml 2, csv to json 3.
      int cost = ((s == "csv" && t == "tsv") || (s == "tsv" && t == "csv")) ? 1 : table(s) == table(t) ? 2 : 3;
      add({s}, t, cost);
    }
  add({"xlsx", "ods", "html", "md"}, "csvs", 2, "", true);

  const V docIn = {"md", "html", "txt", "docx", "rtf", "odt", "epub", "pptx", "pdf"};
  const V docOut = {"html", "md", "txt", "docx", "pdf", "rtf", "odt", "epub"};
  int docs = 0;
  for (auto& s : docIn)
    for (auto& t : docOut)
      if (s != t && docs < 35) add({s}, t, 2), ++docs;

  const V audio = {"mp3", "wav", "flac", "aac", "m4a", "ogg", "opus", "wma", "aiff", "ac3", "amr", "mka"};
  const V video = {"mp4", "mkv", "mov", "avi", "webm", "wmv", "flv", "ts", "m4v", "3gp", "mpg"};
  V media = audio;
  media.insert(media.end(), video.begin(), video.end());
  // One record per target with all 23 media formats as its sources, the target itself among them,
  // unlike the pair loops, which skip s == t.
  for (auto& t : audio) add(media, t, 3, "ffmpeg");
  for (auto& t : video) add(video, t, 4, "ffmpeg");
  V vg = video;
  vg.push_back("gif");
  for (auto& t : video) add({"gif"}, t, 4, "ffmpeg");
  // m4a, mp3, ogg and flac already have a record from video at cost 3, so these pairs exist twice
  // at different costs.
  for (const char* t : {"gif", "png", "jpg", "webp", "png-frames", "srt", "vtt", "m4a", "txt", "wav-frames", "mp3", "ogg", "flac"})
    add(video, t, 4, "ffmpeg", std::string(t).ends_with("frames"));

  const V img = {"png", "jpg", "gif", "bmp", "tiff", "webp", "ico", "qoi", "tga", "ppm", "pgm", "pbm", "pnm", "svg"};
  // pnm and svg are missing here, which makes them sources only.
  const V imgTo = {"png", "jpg", "gif", "bmp", "tiff", "webp", "ico", "qoi", "tga", "ppm", "pgm", "pbm"};
  for (auto& s : img) {
    for (auto& t : imgTo)
      if (s != t) add({s}, t, s == "svg" ? 3 : 2);
    add({s}, "datauri", 4);
  }
  add({"gif"}, "png-frames", 3, "", true);

  // These formats connect to the other images through png alone: heic to jpg has no record of its
  // own and needs heic to png, then png to jpg.
  for (const char* s : {"heic", "avif", "psd", "jxl", "jp2", "dds", "pcx"}) {
    add({s}, "png", 4, "magick");
    add({"png"}, s, 4, "magick");
  }

  add({"zip", "tar", "tar.gz", "7z", "rar"}, "folder", 2, "", true);
  add({"zip", "tar", "7z", "rar"}, "tar.gz", 3);
  add({"tar", "tar.gz", "7z", "rar"}, "zip", 3);
  add({"gz"}, "folder", 2, "", true);
  add({"bz2"}, "folder", 2, "", true);
  add({"xz"}, "folder", 2, "", true);

  for (const char* w : {"woff", "woff2"}) {
    add({"ttf", "otf"}, w, 2);
    add({w}, "ttf", 2);
    add({w}, "otf", 2);
  }

  add({"vcf"}, "csv", 2);
  add({"csv"}, "vcf", 3);
  add({"ics"}, "csv", 2);
  add({"csv"}, "ics", 3);
  const V lists = {"m3u", "m3u8", "pls", "xspf"};
  for (auto& s : lists)
    for (auto& t : lists)
      if (s != t) add({s}, t, 1);

  const V subs = {"srt", "vtt", "ass", "sbv", "lrc", "sub", "ttml"};
  // ttml is only read and txt only written, so six pairs drop out as equal and 7 x 7 - 6 = 43
  // records remain.
  const V subsTo = {"srt", "vtt", "ass", "sbv", "lrc", "sub", "txt"};
  for (auto& s : subs)
    for (auto& t : subsTo)
      if (s != t) add({s}, t, 1);

  const V text = {"txt", "md", "csv", "tsv", "json", "html", "xml", "yaml", "ini", "sql", "js", "css", "svg",
                  "rtf", "srt", "vtt", "ass", "sbv", "lrc", "m3u", "m3u8", "pls", "xspf", "vcf", "ics"};
  for (const char* t : {"txt-utf8", "txt-utf16", "txt-ansi", "txt-crlf", "txt-lf"}) add(text, t, 2);
  V every = {"txt", "md", "json", "csv", "tsv", "html", "xml", "yaml", "ini", "sql", "js", "css", "svg", "rtf",
             "srt", "vtt", "pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "odt", "ods", "odp", "epub",
             "png", "jpg", "gif", "bmp", "webp", "tiff", "ico", "heic", "mp3", "wav", "flac", "ogg", "m4a",
             "aac", "mp4", "mkv", "avi", "mov", "webm", "ttf", "otf", "woff", "woff2", "bin", "dat", "vcf",
             "ics", "zip", "tar", "tar.gz", "gz", "bz2", "xz", "7z", "rar"};
  for (const char* t : {"md5", "sha1", "sha256", "sha512"}) add(every, t, 5);
  add(every, "b64", 4);
  add(every, "hex", 5);
  // With the b64 record above, these join otherwise unrelated formats in two steps, such as png to
  // b64 to mp3, which makes the graph much denser.
  for (const char* t : {"txt", "pdf", "png", "jpg", "gif", "zip", "docx", "xlsx", "pptx", "mp3", "mp4", "wav",
                        "json", "xml", "html", "csv", "bin"})
    add({"b64"}, t, 2);

  for (const char* s : {"doc", "docx", "odt", "rtf", "xls", "xlsx", "ods", "ppt", "pptx", "odp"}) add({s}, "pdf", 4, "office");
  add({"doc"}, "docx", 4, "office");
  add({"xls"}, "xlsx", 4, "office");
  add({"ppt"}, "pptx", 4, "office");
  add({"docx"}, "odt", 4, "office");
  add({"xlsx"}, "ods", 4, "office");

  // The document loop already gave html and md to pdf at cost 2 with no engine; these add a second
  // way at cost 3.
  add({"html"}, "pdf", 3, "edge");
  add({"md"}, "pdf", 3, "edge");
  add({"png", "jpg"}, "pdf", 2);
  add({"svg"}, "pdf", 3, "edge");
  add({"pdf"}, "png", 3, "pdfjs", true);
  add({"pdf"}, "jpg", 3, "pdfjs", true);
  add({"pdf"}, "webp", 3, "pdfjs", true);
}

// Collects each format that some record reads, sorted and without duplicates. Formats that are
// only written, such as md5 or datauri, are not among them.
V sources() {
  std::set<std::string> s;
  // withRecords hands back what its callback returns, as main relies on; the 0 here is ignored.
  registry().withRecords([&](const std::vector<converter>& recs) {
    for (auto& r : recs) s.insert(r.From.begin(), r.From.end());
    return 0;
  });
  return V(s.begin(), s.end());
}

// One iteration is a sweep over all sources, so the reported time is for the sweep and per_call
// divides it: 10 iterations over 200 sources in 0.1 s are 2000 calls, or 50 us each.
void runAll(benchmark::State& state, const V& srcs) {
  for (auto _ : state)
    for (auto& s : srcs) {
      auto plans = plansFrom(s);
      // Keeps the compiler from dropping a result that nothing else reads.
      benchmark::DoNotOptimize(plans);
    }
  state.counters["records"] = static_cast<double>(registry().size());
  state.counters["formats"] = static_cast<double>(srcs.size());
  // Seconds per plansFrom call ("u" is microseconds).
  state.counters["per_call"] = benchmark::Counter(static_cast<double>(state.iterations() * srcs.size()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The program's records as main copied them. load() refills the registry from here, so main must
// fill it before the first benchmark runs.
std::vector<converter>& programRecords() {
  static std::vector<converter> recs;
  return recs;
}

// Puts one of the two registries in place (the benchmark functions run several times each).
void load(const std::string& which) {
  static std::string loaded;
  // Repeat calls for the same registry cost nothing, but a change made to the registry elsewhere
  // would go unnoticed.
  if (loaded == which) return;
  loaded = which;
  // Without this, the records of one registry would count in the figures of the other.
  registry().clearForTest();
  if (which == "program")
    for (const converter& c : programRecords()) registerConverter(c);
  else
    fillStandIn();
}

void BM_PlansFromProgramRegistry(benchmark::State& state) {
  load("program");
  V srcs = sources();
  // With no sources the loop would make no calls, and per_call would invert a rate of zero.
  if (srcs.empty()) {
    state.SkipWithError("the program's registry is empty so far");
    return;
  }
  runAll(state, srcs);
}

void BM_PlansFromFullSizeStandIn(benchmark::State& state) {
  load("stand-in");
  // The temporary list lives until runAll returns, and it is built before the timed loop starts.
  runAll(state, sources());
}

BENCHMARK(BM_PlansFromProgramRegistry)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlansFromFullSizeStandIn)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace mq

int main(int argc, char** argv) {
  mq::registerAllConverters();
  // The lambda returns the vector by value, so this is a copy that survives clearForTest(). It has
  // to come after registration and before any benchmark calls load().
  mq::programRecords() = mq::registry().withRecords([](const std::vector<mq::converter>& r) { return r; });
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
