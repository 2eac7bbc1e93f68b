// Object lists with an index: the records stay linked through head.next in
// the order they were added, and an open-addressing table (linear probing,
// at most 70% full) files each record under its identifier with its
// predecessor in the list, the hashes of its two neighbours and its place
// in the order. A slot is 32 bytes: fresh pages are costly to touch, so the
// table is kept small. The neighbours' hashes let an unlinking find both
// neighbours' slots without reading the neighbours, so that in a long list
// freed in no particular order their cache misses come at once, not one
// after another.
// Invariants: every listed record has exactly one slot, under the key of
// its identifier as it is now; a slot's prev is the record before it in the
// list (null for the first), prevHash and nextHash the hashes of the
// records before and after it (0 where there is none); seq grows along the
// list (modulo 2^32, so records compare by the sign of their difference),
// so of several records with one identifier the least seq is the first;
// the table exists exactly while the list holds records.
#include "runtime/runtime.h"

struct ObjectListSlot {
  ObjectHead* record;  // null: the slot is free
  ObjectHead* prev;
  uint32_t hash;  // the top half of the key's product: its home, and a first check
  uint32_t seq;
  uint32_t prevHash, nextHash;  // the hashes of the records before and after it
};

struct ObjectListIndex {
  ObjectListSlot* slots;
  size_t mask;  // capacity - 1; the capacity is a power of two
  int shift;    // 32 - log2(capacity)
  size_t count;
  uint32_t nextSeq;
};

namespace {

constexpr size_t MIN_SLOTS = 16;

// Automatic identifiers and numbers in one key space: a number has the top
// bit set, which no pointer of the process has; a pointer a plug-in made
// up with that bit only costs a comparison of the record's own words.
uint64_t keyOf(ObjectId id) {
  return id.autoId ? static_cast<uint64_t>(reinterpret_cast<uintptr_t>(id.autoId))
                   : (uint64_t{1} << 63) | static_cast<uint32_t>(id.number);
}

uint64_t keyOfRecord(const ObjectHead* h) { return keyOf(ObjectId{h->autoId, h->number}); }

bool hasId(const ObjectHead* h, ObjectId id) {
  return id.autoId ? h->autoId == id.autoId : (!h->autoId && h->number == id.number);
}

// Whether a came before b: sequence numbers of records listed together lie
// within 2^31 of each other.
bool before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

// A capacity that holds count slots at most 70% full.
bool crowded(size_t count, size_t capacity) { return count * 10 > capacity * 7; }

// Fibonacci hashing: consecutive numbers and aligned addresses spread over
// the table. A slot keeps the hash, so that moving it reads no record.
uint32_t hashOf(uint64_t key) { return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15u) >> 32); }

size_t home(const ObjectListIndex* index, uint32_t hash) {
  return static_cast<size_t>(hash >> index->shift);
}

ObjectListSlot* slotOf(const ObjectListIndex* index, const ObjectHead* record) {
  for (size_t i = home(index, hashOf(keyOfRecord(record)));; i = (i + 1) & index->mask) {
    ObjectListSlot* s = &index->slots[i];
    if (!s->record) return nullptr;
    if (s->record == record) return s;
  }
}

// The slot of a listed record whose hash is known, found without reading
// the record; null when it is not there (which the invariants rule out).
ObjectListSlot* slotAt(const ObjectListIndex* index, const ObjectHead* record, uint32_t hash) {
  for (size_t i = home(index, hash);; i = (i + 1) & index->mask) {
    ObjectListSlot* s = &index->slots[i];
    if (!s->record) return nullptr;
    if (s->record == record) return s;
  }
}

// A neighbour's slot by its hash, else (should the hash be stale) by its key.
ObjectListSlot* neighbourSlot(const ObjectListIndex* index, const ObjectHead* record,
                              uint32_t hash) {
  ObjectListSlot* s = slotAt(index, record, hash);
  return s ? s : slotOf(index, record);
}

void place(ObjectListIndex* index, const ObjectListSlot& slot) {
  size_t i = home(index, slot.hash);
  while (index->slots[i].record) i = (i + 1) & index->mask;
  index->slots[i] = slot;
}

// Empties the slot and moves later slots of its run back into the gap, so
// that no look-up meets a free slot before the slot of what it seeks.
void vacate(ObjectListIndex* index, ObjectListSlot* slot) {
  size_t gap = static_cast<size_t>(slot - index->slots);
  for (size_t i = (gap + 1) & index->mask; index->slots[i].record; i = (i + 1) & index->mask) {
    const size_t want = home(index, index->slots[i].hash);
    // The slot may move into the gap when its home does not lie in the
    // cyclic range (gap, i].
    if (((i - want) & index->mask) >= ((i - gap) & index->mask)) {
      index->slots[gap] = index->slots[i];
      gap = i;
    }
  }
  index->slots[gap].record = nullptr;
}

int log2Of(size_t n) {
  int bits = 0;
  while ((size_t{1} << bits) < n) ++bits;
  return bits;
}

// Moves the slots into a table of the capacity; false (nothing changed)
// when memory runs out.
bool resize(ObjectListIndex* index, size_t capacity) {
  auto* slots = static_cast<ObjectListSlot*>(AllocMemoryArray(capacity, sizeof(ObjectListSlot), 1));
  if (!slots) return false;
  ObjectListSlot* old = index->slots;
  const size_t oldCapacity = index->slots ? index->mask + 1 : 0;
  index->slots = slots;
  index->mask = capacity - 1;
  index->shift = 32 - log2Of(capacity);
  for (size_t i = 0; i < oldCapacity; ++i)
    if (old[i].record) place(index, old[i]);
  FreeMemory(old);
  return true;
}

}  // namespace

