// Scaling of a pixel buffer with its optional mask and alpha channel:
// nearest neighbour at exact positions, or bilinear from 16.16 positions.
// Invariant: every source index lies in the source, and every 16.16
// position product is 64-bit, so sources of 32,768 pixels and more (where
// i * step passes 2^31) still sample the right column.
#include <algorithm>
#include <cstring>

#include "gfx/gfx.h"
#include "gfx/kernels.h"
#include "gfx/pixel_ops.h"
#include "gfx/pixel_private.h"

using namespace pixel;

namespace kernels {

// Maps destination index i to a 16.16 source position so the first destination pixel samples
// source 0 and the last samples source size - 1. Example: source 5, destination 3 gives step 4 *
// 65536 / 2 = 131072, so i = 2 lands at 4.0. The clamp keeps the whole part below the source size
// when i reaches destSize, as the position tables do: i = 3 would give 6.0 and becomes 327679
// (4.99998). A destination of one pixel or fewer samples only position 0.
int64_t SmoothPosition(int64_t i, int32_t sourceSize, int32_t destSize) {
  if (destSize <= 1) return 0;
  int64_t step = (static_cast<int64_t>(sourceSize) - 1) * 65536 / (destSize - 1);
  return std::min(i * step, static_cast<int64_t>(sourceSize) * 65536 - 1);
}

// Copies whole pixels of any byte size with LoadRaw and StoreRaw. The column walker is rebuilt for
// every row so that each row starts again at its first column, while the row walker advances once
// per destination row.
void ScaleNearestPixelsGeneral(const ScalePixelsJob* job) {
  const ScaleRequest* q = job->req;
  int bpp = q->bytesPerPixel;
  NearestIndex row(q->sourceHeight, q->destHeight, job->rows);
  for (int32_t j = 0; j < q->destHeight; ++j, row.Next()) {
    const uint8_t* s = q->source + Offset(0, row.At(), q->sourceRowLength, bpp);
    uint8_t* d = q->dest + Offset(0, j, q->destRowLength, bpp);
    NearestIndex column(q->sourceWidth, q->destWidth, job->columns);
    for (int32_t i = 0; i < q->destWidth; ++i, column.Next())
      StoreRaw(d + static_cast<ptrdiff_t>(i) * bpp, bpp,
               LoadRaw(s + static_cast<ptrdiff_t>(column.At()) * bpp, bpp));
  }
}

void ScaleSmoothPixelsGeneral(const ScalePixelsJob* job) {
  const ScaleRequest* q = job->req;
  int bpp = q->bytesPerPixel;
  uint32_t fmt = q->format;
  // Each destination pixel blends the four source pixels around its 16.16 position. The fraction
  // weights the right neighbour (fx) and the lower neighbour (fy).
  for (int32_t j = 0; j < q->destHeight; ++j) {
    int64_t y = SmoothPosition(j, q->sourceHeight, q->destHeight);
    int32_t fy = static_cast<int32_t>(y & 0xFFFF), r = static_cast<int32_t>(y >> 16);
    // On the last source row there is no row below, so the same row is used twice and the edge
    // does not read past the source.
    int32_t r1 = r + 1 < q->sourceHeight ? r + 1 : r;
    uint8_t* d = q->dest + Offset(0, j, q->destRowLength, bpp);
    for (int32_t i = 0; i < q->destWidth; ++i) {
      int64_t x = SmoothPosition(i, q->sourceWidth, q->destWidth);
      int32_t fx = static_cast<int32_t>(x & 0xFFFF), c = static_cast<int32_t>(x >> 16);
      int32_t c1 = c + 1 < q->sourceWidth ? c + 1 : c;
      uint8_t p00[4] = {0, 0, 0, 0}, p01[4] = {0, 0, 0, 0}, p10[4] = {0, 0, 0, 0},
              p11[4] = {0, 0, 0, 0};
      ReadPixelRGBA(q->source + Offset(c, r, q->sourceRowLength, bpp), fmt, p00);
      ReadPixelRGBA(q->source + Offset(c1, r, q->sourceRowLength, bpp), fmt, p01);
      ReadPixelRGBA(q->source + Offset(c, r1, q->sourceRowLength, bpp), fmt, p10);
      ReadPixelRGBA(q->source + Offset(c1, r1, q->sourceRowLength, bpp), fmt, p11);
      uint8_t out[4];
      for (int k = 0; k < 4; ++k) {
        // Example: p00 = 100, p01 = 200 and fx = 32768 (one half) give 100 + (100 * 32768 >> 16) =
        // 150. The & 255 keeps the result within a byte.
        int32_t top = (p00[k] + (((p01[k] - p00[k]) * fx) >> 16)) & 255;
        int32_t bottom = (p10[k] + (((p11[k] - p10[k]) * fx) >> 16)) & 255;
        out[k] = static_cast<uint8_t>((top + (((bottom - top) * fy) >> 16)) & 255);
      }
      WritePixelRGBA(d + static_cast<ptrdiff_t>(i) * bpp, fmt, out);
    }
  }
}

}  // namespace kernels

