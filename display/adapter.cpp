// Display operations routed to the display adapter plug-in when one is
// installed, else to the X11 back end: window opening and closing, border
// sizes, the window copy of refreshed areas, fills, monitors, frame waits,
// sleeps and the event loop.
//
// Invariant: the adapter is asked only about displays whose window handle
// it made (non-zero while the display is open), except for the border
// sizes and monitors, which it answers before a window exists.
#include <algorithm>
#include <cstdlib>
#include <utility>

#include "display/adapter_private.h"
#include "display/context_private.h"
#include "gfx/gfx.h"
#include "platform/linux/platform.h"
#include "plugins/plugins.h"

namespace {

// Reports 1 while a plug-in is installed; InstallAdapterEventHooks hands this to
// SetDisplayAdapterHooks together with adapterWake.
int adapterActive() { return GetDisplayAdapter() ? 1 : 0; }

// Asks the adapter for one event-loop iteration when it has the hook; with no adapter or no hook
// nothing happens, and the result is ERR_NONE either way.
ErrorCode adapterWake() {
  const DisplayAdapter* a = GetDisplayAdapter();
  if (a && a->forceEventLoopIteration) a->forceEventLoopIteration(0);
  return ERR_NONE;
}

// Colours go to the adapter with the alpha inverted (0x00 opaque).
uint32_t adapterColour(uint32_t colour) { return colour ^ 0xFF000000u; }

}  // namespace

// A null result means the X11 back end serves every call in this file.
const DisplayAdapter* DisplayAdapterInUse() { return GetDisplayAdapter(); }

// Builds a fresh X11Window from the record on each call, so changes made to the returned value
// never reach the record; a null record gives a zero-initialised window.
X11Window X11WindowOf(const DisplayRecord* d) {
  X11Window w{};
  if (!d) return w;
  w.record = d->x11;
  // Only child displays get a parent record; top-level ones leave it null.
  w.parent = d->parent ? d->parent->x11 : nullptr;
  w.owner = d;
  w.server = d->xserver;
  w.title = d->title;
  // Only DISPSTATE_OPEN counts as open; any other state gives 0.
  w.open = d->state == DISPSTATE_OPEN ? 1 : 0;
  w.x = d->x;
  w.y = d->y;
  w.width = d->width;
  w.height = d->height;
  w.marginLeft = d->marginLeft;
  w.marginTop = d->marginTop;
  w.marginRight = d->marginRight;
  w.marginBottom = d->marginBottom;
  w.monitor = d->monitor;
  // Each display flag set on the record adds its X11 style bit; flags not in this table add
  // nothing.
  static constexpr struct {
    uint32_t flag, style;
  } STYLES[] = {
      {DSF_BORDERLESS, X11WINDOW_BORDERLESS},
      {DSF_SIZEABLE, X11WINDOW_SIZEABLE},
      {DSF_FIXED, X11WINDOW_FIXED},
      {DSF_NOHIDE, X11WINDOW_NOHIDE},
      {DSF_NOCLOSE, X11WINDOW_NOCLOSE},
      {DSF_ALWAYSONTOP, X11WINDOW_ALWAYSONTOP},
      {DSF_DISABLEBLANKER, X11WINDOW_DISABLEBLANKER},
  };
  for (const auto& s : STYLES)
    if (d->flags & s.flag) w.style |= s.style;
  if (d->fullscreen) w.style |= X11WINDOW_FULLSCREEN;
  // Backfill, fullscreen and child displays all get X11WINDOW_UNMANAGED on top of their other
  // styles.
  if (d->isBackfill || d->fullscreen || d->parent) w.style |= X11WINDOW_UNMANAGED;
  return w;
}

// FrameSizesOf and SetFrameSizes copy the same four border fields in opposite directions, so a
// round trip leaves the record unchanged.
X11FrameSizes FrameSizesOf(const DisplayRecord* d) {
  return X11FrameSizes{d->borderLeft, d->borderTop, d->borderHorizontal, d->borderVertical};
}

