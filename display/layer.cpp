// Layer records and the layer list of a background picture: the kinds that
// higher libraries register, making a layer (NewLayer, CreateObjectLayer),
// look-up by position, name and group, naming, and freeing. Invariant: a
// layer's three image-state pointers name one, two or three distinct
// records, and every freeing step frees each distinct record once; a layer
// is linked in its picture's list from NewLayer until DestroyLayer.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "display/context_private.h"
#include "display/display_private.h"
#include "display/event_private.h"
#include "display/layer_private.h"
#include "platform/linux/recordpool.h"

LayerContext layerContext;

namespace {

// ---- The layer pool ----
// Layer records come from a pool: the layers made one after another lie
// side by side, a record costs no heap header, and making and removing
// many layers takes no trip through the heap for each (nor a consolidation
// of its freed chunks). The pool's blocks stay while any layer lives, and
// all but the first go when the last layer goes. A record keeps its slot
// number, by which the area index files it.
RecordPool<qmLayer> layerPool;
// Image states come from a pool of their own for the same reasons: those
// of layers made one after another lie side by side, and removing a layer
// frees its state without a trip through the heap.
RecordPool<LayerImageState> statePool;

// A cleared record; null when no block can be had.
qmLayer* takeLayerRecord() {
  qmLayer* record = layerPool.take();
  if (record) record->poolSlot = static_cast<uint32_t>(layerPool.slotOf(record));
  return record;
}

void giveLayerRecord(qmLayer* record) {
  layerPool.give(record);
  if (layerPool.count() == 0) layerPool.reset(false);
}

// The distinct image states of a layer (one to three).
int distinctStates(const qmLayer* layer, LayerImageState* out[3]) {
  int n = 0;
  for (LayerImageState* s : {layer->base, layer->unscaled, layer->display}) {
    if (!s) continue;
    bool seen = false;
    for (int i = 0; i < n; ++i) seen = seen || out[i] == s;
    if (!seen) out[n++] = s;
  }
  return n;
}

void freeTriple(LayerTriple* t) {
  FreeBitmap(t->bitmap);
  FreeBitMask(t->mask);
  FreeAlphaChannel(t->alpha);
  *t = LayerTriple{};
}

bool anyFilterOn(const FilterSlot* slots) {
  for (int i = 0; i < FILTER_SLOTS; ++i)
    if (slots[i].on) return true;
  return false;
}

// The filters that the border outline applies too.
int32_t outlineFilterFlag(const FilterSlot* slots) {
  return slots[FILTER_PIXELATE].on || slots[FILTER_SWIRL].on || slots[FILTER_WATERRIPPLE].on ||
         slots[FILTER_XFLIP].on || slots[FILTER_YFLIP].on;
}

bool isIdentity(const DisplayTransform& t) {
  return t.m11 == 1 && t.m12 == 0 && t.m21 == 0 && t.m22 == 1;
}

void releaseRefs(VmState* L, qmLayer* layer) {
  if (L)
    for (int32_t i = 0; i < layer->refCount; ++i)
      VmReleaseReference(L, VM_REGISTRY_INDEX, layer->refs[i]);
  FreeMemory(layer->refs);
  layer->refs = nullptr;
  layer->refCount = 0;
  if (L) {
    FreeObjectDataList(L, &layer->data);
    return;
  }
  // Without a state the registry goes with the VM: only the entries go.
  while (ObjectDataEntry* e = layer->data) {
    layer->data = e->next;
    FreeMemory(e);
  }
}

}  // namespace

void ResetLayerContext() {
  FreeMoveLists();
  FreeDirtyRects(&layerContext.shared);
  FreeShownObjects();
  layerContext = LayerContext{};
}

qmLayer* LayerInSlot(uint32_t slot) { return layerPool.atSlot(slot); }

bool IsLayerRecord(const qmLayer* layer) { return layerPool.taken(layer); }

void RegisterLayerKind(const LayerKind* kind) {
  if (kind && kind->type >= 0 && kind->type < LAYER_KIND_TYPES)
    layerContext.kinds[kind->type] = kind;
}

void RegisterLayerBodyTest(int32_t type, LayerBodyTest test) {
  if (type >= 0 && type < LAYER_KIND_TYPES) layerContext.bodyTests[type] = test;
}

LayerBodyTest GetLayerBodyTest(int32_t type) {
  return type >= 0 && type < LAYER_KIND_TYPES ? layerContext.bodyTests[type] : nullptr;
}

void RegisterLayerImageMargin(int32_t type, LayerImageMargin margin) {
  if (type >= 0 && type < LAYER_KIND_TYPES) layerContext.imageMargins[type] = margin;
}

void RegisterLayerImageKey(int32_t type, LayerImageKey key) {
  if (type >= 0 && type < LAYER_KIND_TYPES) layerContext.imageKeys[type] = key;
}

LayerImageKey GetLayerImageKey(int32_t type) {
  return type >= 0 && type < LAYER_KIND_TYPES ? layerContext.imageKeys[type] : nullptr;
}

LayerImageMargin GetLayerImageMargin(int32_t type) {
  return type >= 0 && type < LAYER_KIND_TYPES ? layerContext.imageMargins[type] : nullptr;
}

