// Anti-aliased coverage by the library's own arithmetic: polygon fills,
// lines one pixel wide and thick lines with round ends, in 255 on 0, the
// very pixels the coverage drawing through OpenCV gives a figure that lies
// wholly inside its image. The arithmetic is OpenCV 4.6's drawing code as
// its output shows it: 16.16 fixed-point edges stepped row by row and
// filled from the left edge rounded up to the right one rounded down; a
// line walked along its longer axis, three pixels across each step weighted
// by a 64-entry filter of the walk's fraction and a correction for its
// slope, its first and last two steps weighted by how much of the end pixel
// the line covers, each weight blended in twice; a thick line as a band
// (its corners half the thickness, a half pixel more for odd ones, from the
// segment, rounded to 16.16) and two discs (outlines of 5- to 90-degree
// steps from a sine table of seven decimals) filled as convex figures,
// whose sides step by a slope rounded once per side. No OpenCV is loaded
// for them.
//
// Invariant: every routine draws into a coverage that stands for a window
// of an unbounded plane, the points given in the coverage's coordinates
// (64 bits, anywhere). The arithmetic runs from the figure's own points and
// never from where the window cuts it, and what lies outside the window is
// stepped over in one go, so a figure cut to a window shows exactly the
// pixels the whole figure has there and far-off points cost nothing.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "draw/shape_private.h"