void SetFrameSizes(DisplayRecord* d, const X11FrameSizes& frame) {
  d->borderLeft = frame.left;
  d->borderTop = frame.top;
  d->borderHorizontal = frame.horizontal;
  d->borderVertical = frame.vertical;
}

// The handle is kept as an integer; zero becomes null, as does a null record.
void* AdapterWindowOf(const DisplayRecord* d) {
  return d ? reinterpret_cast<void*>(d->windowHandle) : nullptr;
}

// These bits go to openDisplay and determineBorderSizes. Unlike X11WindowOf, this adds autoscale,
// layer scaling, layers and double buffering, and has no unmanaged bit.
uint32_t AdapterDisplayFlags(const DisplayRecord* d) {
  uint32_t f = 0;
  if (d->flags & DSF_BORDERLESS) f |= QM_DISPLAY_BORDERLESS;
  if (d->flags & DSF_SIZEABLE) f |= QM_DISPLAY_SIZEABLE;
  if (d->flags & DSF_FIXED) f |= QM_DISPLAY_FIXED;
  if (d->flags & DSF_NOHIDE) f |= QM_DISPLAY_NOHIDE;
  if (d->flags & DSF_NOCLOSE) f |= QM_DISPLAY_NOCLOSE;
  if (d->autoscale) f |= QM_DISPLAY_AUTOSCALE;
  if (d->layerscale) f |= QM_DISPLAY_LAYERSCALE;
  if (d->layers) f |= QM_DISPLAY_LAYERS;
  if (d->doubleBuffer) f |= QM_DISPLAY_DOUBLEBUFFER;
  if (d->fullscreen) f |= QM_DISPLAY_FULLSCREEN;
  if (d->flags & DSF_DISABLEBLANKER) f |= QM_DISPLAY_DISABLEBLANKER;
  if (d->flags & DSF_ALWAYSONTOP) f |= QM_DISPLAY_ALWAYSONTOP;
  return f;
}

// Without an adapter, bordersKnown is set before X11 is asked and stays set even when
// DetermineX11BorderSizes fails. The frame starts from the record's current sizes and is written
// back whatever the result.
ErrorCode DetermineDisplayBorderSizes(DisplayRecord* d) {
  const DisplayAdapter* a = GetDisplayAdapter();
  if (!a) {
    d->bordersKnown = 1;
    X11FrameSizes frame = FrameSizesOf(d);
    ErrorCode error = DetermineX11BorderSizes(X11WindowOf(d), &frame);
    SetFrameSizes(d, frame);
    return error;
  }
  // An adapter without the hook leaves every border at zero. Example: left 4, right 4, top 20,
  // bottom 4 give borderHorizontal 8 and borderVertical 24.
  int32_t left = 0, right = 0, top = 0, bottom = 0;
  if (a->determineBorderSizes)
    a->determineBorderSizes(AdapterDisplayFlags(d), &left, &right, &top, &bottom);
  d->borderLeft = left;
  d->borderTop = top;
  d->borderHorizontal = left + right;
  d->borderVertical = top + bottom;
  d->bordersKnown = 1;
  return ERR_NONE;
}

// A is dereferenced unchecked, so this is called only while an adapter is installed. A missing
// openDisplay hook or a null window gives ERR_WINDOW and leaves windowHandle untouched.
ErrorCode OpenAdapterWindow(DisplayRecord* d) {
  const DisplayAdapter* a = GetDisplayAdapter();
  void* window = a->openDisplay ? a->openDisplay(d->title, d->x, d->y, d->width, d->height,
                                                 AdapterDisplayFlags(d), nullptr)
                                : nullptr;
  if (!window) return ERR_WINDOW;
  d->windowHandle = reinterpret_cast<uintptr_t>(window);
  return ERR_NONE;
}

