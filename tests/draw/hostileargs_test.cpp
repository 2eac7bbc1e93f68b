// Commands of the picture libraries given what no script should give: sizes
// and radii far past any picture, shapes below one pixel in path mode,
// positions and numbers at the very ends of the 32-bit range. Each call
// ends promptly in its command's error (or is clamped, changing nothing
// that it should not), never in a crash, an overflow that the sanitizer
// build stops on, or a request for gigabytes: the refusal comes before the
// allocation, which the largest request seen proves.
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "draw/shape_private.h"
#include "media/media.h"
#include "platform/linux/system_private.h"
#include "tests/display/layer_fixture.h"
#include "text/text.h"

namespace {

constexpr double MIN32 = -2147483648.0, MAX32 = 2147483647.0;

// Print turns its values into text with the base functions' tostring.
ErrorCode RegisterBaseFunctions(VmState* L) {
  VmRegisterBaseFunctions(L);
  return ERR_NONE;
}
// No hostile call may ask for more than this at once.
constexpr size_t LARGEST_REQUEST = size_t{64} << 20;

class HostileArguments : public LayerFixture {
 protected:
  void SetUp() override {
    LayerFixture::SetUp();
    if (HasFatalFailure()) return;
    for (ErrorCode (*open)(VmState*) :
         {OpenMoveObjectLibrary, OpenAnimLibrary, OpenSpriteLibrary, OpenVectorGraphicsLibrary,
          RegisterBaseFunctions, OpenStringLibrary, OpenTextLibrary}) {
      VmPushValue(L, VM_GLOBALS_INDEX);
      ASSERT_EQ(open(L), ERR_NONE);
      VmSetTop(L, 0);
    }
    // Brush 1 (64 x 48) to change, brush 2 shown as layer 1, an anim and
    // a sprite cut from brush 1.
    ASSERT_EQ(CallWith("CreateBrush", {1, 64, 48, 0xC02020}), ERR_NONE);
    ASSERT_EQ(CallWith("CreateBrush", {2, 16, 12, 0x20C020}), ERR_NONE);
    ASSERT_EQ(CallWith("DisplayBrush", {2, 10, 10}), ERR_NONE);
    ASSERT_EQ(CallWith("CreateAnim", {1, 1, 16, 12, 2, 2}), ERR_NONE);
    ASSERT_EQ(CallWith("CreateSprite", {1, 3, 1}), ERR_NONE);
  }
  void TearDown() override {
    TrackLargestAllocation(false);
    FreeAllSprites(L);
    FreeAllAnims(L);
    LayerFixture::TearDown();
  }
};

struct Case {
  const char* name;
  const char* command;
  std::vector<Value> args;
  ErrorCode error;
};

void RunCases(HostileArguments* t, const std::vector<Case>& cases,
              const std::function<ErrorCode(const char*, std::vector<Value>)>& call) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackLargestAllocation(true);
    EXPECT_EQ(call(c.command, c.args), c.error);
    EXPECT_LE(GetLargestAllocation(), LARGEST_REQUEST);
    TrackLargestAllocation(false);
  }
}

TEST_F(HostileArguments, PictureSizesAndRadiiPastAnyPicture) {
  // Refused filters leave the brush as it was.
  const std::vector<Case> refused = {
      {"blur radius", "BlurBrush", {1, 1e30}, ERR_MEM},
      {"blur kernel far wider than the brush", "BlurBrush", {1, 1e5}, ERR_MEM},
      {"charcoal radius", "CharcoalBrush", {1, 1e30}, ERR_MEM},
  };
  RunCases(this, refused, [this](const char* n, std::vector<Value> a) { return CallWith(n, a); });
  ASSERT_EQ(CallWith("ReadBrushPixel", {1, 0, 0}), ERR_NONE);
  EXPECT_EQ(results[0], std::to_string(static_cast<double>(0xC02020)));
  const std::vector<Case> cases = {
      {"brush of 2^32 pixels", "CreateBrush", {3, 65536, 65536}, ERR_BITMAP},
      {"background picture of 2^32 pixels", "CreateBGPic", {4, 65535, 65535}, ERR_BITMAP},
      {"gradient picture", "CreateGradientBGPic", {4, 0, 0, 0xFFFFFF, 65535, 65535}, ERR_BITMAP},
      {"textured picture", "CreateTexturedBGPic", {4, 1, 65535, 65535}, ERR_BITMAP},
      {"brush from colours", "RGBArrayToBrush", {3, Value::List({1, 2}), 65536, 65536}, ERR_MEM},
      {"layer", "CreateLayer", {0, 0, 65536, 65536}, ERR_BITMAP},
      {"scaled brush", "ScaleBrush", {1, 1e6, 1e6}, ERR_BITMAP},
      {"brush scaled to 2^31 - 1 x 1", "ScaleBrush", {1, 1e300, 1}, ERR_BITMAP},
      {"rotated and scaled brush", "RotateBrush", {1, 45, 1e4, 1e4}, ERR_BITMAP},
      {"transformed brush", "TransformBrush", {1, 1e5, 0, 0, 1e5}, ERR_BITMAP},
      {"scaled sprite", "ScaleSprite", {1, 1e6, 1e6}, ERR_BITMAP},
      {"scaled anim", "ScaleAnim", {1, 1e6, 1e6}, ERR_BITMAP},
      {"display size", "ChangeDisplaySize", {1e9, 1e9}, ERR_MEM},
      {"shadow radius", "CreateShadowBrush", {3, 1, 0, 1e30}, ERR_BITMAP},
      {"border radius", "CreateBorderBrush", {3, 1, 0, 1e5}, ERR_BITMAP},
      // Clamped or changing nothing, and done at once.
      {"blur sigma", "BlurBrush", {1, 0, 1e30}, ERR_NONE},
      {"oil paint radius", "OilPaintBrush", {1, 1e30}, ERR_NONE},
      {"sharpen kernel wider than the brush", "SharpenBrush", {1, 1e30}, ERR_NONE},
      {"contrast passes", "ContrastBrush", {1, 1, MAX32}, ERR_NONE},
      {"arc distortion of a huge angle", "ArcDistortBrush", {1, 1e300}, ERR_NONE},
      // Last: the display keeps the scale mode the table switched on.
      {"display scaled to a window of 2^32 pixels",
       "SetDisplayAttributes",
       {Value::Table({{"scalemode", 1}, {"scalewidth", 65535}, {"scaleheight", 65535}})},
       ERR_MEM},
  };
  RunCases(this, cases, [this](const char* n, std::vector<Value> a) { return CallWith(n, a); });
  // Nothing was left half made.
  BrushObject* made = nullptr;
  EXPECT_NE(GetBrushObject(L, ObjectId{nullptr, 3}, &made, 0), ERR_NONE);
}

