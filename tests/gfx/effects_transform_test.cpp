// Tests of the bitmap transforms and image-kernel wrappers on real bitmap
// handles: right-angle rotations and mirrors, scaling against the scaling
// kernel itself, gamma tables, and allocation failures on every path that
// makes new handles (each must give its error and leak nothing).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gfx/gfx.h"
#include "gfx/pixel_private.h"
#include "gfx/bitmap_private.h"
#include "gfx/context_private.h"
#include "gfx/effects_private.h"
#include "platform/linux/platform.h"
#include "platform/linux/system_private.h"

namespace {

// Owns the up to three handles a test makes. The destructor calls every free function whether or
// not the field was filled, so an unused field is passed as nullptr. Copying is deleted so no two
// Handles free the same handle.
struct Handles {
  BitmapHandle* bitmap = nullptr;
  BitmapHandle* mask = nullptr;
  BitmapHandle* alpha = nullptr;
  Handles() = default;
  Handles(const Handles&) = delete;
  ~Handles() {
    FreeBitmap(bitmap);
    FreeBitMask(mask);
    FreeAlphaChannel(alpha);
  }
};

// A w x h bitmap with a distinct colour per pixel, a mask of every third
// pixel and an alpha ramp.
void makeSource(Handles* h, int w, int h_) {
  h->bitmap = AllocBitmap(w, h_, 0, nullptr);
  h->mask = AllocBitMask(h->bitmap, w, h_, 1, nullptr, 0);
  h->alpha = AllocAlphaChannel(w, h_, 1, nullptr, 0);
  ASSERT_TRUE(h->bitmap && h->mask && h->alpha);
  for (int y = 0; y < h_; ++y)
    for (int x = 0; x < w; ++x) {
      // Red is x*20 and green is y*30, so pixel (2,1) is 0x281E07. Colours stay distinct while
      // x*20 and y*30 fit a byte, which holds for every size used here (up to 9x9).
      WriteBitmapPixel(h->bitmap, x, y, 0x010000u * (x * 20) + 0x100u * (y * 30) + 7, 0);
      // Mask bits are cleared where (x+y)%3 is 0, such as (0,0), (1,2) and (2,1). They are read
      // back through bit(), which passes the same final argument 1.
      WriteBitmapPixel(h->mask, x, y, (x + y) % 3 == 0 ? 0 : 1, 1);
    }
  BitmapLock l;
  // Rows are indexed by rowLength rather than w, so padded rows are handled. The alpha at (3,2) is
  // 3*16+2 = 50.
  ASSERT_NE(LockBitmap(h->alpha, 0, &l), 0u);
  for (int y = 0; y < h_; ++y)
    for (int x = 0; x < w; ++x) l.address[y * l.rowLength + x] = static_cast<uint8_t>(x * 16 + y);
  UnlockBitmap(&l);
}

uint32_t px(BitmapHandle* b, int x, int y) { return ReadBitmapPixel(b, x, y, 0); }
uint32_t bit(BitmapHandle* m, int x, int y) { return ReadBitmapPixel(m, x, y, 1); }
// Uses EXPECT rather than ASSERT because gtest's fatal assertions only compile in functions
// returning void. The lock is taken and released for every single read.
uint8_t alphaAt(BitmapHandle* a, int x, int y) {
  BitmapLock l;
  EXPECT_NE(LockBitmap(a, 1, &l), 0u);
  uint8_t v = l.address[y * l.rowLength + x];
  UnlockBitmap(&l);
  return v;
}

TEST(EffectsTransform, RightAnglesRotateAndMirror) {
  const int w = 5, h = 3;
  Handles src;
  makeSource(&src, w, h);
  InitRightAngleTransforms();
  // Each case gives the expected output width and height. Quarter turns swap them (5x3 becomes
  // 3x5), and half or full turns keep them.
  struct Case {
    double angle;
    int ow, oh;
  } cases[] = {{90, h, w},  {-270, h, w}, {270, h, w}, {-90, h, w},
               {180, w, h}, {-180, w, h}, {360, w, h}};
  for (const auto& c : cases) {
    double m[4];
    BuildRotateScaleMatrix(m, 0, 0, w, h, 1.0, 1.0, c.angle);
    Handles out;
    int32_t ow = 0, oh = 0;
    ASSERT_EQ(RotateScaleBitmap(src.bitmap, src.mask, src.alpha, 0, 0, w, h, m, 0, 0, &out.bitmap,
                                &out.mask, &out.alpha, &ow, &oh),
              0)
        << c.angle;
    EXPECT_EQ(ow, c.ow) << c.angle;
    EXPECT_EQ(oh, c.oh) << c.angle;
    for (int j = 0; j < oh; ++j)
      for (int i = 0; i < ow; ++i) {
        int sx, sy;
        // These give the source pixel each output pixel must come from. For 90 degrees with w=5,
        // h=3, output (0,0) reads source (4,0) and output (2,4) reads source (0,2).
        if (c.angle == 90 || c.angle == -270)
          sx = w - 1 - j, sy = i;
        else if (c.angle == 270 || c.angle == -90)
          sx = j, sy = h - 1 - i;
        else if (c.angle == 360)
          sx = i, sy = j;
        else
          sx = w - 1 - i, sy = h - 1 - j;  // 180: a mirror both ways
        // Pixels, mask bits and alpha must all follow the same mapping, so the three planes are
        // turned together.
        ASSERT_EQ(px(out.bitmap, i, j), px(src.bitmap, sx, sy))
            << c.angle << " at " << i << "," << j;
        ASSERT_EQ(bit(out.mask, i, j), bit(src.mask, sx, sy)) << c.angle;
        ASSERT_EQ(alphaAt(out.alpha, i, j), alphaAt(src.alpha, sx, sy)) << c.angle;
      }
  }
  // 90 degrees of the matrix maps a point on the right to the top: the
  // general kernel, given the same turn with a hair of scaling, agrees.
  double m[4];
  // The expected size is still h by w, and output (0,0) must hold source (4,0), the same as in the
  // exact 90-degree case.
  BuildRotateScaleMatrix(m, 0, 0, w, h, 1.0000001, 1.0000001, 90);
  Handles out;
  int32_t ow, oh;
  ASSERT_EQ(RotateScaleBitmap(src.bitmap, nullptr, nullptr, 0, 0, w, h, m, 0, 0, &out.bitmap,
                              nullptr, nullptr, &ow, &oh),
            0);
  EXPECT_EQ(ow, h);
  EXPECT_EQ(oh, w);
  EXPECT_EQ(px(out.bitmap, 0, 0), px(src.bitmap, w - 1, 0));

  // A singular matrix is refused and makes nothing.
  const double flat[4] = {1, 2, 2, 4};
  Handles none;
  // The determinant is 1*4 - 2*2 = 0. The call must give ERR_WRONGUSAGE and leave the output
  // pointers at nullptr.
  EXPECT_EQ(RotateScaleBitmap(src.bitmap, src.mask, nullptr, 0, 0, w, h, flat, 1, 0, &none.bitmap,
                              &none.mask, nullptr, &ow, &oh),
            ERR_WRONGUSAGE);
  EXPECT_EQ(none.bitmap, nullptr);
}

TEST(EffectsTransform, ScalingMatchesTheScalingKernel) {
  Handles src;
  makeSource(&src, 7, 5);
  Handles none;
  // A destination width of 0 is not an error, but it creates neither a bitmap nor a mask.
  EXPECT_EQ(TransformBitmap(src.bitmap, src.mask, src.alpha, 0, 0, nullptr, 7, 5, 0, 10, 0,
                            &none.bitmap, &none.mask, &none.alpha),
            0);
  EXPECT_EQ(none.bitmap, nullptr);
  EXPECT_EQ(none.mask, nullptr);
  for (int smooth = 0; smooth < 2; ++smooth) {
    Handles out;
    // Scales the 5x3 rectangle at (1,1) up to 11x8, once with smooth 0 and once with smooth 1. The
    // same settings are then given to the kernel directly.
    ASSERT_EQ(TransformBitmap(src.bitmap, src.mask, src.alpha, 1, 1, nullptr, 5, 3, 11, 8, smooth,
                              &out.bitmap, &out.mask, &out.alpha),
              0);
    // The reference: the kernel on the same locked rectangle.
    BitmapLock sl, sa, sm;
    ASSERT_NE(LockBitmap(src.bitmap, 1, &sl), 0u);
    ASSERT_NE(LockBitmap(src.alpha, 1, &sa), 0u);
    ASSERT_NE(LockBitmap(src.mask, 1, &sm), 0u);
    std::vector<uint32_t> ref(11 * 8);
    std::vector<uint8_t> refAlpha(11 * 8), refMask(2 * 8, 0);
    // The two tables are one entry longer than the destination width (11) and height (8).
    std::vector<int64_t> xt(12), yt(9);
    // The pixel start is (rowLength+1)*4 bytes in, which is row 1, column 1 at four bytes per
    // pixel. Alpha is one byte per pixel, so it starts at rowLength+1. The mask pointer moves down
    // one row only, because column 1 lies inside that row's first byte.
    ScaleRequest q{sl.address + (sl.rowLength + 1) * 4,
                   reinterpret_cast<uint8_t*>(ref.data()),
                   sm.address + sm.rowLength,
                   refMask.data(),
                   sa.address + sa.rowLength + 1,
                   refAlpha.data(),
                   1,
                   5,
                   3,
                   11,
                   8,
                   sl.rowLength,
                   11,
                   sm.rowLength,
                   2,
                   sa.rowLength,
                   11,
                   smooth,
                   sl.pixelFormat,
                   4,
                   xt.data(),
                   yt.data()};
    ScaleBitmapNearest(&q);
    UnlockBitmap(&sl);
    UnlockBitmap(&sa);
    UnlockBitmap(&sm);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 11; ++x) {
        // Only the low 24 bits are compared, since px() is matched against the colour part of the
        // reference word.
        ASSERT_EQ(px(out.bitmap, x, y), ref[y * 11 + x] & 0xFFFFFF)
            << smooth << " " << x << "," << y;
        ASSERT_EQ(alphaAt(out.alpha, x, y), refAlpha[y * 11 + x]);
        // The reference mask packs 11 pixels into 2 bytes per row, highest bit first. For example,
        // x=9 is bit 6 of byte 1.
        ASSERT_EQ(bit(out.mask, x, y),
                  static_cast<uint32_t>((refMask[y * 2 + x / 8] >> (7 - x % 8)) & 1));
      }
  }
  // Into an existing destination: pixels only.
  BitmapHandle* dest = AllocBitmap(4, 4, 0, nullptr);
  // With no output pointers, the 2x2 corner is drawn into dest at 4x4 with smooth 0. Each source
  // pixel covers a 2x2 block, so dest (3,3) takes source (1,1).
  ASSERT_EQ(TransformBitmap(src.bitmap, nullptr, nullptr, 0, 0, dest, 2, 2, 4, 4, 0, nullptr,
                            nullptr, nullptr),
            0);
  EXPECT_EQ(px(dest, 3, 3), px(src.bitmap, 1, 1));
  FreeBitmap(dest);
}

