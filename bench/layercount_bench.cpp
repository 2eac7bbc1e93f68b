// Many layers on a window as a user makes them: the built `quillmere`
// program runs applets on its 640x480 display with layers on, on a private
// Xvfb server, and each whole process's processor time (user and system)
// is measured, the runs taking turns, the least of each kept (the
// machine's other work only adds to a run's time).
//   - The brush and text rows again on a display that scales its layers by
//     2 (same targets; a layer of a shared brush adds under 600 bytes
//     beside the one image of the brush at the window's size).
//   - Building 4,000 and 16,000 8x8 Box layers spread over the window
//     (target: 16,000 at most 5x the time of 4,000; linear is 4).
//   - 1,000,000 one-pixel moves (TranslateLayer) of the 100th of 200 layers
//     and of 20,000 layers, the 200 in the left part of the window and the
//     others in the right part: the moves' time is the run's time less
//     that of the same applet without the moves, enough of them that they
//     outweigh what building 20,000 layers varies by (target: the moves among
//     20,000 layers at most 2x the time of those among 200, a move costing
//     what its own area costs).
//   - Building 10,000, 40,000 and 100,000 layers of one kind spread over
//     the window, each put on top as it is made: 32x32 brushes shown with
//     DisplayBrush, short text lines with TextOut, anti-aliased circles
//     (target: 40,000 at most 5x the time of 10,000, 100,000 at most 12x;
//     linear is 4 and 10), and what each layer adds to the process's
//     largest resident size (target for a layer of a shared brush: under
//     600 bytes).
//   - Layers by name: 10,000 4x4 Box layers made, each named as it is made
//     (SetLayerName), each read by its name (GetAttribute(#LAYER, name,
//     #ATTRXPOS)) and removed by its name in a scrambled order, against
//     the same for 1,000 (made ten times over in one run, a tenth of its
//     time counted), each run's time less that of the run without them,
//     which makes and removes 1,000 unnamed layers first as every run does
//     (target: at most 15x; linear is 10), and 100,000 of them against
//     10,000 (shown: linear is 10).
//   - Objects changed and freed among many layers: FlipBrush of a brush,
//     and a brush, a text object, a background picture and an anim made
//     and freed, 100,000 times each, with 20,000 Box layers that show none
//     of them against with no layers; the objects' time is each run's less
//     that of the same applet without them (target: at most 2x).
//   - Layers removed at random positions (RemoveLayer of a position picked
//     from those left): 102,400 against 10,240 layers of one 8x8 brush,
//     placed below the window 16 pixels apart, so that each removal
//     shows nothing again and costs what the stack's bookkeeping costs
//     (the 10,240 ten times over in one run, a tenth counted); the
//     removals' time is the run's less that of the same stacks emptied at
//     once by RemoveLayers (target: at most 12x; linear is 10).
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

constexpr int PAIRS = 7;
constexpr int MOVES = 1000000;
constexpr int KIND_RUNS = 7;

std::string num(int value) { return benchplayer::NumberConstant(value); }

// A loop of count Box(left + (i * 13) % across, (i * 7) % 472, 8, 8,
// (i * 997) % 2^24) for i from 1, its labels named by tag.
std::string boxLoop(const std::string& tag, int count, int left, int across) {
  if (count <= 0) return "";
  return "LOADNUM 10, 1\nLOADCONST 11, " + num(count) + "\nLOADNUM 12, 1\nJUMP t" + tag + "\n" +
         "b" + tag + ":\nGETGLOBAL 0, \"box\"\nMUL 1, 10, #13\nMOD 1, 1, " + num(across) +
         "\nADD 1, 1, " + num(left) +
         "\nMUL 2, 10, #7\nMOD 2, 2, #472\nLOADNUM 3, 8\nLOADNUM 4, 8\n"
         "MUL 5, 10, #997\nMOD 5, 5, #16777216\nCALL 0, 6, 1\n"
         "t" +
         tag + ":\nFORLOOP 10, b" + tag + "\n";
}

