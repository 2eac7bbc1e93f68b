// Shapes and lines on a window as a user draws them: the built `quillmere`
// program runs an applet that draws one kind of shape many times at
// places that move across its 640x480 display, on a private Xvfb server,
// in three ways: straight onto the plain window (no double buffering, no
// layers), into a 640x480 brush selected as output, and onto the window
// double-buffered with one Flip at the end. An applet that draws nothing
// gives the start-up. The runs take turns; each figure is the median
// processor time (user and system) of the whole process, less the
// start-up's, per shape. Targets: a shape on the plain window at most 3.0x
// the same shape into a brush (a line of text at most 2.0x), and at most
// 2.0x the same on the double-buffered window with its one Flip. A brush
// with an alpha channel drawn by DisplayBrush is measured the same way.
// The player is taken from QM_PLAYER, else from this benchmark's build
// tree.
#include <benchmark/benchmark.h>
// The X server helper reports through Google Test, whose headers must come
// before Xlib's macros (None).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/platform/xvfb.h"
#include "bench/player_process.h"

namespace {

constexpr int RUNS = 5;  // an odd count gives a true median

// One kind of drawing: how many the applet draws (enough that the
// cheapest way takes far longer than start-up varies), its fill style
// (#FILLNONE 0, #FILLCOLOR 1), what else it does once before the loop
// (#ANTIALIAS is 16; a vertex table in R(3)), and the call in the loop,
// made from R(4) with x in R(5), y in R(6) and the colour in R(20), each
// instruction a line.
struct Shape {
  const char* name;
  int count;
  int fill;
  const char* before;
  const char* call;
  const char* prepare = "";  // once, before the way's set-up
};

// clang-format off
const Shape SHAPES[] = {
    {"Box", 200000, 1, "",
     "GETGLOBAL 4, \"box\"\nLOADCONST 7, #32\nLOADCONST 8, #24\nMOVE 9, 20\nCALL 4, 6, 1\n"},
    {"Circle", 20000, 1, "",
     "GETGLOBAL 4, \"circle\"\nLOADCONST 7, #12\nMOVE 8, 20\nCALL 4, 5, 1\n"},
    {"Ellipse", 20000, 1, "",
     "GETGLOBAL 4, \"ellipse\"\nLOADCONST 7, #16\nLOADCONST 8, #10\nMOVE 9, 20\n"
     "CALL 4, 6, 1\n"},
    {"Arc", 20000, 1, "",
     "GETGLOBAL 4, \"arc\"\nLOADCONST 7, #16\nLOADCONST 8, #12\nLOADCONST 9, #30\n"
     "LOADCONST 10, #250\nMOVE 11, 20\nCALL 4, 8, 1\n"},
    {"Polygon", 20000, 1,
     "NEWTABLE 3, 0, 4\n"
     "SETTABLE 3, #0, #0\nSETTABLE 3, #1, #4\nSETTABLE 3, #2, #20\nSETTABLE 3, #3, #0\n"
     "SETTABLE 3, #4, #30\nSETTABLE 3, #5, #14\nSETTABLE 3, #6, #22\nSETTABLE 3, #7, #26\n"
     "SETTABLE 3, #8, #6\nSETTABLE 3, #9, #24\nSETTABLE 3, #10, #2\nSETTABLE 3, #11, #12\n",
     "GETGLOBAL 4, \"polygon\"\nMOVE 7, 3\nLOADCONST 8, #6\nMOVE 9, 20\nCALL 4, 6, 1\n"},
    {"outlined Box", 100000, 0, "",
     "GETGLOBAL 4, \"box\"\nLOADCONST 7, #32\nLOADCONST 8, #24\nMOVE 9, 20\nCALL 4, 6, 1\n"},
    {"anti-aliased Circle", 20000, 1,
     "GETGLOBAL 4, \"setformstyle\"\nLOADNUM 5, 16\nCALL 4, 2, 1\n",
     "GETGLOBAL 4, \"circle\"\nLOADCONST 7, #12\nMOVE 8, 20\nCALL 4, 5, 1\n"},
    {"Line", 50000, 0, "",
     "GETGLOBAL 4, \"line\"\nLOADCONST 7, #40\nADD 7, 5, 7\nLOADCONST 8, #30\nADD 8, 6, 8\n"
     "MOVE 9, 20\nCALL 4, 6, 1\n"},
    {"TextOut", 20000, 0,
     "GETGLOBAL 4, \"setfont\"\nLOADCONST 5, \":::default_sans\"\nLOADNUM 6, 14\nCALL 4, 3, 1\n"
     "GETGLOBAL 4, \"setfontstyle\"\nLOADNUM 5, 16\nCALL 4, 2, 1\n",
     "GETGLOBAL 4, \"textout\"\n"
     "LOADCONST 7, \"A line of text of fifty-four characters drawn by TextOut\"\nCALL 4, 4, 1\n"},
    {"Print", 20000, 0,
     "GETGLOBAL 4, \"setfont\"\nLOADCONST 5, \":::default_sans\"\nLOADNUM 6, 14\nCALL 4, 3, 1\n"
     "GETGLOBAL 4, \"setfontstyle\"\nLOADNUM 5, 16\nCALL 4, 2, 1\n",
     "GETGLOBAL 4, \"locate\"\nMOD 5, 5, #100\nCALL 4, 3, 1\nGETGLOBAL 4, \"print\"\n"
     "LOADCONST 5, \"A line of text of fifty-four characters drawn by Print.\"\nCALL 4, 2, 1\n"},
    // Brush 2: 64x64 with an alpha channel whose row r has alpha 4 r.
    {"DisplayBrush 64x64 with alpha", 20000, 0, "",
     "MOVE 7, 6\nMOVE 6, 5\nGETGLOBAL 4, \"displaybrush\"\nLOADNUM 5, 2\nCALL 4, 4, 1\n",
     "GETGLOBAL 4, \"createbrush\"\nLOADNUM 5, 2\nLOADCONST 6, #64\nLOADCONST 7, #64\n"
     "LOADCONST 8, #0x4080C0\nNEWTABLE 9, 0, 1\nSETTABLE 9, \"alphachannel\", #1\nCALL 4, 6, 1\n"
     "GETGLOBAL 4, \"setfillstyle\"\nLOADNUM 5, 1\nCALL 4, 2, 1\n"
     "GETGLOBAL 4, \"selectalphachannel\"\nLOADNUM 5, 2\nCALL 4, 2, 1\n"
     "LOADNUM 0, 0\nLOADCONST 1, #63\nLOADNUM 2, 1\nJUMP rowtest\nrow:\n"
     "GETGLOBAL 4, \"setalphaintensity\"\nMUL 5, 0, #4\nCALL 4, 2, 1\n"
     "GETGLOBAL 4, \"box\"\nLOADNUM 5, 0\nMOVE 6, 0\nLOADCONST 7, #64\nLOADNUM 8, 1\n"
     "LOADNUM 9, 0\nCALL 4, 6, 1\n"
     "rowtest:\nFORLOOP 0, row\nGETGLOBAL 4, \"endselect\"\nCALL 4, 1, 1\n"},
};
// clang-format on

enum Way { WINDOW, BRUSH, BUFFERED, NONE };

// The applet: the shape's preparation, the way's set-up, the shape's, its
// count of drawings at x = 7 i mod 600, y = 13 i mod 440 in colour
// 40503 i mod 2^24, the way's end, End(5).
std::string writeApplet(const Shape& shape, Way way) {
  std::string text = ".line 1\n";
  text += shape.prepare;
  if (way == BRUSH)
    text +=
        "GETGLOBAL 4, \"createbrush\"\nLOADNUM 5, 1\nLOADCONST 6, #640\nLOADCONST 7, #480\n"
        "CALL 4, 4, 1\nGETGLOBAL 4, \"selectbrush\"\nLOADNUM 5, 1\nCALL 4, 2, 1\n";
  if (way == BUFFERED) text += "GETGLOBAL 4, \"begindoublebuffer\"\nCALL 4, 1, 1\n";
  if (way != NONE) {
    text += "GETGLOBAL 4, \"setfillstyle\"\nLOADNUM 5, " + std::to_string(shape.fill) +
            "\nCALL 4, 2, 1\n";
    text += shape.before;
    text += "LOADNUM 0, 0\nLOADCONST 1, #" + std::to_string(shape.count - 1) +
            "\nLOADNUM 2, 1\nJUMP test\n"
            "body:\n"
            "MUL 5, 0, #7\nMOD 5, 5, #600\nMUL 6, 0, #13\nMOD 6, 6, #440\n"
            "MUL 20, 0, #40503\nBITAND 20, 20, #0xFFFFFF\n";
    text += shape.call;
    text += "test:\nFORLOOP 0, body\n";
  }
  if (way == BUFFERED) text += "GETGLOBAL 4, \"flip\"\nLOADNUM 5, 0\nCALL 4, 2, 1\n";
  text += "GETGLOBAL 4, \"end\"\nLOADNUM 5, 5\nCALL 4, 2, 1\nRETURN 0, 1, 0\n";
  std::string name = shape.name;
  std::replace(name.begin(), name.end(), ' ', '-');
  const std::string path = "/tmp/quillmere-windowshapes-" + name + "-" + std::to_string(way) + "-" +
                           std::to_string(getpid()) + ".qma";
  return benchplayer::WriteApplet(text, path);
}

// One shape (the argument indexes SHAPES): counters window_us, brush_us,
// buffered_us (per drawing after start-up) and the two ratios.
void BM_WindowShapes(benchmark::State& state) {
  const Shape& shape = SHAPES[state.range(0)];
  state.SetLabel(shape.name);
  const std::string player = benchplayer::PlayerPath();
  std::string applets[4];
  for (Way way : {WINDOW, BRUSH, BUFFERED, NONE}) {
    applets[way] = writeApplet(shape, way);
    if (applets[way].empty()) return state.SkipWithError("an applet did not assemble");
  }
  TestXServer server(24);
  if (!server.running()) return state.SkipWithError("Xvfb did not start");
  const std::string display = server.name();
  std::vector<double> cpu[4];
  for (auto _ : state) {
    for (int way = 0; way < 4; ++way) {
      const double t = benchplayer::RunPlayer(player, applets[way], display);
      if (t < 0)
        return state.SkipWithError(
            ("the player did not run " + applets[way] + ": " + player).c_str());
      cpu[way].push_back(t);
    }
  }
  for (const std::string& path : applets) std::remove(path.c_str());
  const double start = benchplayer::Median(cpu[NONE]);
  auto perShape = [&](Way way) {
    return std::max(benchplayer::Median(cpu[way]) - start, 0.001) * 1e3 / shape.count;
  };
  const double window = perShape(WINDOW), brush = perShape(BRUSH), buffered = perShape(BUFFERED);
  state.counters["window_us"] = window;
  state.counters["brush_us"] = brush;
  state.counters["buffered_us"] = buffered;
  state.counters["start_ms"] = start;
  state.counters["brush_ratio"] = window / brush;
  state.counters["buffered_ratio"] = window / buffered;
  std::printf(
      "%s x %d, processor time per drawing after start-up (%.1f ms), median of %zu runs:\n"
      "  plain window %.2f us, brush %.2f us (%.2fx), double-buffered with one Flip %.2f us "
      "(%.2fx)\n",
      shape.name, shape.count, start, cpu[NONE].size(), window, brush, window / brush, buffered,
      window / buffered);
}
BENCHMARK(BM_WindowShapes)
    ->DenseRange(0, static_cast<int>(std::size(SHAPES)) - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(RUNS);  // each iteration is one run of each applet

}  // namespace
