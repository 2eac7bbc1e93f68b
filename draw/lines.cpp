// Lines: the Line command and DrawLineCore, which draws a line of a
// thickness (round ends when thicker than 1). A line far larger than its
// output is cut first to the output grown by what it draws round its
// segment, so that far-off end points cost nothing; any other is drawn
// whole. Every output (window, back buffer, brush, mask, alpha channel, a
// layer's picture) decides and cuts alike, so that a line shows the same
// pixels on all of them. A line goes into the output by
// its runs, at the cost of its length: a one-pixel line is walked straight
// into the pixels, a thick sharp one is filled by the runs of its rows as
// worked out from its figures, and the coverage of an anti-aliased one is
// drawn into the library's scratch and read back along the line only. The
// image of the line's box, handed over whole, is the general route (for
// layers, object-style effects, scaled displays) and the reference.
//
// Invariant: a line keeps the thickness it was given up to 64 pixels (a
// layer's line drawn larger scales that thickness with it); a
// thickness-1 line without anti-aliasing sets the max(|dx|, |dy|) + 1
// pixels of the thick-line kernel's Bresenham walk (LineWalk) on every
// route, its end points never cut (so that it is cut wherever it goes
// straight into the output).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "draw/shape_private.h"

namespace {

// The tallest thick line filled by the runs of its rows (the runs of all
// its rows are kept at once); a taller one, as only a line captured whole
// can be, goes through the coverage.
constexpr int64_t MAX_THICK_LINE_ROWS = int64_t{1} << 16;

bool isIdentity(const double m[4]) { return m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 1; }

// What a line draws round its segment: half its thickness with the odd
// half pixel and the round ends' rounding, and the anti-aliased fringe.
int64_t linePad(int32_t thickness, bool aa) {
  return (thickness > 1 ? thickness / 2 + 1 : 0) + (aa ? 2 : 0);
}

// How far beyond the output a line is cut: past all it draws round its
// segment, and `beyond` more.
int64_t lineReach(int32_t thickness, int64_t beyond) { return int64_t{thickness} + 3 + beyond; }

// The opaque one-pixel line straight into a selected brush's pixels (ow x
// oh), the box of its pixels there marked dirty; false when the brush does
// not take it so (nothing is drawn then). The walk is cut once, to the
// brush, and handed to the blit as it is.
bool drawThinLineStraight(DisplayRecord* d, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                          uint32_t color, const ObjectStyle* objectStyle, int32_t ow, int32_t oh) {
  if (d->outputKind != OBJECT_BRUSH || !d->drawBitmap || activeShapeCapture ||
      (objectStyle->effects && HasDrawEffects(objectStyle)))
    return false;
  ColourSpanBlit blit;
  if (!BeginColourSpanBlit(&blit, color, d->drawBitmap, 0, 0, ow, oh, ow, oh, OutputBlitFlags(d)))
    return false;
  LineWalk walk;
  if (blit.width > 0 && blit.height > 0 &&
      CutLineWalk(x1, y1, x2, y2, 0, 0, int64_t{blit.width} - 1, int64_t{blit.height} - 1, &walk)) {
    ColourSpanBlitWalk(&blit, walk);
    const int64_t firstX = walk.x + walk.stepX * (walk.steep ? walk.k : walk.first);
    const int64_t firstY = walk.y + walk.stepY * (walk.steep ? walk.first : walk.k);
    const int64_t lastX = walk.x + walk.stepX * (walk.steep ? walk.kLast : walk.last);
    const int64_t lastY = walk.y + walk.stepY * (walk.steep ? walk.last : walk.kLast);
    MarkDisplayDirty(d, static_cast<int32_t>(std::min(firstX, lastX)),
                     static_cast<int32_t>(std::min(firstY, lastY)),
                     static_cast<int32_t>(std::abs(lastX - firstX) + 1),
                     static_cast<int32_t>(std::abs(lastY - firstY) + 1));
  }
  EndColourSpanBlit(&blit);
  return true;
}

// The usual Line: one pixel wide and opaque, drawn with the draw style and
// the display options' defaults as they stand, without position constants,
// into a selected brush that takes it straight. What DrawLineCore would do
// for it, without the set-up of the other routes; false when it is not such
// a line (nothing is drawn then).
bool drawUsualLine(int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t color) {
  if ((color >> 24) || !IsPlainPosition(x1) || !IsPlainPosition(y1) || !IsPlainPosition(x2) ||
      !IsPlainPosition(y2) || (drawContext.style.formFlags & FORM_ANTIALIAS))
    return false;
  DisplayRecord* d = GetOutputDisplay();
  if (!d || !d->drawBitmap || !OutputTargetPrepared(d)) return false;
  const DisplayTransform* t = GetDefaultTransform();
  const double m[4] = {t->m11, t->m12, t->m21, t->m22};
  return isIdentity(m) && drawThinLineStraight(d, x1, y1, x2, y2, color, GetDefaultObjectStyle(),
                                               d->drawBitmap->width, d->drawBitmap->height);
}

// Draws the clipped line (end points c, its image's box at left, top of
// w x h) by its runs; false when the output does not take runs (nothing is
// drawn then).
bool drawLineByRuns(VmState* L, ErrorCode* result, int32_t cx1, int32_t cy1, int32_t cx2,
                    int32_t cy2, int32_t thickness, bool aa, uint32_t color,
                    const ObjectStyle* objectStyle, int64_t left, int64_t top, int64_t w,
                    int64_t h) {
  const bool thin = thickness == 1 && !aa;
  // The end points within the box (a one-pixel line's, which are not cut,
  // are used as they are).
  const int32_t ax = static_cast<int32_t>(thin ? 0 : cx1 - left);
  const int32_t ay = static_cast<int32_t>(thin ? 0 : cy1 - top);
  const int32_t bx = static_cast<int32_t>(thin ? 0 : cx2 - left);
  const int32_t by = static_cast<int32_t>(thin ? 0 : cy2 - top);
  // A thick sharp line is filled by the runs of its rows as worked out
  // from its figures, without a coverage to draw and read back.
  if (!thin && !aa && w <= INT32_MAX / 2 && h <= MAX_THICK_LINE_ROWS) {
    thread_local std::vector<ThickLineRow> rows;
    if (ThickLineRows(ax, ay, bx, by, thickness, static_cast<int32_t>(w), static_cast<int32_t>(h),
                      &rows)) {
      ShapeRunTarget t;
      if (!BeginShapeRuns(&t, L, color, objectStyle, left, top, w, h, true)) return false;
      ShapeRun runs[ThickLineRow::MOST];
      for (int64_t row = std::max<int64_t>(0, -top); row < h && top + row < t.height; ++row) {
        const ThickLineRow& r = rows[static_cast<size_t>(row)];
        int32_t n = 0;
        for (int32_t i = 0; i < r.count; ++i) {
          const int64_t from = std::max<int64_t>(left + r.runs[i][0], 0);
          const int64_t to = std::min<int64_t>(left + r.runs[i][1] + 1, t.width);
          if (from < to)
            runs[n++] = ShapeRun{static_cast<int32_t>(from), static_cast<int32_t>(to - from), 255};
        }
        if (n) ShapeRunsRow(&t, static_cast<int32_t>(top + row), runs, n);
      }
      *result = EndShapeRuns(&t);
      return true;
    }
  }
  ScratchCoverage scratch;
  if (!thin && !scratch.Take(static_cast<int32_t>(w), static_cast<int32_t>(h))) return false;
  ShapeRunTarget t;
  if (!BeginShapeRuns(&t, L, color, objectStyle, left, top, w, h, true)) return false;
  if (thin) {
    EmitLineRuns(&t, cx1, cy1, cx2, cy2);
  } else {
    Coverage& cov = scratch.Get();
    CoverageLine(&cov, ax, ay, bx, by, thickness, aa);
    // Everything drawn lies within reach of the segment: half the
    // thickness, its odd half pixel, the round ends' rounding and the
    // anti-aliased fringe. Each row is read where the segment lies within
    // reach rows of it, widened by reach.
    const int64_t reach = thickness / 2 + 4;
    const int64_t yTop = std::min(ay, by), yBottom = std::max(ay, by);
    const double slope =
        ay != by ? (static_cast<double>(bx) - ax) / (static_cast<double>(by) - ay) : 0;
    // The segment's columns over those rows lie within the box, so they
    // convert to whole numbers as they are; one more column each side
    // stands for the rounding.
    scratch.Emit(&t, left, top, [&](int32_t row, int32_t* first, int32_t* last) {
      const int64_t from = std::max<int64_t>(row - reach, yTop);
      const int64_t to = std::min<int64_t>(row + reach, yBottom);
      if (from > to) {
        *first = 1;
        *last = 0;
        return;
      }
      double lo = std::min(ax, bx), hi = std::max(ax, bx);
      if (ay != by) {
        const double xa = ax + static_cast<double>(from - ay) * slope;
        const double xb = ax + static_cast<double>(to - ay) * slope;
        lo = slope < 0 ? xb : xa;
        hi = slope < 0 ? xa : xb;
      }
      *first = static_cast<int32_t>(lo) - static_cast<int32_t>(reach) - 1;
      *last = static_cast<int32_t>(hi) + static_cast<int32_t>(reach) + 1;
    });
  }
  *result = EndShapeRuns(&t);
  return true;
}

}  // namespace