// EnableLayers, the boxes (first `near` of them in the left 320 pixels,
// the rest in the right 240, or all over the window when near is the
// whole count), then `moves` TranslateLayer(100, +1 or -1, 0), End(5).
std::string writeApplet(const std::string& name, int near, int far, int moves) {
  std::string text = ".line 1\nGETGLOBAL 0, \"enablelayers\"\nCALL 0, 1, 1\n";
  if (far == 0 && moves == 0)
    text += boxLoop("a", near, 0, 632);
  else
    text += boxLoop("a", near, 0, 312) + boxLoop("b", far, 400, 232);
  if (moves > 0)
    text += "LOADNUM 10, 1\nLOADCONST 11, " + num(moves) +
            "\nLOADNUM 12, 1\nJUMP tm\n"
            "bm:\nGETGLOBAL 0, \"translatelayer\"\nLOADNUM 1, 100\nMOD 2, 10, #2\n"
            "MUL 2, 2, #2\nSUB 2, 2, #1\nLOADNUM 3, 0\nCALL 0, 4, 1\n"
            "tm:\nFORLOOP 10, bm\n";
  text += "GETGLOBAL 0, \"end\"\nLOADNUM 1, 5\nCALL 0, 2, 1\nRETURN 0, 1, 0\n";
  const std::string path = "/tmp/quillmere-layercount-" + name + ".qma";
  return benchplayer::WriteApplet(text, path);
}

// EnableLayers, the set-up lines, then count times the call (its command
// in R(5), x and y in R(6) and R(7), its further arguments after them;
// the loop's counter i in R(0), below the call so that no call touches
// it), End(5).
std::string kindApplet(const std::string& name, const std::string& setup, const std::string& call,
                       int count) {
  std::string text = ".line 1\nGETGLOBAL 5, \"enablelayers\"\nCALL 5, 1, 1\n" + setup +
                     "LOADNUM 0, 0\nLOADCONST 1, " + num(count) +
                     "\nLOADNUM 2, 1\nJUMP t\nb:\n"
                     "MUL 6, 0, #13\nMOD 6, 6, #608\nMUL 7, 0, #7\nMOD 7, 7, #448\n" +
                     call + "t:\nFORLOOP 0, b\n" +
                     "GETGLOBAL 5, \"end\"\nLOADNUM 6, 5\nCALL 5, 2, 1\nRETURN 0, 1, 0\n";
  return benchplayer::WriteApplet(text, "/tmp/quillmere-layercount-" + name + ".qma");
}

struct LayerKindRun {
  const char* name;
  const char* setup;
  const char* call;
};
const LayerKindRun KINDS[] = {
    {"32x32 brush",
     "GETGLOBAL 5, \"createbrush\"\nLOADNUM 6, 1\nLOADNUM 7, 32\nLOADNUM 8, 32\n"
     "LOADCONST 9, #0xC04020\nCALL 5, 5, 1\n",
     "GETGLOBAL 5, \"displaybrush\"\nMOVE 8, 7\nMOVE 7, 6\nLOADNUM 6, 1\nCALL 5, 4, 1\n"},
    {"text",
     "GETGLOBAL 5, \"setfont\"\nLOADCONST 6, \":::default_sans\"\nLOADNUM 7, 14\nCALL 5, 3, 1\n"
     "GETGLOBAL 5, \"setfontstyle\"\nLOADNUM 6, 16\nCALL 5, 2, 1\n",
     "GETGLOBAL 5, \"textout\"\nLOADCONST 8, \"Layer line\"\nCALL 5, 4, 1\n"},
    {"circle",
     "GETGLOBAL 5, \"setfillstyle\"\nLOADNUM 6, 1\nCALL 5, 2, 1\n"
     "GETGLOBAL 5, \"setformstyle\"\nLOADNUM 6, 16\nCALL 5, 2, 1\n",
     "GETGLOBAL 5, \"circle\"\nLOADNUM 8, 8\nLOADCONST 9, #0x40C020\nCALL 5, 5, 1\n"},
};

