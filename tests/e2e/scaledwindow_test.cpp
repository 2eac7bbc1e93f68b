// End-to-end runs of displays that scale, autoscaled (#SCALEMODE_AUTO) or
// by their layers (#SCALEMODE_LAYER), at whole and other factors: what the
// window shows and what the script is told. A display scaling its layers
// follows the rule that its pixels [x, x + w) cover the window's
// [floor(x * f), floor((x + w) * f)), so window pixel X shows display pixel
// p where floor(p * f) <= X < floor((p + 1) * f); an autoscaled window is
// its whole picture scaled at once, each window pixel X showing the display
// pixel under its top-left corner, floor(X / f). Expected pixels come from
// those and the applet's own drawing; each run is the release player on a
// private X server, read once the applet has drawn.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include "tests/e2e/player_run.h"
#include "tests/e2e/window_check.h"
#include "tests/platform/xvfb.h"

namespace {

constexpr uint32_t RED = 0xFF0000, GREEN = 0x00FF00, BLUE = 0x0000FF, GREY = 0x404040;

std::string n(int64_t v) { return std::to_string(v); }

// floor(a / b) and ceil(a / b) for b above 0.
int64_t floorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int64_t ceilDiv(int64_t a, int64_t b) { return -floorDiv(-a, b); }

// A display of width x height shown at scaledWidth x scaledHeight: by
// scaling its layers (mode 2) or its whole picture (mode 1), as the
// reference's SetDisplayAttributes writes it; factor 1 (equal sizes)
// leaves it unscaled.
struct Scale {
  int mode;
  int width, height, scaledWidth, scaledHeight;
  std::string Name() const {
    return std::string(mode == 2 ? "layers" : "whole picture") + " " + n(width) + "x" + n(height) +
           " at " + n(scaledWidth) + "x" + n(scaledHeight);
  }
  std::string Head() const {
    std::string text = ".applet section 3 be16:" + n(width) + " be16:" + n(height) + "\n.line 1\n";
    if (width == scaledWidth && height == scaledHeight) return text;
    return text + "GETGLOBAL 0, \"setdisplayattributes\"\nNEWTABLE 1, 0, 3\n" +
           "SETTABLE 1, \"scalemode\", #" + n(mode) + "\nSETTABLE 1, \"scalewidth\", #" +
           n(scaledWidth) + "\nSETTABLE 1, \"scaleheight\", #" + n(scaledHeight) +
           "\nCALL 0, 2, 1\n";
  }
  // The display pixel that window pixel v (x, or y when vertical) shows:
  // by the rule the last p with floor(p * f) <= v; autoscaled floor(v / f).
  int64_t Shows(int64_t v, bool vertical) const {
    const int64_t size = vertical ? height : width, scaled = vertical ? scaledHeight : scaledWidth;
    return mode == 2 ? floorDiv((v + 1) * size - 1, scaled) : floorDiv(v * size, scaled);
  }
  // The first window pixel that shows display pixel p or one after it.
  int64_t Edge(int64_t p, bool vertical) const {
    const int64_t size = vertical ? height : width, scaled = vertical ? scaledHeight : scaledWidth;
    return mode == 2 ? floorDiv(p * scaled, size) : ceilDiv(p * scaled, size);
  }
  // The window rectangle of the display rectangle x, y, w x h.
  void Window(int64_t x, int64_t y, int64_t w, int64_t h, int64_t out[4]) const {
    out[0] = Edge(x, false);
    out[1] = Edge(y, true);
    out[2] = Edge(x + w, false);
    out[3] = Edge(y + h, true);
  }
};

// Fills the current output with the test pattern: pixel x, y of
// width x height in a colour of its own, $(6x)(7y)40, plotted row by row.
std::string patternPlots(int width, int height) {
  return "LOADCONST 0, #-1\nLOADCONST 1, #" + n(height - 1) +
         "\nLOADNUM 2, 1\nJUMP rows\n"
         "row:\nLOADCONST 3, #-1\nLOADCONST 4, #" +
         n(width - 1) +
         "\nLOADNUM 5, 1\nJUMP columns\n"
         "column:\nMUL 6, 3, #393216\nMUL 7, 0, #1792\nADD 6, 6, 7\nADD 6, 6, #64\n"
         "GETGLOBAL 10, \"plot\"\nMOVE 11, 3\nMOVE 12, 0\nMOVE 13, 6\nCALL 10, 4, 1\n"
         "columns:\nFORLOOP 3 column\n"
         "rows:\nFORLOOP 0 row\n";
}

uint32_t patternAt(int64_t x, int64_t y) {
  return static_cast<uint32_t>((6 * x) << 16 | (7 * y) << 8 | 0x40);
}

// One run of an applet on the server: the window's pixels once the applet
// has printed "drawn" and the window shows what `ready` accepts (waited
// for within a limit), then the run is ended. Empty when it never drew.
struct Shown {
  std::vector<uint32_t> pixels;
  int width = 0, height = 0;
  int x = 0, y = 0;  // the window's place on the screen
  std::string out;
  uint32_t At(int64_t px, int64_t py) const {
    return pixels[static_cast<size_t>(py) * static_cast<size_t>(width) + static_cast<size_t>(px)];
  }
};

class ScaledWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TestXServer("1280x1024x24"); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_->running()) GTEST_SKIP() << "Xvfb is not available";
    ASSERT_EQ(access(e2e::PLAYER.c_str(), X_OK), 0) << "build the quillmere program first";
    x_ = XOpenDisplay(server_->name().c_str());
    ASSERT_NE(x_, nullptr);
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  void TearDown() override {
    if (x_) XCloseDisplay(x_);
  }

  Shown read(Window window) {
    Shown s;
    XWindowAttributes a;
    if (!XGetWindowAttributes(x_, window, &a)) return s;
    Window child;
    XTranslateCoordinates(x_, window, DefaultRootWindow(x_), 0, 0, &s.x, &s.y, &child);
    s.pixels = e2e::WindowRect(x_, window, 0, 0, a.width, a.height);
    s.width = a.width;
    s.height = a.height;
    return s;
  }

  // Runs the applet text (its drawing, then "drawn" printed, then a wait
  // for events); `act` runs once it has drawn (on its window), and the
  // window is read until `ready` accepts it.
  Shown run(const std::string& text, const std::function<bool(const Shown&)>& ready,
            const std::function<void(Window)>& act = nullptr) {
    e2e::TempDir dir;
    e2e::WriteFile(dir / "a.qma",
                   e2e::Assemble(text + e2e::Call("debugprint", {"\"drawn\""}) + e2e::WAIT_LOOP));
    e2e::Child player(e2e::PLAYER, {"-quiet", "-debugdevice", "stdout", dir / "a.qma"},
                      server_->name(), dir.path());
    const bool drawn = e2e::WaitFor([&] {
      return e2e::ReadText(dir / ".stdout").find("drawn") != std::string::npos || player.Exited();
    });
    Window window = e2e::ShownWindow(x_, &player);
    Shown shown;
    if (drawn && window != 0u) {
      if (act) act(window);
      e2e::WaitFor(
          [&] {
            shown = read(window);
            shown.out = e2e::ReadText(dir / ".stdout");
            return !shown.pixels.empty() && ready(shown);
          },
          std::chrono::seconds(10));
    }
    if (!player.Exited()) kill(player.Pid(), SIGTERM);
    e2e::RunResult r = player.Finish();
    if (shown.pixels.empty()) ADD_FAILURE() << "the applet did not draw: " << r.out << r.err;
    return shown;
  }

  // The window pixels that differ from `expected` (colour at window x, y),
  // the first few described.
  static int64_t differences(const Shown& s,
                             const std::function<uint32_t(int64_t, int64_t)>& expected,
                             std::string* first) {
    int64_t count = 0;
    for (int64_t py = 0; py < s.height; ++py)
      for (int64_t px = 0; px < s.width; ++px) {
        const uint32_t want = expected(px, py), got = s.At(px, py);
        if (want == got) continue;
        if (++count <= 5 && first) {
          char text[96];
          std::snprintf(text, sizeof text, " (%d,%d) %06X for %06X", static_cast<int>(px),
                        static_cast<int>(py), got, want);
          *first += text;
        }
      }
    return count;
  }

  // Runs the applet on a display of the scale and expects each window
  // pixel to be what `expected` gives it (its colour at window x, y).
  void expectWindow(const std::string& text, const Scale& s,
                    const std::function<uint32_t(int64_t, int64_t)>& expected) {
    const Shown shown = run(text, [&](const Shown& v) {
      return v.width == s.scaledWidth && v.height == s.scaledHeight &&
             differences(v, expected, nullptr) == 0;
    });
    if (shown.pixels.empty()) return;
    ASSERT_EQ(shown.width, s.scaledWidth);
    ASSERT_EQ(shown.height, s.scaledHeight);
    std::string first;
    EXPECT_EQ(differences(shown, expected, &first), 0) << first;
  }

  static inline TestXServer* server_ = nullptr;
  Display* x_ = nullptr;
};

