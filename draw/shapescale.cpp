// Shapes drawn for a layer at a display's scale: the shape's region is
// worked out in real numbers and rasterised at the window's size, so that
// a circle drawn at twice the size is as round as one of twice the radius,
// and every kind covers the same window pixels that a rectangle of its
// size does (the display's rule: the picture's pixels [x, x + w) cover the
// window's [floor(x * f), floor((x + w) * f))).
//
// Geometry: a shape is described by its centre line in picture pixels, the
// line through the centres of the pixels its one-pixel outline covers (a
// box of w x h from 0 to w - 1, a circle of radius r round pixel r, a line
// the segment between its end pixels' centres). The
// filled shape is that line grown by half a pixel, an outline of width lw
// the ring from lw / 2 inside the line to lw / 2 outside it; so the shape
// covers what its pixels cover at the picture's size, and an outline is lw
// picture pixels thick in each direction, whatever the two factors. The
// region is then mapped onto the window's pixels by the rule and sampled:
// sharp shapes at each pixel's centre, anti-aliased ones by the exact
// width covered on sixteen rows a pixel.
//
// Invariant: every picture pixel of the shape, the body box [0, w) x
// [0, h) and what an outline or a border reaches past it, maps onto
// exactly the window pixels the rule gives it; nothing is drawn outside
// the image.
#include <algorithm>
#include <cmath>

#include "draw/shape_private.h"

