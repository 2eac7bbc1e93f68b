// The single-pixel plot of the drawing code and the two loops built on it:
// the anti-aliased line in 16.16 fixed point and the coverage plot; and the
// one-pixel line of a span blit, which writes its pixels straight.
// Invariant: PlotPixel touches only the pixel, mask bit and alpha byte at
// (x, y); with opacity 255 (or a target alpha channel) it never reads the
// destination pixel. The span blit's line writes only inside the blit's
// clipped rectangle, which it works out before its loop.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "gfx/bitmap_private.h"
#include "gfx/gfx.h"
#include "gfx/kernels.h"
#include "gfx/pixel_ops.h"
#include "gfx/pixel_private.h"

using namespace pixel;

namespace {

int32_t scaleByLevel(int32_t opacity, int32_t level) {
  return level != 255 ? opacity * level / 255 : opacity;
}

void plotWith(PlotContext* ctx, int32_t x, int32_t y, int32_t opacity) {
  ctx->opacity = scaleByLevel(opacity, ctx->level);
  PlotPixel(ctx, x, y);
}

// The pixels of a one-pixel line after its first: count steps of `major`
// bytes, each also a step of `minor` bytes when the remainder passes twice
// the long side. Exact for any length.
template <class Store>
void walkLine(uint8_t* p, ptrdiff_t major, ptrdiff_t minor, int64_t count, int64_t remainder,
              int64_t twoShort, int64_t twoLong, Store store) {
  store(p);
  for (int64_t i = 0; i < count; ++i) {
    remainder += twoShort;
    if (remainder >= twoLong) {
      remainder -= twoLong;
      p += minor;
    }
    p += major;
    store(p);
  }
}

// Bits after the point of the cross position of the dda loops; lines of up to
// DDA_MAX_LONG steps are drawn so.
constexpr int DDA_BITS = 42;
constexpr int64_t DDA_MAX_LONG = int64_t{1} << 20;
// Lines of up to this many steps start the dda loops from a position up to
// 4 / 2^42 too large and a step up to 2 / 2^42 too large: after n steps the
// excess (4 + 2 n) / 2^42 stays below 1 / (2 long).
constexpr int64_t DDA_QUICK_LONG = int64_t{1} << 18;

// The same pixels as walkLine, each step's cross offset read from a
// fixed-point position that grows by short / long a step, so that no step
// waits for the one before. Both the start and the step are rounded up:
// after n <= long steps the position is at most (n + 1) / 2^42 too large,
// less than the 1 / (2 long) by which the exact one, a multiple of
// 1 / (2 long), stays below the next whole pixel; so every offset is exact.
// Upright lines step a row (major bytes) and move across by whole pixels;
// flat ones step a pixel and move across by rows. Four steps a turn, each
// with a position of its own that grows by four steps, so that the four
// positions are four short sums and not one chain of adds (which would
// hold every pixel of a long line for the one before).
template <class Put>
void ddaSteps(uint8_t* p, ptrdiff_t major, int64_t count, uint64_t position, uint64_t step,
              Put put) {
  uint64_t a = position, b = position + step, c = position + 2 * step, e = position + 3 * step;
  const uint64_t four = 4 * step;
  int64_t j = 0;
  for (; j + 3 <= count; j += 4, p += 4 * major) {
    put(p, a);
    put(p + major, b);
    put(p + 2 * major, c);
    put(p + 3 * major, e);
    a += four;
    b += four;
    c += four;
    e += four;
  }
  for (; j <= count; ++j, p += major, a += step) put(p, a);
}
// Upright lines step a row and move across by whole pixels.
template <class Pixel>
void ddaUpright(uint8_t* p, ptrdiff_t major, ptrdiff_t across, int64_t count, uint64_t position,
                uint64_t step, Pixel v) {
  ddaSteps(p, major, count, position, step, [&](uint8_t* q, uint64_t at) {
    std::memcpy(q + static_cast<ptrdiff_t>(at >> DDA_BITS) * across, &v, sizeof(Pixel));
  });
}
template <class Pixel>
void ddaFlat(uint8_t* p, ptrdiff_t row, int64_t count, uint64_t position, uint64_t step, Pixel v) {
  ddaSteps(p, ptrdiff_t{sizeof(Pixel)}, count, position, step, [&](uint8_t* q, uint64_t at) {
    std::memcpy(q + static_cast<ptrdiff_t>(at >> DDA_BITS) * row, &v, sizeof(Pixel));
  });
}

// Steps of the line (0 at the start) whose cross offset k(i) lies in
// lo..hi, as a range first..last (empty when first > last). k(i) is
// (2 i s + l) div 2l for the long side l and the short side s (the
// Bresenham walk whose error 2 s - l steps across when it is not
// negative), so the first step with k(i) >= K is ceil((2 l K - l) / 2 s).
// Int is wide enough for 4 l (hi + 1).
template <class Int>
void stepsWithin(Int l, Int s, int64_t lo, int64_t hi, Int* first, Int* last) {
  lo = std::max<int64_t>(lo, 0);
  if (hi < lo) {
    *first = 1;
    *last = 0;
    return;
  }
  if (s == 0) {
    *first = lo == 0 ? 0 : 1;
    *last = lo == 0 ? l : 0;
    return;
  }
  auto firstAtLeast = [&](Int k) -> Int {
    if (k <= 0) return 0;
    return (2 * l * k - l + 2 * s - 1) / (2 * s);
  };
  *first = firstAtLeast(lo);
  *last = firstAtLeast(static_cast<Int>(std::min<int64_t>(hi, l)) + 1) - 1;
}

// The range of steps of the line inside the rectangle, and the cross
// offset and remainder at the first; false when none is inside.
template <class Int>
bool lineWithin(int64_t l, int64_t s, int64_t aLo, int64_t aHi, int64_t bLo, int64_t bHi,
                int64_t* first, int64_t* last, int64_t* k, int64_t* remainder) {
  Int lo = std::max<int64_t>(aLo, 0), hi = std::min<int64_t>(aHi, l);
  Int kFirst, kLast;
  stepsWithin<Int>(l, s, bLo, bHi, &kFirst, &kLast);
  lo = std::max(lo, kFirst);
  hi = std::min(hi, kLast);
  if (lo > hi) return false;
  *first = static_cast<int64_t>(lo);
  *last = static_cast<int64_t>(hi);
  if (l == 0) {
    *k = *remainder = 0;
    return true;
  }
  const Int numerator = 2 * lo * s + l;
  *k = static_cast<int64_t>(numerator / (2 * Int{l}));
  *remainder = static_cast<int64_t>(numerator % (2 * Int{l}));
  return true;
}

}  // namespace

