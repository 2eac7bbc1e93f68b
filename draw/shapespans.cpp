// Shapes and lines drawn by their runs: rows of pixels of one coverage go
// straight into the output instead of through an image of the figure's
// box, and the coverage that the drawing routines need is drawn into a
// scratch that only the figure's own pixels touch.
//
// Invariant: a target draws exactly what DeliverShapeImage draws of the
// image of the same runs (the colour with alpha coverage x opacity / 255,
// rounded), so the image route stays the reference; the scratch is all
// zero whenever no figure holds it.
#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "draw/shape_private.h"
#include "platform/linux/platform.h"

namespace {

// The scratch kept between figures; a larger one is let go after use.
constexpr size_t SCRATCH_KEPT = size_t{16} << 20;
// The largest coverage drawn in the scratch; larger figures take their
// image.
constexpr int64_t SCRATCH_MAX = int64_t{64} << 20;
// Rows per band image: a band of a thin figure is about as wide as it is
// tall, so its image costs about what its pixels do.
constexpr int32_t BAND_ROWS = 32;

void outputSize(const DisplayRecord* d, int32_t* width, int32_t* height) {
  const BitmapHandle* target = d->drawBitmap ? d->drawBitmap : d->windowBitmap;
  *width = target ? target->width : d->width;
  *height = target ? target->height : d->height;
}

// Whether a sprite of the display lies over the part of the rectangle on
// the output.
bool hitsSprite(const DisplayRecord* d, int64_t x, int64_t y, int64_t w, int64_t h, int32_t width,
                int32_t height) {
  const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
  const int64_t x1 = std::min<int64_t>(x + w, width), y1 = std::min<int64_t>(y + h, height);
  if (x0 >= x1 || y0 >= y1) return false;
  return RectHitsSprite(d->bgpic, static_cast<int32_t>(x0), static_cast<int32_t>(y0),
                        static_cast<int32_t>(x1 - x0), static_cast<int32_t>(y1 - y0)) != 0;
}

uint32_t alphaOf(const ShapeRunTarget* t, uint32_t coverage) {
  return (coverage * static_cast<uint32_t>(t->opacity) + 127) / 255;
}

// The band's image: its runs' box, the colour with its alpha where the
// runs lie; handed over as the whole image would have been.
void flushBand(ShapeRunTarget* t) {
  if (!t->bandRows) return;
  int64_t x0 = INT64_MAX, x1 = INT64_MIN;
  int32_t top = -1, bottom = -1;
  for (int32_t r = 0; r < t->bandRows; ++r) {
    const int32_t from = r ? t->rowEnds[static_cast<size_t>(r) - 1] : 0;
    const int32_t to = t->rowEnds[static_cast<size_t>(r)];
    if (from == to) continue;
    if (top < 0) top = r;
    bottom = r;
    for (int32_t i = from; i < to; ++i) {
      const ShapeRun& run = t->runs[static_cast<size_t>(i)];
      x0 = std::min<int64_t>(x0, run.x);
      x1 = std::max<int64_t>(x1, int64_t{run.x} + run.length);
    }
  }
  if (top >= 0 && !t->error) {
    const int32_t w = static_cast<int32_t>(x1 - x0), h = bottom - top + 1;
    t->pixels.assign(static_cast<size_t>(w) * h, 0);
    const uint32_t rgb = t->color & 0xFFFFFF;
    for (int32_t r = top; r <= bottom; ++r) {
      uint32_t* row = t->pixels.data() + static_cast<size_t>(r - top) * w;
      const int32_t from = r ? t->rowEnds[static_cast<size_t>(r) - 1] : 0;
      for (int32_t i = from; i < t->rowEnds[static_cast<size_t>(r)]; ++i) {
        const ShapeRun& run = t->runs[static_cast<size_t>(i)];
        std::fill_n(row + (run.x - x0), run.length, (alphaOf(t, run.coverage) << 24) | rgb);
      }
    }
    t->error = DeliverShapeImage(t->L, t->pixels, w, h, static_cast<int32_t>(x0), t->bandTop + top,
                                 t->objectStyle);
  }
  t->bandRows = 0;
  t->rowEnds.clear();
  t->runs.clear();
}

// The runs of a row through the span blit.
void blitRow(ShapeRunTarget* t, int32_t y, const ShapeRun* runs, int32_t count) {
  if (t->opacity == 255) {
    // Full coverage is a copy of the colour's pixel.
    int32_t i = 0;
    for (; i < count && runs[i].coverage == 255; ++i)
      ColourSpanBlitSolidRun(&t->blit, y, runs[i].x, runs[i].length);
    if (i == count) return;
    runs += i;
    count -= i;
  }
  while (count > 0) {
    CoverageSpan spans[64];
    const int32_t n = std::min(count, 64);
    for (int32_t i = 0; i < n; ++i)
      spans[i] = CoverageSpan{static_cast<int16_t>(runs[i].x),
                              static_cast<uint16_t>(runs[i].length), runs[i].coverage};
    ColourSpanBlitRow(&t->blit, y, spans, n, t->opacity);
    runs += n;
    count -= n;
  }
}

// The lists of a target, kept between figures (up to a size), so that a
// figure notes its rows and rectangles without allocating once they have
// grown: a target takes them when it begins and hands them back when it
// goes.
struct KeptLists {
  std::vector<ShapeRunTarget::LineRow> lineRows;
};
KeptLists kept;
constexpr size_t KEPT_ENTRIES = 1 << 14;

// A window target's lists, held by one target at a time.
ShapeRunTarget::ShowLists keptShow;
bool keptShowHeld = false;

// Lets a window target's lists hold nothing, from the kept ones where no
// other target holds them.
void takeShowLists(ShapeRunTarget* t) {
  if (!t->show) {
    if (!keptShowHeld) {
      keptShowHeld = true;
      t->show = &keptShow;
    } else {
      if (!t->ownShow) t->ownShow = std::make_unique<ShapeRunTarget::ShowLists>();
      t->show = t->ownShow.get();
    }
  }
  ShapeRunTarget::ShowLists& l = *t->show;
  l.solid.clear();
  l.boxes.clear();
  l.boxPixels.clear();
  l.reach.clear();
  l.reachNext.clear();
}

template <class T>
void trimKept(std::vector<T>* list) {
  if (list->capacity() > KEPT_ENTRIES) std::vector<T>().swap(*list);
}

// Hands the kept lists back (a grown one let go).
void giveShowLists(ShapeRunTarget* t) {
  if (t->show == &keptShow) {
    trimKept(&keptShow.solid);
    trimKept(&keptShow.boxes);
    trimKept(&keptShow.boxPixels);
    trimKept(&keptShow.reach);
    trimKept(&keptShow.reachNext);
    keptShowHeld = false;
  }
  t->show = nullptr;
}

template <class T>
void takeList(std::vector<T>* list, std::vector<T>* from) {
  if (list->capacity() < from->capacity()) list->swap(*from);
  list->clear();
}

template <class T>
void keepList(std::vector<T>* list, std::vector<T>* into) {
  if (list->capacity() > into->capacity() && list->capacity() <= KEPT_ENTRIES) into->swap(*list);
}

// A box of rows shown as one image may hold this many pixels that did not
// change: about what a request of its own costs.
constexpr int64_t BOX_SPARE = 256;

// Notes pixels of row y from x0 to x1 (pixels of them changed) to be
// shown: in one of the last few boxes that reaches the row or the one
// before, where that box then wastes at most BOX_SPARE pixels, else in a
// box of its own. Looking back past the last box lets the two edges of a
// round figure grow a box each.
void noteBox(ShapeRunTarget* t, int32_t y, int64_t x0, int64_t x1, int64_t pixels) {
  constexpr size_t LOOK_BACK = 4;
  const size_t n = t->show->boxes.size() / 4;
  for (size_t k = n; k > 0 && k + LOOK_BACK > n; --k) {
    int32_t* b = &t->show->boxes[4 * (k - 1)];
    const int64_t bottom = int64_t{b[1]} + b[3];
    if (y < b[1] || y > bottom) continue;
    const int64_t u0 = std::min<int64_t>(b[0], x0),
                  u1 = std::max<int64_t>(int64_t{b[0]} + b[2], x1);
    const int64_t rows = std::max<int64_t>(bottom, int64_t{y} + 1) - b[1];
    if ((u1 - u0) * rows - (t->show->boxPixels[k - 1] + pixels) > BOX_SPARE) continue;
    b[0] = static_cast<int32_t>(u0);
    b[2] = static_cast<int32_t>(u1 - u0);
    b[3] = static_cast<int32_t>(rows);
    t->show->boxPixels[k - 1] += pixels;
    return;
  }
  t->show->boxes.insert(t->show->boxes.end(),
                        {static_cast<int32_t>(x0), y, static_cast<int32_t>(x1 - x0), 1});
  t->show->boxPixels.push_back(pixels);
}

// The band box at hand into the boxes.
void closeNoteBand(ShapeRunTarget* t) {
  if (t->noteBand < 0) return;
  t->show->boxes.insert(t->show->boxes.end(), {t->noteX0, t->noteTop, t->noteX1 - t->noteX0,
                                               t->noteBottom - t->noteTop + 1});
  t->noteBand = -1;
}

// Pixels x0 to x1 - 1 of row y drawn, into the box of their band.
inline void noteExtent(ShapeRunTarget* t, int32_t y, int32_t x0, int32_t x1) {
  const int32_t band = y / ShapeRunTarget::NOTE_ROWS;
  if (band != t->noteBand) {
    closeNoteBand(t);
    t->noteBand = band;
    t->noteX0 = x0, t->noteX1 = x1, t->noteTop = t->noteBottom = y;
    return;
  }
  t->noteX0 = std::min(t->noteX0, x0);
  t->noteX1 = std::max(t->noteX1, x1);
  t->noteTop = std::min(t->noteTop, y);
  t->noteBottom = std::max(t->noteBottom, y);
}

// The runs of a row drawn into the window bitmap, and noted to be shown:
// runs of the colour's pixel as rectangles that grow down while the next
// row has a run at the same columns, the others by the extent of each
// group of them between runs of the colour's pixel, in boxes of
// consecutive rows (noteBox).
void windowRow(ShapeRunTarget* t, int32_t y, const ShapeRun* runs, int32_t count) {
  blitRow(t, y, runs, count);
  if (t->noted) {
    noteExtent(t, y, runs[0].x, runs[count - 1].x + runs[count - 1].length);
    return;
  }
  int64_t x0 = INT64_MAX, x1 = INT64_MIN, pixels = 0;
  size_t above = 0;
  for (int32_t i = 0; i < count; ++i) {
    const ShapeRun& run = runs[i];
    if (t->opacity != 255 || run.coverage != 255) {
      x0 = std::min<int64_t>(x0, run.x);
      x1 = std::max<int64_t>(x1, int64_t{run.x} + run.length);
      pixels += run.length;
      continue;
    }
    if (pixels) {
      noteBox(t, y, x0, x1, pixels);
      x0 = INT64_MAX, x1 = INT64_MIN, pixels = 0;
    }
    if (y != t->solidRow) {
      if (y == t->solidRow + 1)
        t->show->reach.swap(t->show->reachNext);
      else
        t->show->reach.clear();
      t->show->reachNext.clear();
      t->solidRow = y;
      above = 0;
    }
    while (above < t->show->reach.size() && t->show->solid[4 * t->show->reach[above]] < run.x)
      ++above;
    if (above < t->show->reach.size()) {
      int32_t* r = &t->show->solid[4 * t->show->reach[above]];
      if (r[0] == run.x && r[2] == run.length) {
        ++r[3];
        t->show->reachNext.push_back(t->show->reach[above++]);
        continue;
      }
    }
    t->show->reachNext.push_back(t->show->solid.size() / 4);
    t->show->solid.insert(t->show->solid.end(), {run.x, y, run.length, 1});
  }
  if (pixels) noteBox(t, y, x0, x1, pixels);
}

void bandRow(ShapeRunTarget* t, int32_t y, const ShapeRun* runs, int32_t count) {
  if (t->bandRows && (y < t->bandTop || y >= t->bandTop + BAND_ROWS)) flushBand(t);
  if (!t->bandRows) t->bandTop = y;
  while (t->bandTop + t->bandRows <= y) {
    t->rowEnds.push_back(static_cast<int32_t>(t->runs.size()));
    ++t->bandRows;
  }
  t->runs.insert(t->runs.end(), runs, runs + count);
  t->rowEnds.back() = static_cast<int32_t>(t->runs.size());
}

}  // namespace