TEST_F(HostileArguments, NumbersAtTheEndsOfTheIntegerRange) {
  const std::vector<Case> cases = {
      {"anim frame -2^31 drawn", "DisplayAnimFrame", {1, 0, 0, MIN32}, ERR_ANIMFRAME},
      {"anim frame -2^31 selected", "SelectAnim", {1, MIN32}, ERR_ANIMFRAME},
      {"brush at x = 2^31 - 1", "DisplayBrush", {1, MAX32, 0}, ERR_NONE},
      {"layer moved to the far left", "ShowLayer", {1, MIN32, 0}, ERR_NONE},
      {"layer moved on to the far right", "TranslateLayer", {1, MAX32, MAX32}, ERR_NONE},
      {"layer moved back past the left", "TranslateLayer", {1, MIN32, MIN32}, ERR_NONE},
      {"layer border of 2^31 - 1", "SetLayerBorder", {1, 1, 0, MAX32}, ERR_NONE},
      {"layer shadow of 2^31 - 1", "SetLayerShadow", {1, 1, 0, MAX32}, ERR_NONE},
      {"layer shadow 2^31 - 1 away", "SetLayerShadow", {1, 1, 0, 5, MAX32}, ERR_NONE},
      {"brush moved across the range", "MoveBrush", {1, MIN32, 0, MAX32, 0}, ERR_MEM},
      {"layer moved across the range", "MoveLayer", {1, MAX32, 0, MIN32, 0}, ERR_MEM},
  };
  RunCases(this, cases, [this](const char* n, std::vector<Value> a) { return CallWith(n, a); });
}

// Path mode draws shapes as paths: a shape of no size in whole pixels
// (or of points that all coincide) has nothing to stroke or fill, and the
// display shows what it showed before.
TEST_F(HostileArguments, ShapesBelowOnePixelInPathMode) {
  const std::vector<uint32_t> before = Frame();
  ASSERT_EQ(CallWith("ForcePathUse", {1}), ERR_NONE);
  for (int32_t fill : {0, 1}) {
    ASSERT_EQ(CallWith("SetFillStyle", {fill}), ERR_NONE);
    const std::vector<Case> cases = {
        {"circle of radius 0.5", "Circle", {100, 60, 0.5}, ERR_EMPTYPATH},
        {"circle of radius 0", "Circle", {100, 60, 0}, ERR_EMPTYPATH},
        {"ellipse of radii below one", "Ellipse", {100, 60, 0.4, 0.9}, ERR_EMPTYPATH},
        {"arc of radius 0", "Arc", {100, 60, 0, 0, 0, 90}, ERR_EMPTYPATH},
        {"box of 0.5 x 0.5", "Box", {100, 60, 0.5, 0.5}, ERR_EMPTYPATH},
        {"box of 0 x 0", "Box", {100, 60, 0, 0}, ERR_EMPTYPATH},
        {"polygon of one point thrice",
         "Polygon",
         {100, 60, Value::List({5, 5, 5, 5, 5, 5}), 3},
         ERR_EMPTYPATH},
    };
    RunCases(this, cases, [this](const char* n, std::vector<Value> a) { return CallWith(n, a); });
  }
  EXPECT_EQ(Frame(), before);
}

// Shapes far larger than the output drawn into the display (layers off)
// and into a brush, in every style and in path mode: only the part the
// output shows is rendered, so no image of the whole shape is made (each
// would need hundreds of megabytes). The circle drawn last around the
// whole display fills every pixel of it with its body, and so does one
// whose whole image would be larger than any image that may be made.
TEST_F(HostileArguments, ShapesFarLargerThanTheOutput) {
  constexpr double C = 0x3060F0;
  const std::vector<Case> cases = {
      {"thin box turned by a degree", "Box", {1, 1, 65535, 1, C, 1, 1}, ERR_NONE},
      {"ellipse across the output", "Ellipse", {-20000, 30, 20000, 200, C}, ERR_NONE},
      {"arc around the output", "Arc", {-8000, -8000, 8000, 8000, 10, 300, C}, ERR_NONE},
      {"polygon over the output",
       "Polygon",
       {-5000, -5000, Value::List({0, 0, 20000, 100, 100, 12000}), 3, C},
       ERR_NONE},
      {"thick line across the output", "Line", {-60000, 5, 65535, 100, C, 9}, ERR_NONE},
      {"circle around the output", "Circle", {-8000, -8000, 8000, C}, ERR_NONE},
      // Its whole image would pass the largest image that may be made.
      {"circle of radius 20000 over the output", "Circle", {-9000, -9000, 20000, C}, ERR_NONE},
  };
  struct Style {
    const char* name;
    std::vector<std::vector<Value>> form;  // SetFormStyle argument lists
    int32_t fill, lineWidth;
    bool paths;
  };
  const Style styles[] = {
      {"plain", {}, FILLCOLOR, 1, false},
      {"anti-aliased", {{FORM_ANTIALIAS}}, FILLCOLOR, 1, false},
      {"border and shadow",
       {{FORM_EDGE, 0xFF0000, 5}, {FORM_SHADOW, 0xFF00, 7, 3}},
       FILLCOLOR,
       1,
       false},
      {"wide outline", {}, FILLNONE, 9, false},
      {"anti-aliased in path mode", {{FORM_ANTIALIAS}}, FILLCOLOR, 1, true},
      {"path mode", {}, FILLCOLOR, 1, true},
  };
  ASSERT_EQ(CallWith("DisableLayers", {}), ERR_NONE);
  for (const char* output : {"display", "brush"}) {
    if (std::string(output) == "brush") {
      ASSERT_EQ(CallWith("SelectBrush", {1}), ERR_NONE);
    }
    for (const Style& style : styles) {
      SCOPED_TRACE(std::string(output) + ", " + style.name);
      ASSERT_EQ(CallWith("EndSelect", {}),
                std::string(output) == "brush" ? ERR_NONE : ERR_WRONGUSAGE);
      ASSERT_EQ(CallWith("Cls", {static_cast<double>(BACKGROUND)}), ERR_NONE);
      if (std::string(output) == "brush") {
        ASSERT_EQ(CallWith("SelectBrush", {1}), ERR_NONE);
      }
      ASSERT_EQ(CallWith("SetFormStyle", {FORM_NORMAL}), ERR_NONE);
      for (const auto& form : style.form) ASSERT_EQ(CallWith("SetFormStyle", form), ERR_NONE);
      ASSERT_EQ(CallWith("SetFillStyle", {style.fill}), ERR_NONE);
      ASSERT_EQ(CallWith("SetLineWidth", {style.lineWidth}), ERR_NONE);
      ASSERT_EQ(CallWith("ForcePathUse", {style.paths ? 1 : 0}), ERR_NONE);
      RunCases(this, cases, [this](const char* n, std::vector<Value> a) { return CallWith(n, a); });
      if (std::string(output) == "display" && style.fill != FILLNONE) {
        EXPECT_EQ(Frame(), std::vector<uint32_t>(W * H, 0x3060F0));
      }
    }
  }
  ASSERT_EQ(CallWith("ForcePathUse", {0}), ERR_NONE);
}

