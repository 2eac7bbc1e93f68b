// How a run ends, as the shell that started the player sees it: the exit
// status after End, after a reported error, after a termination signal and
// after a close request during a wait; a file the script left open,
// complete on disk after End and after a signal during Execute, whose
// program ends with the run (and holds the terminal while it runs); the
// error report on the debug device with the file, line and command; the
// progress line a failed step leaves open, and the font line closed with
// its word; and the run's temporary directory, gone however the run ended,
// as is the new file of a save the end cut short and the index of an anim
// stream killed halfway. A read of standard input ends as the other waits
// do.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/e2e/player_run.h"
#include "tests/e2e/xvfb_suite.h"
#include "tests/e2e/window_check.h"
#include "tests/platform/xvfb.h"

namespace {

using e2e::Bytes;

// A termination ends the run within a second on an idle machine. The bound
// leaves room for sanitizer builds on a busy one; every wait below would
// last far longer (Wait(1000) twenty seconds, the program thirty).
constexpr auto ENDS_WITHIN = std::chrono::seconds(8);

const std::string TESTLIB = std::string(QM_BINARY_DIR) + "/tests/plugins/modules/testlib.qmp";

// LoadBrush of a picture that does not exist, at line 3 of demo.qms.
const char* const LOAD_MISSING =
    ".line 3\n"
    "GETGLOBAL 0, \"loadbrush\"\n"
    "LOADNUM 1, 1\n"
    "LOADCONST 2, \"nosuch.png\"\n"
    "CALL 0, 3, 1\n";

const char* const PRINT_AFTER =
    ".line 4\n"
    "GETGLOBAL 0, \"consoleprint\"\n"
    "LOADCONST 1, \"after\"\n"
    "CALL 0, 2, 1\n";

const char* const PRINT_READY =
    ".line 1\n"
    "GETGLOBAL 0, \"consoleprint\"\n"
    "LOADCONST 1, \"ready\"\n"
    "CALL 0, 2, 1\n";

std::vector<std::string> entries(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* d = opendir(directory.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A process, by the fields of /proc/<pid>/stat: its parent, its process
// group, and whether it still runs (a zombie does not).
struct ProcessInfo {
  pid_t pid = 0, parent = 0, group = 0;
  bool running = false;
};

std::vector<ProcessInfo> processes() {
  std::vector<ProcessInfo> list;
  for (const std::string& name : entries("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // The command name in parentheses may hold blanks: read after its end.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    ProcessInfo p;
    p.pid = static_cast<pid_t>(std::stol(name));
    rest >> state >> p.parent >> p.group;
    p.running = state != 'Z' && state != 'X';
    list.push_back(p);
  }
  return list;
}

class Ending : public e2e::XvfbSuite<> {
 protected:
};

// The exit status and the end of standard output, the debug device. A
// failed load leaves its progress line open; whatever comes next (the
// error report, the script's own output) starts on a line of its own. A
// file still open at End holds everything written to it once the player
// has exited.
TEST_F(Ending, StatusAndReport) {
  struct Case {
    const char* name;
    std::string text;
    bool quiet;
    int status;
    std::string outEnd;
    const char* written = nullptr;  // out.txt afterwards, when the case writes it
  };
  const std::string source = ".source \"@demo.qms\"\n";
  const Case cases[] = {
      {"End(7)", ".line 1\nGETGLOBAL 0, \"end\"\nLOADNUM 1, 7, 0\nCALL 0, 2, 1\nRETURN 0, 1, 0\n",
       true, 7, ""},
      {"runs off its end", ".line 1\nRETURN 0, 1, 0\n", true, 0, ""},
      // OpenFile(1, "out.txt", #MODE_WRITE), WriteLine(1, "kept"), End(7).
      {"End(7) with a file open",
       ".line 1\nGETGLOBAL 0, \"openfile\"\nLOADNUM 1, 1\nLOADCONST 2, \"out.txt\"\n"
       "LOADCONST 3, #1006\nCALL 0, 4, 1\n"
       "GETGLOBAL 0, \"writeline\"\nLOADNUM 1, 1\nLOADCONST 2, \"kept\"\nCALL 0, 3, 1\n"
       "GETGLOBAL 0, \"end\"\nLOADNUM 1, 7, 0\nCALL 0, 2, 1\nRETURN 0, 1, 0\n",
       true, 7, "", "kept\n"},
      {"missing picture", source + LOAD_MISSING + "RETURN 0, 1, 0\n", false, 1,
       "Loading brush nosuch.png\n"
       "demo.qms:3: Cannot read file nosuch.png ! (In function: LoadBrush)\n"},
      {"missing picture, error ignored",
       source + ".line 2\nGETGLOBAL 0, \"exitonerror\"\nLOADNUM 1, 0\nCALL 0, 2, 1\n" +
           LOAD_MISSING + PRINT_AFTER + "RETURN 0, 1, 0\n",
       false, 0, "Loading brush nosuch.png\nafter\n"},
      {"SetFont",
       source +
           ".line 2\nGETGLOBAL 0, \"setfont\"\nLOADCONST 1, \"topaz\"\nLOADNUM 2, 8\n"
           "CALL 0, 3, 1\n" +
           PRINT_AFTER + "RETURN 0, 1, 0\n",
       false, 0, "Opening font topaz...done\nafter\n"},
      {"SetFont of a built-in face",
       source +
           ".line 2\nGETGLOBAL 0, \"setfont\"\nLOADCONST 1, \":::default_sans\"\n"
           "LOADNUM 2, 12\nCALL 0, 3, 1\n" +
           PRINT_AFTER + "RETURN 0, 1, 0\n",
       false, 0, "Opening font :::default_sans...done\nafter\n"},
      {"OpenFont of a missing font, error ignored",
       source + ".line 2\nGETGLOBAL 0, \"exitonerror\"\nLOADNUM 1, 0\nCALL 0, 2, 1\n" +
           "GETGLOBAL 0, \"openfont\"\nLOADNUM 1, 1\nLOADCONST 2, \"nosuch\"\nLOADNUM 3, 12\n"
           "CALL 0, 4, 1\n" +
           PRINT_AFTER + "RETURN 0, 1, 0\n",
       false, 0, "Opening font nosuch...failed\nafter\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    e2e::WriteFile(dir / "a.qma", e2e::Assemble(c.text));
    std::vector<std::string> args{"-debugdevice", "stdout", dir / "a.qma"};
    if (c.quiet) args.insert(args.begin(), "-quiet");
    e2e::RunResult r = e2e::Run(e2e::PLAYER, args, server_->name(), dir.path());
    EXPECT_EQ(r.status, c.status);
    if (c.written) {
      const Bytes file = e2e::ReadFile(dir / "out.txt");
      EXPECT_EQ(std::string(file.begin(), file.end()), c.written);
    }
    if (c.quiet) {
      EXPECT_EQ(r.out, c.outEnd);
    } else {
      EXPECT_TRUE(endsWith(r.out, c.outEnd)) << r.out;
    }
  }
}

// One SIGTERM ends the run wherever the script is, with status 143, and
// the run's temporary directory (the plug-ins unpacked from the pack in
// front of an appended applet) is gone. The script's "ready" line reaches
// the output file while the player still runs. With the error requester
// open, the requester closes and the shut-down goes on.
TEST_F(Ending, OneTerminationSignal) {
  ASSERT_EQ(access(TESTLIB.c_str(), R_OK), 0) << "build the test plug-ins first";
  struct Case {
    const char* name;
    std::string text;
    bool requester;  // wait for the error requester instead of "ready"
  };
  const Case cases[] = {
      {"Wait(1000)",
       std::string(PRINT_READY) + "GETGLOBAL 0, \"wait\"\nLOADCONST 1, #1000\nCALL 0, 2, 1\n" +
           "RETURN 0, 1, 0\n",
       false},
      {"WaitEvent",
       std::string(PRINT_READY) + "loop:\nGETGLOBAL 0, \"waitevent\"\nCALL 0, 1, 1\nJUMP loop\n" +
           "RETURN 0, 1, 0\n",
       false},
      {"synchronous transition",
       ".applet section 3 be16:320 be16:240\n" + std::string(PRINT_READY) +
           "GETGLOBAL 0, \"creategradientbgpic\"\nLOADNUM 1, 2\nLOADNUM 2, 2\n"
           "LOADCONST 3, #16744448\nLOADCONST 4, #2105504\nLOADNUM 5, 320\nLOADNUM 6, 240\n"
           "CALL 0, 7, 1\n"
           "GETGLOBAL 0, \"displaytransitionfx\"\nLOADNUM 1, 2\nLOADNUM 2, 115\nLOADNUM 3, 1\n"
           "CALL 0, 4, 1\nRETURN 0, 1, 0\n",
       false},
      {"error requester", std::string(LOAD_MISSING) + "RETURN 0, 1, 0\n", true},
      {"a program it waits for",
       std::string(PRINT_READY) + "GETGLOBAL 0, \"execute\"\nLOADCONST 1, \"sleep 30\"\n" +
           "CALL 0, 2, 1\nRETURN 0, 1, 0\n",
       false},
  };
  const Bytes program = e2e::ReadFile(e2e::PLAYER), plugin = e2e::ReadFile(TESTLIB);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes game;
    std::string error;
    ASSERT_TRUE(qmasm::AppendApplet(program, {{"testlib", plugin}}, true, e2e::Assemble(c.text),
                                    &game, &error))
        << error;
    e2e::TempDir dir;
    const std::string temp = dir / "temp";
    ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
    e2e::WriteFile(dir / "game", game, 0755);
    std::string ini = "TEMPDIR = \"" + temp + "\"\n";
    if (!c.requester) ini += "DEBUGDEVICE = stdout\n";
    e2e::WriteFile(dir / "game.ini", Bytes(ini.begin(), ini.end()));

    // GTK keeps caches to the end of the process; the sanitizer's other
    // options stay as they were, for this player and for the next ones.
    const char* sanitizer = getenv("ASAN_OPTIONS");
    const bool had = sanitizer != nullptr;
    const std::string saved = had ? sanitizer : "";
    if (c.requester)
      setenv("ASAN_OPTIONS", (saved + (had ? ":" : "") + "detect_leaks=0").c_str(), 1);
    e2e::Child child(dir / "game", {}, server_->name(), dir.path());
    if (c.requester && had) setenv("ASAN_OPTIONS", saved.c_str(), 1);
    if (c.requester && !had) unsetenv("ASAN_OPTIONS");
    bool started = e2e::WaitFor([&] {
      if (child.Exited()) return true;
      if (!c.requester) return e2e::ReadText(dir / ".stdout") == "ready\n";
      std::string tree;
      server_->run({"xwininfo", "-root", "-tree"}, nullptr, &tree);
      return tree.find("\"QuillmerePlayer\"") != std::string::npos;
    });
    ASSERT_TRUE(started && !child.Exited()) << e2e::ReadText(dir / ".stdout");
    ASSERT_EQ(entries(temp).size(), 1u) << "the run keeps one temporary directory";

    // Never kill(-1): once the child is reaped its id is -1.
    ASSERT_GT(child.Pid(), 0);
    auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(child.Pid(), SIGTERM), 0);
    EXPECT_TRUE(e2e::WaitFor([&] { return child.Exited(); }, ENDS_WITHIN));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - signalled);
    e2e::RunResult r = child.Finish();
    EXPECT_EQ(r.status, 128 + SIGTERM) << "after " << took.count() << " ms";
    EXPECT_TRUE(entries(temp).empty()) << "files left in " << temp;
  }
}

// A save that the end of the run cuts short leaves nothing beside its
// target. CopyFile whose status callback reads a pipe that gives a few
// bytes and then nothing holds the player inside the copy, its new file
// begun, when the signal comes: a termination signal ends the run within a
// second though neither the copy nor the read looks for it, and SIGKILL
// ends it at once. Either way the target keeps its old contents and its
// folder holds nothing else.
TEST_F(Ending, ASaveCutShortLeavesNothingBesideItsTarget) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    e2e::TempDir dir;
    const std::string out = dir / "out", pipe = dir / "pipe", source = dir / "source.bin";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    const std::string old = "the old contents\n";
    e2e::WriteFile(out + "/target.bin", Bytes(old.begin(), old.end()));
    e2e::WriteFile(source, Bytes(40000, 's'));
    // Held open for reading and writing, the pipe opens for the player at
    // once and never ends.
    const int held = open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(write(held, "the first bytes", 15), 15);
    const std::string text =
        std::string(PRINT_READY) + "GETGLOBAL 0, \"copyfile\"\nLOADCONST 1, \"" + source +
        "\"\nLOADCONST 2, \"" + out + "\"\nLOADCONST 3, \"target.bin\"\nCLOSURE 4 f\n" +
        "CALL 0, 5, 1\n" + PRINT_AFTER + "RETURN 0, 1, 0\n.function f\n.params 1\n" +
        // The overwrite message is answered yes; the first status message,
        // which comes once a block is written, reads the pipe.
        "GETTABLE 1, 0, \"action\"\nEQ 1, 1, #1\nJUMP overwrite\n" +
        "GETGLOBAL 1, \"openfile\"\nLOADNUM 2, 9\nLOADCONST 3, \"" + pipe +
        "\"\nCALL 1, 3, 1\nGETGLOBAL 1, \"readline\"\nLOADNUM 2, 9\nCALL 1, 2, 1\n" +
        "RETURN 0, 1\noverwrite:\nLOADNUM 1, 1\nRETURN 1, 2\n.end\n";
    e2e::WriteFile(dir / "a.qma", e2e::Assemble(text));
    e2e::Child child(e2e::PLAYER, {"-quiet", "-debugdevice", "stdout", dir / "a.qma"},
                     server_->name(), dir.path());
    ASSERT_GT(child.Pid(), 0);
    // The copy has begun once the player holds a file of the folder open.
    const std::string fds = "/proc/" + std::to_string(child.Pid()) + "/fd";
    bool begun = e2e::WaitFor([&] {
      for (const std::string& fd : entries(fds)) {
        char target[4096];
        ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(out + "/", 0) == 0)
          return true;
      }
      return child.Exited();
    });
    ASSERT_TRUE(begun && !child.Exited()) << e2e::ReadText(dir / ".stdout");
    ASSERT_EQ(kill(child.Pid(), signal), 0);
    EXPECT_TRUE(e2e::WaitFor([&] { return child.Exited(); }, ENDS_WITHIN));
    e2e::RunResult r = child.Finish();
    close(held);
    EXPECT_EQ(r.status, signal == SIGKILL ? -1 : 128 + signal);
    EXPECT_EQ(r.out, "ready\n");
    EXPECT_EQ(entries(out), std::vector<std::string>{"target.bin"});
    EXPECT_EQ(e2e::ReadText(out + "/target.bin"), old);
  }
}

