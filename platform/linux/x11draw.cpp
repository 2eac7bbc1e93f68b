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

#include "platform/linux/x11_private.h"
#include "platform/linux/x11calls_private.h"
#include "platform/linux/x11hooks_private.h"

#include <X11/Xlibint.h>
#include <X11/extensions/shmproto.h>
#include <sys/ipc.h>
#include <sys/shm.h>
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

void FlushX11Drawing(X11ConnectionRecord* c) {
  if (!c || !c->display) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t ns = int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
  if (ns - c->drawingSentAt < DRAWING_FLUSH_NS && ns >= c->drawingSentAt) {
    c->drawingPending = 1;
    return;
  }
  XFlush(c->display);
  c->drawingSentAt = ns;
  c->drawingPending = 0;
}

void FlushPendingX11Drawing() {
  for (X11ConnectionRecord* c = GetX11ConnectionList(); c; c = c->next)
    if (c->drawingPending) {
      c->drawingPending = 0;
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
    auto* to = static_cast<uint8_t*>(rec->shmAddress);
    for (int64_t row = y0; row < y1; ++row)
      std::memcpy(to + (row * lock.width + x0) * 4, lock.address + (row * lock.rowLength + x0) * 4,
                  static_cast<size_t>(x1 - x0) * 4);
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
    req->srcX = static_cast<CARD16>(x0);
    req->srcY = static_cast<CARD16>(y0);
    req->srcWidth = static_cast<CARD16>(x1 - x0);
    req->srcHeight = static_cast<CARD16>(y1 - y0);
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
