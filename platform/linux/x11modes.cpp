// Monitors, screen modes and screen grabs of the X11 back end: the monitor
// rectangles from the server's RandR, asked without libXrandr (one
// rectangle for the whole screen without it), the modes of a display's
// monitor, switching a monitor to a mode for a full-screen display and
// back (XRandR, else XF86VidMode), and copying screen pixels into a bitmap.
// Invariant: every screen-resource, output and CRTC record taken from
// XRandR is freed before the function that took it returns; a refused mode
// switch is reported, never assumed.
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <vector>

#include "platform/linux/dynlib.h"
#include "platform/linux/platform.h"
#include "platform/linux/x11_private.h"
#include "platform/linux/x11calls_private.h"
#include "platform/linux/x11hooks_private.h"
#include "platform/linux/eventhooks_private.h"
#include "platform/linux/desktop_private.h"

#include <X11/Xlibint.h>
#include <X11/extensions/randrproto.h>
// Xlib's internal header defines these as macros; nothing here needs them.
#undef min
#undef max

namespace {

// Allocates a node, stores it where the tail pointer points and moves the tail to the node's next
// field, so each append lands after the one before. On a failed allocation it returns null and
// leaves the list as it was.
X11MonitorNode* appendMonitor(X11MonitorNode*** tail, int32_t x, int32_t y, int32_t w, int32_t h) {
  auto* node = static_cast<X11MonitorNode*>(AllocMemory(sizeof(X11MonitorNode), 1));
  if (!node) return nullptr;
  node->x = x;
  node->y = y;
  node->width = w;
  node->height = h;
  **tail = node;
  *tail = &node->next;
  return node;
}

// The next pointer is read before the node is freed, because the node's memory is gone after
// FreeMemory.
void freeMonitors(X11MonitorNode* list) {
  while (list) {
    X11MonitorNode* next = list->next;
    FreeMemory(list);
    list = next;
  }
}

// Uses the window record's own connection unless DisplayAdapterActive() says otherwise, and
// otherwise looks the connection up by server. A lost connection comes back as null, so callers
// treat a broken server the same as no connection.
X11ConnectionRecord* connectionOf(const X11Window& window) {
  X11ConnectionRecord* c = nullptr;
  if (window.record && window.record->connection && !DisplayAdapterActive())
    c = window.record->connection;
  else if (GetX11Connection(window.server, &c) != ERR_NONE)
    c = nullptr;
  if (c && c->lost.load()) c = nullptr;
  return c;
}

// Only a positive answer is cached in hasRandr13, so a server without RandR 1.3 is asked again on
// every call. For example, version 1.2 gives 0, while 1.5 or 2.0 gives 1.
int isXRandRUsable(X11ConnectionRecord* c) {
  if (!DesktopXRandrAvailable()) return 0;
  if (c->hasRandr13) return 1;
  int opcode = 0, eventBase = 0, errorBase = 0, major = 0, minor = 0;
  // Asked of the server first: libXrandr's own query keeps a record it
  // never frees when the server lacks the extension.
  if (!XQueryExtension(c->display, "RANDR", &opcode, &eventBase, &errorBase)) return 0;
  if (!Dl_XRRQueryExtension(c->display, &eventBase, &errorBase)) return 0;
  if (!Dl_XRRQueryVersion(c->display, &major, &minor)) return 0;
  if (major >= 2 || (major == 1 && minor >= 3)) c->hasRandr13 = 1;
  return c->hasRandr13;
}

// Refresh rate is the dot clock divided by the pixels in one whole frame, rounded. For example,
// 148500000 / (2200 * 1125) = 60. A zero total gives 0 rather than a division by zero.
int32_t refreshOf(const XRRModeInfo& info) {
  if (info.hTotal == 0 || info.vTotal == 0) return 0;
  return static_cast<int32_t>(std::lround(static_cast<double>(info.dotClock) /
                                          (static_cast<double>(info.hTotal) * info.vTotal)));
}

// hasVidMode is a three-state cache: 0 means not yet asked, 1 means present, -1 means absent. The
// extension query therefore runs at most once per connection.
bool hasVidMode(X11ConnectionRecord* c) {
  if (!DesktopLibraryComplete(DESKTOP_XVIDMODE)) return false;
  if (c->hasVidMode == 0) {
    int eventBase = 0, errorBase = 0;
    c->hasVidMode = Dl_XF86VidModeQueryExtension(c->display, &eventBase, &errorBase) ? 1 : -1;
  }
  return c->hasVidMode > 0;
}

// window.monitor is used as a CRTC index, and only the CRTC's first output is read. With a null
// array the result is output->nmode, an upper bound on what a filled call writes, so callers size
// the array with it. A filled call merges modes of equal size: the refresh nearest 60 wins and the
// current flag is OR-ed in. For example, 1920x1080 at 75 followed by 1920x1080 at 60 keeps the 60
// entry.
int32_t randrModes(X11ConnectionRecord* c, const X11Window& window, X11DisplayMode* modes) {
  XRRScreenResources* res = Dl_XRRGetScreenResources(c->display, c->root);
  if (!res) return 0;
  int32_t count = 0;
  if (window.monitor >= 0 && window.monitor < res->ncrtc) {
    XRRCrtcInfo* crtc = Dl_XRRGetCrtcInfo(c->display, res, res->crtcs[window.monitor]);
    if (crtc && crtc->noutput > 0) {
      XRROutputInfo* output = Dl_XRRGetOutputInfo(c->display, res, crtc->outputs[0]);
      if (output) {
        if (!modes) {
          count = output->nmode;
        } else {
          for (int m = 0; m < output->nmode; m++) {
            const XRRModeInfo* info = nullptr;
            for (int i = 0; i < res->nmode && !info; i++)
              if (res->modes[i].id == output->modes[m]) info = &res->modes[i];
            // A mode id the output lists but the screen resources lack is skipped, so count can
            // end below nmode.
            if (!info) continue;
            X11DisplayMode entry{static_cast<int32_t>(info->width),
                                 static_cast<int32_t>(info->height), refreshOf(*info),
                                 info->id == crtc->mode ? 1 : 0, static_cast<uint32_t>(info->id)};
            int32_t same = -1;
            for (int32_t k = 0; k < count && same < 0; k++)
              if (modes[k].width == entry.width && modes[k].height == entry.height) same = k;
            if (same < 0) {
              modes[count++] = entry;
            } else if (std::abs(entry.refresh - 60) < std::abs(modes[same].refresh - 60)) {
              entry.current |= modes[same].current;
              modes[same] = entry;
            } else {
              modes[same].current |= entry.current;
            }
          }
        }
        Dl_XRRFreeOutputInfo(output);
      }
    }
    if (crtc) Dl_XRRFreeCrtcInfo(crtc);
  }
  Dl_XRRFreeScreenResources(res);
  return count;
}

// Only the mode changes: the CRTC keeps its position, rotation and output list. With save set, the
// mode the CRTC had before the switch goes into the record for a later restore.
int setCrtcMode(X11ConnectionRecord* c, const X11Window& window, RRMode mode, int save) {
  XRRScreenResources* res = Dl_XRRGetScreenResources(c->display, c->root);
  if (!res) return 0;
  int done = 0;
  if (window.monitor >= 0 && window.monitor < res->ncrtc) {
    RRCrtc id = res->crtcs[window.monitor];
    XRRCrtcInfo* crtc = Dl_XRRGetCrtcInfo(c->display, res, id);
    if (crtc && crtc->noutput > 0) {
      if (save) window.record->savedRandrMode = crtc->mode;
      // Clears any earlier X error, and XSync makes the server process the request first. Success
      // then needs both a zero status and no new X error.
      TakeX11Error();
      Status status = Dl_XRRSetCrtcConfig(c->display, res, id, CurrentTime, crtc->x, crtc->y, mode,
                                          crtc->rotation, crtc->outputs, crtc->noutput);
      XSync(c->display, False);
      done = status == 0 /* RRSetConfigSuccess */ && TakeX11Error() == 0;
    }
    if (crtc) Dl_XRRFreeCrtcInfo(crtc);
  }
  Dl_XRRFreeScreenResources(res);
  return done;
}

// The monitor list asks the server's RandR directly, through Xlib's own
// request buffer: libXrandr and the two libraries it needs are then loaded
// only for a mode switch, not by every window that is placed on its
// monitor. The opcode, once the server said it speaks RandR 1.3.
int randrOpcode(X11ConnectionRecord* c) {
  // Cached in randrOpcode: 0 means not asked, -1 means absent or older than 1.3, a positive value
  // is the opcode. The value is set to -1 before asking, so any failure sticks.
  if (c->randrOpcode) return c->randrOpcode;
  c->randrOpcode = -1;
  int opcode = 0, eventBase = 0, errorBase = 0;
  if (!XQueryExtension(c->display, "RANDR", &opcode, &eventBase, &errorBase)) return -1;
  Display* dpy = c->display;
  // Xlib's internal request pattern: lock, build the request in the output buffer, wait for the
  // reply, unlock, then run SyncHandle.
  LockDisplay(dpy);
  xRRQueryVersionReq* req;
  GetReq(RRQueryVersion, req);
  req->reqType = static_cast<CARD8>(opcode);
  req->randrReqType = X_RRQueryVersion;
  req->majorVersion = 1;
  req->minorVersion = 3;
  xRRQueryVersionReply rep;
  // xTrue discards reply data past the fixed part, because only the version numbers are read.
  bool ok = _XReply(dpy, reinterpret_cast<xReply*>(&rep), 0, xTrue) != 0;
  UnlockDisplay(dpy);
  SyncHandle();
  if (ok && (rep.majorVersion > 1 || (rep.majorVersion == 1 && rep.minorVersion >= 3)))
    c->randrOpcode = opcode;
  return c->randrOpcode;
}

// Replies longer than this are taken for a broken server.
constexpr CARD32 RANDR_REPLY_WORDS_MAX = 1u << 20;

// The outputs of the screen's current resources and their configuration
// time; false when the request failed.
bool randrOutputs(X11ConnectionRecord* c, int opcode, std::vector<CARD32>* outputs,
                  CARD32* configTime) {
  Display* dpy = c->display;
  LockDisplay(dpy);
  xRRGetScreenResourcesCurrentReq* req;
  GetReq(RRGetScreenResourcesCurrent, req);
  req->reqType = static_cast<CARD8>(opcode);
  req->randrReqType = X_RRGetScreenResourcesCurrent;
  req->window = static_cast<CARD32>(c->root);
  xRRGetScreenResourcesCurrentReply rep;
  bool ok = _XReply(dpy, reinterpret_cast<xReply*>(&rep), 0, xFalse) != 0;
  // Reply length is counted in 4-byte words. A reply over 1<<20 words is eaten unread so the
  // connection stays in step, and the call fails.
  if (ok && rep.length > RANDR_REPLY_WORDS_MAX) {
    _XEatDataWords(dpy, rep.length);
    ok = false;
  } else if (ok) {
    std::vector<CARD32> data(rep.length);
    if (rep.length) _XRead(dpy, reinterpret_cast<char*>(data.data()), rep.length * 4L);
    // The reply data holds nCrtcs CRTC ids and then nOutputs output ids. For example, with nCrtcs
    // 2 and nOutputs 3 the outputs are data[2..5). Both counts must fit in what was read.
    if (size_t(rep.nCrtcs) + rep.nOutputs <= data.size()) {
      outputs->assign(data.begin() + rep.nCrtcs, data.begin() + rep.nCrtcs + rep.nOutputs);
      *configTime = rep.configTimestamp;
    } else {
      ok = false;
    }
  }
  UnlockDisplay(dpy);
  SyncHandle();
  return ok;
}

// The CRTC an output shows, 0 when it is not connected or has none.
CARD32 randrConnectedCrtc(Display* dpy, int opcode, CARD32 output, CARD32 configTime) {
  LockDisplay(dpy);
  xRRGetOutputInfoReq* req;
  GetReq(RRGetOutputInfo, req);
  req->reqType = static_cast<CARD8>(opcode);
  req->randrReqType = X_RRGetOutputInfo;
  req->output = output;
  req->configTimestamp = configTime;
  xRRGetOutputInfoReply rep;
  // The number of words this reply's fixed part has past the generic 32-byte reply, so _XReply
  // reads them into rep. Anything longer, such as names and mode lists, is eaten.
  constexpr CARD32 EXTRA = (sz_xRRGetOutputInfoReply - 32) >> 2;
  CARD32 crtc = 0;
  if (_XReply(dpy, reinterpret_cast<xReply*>(&rep), EXTRA, xFalse)) {
    if (rep.length > EXTRA) _XEatDataWords(dpy, rep.length - EXTRA);
    if (rep.connection == RR_Connected) crtc = rep.crtc;
  }
  UnlockDisplay(dpy);
  SyncHandle();
  return crtc;
}

// The CRTC's rectangle; false when the request failed.
bool randrCrtcRect(Display* dpy, int opcode, CARD32 crtc, CARD32 configTime, int32_t* x, int32_t* y,
                   int32_t* width, int32_t* height) {
  LockDisplay(dpy);
  xRRGetCrtcInfoReq* req;
  GetReq(RRGetCrtcInfo, req);
  req->reqType = static_cast<CARD8>(opcode);
  req->randrReqType = X_RRGetCrtcInfo;
  req->crtc = crtc;
  req->configTimestamp = configTime;
  xRRGetCrtcInfoReply rep;
  bool ok = _XReply(dpy, reinterpret_cast<xReply*>(&rep), 0, xFalse) != 0;
  if (ok) {
    // The variable part is skipped. x and y are signed 16-bit values, so a monitor left of or
    // above the screen origin gets a negative position.
    if (rep.length) _XEatDataWords(dpy, rep.length);
    *x = static_cast<INT16>(rep.x);
    *y = static_cast<INT16>(rep.y);
    *width = rep.width;
    *height = rep.height;
  }
  UnlockDisplay(dpy);
  SyncHandle();
  return ok;
}

}  // namespace

