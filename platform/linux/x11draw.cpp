// Drawing of the X11 back end: lines, points and filled rectangles drawn
// straight into a display's window, and the copy of a bitmap rectangle into
// the window through which every refresh reaches the screen.
// Invariant: nothing is drawn unless the display is open and its window
// exists; plain windows copy no pixel (the image wraps the locked bitmap,
// whose format is the connection's), transparent windows are premultiplied
// by the window's alpha channel on the way.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "platform/linux/x11_private.h"
#include "platform/linux/x11calls_private.h"
#include "platform/linux/x11hooks_private.h"

#include <X11/Xlibint.h>
#include <X11/extensions/shmproto.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
// Xlib's internal header defines these as macros; nothing here needs them.
#undef min
#undef max

namespace {

bool drawable(const X11Window& window) {
  const X11DisplayRecord* rec = window.record;
  return window.open && rec && rec->window && rec->gc && rec->connection &&
         !rec->connection->lost.load();
}

void setDrawColor(X11DisplayRecord* rec, uint32_t colour) {
  int32_t format = rec->connection->pixelFormat;
  unsigned long pixel = format == 10
                            ? (colour & 0xffffff)
                            : X11Bitmaps().colourToPixel(colour, static_cast<uint32_t>(format), 0);
  XSetForeground(rec->display, rec->gc, pixel);
}

constexpr int32_t MAX_CLIPPED_VIDEOS = 64;  // videos kept out of one drawing

// Drawing into the window keeps out of the rectangles that videos draw
// straight into: the window's region with each video's rectangle taken
// away by exclusive or. Flag 32 or no such video: no clip.
Region buildVideoClipRegion(const X11Window& window, uint32_t flags) {
  int32_t rects[4 * MAX_CLIPPED_VIDEOS];
  const int32_t count =
      (flags & 32) ? 0 : QueryX11VideoRects(window.owner, rects, MAX_CLIPPED_VIDEOS);
  if (count <= 0) return nullptr;
  Region region = XCreateRegion();
  if (!region) return nullptr;
  XRectangle all = {
      0, 0, static_cast<unsigned short>(window.width + window.marginLeft + window.marginRight),
      static_cast<unsigned short>(window.height + window.marginTop + window.marginBottom)};
  XUnionRectWithRegion(&all, region, region);
  for (int32_t i = 0; i < count; i++) {
    const int32_t* r = rects + 4 * i;
    if (r[2] <= 0 || r[3] <= 0) continue;
    Region video = XCreateRegion();
    if (!video) continue;
    XRectangle box = {static_cast<short>(r[0] + window.marginLeft),
                      static_cast<short>(r[1] + window.marginTop),
                      static_cast<unsigned short>(r[2]), static_cast<unsigned short>(r[3])};
    XUnionRectWithRegion(&box, video, video);
    XXorRegion(region, video, region);
    XDestroyRegion(video);
  }
  XSetRegion(window.record->display, window.record->gc, region);
  return region;
}

void clearClipRegion(X11DisplayRecord* rec, Region region) {
  if (!region) return;
  XSetClipMask(rec->display, rec->gc, None);
  XDestroyRegion(region);
}

}  // namespace

void DrawX11Line(const X11Window& window, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                 uint32_t colour) {
  if (!drawable(window)) return;
  X11DisplayRecord* rec = window.record;
  ShowNotedWindowPixels(window);
  Region clip = buildVideoClipRegion(window, 0);
  setDrawColor(rec, colour);
  XDrawLine(rec->display, rec->window, rec->gc, x1 + window.marginLeft, y1 + window.marginTop,
            x2 + window.marginLeft, y2 + window.marginTop);
  XFlush(rec->display);
  clearClipRegion(rec, clip);
}

void DrawX11Point(const X11Window& window, int32_t x, int32_t y, uint32_t colour) {
  if (!drawable(window)) return;
  X11DisplayRecord* rec = window.record;
  ShowNotedWindowPixels(window);
  Region clip = buildVideoClipRegion(window, 0);
  setDrawColor(rec, colour);
  XDrawPoint(rec->display, rec->window, rec->gc, x + window.marginLeft, y + window.marginTop);
  XFlush(rec->display);
  clearClipRegion(rec, clip);
}

