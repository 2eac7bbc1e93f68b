// Where layers meet the display's own scaling and drawing into what a
// display shows: a display scaled by its layers draws every layer, old and
// new, again at its scale (text anew, not enlarged); layers made while the
// shown picture is selected in layers mode appear when the selection ends;
// and a text layer drawn into keeps the drawing when it is drawn again.
// Read back from the test display adapter's framebuffer.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "display/layer_private.h"
#include "draw/shape_private.h"
#include "fx/fx.h"
#include "tests/gfx/display_fixture.h"
#include "tests/media/image_support.h"
#include "tests/support/capped_run.h"
#include "media/media.h"
#include "text/text.h"

namespace {

constexpr uint32_t RED = 0xFF0000, GREEN = 0x00FF00, WHITE = 0xFFFFFF, YELLOW = 0xFFFF00;

class LayerScaleTest : public gfxtest::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    VmRegisterBaseFunctions(L);
    for (ErrorCode (*open)(VmState*) :
         {OpenLayersLibrary, OpenDrawLibrary, OpenStringLibrary, OpenTextLibrary}) {
      VmPushValue(L, VM_GLOBALS_INDEX);
      ASSERT_EQ(open(L), ERR_NONE);
      VmSetTop(L, 0);
    }
  }
  void TearDown() override {
    FreeDrawTables(L);
    DisplayTest::TearDown();
    FreeLayerSystem(L);
  }

  void OpenTransitions() {
    VmPushValue(L, VM_GLOBALS_INDEX);
    ASSERT_EQ(OpenTransitionFXLibrary(L), ERR_NONE);
    VmSetTop(L, 0);
  }
  void Brush(int id, int width, int height, uint32_t colour) {
    ASSERT_EQ(CallWith("CreateBrush", {id, width, height, static_cast<double>(colour)}), ERR_NONE);
  }
  // The framebuffer's w x h pixels from the top-left.
  std::vector<uint32_t> Frame(int32_t w, int32_t h) {
    std::vector<uint32_t> out;
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) out.push_back(At(x, y));
    return out;
  }
  // The box (x1, y1, x2, y2 inclusive) of framebuffer pixels of the colour
  // within w x h; x1 = -1 when there is none.
  std::array<int32_t, 4> Box(uint32_t colour, int32_t w, int32_t h) {
    std::array<int32_t, 4> box{-1, -1, -1, -1};
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        if (At(x, y) != colour) continue;
        if (box[0] < 0) box = {x, y, x, y};
        box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x), std::max(box[3], y)};
      }
    return box;
  }
  ErrorCode Scale(int32_t mode, int32_t width, int32_t height) {
    if (mode == SCALEMODE_NONE)
      return CallWith("SetDisplayAttributes", {Value::Table({{"scalemode", mode}})});
    return CallWith(
        "SetDisplayAttributes",
        {Value::Table({{"scalemode", mode}, {"scalewidth", width}, {"scaleheight", height}})});
  }
  // The text in the window's lower right quarter (x from 340, y from 280,
  // of a 640 x 480 picture): pixels other than the background, those of
  // neither the background nor white, their box, and the 2 x 2 blocks
  // (at even coordinates) whose pixels are not all alike.
  struct TextStats {
    int32_t ink = 0, partial = 0, unevenBlocks = 0;
    std::array<int32_t, 4> box{640, 480, -1, -1};
  };
  template <typename F>
  static TextStats Stats(F pixelAt) {
    TextStats t;
    for (int32_t y = 280; y < 480; ++y)
      for (int32_t x = 340; x < 640; ++x) {
        uint32_t p = pixelAt(x, y);
        if (p == gfxtest::BACKGROUND) continue;
        t.ink++;
        t.partial += p != WHITE;
        t.box = {std::min(t.box[0], x), std::min(t.box[1], y), std::max(t.box[2], x),
                 std::max(t.box[3], y)};
      }
    for (int32_t y = 280; y < 480; y += 2)
      for (int32_t x = 340; x < 640; x += 2) {
        uint32_t p = pixelAt(x, y);
        t.unevenBlocks +=
            pixelAt(x + 1, y) != p || pixelAt(x, y + 1) != p || pixelAt(x + 1, y + 1) != p;
      }
    return t;
  }
  // A 320 x 240 display with layers on: layer 1, red, 40 x 30 at (x, y),
  // and layer 2, green, 20 x 20 at its corner.
  void TwoLayers(int32_t x, int32_t y) {
    OpenDisplay(320, 240, false);
    ASSERT_EQ(CallWith("EnableLayers", {}), ERR_NONE);
    Brush(1, 40, 30, RED);
    Brush(2, 20, 20, GREEN);
    ASSERT_EQ(CallWith("DisplayBrush", {1, x, y}), ERR_NONE);
    ASSERT_EQ(CallWith("DisplayBrush", {2, 0, 0}), ERR_NONE);
  }
  // The layer at the script position, as GetLayerAtPos finds it.
  int32_t LayerAt(double x, double y) {
    EXPECT_EQ(CallWith("GetLayerAtPos", {x, y}), ERR_NONE);
    return results.empty() ? -1 : static_cast<int32_t>(results[0]);
  }
};

// On a display that scales its whole picture, each window pixel shows the
// picture's pixel under its top-left corner. So a box drawn at x, w wide,
// covers the window's [ceil(x f), ceil((x + w) f)) at factor f, which at a
// whole factor k is [k x, k (x + w)) exactly: not a pixel early or late at
// either edge, on each axis at its own factor.
TEST_F(LayerScaleTest, AnAutoscaledWindowShowsEveryBoxWhereItsScaledPlaceIs) {
  OpenDisplay(100, 80, false);
  const struct {
    int32_t width, height;
  } sizes[] = {{150, 120}, {200, 160}, {300, 240}, {1000, 800}, {150, 240}, {130, 110}};
  const struct {
    int32_t x, y, w, h;
  } boxes[] = {{10, 6, 20, 14}, {11, 7, 5, 3}, {0, 0, 1, 1}, {99, 79, 1, 1}, {33, 41, 17, 9}};
  // The first window pixel that shows picture pixel v or later at window
  // size s for picture size n: ceil(v s / n).
  auto first = [](int64_t v, int64_t s, int64_t n) { return (v * s + n - 1) / n; };
  for (const auto& size : sizes) {
    ASSERT_EQ(Scale(SCALEMODE_AUTO, size.width, size.height), ERR_NONE);
    for (const auto& b : boxes) {
      ASSERT_EQ(CallWith("Cls", {static_cast<double>(gfxtest::BACKGROUND)}), ERR_NONE);
      ASSERT_EQ(CallWith("Box", {b.x, b.y, b.w, b.h, static_cast<double>(RED)}), ERR_NONE);
      const std::array<int32_t, 4> want = {
          static_cast<int32_t>(first(b.x, size.width, 100)),
          static_cast<int32_t>(first(b.y, size.height, 80)),
          static_cast<int32_t>(first(b.x + b.w, size.width, 100)) - 1,
          static_cast<int32_t>(first(b.y + b.h, size.height, 80)) - 1};
      EXPECT_EQ(Box(RED, size.width, size.height), want)
          << size.width << " x " << size.height << ", box " << b.x << ", " << b.y << ", " << b.w
          << " x " << b.h;
    }
  }
}

