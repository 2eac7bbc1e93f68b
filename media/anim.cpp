// Anim objects: the list, look-up, frame access, the frame arrays, frame
// changes, scaling, copying and freeing, and the commands on existing
// anims. Invariant: the list holds only fully built anims; an operation
// that fails frees what it made and leaves the anim as it was, so every
// frame array always holds frameCount entries.
#include <cstring>

#include "draw/draw.h"
#include "gfx/gfx.h"
#include "media/anim_private.h"
#include "media/media.h"

// The anim list, the stream list and the VM state that copyAnim hands to CopyObjectDataList all
// live in this one record. InitAnimContext and FreeAnimContext both reset it to a
// value-initialised AnimContext.
AnimContext animContext;

namespace {

// These casts read a list node as its AnimObject, so head has to stay the first member of
// AnimObject.
AnimObject* firstAnim() { return reinterpret_cast<AnimObject*>(animContext.anims.first); }
AnimObject* nextAnim(AnimObject* a) { return reinterpret_cast<AnimObject*>(a->head.next); }

// The frames are freed before the file is closed, because raw frames read from a file go back to
// it through FreeAnimFileFrame. A null L skips the script data list; FreeAnimContext relies on
// that. The record is not unlinked here, so callers unlink first.
void freeRecord(VmState* L, AnimObject* a) {
  FreeAnimFrames(&a->frames, a->file);
  CloseAnimFile(a->file);
  FreeMemory(a->fileName);
  if (L) FreeObjectDataList(L, &a->head.data);
  FreeMemory(a);
}

void unlink(AnimObject* a) { ObjectListRemove(&animContext.anims, &a->head); }

// Hides an anim that is still shown: no script finds it any more, and it
// is freed once its last layer goes.
void hide(AnimObject* a) {
  // The new id {a, 0} is also the id that RepointLayers moves layers to. freePending makes
  // GetAnimObject pass over the anim unless ANIM_PENDING is given, and lets FlushPendingAnimFrees
  // free it later.
  ObjectListSetId(&animContext.anims, &a->head, ObjectId{a, 0});
  a->freePending = 1;
}

// Frees the three parts of one frame. It serves the failure paths and the frames that
// ChangeAnimFrames deletes.
void freeFrame(BitmapHandle* bitmap, BitmapHandle* mask, BitmapHandle* alpha) {
  FreeBitmap(bitmap);
  FreeBitMask(mask);
  FreeAlphaChannel(alpha);
}

// A size argument: a number, or a percentage of base.
int32_t sizeArgument(VmState* L, int index, int32_t base) {
  int percent = 0;
  double v = GetNumberArgEx(L, index, 0, 1, &percent);
  // For a percentage the result is v times base, truncated and raised to at least 1: a product of
  // 0.4 becomes 0 and then 1. A plain number gets no such floor, so 0 or a negative size is passed
  // on.
  if (percent) {
    int32_t n = VmTruncInt32(v * base);
    return n < 1 ? 1 : n;
  }
  return VmTruncInt32(v);
}

// A copy of every frame of an in-memory anim, or a reopened file for a
// disk anim, as a new anim.
ErrorCode copyAnim(AnimObject* source, ObjectId* id, int automatic, AnimObject** out) {
  AnimFrameArrays frames{};
  AnimFile* file = nullptr;
  char* fileName = nullptr;
  // A disk anim gets a reopened file and an array that holds only delays, since its frames are
  // decoded on demand. An in-memory anim gets its own copy of each bitmap.
  if (source->fromDisk) {
    // Loader indices 0 and 1 map to the named loaders; any other index passes a null loader to
    // OpenAnimFile.
    const char* loader = source->loaderIndex == 0   ? "inbuilt"
                         : source->loaderIndex == 1 ? "native"
                                                    : nullptr;
    int32_t w = 0, h = 0, count = 0, hasAlpha = 0, loaderIndex = 0;
    PluginBase* plugin = nullptr;
    if (ErrorCode e = OpenAnimFile(source->fileName, loader, source->adapter, source->deinterlace,
                                   source->loadTransparency, &file, &w, &h, &count, &hasAlpha,
                                   &loaderIndex, &plugin))
      return e;
    // The copy must match the stored size and frame count of the source. Otherwise stored delays
    // and frame indices would not fit the file.
    if (w != source->storedWidth || h != source->storedHeight || count != source->frameCount) {
      CloseAnimFile(file);
      return ERR_LOADFRAME;  // the file changed under the anim
    }
    // n counts the terminating zero, so the memcpy below copies it as well.
    size_t n = strlen(source->fileName) + 1;
    fileName = static_cast<char*>(AllocMemory(n, 0));
    if (!fileName || AllocAnimFrames(source->frameCount, 0, &frames)) {
      FreeMemory(fileName);
      CloseAnimFile(file);
      return ERR_MEM;
    }
    memcpy(fileName, source->fileName, n);
  } else {
    // With copy set to 1, each bitmap is an independent copy. A source frame still held raw is
    // realized first, so the source changes too.
    if (ErrorCode e = AllocAnimFrames(source->frameCount, 1, &frames)) return e;
    for (int32_t i = 0; i < source->frameCount; i++) {
      ErrorCode e = GetAnimFrameBitmap(source, i, 1, 0, &frames.bitmaps[i], &frames.masks[i],
                                       &frames.alphas[i]);
      if (e) {
        FreeAnimFrames(&frames, nullptr);
        return e;
      }
    }
  }
  // Stored delays are copied as they are, including -1, which GetAnimFrameDelay resolves through
  // the file.
  memcpy(frames.delays, source->frames.delays,
         static_cast<size_t>(source->frameCount) * sizeof(int32_t));
  ObjectDataEntry* data = nullptr;
  if (source->head.data) {
    if (ErrorCode e = CopyObjectDataList(animContext.state, source->head.data, &data)) {
      FreeAnimFrames(&frames, nullptr);
      FreeMemory(fileName);
      CloseAnimFile(file);
      return e;
    }
  }
  AnimObject* copy = nullptr;
  // On success AddAnimObject takes the frames and clears the local struct. On failure the frames
  // are still held here and are freed below.
  ErrorCode e =
      AddAnimObject(id, automatic, source->width, source->height, &frames, source->keyColour,
                    source->loadAlpha, source->fromDisk, source->deinterlace, &copy);
  if (e) {
    FreeObjectDataList(animContext.state, &data);
    FreeAnimFrames(&frames, nullptr);
    FreeMemory(fileName);
    CloseAnimFile(file);
    return e;
  }
  copy->head.data = data;
  // AddAnimObject set both sizes to the displayed size, so the stored size is restored here. A
  // disk copy needs it to decode and then scale each frame.
  copy->storedWidth = source->storedWidth;
  copy->storedHeight = source->storedHeight;
  copy->smooth = source->smooth;
  // The file and the file name now belong to the copy and are freed with it by freeRecord.
  copy->file = file;
  copy->fileName = fileName;
  copy->loaderIndex = source->loaderIndex;
  copy->loaderPlugin = source->loaderPlugin;
  memcpy(copy->adapter, source->adapter, sizeof copy->adapter);
  copy->loadTransparency = source->loadTransparency;
  *out = copy;
  return ERR_NONE;
}

}  // namespace

