// Object lists with an index, against a plain vector of the same records:
// seeded random adds, removals in any order, identifier changes and
// look-ups (numbers shared by several records among them), then the walk
// order, every look-up and the count compared. Also: an add refused for
// want of memory leaves the list as it was, and an emptied list holds no
// memory. Set QM_OBJECTLIST_REPLAY=i to replay one iteration verbosely.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "platform/linux/system_private.h"
#include "runtime/runtime.h"
#include "tests/support/split_rng.h"

namespace {

constexpr int ITERATIONS = 300;

bool hasId(const ObjectHead* h, ObjectId id) {
  return id.autoId ? h->autoId == id.autoId : (!h->autoId && h->number == id.number);
}

// The reference: the records in list order, searched from the front.
struct Reference {
  std::vector<ObjectHead*> order;
  ObjectHead* find(ObjectId id) const {
    for (ObjectHead* h : order)
      if (hasId(h, id)) return h;
    return nullptr;
  }
  ObjectHead* findNext(const ObjectHead* after) const {
    auto at = std::find(order.begin(), order.end(), after);
    const ObjectId id{after->autoId, after->number};
    for (++at; at < order.end(); ++at)
      if (hasId(*at, id)) return *at;
    return nullptr;
  }
};

// Compares everything the list answers with the reference; false at the
// first difference (reported).
bool sameAsReference(const ObjectList& list, const Reference& ref, int iteration, int step,
                     const std::vector<ObjectId>& probes) {
  std::vector<ObjectHead*> walked;
  for (ObjectHead* h = list.first; h; h = h->next) walked.push_back(h);
  EXPECT_EQ(walked, ref.order) << "iteration " << iteration << " step " << step;
  EXPECT_EQ(list.last, ref.order.empty() ? nullptr : ref.order.back());
  EXPECT_EQ(ObjectListCount(&list), static_cast<int32_t>(ref.order.size()));
  EXPECT_EQ(list.index == nullptr, ref.order.empty());
  for (ObjectId id : probes)
    EXPECT_EQ(ObjectListFind(&list, id), ref.find(id))
        << "iteration " << iteration << " step " << step << " id " << id.autoId << "/" << id.number;
  for (size_t k = 0; k < ref.order.size(); k += 1 + ref.order.size() / 32) {
    ObjectHead* h = ref.order[k];
    EXPECT_TRUE(ObjectListHas(&list, h));
    EXPECT_EQ(ObjectListFindNext(&list, h), ref.findNext(h));
  }
  return !::testing::Test::HasFailure();
}

TEST(ObjectList, RandomOperationsMatchAPlainList) {
  const char* replay = std::getenv("QM_OBJECTLIST_REPLAY");
  const int first = replay ? std::atoi(replay) : 0;
  const int last = replay ? first + 1 : ITERATIONS;
  for (int i = first; i < last; ++i) {
    testrng::SplitMix r(static_cast<uint64_t>(i));
    std::deque<ObjectHead> records;  // stable addresses; some stay unlisted
    ObjectList list;
    Reference ref;
    // Few numbers, so that records share them; automatic identifiers are
    // addresses of records (their own or, as a script may pass, another's).
    const int numbers = r.range(1, 40);
    const int steps = r.range(1, 600);
    auto randomId = [&]() -> ObjectId {
      if (!records.empty() && r.next() % 3 == 0)
        return ObjectId{&records[r.next() % records.size()], 0};
      return ObjectId{nullptr, r.range(-2, numbers)};
    };
    for (int step = 0; step < steps; ++step) {
      const int op = r.range(0, 9);
      if (op <= 4 || ref.order.empty()) {
        records.push_back(ObjectHead{});
        ObjectHead* h = &records.back();
        const ObjectId id = r.next() % 4 == 0 ? ObjectId{h, 0} : randomId();
        h->autoId = id.autoId;
        h->number = id.autoId ? 0 : id.number;
        h->next = reinterpret_cast<ObjectHead*>(&list);  // must be overwritten
        ASSERT_EQ(ObjectListAdd(&list, h), ERR_NONE);
        ref.order.push_back(h);
      } else if (op <= 7) {
        const size_t at = r.next() % ref.order.size();
        // Commands look a record up by its identifier and then unlink it;
        // with a shared number the look-up finds an earlier record.
        if (r.next() % 2)
          ObjectListFind(&list, ObjectId{ref.order[at]->autoId, ref.order[at]->number});
        ObjectListRemove(&list, ref.order[at]);
        EXPECT_EQ(ref.order[at]->next, nullptr);
        ObjectListRemove(&list, ref.order[at]);  // a second removal is ignored
        ref.order.erase(ref.order.begin() + static_cast<long>(at));
      } else {
        ObjectHead* h = ref.order[r.next() % ref.order.size()];
        ObjectListSetId(&list, h, randomId());
      }
      if (replay) {
        std::printf("step %d op %d:", step, op);
        for (ObjectHead* h : ref.order) std::printf(" %p/%d", h->autoId, h->number);
        std::printf("\n");
      }
      if (step % 37 == 0 || step == steps - 1) {
        std::vector<ObjectId> probes;
        for (int k = 0; k < 20; ++k) probes.push_back(randomId());
        ASSERT_TRUE(sameAsReference(list, ref, i, step, probes));
      }
    }
    while (!ref.order.empty()) {
      const size_t at = r.next() % ref.order.size();
      ObjectListRemove(&list, ref.order[at]);
      ref.order.erase(ref.order.begin() + static_cast<long>(at));
    }
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.last, nullptr);
    EXPECT_EQ(list.index, nullptr) << "an empty list holds no memory";
  }
}

TEST(ObjectList, AnAddRefusedForMemoryLeavesTheListAsItWas) {
  // The first add makes the index and its table; the seventeenth and the
  // thirty-third grow the table. Each of those allocations fails once.
  std::vector<ObjectHead> records(40);
  ObjectList list;
  int added = 0;
  for (ObjectHead& h : records) {
    h.number = added + 1;
    for (int n = 1;; ++n) {
      SetAllocFailure(static_cast<uint64_t>(n), false);
      const ErrorCode e = ObjectListAdd(&list, &h);
      SetAllocFailure(0, false);
      if (e == ERR_NONE) break;
      ASSERT_EQ(e, ERR_MEM);
      ASSERT_LT(n, 4) << "record " << added;
      EXPECT_EQ(ObjectListCount(&list), added);
      EXPECT_FALSE(ObjectListHas(&list, &h));
      EXPECT_EQ(ObjectListFind(&list, ObjectId{nullptr, h.number}), nullptr);
      EXPECT_EQ(list.index == nullptr, added == 0);
    }
    ++added;
  }
  for (int k = 0; k < added; ++k)
    EXPECT_EQ(ObjectListFind(&list, ObjectId{nullptr, k + 1}), &records[static_cast<size_t>(k)]);
  for (ObjectHead& h : records) ObjectListRemove(&list, &h);
  EXPECT_EQ(list.index, nullptr);
}

}  // namespace
