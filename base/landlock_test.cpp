/*
 * Runs real programs under a ruleset and checks what the kernel let them do. Each test builds a
 * temporary tree, allows the system folders and some of its own, and passes the limits to
 * runProcess. The program notes each outcome in the out folder, the one place of the tree it may
 * write files, and the test, itself unrestricted, reads the notes afterwards. Both need ABI 3, the
 * first that can refuse truncation.
 */
#include "base/landlock.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"

namespace mq {
namespace {

struct tmpDir {
  std::string path;
  tmpDir() { path = makeTempDir("mq-landlock-test-").value(); }
  // Runs also when a failed ASSERT leaves the test early.
  ~tmpDir() { (void)removeAll(path); }
  std::string operator/(const std::string& n) const { return path + "/" + n; }
};

// A ruleset holds whatever runs under it, after exec too: what no rule allows is refused.
TEST(Landlock, RulesHoldAcrossExec) {
  if (landlockAbi() < 3) GTEST_SKIP() << "no Landlock of version 3 here";
  tmpDir d;
  ASSERT_TRUE(writeFile(d / "allowed/a.txt", "readable"));
  ASSERT_TRUE(writeFile(d / "other/b.txt", "not for it"));
  ASSERT_TRUE(mkdirAll(d / "out"));
  auto rules = landlockRules::start(3);
  ASSERT_TRUE(rules) << rules.error().text();
  for (const char* sys : {"/usr", "/etc"}) ASSERT_TRUE(rules->allowRead(sys, true));
  for (const char* top : {"/bin", "/lib", "/lib64"})
    if (isDir(top)) {
      // Where /bin is a link to /usr/bin this repeats what /usr already allows; where it is a
      // folder of its own, the shell and its libraries need this rule.
      ASSERT_TRUE(rules->allowRead(realPath(top), true));
    }
  ASSERT_TRUE(rules->allowDevice("/dev/null"));
  ASSERT_TRUE(rules->allowRead(d / "allowed", false));
  ASSERT_TRUE(rules->allowWrite(d / "out"));
  ProcSpec spec;
  // Each step that is refused falls through to an echo of "no" into its own file. The braces are
  // there because the shell itself reports a redirection it cannot open, and that message has to
  // be silenced from outside the command. The nested shell tries the forbidden file again after
  // another exec.
  spec.argv = {"/bin/sh", "-c",
               sfmt("cat %s > %s/a; cat %s > %s/b 2>/dev/null || echo no > %s/b; "
                    "{ echo x > %s; } 2>/dev/null || echo no > %s/w; { true > %s; } 2>/dev/null || echo no > %s/t; "
                    "/bin/sh -c 'cat %s' > %s/nested 2>/dev/null || echo no > %s/nested",
                    d / "allowed/a.txt", d / "out", d / "other/b.txt", d / "out", d / "out", d / "allowed/new.txt",
                    d / "out", d / "allowed/a.txt", d / "out", d / "other/b.txt", d / "out", d / "out")};
  // Taken after the last rule, since it empties the ruleset object.
  spec.limits = rules->limits(false, false);
  auto r = runProcess(spec);
  ASSERT_TRUE(r) << r.error().text();
  // Refusals do not show here: the echo after the last failed step succeeds, so the script ends
  // with 0.
  EXPECT_EQ(r->status, 0) << r->errTail;
  EXPECT_EQ(readFile(d / "out/a").value_or(""), "readable");
  EXPECT_EQ(readFile(d / "out/b").value_or(""), "no\n");
  EXPECT_EQ(readFile(d / "out/w").value_or(""), "no\n");
  EXPECT_EQ(readFile(d / "out/t").value_or(""), "no\n");
  EXPECT_EQ(readFile(d / "out/nested").value_or(""), "no\n");
  // Unchanged text shows that the redirection of "true" did not empty the file.
  EXPECT_EQ(readFile(d / "allowed/a.txt").value_or(""), "readable");
  EXPECT_FALSE(pathExists(d / "allowed/new.txt"));
}

// A folder where it may make sockets and take its entries away, and nothing else: no file there is
// read, written or made.
TEST(Landlock, SocketsOnlyFolder) {
  if (landlockAbi() < 3) GTEST_SKIP() << "no Landlock of version 3 here";
  if (!isRunnable("/usr/bin/python3")) GTEST_SKIP() << "python3 is missing";
  tmpDir d;
  ASSERT_TRUE(writeFile(d / "tmp/theirs.txt", "someone else's"));
  ASSERT_TRUE(mkdirAll(d / "out"));
  auto rules = landlockRules::start(3);
  ASSERT_TRUE(rules) << rules.error().text();
  for (const char* sys : {"/usr", "/etc"}) ASSERT_TRUE(rules->allowRead(sys, true));
  for (const char* top : {"/bin", "/lib", "/lib64"})
    if (isDir(top)) {
      ASSERT_TRUE(rules->allowRead(realPath(top), true));
    }
  ASSERT_TRUE(rules->allowDevice("/dev/null"));
  // The only rule that covers tmp, so whatever else is tried there must fail.
  ASSERT_TRUE(rules->allowSockets(d / "tmp"));
  ASSERT_TRUE(rules->allowWrite(d / "out"));
  ProcSpec spec;
  // A refused call raises PermissionError, which is an OSError, and so counts as "no". The order
  // matters: bind creates the socket that the last call unlinks. Opening with 'a' tries writing to
  // an existing file without truncating it, apart from creating one with 'w'.
  spec.argv = {"/usr/bin/python3", "-c",
               sfmt("import socket, os\n"
                    "def can(f):\n"
                    "  try: f(); return 'yes'\n"
                    "  except OSError: return 'no'\n"
                    "t, o = %q, %q\n"
                    "s = socket.socket(socket.AF_UNIX)\n"
                    "r = [can(lambda: s.bind(t + '/sock')), can(lambda: open(t + '/theirs.txt').read()),\n"
                    "     can(lambda: open(t + '/new.txt', 'w')), can(lambda: open(t + '/theirs.txt', 'a')),\n"
                    "     can(lambda: os.unlink(t + '/sock'))]\n"
                    "open(o + '/r', 'w').write(' '.join(r))\n",
                    d / "tmp", d / "out")};
  spec.limits = rules->limits(false, false);
  auto r = runProcess(spec);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 0) << r->errTail;
  // In order: bind, read, create, append, unlink.
  EXPECT_EQ(readFile(d / "out/r").value_or(""), "yes no no no yes");
  EXPECT_EQ(readFile(d / "tmp/theirs.txt").value_or(""), "someone else's");
  EXPECT_FALSE(pathExists(d / "tmp/new.txt"));
}

}  // namespace
}  // namespace mq