// Builds 0, 10,000, 40,000 and 100,000 layers of one kind with the applets
// the writer makes, and reports the layers' share of the processor time
// (the run less the player's start and end) and of the resident size.
void layersOfAKindBuilt(benchmark::State& state, const LayerKindRun& k,
                        std::string (*applet)(const std::string&, const std::string&,
                                              const std::string&, int)) {
  state.SetLabel(k.name);
  std::string name = k.name;
  for (char& c : name)
    if (c == ' ' || c == ',') c = '-';
  std::vector<long> kb;
  const std::vector<double> m = benchplayer::LeastTimes(
      state,
      {applet(name + "0", k.setup, k.call, 0), applet(name + "10000", k.setup, k.call, 10000),
       applet(name + "40000", k.setup, k.call, 40000),
       applet(name + "100000", k.setup, k.call, 100000)},
      &kb);
  if (m.empty()) return;
  // What a layer adds to the process's largest resident size.
  const double bytesPerLayer = static_cast<double>(kb[3] - kb[0]) * 1024 / 100000;
  state.counters["bytes_per_layer"] = bytesPerLayer;
  const double t10 = std::max(m[1] - m[0], 0.001), t40 = std::max(m[2] - m[0], 0.001),
               t100 = std::max(m[3] - m[0], 0.001);
  state.counters["ms_10000"] = t10;
  state.counters["ms_40000"] = t40;
  state.counters["ms_100000"] = t100;
  state.counters["ratio_40000"] = t40 / t10;
  state.counters["ratio_100000"] = t100 / t10;
  std::printf(
      "%s layers built, processor time less the empty run's, least of %d runs:\n"
      "  10,000   %.1f ms\n  40,000   %.1f ms (%.2fx, target <= 5.0)\n"
      "  100,000  %.1f ms (%.2fx, target <= 12.0)\n"
      "  resident size per layer %.0f bytes\n",
      k.name, KIND_RUNS, t10, t40, t40 / t10, t100, t100 / t10, bytesPerLayer);
}

void BM_LayersOfEachKindBuilt(benchmark::State& state) {
  layersOfAKindBuilt(state, KINDS[state.range(0)], kindApplet);
}
BENCHMARK(BM_LayersOfEachKindBuilt)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(KIND_RUNS);

// The same on a 320x240 display that scales its layers by 2 to a 640x480
// window (SetDisplayAttributes scalemode 2): each layer is shown at the
// window's size, the layers of one brush sharing its image there. The
// positions lie within the smaller display.
std::string scaledKindApplet(const std::string& name, const std::string& setup,
                             const std::string& call, int count) {
  std::string text =
      ".applet section 3 be16:320 be16:240\n.line 1\n"
      "GETGLOBAL 5, \"setdisplayattributes\"\nNEWTABLE 6, 0, 3\n"
      "SETTABLE 6, \"scalemode\", #2\nSETTABLE 6, \"scalewidth\", #640\n"
      "SETTABLE 6, \"scaleheight\", #480\nCALL 5, 2, 1\n"
      "GETGLOBAL 5, \"enablelayers\"\nCALL 5, 1, 1\n" +
      setup + "LOADNUM 0, 0\nLOADCONST 1, " + num(count) +
      "\nLOADNUM 2, 1\nJUMP t\nb:\n"
      "MUL 6, 0, #13\nMOD 6, 6, #288\nMUL 7, 0, #7\nMOD 7, 7, #208\n" +
      call + "t:\nFORLOOP 0, b\n" +
      "GETGLOBAL 5, \"end\"\nLOADNUM 6, 5\nCALL 5, 2, 1\nRETURN 0, 1, 0\n";
  return benchplayer::WriteApplet(text, "/tmp/quillmere-layercount-scaled-" + name + ".qma");
}

