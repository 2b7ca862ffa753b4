#include "base/ourtemp.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/file.h"
#include "base/path.h"

namespace mq {
namespace {

class OurTempTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = makeTempDir("mq-ourtemp-");
    ASSERT_TRUE(d) << d.error().text();
    dir = *d;
  }
  void TearDown() override { EXPECT_TRUE(removeAll(dir)); }
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The tag of a process that has ended.
  static std::string deadTag() {
    pid_t p = fork();
    if (p == 0) _exit(0);
    int status = 0;
    waitpid(p, &status, 0);
    return std::to_string(p) + ".12345";
  }
  std::string dir;
};

TEST_F(OurTempTest, PartNamesKeepTheFinalNameAndItsExtension) {
  const std::string longStem(300, 'x');
  struct row {
    std::string final;
    std::string shown;  // what partFinalName gives back
  } rows[] = {
      {"report.pdf", "report.pdf"},
      {"anim (png-frames)", "anim (png-frames)"},
      {"backup.tar.gz", "backup.tar.gz"},
      {".hidden.json", ".hidden.json"},
  };
  for (const auto& r : rows) {
    std::string p = partPath(dir + "/" + r.final);
    EXPECT_EQ(dirName(p), dir);
    std::string name = baseName(p);
    EXPECT_TRUE(name.starts_with(".marrowquill-part-" + ownerTag() + "-")) << name;
    EXPECT_EQ(partFinalName(name), r.shown);
    EXPECT_EQ(shownName(p), r.shown);
    EXPECT_TRUE(isOurTempName(name));
    EXPECT_TRUE(name.ends_with(r.final));
  }
  // Too long for the folder with our mark: shortened, extension kept, still a valid name.
  std::string p = partPath(dir + "/" + std::string(250, 'a') + ".webm");
  EXPECT_LE(baseName(p).size(), 255u);
  EXPECT_TRUE(p.ends_with("aaa.webm"));
  ASSERT_TRUE(writeFile(p, "x"));
  // Two parts of one final name never meet.
  EXPECT_NE(partPath(dir + "/a.pdf"), partPath(dir + "/a.pdf"));
}

TEST_F(OurTempTest, OnlyOurMarkedNamesAreOurs) {
  for (std::string n : {"doc.md.marrowquill-tmp", "doc.md.marrowquill-tmp-0123456789ab", ".marrowquill-0123456789ab.tmp",
                        ".marrowquill-part-12.34-0a0b0c0d.x.json"})
    EXPECT_TRUE(isOurTempName(n)) << n;
  for (std::string n : {"doc.md", ".marrowquill-tmp", "doc.marrowquill-tmpx", "doc.md.marrowquill-tmp-xyz",
                        ".marrowquill-part-", ".marrowquill-part-12-ab.x", ".marrowquill-part-1.2-zz.x", "marrowquill-conv-1",
                        ".marrowquill-part-99999999999999999999999.1-ab.x"})
    EXPECT_FALSE(isOurTempName(n)) << n;
  EXPECT_EQ(shownName("/d/plain.txt"), "plain.txt");
}

TEST_F(OurTempTest, SweepTakesOnlyWhatIsOursAndNoLongerInUse) {
  const std::string dead = deadTag();
  // Left by a killed process: removed.
  ASSERT_TRUE(writeFile(dir + "/.marrowquill-part-" + dead + "-00000001.out.json", "{\"half"));
  ASSERT_TRUE(writeFile(dir + "/.marrowquill-part-" + dead + "-00000002.frames (png-frames)/1.png", "p"));
  ASSERT_TRUE(writeFile(dir + "/doc.md.marrowquill-tmp", "half a save"));
  ASSERT_TRUE(writeFile(dir + "/doc.md.marrowquill-tmp-0123456789ab", "another"));
  ASSERT_TRUE(writeFile(dir + "/marrowquill-conv-77/lo-1/profile/user/registry.xml", "<x/>"));
  // In use by this live process: kept.
  const std::string livePart = partPath(dir + "/live.pdf");
  ASSERT_TRUE(writeFile(livePart, "%PDF-"));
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
                                   baseName(livePart), "elsewhere",
                                   baseName(liveWork->path()),    "marrowquill-notes", "notes.md.marrowquill-tmp",
                                   "report.pdf",                  "x.marrowquill-tmp"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries(), want);
  EXPECT_EQ(readFile(dir + "/elsewhere/target.txt").value_or(""), "mine");

  // Released, the same claims are taken by the next sweep.
  liveSave->keep();
  liveWork->keep();
  sweepStale(dir);
  EXPECT_FALSE(pathExists(dir + "/notes.md.marrowquill-tmp"));
  EXPECT_FALSE(pathExists(liveWork->path()));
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

TEST_F(OurTempTest, RenameNeverReplaces) {
  ASSERT_TRUE(writeFile(dir + "/a", "new"));
  ASSERT_TRUE(writeFile(dir + "/b", "taken"));
  EXPECT_EQ(renameIfFree(dir + "/a", dir + "/b"), EEXIST);
  EXPECT_EQ(readFile(dir + "/b").value_or(""), "taken");
  EXPECT_EQ(renameIfFree(dir + "/a", dir + "/c"), 0);
  EXPECT_EQ(readFile(dir + "/c").value_or(""), "new");
  ASSERT_TRUE(mkdirAll(dir + "/d1/x"));
  ASSERT_TRUE(mkdirAll(dir + "/d2"));
  EXPECT_EQ(renameIfFree(dir + "/d1", dir + "/d2"), EEXIST);
}

// A child makes a part output, a save temporary and a work folder, says so, and is stopped.
TEST_F(OurTempTest, StopBySignalRemovesLiveTemporariesAndAKillLeavesThemToTheSweep) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t p = fork();
    if (p == 0) {
      ::close(fds[0]);
      installStopHandlers();
      tempClaim part(partPath(dir + "/big.zip"));
      if (!writeFile(part.path(), std::string(1 << 16, 'z'))) _exit(2);
      auto save = createSaveTemp(dir + "/doc.md");
      auto work = makeWorkDir("marrowquill-conv-", dir);
      if (!save || !work || !writeFile(work->path() + "/lo-1/user/x", "x")) _exit(3);
      if (::write(fds[1], "r", 1) != 1) _exit(4);
      while (true) ::pause();
    }
    ::close(fds[1]);
    char c = 0;
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    ::close(fds[0]);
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

}  // namespace
}  // namespace mq
