#include "base/file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "base/files_testutil.h"
#include "base/testchild.h"
#include "base/ourtemp.h"
#include "base/path.h"

namespace mq {
namespace {

class FileTest : public testing::FolderTest {
 protected:
  std::vector<std::string> entries(const std::string& d) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  mode_t modeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
};

TEST_F(FileTest, CopyAndMove) {
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(writeFile(dir + "/a", big));
  ASSERT_TRUE(writeFile(dir + "/b", std::string(500000, 'x')));  // truncated, not overlaid
  ASSERT_TRUE(copyFile(dir + "/a", dir + "/b"));
  EXPECT_EQ(readFile(dir + "/b").value(), big);
  EXPECT_EQ(modeOf(dir + "/b"), 0644u);
  // Across file systems when /dev/shm is one: the copy-and-delete path.
  for (const std::string& to : {dir + "/c", std::string("/dev/shm/mq-file-move-") + std::to_string(::getpid())}) {
    if (to.starts_with("/dev/shm") && !isDir("/dev/shm")) continue;
    ASSERT_TRUE(moveFile(dir + "/b", to)) << to;
    EXPECT_FALSE(pathExists(dir + "/b"));
    EXPECT_EQ(readFile(to).value(), big);
    ASSERT_TRUE(moveFile(to, dir + "/b"));
  }
  auto st = copyFile(dir + "/missing", dir + "/d");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open " + dir + "/missing: No such file or directory");
  EXPECT_FALSE(pathExists(dir + "/d"));
  EXPECT_FALSE(copyFile(dir + "/a", dir + "/no/such/folder/x"));
}

TEST_F(FileTest, WhereAnEntryReallyIs) {
  ASSERT_TRUE(writeFile(dir + "/in/a.txt", "a"));
  ASSERT_TRUE(writeFile(dir + "/out.txt", "o"));
  ASSERT_EQ(::symlink((dir + "/out.txt").c_str(), (dir + "/in/link.txt").c_str()), 0);
  ASSERT_EQ(::symlink((dir + "/in").c_str(), (dir + "/alias").c_str()), 0);
  const std::string real = realPath(dir);
  EXPECT_EQ(realPath(dir + "/in/../in/a.txt"), real + "/in/a.txt");
  EXPECT_EQ(realPath(dir + "/in/link.txt"), real + "/out.txt");
  EXPECT_EQ(realPath(dir + "/none"), "");
  struct Case {
    std::string path, folder;
    bool within;
  };
  const Case cases[] = {
      {dir + "/in/a.txt", dir + "/in", true},   {dir + "/alias/a.txt", dir + "/in", true},
      {dir + "/in/a.txt", dir + "/alias", true}, {dir + "/in/link.txt", dir + "/in", false},
      {dir + "/in/../out.txt", dir + "/in", false}, {dir + "/in", dir + "/in", false},
      {dir + "/in/none", dir + "/in", false},   {dir + "/inside", dir + "/in", false},
      {dir + "/out.txt", "/", true},
  };
  ASSERT_TRUE(writeFile(dir + "/inside", "a sibling whose name begins like the folder's"));
  for (const auto& c : cases) EXPECT_EQ(isWithin(c.path, c.folder), c.within) << c.path << " in " << c.folder;
}

TEST_F(FileTest, TempDirIsPrivate) {
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_TRUE(isDir(dir));
}

TEST_F(FileTest, ReadWrite) {
  std::string p = dir + "/a/b/c.txt";
  ASSERT_TRUE(writeFile(p, "hello"));
  EXPECT_EQ(modeOf(dir + "/a"), 0755u & ~[] { mode_t m = umask(0); umask(m); return m; }());
  EXPECT_EQ(readFile(p).value(), "hello");
  EXPECT_EQ(fileSize(p).value(), 5);
  ASSERT_TRUE(writeFile(p, "hi"));
  EXPECT_EQ(readFile(p).value(), "hi");
  EXPECT_EQ(readFile(p, 1).error().text(), "file is too large");
  EXPECT_EQ(readFile(p, 2).value(), "hi");
  EXPECT_EQ(readFile(dir + "/none").error().text(), "open " + dir + "/none: No such file or directory");
  EXPECT_TRUE(isRegular(p));
  EXPECT_FALSE(isDir(p));
  EXPECT_FALSE(pathExists(dir + "/none"));
}

TEST_F(FileTest, MkdirAllOverAFileFails) {
  ASSERT_TRUE(writeFile(dir + "/f", "x"));
  auto st = mkdirAll(dir + "/f/g");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "mkdir " + dir + "/f: Not a directory");  // names the file in the way
  EXPECT_TRUE(mkdirAll(dir + "/x/y/z"));
  EXPECT_TRUE(mkdirAll(dir + "/x/y/z"));
}

TEST_F(FileTest, RemoveAllDoesNotFollowLinks) {
  std::string keep = dir + "/keep";
  ASSERT_TRUE(writeFile(keep + "/precious.txt", "x"));
  ASSERT_TRUE(writeFile(dir + "/gone/sub/f.txt", "y"));
  ASSERT_EQ(::symlink(keep.c_str(), (dir + "/gone/sub/link").c_str()), 0);
  EXPECT_TRUE(removeAll(dir + "/gone"));
  EXPECT_FALSE(pathExists(dir + "/gone"));
  EXPECT_EQ(readFile(keep + "/precious.txt").value(), "x");
  EXPECT_TRUE(removeAll(dir + "/never-was"));
}

TEST_F(FileTest, AtomicWriteReplacesAndKeepsMode) {
  std::string p = dir + "/doc.md";
  ASSERT_TRUE(writeFile(p, "old"));
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  ASSERT_TRUE(atomicWrite(p, "new text"));
  EXPECT_EQ(readFile(p).value(), "new text");
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"doc.md"}));
}

