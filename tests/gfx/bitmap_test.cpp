// Bitmap handles and blits: row padding, refused sizes and allocation
// failures (every failure reported, nothing leaked), attributes and locks,
// mask operations, ARGB conversions, clipping of blit rectangles, tiling
// offsets and SafeBlt into bitmaps.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "gfx/gfx.h"
#include "gfx/bitmap_private.h"
#include "gfx/pixel_private.h"
#include "platform/linux/platform.h"
#include "platform/linux/system_private.h"

namespace {

struct HandleFree {
  void operator()(BitmapHandle* h) const { FreeBitmap(h); }
};
using Bitmap = std::unique_ptr<BitmapHandle, HandleFree>;

uint32_t* pixels32(BitmapHandle* h) { return reinterpret_cast<uint32_t*>(GetBitmapAttr(h, 23)); }
uint8_t* bytes(BitmapHandle* h) { return reinterpret_cast<uint8_t*>(GetBitmapAttr(h, 3)); }

// A w x h ARGB bitmap whose pixel (x, y) is y * 1000 + x.
Bitmap numbered(int w, int h) {
  Bitmap b(AllocBitmap(w, h, 0, nullptr));
  uint32_t* p = pixels32(b.get());
  int32_t row = static_cast<int32_t>(GetBitmapAttr(b.get(), 13));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p[y * row + x] = static_cast<uint32_t>(y * 1000 + x);
  return b;
}

TEST(Bitmap, RowPadding) {
  struct Case {
    const char* name;
    Bitmap b;
    intptr_t code;
    intptr_t want;
  };
  Bitmap model(AllocBitmap(37, 1, 0, nullptr));
  Case cases[] = {
      {"pixel width 5 has rows of 8 pixels", Bitmap(AllocBitmap(5, 2, 0, nullptr)), 13, 8},
      {"pixel width 5 rows are 32 bytes", Bitmap(AllocBitmap(5, 2, 0, nullptr)), 1, 32},
      {"alpha width 5 has rows of 8 bytes", Bitmap(AllocAlphaChannel(5, 2, 1, nullptr, 0)), 1, 8},
      {"mask width 17 has rows of 4 bytes", Bitmap(AllocBitMask(nullptr, 17, 2, 1, nullptr, 0)), 2,
       4},
      {"mask width 16 has rows of 2 bytes", Bitmap(AllocBitMask(nullptr, 16, 2, 1, nullptr, 0)), 2,
       2},
      {"mask width 20 has rows of 4 bytes", Bitmap(AllocBitMask(nullptr, 20, 2, 1, nullptr, 0)), 2,
       4},
      {"mask width 20 on a model of 40-pixel rows has 6",
       Bitmap(AllocBitMask(model.get(), 20, 2, 1, nullptr, 0)), 2, 6},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.b, nullptr);
    EXPECT_EQ(GetBitmapAttr(c.b.get(), c.code), c.want);
  }
}

// Bitmaps of every kind, from one pixel to past the size whose buffer still
// shares its handle's heap block (48 KiB): each is cleared over all its
// rows, padding too, and every byte of it is its own (the address
// sanitizer sees a write past the end, and a neighbour's bytes stay).
TEST(Bitmap, EveryByteOfSmallAndLargeBitmapsIsClearedAndItsOwn) {
  struct Case {
    const char* name;
    int32_t width, height;
    int kind;  // 0 pixels, 1 alpha, 2 mask
  };
  const Case cases[] = {
      {"one pixel", 1, 1, 0},
      {"pixels 17x17", 17, 17, 0},
      {"pixels of 48 KiB", 96, 128, 0},
      {"pixels past 48 KiB", 97, 128, 0},
      {"alpha 17x17", 17, 17, 1},
      {"alpha of 48 KiB", 192, 256, 1},
      {"alpha past 48 KiB", 193, 256, 1},
      {"mask 17x17", 17, 17, 2},
      {"mask of 48 KiB", 16, 24576, 2},
      {"mask past 48 KiB", 16, 24577, 2},
  };
  auto make = [](const Case& c) {
    return Bitmap(c.kind == 0   ? AllocBitmap(c.width, c.height, 0, nullptr)
                  : c.kind == 1 ? AllocAlphaChannel(c.width, c.height, 1, nullptr, 0)
                                : AllocBitMask(nullptr, c.width, c.height, 1, nullptr, 0));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bitmap a = make(c), b = make(c);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    BitmapLock la{}, lb{};
    ASSERT_TRUE(LockBitmap(a.get(), 0, &la));
    ASSERT_TRUE(LockBitmap(b.get(), 0, &lb));
    const size_t rowBytes = static_cast<size_t>(la.rowLength) * (c.kind == 0 ? 4 : 1);
    const size_t total = rowBytes * static_cast<size_t>(c.height);
    EXPECT_GE(la.rowLength, c.kind == 2 ? (c.width + 7) / 8 : c.width);
    EXPECT_EQ(std::count(la.address, la.address + total, 0), static_cast<ptrdiff_t>(total));
    std::memset(la.address, 0xA5, total);
    EXPECT_EQ(std::count(lb.address, lb.address + total, 0), static_cast<ptrdiff_t>(total));
    UnlockBitmap(&la);
    UnlockBitmap(&lb);
  }
}

TEST(Bitmap, RefusedSizes) {
  // Row bytes that do not fit a signed 32-bit word are refused before any
  // allocation, as are empty sizes; none of them may come back smaller.
  const int32_t sizes[][2] = {{0, 5}, {5, 0}, {-1, 5}, {INT32_MAX, 1}, {INT32_MAX / 4 + 1, 1}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(testing::Message() << s[0] << " x " << s[1]);
    EXPECT_EQ(AllocBitmap(s[0], s[1], 0, nullptr), nullptr);
    if (s[0] != INT32_MAX / 4 + 1) {
      EXPECT_EQ(AllocAlphaChannel(s[0], s[1], 1, nullptr, 0), nullptr);
    }
  }
  EXPECT_EQ(AllocBitMask(nullptr, 0, 3, 1, nullptr, 0), nullptr);
}

