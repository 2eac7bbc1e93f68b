// Thick and anti-aliased lines that the window's edges cut, or that come
// from far outside it, drawn on every route a newcomer's Line takes: onto
// the window, into the back buffer and flipped, as a layer, as a layer
// moved there afterwards, into a selected brush of the window's size, and
// as a layer of a display that scales its layers by 2. Every route must
// show the same band, and the band must lie where the line does: each
// column (each row of a steep line) is one run of ink covering the pixels
// well inside the line's thickness and nothing well outside it, and an
// anti-aliased line's ink is centred on the line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "draw/shape_private.h"
#include "runtime/displayoptions.h"
#include "tests/display/x11_window_fixture.h"
#include "tests/draw/value.h"

namespace {

constexpr int32_t W = 100, H = 60;
constexpr uint32_t BACK = 0x000000, INK = 0xFFFFFF;

class LineBandsTest : public X11WindowTest {
 protected:
  void SetUp() override {
    Open({OpenDisplayLibrary, OpenBrushLibrary, OpenBGPicLibrary, OpenDrawLibrary,
          OpenGraphicsLibrary, OpenLayersLibrary});
    OpenTestDisplay(W, H, BACK);
  }
  void FreeObjects() override {
    FreeDrawTables(h.L);
    FreeAllBrushes(h.L);
  }
  ErrorCode Run(const char* name, const std::vector<Value>& args) {
    return CallWithValues(h, name, args);
  }
};

struct Band {
  const char* name;
  double x1, y1, x2, y2;
  int thickness;
  bool smooth;
  double angle = 0;  // turned by the Line's own angle: the routes alone are compared
};

// Where the line's middle crosses column x (row y when steep).
double across(const Band& b, bool steep, double along) {
  return steep ? b.x1 + (along - b.y1) * (b.x2 - b.x1) / (b.y2 - b.y1)
               : b.y1 + (along - b.x1) * (b.y2 - b.y1) / (b.x2 - b.x1);
}

// How far the pixel's centre lies from the segment between the end
// pixels' centres (the line's round ends reach as far as its sides).
double distance(const Band& b, double x, double y) {
  const double dx = b.x2 - b.x1, dy = b.y2 - b.y1;
  const double t = ((x - b.x1) * dx + (y - b.y1) * dy) / (dx * dx + dy * dy);
  if (t <= 0) return std::hypot(x - b.x1, y - b.y1);
  if (t >= 1) return std::hypot(x - b.x2, y - b.y2);
  return std::fabs((x - b.x1) * dy - (y - b.y1) * dx) / std::hypot(dx, dy);
}

// The window's band against the line's geometry; the failures are listed.
void checkBand(const Band& b, const std::vector<uint32_t>& px) {
  const bool steep = std::fabs(b.y2 - b.y1) > std::fabs(b.x2 - b.x1);
  const double half = b.thickness / 2.0;
  int wrong = 0;
  const int lines = steep ? H : W, cells = steep ? W : H;
  for (int along = 0; along < lines; ++along) {
    // The ink of the column (row), as coverage 0..1 of each pixel.
    int last = -1, runs = 0;
    double weight = 0, moment = 0;
    for (int c = 0; c < cells; ++c) {
      const int x = steep ? c : along, y = steep ? along : c;
      const uint32_t p = px[static_cast<size_t>(y * W + x)];
      const double v = (p & 0xFF) / 255.0;
      if (v > 0) {
        if (last != c - 1) ++runs;
        last = c;
      }
      weight += v;
      moment += v * c;
      const double far = distance(b, x, y);
      // Well inside the line: inked (fully when sharp); well outside (past
      // its half pixel of rounding, or of fringe, and the pixel a cut end
      // may round to): not.
      if (far <= half - 1 && v < (b.smooth ? 0.5 : 1.0) && ++wrong <= 4)
        ADD_FAILURE() << "pixel " << x << "," << y << " inside the line is " << std::hex << p;
      if (far > half + (b.smooth ? 3 : 2) && v > 0 && ++wrong <= 4)
        ADD_FAILURE() << "pixel " << x << "," << y << " outside the line is " << std::hex << p;
    }
    if (runs > 1 && ++wrong <= 4)
      ADD_FAILURE() << (steep ? "row " : "column ") << along << " has " << runs << " runs of ink";
    // Away from its ends and from the window's edges, an anti-aliased
    // line's ink is centred on it.
    const double lo = std::min(steep ? b.y1 : b.x1, steep ? b.y2 : b.x2) + half + 2;
    const double hi = std::max(steep ? b.y1 : b.x1, steep ? b.y2 : b.x2) - half - 2;
    const double want = across(b, steep, along);
    if (b.smooth && weight > 0 && along >= lo && along <= hi && want - half - 3 >= 0 &&
        want + half + 3 <= cells - 1) {
      const double centre = moment / weight;
      if (std::fabs(centre - want) > 1.25 && ++wrong <= 4)
        ADD_FAILURE() << (steep ? "row " : "column ") << along << ": the ink is centred on "
                      << centre << " where the line is at " << want;
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST_F(LineBandsTest, CutAndFarLinesShowOneBandOnEveryRoute) {
  const Band bands[] = {
      {"far, 5 wide", -1000000, 3, 1000000, 40, 5, false},
      {"far, 2 wide", -1000000, 3, 1000000, 40, 2, false},
      {"far, anti-aliased", -1000000, 3, 1000000, 40, 1, true},
      {"far, anti-aliased, 5 wide", -1000000, 3, 1000000, 40, 5, true},
      {"far, steep, 4 wide", 31, -700001, 62, 500000, 4, false},
      {"far, steep, anti-aliased, 3 wide", 80, 900000, 12, -900000, 3, true},
      {"cut at the left, 7 wide", -53, 12, 70, 49, 7, false},
      {"cut at two corners, anti-aliased, 3 wide", -21, 71, 123, -17, 3, true},
      {"cut at the right, 2 wide", 40, 20, 190, 58, 2, false},
      {"from far below, 64 wide", 20, 5000000, 70, -20, 64, false},
      {"inside, anti-aliased, 3 wide", 10, 10, 80, 50, 3, true},
      {"to far off, turned a degree, 5 wide", 20, 30, 2000000, 30, 5, false, 1},
  };
  enum Route { WINDOW, DOUBLE_BUFFER, LAYER, MOVED_LAYER, BRUSH, SCALED_LAYERS, ROUTES };
  const char* const routeNames[] = {"window",         "double-buffered window", "layer",
                                    "layer moved in", "selected brush",         "layers at 2x"};
  ASSERT_EQ(Run("CreateBrush", {1, W, H, static_cast<double>(BACK)}), ERR_NONE);
  for (const Band& b : bands) {
    SCOPED_TRACE(b.name);
    ASSERT_EQ(Run("SetFormStyle", {b.smooth ? FORM_ANTIALIAS : FORM_NORMAL}), ERR_NONE);
    std::vector<Value> args = {b.x1, b.y1, b.x2, b.y2, static_cast<double>(INK), b.thickness};
    const bool turned = b.angle != 0;
    if (turned) args.push_back(b.angle);
    std::vector<uint32_t> window;
    for (int route = 0; route < ROUTES; ++route) {
      SCOPED_TRACE(routeNames[route]);
      std::vector<uint32_t> got;
      switch (route) {
        case WINDOW:
          ASSERT_EQ(Run("Cls", {static_cast<double>(BACK)}), ERR_NONE);
          ASSERT_EQ(Run("Line", args), ERR_NONE);
          got = ShownPixels(W, H);
          break;
        case DOUBLE_BUFFER:
          ASSERT_EQ(Run("BeginDoubleBuffer", {}), ERR_NONE);
          ASSERT_EQ(Run("Cls", {static_cast<double>(BACK)}), ERR_NONE);
          ASSERT_EQ(Run("Line", args), ERR_NONE);
          ASSERT_EQ(Run("Flip", {}), ERR_NONE);
          got = ShownPixels(W, H);
          ASSERT_EQ(Run("EndDoubleBuffer", {}), ERR_NONE);
          break;
        case LAYER:
        case MOVED_LAYER: {
          // The moved line is drawn 300 pixels to the right and 200 down
          // (wholly outside) and then moved where the others are.
          const double dx = route == MOVED_LAYER ? 300 : 0, dy = route == MOVED_LAYER ? 200 : 0;
          ASSERT_EQ(Run("Cls", {static_cast<double>(BACK)}), ERR_NONE);
          ASSERT_EQ(Run("EnableLayers", {}), ERR_NONE);
          std::vector<Value> moved = args;
          moved[0] = b.x1 + dx;
          moved[1] = b.y1 + dy;
          moved[2] = b.x2 + dx;
          moved[3] = b.y2 + dy;
          ASSERT_EQ(Run("Line", moved), ERR_NONE);
          if (route == MOVED_LAYER) {
            ASSERT_EQ(Run("TranslateLayer", {1, -dx, -dy}), ERR_NONE);
          }
          got = ShownPixels(W, H);
          ASSERT_EQ(Run("FreeLayers", {false}), ERR_NONE);
          ASSERT_EQ(Run("DisableLayers", {}), ERR_NONE);
          break;
        }
        case BRUSH:
          ASSERT_EQ(Run("SelectBrush", {1}), ERR_NONE);
          ASSERT_EQ(Run("Cls", {static_cast<double>(BACK)}), ERR_NONE);
          ASSERT_EQ(Run("Line", args), ERR_NONE);
          ASSERT_EQ(Run("EndSelect", {}), ERR_NONE);
          got = BrushPixels(1, W, H);
          break;
        case SCALED_LAYERS: {
          // (A turned line is drawn anew at the window's size.)
          if (turned) continue;
          // Each pixel of a sharp line is its 2 x 2 window pixels; an
          // anti-aliased one is drawn anew at the scale, and lies where
          // the others do.
          ASSERT_EQ(Run("Cls", {static_cast<double>(BACK)}), ERR_NONE);
          ASSERT_EQ(Run("SetDisplayAttributes", {Value::Table({{"scalemode", SCALEMODE_LAYER},
                                                               {"scalewidth", 2 * W},
                                                               {"scaleheight", 2 * H}})}),
                    ERR_NONE);
          ASSERT_EQ(Run("EnableLayers", {}), ERR_NONE);
          ASSERT_EQ(Run("Line", args), ERR_NONE);
          const std::vector<uint32_t> big = ShownPixels(2 * W, 2 * H);
          ASSERT_EQ(Run("FreeLayers", {false}), ERR_NONE);
          ASSERT_EQ(Run("SetDisplayAttributes", {Value::Table({{"scalemode", SCALEMODE_NONE}})}),
                    ERR_NONE);
          ASSERT_EQ(Run("DisableLayers", {}), ERR_NONE);
          ASSERT_EQ(big.size(), static_cast<size_t>(4 * W * H));
          int uneven = 0;
          for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x < W; ++x) {
              const auto at = [&](int32_t wx, int32_t wy) {
                return big[static_cast<size_t>(wy * 2 * W + wx)];
              };
              if (b.smooth) {
                // The mean of the pixel's window pixels.
                uint32_t sum = 0;
                for (int k = 0; k < 4; ++k) sum += at(2 * x + k % 2, 2 * y + k / 2) & 0xFF;
                got.push_back((sum / 4) * 0x010101u);
                continue;
              }
              const uint32_t p = at(2 * x, 2 * y);
              uneven += at(2 * x + 1, 2 * y) != p || at(2 * x, 2 * y + 1) != p ||
                        at(2 * x + 1, 2 * y + 1) != p;
              got.push_back(p);
            }
          EXPECT_EQ(uneven, 0) << "display pixels not shown as 2 x 2 blocks";
          if (b.smooth) {
            checkBand(b, got);
            continue;
          }
          break;
        }
      }
      ASSERT_EQ(got.size(), static_cast<size_t>(W * H));
      if (route == WINDOW) {
        window = got;
        if (!turned) checkBand(b, got);
        continue;
      }
      // Layers blend a soft edge's pixels by their own rounding, a step
      // apart from a blit's at most.
      const int32_t step = b.smooth && (route == LAYER || route == MOVED_LAYER) ? 1 : 0;
      int differ = 0;
      for (size_t i = 0; i < got.size(); ++i)
        if (std::abs(static_cast<int32_t>(got[i] & 0xFF) - static_cast<int32_t>(window[i] & 0xFF)) >
                step &&
            ++differ <= 4)
          ADD_FAILURE() << "pixel " << i % W << "," << i / W << ": " << std::hex << got[i]
                        << " where the window shows " << window[i];
      EXPECT_EQ(differ, 0);
    }
  }
  ASSERT_EQ(Run("SetFormStyle", {FORM_NORMAL}), ERR_NONE);
}

}  // namespace

// A layer of a far line casts its shadow along the whole window, from
// whatever part of the line lies over each place: given when the line is
// drawn, set on the layer afterwards, or set through its style.
TEST_F(LineBandsTest, FarLineLayersCastTheirWholeShadow) {
  constexpr uint32_t SHADOW = 0x40FF0000;
  constexpr int32_t DISTANCE = 12, ROW = 20;
  const Value shadow = Value::Table({{"shadow", true},
                                     {"shadowcolor", static_cast<double>(SHADOW)},
                                     {"shadowsize", DISTANCE},
                                     {"shadowradius", 1},
                                     {"shadowdir", SHDWSOUTHEAST}});
  struct Way {
    const char* name;
    std::vector<Value> line;
    const char* then;
    std::vector<Value> args;
  };
  const std::vector<Value> far = {-1000000, ROW, 1000000, ROW, static_cast<double>(INK)};
  std::vector<Value> withOptions = far;
  withOptions.push_back(shadow);
  const Way ways[] = {
      {"drawn with a shadow", withOptions, nullptr, {}},
      {"SetLayerShadow",
       far,
       "SetLayerShadow",
       {1, true, static_cast<double>(SHADOW), 1, DISTANCE, SHDWSOUTHEAST}},
      {"SetLayerStyle", far, "SetLayerStyle", {1, shadow}},
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    ASSERT_EQ(Run("Cls", {static_cast<double>(BACK)}), ERR_NONE);
    ASSERT_EQ(Run("EnableLayers", {}), ERR_NONE);
    ASSERT_EQ(Run("Line", w.line), ERR_NONE);
    if (w.then) {
      ASSERT_EQ(Run(w.then, w.args), ERR_NONE);
    }
    const std::vector<uint32_t> got = ShownPixels(W, H);
    ASSERT_EQ(Run("FreeLayers", {false}), ERR_NONE);
    ASSERT_EQ(Run("DisableLayers", {}), ERR_NONE);
    ASSERT_EQ(got.size(), static_cast<size_t>(W * H));
    int bare = 0;
    for (int32_t x = 0; x < W; ++x) {
      EXPECT_EQ(got[static_cast<size_t>(ROW * W + x)], INK) << "line at " << x;
      if (!(got[static_cast<size_t>((ROW + DISTANCE) * W + x)] & 0xFF0000) && ++bare <= 4)
        ADD_FAILURE() << "no shadow at " << x << "," << ROW + DISTANCE;
    }
    EXPECT_EQ(bare, 0);
  }
}