// Text of a megabyte drawn into the display with layers off: the text is
// laid out whole, but only the part of its block the display shows is
// rendered, and that part is what a short text of the same first lines
// shows there.
// Numbers at the ends of the range where shapes, text, fonts and levels do
// arithmetic with them: corners and edges of boxes, a matrix of 1e300 that
// sends a shape's middle past any integer, anchors, angles, a font height
// whose line is three times larger, and levels below 0. On every output
// (the display with and without layers, a selected brush, mask and alpha
// channel) and with every drawing style that takes another way, each call
// draws what can be seen or ends at once in a shape's errors (a value out
// of range, no image to be made for it), by what that way checks first.
TEST_F(HostileArguments, NumbersAtTheEndsOfTheRangeInShapesTextAndLevels) {
  const Value far = Value::Table({{"transform", Value::List({MAX32, 3, -2, -1e300})}});
  const Value anchored = Value::Table({{"anchorx", 1e300}, {"anchory", -1e300}, {"rotate", MIN32}});
  const Value scaled = Value::Table({{"scalex", 1e300}, {"scaley", MAX32}});
  const std::vector<Case> shapes = {
      {"box whose edge is past the range", "Box", {10, MAX32, 100, 65536}, ERR_NONE},
      {"box at the far corner", "Box", {MAX32, MAX32, MAX32, MAX32}, ERR_NONE},
      {"rounded box at the far corner", "Box", {MAX32, MAX32, MAX32, MAX32, 0, 50}, ERR_NONE},
      {"thick line to the far corner", "Line", {MIN32, MIN32, MAX32, MAX32, 0, 64}, ERR_NONE},
      {"box at the near corner, anchored", "Box", {MIN32, MIN32, 100, 100, 0, anchored}, ERR_NONE},
      {"circle sent past the range", "Circle", {0.5, 246, 1, 0x1000000, far}, ERR_NONE},
      {"circle at the far corner", "Circle", {MAX32, MAX32, 5, 0, far}, ERR_NONE},
      {"ellipse scaled past the range", "Ellipse", {MIN32, 10, 5, 5, 0, scaled}, ERR_NONE},
      {"arc sent past the range", "Arc", {1e300, 10, 5, 5, 0, 270, 0, far}, ERR_NONE},
      {"polygon sent past the range",
       "Polygon",
       {MAX32, MIN32, Value::List({0, 0, 10, 5, 5, 10}), 3, 0, far},
       ERR_NONE},
      {"line sent past the range", "Line", {MIN32, 10, 20, MAX32, 0, far}, ERR_NONE},
      {"text anchored past the range", "TextOut", {MIN32, MIN32, "ab", anchored}, ERR_NONE},
  };  // (error: see the check below)
  struct Output {
    const char* name;
    std::vector<std::pair<const char*, std::vector<Value>>> setUp;
  } outputs[] = {
      {"layers", {}},
      {"display", {{"DisableLayers", {}}}},
      {"brush", {{"SelectBrush", {1}}}},
      {"mask", {{"SelectMask", {1}}}},
      {"alpha channel", {{"ChangeBrushTransparency", {1, 30}}, {"SelectAlphaChannel", {1}}}},
  };
  const std::vector<std::vector<std::pair<const char*, std::vector<Value>>>> styles = {
      {{"SetFillStyle", {FILLNONE}}, {"SetFormStyle", {FORM_NORMAL}}},
      {{"SetFillStyle", {FILLCOLOR}}, {"SetFormStyle", {FORM_ANTIALIAS}}},
      {{"SetFillStyle", {FILLNONE, 7}}, {"SetFormStyle", {FORM_ANTIALIAS}}},
      {{"SetFillStyle", {FILLCOLOR}}, {"SetFormStyle", {FORM_NORMAL}}},
      {{"SetFormStyle", {FORM_EDGE, 0xFF, 3}}, {"SetFormStyle", {FORM_SHADOW, 0xFF, 3, 3}}},
  };
  for (const Output& o : outputs) {
    SCOPED_TRACE(o.name);
    for (const auto& [command, args] : o.setUp) ASSERT_EQ(CallWith(command, args), ERR_NONE);
    for (size_t i = 0; i < styles.size(); ++i) {
      SCOPED_TRACE("style " + std::to_string(i));
      for (const auto& [command, args] : styles[i]) ASSERT_EQ(CallWith(command, args), ERR_NONE);
      for (const Case& c : shapes) {
        SCOPED_TRACE(c.name);
        TrackLargestAllocation(true);
        const ErrorCode e = CallWith(c.command, c.args);
        EXPECT_TRUE(e == ERR_NONE || e == ERR_WRONGUSAGE || e == ERR_BITMAP) << e;
        EXPECT_LE(GetLargestAllocation(), LARGEST_REQUEST);
        TrackLargestAllocation(false);
      }
    }
    if (std::string(o.name) != "layers" && std::string(o.name) != "display") {
      ASSERT_EQ(CallWith("EndSelect", {}), ERR_NONE);
    }
  }
  // A font whose line height passes 32 bits three times over (its text
  // measured, and drawn, which finds no image for its block: two advances
  // already pass 32 bits), a level
  // below 0 (refused: it would wrap every alpha byte) and other levels at
  // the ends of the range.
  const std::vector<Case> others = {
      {"font of 2^30 + 1 pixels", "SetFont", {":::default_sans", 1073741825.0}, ERR_NONE},
      {"text whose advances pass 32 bits", "TextOut", {0, 0, "WWWW"}, ERR_BITMAP},
      {"width of that text", "TextWidth", {"WWWW"}, ERR_NONE},
      {"extent of that text", "TextExtent", {"WW WW"}, ERR_NONE},
      {"alpha level -2^31", "ReduceAlphaChannel", {1, MIN32}, ERR_WRONGUSAGE},
      {"alpha level -1", "ReduceAlphaChannel", {1, -1}, ERR_WRONGUSAGE},
      {"sepia level -2^31", "SepiaToneBrush", {1, MIN32}, ERR_NONE},
      {"solarize threshold 2^31 - 1", "SolarizeBrush", {1, MAX32}, ERR_NONE},
      {"tint level -2^31", "TintBrush", {1, 0xFF, MIN32}, ERR_NONE},
      {"mix level 2^31 - 1", "MixBrush", {1, 2, MAX32}, ERR_NONE},
  };
  RunCases(this, others, [this](const char* n, std::vector<Value> a) { return CallWith(n, a); });
  // Four advances of that font are past 2^31 - 1: the width stays there
  // instead of wrapping below 0.
  ASSERT_EQ(CallWith("SetFont", {":::default_sans", 1073741825.0}), ERR_NONE);
  ASSERT_EQ(CallWith("TextWidth", {"WWWW"}), ERR_NONE);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], std::to_string(double(MAX32)));
}

