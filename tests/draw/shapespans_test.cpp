// Lines and polygons drawn by their runs against the same drawings through
// the image of their box (the general route, taken with the pixel
// engine's fast paths off): every pixel, mask bit and alpha byte of a
// selected brush, mask and alpha channel, and of a display's window, must
// come out the same. A table of lines (clipped at each edge, ties of the
// slope, every thickness and style), then seeded random lines and
// polygons: iteration i seeds its own generator with i; set
// QM_SHAPE_RUNS_REPLAY=i to replay one iteration verbosely.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "draw/shape_private.h"
#include "draw/vector_private.h"
#include "gfx/graphics_private.h"
#include "gfx/pixel_private.h"
#include "runtime/runtime.h"
#include "tests/display/x11_window_fixture.h"
#include "tests/draw/value.h"
#include "tests/gfx/display_fixture.h"
#include "tests/support/harness.h"
#include "tests/support/split_rng.h"

namespace {

constexpr int32_t W = 80, H = 60;

struct Rng : testrng::SplitMix {
  using SplitMix::SplitMix;
  // A coordinate along a side of n pixels: mostly inside, often at or just
  // beyond an edge, now and then far off.
  int coordinate(int n) {
    switch (next() % 8) {
      case 0:
        return range(-3, 2);
      case 1:
        return range(n - 3, n + 2);
      case 2:
        return range(-3 * n, 4 * n);
      default:
        return range(0, n - 1);
    }
  }
};

// What a drawing is made of: the form flags, then one command.
struct Drawing {
  std::string what;
  int32_t form;
  const char* command;
  std::vector<Value> args;
};

std::string describe(const Drawing& c) {
  std::string s = c.what + ": " + c.command + "(";
  for (size_t i = 0; i < c.args.size(); ++i) {
    if (i) s += ", ";
    s += c.args[i].kind == Value::TABLE ? std::string("{...}") : std::to_string(c.args[i].number);
  }
  return s + ")";
}

// The lines of the table, in each style: clipped at each edge and far
// beyond it, zero length, steep and shallow, the slopes whose exact
// position falls on a half pixel, each way round.
std::vector<Drawing> lineTable() {
  struct Ends {
    const char* name;
    double x1, y1, x2, y2;
  };
  const Ends ends[] = {
      {"shallow", 3, 4, 50, 20},
      {"steep", 10, 50, 12, 2},
      {"diagonal", 5, 5, 40, 40},
      {"anti-diagonal", 40, 5, 5, 40},
      {"point", 7, 7, 7, 7},
      {"horizontal", 2, 30, 70, 30},
      {"vertical", 30, 58, 30, 1},
      {"half slope", 0, 0, 10, 5},
      {"half slope reversed", 10, 5, 0, 0},
      {"half slope rising", 0, 5, 10, 0},
      {"steep half slope", 20, 10, 25, 20},
      {"steep half slope reversed", 25, 20, 20, 10},
      {"left edge", -20, 10, 30, 25},
      {"right edge", 60, 10, 120, 40},
      {"top edge", 20, -30, 40, 30},
      {"bottom edge", 10, 40, 70, 100},
      {"corner to corner beyond", -50, -40, 150, 120},
      {"outside", 0, -5, 0, -1},
      {"just outside", -2, 10, -2, 40},
      {"along the edge", -10, 0, 90, 1},
      {"far off", -2000000000, 30, 2000000000, 31},
  };
  struct Style {
    const char* name;
    int32_t form;
    uint32_t color;
  };
  const Style styles[] = {{"plain", FORM_NORMAL, 0xE0A010},
                          {"anti-aliased", FORM_ANTIALIAS, 0x10A0E0},
                          {"transparent", FORM_NORMAL, 0x80FF2040},
                          {"anti-aliased transparent", FORM_ANTIALIAS, 0x40204080}};
  std::vector<Drawing> out;
  for (const Ends& e : ends)
    for (const Style& s : styles)
      for (int thickness : {1, 2, 3, 4, 7, 20, 64}) {
        std::vector<Value> args = {e.x1, e.y1, e.x2, e.y2, static_cast<double>(s.color)};
        if (thickness != 1) args.push_back(thickness);
        out.push_back(Drawing{
            std::string(e.name) + ", " + s.name + ", thickness " + std::to_string(thickness),
            s.form, "Line", args});
      }
  return out;
}

// Iteration i: a line or a polygon of random points (a few, or now and
// then dozens, whose rows each cross many edges), thickness, line width,
// fill and style.
Drawing randomDrawing(int i, int32_t w, int32_t h) {
  Rng r(static_cast<uint64_t>(i));
  const int32_t form = r.next() % 3 == 0 ? FORM_ANTIALIAS : FORM_NORMAL;
  uint32_t color = static_cast<uint32_t>(r.next()) & 0xFFFFFF;
  if (r.next() % 3 == 0) color |= static_cast<uint32_t>(r.range(1, 255)) << 24;
  if (r.next() % 2) {
    std::vector<Value> args = {r.coordinate(w), r.coordinate(h), r.coordinate(w), r.coordinate(h),
                               static_cast<double>(color)};
    if (r.next() % 2) args.push_back(r.next() % 4 ? r.range(1, 8) : r.range(9, 80));
    return Drawing{"random line", form, "Line", args};
  }
  const int n = r.next() % 4 ? r.range(3, 9) : r.range(10, 48);
  std::vector<Value> points;
  for (int k = 0; k < n; ++k) {
    points.push_back(r.coordinate(w) / 2);
    points.push_back(r.coordinate(h) / 2);
  }
  Drawing d{"random polygon",
            form,
            "Polygon",
            {r.coordinate(w) / 2, r.coordinate(h) / 2, Value::List(points), n,
             static_cast<double>(color)}};
  // Filled, or outlined with a line width.
  d.what += r.next() % 3 ? " filled" : " outlined " + std::to_string(r.range(1, 9));
  return d;
}

// The drawing library on a selected brush, mask or alpha channel whose
// pixels, bits and bytes start from a pattern each time.
class ShapeRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VmPushValue(h.L, VM_GLOBALS_INDEX);
    ASSERT_EQ(OpenDrawLibrary(h.L), ERR_NONE);
    VmSetTop(h.L, 0);
    ObjectId id{nullptr, 1};
    ASSERT_EQ(CreateBrushObject(&id, 0, W, H, 0, 0, 1, 0, 0, 0, 0, nullptr, &brush), ERR_NONE);
    ASSERT_EQ(Call("SetFillStyle", {FILLCOLOR}), ERR_NONE);
  }
  void TearDown() override {
    SetPixelFastPaths(true);
    FreeDrawTables(h.L);
  }

  ErrorCode Call(const char* name, std::vector<Value> args) {
    return CallWithValues(h, name, args);
  }

  void Pattern() {
    BitmapLock lock{};
    ASSERT_NE(LockBitmap(brush->bitmap, 1, &lock), 0u);
    for (int32_t y = 0; y < H; ++y)
      for (int32_t x = 0; x < W; ++x) {
        uint32_t v = static_cast<uint32_t>(x * 2654435761u ^ y * 40503u);
        std::memcpy(lock.address + (static_cast<ptrdiff_t>(y) * lock.rowLength + x) * 4, &v, 4);
      }
    UnlockBitmap(&lock);
    if (brush->alpha)
      for (int32_t y = 0; y < H; ++y) FillAlphaRect(brush->alpha, 0, y, W, 1, (y * 37) & 0xFF);
    if (brush->mask) {
      MaskRectOp(brush->mask, 0, 0, W, H, 1);
      MaskRectOp(brush->mask, 5, 5, W / 2, H / 2, 0);
    }
  }

  // Pixels, then the mask's bits, then the alpha channel's bytes.
  std::vector<uint32_t> State() {
    uint32_t* p = ReadBitmapRectARGB(brush->bitmap, 0, 0, W, H, 1);
    std::vector<uint32_t> out(p, p + W * H);
    FreeMemory(p);
    if (brush->mask)
      for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) out.push_back(ReadBitmapPixel(brush->mask, x, y, 1));
    BitmapLock lock{};
    if (brush->alpha && LockBitmap(brush->alpha, 1, &lock)) {
      for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) out.push_back(lock.address[y * lock.rowLength + x]);
      UnlockBitmap(&lock);
    }
    return out;
  }

  // The drawing from the pattern, by the general route and by runs.
  void Draw(const Drawing& c, std::vector<uint32_t>* general, std::vector<uint32_t>* runs) {
    ASSERT_EQ(Call("SetFormStyle", {c.form}), ERR_NONE);
    const bool outlined = c.what.find("outlined") != std::string::npos;
    ASSERT_EQ(Call("SetFillStyle", {outlined ? FILLNONE : FILLCOLOR,
                                    outlined ? std::atoi(c.what.c_str() + c.what.rfind(' ')) : 1}),
              ERR_NONE);
    for (bool fast : {false, true}) {
      Pattern();
      SetPixelFastPaths(fast);
      ASSERT_EQ(Call(c.command, c.args), ERR_NONE);
      SetPixelFastPaths(true);
      *(fast ? runs : general) = State();
    }
    EXPECT_TRUE(ScratchCoverageIsClear());
  }

  PlayerHarness h;
  BrushObject* brush = nullptr;
};

const char* const OUTPUTS[] = {"SelectBrush", "SelectMask", "SelectAlphaChannel"};

