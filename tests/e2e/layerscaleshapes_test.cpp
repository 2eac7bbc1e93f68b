// End-to-end runs of outlined shapes on a display that scales its layers
// to a 640x480 window: mostly an 8x6 display (each of its pixels 80
// window pixels wide) and a 320x240 one (2 wide), with and without
// EnableLayers called first. A shape drawn in the default fill style is its outline,
// and at the scaled size it must look like that outline made larger:
// every edge shows where the display's pixels put it, and what lies
// inside the outline stays empty. Each run is the release player on a
// private X server; the test reads the window once the applet says it has
// drawn.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <unistd.h>

#include "tests/e2e/player_run.h"
#include "tests/e2e/window_check.h"
#include "tests/platform/xvfb.h"

namespace {

constexpr uint32_t RED = 0xFF0000, BLACK = 0x000000;
constexpr int WINDOW_W = 640, WINDOW_H = 480;

std::string n(int v) { return std::to_string(v); }

// Polygon(x, y, vertices, count, $FF0000), the vertices a table from
// index 0.
std::string polygon(int x, int y, const std::vector<int>& vertices) {
  std::string text = "NEWTABLE 3, " + n(static_cast<int>(vertices.size())) + ", 0\n";
  for (size_t i = 0; i < vertices.size(); ++i)
    text += "SETTABLE 3, #" + n(static_cast<int>(i)) + ", #" + n(vertices[i]) + "\n";
  return text + "GETGLOBAL 0, \"polygon\"\nLOADCONST 1, #" + n(x) + "\nLOADCONST 2, #" + n(y) +
         "\nLOADCONST 4, #" + n(static_cast<int>(vertices.size() / 2)) +
         "\nLOADCONST 5, #0xFF0000\nCALL 0, 6, 1\n";
}

// A shape command of the geometry given, in red, with the arguments after
// the colour that follow it.
std::string red(const std::string& command, std::vector<std::string> geometry,
                const std::vector<std::string>& after = {}) {
  geometry.push_back("#0xFF0000");
  geometry.insert(geometry.end(), after.begin(), after.end());
  return e2e::Call(command, geometry);
}

// A place on the display's picture (in its pixels, halves allowed): an
// edge of the outline must show within half a display pixel of it (and
// two window pixels more), an empty place must be black there.
struct Place {
  double x, y;
};

struct Case {
  const char* name;
  int width, height;  // the display as the applet declares it
  std::string drawing;
  std::vector<Place> edges, empty;
};

// The shapes on a small display, one a run: on the 8x6 display every
// display pixel is 80 window pixels, so an outline is a band about 80
// pixels wide; sharp and anti-aliased, one pixel and three wide.
std::vector<Case> largeCases() {
  const std::string aa = e2e::Call("setformstyle", {"16"});  // #ANTIALIAS
  return {
      {"box",
       8,
       6,
       red("box", {"2", "1", "4", "4"}),
       {{2, 2.5}, {5, 2.5}, {3.5, 1}, {3.5, 4}},
       {{3.5, 2.5}, {0.5, 0.5}, {7, 5}}},
      {"box on a display of 8x8",
       8,
       8,
       red("box", {"4", "4", "4", "4"}),
       {{4, 5.5}, {7, 5.5}, {5.5, 4}, {5.5, 7}},
       {{5.5, 5.5}, {1, 1}}},
      {"rounded box",
       8,
       6,
       red("box", {"1", "1", "6", "4"}, {"50"}),
       {{1, 2.5}, {6, 2.5}, {3.5, 1}, {3.5, 4}},
       {{3.5, 2.5}}},
      {"circle",
       8,
       6,
       red("circle", {"1", "0", "2"}),
       {{1, 2}, {5, 2}, {3, 0}, {3, 4}},
       {{3, 2}, {7, 5}}},
      {"ellipse",
       8,
       6,
       red("ellipse", {"0", "0", "3", "2"}),
       {{0, 2}, {6, 2}, {3, 0}, {3, 4}},
       {{3, 2}, {7, 5}}},
      // The lower half of its ellipse, closed by the chord through the
      // middle: it keeps its place on the ellipse, so above the chord
      // (a quarter of a display pixel and more) is empty.
      {"arc",
       8,
       6,
       red("arc", {"0", "0", "3", "2", "0", "180"}),
       {{0, 2}, {6, 2}, {3, 2}, {3, 4}},
       {{3, 1.25}, {3, 0}, {7, 5}}},
      {"polygon",
       8,
       6,
       polygon(1, 1, {0, 0, 5, 0, 0, 3}),
       {{1, 1}, {6, 1}, {1, 4}, {3.5, 2.5}},
       {{6, 4}, {7, 5}}},
      {"line",
       8,
       6,
       red("line", {"1", "1", "6", "4"}),
       {{1, 1}, {3.5, 2.5}, {6, 4}},
       {{6, 1}, {1, 4}}},
      // Three display pixels thick: far past the thickness a line may be
      // given, once it is scaled.
      {"thick line",
       8,
       6,
       red("line", {"0", "0", "7", "0"}, {"3"}),
       {{0, 0}, {3.5, 1}, {7, 0}},
       {{3.5, 3}}},
      // Three pixels wide on a 16x12 display (40 window pixels each): the
      // outline reaches a display pixel past the box on every side.
      {"outline three pixels wide",
       16,
       12,
       e2e::Call("setlinewidth", {"3"}) + red("box", {"2", "2", "12", "8"}),
       {{7.5, 1}, {7.5, 10}, {1, 5.5}, {14, 5.5}},
       {{7.5, 5.5}, {7.5, 0.25}, {0.25, 5.5}}},
      {"anti-aliased circle",
       8,
       6,
       aa + red("circle", {"1", "0", "2"}),
       {{1, 2}, {5, 2}, {3, 0}, {3, 4}},
       {{3, 2}, {7, 5}}},
      {"anti-aliased rounded box",
       8,
       6,
       aa + red("box", {"1", "1", "6", "4"}, {"50"}),
       {{1, 2.5}, {6, 2.5}, {3.5, 1}, {3.5, 4}},
       {{3.5, 2.5}}},
  };
}

// Every shape at once on the 320x240 display, each pixel 2 window pixels.
Case smallCase() {
  return {"every shape on 320x240",
          320,
          240,
          red("box", {"20", "20", "40", "30"}) + red("circle", {"80", "20", "15"}) +
              red("ellipse", {"120", "20", "25", "15"}) +
              red("arc", {"180", "20", "25", "15", "0", "180"}) +
              polygon(240, 20, {0, 0, 50, 0, 0, 40}) + red("line", {"20", "100", "80", "150"}) +
              red("box", {"100", "100", "5", "5"}),
          {{20, 35},   {59, 35},   {40, 20},   {40, 49},     // box
           {80, 35},   {110, 35},  {95, 20},   {95, 50},     // circle
           {120, 35},  {170, 35},  {145, 20},  {145, 50},    // ellipse
           {180, 35},  {230, 35},  {205, 50},  {205, 35},    // arc and its chord
           {265, 20},  {240, 40},  {265, 40},                // polygon
           {20, 100},  {50, 125},  {80, 150},                // line
           {100, 102}, {104, 102}, {102, 100}, {102, 104}},  // small box
          {{40, 35},
           {95, 35},
           {145, 35},
           {205, 42},
           {250, 30},
           {80, 100},
           {102, 102},
           {10, 10},
           {300, 200}}};
}

// Runs the drawing on a display of width x height that scales its layers
// to the window, with EnableLayers first or not, and reads the window once
// the applet says it has drawn; empty when it did not draw.
std::vector<uint32_t> drawnWindow(Display* x, const TestXServer& server, int width, int height,
                                  bool layersOn, const std::string& drawing) {
  e2e::TempDir dir;
  const std::string text = e2e::LayerScaledApplet(width, height) +
                           (layersOn ? e2e::Call("enablelayers", {}) : std::string()) + drawing +
                           e2e::Call("debugprint", {"\"drawn\""}) + e2e::WAIT_LOOP;
  e2e::WriteFile(dir / "a.qma", e2e::Assemble(text));
  e2e::Child player(e2e::PLAYER, {"-quiet", "-debugdevice", "stdout", dir / "a.qma"}, server.name(),
                    dir.path());
  const bool drawn = e2e::WaitFor([&] {
    return e2e::ReadText(dir / ".stdout").find("drawn") != std::string::npos || player.Exited();
  });
  Window window = e2e::ShownWindow(x, &player);
  std::vector<uint32_t> pixels;
  if (drawn && window != 0u) {
    // The window shows the drawing a moment after the applet has made
    // it: the read waits for a red pixel (a few seconds at most, as the
    // faulty outline showed none), then reads once more.
    e2e::WaitFor(
        [&] {
          pixels = e2e::WindowRect(x, window, 0, 0, WINDOW_W, WINDOW_H);
          return std::find(pixels.begin(), pixels.end(), RED) != pixels.end();
        },
        std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pixels = e2e::WindowRect(x, window, 0, 0, WINDOW_W, WINDOW_H);
  }
  if (!player.Exited()) kill(player.Pid(), SIGTERM);
  e2e::RunResult r = player.Finish();
  if (pixels.size() != static_cast<size_t>(WINDOW_W * WINDOW_H)) {
    ADD_FAILURE() << "the applet did not draw: " << r.out << r.err;
    return {};
  }
  EXPECT_EQ(r.out, "drawn\n") << r.err;
  return pixels;
}

// Each test's own server and a connection to it, to read the window.
class LayerScaleShapes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server.running()) GTEST_SKIP() << "Xvfb is not available";
    ASSERT_EQ(access(e2e::PLAYER.c_str(), X_OK), 0) << "build the quillmere program first";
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

// With layers off and on: one test each, so that each stays short on a
// small machine.
class LayerScaleOutlines : public LayerScaleShapes, public ::testing::WithParamInterface<bool> {};

TEST_P(LayerScaleOutlines, ShowAtTheScaledSizeWithEdgesWhereThePixelsAreAndEmptyInside) {
  std::vector<Case> cases = largeCases();
  cases.push_back(smallCase());
  const bool layersOn = GetParam();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (layersOn ? ", layers on" : ""));
    const std::vector<uint32_t> pixels =
        drawnWindow(x, server, c.width, c.height, layersOn, c.drawing);
    if (pixels.empty()) continue;
    const double fx = static_cast<double>(WINDOW_W) / c.width;
    const double fy = static_cast<double>(WINDOW_H) / c.height;
    auto at = [&](int wx, int wy) {
      return pixels[static_cast<size_t>(wy) * WINDOW_W + static_cast<size_t>(wx)];
    };
    for (const Place& p : c.edges) {
      // A display pixel at x lies from x·f on in the window.
      const int cx = static_cast<int>(std::lround(p.x * fx));
      const int cy = static_cast<int>(std::lround(p.y * fy));
      const int rx = static_cast<int>(fx / 2) + 2, ry = static_cast<int>(fy / 2) + 2;
      bool found = false;
      for (int wy = std::max(0, cy - ry); wy <= std::min(WINDOW_H - 1, cy + ry) && !found; ++wy)
        for (int wx = std::max(0, cx - rx); wx <= std::min(WINDOW_W - 1, cx + rx); ++wx)
          if (at(wx, wy) == RED) {
            found = true;
            break;
          }
      EXPECT_TRUE(found) << "no edge near " << p.x << "," << p.y << " (window " << cx << "," << cy
                         << ")";
    }
    for (const Place& p : c.empty) {
      const int wx = std::min(WINDOW_W - 1, static_cast<int>(std::lround(p.x * fx)));
      const int wy = std::min(WINDOW_H - 1, static_cast<int>(std::lround(p.y * fy)));
      EXPECT_EQ(at(wx, wy), BLACK)
          << "not empty at " << p.x << "," << p.y << " (window " << wx << "," << wy << ")";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layers, LayerScaleOutlines, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "On" : "Off");
                         });

