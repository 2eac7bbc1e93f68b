// Many layers on a window as a user makes them: the built `quillmere`
// program runs applets on its 640x480 display with layers on, on a private
// Xvfb server, and each whole process's processor time (user and system)
// is measured, the runs taking turns, the least of each kept (the
// machine's other work only adds to a run's time).
//   - Building 4,000 and 16,000 8x8 Box layers spread over the window
//     (target: 16,000 at most 5x the time of 4,000; linear is 4).
//   - 1,000,000 one-pixel moves (TranslateLayer) of the 100th of 200 layers
//     and of 20,000 layers, the 200 in the left part of the window and the
//     others in the right part: the moves' time is the run's time less
//     that of the same applet without the moves, enough of them that they
//     outweigh what building 20,000 layers varies by (target: the moves among
//     20,000 layers at most 2x the time of those among 200, a move costing
//     what its own area costs).
// The player is taken from QM_PLAYER, else from this benchmark's build
// tree.
#include <benchmark/benchmark.h>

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

std::string num(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "#%d", value);
  return text;
}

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

// Runs the applets in turn PAIRS times; the least time of each, or empty
// when a run failed.
std::vector<double> leastTimes(benchmark::State& state, const std::vector<std::string>& applets) {
  const std::string player = benchplayer::PlayerPath();
  TestXServer server(24);
  if (!server.running()) {
    state.SkipWithError("Xvfb did not start");
    return {};
  }
  std::vector<std::vector<double>> times(applets.size());
  for (auto _ : state)
    for (size_t i = 0; i < applets.size(); ++i) {
      const double t =
          applets[i].empty() ? -1 : benchplayer::RunPlayer(player, applets[i], server.name());
      if (t < 0) {
        state.SkipWithError(("a run failed: " + player + " " + applets[i]).c_str());
        return {};
      }
      times[i].push_back(t);
    }
  std::vector<double> out;
  for (const std::vector<double>& t : times) out.push_back(*std::min_element(t.begin(), t.end()));
  return out;
}

void BM_BoxLayersBuilt16000Against4000(benchmark::State& state) {
  const std::vector<double> m = leastTimes(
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
  const std::vector<double> m =
      leastTimes(state, {writeApplet("stack200", 200, 0, 0), writeApplet("moves200", 200, 0, MOVES),
                         writeApplet("stack20000", 200, 19800, 0),
                         writeApplet("moves20000", 200, 19800, MOVES)});
  if (m.empty()) return;
  const double few = std::max(m[1] - m[0], 0.001), many = std::max(m[3] - m[2], 0.001);
  state.counters["moves_ms_200"] = few;
  state.counters["moves_ms_20000"] = many;
  state.counters["cpu_ratio"] = many / few;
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

}  // namespace