void SetPlotColor(PlotContext* ctx, ArgbColor colour) {
  ctx->colour = ColorToPixel(colour, ctx->format, 0);
  ctx->cachedR = static_cast<int32_t>(R(colour));
  ctx->cachedG = static_cast<int32_t>(G(colour));
  ctx->cachedB = static_cast<int32_t>(B(colour));
}

void PlotPixel(PlotContext* ctx, int32_t x, int32_t y) {
  if (ctx->clip || ctx->clipMask) {
    int64_t cx = static_cast<int64_t>(x) - ctx->clipX, cy = static_cast<int64_t>(y) - ctx->clipY;
    if (cx < 0 || cy < 0 || cx >= ctx->clipWidth || cy >= ctx->clipHeight) return;
    if (ctx->clipMask && !MaskBit(ctx->clipMask + cy * ctx->clipMaskRowBytes, cx)) return;
  }
  int bpp = ctx->bytesPerPixel;
  if (bpp == 2 || bpp == 4) {
    uint8_t* d = ctx->pixels + Offset(x, y, ctx->rowLength, bpp);
    uint32_t value = ctx->texture
                         ? LoadRaw(ctx->texture + Offset(x, y, ctx->textureRowLength, bpp), bpp)
                         : ctx->colour;
    if (ctx->opacity >= 255 || ctx->targetAlpha) {
      StoreRaw(d, bpp, value);
    } else {
      if (ctx->texture) {
        uint32_t t = ToNative(value, ctx->format, bpp);
        ctx->cachedR = static_cast<int32_t>(R(t));
        ctx->cachedG = static_cast<int32_t>(G(t));
        ctx->cachedB = static_cast<int32_t>(B(t));
      }
      uint32_t dn = ToNative(LoadRaw(d, bpp), ctx->format, bpp);
      int32_t o = ctx->opacity;
      uint32_t out = Rgb(Blend(R(dn), ctx->cachedR, o), Blend(G(dn), ctx->cachedG, o),
                         Blend(B(dn), ctx->cachedB, o));
      StoreRaw(d, bpp, FromNative(out, ctx->format, bpp));
    }
  }
  if (ctx->targetMask) {
    uint8_t* row = ctx->targetMask + static_cast<ptrdiff_t>(y) * ctx->targetMaskRowBytes;
    bitmapint::MaskBitOp(row, x, ctx->maskMode);
  }
  if (ctx->targetAlpha)
    ctx->targetAlpha[ByteOffset(x, y, ctx->targetAlphaRowBytes)] =
        static_cast<uint8_t>(ctx->opacity);
}