// A 320 x 240 display scaled by its layers to 640 x 480: a 160 x 120 brush
// layer covers 320 x 240 window pixels from twice its position, a text
// layer is drawn again
// with its font at twice its size, as text of twice the font size is
// drawn, layers made afterwards are scaled too, hit tests take script
// coordinates, and leaving the scale puts everything back at 1:1.
TEST_F(LayerScaleTest, EveryLayerFollowsTheDisplaysLayerScale) {
  OpenDisplay(320, 240, false);
  ASSERT_EQ(CallWith("SetFontColor", {static_cast<double>(WHITE)}), ERR_NONE);
  // The model of the text: the same text at twice the font size at twice
  // the position, drawn into a brush of the window's size (layers off).
  Brush(9, 640, 480, gfxtest::BACKGROUND);
  ASSERT_EQ(CallWith("SelectBrush", {9}), ERR_NONE);
  ASSERT_EQ(CallWith("SetFont", {":::default_sans", 32}), ERR_NONE);
  ASSERT_EQ(CallWith("SetFontStyle", {16}), ERR_NONE);  // anti-aliased
  ASSERT_EQ(CallWith("TextOut", {400, 300, "Ag"}), ERR_NONE);
  ASSERT_EQ(CallWith("EndSelect", {}), ERR_NONE);
  BrushObject* model = nullptr;
  ASSERT_EQ(GetBrushObject(L, ObjectId{nullptr, 9}, &model, 0), ERR_NONE);

  ASSERT_EQ(CallWith("EnableLayers", {}), ERR_NONE);
  Brush(1, 160, 120, RED);
  ASSERT_EQ(CallWith("DisplayBrush", {1, 10, 20}), ERR_NONE);
  ASSERT_EQ(CallWith("SetFont", {":::default_sans", 16}), ERR_NONE);
  ASSERT_EQ(CallWith("SetFontStyle", {16}), ERR_NONE);
  ASSERT_EQ(CallWith("TextOut", {200, 150, "Ag"}), ERR_NONE);

  ASSERT_EQ(Scale(SCALEMODE_LAYER, 640, 480), ERR_NONE);
  EXPECT_EQ(d->scaleX, 2.0);
  EXPECT_EQ(d->scaleY, 2.0);
  EXPECT_EQ(Box(RED, 640, 480), (std::array<int32_t, 4>{20, 40, 339, 279}));
  // Fonts scaled by 2 are laid out from metrics of their own size, so the
  // pixels differ a little from the model's: compared are the amount of
  // ink, the box and the sharpness (an enlarged image is made of uniform
  // 2 x 2 blocks; text drawn at that size is not).
  const TextStats shown = Stats([&](int32_t x, int32_t y) { return At(x, y); });
  const TextStats want = Stats(
      [&](int32_t x, int32_t y) { return ReadBitmapPixel(model->bitmap, x, y, 0) & 0xFFFFFF; });
  ASSERT_GT(want.ink, 300);
  EXPECT_GT(want.partial, 50);  // anti-aliased
  EXPECT_NEAR(shown.ink, want.ink, want.ink / 8);
  EXPECT_NEAR(shown.partial, want.partial, want.partial / 3);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(shown.box[i], want.box[i], 3) << i;
  EXPECT_GT(shown.unevenBlocks, want.unevenBlocks * 3 / 4);

  // Made after the scaling: a brush and a box, at twice their place.
  Brush(2, 20, 10, GREEN);
  ASSERT_EQ(CallWith("DisplayBrush", {2, 250, 10}), ERR_NONE);
  ASSERT_EQ(CallWith("SetFillStyle", {FILLCOLOR}), ERR_NONE);
  ASSERT_EQ(CallWith("Box", {250, 60, 10, 5, static_cast<double>(YELLOW)}), ERR_NONE);
  EXPECT_EQ(Box(GREEN, 640, 480), (std::array<int32_t, 4>{500, 20, 539, 39}));
  EXPECT_EQ(Box(YELLOW, 640, 480), (std::array<int32_t, 4>{500, 120, 519, 129}));
  EXPECT_EQ(LayerAt(15, 25), 1);
  EXPECT_EQ(LayerAt(265, 15), 3);
  EXPECT_EQ(LayerAt(300, 5), 0);

  // Back to the picture's own size: every layer where it was made.
  ASSERT_EQ(Scale(SCALEMODE_NONE, 0, 0), ERR_NONE);
  EXPECT_EQ(d->scaleX, 1.0);
  EXPECT_EQ(Box(RED, 320, 240), (std::array<int32_t, 4>{10, 20, 169, 139}));
  EXPECT_EQ(Box(GREEN, 320, 240), (std::array<int32_t, 4>{250, 10, 269, 19}));
  EXPECT_EQ(Box(YELLOW, 320, 240), (std::array<int32_t, 4>{250, 60, 259, 64}));
  EXPECT_EQ(LayerAt(265, 15), 3);
}

// The size before scaling (#ATTRRAWWIDTH, #ATTRRAWHEIGHT) is the size the
// script draws in, whichever way the display scales it to the window;
// without scaling it is the display's size.
TEST_F(LayerScaleTest, TheRawSizeIsTheSizeTheScriptDrawsIn) {
  const struct {
    int32_t mode, width, height;
  } scales[] = {{SCALEMODE_AUTO, 640, 480},  {SCALEMODE_LAYER, 640, 480},
                {SCALEMODE_AUTO, 480, 360},  {SCALEMODE_LAYER, 480, 360},
                {SCALEMODE_LAYER, 160, 720}, {SCALEMODE_NONE, 0, 0}};
  OpenDisplay(320, 240, false);
  auto raw = [&] {
    std::vector<double> got;
    for (int32_t attribute : {ATTRRAWWIDTH, ATTRRAWHEIGHT}) {
      EXPECT_EQ(CallWith("GetAttribute", {OBJTYPE_DISPLAY, d->head.number, attribute}), ERR_NONE);
      got.insert(got.end(), results.begin(), results.end());
    }
    return got;
  };
  for (const auto& sc : scales) {
    SCOPED_TRACE(testing::Message()
                 << "mode " << sc.mode << " at " << sc.width << "x" << sc.height);
    ASSERT_EQ(Scale(sc.mode, sc.width, sc.height), ERR_NONE);
    EXPECT_EQ(raw(), (std::vector<double>{320, 240}));
  }
  // A display whose size changed while it was not scaled is scaled at
  // that size: a box over the whole of it fills the whole window.
  ASSERT_EQ(CallWith("SetFillStyle", {FILLCOLOR}), ERR_NONE);
  const struct {
    int32_t mode, width, height;
  } resized[] = {{SCALEMODE_AUTO, 100, 60}, {SCALEMODE_LAYER, 80, 50}};
  for (const auto& sc : resized) {
    SCOPED_TRACE(testing::Message()
                 << "mode " << sc.mode << " after a size of " << sc.width << "x" << sc.height);
    ASSERT_EQ(CallWith("ChangeDisplaySize", {sc.width, sc.height}), ERR_NONE);
    ASSERT_EQ(Scale(sc.mode, 2 * sc.width, 2 * sc.height), ERR_NONE);
    EXPECT_EQ(raw(),
              (std::vector<double>{static_cast<double>(sc.width), static_cast<double>(sc.height)}));
    ASSERT_EQ(CallWith("Box", {0, 0, sc.width, sc.height, static_cast<double>(WHITE)}), ERR_NONE);
    EXPECT_EQ(Box(WHITE, 2 * sc.width, 2 * sc.height),
              (std::array<int32_t, 4>{0, 0, 2 * sc.width - 1, 2 * sc.height - 1}));
    ASSERT_EQ(Scale(SCALEMODE_NONE, 0, 0), ERR_NONE);
  }
}

// ReadPixel reads the display's own pixels, at the display's own places,
// however the display is shown in its window, and refuses points outside
// the display.
TEST_F(LayerScaleTest, ReadPixelReadsTheDisplaysOwnPixelsAtEveryScale) {
  const struct {
    int32_t mode, width, height;
  } scales[] = {{SCALEMODE_NONE, 0, 0},      {SCALEMODE_AUTO, 200, 160},
                {SCALEMODE_LAYER, 200, 160}, {SCALEMODE_LAYER, 150, 120},
                {SCALEMODE_LAYER, 50, 40},   {SCALEMODE_LAYER, 80, 200}};
  OpenDisplay(100, 80, false);
  ASSERT_EQ(CallWith("SetFillStyle", {FILLCOLOR}), ERR_NONE);
  for (const auto& sc : scales) {
    SCOPED_TRACE(testing::Message()
                 << "mode " << sc.mode << " at " << sc.width << "x" << sc.height);
    ASSERT_EQ(Scale(sc.mode, sc.width, sc.height), ERR_NONE);
    ASSERT_EQ(CallWith("Cls", {static_cast<double>(gfxtest::BACKGROUND)}), ERR_NONE);
    ASSERT_EQ(CallWith("Box", {50, 0, 50, 80, static_cast<double>(RED)}), ERR_NONE);
    ASSERT_EQ(CallWith("Box", {0, 40, 100, 40, static_cast<double>(GREEN)}), ERR_NONE);
    const struct {
      int32_t x, y;
      uint32_t colour;
    } points[] = {{60, 10, RED}, {10, 50, GREEN}, {99, 79, GREEN}, {10, 10, gfxtest::BACKGROUND}};
    for (const auto& p : points) {
      ASSERT_EQ(CallWith("ReadPixel", {p.x, p.y}), ERR_NONE) << p.x << "," << p.y;
      ASSERT_EQ(results.size(), 1u);
      EXPECT_EQ(static_cast<uint32_t>(results[0]), p.colour) << p.x << "," << p.y;
    }
    for (const auto& [x, y] : {std::pair{100, 0}, std::pair{0, 80}, std::pair{150, 100}})
      EXPECT_EQ(CallWith("ReadPixel", {x, y}), ERR_PIXELRANGE) << x << "," << y;
  }
}

