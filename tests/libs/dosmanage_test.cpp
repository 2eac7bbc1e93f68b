// The dos library's file management called by name on temporary trees:
// copies, moves, deletes and renames with their callbacks and filters,
// directories, attributes as stat(1) sees them, links and the environment.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "engine/engine.h"
#include "libs/libs.h"
#include "runtime/runtime.h"
#include "tests/support/harness.h"
#include "tests/support/full_disk.h"
#include "tests/support/ordinary_user.h"

namespace {

using Arg = std::variant<double, std::string, bool>;

std::string runCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// What the callback saw, and what it answers: the answer to the n-th
// message of an action (by order of arrival), else the default.
struct CallbackLog {
  std::vector<std::map<std::string, std::string>> messages;
  std::map<int, double> answers;  // index of the message -> answer
  double fallback = 0;
  bool answerTrue = false;  // answer the first message with True
};
CallbackLog* callbackLog = nullptr;

// Answers yes to the overwrite message and goes on at every other.
int overwritingCallback(VmState* L) {
  VmPushString(L, "action");
  VmGetTable(L, 1);
  const bool overwrite = VmToNumber(L, -1) == 1;  // #COPYFILE_OVERWRITE
  VmPushNumber(L, overwrite ? 1 : 0);
  return 1;
}

int recordingCallback(VmState* L) {
  std::map<std::string, std::string> m;
  VmPushNil(L);
  while (VmNext(L, 1)) {
    std::string key = VmToString(L, -2);
    if (VmType(L, -1) == VM_TYPE_NUMBER)
      m[key] = std::to_string(static_cast<long long>(VmToNumber(L, -1)));
    else if (VmType(L, -1) == VM_TYPE_STRING)
      m[key] = VmToString(L, -1);
    VmSetTop(L, -2);
  }
  callbackLog->messages.push_back(m);
  size_t index = callbackLog->messages.size() - 1;
  if (callbackLog->answerTrue && index == 0) {
    VmPushBoolean(L, 1);
    return 1;
  }
  auto it = callbackLog->answers.find(static_cast<int>(index));
  VmPushNumber(L, it != callbackLog->answers.end() ? it->second : callbackLog->fallback);
  return 1;
}

class DosManageTest : public ::testing::Test {
 protected:
  PlayerHarness p;
  VmState* L = p.L;
  std::string dir;
  CallbackLog log;

  void SetUp() override {
    char templ[] = "/tmp/qmmanXXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
    callbackLog = &log;
  }
  void TearDown() override {
    std::system(("chmod -R u+w " + dir + " 2>/dev/null; rm -rf " + dir).c_str());
    callbackLog = nullptr;
  }

  std::string path(const std::string& name) { return dir + "/" + name; }
  void makeFile(const std::string& name, const std::string& bytes) {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  static std::string readFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string& name) {
    struct stat st;
    return lstat(name.c_str(), &st) == 0;
  }
  std::string statOf(const std::string& name) {
    return runCommand("stat -c '%Y %a' '" + name + "'");
  }

