// The dos library's external programs: Execute waits, Run returns at once
// or reports the end through "RunFinished", executable files run as
// programs and other paths with an extension go to a fake xdg-open, and a
// storm of runs costs little address space.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "display/display.h"
#include "engine/engine.h"
#include "platform/linux/platform.h"
#include "runtime/runtime.h"
#include "runtime/runtime_private.h"
#include "tests/support/harness.h"

namespace {

using Clock = std::chrono::steady_clock;

// The fields of each "RunFinished" message a handler received, as text
// ("-" for a field that is absent).
struct FinishedMessage {
  std::string program, args, runUserData, userData;
};
std::vector<FinishedMessage> finished;

std::string fieldText(VmState* L, const char* name) {
  VmPushString(L, name);
  VmRawGet(L, 1);
  std::string text = VmType(L, -1) == VM_TYPE_STRING ? VmToString(L, -1) : "-";
  VmSetTop(L, -2);
  return text;
}

int onRunFinished(VmState* L) {
  if (fieldText(L, "action") == "RunFinished")
    finished.push_back({fieldText(L, "program"), fieldText(L, "args"), fieldText(L, "runuserdata"),
                        fieldText(L, "userdata")});
  return 0;
}

// The process ids of this process's children and whether each has ended
// (a zombie), from /proc.
std::map<int, bool> childProcesses() {
  std::map<int, bool> children;
  DIR* proc = opendir("/proc");
  if (!proc) return children;
  while (dirent* e = readdir(proc)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    // A process may end between the listing and the read, which then
    // fails (with ESRCH): it is no child left behind.
    int fd = open((std::string("/proc/") + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[1024];
    ssize_t n = read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) continue;
    std::string stat(buffer, static_cast<size_t>(n));
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == getpid())
      children[pid] = state == 'Z';
  }
  closedir(proc);
  return children;
}

// The threads of this process.
int threadCount() {
  int n = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  while (dirent* e = readdir(tasks))
    if (e->d_name[0] != '.') n++;
  closedir(tasks);
  return n;
}

// The address space this process holds, in KiB.
long addressSpaceKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return std::atol(line.c_str() + 7);
  return -1;
}

// The event library and the cross-thread list, as a player has them, while
// the record lives.
struct EventsOn {
  PlayerHarness& p;
  VmState* L = p.L;
  explicit EventsOn(PlayerHarness& harness) : p(harness) {
    EXPECT_EQ(InitEventQueue(), ERR_NONE);
    VmPushValue(L, VM_GLOBALS_INDEX);
    EXPECT_EQ(OpenEventLibrary(L), ERR_NONE);
    VmSetTop(L, 0);
    OpenThreadEventList();
  }
  ~EventsOn() {
    FreeAllEvents(L);
    FreeEventQueue(L);
    CloseThreadEventList();
  }
  // InstallEventHandler({runfinished = onRunFinished}[, userData]).
  ErrorCode listenForRunFinished(const char* userData) {
    VmSetTop(L, 0);
    VmNewTable(L);
    VmPushString(L, "runfinished");
    VmPushCClosure(L, onRunFinished, 0);
    VmSetTable(L, -3);
    if (userData) VmPushString(L, userData);
    ErrorCode error = p.Call("InstallEventHandler", userData ? 2 : 1);
    VmSetTop(L, 0);
    return error;
  }
};

class DosProgramTest : public ::testing::Test {
 protected:
  PlayerHarness p;
  VmState* L = p.L;
  std::string dir;
  std::string oldPath;

