// Move lists (recorded layer steps that DoMove replays with one refresh of
// the merged areas) and the show/hide operation behind ShowLayer and
// HideLayer. Invariant: an entry's rectangle counts only while its
// hasRect flag is set and it was not merged into another, so a rectangle
// at any coordinate is refreshed.
#include <algorithm>
#include <cmath>

#include "display/context_private.h"
#include "display/display_private.h"
#include "display/layer_private.h"

namespace {

// Entry type codes that DoMove acts on; an entry whose type is not listed here and not handled in
// DoMove's first pass makes DoMove fail with ERR_WRONGUSAGE.
enum : int32_t {
  MOVE_BRUSH = 3,
  MOVE_TEXTOBJECT = 8,
  MOVE_UNDO = 10,
  MOVE_LAYER = 22,
  MOVE_INSERTBRUSH = 24,
  MOVE_HIDELAYER = 25,
  MOVE_REMOVELAYER = 26,
  MOVE_NEXTFRAME = 29,
  MOVE_NEXTFRAME2 = 34,
};

// An automatically numbered id yields ERR_FINDARRAY with no argument number set; a numbered id
// records its number for the message and yields ERR_FINDMOVE.
ErrorCode notFound(ObjectId id) {
  if (id.autoId) return ERR_FINDARRAY;
  SetErrorArgNumber(id.number);
  return ERR_FINDMOVE;
}

// Stores the rectangle as inclusive corners, e.g. x 10 and width 5 give x1 10 and x2 14. An empty
// rectangle leaves the entry unchanged. The sums are done in 64 bits so a large width cannot
// overflow before the cast.
void setRect(MoveEntry* e, const LayerRect& r) {
  if (r.width < 1 || r.height < 1) return;
  e->x1 = r.x;
  e->y1 = r.y;
  e->x2 = static_cast<int32_t>(int64_t{r.x} + r.width - 1);
  e->y2 = static_cast<int32_t>(int64_t{r.y} + r.height - 1);
  e->hasRect = 1;
}

// False when there is no layer picture, so nothing is queued for refresh without one.
bool meetsPicture(const LayerRect& r) {
  BGPic* pic = GetLayerPicture();
  return pic && RectsOverlap(r, LayerRect{0, 0, pic->width, pic->height});
}

// The count attribute needs no id. Any other attribute first needs an existing list, so a bad id
// reports not-found before the unknown-attribute error.
int readMoveListAttribute(VmState* L, int32_t attribute) {
  if (attribute == ATTRCOUNT) {
    VmPushNumber(L, ObjectListCount(&layerContext.moveLists));
    return 1;
  }
  MoveList* list = FindMoveList(GetObjectIdArg(L, 2, nullptr));
  if (!list) return notFound(GetObjectIdArg(L, 2, nullptr));
  return ERR_UNKNOWNATTR;
}

}  // namespace

MoveList* FindMoveList(ObjectId id) {
  return reinterpret_cast<MoveList*>(ObjectListFind(&layerContext.moveLists, id));
}

// An automatic list uses its own address as its id and ignores id.number. If adding to the object
// list fails, the memory is released and out is left untouched.
ErrorCode NewMoveList(ObjectId id, int automatic, MoveList** out) {
  auto* list = static_cast<MoveList*>(AllocMemory(sizeof(MoveList), 1));
  if (!list) return ERR_MEM;
  list->head.type = OBJTYPE_MOVELIST;
  if (automatic) {
    list->head.autoId = list;
  } else {
    list->head.number = id.number;
  }
  if (ObjectListAdd(&layerContext.moveLists, &list->head)) {
    FreeMemory(list);
    return ERR_MEM;
  }
  *out = list;
  return ERR_NONE;
}

// Copies the entry and clears its handled, hasRect and merged flags so DoMove starts from a known
// state. A full list returns ERR_INTERNAL and keeps its count.
ErrorCode AddMoveEntry(MoveList* list, const MoveEntry& entry) {
  if (list->count >= MOVELIST_ENTRIES) return ERR_INTERNAL;
  MoveEntry& e = list->entries[list->count++];
  e = entry;
  e.handled = 0;
  e.hasRect = 0;
  e.merged = 0;
  return ERR_NONE;
}

void FreeMoveLists() {
  while (ObjectHead* h = layerContext.moveLists.first) {
    ObjectListRemove(&layerContext.moveLists, h);
    FreeMemory(h);
  }
}

