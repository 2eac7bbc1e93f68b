// The timer list: every interval and one-shot timer of the event library
// and its owners, the one POSIX timer that serves them all, and the walk
// that hands fired timers to the dispatch.
// A timer is found by its key words through a hash table, or by its
// record's address when its owner keeps that (an interval record does: a
// clear among a great many timers then reads no table), waits for its
// expiry in a heap ordered by deadline and, once fired, waits for its
// report in a heap ordered by walk round and creation; so making,
// clearing, firing and reporting a timer cost the same whether 10 or a
// million are listed, and the kernel holds a single timer however many
// there are. The records come from a pool of blocks that are kept until
// the list empties, so that a pointer a message names can be checked
// without a table.
// A record's creation number orders the reports (a walk reports in the
// order the timers were made).
// Invariants: the pool, the table, both heaps and every record's fields
// change only under the timer lock; a record is listed exactly while it
// is live, and then it is in the table when it is keyed; a live POSIX-kind
// record is in the deadline heap unless it is a one-shot that fired, and a
// record in that heap that is not live is a cleared one whose place is
// given back when it leaves the heap; a record is in the fired heap exactly
// while its fired flag is set; the POSIX timer is armed no later than the
// deadline heap's top; the heaps' room is reserved before a record is
// listed, so the signal thread never allocates.
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "platform/linux/platform.h"
#include "platform/linux/recordpool.h"
#include "platform/linux/thread_private.h"
#include "platform/linux/x11calls_private.h"

// One cache line: a look-up or a removal among a million timers reads one
// line of the record.
struct TimerRecord {
  TimerRecord* keyLink;  // chain of its bucket in the key table; the pool's link while not live
  uint64_t order;        // creation number, from 1: its place in a walk
  uintptr_t keys[2];
  int64_t period;  // nanoseconds between expiries; 0 for a one-shot
  union {
    int64_t due;             // the next expiry, nanoseconds of CLOCK_MONOTONIC
    uintptr_t adapterTimer;  // the timer adapter's handle, while `adapter`
  };
  uint32_t dueSlot;    // its place in the deadline heap, NOT_QUEUED when out
  uint32_t firedSlot;  // its place in the fired heap, NOT_QUEUED when out
  uint8_t oneShot;     // the add operation that made it: 0 periodic, 1 one-shot
  uint8_t live;        // listed (else a free place of the pool)
  uint8_t fired;
  uint8_t adapter;  // served by the timer adapter (else by the POSIX timer)
  uint8_t keyed;    // filed in the key table (else its owner keeps the record's address)
};
static_assert(sizeof(TimerRecord) == 64, "a timer record fills one cache line");

namespace {

constexpr uint32_t NOT_QUEUED = UINT32_MAX;
constexpr int64_t NEVER = INT64_MAX;
constexpr size_t FIRST_BUCKETS = 64;  // a power of two; the tables grow from it
constexpr size_t SWEEP_LEAST = 64;    // cleared timers the deadline heap may always keep

int64_t monotonicNanos() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

size_t mixHash(uint64_t value) {
  // The finaliser of MurmurHash3: spreads nearby keys (addresses a few
  // words apart) over the whole word before the low bits pick a bucket.
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdULL;
  value ^= value >> 33;
  value *= 0xc4ceb9fe1a85ec53ULL;
  value ^= value >> 33;
  return static_cast<size_t>(value);
}

// The one-shot flag is left out: a removal looks for both kinds of a key
// pair, one after the other, and finds the second in the chain it has
// just read.
size_t keyHash(uintptr_t key1, uintptr_t key2) {
  return mixHash(key1 * 0x9E3779B97F4A7C15ULL ^ key2);
}
size_t keyHashOf(const TimerRecord* r) { return keyHash(r->keys[0], r->keys[1]); }

// Records chained through a link word of their own in a bucket array that
// grows with their number; a growth that memory refuses keeps the old
// array, whose chains only get longer.
template <TimerRecord* TimerRecord::*Link, size_t (*HashOf)(const TimerRecord*)>
class RecordTable {
 public:
  // The table must be ready().
  void insert(TimerRecord* r) {
    if (count_ >= size_) grow();
    TimerRecord** head = &buckets_[HashOf(r) & (size_ - 1)];
    r->*Link = *head;
    *head = r;
    count_++;
  }
  void remove(TimerRecord* r) {
    if (!buckets_) return;
    for (TimerRecord** link = &buckets_[HashOf(r) & (size_ - 1)]; *link; link = &((*link)->*Link)) {
      if (*link == r) {
        *link = r->*Link;
        count_--;
        return;
      }
    }
  }
  // The chain where records of this hash lie.
  TimerRecord* chain(size_t hash) const {
    return buckets_ ? buckets_[hash & (size_ - 1)] : nullptr;
  }
  bool ready() {
    if (!buckets_) grow();
    return buckets_ != nullptr;
  }
  void clear() {
    FreeMemory(buckets_);
    buckets_ = nullptr;
    size_ = count_ = 0;
  }

