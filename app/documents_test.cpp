/*
 * Tests saving against real files: conflicts, refusals, backups, file modes, and what remains when
 * a saving process is stopped. Fixture gives a test its own documents and config folders, and
 * makes the backups folder beforehand because kxSave does not. Two tests need further processes:
 * one runs this binary again under a chosen umask, the other feeds a long list of saves to the
 * kxcall program and stops it on the way.
 */
#include "app/documents.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "app/fileinfo.h"
#include "base/file.h"
#include "base/ourtemp.h"
#include "base/proc.h"
#include "base/testchild.h"
#include "tools/kxcall/harness.h"

namespace mq {
namespace {

namespace fs = std::filesystem;

// Members are initialised in the order of their declaration, so root has to stay ahead of docs,
// which is built from it.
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
  // Returns the first entry the directory gives, in no fixed order, so the answer means something
  // only when there is a single backup.
  std::string backupText() const {
    for (const auto& e : fs::directory_iterator(app.backupsDir())) return *readFile(e.path());
    return "";
  }
  // Gives the file a modification time of its own, as another program's write would.
  void touchOther(const std::string& p, const std::string& text, int64_t sec) {
    ASSERT_TRUE(writeFile(p, text));
    // The times are set after the write, which stamps the current time. Callers pass seconds 100
    // apart, so two versions get different modification strings however fast the test runs.
    struct timespec ts[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
};

TEST(Save, ConflictMatrix) {
  // The first four flags set the scene: staleExpected changes the file after its modification
  // string was taken, emptyExpected sends no string at all. The last three are the expected
  // outcome.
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
    // The new file lies two folders deep in a place that does not exist yet, so the save has to
    // make the folders too.
    std::string p = f.docs + (c.newFile ? "/new/sub/n.md" : "/a.md");
    std::string expected;
    if (!c.newFile) {
      f.touchOther(p, "old", 1700000000);
      // Taken before the second write, so in the stale cases it describes a version that is no
      // longer on disk.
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
      // The backup holds what the save replaced. After a forced save over a foreign change that is
      // "theirs", not the "old" text the page had loaded.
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

// A file deleted or moved since the page loaded it is not made again under its old name unasked;
// forced (the user said so), it is.
TEST(Save, GoneFileIsNotMadeAgainUnasked) {
  // To the save a move looks like a deletion, since the old name is gone in both cases. After a
  // move the file under its new name must also stay as it was.
  for (bool moved : {false, true}) {
    Fixture f;
    std::string p = f.docs + "/day-01.md";
    f.touchOther(p, "old", 1700000000);
    std::string expected = *kxMod(f.app, p);
    if (moved) ASSERT_EQ(::rename(p.c_str(), (f.docs + "/day-02.md").c_str()), 0);
    else ASSERT_EQ(::unlink(p.c_str()), 0);
    auto r = kxSave(f.app, p, "# mine\n", expected, false);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)["gone"], true);
    EXPECT_EQ((*r)["conflict"], false);
    EXPECT_FALSE(fs::exists(p)) << "moved " << moved;
    if (moved) {
      EXPECT_EQ(*readFile(f.docs + "/day-02.md"), "old");
    }
    // force skips the check for a gone file, so the save makes the file anew and the reply has no
    // gone member.
    auto again = kxSave(f.app, p, "# mine\n", "", true);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_FALSE(again->contains("gone"));
    EXPECT_EQ(*readFile(p), "# mine\n");
  }
}

TEST(Save, Refusals) {
  Fixture f;
  // force is set in all of these calls, so the refusals hold even for a save that the user has
  // insisted on.
  EXPECT_EQ(kxSave(f.app, f.docs + "/Notes.PDF", "# md", "", true).error().text(),
            "only Markdown, text and HTML files can be edited here");
  EXPECT_EQ(kxSave(f.app, f.docs + "/Makefile", "x", "", true).error().text(),
            "only Markdown, text and HTML files can be edited here");
  EXPECT_EQ(kxSave(f.app, "docs/a.md", "x", "", true).error().text(), "not an absolute path: docs/a.md");
  EXPECT_EQ(kxSave(f.app, "  ", "x", "", true).error().text(), "empty path");
  // A text of exactly the limit is saved; one byte more is refused and leaves no file behind.
  std::string at(size_t(kMaxTextBytes), 'x');
  EXPECT_TRUE(kxSave(f.app, f.docs + "/at.txt", at, "", true));
  at.push_back('x');
  EXPECT_EQ(kxSave(f.app, f.docs + "/over.txt", at, "", true).error().text(), "content is too large to save");
  EXPECT_FALSE(fs::exists(f.docs + "/over.txt"));
}

// A new file saved is the user's: its mode follows the umask, as every file the user keeps does; a
// file saved over keeps its own. The mode is read once a process, so each umask gets a fresh run of
// this binary (the child test below).
TEST(Save, NewFilesFollowTheUmask) {
  for (mode_t mask : {mode_t(077), mode_t(022)}) {
    Fixture f;
    ASSERT_TRUE(writeFile(f.docs + "/kept.md", "old"));
    ASSERT_EQ(::chmod((f.docs + "/kept.md").c_str(), 0640), 0);
    // exec after the fork gives the child a fresh program image, in which the umask has not been
    // read yet.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::umask(mask);
      ::setenv("MQ_SAVE_UMASK_ROOT", f.root.c_str(), 1);
      ::execl("/proc/self/exe", "save-umask", "--gtest_filter=SaveUmask.Child", "--gtest_brief=1", (char*)nullptr);
      // Reached only when execl fails. _exit skips destructors, so the child does not remove the
      // Fixture folder that the parent still needs; the parent sees status 127 and fails the test.
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "umask " << std::oct << mask;
    auto mode = [](const std::string& p) {
      struct stat st {};
      EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
      return st.st_mode & 07777;
    };
    // A new file gets 0666 without the bits of the mask: 022 gives 0644 and 077 gives 0600.
    // kept.md was set to 0640 beforehand and must come out the same under both masks.
    EXPECT_EQ(mode(f.docs + "/new.md"), 0666u & ~unsigned(mask)) << "umask " << std::oct << mask;
    EXPECT_EQ(mode(f.docs + "/kept.md"), 0640u) << "umask " << std::oct << mask;
    EXPECT_EQ(*readFile(f.docs + "/new.md"), "# new\n");
    EXPECT_EQ(*readFile(f.docs + "/kept.md"), "# kept\n");
  }
}

// Does its work in the process started by the test above, which passes the folder through the
// environment. It saves one file that does not exist and one that does; the parent then checks
// modes and contents.
MQ_CHILD_TEST(SaveUmask, Child, "MQ_SAVE_UMASK_ROOT") {
  const char* root = std::getenv("MQ_SAVE_UMASK_ROOT");
  App app;
  app.cfgDir = std::string(root) + "/cfg";
  for (const char* name : {"new.md", "kept.md"}) {
    auto r = kxSave(app, std::string(root) + "/docs/" + name, name == std::string("new.md") ? "# new\n" : "# kept\n", "", true);
    ASSERT_TRUE(r) << r.error().text();
  }
}

TEST(Save, BackupFailureLeavesTheTargetAlone) {
  Fixture f;
  std::string p = f.docs + "/a.txt";
  ASSERT_TRUE(writeFile(p, "keep"));
  // Without this folder the backup has nowhere to go, which forces the failure.
  ASSERT_TRUE(removeAll(f.app.backupsDir()));
  auto r = kxSave(f.app, p, "new", "", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("backup failed: ")) << r.error().text();
  // The error is wrapped, not just quoted, so the original one has to be reachable as its cause.
  EXPECT_TRUE(r.error().cause());
  EXPECT_EQ(*readFile(p), "keep");
}

TEST(Save, PipeUnderATextNameIsNotWaitedOn) {
  Fixture f;
  std::string p = f.docs + "/pipe.txt";
  // Nobody holds the other end of this pipe, so an ordinary open for reading or for writing would
  // wait without end. The save has to refuse it by its type alone.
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
  // A missing file gives empty text, while an empty path is an error. Rendering accepts a path
  // that is not absolute.
  EXPECT_EQ(*kxMod(f.app, f.docs + "/gone.md"), "");
  EXPECT_FALSE(kxMod(f.app, ""));
  EXPECT_FALSE(kxRender(f.app, "# T", "not absolute").empty());
}


// The real program saving in a loop, killed in the middle: the file is always one whole version, and
// what the killed saves left is gone after the next start, and after the next save.
TEST(SaveStopped, TheFileIsOldOrNewAndTheNextSaveLeavesNoTemporary) {
  kxtest::Harness h;
  if (h.kxcall.empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  const std::string docs = h.home + "/docs", p = docs + "/notes.md";
  ASSERT_TRUE(mkdirAll(docs));
  // A version is its number and 200000 copies of one letter. A file cut short or mixed from two
  // versions therefore matches no entry in the set, and the size gives a kill the chance to fall
  // into the middle of a write.
  auto version = [](int i) { return "version " + std::to_string(i) + "\n" + std::string(200000, char('a' + i % 26)); };
  std::set<std::string> versions = {version(0)};
  ASSERT_TRUE(writeFile(p, version(0)));
  // Counts the temporaries that lie beside the document, recognised by their names.
  auto temps = [&] {
    int n = 0;
    for (auto& e : fs::directory_iterator(docs)) n += isOurTempName(e.path().filename().string());
    return n;
  };
  int next = 1, leftSeen = 0;
  for (int round = 0; round < 8; ++round) {
    // Rounds 3 and 7 use SIGTERM, which a program can catch to tidy up. The others use SIGKILL,
    // which it cannot, so temporaries may remain.
    const int sig = round % 4 == 3 ? SIGTERM : SIGKILL;
    SCOPED_TRACE("round " + std::to_string(round));
    std::string lines;
    // next runs on across the rounds, so no two saves send the same text. The saves are forced and
    // carry no modification string, so none of them stops at a conflict.
    for (int j = 0; j < 60; ++j, ++next) {
      versions.insert(version(next));
      lines += "[\"kxSave\", " + kxtest::quote(p) + ", " + kxtest::quote(version(next)) + ", \"\", true]\n";
    }
    SpawnSpec spec;
    spec.argv = {h.kxcall, "--wait", "60", "-"};
    spec.env = h.env();
    spec.env.push_back("TMPDIR=" + h.home);
    spec.pipeIn = true;
    spec.quietErr = true;
    auto child = spawnChild(spec);
    ASSERT_TRUE(child) << child.error().text();
    // Sixty texts of 200 KB are far more than a pipe holds. Written from this thread they would
    // block it until the child had read them, and the loop below could not watch the saves.
    std::thread feed([fd = child->in, lines] {
      SigpipeGuard quiet;  // the reader is killed meanwhile
      (void)fdWriteAll(fd, lines);
      ::close(fd);
    });
    // The moment: a save's temporary being written (odd rounds), or a few saves done (even ones).
    const std::string before = readFile(p).value_or("");
    int changes = 0;
    std::string last = before;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Signal 0 only asks whether the process exists. A child that has ended but was not waited for
    // still counts, so the deadline is what bounds the loop.
    while (std::chrono::steady_clock::now() < deadline && ::kill(child->pid, 0) == 0) {
      if (round % 2 == 1 && temps() > 0) break;
      std::string now = readFile(p).value_or(last);
      if (now != last) {
        last = now;
        // The limit grows with the round: round 0 stops at the first change seen, round 6 at the
        // fourth.
        if (++changes > round / 2) break;
      }
    }
    ::kill(child->pid, sig);
    waitChild(child->pid);
    // Must follow the kill: once the reader is gone, a blocked write fails and the thread can end.
    feed.join();
    auto now = readFile(p);
    ASSERT_TRUE(now);
    // Which version is found depends on timing; it only has to be a whole one.
    EXPECT_TRUE(versions.contains(*now)) << "a file of " << now->size() << " bytes that no save wrote";
    if (sig == SIGTERM) {
      EXPECT_EQ(temps(), 0) << "a stop by SIGTERM left its temporary";
    }
    // Counted just for the message at the end, because whether a kill leaves a temporary is a
    // matter of timing.
    leftSeen += temps();
    // A start that writes nothing there still takes back what was left beside the document.
    std::string err;
    h.run("[\"kxMod\", " + kxtest::quote(p) + "]\n", err, {"TMPDIR=" + h.home});
    EXPECT_EQ(temps(), 0) << "left beside the document after the next start";
    EXPECT_TRUE(versions.contains(readFile(p).value_or(""))) << "the start changed the document";
  }
  // The next save, by a new start, takes back what the killed ones left.
  std::string err;
  h.run("[\"kxSave\", " + kxtest::quote(p) + ", \"final\", \"\", true]\n", err, {"TMPDIR=" + h.home});
  EXPECT_EQ(readFile(p).value_or(""), "final");
  EXPECT_EQ(temps(), 0);
  std::cerr << "temporaries left by the killed saves, taken back: " << leftSeen << "\n";
}

}  // namespace
}  // namespace mq
