// Vocabulary listings against golden files, the plug-in listing, progress
// lines, calls of script functions by name and the running script's name
// and line through the source line map.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/engine.h"
#include "plugins/plugins.h"
#include "plugins/plugin_private.h"
#include "platform/linux/platform.h"
#include "runtime/runtime.h"
#include "runtime/runtime_private.h"
#include "tests/support/harness.h"

namespace {

// Command body shared by the registered tables; it returns 0, the count of results it pushed, in
// the same way that recordArgs below returns 2 for its two pushed numbers.
int noop(VmState*) { return 0; }

// The all-null entry ends the table; the Unbound entry with no function sits between bound ones,
// so commands.txt records how the listing treats such an entry in mid-table.
const CommandTableEntry testCommands[] = {{"TestAlpha", noop},
                                          {"TestBeta", noop},
                                          {"Unbound", nullptr},
                                          {"TestGamma", noop},
                                          {nullptr, nullptr}};
// A library with no commands, only the end marker.
const CommandTableEntry emptyCommands[] = {{nullptr, nullptr}};
// Defined before longCommands in this file, so it is constructed first and its c_str pointer is
// valid when the table is initialised; its 200 characters test the line length check below.
const std::string longName(200, 'L');
const CommandTableEntry longCommands[] = {{longName.c_str(), noop}, {nullptr, nullptr}};

// Each entry holds a name, a string value or null, and a number; the all-null entry ends the
// table.
const ConstantTableEntry testConstants[] = {
    {"TEST_ONE", nullptr, 1}, {"QM_LINUX", nullptr, 1},         {"Test_Two", "two", 0},
    {"QM_64BIT", nullptr, 1}, {"QM_LITTLE_ENDIAN", nullptr, 1}, {"TEST_THREE", nullptr, 3},
    {nullptr, nullptr, 0}};

// A missing or unreadable file yields an empty string, which the golden check below treats as a
// failure.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs one listing into a scratch file and returns what it wrote.
template <typename Writer>
std::string writeListing(Writer writer, ErrorCode* result) {
  // mkstemp needs a writable array; it replaces the six X characters in place and creates the
  // file.
  char path[] = "/tmp/qm-vocab-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  // Only the path is wanted, because OpenFileStream opens the file again by name.
  close(fd);
  StreamHandle* file = OpenFileStream(path, STREAM_WRITE, nullptr);
  // EXPECT rather than ASSERT, because ASSERT macros can only be used in functions that return
  // void.
  EXPECT_NE(file, nullptr);
  *result = writer(file);
  // Closed before reading, so everything the writer wrote is in the file.
  CloseFileStream(file);
  std::string text = readFile(path);
  unlink(path);
  return text;
}

TEST(VocabTest, ListingsMatchGoldenFiles) {
  // Starts from an empty library list, so the listing holds only the three libraries registered
  // here.
  ASSERT_EQ(GetLibraryList(), nullptr);
  ASSERT_EQ(RegisterLibrary(testCommands, "testlib"), 0);
  ASSERT_EQ(RegisterLibrary(emptyCommands, "empty"), 0);
  ASSERT_EQ(RegisterLibrary(longCommands, "long"), 0);
  VmState* L = VmOpenState();
  ASSERT_NE(L, nullptr);
  VmRegisterConstants(L, testConstants, 0);

  struct Case {
    const char* golden;
    ErrorCode (*writer)(VmState*, StreamHandle*);
  };
  // The lambdas capture nothing, so they convert to the plain function pointer in Case; the state
  // argument is there only for ExportConstants.
  const Case cases[] = {
      {"commands.txt", [](VmState*, StreamHandle* f) { return ExportCommands(f); }},
      {"constants.txt", [](VmState* s, StreamHandle* f) { return ExportConstants(s, f); }},
      {"directives.txt", [](VmState*, StreamHandle* f) { return ExportDirectives(f); }},
  };
  for (const Case& c : cases) {
    ErrorCode result = -1;
    std::string text = writeListing([&](StreamHandle* f) { return c.writer(L, f); }, &result);
    EXPECT_EQ(result, 0) << c.golden;
    std::string golden = readFile(std::string(QM_SOURCE_DIR) + "/tests/runtime/golden/" + c.golden);
    // An empty golden text means the file was not found, so the comparison would be meaningless.
    ASSERT_FALSE(golden.empty()) << c.golden;
    EXPECT_EQ(text, golden) << c.golden;
    // No line is longer than the line buffer, and none lost its line end.
    std::istringstream lines(text);
    // The +1 counts the newline that getline strips, so each line together with its newline must
    // stay strictly below EXPORT_LINE_SIZE.
    for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size() + 1, EXPORT_LINE_SIZE);
    EXPECT_EQ(text.back(), '\n');
  }
  // A stream that cannot be written: the failure is reported.
  const std::string goldenPath =
      std::string(QM_SOURCE_DIR) + "/tests/runtime/golden/directives.txt";
  // A stream opened for reading, so every write the exporters try fails.
  StreamHandle* readOnly = OpenFileStream(goldenPath.c_str(), STREAM_READ, nullptr);
  ASSERT_NE(readOnly, nullptr);
  EXPECT_EQ(ExportDirectives(readOnly), ERR_WRITE);
  EXPECT_EQ(ExportCommands(readOnly), ERR_WRITE);
  CloseFileStream(readOnly);
  VmCloseState(L);
  FreeRegistries(nullptr);
}

