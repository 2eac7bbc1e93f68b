// Text and shape layers whose image is one colour through its alpha
// channel or mask keep that image as one bit a pixel. Nothing a script
// sees changes: every scene below, drawn with that switched off and on,
// gives the same window, pixel for pixel, at the picture's size and on
// displays that scale their layers by 2 and 1.5; and many such layers fit
// in memory that their full images would not. Read back from the test
// display adapter's framebuffer.
#include <malloc.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "display/layer_private.h"
#include "fx/fx.h"
#include "tests/gfx/display_fixture.h"
#include "tests/support/capped_run.h"
#include "text/text.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QM_TEST_ASAN 1
#endif
#ifdef QM_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace {

constexpr double RED = 0xFF0000, GREEN = 0x00FF00, YELLOW = 0xFFFF00;
constexpr int32_t DISPLAY_W = 96, DISPLAY_H = 64;

class CompactLayersTest : public gfxtest::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    VmRegisterBaseFunctions(L);
    for (ErrorCode (*open)(VmState*) : {OpenLayersLibrary, OpenDrawLibrary, OpenStringLibrary,
                                        OpenTextLibrary, OpenTransitionFXLibrary}) {
      VmPushValue(L, VM_GLOBALS_INDEX);
      ASSERT_EQ(open(L), ERR_NONE);
      VmSetTop(L, 0);
    }
  }
  void TearDown() override {
    SetBitmapCompaction(true);
    FreeDrawTables(L);
    DisplayTest::TearDown();
    FreeLayerSystem(L);
  }
  ErrorCode Scale(double f) {
    if (f == 1) return CallWith("SetDisplayAttributes", {Value::Table({{"scalemode", 0}})});
    return CallWith("SetDisplayAttributes",
                    {Value::Table({{"scalemode", SCALEMODE_LAYER},
                                   {"scalewidth", std::floor(DISPLAY_W * f)},
                                   {"scaleheight", std::floor(DISPLAY_H * f)}})});
  }
  std::vector<uint32_t> Frame(int32_t w, int32_t h) {
    std::vector<uint32_t> out;
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) out.push_back(At(x, y));
    return out;
  }
  // How many layers show a compact image in the state the display draws.
  int CompactLayers() {
    int n = 0;
    for (qmLayer* l = FirstLayer(d->bgpic); l; l = NextLayer(l)) {
      const LayerImageState* s = l->display;
      if (IsCompactBitmap(TransformedLayerImage(s).bitmap ? TransformedLayerImage(s).bitmap
                                                          : s->own.bitmap))
        ++n;
    }
    return n;
  }
};

using Steps = std::vector<std::pair<const char*, std::vector<Value>>>;

struct Scene {
  const char* name;
  Steps steps;
  bool compactAfter;  // some layer still shows a compact image at the end
};

