#include "processing/ocr_preprocess.hpp"

#include "test_docs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace ordvena::processing::preprocess {
namespace {

Gray from_values(int w, int h, std::vector<std::uint8_t> v) {
  Gray g(w, h);
  g.px = std::move(v);
  return g;
}

const char* kLetter =
    "Sehr geehrte Damen und Herren, wir bestätigen den Eingang Ihrer Zahlung. Die Rechnung Nummer 2024-0815 "
    "ist damit beglichen. Mit freundlichen Grüßen";

TEST(OtsuTest, ThresholdRules) {
  EXPECT_EQ(otsu_threshold(Gray()), 127);                      // empty histogram
  EXPECT_EQ(otsu_threshold(Gray(4, 4, 200)), 127);            // one grey level: no split exists
  // Two classes 20 and 220: every threshold from 20 to 219 separates them equally; the first wins.
  Gray two = from_values(4, 1, {20, 20, 220, 220});
  EXPECT_EQ(otsu_threshold(two), 20);
  // Ink at the threshold becomes 0, above it 255.
  Gray b = binarize(from_values(3, 1, {20, 21, 220}), 20);
  EXPECT_EQ(b.px, (std::vector<std::uint8_t>{0, 255, 255}));
}

TEST(AutocontrastTest, CutsTheTailsAndStretches) {
  // 100 pixels: 1 at 0, 98 spread over 100..150, 1 at 255. The 2 % cut-off (2 pixels at each end)
  // drops the outliers and one more pixel at each end: one 100 and the only 150, so 100..149 is
  // stretched.
  std::vector<std::uint8_t> v{0, 255};
  for (int i = 0; i < 98; ++i) v.push_back(static_cast<std::uint8_t>(100 + (i % 51)));
  Gray out = autocontrast(from_values(100, 1, v), 2.0);
  EXPECT_EQ(out.px[0], 0);
  EXPECT_EQ(out.px[1], 255);
  EXPECT_EQ(out.px[2], 0);      // 100 -> 0
  EXPECT_EQ(out.px[2 + 50], 255);  // 150 -> clipped
  EXPECT_EQ(out.px[2 + 49], 255);  // 149 -> 255
  EXPECT_EQ(out.px[2 + 25], 130);  // 125 -> int(25 * 255 / 49) = 130
  // A flat image stays as it is.
  EXPECT_EQ(autocontrast(Gray(3, 3, 77), 2.0).px, Gray(3, 3, 77).px);
}

TEST(FilterTest, MedianSharpenAndBoxBlur) {
  Gray salt(5, 5, 100);
  salt.at(2, 2) = 255;
  salt.at(0, 0) = 0;
  Gray m = median3(salt);
  EXPECT_EQ(m.at(2, 2), 100);
  EXPECT_EQ(m.at(0, 0), 100);  // edges replicated

  // Centre 32, neighbours -2, /16: a lone bright pixel 116 on 100 -> (32*116 - 16*100)/16 = 132.
  Gray s(3, 3, 100);
  s.at(1, 1) = 116;
  Gray sh = sharpen(s);
  EXPECT_EQ(sh.at(1, 1), 132);
  EXPECT_EQ(sh.at(0, 0), 100);  // border copied
  // A flat region is unchanged (32 - 16 = 16).
  EXPECT_EQ(sharpen(Gray(4, 4, 50)).px, Gray(4, 4, 50).px);

  // Box mean with replicated edges: a one-pixel image blurs to itself.
  EXPECT_EQ(box_blur(Gray(1, 1, 9), 15).px[0], 9);
  Gray step(40, 1, 0);
  for (int x = 20; x < 40; ++x) step.at(x, 0) = 200;
  Gray bb = box_blur(step, 15);
  EXPECT_EQ(bb.at(0, 0), 0);
  EXPECT_EQ(bb.at(39, 0), 200);
  EXPECT_NEAR(bb.at(20, 0), 200.0 * 16 / 31, 1.0);
}

TEST(FilterTest, MedianMatchesSortingOnRandomImages) {
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<std::uint8_t>(seed >> 24);
  };
  for (auto [w, h] : {std::pair{1, 1}, {2, 5}, {7, 3}, {33, 17}}) {
    Gray g(w, h);
    for (auto& v : g.px) v = next();
    Gray m = median3(g);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        std::vector<std::uint8_t> win;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) win.push_back(g.at(std::clamp(x + dx, 0, w - 1), std::clamp(y + dy, 0, h - 1)));
        std::sort(win.begin(), win.end());
        ASSERT_EQ(m.at(x, y), win[4]) << w << "x" << h << " at " << x << "," << y;
      }
  }
}

