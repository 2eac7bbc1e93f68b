// Text objects: formatted text rendered once into an image with a mask or
// alpha channel and kept under a script identifier with its request, so
// that scaling and rotation render the text anew instead of resampling.
//
// Invariant: an object that a layer shows is never freed under it: a
// change first gives the layers a private copy, a free only flags it
// released (invisible to scripts) until its last layer goes.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "draw/draw.h"
#include "engine/engine.h"
#include "engine/optiontable.h"
#include "text/layout_private.h"
#include "text/text.h"

namespace {

// Holds every text object, including released ones that only layers still show.
struct TextObjectList {
  ObjectList list;
};
TextObjectList objects;

// An object created with an automatic identifier is identified by its own address; any other
// object is identified by its number.
ObjectId idOf(const TextObject* o) {
  return o->head.autoId ? ObjectId{o->head.autoId, 0} : ObjectId{nullptr, o->head.number};
}

ErrorCode append(TextObject* o) { return ObjectListAdd(&objects.list, &o->head); }

void unlink(TextObject* o) { ObjectListRemove(&objects.list, &o->head); }

// The handles are reset after they are freed, so the object never keeps pointers to freed images.
void freeImages(TextObject* o) {
  FreeBitmap(o->bitmap);
  FreeBitMask(o->mask);
  FreeAlphaChannel(o->alpha);
  o->bitmap = o->mask = o->alpha = nullptr;
}

// The object is taken out of the list before anything is freed. Its data list is freed only when a
// VM state is given.
void deleteObject(VmState* L, TextObject* o) {
  unlink(o);
  freeImages(o);
  FreeTextRecord(&o->record);
  if (L) FreeObjectDataList(L, &o->head.data);
  FreeMemory(o);
}

// A new object (not yet listed) with its image and request.
ErrorCode newObject(ObjectId id, int automatic, const TextImageResult& image,
                    const TextRecord& record, TextObject** out) {
  // On success the object owns the image handles. On failure the caller still owns them, which is
  // why callers free the images themselves.
  auto* o = static_cast<TextObject*>(AllocMemory(sizeof(TextObject), 1));
  if (!o) return ERR_MEM;
  if (ErrorCode e = CopyTextRecord(&record, &o->record)) {
    FreeMemory(o);
    return e;
  }
  o->head.type = OBJTYPE_TEXTOBJECT;
  o->head.number = automatic ? 0 : id.number;
  o->head.autoId = automatic ? o : nullptr;
  o->bitmap = image.bitmap;
  o->mask = image.mask;
  o->alpha = image.alpha;
  // The base size is the size at creation. Scaling measures from it, while width and height follow
  // each new rendering.
  o->width = o->baseWidth = image.width;
  o->height = o->baseHeight = image.height;
  o->originX = image.originX;
  o->originY = image.originY;
  CopyDefaultTransform(&o->transform);
  *out = o;
  return ERR_NONE;
}

// Goes through every listed entry with this identifier and skips released ones unless released is
// true. When none is found, an automatic identifier reports ERR_FINDARRAY; a numbered one records
// its number and reports ERR_FINDTEXTOBJECT.
ErrorCode findObject(ObjectId id, bool released, TextObject** out) {
  for (ObjectHead* h = ObjectListFind(&objects.list, id); h;
       h = ObjectListFindNext(&objects.list, h)) {
    auto* o = reinterpret_cast<TextObject*>(h);
    if (o->released && !released) continue;
    *out = o;
    return ERR_NONE;
  }
  *out = nullptr;
  if (id.autoId) return ERR_FINDARRAY;
  SetErrorArgNumber(id.number);
  return ERR_FINDTEXTOBJECT;
}

int readTextObjectAttribute(VmState* L, int32_t attribute) {
  // The count covers only objects that are not released, because those are the ones a script can
  // reach.
  if (attribute == ATTRCOUNT) {
    int32_t n = 0;
    for (ObjectHead* h = objects.list.first; h; h = h->next)
      if (!reinterpret_cast<TextObject*>(h)->released) ++n;
    VmPushNumber(L, n);
    return 1;
  }
  TextObject* o = nullptr;
  if (ErrorCode e = GetTextObject(L, GetObjectIdArg(L, 2, nullptr), &o, 0)) return e;
  // Font and text attributes are read from the object's request first; only width and height are
  // answered here.
  if (PushTextAttribute(L, attribute, &o->record)) return 1;
  switch (attribute) {
    case ATTRWIDTH:
      VmPushNumber(L, o->width);
      return 1;
    case ATTRHEIGHT:
      VmPushNumber(L, o->height);
      return 1;
    default:
      return ERR_UNKNOWNATTR;
  }
}

// The request of CreateTextObject's arguments from index 2 on.
ErrorCode readRequest(VmState* L, TextRecord* r) {
  // Two forms are read. If there are exactly three arguments and the third is a table, its fields
  // are used. Otherwise arguments 3 to 5 are align, wrap width and encoding. Only the table form
  // can change the colour taken from the current style.
  int n = VmGetTop(L);
  const char* text = VmCheckString(L, 2, nullptr);
  r->style = *GetCurrentTextStyle();
  r->align = ALIGN_LEFT;
  r->encoding = GetDefaultTextEncoding();
  if (n == 3 && VmType(L, 3) == VM_TYPE_TABLE) {
    uint32_t colour = r->style.fontColor;
    const OptionField rows[] = {
        {.name = "align", .type = OPTION_INT, .to = &r->align},
        {.name = "wordwrap", .type = OPTION_INT, .to = &r->wrapWidth},
        {.name = "encoding", .type = OPTION_INT, .to = &r->encoding},
        {.name = "color", .type = OPTION_BITS, .to = &colour},
    };
    if (ErrorCode e = ReadOptionTable(L, 3, rows)) return e;
    r->style.fontColor = colour;
  } else {
    r->align = VmOptInteger(L, 3, ALIGN_LEFT);
    r->wrapWidth = VmOptInteger(L, 4, 0);
    r->encoding = VmOptInteger(L, 5, r->encoding);
  }
  // A negative wrap width or an encoding other than 0 or 1 is rejected before the text is stored.
  if (r->wrapWidth < 0 || r->encoding < 0 || r->encoding > 1) return ERR_WRONGUSAGE;
  return SetTextRecordText(r, text);
}

// The request is read before an existing object with the same number is freed. Rendering asks only
// for the image. On every path the local record is freed, since newObject keeps its own copy.
int cmdCreateTextObject(VmState* L) {
  CheckArgCount(L, 2, 5, 0, 0);
  int automatic = 0;
  ObjectId id = GetNewObjectIdArg(L, 1, &automatic);
  TextRecord r{};
  ErrorCode e = readRequest(L, &r);
  // The free is not strict, so a number that is still unused is not an error; a locked object
  // stops the creation.
  if (!e && !automatic) e = FreeTextObjectById(L, id, 0);
  TextImageResult image{};
  DisplayTransform t;
  CopyDefaultTransform(&t);
  // Always rendered with the default transform, so the base image is untransformed.
  if (!e) e = DrawFormattedText(L, &r, LAYER_TEXTOBJECT, TEXTDRAW_RERENDER, &t, nullptr, &image);
  TextObject* o = nullptr;
  if (!e) {
    e = newObject(id, automatic, image, r, &o);
    if (e) {
      FreeBitmap(image.bitmap);
      FreeBitMask(image.mask);
      FreeAlphaChannel(image.alpha);
    }
  }
  FreeTextRecord(&r);
  // If the object cannot be listed it is deleted, images included.
  if (!e && (e = append(o)) != ERR_NONE) deleteObject(L, o);
  if (e) return e;
  if (automatic) return PushObjectId(L, ObjectId{o, 0});
  return 0;
}

int cmdDisplayTextObject(VmState* L) {
  CheckArgCount(L, 3, 4, 0, 0);
  ObjectId id = GetObjectIdArg(L, 1, nullptr);
  int32_t x = VmCheckInteger(L, 2), y = VmCheckInteger(L, 3);
  // The optional fourth argument is handed on as the index of the display options.
  return ShowTextObject(L, -1, id, x, y, VmGetTop(L) >= 4 ? 4 : 0, nullptr, 0);
}

int cmdFreeTextObject(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  return FreeTextObjectById(L, GetObjectIdArg(L, 1, nullptr), 1);
}

int cmdCopyTextObject(VmState* L) {
  CheckArgCount(L, 2, 2, 0, 0);
  ObjectId source = GetObjectIdArg(L, 1, nullptr);
  int automatic = 0;
  bool same = false;
  ObjectId destination = GetCopyObjectIdArg(L, 2, source, &automatic, &same);
  // Copying an object onto its own identifier is refused.
  if (same) return ERR_WRONGUSAGE;
  TextObject* from = nullptr;
  // The source is looked up before the destination is freed, so a missing source leaves the
  // destination untouched.
  if (ErrorCode e = GetTextObject(L, source, &from, 0)) return e;
  if (!automatic) {
    if (ErrorCode e = FreeTextObjectById(L, destination, 0)) return e;
  }
  TextObject* copy = nullptr;
  if (ErrorCode e = CopyTextObjectCore(L, from, destination, automatic, &copy)) return e;
  if (automatic) return PushObjectId(L, ObjectId{copy, 0});
  return 0;
}

// Rotation and scaling: a new matrix from the base size, the new size and
// the rotation, and the request rendered anew through it.
ErrorCode transformTextObject(VmState* L, ObjectId id, const int32_t* size, const double* angle) {
  TextObject* o = nullptr;
  if (ErrorCode e = GetTextObject(L, id, &o, 1)) return e;
  DisplayTransform t = o->transform;
  if (size) {
    int32_t w = size[0], h = size[1];
    // KEEPASPRAT in either dimension is worked out from the base size before the size check.
    if (w == KEEPASPRAT || h == KEEPASPRAT) {
      if (ErrorCode e = ResolveKeepAspectSize(o->baseWidth, o->baseHeight, &w, &h)) return e;
    }
    if (w <= 0 || h <= 0) return ERR_BADDIMENSIONS;
    t.width = w;
    t.height = h;
  }
  if (angle) t.rotate = std::fmod(*angle, 360.0);
  // A size of 0 in the transform means the base size. With base 100 x 20 scaled to 200 x 40,
  // scaleX and scaleY are both 2.
  int32_t w = t.width > 0 ? t.width : o->baseWidth, h = t.height > 0 ? t.height : o->baseHeight;
  double m[4];
  BuildRotateScaleMatrix(m, w, h, o->baseWidth, o->baseHeight, 1.0, 1.0, t.rotate);
  t.m11 = m[0];
  t.m12 = m[1];
  t.m21 = m[2];
  t.m22 = m[3];
  t.scaleX = static_cast<double>(w) / o->baseWidth;
  t.scaleY = static_cast<double>(h) / o->baseHeight;
  TextImageResult image{};
  // If rendering fails, the object keeps its old images and transform.
  if (ErrorCode e = DrawFormattedText(L, &o->record, LAYER_TEXTOBJECT,
                                      TEXTDRAW_RERENDER | TEXTDRAW_KEEPLAYER, &t, nullptr, &image))
    return e;
  freeImages(o);
  o->bitmap = image.bitmap;
  o->mask = image.mask;
  o->alpha = image.alpha;
  o->width = image.width;
  o->height = image.height;
  // The rendering's origin is kept only for a whole-turn rotation; a turned image is placed from
  // its own corner.
  bool unrotated = std::fmod(t.rotate, 360.0) == 0;
  o->originX = unrotated ? image.originX : 0;
  o->originY = unrotated ? image.originY : 0;
  o->transform = t;
  return ERR_NONE;
}

// An absent argument gives the base size; a number is converted to an integer.
int32_t sizeArgument(VmState* L, int index, int32_t base) {
  if (VmType(L, index) == VM_TYPE_NONE) return base;
  return VmNumberToInteger(VmCheckNumber(L, index));
}

int cmdScaleTextObject(VmState* L) {
  CheckArgCount(L, 2, 3, 0, 0);
  ObjectId id = GetObjectIdArg(L, 1, nullptr);
  TextObject* o = nullptr;
  // This lookup only reads the base size for missing arguments; transformTextObject looks the
  // object up again as a change.
  if (ErrorCode e = GetTextObject(L, id, &o, 0)) return e;
  int32_t size[2] = {sizeArgument(L, 2, o->baseWidth), sizeArgument(L, 3, o->baseHeight)};
  return transformTextObject(L, id, size, nullptr);
}

int cmdRotateTextObject(VmState* L) {
  CheckArgCount(L, 2, 2, 0, 0);
  ObjectId id = GetObjectIdArg(L, 1, nullptr);
  double angle = VmCheckNumber(L, 2);
  return transformTextObject(L, id, nullptr, &angle);
}

// ---- The layer kind of text objects ----

ErrorCode objectBitmaps(VmState*, qmLayer* layer, LayerImageState*, int32_t, LayerTriple* out,
                        int32_t* width, int32_t* height) {
  TextObject* o = nullptr;
  // Released objects are accepted, because a layer may show an object the script has freed.
  if (ErrorCode e = findObject(layer->sourceId, true, &o)) return e;
  *out = LayerTriple{o->bitmap, o->mask, o->alpha};
  *width = o->width;
  *height = o->height;
  return ERR_NONE;
}

// The font and text attributes of a layer: a text object layer answers
// with its object's request, a TextOut or Print layer with the request it
// keeps for rendering again.
int readLayerTextAttribute(VmState* L, qmLayer* layer, int32_t attribute) {
  // A text-object layer that has lost its object reports no attribute. Other layers use the first
  // of their base, unscaled and display states that holds a kept request.
  if (layer->type == LAYER_TEXTOBJECT) {
    TextObject* o = nullptr;
    return findObject(layer->sourceId, true, &o) == ERR_NONE &&
           PushTextAttribute(L, attribute, &o->record);
  }
  for (const LayerImageState* s : {layer->base, layer->unscaled, layer->display})
    if (s && s->kindData)
      return PushTextAttribute(L, attribute, static_cast<const TextRecord*>(s->kindData));
  return 0;
}

// Where an object's image drawn through t lies from the point x, y names:
// the object's own turn and size are in its current image already, so what
// t adds to them (t with the object's own matrix undone) turns and scales
// that image about the point the anchor names, which lands on x, y, as a
// brush's options turn a brush.
void placeThrough(const TextObject* o, const DisplayTransform& t, double* shareX, double* shareY,
                  int32_t* offsetX, int32_t* offsetY) {
  // added is t combined with the inverse of the object's own matrix. When that matrix is singular,
  // t is used whole. With own and t both a scale of 2, added is the identity and the shares are
  // just the anchor point of the current image.
  const DisplayTransform& own = o->transform;
  const double det = own.m11 * own.m22 - own.m12 * own.m21;
  double added[4] = {t.m11, t.m12, t.m21, t.m22};
  if (det != 0) {
    added[0] = (t.m11 * own.m22 - t.m21 * own.m12) / det;
    added[1] = (t.m12 * own.m22 - t.m22 * own.m12) / det;
    added[2] = (t.m21 * own.m11 - t.m11 * own.m21) / det;
    added[3] = (t.m22 * own.m11 - t.m12 * own.m21) / det;
  }
  int32_t bw = 0, bh = 0;
  ComputeTransformBounds(added, o->width, o->height, &bw, &bh, offsetX, offsetY);
  // The anchor is measured on the current image and mapped through added, then rounded half up.
  const double ax = t.anchorX * o->width, ay = t.anchorY * o->height;
  *shareX = std::floor(added[0] * ax + added[2] * ay + 0.5);
  *shareY = std::floor(added[1] * ax + added[3] * ay + 0.5);
}

// A transformed text-object layer renders the object's request anew.
ErrorCode renderObjectLayer(VmState* L, qmLayer* layer, LayerImageState* state,
                            DisplayTransform transform, uint32_t) {
  TextObject* o = nullptr;
  // Redraws from the object's request at the layer's transform, not by resampling the stored
  // image.
  if (ErrorCode e = findObject(layer->sourceId, true, &o)) return e;
  TextImageResult image{};
  if (ErrorCode e =
          DrawFormattedText(L, &o->record, LAYER_TEXTOBJECT, TEXTDRAW_RERENDER | TEXTDRAW_KEEPLAYER,
                            &transform, nullptr, &image))
    return e;
  if (ErrorCode e =
          SetTransformedLayerImage(state, LayerTriple{image.bitmap, image.mask, image.alpha}))
    return e;
  double shareX = 0, shareY = 0;
  int32_t ox = 0, oy = 0;
  placeThrough(o, transform, &shareX, &shareY, &ox, &oy);
  // The image is placed so that the anchor point, shifted by the bounds offset, lands on the
  // position the layer asked for.
  state->x = AnchoredStart(state->requestedX, shareX - ox);
  state->y = AnchoredStart(state->requestedY, shareY - oy);
  state->width = image.width;
  state->height = image.height;
  return ERR_NONE;
}

// Frees released objects that no layer shows any more.
void flushObjects(VmState* L) { FreeReleasedTextObjects(L); }

const LayerKind TEXTOBJECT_KIND{LAYER_TEXTOBJECT, renderObjectLayer, objectBitmaps, nullptr,
                                nullptr,          nullptr,           flushObjects,  nullptr};

// ---- The style field of text-object layers ----

constexpr uint32_t DEFER_TEXTOBJECT_FREES = 4;  // the text objects' FlushDeferredFrees bit

// "id": another text object to show (its size); a layer made a text-object
// layer by "type" needs one.
ErrorCode readObjectStyle(VmState* L, int table, LayerStyleWork* w) {
  // The value of "id" is pushed, read and popped, so the stack is left as it was.
  VmPushString(L, "id");
  VmGetTable(L, table);
  const bool idGiven = VmType(L, -1) != VM_TYPE_NIL;
  if (idGiven) w->id = GetObjectIdArg(L, VmGetTop(L), nullptr);
  VmSetTop(L, VmGetTop(L) - 1);
  // Leaving out "id" is allowed unless the layer is being made into a text-object layer.
  if (!idGiven) return w->typeChanged ? ERR_MISSINGPARAMTR : ERR_NONE;
  TextObject* o = nullptr;
  // A released object cannot be named, since the script can no longer see it.
  if (ErrorCode e = findObject(w->id, false, &o)) return e;
  w->idGiven = 1;
  w->content = 1;
  // Asks for the text objects' deferred frees, so a released object the old layer showed can go
  // once the layer is remade.
  w->deferFlags |= DEFER_TEXTOBJECT_FREES;
  w->width = o->width;
  w->height = o->height;
  return ERR_NONE;
}

ErrorCode remakeObjectLayer(VmState* L, qmLayer* layer, LayerStyleWork* w, int32_t x, int32_t y,
                            const DisplayTransform* transform, uint32_t flags, qmLayer** out) {
  TextObject* o = nullptr;
  // Uses the newly named object, or else the object the layer already shows, which may be
  // released.
  if (ErrorCode e = findObject(w->idGiven ? w->id : layer->sourceId, true, &o)) return e;
  LayerImageState* state = AllocLayerImageState();
  if (!state) return ERR_MEM;
  state->requestedWidth = o->width;
  state->requestedHeight = o->height;
  // Taken from the object itself, so a released object is still addressed by its own address.
  ObjectId id = idOf(o);
  return NewLayer(L, LAYER_TEXTOBJECT, &id, x, y, o->width, o->height, transform, nullptr, nullptr,
                  nullptr, nullptr, state, LayerPosition(layer), flags, out);
}

const LayerStyleHooks TEXTOBJECT_STYLE{readObjectStyle, nullptr, remakeObjectLayer, nullptr};

// ConvertToBrush and the transitions take copies of an object's image.
ErrorCode copyObjectImage(VmState* L, ObjectId id, BitmapHandle** bitmap, BitmapHandle** mask,
                          BitmapHandle** alpha, int32_t* width, int32_t* height) {
  TextObject* o = nullptr;
  if (ErrorCode e = GetTextObject(L, id, &o, 0)) return e;
  // The caller gets converted copies of the images, so later changes to the object do not touch
  // them.
  if (ErrorCode e = ConvertBitmap(o->bitmap, o->mask, o->alpha, 0, 0, o->width, o->height, 0, 0,
                                  nullptr, nullptr, bitmap, mask, alpha))
    return e;
  *width = o->width;
  *height = o->height;
  return ERR_NONE;
}

ErrorCode showObjectLayer(VmState* L, ObjectId id, int32_t x, int32_t y) {
  return ShowTextObject(L, -1, id, x, y, 0, nullptr, 0);
}

const TextObjectDrawHooks DRAW_HOOKS{copyObjectImage, showObjectLayer};

const CommandTableEntry TEXTOBJECT_COMMANDS[] = {
    {"CreateTextObject", cmdCreateTextObject},
    {"DisplayTextObject", cmdDisplayTextObject},
    {"FreeTextObject", cmdFreeTextObject},
    {"ScaleTextObject", cmdScaleTextObject},
    {"CopyTextObject", cmdCopyTextObject},
    {"RotateTextObject", cmdRotateTextObject},
    {nullptr, nullptr},
};

}  // namespace