// With layers, ReadPixel gives every pixel of the display's snapshot (the
// picture with its layers composed at its own size), however the display
// is shown: layers blended through transparency, with a border and a
// soft shadow, anti-aliased, and clipped through a brush's mask.
TEST_F(LayerScaleTest, ReadPixelReadsTheSnapshotOfTheLayersAtEveryScale) {
  const struct {
    int32_t mode, width, height;
  } scales[] = {{SCALEMODE_NONE, 0, 0},      {SCALEMODE_AUTO, 200, 160},
                {SCALEMODE_LAYER, 200, 160}, {SCALEMODE_LAYER, 150, 120},
                {SCALEMODE_LAYER, 50, 40},   {SCALEMODE_LAYER, 80, 200}};
  constexpr int32_t W = 100, H = 80;
  OpenDisplay(W, H, true);
  ASSERT_EQ(CallWith("SetFillStyle", {FILLCOLOR}), ERR_NONE);
  ASSERT_EQ(CallWith("Box", {50, 0, 50, 80, static_cast<double>(RED)}), ERR_NONE);
  ASSERT_EQ(CallWith("Box", {0, 40, 100, 30, static_cast<double>(GREEN),
                             Value::Table({{"transparency", 100}})}),
            ERR_NONE);
  ASSERT_EQ(CallWith("Box", {10, 8, 30, 20, static_cast<double>(YELLOW),
                             Value::Table({{"border", 1},
                                           {"bordersize", 2},
                                           {"bordercolor", 0x0000FF},
                                           {"shadow", 1},
                                           {"shadowcolor", 0},
                                           {"shadowsize", 3},
                                           {"shadowradius", 2},
                                           {"shadowdir", SHDWSOUTHEAST}})}),
            ERR_NONE);
  ASSERT_EQ(CallWith("SetFormStyle", {16}), ERR_NONE);
  ASSERT_EQ(CallWith("Circle", {60, 30, 12, static_cast<double>(WHITE)}), ERR_NONE);
  // A white brush with a red disc made transparent: the clip lets the
  // fifth layer through all but the disc.
  Brush(1, 30, 30, WHITE);
  ASSERT_EQ(CallWith("SelectBrush", {1}), ERR_NONE);
  ASSERT_EQ(CallWith("SetFormStyle", {1}), ERR_NONE);
  ASSERT_EQ(CallWith("Circle", {5, 5, 10, static_cast<double>(RED)}), ERR_NONE);
  ASSERT_EQ(CallWith("EndSelect", {}), ERR_NONE);
  ASSERT_EQ(CallWith("SetBrushTransparency", {1, static_cast<double>(RED)}), ERR_NONE);
  ASSERT_EQ(CallWith("CreateClipRegion", {1, 28, 1, 64, 44}), ERR_NONE);
  Brush(2, 36, 36, YELLOW);
  ASSERT_EQ(CallWith("DisplayBrush", {2, 61, 41}), ERR_NONE);
  ASSERT_EQ(CallWith("SetLayerStyle", {5, Value::Table({{"clipregion", 1}})}), ERR_NONE);
  std::vector<uint32_t> unscaled;
  for (const auto& sc : scales) {
    SCOPED_TRACE(testing::Message()
                 << "mode " << sc.mode << " at " << sc.width << "x" << sc.height);
    ASSERT_EQ(Scale(sc.mode, sc.width, sc.height), ERR_NONE);
    const std::string file = root + "/snapshot.bmp";
    ASSERT_EQ(CallWith("SaveSnapshot", {file.c_str(), 1}), ERR_NONE);
    int32_t width = 0, height = 0;
    const std::vector<uint32_t> snapshot =
        imagetest::PnmWords(imagetest::Shell("bmptopnm '" + file + "'"), &width, &height);
    ASSERT_EQ(snapshot.size(), static_cast<size_t>(W) * H);
    std::vector<uint32_t> read;
    for (int32_t y = 0; y < H; ++y)
      for (int32_t x = 0; x < W; ++x) {
        ASSERT_EQ(CallWith("ReadPixel", {x, y}), ERR_NONE) << x << "," << y;
        read.push_back(static_cast<uint32_t>(results.at(0)));
      }
    EXPECT_EQ(read, snapshot);
    // Unscaled first: what every scale gives.
    if (unscaled.empty()) unscaled = read;
    EXPECT_EQ(read, unscaled);
    for (const auto& [x, y] : {std::pair{W, 0}, std::pair{0, H}, std::pair{150, 100}})
      EXPECT_EQ(CallWith("ReadPixel", {x, y}), ERR_PIXELRANGE) << x << "," << y;
  }
}

// Layers made while the shown picture is selected in layers mode stay off
// the screen until EndSelect, which shows them with no other refresh, on a
// plain display and on one scaled by its layers.
TEST_F(LayerScaleTest, LayersMadeDuringALayersSelectionShowAtItsEnd) {
  struct Case {
    const char* name;
    int32_t scale;  // 1: a 160 x 120 display, 2: scaled by layers to twice
    const char* command;
    std::vector<Value> args;
    uint32_t colour;
    std::array<int32_t, 4> box;  // where the colour shows afterwards (window pixels)
  };
  const Value wide = Value::Table({{"scalex", 2}});
  const Case cases[] = {
      {"brush", 1, "DisplayBrush", {1, 30, 20}, RED, {30, 20, 49, 29}},
      {"scaled brush", 1, "DisplayBrush", {1, 30, 20, wide}, RED, {30, 20, 69, 29}},
      {"box", 1, "Box", {50, 40, 8, 6, static_cast<double>(YELLOW)}, YELLOW, {50, 40, 57, 45}},
      {"text", 1, "TextOut", {10, 60, "Hi"}, WHITE, {-2, -2, -2, -2}},
      {"brush, display scaled", 2, "DisplayBrush", {1, 30, 20}, RED, {60, 40, 99, 59}},
      {"box, display scaled",
       2,
       "Box",
       {50, 40, 8, 6, static_cast<double>(YELLOW)},
       YELLOW,
       {100, 80, 115, 91}},
  };
  OpenDisplay(160, 120, true);
  Brush(1, 20, 10, RED);
  ASSERT_EQ(CallWith("SetFillStyle", {FILLCOLOR}), ERR_NONE);
  ASSERT_EQ(CallWith("SetFontColor", {static_cast<double>(WHITE)}), ERR_NONE);
  int32_t scale = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.scale != scale) {
      scale = c.scale;
      ASSERT_EQ(Scale(SCALEMODE_LAYER, 160 * scale, 120 * scale), ERR_NONE);
    }
    ASSERT_EQ(CallWith("RemoveLayers", {}), ERR_NONE);
    const int32_t w = 160 * scale, h = 120 * scale;
    const std::vector<uint32_t> before = Frame(w, h);
    VmPushNil(L);
    ASSERT_EQ(Call("SelectBGPic", 1), ERR_NONE);
    ASSERT_EQ(CallWith(c.command, c.args), ERR_NONE);
    EXPECT_EQ(Frame(w, h), before);
    ASSERT_EQ(CallWith("EndSelect", {}), ERR_NONE);
    std::array<int32_t, 4> shown = Box(c.colour, w, h);
    if (c.box[0] == -2) {
      // Topaz "Hi" at (10, 60): within its 16 x 8 pixels.
      EXPECT_GE(shown[0], 10);
      EXPECT_LE(shown[2], 25);
      EXPECT_GE(shown[1], 60);
      EXPECT_LE(shown[3], 67);
    } else {
      EXPECT_EQ(shown, c.box);
    }
  }
}

// A box drawn into a selected text layer stays when the layer is drawn
// again: the layer has become a brush layer, and scaled by 2 in x it shows
// the text with the box, each pixel twice as wide (nearest, not smooth).
// The box covers the layer's upper half; it shows where the glyphs are.
TEST_F(LayerScaleTest, DrawingIntoATextLayerSurvivesItsScaling) {
  OpenDisplay(160, 120, true);
  ASSERT_EQ(CallWith("SetFont", {":::default_sans", 16}), ERR_NONE);
  ASSERT_EQ(CallWith("SetFontColor", {static_cast<double>(WHITE)}), ERR_NONE);
  ASSERT_EQ(CallWith("TextOut", {20, 30, "Hi"}), ERR_NONE);
  qmLayer* layer = GetLayerByIndex(d->bgpic, 1);
  ASSERT_NE(layer, nullptr);
  ASSERT_EQ(layer->type, LAYER_TEXTOUT);
  const int32_t x0 = layer->display->x, y0 = layer->display->y;
  const int32_t lw = layer->display->width, lh = layer->display->height;
  auto count = [&](uint32_t colour) {
    int32_t n = 0;
    for (int32_t y = 0; y < 120; ++y)
      for (int32_t x = 0; x < 160; ++x) n += At(x, y) == colour;
    return n;
  };
  const int32_t ink = count(WHITE);
  ASSERT_EQ(CallWith("SetFillStyle", {FILLCOLOR}), ERR_NONE);
  ASSERT_EQ(CallWith("SelectLayer", {1}), ERR_NONE);
  ASSERT_EQ(CallWith("Box", {0, 0, lw, lh / 2, static_cast<double>(RED)}), ERR_NONE);
  ASSERT_EQ(CallWith("EndSelect", {}), ERR_NONE);
  layer = GetLayerByIndex(d->bgpic, 1);
  EXPECT_EQ(layer->type, LAYER_BRUSH);
  const int32_t red = count(RED);
  EXPECT_GT(red, 10);
  EXPECT_EQ(red + count(WHITE), ink);
  std::array<int32_t, 4> box = Box(RED, 160, 120);
  EXPECT_LT(box[3], y0 + lh / 2);
  const std::vector<uint32_t> before = Frame(160, 120);

  ASSERT_EQ(CallWith("SetLayerStyle", {1, Value::Table({{"scalex", 2}})}), ERR_NONE);
  layer = GetLayerByIndex(d->bgpic, 1);
  EXPECT_EQ(layer->display->x, x0);
  EXPECT_EQ(layer->display->width, 2 * lw);
  EXPECT_EQ(count(RED), 2 * red);
  int32_t bad = 0;
  for (int32_t y = y0; y < y0 + lh; ++y)
    for (int32_t x = x0; x < x0 + 2 * lw; ++x) {
      uint32_t want = before[static_cast<size_t>(y) * 160 + x0 + (x - x0) / 2];
      if (At(x, y) != want && bad++ < 5)
        ADD_FAILURE() << x << "," << y << ": " << std::hex << At(x, y) << " expected " << want;
    }
}