TEST_F(ShapeRunsTest, LinesDrawAsTheirImagesDo) {
  for (const char* select : OUTPUTS) {
    ASSERT_EQ(Call(select, {1}), ERR_NONE);
    ASSERT_EQ(PrepareOutputTarget(h.L), ERR_NONE);
    for (const Drawing& c : lineTable()) {
      std::vector<uint32_t> general, runs;
      Draw(c, &general, &runs);
      ASSERT_EQ(runs, general) << select << ", " << describe(c);
    }
  }
  // The table draws something on each output.
  Pattern();
  const std::vector<uint32_t> before = State();
  ASSERT_EQ(Call("Line", {3, 4, 50, 20, 0xFFFFFF}), ERR_NONE);
  EXPECT_NE(State(), before);
}

// Plot into a selected brush with a mask and an alpha channel, its mask
// and its alpha channel, and a plain brush, with and without a clip
// region and the defaults' transparency, sets what its image of one pixel
// sets with the pixel fast paths off: opaque and transparent colours, at
// the corners, beyond the edges and at a position constant. (A pixel's top
// byte is no part of what a brush shows, whose transparency lies in its
// mask and alpha channel: the blit sets it, a rectangle fill clears it.)
TEST_F(ShapeRunsTest, PlotsDrawAsTheirImagesDo) {
  ObjectId plainId{nullptr, 2};
  BrushObject* plain = nullptr;
  ASSERT_EQ(CreateBrushObject(&plainId, 0, W, H, 0, 0, 0, 0, 0, 0, 0, nullptr, &plain), ERR_NONE);
  ASSERT_EQ(Call("CreateClipRegion", {1, CLIPTYPE_BOX, 12, 8, 40, 30}), ERR_NONE);
  const std::vector<std::vector<Value>> plots = {
      {0, 0, 0x2040F0},
      {W - 1, H - 1, 0xF04020},
      {20, 10},
      {30, 12, double{0x80FF8000u}},
      {W, 3, 0xFFFFFF},
      {-1, 3, 0xFFFFFF},
      {POS_CENTER, 9, 0x10A070},
      {25, 20, double{0xFE00FF00u}},
  };
  const std::vector<std::pair<const char*, std::vector<Value>>> changes = {
      {"SetClipRegion", {0}},
      {"SetDrawTagsDefault", {Value::Table({{"transparency", 90}})}},
      {"SetDrawTagsDefault", {Value::Table({{"transparency", 0}})}},
      {"SetClipRegion", {1}},
  };
  for (const auto& [select, id] : std::vector<std::pair<const char*, int>>{
           {"SelectBrush", 1}, {"SelectMask", 1}, {"SelectAlphaChannel", 1}, {"SelectBrush", 2}}) {
    SCOPED_TRACE(std::string(select) + " " + std::to_string(id));
    ASSERT_EQ(Call(select, {id}), ERR_NONE);
    ASSERT_EQ(PrepareOutputTarget(h.L), ERR_NONE);
    for (const auto& [change, args] : changes) {
      // A mask or an alpha channel is drawn without a clip region.
      if (std::string(change) == "SetClipRegion" && std::string(select) != "SelectBrush") continue;
      ASSERT_EQ(Call(change, args), ERR_NONE) << change;
      std::vector<uint32_t> seen[2];
      for (bool fast : {false, true}) {
        BrushObject* keep = brush;
        if (id == 2) brush = plain;
        Pattern();
        SetPixelFastPaths(fast);
        for (size_t k = 0; k < plots.size(); ++k)
          EXPECT_EQ(Call("Plot", plots[k]), ERR_NONE) << "plot " << k;
        SetPixelFastPaths(true);
        seen[fast] = State();
        for (int32_t i = 0; i < W * H; ++i) seen[fast][static_cast<size_t>(i)] &= 0xFFFFFF;
        brush = keep;
      }
      EXPECT_EQ(seen[1], seen[0]) << "after " << change;
    }
    if (std::string(select) == "SelectBrush") {
      ASSERT_EQ(Call("SetClipRegion", {0}), ERR_NONE);
    }
    ASSERT_EQ(Call("EndSelect", {}), ERR_NONE);
  }
  ASSERT_EQ(Call("FreeClipRegion", {1}), ERR_NONE);
}

// Thick lines without anti-aliasing are filled by the runs of their rows
// as worked out from their figures: the same pixels as the coverage
// drawing sets, for lines in every direction (the ends' half-pixel ties,
// zero length, one pixel), every small thickness, even and odd, and some
// large ones, whole and cut by each edge and corner of the brush.
// Filled boxes and one-pixel lines into a selected brush, each drawn after
// a change of what it is drawn by, set the pixels that the same figures
// given an options table of their own (empty: the defaults as they stand)
// set with the pixel fast paths off: draw options made default with an
// anchor, a transparency and a tint, a clip region set and switched off,
// the options back to their defaults; boxes and lines that reach past each
// edge, a box of one pixel and one of no width (refused).
TEST_F(ShapeRunsTest, BoxesAndLinesAfterEachChangeOfDefaultsDrawAsTheirImagesDo) {
  ASSERT_EQ(Call("SelectBrush", {1}), ERR_NONE);
  ASSERT_EQ(PrepareOutputTarget(h.L), ERR_NONE);
  ASSERT_EQ(Call("CreateClipRegion", {1, CLIPTYPE_BOX, 12, 8, 40, 30}), ERR_NONE);
  const std::vector<std::pair<const char*, std::vector<Value>>> changes = {
      {"SetFillStyle", {FILLCOLOR}},
      {"SetDrawTagsDefault", {Value::Table({{"anchorx", 0.5}, {"anchory", 1.0}})}},
      {"SetDrawTagsDefault",
       {Value::Table({{"anchorx", 0}, {"anchory", 0}, {"transparency", 90}})}},
      {"SetDrawTagsDefault", {Value::Table({{"transparency", 0}, {"tint", 160}})}},
      {"SetDrawTagsDefault", {Value::Table({{"tint", 0}})}},
      {"SetClipRegion", {1}},
      {"SetClipRegion", {0}},
  };
  const std::vector<std::pair<const char*, std::vector<Value>>> figures = {
      {"Box", {-7, 5, 20, 9, 0x2040F0}},          {"Box", {W - 9, H - 4, 15, 11, 0xF04020}},
      {"Box", {33, -6, 8, 50, 0x10A070}},         {"Box", {17, 23, 1, 1, 0xFFFFFF}},
      {"Line", {-10, 3, W + 6, H - 8, 0x7050A0}}, {"Line", {W - 3, -20, 5, H + 9, 0xA0F0F0}},
      {"Line", {30, 30, 30, 30, 0xFFFF00}},
  };
  std::vector<uint32_t> firstSeen;
  for (size_t c = 0; c < changes.size(); ++c) {
    ASSERT_EQ(Call(changes[c].first, changes[c].second), ERR_NONE) << "change " << c;
    std::vector<uint32_t> seen[2];
    for (bool plain : {false, true}) {
      Pattern();
      SetPixelFastPaths(plain);
      for (auto [command, args] : figures) {
        if (!plain) args.push_back(Value::Table({{"rotate", 0}}));
        ASSERT_EQ(Call(command, args), ERR_NONE) << command << " after change " << c;
      }
      EXPECT_EQ(Call("Box", {3, 3, 0, 4, 0xFFFFFF}), ERR_WRONGUSAGE);
      SetPixelFastPaths(true);
      seen[plain] = State();
    }
    EXPECT_EQ(seen[1], seen[0]) << "change " << c;
    if (c == 1) {
      EXPECT_NE(seen[1], firstSeen) << "the anchor moves the boxes";
    }
    if (c == 0) firstSeen = seen[1];
  }
  ASSERT_EQ(Call("FreeClipRegion", {1}), ERR_NONE);
}

TEST_F(ShapeRunsTest, ThickSharpLinesDrawAsTheirImagesDo) {
  ASSERT_EQ(Call("SelectBrush", {1}), ERR_NONE);
  ASSERT_EQ(PrepareOutputTarget(h.L), ERR_NONE);
  const int thicknesses[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 16, 25, 31, 32, 33, 64};
  const int lengths[] = {0, 1, 3, 25};
  const double centres[][2] = {{40, 30}, {1, 2}, {W - 2, H / 2}, {W / 2, H}};
  int drawn = 0;
  for (int degrees = 0; degrees < 360; degrees += 15)
    for (int length : lengths)
      for (int thickness : thicknesses)
        for (const auto& c : centres) {
          if (length == 0 && degrees) continue;
          const double a = degrees * 3.14159265358979 / 180;
          const double dx = std::lrint(length * std::cos(a)), dy = std::lrint(length * std::sin(a));
          const Drawing d{
              "thick sharp line, angle " + std::to_string(degrees),
              FORM_NORMAL,
              "Line",
              {c[0] - std::floor(dx / 2), c[1] - std::floor(dy / 2), c[0] + std::ceil(dx / 2),
               c[1] + std::ceil(dy / 2), static_cast<double>(drawn % 3 ? 0xE0A010 : 0x80204080),
               static_cast<double>(thickness)}};
          std::vector<uint32_t> general, runs;
          Draw(d, &general, &runs);
          ASSERT_EQ(runs, general) << describe(d);
          ++drawn;
        }
}

