// Text drawn straight onto a plain X window: what the server shows once
// the program waits for events is what the same text drawn into a brush of
// the window's size and colour holds, for every way of drawing text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "draw/draw_private.h"
#include "tests/display/x11_window_fixture.h"
#include "tests/draw/value.h"
#include "text/text.h"

namespace {

constexpr int32_t W = 200, H = 120;
constexpr uint32_t BACKGROUND = 0x336699;

class TextWindowX11Test : public X11WindowTest {
 protected:
  void SetUp() override {
    VmRegisterBaseFunctions(h.L);
    Open({OpenDisplayLibrary, OpenBrushLibrary, OpenBGPicLibrary, OpenDrawLibrary,
          OpenStringLibrary, OpenTextLibrary});
    OpenTestDisplay(W, H, BACKGROUND);
  }
  void FreeObjects() override {
    FreeDrawTables(h.L);
    FreeAllBrushes(h.L);
  }
  ErrorCode Run(const char* name, const std::vector<Value>& args) {
    return CallWithValues(h, name, args);
  }
  // The window's pixels (0xRRGGBB) as the server holds them once the
  // program waits for events.
  std::vector<uint32_t> Shown() { return ShownPixels(W, H); }
  // Brush 1's pixels as 0xRRGGBB.
  std::vector<uint32_t> BrushPixels() { return X11WindowTest::BrushPixels(1, W, H); }
};

// Each way of drawing text, alone and many lines in a row (drawn faster
// than the drawing is sent), in the built-in bitmap font and anti-aliased,
// with a shadow and an edge, cut by the window's edges and by a clip
// region, and mixed with boxes drawn over and under it.
TEST_F(TextWindowX11Test, TextOnTheWindowShowsWhatItDrawsIntoABrush) {
  struct Step {
    const char* command;
    std::vector<Value> args;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const double white = 0xFFFFFF, yellow = 0xFFEE00;
  const Step sans = {"SetFont", {":::default_sans", 15}};
  const Step smooth = {"SetFontStyle", {16}};  // #ANTIALIAS
  std::vector<Step> manyLines = {sans, smooth};
  for (int i = 0; i < 14; ++i)
    manyLines.push_back({"TextOut",
                         {i * 11 - 20, i * 9 - 6,
                          Value(("Quillmere draws text line " + std::to_string(i)).c_str())}});
  std::vector<Step> printed = {{"SetFont", {"topaz", 8}}, {"Locate", {3, 4}}};
  for (int i = 0; i < 9; ++i)
    printed.push_back(
        {"Print", {Value(("Line " + std::to_string(i) + " of printed text\n").c_str())}});
  const Case cases[] = {
      {"bitmap font", {{"SetFont", {"topaz", 8}}, {"TextOut", {5, 6, "Plain text at 5, 6"}}}},
      {"anti-aliased", {sans, smooth, {"TextOut", {4, 30, "Smooth Wq text"}}}},
      {"cut by the edges",
       {sans,
        smooth,
        {"TextOut", {-9, -5, "Over the corner"}},
        {"TextOut", {150, 110, "Past the bottom right"}}}},
      {"shadow and edge",
       {sans,
        {"SetFontStyle", {32, 0x202020, 3, 3}},  // #SHADOW, #SHDWSOUTHEAST
        {"SetFontStyle", {64, 0xFFFFFF, 1}},     // #EDGE
        {"TextOut", {10, 40, "Styled"}}}},
      {"text object",
       {sans, smooth, {"CreateTextObject", {1, "An object"}}, {"DisplayTextObject", {1, 30, 70}}}},
      {"many lines in a row", manyLines},
      {"printed lines", printed},
      {"through a clip region",
       {sans,
        smooth,
        {"SetClipRegion", {1}},
        {"TextOut", {2, 20, "Clipped on all its sides"}},
        {"SetClipRegion", {0}}}},
      {"over and under boxes",
       {sans,
        smooth,
        {"SetFillStyle", {FILLCOLOR}},
        {"Box", {10, 10, 80, 30, yellow}},
        {"TextOut", {12, 14, "Over a box"}},
        {"Box", {40, 20, 30, 30, white}},
        {"TextOut", {30, 35, "And again"}}}},
  };
  ASSERT_EQ(Run("CreateBrush", {1, W, H, static_cast<double>(BACKGROUND)}), ERR_NONE);
  ASSERT_EQ(Run("CreateClipRegion", {1, 14, 20, 24, 90, 12}), ERR_NONE);  // #BOX
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint32_t> seen[2];
    for (bool brush : {false, true}) {
      ASSERT_EQ(Run("SetFont", {"topaz", 8}), ERR_NONE);
      ASSERT_EQ(Run("SetFontColor", {white}), ERR_NONE);
      if (brush) {
        ASSERT_EQ(Run("SelectBrush", {1}), ERR_NONE);
      }
      ASSERT_EQ(Run("Cls", {static_cast<double>(BACKGROUND)}), ERR_NONE);
      for (const Step& s : c.steps) ASSERT_EQ(Run(s.command, s.args), ERR_NONE) << s.command;
      if (brush) {
        ASSERT_EQ(Run("EndSelect", {}), ERR_NONE);
      }
      seen[brush] = brush ? BrushPixels() : Shown();
    }
    ASSERT_EQ(seen[0].size(), static_cast<size_t>(W * H));
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_GT(
        std::count_if(seen[1].begin(), seen[1].end(), [](uint32_t p) { return p != BACKGROUND; }),
        100)
        << "little drawn";
  }
  ASSERT_EQ(Run("FreeClipRegion", {1}), ERR_NONE);
}

}  // namespace