// The handle is cleared whether or not closeDisplay ran, so every later call that checks
// windowHandle skips the adapter for this display.
void CloseAdapterWindow(DisplayRecord* d) {
  const DisplayAdapter* a = GetDisplayAdapter();
  if (a && d->windowHandle && a->closeDisplay) a->closeDisplay(AdapterWindowOf(d));
  d->windowHandle = 0;
}

namespace {

// Whether the direct drawing of a display goes to the adapter's window.
bool adapterDraws(const DisplayAdapter* a, const DisplayRecord* d) {
  // Drawing needs a window handle and either an open display or an adapter that sets
  // QM_ADAPTER_CLOSEDBLITS.
  return d->windowHandle && (d->state == DISPSTATE_OPEN || (a->flags & QM_ADAPTER_CLOSEDBLITS));
}

// No display has a hardware double buffer on this platform, so the native
// drawing always goes to the window.
// One pixel through X11 (the native back end has no line primitive).
void x11Pixel(DisplayRecord* d, int32_t x, int32_t y, uint32_t colour) {
  // Every native pixel is a 1x1 rectangle fill.
  FillX11Rect(X11WindowOf(d), x, y, 1, 1, colour);
}

}  // namespace

// The X11 path passes any size through; the adapter path skips empty or negative sizes and shifts
// by the margins. Callbacks are told in every case, with unshifted coordinates.
void FillDisplayRect(DisplayRecord* d, int32_t x, int32_t y, int32_t width, int32_t height,
                     uint32_t colour, uint32_t flags) {
  const DisplayAdapter* a = GetDisplayAdapter();
  if (!a) {
    FillX11Rect(X11WindowOf(d), x, y, width, height, colour);
  } else if (adapterDraws(a, d) && a->rectFill && width > 0 && height > 0) {
    a->rectFill(AdapterWindowOf(d), x + d->marginLeft, y + d->marginTop, width, height,
                adapterColour(colour), flags);
  }
  // The colour given to callbacks is the adapter's form with the alpha inverted, even when no
  // adapter is installed.
  intptr_t values[5] = {x, y, width, height, static_cast<intptr_t>(adapterColour(colour))};
  CallDisplayCallbacks(d, QM_DCB_RECTFILL, values);
}

void DrawDisplayLine(DisplayRecord* d, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                     uint32_t colour) {
  const DisplayAdapter* a = GetDisplayAdapter();
  // The lambda captures nothing so that it can serve as a plain function pointer; the display and
  // colour travel through the data pointer instead.
  std::pair<DisplayRecord*, uint32_t> pixel{d, colour};
  if (!a) {
    // One 1x1 fill per walked pixel, so a corner-to-corner line on 640x480 costs one X11 fill for
    // each pixel WalkLinePixels yields.
    WalkLinePixels(
        x1, y1, x2, y2,
        [](void* data, int32_t x, int32_t y) {
          const auto* p = static_cast<const std::pair<DisplayRecord*, uint32_t>*>(data);
          x11Pixel(p->first, x, y, p->second);
        },
        &pixel);
  } else if (adapterDraws(a, d) && a->line) {
    // Both end points are shifted by the same margins; the line itself is not clipped here.
    a->line(AdapterWindowOf(d), x1 + d->marginLeft, y1 + d->marginTop, x2 + d->marginLeft,
            y2 + d->marginTop, adapterColour(colour), 0);
  }
  intptr_t values[5] = {x1, y1, x2, y2, static_cast<intptr_t>(adapterColour(colour))};
  CallDisplayCallbacks(d, QM_DCB_LINE, values);
}