// The rows worked out for a thick line against the coverage drawing's
// pixels, on images of a few hundred pixels: random ends and thicknesses,
// now and then level, upright or a point.
TEST(ThickLineRowsTest, RowsHoldTheCoverageDrawingsPixels) {
  std::vector<ThickLineRow> rows;
  for (int i = 0; i < 4000; ++i) {
    Rng r(static_cast<uint64_t>(i));
    const int thickness = r.next() % 4 ? r.range(2, 12) : r.range(13, 64);
    const int pad = thickness / 2 + 1, span = r.next() % 4 ? 300 : 6;
    int x1 = r.range(0, span), y1 = r.range(0, span), x2 = r.range(0, span), y2 = r.range(0, span);
    if (r.next() % 8 == 0) y2 = y1;
    if (r.next() % 8 == 0) x2 = x1;
    const int left = std::min(x1, x2) - pad, top = std::min(y1, y2) - pad;
    const int w = std::abs(x2 - x1) + 1 + 2 * pad, h = std::abs(y2 - y1) + 1 + 2 * pad;
    Coverage c;
    ASSERT_TRUE(c.Make(w, h));
    CoverageLine(&c, x1 - left, y1 - top, x2 - left, y2 - top, thickness, 0);
    ASSERT_TRUE(ThickLineRows(x1 - left, y1 - top, x2 - left, y2 - top, thickness, w, h, &rows))
        << "iteration " << i;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        bool set = false;
        for (int k = 0; k < rows[static_cast<size_t>(y)].count; ++k)
          set = set || (x >= rows[static_cast<size_t>(y)].runs[k][0] &&
                        x <= rows[static_cast<size_t>(y)].runs[k][1]);
        ASSERT_EQ(set, c.bytes[static_cast<size_t>(y * c.stride + x)] != 0)
            << "iteration " << i << ": thickness " << thickness << " from " << x1 << ", " << y1
            << " to " << x2 << ", " << y2 << ", row " << y << " column " << x;
      }
  }
}

// A shape drawn again replays the spans it was rasterized into the first
// time: every drawing must come out as one rasterized afresh, at another
// place, in another colour, cut by the brush's edge, and after the shapes
// kept were pushed out by others.
// The rows' crossing parity by either route against a bit-by-bit count:
// sparse and dense toggles, rows of one to four words, over bits already
// set (which stay set).
TEST(FigureRowParityTest, BothRoutesCountEachRowOnItsOwn) {
  Rng r(7);
  const bool carryless = FigureParityCarryless();
  for (int round = 0; round < 400; ++round) {
    const int64_t words = 1 + round % 4;
    const size_t rows = 3, size = rows * static_cast<size_t>(words);
    std::vector<uint64_t> toggles(size), start(size);
    for (size_t i = 0; i < size; ++i) {
      toggles[i] = r.next() & (round % 3 ? r.next() & r.next() & r.next() : ~uint64_t{0});
      start[i] = round % 2 ? r.next() & r.next() & r.next() : 0;
    }
    std::vector<uint64_t> want = start;
    for (size_t row = 0; row < rows; ++row) {
      bool odd = false;
      for (int64_t x = 0; x < words * 64; ++x) {
        const size_t w = row * static_cast<size_t>(words) + static_cast<size_t>(x / 64);
        odd ^= (toggles[w] >> (x % 64)) & 1;
        want[w] |= uint64_t{odd} << (x % 64);
      }
    }
    std::vector<uint64_t> plain = start;
    FigureRowParity(plain.data(), toggles.data(), rows, words, false);
    EXPECT_EQ(plain, want) << "round " << round;
    if (!carryless) continue;
    std::vector<uint64_t> product = start;
    FigureRowParity(product.data(), toggles.data(), rows, words, true);
    EXPECT_EQ(product, want) << "round " << round;
  }
}

TEST_F(ShapeRunsTest, ShapesDrawnAgainDrawAsWhenRasterized) {
  ASSERT_EQ(Call("SelectBrush", {1}), ERR_NONE);
  ASSERT_EQ(PrepareOutputTarget(h.L), ERR_NONE);
  ASSERT_EQ(Call("SetFormStyle", {FORM_ANTIALIAS}), ERR_NONE);
  struct Shape {
    const char* name;
    const char* command;
    std::vector<double> size;  // the arguments between the place and the colour
    std::vector<Value> rest;   // after the colour
    int32_t lineWidth;         // 0: filled
  };
  const Shape shapes[] = {
      {"circle", "Circle", {20}, {}, 0},
      {"outlined circle", "Circle", {18}, {}, 1},
      {"turned ellipse", "Ellipse", {25, 12}, {30}, 0},
      {"ellipse turned a little further", "Ellipse", {25, 12}, {30.5}, 0},
      {"pie", "Arc", {20, 15, 30, 250}, {}, 0},
      {"outlined arc", "Arc", {20, 15, 30, 250}, {}, 1},
      {"rounded box", "Box", {40, 25}, {50}, 0},
      {"turned rounded box", "Box", {40, 25}, {50, 20}, 0},
  };
  // Whole, elsewhere in another colour, cut by the right and top edges,
  // and whole again.
  const double places[][3] = {{2, 3, 0xC02040},
                              {30, 10, 0x6020C0F0},
                              {W - 20, -9, 0x20C040},
                              {30, 10, 0x10A0E0},
                              {5, 20, 0x80FFFFFF}};
  // Each shape in turn, with the spans of the ones before still kept, so
  // that a shape replays only its own.
  std::vector<std::vector<uint32_t>> seen[2];
  for (bool kept : {false, true}) {
    ClearShapeSpanCache();
    for (const Shape& shape : shapes) {
      ASSERT_EQ(Call("SetFillStyle", {shape.lineWidth ? FILLNONE : FILLCOLOR,
                                      shape.lineWidth ? shape.lineWidth : 1}),
                ERR_NONE);
      Pattern();
      for (const auto& at : places) {
        if (!kept) ClearShapeSpanCache();
        std::vector<Value> args = {at[0], at[1]};
        for (double v : shape.size) args.push_back(v);
        args.push_back(at[2]);
        args.insert(args.end(), shape.rest.begin(), shape.rest.end());
        ASSERT_EQ(Call(shape.command, args), ERR_NONE) << shape.name;
      }
      seen[kept].push_back(State());
    }
  }
  // One set of spans kept for each shape.
  EXPECT_EQ(CachedShapeCount(), std::size(shapes));
  for (size_t i = 0; i < std::size(shapes); ++i)
    EXPECT_EQ(seen[1][i], seen[0][i]) << shapes[i].name;
  // Circles of twenty sizes, then the same in the other order: the later
  // ones are replayed, the earlier ones were pushed out and are
  // rasterized again.
  ASSERT_EQ(Call("SetFillStyle", {FILLCOLOR}), ERR_NONE);
  std::vector<uint32_t> circles[2];
  for (bool kept : {false, true}) {
    Pattern();
    ClearShapeSpanCache();
    for (int pass = 0; pass < 2; ++pass)
      for (int i = 0; i < 20; ++i) {
        const int r = pass ? 24 - i : 5 + i;
        if (!kept) ClearShapeSpanCache();
        ASSERT_EQ(Call("Circle", {r, r / 2, r, (r * 0x10305) & 0xFFFFFF}), ERR_NONE);
      }
    circles[kept] = State();
  }
  EXPECT_EQ(circles[1], circles[0]);
  EXPECT_LE(CachedShapeCount(), 16u);
  ClearShapeSpanCache();
}

// Filled polygons walked edge by edge on a wide brush: rows read from a
// bit for each column where the polygon's box is small for its pieces,
// and pieces sorted and merged where it is wide for them (slivers across
// the whole width), each as the image draws them.
TEST_F(ShapeRunsTest, WidePolygonsDrawAsTheirImagesDo) {
  constexpr int32_t wideW = 2400, wideH = 16;
  BrushObject* wide = nullptr;
  ObjectId id{nullptr, 2};
  ASSERT_EQ(CreateBrushObject(&id, 0, wideW, wideH, 0, 0, 1, 0, 0, 0, 0, nullptr, &wide), ERR_NONE);
  ASSERT_EQ(Call("SelectBrush", {2}), ERR_NONE);
  ASSERT_EQ(PrepareOutputTarget(h.L), ERR_NONE);
  struct Shape {
    const char* name;
    std::vector<Value> points;
  };
  const Shape shapes[] = {
      {"sliver", {0, 0, wideW - 1, 10, wideW - 1, 11, 0, 1}},
      {"triangle", {0, 15, wideW / 2, 0, wideW - 1, 15}},
      {"crossed slivers", {0, 0, wideW - 1, 15, wideW - 1, 0, 0, 15}},
      {"zigzag", {0, 0, 700, 15, 1400, 2, 2399, 14, 2000, 15, 5, 8}},
      {"small", {100, 2, 160, 9, 120, 15, 90, 12}},
  };
  for (const Shape& shape : shapes) {
    std::vector<uint32_t> seen[2];
    for (bool fast : {false, true}) {
      FillBitmapRect(wide->bitmap, 0, 0, wideW, wideH, 0x102030);
      SetPixelFastPaths(fast);
      ASSERT_EQ(Call("Polygon", {0, 0, Value::List(shape.points),
                                 static_cast<int>(shape.points.size() / 2), 0xE0A010}),
                ERR_NONE);
      SetPixelFastPaths(true);
      uint32_t* p = ReadBitmapRectARGB(wide->bitmap, 0, 0, wideW, wideH, 1);
      seen[fast].assign(p, p + wideW * wideH);
      FreeMemory(p);
    }
    EXPECT_EQ(seen[1], seen[0]) << shape.name;
    EXPECT_NE(std::count(seen[1].begin(), seen[1].end(), seen[1][0]), wideW * wideH) << shape.name;
  }
  ASSERT_EQ(Call("SelectBrush", {1}), ERR_NONE);
  EXPECT_EQ(FreeBrushObject(h.L, id, 1), ERR_NONE);
}

