/*
 * Checks the common and archive lists against normExt, and pins their sizes and a few positions.
 */
#include "convcore/file_kinds.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "convcore/converter.h"

namespace mq {
namespace {

TEST(FileKinds, ListsAreDistinctAndInTheirOneForm) {
  // One set serves both lists, so a kind named in both fails as well.
  std::set<std::string_view> seen;
  for (auto list : {commonFileExts(), archiveExts()})
    for (std::string_view e : list) {
      EXPECT_EQ(normExt(e), e);
      EXPECT_TRUE(seen.insert(e).second) << e;
    }
  EXPECT_EQ(commonFileExts().size(), 54u);
  EXPECT_EQ(commonFileExts().front(), "txt");
  EXPECT_EQ(commonFileExts().back(), "ics");
  ASSERT_EQ(archiveExts().size(), 8u);
  EXPECT_EQ(archiveExts()[2], "tar.gz");
}

}  // namespace
}  // namespace mq
