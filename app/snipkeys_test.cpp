/*
 * Checks the snip key from three sides: reading text values from state.json, refusing an unknown
 * key without a rejected call, and holding a real key on an X server. The display tests run in a
 * child process on their own server, started by an outer test. There a second connection tries to
 * grab the key, and a refusal by the server shows that the program holds it.
 */
#include "app/snipkeys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/testchild.h"
#include "app/app.h"
#include "app/bridge.h"
#include "base/file.h"
#include "base/proc.h"
#include "base/str.h"
#include "platform/hotkeys.h"
#include "platform/testdisplay.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "media/image_testutil.h"

namespace mq {
namespace {

using imgtest::TempDir;

TEST(SnipKeys, StateString) {
  TempDir t;
  App app;
  app.cfgDir = t.path;
  const std::string file = t.path + "/state.json";
  EXPECT_EQ(stateString(app, "recStopKey"), "");  // no file
  struct Row {
    const char* json;
    const char* want;
  };
  // The second row differs only in case and still matches. The last one is cut off before its
  // closing brace, so the whole file fails to decode.
  const Row rows[] = {
      {R"({"recStopKey":"ctrl+alt+s"})", "ctrl+alt+s"},
      {R"({"RecStopKey":"ctrl+alt+s"})", "ctrl+alt+s"},
      {R"({"recStopKey":5})", ""},
      {R"({"recStopKey":null})", ""},
      {R"({"other":"x"})", ""},
      {R"(["recStopKey"])", ""},
      {R"({"recStopKey":"x")", ""},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(writeFile(file, r.json));
    EXPECT_EQ(stateString(app, "recStopKey"), r.want) << r.json;
  }
}

TEST(SnipKeys, UnknownKeyNeverRejects) {
  App app;
  EXPECT_EQ(jsonEncode(kxSnipHotkey(app, true, "ctrl++")), R"({"ok":false,"error":"unknown key choice: ctrl++"})");
  // Through the real bridge, as the page calls it.
  const char* b = getenv("MQ_BIN_DIR");
  std::string bin = b ? std::string(b) + "/kxcall" : "";
  if (bin.empty() || access(bin.c_str(), X_OK) != 0) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  TempDir home;
  // Every folder variable points into the temporary home, so the run neither reads nor changes the
  // user's own settings.
  auto r = runProcess({.argv = {bin, "kxSnipHotkey", "true", "ctrl++"},
                       .env = {"HOME=" + home.path, "XDG_CONFIG_HOME=" + home.path + "/cfg",
                               "XDG_DATA_HOME=" + home.path + "/data", "XDG_RUNTIME_DIR=" + home.path},
                       .timeout = std::chrono::milliseconds(60000)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0) << r->errTail;
  EXPECT_EQ(trimSpace(r->out), R"({"ok":false,"error":"unknown key choice: ctrl++"})");
}

const char kChildEnv[] = "MQ_SNIPKEYS_DISPLAY_CHILD";

TEST(SnipKeysDesktop, UnderXvfb) {
  if (getenv(kChildEnv)) GTEST_SKIP() << "this is the child";
  testing::runOnOwnDisplay("640x480x24", false, "SnipKeysX.*", kChildEnv);
}

// Whether another connection can take the key (with no modifier): false once ours holds it.
bool othersCanGrab(KeySym sym, unsigned mods) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  // Static because Xlib takes a plain function pointer, and a lambda that captures a local cannot
  // become one. It is therefore set back to 0 on each call.
  static int refused;
  refused = 0;
  auto old = XSetErrorHandler([](Display*, XErrorEvent*) { return ++refused, 0; });
  XGrabKey(d, XKeysymToKeycode(d, sym), mods, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
  // A refused grab comes back as an error later on; the sync makes it arrive while the counting
  // handler is still installed.
  XSync(d, False);
  XSetErrorHandler(old);
  // Closing the connection also gives up a grab that succeeded, so the probe never keeps the key
  // from the next step.
  XCloseDisplay(d);
  return refused == 0;
}

MQ_CHILD_TEST(SnipKeysX, RegisteredAtStartFromState, kChildEnv) {
  TempDir t;
  App app;
  app.cfgDir = t.path;
  auto waitIdle = [] {
    // Registration runs on a worker, so the key is looked at only after the task count is down, or
    // after four seconds.
    for (int i = 0; i < 400 && tasksRunning() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  // Switched off: nothing is taken.
  ASSERT_TRUE(writeFile(t.path + "/state.json", R"({"snipGlobal":false,"snipKey":"pause"})"));
  startHotkeysFromState(app);
  waitIdle();
  EXPECT_TRUE(othersCanGrab(XK_Pause, 0));
  // A damaged file: nothing either.
  ASSERT_TRUE(writeFile(t.path + "/state.json", R"({"snipKey":7})"));
  startHotkeysFromState(app);
  waitIdle();
  // An empty key is Print Screen; names match without regard to case.
  ASSERT_TRUE(writeFile(t.path + "/state.json", R"({"SNIPKEY":""})"));
  startHotkeysFromState(app);
  waitIdle();
  EXPECT_FALSE(othersCanGrab(XK_Print, 0));
  // The page switches it: a new key frees the old one.
  EXPECT_EQ(jsonEncode(kxSnipHotkey(app, true, "pause")), R"({"ok":true})");
  EXPECT_TRUE(othersCanGrab(XK_Print, 0));
  EXPECT_FALSE(othersCanGrab(XK_Pause, 0));
  // Switching off does not look at the name: an unknown one is accepted and the held key is freed.
  EXPECT_EQ(jsonEncode(kxSnipHotkey(app, false, "whatever")), R"({"ok":true})");
  EXPECT_TRUE(othersCanGrab(XK_Pause, 0));
}

}  // namespace
}  // namespace mq