// Anti-aliased filled shapes at the scaled size: each display pixel the
// shape covers is f window pixels, so the shape's red (half covered and
// more) must run from its first display pixel times f to its last one's
// end, within two window pixels; the soft edge is as wide as at the
// picture's size, not f times wider. A run is a window row or column
// through the shape: at "along" (display pixels, halves allowed) from
// "from" to "to".
struct Span {
  bool row;
  double along, from, to;
};

struct ExtentCase {
  const char* name;
  int width, height;
  std::string drawing;
  std::vector<Span> runs;
};

std::vector<ExtentCase> extentCases() {
  // Circles, ellipses and arcs outlined as polygons too, as the older
  // behaviour draws them.
  const std::string filled = e2e::Call("legacycontrol", {"\"linebasedshapes\"", "1"}) +
                             e2e::Call("setfillstyle", {"1"}) +  // #FILLCOLOR
                             e2e::Call("setformstyle", {"16"});  // #ANTIALIAS
  return {
      {"box",
       8,
       6,
       filled + red("box", {"2", "1", "4", "4"}),
       {{true, 2.5, 2, 6}, {false, 4, 1, 5}}},
      {"box at 4,4", 8, 6, filled + red("box", {"4", "4", "4", "4"}), {{true, 5, 4, 8}}},
      {"circle",
       8,
       6,
       filled + red("circle", {"1", "0", "2"}),
       {{true, 2.5, 1, 6}, {false, 3.5, 0, 5}}},
      {"ellipse",
       8,
       6,
       filled + red("ellipse", {"1", "1", "2", "1"}),
       {{true, 2.5, 1, 6}, {false, 3.5, 1, 4}}},
      // The lower half of a circle: from its middle row down (the chord
      // runs through the middle pixel's centre, and the row's pixels are
      // the arc's, as they are a plain arc's).
      {"arc", 8, 6, filled + red("arc", {"1", "0", "2", "2", "0", "180"}), {{false, 3.5, 2, 5}}},
      {"polygon",
       8,
       6,
       filled + polygon(2, 1, {0, 0, 4, 0, 4, 4, 0, 4}),
       {{true, 3, 2, 7}, {false, 4, 1, 6}}},
      {"every shape on 320x240",
       320,
       240,
       filled + red("box", {"20", "20", "40", "30"}) + red("circle", {"80", "20", "15"}) +
           red("ellipse", {"120", "70", "25", "15"}) +
           polygon(200, 20, {0, 0, 40, 0, 40, 40, 0, 40}),
       {{true, 35.5, 20, 60},
        {false, 40.5, 20, 50},
        {true, 35.5, 80, 111},
        {true, 85.5, 120, 171},
        {false, 145.5, 70, 101},
        {true, 40.5, 200, 241}}},
  };
}

