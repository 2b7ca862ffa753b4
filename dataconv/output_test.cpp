/*
 * Drives outFile directly to check cancellation, the mix of buffered and direct writes, and a
 * failed open.
 */
#include "dataconv/output.h"

#include <gtest/gtest.h>

#include "convcore/converter.h"
#include "dataconv/testkit.h"

namespace mq {
namespace {

TEST(OutFile, CancelledOutputStopsAfter64MiB) {
  // Very wide rows reach no row count: the output notices the cancellation by the bytes written.
  convCtx ctx;
  ctx.Ctx = newCancel();
  ctx.Ctx->cancel();
  outFile f;
  ASSERT_TRUE(f.open("/dev/null", &ctx).has_value());
  std::string mib(1u << 20, 'w');
  int puts = 0;
  while (f.ok() && puts < 100) {
    f.put(mib);
    ++puts;
  }
  // Each 1 MiB piece bypasses the buffer. The 64th brings the total to 64 MiB, where the
  // cancellation is first looked at, so the loop ends there.
  EXPECT_GE(puts, 64);
  EXPECT_LE(puts, 65);
  auto st = f.close();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "cancelled");
}

class OutFileRun : public testkit::DataTest {};

TEST_F(OutFileRun, WritesLargeAndSmallPieces) {
  std::string p = path("o.txt");
  outFile f;
  ASSERT_TRUE(f.open(p, nullptr).has_value());
  // Larger than the 65,536-byte buffer: the a before it must be flushed first, and the c after it
  // waits for close().
  std::string big(200000, 'b');
  f.put('a');
  f.put(big);
  f.put("c");
  ASSERT_TRUE(f.close().has_value());
  EXPECT_EQ(get(p), "a" + big + "c");
}

TEST_F(OutFileRun, MissingFolderIsThePlatformsError) {
  outFile f;
  auto st = f.open(path("no/such/dir/o.txt"), nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text().find("No such file or directory"), std::string::npos) << st.error().text();
}

}  // namespace
}  // namespace mq
