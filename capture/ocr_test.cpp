/*
 * Checks text recognition end to end: a test draws or encodes a picture in its own temporary
 * folder, hands the path to runOcr and compares words, boxes and JSON with the tesseract command
 * line or with what was drawn. Further tests pin how failures come back, how the user's language
 * is chosen and how installed language data is listed. Environment variables steer those choices,
 * so scoped guards set them and put them back. Tests that draw text skip when the drawing fails.
 */
#include "capture/ocr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "base/file.h"
#include "base/proc.h"
#include "base/str.h"
#include "media/image_codecs.h"
#include "media/image_decode.h"
#include "media/image_testutil.h"

namespace mq {
namespace {

using imgtest::TempDir;

constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Sets or clears an environment variable for one test, restoring it afterwards.
struct EnvVar {
  std::string name;
  // Empty means the variable was not set at all, which the destructor must tell apart from one set
  // to an empty string.
  std::optional<std::string> old;
  EnvVar(std::string n, const char* value) : name(std::move(n)) {
    // The old value is copied before the change, since setenv and unsetenv may invalidate the
    // pointer getenv gave.
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value) setenv(name.c_str(), value, 1);
    else unsetenv(name.c_str());
  }
  ~EnvVar() {
    if (old) setenv(name.c_str(), old->c_str(), 1);
    else unsetenv(name.c_str());
  }
};

// The C locale for every test, so the fallback language is English.
struct CLocale {
  // The first three are looked at before LANG, so a value left in one of them would win; "C" maps
  // to no language data, which leaves English.
  EnvVar a{"LANGUAGE", nullptr}, b{"LC_ALL", nullptr}, c{"LC_MESSAGES", nullptr}, d{"LANG", "C"};
};

// Draws lines of text in DejaVu Sans on white with PIL: each line "x y size text".
bool drawText(const std::string& out, int w, int h, const std::vector<std::string>& lines) {
  std::string py = imgtest::pilPython();
  if (py.empty() || !isRegular(kFont)) return false;
  // Path, sizes and texts travel as arguments instead of being pasted into the script, so an
  // apostrophe in them needs no escaping. The split stops after three cuts: "40 30 36 Invoice for
  // March 2024" gives x 40, y 30, size 36 and a text that keeps its spaces.
  std::vector<std::string> argv = {py, "-c",
                                   "import sys\n"
                                   "from PIL import Image, ImageDraw, ImageFont\n"
                                   "out, w, h, font = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]\n"
                                   "im = Image.new('RGB', (w, h), 'white')\n"
                                   "d = ImageDraw.Draw(im)\n"
                                   "for spec in sys.argv[5:]:\n"
                                   "  x, y, size, text = spec.split(' ', 3)\n"
                                   "  d.text((int(x), int(y)), text, fill='black', font=ImageFont.truetype(font, int(size)))\n"
                                   "im.save(out)\n",
                                   out, std::to_string(w), std::to_string(h), kFont};
  argv.insert(argv.end(), lines.begin(), lines.end());
  auto r = runProcess(ProcSpec{.argv = argv});
  return r && r->status == 0;
}

// Whole pixels, as the TSV prints them, where ocrWord holds doubles.
struct cliWord {
  std::string text;
  int x, y, w, h;
};
// The words of the tesseract command line's TSV for a picture (same language, its defaults).
std::optional<std::vector<cliWord>> cliWords(const std::string& pic) {
  std::string exe = findOnPath("tesseract");
  if (exe.empty()) return std::nullopt;
  auto r = runProcess(ProcSpec{.argv = {exe, pic, "-", "-l", "eng", "tsv"}});
  if (!r || r->status != 0) return std::nullopt;
  std::vector<cliWord> out;
  for (auto& row : split(r->out, "\n")) {
    auto f = split(row, "\t");
    // Level 5 rows are the words; the header row and the page, block, paragraph and line rows fall
    // out here. The size check comes first because the text is the twelfth field.
    if (f.size() < 12 || f[0] != "5") continue;
    std::string text(trimSpace(f[11]));
    // A word of blanks only would shift the index by which the boxes are compared later.
    if (text.empty()) continue;
    // Fields 6 to 9 are left, top, width and height.
    out.push_back({text, std::stoi(f[6]), std::stoi(f[7]), std::stoi(f[8]), std::stoi(f[9])});
  }
  return out;
}

// Flattens the lines in their order, so the result can be compared with the command line's flat
// list.
std::vector<std::string> wordsOf(const ocrResult& r) {
  std::vector<std::string> w;
  for (auto& l : r.lines)
    for (auto& x : l.words) w.push_back(x.text);
  return w;
}

void expectLinesEncloseWords(const ocrResult& r) {
  for (auto& l : r.lines) {
    // A failed assertion leaves this helper only; the calling test goes on.
    ASSERT_FALSE(l.words.empty());
    std::string joined;
    for (auto& w : l.words) {
      joined += (joined.empty() ? "" : " ") + w.text;
      // The tiny allowance is for boxes scaled back from a reduced copy, where adding position and
      // width may differ in the last bits.
      EXPECT_GE(w.x, l.x - 1e-9);
      EXPECT_GE(w.y, l.y - 1e-9);
      EXPECT_LE(w.x + w.w, l.x + l.w + 1e-9);
      EXPECT_LE(w.y + w.h, l.y + l.h + 1e-9);
    }
    EXPECT_EQ(l.text, joined);
  }
}

const std::vector<std::string> kSample = {"40 30 36 Invoice for March 2024", "40 100 36 Contact: anna@example.org",
                                          "40 170 36 Phone +44 20 7946 0958"};

TEST(Ocr, MatchesTheCommandLine) {
  CLocale loc;
  TempDir d;
  std::string pic = d.file("page.png");
  if (!drawText(pic, 900, 240, kSample)) GTEST_SKIP() << "python3-pil or the DejaVu font is missing";
  auto cli = cliWords(pic);
  if (!cli) GTEST_SKIP() << "the tesseract command line is missing";
  ocrResult r = runOcr(pic);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.width, 900);
  EXPECT_EQ(r.height, 240);
  EXPECT_EQ(r.lang, "en-US");
  ASSERT_EQ(r.lines.size(), 3u);
  std::vector<std::string> want;
  for (auto& w : *cli) want.push_back(w.text);
  EXPECT_EQ(wordsOf(r), want);
  // Same engine, same defaults: the same boxes.
  size_t i = 0;
  for (auto& l : r.lines)
    for (auto& w : l.words) {
      // The word comparison above does not stop the test when it fails, so this keeps the index
      // inside the command line's list.
      ASSERT_LT(i, cli->size());
      // Compared exactly although ours are doubles: at 900 pixels wide the picture is not reduced,
      // so no scaling touches the boxes.
      EXPECT_EQ(w.x, (*cli)[i].x);
      EXPECT_EQ(w.y, (*cli)[i].y);
      EXPECT_EQ(w.w, (*cli)[i].w);
      EXPECT_EQ(w.h, (*cli)[i].h);
      i++;
    }
  expectLinesEncloseWords(r);
  EXPECT_EQ(r.text, r.lines[0].text + "\n" + r.lines[1].text + "\n" + r.lines[2].text);
  EXPECT_EQ(r.lines[0].text, "Invoice for March 2024");
  Json j = ocrJson(r);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // Comparing a vector pins the order of the keys too, and that a success carries no "error" key.
  EXPECT_EQ(keys, (std::vector<std::string>{"lines", "width", "height", "lang", "text"}));
}