bool BeginShapeRuns(ShapeRunTarget* t, VmState* L, uint32_t color, const ObjectStyle* os, int64_t x,
                    int64_t y, int64_t w, int64_t h, bool bands) {
  if (!PixelFastPathsEnabled() || activeShapeCapture || HasDrawEffects(os)) return false;
  DisplayRecord* d = GetOutputDisplay();
  t->L = L;
  t->display = d;
  t->objectStyle = os;
  t->color = color;
  t->opacity = 255 - static_cast<int32_t>(color >> 24);
  t->x = x;
  t->y = y;
  t->w = w;
  t->h = h;
  outputSize(d, &t->width, &t->height);
  if (d->outputKind == OUTPUT_MASK || d->outputKind == OUTPUT_ALPHA) {
    BitmapHandle* plane = d->drawBitmap;
    if (!plane) return false;
    t->width = plane->width;
    t->height = plane->height;
    if (d->outputKind == OUTPUT_MASK) {
      t->kind = ShapeRunTarget::MASK;
      return true;
    }
    if (!LockBitmap(plane, 0, &t->plane)) return false;
    t->kind = ShapeRunTarget::ALPHA;
    return true;
  }
  // The span rows' columns are 16-bit.
  if (IsSelectedOutput(d) && d->drawBitmap && t->width <= INT16_MAX &&
      BeginColourSpanBlit(&t->blit, color, d->drawBitmap, 0, 0, t->width, t->height, t->width,
                          t->height, OutputBlitFlags(d))) {
    t->kind = ShapeRunTarget::BLIT;
    return true;
  }
  // Bands go through the hand-over one by one, which draws each pixel as
  // the whole image would, except on a display scaled to its window, where
  // a pixel's neighbours may count; and a layer takes whole images.
  const bool scaled = d->outputKind == OBJECT_DISPLAY && d->scaleWidth > 0 && d->scaleHeight > 0;
  // On a plain display the hand-over blits the image (or each band) into
  // the window bitmap and shows its box: the runs go into the bitmap as
  // into a brush instead, and only their rows are shown, once the figure
  // is drawn. A sprite anywhere over the figure takes the hand-over's way.
  if (!scaled && !d->layers && d->outputKind == OBJECT_DISPLAY && !d->doubleBuffer &&
      !d->drawBitmap && !d->drawMask && !d->drawAlpha && d->windowBitmap && t->width <= INT16_MAX &&
      !hitsSprite(d, x, y, w, h, t->width, t->height) &&
      BeginColourSpanBlit(&t->blit, color, d->windowBitmap, 0, 0, t->width, t->height, t->width,
                          t->height, SAFEBLT_BITMAPONLY | SAFEBLT_NOSPRITES)) {
    t->kind = ShapeRunTarget::WINDOW;
    t->spanBlitReady = false;
    t->noted = WindowBitmapTakesNotes(d);
    t->noteBand = -1;
    takeShowLists(t);
    t->solidRow = -1;
    return true;
  }
  if (bands && !scaled && !d->layers) {
    t->kind = ShapeRunTarget::BANDS;
    return true;
  }
  return false;
}

