/*
 * Runs the file-operation engine on real files: a test builds a small tree in a fresh temporary
 * folder, performs one operation on the calling thread, then checks both the returned outcome and
 * what is on disk. Conflict questions go to a scripted asker, so the order of the replies must
 * match the order in which conflicts turn up. The progress callback doubles as the place to cancel
 * from, which makes a mid-operation cancel repeatable. The Trash checks run in a second process
 * started from this same executable, with its own environment. Cases that need two file systems
 * pair the temporary folder with /dev/shm and are passed over where both are one device.
 */
#include "platform/fileops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/testchild.h"
#include "base/file.h"
#include "base/ourtemp.h"
#include "base/path.h"
#include "base/proc.h"

namespace mq {
namespace {

using V = std::vector<std::string>;

class FileOps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = makeTempDir("mq-fileops-");
    ASSERT_TRUE(d);
    root_ = *d;
  }
  void TearDown() override { removeAll(root_); }
  std::string at(const std::string& rel) { return joinPath(root_, rel); }
  // Callers count on writeFile making the parent folders: "tree/sub/b.bin" is put with no mkdir
  // before it. A failed assertion here ends only put(), not the test that called it.
  void put(const std::string& rel, const std::string& body) { ASSERT_TRUE(writeFile(at(rel), body)); }
  // A file that cannot be read gives a marker text instead of "", so it is never mistaken for an
  // empty file.
  std::string get(const std::string& p) {
    auto r = readFile(p);
    return r ? *r : "<missing>";
  }
  std::string root_;
};

// Replies are handed out front to back, one per question. The list sits behind a shared_ptr
// because a std::function may be copied, and the copies must use up the same list. Once it is
// empty the default reply is Cancel, so answers({}) turns an unexpected question into an aborted
// outcome. asked, when given, must outlive the asker.
ConflictAsker answers(std::vector<ConflictReply> list, std::vector<ConflictQuestion>* asked = nullptr) {
  auto shared = std::make_shared<std::vector<ConflictReply>>(std::move(list));
  return [shared, asked](const ConflictQuestion& q) {
    if (asked) asked->push_back(q);
    if (shared->empty()) return ConflictReply{};
    ConflictReply r = shared->front();
    shared->erase(shared->begin());
    return r;
  };
}

TEST(FileOpsNames, ValidNames) {
  struct Row {
    const char* in;
    const char* out;  // nullptr: refused with err
    const char* err;
  };
  // Outer spaces and trailing dots are trimmed, so "report. " becomes "report", while names of
  // nothing but dots and spaces are refused. A control character such as the tab gets the same
  // message as the slash. Device names and wildcard characters that other systems forbid pass
  // unchanged.
  const Row rows[] = {
      {"report. ", "report", nullptr},
      {"  notes.md  ", "notes.md", nullptr},
      {". . .", nullptr, "that is not a valid name"},
      {"..", nullptr, "that is not a valid name"},
      {"", nullptr, "that is not a valid name"},
      {"a/b", nullptr, "a name cannot contain any of these characters: /"},
      {"tab\there", nullptr, "a name cannot contain any of these characters: /"},
      {"con.txt", "con.txt", nullptr},
      {"what?*<>|:\\\".txt", "what?*<>|:\\\".txt", nullptr},
      {"COM5", "COM5", nullptr},
  };
  for (const auto& r : rows) {
    auto v = validName(r.in);
    if (r.out) {
      ASSERT_TRUE(v) << r.in << ": " << v.error().text();
      EXPECT_EQ(*v, r.out);
    } else {
      ASSERT_FALSE(v) << r.in;
      EXPECT_EQ(v.error().text(), r.err) << r.in;
    }
  }
  // "/ab" starts with the text "/a" but is a sibling, which a plain prefix test would get wrong.
  // The root is the other special case, as its path already ends in the separator.
  EXPECT_TRUE(isInside("/a", "/a/b"));
  EXPECT_FALSE(isInside("/a", "/ab"));
  EXPECT_FALSE(isInside("/a", "/a"));
  EXPECT_TRUE(isInside("/", "/a"));
  EXPECT_FALSE(samePath("/a/B", "/a/b"));
  EXPECT_TRUE(samePath("/a/./b/", "/a/b"));
}