TEST_F(CompactLayersTest, ScenesShowTheSamePixelsWithCompactImagesAndWithout) {
  const Steps text = {{"SetFont", {":::default_sans", 14}}, {"SetFontColor", {RED}}};
  auto with = [](Steps base, const Steps& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  const Scene scenes[] = {
      {"plain text over a box",
       with(text,
            {{"SetFontStyle", {0}}, {"Box", {4, 4, 60, 20, GREEN}}, {"TextOut", {6, 6, "Layer"}}}),
       true},
      {"anti-aliased text, one layer over another",
       with(text,
            {{"SetFontStyle", {16}}, {"TextOut", {3, 5, "Layer line"}}, {"TextOut", {9, 9, "Ag"}}}),
       true},
      {"circles plain and anti-aliased",
       {{"SetFormStyle", {1}},
        {"Circle", {5, 5, 8, RED}},
        {"SetFormStyle", {16}},
        {"Circle", {12, 9, 8, YELLOW}},
        {"Ellipse", {40, 20, 20, 9, GREEN}},
        {"Line", {2, 60, 90, 30, RED, 3}}},
       true},
      {"transparent and tinted layers",
       with(text, {{"SetFormStyle", {16}},
                   {"Box", {0, 0, 96, 64, GREEN}},
                   {"Circle", {10, 10, 12, RED, Value::Table({{"transparency", 100}})}},
                   {"Ellipse",
                    {30, 8, 25, 12, YELLOW, Value::Table({{"tint", 128}, {"tintcolor", 0xFF}})}},
                   {"SetFontStyle", {16}},
                   {"TextOut", {4, 40, "Layer", Value::Table({{"transparency", "40%"}})}}}),
       false},
      {"shadows and borders",
       with(text,
            {{"SetFormStyle", {16}},
             {"Circle", {6, 6, 10, RED, Value::Table({{"shadow", 1}, {"shadowcolor", 0x00FF}})}},
             {"Box", {40, 4, 20, 14, YELLOW, Value::Table({{"border", 1}, {"bordersize", 2}})}},
             {"SetFontStyle", {16}},
             {"TextOut", {4, 36, "Layer", Value::Table({{"shadow", 1}, {"border", 1}})}}}),
       false},
      {"filters",
       with(text,
            {{"SetFontStyle", {16}},
             {"TextOut", {4, 4, "Layer"}},
             {"Circle", {40, 20, 10, GREEN}},
             {"SetLayerStyle",
              {2, Value::Table({{"filters", Value::List({Value::Table({{"name", "BLUR"}})})}})}}}),
       true},
      {"turned and scaled text and shapes",
       with(text,
            {{"SetFontStyle", {16}},
             {"TextOut", {30, 20, "Layer"}},
             {"SetLayerStyle", {1, Value::Table({{"rotate", 30}})}},
             {"SetFormStyle", {16}},
             {"Ellipse", {8, 8, 14, 7, YELLOW, Value::Table({{"rotate", 45}, {"scalex", 1.5}})}}}),
       true},
      {"transitions in and out",
       with(text, {{"SetFontStyle", {16}},
                   {"TextOut", {4, 4, "Layer line"}},
                   {"Circle", {30, 20, 12, GREEN}},
                   {"TextOut", {10, 30, "Ag"}},
                   {"HideLayerFX", {2, 116}},
                   {"ShowLayerFX", {2, 139}},
                   {"RemoveLayerFX", {3, 38}}}),
       true},
  };
  OpenDisplay(DISPLAY_W, DISPLAY_H, true);
  for (double f : {1.0, 2.0, 1.5}) {
    ASSERT_EQ(Scale(f), ERR_NONE);
    const int32_t w = static_cast<int32_t>(std::floor(DISPLAY_W * f));
    const int32_t h = static_cast<int32_t>(std::floor(DISPLAY_H * f));
    for (const Scene& scene : scenes) {
      SCOPED_TRACE(testing::Message() << scene.name << " at " << f);
      std::vector<uint32_t> frames[2];
      int compact[2] = {0, 0};
      for (int on = 0; on < 2; ++on) {
        SetBitmapCompaction(on != 0);
        ASSERT_EQ(CallWith("RemoveLayers", {}), ERR_NONE);
        for (const auto& [command, args] : scene.steps)
          ASSERT_EQ(CallWith(command, args), ERR_NONE) << command;
        frames[on] = Frame(w, h);
        compact[on] = CompactLayers();
      }
      EXPECT_EQ(compact[0], 0);
      if (scene.compactAfter) {
        EXPECT_GT(compact[1], 0);
      }
      EXPECT_EQ(frames[1], frames[0]);
      // The scene shows something.
      EXPECT_NE(frames[1], std::vector<uint32_t>(frames[1].size(), gfxtest::BACKGROUND));
    }
  }
}

// The heap a step leaves allocated (the sanitizer's count where it keeps
// freed blocks aside).
size_t HeapInUse() {
#ifdef QM_TEST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// 3,000 anti-aliased text layers of different texts on a display that
// scales its layers by 2, in a capped child: with full images each leaves about 20 KB of heap;
// kept compact, about 6 KB (its alpha channels at both sizes and a bit a
// pixel), and it must stay under 9 KB. The heap is counted rather than the
// resident size, which under the address sanitizer keeps freed blocks.
TEST_F(CompactLayersTest, ThousandsOfTextLayersFitInWhatTheirFullImagesWouldNot) {
  OpenDisplay(160, 120, true);
  ASSERT_EQ(CallWith("SetFont", {":::default_sans", 14}), ERR_NONE);
  ASSERT_EQ(CallWith("SetFontStyle", {16}), ERR_NONE);
  ASSERT_EQ(CallWith("SetFontColor", {RED}), ERR_NONE);
  ASSERT_EQ(CallWith("SetDisplayAttributes", {Value::Table({{"scalemode", SCALEMODE_LAYER},
                                                            {"scalewidth", 320},
                                                            {"scaleheight", 240}})}),
            ERR_NONE);
  constexpr int LAYERS = 3000;
  constexpr size_t PER_LAYER = 9 << 10;
  for (int on = 1; on >= 0; --on) {
    SCOPED_TRACE(on ? "compact" : "full images");
    SetBitmapCompaction(on != 0);
    cappedrun::Outcome run = cappedrun::Run(
        [&]() -> ErrorCode {
          const size_t before = HeapInUse();
          // Each text its own, so that no two layers share an image.
          for (int i = 0; i < LAYERS; ++i) {
            const std::string text = "Layer " + std::to_string(1000 + i);
            if (ErrorCode e = CallWith("TextOut", {(i * 7) % 100, (i * 13) % 100, text.c_str()}))
              return e;
          }
          const size_t grown = HeapInUse() - before;
          return grown / LAYERS <= PER_LAYER ? ERR_NONE : ERR_MEM;
        },
        uint64_t{400} << 20, std::chrono::seconds(120));
    EXPECT_TRUE(run.finished) << run.failure;
    EXPECT_EQ(run.code, on ? ERR_NONE : ERR_MEM);
  }
}

}  // namespace