// Stops at the first failure, so the reader is registered only after the list is.
ErrorCode RegisterMoveListReader() {
  if (ErrorCode e = RegisterObjectList(&layerContext.moveLists)) return e;
  return RegisterAttributeReader(OBJTYPE_MOVELIST, readMoveListAttribute);
}

// Gathers the selected layer or every member of a group (at most 256), moves them together and
// refreshes the area each one leaves and enters.
ErrorCode ShowHideLayers(VmState* L, int32_t x, int32_t y, int32_t hide) {
  if (ErrorCode e = CheckLayerOutput(1)) return e;
  BGPic* pic = GetLayerPicture();
  DisplayRecord* d = GetLayerDisplay();
  qmLayer* members[256];
  int32_t count = 0, cursor = 0, isGroup = 0;
  do {
    qmLayer* layer = nullptr;
    if (ErrorCode e = GetLayerArgOrGroup(L, 1, pic, &layer, &cursor, &isGroup)) return e;
    if (!layer) break;
    // A 257th member fails the whole call before anything moves.
    if (count == 256) return ERR_INTERNAL;
    members[count++] = layer;
  } while (cursor != -1);
  // An empty selection succeeds and refreshes nothing.
  if (!count) return ERR_NONE;
  // The box of all the selected layers: position constants are resolved
  // against it, and every layer moves by the same offset.
  LayerRect box{0, 0, -1, -1};
  for (int32_t i = 0; i < count; ++i) {
    const LayerImageState* s = members[i]->base;
    // A layer with zero requested size still adds a one-pixel point to the box.
    UniteRect(&box, LayerRect{s->requestedX, s->requestedY, std::max(s->requestedWidth, 1),
                              std::max(s->requestedHeight, 1)});
  }
  // A layer's own anchor is used only when it is moved alone; a group resolves against the box
  // with anchor 0.
  double ax = count == 1 ? members[0]->anchorX : 0.0, ay = count == 1 ? members[0]->anchorY : 0.0;
  int32_t rx = ResolveLayerCoordinate(x, box.width, pic, ax, false);
  int32_t ry = ResolveLayerCoordinate(y, box.height, pic, ay, true);
  DirtyList* list = &layerContext.shared;
  // The shared dirty list is cleared before and after use, since other operations share it.
  ClearDirtyRects(list);
  for (int32_t i = 0; i < count; ++i) {
    qmLayer* l = members[i];
    int32_t nx = rx, ny = ry;
    if (count > 1) {
      // In a group, each layer keeps its offset from the box: layers at x 10 and 40 with box.x 10
      // and rx 100 go to 100 and 130. KEEPPOSITION and values from 95001 to 104999 go to every
      // layer unchanged.
      if (rx != KEEPPOSITION && !(rx >= 95001 && rx <= 104999))
        nx = static_cast<int32_t>(int64_t{l->base->requestedX} + rx - box.x);
      if (ry != KEEPPOSITION && !(ry >= 95001 && ry <= 104999))
        ny = static_cast<int32_t>(int64_t{l->base->requestedY} + ry - box.y);
    }
    // The area it left, while still drawn where it was.
    if (!l->hidden) MarkLayerDirty(L, list, l, l->display);
    // Visibility is set before the move so the mark after it covers the new area only when shown.
    l->hidden = hide;
    MoveLayerTo(L, l, nullptr, nx, ny, 1, 0, nullptr);
    MarkLayerDirty(L, list, l, l->display);
  }
  pic->layersChanged = 1;
  // Other outputs merge and refresh the areas here; a BGPic output only receives the unmerged
  // rectangles in its own dirty list.
  if (d->outputKind != OBJECT_BGPIC) {
    MergeDirtyRects(list);
    RefreshDirtyRects(L, list);
  } else {
    for (int32_t i = 0; i < list->count; ++i) {
      const DirtyRect& r = list->entries[i];
      if (!r.merged) AddDirtyRect(&d->dirty, r.x1, r.y1, r.x2, r.y2, 1);
    }
  }
  ClearDirtyRects(list);
  return ERR_NONE;
}

