// The index of a background picture's layers, kept beside its list: the
// layers in blocks of consecutive layers with the count of layers before
// each block, and a key per layer that grows up the list, so that the
// layer at a position and the position of a layer are found in a few
// steps; a grid of 64-pixel cells that files each layer under the cells
// its area (with shadow and border) meets; and the layers by name and by
// group name. Beside the pictures' indexes, one index of shown objects
// links the layers that show each brush, anim, text object, picture or
// video. Counting, finding a position or a name, putting a layer in or
// taking one out, and finding the layers that meet a rectangle or show an
// object then cost what the one layer, name, object or rectangle costs,
// not what the whole list costs.
// Invariants: the blocks hold the layers of the list and no other, in its
// order (some may be empty), each layer naming its block; the sums are those of
// the blocks' sizes; keys strictly grow up the list; a filed layer is in
// every cell its filed rectangle meets, each entry holding that rectangle,
// or in the wide list; the filed rectangle is the layer's bounds as last
// computed (GetLayerBounds files what it computes, and every change of a
// layer's place or look computes its new bounds to refresh them); a layer
// with a name or a group is filed under the hash of each, in the text mode
// of the picture's name tables; a linked layer is linked with the other
// layers that show its object (its type and source, as they are).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "display/layer_private.h"
#include "platform/linux/platform.h"

// A layer filed in a cell (its record's slot number in the layer pool),
// with its filed rectangle: a look-up by area reads the entries of its
// cells one after the other, not the layers. Sixteen bytes, four to a
// cache line: a layer is filed in several cells.
struct CellEntry {
  uint32_t slot;
  int32_t x, y;
  uint16_t width, height;
  LayerRect rect() const { return LayerRect{x, y, width, height}; }
};

// An open table of entries with linear probing and no tombstones: the
// entries of a key lie from its home place onwards up to the first empty
// place, and taking one out moves the later entries of its run back into
// the gap. A look-up reads one run of a flat array, not a node per entry,
// and filing allocates only when the table doubles. An entry's tag is 0
// in an empty place.
template <typename Entry>
class OpenTable {
 public:
  void clear() {
    places_.clear();
    count_ = 0;
  }
  // Calls f(entry) for each entry filed under the key until f returns true.
  template <typename F>
  void forKey(uint64_t key, F f) const {
    if (places_.empty()) return;
    const size_t mask = places_.size() - 1;
    for (size_t i = home(key); places_[i].tag; i = (i + 1) & mask)
      if (places_[i].key() == key && f(places_[i])) return;
  }
  // Makes room for one more entry; when memory has run out it throws
  // std::bad_alloc and the table is as it was.
  void reserveOne() {
    if ((count_ + 1) * 2 > places_.size()) resize(std::max<size_t>(16, places_.size() * 2));
  }
  // Files the entry; where it went.
  Entry* insert(Entry entry) {
    reserveOne();
    const size_t mask = places_.size() - 1;
    size_t i = home(entry.key());
    while (places_[i].tag) i = (i + 1) & mask;
    places_[i] = std::move(entry);
    ++count_;
    return &places_[i];
  }
  size_t size() const { return count_; }
  void swap(OpenTable& other) {
    places_.swap(other.places_);
    std::swap(count_, other.count_);
  }
  // The entry of the key with the tag, or null.
  Entry* find(uint64_t key, uint32_t tag) {
    if (places_.empty()) return nullptr;
    const size_t mask = places_.size() - 1;
    for (size_t i = home(key); places_[i].tag; i = (i + 1) & mask)
      if (places_[i].tag == tag && places_[i].key() == key) return &places_[i];
    return nullptr;
  }
  // Takes out the entry of the key with the tag; false when there is none.
  bool erase(uint64_t key, uint32_t tag, Entry* taken = nullptr) {
    Entry* found = find(key, tag);
    if (!found) return false;
    if (taken) *taken = std::move(*found);
    const size_t mask = places_.size() - 1;
    size_t i = static_cast<size_t>(found - places_.data());
    for (size_t j = (i + 1) & mask; places_[j].tag; j = (j + 1) & mask) {
      // An entry whose home lies cyclically in (i, j] stays; any other
      // moves back into the gap at i.
      const size_t h = home(places_[j].key());
      if (i <= j ? (h > i && h <= j) : (h > i || h <= j)) continue;
      places_[i] = std::move(places_[j]);
      i = j;
    }
    places_[i] = Entry{};
    --count_;
    // A table emptied by removals gives its memory back. Taking out never
    // fails: when memory has run out (the layers being freed at the end of
    // a run that spent it), the table stays as large as it is.
    if (places_.size() > 64 && count_ * 8 < places_.size()) {
      try {
        resize(places_.size() / 4);
      } catch (const std::bad_alloc&) {
      }
    }
    return true;
  }

 private:
  size_t home(uint64_t key) const {
    const uint64_t h = key * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h ^ (h >> 32)) & (places_.size() - 1);
  }
  void resize(size_t capacity) {
    std::vector<Entry> old(capacity);
    old.swap(places_);
    count_ = 0;
    for (Entry& e : old)
      if (e.tag) insert(std::move(e));
  }
  std::vector<Entry> places_;
  size_t count_ = 0;
};

// A layer filed under the hash of its name: tag is its record's slot in
// the layer pool plus one. Names are unique in a picture, so the entries
// of a hash are few.
struct NameEntry {
  uint64_t hash;
  uint32_t tag;
  uint64_t key() const { return hash; }
};

// Where a layer with a name or a group is filed, by its slot plus one
// (tag): the hash of each, whether it has a name, and its place in the
// list of its group's hash (-1: none).
struct NameFiling {
  uint64_t nameHash, groupHash;
  uint32_t tag;
  bool named;
  int32_t groupAt;
  uint64_t key() const { return tag; }
};

// The layers of a picture by name and by group name, each under the hash
// of the text as case-blind comparison sees it in the text mode of the run
// (filed again when the mode is another).
struct LayerNames {
  int32_t textMode = -1;
  OpenTable<NameEntry> byName;
  // A group may hold any number of layers: each hash has a list, from
  // which a layer is taken out at its place.
  std::unordered_map<uint64_t, std::vector<qmLayer*>> byGroup;
  OpenTable<NameFiling> filings;
};