// A picture of a colour a pixel, shown whole and again in parts at their
// own places (a picture part and a brush part as layers, or drawn into
// the picture with layers off): every window pixel shows the picture
// pixel its display's scaling gives it, parts and all, so nothing seams.
TEST_F(ScaledWindow, BitmapsShowEachPixelOnTheWindowPixelsTheRuleGivesIt) {
  const Scale scales[] = {{2, 40, 32, 50, 40},  {2, 40, 32, 60, 48}, {2, 40, 32, 120, 96},
                          {2, 40, 32, 100, 56}, {1, 40, 32, 50, 40}, {1, 40, 32, 60, 48},
                          {1, 40, 32, 120, 96}, {2, 40, 32, 30, 24}};
  for (const Scale& scale : scales) {
    SCOPED_TRACE(scale.Name());
    const std::string text =
        scale.Head() + e2e::Call("createbrush", {"9", "40", "32"}) +
        e2e::Call("selectbrush", {"9"}) + patternPlots(40, 32) + e2e::Call("endselect", {}) +
        e2e::Call("brushtobgpic", {"9", "2"}) + e2e::Call("displaybgpic", {"2"}) +
        e2e::Call("displaybgpicpart", {"2", "21", "15", "11", "9"}) +
        e2e::Call("displaybrushpart", {"9", "13", "7", "13", "7", "17", "11"}) +
        e2e::Call("displaybrushpart", {"9", "1", "1", "1", "1", "38", "30"});
    auto expected = [&](int64_t px, int64_t py) {
      return patternAt(scale.Shows(px, false), scale.Shows(py, true));
    };
    expectWindow(text, scale, expected);
  }
}

