// A deep stack of overlapping layers changed by random moves, inserts,
// removals, swaps, restacking, undo and naming: after every few steps the window
// must show what a plain painter's loop over the same stack paints, both
// as the changes refreshed it and after a refresh of the whole picture,
// and positions, counts and hit tests must follow the stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/display/layer_fixture.h"

namespace {

class LayerStackTest : public LayerFixture {
 protected:
  struct Shown {
    int32_t brush, x, y;
    std::string name;
  };
  static constexpr int32_t BRUSHES = 12;
  static uint32_t Colour(int32_t brush) {
    return 0x101010u * static_cast<uint32_t>(brush) + 0x0F2040u;
  }
  static int32_t Side(int32_t brush) { return 4 + 3 * brush; }  // 7 to 40 pixels

  // The window the stack should show, painted bottom to top.
  std::vector<uint32_t> Painted() const {
    std::vector<uint32_t> out(static_cast<size_t>(W) * H, BACKGROUND);
    for (const Shown& s : stack)
      for (int32_t y = std::max(s.y, 0); y < std::min(s.y + Side(s.brush), H); ++y)
        for (int32_t x = std::max(s.x, 0); x < std::min(s.x + Side(s.brush), W); ++x)
          out[static_cast<size_t>(y) * W + x] = Colour(s.brush);
    return out;
  }
  // The topmost position over the point, 0 for none.
  int32_t TopAt(int32_t x, int32_t y) const {
    for (size_t i = stack.size(); i-- > 0;) {
      const Shown& s = stack[i];
      if (x >= s.x && x < s.x + Side(s.brush) && y >= s.y && y < s.y + Side(s.brush))
        return static_cast<int32_t>(i) + 1;
    }
    return 0;
  }
  void ExpectWindowShowsStack(const std::string& when) {
    ASSERT_EQ(Count(), static_cast<int32_t>(stack.size())) << when;
    std::vector<uint32_t> want = Painted(), got = Frame();
    size_t wrong = 0, first = 0;
    for (size_t i = 0; i < want.size(); ++i)
      if (want[i] != got[i] && wrong++ == 0) first = i;
    ASSERT_EQ(wrong, 0u) << when << ": first at " << first % W << "," << first / W << " shows "
                         << std::hex << got[first] << " for " << want[first];
    for (int32_t p = 1; p <= Count(); ++p) ASSERT_EQ(GetLayerPosition(Layer(p)), p) << when;
    for (int32_t k = 0; k < 16; ++k) {
      const int32_t x = (k * 37) % W, y = (k * 53) % H;
      ASSERT_EQ(CallWith("GetLayerAtPos", {x, y}), ERR_NONE);
      const int32_t top = TopAt(x, y);
      ASSERT_EQ(results[0], std::to_string(static_cast<double>(top))) << when;
      ASSERT_EQ(results[1], top ? stack[static_cast<size_t>(top - 1)].name : "") << when;
    }
  }

