// Bitmap handles and software bitmaps: allocation and release of pixel
// bitmaps, alpha channels and masks, locks, the attribute query, and the
// operations on single pixels, lines, rectangles, masks and alpha channels
// that run the pixel engine's kernels on locked memory.
// Invariant: a record's buffer always holds rows x bytes per row bytes,
// computed in size_t with overflow checks; a size that does not fit, or
// holds more pixels than BITMAP_MAX_PIXELS, is refused (null), never
// allocated smaller. Every operation clips its
// rectangle to the bitmaps it touches before a kernel runs.
//
// With a display adapter installed, a handle may be backed by the
// adapter's object instead (a video bitmap, or any bitmap of an adapter
// that owns all bitmaps): those lock through the adapter, and pixel
// writes, lines and fills go to the adapter when it draws them.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "gfx/adapter_private.h"
#include "gfx/bitmap_private.h"
#include "gfx/effects_private.h"
#include "gfx/gfx.h"
#include "gfx/hooks_private.h"
#include "gfx/kernels.h"
#include "gfx/pixel_ops.h"
#include "gfx/pixel_private.h"
#include "platform/linux/platform.h"
#include "plugins/plugins.h"

using namespace pixel;

namespace {

// A test seam (SetSoftBitmapFormatOverride); no run state.
int64_t formatOverride = -1;
// A test seam (SetBitmapCompaction): a run compares pixels drawn with
// compact bitmaps and without.
bool compactionOn = true;

// The end of the last run of stamps handed to a thread. Each thread takes
// runs of STAMP_RUN stamps and gives them out one by one, so a lock for
// writing costs no locked instruction; stamps stay unique across threads,
// which is all their readers compare.
constexpr uint64_t STAMP_RUN = 1024;
std::atomic<uint64_t> writeStamps{0};
thread_local uint64_t nextStamp = 0, stampLimit = 0;

bool materialise(const SoftBitmap* record);

// A lock for writing, or the buffer's address handed out (which the caller
// may write through): the record gets a new stamp. A compact bitmap that
// reads its levels from this alpha channel gets its pixels first.
void noteWrite(const SoftBitmap* rec) {
  if (rec->dependent) materialise(rec->dependent);
  // Taken by one writer only, should two threads lock it at once.
  if (__atomic_load_n(&rec->presentWhenWritten, __ATOMIC_RELAXED) &&
      __atomic_exchange_n(&rec->presentWhenWritten, 0u, __ATOMIC_RELAXED))
    MakeMemoryPresent(rec->buffer, static_cast<size_t>(rec->bytesPerRow) * rec->height);
  if (nextStamp == stampLimit) {
    stampLimit = writeStamps.fetch_add(STAMP_RUN, std::memory_order_relaxed) + STAMP_RUN;
    nextStamp = stampLimit - STAMP_RUN;
  }
  __atomic_store_n(&const_cast<SoftBitmap*>(rec)->writeStamp, ++nextStamp, __ATOMIC_RELAXED);
}

// Pixels in a row of the record: its bytes over the bytes of a pixel,
// without a division for the usual sizes; the bytes for a record with no
// pixel size.
int32_t pixelsPerRow(const SoftBitmap* rec) {
  switch (rec->bytesPerPixel) {
    case 4:
      return rec->bytesPerRow >> 2;
    case 2:
      return rec->bytesPerRow >> 1;
    case 1:
      return rec->bytesPerRow;
    default:
      return rec->bytesPerPixel > 0 ? rec->bytesPerRow / rec->bytesPerPixel : rec->bytesPerRow;
  }
}

SoftBitmap* softOf(const BitmapHandle* h) {
  return h && !IsAdapterBacked(h) ? static_cast<SoftBitmap*>(h->backing) : nullptr;
}

// Pixels x .. x + count - 1 of row y of a compact record.
void expandCompactRow(const SoftBitmap* rec, int32_t x, int32_t y, int32_t count, uint32_t* out) {
  const uint8_t* bits = rec->bits + static_cast<ptrdiff_t>(y) * rec->bitsRow;
  const uint32_t on = rec->setPixel, off = rec->clearPixel;
  int32_t i = 0;
  const int32_t inside = std::clamp(rec->width - x, 0, count);
  if (rec->levels) {
    // Set pixels take their top byte from the alpha channel's level.
    const uint8_t* level =
        rec->levels->buffer + static_cast<ptrdiff_t>(y) * rec->levels->bytesPerRow;
    for (; i < inside; ++i)
      out[i] = (bits[(x + i) >> 3] >> (7 - ((x + i) & 7))) & 1
                   ? (on & 0xFFFFFFu) | (static_cast<uint32_t>(level[x + i]) << 24)
                   : off;
    for (; i < count; ++i) out[i] = off;
    return;
  }
  // Whole bytes of bits at a time where the span reaches them.
  for (; i < inside && ((x + i) & 7); ++i)
    out[i] = (bits[(x + i) >> 3] >> (7 - ((x + i) & 7))) & 1 ? on : off;
  for (; i + 8 <= inside; i += 8) {
    const uint32_t b = bits[(x + i) >> 3];
    if (b == 0 || b == 0xFF) {
      std::fill(out + i, out + i + 8, b ? on : off);
      continue;
    }
    for (int32_t k = 0; k < 8; ++k) out[i + k] = (b >> (7 - k)) & 1 ? on : off;
  }
  for (; i < inside; ++i) out[i] = (bits[(x + i) >> 3] >> (7 - ((x + i) & 7))) & 1 ? on : off;
  for (; i < count; ++i) out[i] = off;
}

// Makes a compact record's pixel buffer from its bits, after which it is an
// ordinary record; false when memory runs out (the record stays compact,
// except that one whose levels are about to go keeps the set pixels' top
// byte at full strength).
bool materialise(const SoftBitmap* record) {
  auto* rec = const_cast<SoftBitmap*>(record);
  if (!rec->bits) return true;
  const size_t total = static_cast<size_t>(rec->bytesPerRow) * static_cast<size_t>(rec->height);
  auto* pixels = static_cast<uint8_t*>(AllocMemory(total, 0));
  if (!pixels) {
    if (rec->levels) {
      rec->levels->dependent = nullptr;
      rec->levels = nullptr;
      rec->setPixel |= 0xFF000000u;
    }
    return false;
  }
  const int32_t rowPixels = rec->bytesPerRow >> 2;
  for (int32_t y = 0; y < rec->height; ++y)
    expandCompactRow(
        rec, 0, y, rowPixels,
        reinterpret_cast<uint32_t*>(pixels + static_cast<size_t>(y) * rec->bytesPerRow));
  rec->buffer = pixels;
  rec->ownBuffer = 1;
  rec->bits = nullptr;
  if (rec->levels) {
    rec->levels->dependent = nullptr;
    rec->levels = nullptr;
  }
  return true;
}

// Gives an adapter's backing back to the adapter that made it.
void releaseAdapterBacking(void* backing, bool video) {
  const DisplayAdapter* a = BitmapAdapter();
  if (!a || !backing) return;
  if (video) {
    if ((a->flags & QM_ADAPTER_VIDEOBITMAPS) && a->freeVideoBitMap) a->freeVideoBitMap(backing);
  } else if (a->freeBitMap) {
    a->freeBitMap(backing);
  }
}

// A handle around an adapter's backing; null (the backing given back) when
// the backing is null or the handle cannot be allocated.
BitmapHandle* adapterHandle(uint32_t kind, void* backing, int32_t width, int32_t height, bool video,
                            uint32_t prepared) {
  if (!backing) return nullptr;
  BitmapHandle* h = NewBitmapHandle(kind, backing, width, height);
  if (!h) {
    releaseAdapterBacking(backing, video);
    return nullptr;
  }
  h->video = video ? 1 : 0;
  h->adapterMade = video ? 0 : 1;
  h->prepared = prepared;
  return h;
}

// An alpha channel or mask of an adapter that owns all bitmaps; tags as
// AllocBitMap takes them (model, memory and its row bytes).
BitmapHandle* allocAdapterPlane(uint32_t kind, const BitmapHandle* model, int32_t width,
                                int32_t height, int32_t clear, uint8_t* memory, int32_t rowBytes) {
  const DisplayAdapter* a = BitmapAdapter();
  if (width <= 0 || height <= 0 || !a->allocBitMap) return nullptr;
  QmTagItem tags[4] = {};
  int n = 0;
  if (model && model->adapterMade) tags[n++] = {1, reinterpret_cast<uintptr_t>(model->backing)};
  if (memory) {
    tags[n++] = {2, reinterpret_cast<uintptr_t>(memory)};
    tags[n++] = {3, static_cast<uintptr_t>(rowBytes)};
  }
  void* backing = a->allocBitMap(static_cast<int32_t>(kind), width, height, clear != 0, tags);
  return adapterHandle(kind, backing, width, height, false, 0);
}

// Attributes of an adapter-backed handle that its backing answers.
intptr_t adapterAttr(const BitmapHandle* h, int32_t code) {
  const DisplayAdapter* a = BitmapAdapter();
  if (!a) return 0;
  uint32_t format = h->kind == BITMAP_ALPHA  ? static_cast<uint32_t>(PIXFMT_ALPHA8)
                    : h->kind == BITMAP_MASK ? static_cast<uint32_t>(PIXFMT_MASK1)
                                             : a->pixelFormat;
  switch (code) {
    case 1:
    case 2:
      return a->getBitMapAttr ? a->getBitMapAttr(h->backing, 2) : 0;
    case 13: {
      intptr_t row = a->getBitMapAttr ? a->getBitMapAttr(h->backing, 2) : 0;
      int32_t bpp = h->kind == BITMAP_PIXELS ? BytesPerPixel(format) : 1;
      return bpp > 0 ? row / bpp : 0;
    }
    case 3:
    case 4:
    case 23: {
      BitmapLock lock;
      if (!LockBitmap(const_cast<BitmapHandle*>(h), 1, &lock)) return 0;
      intptr_t address = reinterpret_cast<intptr_t>(lock.address);
      UnlockBitmap(&lock);
      return address;
    }
    case 21:
      return format;
    default:
      return 0;
  }
}

// LockBitmap of an adapter-backed handle through the adapter's LockBitMap.
uintptr_t lockAdapterBitmap(BitmapHandle* h, bool readOnly, BitmapLock* lock) {
  const DisplayAdapter* a = BitmapAdapter();
  if (!a || !a->lockBitMap) return 0;
  QmAdapterLock al = {};
  if (!a->lockBitMap(h->backing, readOnly ? 1 : 0, &al) || !al.pixels || al.bytesPerRow <= 0) {
    return 0;
  }
  int32_t bpp = h->kind == BITMAP_PIXELS ? BytesPerPixel(al.format) : 1;
  if (bpp <= 0 || h->kind > BITMAP_MASK) {
    if (a->unLockBitMap) a->unLockBitMap(&al);
    return 0;
  }
  lock->address = static_cast<uint8_t*>(al.pixels);
  lock->pixelFormat = h->kind == BITMAP_ALPHA  ? static_cast<uint32_t>(PIXFMT_ALPHA8)
                      : h->kind == BITMAP_MASK ? static_cast<uint32_t>(PIXFMT_MASK1)
                                               : al.format;
  lock->bytesPerPixel = bpp;
  lock->rowLength = al.bytesPerRow / bpp;
  // Never larger than the handle says, whatever the adapter reports.
  lock->width = std::min(al.width, h->width);
  lock->height = std::min(al.height, h->height);
  // Alpha channels and masks count as planes for the callers' checks.
  lock->software = h->kind == BITMAP_PIXELS ? 0 : 1;
  lock->adapterBacking = h->backing;
  lock->adapterToken = al.token;
  lock->token = al.token ? al.token : 1;
  return lock->token;
}

// Bytes per row and total bytes of a record; false when they do not fit.
bool rowSizes(size_t rowBytes, int32_t height, int32_t* outRowBytes, size_t* outTotal) {
  if (rowBytes == 0 || rowBytes > static_cast<size_t>(INT32_MAX) || height <= 0) return false;
  size_t total;
  if (__builtin_mul_overflow(rowBytes, static_cast<size_t>(height), &total)) return false;
  *outRowBytes = static_cast<int32_t>(rowBytes);
  *outTotal = total;
  return true;
}

// A record of the given kind, owning a zero-filled buffer (or wrapping
// memory). Null when the sizes do not fit or memory runs out.
SoftBitmap* newRecord(uint32_t kind, int32_t width, int32_t height, size_t rowBytes, int32_t bpp,
                      uint32_t format, uint8_t* memory, int32_t memoryRowBytes) {
  if (width <= 0 || height <= 0) return nullptr;
  auto* rec = static_cast<SoftBitmap*>(AllocMemory(sizeof(SoftBitmap), 1));
  if (!rec) return nullptr;
  rec->kind = kind;
  rec->width = width;
  rec->height = height;
  rec->bytesPerPixel = bpp;
  rec->pixelFormat = format;
  if (memory) {
    rec->buffer = memory;
    rec->bytesPerRow = memoryRowBytes;
    rec->notOwned = 1;
    return rec;
  }
  size_t total;
  if (!rowSizes(rowBytes, height, &rec->bytesPerRow, &total)) {
    FreeMemory(rec);
    return nullptr;
  }
  // Cleared so that no caller ever sees stale heap contents. A large
  // buffer's fresh pages come in one request at its first write, not with
  // the buffer: a picture that is never drawn on (a window that stays
  // black) costs no pages then.
  rec->buffer = static_cast<uint8_t*>(AllocUntouchedMemory(total));
  if (!rec->buffer) {
    FreeMemory(rec);
    return nullptr;
  }
  rec->presentWhenWritten = 1;
  rec->untouched = 1;
  return rec;
}

// Buffers up to this size are made in one block with their handle and
// record: a small bitmap (a layer's image, a glyph block) then costs one
// heap block instead of three. Larger ones keep a block of their own,
// cleared by pages.
constexpr size_t HANDLE_BLOCK_BUFFER = size_t{48} << 10;

// The handle, its record and its zero-filled buffer of rowBytes x height
// in one block, the buffer at a 16-byte boundary; null when the sizes do
// not fit, the buffer is too large for one block, or memory runs out (the
// caller then makes them apart).
BitmapHandle* newHandleBlock(uint32_t kind, int32_t width, int32_t height, size_t rowBytes,
                             int32_t bpp, uint32_t format, bool* tooLarge) {
  *tooLarge = true;
  int32_t bytesPerRow = 0;
  size_t total = 0;
  if (width <= 0 || height <= 0 || !rowSizes(rowBytes, height, &bytesPerRow, &total) ||
      total > HANDLE_BLOCK_BUFFER)
    return nullptr;
  *tooLarge = false;
  constexpr size_t RECORD_AT = (sizeof(BitmapHandle) + 15) & ~size_t{15};
  constexpr size_t BUFFER_AT = (RECORD_AT + sizeof(SoftBitmap) + 15) & ~size_t{15};
  auto* block = static_cast<uint8_t*>(AllocMemory(BUFFER_AT + total, 1));
  if (!block) return nullptr;
  auto* h = reinterpret_cast<BitmapHandle*>(block);
  auto* rec = new (block + RECORD_AT) SoftBitmap{};
  rec->kind = kind;
  rec->width = width;
  rec->height = height;
  rec->bytesPerPixel = bpp;
  rec->pixelFormat = format;
  rec->bytesPerRow = bytesPerRow;
  rec->buffer = block + BUFFER_AT;
  rec->untouched = 1;
  rec->inHandleBlock = 1;
  h->kind = kind;
  h->backing = rec;
  h->width = width;
  h->height = height;
  return h;
}

BitmapHandle* wrap(uint32_t kind, SoftBitmap* rec, int32_t width, int32_t height) {
  if (!rec) return nullptr;
  auto* h = static_cast<BitmapHandle*>(AllocMemory(sizeof(BitmapHandle), 1));
  if (!h) {
    FreeNativeBitmap(rec);
    return nullptr;
  }
  h->kind = kind;
  h->backing = rec;
  h->width = width;
  h->height = height;
  return h;
}

// Width rounded up to a multiple of 4 pixels (or bytes), in size_t.
size_t roundUp4(int32_t width) {
  return (static_cast<size_t>(width) + 3) & ~static_cast<size_t>(3);
}
size_t maskRowBytes(size_t rowPixels) { return ((rowPixels + 15) >> 3) & ~static_cast<size_t>(1); }

}  // namespace

