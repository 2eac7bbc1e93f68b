// The on-screen sprite instances of background pictures: their list (new
// sprites before the first video instance, so that videos stay on top),
// the overlap test that keeps sprites intact under other drawing, and the
// redraw of a rectangle: the window bitmap (the picture with what was
// drawn on it) with the sprites composed over it, shown in the window.
// The sprites never become part of the window bitmap.
#include <algorithm>
#include <cstdint>
#include <new>
#include <unordered_map>
#include <vector>

#include "display/context_private.h"
#include "display/display_private.h"

// What finds a picture's sprite instances without walking its list: the
// sprites by id and by record, and every instance by the cells of 64
// pixels its area meets (one that meets very many is kept apart). 10^5
// sprites on a picture cost a look-up of a few entries each. When memory
// runs out as an instance is filed the index is given up, and the picture's
// look-ups walk its list from then on.
struct SpriteIdKey {
  const void* autoId;
  int32_t number;
  bool operator==(const SpriteIdKey& o) const { return autoId == o.autoId && number == o.number; }
};
struct SpriteIdHash {
  size_t operator()(const SpriteIdKey& k) const {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(k.autoId) * 0x9E3779B97F4A7C15ull) ^
                               static_cast<uint32_t>(k.number));
  }
};

struct SpriteIndex {
  SpriteInstance* tail = nullptr;        // the last of the list
  SpriteInstance* lastSprite = nullptr;  // the last that is not a video
  int32_t sprites = 0;                   // instances that are not videos
  bool broken = false;
  std::unordered_map<SpriteIdKey, SpriteInstance*, SpriteIdHash> byId;
  std::unordered_multimap<const void*, SpriteInstance*> bySprite;
  std::unordered_map<uint64_t, std::vector<SpriteInstance*>> cells;
  std::vector<SpriteInstance*> wide;
};

