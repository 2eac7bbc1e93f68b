// The background-picture commands: making pictures from colours,
// gradients, textures, files and brushes, copying, scaling, showing and
// freeing them, and the layers-mode output selection. Every making command
// deletes a picture of a numeric destination id first and pushes a new
// automatic id as its one result.
// Invariant: a command that fails leaves no half-made picture in the list
// and frees every bitmap it made.
#include <string>
#include <algorithm>
#include <cstring>
#include <memory>

#include "display/context_private.h"
#include "display/display.h"
#include "display/display_private.h"
#include "display/layer_private.h"

namespace {

// Stays null until SetBGPicBrushHooks is called. Every brush-dependent path checks it and answers
// with a brush-not-found error or ERR_UNSUPPORTEDFEAT.
const BGPicBrushHooks* brushHooks = nullptr;

// Whether start-up is preloading the applet's resources.
bool preloading(VmState* L) {
  // The tag list reads ATTR_DEFERBITMAPS into deferring; any nonzero value means preloading.
  uintptr_t deferring = 0;
  TagItem tags[] = {{ATTR_DEFERBITMAPS, reinterpret_cast<uintptr_t>(&deferring)}, {ATTR_DONE, 0}};
  GetGlobalAttrs(L, tags);
  return deferring != 0;
}

// The position ReadXYOptions gives when none was asked for: the window is
// centred.
constexpr int32_t CENTER_COORDINATE = 200000;

// Deleters that let unique_ptr free a mask, an alpha channel or a picture handle on every early
// return.
struct MaskFreer {
  void operator()(BitmapHandle* handle) const { FreeBitMask(handle); }
};
struct AlphaFreer {
  void operator()(BitmapHandle* handle) const { FreeAlphaChannel(handle); }
};
using OwnedMask = std::unique_ptr<BitmapHandle, MaskFreer>;
using OwnedAlpha = std::unique_ptr<BitmapHandle, AlphaFreer>;
struct PictureReleaser {
  void operator()(PictureHandle* handle) const { ReleasePictureHandle(handle); }
};

// The index is checked against the stack top first, so a missing argument counts as "not a table".
bool isTableAt(VmState* L, int index) {
  return VmGetTop(L) >= index && VmType(L, index) == VM_TYPE_TABLE;
}

// A switch field: 1 or 0 by the value's truth; absent leaves *value.
void readSwitch(VmState* L, int table, const char* name, int32_t* value) {
  int found = 0;
  GetTableFieldFlag(L, table, name, value, &found);
}

// The destination id at index; a numeric one loses its old picture first.
ErrorCode destinationId(VmState* L, int index, ObjectId* id, int* automatic) {
  *automatic = 0;
  *id = GetNewObjectIdArg(L, index, automatic);
  // An automatic id is new, so there is nothing to delete. A numeric destination deletes its old
  // picture non-strictly: a missing picture passes, but a locked one fails.
  if (*automatic) return ERR_NONE;
  return DeleteBGPic(L, *id, 0);
}

// When the error is set, it is returned. Otherwise an automatic id yields what PushObjectId
// returns, and a numeric id yields 0.
int finish(VmState* L, ErrorCode e, int automatic, ObjectId id) {
  if (e) return e;
  if (automatic) return PushObjectId(L, id);
  return 0;
}

// Like the helper in bgpic.cpp, but skips one display. This lets a display ask whether any other
// display shows the picture.
bool shownByDisplay(const BGPic* pic, const DisplayRecord* except) {
  for (DisplayRecord* d = GetDisplayList(); d; d = reinterpret_cast<DisplayRecord*>(d->head.next))
    if (d != except && d->bgpic == pic) return true;
  return false;
}

// The picture is the target of an output selection (layers, or the
// brush library's selection of a picture).
bool selectedAsOutput(const BGPic* pic) {
  // No output display, or an output that is the display itself, means nothing is selected.
  DisplayRecord* d = GetOutputDisplay();
  if (!d || d->outputKind == OBJECT_DISPLAY) return false;
  if (d->outputKind == OBJECT_BGPIC && GetCurrentBGPic() == pic) return true;
  const BGPic* device = d->deviceRecord;
  // While double buffering, the device record is not checked.
  if (!device || d->doubleBuffer) return false;
  if (device->selectionKind == OBJECT_BGPIC && device->selectionRecord == pic) return true;
  // The device record can also be the picture's own header, matched by type, number and automatic
  // id.
  return device->head.type == OBJECT_BGPIC && device->head.number == pic->head.number &&
         device->head.autoId == pic->head.autoId;
}

// Fills the whole bitmap with copies of the tile from the offset into it.
void tile(BitmapHandle* dest, int32_t width, int32_t height, BitmapHandle* texture,
          BitmapHandle* mask, BitmapHandle* alpha, int32_t offsetX, int32_t offsetY) {
  // For example, with tw 64 and offsetX -10, ox is ((-10 % 64) + 64) % 64 = 54. The first column
  // starts at x -54, so sx is 54 and w is 10, and the pattern is shifted 10 pixels right.
  int32_t tw = texture->width, th = texture->height;
  // A true modulo, so that negative offsets land inside the tile.
  int32_t ox = ((offsetX % tw) + tw) % tw, oy = ((offsetY % th) + th) % th;
  // Starting one partial tile before 0 covers the left and top edges; the loops stop once a tile
  // starts past the far edge.
  for (int32_t y = -oy; y < height; y += th)
    for (int32_t x = -ox; x < width; x += tw) {
      int32_t sx = std::max(0, -x), sy = std::max(0, -y);
      // Clips each tile to the bitmap, so the blit can run with SAFEBLT_NOCLIP.
      int32_t w = std::min(tw - sx, width - (x + sx)), h = std::min(th - sy, height - (y + sy));
      if (w <= 0 || h <= 0) continue;
      SafeBlt(nullptr, texture, sx, sy, dest, x + sx, y + sy, w, h, tw, th, width, height,
              SAFEBLT_BITMAPONLY | SAFEBLT_NOCLIP, mask, alpha, nullptr);
    }
}

// A new bitmap of the size filled as the description says.
ErrorCode buildFilled(const BGPicFill& fill, int32_t width, int32_t height, BitmapHandle** out) {
  // The bitmap stays owned by OwnedBitmap until the end, so every error return leaves nothing
  // allocated.
  OwnedBitmap bitmap(AllocBitmap(width, height, 0, nullptr));
  if (!bitmap) return ERR_BITMAP;
  switch (fill.style) {
    case FILLGRADIENT:
      if (ErrorCode e = FillBitmapGradient(bitmap.get(), &fill.gradient)) return e;
      break;
    case FILLTEXTURE:
      // The texture is tiled over black. A fill without a texture bitmap stays black.
      FillBitmapRect(bitmap.get(), 0, 0, width, height, 0);
      if (fill.bitmap)
        tile(bitmap.get(), width, height, fill.bitmap, nullptr, nullptr, fill.textureX,
             fill.textureY);
      break;
    default:
      // A fresh bitmap holds zero pixels already (a black picture).
      if (!FillWritesZeroPixels(bitmap.get(), fill.colour))
        FillBitmapRect(bitmap.get(), 0, 0, width, height, fill.colour);
      break;
  }
  *out = bitmap.release();
  return ERR_NONE;
}

// "colors": a flat list of colour, position pairs.
ErrorCode readColourPairs(VmState* L, int table, const char* name, GradientFill* g) {
  // The table holds colours at even indices starting from 0 and their positions at the following
  // odd index. Reading stops at the first nil colour. A missing position gives ERR_MISSINGPARAMTR,
  // a non-number gives ERR_NUMTABLEARG, a position outside 0..1 gives ERR_WRONGUSAGE, and more
  // than GRADIENT_PAIRS_MAX pairs gives ERR_INTERNAL. For example, {0xFF0000, 0, 0x0000FF, 1}
  // gives two pairs. A single pair is refused, and an empty list leaves pairCount unchanged.
  VmPushString(L, name);
  VmGetTable(L, table);
  if (VmType(L, -1) != VM_TYPE_TABLE) {
    VmSetTop(L, -2);
    return ERR_NONE;
  }
  // The stack slot of the list is fixed here because each pair is pushed above it.
  int list = VmGetTop(L);
  int32_t count = 0;
  ErrorCode e = ERR_NONE;
  for (int n = 0;; n += 2) {
    VmRawGetI(L, list, n);
    VmRawGetI(L, list, n + 1);
    int colourType = VmType(L, -2), positionType = VmType(L, -1);
    if (colourType == VM_TYPE_NIL) {
      // Pops both the nil colour and its position before leaving the loop.
      VmSetTop(L, -3);
      break;
    }
    if (positionType == VM_TYPE_NIL) {
      e = ERR_MISSINGPARAMTR;
    } else if (colourType != VM_TYPE_NUMBER || positionType != VM_TYPE_NUMBER) {
      SetErrorArgString(name);
      e = ERR_NUMTABLEARG;
    } else if (count >= GRADIENT_PAIRS_MAX) {
      e = ERR_INTERNAL;
    } else {
      double position = VmToNumber(L, -1);
      if (!(position >= 0.0 && position <= 1.0)) e = ERR_WRONGUSAGE;
      g->colours[count] = static_cast<ArgbColor>(VmNumberToInteger(VmToNumber(L, -2)));
      g->positions[count] = position;
      ++count;
    }
    VmSetTop(L, -3);
    if (e) break;
  }
  // Pops the list itself; every pair was popped inside the loop.
  VmSetTop(L, -2);
  if (e) return e;
  if (count == 1) return ERR_WRONGUSAGE;
  g->pairCount = count;
  return ERR_NONE;
}

// The centre, balance, border and colour pairs of a gradient, under the
// names with the prefix ("" for CreateGradientBGPic, "gradient" for the
// fill style of LoadBGPic).
ErrorCode readGradientFields(VmState* L, int table, const char* prefix, GradientFill* g) {
  // Field names are built as prefix plus key, truncated to 63 characters.
  char name[64];
  struct Field {
    const char* key;
    double* to;
  };
  const Field fields[] = {{GRADIENT_CENTERX, &g->centreX},
                          {GRADIENT_CENTERY, &g->centreY},
                          {GRADIENT_BALANCE, &g->balance},
                          {GRADIENT_BORDER, &g->border}};
  for (const Field& f : fields) {
    std::snprintf(name, sizeof name, "%s%s", prefix, f.key);
    int found = 0;
    double value = 0;
    if (!GetTableFieldNumber(L, table, name, &value, &found)) continue;
    // Only gradient types 3 and 4 limit these fields to 0..1; other types store any number.
    if ((g->type == 3 || g->type == 4) && !(value >= 0.0 && value <= 1.0)) return ERR_WRONGUSAGE;
    *f.to = value;
  }
  std::snprintf(name, sizeof name, "%s%s", prefix, GRADIENT_COLORS);
  return readColourPairs(L, table, name, g);
}

// The size of the current picture, the default of the gradient and
// texture makers.
void currentSourceSize(int32_t* width, int32_t* height) {
  // Gives 0 by 0 when there is no current display or no picture on it. The callers then fail with
  // ERR_BADDIMENSIONS unless a size is passed.
  DisplayRecord* d = GetCurrentDisplay();
  const BGPic* pic = d ? d->bgpic : nullptr;
  *width = pic ? pic->sourceWidth : 0;
  *height = pic ? pic->sourceHeight : 0;
}

// Arguments of CreateGradientBGPic after the id: type, colours, size,
// angle, options.
ErrorCode readGradientArgs(VmState* L, GradientFill* g, int32_t* width, int32_t* height) {
  // A table in the width, height or angle position is skipped as a positional value, because
  // options may come early. The angle is kept only for types 2 and 4. The options table counts
  // only as the last argument at index 5 or later, and it is read after the size check.
  int32_t type = VmCheckInteger(L, 2);
  auto start = static_cast<ArgbColor>(VmCheckInteger(L, 3));
  auto end = static_cast<ArgbColor>(VmCheckInteger(L, 4));
  currentSourceSize(width, height);
  int top = VmGetTop(L);
  if (top >= 5 && !isTableAt(L, 5)) *width = VmCheckInteger(L, 5);
  if (top >= 6 && !isTableAt(L, 6)) *height = VmCheckInteger(L, 6);
  double angle = top >= 7 && !isTableAt(L, 7) ? VmCheckNumber(L, 7) : 0.0;
  if (type != 2 && type != 4) angle = 0;
  InitGradientFill(g, type, start, end, angle);
  if (*width < 1 || *height < 1) return ERR_BADDIMENSIONS;
  if (isTableAt(L, top) && top >= 5)
    if (ErrorCode e = readGradientFields(L, top, "", g)) return e;
  return ERR_NONE;
}

// Arguments of CreateTexturedBGPic after the id: brush, size, offsets.
ErrorCode readTextureArgs(VmState* L, BGPicBrushImages* brush, int32_t* width, int32_t* height,
                          int32_t* offsetX, int32_t* offsetY) {
  // Width and height are read only when passed; otherwise they default to the current picture's
  // source size. Offsets default to 0. The size is checked before the brush is looked up.
  ObjectId brushId = GetObjectIdArg(L, 2, nullptr);
  currentSourceSize(width, height);
  if (VmGetTop(L) >= 3) *width = VmCheckInteger(L, 3);
  if (VmGetTop(L) >= 4) *height = VmCheckInteger(L, 4);
  *offsetX = VmOptInteger(L, 5, 0);
  *offsetY = VmOptInteger(L, 6, 0);
  if (*width < 1 || *height < 1) return ERR_BADDIMENSIONS;
  // Without the brush library no brush exists.
  if (!brushHooks) return ObjectNotFound(brushId, ERR_FINDBRUSH);
  return brushHooks->getBrush(L, brushId, brush);
}

// Copies each distinct image of the picture's three triples.
struct TripleCopy {
  // Each image is owned by this copy until release() frees it, or until a caller hands it to a
  // picture or brush.
  BitmapHandle *bitmap = nullptr, *mask = nullptr, *alpha = nullptr;
  void release() {
    FreeBitmap(bitmap);
    FreeBitMask(mask);
    FreeAlphaChannel(alpha);
    bitmap = mask = alpha = nullptr;
  }
};
// A null bitmap copies nothing and succeeds, leaving all three outputs null. A memory failure is
// reported as ERR_BITMAP.
ErrorCode copyTriple(BitmapHandle* bitmap, BitmapHandle* mask, BitmapHandle* alpha, int32_t width,
                     int32_t height, TripleCopy* out) {
  if (!bitmap) return ERR_NONE;
  ErrorCode e = ConvertBitmap(bitmap, mask, alpha, 0, 0, width, height, 0, 0, nullptr, nullptr,
                              &out->bitmap, &out->mask, &out->alpha);
  return e == ERR_MEM ? ERR_BITMAP : e;
}

// Makes the picture the display's background: the display takes its size
// (the window follows) and its fill description; an output selection
// ends first. A picture the display made for itself is freed once no
// display shows it.
ErrorCode showOnDisplay(VmState* L, DisplayRecord* d, BGPic* pic, int32_t x, int32_t y) {
  // A picture already shown by another display is refused before anything changes.
  if (shownByDisplay(pic, d)) return ERR_MULTIBGPIC;
  BGPic* old = d->bgpic;
  if (old != pic) {
    // What plays or buffers on the old picture ends with it: its videos,
    // and double buffering (whose back buffer has the old picture's size).
    if (displayContext.videoHooks.stop) displayContext.videoHooks.stop(L, d);
    if (d->doubleBuffer && brushHooks && brushHooks->endDoubleBuffer)
      if (ErrorCode e = brushHooks->endDoubleBuffer(L, d)) return e;
  }
  if (d->outputKind != OBJECT_DISPLAY && !d->doubleBuffer)
    if (ErrorCode e = EndOutputSelection(L, d, 0)) return e;
  d->bgpic = pic;
  // A closed display is resized with RESIZE_CLOSED.
  uint32_t flags = d->state == DISPSTATE_CLOSED ? static_cast<uint32_t>(RESIZE_CLOSED) : 0u;
  ErrorCode e = ResizeDisplay(L, d, x, y, pic->sourceWidth, pic->sourceHeight, d->smooth,
                              d->scaleWidth, d->scaleHeight, flags);
  // If the resize fails, the display goes back to its old picture. Videos and double buffering
  // stopped above stay stopped.
  if (e) {
    d->bgpic = old;
    return e;
  }
  // The display's own old picture is only marked free-pending here; FreePendingBGPics below frees
  // it once no display shows it.
  if (old != pic && d->ownBGPic && old) {
    MarkBGPicFreePending(old);
    d->ownBGPic = 0;
  }
  d->fill = pic->fill;
  d->fill.bitmap = nullptr;  // the picture keeps its texture
  if (old && old != pic) {
    // The sprites shown on the old picture, and every async drawing (they
    // step frames of the old screen), go.
    FreeSpriteInstances(old);
    FreeAllAsyncDraws(L);
    // What was drawn over the old picture before its layers went on goes
    // with the picture's window.
    DropKeptBackground(&d->drawnBackground, &d->drawnBackgroundPic, old);
  }
  // The current picture follows only when this display is the current one.
  if (GetCurrentDisplay() == d) SetCurrentBGPic(pic);
  FreePendingBGPics(L);
  return ERR_NONE;
}

// ---- Commands ----

// CreateBGPic(id, width, height[, colour = 0]).
int cmdCreateBGPic(VmState* L) {
  // Takes 3 or 4 arguments; the colour defaults to 0, giving a black picture.
  CheckArgCount(L, 3, 4, 0, 0);
  int32_t width = VmCheckInteger(L, 2), height = VmCheckInteger(L, 3);
  auto colour = static_cast<ArgbColor>(VmOptInteger(L, 4, 0));
  // The picture is made before the old one of its number goes, so that a
  // refused size or a failed allocation leaves that one as it was.
  if (width < 1 || height < 1) return ERR_WRONGUSAGE;
  BGPicFill fill{};
  fill.style = FILLCOLOR;
  fill.colour = colour;
  BitmapHandle* raw = nullptr;
  if (ErrorCode e = buildFilled(fill, width, height, &raw)) return e;
  OwnedBitmap bitmap(raw);
  int automatic = 0;
  ObjectId id{};
  // The destination's old picture is deleted only after the new bitmap exists.
  if (ErrorCode e = destinationId(L, 1, &id, &automatic)) return e;
  ErrorCode e = AddBGPicObject(&id, automatic, 0, width, height, width, nullptr, bitmap.get(),
                               nullptr, -1, nullptr, nullptr, &fill, nullptr);
  // The record owns the bitmap only when it was added; otherwise OwnedBitmap frees it on return.
  if (!e) bitmap.release();
  return finish(L, e, automatic, id);
}

// CreateGradientBGPic(id, type, start, end[, width, height][, angle][, options]).
int cmdCreateGradientBGPic(VmState* L) {
  // CreateRainbowBGPic maps here as well. The picture is marked for redrawing (rerender 1), so
  // ScaleBGPic draws the gradient again at new sizes.
  CheckArgCount(L, 4, 8, 0, 0);
  BitmapHandle* raw = nullptr;
  int32_t width = 0, height = 0;
  BGPicFill fill{};
  fill.style = FILLGRADIENT;
  if (ErrorCode e = readGradientArgs(L, &fill.gradient, &width, &height)) return e;
  // The fill keeps the gradient's start and end colours beside the gradient itself.
  fill.colour = fill.gradient.startColour;
  fill.endColour = fill.gradient.endColour;
  if (ErrorCode e = buildFilled(fill, width, height, &raw)) return e;
  OwnedBitmap bitmap(raw);
  int automatic = 0;
  ObjectId id{};
  if (ErrorCode e = destinationId(L, 1, &id, &automatic)) return e;
  ErrorCode e = AddBGPicObject(&id, automatic, 1, width, height, width, nullptr, bitmap.get(),
                               nullptr, -1, nullptr, nullptr, &fill, nullptr);
  if (!e) bitmap.release();
  return finish(L, e, automatic, id);
}

// CreateTexturedBGPic(id, brush[, width, height][, x offset, y offset]).
int cmdCreateTexturedBGPic(VmState* L) {
  CheckArgCount(L, 2, 6, 0, 0);
  BGPicBrushImages brush{};
  int32_t width = 0, height = 0, ox = 0, oy = 0;
  if (ErrorCode e = readTextureArgs(L, &brush, &width, &height, &ox, &oy)) return e;
  // The picture is black, with the brush tiled through its mask or alpha from the given offsets.
  OwnedBitmap bitmap(AllocBitmap(width, height, 0, nullptr));
  if (!bitmap) return ERR_BITMAP;
  FillBitmapRect(bitmap.get(), 0, 0, width, height, 0);
  tile(bitmap.get(), width, height, brush.bitmap, brush.mask, brush.alpha, ox, oy);
  // The description keeps its own copy of the texture, so that the picture
  // can be built again at another size after the brush is gone.
  BGPicFill fill{};
  fill.style = FILLTEXTURE;
  // The brush id is stored so the fill can name the brush again later.
  fill.textureBrush = GetObjectIdArg(L, 2, nullptr);
  fill.textureX = ox;
  fill.textureY = oy;
  BitmapHandle *texture = nullptr, *textureMask = nullptr, *textureAlpha = nullptr;
  // Only the brush's bitmap is copied for the description; mask and alpha go in as null.
  ErrorCode e = ConvertBitmap(brush.bitmap, nullptr, nullptr, 0, 0, brush.width, brush.height, 0, 0,
                              nullptr, nullptr, &texture, &textureMask, &textureAlpha);
  if (e) return e == ERR_MEM ? ERR_BITMAP : e;
  OwnedBitmap textureOwner(texture);
  fill.bitmap = texture;
  int automatic = 0;
  ObjectId id{};
  if ((e = destinationId(L, 1, &id, &automatic))) return e;
  e = AddBGPicObject(&id, automatic, 1, width, height, width, nullptr, bitmap.get(), nullptr, -1,
                     nullptr, nullptr, &fill, nullptr);
  // Both the picture bitmap and the texture copy change owner only when the record was added.
  if (!e) {
    bitmap.release();
    textureOwner.release();
  }
  return finish(L, e, automatic, id);
}

// BrushToBGPic(brush, picture).
int cmdBrushToBGPic(VmState* L) {
  // Copies the brush's images into a new picture at the brush's size, with the brush's key colour.
  // A transformed vector brush is refused with ERR_TFVBRUSHBGPIC.
  CheckArgCount(L, 2, 2, 0, 0);
  ObjectId brushId = GetObjectIdArg(L, 1, nullptr);
  if (!brushHooks) return ObjectNotFound(brushId, ERR_FINDBRUSH);
  BGPicBrushImages brush{};
  if (ErrorCode e = brushHooks->getBrush(L, brushId, &brush)) return e;
  if (brush.transformedVector) return ERR_TFVBRUSHBGPIC;
  TripleCopy copy;
  if (ErrorCode e =
          copyTriple(brush.bitmap, brush.mask, brush.alpha, brush.width, brush.height, &copy))
    return e;
  int automatic = 0;
  ObjectId id{};
  // The destination is resolved after the copy is made, so a failed copy leaves the old picture of
  // that number in place.
  ErrorCode e = destinationId(L, 2, &id, &automatic);
  if (!e)
    e = AddBGPicObject(&id, automatic, 0, brush.width, brush.height, brush.width, nullptr,
                       copy.bitmap, nullptr, brush.keyColour, copy.mask, copy.alpha, nullptr,
                       nullptr);
  if (e) copy.release();
  return finish(L, e, automatic, id);
}

// BGPicToBrush(picture, brush).
int cmdBGPicToBrush(VmState* L) {
  // A redrawable picture that still holds its picture handle and was scaled away from its first
  // size is refused with ERR_TFVBGPICBRUSH. Otherwise the source triple is copied into a new
  // brush.
  CheckArgCount(L, 2, 2, 0, 0);
  ObjectId picId = GetObjectIdArg(L, 1, nullptr);
  int automatic = 0;
  ObjectId id = GetNewObjectIdArg(L, 2, &automatic);
  BGPic* pic = nullptr;
  if (ErrorCode e = GetBGPicObject(L, picId, &pic, 0)) return e;
  if (pic->rerender && pic->pictureHandle &&
      (pic->sourceWidth != pic->firstWidth || pic->sourceHeight != pic->firstHeight))
    return ERR_TFVBGPICBRUSH;
  if (!brushHooks) return ERR_UNSUPPORTEDFEAT;
  TripleCopy copy;
  if (ErrorCode e = copyTriple(pic->sourceBitmap, pic->sourceMask, pic->sourceAlpha,
                               pic->sourceWidth, pic->sourceHeight, &copy))
    return e;
  BGPicBrushImages images{copy.bitmap,
                          copy.mask,
                          copy.alpha,
                          pic->sourceWidth,
                          pic->sourceHeight,
                          pic->transparentColour,
                          0};
  // The brush library takes the copies when it succeeds; otherwise they are freed here.
  ErrorCode e = brushHooks->addBrush(L, &id, automatic, &images);
  if (e) copy.release();
  return finish(L, e, automatic, id);
}

// CopyBGPic(source, destination).
int cmdCopyBGPic(VmState* L) {
  // The destination may not be the source. Each distinct triple is copied once: the first triple
  // always, the source only when it differs from the first, and the current only when it differs
  // from both. The new record then shares its images the same way the original does.
  CheckArgCount(L, 2, 2, 0, 0);
  ObjectId source = GetObjectIdArg(L, 1, nullptr);
  int automatic = 0;
  bool same = false;
  ObjectId id = GetCopyObjectIdArg(L, 2, source, &automatic, &same);
  if (same) return ERR_WRONGUSAGE;
  BGPic* pic = nullptr;
  if (ErrorCode e = GetBGPicObject(L, source, &pic, 0)) return e;
  TripleCopy first, script, current;
  auto releaseAll = [&]() {
    first.release();
    script.release();
    current.release();
  };
  ErrorCode e = copyTriple(pic->firstBitmap, pic->firstMask, pic->firstAlpha, pic->firstWidth,
                           pic->firstHeight, &first);
  if (!e && pic->sourceBitmap != pic->firstBitmap)
    e = copyTriple(pic->sourceBitmap, pic->sourceMask, pic->sourceAlpha, pic->sourceWidth,
                   pic->sourceHeight, &script);
  if (!e && pic->bitmap != pic->sourceBitmap && pic->bitmap != pic->firstBitmap)
    e = copyTriple(pic->bitmap, pic->mask, pic->alpha, pic->width, pic->height, &current);
  BGPicFill fill = pic->fill;
  fill.bitmap = nullptr;
  if (!e && pic->fill.bitmap) {
    BitmapHandle *m = nullptr, *a = nullptr;
    e = ConvertBitmap(pic->fill.bitmap, nullptr, nullptr, 0, 0, pic->fill.bitmap->width,
                      pic->fill.bitmap->height, 0, 0, nullptr, nullptr, &fill.bitmap, &m, &a);
  }
  uint32_t* palette = nullptr;
  if (!e && pic->palette) {
    // Palettes always hold 256 entries, the same size LoadBGPic allocates.
    palette = static_cast<uint32_t*>(AllocMemory(256 * sizeof(uint32_t), 0));
    if (!palette)
      e = ERR_MEM;
    else
      std::memcpy(palette, pic->palette, 256 * sizeof(uint32_t));
  }
  // Everything is copied before the destination's old picture is deleted, so a failed copy keeps
  // that picture.
  if (!e) {
    // The old picture of the destination goes only once the copy exists.
    e = DeleteBGPic(L, id, 0);
  }
  BGPic* made = nullptr;
  if (!e)
    e = AddBGPicObject(&id, automatic, pic->rerender, pic->firstWidth, pic->firstHeight,
                       pic->widthAsMade, pic->pictureHandle, first.bitmap, palette,
                       pic->transparentColour, first.mask, first.alpha, &fill, &made);
  if (e) {
    releaseAll();
    FreeBitmap(fill.bitmap);
    FreeMemory(palette);
    return e;
  }
  // Both records release the same picture handle when freed, so the copy retains it once.
  if (pic->pictureHandle) RetainPictureHandle(static_cast<PictureHandle*>(pic->pictureHandle));
  made->loaderValue = pic->loaderValue;
  if (script.bitmap) {
    made->sourceBitmap = script.bitmap;
    made->sourceMask = script.mask;
    made->sourceAlpha = script.alpha;
  }
  made->sourceWidth = pic->sourceWidth;
  made->sourceHeight = pic->sourceHeight;
  // When there is no separate current copy, the current triple shares the source triple, as it
  // does in an unscaled picture.
  made->bitmap = current.bitmap ? current.bitmap : made->sourceBitmap;
  made->mask = current.bitmap ? current.mask : made->sourceMask;
  made->alpha = current.bitmap ? current.alpha : made->sourceAlpha;
  made->width = current.bitmap ? pic->width : pic->sourceWidth;
  made->height = current.bitmap ? pic->height : pic->sourceHeight;
  return finish(L, ERR_NONE, automatic, id);
}

// FreeBGPic(id).
int cmdFreeBGPic(VmState* L) {
  // Frees in strict mode, so a missing picture is an error here.
  CheckArgCount(L, 1, 1, 0, 0);
  return DeleteBGPic(L, GetObjectIdArg(L, 1, nullptr), 1);
}

// ScaleBGPic(id, width, height[, smooth = False]).
int cmdScaleBGPic(VmState* L) {
  // Refused while any display shows the picture or while it is an output target. New images are
  // always made from the first triple, or drawn again from the fill, so repeated scaling does not
  // pile up loss. For example, scaling a loaded 100x100 picture to 200x200 and back to 100x100
  // reuses the loaded images.
  CheckArgCount(L, 3, 4, 0, 0);
  ObjectId id = GetObjectIdArg(L, 1, nullptr);
  BGPic* pic = nullptr;
  if (ErrorCode e = GetBGPicObject(L, id, &pic, BGPIC_WRITE)) return e;
  if (shownByDisplay(pic, nullptr)) return ERR_SCALEBGPIC;
  if (selectedAsOutput(pic)) return ERR_MODIFYABGPIC;
  int32_t width = VmTruncInt32(GetNumberArgEx(L, 2, pic->sourceWidth, 1, nullptr));
  int32_t height = VmTruncInt32(GetNumberArgEx(L, 3, pic->sourceHeight, 1, nullptr));
  int32_t smooth = VmOptFlag(L, 4, 0);
  if (width < 1 || height < 1) return ERR_BADDIMENSIONS;
  // Asking for the current source size does nothing.
  if (width == pic->sourceWidth && height == pic->sourceHeight) return 0;
  BitmapHandle *bitmap = nullptr, *mask = nullptr, *alpha = nullptr;
  // Going back to the first size reuses the first triple without copying it.
  if (width == pic->firstWidth && height == pic->firstHeight) {
    bitmap = pic->firstBitmap;
    mask = pic->firstMask;
    alpha = pic->firstAlpha;
  } else if (pic->rerender && pic->fill.style != FILLNONE) {
    // Gradients and textures are drawn again at the new size, so that
    // scaling up and back gives the picture as it was made.
    if (ErrorCode e = buildFilled(pic->fill, width, height, &bitmap)) return e;
  } else {
    ErrorCode e = TransformBitmap(pic->firstBitmap, pic->firstMask, pic->firstAlpha, 0, 0, nullptr,
                                  pic->firstWidth, pic->firstHeight, width, height, smooth, &bitmap,
                                  &mask, &alpha);
    if (e) return e == ERR_MEM ? ERR_BITMAP : e;
  }
  // The old current and source images are freed unless they belong to the first triple. Both then
  // become the new images.
  if (pic->bitmap != pic->sourceBitmap && pic->bitmap != pic->firstBitmap) FreeBitmap(pic->bitmap);
  if (pic->mask != pic->sourceMask && pic->mask != pic->firstMask) FreeBitMask(pic->mask);
  if (pic->alpha != pic->sourceAlpha && pic->alpha != pic->firstAlpha) FreeAlphaChannel(pic->alpha);
  if (pic->sourceBitmap != pic->firstBitmap) FreeBitmap(pic->sourceBitmap);
  if (pic->sourceMask != pic->firstMask) FreeBitMask(pic->sourceMask);
  if (pic->sourceAlpha != pic->firstAlpha) FreeAlphaChannel(pic->sourceAlpha);
  pic->bitmap = pic->sourceBitmap = bitmap;
  pic->mask = pic->sourceMask = mask;
  pic->alpha = pic->sourceAlpha = alpha;
  pic->width = pic->sourceWidth = width;
  pic->height = pic->sourceHeight = height;
  return 0;
}

// LoadBGPic(id, file[, options or transparent colour][, palette list]).
int cmdLoadBGPic(VmState* L) {
  // Argument 3 is either an options table or a transparent colour. The size is read as pixels or
  // as a percentage.
  CheckArgCount(L, 2, 4, 0, 0);
  // A file linked into the applet is read from its place there.
  const std::string resolved = GetFileNameArg(L, 2);
  const char* file = resolved.c_str();
  int64_t key = -1;
  int32_t loadAlpha = 0, loadTransparency = 0, fillStyle = FILLNONE, smooth = 0;
  int32_t scaleWidth = 0, scaleHeight = 0;
  char loader[257] = "", adapter[257] = "";
  BGPicFill fill{};
  if (isTableAt(L, 3)) {
    int found = 0;
    double colour = 0;
    if (GetTableFieldNumber(L, 3, "transparency", &colour, &found))
      key = VmNumberToInteger(colour) & 0xFFFFFF;
    readSwitch(L, 3, "loadalpha", &loadAlpha);
    readSwitch(L, 3, "loadtransparency", &loadTransparency);
    readSwitch(L, 3, "smoothscale", &smooth);
    double size = 0;
    int percent = 0;
    if (GetTableFieldNumberEx(L, 3, "scalewidth", 0, 1, &size, &percent, &found))
      scaleWidth = percent ? -VmTruncInt32(size * 100.0) : VmTruncInt32(size);
    if (GetTableFieldNumberEx(L, 3, "scaleheight", 0, 1, &size, &percent, &found))
      scaleHeight = percent ? -VmTruncInt32(size * 100.0) : VmTruncInt32(size);
    GetTableFieldString(L, 3, "loader", loader, sizeof loader, &found);
    GetTableFieldString(L, 3, "adapter", adapter, sizeof adapter, &found);
    GetTableFieldInt(L, 3, "fillstyle", &fillStyle, &found);
    // Any other fill style is refused before anything is allocated.
    switch (fillStyle) {
      case FILLNONE:
        break;
      case FILLCOLOR:
        GetTableFieldU32(L, 3, "fillcolor", &fill.colour, &found);
        break;
      case FILLGRADIENT:
        if (ErrorCode e = ReadFillGradient(L, 3, &fill.gradient)) return e;
        break;
      case FILLTEXTURE: {
        VmPushString(L, "texturebrush");
        VmGetTable(L, 3);
        // The texture brush field is pushed on top of the stack, read as an object id there, then
        // popped.
        fill.textureBrush = GetObjectIdArg(L, VmGetTop(L), nullptr);
        VmSetTop(L, -2);
        GetTableFieldInt(L, 3, "texturex", &fill.textureX, &found);
        GetTableFieldInt(L, 3, "texturey", &fill.textureY, &found);
        break;
      }
      default:
        return ERR_WRONGUSAGE;
    }
    fill.style = fillStyle;
  } else if (VmGetTop(L) >= 3 && VmType(L, 3) != VM_TYPE_NIL) {
    key = VmCheckInteger(L, 3) & 0xFFFFFF;
  }
  // Loaded alpha, loaded transparency and a given key colour rule each other out, each pair with
  // its own error.
  if (loadAlpha && loadTransparency) return ERR_WRONGUSAGE;
  if (loadTransparency && key != -1) return ERR_WRONGUSAGE;
  if (loadAlpha && key != -1) return ERR_MASKNALPHA;
  std::unique_ptr<uint32_t, void (*)(void*)> palette(nullptr, FreeMemory);
  if (isTableAt(L, 4)) {
    palette.reset(static_cast<uint32_t*>(AllocMemory(256 * sizeof(uint32_t), 1)));
    if (!palette) return ERR_MEM;
    // Entries past the list's end are -1, the loader's end mark.
    std::memset(palette.get(), 0xFF, 256 * sizeof(uint32_t));
    // Reads at most 256 entries starting from index 0. Reading stops at the first entry that is
    // not a table, or whose "palette" field is absent or -1; later entries stay at the -1 set
    // above.
    for (int n = 0; n < 256; ++n) {
      VmRawGetI(L, 4, n);
      int entry = VmGetTop(L);
      if (VmType(L, entry) != VM_TYPE_TABLE) {
        VmSetTop(L, -2);
        break;
      }
      double value = -1;
      int found = 0;
      GetTableFieldNumber(L, entry, "palette", &value, &found);
      VmSetTop(L, -2);
      if (value == -1) break;
      palette.get()[n] = static_cast<uint32_t>(VmNumberToInteger(value));
    }
  }
  // A textured fill keeps its own copy of the brush's bitmap, so the brush can be freed
  // afterwards.
  if (fill.style == FILLTEXTURE) {
    if (!brushHooks) return ObjectNotFound(fill.textureBrush, ERR_FINDBRUSH);
    BGPicBrushImages brush{};
    if (ErrorCode e = brushHooks->getBrush(L, fill.textureBrush, &brush)) return e;
    BitmapHandle *m = nullptr, *a = nullptr;
    ErrorCode e = ConvertBitmap(brush.bitmap, nullptr, nullptr, 0, 0, brush.width, brush.height, 0,
                                0, nullptr, nullptr, &fill.bitmap, &m, &a);
    if (e) return e == ERR_MEM ? ERR_BITMAP : e;
  }
  OwnedBitmap textureOwner(fill.bitmap);

  PictureRequest request{};
  request.palette = reinterpret_cast<const int32_t*>(palette.get());
  request.width = scaleWidth;
  request.height = scaleHeight;
  request.smooth = smooth;
  request.wantAlpha = loadAlpha;
  request.wantMask = loadTransparency;
  PictureResult result{};
  // An empty loader or adapter name is passed as null.
  if (ErrorCode e = OpenPictureHandle(file, loader[0] ? loader : nullptr, &request, &result,
                                      adapter[0] ? adapter : nullptr))
    return e;
  std::unique_ptr<PictureHandle, PictureReleaser> picture(result.handle);
  // With loadtransparency, the key comes from the file's transparent colour, when it has one and
  // the picture is not vector.
  if (loadTransparency && !result.isVector && result.transparency >= 0)
    key = result.transparency & 0xFFFFFF;
  int32_t width = 0, height = 0;
  GetPictureHandleSize(picture.get(), &width, &height);
  // A vector picture never uses a key colour.
  if (result.isVector) key = -1;
  const int32_t withAlpha =
      TakesPictureAlpha(loadAlpha, loadTransparency, result.transparency, result.hasAlpha) ? 1 : 0;
  // While preloading no display gives the bitmaps their form yet: a pixel
  // picture keeps its picture until the first opening builds its images.
  const bool deferred = !result.isVector && preloading(L);
  OwnedBitmap bitmap;
  OwnedMask mask;
  OwnedAlpha alpha;
  // When not deferred, the images are built now, under the fill if there is one.
  if (!deferred) {
    BitmapHandle *rawBitmap = nullptr, *rawMask = nullptr, *rawAlpha = nullptr;
    if (ErrorCode e = BuildLoadedBGPicImages(picture.get(), &key, withAlpha, fill, &rawBitmap,
                                             &rawMask, &rawAlpha))
      return e;
    bitmap.reset(rawBitmap);
    mask.reset(rawMask);
    alpha.reset(rawAlpha);
  }
  // A vector picture keeps its picture so that it can be drawn again.
  void* keep = result.isVector || deferred ? picture.get() : nullptr;
  int automatic = 0;
  ObjectId id{};
  // The old picture of a numeric id is deleted only after the file has loaded and its images
  // exist.
  if (ErrorCode e = destinationId(L, 1, &id, &automatic)) return e;
  BGPic* made = nullptr;
  ErrorCode e =
      AddBGPicObject(&id, automatic, result.isVector, width, height, width, keep, bitmap.get(),
                     palette.get(), key, mask.get(), alpha.get(), &fill, &made);
  // On failure the unique_ptr owners free the images, palette, texture and picture.
  if (e) return e;
  bitmap.release();
  mask.release();
  alpha.release();
  palette.release();
  textureOwner.release();
  // The picture handle changes owner only when the record keeps it; otherwise it is released on
  // return.
  if (keep) picture.release();
  made->loaderValue = result.loaderIndex;
  made->deferredLoad = deferred ? 1 : 0;
  made->loadAlpha = withAlpha;
  return finish(L, ERR_NONE, automatic, id);
}

// DisplayBGPic(id[, {x, y}]).
int cmdDisplayBGPic(VmState* L) {
  // With no position table the picture is centred, because ReadXYOptions gives CENTER_COORDINATE
  // for both coordinates.
  CheckArgCount(L, 1, 2, 0, 0);
  ObjectId id = GetObjectIdArg(L, 1, nullptr);
  int32_t x = 0, y = 0;
  ReadXYOptions(L, 2, GetCurrentDisplay(), &x, &y);
  return ShowBGPic(L, id, x, y, 0, nullptr, nullptr);
}

// DisplayBGPicPart(id, x, y, width, height[, dx = x][, dy = y][, layers or {layers}]).
int cmdDisplayBGPicPart(VmState* L) {
  // The destination defaults to the source position. When argument 8 is a table, its "layers"
  // field is read and its index is passed as options.
  CheckArgCount(L, 5, 8, 0, 0);
  ObjectId id = GetObjectIdArg(L, 1, nullptr);
  int32_t sx = VmCheckInteger(L, 2), sy = VmCheckInteger(L, 3);
  int32_t width = VmCheckInteger(L, 4), height = VmCheckInteger(L, 5);
  int32_t dx = VmOptInteger(L, 6, sx), dy = VmOptInteger(L, 7, sy);
  int32_t layers = 0;
  int options = 0;
  if (isTableAt(L, 8)) {
    readSwitch(L, 8, "layers", &layers);
    options = 8;
  } else if (VmGetTop(L) >= 8) {
    layers = VmToTruth(L, 8);
  }
  if (!brushHooks) return ERR_UNSUPPORTEDFEAT;
  return brushHooks->drawPart(L, id, sx, sy, width, height, dx, dy, layers, options);
}

// SelectBGPic(id[, mode = SELMODE_LAYERS][, extra]).
int cmdSelectBGPic(VmState* L) {
  // Modes 0 and 1 go to the brush library. The default, mode 2, selects the picture as layers
  // output here. A nil id means the output display's own picture. Selecting the picture that is
  // already selected does nothing.
  CheckArgCount(L, 1, 3, 0, 0);
  int32_t mode = VmOptInteger(L, 2, 2);
  int32_t extra = VmOptInteger(L, 3, 0);
  DisplayRecord* d = GetOutputDisplay();
  if (mode != 2) {
    ObjectId id = GetObjectIdArg(L, 1, nullptr);
    if (mode != 0 && mode != 1) return ERR_WRONGUSAGE;
    if (!brushHooks) return ERR_UNSUPPORTEDFEAT;
    return brushHooks->selectOutput(L, id, mode, extra);
  }
  BGPic* pic = nullptr;
  if (VmGetTop(L) < 1 || VmType(L, 1) == VM_TYPE_NIL) {
    pic = d ? d->bgpic : nullptr;
    if (!pic) return ERR_WRONGUSAGE;
  } else if (ErrorCode e = GetBGPicObject(L, GetObjectIdArg(L, 1, nullptr), &pic, 0)) {
    return e;
  }
  if (d->outputKind == OBJECT_BGPIC && GetCurrentBGPic() == pic) return 0;
  if (d->outputKind != OBJECT_DISPLAY && !d->doubleBuffer)
    if (ErrorCode e = EndOutputSelection(L, d, 0)) return e;
  // Selection needs layers on the output display, and a picture that no other display shows.
  if (!d->layers) return ERR_NOLAYERS;
  if (shownByDisplay(pic, d)) return ERR_SELECTBGPIC;
  // The dirty-rectangle buffer is allocated once, with DIRTY_BLOCK entries, and is cleared on
  // every selection.
  if (!d->dirty.entries) {
    d->dirty.entries = static_cast<DirtyRect*>(AllocMemory(DIRTY_BLOCK * sizeof(DirtyRect), 0));
    if (!d->dirty.entries) return ERR_MEM;
    d->dirty.capacity = DIRTY_BLOCK;
  }
  ClearDirtyRects(&d->dirty);
  // The drawing targets are cleared and left for the output code to set.
  d->drawBitmap = d->drawMask = d->drawAlpha = nullptr;
  SetCurrentBGPic(pic);
  d->outputKind = OBJECT_BGPIC;
  return 0;
}

// The list ends with a null entry. CreateRainbowBGPic shares its handler with CreateGradientBGPic.
const CommandTableEntry BGPIC_MAKING_COMMANDS[] = {
    {"DisplayBGPic", cmdDisplayBGPic},
    {"DisplayBGPicPart", cmdDisplayBGPicPart},
    {"ScaleBGPic", cmdScaleBGPic},
    {"CreateGradientBGPic", cmdCreateGradientBGPic},
    {"CreateRainbowBGPic", cmdCreateGradientBGPic},
    {"CreateTexturedBGPic", cmdCreateTexturedBGPic},
    {"BrushToBGPic", cmdBrushToBGPic},
    {"BGPicToBrush", cmdBGPicToBrush},
    {"CreateBGPic", cmdCreateBGPic},
    {"FreeBGPic", cmdFreeBGPic},
    {"LoadBGPic", cmdLoadBGPic},
    {"SelectBGPic", cmdSelectBGPic},
    {"EndSelect", CmdEndSelect},
    {"CopyBGPic", cmdCopyBGPic},
    {nullptr, nullptr},
};

}  // namespace

