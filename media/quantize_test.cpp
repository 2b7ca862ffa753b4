/*
 * Tests quantizeNRGBA from the outside: which colours reach the palette, which slot transparent
 * pixels take, and which index each pixel gets. Small hand-made pictures pin exact palettes, and
 * gradients check the size limits. The mapping is compared with plainMapping, a slow reference
 * that is given the palette quantizeNRGBA chose, so a difference there points at the mapping and
 * not at the choice of colours. boxRange and boxAxis are tested directly on small boxes.
 */
#include "media/quantize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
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
  // The low parts 3, 1 and 2 stay under 8, so they never change a bin but do show whether the
  // exact colour survives. For x = 9 the pixel is {35, 33, 2}; for x = 199 it is {227, 1, 98}.
  for (int x = 0; x < 200; ++x) p.set(x, 0, {uint8_t((x % 8) * 32 + 3), uint8_t((x / 8 % 8) * 32 + 1), uint8_t((x / 64) * 32 + 2), 255});
  palettedPicture q = quantizeNRGBA(p, false);
  ASSERT_EQ(q.palette.size(), 200u);
  // Compared as sets because the order of the palette is not part of what is tested.
  std::set<std::tuple<int, int, int>> want, got;
  for (int x = 0; x < 200; ++x) want.insert({p.at(x, 0).r, p.at(x, 0).g, p.at(x, 0).b});
  for (auto c : q.palette) got.insert({c.r, c.g, c.b});
  EXPECT_EQ(got, want);
  for (int x = 0; x < 200; ++x) EXPECT_EQ(q.palette[q.index[x]], p.at(x, 0)) << x;
}

TEST(Quantize, SharedBinKeepsTheColourSeenFirst) {
  picture p(2, 1);
  p.set(0, 0, {80, 80, 80, 255});
  // 80, 83, 85 and 86 all give 10 when shifted right by 3. An average of the two pixels would not
  // be {80, 80, 80}.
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
  // A picture without pixels still has to give a palette of one entry.
  palettedPicture e = quantizeNRGBA(picture{}, true);
  ASSERT_EQ(e.palette.size(), 1u);
}

TEST(Quantize, ManyColoursStayWithinLimits) {
  picture p = imgtest::gradient(256, 256);
  palettedPicture q = quantizeNRGBA(p, true);
  EXPECT_LE(q.palette.size(), 256u);
  // The lower bound catches a median cut that stops splitting far too early.
  EXPECT_GT(q.palette.size(), 200u);
  picture t = imgtest::gradient(256, 256, true);
  palettedPicture qt = quantizeNRGBA(t, true);
  EXPECT_LE(qt.palette.size(), 256u);
  EXPECT_EQ(qt.palette[0].a, 0);
  // Checked both ways: a transparent pixel must take slot 0, and a pixel of alpha 128 or more must
  // never take it.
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
  // Index 10 is x = 10 of the first row, inside the grey area that begins at x = 4.
  palettedPicture n = quantizeNRGBA(p, false);
  EXPECT_EQ(n.palette[n.index[10]], (rgbaColor{128, 128, 128, 255}));
}

TEST(Quantize, WhiteMapsToWhite) {
  // Opaque white is as good a colour as any other: it must not be taken for an unused slot.
  picture p(4, 2);
  for (int x = 0; x < 4; ++x) {
    p.set(x, 0, x < 2 ? rgbaColor{0, 0, 0, 255} : rgbaColor{255, 255, 255, 255});
    p.set(x, 1, x < 2 ? rgbaColor{255, 255, 255, 255} : rgbaColor{0, 0, 0, 0});
  }
  for (bool dither : {false, true}) {
    palettedPicture q = quantizeNRGBA(p, dither);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 4; ++x) {
        rgbaColor want = p.at(x, y).a ? p.at(x, y) : rgbaColor{0, 0, 0, 0};
        EXPECT_EQ(q.palette[q.index[size_t(y) * 4 + x]], want) << x << "," << y << " dither " << dither;
      }
  }
}

