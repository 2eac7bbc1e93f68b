// Display callbacks: plug-ins that show a display somewhere of their own
// attach a callback to it and are told of every window copy, direct
// drawing, new size and frame; they feed the input of that place back
// through PostDisplayCallbackEvent.
//
// Invariants: a display's callbacks are called in the order they were
// added, each at most once per message, and the list is read again after
// every call, since a callback may remove itself or another one (the
// visited flag marks who was served). Records are unlinked under the
// display-list mutex; PostDisplayCallbackEvent finds the display holding a
// record under the same mutex, as it may run on another thread.
#include <cstring>

#include "display/adapter_private.h"
#include "display/context_private.h"
#include "display/display.h"
#include "display/display_private.h"
#include "display/event_private.h"
#include "platform/linux/platform.h"

namespace {

// Keeps, for each display, a list of plug-in callbacks and tells them of new sizes, window copies
// and vertical blanks through serveEach, which skips bridged records and, during
// RefreshDisplayForCallback, every record but the one being served. Plug-ins write back through a
// record: PostDisplayCallbackEvent finds the record's display under the display-list mutex, stores
// pointer, button and key state in it, posts an event and wakes the event loop. A resize asked for
// off the main thread is parked in the display under its own mutex, and ApplyPendingCallbackResize
// later carries it out through ChangeDisplaySizeForCallback.
constexpr int32_t CALLMODE_BRIDGED = 1;
constexpr int32_t SIZE_HANDLER_SLOT = 5;  // the "SizeWindow" slot of a display's handlers
// The message numbers postToHolder switches on besides 0 to 4, which carry a pointer position.
constexpr int32_t KEY_EVENT = 5, RAWKEY_EVENT = 8, DROP_EVENT = 7, CHAR_EVENT = 6;
// The values block of a window copy.
constexpr int WINDOWCOPY_VALUES = 14;

// The callback being served by RefreshDisplayForCallback, or null.
DisplayCallback* servedCallback = nullptr;

// The display whose list holds record; the caller holds the list mutex.
DisplayRecord* holderOf(const DisplayCallback* record) {
  // A null record belongs to no display, so no display is searched.
  if (!record) return nullptr;
  // Every display and every callback is visited, so the cost grows with the number of callbacks of
  // all displays.
  for (DisplayRecord* d = GetDisplayList(); d; d = reinterpret_cast<DisplayRecord*>(d->head.next))
    for (DisplayCallback* c = d->callbacks; c; c = c->next)
      if (c == record) return d;
  return nullptr;
}

// The mutex is held for the search alone and is released before the display is returned.
DisplayRecord* findHolder(const DisplayCallback* record) {
  MutexGuard guard(displayContext.displayListMutex);
  return holderOf(record);
}

// A tag with a null data pointer asks for nothing: the value is dropped.
void storeWord(const QmTagItem& t, int32_t value) {
  if (t.data) *reinterpret_cast<int32_t*>(t.data) = value;
}

// Both scaled sizes must be positive: with autoscale on, scaleWidth 640 and scaleHeight 0, callers
// report the picture's own size.
bool scaledDrawing(const DisplayRecord* d) {
  return (d->autoscale || d->layerscale) && d->scaleWidth > 0 && d->scaleHeight > 0;
}

// Fills the values of a window copy from a locked bitmap area; false when
// the bitmap cannot be locked.
bool copyValues(const WindowCopyArea& a, intptr_t* v, BitmapLock* lock) {
  // On success the bitmap stays locked; NotifyWindowCopy unlocks it after every callback has read
  // the values.
  if (!a.bitmap || !LockBitmap(a.bitmap, 0, lock)) return false;
  // Bytes per row are rowLength times bytesPerPixel, so 320 pixels of 4 bytes give 1280; then come
  // source and destination positions and the area's size, and two zeros close the block.
  intptr_t values[WINDOWCOPY_VALUES] = {reinterpret_cast<intptr_t>(lock->address),
                                        1,
                                        lock->rowLength * lock->bytesPerPixel,
                                        static_cast<intptr_t>(lock->pixelFormat),
                                        lock->width,
                                        lock->height,
                                        a.sx,
                                        a.sy,
                                        a.dx,
                                        a.dy,
                                        a.width,
                                        a.height,
                                        0,
                                        0};
  std::memcpy(v, values, sizeof values);
  return true;
}

}  // namespace