// The plug-in listing of the test library plug-in, when it is built.
TEST(VocabTest, PluginListing) {
  std::string path = std::string(QM_BINARY_DIR) + "/tests/plugins/modules/testlib.qmp";
  // The plug-in is an optional build product; without it the test is skipped, not failed.
  if (access(path.c_str(), R_OK) != 0) GTEST_SKIP() << "test plug-in not built: " << path;
  PluginEntry* entry = nullptr;
  ASSERT_EQ(ProbePluginFile(path.c_str(), 1, &entry), 0);
  // "%.8x" pads to at least eight hex digits, so capabilities 2 gives "0x00000002": ten characters
  // plus the terminator fit in 16.
  char mask[16];
  std::snprintf(mask, sizeof mask, "0x%.8x",
                static_cast<unsigned>(GetPluginBase(entry->handle)->capabilities));
  // This passes only if PLUGINCAPS_LIBRARY is the value 2 and that bit is set.
  ASSERT_EQ(GetPluginBase(entry->handle)->capabilities & PLUGINCAPS_LIBRARY, 2u);
  // No information texts beyond the first: seven empty lines.
  const std::string head =
      std::string("::plugin\n1.9\n") + mask + "\nTest library\n\n\n\n\n\n\n\n::commands\n";
  const std::string constants = "::constants\nTESTLIB_ANSWER\nTESTLIB_NAME\n::end\n";
  ErrorCode result = -1;
  // Second argument 0: command names only, without help lines.
  EXPECT_EQ(writeListing([](StreamHandle* f) { return DumpPluginInfo(f, 0); }, &result),
            head + "PlugAdd\nRequireTags\nPlugInits\nPlugFail\n" + constants);
  EXPECT_EQ(result, 0);
  // With help: two lines after each command, empty without help texts.
  EXPECT_EQ(writeListing([](StreamHandle* f) { return DumpPluginInfo(f, 1); }, &result),
            head + "PlugAdd\n\n\nRequireTags\n\n\nPlugInits\n\n\nPlugFail\n\n\n" + constants);
  FreeAllPlugins();
}