namespace {

constexpr int CELL_SHIFT = 6;
constexpr int64_t WIDE_CELLS = 64;  // an instance meeting more cells is kept apart
// Order numbers are dealt out this far apart, so that an instance put
// between two takes the middle of theirs; where there is none, the list is
// numbered again.
constexpr uint64_t ORDER_GAP = uint64_t{1} << 24;

SpriteInstance*& listOf(BGPic* pic) { return reinterpret_cast<SpriteInstance*&>(pic->sprites); }
SpriteInstance* listOf(const BGPic* pic) { return static_cast<SpriteInstance*>(pic->sprites); }
SpriteIdKey idKey(ObjectId id) { return SpriteIdKey{id.autoId, id.number}; }
SpriteIndex* indexOf(const BGPic* pic) { return static_cast<SpriteIndex*>(pic->spriteIndex); }
// The index when it can answer; null when the list must be walked.
SpriteIndex* usableIndex(const BGPic* pic) {
  SpriteIndex* index = indexOf(pic);
  return index && !index->broken ? index : nullptr;
}

bool overlaps(const SpriteInstance* s, int64_t x, int64_t y, int64_t width, int64_t height) {
  // Inclusive corners on both sides.
  const int64_t ax2 = int64_t{s->x} + s->width - 1, ay2 = int64_t{s->y} + s->height - 1;
  const int64_t bx2 = x + width - 1, by2 = y + height - 1;
  return s->width > 0 && s->height > 0 && width > 0 && height > 0 && s->x <= bx2 && x <= ax2 &&
         s->y <= by2 && y <= ay2;
}

struct CellRange {
  int64_t x0, y0, x1, y1;
  int64_t count() const { return (x1 - x0 + 1) * (y1 - y0 + 1); }
};

CellRange cellsOf(int64_t x, int64_t y, int64_t width, int64_t height) {
  return CellRange{x >> CELL_SHIFT, y >> CELL_SHIFT, (x + width - 1) >> CELL_SHIFT,
                   (y + height - 1) >> CELL_SHIFT};
}

uint64_t cellKey(int64_t cx, int64_t cy) {
  return (uint64_t{static_cast<uint32_t>(cx)} << 32) | static_cast<uint32_t>(cy);
}

template <typename List, typename T>
void dropFrom(List* list, T item) {
  auto at = std::find(list->begin(), list->end(), item);
  if (at == list->end()) return;
  *at = list->back();
  list->pop_back();
}

// Takes the instance out of the index (as it was filed).
void unfile(SpriteIndex* index, SpriteInstance* s) {
  if (s->filedSprite) {
    auto at = index->byId.find(idKey(s->filedId));
    if (at != index->byId.end() && at->second == s) index->byId.erase(at);
    auto range = index->bySprite.equal_range(s->filedSprite);
    for (auto i = range.first; i != range.second; ++i)
      if (i->second == s) {
        index->bySprite.erase(i);
        break;
      }
    s->filedSprite = nullptr;
  }
  if (s->filedWidth > 0 && s->filedHeight > 0) {
    const CellRange c = cellsOf(s->filedX, s->filedY, s->filedWidth, s->filedHeight);
    if (c.count() > WIDE_CELLS) {
      dropFrom(&index->wide, s);
    } else {
      for (int64_t cy = c.y0; cy <= c.y1; ++cy)
        for (int64_t cx = c.x0; cx <= c.x1; ++cx) {
          auto cell = index->cells.find(cellKey(cx, cy));
          if (cell == index->cells.end()) continue;
          dropFrom(&cell->second, s);
          if (cell->second.empty()) index->cells.erase(cell);
        }
    }
  }
  s->filedWidth = s->filedHeight = 0;
}

// Files the instance under its id, record and area; throws std::bad_alloc
// when memory runs out on the way.
void fileOrThrow(SpriteIndex* index, SpriteInstance* s) {
  if (!s->video && s->sprite) {
    index->byId[idKey(s->id)] = s;
    index->bySprite.emplace(s->sprite, s);
    s->filedId = s->id;
    s->filedSprite = s->sprite;
  }
  if (s->width > 0 && s->height > 0) {
    s->filedX = s->x;
    s->filedY = s->y;
    s->filedWidth = s->width;
    s->filedHeight = s->height;
    const CellRange c = cellsOf(s->x, s->y, s->width, s->height);
    if (c.count() > WIDE_CELLS) {
      index->wide.push_back(s);
    } else {
      for (int64_t cy = c.y0; cy <= c.y1; ++cy)
        for (int64_t cx = c.x0; cx <= c.x1; ++cx) index->cells[cellKey(cx, cy)].push_back(s);
    }
  }
}

// Numbers the list again, a gap apart.
void renumber(BGPic* pic) {
  uint64_t order = ORDER_GAP;
  for (SpriteInstance* s = listOf(pic); s; s = s->next, order += ORDER_GAP) s->order = order;
}

// Links the instance in after prev (null: first) and gives it its order.
void linkAfter(BGPic* pic, SpriteIndex* index, SpriteInstance* s, SpriteInstance* prev,
               bool video) {
  SpriteInstance* next = prev ? prev->next : listOf(pic);
  s->picture = pic;
  s->prev = prev;
  s->next = next;
  if (prev)
    prev->next = s;
  else
    listOf(pic) = s;
  if (next)
    next->prev = s;
  else
    index->tail = s;
  if (!video) {
    if (!index->lastSprite || index->lastSprite == prev) index->lastSprite = s;
    ++index->sprites;
  }
  const uint64_t lo = prev ? prev->order : 0;
  const bool room = next ? next->order - lo >= 2 : lo < UINT64_MAX - 2 * ORDER_GAP;
  if (!room) {
    renumber(pic);
    return;
  }
  s->order = next ? lo + (next->order - lo) / 2 : lo + ORDER_GAP;
}

SpriteIndex* indexFor(BGPic* pic) {
  if (!pic->spriteIndex) {
    SpriteIndex* index = new (std::nothrow) SpriteIndex;
    if (!index) return nullptr;
    // A picture whose list was made before it had an index (none here but
    // in a test's hand-built picture) is taken in as it stands.
    for (SpriteInstance* s = listOf(pic); s; s = s->next) {
      index->tail = s;
      if (!s->video) {
        index->lastSprite = s;
        ++index->sprites;
      }
    }
    index->broken = listOf(pic) != nullptr;
    pic->spriteIndex = index;
    if (listOf(pic)) renumber(pic);
  }
  return indexOf(pic);
}

// The picture whose list holds the instance, among every picture.
template <typename F>
void forEachPicture(F f) {
  for (BGPic* p = GetBGPicList(); p; p = reinterpret_cast<BGPic*>(p->head.next)) f(p);
}

// The picture's sprite instances of the record (not videos).
std::vector<SpriteInstance*> instancesOf(BGPic* pic, const void* sprite) {
  std::vector<SpriteInstance*> found;
  if (SpriteIndex* index = usableIndex(pic)) {
    auto range = index->bySprite.equal_range(sprite);
    for (auto i = range.first; i != range.second; ++i) found.push_back(i->second);
    std::sort(found.begin(), found.end(),
              [](const SpriteInstance* a, const SpriteInstance* b) { return a->order < b->order; });
  } else {
    for (SpriteInstance* s = listOf(pic); s; s = s->next)
      if (s->sprite == sprite && !s->video) found.push_back(s);
  }
  return found;
}

// Calls f(instance) for the picture's instances that meet the rectangle
// (in no order, one filed in several cells once for each) until f returns
// true; whether one did.
template <typename F>
bool anyInArea(const BGPic* pic, int64_t x, int64_t y, int64_t width, int64_t height, F f) {
  const SpriteIndex* index = usableIndex(pic);
  const CellRange c = cellsOf(x, y, width, height);
  if (!index || c.count() >= index->sprites + 16) {
    for (const SpriteInstance* s = listOf(pic); s; s = s->next)
      if (overlaps(s, x, y, width, height) && f(s)) return true;
    return false;
  }
  for (const SpriteInstance* s : index->wide)
    if (overlaps(s, x, y, width, height) && f(s)) return true;
  for (int64_t cy = c.y0; cy <= c.y1; ++cy)
    for (int64_t cx = c.x0; cx <= c.x1; ++cx) {
      auto cell = index->cells.find(cellKey(cx, cy));
      if (cell == index->cells.end()) continue;
      for (const SpriteInstance* s : cell->second)
        if (overlaps(s, x, y, width, height) && f(s)) return true;
    }
  return false;
}

// The picture's instances that meet the rectangle, in list order.
void instancesIn(const BGPic* pic, int64_t x, int64_t y, int64_t width, int64_t height,
                 std::vector<const SpriteInstance*>* out) {
  out->clear();
  anyInArea(pic, x, y, width, height, [&](const SpriteInstance* s) {
    out->push_back(s);
    return false;
  });
  std::stable_sort(out->begin(), out->end(), [](const SpriteInstance* a, const SpriteInstance* b) {
    return a->order < b->order;
  });
  out->erase(std::unique(out->begin(), out->end()), out->end());
}

}  // namespace