QmDisplayCallback* AddDisplayCallback(int32_t displayId, QmDisplayCallbackFunc function,
                                      void* userData, const QmTagItem* tags, int32_t callMode) {
  // Every refusal returns null before anything is allocated.
  if (VideoRecorderActive() || !function) return nullptr;
  DisplayRecord* d = nullptr;
  // The number is looked up as a plain numbered identifier, never an automatic one.
  if (FindDisplayById(ObjectId{nullptr, displayId}, &d) != ERR_NONE || !d) return nullptr;
  const BGPic* pic = d->bgpic;
  // The callbacks read the window's pixels as plain opaque rectangles.
  // A hardware double buffer and a video show pixels the window bitmap
  // never holds.
  if (!pic || pic->mask || pic->alpha || d->videoBackBuffer || d->adapterDoubleBuffer)
    return nullptr;
  if (DisplayShowsVideo(d, 0, 0)) return nullptr;
  auto* c = static_cast<DisplayCallback*>(AllocMemory(sizeof(DisplayCallback), 1));
  if (!c) return nullptr;
  c->function = function;
  c->userData = userData;
  c->callMode = callMode;
  c->display = d;
  // A null tags pointer means no tags; the list ends at tag 0.
  for (const QmTagItem* t = tags; t && t->tag; t++) {
    switch (t->tag) {
      case QM_DCBTAG_WIDTH:
        // With scaled drawing the plug-in is told the scaled size, else the picture's size.
        storeWord(*t, scaledDrawing(d) ? d->scaleWidth : pic->width);
        break;
      case QM_DCBTAG_HEIGHT:
        storeWord(*t, scaledDrawing(d) ? d->scaleHeight : pic->height);
        break;
      case QM_DCBTAG_VWAIT:
        c->wantsVWait = t->data != 0;
        break;
      case QM_DCBTAG_USER:
        c->tag4 = t->data;
        break;
      case QM_DCBTAG_BRACKET:
        c->wantsBracket = t->data != 0;
        break;
      case QM_DCBTAG_UNSCALED:
        c->tag5 = t->data;
        break;
      case QM_DCBTAG_PICWIDTH:
        storeWord(*t, pic->width);
        break;
      case QM_DCBTAG_PICHEIGHT:
        storeWord(*t, pic->height);
        break;
      default:
        break;
    }
  }
  // Appending at the tail under the list mutex keeps the call order equal to the order of adding
  // and keeps holderOf on other threads from reading a half-linked list.
  MutexGuard guard(displayContext.displayListMutex);
  DisplayCallback** link = &d->callbacks;
  while (*link) link = &(*link)->next;
  *link = c;
  return c;
}

void RemoveDisplayCallback(QmDisplayCallback* record) {
  if (!record) return;
  DisplayRecord* d = nullptr;
  {
    MutexGuard guard(displayContext.displayListMutex);
    // A record that no display holds, such as one already removed, is neither unlinked nor freed,
    // so a second removal does nothing.
    d = holderOf(record);
    if (d) {
      for (DisplayCallback** link = &d->callbacks; *link; link = &(*link)->next) {
        if (*link == record) {
          *link = record->next;
          break;
        }
      }
    }
  }
  // Freed after the mutex is released: once unlinked, no other thread can find it.
  if (d) FreeMemory(record);
}

void FreeDisplayCallbacks(DisplayRecord* d) {
  DisplayCallback* c = nullptr;
  {
    MutexGuard guard(displayContext.displayListMutex);
    // The whole list is detached under the mutex and freed outside it.
    c = d->callbacks;
    d->callbacks = nullptr;
  }
  while (c) {
    DisplayCallback* next = c->next;
    // servedCallback must never point at freed memory, or serveEach would go on comparing against
    // it.
    if (c == servedCallback) servedCallback = nullptr;
    FreeMemory(c);
    c = next;
  }
}

// Calls the first unvisited callback that accept() takes, marking it
// visited first, until none is left; the list is read anew each time.
template <typename Accept, typename Call>
void serveEach(DisplayRecord* d, Accept accept, Call call) {
  // Cleared first, since the flags of the last message are still set.
  for (DisplayCallback* c = d->callbacks; c; c = c->next) c->visited = 0;
  for (;;) {
    DisplayCallback* next = nullptr;
    // The search starts at the head each round, so n callbacks cost about n squared steps, but a
    // record removed by a call is never reached.
    for (DisplayCallback* c = d->callbacks; c && !next; c = c->next)
      if (!c->visited) next = c;
    if (!next) return;
    next->visited = 1;
    // During RefreshDisplayForCallback every other record is marked visited and passed over.
    if (servedCallback && next != servedCallback) continue;
    // A record that accept() rejects is still marked visited, so it is not offered this message
    // again.
    if (next->callMode == CALLMODE_BRIDGED || !accept(next)) continue;
    call(next);
  }
}