namespace {

using ScaleFn = void (*)(const kernels::ScalePixelsJob*);

// The first row handles 4-byte pixels of any format. The general row covers the other pixel sizes.
const kernels::FastPathRow<ScaleFn> kNearestTable[] = {
    {kernels::ANY_FORMAT, 4, 0, kernels::ScaleNearestPixels32},
    {kernels::ANY_FORMAT, 0, 0, kernels::ScaleNearestPixelsGeneral},
};
// Only 4-byte ARGB32 pixels have a dedicated bilinear kernel. Every other format goes through
// ScaleSmoothPixelsGeneral.
const kernels::FastPathRow<ScaleFn> kSmoothTable[] = {
    {PIXFMT_ARGB32, 4, 0, kernels::ScaleSmoothPixelsArgb32},
    {kernels::ANY_FORMAT, 0, 0, kernels::ScaleSmoothPixelsGeneral},
};

// Any zero or negative width or height means there is nothing to scale, and the callers return
// without writing.
bool sizesUsable(const ScaleRequest* q) {
  return q->sourceWidth > 0 && q->sourceHeight > 0 && q->destWidth > 0 && q->destHeight > 0;
}

// Applies the same bilinear blend as the pixels to the 8-bit alpha plane. sourceAlpha already
// points at the rectangle's first byte, so c counts from the rectangle's left edge.
void smoothAlpha(const ScaleRequest* q) {
  for (int32_t j = 0; j < q->destHeight; ++j) {
    int64_t y = kernels::SmoothPosition(j, q->sourceHeight, q->destHeight);
    int32_t fy = static_cast<int32_t>(y & 0xFFFF), r = static_cast<int32_t>(y >> 16);
    int32_t r1 = r + 1 < q->sourceHeight ? r + 1 : r;
    const uint8_t* s0 = q->sourceAlpha + ByteOffset(0, r, q->sourceAlphaRowBytes);
    const uint8_t* s1 = q->sourceAlpha + ByteOffset(0, r1, q->sourceAlphaRowBytes);
    uint8_t* d = q->destAlpha + ByteOffset(0, j, q->destAlphaRowBytes);
    for (int32_t i = 0; i < q->destWidth; ++i) {
      int64_t x = kernels::SmoothPosition(i, q->sourceWidth, q->destWidth);
      int32_t fx = static_cast<int32_t>(x & 0xFFFF), c = static_cast<int32_t>(x >> 16);
      int32_t c1 = c + 1 < q->sourceWidth ? c + 1 : c;
      int32_t top = (s0[c] + (((s0[c1] - s0[c]) * fx) >> 16)) & 255;
      int32_t bottom = (s1[c] + (((s1[c1] - s1[c]) * fx) >> 16)) & 255;
      d[i] = static_cast<uint8_t>((top + (((bottom - top) * fy) >> 16)) & 255);
    }
  }
}

// Mask bits are not blended. Each destination bit takes the source bit at the whole part of its
// smooth position, the same top-left neighbour the pixel blend starts from.
void smoothMask(const ScaleRequest* q) {
  for (int32_t j = 0; j < q->destHeight; ++j) {
    int32_t r =
        static_cast<int32_t>(kernels::SmoothPosition(j, q->sourceHeight, q->destHeight) >> 16);
    const uint8_t* s = q->sourceMask + static_cast<ptrdiff_t>(r) * q->sourceMaskRowBytes;
    uint8_t* d = q->destMask + static_cast<ptrdiff_t>(j) * q->destMaskRowBytes;
    for (int32_t i = 0; i < q->destWidth; ++i) {
      int64_t c = kernels::SmoothPosition(i, q->sourceWidth, q->destWidth) >> 16;
      // The mask row pointer starts at the rectangle's row, not its column, so the rectangle's x
      // is added as a bit offset.
      PutMaskBit(d, i, MaskBit(s, c + q->sourceMaskBitX));
    }
  }
}

}  // namespace

