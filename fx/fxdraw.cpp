// The renderer frame protocol: allocating a renderer's work block, drawing
// one rectangle of the new picture to wherever the transition draws, the
// refresh that ends every frame.
#include <algorithm>
#include <cstring>

#include "fx/fx_private.h"

// The block is zeroed before priv is set, so a renderer's counters and pointers start at 0; on
// failure priv keeps what it held and ERR_MEM is returned.
ErrorCode AllocFXPriv(FXState* state, size_t size) {
  void* block = AllocMemory(size, 1);
  if (!block) return ERR_MEM;
  std::memset(block, 0, size);
  state->priv = block;
  return ERR_NONE;
}

// Without a layer (direct drawing) there is nothing to reset.
void BeginFXFrame(FXState* state) {
  if (state->layer) {
    state->layer->hidden = 0;
    state->layer->pending = 0;
  }
}

void BlitFXClipped(BitmapHandle* source, int32_t sx, int32_t sy, BitmapHandle* destination,
                   int32_t dx, int32_t dy, int32_t width, int32_t height, int32_t sourceWidth,
                   int32_t sourceHeight, int32_t destWidth, int32_t destHeight) {
  // A null first argument clips the rectangle against both the source and the destination sizes.
  ClipBlitRect(nullptr, &sx, &sy, &dx, &dy, &width, &height, sourceWidth, sourceHeight, destWidth,
               destHeight, 0);
  // Clipping may leave nothing, and then no blit is made.
  if (width <= 0 || height <= 0) return;
  BltBitmapToTarget(source, sx, sy, destination, dx, dy, width, height);
}

bool ClipFXPictureRect(const FXState* state, int32_t* sx, int32_t* sy, int32_t* width,
                       int32_t* height, int32_t sourceWidth, int32_t sourceHeight, int32_t* px,
                       int32_t* py) {
  // In 64 bits: a renderer's rectangle may start far outside the picture.
  auto axis = [](int32_t* s, int32_t* p, int32_t* size, int32_t sourceSize, int32_t pictureSize) {
    // The cut moves source and picture starts together, so pixels keep their place: s = -5, p = 3
    // gives cut 5, from 0, at 8, and size shrinks by 5.
    const int64_t cut = std::max({int64_t{0}, -int64_t{*s}, -int64_t{*p}});
    const int64_t from = *s + cut, at = *p + cut;
    // The minimum also trims the far end, against the source bitmap and against the picture.
    const int64_t n = std::min({*size - cut, sourceSize - from, pictureSize - at});
    if (n <= 0) return false;
    *s = static_cast<int32_t>(from);
    *p = static_cast<int32_t>(at);
    *size = static_cast<int32_t>(n);
    return true;
  };
  // When the x axis leaves nothing, y is not clipped and its values stay as they were; a false
  // result means the caller must not use them.
  return axis(sx, px, width, sourceWidth, state->width) &&
         axis(sy, py, height, sourceHeight, state->height);
}

bool ClipFXAxis(int32_t* source, int64_t* at, int32_t* size, int32_t outSize) {
  // Only the low end of the plane is cut here; the source is not checked against its bitmap.
  // Example: at -10, size 30, outSize 15 gives cut 10, source +10, at 0, size 15.
  const int64_t cut = std::max<int64_t>(0, -*at);
  const int64_t n = std::min<int64_t>(*size - cut, outSize - (*at + cut));
  if (n <= 0) return false;
  *source = VmClampInt32(*source + cut);
  *at += cut;
  *size = static_cast<int32_t>(n);
  return true;
}