TEST(EffectsTransform, GammaTablesAndWrappers) {
  uint8_t t[256];
  BuildGammaTable(t, 1.0);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(t[i], i);
  // A gamma of 0 maps every entry to 0.
  BuildGammaTable(t, 0.0);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(t[i], 0);
  BuildGammaTable(t, 2.0);
  EXPECT_EQ(t[64], 128);  // 255 * sqrt(64 / 255) = 127.75
  Handles src;
  makeSource(&src, 6, 4);
  uint32_t before = px(src.bitmap, 3, 2);
  EXPECT_EQ(GammaBitmap(src.bitmap, 6, 4, 1.0, 1.0, 1.0), 0);
  EXPECT_EQ(px(src.bitmap, 3, 2), before);
  // A green gamma of 0 clears green and leaves red and blue. Pixel (3,2) is 0x3C3C07 and becomes
  // 0x3C0007.
  EXPECT_EQ(GammaBitmap(src.bitmap, 6, 4, 1.0, 0.0, 1.0), 0);
  EXPECT_EQ(px(src.bitmap, 3, 2), before & 0xFF00FF);
  // Swirl at 720 is clamped to 359.
  Handles a, b;
  // Two identical sources, so any difference after swirling can only come from the angle.
  makeSource(&a, 9, 9);
  makeSource(&b, 9, 9);
  ASSERT_EQ(SwirlBitmap(a.bitmap, a.mask, a.alpha, 9, 9, 720), 0);
  ASSERT_EQ(SwirlBitmap(b.bitmap, b.mask, b.alpha, 9, 9, 359), 0);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 9; ++x) ASSERT_EQ(px(a.bitmap, x, y), px(b.bitmap, x, y));
  // Every wrapper runs on a small bitmap without complaint.
  EXPECT_EQ(OilPaintBitmap(a.bitmap, 9, 9, -3), 0);
  EXPECT_EQ(WaterRippleBitmap(a.bitmap, a.mask, a.alpha, 9, 9, 3, 2, 1, 0.5, 2.0), 0);
  EXPECT_EQ(ModulateBitmap(a.bitmap, 9, 9, 120, 50, -100), 0);
  EXPECT_EQ(SepiaToneBitmap(a.bitmap, 9, 9, 300), 0);
  EXPECT_EQ(SolarizeBitmap(a.bitmap, 9, 9, -4), 0);
  EXPECT_EQ(PixelateBitmap(a.bitmap, a.mask, nullptr, 9, 9, 4), 0);
  EXPECT_EQ(CharcoalBitmap(a.bitmap, nullptr, 9, 9, 1, 0.5), 0);
  EXPECT_EQ(MonochromeBitmap(a.bitmap, 9, 9, 1), 0);
  uint32_t v = px(a.bitmap, 4, 4);
  // After MonochromeBitmap the centre pixel must be exactly black or white.
  EXPECT_TRUE(v == 0 || v == 0xFFFFFF) << std::hex << v;
  EXPECT_EQ(QuantizeBitmap(b.bitmap, 9, 9, 4, 1), 0);
  EXPECT_EQ(MixBitmaps(a.bitmap, b.bitmap, b.mask, 0, 0, 0, 0, 9, 9, 255, nullptr, 0, 0), 0);
  // The rectangle starts at -3,-3 and spans 100x100, so it covers the whole 9x9 bitmap. At
  // strength 255, pixel (8,8) becomes exactly 0xFF0000.
  EXPECT_EQ(TintBitmap(a.bitmap, -3, -3, 100, 100, 0xFF0000, 255), 0);
  EXPECT_EQ(px(a.bitmap, 8, 8), 0xFF0000u);
  Handles keyed;
  // The whole bitmap is now 0xFF0000, the key colour, so the mask made for it is clear at (2,2).
  EXPECT_EQ(SetBitmapColorKey(a.bitmap, 9, 9, 0x00FF0000, &keyed.mask), 0);
  EXPECT_EQ(bit(keyed.mask, 2, 2), 0u);
  BitmapHandle* shadow = BuildBlurredAlpha(b.mask, nullptr, 0, 0, 9, 9, 3.0, 1.0, 200, 1, 1);
  ASSERT_NE(shadow, nullptr);
  // The result is freed as an alpha channel, and attribute 0 is expected to be 15.
  EXPECT_EQ(GetBitmapAttr(shadow, 0), 15);
  FreeAlphaChannel(shadow);
  uint32_t* argb = nullptr;
  int32_t hasAlpha = -1;
  // The 3x2 rectangle starts at (1,1), so argb[0] holds source pixel (1,1), compared on its low 24
  // bits.
  ASSERT_EQ(BitmapToARGB(b.bitmap, 1, 1, 3, 2, &hasAlpha, &argb), 0);
  EXPECT_EQ(argb[0] & 0xFFFFFF, px(b.bitmap, 1, 1));
  FreeMemory(argb);
  // A null source gives no buffer.
  uint8_t* scaled = ScalePixelBuffer(argb == nullptr ? nullptr : nullptr, 0, 0, 1, 1, nullptr, 0, 0,
                                     2, 2, 1, 2, PIXFMT_ARGB32, 0);
  EXPECT_EQ(scaled, nullptr);
  const uint32_t four[4] = {1, 2, 3, 4};
  // A 2x2 buffer scaled to 4x4: index 15 is output (3,3), which comes from source (1,1), holding
  // 4.
  scaled = ScalePixelBuffer(four, 0, 0, 2, 2, nullptr, 0, 0, 4, 4, 2, 0, PIXFMT_ARGB32, 0);
  ASSERT_NE(scaled, nullptr);
  EXPECT_EQ(reinterpret_cast<uint32_t*>(scaled)[15], 4u);
  FreeMemory(scaled);
}

