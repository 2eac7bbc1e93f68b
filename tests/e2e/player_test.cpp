// End-to-end runs of the built player on applets assembled by qmasm: exit
// status and what reaches standard output, with a private X server, the
// debug device on standard output and standard input from /dev/null.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/engine.h"
#include "runtime/runtime.h"
#include "tests/e2e/xvfb_suite.h"
#include "tests/platform/xvfb.h"
#include "tools/qmasm/qmasm.h"

namespace {

using e2e::Bytes;
using e2e::PLAYER;
using Result = e2e::RunResult;

// Prints the constant "who" with DebugPrint, then ends with End(3).
const char* const PRINT_WHO =
    ".line 1\n"
    "GETGLOBAL 0, \"debugprint\"\n"
    "GETGLOBAL 1, \"getconstant\"\n"
    "LOADCONST 2, \"who\"\n"
    "CALL 1, 2, 2\n"
    "CALL 0, 2, 1\n"
    "GETGLOBAL 0, \"end\"\n"
    "LOADNUM 1, 3, 0\n"
    "CALL 0, 2, 1\n"
    "RETURN 0, 1, 0\n";

Bytes assemble(const std::string& text, bool compressed = false) {
  Bytes applet = e2e::Assemble(text);
  if (!compressed) return applet;
  Bytes packed;
  std::string error;
  EXPECT_TRUE(qmasm::CompressApplet(applet, &packed, &error)) << error;
  return packed;
}

std::string errorText(ErrorCode code, const char* argument = "") {
  SetErrorArgString(argument);
  char text[1024];
  GetErrorText(code, text, sizeof text);
  return text;
}

class Player : public e2e::XvfbSuite<> {
 protected:
  void SetUp() override {
    e2e::XvfbSuite<>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(dir_.path().empty());
    display_ = server_->name();
  }

  std::string Write(const std::string& name, const Bytes& bytes, mode_t mode = 0644) {
    e2e::WriteFile(dir_ / name, bytes, mode);
    return dir_ / name;
  }
  std::string WriteText(const std::string& name, const std::string& text) {
    return Write(name, Bytes(text.begin(), text.end()));
  }

  // interact runs while the program runs.
  Result Run(const std::string& program, const std::vector<std::string>& args,
             const std::function<void()>& interact = nullptr) {
    // GTK and fontconfig keep caches to the end of the process.
    e2e::Child child(program, args, display_, dir_.path(), interact ? "detect_leaks=0" : nullptr);
    if (interact) interact();
    return child.Finish();
  }
  Result RunQuiet(const std::string& applet, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"-quiet", "-debugdevice", "stdout"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(applet);
    return Run(PLAYER, args);
  }

  e2e::TempDir dir_;
  std::string display_;  // the server the runs connect to
};

TEST_F(Player, Outcomes) {
  struct Case {
    const char* name;
    std::string text;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"End(5)", ".line 1\nGETGLOBAL 0, \"end\"\nLOADNUM 1, 5, 0\nCALL 0, 2, 1\nRETURN 0, 1, 0\n",
       5, ""},
      {"runs off its end", ".line 1\nRETURN 0, 1, 0\n", 0, ""},
      {"script error reported with the source line map",
       ".source \"@hello.qms\"\n"
       ".applet section 27 be32:1 be32:1 be32:20 be32:100 \"hello.qsrc\" 0 \"hello.qms\" 0\n"
       ".line 3\nGETGLOBAL 0, \"nosuchcommand\"\nCALL 0, 1, 1\nRETURN 0, 1, 0\n",
       1, "hello.qsrc:103: Function nosuchcommand() not found! (In function: <<unnamed>>)\n"},
      {"command's argument check reported at the calling line",
       ".source \"@hello.qms\"\n"
       ".applet section 27 be32:1 be32:1 be32:20 be32:100 \"hello.qsrc\" 0 \"hello.qms\" 0\n"
       ".line 2\nLOADNUM 0, 1, 0\n.line 4\nGETGLOBAL 0, \"end\"\nLOADCONST 1, \"abc\"\nCALL 0, 2, "
       "1\n"
       ".line 5\nRETURN 0, 1, 0\n",
       1, "hello.qsrc:104: Number expected in argument 1! (In function: End)\n"},
      {"header constant visible", std::string(".applet constant who \"header\"\n") + PRINT_WHO, 3,
       "header\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = RunQuiet(Write("a.qma", assemble(c.text)));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(Player, Refusals) {
  const std::string good = ".line 1\nRETURN 0, 1, 0\n";
  Bytes tag36 = assemble(".applet section 36\n" + good);
  const std::string path = dir_ / "a.qma";
  struct Case {
    const char* name;
    Bytes file;
    std::string out;
  };
  const Case cases[] = {
      {"3-byte file", Bytes{'Q', 'M', 'A'}, "Error: " + errorText(ERR_APPLET, path.c_str()) + "\n"},
      {"4-byte file passes the magic test", Bytes{'Q', 'M', 'A', 0},
       "Error: " + errorText(ERR_APPLET, path.c_str()) + "\n"},
      {"other magic", Bytes{'Q', 'M', 'X', 0, 10, 8, 0},
       "Error: " + errorText(ERR_NOAPPLET, path.c_str()) + "\n"},
      {"version 8.1", assemble(".applet version 8 1\n" + good),
       "Error: " + errorText(ERR_APPLETVERSION, "8.1") + "\n"},
      {"version 9.0", assemble(".applet version 9 0\n" + good),
       "Error: " + errorText(ERR_APPLETVERSION, "9.0") + "\n"},
      {"tag 36", tag36, "Error: " + errorText(ERR_UNKNOWNSEC) + "\n"},
  };
  EXPECT_NE(errorText(ERR_NOAPPLET, path.c_str()).find("is no Quillmere applet!"),
            std::string::npos);
  EXPECT_NE(errorText(ERR_APPLETVERSION, "9.0").find("9.0"), std::string::npos);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = RunQuiet(Write("a.qma", c.file));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
  }
  Result missing = RunQuiet(dir_ / "none.qma");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "Error: " + errorText(ERR_FILEEXIST, (dir_ / "none.qma").c_str()) + "\n");
}

