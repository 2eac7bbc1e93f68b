// The "layers" command library: switching layers on and off, removing,
// naming, finding, undoing and dumping layers, empty layers, and the core
// operations other libraries build on (insert, delete, swap, move, clear,
// z-order, pixel collision). Invariant: a command that fails at its checks
// or while collecting its layers changes nothing; a refresh follows every
// change unless the caller collects the areas.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "display/context_private.h"
#include "display/display_private.h"
#include "display/event_private.h"
#include "display/layer_private.h"

namespace {

// Each script command here checks its argument count, usually calls CheckLayerOutput, and then
// works on the picture from GetLayerPicture. Layers are addressed by position: 1 is FirstLayer at
// the bottom, and the count is LastLayer at the top. Exported helpers remove, undo, swap, move,
// clear, restack and insert layers. They set pic->layersChanged and then either refresh the area
// at once, add it to a DirtyList the caller passes, or unite it into an outRect. Brush, anim, text
// and video work goes through pointers that the Set... functions store in layerContext.
// OpenLayersLibrary registers the command table and the attribute reader, and FreeLayerSystem
// releases the move lists and the shared dirty list.
constexpr int32_t MAX_GROUP_REMOVAL = 256;  // layers one RemoveLayer may collect

// Maps layer type constants to the names DumpLayers prints. OptionNameOf searches it up to the
// nullptr sentinel, and a type missing here prints as UNKNOWN.
const OptionName LAYER_TYPE_NAMES[] = {
    {"BRUSH", LAYER_BRUSH},
    {"ANIM", LAYER_ANIM},
    {"NOOBJECT", LAYER_NOOBJECT},
    {"TEXTOBJECT", LAYER_TEXTOBJECT},
    {"TEXTOUT", LAYER_TEXTOUT},
    {"PRINT", LAYER_PRINT},
    {"BRUSHPART", LAYER_BRUSHPART},
    {"BGPICPART", LAYER_BGPICPART},
    {"BOX", LAYER_BOX},
    {"CIRCLE", LAYER_CIRCLE},
    {"ELLIPSE", LAYER_ELLIPSE},
    {"LINE", LAYER_LINE},
    {"POLYGON", LAYER_POLYGON},
    {"ARC", LAYER_ARC},
    {"VECTORPATH", LAYER_VECTORPATH},
    {"VIDEO", LAYER_VIDEO},
    {nullptr, 0},
};

// The commands below reach the layer picture through this. A command that has passed
// CheckLayerOutput(1) gets a non-null picture, because that check returns ERR_NOLAYERS when
// GetLayerPicture gives none.
BGPic* picture() { return GetLayerPicture(); }

// A null display counts as not drawing asynchronously, so callers can pass the result of
// GetOutputDisplay unchecked.
bool asyncDrawing(const DisplayRecord* d) { return d && IsAsyncDraw(d); }

// Tests the rectangle against the picture's own area, which starts at 0,0 and has the picture's
// width and height. A null picture never meets anything.
bool rectMeetsPicture(const LayerRect& r, const BGPic* pic) {
  return pic && RectsOverlap(r, LayerRect{0, 0, pic->width, pic->height});
}

// EnableLayers()
int cmdEnableLayers(VmState* L) {
  CheckArgCount(L, 0, 0, 0, 0);
  DisplayRecord* d = GetOutputDisplay();
  if (!d) return ERR_MEM;
  // If layers are already on, the command returns success at once, without the checks below and
  // without keeping the background a second time.
  if (d->layers) return 0;
  if (asyncDrawing(d)) return ERR_LAYERSWITCH;
  if (d->doubleBuffer) return ERR_ENDDOUBLEBUFFER;
  if (d->outputKind != OBJECT_DISPLAY) return ERR_LAYERSON;
  // Sprites on the display's picture block the switch.
  if (CountSpriteInstances(d->bgpic)) return ERR_NOSPRITES;
  // What was drawn while layers were off stays under them.
  if (ErrorCode e = KeepDrawnBackground(d)) return e;
  // The flag is set only after KeepDrawnBackground succeeds, so a failure leaves layers off and
  // nothing changed.
  d->layers = 1;
  return 0;
}

// DisableLayers()
int cmdDisableLayers(VmState* L) {
  CheckArgCount(L, 0, 0, 0, 0);
  DisplayRecord* d = GetOutputDisplay();
  if (!d) return ERR_MEM;
  if (asyncDrawing(d)) return ERR_LAYERSWITCH;
  if (d->outputKind != OBJECT_DISPLAY) return ERR_LAYERSON;
  // A display that scales its layers refuses to turn them off.
  if (d->layerscale) return ERR_NODISLAYERS;
  // Video on any layer is stopped before the switch. The layers themselves stay in the picture.
  if (BGPic* pic = picture())
    for (qmLayer* l = FirstLayer(pic); l; l = NextLayer(l))
      if (l->type == LAYER_VIDEO) StopLayerVideo(L, l);
  d->layers = 0;
  return 0;
}

// RemoveLayer(id)
int cmdRemoveLayer(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  if (ErrorCode e = CheckLayerOutput(1)) return e;
  BGPic* pic = picture();
  // Holds the layers found for an id or a group, so that every check passes before any layer is
  // deleted.
  qmLayer* collected[MAX_GROUP_REMOVAL];
  int32_t count = 0, cursor = 0, isGroup = 0;
  do {
    qmLayer* layer = nullptr;
    // Each call yields one layer. For a group the cursor walks its members, and the cursor becomes
    // -1 after the last one.
    if (ErrorCode e = GetLayerArgOrGroup(L, 1, pic, &layer, &cursor, &isGroup)) return e;
    if (!layer) break;
    PrefetchLayerRecord(layer);
    // A layer still in asynchronous use fails the whole command before anything is deleted.
    if (layer->asyncUse) return ERR_REMADLAYER;
    // A group with more than MAX_GROUP_REMOVAL members fails here, also before any deletion.
    if (count == MAX_GROUP_REMOVAL) return ERR_INTERNAL;
    collected[count++] = layer;
  } while (cursor != -1);
  DisplayRecord* d = GetLayerDisplay();
  if (d->outputKind != OBJECT_BGPIC) {
    // One refresh of the merged areas instead of one per layer.
    DirtyList* list = &layerContext.shared;
    // The shared list is cleared first, so areas left over from earlier use are not refreshed with
    // these.
    ClearDirtyRects(list);
    for (int32_t i = 0; i < count; ++i) DeleteLayer(L, collected[i], 0, nullptr, list, 1);
    MergeDirtyRects(list);
    RefreshDirtyRects(L, list);
    // The list is cleared again so that the next user starts with it empty.
    ClearDirtyRects(list);
  } else {
    // With a picture selected as output, no dirty list is passed, so each DeleteLayer refreshes
    // its own area through RefreshRect.
    for (int32_t i = 0; i < count; ++i) DeleteLayer(L, collected[i], 0, nullptr, nullptr, 1);
  }
  pic->layersChanged = 1;
  return 0;
}

// RemoveLayers()
int cmdRemoveLayers(VmState* L) {
  CheckArgCount(L, 0, 0, 0, 0);
  return ClearLayersCore(L, 0);
}

// FreeLayers([keep])
int cmdFreeLayers(VmState* L) {
  CheckArgCount(L, 0, 1, 0, 0);
  // The flag defaults to 1, so FreeLayers with no argument keeps the screen content as background.
  // RemoveLayers passes 0 instead.
  int keep = VmOptFlag(L, 1, 1);
  return ClearLayersCore(L, keep);
}

// Undo(type[, id][, level][, norefresh])
int cmdUndo(VmState* L) {
  CheckArgCount(L, 1, 4, 0, 0);
  if (ErrorCode e = CheckLayerOutput(1)) return e;
  int32_t type = VmTruncInt32(VmCheckNumber(L, 1));
  ObjectId id{nullptr, 0};
  // The id stays {nullptr, 0} when it is omitted or nil, and then it matches only layers whose
  // firstId holds those same values.
  if (VmGetTop(L) >= 2 && VmType(L, 2) != VM_TYPE_NIL) id = GetObjectIdArg(L, 2, nullptr);
  // Level 1 is the default, which is the topmost matching layer.
  int32_t level = VmTruncInt32(VmOptNumber(L, 3, 1));
  int noRefresh = VmOptFlag(L, 4, 0);
  return UndoLayerEntry(L, type, id, level, noRefresh, nullptr);
}

// SetLayerName(id, name)
int cmdSetLayerName(VmState* L) {
  CheckArgCount(L, 2, 2, 0, 0);
  if (ErrorCode e = CheckLayerOutput(1)) return e;
  int32_t position = VmTruncInt32(VmCheckNumber(L, 1));
  const char* name = VmCheckString(L, 2, nullptr);
  BGPic* pic = picture();
  // A position of 0 or below names the top layer.
  qmLayer* layer = position <= 0 ? LastLayer(pic) : GetLayerByIndex(pic, position);
  if (!layer) return ERR_LAYERRANGE;
  // An empty name removes the layer's name: the string is freed, the pointer is cleared so it is
  // not freed twice, and NoteLayerNamed is still called.
  if (!name[0]) {
    FreeMemory(layer->name);
    layer->name = nullptr;
    NoteLayerNamed(layer);
    return 0;
  }
  return AssignLayerName(layer, name);
}

// LayerExists(name) -> boolean
int cmdLayerExists(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  if (ErrorCode e = CheckLayerOutput(1)) return e;
  const char* name = VmCheckString(L, 1, nullptr);
  VmPushBoolean(L, FindLayerByName(picture(), name) != 0);
  return 1;
}

// GetLayerAtPos(x, y) -> position, name
int cmdGetLayerAtPos(VmState* L) {
  CheckArgCount(L, 2, 2, 0, 0);
  if (ErrorCode e = CheckLayerOutput(1)) return e;
  const double px = VmCheckNumber(L, 1), py = VmCheckNumber(L, 2);
  // The truncated values are used as they are, unless the display maps points through its scale.
  // In that case PointPixel floors the scaled value, so x 10.5 at scaleX 2 gives pixel 21.
  int32_t x = VmTruncInt32(px), y = VmTruncInt32(py);
  DisplayRecord* d = GetLayerDisplay();
  // Looked for on the display pixel that shows the point.
  if (LayerScaleMapsPoints(d)) {
    x = PointPixel(px, d->scaleX);
    y = PointPixel(py, d->scaleY);
  }
  BGPic* pic = picture();
  // The search runs from the top layer down, starting at count and decreasing. The first hit is
  // therefore the topmost layer at the point.
  int32_t position = CountLayers(pic);
  for (qmLayer* l = LastLayer(pic); l; l = PrevLayer(l), --position) {
    const LayerImageState* s = l->display;
    // The 64-bit edges keep x plus width from overflowing for layers placed near the int32 limits.
    int64_t left = s->x, top = s->y, right = left + s->width, bottom = top + s->height;
    // A shape kept only where the display shows it is found over its whole
    // box, as one kept whole is (an unturned one: its box is where it lies).
    const DisplayTransform& t = LayerTransform(l);
    // A display scaling its layers holds the box at its scale.
    const bool scaledState = s != l->unscaled;
    // The box is widened only for a cut shape whose transform has an identity 2x2 part. A scaled
    // state also needs a display that maps points, so the box and the point are at the same scale.
    if (t.m11 == 1 && t.m12 == 0 && t.m21 == 0 && t.m22 == 1 && IsCutShape(l) &&
        (!scaledState || LayerScaleMapsPoints(d))) {
      const LayerImageState* u = l->unscaled;
      int64_t box[4] = {u->anchoredX, u->anchoredY, int64_t{u->anchoredX} + u->requestedWidth,
                        int64_t{u->anchoredY} + u->requestedHeight};
      // The unscaled anchored box is brought to the display's scale, to match the scaled state it
      // is united with.
      if (scaledState) {
        box[0] = ScaledDisplayEdge(box[0], d->scaleX);
        box[1] = ScaledDisplayEdge(box[1], d->scaleY);
        box[2] = ScaledDisplayEdge(box[2], d->scaleX);
        box[3] = ScaledDisplayEdge(box[3], d->scaleY);
      }
      left = std::min(left, box[0]);
      top = std::min(top, box[1]);
      right = std::max(right, box[2]);
      bottom = std::max(bottom, box[3]);
    }
    // The box is half-open. With left 10 and width 5, x values 10 to 14 hit and 15 misses.
    if (x >= left && x < right && y >= top && y < bottom) {
      VmPushNumber(L, position);
      VmPushString(L, l->name ? l->name : "");
      return 2;
    }
  }
  // When no layer is hit, the result is position 0 and an empty name.
  VmPushNumber(L, 0);
  VmPushString(L, "");
  return 2;
}

// CreateLayer(x, y, width, height[, options])
int cmdCreateLayer(VmState* L) {
  CheckArgCount(L, 4, 5, 0, 0);
  if (ErrorCode e = CheckLayerOutput(1)) return e;
  int32_t x = VmTruncInt32(VmCheckNumber(L, 1));
  int32_t y = VmTruncInt32(VmCheckNumber(L, 2));
  int32_t width = VmTruncInt32(VmCheckNumber(L, 3));
  int32_t height = VmTruncInt32(VmCheckNumber(L, 4));
  // Options left out of the table stay 0. With frames 0 a brush is made, not an anim.
  int32_t alpha = 0, mask = 0, clear = 0, frames = 0;
  uint32_t colour = 0;
  if (VmGetTop(L) >= 5 && VmType(L, 5) == VM_TYPE_TABLE) {
    const OptionField rows[] = {
        {"alphachannel", OPTION_BOOL, &alpha}, {"mask", OPTION_BOOL, &mask},
        {"clear", OPTION_BOOL, &clear},        {"color", OPTION_BITS, &colour},
        {"frames", OPTION_INT, &frames},
    };
    if (ErrorCode e = ReadOptionTable(L, 5, rows)) return e;
  }
  // A negative frame count is rejected, and so is asking for both an alpha channel and a mask.
  if (frames < 0 || (alpha && mask)) return ERR_WRONGUSAGE;
  if (width < 1 || height < 1) return ERR_BADDIMENSIONS;
  const LayerBrushServices* brushes = layerContext.brushes;
  const LayerAnimServices* anims = layerContext.anims;
  // Frames above 0 need the anim service and otherwise the brush service. If the needed pointer is
  // unset, the command returns ERR_UNSUPPORTEDFEAT before creating anything.
  if (frames > 0 ? !anims : !brushes) return ERR_UNSUPPORTEDFEAT;
  ObjectId id{};
  if (ErrorCode e = frames > 0
                        ? anims->makeAnim(width, height, frames, colour, mask, alpha, clear, &id)
                        : brushes->makeBrush(width, height, colour, mask, alpha, clear, &id))
    return e;
  BGPic* pic = picture();
  DisplayTransform transform;
  CopyDefaultTransform(&transform);
  // The placement is resolved against the layer picture with the default transform's anchor.
  // Special position values pass through unchanged, as ResolveLayerCoordinate shows.
  int32_t rx = ResolveLayerCoordinate(x, width, pic, transform.anchorX, false);
  int32_t ry = ResolveLayerCoordinate(y, height, pic, transform.anchorY, true);
  ErrorCode e = CreateObjectLayer(L, frames > 0 ? LAYER_ANIM : LAYER_BRUSH, id, 0, 0, rx, ry, width,
                                  height, &transform, nullptr, nullptr, -1, 1, 0);
  // The brush or anim belongs to its layer: freed now, it stays hidden
  // until the layer goes.
  if (frames > 0)
    anims->freeAnim(L, id);
  else
    brushes->freeBrush(L, id);
  // The error from CreateObjectLayer is returned only after the temporary brush or anim is freed,
  // so a failed creation does not leave it behind.
  return e;
}

// DumpLayers([state])
int cmdDumpLayers(VmState* L) {
  CheckArgCount(L, 0, 1, 0, 0);
  if (ErrorCode e = CheckLayerOutput(1)) return e;
  // 1 selects the unscaled state, 2 the display state, and any other value the base state.
  int32_t which = VmTruncInt32(VmOptNumber(L, 1, 0));
  BGPic* pic = picture();
  // The header gives the picture's number and autoId, the size of a layer record, and the layer
  // count.
  PrintToConsole("LAYER SYSTEM INFO - BGPIC: %d (%p)\nsizeof(qmLayer): %d\nLayers: %d\n",
                 pic->head.number, pic->head.autoId, static_cast<int>(sizeof(qmLayer)),
                 CountLayers(pic));
  int32_t position = 1;
  // Positions count from 1 at the bottom layer, the same numbering that GetLayerByIndex uses.
  for (qmLayer* l = FirstLayer(pic); l; l = NextLayer(l), ++position) {
    const LayerImageState* s = which == 1 ? l->unscaled : which == 2 ? l->display : l->base;
    const char* type = OptionNameOf(LAYER_TYPE_NAMES, l->type);
    PrintToConsole(
        "(%d) %s #%d (%p / \"%s\") - X: %d (%d) - Y: %d (%d) - Width: %d (%d) - Height: %d (%d) "
        "- Visible: %d\n",
        position, type ? type : "UNKNOWN", l->sourceId.number, l->sourceId.autoId,
        l->name ? l->name : "", s->requestedX, s->x, s->requestedY, s->y, s->requestedWidth,
        s->width, s->requestedHeight, s->height, l->hidden ? 0 : 1);
  }
  return 0;
}

// OpenLayersLibrary registers this table both as the layers library and as VM functions. The
// nullptr pair ends it.
const CommandTableEntry LAYER_COMMANDS[] = {
    {"EnableLayers", cmdEnableLayers},   {"DisableLayers", cmdDisableLayers},
    {"ShowLayer", CmdShowLayer},         {"HideLayer", CmdHideLayer},
    {"RemoveLayer", cmdRemoveLayer},     {"RemoveLayers", cmdRemoveLayers},
    {"FreeLayers", cmdFreeLayers},       {"Undo", cmdUndo},
    {"SetLayerName", cmdSetLayerName},   {"LayerExists", cmdLayerExists},
    {"GetLayerAtPos", cmdGetLayerAtPos}, {"CreateLayer", cmdCreateLayer},
    {"DumpLayers", cmdDumpLayers},       {"DoMove", CmdDoMove},
    {"ClearMove", CmdClearMove},         {nullptr, nullptr},
};

// Reads LAYER attributes: where the layer is, its size, type and name.
int readLayerAttribute(VmState* L, int32_t attribute) {
  BGPic* pic = picture();
  // The layer count is answered before the checks below, so it needs neither a layer id nor layers
  // switched on.
  if (attribute == ATTRCOUNT) {
    VmPushNumber(L, CountLayers(pic));
    return 1;
  }
  // Layers are looked up on the current display, and only while its
  // layers are on.
  const DisplayRecord* d = GetCurrentDisplay();
  if (!pic || !d || !d->layers) return ERR_NOLAYERS;
  int32_t position = 0;
  // Argument 2 gives the layer's position, and a failed lookup of that argument returns its error
  // unchanged.
  if (ErrorCode e = GetLayerIdArg(L, 2, pic, &position)) return e;
  qmLayer* layer = GetLayerByIndex(pic, position);
  if (!layer) return ERR_LAYERRANGE;
  // Where the script placed the layer and the size it shows at, in the
  // script's pixels (a display that scales its layers holds their display
  // states at its window's scale).
  const LayerImageState* s = layer->unscaled;
  // Attributes of another kind of layer.
  bool anim = layer->type == LAYER_ANIM;
  bool text =
      layer->type == LAYER_TEXTOBJECT || layer->type == LAYER_TEXTOUT || layer->type == LAYER_PRINT;
  bool video = layer->type == LAYER_VIDEO;
  // The first switch only rejects attributes that belong to another kind of layer. Every other
  // attribute passes to the second switch.
  switch (attribute) {
    case ATTRNUMFRAMES:
    case ATTRCURFRAME:
    case ATTRFRAMEDELAY:
      if (!anim) return ERR_NOANMLAYER;
      break;
    case ATTRFONTASCENDER:
    case ATTRFONTDESCENDER:
    case ATTRFONTNAME:
    case ATTRFONTSIZE:
    case ATTRFONTSCALABLE:
    case ATTRFONTAA:
    case ATTRTEXT:
      if (!text) return ERR_NOTXTLAYER;
      break;
    case ATTRDURATION:
    case ATTRPOSITION:
    case ATTRFORMAT:
    case ATTRCANSEEK:
    case ATTRPLAYING:
    case ATTRPAUSED:
      if (!video) return ERR_BADLAYERTYPE;
      break;
    default:
      break;
  }
  switch (attribute) {
    case ATTRLAYERS:
      VmPushNumber(L, CountLayers(pic));
      return 1;
    case ATTRID:
      return PushObjectId(L, layer->sourceId);
    case ATTRXPOS:
      VmPushNumber(L, s->requestedX);
      return 1;
    case ATTRYPOS:
      VmPushNumber(L, s->requestedY);
      return 1;
    case ATTRRAWXPOS:
      VmPushNumber(L, s->x);
      return 1;
    case ATTRRAWYPOS:
      VmPushNumber(L, s->y);
      return 1;
    // As for the position: the size asked for, and the size of the image
    // as drawn (turned, scaled).
    case ATTRWIDTH:
      VmPushNumber(L, s->requestedWidth);
      return 1;
    case ATTRHEIGHT:
      VmPushNumber(L, s->requestedHeight);
      return 1;
    case ATTRRAWWIDTH:
      VmPushNumber(L, s->width);
      return 1;
    case ATTRRAWHEIGHT:
      VmPushNumber(L, s->height);
      return 1;
    case ATTRTYPE:
      VmPushNumber(L, layer->type);
      return 1;
    case ATTRVISIBLE:
      VmPushNumber(L, layer->hidden ? 0 : 1);
      return 1;
    case ATTRGROUP:
      VmPushString(L, LayerGroupName(layer));
      return 1;
    case ATTRZPOS:
      VmPushNumber(L, GetLayerPosition(layer));
      return 1;
    case ATTRCURFRAME:
      // The frame is stored from 0 and reported from 1.
      VmPushNumber(L, layer->base->frame + 1);
      return 1;
    case ATTRNUMFRAMES:
    case ATTRFRAMEDELAY: {
      // The delay of the frame given as parameter, else of the one shown.
      const LayerAnimServices* anims = layerContext.anims;
      if (!anims || !anims->layerFrames) return ERR_UNKNOWNATTR;
      // The frame shown is used unless argument 4 gives one. That argument counts from 1 and is
      // converted by VmIndexFromOne.
      int32_t frame = layer->base->frame;
      if (attribute == ATTRFRAMEDELAY && VmGetTop(L) >= 4 && VmType(L, 4) != VM_TYPE_NIL)
        frame = VmIndexFromOne(VmCheckInteger(L, 4));
      int32_t count = 0, delay = 0;
      // A single call returns both the frame count and the chosen frame's delay, and the attribute
      // decides which one is pushed.
      if (ErrorCode e = anims->layerFrames(L, layer, frame, &count, &delay)) return e;
      VmPushNumber(L, attribute == ATTRNUMFRAMES ? count : delay);
      return 1;
    }
    default:
      // A text or video layer offers its other attributes to the registered reader. If the reader
      // is unset or returns false, the result is ERR_UNKNOWNATTR.
      if (text && layerContext.textAttributes && layerContext.textAttributes(L, layer, attribute))
        return 1;
      if (video && layerContext.videoAttributes &&
          layerContext.videoAttributes(L, layer, attribute))
        return 1;
      return ERR_UNKNOWNATTR;
  }
}

}  // namespace

