// The system library's table commands, the commands of other platforms and
// the ARexx port commands, called by name in an in-process player.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "libs/libs.h"
#include "tests/support/capped_run.h"
#include "tests/support/harness.h"
#include "tests/support/unsupported_commands.h"

namespace {

class SystemTablesTest : public ::testing::Test {
 protected:
  // Declared before L, so C++ constructs the harness first and L reads an already set-up p.L.
  PlayerHarness p;
  VmState* L = p.L;

  // Pushes a list from index 0: "#n" items are numbers, "" an empty
  // string, "{}" a new table, anything else a string.
  void pushList(const std::vector<std::string>& items) {
    // Leaves the new list on top of the stack; a lone "#" is one character long and so stays a
    // string, and "" is pushed as an empty string.
    VmNewTable(L);
    for (size_t i = 0; i < items.size(); i++) {
      const std::string& s = items[i];
      if (s.size() > 1 && s[0] == '#')
        VmPushNumber(L, std::stod(s.substr(1)));
      else if (s == "{}")
        VmNewTable(L);
      else
        VmPushLString(L, s.data(), s.size());
      // The item just pushed is at -1, so -2 is the list being filled.
      VmRawSetI(L, -2, static_cast<int>(i));
    }
  }
  // The items of the table at index from 0 to the first nil, numbers as
  // "#n"; at most limit items.
  std::vector<std::string> readList(int index, int limit = 100) {
    // Works with a relative index too: each pushed item is dropped again before the next read, so
    // -1 points back at the table every time.
    std::vector<std::string> out;
    for (int i = 0; i < limit; i++) {
      VmRawGetI(L, index, i);
      int t = VmType(L, -1);
      if (t == VM_TYPE_NIL) {
        // Drops the nil that marks the end, leaving the stack as it was on entry.
        VmSetTop(L, -2);
        break;
      }
      if (t == VM_TYPE_NUMBER) {
        char text[32];
        // %g prints whole numbers without a fraction, so 30 reads back as "#30" and -5 as "#-5",
        // matching pushList's form; past six significant digits it rounds.
        std::snprintf(text, sizeof text, "#%g", VmToNumber(L, -1));
        out.push_back(text);
      } else if (t == VM_TYPE_STRING) {
        out.emplace_back(VmToString(L, -1), VmStrLen(L, -1));
      } else {
        // Tables and any other type read as "?", so a nested table in a list can still be
        // compared.
        out.push_back("?");
      }
      VmSetTop(L, -2);
    }
    return out;
  }
  // Pushes the value of the named global through a non-raw get.
  void global(const char* name) {
    VmPushString(L, name);
    VmGetTable(L, VM_GLOBALS_INDEX);
  }
};

using List = std::vector<std::string>;

// Each case runs one command on a fresh list and checks both the list afterwards and the command's
// first result.
TEST_F(SystemTablesTest, ListEditingCases) {
  struct Case {
    const char* name;
    const char* command;
    List list;
    std::vector<const char*> args;  // "#n" numbers, else strings
    ErrorCode code;
    List after;          // the list once the command ran
    const char* result;  // first result as text, null: none
  } cases[] = {
      {"insert into an empty table at 5 goes to 0",
       "InsertItem",
       {},
       {"v", "#5"},
       0,
       {"v"},
       nullptr},
      {"insert at 1 moves the rest up",
       "InsertItem",
       {"a", "b"},
       {"v", "#1"},
       0,
       {"a", "v", "b"},
       nullptr},
      {"insert without a position appends", "InsertItem", {"a"}, {"v"}, 0, {"a", "v"}, nullptr},
      {"insert at -7 appends", "InsertItem", {"a"}, {"v", "#-7"}, 0, {"a", "v"}, nullptr},
      {"remove without a position takes the last",
       "RemoveItem",
       {"#10", "#20", "#30"},
       {},
       0,
       {"#10", "#20"},
       "#30"},
      {"remove at 0 moves the rest down",
       "RemoveItem",
       {"a", "b", "c"},
       {"#0"},
       0,
       {"b", "c"},
       "a"},
      {"remove beyond the end takes the last", "RemoveItem", {"a", "b"}, {"#9"}, 0, {"a"}, "b"},
      {"remove from an empty list returns nothing", "RemoveItem", {}, {}, 0, {}, nullptr},
      {"concat with a dash", "Concat", {"a", "b", "c"}, {"-"}, 0, {"a", "b", "c"}, "a-b-c"},
      {"concat of a range",
       "Concat",
       {"a", "b", "c"},
       {",", "#1", "#2"},
       0,
       {"a", "b", "c"},
       "b,c"},
      {"concat from an index to the end",
       "Concat",
       {"a", "b", "c"},
       {"+", "#1"},
       0,
       {"a", "b", "c"},
       "b+c"},
      {"concat of an empty list", "Concat", {}, {}, 0, {}, ""},
      {"concat keeps the separators around empty items",
       "Concat",
       {"", "b", "", ""},
       {"--"},
       0,
       {"", "b", "", ""},
       "--b----"},
      {"concat of a number is refused",
       "Concat",
       {"a", "#1"},
       {},
       ERR_STRINGEXPECTED,
       {"a", "#1"},
       nullptr},
      {"sort without a function ends at an empty string",
       "Sort",
       {"z", "", "a"},
       {},
       0,
       {"z", "", "a"},
       nullptr},
      {"sort of numbers",
       "Sort",
       {"#3", "#1", "#2", "#-5"},
       {},
       0,
       {"#-5", "#1", "#2", "#3"},
       nullptr},
      {"sort of strings",
       "Sort",
       {"pear", "apple", "fig"},
       {},
       0,
       {"apple", "fig", "pear"},
       nullptr},
      {"list items", "ListItems", {"a", "b"}, {}, 0, {"a", "b"}, "#2"},
      {"unpack leaves the first item first", "Unpack", {"x", "y"}, {}, 0, {"x", "y"}, "x"},
  };
  // Per case the list sits at stack index 1 and a copy of the reference is passed, so index 1 is
  // still there to be read after the call.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VmSetTop(L, 0);
    pushList(c.list);
    VmPushValue(L, 1);
    for (const char* a : c.args) {
      if (a[0] == '#')
        VmPushNumber(L, std::stod(a + 1));
      else
        VmPushString(L, a);
    }
    // The argument count adds one for the list itself.
    ASSERT_EQ(p.Call(c.command, static_cast<int>(c.args.size()) + 1), c.code);
    // Checked even when an error is expected, so a refused Concat must leave the list as it was.
    EXPECT_EQ(readList(1), c.after);
    if (c.code != 0) continue;
    if (c.result == nullptr) {
      // Only the kept list may remain when a command returns nothing.
      EXPECT_EQ(VmGetTop(L), 1) << "no result";
    } else {
      ASSERT_GE(VmGetTop(L), 2);
      // The result is wrapped in a one-item table so readList formats it exactly as list items
      // are, numbers as "#n".
      VmNewTable(L);
      VmPushValue(L, 2);
      VmRawSetI(L, -2, 0);
      EXPECT_EQ(readList(-1), List{c.result});
    }
  }
}