void FillX11Rect(const X11Window& window, int32_t x, int32_t y, int32_t width, int32_t height,
                 uint32_t colour) {
  if (!drawable(window) || width <= 0 || height <= 0) return;
  X11DisplayRecord* rec = window.record;
  ShowNotedWindowPixels(window);
  Region clip = buildVideoClipRegion(window, 0);
  setDrawColor(rec, colour);
  XFillRectangle(rec->display, rec->window, rec->gc, x + window.marginLeft, y + window.marginTop,
                 static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFlush(rec->display);
  clearClipRegion(rec, clip);
}

namespace {

// The put of one rectangle, not yet flushed: true when a request was made.
bool putRect(BitmapHandle* bitmap, int32_t sx, int32_t sy, const X11Window& window, int32_t dx,
             int32_t dy, int32_t width, int32_t height) {
  if (!drawable(window) || width <= 0 || height <= 0) return false;
  X11DisplayRecord* rec = window.record;
  if (rec->moveDrag || rec->sizeDrag) return false;
  ShowNotedWindowPixels(window);
  const X11BitmapHooks& bitmaps = X11Bitmaps();
  BitmapLock lock;
  if (!bitmaps.lock(bitmap, 1, &lock)) return false;
  // Only the part of the rectangle that lies inside the bitmap is put.
  int32_t w = std::min(width, lock.width - sx), h = std::min(height, lock.height - sy);
  if (sx < 0 || sy < 0 || w <= 0 || h <= 0 ||
      (lock.bytesPerPixel != 2 && lock.bytesPerPixel != 4)) {
    bitmaps.unlock(&lock);
    return false;
  }
  dx += window.marginLeft;
  dy += window.marginTop;
  auto* premultiplied = static_cast<BitmapHandle*>(rec->premultiplied);
  auto* windowAlpha = static_cast<BitmapHandle*>(rec->alphaCopy);
  BitmapLock windowLock{}, alphaLock{};
  char* data = reinterpret_cast<char*>(lock.address);
  int32_t imageWidth = lock.width, imageHeight = lock.height, depth = rec->depth;
  int bytesPerLine = lock.bytesPerPixel * lock.rowLength;
  int pad = depth == 24 ? 32 : depth;
  bool transparent = premultiplied && windowAlpha && lock.bytesPerPixel == 4;
  if (transparent) {
    if (!bitmaps.lock(premultiplied, 0, &windowLock)) {
      bitmaps.unlock(&lock);
      return false;
    }
    if (!bitmaps.lock(windowAlpha, 1, &alphaLock)) {
      bitmaps.unlock(&windowLock);
      bitmaps.unlock(&lock);
      return false;
    }
    // The premultiplied pixels go to the destination position of the
    // window bitmap and the put reads them from there as well.
    int32_t cw = std::min({w, windowLock.width - dx, alphaLock.width - dx});
    int32_t ch = std::min({h, windowLock.height - dy, alphaLock.height - dy});
    for (int32_t y = 0; y < ch && dx >= 0 && dy >= 0; y++) {
      const uint8_t* s = lock.address + (static_cast<ptrdiff_t>(sy + y) * lock.rowLength + sx) * 4;
      uint8_t* d =
          windowLock.address + (static_cast<ptrdiff_t>(dy + y) * windowLock.rowLength + dx) * 4;
      const uint8_t* a =
          alphaLock.address + static_cast<ptrdiff_t>(dy + y) * alphaLock.rowLength + dx;
      for (int32_t x = 0; x < cw; x++, s += 4, d += 4) {
        uint32_t level = a[x];
        if (lock.pixelFormat == 10) {
          d[0] = static_cast<uint8_t>(level * s[0] / 255);
          d[1] = static_cast<uint8_t>(level * s[1] / 255);
          d[2] = static_cast<uint8_t>(level * s[2] / 255);
          d[3] = static_cast<uint8_t>(level);
        } else {
          d[0] = static_cast<uint8_t>(level);
          d[1] = static_cast<uint8_t>(level * s[1] / 255);
          d[2] = static_cast<uint8_t>(level * s[2] / 255);
          d[3] = static_cast<uint8_t>(level * s[3] / 255);
        }
      }
    }
    bitmaps.unlock(&alphaLock);
    bitmaps.unlock(&windowLock);
    bitmaps.unlock(&lock);
    if (!bitmaps.lock(premultiplied, 1, &lock)) return false;
    data = reinterpret_cast<char*>(lock.address);
    imageWidth = lock.width;
    imageHeight = lock.height;
    bytesPerLine = 4 * lock.rowLength;
    depth = 32;
    pad = 32;
    sx = dx;
    sy = dy;
  }
  XImage* image = XCreateImage(rec->display, rec->visual, static_cast<unsigned>(depth), ZPixmap, 0,
                               data, static_cast<unsigned>(imageWidth),
                               static_cast<unsigned>(imageHeight), pad, bytesPerLine);
  const bool made = image != nullptr;
  if (image) {
    Region clip = buildVideoClipRegion(window, 0);
    XPutImage(rec->display, rec->window, rec->gc, image, sx, sy, dx, dy, static_cast<unsigned>(w),
              static_cast<unsigned>(h));
    clearClipRegion(rec, clip);
    image->data = nullptr;  // the pixels belong to the bitmap
    XDestroyImage(image);
  }
  bitmaps.unlock(&lock);
  return made;
}

}  // namespace

// A millisecond: drawing requests wait no longer than this to be sent
// while drawing goes on.
constexpr int64_t DRAWING_FLUSH_NS = 1000000;
// Noted pixels are put while drawing goes on at most once in this many
// times as long as their last put took (the copy into the segment is most
// of a put, and grows with the area drawn between puts, up to the whole
// window): the puts then take a share of the drawing's time that neither
// the window's size nor a busy machine raises, where a put every
// millisecond could take most of it. Between a millisecond and a frame
// of a 60 Hz screen; every wait for events puts them at once.
constexpr int64_t NOTED_PUT_SHARE = 32;
constexpr int64_t NOTED_WAIT_MAX_NS = 16000000;

int64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

void FlushX11Drawing(X11ConnectionRecord* c) {
  if (!c || !c->display) return;
  const int64_t ns = monotonicNs();
  if (ns - c->drawingSentAt < DRAWING_FLUSH_NS && ns >= c->drawingSentAt) {
    c->drawingPending = 1;
    return;
  }
  if (c->notedWindows &&
      (ns - c->notedPutAt >= c->notedWait || ns < c->notedPutAt || c->notedWait <= 0)) {
    ShowNotedX11Pixels(c);
    const int64_t done = monotonicNs();
    c->notedWait = std::clamp((done - ns) * NOTED_PUT_SHARE, DRAWING_FLUSH_NS, NOTED_WAIT_MAX_NS);
    c->notedPutAt = done;
  }
  XFlush(c->display);
  c->drawingSentAt = ns;
  // Notes left waiting go with a later call or the next wait.
  c->drawingPending = c->notedWindows ? 1 : 0;
}

void FlushPendingX11Drawing() {
  for (X11ConnectionRecord* c = GetX11ConnectionList(); c; c = c->next)
    if (c->drawingPending || c->notedWindows) {
      c->drawingPending = 0;
      ShowNotedX11Pixels(c);
      if (!c->lost.load() && c->display) XFlush(c->display);
    }
}

void PutPixelsToWindow(BitmapHandle* bitmap, int32_t sx, int32_t sy, const X11Window& window,
                       int32_t dx, int32_t dy, int32_t width, int32_t height) {
  if (putRect(bitmap, sx, sy, window, dx, dy, width, height))
    FlushX11Drawing(window.record->connection);
}

// ---- Shared-memory puts ----
// A plain window's pixels can reach the server through a segment of
// shared memory (the MIT-SHM extension, asked through Xlib's own request
// buffer as the monitor list asks RandR, so no extension library is
// loaded): a put is then a request of 40 bytes instead of its pixels on
// the socket. The segment mirrors the window bitmap where it was put: the
// rectangle is copied in, then put. The server may read it a little later,
// when it holds the same or newer pixels of the bitmap, so the last put of
// every part still shows that part's last pixels.

namespace {

// The extension's major opcode, asked once; -1 when the server lacks it.
int shmOpcode(X11ConnectionRecord* c) {
  if (c->shmOpcode) return c->shmOpcode;
  c->shmOpcode = -1;
  int opcode = 0, eventBase = 0, errorBase = 0;
  if (XQueryExtension(c->display, "MIT-SHM", &opcode, &eventBase, &errorBase))
    c->shmOpcode = opcode;
  return c->shmOpcode;
}

// A segment of width x height 32-bit pixels attached on both sides; false
// (and never asked again for this window) when the server or the system
// refuses one, as a server on another machine does.
bool shmSegment(X11DisplayRecord* rec, int32_t width, int32_t height) {
  if (rec->shmAddress && rec->shmWidth == width && rec->shmHeight == height) return true;
  if (rec->shmRefused) return false;
  ReleaseX11SharedPixels(rec);
  rec->shmRefused = 1;
  const int opcode = shmOpcode(rec->connection);
  if (opcode < 0 || width <= 0 || height <= 0) return false;
  const int id = shmget(IPC_PRIVATE, static_cast<size_t>(width) * height * 4, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return false;
  }
#ifdef MADV_POPULATE_WRITE
  // Its pages made in one call rather than one fault each as the puts
  // first reach them (a kernel without the advice makes them so anyway).
  madvise(address, static_cast<size_t>(width) * height * 4, MADV_POPULATE_WRITE);
#endif
  Display* dpy = rec->display;
  const XID segment = XAllocID(dpy);
  XSync(dpy, False);
  TakeX11Error();
  LockDisplay(dpy);
  xShmAttachReq* req;
  GetReq(ShmAttach, req);
  req->reqType = static_cast<CARD8>(opcode);
  req->shmReqType = X_ShmAttach;
  req->shmseg = static_cast<CARD32>(segment);
  req->shmid = static_cast<CARD32>(id);
  req->readOnly = xTrue;
  UnlockDisplay(dpy);
  SyncHandle();
  XSync(dpy, False);
  const bool refused = TakeX11Error() != 0;
  // The system frees the segment once both sides have let go of it.
  shmctl(id, IPC_RMID, nullptr);
  if (refused) {
    shmdt(address);
    return false;
  }
  rec->shmAddress = address;
  rec->shmSegment = segment;
  rec->shmWidth = width;
  rec->shmHeight = height;
  rec->shmRefused = 0;
  return true;
}

// The put request of the rectangle of the segment (which mirrors the
// locked bitmap) at the window's place dx, dy (margins included).
void shmPut(X11DisplayRecord* rec, const BitmapLock& lock, int64_t x, int64_t y, int64_t width,
            int64_t height, int64_t dx, int64_t dy) {
  Display* dpy = rec->display;
  LockDisplay(dpy);
  FlushGC(dpy, rec->gc);
  xShmPutImageReq* req;
  GetReq(ShmPutImage, req);
  req->reqType = static_cast<CARD8>(rec->connection->shmOpcode);
  req->shmReqType = X_ShmPutImage;
  req->drawable = static_cast<CARD32>(rec->window);
  req->gc = static_cast<CARD32>(rec->gc->gid);
  req->totalWidth = static_cast<CARD16>(lock.width);
  req->totalHeight = static_cast<CARD16>(lock.height);
  req->srcX = static_cast<CARD16>(x);
  req->srcY = static_cast<CARD16>(y);
  req->srcWidth = static_cast<CARD16>(width);
  req->srcHeight = static_cast<CARD16>(height);
  req->dstX = static_cast<INT16>(dx);
  req->dstY = static_cast<INT16>(dy);
  req->depth = static_cast<CARD8>(rec->depth);
  req->format = ZPixmap;
  req->sendEvent = xFalse;
  req->bpad = 0;
  req->shmseg = static_cast<CARD32>(rec->shmSegment);
  req->offset = 0;
  UnlockDisplay(dpy);
  SyncHandle();
}

// Bytes from src to dst; a large block (of the size given) is written past
// the caches, which the server reads it from anyway and which hold the
// bitmap being drawn.
constexpr size_t STREAMED = size_t{32} << 10;

void copyPixels(uint8_t* dst, const uint8_t* src, size_t bytes, size_t block) {
#ifdef __SSE2__
  if (block >= STREAMED && bytes >= 128) {
    const size_t head = (16 - reinterpret_cast<uintptr_t>(dst) % 16) % 16;
    std::memcpy(dst, src, head);
    dst += head, src += head, bytes -= head;
    for (; bytes >= 64; bytes -= 64, dst += 64, src += 64) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 48));
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst), a);
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 16), b);
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 32), c);
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 48), d);
    }
  }