// Follows the same pattern as FillDisplayRect: draw on one back end, then notify callbacks with
// the unshifted point.
void WriteDisplayPixel(DisplayRecord* d, int32_t x, int32_t y, uint32_t colour) {
  const DisplayAdapter* a = GetDisplayAdapter();
  if (!a) {
    x11Pixel(d, x, y, colour);
  } else if (adapterDraws(a, d) && a->writePixel) {
    a->writePixel(AdapterWindowOf(d), x + d->marginLeft, y + d->marginTop, adapterColour(colour),
                  0);
  }
  intptr_t values[3] = {x, y, static_cast<intptr_t>(adapterColour(colour))};
  CallDisplayCallbacks(d, QM_DCB_PIXEL, values);
}

void ActivateDisplayWindow(DisplayRecord* d) {
  const DisplayAdapter* a = GetDisplayAdapter();
  if (!a) {
    ActivateX11Window(d->x11);
    return;
  }
  // Unlike ActivateDisplayWindowFocus, this always asks the adapter to take focus. On X11 both do
  // the same.
  if (d->windowHandle && a->activateDisplay) a->activateDisplay(AdapterWindowOf(d), 1);
}

void ActivateDisplayWindowFocus(DisplayRecord* d, int takeFocus) {
  const DisplayAdapter* a = GetDisplayAdapter();
  if (!a) {
    ActivateX11Window(d->x11);
    return;
  }
  if (d->windowHandle && a->activateDisplay)
    a->activateDisplay(AdapterWindowOf(d), takeFocus ? 1 : 0);
}

// When sized is zero, X11 only moves the window and the adapter is passed 0 for width and height.
void SizeMoveDisplayWindow(DisplayRecord* d, int sized) {
  const DisplayAdapter* a = GetDisplayAdapter();
  if (!a) {
    if (sized)
      SizeMoveX11Window(X11WindowOf(d));
    else
      MoveX11Window(d->x11, d->x, d->y);
    return;
  }
  if (d->windowHandle && a->sizeMoveDisplay)
    a->sizeMoveDisplay(AdapterWindowOf(d), d->x, d->y, sized ? d->width : 0, sized ? d->height : 0,
                       0, 0);
}

void SetDisplayPointerVisible(DisplayRecord* d, int visible) {
  const DisplayAdapter* a = GetDisplayAdapter();
  if (!a) {
    if (visible)
      ShowX11Pointer(d->x11);
    else
      HideX11Pointer(d->x11);
    return;
  }
  if (d->windowHandle && a->showHidePointer) a->showHidePointer(AdapterWindowOf(d), visible);
}

void ClearDisplayWindow(DisplayRecord* d, uint32_t colour) {
  // The X11 window is always redrawn from its bitmap, so only an adapter's
  // window has anything to clear.
  const DisplayAdapter* a = GetDisplayAdapter();
  if (a && d->windowHandle && a->cls) a->cls(AdapterWindowOf(d), adapterColour(colour), 0);
}

void SetDisplayWindowTitle(DisplayRecord* d) {
  const DisplayAdapter* a = GetDisplayAdapter();
  if (!a) {
    SetX11WindowTitle(d->x11, d->title);
    return;
  }
  if (d->windowHandle && a->setDisplayTitle) a->setDisplayTitle(AdapterWindowOf(d), d->title);
}

// A non-zero minimise becomes 0 for the adapter's show argument. Only the X11 path can return an
// error.
ErrorCode ShowHideDisplayWindow(DisplayRecord* d, int minimise) {
  const DisplayAdapter* a = GetDisplayAdapter();
  if (!a) return IconifyX11Window(X11WindowOf(d), minimise);
  if (d->windowHandle && a->showHideDisplay)
    a->showHideDisplay(AdapterWindowOf(d), minimise ? 0 : 1, 0);
  return ERR_NONE;
}

void MoveDisplayPointer(DisplayRecord* d, int32_t x, int32_t y) {
  const DisplayAdapter* a = GetDisplayAdapter();
  if (!a) {
    MoveX11Pointer(d->x11, x, y);
    return;
  }
  if (d->windowHandle && a->movePointer) a->movePointer(AdapterWindowOf(d), x, y);
}