TEST_F(FileTest, AtomicWriteFollowsLinks) {
  ASSERT_TRUE(mkdirAll(dir + "/real"));
  ASSERT_TRUE(writeFile(dir + "/real/file.md", "old"));
  ASSERT_EQ(::symlink("real/file.md", (dir + "/link.md").c_str()), 0);
  ASSERT_TRUE(atomicWrite(dir + "/link.md", "through the link"));
  EXPECT_EQ(readFile(dir + "/real/file.md").value(), "through the link");
  struct stat st;
  ASSERT_EQ(::lstat((dir + "/link.md").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(entries(dir + "/real"), (std::vector<std::string>{"file.md"}));
  // A link to a file that does not exist yet creates that file.
  ASSERT_EQ(::symlink("real/later.md", (dir + "/dangling.md").c_str()), 0);
  ASSERT_TRUE(atomicWrite(dir + "/dangling.md", "later"));
  EXPECT_EQ(readFile(dir + "/real/later.md").value(), "later");
  ASSERT_EQ(::lstat((dir + "/dangling.md").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(FileTest, AtomicWriteUsesAnotherNameWhenTheTemporaryIsTaken) {
  std::string p = dir + "/doc.md";
  // Another save of the same file, still being written (it holds its temporary's lock).
  auto other = createLockedFile(p + ".marrowquill-tmp");
  ASSERT_TRUE(other) << other.error().text();
  ASSERT_EQ(fdWriteAll(other->fd(), "someone else's"), 0);
  ASSERT_TRUE(atomicWrite(p, "mine"));
  EXPECT_EQ(readFile(p).value(), "mine");
  EXPECT_EQ(readFile(p + ".marrowquill-tmp").value(), "someone else's");
  EXPECT_EQ(entries(dir).size(), 2u);
}

TEST_F(FileTest, AtomicWriteTakesBackWhatAKilledSaveLeft) {
  std::string p = dir + "/doc.md";
  ASSERT_TRUE(writeFile(p, "old"));
  // A save killed before its rename: nobody holds these any more.
  ASSERT_TRUE(writeFile(p + ".marrowquill-tmp", "half"));
  ASSERT_TRUE(writeFile(p + ".marrowquill-tmp-00112233aabb", "half"));
  ASSERT_TRUE(atomicWrite(p, "new"));
  EXPECT_EQ(readFile(p).value(), "new");
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"doc.md"}));
}

TEST_F(FileTest, AtomicWriteLeavesNothingWhenTheRenameFails) {
  // A non-empty folder cannot be replaced by a file.
  std::string p = dir + "/target";
  ASSERT_TRUE(writeFile(p + "/inside.txt", "x"));
  ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  auto st = atomicWrite(p, "data");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "rename " + p + ".marrowquill-tmp " + p + ": Is a directory");
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"target"}));
  EXPECT_EQ(entries(p), (std::vector<std::string>{"inside.txt"}));
}