// Layers of every kind on a 160 x 120 display scaled by its layers, at
// factors whose products end in .5: each fills the rectangle that its own
// rectangle scales to (the coordinates of its first and last pixels times
// the factor, rounded to the nearest), so that layers of one size line up
// whatever they show. Layers of 37 x 23, 41 x 31 and 38 x 24 (a size
// that another place rounds to another width) at 70, 31, made on the scaled
// display, made before the display scaled (drawn again) and moved to 71,
// 33 afterwards. Text keeps the size its scaled font gives: only its
// place is checked.
TEST_F(LayerScaleTest, EveryKindOfLayerLandsOnItsScaledRectangle) {
  for (ErrorCode (*open)(VmState*) : {OpenVectorGraphicsLibrary, OpenAnimLibrary}) {
    VmPushValue(L, VM_GLOBALS_INDEX);
    ASSERT_EQ(open(L), ERR_NONE);
    VmSetTop(L, 0);
  }
  OpenDisplay(160, 120, true);
  const double red = RED;
  Brush(1, 37, 23, RED);
  Brush(2, 41, 31, RED);
  Brush(4, 38, 24, RED);
  ASSERT_EQ(CallWith("CreateBGPic", {1, 160, 120, red}), ERR_NONE);
  ASSERT_EQ(CallWith("CreateAnim", {1, 1, 37, 23, 1, 1}), ERR_NONE);
  ASSERT_EQ(CallWith("StartPath", {1}), ERR_NONE);
  ASSERT_EQ(CallWith("AddBoxToPath", {1, 0, 0, 37, 23}), ERR_NONE);
  ASSERT_EQ(CallWith("SetFillStyle", {FILLCOLOR}), ERR_NONE);
  ASSERT_EQ(CallWith("SetFontColor", {red}), ERR_NONE);
  ASSERT_EQ(CallWith("CreateTextObject", {1, "Hi"}), ERR_NONE);
  enum Size { SIZE37, SIZE41, SIZE38 };
  struct Kind {
    const char* name;
    const char* command;
    std::vector<Value> args;
    Size size;
    bool text;
  };
  const Kind kinds[] = {
      {"brush", "DisplayBrush", {1, 70, 31}, SIZE37, false},
      {"brush part", "DisplayBrushPart", {2, 1, 1, 70, 31, 37, 23}, SIZE37, false},
      {"picture part", "DisplayBGPicPart", {1, 1, 1, 37, 23, 70, 31}, SIZE37, false},
      {"anim frame", "DisplayAnimFrame", {1, 70, 31, 1}, SIZE37, false},
      {"box", "Box", {70, 31, 37, 23, red}, SIZE37, false},
      {"rounded box", "Box", {70, 31, 37, 23, red, 30}, SIZE37, false},
      {"ellipse", "Ellipse", {70, 31, 18, 11, red}, SIZE37, false},
      {"polygon",
       "Polygon",
       {70, 31, Value::List({0, 0, 36, 0, 36, 22, 0, 22}), 4, red},
       SIZE37,
       false},
      {"path", "DrawPath", {1, 70, 31, red}, SIZE37, false},
      {"brush 41 x 31", "DisplayBrush", {2, 70, 31}, SIZE41, false},
      {"box 41 x 31", "Box", {70, 31, 41, 31, red}, SIZE41, false},
      {"brush 38 x 24", "DisplayBrush", {4, 70, 31}, SIZE38, false},
      {"box 38 x 24", "Box", {70, 31, 38, 24, red}, SIZE38, false},
      {"text", "TextOut", {70, 31, "Hi"}, SIZE37, true},
      {"printed text", "Print", {"Hi"}, SIZE37, true},
      {"text object", "DisplayTextObject", {1, 70, 31}, SIZE37, true},
  };
  using Rect = std::array<int32_t, 4>;  // x, y, width, height
  struct Factor {
    double factor;
    Rect made[3], moved[3];
  } factors[] = {
      {1.5,
       {{105, 46, 55, 35}, {105, 46, 61, 47}, {105, 46, 57, 36}},
       {{106, 49, 56, 35}, {106, 49, 62, 47}, {106, 49, 57, 36}}},
      {0.5,
       {{35, 15, 18, 12}, {35, 15, 20, 16}, {35, 15, 19, 12}},
       {{35, 16, 19, 12}, {35, 16, 21, 16}, {35, 16, 19, 12}}},
      {2.5,
       {{175, 77, 92, 58}, {175, 77, 102, 78}, {175, 77, 95, 60}},
       {{177, 82, 93, 58}, {177, 82, 103, 78}, {177, 82, 95, 60}}},
  };
  for (const Factor& f : factors) {
    const int32_t w = static_cast<int32_t>(160 * f.factor),
                  h = static_cast<int32_t>(120 * f.factor);
    auto shown = [&](bool text) {
      const std::array<int32_t, 4> b = Box(RED, w, h);
      return text ? Rect{b[0], b[1], 0, 0} : Rect{b[0], b[1], b[2] - b[0] + 1, b[3] - b[1] + 1};
    };
    auto want = [](const Rect& r, bool text) { return text ? Rect{r[0], r[1], 0, 0} : r; };
    // Print writes at the text cursor.
    auto make = [&](const Kind& k) {
      ASSERT_EQ(CallWith("RemoveLayers", {}), ERR_NONE);
      ASSERT_EQ(CallWith("Locate", {70, 31}), ERR_NONE);
      ASSERT_EQ(CallWith(k.command, k.args), ERR_NONE);
    };
    for (const Kind& k : kinds) {
      SCOPED_TRACE(testing::Message() << k.name << " at " << f.factor);
      ASSERT_EQ(Scale(SCALEMODE_NONE, 0, 0), ERR_NONE);
      make(k);
      ASSERT_EQ(Scale(SCALEMODE_LAYER, w, h), ERR_NONE);
      EXPECT_EQ(shown(k.text), want(f.made[k.size], k.text)) << "made before";
      ASSERT_EQ(CallWith("SetLayerStyle", {1, Value::Table({{"x", 71}, {"y", 33}})}), ERR_NONE);
      EXPECT_EQ(shown(k.text), want(f.moved[k.size], k.text)) << "moved";
      make(k);
      EXPECT_EQ(shown(k.text), want(f.made[k.size], k.text)) << "made after";
    }
  }
  // The 37 columns of a brush fill its 55 display columns at 1.5 in order,
  // each once or twice, none left out.
  ASSERT_EQ(Scale(SCALEMODE_NONE, 0, 0), ERR_NONE);
  ASSERT_EQ(CallWith("RemoveLayers", {}), ERR_NONE);
  BrushObject* striped = nullptr;
  ASSERT_EQ(GetBrushObject(L, ObjectId{nullptr, 1}, &striped, 0), ERR_NONE);
  for (int32_t y = 0; y < 23; ++y)
    for (int32_t x = 0; x < 37; ++x)
      WriteBitmapPixel(striped->bitmap, x, y, RED | static_cast<uint32_t>(x) << 8, 0);
  ASSERT_EQ(CallWith("DisplayBrush", {1, 70, 31}), ERR_NONE);
  ASSERT_EQ(Scale(SCALEMODE_LAYER, 240, 180), ERR_NONE);
  // Display columns 104 to 160 across the layer: the source column each
  // shows, -1 for the background.
  std::vector<int32_t> source;
  for (int32_t x = 104; x <= 160; ++x) {
    const uint32_t p = At(x, 60);
    source.push_back((p & 0xFF00FF) == RED ? static_cast<int32_t>(p >> 8 & 0xFF) : -1);
  }
  EXPECT_EQ(source.front(), -1);
  EXPECT_EQ(source[1], 0);
  EXPECT_EQ(source[55], 36);
  EXPECT_EQ(source.back(), -1);
  for (size_t i = 2; i <= 55; ++i) {
    EXPECT_TRUE(source[i] == source[i - 1] || source[i] == source[i - 1] + 1) << i;
    if (i >= 3) {
      EXPECT_NE(source[i], source[i - 2]) << i;
    }
  }
  // The layer's corner lands on the display's pixel 106 (71 x 1.5 =
  // 106.5, the pixel it lies in); a point, and a box of one pixel, is
  // looked for on the pixel it lies in: 71 on the layer, 70 (pixel 105)
  // left of it.
  ASSERT_EQ(Scale(SCALEMODE_LAYER, 240, 180), ERR_NONE);
  ASSERT_EQ(CallWith("RemoveLayers", {}), ERR_NONE);
  Brush(3, 20, 10, RED);
  ASSERT_EQ(CallWith("DisplayBrush", {3, 71, 32}), ERR_NONE);
  EXPECT_EQ(LayerAt(71, 32), 1);
  EXPECT_EQ(LayerAt(70, 32), 0);
  for (auto [x, hit] : {std::pair<int32_t, double>{71, 1}, {70, 0}}) {
    ASSERT_EQ(CallWith("Collision", {47, 1, x, 32, 1, 1}), ERR_NONE);
    EXPECT_EQ(results, std::vector<double>{hit}) << x;
  }
}