// Concat of a long result (70 texts of a MiB and some short ones, with a
// separator) keeps every byte in its place, from the whole list, from an
// index on and from a range; a number far into such a list is refused.
TEST_F(SystemTablesTest, ConcatOfALongResultKeepsEveryByte) {
  constexpr size_t MIB = size_t{1} << 20;
  List items;
  for (int i = 0; i < 72; i++) {
    // Every seventh item, starting at i = 3, is 5 bytes; the rest are a MiB of one letter.
    items.push_back(std::string(i % 7 == 3 ? 5 : MIB, static_cast<char>('A' + i % 26)));
    // A digit up front makes neighbouring items differ by more than the fill letter; item 3
    // becomes "3DDDD".
    items.back()[0] = static_cast<char>('0' + i % 10);
  }
  // Builds the expected text for the inclusive range from..to, with "<>" between items but not
  // before the first.
  auto joined = [&](size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i <= to; i++) out += (i > from ? "<>" : "") + items[i];
    return out;
  };
  struct Case {
    const char* name;
    // Zero-based bounds passed after the separator; one value means from there to the end.
    std::vector<double> range;  // first, last after the separator
    size_t from, to;
  } cases[] = {
      {"the whole list", {}, 0, items.size() - 1},
      {"from an index to the end", {2}, 2, items.size() - 1},
      {"a range", {1, 70}, 1, 70},
  };
  // The cases were built before the push below, so their last index is 71, the last text.
  VmSetTop(L, 0);
  // A 73rd item is pushed and then replaced by nil, so the list Concat sees ends at the 72 texts
  // until the number is restored.
  items.push_back("#7");
  pushList(items);
  VmPushNil(L);
  VmRawSetI(L, 1, static_cast<int>(items.size()) - 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VmSetTop(L, 1);
    VmPushValue(L, 1);
    VmPushString(L, "<>");
    for (double a : c.range) VmPushNumber(L, a);
    ASSERT_EQ(p.Call("Concat", static_cast<int>(c.range.size()) + 2), 0);
    const std::string expected = joined(c.from, c.to);
    // Compared with == so a failure prints only the two lengths instead of megabytes of text.
    EXPECT_TRUE(std::string(VmToString(L, -1), VmStrLen(L, -1)) == expected)
        << VmStrLen(L, -1) << " bytes, " << expected.size() << " expected";
  }
  // The number put back at the end.
  VmSetTop(L, 1);
  // Puts the number 7 back at index 72, after every text, so Concat meets it only at the very end
  // of the list.
  VmPushNumber(L, 7);
  VmRawSetI(L, 1, static_cast<int>(items.size()) - 1);
  VmPushValue(L, 1);
  EXPECT_EQ(p.Call("Concat", 1), ERR_STRINGEXPECTED);
  // Empties the stack so the large list and results are no longer referenced.
  VmSetTop(L, 0);
}

