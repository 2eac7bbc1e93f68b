// The error contract between a command and the script that calls it, in
// the built player: a bad call of every library, run under CALLCATCH (the
// script receives the code), with ExitOnError(False) (the script goes on
// and GetLastError gives the code) and with a RaiseOnError handler (the
// handler runs with the code). A typed argument error is raised in all
// three: it ends the run without reaching the handler. An error inside a
// callback is reported at its own line and command.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <X11/Xlib.h>

#include "display/display.h"
#include "engine/engine.h"
#include "libs/libs_private.h"
#include "runtime/runtime.h"
#include "tests/e2e/player_run.h"
#include "tests/e2e/window_check.h"
#include "tests/e2e/xvfb_suite.h"
#include "tests/platform/xvfb.h"

namespace {

// The sanitizers need far more address space than a cap leaves.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool ADDRESS_SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool ADDRESS_SANITIZED = true;
#else
constexpr bool ADDRESS_SANITIZED = false;
#endif
#else
constexpr bool ADDRESS_SANITIZED = false;
#endif

// One command call. An argument is a number ("4242"), a string ("'x'") or
// a table of numbers and strings ("{mask=1,alphachannel=1}", "{z='x'}").
struct Call {
  const char* command;
  std::vector<std::string> args;
};

struct Case {
  const char* library;
  Call call;
  ErrorCode code;
  std::vector<Call> before = {};  // run first; each must succeed
  std::vector<Call> after = {};   // puts back what `before` changed
};

std::string num(int32_t n) { return std::to_string(n); }

// Brush 1 (16 x 16 with a mask), brush 3 (with an alpha channel), anim 1
// made of brush 1 and background picture 2 exist from the start.
const std::vector<Call> PROLOGUE = {
    {"CreateBrush", {"1", "16", "16", "0", "{mask=1}"}},
    {"CreateBrush", {"3", "16", "16", "0", "{alphachannel=1}"}},
    {"CreateAnim", {"1", "1", "16", "16", "1", "1"}},
    {"CreateBGPic", {"2", "16", "16"}},
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"string", {"UnleftStr", {"'abc'", "-1"}}, ERR_WRONGUSAGE},
      {"math", {"Mod", {"1", "0"}}, ERR_ZERODIVISION},
      {"graphics", {"FreeClipRegion", {"4242"}}, ERR_FINDCLIPREGION},
      {"graphics", {"SetPointer", {"4242"}}, ERR_FINDPOINTER},
      {"graphics", {"CancelAsyncDraw", {"4242"}}, ERR_FINDASYNCDRAW},
      {"graphics", {"MixRGB", {"0", "0", "300"}}, ERR_WRONGUSAGE},
      {"graphics", {"SaveSnapshot", {"'x.png'", "7"}}, ERR_WRONGUSAGE},
      {"graphics", {"GetAttribute", {num(OBJTYPE_LAYER), "1", num(ATTRWIDTH)}}, ERR_NOLAYERS},
      {"draw",
       {"Box", {"0", "0", "8", "8"}},
       ERR_FINDBRUSH,
       {{"SetFillStyle", {num(FILLTEXTURE), "4242"}}},
       {{"SetFillStyle", {num(FILLCOLOR)}}}},
      {"moveobject", {"MoveBrush", {"4242", "0", "0", "8", "8"}}, ERR_FINDBRUSH},
      {"moveobject",
       {"GetAttribute", {num(OBJTYPE_MOVELIST), "4242", num(ATTRWIDTH)}},
       ERR_FINDMOVE},
      {"dos", {"CloseFile", {"4242"}}, ERR_FINDFILE},
      {"dos",
       {"ReadLine", {"1"}},
       ERR_WRITEONLY,
       {{"OpenFile", {"1", "'w.txt'", num(MODE_WRITE)}}},
       {{"CloseFile", {"1"}}}},
      {"dos",
       {"WriteLine", {"1", "'x'"}},
       ERR_READONLY,
       {{"OpenFile", {"1", "'w.txt'", num(MODE_READ)}}},
       {{"CloseFile", {"1"}}}},
      {"dos", {"CloseDirectory", {"4242"}}, ERR_FINDDIR},
      {"dos", {"GetAttribute", {num(OBJTYPE_FILE), "4242", num(ATTRMODE)}}, ERR_FINDFILE},
      {"event", {"ClearInterval", {"4242"}}, ERR_FINDINTERVAL},
      {"event", {"ClearTimeout", {"4242"}}, ERR_FINDTIMEOUT},
      {"system", {"StopTimer", {"4242"}}, ERR_FINDTIMER},
      {"system", {"DateToTimestamp", {"'32-Jan-2020 00:00:00'"}}, ERR_INVALIDDATE},
      {"layers",
       {"NextFrame", {"1"}},
       ERR_NOANMLAYER,
       {{"EnableLayers", {}}, {"DisplayBrush", {"1", "0", "0"}}},
       {{"RemoveLayers", {}}, {"DisableLayers", {}}}},
      {"layers",
       {"GetAttribute", {num(OBJTYPE_LAYER), "1", num(ATTRNUMFRAMES)}},
       ERR_NOANMLAYER,
       {{"EnableLayers", {}}, {"DisplayBrush", {"1", "0", "0"}}},
       {{"RemoveLayers", {}}, {"DisableLayers", {}}}},
      // A layer named in an option table that no layer has.
      {"layers",
       {"DisplayBrush", {"1", "0", "0", "{insertpos='nowhere'}"}},
       ERR_FINDLAYER,
       {{"EnableLayers", {}}},
       {{"RemoveLayers", {}}, {"DisableLayers", {}}}},
      {"layers",
       {"SetLayerStyle", {"1", "{z='nowhere'}"}},
       ERR_FINDLAYER,
       {{"EnableLayers", {}}, {"DisplayBrush", {"1", "0", "0"}}},
       {{"RemoveLayers", {}}, {"DisableLayers", {}}}},
      {"text",
       {"GetAttribute", {num(OBJTYPE_TEXTOBJECT), "4242", num(ATTRWIDTH)}},
       ERR_FINDTEXTOBJECT},
      {"text", {"FreeTextObject", {"4242"}}, ERR_FINDTEXTOBJECT},
      {"anim", {"FreeAnim", {"4242"}}, ERR_FINDANIM},
      {"display", {"CloseDisplay", {"4242"}}, ERR_FINDDISPLAY},
      {"display", {"EnableMenuItem", {"1", "'x'"}}, ERR_NOMENU},
      {"sound", {"StopSample", {"4242"}}, ERR_FINDSAMPLE},
      {"sound", {"StopMusic", {"4242"}}, ERR_FINDMUSIC},
      {"brush", {"FreeBrush", {"4242"}}, ERR_FINDBRUSH},
      {"brush", {"BlurBrush", {"1", "-1"}}, ERR_WRONGUSAGE},
      {"brush", {"BlurBrush", {"1"}}, ERR_MODIFYABR, {{"SelectBrush", {"1"}}}, {{"EndSelect", {}}}},
      {"bgpic", {"FreeBGPic", {"4242"}}, ERR_FINDBGPIC},
      {"transitionfx", {"DisplayBrushFX", {"4242", "0", "0"}}, ERR_FINDBRUSH},
      {"sprite", {"FreeSprite", {"4242"}}, ERR_FINDSPRITE},
      {"sprite",
       {"DisplaySprite", {"4242", "0", "0"}},
       ERR_SELECTBRUSH,
       {{"SelectBrush", {"1"}}},
       {{"EndSelect", {}}}},
      {"sprite",
       {"DisplaySprite", {"4242", "0", "0"}},
       ERR_ENDDOUBLEBUFFER,
       {{"BeginDoubleBuffer", {}}},
       {{"EndDoubleBuffer", {}}}},
      {"sprite",
       {"DisplaySprite", {"4242", "0", "0"}},
       ERR_SELECTANIM,
       {{"SelectAnim", {"1", "1"}}},
       {{"EndSelect", {}}}},
      {"sprite",
       {"RemoveSprite", {"4242"}},
       ERR_SELECTBG,
       {{"EnableLayers", {}}, {"SelectBGPic", {"2"}}},
       {{"EndSelect", {}}, {"DisableLayers", {}}}},
      {"sprite",
       {"RemoveSprites", {}},
       ERR_SELECTMASK,
       {{"SelectMask", {"1"}}},
       {{"EndSelect", {}}}},
      {"sprite",
       {"SetSpriteZPos", {"4242", "1"}},
       ERR_SELECTALPHACHANNEL,
       {{"SelectAlphaChannel", {"3"}}},
       {{"EndSelect", {}}}},
      {"sprite",
       {"DisplaySprite", {"4242", "0", "0"}},
       ERR_LAYERSOFF,
       {{"EnableLayers", {}}},
       {{"DisableLayers", {}}}},
      {"memblock", {"FreeMem", {"4242"}}, ERR_FINDMEMBLK},
      {"vectorgraphics", {"FreePath", {"4242"}}, ERR_FINDPATH},
      {"vectorgraphics", {"GetPathExtents", {"4242"}}, ERR_FINDPATH},
      {"vectorgraphics", {"MoveTo", {"4242", "0", "0"}}, ERR_FINDPATH},
      {"vectorgraphics", {"DrawPath", {"4242", "0", "0"}}, ERR_FINDPATH},
      {"icon", {"FreeIcon", {"4242"}}, ERR_FINDICON},
      {"serial", {"FlushSerialPort", {"4242"}}, ERR_FINDSERIAL},
      {"serial", {"CloseSerialPort", {"4242"}}, ERR_FINDSERIAL},
      {"network", {"CloseConnection", {"4242"}}, ERR_FINDCLIENT},
      {"video", {"CloseVideo", {"4242"}}, ERR_FINDVIDEO},
      {"arexx", {"SendRexxCommand", {"'port'", "'command'"}}, ERR_UNSUPPORTEDFEAT},
  };
  return table;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Loads the command and its arguments into registers base, base + 1, ...