ErrorCode ShowBGPicOnDisplay(VmState* L, DisplayRecord* display, BGPic* picture, int32_t x,
                             int32_t y) {
  return showOnDisplay(L, display, picture, x, y);
}

int IsBGPicOutputSelection(const BGPic* pic) { return selectedAsOutput(pic) ? 1 : 0; }

// Builds the images from the loaded picture's pixels using the key colour, with an 8-bit alpha
// channel when withAlpha is set. If there is a fill and the result has a mask or alpha, the
// picture is drawn over the fill; the mask is used only when there is no alpha. The output then
// has neither, and the key becomes -1.
ErrorCode BuildLoadedBGPicImages(PictureHandle* picture, int64_t* key, int32_t withAlpha,
                                 const BGPicFill& fill, BitmapHandle** outBitmap,
                                 BitmapHandle** outMask, BitmapHandle** outAlpha) {
  *outBitmap = *outMask = *outAlpha = nullptr;
  int32_t width = 0, height = 0;
  GetPictureHandleSize(picture, &width, &height);
  const uint32_t* pixels = GetPictureHandlePixels(picture);
  // A picture without pixels gives ERR_BITMAP.
  if (!pixels) return ERR_BITMAP;
  BitmapHandle *rawBitmap = nullptr, *rawMask = nullptr, *rawAlpha = nullptr;
  if (ErrorCode e = CreateBitmapFromRGB(pixels, *key, width, height, width, 0, withAlpha ? 8u : 0u,
                                        nullptr, &rawBitmap, &rawMask, &rawAlpha))
    return e;
  OwnedBitmap bitmap(rawBitmap);
  OwnedMask mask(rawMask);
  OwnedAlpha alpha(rawAlpha);
  if (fill.style != FILLNONE && (mask || alpha)) {
    // The fill lies under the picture, which is drawn through its alpha
    // channel or mask: the result has neither.
    BitmapHandle* under = nullptr;
    if (ErrorCode e = buildFilled(fill, width, height, &under)) return e;
    SafeBlt(nullptr, bitmap.get(), 0, 0, under, 0, 0, width, height, width, height, width, height,
            SAFEBLT_BITMAPONLY | SAFEBLT_NOCLIP, alpha ? nullptr : mask.get(), alpha.get(),
            nullptr);
    bitmap.reset(under);
    mask.reset();
    alpha.reset();
    *key = -1;
  }
  *outBitmap = bitmap.release();
  *outMask = mask.release();
  *outAlpha = alpha.release();
  return ERR_NONE;
}