 private:
  // Four times the size: each growth visits every record once, in no
  // order, so fewer of them matter more than the memory of the buckets.
  void grow() {
    size_t size = size_ ? size_ * 4 : FIRST_BUCKETS;
    auto* buckets = static_cast<TimerRecord**>(AllocMemoryArray(size, sizeof(TimerRecord*), 1));
    if (!buckets) return;
    for (size_t i = 0; i < size_; i++) {
      while (TimerRecord* r = buckets_[i]) {
        buckets_[i] = r->*Link;
        TimerRecord** head = &buckets[HashOf(r) & (size - 1)];
        r->*Link = *head;
        *head = r;
      }
    }
    FreeMemory(buckets_);
    buckets_ = buckets;
    size_ = size;
  }

  TimerRecord** buckets_ = nullptr;
  size_t size_ = 0;
  size_t count_ = 0;
};

// A binary min-heap of records that keeps each record's place in it (the
// Slot member), so that any record leaves in O(log n) wherever it stands.
// Each entry holds the two words it is ordered by, so that sifting reads
// the heap's own array and no record (in a large list the records lie all
// over memory).
template <uint32_t TimerRecord::*Slot>
class RecordHeap {
 public:
  // Room for `count` records, so that pushes up to it never allocate (at
  // most NOT_QUEUED of them).
  bool reserve(size_t count) {
    if (count <= capacity_) return true;
    if (count >= NOT_QUEUED) return false;
    size_t capacity = capacity_ ? capacity_ : FIRST_BUCKETS;
    while (capacity < count) capacity *= 2;
    auto* entries = static_cast<Entry*>(AllocMemoryArray(capacity, sizeof(Entry), 0));
    if (!entries) return false;
    if (count_) std::memcpy(entries, entries_, count_ * sizeof(Entry));
    FreeMemory(entries_);
    entries_ = entries;
    capacity_ = capacity;
    return true;
  }
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  TimerRecord* top() const { return entries_[0].record; }
  int64_t topKey() const { return entries_[0].first; }
  // Ordered by first, then second.
  void push(TimerRecord* r, int64_t first, uint64_t second) {
    place(count_++, Entry{first, second, r});
    siftUp(r->*Slot);
  }
  void remove(TimerRecord* r) {
    uint32_t slot = r->*Slot;
    if (slot == NOT_QUEUED) return;
    r->*Slot = NOT_QUEUED;
    Entry last = entries_[--count_];
    if (last.record == r) return;
    place(slot, last);
    // The entry moved into the hole may belong above or below it.
    siftUp(slot);
    siftDown(last.record->*Slot);
  }
  // The record's first word changed: it moves to its new place.
  void update(TimerRecord* r, int64_t first) {
    entries_[r->*Slot].first = first;
    siftUp(r->*Slot);
    siftDown(r->*Slot);
  }
  // Takes out every record for which leave(record) is true and calls
  // gone(record) on it (its slot already NOT_QUEUED), then orders the rest
  // again: O(n), the array read from start to end.
  template <typename Leave, typename Gone>
  void sweep(Leave leave, Gone gone) {
    // The records lie anywhere in memory: each is fetched some entries
    // ahead, so that their cache misses overlap.
    constexpr size_t AHEAD = 16;
    size_t kept = 0;
    for (size_t i = 0; i < count_; i++) {
      if (i + AHEAD < count_) __builtin_prefetch(entries_[i + AHEAD].record);
      const Entry e = entries_[i];
      if (leave(e.record)) {
        e.record->*Slot = NOT_QUEUED;
        gone(e.record);
      } else {
        place(kept++, e);
      }
    }
    count_ = kept;
    for (size_t i = count_ / 2; i-- > 0;) siftDown(i);
  }
  void clear() {
    for (size_t i = 0; i < count_; i++) entries_[i].record->*Slot = NOT_QUEUED;
    count_ = 0;
  }
  void release() {
    clear();
    FreeMemory(entries_);
    entries_ = nullptr;
    capacity_ = 0;
  }

