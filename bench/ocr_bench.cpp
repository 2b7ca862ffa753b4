// Text recognition of an A4 page at 300 dpi (drawn text): ours (kxOcr through the bridge harness)
// against the tesseract command line on the same picture and language, with the engine's OpenMP
// threads and with one thread, and a check that both read the same words.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/proc.h"
#include "base/str.h"
#include "bench/peer.h"

using namespace mq;

namespace {

// Splits on blanks, line ends, tabs and form feeds, so two texts compare equal whatever their line
// breaks or page marks: "a fox\n\f" and "a  fox" both give {a, fox}.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f') {
      // A run of separators adds no empty words.
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last word has no separator after it when the text ends there.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Must come before the harness is started: child processes inherit these folders through the
  // environment.
  bench::privateHome();
  setenv("LANG", "C", 1);
  // These three would override LANG, so both sides would not be sure to run in the C locale.
  unsetenv("LANGUAGE");
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  auto dir = bench::benchDir("ocr");
  std::string page = dir.path + "/page.png";
  auto drawn = runProcess(ProcSpec{.argv = {"/usr/bin/python3", "-c",
      "import sys\nfrom PIL import Image, ImageDraw, ImageFont\n"
      "im = Image.new('RGB', (2480, 3508), 'white')\nd = ImageDraw.Draw(im)\n"
      "f = ImageFont.truetype('/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf', 38)\n"
      "words = 'the quick brown fox jumps over a lazy dog while seven bright owls watch from an old oak tree'.split()\n"
      "for i in range(60):\n"
      "  line = ' '.join(words[(i * 3 + k) % len(words)] for k in range(11))\n"
      "  d.text((180, 160 + i * 52), line.capitalize() + '.', fill='black', font=f)\n"
      "im.save(sys.argv[1], dpi=(300, 300))\n",
      page}});
  if (!drawn || drawn->status != 0) {
    std::printf("could not draw the page (python3-pil and fonts-dejavu-core are needed)\n");
    return 1;
  }
  if (findOnPath("tesseract").empty()) {
    std::printf("the tesseract command line is missing\n");
    return 1;
  }

  // Same text: our words against the command line's.
  auto peer = runProcess(ProcSpec{.argv = {"tesseract", page, "-", "-l", "eng"}});
  if (!peer || peer->status != 0) {
    std::printf("the tesseract command line failed\n");
    return 1;
  }
  // The harness prints the hook on standard error.
  auto full = runProcess(ProcSpec{.argv = {"sh", "-c", "\"$0\" kxOcr \"$1\" 1 2>&1 >/dev/null", MQ_KXCALL, jsonEncode(page)}});
  size_t at = full ? full->out.find("ocrDone(1, ") : std::string::npos;
  if (at == std::string::npos) {
    std::printf("no recognition result from ours\n");
    return 1;
  }
  // 11 is the length of "ocrDone(1, ", which leaves the JSON argument first.
  std::string js = full->out.substr(at + 11);
  // Cuts at the last parenthesis, as the recognised text may hold some itself.
  js = js.substr(0, js.rfind(')'));
  auto res = jsonDecode(js);
  std::string text = res ? res->value("text", "") : "";
  bool same = words(text) == words(peer->out);
  std::printf("same text as the command line: %s (%zu words)\n", same ? "yes" : "NO", words(text).size());

  std::string threads = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
  // Differing words do not stop the timing, but they make the exit status 1.
  bool ok = same;
  for (const char* limit : {threads.c_str(), "1"}) {
    // An OpenMP runtime reads this when its process starts, so setting it here reaches both sides'
    // new processes.
    setenv("OMP_THREAD_LIMIT", limit, 1);
    std::string title = std::string("OCR of an A4 page at 300 dpi, OMP_THREAD_LIMIT=") + limit;
    // The one warm-up is compare's own checked run, so hyperfine adds none.
    ok &= bench::compare(title, {.name = "ours", .argv = {MQ_KXCALL, "--wait", "600", "kxOcr", jsonEncode(page), "1"}},
                         {{.name = "tesseract", .argv = {"tesseract", page, "-", "-l", "eng"}}},
                         {.runs = bench::runsArg(argc, argv, 5), .warmup = 1, .memory = false});
  }
  return ok ? 0 : 1;
}
