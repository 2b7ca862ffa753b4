/*
 * Checks that the committed entity table is byte for byte what the generator prints, and that
 * cp1252High gives the right characters at sample bytes. The table test needs python3 and the
 * source directory, and is skipped without them.
 */
#include "docmodel/html_entities.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/file.h"
#include "base/proc.h"

namespace mq {
namespace {

// The committed table is what the generator writes from python3's list.
TEST(HtmlEntities, TableMatchesGenerator) {
  const char* src = std::getenv("MQ_SOURCE_DIR");
  if (!src) GTEST_SKIP() << "MQ_SOURCE_DIR is not set (run through ctest)";
  if (findOnPath("python3").empty()) GTEST_SKIP() << "python3 is not installed";
  ProcSpec spec;
  spec.argv = {"python3", std::string(src) + "/tools/gen_entities.py"};
  auto r = runProcess(spec);
  ASSERT_TRUE(r && r->status == 0) << (r ? r->errTail : r.error().text());
  auto committed = readFile(std::string(src) + "/docmodel/html_entities.inc");
  ASSERT_TRUE(committed);
  // Compared inside EXPECT_TRUE so that a mismatch does not print both tables.
  EXPECT_TRUE(r->out == *committed) << "docmodel/html_entities.inc is stale: run tools/gen_entities.py";
}

// Both ends of the table, and one byte that maps to itself.
TEST(HtmlEntities, Cp1252High) {
  EXPECT_EQ(cp1252High(0x80), U'\u20AC');
  EXPECT_EQ(cp1252High(0x8D), U'\u008D');
  EXPECT_EQ(cp1252High(0x9F), U'\u0178');
}

}  // namespace
}  // namespace mq
