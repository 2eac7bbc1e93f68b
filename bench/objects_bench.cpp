// Many objects of one kind, found by their numbers: the built `quillmere`
// program runs applets on a private Xvfb server that make n objects with
// the numbers 1 to n, then free them in a scrambled order (number
// (i * 7919) mod n + 1 for i from 0; 7919 is a prime, so every number
// comes once), in rounds (more for kinds that cost little an object, so
// that the objects outweigh what start-up varies by), and each whole
// process's processor time (user and system) is measured, the runs taking
// turns, the least of each kept (the machine's other work only adds to a
// run's time). A run of the same applet with no objects is taken off each,
// leaving the objects' share.
// Kinds: 8x8 brushes each drawn once onto the window (DisplayBrush),
// sprites of one brush, text objects, memory blocks, timers, 2x2
// background pictures and one-frame anims cut from one brush.
// Target: 40,000 at most 5x the time of 10,000 (linear is 4), which a
// look-up or a free that walks the list of the kind cannot meet.
// The player is taken from QM_PLAYER, else from this benchmark's build
// tree.
#include <benchmark/benchmark.h>
// The X server helper reports through Google Test, whose headers must come
// before Xlib's macros (None).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/platform/xvfb.h"
#include "bench/player_process.h"

namespace {

constexpr int RUNS = 15;
constexpr int SCRAMBLE = 7919;

std::string num(int value) { return benchplayer::NumberConstant(value); }

struct ObjectKind {
  const char* name;
  int rounds;         // of making and freeing them all
  const char* setup;  // run once before the objects are made
  const char* make;   // the make call, the number in R(3)
  const char* free;   // the free call, the number in R(7)
};

// Calls put their command in R(6) and arguments from R(7) on; a make call
// takes the number from R(3), the counter of the loop that makes them (the
// loops' registers lie below the calls, which may overwrite what lies
// above them).
const ObjectKind KINDS[] = {
    {"brushes made, drawn and freed", 3, "",
     "GETGLOBAL 6, \"createbrush\"\nMOVE 7, 3\nLOADNUM 8, 8\nLOADNUM 9, 8\n"
     "LOADCONST 10, #0xC04020\nCALL 6, 5, 1\n"
     "GETGLOBAL 6, \"displaybrush\"\nMOVE 7, 3\nMOD 8, 3, #632\nMOD 9, 3, #472\nCALL 6, 4, 1\n",
     "GETGLOBAL 6, \"freebrush\"\nCALL 6, 2, 1\n"},
    {"sprites made and freed", 3,
     "GETGLOBAL 6, \"createbrush\"\nLOADNUM 7, 1\nLOADNUM 8, 8\nLOADNUM 9, 8\n"
     "LOADCONST 10, #0x40C020\nCALL 6, 5, 1\n",
     "GETGLOBAL 6, \"createsprite\"\nMOVE 7, 3\nLOADNUM 8, 3\nLOADNUM 9, 1\nCALL 6, 4, 1\n",
     "GETGLOBAL 6, \"freesprite\"\nCALL 6, 2, 1\n"},
    {"text objects made and freed", 3, "",
     "GETGLOBAL 6, \"createtextobject\"\nMOVE 7, 3\nLOADCONST 8, \"x\"\nCALL 6, 3, 1\n",
     "GETGLOBAL 6, \"freetextobject\"\nCALL 6, 2, 1\n"},
    {"memory blocks made and freed", 48, "",
     "GETGLOBAL 6, \"allocmem\"\nMOVE 7, 3\nLOADNUM 8, 16\nCALL 6, 3, 1\n",
     "GETGLOBAL 6, \"freemem\"\nCALL 6, 2, 1\n"},
    {"timers made and freed", 30, "", "GETGLOBAL 6, \"starttimer\"\nMOVE 7, 3\nCALL 6, 2, 1\n",
     "GETGLOBAL 6, \"stoptimer\"\nCALL 6, 2, 1\n"},
    // Numbered from 1,000,001: the display shows picture 1.
    {"background pictures made and freed", 3, "",
     "GETGLOBAL 6, \"createbgpic\"\nADD 7, 3, #1000000\nLOADNUM 8, 2\nLOADNUM 9, 2\n"
     "CALL 6, 4, 1\n",
     "ADD 7, 7, #1000000\nGETGLOBAL 6, \"freebgpic\"\nCALL 6, 2, 1\n"},
    {"anims made and freed", 3,
     "GETGLOBAL 6, \"createbrush\"\nLOADNUM 7, 1\nLOADNUM 8, 4\nLOADNUM 9, 4\n"
     "LOADCONST 10, #0x40C020\nCALL 6, 5, 1\n",
     "GETGLOBAL 6, \"createanim\"\nMOVE 7, 3\nLOADNUM 8, 1\nLOADNUM 9, 2\nLOADNUM 10, 2\n"
     "LOADNUM 11, 1\nLOADNUM 12, 1\nCALL 6, 7, 1\n",
     "GETGLOBAL 6, \"freeanim\"\nCALL 6, 2, 1\n"},
};

// The set-up, then the kind's rounds of count objects made with the
// numbers 1 to count and all freed in the scrambled order (the number in R(7)), End(5).
std::string kindApplet(const ObjectKind& k, int index, int count) {
  std::string text = ".line 1\n" + std::string(k.setup);
  if (count > 0)
    text += "LOADNUM 0, 1\nLOADCONST 1, " + num(k.rounds) +
            "\nLOADNUM 2, 1\nJUMP tr\nbr:\n"
            "LOADNUM 3, 1\nLOADCONST 4, " +
            num(count) + "\nLOADNUM 5, 1\nJUMP tm\nbm:\n" + k.make +
            "tm:\nFORLOOP 3, bm\n"
            "LOADNUM 3, 0\nLOADCONST 4, " +
            num(count - 1) +
            "\nLOADNUM 5, 1\nJUMP tf\nbf:\n"
            "MUL 7, 3, " +
            num(SCRAMBLE) + "\nMOD 7, 7, " + num(count) + "\nADD 7, 7, #1\n" + k.free +
            "tf:\nFORLOOP 3, bf\ntr:\nFORLOOP 0, br\n";
  text += "GETGLOBAL 6, \"end\"\nLOADNUM 7, 5\nCALL 6, 2, 1\nRETURN 0, 1, 0\n";
  return benchplayer::WriteApplet(text, "/tmp/quillmere-objects-" + std::to_string(index) + "-" +
                                            std::to_string(count) + ".qma");
}

void BM_ObjectsOfEachKind(benchmark::State& state) {
  const ObjectKind& k = KINDS[state.range(0)];
  state.SetLabel(k.name);
  const int index = static_cast<int>(state.range(0));
  const std::vector<std::string> applets = {kindApplet(k, index, 0), kindApplet(k, index, 10000),
                                            kindApplet(k, index, 40000)};
  const std::string player = benchplayer::PlayerPath();
  TestXServer server(24);
  if (!server.running()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  std::vector<std::vector<double>> times(applets.size());
  for (auto _ : state)
    for (size_t i = 0; i < applets.size(); ++i) {
      const double t =
          applets[i].empty() ? -1 : benchplayer::RunPlayer(player, applets[i], server.name());
      if (t < 0) {
        state.SkipWithError(("a run failed: " + player + " " + applets[i]).c_str());
        return;
      }
      times[i].push_back(t);
    }
  std::vector<double> m;
  for (const std::vector<double>& t : times) m.push_back(*std::min_element(t.begin(), t.end()));
  const double t10 = std::max(m[1] - m[0], 0.001), t40 = std::max(m[2] - m[0], 0.001);
  state.counters["ms_10000"] = t10;
  state.counters["ms_40000"] = t40;
  state.counters["cpu_ratio"] = t40 / t10;
  std::printf(
      "%s, processor time less the empty run's, least of %d runs:\n"
      "  10,000  %.1f ms\n  40,000  %.1f ms (%.2fx, target <= 5.0)\n",
      k.name, RUNS, t10, t40, t40 / t10);
}
BENCHMARK(BM_ObjectsOfEachKind)
    ->DenseRange(0, static_cast<int>(sizeof KINDS / sizeof KINDS[0]) - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(RUNS);

}  // namespace
