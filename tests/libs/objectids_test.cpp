// Objects found by their identifiers while many come and go, for several
// kinds of object, called by name in an in-process player: objects made
// with numbers and automatic identifiers mixed, half of them freed in a
// scrambled order, some numbers used again; then GetObjects lists the
// kind in the order its objects were made, HaveObject and the kind's own
// commands find exactly the living ones, a freed number is not found, and
// freeing the rest in another order empties the kind. A make that runs
// out of memory at any allocation fails and leaves no object behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "libs/libs.h"
#include "platform/linux/system_private.h"
#include "runtime/runtime.h"
#include "tests/support/harness.h"

namespace {

constexpr int COUNT = 64;                     // numbered objects 1 to COUNT
constexpr int AUTOMATIC_AT[] = {10, 30, 50};  // an automatic one after these numbers

// One kind: its type number, how a make and a free are called (the make's
// identifier, nil for an automatic one, pushed first), and the error of a
// number that names none.
struct Kind {
  const char* name;
  int32_t type;
  const char* make;
  const char* free;
  ErrorCode notFound;
};
const Kind KINDS[] = {
    {"brush", OBJTYPE_BRUSH, "CreateBrush", "FreeBrush", ERR_FINDBRUSH},
    {"background picture", OBJTYPE_BGPIC, "CreateBGPic", "FreeBGPic", ERR_FINDBGPIC},
    {"text object", OBJTYPE_TEXTOBJECT, "CreateTextObject", "FreeTextObject", ERR_FINDTEXTOBJECT},
    {"memory block", OBJTYPE_MEMORY, "AllocMem", "FreeMem", ERR_FINDMEMBLK},
    {"timer", OBJTYPE_TIMER, "StartTimer", "StopTimer", ERR_FINDTIMER},
    {"file", OBJTYPE_FILE, "OpenFile", "CloseFile", ERR_FINDFILE},
};

// An identifier as a script holds it: a number, or an automatic one.
struct Id {
  void* handle;
  int number;
  bool operator==(const Id& o) const { return handle == o.handle && number == o.number; }
};

class ObjectIds : public ::testing::TestWithParam<Kind> {
 protected:
  PlayerHarness p;
  VmState* L = p.L;
  std::string dir;