namespace {

constexpr double PI = 3.14159265358979323846;
// Anti-aliased coverage is sampled on this many rows a pixel; across a
// row the covered width is exact.
constexpr int SUBROWS = 16;
// Curves are cut into chords no farther than this from the curve, in
// window pixels.
constexpr double CHORD_ERROR = 0.1;
// A corner of a grown polygon reaches no farther than this many times the
// growth from its vertex: only a corner of a needle's sharpness comes near
// it, and the polygon is cut to its grown box besides.
constexpr double MITER_LIMIT = 1000.0;

struct Point {
  double x, y;
};
using Contour = std::vector<Point>;

// The number of chords for an arc of `span` radians of radius r (window
// pixels), at least 4 and at most 4096.
int chordsFor(double span, double r) {
  if (r <= CHORD_ERROR) return 4;
  const double step = 2 * std::acos(std::max(-1.0, 1 - CHORD_ERROR / r));
  const double n = std::ceil(span / std::max(step, 1e-4));
  return static_cast<int>(std::clamp(n, 4.0, 4096.0));
}

// Points of the ellipse arc round cx, cy with radii rx, ry from angle a0
// to a1 (radians, y down), `chords` chords.
void appendArc(Contour* c, double cx, double cy, double rx, double ry, double a0, double a1,
               int chords) {
  for (int i = 0; i <= chords; ++i) {
    const double a = a0 + (a1 - a0) * i / chords;
    c->push_back(Point{cx + rx * std::cos(a), cy + ry * std::sin(a)});
  }
}

double signedArea(const Contour& c) {
  double a = 0;
  for (size_t i = 0, n = c.size(); i < n; ++i) {
    const Point& p = c[i];
    const Point& q = c[(i + 1) % n];
    a += p.x * q.y - q.x * p.y;
  }
  return a / 2;
}

// The polygon grown by a rectangle of half-sides dx, dy (shrunk when they
// are negative), as pixel squares grow it: each edge moves out along its
// normal by dx |nx| + dy |ny|, the rectangle's reach across it, and the
// vertices lie where the moved edges meet (the caller cuts the corners to
// the grown box, as the rectangle's own edges do). Empty when a shrunk
// polygon turns inside out.
Contour growPolygon(const Contour& in, double dx, double dy) {
  const double d = std::fabs(dx) > std::fabs(dy) ? dx : dy;
  Contour v;
  for (const Point& p : in)
    if (v.empty() || std::fabs(p.x - v.back().x) > 1e-9 || std::fabs(p.y - v.back().y) > 1e-9)
      v.push_back(p);
  while (v.size() > 1 && std::fabs(v.front().x - v.back().x) <= 1e-9 &&
         std::fabs(v.front().y - v.back().y) <= 1e-9)
    v.pop_back();
  const size_t n = v.size();
  if (n < 3 || d == 0) return v;
  const double area = signedArea(v);
  if (area == 0) return d > 0 ? v : Contour{};
  // y grows downward: with a positive area the outside of edge (ex, ey)
  // lies at (ey, -ex).
  const double side = area > 0 ? 1 : -1;
  std::vector<Point> normal(n);
  std::vector<double> offset(n);
  for (size_t i = 0; i < n; ++i) {
    const Point& p = v[i];
    const Point& q = v[(i + 1) % n];
    double ex = q.x - p.x, ey = q.y - p.y;
    const double len = std::hypot(ex, ey);
    ex /= len;
    ey /= len;
    normal[i] = Point{ey * side, -ex * side};
    offset[i] = dx * std::fabs(normal[i].x) + dy * std::fabs(normal[i].y);
  }
  Contour out(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t a = (i + n - 1) % n, b = i;
    // The point p + t on both moved lines: t . na = oa and t . nb = ob.
    const Point na = normal[a], nb = normal[b];
    const double det = na.x * nb.y - na.y * nb.x;
    Point t;
    if (std::fabs(det) < 1e-6) {
      t = Point{nb.x * offset[b], nb.y * offset[b]};
    } else {
      t = Point{(offset[a] * nb.y - offset[b] * na.y) / det,
                (na.x * offset[b] - nb.x * offset[a]) / det};
      const double reach = std::hypot(t.x, t.y), limit = MITER_LIMIT * std::fabs(d);
      if (reach > limit) {
        t.x *= limit / reach;
        t.y *= limit / reach;
      }
    }
    out[i] = Point{v[i].x + t.x, v[i].y + t.y};
  }
  const double grown = signedArea(out);
  if (d < 0 && (grown * area <= 0 || std::fabs(grown) >= std::fabs(area))) return Contour{};
  return out;
}

// The part of the polygon where n . p <= c (Sutherland and Hodgman).
Contour clipHalfPlane(const Contour& in, Point n, double c) {
  Contour out;
  for (size_t i = 0, count = in.size(); i < count; ++i) {
    const Point& p = in[i];
    const Point& q = in[(i + 1) % count];
    const double dp = n.x * p.x + n.y * p.y - c, dq = n.x * q.x + n.y * q.y - c;
    if (dp <= 0) out.push_back(p);
    if ((dp < 0 && dq > 0) || (dp > 0 && dq < 0)) {
      const double t = dp / (dp - dq);
      out.push_back(Point{p.x + (q.x - p.x) * t, p.y + (q.y - p.y) * t});
    }
  }
  return out;
}

// The shape's centre line, grown by dx picture pixels across and dy
// along (see the head of the file), as contours in picture pixels with
// pixel x covering [x, x + 1); `perPixel` window pixels a picture pixel
// along the longer side sets how finely curves are cut.
bool regionAt(const ShapeDescriptor* shape, double dx, double dy, double perPixel,
              std::vector<Contour>* out) {
  const double w = shape->width, h = shape->height;
  // Centre coordinates c become edge coordinates c + 0.5.
  const double cx = (w - 1) / 2 + 0.5, cy = (h - 1) / 2 + 0.5;
  Contour c;
  switch (shape->kind) {
    case SHAPE_BOX: {
      // Shrunk by half its side or more, a box has nothing left: its
      // corners would pass each other and make a box turned inside out,
      // which the even-odd fill would cut out of the shape around it.
      if ((dx < 0 && w - 1 <= -2 * dx) || (dy < 0 && h - 1 <= -2 * dy)) return false;
      const int32_t* k = shape->corners;
      const double half = std::floor(std::min(w, h) / 2);
      // A box none of whose corners is rounded is square at every size;
      // once one is, the others round by a hundredth of the half side.
      const bool rounded = k[0] || k[1] || k[2] || k[3];
      double radius[4];
      for (int i = 0; i < 4; ++i) {
        const int32_t p = std::min(k[i], 100);
        radius[i] = !rounded ? 0 : p <= 0 ? std::floor(half * 0.01) : std::floor(half * p / 100);
      }
      // Clockwise on screen from the top-left corner; each corner round
      // its own centre, or square (grown as a pixel square grows).
      const double x0 = 0.5, y0 = 0.5, x1 = w - 0.5, y1 = h - 0.5;
      const struct {
        double r, x, y, from;
        int sx, sy;
      } corner[4] = {{radius[0], x0, y0, PI, -1, -1},
                     {radius[3], x1, y0, 1.5 * PI, 1, -1},
                     {radius[2], x1, y1, 0, 1, 1},
                     {radius[1], x0, y1, 0.5 * PI, -1, 1}};
      for (const auto& k2 : corner) {
        const double rx = k2.r + dx, ry = k2.r + dy;
        if (k2.r <= 0 || rx <= 0 || ry <= 0) {
          c.push_back(Point{k2.x + k2.sx * dx, k2.y + k2.sy * dy});
          continue;
        }
        appendArc(&c, k2.x - k2.sx * k2.r, k2.y - k2.sy * k2.r, rx, ry, k2.from, k2.from + PI / 2,
                  chordsFor(PI / 2, std::max(rx, ry) * perPixel));
      }
      out->push_back(std::move(c));
      return true;
    }
    case SHAPE_CIRCLE:
    case SHAPE_ELLIPSE: {
      const double rx = (w - 1) / 2 + dx, ry = (h - 1) / 2 + dy;
      if (rx <= 0 || ry <= 0) return false;
      appendArc(&c, cx, cy, rx, ry, 0, 2 * PI, chordsFor(2 * PI, std::max(rx, ry) * perPixel));
      c.pop_back();
      out->push_back(std::move(c));
      return true;
    }
    case SHAPE_ARC: {
      // The pie from the start angle to the end one, as the outline of the
      // picture's size runs it (clockwise on screen, or back the other
      // way), round the centre pixel.
      int64_t start, end;
      ArcSweep(shape, &start, &end);
      double a0 = static_cast<double>(std::min(start, end)) * PI / 180;
      double a1 = static_cast<double>(std::max(start, end)) * PI / 180;
      if (a1 - a0 >= 2 * PI) {
        a0 = 0;
        a1 = 2 * PI;
      }
      // The pie grown by d: the ellipse with its radii grown, cut by the
      // two radial edges moved out by d. A pie of half a turn or less is
      // the ellipse on the inner side of both edges; a larger one is the
      // ellipse on the inner side of the first edge, and besides that the
      // part on the inner side of the second alone.
      const double rx = (w - 1) / 2 + dx, ry = (h - 1) / 2 + dy;
      if (rx <= 0 || ry <= 0) return false;
      Contour ellipse;
      appendArc(&ellipse, cx, cy, rx, ry, 0, 2 * PI,
                chordsFor(2 * PI, std::max(rx, ry) * perPixel));
      ellipse.pop_back();
      if (a1 - a0 >= 2 * PI) {
        out->push_back(std::move(ellipse));
        return true;
      }
      // Edge e keeps the points p with n . (p - centre) <= d: for the
      // first edge n is the side of smaller angles, for the second that
      // of larger ones (y down, so angles grow clockwise on screen).
      auto edgeNormal = [&](double a, double sign) {
        double ex = (w - 1) / 2 * std::cos(a), ey = (h - 1) / 2 * std::sin(a);
        const double len = std::hypot(ex, ey);
        if (len == 0) {
          ex = std::cos(a);
          ey = std::sin(a);
        } else {
          ex /= len;
          ey /= len;
        }
        return Point{sign * ey, -sign * ex};
      };
      const Point n0 = edgeNormal(a0, 1), n1 = edgeNormal(a1, -1);
      auto reach = [&](Point n) { return dx * std::fabs(n.x) + dy * std::fabs(n.y); };
      const double c0 = reach(n0) + n0.x * cx + n0.y * cy, c1 = reach(n1) + n1.x * cx + n1.y * cy;
      if (a1 - a0 <= PI) {
        Contour piece = clipHalfPlane(clipHalfPlane(ellipse, n0, c0), n1, c1);
        if (piece.size() < 3) return false;
        out->push_back(std::move(piece));
        return true;
      }
      Contour first = clipHalfPlane(ellipse, n0, c0);
      // Outside the first edge's side: n . p >= c, that is -n . p <= -c.
      Contour second = clipHalfPlane(clipHalfPlane(ellipse, n1, c1), Point{-n0.x, -n0.y}, -c0);
      if (first.size() >= 3) out->push_back(std::move(first));
      if (second.size() >= 3) out->push_back(std::move(second));
      return !out->empty();
    }
    case SHAPE_POLYGON: {
      for (size_t i = 0; i + 1 < shape->vertices.size(); i += 2)
        c.push_back(Point{std::nearbyint(shape->vertices[i]) + 0.5,
                          std::nearbyint(shape->vertices[i + 1]) + 0.5});
      Contour grown = growPolygon(c, dx, dy);
      if (grown.size() >= 3 && !c.empty()) {
        // No further than the pixels of its vertices, grown.
        double minX = c[0].x, maxX = c[0].x, minY = c[0].y, maxY = c[0].y;
        for (const Point& p : c) {
          minX = std::min(minX, p.x);
          maxX = std::max(maxX, p.x);
          minY = std::min(minY, p.y);
          maxY = std::max(maxY, p.y);
        }
        grown = clipHalfPlane(grown, Point{-1, 0}, -(minX - dx));
        grown = clipHalfPlane(grown, Point{1, 0}, maxX + dx);
        grown = clipHalfPlane(grown, Point{0, -1}, -(minY - dy));
        grown = clipHalfPlane(grown, Point{0, 1}, maxY + dy);
        if (dx < 0 && grown.size() < 3) return false;
      }
      if (grown.size() < 3) {
        // A line or a point: the pixel squares along it.
        if (dx <= 0 || dy <= 0 || c.empty()) return false;
        double minX = c[0].x, maxX = c[0].x, minY = c[0].y, maxY = c[0].y;
        for (const Point& p : c) {
          minX = std::min(minX, p.x);
          maxX = std::max(maxX, p.x);
          minY = std::min(minY, p.y);
          maxY = std::max(maxY, p.y);
        }
        grown = {{minX - dx, minY - dy},
                 {maxX + dx, minY - dy},
                 {maxX + dx, maxY + dy},
                 {minX - dx, maxY + dy}};
      }
      out->push_back(std::move(grown));
      return true;
    }
    case SHAPE_LINE: {
      // The band round the segment between the end pixels' centres (the
      // first two vertices), dx across and dy along, round at the ends.
      if (shape->vertices.size() < 4 || dx <= 0 || dy <= 0) return false;
      const Point a{shape->vertices[0] + 0.5, shape->vertices[1] + 0.5};
      const Point b{shape->vertices[2] + 0.5, shape->vertices[3] + 0.5};
      const int chords = chordsFor(PI, std::max(dx, dy) * perPixel);
      const double along = std::atan2(b.y - a.y, b.x - a.x);
      appendArc(&c, b.x, b.y, dx, dy, along - PI / 2, along + PI / 2, chords);
      appendArc(&c, a.x, a.y, dx, dy, along + PI / 2, along + 3 * PI / 2, chords);
      out->push_back(std::move(c));
      return true;
    }
    default:
      return false;
  }
}

struct Edge {
  double x0, y0, x1, y1;  // y0 < y1
};

// The crossings of the contours' edges with the row at y, sorted.
void crossings(const std::vector<Edge>& edges, double y, std::vector<double>* xs) {
  xs->clear();
  for (const Edge& e : edges)
    if (y >= e.y0 && y < e.y1) xs->push_back(e.x0 + (y - e.y0) * (e.x1 - e.x0) / (e.y1 - e.y0));
  std::sort(xs->begin(), xs->end());
}

// The coverage of the region the edges bound (even-odd), windowWidth x
// windowHeight from window pixel 0, 0: sharp at each pixel's centre,
// anti-aliased by the exact width covered on sixteen rows a pixel.
bool rasterise(const std::vector<Edge>& edges, bool aa, int32_t windowWidth, int32_t windowHeight,
               Coverage* into) {
  if (!into->Make(windowWidth, windowHeight)) return false;
  std::vector<double> xs;
  std::vector<float> row(static_cast<size_t>(windowWidth) + 1);
  for (int32_t y = 0; y < windowHeight; ++y) {
    uint8_t* out = into->bytes.data() + static_cast<size_t>(y) * into->stride;
    if (!aa) {
      // Even-odd: a pixel is in when its centre lies in an odd number of
      // the contours.
      crossings(edges, y + 0.5, &xs);
      for (size_t i = 0; i + 1 < xs.size(); i += 2) {
        const double a = std::max(std::ceil(xs[i] - 0.5), 0.0);
        const double b = std::min(std::ceil(xs[i + 1] - 0.5), static_cast<double>(windowWidth));
        for (int64_t x = static_cast<int64_t>(a); x < static_cast<int64_t>(b); ++x) out[x] = 255;
      }
      continue;
    }
    std::fill(row.begin(), row.end(), 0.0f);
    for (int s = 0; s < SUBROWS; ++s) {
      crossings(edges, y + (s + 0.5) / SUBROWS, &xs);
      for (size_t i = 0; i + 1 < xs.size(); i += 2) {
        const double a = std::clamp(xs[i], 0.0, static_cast<double>(windowWidth));
        const double b = std::clamp(xs[i + 1], 0.0, static_cast<double>(windowWidth));
        if (b <= a) continue;
        const int64_t ia = static_cast<int64_t>(std::floor(a));
        const int64_t ib = static_cast<int64_t>(std::floor(b));
        if (ia == ib) {
          row[static_cast<size_t>(ia)] += static_cast<float>(b - a);
          continue;
        }
        row[static_cast<size_t>(ia)] += static_cast<float>(ia + 1 - a);
        for (int64_t x = ia + 1; x < ib; ++x) row[static_cast<size_t>(x)] += 1.0f;
        if (ib < windowWidth) row[static_cast<size_t>(ib)] += static_cast<float>(b - ib);
      }
    }
    for (int32_t x = 0; x < windowWidth; ++x) {
      const float v = row[static_cast<size_t>(x)] * (255.0f / SUBROWS);
      out[x] = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    }
  }
  return true;
}

}  // namespace