TEST(VocabTest, ProgressLinesPrintTextAsItStands) {
  struct Case {
    const char* name;
    std::string format;
    const char* fileName;
    int ellipsis;
    int quiet;
    std::string expected;
  };
  // Worked case: 600 characters with the ellipsis come out as the first 511 plus "...", while
  // without the ellipsis all 600 print.
  const Case cases[] = {
      {"percent signs in a plain text", "100%s done %d%n", nullptr, 0, 0, "100%s done %d%n"},
      {"percent signs with the ellipsis", "50%s of %d", nullptr, 1, 0, "50%s of %d..."},
      {"file name shown without its path", "Opening file %s", "/some/dir/pic.png", 1, 0,
       "Opening file pic.png..."},
      {"only the first %s takes the name", "%s at 100%% and %s %d", "a/b", 0, 0,
       "b at 100% and %s %d"},
      {"long text cut before the ellipsis", std::string(600, 'x'), nullptr, 1, 0,
       std::string(511, 'x') + "..."},
      {"long text printed whole without it", std::string(600, 'y'), nullptr, 0, 0,
       std::string(600, 'y')},
      {"quiet mode prints nothing", "Opening file %s", "f", 1, 1, ""},
  };
  SetConsoleFlush(1);
  for (const Case& c : cases) {
    // Tag list ended by ATTR_DONE; each case sets its own quiet flag before printing.
    TagItem quiet[2] = {{ATTR_QUIET, static_cast<uintptr_t>(c.quiet)}, {ATTR_DONE, 0}};
    SetGlobalAttrs(nullptr, quiet);
    // Clears any line left open by the previous case, so no newline is written ahead of this
    // case's text.
    SetConsoleLineOpen(0);
    testing::internal::CaptureStdout();
    PrintProgress(c.format.c_str(), c.fileName, c.ellipsis);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected) << c.name;
  }
  // Turns quiet mode off again for the sequence below and for later tests.
  TagItem loud[2] = {{ATTR_QUIET, 0}, {ATTR_DONE, 0}};
  SetGlobalAttrs(nullptr, loud);

  // A progress line whose step failed (no closing word) is ended by the
  // next output; one that got its word is not ended again, and the word
  // follows "..." even where the line's text did not print one.
  SetConsoleLineOpen(0);
  testing::internal::CaptureStdout();
  PrintProgress("Loading brush %s", "a.png", 0);
  PrintProgress("Loading brush %s", "b.png", 0);
  PrintDone();
  PrintProgress("Opening font %s", "topaz", 1);
  PrintToConsole("next\n");
  PrintToConsole("last\n");
  // Trace: a.png printed with no ellipsis and no closing word, so the b.png call first ends its
  // line; PrintDone appends "...done" to b.png; topaz's open line is ended by the newline that
  // comes before "next".
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Loading brush a.png\nLoading brush b.png...done\nOpening font topaz...\nnext\nlast\n");
  SetConsoleFlush(0);
}

// ---- Calls by name and the script position ----

std::vector<std::string> seenArgs;

// Records each argument from stack index 1 up to the top as its type name, with ":value" for
// numbers and strings and ":set" or ":null" for light userdata. It then pushes 7 and 8 and returns
// 2.
int recordArgs(VmState* L) {
  seenArgs.clear();
  for (int i = 1; i <= VmGetTop(L); i++) {
    int type = VmType(L, i);
    std::string text = VmTypeName(L, type);
    if (type == VM_TYPE_NUMBER || type == VM_TYPE_STRING)
      text += std::string(":") + VmToString(L, i);
    if (type == VM_TYPE_LIGHTUSERDATA) text += VmToUserdata(L, i) != nullptr ? ":set" : ":null";
    seenArgs.push_back(text);
  }
  VmPushNumber(L, 7);
  VmPushNumber(L, 8);
  return 2;
}

// Returns an error code instead of a result count; the call by name is expected to pass ERR_WRITE
// back.
int failCommand(VmState*) { return ERR_WRITE; }

TEST(VocabTest, CallScriptFunctionByName) {
  PlayerHarness player;
  VmState* L = player.L;
  VmPushString(L, "callback");
  VmPushCClosure(L, recordArgs, 0);
  VmSetTable(L, VM_GLOBALS_INDEX);
  VmPushString(L, "failing");
  VmPushCClosure(L, failCommand, 0);
  VmSetTable(L, VM_GLOBALS_INDEX);

  int marker = 0;
  // One id refers to an object through a pointer and the other only by number; they arrive as
  // userdata and as the number 42.
  ObjectId automatic{&marker, 0};
  ObjectId numbered{nullptr, 42};
  // -5 goes through intptr_t so the INT argument keeps its sign; 4000000000 as UINT must arrive
  // unwrapped.
  const ScriptCallArg args[] = {
      {SCRIPT_ARG_INT, static_cast<uintptr_t>(intptr_t{-5})},
      {SCRIPT_ARG_UINT, uintptr_t{4000000000u}},
      {SCRIPT_ARG_STRING, reinterpret_cast<uintptr_t>("text")},
      {SCRIPT_ARG_NIL, 0},
      {SCRIPT_ARG_POINTER, reinterpret_cast<uintptr_t>(&marker)},
      {SCRIPT_ARG_OBJECTID, reinterpret_cast<uintptr_t>(&automatic)},
      {SCRIPT_ARG_OBJECTID, reinterpret_cast<uintptr_t>(&numbered)},
  };
  // The stack height before the call, used to count the results kept and to restore the stack.
  int top = VmGetTop(L);
  // Asks for 1 result from 7 arguments, so of recordArgs' two results only the 7 stays on the
  // stack.
  EXPECT_EQ(CallScriptFunction(L, "CallBack", 1, 7, args), 0);  // the name is lower-cased
  const std::vector<std::string> expected = {"number:-5", "number:4000000000", "string:text",
                                             "nil",       "userdata:set",      "userdata:set",
                                             "number:42"};
  EXPECT_EQ(seenArgs, expected);
  ASSERT_EQ(VmGetTop(L), top + 1);  // one result kept
  EXPECT_EQ(VmToNumber(L, -1), 7);
  VmSetTop(L, top);

  EXPECT_EQ(CallScriptFunction(L, "Failing", 0, 0, nullptr), ERR_WRITE);
  VmSetTop(L, top);
  // With no state, the call returns 0.
  EXPECT_EQ(CallScriptFunction(nullptr, "callback", 0, 0, nullptr), 0);
}

