/*
 * Checks the rules for targets to open or reveal, the JSON of the start arguments and program
 * information, and the storing of the page's state. Each test works in a temporary folder that
 * goes away with its scope. None is meant to start a desktop program: links are tested through
 * externalTarget, which only works out the answer, and the paths given to kxReveal all fail before
 * that step.
 */
#include "app/dialogs.h"
#include "app/update.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/app.h"
#include "app/state.h"
#include "capture/tts.h"
#include "base/file.h"
#include "base/path.h"

namespace mq {
namespace {

// Removes the folder with its contents at the end of the scope, also when a failed ASSERT returns
// early. Keep it a plain local: a copy would delete the folder while the original still uses it.
struct TempDir {
  std::string path;
  TempDir() { path = *makeTempDir("mq-dlg"); }
  ~TempDir() { removeAll(path); }
};

TEST(OpenExternal, SchemeTable) {
  TempDir t;
  // writeFile has to make the folder My Docs as well. The space in its name makes the file URL row
  // below depend on correct decoding.
  ASSERT_TRUE(writeFile(t.path + "/My Docs/a.pdf", "%PDF"));
  struct Row {
    std::string in;
    std::string target;  // "" when an error is expected
    std::string error;
  };
  // Links lose their outer spaces but keep their case. Paths are cleaned, so the double slash and
  // the /./ disappear. ftp is not an accepted scheme and is read as a path; cleaning joins its two
  // slashes before the error quotes it, which gives ftp:/host/x. A file URL that names a host is
  // refused instead of being read as a local path.
  const std::vector<Row> rows = {
      {"  HTTPS://Example.COM/Path?Q=1  ", "HTTPS://Example.COM/Path?Q=1", ""},
      {"http://x", "http://x", ""},
      {"mailto:someone@example.com", "mailto:someone@example.com", ""},
      {"mailto:a@b?attach=/etc/passwd", "mailto:a@b", ""},
      {"MAILTO:a@b?subject=Hi&Attachment=%2Fetc%2Fpasswd&body=x", "MAILTO:a@b?subject=Hi&body=x", ""},
      {"mailto:a@b?%61ttach=/etc/passwd&cc=c@d#f", "mailto:a@b?cc=c@d#f", ""},
      {"mailto:a@b?attach=/x&ATTACH=/y", "mailto:a@b", ""},
      {"tel:+123", "tel:+123", ""},
      {"SMS:123", "SMS:123", ""},
      {"ms-settings:defaultapps", "ms-settings:defaultapps", ""},
      {fileURL(t.path + "/My Docs/a.pdf"), t.path + "/My Docs/a.pdf", ""},
      {" " + t.path + "//My Docs/./a.pdf ", t.path + "/My Docs/a.pdf", ""},
      {t.path, t.path, ""},
      {t.path + "/missing.pdf", "", "file not found: " + t.path + "/missing.pdf"},
      {"ftp://host/x", "", "not an absolute path: ftp:/host/x"},
      {"docs/a.md", "", "not an absolute path: docs/a.md"},
      {"   ", "", "empty path"},
      {"file://server/share/a.pdf", "", "not a local file URL"},
  };
  for (const auto& r : rows) {
    auto got = externalTarget(r.in);
    // An empty error marks a row that must succeed; only then is the target compared.
    if (r.error.empty()) {
      ASSERT_TRUE(got) << r.in << ": " << got.error().text();
      EXPECT_EQ(*got, r.target);
    } else {
      ASSERT_FALSE(got) << r.in;
      EXPECT_EQ(got.error().text(), r.error) << r.in;
    }
  }
}

TEST(Reveal, RefusesMissingAndRelativePathsBeforeStartingAnything) {
  TempDir t;
  App app;
  struct Row {
    std::string in, error;
  };
  // The second row goes up from a folder that does not exist and still resolves to /missing,
  // because cleaning works on the text and not on the disk. The error quotes the cleaned path.
  const std::vector<Row> rows = {
      {t.path + "/gone/x.md", "file not found: " + t.path + "/gone/x.md"},
      {" " + t.path + "/a/../missing ", "file not found: " + t.path + "/missing"},
      {"docs/a.md", "not an absolute path: docs/a.md"},
      {"", "empty path"},
  };
  for (const auto& r : rows) {
    // This is the real function, so a row with an existing path would open a window on the desktop
    // of whoever runs the test.
    auto got = kxReveal(app, r.in);
    ASSERT_FALSE(got) << r.in;
    EXPECT_EQ(got.error().text(), r.error) << r.in;
  }
}

TEST(SmallFunctions, ArgsSortFilesAndTheFirstFolder) {
  TempDir t;
  ASSERT_TRUE(writeFile(t.path + "/a.md", "x"));
  ASSERT_TRUE(writeFile(t.path + "/gone.md", "x"));
  ASSERT_TRUE(mkdirAll(t.path + "/d1"));
  ASSERT_TRUE(mkdirAll(t.path + "/d2"));
  App app;
  // The folder d2 comes after d1 and must leave no trace in the reply.
  app.args = {t.path + "/d1", t.path + "/a.md", t.path + "/gone.md", t.path + "/d2"};
  app.snipStart = "rect";
  // Stands for a file that vanished between the start and the page's question. It is left out of
  // files, and it does not show up in missing either, since app.missingArgs is still empty.
  ASSERT_TRUE(removeAll(t.path + "/gone.md"));
  Json got = kxArgs(app);
  EXPECT_EQ(jsonEncode(got), jsonEncode(Json{{"files", Json::array({t.path + "/a.md"})},
                                             {"folder", t.path + "/d1"},
                                             {"types", false},
                                             {"snip", "rect"},
                                             {"beside", false},
                                             {"missing", Json::array()}}));
  // Without arguments the keys are still present, with empty values. Comparing with a literal also
  // fixes the order of the keys.
  app.args.clear();
  app.beside = true;
  EXPECT_EQ(jsonEncode(kxArgs(app)), R"({"files":[],"folder":"","types":false,"snip":"rect","beside":true,"missing":[]})");
  // Files named on the command line that are not there, for the window to say so.
  app.missingArgs = {t.path + "/gone.md"};
  EXPECT_EQ(kxArgs(app)["missing"], Json::array({t.path + "/gone.md"}));
}

TEST(SmallFunctions, InfoAndSnipFolders) {
  TempDir t;
  App app;
  // The test does not make this folder: the reply holds only names derived from it, such as
  // cfg/backups.
  app.cfgDir = t.path + "/cfg";
  app.exe = "/usr/bin/marrowquill";
  // The update host, the browser flag and the download page are asked of the same functions that
  // kxInfo uses, so the test holds on a machine with or without such a browser.
  EXPECT_EQ(jsonEncode(kxInfo(app)), jsonEncode(Json{{"version", "2.5.0"},
                                                      {"exe", "/usr/bin/marrowquill"},
                                                      {"backups", t.path + "/cfg/backups"},
                                                      {"config", t.path + "/cfg"},
                                                      {"updateHost", updateHost()},
                                                      {"edge", !findVoiceBrowser().empty()},
                                                      {"downloadPage", updateDownloadPage()}}));
  Json dirs = kxSnipDirs(app);
  // Only the ends are compared, because the folders above them depend on the user's environment.
  EXPECT_TRUE(dirs["shots"].get<std::string>().ends_with("/Marrowquill/Screenshots"));
  EXPECT_TRUE(dirs["recs"].get<std::string>().ends_with("/Marrowquill/Recordings"));
}

TEST(State, Rules) {
  TempDir t;
  App app;
  app.cfgDir = t.path;
  const std::string file = t.path + "/state.json";
  EXPECT_EQ(kxStateGet(app), Json::object());  // no file yet
  // An unclosed bracket is not valid JSON. Damaged state reads as an empty object, just like a
  // missing file, and does not stand in the way of the next write.
  ASSERT_TRUE(writeFile(file, "["));
  EXPECT_EQ(kxStateGet(app), Json::object());  // damaged
  ASSERT_TRUE(kxStateSet(app, Json::parse(R"({"theme":"dark"})")));
  EXPECT_EQ(*readFile(file), R"({"theme":"dark"})");
  // The text is exactly 16 bytes, so no line break is added after it.
  EXPECT_EQ(readFile(file)->size(), 16u);
  EXPECT_EQ(kxStateGet(app), Json::parse(R"({"theme":"dark"})"));
  // State need not be an object: a bare number is stored and read back as it is.
  ASSERT_TRUE(kxStateSet(app, Json(5)));
  EXPECT_EQ(*readFile(file), "5");
  EXPECT_EQ(kxStateGet(app), Json(5));
  // Key order is the page's.
  ASSERT_TRUE(kxStateSet(app, Json::parse(R"({"z":1,"a":[true,null],"m":"<b>"})")));
  EXPECT_EQ(*readFile(file), R"({"z":1,"a":[true,null],"m":"\u003cb\u003e"})");
  // The JSON library uses a discarded value for a parse that failed without throwing. It has to be
  // refused before the file is opened for writing, so the state stored before is still there.
  auto bad = kxStateSet(app, Json(Json::value_t::discarded));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid state");
  EXPECT_EQ(*readFile(file), R"({"z":1,"a":[true,null],"m":"\u003cb\u003e"})");
}

}  // namespace
}  // namespace mq