TEST(Ocr, AppliesTheExifOrientation) {
  CLocale loc;
  TempDir d;
  std::string png = d.file("up.png");
  if (!drawText(png, 700, 160, {"30 40 40 Turned sideways"})) GTEST_SKIP() << "python3-pil is missing";
  auto src = decodeImageFile(png, false, imgOpts{});
  ASSERT_TRUE(src);
  picture up = src->frames[0];
  // Store the picture turned a quarter so that orientation 6 brings it back upright.
  picture stored;
  // Both quarter turns are tried, so the test does not depend on which way rotateNRGBA counts its
  // degrees; the one that orientation 6 undoes is kept.
  for (int deg : {90, 270}) {
    picture t = rotateNRGBA(up, deg);
    if (imgtest::same(orientImage(t, 6), up)) stored = std::move(t);
  }
  // A quarter turn makes 700 x 160 into 160 x 700. If neither turn had matched, the test stops
  // here.
  ASSERT_EQ(stored.w, 160);
  std::string jpg = d.file("photo.jpg");
  imgtest::writeOrDie(jpg, imgtest::jpegWithOrientation(stored, 6));
  ocrResult r = runOcr(jpg);
  ASSERT_EQ(r.error, "");
  // The upright size, not the 160 x 700 that is stored in the file.
  EXPECT_EQ(r.width, 700);
  EXPECT_EQ(r.height, 160);
  EXPECT_EQ(wordsOf(r), (std::vector<std::string>{"Turned", "sideways"}));
  ASSERT_EQ(r.lines.size(), 1u);
  // The text was drawn at 30, 40. PIL measures y from the top of the font's ascent, so the ink
  // starts somewhat lower, and the ranges also leave room for JPEG losses.
  EXPECT_NEAR(r.lines[0].x, 30, 6);
  EXPECT_NEAR(r.lines[0].y, 48, 10);
}