struct Position {
  std::string name;
  int32_t line = 0;
};
Position probed;

// A null name is stored as "(null)" so that it can be compared as a string.
int probePosition(VmState* L) {
  const char* name = GetCurrentScriptName(L);
  probed.name = name != nullptr ? name : "(null)";
  probed.line = GetCurrentScriptLine(L);
  return 0;
}

TEST(VocabTest, ScriptNameAndLineThroughTheLineMap) {
  // The probe runs at line 12 of the chunk source "main.qms".
  const std::string script =
      ".source \"@main.qms\"\n"
      ".line 12\n"
      "GETGLOBAL 0, \"probe\"\n"
      "CALL 0, 1, 1\n"
      "RETURN 0, 1, 0\n";
  auto entry = [](const char* source, int32_t first, int32_t last, int32_t offset,
                  const char* file) {
    // Value-initialised, so next starts null and the last entry ends the chain.
    SourceLineEntry e{};
    e.firstLine = first;
    e.lastLine = last;
    e.lineOffset = offset;
    StrCopyBounded(e.chunkSource, sizeof e.chunkSource, source);
    StrCopyBounded(e.fileName, sizeof e.fileName, file);
    return e;
  };
  struct Case {
    const char* name;
    const char* scriptName;
    double beginLine;
    std::vector<SourceLineEntry> map;
    std::string expectedName;
    int32_t expectedLine;
  };
  const std::vector<Case> cases = {
      {"plain script", "main.qms", 1, {}, "main.qms", 12},
      {"plain script from a later line", "main.qms", 5, {}, "main.qms", 8},
      {"plain script with includes",
       "main.qms",
       1,
       {entry("main.qms", 3, 5, 0, "a.qms"), entry("other", 1, 9, 0, "b.qms")},
       "main.qms",
       15},
      {"linked sources",
       ":none:",
       0,
       {entry("other", 1, 30, 0, "b.qms"), entry("main.qms", 10, 20, 4, "inc.qms")},
       "inc.qms",
       7},
      {"linked sources, no entry holds the line",
       ":none:",
       0,
       {entry("main.qms", 13, 20, 0, "inc.qms")},
       "unknown",
       -1},
  };
  PlayerHarness player;
  VmState* L = player.L;
  VmPushString(L, "probe");
  VmPushCClosure(L, probePosition, 0);
  VmSetTable(L, VM_GLOBALS_INDEX);
  for (const Case& c : cases) {
    std::vector<SourceLineEntry> map = c.map;
    // Links the copied entries into a chain; the vector must outlive Run, and the map is cleared
    // after the loop.
    for (size_t i = 0; i + 1 < map.size(); i++) map[i].next = &map[i + 1];
    SetSourceLineMap(map.empty() ? nullptr : map.data());
    // The script name and start line are read back from the registry under these keys.
    VmSetRegistryString(L, "script", c.scriptName);
    VmSetRegistryNumber(L, "beginline", c.beginLine);
    ResetErrorLocation();
    probed = Position{};
    std::string error;
    ASSERT_EQ(player.Run(script, &error), 0) << c.name << ": " << error;
    EXPECT_EQ(probed.name, c.expectedName) << c.name;
    EXPECT_EQ(probed.line, c.expectedLine) << c.name;
  }
  SetSourceLineMap(nullptr);
  // Without a state there is no name and the line is -1.
  EXPECT_EQ(GetCurrentScriptName(nullptr), nullptr);
  EXPECT_EQ(GetCurrentScriptLine(nullptr), -1);
}

}  // namespace
