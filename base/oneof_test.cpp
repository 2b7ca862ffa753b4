/*
 * Checks that a name matches only as a whole, at compile time and at run time.
 */
#include "base/oneof.h"

#include <gtest/gtest.h>

namespace mq {
namespace {

TEST(OneOf, WholeNamesByTheirCase) {
  static constexpr std::string_view kNames[] = {"docx", "odt", ""};
  static_assert(isOneOf(kNames, "odt"));
  EXPECT_TRUE(isOneOf(kNames, "docx"));
  // The empty name matches only because the table lists it.
  EXPECT_TRUE(isOneOf(kNames, ""));
  for (std::string_view no : {"doc", "docxx", "ODT", " odt"}) EXPECT_FALSE(isOneOf(kNames, no)) << no;
}

}  // namespace
}  // namespace mq
