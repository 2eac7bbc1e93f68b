// Background-picture records and their global list: making, finding,
// freeing (deferred while a display shows the picture) and rescaling.
// Invariant: the three image triples may share bitmaps (current = source
// when unscaled, source = first until scaled); every freeing step frees each
// distinct bitmap exactly once.
#include <cstring>

#include "display/display.h"
#include "display/context_private.h"
#include "display/display_private.h"
#include "display/layer_private.h"

namespace {

// An automatic id that matches nothing reports ERR_FINDARRAY; a numeric one first records its
// number as the error argument, then reports ERR_FINDBGPIC.
ErrorCode notFound(ObjectId id) {
  if (id.autoId) return ERR_FINDARRAY;
  SetErrorArgNumber(id.number);
  return ERR_FINDBGPIC;
}

// Walks the whole display list and answers true as soon as any display has this record as its
// background picture.
bool shownByDisplay(const BGPic* pic) {
  for (DisplayRecord* d = GetDisplayList(); d; d = reinterpret_cast<DisplayRecord*>(d->head.next))
    if (d->bgpic == pic) return true;
  return false;
}

// Clearing the current picture here keeps GetCurrentBGPic from handing out a record that is about
// to be freed.
void unlink(BGPic* pic) {
  ObjectListRemove(&displayContext.bgpicList, &pic->head);
  if (displayContext.currentBGPic == pic) displayContext.currentBGPic = nullptr;
}

// Frees the current triple where it is not the source triple.
void freeCurrentImages(BGPic* pic) {
  // The current triple may share any of its images with the source triple or with the first
  // triple, so each image is freed only when it matches neither of them.
  if (pic->bitmap != pic->sourceBitmap && pic->bitmap != pic->firstBitmap) FreeBitmap(pic->bitmap);
  if (pic->mask != pic->sourceMask && pic->mask != pic->firstMask) FreeBitMask(pic->mask);
  if (pic->alpha != pic->sourceAlpha && pic->alpha != pic->firstAlpha) FreeAlphaChannel(pic->alpha);
}

}  // namespace

BGPic* GetBGPicList() { return reinterpret_cast<BGPic*>(displayContext.bgpicList.first); }
BGPic* GetCurrentBGPic() { return displayContext.currentBGPic; }
void SetCurrentBGPic(BGPic* pic) { displayContext.currentBGPic = pic; }

// With clear set, the record is zeroed and its layer list is started. With clear at 0, the layers
// and every other field are kept and only the identity, selection and images are replaced, which
// is how RealizeBGPicImages fills in a record made without images. All three triples and sizes
// point at the same images, which is why every freeing path compares pointers before it frees.
void InitBGPicRecord(BGPic* pic, int32_t selectionKind, void* selectionRecord,
                     int32_t selectionFrame, ObjectId id, BitmapHandle* bitmap, BitmapHandle* mask,
                     BitmapHandle* alpha, int32_t width, int32_t height, int clear) {
  if (clear) {
    std::memset(static_cast<void*>(pic), 0, sizeof *pic);
    NewList(&pic->layers);
  }
  pic->head.type = OBJECT_BGPIC;
  pic->head.number = id.number;
  pic->head.autoId = id.autoId;
  pic->selectionKind = selectionKind;
  pic->selectionRecord = selectionRecord;
  pic->selectionFrame = selectionFrame;
  pic->bitmap = pic->sourceBitmap = pic->firstBitmap = bitmap;
  pic->mask = pic->sourceMask = pic->firstMask = mask;
  pic->alpha = pic->sourceAlpha = pic->firstAlpha = alpha;
  pic->width = pic->sourceWidth = pic->firstWidth = width;
  pic->height = pic->sourceHeight = pic->firstHeight = height;
}

