/*
 * Checks start-up from the outside: how arguments become a CmdLine, the exact usage text, how
 * typed paths are split into existing and missing ones, and how the built program ends when
 * Chromium cannot start. The first tests call the functions in-process. The last one runs the real
 * executable under wrappers that stop Chromium, and judges it by exit status and standard error
 * alone. It is skipped where the program or Chromium is absent.
 */
#include "app/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/proc.h"
#include "platform/host_start_testutil.h"

namespace mq {
namespace {

// Each row is parsed afresh and every CmdLine field is compared, so a switch that sets a second
// flag by mistake fails too.
TEST(CommandLine, SwitchTable) {
  // Rows are filled by position: the six flags stand in the order declared here, which is not the
  // order of CmdLine's own members.
  struct Row {
    std::vector<std::string> args;
    bool help, quiet, newWindow, types, reg, unreg;
    std::string snip;
    std::vector<std::string> paths;
  };
  // Switches match in any letter case, with "-", "--", "/", "//" or no prefix. Order matters
  // around help: "-quiet -help" gives quiet and help, while "-help -quiet" gives help alone. A
  // bare "-snip" or an empty mode gives "last", a mode is lowercased, and the later of two wins.
  // What matches no switch, such as "-snipe" or "--", is kept as a path.
  const Row rows[] = {
      {{"HELP"}, true, false, false, false, false, false, "", {}},
      {{"--help"}, true, false, false, false, false, false, "", {}},
      {{"/?"}, true, false, false, false, false, false, "", {}},
      {{"-h", "-new"}, true, false, false, false, false, false, "", {}},
      {{"-quiet", "-help"}, true, true, false, false, false, false, "", {}},
      {{"-help", "-quiet"}, true, false, false, false, false, false, "", {}},
      {{"/Q", "-NEW", "types"}, false, true, true, true, false, false, "", {}},
      {{"-associate", "//filetypes"}, false, false, false, true, false, false, "", {}},
      {{"-register", "-unregister"}, false, false, false, false, true, true, "", {}},
      {{"-snip"}, false, false, false, false, false, false, "last", {}},
      {{"-snip=Rect"}, false, false, false, false, false, false, "rect", {}},
      {{"-snip="}, false, false, false, false, false, false, "last", {}},
      {{"-snip=full", "snip=window"}, false, false, false, false, false, false, "window", {}},
      {{"-snipe"}, false, false, false, false, false, false, "", {"-snipe"}},
      {{"-foo", "a.md", "--"}, false, false, false, false, false, false, "", {"-foo", "a.md", "--"}},
  };
  for (const auto& r : rows) {
    CmdLine c = parseCommandLine(r.args);
    SCOPED_TRACE(r.args.empty() ? "" : r.args[0]);
    EXPECT_EQ(c.help, r.help);
    EXPECT_EQ(c.quiet, r.quiet);
    EXPECT_EQ(c.newWindow, r.newWindow);
    EXPECT_EQ(c.showTypes, r.types);
    EXPECT_EQ(c.reg, r.reg);
    EXPECT_EQ(c.unreg, r.unreg);
    EXPECT_EQ(c.snip, r.snip);
    EXPECT_EQ(c.paths, r.paths);
  }
}

TEST(CommandLine, UsageText) {
  // Compared as a whole, so a new version number, a changed switch or a trailing newline must be
  // matched here.
  const std::string want =
      "Marrowquill 2.5.0\n"
      "\n"
      "marrowquill [file ...]          open files in tabs (or in the running window)\n"
      "marrowquill [folder]            open a folder in the sidebar\n"
      "marrowquill -new ...            force a new window\n"
      "marrowquill -snip[=mode]        take a screenshot (mode: rect, window, full, free, video)\n"
      "marrowquill -associate          choose which file types open with Marrowquill\n"
      "marrowquill -register           list Marrowquill under \"Open with\" for every type it shows\n"
      "marrowquill -unregister         remove it again\n"
      "marrowquill -quiet              with -register or -unregister: no message box\n"
      "\n"
      "Keys: Ctrl+O open, Ctrl+N new Markdown, Ctrl+E edit, Ctrl+S save,\n"
      "Ctrl+Shift+S save as, Ctrl+F find, Ctrl+Shift+F search folder,\n"
      "Ctrl+W or Ctrl+F4 close tab, Ctrl+Tab next tab, Ctrl+P print, Ctrl+B sidebar, Esc done.";
  EXPECT_EQ(usageText(), want);
}

TEST(CommandLine, AbsExistingKeepsOrderAndDuplicatesDropsMissing) {
  auto dir = makeTempDir("mq-abs");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(writeFile(*dir + "/a.md", "x"));
  ASSERT_TRUE(mkdirAll(*dir + "/sub"));
  // The working folder belongs to the whole process, so it is saved here and restored before the
  // results are compared and the folder is removed.
  char old[4096];
  ASSERT_TRUE(getcwd(old, sizeof old));
  ASSERT_EQ(chdir(dir->c_str()), 0);
  // "a.md" typed twice and once in absolute form gives three equal entries, and "./sub/" loses its
  // dot and its trailing slash.
  auto got = absExisting({"a.md", "missing.md", "-foo", "./sub/", *dir + "/a.md", "a.md"});
  // The missing ones, for the window to name; an unknown switch is none of them.
  auto missing = absMissing({"a.md", "missing.md", "-foo", "/no/such.md", "./sub/"});
  ASSERT_EQ(chdir(old), 0);
  std::vector<std::string> want = {*dir + "/a.md", *dir + "/sub", *dir + "/a.md", *dir + "/a.md"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(missing, (std::vector<std::string>{*dir + "/missing.md", "/no/such.md"}));
  removeAll(*dir);
}

// Where Chromium cannot start, the window's start says why in the program's words and ends: its
// sandbox, where user namespaces are refused (never "--no-sandbox" for a user who is not root), and
// its memory, under a limit of address space.
TEST(WindowStart, ChromiumThatCannotStartIsToldForWhatItIs) {
  const char* bin = std::getenv("MQ_BIN_DIR");
  const std::string exe = bin ? std::string(bin) + "/marrowquill" : "";
  if (exe.empty() || !isRunnable(exe)) GTEST_SKIP() << "the program is not built (MQ_BIN_DIR/marrowquill)";
  if (findOnPath("chromium").empty()) GTEST_SKIP() << "chromium is not installed";
  auto home = makeTempDir("mq-window-start-");
  ASSERT_TRUE(home);
  for (const auto& r : testing::chromiumCannotStartWays()) {
    SCOPED_TRACE(r.what);
    // An empty wrapper skips only this way of failing; the remaining ones still run.
    if (r.wrap.empty()) {
      std::cerr << r.what << ": not tried, its wrapper is not installed\n";
      continue;
    }
    ProcSpec spec;
    spec.argv = r.wrap;
    // The wrapper's own command comes first and the program follows as its arguments, so the
    // restriction is in place before the program starts.
    spec.argv.insert(spec.argv.end(), {exe, "-new"});
    spec.onlyGivenEnv = true;
    // Home and the XDG folders all lie in the temporary folder, which keeps the run away from the
    // user's own settings.
    spec.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + *home, "XDG_DATA_HOME=" + *home + "/data",
                "XDG_CONFIG_HOME=" + *home + "/cfg", "XDG_CACHE_HOME=" + *home + "/cache", "XDG_RUNTIME_DIR=" + *home,
                "MARROWQUILL_HEADLESS=1"};
    std::string err;
    // Output is gathered piece by piece, so a message split between two reads is still found
    // whole.
    spec.onErr = [&](std::string_view b) { err += b; };
    spec.timeout = std::chrono::seconds(180);
    auto res = runProcess(spec);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_FALSE(res->timedOut);
    // The status fatal() ends with.
    EXPECT_EQ(res->status, 1) << err;
    EXPECT_NE(err.find(std::string("Marrowquill could not start Chromium.\n\n") + r.says), std::string::npos) << err;
    // The cause itself must be reported, not a wait that ran out.
    EXPECT_EQ(err.find("did not start in time"), std::string::npos) << err;
  }
  (void)removeAll(*home);
}

}  // namespace
}  // namespace mq
