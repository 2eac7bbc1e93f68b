// Intervals and timeouts through the commands: refused periods, look-up
// errors by identifier kind, replacement under one identifier, an interval
// that keeps firing while WaitEvent waits, a timeout that fires once, the
// order in which thousands of timeouts run, clears made inside handlers,
// new periods and clears among hundreds of timers of the same numbers, and
// 10^5 intervals and 10^5 timeouts made and cleared in a scrambled order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "display/display.h"
#include "display/event_private.h"
#include "platform/linux/platform.h"
#include "platform/linux/system_private.h"
#include "tests/support/harness.h"
#include "tests/support/test_time.h"
#include "runtime/runtime_private.h"

namespace {

int calls = 0;
std::string lastAction;
int recordCall(VmState* L) {
  ++calls;
  VmPushString(L, "action");
  VmGetTable(L, 1);
  lastAction = VmToString(L, -1) ? VmToString(L, -1) : "";
  return 0;
}

// An interval handler that clears its own interval (identifier 8).
int clearingCall(VmState* L) {
  ++calls;
  VmPushString(L, "clearinterval");
  VmGetTable(L, VM_GLOBALS_INDEX);
  VmPushNumber(L, 8);
  VmCall(L, 1, 0);
  return 0;
}

// The identifier of a message's interval or timeout: a number, or the
// automatic handle.
struct TimerId {
  bool automatic;
  uintptr_t value;
  bool operator==(const TimerId& other) const {
    return automatic == other.automatic && value == other.value;
  }
};
std::vector<TimerId> ran;

TimerId messageId(VmState* L) {
  VmPushString(L, "id");
  VmGetTable(L, 1);
  TimerId id = VmType(L, -1) == VM_TYPE_LIGHTUSERDATA
                   ? TimerId{true, reinterpret_cast<uintptr_t>(VmToUserdata(L, -1))}
                   : TimerId{false, static_cast<uintptr_t>(VmToNumber(L, -1))};
  VmSetTop(L, -2);
  return id;
}

int recordId(VmState* L) {
  ran.push_back(messageId(L));
  return 0;
}

// A timeout handler that records its identifier and, for an odd number n,
// clears timeout n + 1 and interval n.
int clearingNext(VmState* L) {
  TimerId id = messageId(L);
  ran.push_back(id);
  if (id.value % 2 == 0) return 0;
  const double next = static_cast<double>(id.value + 1);
  for (const char* command : {"clearinterval", "cleartimeout"}) {
    VmPushString(L, command);
    VmGetTable(L, VM_GLOBALS_INDEX);
    VmPushNumber(L, std::string(command) == "clearinterval" ? next - 1 : next);
    VmCall(L, 1, 0);
  }
  return 0;
}

class IntervalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(InitEventQueue(), ERR_NONE);
    VmPushValue(h.L, VM_GLOBALS_INDEX);
    ASSERT_EQ(OpenEventLibrary(h.L), ERR_NONE);
    VmSetTop(h.L, 0);
    calls = 0;
    lastAction.clear();
    ran.clear();
  }
  void TearDown() override {
    FreeAllEvents(h.L);
    FreeEventQueue(h.L);
  }

  // Set*(id, handler, ms): id < 0 asks for an automatic identifier, which
  // is then written to *automatic.
  ErrorCode Start(const char* command, int32_t id, double ms, void** automatic = nullptr,
                  VmCommandFunction handler = recordCall) {
    VmSetTop(h.L, 0);
    if (id < 0) {
      VmPushNil(h.L);
    } else {
      VmPushNumber(h.L, id);
    }
    VmPushCClosure(h.L, handler, 0);
    VmPushNumber(h.L, ms);
    ErrorCode error = h.Call(command, 3);
    if (automatic) *automatic = VmGetTop(h.L) >= 1 ? VmToUserdata(h.L, 1) : nullptr;
    VmSetTop(h.L, 0);
    return error;
  }
  ErrorCode CallWithId(const char* command, int32_t id, void* automatic = nullptr,
                       double extra = -1) {
    VmSetTop(h.L, 0);
    if (automatic) {
      VmPushLightUserdata(h.L, automatic);
    } else {
      VmPushNumber(h.L, id);
    }
    if (extra >= 0) VmPushNumber(h.L, extra);
    ErrorCode error = h.Call(command, extra >= 0 ? 2 : 1);
    VmSetTop(h.L, 0);
    return error;
  }
  ErrorCode Wait() {
    VmSetTop(h.L, 0);
    ErrorCode error = h.Call("WaitEvent", 0);
    VmSetTop(h.L, 0);
    return error;
  }
  // Waits until `count` handlers recorded their identifiers; false when a
  // wait failed or the deadline passed first. An interval of its own ends
  // every wait within 100 ms, so a timer that never fires fails the test
  // instead of hanging it.
  bool WaitForRuns(size_t count) {
    if (Start("SetInterval", GUARD_ID, 100) != ERR_NONE) return false;
    const double deadline = GetTimeSeconds() + testtime::ScaledSeconds(30);
    bool done = true;
    while (done && ran.size() < count) done = Wait() == ERR_NONE && GetTimeSeconds() < deadline;
    return CallWithId("ClearInterval", GUARD_ID) == ERR_NONE && done;
  }
  static constexpr int32_t GUARD_ID = 999999;

  PlayerHarness h;
};