void CallDisplayCallbacks(DisplayRecord* d, int32_t message, const intptr_t* values) {
  if (!d || !d->callbacks) return;
  serveEach(
      d, [](DisplayCallback*) { return true; },
      [&](DisplayCallback* c) { c->function(c, message, values, c->userData); });
}

void NotifyDisplayCallbacks(DisplayRecord* d, int32_t x, int32_t y) {
  // The two size values are passed as the message's values block.
  intptr_t values[2] = {x, y};
  CallDisplayCallbacks(d, QM_DCB_SIZE, values);
}

void NotifyWindowCopy(DisplayRecord* d, const WindowCopyArea& shown,
                      const WindowCopyArea& unscaled) {
  if (!d || !d->callbacks) return;
  intptr_t shownValues[WINDOWCOPY_VALUES], unscaledValues[WINDOWCOPY_VALUES];
  BitmapLock shownLock, unscaledLock;
  // Each area is locked once for all callbacks; a callback with tag5 set gets the unscaled area,
  // the others the shown one, and is skipped when its area could not be locked.
  bool haveShown = copyValues(shown, shownValues, &shownLock);
  bool haveUnscaled = copyValues(unscaled, unscaledValues, &unscaledLock);
  serveEach(
      d, [&](DisplayCallback* c) { return c->tag5 ? haveUnscaled : haveShown; },
      [&](DisplayCallback* c) {
        c->function(c, QM_DCB_WINDOWCOPY, c->tag5 ? unscaledValues : shownValues, c->userData);
      });
  // Only the locks that were taken are released.
  if (haveShown) UnlockBitmap(&shownLock);
  if (haveUnscaled) UnlockBitmap(&unscaledLock);
}

// True when some callback that reached accept() did not ask for vertical waits; bridged or
// filtered records are never counted.
bool OfferVBlankToCallbacks(DisplayRecord* d, int32_t frame) {
  if (!d || !d->callbacks) return false;
  intptr_t values[1] = {frame};
  bool someLack = false;
  serveEach(
      d,
      [&](DisplayCallback* c) {
        if (!c->wantsVWait) someLack = true;
        return c->wantsVWait != 0;
      },
      [&](DisplayCallback* c) { c->function(c, QM_DCB_VBLANK, values, c->userData); });
  return someLack;
}

