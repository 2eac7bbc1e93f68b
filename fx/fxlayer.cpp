// Drawing in layer mode: the transition draws into an image state of its
// own that stands in for the layer's displayed one while frames run (its
// mask or alpha channel holds what is revealed so far), and shows changed
// rectangles by composing the layer stack there. Also the helpers that
// fill, grab and refresh for every mode.
//
// Invariant: the image state's mask (or alpha channel) is set exactly on
// the revealed pixels that the new picture itself shows; revealMask and
// revealAlpha, when present, hold the revealed area without the picture's
// own transparency.
#include <algorithm>
#include <cmath>

#include "fx/fx_private.h"

namespace {

// A rectangle clipped to a plane of width x height; false when empty.
bool clipToPlane(int32_t* x, int32_t* y, int32_t* width, int32_t* height, int32_t planeWidth,
                 int32_t planeHeight) {
  // The left and top edges move right or down to zero and the size shrinks by the same amount. For
  // example, x = -3 and width = 10 on a plane 5 wide become x = 0 and width 7, and the next step
  // cuts that to 5.
  if (*x < 0) {
    *width += *x;
    *x = 0;
  }
  if (*y < 0) {
    *height += *y;
    *y = 0;
  }
  *width = std::min(*width, planeWidth - *x);
  *height = std::min(*height, planeHeight - *y);
  // A rectangle that lies wholly left of or above the plane ends with a size of zero or less here,
  // so the caller skips it.
  return *width > 0 && *height > 0;
}

// A null mask is skipped. Otherwise the visible flag only chooses which of the two MaskRectOp
// operations runs on the rectangle.
void setMaskRect(BitmapHandle* mask, int32_t x, int32_t y, int32_t width, int32_t height,
                 bool visible) {
  if (mask) MaskRectOp(mask, x, y, width, height, visible ? 0 : 1);
}

// Runs rows(s, d) with source locked for reading and dest for writing;
// nothing happens when either cannot be locked.
template <typename Rows>
void withLockedPair(BitmapHandle* source, BitmapHandle* dest, Rows rows) {
  // The dest is locked only after the source succeeds, and a failed dest lock unlocks the source
  // again. Each lock is released in reverse order after rows runs.
  BitmapLock s, d;
  if (!LockBitmap(source, 1, &s)) return;
  if (!LockBitmap(dest, 0, &d)) {
    UnlockBitmap(&s);
    return;
  }
  rows(s, d);
  UnlockBitmap(&d);
  UnlockBitmap(&s);
}

// Copies mask bits (source at sx, sy) into dest at dx, dy; the caller has
// clipped the rectangle to both.
void copyMaskBits(BitmapHandle* source, int32_t sx, int32_t sy, BitmapHandle* dest, int32_t dx,
                  int32_t dy, int32_t width, int32_t height) {
  withLockedPair(source, dest, [&](const BitmapLock& s, const BitmapLock& d) {
    for (int32_t j = 0; j < height; j++) {
      // Rows are addressed by rowLength, not by width, so padded bitmaps work. The cast to
      // ptrdiff_t keeps row times stride from overflowing 32 bits.
      const uint8_t* srow = s.address + static_cast<ptrdiff_t>(sy + j) * s.rowLength;
      uint8_t* drow = d.address + static_cast<ptrdiff_t>(dy + j) * d.rowLength;
      for (int32_t i = 0; i < width; i++) {
        int32_t a = sx + i, b = dx + i;
        // Bits are packed eight pixels a byte, highest bit first. Pixel 10, for example, is byte 1
        // with shift 5, and its bit in dest is 0x80 >> 2 = 0x20.
        bool on = (srow[a >> 3] >> (7 - (a & 7))) & 1;
        if (on)
          drow[b >> 3] = static_cast<uint8_t>(drow[b >> 3] | (0x80 >> (b & 7)));
        else
          drow[b >> 3] = static_cast<uint8_t>(drow[b >> 3] & ~(0x80 >> (b & 7)));
      }
    }
  });
}

void copyAlphaBytes(BitmapHandle* source, int32_t sx, int32_t sy, BitmapHandle* dest, int32_t dx,
                    int32_t dy, int32_t width, int32_t height) {
  withLockedPair(source, dest, [&](const BitmapLock& s, const BitmapLock& d) {
    // Alpha channels are one byte a pixel, so each row is copied as one run of width bytes.
    for (int32_t j = 0; j < height; j++)
      std::copy_n(s.address + static_cast<ptrdiff_t>(sy + j) * s.rowLength + sx, width,
                  d.address + static_cast<ptrdiff_t>(dy + j) * d.rowLength + dx);
  });
}

// Clears the bits of dest (width x height from 0, 0) that are clear in
// source.
void andMaskBits(BitmapHandle* source, BitmapHandle* dest, int32_t width, int32_t height) {
  withLockedPair(source, dest, [&](const BitmapLock& s, const BitmapLock& d) {
    for (int32_t j = 0; j < height; j++) {
      const uint8_t* srow = s.address + static_cast<ptrdiff_t>(j) * s.rowLength;
      uint8_t* drow = d.address + static_cast<ptrdiff_t>(j) * d.rowLength;
      // Only clear source bits act. Bits set in both stay set, and dest bits that are already
      // clear stay clear, so the result is the AND of both masks.
      for (int32_t i = 0; i < width; i++)
        if (!((srow[i >> 3] >> (7 - (i & 7))) & 1))
          drow[i >> 3] = static_cast<uint8_t>(drow[i >> 3] & ~(0x80 >> (i & 7)));
    }
  });
}

// Lowers each level of dest (width x height from 0, 0) to source's.
void minAlphaBytes(BitmapHandle* source, BitmapHandle* dest, int32_t width, int32_t height) {
  withLockedPair(source, dest, [&](const BitmapLock& s, const BitmapLock& d) {
    for (int32_t j = 0; j < height; j++) {
      const uint8_t* srow = s.address + static_cast<ptrdiff_t>(j) * s.rowLength;
      uint8_t* drow = d.address + static_cast<ptrdiff_t>(j) * d.rowLength;
      // Taking the minimum per byte does for alpha what andMaskBits does for masks.
      for (int32_t i = 0; i < width; i++) drow[i] = std::min(drow[i], srow[i]);
    }
  });
}

// A plain or masked copy between two bitmaps (rectangle already clipped).
void copyPixels(BitmapHandle* source, int32_t sx, int32_t sy, BitmapHandle* dest, int32_t dx,
                int32_t dy, int32_t width, int32_t height, int32_t sourceWidth,
                int32_t sourceHeight, int32_t destWidth, int32_t destHeight, BitmapHandle* mask,
                BitmapHandle* alpha) {
  // A null mask and alpha make this an opaque rectangle copy. With one of them, only the pixels
  // that the picture shows are drawn.
  SafeBlt(nullptr, source, sx, sy, dest, dx, dy, width, height, sourceWidth, sourceHeight,
          destWidth, destHeight, SAFEBLT_NOCLIPRECORD | SAFEBLT_BITMAPONLY | SAFEBLT_NOSPRITES,
          mask, alpha, nullptr);
}

}  // namespace

