/*
 * Checks the clipboard in two layers. The plain tests turn path lists into the file-list texts and
 * back and need no display. The ClipboardX tests put content on a real clipboard for xclip to
 * read, or let xclip own it and read it through the program's functions. UnderXvfb starts those
 * tests in a child process with its own display, and kChildEnv tells the two processes apart. The
 * fixture remembers the xclip processes a test started and ends them after it.
 */
#include "platform/clipboard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/testchild.h"
#include "base/proc.h"
#include "platform/testdisplay.h"
#include "platform/uiloop.h"

namespace mq {
namespace {

using V = std::vector<std::string>;

// Names that break careless URI handling: a space, "%", "#", a non-BMP character, a new line is not
// among them (the GNOME form is one URI a line, which escaping keeps).
const V kOdd = {"/tmp/a b/100% #1.txt", "/tmp/\xF0\x9F\x98\x80 smile", "/tmp/plain"};

TEST(Clipboard, FileListFormsRoundTrip) {
  std::string g = gnomeCopiedFiles(kOdd, true);
  EXPECT_EQ(g.substr(0, g.find('\n')), "cut");
  // A space becomes %20, "%" becomes %25 and "#" becomes %23, while the slashes between folders
  // stay as they are.
  EXPECT_NE(g.find("file:///tmp/a%20b/100%25%20%231.txt"), std::string::npos) << g;
  auto back = parseGnomeCopiedFiles(g);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->cut);
  EXPECT_EQ(back->paths, kOdd);
  auto copy = parseGnomeCopiedFiles(gnomeCopiedFiles(kOdd, false));
  ASSERT_TRUE(copy);
  EXPECT_FALSE(copy->cut);
  EXPECT_EQ(parseUriList(uriList(kOdd)), kOdd);
  // A name that is not UTF-8 travels as its bytes, percent-escaped.
  EXPECT_EQ(uriList({"/tmp/bad\xff.md"}), "file:///tmp/bad%FF.md\r\n");
  // Reading back must give the single byte 0xFF again, not a replacement character.
  EXPECT_EQ(parseUriList(uriList({"/tmp/bad\xff.md"})), V{"/tmp/bad\xff.md"});
}

// Reads lists as other programs may write them: with CR LF, a "localhost" host, or URIs of other
// schemes and hosts mixed in. Only the local files are kept. An unknown first line such as "move"
// gives no value at all, which differs from a valid list with no paths.
TEST(Clipboard, ForeignFileListsAreReadLeniently) {
  struct Row {
    const char* text;
    bool gnome;  // parsed as GNOME's form
    bool cut;
    V paths;
  };
  const Row rows[] = {
      {"copy\nfile:///a\nfile:///b", true, false, {"/a", "/b"}},
      {"cut\r\nfile:///a\r\n", true, true, {"/a"}},
      {"cut\nfile://localhost/x%20y\nhttp://host/z\nfile://other/w\n", true, true, {"/x y"}},
      {"copy\nfile:///a\n\0", true, false, {"/a"}},
      {"move\nfile:///a", false, false, {}},
      {"", false, false, {}},
  };
  for (const auto& r : rows) {
    auto f = parseGnomeCopiedFiles(r.text);
    EXPECT_EQ(bool(f), r.gnome) << r.text;
    // Without a value there is no cut flag or path to compare.
    if (!f) continue;
    EXPECT_EQ(f->cut, r.cut) << r.text;
    EXPECT_EQ(f->paths, r.paths) << r.text;
  }
  // The comment, the blank line and the smb URI yield nothing, and %2F is decoded to a slash, so
  // "/b%2Fc" reads as "/b/c".
  EXPECT_EQ(parseUriList("# a comment\r\nfile:///a\r\n\r\nsmb://s/share\r\nfile:///b%2Fc"), (V{"/a", "/b/c"}));
}

// The desktop tests run in a child of this binary on a display of their own, so the rest of the
// binary never sees one.
const char kChildEnv[] = "MQ_CLIPBOARD_DISPLAY_CHILD";

// Runs in the parent only. The filter picks the ClipboardX tests, so the child does not come back
// here; the first check covers a run of all tests with the variable set.
TEST(ClipboardDesktop, UnderXvfb) {
  if (getenv(kChildEnv)) GTEST_SKIP() << "this is the child";
  if (findOnPath("xclip").empty()) GTEST_SKIP() << "xclip is not installed (package xclip)";
  testing::runOnOwnDisplay("640x480x24", false, "ClipboardX.*", kChildEnv);
}

class ClipboardX : public ::testing::Test {
 protected:
  void SetUp() override {
    uiInit();
  }
  // Ends and reaps the xclip processes, so no owner from one test still holds the clipboard in the
  // next.
  void TearDown() override {
    for (pid_t p : owners_) {
      killGroup(p, SIGTERM);
      waitChild(p);
    }
  }