// Builds one node per output that is connected, has a CRTC and has a positive size. Mirrored
// outputs that share a CRTC give equal nodes. An allocation failure frees the partial list and
// returns null. When RandR is missing or failing, or finds nothing, the result is one rectangle
// for the whole screen.
X11MonitorNode* ListX11Monitors(const X11Window& window) {
  X11ConnectionRecord* c = connectionOf(window);
  if (!c) return nullptr;
  X11MonitorNode* list = nullptr;
  X11MonitorNode** tail = &list;
  const int opcode = randrOpcode(c);
  std::vector<CARD32> outputs;
  CARD32 configTime = 0;
  // The check opcode > 0 also rules out the cached -1.
  if (opcode > 0 && randrOutputs(c, opcode, &outputs, &configTime)) {
    bool failed = false;
    for (size_t i = 0; i < outputs.size() && !failed; i++) {
      CARD32 crtc = randrConnectedCrtc(c->display, opcode, outputs[i], configTime);
      int32_t x = 0, y = 0, width = 0, height = 0;
      if (crtc && randrCrtcRect(c->display, opcode, crtc, configTime, &x, &y, &width, &height) &&
          width > 0 && height > 0)
        failed = !appendMonitor(&tail, x, y, width, height);
    }
    if (failed) {
      freeMonitors(list);
      return nullptr;
    }
  }
  // If this allocation fails, the result is null.
  if (!list)
    appendMonitor(&tail, 0, 0, DisplayWidth(c->display, c->screen),
                  DisplayHeight(c->display, c->screen));
  return list;
}