 private:
  struct Entry {
    int64_t first;
    uint64_t second;
    TimerRecord* record;
  };
  static bool before(const Entry& a, const Entry& b) {
    return a.first != b.first ? a.first < b.first : a.second < b.second;
  }
  void place(size_t slot, const Entry& e) {
    entries_[slot] = e;
    e.record->*Slot = static_cast<uint32_t>(slot);
  }
  void siftUp(size_t slot) {
    const Entry e = entries_[slot];
    while (slot > 0) {
      size_t parent = (slot - 1) / 2;
      if (!before(e, entries_[parent])) break;
      place(slot, entries_[parent]);
      slot = parent;
    }
    place(slot, e);
  }
  void siftDown(size_t slot) {
    const Entry e = entries_[slot];
    for (;;) {
      size_t child = 2 * slot + 1;
      if (child >= count_) break;
      if (child + 1 < count_ && before(entries_[child + 1], entries_[child])) child++;
      if (!before(entries_[child], e)) break;
      place(slot, entries_[child]);
      slot = child;
    }
    place(slot, e);
  }

  Entry* entries_ = nullptr;
  size_t count_ = 0;
  size_t capacity_ = 0;
};

struct TimerList {
  PlatformMutex* lock = nullptr;
  size_t count = 0;
  uint64_t nextOrder = 1;
  // The records: a pointer that a message names is checked against the
  // pool's bounds before it is read. Blocks are kept until the list empties.
  RecordPool<TimerRecord> pool;
  RecordTable<&TimerRecord::keyLink, keyHashOf> byKeys;
  // Ordered by deadline, equal ones in creation order. A cleared timer
  // stays in it, no longer live, until it comes to the top or the dead
  // (`dead` of them) outnumber the live three to one: a clear then reads no
  // entry of the heap, which among many timers lie anywhere in memory, and
  // the sweeps read at most four entries for every three clears.
  RecordHeap<&TimerRecord::dueSlot> dueHeap;
  size_t dead = 0;
  // Ordered by the walk that reports them, then by creation.
  RecordHeap<&TimerRecord::firedSlot> firedHeap;
  // The one POSIX timer, made with the first record it serves.
  timer_t posixTimer;
  bool posixTimerMade = false;
  int64_t armedFor = NEVER;  // the deadline it is armed for
  // The dispatch walk: its round, whether one is under way, and the
  // creation number of the record it reported last. A timer that fires
  // behind that place waits for the next round, so a round always ends.
  uint64_t walkRound = 0;
  bool walking = false;
  uint64_t walkPlace = 0;
  // The timer adapter's two hooks while one is installed.
  TimerAdapterRegister adapterRegister = nullptr;
  TimerAdapterFree adapterFree = nullptr;
} timers;

int dueToken;  // its address is the POSIX timer's signal value

// The first record with the flag and both key words, in creation order.
TimerRecord* findRecord(int32_t oneShot, uintptr_t key1, uintptr_t key2) {
  TimerRecord* found = nullptr;
  for (TimerRecord* r = timers.byKeys.chain(keyHash(key1, key2)); r; r = r->keyLink)
    if (r->oneShot == oneShot && r->keys[0] == key1 && r->keys[1] == key2 &&
        (!found || r->order < found->order))
      found = r;
  return found;
}

// Whether the pointer names a listed record: it is read only once it is
// known to lie on a record's place in the pool.
bool isListed(const TimerRecord* record) {
  return record && timers.pool.taken(record) && record->live;
}

TimerRecord* takeRecord() {
  TimerRecord* r = timers.pool.take();
  if (r) r->live = 1;
  return r;
}

void giveRecord(TimerRecord* r) {
  r->live = 0;
  timers.pool.give(r);
}

// Gives back the places of cleared timers at the deadline heap's top.
void dropDeadTops() {
  while (!timers.dueHeap.empty() && !timers.dueHeap.top()->live) {
    TimerRecord* r = timers.dueHeap.top();
    timers.dueHeap.remove(r);
    giveRecord(r);
    timers.dead--;
  }
}

// Arms the POSIX timer for the deadline heap's top when that comes before
// what it is armed for; with force, for the top whatever it was armed for
// (none: disarmed).
void armPosixTimer(bool force) {
  if (!timers.posixTimerMade) return;
  dropDeadTops();
  int64_t due = timers.dueHeap.empty() ? NEVER : timers.dueHeap.topKey();
  if (!force && due >= timers.armedFor) return;
  struct itimerspec spec;
  std::memset(&spec, 0, sizeof spec);
  if (due != NEVER) {
    // A deadline already past fires at once; 0 would disarm the timer.
    int64_t at = due > 0 ? due : 1;
    spec.it_value.tv_sec = static_cast<time_t>(at / 1000000000);
    spec.it_value.tv_nsec = static_cast<long>(at % 1000000000);
  }
  if (timer_settime(timers.posixTimer, TIMER_ABSTIME, &spec, nullptr) == 0) timers.armedFor = due;
}

bool makePosixTimer() {
  if (timers.posixTimerMade) return true;
  // Without the signal thread the timer's signal would end the process.
  if (!TimerSignalThreadRunning()) return false;
  struct sigevent event;
  std::memset(&event, 0, sizeof event);
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGRTMIN;
  event.sigev_value.sival_ptr = &dueToken;
  if (timer_create(CLOCK_MONOTONIC, &event, &timers.posixTimer) != 0) return false;
  timers.posixTimerMade = true;
  timers.armedFor = NEVER;
  return true;
}

// The record fired: it waits for the walk under way when that has not yet
// passed its place, else for the next one. A record already waiting
// stays as it is, so several expiries between two walks make one report.
void markFired(TimerRecord* r) {
  if (r->fired) return;
  r->fired = 1;
  const uint64_t round =
      timers.walking && r->order > timers.walkPlace ? timers.walkRound : timers.walkRound + 1;
  timers.firedHeap.push(r, static_cast<int64_t>(round), r->order);
}

// Stops the timer of a live record and gives its place back (out of the
// table and both heaps).
void freeRecord(TimerRecord* r) {
  if (r->adapter && timers.adapterFree) timers.adapterFree(r->adapterTimer);
  giveRecord(r);
}

// An empty list keeps only what a few timers need (the cleared timers
// still in the deadline heap go with it).
void giveMemoryBack() {
  timers.dead = 0;
  timers.dueHeap.release();
  timers.firedHeap.release();
  timers.byKeys.clear();
  timers.pool.reset(false);
}

// Unlinks the record from everything and frees it: at once, or, while it
// waits in the deadline heap, once it leaves that.
void dropRecord(TimerRecord* r) {
  timers.count--;
  if (r->keyed) timers.byKeys.remove(r);
  timers.firedHeap.remove(r);
  if (r->adapter && timers.adapterFree) timers.adapterFree(r->adapterTimer);
  if (r->dueSlot == NOT_QUEUED) {
    giveRecord(r);
  } else {
    r->live = 0;
    timers.dead++;
  }
  if (timers.count == 0) {
    giveMemoryBack();
  } else if (timers.dead > SWEEP_LEAST && timers.dead > 3 * timers.count) {
    timers.dueHeap.sweep([](const TimerRecord* d) { return !d->live; },
                         [](TimerRecord* d) { giveRecord(d); });
    timers.dead = 0;
  }
}

int64_t millisToNanos(int32_t milliseconds) {
  return static_cast<int64_t>(milliseconds > 0 ? milliseconds : 0) * 1000000;
}

// Starts the record's timer: the adapter's when one is installed, else a
// place in the deadline heap. A periodic timer keeps to the grid of its
// first deadline (a late expiry does not shift the next ones), as a
// kernel interval timer does.
bool startTimer(TimerRecord* r, int periodic, int32_t milliseconds) {
  if (timers.adapterRegister) {
    r->adapter = 1;
    r->adapterTimer = timers.adapterRegister(milliseconds, periodic, r);
    return r->adapterTimer != 0;
  }
  if (!makePosixTimer()) return false;
  r->period = periodic ? millisToNanos(milliseconds) : 0;
  // A zero period would repeat without end within one expiry.
  if (periodic && r->period == 0) r->period = 1;
  r->due = monotonicNanos() + millisToNanos(milliseconds);
  timers.dueHeap.push(r, r->due, r->order);
  armPosixTimer(false);
  return true;
}

// Lists a timer of the key pair; with owned, one that is not filed in the
// key table and whose record the owner gets.
ErrorCode addRecord(int32_t operation, uintptr_t key1, uintptr_t key2, int32_t milliseconds,
                    TimerRecord** owned) {
  if (!timers.dueHeap.reserve(timers.dueHeap.size() + 1) ||
      !timers.firedHeap.reserve(timers.count + 1) || (!owned && !timers.byKeys.ready()))
    return ERR_MEM;
  TimerRecord* r = takeRecord();
  if (!r) return ERR_MEM;
  r->oneShot = static_cast<uint8_t>(operation);
  r->keys[0] = key1;
  r->keys[1] = key2;
  r->dueSlot = r->firedSlot = NOT_QUEUED;
  r->order = timers.nextOrder++;
  if (!startTimer(r, operation ^ 1, milliseconds)) {
    giveRecord(r);
    return ERR_TIMER;
  }
  timers.count++;
  r->keyed = owned ? 0 : 1;
  if (owned) {
    *owned = r;
  } else {
    timers.byKeys.insert(r);
  }
  return ERR_NONE;
}

// The owned record if the pointer names it listed with the key pair, else
// null.
TimerRecord* ownedRecord(TimerRecord* r, uintptr_t key1, uintptr_t key2) {
  return isListed(r) && !r->keyed && r->keys[0] == key1 && r->keys[1] == key2 ? r : nullptr;
}

ErrorCode changePeriod(TimerRecord* r, int32_t milliseconds) {
  if (r->adapter) {
    // The new timer first: a refusal leaves the old one running.
    uintptr_t timer =
        timers.adapterRegister ? timers.adapterRegister(milliseconds, 1, r) : uintptr_t{0};
    if (!timer) return ERR_TIMER;
    if (timers.adapterFree) timers.adapterFree(r->adapterTimer);
    r->adapterTimer = timer;
    return ERR_NONE;
  }
  // The new period counts from now, as a timer made now would.
  r->period = millisToNanos(milliseconds);
  if (r->period == 0) r->period = 1;
  r->due = monotonicNanos() + r->period;
  timers.dueHeap.update(r, r->due);
  armPosixTimer(false);
  return ERR_NONE;
}

}  // namespace