TEST_F(SystemTablesTest, CopyTableDeepShallowAndCycles) {
  // t = {inner = {1}}, t.self = t, t.inner.up = t, t.twice = t.inner
  VmNewTable(L);
  // Stack index 1 is t and index 2 is inner while the fields are set.
  VmNewTable(L);
  VmPushNumber(L, 1);
  VmRawSetI(L, -2, 0);
  VmPushString(L, "up");
  VmPushValue(L, 1);
  // With the key and value pushed, -3 is inner, so this sets inner.up to t.
  VmRawSet(L, -3);
  VmPushString(L, "inner");
  VmPushValue(L, 2);
  VmRawSet(L, 1);
  VmPushString(L, "twice");
  VmPushValue(L, 2);
  VmRawSet(L, 1);
  VmPushString(L, "self");
  VmPushValue(L, 1);
  VmRawSet(L, 1);
  // Drops inner; it stays reachable through t.inner and t.twice.
  VmSetTop(L, 1);
  // Pushes the raw field and returns its absolute index; results stay on the stack, so earlier
  // indices remain valid.
  auto field = [&](int table, const char* key) {
    VmPushString(L, key);
    VmRawGet(L, table);
    return VmGetTop(L);
  };

  VmPushValue(L, 1);
  ASSERT_EQ(p.Call("CopyTable", 1), 0);
  int copy = VmGetTop(L);
  int inner = field(copy, "inner");
  int self = field(copy, "self");
  int up = field(inner, "up");
  int twice = field(copy, "twice");
  EXPECT_NE(VmToPointer(L, copy), VmToPointer(L, 1));
  // A cycle back to the root must point at the new copy, not at the original.
  EXPECT_EQ(VmToPointer(L, self), VmToPointer(L, copy)) << "the cycle stays inside the copy";
  EXPECT_EQ(VmToPointer(L, up), VmToPointer(L, copy));
  EXPECT_NE(VmToPointer(L, inner), VmToPointer(L, field(1, "inner")));
  EXPECT_EQ(VmToPointer(L, twice), VmToPointer(L, inner)) << "a shared table stays shared";
  VmRawGetI(L, inner, 0);
  EXPECT_EQ(VmToNumber(L, -1), 1);

  VmSetTop(L, 1);
  VmPushValue(L, 1);
  // A true second argument asks for the shallow copy checked below.
  VmPushBoolean(L, 1);
  ASSERT_EQ(p.Call("CopyTable", 2), 0);
  EXPECT_EQ(VmToPointer(L, field(2, "inner")), VmToPointer(L, field(1, "inner")))
      << "a shallow copy shares the inner table";
  // In a shallow copy self still refers to the original table at index 1.
  EXPECT_EQ(VmToPointer(L, field(2, "self")), VmToPointer(L, 1));
}

