// The index of a background picture's layers, kept beside its list: a table
// of the layers by position (bottom first), a key per layer that grows up
// the list, and a grid of 64-pixel cells that files each layer under the
// cells its area (with shadow and border) meets. Counting, finding a
// position, putting a layer in or taking one out, and finding the layers
// that meet a rectangle then cost what the one layer or the rectangle
// costs, not what the whole list costs.
// Invariants: order[i] is the layer at position i + 1 and the list holds
// the same layers in the same order; keys strictly grow with the position;
// a layer's slot is exact below `numbered` (elsewhere a hint, right when
// order[slot] is the layer); a filed layer is in every cell its filed
// rectangle meets, each entry holding that rectangle, or in the wide list;
// the filed rectangle is the layer's
// bounds as last computed (GetLayerBounds files what it computes, and every
// change of a layer's place or look computes its new bounds to refresh
// them).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "display/layer_private.h"

// A layer filed in a cell, with its filed rectangle: a look-up by area
// reads the entries of its cells one after the other, not the layers.
struct CellEntry {
  qmLayer* layer;
  LayerRect rect;
};

struct LayerIndex {
  // Cells of 2^cellShift pixels each way: 64, or more on a display that
  // scales its layers up, whose layers are as much larger there.
  int cellShift = 6;
  std::vector<qmLayer*> order;
  int32_t numbered = 0;
  std::unordered_map<uint64_t, std::vector<CellEntry>> cells;
  std::vector<qmLayer*> wide;  // layers that meet too many cells to file in each
  // Every layer given a name or a group (one may have lost it since), so
  // that looking a name up walks the named layers only.
  std::vector<qmLayer*> named;
  // Whether a layer was linked pending (drawn while the picture is the
  // output) since the last look found none: layers become pending only so,
  // or by taking over the state of one that is.
  bool mayBePending = false;
};