namespace {

constexpr int SHIFT = 16;
constexpr int64_t ONE = int64_t{1} << SHIFT;

struct Fixed {
  int64_t x, y;
};

struct Plane {
  uint8_t* bytes;
  int64_t stride, width, height;
};

Plane planeOf(Coverage* c) { return Plane{c->bytes.data(), c->stride, c->width, c->height}; }

// How strongly each of the three pixels across a line's step is taken, by
// the step's position across in 32nds: the middle one at [d], the one
// before at [d + 32], the one after at [63 - d].
constexpr int FILTER[64] = {168, 177, 185, 194, 202, 210, 218, 224, 231, 236, 241, 246, 249,
                            252, 254, 254, 254, 254, 252, 249, 246, 241, 236, 231, 224, 218,
                            210, 202, 194, 185, 177, 168, 158, 149, 140, 131, 122, 114, 105,
                            97,  89,  82,  75,  68,  62,  56,  50,  45,  40,  36,  32,  28,
                            25,  22,  19,  16,  14,  12,  11,  9,   8,   7,   5,   5};
// The weight of a line's steps by its slope in 32nds of a pixel a step
// (full weight from a slope of one half up).
constexpr int SLOPE_WEIGHT[32] = {181, 181, 181, 182, 182, 183, 184, 185, 187, 188, 190,
                                  192, 194, 196, 198, 201, 203, 206, 209, 211, 214, 218,
                                  221, 224, 227, 231, 235, 238, 242, 246, 250, 254};

// A weight blended into 255 on 0, twice.
inline void blend(const Plane& p, int64_t x, int64_t y, int a) {
  if (static_cast<uint64_t>(x) >= static_cast<uint64_t>(p.width) ||
      static_cast<uint64_t>(y) >= static_cast<uint64_t>(p.height))
    return;
  uint8_t* t = p.bytes + y * p.stride + x;
  int v = *t;
  v += ((255 - v) * a + 127) >> 8;
  v += ((255 - v) * a + 127) >> 8;
  *t = static_cast<uint8_t>(v);
}

inline void fillRow(const Plane& p, int64_t y, int64_t x1, int64_t x2) {
  if (y < 0 || y >= p.height) return;
  x1 = std::max<int64_t>(x1, 0);
  x2 = std::min<int64_t>(x2, p.width - 1);
  if (x1 <= x2)
    std::fill_n(p.bytes + y * p.stride + x1, static_cast<size_t>(x2 - x1 + 1), uint8_t{255});
}

// A weight blended into 255 on 0, twice, at a pixel known to lie inside.
inline void blendByte(uint8_t* t, int a) {
  int v = *t;
  v += ((255 - v) * a + 127) >> 8;
  v += ((255 - v) * a + 127) >> 8;
  *t = static_cast<uint8_t>(v);
}

// The steps of a line's walk from u (along) with v1 (across, 16.16) on to
// its end or the window's edge: three pixels across each, weighted by the
// filter of the position across and the end weights.
template <bool alongX, bool checked>
void walkLine(const Plane& p, const int* ends, int64_t u, int64_t v1, int64_t step, int64_t scount,
              int64_t ecount, int64_t limit) {
  for (; ecount >= 0 && u < limit; ++u, v1 += step, ++scount, --ecount) {
    const int64_t v = (v1 >> SHIFT) - 1;
    const int corr =
        ends[(((scount >= 2) + 1) & (scount | 2)) * 3 + (((ecount >= 2) + 1) & (ecount | 2))];
    const int d = static_cast<int>((v1 >> (SHIFT - 5)) & 31);
    const int w0 = (corr * FILTER[d + 32] >> 8) & 0xff;
    const int w1 = (corr * FILTER[d] >> 8) & 0xff;
    const int w2 = (corr * FILTER[63 - d] >> 8) & 0xff;
    if (checked) {
      blend(p, alongX ? u : v, alongX ? v : u, w0);
      blend(p, alongX ? u : v + 1, alongX ? v + 1 : u, w1);
      blend(p, alongX ? u : v + 2, alongX ? v + 2 : u, w2);
    } else {
      // Along x the three pixels lie a row apart, else side by side.
      uint8_t* t = alongX ? p.bytes + v * p.stride + u : p.bytes + u * p.stride + v;
      const int64_t next = alongX ? p.stride : 1;
      blendByte(t, w0);
      blendByte(t + next, w1);
      blendByte(t + 2 * next, w2);
    }
  }
}

// The one-pixel anti-aliased line between two 16.16 points.
void lineAA(const Plane& p, Fixed a, Fixed b) {
  // Nothing of it within reach of the window: the walk runs from the
  // whole pixel before its start to the one after its end, and across
  // starts from its start moved back along its slope (at most one pixel)
  // and on by half a pixel, its three pixels one before and one after.
  if (std::max(a.x, b.x) < -3 * ONE || std::min(a.x, b.x) >= (p.width + 3) * ONE ||
      std::max(a.y, b.y) < -3 * ONE || std::min(a.y, b.y) >= (p.height + 3) * ONE)
    return;
  int64_t dx = b.x - a.x, dy = b.y - a.y;
  const int64_t sx = dx < 0 ? -1 : 0, sy = dy < 0 ? -1 : 0;
  const int64_t ax = (dx ^ sx) - sx, ay = (dy ^ sy) - sy;
  const bool alongX = ax > ay;
  // Walked from its lesser end along its longer axis: u along, v across.
  if (alongX ? sx : sy) std::swap(a, b);
  int64_t u1 = alongX ? a.x : a.y, v1 = alongX ? a.y : a.x;
  int64_t u2 = alongX ? b.x : b.y;
  const int64_t across = alongX ? (dy ^ sx) - sx : (dx ^ sy) - sy;
  const int64_t step = (across << SHIFT) / ((alongX ? ax : ay) | 1);
  u2 += ONE;
  int64_t ecount = (u2 >> SHIFT) - (u1 >> SHIFT);
  v1 += ((step * -(u1 & (ONE - 1))) >> SHIFT) + (ONE >> 1);
  int slope = static_cast<int>((step >> (SHIFT - 5)) & 0x3f);
  slope ^= step < 0 ? 0x3f : 0;
  // The ends' fractions in eighths (times 8).
  const int i = static_cast<int>((u1 >> (SHIFT - 7)) & 0x78);
  const int j = static_cast<int>((u2 >> (SHIFT - 7)) & 0x78);
  slope = (slope & 0x20) ? 0x100 : SLOPE_WEIGHT[slope];
  // The weights of the first and last two steps by how much of their
  // pixels the line covers: [start * 3 + end], each 0 (a step past the
  // end), 1 (the last), 2 (the one before) or full.
  int ends[9];
  {
    const int t0 = slope << 7;
    const int t1 = ((0x78 - i) | 4) * slope;
    const int t2 = (j | 4) * slope;
    ends[0] = 0;
    ends[8] = slope;
    ends[1] = ends[3] = ((((j - i) & 0x78) | 4) * slope >> 8) & 0x1ff;
    ends[2] = (t1 >> 8) & 0x1ff;
    ends[4] = ((((j - i) + 0x80) | 4) * slope >> 8) & 0x1ff;
    ends[5] = ((t1 + t0) >> 8) & 0x1ff;
    ends[6] = (t2 >> 8) & 0x1ff;
    ends[7] = ((t2 + t0) >> 8) & 0x1ff;
  }
  int64_t u = u1 >> SHIFT, scount = 0;
  // The steps before the window are stepped over at once.
  const int64_t limit = alongX ? p.width : p.height;
  if (u < 0) {
    const int64_t skip = std::min(-u, ecount + 1);
    u += skip;
    v1 += skip * step;
    scount += skip;
    ecount -= skip;
  }
  if (ecount < 0 || u >= limit) return;
  // Steps that all lie inside the window are blended without a check each.
  const int64_t steps = std::min(ecount, limit - 1 - u);
  const int64_t vFirst = (v1 >> SHIFT) - 1, vLast = ((v1 + steps * step) >> SHIFT) - 1;
  const int64_t breadth = alongX ? p.height : p.width;
  const bool inside = std::min(vFirst, vLast) >= 0 && std::max(vFirst, vLast) + 2 < breadth;
  if (alongX)
    inside ? walkLine<true, false>(p, ends, u, v1, step, scount, ecount, limit)
           : walkLine<true, true>(p, ends, u, v1, step, scount, ecount, limit);
  else
    inside ? walkLine<false, false>(p, ends, u, v1, step, scount, ecount, limit)
           : walkLine<false, true>(p, ends, u, v1, step, scount, ecount, limit);
}

// An edge of a polygon fill: rows y0 to y1 - 1, x at row y0 and its step a
// row, 16.16.
struct Edge {
  int64_t y0, y1, x, dx;
};

// The polygon's outline as anti-aliased lines, then its inside, row by
// row: each pair of edge crossings in order fills from the left one rounded
// up to the right one rounded down.
void fillPolygonAA(const Plane& p, const int64_t* points, int32_t count) {
  thread_local std::vector<Edge> edges;
  // An edge crossing the row: its x there, its step and its end.
  struct Active {
    int64_t x, dx, y1;
  };
  thread_local std::vector<Active> active;
  edges.clear();
  int64_t minX = INT64_MAX, maxX = INT64_MIN, minY = INT64_MAX, maxY = INT64_MIN;
  for (int32_t k = 0; k < count; ++k) {
    minX = std::min(minX, points[2 * k]);
    maxX = std::max(maxX, points[2 * k]);
    minY = std::min(minY, points[2 * k + 1]);
    maxY = std::max(maxY, points[2 * k + 1]);
  }
  if (maxX < -3 || minX >= p.width + 3 || maxY < -3 || minY >= p.height + 3) return;
  Fixed p0{points[2 * (count - 1)] * ONE, points[2 * (count - 1) + 1]};
  for (int32_t k = 0; k < count; ++k) {
    const Fixed p1{points[2 * k] * ONE, points[2 * k + 1]};
    lineAA(p, Fixed{p0.x, p0.y * ONE}, Fixed{p1.x, p1.y * ONE});
    if (p0.y != p1.y) {
      const int64_t dx = (p1.x - p0.x) / (p1.y - p0.y);
      edges.push_back(p0.y < p1.y ? Edge{p0.y, p1.y, p0.x, dx} : Edge{p1.y, p0.y, p1.x, dx});
    }
    p0 = p1;
  }
  if (edges.size() < 2) return;
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.y0 < b.y0; });
  const int64_t top = std::max<int64_t>(edges.front().y0, 0);
  const int64_t bottom = std::min<int64_t>(maxY, p.height);
  // The edges crossing the row, kept in the order of their crossings: each
  // row's x's move little from the row before's, so the order mends in a
  // step or two a row.
  size_t next = 0;
  active.clear();
  for (int64_t y = top; y < bottom; ++y) {
    size_t kept = 0;
    for (const Active& a : active)
      if (a.y1 > y) active[kept++] = a;
    active.resize(kept);
    for (; next < edges.size() && edges[next].y0 <= y; ++next) {
      const Edge& e = edges[next];
      if (e.y1 <= y) continue;
      const Active a{e.x + (y - e.y0) * e.dx, e.dx, e.y1};
      size_t at = active.size();
      active.push_back(a);
      for (; at > 0 && active[at - 1].x > a.x; --at) active[at] = active[at - 1];
      active[at] = a;
    }
    for (size_t k = 0; k + 1 < active.size(); k += 2)
      fillRow(p, y, (active[k].x + ONE - 1) >> SHIFT, active[k + 1].x >> SHIFT);
    for (Active& a : active) a.x += a.dx;
    for (size_t k = 1; k < active.size(); ++k)
      for (size_t b = k; b > 0 && active[b - 1].x > active[b].x; --b)
        std::swap(active[b - 1], active[b]);
  }
}

