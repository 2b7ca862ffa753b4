#include "app/documents.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/fileinfo.h"
#include "base/file.h"

namespace mq {
namespace {

namespace fs = std::filesystem;

struct Fixture {
  std::string root = *makeTempDir("documents");
  App app;
  std::string docs = root + "/docs";
  Fixture() {
    app.cfgDir = root + "/cfg";
    EXPECT_TRUE(mkdirAll(app.backupsDir()));
    EXPECT_TRUE(mkdirAll(docs));
  }
  ~Fixture() { (void)removeAll(root); }
  size_t backups() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(app.backupsDir())) n++;
    return n;
  }
  std::string backupText() const {
    for (const auto& e : fs::directory_iterator(app.backupsDir())) return *readFile(e.path());
    return "";
  }
  // Gives the file a modification time of its own, as another program's write would.
  void touchOther(const std::string& p, const std::string& text, int64_t sec) {
    ASSERT_TRUE(writeFile(p, text));
    struct timespec ts[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
};

TEST(Save, ConflictMatrix) {
  struct Case {
    std::string name;
    bool staleExpected, emptyExpected, force, newFile;
    bool conflict, written, backedUp;
  } cases[] = {
      {"same mod", false, false, false, false, false, true, true},
      {"changed mod", true, false, false, false, true, false, false},
      {"changed mod, forced", true, false, true, false, false, true, true},
      {"empty expected mod", false, true, false, false, false, true, true},
      {"new file", false, true, true, true, false, true, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string p = f.docs + (c.newFile ? "/new/sub/n.md" : "/a.md");
    std::string expected;
    if (!c.newFile) {
      f.touchOther(p, "old", 1700000000);
      expected = *kxMod(f.app, p);
      if (c.staleExpected) f.touchOther(p, "theirs", 1700000100);
    }
    if (c.emptyExpected) expected.clear();
    auto r = kxSave(f.app, p, "# mine\n", expected, c.force);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ((*r)["conflict"], c.conflict) << c.name;
    std::string now = *readFile(p);
    EXPECT_EQ(now == "# mine\n", c.written) << c.name;
    EXPECT_EQ(f.backups(), c.backedUp ? 1u : 0u) << c.name;
    if (c.backedUp) {
      EXPECT_EQ(f.backupText(), c.staleExpected ? "theirs" : "old") << c.name;
    }
    if (c.conflict) {
      EXPECT_EQ((*r)["file"]["path"], "") << c.name;
    } else {
      const Json& file = (*r)["file"];
      EXPECT_EQ(file["path"], p);
      EXPECT_EQ(file["mod"], *kxMod(f.app, p));
      EXPECT_FALSE(file.contains("content")) << c.name;
      EXPECT_TRUE(file.contains("html")) << c.name;
      EXPECT_TRUE(file["editable"].get<bool>());
    }
    EXPECT_FALSE(fs::exists(p + ".marrowquill-tmp"));
  }
}

TEST(Save, Refusals) {
  Fixture f;
  EXPECT_EQ(kxSave(f.app, f.docs + "/Notes.PDF", "# md", "", true).error().text(),
            "only Markdown, text and HTML files can be edited here");
  EXPECT_EQ(kxSave(f.app, f.docs + "/Makefile", "x", "", true).error().text(),
            "only Markdown, text and HTML files can be edited here");
  EXPECT_EQ(kxSave(f.app, "docs/a.md", "x", "", true).error().text(), "not an absolute path: docs/a.md");
  EXPECT_EQ(kxSave(f.app, "  ", "x", "", true).error().text(), "empty path");
  std::string at(size_t(kMaxTextBytes), 'x');
  EXPECT_TRUE(kxSave(f.app, f.docs + "/at.txt", at, "", true));
  at.push_back('x');
  EXPECT_EQ(kxSave(f.app, f.docs + "/over.txt", at, "", true).error().text(), "content is too large to save");
  EXPECT_FALSE(fs::exists(f.docs + "/over.txt"));
}

TEST(Save, BackupFailureLeavesTheTargetAlone) {
  Fixture f;
  std::string p = f.docs + "/a.txt";
  ASSERT_TRUE(writeFile(p, "keep"));
  ASSERT_TRUE(removeAll(f.app.backupsDir()));
  auto r = kxSave(f.app, p, "new", "", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("backup failed: ")) << r.error().text();
  EXPECT_TRUE(r.error().cause());
  EXPECT_EQ(*readFile(p), "keep");
}

TEST(Save, PipeUnderATextNameIsNotWaitedOn) {
  Fixture f;
  std::string p = f.docs + "/pipe.txt";
  ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
  auto r = kxSave(f.app, p, "x", "", true);  // must not block
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "that is not a regular file: " + p);
  EXPECT_EQ(f.backups(), 0u);
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(Documents, LoadModRender) {
  Fixture f;
  std::string p = f.docs + "/n.md";
  ASSERT_TRUE(writeFile(p, "# Hello\n"));
  auto j = kxLoad(f.app, "  " + p + "  ");
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["kind"], "md");
  EXPECT_EQ((*j)["content"], "# Hello\n");
  EXPECT_TRUE((*j).contains("html"));
  EXPECT_EQ(kxLoad(f.app, "rel/x.md").error().text(), "not an absolute path: rel/x.md");
  EXPECT_EQ(*kxMod(f.app, p), (*j)["mod"]);
  EXPECT_EQ(*kxMod(f.app, f.docs + "/gone.md"), "");
  EXPECT_FALSE(kxMod(f.app, ""));
  EXPECT_FALSE(kxRender(f.app, "# T", "not absolute").empty());
}

}  // namespace
}  // namespace mq