namespace bitmapint {

bool Lock(BitmapHandle* h, bool readOnly, BitmapLock* lock) {
  return h && LockBitmap(h, readOnly ? 1 : 0, lock) != 0;
}

bool ClipRect(int32_t width, int32_t height, int32_t* x, int32_t* y, int32_t* w, int32_t* h) {
  int64_t x0 = std::max<int64_t>(*x, 0), y0 = std::max<int64_t>(*y, 0);
  int64_t x1 = std::min<int64_t>(static_cast<int64_t>(*x) + *w, width);
  int64_t y1 = std::min<int64_t>(static_cast<int64_t>(*y) + *h, height);
  if (x1 <= x0 || y1 <= y0) return false;
  *x = static_cast<int32_t>(x0);
  *y = static_cast<int32_t>(y0);
  *w = static_cast<int32_t>(x1 - x0);
  *h = static_cast<int32_t>(y1 - y0);
  return true;
}

bool ClipPair(int32_t sw, int32_t sh, int32_t dw, int32_t dh, int32_t* sx, int32_t* sy, int32_t* dx,
              int32_t* dy, int32_t* w, int32_t* h) {
  // Move both origins forward by whatever either one lies outside, then cut
  // the size to both right and bottom edges.
  int64_t shiftX = std::max<int64_t>({0, -static_cast<int64_t>(*sx), -static_cast<int64_t>(*dx)});
  int64_t shiftY = std::max<int64_t>({0, -static_cast<int64_t>(*sy), -static_cast<int64_t>(*dy)});
  int64_t nsx = *sx + shiftX, nsy = *sy + shiftY, ndx = *dx + shiftX, ndy = *dy + shiftY;
  int64_t nw = static_cast<int64_t>(*w) - shiftX, nh = static_cast<int64_t>(*h) - shiftY;
  nw = std::min({nw, sw - nsx, dw - ndx});
  nh = std::min({nh, sh - nsy, dh - ndy});
  if (nw <= 0 || nh <= 0) return false;
  *sx = static_cast<int32_t>(nsx);
  *sy = static_cast<int32_t>(nsy);
  *dx = static_cast<int32_t>(ndx);
  *dy = static_cast<int32_t>(ndy);
  *w = static_cast<int32_t>(nw);
  *h = static_cast<int32_t>(nh);
  return true;
}

bool Inside(const BitmapLock& lock, int32_t x, int32_t y, int32_t w, int32_t h) {
  return x >= 0 && y >= 0 && w >= 0 && h >= 0 && static_cast<int64_t>(x) + w <= lock.width &&
         static_cast<int64_t>(y) + h <= lock.height;
}

}  // namespace bitmapint

