// Shape, path and text-object layers on a window as a user makes them: the
// built `quillmere` program runs applets on its 640x480 display on a
// private Xvfb server, and each whole process's processor time (user and
// system) is measured, the runs taking turns, the least of each kept (the
// machine's other work only adds to a run's time).
//   - Building 10,000 layers of one kind spread over the window (a filled
//     Circle of radius 15, a 32x32 filled circle drawn with DrawPath)
//     against drawing 100,000 of them into a 640x480 brush with layers
//     off, each less its applet without the drawing (target: a layer at
//     most 5x the same drawing into a brush).
//   - 20,000 one-pixel moves (TranslateLayer) of the middle one of 100,000
//     such layers spread over the window, against the same moves of a
//     32x32 brush layer among 100,000 brush layers, each less the same
//     applet without the moves (target: at most 2x the brush layer's); and
//     1,000,000 moves of a layer alone in the left part of the window beside
//     100,000 in its right part against those beside 1,000 there (target:
//     at most 2x, a move costing what its own area costs).
//   - What each such layer adds to the process's largest resident size
//     beyond its 32x32 image of 4,096 bytes (target: at most 600 bytes).
//   - 10,000 and 40,000 layers of one text object shown by
//     DisplayTextObject (target: 40,000 at most 5x 10,000; linear is 4).
//   - Shapes far larger than the 640x480 display, each drawn 20 times (a
//     pixel further right each time) as layers against the same on a
//     plain window, the whole run's processor time (target: at most 3x):
//     outlined ellipses, boxes and arcs of a 4,001 x 65,535 box across the
//     display and wholly off it, an anti-aliased ellipse 2,000,001 pixels
//     wide and an anti-aliased box 20,000,000 wide across it; and what one
//     such layer adds to the largest resident size, against the display's
//     bitmap of 1,228,800 bytes (target: at most 2x).
// The player is taken from QM_PLAYER, else from this benchmark's build
// tree.
#include <benchmark/benchmark.h>
// The X server helper reports through Google Test, whose headers must come
// before Xlib's macros (None).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/platform/xvfb.h"
#include "bench/player_process.h"

