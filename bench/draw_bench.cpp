// The drawing library against the routines it ends in, into a 640x480
// brush selected as output (no display): 10,000 plain boxes through the
// Box command against FillBitmapRect of the same rectangles, and the same
// boxes from a script loop against the same loop in Lua 5.4 calling a C
// fill (when the Lua library is there); an
// anti-aliased circle of radius 50 through the Circle command against
// FT_Outline_Render of the same two-cubic outline (the circle drawn again,
// from the spans the engine kept, and, with no target, rasterized each
// time); a 100-vertex anti-aliased polygon through the coverage wrapper
// against cv::fillPoly on a bare cv::Mat; 100,000 lines of random ends through the Line command
// against a plain C Bresenham loop drawing the same lines into the same
// bitmap; lines corner to corner against lines along a row, as many
// pixels long, both through Line; 10,000 six-point polygons without
// anti-aliasing through the Polygon command against cairo filling the same
// polygons with CAIRO_ANTIALIAS_NONE into an image surface of the same
// size; likewise 1,000 forty-point polygons, 2,000 lines 8 pixels thick
// without anti-aliasing and 2,000 anti-aliased lines 1, 2 and 5 pixels
// thick against cairo (at most 1.0x its time each); 100,000 Plot calls of
// one pixel each from a script loop against cairo filling the same one-pixel
// rectangles into an image surface of the same size, one fill a call (at
// most 1.0x). Targets: at most 1.0x Lua's time for the box loop; at least 0.8x
// and 0.9x the speed of the reference; at most 1.0x, 2.0x and 1.0x its
// time; the Figure benchmarks
// print each as a figure line (bench/figure.h).
#include <benchmark/benchmark.h>
#include <ft2build.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#ifdef QM_HAVE_CAIRO
#include <cairo.h>
#endif
#ifdef QM_HAVE_LUA
#include <lua.hpp>
#endif

#include "bench/figure.h"
#include "draw/shape_private.h"
#include "draw/vector_private.h"
#include "tools/qmasm/qmasm.h"