ErrorCode ObjectListAdd(ObjectList* list, ObjectHead* record) {
  ObjectListIndex* index = list->index;
  if (!index) {
    index = static_cast<ObjectListIndex*>(AllocMemory(sizeof(ObjectListIndex), 1));
    if (!index) return ERR_MEM;
    if (!resize(index, MIN_SLOTS)) {
      FreeMemory(index);
      return ERR_MEM;
    }
    list->index = index;
  } else if (crowded(index->count + 1, index->mask + 1) && !resize(index, (index->mask + 1) * 2)) {
    return ERR_MEM;
  }
  record->next = nullptr;
  const uint32_t hash = hashOf(keyOfRecord(record));
  ObjectListSlot* lastSlot = list->last ? slotOf(index, list->last) : nullptr;
  place(index, ObjectListSlot{record, list->last, hash, index->nextSeq++,
                              lastSlot ? lastSlot->hash : 0, 0});
  ++index->count;
  if (list->last) {
    // Placing moves no other slot.
    lastSlot->nextHash = hash;
    list->last->next = record;
  } else {
    list->first = record;
  }
  list->last = record;
  return ERR_NONE;
}

void ObjectListRemove(ObjectList* list, ObjectHead* record) {
  ObjectListIndex* index = list->index;
  ObjectListSlot* slot = index && record ? slotOf(index, record) : nullptr;
  if (!slot) return;
  ObjectHead* prev = slot->prev;
  ObjectHead* next = record->next;
  const uint32_t prevHash = slot->prevHash, nextHash = slot->nextHash;
  // The previous record and both neighbours' slots are written below; in a
  // long list freed in no particular order they lie anywhere, so all three
  // are fetched at once.
  if (prev) {
    __builtin_prefetch(prev, 1);
    __builtin_prefetch(&index->slots[home(index, prevHash)], 1);
  }
  if (next) __builtin_prefetch(&index->slots[home(index, nextHash)], 1);
  if (prev) {
    prev->next = next;
    neighbourSlot(index, prev, prevHash)->nextHash = next ? nextHash : 0;
  } else {
    list->first = next;
  }
  if (next) {
    ObjectListSlot* n = neighbourSlot(index, next, nextHash);
    n->prev = prev;
    n->prevHash = prev ? prevHash : 0;
  } else {
    list->last = prev;
  }
  record->next = nullptr;
  vacate(index, slot);
  if (--index->count == 0) {
    FreeMemory(index->slots);
    FreeMemory(index);
    list->index = nullptr;
    return;
  }
  // A list that shrank far gives memory back; a refused smaller table
  // leaves the larger one in use.
  const size_t capacity = index->mask + 1;
  if (capacity > MIN_SLOTS && index->count * 8 < capacity) resize(index, capacity / 2);
}

ObjectHead* ObjectListFind(const ObjectList* list, ObjectId id) {
  const ObjectListIndex* index = list->index;
  if (!index) return nullptr;
  const uint32_t hash = hashOf(keyOf(id));
  const ObjectListSlot* found = nullptr;
  // Every slot of the key lies in the run from its home: the whole run is
  // read, as a record with the identifier that came earlier may lie after
  // one that came later.
  for (size_t i = home(index, hash); index->slots[i].record; i = (i + 1) & index->mask) {
    const ObjectListSlot& s = index->slots[i];
    if (s.hash == hash && hasId(s.record, id) && (!found || before(s.seq, found->seq))) found = &s;
  }
  return found ? found->record : nullptr;
}

ObjectHead* ObjectListFindNext(const ObjectList* list, const ObjectHead* after) {
  const ObjectListIndex* index = list->index;
  const ObjectListSlot* from = index ? slotOf(index, after) : nullptr;
  if (!from) return nullptr;
  const ObjectId id{after->autoId, after->number};
  const ObjectListSlot* found = nullptr;
  for (size_t i = home(index, from->hash); index->slots[i].record; i = (i + 1) & index->mask) {
    const ObjectListSlot& s = index->slots[i];
    if (s.hash == from->hash && before(from->seq, s.seq) && hasId(s.record, id) &&
        (!found || before(s.seq, found->seq)))
      found = &s;
  }
  return found ? found->record : nullptr;
}

void ObjectListSetId(ObjectList* list, ObjectHead* record, ObjectId id) {
  ObjectListIndex* index = list->index;
  ObjectListSlot* slot = index ? slotOf(index, record) : nullptr;
  if (slot) {
    // Taken out and put back under the new key: the count is unchanged,
    // so no table is allocated.
    ObjectListSlot kept = *slot;
    vacate(index, slot);
    record->autoId = id.autoId;
    record->number = id.autoId ? 0 : id.number;
    kept.hash = hashOf(keyOfRecord(record));
    place(index, kept);
    // The neighbours file the new hash.
    if (kept.prev) neighbourSlot(index, kept.prev, kept.prevHash)->nextHash = kept.hash;
    if (record->next) neighbourSlot(index, record->next, kept.nextHash)->prevHash = kept.hash;
    return;
  }
  record->autoId = id.autoId;
  record->number = id.autoId ? 0 : id.number;
}

int32_t ObjectListCount(const ObjectList* list) {
  return list->index ? static_cast<int32_t>(list->index->count) : 0;
}

bool ObjectListHas(const ObjectList* list, const ObjectHead* record) {
  return list->index && record && slotOf(list->index, record);
}