// What is drawn over a grey picture, display rectangles in colours, each
// on the window rectangle the rule gives it (the last one listed that
// holds a pixel decides its colour).
struct Covered {
  int64_t x, y, w, h;
  uint32_t colour;
};

struct RectCase {
  const char* name;
  Scale scale;
  std::string drawing;
  std::vector<Covered> rects;
};

std::vector<RectCase> rectCases() {
  const std::string filled = e2e::Call("setfillstyle", {"1"});  // #FILLCOLOR
  auto bordered = [](int size, int x, int y) {
    return e2e::Call("createbrush", {"1", "20", "10", "#0xFF0000"}) +
           "GETGLOBAL 0, \"displaybrush\"\nLOADNUM 1, 1\nLOADCONST 2, #" + n(x) +
           "\nLOADCONST 3, #" + n(y) +
           "\nNEWTABLE 4, 0, 3\nSETTABLE 4, \"border\", #True\nSETTABLE 4, \"bordersize\", #" +
           n(size) + "\nSETTABLE 4, \"bordercolor\", #0x00FF00\nCALL 0, 5, 1\n";
  };
  std::vector<RectCase> cases;
  // Large boxes keep their corners.
  for (const Scale& s : {Scale{2, 320, 240, 640, 480}, Scale{2, 320, 240, 480, 360}}) {
    cases.push_back({"box of 223x221",
                     s,
                     filled + e2e::Call("box", {"0", "0", "223", "221", "#0xFF0000"}),
                     {{0, 0, 223, 221, RED}}});
    cases.push_back({"box of 200x204",
                     s,
                     filled + e2e::Call("box", {"10", "12", "200", "204", "#0xFF0000"}),
                     {{10, 12, 200, 204, RED}}});
  }
  // A brush layer's border covers the window pixels of the display pixels
  // round it: a pixel more on one side than the other at 1.5 and 1.25.
  for (const Scale& s :
       {Scale{2, 100, 80, 150, 120}, Scale{2, 100, 80, 125, 100}, Scale{2, 100, 80, 200, 160}}) {
    cases.push_back({"brush bordered by 1",
                     s,
                     bordered(1, 10, 10),
                     {{9, 9, 22, 12, GREEN}, {10, 10, 20, 10, RED}}});
    cases.push_back({"brush bordered by 3 at 11,13",
                     s,
                     bordered(3, 11, 13),
                     {{8, 10, 26, 16, GREEN}, {11, 13, 20, 10, RED}}});
  }
  return cases;
}

