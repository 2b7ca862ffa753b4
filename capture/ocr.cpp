/*
 * Recognises the text in a picture with Tesseract and returns it as lines and words with their
 * boxes, ready to be sent as JSON. runOcr decodes a file and turns it upright, then ocrPicture
 * chooses the language, prepares the pixels and runs the engine, which reports words and line ends
 * through two callbacks. Boxes are measured in pixels of the picture given to ocrPicture, even
 * when a reduced copy was recognised. Failures travel as text in the result's error field. The
 * language and data folder are looked up in the environment anew for each recognition.
 */
#include "capture/ocr.h"

#include <dirent.h>

#include <algorithm>
#include <cfloat>
#include <cstdlib>
#include <memory>

#include "base/file.h"
#include "base/log.h"
#include "base/str.h"
#include "media/image_decode.h"
#include "modules/ocr.h"

namespace mq {
namespace {

// The engine's largest picture side; a larger picture is recognised on a reduced copy.
constexpr int kMaxSide = 10000;
// Recognition longer than this is given up (the engine's own deadline).
constexpr int kDeadlineMs = 120000;

const char* const kNoLanguage =
    "No OCR language is installed. Install a Tesseract language package, for example \"tesseract-ocr-eng\".";

// Language part of a locale (lower case) → tesseract's code; a region picks the script where it matters.
struct langRow {
  const char* lang;
  const char* region;  // "" for any
  const char* code;
};
// Searched from the top, the first match wins: the rows of a language with a region must stand
// before its row for any region, or zh_TW would end up as chi_sim.
constexpr langRow kLangs[] = {
    {"en", "", "eng"},      {"de", "", "deu"},      {"fr", "", "fra"},      {"es", "", "spa"},
    {"it", "", "ita"},      {"pt", "", "por"},      {"nl", "", "nld"},      {"ru", "", "rus"},
    {"uk", "", "ukr"},      {"pl", "", "pol"},      {"cs", "", "ces"},      {"sk", "", "slk"},
    {"sl", "", "slv"},      {"hr", "", "hrv"},      {"sr", "", "srp"},      {"bg", "", "bul"},
    {"ro", "", "ron"},      {"hu", "", "hun"},      {"sv", "", "swe"},      {"da", "", "dan"},
    {"nb", "", "nor"},      {"nn", "", "nor"},      {"no", "", "nor"},      {"fi", "", "fin"},
    {"et", "", "est"},      {"lv", "", "lav"},      {"lt", "", "lit"},      {"el", "", "ell"},
    {"tr", "", "tur"},      {"ar", "", "ara"},      {"he", "", "heb"},      {"fa", "", "fas"},
    {"ur", "", "urd"},      {"hi", "", "hin"},      {"bn", "", "ben"},      {"gu", "", "guj"},
    {"pa", "", "pan"},      {"ta", "", "tam"},      {"te", "", "tel"},      {"kn", "", "kan"},
    {"ml", "", "mal"},      {"mr", "", "mar"},      {"th", "", "tha"},      {"vi", "", "vie"},
    {"id", "", "ind"},      {"ms", "", "msa"},      {"ko", "", "kor"},      {"ja", "", "jpn"},
    {"zh", "TW", "chi_tra"}, {"zh", "HK", "chi_tra"}, {"zh", "MO", "chi_tra"}, {"zh", "", "chi_sim"},
    {"ca", "", "cat"},      {"eu", "", "eus"},      {"gl", "", "glg"},      {"ga", "", "gle"},
    {"cy", "", "cym"},      {"is", "", "isl"},      {"af", "", "afr"},      {"sq", "", "sqi"},
    {"be", "", "bel"},      {"kk", "", "kaz"},      {"ka", "", "kat"},      {"hy", "", "hye"},
    {"az", "", "aze"},      {"uz", "", "uzb"},      {"mk", "", "mkd"},      {"bs", "", "bos"},
    {"eo", "", "epo"},      {"la", "", "lat"},      {"sw", "", "swa"},      {"tl", "", "tgl"},
    {"ne", "", "nep"},      {"si", "", "sin"},      {"km", "", "khm"},      {"lo", "", "lao"},
    {"my", "", "mya"},      {"am", "", "amh"},      {"mn", "", "mon"},
};

struct localeTag {
  std::string lang, region;
};
// "de_DE.UTF-8@euro" → de, DE; "C" and "POSIX" give nothing.
localeTag parseLocale(std::string_view s) {
  size_t cut = s.find_first_of(".@");
  if (cut != std::string_view::npos) s = s.substr(0, cut);
  if (s.empty() || s == "C" || s == "POSIX") return {};
  size_t sep = s.find_first_of("_-");
  localeTag t;
  t.lang = toLowerAscii(std::string(s.substr(0, sep)));
  if (sep != std::string_view::npos) t.region = toUpperAscii(std::string(s.substr(sep + 1)));
  // A language with anything but the letters a to z is dropped as a whole. An empty one passes
  // this loop and is skipped by pickOcrLang.
  for (char c : t.lang)
    if (c < 'a' || c > 'z') return {};
  return t;
}

// An empty region in the table matches every locale of that language, so pt_BR gives por. Null
// means the language has no row.
const char* codeFor(const localeTag& t) {
  for (const auto& r : kLangs)
    if (t.lang == r.lang && (!*r.region || t.region == r.region)) return r.code;
  return nullptr;
}

ocrResult failed(std::string msg) {
  ocrResult r;
  r.error = std::move(msg);
  return r;
}

std::string trimmed(const char* s) {
  if (!s) return {};
  return std::string(trimSpace(s));
}

}  // namespace

// A value in TESSDATA_PREFIX is taken as it is, without looking whether the folder exists.
// Otherwise the first existing folder wins, and when there is none the usual path is still
// returned, so callers always have a path to try and to name in a message.
std::string ocrDataDir() {
  const char* env = std::getenv("TESSDATA_PREFIX");
  if (env && *env) return env;
  for (const char* d : {"/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tesseract-ocr/4.00/tessdata",
                        "/usr/share/tessdata"})
    if (isDir(d)) return d;
  return "/usr/share/tesseract-ocr/5/tessdata";
}

// A folder that cannot be opened gives an empty list, the same as one without language files.
std::vector<std::string> ocrLanguages() {
  std::vector<std::string> out;
  DIR* d = opendir(ocrDataDir().c_str());
  if (!d) return out;
  const std::string ext = ".traineddata";
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    // The <= also drops a file named only ".traineddata", which would leave an empty language
    // name.
    if (n.size() <= ext.size() || n.compare(n.size() - ext.size(), ext.size(), ext) != 0) continue;
    n.resize(n.size() - ext.size());
    // osd is Tesseract's data for detecting orientation and script, not a language to read text
    // with.
    if (n != "osd") out.push_back(n);
  }
  closedir(d);
  // readdir gives names in no fixed order.
  std::sort(out.begin(), out.end());
  return out;
}

