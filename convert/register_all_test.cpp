#include "convert/register_all.h"

#include <gtest/gtest.h>

#include "convert/chain.h"
#include "convert/core/converter.h"

namespace mq {
namespace {

TEST(RegisterAll, FillsTheTablesOnce) {
  registry().clearForTest();
  registerAllConverters();
  size_t n = registry().size();
  registerAllConverters();  // a second call adds nothing
  EXPECT_EQ(registry().size(), n);

  EXPECT_EQ(engineChecks().count("edge"), 1u);
  // The archive step's aliases are in place for every later step.
  EXPECT_EQ(normExt("SSA"), "ass");
  EXPECT_EQ(normExt("dfxp"), "ttml");
  EXPECT_EQ(normExt(".tbz2"), "bz2");
  EXPECT_TRUE(isMediaExt("mp4"));
  EXPECT_TRUE(isMediaExt("mpg"));
  EXPECT_FALSE(isMediaExt("gif"));

  // The data tables register first: they lead every tie.
  if (n > 0)
    registry().withRecords([](const std::vector<converter>& r) {
      EXPECT_EQ(r.front().From.front(), "csv");
      return 0;
    });
  registry().clearForTest();
}

}  // namespace
}  // namespace mq
