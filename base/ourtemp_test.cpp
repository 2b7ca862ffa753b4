#include "base/ourtemp.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/files_testutil.h"
#include "base/format.h"
#include "base/path.h"
#include "base/str.h"

namespace mq {
namespace {

class OurTempTest : public testing::FolderTest {
 protected:
  // The journal of this test's temporaries is a folder of its own, beside the test's folder.
  void SetUp() override {
    testing::FolderTest::SetUp();
    auto j = makeTempDir("mq-journal-test-");
    ASSERT_TRUE(j) << j.error().text();
    journal = *j;
    journalFolderForTest(journal);
  }
  void TearDown() override {
    journalFolderForTest("");
    EXPECT_TRUE(removeAll(journal)) << journal;
    testing::FolderTest::TearDown();
  }
  static std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> entries() { return entriesOf(dir); }
  // The folders the journal's notes name, sorted.
  std::vector<std::string> noted() {
    std::vector<std::string> out;
    for (const auto& n : entriesOf(journal))
      if (!n.ends_with(".lock")) out.push_back(std::string(trimSpace(readFile(journal + "/" + n).value_or(""))));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string journal;
  // The tag of a process that has ended.
  static std::string deadTag() {
    pid_t p = fork();
    if (p == 0) _exit(0);
    int status = 0;
    waitpid(p, &status, 0);
    return std::to_string(p) + ".12345";
  }
  // A child with the stop handlers that has run setUp (which _exits on a failure) and waits to be
  // stopped: its pid once it is ready, or -1.
  static pid_t startStoppable(const std::function<void()>& setUp) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    pid_t p = fork();
    if (p == 0) {
      ::close(fds[0]);
      installStopHandlers();
      setUp();
      if (::write(fds[1], "r", 1) != 1) _exit(4);
      while (true) ::pause();
    }
    ::close(fds[1]);
    char c = 0;
    bool ready = ::read(fds[0], &c, 1) == 1;
    ::close(fds[0]);
    return ready ? p : -1;
  }
};

// In a child: the claim, or the child ends with code.
tempClaim takeOr(Result<tempClaim> r, int code) {
  if (!r) _exit(code);
  return std::move(*r);
}

// Whether another open of path can take its flock now (in this process too: flock belongs to each open).
bool lockFree(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST_F(OurTempTest, PartFoldersAreHiddenLockedAndOurs) {
  std::string p;
  {
    auto part = makePartDir(dir);
    ASSERT_TRUE(part) << part.error().text();
    p = part->path();
    EXPECT_EQ(dirName(p), dir);
    EXPECT_TRUE(baseName(p).starts_with(".marrowquill-part-")) << p;
    EXPECT_TRUE(isOurTempName(baseName(p)));
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(lockFree(p));
    // The output is written inside under its own name, so its extension is seen.
    ASSERT_TRUE(writeFile(p + "/report.pdf", "%PDF-"));
    auto other = makePartDir(dir);
    ASSERT_TRUE(other) << other.error().text();
    EXPECT_NE(other->path(), p);
  }
  // Dropped with its claim, whatever was in it.
  EXPECT_FALSE(pathExists(p));
  EXPECT_EQ(entries(), std::vector<std::string>{});
  EXPECT_EQ(makePartDir(dir + "/missing").error().text(), "write in " + dir + "/missing: No such file or directory");
}

TEST_F(OurTempTest, OnlyOurMarkedNamesAreOurs) {
  for (std::string n : {"doc.md.marrowquill-tmp", "doc.md.marrowquill-tmp-0123456789ab", ".marrowquill-0123456789ab.tmp",
                        ".marrowquill-part-0123456789abcdef",
                        // as older versions named their parts
                        ".marrowquill-part-12.34-0a0b0c0d.x.json", ".marrowquill-part-12.34-0a0b0c0d.work"})
    EXPECT_TRUE(isOurTempName(n)) << n;
  for (std::string n : {"doc.md", ".marrowquill-tmp", "doc.marrowquill-tmpx", "doc.md.marrowquill-tmp-xyz",
                        ".marrowquill-part-", ".marrowquill-part-12-ab.x", ".marrowquill-part-1.2-zz.x", "marrowquill-conv-1",
                        ".marrowquill-part-0123456789abcde", ".marrowquill-part-0123456789ABCDEF",
                        ".marrowquill-part-0123456789abcdef0", ".marrowquill-part-1.2-ab.",
                        ".marrowquill-part-99999999999999999999999.1-ab.x"})
    EXPECT_FALSE(isOurTempName(n)) << n;
}

TEST_F(OurTempTest, SweepTakesOnlyWhatIsOursAndNoLongerInUse) {
  const std::string dead = deadTag();
  // Left by a killed process: removed.
  ASSERT_TRUE(writeFile(dir + "/.marrowquill-part-0123456789abcdef/out.json", "{\"half"));
  ASSERT_TRUE(writeFile(dir + "/.marrowquill-part-" + dead + "-00000001.out.json", "{\"half"));
  ASSERT_TRUE(writeFile(dir + "/.marrowquill-part-" + dead + "-00000002.frames (png-frames)/1.png", "p"));
  ASSERT_TRUE(writeFile(dir + "/doc.md.marrowquill-tmp", "half a save"));
  ASSERT_TRUE(writeFile(dir + "/doc.md.marrowquill-tmp-0123456789ab", "another"));
  ASSERT_TRUE(writeFile(dir + "/marrowquill-conv-77/lo-1/profile/user/registry.xml", "<x/>"));
  // In use by this live process: kept.
  auto livePart = makePartDir(dir);
  ASSERT_TRUE(livePart) << livePart.error().text();
  ASSERT_TRUE(writeFile(livePart->path() + "/live.pdf", "%PDF-"));
  auto liveSave = createSaveTemp(dir + "/notes.md");
  ASSERT_TRUE(liveSave) << liveSave.error().text();
  auto liveWork = makeWorkDir("marrowquill-conv-", dir);
  ASSERT_TRUE(liveWork) << liveWork.error().text();
  ASSERT_TRUE(writeFile(liveWork->path() + "/step0.html", "<p>"));
  // The user's: kept, whatever they look like.
  ASSERT_TRUE(writeFile(dir + "/report.pdf", "mine"));
  ASSERT_TRUE(writeFile(dir + "/marrowquill-notes/a.txt", "mine"));
  ASSERT_TRUE(writeFile(dir + "/.marrowquill-part-notes.txt", "mine"));
  ASSERT_TRUE(writeFile(dir + "/.marrowquill-part-99999999999999999999999.1-ab.x", "mine"));
  ASSERT_TRUE(writeFile(dir + "/elsewhere/target.txt", "mine"));
  ASSERT_EQ(::symlink((dir + "/elsewhere/target.txt").c_str(), (dir + "/x.marrowquill-tmp").c_str()), 0);

  sweepStale(dir);
  std::vector<std::string> want = {".marrowquill-part-99999999999999999999999.1-ab.x", ".marrowquill-part-notes.txt",
                                   baseName(livePart->path()), "elsewhere",
                                   baseName(liveWork->path()),    "marrowquill-notes", "notes.md.marrowquill-tmp",
                                   "report.pdf",                  "x.marrowquill-tmp"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries(), want);
  EXPECT_EQ(readFile(dir + "/elsewhere/target.txt").value_or(""), "mine");

  EXPECT_EQ(readFile(livePart->path() + "/live.pdf").value_or(""), "%PDF-");

  // Released, the same claims are taken by the next sweep.
  const std::string part = livePart->path(), work = liveWork->path();
  liveSave->keep();
  liveWork->keep();
  livePart->keep();
  sweepStale(dir);
  EXPECT_FALSE(pathExists(dir + "/notes.md.marrowquill-tmp"));
  EXPECT_FALSE(pathExists(work));
  EXPECT_FALSE(pathExists(part));
}

// Puts the calling process's next children in a pid namespace of their own (as a container or a
// sandboxed copy of the program has), through a user namespace where the system asks for one.
bool newPidNamespace() {
  if (::unshare(CLONE_NEWPID | CLONE_NEWNS) == 0) return true;
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0) return false;
  auto put = [](const char* file, const std::string& text) {
    int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    return ok;
  };
  // The same user inside, so what is made there is ours outside.
  return put("/proc/self/setgroups", "deny") && put("/proc/self/uid_map", sfmt("%d %d 1", uid, uid)) &&
         put("/proc/self/gid_map", sfmt("%d %d 1", gid, gid));
}

// A writer whose pid means nothing here: pid 1 of a namespace of its own, with its own /proc. It
// holds a part folder with half an output, and an entry under the name older versions gave parts
// (with a pid that has ended) under its lock. Neither is swept while it lives; both are once it is
// gone, as a killed writer leaves them.
TEST_F(OurTempTest, APartHeldByALiveLockIsKeptWhateverPidItsWriterHas) {
  const std::string oldName = ".marrowquill-part-" + deadTag() + "-0000000a.old.pdf";
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t p = fork();
  if (p == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    const bool ns = newPidNamespace();
    pid_t w = fork();
    if (w == 0) {
      const bool ownProc = ns && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                           ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
      auto part = makePartDir(dir);
      if (!part || !writeFile(part->path() + "/half.pdf", "%PDF-1.7 half")) _exit(2);
      int old = ::open((dir + "/" + oldName).c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
      if (old < 0 || ::flock(old, LOCK_EX) != 0) _exit(3);
      char c = ownProc && ::getpid() == 1 ? 'n' : 'p';
      if (::write(ready[1], &c, 1) != 1) _exit(4);
      // Until the test closes its end; then out without clearing up, as a killed writer goes.
      (void)!::read(go[0], &c, 1);
      _exit(0);
    }
    int status = 0;
    _exit(w > 0 && ::waitpid(w, &status, 0) == w && WIFEXITED(status) ? WEXITSTATUS(status) : 9);
  }
  ::close(ready[1]);
  ::close(go[0]);
  // However the test ends, the writer is let go and waited for.
  struct release {
    int fd;
    pid_t pid;
    ~release() {
      if (fd >= 0) ::close(fd);
      if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
  } writer{go[1], p};
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  if (c != 'n') std::cerr << "no pid namespace with its own /proc here: the writer is a plain child\n";
  auto all = entries();
  ASSERT_EQ(all.size(), 2u);
  const std::string part = all[0] == oldName ? all[1] : all[0];

  sweepStale(dir);
  EXPECT_EQ(entries(), all);
  EXPECT_EQ(readFile(dir + "/" + part + "/half.pdf").value_or(""), "%PDF-1.7 half");

  ::close(go[1]);
  writer.fd = -1;
  int status = 0;
  ASSERT_EQ(waitpid(p, &status, 0), p);
  writer.pid = -1;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  sweepStale(dir);
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(OurTempTest, WorkDirsAreNamedByANumberAndRemovedWithTheirClaim) {
  std::string p;
  {
    auto w = makeWorkDir("marrowquill-conv-", dir);
    ASSERT_TRUE(w) << w.error().text();
    p = w->path();
    std::string number = baseName(p).substr(std::string("marrowquill-conv-").size());
    EXPECT_FALSE(number.empty());
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << p;
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_TRUE(writeFile(p + "/a/b/c", "x"));
    EXPECT_EQ(entries().size(), 1u);  // no part name left beside it
  }
  EXPECT_FALSE(pathExists(p));
}

// Both ways of renaming, the kernel's and the one by hand for file systems without it: neither
// replaces anything, and each reports the step that failed.
TEST_F(OurTempTest, RenameNeverReplaces) {
  using renamer = int (*)(const std::string&, const std::string&);
  for (renamer rn : {renameIfFree, renameIfFreeByHand}) {
    SCOPED_TRACE(rn == renameIfFree ? "kernel" : "by hand");
    ASSERT_TRUE(removeAll(dir));
    ASSERT_TRUE(writeFile(dir + "/a", "new"));
    ASSERT_TRUE(writeFile(dir + "/b", "taken"));
    ASSERT_TRUE(writeFile(dir + "/d1/x/f", "in d1"));
    ASSERT_TRUE(mkdirAll(dir + "/empty"));
    struct row {
      std::string from, to;
      int want;
    } rows[] = {
        {"a", "b", EEXIST},          {"a", "empty", EEXIST}, {"d1", "empty", EEXIST}, {"d1", "b", EEXIST},
        {"d1", "d1/x/in", EINVAL},   {"none", "c", ENOENT},
    };
    for (const auto& r : rows) EXPECT_EQ(rn(dir + "/" + r.from, dir + "/" + r.to), r.want) << r.from << " to " << r.to;
    EXPECT_EQ(readFile(dir + "/b").value_or(""), "taken");
    EXPECT_EQ(readFile(dir + "/a").value_or(""), "new");
    EXPECT_EQ(readFile(dir + "/d1/x/f").value_or(""), "in d1");
    EXPECT_FALSE(pathExists(dir + "/d1/x/in"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir + "/empty"), {}), 0);
    EXPECT_EQ(rn(dir + "/a", dir + "/c"), 0);
    EXPECT_EQ(rn(dir + "/d1", dir + "/d2"), 0);
    EXPECT_EQ(entries(), (std::vector<std::string>{"b", "c", "d2", "empty"}));
    EXPECT_EQ(readFile(dir + "/c").value_or(""), "new");
    EXPECT_EQ(readFile(dir + "/d2/x/f").value_or(""), "in d1");
  }
}

// By hand, a file is moved by a second name and the removal of the first: when the first cannot
// go, that is reported and the second goes again, so no file is left under two names.
TEST_F(OurTempTest, RenameByHandReportsAFirstNameThatStays) {
  ASSERT_TRUE(writeFile(dir + "/fixed/a", "mine"));
  const std::string fixed = dir + "/fixed";
  // A folder whose names cannot be removed: read-only, or append-only where that does not hold (root).
  ASSERT_EQ(::chmod(fixed.c_str(), 0555), 0);
  int attr = 0, dfd = -1;
  if (::access(fixed.c_str(), W_OK) == 0) {
    dfd = ::open(fixed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0 && ::ioctl(dfd, FS_IOC_GETFLAGS, &attr) == 0) {
      int append = attr | FS_APPEND_FL;
      if (::ioctl(dfd, FS_IOC_SETFLAGS, &append) != 0) attr = -1;
    }
  }
  const int got = attr < 0 ? 0 : renameIfFreeByHand(fixed + "/a", dir + "/b");
  if (dfd >= 0) {
    if (attr >= 0) ::ioctl(dfd, FS_IOC_SETFLAGS, &attr);
    ::close(dfd);
  }
  ASSERT_EQ(::chmod(fixed.c_str(), 0755), 0);
  if (attr < 0) GTEST_SKIP() << "no folder here keeps its names from us";
  EXPECT_TRUE(got == EACCES || got == EPERM) << got;
  EXPECT_EQ(readFile(fixed + "/a").value_or(""), "mine");
  EXPECT_FALSE(pathExists(dir + "/b"));
}

// A child makes a part output, a save temporary and a work folder, says so, and is stopped.
TEST_F(OurTempTest, StopBySignalRemovesLiveTemporariesAndAKillLeavesThemToTheSweep) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    pid_t p = startStoppable([&] {
      // Held for the child's life, which ends by the signal.
      static std::optional<tempClaim> part, save, work;
      part = takeOr(makePartDir(dir), 2);
      if (!writeFile(part->path() + "/big.zip", std::string(1 << 16, 'z'))) _exit(2);
      save = takeOr(createSaveTemp(dir + "/doc.md"), 3);
      work = takeOr(makeWorkDir("marrowquill-conv-", dir), 3);
      if (!writeFile(work->path() + "/lo-1/user/x", "x")) _exit(3);
    });
    ASSERT_GT(p, 0);
    EXPECT_EQ(entries().size(), 3u);
    ASSERT_EQ(::kill(p, sig), 0);
    int status = 0;
    ASSERT_EQ(waitpid(p, &status, 0), p);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    if (sig == SIGKILL) {
      EXPECT_EQ(entries().size(), 3u);  // nothing ran: the next sweep takes them
      sweepStale(dir);
    }
    EXPECT_EQ(entries(), std::vector<std::string>{}) << "signal " << sig;
  }
}

// Threads make and drop part folders and work folders without pause while the process is stopped
// by a signal: whatever moment the stop meets, in a system call that made one or between it and
// its slot, nothing is left.
TEST_F(OurTempTest, AStopWhileTemporariesAreMadeLeavesNone) {
  for (int round = 0; round < 40; ++round) {
    pid_t p = startStoppable([&] {
      for (int t = 0; t < 3; ++t)
        std::thread([this, t] {
          while (true) {
            if (t == 0) (void)makeWorkDir("marrowquill-conv-", dir);
            else (void)makePartDir(dir);
          }
        }).detach();
    });
    ASSERT_GT(p, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 10)));
    ASSERT_EQ(::kill(p, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(p, &status, 0), p);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_EQ(entries(), std::vector<std::string>{}) << "round " << round;
  }
}

// Threads claim and release temporaries under two names while a stop reads the slots over and
// over, in a child: what the stop removes is always one whole name, never the start of one name
// with the end of the other. The names differ only at their ends, and both mixes are real files.
TEST_F(OurTempTest, AStopNeverRemovesANameMixedFromTwo) {
  // Long, so that reading one takes a while, in few long steps, so that looking one up does not.
  std::string deep;
  while (dir.size() + deep.size() + 260 < 4000) deep += "/" + std::string(250, 'x');
  const std::string a = dir + "/a" + deep, b = dir + "/b" + deep;
  ASSERT_TRUE(writeFile(a + "/b", "mix"));
  ASSERT_TRUE(writeFile(b + "/a", "mix"));
  const std::string names[2] = {a + "/a", b + "/b"};
  pid_t p = fork();
  if (p == 0) {
    std::atomic<bool> done{false};
    std::vector<std::thread> churn;
    for (int t = 0; t < 4; ++t)
      churn.emplace_back([&, t] {
        while (!done.load(std::memory_order_relaxed)) tempClaim c(names[t % 2], -1);
      });
    int code = 0;
    for (int i = 0; i < 20000 && code == 0; ++i) {
      removeLiveTemporaries();
      if (!pathExists(a + "/b") || !pathExists(b + "/a")) code = 1;
    }
    done = true;
    for (auto& t : churn) t.join();
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(p, &status, 0), p);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a stop removed a name mixed from two";
  EXPECT_TRUE(pathExists(a + "/b"));
  EXPECT_TRUE(pathExists(b + "/a"));
}

// Each folder that holds a temporary of this process is noted in the journal (its own files: 0600 in
// 0700) for as long as one is there; the note goes with the last one, published or removed.
TEST_F(OurTempTest, TheJournalNotesEachFolderWhileItHoldsATemporary) {
  ASSERT_TRUE(mkdirAll(dir + "/a"));
  ASSERT_TRUE(mkdirAll(dir + "/b"));
  EXPECT_EQ(noted(), std::vector<std::string>{});
  auto part = makePartDir(dir + "/a");
  ASSERT_TRUE(part) << part.error().text();
  auto save1 = createSaveTemp(dir + "/b/one.md");
  auto save2 = createSaveTemp(dir + "/b/two.md");
  ASSERT_TRUE(save1 && save2);
  EXPECT_EQ(noted(), (std::vector<std::string>{dir + "/a", dir + "/b"}));
  struct stat st;
  ASSERT_EQ(::stat(journal.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& n : entriesOf(journal)) {
    ASSERT_EQ(::stat((journal + "/" + n).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << n;
  }
  // Published (renamed to its name) or removed: either way it is no longer there.
  ASSERT_EQ(::rename(save1->path().c_str(), (dir + "/b/one.md").c_str()), 0);
  save1->keep();
  EXPECT_EQ(noted(), (std::vector<std::string>{dir + "/a", dir + "/b"}));
  save2->drop();
  EXPECT_EQ(noted(), std::vector<std::string>{dir + "/a"});
  // A work folder made in a and renamed there keeps a's one note.
  auto work = makeWorkDir("marrowquill-conv-", dir + "/a");
  ASSERT_TRUE(work) << work.error().text();
  part->drop();
  EXPECT_EQ(noted(), std::vector<std::string>{dir + "/a"});
  work->drop();
  EXPECT_EQ(noted(), std::vector<std::string>{});
  // What this run noted, it never sweeps: its own temporaries are in use.
  auto live = makePartDir(dir + "/a");
  ASSERT_TRUE(live);
  sweepJournal();
  EXPECT_TRUE(isDir(live->path()));
  EXPECT_EQ(noted(), std::vector<std::string>{dir + "/a"});
}

// A run killed while its temporaries were in use left them beside the user's files; the next start
// follows its notes to each of those folders and takes what is provably ours there: nothing else.
// The notes of a run still alive stay, and so do its temporaries.
TEST_F(OurTempTest, AStartSweepsTheFoldersOfAKilledRun) {
  for (const char* f : {"out", "docs", "tmp2", "alive", "shots"}) ASSERT_TRUE(mkdirAll(dir + "/" + f));
  ASSERT_TRUE(writeFile(dir + "/docs/doc.md", "the user's document"));
  ASSERT_TRUE(writeFile(dir + "/out/photo.jpg", "the user's picture"));
  ASSERT_TRUE(writeFile(dir + "/shots/Screenshot.png", "the user's screenshot"));
  ASSERT_TRUE(writeFile(dir + "/tmp2/recording.webm", std::string(1 << 16, 'r')));
  pid_t killed = startStoppable([&] {
    static std::optional<tempClaim> part, save, work, shot, moved;
    part = takeOr(makePartDir(dir + "/out"), 2);
    if (!writeFile(part->path() + "/long.webm", std::string(1 << 16, 'w'))) _exit(2);
    save = takeOr(createSaveTemp(dir + "/docs/doc.md"), 3);
    work = takeOr(makeWorkDir("marrowquill-conv-", dir + "/tmp2"), 4);
    // A screenshot being written, and a recording being moved into its folder.
    shot = takeOr(createTempIn(dir + "/shots"), 5);
    if (fdWriteAll(shot->fd(), "half a picture") != 0) _exit(5);
    moved = takeOr(moveIntoTemp(dir + "/tmp2/recording.webm", dir + "/shots"), 6);
  });
  ASSERT_GT(killed, 0);
  pid_t alive = startStoppable([&] {
    static std::optional<tempClaim> part;
    part = takeOr(makePartDir(dir + "/alive"), 2);
  });
  ASSERT_GT(alive, 0);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(killed, &status, 0), killed);
  EXPECT_EQ(entriesOf(dir + "/out").size(), 2u);
  EXPECT_EQ(entriesOf(dir + "/docs").size(), 2u);
  EXPECT_EQ(entriesOf(dir + "/tmp2").size(), 1u);
  EXPECT_EQ(entriesOf(dir + "/shots").size(), 3u);
  for (const auto& n : entriesOf(dir + "/shots")) EXPECT_TRUE(n == "Screenshot.png" || isOurTempName(n)) << n;
  EXPECT_EQ(noted(),
            (std::vector<std::string>{dir + "/alive", dir + "/docs", dir + "/out", dir + "/shots", dir + "/tmp2"}));

  sweepJournal();  // the next start
  EXPECT_EQ(entriesOf(dir + "/out"), std::vector<std::string>{"photo.jpg"});
  EXPECT_EQ(entriesOf(dir + "/docs"), std::vector<std::string>{"doc.md"});
  EXPECT_EQ(entriesOf(dir + "/tmp2"), std::vector<std::string>{});
  EXPECT_EQ(entriesOf(dir + "/shots"), std::vector<std::string>{"Screenshot.png"});
  EXPECT_EQ(readFile(dir + "/shots/Screenshot.png").value_or(""), "the user's screenshot");
  EXPECT_EQ(readFile(dir + "/docs/doc.md").value_or(""), "the user's document");
  EXPECT_EQ(readFile(dir + "/out/photo.jpg").value_or(""), "the user's picture");
  EXPECT_EQ(entriesOf(dir + "/alive").size(), 1u);
  EXPECT_EQ(noted(), std::vector<std::string>{dir + "/alive"});

  // Stopped in the normal way, the live one took its temporary; its notes go at the next start.
  ASSERT_EQ(::kill(alive, SIGTERM), 0);
  ASSERT_EQ(waitpid(alive, &status, 0), alive);
  EXPECT_EQ(entriesOf(dir + "/alive"), std::vector<std::string>{});
  sweepJournal();
  EXPECT_EQ(entriesOf(journal), std::vector<std::string>{});
}

// Killed at any moment while threads save documents, publish outputs from part folders, write
// screenshots and make work folders in three folders, a run leaves nothing of ours there after the next start, and each
// final name is absent or holds a whole file.
TEST_F(OurTempTest, KilledAtAnyMomentNothingOfOursOutlivesTheNextStart) {
  const std::string docs = dir + "/docs", out = dir + "/out", tmp = dir + "/tmp";
  for (const auto& f : {docs, out, tmp}) ASSERT_TRUE(mkdirAll(f));
  auto version = [](int v) { return std::string(size_t(1) << 18, static_cast<char>('a' + v % 26)); };
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    pid_t p = startStoppable([&] {
      std::thread([&] {
        for (int v = 0;; ++v) (void)atomicWrite(docs + "/doc.md", version(v));
      }).detach();
      std::thread([&] {
        for (int n = 0;; ++n) {
          auto part = makePartDir(out);
          if (!part) continue;
          const std::string inside = part->path() + "/clip.bin";
          if (!writeFile(inside, version(n))) continue;
          if (renameIfFree(inside, out + "/clip-" + std::to_string(n) + ".bin") != 0) continue;
          part->drop();
        }
      }).detach();
      std::thread([&] {
        while (true) {
          auto work = makeWorkDir("marrowquill-conv-", tmp);
          if (work) (void)writeFile(work->path() + "/step0.html", "x");
        }
      }).detach();
      // Screenshots: written under a name of ours, named when whole.
      std::thread([&] {
        for (int n = 0;; ++n) {
          auto shot = createTempIn(out);
          if (!shot || fdWriteAll(shot->fd(), version(n)) != 0) continue;
          if (renameIfFree(shot->path(), out + "/shot-" + std::to_string(n) + ".png") == 0) shot->keep();
        }
      }).detach();
    });
    ASSERT_GT(p, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(300 * (round % 10)));
    ASSERT_EQ(::kill(p, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(p, &status, 0), p);
    sweepJournal();
    for (const auto& f : {docs, out, tmp})
      for (const auto& n : entriesOf(f)) {
        ASSERT_FALSE(isOurTempName(n) || n.starts_with("marrowquill-")) << f << "/" << n;
        auto bytes = readFile(f + "/" + n);
        ASSERT_TRUE(bytes);
        ASSERT_EQ(bytes->size(), size_t(1) << 18) << n;
        ASSERT_EQ(bytes->find_first_not_of((*bytes)[0]), std::string::npos) << n;
      }
    ASSERT_EQ(entriesOf(tmp), std::vector<std::string>{});
    ASSERT_EQ(noted(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace mq
