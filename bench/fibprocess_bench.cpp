// The whole process of a small script against the same script under
// `lua5.4`: the built `quillmere` program runs an applet that computes
// fib(35) by plain recursion through an upvalue (bench/vm/fib.qasm at 35)
// and ends with End(fib(35) - 9227460), that is status 5 when the sum is
// right; `lua5.4` runs the same function in Lua and exits with the same
// status. Start-up and exit are included on both sides (the player opens
// its 640x480 window on a private Xvfb server). The two run in turn,
// PAIRS times, and the least processor time (user and system) of each is
// kept: the machine's other work only adds to a run's time. Target: the
// player at most 1.0x lua5.4. The player is taken from QM_PLAYER, else from
// this benchmark's build tree; lua5.4 from LUA, else from the PATH.
#include <benchmark/benchmark.h>
// The X server helper reports through Google Test, whose headers must come
// before Xlib's macros (None).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/platform/xvfb.h"
#include "bench/player_process.h"

namespace {

constexpr int PAIRS = 11;

const char* const FIB_APPLET =
    ".line 1\n"
    ".function fib\n"
    ".params 1\n"
    ".upvalues 1\n"
    "    LT 0, 0, #2\n"
    "    JUMP big\n"
    "    RETURN 0, 2\n"
    "big: GETUPVAL 1, 0\n"
    "    SUB 2, 0, #1\n"
    "    CALL 1, 2, 2\n"
    "    GETUPVAL 2, 0\n"
    "    SUB 3, 0, #2\n"
    "    CALL 2, 2, 2\n"
    "    ADD 1, 1, 2\n"
    "    RETURN 1, 2\n"
    ".end\n"
    "    CLOSURE 0, fib\n"
    "    MOVE 0, 0\n"
    "    MOVE 1, 0\n"
    "    LOADNUM 2, 35\n"
    "    CALL 1, 2, 2\n"
    "    GETGLOBAL 2, \"end\"\n"
    "    SUB 3, 1, #9227460\n"
    "    CALL 2, 2, 1\n"
    "    RETURN 0, 1, 0\n";

const char* const FIB_LUA =
    "local function fib(n)\n"
    "  if n < 2 then return n end\n"
    "  return fib(n - 1) + fib(n - 2)\n"
    "end\n"
    "os.exit(fib(35) - 9227460)\n";

// The processor time (user and system, ms) of `lua5.4 script`, or -1 when
// it did not exit with the benchmark's status.
double runLua(const std::string& lua, const std::string& script) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execlp(lua.c_str(), lua.c_str(), script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid <= 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != benchplayer::END_STATUS)
    return -1;
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void BM_Fib35ProcessAgainstLua(benchmark::State& state) {
  const std::string player = benchplayer::PlayerPath();
  const char* luaGiven = std::getenv("LUA");
  const std::string lua = luaGiven ? luaGiven : "lua5.4";
  const std::string applet = benchplayer::WriteApplet(FIB_APPLET, "/tmp/quillmere-fib35.qma");
  const std::string script = "/tmp/quillmere-fib35.lua";
  std::ofstream(script) << FIB_LUA;
  TestXServer server(24);
  if (applet.empty() || !server.running()) {
    state.SkipWithError("no applet or Xvfb did not start");
    return;
  }
  double ours = 1e300, theirs = 1e300;
  for (auto _ : state)
    for (int i = 0; i < PAIRS; ++i) {
      const double a = benchplayer::RunPlayer(player, applet, server.name());
      const double b = runLua(lua, script);
      if (a < 0 || b < 0) {
        state.SkipWithError(a < 0 ? "the player's run failed" : "lua5.4's run failed");
        return;
      }
      ours = std::min(ours, a);
      theirs = std::min(theirs, b);
    }
  state.counters["player_cpu_ms"] = ours;
  state.counters["lua_cpu_ms"] = theirs;
  state.counters["cpu_ratio"] = ours / theirs;
}
BENCHMARK(BM_Fib35ProcessAgainstLua)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
