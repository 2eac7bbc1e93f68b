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
// Intervals and timeouts, in the same way: n intervals and n timeouts (due
// in an hour) made with the numbers 1 to n and cleared in a scrambled
// order, 10^5 against 10^4 (target 12x, linear is 10); and 10^6 live at
// once (half intervals, half timeouts) while a short timeout runs, then
// all cleared: its processor time and largest resident size, shown with
// no target.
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
  const std::vector<double> m = benchplayer::LeastTimes(state, applets);
  if (m.empty()) return;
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

// n intervals and n timeouts due in an hour (numbers 1 to n, a handler
// that does nothing), then, when `fire`, a timeout of 1 ms waited for
// while they are all listed; then the intervals cleared in the scrambled
// order and the timeouts in the same order shifted by n / 2; End(5).
std::string timersApplet(int count, bool fire) {
  // The handler and the scrambled product lie below the loop registers, out
  // of reach of the calls above them.
  std::string text = ".line 1\nCLOSURE 2 nothing\n";
  if (count > 0) {
    text += "LOADNUM 3, 0\nLOADCONST 4, " + num(count) +
            "\nLOADNUM 5, 1\nJUMP tm\nbm:\n"
            "GETGLOBAL 6, \"setinterval\"\nMOVE 7, 3\nMOVE 8, 2\nLOADCONST 9, #3600000\n"
            "CALL 6, 4, 1\n"
            "GETGLOBAL 6, \"settimeout\"\nMOVE 7, 3\nMOVE 8, 2\nLOADCONST 9, #3600000\n"
            "CALL 6, 4, 1\n"
            "tm:\nFORLOOP 3, bm\n";
  }
  if (fire)
    text +=
        "GETGLOBAL 6, \"settimeout\"\nLOADNIL 7, 7\nMOVE 8, 2\nLOADNUM 9, 1\nCALL 6, 4, 1\n"
        "GETGLOBAL 6, \"waitevent\"\nCALL 6, 1, 1\n";
  if (count > 0) {
    // R(1) is i * SCRAMBLE mod n, stepped by addition: the product itself
    // leaves the integers at n = 500,000.
    text += "LOADNUM 1, 0\nLOADCONST 3, #-1\nLOADCONST 4, " + num(count - 1) +
            "\nLOADNUM 5, 1\nJUMP tf\nbf:\n"
            "ADD 7, 1, #1\n"
            "GETGLOBAL 6, \"clearinterval\"\nCALL 6, 2, 1\n"
            "ADD 7, 1, " +
            num(count / 2) + "\nMOD 7, 7, " + num(count) +
            "\nADD 7, 7, #1\n"
            "GETGLOBAL 6, \"cleartimeout\"\nCALL 6, 2, 1\n"
            "ADD 1, 1, " +
            num(SCRAMBLE) + "\nMOD 1, 1, " + num(count) +
            "\n"
            "tf:\nFORLOOP 3, bf\n";
  }
  text +=
      "GETGLOBAL 6, \"end\"\nLOADNUM 7, 5\nCALL 6, 2, 1\nRETURN 0, 1, 0\n"
      ".function nothing\n.line 2\nRETURN 0, 1, 0\n.end\n";
  return benchplayer::WriteApplet(
      text, "/tmp/quillmere-timers-" + std::to_string(count) + (fire ? "-fire" : "") + ".qma");
}

void BM_IntervalsAndTimeoutsScrambled(benchmark::State& state) {
  const std::vector<std::string> applets = {timersApplet(0, false), timersApplet(10000, false),
                                            timersApplet(100000, false)};
  const std::vector<double> m = benchplayer::LeastTimes(state, applets);
  if (m.empty()) return;
  const double t10 = std::max(m[1] - m[0], 0.001), t100 = std::max(m[2] - m[0], 0.001);
  state.counters["ms_10000"] = t10;
  state.counters["ms_100000"] = t100;
  state.counters["cpu_ratio"] = t100 / t10;
  std::printf(
      "intervals and timeouts made and cleared, scrambled, processor time less the empty "
      "run's, least of %d runs:\n"
      "  10^4 of each  %.1f ms\n  10^5 of each  %.1f ms (%.2fx, target <= 12.0)\n",
      RUNS, t10, t100, t100 / t10);
}
BENCHMARK(BM_IntervalsAndTimeoutsScrambled)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(RUNS);

void BM_MillionTimersLive(benchmark::State& state) {
  constexpr int EACH = 500000;
  std::vector<long> kb;
  const std::vector<double> m = benchplayer::LeastTimes(state, {timersApplet(EACH, true)}, &kb);
  if (m.empty()) return;
  const double least = m[0];
  const long resident = kb[0];
  state.counters["ms"] = least;
  state.counters["resident_mb"] = static_cast<double>(resident) / 1024;
  std::printf(
      "10^6 intervals and timeouts live, a timeout run among them, all cleared: "
      "%.0f ms processor time, %.0f MB resident at most\n",
      least, static_cast<double>(resident) / 1024);
}
BENCHMARK(BM_MillionTimersLive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