// An anim stream that SIGKILL ends halfway leaves nothing behind: not in
// the temporary folder (where its index collects) and not beside its
// target, which keeps its old contents.
TEST_F(Ending, AnAnimStreamKilledHalfwayLeavesNothingBehind) {
  e2e::TempDir dir;
  const std::string out = dir / "out", temp = dir / "temp";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(temp.c_str(), 0755), 0);
  const std::string old = "the old contents\n";
  e2e::WriteFile(out + "/stream.avi", Bytes(old.begin(), old.end()));
  std::string frame = "GETGLOBAL 0, \"writeanimframe\"\nLOADNUM 1, 1\nLOADNUM 2, 1\nCALL 0, 3, 1\n";
  const std::string text =
      "GETGLOBAL 0, \"createbrush\"\nLOADNUM 1, 1\nLOADNUM 2, 32\nLOADNUM 3, 32\n"
      "LOADNUM 4, 255\nCALL 0, 5, 1\n"
      "GETGLOBAL 0, \"beginanimstream\"\nLOADNUM 1, 1\nLOADCONST 2, \"" +
      out + "/stream.avi\"\nLOADNUM 3, 32\nLOADNUM 4, 32\nLOADNUM 5, 1\nCALL 0, 6, 1\n" + frame +
      frame + PRINT_READY + "GETGLOBAL 0, \"wait\"\nLOADNUM 1, 30\nLOADNUM 2, 0\nCALL 0, 3, 1\n" +
      PRINT_AFTER + "RETURN 0, 1, 0\n";
  e2e::WriteFile(dir / "a.qma", e2e::Assemble(text));
  e2e::Child child(e2e::PLAYER,
                   {"-quiet", "-debugdevice", "stdout", "-tempdir", temp, dir / "a.qma"},
                   server_->name(), dir.path());
  ASSERT_GT(child.Pid(), 0);
  const bool ready =
      e2e::WaitFor([&] { return child.Exited() || e2e::ReadText(dir / ".stdout") == "ready\n"; });
  ASSERT_TRUE(ready && !child.Exited()) << e2e::ReadText(dir / ".stdout");
  ASSERT_EQ(kill(child.Pid(), SIGKILL), 0);
  EXPECT_TRUE(e2e::WaitFor([&] { return child.Exited(); }, ENDS_WITHIN));
  e2e::RunResult r = child.Finish();
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(entries(temp), std::vector<std::string>{});
  EXPECT_EQ(entries(out), std::vector<std::string>{"stream.avi"});
  EXPECT_EQ(e2e::ReadText(out + "/stream.avi"), old);
}

