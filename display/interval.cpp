// Intervals and timeouts: script callbacks on periodic and one-shot timers.
// Invariant: every listed record owns a running timer keyed by its address
// (the record keeps the timer's record in its timer word) and its handler
// reference, and its timer goes before it is freed, so a timer reported
// under the library's key names a record still alive; a record whose timer
// could not be started is never left in a list.
#include <cstring>
#include <initializer_list>

#include "display/event_private.h"
#include "platform/linux/platform.h"
#include "platform/linux/recordpool.h"
#include "display/context_private.h"

namespace {

// The records come from a pool, whose blocks go back to memory once no
// record is taken (the first when the library frees them all): a program
// that makes and clears timers by the hundred thousand does not feed the
// C library's allocator as many small blocks.
RecordPool<IntervalRecord> pool;

IntervalRecord* takeRecord() { return pool.take(); }

ObjectList* listOf(int32_t type) {
  return type == OBJECT_INTERVAL ? &displayContext.intervals : &displayContext.timeouts;
}

void unlink(IntervalRecord* r) { ObjectListRemove(listOf(r->head.type), &r->head); }

// Unlinks the record with the identifier; null when none.
IntervalRecord* unlinkById(int32_t type, ObjectId id) {
  IntervalRecord* r = FindIntervalById(type, id);
  if (r) unlink(r);
  return r;
}

ErrorCode notFound(int32_t type, ObjectId id) {
  if (id.autoId) return ERR_FINDARRAY;
  SetErrorArgNumber(id.number);
  return type == OBJECT_INTERVAL ? ERR_FINDINTERVAL : ERR_FINDTIMEOUT;
}

// Stops the timer and releases everything of an unlinked record.
void destroy(VmState* L, IntervalRecord* r) {
  RemoveInterval(L, r, r->timer);
  VmReleaseReference(L, VM_REGISTRY_INDEX, r->handler);
  VmReleaseReference(L, VM_REGISTRY_INDEX, r->userData);
  FreeIntervalRecord(L, r);
}

// A period in milliseconds, truncated toward zero and saturating: a period
// beyond the 32-bit range is the longest one, not its wrapped 32-bit
// pattern (3000000000 would be negative and refused, 5000000000 a period
// of eight days).
int32_t periodArg(VmState* L, int index) { return VmTruncInt32(VmCheckNumber(L, index)); }

int startTimer(VmState* L, int32_t type) {
  CheckArgCount(L, 3, 4, 0, 0);
  int automatic = 0;
  ObjectId id = GetNewObjectIdArg(L, 1, &automatic);
  VmCheckFunction(L, 2);
  int32_t ms = periodArg(L, 3);
  if (ms < 1) return ERR_WRONGUSAGE;
  if (!automatic) {
    if (IntervalRecord* old = unlinkById(type, id)) destroy(L, old);
  }
  IntervalRecord* r = takeRecord();
  if (!r) return ERR_MEM;
  r->head.type = type;
  r->head.number = automatic ? 0 : id.number;
  r->head.autoId = automatic ? r : id.autoId;
  r->milliseconds = ms;
  r->userData = VM_REF_NIL;
  VmPushValue(L, 2);
  r->handler = VmCreateReference(L, VM_REGISTRY_INDEX);
  if (VmGetTop(L) >= 4) {
    VmPushValue(L, 4);
    r->userData = VmCreateReference(L, VM_REGISTRY_INDEX);
  }
  ErrorCode error = ObjectListAdd(listOf(type), &r->head);
  if (error == ERR_NONE) {
    error = AddTimerRecord(L, r, ms, type == OBJECT_INTERVAL ? 1 : 0, &r->timer);
    if (error != ERR_NONE) unlink(r);
  }
  if (error != ERR_NONE) {
    VmReleaseReference(L, VM_REGISTRY_INDEX, r->handler);
    VmReleaseReference(L, VM_REGISTRY_INDEX, r->userData);
    FreeIntervalRecord(L, r);
    return error;
  }
  if (!automatic) return 0;
  VmPushLightUserdata(L, r);
  return 1;
}

int clearTimer(VmState* L, int32_t type) {
  CheckArgCount(L, 1, 1, 0, 0);
  ObjectId id = GetObjectIdArg(L, 1, nullptr);
  IntervalRecord* r = FindIntervalById(type, id);
  if (!r) return notFound(type, id);
  // Among many timers the timer's record lies anywhere in memory: it is
  // fetched while the unlinking waits for the list's neighbours.
  __builtin_prefetch(r->timer);
  unlink(r);
  destroy(L, r);
  return 0;
}

int cmdSetInterval(VmState* L) { return startTimer(L, OBJECT_INTERVAL); }
int cmdSetTimeout(VmState* L) { return startTimer(L, OBJECT_TIMEOUT); }
int cmdClearInterval(VmState* L) { return clearTimer(L, OBJECT_INTERVAL); }
int cmdClearTimeout(VmState* L) { return clearTimer(L, OBJECT_TIMEOUT); }

// Periods below 1 ms are refused here as SetInterval refuses them: a zero
// period would turn the periodic timer into a disarmed one.
int cmdChangeInterval(VmState* L) {
  CheckArgCount(L, 2, 2, 0, 0);
  ObjectId id = GetObjectIdArg(L, 1, nullptr);
  int32_t ms = periodArg(L, 2);
  IntervalRecord* r = FindIntervalById(OBJECT_INTERVAL, id);
  if (!r) return notFound(OBJECT_INTERVAL, id);
  if (ms < 1) return ERR_WRONGUSAGE;
  ErrorCode error = ChangeIntervalPeriod(r, r->timer, ms);
  if (error != ERR_NONE) return error;
  r->milliseconds = ms;
  return 0;
}

}  // namespace

const CommandTableEntry INTERVAL_COMMANDS[] = {
    {"SetInterval", cmdSetInterval},       {"SetTimeout", cmdSetTimeout},
    {"ChangeInterval", cmdChangeInterval}, {"ClearInterval", cmdClearInterval},
    {"ClearTimeout", cmdClearTimeout},     {nullptr, nullptr},
};

IntervalRecord* FindIntervalById(int32_t type, ObjectId id) {
  return reinterpret_cast<IntervalRecord*>(ObjectListFind(listOf(type), id));
}

// The keys of another owner of the timer list name no record of this file.
IntervalRecord* FindIntervalByKey(const uintptr_t keys[2]) {
  if (keys[1] != INTERVAL_TIMER_KEY) return nullptr;
  auto* r = reinterpret_cast<IntervalRecord*>(keys[0]);
  return r->head.type == OBJECT_INTERVAL ? r : nullptr;
}

IntervalRecord* TakeTimeoutByKey(const uintptr_t keys[2]) {
  if (keys[1] != INTERVAL_TIMER_KEY) return nullptr;
  auto* r = reinterpret_cast<IntervalRecord*>(keys[0]);
  if (r->head.type != OBJECT_TIMEOUT) return nullptr;
  unlink(r);
  // The one-shot timer is gone once it is reported.
  r->timer = nullptr;
  return r;
}

void FreeIntervalRecord(VmState* L, IntervalRecord* r) {
  if (r->head.data) FreeObjectDataList(L, &r->head.data);
  pool.give(r);
  if (pool.count() == 0) pool.reset(false);
}

void FreeAllIntervals(VmState* L) {
  for (ObjectList* list : {&displayContext.intervals, &displayContext.timeouts}) {
    while (ObjectHead* h = list->first) {
      auto* r = reinterpret_cast<IntervalRecord*>(h);
      unlink(r);
      destroy(L, r);
    }
  }
  if (pool.count() == 0) pool.reset(true);
}