int32_t PointPixel(double v, double factor) {
  // As ScaledDisplayEdge does for whole edges.
  constexpr double LIMIT = 2147483647.0;
  const double p = v * factor;
  // The negated comparison is also true for NaN, so NaN maps to INT32_MIN just as values below the
  // range do.
  if (!(p > -LIMIT)) return INT32_MIN;
  if (p > LIMIT) return INT32_MAX;
  // The small bias, which grows with the value's size, corrects results that land just under a
  // whole number. For example, 0.3 × 10 is 2.9999999999999996 in double precision, and plain floor
  // would give 2 where the bias gives 3.
  return static_cast<int32_t>(std::floor(p + 1e-7 * std::max(1.0, std::fabs(p))));
}

int32_t ResolveLayerCoordinate(int32_t value, int32_t size, const BGPic* pic, double anchor,
                               bool vertical) {
  // KEEPPOSITION and values from 95001 to 104999 are returned unchanged. MoveLayerTo reads the
  // range as an offset from the current position, namely the value minus KEEPPOSITION.
  if (value == KEEPPOSITION || (value >= 95001 && value <= 104999)) return value;
  // Every other value is resolved by ResolveXPos or ResolveYPos against the picture's placement
  // width or height, using the layer size and the anchor.
  return vertical ? ResolveYPos(value, size, LayerPlacementHeight(pic), anchor)
                  : ResolveXPos(value, size, LayerPlacementWidth(pic), anchor);
}