TEST(Bitmap, EveryAllocationFailureIsReportedWithoutLeaks) {
  std::vector<uint32_t> argb(6 * 3, 0x80FFFFFF);
  argb[0] = 0x00123456;  // key colour
  for (uint64_t n = 1;; ++n) {
    SetAllocFailure(n, false);
    BitmapHandle *b = nullptr, *m = nullptr, *a = nullptr;
    ErrorCode err = CreateBitmapFromRGB(argb.data(), 0x123456, 6, 3, 6, 0, 8, nullptr, &b, &m, &a);
    bool failed = GetAllocFailureCount() > 0;
    SetAllocFailure(0, false);
    if (!failed) {
      ASSERT_EQ(err, 0);
      EXPECT_EQ(ReadBitmapPixel(m, 0, 0, 1), 0u);
      EXPECT_EQ(ReadBitmapPixel(m, 1, 0, 1), 1u);
      EXPECT_EQ(bytes(a)[1], 0x80);
      FreeBitmap(b);
      FreeBitMask(m);
      FreeAlphaChannel(a);
      break;
    }
    SCOPED_TRACE(n);
    EXPECT_TRUE(err == ERR_BITMAP || err == ERR_ALLOCMASK || err == ERR_ALLOCALPHA) << err;
    EXPECT_EQ(b, nullptr);
    ASSERT_LT(n, 50u);
  }
}

// Runs op with the nth allocation failing for n = 1, 2, ... until it
// succeeds; op reports whether it succeeded and frees what it made.
template <class Op>
void failEachAllocation(const char* name, Op op) {
  SCOPED_TRACE(name);
  for (uint64_t n = 1; n < 20; ++n) {
    SetAllocFailure(n, false);
    bool ok = op();
    bool injected = GetAllocFailureCount() > 0;
    SetAllocFailure(0, false);
    if (!injected) {
      EXPECT_TRUE(ok) << "allocation " << n;
      return;
    }
    EXPECT_FALSE(ok) << "allocation " << n << " failed but the operation reported success";
  }
  ADD_FAILURE() << "never succeeded";
}

TEST(Bitmap, AllocationFailuresLeaveNothingBehind) {
  Bitmap model = numbered(9, 3);
  Bitmap alpha(AllocAlphaChannel(9, 3, 1, nullptr, 0));
  std::vector<uint32_t> argb(9 * 3, 0x80000000);
  failEachAllocation("AllocBitMask", [&] {
    BitmapHandle* m = AllocBitMask(model.get(), 9, 3, 1, nullptr, 0);
    FreeBitMask(m);
    return m != nullptr;
  });
  failEachAllocation("CloneAlphaChannel", [&] {
    BitmapHandle* c = CloneAlphaChannel(alpha.get(), 9, 3);
    FreeAlphaChannel(c);
    return c != nullptr;
  });
  failEachAllocation("AlphaChannelFromARGB", [&] {
    BitmapHandle* c = AlphaChannelFromARGB(argb.data(), 9, 3, 9);
    bool ok = c && bytes(c)[0] == 0x80;
    FreeAlphaChannel(c);
    return ok;
  });
  failEachAllocation("ReadBitmapRectARGB", [&] {
    uint32_t* p = ReadBitmapRectARGB(model.get(), 1, 1, 8, 2, 1);
    bool ok = p && p[0] == 1001;
    FreeMemory(p);
    return ok;
  });
  failEachAllocation("ClipMaskToOrigin", [&] {
    BitmapHandle* mask = AllocBitMask(nullptr, 9, 3, 1, nullptr, 0);
    if (!mask) return false;
    BitmapHandle* original = mask;
    int32_t x = -2, y = 0, w = 9, h = 3;
    ErrorCode err = ClipMaskToOrigin(&x, &y, &w, &h, &mask, 0, 1);
    if (err) {
      EXPECT_EQ(err, ERR_ALLOCMASK);
      EXPECT_EQ(mask, original);  // the old mask is kept when no copy could be made
      EXPECT_EQ(x, -2);
    }
    FreeBitMask(mask);
    return err == 0;
  });
  failEachAllocation("SafeBlt through a clip mask", [&] {
    FreeBlitScratch();  // so the scratch buffer is allocated again
    Bitmap dst(AllocBitmap(9, 3, 0, nullptr));
    Bitmap clipMask(AllocBitMask(nullptr, 9, 3, 1, nullptr, 0));
    if (!dst || !clipMask) return false;
    bytes(clipMask.get())[0] = 0xFF;
    const BlitClip clip{0, 0, 9, 3, clipMask.get()};
    SafeBlt(nullptr, model.get(), 0, 0, dst.get(), 0, 0, 9, 3, 9, 3, 9, 3, 0x10, nullptr, nullptr,
            &clip);
    return pixels32(dst.get())[1] == 1;  // a refused scratch buffer draws nothing
  });
  FreeBlitScratch();
}

TEST(Bitmap, AttributesAndLocks) {
  EXPECT_EQ(GetBitmapAttr(nullptr, 0), 0);
  EXPECT_EQ(GetBitmapAttr(nullptr, 22), 0);
  EXPECT_EQ(GetBitmapAttr(nullptr, 5), 32);
  Bitmap v(AllocBitmap(4, 4, 8 | 1, nullptr));  // video asked, no adapter
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(GetBitmapAttr(v.get(), 18), 0);
  EXPECT_EQ(GetBitmapAttr(v.get(), 19), 1);
  EXPECT_EQ(GetBitmapAttr(v.get(), 22), 0);
  EXPECT_EQ(GetBitmapAttr(v.get(), 21), 10);
  BitmapLock lock;
  EXPECT_NE(LockBitmap(v.get(), 0, &lock), 0u);
  EXPECT_EQ(lock.rowLength, 4);
  EXPECT_EQ(lock.bytesPerPixel, 4);
  UnlockBitmap(&lock);
  // A pixel record wrapping caller memory cannot be locked; nor can a
  // record of an unknown kind.
  uint32_t mem[4] = {};
  SoftBitmap rec{0, 2, 2, reinterpret_cast<uint8_t*>(mem), 8, 4, 10, 1, 0, 0};
  EXPECT_EQ(LockBitmap(&rec, 2, &lock), 0u);
  rec.notOwned = 0;
  EXPECT_NE(LockBitmap(&rec, 2, &lock), 0u);
  rec.kind = 7;
  EXPECT_EQ(LockBitmap(&rec, 2, &lock), 0u);
  EXPECT_EQ(InvertColorAlpha(0x00123456, 1), 0xFF123456u);
  EXPECT_EQ(InvertColorAlpha(0x40123456, 1), 0xBF123456u);
  EXPECT_EQ(InvertColorAlpha(0x40123456, 0), 0x40123456u);
}