ErrorCode OpenTimerList() {
  if (timers.lock) return ERR_NONE;
  timers.lock = AllocMutex();
  return timers.lock ? ERR_NONE : ERR_SEMAPHORE;
}

void CloseTimerList() {
  if (!timers.lock) return;
  FreeAllTimers();
  {
    MutexGuard guard(timers.lock);
    if (timers.posixTimerMade) timer_delete(timers.posixTimer);
    timers.posixTimerMade = false;
    timers.armedFor = NEVER;
    timers.pool.reset(true);
  }
  FreeMutex(timers.lock);
  timers.lock = nullptr;
}

bool TakeTimerListSignal(void* value) {
  if (value != &dueToken) return false;
  if (!timers.lock) return true;
  bool fired = false;
  {
    MutexGuard guard(timers.lock);
    // Every record whose deadline has come fires, in deadline order; a
    // periodic one moves to its next deadline on its grid, skipping those
    // already past (they make one report, as a kernel timer's overrun does).
    const int64_t now = monotonicNanos();
    for (dropDeadTops(); !timers.dueHeap.empty() && timers.dueHeap.topKey() <= now;
         dropDeadTops()) {
      TimerRecord* r = timers.dueHeap.top();
      markFired(r);
      fired = true;
      if (r->period > 0) {
        r->due += ((now - r->due) / r->period + 1) * r->period;
        timers.dueHeap.update(r, r->due);
      } else {
        timers.dueHeap.remove(r);
      }
    }
    armPosixTimer(true);
  }
  // The records are marked already: the message only wakes the event wait
  // (and the pipe reader, which wakes a display adapter's loop).
  if (fired) SendWakeMessage(WAKE_TIMER, 0);
  return true;
}

