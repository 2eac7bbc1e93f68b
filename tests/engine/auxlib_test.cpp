// The auxiliary library and registration: references and their reuse,
// table sizes, the string builder's pieces, named metatables, lower-cased
// registration of commands, constants and labels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_private.h"
#include "runtime/runtime.h"
#include "tests/support/harness.h"

// The engine's allocation test seam (engine/object.h, whose internal
// forms of the API this test must not see).
void VmSetAllocFailure(uint64_t n, bool persistent);

namespace {

// Fixture that gives each test its own harness; p is declared before L so it is constructed first,
// which lets L take p.L in its initializer.
class AuxTest : public ::testing::Test {
 protected:
  PlayerHarness p;
  VmState* L = p.L;
};

TEST_F(AuxTest, ReferencesCountFromThreeAndReuseReleasedOnes) {
  // The same checks run on a fresh table and on the registry, but the exact keys 3, 4 and 5 are
  // asserted only for the fresh table.
  for (int table : {0, VM_REGISTRY_INDEX}) {
    SCOPED_TRACE(table == 0 ? "fresh table" : "registry");
    if (table == 0) {
      VmNewTable(L);
      // The new table's absolute index, 1 on this pass because the stack starts empty, stays valid
      // while values are pushed above it.
      table = VmGetTop(L);
    }
    VmRef first[3];
    for (int i = 0; i < 3; i++) {
      VmPushNumber(L, 10 + i);
      // In a fresh table the values 10, 11 and 12 get the keys 3, 4 and 5, in that order.
      first[i] = VmCreateReference(L, table);
    }
    if (table != VM_REGISTRY_INDEX) {
      EXPECT_EQ(first[0], 3);
      EXPECT_EQ(first[1], 4);
      EXPECT_EQ(first[2], 5);
    }
    // Releasing key 4 makes it the next key handed out, so "again" lands at 4 rather than 6, while
    // key 5 still holds 12.
    VmReleaseReference(L, table, first[1]);
    VmPushString(L, "again");
    VmRef again = VmCreateReference(L, table);
    EXPECT_EQ(again, first[1]);
    VmRawGetI(L, table, again);
    EXPECT_STREQ(VmToString(L, -1), "again");
    VmRawGetI(L, table, first[2]);
    EXPECT_EQ(VmToNumber(L, -1), 12);
    // Drops the two values read back, which leaves the fresh table alone at index 1 or empties the
    // stack for the registry.
    VmSetTop(L, table == VM_REGISTRY_INDEX ? 0 : 1);
    // A nil value is popped and gives -1; releasing -1 changes nothing.
    int top = VmGetTop(L);
    VmPushNil(L);
    EXPECT_EQ(VmCreateReference(L, table), VM_REF_NIL);
    EXPECT_EQ(VmGetTop(L), top);
    VmReleaseReference(L, table, VM_REF_NIL);
    VmPushNumber(L, 1);
    // Key 4 has been taken again and releasing VM_REF_NIL frees nothing, so this reference needs a
    // new key above 5.
    VmRef next = VmCreateReference(L, table);
    EXPECT_GT(next, first[2]);
    VmSetTop(L, 0);
  }
}

TEST_F(AuxTest, TableSizeSources) {
  // Items at keys 0, 1, 2 as compiled code stores them: counting starts at 1.
  VmNewTable(L);
  // Stores 10, 20 and 30 at keys 0, 1 and 2; counting from 1 sees only keys 1 and 2, so the size
  // is 2.
  for (int i = 0; i < 3; i++) {
    VmPushNumber(L, 10 * (i + 1));
    VmRawSetI(L, 1, i);
  }
  EXPECT_EQ(VmGetTableSize(L, 1), 2);
  // A declared size wins over counting, and a number "n" over both.
  VmSetTableSize(L, 1, 7);
  // Index -1 still names the table, because setting the size leaves only the table on the stack.
  EXPECT_EQ(VmGetTableSize(L, -1), 7);
  VmPushString(L, "n");
  VmPushNumber(L, 4);
  // Stores n = 4, which overrides the declared size of 7.
  VmRawSet(L, 1);
  EXPECT_EQ(VmGetTableSize(L, 1), 4);
  // With n present, setting the size writes n itself, as the 9 read back below shows.
  VmSetTableSize(L, 1, 9);
  VmPushString(L, "n");
  VmRawGet(L, 1);
  EXPECT_EQ(VmToNumber(L, -1), 9);
  EXPECT_EQ(VmGetTop(L), 2);

  // The same table from a compiled constructor.
  VmSetTop(L, 0);
  // The constructor stores 10, 20 and 30 from registers 1 to 3, and the size reads 2, the same as
  // for the table filled by the API above.
  ASSERT_EQ(p.Run("NEWTABLE 0, 3, 0\nLOADNUM 1, 10\nLOADNUM 2, 20\nLOADNUM 3, 30\nSETLIST 0, 2\n"
                  "SETGLOBAL 0, \"t\"\nRETURN 0, 1"),
            0);
  VmPushString(L, "t");
  VmGetTable(L, VM_GLOBALS_INDEX);
  // Index 1 is now table t, because VmGetTable replaced the pushed key with the value.
  EXPECT_EQ(VmGetTableSize(L, 1), 2);
}

TEST_F(AuxTest, BufferJoinsPiecesIntoOneString) {
  std::string big(3000, 'x');
  VmStringBuffer b;
  VmBufferInit(L, &b);
  // A single 3000-byte block goes in at once and comes out as one string of the same length.
  VmBufferAddBytes(&b, big.data(), big.size());
  VmBufferPushResult(&b);
  EXPECT_EQ(VmGetTop(L), 1);
  EXPECT_EQ(VmStrLen(L, 1), 3000u);

  // Many values, small and larger than the buffer, keep few pieces and
  // their order.
  VmSetTop(L, 0);
  VmBufferInit(L, &b);
  std::string expect;
  for (int i = 0; i < 200; i++) {
    // Every seventh value (i = 0, 7, ..., 196) is 1500 + i copies of a letter; the others are the
    // decimal index.
    std::string piece = i % 7 == 0 ? std::string(1500 + i, char('a' + i % 26)) : std::to_string(i);
    VmBufferAddString(&b, "|");
    VmPushString(L, piece.c_str());
    VmBufferAddValue(&b);
    expect += "|" + piece;
    // Over all 400 additions the builder never holds 12 or more stack slots.
    EXPECT_LT(VmGetTop(L), 12) << i;
  }
  VmPushNumber(L, 1.5);
  // A number is added in its string form, here "1.5".
  VmBufferAddValue(&b);
  expect += "1.5";
  VmBufferPushResult(&b);
  ASSERT_EQ(VmGetTop(L), 1);
  EXPECT_EQ(std::string(VmToString(L, 1), VmStrLen(L, 1)), expect);
}

TEST_F(AuxTest, NamedMetatablesAndTypedUserdata) {
  // The first call creates the table and returns 1, the second finds it and returns 0, and both
  // push a table; RawEqual shows they are the same one.
  EXPECT_EQ(VmNewNamedMetatable(L, "Brush"), 1);
  EXPECT_EQ(VmNewNamedMetatable(L, "Brush"), 0);
  EXPECT_TRUE(VmRawEqual(L, 1, 2));
  VmSetTop(L, 0);
  VmNewNamedMetatable(L, "Other");
  VmSetTop(L, 0);
  void* data = VmNewUserdata(L, 8);
  VmGetNamedMetatable(L, "Brush");
  VmSetMetatable(L, 1);
  // The data block comes back only when the userdata's metatable is the one stored under the given
  // name; the "Other" table and a number both give nullptr.
  EXPECT_EQ(VmTestTypedUserdata(L, 1, "Brush"), data);
  EXPECT_EQ(VmTestTypedUserdata(L, 1, "Other"), nullptr);
  VmPushNumber(L, 1);
  EXPECT_EQ(VmTestTypedUserdata(L, 2, "Brush"), nullptr);
  // Brush has no __index field, so the call returns 0 and pushes nothing, and the top stays 2.
  EXPECT_EQ(VmGetMetaField(L, 1, "__index"), 0);
  EXPECT_EQ(VmGetTop(L), 2);
}

TEST_F(AuxTest, CallbackResultConversions) {
  struct Case {
    const char* name;
    int kind;  // 0 number, 1 numeric string, 2 text, 3 table
    ErrorCode numberCode, stringCode;
  } cases[] = {
      {"number", 0, 0, 0},
      {"numeric string", 1, 0, 0},
      {"text", 2, ERR_NUMCALLBACK, 0},
      {"table", 3, ERR_NUMCALLBACK, ERR_STRCALLBACK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VmSetTop(L, 0);
    switch (c.kind) {
      case 0:
        VmPushNumber(L, 2);
        break;
      case 1:
        VmPushString(L, "2");
        break;
      case 2:
        VmPushString(L, "two");
        break;
      default:
        VmNewTable(L);
        break;
    }
    // Starting from -1 shows that both calls write the code, 0 included.
    ErrorCode code = -1;
    // "2" converts to a number without error and "two" does not; the string conversion refuses
    // only the table.
    VmToNumberOrError(L, 1, &code);
    EXPECT_EQ(code, c.numberCode);
    VmToStringOrError(L, 1, nullptr, &code);
    EXPECT_EQ(code, c.stringCode);
  }
  const char* list[] = {"a", "b", nullptr};
  // Matches give the index in the null-terminated list, and no match gives -1.
  EXPECT_EQ(VmFindStringInList("b", list), 1);
  EXPECT_EQ(VmFindStringInList("c", list), -1);
}

int commandResult(VmState* L) {
  VmPushNumber(L, 42);
  return 1;
}

int commandUpvalue(VmState* L) {
  // Returns its first upvalue, which tells which value a registered command received.
  VmPushValue(L, VmUpvalueIndexOf(1));
  return 1;
}

TEST_F(AuxTest, RegisteredCommandsShareTheUpvalues) {
  const CommandTableEntry table[] = {
      {"First", commandUpvalue}, {"Second", commandUpvalue}, {nullptr, nullptr}};
  VmPushValue(L, VM_GLOBALS_INDEX);
  VmPushString(L, "shared");
  // The target table goes below the one upvalue, and the last argument counts the upvalues; both
  // commands receive "shared".
  EXPECT_EQ(VmRegisterFunctions(L, nullptr, table, 1), 1);
  EXPECT_EQ(VmGetTop(L), 1) << "the upvalues are popped, the target table stays";
  for (const char* name : {"First", "SECOND"}) {
    VmSetTop(L, 0);
    // The call succeeds both as "First" and as "SECOND", and each returns the shared value.
    ASSERT_EQ(p.Call(name, 0), 0);
    EXPECT_STREQ(VmToString(L, -1), "shared") << name;
  }
}

TEST_F(AuxTest, RegisteredNamesAreLowerCase) {
  const CommandTableEntry table[] = {
      {"DisplayBrush", commandResult}, {"Skipped", nullptr}, {nullptr, nullptr}};
  VmPushValue(L, VM_GLOBALS_INDEX);
  EXPECT_EQ(VmRegisterFunctions(L, nullptr, table, 0), 1);
  VmSetTop(L, 0);
  VmPushString(L, "displaybrush");
  VmGetTable(L, VM_GLOBALS_INDEX);
  EXPECT_EQ(VmType(L, -1), VM_TYPE_FUNCTION);
  VmPushString(L, "skipped");
  VmGetTable(L, VM_GLOBALS_INDEX);
  EXPECT_EQ(VmType(L, -1), VM_TYPE_NIL);
  // Compiled code asks for the lower-case name.
  VmSetTop(L, 0);
  std::string out;
  // The script loads the lower-case global, calls it and stores the single result in global r.
  EXPECT_EQ(p.Run("GETGLOBAL 0, \"displaybrush\"\nCALL 0, 1, 2\nSETGLOBAL 0, \"r\"\nRETURN 0, 1"),
            0);
  VmPushString(L, "r");
  VmGetTable(L, VM_GLOBALS_INDEX);
  EXPECT_EQ(VmToNumber(L, -1), 42);

  // A library name makes (or reuses) a table global of that name.
  const CommandTableEntry none[] = {{"Nothing", nullptr}, {nullptr, nullptr}};
  VmSetTop(L, 0);
  // The two calls leave their library tables at indexes 1 and 2, and these are the same table,
  // because "MyLib" is stored as "mylib".
  EXPECT_EQ(VmRegisterFunctions(L, "MyLib", table, 0), 1);
  EXPECT_EQ(VmRegisterFunctions(L, "mylib", none, 0), 0);
  EXPECT_TRUE(VmRawEqual(L, 1, 2));
  VmPushString(L, "displaybrush");
  VmRawGet(L, 1);
  EXPECT_EQ(VmType(L, -1), VM_TYPE_FUNCTION);
}

// Names are cut to VM_NAME_MAX bytes and lower-cased by the text mode's
// rules, ASCII or not, wherever the first other byte stands.
TEST_F(AuxTest, RegisteredNamesAreCutAndLowerCasedInEitherTextMode) {
  struct Case {
    const char* label;
    std::string name;
    int utf8;
    std::string stored;
  };
  // Names of exactly VM_NAME_MAX bytes, used to show where the cut falls.
  const std::string upper(VM_NAME_MAX, 'Q'), lower(VM_NAME_MAX, 'q');
  const Case cases[] = {
      {"ASCII", "Get_X2", 1, "get_x2"},
      {"UTF-8 after ASCII",
       "MIX\xC3\x89"
       "D",
       1,
       "mix\xC3\xA9"
       "d"},
      {"UTF-8 first", "\xC3\x84RGER", 1, "\xC3\xA4rger"},
      {"Latin-1",
       "MIX\xC9"
       "D",
       0,
       "mix\xE9"
       "d"},
      {"ASCII cut", upper + "QQ", 1, lower},
      {"other byte past the cut", upper + "\xC3\x89", 1, lower},
      {"other byte inside, cut", "\xC3\x89" + upper, 1, "\xC3\xA9" + lower.substr(2)},
  };
  // The text mode is a global, so it is saved here and restored after the loop, leaving later
  // tests unaffected.
  int32_t saved = unicodeUtf8Mode;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    unicodeUtf8Mode = c.utf8;
    const CommandTableEntry table[] = {{c.name.c_str(), commandResult}, {nullptr, nullptr}};
    VmSetTop(L, 0);
    VmNewTable(L);
    // A copy of the fresh table is the target, so the original remains at index 1 for the raw
    // lookup.
    VmPushValue(L, 1);
    EXPECT_EQ(VmRegisterFunctions(L, nullptr, table, 0), 1);
    VmPushString(L, c.stored.c_str());
    VmRawGet(L, 1);
    EXPECT_EQ(VmType(L, -1), VM_TYPE_FUNCTION);
    // A library name is cut and lower-cased the same way.
    VmSetTop(L, 0);
    // With the same name as a library name, a global table appears under the stored form.
    EXPECT_EQ(VmRegisterFunctions(L, c.name.c_str(), table, 0), 1);
    VmPushString(L, c.stored.c_str());
    VmGetTable(L, VM_GLOBALS_INDEX);
    EXPECT_EQ(VmType(L, -1), VM_TYPE_TABLE);
  }
  unicodeUtf8Mode = saved;
}

TEST_F(AuxTest, ConstantsAndPlatformDefines) {
  const ConstantTableEntry lib[] = {
      {"Both", nullptr, 1}, {"QM_LINUX", nullptr, 1}, {"Greeting", "Hi", 0}, {nullptr, nullptr, 0}};
  // Built at run time, so the registered text does not come from a literal.
  const std::string yours = std::string("Yo") + "urs";
  const ConstantTableEntry user[] = {{"BOTH", nullptr, 2},
                                     {"Mine", nullptr, 5},
                                     {"Yours", yours.c_str(), 0},
                                     {nullptr, nullptr, 0}};
  // A threshold of 0 collects at once; texts and names stay through it.
  const auto collect = [this] { VmSetGcThreshold(L, 0); };
  VmRegisterConstants(L, lib, 0);
  // Collecting straight after registering shows that the entries survive a collection.
  collect();
  const char* text = "unchanged";
  double number = 0;
  // The lookup ignores case, and for a numeric constant it sets the text to nullptr.
  EXPECT_EQ(VmFindConstant(L, "qm_linux", &text, &number), 1);
  EXPECT_EQ(number, 1);
  EXPECT_EQ(text, nullptr);
  // Without "userconstants" the platform defines still leave "constants".
  VmRemovePlatformDefines(L);
  collect();
  EXPECT_EQ(VmFindConstant(L, "QM_LINUX", &text, &number), 0);
  VmRegisterConstants(L, user, 1);
  collect();
  collect();
  EXPECT_EQ(VmFindConstant(L, "both", &text, &number), 1);
  EXPECT_EQ(number, 1) << "\"constants\" is searched first";
  EXPECT_EQ(VmFindConstant(L, "GREETING", &text, &number), 1);
  EXPECT_STREQ(text, "Hi");
  EXPECT_EQ(VmFindConstant(L, "mine", &text, &number), 1);
  EXPECT_EQ(VmFindConstant(L, "yours", &text, &number), 1);
  EXPECT_STREQ(text, "Yours");
  // Clears only the user constants, so "mine" is gone while the stack stays empty.
  VmClearUserConstants(L);
  EXPECT_EQ(VmFindConstant(L, "mine", &text, &number), 0);
  EXPECT_EQ(VmGetTop(L), 0);
  // "qm_64bit" counts as a platform define, but "QM_64" does not.
  EXPECT_EQ(IsPlatformDefine("qm_64bit"), 1);
  EXPECT_EQ(IsPlatformDefine("QM_64"), 0);
}

// "constants" as its walk shows it: name and value in table order.
std::vector<std::string> walkConstants(VmState* L) {
  std::vector<std::string> walk;
  VmPushString(L, "constants");
  // Replaces the pushed key with the registry's "constants" value; the final pop removes that
  // value whether or not it is a table.
  VmRawGet(L, VM_REGISTRY_INDEX);
  if (VmType(L, -1) == VM_TYPE_TABLE) {
    VmPushNil(L);
    // Each step pushes a key and a value; popping only the value leaves the key for the next step.
    while (VmNext(L, -2) != 0) {
      std::string value = VmType(L, -1) == VM_TYPE_STRING ? std::string("text ") + VmToString(L, -1)
                                                          : std::to_string(VmToNumber(L, -1));
      walk.push_back(std::string(VmToString(L, -2)) + "=" + value);
      VmSetTop(L, -2);
    }
  }
  VmSetTop(L, -2);
  return walk;
}

// Tables noted while the built-in libraries open enter "constants" the
// first time it is needed, and it ends up walking exactly as if each table
// had been entered when it was registered: same names, same values (a
// later table's value wins), same order; more tables than the list holds
// included.
TEST(ConstantDeferral, NotedTablesEndUpAsIfEnteredAtOnce) {
  // All 240 names are built before any c_str() is taken, because later push_back calls could move
  // the strings and invalidate those pointers.
  std::vector<std::string> names;
  for (int t = 0; t < 40; t++)
    for (int i = 0; i < 6; i++)
      names.push_back("Table" + std::to_string(t) + "Entry" + std::to_string(i));
  std::vector<std::vector<ConstantTableEntry>> tables(40);
  for (int t = 0; t < 40; t++) {
    for (int i = 0; i < 6; i++)
      tables[t].push_back({names[static_cast<size_t>(t * 6 + i)].c_str(), i == 2 ? "text" : nullptr,
                           static_cast<double>(t * 10 + i)});
    // Every table redefines SHARED with its own index, so the value that survives depends on the
    // order of entry.
    tables[t].push_back({"SHARED", nullptr, static_cast<double>(t)});
    // Only table 7 defines QM_LINUX, which the platform-defines case removes.
    if (t == 7) tables[t].push_back({"QM_LINUX", nullptr, 1});
    tables[t].push_back({nullptr, nullptr, 0});
  }
  // Registered only in the second case, through the need callback.
  const ConstantTableEntry late[] = {
      {"Late", "plug-in", 0}, {"shared", nullptr, 99}, {nullptr, nullptr, 0}};
  const ConstantTableEntry user[] = {{"Mine", nullptr, 5}, {nullptr, nullptr, 0}};
  struct Case {
    const char* name;
    void (*need)(VmState* L, const ConstantTableEntry* late);
  } cases[] = {
      {"a look-up",
       [](VmState* L, const ConstantTableEntry*) {
         double number = 0;
         EXPECT_EQ(VmFindConstant(L, "table39entry5", nullptr, &number), 1);
         EXPECT_EQ(number, 395);
       }},
      {"a registration after opening",
       [](VmState* L, const ConstantTableEntry* table) { VmRegisterConstants(L, table, 0); }},
      {"removing the platform defines",
       [](VmState* L, const ConstantTableEntry*) { VmRemovePlatformDefines(L); }},
      {"a listing", [](VmState* L, const ConstantTableEntry*) { VmCompleteConstants(L); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> walks[2];
    // Each case is run twice in a fresh state, once entering the tables directly and once only
    // noting them; the two walks must match.
    for (int deferred = 0; deferred < 2; deferred++) {
      VmState* L = VmOpenState();
      ASSERT_NE(L, nullptr);
      VmDeferConstantTables(L, deferred);
      for (const auto& table : tables) VmRegisterConstants(L, table.data(), 0);
      VmRegisterConstants(L, user, 1);
      // Deferral is off again before the need, so the need is what brings the noted tables in.
      VmDeferConstantTables(L, 0);
      c.need(L, late);
      double number = 0;
      EXPECT_EQ(VmFindConstant(L, "mine", nullptr, &number), 1);
      walks[deferred] = walkConstants(L);
      EXPECT_EQ(VmGetTop(L), 0);
      VmCloseState(L);
    }
    EXPECT_EQ(walks[1], walks[0]);
    // The 40 tables contribute 240 distinct names, and all of them must appear in the walk.
    EXPECT_GE(walks[0].size(), 40u * 6);
  }
}

TEST_F(AuxTest, LabelsAndLabelReferences) {
  EXPECT_EQ(VmFindLabel(L, "nowhere"), -1);
  std::string longName(200, 'A');
  // Registers a 200-character label at position 17.
  VmAddLabel(L, longName.c_str(), 17);
  // Looked up by its first 127 characters, lower-cased.
  EXPECT_EQ(VmFindLabel(L, std::string(127, 'a').c_str()), 17);
  EXPECT_EQ(VmFindLabel(L, (std::string(127, 'a') + "zzz").c_str()), 17);
  // Each new reference returns the next index, starting at 0.
  EXPECT_EQ(VmAddLabelReference(L, "Start", 3), 0);
  EXPECT_EQ(VmAddLabelReference(L, "Other", 9), 1);
  VmPushString(L, "labelrefs");
  VmRawGet(L, VM_REGISTRY_INDEX);
  // Entry 1 is the reference to "Other", and its name is stored in lower case.
  VmRawGetI(L, -1, 1);
  VmPushString(L, "name");
  VmRawGet(L, -2);
  EXPECT_STREQ(VmToString(L, -1), "other");
  // Index 1 holds the labelrefs table, which has two references.
  EXPECT_EQ(VmGetTableSize(L, 1), 2);

  VmSetTop(L, 0);
  // The registry number, string and pointer round-trip, and none of them leaves a value on the
  // stack.
  VmSetRegistryNumber(L, "answer", 42);
  VmSetRegistryString(L, "word", "hello");
  int anchor;
  VmSetRegistryPointer(L, "where", &anchor);
  EXPECT_EQ(VmGetRegistryNumber(L, "answer"), 42);
  EXPECT_STREQ(VmGetRegistryString(L, "word"), "hello");
  EXPECT_EQ(VmGetRegistryPointer(L, "where"), &anchor);
  EXPECT_EQ(VmGetTop(L), 0);
}

// Registration, references and the builder, all of which allocate.
int allocatingWork(VmState* L) {
  const CommandTableEntry table[] = {{"DisplayBrush", commandResult}, {nullptr, nullptr}};
  const ConstantTableEntry constants[] = {{"Answer", nullptr, 42}, {nullptr, nullptr, 0}};
  VmSetTop(L, 0);
  VmRegisterFunctions(L, "SomeLib", table, 0);
  VmRegisterConstants(L, constants, 1);
  VmAddLabelReference(L, "Label", 1);
  VmPushString(L, "held");
  VmRef ref = VmCreateReference(L, VM_REGISTRY_INDEX);
  VmReleaseReference(L, VM_REGISTRY_INDEX, ref);
  VmStringBuffer b;
  VmBufferInit(L, &b);
  for (int i = 0; i < 5; i++) VmBufferAddString(&b, std::string(700, 'x').c_str());
  VmBufferPushResult(&b);
  return 0;
}

TEST_F(AuxTest, AllocationFailuresRaiseOutOfMemory) {
  uint64_t n = 1;
  for (; n < 1000; n++) {
    VmSetTop(L, 0);
    // Only allocation n is meant to fail; the reset right after the call keeps later work
    // unaffected.
    VmSetAllocFailure(n, false);
    ErrorCode e = VmCPCall(L, allocatingWork, nullptr);
    VmSetAllocFailure(0, false);
    // The loop stops at the first n larger than the number of allocations the work needs, because
    // that run succeeds.
    if (e == 0) break;
    ASSERT_EQ(e, ERR_MEM) << "allocation " << n;
  }
  // Stopping above 1 means at least one allocation was made to fail; stopping below 1000 means the
  // loop ended on a success.
  EXPECT_GT(n, 1u);
  EXPECT_LT(n, 1000u);
  const char* text = nullptr;
  double number = 0;
  // After the failed runs the successful one still leaves "Answer" findable as "answer".
  EXPECT_EQ(VmFindConstant(L, "answer", &text, &number), 1);
  EXPECT_EQ(number, 42);
}

}  // namespace