// A convex figure of points in fixed point of `shift` fractional bits:
// its outline as anti-aliased lines, then each row from its left side
// rounded up to its right side rounded down, the sides found by walking
// the points both ways from the topmost, each side's slope rounded once.
void fillConvexAA(const Plane& p, const Fixed* v, int npts, int shift) {
  const int64_t delta = int64_t{1} << shift >> 1;
  const int up = SHIFT - shift;
  int imin = 0;
  int64_t xmin = v[0].x, xmax = v[0].x, ymin = v[0].y, ymax = v[0].y;
  Fixed p0{v[npts - 1].x * (int64_t{1} << up), v[npts - 1].y * (int64_t{1} << up)};
  for (int k = 0; k < npts; ++k) {
    Fixed q = v[k];
    if (q.y < ymin) {
      ymin = q.y;
      imin = k;
    }
    ymax = std::max(ymax, q.y);
    xmax = std::max(xmax, q.x);
    xmin = std::min(xmin, q.x);
    q.x *= int64_t{1} << up;
    q.y *= int64_t{1} << up;
    lineAA(p, p0, q);
    p0 = q;
  }
  xmin = (xmin + delta) >> shift;
  xmax = (xmax + delta) >> shift;
  ymin = (ymin + delta) >> shift;
  ymax = (ymax + delta) >> shift;
  if (npts < 3 || xmax < 0 || ymax < 0 || xmin >= p.width || ymin >= p.height) return;
  ConvexSide side[2];
  StartConvexSides(side, imin, npts, ymin);
  int edges = npts;
  int64_t y = ymin;
  const int64_t last = std::min<int64_t>(ymax, p.height - 1);
  do {
    if (y < ymax || y == ymin)
      for (ConvexSide& s : side)
        if (y >= s.ye) NextConvexSide(&s, v, npts, y, shift, &edges);
    if (edges < 0) break;
    if (y >= 0) {
      const ConvexSide& l = side[0].x > side[1].x ? side[1] : side[0];
      const ConvexSide& r = side[0].x > side[1].x ? side[0] : side[1];
      fillRow(p, y, (l.x + ONE - 1) >> SHIFT, r.x >> SHIFT);
      side[0].x += side[0].dx;
      side[1].x += side[1].dx;
    } else {
      // Rows above the window: on to the window, or to where a side
      // takes its next point, in one step.
      const int64_t to = std::min({side[0].ye, side[1].ye, int64_t{0}});
      const int64_t n = std::max<int64_t>(to - y, 1);
      side[0].x += n * side[0].dx;
      side[1].x += n * side[1].dx;
      y += n - 1;
    }
  } while (++y <= last);
}

