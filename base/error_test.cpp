/*
 * Pins the wording of system errors and shows how an error is matched against the chain of causes
 * it wraps.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace mq {
namespace {

TEST(Error, SystemSentences) {
  EXPECT_EQ(sysError("write /x/y.md", ENOSPC).text(), "write /x/y.md: No space left on device");
  EXPECT_EQ(sysError("open /x", ENOENT).text(), "open /x: No such file or directory");
  EXPECT_EQ(errnoText(EACCES), "Permission denied");
  EXPECT_FALSE(errnoText(99999).empty());
}

TEST(Error, IsWalksTheCauses) {
  Error root("root cause");
  Error mid("mid: root cause", root);
  Error top("top: mid: root cause", mid);
  EXPECT_TRUE(top.is(root));
  EXPECT_TRUE(top.is(mid));
  // A separately built error with the same text matches; "root", only part of a text, does not.
  EXPECT_TRUE(top.is(Error("top: mid: root cause")));
  EXPECT_FALSE(root.is(top));
  EXPECT_FALSE(top.is(Error("root")));
  EXPECT_TRUE(Error().empty());
}

}  // namespace
}  // namespace mq
