// End-to-end runs of thousands of brush layers on a display that scales its
// layers, by 2 and by 1.5, with the player's address space capped far
// below what a copy of each layer's image at the window's size would take:
// the run must finish, and every window pixel must show the top layer that
// covers it, each layer covering the window rectangle the rule gives it
// (the display's pixels [x, x + w) cover the window's [floor(x * f),
// floor((x + w) * f)) in each direction). Halfway, each brush changes: one
// is drawn into, one scaled, one freed and made again in another colour.
// The layers made before keep showing the brush as it was (they moved to a
// private copy of it); the layers made after show it as it is now.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <unistd.h>

#include "tests/e2e/player_run.h"
#include "tests/e2e/window_check.h"
#include "tests/platform/xvfb.h"

// The sanitizers need far more address space than the cap leaves: under
// them the scene runs uncapped.
#if defined(__SANITIZE_ADDRESS__)
#define QM_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_TEST_ASAN 1
#endif
#endif
#ifdef QM_TEST_ASAN
constexpr bool CAPPED = false;
#else
constexpr bool CAPPED = true;
#endif

namespace {

constexpr int DISPLAY_W = 320, DISPLAY_H = 240;
constexpr int LAYERS_BEFORE = 3000, LAYERS_AFTER = 1500;
// Enough for the player with one image of each brush at the window's
// size; a copy of the image for each of the layers takes some 100 MB.
constexpr int ADDRESS_SPACE_KB = 64 * 1024;

std::string n(int v) { return std::to_string(v); }

struct Brush {
  int width, height;
  uint32_t colour;
};

struct Placed {
  int x, y, width, height;
  uint32_t colour;
};

std::string hex(uint32_t colour) {
  char text[16];
  std::snprintf(text, sizeof text, "#0x%06X", colour);
  return text;
}

// The scene: three brushes shown at places of a fixed pseudo-random walk,
// then changed, then shown again; the layers as they should look, bottom
// first, into *placed.
std::string scene(double factor, std::vector<Placed>* placed) {
  const int windowW = static_cast<int>(std::floor(DISPLAY_W * factor + 1e-7));
  const int windowH = static_cast<int>(std::floor(DISPLAY_H * factor + 1e-7));
  std::string text = e2e::LayerScaledApplet(DISPLAY_W, DISPLAY_H, windowW, windowH) +
                     e2e::Call("enablelayers", {}) + e2e::Call("setfillstyle", {"1"});
  std::vector<Brush> brushes = {{64, 64, 0xFF0000}, {48, 40, 0x00FF00}, {24, 24, 0x0000FF}};
  for (size_t b = 0; b < brushes.size(); ++b)
    text += e2e::Call("createbrush", {n(static_cast<int>(b) + 1), n(brushes[b].width),
                                      n(brushes[b].height), hex(brushes[b].colour)});
  uint32_t seed = 1;
  auto show = [&](int count) {
    for (int i = 0; i < count; ++i) {
      seed = seed * 1103515245u + 12345u;
      const int b = static_cast<int>((seed >> 8) % 3);
      const Brush& brush = brushes[b];
      const int x = static_cast<int>((seed >> 4) % (DISPLAY_W - brush.width + 1));
      const int y = static_cast<int>((seed >> 12) % (DISPLAY_H - brush.height + 1));
      text += e2e::Call("displaybrush", {n(b + 1), n(x), n(y)});
      placed->push_back({x, y, brush.width, brush.height, brush.colour});
    }
  };
  show(LAYERS_BEFORE);
  // Brush 1 drawn into all over in yellow.
  text += e2e::Call("selectbrush", {"1"}) +
          e2e::Call("box", {"0", "0", "64", "64", hex(0xFFFF00)}) + e2e::Call("endselect", {});
  brushes[0].colour = 0xFFFF00;
  // Brush 2 scaled to 30 x 50.
  text += e2e::Call("scalebrush", {"2", "30", "50"});
  brushes[1].width = 30;
  brushes[1].height = 50;
  // Brush 3 freed and made again, 24 x 24 in magenta.
  text +=
      e2e::Call("freebrush", {"3"}) + e2e::Call("createbrush", {"3", "24", "24", hex(0xFF00FF)});
  brushes[2].colour = 0xFF00FF;
  show(LAYERS_AFTER);
  return text + e2e::Call("debugprint", {"\"drawn\""}) + e2e::WAIT_LOOP;
}

int edge(int displayX, double f) { return static_cast<int>(std::floor(displayX * f + 1e-7)); }

class LayerScaleShare : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(e2e::PLAYER.c_str(), X_OK), 0) << "build the quillmere program first";
    if (!server.running()) GTEST_SKIP() << "Xvfb is not available";
    x = XOpenDisplay(server.name().c_str());
    ASSERT_NE(x, nullptr);
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  void TearDown() override {
    if (x) XCloseDisplay(x);
  }
  TestXServer server{"1024x768x24"};
  Display* x = nullptr;
};