// The brush and text rows of KINDS on the scaled display.
const LayerKindRun SCALED_KINDS[] = {
    {"scaled 2x, 32x32 brush", KINDS[0].setup, KINDS[0].call},
    {"scaled 2x, text", KINDS[1].setup, KINDS[1].call},
};

void BM_ScaledLayersOfEachKindBuilt(benchmark::State& state) {
  layersOfAKindBuilt(state, SCALED_KINDS[state.range(0)], scaledKindApplet);
}
BENCHMARK(BM_ScaledLayersOfEachKindBuilt)
    ->DenseRange(0, 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(KIND_RUNS);

// Runs the applets of a small and a large case in turn, each case as a
// run without the work and one with it, and keeps each case's work (the
// run's least time less that of the run without it, the small case's
// divided by the rounds its applets make of it) under the keys, and
// the large case's over the small one's as cpu_ratio; false when a run
// failed.
bool workTimes(benchmark::State& state, const std::vector<std::string>& applets,
               const char* smallKey, const char* largeKey, double* small, double* large,
               int smallRounds = 1) {
  const std::vector<double> m = benchplayer::LeastTimes(state, applets);
  if (m.empty()) return false;
  *small = std::max((m[1] - m[0]) / smallRounds, 0.001);
  *large = std::max(m[3] - m[2], 0.001);
  state.counters[smallKey] = *small;
  state.counters[largeKey] = *large;
  state.counters["cpu_ratio"] = *large / *small;
  return true;
}

void BM_BoxLayersBuilt16000Against4000(benchmark::State& state) {
  const std::vector<double> m = benchplayer::LeastTimes(
      state, {writeApplet("build4000", 4000, 0, 0), writeApplet("build16000", 16000, 0, 0)});
  if (m.empty()) return;
  state.counters["ms_4000"] = m[0];
  state.counters["ms_16000"] = m[1];
  state.counters["cpu_ratio"] = m[1] / m[0];
  std::printf(
      "Box layers built, processor time, least of %d alternating runs:\n"
      "  4,000   %.1f ms\n  16,000  %.1f ms\n  ratio %.2f (target <= 5.0)\n",
      PAIRS, m[0], m[1], m[1] / m[0]);
}
BENCHMARK(BM_BoxLayersBuilt16000Against4000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(PAIRS);

void BM_LayerMoves20000Against200(benchmark::State& state) {
  double few = 0, many = 0;
  if (!workTimes(
          state,
          {writeApplet("stack200", 200, 0, 0), writeApplet("moves200", 200, 0, MOVES),
           writeApplet("stack20000", 200, 19800, 0), writeApplet("moves20000", 200, 19800, MOVES)},
          "moves_ms_200", "moves_ms_20000", &few, &many))
    return;
  std::printf(
      "%d layer moves, processor time less that of the same stack without them,\n"
      "least of %d alternating runs:\n  among 200     %.1f ms\n"
      "  among 20,000  %.1f ms\n  ratio %.2f (target <= 2.0)\n",
      MOVES, PAIRS, few, many, many / few);
}
BENCHMARK(BM_LayerMoves20000Against200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(PAIRS);

// ---- Layers by name, objects among layers, removal by position ----

// A loop of the body count times, R(r) going from 1 to count, its labels
// named by tag; R(r + 1) and R(r + 2) hold its end and step. Calls lie
// above the loops' registers (a call may overwrite what lies above it).
std::string counted(const std::string& tag, int count, const std::string& body, int r = 0) {
  const std::string a = std::to_string(r);
  return "LOADNUM " + a + ", 0\nLOADCONST " + std::to_string(r + 1) + ", " + num(count) +
         "\nLOADNUM " + std::to_string(r + 2) + ", 1\nJUMP t" + tag + "\nb" + tag + ":\n" + body +
         "t" + tag + ":\nFORLOOP " + a + ", b" + tag + "\n";
}

// The name "n<k>" of the number in R(from) into R(to); R(to + 1) is used.
std::string nameOf(int from, int to) {
  return "LOADCONST " + std::to_string(to) + ", \"n\"\nMOVE " + std::to_string(to + 1) + ", " +
         std::to_string(from) + "\nCONCAT " + std::to_string(to) + ", " + std::to_string(to) +
         ", " + std::to_string(to + 1) + "\n";
}

const char* const END = "GETGLOBAL 5, \"end\"\nLOADNUM 6, 5\nCALL 5, 2, 1\nRETURN 0, 1, 0\n";

// A 4x4 Box layer at a place spread over the window by R(3).
const char* const SMALL_BOX =
    "GETGLOBAL 6, \"box\"\nMUL 7, 3, #13\nMOD 7, 7, #636\nMUL 8, 3, #7\nMOD 8, 8, #476\n"
    "LOADNUM 9, 4\nLOADNUM 10, 4\nLOADCONST 11, #0xC04020\nCALL 6, 6, 1\n";

// EnableLayers; 1,000 4x4 Box layers made and removed (RemoveLayers), so
// that what the first layers of a run cost is in every run; then count
// 4x4 Box layers spread over the window, each named n<i> (i from 1) as it
// is made (SetLayerName), each read by its name (GetAttribute(#LAYER,
// name, #ATTRXPOS)), each removed by its name, the names taken in a
// scrambled order ((i * 7919) mod count + 1), all of it `rounds` times
// (each round ends with no layer). End(5).
std::string namedApplet(const std::string& name, int count, int rounds = 1) {
  std::string text = ".line 1\nGETGLOBAL 5, \"enablelayers\"\nCALL 5, 1, 1\n" +
                     counted("w", 1000, SMALL_BOX, 3) +
                     "GETGLOBAL 5, \"removelayers\"\nCALL 5, 1, 1\n";
  if (count > 0) {
    // The layers count in R(3); the calls from R(6).
    const std::string make = std::string(SMALL_BOX) +
                             "GETGLOBAL 6, \"setlayername\"\nLOADNUM 7, 0\n" + nameOf(3, 8) +
                             "CALL 6, 3, 1\n";
    const std::string read = "GETGLOBAL 6, \"getattribute\"\nLOADNUM 7, 22\n" + nameOf(3, 8) +
                             "LOADNUM 9, 23\nCALL 6, 4, 1\n";
    const std::string remove = "MUL 9, 3, #7919\nMOD 9, 9, " + num(count) +
                               "\nADD 9, 9, #1\nGETGLOBAL 6, \"removelayer\"\n" + nameOf(9, 7) +
                               "CALL 6, 2, 1\n";
    text += counted("o", rounds,
                    counted("m", count, make, 3) + counted("g", count, read, 3) +
                        counted("f", count, remove, 3),
                    0);
  }
  text += END;
  return benchplayer::WriteApplet(text, "/tmp/quillmere-layercount-named-" + name + ".qma");
}

constexpr int NAMED_ROUNDS = 10;

void BM_NamedLayers10000Against1000(benchmark::State& state) {
  const std::vector<double> m = benchplayer::LeastTimes(
      state, {namedApplet("none", 0), namedApplet("1000", 1000, NAMED_ROUNDS),
              namedApplet("10000", 10000), namedApplet("100000", 100000)});
  if (m.empty()) return;
  // The 1,000 layers' work is a round's: alone it is lost in what the
  // start of a process varies by.
  const double t1 = std::max((m[1] - m[0]) / NAMED_ROUNDS, 0.001),
               t10 = std::max(m[2] - m[0], 0.001), t100 = std::max(m[3] - m[0], 0.001);
  state.counters["ms_1000"] = t1;
  state.counters["ms_10000"] = t10;
  state.counters["ms_100000"] = t100;
  state.counters["cpu_ratio"] = t10 / t1;
  state.counters["ratio_100000"] = t100 / t10;
  std::printf(
      "named Box layers made, read and removed by name, processor time less that of the\n"
      "run without them, least of %d alternating runs:\n  1,000    %.1f ms (a round of %d)\n"
      "  10,000   %.1f ms (%.2fx, target <= 15.0; linear is 10)\n"
      "  100,000  %.1f ms (%.2fx 10,000; linear is 10)\n",
      PAIRS, t1, NAMED_ROUNDS, t10, t10 / t1, t100, t100 / t10);
}
BENCHMARK(BM_NamedLayers10000Against1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(PAIRS);

constexpr int OBJECT_CHANGES = 100000;

// CreateBrush(1, 4, 4), EnableLayers, `layers` 8x8 Box layers spread over
// the window, then (with changes) OBJECT_CHANGES times: FlipBrush(1),
// CreateBrush(2, 2, 2) and FreeBrush(2), CreateTextObject(3, "x") and
// FreeTextObject(3), CreateBGPic(4, 2, 2) and FreeBGPic(4),
// CreateAnim(5, 1, 2, 2, 1, 1) and FreeAnim(5). End(5).
std::string objectsApplet(const std::string& name, int layers, bool changes) {
  std::string text =
      ".line 1\nGETGLOBAL 5, \"createbrush\"\nLOADNUM 6, 1\nLOADNUM 7, 4\nLOADNUM 8, 4\n"
      "LOADCONST 9, #0xC04020\nCALL 5, 5, 1\nGETGLOBAL 5, \"enablelayers\"\nCALL 5, 1, 1\n";
  if (layers > 0)
    text += counted("l", layers,
                    "GETGLOBAL 5, \"box\"\nMUL 6, 0, #13\nMOD 6, 6, #632\nMUL 7, 0, #7\n"
                    "MOD 7, 7, #472\nLOADNUM 8, 8\nLOADNUM 9, 8\nLOADCONST 10, #0x40C020\n"
                    "CALL 5, 6, 1\n");
  if (changes)
    text += counted(
        "c", OBJECT_CHANGES,
        "GETGLOBAL 5, \"flipbrush\"\nLOADNUM 6, 1\nLOADNUM 7, 0\nCALL 5, 3, 1\n"
        "GETGLOBAL 5, \"createbrush\"\nLOADNUM 6, 2\nLOADNUM 7, 2\nLOADNUM 8, 2\nCALL 5, 4, 1\n"
        "GETGLOBAL 5, \"freebrush\"\nLOADNUM 6, 2\nCALL 5, 2, 1\n"
        "GETGLOBAL 5, \"createtextobject\"\nLOADNUM 6, 3\nLOADCONST 7, \"x\"\nCALL 5, 3, 1\n"
        "GETGLOBAL 5, \"freetextobject\"\nLOADNUM 6, 3\nCALL 5, 2, 1\n"
        "GETGLOBAL 5, \"createbgpic\"\nLOADNUM 6, 4\nLOADNUM 7, 2\nLOADNUM 8, 2\nCALL 5, 4, 1\n"
        "GETGLOBAL 5, \"freebgpic\"\nLOADNUM 6, 4\nCALL 5, 2, 1\n"
        "GETGLOBAL 5, \"createanim\"\nLOADNUM 6, 5\nLOADNUM 7, 1\nLOADNUM 8, 2\nLOADNUM 9, 2\n"
        "LOADNUM 10, 1\nLOADNUM 11, 1\nCALL 5, 7, 1\n"
        "GETGLOBAL 5, \"freeanim\"\nLOADNUM 6, 5\nCALL 5, 2, 1\n");
  text += END;
  return benchplayer::WriteApplet(text, "/tmp/quillmere-layercount-objects-" + name + ".qma");
}

void BM_ObjectChanges20000LayersAgainstNone(benchmark::State& state) {
  double none = 0, many = 0;
  if (!workTimes(
          state,
          {objectsApplet("bare", 0, false), objectsApplet("changes", 0, true),
           objectsApplet("layers", 20000, false), objectsApplet("layerschanges", 20000, true)},
          "changes_ms_none", "changes_ms_20000", &none, &many))
    return;
  std::printf(
      "%d rounds of FlipBrush and of a brush, text object, background picture and anim made\n"
      "and freed, processor time less that of the same applet without them, least of %d\n"
      "alternating runs:\n  with no layers      %.1f ms\n  with 20,000 layers  %.1f ms\n"
      "  ratio %.2f (target <= 2.0)\n",
      OBJECT_CHANGES, PAIRS, none, many, many / none);
}
BENCHMARK(BM_ObjectChanges20000LayersAgainstNone)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(PAIRS);

// CreateBrush(1, 8, 8), EnableLayers, then `rounds` times: count layers
// of it shown below the window, 16 pixels apart in rows of 640
// (DisplayBrush), (with removals) for i from 1 to count RemoveLayer((i *
// 7919) mod (count - i + 1) + 1), a position among the layers left, and
// RemoveLayers(). End(5).
std::string removalApplet(const std::string& name, int count, bool removals, int rounds) {
  std::string round = counted("l", count,
                              "GETGLOBAL 6, \"displaybrush\"\nLOADNUM 7, 1\nMOD 8, 3, #640\n"
                              "SUB 9, 3, 8\nDIV 9, 9, #640\nMUL 9, 9, #16\nADD 9, 9, #1000\n"
                              "MUL 8, 8, #16\nCALL 6, 4, 1\n",
                              3);
  if (removals)
    round += counted("r", count,
                     "LOADCONST 10, " + num(count + 1) +
                         "\nSUB 10, 10, 3\nMUL 9, 3, #7919\nMOD 9, 9, 10\nADD 9, 9, #1\n"
                         "GETGLOBAL 6, \"removelayer\"\nMOVE 7, 9\nCALL 6, 2, 1\n",
                     3);
  round += "GETGLOBAL 6, \"removelayers\"\nCALL 6, 1, 1\n";
  const std::string text =
      ".line 1\nGETGLOBAL 5, \"createbrush\"\nLOADNUM 6, 1\nLOADNUM 7, 8\nLOADNUM 8, 8\n"
      "LOADCONST 9, #0xC04020\nCALL 5, 5, 1\nGETGLOBAL 5, \"enablelayers\"\nCALL 5, 1, 1\n" +
      counted("o", rounds, round, 0) + END;
  return benchplayer::WriteApplet(text, "/tmp/quillmere-layercount-removal-" + name + ".qma");
}

// The 10,240 removals are made in rounds: alone they are lost in what the
// start of a process varies by.
constexpr int REMOVAL_ROUNDS = 10;

void BM_LayerRemovals102400Against10240(benchmark::State& state) {
  double few = 0, many = 0;
  if (!workTimes(state,
                 {removalApplet("stack10240", 10240, false, REMOVAL_ROUNDS),
                  removalApplet("removed10240", 10240, true, REMOVAL_ROUNDS),
                  removalApplet("stack102400", 102400, false, 1),
                  removalApplet("removed102400", 102400, true, 1)},
                 "removals_ms_10240", "removals_ms_102400", &few, &many, REMOVAL_ROUNDS))
    return;
  std::printf(
      "layers removed at random positions, processor time less that of the same stacks\n"
      "emptied at once (RemoveLayers), least of %d alternating runs:\n"
      "  10,240   %.1f ms (a round of %d)\n"
      "  102,400  %.1f ms\n  ratio %.2f (target <= 12.0; linear is 10)\n",
      PAIRS, few, REMOVAL_ROUNDS, many, many / few);
}
BENCHMARK(BM_LayerRemovals102400Against10240)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(PAIRS);

}  // namespace
