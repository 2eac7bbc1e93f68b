// The display's dirty-rectangle list and the flip of a double-buffered
// display's presentation buffer into its window. Invariant: a list is
// either full (everything changed; it holds no entries that count) or its
// first count entries are rectangles or merged-away entries (flagged); a full list
// is emptied by the flip that copies everything.
#include <algorithm>

#include "display/display.h"

namespace {

// Overlapping, or touching edge to edge or corner to corner: no gap of a
// whole column or row lies between them, so their union covers nothing
// that neither needed beyond the corner pixels.
bool meets(const DirtyRect& a, const DirtyRect& b) {
  return int64_t{b.x1} - a.x2 <= 1 && int64_t{a.x1} - b.x2 <= 1 && int64_t{b.y1} - a.y2 <= 1 &&
         int64_t{a.y1} - b.y2 <= 1;
}

// The part of the list's rectangle inside width x height, as x, y, w, h;
// false when nothing is left.
bool clipped(const DirtyRect& r, int32_t width, int32_t height, int32_t* x, int32_t* y, int32_t* w,
             int32_t* h) {
  int32_t x1 = std::max(r.x1, 0), y1 = std::max(r.y1, 0);
  int32_t x2 = std::min(r.x2, width - 1), y2 = std::min(r.y2, height - 1);
  if (x2 < x1 || y2 < y1) return false;
  *x = x1;
  *y = y1;
  *w = x2 - x1 + 1;
  *h = y2 - y1 + 1;
  return true;
}

}  // namespace

void AddDirtyRect(DirtyList* list, int32_t x1, int32_t y1, int32_t x2, int32_t y2, int grow) {
  if (list->full) return;
  if (list->count >= list->capacity) {
    if (!grow || list->capacity > INT32_MAX - DIRTY_BLOCK) {
      list->full = 1;
      return;
    }
    auto* entries = static_cast<DirtyRect*>(
        AllocMemoryArray(static_cast<size_t>(list->capacity) + DIRTY_BLOCK, sizeof(DirtyRect), 0));
    if (!entries) {
      list->full = 1;
      return;
    }
    if (list->count) std::copy(list->entries, list->entries + list->count, entries);
    FreeMemory(list->entries);
    list->entries = entries;
    list->capacity += DIRTY_BLOCK;
  }
  list->entries[list->count++] = DirtyRect{x1, y1, x2, y2, 0};
}

void MergeDirtyRects(DirtyList* list) {
  if (list->full) return;
  // Sorted by left edge once (entries merged away before go last), a
  // rectangle can only meet the ones after it that start at most one column
  // past its right edge, so each scan stops early. A merge grows a
  // rectangle, which may then meet one that it did not before: a rectangle
  // that grew scans its followers again, and passes repeat until
  // one merges nothing. The rectangle that grows is the leftmost of the two
  // and keeps its left edge, and one merged away keeps its place and
  // coordinates: the order holds for every pass without sorting again. The
  // rectangles left do not depend on the order of the merges (any two that
  // meet end in one rectangle, and growing never parts two that met).
  //
  // After the first pass, two rectangles that both kept their shape
  // through the pass before were already found apart: a later pass looks
  // only at pairs of which one grew since. While merging, the flag marks a
  // rectangle that grew in the pass before (GREW_BEFORE) or in this one
  // (GREW_NOW); a rectangle ends as live (0) or merged away (MERGED).
  constexpr int32_t MERGED = 1, GREW_BEFORE = 2, GREW_NOW = 3;
  DirtyRect* begin = list->entries;
  DirtyRect* end = list->entries + list->count;
  std::sort(begin, end, [](const DirtyRect& a, const DirtyRect& b) {
    return a.merged != b.merged ? b.merged != 0 : a.x1 < b.x1;
  });
  end = std::find_if(begin, end, [](const DirtyRect& r) { return r.merged != 0; });
  bool grew = false;
  for (bool first = true; first || grew; first = false) {
    grew = false;
    for (DirtyRect* a = begin; a != end; ++a) {
      if (a->merged == MERGED) continue;
      bool every = first || a->merged >= GREW_BEFORE;
      // Grown, it may meet one passed over before: a scan in which it grew
      // is followed by another.
      for (bool again = true; again;) {
        again = false;
        for (DirtyRect* b = a + 1; b != end; ++b) {
          if (int64_t{b->x1} - a->x2 > 1) break;
          if (!(every || b->merged >= GREW_BEFORE) || b->merged == MERGED || !meets(*a, *b))
            continue;
          *a = DirtyRect{a->x1, std::min(a->y1, b->y1), std::max(a->x2, b->x2),
                         std::max(a->y2, b->y2), GREW_NOW};
          b->merged = MERGED;
          grew = every = again = true;
        }
      }
    }
    for (DirtyRect* a = begin; a != end; ++a)
      if (a->merged != MERGED) a->merged = grew && a->merged == GREW_NOW ? GREW_BEFORE : 0;
  }
}

void ClearDirtyRects(DirtyList* list) {
  list->count = 0;
  list->full = 0;
}

void FreeDirtyRects(DirtyList* list) {
  FreeMemory(list->entries);
  *list = DirtyList{};
}

void MarkDisplayDirty(DisplayRecord* d, int32_t x, int32_t y, int32_t width, int32_t height) {
  // Only a back buffer of this side waits for Flip: drawing anywhere else
  // shows at once, and the adapter's buffering keeps its own account.
  if (!d->doubleBuffer || d->adapterDoubleBuffer || width < 1 || height < 1) return;
  // The far corner in 64 bits: the flip cuts every rectangle to the buffer.
  AddDirtyRect(&d->dirty, x, y, VmClampInt32(int64_t{x} + width - 1),
               VmClampInt32(int64_t{y} + height - 1), 0);
}