// Filled polygons whose rows meet many edges at once: points on a coarse
// grid (level and upright edges, edges meeting on a column, crossings on
// whole columns, points repeated) and on fine random places, up to sixty
// points, crossing themselves.
TEST_F(ShapeRunsTest, CrowdedPolygonsDrawAsTheirImagesDo) {
  ASSERT_EQ(Call("SelectBrush", {1}), ERR_NONE);
  ASSERT_EQ(PrepareOutputTarget(h.L), ERR_NONE);
  for (int i = 0; i < 600; ++i) {
    Rng r(static_cast<uint64_t>(i) + 100000);
    const int n = r.range(3, 60), grid = i % 2 ? 8 : 1;
    std::vector<Value> points;
    for (int k = 0; k < 2 * n; ++k)
      points.push_back(r.range(0, (k % 2 ? H - 1 : W - 1) / grid) * grid);
    const Drawing d{"crowded polygon " + std::to_string(i),
                    FORM_NORMAL,
                    "Polygon",
                    {0, 0, Value::List(points), n, 0x30C0F0}};
    std::vector<uint32_t> general, runs;
    Draw(d, &general, &runs);
    ASSERT_EQ(runs, general) << describe(d);
  }
}

// Polygons by each of their routes: walked edge by edge (filled, or
// outlined one pixel wide), drawn into the scratch (anti-aliased, wide
// outlines, and a zigzag whose edges cross its rows too often to be
// walked), cut by the output's edges.
TEST_F(ShapeRunsTest, PolygonsDrawAsTheirImagesDo) {
  std::vector<Value> zigzag;
  for (int i = 0; i < 200; ++i) {
    zigzag.push_back(i / 3);
    zigzag.push_back(i % 2 ? 0 : H - 1);
  }
  struct Shape {
    const char* name;
    double x, y;
    std::vector<Value> points;
  };
  const Shape shapes[] = {
      {"triangle", 5, 5, {0, 0, 40, 10, 15, 35}},
      {"concave", 10, 8, {0, 0, 50, 0, 25, 20, 50, 40, 0, 40}},
      {"self-crossing star", 5, 2, {30, 0, 48, 55, 0, 20, 60, 20, 12, 55}},
      {"cut at the edges", -20, -10, {0, 0, 120, 30, 40, 90}},
      {"zigzag", 3, 0, zigzag},
  };
  struct Style {
    const char* name;
    int32_t form, fill, lineWidth;
    uint32_t color;
  };
  const Style styles[] = {{"filled", FORM_NORMAL, FILLCOLOR, 1, 0x20C040},
                          {"filled transparent", FORM_NORMAL, FILLCOLOR, 1, 0x60C02040},
                          {"anti-aliased", FORM_ANTIALIAS, FILLCOLOR, 1, 0xC02040},
                          {"outlined", FORM_NORMAL, FILLNONE, 1, 0x4020C0},
                          {"outlined wide", FORM_NORMAL, FILLNONE, 4, 0x4020C0}};
  for (const char* select : OUTPUTS) {
    ASSERT_EQ(Call(select, {1}), ERR_NONE);
    ASSERT_EQ(PrepareOutputTarget(h.L), ERR_NONE);
    for (const Shape& shape : shapes)
      for (const Style& style : styles) {
        SCOPED_TRACE(std::string(select) + ", " + shape.name + ", " + style.name);
        ASSERT_EQ(Call("SetFormStyle", {style.form}), ERR_NONE);
        ASSERT_EQ(Call("SetFillStyle", {style.fill, style.lineWidth}), ERR_NONE);
        Pattern();
        const std::vector<uint32_t> before = State();
        std::vector<uint32_t> seen[2];
        for (bool fast : {false, true}) {
          Pattern();
          SetPixelFastPaths(fast);
          ASSERT_EQ(Call("Polygon", {shape.x, shape.y, Value::List(shape.points),
                                     static_cast<int>(shape.points.size() / 2),
                                     static_cast<double>(style.color)}),
                    ERR_NONE);
          SetPixelFastPaths(true);
          seen[fast] = State();
        }
        EXPECT_NE(seen[0], before);
        EXPECT_EQ(seen[1], seen[0]);
        EXPECT_TRUE(ScratchCoverageIsClear());
      }
  }
}

TEST_F(ShapeRunsTest, RandomLinesAndPolygonsDrawAsTheirImagesDo) {
  const char* replay = std::getenv("QM_SHAPE_RUNS_REPLAY");
  int first = 0, last = 3000;
  if (replay) {
    first = std::atoi(replay);
    last = first + 1;
  }
  int failures = 0;
  for (int i = first; i < last && failures < 5; ++i) {
    const char* select = OUTPUTS[i % 3];
    ASSERT_EQ(Call(select, {1}), ERR_NONE);
    ASSERT_EQ(PrepareOutputTarget(h.L), ERR_NONE);
    const Drawing c = randomDrawing(i, W, H);
    if (replay) std::printf("iteration %d: %s, %s\n", i, select, describe(c).c_str());
    std::vector<uint32_t> general, runs;
    Draw(c, &general, &runs);
    if (runs != general) {
      ++failures;
      ADD_FAILURE() << "iteration " << i << ": " << select << ", " << describe(c);
      if (replay)
        for (size_t k = 0; k < runs.size(); ++k)
          if (runs[k] != general[k])
            std::printf("  value %zu: runs %08X image %08X\n", k, runs[k], general[k]);
    }
  }
}

// On a display's window: the band images of the lines land where the
// line's image would.
class ShapeRunsDisplayTest : public gfxtest::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (HasFatalFailure()) return;
    VmRegisterBaseFunctions(L);
    VmPushValue(L, VM_GLOBALS_INDEX);
    ASSERT_EQ(OpenDrawLibrary(L), ERR_NONE);
    VmSetTop(L, 0);
    OpenDisplay(W, H);
  }
  void TearDown() override {
    SetPixelFastPaths(true);
    FreeDrawTables(L);
    DisplayTest::TearDown();
  }
  std::vector<uint32_t> Window() {
    std::vector<uint32_t> out;
    for (int32_t y = 0; y < H; ++y)
      for (int32_t x = 0; x < W; ++x) out.push_back(At(x, y));
    return out;
  }
};

TEST_F(ShapeRunsDisplayTest, LinesDrawAsTheirImagesDo) {
  const std::vector<Drawing> table = lineTable();
  for (size_t i = 0; i < table.size(); i += 3) {
    const Drawing& c = table[i];
    std::vector<uint32_t> seen[2];
    ASSERT_EQ(CallWith("SetFormStyle", {c.form}), ERR_NONE);
    for (bool fast : {false, true}) {
      ASSERT_EQ(CallWith("Cls", {static_cast<double>(gfxtest::BACKGROUND)}), ERR_NONE);
      SetPixelFastPaths(fast);
      ASSERT_EQ(CallWith(c.command, c.args), ERR_NONE);
      SetPixelFastPaths(true);
      seen[fast] = Window();
    }
    ASSERT_EQ(seen[1], seen[0]) << describe(c);
  }
}

// In a real X window, drawn straight and double-buffered: a few lines of
// each kind and polygons, as the window shows them.
class ShapeRunsX11Test : public X11WindowTest {
 protected:
  // The window's size, larger where a test needs many pixels noted.
  int32_t width = W, height = H;
  void SetUp() override {
    Open({OpenDisplayLibrary, OpenBrushLibrary, OpenBGPicLibrary, OpenDrawLibrary,
          OpenGraphicsLibrary, OpenLayersLibrary, OpenVectorGraphicsLibrary});
    OpenTestDisplay(width, height, 0x336699);
  }
  void FreeObjects() override {
    SetPixelFastPaths(true);
    FreeDrawTables(h.L);
    FreeAllBrushes(h.L);
  }
  ErrorCode Run(const char* name, const std::vector<Value>& args) {
    return CallWithValues(h, name, args);
  }
  // The window's pixels (0xRRGGBB) as the server holds them once the
  // program waits for events.
  std::vector<uint32_t> Shown() { return ShownPixels(width, height); }
  // Brush 1's pixels as 0xRRGGBB.
  std::vector<uint32_t> BrushPixels() { return X11WindowTest::BrushPixels(1, width, height); }
};

TEST_F(ShapeRunsX11Test, WindowShowsWhatTheImagesShow) {
  const std::vector<Drawing> drawings = {
      {"line", FORM_NORMAL, "Line", {-10, 3, 90, 50, 0xFFEE00}},
      {"transparent line", FORM_NORMAL, "Line", {70, 2, 4, 58, static_cast<double>(0x80FF0000u)}},
      {"thick line", FORM_NORMAL, "Line", {5, 50, 75, 20, 0x00FF00, 7}},
      {"anti-aliased line", FORM_ANTIALIAS, "Line", {8, 8, 60, 44, 0xFFFFFF, 3}},
      {"polygon",
       FORM_NORMAL,
       "Polygon",
       {10, 5, Value::List({0, 0, 50, 10, 20, 45, 60, 40}), 4, 0xFF00FF}},
  };
  for (bool buffered : {false, true}) {
    std::vector<uint32_t> seen[2];
    for (bool fast : {false, true}) {
      ASSERT_EQ(Run("Cls", {0x336699}), ERR_NONE);
      if (buffered) {
        ASSERT_EQ(Run("BeginDoubleBuffer", {}), ERR_NONE);
        ASSERT_EQ(Run("Cls", {0x336699}), ERR_NONE);
      }
      SetPixelFastPaths(fast);
      for (const Drawing& c : drawings) {
        ASSERT_EQ(Run("SetFormStyle", {c.form}), ERR_NONE);
        ASSERT_EQ(Run(c.command, c.args), ERR_NONE) << c.what;
      }
      SetPixelFastPaths(true);
      if (buffered) {
        ASSERT_EQ(Run("Flip", {0}), ERR_NONE);
      }
      seen[fast] = Window();
      if (buffered) {
        ASSERT_EQ(Run("EndDoubleBuffer", {}), ERR_NONE);
      }
    }
    ASSERT_FALSE(seen[0].empty());
    EXPECT_EQ(seen[1], seen[0]) << (buffered ? "double-buffered" : "straight");
  }
}