using bitmapint::ClipPair;
using bitmapint::ClipRect;

void SetSoftBitmapFormatOverride(int64_t format) { formatOverride = format; }
int64_t GetSoftBitmapFormatOverride() { return formatOverride; }

uint32_t GetSoftBitmapFormat() {
  // An installed adapter's format wins: its pixels are what windows show.
  if (const DisplayAdapter* a = BitmapAdapter(); a && BytesPerPixel(a->pixelFormat) > 0)
    return a->pixelFormat;
  return formatOverride >= 0 ? static_cast<uint32_t>(formatOverride) : PIXFMT_ARGB32;
}

BitmapHandle* NewBitmapHandle(uint32_t kind, void* backing, int32_t width, int32_t height) {
  auto* h = static_cast<BitmapHandle*>(AllocMemory(sizeof(BitmapHandle), 1));
  if (!h) return nullptr;
  h->kind = kind;
  h->backing = backing;
  h->width = width;
  h->height = height;
  return h;
}

SoftBitmap* AllocNativeBitmap(int32_t width, int32_t height, uint32_t flags, uint32_t* outPrepared,
                              uint32_t* outNotOwned, const void* extra) {
  // No platform memory hook on this platform: flag 8 finds no memory and the
  // buffer is always the record's own.
  uint32_t format = GetSoftBitmapFormat();
  int32_t bpp = BytesPerPixel(format);
  if (width <= 0 || height <= 0 || bpp == 0) return nullptr;
  size_t rowBytes;
  if (__builtin_mul_overflow(roundUp4(width), static_cast<size_t>(bpp), &rowBytes)) return nullptr;
  SoftBitmap* rec = newRecord(BITMAP_PIXELS, width, height, rowBytes, bpp, format, nullptr, 0);
  if (!rec) return nullptr;
  if (outNotOwned) *outNotOwned = rec->notOwned;
  if (outPrepared) *outPrepared = flags & 1;
  return rec;
}