TEST_F(ScaledWindow, LayersCoverTheWindowRectanglesOfTheirDisplayRectangles) {
  for (const RectCase& c : rectCases()) {
    SCOPED_TRACE(std::string(c.name) + ", " + c.scale.Name());
    const Scale& s = c.scale;
    const std::string text =
        s.Head() + e2e::Call("createbgpic", {"5", n(s.width), n(s.height), "#0x404040"}) +
        e2e::Call("displaybgpic", {"5"}) + e2e::Call("enablelayers", {}) + c.drawing;
    std::vector<std::array<int64_t, 4>> windows;
    for (const Covered& r : c.rects) {
      std::array<int64_t, 4> w{};
      s.Window(r.x, r.y, r.w, r.h, w.data());
      windows.push_back(w);
    }
    auto expected = [&](int64_t px, int64_t py) {
      uint32_t colour = GREY;
      for (size_t i = 0; i < windows.size(); ++i)
        if (px >= windows[i][0] && px < windows[i][2] && py >= windows[i][1] && py < windows[i][3])
          colour = c.rects[i].colour;
      return colour;
    };
    expectWindow(text, s, expected);
  }
}

// A textured box at a display's scale: the texture lies on the display's
// pixels as at the picture's size (tiled from the box's corner), each
// window pixel showing the texture pixel of the display pixel it shows.
TEST_F(ScaledWindow, TexturesAreTiledOnTheDisplaysPixels) {
  // An 8x8 texture: its four left columns red, the rest blue.
  const std::string texture =
      e2e::Call("createbrush", {"1", "8", "8", "#0x0000FF"}) + e2e::Call("selectbrush", {"1"}) +
      e2e::Call("setfillstyle", {"1"}) +  // #FILLCOLOR
      e2e::Call("box", {"0", "0", "4", "8", "#0xFF0000"}) + e2e::Call("endselect", {});
  for (const Scale& s : {Scale{2, 100, 80, 100, 80}, Scale{2, 100, 80, 300, 240},
                         Scale{2, 100, 80, 150, 120}, Scale{2, 100, 80, 125, 100}}) {
    SCOPED_TRACE(s.Name());
    const std::string text = s.Head() + e2e::Call("createbgpic", {"5", "100", "80", "#0x404040"}) +
                             e2e::Call("displaybgpic", {"5"}) + e2e::Call("enablelayers", {}) +
                             texture + e2e::Call("setfillstyle", {"3", "1"}) +  // #FILLTEXTURE
                             e2e::Call("box", {"11", "10", "13", "10", "#0xFFFFFF"});
    int64_t box[4];
    s.Window(11, 10, 13, 10, box);
    auto expected = [&](int64_t px, int64_t py) {
      if (px < box[0] || px >= box[2] || py < box[1] || py >= box[3]) return GREY;
      const int64_t p = s.Shows(px, false);
      return (p - 11) % 8 < 4 ? RED : BLUE;
    };
    expectWindow(text, s, expected);
  }
}

// A brush moved across an autoscaled display with layers off is drawn at
// the display's scale all the way: where it ends the window shows it at
// its scaled size and place, as the whole picture scaled shows a brush
// there, and nothing of it is left where it passed.
TEST_F(ScaledWindow, MovesOnAnAutoscaledDisplayShowTheObjectAtTheScale) {
  for (const Scale& s : {Scale{1, 100, 50, 200, 100}, Scale{1, 100, 50, 150, 75}}) {
    SCOPED_TRACE(s.Name());
    const std::string text = s.Head() + e2e::Call("createbgpic", {"5", "100", "50", "#0x404040"}) +
                             e2e::Call("displaybgpic", {"5"}) +
                             e2e::Call("createbrush", {"1", "10", "10", "#0xFF0000"}) +
                             e2e::Call("movebrush", {"1", "0", "20", "75", "21", "4"});
    int64_t at[4];
    s.Window(75, 21, 10, 10, at);
    auto expected = [&](int64_t px, int64_t py) {
      return px >= at[0] && px < at[2] && py >= at[1] && py < at[3] ? RED : GREY;
    };
    expectWindow(text, s, expected);
  }
}