// GetLayerAtPos on a display scaled by its layers finds the layer the
// window shows on the pixel the point lies in (the scaled point cut down
// to its pixel): around the edges of two layers, at factors below and
// above 1, a layer is reported exactly when the window shows its colour
// there, points with fractions included; at 0.5 the points just left of
// and above a layer at (100, 70) find nothing, and a point left of or
// above the picture finds nothing.
TEST_F(LayerScaleTest, GetLayerAtPosLooksOnThePixelThePointLiesIn) {
  TwoLayers(100, 70);
  const struct {
    int32_t x, y, layer;
  } atHalf[] = {{99, 70, 0}, {100, 69, 0}, {99, 69, 0}, {100, 70, 1}, {101, 71, 1},
                {-1, 0, 0},  {0, -1, 0},   {-1, -1, 0}, {0, 0, 2},    {1, 1, 2}};
  ASSERT_EQ(Scale(SCALEMODE_LAYER, 160, 120), ERR_NONE);
  for (const auto& c : atHalf) EXPECT_EQ(LayerAt(c.x, c.y), c.layer) << c.x << ", " << c.y;
  // Points with fractions too: x times the factor, cut down, whatever
  // the point's fraction.
  const double xs[] = {-3, -2, -1,   -0.5, 0,   0.5, 1,     18,  19,  19.5,   20,  21, 97,
                       98, 99, 99.5, 100,  101, 102, 138.5, 139, 140, 140.25, 141, 142};
  const double ys[] = {-3, -2, -1,   -0.25, 0,  1,  18, 19, 19.5, 20,    21,  67,
                       68, 69, 69.5, 70,    71, 72, 98, 99, 100,  100.5, 101, 102};
  for (double f : {0.5, 0.75, 1.5, 2.0}) {
    const int32_t w = static_cast<int32_t>(320 * f), h = static_cast<int32_t>(240 * f);
    ASSERT_EQ(Scale(SCALEMODE_LAYER, w, h), ERR_NONE);
    for (double y : ys)
      for (double x : xs) {
        const int32_t px = static_cast<int32_t>(std::floor(x * f));
        const int32_t py = static_cast<int32_t>(std::floor(y * f));
        const uint32_t shown =
            px >= 0 && py >= 0 && px < w && py < h ? At(px, py) : gfxtest::BACKGROUND;
        const int32_t want = shown == RED ? 1 : shown == GREEN ? 2 : 0;
        EXPECT_EQ(LayerAt(x, y), want) << "at " << f << ": " << x << ", " << y;
      }
  }
}

// Collision of a layer with a box on a display scaled by its layers finds
// the layer exactly where the box holds a point on which GetLayerAtPos
// finds it and the window shows it: boxes of one pixel and larger ones
// around the edges of two layers, at factors below and above 1 (at 0.5 a
// box of one pixel still covers the pixel its point lies in, and one
// ending on the layer's first column meets it), boxes at fractions of a
// pixel too. On a display that scales
// its whole picture the layers stay at the picture's coordinates, and so
// does the box.
TEST_F(LayerScaleTest, CollisionWithABoxMeetsALayerWhereGetLayerAtPosFindsIt) {
  TwoLayers(101, 71);
  const double xs[] = {-3, -1, 0,   1,     18,  19,  19.5, 20,  21,  97,
                       98, 99, 100, 100.5, 101, 102, 139,  140, 141, 142};
  const double ys[] = {-3, -1, 0,    1,  18, 19, 20,  21,  67, 68,
                       69, 70, 70.5, 71, 72, 99, 100, 101, 102};
  const struct { int32_t width, height; } boxes[] = {{1, 1}, {2, 1}, {1, 3}, {4, 4}};
  const struct {
    int32_t mode;
    double factor;
  } scales[] = {{SCALEMODE_LAYER, 0.5},
                {SCALEMODE_LAYER, 0.75},
                {SCALEMODE_LAYER, 1.5},
                {SCALEMODE_LAYER, 2.0},
                {SCALEMODE_AUTO, 2.0}};
  for (const auto& sc : scales) {
    const double f = sc.factor;
    const int32_t w = static_cast<int32_t>(320 * f), h = static_cast<int32_t>(240 * f);
    ASSERT_EQ(Scale(sc.mode, w, h), ERR_NONE);
    // The layer GetLayerAtPos finds at each point, and the one the window
    // shows on the pixel the point lies in.
    auto shownAt = [&](double x, double y) {
      const int32_t px = static_cast<int32_t>(std::floor(x * f));
      const int32_t py = static_cast<int32_t>(std::floor(y * f));
      const uint32_t p = px >= 0 && py >= 0 && px < w && py < h ? At(px, py) : gfxtest::BACKGROUND;
      return p == RED ? 1 : p == GREEN ? 2 : 0;
    };
    for (double y : ys)
      for (double x : xs)
        for (const auto& b : boxes)
          for (int32_t layer : {1, 2}) {
            bool found = false, shown = false;
            for (double by = y; by < y + b.height; ++by)
              for (double bx = x; bx < x + b.width; ++bx) {
                found = found || LayerAt(bx, by) == layer;
                shown = shown || shownAt(bx, by) == layer;
              }
            ASSERT_EQ(CallWith("Collision", {47, layer, x, y, b.width, b.height}), ERR_NONE);
            const double hit = results.empty() ? -1 : results[0];
            const testing::Message where = testing::Message()
                                           << (sc.mode == SCALEMODE_AUTO ? "autoscaled " : "")
                                           << "at " << f << ": layer " << layer << ", box " << x
                                           << ", " << y << ", " << b.width << " x " << b.height;
            EXPECT_EQ(hit, found ? 1 : 0) << where;
            EXPECT_EQ(hit, shown ? 1 : 0) << where << " (window)";
          }
  }
}

// A crowd of small layers on a 160 x 120 display scaled by its layers to
// 320 x 240, moved and removed at random: each window pixel shows the
// topmost layer at half its coordinates, and hit tests find it there.
TEST_F(LayerScaleTest, ACrowdOfSmallLayersAtTheDisplaysScaleShowsAndIsFound) {
  constexpr int32_t W = 160, H = 120;
  OpenDisplay(W, H, false);
  ASSERT_EQ(CallWith("EnableLayers", {}), ERR_NONE);
  ASSERT_EQ(Scale(SCALEMODE_LAYER, 2 * W, 2 * H), ERR_NONE);
  struct Box {
    int32_t x, y, side;
    uint32_t colour;
  };
  const Box kinds[] = {{0, 0, 3, RED}, {0, 0, 4, GREEN}, {0, 0, 2, YELLOW}};
  for (int32_t k = 0; k < 3; ++k) Brush(k + 1, kinds[k].side, kinds[k].side, kinds[k].colour);
  std::vector<Box> stack;
  uint32_t seed = 5;
  auto next = [&](int32_t span) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int32_t>(((seed >> 8) & 0xFFFFFF) % static_cast<uint32_t>(span));
  };
  auto expectShown = [&](const char* when) {
    std::vector<int32_t> top(static_cast<size_t>(W) * H, 0);
    for (size_t i = 0; i < stack.size(); ++i)
      for (int32_t y = std::max(stack[i].y, 0); y < std::min(stack[i].y + stack[i].side, H); ++y)
        for (int32_t x = std::max(stack[i].x, 0); x < std::min(stack[i].x + stack[i].side, W); ++x)
          top[static_cast<size_t>(y * W + x)] = static_cast<int32_t>(i) + 1;
    for (int32_t y = 0; y < 2 * H; ++y)
      for (int32_t x = 0; x < 2 * W; ++x) {
        const int32_t t = top[static_cast<size_t>(y / 2 * W + x / 2)];
        ASSERT_EQ(At(x, y), t ? stack[static_cast<size_t>(t - 1)].colour : gfxtest::BACKGROUND)
            << when << ": at " << x << "," << y;
      }
    for (int32_t y = 0; y < H; y += 3)
      for (int32_t x = 0; x < W; x += 3)
        ASSERT_EQ(LayerAt(x, y), top[static_cast<size_t>(y * W + x)])
            << when << ": at " << x << "," << y;
  };
  for (int32_t i = 0; i < 1500; ++i) {
    Box b = kinds[i % 3];
    b.x = next(W + 3) - 3;
    b.y = next(H + 3) - 3;
    ASSERT_EQ(CallWith("DisplayBrush", {i % 3 + 1, b.x, b.y}), ERR_NONE);
    stack.push_back(b);
  }
  expectShown("1,500 layers made");
  if (HasFatalFailure()) return;
  for (int32_t i = 0; i < 1200; ++i) {
    const int32_t position = 1 + next(static_cast<int32_t>(stack.size()));
    Box& b = stack[static_cast<size_t>(position - 1)];
    if (i % 3 == 0) {
      const int32_t dx = next(21) - 10;
      ASSERT_EQ(CallWith("TranslateLayer", {position, dx, dx / 2}), ERR_NONE);
      b.x += dx;
      b.y += dx / 2;
    } else {
      ASSERT_EQ(CallWith("RemoveLayer", {position}), ERR_NONE);
      stack.erase(stack.begin() + (position - 1));
    }
  }
  expectShown("moved and removed");
}

}  // namespace

