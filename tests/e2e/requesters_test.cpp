// The requesters of the built player as a user meets them: under Xvfb,
// where GTK 2 is installed, each requester opens with what the script gave
// it, xdotool answers it with keys (Return, Escape, the mnemonics of its
// buttons, typing) and the script prints the answer it got. The message
// requester shows the icon the script asked for. GTK writes nothing to
// standard error on the way. A requester that is up when the run must end
// (a close request or Escape on the display window, a termination signal)
// closes, and the run ends as from any other wait.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>

#include "tests/e2e/player_run.h"
#include "tests/e2e/window_check.h"
#include "tests/e2e/xvfb_suite.h"

namespace {

// Whether the desktop libraries the requesters bind can be opened: tried
// in a child, so that the test process never loads GTK.
bool GtkPresent() {
  pid_t child = fork();
  if (child == 0) {
    for (const char* file : {"libgtk-x11-2.0.so.0", "libglib-2.0.so.0", "libgobject-2.0.so.0"})
      if (!dlopen(file, RTLD_LAZY)) _exit(1);
    _exit(0);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// An applet that runs `call` (the requester's command in register 0, its
// results from register 0 on) and prints "answer" with the registers of
// `shown`, after any lines of `prepare` that fetch them.
std::string Applet(const std::string& call, const std::vector<int>& shown,
                   const std::string& prepare = "") {
  std::string a = ".line 1\n" + call + prepare + "GETGLOBAL 20, \"debugprint\"\n" +
                  "LOADCONST 21, \"answer\"\n";
  for (size_t i = 0; i < shown.size(); i++)
    a += "MOVE " + std::to_string(22 + i) + ", " + std::to_string(shown[i]) + "\n";
  return a + "CALL 20, " + std::to_string(shown.size() + 2) + ", 1\nRETURN 0, 1, 0\n";
}

// A call of the command with the argument operands loaded into registers
// 1, 2, ... ("text" and #NAME as constants) and `results` results.
std::string Call(const std::string& command, const std::vector<std::string>& args, int results) {
  std::string a = "GETGLOBAL 0, \"" + command + "\"\n";
  for (size_t i = 0; i < args.size(); i++)
    a += "LOADCONST " + std::to_string(i + 1) + ", " + args[i] + "\n";
  return a + "CALL 0, " + std::to_string(args.size() + 1) + ", " + std::to_string(results + 1) +
         "\n";
}

// ListRequest(title, "Pick", {"one", "two", "three"}[, start]).
std::string ListCall(const std::string& title, int start) {
  std::string a = "GETGLOBAL 0, \"listrequest\"\nLOADCONST 1, \"" + title +
                  "\"\nLOADCONST 2, \"Pick\"\nNEWTABLE 3, 3, 0\nLOADCONST 4, \"one\"\n"
                  "LOADCONST 5, \"two\"\nLOADCONST 6, \"three\"\nSETLIST 3, 2\n";
  if (start < 0) return a + "CALL 0, 4, 2\n";
  return a + "LOADNUM 4, " + std::to_string(start) + "\nCALL 0, 5, 2\n";
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

class RequesterPlayer : public e2e::XvfbSuite<> {
 protected:
  void SetUp() override {
    e2e::XvfbSuite<>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (std::system("command -v xdotool > /dev/null") != 0) GTEST_SKIP() << "xdotool is missing";
    if (!GtkPresent()) GTEST_SKIP() << "GTK 2 is not installed";
    ASSERT_FALSE(dir_.path().empty());
    for (const char* name : {"files", "folders", "folders/sub"})
      ASSERT_EQ(mkdir((dir_ / name).c_str(), 0755), 0);
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.bin"})
      e2e::WriteFile(dir_ / ("files/" + std::string(name)), e2e::Bytes{'x'});
  }

  // Runs the applet in a home of its own (GTK keeps the file chooser's
  // settings and recent files there) and, once the requester titled
  // `title` is shown and has the focus, the shell commands `keys`. The
  // player's result.
  e2e::RunResult run(const std::string& applet, const std::string& title, const std::string& keys) {
    e2e::Child player = start(applet);
    EXPECT_EQ(e2e::KeysToWindow(server_->name(), title, keys), 0);
    return player.Finish();
  }

  // Starts the applet as run() does, without waiting for its end.
  e2e::Child start(const std::string& applet) {
    const std::string home = freshHome();
    e2e::WriteFile(dir_ / "a.qma", e2e::Assemble(applet));
    // GTK and fontconfig keep caches to the end of the process.
    return e2e::StartInHome(home, {"-quiet", "-debugdevice", "stdout", dir_ / "a.qma"},
                            server_->name(), dir_.path(), "detect_leaks=0");
  }

  // The first line a shell command prints on the test's X server.
  std::string firstLine(const std::string& command) {
    FILE* pipe = popen(("DISPLAY=" + server_->name() + " " + command).c_str(), "r");
    if (!pipe) return "";
    char line[256] = {};
    std::string text = fgets(line, sizeof line, pipe) ? line : "";
    pclose(pipe);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // An empty home with the folder where GTK keeps its recent files.
  std::string freshHome() {
    const std::string home = dir_ / "home";
    std::system(("rm -rf '" + home + "' && mkdir -p '" + home + "/.local/share'").c_str());
    return home;
  }

  // A connection to the test's X server, closed when the test ends; null
  // when it cannot be made.
  Display* connect() {
    connection_.reset(XOpenDisplay(server_->name().c_str()));
    return connection_.get();
  }

  e2e::TempDir dir_;
  std::unique_ptr<Display, int (*)(Display*)> connection_{nullptr, XCloseDisplay};
};

TEST_F(RequesterPlayer, EachRequesterGivesTheScriptTheUsersAnswer) {
  const std::string files = dir_ / "files", folders = dir_ / "folders";
  // The file chooser takes a moment to list its folder.
  const std::string listed = "sleep 1 && ";
  // The overwrite question is a second dialog of the player's.
  const std::string asked =
      "until [ \\$(xdotool search --onlyvisible --classname '^quillmere\\$' | wc -l) -ge 2 ]; "
      "do sleep 0.1; done && ";
  struct Case {
    const char* name;
    std::string title;
    std::string applet;
    std::string keys;
    std::string out;
  };
  const Case cases[] = {
      {"message: the second of three buttons by Tab and Return", "QmMessage",
       Applet(Call("systemrequest", {"\"QmMessage\"", "\"Pick one\"", "\"Red|Green|Blue\""}, 1),
              {0}),
       "xdotool key --delay 50 Tab Return", "answer 2\n"},
      {"message: Yes of Yes|No by its mnemonic", "QmYesNo",
       Applet(Call("systemrequest", {"\"QmYesNo\"", "\"Sure?\"", "\"yes|no\""}, 1), {0}),
       "xdotool key alt+y", "answer 1\n"},
      {"string: Return in the entry presses OK", "QmString",
       Applet(Call("stringrequest", {"\"QmString\"", "\"Your name\"", "\"abc\""}, 2), {0, 1}),
       "xdotool type --delay 20 xyz && xdotool key Return", "answer xyz 1\n"},
      {"string: numbers keep digits, sign and point", "QmNumber",
       Applet(
           Call("stringrequest", {"\"QmNumber\"", "\"Amount\"", "\"\"", "#3" /* NUMERICAL */}, 2),
           {0, 1}),
       "xdotool type --delay 20 -- -1x2.5y && xdotool key Return", "answer -12.5 1\n"},
      {"string: Escape cancels", "QmString",
       Applet(Call("stringrequest", {"\"QmString\"", "\"Your name\"", "\"abc\""}, 2), {0, 1}),
       "xdotool key Escape", "answer  0\n"},
      {"list: the rows are there; Down from the start row and Return", "QmList",
       Applet(ListCall("QmList", 1), {0}), "xdotool key --delay 50 Down Return", "answer 2\n"},
      {"list: Escape cancels", "QmList", Applet(ListCall("QmList", -1), {0}), "xdotool key Escape",
       "answer -1\n"},
      {"file: a typed path opens", "QmOpen",
       Applet(
           Call("filerequest", {"\"QmOpen\"", "\"txt\"", "#0" /* REQ_NORMAL */, Quoted(files)}, 1),
           {0}),
       "xdotool key ctrl+l && xdotool type --delay 20 '" + files + "/c.txt' && xdotool key Return",
       "answer " + files + "/c.txt\n"},
      {"file: two of the listed files", "QmMany",
       Applet(Call("filerequest",
                   {"\"QmMany\"", "\"txt\"", "#1" /* REQ_MULTISELECT */, Quoted(files)}, 1),
              {1, 2, 3},
              "GETTABLE 1, 0, #0\nGETTABLE 2, 0, #1\nGETGLOBAL 3, \"listitems\"\nMOVE 4, 0\n"
              "CALL 3, 2, 2\n"),
       listed + "xdotool key --delay 50 Home shift+Down Return",
       "answer " + files + "/a.txt " + files + "/b.txt 2\n"},
      {"file: the start name of a new file is saved", "QmSave",
       Applet(Call("filerequest",
                   {"\"QmSave\"", "\"txt\"", "#2" /* REQ_SAVEMODE */, Quoted(files), "\"new.txt\""},
                   1),
              {0}),
       "xdotool key Return", "answer " + files + "/new.txt\n"},
      {"file: an existing file is replaced once the user agrees", "QmSave",
       Applet(
           Call("filerequest",
                {"\"QmSave\"", "\"txt\"", "#2" /* REQ_SAVEMODE */, Quoted(files), "\"b.txt\""}, 1),
           {0}),
       "xdotool key Return && " + asked + "xdotool key alt+r", "answer " + files + "/b.txt\n"},
      {"path: a typed folder", "QmPath",
       Applet(Call("pathrequest", {"\"QmPath\"", "#0", Quoted(folders)}, 1), {0}),
       "xdotool key ctrl+l && xdotool type --delay 20 '" + folders + "/sub/' && xdotool key Return",
       "answer " + folders + "/sub\n"},
      {"font: bold and a typed size", "QmFont",
       Applet(Call("fontrequest", {"\"QmFont\"", "\"Sans\"", "#20"}, 1), {1, 2, 3, 4},
              "GETTABLE 1, 0, \"name\"\nGETTABLE 2, 0, \"size\"\nGETTABLE 3, 0, \"weight\"\n"
              "GETTABLE 4, 0, \"bold\"\n"),
       // The chooser takes a typed size a moment after it is typed: OK is
       // pressed once it has, as a user reads the size before pressing.
       "xdotool key --delay 100 Tab Down Down Tab ctrl+a && xdotool type 31 && sleep 1 && "
       "xdotool key alt+o",
       "answer Sans 31 200 1\n"},
      {"colour: a typed colour name", "QmColour",
       Applet(Call("colorrequest", {"\"QmColour\"", "#0x102030"}, 1), {0}),
       "xdotool key --delay 50 alt+n ctrl+a && xdotool type --delay 20 '#C08040' && "
       "xdotool key --delay 100 Return alt+o",
       "answer 12615744\n"},
      {"colour: Escape cancels", "QmColour",
       Applet(Call("colorrequest", {"\"QmColour\"", "#0x102030"}, 1), {0}), "xdotool key Escape",
       "answer -1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::RunResult r = run(c.applet, c.title, c.keys);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << r.err;
    EXPECT_EQ(r.err.find("Gtk-"), std::string::npos) << r.err;
  }
}

// The message requester's icon: one widens the dialog by its size, and the
// error sign is red, the warning sign orange, the information sign
// neither.
TEST_F(RequesterPlayer, MessageShowsTheIconAsked) {
  Display* x = connect();
  ASSERT_NE(x, nullptr);
  struct Case {
    const char* icon;
    int value;  // REQICON_
    bool red, orange;
  };
  const Case cases[] = {{"NONE", 0, false, false},
                        {"INFORMATION", 1, false, false},
                        {"ERROR", 2, true, false},
                        {"WARNING", 3, false, true}};
  std::vector<int> widths;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.icon);
    const std::string title = std::string("QmIcon") + c.icon;
    int red = 0, orange = 0;
    const std::string applet = Applet(
        Call("systemrequest",
             {Quoted(title), "\"Something happened\"", "\"OK\"", "#" + std::to_string(c.value)}, 1),
        {0});
    e2e::Child player = start(applet);
    std::string id;
    const std::string find = "DISPLAY=" + server_->name() +
                             " timeout 60 xdotool search --sync --onlyvisible --name '^" + title +
                             "$'";
    FILE* pipe = popen(find.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[64] = {};
    if (fgets(line, sizeof line, pipe)) id = std::to_string(std::strtoul(line, nullptr, 10));
    pclose(pipe);
    ASSERT_FALSE(id.empty());
    const Window dialog = std::strtoul(id.c_str(), nullptr, 10);
    // The corner where the icon stands, once GTK has painted the dialog
    // (most of it one colour, the dialog's own).
    std::vector<uint32_t> corner;
    uint32_t background = 0;
    EXPECT_TRUE(e2e::WaitFor([&] {
      corner = e2e::WindowRect(x, dialog, 0, 0, 64, 64);
      if (corner.empty()) return false;
      background = corner[0];
      size_t same = 0;
      for (uint32_t p : corner) same += p == background;
      return background != 0 && same * 2 > corner.size();
    }));
    usleep(300000);
    corner = e2e::WindowRect(x, dialog, 0, 0, 64, 64);
    for (uint32_t p : corner) {
      const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
      red += r > 150 && g < 90 && b < 90;
      orange += r > 200 && g > 100 && g < 200 && b < 90;
    }
    XWindowAttributes a{};
    EXPECT_TRUE(XGetWindowAttributes(x, dialog, &a));
    widths.push_back(a.width);
    const std::string ok = "DISPLAY=" + server_->name() + " xdotool windowfocus --sync " + id +
                           " key Return > /dev/null";
    EXPECT_EQ(std::system(ok.c_str()), 0);
    e2e::RunResult r = player.Finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "answer 0\n") << r.err;
    EXPECT_EQ(red > 100, c.red) << red;
    EXPECT_EQ(orange > 50, c.orange) << orange;
  }
  // The same text and button: an icon makes the dialog wider.
  ASSERT_EQ(widths.size(), 4u);
  for (size_t i = 1; i < widths.size(); i++) EXPECT_GT(widths[i], widths[0] + 32) << cases[i].icon;
}

// A requester waits as every wait of the run does. While one is up, a
// close request on the display window (WM_DELETE_WINDOW, no "closewindow"
// handler), Escape pressed in the display window under EscapeQuit(True) or
// SIGTERM closes the dialog and ends the run with the normal shut-down:
// the status of that ending, the script goes no further, and the 2,000
// lines written to a file it left open are all on disk. The save chooser
// ends so with its question whether to replace a file in front. Escape
// pressed in the dialog itself stays the dialog's cancel, and the script
// goes on.
TEST_F(RequesterPlayer, TheRunsEndClosesTheRequester) {
  const std::string files = dir_ / "files", folders = dir_ / "folders";
  const std::string asked =
      "until [ \\$(xdotool search --onlyvisible --classname '^quillmere\\$' | wc -l) -ge 2 ]; "
      "do sleep 0.1; done";
  using How = e2e::EndBy;
  struct Case {
    const char* name;
    std::string title;
    std::string call;  // the requester, its command in register 0
    How how;
    std::string keys = "";  // pressed in the dialog first
    bool inDialog = false;  // the close request or key goes to the dialog itself
  };
  const std::string save =
      Call("filerequest",
           {"\"QmSave\"", "\"txt\"", "#2" /* REQ_SAVEMODE */, Quoted(files), "\"b.txt\""}, 1);
  const Case cases[] = {
      {"SystemRequest", "QmMessage",
       Call("systemrequest", {"\"QmMessage\"", "\"Go on?\"", "\"Yes|No|Cancel\""}, 1), How::Close},
      {"StringRequest", "QmString",
       Call("stringrequest", {"\"QmString\"", "\"Your name\"", "\"abc\""}, 2), How::Close},
      {"ListRequest", "QmList", ListCall("QmList", 1), How::Close},
      {"FileRequest", "QmOpen",
       Call("filerequest", {"\"QmOpen\"", "\"txt\"", "#0", Quoted(files)}, 1), How::Close},
      {"FileRequest, replace the file?", "QmSave", save, How::Close,
       "xdotool key Return && " + asked},
      {"PathRequest", "QmPath", Call("pathrequest", {"\"QmPath\"", "#0", Quoted(folders)}, 1),
       How::Close},
      {"FontRequest", "QmFont", Call("fontrequest", {"\"QmFont\"", "\"Sans\"", "#20"}, 1),
       How::Close},
      {"ColorRequest", "QmColour", Call("colorrequest", {"\"QmColour\"", "#0x102030"}, 1),
       How::Close},
      {"SystemRequest, Escape", "QmMessage",
       Call("systemrequest", {"\"QmMessage\"", "\"Go on?\"", "\"Yes|No|Cancel\""}, 1), How::Escape},
      {"SystemRequest, SIGTERM", "QmMessage",
       Call("systemrequest", {"\"QmMessage\"", "\"Go on?\"", "\"Yes|No|Cancel\""}, 1), How::Term},
      {"FileRequest, replace the file?, SIGTERM", "QmSave", save, How::Term,
       "xdotool key Return && " + asked},
      {"ListRequest, Escape in the dialog", "QmList", ListCall("QmList", 1), How::Escape, "", true},
  };
  Display* x = connect();
  ASSERT_NE(x, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // EscapeQuit(True); OpenFile(1, "out.txt", #MODE_WRITE); for i = 1 to
    // 2000: WriteLine(1, i); "ready"; the requester; "after" and its
    // answer; "after" to the file.
    const std::string applet =
        ".line 1\n"
        "GETGLOBAL 0, \"escapequit\"\nLOADNUM 1, 1\nCALL 0, 2, 1\n" +
        std::string(e2e::WRITE_2000_LINES) +
        "GETGLOBAL 0, \"debugprint\"\nLOADCONST 1, \"ready\"\nCALL 0, 2, 1\n" + c.call +
        "GETGLOBAL 20, \"debugprint\"\nLOADCONST 21, \"after\"\nMOVE 22, 0\nCALL 20, 3, 1\n"
        "GETGLOBAL 0, \"writeline\"\nLOADNUM 1, 1\nLOADCONST 2, \"after\"\nCALL 0, 3, 1\n"
        "RETURN 0, 1, 0\n";
    e2e::Child player = start(applet);
    const std::string dialog =
        firstLine("timeout 60 xdotool search --sync --onlyvisible --name '^" + c.title + "$'");
    ASSERT_FALSE(dialog.empty()) << "no requester was shown";
    const std::string focus =
        "DISPLAY=" + server_->name() + " xdotool windowfocus --sync " + dialog;
    if (!c.keys.empty()) {
      ASSERT_EQ(std::system(("export DISPLAY=" + server_->name() + "; " + focus +
                             " && timeout 60 sh -c \"" + c.keys + "\"")
                                .c_str()),
                0);
    }
    const Window window = std::strtoul(
        firstLine("xdotool search --onlyvisible --name '^Quillmere$'").c_str(), nullptr, 10);
    ASSERT_NE(window, 0u) << "no display window";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well inside the wait
    ASSERT_FALSE(player.Exited());
    ASSERT_EQ(e2e::ReadText(dir_ / ".stdout"), "ready\n");
    ASSERT_GT(player.Pid(), 0);
    const Window target = c.inDialog ? std::strtoul(dialog.c_str(), nullptr, 10) : window;
    ASSERT_NO_FATAL_FAILURE(e2e::EndWait(*server_, x, target, player.Pid(), c.how));
    EXPECT_TRUE(e2e::WaitFor([&] { return player.Exited(); }, std::chrono::seconds(8)));
    e2e::RunResult r = player.Finish();
    const bool goesOn = c.inDialog;
    EXPECT_EQ(r.status, c.how == How::Term ? 128 + SIGTERM : 0) << r.err;
    EXPECT_EQ(r.out, goesOn ? "ready\nafter -1\n" : "ready\n") << r.err;
    EXPECT_EQ(r.err.find("Gtk-"), std::string::npos) << r.err;
    std::ifstream out(dir_ / "out.txt");
    EXPECT_EQ(e2e::ReadNumberedLines(out, 2000), 2000);
    std::string line;
    EXPECT_EQ(std::getline(out, line) ? line : "", goesOn ? "after" : "");
  }
}

}  // namespace