// A fresh software bitmap reports that it still holds its zero bytes until
// anything could have written them: a lock of either kind, a question for
// its address, or any drawing. Its layout is readable meanwhile without
// ending that state, and matches what a lock gives.
TEST(Bitmap, UntouchedUntilLockedOrAddressed) {
  struct Case {
    const char* name;
    void (*touch)(BitmapHandle*);
  } cases[] = {
      {"read-only lock",
       [](BitmapHandle* b) {
         BitmapLock l;
         LockBitmap(b, 1, &l);
         UnlockBitmap(&l);
       }},
      {"lock of the record",
       [](BitmapHandle* b) {
         BitmapLock l;
         LockBitmap(b->backing, 2, &l);
         UnlockBitmap(&l);
       }},
      {"address 3", [](BitmapHandle* b) { GetBitmapAttr(b, 3); }},
      {"address 4", [](BitmapHandle* b) { GetBitmapAttr(b, 4); }},
      {"address 23", [](BitmapHandle* b) { GetBitmapAttr(b, 23); }},
      {"own address 23", [](BitmapHandle* b) { GetSoftBitmapAttr(b, 23); }},
      {"fill", [](BitmapHandle* b) { FillBitmapRect(b, 1, 1, 1, 1, 0); }},
      {"fill without a lock", [](BitmapHandle* b) { FillBitmapRect32(b, 1, 1, 1, 1, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bitmap b(AllocBitmap(7, 3, 0, nullptr));
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(SoftBitmapUntouched(b.get()));
    for (int32_t code : {0, 1, 13, 14, 18, 19, 21}) GetBitmapAttr(b.get(), code);
    BitmapLock layout;
    ASSERT_TRUE(DescribeSoftBitmap(b.get(), &layout));
    EXPECT_TRUE(SoftBitmapUntouched(b.get()));
    EXPECT_EQ(layout.address, nullptr);
    c.touch(b.get());
    EXPECT_FALSE(SoftBitmapUntouched(b.get()));
    BitmapLock lock;
    ASSERT_NE(LockBitmap(b.get(), 1, &lock), 0u);
    EXPECT_EQ(layout.pixelFormat, lock.pixelFormat);
    EXPECT_EQ(layout.bytesPerPixel, lock.bytesPerPixel);
    EXPECT_EQ(layout.rowLength, lock.rowLength);
    EXPECT_EQ(layout.width, lock.width);
    EXPECT_EQ(layout.height, lock.height);
    UnlockBitmap(&lock);
  }
  // Planes, memory of the caller's and no bitmap have no such state, and no
  // layout of pixels.
  BitmapLock layout;
  Bitmap alpha(AllocAlphaChannel(4, 4, 1, nullptr, 0));
  EXPECT_FALSE(DescribeSoftBitmap(alpha.get(), &layout));
  uint32_t mem[4] = {};
  SoftBitmap rec{0, 2, 2, reinterpret_cast<uint8_t*>(mem), 8, 4, 10, 1, 0, 0};
  BitmapHandle view{0, &rec, 2, 2, 0, 0, 0};
  EXPECT_FALSE(SoftBitmapUntouched(&view));
  EXPECT_FALSE(DescribeSoftBitmap(&view, &layout));
  EXPECT_FALSE(SoftBitmapUntouched(nullptr));
  EXPECT_FALSE(DescribeSoftBitmap(nullptr, &layout));
}

TEST(Bitmap, PixelsLinesAndRectangles) {
  Bitmap m(AllocBitMask(nullptr, 10, 2, 1, nullptr, 0));
  WriteBitmapPixel(m.get(), 9, 1, 3, 1);
  EXPECT_EQ(ReadBitmapPixel(m.get(), 9, 1, 1), 1u);
  WriteBitmapPixel(m.get(), 9, 1, 3, 1);
  EXPECT_EQ(ReadBitmapPixel(m.get(), 9, 1, 1), 0u);
  WriteBitmapPixel(m.get(), 10, 1, 0, 1);  // outside: ignored
  EXPECT_EQ(bytes(m.get())[2 + 1], 0);

  Bitmap b(AllocBitmap(4, 3, 0, nullptr));
  FillBitmapRect(b.get(), -2, 1, 100, 1, 0xFF336699);
  EXPECT_EQ(ReadBitmapPixel(b.get(), 0, 1, 0), 0x336699u);
  EXPECT_EQ(ReadBitmapPixel(b.get(), 3, 1, 0), 0x336699u);
  EXPECT_EQ(pixels32(b.get())[4 * 1], 0x336699u);  // alpha not kept
  EXPECT_EQ(ReadBitmapPixel(b.get(), 0, 0, 0), 0u);
  DrawBitmapLine(b.get(), -5, 2, 10, 2, 0xFFFFFF);  // clipped, no stray writes
  EXPECT_EQ(ReadBitmapPixel(b.get(), 3, 2, 0), 0xFFFFFFu);

  // A 24-bit lock is never filled.
  uint8_t rgb[12];
  std::memset(rgb, 0x5A, sizeof(rgb));
  FillLockedRect(rgb, 0, 0, 2, 2, 0xFFFFFF, 255, 2, 8);
  FillLockedRect(rgb, 0, 0, 2, 2, 0xFFFFFF, 100, 2, 9);
  for (uint8_t v : rgb) EXPECT_EQ(v, 0x5A);
}

// The fill without a lock writes what the locked fill writes, in every
// 32-bit format, for runs around the lengths where its stores change and
// rectangles cut by every edge (also past 32 bits), and gives the bitmap a
// new write stamp; it leaves every other bitmap to the locked fill.
TEST(Bitmap, UnlockedFillWritesWhatTheLockedFillWrites) {
  struct Rect {
    int32_t x, y, w, h;
  };
  std::vector<Rect> rects = {{-3, -2, 10, 5},
                             {40, 20, 30, 30},
                             {-2000000000, 3, INT32_MAX, 2},
                             {5, 7, INT32_MAX, INT32_MAX},
                             {50, 0, 5, 5},
                             {0, 30, 5, 5},
                             {-5, 0, 5, 5},
                             {3, 4, 0, 5}};
  for (int32_t w = 1; w <= 41; ++w) rects.push_back({w % 5, w % 7, w, 1 + w % 3});
  for (int64_t format : {int64_t{PIXFMT_ARGB32}, int64_t{PIXFMT_BGRA32}, int64_t{PIXFMT_RGBA32},
                         int64_t{PIXFMT_ABGR32}}) {
    SetSoftBitmapFormatOverride(format);
    Bitmap locked = numbered(50, 30), unlocked = numbered(50, 30);
    SetSoftBitmapFormatOverride(-1);
    const size_t words = static_cast<size_t>(GetBitmapAttr(unlocked.get(), 13)) * 30;
    for (const Rect& r : rects) {
      SCOPED_TRACE(::testing::Message() << "format " << format << ", " << r.x << ", " << r.y << ", "
                                        << r.w << " x " << r.h);
      const uint64_t before = GetBitmapWriteStamp(unlocked.get());
      const ArgbColor colour = 0x80000000u | (static_cast<uint32_t>(r.w) * 0x010203u & 0xFFFFFFu);
      FillBitmapRect(locked.get(), r.x, r.y, r.w, r.h, colour);
      ASSERT_TRUE(FillBitmapRect32(unlocked.get(), r.x, r.y, r.w, r.h, colour));
      const bool drawn = r.w > 0 && r.h > 0 && r.x < 50 && r.y < 30 && int64_t{r.x} + r.w > 0 &&
                         int64_t{r.y} + r.h > 0;
      EXPECT_EQ(GetBitmapWriteStamp(unlocked.get()) != before, drawn);
      ASSERT_EQ(std::memcmp(pixels32(locked.get()), pixels32(unlocked.get()), words * 4), 0);
    }
  }
  SetSoftBitmapFormatOverride(PIXFMT_RGB565);
  Bitmap b16(AllocBitmap(4, 4, 0, nullptr));
  SetSoftBitmapFormatOverride(-1);
  Bitmap alpha(AllocAlphaChannel(4, 4, 1, nullptr, 0));
  Bitmap mask(AllocBitMask(nullptr, 4, 4, 1, nullptr, 0));
  uint32_t mem[4] = {};
  SoftBitmap rec{0, 2, 2, reinterpret_cast<uint8_t*>(mem), 8, 4, 10, 1, 0, 0};
  BitmapHandle view{0, &rec, 2, 2, 0, 0, 0};
  for (BitmapHandle* other :
       {b16.get(), alpha.get(), mask.get(), &view, static_cast<BitmapHandle*>(nullptr)})
    EXPECT_FALSE(FillBitmapRect32(other, 0, 0, 2, 2, 0xFFFFFF));
  EXPECT_EQ(mem[0], 0u);
  Bitmap b(AllocBitmap(4, 4, 0, nullptr));
  SetPixelFastPaths(false);
  EXPECT_FALSE(FillBitmapRect32(b.get(), 0, 0, 2, 2, 0xFFFFFF));
  SetPixelFastPaths(true);
  EXPECT_TRUE(SoftBitmapUntouched(b.get()));
}

TEST(Bitmap, MaskRectanglesAndOrigin) {
  Bitmap src(AllocBitMask(nullptr, 8, 1, 1, nullptr, 0));
  Bitmap dst(AllocBitMask(nullptr, 8, 1, 1, nullptr, 0));
  struct Case {
    int mode;
    uint8_t before, want;
  } cases[] = {{0, 0x0F, 0xFF}, {1, 0xFF, 0x0F}, {2, 0x0F, 0xF0},
               {3, 0xFF, 0x0F}, {4, 0x3C, 0x30}, {5, 0x01, 0xF1}};
  bytes(src.get())[0] = 0xF0;
  for (const auto& c : cases) {
    bytes(dst.get())[0] = c.before;
    CopyMaskRect(src.get(), 0, 0, dst.get(), 0, 0, 8, 1, c.mode, nullptr, 0);
    EXPECT_EQ(bytes(dst.get())[0], c.want) << "mode " << c.mode;
  }
  // A mask at x -3 is cut to its visible part.
  BitmapHandle* mask = AllocBitMask(nullptr, 8, 1, 1, nullptr, 0);
  bytes(mask)[0] = 0x1F;  // bits 3..7
  int32_t x = -3, y = 0, w = 8, h = 1;
  ASSERT_EQ(ClipMaskToOrigin(&x, &y, &w, &h, &mask, 0, 1), 0);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(w, 5);
  EXPECT_EQ(bytes(mask)[0], 0xF8);
  FreeBitMask(mask);

  Bitmap alpha(AllocAlphaChannel(4, 1, 1, nullptr, 0));
  bytes(src.get())[0] = 0xA0;
  MaskToAlphaRect(src.get(), 0, 0, alpha.get(), 0, 0, 4, 1, 77);
  const uint8_t want[4] = {77, 0, 77, 0};
  EXPECT_EQ(0, std::memcmp(bytes(alpha.get()), want, 4));
}

TEST(Bitmap, ArgbConversionsWriteEveryByte) {
  Bitmap b = numbered(3, 2);
  Bitmap m(AllocBitMask(b.get(), 3, 2, 1, nullptr, 0));
  bytes(m.get())[0] = 0x80;  // only (0, 0) visible
  std::unique_ptr<uint32_t, void (*)(void*)> a(
      ReadBitmapRectARGBMasked(b.get(), 0, 0, 3, 2, m.get(), nullptr, -1, 1, 1), FreeMemory);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a.get()[0], 0xFF000000u);
  EXPECT_EQ(a.get()[1], 1u);
  EXPECT_EQ(a.get()[3], 1000u);
  std::unique_ptr<uint32_t, void (*)(void*)> k(
      ReadBitmapRectARGBMasked(b.get(), 1, 0, 2, 2, m.get(), nullptr, 0xABCDEF, 0, 1), FreeMemory);
  EXPECT_EQ(k.get()[0], 0xABCDEFu);
  EXPECT_EQ(ReadBitmapRectARGB(b.get(), 2, 0, 2, 1, 1), nullptr);  // outside

  // A BGR565 bitmap converts through the pixel reader.
  SetSoftBitmapFormatOverride(PIXFMT_BGR565);
  Bitmap p16(AllocBitmap(2, 1, 0, nullptr));
  SetSoftBitmapFormatOverride(-1);
  ASSERT_EQ(GetBitmapAttr(p16.get(), 21), PIXFMT_BGR565);
  WriteBitmapPixel(p16.get(), 1, 0, 0xFF0000, 0);
  std::unique_ptr<uint32_t, void (*)(void*)> c(ReadBitmapRectARGB(p16.get(), 0, 0, 2, 1, 1),
                                               FreeMemory);
  EXPECT_EQ(c.get()[0], 0u);
  EXPECT_EQ(c.get()[1], 0xF80000u);
}

TEST(Blit, ClippingOfBlitRectangles) {
  struct Case {
    const char* name;
    int32_t sx, sy, dx, dy, w, h;
    bool useClip;
    int32_t wantSx, wantDx, wantW, wantH;
  } cases[] = {
      {"destination x -10 width 30 copies 20 from column 10", 0, 0, -10, 0, 30, 5, false, 10, 0, 20,
       5},
      {"cut to the source's right edge", 90, 0, 0, 0, 30, 5, false, 90, 0, 10, 5},
      {"cut to the destination's bottom edge", 0, 0, 0, 48, 5, 5, false, 0, 0, 5, 2},
      {"clip rectangle moves the origin", 0, 0, 5, 0, 30, 5, true, 5, 10, 25, 5},
      {"clip rectangle bounds the right edge", 0, 0, 30, 0, 30, 5, true, 0, 30, 10, 5},
      {"nothing left", 0, 0, 60, 0, 30, 5, false, 0, 60, 0, 5},
  };
  const BlitClip clip{10, 0, 30, 50, nullptr};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t sx = c.sx, sy = c.sy, dx = c.dx, dy = c.dy, w = c.w, h = c.h;
    ClipBlitRect(&clip, &sx, &sy, &dx, &dy, &w, &h, 100, 100, 50, 50, c.useClip);
    EXPECT_EQ(sx, c.wantSx);
    EXPECT_EQ(dx, c.wantDx);
    EXPECT_EQ(std::max(w, 0), c.wantW);
    if (c.wantW > 0) {
      EXPECT_EQ(h, c.wantH);
    }
  }
}

TEST(Blit, SafeBltIntoBitmaps) {
  Bitmap src = numbered(40, 4);
  Bitmap mask(AllocBitMask(src.get(), 40, 4, 1, nullptr, 0));
  for (int y = 0; y < 4; ++y)
    bytes(mask.get())[y * GetBitmapAttr(mask.get(), 2) + 1] = 0xFF;  // columns 8-15
  Bitmap clipMask(AllocBitMask(nullptr, 30, 4, 1, nullptr, 0));
  bytes(clipMask.get())[0] = 0x0F;  // clip columns 4-7 of row 0
  const BlitClip clip{0, 0, 30, 4, clipMask.get()};
  struct Case {
    const char* name;
    int32_t sx, dx, w;
    uint32_t flags;
    BitmapHandle* mask;
    const BlitClip* clip;
    std::vector<int> copiedFrom;  // destination row 0, -1 untouched
  } cases[] = {
      {"x -10 width 30", 0, -10, 30, 0x10, nullptr, nullptr, {10, 11, 12}},
      {"negative source draws nothing", -1, 0, 30, 0x10, nullptr, nullptr, {-1, -1, -1}},
      {"no display without 0x10", 0, 0, 30, 0, nullptr, nullptr, {-1, -1, -1}},
      {"masked", 0, 0, 30, 0x10, mask.get(), nullptr, {-1, -1, -1, -1, -1, -1, -1, -1, 8, 9}},
      {"clip mask", 0, 0, 30, 0x10, nullptr, &clip, {-1, -1, -1, -1, 4, 5, 6, 7, -1}},
      {"clip mask and blit mask",
       2,
       0,
       30,
       0x10,
       mask.get(),
       &clip,
       {-1, -1, -1, -1, -1, -1, 8, 9, -1}},
      {"0x1 ignores the clip", 0, 0, 30, 0x11, nullptr, &clip, {0, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bitmap dst(AllocBitmap(30, 4, 0, nullptr));
    FillBitmapRect(dst.get(), 0, 0, 30, 4, 0xEEEEEE);
    SafeBlt(nullptr, src.get(), c.sx, 0, dst.get(), c.dx, 0, c.w, 4, 40, 4, 30, 4, c.flags, c.mask,
            nullptr, c.clip);
    for (size_t i = 0; i < c.copiedFrom.size(); ++i)
      EXPECT_EQ(pixels32(dst.get())[i],
                c.copiedFrom[i] < 0 ? 0xEEEEEEu : static_cast<uint32_t>(c.copiedFrom[i]))
          << "column " << i;
  }
  FreeBlitScratch();
}

TEST(Blit, AlphaBlitsAndCombines) {
  Bitmap src(AllocBitmap(4, 1, 0, nullptr)), dst(AllocBitmap(4, 1, 0, nullptr));
  Bitmap alpha(AllocAlphaChannel(4, 1, 1, nullptr, 0)),
      second(AllocAlphaChannel(4, 1, 1, nullptr, 0));
  FillBitmapRect(src.get(), 0, 0, 4, 1, 0xFFFFFF);
  const uint8_t a[4] = {0, 128, 255, 64};
  std::memcpy(bytes(alpha.get()), a, 4);
  BltBitmapAlpha(src.get(), 0, 0, dst.get(), 0, 0, 4, 1, alpha.get());
  const uint32_t want[4] = {0, 0x7F7F7F, 0xFFFFFF, 0x3F3F3F};
  EXPECT_EQ(0, std::memcmp(pixels32(dst.get()), want, sizeof(want)));
  ClipAndBltBitmap(alpha.get(), -1, 0, second.get(), 0, 0, 4, 1, 4, 1, 4, 1, 3, 255);
  const uint8_t wantAlpha[4] = {0, 0, 255, 255};  // source x -1 moves both origins
  EXPECT_EQ(0, std::memcmp(bytes(second.get()), wantAlpha, 4));
  Bitmap out(AllocBitmap(4, 1, 0, nullptr));
  BltAlphaChannel(alpha.get(), 0, 0, out.get(), 0, 0, 4, 1, 0x0000FF, 1, nullptr, 255, 0, 0,
                  nullptr, nullptr, 0);
  EXPECT_EQ(pixels32(out.get())[2], 0xFFu);
  EXPECT_EQ(pixels32(out.get())[1], 0x7Fu);
}

TEST(Blit, TilingOffsetsUseATrueModulo) {
  Bitmap tile = numbered(16, 2);
  struct Case {
    int32_t ox, oy;
    uint32_t want0, want3, wantRow1;
  } cases[] = {
      {-3, 0, 13, 0, 1013},  // first column 13 into the tile, then a new tile
      {-16, 0, 0, 3, 1000},
      {-32, -2, 0, 3, 1000},
      {17, 1, 1001, 1004, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ox << ", " << c.oy);
    Bitmap dst(AllocBitmap(20, 3, 0, nullptr));
    TileBitmap(dst.get(), 0, 0, 20, 3, tile.get(), 16, 2, c.ox, c.oy, 0, nullptr, nullptr, 0);
    uint32_t* d = pixels32(dst.get());
    EXPECT_EQ(d[0], c.want0);
    EXPECT_EQ(d[3], c.want3);
    EXPECT_EQ(d[20], c.wantRow1);
    std::vector<uint32_t> raw(20 * 3);
    TileBitmap(nullptr, 0, 0, 20, 3, nullptr, 16, 2, c.ox, c.oy, 1, pixels32(tile.get()),
               raw.data(), 16);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 20; ++x) ASSERT_EQ(raw[y * 20 + x], d[y * 20 + x]) << x << "," << y;
  }
}

TEST(Blit, OverlappingBlitWithinOneBitmap) {
  Bitmap b = numbered(8, 3);
  BltBitmapToTarget(b.get(), 0, 0, b.get(), 1, 1, 6, 2);
  uint32_t* p = pixels32(b.get());
  EXPECT_EQ(p[8 + 1], 0u);
  EXPECT_EQ(p[8 + 6], 5u);
  EXPECT_EQ(p[16 + 1], 1000u);
  EXPECT_EQ(p[16 + 6], 1005u);
  BltBitmapToTarget(b.get(), 0, 0, b.get(), 5, 0, 6, 3);  // runs off: not drawn
  EXPECT_EQ(p[5], 5u);
}

// The one-pixel line of a span blit is the Bresenham walk: from the end
// with the smaller x when flat (|dx| >= |dy|), the smaller y when steep,
// one pixel a step along the longer axis, with the error 2 s - l growing by
// 2 s, and by 2 (s - l) with a step across whenever it is not negative; so
// the pixel across after t steps is (2 t s + l) div 2 l from the start, a
// half rounded away from it. Drawn in the blit's image, which lies at dx,
// dy of the bitmap; only the image is touched. Lines far longer than the
// bitmap go through it as they would through a bitmap of their size.
TEST(Blit, SpanBlitLineSetsTheNearestPixels) {
  constexpr int W = 64, H = 48;
  struct Case {
    const char* name;
    int32_t x1, y1, x2, y2;
    int32_t dx, dy, width, height;  // where the blit's image lies, and its size
  };
  const Case cases[] = {
      {"shallow", 3, 4, 50, 20, 0, 0, W, H},
      {"steep, drawn upward", 12, 40, 9, 2, 0, 0, W, H},
      {"half slope", 0, 0, 10, 5, 0, 0, W, H},
      {"half slope from the right", 10, 5, 0, 0, 0, 0, W, H},
      {"steep half slope", 20, 10, 25, 20, 0, 0, W, H},
      {"steep half slope, drawn upward to the left", 25, 10, 20, 20, 0, 0, W, H},
      {"steep half slope, drawn upward to the right", 20, 20, 25, 10, 0, 0, W, H},
      {"point", 7, 7, 7, 7, 0, 0, W, H},
      {"horizontal", -5, 30, 100, 30, 0, 0, W, H},
      {"cut by a smaller rectangle", -20, 30, 90, -30, 10, 8, 30, 20},
      {"long, through the dda", -300001, -200000, 300000, 200047, 0, 0, W, H},
      {"longer, walked", -2000001, 1000020, 2000000, -1000000, 0, 0, W, H},
      {"longer and upright", 17, -1500000, 40, 1500001, 0, 0, W, H},
      {"longer, at half a pixel a step", -4000000, -1999980, 4000000, 2000020, 0, 0, W, H},
      {"longer, its one step down at x = 10", -1999991, 20, 2000010, 21, 0, 0, W, H},
      {"long, its one step down at x = 10", -149991, 20, 150010, 21, 0, 0, W, H},
      {"its one step down at x = 32", 1, 5, 62, 6, 0, 0, W, H},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bitmap b = numbered(W, H);
    const std::vector<uint32_t> before(pixels32(b.get()), pixels32(b.get()) + W * H);
    ColourSpanBlit blit;
    ASSERT_TRUE(BeginColourSpanBlit(&blit, 0xABCDEF, b.get(), c.dx, c.dy, c.width, c.height, W, H,
                                    SAFEBLT_BITMAPONLY));
    ColourSpanBlitLine(&blit, c.x1, c.y1, c.x2, c.y2);
    EndColourSpanBlit(&blit);
    // The pixel across after t steps: (2 t s + l) div 2 l from the start's,
    // toward the other end.
    auto across = [](int64_t from, int64_t t, int64_t d, int64_t l) {
      if (l == 0) return from;
      const int64_t s = d < 0 ? -d : d;
      const __int128 k = (static_cast<__int128>(2) * t * s + l) / (2 * static_cast<__int128>(l));
      return from + (d < 0 ? -1 : 1) * static_cast<int64_t>(k);
    };
    int64_t ax = c.x1, ay = c.y1, bx = c.x2, by = c.y2;
    const bool flat = std::llabs(bx - ax) >= std::llabs(by - ay);
    if (flat ? ax > bx : ay > by) std::swap(ax, bx), std::swap(ay, by);
    std::vector<uint32_t> want = before;
    const int64_t steps = flat ? bx - ax : by - ay;
    for (int64_t t = 0; t <= steps; ++t) {
      const int64_t x = flat ? ax + t : across(ax, t, bx - ax, steps);
      const int64_t y = flat ? across(ay, t, by - ay, steps) : ay + t;
      if (x >= 0 && x < c.width && y >= 0 && y < c.height)
        want[static_cast<size_t>((y + c.dy) * W + x + c.dx)] = 0xFFABCDEF;
    }
    const std::vector<uint32_t> got(pixels32(b.get()), pixels32(b.get()) + W * H);
    int wrong = 0;
    for (size_t i = 0; i < got.size(); ++i) wrong += got[i] != want[i];
    EXPECT_EQ(wrong, 0);
    EXPECT_NE(got, before);
  }
}

}  // namespace

namespace {

// A w x h bitmap of colour `on` where the coverage is set and `off`
// elsewhere (row padding too), with that coverage: an alpha channel of
// levels 1 to 255 or a mask.
struct TwoColour {
  Bitmap bitmap, coverage;
  std::vector<uint32_t> rows;  // every pixel of every row, padding included
  int32_t rowLength = 0;
};
TwoColour twoColour(int32_t w, int32_t h, bool alpha, uint32_t on, uint32_t off) {
  TwoColour t;
  t.bitmap.reset(AllocBitmap(w, h, 0, nullptr));
  t.coverage.reset(alpha ? AllocAlphaChannel(w, h, 1, nullptr, 0)
                         : AllocBitMask(nullptr, w, h, 1, nullptr, 0));
  t.rowLength = static_cast<int32_t>(GetBitmapAttr(t.bitmap.get(), 13));
  uint32_t* p = pixels32(t.bitmap.get());
  uint8_t* c = bytes(t.coverage.get());
  const auto row = static_cast<int32_t>(GetBitmapAttr(t.coverage.get(), 1));
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < t.rowLength; ++x) {
      const bool set = x < w && (x * 3 + y) % 4 == 0;
      if (set && alpha) c[y * row + x] = static_cast<uint8_t>(1 + (x * 37 + y * 11) % 255);
      if (set && !alpha) c[y * row + (x >> 3)] |= static_cast<uint8_t>(0x80 >> (x & 7));
      p[y * t.rowLength + x] = set ? on : off;
      t.rows.push_back(set ? on : off);
    }
  return t;
}

}  // namespace