namespace {

// On a display scaled by its layers, at factors alike and unlike on the
// two axes, every kind of layer placed at a point covers the rectangle
// its own one scales to ([x, x + w) covers [floor(x f), floor((x + w) f))),
// and every way of moving a layer there ends on the same pixels as the
// layer placed there, and reads back the same place and size
// (#ATTRXPOS ...). Position constants resolve in the display's size as the
// script draws in it, whichever command gives them.
TEST_F(LayerScaleTest, EveryMoveEndsWhereALayerPlacedThereWould) {
  for (ErrorCode (*open)(VmState*) :
       {OpenVectorGraphicsLibrary, OpenAnimLibrary, OpenMoveObjectLibrary}) {
    VmPushValue(L, VM_GLOBALS_INDEX);
    ASSERT_EQ(open(L), ERR_NONE);
    VmSetTop(L, 0);
  }
  OpenDisplay(160, 120, true);
  const double red = RED;
  Brush(1, 38, 23, RED);
  ASSERT_EQ(CallWith("CreateAnim", {1, 1, 38, 23, 1, 1}), ERR_NONE);
  ASSERT_EQ(CallWith("SetFillStyle", {FILLCOLOR}), ERR_NONE);
  ASSERT_EQ(CallWith("SetFontColor", {red}), ERR_NONE);
  ASSERT_EQ(CallWith("CreateTextObject", {1, "Hi"}), ERR_NONE);
  struct Kind {
    const char* name;
    const char* command;
    std::vector<Value> args;  // the position at indexes x and x + 1
    size_t x;
    const char* move;  // the moving-object command of its object, if any
    bool text = false;
  };
  const Kind kinds[] = {
      {"brush", "DisplayBrush", {1, 0, 0}, 1, "MoveBrush"},
      {"anim", "DisplayAnimFrame", {1, 0, 0, 1}, 1, "MoveAnim"},
      {"text object", "DisplayTextObject", {1, 0, 0}, 1, "MoveTextObject", true},
      {"box", "Box", {0, 0, 38, 23, red}, 0, nullptr},
      {"circle", "Circle", {0, 0, 15, red}, 0, nullptr},
      {"ellipse", "Ellipse", {0, 0, 18, 11, red}, 0, nullptr},
      {"polygon 38 x 20",
       "Polygon",
       {0, 0, Value::List({0, 0, 37, 0, 37, 19, 0, 19}), 4, red},
       0,
       nullptr},
      {"triangle", "Polygon", {0, 0, Value::List({0, 0, 37, 5, 10, 19}), 3, red}, 0, nullptr},
  };
  const struct {
    double x, y;
  } factors[] = {{2.0, 2.0}, {1.5, 1.5}, {1.5, 0.5}, {0.5, 1.5}, {0.75, 1.25}};
  // Points and position constants: the display's middle, and its right
  // and bottom edges less 4 pixels (the constants' offsets).
  const int32_t points[][2] = {
      {5, 5}, {70, 31}, {71, 33}, {POS_CENTER, POS_CENTER}, {POS_RIGHT - 4, POS_BOTTOM - 4}};
  const char* const moves[] = {"SetLayerStyle", "TranslateLayer", "ShowLayer",
                               "DoMove",        "MoveLayer",      "object"};
  constexpr int32_t FROM = 20;
  for (const auto& f : factors) {
    const int32_t w = static_cast<int32_t>(160 * f.x), h = static_cast<int32_t>(120 * f.y);
    ASSERT_EQ(Scale(SCALEMODE_LAYER, w, h), ERR_NONE);
    for (const Kind& k : kinds)
      for (const auto& p : points) {
        SCOPED_TRACE(testing::Message() << k.name << " at " << p[0] << ", " << p[1] << ", factors "
                                        << f.x << " x " << f.y);
        auto place = [&](int32_t x, int32_t y) {
          ASSERT_EQ(CallWith("RemoveLayers", {}), ERR_NONE);
          std::vector<Value> args = k.args;
          args[k.x] = x;
          args[k.x + 1] = y;
          ASSERT_EQ(CallWith(k.command, args), ERR_NONE);
        };
        place(p[0], p[1]);
        const std::vector<uint32_t> placed = Frame(w, h);
        // The box of what is drawn (smoothed edges included).
        std::array<int32_t, 4> ink{w, h, -1, -1};
        for (int32_t y = 0; y < h; ++y)
          for (int32_t x = 0; x < w; ++x)
            if (placed[static_cast<size_t>(y) * w + x] != gfxtest::BACKGROUND)
              ink = {std::min(ink[0], x), std::min(ink[1], y), std::max(ink[2], x),
                     std::max(ink[3], y)};
        const LayerImageState* u = GetLayerByIndex(d->bgpic, 1)->unscaled;
        // [x, x + width) covers [floor(x f), floor((x + width) f)).
        auto scaled = [](double v, double factor) {
          return static_cast<int32_t>(std::floor(v * factor + 1e-9));
        };
        std::array<int32_t, 4> want{scaled(u->x, f.x), scaled(u->y, f.y),
                                    scaled(u->x + u->width, f.x) - 1,
                                    scaled(u->y + u->height, f.y) - 1};
        // Text keeps the box of its scaled font: only its corner is the
        // layer's.
        if (k.text) ink[2] = ink[3] = want[2] = want[3] = 0;
        EXPECT_EQ(ink, want);
        // Constants place within the display's size as the script sees it:
        // centred, or 4 pixels off its right and bottom edges.
        if (p[0] == POS_CENTER && !k.text) {
          EXPECT_NEAR(ink[0] + ink[2], w - 1, 2 * f.x + 1);
          EXPECT_NEAR(ink[1] + ink[3], h - 1, 2 * f.y + 1);
        } else if (p[0] != POS_CENTER && IsPositionConstant(p[0])) {
          EXPECT_EQ(u->x + u->width, 160 - 4);
          EXPECT_EQ(u->y + u->height, 120 - 4);
        }
        // Where the script's layer lies, as it reads it back.
        auto position = [&] {
          std::vector<double> at;
          for (int32_t a : {ATTRXPOS, ATTRYPOS, ATTRWIDTH, ATTRHEIGHT}) {
            EXPECT_EQ(CallWith("GetAttribute", {OBJTYPE_LAYER, 1, a}), ERR_NONE);
            at.push_back(results.empty() ? -1 : results[0]);
          }
          return at;
        };
        const std::vector<double> placedAt = position();
        for (const std::string move : moves) {
          if (move == "object" && !k.move) continue;
          if (move == "TranslateLayer" && IsPositionConstant(p[0])) continue;
          SCOPED_TRACE(move == "object" ? k.move : move);
          place(FROM, FROM);
          ErrorCode e = ERR_NONE;
          if (move == "SetLayerStyle") {
            e = CallWith("SetLayerStyle", {1, Value::Table({{"x", p[0]}, {"y", p[1]}})});
          } else if (move == "TranslateLayer") {
            e = CallWith("TranslateLayer", {1, p[0] - FROM, p[1] - FROM});
          } else if (move == "ShowLayer") {
            e = CallWith("ShowLayer", {1, p[0], p[1]});
          } else if (move == "DoMove") {
            ASSERT_EQ(CallWith("AddMove", {1, 22, 1, p[0], p[1]}), ERR_NONE);
            e = CallWith("DoMove", {1});
            ASSERT_EQ(CallWith("ClearMove", {1}), ERR_NONE);
          } else {
            e = CallWith(move == "object" ? k.move : "MoveLayer", {1, FROM, FROM, p[0], p[1], 7});
          }
          ASSERT_EQ(e, ERR_NONE);
          EXPECT_EQ(Frame(w, h), placed);
          EXPECT_EQ(position(), placedAt);
        }
      }
  }
}

// Every other command that places a layer by the script's coordinates
// takes position constants in the display's size as the script draws in
// it, at a whole factor and a fractional one: a brush shown by
// InsertLayer, by a transition (DisplayBrushFX) and a layer made by
// CreateLayer lie where DisplayBrush puts it, on the window and as read
// back.
TEST_F(LayerScaleTest, EveryPlacementTakesConstantsInTheDisplaysSize) {
  OpenDisplay(160, 120, true);
  OpenTransitions();
  if (HasFatalFailure()) return;
  Brush(1, 38, 23, RED);
  const double red = RED;
  const int32_t points[][2] = {{POS_CENTER, POS_CENTER}, {POS_RIGHT - 4, POS_BOTTOM - 4}};
  const struct {
    const char* command;
    std::vector<Value> args;  // the position at indexes x and x + 1
    size_t x;
  } ways[] = {
      {"InsertLayer", {0, OBJTYPE_BRUSH, 1, 0, 0}, 3},
      {"DisplayBrushFX", {1, 0, 0, Value::Table({{"type", 30}, {"speed", 200}})}, 1},
      {"CreateLayer", {0, 0, 38, 23, Value::Table({{"color", red}})}, 0},
  };
  for (double f : {2.0, 1.5}) {
    const int32_t w = static_cast<int32_t>(160 * f), h = static_cast<int32_t>(120 * f);
    ASSERT_EQ(Scale(SCALEMODE_LAYER, w, h), ERR_NONE);
    for (const auto& p : points) {
      ASSERT_EQ(CallWith("RemoveLayers", {}), ERR_NONE);
      ASSERT_EQ(CallWith("DisplayBrush", {1, p[0], p[1]}), ERR_NONE);
      const std::vector<uint32_t> placed = Frame(w, h);
      ASSERT_EQ(CallWith("GetAttribute", {OBJTYPE_LAYER, 1, ATTRXPOS}), ERR_NONE);
      EXPECT_EQ(results, std::vector<double>{p[0] == POS_CENTER ? 61.0 : 118.0});
      for (const auto& way : ways) {
        SCOPED_TRACE(testing::Message() << way.command << " at " << p[0] << ", factor " << f);
        ASSERT_EQ(CallWith("RemoveLayers", {}), ERR_NONE);
        std::vector<Value> args = way.args;
        args[way.x] = p[0];
        args[way.x + 1] = p[1];
        ASSERT_EQ(CallWith(way.command, args), ERR_NONE);
        EXPECT_EQ(Frame(w, h), placed);
        for (int32_t a : {ATTRXPOS, ATTRYPOS}) {
          ASSERT_EQ(CallWith("GetAttribute", {OBJTYPE_LAYER, 1, a}), ERR_NONE);
          const double want =
              a == ATTRXPOS ? (p[0] == POS_CENTER ? 61 : 118) : (p[1] == POS_CENTER ? 48 : 93);
          EXPECT_EQ(results, std::vector<double>{want});
        }
      }
    }
  }
}

// A shape layer that turns or scales its shape lies, at a display's
// scale, where the turned shape falls on the window: moved or restyled
// there, or scaled again by the display, it shows what one drawn there
// shows.
TEST_F(LayerScaleTest, TurnedShapesMovedEndWhereOnesDrawnThereWould) {
  OpenDisplay(160, 120, true);
  const double red = RED;
  ASSERT_EQ(CallWith("SetFillStyle", {FILLCOLOR}), ERR_NONE);
  const struct {
    const char* name;
    const char* command;
    std::vector<Value> args;  // x, y first
    int32_t form;             // SetFormStyle
  } kinds[] = {
      {"box turned 90", "Box", {0, 0, 38, 23, red, Value::Table({{"rotate", 90}})}, 1},
      {"smooth box turned 30", "Box", {0, 0, 38, 23, red, Value::Table({{"rotate", 30}})}, 16},
      {"circle scaled 2 x 1",
       "Circle",
       {0, 0, 9, red, Value::Table({{"scalex", 2}, {"scaley", 1}})},
       16},
  };
  const struct { double x, y; } factors[] = {{2, 1}, {1.5, 1.5}, {1.5, 0.5}, {0.75, 1.25}};
  const int32_t points[][2] = {{40, 50}, {71, 63}};
  constexpr int32_t FROM = 60;
  for (const auto& f : factors) {
    const int32_t w = static_cast<int32_t>(160 * f.x), h = static_cast<int32_t>(120 * f.y);
    ASSERT_EQ(Scale(SCALEMODE_LAYER, w, h), ERR_NONE);
    for (const auto& k : kinds)
      for (const auto& p : points) {
        SCOPED_TRACE(testing::Message() << k.name << " at " << p[0] << ", " << p[1] << ", factors "
                                        << f.x << " x " << f.y);
        ASSERT_EQ(CallWith("SetFormStyle", {k.form}), ERR_NONE);
        auto place = [&](int32_t x, int32_t y) {
          ASSERT_EQ(CallWith("RemoveLayers", {}), ERR_NONE);
          std::vector<Value> args = k.args;
          args[0] = x;
          args[1] = y;
          ASSERT_EQ(CallWith(k.command, args), ERR_NONE);
        };
        place(p[0], p[1]);
        const std::vector<uint32_t> placed = Frame(w, h);
        ASSERT_NE(placed, std::vector<uint32_t>(placed.size(), gfxtest::BACKGROUND));
        place(FROM, FROM);
        ASSERT_EQ(CallWith("SetLayerStyle", {1, Value::Table({{"x", p[0]}, {"y", p[1]}})}),
                  ERR_NONE);
        EXPECT_EQ(Frame(w, h), placed) << "SetLayerStyle";
        place(FROM, FROM);
        ASSERT_EQ(CallWith("TranslateLayer", {1, p[0] - FROM, p[1] - FROM}), ERR_NONE);
        EXPECT_EQ(Frame(w, h), placed) << "TranslateLayer";
        // Shown at another size and back.
        place(p[0], p[1]);
        ASSERT_EQ(Scale(SCALEMODE_LAYER, 2 * w, 2 * h), ERR_NONE);
        ASSERT_EQ(Scale(SCALEMODE_LAYER, w, h), ERR_NONE);
        EXPECT_EQ(Frame(w, h), placed) << "scaled and back";
      }
  }
}

// A picture shown at 20 times its size: a shape that reaches far past the
// window keeps only the part the window shows (and what its border and
// shadow reach in from beyond), shows there the pixels of the shape drawn
// whole, and moved, shows what one drawn at its new place shows. Cutting
// is forced here on shapes small enough to be drawn whole, so that both
// can be compared.
TEST_F(LayerScaleTest, ShapesFarLargerThanTheDisplayKeepWhatItShows) {
  OpenDisplay(32, 24, true);
  ASSERT_EQ(Scale(SCALEMODE_LAYER, 640, 480), ERR_NONE);
  ASSERT_EQ(CallWith("SetFillStyle", {FILLCOLOR}), ERR_NONE);
  struct Restore {
    ~Restore() { SetShapeCutAlways(false); }
  } restore;
  const double red = RED;
  const Value turned = Value::Table({{"rotate", 30}});
  const Value bordered = Value::Table({{"border", 1}, {"bordersize", 2}, {"bordercolor", 0xFF00}});
  struct Case {
    const char* name;
    const char* command;
    std::vector<Value> args;  // x, y first
    int32_t form;             // SetFormStyle
    int32_t outline;          // SetFillStyle(#FILLNONE, outline) when not 0
  } cases[] = {
      {"circle", "Circle", {-10, -10, 25, red}, 1, 0},
      {"anti-aliased circle", "Circle", {-10, -10, 25, red}, 16, 0},
      {"anti-aliased turned ellipse", "Ellipse", {-12, -4, 28, 20, red, turned}, 16, 0},
      {"ellipse with a border", "Ellipse", {-12, -4, 28, 20, red, bordered}, 1, 0},
      {"line 3 wide", "Line", {-5, -3, 40, 20, red, 3}, 1, 0},
      {"anti-aliased line 3 wide", "Line", {-5, -3, 40, 20, red, 3}, 16, 0},
      {"line 1 wide", "Line", {-5, 25, 40, -2, red, 1}, 1, 0},
      {"anti-aliased polygon",
       "Polygon",
       {-12, -6, Value::List({0, 0, 50, 9, 14, 36}), 3, red},
       16,
       0},
  };
  auto draw = [&](const Case& c, int32_t x, int32_t y) {
    ASSERT_EQ(CallWith("RemoveLayers", {}), ERR_NONE);
    std::vector<Value> args = c.args;
    // A line's other end moves with its first.
    if (std::string(c.command) == "Line") {
      args[2] = args[2].number + (x - args[0].number);
      args[3] = args[3].number + (y - args[1].number);
    }
    args[0] = x;
    args[1] = y;
    ASSERT_EQ(CallWith(c.command, args), ERR_NONE);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(CallWith("SetFormStyle", {c.form}), ERR_NONE);
    if (c.outline) {
      ASSERT_EQ(CallWith("SetFillStyle", {FILLNONE, c.outline}), ERR_NONE);
    } else {
      ASSERT_EQ(CallWith("SetFillStyle", {FILLCOLOR}), ERR_NONE);
    }
    const int32_t x = static_cast<int32_t>(c.args[0].number);
    const int32_t y = static_cast<int32_t>(c.args[1].number);
    SetShapeCutAlways(false);
    draw(c, x, y);
    const int32_t wholeWidth = GetLayerByIndex(d->bgpic, 1)->display->width;
    const std::vector<uint32_t> whole = Frame(640, 480);
    SetShapeCutAlways(true);
    draw(c, x, y);
    EXPECT_GT(wholeWidth, 900);
    EXPECT_LT(GetLayerByIndex(d->bgpic, 1)->display->width, 800);
    EXPECT_EQ(Frame(640, 480), whole);
    draw(c, x + 9, y + 7);
    const std::vector<uint32_t> there = Frame(640, 480);
    EXPECT_NE(there, whole);
    draw(c, x, y);
    ASSERT_EQ(CallWith("TranslateLayer", {1, 9, 7}), ERR_NONE);
    EXPECT_EQ(Frame(640, 480), there);
  }
}

// What a layer keeps is bounded by what can be shown. Each step runs in a
// child process whose memory and time are capped, and must fill the
// window: twenty circles drawn into an 8 x 8 picture shown at 640 x 480
// (each 9,680 x 7,260 pixels at that scale), and twenty outlines 5,000
// pixels wide around ellipses of radius 5 (each a border 2,500 pixels wide
// on every side).
constexpr uint64_t LAYER_CAP = uint64_t{300} << 20;
constexpr std::chrono::seconds LAYER_DEADLINE{90};

TEST_F(LayerScaleTest, ShapeLayersAtAHugeScaleStayWithinBounds) {
  OpenDisplay(8, 8, true);
  ASSERT_EQ(CallWith("SetFillStyle", {FILLCOLOR}), ERR_NONE);
  cappedrun::Outcome run = cappedrun::Run(
      [&]() -> ErrorCode {
        if (ErrorCode e = Scale(SCALEMODE_LAYER, 640, 480)) return e;
        for (int i = 0; i < 20; ++i)
          if (ErrorCode e = CallWith("Circle", {-56, -56, 60, static_cast<double>(RED)})) return e;
        return Box(RED, 640, 480) == std::array<int32_t, 4>{0, 0, 639, 479} &&
                       Frame(640, 480) == std::vector<uint32_t>(640 * 480, RED)
                   ? ERR_NONE
                   : ERR_WRONGUSAGE;
      },
      LAYER_CAP, LAYER_DEADLINE);
  EXPECT_TRUE(run.finished) << run.failure;
  EXPECT_EQ(run.code, ERR_NONE);
}

// A 32 x 24 brush with a 2 x 2 green box in it at (4, 3), shown at (-3, -2)
// on an 8 x 6 picture shown at 640 x 480: at 80 times its size it would be
// 2,560 x 1,920 pixels, of which the window shows a corner. Plainly and
// through transitions of several kinds, each in a capped child process,
// the window shows that corner: red, and the box where the whole image has
// it (the picture's pixels 1 and 2 each way, the window's 80 to 239),
// give or take the pixel that the part's own scaling may round to
// otherwise.
TEST_F(LayerScaleTest, BrushLayersAndTheirTransitionsAtAHugeScaleShowTheirCorner) {
  OpenDisplay(8, 6, true);
  OpenTransitions();
  if (HasFatalFailure()) return;
  Brush(1, 32, 24, RED);
  ASSERT_EQ(CallWith("SelectBrush", {1}), ERR_NONE);
  ASSERT_EQ(CallWith("SetFillStyle", {FILLCOLOR}), ERR_NONE);
  ASSERT_EQ(CallWith("Box", {4, 3, 2, 2, static_cast<double>(GREEN)}), ERR_NONE);
  ASSERT_EQ(CallWith("EndSelect", {}), ERR_NONE);
  ASSERT_EQ(Scale(SCALEMODE_LAYER, 640, 480), ERR_NONE);
  const std::array<int32_t, 4> whole{80, 80, 239, 239};
  // Effect ids: none (DisplayBrush), RECTCENTER, HFLOWTOP, CLOCKWIPE, FADE,
  // DISSOLVE.
  for (int32_t effect : {-1, 38, 70, 97, 116, 139}) {
    SCOPED_TRACE(effect);
    cappedrun::Outcome run = cappedrun::Run(
        [&]() -> ErrorCode {
          if (ErrorCode e = effect < 0 ? CallWith("DisplayBrush", {1, -3, -2})
                                       : CallWith("DisplayBrushFX", {1, -3, -2, effect}))
            return e;
          const std::array<int32_t, 4> box = Box(GREEN, 640, 480);
          int64_t green = 0;
          for (uint32_t p : Frame(640, 480)) {
            if (p != RED && p != GREEN) return ERR_WRONGUSAGE;
            green += p == GREEN;
          }
          for (int i = 0; i < 4; ++i)
            if (std::abs(box[i] - whole[i]) > 1) return ERR_WRONGUSAGE;
          return green == int64_t{box[2] - box[0] + 1} * (box[3] - box[1] + 1) ? ERR_NONE
                                                                               : ERR_WRONGUSAGE;
        },
        LAYER_CAP, LAYER_DEADLINE);
    EXPECT_TRUE(run.finished) << run.failure;
    EXPECT_EQ(run.code, ERR_NONE);
  }
}

// Moved, such an outline shows what one drawn at its new place shows: a
// ring 1,500 pixels wide moved from far right to far left brings its
// right edge into the window.
TEST_F(LayerScaleTest, WideOutlinesInLayersStayWithinBounds) {
  OpenDisplay(640, 480, true);
  const double red = RED;
  ASSERT_EQ(CallWith("SetFillStyle", {FILLNONE, 5000}), ERR_NONE);
  cappedrun::Outcome run = cappedrun::Run(
      [&]() -> ErrorCode {
        for (int i = 0; i < 20; ++i)
          if (ErrorCode e = CallWith("Ellipse", {300, 200, 5, 5, red})) return e;
        return Frame(640, 480) == std::vector<uint32_t>(640 * 480, RED) ? ERR_NONE : ERR_WRONGUSAGE;
      },
      LAYER_CAP, LAYER_DEADLINE);
  EXPECT_TRUE(run.finished) << run.failure;
  EXPECT_EQ(run.code, ERR_NONE);

  ASSERT_EQ(CallWith("SetFillStyle", {FILLNONE, 3000}), ERR_NONE);
  ASSERT_EQ(CallWith("Ellipse", {-1450, 100, 5, 5, red}), ERR_NONE);
  const std::vector<uint32_t> placed = Frame(640, 480);
  EXPECT_EQ(At(20, 100), RED);
  EXPECT_EQ(At(200, 100), gfxtest::BACKGROUND);
  ASSERT_EQ(CallWith("RemoveLayers", {}), ERR_NONE);
  ASSERT_EQ(CallWith("Ellipse", {1900, 100, 5, 5, red}), ERR_NONE);
  ASSERT_EQ(CallWith("TranslateLayer", {1, -3350, 0}), ERR_NONE);
  EXPECT_EQ(Frame(640, 480), placed);
}

// A snapshot of the display is its picture with the layers composed at the
// picture's size: on a display that scales its layers, larger or smaller,
// it holds every layer, and the shadows of a shape and a brush layer lie
// where they lie on the same display unscaled.
TEST_F(LayerScaleTest, ASnapshotShowsShadowsAtThePicturesSize) {
  OpenDisplay(100, 80, true);
  Brush(1, 12, 10, GREEN);
  ASSERT_EQ(CallWith("SetFillStyle", {FILLCOLOR}), ERR_NONE);
  ASSERT_EQ(CallWith("Box", {20, 20, 40, 30, static_cast<double>(RED),
                             Value::Table({{"shadow", 1},
                                           {"shadowcolor", 0},
                                           {"shadowsize", 4},
                                           {"shadowradius", 1},
                                           {"shadowdir", SHDWSOUTHEAST}})}),
            ERR_NONE);
  ASSERT_EQ(CallWith("DisplayBrush", {1, 70, 10}), ERR_NONE);
  ASSERT_EQ(CallWith("SetLayerShadow", {2, 1, 0, 3, 0, SHDWSOUTH}), ERR_NONE);
  auto snapshot = [&](const char* name) {
    const std::string file = root + "/" + name;
    EXPECT_EQ(CallWith("SaveSnapshot", {file.c_str(), 1}), ERR_NONE);
    int32_t width = 0, height = 0;
    return imagetest::PnmWords(imagetest::Shell("bmptopnm '" + file + "'"), &width, &height);
  };
  const std::vector<uint32_t> plain = snapshot("plain.bmp");
  ASSERT_EQ(plain.size(), 100u * 80u);
  // The box's shadow shows below it, and only as far as its size and blur.
  EXPECT_NE(plain[52 * 100 + 40], gfxtest::BACKGROUND);
  EXPECT_EQ(plain[56 * 100 + 40], gfxtest::BACKGROUND);
  // Larger and smaller than the picture, and stretched.
  for (const auto& [width, height] : {std::pair{200, 160}, std::pair{50, 40}, std::pair{80, 200}}) {
    ASSERT_EQ(Scale(SCALEMODE_LAYER, width, height), ERR_NONE);
    EXPECT_EQ(snapshot("scaled.bmp"), plain) << width << "x" << height;
  }
}

// Layers that FreeLayers burnt into the picture at one scale of the display
// are not shown at another, where the picture is shown anew: at no scale
// does the window show them at the places of the old one.
TEST_F(LayerScaleTest, LayersBurntInAtOneScaleAreNotShownAtAnother) {
  OpenDisplay(320, 240, false);
  ASSERT_EQ(CallWith("EnableLayers", {}), ERR_NONE);
  ASSERT_EQ(Scale(SCALEMODE_LAYER, 640, 480), ERR_NONE);
  Brush(1, 40, 30, RED);
  Brush(2, 10, 10, GREEN);
  ASSERT_EQ(CallWith("DisplayBrush", {1, 10, 20}), ERR_NONE);
  ASSERT_EQ(CallWith("FreeLayers", {}), ERR_NONE);
  EXPECT_EQ(Box(RED, 640, 480), (std::array<int32_t, 4>{20, 40, 99, 99}));
  const std::array<int32_t, 4> none{-1, -1, -1, -1};
  for (const int32_t width : {480, 960, 640}) {
    SCOPED_TRACE(width);
    ASSERT_EQ(Scale(SCALEMODE_LAYER, width, width * 3 / 4), ERR_NONE);
    EXPECT_EQ(Box(RED, 960, 720), none);
    // A layer shown and taken off again over the place.
    ASSERT_EQ(CallWith("DisplayBrush", {2, 15, 25}), ERR_NONE);
    ASSERT_EQ(CallWith("RemoveLayer", {1}), ERR_NONE);
    EXPECT_EQ(Box(RED, 960, 720), none);
  }
}

}  // namespace