// Only the pointers are stored, so the service tables must stay alive while layerContext uses
// them. A null pointer switches the feature off.
void SetLayerBrushServices(const LayerBrushServices* services) { layerContext.brushes = services; }
void SetLayerAnimServices(const LayerAnimServices* services) { layerContext.anims = services; }
void SetLayerTextAttributeReader(LayerTextAttributeReader reader) {
  layerContext.textAttributes = reader;
}
// The video reader has the same signature as the text reader and is used the same way by
// readLayerAttribute.
void SetLayerVideoAttributeReader(LayerTextAttributeReader reader) {
  layerContext.videoAttributes = reader;
}

ErrorCode CheckLayerOutput(int checkLayersOn) {
  DisplayRecord* d = GetOutputDisplay();
  if (!d) return ERR_MEM;
  switch (d->outputKind) {
    case OBJECT_BRUSH:
      // Brush output is allowed only while it is double buffered. Otherwise an anim device gets
      // its own error and any other device gets ERR_SELECTBRUSH.
      if (d->doubleBuffer) break;
      if (d->deviceRecord && d->deviceRecord->head.type == OBJTYPE_ANIM) return ERR_SELECTANIM;
      return ERR_SELECTBRUSH;
    case OUTPUT_MASK:
      return ERR_SELECTMASK;
    case OUTPUT_ALPHA:
      return ERR_SELECTALPHACHANNEL;
    default:
      break;
  }
  // When checkLayersOn is 0, layers may be off and no layer picture is needed.
  if (checkLayersOn && (!d->layers || !GetLayerPicture())) return ERR_NOLAYERS;
  return ERR_NONE;
}