// Lines on a plain window go into its bitmap by their runs and the window
// is shown only their rows at the end of each: runs of the colour's own
// pixel as fills (one-pixel runs in a column grown down), the others as
// images. Each drawing over the ones before it, the window read after
// each: steep and shallow, on the edges and beyond them, one pixel, a line
// redrawn over another in another colour, transparent and anti-aliased
// ones (runs of both kinds in a row).
TEST_F(ShapeRunsX11Test, WindowShowsEachLineOfItsRuns) {
  const std::vector<Drawing> drawings = {
      {"shallow", FORM_NORMAL, "Line", {0, 0, 79, 59, 0xFFFFFF}},
      {"steep", FORM_NORMAL, "Line", {3, 59, 20, 0, 0x00FFFF}},
      {"upright", FORM_NORMAL, "Line", {40, -5, 40, 70, 0xFF8000}},
      {"along a row", FORM_NORMAL, "Line", {-30, 30, 200, 30, 0x8000FF}},
      {"one pixel", FORM_NORMAL, "Line", {79, 59, 79, 59, 0xFF0000}},
      {"beyond two edges", FORM_NORMAL, "Line", {-40, 50, 100, -10, 0x00FF00}},
      {"over the shallow one", FORM_NORMAL, "Line", {79, 59, 0, 0, 0x0000FF}},
      {"transparent", FORM_NORMAL, "Line", {5, 55, 75, 5, static_cast<double>(0x80FF00FFu)}},
      {"anti-aliased", FORM_ANTIALIAS, "Line", {2, 20, 77, 45, 0xFFFF00}},
      {"anti-aliased wide", FORM_ANTIALIAS, "Line", {60, 2, 10, 57, 0x20C0FF, 5}},
  };
  std::vector<std::vector<uint32_t>> seen[2];
  for (bool fast : {false, true}) {
    ASSERT_EQ(Run("Cls", {0x336699}), ERR_NONE);
    for (const Drawing& c : drawings) {
      ASSERT_EQ(Run("SetFormStyle", {c.form}), ERR_NONE);
      SetPixelFastPaths(fast);
      ASSERT_EQ(Run(c.command, c.args), ERR_NONE) << c.what;
      SetPixelFastPaths(true);
      seen[fast].push_back(Window());
    }
  }
  for (size_t i = 0; i < drawings.size(); ++i) {
    ASSERT_FALSE(seen[0][i].empty());
    EXPECT_EQ(seen[1][i], seen[0][i]) << "after " << drawings[i].what;
    if (i) {
      EXPECT_NE(seen[0][i], seen[0][i - 1]) << drawings[i].what << " shows nothing";
    }
  }
}

// Every kind of shape straight onto a plain window, as a newcomer draws
// it, shows on the server what its composed image shows (the pixel fast
// paths off) and what the same shape drawn into a brush of the window's
// size and colour holds: filled, outlined one pixel and wide,
// anti-aliased (by the vector route and, with the line-based switch, the
// polygon route), transparent, with a shadow and an edge, turned, cut by
// the window's edges, and through a clip region.
TEST_F(ShapeRunsX11Test, ShapesOnTheWindowShowWhatTheyDrawIntoABrush) {
  struct Shape {
    const char* what;
    std::vector<std::vector<Value>> forms;  // SetFormStyle calls after #NORMAL
    std::vector<Value> fill;                // SetFillStyle
    const char* command;
    std::vector<Value> args;
  };
  const std::vector<Value> filled = {FILLCOLOR}, outline = {FILLNONE, 1}, wide = {FILLNONE, 5};
  const std::vector<std::vector<Value>> plain, smooth = {{FORM_ANTIALIAS}};
  const Value star = Value::List({30, 0, 48, 55, 0, 20, 60, 20, 12, 55});
  const double see = static_cast<double>(0x80FF0000u), faint = static_cast<double>(0x60C02040u);
  const Shape shapes[] = {
      {"box", plain, filled, "Box", {10, 8, 32, 24, 0xFFEE00}},
      {"transparent box", plain, filled, "Box", {30, 20, 40, 30, see}},
      {"box over the top left corner", plain, filled, "Box", {-10, -6, 32, 24, 0x00FF00}},
      {"box beyond the bottom right corner", plain, filled, "Box", {60, 45, 32, 24, 0x00FFFF}},
      {"box with a shadow and an edge",
       {{FORM_SHADOW, 0x202020, 4, 3}, {FORM_EDGE, 0xFFFFFF, 2}},
       filled,
       "Box",
       {12, 10, 30, 20, 0xFF8000}},
      {"outlined box", plain, outline, "Box", {5, 5, 50, 30, 0xFFFFFF}},
      {"wide outlined box", plain, wide, "Box", {8, 6, 50, 30, 0xFFFFFF}},
      {"rounded anti-aliased box", smooth, filled, "Box", {8, 6, 50, 40, 0xC02040, 50}},
      {"turned box", plain, filled, "Box", {20, 10, 30, 20, 0x20C040, 0, 30}},
      {"circle", plain, filled, "Circle", {10, 10, 20, 0x20C040}},
      {"anti-aliased circle off the right edge", smooth, filled, "Circle", {50, 5, 25, 0x4020C0}},
      {"outlined anti-aliased circle", smooth, {FILLNONE, 3}, "Circle", {15, 5, 22, 0xFFFF00}},
      {"ellipse off the bottom edge", plain, filled, "Ellipse", {20, 40, 30, 15, 0xFF8000}},
      {"anti-aliased turned ellipse", smooth, filled, "Ellipse", {10, 10, 25, 12, 0x10A0E0, 30}},
      {"pie", plain, filled, "Arc", {5, 5, 30, 25, 30, 250, 0xE0A010}},
      {"outlined anti-aliased arc", smooth, {FILLNONE, 3}, "Arc", {5, 5, 30, 25, 30, 250, 0xE0A0}},
      {"polygon", plain, filled, "Polygon", {5, 2, star, 5, 0xFF00FF}},
      {"anti-aliased transparent polygon", smooth, filled, "Polygon", {-8, 10, star, 5, faint}},
      {"outlined polygon", plain, outline, "Polygon", {10, 2, star, 5, 0x00FF80}},
  };
  ASSERT_EQ(Run("CreateClipRegion", {1, CLIPTYPE_BOX, 15, 12, 55, 40}), ERR_NONE);
  ASSERT_EQ(Run("CreateBrush", {1, W, H, 0x336699}), ERR_NONE);
  for (bool lineBased : {false, true}) {
    SetLegacySwitch(LEGACY_LINEBASEDSHAPES, lineBased ? 1 : 0);
    for (const Shape& shape : shapes) {
      // The switch changes the route of anti-aliased shapes only.
      if (lineBased && (shape.forms.size() != 1 ||
                        shape.forms[0][0].number != static_cast<double>(FORM_ANTIALIAS)))
        continue;
      for (int clip : {0, 1}) {
        SCOPED_TRACE(std::string(shape.what) + (clip ? ", clipped" : "") +
                     (lineBased ? ", line-based" : ""));
        ASSERT_EQ(Run("SetFormStyle", {FORM_NORMAL}), ERR_NONE);
        for (const std::vector<Value>& form : shape.forms)
          ASSERT_EQ(Run("SetFormStyle", form), ERR_NONE);
        ASSERT_EQ(Run("SetFillStyle", shape.fill), ERR_NONE);
        std::vector<uint32_t> seen[2];
        for (bool fast : {false, true}) {
          ASSERT_EQ(Run("Cls", {0x336699}), ERR_NONE);
          ASSERT_EQ(Run("SetClipRegion", {clip}), ERR_NONE);
          SetPixelFastPaths(fast);
          ASSERT_EQ(Run(shape.command, shape.args), ERR_NONE);
          SetPixelFastPaths(true);
          ASSERT_EQ(Run("SetClipRegion", {0}), ERR_NONE);
          seen[fast] = Shown();
        }
        ASSERT_EQ(seen[0].size(), static_cast<size_t>(W * H));
        EXPECT_EQ(seen[1], seen[0]);
        // The same into the brush, cleared to the window's colour.
        ASSERT_EQ(Run("SelectBrush", {1}), ERR_NONE);
        ASSERT_EQ(Run("Cls", {0x336699}), ERR_NONE);
        ASSERT_EQ(Run("SetClipRegion", {clip}), ERR_NONE);
        ASSERT_EQ(Run(shape.command, shape.args), ERR_NONE);
        ASSERT_EQ(Run("SetClipRegion", {0}), ERR_NONE);
        ASSERT_EQ(Run("EndSelect", {}), ERR_NONE);
        const std::vector<uint32_t> drawn = BrushPixels();
        ASSERT_EQ(drawn.size(), static_cast<size_t>(W * H));
        EXPECT_EQ(seen[1], drawn);
        EXPECT_NE(std::count(drawn.begin(), drawn.end(), 0x336699u), W * H) << "nothing drawn";
      }
    }
  }
  SetLegacySwitch(LEGACY_LINEBASEDSHAPES, 0);
  ASSERT_EQ(Run("SetFormStyle", {FORM_NORMAL}), ERR_NONE);
  ASSERT_EQ(Run("FreeClipRegion", {1}), ERR_NONE);
}