void ShapeSpanKernel(PlotContext* ctx, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  if (x1 == x2 && y1 == y2) {
    ctx->opacity = ctx->level;  // the level itself, not scaled by the level again
    PlotPixel(ctx, x1, y1);
    return;
  }
  // The accumulator is 64-bit so that coordinates beyond 32,767 do not
  // overflow the 16.16 value; within that range it is the 32-bit arithmetic.
  int64_t dx = static_cast<int64_t>(x2) - x1, dy = static_cast<int64_t>(y2) - y1;
  if (std::llabs(dx) <= std::llabs(dy)) {
    if (y1 > y2) {
      std::swap(x1, x2);
      std::swap(y1, y2);
    }
    int64_t step = ((static_cast<int64_t>(x2) - x1) * 65536) / (static_cast<int64_t>(y2) - y1);
    int64_t fx = static_cast<int64_t>(x1) * 65536;
    for (int64_t y = y1; y <= y2; ++y, fx += step) {
      int32_t f = static_cast<int32_t>((fx >> 8) & 255);
      int32_t px = static_cast<int32_t>(fx >> 16);
      plotWith(ctx, px, static_cast<int32_t>(y), 255 - f);
      plotWith(ctx, px + 1, static_cast<int32_t>(y), f);
    }
  } else {
    if (x1 > x2) {
      std::swap(x1, x2);
      std::swap(y1, y2);
    }
    int64_t step = ((static_cast<int64_t>(y2) - y1) * 65536) / (static_cast<int64_t>(x2) - x1);
    int64_t fy = static_cast<int64_t>(y1) * 65536;
    for (int64_t x = x1; x <= x2; ++x, fy += step) {
      int32_t f = static_cast<int32_t>((fy >> 8) & 255);
      int32_t py = static_cast<int32_t>(fy >> 16);
      plotWith(ctx, static_cast<int32_t>(x), py, 255 - f);
      plotWith(ctx, static_cast<int32_t>(x), py + 1, f);
    }
  }
}

void ShapeOutlineKernel(const uint8_t* coverage, int32_t x0, int32_t y0, PlotContext* ctx,
                        int32_t width, int32_t height, int32_t rowBytes, int32_t solid) {
  for (int32_t j = 0; j < height; ++j) {
    const uint8_t* row = coverage + static_cast<ptrdiff_t>(j) * rowBytes;
    for (int32_t i = 0; i < width; ++i) {
      if (!row[i]) continue;
      if (solid)
        PlotPixel(ctx, x0 + i, y0 + j);
      else
        plotWith(ctx, x0 + i, y0 + j, row[i]);
    }
  }
}

bool CutLineWalk(int64_t x1, int64_t y1, int64_t x2, int64_t y2, int64_t left, int64_t top,
                 int64_t right, int64_t bottom, LineWalk* walk) {
  const bool steep = std::llabs(x2 - x1) < std::llabs(y2 - y1);
  if (steep ? y1 > y2 : x1 > x2) {
    std::swap(x1, x2);
    std::swap(y1, y2);
  }
  const int64_t dx = x2 - x1, dy = y2 - y1;
  const int64_t adx = dx < 0 ? -dx : dx, sx = dx < 0 ? -1 : 1;
  const int64_t ady = dy < 0 ? -dy : dy, sy = dy < 0 ? -1 : 1;
  const int64_t l = steep ? ady : adx, s = steep ? adx : ady;
  // Offsets from the start along each axis, in the walk's direction on
  // it, that stay inside.
  const int64_t xLo = sx > 0 ? left - x1 : x1 - right, xHi = sx > 0 ? right - x1 : x1 - left;
  const int64_t yLo = sy > 0 ? top - y1 : y1 - bottom, yHi = sy > 0 ? bottom - y1 : y1 - top;
  *walk = LineWalk{steep, x1, y1, sx, sy, l, s, 0, l, 0, l, s};
  const int64_t aLo = steep ? yLo : xLo, aHi = steep ? yHi : xHi;
  const int64_t bLo = steep ? xLo : yLo, bHi = steep ? xHi : yHi;
  // A line wholly inside (the usual one) needs none of it; 64 bits hold
  // the sums of all but lines of more than 2^29 pixels.
  if (aLo <= 0 && aHi >= l && bLo <= 0 && bHi >= s) return true;
  if (!(l < (int64_t{1} << 29) ? lineWithin<int64_t>(l, s, aLo, aHi, bLo, bHi, &walk->first,
                                                     &walk->last, &walk->k, &walk->remainder)
                               : lineWithin<__int128>(l, s, aLo, aHi, bLo, bHi, &walk->first,
                                                      &walk->last, &walk->k, &walk->remainder)))
    return false;
  walk->kLast = l ? static_cast<int64_t>((static_cast<__int128>(2) * walk->last * s + l) /
                                         (static_cast<__int128>(2) * l))
                  : 0;
  return true;
}

