// The timer list: every interval and one-shot timer of the event library
// and its owners, the one POSIX timer that serves them all, and the walk
// that hands fired timers to the dispatch.
// A timer is found by its key words and its address through two hash
// tables, waits for its expiry in a heap ordered by deadline and, once
// fired, waits for its report in a heap ordered by walk round and
// creation; so making, clearing, firing and reporting a timer cost the
// same whether 10 or a million are listed, and the kernel holds a single
// timer however many there are.
// Invariants: the list, both tables, both heaps and every record's fields
// change only under the timer lock; a listed record is in both tables;
// a POSIX-kind record is in the deadline heap unless it is a one-shot that
// fired; a record is in the fired heap exactly while its fired flag is
// set; the POSIX timer is armed no later than the deadline heap's top; the
// heaps' room is reserved before a record is listed, so the signal thread
// never allocates.
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "platform/linux/platform.h"
#include "platform/linux/thread_private.h"
#include "platform/linux/x11calls_private.h"

struct TimerRecord {
  TimerRecord* prev;  // the list in creation order
  TimerRecord* next;
  TimerRecord* keyLink;      // chain of its bucket in the key table
  TimerRecord* addressLink;  // chain of its bucket in the address table
  uint64_t order;            // creation number, from 1: its place in a walk
  int32_t oneShot;           // the add operation that made it: 0 periodic, 1 one-shot
  int32_t fired;
  uintptr_t keys[2];
  uint64_t firedRound;     // the walk that reports it, while fired
  int64_t due;             // the next expiry, nanoseconds of CLOCK_MONOTONIC
  int64_t period;          // nanoseconds between expiries; 0 for a one-shot
  size_t dueSlot;          // its place in the deadline heap, NOT_QUEUED when out
  size_t firedSlot;        // its place in the fired heap, NOT_QUEUED when out
  uintptr_t adapterTimer;  // the timer adapter's handle; 0: served by the POSIX timer
};