// The positions messages carry on a display that scales are the display's
// own, as MouseX and MouseY give them: the pointer at window 100, 60 on a
// display scaled by 2 is at 50, 30. A layer button's message gives its
// layer's place on the display.
TEST_F(ScaledWindow, MessagesGiveTheDisplaysCoordinates) {
  // InstallEventHandler({onmousemove = moved}) and a button on a brush
  // layer at 20, 10 of 30x20 whose onmousedown prints its message's place;
  // moved prints the message's x and y, then MouseX() and MouseY().
  const std::string handlers =
      e2e::Call("createbrush", {"1", "30", "20", "#0xFF0000"}) +
      e2e::Call("displaybrush", {"1", "20", "10"}) +
      "GETGLOBAL 0, \"installeventhandler\"\nNEWTABLE 1, 0, 2\nCLOSURE 2 moved\n"
      "SETTABLE 1, \"onmousemove\", 2\nCALL 0, 2, 1\n"
      "GETGLOBAL 0, \"makebutton\"\nLOADNUM 1, 1\nLOADNUM 2, 1  ; #LAYERBUTTON\nLOADNUM 3, 1\n"
      "LOADNUM 4, 0\nLOADNUM 5, 0\nNEWTABLE 6, 0, 2\nCLOSURE 7 pressed\n"
      "SETTABLE 6, \"onmousedown\", 7\nCALL 0, 7, 1\n";
  const std::string functions =
      ".function moved\n.params 1\nGETGLOBAL 1, \"debugprint\"\nLOADCONST 2, \"move\"\n"
      "GETTABLE 3, 0, \"x\"\nGETTABLE 4, 0, \"y\"\nGETGLOBAL 5, \"mousex\"\nCALL 5, 1, 2\n"
      "GETGLOBAL 6, \"mousey\"\nCALL 6, 1, 2\nCALL 1, 6, 1\nRETURN 0, 1, 0\n.end\n"
      ".function pressed\n.params 1\nGETGLOBAL 1, \"debugprint\"\nLOADCONST 2, \"button\"\n"
      "GETTABLE 3, 0, \"x\"\nGETTABLE 4, 0, \"y\"\nGETTABLE 5, 0, \"width\"\n"
      "GETTABLE 6, 0, \"height\"\nCALL 1, 6, 1\nRETURN 0, 1, 0\n.end\n";
  struct Case {
    Scale scale;
    int windowX, windowY;
    const char* moved;
  } cases[] = {
      {{2, 160, 120, 320, 240}, 100, 60, "move 50 30 50 30"},
      {{1, 160, 120, 320, 240}, 100, 60, "move 50 30 50 30"},
      {{2, 160, 120, 240, 180}, 100, 60, "move 66 40 66 40"},
      {{1, 160, 120, 240, 180}, 100, 60, "move 66 40 66 40"},
      {{2, 160, 120, 160, 120}, 100, 60, "move 100 60 100 60"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale.Name());
    const std::string text = c.scale.Head() + e2e::Call("enablelayers", {}) + handlers;
    e2e::TempDir dir;
    e2e::WriteFile(dir / "a.qma", e2e::Assemble(text + e2e::Call("debugprint", {"\"drawn\""}) +
                                                std::string(e2e::WAIT_LOOP) + functions));
    e2e::Child player(e2e::PLAYER, {"-quiet", "-debugdevice", "stdout", dir / "a.qma"},
                      server_->name(), dir.path());
    ASSERT_TRUE(e2e::WaitFor([&] {
      return e2e::ReadText(dir / ".stdout").find("drawn") != std::string::npos || player.Exited();
    }));
    const Window window = e2e::ShownWindow(x_, &player);
    ASSERT_NE(window, 0u);
    const std::string id = std::to_string(window);
    // The button's layer lies at 20, 10 of the display: the window pixel
    // of its middle, 35, 20.
    int64_t mid[4];
    c.scale.Window(35, 20, 1, 1, mid);
    server_->run({"xdotool", "mousemove", "--window", id, n(c.windowX), n(c.windowY)});
    e2e::WaitFor([&] { return e2e::ReadText(dir / ".stdout").find(c.moved) != std::string::npos; });
    server_->run({"xdotool", "mousemove", "--window", id, n(mid[0]), n(mid[1]), "click", "1"});
    e2e::WaitFor(
        [&] { return e2e::ReadText(dir / ".stdout").find("button") != std::string::npos; });
    kill(player.Pid(), SIGTERM);
    const e2e::RunResult r = player.Finish();
    EXPECT_NE(r.out.find(std::string(c.moved) + "\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("button 20 10 30 20\n"), std::string::npos) << r.out << r.err;
  }
}

// ClearScreen shows a colour where the display is: the window stays where
// the applet placed it.
TEST_F(ScaledWindow, ClearScreenLeavesTheWindowWhereItIs) {
  for (const Scale& s :
       {Scale{2, 200, 100, 200, 100}, Scale{2, 100, 50, 200, 100}, Scale{1, 100, 50, 200, 100}}) {
    SCOPED_TRACE(s.Name());
    const std::string text = s.Head() + e2e::Call("movedisplay", {"30", "40"}) +
                             e2e::Call("clearscreen", {"1", "#0xFF0000", "50"});  // #HSTRIPES2
    const Shown shown = run(text, [&](const Shown& v) {
      return v.width == 200 && v.At(0, 0) == RED && v.At(199, 99) == RED;
    });
    if (shown.pixels.empty()) continue;
    EXPECT_EQ(shown.x, 30);
    EXPECT_EQ(shown.y, 40);
    EXPECT_EQ(shown.At(100, 50), RED);
  }
}

}  // namespace