void ShapeRunsRow(ShapeRunTarget* t, int32_t y, const ShapeRun* runs, int32_t count) {
  if (y < 0 || y >= t->height || count <= 0) return;
  switch (t->kind) {
    case ShapeRunTarget::BLIT:
      blitRow(t, y, runs, count);
      break;
    case ShapeRunTarget::WINDOW:
      windowRow(t, y, runs, count);
      break;
    case ShapeRunTarget::MASK:
      // The mask mode where the alpha is at least half.
      for (int32_t i = 0; i < count; ++i)
        if (alphaOf(t, runs[i].coverage) >= 128)
          DrawMaskRect(t->display->drawBitmap, runs[i].x, y, runs[i].length, 1);
      break;
    case ShapeRunTarget::ALPHA: {
      uint8_t* row = t->plane.address + static_cast<ptrdiff_t>(y) * t->plane.rowLength;
      for (int32_t i = 0; i < count; ++i)
        if (uint32_t a = alphaOf(t, runs[i].coverage))
          std::memset(row + runs[i].x, AlphaChannelLevel(a), static_cast<size_t>(runs[i].length));
      break;
    }
    case ShapeRunTarget::BANDS:
      bandRow(t, y, runs, count);
      break;
    case ShapeRunTarget::COVERAGE: {
      uint8_t* row = t->coverage->bytes.data() + static_cast<size_t>(y) * t->coverage->stride;
      for (int32_t i = 0; i < count; ++i)
        std::memset(row + runs[i].x, runs[i].coverage, static_cast<size_t>(runs[i].length));
      break;
    }
    case ShapeRunTarget::NONE:
      break;
  }
}

namespace {

// Row y of coverage bytes from column x into a brush or a window that
// notes what it shows: each pixel at its own coverage, what runs of single
// pixels would draw.
void coverageRow(ShapeRunTarget* t, int64_t y, int64_t x, const uint8_t* coverage, int32_t n) {
  const int64_t x0 = std::max<int64_t>(x, 0), x1 = std::min<int64_t>(x + n, t->width);
  if (y < 0 || y >= t->height || x0 >= x1) return;
  const auto row = static_cast<int32_t>(y);
  ColourSpanBlitCoverage(&t->blit, row, static_cast<int32_t>(x0), coverage + (x0 - x),
                         static_cast<int32_t>(x1 - x0), t->opacity);
  if (t->kind == ShapeRunTarget::WINDOW)
    noteExtent(t, row, static_cast<int32_t>(x0), static_cast<int32_t>(x1));
}

}  // namespace

bool ShapeSpansRow(ShapeRunTarget* t, int32_t y, int64_t x, const CoverageSpan* spans,
                   int32_t count) {
  if (t->kind != ShapeRunTarget::WINDOW || !t->noted) return false;
  if (y < 0 || y >= t->height || count <= 0) return true;
  // A span reaches at most 0x7FFF + 0xFFFF columns past x.
  constexpr int64_t SPAN_REACH = int64_t{1} << 17;
  if (x <= -SPAN_REACH || x >= t->width) return true;
  // The spans go through a blit whose image column 0 lies at column x of
  // the output, cut to the output as the window's own blit is: the span
  // routine then cuts them, and none is moved or copied. It is made when
  // the figure's first row comes (or its columns move).
  if (!t->spanBlitReady || t->spanX != x) {
    const int32_t at = static_cast<int32_t>(x);
    t->spanBlit = t->blit;
    t->spanBlit.sx = at < 0 ? -at : 0;
    t->spanBlit.dx = at < 0 ? 0 : at;
    t->spanBlit.width = t->blit.width - t->spanBlit.dx;
    t->spanX = x;
    t->spanBlitReady = true;
  }
  ColourSpanBlitRow(&t->spanBlit, y, spans, count, t->opacity);
  // The spans come in ascending order, one after another: the row's
  // pixels lie between the first's start and the last's end.
  const int64_t first = std::max<int64_t>(x + spans[0].x, 0);
  const int64_t last =
      std::min<int64_t>(x + spans[count - 1].x + spans[count - 1].length, t->width);
  if (first < last) noteExtent(t, y, static_cast<int32_t>(first), static_cast<int32_t>(last));
  return true;
}

void ShapeRunsRect(ShapeRunTarget* t, int64_t x, int64_t y, int64_t w, int64_t h) {
  const int64_t x0 = std::max<int64_t>(x, 0), x1 = std::min<int64_t>(x + w, t->width);
  const int64_t y0 = std::max<int64_t>(y, 0), y1 = std::min<int64_t>(y + h, t->height);
  if (x0 >= x1 || y0 >= y1) return;
  const ShapeRun run{static_cast<int32_t>(x0), static_cast<int32_t>(x1 - x0), 255};
  if ((t->kind == ShapeRunTarget::WINDOW || t->kind == ShapeRunTarget::BLIT) && t->opacity == 255) {
    ColourSpanBlitSolidRect(&t->blit, run.x, static_cast<int32_t>(y0), run.length,
                            static_cast<int32_t>(y1 - y0));
    if (t->kind == ShapeRunTarget::WINDOW && t->noted) {
      t->show->boxes.insert(t->show->boxes.end(), {run.x, static_cast<int32_t>(y0), run.length,
                                                   static_cast<int32_t>(y1 - y0)});
    } else if (t->kind == ShapeRunTarget::WINDOW) {
      // One rectangle to show; rows drawn after it start their own.
      t->show->solid.insert(t->show->solid.end(), {run.x, static_cast<int32_t>(y0), run.length,
                                                   static_cast<int32_t>(y1 - y0)});
      t->solidRow = -1;
      t->show->reach.clear();
      t->show->reachNext.clear();
    }
    return;
  }
  for (int64_t row = y0; row < y1; ++row) ShapeRunsRow(t, static_cast<int32_t>(row), &run, 1);
}

ShapeRunTarget::~ShapeRunTarget() {
  if (kind == BLIT || kind == WINDOW) EndColourSpanBlit(&blit);
  if (kind == ALPHA) UnlockBitmap(&plane);
  giveShowLists(this);
  keepList(&lineRows, &kept.lineRows);
}