const LayerKind* GetLayerKind(int32_t type) {
  return type >= 0 && type < LAYER_KIND_TYPES ? layerContext.kinds[type] : nullptr;
}

DisplayRecord* GetLayerDisplay() { return GetCurrentDisplay(); }

BGPic* GetLayerPicture() {
  DisplayRecord* d = GetCurrentDisplay();
  if (d && d->outputKind == OBJECT_BGPIC && GetCurrentBGPic()) return GetCurrentBGPic();
  return d ? d->bgpic : GetCurrentBGPic();
}

// ---- Look-up ----

qmLayer* GetLayerByIndex(const BGPic* pic, int32_t position) {
  // Positions count from 1; the lowest number has no layer before it.
  if (position < 1) return nullptr;
  return LayerAtIndex(pic, position - 1);
}

int32_t CountLayers(const BGPic* pic) { return pic ? pic->layerCount : 0; }

int32_t GetLayerPosition(const qmLayer* layer) {
  BGPic* pic = GetLayerPicture();
  if (!pic || !layer || layer->picture != pic) return -1;
  return LayerIndexOf(pic, layer) + 1;
}

int32_t FindLayerByName(const BGPic* pic, const char* name) {
  const qmLayer* found = FindNamedLayer(pic, name);
  return found ? LayerIndexOf(pic, found) + 1 : 0;
}

ErrorCode AssignLayerName(qmLayer* layer, const char* name) {
  size_t length = std::strlen(name);
  if (length < 1 || length > OBJECT_NAME_SIZE - 1) return ERR_NAMETOOLONG;
  if (IsLayerNameTaken(GetLayerPicture(), layer, name, true)) {
    SetErrorArgString(name);
    return ERR_NAMEUSED;
  }
  auto* copy = static_cast<char*>(AllocMemory(length + 1, 0));
  if (!copy) return ERR_MEM;
  std::memcpy(copy, name, length + 1);
  FreeMemory(layer->name);
  layer->name = copy;
  NoteLayerNamed(layer);
  return ERR_NONE;
}

ErrorCode AssignLayerGroup(qmLayer* layer, const char* group) {
  size_t length = std::strlen(group);
  if (length > OBJECT_NAME_SIZE - 1) return ERR_NAMETOOLONG;
  if (length && IsLayerNameTaken(GetLayerPicture(), nullptr, group, false)) {
    SetErrorArgString(group);
    return ERR_GROUPNAMEUSED;
  }
  if (ErrorCode e = SetLayerGroupName(layer, group)) return e;
  NoteLayerNamed(layer);
  return ERR_NONE;
}

ErrorCode SetLayerGroupName(qmLayer* layer, const char* group) {
  size_t length = group ? std::strlen(group) : 0;
  char* kept = nullptr;
  if (length) {
    kept = static_cast<char*>(AllocMemory(length + 1, 0));
    if (!kept) return ERR_MEM;
    std::memcpy(kept, group, length + 1);
  }
  FreeMemory(layer->group);
  layer->group = kept;
  return ERR_NONE;
}

const DisplayTransform& LayerTransform(const qmLayer* layer) {
  return layer->transformRecord ? *layer->transformRecord : PlainTransform();
}

ErrorCode SetLayerTransform(qmLayer* layer, const DisplayTransform& transform) {
  if (&transform == layer->transformRecord) return ERR_NONE;
  if (std::memcmp(&transform, &PlainTransform(), sizeof transform) == 0) {
    FreeMemory(layer->transformRecord);
    layer->transformRecord = nullptr;
    return ERR_NONE;
  }
  if (!layer->transformRecord) {
    layer->transformRecord =
        static_cast<DisplayTransform*>(AllocMemory(sizeof(DisplayTransform), 0));
    if (!layer->transformRecord) return ERR_MEM;
  }
  *layer->transformRecord = transform;
  return ERR_NONE;
}

DisplayTransform* OwnLayerTransform(qmLayer* layer) {
  if (!layer->transformRecord) {
    layer->transformRecord =
        static_cast<DisplayTransform*>(AllocMemory(sizeof(DisplayTransform), 0));
    if (layer->transformRecord) *layer->transformRecord = PlainTransform();
  }
  return layer->transformRecord;
}

void TrimLayerTransform(qmLayer* layer) {
  if (layer->transformRecord &&
      std::memcmp(layer->transformRecord, &PlainTransform(), sizeof(DisplayTransform)) == 0) {
    FreeMemory(layer->transformRecord);
    layer->transformRecord = nullptr;
  }
}

const char* LayerGroupName(const qmLayer* layer) { return layer->group ? layer->group : ""; }

const FilterSlot* LayerFilters(const qmLayer* layer) {
  // Every slot off: what a layer without slots of its own has.
  static const FilterSlot NONE[FILTER_SLOTS] = {};
  return layer->filters ? layer->filters : NONE;
}