  // Pushes the arguments; "CB" stands for the recording callback, "OW" for
  // the one that overwrites, and "NIL" for nil.
  ErrorCode call(const char* name, const std::vector<Arg>& args) {
    VmSetTop(L, 0);
    for (const Arg& a : args) {
      if (const double* d = std::get_if<double>(&a)) {
        VmPushNumber(L, *d);
      } else if (const std::string* s = std::get_if<std::string>(&a)) {
        if (*s == "CB")
          VmPushCClosure(L, recordingCallback, 0);
        else if (*s == "OW")
          VmPushCClosure(L, overwritingCallback, 0);
        else if (*s == "NIL")
          VmPushNil(L);
        else
          VmPushLString(L, s->data(), s->size());
      } else {
        VmPushBoolean(L, std::get<bool>(a));
      }
    }
    return p.Call(name, static_cast<int>(args.size()));
  }
  double number(int index = -1) { return VmToNumber(L, index); }
  std::string text(int index = -1) { return std::string(VmToString(L, index), VmStrLen(L, index)); }
};

TEST_F(DosManageTest, CopyKeepsDatesAndProtection) {
  makeFile("src.txt", std::string(40000, 's'));
  ASSERT_EQ(std::system(("chmod 640 " + path("src.txt") + " && touch -d '2001-02-03 04:05:06' " +
                         path("src.txt"))
                            .c_str()),
            0);
  ASSERT_EQ(call("CopyFile", {path("src.txt"), path("new/deeper")}), 0);
  EXPECT_EQ(readFile(path("new/deeper/src.txt")), std::string(40000, 's'));
  EXPECT_EQ(statOf(path("new/deeper/src.txt")), statOf(path("src.txt")));
  ASSERT_EQ(call("CopyFile", {path("src.txt"), path("new"), std::string("renamed.bin")}), 0);
  EXPECT_EQ(statOf(path("new/renamed.bin")), statOf(path("src.txt")));

  // A tree: every file keeps its date and protection; a pattern selects
  // files, and with filtering also the subdirectories entered.
  ASSERT_EQ(std::system(("mkdir -p " + path("tree/sub/deep") + " " + path("tree/other") +
                         " && cd " + path("tree") +
                         " && echo 1 > a.txt && echo 2 > b.dat && echo 3 > sub/c.txt && echo 4 > "
                         "sub/deep/d.txt && echo 5 > other/e.txt && chmod 600 a.txt && touch -d "
                         "'1999-12-31 23:59:58' a.txt sub/c.txt")
                            .c_str()),
            0);
  ASSERT_EQ(call("CopyFile", {path("tree"), path("copy")}), 0);
  for (const char* f : {"a.txt", "b.dat", "sub/c.txt", "sub/deep/d.txt", "other/e.txt"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(statOf(path(std::string("copy/") + f)), statOf(path(std::string("tree/") + f)));
  }
  ASSERT_EQ(call("CopyFile", {path("tree/"), path("txt"), std::string("NIL"), std::string("NIL"),
                              std::string("NIL"), std::string("*.txt;sub"), true}),
            0);
  EXPECT_TRUE(exists(path("txt/a.txt")));
  EXPECT_FALSE(exists(path("txt/b.dat")));
  EXPECT_TRUE(exists(path("txt/sub/c.txt")));
  EXPECT_FALSE(exists(path("txt/sub/deep")));  // "deep" is filtered out
  EXPECT_FALSE(exists(path("txt/other")));
  ASSERT_EQ(call("CopyFile", {path("tree"), path("all"), std::string("NIL"), std::string("NIL"),
                              std::string("NIL"), std::string("*.txt"), false}),
            0);
  EXPECT_TRUE(exists(path("all/sub/deep/d.txt")));
  EXPECT_TRUE(exists(path("all/other/e.txt")));
  EXPECT_FALSE(exists(path("all/b.dat")));
}

// Without a callback the kernel copies the bytes; with one they go through
// the watched blocks, and a process refused the link of a descriptor names
// its new files through /proc. All give the same file, over sizes around the block,
// and a file that says it is empty but is not fails both ways.
TEST_F(DosManageTest, CopiesWithAndWithoutCallbackAgree) {
  const std::string tag = std::string("NIL");
  for (size_t size : {size_t{0}, size_t{1}, size_t{16384}, size_t{16385}, size_t{(1 << 20) + 3}}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++) bytes[i] = static_cast<char>(i * 7 + i / 251);
    std::string name("s");
    name += std::to_string(size);
    auto copied = [&](const char* into) { return path(into) + "/" + name; };
    makeFile(name, bytes);
    ASSERT_EQ(
        std::system(("chmod 751 " + path(name) + " && touch -d '2003-04-05 06:07:08' " + path(name))
                        .c_str()),
        0);
    ASSERT_EQ(call("CopyFile", {path(name), path("plain")}), 0);
    ASSERT_EQ(call("CopyFile", {path(name), path("watched"), tag, std::string("CB")}), 0);
    // Where the kernel refuses to link a descriptor by itself (older
    // kernels, a process without the capability), new files are named
    // another way: a child is refused it by a filter.
    pid_t child = fork();
    if (child == 0) {
      sock_filter refuse[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 0, 3),
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
          BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, AT_EMPTY_PATH, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOENT),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      sock_fprog program{static_cast<unsigned short>(std::size(refuse)), refuse};
      if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        _exit(2);
      _exit(call("CopyFile", {path(name), path("unprivileged")}) == 0 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    for (const char* into : {"plain", "watched", "unprivileged"}) {
      SCOPED_TRACE(into);
      EXPECT_EQ(readFile(copied(into)), bytes);
      EXPECT_EQ(statOf(copied(into)), statOf(path(name)));
    }
  }
  // A longer file in the way is cut to the copy.
  makeFile("plain/s1", std::string(5000, 'x'));
  ASSERT_EQ(call("CopyFile", {path("s1"), path("plain")}), 0);
  EXPECT_EQ(readFile(path("plain/s1")), readFile(path("s1")));
  for (const char* callback : {"NIL", "CB"}) {
    SCOPED_TRACE(callback);
    EXPECT_EQ(call("CopyFile",
                   {std::string("/proc/self/status"), path("proc"), tag, std::string(callback)}),
              ERR_READ);
    EXPECT_FALSE(exists(path("proc/status")));
  }
}

// DeleteFile never deletes the root of the file system, by any of its
// names or through a link to it. Each call runs in a child process shut
// in the test's folder (chroot), so that a failure deletes nothing else;
// the folder's file must still be there after each.
TEST_F(DosManageTest, DeleteFileRefusesTheRootOfTheFileSystem) {
  makeFile("kept.txt", "k");
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("/", path("sub/root").c_str()), 0);
  for (const char* name : {"/", "//", "/.", "/sub/..", "/sub/root", "/sub/root/"}) {
    SCOPED_TRACE(name);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (chroot(dir.c_str()) != 0 || chdir("/") != 0) _exit(77);
      _exit(call("DeleteFile", {std::string(name)}) == ERR_WRONGUSAGE ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no chroot here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "not refused";
    ASSERT_TRUE(exists(path("kept.txt")));
  }
}

TEST_F(DosManageTest, CopyRefusals) {
  makeFile("f.txt", "x");
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  makeFile("d/in.txt", "y");
  ASSERT_EQ(symlink("d", path("alias").c_str()), 0);
  struct Case {
    std::vector<Arg> args;
    ErrorCode error;
  } cases[] = {
      {{std::string(""), std::string("")}, ERR_WRONGUSAGE},
      {{path("f.txt"), path("o"), std::string("NIL"), std::string("NIL"), std::string("NIL"),
        std::string("*.txt")},
       ERR_NODIRPATTERN},
      {{path("d"), path("o"), std::string("new")}, ERR_WRONGUSAGE},
      {{path("d"), path("d/inside")}, ERR_WRONGUSAGE},
      {{path("d"), path("d")}, ERR_WRONGUSAGE},
      // Into itself by another name of the folder.
      {{path("d"), path("alias/inner")}, ERR_WRONGUSAGE},
      {{path("d"), path("alias/new/../inner")}, ERR_WRONGUSAGE},
      {{path("missing"), path("o")}, ERR_READFILE},
      {{path("f.txt"), path("o"), std::string(2100, 'n')}, ERR_WRITEFILE},
      // A new name is a name in the destination, never a path out of it.
      {{path("f.txt"), path("d"), std::string("../escaped")}, ERR_WRONGUSAGE},
      {{path("f.txt"), dir, std::string("d/inner")}, ERR_WRONGUSAGE},
      {{path("f.txt"), path("d"), std::string("..")}, ERR_WRONGUSAGE},
      // A file onto itself stays as it is.
      {{path("f.txt"), dir}, ERR_WRONGUSAGE},
      {{path("d/in.txt"), path("d/../d")}, ERR_WRONGUSAGE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("CopyFile", c.args), c.error) << std::get<std::string>(c.args[0]);
  }
  EXPECT_EQ(runCommand("ls -A " + path("d")), "in.txt");
  EXPECT_FALSE(exists(path("escaped")));
  EXPECT_EQ(readFile(path("f.txt")), "x");
  EXPECT_EQ(readFile(path("d/in.txt")), "y");
}

// A copy writes its target as an open writes it: through a link, which
// stays, to the name it gives, and straight into a device (the device
// nodes here are the test's own, like /dev/full and /dev/null), which
// keeps its kind and mode. What the write gives is the result: never
// success without the bytes, and never a device taken away.
TEST_F(DosManageTest, CopiesWriteThroughLinksAndIntoDevices) {
  if (geteuid() != 0) GTEST_SKIP() << "makes device nodes: run as root";
  makeFile("src", "the bytes");
  ASSERT_EQ(chmod(path("src").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
  ASSERT_EQ(mknod(path("out/full").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
  ASSERT_EQ(mknod(path("out/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  for (const char* device : {"out/full", "out/null"})
    ASSERT_EQ(chmod(path(device).c_str(), 0666), 0);
  for (const char* link : {"full", "null"})
    ASSERT_EQ(symlink(link, path(std::string("out/to") + link).c_str()), 0);
  // A named pipe that nobody reads is refused, never waited on.
  ASSERT_EQ(mkfifo(path("out/pipe").c_str(), 0666), 0);
  struct Case {
    const char* name;  // the copy's new name in out
    ErrorCode error;
    const char* made;  // a file the copy makes, or null
  };
  const Case cases[] = {
      {"dangling", ERR_NONE, "made.txt"}, {"tofull", ERR_WRITE, nullptr},
      {"full", ERR_WRITE, nullptr},       {"tonull", ERR_NONE, nullptr},
      {"null", ERR_NONE, nullptr},        {"pipe", ERR_WRITEFILE, nullptr},
  };
  for (const char* callback : {"NIL", "OW"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + callback);
      unlink(path("out/made.txt").c_str());
      unlink(path("out/dangling").c_str());
      ASSERT_EQ(symlink("made.txt", path("out/dangling").c_str()), 0);
      EXPECT_EQ(
          call("CopyFile", {path("src"), path("out"), std::string(c.name), std::string(callback)}),
          c.error);
      if (c.made) {
        EXPECT_EQ(readFile(path(std::string("out/") + c.made)), "the bytes");
        EXPECT_EQ(statOf(path(std::string("out/") + c.made)), statOf(path("src")));
      }
      for (const char* link : {"dangling", "tofull", "tonull"}) {
        struct stat st;
        ASSERT_EQ(lstat(path(std::string("out/") + link).c_str(), &st), 0) << link;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
      }
      for (const char* device : {"full", "null"}) {
        struct stat st;
        ASSERT_EQ(lstat(path(std::string("out/") + device).c_str(), &st), 0) << device;
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << device;
        EXPECT_EQ(st.st_mode & 07777, 0666u) << device;
      }
    }
  }
}

// A pipe or device in what a copy reads is refused (1045, naming it)
// before anything is written: a pipe without a writer would hold the copy
// for ever and a device may never end. The destination is not made, the
// source stays whole, and a pattern that leaves the pipe out copies the
// rest.
TEST_F(DosManageTest, CopiesRefuseAPipeOrDeviceBeforeWriting) {
  ASSERT_EQ(std::system(("mkdir -p " + path("tree/sub") + " && echo t > " + path("tree/t.txt") +
                         " && echo u > " + path("tree/sub/u.txt"))
                            .c_str()),
            0);
  ASSERT_EQ(mkfifo(path("tree/sub/fifo").c_str(), 0644), 0);
  FullDisk other(256 * 1024);
  const std::string nil("NIL");
  struct Case {
    const char* command;
    std::string source;
    std::string destination;  // must be left as it was: missing
    std::vector<Arg> more;
    std::string refused;  // the name in the error
  };
  std::vector<Case> cases;
  for (const char* callback : {"NIL", "CB"}) {
    cases.push_back({"CopyFile",
                     path("tree/sub/fifo"),
                     path("out"),
                     {nil, std::string(callback)},
                     path("tree/sub/fifo")});
    cases.push_back({"CopyFile",
                     path("tree"),
                     path("out"),
                     {nil, std::string(callback)},
                     path("tree/sub/fifo")});
    cases.push_back(
        {"CopyFile", "/dev/zero", path("out"), {nil, std::string(callback)}, "/dev/zero"});
    if (other.Mounted())
      cases.push_back({"MoveFile",
                       path("tree"),
                       other.Path("moved"),
                       {std::string(callback)},
                       path("tree/sub/fifo")});
  }
  for (const Case& c : cases) {
    std::vector<Arg> args = {c.source, c.destination};
    args.insert(args.end(), c.more.begin(), c.more.end());
    SCOPED_TRACE(std::string(c.command) + " " + c.source + " " +
                 std::get<std::string>(args.back()));
    EXPECT_EQ(call(c.command, args), ERR_READFILE);
    EXPECT_EQ(GetErrorArgString(), c.refused);
    EXPECT_FALSE(exists(c.destination));
    EXPECT_EQ(readFile(path("tree/sub/u.txt")), "u\n");
  }
  EXPECT_TRUE(log.messages.empty());
  ASSERT_EQ(call("CopyFile", {path("tree"), path("txt"), nil, nil, nil, std::string("*.txt;sub")}),
            0);
  EXPECT_EQ(runCommand("cd " + path("txt") + " && find . | sort | tr '\\n' ' '"),
            ". ./sub ./sub/u.txt ./t.txt ");
}

TEST_F(DosManageTest, CopyCallbacks) {
  makeFile("big", std::string(50000, 'b'));
  log.answerTrue = true;
  ASSERT_EQ(call("CopyFile", {path("big"), path("out"), std::string("NIL"), std::string("CB"),
                              std::string("ud")}),
            0);
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages[0]["action"], "0");
  EXPECT_EQ(log.messages[0]["copied"], "16384");
  EXPECT_EQ(log.messages[0]["filesize"], "50000");
  EXPECT_EQ(log.messages[0]["userdata"], "ud");
  // Nothing is left of the stopped copy, not the folder made for it.
  EXPECT_FALSE(exists(path("out")));

  // Overwrite, then unprotect, then the status messages.
  log = CallbackLog();
  log.answers = {{0, 1}, {1, 1}};  // overwrite, unprotect; status messages go on
  ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
  makeFile("out/big", "old");
  chmod(path("out/big").c_str(), 0444);
  ASSERT_EQ(call("CopyFile", {path("big"), path("out"), std::string("NIL"), std::string("CB")}), 0);
  ASSERT_GE(log.messages.size(), 3u);
  EXPECT_EQ(log.messages[0]["action"], "1");
  EXPECT_EQ(log.messages[0]["destination"], runCommand("realpath " + path("out")) + "/big");
  EXPECT_NE(log.messages[0]["source"], "");
  EXPECT_EQ(log.messages[1]["action"], "2");
  EXPECT_EQ(log.messages[1]["destination"], log.messages[0]["destination"]);
  EXPECT_EQ(log.messages.back()["copied"], "50000");
  EXPECT_EQ(readFile(path("out/big")), std::string(50000, 'b'));

  // Skipping on the overwrite message leaves the target alone; without a
  // callback a protected target is skipped.
  makeFile("big", "new");
  log = CallbackLog();
  ASSERT_EQ(call("CopyFile", {path("big"), path("out"), std::string("NIL"), std::string("CB")}), 0);
  EXPECT_EQ(log.messages.size(), 1u);
  chmod(path("out/big").c_str(), 0444);
  ASSERT_EQ(call("CopyFile", {path("big"), path("out")}), 0);
  EXPECT_EQ(readFile(path("out/big")), std::string(50000, 'b'));
}

TEST_F(DosManageTest, LinksAreNeverEntered) {
  ASSERT_EQ(
      std::system(("mkdir -p " + path("outside") + " " + path("tree/sub") + " && echo keep > " +
                   path("outside/precious") + " && echo t > " + path("tree/file") + " && ln -s " +
                   path("outside") + " " + path("tree/link") + " && ln -s " + path("tree") + " " +
                   path("tree/sub/loop") + " && ln -s ../file " + path("tree/sub/filelink"))
                      .c_str()),
      0);
  ASSERT_EQ(call("CopyFile", {path("tree"), path("copy")}), 0);
  EXPECT_EQ(runCommand("readlink " + path("copy/link")), path("outside"));
  EXPECT_EQ(runCommand("readlink " + path("copy/sub/loop")), path("tree"));
  EXPECT_EQ(readFile(path("copy/file")), "t\n");
  // A link to a file is copied as the link, not as the file's contents.
  EXPECT_EQ(runCommand("readlink " + path("copy/sub/filelink")), "../file");

  // A link in the destination where a folder of the tree goes is not
  // entered: the copy stops there, naming it, and what the link leads to
  // gets neither files, nor date, nor protection.
  ASSERT_EQ(std::system(("mkdir -p " + path("into") + " && ln -s " + path("outside") + " " +
                         path("into/sub") + " && chmod 700 " + path("outside"))
                            .c_str()),
            0);
  const std::string outsideBefore =
      runCommand("stat -c '%a %y' " + path("outside") + " && ls -A " + path("outside"));
  EXPECT_EQ(call("CopyFile", {path("tree"), path("into")}), ERR_CREATEDIR);
  EXPECT_EQ(std::string(GetErrorArgString()), path("into/sub"));
  EXPECT_EQ(runCommand("stat -c '%a %y' " + path("outside") + " && ls -A " + path("outside")),
            outsideBefore);
  EXPECT_EQ(runCommand("readlink " + path("into/sub")), path("outside"));

  ASSERT_EQ(call("DeleteFile", {path("tree")}), 0);
  EXPECT_FALSE(exists(path("tree")));
  EXPECT_EQ(readFile(path("outside/precious")), "keep\n");
}

TEST_F(DosManageTest, DeleteRules) {
  ASSERT_EQ(std::system(("mkdir -p " + path("t/sub") + " && echo 1 > " + path("t/a.txt") +
                         " && echo 2 > " + path("t/b.dat") + " && echo 3 > " + path("t/sub/c.txt"))
                            .c_str()),
            0);
  EXPECT_EQ(call("DeleteFile",
                 {path("t/a.txt"), std::string("NIL"), std::string("NIL"), std::string("*.txt")}),
            ERR_NODIRPATTERN);
  ASSERT_EQ(call("DeleteFile",
                 {path("t/"), std::string("NIL"), std::string("NIL"), std::string("*.txt"), false}),
            0);
  EXPECT_FALSE(exists(path("t/a.txt")));
  EXPECT_FALSE(exists(path("t/sub/c.txt")));
  EXPECT_TRUE(exists(path("t/b.dat")));

  makeFile("locked", "x");
  chmod(path("locked").c_str(), 0444);
  ASSERT_EQ(call("DeleteFile", {path("locked")}), 0);
  EXPECT_TRUE(exists(path("locked")));
  log.fallback = 1;
  log.answers[1] = 0;  // the status message goes on
  ASSERT_EQ(call("DeleteFile", {path("locked"), std::string("CB"), 7.0}), 0);
  ASSERT_EQ(log.messages.size(), 2u);
  EXPECT_EQ(log.messages[0]["action"], "1");
  EXPECT_EQ(log.messages[0]["userdata"], "7");
  EXPECT_EQ(log.messages[1]["action"], "0");
  EXPECT_EQ(log.messages[1]["file"], path("locked"));
  EXPECT_FALSE(exists(path("locked")));
  EXPECT_EQ(call("DeleteFile", {path("missing")}), ERR_DELETEFILE);
}

TEST_F(DosManageTest, MoveRenameAndMakeDirectory) {
  makeFile("a", "A");
  makeFile("b", "B");
  EXPECT_EQ(call("MoveFile", {path("a"), path("b")}), ERR_WRONGUSAGE);
  EXPECT_EQ(call("MoveFile", {path("a"), path("nodir/x")}), ERR_LOCK2);
  ASSERT_EQ(call("MoveFile", {path("a"), path("c")}), 0);
  EXPECT_EQ(readFile(path("c")), "A");
  EXPECT_FALSE(exists(path("a")));

  struct stat tmp, shm;
  if (stat("/dev/shm", &shm) == 0 && stat(dir.c_str(), &tmp) == 0 && shm.st_dev != tmp.st_dev &&
      access("/dev/shm", W_OK) == 0) {
    std::string target = "/dev/shm/" + dir.substr(dir.rfind('/') + 1) + "-moved";
    ASSERT_EQ(std::system(("mkdir -p " + path("m/s") + " && echo z > " + path("m/s/z")).c_str()),
              0);
    ASSERT_EQ(call("MoveFile", {path("m"), target}), 0);
    EXPECT_EQ(readFile(target + "/s/z"), "z\n");
    EXPECT_FALSE(exists(path("m")));
    std::system(("rm -rf " + target).c_str());
  }

  EXPECT_EQ(call("Rename", {path("c"), path(std::string(600, 'r'))}), ERR_RENAME);
  EXPECT_TRUE(exists(path("c")));
  ASSERT_EQ(call("Rename", {path("c"), path("d")}), 0);
  EXPECT_TRUE(exists(path("d")));
  EXPECT_EQ(call("Rename", {std::string(""), path("d")}), ERR_WRONGUSAGE);

  ASSERT_EQ(call("MakeDirectory", {path("x/y/z")}), 0);
  EXPECT_TRUE(exists(path("x/y/z")));
  makeFile("x/file", "f");
  EXPECT_EQ(call("MakeDirectory", {path("x/file/z")}), ERR_CREATEDIR);
  EXPECT_EQ(call("MakeDirectory", {std::string("")}), ERR_WRONGUSAGE);

  // A path that cannot be made whole (a name too long for the file
  // system, a path too long for the system) leaves nothing of it made.
  std::string tooDeep = "new";
  for (int i = 0; i < 25; i++) tooDeep += "/" + std::string(200, 'd');
  for (const std::string& made : {"new/sub/" + std::string(300, 'n'), tooDeep}) {
    EXPECT_EQ(call("MakeDirectory", {path(made)}), ERR_CREATEDIR);
    EXPECT_FALSE(exists(path("new")));
  }
  EXPECT_TRUE(exists(path("x/y/z")));
}

// A rename gives a new name in the same folder and never takes a name in
// use (1055 for both): a bare name is given beside the old one, not in the
// current folder, and a name elsewhere is refused. What was there stays.
TEST_F(DosManageTest, RenameStaysInItsFolderAndNeverReplaces) {
  ASSERT_EQ(std::system(("mkdir -p " + path("r/empty") + " " + path("r/sub") + " " + path("cwd") +
                         " && cd " + path("r") + " && echo A > a && echo B > b && echo C > c")
                            .c_str()),
            0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(path("cwd").c_str()), 0);
  struct Case {
    std::string from, to;
    ErrorCode error;
  };
  const Case cases[] = {
      {path("r/a"), path("r/b"), ERR_WRONGUSAGE},
      {path("r/a"), "b", ERR_WRONGUSAGE},
      {path("r/sub"), path("r/empty"), ERR_WRONGUSAGE},
      {path("r/a"), "../a2", ERR_WRONGUSAGE},
      {path("r/a"), path("r/sub/a2"), ERR_WRONGUSAGE},
      {path("r/a"), path("a2"), ERR_WRONGUSAGE},
      {path("r/a"), path("r/a"), ERR_NONE},
      {path("r/c"), "c2", ERR_NONE},
      {path("r/c2"), path("r/sub/../c3"), ERR_NONE},
      {path("r/sub"), "sub2", ERR_NONE},
  };
  for (const Case& c : cases) EXPECT_EQ(call("Rename", {c.from, c.to}), c.error) << c.to;
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(runCommand("cd " + path("r") + " && ls -A | tr '\\n' ' '"), "a b c3 empty sub2 ");
  EXPECT_EQ(readFile(path("r/a")) + readFile(path("r/b")) + readFile(path("r/c3")), "A\nB\nC\n");
  EXPECT_EQ(runCommand("find " + path("cwd") + " " + path("r/empty") + " " + path("r/sub2") +
                       " -mindepth 1"),
            "");
  EXPECT_FALSE(exists(path("a2")));
}

// A move never writes into what stands at its destination: a pipe or a
// device there is refused like any other name (1055) before it is opened,
// on the same file system and across file systems, with and without a
// callback. The source stays whole, the pipe's reader gets nothing and the
// pipe and the device stay as they were.
TEST_F(DosManageTest, AMoveOntoAPipeOrADeviceIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "makes device nodes and a file system: run as root";
  FullDisk other(256 * 1024);
  if (!other.Mounted()) GTEST_SKIP() << other.Reason();
  makeFile("src", "the bytes");
  for (const std::string& folder : {dir, other.Dir()}) {
    SCOPED_TRACE(folder);
    const std::string pipe = folder + "/pipe", device = folder + "/null";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(chmod(device.c_str(), 0666), 0);
    // With a reader at the pipe, a write into it would go through at once.
    const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    for (const std::string& target : {pipe, device}) {
      for (const char* callback : {"NIL", "CB"}) {
        SCOPED_TRACE(target + " " + callback);
        EXPECT_EQ(call("MoveFile", {path("src"), target, std::string(callback)}), ERR_WRONGUSAGE);
        EXPECT_EQ(readFile(path("src")), "the bytes");
      }
    }
    char byte;
    EXPECT_EQ(read(reader, &byte, 1), 0);
    close(reader);
    struct stat st;
    ASSERT_EQ(lstat(pipe.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(lstat(device.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);
  }
  EXPECT_TRUE(log.messages.empty());
}

// A folder that an ordinary user may enter but not list (mode 0711) takes
// a copy onto the user's file in it, as cp writes it: with and without a
// callback the file gets the source's bytes, date and protection, and the
// folder holds nothing else.
TEST_F(DosManageTest, ACopyIntoAFolderThatCannotBeListed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs files of two users: run as root";
  {
    OrdinaryUser probe;
    if (!probe.Active()) GTEST_SKIP() << probe.Reason();
  }
  const uid_t user = OrdinaryUser::ID;
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  makeFile("src", std::string(40000, 's'));
  ASSERT_EQ(chown(path("src").c_str(), user, user), 0);
  ASSERT_EQ(
      std::system(("chmod 640 " + path("src") + " && touch -d '2001-02-03 04:05:06' " + path("src"))
                      .c_str()),
      0);
  ASSERT_EQ(mkdir(path("hidden").c_str(), 0711), 0);
  for (const char* callback : {"NIL", "OW"}) {
    SCOPED_TRACE(callback);
    makeFile("hidden/mine", "old");
    ASSERT_EQ(chown(path("hidden/mine").c_str(), user, user), 0);
    ASSERT_EQ(chmod(path("hidden/mine").c_str(), 0600), 0);
    ErrorCode e;
    {
      OrdinaryUser as;
      ASSERT_TRUE(as.Active());
      e = call("CopyFile",
               {path("src"), path("hidden"), std::string("mine"), std::string(callback)});
    }
    EXPECT_EQ(e, ERR_NONE);
    EXPECT_EQ(readFile(path("hidden/mine")), std::string(40000, 's'));
    EXPECT_EQ(statOf(path("hidden/mine")), statOf(path("src")));
    EXPECT_EQ(runCommand("ls -A " + path("hidden")), "mine");
  }
}

// A tree moved to another file system goes whole or not at all: when the
// target runs out of room or the callback stops the copy, whichever file
// that happens at, the tree stays where it was and nothing of it is left at
// the target, so the same move can be made again once it fits.
TEST_F(DosManageTest, ATreeMovedAcrossFileSystemsGoesWholeOrNotAtAll) {
  FullDisk disk(256 * 1024);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Reason();
  // Three files of 100,000 bytes: any two fit on the disk, never all three.
  const std::string bytes(100000, 'q');
  const std::vector<std::string> files = {"tree/a", "tree/b", "tree/sub/c"};
  ASSERT_EQ(std::system(("mkdir -p " + path("tree/sub")).c_str()), 0);
  for (const std::string& name : files) makeFile(name, bytes);
  const std::string target = disk.Path("moved");

  struct Case {
    const char* name;
    std::vector<Arg> callback;
    ErrorCode error;
  };
  // A stop is reported as success; the callback stops in the second file
  // (a copy status message comes every 16 KiB).
  const Case cases[] = {
      {"no room", {}, ERR_WRITE},
      {"stopped", {std::string("CB")}, ERR_NONE},
  };
  log.answers[9] = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Arg> args = {path("tree"), target};
    args.insert(args.end(), c.callback.begin(), c.callback.end());
    EXPECT_EQ(call("MoveFile", args), c.error);
    for (const std::string& name : files) EXPECT_TRUE(readFile(path(name)) == bytes) << name;
    EXPECT_EQ(disk.Entries(), std::vector<std::string>{});
  }

  ASSERT_EQ(unlink(path("tree/b").c_str()), 0);
  ASSERT_EQ(call("MoveFile", {path("tree"), target}), ERR_NONE);
  EXPECT_TRUE(readFile(target + "/a") == bytes);
  EXPECT_TRUE(readFile(target + "/sub/c") == bytes);
  EXPECT_FALSE(exists(path("tree")));
}

// A file copied into folders the copy makes, on a disk without room for
// it or stopped by its callback, leaves none of those folders; a folder
// that was there before stays.
TEST_F(DosManageTest, AFileCopyThatFailsLeavesNoFolderItMade) {
  FullDisk disk(256 * 1024);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Reason();
  makeFile("big", std::string(300000, 'q'));
  ASSERT_EQ(mkdir(disk.Path("was").c_str(), 0755), 0);
  struct Case {
    const char* name;
    const char* into;
    std::vector<Arg> callback;
    ErrorCode error;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"no room, one folder made", "new", {}, ERR_WRITE, {"was"}},
      {"no room, nested folders made", "new/deeper/still", {}, ERR_WRITE, {"was"}},
      {"no room, into a folder there", "was/sub", {}, ERR_WRITE, {"was"}},
      {"stopped", "new/stopped", {std::string("NIL"), std::string("CB")}, ERR_NONE, {"was"}},
  };
  log.answers[9] = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Arg> args = {path("big"), disk.Path(c.into)};
    args.insert(args.end(), c.callback.begin(), c.callback.end());
    EXPECT_EQ(call("CopyFile", args), c.error);
    EXPECT_EQ(disk.Entries(), c.left);
    EXPECT_FALSE(exists(disk.Path("was/sub")));
  }
}

// A colon is a character of a file's name: a copy or a move (across file
// systems too) keeps the whole name of a file or folder with one, where
// the part after the colon was taken and another file of that name was
// written over.
TEST_F(DosManageTest, NamesWithAColonAreKeptWhole) {
  FullDisk other(256 * 1024);
  if (!other.Mounted()) GTEST_SKIP() << other.Reason();
  ASSERT_EQ(std::system(("mkdir -p '" + path("tree/d:e") + "' " + path("out")).c_str()), 0);
  makeFile("tree/a:b.txt", "ab");
  makeFile("tree/d:e/f:g", "fg");
  makeFile("c.txt", "c");
  for (const char* name : {"b.txt", "e", "g", "n.txt"}) {
    makeFile("out/" + std::string(name), "other");
    std::ofstream(other.Path(name)) << "other";
  }
  struct Case {
    const char* command;
    std::vector<Arg> args;
    std::string made;
    std::string bytes;
  } cases[] = {
      {"CopyFile", {path("tree/a:b.txt"), path("out")}, path("out/a:b.txt"), "ab"},
      {"CopyFile", {path("tree"), path("out")}, path("out/d:e/f:g"), "fg"},
      {"MoveFile", {path("tree/d:e"), other.Path("d:e")}, other.Path("d:e/f:g"), "fg"},
      {"MoveFile", {path("c.txt"), other.Path("m:n.txt")}, other.Path("m:n.txt"), "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.made);
    EXPECT_EQ(call(c.command, c.args), ERR_NONE);
    EXPECT_EQ(readFile(c.made), c.bytes);
  }
  for (const char* name : {"b.txt", "e", "g", "n.txt"}) {
    EXPECT_EQ(readFile(path("out/" + std::string(name))), "other") << name;
    EXPECT_EQ(readFile(other.Path(name)), "other") << name;
  }
}

TEST_F(DosManageTest, AttributesAndEnvironment) {
  makeFile("f", "12345");
  VmSetTop(L, 0);
  VmPushString(L, path("f").c_str());
  VmNewTable(L);
  SetTableFieldInt(L, "flags", 1 | 2 | 512);
  SetTableFieldString(L, "time", "05-Mar-2021 13:14:15");
  SetTableFieldString(L, "lastaccesstime", "06-Mar-2021 01:02:03");
  ASSERT_EQ(p.Call("SetFileAttributes", 2), 0);
  EXPECT_EQ(runCommand("stat -c %a " + path("f")), "640");
  EXPECT_EQ(runCommand("LC_ALL=C date -d @$(stat -c %Y " + path("f") + ") '+%d-%b-%Y %H:%M:%S'"),
            "05-Mar-2021 13:14:15");
  EXPECT_EQ(runCommand("LC_ALL=C date -d @$(stat -c %X " + path("f") + ") '+%d-%b-%Y %H:%M:%S'"),
            "06-Mar-2021 01:02:03");
  ASSERT_EQ(call("GetFileAttributes", {path("f")}), 0);
  VmPushString(L, "time");
  VmGetTable(L, -2);
  EXPECT_EQ(text(), "05-Mar-2021 13:14:15");
  VmSetTop(L, -2);
  VmPushString(L, "size");
  VmGetTable(L, -2);
  EXPECT_EQ(number(), 5);

  VmSetTop(L, 0);
  VmPushString(L, path("f").c_str());
  VmNewTable(L);
  SetTableFieldString(L, "time", "05-Mar-2021 13:14");
  EXPECT_EQ(p.Call("SetFileAttributes", 2), ERR_INVALIDDATE);
  EXPECT_EQ(call("GetFileAttributes", {path("nope")}), ERR_READFILE);

  unsetenv("QM_TEST_UNSET");
  ASSERT_EQ(call("GetEnv", {std::string("QM_TEST_UNSET")}), 0);
  EXPECT_EQ(text(-2), "");
  EXPECT_EQ(number(-1), 0);
  ASSERT_EQ(call("SetEnv", {std::string("QM_TEST_UNSET"), std::string("v1")}), 0);
  ASSERT_EQ(call("GetEnv", {std::string("QM_TEST_UNSET")}), 0);
  EXPECT_EQ(text(-2), "v1");
  EXPECT_EQ(number(-1), 1);
  ASSERT_EQ(call("UnsetEnv", {std::string("QM_TEST_UNSET")}), 0);
  EXPECT_EQ(std::getenv("QM_TEST_UNSET"), nullptr);

  // A zero byte in a name or value is refused, and the variable named by
  // the part before it is neither read, set nor removed.
  setenv("QM_TEST_KEPT", "kept", 1);
  const std::string zeroName("QM_TEST_KEPT\0X", 14);
  ASSERT_EQ(call("GetEnv", {zeroName}), 0);
  EXPECT_EQ(text(-2), "");
  EXPECT_EQ(number(-1), 0);
  EXPECT_EQ(call("SetEnv", {zeroName, std::string("new")}), ERR_SETENV);
  EXPECT_EQ(call("SetEnv", {std::string("QM_TEST_KEPT"), std::string("cut\0off", 7)}), ERR_SETENV);
  EXPECT_EQ(call("UnsetEnv", {zeroName}), ERR_UNSETENV);
  EXPECT_STREQ(std::getenv("QM_TEST_KEPT"), "kept");
  unsetenv("QM_TEST_KEPT");
}

}  // namespace

namespace {

// A field of the wrong kind is refused before anything changes: the file
// keeps its protection and dates, and the error names the field.
TEST_F(DosManageTest, SetFileAttributesChecksEveryFieldFirst) {
  makeFile("f", "hello");
  ASSERT_EQ(
      std::system(
          ("chmod 600 " + path("f") + " && touch -d '2020-01-02 03:04:05' " + path("f")).c_str()),
      0);
  const std::string before = statOf(path("f"));
  enum Kind { TEXT, NUMBER, TABLE, BOOLEAN };
  struct Field {
    const char* name;
    Kind kind;
    const char* text;
  };
  struct Case {
    std::vector<Field> fields;
    ErrorCode error;
    const char* argument;  // the field named, or null
  };
  const Case cases[] = {
      {{{"flags", TEXT, "abc"}}, ERR_NUMTABLEARG, "flags"},
      {{{"flags", TEXT, ""}}, ERR_NUMTABLEARG, "flags"},
      {{{"flags", TABLE, nullptr}}, ERR_NUMTABLEARG, "flags"},
      {{{"flags", BOOLEAN, nullptr}}, ERR_NUMTABLEARG, "flags"},
      // A good field beside a bad one changes nothing either, whichever
      // comes first.
      {{{"flags", NUMBER, "515"}, {"time", TABLE, nullptr}}, ERR_STRTABLEARG, "time"},
      {{{"time", TEXT, "05-Mar-2021 13:14:15"}, {"flags", TEXT, "x1"}}, ERR_NUMTABLEARG, "flags"},
      {{{"flags", NUMBER, "515"}, {"lastaccesstime", BOOLEAN, nullptr}},
       ERR_STRTABLEARG,
       "lastaccesstime"},
      {{{"flags", NUMBER, "515"}, {"time", TEXT, "05-Mar-2021"}}, ERR_INVALIDDATE, nullptr},
      {{{"flags", NUMBER, "515"}, {"lastaccesstime", TEXT, "32-Mar-2021 00:00:00"}},
       ERR_INVALIDDATE,
       nullptr},
      // Days the month does not have, rather than days of the next one.
      {{{"time", TEXT, "31-Feb-2021 00:00:00"}}, ERR_INVALIDDATE, nullptr},
      {{{"lastaccesstime", TEXT, "29-Feb-2021 12:00:00"}}, ERR_INVALIDDATE, nullptr},
      {{{"time", TEXT, "31-Apr-2021 00:00:00"}}, ERR_INVALIDDATE, nullptr},
      // Numbers that are no 32 bits of flags.
      {{{"flags", NUMBER, "nan"}}, ERR_SETFILEATTR, nullptr},
      {{{"flags", NUMBER, "inf"}}, ERR_SETFILEATTR, nullptr},
      {{{"flags", NUMBER, "-inf"}}, ERR_SETFILEATTR, nullptr},
      {{{"flags", NUMBER, "-1"}}, ERR_SETFILEATTR, nullptr},
      {{{"flags", NUMBER, "1e300"}}, ERR_SETFILEATTR, nullptr},
      {{{"flags", NUMBER, "1099511627776"}}, ERR_SETFILEATTR, nullptr},  // 2^40
      {{{"flags", NUMBER, "4294967296"}}, ERR_SETFILEATTR, nullptr},     // 2^32
      {{{"flags", NUMBER, "515.5"}}, ERR_SETFILEATTR, nullptr},
      {{{"time", TEXT, "05-Mar-2021 13:14:15"}, {"flags", NUMBER, "nan"}},
       ERR_SETFILEATTR,
       nullptr},
  };
  for (const Case& c : cases) {
    VmSetTop(L, 0);
    VmPushString(L, path("f").c_str());
    VmNewTable(L);
    std::string label;
    for (const Field& f : c.fields) {
      label += std::string(f.name) + " ";
      switch (f.kind) {
        case TEXT:
          SetTableFieldString(L, f.name, f.text);
          break;
        case NUMBER:
          SetTableFieldNumber(L, f.name, std::atof(f.text));
          break;
        case TABLE:
          VmPushString(L, f.name);
          VmNewTable(L);
          VmSetTable(L, -3);
          break;
        case BOOLEAN:
          VmPushString(L, f.name);
          VmPushBoolean(L, 1);
          VmSetTable(L, -3);
          break;
      }
    }
    EXPECT_EQ(p.Call("SetFileAttributes", 2), c.error) << label;
    if (c.argument) {
      EXPECT_STREQ(GetErrorArgString(), c.argument) << label;
    }
    EXPECT_EQ(statOf(path("f")), before) << label;
  }
  // Opening to write, which empties the file, also checks its options
  // first.
  for (double mode : {1006.0, 1004.0}) {  // #MODE_WRITE, #MODE_READWRITE
    VmSetTop(L, 0);
    VmPushNumber(L, 1);
    VmPushString(L, path("f").c_str());
    VmPushNumber(L, mode);
    VmNewTable(L);
    VmPushString(L, "adapter");
    VmNewTable(L);
    VmSetTable(L, -3);
    EXPECT_EQ(p.Call("OpenFile", 4), ERR_STRTABLEARG) << mode;
    EXPECT_STREQ(GetErrorArgString(), "adapter");
    EXPECT_EQ(readFile(path("f")), "hello");
  }
  // A text that reads as a number is a number.
  VmSetTop(L, 0);
  VmPushString(L, path("f").c_str());
  VmNewTable(L);
  SetTableFieldString(L, "flags", "515");
  ASSERT_EQ(p.Call("SetFileAttributes", 2), 0);
  EXPECT_EQ(runCommand("stat -c %a " + path("f")), "640");
  // The largest flags are whole 32 bits, and a leap day is a day.
  VmSetTop(L, 0);
  VmPushString(L, path("f").c_str());
  VmNewTable(L);
  SetTableFieldNumber(L, "flags", 4294967295.0);
  SetTableFieldString(L, "time", "29-Feb-2024 10:11:12");
  ASSERT_EQ(p.Call("SetFileAttributes", 2), 0);
  EXPECT_EQ(runCommand("stat -c %a " + path("f")), "644");  // FILEATTR_NORMAL among them
  EXPECT_EQ(runCommand("LC_ALL=C date -d @$(stat -c %Y " + path("f") + ") '+%d-%b-%Y %H:%M:%S'"),
            "29-Feb-2024 10:11:12");
}

}  // namespace