void BlitFXRectMasked(BitmapHandle* source, int32_t srcX, int32_t srcY, BitmapHandle* destBitmap,
                      BitmapHandle* destMask, BitmapHandle* destAlpha, int32_t dstX, int32_t dstY,
                      int32_t width, int32_t height, int32_t srcWidth, int32_t srcHeight,
                      int32_t dstWidth, int32_t dstHeight, BitmapHandle* srcMask,
                      BitmapHandle* srcAlpha, FXState* state, uint32_t flags) {
  // A negative source corner is refused outright. Only the destination corner is cut back to zero
  // by axis.
  if (srcX < 0 || srcY < 0) return;
  // Clip against both sizes, moving both corners together, in 64 bits.
  auto axis = [](int32_t* src, int32_t* dst, int32_t* size, int32_t srcSize, int32_t dstSize) {
    // The cut moves the source start by as much as the destination start moves. For example, dst =
    // -4, src = 2, size 10, source 20 wide and dest 8 wide give from 6, at 0 and n = min(6, 14, 8)
    // = 6.
    const int64_t cut = std::max<int64_t>(0, -int64_t{*dst});
    const int64_t from = *src + cut, at = *dst + cut;
    const int64_t n = std::min({*size - cut, srcSize - from, dstSize - at});
    if (n <= 0) return false;
    *src = static_cast<int32_t>(from);
    *dst = static_cast<int32_t>(at);
    *size = static_cast<int32_t>(n);
    return true;
  };
  if (!axis(&srcX, &dstX, &width, srcWidth, dstWidth) ||
      !axis(&srcY, &dstY, &height, srcHeight, dstHeight))
    return;
  // FXMASK_NOREVEAL changes only the image state's own mask or alpha. revealMask and revealAlpha
  // keep their old contents.
  bool keepReveal = (flags & FXMASK_NOREVEAL) != 0;
  BitmapHandle* revealMask = state ? state->revealMask : nullptr;
  BitmapHandle* revealAlpha = state ? state->revealAlpha : nullptr;
  // The clearing branch resets the rectangle: it is hidden when FXMASK_FILL is off, and shows the
  // whole picture when it is on.
  if (flags & FXMASK_CLEAR) {
    bool fill = (flags & FXMASK_FILL) != 0;
    // Filling shows the picture as it is: its own mask or alpha channel
    // where it has one, so that its transparent pixels stay transparent.
    if (destAlpha) {
      // An alpha plane takes precedence over a mask plane here. In the reveal branch below it is
      // the other way round.
      if (fill && srcAlpha)
        copyAlphaBytes(srcAlpha, srcX, srcY, destAlpha, dstX, dstY, width, height);
      else if (fill && srcMask)
        MaskToAlphaRect(srcMask, srcX, srcY, destAlpha, dstX, dstY, width, height, 255);
      else
        FillAlphaRect(destAlpha, dstX, dstY, width, height, fill ? 255 : 0);
    } else if (destMask) {
      if (fill && srcMask)
        copyMaskBits(srcMask, srcX, srcY, destMask, dstX, dstY, width, height);
      else
        setMaskRect(destMask, dstX, dstY, width, height, fill);
    }
    if (!keepReveal) {
      // The reveal planes record area alone, so they are filled whole or cleared whole, without
      // the picture's transparency.
      if (revealAlpha) FillAlphaRect(revealAlpha, dstX, dstY, width, height, fill ? 255 : 0);
      if (revealMask) setMaskRect(revealMask, dstX, dstY, width, height, fill);
    }
    // When the rectangle is cleared without filling, the bitmap pixels are left as they were,
    // because the mask or alpha now hides them.
    if (fill && destBitmap)
      copyPixels(source, srcX, srcY, destBitmap, dstX, dstY, width, height, srcWidth, srcHeight,
                 dstWidth, dstHeight, nullptr, nullptr);
  } else {
    // The rectangle is revealed. The destination plane takes the picture's own transparency where
    // the picture has one, and is fully opaque where it has none.
    if (destMask) {
      if (srcMask)
        copyMaskBits(srcMask, srcX, srcY, destMask, dstX, dstY, width, height);
      else if (srcAlpha)
        AlphaToMaskRect(srcAlpha, srcX, srcY, destMask, dstX, dstY, width, height, 0);
      else
        setMaskRect(destMask, dstX, dstY, width, height, true);
    } else if (destAlpha) {
      if (srcAlpha)
        copyAlphaBytes(srcAlpha, srcX, srcY, destAlpha, dstX, dstY, width, height);
      else if (srcMask)
        MaskToAlphaRect(srcMask, srcX, srcY, destAlpha, dstX, dstY, width, height, 255);
      else
        FillAlphaRect(destAlpha, dstX, dstY, width, height, 255);
    }
    if (!keepReveal) {
      if (revealAlpha) FillAlphaRect(revealAlpha, dstX, dstY, width, height, 255);
      if (revealMask) setMaskRect(revealMask, dstX, dstY, width, height, true);
    }
    if (destBitmap) {
      // FXMASK_THROUGH draws only the pixels the picture shows. A source mask takes precedence
      // over the source alpha, and without the flag the rectangle is copied opaque.
      bool through = (flags & FXMASK_THROUGH) != 0;
      copyPixels(source, srcX, srcY, destBitmap, dstX, dstY, width, height, srcWidth, srcHeight,
                 dstWidth, dstHeight, through ? srcMask : nullptr,
                 through && !srcMask ? srcAlpha : nullptr);
    }
  }
  // The changed rectangle is shown at the layer's displayed position plus its offset. The sum is
  // taken in 64 bits, so that a far-off layer cannot overflow.
  if (!(flags & FXMASK_NOSHOW) && state && state->layer) {
    LayerImageState* s = state->layer->display;
    BlitFXRect(state, destBitmap, dstX, dstY, int64_t{s->x} + dstX, int64_t{s->y} + dstY, width,
               height, dstWidth, dstHeight, destMask, destAlpha, 0);
  }
}