void SetSpriteRestoreHook(ErrorCode (*restore)()) { displayContext.spriteRestore = restore; }

int RectHitsSprite(const BGPic* pic, int32_t x, int32_t y, int32_t width, int32_t height) {
  return pic && pic->sprites &&
         anyInArea(pic, x, y, width, height, [](const SpriteInstance*) { return true; });
}

int32_t CountSpriteInstances(const BGPic* pic) {
  if (!pic) return 0;
  if (const SpriteIndex* index = indexOf(pic)) return index->sprites;
  int32_t n = 0;
  for (const SpriteInstance* s = listOf(pic); s; s = s->next)
    if (!s->video) ++n;
  return n;
}

void FreeSpriteInstances(BGPic* pic) {
  SpriteInstance*& head = listOf(pic);
  while (SpriteInstance* s = head) {
    head = s->next;
    FreeMemory(s);
  }
  delete indexOf(pic);
  pic->spriteIndex = nullptr;
}

SpriteInstance* FindSpriteInstance(ObjectId id, int32_t* index) {
  if (index) *index = -1;
  DisplayRecord* d = GetCurrentDisplay();
  if (!d || !d->bgpic) return nullptr;
  SpriteInstance* found = nullptr;
  if (const SpriteIndex* sprites = usableIndex(d->bgpic)) {
    auto at = sprites->byId.find(idKey(id));
    if (at != sprites->byId.end()) found = at->second;
    if (!found || !index) return found;
  }
  int32_t i = 0;
  for (SpriteInstance* s = listOf(d->bgpic); s; s = s->next, ++i)
    if (found ? s == found : !s->video && s->id.number == id.number && s->id.autoId == id.autoId) {
      if (index) *index = i;
      return s;
    }
  return nullptr;
}