TEST_F(LayerScaleShare, ThousandsOfBrushLayersFitACappedAddressSpaceAndShowTheRightPixels) {
  for (double factor : {2.0, 1.5}) {
    SCOPED_TRACE("factor " + std::to_string(factor));
    std::vector<Placed> placed;
    e2e::TempDir dir;
    e2e::WriteFile(dir / "a.qma", e2e::Assemble(scene(factor, &placed)));
    const std::string limit = CAPPED ? "ulimit -v " + n(ADDRESS_SPACE_KB) + " && " : "";
    e2e::Child player("/bin/sh",
                      {"-c", limit + "exec \"$0\" \"$@\"", e2e::PLAYER, "-quiet", "-debugdevice",
                       "stdout", dir / "a.qma"},
                      server.name(), dir.path());
    const bool drawn = e2e::WaitFor([&] {
      return e2e::ReadText(dir / ".stdout").find("drawn") != std::string::npos || player.Exited();
    });
    const int windowW = edge(DISPLAY_W, factor), windowH = edge(DISPLAY_H, factor);
    const Window window = e2e::ShownWindow(x, &player);
    std::vector<uint32_t> shot;
    if (drawn && window != 0u && !player.Exited()) {
      XWindowAttributes a{};
      e2e::WaitFor([&] {
        return XGetWindowAttributes(x, window, &a) && a.width == windowW && a.height == windowH;
      });
      // The window shows the drawing a moment after the applet made it:
      // read until two reads agree.
      std::vector<uint32_t> before;
      e2e::WaitFor(
          [&] {
            shot = e2e::WindowRect(x, window, 0, 0, windowW, windowH);
            const bool same = !shot.empty() && shot == before;
            before = shot;
            return same;
          },
          std::chrono::seconds(10));
    }
    if (!player.Exited()) kill(player.Pid(), SIGTERM);
    const e2e::RunResult r = player.Finish();
    ASSERT_EQ(shot.size(), static_cast<size_t>(windowW) * windowH)
        << "the scene was not shown: " << r.out << r.err;
    // The window as the layers paint it, bottom first, each over the
    // window rectangle of its display rectangle.
    std::vector<uint32_t> want(shot.size(), 0);
    for (const Placed& p : placed)
      for (int wy = edge(p.y, factor); wy < edge(p.y + p.height, factor); ++wy)
        for (int wx = edge(p.x, factor); wx < edge(p.x + p.width, factor); ++wx)
          want[static_cast<size_t>(wy) * windowW + wx] = p.colour;
    int wrong = 0;
    for (int wy = 0; wy < windowH; ++wy)
      for (int wx = 0; wx < windowW; ++wx) {
        const size_t i = static_cast<size_t>(wy) * windowW + wx;
        if (shot[i] != want[i] && wrong++ < 5)
          ADD_FAILURE() << "window " << wx << "," << wy << " is " << std::hex << shot[i]
                        << ", the top layer there is " << want[i];
      }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