  std::optional<std::string> xclipOut(const std::string& target) { return testing::xclipOut(target); }

  // xclip owning the clipboard with one target until it loses it.
  void xclipOwn(const std::string& target, const std::string& bytes) {
    // Emptied first, so that the same target left by an earlier owner cannot end the wait below
    // too early.
    ASSERT_TRUE(clipboardEmpty());
    auto c = spawnChild({.argv = {"xclip", "-selection", "clipboard", "-quiet", "-t", target, "-i"},
                         .pipeIn = true,
                         .quietErr = true});
    ASSERT_TRUE(c) << c.error().text();
    // Recorded before the checks that follow, so TearDown ends the process even when one of them
    // fails.
    owners_.push_back(c->pid);
    ASSERT_EQ(write(c->in, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    // Closing the pipe gives xclip the end of its input, which it needs before it can offer the
    // bytes.
    close(c->in);
    bool owned = uiWaitFor(
        [&] {
          auto ts = clipboardTargets();
          // A failed query counts as "not yet"; the wait goes on until the target shows up or 10
          // seconds have passed.
          if (!ts) return false;
          for (const auto& t : *ts)
            if (t == target) return true;
          return false;
        },
        std::chrono::milliseconds(10000));
    ASSERT_TRUE(owned) << "xclip did not take the clipboard";
  }

  std::vector<pid_t> owners_;
};

// The byte 0xFF is not valid UTF-8. The URI carries it as %FF and gives it back unchanged, but a
// text target must be UTF-8, so there it turns into U+FFFD (the bytes EF BF BD).
MQ_CHILD_TEST_F(ClipboardX, ANameThatIsNotUtf8IsBytesInTheFileFormsAndReplacedInTheText, kChildEnv) {
  ASSERT_TRUE(clipboardSetFiles({"/tmp/bad\xff.md"}, false));
  EXPECT_EQ(xclipOut("text/uri-list"), "file:///tmp/bad%FF.md\r\n");
  EXPECT_EQ(xclipOut("UTF8_STRING"), "/tmp/bad\xef\xbf\xbd.md");
  auto f = clipboardGetFiles();
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->paths, V{"/tmp/bad\xff.md"});
}

MQ_CHILD_TEST_F(ClipboardX, AnotherProgramReadsOurFiles, kChildEnv) {
  ASSERT_TRUE(clipboardSetFiles(kOdd, false));
  EXPECT_EQ(xclipOut("x-special/gnome-copied-files"), gnomeCopiedFiles(kOdd, false));
  auto uris = xclipOut("text/uri-list");
  ASSERT_TRUE(uris);
  EXPECT_EQ(parseUriList(*uris), kOdd);
  EXPECT_EQ(xclipOut("UTF8_STRING"), "/tmp/a b/100% #1.txt\n/tmp/\xF0\x9F\x98\x80 smile\n/tmp/plain");
  // Our own reader agrees, and a copy carries no cut mark.
  auto f = clipboardGetFiles();
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->paths, kOdd);
  EXPECT_FALSE(f->cut);
  EXPECT_EQ(xclipOut("application/x-kde-cutselection"), std::nullopt);

  // The second call replaces the first content, so the cut mark appears where the copy had none.
  ASSERT_TRUE(clipboardSetFiles({"/tmp/x"}, true));
  EXPECT_EQ(xclipOut("x-special/gnome-copied-files"), "cut\nfile:///tmp/x");
  EXPECT_EQ(xclipOut("application/x-kde-cutselection"), "1");
  f = clipboardGetFiles();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->cut);
}