// The record takes over the bitmap, mask, alpha, palette, picture handle and the fill (texture
// pointer included) only when it returns ERR_NONE. If adding to the list fails, only the record is
// freed, so the caller still owns everything it passed in.
ErrorCode AddBGPicObject(ObjectId* id, int automatic, int32_t rerender, int32_t width,
                         int32_t height, int32_t widthAsMade, void* pictureHandle,
                         BitmapHandle* bitmap, uint32_t* palette, int64_t transparentColour,
                         BitmapHandle* mask, BitmapHandle* alpha, const BGPicFill* fill,
                         BGPic** out) {
  auto* pic = static_cast<BGPic*>(AllocMemory(sizeof(BGPic), 1));
  if (!pic) return ERR_MEM;
  // An automatic id is the record's own address, so it is unique for as long as the record lives.
  if (automatic) *id = ObjectId{pic, 0};
  InitBGPicRecord(pic, 0, nullptr, 0, *id, bitmap, mask, alpha, width, height, 1);
  pic->rerender = rerender;
  pic->widthAsMade = widthAsMade;
  pic->pictureHandle = pictureHandle;
  pic->palette = palette;
  pic->transparentColour = transparentColour;
  if (fill) pic->fill = *fill;
  // A nonzero result means the list could not take the record.
  if (ObjectListAdd(&displayContext.bgpicList, &pic->head)) {
    FreeMemory(pic);
    return ERR_MEM;
  }
  if (out) *out = pic;
  return ERR_NONE;
}

// Returns the first record in the list that matches the id and is usable. With BGPIC_WRITE, a
// locked picture is refused. Unless BGPIC_NOLAYERCOPY is also given, CopyObjectForLayers runs
// before the caller gets write access, and its failure is returned.
ErrorCode GetBGPicObject(VmState* L, ObjectId id, BGPic** out, uint32_t access) {
  *out = nullptr;
  for (ObjectHead* h = ObjectListFind(&displayContext.bgpicList, id); h;
       h = ObjectListFindNext(&displayContext.bgpicList, h)) {
    auto* pic = reinterpret_cast<BGPic*>(h);
    // A free-pending picture is hidden from ordinary lookups; only callers passing
    // BGPIC_FREEPENDING, such as FreeBGPicRecord, can still reach it.
    if (pic->freePending && !(access & BGPIC_FREEPENDING)) continue;
    if (access & BGPIC_WRITE) {
      if (pic->locked) return ERR_LOCKEDOBJ;
      if (!(access & BGPIC_NOLAYERCOPY)) {
        void* copy = nullptr;
        ErrorCode error = CopyObjectForLayers(L, OBJECT_BGPIC, id, nullptr, pic, &copy);
        if (error != ERR_NONE) return error;
      }
    }
    *out = pic;
    return ERR_NONE;
  }
  return notFound(id);
}

// Sprites, layers and (with withButtons) buttons go before the images. The images are freed in a
// fixed order: the current triple where it is unshared, then the source triple where it differs
// from the first, then the first triple. This frees each distinct image exactly once.
void FreeBGPicContents(VmState* L, BGPic* pic, int withButtons) {
  FreeSpriteInstances(pic);
  FreeAllLayers(L, pic, withButtons, 1);
  if (withButtons) FreeBGPicButtons(L, pic);
  freeCurrentImages(pic);
  // The first triple is freed unconditionally just below, so a source image is freed here only
  // when it is a separate image.
  if (pic->sourceBitmap != pic->firstBitmap) FreeBitmap(pic->sourceBitmap);
  if (pic->sourceMask != pic->firstMask) FreeBitMask(pic->sourceMask);
  if (pic->sourceAlpha != pic->firstAlpha) FreeAlphaChannel(pic->sourceAlpha);
  FreeBitmap(pic->firstBitmap);
  FreeBitMask(pic->firstMask);
  FreeAlphaChannel(pic->firstAlpha);
  pic->bitmap = pic->sourceBitmap = pic->firstBitmap = nullptr;
  pic->mask = pic->sourceMask = pic->firstMask = nullptr;
  pic->alpha = pic->sourceAlpha = pic->firstAlpha = nullptr;
  FreeMemory(pic->palette);
  pic->palette = nullptr;
  FreeBitmap(pic->fill.bitmap);
  pic->fill.bitmap = nullptr;
  ReleasePictureHandle(static_cast<PictureHandle*>(pic->pictureHandle));
  pic->pictureHandle = nullptr;
}