// Forty levels, each holding the next under two keys (2^40 paths to the
// last): the copy has forty tables too, each level's two keys share one
// copy, and it is made at once (in a child whose memory and time are
// capped, so a copy per path fails instead of running for ever).
TEST_F(SystemTablesTest, CopyTableCopiesASharedTableOnce) {
  constexpr int LEVELS = 40;
  // The bottom table has no number and no keys; each loop pass wraps the previous top table in a
  // new level.
  VmNewTable(L);
  for (int level = 1; level < LEVELS; level++) {
    VmNewTable(L);
    VmPushNumber(L, level);
    VmRawSetI(L, -2, 0);
    for (const char* key : {"left", "right"}) {
      VmPushString(L, key);
      // The stack holds previous, new and key, so -3 is the previous level and -3 after this push
      // is the new table.
      VmPushValue(L, -3);
      VmRawSet(L, -3);
    }
    // Removes the previous level so only the newest table remains and the stack stays one deep.
    VmRemove(L, -2);
  }
  ASSERT_EQ(VmGetTop(L), 1);
  cappedrun::Outcome out = cappedrun::Run(
      [&]() -> ErrorCode {
        // The walk keeps two tables per level on the stack, 78 for 39 levels, plus a few
        // temporaries.
        if (!VmCheckStack(L, 2 * LEVELS + 8)) return ERR_STACK;
        VmPushValue(L, 1);
        if (ErrorCode e = p.Call("CopyTable", 1)) return e;
        const int copy = VmGetTop(L);
        // Walks both copies down the left keys, checking each level.
        VmPushValue(L, 1);
        VmPushValue(L, copy);
        for (int level = LEVELS - 1; level >= 1; level--) {
          const int source = VmGetTop(L) - 1, made = VmGetTop(L);
          // Each nonzero return code names the check that failed: 1 shared table, 2 wrong level
          // number, 3 left and right copied apart.
          if (VmToPointer(L, source) == VmToPointer(L, made)) return 1;
          VmRawGetI(L, made, 0);
          if (VmToNumber(L, -1) != level) return 2;
          VmSetTop(L, -2);
          VmPushString(L, "left");
          VmRawGet(L, made);
          VmPushString(L, "right");
          VmRawGet(L, made);
          // Both keys of the copied level must hold one and the same table.
          if (VmType(L, -1) != VM_TYPE_TABLE || !VmRawEqual(L, -1, -2)) return 3;
          VmSetTop(L, -2);
          VmPushString(L, "left");
          VmRawGet(L, source);
          // Moves the source's left child below the copy's left child, so the next pass again
          // finds source at -2 and copy at -1.
          VmInsert(L, -2);
        }
        return 0;
      },
      uint64_t{64} << 20, std::chrono::seconds(10));
  ASSERT_TRUE(out.finished) << out.failure;
  EXPECT_EQ(out.code, 0);
}