void FreeNativeBitmap(SoftBitmap* record) {
  if (!record) return;
  if (record->inHandleBlock) {
    if (record->ownBuffer) FreeMemory(record->buffer);
    return;
  }
  if (!record->notOwned) FreeMemory(record->buffer);
  FreeMemory(record);
}

BitmapHandle* AllocBitmap(int32_t width, int32_t height, uint32_t flags, const void* extra) {
  if (!BitmapSizeFits(width, height)) return nullptr;
  // Without an adapter that makes video bitmaps a video request (flag 8)
  // gets a software bitmap.
  const DisplayAdapter* a = BitmapAdapter();
  if (a && (flags & 8) && (a->flags & QM_ADAPTER_VIDEOBITMAPS)) {
    uint32_t prepared = flags & 1;
    void* backing = AllocAdapterBitmap(width, height, flags, &prepared,
                                       static_cast<const AdapterBitmapSource*>(extra));
    return adapterHandle(BITMAP_PIXELS, backing, width, height, true, prepared);
  }
  if (a && !(flags & 8) && (a->flags & QM_ADAPTER_OWNSBITMAPS)) {
    if (width <= 0 || height <= 0 || !a->allocBitMap) return nullptr;
    return adapterHandle(BITMAP_PIXELS, a->allocBitMap(BITMAP_PIXELS, width, height, 0, nullptr),
                         width, height, false, flags & 1);
  }
  uint32_t prepared = 0;
  if (width > 0 && height > 0 && BytesPerPixel(GetSoftBitmapFormat()) > 0) {
    const int32_t bpp = BytesPerPixel(GetSoftBitmapFormat());
    size_t rowBytes;
    bool tooLarge = true;
    if (!__builtin_mul_overflow(roundUp4(width), static_cast<size_t>(bpp), &rowBytes)) {
      BitmapHandle* h = newHandleBlock(BITMAP_PIXELS, width, height, rowBytes, bpp,
                                       GetSoftBitmapFormat(), &tooLarge);
      if (h) h->prepared = flags & 1;
      if (h || !tooLarge) return h;
    }
  }
  SoftBitmap* rec = AllocNativeBitmap(width, height, flags, &prepared, nullptr, extra);
  BitmapHandle* h = wrap(BITMAP_PIXELS, rec, width, height);
  if (h) h->prepared = prepared;
  return h;
}

BitmapHandle* AllocAlphaChannel(int32_t width, int32_t height, int32_t clear, uint8_t* memory,
                                int32_t rowBytes) {
  if (!BitmapSizeFits(width, height) || (memory && rowBytes < width)) return nullptr;
  if (AdapterOwnsBitmaps())
    return allocAdapterPlane(BITMAP_ALPHA, nullptr, width, height, clear, memory, rowBytes);
  if (!memory) {
    bool tooLarge = true;
    BitmapHandle* h =
        newHandleBlock(BITMAP_ALPHA, width, height, roundUp4(width), 1, PIXFMT_ALPHA8, &tooLarge);
    if (h || !tooLarge) return h;
  }
  SoftBitmap* rec =
      newRecord(BITMAP_ALPHA, width, height, roundUp4(width), 1, PIXFMT_ALPHA8, memory, rowBytes);
  return wrap(BITMAP_ALPHA, rec, width, height);
}

BitmapHandle* AllocBitMask(const BitmapHandle* model, int32_t width, int32_t height, int32_t clear,
                           uint8_t* memory, int32_t rowBytes) {
  if (!BitmapSizeFits(width, height)) return nullptr;
  if (AdapterOwnsBitmaps())
    return allocAdapterPlane(BITMAP_MASK, model, width, height, clear, memory, rowBytes);
  size_t rowPixels = static_cast<size_t>(std::max(width, 0));
  if (model) rowPixels = static_cast<size_t>(std::max<intptr_t>(GetBitmapAttr(model, 13), width));
  size_t bytes = maskRowBytes(rowPixels);
  if (memory && static_cast<size_t>(rowBytes) * 8 < static_cast<size_t>(std::max(width, 0)))
    return nullptr;
  if (!memory) {
    bool tooLarge = true;
    BitmapHandle* h = newHandleBlock(BITMAP_MASK, width, height, bytes, 1, PIXFMT_MASK1, &tooLarge);
    if (h || !tooLarge) return h;
  }
  SoftBitmap* rec = newRecord(BITMAP_MASK, width, height, bytes, 1, PIXFMT_MASK1, memory, rowBytes);
  return wrap(BITMAP_MASK, rec, width, height);
}

void FreeBitmap(BitmapHandle* handle) {
  if (!handle) return;
  if (SoftBitmap* rec = softOf(handle)) {
    // An alpha channel that a compact bitmap reads its levels from gives
    // them to it first; a compact bitmap lets go of its channel.
    if (rec->dependent) materialise(rec->dependent);
    if (rec->levels) rec->levels->dependent = nullptr;
  }
  if (IsAdapterBacked(handle))
    releaseAdapterBacking(handle->backing, handle->video != 0);
  else
    FreeNativeBitmap(softOf(handle));
  FreeMemory(handle);
}

void FreeAlphaChannel(BitmapHandle* handle) { FreeBitmap(handle); }
void FreeBitMask(BitmapHandle* handle) { FreeBitmap(handle); }

BitmapHandle* CloneAlphaChannel(const BitmapHandle* alpha, int32_t width, int32_t height) {
  BitmapLock src, dst;
  if (!alpha || !LockBitmap(const_cast<BitmapHandle*>(alpha), 1, &src)) return nullptr;
  BitmapHandle* h = AllocAlphaChannel(width, height, 1, nullptr, 0);
  if (h && LockBitmap(h, 0, &dst)) {
    size_t n = static_cast<size_t>(std::min(src.rowLength, dst.rowLength));
    int32_t rows = std::min(src.height, dst.height);
    for (int32_t j = 0; j < rows; ++j)
      std::memcpy(dst.address + ByteOffset(0, j, dst.rowLength),
                  src.address + ByteOffset(0, j, src.rowLength), n);
    UnlockBitmap(&dst);
  } else if (h) {
    FreeAlphaChannel(h);
    h = nullptr;
  }
  UnlockBitmap(&src);
  return h;
}