TEST(EffectsTransform, UnreadableFormatsGiveBlackNotGarbage) {
  // The override applies only to allocations made while it is set. Resetting it to -1 right after
  // keeps later allocations in the normal format.
  SetSoftBitmapFormatOverride(PIXFMT_RGB565);
  BitmapHandle* b = AllocBitmap(3, 2, 0, nullptr);
  SetSoftBitmapFormatOverride(-1);
  ASSERT_NE(b, nullptr);
  // Even after a white fill, every pixel of this format converts to 0.
  FillBitmapRect(b, 0, 0, 3, 2, 0xFFFFFF);
  uint32_t* argb = nullptr;
  ASSERT_EQ(BitmapToARGB(b, 0, 0, 3, 2, nullptr, &argb), 0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(argb[i], 0u);
  FreeMemory(argb);
  FreeBitmap(b);
  SetSoftBitmapFormatOverride(PIXFMT_RGBA32);
  b = AllocBitmap(1, 1, 0, nullptr);
  SetSoftBitmapFormatOverride(-1);
  BitmapLock l;
  ASSERT_NE(LockBitmap(b, 0, &l), 0u);
  const uint32_t rgba = 0x11223344;
  std::memcpy(l.address, &rgba, 4);
  UnlockBitmap(&l);
  ASSERT_EQ(BitmapToARGB(b, 0, 0, 1, 1, nullptr, &argb), 0);
  // The lowest byte of the stored word moves to the top: 0x44 becomes the alpha, and 0x112233
  // stays as the colour.
  EXPECT_EQ(argb[0], 0x44112233u);
  FreeMemory(argb);
  FreeBitmap(b);
}

// Runs op with the nth allocation failing for n = 1, 2, ... until no
// allocation fails; a failure must give one of the allowed errors and write
// no output, unless the operation recovered from it (a fast kernel falling
// back to the general one). Outputs are freed by the Handles either way.
template <typename Op>
void everyAllocationFails(const char* name, Op op, std::initializer_list<ErrorCode> allowed) {
  // n picks which allocation fails. The cap of 200 stops the loop if the operation never gets
  // through its allocations.
  for (uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 200u) << name;
    Handles out;
    SetAllocFailure(n, false);
    // The failure count is read before disarming. Disarming comes before the checks, so the checks
    // and the Handles destructor run without injected failures.
    ErrorCode e = op(&out);
    uint64_t failed = GetAllocFailureCount();
    SetAllocFailure(0, false);
    // No failure fired, so the operation made fewer than n allocations and every failure point has
    // been tried. The clean run must succeed and produce a bitmap.
    if (!failed) {
      EXPECT_EQ(e, 0) << name;
      EXPECT_NE(out.bitmap, nullptr) << name;
      return;
    }
    if (e == 0) {
      // A fast kernel whose scratch failed fell back to the general one.
      EXPECT_NE(out.bitmap, nullptr) << name << " n=" << n;
      continue;
    }
    // The error must be one of the allowed codes, and all three outputs must still be nullptr.
    bool ok = false;
    for (ErrorCode a : allowed) ok |= e == a;
    EXPECT_TRUE(ok) << name << " n=" << n << " gave " << e;
    EXPECT_EQ(out.bitmap, nullptr) << name << " n=" << n;
    EXPECT_EQ(out.mask, nullptr) << name << " n=" << n;
    EXPECT_EQ(out.alpha, nullptr) << name << " n=" << n;
  }
}

