// Async drawings: the list of drawings that their libraries (transition
// effects, moving objects, anims) advance one frame per AsyncDrawFrame, the
// event protocol by which the graphics library asks the owner about frames
// and seeks, and the commands AsyncDrawFrame, FinishAsyncDraw and
// CancelAsyncDraw.
//
// Invariant: a drawing is in the list until it is removed, and removal
// always calls its release callback exactly once; an error of the owner's
// draw-frame or seek leaves the drawing in the list.
#include "engine/engine.h"
#include "gfx/context_private.h"
#include "gfx/gfx.h"
#include "gfx/hooks_private.h"
#include "gfx/graphics_private.h"
#include "runtime/runtime.h"

namespace {

// The drawings' list is read through its first node and each node's next link; a null link ends
// every walk below.
AsyncDraw* firstDraw() { return reinterpret_cast<AsyncDraw*>(gfxContext.asyncList.first); }
AsyncDraw* nextDraw(AsyncDraw* a) { return reinterpret_cast<AsyncDraw*>(a->head.next); }

// Without an event callback every event reads as 0, so a drawing with none reports no frames,
// frame 0 and a successful seek.
intptr_t sendEvent(AsyncDraw* a, int32_t code, intptr_t argument, intptr_t value) {
  return a->event ? a->event(code, argument, a->userData, value) : 0;
}

// False when there is no current display.
bool drawsIntoBGPic() {
  DisplayRecord* d = DisplayHooks().current();
  return d && DisplayValuesOf(d).outputKind == OBJTYPE_BGPIC;
}

// The layer code shows the drawn object's area again (see StepAsyncDraw).
void refreshDrawnObject(VmState* L, AsyncDraw* a) {
  // The object stays null when the owner does not answer ADEVENT_OBJECT, and then nothing is
  // refreshed.
  void* object = nullptr;
  sendEvent(a, ADEVENT_OBJECT, reinterpret_cast<intptr_t>(&object), 0);
  const GraphicsLayerHooks* h = gfxContext.layerHooks;
  if (object && h && h->refreshObject) h->refreshObject(L, DisplayHooks().current(), object);
}

}  // namespace

// A null display counts as no error. A double-buffered brush reports ERR_ENDDOUBLEBUFFER rather
// than ERR_SELECTBRUSH, and any output kind not listed reports ERR_SELECTBRUSH.
ErrorCode CheckOutputIsDisplay(const DisplayRecord* d) {
  if (!d) return ERR_NONE;
  GfxDisplayValues v = DisplayValuesOf(d);
  switch (v.outputKind) {
    case OBJTYPE_DISPLAY:
    case OBJTYPE_BGPIC:
      return ERR_NONE;
    case OBJTYPE_BRUSH:
      return v.doubleBuffer ? ERR_ENDDOUBLEBUFFER : ERR_SELECTBRUSH;
    case OBJTYPE_ANIM:
      return ERR_SELECTANIM;
    case OUTPUT_MASK:
      return ERR_SELECTMASK;
    case OUTPUT_ALPHA:
      return ERR_SELECTALPHACHANNEL;
    default:
      return ERR_SELECTBRUSH;
  }
}

// The drawing is bound to the display current at this call, which CmdAsyncDrawFrame later
// requires. On failure *out stays null, and a failed list insertion frees the block without
// calling release.
ErrorCode AddAsyncDraw(int32_t kind, AsyncDrawFrameFunc drawFrame, void* second,
                       AsyncDrawFlagFunc finish, AsyncDrawFlagFunc release,
                       AsyncDrawEventFunc event, void* userData, AsyncDraw** out) {
  *out = nullptr;
  auto* a = static_cast<AsyncDraw*>(AllocMemory(sizeof(AsyncDraw), 1));
  if (!a) return ERR_MEM;
  a->head.type = OBJTYPE_ASYNCDRAW;
  a->head.autoId = a;
  a->display = DisplayHooks().current();
  a->kind = kind;
  a->drawFrame = drawFrame;
  a->second = second;
  a->finish = finish;
  a->release = release;
  a->event = event;
  a->userData = userData;
  if (ObjectListAdd(&gfxContext.asyncList, &a->head)) {
    FreeMemory(a);
    return ERR_MEM;
  }
  *out = a;
  return ERR_NONE;
}

