#include "dataconv/register.h"

#include <gtest/gtest.h>

#include "convert/core/converter.h"
#include "dataconv/dispatch.h"

namespace mq {
namespace {

TEST(DataRegistration, BuiltPairsInTableOrder) {
  registry().clearForTest();
  registerDataConverters();
  std::vector<std::string> got;
  registry().withRecords([&](const std::vector<converter>& recs) {
    for (auto& r : recs) {
      ASSERT_EQ(r.From.size(), 1u);
      EXPECT_EQ(r.Engine, "builtin");
      EXPECT_FALSE(r.Multi);
      EXPECT_EQ(r.Cost, dataCost(r.From[0], r.To));
      EXPECT_EQ(r.Label, dataLabel(r.From[0], r.To));
      got.push_back(r.From[0] + ">" + r.To);
    }
  });
  registry().clearForTest();
  EXPECT_EQ(got, (std::vector<std::string>{"csv>tsv", "csv>json", "csv>ndjson", "tsv>csv", "tsv>json", "tsv>ndjson",
                                           "json>csv", "json>tsv", "json>ndjson", "ndjson>csv", "ndjson>tsv",
                                           "ndjson>json"}));
}

}  // namespace
}  // namespace mq
