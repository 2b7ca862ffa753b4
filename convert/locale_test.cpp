// Numbers written into files and read from them follow no locale: under a German one (a decimal
// comma), after a GTK dialog has been shown in the same process, the conversions give the bytes they
// give under "C".
#include <gtest/gtest.h>
#include <libintl.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <map>
#include <thread>

#include "base/file.h"
#include "base/folders.h"
#include "base/proc.h"
#include "base/str.h"
#include "base/testchild.h"
#include "convcore/converter.h"
#include "convert/register_all.h"
#include "convert/run.h"
#include "media/image.h"
#include "media/image_codecs.h"
#include "platform/dialogs.h"
#include "platform/page.h"
#include "platform/testdisplay.h"
#include "platform/uiloop.h"

namespace mq {
namespace {

const char kChildEnv[] = "MQ_LOCALE_DISPLAY_CHILD";
const char kGerman[] = "de_DE.UTF-8";

// The inputs, each with its target and options: every one has numbers with a fraction in it or
// made by it.
struct job {
  const char* name;
  const char* to;
  std::map<std::string, std::string> opts;
};
const job kJobs[] = {
    {"pic.png", "pdf", {}},  // 3 pixels at 96 dpi are 2.25 points
    {"notes.md", "html", {}},
    {"page.html", "md", {}},
    {"drawing.svg", "png", {}},
    {"film.sub", "srt", {{"fps", "23.976"}}},
    {"film.srt", "ass", {}},
    {"values.json", "yaml", {}},
};

void writeInputs(const std::string& dir) {
  auto png = encodePNG(picture(3, 3));
  ASSERT_TRUE(png) << png.error().text();
  ASSERT_TRUE(writeFile(dir + "/pic.png", *png));
  ASSERT_TRUE(writeFile(dir + "/notes.md", "# Maße\n\n| Breite | Höhe |\n|---:|---:|\n| 2.25 | 1,5 |\n\n**Zitat** 3.5 %\n"));
  ASSERT_TRUE(writeFile(dir + "/page.html",
                        "<p><strong>Größe:</strong> 2.5&nbsp;cm, <em>«etwa»</em> x<strong>!</strong>y, "
                        "<del>1.5</del>–2.5 €</p><table><tr><th>a</th></tr><tr><td>0.25</td></tr></table>"));
  ASSERT_TRUE(writeFile(dir + "/drawing.svg",
                        "<svg xmlns='http://www.w3.org/2000/svg' width='10.5' height='7.25' viewBox='0 0 10.5 7.25'>"
                        "<rect x='0.5' y='0.75' width='9.5' height='5.5' fill='#369' opacity='0.5'/></svg>"));
  ASSERT_TRUE(writeFile(dir + "/film.sub", "{24}{72}Eins\n{100}{150}Zwei|Zeilen\n"));
  ASSERT_TRUE(writeFile(dir + "/film.srt", "1\n00:00:01,250 --> 00:00:02,500\nEins\n\n2\n00:00:03,005 --> 00:00:04,990\nZwei\n\n"));
  ASSERT_TRUE(writeFile(dir + "/values.json", R"([{"a": 2.25, "b": -0.5e-3, "c": 1e21, "d": "1,5"}])"));
}

// Runs every job on the inputs in dir into out; each output's bytes by its input's name.
std::map<std::string, std::string> convertAll(const std::string& dir, const std::string& out) {
  std::map<std::string, std::string> got;
  for (const auto& j : kJobs) {
    convOpts o;
    for (const auto& [k, v] : j.opts) o.setText(k, v);
    convResult r = convertOne(newCancel(), nullptr, dir + "/" + j.name, j.to, out, o, nullptr);
    EXPECT_TRUE(r.OK) << j.name << ": " << r.Error;
    auto bytes = readFile(r.Out);
    got[j.name] = bytes ? *bytes : "(no output: " + r.Error + ")";
  }
  return got;
}

// A folder of locales the system lacks, made with localedef; "" when the system has the German
// one already. Sets why when neither works.
std::string germanLocaleFolder(const std::string& tmp, std::string& why) {
  if (locale_t l = newlocale(LC_ALL_MASK, kGerman, nullptr)) {
    freelocale(l);
    return "";
  }
  if (findOnPath("localedef").empty()) {
    why = "localedef is missing (package libc-bin)";
    return "";
  }
  // localedef warns about the data it reads and answers 1 while it still writes the locale.
  auto r = runProcess({.argv = {"localedef", "-i", "de_DE", "-f", "UTF-8", tmp + "/" + kGerman}});
  if (!r || !isDir(tmp + "/" + kGerman))
    why = "localedef could not make " + std::string(kGerman) + " (package locales): " + (r ? r->errTail : r.error().text());
  return tmp;
}

TEST(LocaleFree, ConversionsUnderAGermanLocaleAfterAGtkDialogGiveTheBytesOfC) {
  if (getenv(kChildEnv)) GTEST_SKIP() << "this is the child";
  if (findOnPath("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed (package xdotool)";
  auto tmp = makeTempDir("mq-locale-");
  ASSERT_TRUE(tmp);
  std::string why;
  const std::string locpath = germanLocaleFolder(*tmp, why);
  ASSERT_EQ(why, "");
  const std::string in = *tmp + "/in";
  ASSERT_TRUE(mkdirAll(in));
  writeInputs(in);
  ASSERT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  registerAllConverters();
  registry().clearForTest();
  registerAllConvertersForTest();
  const auto c = convertAll(in, *tmp + "/c");
  registry().clearForTest();

  testing::testDisplay x;
  if (auto w = x.start("640x480x24", false); !w.empty()) {
    if (x.missing(w)) GTEST_SKIP() << w;
    FAIL() << w;
  }
  std::vector<std::string> env = {std::string(kChildEnv) + "=1", "MQ_LOCALE_DIR=" + *tmp, std::string("LC_ALL=") + kGerman,
                                  "LANGUAGE="};
  if (!locpath.empty()) env.push_back("LOCPATH=" + locpath);
  auto r = x.runSelf("LocaleFreeX.*", env);
  x.stop();
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->status, 0) << testing::childFailures(r->out) << "\n--- the child's whole output:\n" << r->out << r->errTail;
  ASSERT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;

  // The page size as PDF writes it, and the same bytes from each run.
  EXPECT_NE(c.at("pic.png").find("/MediaBox [0 0 2.25 2.25]"), std::string::npos) << c.at("pic.png");
  for (const char* run : {"gtk", "whole"}) {
    for (const auto& j : kJobs) {
      auto got = readFile(*tmp + "/" + run + "/" + j.name);
      ASSERT_TRUE(got) << run << " " << j.name;
      EXPECT_TRUE(*got == c.at(j.name)) << run << " " << j.name << ":\n" << *got << "\n--- under C:\n" << c.at(j.name);
    }
  }
  (void)removeAll(*tmp);
}

// Whether a window of this process is on the screen (the dialog).
bool dialogShown() {
  auto r = runProcess({.argv = {"xdotool", "search", "--onlyvisible", "--pid", std::to_string(getpid()), "--name", "."},
                       .timeout = std::chrono::milliseconds(30000)});
  return r && !trimSpace(r->out).empty();
}

// The child, on a display of its own, started under LC_ALL=de_DE.UTF-8.
MQ_CHILD_TEST(LocaleFreeX, ConvertsAfterADialog, kChildEnv) {
  const std::string tmp = getenv("MQ_LOCALE_DIR");
  uiInit();
  ASSERT_TRUE(haveDisplay());
  // The program's own file dialog, up until the program is asked to quit.
  std::atomic<bool> shown{false};
  std::thread asker([&] {
    for (int i = 0; i < 600 && !(shown = dialogShown()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    dispatchUI([] { uiQuit(); });
  });
  auto picked = openFilesDialog("Dateien", {});
  asker.join();
  ASSERT_TRUE(shown);
  ASSERT_TRUE(picked) << picked.error().text();

  // GTK speaks the user's language; the numbers and the classes of characters are those of "C".
  EXPECT_STREQ(dgettext("gtk30", "_Cancel"), "_Abbrechen");
  EXPECT_STREQ(dgettext("gtk30", "_Open"), "\u00d6_ffnen");  // in UTF-8 though the character classes are ASCII's
  EXPECT_STREQ(std::setlocale(LC_MESSAGES, nullptr), kGerman);
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");

  registerAllConverters();
  auto moveTo = [&](const std::string& run, const std::map<std::string, std::string>& got) {
    ASSERT_TRUE(mkdirAll(tmp + "/" + run));
    for (const auto& [name, bytes] : got) ASSERT_TRUE(writeFile(tmp + "/" + run + "/" + name, bytes));
  };
  moveTo("gtk", convertAll(tmp + "/in", tmp + "/gtk-out"));
  // Even with the whole locale the user's (as GTK would have set it), every number stays as in "C".
  ASSERT_STREQ(std::setlocale(LC_ALL, ""), kGerman);
  ASSERT_STREQ(localeconv()->decimal_point, ",");
  moveTo("whole", convertAll(tmp + "/in", tmp + "/whole-out"));
  std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace mq
