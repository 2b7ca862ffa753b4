#include "platform/dialogs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/testchild.h"
#include "base/file.h"
#include "base/folders.h"
#include "base/proc.h"
#include "base/str.h"
#include "platform/page.h"
#include "platform/testdisplay.h"
#include "platform/uiloop.h"

// Xlib's macros (None, Bool) after everything else.
#include <X11/Xlib.h>

namespace mq {
namespace {

std::vector<std::string> names(const std::vector<DialogFilter>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.name);
  return out;
}

TEST(Dialogs, TheFilterOfTheNamesKindComesFirst) {
  const std::vector<DialogFilter> save = {{"Markdown", {"*.md"}}, {"Text", {"*.txt"}}, {"All files", {"*"}}};
  using V = std::vector<std::string>;
  struct Row {
    const char* name;
    V order;
  };
  const Row rows[] = {
      {"notes.txt", {"Text", "Markdown", "All files"}},
      {"NOTES.TXT", {"Text", "Markdown", "All files"}},
      {"a.md", {"Markdown", "Text", "All files"}},
      {"Untitled.md", {"Markdown", "Text", "All files"}},
      {"picture.png", {"Markdown", "Text", "All files"}},
      {"no-extension", {"Markdown", "Text", "All files"}},
      {"", {"Markdown", "Text", "All files"}},
      {"archive.tar.txt", {"Text", "Markdown", "All files"}},
  };
  for (const auto& r : rows) EXPECT_EQ(names(ownKindFirst(save, r.name)), r.order) << r.name;
  // Filters of several patterns: the first that lists the extension moves, the rest keep their order.
  const std::vector<DialogFilter> open = {
      {"All supported", {"*.md", "*.txt", "*.png"}}, {"Text", {"*.txt"}}, {"Images", {"*.png"}}, {"All files", {"*"}}};
  EXPECT_EQ(names(ownKindFirst(open, "x.png")), (V{"All supported", "Text", "Images", "All files"}));
}

TEST(Dialogs, TheOpenDialogStartsInAnExistingFolderElseHome) {
  auto d = makeTempDir("mq-dlg-");
  ASSERT_TRUE(d);
  std::string home = homeDir();
  EXPECT_EQ(dialogStartFolder(*d), *d);
  EXPECT_EQ(dialogStartFolder(*d + "/"), *d);
  EXPECT_EQ(dialogStartFolder(*d + "/missing"), home);
  ASSERT_TRUE(writeFile(*d + "/f.md", "x"));
  EXPECT_EQ(dialogStartFolder(*d + "/f.md"), home);  // a file is not a folder
  EXPECT_EQ(dialogStartFolder(""), home);
  EXPECT_EQ(dialogStartFolder("relative/dir"), home);
  removeAll(*d);
}

// The menus and questions on a screen of their own, in children of this binary: a program asked to
// quit stays so, so each case that asks has a child of its own.
const char kChildEnv[] = "MQ_DIALOGS_DISPLAY_CHILD";

// Print to File saves the PDF whole and as it is: each choice that would change its pages is
// refused in words that say which.
TEST(Dialogs, PrintToFileRefusesWhatWouldChangeThePages) {
  struct Row {
    PrintChoices c;
    const char* error;  // "" when it is taken
  } rows[] = {
      {{}, ""},
      {{.allPages = false}, "Print to File saves every page of the PDF: choose All Pages"},
      {{.pagesPerSide = 2}, "Print to File saves the pages as they are: choose 1 page per side"},
      {{.scale = 50}, "Print to File saves the pages at their own size: set the scale to 100%"},
      {{.scale = 100.5}, "Print to File saves the pages at their own size: set the scale to 100%"},
      {{.allSheets = false}, "Print to File saves every page of the PDF: choose All sheets, not only odd or even ones"},
      {{.reverse = true}, "Print to File saves the pages in their own order: clear Reverse"},
  };
  for (const auto& r : rows) {
    auto st = wholeFileOnly(r.c);
    EXPECT_EQ(st ? std::string() : st.error().text(), r.error);
  }
}

TEST(DialogsDesktop, UnderXvfb) {
  if (getenv(kChildEnv)) GTEST_SKIP() << "this is the child";
  if (findOnPath("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed (package xdotool)";
  for (const char* filter : {"DialogsX.*", "DialogsQuitX.AMenu*", "DialogsQuitX.AQuestion*"})
    testing::runOnOwnDisplay("640x480x24", false, filter, kChildEnv);
}

std::string xdo(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runProcess({.argv = argv, .timeout = std::chrono::milliseconds(30000)});
  return r ? r->out : "";
}

// Whether a window of this process larger than the menu's 1x1 anchor is on the screen: the menu or
// a question.
bool ownWindowShown() {
  for (auto& id : split(xdo({"search", "--onlyvisible", "--pid", std::to_string(getpid()), "--name", "."}), "\n")) {
    if (trimSpace(id).empty()) continue;
    std::string g = xdo({"getwindowgeometry", "--shell", std::string(trimSpace(id))});
    bool tiny = g.find("WIDTH=1\n") != std::string::npos || g.find("HEIGHT=1\n") != std::string::npos;
    if (!tiny && g.find("WIDTH=") != std::string::npos) return true;
  }
  return false;
}

// Polls from a helper thread (the UI thread is inside the menu or question).
bool waitShown(bool want) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (ownWindowShown() == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

class DialogsX : public ::testing::Test {
 protected:
  void SetUp() override {
    uiInit();
    ASSERT_TRUE(haveDisplay());
  }
};

MQ_CHILD_TEST_F(DialogsX, AMenuAskedWhileAnotherProgramHoldsTheMouseShowsOnceItLetsGo, kChildEnv) {
  // Another client holds the pointer and the keyboard, as the browser does while the button of the
  // right-click that asked for the menu is down.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_TRUE(other);
  Window root = DefaultRootWindow(other);
  ASSERT_EQ(XGrabPointer(other, root, False, ButtonPressMask | ButtonReleaseMask, GrabModeAsync, GrabModeAsync, 0, 0,
                         CurrentTime),
            GrabSuccess);
  ASSERT_EQ(XGrabKeyboard(other, root, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
  XSync(other, False);
  std::atomic<bool> shownWhileHeld{false}, shown{false};
  std::thread user([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    shownWhileHeld = ownWindowShown();
    XUngrabKeyboard(other, CurrentTime);
    XUngrabPointer(other, CurrentTime);
    XSync(other, False);
    // Keys reach a menu once it is on the screen: it holds the keyboard from then on.
    shown = waitShown(true);
    if (shown) xdo({"key", "--delay", "60", "Down", "Return"});
  });
  auto chosen = popupMenu({"First", "", "Second"});
  user.join();
  XCloseDisplay(other);
  EXPECT_FALSE(shownWhileHeld);
  ASSERT_TRUE(shown) << "the menu did not show once the mouse was free";
  ASSERT_TRUE(chosen) << chosen.error().text();
  EXPECT_EQ(chosen->value_or("(dismissed)"), "First");
  EXPECT_TRUE(waitShown(false));
}

MQ_CHILD_TEST_F(DialogsX, AMenuWhoseMouseIsNeverFreedSaysSoInsteadOfWaiting, kChildEnv) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_TRUE(other);
  Window root = DefaultRootWindow(other);
  ASSERT_EQ(XGrabPointer(other, root, False, ButtonPressMask | ButtonReleaseMask, GrabModeAsync, GrabModeAsync, 0, 0,
                         CurrentTime),
            GrabSuccess);
  ASSERT_EQ(XGrabKeyboard(other, root, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
  XSync(other, False);
  auto chosen = popupMenu({"First", "Second"});
  XCloseDisplay(other);
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().text(), "the menu could not open: another program holds the mouse and the keyboard");
  // Its anchor goes once the loop has run (nothing else runs it here).
  EXPECT_TRUE(uiWaitFor([] { return !ownWindowShown(); }, std::chrono::seconds(60)));
}

MQ_CHILD_TEST_F(DialogsX, EscapeDismissesAMenu, kChildEnv) {
  std::thread user([&] {
    if (waitShown(true)) xdo({"key", "Escape"});
  });
  auto chosen = popupMenu({"One", "Two"});
  user.join();
  ASSERT_TRUE(chosen) << chosen.error().text();
  EXPECT_FALSE(chosen->has_value());
}

using DialogsQuitX = DialogsX;

// Asked to quit (a signal, the window gone) while the menu or a question is up: it goes as if
// dismissed, and no other opens after.
MQ_CHILD_TEST_F(DialogsQuitX, AMenuUpEndsWhenTheProgramIsAskedToQuit, kChildEnv) {
  std::atomic<bool> shown{false};
  std::thread asker([&] {
    shown = waitShown(true);
    dispatchUI([] { uiQuit(); });
  });
  auto chosen = popupMenu({"One", "Two"});
  asker.join();
  ASSERT_TRUE(shown);
  ASSERT_TRUE(chosen) << chosen.error().text();
  EXPECT_FALSE(chosen->has_value());
  EXPECT_TRUE(uiQuitRequested());
  EXPECT_TRUE(waitShown(false));
  auto again = popupMenu({"One"});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
  auto q = confirm("Replace it?", "Replace", "Cancel");
  ASSERT_TRUE(q);
  EXPECT_FALSE(*q);
  EXPECT_FALSE(ownWindowShown());
}

MQ_CHILD_TEST_F(DialogsQuitX, AQuestionUpEndsAsClosedWhenTheProgramIsAskedToQuit, kChildEnv) {
  std::atomic<bool> shown{false};
  std::thread asker([&] {
    shown = waitShown(true);
    dispatchUI([] { uiQuit(); });
  });
  auto c = chooseDialog("Which one?", {"Cancel", "Keep both", "Replace"});
  asker.join();
  ASSERT_TRUE(shown);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_FALSE(c->has_value());
  EXPECT_TRUE(waitShown(false));
  auto q = confirm("Replace it?", "Replace", "Cancel");
  ASSERT_TRUE(q);
  EXPECT_FALSE(*q);
  auto f = openFilesDialog("Open", {});
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->empty());
  EXPECT_FALSE(ownWindowShown());
}

}  // namespace
}  // namespace mq