TEST(Ocr, ReadsAnOversizedPictureOnAReducedCopy) {
  CLocale loc;
  TempDir d;
  std::string pic = d.file("wide.png");
  // 12,000 px wide: the engine sees a copy at 10,000 and the boxes come back at full size.
  if (!drawText(pic, 12000, 500, {"9000 150 180 Far right"})) GTEST_SKIP() << "python3-pil is missing";
  ocrResult r = runOcr(pic);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.width, 12000);
  EXPECT_EQ(r.height, 500);
  ASSERT_EQ(wordsOf(r), (std::vector<std::string>{"Far", "right"}));
  const ocrLine& l = r.lines[0];
  // The reduction is 10,000 / 12,000, so the engine finds the text near 7,500 and the result is
  // multiplied by 1.2 to give 9,000. A box left unscaled would miss this range by far.
  EXPECT_NEAR(l.x, 9000, 40);
  EXPECT_GT(l.x + l.w, 9500);
  EXPECT_LT(l.x + l.w, 12000);
  EXPECT_NEAR(l.y, 190, 40);
  expectLinesEncloseWords(r);
}

TEST(Ocr, BlankPictureHasNoLinesAndNoError) {
  CLocale loc;
  TempDir d;
  std::string pic = d.file("blank.png");
  imgtest::writeOrDie(pic, *encodePNG(imgtest::solid(400, 300, {255, 255, 255, 255})));
  ocrResult r = runOcr(pic);
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.lines.empty());
  EXPECT_EQ(r.text, "");
  // Finding nothing is a success, so the language and the size are still reported.
  EXPECT_EQ(r.lang, "en-US");
  EXPECT_EQ(ocrJson(r).dump(), R"({"lines":[],"width":400.0,"height":300.0,"lang":"en-US","text":""})");
}

TEST(Ocr, ApostrophesInFolderAndFileNames) {
  CLocale loc;
  TempDir d;
  std::string dir = d.file("Anna's scans");
  ASSERT_TRUE(mkdirAll(dir));
  std::string pic = dir + "/it's here.png";
  if (!drawText(pic, 500, 120, {"20 30 40 Quoted path"})) GTEST_SKIP() << "python3-pil is missing";
  ocrResult r = runOcr(pic);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.text, "Quoted path");
}