// Takes the first wanted locale whose data is installed, trying the LANGUAGE list before LC_ALL,
// LC_MESSAGES and LANG. With LANGUAGE=sv:de and only deu and eng installed, sv is passed over and
// the result is {deu, de}; LANG=de_DE.UTF-8 alone would give the tag de-DE. English is the last
// resort, and an empty code means nothing fits.
ocrLang pickOcrLang(const std::vector<std::string>& installed) {
  auto has = [&](std::string_view c) { return std::find(installed.begin(), installed.end(), c) != installed.end(); };
  std::vector<std::string> wanted;
  if (const char* v = std::getenv("LANGUAGE"); v && *v)
    for (auto& p : split(v, ":")) wanted.push_back(p);
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (const char* v = std::getenv(name); v && *v) wanted.push_back(v);
  for (const auto& w : wanted) {
    localeTag t = parseLocale(w);
    if (t.lang.empty()) continue;
    const char* code = codeFor(t);
    if (code && has(code)) return {code, t.region.empty() ? t.lang : t.lang + "-" + t.region};
  }
  if (has("eng")) return {"eng", "en-US"};
  return {};
}

ocrResult ocrPicture(const picture& src) {
  if (src.w <= 0 || src.h <= 0) return failed("the picture is empty");
  ocrLang lang = pickOcrLang(ocrLanguages());
  if (lang.code.empty()) return failed(kNoLanguage);

  // One factor serves both sides, so proportions stay: 20000 × 5000 gives 0.5 and a copy of 10000
  // × 2500. The same factor later takes the boxes back to source pixels.
  double scale = 1;
  if (src.w > kMaxSide || src.h > kMaxSide)
    scale = std::min(double(kMaxSide) / src.w, double(kMaxSide) / src.h);
  // The engine reads colour channels only: transparent parts become white paper.
  picture work = flattenOn(src, rgbaColor{255, 255, 255, 255});
  if (scale < 1) {
    // A very thin strip would round down to nothing: 30000 × 1 at a third has height int(0.33) =
    // 0, raised to 1.
    int w = std::max(1, int(src.w * scale)), h = std::max(1, int(src.h * scale));
    work = resizeNRGBA(std::move(work), w, h);
  }

  auto engine = ocrModule();
  if (!engine) return failed(engine.error().text());
  ocrResult r;
  r.width = src.w;
  r.height = src.h;
  r.lang = lang.tag;
  // Collects the words of the current line between callbacks. left, top, right and bottom stay in
  // the engine's pixels and are divided by scale once, in endLine. The extreme start values let
  // the first word's box replace them.
  struct reader {
    ocrResult& r;
    double scale;
    ocrLine line{};
    double left = DBL_MAX, top = DBL_MAX, right = 0, bottom = 0;
    void endLine() {
      // A line whose words were all dropped leaves no entry, which also makes an extra call
      // harmless.
      if (line.words.empty()) return;
      std::string text;
      for (auto& w : line.words) text += (text.empty() ? "" : " ") + w.text;
      line.text = text;
      line.x = left / scale;
      line.y = top / scale;
      line.w = (right - left) / scale;
      line.h = (bottom - top) / scale;
      r.lines.push_back(std::move(line));
      // A moved-from line has no dependable content, so it is reset before the next word arrives.
      line = {};
      left = top = DBL_MAX;
      right = bottom = 0;
    }
  } rd{r, scale};
  // The callbacks capture nothing; their state arrives through ctx, the &rd handed to recognise,
  // so rd must outlive that call.
  auto onWord = [](void* ctx, const char* t, int boxed, int l, int tp, int rt, int b) {
    auto& rd = *static_cast<reader*>(ctx);
    std::string text = trimmed(t);
    // A word without a box cannot be placed and is left out of the line's text too.
    if (text.empty() || !boxed) return;
    const double scale = rd.scale;
    // Edges become position and size: at scale 0.5 a word from 100 to 180 is stored with x 200 and
    // width 160.
    rd.line.words.push_back({text, l / scale, tp / scale, (rt - l) / scale, (b - tp) / scale});
    rd.left = std::min(rd.left, double(l));
    rd.top = std::min(rd.top, double(tp));
    rd.right = std::max(rd.right, double(rt));
    rd.bottom = std::max(rd.bottom, double(b));
  };
  auto onLineEnd = [](void* ctx) { static_cast<reader*>(ctx)->endLine(); };
  std::string dir = ocrDataDir();
  // OMP_THREAD_LIMIT in the environment decides the engine's threads instead of us.
  const bool oneThread = !std::getenv("OMP_THREAD_LIMIT");
  // Declared outside the block so that own is already gone when the result is examined.
  int rc;
  {
    StderrOwner own("tesseract");  // it prints its guesses ("Estimating resolution as …")
    rc = (*engine)->recognise(work.pix.data(), work.w, work.h, dir.c_str(), lang.code.c_str(), kDeadlineMs,
                              oneThread, onWord, onLineEnd, &rd);
  }
  if (rc == MQ_OCR_NO_DATA)
    return failed("the OCR engine could not be started: the language data \"" + lang.code + "\" in " + dir +
                  " could not be loaded");
  // The seconds in this text are kDeadlineMs written out, so the two must change together. Lines
  // gathered before the deadline are discarded.
  if (rc == MQ_OCR_TIMED_OUT) return failed("the OCR engine could not be started: the recognition took longer than 120 s");
  if (rc != MQ_OCR_OK) return failed("the OCR engine could not recognise the picture");
  // Stores a last line for which no line end was reported.
  rd.endLine();
  for (size_t i = 0; i < r.lines.size(); i++) r.text += (i ? "\n" : "") + r.lines[i].text;
  return r;
}