namespace {

// Writes the display's input and posts the event; false when the record
// belongs to no display. The caller holds the list mutex, so the display
// cannot be freed meanwhile.
bool postToHolder(QmDisplayCallback* record, int32_t message, const intptr_t* w) {
  DisplayRecord* d = holderOf(record);
  if (!d) return false;
  auto i32 = [](intptr_t v) { return static_cast<int32_t>(v); };
  // Messages 0 to 4 all record the pointer position from w[0] and w[1] before their own handling.
  if (message >= 0 && message <= 4) {
    __atomic_store_n(&d->callbackMouseX, i32(w[0]), __ATOMIC_RELAXED);
    __atomic_store_n(&d->callbackMouseY, i32(w[1]), __ATOMIC_RELAXED);
  }
  switch (message) {
    case 0:
      GetSysTime(&d->callbackCloseTime);
      __atomic_store_n(&d->callbackCloseRequested, 1, __ATOMIC_RELAXED);
      break;
    case 1:
    case 2:
    case 3: {
      static const int32_t TYPES[] = {EVENT_LEFTBUTTON, EVENT_RIGHTBUTTON, EVENT_MIDBUTTON};
      // Messages 1, 2 and 3 map to the left, right and middle button: both the held state and the
      // event take w[2] nonzero as pressed.
      __atomic_store_n(&d->hostButtons[message - 1], w[2] ? 1 : 0, __ATOMIC_RELAXED);
      PostEvent(d, TYPES[message - 1], i32(w[0]), i32(w[1]), w[2] ? 1 : 0, nullptr);
      break;
    }
    case 4:
      // A nonzero w[2] means wheel down, zero wheel up.
      PostEvent(d, w[2] ? EVENT_WHEELDOWN : EVENT_WHEELUP, i32(w[0]), i32(w[1]), 0, nullptr);
      break;
    case KEY_EVENT:
    case RAWKEY_EVENT: {
      uintptr_t code = static_cast<uintptr_t>(w[0]);
      if (message == KEY_EVENT)
        __atomic_store_n(&d->callbackQualifiers, static_cast<uint32_t>(w[2]), __ATOMIC_RELAXED);
      // Only codes the tables hold keep a state; the event is posted anyway.
      uint8_t* table = message == KEY_EVENT ? d->keyStates : d->rawKeyStates;
      // Code 0 and codes at or above KEY_STATE_COUNT change no table.
      if (code != 0 && code < KEY_STATE_COUNT)
        __atomic_store_n(&table[code], w[1] ? 1 : 0, __ATOMIC_RELAXED);
      // The pressed state goes out as the first event argument and the key code as the third.
      PostEvent(d, message == KEY_EVENT ? EVENT_KEY : EVENT_RAWKEY, w[1] ? 1 : 0, 0, i32(w[0]),
                nullptr);
      break;
    }
    case CHAR_EVENT:
      PostEvent(d, EVENT_CHAR, 0, 0, i32(w[0]), nullptr);
      break;
    case DROP_EVENT: {
      // The copied list passes to the queue only when PostEvent returns 1; otherwise it is freed
      // here, and a failed copy posts nothing.
      void* list = CopyDropList(reinterpret_cast<const char*>(w[2]));
      if (list && PostEvent(d, EVENT_DROPFILE, i32(w[0]), i32(w[1]), 0, list) != 1)
        FreeMemory(list);
      break;
    }
    // Unknown messages are still counted as delivered, so the event loop is woken.
    default:
      break;
  }
  return true;
}

}  // namespace

void PostDisplayCallbackEvent(QmDisplayCallback* record, int32_t message, const intptr_t* data) {
  // A null data pointer reads as three zeros, so w[0] to w[2] stay in bounds.
  static const intptr_t NONE[3] = {};
  {
    MutexGuard guard(displayContext.displayListMutex);
    // A record no display holds posts nothing and wakes no loop.
    if (!postToHolder(record, message, data ? data : NONE)) return;
  }
  // Woken after the mutex is released.
  WakeEventLoop();
}

ErrorCode ChangeDisplaySizeForCallback(QmDisplayCallback* record, int32_t width, int32_t height,
                                       const QmTagItem* tags) {
  // Only tags 1 and 2 are read; a missing one leaves its size at 0.
  int32_t scaledWidth = 0, scaledHeight = 0;
  for (const QmTagItem* t = tags; t && t->tag; t++) {
    if (t->tag == 1) scaledWidth = static_cast<int32_t>(t->data);
    if (t->tag == 2) scaledHeight = static_cast<int32_t>(t->data);
  }
  DisplayRecord* d = findHolder(record);
  if (!d) {
    SetErrorArgNumber(0);
    return ERR_FINDDISPLAY;
  }
  // Off the main thread only the request is stored: a later request overwrites an earlier one that
  // is still pending.
  if (!OnHostEventMainThread()) {
    // The resize redraws the display: the main thread applies it.
    {
      MutexGuard guard(d->mutex);
      d->callbackResizeWidth = width;
      d->callbackResizeHeight = height;
      d->callbackScaledWidth = scaledWidth;
      d->callbackScaledHeight = scaledHeight;
      d->callbackResizePending = 1;
      // The release store lets the main thread that reads hostPending also see the stored sizes.
      __atomic_store_n(&d->hostPending, 1, __ATOMIC_RELEASE);
    }
    WakeEventLoop();
    return ERR_NONE;
  }
  uint32_t flags = RESIZE_NOCALLBACKS;
  // Width and height are taken in scale-factor units while a scale factor is active; a display not
  // open is resized as closed.
  if (d->scaleFactorActive) flags |= RESIZE_FACTORUNITS;
  if (d->state != DISPSTATE_OPEN) flags |= RESIZE_CLOSED;
  ErrorCode error = ResizeDisplay(nullptr, d, KEEPPOSITION, KEEPPOSITION, width, height, d->smooth,
                                  scaledWidth, scaledHeight, flags);
  if (error != ERR_NONE) return error;
  // The script learns the requested size through a window size event.
  PostEvent(d, EVENT_WINDOWSIZE, width, height, 0, nullptr);
  return ERR_NONE;
}