ErrorCode TimerControl(int32_t operation, uintptr_t key1, uintptr_t key2, int32_t milliseconds) {
  if (operation < 0 || operation > TIMER_CHANGE_PERIOD) return ERR_NONE;
  if (!timers.lock) {
    // Timers live only while the signal is installed.
    return operation <= TIMER_ADD_ONESHOT ? ERR_TIMER : ERR_NONE;
  }
  MutexGuard guard(timers.lock);
  switch (operation) {
    case TIMER_ADD_PERIODIC:
    case TIMER_ADD_ONESHOT:
      return addRecord(operation, key1, key2, milliseconds, nullptr);
    case TIMER_REMOVE_PERIODIC:
    case TIMER_REMOVE_ONESHOT:
      if (TimerRecord* r = findRecord(operation - 2, key1, key2)) dropRecord(r);
      return ERR_NONE;
    case TIMER_CHANGE_PERIOD:
    default:
      if (TimerRecord* r = findRecord(0, key1, key2)) return changePeriod(r, milliseconds);
      return ERR_NONE;
  }
}

ErrorCode AddOwnedTimer(int32_t periodic, uintptr_t key1, uintptr_t key2, int32_t milliseconds,
                        TimerRecord** timer) {
  if (!timers.lock) return ERR_TIMER;
  MutexGuard guard(timers.lock);
  return addRecord(periodic ? TIMER_ADD_PERIODIC : TIMER_ADD_ONESHOT, key1, key2, milliseconds,
                   timer);
}