ErrorCode SetLayerFilters(qmLayer* layer, const FilterSlot* slots) {
  if (slots == layer->filters) return ERR_NONE;
  if (!anyFilterOn(slots)) {
    FreeMemory(layer->filters);
    layer->filters = nullptr;
  } else {
    if (!layer->filters) {
      layer->filters =
          static_cast<FilterSlot*>(AllocMemoryArray(FILTER_SLOTS, sizeof(FilterSlot), 0));
      if (!layer->filters) return ERR_MEM;
    }
    std::memcpy(layer->filters, slots, sizeof(FilterSlot) * FILTER_SLOTS);
  }
  layer->outlineFilters = outlineFilterFlag(slots);
  return ERR_NONE;
}

ErrorCode GetLayerIdArg(VmState* L, int index, const BGPic* pic, int32_t* position) {
  int type = VmType(L, index);
  if (type == VM_TYPE_NUMBER) {
    *position = VmTruncInt32(VmToNumber(L, index));
    return ERR_NONE;
  }
  if (type == VM_TYPE_STRING) {
    const char* name = VmToString(L, index);
    *position = FindLayerByName(pic, name);
    if (*position) return ERR_NONE;
    SetErrorArgString(name);
    return ERR_FINDLAYER;
  }
  SetErrorArgNumber(index);
  VmRaiseError(L, ERR_STRORNUM);
}

ErrorCode GetLayerArgOrGroup(VmState* L, int index, const BGPic* pic, qmLayer** out,
                             int32_t* cursor, int32_t* isGroup) {
  *out = nullptr;
  *isGroup = 0;
  int type = VmType(L, index);
  if (type == VM_TYPE_NUMBER) {
    *cursor = -1;
    *out = GetLayerByIndex(pic, VmTruncInt32(VmToNumber(L, index)));
    return *out ? ERR_NONE : ERR_LAYERRANGE;
  }
  if (type != VM_TYPE_STRING) {
    SetErrorArgNumber(index);
    return ERR_STRORNUM;
  }
  const char* name = VmToString(L, index);
  if (*cursor == 0) {
    if (qmLayer* named = FindNamedLayer(pic, name)) {
      *cursor = -1;
      *out = named;
      return ERR_NONE;
    }
  }
  // The group's members in list order: the cursor is the position of the
  // last member returned, and the next is the lowest above it.
  std::vector<qmLayer*> members;
  FindGroupLayers(pic, name, &members);
  const qmLayer* last = *cursor > 0 ? GetLayerByIndex(pic, *cursor) : nullptr;
  qmLayer* found = nullptr;
  size_t above = 0;
  for (qmLayer* l : members) {
    if (*cursor > 0 && (!last || l->orderKey <= last->orderKey)) continue;
    ++above;
    if (!found || l->orderKey < found->orderKey) found = l;
  }
  if (above > 1) {
    *cursor = LayerIndexOf(pic, found) + 1;
    *out = found;
    *isGroup = 1;
    return ERR_NONE;
  }
  if (!found) {
    if (*cursor > 0) {
      *cursor = -1;
      return ERR_NONE;
    }
    SetErrorArgString(name);
    return ERR_FINDLAYER;
  }
  *cursor = -1;
  *out = found;
  *isGroup = 1;
  return ERR_NONE;
}

// ---- Image states ----

LayerImageState* AllocLayerImageState() { return statePool.take(); }

void FreeEmptyLayerImageState(LayerImageState* state) {
  if (!state) return;
  statePool.give(state);
  if (statePool.count() == 0) statePool.reset(false);
}

LayerImageCache* LayerCacheOf(LayerImageState* state) {
  if (!state->cache)
    state->cache = static_cast<LayerImageCache*>(AllocMemory(sizeof(LayerImageCache), 1));
  return state->cache;
}

const LayerImageCache& CachedLayerImages(const LayerImageState* state) {
  static const LayerImageCache NONE{};
  return state->cache ? *state->cache : NONE;
}

namespace {

// Frees the state's cache record once nothing is left in it.
void trimCache(LayerImageState* state) {
  const LayerImageCache* c = state->cache;
  if (c && !c->filtered.bitmap && !c->filtered.mask && !c->filtered.alpha && !c->bordered.bitmap &&
      !c->bordered.mask && !c->bordered.alpha && !c->shadow && !c->clip && !c->coreAlpha) {
    FreeMemory(state->cache);
    state->cache = nullptr;
  }
}

void freeCache(LayerImageState* state) {
  if (LayerImageCache* c = state->cache) {
    freeTriple(&c->filtered);
    freeTriple(&c->bordered);
    FreeAlphaChannel(c->shadow);
    if (c->clip) c->clip->layerUses--;
    FreeMemory(c);
    state->cache = nullptr;
  }
}

}  // namespace

ClipRegion* LayerClip(const LayerImageState* state) {
  return state->cache ? state->cache->clip : nullptr;
}

ErrorCode SetLayerClip(LayerImageState* state, ClipRegion* clip) {
  if (!clip && !state->cache) return ERR_NONE;
  LayerImageCache* c = LayerCacheOf(state);
  if (!c) return ERR_MEM;
  // The region counts the states it clips, so that whether layers use it
  // is told without looking at every layer.
  if (c->clip) c->clip->layerUses--;
  if (clip) clip->layerUses++;
  c->clip = clip;
  trimCache(state);
  return ERR_NONE;
}