namespace {

constexpr int RUNS = 5;
constexpr int BUILT = 10000;
constexpr int DRAWN = 100000;  // into the brush: enough to outweigh what start-up varies by
constexpr int CROWD = 100000;
constexpr int FEW = 1000;
constexpr int MOVES = 20000;
// A layer alone moves in a few microseconds: fifty times the moves, so that
// they outweigh what building the 100,000 beside it varies by.
constexpr int ALONE_MOVES = 1000000;
constexpr double IMAGE_BYTES = 32 * 32 * 4;

std::string num(int value) { return benchplayer::NumberConstant(value); }

// One kind of layer: its set-up (once) and the call that makes one at x in
// R(6) and y in R(7) (its command in R(5), its further arguments after
// them; the loop's counter in R(0), below the call, so no call touches it).
struct Kind {
  const char* name;
  const char* setup;
  const char* call;
};

// clang-format off
const char* const FILLED = "GETGLOBAL 5, \"setfillstyle\"\nLOADNUM 6, 1\nCALL 5, 2, 1\n";
const Kind KINDS[] = {
    {"filled Circle", FILLED,
     "GETGLOBAL 5, \"circle\"\nLOADNUM 8, 15\nLOADCONST 9, #0x40C020\nCALL 5, 5, 1\n"},
    {"filled DrawPath", FILLED,
     "GETGLOBAL 5, \"drawpath\"\nMOVE 8, 7\nMOVE 7, 6\nLOADNUM 6, 1\n"
     "LOADCONST 9, #0x40C020\nCALL 5, 5, 1\n"},
};
const char* const PATH_SETUP =
    "GETGLOBAL 5, \"startpath\"\nLOADNUM 6, 1\nCALL 5, 2, 1\n"
    "GETGLOBAL 5, \"addcircletopath\"\nLOADNUM 6, 1\nLOADNUM 7, 16\nLOADNUM 8, 16\n"
    "LOADNUM 9, 16\nCALL 5, 5, 1\n";
const Kind BRUSH_LAYERS{"32x32 brush",
    "GETGLOBAL 5, \"createbrush\"\nLOADNUM 6, 2\nLOADNUM 7, 32\nLOADNUM 8, 32\n"
    "LOADCONST 9, #0xC04020\nCALL 5, 5, 1\n",
    "GETGLOBAL 5, \"displaybrush\"\nMOVE 8, 7\nMOVE 7, 6\nLOADNUM 6, 2\nCALL 5, 4, 1\n"};
const Kind TEXT_OBJECT{"text object",
    "GETGLOBAL 5, \"createtextobject\"\nLOADNUM 6, 1\nLOADCONST 7, \"Layer line\"\nCALL 5, 3, 1\n",
    "GETGLOBAL 5, \"displaytextobject\"\nMOVE 8, 7\nMOVE 7, 6\nLOADNUM 6, 1\nCALL 5, 4, 1\n"};
// clang-format on

enum Target { LAYERS, BRUSH, ALONE };

// Layers on (or a 640x480 brush selected), the path, the kind's set-up,
// count calls at x = 13 i mod 608, y = 7 i mod 448, then `moves`
// TranslateLayer(count / 2 + 1, +1 or -1, 0), End(5). ALONE: one call at
// 100, 100 first, the count at x = 340 + 13 i mod 268, and the moves of
// that first layer.
std::string writeApplet(const std::string& name, const Kind& k, Target target, int count,
                        int moves) {
  std::string text = ".line 1\n";
  if (target == BRUSH)
    text +=
        "GETGLOBAL 5, \"createbrush\"\nLOADNUM 6, 1\nLOADCONST 7, #640\nLOADCONST 8, #480\n"
        "CALL 5, 4, 1\nGETGLOBAL 5, \"selectbrush\"\nLOADNUM 6, 1\nCALL 5, 2, 1\n";
  else
    text += "GETGLOBAL 5, \"enablelayers\"\nCALL 5, 1, 1\n";
  text += std::string(PATH_SETUP) + k.setup;
  if (target == ALONE) text += std::string("LOADNUM 6, 100\nLOADNUM 7, 100\n") + k.call;
  const std::string across = target == ALONE ? "#268\nADD 6, 6, #340" : "#608";
  if (count > 0)
    text += "LOADNUM 0, 0\nLOADCONST 1, " + num(count - 1) +
            "\nLOADNUM 2, 1\nJUMP t\nb:\nMUL 6, 0, #13\nMOD 6, 6, " + across +
            "\nMUL 7, 0, #7\nMOD 7, 7, #448\n" + k.call + "t:\nFORLOOP 0, b\n";
  if (moves > 0)
    text += "LOADNUM 0, 1\nLOADCONST 1, " + num(moves) +
            "\nLOADNUM 2, 1\nJUMP tm\nbm:\n"
            "GETGLOBAL 5, \"translatelayer\"\nLOADCONST 6, " +
            num(target == ALONE ? 1 : count / 2 + 1) +
            "\nMOD 7, 0, #2\nMUL 7, 7, #2\nSUB 7, 7, #1\nLOADNUM 8, 0\nCALL 5, 4, 1\n"
            "tm:\nFORLOOP 0, bm\n";
  text += "GETGLOBAL 5, \"end\"\nLOADNUM 6, 5\nCALL 5, 2, 1\nRETURN 0, 1, 0\n";
  std::string file = name;
  for (char& c : file)
    if (c == ' ' || c == ',') c = '-';
  return benchplayer::WriteApplet(text, "/tmp/quillmere-shapelayers-" + file + ".qma");
}

void BM_ShapeLayersBuiltAgainstBrush(benchmark::State& state) {
  const Kind& k = KINDS[state.range(0)];
  state.SetLabel(k.name);
  const std::string n = k.name;
  std::vector<long> kb;
  const std::vector<double> m = benchplayer::LeastTimes(
      state,
      {writeApplet(n + " layers 0", k, LAYERS, 0, 0),
       writeApplet(n + " layers", k, LAYERS, BUILT, 0), writeApplet(n + " brush 0", k, BRUSH, 0, 0),
       writeApplet(n + " brush", k, BRUSH, DRAWN, 0)},
      &kb);
  if (m.empty()) return;
  const double layers = std::max(m[1] - m[0], 0.001), brush = std::max(m[3] - m[2], 0.001);
  state.counters["layer_us"] = layers * 1e3 / BUILT;
  const double layer = layers * 1e3 / BUILT, drawn = brush * 1e3 / DRAWN;
  state.counters["brush_us"] = drawn;
  state.counters["cpu_ratio"] = layer / drawn;
  std::printf(
      "%s, processor time less the empty run's, least of %d runs:\n"
      "  %d as layers %.2f us each, %d into a brush %.2f us each (%.2fx, target <= 5.0)\n",
      k.name, RUNS, BUILT, layer, DRAWN, drawn, layer / drawn);
}
BENCHMARK(BM_ShapeLayersBuiltAgainstBrush)
    ->DenseRange(0, static_cast<int>(std::size(KINDS)) - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(RUNS);

void BM_ShapeLayerMoves(benchmark::State& state) {
  const Kind& k = KINDS[state.range(0)];
  state.SetLabel(k.name);
  const std::string n = k.name;
  std::vector<long> kb;
  const std::vector<double> m =
      benchplayer::LeastTimes(state,
                              {writeApplet(n + " crowd", k, LAYERS, CROWD, 0),
                               writeApplet(n + " crowd moves", k, LAYERS, CROWD, MOVES),
                               writeApplet("brush crowd", BRUSH_LAYERS, LAYERS, CROWD, 0),
                               writeApplet("brush crowd moves", BRUSH_LAYERS, LAYERS, CROWD, MOVES),
                               writeApplet(n + " alone many", k, ALONE, CROWD, 0),
                               writeApplet(n + " alone many moves", k, ALONE, CROWD, ALONE_MOVES),
                               writeApplet(n + " alone few", k, ALONE, FEW, 0),
                               writeApplet(n + " alone few moves", k, ALONE, FEW, ALONE_MOVES),
                               writeApplet("empty", BRUSH_LAYERS, LAYERS, 0, 0)},
                              &kb);
  if (m.empty()) return;
  const double crowd = std::max(m[1] - m[0], 0.001), brush = std::max(m[3] - m[2], 0.001),
               many = std::max(m[5] - m[4], 0.001), few = std::max(m[7] - m[6], 0.001);
  // What a layer adds to the largest resident size, beyond its image.
  const double beyond = static_cast<double>(kb[0] - kb[8]) * 1024 / CROWD - IMAGE_BYTES;
  state.counters["move_us"] = crowd * 1e3 / MOVES;
  state.counters["brush_move_us"] = brush * 1e3 / MOVES;
  state.counters["alone_move_us"] = many * 1e3 / ALONE_MOVES;
  state.counters["few_move_us"] = few * 1e3 / ALONE_MOVES;
  state.counters["brush_ratio"] = crowd / brush;
  state.counters["count_ratio"] = many / few;
  state.counters["bytes_beyond_image"] = beyond;
  std::printf(
      "%s, %d moves (alone %d), processor time less the same without them, least of %d "
      "runs:\n"
      "  among %d spread  %.2f us each; a brush layer's  %.2f us (%.2fx, target <= 2.0)\n"
      "  beside %d  %.2f us; beside %d  %.2f us (%.2fx, target <= 2.0)\n"
      "  resident size per layer beyond its image %.0f bytes (target <= 600)\n",
      k.name, MOVES, ALONE_MOVES, RUNS, CROWD, crowd * 1e3 / MOVES, brush * 1e3 / MOVES,
      crowd / brush, CROWD, many * 1e3 / ALONE_MOVES, FEW, few * 1e3 / ALONE_MOVES, many / few,
      beyond);
}
BENCHMARK(BM_ShapeLayerMoves)
    ->DenseRange(0, static_cast<int>(std::size(KINDS)) - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(RUNS);

void BM_TextObjectLayers40000Against10000(benchmark::State& state) {
  std::vector<long> kb;
  const std::vector<double> m =
      benchplayer::LeastTimes(state,
                              {writeApplet("text object 0", TEXT_OBJECT, LAYERS, 0, 0),
                               writeApplet("text object 10000", TEXT_OBJECT, LAYERS, 10000, 0),
                               writeApplet("text object 40000", TEXT_OBJECT, LAYERS, 40000, 0)},
                              &kb);
  if (m.empty()) return;
  const double t10 = std::max(m[1] - m[0], 0.001), t40 = std::max(m[2] - m[0], 0.001);
  state.counters["ms_10000"] = t10;
  state.counters["ms_40000"] = t40;
  state.counters["cpu_ratio"] = t40 / t10;
  std::printf(
      "text object layers, processor time less the empty run's, least of %d runs:\n"
      "  10,000  %.1f ms\n  40,000  %.1f ms (%.2fx, target <= 5.0)\n",
      RUNS, t10, t40, t40 / t10);
}
BENCHMARK(BM_TextObjectLayers40000Against10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(RUNS);

// A shape far larger than the display: its set-up and the call that draws
// it with x in R(6) (the loop's counter added to its x).
struct FarShape {
  const char* name;
  const char* setup;
  const char* call;
};
constexpr int FAR_DRAWN = 20;
constexpr double DISPLAY_BYTES = 640.0 * 480 * 4;

// clang-format off
const char* const ANTIALIASED_FILL =
    "GETGLOBAL 5, \"setformstyle\"\nLOADNUM 6, 16\nCALL 5, 2, 1\n"
    "GETGLOBAL 5, \"setfillstyle\"\nLOADNUM 6, 1\nCALL 5, 2, 1\n";
const FarShape FAR_SHAPES[] = {
    {"outlined Ellipse 4001x65535", "",
     "GETGLOBAL 5, \"ellipse\"\nADD 6, 6, #-1000\nLOADNUM 7, 20\nLOADCONST 8, #2000\n"
     "LOADCONST 9, #32767\nLOADCONST 10, #0xFFFFFF\nCALL 5, 6, 1\n"},
    {"outlined Box 4001x65535", "",
     "GETGLOBAL 5, \"box\"\nADD 6, 6, #-1000\nLOADNUM 7, 20\nLOADCONST 8, #4001\n"
     "LOADCONST 9, #65535\nLOADCONST 10, #0xFFFFFF\nCALL 5, 6, 1\n"},
    {"outlined Arc 4001x65535", "",
     "GETGLOBAL 5, \"arc\"\nADD 6, 6, #-1000\nLOADNUM 7, 20\nLOADCONST 8, #2000\n"
     "LOADCONST 9, #32767\nLOADCONST 10, #180\nLOADCONST 11, #300\n"
     "LOADCONST 12, #0xFFFFFF\nCALL 5, 8, 1\n"},
    {"outlined Ellipse 4001x65535 off the display", "",
     "GETGLOBAL 5, \"ellipse\"\nADD 6, 6, #5000\nLOADCONST 7, #5000\nLOADCONST 8, #2000\n"
     "LOADCONST 9, #32767\nLOADCONST 10, #0xFFFFFF\nCALL 5, 6, 1\n"},
    {"anti-aliased Ellipse 2000001x81", ANTIALIASED_FILL,
     "GETGLOBAL 5, \"ellipse\"\nADD 6, 6, #-999840\nLOADCONST 7, #150\n"
     "LOADCONST 8, #1000000\nLOADCONST 9, #40\nLOADCONST 10, #0xFFFFFF\nCALL 5, 6, 1\n"},
    {"anti-aliased Box 20000000 wide", ANTIALIASED_FILL,
     "GETGLOBAL 5, \"box\"\nADD 6, 6, #-10000000\nLOADCONST 7, #200\n"
     "LOADCONST 8, #20000000\nLOADCONST 9, #100\nLOADCONST 10, #0xFFFFFF\nCALL 5, 6, 1\n"},
};
// clang-format on

// Layers on when asked, the shape's set-up, `count` times the shape at
// x = i, End(5).
std::string writeFarApplet(const FarShape& f, bool layers, int count) {
  std::string text = ".line 1\n";
  if (layers) text += "GETGLOBAL 5, \"enablelayers\"\nCALL 5, 1, 1\n";
  text += f.setup;
  if (count > 0)
    text += "LOADNUM 0, 0\nLOADCONST 1, " + num(count - 1) +
            "\nLOADNUM 2, 1\nJUMP t\nb:\nMOVE 6, 0\n" + f.call + "t:\nFORLOOP 0, b\n";
  text += "GETGLOBAL 5, \"end\"\nLOADNUM 6, 5\nCALL 5, 2, 1\nRETURN 0, 1, 0\n";
  std::string file =
      std::string(f.name) + (layers ? " layers " : " window ") + std::to_string(count);
  for (char& c : file)
    if (c == ' ' || c == ',') c = '-';
  return benchplayer::WriteApplet(text, "/tmp/quillmere-farshapes-" + file + ".qma");
}

void BM_FarShapesLayersAgainstWindow(benchmark::State& state) {
  const FarShape& f = FAR_SHAPES[state.range(0)];
  state.SetLabel(f.name);
  std::vector<long> kb;
  const std::vector<double> m = benchplayer::LeastTimes(
      state,
      {writeFarApplet(f, true, FAR_DRAWN), writeFarApplet(f, false, FAR_DRAWN),
       writeFarApplet(f, true, 1), writeFarApplet(f, true, 0)},
      &kb);
  if (m.empty()) return;
  // What one layer adds to the largest resident size.
  const double bytes = static_cast<double>(std::max(kb[2] - kb[3], 0L)) * 1024;
  state.counters["layers_cpu_ms"] = m[0];
  state.counters["window_cpu_ms"] = m[1];
  state.counters["cpu_ratio"] = m[0] / std::max(m[1], 0.001);
  state.counters["layer_bytes"] = bytes;
  state.counters["memory_ratio"] = bytes / DISPLAY_BYTES;
  std::printf(
      "%s, %d drawn, processor time of the whole run, least of %d runs:\n"
      "  as layers %.1f ms, on a window %.1f ms (%.2fx, target <= 3.0)\n"
      "  one layer adds %.0f bytes to the largest resident size (%.2fx the display's bitmap, "
      "target <= 2.0)\n",
      f.name, FAR_DRAWN, RUNS, m[0], m[1], m[0] / std::max(m[1], 0.001), bytes,
      bytes / DISPLAY_BYTES);
}
BENCHMARK(BM_FarShapesLayersAgainstWindow)
    ->DenseRange(0, static_cast<int>(std::size(FAR_SHAPES)) - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(RUNS);

}  // namespace
