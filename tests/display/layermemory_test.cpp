// Layers made, named, restacked, moved, swapped and removed while one
// allocation of the C++ heap fails, at every place in turn: each command
// either works or ends with "Out of memory", the run goes on, and the layer
// list, its positions, names and area look-ups stay whole (under the
// sanitizers each area look-up is also checked against a walk of the list).
// The window refreshed whole then shows the list painted bottom to top, and
// freeing every layer leaves nothing behind.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "engine/vmcore.h"
#include "tests/display/layer_fixture.h"

// The allocation seam of this program: while armed, the countdown-th
// operator new made inside a command from the arming fails once. Only the
// commands' own allocations count, not the test's.
namespace {
std::atomic<int64_t> newCountdown{0};  // 0: off
std::atomic<int64_t> newCalls{0};      // operator new calls in commands while counting
std::atomic<bool> counting{false};
std::atomic<int> commandDepth{0};
}  // namespace

void* operator new(size_t size) {
  if (commandDepth.load(std::memory_order_relaxed) > 0) {
    if (counting.load(std::memory_order_relaxed)) newCalls.fetch_add(1, std::memory_order_relaxed);
    if (newCountdown.load(std::memory_order_relaxed) > 0 &&
        newCountdown.fetch_sub(1, std::memory_order_relaxed) == 1)
      throw std::bad_alloc();
  }
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
// Not inlined: g++ would otherwise pair its own new with this free and warn.
[[gnu::noinline]] void operator delete(void* block) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete(void* block, size_t) noexcept { std::free(block); }

namespace {

// Runs every command (through the slot that was set, the plug-in
// manager's) with the depth counted.
VmCommandCallSlot previousSlot = nullptr;
bool countedCall(VmState* L, VmCommandFunction command, int* result) {
  struct Depth {
    Depth() { ++commandDepth; }
    ~Depth() { --commandDepth; }
  } depth;
  if (!previousSlot || !previousSlot(L, command, result)) *result = command(L);
  return true;
}

class LayerMemoryTest : public LayerFixture {
 protected:
  static constexpr int32_t BRUSHES = 7;  // the last one shown only by the changes
  static uint32_t Colour(int32_t brush) { return 0x1F1F1Fu * static_cast<uint32_t>(brush); }
  static int32_t Side(int32_t brush) { return 2 + 3 * brush; }  // 5 to 20 pixels

  void SetUp() override {
    LayerFixture::SetUp();
    if (HasFatalFailure()) return;
    previousSlot = vmCommandCallSlot;
    VmSetCommandCallSlot(countedCall);
    for (int32_t b = 1; b <= BRUSHES; ++b)
      ASSERT_EQ(CallWith("CreateBrush", {b, Side(b), Side(b), static_cast<double>(Colour(b))}),
                ERR_NONE);
  }

  void TearDown() override {
    newCountdown = 0;
    if (vmCommandCallSlot == countedCall) VmSetCommandCallSlot(previousSlot);
    LayerFixture::TearDown();
  }

  // A stack of 130 layers (more than a block of the position index holds),
  // each named.
  void Build() {
    ASSERT_EQ(CallWith("RemoveLayers", {}), ERR_NONE);
    for (int32_t i = 1; i <= 130; ++i) {
      const int32_t b = 1 + i % (BRUSHES - 1);
      ASSERT_EQ(CallWith("DisplayBrush", {b, (i * 37) % (W + 20) - 20, (i * 53) % (H + 20) - 20}),
                ERR_NONE);
      ASSERT_EQ(CallWith("SetLayerName", {0, ("n" + std::to_string(i)).c_str()}), ERR_NONE);
    }
  }

  // The commands run while an allocation fails: layers put in on top and
  // between others (one named as it is made, one of a brush no layer
  // showed yet), named, put in a group, restacked, moved (by position and
  // by name), swapped and removed, then enough layers on top for the
  // position index to cut a block, and most layers removed again (the name
  // tables shrink). Each command works or runs out of memory.
  void Changes() {
    int32_t step = 0;
    auto expect = [&](ErrorCode e) {
      ++step;
      EXPECT_TRUE(e == ERR_NONE || e == ERR_MEM) << "step " << step << " gave " << e;
    };
    expect(CallWith("DisplayBrush", {BRUSHES, 40, 30}));
    expect(CallWith("DisplayBrush", {2, 50, 40, Value::Table({{"name", "made named"}})}));
    expect(CallWith("SetLayerStyle", {9, Value::Table({{"group", "g"}})}));
    for (int32_t k = 0; k < 3; ++k) {
      expect(CallWith("DisplayBrush", {1 + k, 10 * k, 7 * k}));
      expect(CallWith("InsertLayer", {5 + 40 * k, 3, 2 + k, 30, 20 + k}));
      expect(CallWith("SetLayerName", {7 + k, ("m" + std::to_string(k)).c_str()}));
      expect(CallWith("LayerToFront", {3 + 11 * k}));
      expect(CallWith("SetLayerZPos", {100 - k, 2 + k}));
      expect(CallWith("TranslateLayer", {20 + k, 5, -3}));
      expect(CallWith("TranslateLayer", {"n50", 1 + k, 2}));
      expect(CallWith("SwapLayers", {2 + k, 90 + k}));
      expect(CallWith("RemoveLayer", {60 + k}));
    }
    for (int32_t k = 0; k < 70; ++k) expect(CallWith("DisplayBrush", {1, 70 + k % 3, 50}));
    expect(CallWith("RemoveLayer", {"n25"}));
    for (int32_t k = 0; k < 150; ++k) expect(CallWith("RemoveLayer", {1 + (k * 7) % 60}));
  }

  // The list as it is, painted bottom to top after a refresh of the whole
  // window, and its positions, names and topmost layers.
  void ExpectWhole(const std::string& when) {
    const int32_t count = Count();
    std::vector<uint32_t> want(static_cast<size_t>(W) * H, BACKGROUND);
    std::vector<int32_t> top(want.size(), 0);
    for (int32_t p = 1; p <= count; ++p) {
      qmLayer* l = Layer(p);
      ASSERT_NE(l, nullptr) << when;
      ASSERT_EQ(GetLayerPosition(l), p) << when;
      if (l->name) {
        ASSERT_EQ(FindLayerByName(Pic(), l->name), p) << when << " " << l->name;
      }
      const LayerImageState* s = l->display;
      for (int32_t y = std::max(s->y, 0); y < std::min(s->y + s->height, H); ++y)
        for (int32_t x = std::max(s->x, 0); x < std::min(s->x + s->width, W); ++x) {
          want[static_cast<size_t>(y * W + x)] = Colour(l->sourceId.number);
          top[static_cast<size_t>(y * W + x)] = p;
        }
    }
    RefreshLayerRect(L, 0, 0, W, H, 0);
    const std::vector<uint32_t> got = Frame();
    for (size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(got[i], want[i]) << when << ": at " << i % W << "," << i / W;
    for (int32_t y = 1; y < H; y += 7)
      for (int32_t x = 2; x < W; x += 7) {
        ASSERT_EQ(CallWith("GetLayerAtPos", {x, y}), ERR_NONE) << when;
        ASSERT_EQ(results[0],
                  std::to_string(static_cast<double>(top[static_cast<size_t>(y * W + x)])))
            << when << ": at " << x << "," << y;
      }
  }
};

TEST_F(LayerMemoryTest, EveryAllocationOfTheChangesMayFailAndTheLayersStayWhole) {
  // How many allocations the changes make when none fails.
  Build();
  if (HasFatalFailure()) return;
  newCalls = 0;
  counting = true;
  Changes();
  counting = false;
  const int64_t calls = newCalls.load();
  ASSERT_GT(calls, 100);
  ExpectWhole("no failure");
  if (HasFatalFailure()) return;
  for (int64_t n = 1; n <= calls; ++n) {
    const std::string when = "allocation " + std::to_string(n) + " failing";
    Build();
    if (HasFatalFailure()) return;
    newCountdown = n;
    Changes();
    newCountdown = 0;
    ExpectWhole(when);
    if (HasFatalFailure()) return;
  }
  ASSERT_EQ(CallWith("RemoveLayers", {}), ERR_NONE);
  EXPECT_EQ(Count(), 0);
}

// Small layers spread over the window until the cells are made finer, the
// last of them while an allocation fails: the finer cells are made beside
// the old ones, so that running out of memory there leaves the old ones
// whole.
TEST_F(LayerMemoryTest, CellsMadeFinerWhileAnAllocationFailsStayWhole) {
  constexpr int32_t SMALL = 8;  // a 2 x 2 brush
  ASSERT_EQ(CallWith("CreateBrush", {SMALL, 2, 2, static_cast<double>(Colour(SMALL))}), ERR_NONE);
  auto spread = [&](int32_t from, int32_t to) {
    for (int32_t i = from; i < to; ++i) {
      const ErrorCode e = CallWith("DisplayBrush", {SMALL, (i * 37) % W, (i * 53) % H});
      EXPECT_TRUE(e == ERR_NONE || e == ERR_MEM) << "layer " << i << " gave " << e;
    }
  };
  auto build = [&] {
    ASSERT_EQ(CallWith("RemoveLayers", {}), ERR_NONE);
    spread(0, 240);
  };
  build();
  newCalls = 0;
  counting = true;
  spread(240, 320);
  counting = false;
  const int64_t calls = newCalls.load();
  ExpectWhole("no failure");
  if (HasFatalFailure()) return;
  for (int64_t n = 1; n <= calls; ++n) {
    build();
    newCountdown = n;
    spread(240, 320);
    newCountdown = 0;
    ExpectWhole("allocation " + std::to_string(n) + " failing");
    if (HasFatalFailure()) return;
  }
}

}  // namespace