namespace {

constexpr size_t NOT_QUEUED = SIZE_MAX;
constexpr int64_t NEVER = INT64_MAX;
constexpr size_t FIRST_BUCKETS = 64;  // a power of two; the tables double from it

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

size_t keyHash(int32_t oneShot, uintptr_t key1, uintptr_t key2) {
  return mixHash(key1 * 0x9E3779B97F4A7C15ULL ^ key2 ^ static_cast<uint64_t>(oneShot) << 63);
}
size_t keyHashOf(const TimerRecord* r) { return keyHash(r->oneShot, r->keys[0], r->keys[1]); }
size_t addressHash(const TimerRecord* r) { return mixHash(reinterpret_cast<uintptr_t>(r)); }

// Records chained through a link word of their own in a bucket array that
// doubles with their number; a growth that memory refuses keeps the old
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
  void grow() {
    size_t size = size_ ? size_ * 2 : FIRST_BUCKETS;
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
template <size_t TimerRecord::*Slot, bool (*Before)(const TimerRecord*, const TimerRecord*)>
class RecordHeap {
 public:
  // Room for `count` records, so that pushes up to it never allocate.
  bool reserve(size_t count) {
    if (count <= capacity_) return true;
    size_t capacity = capacity_ ? capacity_ : FIRST_BUCKETS;
    while (capacity < count) capacity *= 2;
    auto* items = static_cast<TimerRecord**>(AllocMemoryArray(capacity, sizeof(TimerRecord*), 0));
    if (!items) return false;
    if (count_) std::memcpy(items, items_, count_ * sizeof(TimerRecord*));
    FreeMemory(items_);
    items_ = items;
    capacity_ = capacity;
    return true;
  }
  bool empty() const { return count_ == 0; }
  TimerRecord* top() const { return items_[0]; }
  void push(TimerRecord* r) {
    place(count_++, r);
    siftUp(r->*Slot);
  }
  void remove(TimerRecord* r) {
    size_t slot = r->*Slot;
    if (slot == NOT_QUEUED) return;
    r->*Slot = NOT_QUEUED;
    TimerRecord* last = items_[--count_];
    if (last == r) return;
    place(slot, last);
    // The record moved into the hole may belong above or below it.
    siftUp(slot);
    siftDown(last->*Slot);
  }
  // The record's key changed: it moves to its new place.
  void update(TimerRecord* r) {
    siftUp(r->*Slot);
    siftDown(r->*Slot);
  }
  void clear() {
    for (size_t i = 0; i < count_; i++) items_[i]->*Slot = NOT_QUEUED;
    count_ = 0;
  }
  void release() {
    clear();
    FreeMemory(items_);
    items_ = nullptr;
    capacity_ = 0;
  }

 private:
  void place(size_t slot, TimerRecord* r) {
    items_[slot] = r;
    r->*Slot = slot;
  }
  void siftUp(size_t slot) {
    TimerRecord* r = items_[slot];
    while (slot > 0) {
      size_t parent = (slot - 1) / 2;
      if (!Before(r, items_[parent])) break;
      place(slot, items_[parent]);
      slot = parent;
    }
    place(slot, r);
  }
  void siftDown(size_t slot) {
    TimerRecord* r = items_[slot];
    for (;;) {
      size_t child = 2 * slot + 1;
      if (child >= count_) break;
      if (child + 1 < count_ && Before(items_[child + 1], items_[child])) child++;
      if (!Before(items_[child], r)) break;
      place(slot, items_[child]);
      slot = child;
    }
    place(slot, r);
  }

  TimerRecord** items_ = nullptr;
  size_t count_ = 0;
  size_t capacity_ = 0;
};

// Equal deadlines fire in creation order.
bool dueBefore(const TimerRecord* a, const TimerRecord* b) {
  return a->due != b->due ? a->due < b->due : a->order < b->order;
}
// An earlier walk first, then creation order within a walk.
bool reportBefore(const TimerRecord* a, const TimerRecord* b) {
  return a->firedRound != b->firedRound ? a->firedRound < b->firedRound : a->order < b->order;
}

struct TimerList {
  PlatformMutex* lock = nullptr;
  TimerRecord* first = nullptr;
  TimerRecord* last = nullptr;
  size_t count = 0;
  uint64_t nextOrder = 1;
  RecordTable<&TimerRecord::keyLink, keyHashOf> byKeys;
  RecordTable<&TimerRecord::addressLink, addressHash> byAddress;
  RecordHeap<&TimerRecord::dueSlot, dueBefore> dueHeap;
  RecordHeap<&TimerRecord::firedSlot, reportBefore> firedHeap;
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
  for (TimerRecord* r = timers.byKeys.chain(keyHash(oneShot, key1, key2)); r; r = r->keyLink)
    if (r->oneShot == oneShot && r->keys[0] == key1 && r->keys[1] == key2 &&
        (!found || r->order < found->order))
      found = r;
  return found;
}

// Whether the pointer names a listed record; it is never read itself,
// since it may be a record freed long ago.
bool isListed(const TimerRecord* record) {
  if (!record) return false;
  size_t hash = mixHash(reinterpret_cast<uintptr_t>(record));
  for (TimerRecord* r = timers.byAddress.chain(hash); r; r = r->addressLink)
    if (r == record) return true;
  return false;
}

// Arms the POSIX timer for the deadline heap's top when that comes before
// what it is armed for; with force, for the top whatever it was armed for
// (none: disarmed).
void armPosixTimer(bool force) {
  if (!timers.posixTimerMade) return;
  int64_t due = timers.dueHeap.empty() ? NEVER : timers.dueHeap.top()->due;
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
  r->firedRound =
      timers.walking && r->order > timers.walkPlace ? timers.walkRound : timers.walkRound + 1;
  timers.firedHeap.push(r);
}

// Unlinks the record from everything and stops its timer.
void dropRecord(TimerRecord* r) {
  if (r->prev)
    r->prev->next = r->next;
  else
    timers.first = r->next;
  if (r->next)
    r->next->prev = r->prev;
  else
    timers.last = r->prev;
  timers.count--;
  timers.byKeys.remove(r);
  timers.byAddress.remove(r);
  timers.dueHeap.remove(r);
  timers.firedHeap.remove(r);
  if (r->adapterTimer && timers.adapterFree) timers.adapterFree(r->adapterTimer);
  FreeMemory(r);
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
    r->adapterTimer = timers.adapterRegister(milliseconds, periodic, r);
    return r->adapterTimer != 0;
  }
  if (!makePosixTimer()) return false;
  r->period = periodic ? millisToNanos(milliseconds) : 0;
  // A zero period would repeat without end within one expiry.
  if (periodic && r->period == 0) r->period = 1;
  r->due = monotonicNanos() + millisToNanos(milliseconds);
  timers.dueHeap.push(r);
  armPosixTimer(false);
  return true;
}

ErrorCode addRecord(int32_t operation, uintptr_t key1, uintptr_t key2, int32_t milliseconds) {
  if (!timers.dueHeap.reserve(timers.count + 1) || !timers.firedHeap.reserve(timers.count + 1) ||
      !timers.byKeys.ready() || !timers.byAddress.ready())
    return ERR_MEM;
  auto* r = static_cast<TimerRecord*>(AllocMemory(sizeof(TimerRecord), 1));
  if (!r) return ERR_MEM;
  r->oneShot = operation;
  r->keys[0] = key1;
  r->keys[1] = key2;
  r->dueSlot = r->firedSlot = NOT_QUEUED;
  r->order = timers.nextOrder++;
  if (!startTimer(r, operation ^ 1, milliseconds)) {
    FreeMemory(r);
    return ERR_TIMER;
  }
  r->prev = timers.last;
  if (timers.last)
    timers.last->next = r;
  else
    timers.first = r;
  timers.last = r;
  timers.count++;
  timers.byKeys.insert(r);
  timers.byAddress.insert(r);
  return ERR_NONE;
}

ErrorCode changePeriod(TimerRecord* r, int32_t milliseconds) {
  if (r->adapterTimer) {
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
  timers.dueHeap.update(r);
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
    timers.dueHeap.release();
    timers.firedHeap.release();
    timers.byKeys.clear();
    timers.byAddress.clear();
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
    while (!timers.dueHeap.empty() && timers.dueHeap.top()->due <= now) {
      TimerRecord* r = timers.dueHeap.top();
      markFired(r);
      fired = true;
      if (r->period > 0) {
        r->due += ((now - r->due) / r->period + 1) * r->period;
        timers.dueHeap.update(r);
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
      return addRecord(operation, key1, key2, milliseconds);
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
  if (timers.firedHeap.empty() || timers.firedHeap.top()->firedRound > timers.walkRound) {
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

TimerRecord* FindTimerRecord(int32_t oneShot, uintptr_t key1, uintptr_t key2, TimerRecord** next) {
  if (next) *next = nullptr;
  if (!timers.lock) return nullptr;
  MutexGuard guard(timers.lock);
  TimerRecord* record = findRecord(oneShot, key1, key2);
  if (record && next) *next = record->next;
  return record;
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
  while (timers.first) dropRecord(timers.first);
  armPosixTimer(true);
}
