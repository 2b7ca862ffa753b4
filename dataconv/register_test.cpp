#include "dataconv/register.h"

#include <gtest/gtest.h>

#include "convert/core/converter.h"
#include "dataconv/dispatch.h"

namespace mq {
namespace {

TEST(DataRegistration, AllPairsThenSheetFolders) {
  struct want {
    const char* from;
    const char* to;
    int cost;
    const char* label;
  };
  const want pairs[] = {
      {"csv", "tsv", 1, "lossless"},
      {"csv", "xlsx", 2, "lossless, numbers detected"},
      {"csv", "ods", 2, "lossless, numbers detected"},
      {"csv", "html", 2, "lossless"},
      {"csv", "md", 2, "lossless"},
      {"csv", "json", 3, "types inferred"},
      {"csv", "ndjson", 3, "types inferred"},
      {"csv", "yaml", 3, "types inferred"},
      {"csv", "toml", 3, "types inferred"},
      {"csv", "xml", 3, "types inferred"},
      {"csv", "ini", 3, "types inferred, structure flattened"},
      {"csv", "sql", 2, "types guessed"},
      {"csv", "txt", 2, "text only"},
      {"tsv", "csv", 1, "lossless"},
      {"tsv", "xlsx", 2, "lossless, numbers detected"},
      {"tsv", "ods", 2, "lossless, numbers detected"},
      {"tsv", "html", 2, "lossless"},
      {"tsv", "md", 2, "lossless"},
      {"tsv", "json", 3, "types inferred"},
      {"tsv", "ndjson", 3, "types inferred"},
      {"tsv", "yaml", 3, "types inferred"},
      {"tsv", "toml", 3, "types inferred"},
      {"tsv", "xml", 3, "types inferred"},
      {"tsv", "ini", 3, "types inferred, structure flattened"},
      {"tsv", "sql", 2, "types guessed"},
      {"tsv", "txt", 2, "text only"},
      {"xlsx", "csv", 2, "first sheet only"},
      {"xlsx", "tsv", 2, "first sheet only"},
      {"xlsx", "ods", 2, "lossless, numbers detected"},
      {"xlsx", "html", 2, "lossless"},
      {"xlsx", "md", 2, "lossless"},
      {"xlsx", "json", 3, "types inferred, sheets kept as keys"},
      {"xlsx", "ndjson", 3, "types inferred, sheets kept as keys"},
      {"xlsx", "yaml", 3, "types inferred, sheets kept as keys"},
      {"xlsx", "toml", 3, "types inferred, sheets kept as keys"},
      {"xlsx", "xml", 3, "types inferred, sheets kept as keys"},
      {"xlsx", "ini", 3, "types inferred, structure flattened"},
      {"xlsx", "sql", 2, "types guessed"},
      {"xlsx", "txt", 2, "text only, first sheet only"},
      {"ods", "csv", 2, "first sheet only"},
      {"ods", "tsv", 2, "first sheet only"},
      {"ods", "xlsx", 2, "lossless, numbers detected"},
      {"ods", "html", 2, "lossless"},
      {"ods", "md", 2, "lossless"},
      {"ods", "json", 3, "types inferred, sheets kept as keys"},
      {"ods", "ndjson", 3, "types inferred, sheets kept as keys"},
      {"ods", "yaml", 3, "types inferred, sheets kept as keys"},
      {"ods", "toml", 3, "types inferred, sheets kept as keys"},
      {"ods", "xml", 3, "types inferred, sheets kept as keys"},
      {"ods", "ini", 3, "types inferred, structure flattened"},
      {"ods", "sql", 2, "types guessed"},
      {"ods", "txt", 2, "text only, first sheet only"},
      {"html", "csv", 2, "first sheet only"},
      {"html", "tsv", 2, "first sheet only"},
      {"html", "xlsx", 2, "lossless, numbers detected"},
      {"html", "ods", 2, "lossless, numbers detected"},
      {"html", "json", 3, "types inferred, sheets kept as keys"},
      {"html", "ndjson", 3, "types inferred, sheets kept as keys"},
      {"html", "yaml", 3, "types inferred, sheets kept as keys"},
      {"html", "toml", 3, "types inferred, sheets kept as keys"},
      {"html", "xml", 3, "types inferred, sheets kept as keys"},
      {"html", "ini", 3, "types inferred, structure flattened"},
      {"html", "sql", 2, "types guessed"},
      {"md", "csv", 2, "first sheet only"},
      {"md", "tsv", 2, "first sheet only"},
      {"md", "xlsx", 2, "lossless, numbers detected"},
      {"md", "ods", 2, "lossless, numbers detected"},
      {"md", "json", 3, "types inferred, sheets kept as keys"},
      {"md", "ndjson", 3, "types inferred, sheets kept as keys"},
      {"md", "yaml", 3, "types inferred, sheets kept as keys"},
      {"md", "toml", 3, "types inferred, sheets kept as keys"},
      {"md", "xml", 3, "types inferred, sheets kept as keys"},
      {"md", "ini", 3, "types inferred, structure flattened"},
      {"md", "sql", 2, "types guessed"},
      {"json", "csv", 3, "structure flattened, first sheet only"},
      {"json", "tsv", 3, "structure flattened, first sheet only"},
      {"json", "xlsx", 3, "structure flattened"},
      {"json", "ods", 3, "structure flattened"},
      {"json", "html", 3, "structure flattened"},
      {"json", "md", 3, "structure flattened"},
      {"json", "ndjson", 2, "lossless"},
      {"json", "yaml", 2, "lossless"},
      {"json", "toml", 2, "nulls dropped"},
      {"json", "xml", 2, "types lost"},
      {"json", "ini", 2, "structure flattened"},
      {"json", "sql", 3, "structure flattened, types guessed"},
      {"json", "txt", 3, "text only"},
      {"ndjson", "csv", 3, "structure flattened, first sheet only"},
      {"ndjson", "tsv", 3, "structure flattened, first sheet only"},
      {"ndjson", "xlsx", 3, "structure flattened"},
      {"ndjson", "ods", 3, "structure flattened"},
      {"ndjson", "html", 3, "structure flattened"},
      {"ndjson", "md", 3, "structure flattened"},
      {"ndjson", "json", 2, "lossless"},
      {"ndjson", "yaml", 2, "lossless"},
      {"ndjson", "toml", 2, "nulls dropped"},
      {"ndjson", "xml", 2, "types lost"},
      {"ndjson", "ini", 2, "structure flattened"},
      {"ndjson", "sql", 3, "structure flattened, types guessed"},
      {"ndjson", "txt", 3, "text only"},
      {"yaml", "csv", 3, "structure flattened, first sheet only"},
      {"yaml", "tsv", 3, "structure flattened, first sheet only"},
      {"yaml", "xlsx", 3, "structure flattened"},
      {"yaml", "ods", 3, "structure flattened"},
      {"yaml", "html", 3, "structure flattened"},
      {"yaml", "md", 3, "structure flattened"},
      {"yaml", "json", 2, "lossless"},
      {"yaml", "ndjson", 2, "lossless"},
      {"yaml", "toml", 2, "nulls dropped"},
      {"yaml", "xml", 2, "types lost"},
      {"yaml", "ini", 2, "structure flattened"},
      {"yaml", "sql", 3, "structure flattened, types guessed"},
      {"yaml", "txt", 3, "text only"},
      {"toml", "csv", 3, "structure flattened, first sheet only"},
      {"toml", "tsv", 3, "structure flattened, first sheet only"},
      {"toml", "xlsx", 3, "structure flattened"},
      {"toml", "ods", 3, "structure flattened"},
      {"toml", "html", 3, "structure flattened"},
      {"toml", "md", 3, "structure flattened"},
      {"toml", "json", 2, "lossless"},
      {"toml", "ndjson", 2, "lossless"},
      {"toml", "yaml", 2, "lossless"},
      {"toml", "xml", 2, "types lost"},
      {"toml", "ini", 2, "structure flattened"},
      {"toml", "sql", 3, "structure flattened, types guessed"},
      {"toml", "txt", 3, "text only"},
      {"xml", "csv", 3, "structure flattened, first sheet only"},
      {"xml", "tsv", 3, "structure flattened, first sheet only"},
      {"xml", "xlsx", 3, "structure flattened"},
      {"xml", "ods", 3, "structure flattened"},
      {"xml", "html", 3, "structure flattened"},
      {"xml", "md", 3, "structure flattened"},
      {"xml", "json", 2, "types inferred"},
      {"xml", "ndjson", 2, "types inferred"},
      {"xml", "yaml", 2, "types inferred"},
      {"xml", "toml", 2, "types inferred"},
      {"xml", "ini", 2, "types inferred"},
      {"xml", "sql", 3, "structure flattened, types guessed"},
      {"xml", "txt", 3, "text only"},
      {"ini", "csv", 3, "structure flattened, first sheet only"},
      {"ini", "tsv", 3, "structure flattened, first sheet only"},
      {"ini", "xlsx", 3, "structure flattened"},
      {"ini", "ods", 3, "structure flattened"},
      {"ini", "html", 3, "structure flattened"},
      {"ini", "md", 3, "structure flattened"},
      {"ini", "json", 2, "types inferred"},
      {"ini", "ndjson", 2, "types inferred"},
      {"ini", "yaml", 2, "types inferred"},
      {"ini", "toml", 2, "nulls dropped"},
      {"ini", "xml", 2, "types lost"},
      {"ini", "sql", 3, "structure flattened, types guessed"},
      {"ini", "txt", 3, "text only"},
  };
  registry().clearForTest();
  registerDataConverters();
  registry().withRecords([&](const std::vector<converter>& recs) {
    ASSERT_EQ(recs.size(), std::size(pairs) + 1);
    for (size_t i = 0; i < std::size(pairs); ++i) {
      const converter& r = recs[i];
      ASSERT_EQ(r.From, std::vector<std::string>{pairs[i].from}) << i;
      EXPECT_EQ(r.To, pairs[i].to) << i;
      EXPECT_EQ(r.Cost, pairs[i].cost) << r.From[0] << ">" << r.To;
      EXPECT_EQ(r.Label, pairs[i].label) << r.From[0] << ">" << r.To;
      EXPECT_EQ(r.Engine, "builtin");
      EXPECT_FALSE(r.Multi);
    }
    const converter& csvs = recs.back();
    EXPECT_EQ(csvs.From, (std::vector<std::string>{"xlsx", "ods", "html", "md"}));
    EXPECT_EQ(csvs.To, "csvs");
    EXPECT_EQ(csvs.Cost, 2);
    EXPECT_EQ(csvs.Label, "all sheets as CSV files");
    EXPECT_TRUE(csvs.Multi);
    EXPECT_EQ(csvs.Engine, "builtin");
  });
  registry().clearForTest();
}

}  // namespace
}  // namespace mq