ErrorCode EndShapeRuns(ShapeRunTarget* t) {
  const ShapeRunTarget::Kind kind = t->kind;
  t->kind = ShapeRunTarget::NONE;
  switch (kind) {
    case ShapeRunTarget::BLIT:
      EndColourSpanBlit(&t->blit);
      break;
    case ShapeRunTarget::ALPHA:
      UnlockBitmap(&t->plane);
      return ERR_NONE;
    case ShapeRunTarget::WINDOW:
      EndColourSpanBlit(&t->blit);
      closeNoteBand(t);
      ShowWindowBitmapRects(t->display, t->blit.pixel, t->show->solid.data(),
                            static_cast<int32_t>(t->show->solid.size() / 4), t->show->boxes.data(),
                            static_cast<int32_t>(t->show->boxes.size() / 4));
      giveShowLists(t);
      break;
    case ShapeRunTarget::BANDS:
      flushBand(t);
      return t->error;
    default:
      return ERR_NONE;
  }
  // As the image's hand-over marks it, rectangle and all.
  if (t->x >= INT32_MIN && t->x <= INT32_MAX && t->y >= INT32_MIN && t->y <= INT32_MAX &&
      t->w <= INT32_MAX && t->h <= INT32_MAX)
    MarkDisplayDirty(t->display, static_cast<int32_t>(t->x), static_cast<int32_t>(t->y),
                     static_cast<int32_t>(t->w), static_cast<int32_t>(t->h));
  return ERR_NONE;
}

namespace {

// The pixels of a figure in a row: x0..x1.
struct Piece {
  int32_t x0, x1;
};

// Where an edge crosses a row: whole + fraction / span, 0 <= fraction < span.
struct Crossing {
  int32_t whole;
  uint32_t fraction, span;
};

// A handful a row: an insertion sort that holds the item in hand and
// shifts the greater ones up behind it.
// A row's items come in the order of the figure's edges, which often runs
// right to left along the row (a figure's lower side, walked on from its
// upper): one that starts with its greatest is turned first. The order
// among equal items does not change what is drawn.
template <class T, class Less>
void insertionSort(T* first, T* last, Less less) {
  if (last - first > 2 && less(*(last - 1), *first)) std::reverse(first, last);
  for (T* i = first + 1; i < last; ++i) {
    if (!less(*i, *(i - 1))) continue;
    const T item = *i;
    T* j = i;
    do {
      *j = *(j - 1);
      --j;
    } while (j > first && less(item, *(j - 1)));
    *j = item;
  }
}

// The most bits a figure's rows are read from (words of 64): 2 MiB.
constexpr int64_t FIGURE_BIT_WORDS = int64_t{1} << 18;

// Sets bits x0..x1 of the row.
void SetBitRange(uint64_t* row, int64_t x0, int64_t x1) {
  const int64_t w0 = x0 >> 6, w1 = x1 >> 6;
  const uint64_t head = ~uint64_t{0} << (x0 & 63), tail = ~uint64_t{0} >> (63 - (x1 & 63));
  if (w0 == w1) {
    row[w0] |= head & tail;
    return;
  }
  row[w0] |= head;
  for (int64_t w = w0 + 1; w < w1; ++w) row[w] = ~uint64_t{0};
  row[w1] |= tail;
}

// Calls run(x0, x1) for each run of set bits of the row of words, left to
// right.
template <class Run>
void ForEachBitRun(const uint64_t* row, int64_t words, Run run) {
  const int64_t end = words * 64;
  // The first bit at or after x that is set (or clear, when not set).
  auto next = [&](int64_t x, bool set) {
    int64_t w = x >> 6;
    if (w >= words) return end;
    uint64_t v = (set ? row[w] : ~row[w]) & (~uint64_t{0} << (x & 63));
    while (!v) {
      if (++w >= words) return end;
      v = set ? row[w] : ~row[w];
    }
    return w * 64 + __builtin_ctzll(v);
  };
  for (int64_t x = next(0, true); x < end;) {
    const int64_t stop = next(x, false);
    run(x, stop - 1);
    x = next(stop, true);
  }
}

// The lists of EmitFigureRuns, kept between figures (up to a size) so
// that a figure does not allocate and clear them each time: a figure
// takes them while it draws and hands them back.
struct FigureLists {
  std::vector<int64_t> index;
  std::vector<Piece> pieces;
  std::vector<Crossing> crossings;
  std::vector<uint64_t> bits, toggles;
};
FigureLists figureKept;
constexpr size_t FIGURE_KEPT_BYTES = size_t{1} << 20;

class TakenFigureLists {
 public:
  TakenFigureLists() {
    lists.index.swap(figureKept.index);
    lists.pieces.swap(figureKept.pieces);
    lists.crossings.swap(figureKept.crossings);
    lists.bits.swap(figureKept.bits);
    lists.toggles.swap(figureKept.toggles);
  }
  ~TakenFigureLists() {
    giveBack(&lists.index, &figureKept.index);
    giveBack(&lists.pieces, &figureKept.pieces);
    giveBack(&lists.crossings, &figureKept.crossings);
    giveBack(&lists.bits, &figureKept.bits);
    giveBack(&lists.toggles, &figureKept.toggles);
  }
  TakenFigureLists(const TakenFigureLists&) = delete;
  TakenFigureLists& operator=(const TakenFigureLists&) = delete;
  // At least n entries, those past what it held before zero.
  template <class T>
  static T* atLeast(std::vector<T>* list, size_t n) {
    if (list->size() < n) list->resize(n);
    return list->data();
  }
  FigureLists lists;