TEST_F(IntervalTest, PeriodsAndLookUpsAreChecked) {
  EXPECT_EQ(Start("SetInterval", -1, 0), ERR_WRONGUSAGE);
  EXPECT_EQ(Start("SetTimeout", 3, -5), ERR_WRONGUSAGE);
  ASSERT_EQ(Start("SetInterval", 1, 1000), ERR_NONE);
  // A new period below 1 ms is refused as SetInterval refuses it.
  EXPECT_EQ(CallWithId("ChangeInterval", 1, nullptr, 0), ERR_WRONGUSAGE);
  EXPECT_EQ(CallWithId("ChangeInterval", 1, nullptr, 500), ERR_NONE);
  struct Case {
    const char* name;
    const char* command;
    int32_t id;
    bool automatic;
    ErrorCode want;
  };
  int unknown = 0;
  const Case cases[] = {
      {"interval by number", "ClearInterval", 9, false, ERR_FINDINTERVAL},
      {"timeout by number", "ClearTimeout", 1, false, ERR_FINDTIMEOUT},
      {"change unknown", "ChangeInterval", 9, false, ERR_FINDINTERVAL},
      {"interval by handle", "ClearInterval", 0, true, ERR_FINDARRAY},
      {"timeout by handle", "ClearTimeout", 0, true, ERR_FINDARRAY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int extra = std::string(c.command) == "ChangeInterval" ? 10 : -1;
    EXPECT_EQ(CallWithId(c.command, c.id, c.automatic ? &unknown : nullptr, extra), c.want);
  }
  // A failed clear names the number it looked for.
  VmSetTop(h.L, 0);
  VmPushNumber(h.L, 77);
  EXPECT_EQ(h.Call("ClearTimeout", 1), ERR_FINDTIMEOUT);
  char text[256];
  GetErrorText(ERR_FINDTIMEOUT, text, sizeof text);
  EXPECT_NE(std::string(text).find("77"), std::string::npos) << text;
  VmSetTop(h.L, 0);
  EXPECT_EQ(CallWithId("ClearInterval", 1), ERR_NONE);
  EXPECT_EQ(CallWithId("ClearInterval", 1), ERR_FINDINTERVAL);
}

// Periods and the event time-out beyond the 32-bit range are the longest
// ones, not their wrapped 32-bit patterns (3e9 was refused as negative,
// 5e9 became 705032704 and 2^32 + 1000 one second).
TEST_F(IntervalTest, PeriodsBeyondTheIntegerRangeAreTheLongest) {
  struct Case {
    const char* command;
    int32_t type;
    double ms;
  } cases[] = {
      {"SetTimeout", OBJECT_TIMEOUT, 3e9},
      {"SetInterval", OBJECT_INTERVAL, 5e9},
      {"ChangeInterval", OBJECT_INTERVAL, 3e9},
      {"SetInterval", OBJECT_INTERVAL, 4294968296.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.ms));
    if (std::string(c.command) == "ChangeInterval") {
      ASSERT_EQ(Start("SetInterval", 1, 1000), ERR_NONE);
      EXPECT_EQ(CallWithId("ChangeInterval", 1, nullptr, c.ms), ERR_NONE);
    } else {
      EXPECT_EQ(Start(c.command, 1, c.ms), ERR_NONE);
    }
    IntervalRecord* r = FindIntervalById(c.type, ObjectId{nullptr, 1});
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->milliseconds, INT32_MAX);
  }
  VmSetTop(h.L, 0);
  VmPushNumber(h.L, 4294968296.0);
  ASSERT_EQ(h.Call("SetEventTimeout", 1), ERR_NONE);
  EXPECT_EQ(GetEventExpiryTimeout(), INT32_MAX);
  SetEventExpiryTimeout(60000);
}

