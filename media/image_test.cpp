/*
 * Checks turning, flipping, resizing, greyscale conversion, flattening and the size limit on
 * pictures made by test helpers. Some expectations are pixels or sizes worked out by hand; others
 * compare one function with another, so the orientation results rest on rotateNRGBA and flipNRGBA,
 * whose pixel positions are pinned separately. Tests driven by options send them through
 * parseImgOpts, so targetSize and transformFrame see parsed defaults. The tests share no state and
 * can run in any order.
 */
#include "media/image.h"

#include <gtest/gtest.h>

#include <cstring>

#include "media/image_opts.h"
#include "media/image_testutil.h"

namespace mq {
namespace {

using imgtest::gradient;
using imgtest::solid;

// The sides differ, so a turn that forgets to swap width and height is caught.
TEST(ImageTransforms, RotateMapsPixelsClockwise) {
  picture p = gradient(3, 2);
  picture r90 = rotateNRGBA(p, 90);
  ASSERT_EQ(r90.w, 2);
  ASSERT_EQ(r90.h, 3);
  // Source (x, y) lands at (h-1-y, x).
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(r90.at(2 - 1 - y, x), p.at(x, y));
      // A half turn sends (0, 0) to (2, 1); a 270 degree turn sends it to (0, 2).
      EXPECT_EQ(rotateNRGBA(p, 180).at(3 - 1 - x, 2 - 1 - y), p.at(x, y));
      EXPECT_EQ(rotateNRGBA(p, 270).at(y, 3 - 1 - x), p.at(x, y));
    }
  // An angle that is not a quarter turn leaves the picture as it was.
  EXPECT_TRUE(imgtest::same(rotateNRGBA(p, 45), p));
}

TEST(ImageTransforms, FlipAndOrient) {
  picture p = gradient(4, 3);
  // The first flag mirrors left to right, the second top to bottom.
  picture h = flipNRGBA(p, true, false), v = flipNRGBA(p, false, true);
  EXPECT_EQ(h.at(0, 1), p.at(3, 1));
  EXPECT_EQ(v.at(1, 0), p.at(1, 2));
  EXPECT_TRUE(imgtest::same(flipNRGBA(p, false, false), p));
  // Orientation 6 is a quarter turn clockwise; 5 and 7 add a mirror.
  picture o6 = orientImage(p, 6);
  EXPECT_EQ(o6.w, 3);
  EXPECT_EQ(o6.h, 4);
  EXPECT_TRUE(imgtest::same(o6, rotateNRGBA(p, 90)));
  // The mirror comes after the turn. Flipping first would swap the results of 5 and 7, because a
  // left-right flip before a quarter turn equals a top-bottom flip after it.
  EXPECT_TRUE(imgtest::same(orientImage(p, 5), flipNRGBA(rotateNRGBA(p, 90), true, false)));
  EXPECT_TRUE(imgtest::same(orientImage(p, 7), flipNRGBA(rotateNRGBA(p, 90), false, true)));
  EXPECT_TRUE(imgtest::same(orientImage(p, 8), rotateNRGBA(p, 270)));
  // 0 and 9 lie just outside the valid orientations 1 to 8 and change nothing.
  EXPECT_TRUE(imgtest::same(orientImage(p, 9), p));
  EXPECT_TRUE(imgtest::same(orientImage(p, 0), p));
}

// Takes numeric options only; a test that needs a flag sets it on the parsed result.
imgOpts opts(std::initializer_list<std::pair<const char*, double>> kv) {
  convOpts o;
  for (auto [k, v] : kv) o.setNumber(k, v);
  return parseImgOpts(o);
}

TEST(ImageTransforms, TargetSize) {
  imgOpts stretch = opts({{"width", 100}, {"height", 100}});
  stretch.stretch = true;
  // Width and height together form a box to fit in, so 400x200 in 100x100 gives 100x50 unless
  // stretch is set. Percent wins over width, and maxside only shrinks. The short side is rounded
  // but never drops to 0: 1000x3 at width 10 would be 0.03 high and becomes 1.
  struct {
    int w, h;
    bool svg;
    imgOpts o;
    imgSize want;
  } cases[] = {
      {400, 200, false, opts({{"width", 100}}), {100, 50}},
      {400, 200, false, opts({{"width", 100}, {"height", 100}}), {100, 50}},
      {400, 200, false, stretch, {100, 100}},
      {500, 300, false, opts({{"maxside", 1000}}), {500, 300}},
      {4000, 3000, false, opts({{"maxside", 1000}}), {1000, 750}},
      {400, 200, false, opts({{"width", 40000}}), {400, 200}},
      {400, 200, false, opts({{"percent", 50}, {"width", 100}}), {200, 100}},
      {400, 200, false, opts({{"percent", 100}}), {400, 200}},
      {300, 150, true, opts({{"width", 300}}), {300, 150}},
      {300, 150, true, opts({{"maxside", 100}}), {100, 50}},
      {300, 150, true, opts({{"percent", 50}}), {150, 75}},
      {400, 200, false, opts({{"height", 50}}), {100, 50}},
      {3, 1000, false, opts({{"width", 1}}), {1, 333}},
      {1000, 3, false, opts({{"width", 10}}), {10, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(targetSize(c.w, c.h, c.svg, c.o), c.want) << c.w << "x" << c.h;
}

TEST(ImageTransforms, TransformFrameTurnsBeforeResizing) {
  // width applies to the turned picture.
  picture p = gradient(40, 20);
  // 40x20 turns into 20x40, then width 10 halves it to 10x20. Resizing first would end at 5x10.
  imgOpts o = opts({{"rotate", 90}, {"width", 10}});
  picture t = transformFrame(p, 1, false, o);
  EXPECT_EQ(t.w, 10);
  EXPECT_EQ(t.h, 20);
  // An SVG picture drawn at width 300 is not resized again, but maxside still shrinks it.
  picture s = gradient(300, 150);
  EXPECT_EQ(transformFrame(s, 1, true, opts({{"width", 300}})).w, 300);
  EXPECT_EQ(transformFrame(s, 1, true, opts({{"maxside", 100}})).w, 100);
  // autoorient off keeps the stored layout.
  imgOpts noOrient = parseImgOpts(convOpts{});
  noOrient.autoorient = false;
  EXPECT_EQ(transformFrame(p, 6, false, noOrient).w, 40);
  EXPECT_EQ(transformFrame(p, 6, false, parseImgOpts(convOpts{})).w, 20);
}

TEST(ImageTransforms, ResizeKeepsFlatColoursAndSkipsSameSize) {
  picture p = solid(37, 23, {10, 200, 30, 255});
  // Exact equality below means the filter weights must add up to one at the edges too, or a flat
  // colour would drift.
  picture up = resizeNRGBA(p, 101, 77), down = resizeNRGBA(p, 5, 3);
  EXPECT_EQ(up.w, 101);
  EXPECT_EQ(down.h, 3);
  for (const auto* q : {&up, &down})
    for (int y = 0; y < q->h; ++y)
      for (int x = 0; x < q->w; ++x) EXPECT_EQ(q->at(x, y), (rgbaColor{10, 200, 30, 255}));
  EXPECT_TRUE(imgtest::same(resizeNRGBA(p, 37, 23), p));
  // A target side of zero or less is raised to 1.
  EXPECT_EQ(resizeNRGBA(p, 0, -3).w, 1);
}

TEST(ImageTransforms, ResizeInPremultipliedSpace) {
  // A transparent area's colour must not bleed into the opaque half.
  picture p(20, 4);
  // Going from 20 to 7 columns, output column 3 covers source columns from about 8.6 to 11.4, so
  // it mixes both halves. Averaging unweighted colours would leave red there.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 20; ++x) p.set(x, y, x < 10 ? rgbaColor{255, 0, 0, 0} : rgbaColor{0, 0, 255, 255});
  picture r = resizeNRGBA(p, 7, 4);
  for (int x = 0; x < 7; ++x) {
    rgbaColor c = r.at(x, 1);
    // A fully transparent pixel has no meaningful colour, so it is not checked.
    if (c.a > 0) {
      EXPECT_EQ(c.r, 0) << x;
    }
  }
}

TEST(ImageTransforms, ResizeCatmullRomShape) {
  // Upscaling a step edge overshoots a little on each side (the kernel's negative lobes) and keeps
  // the midpoint.
  picture p(8, 1);
  for (int x = 0; x < 8; ++x) p.set(x, 0, x < 4 ? rgbaColor{50, 50, 50, 255} : rgbaColor{200, 200, 200, 255});
  picture r = resizeNRGBA(p, 32, 1);
  int lo = 255, hi = 0;
  for (int x = 0; x < 32; ++x) lo = std::min<int>(lo, r.at(x, 0).r), hi = std::max<int>(hi, r.at(x, 0).r);
  EXPECT_LT(lo, 50);
  EXPECT_GT(hi, 200);
  // At four times the width the step falls between output columns 15 and 16, whose mean should be
  // (50 + 200) / 2 = 125.
  EXPECT_NEAR((r.at(15, 0).r + r.at(16, 0).r) / 2.0, 125, 3);
}

// Resampling rows while they are still being written gives resizeNRGBA's pixels; a fill that
// fails stops it with its error.
TEST(ImageTransforms, ResizeWhileFillingMatchesTheWholePicture) {
  const picture whole = gradient(500, 333, true);
  grayPicture grey(500, 333);
  // The cast wraps at 256, and i / 500 adds the row number.
  for (size_t i = 0; i < grey.pix.size(); ++i) grey.pix[i] = uint8_t(i * 7 + i / 500);
  std::vector<uint8_t> rgb;
  for (size_t i = 0; i < whole.pix.size(); i += 4) rgb.insert(rgb.end(), {whole.pix[i], whole.pix[i + 1], uint8_t(i / 3)});
  picture rgbPic = picture::unset(500, 333);
  // The same triples as opaque RGBA, so resizeNRGBA can supply the expected result for three
  // channels.
  for (size_t i = 0; i < rgb.size() / 3; ++i) rgbPic.set(int(i % 500), int(i / 500), {rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2], 255});
  // rows points into whole, rgb or grey, which must stay alive and unresized while kinds is used.
  struct kind {
    int channels;
    const uint8_t* rows;
    picture same;
  } kinds[] = {{4, whole.pix.data(), whole}, {3, rgb.data(), rgbPic}, {1, grey.pix.data(), toNRGBA(grey)}};
  for (const kind& k : kinds) {
    // Shrinks both sides, grows both, then keeps only the width and only the height.
    for (auto [w, h] : {std::pair{217, 100}, {900, 700}, {500, 40}, {13, 333}}) {
      // Starts zeroed for each size, so a row read before it is announced shows up as wrong
      // pixels.
      std::vector<uint8_t> src(size_t(500) * 333 * k.channels);
      const size_t rowBytes = size_t(500) * k.channels;
      auto r = resizeWhileFilling(src.data(), k.channels, 500, 333, w, h, [&](const std::function<void(int)>& ready) -> Status {
        for (int y = 0; y < 333; y += 7) {
          // 333 is not a multiple of 7, so the last block has 4 rows.
          const int n = std::min(7, 333 - y);
          std::memcpy(&src[y * rowBytes], k.rows + y * rowBytes, rowBytes * n);
          // ready takes the count of finished rows from the top, not a row index, and must follow
          // the copy.
          ready(y + n);
        }
        return {};
      });
      ASSERT_TRUE(r);
      EXPECT_TRUE(imgtest::same(*r, resizeNRGBA(k.same, w, h))) << k.channels << " channels, " << w << "x" << h;
    }
  }
  std::vector<uint8_t> src(size_t(500) * 333 * 4);
  auto bad = resizeWhileFilling(src.data(), 4, 500, 333, 100, 50, [&](const std::function<void(int)>& ready) -> Status {
    // Announces 40 of 333 rows first, so the failure arrives with work possibly under way.
    ready(40);
    return fail("gone");
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "gone");
}

TEST(ImageHelpers, Lum8AndGrey) {
  EXPECT_EQ(lum8(255, 255, 255), 255);
  EXPECT_EQ(lum8(0, 0, 0), 0);
  // Matches the weights 0.299, 0.587 and 0.114 with rounding: green gives 149.7, hence 150.
  EXPECT_EQ(lum8(255, 0, 0), 76);
  EXPECT_EQ(lum8(0, 255, 0), 150);
  EXPECT_EQ(lum8(0, 0, 255), 29);
  picture g = grayscaleNRGBA(solid(2, 2, {255, 0, 0, 77}));
  // Alpha passes through unchanged.
  EXPECT_EQ(g.at(1, 1), (rgbaColor{76, 76, 76, 77}));
  grayPicture q = toGray(g);
  EXPECT_EQ(q.pix[3], 76);
}

TEST(ImageHelpers, FlattenAndOpaque) {
  picture op = gradient(5, 5);
  EXPECT_TRUE(imgOpaque(op));
  EXPECT_TRUE(imgtest::same(flattenOn(op, {0, 0, 0, 255}), op));
  picture clear = solid(3, 3, {9, 9, 9, 0});
  EXPECT_FALSE(imgOpaque(clear));
  // The background's alpha of 0 is ignored; the result is opaque.
  picture f = flattenOn(clear, {10, 20, 30, 0});
  EXPECT_EQ(f.at(2, 2), (rgbaColor{10, 20, 30, 255}));
  picture half = flattenOn(solid(1, 1, {255, 255, 255, 128}), {0, 0, 0, 0});
  EXPECT_NEAR(half.at(0, 0).r, 128, 1);
  EXPECT_EQ(half.at(0, 0).a, 255);
  // An empty picture has no transparent pixel, so it counts as opaque.
  EXPECT_TRUE(imgOpaque(picture{}));
}

TEST(ImageHelpers, PixelBound) {
  // 400,000,000 pixels pass, while one more column makes 400,020,000 and fails.
  EXPECT_TRUE(checkPictureSize(20000, 20000));
  EXPECT_FALSE(checkPictureSize(20001, 20000));
  EXPECT_FALSE(checkPictureSize(0, 5));
  // The limit is on the product, so a single long row is refused as well.
  EXPECT_FALSE(checkPictureSize(kMaxPicturePixels + 1, 1));
}

}  // namespace
}  // namespace mq