// Figures drawn one after another on a plain window, faster than the
// drawing is sent, are shown together once the program waits: the window
// then shows what the same figures drawn into a brush of its size and
// colour hold, each over the ones before it. Slanting lines across the
// whole window (a box of rows each), filled and outlined boxes, anti-aliased
// and transparent circles, polygons, figures beyond the edges, and a line
// drawn again in another colour over one before it.
TEST_F(ShapeRunsX11Test, FiguresDrawnInARowShowTogetherWhatTheyDrawIntoABrush) {
  const Value star = Value::List({30, 0, 48, 55, 0, 20, 60, 20, 12, 55});
  const double see = static_cast<double>(0x80FF0000u);
  std::vector<Drawing> drawings;
  for (int i = 0; i < 12; ++i) {
    const double colour = 0x10305070 + 0x0B1D2F * i;
    drawings.push_back({"line", FORM_NORMAL, "Line", {i * 7 - 5, -3, 79 - i * 5, 62, colour}});
    drawings.push_back({"box", FORM_NORMAL, "Box", {i * 9 - 8, i * 5 - 4, 14, 9, colour}});
    drawings.push_back({"circle",
                        i % 2 ? FORM_ANTIALIAS : FORM_NORMAL,
                        "Circle",
                        {70 - i * 6, i * 4, 6 + i % 3, i % 3 ? colour : see}});
  }
  drawings.push_back({"polygon", FORM_NORMAL, "Polygon", {5, 2, star, 5, 0xFF00FF}});
  drawings.push_back({"anti-aliased polygon", FORM_ANTIALIAS, "Polygon", {30, 8, star, 5, see}});
  drawings.push_back({"long line", FORM_NORMAL, "Line", {0, 59, 79, 0, 0xFFFFFF}});
  drawings.push_back({"over it", FORM_NORMAL, "Line", {79, 0, 0, 59, 0x00FF00}});
  ASSERT_EQ(Run("CreateBrush", {1, W, H, 0x336699}), ERR_NONE);
  std::vector<uint32_t> seen[2];
  for (bool brush : {false, true}) {
    if (brush) {
      ASSERT_EQ(Run("SelectBrush", {1}), ERR_NONE);
    }
    ASSERT_EQ(Run("Cls", {0x336699}), ERR_NONE);
    for (int fill : {FILLCOLOR, FILLNONE}) {
      ASSERT_EQ(Run("SetFillStyle", {fill}), ERR_NONE);
      for (const Drawing& c : drawings) {
        ASSERT_EQ(Run("SetFormStyle", {c.form}), ERR_NONE);
        ASSERT_EQ(Run(c.command, c.args), ERR_NONE) << describe(c);
      }
    }
    ASSERT_EQ(Run("SetFormStyle", {FORM_NORMAL}), ERR_NONE);
    if (brush) {
      ASSERT_EQ(Run("EndSelect", {}), ERR_NONE);
    }
    seen[brush] = brush ? BrushPixels() : Shown();
  }
  ASSERT_EQ(seen[0].size(), static_cast<size_t>(W * H));
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_LT(std::count(seen[1].begin(), seen[1].end(), 0x336699u), W * H / 2) << "little drawn";
}

// Figures on a plain window with what they are drawn by changed between
// them, each figure right after a change, show what the composed images
// show (the pixel fast paths off), the window read after each change's
// figures: draw options made default with a transparency (the box's
// pixels then mix its colour with the background), then a tint (they are
// no longer its colour), then neither; a clip region set and switched
// off; a brush selected, drawn into and left; the window made larger and
// smaller. Filled and outlined boxes, a line and an anti-aliased circle
// after each, the last ones reaching the new edges.
TEST_F(ShapeRunsX11Test, FiguresAfterEachChangeOfWhatTheyAreDrawnByShowWhatTheImagesShow) {
  using Step = std::pair<const char*, std::vector<Value>>;
  auto colourOf = [](int i) { return 0x203040u + 0x1F2B37u * static_cast<uint32_t>(i); };
  auto figures = [&](int i, int32_t w, int32_t h) {
    const double colour = colourOf(i);
    return std::vector<Step>{
        {"SetFillStyle", {FILLCOLOR}},
        {"Box", {i * 5 - 3, i * 3, 16, 11, colour}},
        {"SetFillStyle", {FILLNONE}},
        {"Box", {w - 12 - i * 4, h - 9 - i * 2, 14, 12, colour + 0x40}},
        {"Line", {i * 6, h - 1, w - 1 - i * 3, 0, colour + 0x4000}},
        {"SetFormStyle", {FORM_ANTIALIAS}},
        {"SetFillStyle", {FILLCOLOR}},
        {"Circle", {w - 20 - i * 3, 4 + i * 2, 7, colour + 0x400000}},
        {"SetFormStyle", {FORM_NORMAL}},
        {"Plot", {i * 3 + 2, 20, colour + 0x0F0F0F}},
        {"Plot", {w - 1, h - 1 - i, colour + 0x100010}},
        {"Plot", {5 + i, 25, colour + double{0x80000000u}}},
        {"Plot", {-1, 3, colour}},
    };
  };
  const std::vector<std::vector<Step>> changes = {
      {},
      {{"SetDrawTagsDefault", {Value::Table({{"transparency", 128}})}}},
      {{"SetDrawTagsDefault", {Value::Table({{"transparency", 0}, {"tint", 160}})}}},
      {{"SetDrawTagsDefault", {Value::Table({{"tint", 0}})}}},
      {{"CreateClipRegion", {1, CLIPTYPE_BOX, 12, 8, 40, 30}}, {"SetClipRegion", {1}}},
      {{"SetClipRegion", {0}}},
      {{"SelectBrush", {1}}, {"Box", {0, 0, 30, 30, 0xFF0000}}, {"EndSelect", {}}},
      {{"ChangeDisplaySize", {W + 24, H + 10}}},
      {{"ChangeDisplaySize", {W - 16, H - 12}}},
  };
  std::vector<std::vector<uint32_t>> seen[2];
  for (bool fast : {false, true}) {
    ASSERT_EQ(Run("ChangeDisplaySize", {W, H}), ERR_NONE);
    ASSERT_EQ(Run("CreateBrush", {1, W, H, 0x336699}), ERR_NONE);
    ASSERT_EQ(Run("Cls", {0x336699}), ERR_NONE);
    width = W, height = H;
    for (size_t c = 0; c < changes.size(); ++c) {
      for (const Step& step : changes[c]) {
        ASSERT_EQ(Run(step.first, step.second), ERR_NONE) << step.first << " in change " << c;
        if (std::string(step.first) == "ChangeDisplaySize") {
          width = static_cast<int32_t>(step.second[0].number);
          height = static_cast<int32_t>(step.second[1].number);
        }
      }
      SetPixelFastPaths(fast);
      for (const Step& step : figures(static_cast<int>(c), width, height))
        ASSERT_EQ(Run(step.first, step.second), ERR_NONE) << step.first << " after change " << c;
      SetPixelFastPaths(true);
      seen[fast].push_back(Shown());
      ASSERT_EQ(seen[fast].back().size(), static_cast<size_t>(width) * height);
    }
    ASSERT_EQ(Run("SetDrawTagsDefault", {Value::Table({{"transparency", 0}, {"tint", 0}})}),
              ERR_NONE);
    ASSERT_EQ(Run("FreeClipRegion", {1}), ERR_NONE);
    ASSERT_EQ(Run("FreeBrush", {1}), ERR_NONE);
    ASSERT_EQ(Run("ChangeDisplaySize", {W, H}), ERR_NONE);
    width = W, height = H;
  }
  for (size_t c = 0; c < changes.size(); ++c) EXPECT_EQ(seen[1][c], seen[0][c]) << "change " << c;
  // The half transparent box over the background at 15, 12, the tinted one
  // at 20, 15 (where no figure before lies).
  const uint32_t mixed = seen[1][1][12 * W + 15], tinted = seen[1][2][15 * W + 20];
  EXPECT_NE(mixed, colourOf(1));
  EXPECT_NE(mixed, 0x336699u);
  EXPECT_NE(tinted, colourOf(2));
}