// At 20 ms, 300 ms of waiting must see at least 4 calls (a loose bound:
// scheduling may delay a timer, but never by most of the window).
TEST_F(IntervalTest, IntervalKeepsFiringWhileWaiting) {
  void* handle = nullptr;
  ASSERT_EQ(Start("SetInterval", -1, 20, &handle), ERR_NONE);
  ASSERT_NE(handle, nullptr);
  double end = GetTimeSeconds() + 0.3;
  while (GetTimeSeconds() < end) ASSERT_EQ(Wait(), ERR_NONE);
  EXPECT_GE(calls, 4);
  EXPECT_EQ(lastAction, "Interval");
  EXPECT_EQ(CallWithId("ClearInterval", 0, handle), ERR_NONE);
}

TEST_F(IntervalTest, TimeoutFiresOnceAndIsGoneAfterwards) {
  ASSERT_EQ(Start("SetTimeout", 5, 10), ERR_NONE);
  // Replacing under the same identifier leaves one timeout.
  ASSERT_EQ(Start("SetTimeout", 5, 10), ERR_NONE);
  ASSERT_EQ(Wait(), ERR_NONE);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(lastAction, "Timeout");
  EXPECT_EQ(CallWithId("ClearTimeout", 5), ERR_FINDTIMEOUT);
  // A second timeout proves the first did not fire again meanwhile.
  ASSERT_EQ(Start("SetTimeout", 6, 30), ERR_NONE);
  ASSERT_EQ(Wait(), ERR_NONE);
  EXPECT_EQ(calls, 2);
}

// A handler may clear the interval that is calling it: the record goes
// while its call runs and no later round reports it.
TEST_F(IntervalTest, HandlerClearsItsOwnInterval) {
  VmSetTop(h.L, 0);
  VmPushNumber(h.L, 8);
  VmPushCClosure(h.L, clearingCall, 0);
  VmPushNumber(h.L, 5);
  ASSERT_EQ(h.Call("SetInterval", 3), ERR_NONE);
  ASSERT_EQ(Wait(), ERR_NONE);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(CallWithId("ClearInterval", 8), ERR_FINDINTERVAL);
  // A later timeout's call is the only one that follows.
  ASSERT_EQ(Start("SetTimeout", 9, 40), ERR_NONE);
  ASSERT_EQ(Wait(), ERR_NONE);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(lastAction, "Timeout");
}