// Gets the picture with write access. It is refused while any display shows it (ERR_SELECTBGPIC2)
// or when it has no source bitmap (ERR_BGPICTYPE).
ErrorCode GetSelectableBGPic(VmState* L, ObjectId id, BGPic** out) {
  *out = nullptr;
  BGPic* pic = nullptr;
  if (ErrorCode e = GetBGPicObject(L, id, &pic, BGPIC_WRITE)) return e;
  if (shownByDisplay(pic, nullptr)) return ERR_SELECTBGPIC2;
  if (!pic->sourceBitmap) return ERR_BGPICTYPE;
  *out = pic;
  return ERR_NONE;
}

// Draws only into the current bitmap, clipped to the picture. For example, a 100-wide brush at x
// -30 on a 200-wide picture gives sx 30 and w 70, drawn from column 0. A brush wholly outside the
// picture draws nothing and succeeds.
ErrorCode DrawBrushIntoBGPic(VmState* L, ObjectId brushId, BGPic* pic, int32_t x, int32_t y) {
  if (!brushHooks) return ObjectNotFound(brushId, ERR_FINDBRUSH);
  BGPicBrushImages brush{};
  if (ErrorCode e = brushHooks->getBrush(L, brushId, &brush)) return e;
  x = ResolveXPos(x, brush.width, pic->width, 0);
  y = ResolveYPos(y, brush.height, pic->height, 0);
  int32_t sx = std::max(0, -x), sy = std::max(0, -y);
  int32_t w = std::min(brush.width - sx, pic->width - (x + sx));
  int32_t h = std::min(brush.height - sy, pic->height - (y + sy));
  if (w <= 0 || h <= 0) return ERR_NONE;
  SafeBlt(nullptr, brush.bitmap, sx, sy, pic->bitmap, x + sx, y + sy, w, h, brush.width,
          brush.height, pic->width, pic->height, SAFEBLT_BITMAPONLY | SAFEBLT_NOCLIP, brush.mask,
          brush.alpha, nullptr);
  return ERR_NONE;
}

