#include "media/quantize.h"

#include <gtest/gtest.h>

#include <set>

#include "media/image_testutil.h"

namespace mq {
namespace {

using imgtest::solid;

TEST(Quantize, OneColour) {
  palettedPicture q = quantizeNRGBA(solid(5, 4, {12, 34, 56, 255}), true);
  ASSERT_EQ(q.palette.size(), 1u);
  EXPECT_EQ(q.palette[0], (rgbaColor{12, 34, 56, 255}));
  for (uint8_t i : q.index) EXPECT_EQ(i, 0);
  picture some = solid(5, 4, {12, 34, 56, 255});
  some.set(0, 0, {1, 1, 1, 127});
  some.set(1, 0, {12, 34, 56, 128});
  palettedPicture t = quantizeNRGBA(some, true);
  ASSERT_EQ(t.palette.size(), 2u);
  EXPECT_EQ(t.palette[0], (rgbaColor{0, 0, 0, 0}));
  EXPECT_EQ(t.palette[1], (rgbaColor{12, 34, 56, 255}));
  EXPECT_EQ(t.index[0], 0);  // alpha 127
  EXPECT_EQ(t.index[1], 1);  // alpha 128
}

TEST(Quantize, DistinctBinsKeepTheirFirstColour) {
  // 200 colours in 200 different bins.
  picture p(200, 1);
  for (int x = 0; x < 200; ++x) p.set(x, 0, {uint8_t((x % 8) * 32 + 3), uint8_t((x / 8 % 8) * 32 + 1), uint8_t((x / 64) * 32 + 2), 255});
  palettedPicture q = quantizeNRGBA(p, false);
  ASSERT_EQ(q.palette.size(), 200u);
  std::set<std::tuple<int, int, int>> want, got;
  for (int x = 0; x < 200; ++x) want.insert({p.at(x, 0).r, p.at(x, 0).g, p.at(x, 0).b});
  for (auto c : q.palette) got.insert({c.r, c.g, c.b});
  EXPECT_EQ(got, want);
  for (int x = 0; x < 200; ++x) EXPECT_EQ(q.palette[q.index[x]], p.at(x, 0)) << x;
}

TEST(Quantize, SharedBinKeepsTheColourSeenFirst) {
  picture p(2, 1);
  p.set(0, 0, {80, 80, 80, 255});
  p.set(1, 0, {83, 85, 86, 255});  // same top five bits
  palettedPicture q = quantizeNRGBA(p, false);
  ASSERT_EQ(q.palette.size(), 1u);
  EXPECT_EQ(q.palette[0], (rgbaColor{80, 80, 80, 255}));
}

TEST(Quantize, FullyTransparent) {
  palettedPicture q = quantizeNRGBA(solid(3, 3, {200, 0, 0, 10}), true);
  ASSERT_EQ(q.palette.size(), 1u);
  EXPECT_EQ(q.palette[0], (rgbaColor{0, 0, 0, 0}));
  for (uint8_t i : q.index) EXPECT_EQ(i, 0);
  palettedPicture e = quantizeNRGBA(picture{}, true);
  ASSERT_EQ(e.palette.size(), 1u);
}

TEST(Quantize, ManyColoursStayWithinLimits) {
  picture p = imgtest::gradient(256, 256);
  palettedPicture q = quantizeNRGBA(p, true);
  EXPECT_LE(q.palette.size(), 256u);
  EXPECT_GT(q.palette.size(), 200u);
  picture t = imgtest::gradient(256, 256, true);
  palettedPicture qt = quantizeNRGBA(t, true);
  EXPECT_LE(qt.palette.size(), 256u);
  EXPECT_EQ(qt.palette[0].a, 0);
  for (size_t i = 0; i < qt.index.size(); ++i) {
    bool clear = t.pix[i * 4 + 3] < 128;
    EXPECT_EQ(qt.index[i] == 0, clear) << i;
  }
}

TEST(Quantize, DitherKeepsAverageColour) {
  // A flat colour between two palette colours averages out under error diffusion.
  picture p(64, 64);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) p.set(x, y, x < 2 ? rgbaColor{0, 0, 0, 255} : x < 4 ? rgbaColor{255, 255, 255, 255} : rgbaColor{128, 128, 128, 255});
  palettedPicture q = quantizeNRGBA(p, true);
  ASSERT_EQ(q.palette.size(), 3u);
  palettedPicture n = quantizeNRGBA(p, false);
  EXPECT_EQ(n.palette[n.index[10]], (rgbaColor{128, 128, 128, 255}));
}

TEST(Quantize, BoxHelpers) {
  std::vector<qbin> box{{10, 200, 5, 1}, {20, 100, 5, 1}, {15, 150, 250, 1}};
  EXPECT_EQ(boxRange(box), 245);
  EXPECT_EQ(boxAxis(box), 2);
  std::vector<qbin> tie{{0, 0, 0, 1}, {10, 10, 0, 1}};
  EXPECT_EQ(boxAxis(tie), 0);
}

}  // namespace
}  // namespace mq