 private:
  template <class T>
  static void giveBack(std::vector<T>* list, std::vector<T>* into) {
    if (list->capacity() > into->capacity() && list->capacity() * sizeof(T) <= FIGURE_KEPT_BYTES)
      into->swap(*list);
  }
};

bool before(const Crossing& a, const Crossing& b) {
  if (a.whole != b.whole) return a.whole < b.whole;
  return uint64_t{a.fraction} * b.span < uint64_t{b.fraction} * a.span;
}

// Calls piece(y, x0, x1) for each row of a figure's one-pixel line (the
// coverage drawing's 8-connected line): one run a row, in the order
// walked. The cross offset k after step i is
// (2 i s + l - 1) div 2 l, so the remainder starts at l - 1.
// A flat line is walked a row at a time: a row's run is the steps until
// the remainder reaches 2 l, which is 2 l div 2 s steps, one more while
// the remainder left from the row before is below 2 l mod 2 s; the last
// row ends at the line's end.
template <class Piece>
void walkLine(int32_t x1, int32_t y1, int32_t x2, int32_t y2, Piece piece) {
  if (x1 > x2) {
    std::swap(x1, x2);
    std::swap(y1, y2);
  }
  const int64_t dx = int64_t{x2} - x1, dy = int64_t{y2} - y1;
  const int64_t ady = dy < 0 ? -dy : dy, sy = dy < 0 ? -1 : 1;
  if (dx >= ady) {
    int64_t from = x1, y = y1;
    if (ady > 0) {
      const int64_t twoL = 2 * dx, twoS = 2 * ady;
      const int64_t base = twoL / twoS, baseRemainder = twoL % twoS;
      int64_t remainder = dx - 1;
      int64_t steps = (twoL - remainder + twoS - 1) / twoS;
      remainder += steps * twoS - twoL;
      for (int64_t i = 0; i < ady; ++i, y += sy) {
        piece(y, from, from + steps - 1);
        from += steps;
        const bool longer = remainder < baseRemainder;
        steps = base + (longer ? 1 : 0);
        remainder += (longer ? twoS : 0) - baseRemainder;
      }
    }
    piece(y, from, int64_t{x2});
    return;
  }
  const int64_t twoL = 2 * ady, twoS = 2 * dx;
  int64_t remainder = ady - 1, x = x1, y = y1;
  // The steps across are mask arithmetic, not a branch that the line's
  // slope makes hard to foresee.
  for (int64_t i = 0; i <= ady; ++i, y += sy) {
    piece(y, x, x);
    remainder += twoS;
    const int64_t across = -static_cast<int64_t>(remainder >= twoL);
    remainder -= twoL & across;
    x -= across;
  }
}

// Calls piece(y, x0, x1) for each row of a line's walk (LineWalk) over
// its steps first..last: one run a row, in the order walked. A flat line
// is walked a row at a time: from step i with remainder r, the row holds
// the steps until the remainder reaches 2 l, ceil((2 l - r) / 2 s) of them.
template <class Piece>
void walkCutLine(const LineWalk& w, Piece piece) {
  const int64_t twoL = 2 * w.l, twoS = 2 * w.s;
  int64_t i = w.first, k = w.k, remainder = w.remainder;
  if (!w.steep) {
    if (w.s == 0) {
      piece(w.y, w.x + i, w.x + w.last);
      return;
    }
    while (i <= w.last) {
      const int64_t n = (twoL - remainder + twoS - 1) / twoS;
      piece(w.y + w.stepY * k, w.x + i, w.x + std::min(w.last, i + n - 1));
      remainder += n * twoS - twoL;
      i += n;
      ++k;
    }
    return;
  }
  int64_t x = w.x + w.stepX * k;
  // The steps across are mask arithmetic, not a branch that the line's
  // slope makes hard to foresee.
  for (int64_t y = w.y + i; i <= w.last; ++i, ++y) {
    piece(y, x, x);
    remainder += twoS;
    const int64_t across = -static_cast<int64_t>(remainder >= twoL);
    remainder -= twoL & across;
    x += w.stepX & across;
  }
}

// An opaque one-pixel line on the window: its pixels go into the window
// bitmap in one walk (the same pixels as its runs), and its pieces are
// noted to be shown as the rectangles of the colour's pixel, a steep
// line's pieces in one column growing into one rectangle, by their top
// rows. Each row costs a step and a note, not a run through the rows'
// bookkeeping.
void windowLine(ShapeRunTarget* t, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  ColourSpanBlitLine(&t->blit, x1, y1, x2, y2);
  if (t->noted) {
    // The box of each band of four noted bands' rows, from where the line
    // crosses a row above the band and a row below it, widened: its pieces
    // lie inside, whatever the rounding. Bands that tall cost a quarter of
    // the notes for a few columns more shown in each.
    if (y1 > y2) {
      std::swap(x1, x2);
      std::swap(y1, y2);
    }
    const int64_t top = std::max(y1, 0), bottom = std::min<int64_t>(y2, int64_t{t->height} - 1);
    const int64_t lo = std::max(std::min(x1, x2), 0);
    const int64_t hi = std::min<int64_t>(std::max(x1, x2), int64_t{t->width} - 1);
    if (top > bottom || lo > hi) return;
    // Where the line crosses row y: x1 + (y - y1) dx / dy, in doubles,
    // which on any output lie within a small fraction of a column of it;
    // two columns more each way stand for that and the rounding, and save
    // a division a crossing.
    const int64_t dx = int64_t{x2} - x1, dy = int64_t{y2} - y1;
    const double slope = dy ? static_cast<double>(dx) / static_cast<double>(dy) : 0;
    constexpr int32_t ROWS = 4 * ShapeRunTarget::NOTE_ROWS;
    closeNoteBand(t);
    std::vector<int32_t>& boxes = t->show->boxes;
    const size_t start = boxes.size();
    boxes.resize(start + 4 * static_cast<size_t>(bottom / ROWS - top / ROWS + 1));
    int32_t* out = boxes.data() + start;
    for (int64_t ya = top; ya <= bottom; ya = (ya / ROWS + 1) * ROWS) {
      const int64_t yb = std::min(bottom, (ya / ROWS + 1) * ROWS - 1);
      int64_t a = lo, b = hi;  // along a row: all of it
      if (dy) {
        const double ca = static_cast<double>(ya - 1 - y1) * slope;
        const double cb = static_cast<double>(yb + 1 - y1) * slope;
        a = std::max(x1 + static_cast<int64_t>(std::min(ca, cb)) - 2, lo);
        b = std::min(x1 + static_cast<int64_t>(std::max(ca, cb)) + 2, hi);
      }
      if (a > b) continue;
      out[0] = static_cast<int32_t>(a);
      out[1] = static_cast<int32_t>(ya);
      out[2] = static_cast<int32_t>(b - a + 1);
      out[3] = static_cast<int32_t>(yb - ya + 1);
      out += 4;
    }
    boxes.resize(static_cast<size_t>(out - boxes.data()));
    return;
  }
  std::vector<int32_t>& solid = t->show->solid;
  const size_t start = solid.size();
  const int64_t right = int64_t{t->width} - 1;
  LineWalk w;
  if (!CutLineWalk(x1, y1, x2, y2, 0, 0, right, int64_t{t->height} - 1, &w)) return;
  // A steep line is walked down; a flat one from its left end.
  const bool down = w.steep || w.stepY > 0;
  // Room for a rectangle a row the line spans on the output.
  const int64_t rows = std::min<int64_t>(std::abs(int64_t{y2} - y1), int64_t{t->height} - 1) + 1;
  solid.resize(start + 4 * static_cast<size_t>(rows));
  int32_t* const first = solid.data() + start;
  int32_t* next = first;
  walkCutLine(w, [&](int64_t y, int64_t a, int64_t b) {
    if (y < 0 || y >= t->height) return;
    a = std::max<int64_t>(a, 0);
    b = std::min<int64_t>(b, right);
    if (a > b) return;
    const int32_t x = static_cast<int32_t>(a), w = static_cast<int32_t>(b - a + 1);
    const int32_t row = static_cast<int32_t>(y);
    if (next > first) {
      int32_t* last = next - 4;
      if (last[0] == x && last[2] == w) {
        if (down && int64_t{last[1]} + last[3] == row) {
          ++last[3];
          return;
        }
        if (!down && last[1] == row + 1) {
          last[1] = row;
          ++last[3];
          return;
        }
      }
    }
    next[0] = x, next[1] = row, next[2] = w, next[3] = 1;
    next += 4;
  });
  solid.resize(start + static_cast<size_t>(next - first));
  // Walked upward: turned to come by their top rows.
  if (!down)
    for (size_t i = start, j = solid.size(); i + 4 < j; i += 4, j -= 4)
      std::swap_ranges(solid.begin() + static_cast<ptrdiff_t>(i),
                       solid.begin() + static_cast<ptrdiff_t>(i + 4),
                       solid.begin() + static_cast<ptrdiff_t>(j - 4));
  // Rows drawn after it start their own rectangles.
  t->solidRow = -1;
  t->show->reach.clear();
  t->show->reachNext.clear();
}

// Calls cross(y, whole, fraction, span) for each crossing of an edge of
// the closed polygon with rows from..to: an edge crosses the rows from its
// upper end to the one before its lower end, at whole + fraction / span
// (0 <= fraction < span), stepped row by row.
template <class Cross>
void forEachCrossing(const int32_t* points, int32_t count, int64_t from, int64_t to, Cross cross) {
  for (int32_t i = 0; i < count; ++i) {
    const int32_t* a = points + 2 * (i == 0 ? count - 1 : i - 1);
    const int32_t* b = points + 2 * i;
    if (a[1] == b[1]) continue;
    if (a[1] > b[1]) std::swap(a, b);
    // x at row a[1] + j is a[0] + j run / span.
    const int64_t span = int64_t{b[1]} - a[1], run = int64_t{b[0]} - a[0];
    int64_t stepWhole = run / span, stepFraction = run % span;
    if (stepFraction < 0) stepFraction += span, --stepWhole;
    int64_t whole = a[0], fraction = 0, y = a[1];
    // Rows above the first are stepped over at once.
    if (y < from) {
      const int64_t skip = from - y;
      const __int128 passed = static_cast<__int128>(skip) * run;
      int64_t q = static_cast<int64_t>(passed / span), rem = static_cast<int64_t>(passed % span);
      if (rem < 0) rem += span, --q;
      whole += q;
      fraction = rem;
      y = from;
    }
    for (const int64_t end = std::min<int64_t>(int64_t{b[1]} - 1, to); y <= end; ++y) {
      cross(y, whole, fraction, span);
      whole += stepWhole;
      fraction += stepFraction;
      const int64_t carry = -static_cast<int64_t>(fraction >= span);
      fraction -= span & carry;
      whole -= carry;
    }
  }
}

// A figure drawn from bits: rows from..to of words of 64 columns from xMin.
struct FigureBits {
  ShapeRunTarget* t;
  int64_t from, to;
  int32_t xMin;
  int64_t words;
  FigureLists* lists;
};

// ORs into each row of bits the running parity of the row's toggles: bit
// x is set where an odd number of the toggles' bits 0..x are. A row is
// words words; the parity carries from word to word within it.
void fillParityPlain(uint64_t* bits, const uint64_t* toggles, size_t rows, int64_t words) {
  for (size_t r = 0; r < rows; ++r) {
    uint64_t carry = 0;
    for (int64_t w = 0; w < words; ++w, ++bits, ++toggles) {
      uint64_t v = *toggles;
      v ^= v << 1;
      v ^= v << 2;
      v ^= v << 4;
      v ^= v << 8;
      v ^= v << 16;
      v ^= v << 32;
      v ^= carry;
      *bits |= v;
      carry = v >> 63 ? ~uint64_t{0} : 0;
    }
  }
}
// The same by the running parity of a word as its carry-less product with
// all ones.
__attribute__((target("pclmul"))) void fillParityClmul(uint64_t* bits, const uint64_t* toggles,
                                                       size_t rows, int64_t words) {
  const __m128i ones = _mm_set1_epi64x(-1);
  for (size_t r = 0; r < rows; ++r) {
    uint64_t carry = 0;
    for (int64_t w = 0; w < words; ++w, ++bits, ++toggles) {
      const __m128i product =
          _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<int64_t>(*toggles)), ones, 0);
      const uint64_t v = static_cast<uint64_t>(_mm_cvtsi128_si64(product)) ^ carry;
      *bits |= v;
      carry = v >> 63 ? ~uint64_t{0} : 0;
    }
  }
}