// The entries filed in one cell, under the cell's key (tag 1 in a place in
// use). The cells lie in one flat table: finding a cell reads its place,
// then its entries, with no node between.
struct CellList {
  uint64_t cell;
  uint32_t tag;
  std::vector<CellEntry> entries;
  uint64_t key() const { return cell; }
};

// A run of consecutive layers of the list, in order, by their records'
// slots in the layer pool, in the block's own record: a look-up reads the
// block's entries right after its count, and 10^5 layers keep 400 KB of
// entries, which stay in the processor's cache; `at` is its place among
// the index's blocks.
struct LayerBlock {
  static constexpr int32_t CAPACITY = 128;
  int32_t at = 0;
  int32_t size = 0;
  uint32_t slots[CAPACITY];

  qmLayer* layer(int32_t i) const { return LayerInSlot(slots[i]); }
  // The layer's place in the block, which holds it.
  int32_t placeOf(const qmLayer* layer) const {
    const uint32_t slot = layer->poolSlot;
    for (int32_t i = 0; i < size; ++i)
      if (slots[i] == slot) return i;
    std::abort();
  }
  // Puts n entries in at place i, after moving those from i up.
  void insert(int32_t i, const uint32_t* entries, int32_t n) {
    std::memmove(slots + i + n, slots + i, sizeof(uint32_t) * static_cast<size_t>(size - i));
    std::memcpy(slots + i, entries, sizeof(uint32_t) * static_cast<size_t>(n));
    size += n;
  }
  void erase(int32_t i) {
    std::memmove(slots + i, slots + i + 1, sizeof(uint32_t) * static_cast<size_t>(size - i - 1));
    --size;
  }
};

struct LayerIndex {
  // Cells of 2^baseShift pixels each way: 64, or more on a display that
  // scales its layers up, whose layers are as much larger there. Where
  // many small layers crowd the cells, the cells in use (2^cellShift) are
  // made finer, so that a look-up reads a short list whatever the number
  // of layers.
  int baseShift = 6;
  int cellShift = 6;
  size_t entries = 0;       // the cells' entries together
  size_t finerEntries = 0;  // what they would be in cells half as large
  // Finer cells are tried again only once there are this many entries; a
  // finer level goes back to a coarser one once the wide list holds more
  // than coarsenWide layers.
  size_t refineAt = 0;
  size_t coarsenWide = 0;
  // The list in blocks, in order. A block emptied by removals stays among
  // them until they are as many as the others (compactBlocks), so that
  // taking layers out does not renumber every block each time one empties.
  std::vector<LayerBlock*> blocks;
  std::vector<int32_t> sums;  // Fenwick tree of the blocks' sizes (from 1)
  int32_t emptyBlocks = 0;    // blocks emptied since the last compaction
  // A block made before a layer is put in, for the split that putting it
  // in may need (makeRoom).
  LayerBlock* spare = nullptr;
  int32_t count = 0;
  // Layers shown but filed under no cell because memory ran out as they
  // were filed (their filed width UNFILED_NO_MEMORY): while there are any,
  // a look-up by area walks the list for them.
  int32_t unfiledShown = 0;
  LayerIndex() = default;
  LayerIndex(const LayerIndex&) = delete;
  LayerIndex& operator=(const LayerIndex&) = delete;
  ~LayerIndex() {
    for (LayerBlock* b : blocks) delete b;
    delete spare;
  }
  OpenTable<CellList> cells;
  std::vector<qmLayer*> wide;  // layers that meet too many cells to file in each
  LayerNames names;
  // Whether a layer was linked pending (drawn while the picture is the
  // output) since the last look found none: layers become pending only so,
  // or by taking over the state of one that is.
  bool mayBePending = false;
};

namespace {

constexpr int CELL_SHIFT = 6;       // cells of 64 x 64 pixels at a scale of 1
constexpr int MAX_CELL_SHIFT = 10;  // and of at most 1024 x 1024 at larger scales
constexpr int MIN_CELL_SHIFT = 3;   // cells made finer for crowds are 8 x 8 pixels or more
// Cells holding this many entries each on average are made finer when the
// layers are small enough for the finer cells to hold each in two of them
// on average (larger ones would be filed in many cells, costing memory for
// each), if that shortens what a look-up reads by a quarter or more.
constexpr size_t CROWDED_CELLS = 48;
constexpr size_t FINE_ENTRIES_PER_LAYER = 2;
constexpr int64_t WIDE_CELLS = 256;  // a layer meeting more cells is kept in the wide list
// and so is one wider or taller than a cell entry holds
constexpr int32_t CELL_ENTRY_SIDE = UINT16_MAX;
// The filed width of a shown layer that memory ran out for as it was filed
// (-1: not filed).
constexpr int32_t UNFILED_NO_MEMORY = -2;
// Keys start in the middle of their range, a gap apart, so that layers go
// on top and under the bottom for 2^38 layers before keys are dealt out
// again; a layer put between two takes the middle of their keys.
constexpr uint64_t KEY_BASE = uint64_t{1} << 62, KEY_GAP = uint64_t{1} << 24;
// A block of this many layers is cut in two; one of fewer than BLOCK_MERGE
// joins a neighbour with room. A block's entries are half a kilobyte: a
// removal finds its layer among them and closes the gap reading a few
// cache lines, while the tree over the blocks stays shallow (a few
// thousand blocks at 10^5 layers).
constexpr int32_t BLOCK_SPLIT = LayerBlock::CAPACITY, BLOCK_MERGE = 16;
// Where two keys have no key between them, the layers of the smallest
// range of 2^b keys around them (b from 8) that holds fewer than
// (4/3)^b layers are dealt out evenly over it, at least 1.5^b keys apart:
// a relabelling costs what the layers of the range cost, and a range
// filled again takes many inserts.
constexpr int SPREAD_FIRST_BITS = 8;
constexpr double SPREAD_GROWTH = 1.5;

// In the sanitizer builds that the tests run, the look-ups check the index
// against the whole list while the list is short, so that a change of a
// layer's area, name or object that was not filed shows as a failure
// instead of a missing layer on screen.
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

// The entries a rectangle would take in cells half as large as those of
// the shift.
size_t finerCells(const LayerRect& r, int shift) {
  return static_cast<size_t>(cellsOf(r, shift - 1).count());
}

uint64_t cellKey(int64_t cx, int64_t cy) {
  return (uint64_t{static_cast<uint32_t>(cx)} << 32) | static_cast<uint32_t>(cy);
}

constexpr uint32_t CELL_TAG = 1;

// The entries of a cell, or null when none is filed there.
std::vector<CellEntry>* cellAt(LayerIndex* index, int64_t cx, int64_t cy) {
  CellList* cell = index->cells.find(cellKey(cx, cy), CELL_TAG);
  return cell ? &cell->entries : nullptr;
}

LayerRect filedRect(const qmLayer* layer) {
  return LayerRect{layer->filedX, layer->filedY, layer->filedWidth, layer->filedHeight};
}

bool filed(const qmLayer* layer) { return layer->filedWidth > 0 && layer->filedHeight > 0; }

// Whether a shown layer that memory ran out for as it was filed meets the
// area (its bounds are measured again).
bool unfiledMeets(const qmLayer* layer, const LayerRect& area) {
  if (layer->filedWidth != UNFILED_NO_MEMORY || !layer->display) return false;
  LayerRect bounds;
  LayerBoundsOf(layer, layer->display, &bounds);
  return RectsOverlap(bounds, area);
}

// Whether a filed rectangle goes in the wide list rather than its cells.
bool isWide(const LayerRect& r, const CellRange& c) {
  return c.count() > WIDE_CELLS || r.width > CELL_ENTRY_SIDE || r.height > CELL_ENTRY_SIDE;
}

CellEntry entryFor(const qmLayer* layer, const LayerRect& r) {
  return CellEntry{layer->poolSlot, r.x, r.y, static_cast<uint16_t>(r.width),
                   static_cast<uint16_t>(r.height)};
}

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
  const uint32_t slot = layer->poolSlot;
  for (auto at = list->rbegin(); at != list->rend(); ++at)
    if (at->slot == slot) return &*at;
  return nullptr;
}