#else
  (void)block;
#endif
  std::memcpy(dst, src, bytes);
}

// The rows of the rectangle copied from the locked bitmap into the
// segment, at the same places.
void copyToSegment(const X11DisplayRecord* rec, const BitmapLock& lock, int64_t x, int64_t y,
                   int64_t width, int64_t height) {
  auto* to = static_cast<uint8_t*>(rec->shmAddress);
  const size_t block = static_cast<size_t>(width * height) * 4;
  // Whole rows of a bitmap without padding are one block.
  if (x == 0 && width == lock.width && lock.rowLength == lock.width) {
    copyPixels(to + y * width * 4, lock.address + y * width * 4, block, block);
  } else {
    for (int64_t row = y; row < y + height; ++row)
      copyPixels(to + (row * lock.width + x) * 4, lock.address + (row * lock.rowLength + x) * 4,
                 static_cast<size_t>(width) * 4, block);
  }
#ifdef __SSE2__
  if (block >= STREAMED) _mm_sfence();
#endif
}

}  // namespace

void ReleaseX11SharedPixels(X11DisplayRecord* rec) {
  if (!rec || !rec->shmAddress) return;
  X11ConnectionRecord* c = rec->connection;
  if (c && c->display && !c->lost.load() && c->shmOpcode > 0) {
    Display* dpy = c->display;
    LockDisplay(dpy);
    xShmDetachReq* req;
    GetReq(ShmDetach, req);
    req->reqType = static_cast<CARD8>(c->shmOpcode);
    req->shmReqType = X_ShmDetach;
    req->shmseg = static_cast<CARD32>(rec->shmSegment);
    UnlockDisplay(dpy);
    SyncHandle();
    XFlush(dpy);
  }
  shmdt(rec->shmAddress);
  rec->shmAddress = nullptr;
  rec->shmSegment = 0;
  rec->shmWidth = rec->shmHeight = 0;
}