// A textured fill that names a brush is tiled from that brush's current images, including its mask
// and alpha. A fill with no named brush, or any other style, is drawn by buildFilled from the
// stored description. An id with both parts zero counts as no brush.
ErrorCode BuildDisplayFill(VmState* L, const BGPicFill& fill, int32_t width, int32_t height,
                           BitmapHandle** out) {
  bool namedBrush = fill.textureBrush.autoId || fill.textureBrush.number;
  if (fill.style != FILLTEXTURE || !namedBrush) return buildFilled(fill, width, height, out);
  if (!brushHooks) return ObjectNotFound(fill.textureBrush, ERR_FINDBRUSH);
  BGPicBrushImages brush{};
  if (ErrorCode e = brushHooks->getBrush(L, fill.textureBrush, &brush)) return e;
  OwnedBitmap bitmap(AllocBitmap(width, height, 0, nullptr));
  if (!bitmap) return ERR_BITMAP;
  FillBitmapRect(bitmap.get(), 0, 0, width, height, 0);
  tile(bitmap.get(), width, height, brush.bitmap, brush.mask, brush.alpha, fill.textureX,
       fill.textureY);
  *out = bitmap.release();
  return ERR_NONE;
}

const CommandTableEntry* GetBGPicCommands() { return BGPIC_MAKING_COMMANDS; }

