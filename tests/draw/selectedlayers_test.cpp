// Drawing into a selection while the display's layers are on: a selected
// brush (in each selection mode), mask, alpha channel, anim frame or
// picture takes every drawing into its own pixels exactly as with layers
// off, and the display gains no layer and shows nothing of it; on the test
// display adapter and in a real X window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display/layer_private.h"
#include "tests/display/x11_window_fixture.h"
#include "tests/draw/drawings.h"
#include "tests/gfx/display_fixture.h"
#include "fx/fx.h"
#include "media/media.h"
#include "text/text.h"

namespace {

using drawtest::Drawing;
using drawtest::GREEN;
using drawtest::RED;
using drawtest::Step;
using drawtest::Steps;
using gfxtest::BACKGROUND;

constexpr int32_t W = 96, H = 64;
constexpr int32_t TEXT_SHADOW = 32;  // SetFontStyle(#SHADOW, ...)

// The table's drawings, and those of the routes that put objects and text
// on the output turned, scaled, faded or tinted (a layer keeps these for
// itself, so they are where layers and selections part ways).
std::vector<Drawing> Drawings() {
  std::vector<Drawing> all = drawtest::Drawings(W, H);
  const double red = RED, blue = 0x0000FF;
  const Steps fill = {{"SetFillStyle", {FILLCOLOR}}};
  const Value turned = Value::Table({{"rotate", 30}});
  const Value scaled = Value::Table({{"scalex", 2}, {"scaley", 1.5}});
  const Step textColour{"SetFontColor", {red}};
  std::vector<Drawing> more = {
      {"turned brush", fill, {{"DisplayBrush", {1, 30, 20, turned}}}},
      {"brush scaled both ways", fill, {{"DisplayBrush", {1, 30, 20, scaled}}}},
      {"translucent brush",
       fill,
       {{"DisplayBrush", {1, 30, 20, Value::Table({{"transparency", 100}})}}}},
      {"tinted brush",
       fill,
       {{"DisplayBrush", {1, 30, 20, Value::Table({{"tint", 128}, {"tintcolor", blue}})}}}},
      {"turned brush part", fill, {{"DisplayBrushPart", {1, 2, 2, 40, 30, 8, 6, turned}}}},
      {"anim frame", fill, {{"DisplayAnimFrame", {1, 30, 20, 1}}}},
      {"turned anim frame", fill, {{"DisplayAnimFrame", {1, 30, 20, 1, turned}}}},
      {"picture part", fill, {{"DisplayBGPicPart", {2, 2, 2, 20, 14, 30, 20}}}},
      {"scaled picture part",
       fill,
       {{"DisplayBGPicPart", {2, 2, 2, 20, 14, 30, 20, Value::Table({{"scalex", 2}})}}}},
      {"turned text", fill, {textColour, {"TextOut", {12, 20, "Quill", turned}}}},
      {"scaled text", fill, {textColour, {"TextOut", {12, 20, "Quill", scaled}}}},
      {"text with a shadow",
       fill,
       {textColour, {"SetFontStyle", {TEXT_SHADOW, blue, 2, 3}}, {"TextOut", {12, 20, "Quill"}}}},
      {"lines printed", fill, {textColour, {"Locate", {4, 10}}, {"NPrint", {"Hello", 12}}}},
      {"turned text object",
       fill,
       {textColour, {"CreateTextObject", {1, "Obj"}}, {"DisplayTextObject", {1, 30, 30, turned}}}},
      {"translucent text object",
       fill,
       {textColour,
        {"CreateTextObject", {1, "Obj"}},
        {"DisplayTextObject", {1, 30, 30, Value::Table({{"transparency", 100}})}}}},
      {"turned path",
       fill,
       {{"StartPath", {1}},
        {"AddBoxToPath", {1, 0, 0, 25, 15}},
        {"DrawPath", {1, 20, 10, red, turned}}}},
  };
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

// A selection the drawings go into: the steps that make its object and
// select it, and those that copy what was drawn into brush 9.
struct Target {
  const char* name;
  Steps select, read;
};

std::vector<Target> Targets() {
  const double black = 0;
  auto brush = [&](const char* plane) {
    return Step{"CreateBrush", {7, W, H, black, Value::Table({{plane, true}, {"clear", true}})}};
  };
  const Step plain{"CreateBrush", {7, W, H, black}};
  const Steps asIs = {{"CopyBrush", {7, 9}}};
  return {
      {"brush", {plain, {"SelectBrush", {7}}}, asIs},
      {"brush with SELMODE_COMBO",
       {brush("alphachannel"), {"SelectBrush", {7, SELMODE_COMBO}}},
       asIs},
      {"brush with SELMODE_LAYERS", {plain, {"SelectBrush", {7, SELMODE_LAYERS}}}, asIs},
      {"mask", {brush("mask"), {"SelectMask", {7}}}, asIs},
      {"alpha channel", {brush("alphachannel"), {"SelectAlphaChannel", {7}}}, asIs},
      {"anim frame",
       {{"CreateBrush", {8, W, H, black}},
        {"CreateAnim", {7, 8, W, H, 1, 1}},
        {"SelectAnim", {7, 1}}},
       {{"GetAnimFrame", {9, 1, 7}}}},
      {"picture",
       {{"CreateBGPic", {7, W, H, black}}, {"SelectBGPic", {7, SELMODE_NORMAL}}},
       {{"BGPicToBrush", {7, 9}}}},
  };
}

// Brush 9 as drawing left it: its pixels, mask bits and alpha bytes.
struct Picture {
  std::vector<uint32_t> pixels;
  std::vector<uint8_t> mask, alpha;
  bool operator==(const Picture&) const = default;
};

class SelectedLayersTest : public drawtest::DrawingTest<W, H> {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (HasFatalFailure()) return;
    OpenWith({OpenLayersLibrary, OpenDrawLibrary, OpenVectorGraphicsLibrary, OpenStringLibrary,
              OpenTextLibrary, OpenAnimLibrary});
    if (HasFatalFailure()) return;
    // What the drawings draw: brush 1 (with brush 4, the texture), anim 1
    // of it and picture 2.
    ASSERT_EQ(CallWith("CreateBrush", {1, 20, 14, static_cast<double>(GREEN)}), ERR_NONE);
    ASSERT_EQ(CallWith("CreateBrush", {4, 5, 3, static_cast<double>(0x00FFFF)}), ERR_NONE);
    ASSERT_EQ(CallWith("CreateAnim", {1, 1, 20, 14, 1, 1}), ERR_NONE);
    ASSERT_EQ(CallWith("CreateBGPic", {2, 30, 20, static_cast<double>(0xFFFF00)}), ERR_NONE);
  }
  int32_t Layers() {
    int32_t n = 0;
    for (qmLayer* l = FirstLayer(d->bgpic); l; l = NextLayer(l)) ++n;
    return n;
  }
  Picture Read(int32_t id) {
    Picture p;
    BrushObject* b = nullptr;
    if (GetBrushObject(L, ObjectId{nullptr, id}, &b, 0) != ERR_NONE) return p;
    for (int32_t y = 0; y < b->height; ++y)
      for (int32_t x = 0; x < b->width; ++x) {
        p.pixels.push_back(ReadBitmapPixel(b->bitmap, x, y, 0) & 0xFFFFFF);
        if (b->mask) p.mask.push_back(static_cast<uint8_t>(ReadBitmapPixel(b->mask, x, y, 1)));
      }
    BitmapLock lock{};
    if (b->alpha && LockBitmap(b->alpha, 1, &lock)) {
      for (int32_t y = 0; y < b->height; ++y)
        for (int32_t x = 0; x < b->width; ++x)
          p.alpha.push_back(lock.address[static_cast<size_t>(y) * lock.rowLength + x]);
      UnlockBitmap(&lock);
    }
    return p;
  }
  // The drawing into the target, with the display's layers on or off:
  // what the target holds afterwards. The window and the layer list stay
  // as they were.
  Picture Draw(const Target& target, const Drawing& drawing, bool layers, Picture* blank) {
    const std::vector<uint32_t> empty = Frame();
    EXPECT_EQ(CallWith(layers ? "EnableLayers" : "DisableLayers", {}), ERR_NONE);
    Run(target.select);
    if (blank) {
      EXPECT_EQ(CallWith("EndSelect", {}), ERR_NONE);
      Run(target.read);
      *blank = Read(9);
      Run(target.select);
    }
    Run(drawing.style);
    Run(drawing.draw);
    EXPECT_EQ(CallWith("EndSelect", {}), ERR_NONE);
    EXPECT_EQ(Layers(), 0);
    EXPECT_EQ(Frame(), empty);
    Run(target.read);
    // Back to the start: no layer, the defaults of style and text.
    EXPECT_EQ(CallWith("Cls", {}), ERR_NONE);
    EXPECT_EQ(CallWith("DisableLayers", {}), ERR_NONE);
    EXPECT_EQ(CallWith("SetFormStyle", {FORM_NORMAL}), ERR_NONE);
    EXPECT_EQ(CallWith("SetFontStyle", {0}), ERR_NONE);
    return Read(9);
  }
};

// Every drawing into every kind of selection gives the same pixels, mask
// and alpha channel with layers on as with layers off, and changes them.
TEST_F(SelectedLayersTest, EveryDrawingGoesIntoTheSelectionWhateverTheLayerMode) {
  for (const Target& target : Targets())
    for (const Drawing& drawing : Drawings()) {
      SCOPED_TRACE(testing::Message() << drawing.name << " into a " << target.name);
      Picture blank;
      const Picture off = Draw(target, drawing, false, &blank);
      if (HasFatalFailure()) return;
      EXPECT_FALSE(off == blank) << "nothing drawn";
      const Picture on = Draw(target, drawing, true, nullptr);
      if (HasFatalFailure()) return;
      EXPECT_TRUE(on == off) << "differs with layers on";
    }
}

// A layer selected with SelectLayer (which needs layers on) takes every
// drawing into its own image as a selected brush of its size does with
// layers off: the display keeps its one layer.
TEST_F(SelectedLayersTest, ASelectedLayerTakesEveryDrawingIntoItsImage) {
  const Target brush = Targets()[0];
  for (const Drawing& drawing : Drawings()) {
    SCOPED_TRACE(drawing.name);
    const Picture off = Draw(brush, drawing, false, nullptr);
    if (HasFatalFailure()) return;
    ASSERT_EQ(CallWith("EnableLayers", {}), ERR_NONE);
    Run(brush.select);
    ASSERT_EQ(CallWith("EndSelect", {}), ERR_NONE);
    ASSERT_EQ(CallWith("DisplayBrush", {7, 0, 0}), ERR_NONE);
    ASSERT_EQ(CallWith("SelectLayer", {1}), ERR_NONE);
    Run(drawing.style);
    Run(drawing.draw);
    ASSERT_EQ(CallWith("EndSelect", {}), ERR_NONE);
    EXPECT_EQ(Layers(), 1);
    ASSERT_EQ(CallWith("ConvertToBrush", {OBJTYPE_LAYER, 1, 9}), ERR_NONE);
    EXPECT_TRUE(Read(9) == off);
    ASSERT_EQ(CallWith("Cls", {}), ERR_NONE);
    ASSERT_EQ(CallWith("DisableLayers", {}), ERR_NONE);
    ASSERT_EQ(CallWith("SetFormStyle", {FORM_NORMAL}), ERR_NONE);
    ASSERT_EQ(CallWith("SetFontStyle", {0}), ERR_NONE);
  }
}

// An anim layer selected with a frame takes the drawing into that frame of
// its own copy of the anim: the layer goes on showing every frame, and the
// anim stays as it was.
TEST_F(SelectedLayersTest, ASelectedAnimLayerTakesTheDrawingIntoTheFrameAskedFor) {
  constexpr int32_t KEEP = 100000;
  ASSERT_EQ(CallWith("CreateAnim", {3, 1, 10, 14, 2, 2}), ERR_NONE);
  ASSERT_EQ(CallWith("EnableLayers", {}), ERR_NONE);
  ASSERT_EQ(CallWith("DisplayAnimFrame", {3, 0, 0, 1}), ERR_NONE);
  ASSERT_EQ(CallWith("DisplayBrush", {1, 40, 0}), ERR_NONE);
  struct Refusal {
    const char* command;
    std::vector<Value> args;
    ErrorCode code;
  };
  const int32_t LAYER = OBJTYPE_LAYER;
  const Refusal refusals[] = {
      {"SelectLayer", {1}, ERR_MISSINGPARAMTR},       // an anim layer without a frame
      {"SelectLayer", {1, 0, 3}, ERR_ANIMFRAME},      // past the anim's frames
      {"SelectLayer", {2, 0, 1}, ERR_NOANMLAYER},     // a frame of a brush layer
      {"SelectMask", {1, LAYER, 1}, ERR_WRONGUSAGE},  // a plane the frame lacks
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(CallWith(r.command, r.args), r.code) << r.command << " " << r.args.size();
  }
  ASSERT_EQ(CallWith("SelectLayer", {1, 0, 2}), ERR_NONE);
  ASSERT_EQ(CallWith("SetFillStyle", {FILLCOLOR}), ERR_NONE);
  ASSERT_EQ(CallWith("Box", {0, 0, 10, 14, static_cast<double>(RED)}), ERR_NONE);
  ASSERT_EQ(CallWith("EndSelect", {}), ERR_NONE);
  auto shown = [&] { return Frame()[static_cast<size_t>(5) * W + 5] & 0xFFFFFF; };
  EXPECT_EQ(shown(), GREEN) << "frame 1";
  ASSERT_EQ(CallWith("NextFrame", {1, KEEP, KEEP, 2}), ERR_NONE);
  EXPECT_EQ(shown(), RED) << "frame 2";
  ASSERT_EQ(CallWith("NextFrame", {1, KEEP, KEEP, 1}), ERR_NONE);
  EXPECT_EQ(shown(), GREEN) << "frame 1 again";
  ASSERT_EQ(CallWith("GetAnimFrame", {9, 2, 3}), ERR_NONE);
  EXPECT_EQ(Read(9).pixels, std::vector<uint32_t>(10 * 14, GREEN)) << "the anim's own frame";
}

// A layer's mask or alpha channel selected with SelectMask or
// SelectAlphaChannel (a layer without one gets one, all visible or
// opaque) takes the drawing, and the display shows the layer through it
// once the selection ends.
TEST_F(SelectedLayersTest, ALayersMaskOrAlphaChannelTakesTheDrawingAndShows) {
  struct Case {
    const char* name;
    Steps select;  // the selection and the plane's setting
    Steps reset;
  };
  const Case cases[] = {
      {"mask", {{"SelectMask", {1, OBJTYPE_LAYER}}, {"SetMaskMode", {1}}}, {{"SetMaskMode", {0}}}},
      {"alpha channel",
       {{"SelectAlphaChannel", {1, OBJTYPE_LAYER}}, {"SetAlphaIntensity", {0}}},
       {{"SetAlphaIntensity", {-1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(CallWith("EnableLayers", {}), ERR_NONE);
    ASSERT_EQ(CallWith("DisplayBrush", {1, 10, 10}), ERR_NONE);
    ASSERT_EQ(At(12, 12), GREEN);
    Run(c.select);
    Run({{"SetFillStyle", {FILLCOLOR}}, {"Box", {0, 0, 5, 5}}});
    ASSERT_EQ(CallWith("EndSelect", {}), ERR_NONE);
    Run(c.reset);
    EXPECT_EQ(Layers(), 1);
    EXPECT_EQ(At(12, 12), BACKGROUND);
    EXPECT_EQ(At(20, 20), GREEN);
    ASSERT_EQ(CallWith("Cls", {}), ERR_NONE);
    ASSERT_EQ(CallWith("DisableLayers", {}), ERR_NONE);
  }
}

// A picture selected in layers mode takes each drawing as the display with
// layers on does: as the same number of layers (of its own), or with the
// same refusal; the window shows nothing of them.
TEST_F(SelectedLayersTest, APictureSelectedInLayersModeTakesWhatTheDisplayTakesAsLayers) {
  auto run = [&](const Drawing& drawing) {
    std::vector<ErrorCode> codes;
    for (const Steps* steps : {&drawing.style, &drawing.draw})
      for (const Step& s : *steps) codes.push_back(CallWith(s.command, s.args));
    return codes;
  };
  auto count = [](const BGPic* pic) {
    int32_t n = 0;
    for (qmLayer* l = FirstLayer(pic); l; l = NextLayer(l)) ++n;
    return n;
  };
  ASSERT_EQ(CallWith("EnableLayers", {}), ERR_NONE);
  const std::vector<uint32_t> empty = Frame();
  for (const Drawing& drawing : Drawings()) {
    SCOPED_TRACE(drawing.name);
    const std::vector<ErrorCode> direct = run(drawing);
    const int32_t layers = Layers();
    ASSERT_EQ(CallWith("Cls", {}), ERR_NONE);
    ASSERT_EQ(CallWith("CreateBGPic", {3, W, H, 0}), ERR_NONE);
    ASSERT_EQ(CallWith("SelectBGPic", {3}), ERR_NONE);
    EXPECT_EQ(run(drawing), direct);
    BGPic* pic = nullptr;
    ASSERT_EQ(GetBGPicObject(L, ObjectId{nullptr, 3}, &pic, 0), ERR_NONE);
    EXPECT_EQ(count(pic), layers);
    EXPECT_EQ(Layers(), 0);
    ASSERT_EQ(CallWith("EndSelect", {}), ERR_NONE);
    EXPECT_EQ(Frame(), empty);
    ASSERT_EQ(CallWith("SetFormStyle", {FORM_NORMAL}), ERR_NONE);
    ASSERT_EQ(CallWith("SetFontStyle", {0}), ERR_NONE);
  }
}

// In a real X window: a 60 x 40 black brush selected with layers on takes
// white text as it does with layers off, and the window shows nothing of
// it (no layer, nothing drawn over the display).
class SelectedLayersX11Test : public X11WindowTest {
 protected:
  void SetUp() override {
    Open({OpenDisplayLibrary, OpenBrushLibrary, OpenBGPicLibrary, OpenLayersLibrary,
          OpenDrawLibrary, OpenStringLibrary, OpenTextLibrary});
  }
  void FreeObjects() override {
    FreeDrawTables(h.L);
    FreeAllBrushes(h.L);
  }
  ErrorCode Run(const char* name, const std::vector<Value>& args) {
    return CallWithValues(h, name, args);
  }
};

TEST_F(SelectedLayersX11Test, TextIntoABrushLeavesTheWindowAlone) {
  OpenTestDisplay(W, H, BACKGROUND);
  const std::vector<uint32_t> empty = ShownPixels(W, H);
  ASSERT_EQ(empty, std::vector<uint32_t>(W * H, BACKGROUND));
  ASSERT_EQ(Run("SetFontColor", {static_cast<double>(0xFFFFFF)}), ERR_NONE);
  std::vector<std::vector<uint32_t>> drawn;
  for (bool layers : {false, true}) {
    SCOPED_TRACE(layers ? "layers on" : "layers off");
    ASSERT_EQ(Run(layers ? "EnableLayers" : "DisableLayers", {}), ERR_NONE);
    ASSERT_EQ(Run("CreateBrush", {5, 60, 40, 0}), ERR_NONE);
    ASSERT_EQ(Run("SelectBrush", {5}), ERR_NONE);
    ASSERT_EQ(Run("TextOut", {5, 5, "Hi"}), ERR_NONE);
    ASSERT_EQ(Run("EndSelect", {}), ERR_NONE);
    EXPECT_EQ(ShownPixels(W, H), empty);
    EXPECT_EQ(FirstLayer(d->bgpic), nullptr);
    drawn.push_back(BrushPixels(5, 60, 40));
  }
  int32_t inked = 0;
  for (uint32_t p : drawn[0]) inked += p != 0;
  EXPECT_GT(inked, 0);
  EXPECT_EQ(drawn[1], drawn[0]);
}

}  // namespace