int PutPixelsShared(BitmapHandle* bitmap, const X11Window& window, int32_t x, int32_t y,
                    int32_t width, int32_t height) {
  if (!drawable(window) || width <= 0 || height <= 0) return 1;
  X11DisplayRecord* rec = window.record;
  if (rec->moveDrag || rec->sizeDrag) return 1;
  ShowNotedWindowPixels(window);
  // Transparent windows premultiply, other depths convert, and videos
  // drawn into the window clip the image: those take the image.
  int32_t videos[4];
  if (rec->depth != 24 || (rec->premultiplied && rec->alphaCopy) || rec->shmRefused ||
      QueryX11VideoRects(window.owner, videos, 1) > 0)
    return 0;
  const X11BitmapHooks& bitmaps = X11Bitmaps();
  BitmapLock lock;
  if (!bitmaps.lock(bitmap, 1, &lock)) return 0;
  const int64_t x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int64_t x1 = std::min<int64_t>(int64_t{x} + width, lock.width);
  const int64_t y1 = std::min<int64_t>(int64_t{y} + height, lock.height);
  const int64_t dx = x0 + window.marginLeft, dy = y0 + window.marginTop;
  bool put = lock.bytesPerPixel == 4 && lock.width <= UINT16_MAX && lock.height <= UINT16_MAX &&
             dx >= INT16_MIN && dy >= INT16_MIN && dx <= INT16_MAX && dy <= INT16_MAX &&
             shmSegment(rec, lock.width, lock.height);
  if (put && x0 < x1 && y0 < y1) {
    copyToSegment(rec, lock, x0, y0, x1 - x0, y1 - y0);
    shmPut(rec, lock, x0, y0, x1 - x0, y1 - y0, dx, dy);
    FlushX11Drawing(rec->connection);
  }
  bitmaps.unlock(&lock);
  return put ? 1 : 0;
}