void SetBGPicBrushHooks(const BGPicBrushHooks* hooks) { brushHooks = hooks; }

// Unlike CreateBGPic, this always fills the bitmap, deletes no old picture, and hands the record
// out through out.
ErrorCode CreateColorBGPic(VmState*, ObjectId* id, int automatic, int32_t width, int32_t height,
                           ArgbColor colour, BGPic** out) {
  if (width < 1 || height < 1) return ERR_WRONGUSAGE;
  OwnedBitmap bitmap(AllocBitmap(width, height, 0, nullptr));
  if (!bitmap) return ERR_BITMAP;
  FillBitmapRect(bitmap.get(), 0, 0, width, height, colour);
  BGPicFill fill{};
  fill.style = FILLCOLOR;
  fill.colour = colour;
  ErrorCode e = AddBGPicObject(id, automatic, 0, width, height, width, nullptr, bitmap.get(),
                               nullptr, -1, nullptr, nullptr, &fill, out);
  if (!e) bitmap.release();
  return e;
}

// The style defaults to type 2, both colours to 0 and the angle to 0 when their prefixed fields
// are absent. The prefixed centre, balance, border and colour fields are read afterwards.
ErrorCode ReadFillGradient(VmState* L, int table, GradientFill* g) {
  int found = 0;
  int32_t type = 2;
  uint32_t start = 0, end = 0;
  double angle = 0;
  char name[64];
  auto field = [&](const char* key) {
    std::snprintf(name, sizeof name, "%s%s", FILL_GRADIENT_PREFIX, key);
    return name;
  };
  GetTableFieldInt(L, table, field(GRADIENT_STYLE), &type, &found);
  GetTableFieldU32(L, table, field(GRADIENT_STARTCOLOR), &start, &found);
  GetTableFieldU32(L, table, field(GRADIENT_ENDCOLOR), &end, &found);
  GetTableFieldNumber(L, table, field(GRADIENT_ANGLE), &angle, &found);
  InitGradientFill(g, type, start, end, angle);
  return readGradientFields(L, table, FILL_GRADIENT_PREFIX, g);
}