double ScaleMap::operator()(double u) const {
  // Picture pixel p covers [E(p), E(p + 1)) of the window, E(p) =
  // floor((origin + p) * factor) less E(0); a point within it lies as far
  // across that span as across the pixel.
  if (linear > 0 && u >= 0 && u <= size) return u * linear;
  const double p = std::floor(u);
  const int64_t at = origin + static_cast<int64_t>(p);
  const double e0 = static_cast<double>(ScaledDisplayEdge(at, factor) - base);
  const double e1 = static_cast<double>(ScaledDisplayEdge(at + 1, factor) - base);
  return e0 + (u - p) * (e1 - e0);
}

namespace {

// The shape's region as contours in picture pixels of its body box: the
// centre line grown by half a pixel for a filled shape, the outline's
// half-width to each side for an outline (each grown by `grow` more, a
// border round the shape). kx, ky are the window pixels a picture pixel
// of the box along each side: an outline is at least a window pixel wide,
// so that no side of a thin outline vanishes between the window's pixels
// where the display makes it smaller. False when nothing is to be drawn.
bool shapeContours(const ShapeDescriptor* shape, int32_t lineWidth, bool filled, double grow,
                   double kx, double ky, std::vector<Contour>* contours) {
  const double perPixel = std::max(kx, ky);
  if (filled) return regionAt(shape, 0.5 + grow, 0.5 + grow, perPixel, contours);
  const double half = std::max(lineWidth, 1) / 2.0 + grow;
  if (!regionAt(shape, half, half, perPixel, contours)) return false;
  // The inner edge at least a window pixel inside the outer one; an
  // outline wider than the shape fills it.
  const double ix = std::max(half, 1 / kx - half), iy = std::max(half, 1 / ky - half);
  std::vector<Contour> inner;
  if (regionAt(shape, -ix, -iy, perPixel, &inner))
    contours->insert(contours->end(), inner.begin(), inner.end());
  return true;
}

}  // namespace