// Takes the layer's entries out of the cells of the range, those it has;
// how many it had.
size_t dropEntries(LayerIndex* index, const qmLayer* layer, const CellRange& c) {
  size_t taken = 0;
  for (int64_t cy = c.y0; cy <= c.y1; ++cy)
    for (int64_t cx = c.x0; cx <= c.x1; ++cx) {
      std::vector<CellEntry>* list = cellAt(index, cx, cy);
      if (!list) continue;
      if (CellEntry* e = entryOf(list, layer)) {
        *e = list->back();
        list->pop_back();
        ++taken;
      }
      if (list->empty()) index->cells.erase(cellKey(cx, cy), CELL_TAG);
    }
  return taken;
}

void setFiledRect(qmLayer* layer, int32_t x, int32_t y, int32_t width, int32_t height) {
  layer->filedX = x;
  layer->filedY = y;
  layer->filedWidth = width;
  layer->filedHeight = height;
}

void unfile(LayerIndex* index, qmLayer* layer) {
  if (layer->filedWidth == UNFILED_NO_MEMORY) {
    --index->unfiledShown;
  } else if (filed(layer)) {
    CellRange c = cellsOf(filedRect(layer), index->cellShift);
    if (isWide(filedRect(layer), c)) {
      dropFrom(&index->wide, layer);
    } else {
      index->entries -= dropEntries(index, layer, c);
      index->finerEntries -= finerCells(filedRect(layer), index->cellShift);
    }
  }
  setFiledRect(layer, 0, 0, -1, -1);
}

// Files the layer under the rectangle. When memory runs out on the way it
// throws std::bad_alloc, with the layer's entries made so far still in the
// cells (they are taken out with the filed rectangle it was given).
void fileOrThrow(LayerIndex* index, qmLayer* layer, const LayerRect& r) {
  setFiledRect(layer, r.x, r.y, r.width, r.height);
  if (!filed(layer)) return;
  CellRange c = cellsOf(r, index->cellShift);
  if (isWide(r, c)) {
    index->wide.push_back(layer);
    return;
  }
  const CellEntry entry = entryFor(layer, r);
  for (int64_t cy = c.y0; cy <= c.y1; ++cy)
    for (int64_t cx = c.x0; cx <= c.x1; ++cx) {
      std::vector<CellEntry>* list = cellAt(index, cx, cy);
      if (!list) list = &index->cells.insert(CellList{cellKey(cx, cy), CELL_TAG, {}})->entries;
      list->push_back(entry);
    }
  index->entries += static_cast<size_t>(c.count());
  index->finerEntries += finerCells(r, index->cellShift);
}

// Files the layer under the rectangle. Filing never fails: when memory runs
// out, the entries made are taken out again and the layer is counted among
// those that look-ups walk the list for, until it is filed again.
void file(LayerIndex* index, qmLayer* layer, const LayerRect& r) {
  try {
    fileOrThrow(index, layer, r);
  } catch (const std::bad_alloc&) {
    const CellRange c = cellsOf(r, index->cellShift);
    if (!isWide(r, c)) dropEntries(index, layer, c);
    setFiledRect(layer, 0, 0, UNFILED_NO_MEMORY, -1);
    ++index->unfiledShown;
  }
}

// Files every layer again under cells of 2^shift pixels. The new cells are
// made beside those in use, which they replace once every layer is in
// them: when memory runs out on the way (std::bad_alloc) the index stays
// as it was.
void reshift(const BGPic* pic, int shift) {
  LayerIndex* index = pic->layerIndex;
  LayerIndex fresh;
  fresh.cellShift = shift;
  for (qmLayer* l = FirstLayer(pic); l; l = NextLayer(l))
    if (filed(l)) fileOrThrow(&fresh, l, filedRect(l));
  index->cells.swap(fresh.cells);
  index->wide.swap(fresh.wide);
  index->entries = fresh.entries;
  index->finerEntries = fresh.finerEntries;
  index->cellShift = shift;
}