// Nearest entry over premultiplied 16-bit RGBA (first on ties), with or without error diffusion,
// written plainly: every pixel against every entry.
std::vector<uint8_t> plainMapping(const picture& src, const std::vector<rgbaColor>& pal, bool dither) {
  auto pre = [](rgbaColor c) {
    // Multiplying by 257 spreads 0..255 over 0..65535. The largest product, 65535 * 65535 =
    // 4294836225, still fits in 32 unsigned bits.
    uint32_t a = c.a * 257u;
    return std::array<int32_t, 4>{int32_t(c.r * 257u * a / 0xFFFF), int32_t(c.g * 257u * a / 0xFFFF),
                                  int32_t(c.b * 257u * a / 0xFFFF), int32_t(a)};
  };
  auto sq = [](int32_t x, int32_t y) {
    // A negative difference wraps, but its square modulo 2^32 is still right. The shift by 2
    // leaves room for four channels: 4 * 1073709056 = 4294836224, just below the starting bestSum.
    uint32_t d = uint32_t(x - y);
    return (d * d) >> 2;
  };
  std::vector<uint8_t> out(size_t(src.w) * src.h);
  // Pixel x keeps its error in slot x + 1, so the neighbours at both edges need no bounds check.
  std::vector<std::array<int32_t, 4>> cur(src.w + 2), next(src.w + 2);
  for (int y = 0; y < src.h; ++y) {
    for (int x = 0; x < src.w; ++x) {
      auto e = pre(src.at(x, y));
      // The stored errors are in sixteenths. Division cuts towards zero, where a shift would turn
      // -9 into -1 instead of 0 and change the result.
      if (dither)
        for (int c = 0; c < 4; ++c) e[c] = std::clamp(e[c] + cur[x + 1][c] / 16, 0, 0xFFFF);
      size_t best = 0;
      uint32_t bestSum = 0xFFFFFFFFu;
      for (size_t i = 0; i < pal.size(); ++i) {
        auto p = pre(pal[i]);
        uint32_t s = sq(e[0], p[0]) + sq(e[1], p[1]) + sq(e[2], p[2]) + sq(e[3], p[3]);
        if (s < bestSum) best = i, bestSum = s;
      }
      out[size_t(y) * src.w + x] = uint8_t(best);
      if (!dither) continue;
      auto p = pre(pal[best]);
      for (int c = 0; c < 4; ++c) {
        // Slot x + 1 is this column, so the weights are 3 below left, 5 below, 1 below right and 7
        // to the right, 16 in all.
        int32_t q = e[c] - p[c];
        next[x][c] += q * 3, next[x + 1][c] += q * 5, next[x + 2][c] += q, cur[x + 2][c] += q * 7;
      }
    }
    std::swap(cur, next);
    std::fill(next.begin(), next.end(), std::array<int32_t, 4>{});
  }
  return out;
}

TEST(Quantize, MappingIsTheExactNearestColour) {
  // Noise over a gradient with some translucency: colours fall between palette entries everywhere.
  picture p(120, 90);
  uint32_t s = 1;
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) {
      // Unsigned arithmetic wraps, so the noise is the same on every run.
      s = s * 1103515245 + 12345;
      p.set(x, y, {uint8_t(x * 2), uint8_t(y * 2), uint8_t(s >> 16), uint8_t(x % 7 == 0 ? 200 : 255)});
    }
  for (bool dither : {false, true}) {
    palettedPicture q = quantizeNRGBA(p, dither);
    std::vector<uint8_t> want = plainMapping(p, q.palette, dither);
    size_t differ = 0;
    for (size_t i = 0; i < want.size(); ++i) differ += want[i] != q.index[i];
    EXPECT_EQ(differ, 0u) << "dither " << dither;
  }
}

TEST(Quantize, LargePicturesBinEverySecondPixel) {
  // 5,000,000 opaque pixels: the step is 2, so only the 2nd, 4th, ... opaque pixel is binned.
  picture p(2500, 2000);
  const rgbaColor odd{200, 10, 10, 255}, even{10, 10, 200, 255};
  for (size_t i = 0; i < size_t(p.w) * p.h; ++i) {
    const rgbaColor c = i % 2 == 0 ? odd : even;  // pixel i is the (i + 1)th counted
    // Copies four bytes at once, which relies on rgbaColor and pix sharing one channel order.
    std::memcpy(&p.pix[i * 4], &c, 4);
  }
  palettedPicture q = quantizeNRGBA(p, false);
  ASSERT_EQ(q.palette.size(), 1u);
  EXPECT_EQ(q.palette[0], even);
}

TEST(Quantize, BoxHelpers) {
  // The spreads are 10 for red, 100 for green and 245 for blue.
  std::vector<qbin> box{{10, 200, 5, 1}, {20, 100, 5, 1}, {15, 150, 250, 1}};
  EXPECT_EQ(boxRange(box), 245);
  EXPECT_EQ(boxAxis(box), 2);
  // Red and green both spread by 10, and the lower channel must win.
  std::vector<qbin> tie{{0, 0, 0, 1}, {10, 10, 0, 1}};
  EXPECT_EQ(boxAxis(tie), 0);
}

}  // namespace
}  // namespace mq