  std::vector<Shown> stack;
};

uint32_t nextRandom(uint32_t* seed) {
  *seed = *seed * 1103515245u + 12345u;
  return (*seed >> 8) & 0xFFFFFF;
}

TEST_F(LayerStackTest, ChangesToADeepStackShowWhatTheWholeStackPaints) {
  for (int32_t b = 1; b <= BRUSHES; ++b)
    ASSERT_EQ(CallWith("CreateBrush", {b, Side(b), Side(b), static_cast<double>(Colour(b))}),
              ERR_NONE);
  for (uint32_t iteration = 1; iteration <= 3; ++iteration) {
    SCOPED_TRACE("iteration " + std::to_string(iteration));
    uint32_t seed = iteration;
    auto pick = [&](int32_t n) {
      return static_cast<int32_t>(nextRandom(&seed) % static_cast<uint32_t>(n));
    };
    ASSERT_EQ(CallWith("RemoveLayers", {}), ERR_NONE);
    stack.clear();
    for (int32_t i = 0; i < 300; ++i) {
      Shown s{1 + pick(BRUSHES), pick(W + 20) - 20, pick(H + 20) - 20, ""};
      ASSERT_EQ(CallWith("DisplayBrush", {s.brush, s.x, s.y}), ERR_NONE);
      stack.push_back(s);
    }
    ExpectWindowShowsStack("built");
    for (int32_t step = 1; step <= 240; ++step) {
      const int32_t count = static_cast<int32_t>(stack.size());
      const int32_t p = 1 + pick(count);
      Shown& at = stack[static_cast<size_t>(p - 1)];
      std::string what;
      switch (pick(8)) {
        case 0: {
          const int32_t dx = pick(41) - 20, dy = pick(41) - 20;
          what = "TranslateLayer";
          ASSERT_EQ(CallWith("TranslateLayer", {p, dx, dy}), ERR_NONE);
          at.x += dx;
          at.y += dy;
          break;
        }
        case 1: {
          Shown s{1 + pick(BRUSHES), pick(W) - 10, pick(H) - 10, ""};
          const int32_t to = 1 + pick(count + 1);
          what = "InsertLayer";
          ASSERT_EQ(CallWith("InsertLayer", {to, 3, s.brush, s.x, s.y}), ERR_NONE);
          stack.insert(stack.begin() + (to - 1), s);
          break;
        }
        case 2:
          what = "RemoveLayer";
          ASSERT_EQ(CallWith("RemoveLayer", {p}), ERR_NONE);
          stack.erase(stack.begin() + (p - 1));
          break;
        case 3: {
          const int32_t q = 1 + pick(count);
          if (q == p) continue;
          what = "SwapLayers";
          ASSERT_EQ(CallWith("SwapLayers", {p, q}), ERR_NONE);
          std::swap(stack[static_cast<size_t>(p - 1)], stack[static_cast<size_t>(q - 1)]);
          break;
        }
        case 4: {
          const int32_t z = 1 + pick(count);
          if (z == p) continue;
          what = "SetLayerZPos";
          ASSERT_EQ(CallWith("SetLayerZPos", {p, z}), ERR_NONE);
          Shown s = at;
          stack.erase(stack.begin() + (p - 1));
          stack.insert(stack.begin() + (z - 1), s);
          break;
        }
        case 5: {
          what = "SetLayerName";
          at.name = "layer " + std::to_string(step);
          ASSERT_EQ(CallWith("SetLayerName", {p, at.name.c_str()}), ERR_NONE);
          break;
        }
        case 6: {
          // A named layer moved by its name.
          auto named = std::find_if(stack.begin(), stack.end(),
                                    [](const Shown& s) { return !s.name.empty(); });
          if (named == stack.end()) continue;
          const int32_t dx = pick(21) - 10;
          what = "TranslateLayer by name";
          ASSERT_EQ(CallWith("TranslateLayer", {named->name.c_str(), dx, 0}), ERR_NONE);
          named->x += dx;
          break;
        }
        default: {
          const int32_t brush = 1 + pick(BRUSHES);
          what = "Undo";
          ASSERT_EQ(CallWith("Undo", {3, brush}), ERR_NONE);
          for (size_t i = stack.size(); i-- > 0;)
            if (stack[i].brush == brush) {
              stack.erase(stack.begin() + static_cast<ptrdiff_t>(i));
              break;
            }
          break;
        }
      }
      if (step % 40 == 0) ExpectWindowShowsStack("step " + std::to_string(step) + " " + what);
      if (HasFatalFailure()) return;
    }
    RefreshLayerRect(L, 0, 0, W, H, 0);
    ExpectWindowShowsStack("the whole picture refreshed");
    if (HasFatalFailure()) return;
  }
}

}  // namespace