TEST_F(FileTest, AtomicWriteReadOnlyFolder) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  std::string ro = dir + "/ro";
  ASSERT_TRUE(mkdirAll(ro));
  ASSERT_TRUE(writeFile(ro + "/f.md", "old"));
  ASSERT_EQ(::chmod(ro.c_str(), 0555), 0);
  auto st = atomicWrite(ro + "/f.md", "new");
  ::chmod(ro.c_str(), 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open " + ro + "/f.md: Permission denied");
  EXPECT_EQ(readFile(ro + "/f.md").value(), "old");
  EXPECT_EQ(entries(ro), (std::vector<std::string>{"f.md"}));
}

TEST(Backup, Names) {
  setenv("TZ", "UTC", 1);
  tzset();
  const int64_t t = 1781503262;  // 2026-06-15 06:01:02 UTC
  EXPECT_EQ(backupName("/home/me/My notes.md", t), "20260615-060102____home__me__My_notes.md");
  EXPECT_EQ(backupName("/a\\b:c d", t), "20260615-060102____a__bc_d");
  std::string longPath = "/" + std::string(200, 'x') + "/end.md";
  std::string name = backupName(longPath, t);
  EXPECT_EQ(name, "20260615-060102__" + std::string(150 - 8, 'x') + "__end.md");
  // The cut never splits a character: here the 150th byte from the end is inside an "é".
  std::string accents = "/";
  std::string want;
  for (int i = 0; i < 100; ++i) accents += "é";
  accents += "y";
  for (int i = 0; i < 74; ++i) want += "é";
  want += "y";
  EXPECT_EQ(backupName(accents, t), "20260615-060102__" + want);
}

// The program's own files: 0600 in 0700 folders whatever the umask, older wider ones tightened.
// The mode is read once per process, so each umask is tried in a child of its own.
TEST_F(FileTest, AtomicCopyStreamsWholeOrNothing) {
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13);
  const std::string src = dir + "/src.pdf";
  ASSERT_TRUE(writeFile(src, big));
  // A new copy gets the mode of a file the user keeps; a replaced one keeps its own.
  ASSERT_TRUE(atomicCopyFile(src, dir + "/out/new.pdf"));
  EXPECT_EQ(readFile(dir + "/out/new.pdf").value(), big);
  EXPECT_EQ(modeOf(dir + "/out/new.pdf"), userFileMode());
  ASSERT_TRUE(writeFile(dir + "/out/old.pdf", std::string(500000, 'x')));
  ASSERT_EQ(::chmod((dir + "/out/old.pdf").c_str(), 0600), 0);
  ASSERT_TRUE(atomicCopyFile(src, dir + "/out/old.pdf"));
  EXPECT_EQ(readFile(dir + "/out/old.pdf").value(), big);
  EXPECT_EQ(modeOf(dir + "/out/old.pdf"), 0600u);
  // Onto itself, through a link too: the file stays as it was.
  ASSERT_EQ(::symlink("src.pdf", (dir + "/link.pdf").c_str()), 0);
  ASSERT_TRUE(atomicCopyFile(src, src));
  ASSERT_TRUE(atomicCopyFile(src, dir + "/link.pdf"));
  EXPECT_EQ(readFile(src).value(), big);
  // What cannot be copied leaves nothing behind.
  struct Row {
    std::string from, to, error;
  };
  const std::vector<Row> rows = {
      {dir + "/missing.pdf", dir + "/out/m.pdf", "open " + dir + "/missing.pdf: No such file or directory"},
      {dir + "/out", dir + "/out/d.pdf", "not a file: " + dir + "/out"},
  };
  for (const auto& r : rows) {
    auto st = atomicCopyFile(r.from, r.to);
    ASSERT_FALSE(st) << r.from;
    EXPECT_EQ(st.error().text(), r.error);
    EXPECT_FALSE(pathExists(r.to));
  }
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"link.pdf", "out", "src.pdf"}));
  EXPECT_EQ(entries(dir + "/out"), (std::vector<std::string>{"new.pdf", "old.pdf"}));
}