void BlitFXRect(FXState* state, BitmapHandle* source, int32_t srcX, int32_t srcY, int64_t atX,
                int64_t atY, int32_t width, int32_t height, int32_t srcWidth, int32_t srcHeight,
                BitmapHandle* mask, BitmapHandle* alpha, uint32_t flags) {
  qmLayer* layer = state->layer;
  DisplayRecord* display = GetCurrentDisplay();
  if (!layer || !display || !display->bgpic || !display->windowBitmap) return;
  const bool filters = layer->filters != nullptr;
  // Shadow, border and filters draw outside the picture, so a decorated layer is always refreshed
  // over its whole bounds from 0, 0. The rectangle passed in is ignored.
  if (state->decorated) {
    int32_t bx = 0, by = 0;
    GetFXLayerBounds(state->vm, layer, &bx, &by, &width, &height);
    atX = bx;
    atY = by;
    srcX = srcY = 0;
    if (!state->noBorderFade) {
      if (IsLevelFX(state->effect)) {
        layer->shadowFade = layer->borderFade = state->level + 1;
      } else {
        // The fade follows the share of frames done. Frame 3 of 12, for example, gives
        // lround(63.75) = 64, stored as 65, or as 192 when reversed. No frame count counts as
        // fully faded in.
        int32_t fade = state->frameCount > 0
                           ? static_cast<int32_t>(std::lround(static_cast<double>(state->frame) /
                                                              state->frameCount * 255.0))
                           : 255;
        // The clamp keeps the value at most 255 when frame runs past frameCount.
        fade = std::clamp(fade, 0, 255);
        layer->borderFade = (state->reverse ? 255 - fade : fade) + 1;
      }
    }
    // The fade values may have just changed, so the layer's caches are freed whenever filters are
    // on.
    if (filters) FreeFXLayerCaches(layer);
  }
  // Clip against the output, in 64 bits: the place may lie far beyond it.
  int32_t outWidth = display->bgpic->width, outHeight = display->bgpic->height;
  if (!ClipFXAxis(&srcX, &atX, &width, outWidth) || !ClipFXAxis(&srcY, &atY, &height, outHeight))
    return;
  const int32_t dstX = static_cast<int32_t>(atX), dstY = static_cast<int32_t>(atY);
  LayerImageState* s = layer->display;
  // Anything beyond an opaque copy onto an uncovered layer needs the whole stack composed in the
  // window bitmap. Decorated layers always compose.
  bool compose = (flags & FXRECT_COMPOSE) || (LayerClip(s) && LayerClip(s)->mask) || mask ||
                 alpha || layer->transparency || layer->shadow.on || layer->border.on || filters ||
                 !IsFXLayerUncovered(layer) || state->decorated;
  if (compose) {
    RedrawFXLayers(state->vm, display->windowBitmap, dstX, dstY, width, height, nullptr);
    // Under whole refresh the window bitmap is shown elsewhere, so here only FXRECT_FORCE
    // refreshes it.
    if (!state->wholeRefresh || (flags & FXRECT_FORCE))
      RefreshDisplayRect(display->windowBitmap, dstX, dstY, display, dstX, dstY, width, height,
                         REFRESH_SCALE);
    return;
  }
  // The direct path draws from source, so it has nothing to do when source is null. The compose
  // path never reads source.
  if (!source) return;
  // Whole refresh writes into the window bitmap only. Otherwise the rectangle goes straight from
  // source to the display.
  if (state->wholeRefresh)
    BlitFXClipped(source, srcX, srcY, display->windowBitmap, dstX, dstY, width, height, srcWidth,
                  srcHeight, outWidth, outHeight);
  else
    RefreshDisplayRect(source, srcX, srcY, display, dstX, dstY, width, height, 0);
}