// Marks the entry handled even when the layer index is invalid, so the second DoMove pass skips
// it. For a hide entry, frame 0 shows and 1 hides and any other frame keeps visibility; a plain
// layer move always shows.
void DoMoveLayerStep(VmState* L, MoveEntry* entry, int frameIsVisibility) {
  BGPic* pic = GetLayerPicture();
  qmLayer* layer = GetLayerByIndex(pic, entry->id.number);
  entry->handled = 1;
  if (!layer) return;
  LayerRect before = StateRect(layer->display);
  bool wasShown = !layer->hidden;
  int32_t x =
      ResolveLayerCoordinate(entry->x, layer->base->requestedWidth, pic, layer->anchorX, false);
  int32_t y =
      ResolveLayerCoordinate(entry->y, layer->base->requestedHeight, pic, layer->anchorY, true);
  MoveLayerTo(L, layer, nullptr, x, y, 1, 0, nullptr);
  if (frameIsVisibility) {
    if (entry->frame == 0 || entry->frame == 1) layer->hidden = entry->frame;
  } else {
    layer->hidden = 0;
  }
  LayerRect after = StateRect(layer->display);
  // Visible on the picture: refresh the union of the new area and, if it was shown, the old one.
  // Otherwise refresh only the old area if it was shown there.
  if (!layer->hidden && meetsPicture(after)) {
    if (wasShown) UniteRect(&after, before);
    setRect(entry, after);
  } else if (wasShown && meetsPicture(before)) {
    setRect(entry, before);
  }
}

int CmdShowLayer(VmState* L) {
  CheckArgCount(L, 1, 3, 0, 0);
  // Omitted coordinates keep the current position.
  int32_t x = VmTruncInt32(VmOptNumber(L, 2, KEEPPOSITION));
  int32_t y = VmTruncInt32(VmOptNumber(L, 3, KEEPPOSITION));
  return ShowHideLayers(L, x, y, 0);
}

int CmdHideLayer(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  return ShowHideLayers(L, KEEPPOSITION, KEEPPOSITION, 1);
}