BitmapHandle* AlphaChannelFromARGB(const uint32_t* pixels, int32_t width, int32_t height,
                                   int32_t modulo) {
  BitmapHandle* h = AllocAlphaChannel(width, height, 0, nullptr, 0);
  BitmapLock lock;
  if (!h || !LockBitmap(h, 0, &lock)) {
    FreeAlphaChannel(h);
    return nullptr;
  }
  ExtractAlphaBytes(pixels, std::min(width, lock.width), std::min(height, lock.height), modulo,
                    lock.address, lock.rowLength);
  UnlockBitmap(&lock);
  return h;
}

ErrorCode PrepareVideoBitmap(BitmapHandle* handle) {
  if (!IsRealVideoBitmap(handle) || handle->prepared) return 0;
  const DisplayAdapter* a = BitmapAdapter();
  if (a->doVideoBitMapMethod) {
    const QmTagItem argument[] = {{1, 1}, {0, 0}};
    a->doVideoBitMapMethod(handle->backing, 1, argument);
  }
  handle->prepared = 1;
  return 0;
}

intptr_t GetSoftBitmapAttr(const BitmapHandle* handle, int32_t code) {
  const SoftBitmap* rec = softOf(handle);
  if (!rec) return 0;
  switch (code) {
    case 13:
      return pixelsPerRow(rec);
    case 21:
      return rec->pixelFormat;
    case 23:
      if (!materialise(rec)) return 0;
      rec->untouched = 0;
      noteWrite(rec);
      return reinterpret_cast<intptr_t>(rec->buffer);
    default:
      return 0;
  }
}

intptr_t GetBitmapAttr(const BitmapHandle* handle, int32_t code) {
  const SoftBitmap* rec = softOf(handle);
  switch (code) {
    case 5:
      return 32;
    case 6:
    case 7: {  // the pointer in a display's window: the handle is the display
      if (!handle) return 0;
      int32_t x = 0, y = 0;
      DisplayHooks().pointerPosition(
          reinterpret_cast<DisplayRecord*>(const_cast<BitmapHandle*>(handle)), &x, &y);
      return code == 6 ? x : y;
    }
    case 8:
    case 9:
    case 10:
      return GetPlatformBitmapAttr(handle, code);  // the quit switches
    case 11:
    case 12:
      return 16;
    case 15:
    case 17:
      return 0;
    case 16:
      return 1;
    default:
      break;
  }
  if (!handle) return 0;
  if (IsAdapterBacked(handle)) {
    switch (code) {
      case 1:
      case 2:
      case 3:
      case 4:
      case 13:
      case 21:
      case 23:
        return adapterAttr(handle, code);
      default:
        break;
    }
  }
  switch (code) {
    case 0:
      return handle->width;
    case 1:
    case 2:
      return rec ? rec->bytesPerRow : 0;
    case 3:
    case 4:
      if (!rec || !materialise(rec)) return 0;
      rec->untouched = 0;
      noteWrite(rec);
      return reinterpret_cast<intptr_t>(rec->buffer);
    case 13:
    case 21:
    case 23:
      return GetSoftBitmapAttr(handle, code);
    case 14:
      return handle->height;
    case 18:
      return handle->video;
    case 19:
      return handle->prepared;
    case 20:
      return reinterpret_cast<intptr_t>(handle->backing);
    case 22:
      // Flagged video, but no adapter that makes video bitmaps backs it.
      return handle->video && !AdapterMakesVideoBitmaps() ? 1 : 0;
    default:
      return 0;
  }
}

void* GetBitmapBacking(const BitmapHandle* handle) { return handle ? handle->backing : nullptr; }

int32_t GetRawBitmapSize(const void* backing, int32_t which) {
  if (const DisplayAdapter* a = BitmapAdapter(); a && (a->flags & QM_ADAPTER_OWNSBITMAPS)) {
    if (!backing || !a->getBitMapAttr) return 0;
    return static_cast<int32_t>(a->getBitMapAttr(const_cast<void*>(backing), which == 0 ? 0 : 1));
  }
  const auto* rec = static_cast<const SoftBitmap*>(backing);
  if (!rec) return 0;
  return which == 0 ? rec->width : rec->height;
}

uintptr_t LockBitmap(void* bitmap, uint32_t flags, BitmapLock* lock) {
  std::memset(lock, 0, sizeof(*lock));
  if (!bitmap) return 0;
  if (!(flags & 2) && IsAdapterBacked(static_cast<const BitmapHandle*>(bitmap)))
    return lockAdapterBitmap(static_cast<BitmapHandle*>(bitmap), flags & 1, lock);
  const SoftBitmap* rec = (flags & 2) ? static_cast<const SoftBitmap*>(bitmap)
                                      : softOf(static_cast<const BitmapHandle*>(bitmap));
  if (!rec || !materialise(rec) || !rec->buffer) return 0;
  switch (rec->kind) {
    case BITMAP_PIXELS:
      // A caller-owned pixel buffer is not lockable (it may be an adapter's).
      if (rec->notOwned || rec->bytesPerPixel <= 0) return 0;
      lock->pixelFormat = rec->pixelFormat;
      lock->bytesPerPixel = rec->bytesPerPixel;
      lock->rowLength = pixelsPerRow(rec);
      break;
    case BITMAP_ALPHA:
    case BITMAP_MASK:
      lock->pixelFormat = rec->kind == BITMAP_ALPHA ? PIXFMT_ALPHA8 : PIXFMT_MASK1;
      lock->bytesPerPixel = 1;
      lock->rowLength = rec->bytesPerRow;
      lock->software = 1;
      break;
    default:
      return 0;
  }
  if (!(flags & 1)) noteWrite(rec);
  lock->address = rec->buffer;
  lock->width = rec->width;
  lock->height = rec->height;
  lock->token = 1;
  rec->untouched = 0;
  return lock->token;
}

bool DescribeSoftBitmap(const BitmapHandle* handle, BitmapLock* layout) {
  std::memset(layout, 0, sizeof(*layout));
  const SoftBitmap* rec = softOf(handle);
  // The records LockBitmap would lock as pixels.
  if (!rec || (!rec->buffer && !rec->bits) || rec->kind != BITMAP_PIXELS || rec->notOwned ||
      rec->bytesPerPixel <= 0)
    return false;
  layout->pixelFormat = rec->pixelFormat;
  layout->bytesPerPixel = rec->bytesPerPixel;
  layout->rowLength = pixelsPerRow(rec);
  layout->width = rec->width;
  layout->height = rec->height;
  return true;
}

void PresentBitmapWhenWritten(const BitmapHandle* handle) {
  const SoftBitmap* rec = softOf(handle);
  if (rec && (rec->buffer || rec->bits) && !rec->notOwned) rec->presentWhenWritten = 1;
}

bool SoftBitmapUntouched(const BitmapHandle* handle) {
  const SoftBitmap* rec = softOf(handle);
  return rec && rec->untouched;
}

uint64_t GetBitmapWriteStamp(const BitmapHandle* handle) {
  const SoftBitmap* rec = softOf(handle);
  return rec && !rec->notOwned ? __atomic_load_n(&rec->writeStamp, __ATOMIC_RELAXED) : 0;
}