// A bitmap of two pixel values split by its alpha channel or mask kept
// compact shows the same pixels, row padding included, by every way a
// reader reaches them; and blends that read it a row at a time get the
// same rows without making it whole.
TEST(Bitmap, CompactBitmapsGiveBackEveryPixelByEveryRoute) {
  struct Route {
    const char* name;
    uint32_t* (*pixels)(BitmapHandle*);
  } routes[] = {
      {"read lock",
       [](BitmapHandle* b) {
         BitmapLock l;
         EXPECT_NE(LockBitmap(b, 1, &l), 0u);
         return reinterpret_cast<uint32_t*>(l.address);
       }},
      {"lock of the record",
       [](BitmapHandle* b) {
         BitmapLock l;
         EXPECT_NE(LockBitmap(b->backing, 2, &l), 0u);
         return reinterpret_cast<uint32_t*>(l.address);
       }},
      {"address 3",
       [](BitmapHandle* b) { return reinterpret_cast<uint32_t*>(GetBitmapAttr(b, 3)); }},
      {"address 4",
       [](BitmapHandle* b) { return reinterpret_cast<uint32_t*>(GetBitmapAttr(b, 4)); }},
      {"address 23", [](BitmapHandle* b) { return pixels32(b); }},
      {"own address 23",
       [](BitmapHandle* b) { return reinterpret_cast<uint32_t*>(GetSoftBitmapAttr(b, 23)); }},
      {"pixel read",
       [](BitmapHandle* b) {
         EXPECT_EQ(ReadBitmapPixel(b, 0, 0, 0), 0xA01020u);
         return pixels32(b);
       }},
      {"fill without a lock",
       [](BitmapHandle* b) {
         EXPECT_TRUE(FillBitmapRect32(b, 0, 0, 0, 0, 0));
         return pixels32(b);
       }},
  };
  constexpr uint32_t ON = 0xFFA01020, OFF = 0x00123456;
  for (bool alpha : {true, false})
    for (int32_t w : {1, 5, 8, 13, 40}) {
      SCOPED_TRACE(testing::Message() << (alpha ? "alpha " : "mask ") << w);
      for (const Route& r : routes) {
        SCOPED_TRACE(r.name);
        const int32_t h = 3;
        TwoColour t = twoColour(w, h, alpha, ON, OFF);
        BitmapHandle* compact = CompactPixelBitmap(t.bitmap.get(), t.coverage.get());
        ASSERT_NE(compact, t.bitmap.get());
        (void)t.bitmap.release();  // freed by the compaction
        Bitmap kept(compact);
        ASSERT_TRUE(IsCompactBitmap(compact));
        EXPECT_EQ(GetBitmapAttr(compact, 0), w);
        EXPECT_EQ(GetBitmapAttr(compact, 14), h);
        EXPECT_EQ(GetBitmapAttr(compact, 13), t.rowLength);
        std::vector<uint32_t> row(static_cast<size_t>(t.rowLength));
        for (int32_t y = 0; y < h; ++y) {
          ASSERT_TRUE(ReadCompactRow(compact, 0, y, t.rowLength, row.data()));
          EXPECT_TRUE(std::equal(row.begin(), row.end(), t.rows.begin() + y * t.rowLength));
          ASSERT_TRUE(ReadCompactRow(compact, w - 1, y, t.rowLength - w + 1, row.data()));
          EXPECT_EQ(row[0], t.rows[static_cast<size_t>(y * t.rowLength + w - 1)]);
        }
        EXPECT_FALSE(ReadCompactRow(compact, 0, h, 1, row.data()));
        EXPECT_FALSE(ReadCompactRow(compact, 1, 0, t.rowLength, row.data()));
        const uint32_t* p = r.pixels(compact);
        ASSERT_NE(p, nullptr);
        EXPECT_FALSE(IsCompactBitmap(compact));
        EXPECT_TRUE(std::equal(t.rows.begin(), t.rows.end(), p));
        EXPECT_FALSE(ReadCompactRow(compact, 0, 0, 1, row.data()));
      }
    }
}