LineCut CutLineToOutput(int32_t* x1, int32_t* y1, int32_t* x2, int32_t* y2, int32_t thickness,
                        bool aa, int64_t left, int64_t top, int64_t width, int64_t height,
                        int64_t beyond, bool always) {
  const int64_t pad = linePad(thickness, aa);
  const int64_t wholeW = std::llabs(int64_t{*x2} - *x1) + 1 + 2 * pad;
  const int64_t wholeH = std::llabs(int64_t{*y2} - *y1) + 1 + 2 * pad;
  if (!always && !FarLargerThanOutput(wholeW, wholeH, width, height)) return LINE_WHOLE;
  const int64_t reach = lineReach(thickness, beyond);
  if (!ClipLineSegment(x1, y1, x2, y2, VmClampInt32(left - reach),
                       VmClampInt32(left + width - 1 + reach)) ||
      !ClipLineSegment(y1, x1, y2, x2, VmClampInt32(top - reach),
                       VmClampInt32(top + height - 1 + reach)))
    return LINE_CUT_AWAY;
  return LINE_CUT;
}

ErrorCode DrawLineCore(VmState* L, ObjectId layer, const DrawStyle* style, int32_t x1, int32_t y1,
                       int32_t x2, int32_t y2, uint32_t color, int32_t thickness,
                       const DisplayTransform* transform, const ObjectStyle* objectStyle,
                       uint32_t flags) {
  DisplayRecord* d = GetOutputDisplay();
  const bool aa = style->formFlags & FORM_ANTIALIAS;
  if (!d || !OutputTargetPrepared(d))
    if (ErrorCode e = PrepareOutputTarget(L)) return e;
  if (!IsPlainPosition(x1)) x1 = ResolveXPos(x1, 1, 0, transform->anchorX);
  if (!IsPlainPosition(y1)) y1 = ResolveYPos(y1, 1, 0, transform->anchorY);
  if (!IsPlainPosition(x2)) x2 = ResolveXPos(x2, 1, 0, transform->anchorX);
  if (!IsPlainPosition(y2)) y2 = ResolveYPos(y2, 1, 0, transform->anchorY);
  const double m[4] = {transform->m11, transform->m12, transform->m21, transform->m22};
  // The usual line, one pixel wide, unturned and opaque, goes straight into
  // a selected brush before anything else is worked out for it.
  if (thickness == 1 && !aa && !(color >> 24) && isIdentity(m) && d->drawBitmap &&
      drawThinLineStraight(d, x1, y1, x2, y2, color, objectStyle, d->drawBitmap->width,
                           d->drawBitmap->height))
    return ERR_NONE;
  if (DrawsAsLayer(d) && !(flags & SHAPE_TOLAYER)) {
    // The layer keeps the unturned end points and applies the matrix.
    ShapeDescriptor s{};
    s.kind = SHAPE_LINE;
    s.x = std::min(x1, x2);
    s.y = std::min(y1, y2);
    s.width = VmTruncInt32(std::fabs(static_cast<double>(x2) - x1) + 1);
    s.height = VmTruncInt32(std::fabs(static_cast<double>(y2) - y1) + 1);
    s.color = color;
    s.style = style;
    s.transform = transform;
    s.objectStyle = objectStyle;
    s.layerId = layer;
    s.vertices = {static_cast<double>(x1), static_cast<double>(y1), static_cast<double>(x2),
                  static_cast<double>(y2), static_cast<double>(thickness)};
    return AddShapeLayer(L, &s, SHAPE_LINE);
  }
  // A layer's line is its picture scaled: the thickness it was given is
  // held to the largest first and then scaled with it, so that a layer
  // turned larger, or shown on a display that scales its layers, keeps
  // the line's share of the picture (the coverage takes any thickness).
  int32_t most = LINE_MAX_THICKNESS;
  if ((flags & SHAPE_TOLAYER) && !isIdentity(m)) {
    thickness = std::clamp(thickness, 1, LINE_MAX_THICKNESS);
    most = SHAPE_MAX_THICKNESS;
  }
  if (!isIdentity(m)) {
    double w = std::fabs(static_cast<double>(x2) - x1) + 1;
    double h = std::fabs(static_cast<double>(y2) - y1) + 1;
    double px = std::min(x1, x2) + std::nearbyint(w * transform->anchorX);
    double py = std::min(y1, y2) + std::nearbyint(h * transform->anchorY);
    auto turn = [&](int32_t* x, int32_t* y) {
      double dx = *x - px, dy = *y - py;
      *x = VmTruncInt32(std::nearbyint(px + m[0] * dx + m[2] * dy));
      *y = VmTruncInt32(std::nearbyint(py + m[1] * dx + m[3] * dy));
    };
    turn(&x1, &y1);
    turn(&x2, &y2);
    thickness = VmTruncInt32(std::nearbyint(std::fabs(m[0]) * thickness));
  }
  if (thickness <= 0) thickness = 1;
  if (thickness > most) thickness = most;

  // The output the line is drawn on: the bitmap drawn into, or a layer's
  // picture (a layer drawn through a matrix at a display's scale: the part
  // of the window the display shows, its capture's bounds).
  const ShapeCapture* capture = activeShapeCapture;
  int64_t loX = 0, loY = 0, ow = 0, oh = 0, beyond = 0;
  if (capture && capture->bounded) {
    loX = capture->left;
    loY = capture->top;
    ow = capture->right - capture->left;
    oh = capture->bottom - capture->top;
  } else if (capture) {
    int32_t pw = 0, ph = 0;
    ShapeOutputSize(&pw, &ph);
    ow = pw;
    oh = ph;
    beyond = capture->effectsReach;
  } else {
    const BitmapHandle* target = d->drawBitmap ? d->drawBitmap : d->windowBitmap;
    ow = target ? target->width : d->width;
    oh = target ? target->height : d->height;
  }
  const bool thin = thickness == 1 && !aa;
  if (thin && !(color >> 24) &&
      drawThinLineStraight(d, x1, y1, x2, y2, color, objectStyle, VmClampInt32(ow),
                           VmClampInt32(oh)))
    return ERR_NONE;
  const int64_t pad = linePad(thickness, aa);
  int32_t cx1 = x1, cy1 = y1, cx2 = x2, cy2 = y2;
  // A one-pixel line is cut wherever it goes straight into the output; as
  // a layer's image, only when far larger than the picture (a layer may be
  // moved to show any part of it).
  const LineCut cut = CutLineToOutput(&cx1, &cy1, &cx2, &cy2, thickness, aa, loX, loY, ow, oh,
                                      beyond, thin && !capture);
  if (cut == LINE_CUT_AWAY) return ERR_NONE;
  int64_t left = 0, top = 0, w = 0, h = 0;
  if (thin) {
    // A one-pixel line keeps its end points: each route walks the whole
    // line's steps that fall inside its output (a cut end would round the
    // walk otherwise), within the box of the steps inside the grown output.
    cx1 = x1;
    cy1 = y1;
    cx2 = x2;
    cy2 = y2;
    LineWalk walk;
    const int64_t reach = cut == LINE_CUT ? lineReach(thickness, beyond) : 0;
    const int64_t r0 = cut == LINE_CUT ? loX - reach : INT32_MIN;
    const int64_t r1 = cut == LINE_CUT ? loY - reach : INT32_MIN;
    const int64_t r2 = cut == LINE_CUT ? loX + ow - 1 + reach : INT32_MAX;
    const int64_t r3 = cut == LINE_CUT ? loY + oh - 1 + reach : INT32_MAX;
    if (!CutLineWalk(x1, y1, x2, y2, r0, r1, r2, r3, &walk)) return ERR_NONE;
    const int64_t firstX = walk.x + walk.stepX * (walk.steep ? walk.k : walk.first);
    const int64_t firstY = walk.y + walk.stepY * (walk.steep ? walk.first : walk.k);
    const int64_t lastX = walk.x + walk.stepX * (walk.steep ? walk.kLast : walk.last);
    const int64_t lastY = walk.y + walk.stepY * (walk.steep ? walk.last : walk.kLast);
    left = std::min(firstX, lastX);
    top = std::min(firstY, lastY);
    w = std::abs(lastX - firstX) + 1;
    h = std::abs(lastY - firstY) + 1;
  } else {
    // A cut end lies on the grown edge; the part drawn inside the output
    // is then that of the line between the cut ends.
    left = std::min(cx1, cx2) - pad;
    top = std::min(cy1, cy2) - pad;
    w = std::abs(static_cast<int64_t>(cx2) - cx1) + 1 + 2 * pad;
    h = std::abs(static_cast<int64_t>(cy2) - cy1) + 1 + 2 * pad;
  }
  ErrorCode drawn = ERR_NONE;
  if (drawLineByRuns(L, &drawn, cx1, cy1, cx2, cy2, thickness, aa, color, objectStyle, left, top, w,
                     h))
    return drawn;
  if (ErrorCode e = CheckShapeImageSize(w, h)) return e;
  Coverage cov;
  if (!cov.Make(static_cast<int32_t>(w), static_cast<int32_t>(h))) return ERR_MEM;
  if (thin)
    DrawLineCoverage(cov.bytes.data(), cov.stride, cov.width, cov.height, left, top, cx1, cy1, cx2,
                     cy2);
  else
    CoverageLine(&cov, static_cast<int32_t>(cx1 - left), static_cast<int32_t>(cy1 - top),
                 static_cast<int32_t>(cx2 - left), static_cast<int32_t>(cy2 - top), thickness, aa);
  std::vector<uint32_t> pixels;
  pixels.assign(static_cast<size_t>(w) * static_cast<size_t>(h), {});
  uint32_t opacity = 255 - (color >> 24);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      uint32_t c = cov.bytes[static_cast<size_t>(y) * cov.stride + static_cast<size_t>(x)];
      if (!c) continue;
      uint32_t a = (c * opacity + 127) / 255;
      pixels[static_cast<size_t>(y * w + x)] = (a << 24) | (color & 0xFFFFFF);
    }
  return DeliverShapeImage(L, pixels, static_cast<int32_t>(w), static_cast<int32_t>(h),
                           static_cast<int32_t>(left), static_cast<int32_t>(top), objectStyle);
}