namespace {

constexpr int CELL_SHIFT = 6;        // cells of 64 x 64 pixels at a scale of 1
constexpr int MAX_CELL_SHIFT = 10;   // and of at most 1024 x 1024 at larger scales
constexpr int64_t WIDE_CELLS = 256;  // a layer meeting more cells is kept in the wide list
// Keys start in the middle of their range, a gap apart, so that layers go
// on top and under the bottom for 2^38 layers before the keys are dealt
// out again; a layer put between two takes the middle of their keys.
constexpr uint64_t KEY_BASE = uint64_t{1} << 62, KEY_GAP = uint64_t{1} << 24;

// The composer checks the index against the whole list in the sanitizer
// builds that the tests run, so that a change of a layer's area that was
// not filed shows as a failure instead of a missing layer on screen.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool CHECK_INDEX = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool CHECK_INDEX = true;
#else
constexpr bool CHECK_INDEX = false;
#endif
#else
constexpr bool CHECK_INDEX = false;
#endif

struct CellRange {
  int64_t x0, y0, x1, y1;
  int64_t count() const { return (x1 - x0 + 1) * (y1 - y0 + 1); }
};

CellRange cellsOf(const LayerRect& r, int shift) {
  return CellRange{int64_t{r.x} >> shift, int64_t{r.y} >> shift,
                   (int64_t{r.x} + r.width - 1) >> shift, (int64_t{r.y} + r.height - 1) >> shift};
}

// The cell size for the picture's layers: a display that scales them by f
// shows them f times as large, so its cells are as much larger (by whole
// powers of two, at the smaller factor), and a layer meets as many of them
// as it does of the picture's.
int cellShiftFor(const BGPic* pic) {
  const DisplayRecord* d = GetLayerDisplay();
  if (!DisplayScalesLayers(d, pic)) return CELL_SHIFT;
  const double f = std::min(d->scaleX, d->scaleY);
  int shift = CELL_SHIFT;
  for (double cell = 2; shift < MAX_CELL_SHIFT && f >= cell; cell *= 2) ++shift;
  return shift;
}

uint64_t cellKey(int64_t cx, int64_t cy) {
  return (uint64_t{static_cast<uint32_t>(cx)} << 32) | static_cast<uint32_t>(cy);
}

LayerRect filedRect(const qmLayer* layer) {
  return LayerRect{layer->filedX, layer->filedY, layer->filedWidth, layer->filedHeight};
}

bool filed(const qmLayer* layer) { return layer->filedWidth > 0 && layer->filedHeight > 0; }

// Takes one entry out of a list of layers (the last ones put in are the
// likeliest to go first).
void dropFrom(std::vector<qmLayer*>* list, const qmLayer* layer) {
  auto at = std::find(list->rbegin(), list->rend(), layer);
  if (at == list->rend()) return;
  *at = list->back();
  list->pop_back();
}

// The layer's entry in a cell's list, or null.
CellEntry* entryOf(std::vector<CellEntry>* list, const qmLayer* layer) {
  for (auto at = list->rbegin(); at != list->rend(); ++at)
    if (at->layer == layer) return &*at;
  return nullptr;
}

void unfile(LayerIndex* index, qmLayer* layer) {
  if (filed(layer)) {
    CellRange c = cellsOf(filedRect(layer), index->cellShift);
    if (c.count() > WIDE_CELLS) {
      dropFrom(&index->wide, layer);
    } else {
      for (int64_t cy = c.y0; cy <= c.y1; ++cy)
        for (int64_t cx = c.x0; cx <= c.x1; ++cx) {
          auto cell = index->cells.find(cellKey(cx, cy));
          if (cell == index->cells.end()) continue;
          std::vector<CellEntry>& list = cell->second;
          if (CellEntry* e = entryOf(&list, layer)) {
            *e = list.back();
            list.pop_back();
          }
          if (list.empty()) index->cells.erase(cell);
        }
    }
  }
  layer->filedX = layer->filedY = 0;
  layer->filedWidth = layer->filedHeight = -1;
}

void file(LayerIndex* index, qmLayer* layer, const LayerRect& r) {
  layer->filedX = r.x;
  layer->filedY = r.y;
  layer->filedWidth = r.width;
  layer->filedHeight = r.height;
  if (!filed(layer)) return;
  CellRange c = cellsOf(r, index->cellShift);
  if (c.count() > WIDE_CELLS) {
    index->wide.push_back(layer);
    return;
  }
  for (int64_t cy = c.y0; cy <= c.y1; ++cy)
    for (int64_t cx = c.x0; cx <= c.x1; ++cx)
      index->cells[cellKey(cx, cy)].push_back(CellEntry{layer, r});
}

// Files every layer again under cells of 2^shift pixels.
void reshift(LayerIndex* index, int shift) {
  index->cells.clear();
  index->wide.clear();
  index->cellShift = shift;
  for (qmLayer* l : index->order)
    if (filed(l)) file(index, l, filedRect(l));
}

// Deals the keys out again, a gap apart, bottom first.
void rekey(LayerIndex* index) {
  uint64_t key = KEY_BASE;
  for (qmLayer* l : index->order) {
    l->orderKey = key;
    key += KEY_GAP;
  }
}

// The key of the layer just put at index i of the table.
void keyAt(LayerIndex* index, size_t i) {
  std::vector<qmLayer*>& order = index->order;
  qmLayer* layer = order[i];
  const bool below = i > 0, above = i + 1 < order.size();
  if (!below && !above) {
    layer->orderKey = KEY_BASE;
    return;
  }
  if (!above) {
    uint64_t under = order[i - 1]->orderKey;
    if (under <= UINT64_MAX - KEY_GAP) {
      layer->orderKey = under + KEY_GAP;
      return;
    }
  } else if (!below) {
    uint64_t over = order[i + 1]->orderKey;
    if (over > KEY_GAP) {
      layer->orderKey = over - KEY_GAP;
      return;
    }
  } else {
    uint64_t under = order[i - 1]->orderKey, over = order[i + 1]->orderKey;
    if (over - under >= 2) {
      layer->orderKey = under + (over - under) / 2;
      return;
    }
  }
  rekey(index);
}

// The layers' slots are exact from index i upward no more.
void shifted(LayerIndex* index, size_t i) {
  index->numbered = std::min(index->numbered, static_cast<int32_t>(i));
}

void linkNode(BGPic* pic, qmLayer* layer, qmLayer* under) {
  Node* n = &layer->node;
  Node* after = under ? &under->node : reinterpret_cast<Node*>(&pic->layers.head);
  n->succ = after->succ;
  n->pred = after;
  after->succ->pred = n;
  after->succ = n;
}

void unlinkNode(qmLayer* layer) {
  Node* n = &layer->node;
  if (!n->succ || !n->pred) return;
  n->pred->succ = n->succ;
  n->succ->pred = n->pred;
  n->succ = n->pred = nullptr;
}

// Puts a layer that is in no list at index i of the picture's table and
// list.
void place(BGPic* pic, qmLayer* layer, size_t i) {
  LayerIndex* index = pic->layerIndex;
  linkNode(pic, layer, i > 0 ? index->order[i - 1] : nullptr);
  index->order.insert(index->order.begin() + static_cast<ptrdiff_t>(i), layer);
  layer->slot = static_cast<int32_t>(i);
  if (i + 1 == index->order.size() && index->numbered == static_cast<int32_t>(i))
    index->numbered = static_cast<int32_t>(i) + 1;
  else
    shifted(index, i + 1);
  keyAt(index, i);
}

// Takes a layer out of the picture's table and list (its filing stays).
void lift(BGPic* pic, qmLayer* layer) {
  LayerIndex* index = pic->layerIndex;
  int32_t i = LayerIndexOf(pic, layer);
  unlinkNode(layer);
  if (i < 0) return;
  index->order.erase(index->order.begin() + i);
  shifted(index, static_cast<size_t>(i));
}

// A layer that the composer would draw into the area but the index did not
// give: its area changed without being filed.
void checkAgainstList(const BGPic* pic, const LayerIndex* index, const LayerRect& area,
                      const std::vector<qmLayer*>& found) {
  for (qmLayer* l = FirstLayer(pic); l; l = NextLayer(l)) {
    if (l->type == LAYER_NOOBJECT || l->hidden || l->pending || !l->display) continue;
    LayerRect bounds;
    LayerBoundsOf(l, l->display, &bounds);
    if (!RectsOverlap(bounds, area)) continue;
    if (std::find(found.begin(), found.end(), l) != found.end()) continue;
    std::fprintf(stderr,
                 "layer index: the layer at %d (type %d) meets %d,%d %dx%d at %d,%d %dx%d but "
                 "is filed at %d,%d %dx%d\n",
                 static_cast<int>(std::find(index->order.begin(), index->order.end(), l) -
                                  index->order.begin()) +
                     1,
                 l->type, area.x, area.y, area.width, area.height, bounds.x, bounds.y, bounds.width,
                 bounds.height, l->filedX, l->filedY, l->filedWidth, l->filedHeight);
    std::abort();
  }
}

}  // namespace