// The flag bits are 1 (the object is about to change), 2 (released objects count) and 4 (no copy
// for the layers). Without bit 1 this is only a lookup.
ErrorCode GetTextObject(VmState* L, ObjectId id, TextObject** out, uint32_t flags) {
  if (ErrorCode e = findObject(id, (flags & 2) != 0, out)) return e;
  TextObject* o = *out;
  if (!(flags & 1)) return ERR_NONE;
  if (o->locked) return ERR_LOCKEDOBJ;
  // Copy on write: the copy takes an automatic identifier, is marked released and takes over the
  // layers. The original keeps its identifier and may then change.
  if (!(flags & 4) && IsObjectOnLayer(LAYER_TEXTOBJECT, idOf(o))) {
    // The layers keep showing the look they had: they move to a private
    // copy, hidden from the script.
    TextObject* copy = nullptr;
    if (ErrorCode e = CopyTextObjectCore(L, o, ObjectId{nullptr, 0}, 1, &copy)) return e;
    copy->released = 1;
    RepointLayers(LAYER_TEXTOBJECT, idOf(o), ObjectId{copy, 0});
  }
  return ERR_NONE;
}

ErrorCode CopyTextObjectCore(VmState* L, TextObject* source, ObjectId destination, int automatic,
                             TextObject** out) {
  TextImageResult image{};
  image.width = source->width;
  image.height = source->height;
  image.originX = source->originX;
  image.originY = source->originY;
  // Images are copied, never shared, so freeing either object leaves the other intact.
  if (ErrorCode e = ConvertBitmap(source->bitmap, source->mask, source->alpha, 0, 0, source->width,
                                  source->height, 0, 0, nullptr, nullptr, &image.bitmap,
                                  &image.mask, &image.alpha))
    return VmBitmapFailureAsMem(e);
  TextObject* copy = nullptr;
  if (ErrorCode e = newObject(destination, automatic, image, source->record, &copy)) {
    FreeBitmap(image.bitmap);
    FreeBitMask(image.mask);
    FreeAlphaChannel(image.alpha);
    return e;
  }
  // newObject sets the base size from the image, so the source's base size and transform are
  // restored after it.
  copy->baseWidth = source->baseWidth;
  copy->baseHeight = source->baseHeight;
  copy->transform = source->transform;
  if (ErrorCode e = CopyObjectDataList(L, source->head.data, &copy->head.data)) {
    deleteObject(L, copy);
    return e;
  }
  // The copy is listed only after all its parts exist; any failure before that deletes it.
  if (ErrorCode e = append(copy)) {
    deleteObject(L, copy);
    return e;
  }
  if (out) *out = copy;
  return ERR_NONE;
}

