// End-to-end runs of every kind of drawing on X servers of depth 24 and
// 16: one applet draws each kind into a cell of its display, straight onto
// the window, with layers on, double-buffered and shown by Flip, and with
// layers on a display that scales them to twice its size. On each screen
// the layers show what the plain window shows (within the rounding of a
// blend), the double-buffered frame shows it exactly, and the display's
// snapshot and ReadPixel give the window's pixels (scaled by its layers,
// ReadPixel gives the snapshot's, at the display's size); a screen of 16 bits
// shows in every way what one of 24 bits shows, in its fewer colours.
// Each run is the release player on a private X server; the test reads
// the window once the applet has drawn.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <unistd.h>

#include "tests/e2e/player_run.h"
#include "tests/e2e/window_check.h"
#include "tests/media/image_support.h"
#include "tests/platform/xvfb.h"
#include "tests/support/test_time.h"

namespace {

// The reference's constants by value.
const std::string FILLNONE = "0", FILLCOLOR = "1", FILLGRADIENT = "2", NORMAL = "1",
                  ANTIALIAS = "16", SNAPDISPLAY = "1", IMGFMT_PNG = "1";
const std::string RED = "0xFF0000", WHITE = "0xFFFFFF", BLUE = "0x0000FF";

// Every kind has a cell of 60 x 45 display pixels, six to a row.
constexpr int CELL_W = 60, CELL_H = 45, COLUMNS = 6;

std::string n(int v) { return std::to_string(v); }
std::string at(int base, int offset) { return n(base + offset); }

// A call whose last argument is a table of number fields, result dropped.
std::string callWithTable(const std::string& name, const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string text = "GETGLOBAL 0, \"" + name + "\"\n";
  int reg = 1;
  for (const std::string& a : args) text += "LOADCONST " + n(reg++) + ", #" + a + "\n";
  text += "NEWTABLE " + n(reg) + ", 0, " + n(static_cast<int>(fields.size())) + "\n";
  for (const auto& [key, value] : fields)
    text += "SETTABLE " + n(reg) + ", \"" + key + "\", #" + value + "\n";
  return text + "CALL 0, " + n(reg + 1) + ", 1\n";
}

std::string style(const std::string& fill, const std::string& form,
                  const std::string& thickness = "1") {
  return e2e::Call("setfillstyle", fill == FILLNONE ? std::vector<std::string>{fill, thickness}
                                                    : std::vector<std::string>{fill}) +
         e2e::Call("setformstyle", {form});
}

struct Kind {
  const char* name;
  std::function<std::string(int x, int y)> draw;  // at the cell's top-left
};

// Polygon(x, y, a triangle, 3, red), the vertices a table from index 0.
std::string triangle(int x, int y) {
  const int v[] = {0, 0, 40, 5, 10, 30};
  std::string text = "NEWTABLE 3, 6, 0\n";
  for (int i = 0; i < 6; ++i) text += "SETTABLE 3, #" + n(i) + ", #" + n(v[i]) + "\n";
  return text + "GETGLOBAL 0, \"polygon\"\nLOADCONST 1, #" + n(x + 8) + "\nLOADCONST 2, #" +
         n(y + 5) + "\nLOADCONST 4, #3\nLOADCONST 5, #" + RED + "\nCALL 0, 6, 1\n";
}

std::vector<Kind> kinds() {
  const std::string plain = style(FILLCOLOR, NORMAL), smooth = style(FILLCOLOR, ANTIALIAS);
  auto box = [](int x, int y, const std::string& colour, std::vector<std::string> more = {}) {
    std::vector<std::string> args{at(x, 8), at(y, 6), "40", "30", colour};
    args.insert(args.end(), more.begin(), more.end());
    return e2e::Call("box", args);
  };
  auto circle = [](int x, int y) { return e2e::Call("circle", {at(x, 15), at(y, 5), "16", RED}); };
  return {
      {"red box", [=](int x, int y) { return plain + box(x, y, RED); }},
      {"white box", [=](int x, int y) { return plain + box(x, y, WHITE); }},
      {"outlined box", [=](int x, int y) { return style(FILLNONE, NORMAL) + box(x, y, RED); }},
      {"outlined box 3 wide",
       [=](int x, int y) { return style(FILLNONE, NORMAL, "3") + box(x, y, RED); }},
      {"rounded box", [=](int x, int y) { return plain + box(x, y, RED, {"50"}); }},
      {"translucent box", [=](int x, int y) { return plain + box(x, y, "0x80FF0000"); }},
      {"gradient box",
       [=](int x, int y) {
         return e2e::Call("setfillstyle", {FILLGRADIENT, "2", RED, BLUE}) + box(x, y, RED);
       }},
      {"anti-aliased rounded box", [=](int x, int y) { return smooth + box(x, y, RED, {"40"}); }},
      {"turned box",
       [=](int x, int y) {
         return plain + box(x, y, RED, {"0", "30"});
       }},
      {"circle", [=](int x, int y) { return plain + circle(x, y); }},
      {"outlined circle 3 wide",
       [=](int x, int y) { return style(FILLNONE, NORMAL, "3") + circle(x, y); }},
      {"anti-aliased circle", [=](int x, int y) { return smooth + circle(x, y); }},
      {"anti-aliased outlined circle 3 wide",
       [=](int x, int y) { return style(FILLNONE, ANTIALIAS, "3") + circle(x, y); }},
      {"outlined ellipse 3 wide",
       [=](int x, int y) {
         return style(FILLNONE, NORMAL, "3") +
                e2e::Call("ellipse", {at(x, 8), at(y, 8), "20", "12", RED});
       }},
      {"arc",
       [=](int x, int y) {
         return plain + e2e::Call("arc", {at(x, 8), at(y, 5), "20", "15", "0", "120", RED});
       }},
      {"polygon", [=](int x, int y) { return plain + triangle(x, y); }},
      {"outlined polygon 4 wide",
       [=](int x, int y) { return style(FILLNONE, NORMAL, "4") + triangle(x, y); }},
      {"anti-aliased outlined rounded box 2 wide",
       [=](int x, int y) { return style(FILLNONE, ANTIALIAS, "2") + box(x, y, RED, {"40"}); }},
      {"anti-aliased polygon", [=](int x, int y) { return smooth + triangle(x, y); }},
      {"line",
       [=](int x, int y) {
         return plain + e2e::Call("line", {at(x, 5), at(y, 5), at(x, 50), at(y, 38), RED});
       }},
      {"line 5 wide",
       [=](int x, int y) {
         return plain + e2e::Call("line", {at(x, 5), at(y, 5), at(x, 50), at(y, 38), RED, "5"});
       }},
      {"anti-aliased line",
       [=](int x, int y) {
         return smooth + e2e::Call("line", {at(x, 5), at(y, 5), at(x, 50), at(y, 38), RED});
       }},
      {"text",
       [=](int x, int y) {
         return plain + e2e::Call("setfont", {"\"topaz\"", "8"}) +
                e2e::Call("textout", {at(x, 4), at(y, 10), "\"Quill\""});
       }},
      {"anti-aliased text",
       [=](int x, int y) {
         return plain + e2e::Call("setfont", {"\":::default_sans\"", "14"}) +
                e2e::Call("setfontstyle", {ANTIALIAS}) +
                e2e::Call("textout", {at(x, 4), at(y, 10), "\"Quill\""}) +
                e2e::Call("setfontstyle", {NORMAL});
       }},
      {"printed text",
       [=](int x, int y) {
         return plain + e2e::Call("setfont", {"\"topaz\"", "8"}) +
                e2e::Call("locate", {at(x, 4), at(y, 20)}) + e2e::Call("print", {"\"Hello\""});
       }},
      {"brush",
       [=](int x, int y) {
         return plain + e2e::Call("displaybrush", {"1", at(x, 10), at(y, 10)});
       }},
      {"brush with an alpha channel",
       [=](int x, int y) {
         return plain + e2e::Call("displaybrush", {"2", at(x, 10), at(y, 10)});
       }},
      {"scaled brush",
       [=](int x, int y) {
         return plain +
                callWithTable("displaybrush", {"1", at(x, 10), at(y, 10)}, {{"scalex", "1.5"}});
       }},
      {"text object",
       [=](int x, int y) {
         return plain + e2e::Call("displaytextobject", {"1", at(x, 8), at(y, 12)});
       }},
      {"path",
       [=](int x, int y) {
         return plain + e2e::Call("drawpath", {"1", at(x, 15), at(y, 8), RED});
       }},
      {"anti-aliased path",
       [=](int x, int y) {
         return smooth + e2e::Call("drawpath", {"1", at(x, 15), at(y, 8), RED});
       }},
  };
}

// The objects the kinds show: brush 1 (20 x 14, green), brush 2 (30 x 20,
// white, its alpha channel opaque in a disc and half in a band), text
// object 1 in red, path 1 (a circle of radius 12).
std::string objects() {
  return e2e::Call("createbrush", {"1", "20", "14", "0x00FF00"}) +
         callWithTable("createbrush", {"2", "30", "20", WHITE}, {{"alphachannel", "1"}}) +
         e2e::Call("selectalphachannel", {"2"}) + style(FILLCOLOR, NORMAL) +
         e2e::Call("box", {"0", "0", "30", "20", "0"}) + e2e::Call("circle", {"2", "0", "9"}) +
         e2e::Call("box", {"0", "14", "30", "6", "0x80000000"}) + e2e::Call("endselect", {}) +
         e2e::Call("setfontcolor", {RED}) + e2e::Call("setfont", {"\":::default_sans\"", "14"}) +
         e2e::Call("createtextobject", {"1", "\"Obj\""}) + e2e::Call("startpath", {"1"}) +
         e2e::Call("addcircletopath", {"1", "12", "12", "12"});
}

enum class Way { Plain, Layers, Buffered, LayersAtTwice };
const char* wayName(Way w) {
  switch (w) {
    case Way::Plain:
      return "plain window";
    case Way::Layers:
      return "layers";
    case Way::Buffered:
      return "double-buffered";
    default:
      return "layers at twice the size";
  }
}

// What a run leaves: the window's pixels (0xRRGGBB), the display's
// snapshot and the colours ReadPixel gave at every fourth pixel of every
// fourth row.
struct Shot {
  int width = 0, height = 0;
  std::vector<uint32_t> window, snapshot, readPixel;
};

class ScreenDepthRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    servers_[0] = new TestXServer("1024x768x24");
    servers_[1] = new TestXServer("1024x768x16");
  }
  static void TearDownTestSuite() {
    for (TestXServer*& s : servers_) {
      delete s;
      s = nullptr;
    }
  }
  void SetUp() override {
    for (TestXServer* s : servers_)
      if (!s->running()) GTEST_SKIP() << "Xvfb is not available";
    ASSERT_EQ(access(e2e::PLAYER.c_str(), X_OK), 0)
        << "build the quillmere program first: " << e2e::PLAYER;
  }

  static int displayWidth() { return COLUMNS * CELL_W; }
  static int displayHeight() {
    return (static_cast<int>(kinds().size()) + COLUMNS - 1) / COLUMNS * CELL_H;
  }

  static std::string applet(Way way) {
    const int w = displayWidth(), h = displayHeight();
    std::string text = ".applet section 3 be16:" + n(w) + " be16:" + n(h) +
                       "\n.applet section 5 be32:0x336699\n.line 1\n" + objects();
    if (way == Way::Layers) text += e2e::Call("enablelayers", {});
    if (way == Way::Buffered) text += e2e::Call("begindoublebuffer", {});
    if (way == Way::LayersAtTwice)
      text +=
          callWithTable("setdisplayattributes", {},
                        {{"scalemode", "2"}, {"scalewidth", n(2 * w)}, {"scaleheight", n(2 * h)}});
    const std::vector<Kind> all = kinds();
    for (size_t i = 0; i < all.size(); ++i)
      text += all[i].draw(static_cast<int>(i) % COLUMNS * CELL_W,
                          static_cast<int>(i) / COLUMNS * CELL_H);
    if (way == Way::Buffered) text += e2e::Call("flip", {"0"});
    text += e2e::Call("savesnapshot", {"\"snap.png\"", SNAPDISPLAY, IMGFMT_PNG});
    // DebugPrint(ReadPixel(x, y)) for y = 0, 4, ... and x = 0, 4, ... of
    // the display's own size (each loop steps before its first pass).
    text += "LOADCONST 10, #-4\nLOADCONST 11, #" + n(h - 1) +
            "\nLOADNUM 12, 4\nJUMP rows\nrow:\nLOADCONST 13, #-4\nLOADCONST 14, #" + n(w - 1) +
            "\nLOADNUM 15, 4\nJUMP columns\ncolumn:\n"
            "GETGLOBAL 4, \"readpixel\"\nMOVE 5, 13\nMOVE 6, 10\nCALL 4, 3, 2\n"
            "GETGLOBAL 5, \"debugprint\"\nMOVE 6, 4\nCALL 5, 2, 1\n"
            "columns:\nFORLOOP 13, column\nrows:\nFORLOOP 10, row\n";
    std::string waitLoop = e2e::WAIT_LOOP;
    waitLoop.replace(
        waitLoop.find("#10000"), 6,
        "#" + std::to_string(static_cast<int64_t>(testtime::ScaledSeconds(300) * 1000)));
    return text + e2e::Call("debugprint", {"\"drawn\""}) + waitLoop;
  }

  // Runs the applet of the way on the server of the depth (24 or 16).
  static Shot run(Way way, int depth) {
    SCOPED_TRACE(testing::Message() << wayName(way) << " at depth " << depth);
    TestXServer& server = *servers_[depth == 16 ? 1 : 0];
    Shot out;
    out.width = displayWidth() * (way == Way::LayersAtTwice ? 2 : 1);
    out.height = displayHeight() * (way == Way::LayersAtTwice ? 2 : 1);
    e2e::TempDir dir;
    e2e::WriteFile(dir / "a.qma", e2e::Assemble(applet(way)));
    Display* x = XOpenDisplay(server.name().c_str());
    if (!x) {
      ADD_FAILURE() << "no connection to " << server.name();
      return out;
    }
    e2e::Child player(e2e::PLAYER, {"-quiet", "-debugdevice", "stdout", dir / "a.qma"},
                      server.name(), dir.path());
    const bool drawn = e2e::WaitFor([&] {
      return e2e::ReadText(dir / ".stdout").find("drawn") != std::string::npos || player.Exited();
    });
    const Window window = e2e::ShownWindow(x, &player);
    if (drawn && window) {
      // The window shows the drawing a moment after the applet made it:
      // read until two reads agree.
      std::vector<uint32_t> before;
      e2e::WaitFor([&] {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(x, window, &a) || a.width != out.width || a.height != out.height)
          return false;
        out.window = e2e::WindowRect(x, window, 0, 0, out.width, out.height);
        const bool same = !out.window.empty() && out.window == before;
        before = out.window;
        return same;
      });
    }
    // A 16-bit screen's pixels are 5, 6 and 5 bits of red, green and blue;
    // the player's colours of them have those bits at the top and zeros
    // below.
    if (depth == 16)
      for (uint32_t& p : out.window)
        p = ((p & 0xF800) << 8) | ((p & 0x07E0) << 5) | ((p & 0x001F) << 3);
    e2e::CloseWindow(x, window);
    XCloseDisplay(x);
    e2e::RunResult r = player.Finish();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(out.window.size(), static_cast<size_t>(out.width) * out.height)
        << "the applet did not draw: " << r.out;
    out.snapshot =
        imagetest::Words(imagetest::Shell("convert '" + dir / "snap.png" + "' -depth 8 rgb:-"), 3);
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && line[0] >= '0' && line[0] <= '9')
        out.readPixel.push_back(static_cast<uint32_t>(std::stoul(line)));
    return out;
  }

  // The pixels of cell i of a run, scaled by `scale`.
  static std::vector<uint32_t> cell(const Shot& r, size_t i, int scale = 1) {
    std::vector<uint32_t> out;
    const int x0 = static_cast<int>(i) % COLUMNS * CELL_W * scale,
              y0 = static_cast<int>(i) / COLUMNS * CELL_H * scale;
    for (int y = y0; y < y0 + CELL_H * scale; ++y)
      for (int x = x0; x < x0 + CELL_W * scale; ++x)
        out.push_back(r.window[static_cast<size_t>(y) * r.width + x]);
    return out;
  }

  // The most two pixels of the cells differ by in a channel.
  static int mostApart(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    int most = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
      for (int shift : {16, 8, 0})
        most = std::max(most, std::abs(static_cast<int>((a[i] >> shift) & 0xFF) -
                                       static_cast<int>((b[i] >> shift) & 0xFF)));
    return most;
  }

  // What a screen of 16 bits shows of a colour: the top 5, 6 and 5 bits.
  static uint32_t at16(uint32_t p) { return p & 0xF8FCF8; }

  static inline TestXServer* servers_[2] = {nullptr, nullptr};
};