// A missing id that carries an automatic identity reports ERR_FINDARRAY. A numbered one sets its
// number as the error argument and reports ERR_FINDASYNCDRAW.
ErrorCode FindAsyncDraw(ObjectId id, AsyncDraw** out) {
  *out = reinterpret_cast<AsyncDraw*>(ObjectListFind(&gfxContext.asyncList, id));
  if (*out) return ERR_NONE;
  if (id.autoId) return ERR_FINDARRAY;
  SetErrorArgNumber(id.number);
  return ERR_FINDASYNCDRAW;
}

// The drawing is unlinked before its release callback runs. Release gets the argument as passed: 1
// from StepAsyncDraw's finish, the finished flag from CmdFinishAsyncDraw, and 0 from cancel and
// FreeAllAsyncDraws.
void RemoveAsyncDraw(VmState* L, AsyncDraw* draw, int32_t argument) {
  ObjectListRemove(&gfxContext.asyncList, &draw->head);
  if (draw->release) draw->release(draw->userData, argument);
  FreeObjectDataList(L, &draw->head.data);
  FreeMemory(draw);
}

// Each removal unlinks the first drawing, so the head is re-read until the list is empty.
void FreeAllAsyncDraws(VmState* L) {
  while (AsyncDraw* a = firstDraw()) RemoveAsyncDraw(L, a, 0);
}

int IsAsyncDraw(const DisplayRecord* display) {
  for (AsyncDraw* a = firstDraw(); a; a = nextDraw(a))
    if (a->display == display) return 1;
  return 0;
}

// Only ADF_FX drawings with an event callback are asked, in list order; the first non-zero answer
// wins, and the result is 0 when none answers.
intptr_t QueryAsyncDrawObject(intptr_t value) {
  for (AsyncDraw* a = firstDraw(); a; a = nextDraw(a)) {
    if (a->kind != ADF_FX || !a->event) continue;
    intptr_t answer = 0;
    a->event(ADEVENT_QUERY, reinterpret_cast<intptr_t>(&answer), a->userData, value);
    if (answer) return answer;
  }
  return 0;
}

void BroadcastAsyncDrawEvent(int32_t code, intptr_t argument) {
  for (AsyncDraw* a = firstDraw(); a; a = nextDraw(a))
    if (a->event) a->event(code, argument, a->userData, 0);
}

// An owner that leaves the answer null matches a null object.
int FindAsyncDrawByObject(void* object) {
  for (AsyncDraw* a = firstDraw(); a; a = nextDraw(a)) {
    if (!a->event) continue;
    void* drawn = nullptr;
    a->event(ADEVENT_OBJECT, reinterpret_cast<intptr_t>(&drawn), a->userData, 0);
    if (drawn == object) return 1;
  }
  return 0;
}

// With finishNow set, the finish callback gets 1 and the drawing is removed. Otherwise, when
// drawing into a background picture, drawFrame is bracketed by ADEVENT_BGPIC 1 and 0, then the
// object is refreshed. An error from drawFrame skips the closing event and the refresh, and the
// drawing stays in the list.
ErrorCode StepAsyncDraw(VmState* L, AsyncDraw* draw, int finishNow) {
  if (finishNow) {
    if (draw->finish) draw->finish(draw->userData, 1);
    RemoveAsyncDraw(L, draw, 1);
    return ERR_NONE;
  }
  bool bgpic = drawsIntoBGPic();
  if (bgpic) sendEvent(draw, ADEVENT_BGPIC, 1, 0);
  ErrorCode e = draw->drawFrame ? draw->drawFrame(draw->userData, &draw->finished) : ERR_NONE;
  if (e == ERR_NONE && bgpic) {
    sendEvent(draw, ADEVENT_BGPIC, 0, 0);
    refreshDrawnObject(L, draw);
  }
  return e;
}