void UnlockBitmap(BitmapLock* lock) {
  if (!lock) return;
  if (lock->adapterBacking && lock->token) {
    const DisplayAdapter* a = BitmapAdapter();
    QmAdapterLock al = {lock->address,     lock->rowLength * lock->bytesPerPixel,
                        lock->pixelFormat, lock->width,
                        lock->height,      lock->adapterToken};
    if (a && a->unLockBitMap) a->unLockBitMap(&al);
    lock->adapterBacking = nullptr;
  }
  lock->token = 0;
}

ArgbColor ReadLockedPixel(const BitmapLock* lock, int32_t x, int32_t y) {
  int bpp = lock->bytesPerPixel;
  const uint8_t* p = lock->address + Offset(x, y, lock->rowLength, bpp);
  uint32_t v;
  switch (bpp) {
    case 2:
      v = Load16(p);
      break;
    case 3:
      v = (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
      break;
    case 4:
      v = Load32(p);
      break;
    default:
      return 0;
  }
  return PixelToColor(v, lock->pixelFormat, 0) & 0xFFFFFF;
}

uint32_t ReadBitmapPixel(BitmapHandle* handle, int32_t x, int32_t y, int32_t isMask) {
  BitmapLock lock;
  if (!bitmapint::Lock(handle, true, &lock) || !bitmapint::Inside(lock, x, y, 1, 1)) return 0;
  uint32_t v;
  if (isMask)
    v = lock.pixelFormat == PIXFMT_MASK1
            ? MaskBit(lock.address + ByteOffset(0, y, lock.rowLength), x)
            : 0;
  else
    v = ReadLockedPixel(&lock, x, y);
  UnlockBitmap(&lock);
  return v;
}

namespace bitmapint {

void MaskBitOp(uint8_t* row, ptrdiff_t x, int32_t op) {
  switch (op) {
    case 0:
    case 2:
    case 5:
      SetMaskBit(row, x);
      break;
    case 1:
      ClearMaskBit(row, x);
      break;
    case 3:
      FlipMaskBit(row, x);
      break;
    default:
      break;
  }
}

}  // namespace bitmapint

void WriteBitmapPixel(BitmapHandle* handle, int32_t x, int32_t y, uint32_t colour, int32_t isMask) {
  if (uint32_t mode = isMask ? 0 : AdapterDrawMode(handle, QM_DRAWCAP_PIXEL)) {
    const DisplayAdapter* a = BitmapAdapter();
    if (a->writePixel && x >= 0 && y >= 0 && x < handle->width && y < handle->height)
      a->writePixel(handle->backing, x, y, mode < 4 ? InvertColorAlpha(colour, 0) : colour, mode);
    return;
  }
  BitmapLock lock;
  if (!bitmapint::Lock(handle, false, &lock)) return;
  if (bitmapint::Inside(lock, x, y, 1, 1)) {
    if (isMask) {
      if (lock.pixelFormat == PIXFMT_MASK1)
        bitmapint::MaskBitOp(lock.address + ByteOffset(0, y, lock.rowLength), x,
                             static_cast<int32_t>(colour));
    } else {
      uint32_t v = ColorToPixel(colour, lock.pixelFormat, 0);
      uint8_t* p = lock.address + Offset(x, y, lock.rowLength, lock.bytesPerPixel);
      switch (lock.bytesPerPixel) {
        case 2:
          Store16(p, v);
          break;
        case 3:
          p[0] = static_cast<uint8_t>(v >> 16);
          p[1] = static_cast<uint8_t>(v >> 8);
          p[2] = static_cast<uint8_t>(v);
          break;
        case 4:
          Store32(p, v);
          break;
        default:
          break;
      }
    }
  }
  UnlockBitmap(&lock);
}

void FillLockedRect(uint8_t* address, int32_t x, int32_t y, int32_t width, int32_t height,
                    ArgbColor colour, int32_t opacity, int32_t rowLength, uint32_t format) {
  FillPixelRect(address, x, y, width, height, colour, opacity, rowLength, format);
}

void DrawLineLocked(uint8_t* address, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                    ArgbColor colour, int32_t opacity, uint32_t format, int32_t rowLength,
                    int32_t width, int32_t height) {
  PlotContext ctx{};
  ctx.pixels = address;
  ctx.rowLength = rowLength;
  ctx.bytesPerPixel = BytesPerPixel(format);
  ctx.thickness = 1;
  ctx.format = format;
  ctx.opacity = opacity;
  ctx.level = opacity;
  ctx.clip = 1;
  ctx.clipWidth = width;
  ctx.clipHeight = height;
  SetPlotColor(&ctx, colour);
  DrawThickLinePixels(&ctx, x1, y1, x2, y2);
}

void DrawBitmapLine(BitmapHandle* handle, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                    ArgbColor colour) {
  if (uint32_t mode = AdapterDrawMode(handle, QM_DRAWCAP_LINE)) {
    const DisplayAdapter* a = BitmapAdapter();
    if (a->line)
      a->line(handle->backing, x1, y1, x2, y2, mode < 4 ? InvertColorAlpha(colour, 0) : colour,
              mode);
    return;
  }
  BitmapLock lock;
  if (!bitmapint::Lock(handle, false, &lock) || lock.software) return;
  DrawLineLocked(lock.address, x1, y1, x2, y2, colour, 255, lock.pixelFormat, lock.rowLength,
                 lock.width, lock.height);
  UnlockBitmap(&lock);
}

void FillBitmapRect(BitmapHandle* handle, int32_t x, int32_t y, int32_t width, int32_t height,
                    ArgbColor colour) {
  if (uint32_t mode = AdapterDrawMode(handle, QM_DRAWCAP_RECTFILL)) {
    const DisplayAdapter* a = BitmapAdapter();
    if (a->rectFill && ClipRect(handle->width, handle->height, &x, &y, &width, &height))
      a->rectFill(handle->backing, x, y, width, height,
                  mode < 4 ? InvertColorAlpha(colour, 0) : colour, mode);
    return;
  }
  BitmapLock lock;
  if (!bitmapint::Lock(handle, false, &lock) || lock.software) return;
  if (ClipRect(lock.width, lock.height, &x, &y, &width, &height))
    FillLockedRect(lock.address, x, y, width, height, colour, 255, lock.rowLength,
                   lock.pixelFormat);
  UnlockBitmap(&lock);
}

bool FillBitmapRect32(BitmapHandle* handle, int32_t x, int32_t y, int32_t width, int32_t height,
                      ArgbColor colour) {
  // The bitmaps LockBitmap locks as its own pixels and AdapterDrawMode
  // leaves to the kernels.
  if (!handle || IsAdapterBacked(handle) || !PixelFastPathsEnabled()) return false;
  auto* rec = static_cast<SoftBitmap*>(handle->backing);
  if (!rec || !materialise(rec) || !rec->buffer || rec->kind != BITMAP_PIXELS || rec->notOwned ||
      rec->bytesPerPixel != 4)
    return false;
  if (!ClipRect(rec->width, rec->height, &x, &y, &width, &height)) return true;
  noteWrite(rec);
  rec->untouched = 0;
  const ptrdiff_t rowPixels = rec->bytesPerRow >> 2;
  kernels::fillRect32.load(std::memory_order_relaxed)(
      reinterpret_cast<uint32_t*>(rec->buffer) + rowPixels * y + x, rowPixels, width, height,
      ColorToPixel(colour, rec->pixelFormat, 0));
  return true;
}

void SetBitmapCompaction(bool on) { compactionOn = on; }

#if defined(__SSE2__)
namespace {

// A byte's bits in the other order (bit 0 becomes bit 7).
uint8_t reverseBits(uint8_t b) {
  b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

}  // namespace
#endif

namespace {

// What a look at pixels for compaction found: whether they compact, and
// the two values and how the set ones are kept.
struct CompactScan {
  bool compact = false;
  bool exact = true;  // set pixels all alike; else alike but for their levels
  uint32_t on = 0, off = 0;
};

// Pixels rows `stride` apart through an alpha channel: set where its level
// is above 0, all alike there (exact), or alike but for a top byte that is
// the level (levelled, anti-aliased drawing's way, when levelledAllowed),
// and one other value everywhere else, row padding up to rowPixels
// included (read from the rows when paddingStored, else 0, as a fresh
// bitmap holds it).
CompactScan scanThroughAlpha(const uint32_t* pixels, size_t stride, int32_t width, int32_t height,
                             int32_t rowPixels, bool paddingStored, const SoftBitmap* cover,
                             bool levelledAllowed) {
  CompactScan scan;
  bool haveOn = false, haveOff = false;
  auto rowOf = [&](int32_t y) { return pixels + static_cast<size_t>(y) * stride; };
  auto coverOf = [&](int32_t y) {
    return cover->buffer + static_cast<size_t>(y) * cover->bytesPerRow;
  };
  // The first set and the first clear pixel give the two values; then
  // every row is compared with them at once, without a branch a pixel.
  for (int32_t y = 0; y < height && !(haveOn && haveOff); ++y) {
    const uint32_t* row = rowOf(y);
    const uint8_t* c = coverOf(y);
    for (int32_t x = 0; x < rowPixels && !(haveOn && haveOff); ++x) {
      const bool set = x < width && c[x] != 0;
      const uint32_t v = x < width || paddingStored ? row[x] : 0u;
      if (set && !haveOn) scan.on = v;
      if (!set && !haveOff) scan.off = v;
      haveOn = haveOn || set;
      haveOff = haveOff || !set;
    }
  }
  const uint32_t on = scan.on, off = scan.off, onColour = on & 0xFFFFFFu;
  bool levelled = levelledAllowed;
  for (int32_t y = 0; y < height; ++y) {
    const uint32_t* row = rowOf(y);
    const uint8_t* c = coverOf(y);
    uint32_t notExact = 0, notLevelled = 0, notOff = 0;
    int32_t x = 0;
#if defined(__SSE2__)
    // Four pixels at a time: their levels widened to 32 bits, the set ones
    // picked by comparing the levels with 0.
    {
      const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi32(-1);
      const __m128i onV = _mm_set1_epi32(static_cast<int>(on));
      const __m128i offV = _mm_set1_epi32(static_cast<int>(off));
      const __m128i colourBits = _mm_set1_epi32(0xFFFFFF);
      __m128i ne = zero, nl = zero, no = zero;
      for (; x + 4 <= width; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        int32_t four;
        std::memcpy(&four, c + x, 4);
        const __m128i level =
            _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(four), zero), zero);
        const __m128i set = _mm_xor_si128(_mm_cmpeq_epi32(level, zero), ones);
        const __m128i fromOn = _mm_xor_si128(v, onV);
        ne = _mm_or_si128(ne, _mm_and_si128(set, fromOn));
        nl = _mm_or_si128(
            nl, _mm_and_si128(set, _mm_or_si128(_mm_and_si128(fromOn, colourBits),
                                                _mm_xor_si128(_mm_srli_epi32(v, 24), level))));
        no = _mm_or_si128(no, _mm_andnot_si128(set, _mm_xor_si128(v, offV)));
      }
      notExact = _mm_movemask_epi8(_mm_cmpeq_epi8(ne, zero)) != 0xFFFF;
      notLevelled = _mm_movemask_epi8(_mm_cmpeq_epi8(nl, zero)) != 0xFFFF;
      notOff = _mm_movemask_epi8(_mm_cmpeq_epi8(no, zero)) != 0xFFFF;
    }
#endif
    for (; x < width; ++x) {
      const uint32_t v = row[x], level = c[x];
      const uint32_t set = 0u - static_cast<uint32_t>(level != 0);
      notExact |= set & (v ^ on);
      notLevelled |= set & (((v ^ onColour) & 0xFFFFFFu) | ((v >> 24) ^ level));
      notOff |= ~set & (v ^ off);
    }
    for (x = width; x < rowPixels; ++x) notOff |= (paddingStored ? row[x] : 0u) ^ off;
    scan.exact = scan.exact && notExact == 0;
    levelled = levelled && notLevelled == 0;
    if (notOff || (!scan.exact && !levelled)) return scan;
  }
  if (!haveOn) scan.on = scan.off;
  if (!haveOff) scan.off = scan.on;
  scan.compact = true;
  return scan;
}

// The compact bitmap of a scan: the handle (a copy of `model`), its record
// and the bits in one block, as a small bitmap's; null when memory runs
// out. The bits come from the coverage (alpha: level above 0; mask: its
// bits); a levelled bitmap reads its levels from the alpha channel.
BitmapHandle* makeCompact(const BitmapHandle& model, const SoftBitmap& shape,
                          const CompactScan& scan, const SoftBitmap* cover) {
  const bool alpha = cover->kind == BITMAP_ALPHA;
  const size_t bitsRow = (static_cast<size_t>(shape.width) + 7) >> 3;
  constexpr size_t RECORD_AT = (sizeof(BitmapHandle) + 15) & ~size_t{15};
  constexpr size_t BITS_AT = (RECORD_AT + sizeof(SoftBitmap) + 15) & ~size_t{15};
  auto* block =
      static_cast<uint8_t*>(AllocMemory(BITS_AT + bitsRow * static_cast<size_t>(shape.height), 1));
  if (!block) return nullptr;
  auto* h = reinterpret_cast<BitmapHandle*>(block);
  *h = model;
  auto* made = new (block + RECORD_AT) SoftBitmap{};
  made->kind = shape.kind;
  made->width = shape.width;
  made->height = shape.height;
  made->bytesPerRow = shape.bytesPerRow;
  made->bytesPerPixel = shape.bytesPerPixel;
  made->pixelFormat = shape.pixelFormat;
  made->writeStamp = shape.writeStamp;
  made->inHandleBlock = 1;
  made->bits = block + BITS_AT;
  made->bitsRow = static_cast<int32_t>(bitsRow);
  made->setPixel = scan.on;
  made->clearPixel = scan.off;
  if (!scan.exact) {
    made->levels = const_cast<SoftBitmap*>(cover);
    cover->dependent = made;
  }
  for (int32_t y = 0; y < shape.height; ++y) {
    const uint8_t* c = cover->buffer + static_cast<size_t>(y) * cover->bytesPerRow;
    uint8_t* out = made->bits + static_cast<size_t>(y) * bitsRow;
    if (alpha) {
      int32_t x = 0;
#if defined(__SSE2__)
      // Eight levels a byte: their not-0 bits, leftmost first.
      const __m128i zero = _mm_setzero_si128();
      for (; x + 8 <= shape.width; x += 8) {
        const __m128i eight = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + x));
        const auto clear = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(eight, zero)));
        out[x >> 3] = reverseBits(static_cast<uint8_t>(~clear));
      }
