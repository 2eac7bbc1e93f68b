// One drawing shown in different outputs: on a display whose layers the
// display scales, a layer covers the window pixels of the picture pixels
// it covers at the picture's size (the display's rule: picture pixels
// [x, x + w) cover the window's [floor(x * f), floor((x + w) * f))).
// Read back from the test display adapter's framebuffer.
#include <string>
#include <vector>

#include "display/layer_private.h"
#include "tests/draw/drawings.h"
#include "text/text.h"

namespace {

using drawtest::RED;
using gfxtest::BACKGROUND;

constexpr int32_t W = 40, H = 30;

class OutputsTest : public drawtest::DrawingTest<W, H> {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (HasFatalFailure()) return;
    OpenWith({OpenLayersLibrary, OpenDrawLibrary, OpenStringLibrary, OpenTextLibrary});
  }
  void TearDown() override {
    DrawingTest::TearDown();
    FreeLayerSystem(L);
  }
  void ScaleLayers(int32_t width, int32_t height) {
    Run({{"SetDisplayAttributes",
          {Value::Table(
              {{"scalemode", SCALEMODE_LAYER}, {"scalewidth", width}, {"scaleheight", height}})}}});
  }
  void Unscaled() {
    Run({{"SetDisplayAttributes", {Value::Table({{"scalemode", SCALEMODE_NONE}})}}});
  }
  // The window pixels of a display scaled to width x height that differ
  // from the picture pixel they show in `picture` (W x H, row by row).
  int32_t Unlike(const std::vector<uint32_t>& picture, int32_t width, int32_t height) {
    int32_t n = 0;
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x) {
        const int64_t px = PicturePixelAt(x, d->scaleX), py = PicturePixelAt(y, d->scaleY);
        n += At(x, y) != picture[static_cast<size_t>(py * W + px)];
      }
    return n;
  }
};

// An outlined box as a layer, of every line width up to and past the
// box's own size (an outline wider than the box fills it), on a display
// that scales its layers by whole and by uneven factors: the window shows
// the picture the display shows unscaled, every pixel enlarged, with no
// hole where the outline's inner edge passes its outer one and no row or
// column lost at the border's far side.
TEST_F(OutputsTest, ThickOutlinedBoxesOnAScaledDisplayShowTheirUnscaledPicture) {
  Run({{"EnableLayers", {}}, {"SetFillStyle", {FILLNONE}}});
  const struct { int32_t w, h; } boxes[] = {{8, 8}, {9, 6}, {3, 12}, {1, 1}, {2, 5}};
  const struct { int32_t width, height; } scales[] = {{60, 45}, {80, 60}, {100, 75}, {50, 40}};
  for (const auto& s : scales)
    for (const auto& b : boxes)
      for (int32_t lw : {1, 2, 3, 5, 8, 9, 10, 13, 20}) {
        SCOPED_TRACE(std::to_string(s.width) + " x " + std::to_string(s.height) + ", box " +
                     std::to_string(b.w) + " x " + std::to_string(b.h) + ", width " +
                     std::to_string(lw));
        Unscaled();
        Run({{"RemoveLayers", {}},
             {"SetLineWidth", {lw}},
             {"Box", {15, 12, b.w, b.h, static_cast<double>(RED)}}});
        const std::vector<uint32_t> picture = Frame();
        ScaleLayers(s.width, s.height);
        EXPECT_EQ(Unlike(picture, s.width, s.height), 0);
      }
}

}  // namespace