void ApplyPendingCallbackResize(VmState*, DisplayRecord* d) {
  int32_t pending = 0, width = 0, height = 0, scaledWidth = 0, scaledHeight = 0;
  DisplayCallback* any = nullptr;
  {
    MutexGuard guard(d->mutex);
    // Reading and clearing in one locked step applies each stored request at most once.
    pending = d->callbackResizePending;
    d->callbackResizePending = 0;
    any = d->callbacks;
    width = d->callbackResizeWidth, height = d->callbackResizeHeight;
    scaledWidth = d->callbackScaledWidth, scaledHeight = d->callbackScaledHeight;
  }
  // Any record of the display serves to find it again; with no callbacks left the request is
  // dropped.
  if (!pending || !any) return;
  QmTagItem tags[] = {
      {1, static_cast<uintptr_t>(scaledWidth)}, {2, static_cast<uintptr_t>(scaledHeight)}, {0, 0}};
  // The stored sizes go back in as tags 1 and 2, the form ChangeDisplaySizeForCallback reads.
  ChangeDisplaySizeForCallback(any, width, height, tags);
}

int32_t GetDisplayAttrsForPlugin(void* handleOrRecord, const QmTagItem* tags) {
  // Tag 10 anywhere in the list makes the first argument a callback record instead of a window
  // handle.
  bool isRecord = false;
  for (const QmTagItem* t = tags; t && t->tag; t++)
    if (t->tag == 10) isRecord = true;
  DisplayRecord* d = isRecord ? findHolder(static_cast<DisplayCallback*>(handleOrRecord))
                              : FindDisplayByHandle(reinterpret_cast<uintptr_t>(handleOrRecord));
  // -1 signals no display or no picture; otherwise the count of tags answered is returned.
  if (!d || !d->bgpic) return -1;
  const BGPic* pic = d->bgpic;
  int32_t answered = 0;
  for (const QmTagItem* t = tags; t && t->tag; t++) {
    int32_t value = 0;
    switch (t->tag) {
      case 1:
        value = d->width;
        break;
      case 2:
        value = d->height;
        break;
      case 3:
        // The picture's bitmap size when it has a bitmap, else its stored size.
        value = pic->bitmap ? pic->bitmap->width : pic->width;
        break;
      case 4:
        value = pic->bitmap ? pic->bitmap->height : pic->height;
        break;
      case 5:
        value = static_cast<int32_t>(AdapterDisplayFlags(d));
        break;
      case 6:
        value = d->scaleWidth;
        break;
      case 7:
        value = d->scaleHeight;
        break;
      case 8:
        value = d->smooth;
        break;
      case 9:
        value = d->handlerRefs[SIZE_HANDLER_SLOT] != VM_REF_NIL;
        break;
      // Tag 10 counts as answered but writes nothing.
      case 10:
        answered++;
        continue;
      case 11:
        // Tag 11 writes a double, not a 32-bit word; 1.0 when no scale factor is active.
        if (t->data)
          *reinterpret_cast<double*>(t->data) = d->scaleFactorActive ? d->scaleFactor : 1.0;
        answered++;
        continue;
      // Unknown tags are neither written nor counted.
      default:
        continue;
    }
    storeWord(*t, value);
    answered++;
  }
  return answered;
}

ErrorCode RefreshDisplayByHandle(void* window) {
  DisplayRecord* d = FindDisplayByHandle(reinterpret_cast<uintptr_t>(window));
  if (!d) {
    SetErrorArgNumber(0);
    return ERR_FINDDISPLAY;
  }
  RefreshDisplay(nullptr, d, 2);
  return ERR_NONE;
}

void RefreshDisplayForCallback(QmDisplayCallback* record) {
  DisplayRecord* d = findHolder(record);
  if (!d) return;
  // The previous served record is restored afterwards, so nested refreshes unwind correctly.
  DisplayCallback* saved = servedCallback;
  servedCallback = record;
  RefreshDisplay(nullptr, d, 2);
  servedCallback = saved;
}

int DisplayCallbacksWantRefreshBracket(const DisplayRecord* d) {
  if (!d) return 0;
  MutexGuard guard(displayContext.displayListMutex);
  int wanted = 0;
  // The search stops at the first callback that wants the bracket.
  for (const DisplayCallback* c = d->callbacks; c && !wanted; c = c->next) wanted = c->wantsBracket;
  return wanted;
}