TEST_F(FileOps, UniqueNamesAndCleaning) {
  put("notes.txt", "x");
  ASSERT_TRUE(mkdirAll(at("a.b")));
  ASSERT_TRUE(mkdirAll(at("New folder")));
  // A plain file holds the "(2)" name here: an entry of either kind takes a name, so the folder's
  // next free one is "(3)".
  put("New folder (2)", "");
  EXPECT_EQ(uniqueName(root_, "notes.txt"), "notes (2).txt");
  // a.b is a folder, so ".b" is not split off as an extension; a file of that name would give "a
  // (2).b".
  EXPECT_EQ(uniqueName(root_, "a.b"), "a.b (2)");
  EXPECT_EQ(uniqueName(root_, "New folder"), "New folder (3)");
  EXPECT_EQ(uniqueName(root_, "free.md"), "free.md");
  // The second path cleans to the first and is dropped, so three inputs give two results in their
  // original order.
  auto c = cleanExisting({at("notes.txt"), at("./notes.txt"), at("a.b")});
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (V{at("notes.txt"), at("a.b")}));
  EXPECT_EQ(cleanExisting({at("gone")}).error().text(), "not found: " + at("gone"));
  EXPECT_EQ(cleanExisting({"rel/x"}).error().text(), "not an absolute path: rel/x");
  EXPECT_EQ(cleanExisting({}).error().text(), "nothing selected");
  EXPECT_EQ(cleanDir(at("notes.txt")).error().text(), "folder not found: " + at("notes.txt"));
}