// and returns the count of arguments.
int load(std::string& out, const Call& c, int base) {
  out += "GETGLOBAL " + num(base) + ", \"" + lower(c.command) + "\"\n";
  int r = base + 1;
  for (const std::string& a : c.args) {
    if (a[0] == '\'') {
      out += "LOADCONST " + num(r) + ", \"" + a.substr(1, a.size() - 2) + "\"\n";
    } else if (a[0] == '{') {
      out += "NEWTABLE " + num(r) + ", 0, 0\n";
      std::stringstream fields(a.substr(1, a.size() - 2));
      for (std::string f; std::getline(fields, f, ',');) {
        size_t eq = f.find('=');
        const std::string value = f.substr(eq + 1);
        out += "SETTABLE " + num(r) + ", \"" + f.substr(0, eq) + "\", " +
               (value[0] == '\'' ? "\"" + value.substr(1, value.size() - 2) + "\"" : "#" + value) +
               "\n";
      }
    } else {
      out += "LOADCONST " + num(r) + ", #" + a + "\n";
    }
    ++r;
  }
  return static_cast<int>(c.args.size());
}

void plainCall(std::string& out, const Call& c) {
  int n = load(out, c, 0);
  out += "CALL 0, " + num(n + 1) + ", 1\n";
}

// DebugPrint(label, value in register 0 or the text given).
void print(std::string& out, const std::string& label, const char* text = nullptr) {
  out += "GETGLOBAL 1, \"debugprint\"\nLOADCONST 2, \"" + label + "\"\n";
  out += text ? "LOADCONST 3, \"" + std::string(text) + "\"\n" : "MOVE 3, 0\n";
  out += "CALL 1, 3, 1\n";
}