ErrorCode FreeTextObjectById(VmState* L, ObjectId id, int strict) {
  TextObject* o = nullptr;
  // Flags 1 | 4 check for a lock but make no copy, since the object is not changing.
  ErrorCode e = GetTextObject(L, id, &o, 1 | 4);
  // When not strict, a missing object is ignored, but a locked one is still an error.
  if (e) return strict || e == ERR_LOCKEDOBJ ? e : ERR_NONE;
  ObjectId own = idOf(o);
  if (IsObjectOnLayer(LAYER_TEXTOBJECT, own)) {
    // The layers keep it; the identifier is free for a new object at once.
    ObjectListSetId(&objects.list, &o->head, ObjectId{o, 0});
    o->released = 1;
    RepointLayers(LAYER_TEXTOBJECT, own, ObjectId{o, 0});
    return ERR_NONE;
  }
  deleteObject(L, o);
  return ERR_NONE;
}

void FreeReleasedTextObjects(VmState* L) {
  ObjectHead* h = objects.list.first;
  while (h) {
    auto* o = reinterpret_cast<TextObject*>(h);
    // The next entry is read before the current one may be deleted.
    h = h->next;
    if (o->released && !IsObjectOnLayer(LAYER_TEXTOBJECT, ObjectId{o, 0})) deleteObject(L, o);
  }
}