TEST_F(FileOps, CopiesATreeWithItsLinksAsLinks) {
  put("tree/a.txt", "alpha");
  put("tree/sub/b.bin", std::string("\0\1\2", 3));
  ASSERT_EQ(symlink("sub/b.bin", at("tree/link").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/target", at("tree/dangling").c_str()), 0);
  // A fifo has no contents to copy, and opening one to read can block until a writer comes. It is
  // left out of the copy and does not fail the operation.
  ASSERT_EQ(mkfifo(at("tree/fifo").c_str(), 0644), 0);
  // An execute bit and uneven group and other rights would not come from ordinary file creation,
  // so finding 0751 on the copy shows that the mode was carried over.
  ASSERT_EQ(chmod(at("tree/a.txt").c_str(), 0751), 0);
  // The first entry is the access time, the second the modification time; only the second's whole
  // seconds are compared below.
  struct timespec ts[2] = {{1000000000, 0}, {1200000000, 500}};
  ASSERT_EQ(utimensat(AT_FDCWD, at("tree/a.txt").c_str(), ts, 0), 0);
  ASSERT_TRUE(mkdirAll(at("dest")));
  auto r = copyMoveItems({{at("tree")}, at("dest")}, answers({}), newCancel());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->aborted);
  EXPECT_EQ(r->placed, V{at("dest/tree")});
  EXPECT_EQ(get(at("dest/tree/a.txt")), "alpha");
  EXPECT_EQ(get(at("dest/tree/sub/b.bin")), std::string("\0\1\2", 3));
  char buf[256] = {};
  // readlink writes no terminating zero; the zeroed buffer and the byte held back supply it.
  ASSERT_GT(readlink(at("dest/tree/link").c_str(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "sub/b.bin");
  struct stat st;
  // lstat looks at the link itself; stat would follow it and fail, as the target does not exist.
  ASSERT_EQ(lstat(at("dest/tree/dangling").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_FALSE(pathExists(at("dest/tree/fifo")));
  ASSERT_EQ(stat(at("dest/tree/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  // The source is untouched.
  EXPECT_EQ(get(at("tree/a.txt")), "alpha");
}

TEST_F(FileOps, NeverIntoItself) {
  ASSERT_TRUE(mkdirAll(at("a/b")));
  ASSERT_TRUE(mkdirAll(at("ab")));
  ASSERT_TRUE(mkdirAll(at("other")));
  // This link's own path lies outside "a" but leads into it, so the check has to resolve the
  // destination and not just compare the given paths.
  ASSERT_EQ(symlink(at("a/b").c_str(), at("other/inside").c_str()), 0);
  for (bool move : {false, true}) {
    for (const char* dest : {"a", "a/b", "other/inside"}) {
      auto r = copyMoveItems({{at("a")}, at(dest), move}, answers({}), newCancel());
      ASSERT_FALSE(r) << dest;
      EXPECT_EQ(r.error().text(), "could not finish the operation: cannot put \"a\" into itself") << dest;
    }
  }
  // "ab" shares only leading letters with "a", so this copy must go through.
  auto ok = copyMoveItems({{at("a")}, at("ab")}, answers({}), newCancel());
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(isDir(at("ab/a/b")));
}

TEST_F(FileOps, ConflictsAskAndFollowTheAnswer) {
  put("src/f.txt", "new");
  put("src/g.txt", "new g");
  put("src/dir/inner.txt", "new inner");
  put("src/dir/keep.txt", "from src");
  put("dst/f.txt", "old");
  put("dst/g.txt", "old g");
  put("dst/dir/inner.txt", "old inner");
  put("dst/dir/mine.txt", "mine");
  std::vector<ConflictQuestion> asked;
  // The replies are used in this order: f.txt is replaced, g.txt is kept beside the old one as "g
  // (2).txt", dir is merged, and dir/inner.txt is skipped. keep.txt has no counterpart in dst/dir
  // and raises no question, which makes four in all.
  auto r = copyMoveItems({{at("src/f.txt"), at("src/g.txt"), at("src/dir")}, at("dst")},
                         answers({{ConflictAnswer::Replace}, {ConflictAnswer::KeepBoth},
                                  {ConflictAnswer::Replace}, {ConflictAnswer::Skip}}, &asked),
                         newCancel());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(get(at("dst/f.txt")), "new");
  EXPECT_EQ(get(at("dst/g.txt")), "old g");
  EXPECT_EQ(get(at("dst/g (2).txt")), "new g");
  // Folder onto folder merges; the file inside asked again and was skipped.
  EXPECT_EQ(get(at("dst/dir/inner.txt")), "old inner");
  EXPECT_EQ(get(at("dst/dir/mine.txt")), "mine");
  EXPECT_EQ(get(at("dst/dir/keep.txt")), "from src");
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(conflictLabels(asked[2]), (V{"Merge", "Skip", "Keep both", "Cancel"}));
  // A finished replace must leave none of the engine's temporary names behind.
  for (const auto& e : std::filesystem::directory_iterator(at("dst")))
    EXPECT_FALSE(isOurTempName(e.path().filename().string())) << e.path();

  // "Do the same for the other conflicts" answers the rest without asking; Cancel stops.
  asked.clear();
  put("src/h.txt", "h");
  put("dst/h.txt", "old h");
  // Only one reply is scripted for three conflicts. If forAll were ignored, the second question
  // would get the default Cancel and asked would hold more than one entry.
  r = copyMoveItems({{at("src/f.txt"), at("src/g.txt"), at("src/h.txt")}, at("dst")},
                    answers({{ConflictAnswer::Skip, true}}, &asked), newCancel());
  ASSERT_TRUE(r);
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(get(at("dst/h.txt")), "old h");
  // Cancel is a successful result with aborted set, not an error.
  r = copyMoveItems({{at("src/h.txt")}, at("dst")}, answers({{ConflictAnswer::Cancel}}), newCancel());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->aborted);

  // A file onto a folder can never replace it.
  put("src2/dir", "a file named like the folder");
  asked.clear();
  // The script answers Replace although the labels for this question do not offer it; the folder
  // must survive even then.
  r = copyMoveItems({{at("src2/dir")}, at("dst")}, answers({{ConflictAnswer::Replace}}, &asked), newCancel());
  ASSERT_TRUE(r);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(conflictLabels(asked[0]), (V{"Skip", "Keep both", "Cancel"}));
  EXPECT_TRUE(isDir(at("dst/dir")));
}

TEST_F(FileOps, CopiesIntoTheirOwnFolderUnderNewNames) {
  put("d/Notes.md", "n");
  ASSERT_TRUE(mkdirAll(at("d/pics")));
  // The last two values are move = false and renameOnCollision = true. The asker has no replies,
  // so a question would abort the copy and leave placed short.
  auto r = copyMoveItems({{at("d/Notes.md"), at("d/pics")}, at("d"), false, true}, answers({}), newCancel());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->placed, (V{at("d/Notes (2).md"), at("d/pics (2)")}));
  EXPECT_EQ(get(at("d/Notes (2).md")), "n");
  EXPECT_TRUE(isDir(at("d/pics (2)")));
}

TEST_F(FileOps, TheSameFileIsNeverReplacedByItself) {
  put("a/f.txt", "precious");
  ASSERT_EQ(symlink(at("a").c_str(), at("via").c_str()), 0);
  ASSERT_EQ(link(at("a/f.txt").c_str(), at("hard.txt").c_str()), 0);
  // The same file is reached once through a linked folder and once through its own folder. Replace
  // is answered both times, and the operation must still fail before the contents are touched.
  for (const char* dest : {"via", "a"}) {
    auto r = copyMoveItems({{at("a/f.txt")}, at(dest)}, answers({{ConflictAnswer::Replace}}), newCancel());
    ASSERT_FALSE(r) << dest;
    EXPECT_EQ(r.error().text(), "could not finish the operation: the source and destination are the same file");
  }
  // put() is used here to make folder b; its file is then removed because link() fails on a name
  // that exists.
  put("b/hard.txt", "");
  ASSERT_TRUE(removeAll(at("b/hard.txt")));
  ASSERT_EQ(link(at("a/f.txt").c_str(), at("b/hard.txt").c_str()), 0);
  // Two hard links have different paths even when resolved, so only the identity of the file
  // itself shows that they are one.
  auto r = copyMoveItems({{at("hard.txt")}, at("b")}, answers({{ConflictAnswer::Replace}}), newCancel());
  ASSERT_FALSE(r);
  EXPECT_EQ(get(at("a/f.txt")), "precious");
}

TEST_F(FileOps, CancelInsideALargeFileLeavesNoPart) {
  // 24 MiB, enough for progress to be reported while the copy is still under way. The callback
  // waits for doneBytes above 0, so the cancel falls after writing has begun and not before the
  // file is opened.
  std::string big(24u << 20, 'x');
  put("big.bin", big);
  ASSERT_TRUE(mkdirAll(at("dest")));
  auto cancel = newCancel();
  auto r = copyMoveItems({{at("big.bin")}, at("dest")}, answers({}), cancel, [&](const Progress& p) {
    if (p.doneBytes > 0) cancel->cancel();
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->aborted);
  EXPECT_FALSE(pathExists(at("dest/big.bin")));
  // A replace cancelled half-way keeps the old file; a file of the user's that looks like a
  // temporary is not one of ours.
  put("dest/big.bin", "old");
  put("dest/big.bin.marrowquill-part", "the user's");
  // The first token is already cancelled; this run needs a fresh one to get part-way into the
  // replace.
  cancel = newCancel();
  r = copyMoveItems({{at("big.bin")}, at("dest")}, answers({{ConflictAnswer::Replace}}), cancel,
                    [&](const Progress& p) {
                      if (p.doneBytes > 0) cancel->cancel();
                    });
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->aborted);
  EXPECT_EQ(get(at("dest/big.bin")), "old");
  EXPECT_EQ(get(at("dest/big.bin.marrowquill-part")), "the user's");
  for (const auto& e : std::filesystem::directory_iterator(at("dest")))
    EXPECT_FALSE(isOurTempName(e.path().filename().string())) << e.path();
}

TEST_F(FileOps, MovesOnOneDeviceAndAcross) {
  put("m/a.txt", "a");
  put("m/t/b.txt", "b");
  ASSERT_TRUE(mkdirAll(at("to")));
  auto r = copyMoveItems({{at("m/a.txt"), at("m/t")}, at("to"), true}, answers({}), newCancel());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(get(at("to/a.txt")), "a");
  EXPECT_EQ(get(at("to/t/b.txt")), "b");
  EXPECT_FALSE(pathExists(at("m/a.txt")));
  EXPECT_FALSE(pathExists(at("m/t")));
  // The target is a folder and the source a file: an entry of either kind blocks the rename, and
  // the message names the target.
  auto ren = renameNoReplace(at("to/a.txt"), at("to/t"));
  ASSERT_FALSE(ren);
  EXPECT_EQ(ren.error().text(), "\"t\" already exists in this folder");

  struct stat a, b;
  ASSERT_EQ(stat(root_.c_str(), &a), 0);
  // A rename cannot cross file systems, so the move below has to copy the tree and then remove the
  // source. On a single device that path would not be exercised.
  if (stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "the temporary folder and /dev/shm are on one device here";
  auto other = makeTempDir("mq-fileops-", "/dev/shm");
  ASSERT_TRUE(other);
  ASSERT_TRUE(writeFile(joinPath(*other, "x/deep/c.txt"), "c"));
  ASSERT_EQ(symlink("deep/c.txt", joinPath(*other, "x/ln").c_str()), 0);
  r = copyMoveItems({{joinPath(*other, "x")}, at("to"), true}, answers({}), newCancel());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(get(at("to/x/deep/c.txt")), "c");
  struct stat ls;
  EXPECT_EQ(lstat(at("to/x/ln").c_str(), &ls), 0);
  EXPECT_TRUE(S_ISLNK(ls.st_mode));
  EXPECT_FALSE(pathExists(joinPath(*other, "x")));
  removeAll(*other);
}

// The Trash tests run in a child with a data folder of their own, as GLib keeps the first one it saw.
const char kTrashChild[] = "MQ_FILEOPS_TRASH_CHILD";

TEST_F(FileOps, ACancelledDeleteStopsBeforeTheNextItem) {
  put("a.txt", "a");
  put("b/x.txt", "x");
  put("c.txt", "c");
  Cancel cancel = newCancel();
  V seen;
  // The progress window's Cancel, pressed while the first item is at work.
  auto r = deleteItems({at("a.txt"), at("b"), at("c.txt")}, true, nullptr, cancel, [&](const Progress& p) {
    seen.push_back(p.current);
    cancel->cancel();
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->aborted);
  // One entry shows that progress is reported per item before the next begins. The item at work
  // when the cancel arrives is still deleted; the cancel takes effect ahead of "b".
  EXPECT_EQ(seen, V{at("a.txt")});
  EXPECT_FALSE(pathExists(at("a.txt")));
  EXPECT_TRUE(pathExists(at("b/x.txt")));
  EXPECT_TRUE(pathExists(at("c.txt")));
}

TEST(FileOpsTrash, InAChild) {
  // The variable is set only for the child, so this keeps a child from starting children of its
  // own.
  if (getenv(kTrashChild)) GTEST_SKIP() << "this is the child";
  auto d = makeTempDir("mq-trash-");
  ASSERT_TRUE(d);
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  // The variable's value is also the child's base folder. HOME and XDG_DATA_HOME point into it, so
  // the user's own Trash is not touched.
  auto r = runProcess({.argv = {self, "--gtest_filter=FileOpsTrashChild.*"},
                       .env = {"XDG_DATA_HOME=" + joinPath(*d, "data"), "HOME=" + *d, std::string(kTrashChild) + "=" + *d}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0) << r->out;
  // A skipped test still exits with status 0, so the output is searched to make sure the child
  // really ran its checks.
  EXPECT_EQ(r->out.find("SKIPPED"), std::string::npos) << r->out;
  removeAll(*d);
}

MQ_CHILD_TEST(FileOpsTrashChild, DeletesToTheTrash, kTrashChild) {
  const char* base = getenv(kTrashChild);
  std::string dir = joinPath(base, "files");
  ASSERT_TRUE(writeFile(joinPath(dir, "doc.txt"), "d"));
  ASSERT_TRUE(writeFile(joinPath(dir, "gone/x.txt"), "x"));
  int asked = 0;
  // The comma expression counts the question and then answers no. With a working Trash it must not
  // be called, and asked stays 0 for the later check.
  auto r = deleteItems({joinPath(dir, "doc.txt")}, false, [&](const std::string&) { return ++asked, false; });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->aborted);
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(pathExists(joinPath(dir, "doc.txt")));
  std::string trash = joinPath(base, "data/Trash");
  EXPECT_EQ(readFile(joinPath(trash, "files/doc.txt")).value_or(""), "d");
  // Each trashed file has a .trashinfo record that keeps its original path for restoring.
  auto info = readFile(joinPath(trash, "info/doc.txt.trashinfo"));
  ASSERT_TRUE(info);
  EXPECT_NE(info->find("Path=" + joinPath(dir, "doc.txt")), std::string::npos) << *info;
  // A permanent delete asks nothing, so a null asker is enough.
  r = deleteItems({joinPath(dir, "gone")}, true, nullptr);
  ASSERT_TRUE(r);
  EXPECT_FALSE(pathExists(joinPath(dir, "gone")));

  // Where there is no Trash the question comes first: no keeps the file, yes deletes it.
  struct stat a, b;
  // On one device the file would simply go to the same Trash, with no question to observe.
  if (stat(base, &a) != 0 || stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) return;
  auto shm = makeTempDir("mq-trash-", "/dev/shm");
  ASSERT_TRUE(shm);
  std::string f = joinPath(*shm, "f.txt");
  ASSERT_TRUE(writeFile(f, "f"));
  r = deleteItems({f}, false, [&](const std::string&) { return ++asked, false; });
  ASSERT_TRUE(r);
  // asked was still 0 before this call, so 0 now means that the file was trashed without a
  // question.
  if (asked == 0) {
    // This GIO keeps a Trash on that mount after all.
    removeAll(*shm);
    return;
  }
  EXPECT_TRUE(r->aborted);
  EXPECT_TRUE(pathExists(f));
  r = deleteItems({f}, false, [&](const std::string&) { return true; });
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->aborted);
  EXPECT_FALSE(pathExists(f));
  removeAll(*shm);
}

}  // namespace
}  // namespace mq
