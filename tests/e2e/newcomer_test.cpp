// What a newcomer meets in the first runs of the player, tried as the
// reference and the README tell it: shapes are outlines until a fill style
// is set, Cls on a plain display shows the background picture again
// whatever the colour, ConsolePrompt gives "" at the end of input just as
// for an empty line while a file read of standard input tells the two
// apart, -help prints nothing, an applet that only uses the console still
// needs an X display, a layer-scaled display refuses double buffering,
// and every option of the README's table is one the player knows.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <unistd.h>

#include "tests/e2e/player_run.h"
#include "tests/e2e/window_check.h"
#include "tests/platform/xvfb.h"

namespace {

// DebugPrint("[" .. R(s) .. "]") with registers 10 to 13.
std::string printBracketed(int s) {
  return "LOADCONST 10, \"[\"\nMOVE 11, " + std::to_string(s) +
         "\nLOADCONST 12, \"]\"\nCONCAT 10, 10, 12\n"
         "GETGLOBAL 13, \"debugprint\"\nMOVE 14, 10\nCALL 13, 2, 1\n";
}

// Four calls of ConsolePrompt(""), each answer printed in brackets.
std::string consolePrompts() {
  std::string text = ".line 1\n";
  for (int i = 0; i < 4; i++)
    text += "GETGLOBAL 0, \"consoleprompt\"\nLOADCONST 1, \"\"\nCALL 0, 2, 2\n" + printBracketed(0);
  return text + "RETURN 0, 1, 0\n";
}

// Standard input read as a file: each line printed in brackets until
// ReadLine gives "" and Eof says the input has ended.
const std::string READ_STDIN_AS_FILE =
    ".line 1\n"
    "GETGLOBAL 0, \"openfile\"\nLOADNUM 1, 1\nLOADCONST 2, \"/dev/stdin\"\nCALL 0, 3, 1\n"
    "loop:\n"
    "GETGLOBAL 0, \"readline\"\nLOADNUM 1, 1\nCALL 0, 2, 2\nMOVE 5, 0\n"
    "EQ 0, 5, \"\"\nJUMP show\n"
    "GETGLOBAL 0, \"eof\"\nLOADNUM 1, 1\nCALL 0, 2, 2\n"
    "EQ 1, 0, #1\nJUMP done\n"
    "show:\n" +
    printBracketed(5) +
    "JUMP loop\n"
    "done:\n"
    "RETURN 0, 1, 0\n";

const std::string PRINT_RAN =
    ".line 1\nGETGLOBAL 0, \"debugprint\"\nLOADCONST 1, \"ran\"\nCALL 0, 2, 1\nRETURN 0, 1, 0\n";

// BeginDoubleBuffer() under CALLCATCH, its code printed.
const std::string TRY_DOUBLE_BUFFER =
    ".line 1\nGETGLOBAL 0, \"begindoublebuffer\"\nCALLCATCH 0, 1, 2\n"
    "GETGLOBAL 1, \"debugprint\"\nMOVE 2, 0\nCALL 1, 2, 1\nRETURN 0, 1, 0\n";

struct RunCase {
  const char* name;
  std::string applet;
  std::vector<std::string> options;  // before the applet
  std::string input;                 // standard input
  std::string display;               // "" for the test's X server
  int status;
  std::string out;  // what standard output holds, or must not hold when absent is set
  bool absent = false;
};

TEST(Newcomer, RunsTellWhatTheReadmeAndTheReferenceSay) {
  TestXServer server(24);
  if (!server.running()) GTEST_SKIP() << "Xvfb is not available";
  ASSERT_EQ(access(e2e::PLAYER.c_str(), X_OK), 0) << "build the quillmere program first";
  const std::vector<RunCase> cases = {
      {"ConsolePrompt gives \"\" at the end of input, as for an empty line",
       consolePrompts(),
       {},
       "a\n\n",
       "",
       0,
       "[a]\n[]\n[]\n[]\n"},
      {"a file read of standard input tells an empty line from the end",
       READ_STDIN_AS_FILE,
       {},
       "a\n\nb\n",
       "",
       0,
       "[a]\n[]\n[b]\n"},
      {"-help prints nothing", PRINT_RAN, {"-help"}, "", "", 0, "ran\n"},
      {"a console applet needs an X display", PRINT_RAN, {}, "", ":4999", 1, "ran", true},
      {"a layer-scaled display refuses double buffering",
       TRY_DOUBLE_BUFFER,
       {"-layerscale"},
       "",
       "",
       0,
       "1162\n"},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    e2e::WriteFile(dir / "a.qma", e2e::Assemble(c.applet));
    e2e::WriteFile(dir / "in.txt", e2e::Bytes(c.input.begin(), c.input.end()));
    int input = open((dir / "in.txt").c_str(), O_RDONLY);
    ASSERT_GE(input, 0);
    std::vector<std::string> args = {"-quiet", "-debugdevice", "stdout"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(dir / "a.qma");
    e2e::Child player(e2e::PLAYER, args, c.display.empty() ? server.name() : c.display, dir.path(),
                      nullptr, input);
    e2e::RunResult r = player.Finish();
    close(input);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.absent) {
      EXPECT_EQ(r.out.find(c.out), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out) << r.err;
    }
  }
}

// Box(x, 10, 40, 30, colour), the colour a constant operand.
std::string box(int x, const char* colour) {
  return "GETGLOBAL 0, \"box\"\nLOADNUM 1, " + std::to_string(x) +
         "\nLOADNUM 2, 10\nLOADNUM 3, 40\nLOADNUM 4, 30\nLOADCONST 5, " + colour +
         "\nCALL 0, 6, 1\n";
}

const char* const FILL_COLOUR =
    "GETGLOBAL 0, \"setfillstyle\"\nLOADNUM 1, 1 ; #FILLCOLOR\nCALL 0, 2, 1\n";

TEST(Newcomer, ShapesAreOutlinesUntilAFillStyleAndClsShowsTheBackgroundPicture) {
  TestXServer server(24);
  if (!server.running()) GTEST_SKIP() << "Xvfb is not available";
  ASSERT_EQ(access(e2e::PLAYER.c_str(), X_OK), 0) << "build the quillmere program first";
  Display* x = XOpenDisplay(server.name().c_str());
  ASSERT_NE(x, nullptr);
  struct Pixel {
    int x, y;
    uint32_t colour;  // 0x1000000: the background at 300, 150
  };
  constexpr uint32_t BACKGROUND = 0x1000000;
  struct Case {
    const char* name;
    std::string drawing;
    std::vector<Pixel> want;
  };
  const std::vector<Case> cases = {
      {"a box of the first fill style is an outline; after #FILLCOLOR boxes are filled",
       box(10, "#0xFF0000") + FILL_COLOUR + box(100, "#0x00FF00"),
       {{10, 20, 0xFF0000}, {30, 25, BACKGROUND}, {120, 25, 0x00FF00}}},
      {"Cls with a colour on a plain display shows the background picture again (the red box "
       "is drawn after it)",
       std::string(FILL_COLOUR) + box(100, "#0x00FF00") +
           "GETGLOBAL 0, \"cls\"\nLOADCONST 1, #0x0000FF\nCALL 0, 2, 1\n" + box(200, "#0xFF0000"),
       {{120, 25, BACKGROUND}, {10, 10, BACKGROUND}, {220, 25, 0xFF0000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    e2e::WriteFile(dir / "a.qma", e2e::Assemble(".applet section 3 be16:320 be16:200\n.line 1\n" +
                                                c.drawing + e2e::WAIT_LOOP));
    e2e::Child player(e2e::PLAYER, {"-quiet", "-debugdevice", "stdout", dir / "a.qma"},
                      server.name(), dir.path());
    Window window = e2e::ShownWindow(x, &player);
    ASSERT_NE(window, 0u) << "no window was shown";
    auto matches = [&] {
      std::vector<uint32_t> back = e2e::WindowRect(x, window, 300, 150, 1, 1);
      if (back.empty() || back[0] == 0x0000FF) return false;
      for (const Pixel& p : c.want) {
        std::vector<uint32_t> got = e2e::WindowRect(x, window, p.x, p.y, 1, 1);
        if (got.empty() || got[0] != (p.colour == BACKGROUND ? back[0] : p.colour)) return false;
      }
      return true;
    };
    EXPECT_TRUE(e2e::WaitFor(matches, std::chrono::seconds(20)));
    kill(player.Pid(), SIGTERM);
    player.Finish();
  }
  XCloseDisplay(x);
}

// The player's options as the README's table prints them: given all at
// once, none is left over for the applet (GetCommandLine counts what the
// player does not know), and the run goes on to the applet. Left out are
// the other display modes and the scaling engine that excludes
// -autoscale, the requesters a mode may ask with, the plug-ins a list
// would require, and a second backfill image beside -brush.
TEST(Newcomer, EveryOptionTheReadmeListsIsThePlayers) {
  TestXServer server(24);
  if (!server.running()) GTEST_SKIP() << "Xvfb is not available";
  ASSERT_EQ(access(e2e::PLAYER.c_str(), X_OK), 0) << "build the quillmere program first";
  const std::set<std::string> leftOut = {
      "-fullscreen",  "-fullscreenscale", "-fakefullscreen", "-moderequester", "-askdisplaymode",
      "-systemscale", "-layerscale",      "-requireplugins", "-brushfile",     "-debugoutput"};
  // A value for each kind of argument the table names.
  const std::map<std::string, std::string> values = {
      {"<width>", "320"},  {"<height>", "200"},    {"<depth>", "24"},   {"<num>", "1"},
      {"<mode>", "color"}, {"<color>", "$000000"}, {"<brush id>", "1"}, {"<pos>", "0"},
      {"<factor>", "1"},   {"<count>", "4"},       {"<name>", ""},      {"<list>", "none"},
      {"<path>", "/tmp"},  {"<image file>", ""},
  };
  e2e::TempDir dir;
  std::vector<std::string> args;
  int listed = 0;
  std::istringstream readme(e2e::ReadText(std::string(QM_SOURCE_DIR) + "/README.md"));
  static const std::regex row(R"(^\| `(-[a-z]+)` \| ([^|]*)\|)");
  for (std::string line; std::getline(readme, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    listed++;
    const std::string option = m[1];
    if (leftOut.count(option)) continue;
    std::string argument = m[2];
    argument.erase(argument.find_last_not_of(' ') + 1);
    argument.erase(0, argument.find_first_not_of(' '));
    args.push_back(option);
    if (argument.empty()) continue;
    std::string placeholder = std::regex_replace(argument, std::regex("&lt;"), "<");
    placeholder = std::regex_replace(placeholder, std::regex("&gt;"), ">");
    ASSERT_TRUE(values.count(placeholder)) << option << " " << placeholder;
    std::string value = values.at(placeholder);
    if (option == "-debugdevice") value = "stdout";
    if (option == "-xserver") value = server.name();
    if (option == "-encoding") value = "utf8";
    if (option == "-audiodevice") value = "null";
    if (option == "-setconstants") value = "MYCONST=1";
    args.push_back(value);
  }
  EXPECT_EQ(listed, 65);
  args.push_back(dir / "a.qma");
  // Ends with 7 plus GetCommandLine's count (-nodebug silences DebugPrint).
  e2e::WriteFile(dir / "a.qma",
                 e2e::Assemble(".line 1\nGETGLOBAL 0, \"getcommandline\"\nCALL 0, 1, 3\n"
                               "ADD 3, 1, #7\nGETGLOBAL 2, \"end\"\nCALL 2, 2, 1\n"
                               "RETURN 0, 1, 0\n"));
  e2e::RunResult r = e2e::Run(e2e::PLAYER, args, server.name(), dir.path());
  EXPECT_EQ(r.status, 7) << r.out << r.err;
}

// DebugPrint(GetConstant(name)) for each name.
std::string printConstants(const std::vector<std::string>& names) {
  std::string text = ".line 1\n";
  for (const std::string& name : names)
    text += "GETGLOBAL 0, \"debugprint\"\nGETGLOBAL 1, \"getconstant\"\nLOADCONST 2, \"" + name +
            "\"\nCALL 1, 2, 2\nCALL 0, 2, 1\n";
  return text + "RETURN 0, 1, 0\n";
}

// The start-up options as the README tells them: its -setconstants line as
// printed there; -xserver opens on the named server when DISPLAY names
// none, and names one it cannot reach; -winwidth, -winheight, -scalewidth
// and -scaleheight in percent are shares of the desktop (the 640x480
// screen), not of the applet's 160x100 display.
TEST(Newcomer, StartUpOptionsDoWhatTheReadmeSays) {
  TestXServer server(24);
  if (!server.running()) GTEST_SKIP() << "Xvfb is not available";
  ASSERT_EQ(access(e2e::PLAYER.c_str(), X_OK), 0) << "build the quillmere program first";
  std::istringstream readme(e2e::ReadText(std::string(QM_SOURCE_DIR) + "/README.md"));
  std::string constants;
  static const std::regex example(R"(^    \S*quillmere -setconstants '([^']*)')");
  for (std::string line; std::getline(readme, line);) {
    std::smatch m;
    if (std::regex_search(line, m, example)) constants = m[1];
  }
  ASSERT_FALSE(constants.empty()) << "the README shows no -setconstants line";
  // DebugPrint(GetAttribute(#DISPLAY (21), 1, attribute)) for two
  // attributes given by their numbers.
  const auto size = [](int width, int height) {
    std::string text = ".applet section 3 be16:160 be16:100\n.line 1\n";
    for (int attribute : {width, height})
      text +=
          "GETGLOBAL 0, \"debugprint\"\nGETGLOBAL 1, \"getattribute\"\n"
          "LOADNUM 2, 21\nLOADNUM 3, 1\nLOADNUM 4, " +
          std::to_string(attribute) + "\nCALL 1, 4, 2\nCALL 0, 2, 1\n";
    return text + "RETURN 0, 1, 0\n";
  };
  const std::string unreachable = ":4998";
  struct Case {
    const char* name;
    std::string applet;
    std::vector<std::string> options;
    std::string display;  // DISPLAY for the run
    int status;
    std::string out;  // what standard output holds, or ends with after the error
    std::string err;  // what standard error holds
  };
  const Case cases[] = {
      {"the README's -setconstants line",
       printConstants({"LEVEL", "HERO", "BONUS"}),
       {"-setconstants", constants},
       server.name(),
       0,
       "3\nAnn\n255\n",
       ""},
      {"-xserver where DISPLAY names no server",
       PRINT_RAN,
       {"-xserver", server.name()},
       ":4999",
       0,
       "ran\n",
       ""},
      {"-xserver naming a server that is not there",
       PRINT_RAN,
       {"-xserver", unreachable},
       server.name(),
       1,
       "No connection to the X display!\n",
       "Cannot connect to X server \"" + unreachable + "\".\n"},
      {"-winwidth 50% and -winheight 25%",
       size(0, 1),  // #ATTRWIDTH, #ATTRHEIGHT
       {"-winwidth", "50%", "-winheight", "25%"},
       server.name(),
       0,
       "320\n120\n",
       ""},
      {"-scalewidth 50% and -scaleheight 25%",
       size(38, 39),  // #ATTRSCALEWIDTH, #ATTRSCALEHEIGHT
       {"-autoscale", "-scalewidth", "50%", "-scaleheight", "25%"},
       server.name(),
       0,
       "320\n120\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    e2e::WriteFile(dir / "a.qma", e2e::Assemble(c.applet));
    std::vector<std::string> args = {"-quiet", "-debugdevice", "stdout"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(dir / "a.qma");
    e2e::RunResult r = e2e::Run(e2e::PLAYER, args, c.display, dir.path());
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.out, c.out) << r.err;
    } else {
      EXPECT_TRUE(r.out.size() >= c.out.size() &&
                  r.out.compare(r.out.size() - c.out.size(), c.out.size(), c.out) == 0)
          << r.out;
    }
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