// DoMove(id)
int CmdDoMove(VmState* L) {
  // Runs three stages: edits that mark entries handled, object inserts for the rest, then merging
  // and refreshing the entries' rectangles. Any error returns at once, before the refresh stage.
  CheckArgCount(L, 1, 1, 0, 0);
  DisplayRecord* d = GetOutputDisplay();
  if (!d || !d->layers) return ERR_NOLAYERS;
  if (ErrorCode e = CheckLayerOutput(1)) return e;
  ObjectId id = GetObjectIdArg(L, 1, nullptr);
  MoveList* list = FindMoveList(id);
  if (!list) return notFound(id);
  BGPic* pic = GetLayerPicture();
  pic->layersChanged = 1;
  for (int32_t i = 0; i < list->count; ++i) {
    MoveEntry* e = &list->entries[i];
    // The merge stage sets this flag, so it is reset on every replay of the list.
    e->merged = 0;
    switch (e->type) {
      case MOVE_UNDO: {
        LayerRect r{0, 0, -1, -1};
        // A y of 0 is passed as 1.
        if (ErrorCode err = UndoLayerEntry(L, e->x, e->id, e->y ? e->y : 1, 1, &r)) return err;
        if (meetsPicture(r)) setRect(e, r);
        e->handled = 1;
        break;
      }
      case MOVE_REMOVELAYER: {
        qmLayer* layer = GetLayerByIndex(pic, e->id.number);
        if (!layer) return ERR_LAYERRANGE;
        // A layer with asyncUse set cannot be removed here.
        if (layer->asyncUse) return ERR_REMADLAYER;
        LayerRect r{0, 0, -1, -1};
        DeleteLayer(L, layer, 1, &r, nullptr, 1);
        if (meetsPicture(r)) setRect(e, r);
        e->handled = 1;
        break;
      }
      case MOVE_LAYER:
      case MOVE_HIDELAYER:
        DoMoveLayerStep(L, e, e->type == MOVE_HIDELAYER);
        break;
      case MOVE_NEXTFRAME2: {
        qmLayer* layer = GetLayerByIndex(pic, e->id.number);
        if (!layer) return ERR_LAYERRANGE;
        if (layer->type != LAYER_ANIM) return ERR_WRONGUSAGE;
        LayerRect r = StateRect(layer->display);
        bool wasShown = !layer->hidden;
        if (ErrorCode err = SetLayerPosFrame(L, layer, e->x, e->y, e->frame, 1)) return err;
        LayerRect after = StateRect(layer->display);
        // The old area counts only if the layer was shown before the frame change.
        if (wasShown) UniteRect(&after, r);
        if (!layer->hidden && meetsPicture(after)) setRect(e, after);
        e->handled = 1;
        break;
      }
      case MOVE_INSERTBRUSH: {
        qmLayer* layer = nullptr;
        if (ErrorCode err =
                InsertLayerObject(L, e->frame, LAYER_BRUSH, e->id, e->x, e->y, 1, 0, &layer))
          return err;
        setRect(e, StateRect(layer->display));
        e->handled = 1;
        break;
      }
      default:
        break;
    }
  }
  // Entries left unhandled must be brush, text or anim inserts; anything else fails with
  // ERR_WRONGUSAGE.
  for (int32_t i = 0; i < list->count; ++i) {
    MoveEntry* e = &list->entries[i];
    if (e->handled) continue;
    switch (e->type) {
      case MOVE_BRUSH:
      case MOVE_TEXTOBJECT: {
        qmLayer* layer = nullptr;
        int32_t type = e->type == MOVE_BRUSH ? LAYER_BRUSH : LAYER_TEXTOBJECT;
        if (ErrorCode err = InsertLayerObject(L, 0, type, e->id, e->x, e->y, 1, 0, &layer))
          return err;
        setRect(e, StateRect(layer->display));
        break;
      }
      case MOVE_NEXTFRAME: {
        const LayerAnimServices* anims = layerContext.anims;
        if (!anims) return ERR_WRONGUSAGE;
        int32_t count = 0;
        if (ErrorCode err = anims->frameCount(L, e->id, &count)) return err;
        // Frame 0 is the second frame (the first of a one-frame anim).
        int32_t frame = e->frame == 0    ? (count > 1 ? 1 : 0)
                        : e->frame == -1 ? count - 1
                                         : VmIndexFromOne(e->frame);
        if (frame < 0 || frame >= count) return ERR_ANIMFRAME;
        qmLayer* layer = nullptr;
        if (ErrorCode err =
                InsertLayerObjectFrame(L, 0, LAYER_ANIM, e->id, frame, e->x, e->y, 1, 0, &layer))
          return err;
        setRect(e, StateRect(layer->display));
        break;
      }
      default:
        return ERR_WRONGUSAGE;
    }
  }
  // Overlapping rectangles are refreshed once, as their union.
  for (int32_t i = 0; i < list->count; ++i) {
    MoveEntry* a = &list->entries[i];
    if (!a->hasRect || a->merged) continue;
    // The first live entry absorbs every entry it overlaps as it grows: a (0,0,9,9) and b
    // (5,5,20,20) become a (0,0,20,20) with b merged. Inclusive corners mean sharing an edge pixel
    // counts as overlap.
    for (int32_t j = 0; j < list->count; ++j) {
      MoveEntry* b = &list->entries[j];
      if (j == i || !b->hasRect || b->merged) continue;
      if (b->x1 > a->x2 || a->x1 > b->x2 || b->y1 > a->y2 || a->y1 > b->y2) continue;
      a->x1 = std::min(a->x1, b->x1);
      a->y1 = std::min(a->y1, b->y1);
      a->x2 = std::max(a->x2, b->x2);
      a->y2 = std::max(a->y2, b->y2);
      b->merged = 1;
    }
  }
  for (int32_t i = 0; i < list->count; ++i) {
    const MoveEntry& e = list->entries[i];
    if (!e.hasRect || e.merged) continue;
    // Converts the inclusive corners back to a size: x1 0 and x2 20 give width 21.
    RefreshRect(L, e.x1, e.y1, static_cast<int32_t>(int64_t{e.x2} + 1 - e.x1),
                static_cast<int32_t>(int64_t{e.y2} + 1 - e.y1));
  }
  return 0;
}

// ClearMove(id)
int CmdClearMove(VmState* L) {
  // Unknown ids fail through notFound; a found list is unlinked before its memory is released.
  CheckArgCount(L, 1, 1, 0, 0);
  ObjectId id = GetObjectIdArg(L, 1, nullptr);
  ObjectHead* h = ObjectListFind(&layerContext.moveLists, id);
  if (!h) return notFound(id);
  ObjectListRemove(&layerContext.moveLists, h);
  FreeMemory(h);
  return 0;
}
