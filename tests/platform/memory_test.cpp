// Heap blocks: zero-size and overflowing requests, clearing, and the
// fault-injection hook in its transient and persistent forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <malloc.h>

#include "platform/linux/platform.h"
#include "platform/linux/system_private.h"

namespace {

struct HookOff {
  ~HookOff() { SetAllocFailure(0, false); }
};

TEST(Memory, SizesAndClearing) {
  EXPECT_EQ(AllocMemory(0, 0), nullptr);
  EXPECT_EQ(AllocMemory(0, 1), nullptr);
  EXPECT_EQ(AllocMemoryArray(SIZE_MAX / 2 + 1, 2, 0), nullptr);
  EXPECT_EQ(AllocMemoryArray(0, 16, 0), nullptr);

  auto* p = static_cast<unsigned char*>(AllocMemoryArray(64, 4, 1));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 256; i++) ASSERT_EQ(p[i], 0) << i;
  FreeMemory(p);
  FreeMemory(nullptr);
}

// A large cleared block reads as zero wherever it comes from: pages the
// heap has never used, pages of a freed block written all over, and a mix
// of both, at offsets that leave partial pages at either end.
TEST(Memory, LargeClearedBlocksReadAsZero) {
  struct Case {
    const char* name;
    size_t size;
    size_t dirtyEvery;  // every n-th page of the block is written first; 0: none
  };
  const Case cases[] = {
      {"fresh, one page over the threshold", (64 << 10) + 4096, 0},
      {"fresh, odd size", (1 << 20) + 123, 0},
      {"reused, all written", (1 << 20) + 123, 1},
      {"reused, every third page written", (3 << 20) + 4000, 3},
      {"reused, larger than a batch of pages", (9 << 20) + 17, 2},
  };
  // Large blocks come from the heap, as in the player, so that a freed
  // block's pages are what the next one gets.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.dirtyEvery != 0) {
      // The block asked for next is very likely this one again.
      auto* dirty = static_cast<unsigned char*>(AllocMemory(c.size, 0));
      ASSERT_NE(dirty, nullptr);
      for (size_t at = 0; at < c.size; at += 4096 * c.dirtyEvery)
        std::memset(dirty + at, 0xA5, std::min<size_t>(4096, c.size - at));
      dirty[c.size - 1] = 0x5A;
      FreeMemory(dirty);
    }
    auto* p = static_cast<unsigned char*>(AllocMemory(c.size, 1));
    ASSERT_NE(p, nullptr);
    size_t nonZero = 0;
    for (size_t i = 0; i < c.size; i++) nonZero += p[i] != 0;
    EXPECT_EQ(nonZero, 0u);
    FreeMemory(p);
  }
}

TEST(Memory, FaultInjection) {
  HookOff off;
  struct Case {
    const char* name;
    uint64_t n;
    bool persistent;
    bool expectFail[5];  // outcome of five successive allocations
  };
  const Case cases[] = {
      {"first once", 1, false, {true, false, false, false, false}},
      {"third once", 3, false, {false, false, true, false, false}},
      {"third onward", 3, true, {false, false, true, true, true}},
      {"off", 0, true, {false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    SetAllocFailure(c.n, c.persistent);
    uint64_t failures = 0;
    for (int i = 0; i < 5; i++) {
      // Zero-size requests do not count towards the hook.
      EXPECT_EQ(AllocMemory(0, 0), nullptr);
      void* p = AllocMemory(8, 0);
      EXPECT_EQ(p == nullptr, c.expectFail[i]) << c.name << " allocation " << i + 1;
      failures += c.expectFail[i];
      FreeMemory(p);
    }
    EXPECT_EQ(GetAllocFailureCount(), failures) << c.name;
  }
}

}  // namespace
