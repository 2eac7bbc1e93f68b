// The string library's commands that take or give character positions, on
// a short UTF-8 string (20 characters, 30 bytes) as scripts call them most:
// the cost of one call, command lookup and argument reading included. And
// the same commands walking a long text (714 KB) by positions forwards and
// backwards, one call per line. No targets: the short rows compare a
// change of the position code with the build before it. And Concat of a
// list of 100-byte strings into one of 10^7 and 10^8 bytes beside Lua
// 5.4's table.concat of the same list (when its library is there): at
// most its time, and the time per byte should not grow with the size. And
// FindStr of a search text whose first byte is rare in texts of 4 KB and
// 64 KB beside Lua's plain string.find: at most its time. And Concat of
// 10^6 and 10^7 one-byte items beside table.concat, with the memory it
// takes besides its result, and SplitStr of a 10^7-byte text and of 10^6
// and 10^7 parts beside a gmatch loop: at most their time. The Concat rows collect, on both
// sides, the garbage that making the list left before the timing starts,
// so that the first call does not pay for the list's making.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "libs/libs.h"
#include "text/text.h"

#ifdef QM_HAVE_LUA
#include <lua.hpp>
#endif

namespace {

// A mixed short text: ASCII, two-, three- and four-byte characters.
const char SHORT[] =
    "Gr\xC3\xBC\xC3\x9F"
    "e, 5 \xE2\x82\xAC f\xC3\xBCr \xF0\x9D\x84\x9E ok fox";

struct Arg {
  bool isText;
  double n;
  const char* s;
  Arg(double v) : isText(false), n(v), s(nullptr) {}
  Arg(int v) : isText(false), n(v), s(nullptr) {}
  Arg(const char* v) : isText(true), n(0), s(v) {}
};

struct Row {
  const char* name;
  const char* command;  // global name, lower case
  std::vector<Arg> args;
};

const std::vector<Row>& shortRows() {
  static const std::vector<Row> rows = {
      {"StrLen", "strlen", {SHORT}},
      {"LeftStr", "leftstr", {SHORT, 12}},
      {"RightStr", "rightstr", {SHORT, 8}},
      {"MidStr", "midstr", {SHORT, 6, 5}},
      {"UnleftStr", "unleftstr", {SHORT, 3}},
      {"UnrightStr", "unrightstr", {SHORT, 3}},
      {"UnmidStr", "unmidstr", {SHORT, 4, 3}},
      {"InsertStr", "insertstr", {SHORT, "--", 9}},
      {"Asc", "asc", {SHORT, 8}},
      {"ByteOffset", "byteoffset", {SHORT, 14}},
      {"CharOffset", "charoffset", {SHORT, 18}},
      {"CharWidth", "charwidth", {SHORT, 14}},
      {"IsAlpha", "isalpha", {SHORT, 3}},
      {"FindStr", "findstr", {SHORT, "fox", 1, 4}},
      {"FindStrCaseless", "findstr", {SHORT, "FOX", 0, 4}},
      {"CountStr", "countstr", {SHORT, "o"}},
      {"ReplaceStr", "replacestr", {SHORT, "o", "0", 1, 2}},
      {"SplitStr", "splitstr", {SHORT, " "}},
      {"PatternFindStrDirect", "patternfindstrdirect", {SHORT, "%a+", 3}},
      {"PatternFindStrShort", "patternfindstrshort", {SHORT, "(%d) (.)", 2}},
      {"PatternReplaceStr", "patternreplacestr", {SHORT, "%s", "_"}},
  };
  return rows;
}

void pushGlobal(VmState* L, const char* name) {
  VmPushString(L, name);
  VmGetTable(L, VM_GLOBALS_INDEX);
}

struct Player {
  VmState* L = VmOpenState();
  Player() {
    if (L == nullptr) std::abort();
    VmRegisterBaseFunctions(L);
    VmPushValue(L, VM_GLOBALS_INDEX);
    if (OpenStringLibrary(L) != 0) std::abort();
    VmSetTop(L, 0);
  }
  ~Player() { VmCloseState(L); }
  // Pushes the command and its arguments; calls them and drops the
  // results. The text arguments are pushed once, at index 1 on.
  void Call(const char* command, int nargs) {
    pushGlobal(L, command);
    for (int i = 1; i <= nargs; i++) VmPushValue(L, i);
    if (VmPCall(L, nargs, 1, 0) != 0) std::abort();
    VmSetTop(L, nargs);
  }
};

void push(VmState* L, const Arg& a) {
  if (a.isText)
    VmPushString(L, a.s);
  else
    VmPushNumber(L, a.n);
}

void BM_ShortString(benchmark::State& state, const Row* row) {
  Player p;
  for (const Arg& a : row->args) push(p.L, a);
  int n = static_cast<int>(row->args.size());
  for (auto _ : state) p.Call(row->command, n);
}

// 8,080 lines of 16 kinds, mostly ASCII with some multi-byte characters.
std::string longText() {
  std::string block;
  for (int i = 1; i <= 16; i++)
    block += "line " + std::to_string(i) +
             ": the quick brown fox jumps over the lazy dog; Gr\xC3\xBC\xC3\x9F"
             "e aus K\xC3\xB6ln, 5 \xE2\x82\xAC f\xC3\xBCr \xF0\x9D\x84\x9E\n";
  std::string text;
  for (int i = 0; i < 505; i++) text += block;
  return text;
}

// One MidStr of a line's first 10 characters per line of the long text,
// from the first line to the last (arg 0) or from the last to the first.
void BM_LongTextMidStr(benchmark::State& state) {
  Player p;
  std::string text = longText();
  VmPushLString(p.L, text.data(), text.size());
  // Character positions of the line starts.
  std::vector<double> starts;
  size_t chars = 0;
  starts.push_back(0);
  for (size_t i = 0; i < text.size(); i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) chars++;
    if (c == '\n' && i + 1 < text.size()) starts.push_back(static_cast<double>(chars));
  }
  bool backwards = state.range(0) != 0;
  for (auto _ : state) {
    for (size_t k = 0; k < starts.size(); k++) {
      double at = starts[backwards ? starts.size() - 1 - k : k];
      pushGlobal(p.L, "midstr");
      VmPushValue(p.L, 1);
      VmPushNumber(p.L, at);
      VmPushNumber(p.L, 10);
      if (VmPCall(p.L, 3, 1, 0) != 0) std::abort();
      VmSetTop(p.L, 1);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * starts.size()));
}
BENCHMARK(BM_LongTextMidStr)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A text of n bytes (the long text's start) with the search text "#mark"
// at its end: a first byte that occurs nowhere before it, in a text that
// fits the cache.
std::string rareNeedleText(int64_t n) {
  std::string text = longText().substr(0, static_cast<size_t>(n) - 5);
  return text + "#mark";
}

// FindStr of that search text in bytes (encoding 0), beside Lua 5.4's
// plain string.find of the same: at most its time.
void BM_FindStrRareFirstByte(benchmark::State& state) {
  Player p;
  std::string text = rareNeedleText(state.range(0));
  VmPushLString(p.L, text.data(), text.size());
  VmPushString(p.L, "#mark");
  VmPushNumber(p.L, 1);
  VmPushNumber(p.L, 0);
  VmPushNumber(p.L, 0);
  // The command is looked up once and kept on the stack, as the Lua side
  // keeps string.find: each round measures the call, not a global lookup.
  pushGlobal(p.L, "findstr");
  for (auto _ : state) {
    VmPushValue(p.L, 6);
    for (int i = 1; i <= 5; i++) VmPushValue(p.L, i);
    if (VmPCall(p.L, 5, 1, 0) != 0 || VmToNumber(p.L, -1) != static_cast<double>(text.size() - 5))
      std::abort();
    VmSetTop(p.L, 6);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Without AVX-512 both sides spend most of a call in the same scan of the
// C library, and with it they differ by a tenth, little beside the
// machine's noise: each runs at least this long, whatever the run asks,
// for a figure that repeats.
constexpr double FIND_MIN_TIME = 0.5;
BENCHMARK(BM_FindStrRareFirstByte)
    ->Arg(4096)
    ->Arg(65536)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(FIND_MIN_TIME);

#ifdef QM_HAVE_LUA
void BM_LuaFindPlain(benchmark::State& state) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  std::string text = rareNeedleText(state.range(0));
  lua_getglobal(L, "string");
  lua_getfield(L, -1, "find");
  lua_remove(L, -2);
  lua_pushlstring(L, text.data(), text.size());
  for (auto _ : state) {
    lua_pushvalue(L, 1);
    lua_pushvalue(L, 2);
    lua_pushliteral(L, "#mark");
    lua_pushinteger(L, 1);
    lua_pushboolean(L, 1);
    if (lua_pcall(L, 4, 1, 0) != 0 ||
        lua_tointeger(L, -1) != static_cast<lua_Integer>(text.size() - 4))
      std::abort();
    lua_settop(L, 2);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  lua_close(L);
}
BENCHMARK(BM_LuaFindPlain)
    ->Arg(4096)
    ->Arg(65536)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(FIND_MIN_TIME);
#endif

// The list's items: a thousand different 100-byte strings in turn.
std::string concatItem(int64_t i) {
  std::string s(100, static_cast<char>('a' + i % 26));
  s[0] = static_cast<char>('0' + (i / 26) % 10);
  s[1] = static_cast<char>('0' + (i / 260) % 4);
  return s;
}

// A state with the system library whose stack holds a list of n items
// from index 0, item(i) the i-th.
template <typename Item>
VmState* listState(int64_t n, Item item) {
  VmState* L = VmOpenState();
  if (L == nullptr) std::abort();
  VmRegisterBaseFunctions(L);
  VmPushValue(L, VM_GLOBALS_INDEX);
  if (OpenSystemLibrary(L) != 0) std::abort();
  VmSetTop(L, 0);
  VmNewTable(L);
  for (int64_t i = 0; i < n; i++) {
    std::string s = item(i);
    VmPushLString(L, s.data(), s.size());
    VmRawSetI(L, 1, static_cast<int32_t>(i));
  }
  return L;
}

// A full collection now.
void collectGarbage(VmState* L) {
  const uint32_t threshold = VmGetGcThreshold(L);
  VmSetGcThreshold(L, 0);
  VmSetGcThreshold(L, threshold);
}

// Collects the last call's result outside the timing, as a program that
// keeps no copy of it would see: the next call then makes a string of its
// own rather than finding the same bytes interned.
void collectResult(benchmark::State& state, VmState* L) {
  state.PauseTiming();
  collectGarbage(L);
  state.ResumeTiming();
}

void BM_ConcatCommand(benchmark::State& state) {
  const int64_t items = state.range(0) / 100;
  VmState* L = listState(items, [](int64_t i) { return concatItem(i % 1000); });
  // Making the list left a collection due, which is no part of a Concat.
  collectGarbage(L);
  for (auto _ : state) {
    pushGlobal(L, "concat");
    VmPushValue(L, 1);
    if (VmPCall(L, 1, 1, 0) != 0 || VmStrLen(L, -1) != static_cast<size_t>(items * 100))
      std::abort();
    VmSetTop(L, 1);
    collectResult(state, L);
  }
  state.SetBytesProcessed(state.iterations() * items * 100);
  VmCloseState(L);
}
BENCHMARK(BM_ConcatCommand)->Arg(10000000)->Arg(100000000)->Unit(benchmark::kMillisecond);

#ifdef QM_HAVE_LUA
// A Lua state whose stack holds a list of n items, item(i) at i + 1, and
// table.concat.
template <typename Item>
lua_State* luaListState(int64_t n, Item item) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  lua_createtable(L, static_cast<int>(n), 0);
  for (int64_t i = 0; i < n; i++) {
    std::string s = item(i);
    lua_pushlstring(L, s.data(), s.size());
    lua_rawseti(L, 1, i + 1);
  }
  lua_getglobal(L, "table");
  lua_getfield(L, -1, "concat");
  lua_remove(L, -2);
  // As on the other side: the collection that making the list left due is
  // done before the timing.
  lua_gc(L, LUA_GCCOLLECT, 0);
  return L;
}

void BM_LuaTableConcat(benchmark::State& state) {
  const int64_t items = state.range(0) / 100;
  lua_State* L = luaListState(items, [](int64_t i) { return concatItem(i % 1000); });
  for (auto _ : state) {
    lua_pushvalue(L, 2);
    lua_pushvalue(L, 1);
    if (lua_pcall(L, 1, 1, 0) != 0 || lua_rawlen(L, -1) != static_cast<size_t>(items * 100))
      std::abort();
    lua_settop(L, 2);
  }
  state.SetBytesProcessed(state.iterations() * items * 100);
  lua_close(L);
}
BENCHMARK(BM_LuaTableConcat)->Arg(10000000)->Arg(100000000)->Unit(benchmark::kMillisecond);
#endif

// A size in kB from /proc/self/status ("VmRSS", "VmHWM").
double statusKb(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  double kb = 0;
  size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') kb = std::atof(line + n + 1);
  std::fclose(f);
  return kb;
}

// Concat of n one-byte items (a list of single letters) beside Lua's
// table.concat of the same: the time per item should not grow with n.
// Before the timed calls, a child process with the list made measures the
// memory its first call takes besides its result, at its peak (the heap
// handed back and the largest resident size reset first), as a multiple
// of the result's size: "transient_x".
void BM_ConcatOneByteItems(benchmark::State& state) {
  const int64_t items = state.range(0);
  VmState* L =
      listState(items, [](int64_t i) { return std::string(1, static_cast<char>('a' + i % 26)); });
  auto call = [&] {
    pushGlobal(L, "concat");
    VmPushValue(L, 1);
    if (VmPCall(L, 1, 1, 0) != 0 || VmStrLen(L, -1) != static_cast<size_t>(items)) std::abort();
    VmSetTop(L, 1);
  };
  int out[2];
  if (pipe(out) != 0) std::abort();
  pid_t child = fork();
  if (child == 0) {
    malloc_trim(0);
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
    const double before = statusKb("VmRSS");
    call();
    const double x = (statusKb("VmHWM") - before) * 1024 / static_cast<double>(items) - 1;
    _exit(write(out[1], &x, sizeof x) == static_cast<ssize_t>(sizeof x) ? 0 : 1);
  }
  close(out[1]);
  double transient = -1;
  if (child < 0 ||
      read(out[0], &transient, sizeof transient) != static_cast<ssize_t>(sizeof transient))
    std::abort();
  close(out[0]);
  waitpid(child, nullptr, 0);
  // Making the list left a collection due, which is no part of a Concat.
  collectGarbage(L);
  for (auto _ : state) {
    call();
    collectResult(state, L);
  }
  state.SetItemsProcessed(state.iterations() * items);
  state.counters["transient_x"] = transient;
  VmCloseState(L);
}
BENCHMARK(BM_ConcatOneByteItems)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);

#ifdef QM_HAVE_LUA
void BM_LuaTableConcatOneByte(benchmark::State& state) {
  const int64_t items = state.range(0);
  lua_State* L = luaListState(
      items, [](int64_t i) { return std::string(1, static_cast<char>('a' + i % 26)); });
  for (auto _ : state) {
    lua_pushvalue(L, 2);
    lua_pushvalue(L, 1);
    if (lua_pcall(L, 1, 1, 0) != 0 || lua_rawlen(L, -1) != static_cast<size_t>(items)) std::abort();
    lua_settop(L, 2);
  }
  state.SetItemsProcessed(state.iterations() * items);
  lua_close(L);
}
BENCHMARK(BM_LuaTableConcatOneByte)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);
#endif