void BlitFXToOutput(FXState* state, BitmapHandle* source, int32_t sx, int32_t sy, int64_t dx,
                    int64_t dy, int32_t width, int32_t height, int32_t sourceWidth,
                    int32_t sourceHeight, BitmapHandle* mask, BitmapHandle* alpha) {
  // After both cuts dx and dy lie in 0 to out size - 1, so the casts to 32 bits below keep their
  // values.
  if (!ClipFXAxis(&sx, &dx, &width, state->outWidth) ||
      !ClipFXAxis(&sy, &dy, &height, state->outHeight))
    return;
  SafeBlt(state->vm, source, sx, sy, state->dest, static_cast<int32_t>(dx),
          static_cast<int32_t>(dy), width, height, sourceWidth, sourceHeight, state->outWidth,
          state->outHeight, state->bltFlags, mask, alpha, nullptr);
}

void DrawFXBitmap(FXState* state, BitmapHandle* source, int32_t sx, int32_t sy, int32_t width,
                  int32_t height, int32_t sourceWidth, int32_t sourceHeight, int32_t px, int32_t py,
                  BitmapHandle* mask, BitmapHandle* alpha) {
  // Clip to the source and to the picture first: renderers may hand whole
  // bands that reach past a short last stripe or blind.
  if (!ClipFXPictureRect(state, &sx, &sy, &width, &height, sourceWidth, sourceHeight, &px, &py))
    return;
  // Layer mode writes into the layer's own image state at picture coordinates; with reverse the
  // rectangle is cleared (hidden) instead, and NOSHOW leaves the showing to RefreshFXFrame.
  if (state->layerMode) {
    LayerImageState* image = state->layer->display;
    uint32_t flags = state->reverse ? uint32_t{FXMASK_CLEAR} : 0u;
    if (state->silent || state->decorated || state->bufferedRefresh) flags |= FXMASK_NOSHOW;
    BlitFXRectMasked(source, sx, sy, image->own.bitmap, image->own.mask, image->own.alpha, px, py,
                     width, height, sourceWidth, sourceHeight, state->width, state->height, mask,
                     alpha, state, flags);
    return;
  }
  // In 64 bits, as the picture's corner plus a place in it may pass 32 bits.
  BlitFXToOutput(state, source, sx, sy, int64_t{state->x} + px, int64_t{state->y} + py, width,
                 height, sourceWidth, sourceHeight, mask, alpha);
}

void DrawFXRect(FXState* state, int32_t sx, int32_t sy, int32_t width, int32_t height) {
  // The new picture is the picture itself, so its source position is also its picture position.
  DrawFXBitmap(state, state->image, sx, sy, width, height, state->width, state->height, sx, sy,
               state->mask, state->alpha);
}

void DrawFXBand(FXState* state, bool rows, int32_t pos, int32_t length) {
  // Bands may reach past the picture; DrawFXBitmap clips them.
  if (rows)
    DrawFXRect(state, 0, pos, state->width, length);
  else
    DrawFXRect(state, pos, 0, length, state->height);
}

void RefreshFXFrame(FXState* state) {
  if (!state->silent) {
    DisplayRecord* display = GetCurrentDisplay();
    // Decorated or buffered layer-mode frames are only written into the image state, so the else
    // branch shows the whole layer again, forced even with wholeRefresh; otherwise the window
    // bitmap is refreshed at output size, or the picture's rectangle when buffered, or nothing.
    if (!state->decorated && !(state->bufferedRefresh && state->layerMode)) {
      if (state->wholeRefresh && display && display->windowBitmap)
        RefreshDisplayRect(display->windowBitmap, 0, 0, display, 0, 0, state->outWidth,
                           state->outHeight, REFRESH_SCALE);
      else if (state->bufferedRefresh)
        RefreshRect(state->vm, state->x, state->y, state->width, state->height);
    } else if (state->layer) {
      LayerImageState* s = state->layer->display;
      BlitFXRect(state, s->own.bitmap, 0, 0, s->x, s->y, s->width, s->height, s->width, s->height,
                 s->own.mask, s->own.alpha, FXRECT_FORCE);
    }
  }
}

void EndFXFrame(FXState* state) {
  RefreshFXFrame(state);
  // The frame is counted after the refresh, also while silent.
  state->frame++;
}