// Callers use two calls: a null array to get the count, then a filled call. XF86VidMode is asked
// only when RandR gave no modes. Its entries carry refresh, current and id of 0, and the first
// line of each size is kept.
int32_t GetX11DisplayModes(const X11Window& window, X11DisplayMode* modes) {
  X11ConnectionRecord* c = connectionOf(window);
  if (!c) return 0;
  int32_t count = isXRandRUsable(c) ? randrModes(c, window, modes) : 0;
  if (count == 0 && hasVidMode(c)) {
    int lines = 0;
    XF86VidModeModeInfo** info = nullptr;
    if (Dl_XF86VidModeGetAllModeLines(c->display, c->screen, &lines, &info) && info) {
      if (!modes) {
        count = lines;
      } else {
        for (int i = 0; i < lines; i++) {
          int32_t w = info[i]->hdisplay, h = info[i]->vdisplay;
          bool seen = false;
          for (int32_t k = 0; k < count && !seen; k++)
            seen = modes[k].width == w && modes[k].height == h;
          if (!seen) modes[count++] = X11DisplayMode{w, h, 0, 0, 0};
        }
      }
      XFree(info);
    }
  }
  return count;
}

// Picks the smallest mode at least width by height. A candidate must be no wider and no taller
// than the best so far, and not the same size. For a request of 800x600 with modes 1024x768,
// 800x600 and 1280x720, 800x600 is chosen, and 1280x720 fails because it is wider than the best.
// Among equal sizes the first wins. Returns -1 when none fits.
int32_t ChooseX11DisplayMode(const X11DisplayMode* modes, int32_t count, int32_t width,
                             int32_t height) {
  int32_t chosen = -1, bestW = 100000, bestH = 100000;
  for (int32_t i = 0; i < count; i++) {
    const X11DisplayMode& m = modes[i];
    if (m.width >= width && m.height >= height && m.width <= bestW && m.height <= bestH &&
        (m.width != bestW || m.height != bestH)) {
      chosen = i;
      bestW = m.width;
      bestH = m.height;
    }
  }
  return chosen;
}