enum class Mode { Catch, Continue, Handler };

// The applet of one mode: every case in table order, each printing
// "case <index> <code>" (or "case <index> after" in the handler mode, whose
// handler prints "handler <code>"), then Wait("abc"), a typed argument
// error, and a line that must not be reached.
std::string applet(Mode mode) {
  std::string out = ".line 1\n";
  for (const Call& c : PROLOGUE) plainCall(out, c);
  if (mode == Mode::Continue) out += "GETGLOBAL 0, \"exitonerror\"\nLOADNUM 1, 0\nCALL 0, 2, 1\n";
  if (mode == Mode::Handler) out += "GETGLOBAL 0, \"raiseonerror\"\nCLOSURE 1, h\nCALL 0, 2, 1\n";
  for (size_t i = 0; i < cases().size(); ++i) {
    const Case& k = cases()[i];
    out += ".line " + num(static_cast<int32_t>(i) + 2) + "\n";
    for (const Call& c : k.before) plainCall(out, c);
    int n = load(out, k.call, 0);
    const std::string label = "case " + num(static_cast<int32_t>(i));
    switch (mode) {
      case Mode::Catch:
        out += "CALLCATCH 0, " + num(n + 1) + ", 2\n";
        print(out, label);
        break;
      case Mode::Continue:
        out += "CALL 0, " + num(n + 1) + ", 1\n";
        out += "GETGLOBAL 0, \"getlasterror\"\nCALL 0, 1, 2\n";
        print(out, label);
        break;
      case Mode::Handler:
        out += "CALL 0, " + num(n + 1) + ", 1\n";
        print(out, label, "after");
        break;
    }
    for (const Call& c : k.after) plainCall(out, c);
  }
  out += ".line 900\n";
  plainCall(out, Call{"Wait", {"'abc'"}});
  print(out, "not", "reached");
  out += "RETURN 0, 1, 0\n";
  if (mode == Mode::Handler)
    out +=
        ".function h\n.params 4\nGETGLOBAL 4, \"debugprint\"\nLOADCONST 5, \"handler\"\n"
        "MOVE 6, 0\nCALL 4, 3, 1\nRETURN 0, 1\n.end\n";
  return out;
}

class ErrorContract : public e2e::XvfbSuite<::testing::TestWithParam<Mode>> {
 protected:
  e2e::TempDir dir_;
};