// Out is cleared first, so every failing path leaves it null. Note the X11 call takes the hot spot
// before the size.
ErrorCode CreateDisplayPointer(const uint32_t* argb, int32_t width, int32_t height, int32_t hotX,
                               int32_t hotY, void** out) {
  *out = nullptr;
  const DisplayAdapter* a = GetDisplayAdapter();
  if (!a) {
    X11PointerNode* node = nullptr;
    ErrorCode e = CreateX11Pointer(argb, hotX, hotY, &node, width, height);
    *out = node;
    return e;
  }
  // A missing hook and a null pointer both report ERR_POINTERIMG.
  if (!a->createPointer) return ERR_POINTERIMG;
  *out = a->createPointer(argb, width, height, hotX, hotY);
  return *out ? ERR_NONE : ERR_POINTERIMG;
}

// The pointer is freed by whichever back end is installed now, so it must have come from that same
// back end.
void FreeDisplayPointer(void* pointer) {
  if (!pointer) return;
  const DisplayAdapter* a = GetDisplayAdapter();
  if (!a) {
    FreeX11Pointer(static_cast<X11PointerNode*>(pointer));
    return;
  }
  if (a->freePointer) a->freePointer(pointer);
}

void SetDisplayPointer(DisplayRecord* d, void* pointer, int32_t kind) {
  const DisplayAdapter* a = GetDisplayAdapter();
  if (!a) {
    SetX11Pointer(d->x11, static_cast<X11PointerNode*>(pointer), kind);
    return;
  }
  // The adapter receives the pointer only for kind 2; any other kind sends null.
  if (d->windowHandle && a->setPointer)
    a->setPointer(AdapterWindowOf(d), kind == 2 ? pointer : nullptr);
}

void ShowDisplayPointer(DisplayRecord* d, int visible) { SetDisplayPointerVisible(d, visible); }

// The two unnamed arguments are ignored. Sizes below 1 fail before either back end is asked.
ErrorCode GrabDisplayPixels(DisplayRecord* d, int32_t x, int32_t y, int32_t width, int32_t height,
                            int32_t, int32_t, BitmapHandle** bitmap) {
  *bitmap = nullptr;
  if (width < 1 || height < 1) return ERR_GRABSCREEN;
  const DisplayAdapter* a = GetDisplayAdapter();
  if (!a) {
    *bitmap = GrabX11ScreenPixels(X11WindowOf(d), x, y, width, height);
    return *bitmap ? ERR_NONE : ERR_GRABSCREEN;
  }
  if (!a->grabScreenPixels) return ERR_GRABSCREEN;
  // The adapter grabs by coordinates alone, not by window. Its pixels are copied into a new bitmap
  // and returned to it whether or not the copy succeeded.
  uint32_t* pixels = a->grabScreenPixels(x, y, width, height);
  if (!pixels) return ERR_GRABSCREEN;
  BitmapHandle* made = nullptr;
  ErrorCode e =
      CreateBitmapFromRGB(pixels, -1, width, height, width, 0, 0, nullptr, &made, nullptr, nullptr);
  if (a->freeGrabScreenPixels) a->freeGrabScreenPixels(pixels);
  if (e) return e;
  *bitmap = made;
  return ERR_NONE;
}