// The RandR path counts the modes, allocates, fills and chooses. The current CRTC mode is saved
// only when the style lacks X11WINDOW_FULLSCREEN, so a switch made while that flag is set keeps
// the first saved mode.
ErrorCode SetFullscreenMode(const X11Window& window, int32_t width, int32_t height) {
  X11ConnectionRecord* c = nullptr;
  ErrorCode error = GetX11Connection(window.server, &c);
  if (error != ERR_NONE) return error;
  if (c->lost.load()) return ERR_XDISPLAY;
  if (isXRandRUsable(c)) {
    int32_t count = GetX11DisplayModes(window, nullptr);
    if (count <= 0) return ERR_NODISPMODES;
    auto* modes = static_cast<X11DisplayMode*>(
        AllocMemoryArray(static_cast<size_t>(count), sizeof(X11DisplayMode), 1));
    if (!modes) return ERR_MEM;
    count = GetX11DisplayModes(window, modes);
    int32_t chosen = ChooseX11DisplayMode(modes, count, width, height);
    // The mode id is read before the array is freed.
    uint32_t id = chosen >= 0 ? modes[chosen].modeId : 0;
    FreeMemory(modes);
    if (count <= 0) return ERR_NODISPMODES;
    if (chosen < 0) return ERR_SCREEN;
    // When setCrtcMode reports failure, control continues to the XF86VidMode path below.
    if (setCrtcMode(c, window, id, !(window.style & X11WINDOW_FULLSCREEN))) return ERR_NONE;
    // A refused switch falls back to XF86VidMode.
  }
  if (!hasVidMode(c)) return ERR_XF86VIDMODEEXT;
  int lines = 0;
  XF86VidModeModeInfo** info = nullptr;
  if (!Dl_XF86VidModeGetAllModeLines(c->display, c->screen, &lines, &info) || !info)
    return ERR_SCREEN;
  // Same rule as ChooseX11DisplayMode, applied to the mode lines.
  int32_t chosen = -1, bestW = 100000, bestH = 100000;
  for (int i = 0; i < lines; i++) {
    int32_t w = info[i]->hdisplay, h = info[i]->vdisplay;
    if (w >= width && h >= height && w <= bestW && h <= bestH && (w != bestW || h != bestH)) {
      chosen = i;
      bestW = w;
      bestH = h;
    }
  }
  if (chosen < 0) {
    XFree(info);
    return ERR_SCREEN;
  }
  // XF86VidModeGetAllModeLines lists the current mode first, so info[0] is what gets restored
  // later. The copy is bounded by the smaller of the two sizes.
  if (!(window.style & X11WINDOW_FULLSCREEN) && lines > 0)
    std::memcpy(window.record->savedVidMode, info[0],
                std::min(sizeof window.record->savedVidMode, sizeof(XF86VidModeModeInfo)));
  TakeX11Error();
  Bool switched = Dl_XF86VidModeSwitchToMode(c->display, c->screen, info[chosen]);
  // Moves the viewport to the origin so the top-left of the screen shows after the switch.
  Dl_XF86VidModeSetViewPort(c->display, c->screen, 0, 0);
  XSync(c->display, False);
  XFree(info);
  return switched && TakeX11Error() == 0 ? ERR_NONE : ERR_SCREEN;
}