void FreeAllTextObjects(VmState* L) {
  while (ObjectHead* h = objects.list.first) deleteObject(L, reinterpret_cast<TextObject*>(h));
}

ErrorCode AddTextObjectLayer(VmState* L, TextObject* object, int32_t x, int32_t y,
                             const DisplayTransform* transform, const ObjectStyle* style,
                             int32_t position, uint32_t flags, qmLayer** out) {
  LayerImageState* state = AllocLayerImageState();
  if (!state) return ERR_MEM;
  // The layer's requested size is the object's current image size.
  state->requestedWidth = object->width;
  state->requestedHeight = object->height;
  ObjectId id = idOf(object);
  return NewLayer(L, LAYER_TEXTOBJECT, &id, x, y, object->width, object->height, transform, style,
                  nullptr, nullptr, nullptr, state, position, flags, out);
}

ErrorCode ShowTextObject(VmState* L, int32_t position, ObjectId id, int32_t x, int32_t y,
                         int optionsIndex, const DisplayTransform* transform, uint32_t flags) {
  TextObject* o = nullptr;
  if (ErrorCode e = GetTextObject(L, id, &o, 0)) return e;
  // A transform from the caller takes the place of both the object's own transform and the display
  // options.
  DisplayTransform t = transform ? *transform : o->transform;
  ObjectStyle os;
  CopyDefaultObjectStyle(&os);
  // The default shadow and border are switched off; only display options can turn them on.
  os.shadow.on = os.border.on = 0;
  if (!transform && optionsIndex > 0) {
    if (ErrorCode e =
            ParseDisplayOptions(L, optionsIndex, o->baseWidth, o->baseHeight, 0, 0,
                                (o->record.style.flags & TEXTSTYLE_ANTIALIAS) != 0, &t, &os, 0))
      return e;
  }
  if (ErrorCode e = PrepareOutputTarget(L)) return e;
  DisplayRecord* d = GetOutputDisplay();
  int32_t ow = 0, oh = 0;
  GetDrawingSize(d, &ow, &oh);
  // Positions are resolved against the current image size and the transform's anchor.
  int32_t rx = ResolveXPos(x, o->width, ow, t.anchorX);
  int32_t ry = ResolveYPos(y, o->height, oh, t.anchorY);
  // This test reads the resolved transform t; with options this includes what ParseDisplayOptions
  // set.
  const bool identity = t.m11 == 1 && t.m12 == 0 && t.m21 == 0 && t.m22 == 1;
  if (DrawsAsLayer(d)) {
    qmLayer* layer = nullptr;
    if (ErrorCode e = AddTextObjectLayer(L, o, rx + o->originX, ry + o->originY, &t, &os, position,
                                         flags, &layer))
      return e;
    // Shown where the display shows it (at the display's scale, when the
    // display scales its layers): put on top, it is blended straight over
    // the window, which holds the layers below it. One put lower down was
    // shown by NewLayer.
    const bool onTop = layer->node.succ && !layer->node.succ->succ;
    if (identity && !os.effects && !layer->hidden && onTop) RefreshLayerArea(L, layer, 1);
    return ERR_NONE;
  }
  // Layers off: a transformed object is rendered anew at that transform.
  TextImageResult image{};
  // Without layers, a transformed object is rendered anew from its request. Effects or
  // transparency work on a copy, so the object's own images stay unchanged.
  if (!identity) {
    if (ErrorCode e =
            DrawFormattedText(L, &o->record, LAYER_TEXTOBJECT,
                              TEXTDRAW_RERENDER | TEXTDRAW_KEEPLAYER, &t, nullptr, &image))
      return e;
  } else if (os.effects || os.transparency) {
    if (ErrorCode e = ConvertBitmap(o->bitmap, o->mask, o->alpha, 0, 0, o->width, o->height, 0, 0,
                                    nullptr, nullptr, &image.bitmap, &image.mask, &image.alpha))
      return e;
    image.width = o->width;
    image.height = o->height;
    image.originX = o->originX;
    image.originY = o->originY;
  }
  double shareX = 0, shareY = 0;
  int32_t ox = 0, oy = 0;
  placeThrough(o, t, &shareX, &shareY, &ox, &oy);
  // The sums are widened to 64 bits before AnchoredStart.
  const int32_t drawX = AnchoredStart(int64_t{rx} + o->originX + ox, shareX);
  const int32_t drawY = AnchoredStart(int64_t{ry} + o->originY + oy, shareY);
  // An untransformed object without effects is drawn straight from its own images, with nothing to
  // free.
  if (!image.bitmap)
    return BlitToOutputTarget(L, o->bitmap, o->mask, o->alpha, o->width, o->height, drawX, drawY);
  ErrorCode e =
      ApplyDrawEffects(&os, image.bitmap, &image.mask, &image.alpha, image.width, image.height);
  if (!e)
    e = BlitToOutputTarget(L, image.bitmap, image.mask, image.alpha, image.width, image.height,
                           drawX, drawY);
  FreeBitmap(image.bitmap);
  FreeBitMask(image.mask);
  FreeAlphaChannel(image.alpha);
  return e;
}