ErrorCode CopyAnimObject(AnimObject* source, AnimObject** out) {
  // An automatic id cannot clash with a number a script chose. The copy is hidden at once, so only
  // the layers repointed to it reach it.
  ObjectId id{};
  AnimObject* copy = nullptr;
  if (ErrorCode e = copyAnim(source, &id, 1, &copy)) return e;
  hide(copy);
  *out = copy;
  return ERR_NONE;
}

int CmdCopyAnim(VmState* L) {
  CheckArgCount(L, 2, 2, 0, 0);
  ObjectId sourceId = GetObjectIdArg(L, 1, nullptr);
  int automatic = 0;
  bool same = false;
  // same is checked only after the source is found, so a missing source reports its own error
  // first.
  ObjectId id = GetCopyObjectIdArg(L, 2, sourceId, &automatic, &same);
  AnimObject* source = nullptr;
  if (ErrorCode e = GetAnimObject(L, sourceId, &source, 0)) return e;
  if (same) return ERR_WRONGUSAGE;
  // An anim already under the target number is freed without reporting a missing one. A locked or
  // output-device target still fails, and the copy is then not made.
  if (!automatic)
    if (ErrorCode e = FreeAnimObject(L, id, 0)) return e;
  AnimObject* copy = nullptr;
  if (ErrorCode e = copyAnim(source, &id, automatic, &copy)) return e;
  return automatic ? PushObjectId(L, id) : 0;
}