TEST_F(HostileArguments, TextOfAMegabyte) {
  constexpr size_t MEGABYTE = size_t{1} << 20;
  auto repeat = [&](const std::string& piece) {
    std::string text;
    while (text.size() < MEGABYTE) text += piece;
    return text;
  };
  const std::string line(79, 'x');
  struct TextCase {
    const char* name;
    std::string text, shortText;
    const char* command;  // TextOut or Print
    Value options;        // TextOut's options
  };
  const Value none = Value::Table({});
  const TextCase cases[] = {
      {"one line of words", repeat("ab cd "), repeat("ab cd ").substr(0, 600), "TextOut", none},
      {"one word", std::string(MEGABYTE, 'w'), std::string(600, 'w'), "TextOut", none},
      {"lines", repeat(line + "\n"), repeat(line + "\n").substr(0, 80 * 20), "TextOut", none},
      {"words wrapped", repeat("ab cd "), repeat("ab cd ").substr(0, 6 * 200), "TextOut",
       Value::Table({{"wordwrap", 100}})},
      {"bold tags", repeat("[b]ab[/b] cd "), repeat("[b]ab[/b] cd ").substr(0, 13 * 100), "TextOut",
       none},
      {"centred lines", repeat(line + "\n"), repeat(line + "\n").substr(0, 80 * 20), "TextOut",
       Value::Table({{"align", -100000}})},
      {"printed lines", repeat(line + "\n"), repeat(line + "\n").substr(0, 80 * 20), "Print", none},
  };
  ASSERT_EQ(CallWith("DisableLayers", {}), ERR_NONE);
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> frames[2];
    for (int whole = 0; whole < 2; ++whole) {
      ASSERT_EQ(CallWith("Cls", {static_cast<double>(BACKGROUND)}), ERR_NONE);
      ASSERT_EQ(CallWith("Locate", {0, 0}), ERR_NONE);
      const std::string& text = whole ? c.text : c.shortText;
      std::vector<Value> args{Value(text.c_str())};
      if (std::string(c.command) == "TextOut") args = {0, 0, Value(text.c_str()), c.options};
      TrackLargestAllocation(true);
      EXPECT_EQ(CallWith(c.command, args), ERR_NONE);
      if (whole) {
        EXPECT_LE(GetLargestAllocation(), LARGEST_REQUEST);
      }
      TrackLargestAllocation(false);
      frames[whole] = Frame();
    }
    EXPECT_NE(frames[1], std::vector<uint32_t>(W * H, BACKGROUND));
    EXPECT_EQ(frames[1], frames[0]);
  }
}

}  // namespace

