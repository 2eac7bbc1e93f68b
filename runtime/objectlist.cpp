// Object lists with an index: the records stay linked through head.next in
// the order they were added, and an open-addressing table (linear probing,
// at most 70% full) files each record under its identifier with its
// predecessor in the list, the hashes of its two neighbours and its place
// in the order. A slot is 32 bytes: fresh pages are costly to touch, so the
// table is kept small. The neighbours' hashes let an unlinking find both
// neighbours' slots without reading the neighbours, so that in a long list
// freed in no particular order their cache misses come at once, not one
// after another. For the same reason a look-up of a number settles on the
// slot alone (a number's hash is a one-to-one function of it, and the slot
// says whether its key is a number), and the index remembers where the last
// look-up ended, so that unlinking what was just found reads no record to
// find its slot.
// Invariants: every listed record has exactly one slot, under the hash of
// its identifier as it is now, and marked as a number's exactly when the
// record has no automatic identifier; a slot's link holds the record before
// it in the list (null for the first), prevHash and nextHash the hashes of the
// records before and after it (0 where there is none); seq grows along the
// list (modulo 2^32, so records compare by the sign of their difference),
// so of several records with one identifier the least seq is the first;
// the table exists exactly while the list holds records.
#include "runtime/runtime.h"

struct ObjectListSlot {
  ObjectHead* record;  // null: the slot is free
  uintptr_t link;      // the record before it, with bit 0 set when the key is a number
  uint32_t hash;       // the key's hash: its home, and a first check
  uint32_t seq;
  uint32_t prevHash, nextHash;  // the hashes of the records before and after it
};

struct ObjectListIndex {
  ObjectListSlot* slots;
  size_t mask;  // capacity - 1; the capacity is a power of two
  int shift;    // 32 - log2(capacity)
  size_t count;
  uint32_t nextSeq;
  size_t found;  // where the last successful look-up ended: a guess, checked before use
};

namespace {

constexpr size_t MIN_SLOTS = 16;

// Fibonacci hashing: consecutive numbers and aligned addresses spread over
// the table. A slot keeps the hash, so that moving it reads no record. On
// 32 bits the product with an odd factor is one-to-one, so two numbers
// never share a hash; an automatic identifier (a pointer) is hashed from
// all its bits, and its record is read to tell it from another.
uint32_t hashOf(ObjectId id) {
  if (!id.autoId) return static_cast<uint32_t>(id.number) * 0x9E3779B1u;
  const auto key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(id.autoId));
  return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15u) >> 32);
}

uint32_t hashOfRecord(const ObjectHead* h) { return hashOf(ObjectId{h->autoId, h->number}); }

ObjectHead* prevOf(const ObjectListSlot& s) {
  return reinterpret_cast<ObjectHead*>(s.link & ~uintptr_t{1});
}

bool numbered(const ObjectListSlot& s) { return s.link & 1; }

uintptr_t linkOf(const ObjectHead* prev, const ObjectHead* record) {
  return reinterpret_cast<uintptr_t>(prev) | (record->autoId ? 0 : 1);
}

void setPrev(ObjectListSlot* s, const ObjectHead* prev) {
  s->link = reinterpret_cast<uintptr_t>(prev) | (s->link & 1);
}

// Whether the slot files the identifier whose hash it holds.
bool holds(const ObjectListSlot& s, ObjectId id) {
  return id.autoId ? !numbered(s) && s.record->autoId == id.autoId : numbered(s);
}

// Whether a came before b: sequence numbers of records listed together lie
// within 2^31 of each other.
bool before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

// A capacity that holds count slots at most 80% full.
bool crowded(size_t count, size_t capacity) { return count * 10 > capacity * 8; }

size_t home(const ObjectListIndex* index, uint32_t hash) {
  return static_cast<size_t>(hash >> index->shift);
}

// The slot of a listed record whose hash is known, found without reading
// the record; null when it is not there.
ObjectListSlot* slotAt(const ObjectListIndex* index, const ObjectHead* record, uint32_t hash) {
  for (size_t i = home(index, hash);; i = (i + 1) & index->mask) {
    ObjectListSlot* s = &index->slots[i];
    if (!s->record) return nullptr;
    if (s->record == record) return s;
  }
}

// The slot of a record, null when it is not listed: where the last look-up
// ended when that was this record, else found by its identifier's hash.
ObjectListSlot* slotOf(const ObjectListIndex* index, const ObjectHead* record) {
  ObjectListSlot* guess = &index->slots[index->found & index->mask];
  return record && guess->record == record ? guess : slotAt(index, record, hashOfRecord(record));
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
  const uint32_t hash = hashOfRecord(record);
  ObjectListSlot* lastSlot = list->last ? slotOf(index, list->last) : nullptr;
  place(index, ObjectListSlot{record, linkOf(list->last, record), hash, index->nextSeq++,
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
  ObjectHead* prev = prevOf(*slot);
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
    setPrev(n, prev);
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
  ObjectListIndex* index = list->index;
  if (!index) return nullptr;
  const uint32_t hash = hashOf(id);
  const ObjectListSlot* found = nullptr;
  // Every slot of the key lies in the run from its home: the whole run is
  // read, as a record with the identifier that came earlier may lie after
  // one that came later.
  for (size_t i = home(index, hash); index->slots[i].record; i = (i + 1) & index->mask) {
    const ObjectListSlot& s = index->slots[i];
    if (s.hash == hash && holds(s, id) && (!found || before(s.seq, found->seq))) found = &s;
  }
  if (!found) return nullptr;
  index->found = static_cast<size_t>(found - index->slots);
  return found->record;
}

ObjectHead* ObjectListFindNext(const ObjectList* list, const ObjectHead* after) {
  const ObjectListIndex* index = list->index;
  const ObjectListSlot* from = index ? slotOf(index, after) : nullptr;
  if (!from) return nullptr;
  const ObjectId id{after->autoId, after->number};
  const ObjectListSlot* found = nullptr;
  for (size_t i = home(index, from->hash); index->slots[i].record; i = (i + 1) & index->mask) {
    const ObjectListSlot& s = index->slots[i];
    if (s.hash == from->hash && before(from->seq, s.seq) && holds(s, id) &&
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
    kept.hash = hashOfRecord(record);
    kept.link = linkOf(prevOf(kept), record);
    place(index, kept);
    // The neighbours file the new hash.
    if (ObjectHead* prev = prevOf(kept))
      neighbourSlot(index, prev, kept.prevHash)->nextHash = kept.hash;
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