void PutPixelRectsToWindow(BitmapHandle* bitmap, const X11Window& window, const int32_t* rects,
                           int32_t count) {
  bool put = false;
  for (int32_t i = 0; i < count; i++) {
    const int32_t* r = rects + 4 * i;
    put = putRect(bitmap, r[0], r[1], window, r[0], r[1], r[2], r[3]) || put;
  }
  if (put) FlushX11Drawing(window.record->connection);
}

// ---- Noted pixels ----
// Figures drawn into a plain window's bitmap are not put one by one: their
// rectangles are noted by bands of rows, and each time the drawing
// requests go out the noted columns of the bands are put, runs of bands
// together, through the shared segment. A stream of figures then costs a
// few puts a millisecond whatever their count and shape (a slanting line
// notes a rectangle a row), and a part drawn again before the put goes
// once. The put reads the bitmap as it is then: what any noted rectangle
// shows is never older than what was noted.

namespace {

constexpr int32_t NOTED_BAND_ROWS = 8;
// Bands put as one box may hold this many pixels that were not noted:
// about what a request of its own costs.
constexpr int64_t NOTED_SPARE = 256;

void unlinkNoted(X11DisplayRecord* rec) {
  X11ConnectionRecord* c = rec->connection;
  for (X11DisplayRecord** at = c ? &c->notedWindows : nullptr; at && *at; at = &(*at)->notedNext)
    if (*at == rec) {
      *at = rec->notedNext;
      break;
    }
  rec->notedNext = nullptr;
}

// The boxes of the noted bands (x, y, width, height each, in the bitmap)
// into boxes, the bands cleared.
void notedBoxes(X11DisplayRecord* rec, int32_t height, std::vector<int32_t>* boxes) {
  int64_t x0 = 0, x1 = 0, top = 0, bottom = 0, pixels = 0;
  bool open = false;
  auto close = [&] {
    if (open)
      boxes->insert(boxes->end(),
                    {static_cast<int32_t>(x0), static_cast<int32_t>(top),
                     static_cast<int32_t>(x1 - x0), static_cast<int32_t>(bottom - top)});
    open = false;
  };
  for (int32_t b = rec->notedFirst; b <= rec->notedLast; ++b) {
    int32_t* span = rec->notedSpans + 2 * b;
    const int64_t from = span[0], to = span[1];
    span[0] = INT32_MAX;
    span[1] = INT32_MIN;
    if (from >= to) continue;
    const int64_t y0 = int64_t{b} * NOTED_BAND_ROWS;
    const int64_t y1 = std::min<int64_t>(y0 + NOTED_BAND_ROWS, height);
    if (y0 >= y1) continue;
    const int64_t own = (to - from) * (y1 - y0);
    if (open) {
      const int64_t u0 = std::min(x0, from), u1 = std::max(x1, to);
      if ((u1 - u0) * (y1 - top) - (pixels + own) <= NOTED_SPARE) {
        x0 = u0, x1 = u1, bottom = y1, pixels += own;
        continue;
      }
      close();
    }
    x0 = from, x1 = to, top = y0, bottom = y1, pixels = own;
    open = true;
  }
  close();
  rec->notedFirst = INT32_MAX;
  rec->notedLast = -1;
}

// Puts what was noted of the window: through the segment, else (videos
// drawn into the window since, a segment refused) as images.
void showNoted(X11DisplayRecord* rec) {
  auto* bitmap = static_cast<BitmapHandle*>(rec->notedBitmap);
  if (!bitmap) return;
  rec->notedBitmap = nullptr;
  unlinkNoted(rec);
  static std::vector<int32_t> boxes;
  boxes.clear();
  notedBoxes(rec, rec->notedHeight, &boxes);
  const X11Window window = rec->notedWindow;
  if (boxes.empty() || !drawable(window) || rec->moveDrag || rec->sizeDrag) return;
  const int32_t count = static_cast<int32_t>(boxes.size() / 4);
  const X11BitmapHooks& bitmaps = X11Bitmaps();
  BitmapLock lock;
  int32_t videos[4];
  bool shared = QueryX11VideoRects(window.owner, videos, 1) <= 0 && bitmaps.lock(bitmap, 1, &lock);
  if (shared) {
    if (lock.bytesPerPixel == 4 && lock.width <= UINT16_MAX && lock.height <= UINT16_MAX &&
        shmSegment(rec, lock.width, lock.height)) {
      for (int32_t i = 0; i < count; ++i) {
        const int32_t* r = boxes.data() + 4 * i;
        const int64_t dx = int64_t{r[0]} + window.marginLeft, dy = int64_t{r[1]} + window.marginTop;
        if (dx > INT16_MAX || dy > INT16_MAX || r[0] + r[2] > lock.width ||
            r[1] + r[3] > lock.height)
          continue;
        copyToSegment(rec, lock, r[0], r[1], r[2], r[3]);
        shmPut(rec, lock, r[0], r[1], r[2], r[3], dx, dy);
      }
    } else {
      shared = false;
    }
    bitmaps.unlock(&lock);
  }
  if (!shared)
    for (int32_t i = 0; i < count; ++i) {
      const int32_t* r = boxes.data() + 4 * i;
      putRect(bitmap, r[0], r[1], window, r[0], r[1], r[2], r[3]);
    }
}

// While a stream of figures is noted (the drawing waits its millisecond)
// the clock is read once in this many figures, or once they noted this
// many pixels, rather than for every figure: a read costs about what
// noting a small figure does, and a figure takes about what its pixels do
// to draw, so the drawing is sent at most a few small figures late.
constexpr int32_t NOTES_PER_CLOCK = 8;
constexpr int64_t PIXELS_PER_CLOCK = 16384;

// Joins the rectangles (cut to width x height) to the noted bands of the
// record, whose bitmap and bands are set, and sends the drawing when it is
// due.
void noteRects(X11DisplayRecord* rec, int32_t width, int32_t height, const int32_t* rects,
               int32_t count, const int32_t* others, int32_t otherCount) {
  int64_t pixels = 0;
  // The columns of the band at hand are kept aside while rectangles stay
  // in it, as a slanting line's do row after row.
  int32_t* spans = rec->notedSpans;
  int32_t band = -1, from = INT32_MAX, to = INT32_MIN, first = rec->notedFirst,
          last = rec->notedLast;
  auto put = [&] {
    if (band < 0) return;
    spans[2 * band] = std::min(spans[2 * band], from);
    spans[2 * band + 1] = std::max(spans[2 * band + 1], to);
    first = std::min(first, band);
    last = std::max(last, band);
  };
  for (const auto& [list, n] : {std::pair{rects, count}, std::pair{others, otherCount}})
    for (int32_t i = 0; i < n; ++i) {
      const int32_t* r = list + 4 * i;
      const int32_t x0 = std::max(r[0], 0), y0 = std::max(r[1], 0);
      const int32_t x1 = static_cast<int32_t>(std::min<int64_t>(int64_t{r[0]} + r[2], width));
      const int32_t y1 = static_cast<int32_t>(std::min<int64_t>(int64_t{r[1]} + r[3], height));
      if (x0 >= x1 || y0 >= y1) continue;
      pixels += int64_t{x1 - x0} * (y1 - y0);
      const int32_t top = y0 / NOTED_BAND_ROWS, bottom = (y1 - 1) / NOTED_BAND_ROWS;
      if (top == bottom && top == band) {
        from = std::min(from, x0);
        to = std::max(to, x1);
        continue;
      }
      put();
      for (band = top; band < bottom; ++band) {
        spans[2 * band] = std::min(spans[2 * band], x0);
        spans[2 * band + 1] = std::max(spans[2 * band + 1], x1);
      }
      first = std::min(first, top);
      from = x0;
      to = x1;
    }
  put();
  rec->notedFirst = first;
  rec->notedLast = last;
  X11ConnectionRecord* c = rec->connection;
  c->notesUnclocked += 1;
  c->pixelsUnclocked += pixels;
  if (c->drawingPending && c->notesUnclocked < NOTES_PER_CLOCK &&
      c->pixelsUnclocked < PIXELS_PER_CLOCK)
    return;
  c->notesUnclocked = 0;
  c->pixelsUnclocked = 0;
  FlushX11Drawing(c);
}

}  // namespace

