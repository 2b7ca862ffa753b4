/*
 * Exercises the folder listing on real temporary folders, mostly through kxList and, for the early
 * first rows, through listDir with a collecting callback. Each test builds a Tree, lists it and
 * compares the names in order, so a wrong filter and a wrong sort both show. The long listing also
 * checks that the head and the full answer agree row by row.
 */
#include "app/listing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/file.h"
#include "base/format.h"
#include "base/ourtemp.h"
#include "base/path.h"

namespace mq {
namespace {

// A temporary folder that lives as long as the test's variable; the destructor removes it with
// whatever the test put in, also when an ASSERT leaves the test early.
struct Tree {
  std::string root = *makeTempDir("listing");
  ~Tree() { (void)removeAll(root); }
  void file(const std::string& rel, std::string_view bytes = "x") const { EXPECT_TRUE(writeFile(root + "/" + rel, bytes)); }
  void dir(const std::string& rel) const { EXPECT_TRUE(mkdirAll(root + "/" + rel)); }
};

std::vector<std::string> names(const Json& r) {
  std::vector<std::string> out;
  for (const auto& e : r["entries"]) out.push_back(e["name"]);
  return out;
}

TEST(List, OrderKindsAndAll) {
  Tree t;
  t.dir("sub");
  t.file("B.md");
  t.file("a.md");
  t.file("c.png");
  t.file("notes.xyz");
  App app;
  auto r = kxList(app, t.root, false);
  ASSERT_TRUE(r);
  // Plain byte order would put B.md before a.md; the sort on lower-cased names gives a.md first.
  // The folder leads whatever its name, and notes.xyz is left out because its type cannot be
  // shown.
  EXPECT_EQ(names(*r), (std::vector<std::string>{"sub", "a.md", "B.md", "c.png"}));
  EXPECT_EQ((*r)["dir"], t.root);
  EXPECT_EQ((*r)["parent"], dirName(t.root));
  const Json& sub = (*r)["entries"][0];
  // Comparing the whole dump also proves what a folder's entry lacks: kind, size, mod and url.
  EXPECT_EQ(sub.dump(), Json({{"name", "sub"}, {"path", t.root + "/sub"}, {"dir", true}}).dump());
  const Json& a = (*r)["entries"][1];
  EXPECT_EQ(a["kind"], "md");
  EXPECT_EQ(a["size"], 1);
  EXPECT_EQ(a["path"], t.root + "/a.md");
  EXPECT_EQ(a["url"], fileURL(t.root + "/a.md"));
  EXPECT_FALSE(a["mod"].get<std::string>().empty());

  auto all = kxList(app, t.root, true);
  ASSERT_TRUE(all);
  EXPECT_EQ(names(*all), (std::vector<std::string>{"sub", "a.md", "B.md", "c.png", "notes.xyz"}));
  EXPECT_EQ((*all)["entries"][4]["kind"], "other");
}

// A file the program made for the user (a ZIP) is listed where it is, whatever "all" says; a kept
// path of another folder, or one that is not there, adds nothing.
TEST(List, KeptFilesAreListedWithoutAll) {
  Tree t;
  t.dir("sub");
  t.file("a.md");
  t.file("Archive.zip");
  t.file("other.xyz");
  t.file("sub/inner.zip");
  App app;
  // Only Archive.zip adds a row. The parent of inner.zip is sub, not the listed folder, so its
  // name is dropped; gone.zip has the right parent, but no directory entry ever matches it.
  auto r = kxList(app, t.root, false, {t.root + "/Archive.zip", t.root + "/sub/inner.zip", t.root + "/gone.zip"});
  ASSERT_TRUE(r);
  EXPECT_EQ(names(*r), (std::vector<std::string>{"sub", "a.md", "Archive.zip"}));
  EXPECT_EQ((*r)["entries"][2]["kind"], "other");
  auto none = kxList(app, t.root, false);
  ASSERT_TRUE(none);
  EXPECT_EQ(names(*none), (std::vector<std::string>{"sub", "a.md"}));
}

TEST(List, SkipsToolFoldersDotNamesAndLinks) {
  Tree t;
  for (const char* d : {"node_modules", ".git", ".hidden", "build", "dist", "vendor", "obj", "__pycache__", "target", "out"})
    t.dir(d);
  t.dir("Build");  // the comparison is exact
  t.file(".env");
  t.file("empty.txt", "");
  // The link points to a file that is listed itself, so its absence below comes from being a link
  // and not from its target.
  ASSERT_EQ(symlink((t.root + "/empty.txt").c_str(), (t.root + "/link.txt").c_str()), 0);
  App app;
  auto r = kxList(app, t.root, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(names(*r), (std::vector<std::string>{"Build", "empty.txt"}));
  EXPECT_FALSE((*r)["entries"][1].contains("size"));  // zero is left out
}

TEST(List, AllFilesLeavesOutTheTemporariesOfSavesBeingWritten) {
  Tree t;
  t.file("notes.md");
  t.file("notes.md.marrowquill-tmp-0123456789ab");
  t.file("pics.zip.marrowquill-tmp");
  t.file("notes.marrowquill-tmp.md");  // the mark is not at the end: the user's
  // A temporary made by the save code itself, beside the two names written by hand, ties the
  // listing's filter to the names that code really produces.
  auto live = createSaveTemp(t.root + "/notes.md");
  ASSERT_TRUE(live) << live.error().text();
  App app;
  auto r = kxList(app, t.root, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(names(*r), (std::vector<std::string>{"notes.marrowquill-tmp.md", "notes.md"}));
}

TEST(List, EmptyMissingAndRelative) {
  Tree t;
  App app;
  auto r = kxList(app, t.root, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)["entries"].is_array());
  EXPECT_TRUE((*r)["entries"].empty());
  auto missing = kxList(app, t.root + "/nope", false);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("No such file or directory"), std::string::npos) << missing.error().text();
  // Refused by the path check, before a folder is opened.
  EXPECT_EQ(kxList(app, "", false).error().text(), "empty path");
  auto top = kxList(app, "/", false);
  ASSERT_TRUE(top);
  // The root folder is its own parent, so going up from it stays there.
  EXPECT_EQ((*top)["parent"], "/");
}

// Enough rows for the first ones to go ahead and for the sizes to be read on several threads.
TEST(List, ALongListingHandsItsFirstRowsOverFirst) {
  Tree t;
  // With the folder there are 9001 rows, more than the 2000 that call for a head. The head takes
  // 500, and the 8501 left give 8501 / 4096 = 2 threads, if the machine has two.
  const int files = 9000;
  // Five digits make name order the same as number order, and the sizes run through 0 to 6 so that
  // a row given another row's size is noticed.
  for (int i = 0; i < files; i++) t.file(sfmt("n%05d.md", i), std::string(size_t(i % 7), 'x'));
  // The name sorts after every n-file, so it can come first only by being a folder.
  t.dir("Zsub");
  t.file("skip.xyz");
  std::vector<Json> heads;
  auto r = listDir(t.root, false, [&](Json h) { heads.push_back(std::move(h)); });
  ASSERT_TRUE(r);
  const Json& entries = (*r)["entries"];
  ASSERT_EQ(entries.size(), size_t(files) + 1);
  EXPECT_EQ(entries[0]["name"], "Zsub");
  for (int i = 0; i < files; i++) {
    const Json& e = entries[size_t(i) + 1];
    std::string name = sfmt("n%05d.md", i);
    ASSERT_EQ(e["name"], name);
    EXPECT_EQ(e["path"], t.root + "/" + name);
    // An empty file has no size member, hence the default of 0 for every seventh file.
    EXPECT_EQ(e.value("size", int64_t(0)), i % 7) << name;
    EXPECT_EQ(e["url"], fileURL(t.root + "/" + name));
    EXPECT_FALSE(e["mod"].get<std::string>().empty());
  }
  ASSERT_EQ(heads.size(), 1u);
  const Json& h = heads[0];
  EXPECT_EQ(h["dir"], t.root);
  EXPECT_EQ(h["parent"], dirName(t.root));
  EXPECT_EQ(h["all"], false);
  // Nothing vanished while the head was filled, so its count is already that of the full listing.
  EXPECT_EQ(h["count"], entries.size());
  ASSERT_EQ(h["entries"].size(), kListHeadRows);
  for (size_t i = 0; i < kListHeadRows; i++) EXPECT_EQ(h["entries"][i].dump(), entries[i].dump());

  // A short listing comes whole only; so does one asked for without a taker for its head.
  Tree small;
  // Exactly 2000 rows: the head is sent only above that number, so this is the longest listing
  // without one.
  for (size_t i = 0; i < kListHeadFrom; i++) small.file(sfmt("s%05d.txt", i));
  heads.clear();
  auto s = listDir(small.root, true, [&](Json h) { heads.push_back(std::move(h)); });
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["entries"].size(), kListHeadFrom);
  EXPECT_TRUE(heads.empty());
  EXPECT_EQ(listDir(t.root, false)->dump(), r->dump());
}

}  // namespace
}  // namespace mq