int CmdFreeAnim(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  return FreeAnimObject(L, GetObjectIdArg(L, 1, nullptr), 1);
}

int CmdScaleAnim(VmState* L) {
  CheckArgCount(L, 3, 4, 0, 0);
  AnimObject* a = nullptr;
  ObjectId id = GetObjectIdArg(L, 1, nullptr);
  // ANIM_MODIFY refuses an anim in use and moves any layer that shows it to a hidden copy before
  // the size changes.
  if (ErrorCode e = GetAnimObject(L, id, &a, ANIM_MODIFY)) return e;
  if (IsAnimOutputDevice(id)) return ERR_MODIFYAANIM;
  int32_t width = sizeArgument(L, 2, a->width);
  int32_t height = sizeArgument(L, 3, a->height);
  int32_t smooth = VmOptFlag(L, 4, 0);
  if (ErrorCode e = ResolveKeepAspectSize(a->width, a->height, &width, &height)) return e;
  // The resolved size is compared with the current one, so asking for the current size changes
  // nothing, not even the smooth setting.
  if (width == a->width && height == a->height) return 0;
  // Only the displayed size changes here. GetAnimFrameBitmap scales each frame from storedWidth
  // and storedHeight as it decodes it.
  if (a->fromDisk) {
    // Disk frames are scaled as they are decoded.
    a->width = width;
    a->height = height;
    a->smooth = smooth;
    return 0;
  }
  // TransformBitmap reads bitmaps, so every frame still held raw has to be realized first.
  if (ErrorCode e = RealizeAnimFrames(a)) return e;
  AnimFrameArrays scaled{};
  if (ErrorCode e = AllocAnimFrames(a->frameCount, 1, &scaled)) return e;
  for (int32_t i = 0; i < a->frameCount; i++) {
    ErrorCode e = TransformBitmap(a->frames.bitmaps[i], a->frames.masks[i], a->frames.alphas[i], 0,
                                  0, nullptr, a->storedWidth, a->storedHeight, width, height,
                                  smooth, &scaled.bitmaps[i], &scaled.masks[i], &scaled.alphas[i]);
    // A success without a bitmap counts as a failure. Any failure frees only the new frames, so
    // the anim keeps its old frames and size.
    if (!e && !scaled.bitmaps[i]) e = ERR_BITMAP;
    if (e) {
      FreeAnimFrames(&scaled, nullptr);
      return e;
    }
  }
  memcpy(scaled.delays, a->frames.delays, static_cast<size_t>(a->frameCount) * sizeof(int32_t));
  FreeAnimFrames(&a->frames, a->file);
  a->frames = scaled;
  a->width = a->storedWidth = width;
  a->height = a->storedHeight = height;
  a->smooth = smooth;
  return 0;
}

int CmdModifyAnimFrames(VmState* L) {
  CheckArgCount(L, 2, 3, 0, 0);
  AnimObject* a = nullptr;
  ObjectId id = GetObjectIdArg(L, 1, nullptr);
  if (ErrorCode e = GetAnimObject(L, id, &a, ANIM_MODIFY)) return e;
  if (IsAnimOutputDevice(id)) return ERR_MODIFYAANIM;
  int32_t count = VmCheckInteger(L, 2);
  int32_t position = VmOptInteger(L, 3, 0);
  // ChangeAnimFrames checks count and position and does the work.
  return ChangeAnimFrames(a, count, position);
}

int CmdSetAnimFrameDelay(VmState* L) {
  CheckArgCount(L, 3, 3, 0, 0);
  AnimObject* a = nullptr;
  // No ANIM_MODIFY is passed here, so layers keep showing this anim and no private copy is made.
  if (ErrorCode e = GetAnimObject(L, GetObjectIdArg(L, 1, nullptr), &a, 0)) return e;
  int32_t frame = VmCheckInteger(L, 2);
  int32_t delay = VmCheckInteger(L, 3);
  // Negative delays are rejected because -1 is the stored marker for a delay taken from the file.
  // Zero is allowed.
  if (delay < 0) return ERR_WRONGUSAGE;
  if (frame < 1 || frame > a->frameCount) return ERR_ANIMFRAME;
  a->frames.delays[frame - 1] = delay;
  return 0;
}