namespace {

constexpr int32_t W = 640, H = 480, BOXES = 10000;

struct Player {
  VmState* L = nullptr;
  BrushObject* brush = nullptr;
  bool ready = false;
  Player() {
    L = VmOpenState();
    VmRegisterBaseFunctions(L);
    for (ErrorCode (*open)(VmState*) :
         {OpenGraphicsLibrary, OpenBrushLibrary, OpenBGPicLibrary, OpenDrawLibrary}) {
      VmPushValue(L, VM_GLOBALS_INDEX);
      if (open(L) != ERR_NONE) return;
      VmSetTop(L, 0);
    }
    ObjectId id{nullptr, 1};
    if (CreateBrushObject(&id, 0, W, H, 0, 0, 0, 0, 0, 0, 0, nullptr, &brush)) return;
    ready = !Call("SelectBrush", {1}) && !Call("SetFillStyle", {FILLCOLOR});
  }
  ErrorCode Call(const char* name, std::vector<double> args) {
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    VmPushString(L, lower.c_str());
    VmGetTable(L, VM_GLOBALS_INDEX);
    for (double a : args) VmPushNumber(L, a);
    ErrorCode e = VmPCall(L, static_cast<int>(args.size()), 0, 0);
    VmSetTop(L, 0);
    return e;
  }
};

Player& player() {
  static Player p;
  return p;
}

void BM_Box10000(benchmark::State& state) {
  Player& p = player();
  if (!p.ready) return state.SkipWithError("no player");
  VmState* L = p.L;
  VmPushString(L, "box");
  VmGetTable(L, VM_GLOBALS_INDEX);
  VmRef box = VmCreateReference(L, VM_REGISTRY_INDEX);
  for (auto _ : state)
    for (int32_t i = 0; i < BOXES; ++i) {
      VmRawGetI(L, VM_REGISTRY_INDEX, box);
      VmPushNumber(L, (i * 7) % 600);
      VmPushNumber(L, (i * 13) % 440);
      VmPushNumber(L, 32);
      VmPushNumber(L, 24);
      VmPushNumber(L, i & 0xFFFFFF);
      if (VmPCall(L, 5, 0, 0)) state.SkipWithError("Box failed");
    }
  VmReleaseReference(L, VM_REGISTRY_INDEX, box);
}
BENCHMARK(BM_Box10000)->Unit(benchmark::kMicrosecond);

void BM_FillBitmapRect10000(benchmark::State& state) {
  Player& p = player();
  if (!p.ready) return state.SkipWithError("no player");
  for (auto _ : state)
    for (int32_t i = 0; i < BOXES; ++i)
      FillBitmapRect(p.brush->bitmap, (i * 7) % 600, (i * 13) % 440, 32, 24, i & 0xFFFFFF);
}
BENCHMARK(BM_FillBitmapRect10000)->Unit(benchmark::kMicrosecond);

// The same 10,000 boxes as a user writes them: a script loop that calls
// Box each time (its name looked up each time), assembled and run in the
// player's VM, against the same loop in Lua 5.4 calling a C function that
// fills the same rectangle into the same bitmap with FillBitmapRect.
const char* const BOX_LOOP =
    ".line 1\n"
    "LOADNUM 0, 0\nLOADCONST 1, #9999\nLOADNUM 2, 1\nJUMP test\n"
    "body:\n"
    "GETGLOBAL 4, \"box\"\nMUL 5, 0, #7\nMOD 5, 5, #600\nMUL 6, 0, #13\nMOD 6, 6, #440\n"
    "LOADCONST 7, #32\nLOADCONST 8, #24\nBITAND 9, 0, #0xFFFFFF\nCALL 4, 6, 1\n"
    "test:\nFORLOOP 0, body\nRETURN 0, 1, 0\n";

// 100,000 pixels scattered over the brush, each by a Plot call of the loop.
constexpr int PLOTS = 100000;
const char* const PLOT_LOOP =
    ".line 1\n"
    "LOADNUM 0, 0\nLOADCONST 1, #99999\nLOADNUM 2, 1\nJUMP test\n"
    "body:\n"
    "GETGLOBAL 4, \"plot\"\nMUL 5, 0, #7\nMOD 5, 5, #640\nMUL 6, 0, #13\nMOD 6, 6, #480\n"
    "BITAND 7, 0, #0xFFFFFF\nCALL 4, 4, 1\n"
    "test:\nFORLOOP 0, body\nRETURN 0, 1, 0\n";

const char* readOnce(VmState*, void* data, size_t* size) {
  auto* chunk = static_cast<std::vector<uint8_t>*>(data);
  *size = chunk->size();
  const char* bytes = chunk->empty() ? nullptr : reinterpret_cast<const char*>(chunk->data());
  chunk->clear();  // the whole chunk the first time, then the end
  return bytes;
}

// Runs the assembled loop once an iteration in the player's VM.
void runScriptLoop(benchmark::State& state, const char* text, const char* name) {
  Player& p = player();
  if (!p.ready) return state.SkipWithError("no player");
  VmState* L = p.L;
  std::vector<uint8_t> chunk;
  std::string error;
  if (!qmasm::AssembleChunk(text, &chunk, &error) || VmLoad(L, readOnce, &chunk, name))
    return state.SkipWithError(("the loop does not load: " + error).c_str());
  VmRef loop = VmCreateReference(L, VM_REGISTRY_INDEX);
  for (auto _ : state) {
    VmRawGetI(L, VM_REGISTRY_INDEX, loop);
    if (VmPCall(L, 0, 0, 0)) state.SkipWithError("the loop failed");
  }
  VmReleaseReference(L, VM_REGISTRY_INDEX, loop);
}

void BM_BoxLoop10000(benchmark::State& state) { runScriptLoop(state, BOX_LOOP, "=boxes"); }
BENCHMARK(BM_BoxLoop10000)->Unit(benchmark::kMicrosecond);

void BM_Plots100000(benchmark::State& state) { runScriptLoop(state, PLOT_LOOP, "=plots"); }
BENCHMARK(BM_Plots100000)->Unit(benchmark::kMillisecond);

// The same pixels by cairo: a one-pixel rectangle filled in its colour
// each, into a 640x480 ARGB image surface.
void BM_CairoPlots100000(benchmark::State& state) {
#ifdef QM_HAVE_CAIRO
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, W, H);
  cairo_t* cr = cairo_create(surface);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  for (auto _ : state) {
    for (int i = 0; i < PLOTS; ++i) {
      const int c = i & 0xFFFFFF;
      cairo_set_source_rgb(cr, ((c >> 16) & 255) / 255.0, ((c >> 8) & 255) / 255.0,
                           (c & 255) / 255.0);
      cairo_rectangle(cr, (i * 7) % 640, (i * 13) % 480, 1, 1);
      cairo_fill(cr);
    }
    cairo_surface_flush(surface);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
#else
  state.SkipWithError("built without cairo");
#endif
}
BENCHMARK(BM_CairoPlots100000)->Unit(benchmark::kMillisecond);

#ifdef QM_HAVE_LUA
// fill(x, y, width, height, colour) into the bitmap in the upvalue.
int luaFill(lua_State* L) {
  auto* bitmap = static_cast<BitmapHandle*>(lua_touserdata(L, lua_upvalueindex(1)));
  FillBitmapRect(bitmap, static_cast<int32_t>(luaL_checkinteger(L, 1)),
                 static_cast<int32_t>(luaL_checkinteger(L, 2)),
                 static_cast<int32_t>(luaL_checkinteger(L, 3)),
                 static_cast<int32_t>(luaL_checkinteger(L, 4)),
                 static_cast<uint32_t>(luaL_checkinteger(L, 5)));
  return 0;
}
#endif

void BM_LuaFillLoop10000(benchmark::State& state) {
#ifdef QM_HAVE_LUA
  Player& p = player();
  if (!p.ready) return state.SkipWithError("no player");
  lua_State* L = luaL_newstate();
  lua_pushlightuserdata(L, p.brush->bitmap);
  lua_pushcclosure(L, luaFill, 1);
  lua_setglobal(L, "fill");
  if (luaL_loadstring(L,
                      "for i = 0, 9999 do\n"
                      "  fill((i * 7) % 600, (i * 13) % 440, 32, 24, i & 0xFFFFFF)\n"
                      "end\n")) {
    lua_close(L);
    return state.SkipWithError("the Lua loop does not load");
  }
  for (auto _ : state) {
    lua_pushvalue(L, -1);
    if (lua_pcall(L, 0, 0, 0)) {
      state.SkipWithError("the Lua loop failed");
      break;
    }
  }
  lua_close(L);
#else
  state.SkipWithError("built without Lua 5.4");
#endif
}
BENCHMARK(BM_LuaFillLoop10000)->Unit(benchmark::kMicrosecond);

void BM_CircleAntialiased50(benchmark::State& state) {
  Player& p = player();
  if (!p.ready || p.Call("SetFormStyle", {FORM_ANTIALIAS})) return state.SkipWithError("no player");
  for (auto _ : state)
    if (p.Call("Circle", {100, 100, 50, 0xFF8000})) state.SkipWithError("Circle failed");
  p.Call("SetFormStyle", {FORM_NORMAL});
}
BENCHMARK(BM_CircleAntialiased50)->Unit(benchmark::kMicrosecond);

// The same circle with the engine's kept spans forgotten before each one,
// so that every circle is rasterized: what a circle of a new size costs.
void BM_CircleAntialiased50Rasterized(benchmark::State& state) {
  Player& p = player();
  if (!p.ready || p.Call("SetFormStyle", {FORM_ANTIALIAS})) return state.SkipWithError("no player");
  for (auto _ : state) {
    ClearShapeSpanCache();
    if (p.Call("Circle", {100, 100, 50, 0xFF8000})) state.SkipWithError("Circle failed");
  }
  p.Call("SetFormStyle", {FORM_NORMAL});
}
BENCHMARK(BM_CircleAntialiased50Rasterized)->Unit(benchmark::kMicrosecond);

// The outline the engine builds for a radius-50 disc: two cubic halves
// with control points (4/3) tan(pi / 4) r along the tangents, rendered by
// FreeType into a cleared 100 x 134 coverage buffer.
struct FreeTypeDisc {
  FT_Library lib = nullptr;
  FT_Vector points[7];
  char tags[7] = {FT_CURVE_TAG_ON,    FT_CURVE_TAG_CUBIC, FT_CURVE_TAG_CUBIC, FT_CURVE_TAG_ON,
                  FT_CURVE_TAG_CUBIC, FT_CURVE_TAG_CUBIC, FT_CURVE_TAG_ON};
  short contours[1] = {6};
  FT_Outline outline{};
  std::vector<uint8_t> buffer = std::vector<uint8_t>(100 * 134);
  FreeTypeDisc() {
    if (FT_Init_FreeType(&lib)) lib = nullptr;
    const double r = 50, k = 4.0 / 3.0 * r;
    auto v = [](double x, double y) {
      return FT_Vector{static_cast<FT_Pos>((x + 50) * 64), static_cast<FT_Pos>((y + 67) * 64)};
    };
    const FT_Vector p[7] = {v(r, 0), v(r, k), v(-r, k), v(-r, 0), v(-r, -k), v(r, -k), v(r, 0)};
    std::copy(p, p + 7, points);
    outline.n_points = 7;
    outline.n_contours = 1;
    outline.points = points;
    outline.tags = tags;
    outline.contours = contours;
  }
  ~FreeTypeDisc() {
    if (lib) FT_Done_FreeType(lib);
  }
  void Render() {
    std::memset(buffer.data(), 0, buffer.size());
    FT_Bitmap bitmap{};
    bitmap.rows = 134;
    bitmap.width = 100;
    bitmap.pitch = 100;
    bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
    bitmap.num_grays = 256;
    bitmap.buffer = buffer.data();
    FT_Raster_Params params{};
    params.target = &bitmap;
    params.flags = FT_RASTER_FLAG_AA;
    FT_Outline_Render(lib, &outline, &params);
    benchmark::DoNotOptimize(buffer.data());
  }
};

void BM_FTOutlineRender50(benchmark::State& state) {
  FreeTypeDisc disc;
  if (!disc.lib) return state.SkipWithError("no FreeType");
  for (auto _ : state) disc.Render();
}
BENCHMARK(BM_FTOutlineRender50)->Unit(benchmark::kMicrosecond);

std::vector<int32_t> star100() {
  std::vector<int32_t> p;
  for (int i = 0; i < 100; ++i) {
    double a = i * 2 * 3.14159265358979 / 100, r = i % 2 ? 150 : 200;
    p.push_back(static_cast<int32_t>(320 + r * std::cos(a)));
    p.push_back(static_cast<int32_t>(240 + r * std::sin(a)));
  }
  return p;
}

void BM_CoveragePolygon100(benchmark::State& state) {
  std::vector<int32_t> p = star100();
  Coverage c;
  c.Make(W, H);
  for (auto _ : state) {
    std::fill(c.bytes.begin(), c.bytes.end(), 0);
    CoverageFillPolygon(&c, p.data(), 100, 1);
    benchmark::DoNotOptimize(c.bytes.data());
  }
}
BENCHMARK(BM_CoveragePolygon100)->Unit(benchmark::kMicrosecond);

void BM_CvFillPoly100(benchmark::State& state) {
  std::vector<int32_t> p = star100();
  std::vector<cv::Point> points;
  for (size_t i = 0; i < p.size(); i += 2) points.emplace_back(p[i], p[i + 1]);
  cv::Mat m(H, W, CV_8UC1);
  for (auto _ : state) {
    m.setTo(0);
    const cv::Point* contours[1] = {points.data()};
    int counts[1] = {100};
    cv::fillPoly(m, contours, counts, 1, cv::Scalar(255), cv::LINE_AA);
    benchmark::DoNotOptimize(m.data);
  }
}
BENCHMARK(BM_CvFillPoly100)->Unit(benchmark::kMicrosecond);

// The figures: each side in turn, many rounds, in one run.
constexpr int ROUNDS = 41;

void BM_FigureBox(benchmark::State& state) {
  Player& p = player();
  if (!p.ready) return state.SkipWithError("no player");
  VmState* L = p.L;
  VmPushString(L, "box");
  VmGetTable(L, VM_GLOBALS_INDEX);
  VmRef box = VmCreateReference(L, VM_REGISTRY_INDEX);
  benchfigure::Measure(
      state, "draw: 10000 Box 32x24 into a 640x480 brush vs FillBitmapRect",
      benchfigure::Kind::SPEED, 0.9, ROUNDS,
      [&] {
        for (int32_t i = 0; i < BOXES; ++i) {
          VmRawGetI(L, VM_REGISTRY_INDEX, box);
          VmPushNumber(L, (i * 7) % 600);
          VmPushNumber(L, (i * 13) % 440);
          VmPushNumber(L, 32);
          VmPushNumber(L, 24);
          VmPushNumber(L, i & 0xFFFFFF);
          VmPCall(L, 5, 0, 0);
        }
      },
      [&] {
        for (int32_t i = 0; i < BOXES; ++i)
          FillBitmapRect(p.brush->bitmap, (i * 7) % 600, (i * 13) % 440, 32, 24, i & 0xFFFFFF);
      });
  VmReleaseReference(L, VM_REGISTRY_INDEX, box);
}
BENCHMARK(BM_FigureBox)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr int CIRCLES = 200;

void BM_FigureCircle(benchmark::State& state) {
  Player& p = player();
  FreeTypeDisc disc;
  if (!p.ready || !disc.lib || p.Call("SetFormStyle", {FORM_ANTIALIAS}))
    return state.SkipWithError("no player");
  benchfigure::Measure(
      state, "draw: anti-aliased Circle r=50 vs FT_Outline_Render", benchfigure::Kind::SPEED, 0.8,
      ROUNDS,
      [&] {
        for (int i = 0; i < CIRCLES; ++i) p.Call("Circle", {100, 100, 50, 0xFF8000});
      },
      [&] {
        for (int i = 0; i < CIRCLES; ++i) disc.Render();
      });
  p.Call("SetFormStyle", {FORM_NORMAL});
}
BENCHMARK(BM_FigureCircle)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FigurePolygon(benchmark::State& state) {
  std::vector<int32_t> p = star100();
  Coverage c;
  c.Make(W, H);
  std::vector<cv::Point> points;
  for (size_t i = 0; i < p.size(); i += 2) points.emplace_back(p[i], p[i + 1]);
  cv::Mat m(H, W, CV_8UC1);
  benchfigure::Measure(
      state, "draw: anti-aliased 100-vertex polygon coverage vs cv::fillPoly",
      benchfigure::Kind::SPEED, 0.9, ROUNDS,
      [&] {
        for (int i = 0; i < 20; ++i) {
          std::fill(c.bytes.begin(), c.bytes.end(), 0);
          CoverageFillPolygon(&c, p.data(), 100, 1);
          benchmark::DoNotOptimize(c.bytes.data());
        }
      },
      [&] {
        for (int i = 0; i < 20; ++i) {
          m.setTo(0);
          const cv::Point* contours[1] = {points.data()};
          int counts[1] = {100};
          cv::fillPoly(m, contours, counts, 1, cv::Scalar(255), cv::LINE_AA);
          benchmark::DoNotOptimize(m.data);
        }
      });
}
BENCHMARK(BM_FigurePolygon)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Lines and polygons ----

// splitmix64, so that every run draws the same figures.
struct Rng {
  uint64_t s = 1;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int32_t below(int32_t n) { return static_cast<int32_t>(next() % static_cast<uint64_t>(n)); }
};

constexpr int32_t LINES = 100000, LONG_LINES = 20000, POLYGONS = 10000;

struct Line {
  int32_t x1, y1, x2, y2;
  uint32_t color;
};

const std::vector<Line>& randomLines() {
  static const std::vector<Line> lines = [] {
    Rng r;
    std::vector<Line> out;
    for (int32_t i = 0; i < LINES; ++i)
      out.push_back(Line{r.below(W), r.below(H), r.below(W), r.below(H),
                         static_cast<uint32_t>(r.next()) & 0xFFFFFF});
    return out;
  }();
  return lines;
}

// A registry reference to a command, and calls of it with numbers.
struct Command {
  VmState* L;
  VmRef ref;
  Command(VmState* state, const char* name) : L(state) {
    VmPushString(L, name);
    VmGetTable(L, VM_GLOBALS_INDEX);
    ref = VmCreateReference(L, VM_REGISTRY_INDEX);
  }
  ~Command() { VmReleaseReference(L, VM_REGISTRY_INDEX, ref); }
  bool Call(std::initializer_list<double> args) {
    VmRawGetI(L, VM_REGISTRY_INDEX, ref);
    for (double a : args) VmPushNumber(L, a);
    return VmPCall(L, static_cast<int>(args.size()), 0, 0) == ERR_NONE;
  }
};

void lineCommands(Command& line, const std::vector<Line>& lines) {
  for (const Line& l : lines)
    line.Call({double(l.x1), double(l.y1), double(l.x2), double(l.y2), double(l.color)});
}

// The plain C loop a user would write: Bresenham's error term over all
// eight octants, one pixel a step, into the locked brush.
void bresenhamLines(BrushObject* brush, const std::vector<Line>& lines) {
  BitmapLock lock{};
  if (!LockBitmap(brush->bitmap, 1, &lock)) return;
  auto* pixels = reinterpret_cast<uint32_t*>(lock.address);
  const int32_t stride = lock.rowLength;
  for (const Line& l : lines) {
    int32_t x = l.x1, y = l.y1;
    const int32_t dx = std::abs(l.x2 - x), sx = x < l.x2 ? 1 : -1;
    const int32_t dy = -std::abs(l.y2 - y), sy = y < l.y2 ? 1 : -1;
    int32_t err = dx + dy;
    for (;;) {
      pixels[y * stride + x] = l.color;
      if (x == l.x2 && y == l.y2) break;
      const int32_t e2 = 2 * err;
      if (e2 >= dy) err += dy, x += sx;
      if (e2 <= dx) err += dx, y += sy;
    }
  }
  benchmark::DoNotOptimize(pixels);
  UnlockBitmap(&lock);
}

void BM_Lines100000(benchmark::State& state) {
  Player& p = player();
  if (!p.ready) return state.SkipWithError("no player");
  Command line(p.L, "line");
  const std::vector<Line>& lines = randomLines();
  for (auto _ : state) lineCommands(line, lines);
}
BENCHMARK(BM_Lines100000)->Unit(benchmark::kMillisecond);

void BM_BresenhamLines100000(benchmark::State& state) {
  Player& p = player();
  if (!p.ready) return state.SkipWithError("no player");
  const std::vector<Line>& lines = randomLines();
  for (auto _ : state) bresenhamLines(p.brush, lines);
}
BENCHMARK(BM_BresenhamLines100000)->Unit(benchmark::kMillisecond);

// 20,000 lines of 640 pixels: corner to corner across the brush, now
// one way and now the other, and along a row.
std::vector<Line> longLines(bool diagonal) {
  std::vector<Line> out;
  for (int32_t i = 0; i < LONG_LINES; ++i) {
    const int32_t y = i % H;
    const uint32_t c = static_cast<uint32_t>(i * 2654435761u) & 0xFFFFFF;
    out.push_back(diagonal ? (i % 2 ? Line{0, 0, W - 1, H - 1, c} : Line{0, H - 1, W - 1, 0, c})
                           : Line{0, y, W - 1, y, c});
  }
  return out;
}

void BM_DiagonalLines(benchmark::State& state) {
  Player& p = player();
  if (!p.ready) return state.SkipWithError("no player");
  Command line(p.L, "line");
  const std::vector<Line> lines = longLines(true);
  for (auto _ : state) lineCommands(line, lines);
}
BENCHMARK(BM_DiagonalLines)->Unit(benchmark::kMillisecond);

void BM_HorizontalLines(benchmark::State& state) {
  Player& p = player();
  if (!p.ready) return state.SkipWithError("no player");
  Command line(p.L, "line");
  const std::vector<Line> lines = longLines(false);
  for (auto _ : state) lineCommands(line, lines);
}
BENCHMARK(BM_HorizontalLines)->Unit(benchmark::kMillisecond);

// Six points around a centre, at radii of 15 to 60 pixels, in 64 shapes,
// each drawn at 10,000 / 64 places.
struct Hexagon {
  int32_t points[12];
  int32_t minX, minY;
};

const std::vector<Hexagon>& hexagons() {
  static const std::vector<Hexagon> shapes = [] {
    Rng r;
    std::vector<Hexagon> out(64);
    for (Hexagon& h : out) {
      h.minX = h.minY = INT32_MAX;
      for (int k = 0; k < 6; ++k) {
        const double a = (k + (r.below(100) - 50) / 200.0) * 3.14159265358979 / 3;
        const double radius = 15 + r.below(46);
        h.points[2 * k] = static_cast<int32_t>(std::lrint(60 + radius * std::cos(a)));
        h.points[2 * k + 1] = static_cast<int32_t>(std::lrint(60 + radius * std::sin(a)));
        h.minX = std::min(h.minX, h.points[2 * k]);
        h.minY = std::min(h.minY, h.points[2 * k + 1]);
      }
    }
    return out;
  }();
  return shapes;
}

struct Placed {
  int32_t shape, x, y;
  uint32_t color;
};

const std::vector<Placed>& placements() {
  static const std::vector<Placed> all = [] {
    Rng r;
    std::vector<Placed> out;
    for (int32_t i = 0; i < POLYGONS; ++i)
      out.push_back(Placed{i % 64, r.below(W - 120), r.below(H - 120),
                           static_cast<uint32_t>(r.next()) & 0xFFFFFF});
    return out;
  }();
  return all;
}

// The Polygon command with vertex tables made once, as a script keeps
// its shapes.
struct PolygonCommands {
  Player& p;
  Command polygon;
  std::vector<VmRef> tables;
  explicit PolygonCommands(Player& player) : p(player), polygon(player.L, "polygon") {
    placements();
    for (const Hexagon& h : hexagons()) {
      VmNewTable(p.L);
      for (int k = 0; k < 12; ++k) {
        VmPushNumber(p.L, k);
        VmPushNumber(p.L, h.points[k]);
        VmSetTable(p.L, -3);
      }
      tables.push_back(VmCreateReference(p.L, VM_REGISTRY_INDEX));
    }
  }
  ~PolygonCommands() {
    for (VmRef t : tables) VmReleaseReference(p.L, VM_REGISTRY_INDEX, t);
  }
  void Draw() {
    VmState* L = p.L;
    for (const Placed& c : placements()) {
      const Hexagon& h = hexagons()[static_cast<size_t>(c.shape)];
      VmRawGetI(L, VM_REGISTRY_INDEX, polygon.ref);
      VmPushNumber(L, c.x + h.minX);
      VmPushNumber(L, c.y + h.minY);
      VmRawGetI(L, VM_REGISTRY_INDEX, tables[static_cast<size_t>(c.shape)]);
      VmPushNumber(L, 6);
      VmPushNumber(L, c.color);
      VmPCall(L, 5, 0, 0);
    }
  }
};

void BM_Polygons10000(benchmark::State& state) {
  Player& p = player();
  if (!p.ready) return state.SkipWithError("no player");
  PolygonCommands commands(p);
  for (auto _ : state) commands.Draw();
}
BENCHMARK(BM_Polygons10000)->Unit(benchmark::kMillisecond);

#ifdef QM_HAVE_CAIRO
// The same polygons filled by cairo without anti-aliasing into a 640x480
// ARGB image surface, one path and fill each.
struct CairoPolygons {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, W, H);
  cairo_t* cr = cairo_create(surface);
  CairoPolygons() {
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    placements();
    hexagons();
  }
  ~CairoPolygons() {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
  void Draw() {
    for (const Placed& c : placements()) {
      const Hexagon& h = hexagons()[static_cast<size_t>(c.shape)];
      cairo_new_path(cr);
      cairo_move_to(cr, c.x + h.points[0], c.y + h.points[1]);
      for (int k = 1; k < 6; ++k)
        cairo_line_to(cr, c.x + h.points[2 * k], c.y + h.points[2 * k + 1]);
      cairo_close_path(cr);
      cairo_set_source_rgb(cr, ((c.color >> 16) & 255) / 255.0, ((c.color >> 8) & 255) / 255.0,
                           (c.color & 255) / 255.0);
      cairo_fill(cr);
    }
    cairo_surface_flush(surface);
  }
};
#endif

void BM_CairoPolygons10000(benchmark::State& state) {
#ifdef QM_HAVE_CAIRO
  CairoPolygons cairo;
  for (auto _ : state) cairo.Draw();
#else
  state.SkipWithError("built without cairo");
#endif
}
BENCHMARK(BM_CairoPolygons10000)->Unit(benchmark::kMillisecond);

// Forty points around a centre at radii of 20 to 60 pixels, in 64 shapes,
// each filled at 1,000 / 64 places without anti-aliasing; and 2,000 lines
// of random ends, 8 pixels thick with round ends without anti-aliasing and
// 1 pixel thin anti-aliased. The same shapes through cairo into an image
// surface of the same size.
constexpr int32_t STAR_POINTS = 40, STARS = 1000, STROKES = 2000, THICK = 8;

struct Star {
  int32_t points[2 * STAR_POINTS];
  int32_t minX, minY;
};

const std::vector<Star>& stars() {
  static const std::vector<Star> shapes = [] {
    Rng r;
    std::vector<Star> out(64);
    for (Star& s : out) {
      s.minX = s.minY = INT32_MAX;
      for (int k = 0; k < STAR_POINTS; ++k) {
        const double a = k * 2 * 3.14159265358979 / STAR_POINTS;
        const double radius = 20 + r.below(41);
        s.points[2 * k] = static_cast<int32_t>(std::lrint(60 + radius * std::cos(a)));
        s.points[2 * k + 1] = static_cast<int32_t>(std::lrint(60 + radius * std::sin(a)));
        s.minX = std::min(s.minX, s.points[2 * k]);
        s.minY = std::min(s.minY, s.points[2 * k + 1]);
      }
    }
    return out;
  }();
  return shapes;
}

const std::vector<Line>& strokes() {
  static const std::vector<Line> all = [] {
    Rng r;
    std::vector<Line> out;
    for (int32_t i = 0; i < STROKES; ++i)
      out.push_back(Line{r.below(W), r.below(H), r.below(W), r.below(H),
                         static_cast<uint32_t>(r.next()) & 0xFFFFFF});
    return out;
  }();
  return all;
}

// Polygon calls with star tables made once, placed as the six-point
// polygons are.
struct StarCommands {
  Player& p;
  Command polygon;
  std::vector<VmRef> tables;
  explicit StarCommands(Player& player) : p(player), polygon(player.L, "polygon") {
    for (const Star& s : stars()) {
      VmNewTable(p.L);
      for (int k = 0; k < 2 * STAR_POINTS; ++k) {
        VmPushNumber(p.L, k);
        VmPushNumber(p.L, s.points[k]);
        VmSetTable(p.L, -3);
      }
      tables.push_back(VmCreateReference(p.L, VM_REGISTRY_INDEX));
    }
  }
  ~StarCommands() {
    for (VmRef t : tables) VmReleaseReference(p.L, VM_REGISTRY_INDEX, t);
  }
  void Draw() {
    VmState* L = p.L;
    const std::vector<Placed>& at = placements();
    for (int32_t i = 0; i < STARS; ++i) {
      const Placed& c = at[static_cast<size_t>(i)];
      const Star& s = stars()[static_cast<size_t>(c.shape)];
      VmRawGetI(L, VM_REGISTRY_INDEX, polygon.ref);
      VmPushNumber(L, c.x + s.minX);
      VmPushNumber(L, c.y + s.minY);
      VmRawGetI(L, VM_REGISTRY_INDEX, tables[static_cast<size_t>(c.shape)]);
      VmPushNumber(L, STAR_POINTS);
      VmPushNumber(L, c.color);
      VmPCall(L, 5, 0, 0);
    }
  }
};

void lineStrokes(Command& line, double thickness) {
  VmState* L = line.L;
  for (const Line& l : strokes()) {
    VmRawGetI(L, VM_REGISTRY_INDEX, line.ref);
    VmPushNumber(L, l.x1);
    VmPushNumber(L, l.y1);
    VmPushNumber(L, l.x2);
    VmPushNumber(L, l.y2);
    VmPushNumber(L, l.color);
    VmPushNumber(L, thickness);
    VmPCall(L, 6, 0, 0);
  }
}

void BM_Polygons40Points(benchmark::State& state) {
  Player& p = player();
  if (!p.ready) return state.SkipWithError("no player");
  StarCommands commands(p);
  for (auto _ : state) commands.Draw();
}
BENCHMARK(BM_Polygons40Points)->Unit(benchmark::kMillisecond);

void BM_ThickLines(benchmark::State& state) {
  Player& p = player();
  if (!p.ready) return state.SkipWithError("no player");
  Command line(p.L, "line");
  for (auto _ : state) lineStrokes(line, THICK);
}
BENCHMARK(BM_ThickLines)->Unit(benchmark::kMillisecond);

void BM_AntialiasedLines(benchmark::State& state) {
  Player& p = player();
  if (!p.ready) return state.SkipWithError("no player");
  Command line(p.L, "line");
  if (p.Call("SetFormStyle", {FORM_ANTIALIAS})) return state.SkipWithError("no form style");
  for (auto _ : state) lineStrokes(line, 1);
  p.Call("SetFormStyle", {FORM_NORMAL});
}
BENCHMARK(BM_AntialiasedLines)->Unit(benchmark::kMillisecond);

// The same lines anti-aliased, as many pixels thick as the argument.
void BM_AntialiasedThickLines(benchmark::State& state) {
  Player& p = player();
  if (!p.ready) return state.SkipWithError("no player");
  Command line(p.L, "line");
  if (p.Call("SetFormStyle", {FORM_ANTIALIAS})) return state.SkipWithError("no form style");
  for (auto _ : state) lineStrokes(line, static_cast<double>(state.range(0)));
  p.Call("SetFormStyle", {FORM_NORMAL});
}
BENCHMARK(BM_AntialiasedThickLines)->Arg(2)->Arg(5)->Unit(benchmark::kMillisecond);

#ifdef QM_HAVE_CAIRO
struct CairoSurface {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, W, H);
  cairo_t* cr = cairo_create(surface);
  ~CairoSurface() {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
  void Colour(uint32_t c) {
    cairo_set_source_rgb(cr, ((c >> 16) & 255) / 255.0, ((c >> 8) & 255) / 255.0,
                         (c & 255) / 255.0);
  }
  void Stars() {
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    const std::vector<Placed>& at = placements();
    for (int32_t i = 0; i < STARS; ++i) {
      const Placed& c = at[static_cast<size_t>(i)];
      const Star& s = stars()[static_cast<size_t>(c.shape)];
      cairo_new_path(cr);
      cairo_move_to(cr, c.x + s.points[0], c.y + s.points[1]);
      for (int k = 1; k < STAR_POINTS; ++k)
        cairo_line_to(cr, c.x + s.points[2 * k], c.y + s.points[2 * k + 1]);
      cairo_close_path(cr);
      Colour(c.color);
      cairo_fill(cr);
    }
    cairo_surface_flush(surface);
  }
  void Strokes(double width, bool antialias) {
    cairo_set_antialias(cr, antialias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    for (const Line& l : strokes()) {
      cairo_new_path(cr);
      cairo_move_to(cr, l.x1 + 0.5, l.y1 + 0.5);
      cairo_line_to(cr, l.x2 + 0.5, l.y2 + 0.5);
      Colour(l.color);
      cairo_stroke(cr);
    }
    cairo_surface_flush(surface);
  }
};
#endif

void BM_CairoPolygons40Points(benchmark::State& state) {
#ifdef QM_HAVE_CAIRO
  CairoSurface cairo;
  for (auto _ : state) cairo.Stars();
#else
  state.SkipWithError("built without cairo");
#endif
}
BENCHMARK(BM_CairoPolygons40Points)->Unit(benchmark::kMillisecond);

void BM_CairoThickLines(benchmark::State& state) {
#ifdef QM_HAVE_CAIRO
  CairoSurface cairo;
  for (auto _ : state) cairo.Strokes(THICK, false);
#else
  state.SkipWithError("built without cairo");
#endif
}
BENCHMARK(BM_CairoThickLines)->Unit(benchmark::kMillisecond);

void BM_CairoAntialiasedLines(benchmark::State& state) {
#ifdef QM_HAVE_CAIRO
  CairoSurface cairo;
  for (auto _ : state) cairo.Strokes(1, true);
#else
  state.SkipWithError("built without cairo");
#endif
}
BENCHMARK(BM_CairoAntialiasedLines)->Unit(benchmark::kMillisecond);

void BM_CairoAntialiasedThickLines(benchmark::State& state) {
#ifdef QM_HAVE_CAIRO
  CairoSurface cairo;
  for (auto _ : state) cairo.Strokes(static_cast<double>(state.range(0)), true);
#else
  state.SkipWithError("built without cairo");
#endif
}
BENCHMARK(BM_CairoAntialiasedThickLines)->Arg(2)->Arg(5)->Unit(benchmark::kMillisecond);

void BM_FigureLines(benchmark::State& state) {
  Player& p = player();
  if (!p.ready) return state.SkipWithError("no player");
  Command line(p.L, "line");
  benchfigure::Measure(
      state, "draw: 100000 random Line into a 640x480 brush vs a plain C Bresenham",
      benchfigure::Kind::TIME, 1.0, 15, [&] { lineCommands(line, randomLines()); },
      [&] { bresenhamLines(p.brush, randomLines()); });
}
BENCHMARK(BM_FigureLines)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FigureDiagonal(benchmark::State& state) {
  Player& p = player();
  if (!p.ready) return state.SkipWithError("no player");
  Command line(p.L, "line");
  const std::vector<Line> diagonal = longLines(true), horizontal = longLines(false);
  benchfigure::Measure(
      state, "draw: 20000 Line corner to corner of a 640x480 brush vs along a row",
      benchfigure::Kind::TIME, 2.0, ROUNDS, [&] { lineCommands(line, diagonal); },
      [&] { lineCommands(line, horizontal); });
}
BENCHMARK(BM_FigureDiagonal)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FigureAntialiasedThickLines(benchmark::State& state) {
#ifdef QM_HAVE_CAIRO
  Player& p = player();
  if (!p.ready) return state.SkipWithError("no player");
  Command line(p.L, "line");
  CairoSurface cairo;
  const double thickness = static_cast<double>(state.range(0));
  const std::string what =
      "draw: 2000 anti-aliased Line " + std::to_string(state.range(0)) + " pixels thick vs cairo";
  if (p.Call("SetFormStyle", {FORM_ANTIALIAS})) return state.SkipWithError("no form style");
  benchfigure::Measure(
      state, what.c_str(), benchfigure::Kind::TIME, 1.0, ROUNDS,
      [&] { lineStrokes(line, thickness); }, [&] { cairo.Strokes(thickness, true); });
  p.Call("SetFormStyle", {FORM_NORMAL});
#else
  state.SkipWithError("built without cairo");
#endif
}
BENCHMARK(BM_FigureAntialiasedThickLines)
    ->Arg(2)
    ->Arg(5)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_FigurePolygons(benchmark::State& state) {
#ifdef QM_HAVE_CAIRO
  Player& p = player();
  if (!p.ready) return state.SkipWithError("no player");
  PolygonCommands commands(p);
  CairoPolygons cairo;
  benchfigure::Measure(
      state, "draw: 10000 six-point Polygon vs cairo, no anti-aliasing", benchfigure::Kind::TIME,
      1.0, ROUNDS, [&] { commands.Draw(); }, [&] { cairo.Draw(); });
#else
  state.SkipWithError("built without cairo");
#endif
}
BENCHMARK(BM_FigurePolygons)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
