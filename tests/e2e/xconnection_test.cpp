// End-to-end runs of a player whose X display goes away under it, each on
// a private X server of its own: the server ends, the server closes the
// player's connection (XKillClient, as xkill does) or another program
// destroys the player's window, while the script waits in WaitEvent,
// WaitLeftMouse, Wait or a requester, or draws in a loop (with a double
// buffer or without); and the requester's own connection killed while it
// waits for an answer. A lost connection ends the run within seconds with
// status 1, the error on the debug device and a line naming the server on
// standard error; a destroyed window ends the run as a close request
// does. And a display that scales its layers, made 16000x16000 from
// outside while the player's address space is capped: the run ends with
// "Out of memory!" instead of aborting.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <unistd.h>

#include "tests/e2e/player_run.h"
#include "tests/e2e/window_check.h"
#include "tests/platform/xvfb.h"

#if defined(__SANITIZE_ADDRESS__)
#define QM_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_TEST_ASAN 1
#endif
#endif

namespace {

// A run that sees its display go ends at once; the bound leaves room for a
// sanitizer build on a busy machine. Without the mending it never ended.
constexpr auto ENDS_WITHIN = std::chrono::seconds(8);

const char* const REQUEST_TITLE = "QmAsk";

const std::string PRINT_READY =
    ".line 1\nGETGLOBAL 0, \"consoleprint\"\nLOADCONST 1, \"ready\"\nCALL 0, 2, 1\n";
const std::string PRINT_AFTER =
    ".line 3\nGETGLOBAL 0, \"consoleprint\"\nLOADCONST 1, \"after\"\nCALL 0, 2, 1\n"
    "RETURN 0, 1, 0\n";

// The viewable top-level window that is (or, with `requester` false, is
// not) the requester's; 0 when none shows within the time.
Window playerWindow(Display* x, e2e::Child* player, bool requester = false) {
  Window found = 0, root = DefaultRootWindow(x);
  e2e::WaitFor([&] {
    Window r, parent, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(x, root, &r, &parent, &children, &count)) {
      for (unsigned i = 0; i < count; i++) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(x, children[i], &a) || a.map_state != IsViewable) continue;
        char* name = nullptr;
        XFetchName(x, children[i], &name);
        const bool titled = name && std::string(name) == REQUEST_TITLE;
        if (name) XFree(name);
        if (titled == requester) found = children[i];
      }
    }
    if (children) XFree(children);
    return found != 0 || player->Exited();
  });
  return found;
}

bool requesterShows(const TestXServer& server) {
  std::string tree;
  server.run({"xwininfo", "-root", "-tree"}, nullptr, &tree);
  return tree.find(std::string("\"") + REQUEST_TITLE + "\"") != std::string::npos;
}

enum class Gone { ServerEnds, ClientKilled, WindowDestroyed, RequesterKilled };

struct Wait {
  const char* name;
  std::string steps;  // after "ready"; the script never gets past them
  bool requester = false;
  // The command that was running when the display went, which the report
  // names (none: the loss was seen between two of the script's
  // instructions), and the line it reports.
  const char* command = nullptr;
  int line = 1;
};

void PrintTo(const Wait& w, std::ostream* out) { *out << w.name; }
struct Ending {
  const char* name;
  Gone how;
};

// Runs an applet that prints "ready" and then waits as `w` says, takes its
// display away as `end` says, and checks how the run ended.
void endWhileWaiting(const Wait& w, const Ending& end) {
  // GTK keeps caches to the end of the process; the other options stay.
  const char* sanitizer = getenv("ASAN_OPTIONS");
  const std::string quietLeaks = (sanitizer ? std::string(sanitizer) + ":" : "") + "detect_leaks=0";
  SCOPED_TRACE(std::string(w.name) + ", " + end.name);
  TestXServer server(24);
  if (!server.running()) GTEST_SKIP() << "Xvfb is not available";
  e2e::TempDir dir;
  e2e::WriteFile(dir / "a.qma", e2e::Assemble(PRINT_READY + w.steps + PRINT_AFTER));
  e2e::Child player(e2e::PLAYER, {"-quiet", "-debugdevice", "stdout", dir / "a.qma"}, server.name(),
                    dir.path(), w.requester ? quietLeaks.c_str() : sanitizer);
  Display* x = XOpenDisplay(server.name().c_str());
  ASSERT_NE(x, nullptr);
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const bool ready = e2e::WaitFor([&] {
    if (player.Exited()) return true;
    if (e2e::ReadText(dir / ".stdout") != "ready\n") return false;
    return !w.requester || requesterShows(server);
  });
  const Window window = playerWindow(x, &player);
  ASSERT_TRUE(ready && window != 0u && !player.Exited())
      << e2e::ReadText(dir / ".stdout") << e2e::ReadText(dir / ".stderr");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well inside the wait
  ASSERT_FALSE(player.Exited());
  switch (end.how) {
    case Gone::ServerEnds:
      XCloseDisplay(x);  // the test's own connection would end the test
      x = nullptr;
      server.stop();
      break;
    case Gone::ClientKilled:
      XKillClient(x, window);
      XSync(x, False);
      break;
    case Gone::WindowDestroyed:
      XDestroyWindow(x, window);
      XSync(x, False);
      break;
    case Gone::RequesterKilled: {
      // GTK's own connection: the dialog can no longer be answered.
      const Window dialog = playerWindow(x, &player, true);
      ASSERT_NE(dialog, 0u);
      XKillClient(x, dialog);
      XSync(x, False);
      break;
    }
  }
  const auto gone = std::chrono::steady_clock::now();
  const bool ended = e2e::WaitFor([&] { return player.Exited(); }, ENDS_WITHIN);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - gone);
  EXPECT_TRUE(ended) << "still running " << took.count() << " ms after";
  if (!ended) kill(player.Pid(), SIGKILL);
  const e2e::RunResult r = player.Finish();
  if (x) XCloseDisplay(x);
  if (end.how == Gone::WindowDestroyed) {
    // As a close request without a "closewindow" handler.
    EXPECT_EQ(r.status, 0) << "after " << took.count() << " ms";
    EXPECT_EQ(r.out, "ready\n");
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_EQ(r.status, 1) << "after " << took.count() << " ms";
    // The report says what went (not that a display never opened) and names
    // the command that ran, if one did.
    EXPECT_EQ(r.out, "ready\n" + (dir / "a.qma") + ":" + std::to_string(w.line) +
                         ": No connection to the X display!" +
                         (w.command ? std::string(" (In function: ") + w.command + ")" : "") +
                         "\n");
    // Once, however many of the player's connections to it broke.
    EXPECT_EQ(r.err, "The connection to X server \"" + server.name() + "\" was lost.\n");
  }
}