#endif
      for (; x < shape.width; ++x)
        if (c[x]) out[x >> 3] = static_cast<uint8_t>(out[x >> 3] | (0x80 >> (x & 7)));
    } else {
      // Mask rows hold the same bit order: whole bytes, the last one cut.
      std::memcpy(out, c, bitsRow);
      if (shape.width & 7) out[bitsRow - 1] &= static_cast<uint8_t>(0xFF00 >> (shape.width & 7));
    }
  }
  h->backing = made;
  return h;
}

}  // namespace

BitmapHandle* CompactPixelBitmap(BitmapHandle* bitmap, const BitmapHandle* coverage) {
  const SoftBitmap* rec = softOf(bitmap);
  const SoftBitmap* cover = softOf(coverage);
  if (!compactionOn || !rec || !cover || rec->kind != BITMAP_PIXELS || !rec->buffer ||
      rec->notOwned || rec->bytesPerPixel != 4 || !cover->buffer ||
      (cover->kind != BITMAP_ALPHA && cover->kind != BITMAP_MASK) || cover->width < rec->width ||
      cover->height < rec->height)
    return bitmap;
  const int32_t rowPixels = rec->bytesPerRow >> 2;
  const auto* pixels = reinterpret_cast<const uint32_t*>(rec->buffer);
  CompactScan scan;
  if (cover->kind == BITMAP_ALPHA) {
    scan = scanThroughAlpha(pixels, static_cast<size_t>(rowPixels), rec->width, rec->height,
                            rowPixels, true, cover, !cover->notOwned && !cover->dependent);
  } else {
    // Through a mask: set pixels all alike.
    bool haveOn = false, haveOff = false;
    for (int32_t y = 0; y < rec->height; ++y) {
      const uint32_t* row = pixels + static_cast<size_t>(y) * rowPixels;
      const uint8_t* c = cover->buffer + static_cast<size_t>(y) * cover->bytesPerRow;
      for (int32_t x = 0; x < rowPixels; ++x) {
        const uint32_t v = row[x];
        if (x < rec->width && ((c[x >> 3] >> (7 - (x & 7))) & 1)) {
          if (!haveOn) {
            haveOn = true;
            scan.on = v;
          }
          if (v != scan.on) return bitmap;
        } else if (!haveOff) {
          haveOff = true;
          scan.off = v;
        } else if (v != scan.off) {
          return bitmap;
        }
      }
    }
    if (!haveOn) scan.on = scan.off;
    if (!haveOff) scan.off = scan.on;
    scan.compact = true;
  }
  if (!scan.compact) return bitmap;
  BitmapHandle* h = makeCompact(*bitmap, *rec, scan, cover);
  if (!h) return bitmap;
  FreeBitmap(bitmap);
  return h;
}