// Hundreds of hour-long intervals and timeouts under the same numbers, half
// the intervals cleared and new ones made in their stead: a new period
// reaches the interval it names, which then runs; a timeout replaced by a
// short one runs once; and neither a clear nor a timeout that ran takes the
// timer of the other kind under its number.
TEST_F(IntervalTest, EachTimerKeepsItsOwnPeriodAndClearAmongMany) {
  constexpr int COUNT = 500;
  constexpr int HOUR_MS = 3600 * 1000;
  for (int i = 1; i <= COUNT; i++) {
    ASSERT_EQ(Start("SetInterval", i, HOUR_MS, nullptr, recordId), ERR_NONE) << i;
    ASSERT_EQ(Start("SetTimeout", i, HOUR_MS, nullptr, recordId), ERR_NONE) << i;
  }
  for (int i = 1; i <= COUNT / 2; i++) ASSERT_EQ(CallWithId("ClearInterval", i), ERR_NONE) << i;
  for (int i = 1; i <= COUNT / 2; i++)
    ASSERT_EQ(Start("SetInterval", COUNT + i, HOUR_MS, nullptr, recordId), ERR_NONE) << i;
  const int changed = COUNT + 7, replaced = 400;
  ASSERT_EQ(CallWithId("ChangeInterval", changed, nullptr, 15), ERR_NONE);
  ASSERT_EQ(Start("SetTimeout", replaced, 15, nullptr, recordId), ERR_NONE);
  auto seen = [](int id) {
    return std::count(ran.begin(), ran.end(), TimerId{false, static_cast<uintptr_t>(id)});
  };
  while (seen(changed) < 2 || seen(replaced) < 1) ASSERT_TRUE(WaitForRuns(ran.size() + 1));
  EXPECT_EQ(seen(replaced), 1);
  EXPECT_EQ(seen(changed) + seen(replaced), static_cast<long>(ran.size()))
      << "a timer ran that was neither changed nor replaced";
  EXPECT_EQ(CallWithId("ClearInterval", changed), ERR_NONE);
  EXPECT_EQ(CallWithId("ClearTimeout", replaced), ERR_FINDTIMEOUT);
  EXPECT_EQ(CallWithId("ClearInterval", replaced), ERR_NONE);
  EXPECT_EQ(CallWithId("ClearTimeout", 1), ERR_NONE);
  EXPECT_EQ(CallWithId("ClearInterval", 1), ERR_FINDINTERVAL);
}

// Thousands of timeouts, numbered and automatic, made in the order of
// their deadlines (delays that grow by 1 ms every hundred, so many share a
// deadline) behind one due only in an hour: each runs once, in that order,
// however the dispatch rounds fall, and the early ones do not wait for the
// first one made. The hour-long one is still there to be cleared.
TEST_F(IntervalTest, ManyTimeoutsRunInTheOrderOfTheirDeadlines) {
  constexpr int COUNT = 3000;
  ASSERT_EQ(Start("SetTimeout", 0, 3600 * 1000, nullptr, recordId), ERR_NONE);
  // A running interval's calls mix with theirs and change nothing.
  ASSERT_EQ(Start("SetInterval", 100000, 2), ERR_NONE);
  std::vector<TimerId> made;
  for (int i = 1; i <= COUNT; i++) {
    void* handle = nullptr;
    const bool automatic = i % 3 == 0;
    ASSERT_EQ(Start("SetTimeout", automatic ? -1 : i, 1 + i / 100, &handle, recordId), ERR_NONE);
    made.push_back(automatic ? TimerId{true, reinterpret_cast<uintptr_t>(handle)}
                             : TimerId{false, static_cast<uintptr_t>(i)});
  }
  ASSERT_TRUE(WaitForRuns(COUNT)) << ran.size() << " of " << COUNT << " ran";
  ASSERT_EQ(ran.size(), made.size());
  for (size_t i = 0; i < made.size(); i++) {
    ASSERT_TRUE(ran[i] == made[i]) << "call " << i << " ran timeout " << ran[i].value
                                   << (ran[i].automatic ? " (automatic)" : "");
  }
  EXPECT_EQ(CallWithId("ClearTimeout", 0), ERR_NONE);
  EXPECT_EQ(CallWithId("ClearInterval", 100000), ERR_NONE);
}