// What a look-up of a small area reads: a cell's entries on average, and
// the wide list.
double lookupCost(const LayerIndex* index) {
  const double cells = static_cast<double>(std::max<size_t>(index->cells.size(), 1));
  return static_cast<double>(index->entries) / cells + static_cast<double>(index->wide.size());
}

// Fits the cells to the layers filed: finer where small layers crowd them
// (10^5 layers of a few pixels on a window leave a thousand in a cell of
// 64 pixels), coarser again when layers too large for the finer cells
// fill the wide list. Each change files every layer again; the next try
// waits until the entries or the wide list have doubled, so that filing
// stays of constant cost on average.
void fitCellsOrThrow(const BGPic* pic) {
  LayerIndex* index = pic->layerIndex;
  const size_t inCells = static_cast<size_t>(index->count) - index->wide.size();
  if (index->cellShift > MIN_CELL_SHIFT && index->entries >= index->refineAt &&
      index->entries > CROWDED_CELLS * index->cells.size() &&
      index->finerEntries <= FINE_ENTRIES_PER_LAYER * inCells) {
    const double before = lookupCost(index);
    const size_t entries = index->entries;
    reshift(pic, index->cellShift - 1);
    if (lookupCost(index) * 4 > before * 3) {
      // The layers lie on one another: finer cells do not part them.
      reshift(pic, index->cellShift + 1);
      index->refineAt = 2 * entries;
    } else {
      index->refineAt = 0;
    }
    index->coarsenWide = std::max(2 * index->wide.size(), CROWDED_CELLS);
  } else if (index->cellShift < index->baseShift && index->wide.size() > index->coarsenWide) {
    reshift(pic, index->cellShift + 1);
    index->refineAt = 2 * index->entries;
    index->coarsenWide = std::max(2 * index->wide.size(), CROWDED_CELLS);
  }
}

void fitCells(const BGPic* pic) {
  LayerIndex* index = pic->layerIndex;
  try {
    fitCellsOrThrow(pic);
  } catch (const std::bad_alloc&) {
    // Memory ran out: the cells stay as reshift left them, whole, and the
    // next try waits until the entries or the wide list have doubled.
    index->refineAt = 2 * index->entries;
    index->coarsenWide = std::max(2 * index->wide.size(), CROWDED_CELLS);
  }
}

// ---- Positions ----
// The list is cut into blocks of consecutive layers, each an array, and a
// Fenwick tree over the blocks' sizes counts the layers before a block: a
// position is found in the tree's depth and a short array, and a layer is
// put in or taken out by moving at most one block's worth of entries,
// all of them lying together in memory.

int32_t blockCount(const LayerIndex* index) { return static_cast<int32_t>(index->blocks.size()); }

// Numbers the blocks and sums their sizes again (after a block came or
// went).
void recount(LayerIndex* index) {
  const int32_t n = blockCount(index);
  index->sums.assign(static_cast<size_t>(n) + 1, 0);
  for (int32_t i = 1; i <= n; ++i) {
    LayerBlock* b = index->blocks[static_cast<size_t>(i - 1)];
    b->at = i - 1;
    index->sums[static_cast<size_t>(i)] += b->size;
    const int32_t up = i + (i & -i);
    if (up <= n) index->sums[static_cast<size_t>(up)] += index->sums[static_cast<size_t>(i)];
  }
}

// Takes the empty blocks out and numbers the others again: after as many
// blocks have emptied as there are others, so that it costs a constant
// per block emptied.
void compactBlocks(LayerIndex* index) {
  size_t kept = 0;
  for (LayerBlock* b : index->blocks) {
    if (b->size)
      index->blocks[kept++] = b;
    else
      delete b;
  }
  index->blocks.resize(kept);
  index->emptyBlocks = 0;
  recount(index);
}

void addToBlock(LayerIndex* index, int32_t at, int32_t delta) {
  for (int32_t i = at + 1; i <= blockCount(index); i += i & -i)
    index->sums[static_cast<size_t>(i)] += delta;
}

// The layers in the blocks before the at-th.
int32_t layersBefore(const LayerIndex* index, int32_t at) {
  int32_t n = 0;
  for (int32_t i = at; i > 0; i -= i & -i) n += index->sums[static_cast<size_t>(i)];
  return n;
}

// The block holding the 0-based position i (below the count) and i's
// place in it.
LayerBlock* blockOf(const LayerIndex* index, int32_t i, int32_t* offset) {
  const int32_t n = blockCount(index);
  int32_t at = 0;
  int32_t step = 1;
  while (step * 2 <= n) step *= 2;
  for (; step; step /= 2)
    if (at + step <= n && index->sums[static_cast<size_t>(at + step)] <= i) {
      at += step;
      i -= index->sums[static_cast<size_t>(at)];
    }
  *offset = i;
  return index->blocks[static_cast<size_t>(at)];
}

// Makes what putting one layer in may need (a block for a split, room in
// the arrays of blocks and sums) before anything changes: when memory has
// run out it throws std::bad_alloc and the index is as it was.
void makeRoom(LayerIndex* index) {
  if (!index->spare) index->spare = new LayerBlock;
  const size_t blocks = index->blocks.size() + 1;
  if (index->blocks.capacity() < blocks)
    index->blocks.reserve(std::max(blocks, 2 * index->blocks.capacity()));
  if (index->sums.capacity() < blocks + 1)
    index->sums.reserve(std::max(blocks + 1, 2 * index->sums.capacity()));
}

LayerBlock* takeSpare(LayerIndex* index) {
  LayerBlock* b = index->spare;
  index->spare = nullptr;
  return b;
}

// Puts the layer at the 0-based position i (at most the count), after
// makeRoom: nothing in it allocates.
void putAt(LayerIndex* index, qmLayer* layer, int32_t i) {
  if (index->blocks.empty()) {
    index->blocks.push_back(takeSpare(index));
    recount(index);
  }
  LayerBlock* b = nullptr;
  int32_t offset = 0;
  if (i >= index->count) {
    b = index->blocks.back();
    offset = b->size;
  } else {
    b = blockOf(index, i, &offset);
  }
  b->insert(offset, &layer->poolSlot, 1);
  layer->block = b;
  ++index->count;
  addToBlock(index, b->at, 1);
  if (b->size < BLOCK_SPLIT) return;
  // Full: its upper half becomes a block of its own after it.
  LayerBlock* upper = takeSpare(index);
  const int32_t half = b->size / 2;
  upper->insert(0, b->slots + half, b->size - half);
  b->size = half;
  for (int32_t j = 0; j < upper->size; ++j) upper->layer(j)->block = upper;
  index->blocks.insert(index->blocks.begin() + b->at + 1, upper);
  recount(index);
}