bool DrawShapeAtScale(const ShapeDescriptor* shape, int32_t lineWidth, bool filled, bool aa,
                      double grow, const ScaleMap& mx, const ScaleMap& my, int64_t windowX,
                      int64_t windowY, int32_t windowWidth, int32_t windowHeight, Coverage* into) {
  std::vector<Contour> contours;
  if (!shapeContours(shape, lineWidth, filled, grow, mx.factor, my.factor, &contours))
    return into->Make(windowWidth, windowHeight) != 0;
  // Into window pixels, relative to the part drawn.
  std::vector<Edge> edges;
  for (const Contour& c : contours)
    for (size_t i = 0, n = c.size(); i < n; ++i) {
      const Point& p = c[i];
      const Point& q = c[(i + 1) % n];
      const double x0 = mx(p.x) - static_cast<double>(windowX);
      const double y0 = my(p.y) - static_cast<double>(windowY);
      const double x1 = mx(q.x) - static_cast<double>(windowX);
      const double y1 = my(q.y) - static_cast<double>(windowY);
      if (y0 == y1) continue;
      edges.push_back(y0 < y1 ? Edge{x0, y0, x1, y1} : Edge{x1, y1, x0, y0});
    }
  return rasterise(edges, aa, windowWidth, windowHeight, into);
}

