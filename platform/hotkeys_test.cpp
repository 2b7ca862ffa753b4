/*
 * Checks how key texts are parsed, what is refused without a display, and real key grabs on an X
 * server. The last two need surroundings of their own: one test reruns this binary with DISPLAY
 * empty, another runs the HotkeysX tests on a separate display. There xdotool presses keys, the
 * handler appends each fired id to g_fired on the hotkey thread, and the test thread counts them.
 * Id 1 is the key under test and id 2 a marker pressed after it, so a count of zero is a firm
 * result and not a matter of waiting long enough.
 */
#include "platform/hotkeys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/testchild.h"
#include "base/proc.h"
#include "platform/testdisplay.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace mq {
namespace {

TEST(HotkeyGrammar, KeyTexts) {
  struct Row {
    const char* text;
    std::optional<hotkeyCode> want;
  };
  const uint32_t C = MOD_CONTROL, S = MOD_SHIFT, A = MOD_ALT, W = MOD_WIN;
  // Case and blanks do not matter: " CTRL + Shift + r " gives 2 | 4 = 6 with 0x52. An empty or
  // blank text means printscreen. Function keys count up from 0x70, so f24 is 0x70 + 23 = 0x87 and
  // f25 is refused. Letters, home and space need a modifier, which is why "f" alone gives nothing
  // while "ctrl+f" gives the letter 0x46.
  const Row rows[] = {
      {" CTRL + Shift + r ", hotkeyCode{C | S, 0x52}},
      {"control+shift+r", hotkeyCode{C | S, 0x52}},
      {"printscreen", hotkeyCode{0, 0x2C}},
      {"prtsc", hotkeyCode{0, 0x2C}},
      {"PrtScn", hotkeyCode{0, 0x2C}},
      {"snapshot", hotkeyCode{0, 0x2C}},
      {"", hotkeyCode{0, 0x2C}},
      {"   ", hotkeyCode{0, 0x2C}},
      {"pause", hotkeyCode{0, 0x13}},
      {"f5", hotkeyCode{0, 0x74}},
      {"f1", hotkeyCode{0, 0x70}},
      {"f24", hotkeyCode{0, 0x87}},
      {"F05", hotkeyCode{0, 0x74}},
      {"f25", std::nullopt},
      {"f0", std::nullopt},
      {"fx", std::nullopt},
      {"f", std::nullopt},
      {"ctrl+f", hotkeyCode{C, 0x46}},
      {"a", std::nullopt},
      {"home", std::nullopt},
      {"space", std::nullopt},
      {"ctrl+a", hotkeyCode{C, 0x41}},
      {"alt+7", hotkeyCode{A, 0x37}},
      {"win+z", hotkeyCode{W, 0x5A}},
      {"windows+z", hotkeyCode{W, 0x5A}},
      {"meta+shift+z", hotkeyCode{W | S, 0x5A}},
      {"ctrl+a+b", std::nullopt},
      {"ctrl++", std::nullopt},
      {"+ctrl", std::nullopt},
      {"ctrl", std::nullopt},
      {"shift+shift+s", hotkeyCode{S, 0x53}},
      {"ctrl+alt+delete", hotkeyCode{C | A, 0x2E}},
      {"shift+pageup", hotkeyCode{S, 0x21}},
      {"shift+pagedown", hotkeyCode{S, 0x22}},
      {"ctrl+insert", hotkeyCode{C, 0x2D}},
      {"ctrl+end", hotkeyCode{C, 0x23}},
      {"ctrl+home", hotkeyCode{C, 0x24}},
      {"ctrl+up", hotkeyCode{C, 0x26}},
      {"ctrl+down", hotkeyCode{C, 0x28}},
      {"ctrl+left", hotkeyCode{C, 0x25}},
      {"ctrl+right", hotkeyCode{C, 0x27}},
      {"ctrl+space", hotkeyCode{C, 0x20}},
      {"alt+tab", hotkeyCode{A, 0x09}},
      {"ctrl+enter", hotkeyCode{C, 0x0D}},
      {"ctrl+backspace", hotkeyCode{C, 0x08}},
      {"ctrl+printscreen", hotkeyCode{C, 0x2C}},
      {"ctrl+é", std::nullopt},
      {"ctrl+ab", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(hotkeyFor(r.text), r.want) << '"' << r.text << '"';
  // Every key of the grammar has a key of the keyboard.
  for (uint32_t vk : {0x2Cu, 0x13u, 0x2Du, 0x2Eu, 0x24u, 0x23u, 0x21u, 0x22u, 0x26u, 0x28u, 0x25u, 0x27u, 0x20u, 0x09u,
                      0x0Du, 0x08u, 0x41u, 0x5Au, 0x30u, 0x39u, 0x70u, 0x87u})
    EXPECT_NE(keysymForVk(vk), 0u) << vk;
  EXPECT_EQ(keysymForVk(0x2C), unsigned(XK_Print));
  // The code is that of a capital R, but the symbol is the lower-case one the key gives without
  // Shift.
  EXPECT_EQ(keysymForVk(0x52), unsigned(XK_r));
  EXPECT_EQ(keysymForVk(0x87), unsigned(XK_F24));
}

TEST(Hotkeys, WithoutADisplay) {
  if (getenv("MQ_HOTKEYS_NO_DISPLAY")) {
    // An invalid text is refused before anything needs the display.
    EXPECT_EQ(setHotkey(1, "ctrl++", true).error().text(), "unknown key choice: ctrl++");
    EXPECT_EQ(setHotkey(1, "printscreen", true).error().text(), "global keys need an X11 display");
    // Dropping a key fails like grabbing one, even though id 1 holds nothing here.
    EXPECT_EQ(setHotkey(1, "printscreen", false).error().text(), "global keys need an X11 display");
    return;
  }
  char self[4096];
  // readlink adds no terminating zero, so one byte is kept free for it.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  auto r = runProcess({.argv = {self, "--gtest_filter=Hotkeys.WithoutADisplay"},
                       .env = {"DISPLAY=", "MQ_HOTKEYS_NO_DISPLAY=1"},
                       .timeout = std::chrono::milliseconds(60000)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0) << r->out;
  // Exit status 0 alone can also come from a filter that matched no test; this text shows that one
  // ran.
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
}

const char kChildEnv[] = "MQ_HOTKEYS_DISPLAY_CHILD";

TEST(HotkeysDesktop, UnderXvfb) {
  if (getenv(kChildEnv)) GTEST_SKIP() << "this is the child";
  if (findOnPath("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed (package xdotool)";
  testing::runOnOwnDisplay("640x480x24", false, "HotkeysX.*", kChildEnv);
}

// Guards g_fired, which the hotkey thread appends to while the test thread reads and clears it.
std::mutex g_mu;
std::vector<int> g_fired;

std::vector<int> fired() {
  std::lock_guard lk(g_mu);
  return g_fired;
}

void xdo(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  auto r = runProcess({.argv = args});
  // args[1] is the xdotool command, now that the program name stands at 0. A failed ASSERT leaves
  // only this function; the calling test goes on.
  ASSERT_TRUE(r && r->status == 0) << args[1];
}

class HotkeysX : public ::testing::Test {
 protected:
  void SetUp() override {
    setHotkeyHandler([](int id) {
      std::lock_guard lk(g_mu);
      g_fired.push_back(id);
    });
    {
      std::lock_guard lk(g_mu);
      g_fired.clear();
    }
    // A marker key: once it fired, every press before it has been handled.
    ASSERT_TRUE(setHotkey(2, "ctrl+shift+r", true));
  }
  void TearDown() override {
    if (!getenv(kChildEnv)) return;
    (void)setHotkey(1, "", false);
    (void)setHotkey(2, "", false);
  }
  // Presses the marker and waits for it; the presses of id 1 before it.
  int firesBeforeMarker() {
    size_t before = fired().size();
    xdo({"key", "ctrl+shift+r"});
    // 400 rounds of 25 ms give the marker about ten seconds to arrive.
    for (int i = 0; i < 400; i++) {
      auto f = fired();
      // Presses of id 1 may still be coming in, so a longer list is not enough: its last entry
      // must be the marker. [1, 2] then gives 1, and [2] gives 0.
      if (f.size() > before && f.back() == 2) {
        int n = 0;
        for (int id : f) n += id == 1;
        std::lock_guard lk(g_mu);
        g_fired.clear();
        return n;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "the marker key never fired";
    return -1;
  }
};

// X matches a grab against the exact modifier state, and NumLock and CapsLock are part of that
// state. A key grabbed for the plain state alone would go dead with either of them on.
MQ_CHILD_TEST_F(HotkeysX, PrintWithNumLockOnFiresOnce, kChildEnv) {
  ASSERT_TRUE(setHotkey(1, "printscreen", true));
  xdo({"key", "Print"});
  EXPECT_EQ(firesBeforeMarker(), 1);
  xdo({"key", "Num_Lock"});
  xdo({"key", "Print"});
  EXPECT_EQ(firesBeforeMarker(), 1) << "with NumLock on";
  xdo({"key", "Caps_Lock"});
  xdo({"key", "Print"});
  EXPECT_EQ(firesBeforeMarker(), 1) << "with NumLock and CapsLock on";
  // Both locks are toggled back, so the steps below start from the plain state.
  xdo({"key", "Caps_Lock"});
  xdo({"key", "Num_Lock"});
  // Held past the repeat delay: still one.
  xdo({"keydown", "Print"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  xdo({"keyup", "Print"});
  EXPECT_EQ(firesBeforeMarker(), 1) << "held";
  // With a modifier it is another key.
  xdo({"key", "ctrl+Print"});
  EXPECT_EQ(firesBeforeMarker(), 0);
  // Switched off (whatever text comes with it): nothing fires.
  EXPECT_TRUE(setHotkey(1, "not a key", false));
  xdo({"key", "Print"});
  EXPECT_EQ(firesBeforeMarker(), 0);
}

MQ_CHILD_TEST_F(HotkeysX, AKeyTakenByAnotherProgram, kChildEnv) {
  // A second connection is enough to play the other program: X refuses conflicting grabs between
  // clients, even within one process.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_TRUE(other);
  Window root = DefaultRootWindow(other);
  KeyCode print = XKeysymToKeycode(other, XK_Print);
  XGrabKey(other, print, 0, root, False, GrabModeAsync, GrabModeAsync);
  // Waits until the server has handled the grab. The hotkey thread asks over another connection,
  // and requests from two connections have no fixed order.
  XSync(other, False);
  auto st = setHotkey(1, "printscreen", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "another program already uses that key");
  // The refusal left nothing grabbed: the other program's key stays its own, and ours is free again
  // once it lets go.
  XUngrabKey(other, print, 0, root);
  XSync(other, False);
  ASSERT_TRUE(setHotkey(1, "printscreen", true));
  xdo({"key", "Print"});
  EXPECT_EQ(firesBeforeMarker(), 1);
  // A new key for the id drops the old one: the other program can take Print now, with NumLock too.
  ASSERT_TRUE(setHotkey(1, "ctrl+f5", true));
  // Static because only a lambda without captures converts to the function pointer Xlib takes.
  // Xlib's default handler would end the process at a refused grab; this one counts it.
  static int refused = 0;
  XSetErrorHandler([](Display*, XErrorEvent*) { return ++refused, 0; });
  for (unsigned m : {0u, unsigned(Mod2Mask), unsigned(LockMask), unsigned(LockMask | Mod2Mask)}) {
    XGrabKey(other, print, m, root, False, GrabModeAsync, GrabModeAsync);
  }
  // Grab errors arrive asynchronously, so the count is complete only after this round trip.
  XSync(other, False);
  EXPECT_EQ(refused, 0) << "our old key was not let go";
  // Still refused while the other program holds Print, keeping no key for the id.
  EXPECT_FALSE(setHotkey(1, "printscreen", true));
  xdo({"key", "ctrl+F5"});
  // The refused change had already dropped ctrl+f5, so that key is silent too.
  EXPECT_EQ(firesBeforeMarker(), 0);
  XCloseDisplay(other);
  ASSERT_TRUE(setHotkey(1, "ctrl+f5", true));
  xdo({"key", "ctrl+F5"});
  EXPECT_EQ(firesBeforeMarker(), 1);
}

}  // namespace
}  // namespace mq