TEST_F(LayerScaleShapes, AntiAliasedShapesCoverTheirScaledPixelsWithASoftEdgeOfTheWindowsSize) {
  for (const ExtentCase& c : extentCases())
    for (bool layersOn : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (layersOn ? ", layers on" : ""));
      const std::vector<uint32_t> pixels =
          drawnWindow(x, server, c.width, c.height, layersOn, c.drawing);
      if (pixels.empty()) continue;
      const double fx = static_cast<double>(WINDOW_W) / c.width;
      const double fy = static_cast<double>(WINDOW_H) / c.height;
      for (const Span& run : c.runs) {
        const double f = run.row ? fx : fy, across = run.row ? fy : fx;
        const int limit = run.row ? WINDOW_W : WINDOW_H;
        const int at = static_cast<int>(std::floor(run.along * across));
        // Only near the shape: another may lie on the same row.
        const int lo = std::max(0, static_cast<int>(run.from * f) - 30);
        const int hi = std::min(limit, static_cast<int>(run.to * f) + 30);
        int first = -1, last = -1;
        for (int i = lo; i < hi; ++i) {
          const uint32_t p = run.row ? pixels[static_cast<size_t>(at) * WINDOW_W + i]
                                     : pixels[static_cast<size_t>(i) * WINDOW_W + at];
          if ((p >> 16 & 0xFF) >= 128) {
            if (first < 0) first = i;
            last = i;
          }
        }
        const double from = std::min(run.from * f, static_cast<double>(limit));
        const double to = std::min(run.to * f, static_cast<double>(limit));
        EXPECT_NEAR(first, from, 2) << (run.row ? "row " : "column ") << at;
        EXPECT_NEAR(last + 1, to, 2) << (run.row ? "row " : "column ") << at;
      }
    }
}

}  // namespace