TEST_F(FileTest, ReadHeadReadsAtMostItsBytes) {
  ASSERT_TRUE(writeFile(dir + "/f", "%PDF-1.7 and more"));
  EXPECT_EQ(readHead(dir + "/f", 5).value(), "%PDF-");
  EXPECT_EQ(readHead(dir + "/f", 1024).value(), "%PDF-1.7 and more");
  EXPECT_EQ(readHead(dir + "/none", 5).error().text(), "open " + dir + "/none: No such file or directory");
  EXPECT_EQ(readHead(dir, 5).error().text(), "read " + dir + ": Is a directory");
}

// A pipe under a file's name never holds the reader: without a writer it is empty, with one that
// has written less than asked it gives what is there.
TEST_F(FileTest, ReadHeadOfAPipeDoesNotWait) {
  const std::string fifo = dir + "/pipe.pdf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(readHead(fifo, 5).value(), "");
  int w = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // a writer that stays
  ASSERT_GE(w, 0);
  ASSERT_EQ(::write(w, "%PD", 3), 3);
  EXPECT_EQ(readHead(fifo, 1024).value(), "%PD");
  EXPECT_EQ(readHead(fifo, 1024).value(), "");  // read once, and the writer still there
  ::close(w);
}

// The mode is read once a process, so each umask gets a fresh run of this binary (a fork alone would
// inherit what an earlier test here already read).
MQ_CHILD_TEST(UserFileMode, InAFreshProcess, "MQ_TEST_UMASK") {
  const char* want = std::getenv("MQ_TEST_UMASK");
  const mode_t mask = mode_t(std::strtoul(want, nullptr, 8));
  EXPECT_EQ(userFileMode(), 0666u & ~mask);
  EXPECT_EQ(::umask(mask) & 0777, mask);  // read without being changed
  // A new file written whole is the user's too: it follows the umask; one written over keeps its mode.
  auto d = makeTempDir("mq-umask-");
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_TRUE(atomicWrite(*d + "/sub/new.md", "x"));
  ASSERT_TRUE(writeFile(*d + "/kept.md", "old"));
  ASSERT_EQ(::chmod((*d + "/kept.md").c_str(), 0604), 0);
  ASSERT_TRUE(atomicWrite(*d + "/kept.md", "new"));
  struct stat a, b;
  ASSERT_EQ(::stat((*d + "/sub/new.md").c_str(), &a), 0);
  ASSERT_EQ(::stat((*d + "/kept.md").c_str(), &b), 0);
  EXPECT_EQ(a.st_mode & 07777, 0666u & ~mask);
  EXPECT_EQ(b.st_mode & 07777, 0604u);
  EXPECT_EQ(readFile(*d + "/sub/new.md").value_or(""), "x");
  EXPECT_TRUE(removeAll(*d));
}

TEST(UserFileMode, FollowsTheUmask) {
  for (mode_t mask : {mode_t(022), mode_t(077), mode_t(002), mode_t(0)}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::umask(mask);
      char octal[8];
      std::snprintf(octal, sizeof octal, "%o", unsigned(mask));
      ::setenv("MQ_TEST_UMASK", octal, 1);
      ::execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=UserFileMode.InAFreshProcess", "--gtest_brief=1",
              static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "umask " << std::oct << mask;
  }
}