// A is dereferenced unchecked, so an adapter must be installed. Only the destination is shifted by
// the margins; source coordinates are bitmap-relative.
void AdapterWindowCopy(DisplayRecord* d, BitmapHandle* source, int32_t sx, int32_t sy, int32_t dx,
                       int32_t dy, int32_t width, int32_t height, int32_t scaledWidth,
                       int32_t scaledHeight, int hostScaled) {
  const DisplayAdapter* a = GetDisplayAdapter();
  bool reachable =
      d->state == DISPSTATE_OPEN || ((a->flags & QM_ADAPTER_CLOSEDBLITS) && d->windowHandle);
  if (!reachable || !d->windowHandle || !a->bltBitMap || width <= 0 || height <= 0) return;
  BitmapLock lock;
  // A bitmap that cannot be locked is skipped silently.
  if (!LockBitmap(source, 1, &lock)) return;
  QmBlitRequest r = {};
  r.srcX = sx;
  r.srcY = sy;
  r.dstX = dx + d->marginLeft;
  r.dstY = dy + d->marginTop;
  r.width = width;
  r.height = height;
  // Scaled sizes go out only when the host does not scale and both are positive, and
  // QM_BLIT_UNSCALED is set only then.
  if (!hostScaled && scaledWidth > 0 && scaledHeight > 0) {
    r.scaledWidth = scaledWidth;
    r.scaledHeight = scaledHeight;
    r.flags |= QM_BLIT_UNSCALED;
  }
  r.smooth = d->smooth;
  // The row pitch is in bytes: a 640-pixel row at 4 bytes per pixel gives 2560.
  r.source = QmPixelSource{lock.address, lock.rowLength * lock.bytesPerPixel, lock.pixelFormat,
                           lock.width, lock.height};
  a->bltBitMap(source->backing, AdapterWindowOf(d), &r, QM_BLITDEST_WINDOW);
  UnlockBitmap(&lock);
}

// The handled flag is true only for adapters with QM_ADAPTER_MONITORS, so callers fall back when
// it is false.
MonitorNode* AdapterMonitorList(DisplayRecord* d, bool* handled) {
  const DisplayAdapter* a = GetDisplayAdapter();
  *handled = a && (a->flags & QM_ADAPTER_MONITORS);
  if (!*handled || !a->getMonitorInfo) return nullptr;
  auto* list =
      static_cast<QmMonitorInfo*>(a->getMonitorInfo(QM_MONITORQUERY_MONITORS, d ? d->monitor : 0));
  if (!list) return nullptr;
  MonitorNode* result = nullptr;
  MonitorNode** tail = &result;
  // The list ends at the first entry with zero width or height. The tail pointer keeps the nodes
  // in the adapter's order.
  for (const QmMonitorInfo* m = list; m->width > 0 && m->height > 0; m++) {
    auto* node = static_cast<MonitorNode*>(AllocMemory(sizeof(MonitorNode), 1));
    if (!node) {
      // An allocation failure drops the whole chain.
      FreeMonitorList(result);
      result = nullptr;
      break;
    }
    *node = MonitorNode{nullptr, m->x, m->y, m->width, m->height};
    *tail = node;
    tail = &node->next;
  }
  // The adapter's list is released on every path that received one, including after a failed
  // allocation.
  if (a->freeMonitorInfo) a->freeMonitorInfo(list);
  return result;
}

// A non-zero code from the hook is stored in error and reported as 1. With no adapter or no hook,
// the result is 0 and error is untouched.
int AdapterHandleEvents(VmState* L, ErrorCode* error) {
  const DisplayAdapter* a = GetDisplayAdapter();
  if (!a) return 0;
  int32_t code = a->handleEvents ? a->handleEvents(L, 0) : 0;
  if (code != 0 && error) *error = code;
  return code != 0;
}

// Returns true whenever an adapter exists, even without the hook; error is always written, so a
// zero code clears it. The wait passes -1 as its second argument.
bool AdapterWaitEvents(VmState* L, ErrorCode* error) {
  const DisplayAdapter* a = GetDisplayAdapter();
  if (!a) return false;
  int32_t code = a->waitEvents ? a->waitEvents(L, -1) : 0;
  if (error) *error = code;
  return true;
}

bool AdapterRunsMainLoop() {
  const DisplayAdapter* a = GetDisplayAdapter();
  return a && a->adapterMainLoop;
}

void InstallAdapterEventHooks() {
  SetDisplayAdapterHooks(adapterActive, adapterWake);
  SetDisplayAdapterWait(AdapterWaitEvents);
}