namespace {

// Nearest-neighbour copy of the one-bit mask. It does nothing unless both mask planes exist and
// all sizes are positive.
void scaleMask(const ScaleRequest* q, const int32_t* columns, const int32_t* rows) {
  if (!q->sourceMask || !q->destMask || !sizesUsable(q)) return;
  kernels::NearestIndex row(q->sourceHeight, q->destHeight, rows);
  for (int32_t j = 0; j < q->destHeight; ++j, row.Next()) {
    const uint8_t* s = q->sourceMask + static_cast<ptrdiff_t>(row.At()) * q->sourceMaskRowBytes;
    uint8_t* d = q->destMask + static_cast<ptrdiff_t>(j) * q->destMaskRowBytes;
    kernels::NearestIndex column(q->sourceWidth, q->destWidth, columns);
    for (int32_t i = 0; i < q->destWidth; ++i, column.Next())
      PutMaskBit(d, i, MaskBit(s, static_cast<int64_t>(column.At()) + q->sourceMaskBitX));
  }
}

// Nearest-neighbour byte copy of the alpha plane, walked the same way as the pixels.
void scaleAlpha(const ScaleRequest* q, const int32_t* columns, const int32_t* rows) {
  if (!q->sourceAlpha || !q->destAlpha || !sizesUsable(q)) return;
  kernels::NearestIndex row(q->sourceHeight, q->destHeight, rows);
  for (int32_t j = 0; j < q->destHeight; ++j, row.Next()) {
    const uint8_t* s = q->sourceAlpha + ByteOffset(0, row.At(), q->sourceAlphaRowBytes);
    uint8_t* d = q->destAlpha + ByteOffset(0, j, q->destAlphaRowBytes);
    kernels::NearestIndex column(q->sourceWidth, q->destWidth, columns);
    for (int32_t i = 0; i < q->destWidth; ++i, column.Next()) d[i] = s[column.At()];
  }
}

// Nearest scaling of pixels, mask and alpha channel, by the given indexes
// or the proportional walk.
// or the proportional walk: without source pixels the mask alone, with
// pixels of another size than 2 or 4 bytes nothing.
void scaleNearest(const ScaleRequest* q, const int32_t* columns, const int32_t* rows) {
  if (!sizesUsable(q)) return;
  if (!q->source) {
    scaleMask(q, columns, rows);
    return;
  }
  const int bpp = q->bytesPerPixel;
  // Pixel sizes other than 2 or 4 bytes are left unscaled, and their mask and alpha are left
  // unscaled too.
  if (bpp != 2 && bpp != 4) return;
  kernels::ScalePixelsJob job{q, columns, rows};
  kernels::PickKernel(kNearestTable, q->format, bpp, 0)(&job);
  // Mask and alpha follow the same columns and rows as the pixels, so the three planes stay
  // aligned.
  scaleMask(q, columns, rows);
  scaleAlpha(q, columns, rows);
}

}  // namespace

void ScaleMaskNearest(const ScaleRequest* q) { scaleMask(q, nullptr, nullptr); }

void ScaleAlphaNearest(const ScaleRequest* q) { scaleAlpha(q, nullptr, nullptr); }

// Sampling follows the given source indexes, which are always nearest; q->smooth is not consulted.
void ScaleBitmapMapped(const ScaleRequest* q, const int32_t* columns, const int32_t* rows) {
  scaleNearest(q, columns, rows);
}

// Despite its name, this follows q->smooth. Without smoothing it takes the nearest path. With
// smoothing it blends the pixels and alpha, while the mask uses nearest bits at the smooth
// positions.
void ScaleBitmapNearest(const ScaleRequest* q) {
  if (!sizesUsable(q)) return;
  if (!q->smooth) {
    scaleNearest(q, nullptr, nullptr);
    return;
  }
  // Without source pixels only the mask is scaled, at smooth positions.
  if (!q->source) {
    smoothMask(q);
    return;
  }
  int bpp = q->bytesPerPixel;
  if (bpp != 2 && bpp != 4) return;
  // Fills destWidth + 1 entries, indexes 0 through destWidth. The tables sized by
  // EnsureScaleTables hold needed + 1 entries, and SmoothPosition clamps the extra last one inside
  // the source.
  if (q->xTable)
    for (int32_t i = 0; i <= q->destWidth; ++i)
      q->xTable[i] = kernels::SmoothPosition(i, q->sourceWidth, q->destWidth);
  if (q->yTable)
    for (int32_t j = 0; j <= q->destHeight; ++j)
      q->yTable[j] = kernels::SmoothPosition(j, q->sourceHeight, q->destHeight);
  kernels::ScalePixelsJob job{q, nullptr, nullptr};
  kernels::PickKernel(kSmoothTable, q->format, bpp, 0)(&job);
  if (q->sourceAlpha && q->destAlpha) smoothAlpha(q);
  if (q->sourceMask && q->destMask) smoothMask(q);
}