LayerImageState* CopyLayerImageState(int32_t type, const LayerImageState* from) {
  LayerImageState* s = AllocLayerImageState();
  if (!s) return nullptr;
  *s = *from;
  s->own = LayerTriple{};
  s->transformed = nullptr;
  s->cache = nullptr;
  s->kindData = nullptr;
  // The copy is drawn through the same clip region.
  if (SetLayerClip(s, LayerClip(from)) != ERR_NONE) {
    FreeEmptyLayerImageState(s);
    return nullptr;
  }
  const LayerKind* kind = GetLayerKind(type);
  if (from->kindData && kind && kind->copyState) {
    if (kind->copyState(from, s) != ERR_NONE) {
      freeCache(s);
      FreeEmptyLayerImageState(s);
      return nullptr;
    }
  }
  return s;
}

void FreeImageState(VmState* L, int32_t type, LayerImageState* state) {
  if (!state) return;
  freeTriple(&state->own);
  ReleaseTransformedLayerImage(state);
  freeCache(state);
  const LayerKind* kind = GetLayerKind(type);
  if (kind && kind->freeState) kind->freeState(L, state);
  FreeEmptyLayerImageState(state);
}

void FreeLayerImageStates(VmState* L, qmLayer* layer) {
  LayerImageState* states[3];
  int n = distinctStates(layer, states);
  bool madeClip = false;
  for (int i = 0; i < n; ++i) {
    const ClipRegion* clip = LayerClip(states[i]);
    madeClip = madeClip || (clip && clip->madeForLayer);
    FreeImageState(L, layer->type, states[i]);
  }
  layer->base = layer->unscaled = layer->display = nullptr;
  // Clip region copies made for the states go with them.
  if (madeClip) PruneClipRegions();
  FreeMemory(layer->name);
  layer->name = nullptr;
  FreeMemory(layer->group);
  layer->group = nullptr;
  FreeMemory(layer->filters);
  layer->filters = nullptr;
  FreeMemory(layer->transformRecord);
  layer->transformRecord = nullptr;
  releaseRefs(L, layer);
}

void FreeLayerBitmaps(qmLayer* layer) {
  LayerImageState* states[3];
  int n = distinctStates(layer, states);
  for (int i = 0; i < n; ++i)
    if (LayerImageCache* c = states[i]->cache) {
      freeTriple(&c->filtered);
      trimCache(states[i]);
    }
}

void FreeLayerBorderImages(qmLayer* layer) {
  LayerImageState* states[3];
  int n = distinctStates(layer, states);
  for (int i = 0; i < n; ++i)
    if (LayerImageCache* c = states[i]->cache) {
      freeTriple(&c->bordered);
      trimCache(states[i]);
    }
}

void FreeLayerShadowBitmap(qmLayer* layer) {
  LayerImageState* states[3];
  int n = distinctStates(layer, states);
  for (int i = 0; i < n; ++i)
    if (LayerImageCache* c = states[i]->cache) {
      FreeAlphaChannel(c->shadow);
      c->shadow = nullptr;
      trimCache(states[i]);
    }
}

void FreeLayerCaches(qmLayer* layer) {
  FreeLayerBitmaps(layer);
  FreeLayerBorderImages(layer);
  FreeLayerShadowBitmap(layer);
  // The bounds are estimated again until the border and shadow are made.
  FileLayerArea(layer);
}

void ForgetLayerClipRegion(ClipRegion* region) {
  // Most regions clip no layer: only one that does is looked for.
  for (BGPic* pic = GetBGPicList(); pic && region->layerUses > 0;
       pic = reinterpret_cast<BGPic*>(pic->head.next))
    for (qmLayer* l = FirstLayer(pic); l && region->layerUses > 0; l = NextLayer(l)) {
      LayerImageState* states[3];
      int n = distinctStates(l, states);
      for (int i = 0; i < n; ++i)
        if (LayerClip(states[i]) == region) SetLayerClip(states[i], nullptr);
    }
}

ErrorCode CopyLayerStyleFields(qmLayer* to, const qmLayer* from) {
  if (ErrorCode e = SetLayerFilters(to, LayerFilters(from))) return e;
  to->hidden = from->hidden;
  to->transparency = from->transparency;
  to->shadow = from->shadow;
  to->shadowFade = from->shadowFade;
  to->border = from->border;
  to->borderFade = from->borderFade;
  to->outlineFilters = from->outlineFilters;
  to->noClipTransform = from->noClipTransform;
  FileLayerArea(to);  // a shadow or border taken over widens it
  return ERR_NONE;
}

uint32_t DeferKindOfType(int32_t type) {
  switch (type) {
    case LAYER_BRUSH:
    case LAYER_BRUSHPART:
      return DEFER_BRUSHES;
    case LAYER_ANIM:
      return DEFER_ANIMS;
    case LAYER_TEXTOBJECT:
      return DEFER_TEXTOBJECTS;
    case LAYER_BGPICPART:
      return DEFER_BGPICS;
    case LAYER_VIDEO:
      return DEFER_VIDEOS;
    default:
      return 0;
  }
}