TEST_F(SystemTablesTest, SortAgreesWithStdSort) {
  // A fixed seed makes the same values every run.
  std::mt19937 random(42);
  std::vector<double> numbers(10000);
  std::vector<std::string> strings(10000);
  for (size_t i = 0; i < numbers.size(); i++) {
    // Values run from -2500.5 to 2498.5 with many duplicates, since 10000 draws come from 5000
    // values.
    numbers[i] = static_cast<double>(random() % 5000) - 2500.5;
    char text[16];
    // These are compared as text, so "s10" sorts before "s9", as std::sort on std::string does.
    std::snprintf(text, sizeof text, "s%u", static_cast<unsigned>(random() % 100000));
    strings[i] = text;
  }
  // Without and with a comparison function (greater-than through the
  // script).
  const char* compare =
      ".function cmp\n.params 2\nLT 0, 1, 0\nJUMP no\nLOADNUM 2, 1\nRETURN 2, 2\n"
      "no: LOADNUM 2, 0\nRETURN 2, 2\n.end\nCLOSURE 0, cmp\nSETGLOBAL 0, \"greater\"\nRETURN 0, 1";
  std::string asmError;
  // Running the script defines the global comparison function "greater" that the descending pass
  // uses.
  ASSERT_EQ(p.Run(compare, &asmError), 0) << asmError;
  for (bool descending : {false, true}) {
    SCOPED_TRACE(descending ? "descending by function" : "less-than");
    VmSetTop(L, 0);
    VmNewTable(L);
    for (size_t i = 0; i < numbers.size(); i++) {
      VmPushNumber(L, numbers[i]);
      VmRawSetI(L, 1, static_cast<int>(i));
    }
    VmNewTable(L);
    for (size_t i = 0; i < strings.size(); i++) {
      VmPushString(L, strings[i].c_str());
      VmRawSetI(L, 2, static_cast<int>(i));
    }
    for (int table : {1, 2}) {
      VmPushValue(L, table);
      int args = 1;
      if (descending) {
        global("greater");
        args = 2;
      }
      ASSERT_EQ(p.Call("Sort", args), 0);
      // Drops the command's results, keeping the two tables at indices 1 and 2.
      VmSetTop(L, 2);
    }
    std::vector<double> wantNumbers = numbers;
    std::vector<std::string> wantStrings = strings;
    std::sort(wantNumbers.begin(), wantNumbers.end());
    std::sort(wantStrings.begin(), wantStrings.end());
    if (descending) {
      // Reversing the ascending order is exact here because equal values cannot be told apart.
      std::reverse(wantNumbers.begin(), wantNumbers.end());
      std::reverse(wantStrings.begin(), wantStrings.end());
    }
    for (size_t i = 0; i < numbers.size(); i++) {
      VmRawGetI(L, 1, static_cast<int>(i));
      VmRawGetI(L, 2, static_cast<int>(i));
      ASSERT_EQ(VmToNumber(L, -2), wantNumbers[i]) << i;
      ASSERT_EQ(std::string(VmToString(L, -1)), wantStrings[i]) << i;
      VmSetTop(L, 2);
    }
  }
  // A comparison that always answers 1 runs off the range.
  ASSERT_EQ(p.Run(".function yes\n.params 2\nLOADNUM 2, 1\nRETURN 2, 2\n.end\nCLOSURE 0, "
                  "yes\nSETGLOBAL 0, \"yes\"\nRETURN 0, 1",
                  &asmError),
            0)
      << asmError;
  VmSetTop(L, 0);
  // Six items are enough for the inconsistent comparison to push the sort past the range, where it
  // reports ERR_SORTFUNC.
  pushList({"#5", "#4", "#3", "#2", "#1", "#0"});
  global("yes");
  EXPECT_EQ(p.Call("Sort", 2), ERR_SORTFUNC);
}