ocrResult runOcr(const std::string& path) {
  if (!isRegular(path)) return failed("not a regular file: " + path);
  auto src = decodeImageFile(path, false, imgOpts{});
  if (!src) return failed(src.error().text());
  if (src->frames.empty()) return failed("the picture has no frames");
  // Turned upright before recognition, so width, height and boxes refer to the picture as it is
  // viewed. Only the first frame of an animation is read.
  picture p = orientImage(std::move(src->frames[0]), src->orient);
  return ocrPicture(p);
}

Json ocrJson(const ocrResult& r) {
  // A failure is its message alone.
  if (!r.error.empty()) return Json{{"error", r.error}};
  // Starting from an explicit array makes a picture without text give an empty list and not null.
  Json lines = Json::array();
  for (const auto& l : r.lines) {
    Json words = Json::array();
    for (const auto& w : l.words)
      words.push_back({{"text", w.text}, {"x", w.x}, {"y", w.y}, {"w", w.w}, {"h", w.h}});
    lines.push_back({{"text", l.text}, {"x", l.x}, {"y", l.y}, {"w", l.w}, {"h", l.h}, {"words", std::move(words)}});
  }
  return Json{{"lines", std::move(lines)}, {"width", r.width}, {"height", r.height}, {"lang", r.lang}, {"text", r.text}};
}

}  // namespace mq
