// Layers that show one source on a display that scales its layers share
// one image of it at the window's size: for each kind whose pixels come
// from an object (brush, brush part, anim frame, text object) or from the
// text a command drew (the same text in the same style), many layers
// at many places hold as many images as there are sizes the rule gives
// them, each layer shows what a lone layer of it shows, the images go with
// the last layer, a source changed or freed and made again shows its new
// pixels in the layers made after, and the display scaled anew draws the
// layers again sharing as before. Read back from the test display
// adapter's framebuffer.
#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "display/layer_private.h"
#include "media/media.h"
#include "tests/gfx/display_fixture.h"
#include "text/text.h"

namespace {

constexpr uint32_t RED = 0xFF0000, GREEN = 0x00FF00;
constexpr int32_t DISPLAY_W = 160, DISPLAY_H = 120;

class ScaledShareTest : public gfxtest::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    VmRegisterBaseFunctions(L);
    for (ErrorCode (*open)(VmState*) : {OpenLayersLibrary, OpenDrawLibrary, OpenStringLibrary,
                                        OpenTextLibrary, OpenAnimLibrary}) {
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
  // The window pixels of a display rectangle, by the rule: [floor(x f),
  // floor((x + w) f)) each way.
  static int32_t Edge(int32_t v, double f) {
    return static_cast<int32_t>(std::floor(v * f + 1e-7));
  }
  std::vector<uint32_t> Patch(int32_t x, int32_t y, int32_t w, int32_t h, double f) {
    std::vector<uint32_t> out;
    for (int32_t wy = Edge(y, f); wy < Edge(y + h, f); ++wy)
      for (int32_t wx = Edge(x, f); wx < Edge(x + w, f); ++wx) out.push_back(At(wx, wy));
    return out;
  }
};

// Each kind: the source made (red, 20 x 12 where the kind has a size), the
// command showing it at x, y, and how to change it (to green; a text
// object to a longer text).
struct Kind {
  const char* name;
  std::vector<std::pair<const char*, std::vector<Value>>> make, change;
  const char* show;
  std::vector<Value> before, after;  // the arguments before and after x, y
  bool text;
};

TEST_F(ScaledShareTest, LayersOfOneSourceShareItsImageAtTheScaleUntilItChanges) {
  const double red = RED, green = GREEN, fill = FILLCOLOR;
  const Kind kinds[] = {
      {"brush",
       {{"CreateBrush", {1, 20, 12, red}}},
       {{"SetFillStyle", {fill}},
        {"SelectBrush", {1}},
        {"Box", {0, 0, 20, 12, green}},
        {"EndSelect", {}}},
       "DisplayBrush",
       {1},
       {},
       false},
      {"brush part",
       {{"CreateBrush", {1, 30, 20, red}}},
       {{"FreeBrush", {1}}, {"CreateBrush", {1, 30, 20, green}}},
       "DisplayBrushPart",
       {1, 3, 2},
       {20, 12},
       false},
      {"anim frame",
       {{"CreateBrush", {2, 20, 12, red}}, {"CreateAnim", {1, 2, 20, 12, 1, 1}}},
       {{"SetFillStyle", {fill}},
        {"SelectAnim", {1, 1}},
        {"Box", {0, 0, 20, 12, green}},
        {"EndSelect", {}}},
       "DisplayAnimFrame",
       {1},
       {1},
       false},
      {"text object",
       {{"SetFontColor", {red}}, {"CreateTextObject", {1, "Hi"}}},
       {{"FreeTextObject", {1}}, {"SetFontColor", {green}}, {"CreateTextObject", {1, "Hi"}}},
       "DisplayTextObject",
       {1},
       {},
       true},
      // Text a command drew: layers of the same text in the same style
      // share, whatever their place.
      {"text out",
       {{"SetFontColor", {red}}},
       {{"SetFontColor", {green}}},
       "TextOut",
       {},
       {"Hi"},
       true},
  };
  OpenDisplay(DISPLAY_W, DISPLAY_H, true);
  for (double f : {2.0, 1.5}) {
    for (const Kind& k : kinds) {
      SCOPED_TRACE(testing::Message() << k.name << " at " << f);
      ASSERT_EQ(
          CallWith("SetDisplayAttributes", {Value::Table({{"scalemode", SCALEMODE_LAYER},
                                                          {"scalewidth", Edge(DISPLAY_W, f)},
                                                          {"scaleheight", Edge(DISPLAY_H, f)}})}),
          ERR_NONE);
      for (const auto& [command, args] : k.make) ASSERT_EQ(CallWith(command, args), ERR_NONE);
      auto show = [&](int32_t x, int32_t y) {
        std::vector<Value> args = k.before;
        args.push_back(x);
        args.push_back(y);
        args.insert(args.end(), k.after.begin(), k.after.end());
        ASSERT_EQ(CallWith(k.show, args), ERR_NONE);
      };
      // A lone layer at the origin: what every layer of the source shows.
      show(0, 0);
      const int32_t w = 20, h = 12;
      const std::vector<uint32_t> lone = Patch(0, 0, w, h, f);
      ASSERT_NE(std::count(lone.begin(), lone.end(), RED), 0);
      // Forty more, apart, at places where the source's pixels fall on the
      // window's in other ways at 1.5 (an even display pixel covers one
      // window pixel, an odd one two, so the image's pixels and its size
      // follow where it lies): layers whose pixels fall alike share an
      // image.
      using Spans = std::vector<int32_t>;
      auto spans = [f](int32_t at, int32_t n) {
        Spans v;
        for (int32_t c = 0; c <= n; ++c) v.push_back(Edge(at + c, f) - Edge(at, f));
        return v;
      };
      std::set<std::pair<Spans, Spans>> falls;
      std::vector<std::pair<int32_t, int32_t>> places;
      for (int32_t i = 1; i <= 40; ++i) {
        const int32_t x = (i % 6) * 23 + (i % 2), y = (i / 6) * 15 + (i % 3 == 0);
        places.push_back({x, y});
        show(x, y);
      }
      places.push_back({0, 0});
      for (const auto& [x, y] : places) falls.insert({spans(x, w), spans(y, h)});
      // Text keeps the box of its font, the same wherever it lies.
      const int64_t images = k.text ? 1 : static_cast<int64_t>(falls.size());
      EXPECT_EQ(CountSharedScaledImages(), images);
      // Each shows what the lone one does where its window rectangle has
      // the lone one's size.
      for (const auto& [x, y] : places) {
        if (Edge(x + w, f) - Edge(x, f) == Edge(w, f) &&
            Edge(y + h, f) - Edge(y, f) == Edge(h, f)) {
          EXPECT_EQ(Patch(x, y, w, h, f), lone) << x << "," << y;
        }
      }
      // Changed, the source shows its new pixels in a layer made after;
      // the layers made before keep theirs.
      for (const auto& [command, args] : k.change) ASSERT_EQ(CallWith(command, args), ERR_NONE);
      show(120, 90);
      const std::vector<uint32_t> changed = Patch(120, 90, w, h, f);
      EXPECT_EQ(std::count(changed.begin(), changed.end(), RED), 0);
      EXPECT_NE(std::count(changed.begin(), changed.end(), GREEN), 0);
      EXPECT_EQ(Patch(0, 0, w, h, f), lone);
      // Scaled by 3, where every layer of a size is as large: the old
      // layers share one image, the new one has its own, each showing
      // what it showed.
      ASSERT_EQ(CallWith("SetDisplayAttributes", {Value::Table({{"scalemode", SCALEMODE_LAYER},
                                                                {"scalewidth", DISPLAY_W * 3},
                                                                {"scaleheight", DISPLAY_H * 3}})}),
                ERR_NONE);
      EXPECT_EQ(CountSharedScaledImages(), 2);
      const std::vector<uint32_t> old3 = Patch(0, 0, w, h, 3), new3 = Patch(120, 90, w, h, 3);
      EXPECT_NE(std::count(old3.begin(), old3.end(), RED), 0);
      EXPECT_EQ(std::count(new3.begin(), new3.end(), RED), 0);
      EXPECT_NE(std::count(new3.begin(), new3.end(), GREEN), 0);
      for (const auto& [x, y] : places) EXPECT_EQ(Patch(x, y, w, h, 3), old3) << x << "," << y;
      // The images go with the last layer that shows them.
      ASSERT_EQ(CallWith("RemoveLayers", {}), ERR_NONE);
      EXPECT_EQ(CountSharedScaledImages(), 0);
    }
  }
}

}  // namespace
