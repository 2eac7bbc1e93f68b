// Reading a text file line by line: a script loop of Eof and ReadLine, and
// a generic for over FileLines, over files of 10^3, 10^6 and 10^7 lines,
// beside the same count taken by Lua 5.4's io.lines over the same file in
// the same run (when the Lua library is there). Target: at most io.lines'
// time at 10^6 and 10^7 lines. And 10^7 lines written by WriteLine and
// read back by the Eof/ReadLine loop, beside Lua's f:write and io.lines:
// at most their time.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "libs/libs.h"
#include "tools/qmasm/qmasm.h"

#ifdef QM_HAVE_LUA
#include <lua.hpp>
#endif

namespace {

// The files, made once and removed at exit: line i is "line i" (lines of
// 6 to 14 bytes with their line feed).
struct Scratch {
  std::string dir;
  std::map<int64_t, std::string> files;
  Scratch() {
    char name[] = "/tmp/qmlinebenchXXXXXX";
    if (!mkdtemp(name)) std::abort();
    dir = name;
  }
  ~Scratch() { std::system(("rm -rf " + dir).c_str()); }
  const std::string& file(int64_t lines) {
    auto found = files.find(lines);
    if (found != files.end()) return found->second;
    std::string path = dir + "/lines" + std::to_string(lines) + ".txt";
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) std::abort();
    for (int64_t i = 0; i < lines; i++) std::fprintf(out, "line %lld\n", static_cast<long long>(i));
    std::fclose(out);
    return files[lines] = path;
  }
};
Scratch& scratch() {
  static Scratch s;
  return s;
}

const char* readOnce(VmState*, void* data, size_t* size) {
  auto* chunk = static_cast<std::vector<uint8_t>*>(data);
  *size = chunk->size();
  const char* bytes = chunk->empty() ? nullptr : reinterpret_cast<const char*>(chunk->data());
  chunk->clear();  // the whole chunk the first time, then the end
  return bytes;
}

// The loop as a user writes it: open, read lines until Eof, count them,
// close; returns the count.
std::string readLoop(const std::string& path) {
  return ".line 1\n"
         "GETGLOBAL 0, \"openfile\"\nLOADNUM 1, 1\nLOADCONST 2, \"" +
         path +
         "\"\nCALL 0, 3, 1\n"
         "LOADNUM 3, 0\n"
         "next: GETGLOBAL 4, \"eof\"\nLOADNUM 5, 1\nCALL 4, 2, 2\n"
         "EQ 0, 4, #0\nJUMP done\n"
         "GETGLOBAL 4, \"readline\"\nLOADNUM 5, 1\nCALL 4, 2, 2\n"
         "ADD 3, 3, #1\nJUMP next\n"
         "done: GETGLOBAL 4, \"closefile\"\nLOADNUM 5, 1\nCALL 4, 2, 1\n"
         "RETURN 3, 2\n";
}

// Runs the script text, which returns the count of lines it read, in a
// state with the dos library, once per round.
void runLines(benchmark::State& state, const std::string& text, int64_t lines) {
  VmState* L = VmOpenState();
  VmRegisterBaseFunctions(L);
  VmPushValue(L, VM_GLOBALS_INDEX);
  OpenDosLibrary(L);
  VmSetTop(L, 0);
  std::vector<uint8_t> chunk;
  std::string error;
  if (!qmasm::AssembleChunk(text, &chunk, &error) || VmLoad(L, readOnce, &chunk, "=lines"))
    state.SkipWithError(("the loop does not load: " + error).c_str());
  VmRef loop = VmCreateReference(L, VM_REGISTRY_INDEX);
  for (auto _ : state) {
    VmRawGetI(L, VM_REGISTRY_INDEX, loop);
    if (VmPCall(L, 0, 1, 0) != 0 || VmToNumber(L, -1) != static_cast<double>(lines))
      state.SkipWithError("the loop failed");
    VmSetTop(L, 0);
  }
  VmReleaseReference(L, VM_REGISTRY_INDEX, loop);
  FreeDosResources(L);
  VmCloseState(L);
}