void DeleteLayer(VmState* L, qmLayer* layer, int noRefresh, LayerRect* outRect, DirtyList* list,
                 int stopVideo) {
  // The area it leaves is the one it is filed under: a layer that goes is
  // neither measured again nor filed anew, and one off the display marks
  // nothing.
  PrefetchLayerSurroundings(layer);
  // The area starts empty, with width -1. If neither an outRect nor a refresh is wanted, the
  // bounds are not looked up and the area stays empty.
  LayerRect area{0, 0, -1, -1};
  if (outRect || !noRefresh) LastLayerBounds(layer, &area);
  if (outRect) *outRect = area;
  // Only an area of positive size is refreshed or filed.
  if (!noRefresh && area.width > 0 && area.height > 0) {
    if (list) {
      BGPic* pic = layer->picture;
      // A layer with no picture is filed as it is. One on a picture is filed only if its area
      // meets that picture.
      if (!pic || rectMeetsPicture(area, pic))
        AddDirtyRect(list, area.x, area.y, static_cast<int32_t>(int64_t{area.x} + area.width - 1),
                     static_cast<int32_t>(int64_t{area.y} + area.height - 1), 1);
    } else {
      int32_t type = layer->type;
      // The layer is marked LAYER_NOOBJECT only during the refresh. Its type is restored before
      // the video check and the deferred-free lookup, both of which read it.
      layer->type = LAYER_NOOBJECT;
      RefreshRect(L, area.x, area.y, area.width, area.height);
      layer->type = type;
    }
  }
  if (stopVideo && layer->type == LAYER_VIDEO) StopLayerVideo(L, layer);
  if (BGPic* pic = layer->picture) FreeLayerButtons(L, pic, layer);
  // The kinds are read before DestroyLayer, because the layer record cannot be read after it. The
  // matching deferred frees are flushed once the layer is gone.
  uint32_t kinds = DeferKindOfType(layer->type);
  DestroyLayer(L, layer);
  if (kinds) FlushDeferredFrees(L, kinds);
}