TEST_F(SystemTablesTest, IterationCommands) {
  // ForEach stops at the first non-nil result and returns it.
  std::string asmError;
  ASSERT_EQ(
      p.Run(".function f\n.params 3\nEQ 0, 1, \"b\"\nJUMP no\nRETURN 2, 2\n"
            "no: LOADNIL 0, 0\nRETURN 0, 2\n.end\nCLOSURE 0, f\nSETGLOBAL 0, \"f\"\nRETURN 0, 1",
            &asmError),
      0)
      << asmError;
  // The list stays at index 1 for the rest of the test; each call gets a pushed copy of the
  // reference.
  pushList({"a", "b", "c"});
  VmPushValue(L, 1);
  global("f");
  VmPushString(L, "data");
  ASSERT_EQ(p.Call("ForEachI", 3), 0);
  // Only the list and the single result remain, the data string returned at the second item.
  ASSERT_EQ(VmGetTop(L), 2);
  EXPECT_STREQ(VmToString(L, 2), "data");
  VmSetTop(L, 1);
  VmPushValue(L, 1);
  global("f");
  VmPushString(L, "data");
  ASSERT_EQ(p.Call("ForEach", 3), 0);
  EXPECT_STREQ(VmToString(L, -1), "data");

  // IPairs runs from index 0.
  VmSetTop(L, 1);
  VmPushValue(L, 1);
  ASSERT_EQ(p.Call("IPairs", 1), 0);
  EXPECT_EQ(VmType(L, 2), VM_TYPE_FUNCTION);
  // The third value returned starts at -1, so the first step lands on index 0.
  EXPECT_EQ(VmToNumber(L, 4), -1);
  VmSetTop(L, 1);
  VmPushValue(L, 1);
  VmPushNumber(L, -1);
  // Given a position, IPairs returns the next index and its item: -1 gives 0 and "a".
  ASSERT_EQ(p.Call("IPairs", 2), 0);
  EXPECT_EQ(VmToNumber(L, 2), 0);
  EXPECT_STREQ(VmToString(L, 3), "a");
  VmSetTop(L, 1);
  VmPushValue(L, 1);
  VmPushNumber(L, 2);
  ASSERT_EQ(p.Call("IPairs", 2), 0);
  // From index 2, the last of "a", "b" and "c", there is no next item and nothing is returned.
  EXPECT_EQ(VmGetTop(L), 1) << "nothing after the last item";

  // Counts, HaveItem's lower-casing, Pack.
  VmSetTop(L, 1);
  VmPushString(L, "key");
  VmPushNumber(L, 1);
  // A string key on top of three list items, so TableItems counts four.
  VmRawSet(L, 1);
  VmPushValue(L, 1);
  ASSERT_EQ(p.Call("TableItems", 1), 0);
  EXPECT_EQ(VmToNumber(L, -1), 4);
  VmSetTop(L, 1);
  VmPushValue(L, 1);
  VmPushString(L, "KEY");
  // "KEY" finds the stored "key", showing the key is lower-cased before the lookup.
  ASSERT_EQ(p.Call("HaveItem", 2), 0);
  EXPECT_EQ(VmToNumber(L, -1), 1);
  VmSetTop(L, 0);
  VmNewTable(L);
  ASSERT_EQ(p.Call("IsTableEmpty", 1), 0);
  EXPECT_EQ(VmToNumber(L, -1), 1);
  VmSetTop(L, 0);
  VmPushString(L, "x");
  VmPushNumber(L, 2);
  ASSERT_EQ(p.Call("Pack", 2), 0);
  EXPECT_EQ(readList(-1), (List{"x", "#2"}));
}

TEST_F(SystemTablesTest, CommandsOfOtherPlatformsAreUnsupported) {
  VmPushValue(L, VM_GLOBALS_INDEX);
  // The ARexx commands are registered into the globals table pushed just before.
  ASSERT_EQ(OpenArexxLibrary(L), 0);
  VmSetTop(L, 0);
  for (const char* name : UNSUPPORTED_COMMANDS) {
    SCOPED_TRACE(name);
    for (int args : {0, 2}) {
      VmSetTop(L, 0);
      for (int i = 0; i < args; i++) VmNewTable(L);
      // Refused whatever the arguments, with none and with two tables alike.
      EXPECT_EQ(p.Call(name, args), ERR_UNSUPPORTEDFEAT);
    }
  }
  // With errors not raised the script reads the code and goes on.
  std::string asmError;
  // exitonerror(0) turns raised errors off, so createrexxport returns and getlasterror reads its
  // code into "code"; "after" is set only if the script keeps going.
  ASSERT_EQ(p.Run("GETGLOBAL 0, \"exitonerror\"\nLOADNUM 1, 0\nCALL 0, 2, 1\n"
                  "GETGLOBAL 0, \"createrexxport\"\nLOADCONST 1, \"x\"\nCALL 0, 2, 1\n"
                  "GETGLOBAL 0, \"getlasterror\"\nCALL 0, 1, 2\nSETGLOBAL 0, \"code\"\n"
                  "LOADNUM 0, 1\nSETGLOBAL 0, \"after\"\nRETURN 0, 1",
                  &asmError),
            0)
      << asmError;
  VmSetTop(L, 0);
  global("code");
  global("after");
  EXPECT_EQ(VmToNumber(L, 1), ERR_UNSUPPORTEDFEAT);
  // A value of 1 shows the script ran past the refused command.
  EXPECT_EQ(VmToNumber(L, 2), 1);
}

}  // namespace