// SplitStr on "," of a text of 10^7 bytes (fields of one to six digits)
// beside a Lua loop that gathers the same fields with gmatch into a table.
std::string splitText() {
  std::string text;
  for (uint32_t i = 0; text.size() < 10000000; i++) {
    text += std::to_string(i * 7919u % 1000000u);
    text += ',';
  }
  text.resize(10000000);
  text.back() = '7';
  return text;
}

size_t splitFields(const std::string& text) {
  size_t n = 1;
  for (char c : text) n += c == ',';
  return n;
}

// SplitStr of the text, called once a round; the count it gives is checked.
void splitStrRounds(benchmark::State& state, const std::string& text) {
  VmState* L = VmOpenState();
  if (L == nullptr) std::abort();
  VmRegisterBaseFunctions(L);
  VmPushValue(L, VM_GLOBALS_INDEX);
  if (OpenStringLibrary(L) != 0) std::abort();
  VmSetTop(L, 0);
  const double fields = static_cast<double>(splitFields(text));
  VmPushLString(L, text.data(), text.size());
  for (auto _ : state) {
    pushGlobal(L, "splitstr");
    VmPushValue(L, 1);
    VmPushString(L, ",");
    if (VmPCall(L, 2, 2, 0) != 0 || VmToNumber(L, -1) != fields) std::abort();
    VmSetTop(L, 1);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  VmCloseState(L);
}

void BM_SplitStrCommand(benchmark::State& state) { splitStrRounds(state, splitText()); }
BENCHMARK(BM_SplitStrCommand)->Unit(benchmark::kMillisecond);

// A text of n fields of one to five digits on ",".
std::string splitPartsText(int64_t n) {
  std::string text;
  for (int64_t i = 0; i < n; i++) {
    if (i > 0) text += ',';
    text += std::to_string(static_cast<uint32_t>(i) * 7919u % 100000u);
  }
  return text;
}

// SplitStr of 10^6 and 10^7 parts: the list made at its size whatever the
// count, the time linear in it.
void BM_SplitStrParts(benchmark::State& state) {
  splitStrRounds(state, splitPartsText(state.range(0)));
}
BENCHMARK(BM_SplitStrParts)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);

