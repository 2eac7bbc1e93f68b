// Shapes and lines on a window as a user draws them: the built `quillmere`
// program runs an applet that draws one kind of shape many times at
// places that move across its 640x480 display, on a private Xvfb server,
// in three ways: straight onto the plain window (no double buffering, no
// layers), into a 640x480 brush selected as output, and onto the window
// double-buffered with one Flip at the end. An applet that draws nothing
// gives the start-up. The runs take turns; each figure is the median
// processor time (user and system) of the whole process, less the
// start-up's, per shape. Targets: a shape on the plain window at most 3.0x
// the same shape into a brush (a line of text at most 2.0x), and at most
// 2.0x the same on the double-buffered window with its one Flip. A brush
// with an alpha channel drawn by DisplayBrush is measured the same way.
// Plot on the plain window is also set beside cairo filling the same
// one-pixel rectangles, one fill a call, into a 640x480 X window of its
// own on the same server, the loop's processor time (target: Plot at most
// 1.0x). And the first anti-aliased shape of a run against the second:
// applets that draw none, one and two of a kind (its libraries loaded by
// the first), the least of several runs each, the first's cost less the
// second's (target: at most 10 ms).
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

#ifdef QM_HAVE_CAIRO_XLIB
#include <X11/Xlib.h>
#include <cairo-xlib.h>
#include <cairo.h>
#endif

