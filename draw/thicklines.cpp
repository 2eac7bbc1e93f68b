// The pixels of a thick line without anti-aliasing, worked out row by row
// as the coverage drawing sets them, so that the line can be filled as a
// few runs per row straight into the output instead of through a coverage
// image.
//
// The coverage drawing makes such a line of a band and two round ends. The
// band is a convex figure in 16.16 fixed point, its two long sides half
// the thickness (a half pixel more for odd ones) from the segment: it
// takes its outline (one-pixel lines between its corners, the position
// across rounded down after adding half a pixel) and each row from its
// left side, rounded to nearest, to its right side, the sides stepped by a
// slope rounded once per edge. Each end is a disc of half the thickness,
// rounded to whole pixels, walked as a midpoint circle. The same arithmetic
// is done here into the runs of each row; a band reaching past the image,
// or a row of more runs than a row keeps, is declined.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "draw/shape_private.h"

namespace {

constexpr int SHIFT = 16;
constexpr int64_t ONE = int64_t{1} << SHIFT;
constexpr int64_t HALF = ONE >> 1;

struct Fixed {
  int64_t x, y;
};

class Rows {
 public:
  Rows(std::vector<ThickLineRow>* rows, int32_t w, int32_t h) : r(rows), width(w), height(h) {
    r->assign(static_cast<size_t>(h), ThickLineRow{});
  }
  // Columns x0..x1 of row y join the row's runs; false when the row would
  // hold more runs than it keeps.
  bool Add(int64_t y, int64_t x0, int64_t x1) {
    if (x0 > x1 || y < 0 || y >= height) return true;
    if (x0 < 0) x0 = 0;
    if (x1 > width - 1) x1 = width - 1;
    if (x0 > x1) return true;
    ThickLineRow& row = (*r)[static_cast<size_t>(y)];
    int32_t lo = static_cast<int32_t>(x0), hi = static_cast<int32_t>(x1);
    // Runs it touches are taken into it; it goes in before the first run
    // to its right.
    int at = 0, kept = 0;
    int32_t(*runs)[2] = row.runs;
    for (int i = 0; i < row.count; ++i) {
      if (runs[i][1] + 1 < lo) {
        if (kept != i) std::copy_n(runs[i], 2, runs[kept]);
        ++kept;
        at = kept;
      } else if (runs[i][0] > hi + 1) {
        if (kept != i) std::copy_n(runs[i], 2, runs[kept]);
        ++kept;
      } else {
        lo = std::min(lo, runs[i][0]);
        hi = std::max(hi, runs[i][1]);
      }
    }
    if (kept == ThickLineRow::MOST) return false;
    for (int i = kept; i > at; --i) std::copy_n(runs[i - 1], 2, runs[i]);
    runs[at][0] = lo;
    runs[at][1] = hi;
    row.count = kept + 1;
    return true;
  }
  bool Inside(const Fixed& p) const {
    return p.x >= 0 && p.y >= 0 && p.x <= (int64_t{width} << SHIFT) - 1 &&
           p.y <= (int64_t{height} << SHIFT) - 1;
  }