void FlushDeferredFrees(VmState* L, uint32_t kinds) {
  // Each kind frees its own objects once no layer shows them; a kind that
  // registered several layer types is asked once.
  const LayerKind* asked[LAYER_KIND_TYPES] = {};
  int n = 0;
  for (int32_t type = 0; type < LAYER_KIND_TYPES; ++type) {
    const LayerKind* kind = layerContext.kinds[type];
    if (!kind || !kind->flushDeferred || !(DeferKindOfType(type) & kinds)) continue;
    if (std::find(asked, asked + n, kind) != asked + n) continue;
    bool same = false;
    for (int i = 0; i < n; ++i) same = same || asked[i]->flushDeferred == kind->flushDeferred;
    asked[n++] = kind;
    if (!same) kind->flushDeferred(L);
  }
  if (kinds & DEFER_BGPICS) FreePendingBGPics(L);
}

void PrefetchLayerRecord(const qmLayer* layer) {
  const char* bytes = reinterpret_cast<const char*>(layer);
  for (size_t at = 0; at < sizeof(qmLayer); at += 64) __builtin_prefetch(bytes + at, 1);
  __builtin_prefetch(bytes + sizeof(qmLayer) - 1, 1);
}

void PrefetchLayerSurroundings(const qmLayer* layer) {
  __builtin_prefetch(layer->display);
  if (const Node* n = layer->node.succ) __builtin_prefetch(&n->pred, 1);
  if (const Node* n = layer->node.pred) __builtin_prefetch(&n->succ, 1);
  if (const qmLayer* l = layer->sameObjectPrev) __builtin_prefetch(&l->sameObjectNext, 1);
  if (const qmLayer* l = layer->sameObjectNext) __builtin_prefetch(&l->sameObjectPrev, 1);
}

void DestroyLayer(VmState* L, qmLayer* layer) {
  UnlinkLayer(layer);
  FreeLayerImageStates(L, layer);
  giveLayerRecord(layer);
}

void FreeAllLayers(VmState* L, BGPic* pic, int withButtons, int flush) {
  if (!pic || !pic->layers.head) return;
  uint32_t kinds = 0;
  // From the top down: each one is then the last of the position table.
  while (qmLayer* l = LastLayer(pic)) {
    if (withButtons) FreeLayerButtons(L, pic, l);
    kinds |= DeferKindOfType(l->type);
    DestroyLayer(L, l);
  }
  if (flush && kinds) FlushDeferredFrees(L, kinds);
}

// ---- Objects shown by layers ----

int FindLayerOfObject(int32_t type, ObjectId id, void** layer, BGPic** pic, void* clipRegion) {
  if (layer) *layer = nullptr;
  if (pic) *pic = nullptr;
  if (!clipRegion) {
    qmLayer* found = FirstLayerShowing(type, id);
    if (!found) return 0;
    if (layer) *layer = found;
    if (pic) *pic = found->picture;
    return 1;
  }
  // A region counts the layer states it clips; the layer is looked for only
  // when one is asked for.
  if (static_cast<const ClipRegion*>(clipRegion)->layerUses <= 0) return 0;
  if (!layer && !pic) return 1;
  for (BGPic* p = GetBGPicList(); p; p = reinterpret_cast<BGPic*>(p->head.next))
    for (qmLayer* l = FirstLayer(p); l; l = NextLayer(l)) {
      LayerImageState* states[3];
      const int n = distinctStates(l, states);
      bool match = false;
      for (int i = 0; i < n; ++i) match = match || LayerClip(states[i]) == clipRegion;
      if (match) {
        if (layer) *layer = l;
        if (pic) *pic = p;
        return 1;
      }
    }
  return 0;
}

int IsObjectOnLayer(int32_t type, ObjectId id) { return FirstLayerShowing(type, id) != nullptr; }

void RepointLayers(int32_t type, ObjectId from, ObjectId to) {
  // The object is about to change or go: a layer made from it later must
  // not find an image of its old pixels.
  ForgetScaledImagesOf(type, from);
  // The layers of the object (a brush's parts among them), re-filed under
  // the new identifier one by one.
  std::vector<qmLayer*> moving;
  for (qmLayer* l = FirstLayerShowing(type, from); l; l = l->sameObjectNext)
    if ((l->type == LAYER_BRUSHPART ? LAYER_BRUSH : l->type) == type) moving.push_back(l);
  for (qmLayer* l : moving) SetLayerSource(l, l->type, to);
}

// Picture parts own a copy of the part they show, so a picture that
// changes or goes never takes pixels from under a layer.
ErrorCode CopyObjectForLayers(VmState*, int32_t, ObjectId, void*, void*, void** copy) {
  if (copy) *copy = nullptr;
  return ERR_NONE;
}

ErrorCode FindButtonLayer(VmState* L, int index, BGPic* pic, void** layer) {
  int32_t position = 0;
  if (ErrorCode e = GetLayerIdArg(L, index, pic, &position)) return e;
  *layer = GetLayerByIndex(pic, position);
  return *layer ? ERR_NONE : ERR_LAYERRANGE;
}

// ---- Making layers ----

