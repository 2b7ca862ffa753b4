/*
 * Runs the log against a throwaway home folder and reads back the files it leaves. The fixture
 * points HOME and XDG_DATA_HOME there before a test calls startLog, and in the end resets the log
 * before it deletes the folder. Most tests start the log, write through its calls or straight to
 * descriptor 2, then compare lines, sizes or file modes. The log, the environment and descriptor 2
 * belong to the whole process, so a test has to leave the log reset for the next one.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/file.h"
#include "base/folders.h"
#include "base/path.h"
#include "base/str.h"

namespace mq {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = makeTempDir("mq-log-");
    ASSERT_TRUE(d);
    home = *d;
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    logs = home + "/data/Marrowquill/logs";
  }
  void TearDown() override {
    // The log is reset while its folder still exists. A session.lock left by a test that never
    // calls endLog then goes with the folder, so the next test does not start with a warning about
    // it.
    logResetForTest();
    removeAll(home);
  }
  std::vector<std::string> lines() {
    auto text = readFile(logs + "/marrowquill.log");
    EXPECT_TRUE(text);
    auto v = split(text.value_or(""), "\n");
    // Text that ends in a newline splits into one empty piece too many: "a\nb\n" has to count as
    // two lines, not three.
    if (!v.empty() && v.back().empty()) v.pop_back();
    return v;
  }
  std::string home, logs;
};

TEST_F(LogTest, NothingBeforeStart) {
  EXPECT_FALSE(logOpen());
  EXPECT_EQ(logPath(), "");
  logf("INFO", "dropped %d", 1);  // must not crash or create anything
  EXPECT_FALSE(pathExists(logs));
}

TEST_F(LogTest, FirstStartLinesAndCleanExit) {
  startLog({.exe = "/usr/bin/marrowquill", .args = {"a b.md", "-new"}, .versionsLine = [] { return std::string("versions here"); }});
  ASSERT_TRUE(logOpen());
  EXPECT_EQ(logPath(), logs + "/marrowquill.log");
  auto marker = readFile(logs + "/session.lock");
  ASSERT_TRUE(marker);
  EXPECT_TRUE(RE2::FullMatch(*marker, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d pid )" + std::to_string(getpid()) +
                                          R"( version 2\.5\.0)"))
      << *marker;
  logf("WARN", "n=%d", 5);
  logf("LONGLEVEL", "x");
  logLine("DEBUG", "two\nlines");
  endLog("window closed");
  EXPECT_FALSE(pathExists(logs + "/session.lock"));
  auto l = lines();
  // One start line, one versions line, one line each for WARN and LONGLEVEL, two for the message
  // with a newline in it, and the clean exit: 1 + 1 + 1 + 1 + 2 + 1 = 7.
  ASSERT_EQ(l.size(), 7u);
  // The level after this stamp is padded to five columns and followed by a space, hence two spaces
  // after INFO and WARN but one after DEBUG. A longer level is kept whole.
  const std::string ts = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )";
  EXPECT_TRUE(RE2::FullMatch(l[0], ts + R"(INFO  === start === Marrowquill 2\.5\.0 pid \d+ exe /usr/bin/marrowquill args \["a b\.md" "-new"\] g\+\+ \d+\.\d+\.\d+ linux/(amd64|arm64|\w+))"))
      << l[0];
  EXPECT_TRUE(RE2::FullMatch(l[1], ts + "INFO  versions here")) << l[1];
  EXPECT_TRUE(RE2::FullMatch(l[2], ts + "WARN  n=5")) << l[2];
  EXPECT_TRUE(RE2::FullMatch(l[3], ts + "LONGLEVEL x")) << l[3];
  EXPECT_TRUE(RE2::FullMatch(l[4], ts + "DEBUG two")) << l[4];
  // Only the first line of a message carries a stamp and level; the rest follows bare.
  EXPECT_EQ(l[5], "lines");
  EXPECT_TRUE(RE2::FullMatch(l[6], ts + R"(INFO  clean exit \(window closed\))")) << l[6];
  EXPECT_FALSE(pathExists(logs + "/marrowquill.1.log"));
}

TEST_F(LogTest, PreviousSessionWarningComesFirst) {
  // The blanks and the newline around the marker's text must not reach the warning, which quotes
  // it trimmed.
  ASSERT_TRUE(writeFile(logs + "/session.lock", "  2026-12-14T08:00:00+01:00 pid 42 version 2.4.0\n"));
  startLog({.exe = "x"});
  auto l = lines();
  ASSERT_GE(l.size(), 2u);
  EXPECT_TRUE(l[0].ends_with(" WARN  the previous session did not end cleanly (no 'clean exit' line): it crashed or "
                             "was killed. It began: 2026-12-14T08:00:00+01:00 pid 42 version 2.4.0"))
      << l[0];
  EXPECT_NE(l[1].find("=== start ==="), std::string::npos);
  EXPECT_TRUE(readFile(logs + "/session.lock").value().ends_with("version 2.5.0"));
}

TEST_F(LogTest, RotationAboveTwoMiB) {
  const std::string cur = logs + "/marrowquill.log", old = logs + "/marrowquill.1.log";
  // 2097152 is 2 * 1024 * 1024. A log of exactly that size is still appended to, so the older file
  // keeps its text; one byte more, below, moves it over the older file.
  ASSERT_TRUE(writeFile(cur, std::string(2097152, 'a')));
  ASSERT_TRUE(writeFile(old, "older"));
  startLog({.exe = "x"});
  EXPECT_EQ(readFile(old).value(), "older");
  EXPECT_GT(fileSize(cur).value(), 2097152);
  // Ending cleanly removes session.lock. Otherwise the second start would put its warning first,
  // and the last check here expects the start line there.
  endLog("test");
  logResetForTest();

  ASSERT_TRUE(writeFile(cur, std::string(2097153, 'b')));
  startLog({.exe = "x"});
  EXPECT_EQ(fileSize(old).value(), 2097153);
  EXPECT_LT(fileSize(cur).value(), 4096);
  // The stamp is 23 characters long: 10 for the date, a space and 12 for the time with
  // milliseconds.
  EXPECT_EQ(lines()[0].find(" INFO  === start ==="), 23u);
}

TEST_F(LogTest, LogFilesArePrivateWhateverTheUmask) {
  const std::string top = dirName(logs), cur = logs + "/marrowquill.log", old = logs + "/marrowquill.1.log";
  // A fixed mask makes the result independent of whoever runs the test: under 022 a plainly
  // created file would be 0644 and a folder 0755.
  mode_t was = umask(022);
  ASSERT_TRUE(writeFile(cur, std::string(2097153, 'a')));  // rotated at this start
  ASSERT_TRUE(writeFile(logs + "/session.lock", "2026-12-14T08:00:00+01:00 pid 42 version 2.4.0"));
  ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(logs.c_str(), 0755), 0);
  startLog({.exe = "x"});
  // Put back before the first check that can leave the test, so later tests don't inherit this
  // mask.
  umask(was);
  ASSERT_TRUE(logOpen());
  auto mode = [](const std::string& p) {
    struct stat st {};
    // ASSERT_EQ cannot be used in a lambda that returns a value. If stat fails, the zeroed struct
    // gives mode 0, which matches none of the modes expected below.
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(top), 0700u);
  EXPECT_EQ(mode(logs), 0700u);
  EXPECT_EQ(mode(cur), 0600u);
  EXPECT_EQ(mode(old), 0600u);
  EXPECT_EQ(mode(logs + "/session.lock"), 0600u);
  EXPECT_EQ(mode(home + "/data"), 0755u);  // the user's data folder is not ours to change
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
  startLog({.exe = "x"});
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([t] {
      // Each thread repeats a letter of its own, thread 2 writing 500 times 'c', so a line mixed
      // from two threads shows.
      for (int i = 0; i < 200; ++i) logf("INFO", "thread %d line %d %s", t, i, std::string(500, 'a' + t));
    });
  for (auto& th : ts) th.join();
  auto l = lines();
  // The start line and 8 * 200 = 1600 messages. No versionsLine was given, so there is no second
  // opening line.
  ASSERT_EQ(l.size(), 1u + 8 * 200);
  for (size_t i = 1; i < l.size(); ++i) {
    int t = -1;
    std::string run;
    ASSERT_TRUE(RE2::FullMatch(l[i], R"(\S+ \S+ INFO  thread (\d) line \d+ ([a-h]{500}))", &t, &run)) << l[i];
    EXPECT_EQ(run, std::string(500, static_cast<char>('a' + t)));
  }
}

TEST_F(LogTest, StderrGoesToTheLog) {
  startLog({.exe = "x"});
  ASSERT_EQ(::write(2, "raw stderr\n", 11), 11);
  // Reset before reading: by the time it returns, what was written to descriptor 2 has to be in
  // the file.
  logResetForTest();
  auto l = lines();
  EXPECT_TRUE(l.back().ends_with(" INFO  stderr: raw stderr")) << l.back();
}

// Other code's standard error says whose it is: GLib's lines by their domain, a library by the
// owner alive while it wrote, a child that inherited it as "stderr".
TEST_F(LogTest, StderrLinesNameTheirWriter) {
  startLog({.exe = "x"});
  {
    StderrOwner own("tesseract");
    // This write stops in the middle of a line. The next one completes it, and the log must show
    // "Detected 3 diacritics" as one line.
    ASSERT_EQ(::write(2, "Estimating resolution as 295\nDetected 3 ", 40), 40);
    ASSERT_EQ(::write(2, "diacritics\n", 11), 11);
  }
  const char glib[] = "(marrowquill:4242): dconf-WARNING **: 10:02:11.123: unable to create directory '/x'\n";
  ASSERT_EQ(::write(2, glib, sizeof glib - 1), ssize_t(sizeof glib - 1));
  // The shell inherits descriptor 2 after the owner's scope has closed, so its line falls back to
  // "stderr".
  ASSERT_EQ(std::system("echo 'from a child' >&2"), 0);
  logResetForTest();
  auto text = readFile(logs + "/marrowquill.log").value();
  EXPECT_NE(text.find(" INFO  tesseract: Estimating resolution as 295\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" INFO  tesseract: Detected 3 diacritics\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" WARN  dconf: unable to create directory '/x'\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" INFO  stderr: from a child\n"), std::string::npos) << text;
}

TEST(StderrLine, Forms) {
  struct Case {
    const char* line;
    const char* level;
    const char* msg;
  } cases[] = {
      {"(marrowquill:12): dconf-WARNING **: 09:00:00.001: no bus", "WARN", "dconf: no bus"},
      {"(process:7): GLib-GIO-CRITICAL **: 09:00:00.001: g_object_unref: assertion", "ERROR", "GLib-GIO: g_object_unref: assertion"},
      {"(kxcall:9): Gtk-Message: 09:00:00.001: Failed to load module", "INFO", "Gtk: Failed to load module"},
      {"(kxcall:9) odd: not GLib's", "INFO", "tesseract: (kxcall:9) odd: not GLib's"},
      {"(marrowquill:12): WARNING **: plain", "WARN", "glib: plain"},
      {"Estimating resolution as 295", "INFO", "tesseract: Estimating resolution as 295"},
  };
  for (const auto& c : cases) {
    // The owner is the same for every case, which shows that a GLib line's own domain wins over
    // it. The level follows the last hyphen, so GLib-GIO stays whole; a line without a domain gets
    // "glib".
    auto [level, msg] = stderrLine(c.line, "tesseract");
    EXPECT_EQ(level, c.level) << c.line;
    EXPECT_EQ(msg, c.msg) << c.line;
  }
}

TEST_F(LogTest, PanicCarriesAStack) {
  startLog({.exe = "x"});
  logPanic("main", "boom");
  auto text = readFile(logs + "/marrowquill.log").value();
  size_t k = text.find(" PANIC main: boom\n");
  ASSERT_NE(k, std::string::npos) << text;
  // The matched text is 18 characters long, so passing 40 takes at least 23 more after it.
  EXPECT_GT(text.size(), k + 40);  // the stack follows on the next lines
  EXPECT_FALSE(stackTrace().empty());
}

TEST_F(LogTest, UnwritableFolderLeavesTheLogClosed) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  // The logs folder itself would be tightened to 0700 (writable again): its parent is the one
  // that cannot take it.
  const std::string parent = dirName(logs);
  ASSERT_TRUE(mkdirAll(parent));
  // Without write permission here, the logs folder cannot be created inside.
  ASSERT_EQ(::chmod(parent.c_str(), 0555), 0);
  startLog({.exe = "x"});
  ::chmod(parent.c_str(), 0755);
  EXPECT_FALSE(logOpen());
  // The path is known even though opening failed, unlike before any start, when it is empty.
  EXPECT_EQ(logPath(), logs + "/marrowquill.log");
  EXPECT_FALSE(pathExists(logs + "/session.lock"));
  logf("INFO", "nothing");
}

TEST(LogTimestamp, Form) {
  EXPECT_TRUE(RE2::FullMatch(logTimestamp(), R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")) << logTimestamp();
}

}  // namespace
}  // namespace mq