void BM_ReadLineLoop(benchmark::State& state) {
  const int64_t lines = state.range(0);
  runLines(state, readLoop(scratch().file(lines)), lines);
}
BENCHMARK(BM_ReadLineLoop)->Arg(1000)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);

// The generic for as a user writes it: each line FileLines gives counted;
// returns the count.
std::string fileLinesLoop(const std::string& path) {
  return ".line 1\n"
         "LOADNUM 0, 0\n"
         "GETGLOBAL 1, \"filelines\"\nLOADCONST 2, \"" +
         path +
         "\"\nCALL 1, 2, 2\n"
         "LOADNIL 2, 3\nJUMP it\n"
         "ib: ADD 0, 0, #1\n"
         "it: ITERLOOP 1, 0\nJUMP ib\n"
         "RETURN 0, 2\n";
}

void BM_FileLinesLoop(benchmark::State& state) {
  const int64_t lines = state.range(0);
  runLines(state, fileLinesLoop(scratch().file(lines)), lines);
}
BENCHMARK(BM_FileLinesLoop)->Arg(1000)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);

// The round trip as a user writes it: WriteLine of n lines of text into a
// new file, closed, then the Eof/ReadLine loop over it; returns the count
// read.
std::string writeReadLoop(const std::string& path, int64_t lines) {
  return ".line 1\n"
         "GETGLOBAL 0, \"openfile\"\nLOADNUM 1, 1\nLOADCONST 2, \"" +
         path +
         "\"\nLOADCONST 3, #1006\nCALL 0, 4, 1\n"
         "LOADNUM 4, 0\nLOADCONST 5, #" +
         std::to_string(lines) +
         "\nLOADNUM 6, 1\nJUMP w\n"
         "put: GETGLOBAL 7, \"writeline\"\nLOADNUM 8, 1\nLOADCONST 9, \"a line of text\"\n"
         "CALL 7, 3, 1\n"
         "w: FORLOOP 4, put\n"
         "GETGLOBAL 7, \"closefile\"\nLOADNUM 8, 1\nCALL 7, 2, 1\n" +
         readLoop(path).substr(std::string(".line 1\n").size());
}

void BM_WriteReadLines(benchmark::State& state) {
  const int64_t lines = state.range(0);
  runLines(state, writeReadLoop(scratch().dir + "/written.txt", lines), lines);
}
BENCHMARK(BM_WriteReadLines)->Arg(10000000)->Unit(benchmark::kMillisecond);

#ifdef QM_HAVE_LUA
// Runs the Lua source, which returns the count of lines it read, with the
// global path set to path and count to lines, once per round.
void runLuaLines(benchmark::State& state, const char* source, const std::string& path,
                 int64_t lines) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  lua_pushstring(L, path.c_str());
  lua_setglobal(L, "path");
  lua_pushinteger(L, lines);
  lua_setglobal(L, "count");
  if (luaL_loadstring(L, source) != 0) {
    lua_close(L);
    return state.SkipWithError("the Lua loop does not load");
  }
  for (auto _ : state) {
    lua_pushvalue(L, 1);
    if (lua_pcall(L, 0, 1, 0) != 0 || lua_tointeger(L, -1) != lines)
      state.SkipWithError("the Lua loop failed");
    lua_settop(L, 1);
  }
  lua_close(L);
}

void BM_LuaIoLines(benchmark::State& state) {
  const int64_t lines = state.range(0);
  runLuaLines(state, "local n = 0 for l in io.lines(path) do n = n + 1 end return n",
              scratch().file(lines), lines);
}
BENCHMARK(BM_LuaIoLines)->Arg(1000)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);

void BM_LuaWriteReadLines(benchmark::State& state) {
  const int64_t lines = state.range(0);
  runLuaLines(state,
              "local f = assert(io.open(path, 'w')) "
              "for i = 1, count do f:write('a line of text', '\\n') end f:close() "
              "local n = 0 for l in io.lines(path) do n = n + 1 end return n",
              scratch().dir + "/written-lua.txt", lines);
}
BENCHMARK(BM_LuaWriteReadLines)->Arg(10000000)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