void FlipDisplayBuffers(DisplayRecord* d, int full, uint32_t flags) {
  if (d->adapterDoubleBuffer || !d->presentBuffer) return;
  BitmapHandle* shown = d->presentBuffer;
  int32_t width = shown->width, height = shown->height;
  bool scaled = d->autoscale && d->scaleWidth > 0 && d->scaleHeight > 0;
  if (!scaled && d->bgpic) {
    width = std::min(width, d->bgpic->width);
    height = std::min(height, d->bgpic->height);
  }
  uint32_t copy = flags | REFRESH_FORCE;
  if (full || d->dirty.full || scaled) {
    RefreshDisplayRect(shown, 0, 0, d, 0, 0, width, height, copy);
    return;
  }
  for (int32_t i = 0; i < d->dirty.count; ++i) {
    const DirtyRect& r = d->dirty.entries[i];
    int32_t x, y, w, h;
    if (r.merged || !clipped(r, width, height, &x, &y, &w, &h)) continue;
    RefreshDisplayRect(shown, x, y, d, x, y, w, h, copy);
  }
}

BitmapHandle* AllocWindowCopy(const DisplayRecord* d, int32_t width, int32_t height,
                              uint32_t flags) {
  OwnedBitmap copy(AllocBitmap(width, height, flags, nullptr));
  if (!copy) return nullptr;
  BitmapHandle* front = d->windowBitmap;
  if (!front || front->width < width || front->height < height)
    FillBitmapRect(copy.get(), 0, 0, width, height, 0xFF000000u);
  if (front)
    BltBitmapToTarget(front, 0, 0, copy.get(), 0, 0, std::min(width, front->width),
                      std::min(height, front->height));
  return copy.release();
}

namespace {

// A buffer of a new size that keeps the old one's pixels at the top left;
// the part beyond them shows the picture as the window bitmap has it
// (black where that has no pixels).
BitmapHandle* grownBuffer(const DisplayRecord* d, BitmapHandle* old, int32_t width, int32_t height,
                          uint32_t flags) {
  OwnedBitmap grown(AllocWindowCopy(d, width, height, flags));
  if (!grown) return nullptr;
  BltBitmapToTarget(old, 0, 0, grown.get(), 0, 0, std::min(width, old->width),
                    std::min(height, old->height));
  return grown.release();
}

}  // namespace

ErrorCode ResizeDisplayBuffers(DisplayRecord* d) {
  // The adapter's double buffering keeps no buffers on this side.
  if (!d->backBuffer || !d->presentBuffer || !d->bgpic) return ERR_NONE;
  const int32_t width = d->bgpic->width, height = d->bgpic->height;
  // The presentation buffer is at the window's size when this side scales.
  const bool scaled = d->autoscale && d->scaleWidth > 0 && d->scaleHeight > 0;
  const int32_t shownWidth = scaled ? d->scaleWidth : width;
  const int32_t shownHeight = scaled ? d->scaleHeight : height;
  BitmapHandle* back = d->backBuffer;
  BitmapHandle* shown = d->presentBuffer;
  // What was drawn stays where it was, and the picture (the window bitmap
  // is made anew from it first) shows where the display grew: drawing goes
  // on over it, and the window shows the last frame with it.
  OwnedBitmap newBack, newShown;
  if (back->width != width || back->height != height) {
    newBack.reset(grownBuffer(d, back, width, height, d->videoBackBuffer ? 8u : 0u));
    if (!newBack) return ERR_BITMAP;
  }
  if (shown->width != shownWidth || shown->height != shownHeight) {
    // Scaled, the last frame is scaled to the new window.
    if (scaled) {
      newShown.reset(AllocBitmap(shownWidth, shownHeight, 0, nullptr));
      if (newShown && TransformBitmap(shown, nullptr, nullptr, 0, 0, newShown.get(), shown->width,
                                      shown->height, shownWidth, shownHeight, d->smooth, nullptr,
                                      nullptr, nullptr) != ERR_NONE)
        newShown.reset();
    }
    if (!newShown) newShown.reset(grownBuffer(d, shown, shownWidth, shownHeight, 0));
    if (!newShown) return ERR_BITMAP;
  }
  if (newBack) {
    if (d->drawBitmap == back) d->drawBitmap = newBack.get();
    FreeBitmap(back);
    d->backBuffer = newBack.release();
  }
  if (newShown) {
    FreeBitmap(shown);
    d->presentBuffer = newShown.release();
  }
  if (BGPic* r = d->backBufferRecord) {
    r->width = width;
    r->height = height;
  }
  return ERR_NONE;
}

void DropKeptBackground(BitmapHandle** kept, BGPic** of, const BGPic* pic) {
  if (pic && *of != pic) return;
  FreeBitmap(*kept);
  *kept = nullptr;
  *of = nullptr;
}

void FreeDisplayOutputState(DisplayRecord* d) {
  FreeBitmap(d->presentBuffer);
  FreeBitmap(d->backBuffer);
  d->presentBuffer = d->backBuffer = nullptr;
  FreeDirtyRects(&d->dirty);
  DropKeptBackground(&d->layerBackground, &d->layerBackgroundPic, nullptr);
  DropKeptBackground(&d->drawnBackground, &d->drawnBackgroundPic, nullptr);
  FreeMemory(d->deviceRecord);
  FreeMemory(d->backBufferRecord);
  d->deviceRecord = d->backBufferRecord = nullptr;
  d->drawBitmap = d->drawMask = d->drawAlpha = nullptr;
  d->doubleBuffer = 0;
}