TEST(AdaptiveBinarizeTest, InkOnlyWhereDarkerThanSurroundingsByMoreThanOffset) {
  Gray g(61, 61, 200);
  g.at(30, 30) = 150;  // much darker: ink
  g.at(10, 10) = 195;  // 5 darker: background
  Gray b = adaptive_binarize(g);
  EXPECT_EQ(b.at(30, 30), 0);
  EXPECT_EQ(b.at(10, 10), 255);
  EXPECT_EQ(b.at(50, 50), 255);
}

TEST(ResizeTest, SizesAndFlatImages) {
  Gray g(10, 7, 128);
  for (auto f : {Filter::Bilinear, Filter::Bicubic, Filter::Lanczos}) {
    Gray up = resize(g, 20, 14, f);
    EXPECT_EQ(up.width, 20);
    EXPECT_EQ(up.height, 14);
    EXPECT_EQ(up.px, Gray(20, 14, 128).px);
    Gray down = resize(g, 3, 1, f);
    EXPECT_EQ(down.px, Gray(3, 1, 128).px);
  }
}

TEST(FirstPassTest, UpscaleRule) {
  EXPECT_TRUE(first_pass_upscales(1000, 1400));
  EXPECT_FALSE(first_pass_upscales(1499, 42000));  // four times its pixels exceed the limit
  EXPECT_FALSE(first_pass_upscales(1500, 2000));
  EXPECT_TRUE(first_pass_upscales(1499, 2000));
  intake::Image img;
  img.width = 100;
  img.height = 140;
  img.bands = 3;
  img.pixels.assign(100 * 140 * 3, 255);
  Gray out = first_pass_image(img);
  EXPECT_EQ(out.width, 200);
  EXPECT_EQ(out.height, 280);
}

TEST(GreyTest, Bt601Luma) {
  intake::Image img;
  img.width = 3;
  img.height = 1;
  img.bands = 4;
  img.pixels = {255, 0, 0, 7, 0, 255, 0, 7, 0, 0, 255, 7};
  Gray g = to_grey(img);
  EXPECT_EQ(g.px, (std::vector<std::uint8_t>{76, 150, 29}));
}

TEST(RotateTest, ExpandedCanvasWithWhiteCorners) {
  Gray g(200, 100, 0);
  Gray r = rotate_expand(g, 90.0, Filter::Bicubic, 255);
  EXPECT_EQ(r.width, 100);
  EXPECT_EQ(r.height, 200);
  Gray r30 = rotate_expand(g, 30.0, Filter::Bicubic, 255);
  EXPECT_EQ(r30.width, static_cast<int>(std::ceil(200 * std::cos(M_PI / 6) + 100 * std::sin(M_PI / 6))));
  EXPECT_EQ(r30.at(0, 0), 255);                          // corner filled white
  EXPECT_EQ(r30.at(r30.width / 2, r30.height / 2), 0);  // the page itself
  // Counter-clockwise: a mark at the right end of a horizontal bar ends up above the centre.
  Gray bar(101, 101, 255);
  for (int x = 60; x < 100; ++x) bar.at(x, 50) = 0;
  Gray rb = rotate_same(bar, 90.0, 255);
  EXPECT_LT(rb.at(50, 20), 128);
  EXPECT_EQ(rb.at(50, 80), 255);
}

class SkewTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { page_ = new intake::Image(test::render_text(kLetter, 700, 330, 20, 20)); }
  static void TearDownTestSuite() { delete page_; }
  static intake::Image rotated(double degrees) {
    return to_image(rotate_expand(to_grey(*page_), degrees, Filter::Bicubic, 255));
  }
  static intake::Image* page_;
};
intake::Image* SkewTest::page_ = nullptr;

TEST_F(SkewTest, MeasuresAndCorrectsThreeDegrees) {
  intake::Image scan = rotated(3.0);
  test::add_noise(scan, 0.02, 7);
  EXPECT_NEAR(measure_skew(to_grey(scan)), -3.0, 0.21);
  SecondPass sp = second_pass_images(scan);
  EXPECT_TRUE(sp.rotated);
  EXPECT_NEAR(sp.skew, -3.0, 0.21);
  // The straightened result is level.
  EXPECT_LT(std::fabs(measure_skew(sp.otsu)), 0.3);
  EXPECT_EQ(sp.otsu.width, sp.adaptive.width);
  for (auto v : sp.otsu.px) ASSERT_TRUE(v == 0 || v == 255);
}

TEST_F(SkewTest, LeavesSmallSkewAlone) {
  SecondPass sp = second_pass_images(rotated(0.2));
  EXPECT_LT(std::fabs(sp.skew), 0.3);
  EXPECT_FALSE(sp.rotated);
  // No ink at all: no skew, no lines.
  intake::Image blank = to_image(Gray(300, 200, 255));
  EXPECT_EQ(measure_skew(to_grey(blank)), 0.0);
  EXPECT_FALSE(measure_line_height(to_grey(blank)).has_value());
}