// Only a bitmap of two values split by its coverage is made compact: any
// other pixel, under the coverage or beside it or in the row padding, a
// coverage smaller than the bitmap, or compaction off leaves it as it is.
TEST(Bitmap, CompactionTakesOnlyTwoValuesSplitByTheCoverage) {
  constexpr uint32_t ON = 0xFF00FF00, OFF = 0;
  struct Case {
    const char* name;
    int32_t x, y;  // the pixel changed
    bool compacts;
  } cases[] = {
      {"unchanged", -1, 0, true},
      {"a covered pixel", 0, 0, false},
      {"an uncovered pixel", 1, 0, false},
      {"a pixel of the row padding", 5, 2, false},
  };
  for (bool alpha : {true, false})
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << (alpha ? "alpha " : "mask ") << c.name);
      TwoColour t = twoColour(5, 3, alpha, ON, OFF);
      if (c.x >= 0) pixels32(t.bitmap.get())[c.y * t.rowLength + c.x] = 0x00ABCDEF;
      BitmapHandle* got = CompactPixelBitmap(t.bitmap.get(), t.coverage.get());
      EXPECT_EQ(got != t.bitmap.get(), c.compacts);
      if (got != t.bitmap.get()) {
        (void)t.bitmap.release();  // freed by the compaction
        t.bitmap.reset(got);
      }
      EXPECT_EQ(IsCompactBitmap(got), c.compacts);
    }
  TwoColour t = twoColour(5, 3, true, ON, OFF);
  Bitmap small(AllocAlphaChannel(4, 3, 1, nullptr, 0));
  EXPECT_EQ(CompactPixelBitmap(t.bitmap.get(), small.get()), t.bitmap.get());
  EXPECT_EQ(CompactPixelBitmap(t.bitmap.get(), nullptr), t.bitmap.get());
  EXPECT_EQ(CompactPixelBitmap(nullptr, t.coverage.get()), nullptr);
  SetBitmapCompaction(false);
  EXPECT_EQ(CompactPixelBitmap(t.bitmap.get(), t.coverage.get()), t.bitmap.get());
  SetBitmapCompaction(true);
}