ErrorCode OpenTextObjectCommands(VmState* L) {
  if (ErrorCode e = RegisterLibrary(TEXTOBJECT_COMMANDS, "text")) return e;
  VmRegisterFunctions(L, nullptr, TEXTOBJECT_COMMANDS, 0);
  // Marks released objects as hidden from the object list.
  auto hidden = [](const ObjectHead* h) {
    return reinterpret_cast<const TextObject*>(h)->released != 0;
  };
  if (ErrorCode e = RegisterObjectList(&objects.list, hidden)) return e;
  if (ErrorCode e = RegisterAttributeReader(OBJTYPE_TEXTOBJECT, readTextObjectAttribute)) return e;
  RegisterLayerKind(&TEXTOBJECT_KIND);
  RegisterLayerStyleHooks(LAYER_TEXTOBJECT, &TEXTOBJECT_STYLE);
  SetTextObjectDrawHooks(&DRAW_HOOKS);
  SetLayerTextAttributeReader(readLayerTextAttribute);
  return ERR_NONE;
}

// Returns a pointer to the lock counter, the one that makes GetTextObject with flag 1 fail while
// it is set.
int32_t* GetTextObjectUseCount(TextObject* object) { return &object->locked; }

void GetTextObjectImage(const TextObject* object, TextObjectImage* out) {
  *out = TextObjectImage{object->bitmap, object->mask,    object->alpha,  object->width,
                         object->height, object->originX, object->originY};
}

// Returns 0 for attributes it does not handle, so callers can answer those themselves. Without a
// font, font attributes are 0 or an empty name. The descender is the height minus the baseline.
int PushTextAttribute(VmState* L, int32_t attribute, const TextRecord* record) {
  const FontRecord* font = record->style.font;
  switch (attribute) {
    case ATTRFONTASCENDER:
      VmPushNumber(L, font ? font->baseline : 0);
      return 1;
    case ATTRFONTDESCENDER:
      VmPushNumber(L, font ? font->height - font->baseline : 0);
      return 1;
    case ATTRFONTNAME:
      VmPushString(L, font ? font->name : "");
      return 1;
    case ATTRFONTSIZE:
      VmPushNumber(L, font ? font->requestedSize : 0);
      return 1;
    case ATTRFONTSCALABLE:
      VmPushNumber(L, font && font->scalable ? 1 : 0);
      return 1;
    case ATTRFONTAA:
      VmPushNumber(L, (record->style.flags & TEXTSTYLE_ANTIALIAS) != 0 ? 1 : 0);
      return 1;
    case ATTRTEXT:
      VmPushString(L, record->text ? record->text : "");
      return 1;
    default:
      return 0;
  }
}