TEST_P(ErrorContract, EveryLibraryReturnsItsErrorsAndTypedArgumentsRaise) {
  const Mode mode = GetParam();
  e2e::WriteFile(dir_ / "a.qma", e2e::Assemble(applet(mode)));
  e2e::RunResult r = e2e::Run(e2e::PLAYER, {"-quiet", "-debugdevice", "stdout", dir_ / "a.qma"},
                              server_->name(), dir_.path());
  std::vector<std::string> lines;
  std::stringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  size_t at = 0;
  for (size_t i = 0; i < cases().size(); ++i) {
    const Case& k = cases()[i];
    SCOPED_TRACE(std::string(k.library) + ": " + k.call.command);
    const std::string label = "case " + std::to_string(i);
    if (mode == Mode::Handler) {
      ASSERT_LT(at + 1, lines.size()) << r.out;
      EXPECT_EQ(lines[at], "handler " + std::to_string(k.code)) << r.out;
      EXPECT_EQ(lines[at + 1], label + " after") << r.out;
      at += 2;
    } else {
      ASSERT_LT(at, lines.size()) << r.out;
      EXPECT_EQ(lines[at], label + " " + std::to_string(k.code)) << r.out;
      at += 1;
    }
  }
  // The typed argument error ends the run in every mode: no handler, no
  // next line, and the report names it.
  char text[256];
  SetErrorArgNumber(1);
  GetErrorText(ERR_NUMEXPECTED, text, sizeof text);
  ASSERT_LT(at, lines.size()) << r.out;
  EXPECT_NE(lines[at].find(text), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("handler " + std::to_string(ERR_NUMEXPECTED)), std::string::npos);
  EXPECT_EQ(r.out.find("not reached"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, ErrorContract,
                         ::testing::Values(Mode::Catch, Mode::Continue, Mode::Handler),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           switch (info.param) {
                             case Mode::Catch:
                               return std::string("CallCatch");
                             case Mode::Continue:
                               return std::string("ExitOnErrorOff");
                             case Mode::Handler:
                               return std::string("RaiseOnErrorHandler");
                           }
                           return std::string();
                         });

// Whole runs that must end by themselves, with their exit status and what
// they print: the message port commands with hostile input, End under a
// RaiseOnError handler, and an error inside an event callback, which is
// not handed to the handler there: it ends the callback, comes back from
// the waiting command, and the handler takes it at the top level.
const char* const HANDLER =
    ".function h\n.params 4\n.line 50\nGETGLOBAL 4, \"debugprint\"\nLOADCONST 5, \"handler\"\n"
    "MOVE 6, 0\nMOVE 7, 1\nMOVE 8, 2\nMOVE 9, 3\nCALL 4, 6, 1\nRETURN 0, 1\n.end\n";

struct EndingCase {
  const char* name;
  std::string applet;
  int status;
  std::vector<std::string> printed;  // each must be in the output, in order
};

std::vector<EndingCase> endingCases() {
  const std::string install = ".line 1\nGETGLOBAL 0, \"raiseonerror\"\nCLOSURE 1 h\nCALL 0, 2, 1\n";
  return {
      {"a command cut inside a character",
       ".line 1\nGETGLOBAL 0, \"sendmessage\"\nLOADNUM 1, 1\nLOADCONST 2, \"\\xe2\\x82\"\n"
       "CALL 0, 3, 1\nRETURN 0, 1\n",
       1,
       {"Could not find port 1! (In function: SendMessage)"}},
      {"a port named with a cut character",
       ".line 1\nGETGLOBAL 0, \"sendmessage\"\nLOADCONST 1, \"\\xe2\\x82\"\nLOADCONST 2, \"x\"\n"
       "TAILCALL 0, 3, 0\nRETURN 0, 0\n",
       1,
       {"Could not find port \xe2\x82!"}},
      {"a port to create",
       ".line 1\nGETGLOBAL 0, \"createport\"\nLOADCONST 1, \"x\"\nCALL 0, 2, 1\nRETURN 0, 1\n",
       1,
       {"Cannot create message port! (In function: CreatePort)"}},
      {"a port caught",
       ".line 1\nGETGLOBAL 0, \"createport\"\nLOADCONST 1, \"\\xe2\\x82\"\nCALLCATCH 0, 2, 2\n"
       "GETGLOBAL 1, \"debugprint\"\nMOVE 2, 0\nCALL 1, 2, 1\nRETURN 0, 1\n",
       0,
       {std::to_string(ERR_CREATEPORT)}},
      {"End under a handler",
       install + ".line 2\nGETGLOBAL 0, \"end\"\nLOADNUM 1, 3\nCALL 0, 2, 1\nRETURN 0, 1\n" +
           HANDLER,
       3,
       {}},
      {"an error in an event callback",
       install +
           ".line 2\nGETGLOBAL 0, \"settimeout\"\nLOADNIL 1, 1\nCLOSURE 2 cb\nLOADNUM 3, 10\n"
           "CALL 0, 4, 1\n.line 3\nGETGLOBAL 0, \"waitevent\"\nCALL 0, 1, 1\n.line 4\n"
           "GETGLOBAL 0, \"debugprint\"\nLOADCONST 1, \"after\"\nCALL 0, 2, 1\n"
           "GETGLOBAL 0, \"end\"\nLOADNUM 1, 4\nCALL 0, 2, 1\nRETURN 0, 1\n" +
           HANDLER +
           ".function cb\n.line 20\nGETGLOBAL 0, \"mod\"\nLOADNUM 1, 1\nLOADNUM 2, 0\n"
           "CALL 0, 3, 1\n.line 21\nGETGLOBAL 0, \"debugprint\"\nLOADCONST 1, \"not reached\"\n"
           "CALL 0, 2, 1\nRETURN 0, 1\n.end\n",
       4,
       {"handler " + std::to_string(ERR_ZERODIVISION) + " Division by zero! Mod 20", "after"}},
  };
}

class Endings : public e2e::XvfbSuite<::testing::Test> {
 protected:
  // What is done to the window once it shows: nothing, the window
  // manager's close request, a click at (20, 20), the key "a".
  enum class Poke { Nothing, Close, Click, Key };

  static bool HaveXdotool() { return std::system("command -v xdotool > /dev/null") == 0; }

  static std::string Text(ErrorCode code, int32_t number = 0) {
    char buffer[256];
    SetErrorArgNumber(number);
    GetErrorText(code, buffer, sizeof buffer);
    return std::string(buffer);
  }

  // Runs the applet in the player with its report on standard output,
  // poking its window as given.
  e2e::RunResult RunPoked(const std::string& applet, Poke poke) {
    e2e::WriteFile(dir_ / "a.qma", e2e::Assemble(applet));
    e2e::Child child(e2e::PLAYER, {"-quiet", "-debugdevice", "stdout", dir_ / "a.qma"},
                     server_->name(), dir_.path());
    if (poke != Poke::Nothing) {
      Display* x = XOpenDisplay(server_->name().c_str());
      EXPECT_NE(x, nullptr);
      Window window = x ? e2e::ShownWindow(x, &child) : 0;
      EXPECT_NE(window, 0u) << "no window was shown";
      const std::string id = std::to_string(window);
      // A close request without a handler ends the run: it must come once
      // the handler is in place. Clicks and keys wait in the queue until a
      // wait dispatches them.
      if (window && poke == Poke::Close) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // in WaitEvent
        e2e::CloseWindow(x, window);
      }
      if (window && poke == Poke::Click) {
        EXPECT_EQ(server_->run({"xdotool", "mousemove", "--window", id, "20", "20", "click", "1"}),
                  0);
      }
      if (window && poke == Poke::Key) {
        EXPECT_EQ(server_->run({"xdotool", "windowfocus", "--sync", id, "key", "a"}), 0);
      }
      if (x) XCloseDisplay(x);
    }
    return child.Finish(std::chrono::seconds(30));
  }

  // Runs the applet of the loop, on line 5 on, in the player under a
  // 512 MiB address space, with the report on standard output when
  // debugDevice.
  e2e::RunResult RunCapped(const std::string& loop, bool debugDevice) {
    e2e::WriteFile(dir_ / "a.qma",
                   e2e::Assemble(".line 5\n" + loop +
                                 "RETURN 0, 1\n.function f\nLOADNUM 0, 1\nRETURN 0, 2\n.end\n"));
    std::vector<std::string> args{"-c", "ulimit -v 524288 && exec \"$0\" \"$@\"", e2e::PLAYER,
                                  "-quiet"};
    if (debugDevice) args.insert(args.end(), {"-debugdevice", "stdout"});
    args.push_back(dir_ / "a.qma");
    return e2e::Child("/bin/sh", args, server_->name(), dir_.path())
        .Finish(std::chrono::seconds(100));
  }

  e2e::TempDir dir_;
};