// EmitFigureRuns on bits: each piece sets its columns' bits in its row,
// and each row's runs are read from them. A filled row is filled where an
// odd number of its crossings lie left of the column, and at each
// crossing on a column: the pairs of crossings in order, each from the
// column after its left crossing (or on it) to the column of its right
// one, without sorting them (a row of a closed figure has an even number).
// Each crossing turns the bit of the column after it in the row's toggles.
void emitFigureBits(const FigureBits* f, const int32_t* points, int32_t count, bool closed,
                    bool fill, int64_t left, int64_t top) {
  const int64_t from = f->from, to = f->to, words = f->words, xMin = f->xMin;
  const size_t rows = static_cast<size_t>(to - from + 1), size = rows * static_cast<size_t>(words);
  std::vector<uint64_t>& bits = f->lists->bits;
  bits.assign(size, 0);
  auto rowOf = [&](int64_t y) { return bits.data() + static_cast<size_t>(y - from) * words; };
  for (int32_t i = closed || count == 1 ? 0 : 1; i < count; ++i) {
    const int32_t* a = points + 2 * (i == 0 ? count - 1 : i - 1);
    const int32_t* b = points + 2 * i;
    walkLine(a[0], a[1], b[0], b[1], [&](int64_t y, int64_t x0, int64_t x1) {
      if (y >= from && y <= to) SetBitRange(rowOf(y), x0 - xMin, x1 - xMin);
    });
  }
  const bool filled = fill && count >= 3;
  std::vector<uint64_t>& toggles = f->lists->toggles;
  if (filled) {
    toggles.assign(size, 0);
    forEachCrossing(
        points, count, from, to, [&](int64_t y, int64_t whole, int64_t fraction, int64_t) {
          const size_t r = static_cast<size_t>(y - from) * static_cast<size_t>(words);
          const int64_t after = whole + 1 - xMin, at = whole - xMin;
          if (after < words * 64)
            toggles[r + static_cast<size_t>(after >> 6)] ^= uint64_t{1} << (after & 63);
          bits[r + static_cast<size_t>(at >> 6)] |= uint64_t{fraction == 0} << (at & 63);
        });
    FigureRowParity(bits.data(), toggles.data(), rows, words, FigureParityCarryless());
  }
  ShapeRunTarget* t = f->t;
  // Opaque runs into a brush are fills of the colour's pixel, as blitRow
  // draws them.
  const bool solid = t->kind == ShapeRunTarget::BLIT && t->opacity == 255;
  ShapeRun runs[64];
  for (size_t r = 0; r < rows; ++r) {
    const int32_t y = static_cast<int32_t>(top + from + static_cast<int64_t>(r));
    const uint64_t* row = bits.data() + r * static_cast<size_t>(words);
    int32_t n = 0;
    ForEachBitRun(row, words, [&](int64_t x0, int64_t x1) {
      const int64_t a = std::max<int64_t>(left + xMin + x0, 0);
      const int64_t b = std::min<int64_t>(left + xMin + x1, int64_t{t->width} - 1);
      if (a > b) return;
      if (solid) {
        ColourSpanBlitSolidRun(&t->blit, y, static_cast<int32_t>(a),
                               static_cast<int32_t>(b - a + 1));
        return;
      }
      runs[n++] = ShapeRun{static_cast<int32_t>(a), static_cast<int32_t>(b - a + 1), 255};
      if (n == 64) {
        ShapeRunsRow(t, y, runs, n);
        n = 0;
      }
    });
    if (n) ShapeRunsRow(t, y, runs, n);
  }
}

}  // namespace

void FigureRowParity(uint64_t* bits, const uint64_t* toggles, size_t rows, int64_t words,
                     bool carryless) {
  (carryless ? fillParityClmul : fillParityPlain)(bits, toggles, rows, words);
}

bool FigureParityCarryless() {
  static const bool has = CpuHasFeature(CPUFEATURE_PCLMUL);
  return has;
}