// A figure of each kind in turn, with its fill style: filled and outlined
// boxes, lines, anti-aliased circles, arcs, polygons and transparent boxes,
// at places that move across the left part of the window and beyond its
// left and top edges (none reaches its last 6 columns).
struct Figure {
  int32_t fill;
  Drawing drawing;
};
Figure mixedFigure(int i) {
  const Value shape = Value::List({0, 0, 20, 4, 12, 18, 2, 14});
  const double colour = static_cast<double>((0x305070 + int64_t{0x0B1D2F} * i) & 0xFFFFFF);
  const int32_t x = (7 * i) % 40 - 5, y = (13 * i) % 45 - 5;
  switch (i % 7) {
    case 0:
      return {FILLCOLOR, {"box", FORM_NORMAL, "Box", {x, y, 12, 9, colour}}};
    case 1:
      return {FILLNONE, {"outlined box", FORM_NORMAL, "Box", {x, y, 12, 9, colour}}};
    case 2:
      return {FILLNONE, {"line", FORM_NORMAL, "Line", {x, y, x + 30, y + 20, colour}}};
    case 3:
      return {FILLCOLOR,
              {"anti-aliased circle", FORM_ANTIALIAS, "Circle", {x + 5, y + 5, 5, colour}}};
    case 4:
      return {FILLCOLOR, {"arc", FORM_NORMAL, "Arc", {x + 8, y + 6, 8, 6, 30, 250, colour}}};
    case 5:
      return {FILLCOLOR, {"polygon", FORM_NORMAL, "Polygon", {x, y, shape, 4, colour}}};
    default:
      return {FILLCOLOR,
              {"transparent box", FORM_NORMAL, "Box", {x, y, 10, 10, colour + 0x80000000u}}};
  }
}

// A box in the window's last columns, where no mixed figure reaches.
const Figure MARK{FILLCOLOR, {"mark", FORM_NORMAL, "Box", {W - 6, 0, 6, 6, 0xFFEE00}}};

class ShapeRunsStreamX11Test : public ShapeRunsX11Test {
 protected:
  void Draw(const Figure& f) {
    EXPECT_EQ(Run("SetFillStyle", {f.fill}), ERR_NONE);
    EXPECT_EQ(Run("SetFormStyle", {f.drawing.form}), ERR_NONE);
    EXPECT_EQ(Run(f.drawing.command, f.drawing.args), ERR_NONE) << describe(f.drawing);
  }
  // Mixed figures 0 to count - 1 drawn into brush 1 (made here), the mark
  // drawn before figure markAt: its pixels.
  std::vector<uint32_t> IntoABrush(int count, int markAt) {
    if (Run("CreateBrush", {1, W, H, 0x336699}) != ERR_NONE || Run("SelectBrush", {1}) != ERR_NONE)
      return {};
    for (int i = 0; i < count && !testing::Test::HasFailure(); ++i) {
      if (i == markAt) Draw(MARK);
      Draw(mixedFigure(i));
    }
    if (count == markAt) Draw(MARK);
    EXPECT_EQ(Run("EndSelect", {}), ERR_NONE);
    return BrushPixels();
  }
};

// Figures drawn on a plain window for far longer than the drawing waits to
// be shown while it goes on, with no wait for events: the mark drawn among
// them shows through X while figures are still being drawn after it, and
// once the program waits the window shows what the same figures drawn into
// a brush hold.
TEST_F(ShapeRunsStreamX11Test, FiguresDrawnForLongShowOnTheWayAndAtLastWhatTheyDrawIntoABrush) {
  using Clock = std::chrono::steady_clock;
  constexpr auto BEFORE = std::chrono::milliseconds(20), AFTER = std::chrono::milliseconds(80);
  constexpr int MOST = 1000000;  // figures at most, however fast the machine
  ASSERT_EQ(Run("Cls", {0x336699}), ERR_NONE);
  // The mark after BEFORE, and figures past it until one is drawn AFTER
  // the mark: however long the machine keeps the program from running,
  // a figure is still drawn that long after the mark.
  int count = 0, markAt = -1;
  const Clock::time_point start = Clock::now();
  Clock::time_point markedAt;
  while (count < MOST && !testing::Test::HasFailure()) {
    const Clock::time_point now = Clock::now();
    if (markAt < 0 && now - start >= BEFORE) {
      markAt = count;
      markedAt = now;
      Draw(MARK);
    }
    Draw(mixedFigure(count++));
    if (markAt >= 0 && now - markedAt >= AFTER) break;
  }
  ASSERT_GE(markAt, 0);
  {
    // As the server holds it now: nothing flushed, no wait.
    XImage* image =
        XGetImage(d->x11->display, GetDisplayWindowId(d), W - 6, 0, 6, 6, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    const uint32_t seen = static_cast<uint32_t>(XGetPixel(image, 2, 2)) & 0xFFFFFF;
    XDestroyImage(image);
    EXPECT_EQ(seen, 0xFFEE00u) << "the mark, " << count - markAt
                               << " figures before the last, is not shown yet";
  }
  const std::vector<uint32_t> shown = Shown();
  ASSERT_EQ(shown.size(), static_cast<size_t>(W * H));
  EXPECT_EQ(shown, IntoABrush(count, markAt)) << count << " figures";
}

// A frame wait shows what was drawn on the plain window before it sleeps:
// figures drawn faster than they are sent, the mark last, then VWait; the
// window read through X while the wait sleeps holds what the same figures
// drawn into a brush hold.
TEST_F(ShapeRunsStreamX11Test, FiguresShowBeforeTheFrameWaitSleeps) {
  static DisplayRecord* display = nullptr;
  static std::vector<uint32_t> atSleep;
  static int sleeps = 0;
  display = d;
  atSleep.clear();
  sleeps = 0;
  // A clock that stands still: each frame wait sleeps a whole frame, however
  // long the machine takes over the drawing.
  SetFrameClock(
      [](TimeValue* out) {
        out->seconds = 1000;
        out->micros = 0;
      },
      [](int32_t) {
        ++sleeps;
        XImage* image = XGetImage(display->x11->display, GetDisplayWindowId(display), 0, 0, W, H,
                                  AllPlanes, ZPixmap);
        if (!image) return;
        atSleep.clear();
        for (int32_t y = 0; y < H; ++y)
          for (int32_t x = 0; x < W; ++x)
            atSleep.push_back(static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF);
        XDestroyImage(image);
      });
  ASSERT_EQ(Run("SetFPSLimit", {2}), ERR_NONE);
  ASSERT_EQ(Run("Cls", {0x336699}), ERR_NONE);
  ASSERT_EQ(Run("VWait", {}), ERR_NONE);
  const int sleptBefore = sleeps;
  constexpr int COUNT = 70;
  for (int i = 0; i < COUNT; ++i) Draw(mixedFigure(i));
  Draw(MARK);
  ASSERT_EQ(Run("VWait", {}), ERR_NONE);
  SetFrameClock(nullptr, nullptr);
  ASSERT_EQ(Run("SetFPSLimit", {60}), ERR_NONE);
  ASSERT_EQ(sleeps, sleptBefore + 1);
  ASSERT_EQ(atSleep.size(), static_cast<size_t>(W * H));
  EXPECT_EQ(atSleep, IntoABrush(COUNT, COUNT));
}

// Large boxes drawn in a row on a larger window, neither at its left edge
// nor at its right, each row of them starting at its own alignment: the
// window shows what the same boxes drawn into a brush hold.
class ShapeRunsLargeX11Test : public ShapeRunsX11Test {
 protected:
  ShapeRunsLargeX11Test() {
    width = 400;
    height = 300;
  }
};

TEST_F(ShapeRunsLargeX11Test, ManyBoxesShowWhatTheyDrawIntoABrush) {
  ASSERT_EQ(Run("CreateBrush", {1, width, height, 0x336699}), ERR_NONE);
  ASSERT_EQ(Run("SetFillStyle", {FILLCOLOR}), ERR_NONE);
  std::vector<uint32_t> seen[2];
  for (bool brush : {false, true}) {
    if (brush) {
      ASSERT_EQ(Run("SelectBrush", {1}), ERR_NONE);
    }
    ASSERT_EQ(Run("Cls", {0x336699}), ERR_NONE);
    for (int i = 0; i < 20; ++i)
      ASSERT_EQ(Run("Box", {13 + 11 * i, 1 + 9 * i, 150 - i % 7, 100, 0x10305070 + 0x0B1D2F * i}),
                ERR_NONE);
    if (brush) {
      ASSERT_EQ(Run("EndSelect", {}), ERR_NONE);
    }
    seen[brush] = brush ? BrushPixels() : Shown();
  }
  ASSERT_EQ(seen[0].size(), static_cast<size_t>(width * height));
  EXPECT_EQ(seen[0], seen[1]);
}

}  // namespace

namespace {

// The one-pixel line as the thick-line walk describes it, written out from
// that description: dx = x2 - x1, dy = y2 - y1; steep when |dx| < |dy|:
// walk y from the lower-y end to the other, error e = 2|dx| - |dy|, after
// each pixel e += 2|dx| when e < 0, else e += 2(|dx| - |dy|) and x steps
// one toward the other end; otherwise the same with x and y exchanged,
// from the lower-x end.
std::vector<std::pair<int64_t, int64_t>> walkedPixels(int64_t x1, int64_t y1, int64_t x2,
                                                      int64_t y2) {
  std::vector<std::pair<int64_t, int64_t>> out;
  const int64_t adx = std::llabs(x2 - x1), ady = std::llabs(y2 - y1);
  if (adx < ady) {
    int64_t x = y1 <= y2 ? x1 : x2, y = std::min(y1, y2);
    const int64_t yEnd = std::max(y1, y2), xEnd = y1 <= y2 ? x2 : x1;
    int64_t e = 2 * adx - ady;
    for (; y <= yEnd; ++y) {
      out.push_back({x, y});
      if (e < 0) {
        e += 2 * adx;
      } else {
        e += 2 * (adx - ady);
        x += xEnd > x ? 1 : -1;
      }
    }
  } else {
    int64_t y = x1 <= x2 ? y1 : y2, x = std::min(x1, x2);
    const int64_t xEnd = std::max(x1, x2), yEnd = x1 <= x2 ? y2 : y1;
    int64_t e = 2 * ady - adx;
    for (; x <= xEnd; ++x) {
      out.push_back({x, y});
      if (e < 0) {
        e += 2 * ady;
      } else {
        e += 2 * (ady - adx);
        y += yEnd > y ? 1 : -1;
      }
    }
  }
  return out;
}

}  // namespace