ErrorCode UndoLayerEntry(VmState* L, int32_t type, ObjectId id, int32_t level, int noRefresh,
                         LayerRect* outRect) {
  if (ErrorCode e = CheckLayerOutput(1)) return e;
  BGPic* pic = picture();
  // Levels count the matches from the top, the topmost being 1: a level
  // below 1 names no layer, and nothing is taken off.
  if (level < 1) return ERR_NONE;
  int32_t matches = 0;
  // The search runs from the top layer down. A layer matches when its type and its firstId number
  // and autoId all equal the arguments.
  for (qmLayer* l = LastLayer(pic); l; l = PrevLayer(l)) {
    if (l->type != type || l->firstId.number != id.number || l->firstId.autoId != id.autoId)
      continue;
    // With level 2, the first match is skipped and the second one is removed.
    if (++matches < level) continue;
    // A matching layer in asynchronous use stops the undo with nothing removed.
    if (l->asyncUse) return ERR_REMADLAYER;
    DeleteLayer(L, l, noRefresh, outRect, nullptr, 1);
    pic->layersChanged = 1;
    return ERR_NONE;
  }
  // If fewer layers match than the level asks for, the undo removes nothing and still succeeds.
  return ERR_NONE;
}

ErrorCode SwapLayersCore(VmState* L, int32_t a, int32_t b) {
  BGPic* pic = picture();
  qmLayer* la = GetLayerByIndex(pic, a);
  qmLayer* lb = GetLayerByIndex(pic, b);
  if (!la || !lb) return ERR_LAYERRANGE;
  // Swapping a layer with itself changes nothing and leaves layersChanged unset.
  if (la == lb) return ERR_NONE;
  SwapLayerPlaces(la, lb);
  pic->layersChanged = 1;
  LayerRect ra, rb;
  // Both bounds are measured after the swap. The layers keep their areas, and only their order
  // changes.
  GetLayerBounds(L, la, la->display, &ra);
  GetLayerBounds(L, lb, lb->display, &rb);
  // Both on the picture: their union. One of them off it: the other one's
  // area still changes its place among the layers over it, and is shown
  // again alone.
  const bool aShows = rectMeetsPicture(ra, pic), bShows = rectMeetsPicture(rb, pic);
  if (aShows && bShows) {
    UniteRect(&ra, rb);
    RefreshRect(L, ra.x, ra.y, ra.width, ra.height);
  } else if (aShows || bShows) {
    const LayerRect& shown = aShows ? ra : rb;
    RefreshRect(L, shown.x, shown.y, shown.width, shown.height);
  }
  return ERR_NONE;
}

