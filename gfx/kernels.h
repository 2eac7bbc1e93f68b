// Fast-path tables of the pixel engine. Each operation with fast kernels
// keeps one table of rows {format, bytes per pixel, required flags, kernel};
// the first row that matches a request wins and the last row, the general
// kernel, matches everything. With fast paths switched off only the last
// row is consulted, so tests can compare every fast kernel with the general
// one in the same program.
#pragma once

#include <emmintrin.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "gfx/gfx.h"
#include "gfx/pixel_private.h"

namespace kernels {

constexpr uint32_t ANY_FORMAT = 0xFFFFFFFFu;

template <class Fn>
struct FastPathRow {
  uint32_t format;        // ANY_FORMAT or one code
  int32_t bytesPerPixel;  // 0 for any
  uint32_t flags;         // all of these must be present in the request
  Fn fn;
};

template <class Fn, size_t N>
Fn PickKernel(const FastPathRow<Fn> (&table)[N], uint32_t format, int32_t bytesPerPixel,
              uint32_t flags) {
  static_assert(N >= 1, "a table ends with its general kernel");
  size_t i = PixelFastPathsEnabled() ? 0 : N - 1;
  for (; i + 1 < N; ++i) {
    const FastPathRow<Fn>& r = table[i];
    if ((r.format == ANY_FORMAT || r.format == format) &&
        (r.bytesPerPixel == 0 || r.bytesPerPixel == bytesPerPixel) && (r.flags & ~flags) == 0)
      return r.fn;
  }
  return table[N - 1].fn;
}

// True when the processor runs AVX2 code (checked once).
bool CpuHasAvx2();

// Fast kernels (gfx/fastpath.cpp). Same contracts as the general kernels
// they stand in for; the table rows say which formats they accept.
void SpanBlendArgb32(const SpanDescriptor* span);
// Sets n 32-bit pixels from d to v, n >= 8: the routine for the processor,
// chosen at the first call.
using FillRow32Routine = void (*)(uint32_t* d, int32_t n, uint32_t v);
extern std::atomic<FillRow32Routine> fillRow32Wide;
// Sets n < 8 32-bit pixels from d to v (none when n <= 0) by stores from
// both ends that may overlap (three single pixels, the middle one n / 2,
// below 4).
inline void FillRow32Short(uint32_t* d, int32_t n, uint32_t v) {
  if (n >= 4) {
    const __m128i v4 = _mm_set1_epi32(static_cast<int>(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v4);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 4), v4);
  } else if (n > 0) {
    d[0] = v;
    d[n - 1] = v;
    d[n / 2] = v;
  }
}
// Sets n 32-bit pixels from d to v (none when n <= 0). Runs shorter than 8,
// most of a shape's edge runs, are filled here, without a call.
inline void FillRow32(uint32_t* d, int32_t n, uint32_t v) {
  if (n >= 8) return fillRow32Wide.load(std::memory_order_relaxed)(d, n, v);
  FillRow32Short(d, n, v);
}
// Sets the width x height rectangle of 32-bit pixels from d (rows
// rowPixels apart) to v, both sizes >= 1: the routine for the processor,
// chosen at the first call.
using FillRect32Routine = void (*)(uint32_t* d, ptrdiff_t rowPixels, int32_t width, int32_t height,
                                   uint32_t v);
extern std::atomic<FillRect32Routine> fillRect32;
// n ARGB32 pixels from d, each blended with the colour's pixel raw at its
// coverage a[i]: what BlendColourSpansArgb32 draws of spans of one pixel
// each at opacity 255.
void BlendColourCoverageArgb32(uint32_t* d, const uint8_t* a, int32_t n, uint32_t raw);
// BlendColourSpans for ARGB32 rows; the second gives the routine for the
// processor, for callers that draw many rows.
void BlendColourSpansArgb32(uint32_t* row, int32_t from, int32_t to, const CoverageSpan* spans,
                            int32_t count, uint32_t raw, int32_t opacity);
using ColourSpansArgb32Row = void (*)(uint32_t* row, int32_t from, int32_t to,
                                      const CoverageSpan* spans, int32_t count, uint32_t raw,
                                      int32_t opacity);