// AsyncDrawFrame(id[, frame]): True once the drawing is finished (and gone).
int CmdAsyncDrawFrame(VmState* L) {
  CheckArgCount(L, 1, 2, 0, 0);
  ObjectId id = GetObjectIdArg(L, 1, nullptr);
  // A nil second argument counts as no frame.
  bool withFrame = VmGetTop(L) >= 2 && VmType(L, 2) != VM_TYPE_NIL;
  int32_t frame = withFrame ? VmCheckInteger(L, 2) : 0;
  DisplayRecord* d = DisplayHooks().current();
  if (ErrorCode e = CheckOutputIsDisplay(d)) return e;
  AsyncDraw* a = nullptr;
  if (ErrorCode e = FindAsyncDraw(id, &a)) return e;
  if (a->display != d) return ERR_ADFWRONGDISP;
  // The finished flag is read before this step. A drawing whose previous frame set it is finished
  // and removed on this call instead of being drawn again.
  auto drawNext = [&](int32_t* finished) {
    *finished = a->finished;
    return StepAsyncDraw(L, a, *finished);
  };
  int32_t finished = 0;
  if (!withFrame) {
    if (ErrorCode e = drawNext(&finished)) return e;
    VmPushNumber(L, finished ? 1 : 0);
    return 1;
  }
  // Negative frames are treated as 0.
  if (frame < 1) frame = 0;
  if (!d || !DisplayValuesOf(d).layers) return ERR_NOLAYERS;
  intptr_t count = sendEvent(a, ADEVENT_FRAMES, 0, 0);
  intptr_t current = sendEvent(a, ADEVENT_CURRENT, 0, 0);
  // Example with 10 frames and current frame 4: frame 4 returns 0 without drawing, frame 5 draws
  // the next frame, and frame 8 seeks. Frame 11 gives ERR_ANIMFRAME unless the drawing is
  // finished, in which case it is removed and True is returned. Frame 0 on an unfinished drawing
  // draws the next frame.
  if (frame > count || frame == 0) {
    if (a->finished) {
      StepAsyncDraw(L, a, 1);
      VmPushNumber(L, 1);
      return 1;
    }
    if (frame > count) return ERR_ANIMFRAME;
  } else if (frame == current) {
    VmPushNumber(L, 0);
    return 1;
  } else if (frame != current + 1) {
    // The owner gets the address of the finished flag and the target frame; a non-zero return is
    // taken as an error code. The flag is then set again from whether the target is the last
    // frame.
    intptr_t e = sendEvent(a, ADEVENT_SEEK, reinterpret_cast<intptr_t>(&a->finished), frame);
    if (e) return static_cast<ErrorCode>(e);
    if (drawsIntoBGPic())
      refreshDrawnObject(L, a);
    else
      sendEvent(a, ADEVENT_SETFRAME, 0, current + 1);
    a->finished = frame == count;
    VmPushNumber(L, a->finished ? 1 : 0);
    return 1;
  }
  if (ErrorCode e = drawNext(&finished)) return e;
  VmPushNumber(L, 0);
  return 1;
}

// FinishAsyncDraw(id): the finish callback, then removal.
int CmdFinishAsyncDraw(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  AsyncDraw* a = nullptr;
  if (ErrorCode e = FindAsyncDraw(GetObjectIdArg(L, 1, nullptr), &a)) return e;
  // The same finished value goes to both the finish and the release callbacks.
  int32_t finished = a->finished;
  if (a->finish) a->finish(a->userData, finished);
  RemoveAsyncDraw(L, a, finished);
  return 0;
}

// CancelAsyncDraw(id): removal without the finish callback.
int CmdCancelAsyncDraw(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  AsyncDraw* a = nullptr;
  if (ErrorCode e = FindAsyncDraw(GetObjectIdArg(L, 1, nullptr), &a)) return e;
  RemoveAsyncDraw(L, a, 0);
  return 0;
}

int ReadAsyncDrawAttribute(VmState* L, int32_t attribute) {
  // ATTRCOUNT needs no id; every other attribute reads the id from argument 2.
  if (attribute == ATTRCOUNT) {
    VmPushNumber(L, ObjectListCount(&gfxContext.asyncList));
    return 1;
  }
  AsyncDraw* a = nullptr;
  if (ErrorCode e = FindAsyncDraw(GetObjectIdArg(L, 2, nullptr), &a)) return e;
  double value;
  switch (attribute) {
    case ATTRTYPE:
      value = a->kind;
      break;
    case ATTRNUMFRAMES:
      // -1 stands for a drawing without an event callback, which could not be asked.
      value = a->event ? static_cast<double>(sendEvent(a, ADEVENT_FRAMES, 0, 0)) : -1;
      break;
    case ATTRCURFRAME:
      value = a->event ? static_cast<double>(sendEvent(a, ADEVENT_CURRENT, 0, 0)) : -1;
      break;
    default:
      return ERR_UNKNOWNATTR;
  }
  VmPushNumber(L, value);
  return 1;
}