void WaitDisplayVBlank(VmState*, DisplayRecord* d, int32_t frame) {
  // What was drawn on the window shows before the frame's wait, not after.
  if (d) ShowNotedWindowPixels(X11WindowOf(d));
  const DisplayAdapter* a = GetDisplayAdapter();
  // The adapter paces the frame only with QM_ADAPTER_VWAITS and a window; everything else waits
  // out the frame interval.
  bool adapterWaits = a && (a->flags & QM_ADAPTER_VWAITS) && d && d->windowHandle;
  if (adapterWaits) {
    QmVWaitRequest request = {1, frame, 0};
    if (a->vwait) a->vwait(AdapterWindowOf(d), &request);
  } else {
    WaitFrameInterval(d, 0);
  }
  // A callback that does not take the frame itself leaves a closed native
  // display to wait another frame, so that it paces as an open one does.
  if (OfferVBlankToCallbacks(d, frame) && !a && d->state == DISPSTATE_CLOSED)
    WaitFrameInterval(d, 1);
}

// An adapter without bit 32 yields ERR_NONE with no display. An id with autoId false and number 0
// selects the current display.
ErrorCode GetHardwareBitmapDisplay(ObjectId id, DisplayRecord** out) {
  *out = nullptr;
  if (!(AdapterSupportedBitmapFlags(32) & 32)) return ERR_NONE;
  DisplayRecord* d = nullptr;
  if (!id.autoId && id.number == 0) {
    d = GetCurrentDisplay();
  } else if (ErrorCode e = FindDisplayById(id, &d)) {
    return e;
  }
  // A display without an adapter window counts as closed for this call.
  if (!d || !d->windowHandle) return ERR_HWBMCLOSEDISP;
  *out = d;
  return ERR_NONE;
}

int AdapterDoubleBuffers() {
  const DisplayAdapter* a = GetDisplayAdapter();
  return a && (a->flags & QM_ADAPTER_DOUBLEBUFFERS) ? 1 : 0;
}

// A non-zero answer of the hook is its refusal.
ErrorCode AdapterBeginDoubleBuffer(DisplayRecord* d) {
  const DisplayAdapter* a = GetDisplayAdapter();
  if (!a || !a->beginDoubleBuffer || !d->windowHandle) return ERR_NONE;
  return a->beginDoubleBuffer(AdapterWindowOf(d)) ? ERR_DISPLAYADAPTERSUPPORT : ERR_NONE;
}

ErrorCode AdapterEndDoubleBuffer(DisplayRecord* d) {
  const DisplayAdapter* a = GetDisplayAdapter();
  if (!a || !a->endDoubleBuffer || !d->windowHandle) return ERR_NONE;
  return a->endDoubleBuffer(AdapterWindowOf(d)) ? ERR_DISPLAYADAPTERSUPPORT : ERR_NONE;
}

ErrorCode AdapterFlip(DisplayRecord* d, int32_t sync) {
  const DisplayAdapter* a = GetDisplayAdapter();
  if (!a || !a->flip || !d->windowHandle) return ERR_NONE;
  // The request passes 1, the sync value and 0. A non-zero answer becomes
  // ERR_DISPLAYADAPTERSUPPORT, as for the two calls above.
  QmFlipRequest request = {1, sync, 0};
  return a->flip(AdapterWindowOf(d), &request) ? ERR_DISPLAYADAPTERSUPPORT : ERR_NONE;
}

// With QM_ADAPTER_SLEEPS, the adapter sleeps and events are then polled. Otherwise negative times
// are clamped, so -5 ms sleeps for 0.
ErrorCode SleepViaAdapter(VmState* L, int32_t milliseconds) {
  const DisplayAdapter* a = GetDisplayAdapter();
  if (a && (a->flags & QM_ADAPTER_SLEEPS)) {
    if (a->sleep) a->sleep(L, milliseconds);
    return PollWhileWaiting(L);
  }
  return SleepWithEvents(L, std::max(milliseconds, 0));
}
