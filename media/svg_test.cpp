#include "media/svg.h"

#include <gtest/gtest.h>

#include "media/image_testutil.h"

namespace mq {
namespace {

const std::string kRect =
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 100 50'>"
    "<rect x='0' y='0' width='50' height='50' fill='#ff0000'/></svg>";

TEST(Svg, SizeFromViewBoxAndOptions) {
  struct {
    int w, h;
    double dpi;
    int wantW, wantH;
  } cases[] = {{0, 0, 0, 100, 50}, {0, 0, 192, 200, 100}, {300, 0, 0, 300, 150}, {0, 25, 0, 50, 25}, {100, 100, 0, 100, 100}};
  for (auto c : cases) {
    auto p = rasteriseSVG(kRect, c.w, c.h, c.dpi);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->w, c.wantW);
    EXPECT_EQ(p->h, c.wantH);
  }
}

TEST(Svg, DrawsAndLeavesTheRestTransparent) {
  auto p = rasteriseSVG(kRect, 0, 0, 0);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->at(10, 10), (rgbaColor{255, 0, 0, 255}));
  EXPECT_EQ(p->at(90, 10), (rgbaColor{0, 0, 0, 0}));
  // A square target stretches the drawing vertically: the red half stays the left half.
  auto sq = rasteriseSVG(kRect, 100, 100, 0);
  ASSERT_TRUE(sq);
  EXPECT_EQ(sq->at(25, 90).r, 255);
  EXPECT_EQ(sq->at(75, 90).a, 0);
}

TEST(Svg, DpiScalesTheWholeDrawing) {
  // A one-inch square in a 192 by 96 view box: at 192 dpi the picture doubles, and so does the square.
  const std::string inch =
      "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 192 96'>"
      "<rect x='0' y='0' width='1in' height='1in' fill='#00f'/></svg>";
  auto p = rasteriseSVG(inch, 0, 0, 192);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(p->w, 384);
  ASSERT_EQ(p->h, 192);
  EXPECT_EQ(p->at(180, 100), (rgbaColor{0, 0, 255, 255}));
  EXPECT_EQ(p->at(200, 100).a, 0);
}

TEST(Svg, RoundingAndFallbacks) {
  auto third = rasteriseSVG("<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 100 33.3'/>", 0, 0, 0);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->h, 33);
  auto half = rasteriseSVG("<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 100 33.5'/>", 0, 0, 0);
  EXPECT_EQ(half->h, 34);
  auto none = rasteriseSVG("<svg xmlns='http://www.w3.org/2000/svg'><circle r='5'/></svg>", 0, 0, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->w, 512);
  EXPECT_EQ(none->h, 512);
}

TEST(Svg, TextIsDrawn) {
  auto p = rasteriseSVG(
      "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 200 60'>"
      "<text x='5' y='50' font-size='48' fill='black'>WWW</text></svg>",
      0, 0, 0);
  ASSERT_TRUE(p);
  int inked = 0;
  for (int y = 0; y < p->h; ++y)
    for (int x = 0; x < p->w; ++x) inked += p->at(x, y).a > 128;
  EXPECT_GT(inked, 100);
}

TEST(Svg, Errors) {
  auto big = rasteriseSVG(kRect, 20000, 0, 0);
  ASSERT_FALSE(big);
  EXPECT_EQ(imgtest::errOf(big), "SVG output size is too large");
  EXPECT_EQ(imgtest::errOf(rasteriseSVG(kRect, 12000, 12000, 0)), "SVG output size is too large");
  auto bad = rasteriseSVG("<svg><unclosed", 0, 0, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("could not read the SVG: ", 0), 0u);
}

// A drawing's tree is held to 16 times its text (256 MB for a small one): many small elements are
// refused before librsvg builds any of them, and as many bytes of path data are drawn.
TEST(Svg, TreesStayWithinTheirBound) {
  auto drawing = [](int n, const std::string& element) {
    std::string s = "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 100 100'>";
    for (int i = 0; i < n; ++i) s += element;
    return s + "</svg>";
  };
  const std::string dots = drawing(200000, "<rect x='1' y='2' width='3' height='3'/>\n");  // 8 MB
  EXPECT_EQ(imgtest::errOf(rasteriseSVG(dots, 0, 0, 0)),
            "the SVG has 200001 elements: drawing it would take about 519 MB, more than the 256 MB a drawing of its size "
            "may take");
  std::string d = "<path d='M0 0";
  for (int i = 0; i < 2000; ++i) d += " L" + std::to_string(i % 100) + " " + std::to_string(i * 7 % 100);
  d += "' fill='none' stroke='#000'/>";
  const std::string paths = drawing(300, d);  // 5 MB of path data, 301 elements
  EXPECT_TRUE(checkSVGTree(paths));
  auto drawn = rasteriseSVG(paths, 20, 20, 0);
  EXPECT_TRUE(drawn) << imgtest::errOf(drawn);
  // Past 16 MB the bound grows with the text.
  EXPECT_TRUE(checkSVGTree(drawing(40, std::string(1 << 20, ' ') + "<g/>")));
  EXPECT_TRUE(checkSVGTree(kRect));
  EXPECT_FALSE(checkSVGTree(drawing(110000, "<g/>")));
}

}  // namespace
}  // namespace mq