bool MakeTurnedShapeMap(int32_t w, int32_t h, const double matrix[4], int64_t anchorX,
                        int64_t anchorY, int64_t bodyX, int64_t bodyY, double fx, double fy,
                        TurnedShapeMap* out) {
  out->refused = false;
  // Right angles leave sines and cosines a rounding error away from whole
  // numbers, which would put the box a pixel off.
  double m[4];
  for (int i = 0; i < 4; ++i) {
    m[i] = matrix[i];
    if (std::fabs(m[i] - std::round(m[i])) < 1e-9) m[i] = std::round(m[i]);
  }
  const double ax = static_cast<double>(anchorX), ay = static_cast<double>(anchorY);
  // The turned body box on the picture, from the body box's corner.
  double minX = HUGE_VAL, minY = HUGE_VAL, maxX = -HUGE_VAL, maxY = -HUGE_VAL;
  const double corners[4][2] = {{0, 0}, {double(w), 0}, {0, double(h)}, {double(w), double(h)}};
  for (const auto& k : corners) {
    const double u = ax + m[0] * (k[0] - ax) + m[2] * (k[1] - ay);
    const double v = ay + m[1] * (k[0] - ax) + m[3] * (k[1] - ay);
    minX = std::min(minX, u);
    maxX = std::max(maxX, u);
    minY = std::min(minY, v);
    maxY = std::max(maxY, v);
  }
  constexpr double FAR = 1099511627776.0;  // 2^40, beyond any picture
  if (!(minX > -FAR && maxX < FAR && minY > -FAR && maxY < FAR)) return false;
  const int64_t boxX = static_cast<int64_t>(std::floor(minX + 1e-9));
  const int64_t boxY = static_cast<int64_t>(std::floor(minY + 1e-9));
  const int64_t boxW = std::max<int64_t>(static_cast<int64_t>(std::ceil(maxX - 1e-9)) - boxX, 1);
  const int64_t boxH = std::max<int64_t>(static_cast<int64_t>(std::ceil(maxY - 1e-9)) - boxY, 1);
  if (boxW > INT32_MAX || boxH > INT32_MAX) {
    out->refused = true;
    return false;
  }
  out->mx = MakeScaleMap(bodyX + boxX, fx, static_cast<int32_t>(boxW));
  out->my = MakeScaleMap(bodyY + boxY, fy, static_cast<int32_t>(boxH));
  const double a[6] = {m[0],
                       m[1],
                       m[2],
                       m[3],
                       ax - m[0] * ax - m[2] * ay - static_cast<double>(boxX),
                       ay - m[1] * ax - m[3] * ay - static_cast<double>(boxY)};
  std::copy(a, a + 6, out->a);
  return true;
}