ColourSpansArgb32Row ColourSpansArgb32Routine();
void CopyPixelsRows(const uint8_t* src, int32_t sx, int32_t sy, uint8_t* dst, int32_t dx,
                    int32_t dy, int32_t width, int32_t height, int32_t srcRowLength,
                    int32_t dstRowLength, int32_t bytesPerPixel);
void CopyPixelsMasked32(const uint8_t* src, uint8_t* dst, const uint8_t* mask, int32_t sx,
                        int32_t sy, int32_t dx, int32_t dy, int32_t width, int32_t height,
                        int32_t srcRowLength, int32_t maskRowBytes, int32_t dstRowLength,
                        int32_t bytesPerPixel);
void CopyPixelsMaskedOver32(const uint8_t* src, const uint8_t* background, uint8_t* dst,
                            const uint8_t* mask, int32_t sx, int32_t sy, int32_t bx, int32_t by,
                            int32_t dx, int32_t dy, int32_t width, int32_t height,
                            int32_t srcRowLength, int32_t backgroundRowLength, int32_t maskRowBytes,
                            int32_t dstRowLength, int32_t bytesPerPixel);
void CopyPixelsMaskedOverChanged32(const uint8_t* src, const uint8_t* background, uint8_t* dst,
                                   const uint8_t* mask, uint8_t* previous, int32_t sx, int32_t sy,
                                   int32_t bx, int32_t by, int32_t dx, int32_t dy, int32_t width,
                                   int32_t height, int32_t srcRowLength,
                                   int32_t backgroundRowLength, int32_t maskRowBytes,
                                   int32_t previousRowBytes, int32_t dstRowLength,
                                   int32_t bytesPerPixel);

// Pixel part of nearest and smooth scaling (smooth positions from the
// tables the caller filled).
struct ScalePixelsJob {
  const ScaleRequest* req;
  // Nearest: the source index of each destination column and row when
  // given, else the proportional walk.
  const int32_t* columns = nullptr;
  const int32_t* rows = nullptr;
};
void ScaleNearestPixelsGeneral(const ScalePixelsJob* job);
void ScaleNearestPixels32(const ScalePixelsJob* job);
void ScaleSmoothPixelsGeneral(const ScalePixelsJob* job);
void ScaleSmoothPixelsArgb32(const ScalePixelsJob* job);

// The source indices of destination indices 0, 1, 2, ... for nearest
// scaling: i x source size / destination size rounded down, exactly, with
// one addition a step. An enlargement by a whole factor k thus repeats
// every source pixel exactly k times from the first, so that what lies at
// x in the source lies at k x in the destination (a rounded fixed-point
// step drifts a pixel early at such boundaries).
class NearestWalk {
 public:
  NearestWalk(int32_t sourceSize, int32_t destSize)
      : whole_(sourceSize / destSize), part_(sourceSize % destSize), dest_(destSize) {}
  int32_t At() const { return at_; }
  void Next() {
    at_ += whole_;
    rest_ += part_;
    if (rest_ >= dest_) {
      rest_ -= dest_;
      ++at_;
    }
  }

 private:
  int32_t at_ = 0;
  int32_t rest_ = 0;  // i x source size mod destination size
  int32_t whole_;
  int32_t part_;
  int32_t dest_;
};
// The source index of each destination index in turn: from a table of
// them when one is given, else the proportional walk.
class NearestIndex {
 public:
  NearestIndex(int32_t sourceSize, int32_t destSize, const int32_t* table)
      : walk_(sourceSize, destSize), table_(table) {}
  int32_t At() const { return table_ ? table_[index_] : walk_.At(); }
  void Next() {
    ++index_;
    if (!table_) walk_.Next();
  }

 private:
  NearestWalk walk_;
  const int32_t* table_;
  int32_t index_ = 0;
};
// Source x of destination column i, 16.16 smooth positions.
int64_t SmoothPosition(int64_t i, int32_t sourceSize, int32_t destSize);

}  // namespace kernels