ErrorCode NewLayer(VmState* L, int32_t type, const ObjectId* sourceId, int32_t x, int32_t y,
                   int32_t width, int32_t height, const DisplayTransform* transform,
                   const ObjectStyle* style, BitmapHandle* bitmap, BitmapHandle* mask,
                   BitmapHandle* alpha, LayerImageState* state, int32_t position, uint32_t flags,
                   qmLayer** out) {
  if (out) *out = nullptr;
  BGPic* pic = GetLayerPicture();
  DisplayRecord* d = GetLayerDisplay();
  qmLayer* layer = takeLayerRecord();
  bool linked = false;
  auto fail = [&](ErrorCode e) {
    if (layer) {
      if (linked) {
        UnlinkLayer(layer);
        bitmap = mask = alpha = nullptr;  // the state holds them now
      }
      FreeMemory(layer->name);
      FreeMemory(layer->group);
      FreeMemory(layer->filters);
      FreeMemory(layer->transformRecord);
      releaseRefs(L, layer);
      if (layer->base && layer->base != state) FreeImageState(L, type, layer->base);
      if (layer->unscaled && layer->unscaled != state && layer->unscaled != layer->base)
        FreeImageState(L, type, layer->unscaled);
      if (layer->display && layer->display != state && layer->display != layer->base &&
          layer->display != layer->unscaled)
        FreeImageState(L, type, layer->display);
      giveLayerRecord(layer);
    }
    if (state) {
      if (!linked) state->own = LayerTriple{};
      FreeImageState(L, type, state);
    }
    if (!linked) {
      FreeBitmap(bitmap);
      FreeBitMask(mask);
      FreeAlphaChannel(alpha);
    }
    return e;
  };
  if (!layer || !pic || !state)
    return fail(layer && pic ? ERR_MEM : (layer ? ERR_NOLAYERS : ERR_MEM));

  state->own = LayerTriple{bitmap, mask, alpha};
  if (flags & NEWLAYER_ACTUALGEOMETRY) {
    state->anchoredX = state->requestedX;
    state->anchoredY = state->requestedY;
  } else {
    state->anchoredX = state->requestedX = x;
    state->anchoredY = state->requestedY = y;
  }
  state->x = x;
  state->y = y;
  state->width = width;
  state->height = height;
  if (!state->requestedWidth) state->requestedWidth = width;
  if (!state->requestedHeight) state->requestedHeight = height;

  if (!style) {
    ObjectStyle defaults;
    CopyDefaultObjectStyle(&defaults);
    layer->shadow = defaults.shadow;
    layer->border = defaults.border;
    layer->shadow.on = 0;
    layer->border.on = 0;
  } else {
    layer->transparency = style->transparency;
    layer->shadow = style->shadow;
    layer->border = style->border;
    if (ErrorCode e = SetLayerFilters(layer, style->filters)) return fail(e);
    if (style->hidden) flags |= NEWLAYER_HIDDEN;
    if (style->name[0]) {
      if (ErrorCode e = AssignLayerName(layer, style->name)) return fail(e);
    }
    if (style->insertPos > 0) position = std::min(style->insertPos, CountLayers(pic) + 1);
  }

  layer->type = type;
  layer->hidden = (flags & NEWLAYER_HIDDEN) ? 1 : 0;
  layer->pending = !layer->hidden && d && d->outputKind == OBJECT_BGPIC && pic == d->bgpic;
  layer->base = layer->unscaled = layer->display = state;
  // A new layer keeps the clip region that its drawing was made through.
  if (!(flags & NEWLAYER_REPLACE))
    if (ErrorCode e =
            SetLayerClip(state, pic->clipRegion ? static_cast<ClipRegion*>(pic->clipRegion)
                                                : GetActiveClipRegion()))
      return fail(e);
  pic->layersChanged = 1;

  if (ErrorCode e = SetLayerTransform(layer, transform ? *transform : *GetDefaultTransform()))
    return fail(e);
  if (transform) {
    layer->anchorX = transform->anchorX;
    layer->anchorY = transform->anchorY;
    if (type != LAYER_LINE) {
      const int32_t ax = AnchoredStart(state->requestedX, state->requestedWidth, layer->anchorX);
      const int32_t ay = AnchoredStart(state->requestedY, state->requestedHeight, layer->anchorY);
      state->x = AnchoredStart(state->x, state->requestedWidth, layer->anchorX);
      state->y = AnchoredStart(state->y, state->requestedHeight, layer->anchorY);
      state->anchoredX = ax;
      state->anchoredY = ay;
    }
  }
  if (sourceId) layer->sourceId = layer->firstId = *sourceId;

  if (ErrorCode e = LinkLayer(pic, layer, position)) return fail(e);
  linked = true;

  // The layer replaced takes its leave only once the new one is drawn, so
  // that a failure leaves it in place.
  qmLayer* old = (flags & NEWLAYER_REPLACE) ? NextLayer(layer) : nullptr;
  if (old) {
    if (old->asyncUse) return fail(ERR_REMADLAYER);
    if (ErrorCode e = SetLayerClip(state, old->base ? LayerClip(old->base) : nullptr))
      return fail(e);
    if (flags & NEWLAYER_KEEPPOSITION) {
      for (LayerImageState* s : {layer->base}) {
        s->requestedX = old->base->requestedX;
        s->requestedY = old->base->requestedY;
        s->anchoredX = old->base->anchoredX;
        s->anchoredY = old->base->anchoredY;
        s->x = old->base->x;
        s->y = old->base->y;
      }
    }
    if (flags & NEWLAYER_KEEPFILTERS)
      if (ErrorCode e = SetLayerFilters(layer, LayerFilters(old))) return fail(e);
  }

  bool transformed = false;
  if (!isIdentity(LayerTransform(layer))) {
    if (ErrorCode e = RenderLayerImage(L, layer, RENDER_TRANSFORM, d)) return fail(e);
    transformed = true;
  }
  // On a display that scales its layers every new layer is drawn at the
  // display's scale at once (a transformed one was, with its transform).
  if (!transformed && DisplayScalesLayers(d, pic)) {
    uint32_t mode = RENDER_DISPLAYSCALE | RENDER_BASESIZE |
                    ((flags & NEWLAYER_REPLACE) ? RENDER_TRANSFORM : 0u);
    if (ErrorCode e = RenderLayerImage(L, layer, mode, d)) return fail(e);
  }
  if (old) {
    MoveLayerButtons(pic, old, layer);
    layer->refs = old->refs;
    layer->refCount = old->refCount;
    old->refs = nullptr;
    old->refCount = 0;
    layer->data = old->data;
    old->data = nullptr;
    DeleteLayer(L, old, 1, nullptr, nullptr, 1);
  }
  FileLayerArea(layer);

  if (!(flags & NEWLAYER_REPLACE) && !layer->hidden) {
    bool onTop = NextLayer(layer) == nullptr;
    if (!onTop || transformed || anyFilterOn(LayerFilters(layer)) || layer->transparency ||
        layer->shadow.on || layer->border.on)
      RefreshLayerArea(L, layer, 0);
  }
  if (out) *out = layer;
  return ERR_NONE;
}