void MoveLayerTo(VmState* L, qmLayer* layer, LayerRect* outRect, int32_t x, int32_t y,
                 int noRefresh, uint32_t relative, DirtyList* list) {
  // A shadow or border widens the area beyond the state rectangle, so the old bounds are taken
  // before anything moves.
  bool decorated = layer->shadow.on || layer->border.on;
  LayerRect oldBounds{0, 0, -1, -1};
  if (decorated) GetLayerBounds(L, layer, layer->display, &oldBounds);
  // The area starts as the old display rectangle, so the place the layer leaves is refreshed too.
  LayerRect area = StateRect(layer->display);
  // When both coordinates are KEEPPOSITION, the layer stays where it is but its current area is
  // still refreshed unless noRefresh is set.
  if (x != KEEPPOSITION || y != KEEPPOSITION) {
    LayerImageState* base = layer->base;
    auto resolve = [](int32_t value, int32_t current, bool relativeFlag) {
      if (value == KEEPPOSITION) return current;
      // Bit 1 of relative makes x an offset from the current position, and bit 2 does the same for
      // y. The values are added in 64 bits and then narrowed.
      if (relativeFlag) return static_cast<int32_t>(int64_t{current} + value);
      if (value >= 95001 && value <= 104999)
        return static_cast<int32_t>(int64_t{current} + value - KEEPPOSITION);
      return value;
    };
    // New positions start from the base state's requested coordinates, not from the drawn
    // coordinates.
    int32_t nx = resolve(x, base->requestedX, relative & 1);
    int32_t ny = resolve(y, base->requestedY, relative & 2);
    SetLayerOffset(layer, base, nx, ny);
    // A separate unscaled state is moved as well, so it stays in step with the base state.
    if (layer->unscaled != base) SetLayerOffset(layer, layer->unscaled, nx, ny);
    // A shape cut to what the display showed is drawn again where it now
    // lies (its display state with it); others are placed as they are.
    if (IsCutShape(layer))
      RedrawCutShape(L, layer, GetLayerDisplay());
    else if (layer->display != layer->unscaled && layer->display != base)
      PlaceDisplayState(L, layer, GetLayerDisplay());
    UniteRect(&area, StateRect(layer->display));
    if (decorated) {
      LayerRect newBounds;
      GetLayerBounds(L, layer, layer->display, &newBounds);
      UniteRect(&area, oldBounds);
      UniteRect(&area, newBounds);
    }
  }
  // With noRefresh set, the layer is moved but outRect is not grown and nothing is filed.
  if (noRefresh) return;
  // The area is united into outRect, so the caller must initialise outRect first. Without outRect,
  // the area goes to the list, or it is refreshed at once when there is no list.
  if (outRect)
    UniteRect(outRect, area);
  else if (list)
    AddDirtyRect(list, area.x, area.y, static_cast<int32_t>(int64_t{area.x} + area.width - 1),
                 static_cast<int32_t>(int64_t{area.y} + area.height - 1), 1);
  else
    RefreshRect(L, area.x, area.y, area.width, area.height);
}