TEST(EffectsTransform, EveryErrorPathFreesWhatItMade) {
  Handles src;
  makeSource(&src, 8, 6);
  FreeTransformScratch();
  // Smooth scaling from 8x6 to 13x9 with mask and alpha, so every output kind is allocated.
  everyAllocationFails("TransformBitmap",
                       [&](Handles* o) {
                         return TransformBitmap(src.bitmap, src.mask, src.alpha, 0, 0, nullptr, 8,
                                                6, 13, 9, 1, &o->bitmap, &o->mask, &o->alpha);
                       },
                       {ERR_MEM, ERR_BITMAP, ERR_ALLOCMASK, ERR_ALLOCALPHA});
  double m[4];
  BuildRotateScaleMatrix(m, 0, 0, 8, 6, 1.5, 0.75, 30);
  int32_t ow, oh;
  // At 30 degrees, ERR_MEM is not in the allowed list. The 180-degree run below accepts it.
  everyAllocationFails("RotateScaleBitmap",
                       [&](Handles* o) {
                         return RotateScaleBitmap(src.bitmap, src.mask, src.alpha, 0, 0, 8, 6, m, 1,
                                                  0, &o->bitmap, &o->mask, &o->alpha, &ow, &oh);
                       },
                       {ERR_BITMAP, ERR_ALLOCMASK, ERR_ALLOCALPHA});
  BuildRotateScaleMatrix(m, 0, 0, 8, 6, 1, 1, 180);
  everyAllocationFails("RotateScaleBitmap 180",
                       [&](Handles* o) {
                         return RotateScaleBitmap(src.bitmap, src.mask, src.alpha, 0, 0, 8, 6, m, 1,
                                                  0, &o->bitmap, &o->mask, &o->alpha, &ow, &oh);
                       },
                       {ERR_MEM, ERR_BITMAP, ERR_ALLOCMASK, ERR_ALLOCALPHA});
  // Four correspondences of four numbers each. In the identity test below, the first two of each
  // four equal the last two.
  const double pts[16] = {0, 0, 1, 0, 8, 0, 7, 1, 0, 6, 0, 5, 8, 6, 8, 6};
  // The unfiltered run carries the mask, and the filtered run carries the alpha.
  for (int filtered = 0; filtered < 2; ++filtered)
    everyAllocationFails("DistortBitmap",
                         [&](Handles* o) {
                           return DistortBitmap(src.bitmap, filtered ? nullptr : src.mask,
                                                filtered ? src.alpha : nullptr, 8, 6,
                                                DISTORT_PERSPECTIVE, pts, 16, filtered, &o->bitmap,
                                                &o->mask, &o->alpha, &ow, &oh);
                         },
                         {ERR_MEM, ERR_BITMAP, ERR_ALLOCMASK, ERR_ALLOCALPHA});
  everyAllocationFails("ConvertBitmap",
                       [&](Handles* o) {
                         return ConvertBitmap(src.bitmap, src.mask, src.alpha, 1, 1, 5, 4, 0, 0,
                                              nullptr, nullptr, &o->bitmap, &o->mask, &o->alpha);
                       },
                       {ERR_BITMAP, ERR_ALLOCMASK, ERR_ALLOCALPHA});
  // Wrappers that only need scratch memory report ERR_MEM and leave no leak.
  for (uint64_t n = 1; n < 6; ++n) {
    // Each call is armed on its own, so each one meets its nth allocation failure.
    SetAllocFailure(n, false);
    ErrorCode e1 = SwirlBitmap(src.bitmap, src.mask, src.alpha, 8, 6, 45);
    SetAllocFailure(n, false);
    ErrorCode e2 = QuantizeBitmap(src.bitmap, 8, 6, 5, 1);
    SetAllocFailure(n, false);
    ErrorCode e3 = WaterRippleBitmap(src.bitmap, src.mask, src.alpha, 8, 6, 2, 1, 0, 0.5, 0.5);
    SetAllocFailure(0, false);
    EXPECT_TRUE(e1 == 0 || e1 == ERR_MEM);
    EXPECT_TRUE(e2 == 0 || e2 == ERR_MEM);
    EXPECT_TRUE(e3 == 0 || e3 == ERR_MEM);
  }
  FreeTransformScratch();
}