void EmitLineRuns(ShapeRunTarget* t, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  if (t->kind == ShapeRunTarget::WINDOW && t->opacity == 255) {
    windowLine(t, x1, y1, x2, y2);
    return;
  }
  // One piece a row, walked from the start: rows come down or up.
  LineWalk w;
  if (!CutLineWalk(x1, y1, x2, y2, 0, 0, int64_t{t->width} - 1, int64_t{t->height} - 1, &w)) return;
  std::vector<ShapeRunTarget::LineRow>& rows = t->lineRows;
  takeList(&rows, &kept.lineRows);
  walkCutLine(w, [&](int64_t y, int64_t a, int64_t b) {
    if (y >= 0 && y < t->height) rows.push_back(ShapeRunTarget::LineRow{y, a, b});
  });
  if (rows.size() > 1 && rows.front().y > rows.back().y) std::reverse(rows.begin(), rows.end());
  for (const ShapeRunTarget::LineRow& r : rows) {
    const int64_t a = std::max<int64_t>(r.x0, 0),
                  b = std::min<int64_t>(r.x1, int64_t{t->width} - 1);
    if (a > b) continue;
    const ShapeRun run{static_cast<int32_t>(a), static_cast<int32_t>(b - a + 1), 255};
    ShapeRunsRow(t, static_cast<int32_t>(r.y), &run, 1);
  }
}

void FigureCoverageRuns(Coverage* c, const int32_t* points, int32_t count, bool fill) {
  ShapeRunTarget t;
  t.kind = ShapeRunTarget::COVERAGE;
  t.coverage = c;
  t.width = c->width;
  t.height = c->height;
  EmitFigureRuns(&t, points, count, true, fill, 0, 0);
}

int64_t FigureRunsCost(const int32_t* points, int32_t count, bool fill) {
  int64_t cost = 0;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t* a = points + 2 * (i == 0 ? count - 1 : i - 1);
    const int64_t rows = std::abs(int64_t{points[2 * i + 1]} - a[1]);
    cost += (fill ? 2 : 1) * rows + 1;
  }
  return cost;
}

bool WalkableFigure(const int64_t* points, int32_t count, bool fill, int64_t steps,
                    ShapePoints* out) {
  out->clear();
  const size_t n = 2 * static_cast<size_t>(std::max(count, 0));
  constexpr int64_t NEAR = int64_t{1} << 30;
  if (!n || std::any_of(points, points + n, [](int64_t v) { return v < -NEAR || v > NEAR; }))
    return false;
  out->assign(points, points + n);
  if (FigureRunsCost(out->data(), count, fill) <= steps) return true;
  out->clear();
  return false;
}

void EmitFigureRuns(ShapeRunTarget* t, const int32_t* points, int32_t count, bool closed, bool fill,
                    int64_t left, int64_t top) {
  if (count < 1) return;
  // The rows the figure spans that the output shows: from, from + rows - 1.
  int32_t yMin = INT32_MAX, yMax = INT32_MIN;
  for (int32_t i = 0; i < count; ++i) {
    yMin = std::min(yMin, points[2 * i + 1]);
    yMax = std::max(yMax, points[2 * i + 1]);
  }
  const int64_t from = std::max<int64_t>(yMin, -top);
  const int64_t to = std::min<int64_t>(yMax, int64_t{t->height} - 1 - top);
  if (from > to) return;
  const size_t rows = static_cast<size_t>(to - from + 1);
  // Every piece lies within the points' columns. Where a bit for each of
  // them in each row costs no more than a few words a piece, the rows are
  // drawn from bits.
  int32_t xMin = INT32_MAX, xMax = INT32_MIN;
  for (int32_t i = 0; i < count; ++i) {
    xMin = std::min(xMin, points[2 * i]);
    xMax = std::max(xMax, points[2 * i]);
  }
  const int64_t words = (int64_t{xMax} - xMin) / 64 + 1;
  const int64_t bitWords = std::min<int64_t>(
      FIGURE_BIT_WORDS, 4 * (FigureRunsCost(points, count, fill) + static_cast<int64_t>(rows)));
  TakenFigureLists taken;
  if (words <= bitWords / static_cast<int64_t>(rows)) {
    FigureBits bits{t, from, to, xMin, words, &taken.lists};
    emitFigureBits(&bits, points, count, closed, fill, left, top);
    return;
  }
  // The segments: point i - 1 to point i.
  const int32_t firstSegment = closed || count == 1 ? 0 : 1;
  auto segment = [&](int32_t i, const int32_t** a, const int32_t** b) {
    *a = points + 2 * (i == 0 ? count - 1 : i - 1);
    *b = points + 2 * i;
  };
  // Room for each row's pieces, counted before any is made: one for each
  // line through the row and one for each pair of crossings. Four arrays
  // of rows + 1 in one block: pieces and crossings by row (as differences,
  // then starts), and the next free place of each.
  std::vector<int64_t>& index = taken.lists.index;
  index.assign(4 * (rows + 1), 0);
  int64_t* pieceStart = index.data();
  int64_t* crossStart = pieceStart + rows + 1;
  int64_t* pieceNext = crossStart + rows + 1;
  int64_t* crossNext = pieceNext + rows + 1;
  auto addRows = [&](int64_t* at, int64_t y0, int64_t y1) {
    y0 = std::max(y0, from);
    y1 = std::min(y1, to);
    if (y0 > y1) return;
    ++at[y0 - from];
    --at[y1 - from + 1];
  };
  for (int32_t i = firstSegment; i < count; ++i) {
    const int32_t *a, *b;
    segment(i, &a, &b);
    addRows(pieceStart, std::min(a[1], b[1]), std::max(a[1], b[1]));
  }
  if (fill && count >= 3)
    for (int32_t i = 0; i < count; ++i) {
      const int32_t *a, *b;
      segment(i, &a, &b);
      if (a[1] != b[1])
        addRows(crossStart, std::min(a[1], b[1]), int64_t{std::max(a[1], b[1])} - 1);
    }
  // Differences to counts (crossings in each row, pieces in each row plus
  // half its crossings), then to starts.
  int64_t pieceRun = 0, crossRun = 0, pieceTotal = 0, crossTotal = 0;
  for (size_t r = 0; r < rows; ++r) {
    pieceRun += pieceStart[r];
    crossRun += crossStart[r];
    pieceStart[r] = pieceNext[r] = pieceTotal;
    crossStart[r] = crossNext[r] = crossTotal;
    pieceTotal += pieceRun + crossRun / 2;
    crossTotal += crossRun;
  }
  pieceStart[rows] = pieceTotal;
  crossStart[rows] = crossTotal;
  Piece* const pieces =
      TakenFigureLists::atLeast(&taken.lists.pieces, static_cast<size_t>(pieceTotal));
  auto put = [&](int64_t y, int64_t x0, int64_t x1) {
    if (y < from || y > to) return;
    pieces[static_cast<size_t>(pieceNext[y - from]++)] =
        Piece{static_cast<int32_t>(x0), static_cast<int32_t>(x1)};
  };
  for (int32_t i = firstSegment; i < count; ++i) {
    const int32_t *a, *b;
    segment(i, &a, &b);
    walkLine(a[0], a[1], b[0], b[1], put);
  }
  if (crossTotal) {
    Crossing* const crossings =
        TakenFigureLists::atLeast(&taken.lists.crossings, static_cast<size_t>(crossTotal));
    forEachCrossing(points, count, from, to,
                    [&](int64_t y, int64_t whole, int64_t fraction, int64_t span) {
                      crossings[static_cast<size_t>(crossNext[y - from]++)] =
                          Crossing{static_cast<int32_t>(whole), static_cast<uint32_t>(fraction),
                                   static_cast<uint32_t>(span)};
                    });
    for (size_t r = 0; r < rows; ++r) {
      Crossing* first = crossings + crossStart[r];
      Crossing* last = crossings + crossStart[r + 1];
      insertionSort(first, last, before);
      // The row's crossings are all placed: the slot keeps where its
      // line pieces end and its fill pieces, ascending, begin.
      crossNext[r] = pieceNext[r];
      for (Crossing* c = first; c + 1 < last; c += 2) {
        const int64_t x0 = int64_t{c[0].whole} + (c[0].fraction ? 1 : 0), x1 = c[1].whole;
        if (x0 <= x1) put(from + static_cast<int64_t>(r), x0, x1);
      }
    }
  }
  for (size_t r = 0; r < rows; ++r) {
    Piece* first = pieces + pieceStart[r];
    Piece* last = pieces + pieceNext[r];
    if (first == last) continue;
    // The line pieces are sorted; the fill pieces after them already are,
    // and the two are read in one merged order.
    Piece* lineEnd = crossTotal ? pieces + crossNext[r] : last;
    insertionSort(first, lineEnd, [](const Piece& a, const Piece& b) { return a.x0 < b.x0; });
    Piece* fill = lineEnd;
    auto nextPiece = [&]() -> const Piece& {
      return fill == last || (first < lineEnd && first->x0 <= fill->x0) ? *first++ : *fill++;
    };
    // Overlapping and touching pieces make one run; the runs are cut to
    // the output.
    ShapeRun runs[64];
    int32_t n = 0;
    const int32_t y = static_cast<int32_t>(top + from + static_cast<int64_t>(r));
    const Piece& start = nextPiece();
    int64_t runFrom = start.x0, runTo = start.x1;
    auto flush = [&] {
      const int64_t a = std::max<int64_t>(left + runFrom, 0);
      const int64_t b = std::min<int64_t>(left + runTo, int64_t{t->width} - 1);
      if (a > b) return;
      runs[n++] = ShapeRun{static_cast<int32_t>(a), static_cast<int32_t>(b - a + 1), 255};
      if (n == 64) {
        ShapeRunsRow(t, y, runs, n);
        n = 0;
      }
    };
    while (first < lineEnd || fill < last) {
      const Piece& p = nextPiece();
      if (p.x0 <= runTo + 1) {
        runTo = std::max<int64_t>(runTo, p.x1);
        continue;
      }
      flush();
      runFrom = p.x0;
      runTo = p.x1;
    }
    flush();
    if (n) ShapeRunsRow(t, y, runs, n);
  }
}