// Builds images for every picture that holds a picture handle but has no bitmap yet, meaning it
// was made while preloading. The first failure is returned, and later pictures in the list stay
// unbuilt until a later call.
ErrorCode RealizeBGPicImages(VmState* L) {
  for (BGPic* pic = GetBGPicList(); pic; pic = reinterpret_cast<BGPic*>(pic->head.next)) {
    // Pictures that already have a bitmap are skipped; a vector picture keeps its handle beside a
    // bitmap built at load time.
    if (!pic->pictureHandle || pic->bitmap) continue;
    if (pic->deferredLoad) {
      // A picture loaded while preloading: its images are built from the
      // loaded picture, which is then released.
      auto* handle = static_cast<PictureHandle*>(pic->pictureHandle);
      BitmapHandle *bitmap = nullptr, *mask = nullptr, *alpha = nullptr;
      // The key goes in by address because building over a fill flattens the picture and resets
      // the key to -1; that result is stored back below.
      int64_t key = pic->transparentColour;
      if (ErrorCode e = BuildLoadedBGPicImages(handle, &key, pic->loadAlpha, pic->fill, &bitmap,
                                               &mask, &alpha))
        return e;
      // With clear at 0, the layers, fill and other settings of the record survive; only the three
      // triples and sizes are set to the new images.
      InitBGPicRecord(pic, pic->selectionKind, pic->selectionRecord, pic->selectionFrame,
                      ObjectId{pic->head.autoId, pic->head.number}, bitmap, mask, alpha,
                      pic->firstWidth, pic->firstHeight, 0);
      pic->transparentColour = key;
      pic->deferredLoad = 0;
      pic->pictureHandle = nullptr;
      ReleasePictureHandle(handle);
      continue;
    }
    // A picture made while preloading: its images are built from its
    // description at the size it was made; an unfilled one starts black.
    BitmapHandle* raw = nullptr;
    // The picture's description is drawn at its first size. With FILLNONE, the picture is a black
    // bitmap of that size.
    if (pic->fill.style != FILLNONE) {
      if (ErrorCode e = BuildDisplayFill(L, pic->fill, pic->firstWidth, pic->firstHeight, &raw))
        return e;
    } else {
      raw = AllocBitmap(pic->firstWidth, pic->firstHeight, 0, nullptr);
      if (!raw) return ERR_BITMAP;
      FillBitmapRect(raw, 0, 0, pic->firstWidth, pic->firstHeight, 0);
    }
    pic->bitmap = pic->sourceBitmap = pic->firstBitmap = raw;
    pic->width = pic->sourceWidth = pic->firstWidth;
    pic->height = pic->sourceHeight = pic->firstHeight;
    ReleasePictureHandle(static_cast<PictureHandle*>(pic->pictureHandle));
    pic->pictureHandle = nullptr;
  }
  return ERR_NONE;
}

// Returns the source triple's mask or alpha channel, creating a full-size one when the source has
// none. A new alpha channel is filled with 255 over the whole source area. Any other kind than
// OUTPUT_MASK is taken as alpha.
ErrorCode PrepareBGPicChannel(VmState* L, ObjectId id, int32_t kind, BitmapHandle** channel) {
  *channel = nullptr;
  BGPic* pic = nullptr;
  if (ErrorCode e = GetBGPicObject(L, id, &pic, 0)) return e;
  const bool wantMask = kind == OUTPUT_MASK;
  BitmapHandle* made = wantMask ? pic->sourceMask : pic->sourceAlpha;
  if (!made) {
    const int32_t w = pic->sourceWidth, h = pic->sourceHeight;
    if (wantMask) {
      made = AllocBitMask(pic->sourceBitmap, w, h, 0, nullptr, 0);
      if (!made) return ERR_ALLOCMASK;
      MaskRectOp(made, 0, 0, w, h, 0);
    } else {
      made = AllocAlphaChannel(w, h, 0, nullptr, 0);
      if (!made) return ERR_ALLOCALPHA;
      FillAlphaRect(made, 0, 0, w, h, 255);
    }
    // A picture has a mask or an alpha channel, never both. Every triple
    // that shares the source images takes the new channel; a current
    // triple at another size is made again from the source images when
    // the selection ends.
    BitmapHandle* other = wantMask ? pic->sourceAlpha : pic->sourceMask;
    const BitmapHandle* source = pic->sourceBitmap;
    // Only a triple whose bitmap is the source bitmap takes the new channel. For an unscaled
    // picture all three triples share the source bitmap, so all three take it; after a scale, the
    // first triple keeps its own channels.
    auto give = [&](BitmapHandle* bitmap, BitmapHandle** mask, BitmapHandle** alpha) {
      if (bitmap != source) return;
      *(wantMask ? mask : alpha) = made;
      *(wantMask ? alpha : mask) = nullptr;
    };
    give(pic->bitmap, &pic->mask, &pic->alpha);
    give(pic->sourceBitmap, &pic->sourceMask, &pic->sourceAlpha);
    give(pic->firstBitmap, &pic->firstMask, &pic->firstAlpha);
    // Freed unless a triple at another size still holds it.
    const bool held = wantMask ? (other == pic->alpha || other == pic->firstAlpha)
                               : (other == pic->mask || other == pic->firstMask);
    if (other && !held) {
      if (wantMask)
        FreeAlphaChannel(other);
      else
        FreeBitMask(other);
    }
  }
  *channel = made;
  return ERR_NONE;
}

