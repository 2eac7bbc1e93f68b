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

TEST(ScaledFX, EffectsOnALayerScaledDisplayEndWithinMemoryAndShowTheirPicture) {
  // The window opens centred at the display's own size and grows from
  // there to 640x480: the screen is large enough to show all of it.
  TestXServer server("2048x1536x24");
  if (!server.running()) GTEST_SKIP() << "Xvfb is not available";
  ASSERT_EQ(access(e2e::PLAYER.c_str(), X_OK), 0) << "build the quillmere program first";
  Display* x = XOpenDisplay(server.name().c_str());
  ASSERT_NE(x, nullptr);
  // A window that goes while it is read fails the read, not the test.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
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
  };
  cases.insert(cases.end(), commands.begin(), commands.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    e2e::WriteFile(dir / "a.qma", e2e::Assemble(applet(c.width, c.height, c.effect)));
    e2e::Child player(e2e::PLAYER, {"-quiet", "-debugdevice", "stdout", dir / "a.qma"},
                      server.name(), dir.path());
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
      continue;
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
    XTranslateCoordinates(x, window, root, 0, 0, &left, &top, &child);
    for (const Point& p : c.window) {
      std::vector<uint32_t> got = e2e::WindowRect(x, root, left + p.x, top + p.y, 1, 1);
      if (got.size() != 1u) {
        ADD_FAILURE() << "the window could not be read";
        break;
      }
      if (p.colour == NOT_RED)
        EXPECT_NE(got[0], RED) << p.x << "," << p.y;
      else
        EXPECT_EQ(got[0], p.colour) << p.x << "," << p.y;
    }
    if (c.anyDrawn) {
      std::vector<uint32_t> all = e2e::WindowRect(x, root, left, top, 640, 480);
      EXPECT_NE(std::count(all.begin(), all.end(), 0u), static_cast<std::ptrdiff_t>(all.size()));
    }
    signalPlayer(&player, SIGTERM);
    e2e::RunResult r = player.Finish();
    EXPECT_EQ(r.out, "shown\n") << r.err;
  }
  XCloseDisplay(x);
}

}  // namespace