// A soft shadow on a display that scales its layers is as soft, in window
// pixels, as the factor times its softness in picture pixels: along a row
// through a brush layer's shadow, the pixels between the layer and the
// background that are neither, and the shadow's reach to the right, grow
// with the factor (a blur at the picture's radius would keep them narrow).
TEST_F(LayerScaleTest, SoftShadowsKeepTheirSoftnessAtTheScale) {
  constexpr uint32_t BLACK = 0x000000;
  struct Row {
    int32_t soft = 0, reach = -1;
  };
  // The soft pixels and the last shadowed pixel of the window row through
  // the picture's row 45, from the brush's right edge (picture x 80) on.
  auto measure = [&](double f) {
    Row r;
    const int32_t y = static_cast<int32_t>(std::floor(45 * f)), w = static_cast<int32_t>(160 * f);
    for (int32_t x = static_cast<int32_t>(std::floor(80 * f)); x < w; ++x) {
      const uint32_t p = At(x, y);
      if (p == gfxtest::BACKGROUND) continue;
      r.reach = x;
      r.soft += p != BLACK;
    }
    return r;
  };
  OpenDisplay(160, 120, true);
  Brush(1, 40, 30, RED);
  ASSERT_EQ(CallWith("DisplayBrush", {1, 40, 30}), ERR_NONE);
  ASSERT_EQ(CallWith("SetLayerShadow", {1, 1, static_cast<double>(BLACK), 6, 8, SHDWEAST}),
            ERR_NONE);
  const Row one = measure(1);
  ASSERT_GT(one.soft, 6);
  ASSERT_GT(one.reach, 80 + 8);
  for (double f : {2.0, 3.0, 1.5}) {
    SCOPED_TRACE(f);
    ASSERT_EQ(Scale(SCALEMODE_LAYER, static_cast<int32_t>(160 * f), static_cast<int32_t>(120 * f)),
              ERR_NONE);
    const Row at = measure(f);
    EXPECT_NEAR(at.soft, one.soft * f, f + 2);
    EXPECT_NEAR(at.reach, (one.reach + 1) * f - 1, f + 2);
  }
}
