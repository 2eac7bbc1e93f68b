// Outlined shapes (the fill style FILLNONE) as a script draws them into
// the window, a selected brush and a layer: an anti-aliased outline covers
// the pixels of its level and upright stretches as fully as a sharp one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/draw/drawings.h"

namespace {

using drawtest::RED;
using drawtest::Step;
using drawtest::Steps;
using gfxtest::BACKGROUND;

constexpr int32_t W = 80, H = 60;

class OutlinesTest : public drawtest::DrawingTest<W, H> {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (HasFatalFailure()) return;
    OpenWith({OpenLayersLibrary, OpenDrawLibrary});
  }

  // Where a drawing goes: the steps before it and after it, so that the
  // window shows what it drew.
  struct Output {
    const char* name;
    Steps before, after;
  };
  static std::vector<Output> Outputs() {
    return {
        {"window", {}, {}},
        {"brush",
         {{"CreateBrush", {7, W, H, static_cast<double>(BACKGROUND)}}, {"SelectBrush", {7}}},
         {{"EndSelect", {}}, {"DisplayBrush", {7, 0, 0}}}},
        {"layer", {{"EnableLayers", {}}}, {}},
    };
  }
  // The window after the step drawn into the output with the style.
  std::vector<uint32_t> Drawn(const Output& out, const Steps& style, const Step& draw) {
    Run({{"Cls", {}}});
    Run(out.before);
    Run(style);
    Run({draw});
    Run(out.after);
    std::vector<uint32_t> frame = Frame();
    if (!out.after.empty() || !out.before.empty()) Run({{"DisableLayers", {}}});
    return frame;
  }
};

// A rounded box, an ellipse and a circle, outlined 1 and 3 pixels wide,
// read down the middle column and along the middle row: the anti-aliased
// box shows there exactly what the sharp one shows, and the round shapes
// cover their outermost pixels, where the sharp outline has its own, all
// but the sliver their bend leaves, with next to nothing beyond them.
TEST_F(OutlinesTest, AntiAliasedOutlinesCoverTheirStraightStretchesWhole) {
  struct Shape {
    const char* name;
    Step draw;
    bool straight;   // level and upright sides, not only level and upright points
    int32_t cx, cy;  // the middle column and row
  };
  const double red = RED;
  const Shape shapes[] = {
      {"rounded box", {"Box", {10, 8, 50, 40, red, 30}}, true, 35, 28},
      {"ellipse", {"Ellipse", {15, 12, 25, 18, red}}, false, 40, 30},
      {"circle", {"Circle", {20, 10, 16, red}}, false, 36, 26},
  };
  auto redOf = [](uint32_t c) { return c >> 16 & 0xFF; };
  for (const Output& out : Outputs())
    for (const Shape& shape : shapes)
      for (int width : {1, 3}) {
        SCOPED_TRACE(std::string(out.name) + ", " + shape.name + ", width " +
                     std::to_string(width));
        const Step outline{"SetFillStyle", {FILLNONE, width}};
        const std::vector<uint32_t> sharp =
            Drawn(out, {outline, {"SetFormStyle", {FORM_NORMAL}}}, shape.draw);
        const std::vector<uint32_t> smooth =
            Drawn(out, {outline, {"SetFormStyle", {FORM_ANTIALIAS}}}, shape.draw);
        // The middle column top down, then the middle row left to right.
        for (bool column : {true, false}) {
          const int32_t n = column ? H : W;
          auto at = [&](int32_t i) {
            return static_cast<size_t>(column ? i * W + shape.cx : shape.cy * W + i);
          };
          if (shape.straight) {
            for (int32_t i = 0; i < n; ++i) EXPECT_EQ(smooth[at(i)], sharp[at(i)]) << i;
            continue;
          }
          // From each end inward to the sharp outline's first pixel.
          for (int32_t step : {1, -1}) {
            int32_t i = step > 0 ? 0 : n - 1;
            while (i >= 0 && i < n && sharp[at(i)] != RED) i += step;
            ASSERT_TRUE(i > 0 && i < n - 1);
            EXPECT_LT(redOf(smooth[at(i - step)]), 0x60u) << i - step;
            for (int k = 0; k < width; ++k, i += step) EXPECT_GE(redOf(smooth[at(i)]), 0xF0u) << i;
          }
        }
      }
}

}  // namespace

// The line width has no upper bound: an outline wider than the output is
// drawn, covering the output whole, in every output, anti-aliased or not.
TEST_F(OutlinesTest, OutlinesOfAnyWidthDraw) {
  const double red = RED;
  const Step shapes[] = {
      {"Box", {5, 5, 20, 15, red}},
      {"Box", {5, 5, 20, 15, red, 40}},
      {"Ellipse", {5, 5, 10, 7, red}},
      {"Polygon", {5, 5, Value::List({0, 0, 20, 0, 20, 15, 0, 15}), 4, red}},
  };
  for (const Output& out : Outputs())
    for (double width : {100000.0, 2147483647.0})
      for (int32_t form : {FORM_NORMAL, FORM_ANTIALIAS})
        for (const Step& shape : shapes) {
          SCOPED_TRACE(std::string(out.name) + ", " + shape.command + ", width " +
                       std::to_string(width) + ", form " + std::to_string(form));
          const std::vector<uint32_t> frame =
              Drawn(out, {{"SetLineWidth", {width}}, {"SetFormStyle", {form}}}, shape);
          // Anti-aliased, the output takes the most the thin outline has.
          const uint32_t most = frame[0];
          EXPECT_GE(most >> 16 & 0xFF, 0xE0u);
          for (uint32_t p : frame) ASSERT_EQ(p, most);
        }
}