void LinkLayer(BGPic* pic, qmLayer* layer, int32_t position) {
  if (!pic->layerIndex) pic->layerIndex = new LayerIndex;
  LayerIndex* index = pic->layerIndex;
  const int32_t count = static_cast<int32_t>(index->order.size());
  // -1 or past the top: on top; 1 (or 0): at the bottom; n: after the
  // (n-1)-th layer.
  size_t i = position < 0 || position > count ? static_cast<size_t>(count)
                                              : static_cast<size_t>(std::max(position - 1, 0));
  // The display's scale changed since the last layer came: the cells
  // follow it.
  if (const int shift = cellShiftFor(pic); shift != index->cellShift) reshift(index, shift);
  layer->picture = pic;
  layer->filedWidth = layer->filedHeight = -1;
  if (layer->pending) index->mayBePending = true;
  place(pic, layer, i);
  pic->layerCount = count + 1;
  NoteLayerNamed(layer);
}

void UnlinkLayer(qmLayer* layer) {
  BGPic* pic = layer->picture;
  if (!pic || !pic->layerIndex) {
    unlinkNode(layer);
    return;
  }
  LayerIndex* index = pic->layerIndex;
  unfile(index, layer);
  dropFrom(&index->named, layer);
  lift(pic, layer);
  layer->picture = nullptr;
  pic->layerCount = static_cast<int32_t>(index->order.size());
  if (index->order.empty()) {
    delete index;
    pic->layerIndex = nullptr;
  }
}

void RestackLayer(qmLayer* layer, int32_t position) {
  BGPic* pic = layer->picture;
  if (!pic || !pic->layerIndex) return;
  lift(pic, layer);
  const int32_t count = static_cast<int32_t>(pic->layerIndex->order.size());
  place(pic, layer, static_cast<size_t>(std::clamp(position - 1, 0, count)));
}

void SwapLayerPlaces(qmLayer* a, qmLayer* b) {
  BGPic* pic = a->picture;
  if (!pic || pic != b->picture || a == b) return;
  int32_t ia = LayerIndexOf(pic, a), ib = LayerIndexOf(pic, b);
  if (ia > ib) {
    std::swap(a, b);
    std::swap(ia, ib);
  }
  // b takes a's place, then a takes b's.
  lift(pic, b);
  place(pic, b, static_cast<size_t>(ia));
  lift(pic, a);
  place(pic, a, static_cast<size_t>(ib));
}

int32_t LayerIndexOf(const BGPic* pic, const qmLayer* layer) {
  LayerIndex* index = pic ? pic->layerIndex : nullptr;
  if (!index || !layer) return -1;
  std::vector<qmLayer*>& order = index->order;
  const int32_t slot = layer->slot;
  if (slot >= 0 && static_cast<size_t>(slot) < order.size() && order[slot] == layer) return slot;
  // Number the table upward from where the slots stopped being exact until
  // the layer is met.
  for (int32_t i = index->numbered; static_cast<size_t>(i) < order.size(); ++i) {
    order[i]->slot = i;
    index->numbered = i + 1;
    if (order[i] == layer) return i;
  }
  return -1;
}