bool DrawTurnedShapeAtScale(const ShapeDescriptor* shape, int32_t lineWidth, bool filled, bool aa,
                            double grow, const TurnedShapeMap& map, ShapeCut cut, void* user,
                            Coverage* into, int64_t* x, int64_t* y) {
  *x = *y = 0;
  const double* a = map.a;
  const ScaleMap& mx = map.mx;
  const ScaleMap& my = map.my;
  into->width = into->height = into->stride = 0;
  into->bytes.clear();
  // The window pixels a picture pixel of the box covers along each of its
  // sides, as the matrix turns them.
  const double kx = std::hypot(a[0] * mx.factor, a[1] * my.factor);
  const double ky = std::hypot(a[2] * mx.factor, a[3] * my.factor);
  if (!(kx > 0) || !(ky > 0) || !std::isfinite(kx) || !std::isfinite(ky)) return true;
  std::vector<Contour> contours;
  if (!shapeContours(shape, lineWidth, filled, grow, kx, ky, &contours)) return true;
  // Through the matrix onto the picture, then by the display's rule onto
  // the window; straight edges stay straight between their mapped ends.
  double minX = HUGE_VAL, minY = HUGE_VAL, maxX = -HUGE_VAL, maxY = -HUGE_VAL;
  for (Contour& c : contours)
    for (Point& p : c) {
      const double u = a[0] * p.x + a[2] * p.y + a[4], v = a[1] * p.x + a[3] * p.y + a[5];
      p = Point{mx(u), my(v)};
      minX = std::min(minX, p.x);
      maxX = std::max(maxX, p.x);
      minY = std::min(minY, p.y);
      maxY = std::max(maxY, p.y);
    }
  if (!(minX <= maxX) || !(minY <= maxY)) return true;
  // What the shape reaches, a pixel more round a soft edge (held within
  // 2^40, beyond any window), and of that the part the caller keeps.
  constexpr double FAR = 1099511627776.0;
  const double pad = aa ? 1 : 0;
  int64_t box[4] = {static_cast<int64_t>(std::max(std::floor(minX) - pad, -FAR)),
                    static_cast<int64_t>(std::max(std::floor(minY) - pad, -FAR)),
                    static_cast<int64_t>(std::min(std::ceil(maxX) + pad, FAR)),
                    static_cast<int64_t>(std::min(std::ceil(maxY) + pad, FAR))};
  if (!cut(user, box)) return true;
  const int64_t x0 = box[0], y0 = box[1], x1 = box[2], y1 = box[3];
  if (x1 <= x0 || y1 <= y0) return true;
  if (x1 - x0 > INT32_MAX || y1 - y0 > INT32_MAX) return false;
  *x = x0;
  *y = y0;
  std::vector<Edge> edges;
  for (const Contour& c : contours)
    for (size_t i = 0, n = c.size(); i < n; ++i) {
      const Point& p = c[i];
      const Point& q = c[(i + 1) % n];
      const double ex0 = p.x - static_cast<double>(x0), ey0 = p.y - static_cast<double>(y0);
      const double ex1 = q.x - static_cast<double>(x0), ey1 = q.y - static_cast<double>(y0);
      if (ey0 == ey1) continue;
      edges.push_back(ey0 < ey1 ? Edge{ex0, ey0, ex1, ey1} : Edge{ex1, ey1, ex0, ey0});
    }
  return rasterise(edges, aa, static_cast<int32_t>(x1 - x0), static_cast<int32_t>(y1 - y0), into);
}