void takeOut(LayerIndex* index, qmLayer* layer) {
  LayerBlock* b = layer->block;
  if (!b) return;
  b->erase(b->placeOf(layer));
  layer->block = nullptr;
  --index->count;
  addToBlock(index, b->at, -1);
  if (b->size >= BLOCK_MERGE) return;
  // Few left: they join a neighbour that has room (the block goes when it
  // is empty), so that the blocks stay few.
  const int32_t at = b->at;
  LayerBlock* next =
      at + 1 < blockCount(index) ? index->blocks[static_cast<size_t>(at + 1)] : nullptr;
  LayerBlock* prev = at > 0 ? index->blocks[static_cast<size_t>(at - 1)] : nullptr;
  LayerBlock* into = next && next->size + b->size < BLOCK_SPLIT   ? next
                     : prev && prev->size + b->size < BLOCK_SPLIT ? prev
                                                                  : nullptr;
  if (!into && b->size) return;
  if (into) {
    for (int32_t j = 0; j < b->size; ++j) b->layer(j)->block = into;
    into->insert(into == next ? 0 : into->size, b->slots, b->size);
    addToBlock(index, into->at, b->size);
    addToBlock(index, at, -b->size);
    b->size = 0;
  }
  if (++index->emptyBlocks * 2 > blockCount(index)) compactBlocks(index);
}

qmLayer* layerAt(const LayerIndex* index, int32_t i) {
  int32_t offset = 0;
  return blockOf(index, i, &offset)->layer(offset);
}

// The layer, linked in the list, has no key between those of its
// neighbours: the layers of the smallest range of keys around it that
// holds them sparsely enough take keys spread evenly over the range, the
// new one among them in its place. Their order stays.
void spreadKeys(qmLayer* layer) {
  qmLayer* below = PrevLayer(layer);
  qmLayer* above = NextLayer(layer);
  const uint64_t anchor = below ? below->orderKey : above->orderKey;
  // The layers of the range found so far: from first, `taken` of them with
  // the new one; the walks go on from where the last range ended.
  qmLayer* first = layer;
  qmLayer* last = layer;
  uint64_t taken = 1;
  for (int bits = SPREAD_FIRST_BITS;; ++bits) {
    const bool whole = bits >= 64;
    const uint64_t span = whole ? 0 : uint64_t{1} << bits;  // 0: all 2^64 keys
    const uint64_t lo = whole ? 0 : anchor & ~(span - 1);
    const uint64_t hi = whole ? UINT64_MAX : lo + (span - 1);
    for (qmLayer* l = PrevLayer(first); l && l->orderKey >= lo; l = PrevLayer(l), ++taken)
      first = l;
    for (qmLayer* l = NextLayer(last); l && l->orderKey <= hi; l = NextLayer(l), ++taken) last = l;
    const uint64_t step = whole ? UINT64_MAX / (taken + 1) : span / (taken + 1);
    if (!whole && static_cast<double>(step) < std::max(2.0, std::pow(SPREAD_GROWTH, bits)))
      continue;
    uint64_t key = lo;
    for (qmLayer* l = first;; l = NextLayer(l)) {
      key += step;
      l->orderKey = key;
      if (l == last) break;
    }
    return;
  }
}