ErrorCode ClearLayersCore(VmState* L, int keep) {
  if (ErrorCode e = CheckLayerOutput(1)) return e;
  BGPic* pic = picture();
  DisplayRecord* d = GetLayerDisplay();
  // Any layer still in asynchronous use fails the clear before anything is freed.
  for (qmLayer* l = FirstLayer(pic); l; l = NextLayer(l))
    if (l->asyncUse) return ERR_REMADLAYER;
  bool selected = d->outputKind == OBJECT_BGPIC;
  // A picture selected as output that the display does not show only has its layers freed. Keeping
  // the background is refused for it.
  if (selected && pic != d->bgpic) {
    if (keep) return ERR_WRONGUSAGE;
    pic->layersChanged = 1;
    FreeAllLayers(L, pic, 1, 1);
    return ERR_NONE;
  }
  pic->layersChanged = 1;
  BitmapHandle* buffer = GetComposeBuffer(d);
  if (keep) {
    // What the screen shows becomes the background the picture is drawn
    // from while this display shows it.
    if (buffer) {
      // The picture is redrawn into the compose buffer without sprites, so that the copy holds
      // only the background and the layers.
      Redraw(L, d, pic, buffer, 0, 0, pic->width, pic->height, REDRAW_NOSPRITES);
      BitmapHandle* copy = AllocBitmap(pic->width, pic->height, 0, nullptr);
      // If the copy cannot be allocated, the layers and the old background are left in place.
      if (!copy) return ERR_BITMAP;
      BltBitmapToTarget(buffer, 0, 0, copy, 0, 0, pic->width, pic->height);
      // The old kept background is freed only after the new copy is ready, and then replaced by
      // it.
      FreeBitmap(d->layerBackground);
      d->layerBackground = copy;
      d->layerBackgroundPic = pic;
    }
    // Without a compose buffer, keep only frees the layers and keeps no background.
    FreeAllLayers(L, pic, 1, 1);
    return ERR_NONE;
  }
  FreeAllLayers(L, pic, 1, 1);
  DropKeptBackground(&d->layerBackground, &d->layerBackgroundPic, pic);
  // The picture shows bare: what was drawn before layers went on goes too.
  DropKeptBackground(&d->drawnBackground, &d->drawnBackgroundPic, pic);
  if (selected) {
    // When the picture is the output, the whole picture is marked in the display's own dirty list
    // instead of being refreshed now.
    AddDirtyRect(&d->dirty, 0, 0, pic->width - 1, pic->height - 1, 1);
  } else {
    RefreshLayerRect(L, 0, 0, pic->width, pic->height, 0);
  }
  return ERR_NONE;
}