void FillFXRect(FXState* state, int32_t x, int32_t y, int32_t width, int32_t height,
                ArgbColor colour, uint32_t flags) {
  DisplayRecord* display = GetCurrentDisplay();
  // In layer mode the colour goes into the transition's own image state, in the layer's local
  // coordinates.
  if (state->layerMode && state->layer) {
    LayerImageState* s = state->layer->display;
    BitmapHandle* bitmap = s->own.bitmap;
    if (!bitmap) return;
    int32_t w = static_cast<int32_t>(GetBitmapAttr(bitmap, 0));
    int32_t h = static_cast<int32_t>(GetBitmapAttr(bitmap, 14));
    if (!clipToPlane(&x, &y, &width, &height, w, h)) return;
    FillBitmapRect(bitmap, x, y, width, height, colour);
    // The filled area is marked fully shown in whichever plane exists, so that composing it shows
    // the colour.
    if (s->own.mask) setMaskRect(s->own.mask, x, y, width, height, true);
    if (s->own.alpha) FillAlphaRect(s->own.alpha, x, y, width, height, 255);
    if (!(flags & FXMASK_NOSHOW))
      BlitFXRect(state, bitmap, x, y, int64_t{s->x} + x, int64_t{s->y} + y, width, height, w, h,
                 nullptr, nullptr, FXRECT_COMPOSE);
    return;
  }
  BitmapHandle* target = state->dest;
  bool refresh = false;
  if (!target && display) {
    // Both branches draw into the window bitmap. Only the second also refreshes the display
    // afterwards, and only when the state is not silent.
    if ((state->wholeRefresh && !state->recorderRefresh) || state->bufferedRefresh) {
      target = display->windowBitmap;
    } else {
      target = display->windowBitmap;
      refresh = true;
    }
  }
  // With no dest and no display, nothing is filled.
  if (!target) return;
  int32_t w = static_cast<int32_t>(GetBitmapAttr(target, 0));
  int32_t h = static_cast<int32_t>(GetBitmapAttr(target, 14));
  if (!clipToPlane(&x, &y, &width, &height, w, h)) return;
  FillBitmapRect(target, x, y, width, height, colour);
  if (refresh && !state->silent)
    RefreshDisplayRect(target, x, y, display, x, y, width, height, REFRESH_SCALE);
}

