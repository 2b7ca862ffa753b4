#include "capture/recyuv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/proc.h"
#include "capture/testdata/colour_blocks.h"

namespace mq {
namespace {

std::vector<uint8_t> noise(int w, int h, unsigned seed, size_t stride = 0) {
  if (!stride) stride = size_t(w) * 4;
  std::vector<uint8_t> px(stride * size_t(h));
  std::mt19937 rng(seed);
  for (auto& b : px) b = uint8_t(rng());
  return px;
}

std::vector<uint8_t> toI420(const std::vector<uint8_t>& px, int w, int h, bool simd, size_t stride = 0) {
  std::vector<uint8_t> out(recI420Size(w, h));
  recToI420(px.data(), stride ? stride : size_t(w) * 4, w, h, out.data(), simd);
  return out;
}

TEST(RecYuv, VectorCodeMatchesThePlainCode) {
  // Widths around the 32-pixel steps, a padded row, and a whole screen.
  struct Size {
    int w, h;
    size_t stride;
  };
  const Size sizes[] = {{16, 16, 0}, {30, 2, 0}, {32, 4, 0}, {34, 6, 0}, {64, 2, 0}, {98, 10, 0},
                        {100, 64, 448}, {1920, 1080, 0}};
  for (auto& s : sizes) {
    auto px = noise(s.w, s.h, unsigned(s.w * 7 + s.h), s.stride);
    EXPECT_EQ(toI420(px, s.w, s.h, true, s.stride), toI420(px, s.w, s.h, false, s.stride)) << s.w << "x" << s.h;
  }
}

// Every colour, each on a 2 x 2 block of its own, against BT.601 in limited range worked out in
// floating point: each result is that value rounded (or, right at a half, one of its neighbours).
TEST(RecYuv, EveryColourIsTheBt601LimitedRangeValue) {
  const int n = 2048;  // colours a frame
  std::vector<uint8_t> px(size_t(n) * 2 * 2 * 4), out(recI420Size(n * 2, 2));
  double worst[3] = {0, 0, 0};
  for (uint32_t first = 0; first < (1u << 24); first += n) {
    for (int i = 0; i < n; i++) {
      uint32_t c = first + uint32_t(i);
      for (int row = 0; row < 2; row++)
        for (int k = 0; k < 2; k++) {
          uint8_t* p = &px[(size_t(row) * n * 2 + size_t(i) * 2 + size_t(k)) * 4];
          p[0] = uint8_t(c), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c >> 16), p[3] = 0xff;
        }
    }
    recToI420(px.data(), size_t(n) * 2 * 4, n * 2, 2, out.data());
    for (int i = 0; i < n; i++) {
      uint32_t c = first + uint32_t(i);
      double b = c & 0xff, g = (c >> 8) & 0xff, r = c >> 16;
      double y = 16 + 219 * (0.299 * r + 0.587 * g + 0.114 * b) / 255;
      double u = 128 + 224 * (b - (0.299 * r + 0.587 * g + 0.114 * b)) / (2 * (1 - 0.114)) / 255;
      double v = 128 + 224 * (r - (0.299 * r + 0.587 * g + 0.114 * b)) / (2 * (1 - 0.299)) / 255;
      double got[3] = {double(out[size_t(i) * 2]), double(out[size_t(n) * 4 + size_t(i)]),
                       double(out[size_t(n) * 5 + size_t(i)])};
      double want[3] = {y, u, v};
      for (int k = 0; k < 3; k++) worst[k] = std::max(worst[k], std::abs(got[k] - want[k]));
      ASSERT_EQ(out[size_t(i) * 2], out[size_t(i) * 2 + 1]);
      ASSERT_EQ(out[size_t(i) * 2], out[size_t(n) * 2 + size_t(i) * 2]);
    }
  }
  EXPECT_LE(worst[0], 0.51);
  EXPECT_LE(worst[1], 0.51);
  EXPECT_LE(worst[2], 0.51);
}

TEST(RecYuv, ChromaIsTheMeanOfItsFourPixels) {
  // Two pixels of pure blue and two of pure red: the chroma of their mean, purple (127, 0, 127).
  std::vector<uint8_t> px = {255, 0, 0, 0, 0, 0, 255, 0,  //
                             0, 0, 255, 0, 255, 0, 0, 0};
  auto out = toI420(px, 2, 2, true);
  // Blue's Y is 41, red's 81.
  EXPECT_EQ(out[0], 41);
  EXPECT_EQ(out[1], 81);
  EXPECT_EQ(out[2], 81);
  EXPECT_EQ(out[3], 41);
  // 128 + (0.439 - 0.148) * 127.5 and 128 + (0.439 - 0.071) * 127.5.
  EXPECT_EQ(out[4], 165);
  EXPECT_EQ(out[5], 175);
}

// The same pattern of flat blocks converted by ffmpeg (untagged bgr0 to yuv420p, as it converted
// the screen before): inside each block the planes agree within one step.
TEST(RecYuv, AgreesWithFfmpegOnAPatternOfBlocks) {
  if (findOnPath("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed";
  const int w = testing::kBlock * testing::kBlocksX, h = testing::kBlock * testing::kBlocksY, side = testing::kBlock;
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      const uint8_t* c = testing::blockColourAt(x, y);
      uint8_t* p = &px[(size_t(y) * w + x) * 4];
      p[0] = c[2], p[1] = c[1], p[2] = c[0], p[3] = 0;
    }
  auto dir = makeTempDir("recyuv");
  ASSERT_TRUE(dir);
  struct cleanup {
    std::string d;
    ~cleanup() { (void)removeAll(d); }
  } gone{*dir};
  std::string in = joinPath(*dir, "in.bgr0");
  ASSERT_TRUE(writeFile(in, std::string(px.begin(), px.end())));
  auto r = runProcess({.argv = {"ffmpeg", "-v", "error", "-f", "rawvideo", "-pixel_format", "bgr0", "-video_size",
                                sfmt("%dx%d", w, h), "-i", in, "-pix_fmt", "yuv420p", "-f", "rawvideo", "-"}});
  ASSERT_TRUE(r && r->status == 0);
  ASSERT_EQ(r->out.size(), recI420Size(w, h));
  auto ours = toI420(px, w, h, true);
  int worst = 0;
  for (int plane = 0; plane < 3; plane++) {
    int pw = plane ? w / 2 : w, ph = plane ? h / 2 : h, ps = plane ? side / 2 : side;
    size_t at = plane == 0 ? 0 : plane == 1 ? size_t(w) * h : size_t(w) * h * 5 / 4;
    for (int y = 0; y < ph; y++)
      for (int x = 0; x < pw; x++) {
        // Two samples from each edge: there a scaler may blend in the next block.
        if (y % ps < 2 || y % ps >= ps - 2 || x % ps < 2 || x % ps >= ps - 2) continue;
        size_t i = at + size_t(y) * pw + x;
        int d = std::abs(int(ours[i]) - int(uint8_t(r->out[i])));
        worst = std::max(worst, d);
        ASSERT_LE(d, 1) << "plane " << plane << " at " << x << "," << y;
      }
  }
  RecordProperty("worst", worst);
}

}  // namespace
}  // namespace mq