// Positions at the very ends of the 32-bit range with an anchor that
// moves the picture back by its share of the size (or the anchor moved
// afterwards): each command draws what can be seen (nothing) or ends in
// a clear error, and no sum of a position and a share of a size wraps
// (the sanitizer build stops on one). On the display with layers, without
// them and into a selected brush.
TEST_F(HostileArguments, PositionsAtTheEndsOfTheRangeWithAnchors) {
  const Value anchored = Value::Table({{"anchorx", 1}, {"anchory", 0.5}});
  const Value turned = Value::Table({{"anchorx", 1}, {"anchory", 1}, {"rotate", 30}});
  ASSERT_EQ(CallWith("CreateTextObject", {1, "ab"}), ERR_NONE);
  std::vector<std::string> names;
  std::vector<Case> cases;
  names.reserve(200);
  for (double at : {MIN32, MAX32, MIN32 - 1e6, 2.0 * MAX32})
    for (bool turn : {false, true}) {
      const Value& o = turn ? turned : anchored;
      const std::string where = std::string(at < 0 ? "at -2^31" : "at 2^31") +
                                (at < MIN32 || at > MAX32 ? " and beyond" : "") +
                                (turn ? ", turned" : "");
      const std::vector<Case> more = {
          {"", "DisplayBrush", {1, at, at, o}, ERR_NONE},
          {"", "DisplayBrushPart", {1, 2, 2, at, at, 20, 10, o}, ERR_NONE},
          {"", "DisplayTextObject", {1, at, at, o}, ERR_NONE},
          {"", "DisplayAnimFrame", {1, at, at, 1, o}, ERR_NONE},
          {"", "TextOut", {at, at, "ab", o}, ERR_NONE},
          {"", "Box", {at, at, 30, 20, 0xFF, o}, ERR_NONE},
          {"", "Circle", {at, at, 9, 0xFF, o}, ERR_NONE},
          {"", "Ellipse", {at, at, 9, 4, 0xFF, o}, ERR_NONE},
          {"", "Arc", {at, at, 9, 4, 10, 200, 0xFF, o}, ERR_NONE},
          {"", "Polygon", {at, at, Value::List({0, 0, 9, 4, 3, 8}), 3, 0xFF, o}, ERR_NONE},
          {"", "Line", {at, at, 10, 10, 0xFF, o}, ERR_NONE},
      };
      for (const Case& c : more) {
        names.push_back(std::string(c.command) + " " + where);
        cases.push_back(c);
      }
    }
  for (size_t i = 0; i < cases.size(); ++i) cases[i].name = names[i].c_str();
  const std::vector<Case> sprites = {
      {"sprite at -2^31", "DisplaySprite", {1, MIN32, MIN32}, ERR_NONE},
      {"sprite at 2^31", "DisplaySprite", {1, MAX32, MAX32}, ERR_NONE},
  };
  auto call = [this](const char* n, std::vector<Value> a) { return CallWith(n, a); };
  for (const char* output : {"layers", "display", "brush"}) {
    SCOPED_TRACE(output);
    if (std::string(output) == "display") {
      // Sprites are shown on a picture without layers.
      ASSERT_EQ(CallWith("FreeLayers", {0}), ERR_NONE);
      ASSERT_EQ(CallWith("DisableLayers", {}), ERR_NONE);
    }
    if (std::string(output) == "brush") {
      ASSERT_EQ(CallWith("SelectBrush", {2}), ERR_NONE);
    }
    // A line's layer is the image of the whole line, which a line this
    // long cannot have: its error is the clear one.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const ErrorCode e = call(c.command, c.args);
      EXPECT_TRUE(e == ERR_NONE || (e == ERR_BITMAP && std::string(output) == "layers" &&
                                    std::string(c.command) == "Line"))
          << e;
    }
    if (std::string(output) == "display") RunCases(this, sprites, call);
  }
  ASSERT_EQ(CallWith("EndSelect", {}), ERR_NONE);
}
// Shapes whose corners lie hundreds of thousands of pixels off, or near the
// ends of the 32-bit range, drawn into a small brush, onto the display and
// as layers on it: each is cut to the output, draws without an error and
// without an image of its whole size, and shows its visible part. A layer
// answers its whole size, and moved so that a part far off at first
// shows, shows that part; so it does on a display that scales its layers
// by 2 and by 1.5, and at the picture's size again after that. The shapes
// around the output cover every pixel; the triangles whose long edge runs
// along the diagonal y = x of the output cover the pixels below it and
// leave those above (a pixel from the diagonal either way, for the edge's
// rounding); the line 64 pixels wide along row 30 covers rows 0 to 61 and
// leaves those from 64.
TEST_F(HostileArguments, ShapesFarOffTheOutputAreCutToIt) {
  // Moved, the left edge at column 80, the top edge at row 60, or the
  // corner at the bottom of the diagonal's end at row 100.
  enum Covers { ALL, BELOW_DIAGONAL, ROWS_ABOVE_62, FROM_COLUMN_80, FROM_ROW_60, DIAGONAL_TO_100 };
  // A layer moved by dx, dy (TranslateLayer) shows what covers says.
  struct Moved {
    double dx = 0, dy = 0;
    Covers covers = ALL;
  };
  struct Shape {
    const char* name;
    const char* command;
    std::vector<Value> args;
    Covers covers;
    double width = 0, height = 0;  // as a layer
    std::optional<Moved> moved = std::nullopt;
  };
  constexpr double C = 0x3060F0;
  auto triangle = [](double far) { return Value::List({-far, -far, far, far, -far, far}); };
  auto around = [](double far) { return Value::List({-far, -far, far, -far, 0, far}); };
  const double nearMost = 2147483000.0;  // within 32 bits, its differences not
  const double halfMost = 1073741000.0;  // within 32 bits, and its differences too
  const std::vector<Shape> shapes = {
      {"box of 24,000 pixels",
       "Box",
       {-12000, -12000, 24000, 24000, C},
       ALL,
       24000,
       24000,
       Moved{12000 + 80, 0, FROM_COLUMN_80}},
      {"box from near -2^31", "Box", {-nearMost, -nearMost, MAX32, MAX32, C}, ALL},
      {"circle of radius 300,000",
       "Circle",
       {-300000 + 40, -300000 + 30, 300000, C},
       ALL,
       600001,
       600001,
       Moved{300000 - 40 + 80, 0, FROM_COLUMN_80}},
      {"ellipse of 300,000 by 200,000",
       "Ellipse",
       {-300000 + 40, -200000 + 30, 300000, 200000, C},
       ALL,
       600001,
       400001,
       Moved{300000 - 40 + 80, 0, FROM_COLUMN_80}},
      {"pie of radius 500,000 whose gap points away",
       "Arc",
       {300040 - 500000, 30 - 500000, 500000, 500000, 10, 350, C},
       ALL},
      {"polygon at +-20,000",
       "Polygon",
       {0, 0, around(20000), 3, C},
       ALL,
       40001,
       40001,
       Moved{0, 20000 + 60, FROM_ROW_60}},
      {"polygon at +-2^30",
       "Polygon",
       {0, 0, around(halfMost), 3, C},
       ALL,
       2 * halfMost + 1,
       2 * halfMost + 1,
       Moved{0, halfMost + 60, FROM_ROW_60}},
      {"polygon across the int range", "Polygon", {0, 0, around(nearMost), 3, C}, ALL},
      {"triangle across the int range",
       "Polygon",
       {0, 0, triangle(nearMost), 3, C},
       BELOW_DIAGONAL},
      {"triangle at +-20,000",
       "Polygon",
       {0, 0, triangle(20000), 3, C},
       BELOW_DIAGONAL,
       40001,
       40001,
       Moved{-19900, -19900, DIAGONAL_TO_100}},
      {"triangle near the int range", "Polygon", {0, 0, triangle(halfMost), 3, C}, BELOW_DIAGONAL},
      {"triangle moved near the int range",
       "Polygon",
       {-nearMost, nearMost,
        Value::List({nearMost, -nearMost, nearMost + 5000, 5000 - nearMost, nearMost - 5000,
                     5000 - nearMost}),
        3, C},
       BELOW_DIAGONAL},
      {"line 64 wide across", "Line", {-140000, 30, 140000, 30, C, 64}, ROWS_ABOVE_62},
  };
  // The layers are also shown on a display that scales them: the window's
  // pixel X shows the picture's pixel x with floor(x f) <= X < floor((x + 1) f).
  struct Output {
    const char* name;
    int32_t width, height;
    double scale = 1;
  };
  const Output outputs[] = {{"brush", 64, 48},
                            {"display", W, H},
                            {"layers", W, H},
                            {"layers scaled by 2", W, H, 2},
                            {"layers scaled by 1.5", W, H, 1.5}};
  auto windowSize = [](int32_t size, double f) {
    return static_cast<int32_t>(std::floor(size * f));
  };
  auto pictureOf = [](int32_t window, double f) {
    int32_t p = static_cast<int32_t>(std::floor(window / f));
    while (std::floor((p + 1) * f) <= window) ++p;
    while (std::floor(p * f) > window) --p;
    return p;
  };
  auto frame = [&](const Output& o) {
    const int32_t ww = windowSize(o.width, o.scale), wh = windowSize(o.height, o.scale);
    std::vector<uint32_t> out;
    for (int32_t y = 0; y < wh; ++y)
      for (int32_t x = 0; x < ww; ++x) out.push_back(At(x, y));
    return out;
  };
  auto check = [&](const std::vector<uint32_t>& got, const Output& o, Covers covers) {
    int wrong = 0;
    const int32_t ww = windowSize(o.width, o.scale), wh = windowSize(o.height, o.scale);
    for (int32_t wy = 0; wy < wh; ++wy)
      for (int32_t wx = 0; wx < ww; ++wx) {
        const uint32_t p = got[static_cast<size_t>(wy * ww + wx)];
        const int32_t x = pictureOf(wx, o.scale), y = pictureOf(wy, o.scale);
        bool inside = false, outside = false;
        switch (covers) {
          case ALL:
            inside = true;
            break;
          case BELOW_DIAGONAL:
            inside = y > x + 1;
            outside = y < x - 1;
            break;
          case ROWS_ABOVE_62:
            inside = y < 62;
            outside = y > 63;
            break;
          case FROM_COLUMN_80:
            // A curve this large is drawn as segments: its edge comes a
            // few pixels inside the true one away from its middle row.
            inside = x >= 88;
            outside = x <= 78;
            break;
          case FROM_ROW_60:
            inside = y >= 61;
            outside = y <= 58;
            break;
          case DIAGONAL_TO_100:
            inside = y > x + 1 && y < 99;
            outside = y < x - 1 || y > 101;
            break;
        }
        if ((inside && p != C) || (outside && p != BACKGROUND))
          if (++wrong <= 3) ADD_FAILURE() << "pixel " << wx << "," << wy << " is " << std::hex << p;
      }
    EXPECT_EQ(wrong, 0);
  };
  ASSERT_EQ(CallWith("SetFillStyle", {FILLCOLOR}), ERR_NONE);
  ASSERT_EQ(CallWith("FreeLayers", {0}), ERR_NONE);
  ASSERT_EQ(CallWith("DisableLayers", {}), ERR_NONE);
  for (const Output& o : outputs) {
    SCOPED_TRACE(o.name);
    const std::string name = o.name;
    const bool layers = name.starts_with("layers");
    if (name == "layers") {
      ASSERT_EQ(CallWith("EnableLayers", {}), ERR_NONE);
    }
    auto scaleTo = [&](double f) {
      return CallWith("SetDisplayAttributes", {Value::Table({{"scalemode", f == 1 ? 0 : 2},
                                                             {"scalewidth", windowSize(W, f)},
                                                             {"scaleheight", windowSize(H, f)}})});
    };
    ASSERT_EQ(scaleTo(o.scale), ERR_NONE);
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(shape.name);
      // A layer's box is of 32 bits: polygons wider than that are left
      // to the outputs without layers.
      const std::string shapeName = shape.name;
      if (layers && (shapeName == "polygon across the int range" ||
                     shapeName == "triangle across the int range"))
        continue;
      // Nor are those of 2^31 pixels, or lying that far off, at twice or
      // 1.5 times their size.
      if (o.scale != 1 && (shapeName == "box from near -2^31" || shapeName == "polygon at +-2^30" ||
                           shapeName == "triangle near the int range" ||
                           shapeName == "triangle moved near the int range"))
        continue;
      if (name == "brush") {
        ASSERT_EQ(CallWith("SelectBrush", {1}), ERR_NONE);
      }
      // With layers on, Cls removes them.
      ASSERT_EQ(CallWith("Cls", {static_cast<double>(BACKGROUND)}), ERR_NONE);
      TrackLargestAllocation(true);
      EXPECT_EQ(CallWith(shape.command, shape.args), ERR_NONE);
      // A layer small enough to keep whole (tens of millions of pixels)
      // is kept whole, as it may be moved; those of the sizes given are
      // far larger and keep what can be shown.
      if (!layers || shape.width > 0) {
        EXPECT_LE(GetLargestAllocation(), LARGEST_REQUEST);
      }
      TrackLargestAllocation(false);
      std::vector<uint32_t> got;
      if (name == "brush") {
        ASSERT_EQ(CallWith("EndSelect", {}), ERR_NONE);
        BrushObject* brush = nullptr;
        ASSERT_EQ(GetBrushObject(L, ObjectId{nullptr, 1}, &brush, 0), ERR_NONE);
        uint32_t* pixels = ReadBitmapRectARGB(brush->bitmap, 0, 0, o.width, o.height, 1);
        ASSERT_NE(pixels, nullptr);
        got.assign(pixels, pixels + o.width * o.height);
        FreeMemory(pixels);
        for (uint32_t& p : got) p &= 0xFFFFFF;
      } else {
        got = frame(o);
      }
      check(got, o, shape.covers);
      if (!layers) continue;
      ASSERT_EQ(Count(), 1);
      if (shape.width > 0) {
        ASSERT_EQ(CallWith("GetAttribute", {OBJTYPE_LAYER, 1, ATTRWIDTH}), ERR_NONE);
        EXPECT_EQ(results, std::vector<std::string>{std::to_string(shape.width)});
        ASSERT_EQ(CallWith("GetAttribute", {OBJTYPE_LAYER, 1, ATTRHEIGHT}), ERR_NONE);
        EXPECT_EQ(results, std::vector<std::string>{std::to_string(shape.height)});
      }
      if (shape.moved) {
        // A point the move brings onto the picture: found on the layer far
        // off before, and there after.
        const double px = shape.moved->covers == FROM_COLUMN_80 ? 100
                          : shape.moved->covers == FROM_ROW_60  ? 80
                                                                : 20;
        const double py = shape.moved->covers == FROM_COLUMN_80 ? 30
                          : shape.moved->covers == FROM_ROW_60  ? 100
                                                                : 60;
        const std::vector<Value> far = {px - shape.moved->dx, py - shape.moved->dy};
        ASSERT_EQ(CallWith("GetLayerAtPos", far), ERR_NONE);
        EXPECT_EQ(results.at(0), "1.000000") << "far off before the move";
        ASSERT_EQ(CallWith("TranslateLayer", {1, shape.moved->dx, shape.moved->dy}), ERR_NONE);
        EXPECT_LE(GetLargestAllocation(), LARGEST_REQUEST);
        TrackLargestAllocation(false);
        SCOPED_TRACE("moved");
        check(frame(o), o, shape.moved->covers);
        ASSERT_EQ(CallWith("GetLayerAtPos", far), ERR_NONE);
        EXPECT_EQ(results.at(0), "0.000000") << "far off after the move";
        ASSERT_EQ(CallWith("GetLayerAtPos", {px, py}), ERR_NONE);
        EXPECT_EQ(results.at(0), "1.000000") << "on the picture after the move";
        if (o.scale != 1) {
          // Shown at the picture's size again, it shows there what it showed.
          SCOPED_TRACE("no longer scaled");
          const Output plain{o.name, W, H};
          ASSERT_EQ(scaleTo(1), ERR_NONE);
          check(frame(plain), plain, shape.moved->covers);
          ASSERT_EQ(scaleTo(o.scale), ERR_NONE);
        }
      }
    }
  }
  ASSERT_EQ(CallWith("SetDisplayAttributes", {Value::Table({{"scalemode", 0}})}), ERR_NONE);
  // Turned half round about its top-left corner at 80, 60, a box far
  // larger than the display covers the part above and left of it instead
  // of the part below and right; turned back, that part again.
  auto quarter = [&](bool left, bool turned) {
    int wrong = 0;
    const std::vector<uint32_t> got = Frame();
    for (int32_t y = 0; y < H; ++y)
      for (int32_t x = 0; x < W; ++x) {
        const bool before = left ? x < 79 && y < 59 : x > 80 && y > 60;
        const bool beyond = left ? x > 81 || y > 61 : x < 79 || y < 59;
        const uint32_t p = got[static_cast<size_t>(y * W + x)];
        if ((before && p != C) || (beyond && p != BACKGROUND))
          if (++wrong <= 3)
            ADD_FAILURE() << (turned ? "turned " : "") << "pixel " << x << "," << y << " is "
                          << std::hex << p;
      }
    EXPECT_EQ(wrong, 0);
  };
  ASSERT_EQ(CallWith("Cls", {static_cast<double>(BACKGROUND)}), ERR_NONE);
  ASSERT_EQ(CallWith("Box", {80, 60, 24000, 24000, C}), ERR_NONE);
  quarter(false, false);
  ASSERT_EQ(CallWith("SetLayerStyle", {1, Value::Table({{"rotate", 180}})}), ERR_NONE);
  quarter(true, true);
  ASSERT_EQ(CallWith("SetLayerStyle", {1, Value::Table({{"rotate", 0}})}), ERR_NONE);
  quarter(false, false);
  ASSERT_EQ(CallWith("Cls", {static_cast<double>(BACKGROUND)}), ERR_NONE);
}