// Applets cut short at several points, in a payload that holds fewer bytes
// than its length says or among the section tags, lengths and fixed
// fields: each is named as a broken or short applet, never as a file that
// may be read-protected.
TEST_F(Player, CutApplets) {
  const std::string script = ".line 1\nRETURN 0, 1, 0\n";
  struct Case {
    const char* name;
    std::string text;
    const char* marker;  // the cut is offset bytes after the marker's first byte,
    long offset;         // or, with no marker, offset bytes from the end of the file
  };
  const Case cases[] = {
      {"script section 30 bytes short", script, nullptr, -30},
      {"inside the script section's length", ".applet section 0 be32:4 \"MARK\"\n" + script, "MARK",
       4 + 3},
      {"after a tag byte of the section table", script, "QMA", 5},
      {"inside a title string", ".applet title \"Quillmere\"\n" + script, "Quillmere", 5},
      {"skipped section short", ".applet section 0 be32:16 \"0123456789abcdef\"\n" + script, "0123",
       8},
      {"embedded file's inline data short", ".applet file \"keep.txt\" \"ABCDEFGH\"\n" + script,
       "ABCD", 4},
      {"inside an embedded file's size", ".applet file \"keep.txt\" \"ABCDEFGH\"\n" + script,
       "keep.txt", 9 + 2},
  };
  const std::string path = dir_ / "a.qma";
  EXPECT_NE(errorText(ERR_APPLET, path.c_str()).find(path + " is a broken or short applet!"),
            std::string::npos);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes applet = assemble(c.text);
    size_t at = applet.size() + static_cast<size_t>(c.offset);
    if (c.marker) {
      std::string bytes(applet.begin(), applet.end());
      size_t found = bytes.find(c.marker);
      ASSERT_NE(found, std::string::npos);
      at = found + static_cast<size_t>(c.offset);
    }
    ASSERT_LT(at, applet.size());
    applet.resize(at);
    Result r = RunQuiet(Write("a.qma", applet));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error: " + errorText(ERR_APPLET, path.c_str()) + "\n");
  }
}