// The waits a script never gets past.
const std::vector<Wait>& waits() {
  static const std::vector<Wait> all = {
      {"WaitEvent", "loop:\nGETGLOBAL 0, \"waitevent\"\nCALL 0, 1, 1\nJUMP loop\n", false,
       "WaitEvent"},
      {"WaitLeftMouse", "GETGLOBAL 0, \"waitleftmouse\"\nCALL 0, 1, 1\n", false, "WaitLeftMouse"},
      {"Wait(30, #SECONDS)", "GETGLOBAL 0, \"wait\"\nLOADNUM 1, 30\nLOADNUM 2, 0\nCALL 0, 3, 1\n",
       false, "Wait"},
      {"drawing loop",
       ".line 2\nGETGLOBAL 0, \"setfillstyle\"\nLOADNUM 1, 1  ; #FILLCOLOR\nCALL 0, 2, 1\n"
       "LOADNUM 5, 0\nLOADCONST 6, #2000000000\nLOADNUM 7, 1\nJUMP test\n"
       "body:\nGETGLOBAL 0, \"box\"\nLOADNUM 1, 10\nLOADNUM 2, 10\nLOADNUM 3, 100\n"
       "LOADNUM 4, 100\nCALL 0, 5, 1\ntest:\nFORLOOP 5 body\n",
       false, nullptr, 2},
      {"double-buffered drawing loop",
       ".line 2\nGETGLOBAL 0, \"begindoublebuffer\"\nCALL 0, 1, 1\n"
       "GETGLOBAL 0, \"setfillstyle\"\nLOADNUM 1, 1  ; #FILLCOLOR\nCALL 0, 2, 1\n"
       "loop:\nGETGLOBAL 0, \"box\"\nLOADNUM 1, 10\nLOADNUM 2, 10\nLOADNUM 3, 100\n"
       "LOADNUM 4, 100\nCALL 0, 5, 1\nGETGLOBAL 0, \"flip\"\nCALL 0, 1, 1\nJUMP loop\n",
       false, nullptr, 2},
      {"SystemRequest",
       "GETGLOBAL 0, \"systemrequest\"\nLOADCONST 1, \"" + std::string(REQUEST_TITLE) +
           "\"\nLOADCONST 2, \"Sure?\"\nLOADCONST 3, \"Yes|No\"\nCALL 0, 4, 1\n",
       true, "SystemRequest"},
  };
  return all;
}

// A name of letters and digits for a test, from a wait's name.
std::string testName(const ::testing::TestParamInfo<Wait>& info) {
  std::string name;
  for (const char* c = info.param.name; *c; ++c)
    if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
  return name;
}

// One test a wait, with every way the display goes, so that each stays
// short on a small machine.
class XConnectionGone : public ::testing::TestWithParam<Wait> {};

TEST_P(XConnectionGone, ARunWhoseDisplayGoesAwayEnds) {
  ASSERT_EQ(access(e2e::PLAYER.c_str(), X_OK), 0) << "build the quillmere program first";
  const Ending endings[] = {{"the server ends", Gone::ServerEnds},
                            {"XKillClient", Gone::ClientKilled},
                            {"window destroyed", Gone::WindowDestroyed},
                            {"the requester's client killed", Gone::RequesterKilled}};
  for (const Ending& end : endings) {
    if (end.how == Gone::RequesterKilled && !GetParam().requester) continue;
    endWhileWaiting(GetParam(), end);
  }
}