void FillOpaqueAlpha(BitmapHandle* destAlpha, BitmapHandle* mask, BitmapHandle* alpha,
                     int32_t width, int32_t height) {
  // With no mask and no alpha the picture is opaque, so destAlpha becomes all 255. A mask takes
  // precedence over alpha.
  if (!destAlpha) return;
  if (mask)
    MaskToAlphaRect(mask, 0, 0, destAlpha, 0, 0, width, height, 255);
  else if (alpha)
    copyAlphaBytes(alpha, 0, 0, destAlpha, 0, 0, width, height);
  else
    FillAlphaRect(destAlpha, 0, 0, width, height, 255);
}

ErrorCode GrabFXBackground(FXState* state, BitmapHandle* dest, int32_t x, int32_t y, int32_t width,
                           int32_t height, qmLayer* leaveOut) {
  DisplayRecord* display = GetCurrentDisplay();
  // Having no display or nothing on the output is not an error. In that case dest is left as it
  // was.
  if (!display || !display->bgpic) return ERR_NONE;
  int32_t outWidth = display->bgpic->width, outHeight = display->bgpic->height;
  int32_t cx = x, cy = y, cw = width, ch = height;
  if (!clipToPlane(&cx, &cy, &cw, &ch, outWidth, outHeight)) return ERR_NONE;
  // The temporary bitmap is the size of the whole output, so that the layers can be drawn at
  // output coordinates. Only the clipped part is filled.
  OwnedBitmap temp(AllocBitmap(outWidth, outHeight, 0, nullptr));
  if (!temp) return ERR_BITMAP;
  if (display->layers && GetFXLayerPicture())
    RedrawFXLayers(state->vm, temp.get(), cx, cy, cw, ch, leaveOut);
  else if (display->windowBitmap)
    BltBitmapToTarget(display->windowBitmap, cx, cy, temp.get(), cx, cy, cw, ch);
  // The part lands at its offset inside dest. For example, x = -5 and width 20 clip to cx = 0 and
  // cw = 15, which go to dest column 5.
  BlitFXClipped(temp.get(), cx, cy, dest, cx - x, cy - y, cw, ch, outWidth, outHeight, width,
                height);
  return ERR_NONE;
}