namespace {

// Boxes shown as layers, bottom first, and the check that the window
// shows them painted bottom to top and that the layer found at a point is
// the topmost there.
class LayerBoxesTest : public LayerFixture {
 protected:
  struct Box {
    int32_t x, y, w, h;
    uint32_t colour;
  };
  void ExpectShown(const std::vector<Box>& stack, const std::string& when) {
    ASSERT_EQ(Count(), static_cast<int32_t>(stack.size())) << when;
    std::vector<uint32_t> want(static_cast<size_t>(W) * H, BACKGROUND);
    std::vector<int32_t> top(want.size(), 0);
    for (size_t i = 0; i < stack.size(); ++i) {
      const Box& b = stack[i];
      for (int64_t y = std::max<int64_t>(b.y, 0); y < std::min<int64_t>(int64_t{b.y} + b.h, H); ++y)
        for (int64_t x = std::max<int64_t>(b.x, 0); x < std::min<int64_t>(int64_t{b.x} + b.w, W);
             ++x) {
          want[static_cast<size_t>(y * W + x)] = b.colour;
          top[static_cast<size_t>(y * W + x)] = static_cast<int32_t>(i) + 1;
        }
    }
    const std::vector<uint32_t> got = Frame();
    for (size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(got[i], want[i]) << when << ": at " << i % W << "," << i / W;
    for (int32_t y = 0; y < H; y += 3)
      for (int32_t x = 0; x < W; x += 3) {
        ASSERT_EQ(CallWith("GetLayerAtPos", {x, y}), ERR_NONE);
        ASSERT_EQ(results[0],
                  std::to_string(static_cast<double>(top[static_cast<size_t>(y * W + x)])))
            << when << ": at " << x << "," << y;
      }
  }
};

// Layers of every size, from a few pixels to wider and taller than
// 65,535, grown, shrunk, moved and removed: the window shows the stack
// painted bottom to top, and the layer found at a point is the topmost
// there, after every change.
TEST_F(LayerBoxesTest, LayersOfEverySizeShowAndAreFoundAsTheyGrowShrinkMoveAndGo) {
  std::vector<Box> stack = {
      {-1000, -900, 3000, 2000, 0x204060},
      {-12000, 50, 70000, 6, 0x802020},
      {70, -12000, 5, 70000, 0x208020},
      {30, 20, 40, 30, 0x606000},
      {10, 10, 3, 3, 0xA000A0},
      {12, 11, 4, 4, 0x00A0A0},
      {140, 100, 2, 2, 0xC0C000},
  };
  for (size_t i = 0; i < stack.size(); ++i) {
    const Box& b = stack[i];
    Show(static_cast<int32_t>(i) + 1, b.w, b.h, b.colour, b.x, b.y);
    if (HasFatalFailure()) return;
  }
  ExpectShown(stack, "made");
  if (HasFatalFailure()) return;
  struct Step {
    const char* what;
    const char* command;
    int32_t position, a, b;
  };
  const Step steps[] = {
      {"a tiny layer grows to a mid one", "ScaleLayer", 5, 50, 40},
      {"a mid layer shrinks to a tiny one", "ScaleLayer", 4, 4, 4},
      {"the tiny layer moves across cells", "TranslateLayer", 4, 37, 23},
      {"the huge layer shrinks to a mid one", "ScaleLayer", 1, 60, 50},
      {"the layer wider than 65,535 shrinks under it", "ScaleLayer", 2, 65000, 6},
      {"the grown layer grows wider than 65,535", "ScaleLayer", 5, 66000, 8},
      {"the layer taller than 65,535 moves", "TranslateLayer", 3, -50, 0},
      {"the wide layer moves", "TranslateLayer", 2, 100, 30},
  };
  for (const Step& s : steps) {
    ASSERT_EQ(CallWith(s.command, {s.position, s.a, s.b}), ERR_NONE) << s.what;
    Box& b = stack[static_cast<size_t>(s.position - 1)];
    if (std::string(s.command) == "ScaleLayer") {
      b.w = s.a;
      b.h = s.b;
    } else {
      b.x += s.a;
      b.y += s.b;
    }
    ExpectShown(stack, s.what);
    if (HasFatalFailure()) return;
  }
  for (int32_t position : {2, 5, 1, 3, 1, 2, 1}) {
    ASSERT_EQ(CallWith("RemoveLayer", {position}), ERR_NONE);
    stack.erase(stack.begin() + (position - 1));
    ExpectShown(stack, "layer " + std::to_string(position) + " removed");
    if (HasFatalFailure()) return;
  }
}

// A crowd of small layers on a small window (first a pile of them on one
// spot), then layers reaching far past it with small ones over them, then moves and removals: at each stage the
// window shows the stack painted bottom to top and the layer found at a
// point is the topmost there.
TEST_F(LayerBoxesTest, ACrowdOfSmallLayersAndLargeOnesOverItShowAndAreFound) {
  struct Kind {
    int32_t side;
    uint32_t colour;
  };
  const Kind kinds[] = {{3, 0x0F2040}, {5, 0x60A020}, {300, 0xA02060}, {2, 0x2080C0}};
  for (int32_t k = 0; k < 4; ++k)
    ASSERT_EQ(CallWith("CreateBrush",
                       {k + 1, kinds[k].side, kinds[k].side, static_cast<double>(kinds[k].colour)}),
              ERR_NONE);
  std::vector<Box> stack;
  uint32_t seed = 11;
  auto at = [&](int32_t from, int32_t span) {
    return from + static_cast<int32_t>(nextRandom(&seed) % static_cast<uint32_t>(span));
  };
  auto add = [&](int32_t kind, int32_t x, int32_t y) {
    ASSERT_EQ(CallWith("DisplayBrush", {kind + 1, x, y}), ERR_NONE);
    stack.push_back({x, y, kinds[kind].side, kinds[kind].side, kinds[kind].colour});
  };
  // The first ones on one another, the rest spread.
  for (int32_t i = 0; i < 1500; ++i) {
    if (i < 60)
      add(i % 2, 20, 30);
    else
      add(i % 2, at(-4, W + 4), at(-4, H + 4));
    if (HasFatalFailure()) return;
  }
  ExpectShown(stack, "1,500 small layers");
  if (HasFatalFailure()) return;
  for (int32_t i = 0; i < 60; ++i) {
    add(2, at(-200, 150), at(-200, 150));
    add(3, at(0, W), at(0, H));
    if (HasFatalFailure()) return;
  }
  ExpectShown(stack, "large layers and small ones over them");
  if (HasFatalFailure()) return;
  for (int32_t i = 0; i < 1400; ++i) {
    const int32_t position = at(1, static_cast<int32_t>(stack.size()));
    Box& b = stack[static_cast<size_t>(position - 1)];
    if (i % 4 == 0) {
      const int32_t dx = at(-20, 41);
      ASSERT_EQ(CallWith("TranslateLayer", {position, dx, -dx / 2}), ERR_NONE);
      b.x += dx;
      b.y += -dx / 2;
    } else {
      ASSERT_EQ(CallWith("RemoveLayer", {position}), ERR_NONE);
      stack.erase(stack.begin() + (position - 1));
    }
  }
  ExpectShown(stack, "moves and removals");
}

}  // namespace