TEST(Ocr, FailuresComeBackAsTheError) {
  CLocale loc;
  TempDir d;
  std::string bad = d.file("broken.png");
  std::string png = *encodePNG(imgtest::solid(50, 50, {0, 0, 0, 255}));
  // Sixty bytes keep the 8-byte signature and the 25-byte header chunk, so the file still passes
  // for a PNG and fails while its contents are read.
  imgtest::writeOrDie(bad, png.substr(0, 60));
  struct Case {
    std::string path, prefix;
  } cases[] = {
      {bad, "could not read the PNG image: "},
      {d.file("missing.png"), "not a regular file: "},
      {d.path, "not a regular file: "},
  };
  // Only the start of each message is compared, since the rest depends on the path or the decoder.
  // The other fields must keep their defaults, and the JSON holds the error alone.
  for (auto& c : cases) {
    ocrResult r = runOcr(c.path);
    EXPECT_TRUE(r.error.starts_with(c.prefix)) << c.path << ": " << r.error;
    EXPECT_TRUE(r.lines.empty());
    EXPECT_EQ(r.width, 0);
    EXPECT_EQ(r.lang, "");
    EXPECT_EQ(ocrJson(r), (Json{{"error", r.error}}));
  }
}

TEST(Ocr, NoLanguageDataSaysWhatToInstall) {
  CLocale loc;
  TempDir d;
  std::string pic = d.file("p.png");
  imgtest::writeOrDie(pic, *encodePNG(imgtest::solid(40, 40, {255, 255, 255, 255})));
  std::string empty = d.file("tessdata");
  ASSERT_TRUE(mkdirAll(empty));
  // Pointing at an empty folder hides whatever language data the machine has. The picture itself
  // is valid, so the error can only come from the language choice.
  EnvVar prefix("TESSDATA_PREFIX", empty.c_str());
  ocrResult r = runOcr(pic);
  EXPECT_EQ(r.error,
            "No OCR language is installed. Install a Tesseract language package, for example \"tesseract-ocr-eng\".");
  EXPECT_EQ(r.lang, "");
}

TEST(Ocr, PicksTheUsersLanguage) {
  // The installed list is passed in, so no row depends on the machine's data. With "fr:de" French
  // has no data and the next entry wins, its tag "de" having no region because the entry names
  // none. LC_ALL beats LANG, and en_GB keeps its region in the tag while the code stays "eng".
  struct Case {
    const char *language, *lcAll, *lang;
    std::vector<std::string> installed;
    std::string code, tag;
  } cases[] = {
      {nullptr, nullptr, "C", {"eng"}, "eng", "en-US"},
      {nullptr, nullptr, "de_DE.UTF-8", {"deu", "eng"}, "deu", "de-DE"},
      {nullptr, nullptr, "de_DE.UTF-8", {"eng"}, "eng", "en-US"},
      {"fr:de", nullptr, "en_GB.UTF-8", {"deu", "eng"}, "deu", "de"},
      {nullptr, "pt_BR.UTF-8", "de_DE.UTF-8", {"deu", "por"}, "por", "pt-BR"},
      {nullptr, nullptr, "zh_TW.UTF-8", {"chi_sim", "chi_tra"}, "chi_tra", "zh-TW"},
      {nullptr, nullptr, "en_GB.UTF-8", {"eng"}, "eng", "en-GB"},
      {nullptr, nullptr, "C", {}, "", ""},
  };
  for (auto& c : cases) {
    // Built anew for each row and restored at the end of the pass, so no row sees the values of
    // the one before.
    EnvVar a("LANGUAGE", c.language), b("LC_ALL", c.lcAll), m("LC_MESSAGES", nullptr), l("LANG", c.lang);
    ocrLang got = pickOcrLang(c.installed);
    EXPECT_EQ(got.code, c.code) << c.lang;
    EXPECT_EQ(got.tag, c.tag) << c.lang;
  }
}

TEST(Ocr, ListsInstalledLanguagesWithoutOsd) {
  TempDir d;
  for (const char* f : {"eng.traineddata", "osd.traineddata", "deu.traineddata", "notes.txt"})
    imgtest::writeOrDie(d.file(f), "x");
  EnvVar prefix("TESSDATA_PREFIX", d.path.c_str());
  // The files hold just "x", so the names alone decide: "notes.txt" has the wrong ending, "osd" is
  // left out, and "deu" comes first although "eng" was written first.
  EXPECT_EQ(ocrLanguages(), (std::vector<std::string>{"deu", "eng"}));
}

}  // namespace
}  // namespace mq