int CmdGetAnimFrame(VmState* L) {
  CheckArgCount(L, 3, 3, 0, 0);
  int automatic = 0;
  ObjectId id = GetNewObjectIdArg(L, 1, &automatic);
  int32_t frame = VmCheckInteger(L, 2);
  AnimObject* a = nullptr;
  if (ErrorCode e = GetAnimObject(L, GetObjectIdArg(L, 3, nullptr), &a, 0)) return e;
  if (frame < 1 || frame > a->frameCount) return ERR_ANIMFRAME;
  BitmapHandle *bitmap = nullptr, *mask = nullptr, *alpha = nullptr;
  // The frame is read as a copy, so the brush owns its bitmaps. A failing read leaves any existing
  // brush with the target number in place.
  if (ErrorCode e = GetAnimFrameBitmap(a, frame - 1, 1, 0, &bitmap, &mask, &alpha)) return e;
  if (!automatic) FreeBrushObject(L, id, 0);
  BrushObject* brush = nullptr;
  // A key colour of -1 means no key. Otherwise only the low 24 bits are kept, so 0x01FF0000
  // becomes 0xFF0000.
  int64_t key = a->keyColour == -1 ? -1 : (a->keyColour & 0xFFFFFF);
  if (ErrorCode e = AddBrushObject(&id, automatic, 0, a->width, a->height, a->width, 0, nullptr,
                                   bitmap, key, mask, alpha, nullptr, &brush)) {
    // The brush was not made, so the copied frame parts are freed here.
    freeFrame(bitmap, mask, alpha);
    return e;
  }
  return automatic ? PushObjectId(L, id) : 0;
}

namespace {

// What GetAttribute reads of an anim; ATTRFRAMEDELAY takes the frame as
// its parameter.
int readAnimAttribute(VmState* L, int32_t attribute) {
  // Hidden anims are skipped, so the count matches what scripts can look up. A plain
  // ObjectListCount would include them.
  if (attribute == ATTRCOUNT) {
    int32_t count = 0;
    for (AnimObject* a = firstAnim(); a; a = nextAnim(a))
      if (!a->freePending) count++;
    VmPushNumber(L, count);
    return 1;
  }
  AnimObject* a = nullptr;
  // The anim id is argument 2; ATTRFRAMEDELAY reads its 1-based frame from argument 4.
  if (ErrorCode e = GetAnimObject(L, GetObjectIdArg(L, 2, nullptr), &a, 0)) return e;
  switch (attribute) {
    case ATTRWIDTH:
      VmPushNumber(L, a->width);
      return 1;
    case ATTRHEIGHT:
      VmPushNumber(L, a->height);
      return 1;
    case ATTRNUMFRAMES:
      VmPushNumber(L, a->frameCount);
      return 1;
    case ATTRFRAMEDELAY: {
      int32_t frame = VmCheckInteger(L, 4);
      if (frame < 1 || frame > a->frameCount) return ERR_ANIMFRAME;
      // Through GetAnimFrameDelay, a frame with no delay of its own reports the file's delay or 0.
      VmPushNumber(L, GetAnimFrameDelay(a, frame - 1));
      return 1;
    }
    default:
      return ERR_UNKNOWNATTR;
  }
}

int readAnimStreamAttribute(VmState* L, int32_t attribute) {
  if (attribute != ATTRCOUNT) return ERR_UNKNOWNATTR;
  // Streams have no per-object attributes here, only their count.
  VmPushNumber(L, ObjectListCount(&animContext.streams));
  return 1;
}

}  // namespace

void InitAnimContext() { animContext = AnimContext{}; }

void FreeAnimContext() {
  // The null state skips the script data lists. FreeAllAnims is the variant that frees them and
  // clears the hooks.
  while (AnimObject* a = firstAnim()) {
    unlink(a);
    freeRecord(nullptr, a);
  }
  FreeAnimStreams();
  animContext = AnimContext{};
}