ErrorCode CreateObjectLayer(VmState* L, int32_t type, ObjectId id, int32_t sx, int32_t sy,
                            int32_t x, int32_t y, int32_t width, int32_t height,
                            const DisplayTransform* transform, const ObjectStyle* style,
                            BitmapHandle* bitmap, int32_t position, uint32_t flags,
                            intptr_t extra) {
  LayerImageState* state = AllocLayerImageState();
  if (!state) {
    FreeBitmap(bitmap);
    return ERR_MEM;
  }
  state->partX = sx;
  state->partY = sy;
  // An anim layer shows the frame that the extra word names (from 0).
  if (type == LAYER_ANIM) state->frame = static_cast<int32_t>(extra);
  state->requestedWidth = width;
  state->requestedHeight = height;
  qmLayer* layer = nullptr;
  uint32_t layerFlags = 0;
  if (flags & 8) layerFlags |= NEWLAYER_REPLACE | NEWLAYER_KEEPPOSITION | NEWLAYER_KEEPFILTERS;
  ErrorCode e = NewLayer(L, type, &id, x, y, width, height, transform, style, bitmap, nullptr,
                         nullptr, state, position, layerFlags, &layer);
  if (e != ERR_NONE) return e;
  // NewLayer leaves a plain layer put on top to its caller: it is blended
  // straight over the window, which holds the layers below it composed
  // already (queued while a picture is selected in layers mode; at the
  // display's scale on a display that scales its layers).
  bool identity = !transform || (transform->m11 == 1 && transform->m12 == 0 &&
                                 transform->m21 == 0 && transform->m22 == 1);
  bool plain = identity && !layer->transparency && !layer->shadow.on && !layer->border.on &&
               !anyFilterOn(LayerFilters(layer));
  if (plain && !layer->hidden && !NextLayer(layer) && !(flags & 8)) RefreshLayerArea(L, layer, 1);
  return ERR_NONE;
}

// ---- Re-rendering and geometry ----

namespace {

BGPic* pictureOf(const qmLayer* layer) { return layer->picture; }

// Switches the current display (output to itself, layers on) and picture
// for the lifetime of the scope.
struct LayerScope {
  LayerScope(DisplayRecord* d, BGPic* pic)
      : display(GetCurrentDisplay()), picture(GetCurrentBGPic()), target(d) {
    if (d) {
      kind = d->outputKind;
      layers = d->layers;
      SetCurrentDisplay(d);
      d->outputKind = OBJECT_DISPLAY;
      d->layers = 1;
    }
    if (pic) SetCurrentBGPic(pic);
  }
  ~LayerScope() {
    if (target) {
      target->outputKind = kind;
      target->layers = layers;
    }
    SetCurrentDisplay(display);
    SetCurrentBGPic(picture);
  }
  LayerScope(const LayerScope&) = delete;
  LayerScope& operator=(const LayerScope&) = delete;
  DisplayRecord* display;
  BGPic* picture;
  DisplayRecord* target;
  int32_t kind = 0, layers = 0;
};

}  // namespace

ErrorCode RerenderAllLayers(VmState* L, DisplayRecord* display, BGPic* pic) {
  LayerScope scope(display, pic);
  ErrorCode first = ERR_NONE;
  for (qmLayer* l = FirstLayer(pic); l; l = NextLayer(l)) {
    ErrorCode e = RerenderLayerImage(L, l);
    if (e != ERR_NONE && first == ERR_NONE) first = e;
  }
  return first;
}