  std::vector<ThickLineRow>* r;
  int32_t width, height;
};

// The one-pixel line between two points inside the image.
bool outline(Rows* rows, Fixed a, Fixed b) {
  int64_t dx = b.x - a.x, dy = b.y - a.y;
  const int64_t ax = dx < 0 ? -dx : dx, ay = dy < 0 ? -dy : dy;
  int64_t ecount;
  if (ax > ay) {
    if (dx < 0) {
      std::swap(a, b);
      dy = -dy;
    }
    const int64_t step = dy * ONE / (ax | 1);
    ecount = (b.x - a.x) >> SHIFT;
    if (!rows->Add((b.y + HALF) >> SHIFT, (b.x + HALF) >> SHIFT, (b.x + HALF) >> SHIFT))
      return false;
    int64_t x = (a.x + HALF) >> SHIFT, y = a.y + HALF;
    // Pixels along a row go in as one run.
    int64_t runY = y >> SHIFT, runX = x;
    for (; ecount >= 0; --ecount) {
      if ((y >> SHIFT) != runY) {
        if (!rows->Add(runY, runX, x - 1)) return false;
        runY = y >> SHIFT;
        runX = x;
      }
      ++x;
      y += step;
    }
    return rows->Add(runY, runX, x - 1);
  }
  if (dy < 0) {
    std::swap(a, b);
    dx = -dx;
  }
  const int64_t step = dx * ONE / (ay | 1);
  ecount = (b.y - a.y) >> SHIFT;
  if (!rows->Add((b.y + HALF) >> SHIFT, (b.x + HALF) >> SHIFT, (b.x + HALF) >> SHIFT)) return false;
  int64_t x = a.x + HALF, y = (a.y + HALF) >> SHIFT;
  for (; ecount >= 0; --ecount) {
    if (!rows->Add(y, x >> SHIFT, x >> SHIFT)) return false;
    x += step;
    ++y;
  }
  return true;
}

// A convex polygon of points inside the image: its outline and its rows.
bool convex(Rows* rows, const Fixed* v, int n) {
  int imin = 0;
  int64_t ymin = v[0].y, ymax = v[0].y;
  for (int i = 0; i < n; ++i) {
    if (!rows->Inside(v[i])) return false;
    if (v[i].y < ymin) {
      ymin = v[i].y;
      imin = i;
    }
    ymax = std::max(ymax, v[i].y);
  }
  ymin = (ymin + HALF) >> SHIFT;
  ymax = (ymax + HALF) >> SHIFT;
  if (n >= 3) {
    ConvexSide edge[2];
    StartConvexSides(edge, imin, n, ymin);
    int edges = n;
    ymax = std::min<int64_t>(ymax, rows->height - 1);
    for (int64_t y = ymin;; ++y) {
      for (ConvexSide& e : edge)
        if (y >= e.ye) NextConvexSide(&e, v, n, y, SHIFT, &edges);
      if (edges < 0) break;
      const int64_t l = std::min(edge[0].x, edge[1].x), r = std::max(edge[0].x, edge[1].x);
      if (!rows->Add(y, (l + HALF) >> SHIFT, (r + HALF) >> SHIFT)) return false;
      edge[0].x += edge[0].dx;
      edge[1].x += edge[1].dx;
      if (y + 1 > ymax) break;
    }
  }
  Fixed p0 = v[n - 1];
  for (int i = 0; i < n; ++i) {
    if (!outline(rows, p0, v[i])) return false;
    p0 = v[i];
  }
  return true;
}

// The round end: a disc of whole-pixel radius r about x, y, walked as a
// midpoint circle, each step filling the rows it reaches from side to side.
bool roundEnd(Rows* rows, int64_t x, int64_t y, int64_t r) {
  int64_t err = 0, dx = r, dy = 0, plus = 1, minus = 2 * r - 1;
  while (dx >= dy) {
    if (!rows->Add(y - dy, x - dx, x + dx) || !rows->Add(y + dy, x - dx, x + dx) ||
        !rows->Add(y - dx, x - dy, x + dy) || !rows->Add(y + dx, x - dy, x + dy))
      return false;
    ++dy;
    err += plus;
    plus += 2;
    const int64_t mask = (err <= 0) - 1;
    err -= minus & mask;
    dx += mask;
    minus -= mask & 2;
  }
  return true;
}

}  // namespace

bool ThickLineRows(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t thickness, int32_t w,
                   int32_t h, std::vector<ThickLineRow>* out) {
  if (thickness < 2 || thickness >= 256 || w < 1 || h < 1) return false;
  Rows rows(out, w, h);
  const Fixed p0{int64_t{x1} << SHIFT, int64_t{y1} << SHIFT};
  const Fixed p1{int64_t{x2} << SHIFT, int64_t{y2} << SHIFT};
  const double dx = static_cast<double>(x1) - x2, dy = static_cast<double>(y2) - y1;
  const double len2 = dx * dx + dy * dy;
  const int64_t half = int64_t{thickness} << (SHIFT - 1);
  if (len2 > 0) {
    const double r = (static_cast<double>(half) + (thickness & 1) * (ONE * 0.5)) / std::sqrt(len2);
    const int64_t px = std::lrint(dy * r), py = std::lrint(dx * r);
    const Fixed band[4] = {{p0.x + px, p0.y + py},
                           {p0.x - px, p0.y - py},
                           {p1.x - px, p1.y - py},
                           {p1.x + px, p1.y + py}};
    if (!convex(&rows, band, 4)) return false;
  }
  const int64_t radius = (half + HALF) >> SHIFT;
  return roundEnd(&rows, x1, y1, radius) && roundEnd(&rows, x2, y2, radius);
}