ErrorCode AllocAnimFrames(int32_t count, int withBitmaps, AnimFrameArrays* frames) {
  *frames = AnimFrameArrays{};
  // The output is cleared first, so on any failure it is empty. A count below 1 is refused, so no
  // anim can have zero frames.
  if (count < 1) return ERR_WRONGUSAGE;
  frames->count = count;
  auto n = static_cast<size_t>(count);
  // withBitmaps set to 0 gives a delays-only array for disk anims. The pointer arrays are
  // zero-filled, while delays are set to -1 below to mean "no delay set".
  frames->delays = static_cast<int32_t*>(AllocMemoryArray(n, sizeof(int32_t), 0));
  bool ok = frames->delays != nullptr;
  if (ok && withBitmaps) {
    frames->bitmaps = static_cast<BitmapHandle**>(AllocMemoryArray(n, sizeof(void*), 1));
    frames->masks = static_cast<BitmapHandle**>(AllocMemoryArray(n, sizeof(void*), 1));
    frames->alphas = static_cast<BitmapHandle**>(AllocMemoryArray(n, sizeof(void*), 1));
    frames->raw = static_cast<uint32_t**>(AllocMemoryArray(n, sizeof(void*), 1));
    ok = frames->bitmaps && frames->masks && frames->alphas && frames->raw;
  }
  if (!ok) {
    FreeAnimFrames(frames, nullptr);
    return ERR_MEM;
  }
  for (size_t i = 0; i < n; i++) frames->delays[i] = -1;
  return ERR_NONE;
}

// The arrays are checked one by one, so a half-built or delays-only array is freed as well. Frame
// parts are freed before their arrays.
void FreeAnimFrames(AnimFrameArrays* frames, AnimFile* file) {
  for (int32_t i = 0; i < frames->count; i++) {
    if (frames->bitmaps) FreeBitmap(frames->bitmaps[i]);
    if (frames->masks) FreeBitMask(frames->masks[i]);
    if (frames->alphas) FreeAlphaChannel(frames->alphas[i]);
    if (frames->raw && frames->raw[i]) {
      // A raw frame goes back to the file it came from, or is freed as memory when there is no
      // file.
      if (file)
        FreeAnimFileFrame(file, frames->raw[i]);
      else
        FreeMemory(frames->raw[i]);
    }
  }
  FreeMemory(frames->bitmaps);
  FreeMemory(frames->masks);
  FreeMemory(frames->alphas);
  FreeMemory(frames->raw);
  FreeMemory(frames->delays);
  *frames = AnimFrameArrays{};
}

ErrorCode RealizeAnimFrame(AnimObject* a, int32_t index) {
  uint32_t* raw = a->frames.raw ? a->frames.raw[index] : nullptr;
  // A frame that is already a bitmap, or an array with no raw frames, is left as it is.
  if (!raw) return ERR_NONE;
  BitmapHandle *bitmap = nullptr, *mask = nullptr;
  // The bitmap and mask are built from the raw pixels at the stored size, using the key colour; no
  // alpha channel is made. On failure the raw frame stays and the call can be retried.
  if (ErrorCode e = CreateBitmapFromRGB(raw, a->keyColour, a->storedWidth, a->storedHeight,
                                        a->storedWidth, 0, 0, nullptr, &bitmap, &mask, nullptr))
    return e;
  a->frames.bitmaps[index] = bitmap;
  a->frames.masks[index] = mask;
  if (a->file)
    FreeAnimFileFrame(a->file, raw);
  else
    FreeMemory(raw);
  // The pointer is cleared, so a later call or FreeAnimFrames does not free the raw frame again.
  a->frames.raw[index] = nullptr;
  return ERR_NONE;
}

ErrorCode RealizeAnimFrames(AnimObject* a) {
  // Disk anims decode on every request and are left alone. The loop stops at the first failure,
  // and the file then stays open.
  if (a->fromDisk) return ERR_NONE;
  for (int32_t i = 0; i < a->frameCount; i++)
    if (ErrorCode e = RealizeAnimFrame(a, i)) return e;
  // Every raw frame went back to the file, which has no more use.
  CloseAnimFile(a->file);
  a->file = nullptr;
  return ERR_NONE;
}

ErrorCode RealizeDeferredAnims() {
  ErrorCode result = ERR_NONE;
  // Every anim is tried, even after one fails; the first error is the one returned.
  for (AnimObject* a = firstAnim(); a; a = nextAnim(a)) {
    ErrorCode e = RealizeAnimFrames(a);
    if (result == ERR_NONE) result = e;
  }
  return result;
}

