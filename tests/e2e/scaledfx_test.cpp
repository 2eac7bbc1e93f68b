// End-to-end runs of transition effects on a display that scales its
// layers: a display of 1x1 or 8x8 pixels shown at 640x480, where every
// picture an effect shows is drawn hundreds of times larger than the
// display's own pixels. Each run is the release player as a process on a
// private X server; the test watches its peak resident memory while the
// effect runs, then reads the window once the applet says the effect has
// ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <unistd.h>

#include "tests/e2e/player_run.h"
#include "tests/e2e/window_check.h"
#include "tests/platform/xvfb.h"

namespace {

constexpr uint32_t RED = 0xFF0000, GREEN = 0x00FF00, BLUE = 0x0000FF;
// What a player that shows a 640x480 window takes at most; drawn at the
// whole scaled size, one effect took gigabytes.
constexpr uint64_t MEMORY_CAP = uint64_t{256} << 20;

// The display of w x h pixels (the applet's own display size), shown at
// 640x480 by its layers, a red 32x24 brush made, then `effect`; "shown" is
// printed once it has ended and the run waits.
std::string applet(int w, int h, const std::string& effect) {
  return e2e::LayerScaledApplet(w, h) + e2e::Call("createbrush", {"1", "32", "24", "#0xFF0000"}) +
         effect + e2e::Call("debugprint", {"\"shown\""}) + e2e::WAIT_LOOP;
}

// The peak resident memory of a process, from its status file; 0 once it
// is gone.
uint64_t peakResident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// Signals the player while it runs (an ended one has no process left to
// signal).
void signalPlayer(e2e::Child* player, int sig) {
  if (player->Pid() > 0 && !player->Exited()) kill(player->Pid(), sig);
}

struct Point {
  int x, y;
  uint32_t colour;  // 0x1000000: any colour but red
};
constexpr uint32_t NOT_RED = 0x1000000;

struct Case {
  const char* name;
  int width, height;  // the display's own size
  std::string effect;
  std::vector<Point> window;  // what the window shows afterwards
  bool anyDrawn = false;      // some pixel of the window is not black (text)
};

// A brush over the whole 1x1 display shows red everywhere.
const std::vector<Point> ALL_RED = {{0, 0, RED}, {320, 240, RED}, {639, 479, RED}};

// The speed constant FASTSPEED.
const std::string FAST = "-2";

std::string brushFX(const std::string& effect) {
  return e2e::Call("displaybrushfx", {"1", "0", "0", effect, FAST});
}

// Every case: the effect of each renderer family as DisplayBrushFX, and
// each command that runs an effect.
std::vector<Case> allCases() {
  std::vector<Case> cases = {
      {"HSTRIPES4 beside a display made 1x1",
       8,
       8,
       e2e::Call("changedisplaysize", {"1", "1"}) +
           e2e::Call("displaybrushfx", {"1", "1", "2", "2"}),
       {}},
  };
  // One effect of each renderer family, as DisplayBrushFX.
  const std::pair<const char*, int> effects[] = {
      {"HSTRIPES4", 2},       {"VBLINDS8", 19},     {"VOPENCURTAIN", 24}, {"BARS", 28},
      {"QUARTERS", 29},       {"REVEALLEFT", 30},   {"HLINES", 36},       {"RECTCENTER", 38},
      {"RECTBACKCENTER", 88}, {"SCROLLLEFT", 47},   {"ZOOMCENTER", 61},   {"HFLOWTOP", 70},
      {"PUZZLE", 82},         {"DIAGONAL", 83},     {"ROLLTOP", 84},      {"CLOCKWIPE", 97},
      {"STAR", 98},           {"HSTRANGEPUSH", 99}, {"SPIRAL", 105},      {"SWISS", 106},
      {"QUADRECT", 107},      {"HSPLIT", 108},      {"UPNDOWN", 110},     {"SUN", 114},
      {"CROSSFADE", 115},     {"FADE", 116},        {"PIXELZOOM1", 132},  {"WATER1", 134},
      {"STRUDEL", 138},       {"DISSOLVE", 139}};
  for (const auto& [name, id] : effects)
    cases.push_back({name, 1, 1, brushFX(std::to_string(id)), ALL_RED});
  const std::string bgpic = e2e::Call("createbgpic", {"2", "32", "24", "#0x00FF00"});
  const std::string layer = e2e::Call("displaybrush", {"1", "0", "0"});
  const std::vector<Point> hidden = {{0, 0, NOT_RED}, {320, 240, NOT_RED}, {639, 479, NOT_RED}};
  const std::vector<Point> allGreen = {{0, 0, GREEN}, {320, 240, GREEN}, {639, 479, GREEN}};
  const std::vector<Case> commands = {
      {"a brush far past the 8x8 display's corner is cut where the window shows it",
       8,
       8,
       e2e::Call("displaybrushfx", {"1", "2", "3", "38", FAST}),
       {{159, 300, NOT_RED}, {300, 179, NOT_RED}, {160, 180, RED}, {639, 479, RED}}},
      {"a brush far beyond the display", 8, 8,
       e2e::Call("displaybrushfx", {"1", "2000000000", "-2000000000", "106", FAST}), hidden},
      {"DisplayTextObjectFX",
       8,
       8,
       e2e::Call("createtextobject", {"3", "\"Quillmere\""}) +
           e2e::Call("displaytextobjectfx", {"3", "0", "0", "83", FAST}),
       {},
       true},
      {"DisplayBGPicPartFX", 1, 1,
       bgpic + e2e::Call("displaybgpicpartfx", {"2", "0", "0", "16", "16", "38", FAST}), allGreen},
      {"ShowLayerFX", 1, 1,
       layer + e2e::Call("hidelayer", {"1"}) + e2e::Call("showlayerfx", {"1", "61", FAST}),
       ALL_RED},
      {"HideLayerFX", 1, 1, layer + e2e::Call("hidelayerfx", {"1", "97", FAST}), hidden},
      {"RemoveLayerFX", 1, 1, layer + e2e::Call("removelayerfx", {"1", "116", FAST}), hidden},
      {"UndoFX", 1, 1, layer + e2e::Call("undofx", {"3", "1", "72", FAST}), hidden},
      {"DisplayTransitionFX with a moving effect", 1, 1,
       bgpic + e2e::Call("displaytransitionfx", {"2", "78", FAST}), allGreen},
      {"DisplayTransitionFX with a turning effect", 1, 1,
       bgpic + e2e::Call("displaytransitionfx", {"2", "111", FAST}), allGreen},
      {"ClearScreen",
       1,
       1,
       e2e::Call("clearscreen", {"115", "#0x0000FF", FAST}),
       {{0, 0, BLUE}, {320, 240, BLUE}, {639, 479, BLUE}}},
      // The colour alone, not the old picture's layer over it.
      {"ClearScreen over a layer",
       1,
       1,
       layer + e2e::Call("clearscreen", {"30", "#0x0000FF", FAST}),
       {{0, 0, BLUE}, {320, 240, BLUE}, {639, 479, BLUE}}},
  };
  cases.insert(cases.end(), commands.begin(), commands.end());
  return cases;
}

// Runs one case in its own player on the server and checks the window.
void checkCase(Display* x, const TestXServer& server, const Case& c) {
  SCOPED_TRACE(c.name);
  e2e::TempDir dir;
  e2e::WriteFile(dir / "a.qma", e2e::Assemble(applet(c.width, c.height, c.effect)));
  e2e::Child player(e2e::PLAYER, {"-quiet", "-debugdevice", "stdout", dir / "a.qma"}, server.name(),
                    dir.path());
  uint64_t peak = 0;
  const bool shown = e2e::WaitFor(
      [&] {
        peak = std::max(peak, peakResident(player.Pid()));
        return e2e::ReadText(dir / ".stdout").find("shown") != std::string::npos ||
               peak > MEMORY_CAP || player.Exited();
      },
      std::chrono::seconds(60));
  peak = std::max(peak, peakResident(player.Pid()));
  EXPECT_LE(peak, MEMORY_CAP);
  const std::string out = e2e::ReadText(dir / ".stdout");
  if (!shown || peak > MEMORY_CAP || out.find("shown") == std::string::npos) {
    ADD_FAILURE() << "the effect did not end within its memory: " << out;
    signalPlayer(&player, SIGKILL);
    player.Finish();
    return;
  }
  Window window = e2e::ShownWindow(x, &player);
  ASSERT_NE(window, 0u);
  // The window opens at the display's own size and is then shown at
  // the scaled one.
  EXPECT_TRUE(e2e::WaitFor([&] {
    XWindowAttributes a{};
    return XGetWindowAttributes(x, window, &a) && a.width == 640 && a.height == 480;
  }));
  // Read through the screen, where the window lies.
  int left = 0, top = 0;
  Window child = 0;
  const Window root = DefaultRootWindow(x);
  // The window shows the picture at its new size (and place) a moment
  // after it has it: the points are read again until they show what
  // they should (a few seconds at most), then checked.
  std::vector<uint32_t> read;
  e2e::WaitFor(
      [&] {
        XTranslateCoordinates(x, window, root, 0, 0, &left, &top, &child);
        read.clear();
        bool shows = true;
        for (const Point& p : c.window) {
          std::vector<uint32_t> got = e2e::WindowRect(x, root, left + p.x, top + p.y, 1, 1);
          if (got.size() != 1u) return false;
          read.push_back(got[0]);
          shows = shows && (p.colour == NOT_RED ? got[0] != RED : got[0] == p.colour);
        }
        return shows;
      },
      std::chrono::seconds(5));
  if (read.size() != c.window.size()) ADD_FAILURE() << "the window could not be read";
  for (size_t i = 0; i < read.size(); ++i) {
    const Point& p = c.window[i];
    if (p.colour == NOT_RED)
      EXPECT_NE(read[i], RED) << p.x << "," << p.y;
    else
      EXPECT_EQ(read[i], p.colour) << p.x << "," << p.y;
  }
  if (c.anyDrawn) {
    std::vector<uint32_t> all = e2e::WindowRect(x, root, left, top, 640, 480);
    EXPECT_NE(std::count(all.begin(), all.end(), 0u), static_cast<std::ptrdiff_t>(all.size()));
  }
  signalPlayer(&player, SIGTERM);
  e2e::RunResult r = player.Finish();
  EXPECT_EQ(r.out, "shown\n") << r.err;
}

// The cases are shared out among a few tests, each with a server of its
// own, so that each stays short on a small machine.
constexpr int PARTS = 4;

class ScaledFXEffects : public ::testing::TestWithParam<int> {};

TEST_P(ScaledFXEffects, EndWithinMemoryOnALayerScaledDisplayAndShowTheirPicture) {
  // The window opens centred at the display's own size and grows from
  // there to 640x480: the screen is large enough to show all of it.
  TestXServer server("2048x1536x24");
  if (!server.running()) GTEST_SKIP() << "Xvfb is not available";
  ASSERT_EQ(access(e2e::PLAYER.c_str(), X_OK), 0) << "build the quillmere program first";
  Display* x = XOpenDisplay(server.name().c_str());
  ASSERT_NE(x, nullptr);
  // A window that goes while it is read fails the read, not the test.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const std::vector<Case> cases = allCases();
  for (size_t i = static_cast<size_t>(GetParam()); i < cases.size(); i += PARTS)
    checkCase(x, server, cases[i]);
  XCloseDisplay(x);
}

INSTANTIATE_TEST_SUITE_P(Part, ScaledFXEffects, ::testing::Range(0, PARTS));

// Where an effect leaves its object on a 320x240 display scaled by its
// layers by 2 (to 640x480) and by 1.5 (to 480x360). The display is a grid
// of cells of 40x30 display pixels; each cell gets one object shown at
// 12, 8 within it, the first of each kind without an effect, the others
// with one, and every cell must show its object just as the cell of the
// same object without an effect does. That one starts at x f, y f in the
// window and is 16 f x 12 f large, give or take a window pixel at its far
// edges. Layers are hidden with an effect and shown again, shown with an
// effect, and scrolled a second time.
namespace placed {

constexpr int CELL_W = 40, CELL_H = 30, COLUMNS = 8, AT_X = 12, AT_Y = 8;
constexpr int BRUSH_W = 16, BRUSH_H = 12;

std::string n(int v) { return std::to_string(v); }
int cellX(int cell) { return (cell % COLUMNS) * CELL_W + AT_X; }
int cellY(int cell) { return (cell / COLUMNS) * CELL_H + AT_Y; }

enum class Shows { RED, GREEN, TEXT };

// A speed that ends an effect in a few frames: a step in pixels for most
// of them, at most a quarter of the picture for the rectangles and the
// diagonal (a larger one is taken as 1), a step of levels for the fades,
// half the frames for WATER.
std::string speedOf(int id) {
  if (id >= 47 && id <= 54) return "40";
  if ((id >= 38 && id <= 46) || (id >= 88 && id <= 96) || id == 83) return "4";
  if (id == 115) return "120";
  if (id == 116 || id == 117) return "128";
  if (id >= 134 && id <= 137) return "5";
  if (id == 138) return FAST;
  return "8";
}

struct Cell {
  std::string name;
  std::string script;  // shows the cell's object
  Shows shows;
};

// The cells of the applet, in order: the plain objects, then layers (their
// numbers are known then: layer k is the k-th object shown).
std::vector<Cell> cells() {
  std::vector<Cell> out;
  out.push_back(
      {"DisplayBrush", e2e::Call("displaybrush", {"1", n(cellX(0)), n(cellY(0))}), Shows::RED});
  out.push_back({"DisplayBGPicPart",
                 e2e::Call("displaybgpicpart",
                           {"2", "0", "0", n(BRUSH_W), n(BRUSH_H), n(cellX(1)), n(cellY(1))}),
                 Shows::GREEN});
  out.push_back({"DisplayTextObject",
                 e2e::Call("displaytextobject", {"3", n(cellX(2)), n(cellY(2))}), Shows::TEXT});
  auto at = [&](int cell) { return std::vector<std::string>{n(cellX(cell)), n(cellY(cell))}; };
  auto brush = [&](int cell) {
    std::vector<std::string> a = at(cell);
    return e2e::Call("displaybrush", {"1", a[0], a[1]});
  };
  // Layer-effect cells: layer k shows in cell k - 1.
  struct LayerRun {
    const char* name;
    std::vector<std::pair<std::string, std::vector<std::string>>> calls;  // after the layer
  };
  const LayerRun layerRuns[] = {
      {"HideLayerFX SCROLLLEFT, ShowLayer",
       {{"hidelayerfx", {"47", speedOf(47)}}, {"showlayer", {}}}},
      {"HideLayerFX SCROLLLEFT, ShowLayer, twice",
       {{"hidelayerfx", {"47", speedOf(47)}},
        {"showlayer", {}},
        {"hidelayerfx", {"47", speedOf(47)}},
        {"showlayer", {}}}},
      {"HideLayerFX SCROLLNORTHEAST, ShowLayerFX SCROLLSOUTHWEST, HideLayerFX SCROLLTOP, ShowLayer",
       {{"hidelayerfx", {"51", speedOf(51)}},
        {"showlayerfx", {"53", speedOf(53)}},
        {"hidelayerfx", {"49", speedOf(49)}},
        {"showlayer", {}}}},
      {"HideLayer, ShowLayerFX SCROLLRIGHT",
       {{"hidelayer", {}}, {"showlayerfx", {"48", speedOf(48)}}}},
      {"HideLayer, ShowLayerFX SCROLLBOTTOM, again",
       {{"hidelayer", {}},
        {"showlayerfx", {"50", speedOf(50)}},
        {"hidelayer", {}},
        {"showlayerfx", {"50", speedOf(50)}}}},
      {"HideLayerFX RECTCENTER, ShowLayerFX ZOOMCENTER",
       {{"hidelayerfx", {"38", speedOf(38)}}, {"showlayerfx", {"61", speedOf(61)}}}},
      {"HideLayerFX HFLOWTOP, ShowLayerFX CROSSFADE",
       {{"hidelayerfx", {"70", speedOf(70)}}, {"showlayerfx", {"115", speedOf(115)}}}},
  };
  for (const LayerRun& run : layerRuns) {
    const int cell = static_cast<int>(out.size());
    std::string script = brush(cell);
    for (const auto& [command, args] : run.calls) {
      std::vector<std::string> withLayer = {n(cell + 1)};  // every cell so far is a layer
      withLayer.insert(withLayer.end(), args.begin(), args.end());
      script += e2e::Call(command, withLayer);
    }
    out.push_back({run.name, script, Shows::RED});
  }
  // Every scroll direction and one effect of every other family.
  const std::pair<const char*, int> effects[] = {{"SCROLLLEFT", 47},
                                                 {"SCROLLRIGHT", 48},
                                                 {"SCROLLTOP", 49},
                                                 {"SCROLLBOTTOM", 50},
                                                 {"SCROLLNORTHEAST", 51},
                                                 {"SCROLLSOUTHEAST", 52},
                                                 {"SCROLLSOUTHWEST", 53},
                                                 {"SCROLLNORTHWEST", 54},
                                                 {"HSTRIPES4", 2},
                                                 {"VBLINDS8", 19},
                                                 {"VOPENCURTAIN", 24},
                                                 {"BARS", 28},
                                                 {"QUARTERS", 29},
                                                 {"REVEALLEFT", 30},
                                                 {"HLINES", 36},
                                                 {"RECTCENTER", 38},
                                                 {"RECTSOUTHEAST", 42},
                                                 {"STRETCHLEFT", 55},
                                                 {"ZOOMCENTER", 61},
                                                 {"HFLOWBOTTOM", 71},
                                                 {"VFLOWRIGHT", 73},
                                                 {"PUSHLEFT", 78},
                                                 {"PUZZLE", 82},
                                                 {"DIAGONAL", 83},
                                                 {"ROLLTOP", 84},
                                                 {"WALLPAPERLEFT", 87},
                                                 {"RECTBACKCENTER", 88},
                                                 {"CLOCKWIPE", 97},
                                                 {"STAR", 98},
                                                 {"HSTRANGEPUSH", 99},
                                                 {"SPIRAL", 105},
                                                 {"SWISS", 106},
                                                 {"QUADRECT", 107},
                                                 {"HSPLIT", 108},
                                                 {"UPNDOWN", 110},
                                                 {"SUN", 114},
                                                 {"CROSSFADE", 115},
                                                 {"FADE", 116},
                                                 {"BLEND", 117},
                                                 {"PIXELZOOM1", 132},
                                                 {"WATER1", 134},
                                                 {"STRUDEL", 138},
                                                 {"DISSOLVE", 139}};
  for (const auto& [name, id] : effects) {
    const int cell = static_cast<int>(out.size());
    std::vector<std::string> a = at(cell);
    out.push_back({std::string("DisplayBrushFX ") + name,
                   e2e::Call("displaybrushfx", {"1", a[0], a[1], n(id), speedOf(id)}), Shows::RED});
  }
  for (int id : {49, 54, 38}) {
    const int cell = static_cast<int>(out.size());
    std::vector<std::string> a = at(cell);
    out.push_back({"DisplayBGPicPartFX " + n(id),
                   e2e::Call("displaybgpicpartfx", {"2", "0", "0", n(BRUSH_W), n(BRUSH_H), n(id),
                                                    speedOf(id), "-1", a[0], a[1]}),
                   Shows::GREEN});
  }
  for (int id : {48, 52, 83}) {
    const int cell = static_cast<int>(out.size());
    std::vector<std::string> a = at(cell);
    out.push_back({"DisplayTextObjectFX " + n(id),
                   e2e::Call("displaytextobjectfx", {"3", a[0], a[1], n(id), speedOf(id)}),
                   Shows::TEXT});
  }
  return out;
}

// The box (left, top, right, bottom, exclusive) of the pixels within a
// window rectangle that are not black, and of those that are the colour.
struct Box {
  int left = 1 << 20, top = 1 << 20, right = -1, bottom = -1, count = 0;
  void add(int x, int y) {
    left = std::min(left, x);
    top = std::min(top, y);
    right = std::max(right, x + 1);
    bottom = std::max(bottom, y + 1);
    count++;
  }
};

}  // namespace placed

TEST(ScaledFX, EveryEffectOnALayerScaledDisplayEndsWhereTheObjectShowsWithout) {
  using namespace placed;
  TestXServer server("1024x768x24");
  if (!server.running()) GTEST_SKIP() << "Xvfb is not available";
  ASSERT_EQ(access(e2e::PLAYER.c_str(), X_OK), 0) << "build the quillmere program first";
  Display* x = XOpenDisplay(server.name().c_str());
  ASSERT_NE(x, nullptr);
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const std::vector<Cell> all = cells();
  ASSERT_LE(all.size(), static_cast<size_t>(COLUMNS * 8));
  std::string body = e2e::Call("createbrush", {"1", n(BRUSH_W), n(BRUSH_H), "#0xFF0000"}) +
                     e2e::Call("createbgpic", {"2", "32", "24", "#0x00FF00"}) +
                     e2e::Call("createtextobject", {"3", "\"Qm\""});
  for (const Cell& c : all) body += c.script;
  const struct {
    int width, height;  // the window
  } scales[] = {{640, 480}, {480, 360}};
  for (const auto& sc : scales) {
    SCOPED_TRACE(testing::Message() << "shown at " << sc.width << "x" << sc.height);
    const double fx = sc.width / 320.0, fy = sc.height / 240.0;
    e2e::TempDir dir;
    e2e::WriteFile(dir / "a.qma",
                   e2e::Assemble(e2e::LayerScaledApplet(320, 240, sc.width, sc.height) + body +
                                 e2e::Call("debugprint", {"\"shown\""}) + e2e::WAIT_LOOP));
    e2e::Child player(e2e::PLAYER, {"-quiet", "-debugdevice", "stdout", dir / "a.qma"},
                      server.name(), dir.path());
    const bool shown = e2e::WaitFor(
        [&] {
          return e2e::ReadText(dir / ".stdout").find("shown") != std::string::npos ||
                 player.Exited();
        },
        std::chrono::seconds(90));
    Window window = shown ? e2e::ShownWindow(x, &player) : 0;
    std::vector<uint32_t> pixels;
    if (window != 0u) {
      EXPECT_TRUE(e2e::WaitFor([&] {
        XWindowAttributes a{};
        return XGetWindowAttributes(x, window, &a) && a.width == sc.width && a.height == sc.height;
      }));
      // The last effect's end reaches the window a moment after it ends:
      // read until two reads a moment apart agree (a few seconds at most).
      e2e::WaitFor(
          [&] {
            std::vector<uint32_t> before = e2e::WindowRect(x, window, 0, 0, sc.width, sc.height);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            pixels = e2e::WindowRect(x, window, 0, 0, sc.width, sc.height);
            return !pixels.empty() && pixels == before;
          },
          std::chrono::seconds(5));
    }
    signalPlayer(&player, SIGTERM);
    e2e::RunResult r = player.Finish();
    if (pixels.size() != static_cast<size_t>(sc.width) * sc.height) {
      ADD_FAILURE() << "the applet did not show its effects: " << r.out << r.err;
      continue;
    }
    EXPECT_EQ(r.out, "shown\n") << r.err;
    // Each cell's pixels: what is not black, and what is red or green.
    auto boxOf = [&](int cell, Shows shows) {
      Box box;
      const int x0 = static_cast<int>((cell % COLUMNS) * CELL_W * fx);
      const int y0 = static_cast<int>((cell / COLUMNS) * CELL_H * fy);
      const int x1 = static_cast<int>(((cell % COLUMNS) + 1) * CELL_W * fx);
      const int y1 = static_cast<int>(((cell / COLUMNS) + 1) * CELL_H * fy);
      for (int wy = y0; wy < y1; ++wy)
        for (int wx = x0; wx < x1; ++wx) {
          const uint32_t p = pixels[static_cast<size_t>(wy) * sc.width + wx];
          const bool counts = shows == Shows::RED     ? p == RED
                              : shows == Shows::GREEN ? p == GREEN
                                                      : p != 0;
          if (counts) box.add(wx - x0, wy - y0);
        }
      return box;
    };
    // The plain objects: red and green at the scaled place, whole.
    const int left = static_cast<int>(AT_X * fx), top = static_cast<int>(AT_Y * fy);
    const int right = static_cast<int>((AT_X + BRUSH_W) * fx);
    const int bottom = static_cast<int>((AT_Y + BRUSH_H) * fy);
    for (int cell : {0, 1}) {
      SCOPED_TRACE(all[cell].name);
      const Box b = boxOf(cell, all[cell].shows);
      EXPECT_EQ(b.left, left);
      EXPECT_EQ(b.top, top);
      EXPECT_NEAR(b.right, right, 1);
      EXPECT_NEAR(b.bottom, bottom, 1);
      EXPECT_EQ(b.count, (b.right - b.left) * (b.bottom - b.top));
    }
    EXPECT_GT(boxOf(2, Shows::TEXT).count, 0) << "the text object shows";
    // Every cell as its plain one; nothing else shows in the window.
    int objectPixels = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      const Cell& c = all[i];
      SCOPED_TRACE(c.name);
      const int cell = static_cast<int>(i);
      const Box got = boxOf(cell, c.shows), ink = boxOf(cell, Shows::TEXT);
      const Box want = boxOf(c.shows == Shows::RED ? 0 : c.shows == Shows::GREEN ? 1 : 2, c.shows);
      objectPixels += ink.count;
      EXPECT_EQ(std::vector<int>({got.left, got.top, got.right, got.bottom, got.count}),
                std::vector<int>({want.left, want.top, want.right, want.bottom, want.count}));
      EXPECT_EQ(ink.count, got.count) << "only the object's colour shows in its cell";
    }
    int lit = 0;
    for (uint32_t p : pixels) lit += p != 0;
    EXPECT_EQ(lit, objectPixels) << "pixels shown outside the cells of the objects";
  }
  XCloseDisplay(x);
}

}  // namespace