TEST_F(SkewTest, LineHeightScalesTowardsTwentyPixels) {
  auto lh = measure_line_height(to_grey(*page_));
  ASSERT_TRUE(lh.has_value());
  EXPECT_GE(*lh, 8);  // 20 px type: the dense core of a text line
  EXPECT_LE(*lh, 24);
  // Synthetic stripes of 10 rows every 30: the line height is 10, the page is scaled by 2.
  Gray stripes(200, 300, 255);
  for (int y = 0; y < 300; ++y)
    if (y % 30 >= 10 && y % 30 < 20)
      for (int x = 20; x < 180; ++x) stripes.at(x, y) = (x % 4 == 0) ? 255 : 0;
  auto h = measure_line_height(stripes);
  ASSERT_TRUE(h.has_value());
  EXPECT_NEAR(*h, 10, 2);
  SecondPass sp = second_pass_images(to_image(stripes));
  EXPECT_TRUE(sp.rescaled);
  EXPECT_NEAR(sp.otsu.width, 200.0 * 20 / *h, 1.0);
}

TEST_F(SkewTest, LineAngleWithinFifteenDegreesAndSideways) {
  struct Case {
    double rotate;  // counter-clockwise, applied to the level page
    double noise;
    bool sideways;
    double skew;    // expected measurement
  };
  const Case cases[] = {
      {0.0, 0.0, false, 0.0},   {0.2, 0.0, false, -0.2},  {-4.0, 0.03, false, 4.0},  {7.5, 0.0, false, -7.5},
      {-12.0, 0.0, false, 12.0}, {15.0, 0.03, false, -15.0}, {180.0 + 6.0, 0.0, false, -6.0},
      {90.0, 0.0, true, 0.0},    {-90.0 - 9.0, 0.03, true, 9.0},
  };
  for (const Case& c : cases) {
    intake::Image scan = rotated(c.rotate);
    if (c.noise > 0) test::add_noise(scan, c.noise, 5);
    const LineAngle a = measure_line_angle(to_grey(scan));
    EXPECT_TRUE(a.has_ink) << c.rotate;
    EXPECT_EQ(a.sideways, c.sideways) << c.rotate << " ratio " << a.across_ratio;
    EXPECT_NEAR(a.skew, c.skew, 0.21) << c.rotate;
  }
  // A blank sheet with scanner noise has no lines to measure.
  intake::Image blank = to_image(Gray(600, 800, 250));
  test::add_noise(blank, 0.01, 3);
  for (auto& v : blank.pixels) v = static_cast<std::uint8_t>(std::max<int>(v, 200));
  EXPECT_FALSE(measure_line_angle(to_grey(blank)).has_ink);
  EXPECT_FALSE(measure_line_angle(Gray()).has_ink);
}

TEST(TurnTest, QuarterTurnsMatchTheRotationAndMapBack) {
  Gray g(7, 4);
  for (std::size_t i = 0; i < g.px.size(); ++i) g.px[i] = static_cast<std::uint8_t>(i * 37 % 251);
  for (int degrees : {90, 180, 270, -90, 360}) {
    const Gray t = turn(g, degrees);
    const Gray r = rotate_expand(g, degrees, Filter::Bilinear, 255);
    EXPECT_EQ(t.width, r.width) << degrees;
    EXPECT_EQ(t.height, r.height) << degrees;
    EXPECT_EQ(t.px, r.px) << degrees;
  }
  // The map back: the centre of each turned pixel lands on the centre of its source pixel.
  const Gray t = turn(g, 90);
  const PointMap back = rotation_back_map(g.width, g.height, 90);
  for (int y = 0; y < t.height; ++y)
    for (int x = 0; x < t.width; ++x) {
      const auto [sx, sy] = back(x + 0.5, y + 0.5);
      ASSERT_EQ(t.at(x, y), g.at(static_cast<int>(sx), static_cast<int>(sy))) << x << "," << y;
    }
}

TEST(ShrinkTest, BlockMeansWithPartialEdges) {
  Gray g = from_values(5, 3, {0, 100, 200, 200, 7,  //
                              100, 200, 0, 0, 7,    //
                              50, 50, 50, 50, 50});
  const Gray s = shrink(g, 2);
  EXPECT_EQ(s.width, 3);
  EXPECT_EQ(s.height, 2);
  EXPECT_EQ(s.px, (std::vector<std::uint8_t>{100, 100, 7, 50, 50, 50}));
  EXPECT_EQ(shrink(g, 1).px, g.px);
}

TEST(CharCountTest, CountsCodePoints) {
  EXPECT_EQ(char_count("Grüße"), 5u);
  EXPECT_EQ(char_count(""), 0u);
}

}  // namespace
}  // namespace ordvena::processing::preprocess