// The window manager's close request (WM_DELETE_WINDOW) while the script
// waits in Wait(30, #SECONDS) with no "closewindow" handler ends the run at
// once, as it does in WaitEvent: status 0, and the script goes no further.
TEST_F(Ending, CloseRequestDuringAWait) {
  const std::string text = std::string(PRINT_READY) +
                           "GETGLOBAL 0, \"wait\"\nLOADNUM 1, 30\nLOADNUM 2, 0\nCALL 0, 3, 1\n" +
                           PRINT_AFTER + "RETURN 0, 1, 0\n";
  e2e::TempDir dir;
  e2e::WriteFile(dir / "a.qma", e2e::Assemble(text));
  Display* x = XOpenDisplay(server_->name().c_str());
  ASSERT_NE(x, nullptr);
  e2e::Child child(e2e::PLAYER, {"-quiet", "-debugdevice", "stdout", dir / "a.qma"},
                   server_->name(), dir.path());
  Window window = e2e::ShownWindow(x, &child);
  ASSERT_NE(window, 0u) << "no window was shown";
  ASSERT_TRUE(e2e::WaitFor([&] { return e2e::ReadText(dir / ".stdout") == "ready\n"; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well inside the wait
  ASSERT_FALSE(child.Exited());
  e2e::CloseWindow(x, window);
  EXPECT_TRUE(e2e::WaitFor([&] { return child.Exited(); }, ENDS_WITHIN));
  e2e::RunResult r = child.Finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ready\n");
  EXPECT_EQ(r.err, "");
  XCloseDisplay(x);
}

// A script reading standard input waits as any other wait does: with the
// input a pipe held open that never sends, a close request (no
// "closewindow" handler), Escape under EscapeQuit(True) or SIGTERM during
// ConsolePrompt or DebugPrompt ends the run at once with the normal
// shut-down: the status of that ending, the script goes no further, and
// the 2,000 lines written to a file it left open are all on disk.
TEST_F(Ending, ConsoleReadsEndLikeEveryWait) {
  const bool xdotool = std::system("command -v xdotool > /dev/null") == 0;
  using How = e2e::EndBy;
  struct Case {
    const char* name;
    const char* command;
    How how;
    int status;
  };
  const Case cases[] = {
      {"ConsolePrompt, close request", "consoleprompt", How::Close, 0},
      {"ConsolePrompt, Escape", "consoleprompt", How::Escape, 0},
      {"ConsolePrompt, SIGTERM", "consoleprompt", How::Term, 128 + SIGTERM},
      {"DebugPrompt, close request", "debugprompt", How::Close, 0},
      {"DebugPrompt, Escape", "debugprompt", How::Escape, 0},
      {"DebugPrompt, SIGTERM", "debugprompt", How::Term, 128 + SIGTERM},
  };
  Display* x = XOpenDisplay(server_->name().c_str());
  ASSERT_NE(x, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.how == How::Escape && !xdotool) continue;
    // EscapeQuit(True); OpenFile(1, "out.txt", #MODE_WRITE); for i = 1 to
    // 2000: WriteLine(1, i); "ready"; the prompt; "after" to both.
    const std::string text =
        ".line 1\n"
        "GETGLOBAL 0, \"escapequit\"\nLOADNUM 1, 1\nCALL 0, 2, 1\n" +
        std::string(e2e::WRITE_2000_LINES) + PRINT_READY + ".line 2\nGETGLOBAL 0, \"" + c.command +
        "\"\nLOADCONST 1, \"\"\nCALL 0, 2, 2\n" + PRINT_AFTER +
        "GETGLOBAL 0, \"writeline\"\nLOADNUM 1, 1\nLOADCONST 2, \"after\"\nCALL 0, 3, 1\n"
        "RETURN 0, 1, 0\n";
    e2e::TempDir dir;
    e2e::WriteFile(dir / "a.qma", e2e::Assemble(text));
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    e2e::Child child(e2e::PLAYER, {"-quiet", "-debugdevice", "stdout", dir / "a.qma"},
                     server_->name(), dir.path(), nullptr, input[0]);
    close(input[0]);
    Window window = e2e::ShownWindow(x, &child);
    ASSERT_NE(window, 0u) << "no window was shown";
    ASSERT_TRUE(e2e::WaitFor([&] { return e2e::ReadText(dir / ".stdout") == "ready\n"; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well inside the read
    ASSERT_FALSE(child.Exited());
    ASSERT_GT(child.Pid(), 0);
    ASSERT_NO_FATAL_FAILURE(e2e::EndWait(*server_, x, window, child.Pid(), c.how));
    EXPECT_TRUE(e2e::WaitFor([&] { return child.Exited(); }, ENDS_WITHIN));
    e2e::RunResult r = child.Finish();
    close(input[1]);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "ready\n");
    std::ifstream out(dir / "out.txt");
    EXPECT_EQ(e2e::ReadNumberedLines(out), 2000);
  }
  XCloseDisplay(x);
}

// SIGTERM, SIGINT or SIGHUP while Execute waits for "sleep 30": the
// program's process group gets the signal too, the player then shuts down
// as after any signal: status 128 + the signal, the 2,000 lines written to
// a file the script left open are all on disk, the run's temporary
// directory is gone, and no process of the program is left.
TEST_F(Ending, SignalDuringExecute) {
  ASSERT_EQ(access(TESTLIB.c_str(), R_OK), 0) << "build the test plug-ins first";
  // OpenFile(1, "out.txt", #MODE_WRITE); for i = 1 to 2000: WriteLine(1,
  // i); "ready"; Execute("sleep 30"); "after".
  const std::string text = ".line 1\n" + std::string(e2e::WRITE_2000_LINES) + PRINT_READY +
                           "GETGLOBAL 0, \"execute\"\nLOADCONST 1, \"sleep 30\"\nCALL 0, 2, 1\n" +
                           PRINT_AFTER + "RETURN 0, 1, 0\n";
  const Bytes program = e2e::ReadFile(e2e::PLAYER), plugin = e2e::ReadFile(TESTLIB);
  Bytes game;
  std::string error;
  ASSERT_TRUE(
      qmasm::AppendApplet(program, {{"testlib", plugin}}, true, e2e::Assemble(text), &game, &error))
      << error;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    e2e::TempDir dir;
    const std::string temp = dir / "temp";
    ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
    e2e::WriteFile(dir / "game", game, 0755);
    std::string ini = "TEMPDIR = \"" + temp + "\"\nDEBUGDEVICE = stdout\n";
    e2e::WriteFile(dir / "game.ini", Bytes(ini.begin(), ini.end()));
    e2e::Child child(dir / "game", {}, server_->name(), dir.path());
    ASSERT_GT(child.Pid(), 0);
    // The program runs once a child of the player leads a group of its own.
    pid_t group = 0;
    ASSERT_TRUE(e2e::WaitFor([&] {
      for (const ProcessInfo& p : processes())
        if (p.parent == child.Pid() && p.group == p.pid && p.running) group = p.group;
      return group != 0 || child.Exited();
    }));
    ASSERT_NE(group, 0) << e2e::ReadText(dir / ".stdout");
    EXPECT_EQ(e2e::ReadText(dir / ".stdout"), "ready\n");
    ASSERT_EQ(entries(temp).size(), 1u) << "the run keeps one temporary directory";

    ASSERT_EQ(kill(child.Pid(), signal), 0);
    EXPECT_TRUE(e2e::WaitFor([&] { return child.Exited(); }, ENDS_WITHIN));
    e2e::RunResult r = child.Finish();
    EXPECT_EQ(r.status, 128 + signal);
    EXPECT_EQ(r.out, "ready\n");
    std::ifstream out(dir / "out.txt");
    EXPECT_EQ(e2e::ReadNumberedLines(out), 2000);
    EXPECT_TRUE(entries(temp).empty()) << "files left in " << temp;
    for (const ProcessInfo& p : processes())
      EXPECT_FALSE(p.group == group && p.running) << "process " << p.pid << " of the program runs";
  }
}

// With the player the foreground job of a terminal, the program Execute
// waits for takes the terminal for its run (its process group is its own):
// a line typed there reaches it, and the terminal comes back afterwards.
TEST_F(Ending, ExecutedProgramReadsTheTerminal) {
  // "ready"; Execute("head -n 1 > line.txt"); "after".
  const std::string text = std::string(PRINT_READY) +
                           "GETGLOBAL 0, \"execute\"\nLOADCONST 1, \"head -n 1 > line.txt\"\n"
                           "CALL 0, 2, 1\n" +
                           PRINT_AFTER + "RETURN 0, 1, 0\n";
  e2e::TempDir dir;
  e2e::WriteFile(dir / "a.qma", e2e::Assemble(text));
  int terminal = -1;
  pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("DISPLAY", server_->name().c_str(), 1);
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    const std::string applet = dir / "a.qma";
    execl(e2e::PLAYER.c_str(), e2e::PLAYER.c_str(), "-quiet", "-debugdevice", "stdout",
          applet.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // What the terminal shows, read without blocking.
  std::string shown;
  fcntl(terminal, F_SETFL, fcntl(terminal, F_GETFL) | O_NONBLOCK);
  auto read = [&] {
    char buffer[256];
    for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;)
      shown.append(buffer, static_cast<size_t>(n));
  };
  int status = -1;
  auto exited = [&] { return waitpid(pid, &status, WNOHANG) == pid; };
  ASSERT_TRUE(e2e::WaitFor([&] {
    read();
    return shown.find("ready") != std::string::npos;
  })) << shown;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // head is reading
  ASSERT_EQ(write(terminal, "typed\n", 6), 6);
  bool ended = e2e::WaitFor(exited, ENDS_WITHIN);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  read();
  close(terminal);
  EXPECT_TRUE(ended) << shown;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  EXPECT_NE(shown.find("after"), std::string::npos) << shown;
  EXPECT_EQ(e2e::ReadText(dir / "line.txt"), "typed\n");
}

}  // namespace