void ColourSpanBlitLine(const ColourSpanBlit* blit, int32_t x1, int32_t y1, int32_t x2,
                        int32_t y2) {
  if (blit->width <= 0 || blit->height <= 0) return;
  // The steps inside the blit's rectangle of the image.
  LineWalk w;
  if (!CutLineWalk(x1, y1, x2, y2, blit->sx, blit->sy, int64_t{blit->sx} + blit->width - 1,
                   int64_t{blit->sy} + blit->height - 1, &w))
    return;
  ColourSpanBlitWalk(blit, w);
}

void ColourSpanBlitWalk(const ColourSpanBlit* blit, const LineWalk& w) {
  if (blit->width <= 0 || blit->height <= 0) return;
  const bool flat = !w.steep;
  const int64_t l = w.l, s = w.s, first = w.first, last = w.last, k = w.k;
  const int64_t remainder = w.remainder;
  const int64_t i = first;
  const int64_t x = w.x + w.stepX * (flat ? i : k), y = w.y + w.stepY * (flat ? k : i);
  const BitmapLock& d = blit->lock;
  const int32_t bpp = d.bytesPerPixel;
  uint8_t* p = d.address + Offset(static_cast<int32_t>(x - blit->sx + blit->dx),
                                  static_cast<int32_t>(y - blit->sy + blit->dy), d.rowLength, bpp);
  const ptrdiff_t row = static_cast<ptrdiff_t>(d.rowLength) * bpp * w.stepY;
  const ptrdiff_t column = static_cast<ptrdiff_t>(bpp) * w.stepX;
  const int64_t count = last - first;
  const uint32_t v = blit->pixel;
  if (flat && s == 0 && bpp == 4) {
    kernels::FillRow32(reinterpret_cast<uint32_t*>(p), static_cast<int32_t>(count + 1), v);
    return;
  }
  const ptrdiff_t major = flat ? column : row, minor = flat ? row : column;
  if (l == 0) {
    if (bpp == 4) Store32(p, v);
    if (bpp == 2) Store16(p, v);
    return;
  }
  if (l <= DDA_MAX_LONG) {
    // Rounded up, as the dda loops need; remainder < 2 l and s <= l keep both
    // products within 64 bits.
    uint64_t position, step;
    if (remainder == l && l <= DDA_QUICK_LONG) {
      // The start is half a pixel exactly; the step comes from one double
      // division, a few units too large, which lines this short can
      // afford; an integer division would cost as much as a short line's
      // pixels.
      const double unit = static_cast<double>(uint64_t{1} << DDA_BITS) / static_cast<double>(l);
      position = uint64_t{1} << (DDA_BITS - 1);
      step = static_cast<uint64_t>(unit * static_cast<double>(s)) + 2;
    } else {
      position = ((static_cast<uint64_t>(remainder) << DDA_BITS) + 2 * l - 1) /
                 static_cast<uint64_t>(2 * l);
      step = ((static_cast<uint64_t>(s) << DDA_BITS) + l - 1) / static_cast<uint64_t>(l);
    }
    if (bpp == 4 && flat)
      ddaFlat(p, row, count, position, step, v);
    else if (bpp == 4)
      ddaUpright(p, row, column, count, position, step, v);
    else if (bpp == 2 && flat)
      ddaFlat(p, row, count, position, step, static_cast<uint16_t>(v));
    else if (bpp == 2)
      ddaUpright(p, row, column, count, position, step, static_cast<uint16_t>(v));
    return;
  }
  const int64_t twoShort = 2 * s, twoL = 2 * l;
  if (bpp == 4)
    walkLine(p, major, minor, count, remainder, twoShort, twoL, [v](uint8_t* q) { Store32(q, v); });
  else if (bpp == 2)
    walkLine(p, major, minor, count, remainder, twoShort, twoL, [v](uint8_t* q) { Store16(q, v); });
}