// A plain one-pixel line sets exactly the pixels of that walk wherever it
// is drawn: straight onto the window, double-buffered and flipped, as a
// layer, into a selected brush, and through the line's image (the fast
// paths off). The lines cross the window each way, with slopes whose
// exact position falls on half a pixel (where the walk steps across at
// the tie), and run beyond its edges.
TEST_F(ShapeRunsX11Test, OnePixelLinesSetThePixelsOfTheWalkOnEveryRoute) {
  struct Ends {
    const char* name;
    int32_t x1, y1, x2, y2;
  };
  const Ends lines[] = {
      {"shallow, a tie at x = 30", 22, 2, 38, 9},
      {"the same from its right end", 38, 9, 22, 2},
      {"half slope falling", 0, 0, 10, 5},
      {"half slope rising", 40, 25, 60, 15},
      {"steep half slope down to the right", 20, 10, 25, 20},
      {"steep half slope up to the left", 55, 50, 50, 40},
      {"steep half slope up to the right", 60, 58, 65, 48},
      {"steep, a third", 70, 5, 73, 14},
      {"diagonal", 5, 30, 30, 55},
      {"upright", 77, 3, 77, 40},
      {"along a row", 3, 57, 70, 57},
      {"one pixel", 45, 33, 45, 33},
      {"beyond the left and top edges", -30, -7, 40, 28},
      {"beyond the right and bottom edges", 50, 30, 130, 71},
      {"from far beyond the left edge", -399990, 3, 79, 50},
      {"steep, from far above", 61, -200001, 20, 59},
  };
  enum Route { WINDOW, DOUBLE_BUFFER, LAYER, BRUSH, IMAGE, ROUTES };
  const char* const routeNames[] = {"window", "double-buffered window", "layer", "selected brush",
                                    "the line's image"};
  constexpr uint32_t BACK = 0x336699, INK = 0xFFEE00;
  ASSERT_EQ(Run("CreateBrush", {1, W, H, static_cast<double>(BACK)}), ERR_NONE);
  for (const Ends& e : lines)
    for (int route = 0; route < ROUTES; ++route) {
      SCOPED_TRACE(std::string(e.name) + ", " + routeNames[route]);
      const std::vector<Value> args = {e.x1, e.y1, e.x2, e.y2, static_cast<double>(INK)};
      std::vector<uint32_t> got;
      switch (route) {
        case WINDOW:
        case IMAGE:
          ASSERT_EQ(Run("Cls", {static_cast<double>(BACK)}), ERR_NONE);
          SetPixelFastPaths(route != IMAGE);
          ASSERT_EQ(Run("Line", args), ERR_NONE);
          SetPixelFastPaths(true);
          got = Shown();
          break;
        case DOUBLE_BUFFER:
          ASSERT_EQ(Run("BeginDoubleBuffer", {}), ERR_NONE);
          ASSERT_EQ(Run("Cls", {static_cast<double>(BACK)}), ERR_NONE);
          ASSERT_EQ(Run("Line", args), ERR_NONE);
          ASSERT_EQ(Run("Flip", {}), ERR_NONE);
          got = Shown();
          ASSERT_EQ(Run("EndDoubleBuffer", {}), ERR_NONE);
          break;
        case LAYER:
          ASSERT_EQ(Run("Cls", {static_cast<double>(BACK)}), ERR_NONE);
          ASSERT_EQ(Run("EnableLayers", {}), ERR_NONE);
          ASSERT_EQ(Run("Line", args), ERR_NONE);
          got = Shown();
          ASSERT_EQ(Run("FreeLayers", {0}), ERR_NONE);
          ASSERT_EQ(Run("DisableLayers", {}), ERR_NONE);
          break;
        case BRUSH:
          ASSERT_EQ(Run("SelectBrush", {1}), ERR_NONE);
          ASSERT_EQ(Run("Cls", {static_cast<double>(BACK)}), ERR_NONE);
          ASSERT_EQ(Run("Line", args), ERR_NONE);
          ASSERT_EQ(Run("EndSelect", {}), ERR_NONE);
          got = BrushPixels();
          break;
      }
      std::vector<uint32_t> want(static_cast<size_t>(W * H), BACK);
      for (const auto& [x, y] : walkedPixels(e.x1, e.y1, e.x2, e.y2))
        if (x >= 0 && x < W && y >= 0 && y < H) want[static_cast<size_t>(y * W + x)] = INK;
      ASSERT_EQ(got.size(), want.size());
      int wrong = 0;
      for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i] && ++wrong <= 4)
          ADD_FAILURE() << "pixel " << i % W << "," << i / W << ": " << std::hex << got[i]
                        << " where the walk gives " << want[i];
      EXPECT_EQ(wrong, 0);
    }
}

// An anti-aliased path drawn straight onto the window (no clip region),
// into a brush of the window's size and colour, and into the back buffer
// then flipped, sets the same pixels each time: one rounding of the edge
// pixels' coverage on every route. Circles, an ellipse, a box and a
// triangle on fractional places, filled and outlined, opaque and
// transparent.
TEST_F(ShapeRunsX11Test, AntiAliasedPathsSetTheSamePixelsOnEveryRoute) {
  struct PathCase {
    const char* what;
    std::vector<std::pair<const char*, std::vector<Value>>> build;
    int32_t fill;
    uint32_t colour;
  };
  const std::vector<PathCase> paths = {
      {"circle", {{"AddCircleToPath", {1, 20.5, 18.25, 14.3}}}, FILLCOLOR, 0xFFEE00},
      {"ellipse", {{"AddEllipseToPath", {1, 40.3, 30.7, 30.2, 11.6}}}, FILLCOLOR, 0x20C0FF},
      {"box", {{"AddBoxToPath", {1, 5.5, 7.25, 50.3, 30.6}}}, FILLCOLOR, 0xC02040},
      {"triangle",
       {{"MoveTo", {1, 3.2, 50.7}},
        {"LineTo", {1, 70.9, 4.4}},
        {"LineTo", {1, 60.1, 55.5}},
        {"ClosePath", {1}}},
       FILLCOLOR,
       0x40FF80},
      {"outlined circle", {{"AddCircleToPath", {1, 35.5, 28.5, 20.2}}}, FILLNONE, 0xFFFFFF},
      {"transparent circle", {{"AddCircleToPath", {1, 30.4, 25.6, 18.1}}}, FILLCOLOR, 0x80FF4020},
  };
  constexpr uint32_t BACK = 0x336699;
  ASSERT_EQ(Run("SetFormStyle", {FORM_ANTIALIAS}), ERR_NONE);
  ASSERT_EQ(Run("CreateBrush", {1, W, H, static_cast<double>(BACK)}), ERR_NONE);
  for (const PathCase& p : paths) {
    SCOPED_TRACE(p.what);
    ASSERT_EQ(Run("SetFillStyle", {p.fill}), ERR_NONE);
    ASSERT_EQ(Run("StartPath", {1}), ERR_NONE);
    for (const auto& [command, args] : p.build) ASSERT_EQ(Run(command, args), ERR_NONE);
    const std::vector<Value> draw = {1, 4, 3, static_cast<double>(p.colour)};
    ASSERT_EQ(Run("Cls", {static_cast<double>(BACK)}), ERR_NONE);
    ASSERT_EQ(Run("DrawPath", draw), ERR_NONE);
    const std::vector<uint32_t> window = Shown();
    ASSERT_EQ(Run("SelectBrush", {1}), ERR_NONE);
    ASSERT_EQ(Run("Cls", {static_cast<double>(BACK)}), ERR_NONE);
    ASSERT_EQ(Run("DrawPath", draw), ERR_NONE);
    ASSERT_EQ(Run("EndSelect", {}), ERR_NONE);
    const std::vector<uint32_t> brush = BrushPixels();
    ASSERT_EQ(Run("BeginDoubleBuffer", {}), ERR_NONE);
    ASSERT_EQ(Run("Cls", {static_cast<double>(BACK)}), ERR_NONE);
    ASSERT_EQ(Run("DrawPath", draw), ERR_NONE);
    ASSERT_EQ(Run("Flip", {}), ERR_NONE);
    const std::vector<uint32_t> flipped = Shown();
    ASSERT_EQ(Run("EndDoubleBuffer", {}), ERR_NONE);
    ASSERT_EQ(window.size(), static_cast<size_t>(W * H));
    // Some edge pixels lie between the colours, or nothing is tested.
    int between = 0;
    for (uint32_t v : brush) between += v != BACK && v != (p.colour & 0xFFFFFF);
    EXPECT_GT(between, 10);
    int differ[2] = {0, 0};
    for (size_t i = 0; i < brush.size(); ++i) {
      differ[0] += window[i] != brush[i];
      differ[1] += flipped[i] != brush[i];
    }
    EXPECT_EQ(differ[0], 0) << "window against brush";
    EXPECT_EQ(differ[1], 0) << "back buffer against brush";
  }
  ASSERT_EQ(Run("SetFormStyle", {FORM_NORMAL}), ERR_NONE);
}