  void SetUp() override {
    VmPushValue(L, VM_GLOBALS_INDEX);
    ASSERT_EQ(OpenMemBlockLibrary(L), 0);
    VmSetTop(L, 0);
    char templ[] = "/tmp/qm-objectids-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  void pushId(const Id& id) {
    if (id.handle)
      VmPushLightUserdata(L, id.handle);
    else
      VmPushNumber(L, id.number);
  }
  // The make of the kind; an automatic identifier is written to *made.
  // With as, that identifier is given for the object made.
  ErrorCode make(int number, Id* made, const Id* as = nullptr) {
    const Kind& k = GetParam();
    VmSetTop(L, 0);
    if (as)
      pushId(*as);
    else if (number)
      VmPushNumber(L, number);
    else
      VmPushNil(L);
    int args = 1;
    if (k.type == OBJTYPE_BRUSH || k.type == OBJTYPE_BGPIC) {
      VmPushNumber(L, 8);
      VmPushNumber(L, 8);
      args = 3;
    } else if (k.type == OBJTYPE_TEXTOBJECT) {
      VmPushString(L, "text");
      args = 2;
    } else if (k.type == OBJTYPE_MEMORY) {
      VmPushNumber(L, 16);
      args = 2;
    } else if (k.type == OBJTYPE_FILE) {
      static int serial = 0;
      VmPushString(L, (dir + "/f" + std::to_string(++serial)).c_str());
      VmPushNumber(L, 1006);  // #MODE_WRITE
      args = 3;
    }
    ErrorCode e = p.Call(k.make, args);
    *made = Id{nullptr, number};
    if (e == ERR_NONE && !number) *made = Id{VmToUserdata(L, -1), 0};
    return e;
  }
  ErrorCode free(const Id& id) {
    VmSetTop(L, 0);
    pushId(id);
    return p.Call(GetParam().free, 1);
  }
  bool have(const Id& id) {
    VmSetTop(L, 0);
    VmPushNumber(L, GetParam().type);
    pushId(id);
    EXPECT_EQ(p.Call("HaveObject", 2), ERR_NONE);
    return VmToNumber(L, -1) != 0;
  }
  std::vector<Id> listed() {
    VmSetTop(L, 0);
    VmPushNumber(L, GetParam().type);
    EXPECT_EQ(p.Call("GetObjects", 1), ERR_NONE);
    std::vector<Id> out;
    const int count = static_cast<int>(VmToNumber(L, 2));
    for (int i = 0; i < count; ++i) {
      VmRawGetI(L, 1, i);
      if (VmType(L, -1) == VM_TYPE_LIGHTUSERDATA)
        out.push_back(Id{VmToUserdata(L, -1), 0});
      else
        out.push_back(Id{nullptr, static_cast<int>(VmToNumber(L, -1))});
      VmSetTop(L, -2);
    }
    return out;
  }
};

TEST_P(ObjectIds, FoundAndListedInTheirOrderWhileFreedInAnyOrder) {
  std::vector<Id> made;
  for (int n = 1; n <= COUNT; ++n) {
    Id id;
    ASSERT_EQ(make(n, &id), ERR_NONE) << n;
    made.push_back(id);
    for (int at : AUTOMATIC_AT)
      if (n == at) {
        ASSERT_EQ(make(0, &id), ERR_NONE);
        ASSERT_NE(id.handle, nullptr);
        made.push_back(id);
      }
  }
  // Half the numbers freed, 7 apart modulo COUNT (7 and 64 share no
  // factor, so each comes once).
  std::vector<int> freed;
  for (int i = 0; i < COUNT / 2; ++i) {
    const int n = i * 7 % COUNT + 1;
    ASSERT_EQ(free(Id{nullptr, n}), ERR_NONE) << n;
    freed.push_back(n);
  }
  // Three of them made again: they come last.
  std::vector<Id> expected;
  for (const Id& id : made) {
    bool gone = false;
    for (int n : freed) gone = gone || (!id.handle && id.number == n);
    if (!gone) expected.push_back(id);
  }
  for (int k : {5, 0, 17}) {
    Id id;
    ASSERT_EQ(make(freed[static_cast<size_t>(k)], &id), ERR_NONE);
    expected.push_back(id);
  }
  EXPECT_EQ(listed(), expected);
  for (const Id& id : expected) EXPECT_TRUE(have(id)) << id.number;
  for (size_t k = 1; k < freed.size(); ++k) {
    if (k == 5 || k == 17) continue;
    EXPECT_FALSE(have(Id{nullptr, freed[k]})) << freed[k];
    EXPECT_EQ(free(Id{nullptr, freed[k]}), GetParam().notFound) << freed[k];
  }
  // The rest freed from the last made backwards, every other one first.
  for (int pass = 0; pass < 2; ++pass)
    for (size_t k = expected.size(); k-- > 0;)
      if (k % 2 == static_cast<size_t>(pass)) {
        EXPECT_EQ(free(expected[k]), ERR_NONE) << k;
      }
  EXPECT_TRUE(listed().empty());
}

// An automatic identifier the script holds is no identifier for a new
// object: the make is refused as for any value but a number or Nil, and
// the object that holds it stays, the only one of its kind.
TEST_P(ObjectIds, AHeldAutomaticIdentifierMakesNoObject) {
  Id held;
  ASSERT_EQ(make(0, &held), ERR_NONE);
  ASSERT_NE(held.handle, nullptr);
  Id made;
  EXPECT_EQ(make(0, &made, &held), ERR_NUMEXPECTED);
  EXPECT_TRUE(have(held));
  EXPECT_EQ(listed(), (std::vector<Id>{held}));
  EXPECT_EQ(free(held), ERR_NONE);
  EXPECT_TRUE(listed().empty());
}

TEST_P(ObjectIds, AMakeOutOfMemoryLeavesNoObject) {
  Id first;
  ASSERT_EQ(make(1, &first), ERR_NONE);
  for (int number : {2, 0}) {
    for (uint64_t n = 1;; ++n) {
      SetAllocFailure(n, false);
      Id id;
      const ErrorCode e = make(number, &id);
      SetAllocFailure(0, false);
      if (e == ERR_NONE) {
        EXPECT_EQ(listed(), (std::vector<Id>{first, id}));
        EXPECT_EQ(free(id), ERR_NONE);
        break;
      }
      // 1000, or the error of the part that could not be made (a bitmap,
      // the file's stream).
      ASSERT_NE(e, ERR_NONE);
      ASSERT_LT(n, 200u);
      EXPECT_EQ(listed(), std::vector<Id>{first}) << "allocation " << n;
      if (number) {
        EXPECT_FALSE(have(Id{nullptr, number}));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ObjectIds, ::testing::ValuesIn(KINDS),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (c == ' ') c = '_';
                           return name;
                         });

}  // namespace