ErrorCode RemakeLayerInPlace(VmState* L, DisplayRecord* display, qmLayer** inOut,
                             BitmapHandle* bitmap) {
  qmLayer* layer = *inOut;
  BGPic* pic = pictureOf(layer);
  int32_t type = layer->type;
  bool bitmapKind = type == LAYER_BRUSH || type == LAYER_BRUSHPART || type == LAYER_BGPICPART ||
                    type == LAYER_VIDEO || type == LAYER_ANIM;
  if (!pic || !bitmapKind) {
    FreeBitmap(bitmap);
    return ERR_WRONGUSAGE;
  }
  LayerScope scope(display, pic);
  // The whole name goes over, however long.
  char* name = nullptr;
  if (layer->name) {
    size_t length = std::strlen(layer->name);
    name = static_cast<char*>(AllocMemory(length + 1, 0));
    if (!name) {
      FreeBitmap(bitmap);
      return ERR_MEM;
    }
    std::memcpy(name, layer->name, length + 1);
  }
  // The copy's filter slots are its own: the layer goes inside NewLayer.
  FilterSlot filters[FILTER_SLOTS];
  std::memcpy(filters, LayerFilters(layer), sizeof filters);
  qmLayer saved = *layer;
  saved.filters = filters;
  saved.name = saved.group = nullptr;
  saved.transformRecord = nullptr;  // goes with the old layer
  DisplayTransform transform = LayerTransform(layer);
  const LayerImageState* base = layer->base;
  LayerImageState* state = AllocLayerImageState();
  if (!state) {
    FreeMemory(name);
    FreeBitmap(bitmap);
    return ERR_MEM;
  }
  state->partX = base->partX;
  state->partY = base->partY;
  state->frame = base->frame;
  state->requestedWidth = base->requestedWidth;
  state->requestedHeight = base->requestedHeight;
  int32_t w = bitmap ? static_cast<int32_t>(GetBitmapAttr(bitmap, 0)) : base->requestedWidth;
  int32_t h = bitmap ? static_cast<int32_t>(GetBitmapAttr(bitmap, 14)) : base->requestedHeight;
  uint32_t flags = NEWLAYER_REPLACE | NEWLAYER_KEEPPOSITION | NEWLAYER_KEEPFILTERS |
                   (layer->hidden ? NEWLAYER_HIDDEN : 0u);
  qmLayer* made = nullptr;
  // The group name goes over to the new layer; a failure gives it back.
  char* group = layer->group;
  layer->group = nullptr;
  ErrorCode e =
      NewLayer(L, type, &saved.sourceId, base->requestedX, base->requestedY, w, h, &transform,
               nullptr, bitmap, nullptr, nullptr, state, GetLayerPosition(layer), flags, &made);
  if (e != ERR_NONE) {
    layer->group = group;
    FreeMemory(name);
    return e;
  }
  // The new layer has the filter slots already (kept in its place), so
  // copying them allocates nothing.
  CopyLayerStyleFields(made, &saved);
  made->firstId = saved.firstId;
  made->pending = saved.pending;
  FreeMemory(made->group);
  made->group = group;
  FreeMemory(made->name);
  made->name = name;
  NoteLayerNamed(made);
  *inOut = made;
  if (display && pic == display->bgpic && !made->pending) RefreshLayerArea(L, made, 1);
  return ERR_NONE;
}

void SetLayerGeometry(VmState* L, qmLayer* layer, LayerRect* collect, int32_t x, int32_t y,
                      int32_t width, int32_t height, BitmapHandle* bitmap, BitmapHandle* mask,
                      BitmapHandle* alpha, uint32_t flags) {
  LayerImageState* s = layer->display;
  LayerRect old;
  GetLayerBounds(L, layer, s, &old);
  s->width = width;
  s->height = height;
  if (layer->type != LAYER_LINE || !(flags & SETGEOMETRY_KEEPLINE)) {
    s->x = AnchoredStart(x, width, layer->anchorX);
    s->y = AnchoredStart(y, height, layer->anchorY);
  }
  if (bitmap) {
    freeTriple(&s->own);
    s->own = LayerTriple{bitmap, mask, alpha};
  }
  if (collect) UniteRect(collect, old);
  FileLayerArea(layer);
  if (!layer->asyncUse) {
    // A transformed image of another size no longer fits: made again at the
    // new size, of the kinds it had, for the caller to draw into.
    const LayerTriple t = TransformedLayerImage(s);
    if (t.bitmap &&
        (GetBitmapAttr(t.bitmap, 0) != width || GetBitmapAttr(t.bitmap, 14) != height)) {
      LayerTriple fresh{AllocBitmap(width, height, 0, nullptr), nullptr, nullptr};
      if (t.mask) fresh.mask = AllocBitMask(fresh.bitmap, width, height, 1, nullptr, 0);
      if (t.alpha) fresh.alpha = AllocAlphaChannel(width, height, 1, nullptr, 0);
      // Out of memory the state is left without a drawn image, as when
      // the bitmaps above cannot be made.
      SetTransformedLayerImage(s, fresh);
    }
    FreeLayerCaches(layer);
  }
  if (layer->hidden || layer->pending || collect) return;
  LayerRect now;
  GetLayerBounds(L, layer, s, &now);
  UniteRect(&now, old);
  RefreshRect(L, now.x, now.y, now.width, now.height);
}