// A null record does nothing. The record is unlinked before its contents go, and its object data
// is freed only when a VM state is given.
void FreeBGPicByRecord(VmState* L, BGPic* pic) {
  if (!pic) return;
  unlink(pic);
  FreeBGPicContents(L, pic, 1);
  if (L) FreeObjectDataList(L, &pic->head.data);
  FreeMemory(pic);
}

// Finds a picture even when it is free-pending, and frees it at once without checking whether a
// display still shows it.
ErrorCode FreeBGPicRecord(VmState* L, ObjectId id) {
  BGPic* pic = nullptr;
  ErrorCode error = GetBGPicObject(L, id, &pic, BGPIC_FREEPENDING);
  if (error != ERR_NONE) return error;
  FreeBGPicByRecord(L, pic);
  return ERR_NONE;
}

// With strict at 0, a missing picture is not an error, so destinationId can use a fresh number. A
// locked picture is an error either way. A picture still shown by a display, or used in a layer,
// is only marked free-pending and is freed later.
ErrorCode DeleteBGPic(VmState* L, ObjectId id, int strict) {
  BGPic* pic = nullptr;
  ErrorCode error = GetBGPicObject(L, id, &pic, BGPIC_WRITE);
  if (error != ERR_NONE) return strict || error == ERR_LOCKEDOBJ ? error : ERR_NONE;
  // Drawing goes into the picture: it stays until the selection ends.
  if (IsBGPicOutputSelection(pic)) return ERR_MODIFYABGPIC;
  if (shownByDisplay(pic) || FindLayerOfObject(OBJECT_BGPIC, id, nullptr, nullptr, nullptr)) {
    MarkBGPicFreePending(pic);
    return ERR_NONE;
  }
  FreeBGPicByRecord(L, pic);
  return ERR_NONE;
}

// Giving the record an automatic id made from its own address releases its number right away. A
// new picture can then take that number while the old record waits to be freed.
void MarkBGPicFreePending(BGPic* pic) {
  ObjectListSetId(&displayContext.bgpicList, &pic->head, ObjectId{pic, 0});
  pic->freePending = 1;
}

// The next record is read before the current one may be freed, so the walk never follows a freed
// link.
void FreePendingBGPics(VmState* L) {
  for (BGPic* pic = GetBGPicList(); pic;) {
    BGPic* next = reinterpret_cast<BGPic*>(pic->head.next);
    if (pic->freePending && !shownByDisplay(pic)) FreeBGPicByRecord(L, pic);
    pic = next;
  }
}

// Frees every record regardless of the free-pending flag or whether a display shows it, then
// clears the current picture.
void FreeAllBGPics(VmState* L) {
  while (BGPic* pic = GetBGPicList()) FreeBGPicByRecord(L, pic);
  displayContext.currentBGPic = nullptr;
}

void GetBGPicDisplaySize(const BGPic* pic, int32_t* width, int32_t* height) {
  *width = pic->width;
  *height = pic->height;
}