void RestoreFXReveal(FXState* state) {
  LayerTriple& own = state->layer->display->own;
  int32_t w = state->width, h = state->height;
  // Nothing is restored unless the own bitmap still has the transition's size.
  if (!own.bitmap || GetBitmapAttr(own.bitmap, 0) != w || GetBitmapAttr(own.bitmap, 14) != h)
    return;
  if (state->mask && own.mask) {
    // The revealed area is copied first and then cut by the picture's own mask. This restores the
    // invariant that only revealed pixels the picture shows are set.
    if (state->revealMask) copyMaskBits(state->revealMask, 0, 0, own.mask, 0, 0, w, h);
    andMaskBits(state->mask, own.mask, w, h);
  } else if (state->alpha && own.alpha) {
    if (state->revealAlpha) copyAlphaBytes(state->revealAlpha, 0, 0, own.alpha, 0, 0, w, h);
    minAlphaBytes(state->alpha, own.alpha, w, h);
  }
  // The picture is copied in whole, because the mask or alpha chooses what shows.
  if (state->image)
    BlitFXClipped(state->image, 0, 0, own.bitmap, 0, 0, w, h,
                  static_cast<int32_t>(GetBitmapAttr(state->image, 0)),
                  static_cast<int32_t>(GetBitmapAttr(state->image, 14)), w, h);
}

BGPic* GetFXEmulatedBGPic(FXState* state) {
  if (!state->bgpicEmu) return nullptr;
  // Looked up each time: the script may free the picture while frames run.
  BGPic* pic = nullptr;
  // A failed lookup returns null and also clears emuBGPic, so a freed picture is never kept.
  if (GetFXBGPic(state->vm, state->emuBGPicId, &pic) != ERR_NONE) pic = nullptr;
  state->emuBGPic = pic;
  return pic;
}

ErrorCode RedrawFXBackground(FXState* state, int32_t force) {
  // emuRedrawn says only whether this call drew, so it is reset before any early return.
  state->emuRedrawn = 0;
  BGPic* pic = GetFXEmulatedBGPic(state);
  // force redraws a picture even when it is not dirty. A missing picture or layer does nothing,
  // and that is not an error.
  if (!pic || !state->layer || (!pic->dirty && !force)) return ERR_NONE;
  // dirty is cleared before drawing, so a failure in the grab is not retried on the next call.
  pic->dirty = 0;
  state->emuRedrawn = 1;
  if (state->isScroll) {
    // The layer moves itself: the area its picture covers is composed
    // again, so that nothing of the old look stays where it was.
    const LayerImageState* shown = state->layer->display;
    RefreshRect(state->vm, shown->x, shown->y, state->emuWidth, state->emuHeight);
    return ERR_NONE;
  }
  // The old picture that the frames draw is what lies under the layer now.
  if (state->background)
    return GrabFXBackground(state, state->background, state->x, state->y, state->width,
                            state->height, state->layer);
  return ERR_NONE;
}
