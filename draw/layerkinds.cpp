// The layer kinds that the brush library knows: brushes and brush parts
// show the brush's current bitmaps (found by the layer's source id, which
// moves to a private copy before the brush changes and to the hidden record
// when it is freed); picture parts keep a copy of their part in the layer.
#include <algorithm>

#include "draw/draw_private.h"
#include "draw/shape_private.h"

namespace {

// Gives the layer's pixels as the bitmap, mask and alpha of the brush named by the layer's source
// id, along with that brush's size. The image state and the int argument are not read. It fails
// with the lookup's error, or with ERR_WRONGUSAGE when the brush has no bitmap.
ErrorCode brushBitmaps(VmState* L, qmLayer* layer, LayerImageState*, int32_t, LayerTriple* out,
                       int32_t* width, int32_t* height) {
  BrushObject* b = nullptr;
  if (ErrorCode e = GetBrushObject(L, layer->sourceId, &b, BRUSH_HARDWARE | BRUSH_PENDING))
    return e;
  if (!b->bitmap) return ERR_WRONGUSAGE;
  *out = LayerTriple{b->bitmap, b->mask, b->alpha};
  *width = b->width;
  *height = b->height;
  return ERR_NONE;
}

// Both brush kinds use this as their flush hook, which passes the flush on to FreeReleasedBrushes.
void flushBrushes(VmState*) { FreeReleasedBrushes(); }

// Brush and brush-part kinds differ only in their tag: both read pixels through brushBitmaps and
// flush through flushBrushes.
const LayerKind BRUSH_KIND{LAYER_BRUSH, nullptr, brushBitmaps, nullptr,
                           nullptr,     nullptr, flushBrushes, nullptr};
const LayerKind BRUSHPART_KIND{LAYER_BRUSHPART, nullptr, brushBitmaps, nullptr,
                               nullptr,         nullptr, flushBrushes, nullptr};
// A picture part's pixels are its image state's own bitmap.
const LayerKind BGPICPART_KIND{LAYER_BGPICPART, nullptr, nullptr, nullptr,
                               nullptr,         nullptr, nullptr, nullptr};

// Only the id written to *id comes back to the caller; the created brush pointer is dropped.
ErrorCode makeBrush(int32_t width, int32_t height, uint32_t colour, int32_t mask, int32_t alpha,
                    int32_t clear, ObjectId* id) {
  BrushObject* b = nullptr;
  if (ErrorCode e =
          CreateBrushObject(id, 1, width, height, colour, mask, alpha, clear, 0, 0, 0, nullptr, &b))
    return e;
  return ERR_NONE;
}

ErrorCode freeBrush(VmState* L, ObjectId id) { return FreeBrushObject(L, id, 0); }

// The layer is picked by its position alone, since the id has no pointer, and it is drawn on as a
// brush.
ErrorCode selectLayer(VmState* L, int32_t position, int32_t mode, int32_t frame, int32_t combo) {
  return SelectOutputDevice(L, OBJTYPE_LAYER, ObjectId{nullptr, position}, OBJECT_BRUSH, frame,
                            mode, combo);
}

// If adding fails, all three images are freed here, so on error the caller holds none of them.
ErrorCode adoptBrush(LayerTriple images, int32_t width, int32_t height, ObjectId* id) {
  const int64_t key = images.mask ? BRUSH_MASK_KEY : -1;
  ErrorCode e = AddBrushObject(id, 1, 0, width, height, width, 0, nullptr, images.bitmap, key,
                               images.mask, images.alpha, nullptr, nullptr);
  if (e) {
    FreeBitmap(images.bitmap);
    FreeBitMask(images.mask);
    FreeAlphaChannel(images.alpha);
  }
  return e;
}

const LayerBrushServices BRUSH_SERVICES{makeBrush, freeBrush, selectLayer, adoptBrush};

// ---- Style fields of brush, brush-part and picture-part layers ----

// "id" (a brush) and the part rectangle; a part given to a brush layer
// makes it a brush part.
ErrorCode readBrushStyle(VmState* L, int table, LayerStyleWork* w) {
  // Starting from the stored part means any part field missing from the table keeps its value.
  const qmLayer* layer = w->layer;
  const LayerImageState* base = layer->base;
  w->partX = base->partX;
  w->partY = base->partY;
  w->partWidth = base->requestedWidth;
  w->partHeight = base->requestedHeight;
  int found = 0;
  VmPushString(L, "id");
  VmGetTable(L, table);
  // An id counts only for brush kinds; a picture part ignores any id it is given.
  bool idGiven = VmType(L, -1) != VM_TYPE_NIL && w->type != LAYER_BGPICPART;
  if (idGiven) w->id = GetObjectIdArg(L, VmGetTop(L), nullptr);
  VmSetTop(L, VmGetTop(L) - 1);
  if (idGiven) {
    BrushObject* b = nullptr;
    // This lookup passes BRUSH_HARDWARE alone, without the BRUSH_PENDING flag that the pixel hook
    // also passes.
    if (ErrorCode e = GetBrushObject(L, w->id, &b, BRUSH_HARDWARE)) return e;
    w->idGiven = 1;
    w->content = 1;
    w->deferFlags |= 1;  // a brush may wait to be freed
    // A whole brush's part is the brush itself. For example, a 40x30 brush gives a part of 0, 0,
    // 40, 30.
    if (w->type == LAYER_BRUSH) {
      // A whole brush: its own size.
      w->partX = w->partY = 0;
      w->partWidth = b->width;
      w->partHeight = b->height;
    }
  }
  bool fromBrushes = layer->type == LAYER_BRUSH || layer->type == LAYER_BRUSHPART;
  // A layer turning into a brush kind from another kind must be given an id, because it has no
  // brush source to keep.
  if (w->typeChanged && w->type != LAYER_BGPICPART && !fromBrushes && !w->idGiven)
    return ERR_MISSINGPARAMTR;
  if (w->type == LAYER_BGPICPART) return ERR_NONE;  // its part is a copy made once
  int32_t* fields[4] = {&w->partX, &w->partY, &w->partWidth, &w->partHeight};
  const char* names[4] = {"partx", "party", "partwidth", "partheight"};
  bool part = false;
  // The call comes before `|| part`, so every field is read even after an earlier one was found.
  for (int i = 0; i < 4; ++i)
    part = GetTableFieldInt(L, table, names[i], fields[i], &found) || part;
  if (part) {
    // Any zero or negative size, or a negative corner, fails. For example, partwidth 0 returns
    // ERR_WRONGUSAGE.
    if (w->partWidth < 1 || w->partHeight < 1 || w->partX < 0 || w->partY < 0)
      return ERR_WRONGUSAGE;
    w->content = 1;
    if (w->type == LAYER_BRUSH) {
      w->type = LAYER_BRUSHPART;
      w->typeChanged = 1;
    }
  }
  // New content sizes the layer to its part; for a whole brush, that part is the brush's size set
  // above.
  if (w->content) {
    w->width = w->partWidth;
    w->height = w->partHeight;
  }
  return ERR_NONE;
}

// Each name and value is pushed above the table, so the table sits at -3 when VmSetTable runs.
void writeBrushStyle(VmState* L, qmLayer* layer) {
  const LayerImageState* base = layer->base;
  const char* names[4] = {"partx", "party", "partwidth", "partheight"};
  const int32_t values[4] = {base->partX, base->partY, base->requestedWidth, base->requestedHeight};
  for (int i = 0; i < 4; ++i) {
    VmPushString(L, names[i]);
    VmPushNumber(L, values[i]);
    VmSetTable(L, -3);
  }
}

// Builds the replacement at the old layer's position. A part is cut to what lies inside the brush:
// a 100-wide brush with partX 80 and partWidth 50 gives pw = min(50, 20) = 20. A partX of 100 or
// more gives pw < 1, which returns ERR_WRONGUSAGE.
ErrorCode remakeBrushLayer(VmState* L, qmLayer* layer, LayerStyleWork* w, int32_t x, int32_t y,
                           const DisplayTransform* transform, uint32_t flags, qmLayer** out) {
  // A newly given id takes the place of the layer's current source.
  ObjectId id = w->idGiven ? w->id : layer->sourceId;
  BrushObject* b = nullptr;
  if (ErrorCode e = GetBrushObject(L, id, &b, BRUSH_HARDWARE | BRUSH_PENDING)) return e;
  int32_t sx = w->type == LAYER_BRUSH ? 0 : w->partX, sy = w->type == LAYER_BRUSH ? 0 : w->partY;
  int32_t pw = w->type == LAYER_BRUSH ? b->width : std::min(w->partWidth, b->width - sx);
  int32_t ph = w->type == LAYER_BRUSH ? b->height : std::min(w->partHeight, b->height - sy);
  if (pw < 1 || ph < 1) return ERR_WRONGUSAGE;
  LayerImageState* state = AllocLayerImageState();
  if (!state) return ERR_MEM;
  state->partX = sx;
  state->partY = sy;
  state->requestedWidth = pw;
  state->requestedHeight = ph;
  return NewLayer(L, w->type, &id, x, y, pw, ph, transform, nullptr, nullptr, nullptr, nullptr,
                  state, LayerPosition(layer), flags, out);
}

const LayerStyleHooks BRUSH_STYLE{readBrushStyle, writeBrushStyle, remakeBrushLayer, nullptr};
// With no read or remake hook, a picture part's style only writes out its part and never changes
// it.
const LayerStyleHooks BGPICPART_STYLE{nullptr, writeBrushStyle, nullptr, nullptr};

ErrorCode parseBorder(VmState* L, int table, int aliases, BorderStyle* border, int* found) {
  return ParseBorderOptions(L, table, aliases, border, found);
}

const LayerStyleServices STYLE_SERVICES{ParseShadowOptions, parseBorder};

}  // namespace

// Sets the brush services, registers the three kinds and their style hooks, sets the style
// services, and then registers the shape kinds.
void RegisterBrushLayerKinds() {
  SetLayerBrushServices(&BRUSH_SERVICES);
  RegisterLayerKind(&BRUSH_KIND);
  RegisterLayerKind(&BRUSHPART_KIND);
  RegisterLayerKind(&BGPICPART_KIND);
  RegisterLayerStyleHooks(LAYER_BRUSH, &BRUSH_STYLE);
  RegisterLayerStyleHooks(LAYER_BRUSHPART, &BRUSH_STYLE);
  RegisterLayerStyleHooks(LAYER_BGPICPART, &BGPICPART_STYLE);
  SetLayerStyleServices(&STYLE_SERVICES);
  RegisterShapeLayerKinds();
}