// Every kind of drawing on each screen: with layers on as on the plain
// window, within the rounding of the blends of soft edges and
// transparency (two levels at 24 bits; at 16 bits that may turn into one
// step of its colours, 8 levels), and double-buffered exactly so; what
// the window shows is what the display's snapshot holds and what
// ReadPixel reads (on the display scaled by its layers, ReadPixel reads
// its snapshot). The screen of 16 bits shows every kind in every way
// as the screen of 24 bits does, in its own colours: each channel within
// one step of them (red, white and the rest stay themselves).
TEST_F(ScreenDepthRun, EveryKindShowsAlikeOnEveryScreenInEveryWay) {
  const std::vector<Kind> all = kinds();
  Shot runs[2][4];
  const Way ways[] = {Way::Plain, Way::Layers, Way::Buffered, Way::LayersAtTwice};
  for (int d = 0; d < 2; ++d)
    for (Way way : ways) {
      runs[d][static_cast<int>(way)] = run(way, d ? 16 : 24);
      if (HasFailure()) return;
    }
  for (int d = 0; d < 2; ++d) {
    const int depth = d ? 16 : 24;
    const Shot& plain = runs[d][static_cast<int>(Way::Plain)];
    for (Way way : {Way::Plain, Way::Layers, Way::Buffered}) {
      const Shot& r = runs[d][static_cast<int>(way)];
      SCOPED_TRACE(testing::Message() << wayName(way) << " at depth " << depth);
      for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(all[i].name);
        const std::vector<uint32_t> shown = cell(r, i), wanted = cell(plain, i);
        if (way == Way::Layers)
          EXPECT_LE(mostApart(shown, wanted), depth == 16 ? 8 : 2);
        else
          EXPECT_EQ(shown, wanted);
      }
      EXPECT_EQ(r.snapshot, r.window) << "snapshot";
      std::vector<uint32_t> sampled;
      for (int y = 0; y < r.height; y += 4)
        for (int x = 0; x < r.width; x += 4)
          sampled.push_back(r.window[static_cast<size_t>(y) * r.width + x]);
      EXPECT_EQ(r.readPixel, sampled) << "ReadPixel";
    }
    // Scaled by its layers, the display keeps its own size: ReadPixel
    // gives the pixels of its snapshot at the display's own places.
    const Shot& twice = runs[d][static_cast<int>(Way::LayersAtTwice)];
    const int w = displayWidth(), h = displayHeight();
    ASSERT_EQ(twice.snapshot.size(), static_cast<size_t>(w) * h) << "snapshot at depth " << depth;
    std::vector<uint32_t> sampled;
    for (int y = 0; y < h; y += 4)
      for (int x = 0; x < w; x += 4)
        sampled.push_back(twice.snapshot[static_cast<size_t>(y) * w + x]);
    EXPECT_EQ(twice.readPixel, sampled)
        << "ReadPixel of layers at twice the size at depth " << depth;
  }
  for (Way way : ways) {
    const Shot &r24 = runs[0][static_cast<int>(way)], &r16 = runs[1][static_cast<int>(way)];
    SCOPED_TRACE(wayName(way));
    const int scale = way == Way::LayersAtTwice ? 2 : 1;
    for (size_t i = 0; i < all.size(); ++i) {
      SCOPED_TRACE(all[i].name);
      std::vector<uint32_t> wanted = cell(r24, i, scale);
      for (uint32_t& p : wanted) p = at16(p);
      EXPECT_LE(mostApart(cell(r16, i, scale), wanted), 8);
    }
  }
}

}  // namespace