namespace {

constexpr int RUNS = 5;  // an odd count gives a true median
// The first shape's runs are short: more of them, the least of each kept.
constexpr int FIRST_RUNS = 15;

// One kind of drawing: how many the applet draws (enough that the
// cheapest way takes far longer than start-up varies), its fill style
// (#FILLNONE 0, #FILLCOLOR 1), what else it does once before the loop
// (#ANTIALIAS is 16; a vertex table in R(3)), and the call in the loop,
// made from R(4) with x in R(5), y in R(6) and the colour in R(20), each
// instruction a line.
struct Shape {
  const char* name;
  int count;
  int fill;
  const char* before;
  const char* call;
  const char* prepare = "";  // once, before the way's set-up
};

// clang-format off
const Shape SHAPES[] = {
    {"Box", 200000, 1, "",
     "GETGLOBAL 4, \"box\"\nLOADCONST 7, #32\nLOADCONST 8, #24\nMOVE 9, 20\nCALL 4, 6, 1\n"},
    {"Circle", 20000, 1, "",
     "GETGLOBAL 4, \"circle\"\nLOADCONST 7, #12\nMOVE 8, 20\nCALL 4, 5, 1\n"},
    {"Ellipse", 20000, 1, "",
     "GETGLOBAL 4, \"ellipse\"\nLOADCONST 7, #16\nLOADCONST 8, #10\nMOVE 9, 20\n"
     "CALL 4, 6, 1\n"},
    {"Arc", 20000, 1, "",
     "GETGLOBAL 4, \"arc\"\nLOADCONST 7, #16\nLOADCONST 8, #12\nLOADCONST 9, #30\n"
     "LOADCONST 10, #250\nMOVE 11, 20\nCALL 4, 8, 1\n"},
    {"Polygon", 20000, 1,
     "NEWTABLE 3, 0, 4\n"
     "SETTABLE 3, #0, #0\nSETTABLE 3, #1, #4\nSETTABLE 3, #2, #20\nSETTABLE 3, #3, #0\n"
     "SETTABLE 3, #4, #30\nSETTABLE 3, #5, #14\nSETTABLE 3, #6, #22\nSETTABLE 3, #7, #26\n"
     "SETTABLE 3, #8, #6\nSETTABLE 3, #9, #24\nSETTABLE 3, #10, #2\nSETTABLE 3, #11, #12\n",
     "GETGLOBAL 4, \"polygon\"\nMOVE 7, 3\nLOADCONST 8, #6\nMOVE 9, 20\nCALL 4, 6, 1\n"},
    {"outlined Box", 100000, 0, "",
     "GETGLOBAL 4, \"box\"\nLOADCONST 7, #32\nLOADCONST 8, #24\nMOVE 9, 20\nCALL 4, 6, 1\n"},
    {"anti-aliased Circle", 20000, 1,
     "GETGLOBAL 4, \"setformstyle\"\nLOADNUM 5, 16\nCALL 4, 2, 1\n",
     "GETGLOBAL 4, \"circle\"\nLOADCONST 7, #12\nMOVE 8, 20\nCALL 4, 5, 1\n"},
    {"Line", 50000, 0, "",
     "GETGLOBAL 4, \"line\"\nLOADCONST 7, #40\nADD 7, 5, 7\nLOADCONST 8, #30\nADD 8, 6, 8\n"
     "MOVE 9, 20\nCALL 4, 6, 1\n"},
    {"TextOut", 20000, 0,
     "GETGLOBAL 4, \"setfont\"\nLOADCONST 5, \":::default_sans\"\nLOADNUM 6, 14\nCALL 4, 3, 1\n"
     "GETGLOBAL 4, \"setfontstyle\"\nLOADNUM 5, 16\nCALL 4, 2, 1\n",
     "GETGLOBAL 4, \"textout\"\n"
     "LOADCONST 7, \"A line of text of fifty-four characters drawn by TextOut\"\nCALL 4, 4, 1\n"},
    {"Print", 20000, 0,
     "GETGLOBAL 4, \"setfont\"\nLOADCONST 5, \":::default_sans\"\nLOADNUM 6, 14\nCALL 4, 3, 1\n"
     "GETGLOBAL 4, \"setfontstyle\"\nLOADNUM 5, 16\nCALL 4, 2, 1\n",
     "GETGLOBAL 4, \"locate\"\nMOD 5, 5, #100\nCALL 4, 3, 1\nGETGLOBAL 4, \"print\"\n"
     "LOADCONST 5, \"A line of text of fifty-four characters drawn by Print.\"\nCALL 4, 2, 1\n"},
    {"Plot", 400000, 0, "", "GETGLOBAL 4, \"plot\"\nMOVE 7, 20\nCALL 4, 4, 1\n"},
    // Brush 2: 64x64 with an alpha channel whose row r has alpha 4 r.
    {"DisplayBrush 64x64 with alpha", 20000, 0, "",
     "MOVE 7, 6\nMOVE 6, 5\nGETGLOBAL 4, \"displaybrush\"\nLOADNUM 5, 2\nCALL 4, 4, 1\n",
     "GETGLOBAL 4, \"createbrush\"\nLOADNUM 5, 2\nLOADCONST 6, #64\nLOADCONST 7, #64\n"
     "LOADCONST 8, #0x4080C0\nNEWTABLE 9, 0, 1\nSETTABLE 9, \"alphachannel\", #1\nCALL 4, 6, 1\n"
     "GETGLOBAL 4, \"setfillstyle\"\nLOADNUM 5, 1\nCALL 4, 2, 1\n"
     "GETGLOBAL 4, \"selectalphachannel\"\nLOADNUM 5, 2\nCALL 4, 2, 1\n"
     "LOADNUM 0, 0\nLOADCONST 1, #63\nLOADNUM 2, 1\nJUMP rowtest\nrow:\n"
     "GETGLOBAL 4, \"setalphaintensity\"\nMUL 5, 0, #4\nCALL 4, 2, 1\n"
     "GETGLOBAL 4, \"box\"\nLOADNUM 5, 0\nMOVE 6, 0\nLOADCONST 7, #64\nLOADNUM 8, 1\n"
     "LOADNUM 9, 0\nCALL 4, 6, 1\n"
     "rowtest:\nFORLOOP 0, row\nGETGLOBAL 4, \"endselect\"\nCALL 4, 1, 1\n"},
};
// clang-format on

enum Way { WINDOW, BRUSH, BUFFERED, NONE };

// The applet: the shape's preparation, the way's set-up, the shape's, its
// count of drawings at x = 7 i mod 600, y = 13 i mod 440 in colour
// 40503 i mod 2^24, the way's end, End(5).
std::string writeApplet(const Shape& shape, Way way) {
  std::string text = ".line 1\n";
  text += shape.prepare;
  if (way == BRUSH)
    text +=
        "GETGLOBAL 4, \"createbrush\"\nLOADNUM 5, 1\nLOADCONST 6, #640\nLOADCONST 7, #480\n"
        "CALL 4, 4, 1\nGETGLOBAL 4, \"selectbrush\"\nLOADNUM 5, 1\nCALL 4, 2, 1\n";
  if (way == BUFFERED) text += "GETGLOBAL 4, \"begindoublebuffer\"\nCALL 4, 1, 1\n";
  if (way != NONE) {
    text += "GETGLOBAL 4, \"setfillstyle\"\nLOADNUM 5, " + std::to_string(shape.fill) +
            "\nCALL 4, 2, 1\n";
    text += shape.before;
    text += "LOADNUM 0, 0\nLOADCONST 1, #" + std::to_string(shape.count - 1) +
            "\nLOADNUM 2, 1\nJUMP test\n"
            "body:\n"
            "MUL 5, 0, #7\nMOD 5, 5, #600\nMUL 6, 0, #13\nMOD 6, 6, #440\n"
            "MUL 20, 0, #40503\nBITAND 20, 20, #0xFFFFFF\n";
    text += shape.call;
    text += "test:\nFORLOOP 0, body\n";
  }
  if (way == BUFFERED) text += "GETGLOBAL 4, \"flip\"\nLOADNUM 5, 0\nCALL 4, 2, 1\n";
  text += "GETGLOBAL 4, \"end\"\nLOADNUM 5, 5\nCALL 4, 2, 1\nRETURN 0, 1, 0\n";
  std::string name = shape.name;
  std::replace(name.begin(), name.end(), ' ', '-');
  const std::string path = "/tmp/quillmere-windowshapes-" + name + "-" + std::to_string(way) + "-" +
                           std::to_string(getpid()) + ".qma";
  return benchplayer::WriteApplet(text, path);
}

// One shape (the argument indexes SHAPES): counters window_us, brush_us,
// buffered_us (per drawing after start-up) and the two ratios.
void BM_WindowShapes(benchmark::State& state) {
  const Shape& shape = SHAPES[state.range(0)];
  state.SetLabel(shape.name);
  const std::string player = benchplayer::PlayerPath();
  std::string applets[4];
  for (Way way : {WINDOW, BRUSH, BUFFERED, NONE}) {
    applets[way] = writeApplet(shape, way);
    if (applets[way].empty()) return state.SkipWithError("an applet did not assemble");
  }
  TestXServer server(24);
  if (!server.running()) return state.SkipWithError("Xvfb did not start");
  const std::string display = server.name();
  std::vector<double> cpu[4];
  for (auto _ : state) {
    for (int way = 0; way < 4; ++way) {
      const double t = benchplayer::RunPlayer(player, applets[way], display);
      if (t < 0)
        return state.SkipWithError(
            ("the player did not run " + applets[way] + ": " + player).c_str());
      cpu[way].push_back(t);
    }
  }
  for (const std::string& path : applets) std::remove(path.c_str());
  const double start = benchplayer::Median(cpu[NONE]);
  auto perShape = [&](Way way) {
    return std::max(benchplayer::Median(cpu[way]) - start, 0.001) * 1e3 / shape.count;
  };
  const double window = perShape(WINDOW), brush = perShape(BRUSH), buffered = perShape(BUFFERED);
  state.counters["window_us"] = window;
  state.counters["brush_us"] = brush;
  state.counters["buffered_us"] = buffered;
  state.counters["start_ms"] = start;
  state.counters["brush_ratio"] = window / brush;
  state.counters["buffered_ratio"] = window / buffered;
  std::printf(
      "%s x %d, processor time per drawing after start-up (%.1f ms), median of %zu runs:\n"
      "  plain window %.2f us, brush %.2f us (%.2fx), double-buffered with one Flip %.2f us "
      "(%.2fx)\n",
      shape.name, shape.count, start, cpu[NONE].size(), window, brush, window / brush, buffered,
      window / buffered);
}
BENCHMARK(BM_WindowShapes)
    ->DenseRange(0, static_cast<int>(std::size(SHAPES)) - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(RUNS);  // each iteration is one run of each applet

// The Plot shape's pixels by cairo on an X window of the server: the
// loop's processor time in milliseconds, or -1 when cairo's Xlib surface
// is not there or the window cannot be made.
double cairoWindowPlots(const std::string& display, int count) {
#ifdef QM_HAVE_CAIRO_XLIB
  Display* x = XOpenDisplay(display.c_str());
  if (!x) return -1;
  const int screen = DefaultScreen(x);
  const Window window = XCreateSimpleWindow(x, RootWindow(x, screen), 0, 0, 640, 480, 0, 0, 0);
  XMapWindow(x, window);
  XSync(x, False);
  cairo_surface_t* surface =
      cairo_xlib_surface_create(x, window, DefaultVisual(x, screen), 640, 480);
  cairo_t* cr = cairo_create(surface);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  auto cpu = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
  };
  const double start = cpu();
  for (int i = 0; i < count; ++i) {
    const uint32_t c = static_cast<uint32_t>(i) * 40503u & 0xFFFFFF;
    cairo_set_source_rgb(cr, ((c >> 16) & 255) / 255.0, ((c >> 8) & 255) / 255.0,
                         (c & 255) / 255.0);
    cairo_rectangle(cr, (i * 7) % 600, (i * 13) % 440, 1, 1);
    cairo_fill(cr);
  }
  cairo_surface_flush(surface);
  XSync(x, False);
  const double spent = cpu() - start;
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  XDestroyWindow(x, window);
  XCloseDisplay(x);
  return spent;
#else
  (void)display;
  (void)count;
  return -1;
#endif
}

// Plot on the plain window per call (the run less the start-up's, median)
// against cairo's per call (median): counters plot_us, cairo_us and
// cpu_ratio.
void BM_PlotWindowAgainstCairo(benchmark::State& state) {
  const Shape* plot = nullptr;
  for (const Shape& s : SHAPES)
    if (std::string(s.name) == "Plot") plot = &s;
  const std::string player = benchplayer::PlayerPath();
  const std::string window = writeApplet(*plot, WINDOW), none = writeApplet(*plot, NONE);
  if (window.empty() || none.empty()) return state.SkipWithError("an applet did not assemble");
  TestXServer server(24);
  if (!server.running()) return state.SkipWithError("Xvfb did not start");
  std::vector<double> ours, start, cairo;
  for (auto _ : state) {
    const double w = benchplayer::RunPlayer(player, window, server.name());
    const double n = benchplayer::RunPlayer(player, none, server.name());
    const double c = cairoWindowPlots(server.name(), plot->count);
    if (w < 0 || n < 0) return state.SkipWithError("a run failed");
    if (c < 0) return state.SkipWithError("built without cairo's Xlib surface");
    ours.push_back(w);
    start.push_back(n);
    cairo.push_back(c);
  }
  std::remove(window.c_str());
  std::remove(none.c_str());
  const double plotUs =
      std::max(benchplayer::Median(ours) - benchplayer::Median(start), 0.001) * 1e3 / plot->count;
  const double cairoUs = benchplayer::Median(cairo) * 1e3 / plot->count;
  state.counters["plot_us"] = plotUs;
  state.counters["cairo_us"] = cairoUs;
  state.counters["cpu_ratio"] = plotUs / cairoUs;
  std::printf(
      "Plot x %d on a 640x480 window, processor time per call, median of %zu runs:\n"
      "  Plot %.3f us, cairo on an X window %.3f us (%.2fx, target <= 1.0)\n",
      plot->count, ours.size(), plotUs, cairoUs, plotUs / cairoUs);
}
BENCHMARK(BM_PlotWindowAgainstCairo)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(RUNS);

// The first anti-aliased shapes of a run: each kind's drawing.
struct FirstShape {
  const char* name;
  const char* call;  // once at x in R(5)
};
// clang-format off
const FirstShape FIRST_SHAPES[] = {
    {"anti-aliased Polygon",
     "NEWTABLE 3, 0, 4\nSETTABLE 3, #0, #0\nSETTABLE 3, #1, #0\nSETTABLE 3, #2, #90\n"
     "SETTABLE 3, #3, #20\nSETTABLE 3, #4, #30\nSETTABLE 3, #5, #80\n"
     "GETGLOBAL 4, \"polygon\"\nLOADNUM 6, 40\nMOVE 7, 3\nLOADNUM 8, 3\n"
     "LOADCONST 9, #0xC08040\nCALL 4, 6, 1\n"},
    {"anti-aliased Line 5 wide",
     "GETGLOBAL 4, \"line\"\nLOADNUM 6, 40\nADD 7, 5, #90\nLOADNUM 8, 120\n"
     "LOADCONST 9, #0xC08040\nLOADNUM 10, 5\nCALL 4, 7, 1\n"},
    {"anti-aliased Circle",
     "GETGLOBAL 4, \"circle\"\nLOADNUM 6, 40\nLOADNUM 7, 30\nLOADCONST 8, #0xC08040\n"
     "CALL 4, 5, 1\n"},
    {"anti-aliased outlined Ellipse",
     "GETGLOBAL 4, \"setfillstyle\"\nLOADNUM 5, 0\nLOADNUM 6, 3\nCALL 4, 3, 1\n"
     "MOVE 5, 11\nGETGLOBAL 4, \"ellipse\"\nLOADNUM 6, 40\nLOADNUM 7, 50\nLOADNUM 8, 30\n"
     "LOADCONST 9, #0xC08040\nCALL 4, 6, 1\n"},
};
// clang-format on

// SetFormStyle(#ANTIALIAS) and #FILLCOLOR, then `count` of the kind at
// x = 10 and 300, End(5).
std::string writeFirstApplet(const FirstShape& f, int count) {
  std::string text =
      ".line 1\nGETGLOBAL 4, \"setformstyle\"\nLOADNUM 5, 16\nCALL 4, 2, 1\n"
      "GETGLOBAL 4, \"setfillstyle\"\nLOADNUM 5, 1\nCALL 4, 2, 1\n";
  for (int i = 0; i < count; ++i)
    text += "LOADCONST 11, #" + std::to_string(10 + 290 * i) + "\nMOVE 5, 11\n" + f.call;
  text += "GETGLOBAL 4, \"end\"\nLOADNUM 5, 5\nCALL 4, 2, 1\nRETURN 0, 1, 0\n";
  std::string name = f.name;
  std::replace(name.begin(), name.end(), ' ', '-');
  return benchplayer::WriteApplet(text, "/tmp/quillmere-firstshape-" + name + "-" +
                                            std::to_string(count) + "-" + std::to_string(getpid()) +
                                            ".qma");
}

void BM_FirstAntiAliasedShape(benchmark::State& state) {
  const FirstShape& f = FIRST_SHAPES[state.range(0)];
  state.SetLabel(f.name);
  const std::string player = benchplayer::PlayerPath();
  std::string applets[3];
  for (int n = 0; n < 3; ++n) {
    applets[n] = writeFirstApplet(f, n);
    if (applets[n].empty()) return state.SkipWithError("an applet did not assemble");
  }
  TestXServer server(24);
  if (!server.running()) return state.SkipWithError("Xvfb did not start");
  double least[3] = {1e300, 1e300, 1e300};
  for (auto _ : state)
    for (int n = 0; n < 3; ++n) {
      const double t = benchplayer::RunPlayer(player, applets[n], server.name());
      if (t < 0) return state.SkipWithError(("the player did not run " + applets[n]).c_str());
      least[n] = std::min(least[n], t);
    }
  for (const std::string& path : applets) std::remove(path.c_str());
  const double first = least[1] - least[0], second = least[2] - least[1];
  state.counters["first_ms"] = first;
  state.counters["second_ms"] = second;
  state.counters["extra_ms"] = first - second;
  std::printf(
      "%s, processor time of the run, least of %d runs: none %.1f ms, one %.1f ms, two %.1f ms;\n"
      "  the first costs %.1f ms, the second %.1f ms (%.1f ms more, target <= 10)\n",
      f.name, FIRST_RUNS, least[0], least[1], least[2], first, second, first - second);
}
BENCHMARK(BM_FirstAntiAliasedShape)
    ->DenseRange(0, static_cast<int>(std::size(FIRST_SHAPES)) - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(FIRST_RUNS);

}  // namespace