ScratchCoverage::~ScratchCoverage() {
  if (!taken) return;
  // Left by a raise half read: cleared whole.
  if (std::uncaught_exceptions() > exceptions)
    std::memset(c.bytes.data(), 0, static_cast<size_t>(c.stride) * c.height);
  c.bytes.swap(drawContext.shapeScratch);
  if (drawContext.shapeScratch.size() > SCRATCH_KEPT)
    std::vector<uint8_t>().swap(drawContext.shapeScratch);
}

bool ScratchCoverage::Take(int32_t w, int32_t h) {
  if (taken || w < 1 || h < 1) return false;
  const int64_t stride = (int64_t{w} + 3) & ~int64_t{3};
  if (stride * h > SCRATCH_MAX) return false;
  std::vector<uint8_t>& scratch = drawContext.shapeScratch;
  // Grown with zeros, so it stays clear.
  if (scratch.size() < static_cast<size_t>(stride * h))
    scratch.resize(static_cast<size_t>(stride * h));
  c.bytes.swap(scratch);
  c.width = w;
  c.height = h;
  c.stride = static_cast<int32_t>(stride);
  taken = true;
  exceptions = std::uncaught_exceptions();
  return true;
}

void ScratchCoverage::emitRow(ShapeRunTarget* t, int32_t row, int32_t first, int32_t last,
                              int64_t left, int64_t top) {
  uint8_t* bytes = c.bytes.data() + static_cast<size_t>(row) * c.stride;
  runs.clear();
  const int32_t stop = last + 1;
  // The first byte from x on that is not zero: zeros are passed eight at a
  // time, and the first that is not is found in its word.
  auto nonZero = [&](int32_t x) {
    for (; x + 8 <= stop; x += 8) {
      uint64_t word;
      std::memcpy(&word, bytes + x, 8);
      if (word) return x + __builtin_ctzll(word) / 8;
    }
    while (x < stop && !bytes[x]) ++x;
    return x;
  };
  // A brush, or a window that notes what it shows, takes the row's
  // coverage as it lies, from its first byte that is not zero to its last.
  if (t->kind == ShapeRunTarget::BLIT || (t->kind == ShapeRunTarget::WINDOW && t->noted)) {
    const int32_t from = nonZero(first);
    if (from >= stop) return;
    int32_t to = stop;
    for (uint64_t word = 0; to - 8 >= from; to -= 8) {
      std::memcpy(&word, bytes + to - 8, 8);
      if (word) {
        to -= __builtin_clzll(word) / 8;
        break;
      }
    }
    while (!bytes[to - 1]) --to;
    coverageRow(t, top + row, left + from, bytes + from, to - from);
    std::memset(bytes + from, 0, static_cast<size_t>(to - from));
    return;
  }
  // The first byte after x that does not hold v: a run of one (the most
  // common with anti-aliasing) is told by the next byte, a longer one goes
  // on eight bytes at a time.
  auto runEnd = [&](int32_t x, uint8_t v) {
    int32_t end = x + 1;
    if (end >= stop || bytes[end] != v) return end;
    const uint64_t all = 0x0101010101010101ull * v;
    for (; end + 8 <= stop; end += 8) {
      uint64_t word;
      std::memcpy(&word, bytes + end, 8);
      if (const uint64_t differ = word ^ all) return end + __builtin_ctzll(differ) / 8;
    }
    while (end < stop && bytes[end] == v) ++end;
    return end;
  };
  int32_t touched = -1, end = first;
  for (int32_t x = nonZero(first); x < stop; x = nonZero(end)) {
    if (touched < 0) touched = x;
    const uint8_t v = bytes[x];
    end = runEnd(x, v);
    // Only what lies on the output is handed on.
    const int64_t from = std::max<int64_t>(left + x, 0);
    const int64_t to = std::min<int64_t>(left + end, t->width);
    if (from < to)
      runs.push_back(ShapeRun{static_cast<int32_t>(from), static_cast<int32_t>(to - from), v});
  }
  if (touched < 0) return;
  std::memset(bytes + touched, 0, static_cast<size_t>(end - touched));
  const int64_t y = top + row;
  if (!runs.empty() && y >= 0 && y < t->height)
    ShapeRunsRow(t, static_cast<int32_t>(y), runs.data(), static_cast<int32_t>(runs.size()));
}

bool ScratchCoverageIsClear() {
  const std::vector<uint8_t>& s = drawContext.shapeScratch;
  return std::all_of(s.begin(), s.end(), [](uint8_t b) { return b == 0; });
}