int WindowTakesNotedPixels(const X11Window& window) {
  if (!drawable(window)) return 0;
  // As PutPixelsShared: only a window whose pixels the segment can carry.
  const X11DisplayRecord* rec = window.record;
  if (rec->depth != 24 || (rec->premultiplied && rec->alphaCopy) || rec->shmRefused ||
      shmOpcode(rec->connection) < 0)
    return 0;
  // While notes wait to be shown the videos need not be asked again (a
  // lock each time): the showing asks them and puts around any drawn
  // into the window since.
  int32_t videos[4];
  return rec->notedBitmap || QueryX11VideoRects(window.owner, videos, 1) <= 0;
}

int WindowNotesWaitFor(const X11DisplayRecord* record, const BitmapHandle* bitmap, int32_t height) {
  // As WindowTakesNotedPixels for a window the segment can carry: a window
  // made transparent since takes the premultiplied images instead.
  return record && bitmap && record->notedBitmap == bitmap && record->notedHeight == height &&
         record->depth == 24 && !(record->premultiplied && record->alphaCopy) &&
         !record->shmRefused;
}

int NoteWindowPixels(BitmapHandle* bitmap, int32_t width, int32_t height, const X11Window& window,
                     const int32_t* rects, int32_t count, const int32_t* others,
                     int32_t otherCount) {
  if (!drawable(window)) return 1;
  X11DisplayRecord* rec = window.record;
  if (rec->moveDrag || rec->sizeDrag) return 1;
  if (!bitmap || !WindowTakesNotedPixels(window)) return 0;
  if (rec->notedBitmap && (rec->notedBitmap != bitmap || rec->notedHeight != height))
    showNoted(rec);
  if (width < 1 || height < 1) return 1;
  const int32_t bands = (height + NOTED_BAND_ROWS - 1) / NOTED_BAND_ROWS;
  if (rec->notedBands != bands) {
    showNoted(rec);
    FreeMemory(rec->notedSpans);
    rec->notedBands = 0;
    rec->notedSpans = static_cast<int32_t*>(AllocMemoryArray(static_cast<size_t>(bands), 8, 0));
    if (!rec->notedSpans) return 0;
    rec->notedBands = bands;
    for (int32_t b = 0; b < bands; ++b) {
      rec->notedSpans[2 * b] = INT32_MAX;
      rec->notedSpans[2 * b + 1] = INT32_MIN;
    }
    rec->notedFirst = INT32_MAX;
    rec->notedLast = -1;
  }
  if (!rec->notedBitmap) {
    rec->notedBitmap = bitmap;
    rec->notedHeight = height;
    rec->notedNext = rec->connection->notedWindows;
    rec->connection->notedWindows = rec;
  }
  rec->notedWindow = window;
  rec->notedWindow.server = rec->notedWindow.title = nullptr;
  noteRects(rec, width, height, rects, count, others, otherCount);
  return 1;
}