ErrorCode GetAnimObject(VmState* L, ObjectId id, AnimObject** out, uint32_t flags) {
  (void)L;
  *out = nullptr;
  // An id can match hidden anims too, so the search steps past them to the next match unless
  // ANIM_PENDING asks for hidden ones.
  ObjectHead* h = ObjectListFind(&animContext.anims, id);
  while (h && reinterpret_cast<AnimObject*>(h)->freePending && !(flags & ANIM_PENDING))
    h = ObjectListFindNext(&animContext.anims, h);
  AnimObject* found = reinterpret_cast<AnimObject*>(h);
  if (!found) {
    // Automatic ids report the array error; numbered ids record their number for the message.
    if (id.autoId) return ERR_FINDARRAY;
    SetErrorArgNumber(id.number);
    return ERR_FINDANIM;
  }
  if ((flags & ANIM_MODIFY) && found->useCount > 0) return ERR_LOCKEDOBJ;
  // Layers that show an anim about to change move to a private copy, which
  // no script can find and which goes with its last layer.
  if ((flags & ANIM_MODIFY) && !(flags & ANIM_NOCOPY) && IsObjectOnLayer(LAYER_ANIM, id)) {
    AnimObject* copy = nullptr;
    if (ErrorCode e = CopyAnimObject(found, &copy)) return e;
    RepointLayers(LAYER_ANIM, id, ObjectId{copy, 0});
  }
  *out = found;
  return ERR_NONE;
}

ErrorCode AddAnimObject(ObjectId* id, int automatic, int32_t width, int32_t height,
                        AnimFrameArrays* frames, int64_t keyColour, int32_t loadAlpha,
                        int32_t fromDisk, int32_t deinterlace, AnimObject** out) {
  // The record is zero-filled, so freePending, useCount, file and fileName start at zero.
  auto* a = static_cast<AnimObject*>(AllocMemory(sizeof(AnimObject), 1));
  if (!a) return ERR_MEM;
  a->head.type = OBJTYPE_ANIM;
  if (automatic) {
    // An automatic anim's id is its own address with number 0, and that id is written back to the
    // caller.
    a->head.autoId = a;
    *id = ObjectId{a, 0};
  } else {
    a->head.number = id->number;
  }
  if (ObjectListAdd(&animContext.anims, &a->head)) {
    FreeMemory(a);
    return ERR_MEM;
  }
  a->width = a->storedWidth = width;
  a->height = a->storedHeight = height;
  a->frameCount = frames->count;
  // The frames are taken only after the list add succeeds. On failure the caller still owns them.
  a->frames = *frames;
  *frames = AnimFrameArrays{};
  a->keyColour = keyColour;
  a->loadAlpha = loadAlpha;
  a->fromDisk = fromDisk;
  a->deinterlace = deinterlace;
  if (out) *out = a;
  return ERR_NONE;
}

ErrorCode FreeAnimObject(VmState* L, ObjectId id, int report) {
  AnimObject* a = nullptr;
  ErrorCode e = GetAnimObject(L, id, &a, 0);
  // With report set to 0, a missing anim counts as success; CmdCopyAnim and CmdGetAnimFrame rely
  // on that to clear a target.
  if (e) return report ? e : ERR_NONE;
  // The selected frame's bitmaps are where drawing goes.
  if (IsAnimOutputDevice(id)) return ERR_MODIFYAANIM;
  if (a->useCount > 0) return ERR_LOCKEDOBJ;
  // An anim that layers show is kept, hidden, until its last layer goes.
  if (IsObjectOnLayer(LAYER_ANIM, id)) {
    // The layers are repointed to the hidden id, and FlushPendingAnimFrees frees the anim once no
    // layer shows it and nothing uses it.
    hide(a);
    RepointLayers(LAYER_ANIM, id, ObjectId{a, 0});
    return ERR_NONE;
  }
  unlink(a);
  freeRecord(L, a);
  return ERR_NONE;
}