SpriteInstance* AddSpriteInstance(BGPic* pic, int isVideo) {
  SpriteIndex* index = indexFor(pic);
  if (!index) return nullptr;
  auto* s = static_cast<SpriteInstance*>(AllocMemory(sizeof(SpriteInstance), 1));
  if (!s) return nullptr;
  s->pictureWord = pic->reserved;
  linkAfter(pic, index, s, isVideo ? index->tail : index->lastSprite, isVideo);
  return s;
}

void FileSpriteInstance(SpriteInstance* s) {
  SpriteIndex* index = s->picture ? usableIndex(s->picture) : nullptr;
  if (!index) return;
  unfile(index, s);
  try {
    fileOrThrow(index, s);
  } catch (const std::bad_alloc&) {
    index->broken = true;
  }
}

void InsertSpriteInstance(BGPic* pic, SpriteInstance* s, int32_t place) {
  SpriteIndex* index = indexFor(pic);
  if (!index) {
    // No memory for the index: the list takes it alone.
    auto** link = &listOf(pic);
    SpriteInstance* prev = nullptr;
    for (int32_t at = 1; at < place && *link && !(*link)->video; ++at) {
      prev = *link;
      link = &(*link)->next;
    }
    s->picture = pic;
    s->prev = prev;
    s->next = *link;
    if (*link) (*link)->prev = s;
    *link = s;
    return;
  }
  SpriteInstance* prev = nullptr;
  for (SpriteInstance* at = listOf(pic); at && !at->video && place > 1; at = at->next, --place)
    prev = at;
  linkAfter(pic, index, s, prev, false);
  FileSpriteInstance(s);
}

void ForgetSpriteInstances(const void* sprite) {
  forEachPicture([&](BGPic* p) {
    for (SpriteInstance* s : instancesOf(p, sprite)) {
      UnlinkSpriteInstance(p, s);
      FreeMemory(s);
    }
  });
}

int SpriteIsShown(const void* sprite) {
  int shown = 0;
  forEachPicture([&](BGPic* p) { shown = shown || !instancesOf(p, sprite).empty(); });
  return shown;
}

void TakeSpriteOffScreen(VmState* L, const void* sprite) {
  forEachPicture([&](BGPic* p) {
    for (SpriteInstance* s : instancesOf(p, sprite)) {
      UnlinkSpriteInstance(p, s);
      const int32_t x = s->x, y = s->y, w = s->width, h = s->height;
      FreeMemory(s);
      // Every display that shows the picture shows its area again.
      for (DisplayRecord* d = GetDisplayList(); d;
           d = reinterpret_cast<DisplayRecord*>(d->head.next))
        if (d->bgpic == p) RedrawSpriteArea(L, d, x, y, w, h);
    }
  });
}

void UnlinkSpriteInstance(BGPic* pic, SpriteInstance* instance) {
  SpriteIndex* index = indexOf(pic);
  if (!index) {
    for (SpriteInstance** link = &listOf(pic); *link; link = &(*link)->next)
      if (*link == instance) {
        *link = instance->next;
        if (instance->next) instance->next->prev = instance->prev;
        instance->next = instance->prev = nullptr;
        instance->picture = nullptr;
        return;
      }
    return;
  }
  if (!index->broken) unfile(index, instance);
  SpriteInstance *prev = instance->prev, *next = instance->next;
  if (prev)
    prev->next = next;
  else
    listOf(pic) = next;
  if (next)
    next->prev = prev;
  else
    index->tail = prev;
  if (!instance->video) {
    if (index->lastSprite == instance) index->lastSprite = prev;
    --index->sprites;
  }
  instance->next = instance->prev = nullptr;
  instance->picture = nullptr;
}