// Both coordinates default to CENTER_COORDINATE. They are read only when the table is the last
// argument; the display argument is not used.
void ReadXYOptions(VmState* L, int index, DisplayRecord*, int32_t* x, int32_t* y) {
  *x = *y = CENTER_COORDINATE;
  if (VmGetTop(L) != index || !isTableAt(L, index)) return;
  int found = 0;
  GetTableFieldInt(L, index, "x", x, &found);
  GetTableFieldInt(L, index, "y", y, &found);
}

// Goes through the display's attribute setting, using {bgpic = id, x, y}. With capture, the old
// screen scaled to the new picture's size and a copy of the new shown image are handed to the
// caller, who then owns both. A picture with a mask or alpha is refused while video recording is
// active.
ErrorCode ShowBGPic(VmState* L, ObjectId id, int32_t x, int32_t y, int capture,
                    BitmapHandle** newImage, BitmapHandle** oldImage) {
  BGPic* pic = nullptr;
  if (ErrorCode e = GetBGPicObject(L, id, &pic, 0)) return e;
  if (VideoRecorderActive() && (pic->mask || pic->alpha)) return ERR_VIDRECTRANS;
  DisplayRecord* d = GetCurrentDisplay();
  if (!d) return ERR_WRONGUSAGE;
  OwnedBitmap old;
  if (capture) {
    // What the screen shows now, at the new picture's size.
    BGPic* shown = d->bgpic;
    // Captures the window bitmap when there is one, otherwise the shown picture's bitmap.
    BitmapHandle* from = d->windowBitmap ? d->windowBitmap : shown->bitmap;
    BitmapHandle *scaled = nullptr, *m = nullptr, *a = nullptr;
    ErrorCode e = TransformBitmap(from, nullptr, nullptr, 0, 0, nullptr, from->width, from->height,
                                  pic->width, pic->height, 0, &scaled, &m, &a);
    if (e || !scaled) return ERR_BITMAP;
    old.reset(scaled);
  }
  // The display's reconfiguration makes the picture its background and
  // adapts the window: {bgpic = id, x, y}, a kept coordinate left out.
  const int top = VmGetTop(L);
  VmNewTable(L);
  VmPushString(L, "bgpic");
  PushObjectId(L, id);
  VmSetTable(L, -3);
  for (auto [name, value] : {std::pair{"x", x}, std::pair{"y", y}}) {
    if (value == KEEPPOSITION) continue;
    // A KEEPPOSITION coordinate is left out of the table, and CENTER_COORDINATE becomes
    // POS_CENTER.
    SetTableFieldInt(L, name, value == CENTER_COORDINATE ? POS_CENTER : value);
  }
  ErrorCode shown = SetDisplayAttributesCore(L, d, VmGetTop(L));
  VmSetTop(L, top);
  if (shown) return shown;
  if (!capture) return ERR_NONE;
  // The screen keeps the old picture until the transition draws.
  BitmapHandle* shownNew = GetShownBGPicImage(L, d, pic);
  BitmapHandle *copy = nullptr, *m = nullptr, *a = nullptr;
  ErrorCode e = ConvertBitmap(shownNew, nullptr, nullptr, 0, 0, shownNew->width, shownNew->height,
                              0, 0, nullptr, nullptr, &copy, &m, &a);
  if (e || !copy) return ERR_BITMAP;
  // The old screen is drawn back onto the window and shown at once, so the new picture first
  // appears through the transition.
  if (d->windowBitmap) {
    BltBitmapToTarget(old.get(), 0, 0, d->windowBitmap, 0, 0, old->width, old->height);
    RefreshDisplay(L, d, REFRESH_FORCE);
  }
  *newImage = copy;
  *oldImage = old.release();
  return ERR_NONE;
}

