// One drawing shown in different outputs: on a display whose layers the
// display scales, a layer covers the window pixels of the picture pixels
// it covers at the picture's size (the display's rule: picture pixels
// [x, x + w) cover the window's [floor(x * f), floor((x + w) * f))).
// Read back from the test display adapter's framebuffer.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "display/layer_private.h"
#include "tests/draw/drawings.h"
#include "text/font_private.h"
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

// Text with an edge, monochrome and anti-aliased, drawn with layers off
// and as a layer: the edge of a layer is the layer's border, built from
// the text's alpha channel as the edge drawn straight is (the levels
// round each pixel summed and divided by the square's side), so the
// window shows the same pixels either way, but for the rounding of the
// edge and the glyphs blended over it in one step or in two.
TEST_F(OutputsTest, TextEdgesLookTheSameWithLayersOnAndOff) {
  const double green = 0x00FF00;
  auto channels = [](uint32_t a, uint32_t b) {
    int32_t most = 0;
    for (int shift = 0; shift < 24; shift += 8)
      most = std::max(most, std::abs(static_cast<int32_t>((a >> shift) & 0xFF) -
                                     static_cast<int32_t>((b >> shift) & 0xFF)));
    return most;
  };
  for (int32_t style : {TEXTSTYLE_NORMAL, TEXTSTYLE_ANTIALIAS})
    for (int32_t edge : {1, 2, 3}) {
      SCOPED_TRACE("style " + std::to_string(style) + ", edge " + std::to_string(edge));
      std::vector<uint32_t> frames[2];
      for (int layers : {0, 1}) {
        Run({{"Cls", {}}});
        if (layers) Run({{"EnableLayers", {}}, {"RemoveLayers", {}}});
        Run({{"SetFontColor", {static_cast<double>(RED)}},
             {"SetFont", {":::default_sans", 14}},
             {"SetFontStyle", {TEXTSTYLE_NORMAL}},
             {"SetFontStyle", {style}},
             {"SetFontStyle", {TEXTSTYLE_EDGE, green, edge}},
             {"TextOut", {4, 4, "Qx"}}});
        frames[layers] = Frame();
        if (layers) Run({{"DisableLayers", {}}});
      }
      int32_t unlike = 0, edged = 0;
      for (size_t i = 0; i < frames[0].size(); ++i) {
        unlike += channels(frames[0][i], frames[1][i]) > 2;
        edged += (frames[0][i] >> 8 & 0xFF) >= 0xC0;
      }
      EXPECT_GT(edged, 20);
      EXPECT_EQ(unlike, 0);
    }
}

// A colour with a transparency, as shapes and a brush shown with a
// transparency: with layers on, the layer carries the transparency and
// the display blends it in as the drawing blends it straight into the
// window with layers off (d + ((s - d) x opacity >> 8) in each channel),
// so both show the same pixels.
TEST_F(OutputsTest, TranslucentDrawingsBlendAlikeWithLayersOnAndOff) {
  for (uint32_t transparency : {0x07u, 0x80u, 0xC0u})
    for (int32_t form : {FORM_NORMAL, FORM_ANTIALIAS}) {
      const double colour = static_cast<double>(transparency << 24 | RED);
      const drawtest::Step draws[] = {
          {"Box", {10, 8, 12, 10, colour}},
          {"Circle", {10, 8, 6, colour}},
          {"Polygon", {10, 8, Value::List({0, 0, 14, 2, 6, 12}), 3, colour}},
          {"DisplayBrush",
           {1, 10, 8, Value::Table({{"transparency", static_cast<int32_t>(transparency)}})}},
      };
      for (const drawtest::Step& draw : draws) {
        SCOPED_TRACE(std::string(draw.command) + ", transparency " + std::to_string(transparency) +
                     ", form " + std::to_string(form));
        std::vector<uint32_t> frames[2];
        for (int layers : {0, 1}) {
          Run({{"Cls", {}},
               {"SetFillStyle", {FILLCOLOR}},
               {"SetFormStyle", {form}},
               {"CreateBrush", {1, 12, 10, static_cast<double>(RED)}}});
          if (layers) Run({{"EnableLayers", {}}, {"RemoveLayers", {}}});
          Run({draw});
          frames[layers] = Frame();
          Run({{"DisableLayers", {}}, {"FreeBrush", {1}}});
        }
        EXPECT_NE(frames[0][static_cast<size_t>(12 * W + 14)], BACKGROUND);
        EXPECT_EQ(frames[1], frames[0]);
      }
    }
}

