// The collector keeps pace with every kind of allocation a script makes:
// a loop whose only new objects are of one kind (the argument tables of
// calls with variable arguments, closures over a local, tables and
// concatenations of the running code, strings and tables that commands
// return) runs a million rounds within a small bound of memory, where
// without collection it would take a hundred megabytes and more. The
// bound is on the bytes the VM counts in use: the resident size of a
// sanitized build also holds the freed blocks its allocator keeps back,
// so the child's cap only guards the machine.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "engine/object.h"
#include "tests/support/capped_run.h"
#include "tests/support/harness.h"

namespace {

// The loop's live objects are a handful: after it, the bytes in use stay
// below the threshold a collection set from what was in use before it
// (twice that), with room for the blocks the loop's frames hold.
constexpr size_t SLACK = size_t{1} << 20;
// Resident growth at which the child is stopped.
constexpr uint64_t CAP = uint64_t{512} << 20;
constexpr const char* ROUNDS = "#1000000";

struct Loop {
  const char* name;
  const char* body;  // the counter is register 2; registers 5 and up are free
};

// The loop's program: nested functions first, then the counting loop
// around body.
std::string program(const Loop& loop) {
  return std::string(
             ".function spread\n"  // function(...) end
             ".vararg\n"
             "    RETURN 0, 1\n"
             ".end\n"
             ".function keeper\n"  // function() return captured end
             ".upvalues 1\n"
             "    GETUPVAL 0, 0\n"
             "    RETURN 0, 2\n"
             ".end\n"
             "    CLOSURE 1, spread\n"
             "    LOADNUM 2, 0\n"
             "    LOADCONST 3, ") +
         ROUNDS +
         "\n"
         "    LOADNUM 4, 1\n"
         "    JUMP test\n"
         "body:\n" +
         loop.body +
         "test: FORLOOP 2, body\n"
         "    RETURN 0, 1\n";
}

TEST(CollectorPace, EveryKindOfAllocationIsCollectedAsTheLoopGoes) {
  const Loop loops[] = {
      {"a call with variable arguments",
       "    MOVE 5, 1\n    MOVE 6, 2\n    MOVE 7, 2\n    MOVE 8, 2\n    CALL 5, 4, 1\n"},
      {"a closure over a local of the round",
       "    MOVE 5, 2\n    CLOSURE 6, keeper\n    MOVE 0, 5\n    CLOSE 5\n"},
      {"a new table", "    NEWTABLE 5, 0, 0\n"},
      {"a concatenation", "    LOADCONST 5, \"round \"\n    MOVE 6, 2\n    CONCAT 5, 5, 6\n"},
      {"a string a command returns",
       "    GETGLOBAL 5, \"strstr\"\n    MOVE 6, 2\n    CALL 5, 2, 2\n"},
      {"a table a command returns",
       "    GETGLOBAL 5, \"splitstr\"\n    LOADCONST 6, \"a b c\"\n    LOADCONST 7, \" \"\n"
       "    CALL 5, 3, 1\n"},
  };
  for (const Loop& loop : loops) {
    SCOPED_TRACE(loop.name);
    PlayerHarness p;
    const std::string text = program(loop);
    cappedrun::Outcome out = cappedrun::Run(
        [&]() -> ErrorCode {
          VmCollectGarbage(p.L);
          const size_t live = VmG(p.L)->nblocks;
          if (ErrorCode e = p.Run(text)) return e;
          // Any other code than 0 tells the bytes in use, in kilobytes.
          const size_t used = VmG(p.L)->nblocks;
          return used <= 2 * live + SLACK ? 0 : static_cast<ErrorCode>(used >> 10);
        },
        CAP, std::chrono::seconds(30));
    ASSERT_TRUE(out.finished) << out.failure;
    EXPECT_EQ(out.code, 0) << "bytes in use grew to that many kilobytes";
  }
}

}  // namespace
