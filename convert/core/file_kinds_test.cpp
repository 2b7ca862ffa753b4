#include "convert/core/file_kinds.h"

#include <gtest/gtest.h>

#include <set>

#include "convert/core/converter.h"

namespace mq {
namespace {

// The lists are registry source lists: each entry must already be in its one normalised form and
// appear once, or a registration would silently read a different format.
TEST(FileKinds, ListsAreNormalisedAndDistinct) {
  for (auto list : {archiveExts(), commonFileExts()}) {
    std::set<std::string> seen;
    for (const auto& e : list) {
      EXPECT_EQ(normExt(e), e);
      EXPECT_TRUE(seen.insert(e).second) << e;
    }
  }
  ASSERT_EQ(archiveExts().size(), 8u);
  ASSERT_EQ(commonFileExts().size(), 54u);
  EXPECT_EQ(archiveExts()[2], "tar.gz");
  EXPECT_EQ(commonFileExts().front(), "txt");
  EXPECT_EQ(commonFileExts()[26], "epub");
  EXPECT_EQ(commonFileExts().back(), "ics");
}

}  // namespace
}  // namespace mq