TEST_F(FileTest, PrivateFilesAndFoldersWhateverTheUmask) {
  mode_t old = umask(022);
  std::string top = dir + "/share/App";
  ASSERT_EQ(::mkdir((dir + "/share").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);           // left wide by an older version
  ASSERT_TRUE(writeFile(top + "/state.json", "{}"));  // 0644
  auto made = mkdirPrivate(top + "/logs/deep", top);
  auto wrote = atomicWritePrivate(top + "/state.json", "{\"a\":1}");
  auto fresh = atomicWritePrivate(top + "/logs/new.json", "[]");
  int fd = openPrivate(top + "/logs/run.log", O_APPEND);
  umask(old);
  ASSERT_TRUE(made) << made.error().text();
  ASSERT_TRUE(wrote) << wrote.error().text();
  ASSERT_TRUE(fresh) << fresh.error().text();
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(modeOf(top), 0700u);
  EXPECT_EQ(modeOf(top + "/logs"), 0700u);
  EXPECT_EQ(modeOf(top + "/logs/deep"), 0700u);
  EXPECT_EQ(modeOf(dir + "/share"), 0755u);  // above the top: the user's, not ours
  EXPECT_EQ(modeOf(top + "/state.json"), 0600u);
  EXPECT_EQ(readFile(top + "/state.json").value(), "{\"a\":1}");
  EXPECT_EQ(modeOf(top + "/logs/new.json"), 0600u);
  EXPECT_EQ(modeOf(top + "/logs/run.log"), 0600u);

  // An existing wider file opened again is tightened too; a link in its place is refused.
  ASSERT_EQ(::chmod((top + "/logs/run.log").c_str(), 0644), 0);
  fd = openPrivate(top + "/logs/run.log", O_TRUNC);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(modeOf(top + "/logs/run.log"), 0600u);
  ASSERT_EQ(::symlink((top + "/state.json").c_str(), (top + "/logs/link.log").c_str()), 0);
  EXPECT_LT(openPrivate(top + "/logs/link.log", O_APPEND), 0);

  // A program folder kept elsewhere through a link is followed and tightened there.
  ASSERT_EQ(::mkdir((dir + "/elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir + "/elsewhere").c_str(), (dir + "/share/Linked").c_str()), 0);
  ASSERT_TRUE(mkdirPrivate(dir + "/share/Linked/logs", dir + "/share/Linked"));
  EXPECT_EQ(modeOf(dir + "/elsewhere"), 0700u);
  EXPECT_EQ(modeOf(dir + "/elsewhere/logs"), 0700u);

  // A top that does not hold the folder is refused; a file in the way is an error.
  EXPECT_FALSE(mkdirPrivate(top + "/x", dir + "/other"));
  EXPECT_FALSE(mkdirPrivate(top + "/state.json"));
}

TEST_F(FileTest, BackupCopiesAndNumbersSameSecond) {
  std::string src = dir + "/my file.md";
  ASSERT_TRUE(writeFile(src, "v1"));
  ASSERT_TRUE(mkdirAll(dir + "/backups"));
  auto b1 = backup(dir + "/backups", src);
  ASSERT_TRUE(b1) << b1.error().text();
  EXPECT_EQ(readFile(*b1).value(), "v1");
  EXPECT_EQ(modeOf(*b1), 0600u);  // the program's own copy, whatever the original allowed
  ASSERT_TRUE(writeFile(src, "v2"));
  auto b2 = backup(dir + "/backups", src);
  ASSERT_TRUE(b2);
  // A second backup never replaces the first, even within the same second.
  EXPECT_NE(*b2, *b1);
  EXPECT_EQ(readFile(*b2).value(), "v2");
  EXPECT_EQ(readFile(*b1).value(), "v1");
}

TEST_F(FileTest, BackupNumbering) {
  std::string src = dir + "/n.md";
  ASSERT_TRUE(writeFile(src, "x"));
  ASSERT_TRUE(mkdirAll(dir + "/b"));
  // Take every name of this second and the next in advance, so the numbering is certain.
  int64_t now = std::time(nullptr);
  for (int64_t t : {now, now + 1}) {
    std::string n = backupName(src, t);
    ASSERT_TRUE(writeFile(dir + "/b/" + n, "taken"));
    ASSERT_TRUE(writeFile(dir + "/b/" + n.substr(0, n.size() - 3) + " (2).md", "taken"));
  }
  auto b = backup(dir + "/b", src);
  ASSERT_TRUE(b);
  EXPECT_TRUE(baseName(*b).ends_with("__n (3).md")) << *b;
  EXPECT_EQ(readFile(*b).value(), "x");
}

TEST_F(FileTest, BackupOfMissingSource) {
  auto b = backup(dir, dir + "/missing.md");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "open " + dir + "/missing.md: No such file or directory");
  EXPECT_TRUE(entries(dir).empty());
}

}  // namespace
}  // namespace mq