// Handlers that clear timers: the handler of each odd timeout n clears
// timeout n + 1 and interval n, both made after it with the same delay
// (so due after it: fired or not yet, never reported before it); neither
// ever runs, and the odd timeouts all run, in order.
TEST_F(IntervalTest, TimersClearedByAHandlerNeverRun) {
  constexpr int COUNT = 400;
  for (int n = 1; n <= COUNT; n++) {
    ASSERT_EQ(Start("SetTimeout", n, 3, nullptr, clearingNext), ERR_NONE);
    if (n % 2 == 1) {
      ASSERT_EQ(Start("SetInterval", n, 3, nullptr, recordId), ERR_NONE);
    }
  }
  // An interval the handlers leave alone keeps running beside them.
  ASSERT_EQ(Start("SetInterval", 100000, 1, nullptr, recordId), ERR_NONE);
  std::vector<uintptr_t> odd;
  const double deadline = GetTimeSeconds() + testtime::ScaledSeconds(30);
  while (odd.size() < COUNT / 2) {
    const size_t before = ran.size();
    ASSERT_EQ(Wait(), ERR_NONE);
    ASSERT_LT(GetTimeSeconds(), deadline) << odd.size() << " odd timeouts ran";
    if (ran.size() == before || ran.back().value == 100000) continue;
    const uintptr_t n = ran.back().value;
    ASSERT_EQ(n % 2, 1u) << "timeout or interval " << n << " ran after its clear";
    odd.push_back(n);
  }
  for (size_t i = 0; i < odd.size(); i++) ASSERT_EQ(odd[i], 2 * i + 1);
  EXPECT_EQ(CallWithId("ClearInterval", 100000), ERR_NONE);
  EXPECT_EQ(CallWithId("ClearInterval", 1), ERR_FINDINTERVAL);
  EXPECT_EQ(CallWithId("ClearTimeout", 2), ERR_FINDTIMEOUT);
}

// 10^5 intervals (numbered) and 10^5 timeouts (automatic), due in an
// hour, cleared in a scrambled order: every make and clear succeeds (one
// system timer each runs out near 96,000) and a second clear finds
// nothing. Timeouts made among them, due in the order they were made from
// a quarter of a second on, run meanwhile and afterwards in that order.
TEST_F(IntervalTest, HundredThousandOfEachMadeAndClearedScrambled) {
  constexpr int COUNT = 100000;
  constexpr int HOUR_MS = 3600 * 1000;
  constexpr int SHORT = 20;
  std::vector<void*> timeouts(COUNT);
  for (int i = 0; i < COUNT; i++) {
    ASSERT_EQ(Start("SetInterval", i + 1, HOUR_MS), ERR_NONE) << "interval " << i + 1;
    ASSERT_EQ(Start("SetTimeout", -1, HOUR_MS, &timeouts[i]), ERR_NONE) << "timeout " << i + 1;
    if (i % (COUNT / SHORT) == 0) {
      ASSERT_EQ(Start("SetTimeout", COUNT + i, 250 + i / 100, nullptr, recordId), ERR_NONE);
    }
  }
  for (int i = 0; i < COUNT; i++) {
    const int n = static_cast<int>(static_cast<int64_t>(i) * 7919 % COUNT);
    ASSERT_EQ(CallWithId("ClearInterval", n + 1), ERR_NONE) << "interval " << n + 1;
    ASSERT_EQ(CallWithId("ClearTimeout", 0, timeouts[(n + COUNT / 2) % COUNT]), ERR_NONE);
  }
  EXPECT_EQ(CallWithId("ClearInterval", 1), ERR_FINDINTERVAL);
  EXPECT_EQ(CallWithId("ClearTimeout", 0, timeouts[0]), ERR_FINDARRAY);
  ASSERT_TRUE(WaitForRuns(SHORT));
  for (int k = 0; k < SHORT; k++)
    EXPECT_TRUE(ran[k] == (TimerId{false, static_cast<uintptr_t>(COUNT + k * (COUNT / SHORT))}))
        << "run " << k << " was timeout " << ran[k].value;
}

}  // namespace