// A disc of the radius about the centre, both 16.16: its outline of
// points every 5 to 90 degrees (fewer for small discs) at the sine
// table's values, rounded to 16.16, filled as a convex figure.
void discAA(const Plane& p, Fixed centre, int64_t radius) {
  // The sine of whole degrees 0..450 to seven decimals, as the single
  // precision numbers those decimals make.
  static const std::vector<float> sines = [] {
    std::vector<float> t(451);
    for (size_t k = 0; k < t.size(); ++k) {
      char text[32];
      std::snprintf(text, sizeof text, "%.7f", std::sin(static_cast<double>(k) * M_PI / 180.0));
      t[k] = std::strtof(text, nullptr);
    }
    return t;
  }();
  int delta = static_cast<int>((radius + (ONE >> 1)) >> SHIFT);
  delta = delta < 3 ? 90 : delta < 10 ? 30 : delta < 15 ? 18 : 5;
  Fixed points[360 / 5 + 2];
  int n = 0;
  Fixed before{INT64_MIN, INT64_MIN};
  const double cx = static_cast<double>(centre.x), cy = static_cast<double>(centre.y);
  const double r = static_cast<double>(radius);
  for (int k = 0; k < 360 + delta; k += delta) {
    const int angle = std::min(k, 360);
    const double px = cx + r * static_cast<double>(sines[static_cast<size_t>(450 - angle)]);
    const double py = cy + r * static_cast<double>(sines[static_cast<size_t>(angle)]);
    Fixed q{std::llrint(px / ONE) * ONE, std::llrint(py / ONE) * ONE};
    q.x += std::llrint(px - static_cast<double>(q.x));
    q.y += std::llrint(py - static_cast<double>(q.y));
    if (q.x != before.x || q.y != before.y) points[n++] = before = q;
  }
  if (n == 1) {
    points[0] = points[1] = centre;
    n = 2;
  }
  fillConvexAA(p, points, n, SHIFT);
}