// Walks through three foreign owners in turn: GNOME's form with a cut, a bare URI list, and plain
// text. Each xclipOwn call takes the clipboard from the owner before it.
MQ_CHILD_TEST_F(ClipboardX, FilesFromAnotherProgram, kChildEnv) {
  xclipOwn("x-special/gnome-copied-files", "cut\nfile:///tmp/%F0%9F%98%80%20%23x\nfile:///tmp/b");
  auto f = clipboardGetFiles();
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_TRUE(f->cut);
  EXPECT_EQ(f->paths, (V{"/tmp/\xF0\x9F\x98\x80 #x", "/tmp/b"}));
  // Emptying takes the clipboard from its owner: nothing is left to read.
  ASSERT_TRUE(clipboardEmpty());
  auto ts = clipboardTargets();
  ASSERT_TRUE(ts);
  // The list itself may hold other targets, so only the absence of the file form is checked.
  for (const auto& t : *ts) EXPECT_NE(t, "x-special/gnome-copied-files");
  EXPECT_EQ(xclipOut("x-special/gnome-copied-files"), std::nullopt);
  f = clipboardGetFiles();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->paths.empty());

  // A bare URI list is a copy.
  xclipOwn("text/uri-list", "file:///tmp/one\r\nfile:///tmp/two\r\n");
  f = clipboardGetFiles();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->paths, (V{"/tmp/one", "/tmp/two"}));
  EXPECT_FALSE(f->cut);

  // Text that looks like paths is not a file list.
  xclipOwn("UTF8_STRING", "/tmp/one\n/tmp/two");
  f = clipboardGetFiles();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->paths.empty());
  auto text = clipboardGetText();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "/tmp/one\n/tmp/two");
}

MQ_CHILD_TEST_F(ClipboardX, AnOwnerThatDoesNotAnswerIsNamed, kChildEnv) {
  xclipOwn("text/uri-list", "file:///tmp/one\r\n");
  // Stopped, xclip still owns the clipboard but answers nobody.
  pid_t owner = owners_.back();
  ASSERT_EQ(kill(owner, SIGSTOP), 0);
  auto f = clipboardGetFiles();
  auto t = clipboardGetText();
  // Resumed before the assertions on f and t, because a failed ASSERT leaves the test at once and
  // xclip would stay stopped.
  kill(owner, SIGCONT);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "the clipboard is in use by another program");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "the clipboard is in use by another program");
  // Once it answers again, so does the clipboard.
  f = clipboardGetFiles();
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->paths, V{"/tmp/one"});
}

MQ_CHILD_TEST_F(ClipboardX, TextAndPictures, kChildEnv) {
  ASSERT_TRUE(clipboardSetText("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  EXPECT_EQ(xclipOut("UTF8_STRING"), "h\xC3\xA9llo \xF0\x9F\x98\x80");
  auto t = clipboardGetText();
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "h\xC3\xA9llo \xF0\x9F\x98\x80");

  // The lengths are given because the data holds a NUL byte, where a plain C string would end.
  // This also shows that pictures pass through with their zero bytes intact.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\x01\x02 bytes", 8);
  std::string bmp = "BM not really";
  ASSERT_TRUE(clipboardSetPicture({png, bmp}));
  EXPECT_EQ(xclipOut("image/png"), png);
  EXPECT_EQ(xclipOut("image/bmp"), bmp);
  auto pic = clipboardGetPicture();
  ASSERT_TRUE(pic && *pic);
  EXPECT_EQ((*pic)->png, png);
  // With both forms empty there is nothing to offer, and the call reports failure.
  EXPECT_FALSE(clipboardSetPicture({}));

  // An owner with only a BMP exercises the fallback: the bmp form is filled and png stays empty.
  xclipOwn("image/bmp", bmp);
  pic = clipboardGetPicture();
  ASSERT_TRUE(pic && *pic);
  EXPECT_EQ((*pic)->bmp, bmp);
  EXPECT_TRUE((*pic)->png.empty());
  auto f = clipboardGetFiles();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->paths.empty());
}

}  // namespace
}  // namespace mq