ErrorCode CreateCompactedBitmapFromARGB(const uint32_t* pixels, int32_t width, int32_t height,
                                        BitmapHandle** outBitmap, BitmapHandle** outAlpha) {
  *outBitmap = *outAlpha = nullptr;
  // Where compact bitmaps are made of 32-bit pixels as they come, the
  // pixels are looked at before any bitmap is made: a full bitmap that
  // compaction would free at once is never made.
  if (compactionOn && !AdapterOwnsBitmaps() && GetSoftBitmapFormat() == PIXFMT_ARGB32 &&
      width > 0 && height > 0) {
    BitmapHandle* alpha = AlphaChannelFromARGB(pixels, width, height, width);
    if (!alpha) return ERR_ALLOCALPHA;
    const SoftBitmap* cover = softOf(alpha);
    if (cover && cover->buffer && cover->kind == BITMAP_ALPHA) {
      const auto rowPixels = static_cast<int32_t>(roundUp4(width));
      const CompactScan scan =
          scanThroughAlpha(pixels, static_cast<size_t>(width), width, height, rowPixels, false,
                           cover, !cover->notOwned && !cover->dependent);
      if (scan.compact) {
        BitmapHandle model{};
        model.kind = BITMAP_PIXELS;
        model.width = width;
        model.height = height;
        SoftBitmap shape{};
        shape.kind = BITMAP_PIXELS;
        shape.width = width;
        shape.height = height;
        shape.bytesPerRow = rowPixels * 4;
        shape.bytesPerPixel = 4;
        shape.pixelFormat = PIXFMT_ARGB32;
        if (BitmapHandle* h = makeCompact(model, shape, scan, cover)) {
          noteWrite(static_cast<SoftBitmap*>(h->backing));
          *outBitmap = h;
          *outAlpha = alpha;
          return ERR_NONE;
        }
      }
    }
    FreeAlphaChannel(alpha);
  }
  BitmapHandle* mask = nullptr;
  if (ErrorCode e = CreateBitmapFromRGB(pixels, -1, width, height, width, 0, 8, nullptr, outBitmap,
                                        &mask, outAlpha))
    return e;
  FreeBitMask(mask);
  *outBitmap = CompactPixelBitmap(*outBitmap, *outAlpha);
  return ERR_NONE;
}

bool IsCompactBitmap(const BitmapHandle* bitmap) {
  const SoftBitmap* rec = softOf(bitmap);
  return rec && rec->bits;
}

bool ReadCompactRow(const BitmapHandle* bitmap, int32_t x, int32_t y, int32_t count,
                    uint32_t* out) {
  const SoftBitmap* rec = softOf(bitmap);
  if (!rec || !rec->bits || x < 0 || y < 0 || y >= rec->height || count < 0 ||
      int64_t{x} + count > (rec->bytesPerRow >> 2))
    return false;
  expandCompactRow(rec, x, y, count, out);
  return true;
}

ArgbColor InvertColorAlpha(ArgbColor colour, int32_t force) {
  // Without force only an adapter that takes opacity wants this.
  if (!force) {
    const DisplayAdapter* a = BitmapAdapter();
    if (!a || !(a->flags & QM_ADAPTER_OPACITY)) return colour;
  }
  return ((255 - (colour >> 24)) << 24) | (colour & 0xFFFFFF);
}