// Anti-aliased drawing leaves each set pixel's coverage in its top byte: a
// bitmap so drawn is kept compact too and shows those top bytes, also once
// its alpha channel is written or freed (its pixels are made first), or
// while only read.
TEST(Bitmap, CompactBitmapsKeepTheLevelsTheirAlphaChannelGaveThem) {
  struct Route {
    const char* name;
    void (*touch)(Bitmap* alpha);
    bool staysCompact;
  } routes[] = {
      {"alpha read", [](Bitmap* a) { EXPECT_EQ(ReadBitmapPixel(a->get(), 0, 0, 1), 0u); }, true},
      {"alpha locked for writing",
       [](Bitmap* a) {
         BitmapLock l;
         ASSERT_NE(LockBitmap(a->get(), 0, &l), 0u);
         std::memset(l.address, 7, static_cast<size_t>(l.rowLength) * l.height);
         UnlockBitmap(&l);
       },
       false},
      {"alpha address",
       [](Bitmap* a) {
         std::memset(bytes(a->get()), 9, static_cast<size_t>(GetBitmapAttr(a->get(), 1)) * 3);
       },
       false},
      {"alpha freed", [](Bitmap* a) { a->reset(); }, false},
  };
  for (int32_t w : {5, 13}) {
    for (const Route& r : routes) {
      SCOPED_TRACE(testing::Message() << r.name << " " << w);
      TwoColour t = twoColour(w, 3, true, 0xFF804020, 0);
      uint32_t* p = pixels32(t.bitmap.get());
      const uint8_t* c = bytes(t.coverage.get());
      const auto row = static_cast<int32_t>(GetBitmapAttr(t.coverage.get(), 1));
      for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < w; ++x)
          if (c[y * row + x]) {
            const uint32_t v = 0x804020u | (static_cast<uint32_t>(c[y * row + x]) << 24);
            p[y * t.rowLength + x] = v;
            t.rows[static_cast<size_t>(y * t.rowLength + x)] = v;
          }
      BitmapHandle* compact = CompactPixelBitmap(t.bitmap.get(), t.coverage.get());
      ASSERT_NE(compact, t.bitmap.get());
      (void)t.bitmap.release();  // freed by the compaction
      t.bitmap.reset(compact);
      ASSERT_TRUE(IsCompactBitmap(compact));
      // Another bitmap does not take levels from a channel already lent.
      TwoColour other = twoColour(w, 3, true, 0xFF804020, 0);
      std::memcpy(pixels32(other.bitmap.get()), t.rows.data(), t.rows.size() * sizeof(uint32_t));
      EXPECT_EQ(CompactPixelBitmap(other.bitmap.get(), t.coverage.get()), other.bitmap.get());
      r.touch(&t.coverage);
      EXPECT_EQ(IsCompactBitmap(compact), r.staysCompact);
      BitmapLock l;
      ASSERT_NE(LockBitmap(compact, 1, &l), 0u);
      EXPECT_TRUE(std::equal(t.rows.begin(), t.rows.end(), reinterpret_cast<uint32_t*>(l.address)));
      UnlockBitmap(&l);
      // Freed first, the bitmap lets go of the channel, written after.
      t.bitmap.reset();
      if (t.coverage) {
        BitmapLock write;
        ASSERT_NE(LockBitmap(t.coverage.get(), 0, &write), 0u);
        UnlockBitmap(&write);
      }
    }
  }
}