// Gives a layer just linked into the list a key between those of its
// neighbours.
void keyLayer(qmLayer* layer) {
  const qmLayer* below = PrevLayer(layer);
  const qmLayer* above = NextLayer(layer);
  if (!below && !above) {
    layer->orderKey = KEY_BASE;
    return;
  }
  if (!above) {
    if (below->orderKey <= UINT64_MAX - KEY_GAP) {
      layer->orderKey = below->orderKey + KEY_GAP;
      return;
    }
  } else if (!below) {
    if (above->orderKey >= KEY_GAP) {
      layer->orderKey = above->orderKey - KEY_GAP;
      return;
    }
  } else if (above->orderKey - below->orderKey >= 2) {
    layer->orderKey = below->orderKey + (above->orderKey - below->orderKey) / 2;
    return;
  }
  spreadKeys(layer);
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

// Puts a layer that is in no list at the 0-based position i (at most the
// count) of the picture's list; when memory has run out it throws
// std::bad_alloc before anything changes.
void place(BGPic* pic, qmLayer* layer, int32_t i) {
  LayerIndex* index = pic->layerIndex;
  makeRoom(index);
  qmLayer* under = i <= 0 ? nullptr : i >= index->count ? LastLayer(pic) : layerAt(index, i - 1);
  linkNode(pic, layer, under);
  keyLayer(layer);
  putAt(index, layer, i);
}

// Takes a layer out of the picture's list (its filing stays).
void lift(BGPic* pic, qmLayer* layer) {
  takeOut(pic->layerIndex, layer);
  unlinkNode(layer);
}

// A layer that the composer would draw into the area but the index did not
// give: its area changed without being filed.
void checkAgainstList(const BGPic* pic, const LayerRect& area, const std::vector<qmLayer*>& found) {
  for (qmLayer* l = FirstLayer(pic); l; l = NextLayer(l)) {
    if (l->type == LAYER_NOOBJECT || l->hidden || l->pending || !l->display) continue;
    LayerRect bounds;
    LayerBoundsOf(l, l->display, &bounds);
    if (!RectsOverlap(bounds, area)) continue;
    if (std::find(found.begin(), found.end(), l) != found.end()) continue;
    std::fprintf(stderr,
                 "layer index: the layer at %d (type %d) meets %d,%d %dx%d at %d,%d %dx%d but "
                 "is filed at %d,%d %dx%d\n",
                 static_cast<int>(LayerIndexOf(pic, l)) + 1, l->type, area.x, area.y, area.width,
                 area.height, bounds.x, bounds.y, bounds.width, bounds.height, l->filedX, l->filedY,
                 l->filedWidth, l->filedHeight);
    std::abort();
  }
}

// The checks walk lists no longer than this.
constexpr int32_t CHECKED_LAYERS = 2048;

[[noreturn]] void indexBroken(const char* what, const qmLayer* layer) {
  std::fprintf(stderr, "layer index: %s (layer of type %d named \"%s\")\n", what, layer->type,
               layer->name ? layer->name : "");
  std::abort();
}

// ---- Names ----

uint32_t tagOf(const qmLayer* layer) { return layer->poolSlot + 1; }

void unfileNames(LayerNames* names, const qmLayer* layer) {
  const uint32_t tag = tagOf(layer);
  NameFiling f;
  if (!names->filings.erase(tag, tag, &f)) return;
  if (f.named) names->byName.erase(f.nameHash, tag);
  if (f.groupAt < 0) return;
  auto it = names->byGroup.find(f.groupHash);
  if (it == names->byGroup.end()) return;
  std::vector<qmLayer*>& list = it->second;
  const auto at = static_cast<size_t>(f.groupAt);
  if (at >= list.size()) return;
  // The last of the list takes the place.
  qmLayer* moved = list.back();
  list[at] = moved;
  list.pop_back();
  if (at < list.size())
    if (NameFiling* m = names->filings.find(tagOf(moved), tagOf(moved))) m->groupAt = f.groupAt;
  if (list.empty()) names->byGroup.erase(it);
}

// Files the layer's name and group. When memory runs out on the way it
// throws std::bad_alloc; the filing record comes first, so that
// unfileNames then takes out whatever was filed, and no entry outlives
// the layer.
void fileNames(LayerNames* names, qmLayer* layer) {
  if (!layer->name && !layer->group) return;
  NameFiling f{0, 0, tagOf(layer), layer->name != nullptr, -1};
  if (f.named) f.nameHash = HashNoCase(layer->name);
  std::vector<qmLayer*>* list = nullptr;
  if (layer->group) {
    f.groupHash = HashNoCase(layer->group);
    list = &names->byGroup[f.groupHash];
    f.groupAt = static_cast<int32_t>(list->size());
  }
  names->filings.insert(f);
  if (f.named) names->byName.insert(NameEntry{f.nameHash, f.tag});
  if (list) list->push_back(layer);
}

// The picture's name tables, filed again when the text mode changed since
// they were made (a hash is the mode's); null when it has no layers.
LayerNames* namesOf(const BGPic* pic) {
  LayerIndex* index = pic ? pic->layerIndex : nullptr;
  if (!index) return nullptr;
  LayerNames* names = &index->names;
  if (names->textMode != unicodeUtf8Mode) {
    // Filed anew beside the tables in use, which they replace once whole:
    // when memory runs out on the way (std::bad_alloc) the tables stay.
    LayerNames fresh;
    for (qmLayer* l = FirstLayer(pic); l; l = NextLayer(l)) fileNames(&fresh, l);
    fresh.textMode = unicodeUtf8Mode;
    std::swap(*names, fresh);
  }
  return names;
}

// Calls f(layer) for each layer filed under the text's hash in a table
// until f returns true.
template <typename F>
void forFiled(const OpenTable<NameEntry>& table, const char* text, F f) {
  table.forKey(HashNoCase(text), [&](const NameEntry& e) { return f(LayerInSlot(e.tag - 1)); });
}
template <typename F>
void forFiled(const std::unordered_map<uint64_t, std::vector<qmLayer*>>& table, const char* text,
              F f) {
  auto it = table.find(HashNoCase(text));
  if (it != table.end())
    for (qmLayer* l : it->second)
      if (f(l)) return;
}

bool sameText(const char* a, const char* b) { return a && CompareNoCase(a, b) == 0; }

// The lowest layer of the name, walking the list.
qmLayer* walkForName(const BGPic* pic, const char* name) {
  for (qmLayer* l = FirstLayer(pic); l; l = NextLayer(l))
    if (sameText(l->name, name)) return l;
  return nullptr;
}

// ---- Shown objects ----

// An object as layers show it: a brush part shows a brush, a picture part
// a picture.
struct ShownKey {
  int32_t type;
  int32_t number;
  void* autoId;
  bool operator==(const ShownKey& o) const {
    return type == o.type && number == o.number && autoId == o.autoId;
  }
};
struct ShownKeyHash {
  size_t operator()(const ShownKey& k) const {
    uint64_t h =
        static_cast<uint64_t>(reinterpret_cast<uintptr_t>(k.autoId)) * 0x9E3779B97F4A7C15ull;
    h ^= (static_cast<uint64_t>(static_cast<uint32_t>(k.number)) << 8 ^
          static_cast<uint32_t>(k.type)) *
         0xC2B2AE3D27D4EB4Full;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

int32_t shownType(int32_t type) {
  return type == LAYER_BRUSHPART ? LAYER_BRUSH : type == LAYER_BGPICPART ? OBJECT_BGPIC : type;
}

ShownKey shownKeyOf(const qmLayer* layer) {
  return ShownKey{shownType(layer->type), layer->sourceId.number, layer->sourceId.autoId};
}

}  // namespace

// The first layer of each shown object; the others follow it through
// sameObjectNext.
struct ShownObjects {
  std::unordered_map<ShownKey, qmLayer*, ShownKeyHash> first;
};

namespace {

ShownObjects* shownObjects(bool make) {
  if (!layerContext.shown && make) layerContext.shown = new ShownObjects;
  return layerContext.shown;
}

void fileShownObject(qmLayer* layer) {
  ShownObjects* shown = shownObjects(true);
  auto [it, fresh] = shown->first.try_emplace(shownKeyOf(layer), layer);
  if (fresh) {
    layer->sameObjectPrev = layer;
    layer->sameObjectNext = nullptr;
    return;
  }
  // After the first: the first stays where the table holds it.
  qmLayer* head = it->second;
  layer->sameObjectPrev = head;
  layer->sameObjectNext = head->sameObjectNext;
  if (layer->sameObjectNext) layer->sameObjectNext->sameObjectPrev = layer;
  head->sameObjectNext = layer;
}

void unfileShownObject(qmLayer* layer) {
  qmLayer *prev = layer->sameObjectPrev, *next = layer->sameObjectNext;
  if (!prev) return;
  layer->sameObjectPrev = layer->sameObjectNext = nullptr;
  if (prev != layer) {
    prev->sameObjectNext = next;
    if (next) next->sameObjectPrev = prev;
    return;
  }
  if (next) next->sameObjectPrev = next;
  ShownObjects* shown = shownObjects(false);
  if (!shown) return;
  auto it = shown->first.find(shownKeyOf(layer));
  if (it == shown->first.end() || it->second != layer) {
    if (CHECK_INDEX) indexBroken("a layer's object changed without being filed", layer);
    return;
  }
  if (next)
    it->second = next;
  else
    shown->first.erase(it);
}

}  // namespace

ErrorCode LinkLayer(BGPic* pic, qmLayer* layer, int32_t position) {
  if (!pic->layerIndex) pic->layerIndex = new (std::nothrow) LayerIndex;
  LayerIndex* index = pic->layerIndex;
  if (!index) return ERR_MEM;
  const int32_t count = index->count;
  // -1 or past the top: on top; 1 (or 0): at the bottom; n: after the
  // (n-1)-th layer.
  const int32_t i = position < 0 || position > count ? count : std::max(position - 1, 0);
  // The display's scale changed since the last layer came: the cells
  // follow it.
  if (const int shift = cellShiftFor(pic); shift != index->baseShift) {
    index->baseShift = shift;
    index->refineAt = index->coarsenWide = 0;
    try {
      reshift(pic, shift);
    } catch (const std::bad_alloc&) {
      // The cells stay as they were: any size serves, at a cost.
    }
  }
  setFiledRect(layer, 0, 0, -1, -1);
  try {
    place(pic, layer, i);
  } catch (const std::bad_alloc&) {
    if (!index->count) {
      delete index;
      pic->layerIndex = nullptr;
    }
    return ERR_MEM;
  }
  layer->picture = pic;
  if (layer->pending) index->mayBePending = true;
  pic->layerCount = count + 1;
  try {
    fileShownObject(layer);
    NoteLayerNamed(layer);
  } catch (const std::bad_alloc&) {
    // Memory ran out: the layer goes out of the list and the indexes again.
    UnlinkLayer(layer);
    return ERR_MEM;
  }
  return ERR_NONE;
}

void UnlinkLayer(qmLayer* layer) {
  unfileShownObject(layer);
  BGPic* pic = layer->picture;
  if (!pic || !pic->layerIndex) {
    unlinkNode(layer);
    return;
  }
  LayerIndex* index = pic->layerIndex;
  unfile(index, layer);
  unfileNames(&index->names, layer);
  lift(pic, layer);
  layer->picture = nullptr;
  pic->layerCount = index->count;
  if (!index->count) {
    delete index;
    pic->layerIndex = nullptr;
  }
}

void RestackLayer(qmLayer* layer, int32_t position) {
  BGPic* pic = layer->picture;
  if (!pic || !pic->layerIndex) return;
  makeRoom(pic->layerIndex);  // so that the layer, once lifted, goes back in
  lift(pic, layer);
  place(pic, layer, std::clamp(position - 1, 0, pic->layerIndex->count));
}

void SwapLayerPlaces(qmLayer* a, qmLayer* b) {
  BGPic* pic = a->picture;
  if (!pic || pic != b->picture || a == b) return;
  if (a->orderKey > b->orderKey) std::swap(a, b);
  // b takes a's place in the list, then a takes b's (above the layer that
  // was under b, which is b itself when they were neighbours); each takes
  // the other's key and entry among the blocks.
  qmLayer* underA = PrevLayer(a);
  qmLayer* underB = PrevLayer(b);
  unlinkNode(b);
  linkNode(pic, b, underA);
  unlinkNode(a);
  linkNode(pic, a, underB == a ? b : underB);
  std::swap(a->orderKey, b->orderKey);
  std::swap(a->block->slots[a->block->placeOf(a)], b->block->slots[b->block->placeOf(b)]);
  std::swap(a->block, b->block);
}

int32_t LayerIndexOf(const BGPic* pic, const qmLayer* layer) {
  const LayerIndex* index = pic ? pic->layerIndex : nullptr;
  if (!index || !layer || layer->picture != pic || !layer->block) return -1;
  return layersBefore(index, layer->block->at) + layer->block->placeOf(layer);
}

int32_t LayerPosition(const qmLayer* layer) {
  const int32_t i = LayerIndexOf(layer->picture, layer);
  if (i >= 0) return i + 1;
  // A layer of no indexed picture: its place counted along the list.
  int32_t position = 1;
  for (const Node* n = layer->node.pred; n && n->pred; n = n->pred) ++position;
  return position;
}

void LastLayerBounds(const qmLayer* layer, LayerRect* out) {
  if (!filed(layer) || !layer->picture || !layer->picture->layerIndex) {
    if (layer->display)
      LayerBoundsOf(layer, layer->display, out);
    else
      *out = LayerRect{0, 0, -1, -1};
    return;
  }
  *out = filedRect(layer);
  if (CHECK_INDEX && layer->display) {
    LayerRect bounds;
    LayerBoundsOf(layer, layer->display, &bounds);
    if (bounds.width > 0 && bounds.height > 0 &&
        (bounds.x != out->x || bounds.y != out->y || bounds.width != out->width ||
         bounds.height != out->height))
      indexBroken("a layer's area changed without being filed", layer);
  }
}

qmLayer* LayerAtIndex(const BGPic* pic, int32_t i) {
  const LayerIndex* index = pic ? pic->layerIndex : nullptr;
  if (!index || i < 0 || i >= index->count) return nullptr;
  return layerAt(index, i);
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
    if (a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1 &&
        isWide(old, a) == isWide(bounds, b)) {
      // The same cells: only the rectangle changes, in each entry.
      layer->filedX = bounds.x;
      layer->filedY = bounds.y;
      layer->filedWidth = bounds.width;
      layer->filedHeight = bounds.height;
      if (!isWide(bounds, b)) {
        LayerIndex* index = pic->layerIndex;
        index->finerEntries += finerCells(bounds, shift);
        index->finerEntries -= finerCells(old, shift);
        const CellEntry entry = entryFor(layer, bounds);
        for (int64_t cy = b.y0; cy <= b.y1; ++cy)
          for (int64_t cx = b.x0; cx <= b.x1; ++cx) {
            std::vector<CellEntry>* list = cellAt(index, cx, cy);
            if (!list) continue;
            if (CellEntry* e = entryOf(list, layer)) *e = entry;
          }
      }
      return;
    }
  }
  unfile(pic->layerIndex, layer);
  file(pic->layerIndex, layer, bounds);
  fitCells(pic);
}

void FindLayersInArea(const BGPic* pic, const LayerRect& area, std::vector<qmLayer*>* out) {
  out->clear();
  LayerIndex* index = pic ? pic->layerIndex : nullptr;
  if (!index || area.width < 1 || area.height < 1) return;
  const CellRange c = cellsOf(area, index->cellShift);
  if (c.count() >= static_cast<int64_t>(index->count)) {
    // As many cells as layers: the list, already in order, is shorter.
    for (qmLayer* l = FirstLayer(pic); l; l = NextLayer(l))
      if (filed(l) ? RectsOverlap(filedRect(l), area) : unfiledMeets(l, area)) out->push_back(l);
  } else {
    // A layer filed in several of the area's cells is taken in the first
    // of them only: the one at the lower corner of where its cells and
    // the area's meet.
    for (int64_t cy = c.y0; cy <= c.y1; ++cy)
      for (int64_t cx = c.x0; cx <= c.x1; ++cx) {
        const std::vector<CellEntry>* list = cellAt(index, cx, cy);
        if (!list) continue;
        for (const CellEntry& e : *list) {
          const LayerRect rect = e.rect();
          if (!RectsOverlap(rect, area)) continue;
          const CellRange own = cellsOf(rect, index->cellShift);
          if (std::max(own.x0, c.x0) == cx && std::max(own.y0, c.y0) == cy)
            out->push_back(LayerInSlot(e.slot));
        }
      }
    for (qmLayer* l : index->wide)
      if (RectsOverlap(filedRect(l), area)) out->push_back(l);
    if (index->unfiledShown > 0)
      for (qmLayer* l = FirstLayer(pic); l; l = NextLayer(l))
        if (unfiledMeets(l, area)) out->push_back(l);
    std::sort(out->begin(), out->end(),
              [](const qmLayer* a, const qmLayer* b) { return a->orderKey < b->orderKey; });
  }
  if (CHECK_INDEX && pic->layerCount <= CHECKED_LAYERS) checkAgainstList(pic, area, *out);
}

void NoteLayerNamed(qmLayer* layer) {
  LayerNames* names = namesOf(layer->picture);
  if (!names) return;
  unfileNames(names, layer);
  fileNames(names, layer);
}

qmLayer* FindNamedLayer(const BGPic* pic, const char* name) {
  LayerNames* names = namesOf(pic);
  if (!names || !name) return nullptr;
  // The lowest in the list of the layers of that name.
  qmLayer* first = nullptr;
  forFiled(names->byName, name, [&](qmLayer* l) {
    if (sameText(l->name, name) && (!first || l->orderKey < first->orderKey)) first = l;
    return false;
  });
  if (CHECK_INDEX && pic->layerCount <= CHECKED_LAYERS && walkForName(pic, name) != first)
    indexBroken("a layer's name changed without being filed",
                first ? first : walkForName(pic, name));
  return first;
}

bool IsLayerNameTaken(const BGPic* pic, const qmLayer* self, const char* name, bool groups) {
  LayerNames* names = namesOf(pic);
  if (!names) return false;
  bool taken = false;
  forFiled(names->byName, name,
           [&](const qmLayer* l) { return taken = l != self && sameText(l->name, name); });
  if (!taken && groups)
    forFiled(names->byGroup, name,
             [&](const qmLayer* l) { return taken = l != self && sameText(l->group, name); });
  return taken;
}

void FindGroupLayers(const BGPic* pic, const char* group, std::vector<qmLayer*>* out) {
  out->clear();
  LayerNames* names = namesOf(pic);
  if (!names) return;
  forFiled(names->byGroup, group, [&](qmLayer* l) {
    if (sameText(l->group, group)) out->push_back(l);
    return false;
  });
}

bool AnyLayerPending(const BGPic* pic) {
  LayerIndex* index = pic ? pic->layerIndex : nullptr;
  if (!index || !index->mayBePending) return false;
  for (const qmLayer* l = FirstLayer(pic); l; l = NextLayer(l))
    if (l->pending) return true;
  index->mayBePending = false;
  return false;
}

qmLayer* FirstLayerShowing(int32_t type, ObjectId id) {
  ShownObjects* shown = shownObjects(false);
  if (!shown) return nullptr;
  auto it = shown->first.find(ShownKey{type, id.number, id.autoId});
  if (it == shown->first.end()) return nullptr;
  if (CHECK_INDEX)
    for (const qmLayer* l = it->second; l; l = l->sameObjectNext)
      if (!(shownKeyOf(l) == it->first) || !l->picture)
        indexBroken("a layer's object changed without being filed", l);
  return it->second;
}

qmLayer* TopLayerShowing(const BGPic* pic, int32_t type, ObjectId id) {
  qmLayer* top = nullptr;
  for (qmLayer* l = FirstLayerShowing(shownType(type), id); l; l = l->sameObjectNext)
    if (l->picture == pic && l->type == type && (!top || l->orderKey > top->orderKey)) top = l;
  return top;
}

void SetLayerSource(qmLayer* layer, int32_t type, ObjectId id) {
  const bool linked = layer->sameObjectPrev != nullptr;
  if (linked) unfileShownObject(layer);
  layer->type = type;
  layer->sourceId = id;
  if (linked) fileShownObject(layer);
}

void FreeShownObjects() {
  delete layerContext.shown;
  layerContext.shown = nullptr;
}