// Line(x1, y1, x2, y2 [, colour [, options or thickness [, angle]]]).
int CmdLine(VmState* L) {
  CheckArgCount(L, 4, 7, 0, 0);
  int32_t x1 = VmTruncInt32(VmCheckNumber(L, 1)), y1 = VmTruncInt32(VmCheckNumber(L, 2));
  int32_t x2 = VmTruncInt32(VmCheckNumber(L, 3)), y2 = VmTruncInt32(VmCheckNumber(L, 4));
  uint32_t color = 0;
  const int top = VmGetTop(L);
  if (top >= 5 && VmType(L, 5) != VM_TYPE_NIL)
    color = static_cast<uint32_t>(VmNumberToInteger(VmCheckNumber(L, 5)));
  if (top <= 5 && drawUsualLine(x1, y1, x2, y2, color)) return 0;
  // The line's box, which options and an angle are read against.
  auto boxWidth = [&] { return VmTruncInt32(std::fabs(static_cast<double>(x2) - x1) + 1); };
  auto boxHeight = [&] { return VmTruncInt32(std::fabs(static_cast<double>(y2) - y1) + 1); };
  // Without options or an angle the line is drawn with the defaults as
  // they stand; they are copied only where something changes them.
  const DisplayTransform* transform = GetDefaultTransform();
  const ObjectStyle* style = GetDefaultObjectStyle();
  DisplayTransform t;
  ObjectStyle os;
  int32_t thickness = 1;
  double angle = 0;
  bool turned = false;
  if (VmGetTop(L) >= 6 && VmType(L, 6) == VM_TYPE_TABLE) {
    CopyDefaultTransform(&t);
    CopyDefaultObjectStyle(&os);
    transform = &t;
    style = &os;
    if (ErrorCode e =
            ParseDisplayOptions(L, 6, boxWidth(), boxHeight(), 0, 0, 0, &t, &os, DISPOPT_DEFAULTS))
      return e;
    int32_t found = 0;
    GetTableFieldInt(L, 6, "thickness", &thickness, &found);
  } else if (VmGetTop(L) >= 6 && VmType(L, 6) != VM_TYPE_NIL) {
    thickness = VmTruncInt32(VmCheckNumber(L, 6));
    if (VmGetTop(L) >= 7 && VmType(L, 7) != VM_TYPE_NIL) {
      angle = VmCheckNumber(L, 7);
      turned = true;
    }
  }
  if (thickness > SHAPE_MAX_THICKNESS) return ERR_WRONGUSAGE;
  if (turned) {
    if (transform != &t) {
      CopyDefaultTransform(&t);
      transform = &t;
    }
    double a = std::fmod(angle, 360.0);
    t.rotate = a;
    double m[4];
    BuildRotateScaleMatrix(m, 0, 0, boxWidth(), boxHeight(), 1, 1, a);
    t.m11 = m[0];
    t.m12 = m[1];
    t.m21 = m[2];
    t.m22 = m[3];
  }
  return DrawLineCore(L, ObjectId{}, GetCurrentDrawStyle(), x1, y1, x2, y2, color, thickness,
                      transform, style, 0);
}