ErrorCode GetAnimFrameBitmap(AnimObject* a, int32_t index, int copy, int noScale,
                             BitmapHandle** bitmap, BitmapHandle** mask, BitmapHandle** alpha) {
  *bitmap = *mask = *alpha = nullptr;
  if (index < 0 || index >= a->frameCount) return ERR_ANIMFRAME;
  // Each disk frame is decoded anew, and the caller owns the result whatever copy says.
  if (a->fromDisk) {
    int32_t transparency = 0;
    uint32_t* raw = GetAnimFileFrame(a->file, index, a->loadAlpha, &transparency);
    if (!raw) return ERR_LOADFRAME;
    // An anim loaded with loadTransparency needs transparency in every frame it decodes; a frame
    // without it is refused and the file name reported.
    if (a->loadTransparency && !transparency) {
      FreeAnimFileFrame(a->file, raw);
      SetErrorArgString(a->fileName);
      return ERR_NOTRANSPARENCY;
    }
    BitmapHandle *b = nullptr, *m = nullptr, *al = nullptr;
    ErrorCode e =
        CreateBitmapFromRGB(raw, a->keyColour, a->storedWidth, a->storedHeight, a->storedWidth, 0,
                            (a->loadAlpha || transparency) ? 8u : 0u, nullptr, &b, &m, &al);
    FreeAnimFileFrame(a->file, raw);
    if (e) return e;
    // noScale gives the frame at its stored size; otherwise it is scaled to the displayed size and
    // the unscaled parts are freed.
    if (!noScale && (a->width != a->storedWidth || a->height != a->storedHeight)) {
      BitmapHandle *sb = nullptr, *sm = nullptr, *sa = nullptr;
      e = TransformBitmap(b, m, al, 0, 0, nullptr, a->storedWidth, a->storedHeight, a->width,
                          a->height, a->smooth, &sb, &sm, &sa);
      freeFrame(b, m, al);
      if (e) return e;
      if (!sb) return ERR_BITMAP;
      b = sb;
      m = sm;
      al = sa;
    }
    *bitmap = b;
    *mask = m;
    *alpha = al;
    return ERR_NONE;
  }
  // A frame kept raw since the preload becomes a bitmap when first asked for.
  if (ErrorCode e = RealizeAnimFrame(a, index)) return e;
  BitmapHandle* b = a->frames.bitmaps[index];
  BitmapHandle* m = a->frames.masks[index];
  BitmapHandle* al = a->frames.alphas[index];
  if (!b) return ERR_LOADFRAME;
  // Without copy, the anim's own bitmaps are lent out and must not be freed by the caller.
  if (!copy) {
    *bitmap = b;
    *mask = m;
    *alpha = al;
    return ERR_NONE;
  }
  // With copy, independent bitmaps at the anim's width and height are made.
  return ConvertBitmap(b, m, al, 0, 0, a->width, a->height, 0, 0, nullptr, nullptr, bitmap, mask,
                       alpha);
}

int32_t GetAnimFrameDelay(AnimObject* a, int32_t index) {
  if (index < 0 || index >= a->frameCount) return 0;
  int32_t delay = a->frames.delays[index];
  // -1 means no delay was set. A disk anim then asks its file; anything else reports 0, as does an
  // index out of range.
  if (delay != -1) return delay;
  if (a->fromDisk && a->file) return GetAnimFileFrameDelay(a->file, index);
  return 0;
}

