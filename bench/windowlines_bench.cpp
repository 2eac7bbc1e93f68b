// Lines on a window as a user draws them: the built `quillmere` program
// runs an applet that calls Line(0, y1, 639, y2, $FFFFFF) 20,000 times on
// its 640x480 display (no double buffering, no layers), once corner to
// corner (0, 0)-(639, 479) and once along row 240, on a private Xvfb
// server. The two runs alternate; the result is the median processor time
// (user and system) of each whole process and their ratio. Target: the
// diagonal at most 2.0x the row, each line costing what its pixels cost
// rather than its box.
//
// Far lines: an applet draws Line(-1000000, 3, 1000000, 40, $FFFFFF) one
// pixel, two and five pixels thick and anti-aliased, once on a display
// with layers (each line a layer) and once on a plain window, the two runs
// alternating as above. Target: the layers' run at most 3.0x the plain
// one, a far line costing on layers what it costs on a window: what lies
// beyond the display is cut away before the line is drawn.
//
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

constexpr int PAIRS = 7;  // an odd count gives a true median
constexpr int LINES = 20000;

// The applet: LINES times Line(0, y1, 639, y2, $FFFFFF), then End(5).
std::string writeLinesApplet(const std::string& name, int y1, int y2) {
  const std::string text =
      ".line 1\n"
      "LOADNUM 10, 1\nLOADCONST 11, #" +
      std::to_string(LINES) +
      "\nLOADNUM 12, 1\nJUMP test\n"
      "body:\nGETGLOBAL 0, \"line\"\nLOADNUM 1, 0\nLOADCONST 2, #" +
      std::to_string(y1) + "\nLOADCONST 3, #639\nLOADCONST 4, #" + std::to_string(y2) +
      "\nLOADCONST 5, #16777215\nCALL 0, 6, 1\n"
      "test:\nFORLOOP 10, body\n"
      "GETGLOBAL 0, \"end\"\nLOADNUM 1, 5\nCALL 0, 2, 1\nRETURN 0, 1, 0\n";
  const std::string path = "/tmp/quillmere-windowlines-" + name + ".qma";
  return benchplayer::WriteApplet(text, path);
}

void BM_WindowLinesDiagonalAgainstRow(benchmark::State& state) {
  const std::string player = benchplayer::PlayerPath();
  const std::string diagonal = writeLinesApplet("diagonal", 0, 479);
  const std::string row = writeLinesApplet("row", 240, 240);
  TestXServer server(24);
  if (!server.running()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  const std::string display = server.name();
  if (benchplayer::RunPlayer(player, row, display) < 0) {
    state.SkipWithError(("the player did not run the applet: " + player).c_str());
    return;
  }
  std::vector<double> diagonalCpu, rowCpu;
  for (auto _ : state) {
    const double d = benchplayer::RunPlayer(player, diagonal, display);
    const double r = benchplayer::RunPlayer(player, row, display);
    if (d < 0 || r < 0) {
      state.SkipWithError("a run failed");
      return;
    }
    diagonalCpu.push_back(d);
    rowCpu.push_back(r);
  }
  const double ratio = benchplayer::Median(diagonalCpu) / benchplayer::Median(rowCpu);
  state.counters["diagonal_cpu_ms"] = benchplayer::Median(diagonalCpu);
  state.counters["row_cpu_ms"] = benchplayer::Median(rowCpu);
  state.counters["cpu_ratio"] = ratio;
  std::printf(
      "%d lines on a 640x480 window, processor time, median of %zu alternating runs:\n"
      "  corner to corner  %.1f ms\n"
      "  along a row       %.1f ms\n"
      "  ratio %.2f (target <= 2.0)\n",
      LINES, diagonalCpu.size(), benchplayer::Median(diagonalCpu), benchplayer::Median(rowCpu),
      ratio);
}
BENCHMARK(BM_WindowLinesDiagonalAgainstRow)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(PAIRS);  // each iteration is one run of each applet

// The applet: EnableLayers when asked, the far line one, two and five
// pixels thick, SetFormStyle(#ANTIALIAS) and the far line again, End(5).
std::string writeFarLinesApplet(const std::string& name, bool layers) {
  std::string text = ".line 1\n";
  if (layers) text += "GETGLOBAL 0, \"enablelayers\"\nCALL 0, 1, 1\n";
  auto line = [&](int thickness) {
    text +=
        "GETGLOBAL 0, \"line\"\nLOADCONST 1, #-1000000\nLOADNUM 2, 3\n"
        "LOADCONST 3, #1000000\nLOADCONST 4, #40\nLOADCONST 5, #16777215\n"
        "LOADCONST 6, #" +
        std::to_string(thickness) + "\nCALL 0, 7, 1\n";
  };
  line(1);
  line(2);
  line(5);
  text += "GETGLOBAL 0, \"setformstyle\"\nLOADCONST 1, #16\nCALL 0, 2, 1\n";  // #ANTIALIAS
  line(1);
  text += "GETGLOBAL 0, \"end\"\nLOADNUM 1, 5\nCALL 0, 2, 1\nRETURN 0, 1, 0\n";
  return benchplayer::WriteApplet(text, "/tmp/quillmere-farlines-" + name + ".qma");
}

void BM_FarLinesLayersAgainstWindow(benchmark::State& state) {
  const std::string player = benchplayer::PlayerPath();
  const std::string layered = writeFarLinesApplet("layers", true);
  const std::string plain = writeFarLinesApplet("window", false);
  TestXServer server(24);
  if (!server.running()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  const std::string display = server.name();
  if (benchplayer::RunPlayer(player, plain, display) < 0) {
    state.SkipWithError(("the player did not run the applet: " + player).c_str());
    return;
  }
  std::vector<double> layersCpu, windowCpu;
  for (auto _ : state) {
    const double l = benchplayer::RunPlayer(player, layered, display);
    const double w = benchplayer::RunPlayer(player, plain, display);
    if (l < 0 || w < 0) {
      state.SkipWithError("a run failed");
      return;
    }
    layersCpu.push_back(l);
    windowCpu.push_back(w);
  }
  const double ratio = benchplayer::Median(layersCpu) / benchplayer::Median(windowCpu);
  state.counters["layers_cpu_ms"] = benchplayer::Median(layersCpu);
  state.counters["window_cpu_ms"] = benchplayer::Median(windowCpu);
  state.counters["cpu_ratio"] = ratio;
  std::printf(
      "far lines, processor time of the whole run, median of %zu alternating runs:\n"
      "  on a display with layers  %.1f ms\n"
      "  on a plain window         %.1f ms\n"
      "  ratio %.2f (target <= 3.0)\n",
      layersCpu.size(), benchplayer::Median(layersCpu), benchplayer::Median(windowCpu), ratio);
}
BENCHMARK(BM_FarLinesLayersAgainstWindow)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(PAIRS);

}  // namespace