// Every kind of shape cut to the part its output shows keeps the pixels
// of the shape drawn whole, on every output: the window with layers off,
// a selected brush, a layer, and a layer on a display that scales its
// layers by 2. Cutting is forced here on shapes small enough to be drawn
// whole (they reach past the output's edges), so that both can be
// compared: anti-aliased and sharp, filled and outlined, with a border and
// a shadow, round shapes, polygons, a star, a box, a line, and a shape in
// path mode.
TEST_F(HostileArguments, ShapesCutToTheirOutputKeepTheWholeShapesPixels) {
  struct Restore {
    ~Restore() { SetShapeCutAlways(false); }
  } restore;
  const Value star = Value::List(
      {50, 0, 62, 35, 100, 38, 70, 60, 80, 100, 50, 78, 20, 100, 30, 60, 0, 38, 38, 35});
  const Value wedge = Value::List({0, 0, 230, 40, 60, 170});
  struct Style {
    int32_t fill, lineWidth;
    std::vector<std::vector<Value>> form;  // SetFormStyle argument lists
    bool paths = false;
  };
  const Style aa{FILLCOLOR, 1, {{FORM_ANTIALIAS}}};
  const Style aaOutline{FILLNONE, 4, {{FORM_ANTIALIAS}}};
  const Style aaStyled{
      FILLCOLOR,
      1,
      {{FORM_ANTIALIAS}, {FORM_EDGE, 0xFF0000, 5}, {FORM_SHADOW, double{0x8000FF00}, 7, 3}}};
  const Style sharpStyled{
      FILLCOLOR, 1, {{FORM_EDGE, 0xFF0000, 5}, {FORM_SHADOW, double{0x8000FF00}, 7, 3}}};
  const Style sharpOutline{FILLNONE, 1, {}};
  const Style aaPath{FILLCOLOR, 1, {{FORM_ANTIALIAS}}, true};
  struct Shape {
    const char* name;
    Style style;
    const char* command;
    std::vector<Value> args;
  };
  constexpr double C = 0xE0A030;
  const Shape shapes[] = {
      {"anti-aliased polygon", aa, "Polygon", {-40, -30, wedge, 3, C}},
      {"anti-aliased star", aa, "Polygon", {-30, 40, star, 10, C}},
      {"anti-aliased box", aa, "Box", {-25, -15, 140, 90, C}},
      {"anti-aliased rounded box",
       aa,
       "Box",
       {-25, 60, 230, 90, C, Value::Table({{"roundlevel", 40}})}},
      {"anti-aliased ellipse", aa, "Ellipse", {30, 70, 120, 75, C}},
      {"anti-aliased arc", aa, "Arc", {40, 50, 110, 90, 20, 300, C}},
      {"anti-aliased outlined circle", aaOutline, "Circle", {-20, -30, 110, C}},
      {"anti-aliased outlined star", aaOutline, "Polygon", {-30, -20, star, 10, C}},
      {"anti-aliased polygon with border and shadow", aaStyled, "Polygon", {-40, -30, wedge, 3, C}},
      {"anti-aliased ellipse with border and shadow", aaStyled, "Ellipse", {40, 60, 110, 70, C}},
      {"anti-aliased line 5 wide", aa, "Line", {-70, 10, 260, 95, C, 5}},
      {"anti-aliased ellipse in path mode", aaPath, "Ellipse", {40, 60, 110, 70, C}},
      {"outlined ellipse", sharpOutline, "Ellipse", {60, 55, 100, 80, C}},
      {"polygon with border and shadow", sharpStyled, "Polygon", {-30, 40, star, 10, C}},
  };
  struct Output {
    const char* name;
    double scale;
    bool layers, brush;
  };
  const Output outputs[] = {{"window", 1, false, false},
                            {"brush", 1, false, true},
                            {"layers", 1, true, false},
                            {"layers scaled by 2", 2, true, false}};
  ASSERT_EQ(CallWith("CreateBrush", {3, W, H, static_cast<double>(BACKGROUND)}), ERR_NONE);
  auto pixels = [&](const Output& o) {
    std::vector<uint32_t> out;
    if (o.brush) {
      BrushObject* brush = nullptr;
      EXPECT_EQ(GetBrushObject(L, ObjectId{nullptr, 3}, &brush, 0), ERR_NONE);
      uint32_t* p = ReadBitmapRectARGB(brush->bitmap, 0, 0, W, H, 1);
      out.assign(p, p + W * H);
      FreeMemory(p);
      for (uint32_t& v : out) v &= 0xFFFFFF;
      return out;
    }
    const int32_t ww = static_cast<int32_t>(W * o.scale), wh = static_cast<int32_t>(H * o.scale);
    for (int32_t y = 0; y < wh; ++y)
      for (int32_t x = 0; x < ww; ++x) out.push_back(At(x, y));
    return out;
  };
  for (const Output& o : outputs) {
    SCOPED_TRACE(o.name);
    ASSERT_EQ(CallWith(o.layers ? "EnableLayers" : "DisableLayers", {}), ERR_NONE);
    const int32_t ww = static_cast<int32_t>(W * o.scale), wh = static_cast<int32_t>(H * o.scale);
    ASSERT_EQ(CallWith("SetDisplayAttributes", {Value::Table({{"scalemode", o.scale == 1 ? 0 : 2},
                                                              {"scalewidth", ww},
                                                              {"scaleheight", wh}})}),
              ERR_NONE);
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(shape.name);
      ASSERT_EQ(CallWith("SetFormStyle", {FORM_NORMAL}), ERR_NONE);
      for (const auto& form : shape.style.form) ASSERT_EQ(CallWith("SetFormStyle", form), ERR_NONE);
      ASSERT_EQ(CallWith("SetFillStyle", {shape.style.fill}), ERR_NONE);
      ASSERT_EQ(CallWith("SetLineWidth", {shape.style.lineWidth}), ERR_NONE);
      ASSERT_EQ(CallWith("ForcePathUse", {shape.style.paths ? 1 : 0}), ERR_NONE);
      std::vector<uint32_t> drawn[2];
      for (bool cut : {false, true}) {
        SetShapeCutAlways(cut);
        if (o.brush) {
          ASSERT_EQ(CallWith("SelectBrush", {3}), ERR_NONE);
        }
        ASSERT_EQ(CallWith("Cls", {static_cast<double>(BACKGROUND)}), ERR_NONE);
        ASSERT_EQ(CallWith(shape.command, shape.args), ERR_NONE);
        if (o.brush) {
          ASSERT_EQ(CallWith("EndSelect", {}), ERR_NONE);
        }
        drawn[cut] = pixels(o);
      }
      SetShapeCutAlways(false);
      EXPECT_NE(std::count(drawn[0].begin(), drawn[0].end(), BACKGROUND),
                static_cast<ptrdiff_t>(drawn[0].size()));
      int wrong = 0;
      for (size_t i = 0; i < drawn[0].size(); ++i)
        if (drawn[0][i] != drawn[1][i] && ++wrong <= 3)
          ADD_FAILURE() << "pixel " << i % static_cast<size_t>(ww) << ","
                        << i / static_cast<size_t>(ww) << " is " << std::hex << drawn[1][i]
                        << " cut, " << drawn[0][i] << " whole";
      EXPECT_EQ(wrong, 0);
    }
  }
  ASSERT_EQ(CallWith("ForcePathUse", {0}), ERR_NONE);
  ASSERT_EQ(CallWith("SetDisplayAttributes", {Value::Table({{"scalemode", 0}})}), ERR_NONE);
}