int NoteMoreWindowPixels(X11DisplayRecord* record, BitmapHandle* bitmap, int32_t width,
                         int32_t height, const int32_t* rects, int32_t count, const int32_t* others,
                         int32_t otherCount) {
  // The window took the notes that wait when the first came; its closing
  // drops them, and the videos are asked at the put.
  if (!WindowNotesWaitFor(record, bitmap, height)) return 0;
  if (!drawable(record->notedWindow) || record->moveDrag || record->sizeDrag || width < 1) return 1;
  noteRects(record, width, height, rects, count, others, otherCount);
  return 1;
}

void ShowNotedWindowPixels(const X11Window& window) {
  X11DisplayRecord* rec = window.record;
  if (!rec || !rec->notedBitmap) return;
  showNoted(rec);
  // Sent at once: the caller replaces the bitmap, draws otherwise, or is
  // about to sleep.
  X11ConnectionRecord* c = rec->connection;
  if (c && c->display && !c->lost.load()) XFlush(c->display);
}

void ShowNotedX11Pixels(X11ConnectionRecord* c) {
  while (c && c->notedWindows) showNoted(c->notedWindows);
}

void DropNotedX11Pixels(X11DisplayRecord* rec) {
  if (!rec) return;
  if (rec->notedBitmap) unlinkNoted(rec);
  rec->notedBitmap = nullptr;
  FreeMemory(rec->notedSpans);
  rec->notedSpans = nullptr;
  rec->notedBands = 0;
}