TEST_F(Endings, RunsEndByThemselvesWithTheirStatus) {
  for (const EndingCase& c : endingCases()) {
    SCOPED_TRACE(c.name);
    e2e::WriteFile(dir_ / "a.qma", e2e::Assemble(c.applet));
    e2e::RunResult r = e2e::Child(e2e::PLAYER, {"-quiet", "-debugdevice", "stdout", dir_ / "a.qma"},
                                  server_->name(), dir_.path())
                           .Finish(std::chrono::seconds(30));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    size_t at = 0;
    for (const std::string& text : c.printed) {
      at = r.out.find(text, at);
      EXPECT_NE(at, std::string::npos) << text << "\n" << r.out;
      if (at == std::string::npos) break;
    }
    EXPECT_EQ(r.out.find("not reached"), std::string::npos) << r.out;
  }
}

// An error inside script code that a command runs is reported at its own
// place, without a RaiseOnError handler too: the file, the line inside the
// callback and the command that failed there, for a time-out, an interval,
// a window event handler, a button handler, a RaiseOnError handler that
// fails itself and a progress callback. A chunk whose source is "=name" is
// reported under that name.
TEST_F(Endings, ErrorsInCallbacksKeepTheirPlace) {
  const bool xdotool = HaveXdotool();
  auto text = [](ErrorCode code, int32_t number = 0) { return Text(code, number); };
  // WaitEvent for ever at line 2 of the main chunk.
  const std::string waitLoop =
      ".line 2\nloop:\nGETGLOBAL 0, \"waitevent\"\nCALL 0, 1, 1\nJUMP loop\n";
  // The callbacks' bodies: Box(5) at line 11, Mod(1, 0) at line 21,
  // CloseFile(4242) at line 31.
  const std::string box =
      ".params 1\n.line 11\nGETGLOBAL 1, \"box\"\nLOADNUM 2, 5\nCALL 1, 2, 1\nRETURN 0, 1\n.end\n";
  const std::string mod =
      ".params 1\n.line 21\nGETGLOBAL 1, \"mod\"\nLOADNUM 2, 1\nLOADNUM 3, 0\nCALL 1, 3, 1\n"
      "RETURN 0, 1\n.end\n";
  const std::string closeFile =
      ".params 1\n.line 31\nGETGLOBAL 1, \"closefile\"\nLOADCONST 2, #4242\nCALL 1, 2, 1\n"
      "RETURN 0, 1\n.end\n";
  struct CallbackCase {
    const char* name;
    std::string applet;
    Poke poke;
    std::string report;  // the end of the report line after the applet's path
  };
  const CallbackCase cases[] = {
      {"time-out",
       ".line 1\nGETGLOBAL 0, \"settimeout\"\nLOADNIL 1, 1\nCLOSURE 2 f\nLOADNUM 3, 10\n"
       "CALL 0, 4, 1\n" +
           waitLoop + "RETURN 0, 1\n.function f\n" + box,
       Poke::Nothing, ":11: " + text(ERR_MISSINGPARAMTR) + " (In function: Box)"},
      {"interval",
       ".line 1\nGETGLOBAL 0, \"setinterval\"\nLOADNIL 1, 1\nCLOSURE 2 f\nLOADNUM 3, 10\n"
       "CALL 0, 4, 1\n" +
           waitLoop + "RETURN 0, 1\n.function f\n" + mod,
       Poke::Nothing, ":21: " + text(ERR_ZERODIVISION) + " (In function: Mod)"},
      {"close window handler",
       ".line 1\nGETGLOBAL 0, \"installeventhandler\"\nNEWTABLE 1, 0, 1\nCLOSURE 2 f\n"
       "SETTABLE 1, \"closewindow\", 2\nCALL 0, 2, 1\n" +
           waitLoop + "RETURN 0, 1\n.function f\n" + closeFile,
       Poke::Close, ":31: " + text(ERR_FINDFILE, 4242) + " (In function: CloseFile)"},
      {"button handler",  // a simple button (type 0) over the whole window
       ".line 1\nGETGLOBAL 0, \"makebutton\"\nLOADNUM 1, 1\nLOADNUM 2, 0\n"
       "LOADNUM 3, 0\nLOADNUM 4, 0\nLOADCONST 5, #640\nLOADCONST 6, #480\nNEWTABLE 7, 0, 1\n"
       "CLOSURE 8 f\nSETTABLE 7, \"onmousedown\", 8\nCALL 0, 8, 1\n" +
           waitLoop + "RETURN 0, 1\n.function f\n" + box,
       Poke::Click, ":11: " + text(ERR_MISSINGPARAMTR) + " (In function: Box)"},
      {"RaiseOnError handler",  // run for CloseFile(4242) at line 2
       ".line 1\nGETGLOBAL 0, \"raiseonerror\"\nCLOSURE 1 f\nCALL 0, 2, 1\n.line 2\n"
       "GETGLOBAL 0, \"closefile\"\nLOADCONST 1, #4242\nCALL 0, 2, 1\nRETURN 0, 1\n.function f\n" +
           mod,
       Poke::Nothing, ":21: " + text(ERR_ZERODIVISION) + " (In function: Mod)"},
      {"CopyFile callback",
       ".line 1\nGETGLOBAL 0, \"copyfile\"\nLOADCONST 1, \"a.qma\"\nLOADCONST 2, \"copies\"\n"
       "LOADNIL 3, 3\nCLOSURE 4 f\nCALL 0, 5, 1\nRETURN 0, 1\n.function f\n" +
           mod,
       Poke::Nothing, ":21: " + text(ERR_ZERODIVISION) + " (In function: Mod)"},
  };
  for (const CallbackCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.poke == Poke::Click && !xdotool) continue;
    e2e::RunResult r = RunPoked(c.applet, c.poke);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, dir_ / "a.qma" + c.report + "\n");
  }

  e2e::WriteFile(dir_ / "n.qma",
                 e2e::Assemble(".source \"=name\"\n.line 2\nGETGLOBAL 0, \"error\"\n"
                               "LOADCONST 1, \"boom\"\nCALL 0, 2, 1\nRETURN 0, 1\n"));
  e2e::RunResult r = e2e::Run(e2e::PLAYER, {"-quiet", "-debugdevice", "stdout", dir_ / "n.qma"},
                              server_->name(), dir_.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "name:2: boom (In function: Error)\n");
}