void RemoveOwnedTimer(TimerRecord* timer, uintptr_t key1, uintptr_t key2) {
  if (!timers.lock || !timer) return;
  MutexGuard guard(timers.lock);
  if (TimerRecord* r = ownedRecord(timer, key1, key2)) dropRecord(r);
}

ErrorCode ChangeOwnedTimerPeriod(TimerRecord* timer, uintptr_t key1, uintptr_t key2,
                                 int32_t milliseconds) {
  if (!timers.lock || !timer) return ERR_NONE;
  MutexGuard guard(timers.lock);
  TimerRecord* r = ownedRecord(timer, key1, key2);
  return r && !r->oneShot ? changePeriod(r, milliseconds) : ERR_NONE;
}

void SetTimerAdapterHooks(TimerAdapterRegister registerTimer, TimerAdapterFree freeTimer) {
  timers.adapterRegister = registerTimer;
  timers.adapterFree = freeTimer;
}

void ReportAdapterTimerFire(void* timer) {
  if (!timers.lock || !timer) return;
  bool listed = false;
  {
    MutexGuard guard(timers.lock);
    listed = isListed(static_cast<TimerRecord*>(timer));
  }
  // The wake reader marks it fired, as it does for a signal naming a record.
  if (listed) SendWakeMessage(WAKE_TIMER, reinterpret_cast<uintptr_t>(timer));
}

uint64_t TakeTimerEvent(uint64_t place, int32_t* kind, uintptr_t keys[2]) {
  *kind = TIMER_EVENT_NONE;
  if (!timers.lock) return 0;
  MutexGuard guard(timers.lock);
  if (place == 0) timers.walkRound++;
  timers.walking = true;
  timers.walkPlace = place;
  if (timers.firedHeap.empty() ||
      static_cast<uint64_t>(timers.firedHeap.topKey()) > timers.walkRound) {
    timers.walking = false;
    return 0;
  }
  TimerRecord* r = timers.firedHeap.top();
  keys[0] = r->keys[0];
  keys[1] = r->keys[1];
  const uint64_t order = r->order;
  if (r->oneShot) {
    *kind = TIMER_EVENT_TIMEOUT;
    dropRecord(r);
  } else {
    *kind = TIMER_EVENT_INTERVAL;
    r->fired = 0;
    timers.firedHeap.remove(r);
  }
  timers.walkPlace = order;
  return order;
}

TimerRecord* FindTimerRecord(int32_t oneShot, uintptr_t key1, uintptr_t key2) {
  if (!timers.lock) return nullptr;
  MutexGuard guard(timers.lock);
  return findRecord(oneShot, key1, key2);
}

void MarkTimerFired(TimerRecord* record) {
  if (!timers.lock) return;
  MutexGuard guard(timers.lock);
  // A late message of a removed timer finds its record gone.
  if (isListed(record)) markFired(record);
}

void HandleTimerMessage(const WakeMessage* message) {
  MarkTimerFired(reinterpret_cast<TimerRecord*>(static_cast<uintptr_t>(message->value)));
}

void FreeAllTimers() {
  if (!timers.lock) return;
  MutexGuard guard(timers.lock);
  // The heaps let go of the records before they are freed.
  timers.dueHeap.clear();
  timers.firedHeap.clear();
  timers.pool.forEachTaken([](TimerRecord* r) {
    if (r->live) freeRecord(r);
  });
  timers.count = 0;
  giveMemoryBack();
  armPosixTimer(true);
}