// For a picture the display does not show, or a display without a window bitmap, this is the
// picture's own bitmap.
BitmapHandle* GetShownBGPicImage(VmState* L, DisplayRecord* d, BGPic* pic) {
  if (d->bgpic != pic || !d->windowBitmap) return pic->bitmap;
  // With layers the window bitmap is their composition, made afresh here;
  // without, it holds the picture as drawn.
  if (d->layers)
    Redraw(L, d, pic, d->windowBitmap, 0, 0, pic->width, pic->height, REDRAW_SCALEDBACKGROUND);
  return d->windowBitmap;
}

// For the picture shown unscaled on the current display, this returns its window bitmap and owned
// stays 0. Otherwise it makes a new bitmap at the source size, composes the rectangle into it, and
// sets owned to 1. With layer scaling active, the source images are used with REDRAW_SOURCESIZE.
ErrorCode GetBGPicBitmapWithLayers(VmState* L, BGPic* pic, int32_t x, int32_t y, int32_t width,
                                   int32_t height, BitmapHandle** out, int* owned) {
  *out = nullptr;
  *owned = 0;
  DisplayRecord* d = GetCurrentDisplay();
  bool scaled = d && d->layerscale && d->scaleWidth > 0 && d->scaleHeight > 0;
  if (d && d->bgpic == pic && !scaled && d->windowBitmap) {
    // The shown picture: its window bitmap is the buffer that drawing and
    // the layer composition go into. Without layers it already holds
    // everything; with layers the rectangle is composed again.
    LayerRect r;
    // Only the part of the rectangle that lies inside the picture is composed again.
    if (d->layers && IntersectRects(LayerRect{x, y, width, height},
                                    LayerRect{0, 0, pic->width, pic->height}, &r))
      Redraw(L, d, pic, d->windowBitmap, r.x, r.y, r.width, r.height, 0);
    *out = d->windowBitmap;
    return ERR_NONE;
  }
  // Copying is limited to the smaller of the source size and the background's size, because the
  // current bitmap may have another size.
  OwnedBitmap bitmap(AllocBitmap(pic->sourceWidth, pic->sourceHeight, 0, nullptr));
  if (!bitmap) return ERR_BITMAP;
  uint32_t flags = scaled ? REDRAW_SOURCESIZE : 0u;
  // Outside the rectangle the copy shows the bare picture.
  BitmapHandle* background = scaled ? pic->sourceBitmap : pic->bitmap;
  if (background)
    BltBitmapToTarget(background, 0, 0, bitmap.get(), 0, 0,
                      std::min(pic->sourceWidth, background->width),
                      std::min(pic->sourceHeight, background->height));
  LayerRect r;
  if (IntersectRects(LayerRect{x, y, width, height},
                     LayerRect{0, 0, pic->sourceWidth, pic->sourceHeight}, &r))
    Redraw(L, d, pic, bitmap.get(), r.x, r.y, r.width, r.height, flags);
  *out = bitmap.release();
  *owned = 1;
  return ERR_NONE;
}