  void SetUp() override {
    char templ[] = "/tmp/qmprogXXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
    oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    // A fake desktop opener that notes what it was asked to open.
    ASSERT_EQ(mkdir((dir + "/bin").c_str(), 0755), 0);
    writeScript("bin/xdg-open", "#!/bin/sh\necho \"$1\" > " + dir + "/opened\n", 0755);
    setenv("PATH", (dir + "/bin:" + oldPath).c_str(), 1);
    finished.clear();
  }
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    std::system(("rm -rf " + dir).c_str());
  }

  void writeScript(const std::string& name, const std::string& text, mode_t mode) {
    std::ofstream(dir + "/" + name) << text;
    chmod((dir + "/" + name).c_str(), mode);
  }
  static std::string readFile(const std::string& name) {
    std::ifstream in(name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool exists(const std::string& name) { return access(name.c_str(), F_OK) == 0; }
  ErrorCode call(const char* name, const std::string& line) {
    VmSetTop(L, 0);
    VmPushString(L, line.c_str());
    return p.Call(name, 1);
  }
};

TEST_F(DosProgramTest, ExecuteWaitsAndParsesTheLine) {
  ASSERT_EQ(mkdir((dir + "/my tools").c_str(), 0755), 0);
  writeScript("my tools/tool.sh", "#!/bin/sh\nsleep 0.2\necho ran \"$1\" > \"$2\"\n", 0755);
  ASSERT_EQ(call("Execute", "\"" + dir + "/my tools/tool.sh\" first " + dir + "/out"), 0);
  EXPECT_EQ(readFile(dir + "/out"), "ran first\n");
  EXPECT_FALSE(exists(dir + "/opened"));  // an executable runs, whatever its name

  struct Case {
    std::string line;
    ErrorCode error;
  } cases[] = {{"", ERR_WRONGUSAGE},
               {"\"" + dir + "/my tools/tool.sh", ERR_WRONGUSAGE},
               {"\"\" x", ERR_WRONGUSAGE}};
  for (const Case& c : cases) EXPECT_EQ(call("Execute", c.line), c.error) << c.line;

  // A file that is not executable is a document for the desktop opener.
  writeScript("doc.txt", "text\n", 0644);
  ASSERT_EQ(call("Execute", dir + "/doc.txt"), 0);
  EXPECT_EQ(readFile(dir + "/opened"), dir + "/doc.txt\n");
}

TEST_F(DosProgramTest, RunReturnsAtOnceOrReportsTheEnd) {
  // The program waits (at most ten seconds) for a gate file beside its
  // output, so a Run that waited for it would take that long however loaded
  // the machine is, and one that returns at once finds no output yet.
  writeScript("slow.sh",
              "#!/bin/sh\ni=0\nwhile [ ! -e \"$1.go\" ] && [ $i -lt 200 ]; do sleep 0.05; "
              "i=$((i+1)); done\necho done > \"$1\"\n",
              0755);
  Clock::time_point start = Clock::now();
  ASSERT_EQ(call("Run", dir + "/slow.sh " + dir + "/first"), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(exists(dir + "/first"));
  writeScript("first.go", "", 0644);
  writeScript("second.go", "", 0644);

  EventsOn events(p);
  writeScript("quick.sh", "#!/bin/sh\necho quick > \"" + dir + "/third\"\n", 0755);
  ASSERT_EQ(events.listenForRunFinished("handler's"), 0);
  VmSetTop(L, 0);
  VmPushString(L, (dir + "/slow.sh   " + dir + "/second").c_str());
  VmPushBoolean(L, 1);
  VmPushString(L, "mine");
  ASSERT_EQ(p.Call("Run", 3), 0);
  ASSERT_EQ(call("Run", dir + "/quick.sh"), 0);
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  while (finished.size() < 2 && Clock::now() < deadline) {
    VmSetTop(L, 0);
    ASSERT_EQ(p.Call("CheckEvents", 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(finished.size(), 2u) << "waited 10 s for both programs' RunFinished messages";
  // Each message tells which program ended: its path, its arguments (the
  // empty string for none) and the run's own user data when it has one,
  // beside the handler's user data.
  std::map<std::string, FinishedMessage> expected = {
      {dir + "/slow.sh", {dir + "/slow.sh", dir + "/second", "mine", "handler's"}},
      {dir + "/quick.sh", {dir + "/quick.sh", "", "-", "handler's"}},
  };
  for (const FinishedMessage& m : finished) {
    SCOPED_TRACE(m.program);
    ASSERT_EQ(expected.count(m.program), 1u);
    const FinishedMessage& want = expected[m.program];
    EXPECT_EQ(m.args, want.args);
    EXPECT_EQ(m.runUserData, want.runUserData);
    EXPECT_EQ(m.userData, want.userData);
    expected.erase(m.program);
  }
  EXPECT_EQ(readFile(dir + "/second"), "done\n");
  EXPECT_EQ(readFile(dir + "/third"), "quick\n");
}

// A storm of runs that the script hears the end of, none handled yet:
// every running program costs little address space (a script may have
// thousands running under a capped one), every one reports its end, none
// is left unreaped, and the watching ends with the last program.
TEST_F(DosProgramTest, ARunStormCostsLittleAddressSpaceAndEveryRunReportsItsEnd) {
  constexpr int RUNS = 64;
  // A thread of its own would cost each run 8 MiB of stack and, once it
  // allocates, a malloc arena of 64 MiB; the one watcher costs that once.
  constexpr long ONE_THREAD_KIB = (8 + 64 + 8) * 1024;
  constexpr long MOST_KIB_PER_RUN = 256;
  EventsOn events(p);
  ASSERT_EQ(events.listenForRunFinished(nullptr), 0);
  std::map<int, bool> before = childProcesses();
  const int threadsBefore = threadCount();
  const long spaceBefore = addressSpaceKiB();
  for (int i = 0; i < RUNS; i++) ASSERT_EQ(call("Run", "/bin/true"), 0) << i;
  EXPECT_LT(addressSpaceKiB() - spaceBefore, ONE_THREAD_KIB + RUNS * MOST_KIB_PER_RUN)
      << "address space taken by " << RUNS << " runs";
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  while (finished.size() < RUNS && Clock::now() < deadline) {
    VmSetTop(L, 0);
    ASSERT_EQ(p.Call("CheckEvents", 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(finished.size(), static_cast<size_t>(RUNS));
  auto leftChildren = [&] {
    int n = 0;
    for (const auto& [pid, ended] : childProcesses()) n += before.count(pid) ? 0 : 1;
    return n;
  };
  deadline = Clock::now() + std::chrono::seconds(10);
  while ((leftChildren() > 0 || threadCount() > threadsBefore) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(leftChildren(), 0);
  EXPECT_EQ(threadCount(), threadsBefore) << "the watcher outlived the runs";
}

TEST_F(DosProgramTest, RunsLeaveNoZombies) {
  // Fifty programs started without a "RunFinished" handler, and a document
  // for the desktop opener: once every one has ended, none of them is left
  // behind as a child that nobody reaped.
  std::map<int, bool> before = childProcesses();
  for (int i = 0; i < 50; i++) ASSERT_EQ(call("Run", "/bin/true"), 0) << i;
  writeScript("doc.txt", "text\n", 0644);
  ASSERT_EQ(call("Run", dir + "/doc.txt"), 0);
  std::map<int, bool> now;
  auto newChildren = [&](bool endedOnly) {
    int count = 0;
    for (const auto& [pid, ended] : childProcesses())
      if (!before.count(pid) && (ended || !endedOnly)) count++;
    return count;
  };
  // A program still running is waited for (at most five seconds) before
  // the ended ones are counted.
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
  while (newChildren(false) != newChildren(true) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(newChildren(false), 0) << "children of the player left after 51 runs";
  Clock::time_point opened = Clock::now() + std::chrono::seconds(5);
  while (!exists(dir + "/opened") && Clock::now() < opened)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(readFile(dir + "/opened"), dir + "/doc.txt\n");
}

}  // namespace
