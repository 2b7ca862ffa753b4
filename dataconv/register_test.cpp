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
  // Every pair whose reader and writer exist, sources then targets in list order.
  std::vector<std::string> want;
  std::vector<std::string_view> fs(dataTableFormats);
  fs.insert(fs.end(), dataTreeFormats.begin(), dataTreeFormats.end());
  std::vector<std::string_view> ts(fs);
  ts.push_back("sql");
  ts.push_back("txt");
  for (auto s : fs)
    for (auto t : ts)
      if (!dataSkipPair(s, t) && dataCanRead(s) && dataCanWrite(t)) want.push_back(std::string(s) + ">" + std::string(t));
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace mq