qmLayer* LayerAtIndex(const BGPic* pic, int32_t i) {
  const LayerIndex* index = pic ? pic->layerIndex : nullptr;
  if (!index || i < 0 || static_cast<size_t>(i) >= index->order.size()) return nullptr;
  return index->order[i];
}

void FileLayerArea(qmLayer* layer, const LayerRect& bounds) {
  BGPic* pic = layer->picture;
  if (!pic || !pic->layerIndex) return;
  const LayerRect old = filedRect(layer);
  if (old.x == bounds.x && old.y == bounds.y && old.width == bounds.width &&
      old.height == bounds.height)
    return;
  const bool was = filed(layer), is = bounds.width > 0 && bounds.height > 0;
  if (was && is) {
    const int shift = pic->layerIndex->cellShift;
    CellRange a = cellsOf(old, shift), b = cellsOf(bounds, shift);
    if (a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1) {
      // The same cells: only the rectangle changes, in each entry.
      layer->filedX = bounds.x;
      layer->filedY = bounds.y;
      layer->filedWidth = bounds.width;
      layer->filedHeight = bounds.height;
      if (b.count() <= WIDE_CELLS)
        for (int64_t cy = b.y0; cy <= b.y1; ++cy)
          for (int64_t cx = b.x0; cx <= b.x1; ++cx) {
            auto cell = pic->layerIndex->cells.find(cellKey(cx, cy));
            if (cell == pic->layerIndex->cells.end()) continue;
            if (CellEntry* e = entryOf(&cell->second, layer)) e->rect = bounds;
          }
      return;
    }
  }
  unfile(pic->layerIndex, layer);
  file(pic->layerIndex, layer, bounds);
}

void FindLayersInArea(const BGPic* pic, const LayerRect& area, std::vector<qmLayer*>* out) {
  out->clear();
  LayerIndex* index = pic ? pic->layerIndex : nullptr;
  if (!index || area.width < 1 || area.height < 1) return;
  const CellRange c = cellsOf(area, index->cellShift);
  if (c.count() >= static_cast<int64_t>(index->order.size())) {
    // As many cells as layers: the table, already in order, is shorter.
    for (qmLayer* l : index->order)
      if (filed(l) && RectsOverlap(filedRect(l), area)) out->push_back(l);
  } else {
    // A layer filed in several of the area's cells is taken in the first
    // of them only: the one at the lower corner of where its cells and
    // the area's meet.
    for (int64_t cy = c.y0; cy <= c.y1; ++cy)
      for (int64_t cx = c.x0; cx <= c.x1; ++cx) {
        auto cell = index->cells.find(cellKey(cx, cy));
        if (cell == index->cells.end()) continue;
        for (const CellEntry& e : cell->second) {
          if (!RectsOverlap(e.rect, area)) continue;
          const CellRange own = cellsOf(e.rect, index->cellShift);
          if (std::max(own.x0, c.x0) == cx && std::max(own.y0, c.y0) == cy) out->push_back(e.layer);
        }
      }
    for (qmLayer* l : index->wide)
      if (RectsOverlap(filedRect(l), area)) out->push_back(l);
    std::sort(out->begin(), out->end(),
              [](const qmLayer* a, const qmLayer* b) { return a->orderKey < b->orderKey; });
  }
  if (CHECK_INDEX) checkAgainstList(pic, index, area, *out);
}

void NoteLayerNamed(qmLayer* layer) {
  BGPic* pic = layer->picture;
  if (!pic || !pic->layerIndex || (!layer->name && !layer->group)) return;
  std::vector<qmLayer*>& named = pic->layerIndex->named;
  if (std::find(named.begin(), named.end(), layer) == named.end()) named.push_back(layer);
}

const std::vector<qmLayer*>* NamedLayers(const BGPic* pic) {
  const LayerIndex* index = pic ? pic->layerIndex : nullptr;
  if (!index) return nullptr;
  if (CHECK_INDEX)
    for (qmLayer* l = FirstLayer(pic); l; l = NextLayer(l))
      if ((l->name || l->group) &&
          std::find(index->named.begin(), index->named.end(), l) == index->named.end()) {
        std::fprintf(stderr, "layer index: the layer named \"%s\" (group \"%s\") is not noted\n",
                     l->name ? l->name : "", LayerGroupName(l));
        std::abort();
      }
  return &index->named;
}

bool AnyLayerPending(const BGPic* pic) {
  LayerIndex* index = pic ? pic->layerIndex : nullptr;
  if (!index || !index->mayBePending) return false;
  for (const qmLayer* l : index->order)
    if (l->pending) return true;
  index->mayBePending = false;
  return false;
}