void DrawSpriteInstances(const BGPic* pic, BitmapHandle* dest, int32_t originX, int32_t originY,
                         int32_t x, int32_t y, int32_t width, int32_t height) {
  if (!pic || !dest || !pic->sprites) return;
  std::vector<const SpriteInstance*> shown;
  instancesIn(pic, x, y, width, height, &shown);
  for (const SpriteInstance* s : shown) {
    if (!s->image.bitmap) continue;
    const int32_t x1 = std::max(s->x, x), y1 = std::max(s->y, y);
    const int32_t x2 = static_cast<int32_t>(std::min(int64_t{s->x} + s->width, int64_t{x} + width));
    const int32_t y2 =
        static_cast<int32_t>(std::min(int64_t{s->y} + s->height, int64_t{y} + height));
    SafeBlt(nullptr, s->image.bitmap, x1 - s->x, y1 - s->y, dest, x1 - originX, y1 - originY,
            x2 - x1, y2 - y1, s->width, s->height, static_cast<int32_t>(GetBitmapAttr(dest, 0)),
            static_cast<int32_t>(GetBitmapAttr(dest, 14)),
            SAFEBLT_BITMAPONLY | SAFEBLT_NOSPRITES | SAFEBLT_NOCLIPRECORD, s->image.mask,
            s->image.alpha, nullptr);
  }
}

namespace {

// Shows the rectangle of the window bitmap with the picture's sprites
// composed over it (through a buffer: the sprites never become part of
// the window bitmap). flags are the refresh's; a scaled window is
// refreshed whole.
void showComposed(DisplayRecord* d, int32_t x, int32_t y, int32_t width, int32_t height,
                  uint32_t flags) {
  BitmapHandle* shown = d->windowBitmap;
  const int32_t bw = shown->width, bh = shown->height;
  if (d->autoscale && d->scaleWidth > 0 && d->scaleHeight > 0 &&
      (d->scaleWidth != bw || d->scaleHeight != bh)) {
    x = y = 0;
    width = bw;
    height = bh;
  }
  const int32_t x1 = std::max(x, 0), y1 = std::max(y, 0);
  const int32_t x2 = static_cast<int32_t>(std::min<int64_t>(int64_t{x} + width, bw));
  const int32_t y2 = static_cast<int32_t>(std::min<int64_t>(int64_t{y} + height, bh));
  if (x2 <= x1 || y2 <= y1) return;
  const bool whole = x1 == 0 && y1 == 0 && x2 == bw && y2 == bh;
  OwnedBitmap buffer(AllocBitmap(whole ? bw : x2 - x1, whole ? bh : y2 - y1, 0, nullptr));
  if (!buffer) return;
  const int32_t ox = whole ? 0 : x1, oy = whole ? 0 : y1;
  BltBitmapToTarget(shown, x1, y1, buffer.get(), x1 - ox, y1 - oy, x2 - x1, y2 - y1);
  DrawSpriteInstances(d->bgpic, buffer.get(), ox, oy, x1, y1, x2 - x1, y2 - y1);
  if (whole)
    RefreshDisplayRect(buffer.get(), 0, 0, d, 0, 0, bw, bh, flags | REFRESH_SCALE);
  else
    RefreshDisplayRect(buffer.get(), 0, 0, d, x1, y1, x2 - x1, y2 - y1, flags & ~REFRESH_SCALE);
}

}  // namespace

bool ShowWindowBitmapWithSprites(DisplayRecord* d, int32_t x, int32_t y, int32_t width,
                                 int32_t height, uint32_t flags) {
  if (!d || !d->windowBitmap || !d->bgpic || d->layers ||
      !RectHitsSprite(d->bgpic, x, y, width, height))
    return false;
  showComposed(d, x, y, width, height, flags);
  return true;
}

void RedrawSpriteArea(VmState*, DisplayRecord* d, int32_t x, int32_t y, int32_t width,
                      int32_t height) {
  if (!d || !d->windowBitmap || !d->bgpic) return;
  showComposed(d, x, y, width, height, 0);
}