#ifdef QM_HAVE_LUA
// The same fields gathered with gmatch into a table from index 0.
void luaGmatchRounds(benchmark::State& state, const std::string& text) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  const auto fields = static_cast<lua_Integer>(splitFields(text));
  if (luaL_loadstring(L,
                      "local s = ... local t, n = {}, 0 "
                      "for p in string.gmatch(s, '[^,]+') do t[n] = p n = n + 1 end "
                      "return n") != 0)
    std::abort();
  lua_pushlstring(L, text.data(), text.size());
  for (auto _ : state) {
    lua_pushvalue(L, 1);
    lua_pushvalue(L, 2);
    if (lua_pcall(L, 1, 1, 0) != 0 || lua_tointeger(L, -1) != fields) std::abort();
    lua_settop(L, 2);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  lua_close(L);
}

void BM_LuaGmatchSplit(benchmark::State& state) { luaGmatchRounds(state, splitText()); }
BENCHMARK(BM_LuaGmatchSplit)->Unit(benchmark::kMillisecond);

void BM_LuaGmatchSplitParts(benchmark::State& state) {
  luaGmatchRounds(state, splitPartsText(state.range(0)));
}
BENCHMARK(BM_LuaGmatchSplitParts)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);
#endif

[[maybe_unused]] const int registered = [] {
  for (const Row& row : shortRows())
    benchmark::RegisterBenchmark((std::string("BM_ShortString/") + row.name).c_str(),
                                 BM_ShortString, &row);
  return 0;
}();

}  // namespace
