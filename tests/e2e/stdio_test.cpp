// The built player started with one of its standard descriptors closed, as
// supervisors and some launchers start programs: the player's own files and
// its connection to the X server must never take descriptor 0, 1 or 2, so
// console reads find the end of input at once and console output goes
// nowhere, while the run goes on and ends as usual.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/e2e/player_run.h"
#include "tests/e2e/xvfb_suite.h"

namespace {

// A window, then ConsolePrint("printed"), two ConsolePrompt calls and
// DebugPrint("got", first, "and", second).
const char* const APPLET =
    ".applet title \"Descriptors\"\n"
    ".applet section 3 be16:320 be16:200\n"
    ".line 1\n"
    "GETGLOBAL 0, \"consoleprint\"\n"
    "LOADCONST 1, \"printed\"\n"
    "CALL 0, 2, 1\n"
    "GETGLOBAL 0, \"consoleprompt\"\n"
    "LOADCONST 1, \"\"\n"
    "CALL 0, 2, 2\n"
    "GETGLOBAL 1, \"consoleprompt\"\n"
    "LOADCONST 2, \"\"\n"
    "CALL 1, 2, 2\n"
    "GETGLOBAL 2, \"debugprint\"\n"
    "LOADCONST 3, \"got\"\n"
    "MOVE 4, 0\n"
    "LOADCONST 5, \"and\"\n"
    "MOVE 6, 1\n"
    "CALL 2, 5, 1\n"
    "RETURN 0, 1, 0\n";

class StandardDescriptors : public e2e::XvfbSuite<> {
 protected:
  e2e::TempDir dir_;
};

TEST_F(StandardDescriptors, ClosedOnesAreNeverTheRunsOwn) {
  struct Case {
    const char* name;
    const char* close;        // the shell's redirection that closes it
    const char* debugDevice;  // where DebugPrint goes: an open one
    std::string out, err;     // expected output; the error output must hold err
  };
  const Case cases[] = {
      {"standard input", "<&-", "stdout", "printed\ngot  and \n", ""},
      {"standard output", ">&-", "stderr", "", "got  and \n"},
      {"standard error", "2>&-", "stdout", "printed\ngot  and \n", ""},
  };
  e2e::WriteFile(dir_ / "a.qma", e2e::Assemble(APPLET));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The shell closes the descriptor and becomes the player.
    e2e::Child player("/bin/sh",
                      {"-c", std::string("exec \"$0\" \"$@\" ") + c.close, e2e::PLAYER, "-quiet",
                       "-debugdevice", c.debugDevice, dir_ / "a.qma"},
                      server_->name(), dir_.path());
    e2e::RunResult r = player.Finish(std::chrono::seconds(20));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

}  // namespace