ErrorCode ChangeAnimFrames(AnimObject* a, int32_t count, int32_t position) {
  if (a->fromDisk) return ERR_ANIMDISK;
  const int64_t frames = a->frameCount;
  // count must not be 0 and must keep at least one frame: deleting 5 of 5 is refused.
  if (count == 0 || count <= -frames || position < 0) return ERR_WRONGUSAGE;
  // A deletion from position p covers frames p to p-count-1. With 5 frames, count -2 and position
  // 4 gives 6, which is allowed; position 5 gives 7, which is refused.
  if (count < 0 && position > 0 && position - static_cast<int64_t>(count) > frames + 1)
    return ERR_WRONGUSAGE;
  if (count > 0 && position > frames + 1) return ERR_WRONGUSAGE;
  const int64_t total = frames + count;
  if (total > INT32_MAX) return ERR_WRONGUSAGE;
  // Position 0 appends, or for a deletion takes the last frames. With 5 frames and count -2, start
  // is total 3, so indices 3 and 4 go. Otherwise start is position minus 1.
  const int32_t start =
      position > 0 ? position - 1 : static_cast<int32_t>(count < 0 ? total : frames);
  if (count > 0)
    if (ErrorCode e = CheckFrameCount(static_cast<uint64_t>(count), a->width, a->height)) return e;
  // New frames follow the first frame's mask or alpha channel.
  if (ErrorCode e = RealizeAnimFrames(a)) return e;
  AnimFrameArrays next{};
  // The new arrays come before any old frame moves. On any failure below they are freed and the
  // anim stays as it was.
  if (ErrorCode e = AllocAnimFrames(static_cast<int32_t>(total), 1, &next)) return e;
  AnimFrameArrays& old = a->frames;
  if (count > 0) {
    // New frames: colour 0, fully visible through a mask or alpha channel
    // when the first frame has one.
    for (int32_t i = start; i < start + count; i++) {
      ErrorCode e = ERR_NONE;
      // New frames are filled with colour 0. They get a mask or an alpha channel only when frame 0
      // has one.
      next.bitmaps[i] = AllocBitmap(a->width, a->height, 0, nullptr);
      if (!next.bitmaps[i]) {
        e = ERR_BITMAP;
      } else {
        FillBitmapRect(next.bitmaps[i], 0, 0, a->width, a->height, 0);
        if (old.masks[0]) {
          next.masks[i] = AllocBitMask(next.bitmaps[i], a->width, a->height, 0, nullptr, 0);
          if (!next.masks[i])
            e = ERR_ALLOCMASK;
          else
            MaskRectOp(next.masks[i], 0, 0, a->width, a->height, 0);
        }
        if (!e && old.alphas[0]) {
          next.alphas[i] = AllocAlphaChannel(a->width, a->height, 0, nullptr, 0);
          if (!next.alphas[i])
            e = ERR_ALLOCALPHA;
          else
            FillAlphaRect(next.alphas[i], 0, 0, a->width, a->height, 255);
        }
      }
      if (e) {
        FreeAnimFrames(&next, nullptr);
        return e;
      }
    }
  }
  // Nothing can fail from here on: the old frames move over or are freed.
  for (int32_t i = 0, j = 0; i < a->frameCount; i++) {
    // Deleted frames are freed, including any raw frame still held, and are not copied over.
    if (count < 0 && i >= start && i < start - count) {
      freeFrame(old.bitmaps[i], old.masks[i], old.alphas[i]);
      if (old.raw[i]) {
        if (a->file)
          FreeAnimFileFrame(a->file, old.raw[i]);
        else
          FreeMemory(old.raw[i]);
      }
      continue;
    }
    if (count > 0 && j == start) j += count;
    next.bitmaps[j] = old.bitmaps[i];
    next.masks[j] = old.masks[i];
    next.alphas[j] = old.alphas[i];
    next.raw[j] = old.raw[i];
    next.delays[j] = old.delays[i];
    j++;
  }
  // Only the old arrays are freed here; their contents now belong to next.
  FreeMemory(old.bitmaps);
  FreeMemory(old.masks);
  FreeMemory(old.alphas);
  FreeMemory(old.raw);
  FreeMemory(old.delays);
  a->frames = next;
  a->frameCount = static_cast<int32_t>(total);
  return ERR_NONE;
}

void FlushPendingAnimFrees(VmState* L) {
  // A hidden anim lives on while a playback holds it or a layer shows it.
  AnimObject* a = firstAnim();
  while (a) {
    // The next node is read before this one can be freed.
    AnimObject* next = nextAnim(a);
    if (a->freePending && a->useCount == 0 && !IsObjectOnLayer(LAYER_ANIM, ObjectId{a, 0})) {
      unlink(a);
      freeRecord(L, a);
    }
    a = next;
  }
}

void FreeAllAnims(VmState* L) {
  // Hidden anims are freed too, with their script data. The hooks are cleared after all anims are
  // gone.
  while (AnimObject* a = firstAnim()) {
    unlink(a);
    freeRecord(L, a);
  }
  FreeAnimStreams();
  SetAnimDrawHooks(nullptr);
  SetSpriteLoadHook(nullptr);
  SetAnimRealizeHook(nullptr);
}

ErrorCode RegisterAnimObjectLists() {
  // The predicate reports hidden anims to the list registry. Streams are registered without one.
  auto hidden = [](const ObjectHead* h) {
    return reinterpret_cast<const AnimObject*>(h)->freePending != 0;
  };
  if (ErrorCode e = RegisterObjectList(&animContext.anims, hidden)) return e;
  if (ErrorCode e = RegisterObjectList(&animContext.streams)) return e;
  if (ErrorCode e = RegisterAttributeReader(OBJTYPE_ANIM, readAnimAttribute)) return e;
  return RegisterAttributeReader(OBJTYPE_ANIMSTREAM, readAnimStreamAttribute);
}
