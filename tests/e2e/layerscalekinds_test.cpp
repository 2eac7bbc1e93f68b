// End-to-end runs of every kind of layer on a display that scales its
// layers, at factors 2, 10, 80, 1.5, 0.5 and 3 x 0.5: the window must show
// each layer where the rule puts it (the display's pixels [x, x + w) cover
// the window's [floor(x * f), floor((x + w) * f)) in each direction).
// Brushes and anim frames are the same scene drawn at 1x and scaled so,
// pixel by pixel; text covers about its scaled rectangle (its font is drawn
// again at the size); shapes and paths, drawn again at the scale, cover
// exactly the window pixels of their box and lie within one window pixel
// of their true outline at the scale, also where the layer turns or scales
// its shape and where a path's stroke is wide; sharp lines show each
// display pixel of their walk as its window pixels, anti-aliased ones lie
// within one window pixel of their band at the scale. Each run is the
// release player on a private X server; the test reads the window once the
// applet has drawn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <X11/Xlib.h>
#include <unistd.h>

#include "tests/e2e/player_run.h"
#include "tests/e2e/window_check.h"
#include "tests/platform/xvfb.h"
#include "tests/support/test_time.h"

namespace {

constexpr uint32_t RED = 0xFF0000, BLACK = 0x000000;
constexpr int SCREEN_W = 4096, SCREEN_H = 3200;
// Every item has a cell of 10 x 10 display pixels (whole window pixels at
// every factor) and is drawn from 2, 2 of
// it; an outline three pixels wide reaches one pixel further out.
constexpr int CELL = 10, INSET = 2;

std::string n(int v) { return std::to_string(v); }

// The reference's constants by value.
const std::string FILLNONE = "0", FILLCOLOR = "1", ANTIALIAS = "16", JOINMITER = "0";
const std::string NORMAL = "1", SHADOW = "32", SHDWSOUTHEAST = "3";

// A command of the geometry given at ox, oy of the display, in red, with
// the arguments after the colour.
std::string red(const std::string& command, int ox, int oy, std::vector<std::string> geometry,
                const std::vector<std::string>& after = {}) {
  geometry.insert(geometry.begin(), {n(ox), n(oy)});
  geometry.push_back("#0xFF0000");
  geometry.insert(geometry.end(), after.begin(), after.end());
  return e2e::Call(command, geometry);
}

// Polygon(ox, oy, vertices, count, red), the vertices a table from index 0.
std::string polygon(int ox, int oy, const std::vector<int>& vertices) {
  std::string text = "NEWTABLE 3, " + n(static_cast<int>(vertices.size())) + ", 0\n";
  for (size_t i = 0; i < vertices.size(); ++i)
    text += "SETTABLE 3, #" + n(static_cast<int>(i)) + ", #" + n(vertices[i]) + "\n";
  return text + "GETGLOBAL 0, \"polygon\"\nLOADCONST 1, #" + n(ox) + "\nLOADCONST 2, #" + n(oy) +
         "\nLOADCONST 4, #" + n(static_cast<int>(vertices.size() / 2)) +
         "\nLOADCONST 5, #0xFF0000\nCALL 0, 6, 1\n";
}

// DisplayBrush(1, ox, oy, {smoothscale = True}).
std::string smoothBrush(int ox, int oy) {
  return "GETGLOBAL 0, \"displaybrush\"\nLOADCONST 1, #1\nLOADCONST 2, #" + n(ox) +
         "\nLOADCONST 3, #" + n(oy) +
         "\nNEWTABLE 4, 0, 1\nSETTABLE 4, \"smoothscale\", #True\nCALL 0, 5, 1\n";
}

// How an item is checked.
enum class Check { Pixels, Text, Outline, Walk };

// Where a point (display pixels from the item's origin, halves and less
// allowed) lies in or out of the true shape.
using Inside = std::function<bool(double u, double v)>;

struct Item {
  std::string name;
  std::function<std::string(int ox, int oy)> draw;
  Check check;
  Inside inside;         // Outline: the true shape
  double box[4];         // Outline: its box, x0, y0, x1, y1 from the origin
  bool soft;             // anti-aliased: covered where red is at least half
  int boxTolerance = 0;  // window pixels the covered box may be off (strokes on pixel edges)
  // Display pixels a blur softens the edges over on either side: a
  // shadow's blur is made at the window's scale, so its soft band grows
  // with the factor.
  double blurBand = 0;
  // A curve touches its box in a point: the window pixels there may lie
  // mostly outside it (a circle pressed to two rows at 3 x 0.5 misses its
  // widest columns), so its box may be a display pixel short.
  bool curved = false;
  // Walk: the display pixels (from the item's origin) a one-pixel line
  // sets; each shows as the window pixels the rule gives it, and nothing
  // else of the cell is red.
  std::vector<std::pair<int, int>> walk;
};

bool inEllipse(double u, double v, double cx, double cy, double rx, double ry) {
  if (rx <= 0 || ry <= 0) return false;
  const double a = (u - cx) / rx, b = (v - cy) / ry;
  return a * a + b * b <= 1;
}

// Inside the convex polygon grown by d as a pixel square of half-side d
// grows it: within d of its box in each direction, and each edge moved out
// by the square's reach across it, d (|nx| + |ny|).
bool inGrownPolygon(double u, double v, const std::vector<double>& p, double d) {
  double minX = p[0], maxX = p[0], minY = p[1], maxY = p[1];
  for (size_t i = 0; i + 1 < p.size(); i += 2) {
    minX = std::min(minX, p[i]);
    maxX = std::max(maxX, p[i]);
    minY = std::min(minY, p[i + 1]);
    maxY = std::max(maxY, p[i + 1]);
  }
  if (u < minX - d || u > maxX + d || v < minY - d || v > maxY + d) return false;
  double area = 0;
  const size_t k = p.size() / 2;
  for (size_t i = 0; i < k; ++i) {
    const size_t j = (i + 1) % k;
    area += p[2 * i] * p[2 * j + 1] - p[2 * j] * p[2 * i + 1];
  }
  for (size_t i = 0; i < k; ++i) {
    const size_t j = (i + 1) % k;
    double ex = p[2 * j] - p[2 * i], ey = p[2 * j + 1] - p[2 * i + 1];
    const double len = std::hypot(ex, ey);
    ex /= len;
    ey /= len;
    // The outward normal (y down).
    const double nx = area > 0 ? ey : -ey, ny = area > 0 ? -ex : ex;
    if (nx * (u - p[2 * i]) + ny * (v - p[2 * i + 1]) > d * (std::fabs(nx) + std::fabs(ny)))
      return false;
  }
  return true;
}

// The shapes of the drawing library, described as the reference does:
// a box covers its pixels [0, w) x [0, h); a circle or an ellipse of radii
// rx, ry is centred on pixel rx, ry, its outline line through the pixel
// centres at rx, ry from it; an arc from 0 to 180 degrees is the lower half
// of its ellipse down from the middle row; a polygon's vertices are pixels.
// A filled shape reaches half a pixel past that line, an outline of width
// lw lw / 2 to each side of it.
std::vector<Item> shapeItems() {
  std::vector<Item> items;
  struct Style {
    const char* name;
    bool aa;
    int lineWidth;  // 0: filled
  };
  const Style styles[] = {{"filled", false, 0},           {"outline 1", false, 1},
                          {"outline 3", false, 3},        {"filled, smooth", true, 0},
                          {"outline 1, smooth", true, 1}, {"outline 3, smooth", true, 3}};
  for (const Style& st : styles) {
    const std::string setup = e2e::Call("setformstyle", {st.aa ? ANTIALIAS : "0"}) +
                              e2e::Call("setfillstyle", {st.lineWidth ? FILLNONE : FILLCOLOR}) +
                              e2e::Call("setlinewidth", {n(std::max(st.lineWidth, 1))});
    // The band round a centre line: out by `out`, in by `in` from it.
    const double out = st.lineWidth ? st.lineWidth / 2.0 : 0.5;
    const double in = st.lineWidth ? st.lineWidth / 2.0 : -1e9;
    const double grow = out - 0.5;  // how far the box reaches past the pixels
    auto add = [&](const std::string& shape, std::function<std::string(int, int)> draw,
                   std::function<bool(double, double, double)> within, double w, double h) {
      Item item;
      item.name = shape + ", " + st.name;
      item.draw = [setup, draw](int ox, int oy) { return setup + draw(ox, oy); };
      item.check = Check::Outline;
      item.inside = [within, out, in](double u, double v) {
        return within(u, v, out) && !(in > -1e8 && within(u, v, -in));
      };
      item.box[0] = -grow;
      item.box[1] = -grow;
      item.box[2] = w + grow;
      item.box[3] = h + grow;
      item.soft = st.aa;
      items.push_back(item);
    };
    // Centre lines, grown by d.
    add(
        "box",
        [](int ox, int oy) {
          return red("box", ox, oy, {"5", "4"});
        },
        [](double u, double v, double d) {
          return u >= 0.5 - d && u <= 4.5 + d && v >= 0.5 - d && v <= 3.5 + d;
        },
        5, 4);
    add(
        "circle", [](int ox, int oy) { return red("circle", ox, oy, {"2"}); },
        [](double u, double v, double d) { return inEllipse(u, v, 2.5, 2.5, 2 + d, 2 + d); }, 5, 5);
    items.back().curved = true;
    add(
        "ellipse",
        [](int ox, int oy) {
          return red("ellipse", ox, oy, {"3", "2"});
        },
        [](double u, double v, double d) { return inEllipse(u, v, 3.5, 2.5, 3 + d, 2 + d); }, 7, 5);
    items.back().curved = true;
    add(
        "arc",
        [](int ox, int oy) {
          return red("arc", ox, oy, {"3", "2", "0", "180"});
        },
        [](double u, double v, double d) {
          return inEllipse(u, v, 3.5, 2.5, 3 + d, 2 + d) && v >= 2.5 - d;
        },
        7, 5);
    // Its box is the whole ellipse's (the arc keeps its place on it), but
    // only the lower half is drawn.
    items.back().box[1] = 2 - grow;
    // Its chord lies inside the box that the rule places, within a window
    // pixel of where the rule would place a box of its own.
    items.back().boxTolerance = 1;
    items.back().curved = true;
    add(
        "polygon",
        [](int ox, int oy) {
          return polygon(ox, oy, {0, 0, 5, 0, 5, 1, 2, 3, 0, 3});
        },
        [](double u, double v, double d) {
          return inGrownPolygon(u, v, {0.5, 0.5, 5.5, 0.5, 5.5, 1.5, 2.5, 3.5, 0.5, 3.5}, d);
        },
        6, 4);
  }
  return items;
}

// A shape command with a table of options after the colour: numbers, or
// constants given as "#NAME".
std::string withOptions(const std::string& command, int ox, int oy,
                        const std::vector<std::string>& geometry,
                        const std::vector<std::pair<std::string, std::string>>& options) {
  std::string text = "GETGLOBAL 0, \"" + command + "\"\n";
  int reg = 1;
  std::vector<std::string> args{n(ox), n(oy)};
  args.insert(args.end(), geometry.begin(), geometry.end());
  args.emplace_back("0xFF0000");
  for (const std::string& a : args) text += "LOADCONST " + n(reg++) + ", #" + a + "\n";
  text += "NEWTABLE " + n(reg) + ", 0, " + n(static_cast<int>(options.size())) + "\n";
  for (const auto& [field, value] : options)
    text += "SETTABLE " + n(reg) + ", \"" + field + "\", #" + value + "\n";
  return text + "CALL 0, " + n(reg + 1) + ", 1\n";
}

// Shape layers that turn or scale their shape, or cast a shadow, by the
// display options and the form style (`rotate` anticlockwise and `scalex`, `scaley` about the anchor, here the
// top-left corner): a quarter turn takes the box's pixels [0, w) x [0, h)
// to [0, h) x [-w, 0), a scale of 2 to [0, 2w) x [0, 2h), and the shape's
// outline goes along (an outline one pixel wide scaled by 2 is two
// thick). Each is drawn low enough to stay in its cell.
std::vector<Item> layerEffectItems() {
  std::vector<Item> items;
  static const std::pair<std::string, std::string> SHARP[2] = {{"shadowradius", "1"},
                                                               {"shadowsigma", "0.1"}};
  auto add = [&](const std::string& name, bool aa, int lineWidth,
                 std::function<std::string(int, int)> draw, Inside inside, double x0, double y0,
                 double x1, double y1, bool curved) {
    Item item;
    item.name = name;
    // #NORMAL first: effects add up.
    const std::string setup = e2e::Call("setformstyle", {NORMAL}) +
                              (aa ? e2e::Call("setformstyle", {ANTIALIAS}) : "") +
                              e2e::Call("setfillstyle", {lineWidth ? FILLNONE : FILLCOLOR}) +
                              e2e::Call("setlinewidth", {n(std::max(lineWidth, 1))});
    item.draw = [setup, draw](int ox, int oy) { return setup + draw(ox, oy); };
    item.check = Check::Outline;
    item.inside = std::move(inside);
    item.box[0] = x0;
    item.box[1] = y0;
    item.box[2] = x1;
    item.box[3] = y1;
    item.soft = aa;
    item.curved = curved;
    items.push_back(item);
  };
  // A box of 5 x 4 turned a quarter: 4 x 5, from 6 pixels lower.
  add(
      "box turned 90, filled", false, 0,
      [](int ox, int oy) {
        return withOptions("box", ox, oy + 6, {"5", "4"}, {{"rotate", "90"}});
      },
      [](double u, double v) { return u >= 0 && u <= 4 && v >= 1 && v <= 6; }, 0, 1, 4, 6, false);
  // An ellipse of radii 3, 2 (a box of 7 x 5) turned a quarter: radii 2, 3
  // round 2.5, 3.5 of its box of 5 x 7, its outline half a pixel to each
  // side of the line.
  add(
      "ellipse turned 90, outline 1, smooth", true, 1,
      [](int ox, int oy) {
        return withOptions("ellipse", ox, oy + 7, {"3", "2"}, {{"rotate", "90"}});
      },
      [](double u, double v) {
        return inEllipse(u, v, 2.5, 3.5, 2.5, 3.5) && !inEllipse(u, v, 2.5, 3.5, 1.5, 2.5);
      },
      0, 0, 5, 7, true);
  // The same three wide: its outline 1.5 to each side of the line.
  add(
      "ellipse turned 90, outline 3", false, 3,
      [](int ox, int oy) {
        return withOptions("ellipse", ox, oy + 7, {"3", "2"}, {{"rotate", "90"}});
      },
      [](double u, double v) {
        return inEllipse(u, v, 2.5, 3.5, 3.5, 4.5) && !inEllipse(u, v, 2.5, 3.5, 0.5, 1.5);
      },
      -1, -1, 6, 8, true);
  add(
      "polygon turned 90, filled, smooth", true, 0,
      [](int ox, int oy) {
        std::string p = polygon(ox, oy + 6, {0, 0, 5, 0, 5, 1, 2, 3, 0, 3});
        // The options table after the colour.
        const std::string call = "CALL 0, 6, 1\n";
        p.replace(p.rfind(call), call.size(),
                  "NEWTABLE 6, 0, 1\nSETTABLE 6, \"rotate\", #90\nCALL 0, 7, 1\n");
        return p;
      },
      // The vertices' pixels (edges at v + 0.5) turned: (x, y) -> (y, 6 - x).
      [](double u, double v) {
        return inGrownPolygon(u, v, {0.5, 5.5, 0.5, 0.5, 1.5, 0.5, 3.5, 3.5, 3.5, 5.5}, 0.5);
      },
      0, 0, 4, 6, false);
  // A box of 4 x 3 scaled by 2: its one-pixel outline is two thick.
  add(
      "box scaled 2, outline 1", false, 1,
      [](int ox, int oy) {
        return withOptions("box", ox, oy, {"4", "3"}, {{"scalex", "2"}, {"scaley", "2"}});
      },
      [](double u, double v) {
        return u >= 0 && u <= 8 && v >= 0 && v <= 6 && !(u > 2 && u < 6 && v > 2 && v < 4);
      },
      0, 0, 8, 6, false);
  add(
      "circle scaled 2, filled, smooth", true, 0,
      [](int ox, int oy) {
        return withOptions("circle", ox, oy, {"1"}, {{"scalex", "2"}, {"scaley", "2"}});
      },
      [](double u, double v) { return inEllipse(u, v, 3, 3, 3, 3); }, 0, 0, 6, 6, true);
  // Shadows all but unblurred (the least radius, a narrow bell, three
  // sigmas a third of a display pixel; at a large factor that is some
  // window pixels of soft edge), in the shape's colour: the shape and its copy
  // moved 2 pixels right and down (the form style's shadow of the shapes'
  // shared style, and the display options' one), each offset and edge
  // scaled by the rule.
  add(
      "box with a shadow of its form style", true, 0,
      [](int ox, int oy) {
        return e2e::Call("setformstyle", {NORMAL}) +
               e2e::Call("setformstyle", {SHADOW, "#0xFF0000", "2", SHDWSOUTHEAST}) +
               withOptions("box", ox, oy, {"5", "4"}, {{"shadow", "True"}, SHARP[0], SHARP[1]}) +
               e2e::Call("setformstyle", {NORMAL});
      },
      [](double u, double v) {
        return (u >= 0 && u <= 5 && v >= 0 && v <= 4) || (u >= 2 && u <= 7 && v >= 2 && v <= 6);
      },
      0, 0, 7, 6, false);
  items.back().boxTolerance = 1;
  items.back().blurBand = 0.3;
  add(
      "circle with a shadow of its options, smooth", true, 0,
      [](int ox, int oy) {
        return withOptions("circle", ox, oy, {"2"},
                           {{"shadow", "True"},
                            {"shadowcolor", "0xFF0000"},
                            {"shadowsize", "2"},
                            {"shadowdir", SHDWSOUTHEAST},
                            SHARP[0],
                            SHARP[1]});
      },
      [](double u, double v) {
        return inEllipse(u, v, 2.5, 2.5, 2.5, 2.5) || inEllipse(u, v, 4.5, 4.5, 2.5, 2.5);
      },
      0, 0, 7, 7, true);
  items.back().blurBand = 0.3;
  return items;
}

// The pixels of a one-pixel line from a to b as the reference tells it:
// one a step along the longer side, the other coordinate the nearest
// whole number to the true line's (the lines below meet no half).
std::vector<std::pair<int, int>> lineWalk(int ax, int ay, int bx, int by) {
  std::vector<std::pair<int, int>> pixels;
  const int steps = std::max(std::abs(bx - ax), std::abs(by - ay));
  for (int i = 0; i <= steps; ++i) {
    const double t = steps ? static_cast<double>(i) / steps : 0;
    pixels.emplace_back(static_cast<int>(std::lround(ax + t * (bx - ax))),
                        static_cast<int>(std::lround(ay + t * (by - ay))));
  }
  return pixels;
}

// Lines of thickness 1 and 3, sharp and anti-aliased, in several
// directions. A sharp line shows each of its display pixels as the
// window pixels the rule gives it: a one-pixel line its walk, a thick one
// the pixels of the same line drawn at 1x. An anti-aliased line lies
// within a window pixel of its true band at the scale: the points within
// half its thickness of the segment between its end pixels' centres.
std::vector<Item> lineItems() {
  struct Direction {
    const char* name;
    int ax, ay, bx, by;
  };
  const Direction directions[] = {{"across", 0, 2, 5, 2},  {"down", 2, 0, 2, 5},
                                  {"shallow", 0, 0, 5, 2}, {"steep", 1, 0, 3, 5},
                                  {"rising", 0, 5, 5, 0},  {"back, shallow", 5, 3, 0, 1}};
  std::vector<Item> items;
  for (const bool aa : {false, true})
    for (const int thickness : {1, 3})
      for (const Direction& dir : directions) {
        // Thick sharp lines in three of the directions are enough.
        if (thickness == 3 && !aa && dir.ax == 0 && dir.ay != 2) continue;
        Item item;
        item.name = std::string("line ") + dir.name + ", thickness " + n(thickness) +
                    (aa ? ", smooth" : "");
        const std::string setup = e2e::Call("setformstyle", {NORMAL}) +
                                  (aa ? e2e::Call("setformstyle", {ANTIALIAS}) : "");
        item.draw = [=](int ox, int oy) {
          return setup + red("line", ox + dir.ax, oy + dir.ay, {n(ox + dir.bx), n(oy + dir.by)},
                             {n(thickness)});
        };
        if (!aa && thickness == 1) {
          item.check = Check::Walk;
          item.walk = lineWalk(dir.ax, dir.ay, dir.bx, dir.by);
        } else if (!aa) {
          item.check = Check::Pixels;
        } else {
          const double r = thickness / 2.0;
          const double ax = dir.ax + 0.5, ay = dir.ay + 0.5, bx = dir.bx + 0.5, by = dir.by + 0.5;
          item.check = Check::Outline;
          item.inside = [=](double u, double v) {
            const double ex = bx - ax, ey = by - ay;
            const double t =
                std::clamp(((u - ax) * ex + (v - ay) * ey) / (ex * ex + ey * ey), 0.0, 1.0);
            return std::hypot(u - (ax + t * ex), v - (ay + t * ey)) <= r;
          };
          item.box[0] = std::min(ax, bx) - r;
          item.box[1] = std::min(ay, by) - r;
          item.box[2] = std::max(ax, bx) + r;
          item.box[3] = std::max(ay, by) + r;
          item.soft = true;
          item.boxTolerance = 1;
          item.curved = thickness > 1;
        }
        items.push_back(item);
      }
  return items;
}

std::vector<Item> allItems() {
  std::vector<Item> items;
  auto pixels = [&](const std::string& name, std::function<std::string(int, int)> draw,
                    Check check) {
    Item item;
    item.name = name;
    item.draw = std::move(draw);
    item.check = check;
    items.push_back(item);
  };
  pixels(
      "brush",
      [](int ox, int oy) {
        return e2e::Call("displaybrush", {"1", n(ox), n(oy)});
      },
      Check::Pixels);
  pixels("brush, smooth scale", smoothBrush, Check::Pixels);
  pixels(
      "anim frame",
      [](int ox, int oy) {
        return e2e::Call("displayanimframe", {"1", n(ox), n(oy), "1"});
      },
      Check::Pixels);
  pixels(
      "text",
      [](int ox, int oy) {
        return e2e::Call("textout", {n(ox), n(oy), "\"I\""});
      },
      Check::Text);
  pixels(
      "text object",
      [](int ox, int oy) {
        return e2e::Call("displaytextobject", {"1", n(ox), n(oy)});
      },
      Check::Text);
  for (Item& s : shapeItems()) items.push_back(std::move(s));
  for (Item& s : layerEffectItems()) items.push_back(std::move(s));
  for (Item& s : lineItems()) items.push_back(std::move(s));
  // Paths: a box of 5 x 4 filled and stroked one pixel wide (on its
  // edges, so half a pixel to each side), and a filled circle of radius 2
  // round 2, 2 of its box made of four quarter arcs (a curve of a path is
  // a cubic of up to half a turn, and a half turn's cubic lies several
  // window pixels off the circle at 80x), all anti-aliased.
  const std::string smooth = e2e::Call("setformstyle", {ANTIALIAS});
  auto path = [&](const std::string& name, int id, const std::string& fill, Inside inside,
                  double x0, double y0, double x1, double y1, int lineWidth = 1) {
    Item item;
    item.name = name;
    item.draw = [=](int ox, int oy) {
      return smooth + e2e::Call("setfillstyle", {fill}) +
             e2e::Call("setlinewidth", {n(lineWidth)}) + e2e::Call("setlinejoin", {JOINMITER}) +
             e2e::Call("drawpath", {n(id), n(ox), n(oy), "#0xFF0000"});
    };
    item.check = Check::Outline;
    item.inside = std::move(inside);
    item.box[0] = x0;
    item.box[1] = y0;
    item.box[2] = x1;
    item.box[3] = y1;
    item.soft = true;
    item.boxTolerance = 1;
    items.push_back(item);
  };
  path(
      "path box, filled", 1, FILLCOLOR,
      [](double u, double v) { return u >= 0 && u <= 5 && v >= 0 && v <= 4; }, 0, 0, 5, 4);
  path(
      "path box, stroked", 1, FILLNONE,
      [](double u, double v) {
        const bool outer = u >= -0.5 && u <= 5.5 && v >= -0.5 && v <= 4.5;
        const bool inner = u > 0.5 && u < 4.5 && v > 0.5 && v < 3.5;
        return outer && !inner;
      },
      -0.5, -0.5, 5.5, 4.5);
  // Three wide with mitred corners: 1.5 to each side of the edges, as
  // thick in each direction as three display pixels are.
  path(
      "path box, stroked 3", 1, FILLNONE,
      [](double u, double v) {
        const bool outer = u >= -1.5 && u <= 6.5 && v >= -1.5 && v <= 5.5;
        const bool inner = u > 1.5 && u < 3.5 && v > 1.5 && v < 2.5;
        return outer && !inner;
      },
      -1.5, -1.5, 6.5, 5.5, 3);
  // Two wide round the circle: from radius 1 to 3.
  path(
      "path circle, stroked 2", 2, FILLNONE,
      [](double u, double v) {
        return inEllipse(u, v, 2, 2, 3, 3) && !inEllipse(u, v, 2, 2, 1, 1);
      },
      -1, -1, 5, 5, 2);
  path(
      "path circle, filled", 2, FILLCOLOR,
      [](double u, double v) { return inEllipse(u, v, 2, 2, 2, 2); }, 0, 0, 4, 4);
  return items;
}

// What every run makes first: a red brush of 5 x 4, an anim of one frame
// cut from it, a text object of one letter, the two paths.
std::string objects() {
  return e2e::Call("createbrush", {"1", "5", "4", "#0xFF0000"}) +
         e2e::Call("createanim", {"1", "1", "5", "4", "1", "1"}) +
         e2e::Call("setfontcolor", {"#0xFF0000"}) + e2e::Call("createtextobject", {"1", "\"I\""}) +
         e2e::Call("startpath", {"1"}) + e2e::Call("addboxtopath", {"1", "0", "0", "5", "4"}) +
         e2e::Call("startpath", {"2"}) +
         e2e::Call("addarctopath", {"2", "2", "2", "2", "2", "0", "90"}) +
         e2e::Call("addarctopath", {"2", "2", "2", "2", "2", "90", "180"}) +
         e2e::Call("addarctopath", {"2", "2", "2", "2", "2", "180", "270"}) +
         e2e::Call("addarctopath", {"2", "2", "2", "2", "2", "270", "360"});
}

// The code of the last X error the test's connection met (0: none).
int lastXError = 0;

// A window's pixels, row by row.
struct Shot {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
  uint32_t At(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return BLACK;
    return pixels[static_cast<size_t>(y) * width + x];
  }
};

// Runs the scene of the items (item i in cell i, `columns` a row) on a
// display of its cells' size, scaled to factor fx, fy by its layers (not
// at all for 1, 1), and reads the window.
Shot run(Display* x, const TestXServer& server, const std::vector<const Item*>& items, int columns,
         double fx, double fy) {
  // Item i lies in cell i, `columns` a row.
  const int layoutColumns = columns;
  // An even number of rows and columns, so that the factors of a half
  // give whole windows and are exact.
  const int rows = ((static_cast<int>(items.size()) + columns - 1) / columns + 1) & ~1;
  columns = (columns + 1) & ~1;
  const int width = columns * CELL, height = rows * CELL;
  const int windowW = static_cast<int>(std::floor(width * fx + 1e-7));
  const int windowH = static_cast<int>(std::floor(height * fy + 1e-7));
  std::string text = ".applet section 3 be16:" + n(width) + " be16:" + n(height) + "\n.line 1\n";
  if (fx != 1 || fy != 1)
    text +=
        "GETGLOBAL 0, \"setdisplayattributes\"\nNEWTABLE 1, 0, 3\n"
        "SETTABLE 1, \"scalemode\", #2\nSETTABLE 1, \"scalewidth\", #" +
        n(windowW) + "\nSETTABLE 1, \"scaleheight\", #" + n(windowH) + "\nCALL 0, 2, 1\n";
  text += e2e::Call("enablelayers", {}) + objects();
  for (size_t i = 0; i < items.size(); ++i) {
    const int cx = static_cast<int>(i) % layoutColumns * CELL;
    const int cy = static_cast<int>(i) / layoutColumns * CELL;
    text += items[i]->draw(cx + INSET, cy + INSET);
  }
  // The scene then waits for events until the test ends it. The loop's own
  // limit, which ends a run that hangs, is made long enough for a window
  // of the screen's size to be found and read on a loaded machine: ended
  // meanwhile, its window would be gone from the screen.
  std::string waitLoop = e2e::WAIT_LOOP;
  const size_t limit = waitLoop.find("#10000");
  waitLoop.replace(limit, 6,
                   "#" + std::to_string(static_cast<int64_t>(testtime::ScaledSeconds(300) * 1000)));
  text += e2e::Call("debugprint", {"\"drawn\""}) + waitLoop;
  e2e::TempDir dir;
  e2e::WriteFile(dir / "a.qma", e2e::Assemble(text));
  e2e::Child player(e2e::PLAYER, {"-quiet", "-debugdevice", "stdout", dir / "a.qma"}, server.name(),
                    dir.path());
  const bool drawn = e2e::WaitFor([&] {
    return e2e::ReadText(dir / ".stdout").find("drawn") != std::string::npos || player.Exited();
  });
  Window window = e2e::ShownWindow(x, &player);
  Shot shot;
  XWindowAttributes a{};
  if (drawn && window != 0u) {
    e2e::WaitFor([&] {
      return XGetWindowAttributes(x, window, &a) && a.width == windowW && a.height == windowH;
    });
    // The window shows the drawing a moment after the applet made it: read
    // until two reads agree.
    std::vector<uint32_t> before;
    e2e::WaitFor(
        [&] {
          shot.pixels = e2e::WindowRect(x, window, 0, 0, windowW, windowH);
          // Where the window cannot be read (on a loaded server a read of
          // a window this large at times fails), the screen shows it at
          // its place: no other window covers it.
          if (shot.pixels.empty())
            shot.pixels = e2e::WindowRect(x, DefaultRootWindow(x), a.x, a.y, windowW, windowH);
          // A window of the screen's size is painted a while after it
          // takes its size: a read of nothing but black is not yet it.
          const bool painted = std::any_of(shot.pixels.begin(), shot.pixels.end(),
                                           [](uint32_t p) { return p != BLACK; });
          const bool same = painted && shot.pixels == before;
          before = shot.pixels;
          return same;
        },
        std::chrono::seconds(30));
    shot.width = windowW;
    shot.height = windowH;
  }
  if (!player.Exited()) kill(player.Pid(), SIGTERM);
  e2e::RunResult r = player.Finish();
  EXPECT_EQ(shot.pixels.size(), static_cast<size_t>(windowW) * windowH)
      << "the applet did not draw at " << fx << "x" << fy << " (window " << a.width << "x"
      << a.height << " at " << a.x << "," << a.y << ", last X error " << lastXError
      << "): " << r.out << r.err;
  return shot;
}

// The display pixel whose window pixels [floor(p f), floor((p + 1) f))
// hold window pixel w.
int displayPixel(int w, double f) {
  int p = static_cast<int>(std::floor((w + 0.5) / f));
  while (std::floor(p * f + 1e-7) > w) --p;
  while (std::floor((p + 1) * f + 1e-7) <= w) ++p;
  return p;
}

int edge(double displayX, double f) { return static_cast<int>(std::floor(displayX * f + 1e-7)); }

// Checks item `it` of a run at fx, fy whose cell starts at display cx, cy,
// against the 1x run where its cell starts at rx, ry.
void checkItem(const Item& it, const Shot& shot, double fx, double fy, int cx, int cy,
               const Shot& ref, int rx, int ry) {
  SCOPED_TRACE(it.name + " at " + std::to_string(fx) + "x" + std::to_string(fy));
  const int wx0 = edge(cx, fx), wx1 = edge(cx + CELL, fx);
  const int wy0 = edge(cy, fy), wy1 = edge(cy + CELL, fy);
  if (it.check == Check::Pixels) {
    int wrong = 0;
    for (int y = wy0; y < wy1; ++y)
      for (int x = wx0; x < wx1; ++x) {
        const uint32_t want = ref.At(rx + displayPixel(x, fx) - cx, ry + displayPixel(y, fy) - cy);
        if (shot.At(x, y) != want && wrong++ < 3)
          ADD_FAILURE() << "window " << x << "," << y << " is " << std::hex << shot.At(x, y)
                        << ", the 1x pixel " << want;
      }
    EXPECT_EQ(wrong, 0);
    return;
  }
  if (it.check == Check::Walk) {
    int wrong = 0;
    for (int y = wy0; y < wy1; ++y)
      for (int x = wx0; x < wx1; ++x) {
        const std::pair<int, int> p{displayPixel(x, fx) - cx - INSET,
                                    displayPixel(y, fy) - cy - INSET};
        const bool on = std::find(it.walk.begin(), it.walk.end(), p) != it.walk.end();
        if (shot.At(x, y) != (on ? RED : BLACK) && wrong++ < 3)
          ADD_FAILURE() << "window " << x << "," << y << " is " << std::hex << shot.At(x, y)
                        << ", display pixel " << std::dec << p.first << "," << p.second
                        << (on ? " of the walk" : " off the walk");
      }
    EXPECT_EQ(wrong, 0);
    return;
  }
  if (it.check == Check::Text) {
    // The letter's ink at 1x, its box scaled by the rule, holds the ink
    // shown at the scale, give or take a display pixel.
    int b[4] = {1 << 20, 1 << 20, -1, -1}, s[4] = {1 << 20, 1 << 20, -1, -1};
    for (int y = 0; y < CELL; ++y)
      for (int x = 0; x < CELL; ++x)
        if (ref.At(rx + x, ry + y) != BLACK)
          b[0] = std::min(b[0], x), b[1] = std::min(b[1], y), b[2] = std::max(b[2], x + 1),
          b[3] = std::max(b[3], y + 1);
    for (int y = wy0; y < wy1; ++y)
      for (int x = wx0; x < wx1; ++x)
        if (shot.At(x, y) != BLACK)
          s[0] = std::min(s[0], x), s[1] = std::min(s[1], y), s[2] = std::max(s[2], x + 1),
          s[3] = std::max(s[3], y + 1);
    ASSERT_GE(b[2], 0) << "no text at 1x";
    ASSERT_GE(s[2], 0) << "no text at the scale";
    const double tx = std::max(fx, 2.0), ty = std::max(fy, 2.0);
    EXPECT_GE(s[0], edge(cx + b[0], fx) - tx);
    EXPECT_GE(s[1], edge(cy + b[1], fy) - ty);
    EXPECT_LE(s[2], edge(cx + b[2], fx) + tx);
    EXPECT_LE(s[3], edge(cy + b[3], fy) + ty);
    return;
  }
  // Shapes: the box of the covered window pixels is the rule's box of the
  // shape's, and every pixel farther than one window pixel inside the
  // true shape (mapped onto that box) is covered, every one farther than
  // one outside is not.
  const double ox = cx + INSET, oy = cy + INSET;
  const int bx0 = edge(ox + it.box[0], fx), bx1 = edge(ox + it.box[2], fx);
  const int by0 = edge(oy + it.box[1], fy), by1 = edge(oy + it.box[3], fy);
  auto toU = [&](double wx) {
    return it.box[0] + (wx - bx0) * (it.box[2] - it.box[0]) / std::max(bx1 - bx0, 1);
  };
  auto toV = [&](double wy) {
    return it.box[1] + (wy - by0) * (it.box[3] - it.box[1]) / std::max(by1 - by0, 1);
  };
  auto covered = [&](int x, int y) {
    const uint32_t p = shot.At(x, y);
    return it.soft ? (p >> 16 & 0xFF) >= 128 : p == RED;
  };
  auto touched = [&](int x, int y) {
    const uint32_t p = shot.At(x, y);
    return it.soft ? (p >> 16 & 0xFF) > 0 : p == RED;
  };
  int c[4] = {1 << 20, 1 << 20, -1, -1};
  int wrongIn = 0, wrongOut = 0;
  // How far around a pixel is looked at: one window pixel, or the blur's
  // band at the scale.
  const double reach = std::max(1.0, std::ceil(it.blurBand * std::max(fx, fy)) + 1);
  static const double AROUND[9][2] = {{0, 0},        {1, 0},        {-1, 0},
                                      {0, 1},        {0, -1},       {0.71, 0.71},
                                      {0.71, -0.71}, {-0.71, 0.71}, {-0.71, -0.71}};
  for (int y = wy0; y < wy1; ++y)
    for (int x = wx0; x < wx1; ++x) {
      if (touched(x, y))
        c[0] = std::min(c[0], x), c[1] = std::min(c[1], y), c[2] = std::max(c[2], x + 1),
        c[3] = std::max(c[3], y + 1);
      int in = 0;
      for (const auto& a : AROUND)
        in += it.inside(toU(x + 0.5 + a[0] * reach), toV(y + 0.5 + a[1] * reach));
      // A shape thinner than a pixel may pass between the nine points: a
      // pixel they find wrong is looked at closely.
      auto closely = [&]() {
        int found = 0, all = 0;
        for (int i = -8; i <= 8; ++i)
          for (int j = -8; j <= 8; ++j) {
            if (i * i + j * j > 64) continue;
            ++all;
            found += it.inside(toU(x + 0.5 + i * reach / 8.0), toV(y + 0.5 + j * reach / 8.0));
          }
        return found == 0 ? 0 : found == all ? 9 : 1;
      };
      if (in == 9 && !covered(x, y) && closely() == 9 && wrongIn++ < 3)
        ADD_FAILURE() << "window " << x << "," << y << " lies inside but is not covered";
      if (in == 0 && covered(x, y) && closely() == 0 && wrongOut++ < 3)
        ADD_FAILURE() << "window " << x << "," << y << " lies outside but is covered";
    }
  EXPECT_EQ(wrongIn + wrongOut, 0);
  // A shape one display pixel across that the rule gives no window pixel
  // (a row at an even place at half the size) shows none.
  if (bx0 == bx1 || by0 == by1) {
    EXPECT_EQ(c[2], -1) << "shown where the rule gives no window pixel";
    return;
  }
  // Exact where the box's edge falls on a window pixel's edge; where it
  // falls inside a pixel, the rule takes the pixel only from the edge on
  // and what the shape covers of it may go either way.
  auto tolerance = [&](double displayEdge, double f) {
    const double v = displayEdge * f;
    const int curve = it.curved ? std::max(1, static_cast<int>(std::ceil(f))) : 0;
    const int band = it.blurBand > 0 ? static_cast<int>(reach) : 0;
    return std::max({it.boxTolerance, curve, band, std::fabs(v - std::round(v)) > 1e-9 ? 1 : 0});
  };
  EXPECT_NEAR(c[0], bx0, tolerance(ox + it.box[0], fx)) << "left";
  EXPECT_NEAR(c[1], by0, tolerance(oy + it.box[1], fy)) << "top";
  EXPECT_NEAR(c[2], bx1, tolerance(ox + it.box[2], fx)) << "right";
  EXPECT_NEAR(c[3], by1, tolerance(oy + it.box[3], fy)) << "bottom";
}

// A factor of the display's scale, horizontal and vertical.
struct Factor {
  double fx, fy;
};

// How ctest and failures name a factor.
void PrintTo(const Factor& f, std::ostream* out) { *out << f.fx << "x" << f.fy; }

// One test a factor, so that each stays short on a small machine.
class LayerScaleKinds : public ::testing::TestWithParam<Factor> {
 protected:
  void SetUp() override {
    if (!server.running()) GTEST_SKIP() << "Xvfb is not available";
    ASSERT_EQ(access(e2e::PLAYER.c_str(), X_OK), 0) << "build the quillmere program first";
    x = XOpenDisplay(server.name().c_str());
    ASSERT_NE(x, nullptr);
    XSetErrorHandler([](Display*, XErrorEvent* e) {
      lastXError = e->error_code;
      return 0;
    });
  }
  void TearDown() override {
    if (x) XCloseDisplay(x);
  }
  TestXServer server{std::to_string(SCREEN_W) + "x" + std::to_string(SCREEN_H) + "x24"};
  Display* x = nullptr;
};

TEST_P(LayerScaleKinds, EveryKindCoversWhatTheRuleGivesIt) {
  const std::vector<Item> items = allItems();
  std::vector<const Item*> all;
  for (const Item& it : items) all.push_back(&it);
  constexpr int COLUMNS = 8;
  const Shot ref = run(x, server, all, COLUMNS, 1, 1);
  ASSERT_FALSE(ref.pixels.empty());
  const Factor f = GetParam();
  // As many cells a run as the screen holds.
  const int columns = std::min(COLUMNS, static_cast<int>(SCREEN_W / (CELL * f.fx)) & ~1);
  const int rows = static_cast<int>(SCREEN_H / (CELL * f.fy)) & ~1;
  const size_t perRun = static_cast<size_t>(columns) * rows;
  for (size_t first = 0; first < all.size(); first += perRun) {
    const std::vector<const Item*> part(all.begin() + first,
                                        all.begin() + std::min(all.size(), first + perRun));
    const Shot shot = run(x, server, part, columns, f.fx, f.fy);
    if (shot.pixels.empty()) continue;
    for (size_t i = 0; i < part.size(); ++i) {
      const size_t whole = first + i;
      checkItem(*part[i], shot, f.fx, f.fy, static_cast<int>(i) % columns * CELL,
                static_cast<int>(i) / columns * CELL, ref, static_cast<int>(whole) % COLUMNS * CELL,
                static_cast<int>(whole) / COLUMNS * CELL);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AtFactor, LayerScaleKinds,
                         ::testing::Values(Factor{2, 2}, Factor{10, 10}, Factor{80, 80},
                                           Factor{1.5, 1.5}, Factor{0.5, 0.5}, Factor{3, 0.5}),
                         [](const ::testing::TestParamInfo<Factor>& info) {
                           // 1.5 is "1_5"; unlike axes are "3By0_5".
                           auto text = [](double v) {
                             std::string t = std::to_string(v);
                             t.erase(t.find_last_not_of('0') + 1);
                             if (t.back() == '.') t.pop_back();
                             std::replace(t.begin(), t.end(), '.', '_');
                             return t;
                           };
                           const Factor& f = info.param;
                           return text(f.fx) + (f.fx == f.fy ? "" : "By" + text(f.fy));
                         });

}  // namespace