// Returns ERR_NONE in every case. It tries the saved RandR mode first and falls back to the saved
// XF86VidMode line. A zero hdisplay means no line was saved, and any X error is taken and dropped.
ErrorCode RestoreScreenMode(const X11Window& window) {
  X11ConnectionRecord* c = connectionOf(window);
  if (!c || !window.record) return ERR_NONE;
  if (isXRandRUsable(c) && window.record->savedRandrMode &&
      setCrtcMode(c, window, window.record->savedRandrMode, 0))
    return ERR_NONE;
  if (hasVidMode(c)) {
    XF86VidModeModeInfo saved;
    std::memset(&saved, 0, sizeof saved);
    std::memcpy(&saved, window.record->savedVidMode,
                std::min(sizeof window.record->savedVidMode, sizeof saved));
    if (saved.hdisplay > 0) {
      Dl_XF86VidModeSwitchToMode(c->display, c->screen, &saved);
      Dl_XF86VidModeSetViewPort(c->display, c->screen, 0, 0);
      XSync(c->display, False);
      TakeX11Error();
    }
  }
  return ERR_NONE;
}

// Returns null for an empty size, a lost connection, a failed XGetImage or a failed bitmap
// allocation or lock. The image is destroyed on every path.
BitmapHandle* GrabX11ScreenPixels(const X11Window& window, int32_t x, int32_t y, int32_t width,
                                  int32_t height) {
  if (width < 1 || height < 1) return nullptr;
  X11ConnectionRecord* c = connectionOf(window);
  if (!c) return nullptr;
  // What was drawn into the program's windows shows in the grab.
  ShowNotedX11Pixels(c);
  // A rectangle outside the root window makes XGetImage fail with an X
  // error: checked, so it becomes a null result.
  TakeX11Error();
  XImage* image = XGetImage(c->display, c->root, x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  XSync(c->display, False);
  if (TakeX11Error() != 0 || !image) {
    if (image) XDestroyImage(image);
    return nullptr;
  }
  const X11BitmapHooks& bitmaps = X11Bitmaps();
  BitmapHandle* bitmap = bitmaps.alloc(width, height);
  BitmapLock lock;
  if (!bitmap || !bitmaps.lock(bitmap, 0, &lock)) {
    bitmaps.free(bitmap);
    XDestroyImage(image);
    return nullptr;
  }
  // Rows are copied only when the root's bytes per pixel (2 for depth 16, else 4) match the
  // bitmap's.
  int bytes = c->rootDepth == 16 ? 2 : 4;
  for (int32_t row = 0; row < height; row++) {
    const uint8_t* src = reinterpret_cast<const uint8_t*>(image->data) +
                         static_cast<ptrdiff_t>(row) * image->bytes_per_line;
    // The two row strides differ. The source uses bytes_per_line, which may include padding, and
    // the destination uses rowLength * bytesPerPixel.
    uint8_t* dst = lock.address + static_cast<ptrdiff_t>(row) * lock.rowLength * lock.bytesPerPixel;
    if (bytes == 2 && lock.bytesPerPixel == 2) {
      std::memcpy(dst, src, static_cast<size_t>(width) * 2);
    } else if (bytes == 4 && lock.bytesPerPixel == 4) {
      for (int32_t i = 0; i < width; i++) {
        uint32_t p;
        std::memcpy(&p, src + i * 4, 4);
        // Pixel format 10 takes the server's pixel as is. Any other format converts the low 24
        // bits through colourToPixel.
        if (lock.pixelFormat != 10) p = bitmaps.colourToPixel(p & 0xffffff, lock.pixelFormat, 0);
        std::memcpy(dst + i * 4, &p, 4);
      }
    }
  }
  bitmaps.unlock(&lock);
  XDestroyImage(image);
  return bitmap;
}
