// The record pool behind layers and timers: records taken across many
// blocks keep their numbers, a record given back is told apart from one in
// use without being read, and giving one back twice stops the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "platform/linux/recordpool.h"

namespace {

struct Record {
  void* link;
  int value;
};

TEST(RecordPool, RecordsKeepTheirNumbersAndAreToldApartOnceGivenBack) {
  RecordPool<Record> pool;
  constexpr int COUNT = 5000;  // several blocks
  std::vector<Record*> records;
  for (int i = 0; i < COUNT; i++) {
    Record* r = pool.take();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->value, 0);
    r->value = i + 1;
    records.push_back(r);
  }
  for (int i = 0; i < COUNT; i++) {
    EXPECT_EQ(pool.slotOf(records[i]), static_cast<size_t>(i));
    EXPECT_EQ(pool.atSlot(i), records[i]);
    EXPECT_TRUE(pool.taken(records[i]));
  }
  Record outside{};
  EXPECT_FALSE(pool.taken(&outside));
  EXPECT_FALSE(pool.taken(reinterpret_cast<char*>(records[10]) + 1));

  // Half given back in a scrambled order: those are no longer taken, the
  // rest keep their values, and the places come back first.
  std::vector<int> order(COUNT);
  for (int i = 0; i < COUNT; i++) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  order.resize(COUNT / 2);
  for (int i : order) pool.give(records[i]);
  EXPECT_EQ(pool.count(), static_cast<size_t>(COUNT - COUNT / 2));
  std::vector<bool> given(COUNT);
  for (int i : order) given[i] = true;
  int seen = 0;
  pool.forEachTaken([&](Record* r) {
    EXPECT_FALSE(given[r->value - 1]);
    seen++;
  });
  EXPECT_EQ(seen, COUNT - COUNT / 2);
  for (int i = 0; i < COUNT; i++) EXPECT_EQ(pool.taken(records[i]), !given[i]) << i;
  Record* again = pool.take();
  EXPECT_EQ(again, records[order.back()]);
  EXPECT_EQ(again->value, 0);

  pool.reset(false);
  EXPECT_EQ(pool.count(), 0u);
  EXPECT_FALSE(pool.taken(records[0]));
  EXPECT_EQ(pool.take(), records[0]);
  pool.reset(true);
}

TEST(RecordPoolDeathTest, GivingARecordBackTwiceStopsTheProgram) {
  EXPECT_DEATH(
      {
        RecordPool<Record> pool;
        Record* r = pool.take();
        pool.give(r);
        pool.give(r);
      },
      "");
}

}  // namespace