// Returns a new bitmap of the requested size; a width or height below 1 gives ERR_WRONGUSAGE. For
// example, x 50 and width 100 on a 120-wide picture copies columns 50..119 into columns 0..69; the
// other 30 columns get no background.
ErrorCode GetBGPicAreaWithLayers(VmState* L, BGPic* pic, int32_t x, int32_t y, int32_t width,
                                 int32_t height, BitmapHandle** out) {
  *out = nullptr;
  if (width < 1 || height < 1) return ERR_WRONGUSAGE;
  DisplayRecord* d = GetCurrentDisplay();
  const bool scaled = d && d->layerscale && d->scaleWidth > 0 && d->scaleHeight > 0;
  OwnedBitmap area(AllocBitmap(width, height, 0, nullptr));
  if (!area) return ERR_BITMAP;
  // The bitmap holds the picture from x, y: only those pixels are
  // composed, over the bare picture as GetBGPicBitmapWithLayers lays it.
  BitmapHandle* background = scaled ? pic->sourceBitmap : pic->bitmap;
  if (background) {
    LayerRect r;
    if (IntersectRects(LayerRect{x, y, width, height},
                       LayerRect{0, 0, std::min(pic->sourceWidth, background->width),
                                 std::min(pic->sourceHeight, background->height)},
                       &r))
      BltBitmapToTarget(background, r.x, r.y, area.get(), r.x - x, r.y - y, r.width, r.height);
  }
  RedrawAt(L, d, pic, area.get(), x, y, x, y, width, height, scaled ? REDRAW_SOURCESIZE : 0u);
  *out = area.release();
  return ERR_NONE;
}

// A picture without layers leaves the copy untouched. Otherwise the composition is blitted into
// the copy, clipped to the smaller of the two sizes.
ErrorCode DrawBGPicLayersInto(VmState* L, ObjectId id, BitmapHandle* copy) {
  BGPic* pic = nullptr;
  if (ErrorCode e = GetBGPicObject(L, id, &pic, 0)) return e;
  if (!FirstLayer(pic)) return ERR_NONE;
  BitmapHandle* composed = nullptr;
  int owned = 0;
  if (ErrorCode e = GetBGPicBitmapWithLayers(L, pic, 0, 0, pic->sourceWidth, pic->sourceHeight,
                                             &composed, &owned))
    return e;
  OwnedBitmap keep(owned ? composed : nullptr);
  BltBitmapToTarget(composed, 0, 0, copy, 0, 0, std::min(composed->width, copy->width),
                    std::min(composed->height, copy->height));
  return ERR_NONE;
}

// The caller owns the three copies, which are taken from the source triple at the source size.
ErrorCode CopyBGPicImages(VmState* L, ObjectId id, BitmapHandle** bitmap, BitmapHandle** mask,
                          BitmapHandle** alpha, int32_t* width, int32_t* height) {
  BGPic* pic = nullptr;
  if (ErrorCode e = GetBGPicObject(L, id, &pic, 0)) return e;
  TripleCopy copy;
  if (ErrorCode e = copyTriple(pic->sourceBitmap, pic->sourceMask, pic->sourceAlpha,
                               pic->sourceWidth, pic->sourceHeight, &copy))
    return e;
  *bitmap = copy.bitmap;
  *mask = copy.mask;
  *alpha = copy.alpha;
  *width = pic->sourceWidth;
  *height = pic->sourceHeight;
  return ERR_NONE;
}

// Takes the same arguments as CreateTexturedBGPic and makes only the bitmap, which the caller
// owns.
ErrorCode MakeTexturedBitmap(VmState* L, BitmapHandle** out, int32_t* width, int32_t* height) {
  BGPicBrushImages brush{};
  int32_t ox = 0, oy = 0;
  if (ErrorCode e = readTextureArgs(L, &brush, width, height, &ox, &oy)) return e;
  OwnedBitmap bitmap(AllocBitmap(*width, *height, 0, nullptr));
  if (!bitmap) return ERR_BITMAP;
  FillBitmapRect(bitmap.get(), 0, 0, *width, *height, 0);
  tile(bitmap.get(), *width, *height, brush.bitmap, brush.mask, brush.alpha, ox, oy);
  *out = bitmap.release();
  return ERR_NONE;
}

// Takes the same arguments as CreateGradientBGPic and returns only the drawn bitmap.
ErrorCode MakeGradientBitmap(VmState* L, BitmapHandle** out, int32_t* width, int32_t* height) {
  BGPicFill fill{};
  fill.style = FILLGRADIENT;
  if (ErrorCode e = readGradientArgs(L, &fill.gradient, width, height)) return e;
  return buildFilled(fill, *width, *height, out);
}

// With no table at the index, the gradient is left unchanged.
ErrorCode ReadGradientOptions(VmState* L, int index, GradientFill* gradient) {
  if (VmGetTop(L) < index || !isTableAt(L, index)) return ERR_NONE;
  return readGradientFields(L, index, "", gradient);
}

ErrorCode ReadGradientFields(VmState* L, int table, const char* prefix, GradientFill* gradient) {
  return readGradientFields(L, table, prefix, gradient);
}

// The pair count is clamped to 0..GRADIENT_PAIRS_MAX before the colours are copied, so a negative
// count writes no pairs.
void SetFillStyleFields(VmState* L, const char* prefix, const GradientFill* gradient) {
  uint32_t colours[GRADIENT_PAIRS_MAX];
  const int32_t pairs = std::clamp(gradient->pairCount, 0, GRADIENT_PAIRS_MAX);
  for (int32_t i = 0; i < pairs; ++i) colours[i] = gradient->colours[i];
  SetGradientTableFields(
      L, prefix,
      GradientFields{gradient->type, gradient->startColour, gradient->endColour, gradient->angle,
                     gradient->centreX, gradient->centreY, gradient->balance, gradient->border,
                     pairs, colours, gradient->positions});
}