// An error caught from one callback does not lend its place to the next
// error: the inner callback g fails first (Mod(1, 0) at line 258), the
// command that ran it hands its code to the outer code under CALLCATCH,
// and the outer code then divides by zero at line 279, an error of the
// same code that the script raises itself. The report names line 279 for
// a time-out around an interval, a key handler around the typing handler,
// a button's press around its release and the main chunk around a
// CopyFile callback; a RaiseOnError handler is given the command that
// failed after such a catch, at its own line.
TEST_F(Endings, ErrorsAfterACaughtOneKeepTheirOwnPlace) {
  const std::string g =
      ".function g\n.params 1\n.line 258\nGETGLOBAL 1, \"mod\"\nLOADNUM 2, 1\nLOADNUM 3, 0\n"
      "CALL 1, 3, 1\nRETURN 0, 1\n.end\n";
  auto divide = [](const std::string& r) {
    return ".line 279\nLOADNUM " + r + ", 1\nDIV " + r + ", " + r + ", #0\n";
  };
  // The handler f: from line 270 starts what `start` starts, waits for an
  // event with the code caught, then divides.
  auto f = [&](const std::string& start) {
    return ".function f\n.params 1\n.line 270\n" + start +
           "GETGLOBAL 1, \"waitevent\"\nCALLCATCH 1, 1, 2\n" + divide("1") + "RETURN 0, 1\n.end\n";
  };
  // The main chunk: g in the global "g", `install` at line 1, then
  // WaitEvent for ever at line 2.
  auto waiting = [](const std::string& install) {
    return ".line 1\nCLOSURE 0 g\nSETGLOBAL 0, \"g\"\n" + install +
           ".line 2\nloop:\nGETGLOBAL 0, \"waitevent\"\nCALL 0, 1, 1\nJUMP loop\nRETURN 0, 1\n";
  };
  struct CaughtCase {
    const char* name;
    std::string applet;
    Poke poke;
    int status;
    std::string out;
  };
  const std::string report =
      dir_ / "a.qma" + ":279: " + Text(ERR_ZERODIVISION) + " (In function: <<unnamed>>)\n";
  const CaughtCase cases[] = {
      {"a time-out around an interval",
       waiting("GETGLOBAL 0, \"settimeout\"\nLOADNIL 1, 1\nCLOSURE 2 f\nLOADNUM 3, 10\n"
               "CALL 0, 4, 1\n") +
           f("GETGLOBAL 1, \"setinterval\"\nLOADNIL 2, 2\nGETGLOBAL 3, \"g\"\nLOADNUM 4, 10\n"
             "CALL 1, 4, 1\n") +
           g,
       Poke::Nothing, 1, report},
      {"a key handler around the typing handler",
       waiting("GETGLOBAL 0, \"installeventhandler\"\nNEWTABLE 1, 0, 2\nCLOSURE 2 f\n"
               "SETTABLE 1, \"onkeydown\", 2\nGETGLOBAL 2, \"g\"\nSETTABLE 1, \"vanillakey\", 2\n"
               "CALL 0, 2, 1\n") +
           f("") + g,
       Poke::Key, 1, report},
      {"a button's press around its release",  // a simple button over the whole window
       waiting("GETGLOBAL 0, \"makebutton\"\nLOADNUM 1, 1\nLOADNUM 2, 0\nLOADNUM 3, 0\n"
               "LOADNUM 4, 0\nLOADCONST 5, #640\nLOADCONST 6, #480\nNEWTABLE 7, 0, 2\n"
               "CLOSURE 8 f\nSETTABLE 7, \"onmousedown\", 8\nGETGLOBAL 8, \"g\"\n"
               "SETTABLE 7, \"onmouseup\", 8\nCALL 0, 8, 1\n") +
           f("") + g,
       Poke::Click, 1, report},
      {"the main chunk around a CopyFile callback",
       ".line 270\nGETGLOBAL 0, \"copyfile\"\nLOADCONST 1, \"a.qma\"\nLOADCONST 2, \"copies\"\n"
       "LOADNIL 3, 3\nCLOSURE 4 g\nCALLCATCH 0, 5, 2\n" +
           divide("0") + "RETURN 0, 1\n" + g,
       Poke::Nothing, 1, report},
      {"a RaiseOnError handler after a caught time-out",
       std::string(
           ".line 1\nGETGLOBAL 0, \"raiseonerror\"\nCLOSURE 1 h\nCALL 0, 2, 1\n"
           "GETGLOBAL 0, \"settimeout\"\nLOADNIL 1, 1\nCLOSURE 2 g\nLOADNUM 3, 10\nCALL 0, 4, 1\n"
           ".line 270\nGETGLOBAL 0, \"waitevent\"\nCALLCATCH 0, 1, 2\n"
           ".line 279\nGETGLOBAL 0, \"closefile\"\nLOADCONST 1, #4242\nCALL 0, 2, 1\nRETURN 0, "
           "1\n") +
           HANDLER + g,
       Poke::Nothing, 0,
       "handler " + std::to_string(ERR_FINDFILE) + " " + Text(ERR_FINDFILE, 4242) +
           " CloseFile 279\n"},
  };
  const bool xdotool = HaveXdotool();
  for (const CaughtCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.poke != Poke::Nothing && !xdotool) continue;
    e2e::RunResult r = RunPoked(c.applet, c.poke);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

// Everything that allocates in these loops is on line 7.
const char* const TABLES_LOOP =
    "NEWTABLE 0, 0, 0\nLOADNUM 1, 0\n.line 7\nloop:\nNEWTABLE 2, 0, 0\n"
    "SETTABLE 0, 1, 2\nADD 1, 1, #1\nJUMP loop\n";

// Memory that runs out inside the VM, not in a command, under a capped
// address space: a table of tables, closures kept in a table, a string
// doubled again and again; each run ends with status 1 and the report names
// the script's line, as a command's error does.
TEST_F(Endings, OutOfMemoryInTheScriptNamesItsLine) {
  if (ADDRESS_SANITIZED) GTEST_SKIP() << "AddressSanitizer cannot run under a capped address space";
  const struct {
    const char* name;
    std::string loop;
  } cases[] = {
      {"tables", TABLES_LOOP},
      {"closures",
       "NEWTABLE 0, 0, 0\nLOADNUM 1, 0\n.line 7\nloop:\nCLOSURE 2 f\n"
       "SETTABLE 0, 1, 2\nADD 1, 1, #1\nJUMP loop\n"},
      {"doubled strings",
       "LOADCONST 0, \"ab\"\n.line 7\nloop:\nMOVE 1, 0\nCONCAT 0, 0, 1\n"
       "JUMP loop\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::RunResult r = RunCapped(c.loop, true);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out.rfind(dir_ / "a.qma:7: Out of memory!", 0), 0u) << r.out;
    EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
  }
}

// The same without -debugdevice, as a user starts an applet: the report
// would go to a requester, but GTK cannot be started in the little address
// space the run left (GLib aborts on a failed allocation, and its own report
// of it overflows the stack). The report then comes on the console and the
// run ends with status 1. One run spends the memory in the VM, the other on
// named Box layers, in the commands, whose freeing at the end must not need
// memory either.
TEST_F(Endings, OutOfMemoryIsReportedOnTheConsoleWhenNoRequesterFits) {
  if (ADDRESS_SANITIZED) GTEST_SKIP() << "AddressSanitizer cannot run under a capped address space";
  const struct {
    const char* name;
    std::string loop;
    const char* where;
  } cases[] = {
      {"tables", TABLES_LOOP, "(current line: 7"},
      {"named layers",
       "GETGLOBAL 0, \"enablelayers\"\nCALL 0, 1, 1\nLOADNUM 3, 0\n.line 7\nloop:\n"
       "GETGLOBAL 4, \"box\"\nMOD 5, 3, #636\nMOD 6, 3, #476\nLOADNUM 7, 4\nLOADNUM 8, 4\n"
       "LOADCONST 9, #0xC04020\nCALL 4, 6, 1\nGETGLOBAL 4, \"setlayername\"\nLOADNUM 5, 0\n"
       "LOADCONST 6, \"n\"\nMOVE 7, 3\nCONCAT 6, 6, 7\nCALL 4, 3, 1\nADD 3, 3, #1\nJUMP loop\n",
       "(current line: 7 - In function: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::RunResult r = RunCapped(c.loop, false);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Out of memory!"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("File: " + (dir_ / "a.qma") + " " + c.where), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
  }
}

}  // namespace