TEST(EffectsTransform, DistortBitmapKeepsAnIdentityPicture) {
  Handles src;
  makeSource(&src, 6, 4);
  const double pts[16] = {0, 0, 0, 0, 6, 0, 6, 0, 0, 4, 0, 4, 6, 4, 6, 4};
  Handles out;
  int32_t ow, oh;
  ASSERT_EQ(DistortBitmap(src.bitmap, src.mask, nullptr, 6, 4, DISTORT_PERSPECTIVE, pts, 16, 0,
                          &out.bitmap, &out.mask, &out.alpha, &ow, &oh),
            0);
  // Even the identity mapping grows the output by one pixel each way, to 7x5. The picture is
  // shifted by (1,1), and the border mask stays clear.
  EXPECT_EQ(ow, 7);
  EXPECT_EQ(oh, 5);
  ASSERT_NE(out.mask, nullptr);
  // No alpha was given, so none is made.
  EXPECT_EQ(out.alpha, nullptr);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) {
      EXPECT_EQ(px(out.bitmap, x + 1, y + 1), px(src.bitmap, x, y));
      EXPECT_EQ(bit(out.mask, x + 1, y + 1), bit(src.mask, x, y));
    }
  EXPECT_EQ(bit(out.mask, 0, 0), 0u);
  Handles bad;
  // The destination points (0,0), (1,1), (2,2) and (3,3) lie on one line. The call is refused and
  // creates no bitmap.
  const double line[16] = {0, 0, 0, 0, 6, 0, 1, 1, 0, 4, 2, 2, 6, 4, 3, 3};
  EXPECT_EQ(DistortBitmap(src.bitmap, nullptr, nullptr, 6, 4, DISTORT_PERSPECTIVE, line, 16, 0,
                          &bad.bitmap, &bad.mask, &bad.alpha, &ow, &oh),
            ERR_WRONGUSAGE);
  EXPECT_EQ(bad.bitmap, nullptr);
}

}  // namespace
