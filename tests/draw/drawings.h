// The table of drawings that the tests of the output targets share: each
// command of each drawing route, given as the script calls it, with the
// style it sets first.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "display/display.h"
#include "draw/draw.h"
#include "engine/engine.h"
#include "tests/draw/value.h"
#include "tests/gfx/display_fixture.h"

namespace drawtest {

constexpr uint32_t RED = 0xFF0000, GREEN = 0x00FF00;

struct Step {
  const char* command;
  std::vector<Value> args;
};
using Steps = std::vector<Step>;

// A drawing: the style set first, then what draws.
struct Drawing {
  const char* name;
  Steps style, draw;
};

// The drawings of the table, for an output of W x H: each command of each
// drawing route, filled and outlined, inside and across the clip regions
// of the tests. Brush 1, of 20 x 14 or larger, is drawn by some.
inline std::vector<Drawing> Drawings(int32_t W, int32_t H) {
  const double red = RED, green = GREEN;
  const Steps fill = {{"SetFillStyle", {FILLCOLOR}}};
  const Steps outline = {{"SetFillStyle", {FILLNONE}}};
  const Steps wide = {{"SetFillStyle", {FILLNONE, 3}}};
  auto form = [&](int32_t style, int32_t flags) {
    return Steps{{"SetFillStyle", {style}}, {"SetFormStyle", {flags}}};
  };
  const Steps edged = {{"SetFillStyle", {FILLCOLOR}},
                       {"SetFormStyle", {FORM_SHADOW, static_cast<double>(0x0000FF), 3, 3}},
                       {"SetFormStyle", {FORM_EDGE, green, 2}}};
  const Steps gradient = {{"SetFillStyle", {FILLGRADIENT, 2, red, static_cast<double>(0x0000FF)}}};
  const Steps texture = {{"SetFillStyle", {FILLTEXTURE, 4}}};
  const Value triangle = Value::List({0, 0, 40, 5, 10, 30});
  return {
      {"plain box", fill, {{"Box", {10, 12, 30, 20, red}}}},
      {"box over the whole output", fill, {{"Box", {0, 0, W, H, red}}}},
      {"rounded box", fill, {{"Box", {10, 12, 30, 20, red, 50}}}},
      {"outlined box", outline, {{"Box", {10, 12, 30, 20, red}}}},
      {"wide outlined box", wide, {{"Box", {10, 12, 30, 20, red}}}},
      {"outlined rounded box", outline, {{"Box", {10, 12, 30, 20, red, 50}}}},
      {"box with shadow and edge", edged, {{"Box", {10, 12, 30, 20, red}}}},
      {"translucent box", fill, {{"Box", {10, 12, 30, 20, static_cast<double>(0x80FF0000)}}}},
      {"gradient box", gradient, {{"Box", {10, 12, 40, 30, red}}}},
      {"textured box", texture, {{"Box", {10, 12, 40, 30, red}}}},
      {"anti-aliased box", form(FILLCOLOR, FORM_ANTIALIAS), {{"Box", {10, 12, 30, 20, red, 40}}}},
      {"turned box", fill, {{"Box", {10, 12, 30, 20, red, 0, 30}}}},
      {"circle", fill, {{"Circle", {20, 8, 15, red}}}},
      {"outlined circle", outline, {{"Circle", {20, 8, 15, red}}}},
      {"anti-aliased circle", form(FILLCOLOR, FORM_ANTIALIAS), {{"Circle", {20, 8, 15, red}}}},
      {"anti-aliased outlined circle",
       form(FILLNONE, FORM_ANTIALIAS),
       {{"Circle", {20, 8, 15, red}}}},
      {"ellipse", fill, {{"Ellipse", {8, 8, 30, 12, red}}}},
      {"outlined ellipse", wide, {{"Ellipse", {8, 8, 30, 12, red}}}},
      {"arc", fill, {{"Arc", {8, 8, 30, 20, 0, 120, red}}}},
      {"outlined arc", outline, {{"Arc", {8, 8, 30, 20, 0, 120, red}}}},
      {"polygon", fill, {{"Polygon", {8, 8, triangle, 3, red}}}},
      {"outlined polygon", outline, {{"Polygon", {8, 8, triangle, 3, red}}}},
      {"anti-aliased polygon",
       form(FILLCOLOR, FORM_ANTIALIAS),
       {{"Polygon", {8, 8, triangle, 3, red}}}},
      {"line", fill, {{"Line", {5, 5, 60, 40, red}}}},
      {"thick line", fill, {{"Line", {5, 5, 60, 40, red, 5}}}},
      {"anti-aliased line", form(FILLCOLOR, FORM_ANTIALIAS), {{"Line", {5, 5, 60, 40, red}}}},
      {"plots",
       fill,
       {{"Plot", {3, 4, red}}, {"Plot", {30, 30, green}}, {"Plot", {70, 50, green}}}},
      {"text", fill, {{"SetFontColor", {red}}, {"TextOut", {12, 20, "Quill"}}}},
      {"anti-aliased text",
       fill,
       {{"SetFontColor", {red}},
        {"SetFont", {":::default_sans", 14}},
        {"SetFontStyle", {16}},
        {"TextOut", {12, 20, "Quill"}}}},
      {"printed text", fill, {{"SetFontColor", {red}}, {"Locate", {4, 30}}, {"Print", {"Hello"}}}},
      {"brush", fill, {{"DisplayBrush", {1, 30, 20}}}},
      {"brush part", fill, {{"DisplayBrushPart", {1, 2, 2, 40, 30, 8, 6}}}},
      {"scaled brush", fill, {{"DisplayBrush", {1, 30, 20, Value::Table({{"scalex", 1.5}})}}}},
      {"text object",
       fill,
       {{"SetFontColor", {red}},
        {"CreateTextObject", {1, "Obj"}},
        {"DisplayTextObject", {1, 30, 30}}}},
      {"path",
       fill,
       {{"StartPath", {1}}, {"AddCircleToPath", {1, 12, 12, 12}}, {"DrawPath", {1, 20, 10, red}}}},
      {"outlined path",
       outline,
       {{"StartPath", {1}}, {"AddCircleToPath", {1, 12, 12, 12}}, {"DrawPath", {1, 20, 10, red}}}},
      {"anti-aliased path",
       form(FILLCOLOR, FORM_ANTIALIAS),
       {{"StartPath", {1}}, {"AddBoxToPath", {1, 0, 0, 25, 15}}, {"DrawPath", {1, 20, 10, red}}}},
  };
}

// A display of W x H with the given libraries open besides the graphics
// ones, for tests that run the steps of the table and read what the
// display shows.
template <int32_t W, int32_t H>
class DrawingTest : public gfxtest::DisplayTest {
 protected:
  void OpenWith(std::initializer_list<ErrorCode (*)(VmState*)> libraries) {
    VmRegisterBaseFunctions(L);
    for (ErrorCode (*open)(VmState*) : libraries) {
      VmPushValue(L, VM_GLOBALS_INDEX);
      ASSERT_EQ(open(L), ERR_NONE);
      VmSetTop(L, 0);
    }
    OpenDisplay(W, H);
  }
  void TearDown() override {
    FreeAllPaths(L);
    FreeDrawTables(L);
    DisplayTest::TearDown();
  }
  void Run(const Steps& steps) {
    for (const Step& s : steps) ASSERT_EQ(CallWith(s.command, s.args), ERR_NONE) << s.command;
  }
  // The display's pixels, row by row.
  std::vector<uint32_t> Frame() {
    std::vector<uint32_t> out;
    for (int32_t y = 0; y < H; ++y)
      for (int32_t x = 0; x < W; ++x) out.push_back(At(x, y));
    return out;
  }
};

}  // namespace drawtest
