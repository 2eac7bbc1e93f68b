// The system library's console, error-policy, type and VM commands, run as
// compiled programs in an in-process player or called by name.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/engine.h"
#include "engine/engine_private.h"
#include "runtime/runtime.h"
#include "tests/support/harness.h"

namespace {

// Fixture in which every test gets a fresh PlayerHarness; L is that harness's VM state, so values
// pushed here and the commands run by p.Call or p.Run share one stack and one set of globals.
class SystemTest : public ::testing::Test {
 protected:
  PlayerHarness p;
  VmState* L = p.L;

  // Pushes the named global's value and leaves it on the stack, so consecutive calls after a run
  // on an empty stack put the values at indices 1, 2, 3 and so on, in call order.
  void global(const char* name) {
    VmPushString(L, name);
    VmGetTable(L, VM_GLOBALS_INDEX);
  }
};

// Each program fetches a command into register 0, loads its arguments into the next registers and
// calls it; CALL's second operand is one more than the argument count (4 for three values, 1 for
// none). In the first case "a", 1 and nil print as "a", "1" and an empty text joined by blanks,
// hence "a 1 " before the line feed.
TEST_F(SystemTest, ConsoleOutput) {
  // A null expect marks the case whose output holds a zero byte, which a C string literal cannot
  // be compared through, so the loop compares it with a three-byte std::string instead.
  struct Case {
    const char* name;
    const char* program;
    const char* expect;
  } cases[] = {
      {"values joined by blanks, nil empty",
       "GETGLOBAL 0, \"consoleprint\"\nLOADCONST 1, \"a\"\nLOADNUM 2, 1\nLOADNIL 3, 3\nCALL 0, 4, "
       "1\nRETURN 0, 1",
       "a 1 \n"},
      {"percent signs print once",
       "GETGLOBAL 0, \"consoleprint\"\nLOADCONST 1, \"100%\"\nLOADCONST 2, \"%s%d%n\"\nCALL 0, 3, "
       "1\nRETURN 0, 1",
       "100% %s%d%n\n"},
      {"no line feed",
       "GETGLOBAL 0, \"consoleprintnr\"\nLOADCONST 1, \"x\"\nLOADCONST 2, #2.5\nCALL 0, 3, "
       "1\nRETURN 0, 1",
       "x 2.5"},
      {"no values", "GETGLOBAL 0, \"debugprint\"\nCALL 0, 1, 1\nRETURN 0, 1", "\n"},
      {"zero bytes kept",
       "GETGLOBAL 0, \"consoleprintnr\"\nLOADCONST 1, \"a\\0b\"\nCALL 0, 2, 1\nRETURN 0, 1",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    // RunCapture returns the run's error code and puts everything the program printed into out.
    EXPECT_EQ(p.RunCapture(c.program, &out), 0);
    if (c.expect != nullptr)
      EXPECT_EQ(out, c.expect);
    else
      EXPECT_EQ(out, std::string("a\0b", 3));
  }
  // In 8-bit mode the Latin-1 texts reach the terminal as UTF-8.
  int32_t savedMode = unicodeUtf8Mode;
  // Mode 0 is the 8-bit mode: the program's single byte E9 must leave as the two bytes C3 A9.
  unicodeUtf8Mode = 0;
  std::string latin;
  EXPECT_EQ(
      p.RunCapture(
          "GETGLOBAL 0, \"consoleprint\"\nLOADCONST 1, \"caf\\xE9\"\nCALL 0, 2, 1\nRETURN 0, 1",
          &latin),
      0);
  // Restored right after the run and before any check, so the later runs in this test see the
  // saved mode.
  unicodeUtf8Mode = savedMode;
  EXPECT_EQ(latin, "caf\xC3\xA9\n");
  // Debug output disabled for the run prints nothing.
  vmRun.debugDisabled = 1;
  std::string out;
  // debugprint with debugDisabled set must give no output at all, not even the line feed that a
  // call without values prints.
  EXPECT_EQ(
      p.RunCapture(
          "GETGLOBAL 0, \"debugprint\"\nLOADCONST 1, \"hidden\"\nCALL 0, 2, 1\nRETURN 0, 1", &out),
      0);
  EXPECT_EQ(out, "");
}

// The first run stores, as the global tostring, a function that ignores its argument and returns
// "<v>"; globals persist in the harness, so the second run's consoleprint converts both numbers
// through it and prints "<v> <v>".
TEST_F(SystemTest, ConsolePrintUsesTheScriptsToString) {
  // A replaced global "tostring" decides the texts.
  EXPECT_EQ(p.Run(".function t\n.params 1\nLOADCONST 0, \"<v>\"\nRETURN 0, 2\n.end\n"
                  "CLOSURE 0, t\nSETGLOBAL 0, \"tostring\"\nRETURN 0, 1"),
            0);
  std::string out;
  EXPECT_EQ(
      p.RunCapture(
          "GETGLOBAL 0, \"consoleprint\"\nLOADNUM 1, 1\nLOADNUM 2, 2\nCALL 0, 3, 1\nRETURN 0, 1",
          &out),
      0);
  EXPECT_EQ(out, "<v> <v>\n");
}

// Calls the global tostring by name on one value of each type and compares the text, or only its
// start where the expected text ends in a colon and a blank, as for tables, functions and
// userdata, whose text goes on past that prefix.
TEST_F(SystemTest, ToStringOfEachType) {
  struct Case {
    const char* name;
    void (*push)(VmState* L);
    const char* expect;  // prefix
  } cases[] = {
      {"nil", [](VmState* L) { VmPushNil(L); }, ""},
      {"true", [](VmState* L) { VmPushBoolean(L, 1); }, "true"},
      {"false", [](VmState* L) { VmPushBoolean(L, 0); }, "false"},
      {"number", [](VmState* L) { VmPushNumber(L, 0.1); }, "0.1"},
      {"table", [](VmState* L) { VmNewTable(L); }, "Table: "},
      {"function",
       [](VmState* L) {
         VmPushString(L, "tostring");
         VmGetTable(L, VM_GLOBALS_INDEX);
       },
       "Function: "},
      {"light userdata", [](VmState* L) { VmPushLightUserdata(L, L); }, "UserData: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the stack first puts the argument at index 1 and the result at the top for
    // VmToString.
    VmSetTop(L, 0);
    c.push(L);
    ASSERT_EQ(p.Call("tostring", 1), 0);
    std::string got = VmToString(L, -1);
    // Texts without a colon must match whole (nil gives an empty text); rfind with start position
    // 0 only finds the prefix at the very start, so a result of 0 means got begins with it.
    if (std::strlen(c.expect) == 0 || std::strchr(c.expect, ':') == nullptr)
      EXPECT_EQ(got, c.expect);
    else
      EXPECT_EQ(got.rfind(c.expect, 0), 0u) << got;
  }
}

// The text given to error becomes the message GetErrorText returns for ERR_ERRORCALLED, with its
// percent sign kept as written.
TEST_F(SystemTest, ErrorTextBecomesTheMessage) {
  EXPECT_EQ(p.Run("GETGLOBAL 0, \"error\"\nLOADCONST 1, \"boom 100%\"\nCALL 0, 2, 1\nRETURN 0, 1"),
            ERR_ERRORCALLED);
  char text[256];
  GetErrorText(ERR_ERRORCALLED, text, sizeof text);
  EXPECT_STREQ(text, "boom 100%");
  VmSetTop(L, 0);
  // Right after the failed run, GetLastError reports ERR_ERRORCALLED.
  ASSERT_EQ(p.Call("GetLastError", 0), 0);
  EXPECT_EQ(VmToNumber(L, -1), ERR_ERRORCALLED);
  // Any other command clears it.
  VmSetTop(L, 0);
  ASSERT_EQ(p.Call("IsUnicode", 0), 0);
  ASSERT_EQ(p.Call("GetLastError", 0), 0);
  EXPECT_EQ(VmToNumber(L, -1), 0);
}

const char* handlerProgram =
    ".function h\n.params 4\nSETGLOBAL 0, \"hcode\"\nSETGLOBAL 1, \"htext\"\nSETGLOBAL 2, "
    "\"hcmd\"\n"
    "SETGLOBAL 3, \"hline\"\nRETURN 0, 1\n.end\n"
    ".line 2\nGETGLOBAL 0, \"raiseonerror\"\nCLOSURE 1, h\nCALL 0, 2, 1\n"
    ".line 5\nGETGLOBAL 0, \"error\"\nLOADCONST 1, \"boom\"\nCALL 0, 2, 1\n"
    ".line 6\nLOADNUM 0, 7\nSETGLOBAL 0, \"after\"\nRETURN 0, 1";

// The five global calls push their values at indices 1 to 5 in the order asked for.
TEST_F(SystemTest, RaiseOnErrorHandlerGetsCodeTextCommandAndLine) {
  ASSERT_EQ(p.Run(handlerProgram), 0);
  global("hcode");
  global("htext");
  global("hcmd");
  global("hline");
  global("after");
  EXPECT_EQ(VmToNumber(L, 1), ERR_ERRORCALLED);
  EXPECT_STREQ(VmToString(L, 2), "boom");
  EXPECT_STREQ(VmToString(L, 3), "Error") << "the name as the command table spells it";
  EXPECT_EQ(VmToNumber(L, 4), 5);
  EXPECT_EQ(VmToNumber(L, 5), 7);

  // RaiseOnError(Nil) removes the handler: the error is raised again.
  VmSetTop(L, 0);
  // Here raiseonerror gets nil, so the later error is no longer handled and becomes the run's
  // result.
  EXPECT_EQ(p.Run("GETGLOBAL 0, \"raiseonerror\"\nLOADNIL 1, 1\nCALL 0, 2, 1\n"
                  "GETGLOBAL 0, \"error\"\nLOADCONST 1, \"x\"\nCALL 0, 2, 1\nRETURN 0, 1"),
            ERR_ERRORCALLED);
}

// With exitonerror set to 0 the failing getconstant call does not end the run: its one result,
// kept in register 0, is nil, and getlasterror afterwards still returns ERR_FINDCST.
TEST_F(SystemTest, ExitOnErrorOffLetsTheScriptContinue) {
  ASSERT_EQ(p.Run("GETGLOBAL 0, \"exitonerror\"\nLOADNUM 1, 0\nCALL 0, 2, 1\n"
                  "LOADNUM 0, 5\nGETGLOBAL 0, \"getconstant\"\nLOADCONST 1, "
                  "\"nosuchconstant\"\nCALL 0, 2, 2\n"
                  "SETGLOBAL 0, \"got\"\nGETGLOBAL 0, \"getlasterror\"\nCALL 0, 1, 2\nSETGLOBAL 0, "
                  "\"last\"\n"
                  "RETURN 0, 1"),
            0);
  global("got");
  global("last");
  EXPECT_EQ(VmType(L, 1), VM_TYPE_NIL);
  EXPECT_EQ(VmToNumber(L, 2), ERR_FINDCST);
  EXPECT_EQ(GetErrorRaising(), 0);
}

// Each case gets a harness of its own, as End aborts the run. vmExitValue starts at 99 so the
// check shows End wrote it: End(3) stores 3 and End() stores 0.
TEST_F(SystemTest, EndStoresTheExitValue) {
  struct Case {
    const char* name;
    const char* args;
    int nargs;
    int32_t value;
  } cases[] = {{"End(3)", "LOADNUM 1, 3\n", 2, 3}, {"End()", "", 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlayerHarness run;
    vmExitValue = 99;
    // For End(3) the call reads CALL 0, 2, 1, since nargs is one more than the argument count; the
    // lines that set after must never run.
    std::string program = std::string("GETGLOBAL 0, \"end\"\n") + c.args + "CALL 0, " +
                          std::to_string(c.nargs) +
                          ", 1\nLOADNUM 0, 1\nSETGLOBAL 0, \"after\"\nRETURN 0, 1";
    // End makes the run finish with ERR_USERABORT rather than 0.
    EXPECT_EQ(run.Run(program), ERR_USERABORT);
    EXPECT_EQ(vmExitValue, c.value);
    VmPushString(run.L, "after");
    VmGetTable(run.L, VM_GLOBALS_INDEX);
    EXPECT_EQ(VmType(run.L, -1), VM_TYPE_NIL) << "nothing runs after End";
  }
}

// iif returns its second argument for a true condition and its third otherwise: 0.5 and the text
// "0" count as true, while an empty text, zero and nil count as false; a table is refused with
// ERR_WRONGDTYPE.
TEST_F(SystemTest, IIfAndTypes) {
  struct Case {
    const char* name;
    void (*push)(VmState* L);
    ErrorCode code;
    const char* pick;
  } iif[] = {
      {"empty string", [](VmState* L) { VmPushString(L, ""); }, 0, "b"},
      {"0.5", [](VmState* L) { VmPushNumber(L, 0.5); }, 0, "a"},
      {"zero", [](VmState* L) { VmPushNumber(L, 0); }, 0, "b"},
      {"text", [](VmState* L) { VmPushString(L, "0"); }, 0, "a"},
      {"nil", [](VmState* L) { VmPushNil(L); }, 0, "b"},
      {"table", [](VmState* L) { VmNewTable(L); }, ERR_WRONGDTYPE, nullptr},
  };
  for (const Case& c : iif) {
    SCOPED_TRACE(c.name);
    VmSetTop(L, 0);
    c.push(L);
    VmPushString(L, "a");
    VmPushString(L, "b");
    ASSERT_EQ(p.Call("iif", 3), c.code);
    if (c.pick != nullptr) {
      EXPECT_STREQ(VmToString(L, -1), c.pick);
    }
  }

  // The GetType code expected for each type; IsNil must give 1 only for the case whose code is 0.
  struct TypeCase {
    const char* name;
    void (*push)(VmState* L);
    int code;
  } types[] = {
      {"boolean", [](VmState* L) { VmPushBoolean(L, 1); }, -1},
      {"nil", [](VmState* L) { VmPushNil(L); }, 0},
      {"number", [](VmState* L) { VmPushNumber(L, 1); }, 2},
      {"string", [](VmState* L) { VmPushString(L, "s"); }, 3},
      {"table", [](VmState* L) { VmNewTable(L); }, 4},
      {"function",
       [](VmState* L) {
         VmPushString(L, "gettype");
         VmGetTable(L, VM_GLOBALS_INDEX);
       },
       5},
      {"userdata", [](VmState* L) { VmNewUserdata(L, 4); }, 8},
      {"light userdata", [](VmState* L) { VmPushLightUserdata(L, L); }, 9},
      {"thread", [](VmState* L) { VmPushNewThread(L); }, 10},
  };
  for (const TypeCase& c : types) {
    SCOPED_TRACE(c.name);
    VmSetTop(L, 0);
    c.push(L);
    // Each command gets a copy of the value, so the original stays at index 1 for the second call
    // while results pile up above it.
    VmPushValue(L, 1);
    ASSERT_EQ(p.Call("GetType", 1), 0);
    EXPECT_EQ(VmToNumber(L, -1), c.code);
    VmPushValue(L, 1);
    ASSERT_EQ(p.Call("IsNil", 1), 0);
    EXPECT_EQ(VmToNumber(L, -1), c.code == 0 ? 1 : 0);
  }
  VmSetTop(L, 0);
  // GetType with no argument fails with ERR_MISSINGPARAMTR.
  EXPECT_EQ(p.Call("GetType", 0), ERR_MISSINGPARAMTR);
}

// Assert fails with ERR_ASSERTFAILED on zero or nil and passes on 5; with debugDisabled set even
// zero passes, as the check is skipped.
TEST_F(SystemTest, AssertAndErrorNames) {
  struct Case {
    const char* name;
    void (*push)(VmState* L);
    int disabled;
    ErrorCode code;
  } cases[] = {
      {"zero fails", [](VmState* L) { VmPushNumber(L, 0); }, 0, ERR_ASSERTFAILED},
      {"nil fails", [](VmState* L) { VmPushNil(L); }, 0, ERR_ASSERTFAILED},
      {"value passes", [](VmState* L) { VmPushNumber(L, 5); }, 0, 0},
      {"unchecked when debug is off", [](VmState* L) { VmPushNumber(L, 0); }, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vmRun.debugDisabled = c.disabled;
    VmSetTop(L, 0);
    c.push(L);
    EXPECT_EQ(p.Call("Assert", 1), c.code);
  }
  // Reset here, since vmRun is shared and the last case left it at 1.
  vmRun.debugDisabled = 0;
  VmSetTop(L, 0);
  // The argument number set here is what GetErrorName puts into the text for ERR_NUMEXPECTED,
  // giving "argument 4".
  SetErrorArgNumber(4);
  VmPushNumber(L, ERR_NUMEXPECTED);
  ASSERT_EQ(p.Call("GetErrorName", 1), 0);
  EXPECT_STREQ(VmToString(L, -1), "Number expected in argument 4!");
}

// GetConstant returns the number for each name, lowercase err_mem included; an unknown name fails
// with ERR_FINDCST.
TEST_F(SystemTest, ConstantsAndMetatables) {
  struct Case {
    const char* name;
    double value;
  } constants[] = {
      {"err_mem", 1000}, {"ERR_NONE", 0}, {"Qm_Version", 8}, {"ERR_NUMBEREXPECTED", 1629}};
  for (const Case& c : constants) {
    VmSetTop(L, 0);
    VmPushString(L, c.name);
    ASSERT_EQ(p.Call("GetConstant", 1), 0) << c.name;
    EXPECT_EQ(VmToNumber(L, -1), c.value) << c.name;
  }
  VmSetTop(L, 0);
  VmPushString(L, "NOPE");
  EXPECT_EQ(p.Call("GetConstant", 1), ERR_FINDCST);

  // Stack from here: the table at index 1 and its metatable at index 2, made protected by its
  // __metatable field of "locked".
  VmSetTop(L, 0);
  VmNewTable(L);  // 1: the table
  VmNewTable(L);  // 2: its metatable, protected
  VmPushString(L, "__metatable");
  VmPushString(L, "locked");
  // VmRawSet pops the key and value just pushed and stores them in the table at index 2.
  VmRawSet(L, 2);
  VmPushValue(L, 1);
  VmPushValue(L, 2);
  // SetMetaTable returns its first argument, so the result on top must be the very table at index
  // 1.
  ASSERT_EQ(p.Call("SetMetaTable", 2), 0);
  EXPECT_TRUE(VmRawEqual(L, 1, -1));
  VmPushValue(L, 1);
  ASSERT_EQ(p.Call("GetMetaTable", 1), 0);
  // For a protected metatable GetMetaTable returns the __metatable field, not the metatable
  // itself.
  EXPECT_STREQ(VmToString(L, -1), "locked");
  VmPushValue(L, 1);
  VmPushNil(L);
  // A protected metatable cannot be replaced, not even removed with nil.
  EXPECT_EQ(p.Call("SetMetaTable", 2), ERR_PROTMETATABLE);
  // A number as the metatable is refused with ERR_TABLEORNIL.
  VmNewTable(L);
  VmPushNumber(L, 5);
  EXPECT_EQ(p.Call("SetMetaTable", 2), ERR_TABLEORNIL);

  VmSetTop(L, 0);
  VmNewTable(L);
  VmPushValue(L, 1);
  VmPushString(L, "k");
  VmPushNumber(L, 3);
  // RawSet stores 3 under "k" and RawGet reads it back; RawEqual returns 1 for the table compared
  // with itself.
  ASSERT_EQ(p.Call("RawSet", 3), 0);
  VmPushValue(L, 1);
  VmPushString(L, "k");
  ASSERT_EQ(p.Call("RawGet", 2), 0);
  EXPECT_EQ(VmToNumber(L, -1), 3);
  VmPushValue(L, 1);
  VmPushValue(L, 1);
  ASSERT_EQ(p.Call("RawEqual", 2), 0);
  EXPECT_EQ(VmToNumber(L, -1), 1);
}

// DebugOutput takes a boolean or a number and writes vmRun.debugOutput; the line hook commands
// toggle vmLineHookDisabled. GCInfo must return exactly two results, both above zero.
TEST_F(SystemTest, RunSwitchesAndCollector) {
  VmSetTop(L, 0);
  VmPushBoolean(L, 1);
  ASSERT_EQ(p.Call("DebugOutput", 1), 0);
  EXPECT_EQ(vmRun.debugOutput, 1);
  VmPushNumber(L, 0);
  ASSERT_EQ(p.Call("DebugOutput", 1), 0);
  EXPECT_EQ(vmRun.debugOutput, 0);
  ASSERT_EQ(p.Call("DisableLineHook", 0), 0);
  EXPECT_EQ(vmLineHookDisabled, 1);
  ASSERT_EQ(p.Call("EnableLineHook", 0), 0);
  EXPECT_EQ(vmLineHookDisabled, 0);
  VmSetTop(L, 0);
  ASSERT_EQ(p.Call("CollectGarbage", 0), 0);
  ASSERT_EQ(p.Call("GCInfo", 0), 0);
  ASSERT_EQ(VmGetTop(L), 2);
  EXPECT_GT(VmToNumber(L, 1), 0);
  EXPECT_GT(VmToNumber(L, 2), 0);
}

// Each case feeds ConsolePrompt's input through a pipe put in place of descriptor 0: a CR LF
// ending is removed, an empty input gives an empty text, and in 8-bit mode the UTF-8 pair C3 A9
// comes back as the one byte E9.
TEST_F(SystemTest, ConsolePromptReadsOneLine) {
  struct Case {
    const char* name;
    int utf8;
    const char* input;
    const char* expect;
  } cases[] = {
      {"line end removed", 1, "hello\r\n", "hello"},
      {"end of input", 1, "", ""},
      {"8-bit mode converts", 0, "caf\xC3\xA9\n", "caf\xE9"},
  };
  // Keeps the real standard input to put back after all cases.
  int saved = dup(0);
  int32_t savedMode = unicodeUtf8Mode;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    // The whole input goes in and the write end is closed before reading, so the prompt sees the
    // end of input after the bytes instead of waiting.
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], c.input, std::strlen(c.input)),
              static_cast<ssize_t>(std::strlen(c.input)));
    close(fds[1]);
    // dup2 makes the pipe's read end descriptor 0; its own descriptor is then closed, as 0 keeps
    // the pipe open.
    dup2(fds[0], 0);
    close(fds[0]);
    // stdin may carry the end-of-file flag from the previous case; clearing it lets the next read
    // reach the new pipe.
    std::clearerr(stdin);
    unicodeUtf8Mode = c.utf8;
    VmSetTop(L, 0);
    VmPushString(L, "");
    ASSERT_EQ(p.Call("ConsolePrompt", 1), 0);
    EXPECT_STREQ(VmToString(L, -1), c.expect);
  }
  unicodeUtf8Mode = savedMode;
  dup2(saved, 0);
  close(saved);
  std::clearerr(stdin);
}

// A line far longer than a terminal's comes whole, and the next prompt
// reads the next line, not the first one's rest.
TEST_F(SystemTest, ConsolePromptTakesLongLinesWhole) {
  // 100000 x's and "end" make a line of 100003 bytes, and the tail shows it was not cut. A
  // temporary file is used rather than a pipe, as writing all of it before any read could fill a
  // pipe and block.
  std::string longLine(100000, 'x');
  longLine += "end";
  std::string input = longLine + "\r\nnext\n";
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(input.data(), 1, input.size(), file), input.size());
  // fflush moves the bytes into the file and rewind puts the shared offset at the start, so reads
  // through descriptor 0 begin with the long line.
  std::fflush(file);
  std::rewind(file);
  int saved = dup(0);
  dup2(fileno(file), 0);
  std::clearerr(stdin);
  // The third prompt meets the end of input and must return an empty text.
  const std::string expect[] = {longLine, "next", ""};
  for (const std::string& e : expect) {
    VmSetTop(L, 0);
    VmPushString(L, "");
    ASSERT_EQ(p.Call("ConsolePrompt", 1), 0);
    // The length comes from VmStrLen so the whole text is compared.
    EXPECT_EQ(std::string(VmToString(L, -1), VmStrLen(L, -1)), e);
  }
  // Puts the saved standard input back and closes the copy; fclose then closes the file's own
  // descriptor.
  dup2(saved, 0);
  close(saved);
  std::fclose(file);
  std::clearerr(stdin);
}

}  // namespace