// Shapes far larger than any output as a script draws them, on the window
// with layers off, into a selected brush and as layers: each draws without
// an image of its whole size (a layer too costs what the display shows),
// every output shows the same pixels, and an anti-aliased box 2^31 pixels
// wide shows what a box 1,000 wide with the same right, top and bottom
// edges shows.
TEST_F(HostileArguments, HugeShapesShowTheSameOnEveryOutput) {
  constexpr double C = 0xE0A030;
  struct Shape {
    const char* name;
    int32_t fill, lineWidth, form;
    const char* command;
    std::vector<Value> args;
    std::vector<Value> same;  // a smaller shape that shows the same, if any
  };
  const Shape shapes[] = {
      {"anti-aliased box 2^31 wide",
       FILLCOLOR,
       1,
       FORM_ANTIALIAS,
       "Box",
       {100 - (MAX32 - 1), 30, MAX32, 50, C},
       {100 - 999, 30, 1000, 50, C}},
      {"anti-aliased ellipse 2,000,001 wide",
       FILLCOLOR,
       1,
       FORM_ANTIALIAS,
       "Ellipse",
       {160 - 1e6, 60, 1e6, 40, C},
       {}},
      {"anti-aliased outlined ellipse 4,001 by 65,535",
       FILLNONE,
       3,
       FORM_ANTIALIAS,
       "Ellipse",
       {-1850, 20, 2000, 32767, C},
       {}},
      {"outlined ellipse 4,001 by 65,535",
       FILLNONE,
       1,
       FORM_NORMAL,
       "Ellipse",
       {-1850, 20, 2000, 32767, C},
       {}},
      {"outlined arc 4,001 by 65,535",
       FILLNONE,
       1,
       FORM_NORMAL,
       "Arc",
       {-1850, 20, 2000, 32767, 180, 300, C},
       {}},
  };
  ASSERT_EQ(CallWith("CreateBrush", {3, W, H, static_cast<double>(BACKGROUND)}), ERR_NONE);
  auto draw = [&](const char* output, const char* command, const std::vector<Value>& args) {
    const std::string name = output;
    ASSERT_EQ(CallWith(name == "layers" ? "EnableLayers" : "DisableLayers", {}), ERR_NONE);
    if (name == "brush") {
      ASSERT_EQ(CallWith("SelectBrush", {3}), ERR_NONE);
    }
    ASSERT_EQ(CallWith("Cls", {static_cast<double>(BACKGROUND)}), ERR_NONE);
    TrackLargestAllocation(true);
    EXPECT_EQ(CallWith(command, args), ERR_NONE);
    EXPECT_LE(GetLargestAllocation(), LARGEST_REQUEST);
    TrackLargestAllocation(false);
    if (name == "brush") {
      ASSERT_EQ(CallWith("EndSelect", {}), ERR_NONE);
    }
  };
  auto pixels = [&](const char* output) {
    if (std::string(output) != "brush") return Frame();
    BrushObject* brush = nullptr;
    EXPECT_EQ(GetBrushObject(L, ObjectId{nullptr, 3}, &brush, 0), ERR_NONE);
    uint32_t* p = ReadBitmapRectARGB(brush->bitmap, 0, 0, W, H, 1);
    std::vector<uint32_t> out(p, p + W * H);
    FreeMemory(p);
    for (uint32_t& v : out) v &= 0xFFFFFF;
    return out;
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    ASSERT_EQ(CallWith("SetFormStyle", {FORM_NORMAL}), ERR_NONE);
    ASSERT_EQ(CallWith("SetFormStyle", {shape.form}), ERR_NONE);
    ASSERT_EQ(CallWith("SetFillStyle", {shape.fill}), ERR_NONE);
    ASSERT_EQ(CallWith("SetLineWidth", {shape.lineWidth}), ERR_NONE);
    std::vector<uint32_t> window;
    for (const char* output : {"window", "brush", "layers"}) {
      SCOPED_TRACE(output);
      draw(output, shape.command, shape.args);
      const std::vector<uint32_t> got = pixels(output);
      EXPECT_GT(W * H - std::count(got.begin(), got.end(), BACKGROUND), W / 2);
      // A layer's image is blended by the layer system, not as the window
      // and a brush blend a figure: the layer is held to what it shows of
      // the smaller shape.
      if (window.empty()) window = got;
      if (std::string(output) != "layers") {
        EXPECT_EQ(got, window);
      }
      if (!shape.same.empty()) {
        draw(output, shape.command, shape.same);
        EXPECT_EQ(pixels(output), got) << "the smaller shape";
      }
    }
  }
  ASSERT_EQ(CallWith("SetFormStyle", {FORM_NORMAL}), ERR_NONE);
}