// Makes the current triple and size the new source. Nothing happens when they already are the
// source.
void AdoptShownBGPicImages(BGPic* pic) {
  if (pic->bitmap == pic->sourceBitmap && pic->mask == pic->sourceMask &&
      pic->alpha == pic->sourceAlpha && pic->width == pic->sourceWidth &&
      pic->height == pic->sourceHeight)
    return;
  // The old source images go unless they are shown still or are the
  // images as loaded (the picture frees those).
  if (pic->sourceBitmap != pic->bitmap && pic->sourceBitmap != pic->firstBitmap)
    FreeBitmap(pic->sourceBitmap);
  // The same rule applies to each channel: a channel that is still shown, or that belongs to the
  // first triple, is kept.
  if (pic->sourceMask != pic->mask && pic->sourceMask != pic->firstMask)
    FreeBitMask(pic->sourceMask);
  if (pic->sourceAlpha != pic->alpha && pic->sourceAlpha != pic->firstAlpha)
    FreeAlphaChannel(pic->sourceAlpha);
  pic->sourceBitmap = pic->bitmap;
  pic->sourceMask = pic->mask;
  pic->sourceAlpha = pic->alpha;
  pic->sourceWidth = pic->width;
  pic->sourceHeight = pic->height;
}

// Used to rebuild a scaled current image with another smoothing. The current size is remembered,
// the current images are dropped back to the source, and the picture is scaled again to that size.
// For example, with a 320x200 source shown at 640x400, RescaleBGPic goes from 320x200 back to
// 640x400.
ErrorCode RebuildScaledBGPicImages(BGPic* pic, int32_t smooth) {
  if (pic->bitmap == pic->sourceBitmap) return ERR_NONE;
  const int32_t width = pic->width, height = pic->height;
  freeCurrentImages(pic);
  pic->bitmap = pic->sourceBitmap;
  pic->mask = pic->sourceMask;
  pic->alpha = pic->sourceAlpha;
  pic->width = pic->sourceWidth;
  pic->height = pic->sourceHeight;
  return RescaleBGPic(pic, width, height, smooth);
}

// A width or height below 1 gives ERR_BITMAP. Asking for the current size does nothing. Asking for
// the source size reuses the source images without copying them. Any other size makes new images,
// and on failure the current images stay as they were.
ErrorCode RescaleBGPic(BGPic* pic, int32_t width, int32_t height, int32_t smooth) {
  if (width < 1 || height < 1) return ERR_BITMAP;
  if (width == pic->width && height == pic->height) return ERR_NONE;
  BitmapHandle *bitmap = pic->sourceBitmap, *mask = pic->sourceMask, *alpha = pic->sourceAlpha;
  if (width != pic->sourceWidth || height != pic->sourceHeight) {
    bitmap = mask = alpha = nullptr;
    // Sharp: each pixel covers the display pixels the display's rule gives
    // it, as every image the display shows at that size does.
    const double fx = static_cast<double>(width) / pic->sourceWidth;
    const double fy = static_cast<double>(height) / pic->sourceHeight;
    ErrorCode error =
        smooth ? TransformBitmap(pic->sourceBitmap, pic->sourceMask, pic->sourceAlpha, 0, 0,
                                 nullptr, pic->sourceWidth, pic->sourceHeight, width, height,
                                 smooth, &bitmap, &mask, &alpha)
               : SampleImageAtDisplayScale(pic->sourceBitmap, pic->sourceMask, pic->sourceAlpha, 0,
                                           0, pic->sourceWidth, pic->sourceHeight, 0, 0, fx, fy, 0,
                                           0, width, height, nullptr, &bitmap, &mask, &alpha);
    // A memory failure during scaling is reported as ERR_BITMAP, matching the other image-making
    // paths.
    if (error != ERR_NONE) return error == ERR_MEM ? ERR_BITMAP : error;
  }
  // The old current images are freed only after the new ones exist, so a failed scale keeps the
  // picture showable.
  freeCurrentImages(pic);
  pic->bitmap = bitmap;
  pic->mask = mask;
  pic->alpha = alpha;
  pic->width = width;
  pic->height = height;
  return ERR_NONE;
}