int MoveLayerToZ(qmLayer* layer, int32_t position) {
  BGPic* pic = picture();
  int32_t count = CountLayers(pic);
  int32_t current = GetLayerPosition(layer);
  // A position of 0 or below, or one past the count, means the top. With 5 layers, position 9
  // becomes 5.
  int32_t target = position <= 0 || position > count ? count : position;
  // The result is 1 only when the layer actually moved, which is also the only case that sets
  // layersChanged.
  if (target == current) return 0;
  // Moving up it goes after the target's layer, moving down before it:
  // either way it ends at the target position.
  RestackLayer(layer, target);
  pic->layersChanged = 1;
  return 1;
}

ErrorCode InsertLayerObject(VmState* L, int32_t position, int32_t type, ObjectId id, int32_t x,
                            int32_t y, int noRefresh, int hidden, qmLayer** out) {
  // Inserts at frame 0.
  return InsertLayerObjectFrame(L, position, type, id, 0, x, y, noRefresh, hidden, out);
}

ErrorCode InsertLayerObjectFrame(VmState* L, int32_t position, int32_t type, ObjectId id,
                                 int32_t frame, int32_t x, int32_t y, int noRefresh, int hidden,
                                 qmLayer** out) {
  // Cleared first, so that any failure leaves the caller with null.
  if (out) *out = nullptr;
  if (ErrorCode e = CheckLayerOutput(1)) return e;
  if (position < 0) return ERR_INVINSERT;
  BGPic* pic = picture();
  int32_t count = CountLayers(pic);
  // A position of 0, or one past count + 1, appends on top. With 3 layers, position 7 becomes 4.
  if (position == 0 || position > count + 1) position = count + 1;
  if (type == LAYER_VIDEO) {
    // The video's first frame, through the video library's layer path.
    if (ErrorCode e = InsertVideoLayer(L, id, x, y, position, hidden)) return e;
    // The layer is looked up at the chosen position after the video library has inserted it.
    if (out) *out = GetLayerByIndex(pic, position);
    return ERR_NONE;
  }
  // Only brush, text object and anim layers are inserted this way. Any other type returns
  // ERR_WRONGUSAGE.
  if (type != LAYER_BRUSH && type != LAYER_TEXTOBJECT && type != LAYER_ANIM) return ERR_WRONGUSAGE;
  const LayerKind* kind = GetLayerKind(type);
  if (!kind || !kind->imageBitmaps) return ERR_WRONGUSAGE;
  // A zeroed layer record on the stack is used only to measure the image. Its state is freed right
  // after the call, whether the call succeeded or not.
  qmLayer probe{};
  probe.type = type;
  probe.sourceId = id;
  LayerImageState probeState{};
  probeState.frame = frame;
  LayerTriple t{};
  int32_t w = 0, h = 0;
  ErrorCode probed = kind->imageBitmaps(L, &probe, &probeState, -1, &t, &w, &h);
  if (kind->freeState) kind->freeState(L, &probeState);
  if (probed) return probed;
  DisplayTransform transform;
  CopyDefaultTransform(&transform);
  ObjectStyle style;
  CopyDefaultObjectStyle(&style);
  // Inserted layers get neither a shadow nor a border, whatever the default style holds.
  style.shadow.on = style.border.on = 0;
  style.hidden = hidden;
  style.insertPos = position;
  int32_t rx = ResolveLayerCoordinate(x, w, pic, transform.anchorX, false);
  int32_t ry = ResolveLayerCoordinate(y, h, pic, transform.anchorY, true);
  if (ErrorCode e = CreateObjectLayer(L, type, id, 0, 0, rx, ry, w, h, &transform, &style, nullptr,
                                      position, 1 | 4, frame))
    return e;
  qmLayer* layer = GetLayerByIndex(pic, position);
  // The layer is read back at its position to return it. It is refreshed only when it is shown and
  // refresh is allowed.
  if (!layer) return ERR_LAYERRANGE;
  if (!noRefresh && !hidden) RefreshLayerArea(L, layer, 0);
  if (out) *out = layer;
  return ERR_NONE;
}

ErrorCode OpenLayersLibrary(VmState* L) {
  // Any failed registration returns at once, and layerContext.opened is set only once every step
  // has succeeded.
  if (ErrorCode e = RegisterLibrary(LAYER_COMMANDS, "layers")) return e;
  VmRegisterFunctions(L, nullptr, LAYER_COMMANDS, 0);
  if (ErrorCode e = RegisterLayerStyleCommands(L)) return e;
  if (ErrorCode e = RegisterLayerOpCommands(L)) return e;
  if (ErrorCode e = RegisterAttributeReader(OBJTYPE_LAYER, readLayerAttribute)) return e;
  if (ErrorCode e = RegisterMoveListReader()) return e;
  InstallLayerHooks();
  layerContext.opened = 1;
  return ERR_NONE;
}

void FreeLayerSystem(VmState*) {
  // The move lists and the shared dirty list used by RemoveLayer are released. The layers
  // themselves are not freed here.
  FreeMoveLists();
  FreeDirtyRects(&layerContext.shared);
}