// A larger display, for brushes turned and scaled.
class TurnedBrushTest : public drawtest::DrawingTest<80, 60> {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (HasFatalFailure()) return;
    OpenWith({OpenLayersLibrary, OpenDrawLibrary});
  }
  void TearDown() override {
    DrawingTest::TearDown();
    FreeLayerSystem(L);
  }
};

// A brush of 10 x 6 whose edges have colours of their own (top row green,
// left column blue, right column yellow, bottom row white), shown scaled
// (sharp) and turned by quarters, with layers off and on: turned, it has every
// row and column that it has unturned, each as often, so each colour
// covers as many pixels as it does unturned.
TEST_F(TurnedBrushTest, ScaledBrushesTurnedByQuartersKeepEveryRowAndColumn) {
  const uint32_t colours[] = {0x00FF00, 0x0000FF, 0xFFFF00, 0xFFFFFF, RED};
  auto counts = [&]() {
    std::vector<int32_t> n(5, 0);
    for (uint32_t p : Frame())
      for (size_t k = 0; k < 5; ++k) n[k] += p == colours[k];
    return n;
  };
  const struct { double x, y; } scales[] = {{2, 2}, {2, 1}, {1, 2}, {1.5, 2}, {3, 1.5}};
  for (int layers : {0, 1})
    for (const auto& scale : scales) {
      std::vector<int32_t> unturned;
      for (int32_t angle : {0, 90, 180, 270, -90}) {
        SCOPED_TRACE("layers " + std::to_string(layers) + ", scale " + std::to_string(scale.x) +
                     " x " + std::to_string(scale.y) + ", angle " + std::to_string(angle));
        Run({{"Cls", {}},
             {"CreateBrush", {1, 10, 6, static_cast<double>(RED)}},
             {"SelectBrush", {1}},
             {"SetFillStyle", {FILLCOLOR}},
             {"Box", {0, 0, 10, 1, static_cast<double>(colours[0])}},
             {"Box", {0, 0, 1, 6, static_cast<double>(colours[1])}},
             {"Box", {9, 0, 1, 6, static_cast<double>(colours[2])}},
             {"Box", {0, 5, 10, 1, static_cast<double>(colours[3])}},
             {"EndSelect", {}}});
        if (layers) Run({{"EnableLayers", {}}, {"RemoveLayers", {}}});
        Run({{"DisplayBrush",
              {1, 34, 28,
               Value::Table({{"scalex", scale.x},
                             {"scaley", scale.y},
                             {"rotate", angle},
                             {"smoothscale", false}})}}});
        const std::vector<int32_t> n = counts();
        if (angle == 0) unturned = n;
        EXPECT_GT(n[0], 0);
        EXPECT_EQ(n, unturned);
        Run({{"DisableLayers", {}}, {"FreeBrush", {1}}});
      }
    }
}

// A brush scaled by factors that leave fractions of pixels, sharp and
// smoothed, as a layer and drawn straight with layers off: the layer has
// the size (each side times its factor, truncated) and the pixels of the
// brush drawn straight.
TEST_F(TurnedBrushTest, ScaledBrushLayersShowTheBrushDrawnStraight) {
  const struct { double x, y; } scales[] = {{1.25, 1}, {0.75, 1.5}, {2, 2}, {1.3, 0.9}};
  for (const auto& scale : scales)
    for (bool smooth : {false, true}) {
      SCOPED_TRACE("scale " + std::to_string(scale.x) + " x " + std::to_string(scale.y) +
                   (smooth ? ", smoothed" : ""));
      std::vector<uint32_t> frames[2];
      for (int layers : {0, 1}) {
        Run({{"Cls", {}},
             {"CreateBrush", {1, 10, 6, static_cast<double>(RED)}},
             {"SelectBrush", {1}},
             {"SetFillStyle", {FILLCOLOR}},
             {"Box", {0, 0, 10, 1, static_cast<double>(0x00FF00)}},
             {"Box", {9, 0, 1, 6, static_cast<double>(0xFFFF00)}},
             {"EndSelect", {}}});
        if (layers) Run({{"EnableLayers", {}}, {"RemoveLayers", {}}});
        Run({{"DisplayBrush",
              {1, 20, 10,
               Value::Table(
                   {{"scalex", scale.x}, {"scaley", scale.y}, {"smoothscale", smooth}})}}});
        frames[layers] = Frame();
        Run({{"DisableLayers", {}}, {"FreeBrush", {1}}});
      }
      EXPECT_EQ(frames[1], frames[0]);
    }
}

}  // namespace