INSTANTIATE_TEST_SUITE_P(InEachWait, XConnectionGone, ::testing::ValuesIn(waits()), testName);

// Every other requester, while its dialog shows, when the server ends: the
// run ends with the lost display and status 1, neither hanging in the
// toolkit (a string requester with an initial text) nor crashing in it
// (the choosers and the font requester make cursors as the server goes).
// One test a requester.
std::vector<Wait> requesters() {
  const std::string title = std::string("\"") + REQUEST_TITLE + "\"";
  const std::string list = "GETGLOBAL 0, \"listrequest\"\nLOADCONST 1, " + title +
                           "\nLOADCONST 2, \"Pick\"\nNEWTABLE 3, 2, 0\nLOADCONST 4, \"one\"\n"
                           "LOADCONST 5, \"two\"\nSETLIST 3, 1\nCALL 0, 4, 2\n";
  return {
      {"StringRequest with an initial text",
       e2e::Call("stringrequest", {title, "\"Your name\"", "\"abc\""}), true, "StringRequest"},
      {"FileRequest", e2e::Call("filerequest", {title, "\"txt\""}), true, "FileRequest"},
      {"PathRequest", e2e::Call("pathrequest", {title}), true, "PathRequest"},
      {"FontRequest", e2e::Call("fontrequest", {title, "\"Sans\"", "20"}), true, "FontRequest"},
      {"ListRequest", list, true, "ListRequest"},
      {"ColorRequest", e2e::Call("colorrequest", {title, "#0x102030"}), true, "ColorRequest"},
  };
}

class XConnectionRequester : public ::testing::TestWithParam<Wait> {};

TEST_P(XConnectionRequester, EndsWhenItsServerEnds) {
  ASSERT_EQ(access(e2e::PLAYER.c_str(), X_OK), 0) << "build the quillmere program first";
  endWhileWaiting(GetParam(), {"the server ends", Gone::ServerEnds});
}

INSTANTIATE_TEST_SUITE_P(Every, XConnectionRequester, ::testing::ValuesIn(requesters()), testName);

// The player runs under a 2 GiB address space; its window is made
// 16000x16000 by another program, so the scaled layers no longer fit.
// Whether the script waits in WaitEvent or computes between polls, the run
// ends with the out-of-memory error and status 1; nothing aborts. (The
// sanitizers need far more address space than the cap leaves.)
TEST(XConnection, AScaledDisplayMadeHugeFromOutsideRunsOutOfMemoryCleanly) {
#ifdef QM_TEST_ASAN
  GTEST_SKIP() << "AddressSanitizer cannot run under a capped address space";
#endif
  ASSERT_EQ(access(e2e::PLAYER.c_str(), X_OK), 0) << "build the quillmere program first";
  TestXServer server(24);
  if (!server.running()) GTEST_SKIP() << "Xvfb is not available";
  Display* x = XOpenDisplay(server.name().c_str());
  ASSERT_NE(x, nullptr);
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  // A red layer over the whole drawing, shown at 640x480 by scaling.
  const std::string head = e2e::LayerScaledApplet(640, 480) + e2e::Call("enablelayers", {}) +
                           e2e::Call("setfillstyle", {"1"}) +  // #FILLCOLOR
                           e2e::Call("box", {"0", "0", "640", "480", "#0xFF0000"}) +
                           e2e::Call("consoleprint", {"\"ready\""});
  struct Case {
    const char* name;
    std::string loop;
    const char* where;  // the report's place
  };
  const Case cases[] = {
      {"WaitEvent", "loop:\nGETGLOBAL 0, \"waitevent\"\nCALL 0, 1, 1\nJUMP loop\n",
       "(In function: WaitEvent)"},
      {"computing", ".line 2\nloop:\nLOADNUM 1, 1\nJUMP loop\n", ":2: Out of memory!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    e2e::WriteFile(dir / "a.qma", e2e::Assemble(head + c.loop + "RETURN 0, 1, 0\n"));
    e2e::Child player("/bin/sh",
                      {"-c", "ulimit -v 2097152 && exec \"$0\" \"$@\"", e2e::PLAYER, "-quiet",
                       "-debugdevice", "stdout", dir / "a.qma"},
                      server.name(), dir.path());
    const bool ready = e2e::WaitFor(
        [&] { return e2e::ReadText(dir / ".stdout") == "ready\n" || player.Exited(); });
    const Window window = e2e::ShownWindow(x, &player);
    ASSERT_TRUE(ready && window != 0u && !player.Exited()) << e2e::ReadText(dir / ".stdout");
    XResizeWindow(x, window, 16000, 16000);
    XSync(x, False);
    const bool ended = e2e::WaitFor([&] { return player.Exited(); }, std::chrono::seconds(30));
    EXPECT_TRUE(ended);
    if (!ended) kill(player.Pid(), SIGKILL);
    const e2e::RunResult r = player.Finish();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Out of memory!"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.where), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
  }
  XCloseDisplay(x);
}

}  // namespace
