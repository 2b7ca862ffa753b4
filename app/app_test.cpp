/*
 * Checks how a start settles its folders and lays out the page files, using real files on disk.
 * The cases that touch the disk first make a Bases, which points the folder bases into a temporary
 * tree; they then prepare folders, call migrateLegacy or newApp, and look at the result. A second
 * newApp on the same tree stands for the next start. The case on inlined scripts reads only the
 * bytes from uiFiles. Bases changes the environment of the whole process, so two of them must not
 * overlap.
 */
#include "app/app.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>

#include "app/ui_files.h"
#include "base/base64.h"
#include "base/file.h"
#include "base/path.h"

namespace mq {
namespace {

// A temporary home for the folder bases; the environment is put back afterwards.
struct Bases {
  std::string root;
  // Each value counts only when its flag is set; the flags tell a variable that was unset from one
  // set to empty text.
  std::string oldData, oldConfig;
  bool hadData = false, hadConfig = false;
  Bases() {
    root = *makeTempDir("mq-app");
    // The old values are copied into strings before setenv runs, because setenv may invalidate the
    // pointers getenv returned.
    if (const char* d = getenv("XDG_DATA_HOME")) hadData = true, oldData = d;
    if (const char* c = getenv("XDG_CONFIG_HOME")) hadConfig = true, oldConfig = c;
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  }
  // A failed ASSERT returns from the test body early; restoring in the destructor covers that path
  // too.
  ~Bases() {
    if (hadData) setenv("XDG_DATA_HOME", oldData.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
    if (hadConfig) setenv("XDG_CONFIG_HOME", oldConfig.c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
    removeAll(root);
  }
};

TEST(Folders, LegacyMoveOnlyWhenTheNewFolderIsMissing) {
  Bases b;
  ASSERT_TRUE(writeFile(b.root + "/old/state.json", "{}"));
  migrateLegacy(b.root + "/old", b.root + "/new");
  EXPECT_TRUE(pathExists(b.root + "/new/state.json"));
  EXPECT_FALSE(pathExists(b.root + "/old"));

  ASSERT_TRUE(writeFile(b.root + "/old2/a", "x"));
  migrateLegacy(b.root + "/old2", b.root + "/new");  // the new folder exists: nothing moves
  EXPECT_TRUE(pathExists(b.root + "/old2/a"));
  EXPECT_FALSE(pathExists(b.root + "/new/a"));

  migrateLegacy(b.root + "/nothing", b.root + "/fresh");  // no old folder: nothing happens
  EXPECT_FALSE(pathExists(b.root + "/fresh"));
}

// newApp tries Tessrow first. Its rename creates the current folder, so the call for Pellwether
// finds the target present and returns.
TEST(Folders, TheFirstFormerNameWinsAndTheOtherStays) {
  Bases b;
  ASSERT_TRUE(writeFile(b.root + "/config/Tessrow/window.json", "tessrow"));
  ASSERT_TRUE(writeFile(b.root + "/config/Pellwether/window.json", "pellwether"));
  auto app = newApp({});
  ASSERT_TRUE(app) << app.error().text();
  EXPECT_EQ((*app)->cfgDir, b.root + "/config/Marrowquill");
  EXPECT_EQ(*readFile((*app)->cfgDir + "/window.json"), "tessrow");
  EXPECT_EQ(*readFile(b.root + "/config/Pellwether/window.json"), "pellwether");
  EXPECT_FALSE(pathExists(b.root + "/config/Tessrow"));
  EXPECT_TRUE(isDir((*app)->cfgDir + "/backups"));
  EXPECT_TRUE(isDir((*app)->dataDir));
}

// The attempt for Tessrow finds no old folder and creates nothing, which leaves the target free
// for the second name.
TEST(Folders, PellwetherMovesWhenItIsTheOnlyFormerName) {
  Bases b;
  ASSERT_TRUE(writeFile(b.root + "/config/Pellwether/state.json", "[1]"));
  auto app = newApp({});
  ASSERT_TRUE(app) << app.error().text();
  EXPECT_EQ(*readFile((*app)->cfgDir + "/state.json"), "[1]");
}

TEST(Folders, TheCurrentFolderIsNeverReplaced) {
  Bases b;
  ASSERT_TRUE(writeFile(b.root + "/config/Marrowquill/state.json", "current"));
  ASSERT_TRUE(writeFile(b.root + "/config/Tessrow/state.json", "former"));
  auto app = newApp({});
  ASSERT_TRUE(app) << app.error().text();
  EXPECT_EQ(*readFile((*app)->cfgDir + "/state.json"), "current");
  EXPECT_EQ(*readFile(b.root + "/config/Tessrow/state.json"), "former");
}

TEST(Folders, TheProgramsFoldersArePrivateAndOlderOnesTightened) {
  Bases b;
  // With a fixed umask of 022 the folders below really start at 0755. Under 077 they would already
  // be 0700, and the tightening would go untested.
  mode_t was = umask(022);
  ASSERT_TRUE(mkdirAll(b.root + "/config/Marrowquill/backups", 0755));
  ASSERT_TRUE(mkdirAll(b.root + "/data/Marrowquill/ui", 0755));
  auto app = newApp({});
  umask(was);
  ASSERT_TRUE(app) << app.error().text();
  // The mask 07777 keeps the setuid, setgid and sticky bits, so a stray one fails the comparison
  // as well. EXPECT is used because ASSERT cannot return from a lambda that yields a value.
  auto mode = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  for (const std::string& d : {(*app)->cfgDir, (*app)->backupsDir(), (*app)->localDir, (*app)->uiDir, (*app)->dataDir})
    EXPECT_EQ(mode(d), 0700u) << d;
  EXPECT_EQ(mode(b.root + "/config"), 0755u);  // the user's folders above ours stay as they were
}

TEST(PageFiles, RewrittenEveryStartExtraFilesKept) {
  Bases b;
  auto first = newApp({});
  ASSERT_TRUE(first) << first.error().text();
  const std::string ui = (*first)->uiDir;
  ASSERT_FALSE(uiFiles().empty());
  for (const auto& f : uiFiles()) EXPECT_EQ(*readFile(joinPath(ui, f.name)), f.bytes) << f.name;
  const std::string index = ui + "/index.html";
  // extractUI compares size and then content, so this text is replaced at the next start. It walks
  // the carried names and does not list the folder, so mine.txt is left alone.
  ASSERT_TRUE(writeFile(index, "edited by hand"));
  ASSERT_TRUE(writeFile(ui + "/mine.txt", "keep me"));
  auto second = newApp({});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE(*readFile(index), "edited by hand");
  EXPECT_EQ(*readFile(ui + "/mine.txt"), "keep me");
}

// The page carries its scripts inside it, each as its file reads, named by it, and allowed by its
// hash in the page's own policy; style sheets likewise, as the files read.
TEST(PageFiles, ThePageCarriesItsScriptsAllowedByTheirHashes) {
  std::string page;
  std::map<std::string, std::string> files;
  for (const auto& f : uiFiles()) {
    files[std::string(f.name)] = std::string(f.bytes);
    if (f.name == "index.html") page = std::string(f.bytes);
  }
  ASSERT_FALSE(page.empty());
  const size_t csp = page.find("Content-Security-Policy");
  ASSERT_NE(csp, std::string::npos);
  // The policy text runs from its name to the end of the tag that holds it.
  const std::string policy = page.substr(csp, page.find('>', csp) - csp);
  size_t inlined = 0;
  for (const std::string tag : {"<script data-src=\"", "<style data-href=\""}) {
    const std::string close = tag.starts_with("<script") ? "</script>" : "</style>";
    for (size_t at = page.find(tag); at != std::string::npos; at = page.find(tag, at + 1)) {
      size_t q = page.find('"', at + tag.size());
      const std::string name = page.substr(at + tag.size(), q - at - tag.size());
      // Skips the closing quote and the '>', so the name must be the tag's last attribute. For
      // <script data-src="a.js"> at 0, the name starts at 18, q is 22 and the body starts at 24.
      const size_t body = q + 2, end = page.find(close, body);
      ASSERT_NE(end, std::string::npos) << name;
      const std::string text = page.substr(body, end - body);
      ASSERT_TRUE(files.count(name)) << name;
      if (close == "</style>") {
        EXPECT_EQ(text, files[name]) << name;
        continue;
      }
      std::string want = files[name];
      // The added newline keeps the sourceURL comment on a line of its own: "f()" becomes "f()", a
      // newline, then the comment. An empty file gets the comment alone.
      if (!want.empty() && want.back() != '\n') want += '\n';
      EXPECT_EQ(text, want + "//# sourceURL=" + name + "\n") << name;
      unsigned char d[SHA256_DIGEST_LENGTH];
      // A policy hash covers the exact text between the tags, so the sourceURL line is hashed too.
      SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
      const std::string hash = "'sha256-" + base64Encode(std::string_view(reinterpret_cast<const char*>(d), sizeof d)) + "'";
      EXPECT_NE(policy.find(hash), std::string::npos) << name;
      ++inlined;
    }
  }
  // Guards against a loop that matched nothing; style sheets leave by the continue above and are
  // not counted.
  EXPECT_GT(inlined, 10u);
  // What is not inside is still named as a file of its own beside the page.
  for (size_t at = page.find("<script src=\""); at != std::string::npos; at = page.find("<script src=\"", at + 1)) {
    size_t q = page.find('"', at + 13);
    EXPECT_TRUE(files.count(page.substr(at + 13, q - at - 13)));
  }
}

TEST(PageFiles, AFileAlreadyAsShippedIsNotWrittenAgain) {
  Bases b;
  auto first = newApp({});
  ASSERT_TRUE(first) << first.error().text();
  const std::string index = (*first)->uiDir + "/index.html";
  // Sets access and modification time to a fixed past second. A write would move the modification
  // time to now, while reading the file for comparison does not.
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, index.c_str(), old, 0), 0);
  ASSERT_TRUE(newApp({}));
  struct stat st {};
  ASSERT_EQ(stat(index.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
}

TEST(PageFiles, AFileWhereAFolderIsNeededFailsTheStart) {
  Bases b;
  std::string nested;
  for (const auto& f : uiFiles())
    if (f.name.find('/') != std::string_view::npos) nested = std::string(f.name.substr(0, f.name.find('/')));
  if (nested.empty()) GTEST_SKIP() << "no page file lies in a sub-folder";
  // The file takes the place of a sub-folder, so the start gets past creating the ui folder and
  // fails in extractUI, which gives the message its prefix.
  ASSERT_TRUE(writeFile(b.root + "/data/Marrowquill/ui/" + nested, "a file, not a folder"));
  auto app = newApp({});
  ASSERT_FALSE(app);
  EXPECT_TRUE(app.error().text().starts_with("could not write the page files: ")) << app.error().text();
  EXPECT_GT(app.error().text().size(), std::string("could not write the page files: ").size());
}

}  // namespace
}  // namespace mq