// A line of the thickness with round ends between whole-pixel points.
void thickLineAA(const Plane& p, int64_t x1, int64_t y1, int64_t x2, int64_t y2,
                 int32_t thickness) {
  const Fixed a{x1 * ONE, y1 * ONE}, b{x2 * ONE, y2 * ONE};
  if (thickness <= 1) {
    lineAA(p, a, b);
    return;
  }
  // Nothing of it within reach of the window.
  const int64_t reach = thickness / 2 + 4;
  if (std::max(x1, x2) < -reach || std::min(x1, x2) >= p.width + reach ||
      std::max(y1, y2) < -reach || std::min(y1, y2) >= p.height + reach)
    return;
  const double dx = static_cast<double>(a.x - b.x) / ONE, dy = static_cast<double>(b.y - a.y) / ONE;
  double r = dx * dx + dy * dy;
  const int64_t half = int64_t{thickness} << (SHIFT - 1);
  if (std::fabs(r) > 2.220446049250313e-16) {
    r = (static_cast<double>(half) + (thickness & 1) * ONE * 0.5) / std::sqrt(r);
    const Fixed d{std::llrint(dy * r), std::llrint(dx * r)};
    const Fixed band[4] = {{a.x + d.x, a.y + d.y},
                           {a.x - d.x, a.y - d.y},
                           {b.x - d.x, b.y - d.y},
                           {b.x + d.x, b.y + d.y}};
    fillConvexAA(p, band, 4, SHIFT);
  }
  discAA(p, a, half);
  discAA(p, b, half);
}

}  // namespace

void AaFillPolygon(Coverage* c, const int64_t* points, int32_t count) {
  if (!c->width || count < 1) return;
  fillPolygonAA(planeOf(c), points, count);
}

void AaLine(Coverage* c, int64_t x1, int64_t y1, int64_t x2, int64_t y2, int32_t thickness) {
  if (!c->width || thickness < 1 || thickness > SHAPE_MAX_THICKNESS) return;
  const Plane p = planeOf(c);
  if (thickness < 256) {
    thickLineAA(p, x1, y1, x2, y2, thickness);
    return;
  }
  // Wider lines: a filled band between two discs of whole pixels.
  const int64_t radius = thickness / 2;
  const int64_t reach = radius + 4;
  if (std::max(x1, x2) < -reach || std::min(x1, x2) >= p.width + reach ||
      std::max(y1, y2) < -reach || std::min(y1, y2) >= p.height + reach)
    return;
  discAA(p, Fixed{x1 * ONE, y1 * ONE}, radius * ONE);
  discAA(p, Fixed{x2 * ONE, y2 * ONE}, radius * ONE);
  double dx = static_cast<double>(x2 - x1), dy = static_cast<double>(y2 - y1);
  NormalizeVector(&dx, &dy);
  if (dx == 0 && dy == 0) return;
  const double nx = -dy * thickness / 2.0, ny = dx * thickness / 2.0;
  // Corners half a pixel off are rounded up (the coverage drawing rounds
  // them to even, which would give the band another shape at the next
  // pixel), so that the band keeps its shape wherever it lies.
  auto corner = [](double x, double y) {
    return Fixed{static_cast<int64_t>(std::floor(x + 0.5)),
                 static_cast<int64_t>(std::floor(y + 0.5))};
  };
  const double ax = static_cast<double>(x1), ay = static_cast<double>(y1);
  const double bx = static_cast<double>(x2), by = static_cast<double>(y2);
  const Fixed band[4] = {corner(ax + nx, ay + ny), corner(bx + nx, by + ny),
                         corner(bx - nx, by - ny), corner(ax - nx, ay - ny)};
  fillConvexAA(p, band, 4, 0);
}