// Errors in the options themselves reach the debug device and fail the
// start-up (exit status 1); -help changes nothing.
TEST_F(Player, OptionErrors) {
  std::string applet = Write("a.qma", assemble(".line 1\nRETURN 0, 1, 0\n"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"argument missing",
       {"-debugdevice", "stdout", applet, "-winwidth"},
       1,
       "Error: " + errorText(ERR_ARGS) + "\n"},
      {"two display modes",
       {"-debugdevice", "stdout", "-fullscreen", "-window", applet},
       1,
       "Error: " + errorText(ERR_CONSOLEARG) + "\n"},
      {"help changes nothing", {"-quiet", "-help", "-debugdevice", "stdout", applet}, 0, ""},
      // A start-up error has one form, whether the option itself or the
      // display opened with it fails (the server has one monitor).
      {"monitor 0",
       {"-quiet", "-debugdevice", "stdout", "-monitor", "0", applet},
       1,
       "Error: " + errorText(ERR_MONITORRANGE) +
           " (-monitor takes a whole number of at least 1, not \"0\")\n"},
      {"monitor 2 of 1",
       {"-quiet", "-debugdevice", "stdout", "-monitor", "2", applet},
       1,
       "Error: " + errorText(ERR_MONITORRANGE) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Run(PLAYER, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
}

// Every option that takes a number refuses a value it cannot take, from
// the command line and from the settings file alike, with one message that
// names the option and what it takes; the run ends with status 1 before
// anything opens. Values that fit pass.
TEST_F(Player, OptionValuesOutOfRange) {
  std::string applet = Write("a.qma", assemble(".line 1\nRETURN 0, 1, 0\n"));
  const std::string invalid = "Error: " + errorText(ERR_CONSOLEARG) + " (";
  const std::string pixels = " takes 1 to 32767 pixels or 1% to 100%, not \"";
  struct Case {
    std::vector<std::string> args;
    std::string out;  // after "Error: <text> (", up to ")"
  };
  const Case cases[] = {
      {{"-winwidth", "2147483647"}, "-winwidth" + pixels + "2147483647\""},
      {{"-winwidth", "4294967296"}, "-winwidth" + pixels + "4294967296\""},
      {{"-winwidth", "1e9"}, "-winwidth" + pixels + "1e9\""},
      {{"-winwidth", "40000"}, "-winwidth" + pixels + "40000\""},
      {{"-winheight", "0"}, "-winheight" + pixels + "0\""},
      {{"-winheight", "101%"}, "-winheight" + pixels + "101%\""},
      {{"-winwidth", "12px"}, "-winwidth" + pixels + "12px\""},
      {{"-autoscale", "-scalewidth", "2147483647"}, "-scalewidth" + pixels + "2147483647\""},
      {{"-layerscale", "-scaleheight", "0%"}, "-scaleheight" + pixels + "0%\""},
      {{"-autoscale", "-scalefactor", "0.0001"}, "-scalefactor takes 0.1 to 100, not \"0.0001\""},
      {{"-scrwidth", "32768"}, "-scrwidth takes 1 to 32767, not \"32768\""},
      {{"-scrdepth", "33"}, "-scrdepth takes 1 to 32, not \"33\""},
      {{"-numchannels", "0"}, "-numchannels takes 1 to 64, not \"0\""},
      {{"-backfill", "color", "-startcolor", "$1000000"},
       "-startcolor takes a colour from $000000 to $FFFFFF, not \"$1000000\""},
      {{"-backfill", "picture", "-brush", "0"},
       "-brush takes a whole number of at least 1, not \"0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 2] + " " + c.args.back());
    Result r = RunQuiet(applet, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, invalid + c.out + ")\n");
  }
  // The settings file's value is read the same way; the monitor's own
  // error names the option too.
  WriteText("a.ini", "WINWIDTH = 70000\n");
  Result r = RunQuiet(applet);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, invalid + "-winwidth" + pixels + "70000\")\n");
  WriteText("a.ini", "MONITOR = 0\n");
  r = RunQuiet(applet);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error: " + errorText(ERR_MONITORRANGE) +
                       " (-monitor takes a whole number of at least 1, not \"0\")\n");
  std::remove((dir_ / "a.ini").c_str());
  for (const std::vector<std::string>& fits :
       {std::vector<std::string>{"-winwidth", "400", "-winheight", "100%"},
        {"-autoscale", "-scalefactor", "0.1"},
        {"-backfill", "color", "-startcolor", "$FFFFFF"}}) {
    SCOPED_TRACE(fits[0] + " " + fits[1]);
    EXPECT_EQ(RunQuiet(applet, fits).status, 0);
  }
}

// -winwidth and -winheight each set their side of the first display's
// window alone; the other side keeps the applet's size.
TEST_F(Player, WindowSizeOptionsActAlone) {
  std::string applet = Write("a.qma", assemble(".applet section 3 be16:320 be16:200\n"
                                               ".line 1\n"
                                               "GETGLOBAL 0, \"getattribute\"\n"
                                               "LOADCONST 1, #21  ; #DISPLAY\n"
                                               "LOADNUM 2, 1\n"
                                               "LOADCONST 3, #0  ; #ATTRWIDTH\n"
                                               "CALL 0, 4, 2\n"
                                               "GETGLOBAL 1, \"getattribute\"\n"
                                               "LOADCONST 2, #21  ; #DISPLAY\n"
                                               "LOADNUM 3, 1\n"
                                               "LOADCONST 4, #1  ; #ATTRHEIGHT\n"
                                               "CALL 1, 4, 2\n"
                                               "GETGLOBAL 2, \"debugprint\"\n"
                                               "MOVE 3, 0\n"
                                               "MOVE 4, 1\n"
                                               "CALL 2, 3, 1\n"
                                               "RETURN 0, 1\n"));
  struct Case {
    std::vector<std::string> options;
    std::string size;
  } cases[] = {
      {{}, "320 200"},
      {{"-winwidth", "400"}, "400 200"},
      {{"-winheight", "300"}, "320 300"},
      {{"-winwidth", "400", "-winheight", "300"}, "400 300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Result r = RunQuiet(applet, c.options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.size + "\n");
  }
}

// Without an applet name (and without a debug device, which asks on the
// console) the program asks for one in a file requester; Escape ends the
// run quietly.
TEST_F(Player, AsksForTheApplet) {
  if (std::system("command -v xdotool > /dev/null") != 0) GTEST_SKIP() << "xdotool is missing";
  auto escape = [this] {
    // The dialog takes keys once GTK has shown it, a moment after it maps.
    const std::string name = " --name '^Select Quillmere applet to run$'";
    std::string command = "export DISPLAY=" + display_ + "; timeout 60 xdotool search --sync" +
                          name + " > /dev/null && sleep 1 && xdotool search" + name +
                          " windowfocus --sync key Escape > /dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
  };
  Result r = Run(PLAYER, {"-quiet"}, escape);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

// With a debug device (or without an X display) the applet requester is a
// question on the console, for a terminal on standard input: its title as
// the prompt, then the answer read from the terminal. A path is the applet
// to run (which then finds no display to open); an empty answer or the
// end of input ends the run quietly, and a folder is asked for again.
TEST_F(Player, AsksForTheAppletOnTheConsole) {
  const std::string applet = Write("a.qma", assemble(".line 1\nRETURN 0, 1, 0\n"));
  const std::string prompt = "Select Quillmere applet to run: ";
  struct Case {
    const char* name;
    std::string input;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"a path", applet + "\n", 1, prompt + "Error: " + errorText(ERR_XDISPLAY) + "\n"},
      {"an empty line", "\n", 0, prompt},
      {"end of input", "\x04", 0, prompt},
      {"a folder, then nothing", dir_.path() + "\n\x04", 0,
       prompt + dir_.path() + " is a directory, try again.\n" + prompt},
  };
  for (const Case& c : cases) {
    for (const std::string& display : {std::string(), display_}) {
      SCOPED_TRACE(std::string(c.name) + (display.empty() ? ", no display" : ", a display"));
      // A terminal whose lines (and Ctrl+D, the end of input) are typed
      // before the question comes; it stays open until the run ends.
      int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(terminal, 0);
      ASSERT_EQ(grantpt(terminal), 0);
      ASSERT_EQ(unlockpt(terminal), 0);
      int input = open(ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(input, 0);
      ASSERT_EQ(write(terminal, c.input.data(), c.input.size()),
                static_cast<ssize_t>(c.input.size()));
      e2e::Child child(PLAYER, {"-quiet", "-debugdevice", "stdout"}, display, dir_.path(), nullptr,
                       input);
      close(input);
      Result r = child.Finish();
      close(terminal);
      // On a display the applet runs and ends well.
      EXPECT_EQ(r.status, display.empty() ? c.status : 0);
      EXPECT_EQ(r.out, display.empty() || c.status == 0 ? c.out : prompt);
    }
  }
}

// With nobody to answer the question for the applet (no terminal on
// standard input, and a debug device, or no display for a dialog) the run
// ends at once with status 1 and says what is missing: the applet, or the
// value of the option that took the name meant as the applet.
TEST_F(Player, NobodyToChooseTheApplet) {
  const std::string applet = Write("a.qma", assemble(".line 1\nRETURN 0, 1, 0\n"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string display;
    std::string out;
  };
  const std::string missing = "Error: " + errorText(ERR_ARGS) + " (no applet to run is named";
  const Case cases[] = {
      {"no applet", {"-debugdevice", "stdout"}, display_, missing + ")\n"},
      {"-winwidth took the applet",
       {"-debugdevice", "stdout", "-winwidth", applet},
       display_,
       "Error: " + errorText(ERR_CONSOLEARG) +
           " (-winwidth takes 1 to 32767 pixels or 1% to 100%, not \"" + applet + "\")\n"},
      {"-tempdir took the applet",
       {"-debugdevice", "stdout", "-tempdir", applet},
       display_,
       missing + "; -tempdir took \"" + applet + "\" as its value)\n"},
      {"no display for a dialog, no debug device",
       {"-quiet"},
       "",
       errorText(ERR_ARGS) + " (no applet to run is named)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Child child(PLAYER, c.args, c.display, dir_.path());
    Result r = child.Finish();
    EXPECT_EQ(r.status, 1);
    // Without a debug device the report is the requester's, on the console.
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

// The same applet as a plain file, compressed, and appended to a copy of
// the program, whose own settings file is read and whose run is quiet.
TEST_F(Player, Containers) {
  Bytes plain = assemble(PRINT_WHO);
  Bytes program = e2e::ReadFile(PLAYER);
  Bytes appended;
  std::string error;
  // A packed file whose name begins with "_" is unpacked and only listed.
  ASSERT_TRUE(
      qmasm::AppendApplet(program, {{"_data", Bytes{1, 2, 3}}}, false, plain, &appended, &error))
      << error;

  WriteText("plain.ini", "SETCONSTANTS = \"who=[plain]\"\n");
  Result r = RunQuiet(Write("plain.qma", plain));
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "plain\n");

  WriteText("packed.ini", "SETCONSTANTS = \"who=[packed]\"\n");
  r = RunQuiet(Write("packed.qma", assemble(PRINT_WHO, true)));
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "packed\n");

  const std::string temp = dir_ / "temp";
  ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
  WriteText("game.ini", "DEBUGDEVICE = stdout\nSETCONSTANTS = \"who=[appended]\"\nTEMPDIR = \"" +
                            temp + "\"\n");
  r = Run(Write("game", appended, 0755), {});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "appended\n");
  // The run's temporary directory with the unpacked file is gone.
  EXPECT_EQ(rmdir(temp.c_str()), 0) << "files left in " << temp;
}

TEST_F(Player, SettingsFile) {
  std::string applet = Write("a.qma", assemble(PRINT_WHO));
  struct Case {
    const char* name;
    std::string ini;
    std::string out;
  };
  const Case cases[] = {
      {"UTF-8 with BOM, comments and sections",
       "\xEF\xBB\xBF# comment\n[Player]\r\nSETCONSTANTS = \"who=[caf\xC3\xA9]\"\r\n",
       "caf\xC3\xA9\n"},
      {"Latin-1", "SETCONSTANTS=\"who=[caf\xE9]\"\n", "caf\xC3\xA9\n"},
      {"settings key overrides the command line", "SETCONSTANTS = \"who=[ini]\"\n", "ini\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText("a.ini", c.ini);
    Result r = RunQuiet(applet, {"-setconstants", "who=[cmd]"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, c.out);
  }
  std::remove((dir_ / "a.ini").c_str());
  Result r = RunQuiet(applet, {"-setconstants", "who=[cmd]"});
  EXPECT_EQ(r.out, "cmd\n");
}

TEST_F(Player, BannerAndProgressComeFirst) {
  std::string applet = Write("a.qma", assemble(".line 1\nRETURN 0, 1, 0\n"));
  Result r = Run(PLAYER, {"-debugdevice", "stdout", applet});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("QuillmerePlayer 8.0 [Linux] [64-bit]", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Loading applet a.qma...done\n"), std::string::npos) << r.out;
}

// A server that resets when its last client leaves drops connections that
// arrive during the reset; the player never leaves it without a client
// between its first look at the server and its working connection, so every
// start succeeds. Fifty starts, in five tests of ten, so that each stays
// short on a small machine.
class PlayerOnAResettingServer : public Player, public ::testing::WithParamInterface<int> {};

TEST_P(PlayerOnAResettingServer, StartsEveryTime) {
  TestXServer resetting(24, true);
  ASSERT_TRUE(resetting.running());
  display_ = resetting.name();
  std::string applet = Write("a.qma", assemble(PRINT_WHO));
  constexpr int RUNS = 10;
  int failures = 0;
  std::string firstFailure;
  for (int i = 0; i < RUNS; i++) {
    Result r = RunQuiet(applet, {"-setconstants", "who=[ok]"});
    if (r.status == 3 && r.out == "ok\n") continue;
    if (failures++ == 0)
      firstFailure =
          "run " + std::to_string(i) + ": status " + std::to_string(r.status) + ", " + r.out;
  }
  EXPECT_EQ(failures, 0) << firstFailure;
}

INSTANTIATE_TEST_SUITE_P(TenStarts, PlayerOnAResettingServer, ::testing::Range(0, 5));

}  // namespace
