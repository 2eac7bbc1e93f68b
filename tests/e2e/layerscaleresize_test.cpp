// End-to-end runs of a display that scales its layers to a 640x480 window
// and is then given another size with ChangeDisplaySize: the window keeps
// its size and shows the display's new drawing stretched over all of it.
// Each run is the release player on a private X server; the test reads
// the window's pixels once the applet says it has drawn.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <unistd.h>

#include "tests/e2e/player_run.h"
#include "tests/e2e/window_check.h"
#include "tests/platform/xvfb.h"

namespace {

constexpr uint32_t RED = 0xFF0000, BLACK = 0x000000;

// Prints the display's width and height as GetAttribute reports them.
std::string printSize() {
  std::string text;
  for (const char* attribute : {"#0  ; #ATTRWIDTH", "#1  ; #ATTRHEIGHT"})
    text +=
        "GETGLOBAL 0, \"getattribute\"\n"
        "LOADCONST 1, #21  ; #DISPLAY\n"
        "LOADCONST 2, #1\n"
        "LOADCONST 3, " +
        std::string(attribute) +
        "\n"
        "CALL 0, 4, 2\n"
        "GETGLOBAL 2, \"debugprint\"\n"
        "MOVE 3, 0\n"
        "CALL 2, 2, 1\n";
  return text;
}

struct Point {
  int x, y;
  uint32_t colour;
};

struct Case {
  const char* name;
  int width, height;  // the display as the applet declares it
  std::string steps;  // after the display is scaled to 640x480 by its layers
  std::vector<Point> window;
  bool resized = false;  // then the window is made 800x600 from outside
};

// A red brush of w x h shown at the drawing's corner.
std::string redBrush(int id, int w, int h) {
  return e2e::Call("createbrush",
                   {std::to_string(id), std::to_string(w), std::to_string(h), "#0xFF0000"}) +
         e2e::Call("displaybrush", {std::to_string(id), "0", "0"});
}

// A drawing pixel at x covers the window from round(x·f) to round(x·f + f)
// less one, so a brush of half the drawing's width ends a little left of
// the window's middle.
const std::vector<Point> LEFT_HALF = {
    {0, 0, RED}, {200, 300, RED}, {340, 0, BLACK}, {639, 479, BLACK}};
const std::vector<Point> ALL_RED = {{0, 0, RED}, {320, 240, RED}, {500, 400, RED}};

TEST(LayerScaleResize, ChangeDisplaySizeKeepsTheWindowAndStretchesTheNewDrawingOverIt) {
  TestXServer server("1024x768x24");
  if (!server.running()) GTEST_SKIP() << "Xvfb is not available";
  ASSERT_EQ(access(e2e::PLAYER.c_str(), X_OK), 0) << "build the quillmere program first";
  Display* x = XOpenDisplay(server.name().c_str());
  ASSERT_NE(x, nullptr);
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const std::string layersOn = e2e::Call("enablelayers", {});
  const std::vector<Case> cases = {
      {"made smaller", 640, 480, e2e::Call("changedisplaysize", {"8", "8"}) + redBrush(1, 4, 8),
       LEFT_HALF},
      {"made smaller with layers on", 640, 480,
       layersOn + e2e::Call("changedisplaysize", {"8", "8"}) + redBrush(1, 4, 8), LEFT_HALF},
      {"made larger", 64, 48,
       e2e::Call("changedisplaysize", {"1280", "960"}) + redBrush(1, 640, 960), LEFT_HALF},
      {"made larger with layers on", 64, 48,
       layersOn + e2e::Call("changedisplaysize", {"1280", "960"}) + redBrush(1, 640, 960),
       LEFT_HALF},
      {"another aspect", 640, 480, e2e::Call("changedisplaysize", {"20", "5"}) + redBrush(1, 10, 5),
       LEFT_HALF},
      {"another aspect with layers on", 640, 480,
       layersOn + e2e::Call("changedisplaysize", {"20", "5"}) + redBrush(1, 10, 5), LEFT_HALF},
      {"sized twice", 640, 480,
       e2e::Call("changedisplaysize", {"8", "8"}) + e2e::Call("changedisplaysize", {"64", "48"}) +
           redBrush(1, 64, 48),
       ALL_RED},
      // A layer drawn before keeps its place in the drawing: 8x8 of 16x16
      // is the window's top left quarter.
      {"a layer drawn before",
       8,
       8,
       layersOn + redBrush(1, 8, 8) + e2e::Call("changedisplaysize", {"16", "16"}),
       {{0, 0, RED}, {250, 200, RED}, {340, 0, BLACK}, {0, 260, BLACK}, {639, 479, BLACK}}},
      {"a layer drawn before, sized back", 8, 8,
       layersOn + redBrush(1, 8, 8) + e2e::Call("changedisplaysize", {"16", "16"}) +
           e2e::Call("changedisplaysize", {"8", "8"}),
       ALL_RED},
      {"a window made larger",
       8,
       8,
       layersOn + e2e::Call("changedisplaysize", {"16", "16"}) + redBrush(1, 8, 8),
       {{0, 0, RED}, {250, 200, RED}, {340, 0, BLACK}, {0, 260, BLACK}, {639, 479, BLACK}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    const std::string text = e2e::LayerScaledApplet(c.width, c.height) + c.steps + printSize() +
                             e2e::Call("debugprint", {"\"drawn\""}) + e2e::WAIT_LOOP;
    e2e::WriteFile(dir / "a.qma", e2e::Assemble(text));
    e2e::Child player(e2e::PLAYER, {"-quiet", "-debugdevice", "stdout", dir / "a.qma"},
                      server.name(), dir.path());
    const bool drawn = e2e::WaitFor([&] {
      return e2e::ReadText(dir / ".stdout").find("drawn") != std::string::npos || player.Exited();
    });
    Window window = e2e::ShownWindow(x, &player);
    if (!drawn || window == 0u) {
      ADD_FAILURE() << "the applet did not draw: " << e2e::ReadText(dir / ".stdout");
      if (!player.Exited()) kill(player.Pid(), SIGKILL);
      player.Finish();
      continue;
    }
    XWindowAttributes a{};
    EXPECT_TRUE(e2e::WaitFor(
        [&] { return XGetWindowAttributes(x, window, &a) && a.width == 640 && a.height == 480; }));
    int left = 0, top = 0;
    Window child = 0;
    XTranslateCoordinates(x, window, DefaultRootWindow(x), 0, 0, &left, &top, &child);
    // The window that grew from the display's own size is centred for
    // its new size, as it was for the old one.
    EXPECT_EQ(left, (1024 - 640) / 2);
    EXPECT_EQ(top, (768 - 480) / 2);
    for (const Point& p : c.window) {
      // Drawn after the last output, the window may need a moment.
      uint32_t got = 0xFFFFFFFF;
      e2e::WaitFor(
          [&] {
            std::vector<uint32_t> px = e2e::WindowRect(x, window, p.x, p.y, 1, 1);
            got = px.size() == 1u ? px[0] : 0xFFFFFFFF;
            return got == p.colour;
          },
          std::chrono::seconds(3));
      EXPECT_EQ(got, p.colour) << p.x << "," << p.y;
    }
    // The window made larger from outside: the drawing keeps its size and
    // is shown at the window's.
    if (c.resized) {
      XResizeWindow(x, window, 800, 600);
      XSync(x, False);
      for (const Point& p : c.window) {
        const int px = p.x * 800 / 640, py = p.y * 600 / 480;
        uint32_t got = 0xFFFFFFFF;
        e2e::WaitFor(
            [&] {
              std::vector<uint32_t> read = e2e::WindowRect(x, window, px, py, 1, 1);
              got = read.size() == 1u ? read[0] : 0xFFFFFFFF;
              return got == p.colour;
            },
            std::chrono::seconds(3));
        EXPECT_EQ(got, p.colour) << "resized " << px << "," << py;
      }
    }
    kill(player.Pid(), SIGTERM);
    e2e::RunResult r = player.Finish();
    // The window keeps its size: scripts see the window's size, as on a
    // display declared at the small size.
    EXPECT_EQ(r.out, "640\n480\ndrawn\n") << r.err;
  }
  XCloseDisplay(x);
}

}  // namespace
