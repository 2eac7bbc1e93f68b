// Running the built player from an end-to-end test: applets assembled by
// qmasm, a private working directory removed afterwards, and one run of a
// program with its standard output and standard error kept apart (files,
// so a chatty sanitizer can never block the child) and a hard time limit
// after which the child is killed and the run reported as failed. Also a
// home of the player's own, sound captured into a file there, and the
// file of numbered lines a script leaves open to show that nothing written
// is lost however the run ends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <istream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/test_time.h"
#include "tools/qmasm/qmasm.h"

namespace e2e {

// One call of a command in an applet's text, its result dropped: arguments
// are whole numbers, constants (#NAME) or strings ("text").
inline std::string Call(const std::string& name, const std::vector<std::string>& args) {
  std::string text = "GETGLOBAL 0, \"" + name + "\"\n";
  int reg = 1;
  for (const std::string& a : args) {
    const bool number = !a.empty() && (a[0] == '-' || (a[0] >= '0' && a[0] <= '9'));
    text += "LOADCONST " + std::to_string(reg++) + ", " + (number ? "#" : "") + a + "\n";
  }
  return text + "CALL 0, " + std::to_string(reg) + ", 1\n";
}

// The head of an applet whose display of width x height pixels is shown at
// 640x480 (or the size given) by scaling its layers (#SCALEMODE_LAYER), as
// the reference's SetDisplayAttributes writes it.
inline std::string LayerScaledApplet(int width, int height, int scaleWidth = 640,
                                     int scaleHeight = 480) {
  return ".applet section 3 be16:" + std::to_string(width) + " be16:" + std::to_string(height) +
         "\n"
         ".line 1\n"
         "GETGLOBAL 0, \"setdisplayattributes\"\n"
         "NEWTABLE 1, 0, 3\n"
         "SETTABLE 1, \"scalemode\", #2  ; #SCALEMODE_LAYER\n"
         "SETTABLE 1, \"scalewidth\", #" +
         std::to_string(scaleWidth) +
         "\n"
         "SETTABLE 1, \"scaleheight\", #" +
         std::to_string(scaleHeight) +
         "\n"
         "CALL 0, 2, 1\n";
}

// Sets up a ten-second interval that ends the run with 9 (a run that hangs
// is still ended), then waits for events for ever.
inline const char* const WAIT_LOOP =
    ".line 1\n"
    "GETGLOBAL 0, \"setinterval\"\n"
    "LOADNIL 1, 1\n"
    "CLOSURE 2 late\n"
    "LOADCONST 3, #10000\n"
    "CALL 0, 4, 1\n"
    "loop:\n"
    "GETGLOBAL 0, \"waitevent\"\n"
    "CALL 0, 1, 1\n"
    "JUMP loop\n"
    "RETURN 0, 1, 0\n"
    ".function late\n"
    ".line 2\n"
    "GETGLOBAL 0, \"end\"\n"
    "LOADNUM 1, 9, 0\n"
    "CALL 0, 2, 1\n"
    "RETURN 0, 1, 0\n"
    ".end\n";

// OpenFile(1, "out.txt", #MODE_WRITE), then WriteLine(1, i) for i = 1 to
// 2000 (registers 0 to 7): a file the script leaves open, every line of
// which must be on disk however the run ends.
inline const char* const WRITE_2000_LINES =
    "GETGLOBAL 0, \"openfile\"\nLOADNUM 1, 1\nLOADCONST 2, \"out.txt\"\n"
    "LOADCONST 3, #1006\nCALL 0, 4, 1\n"
    "LOADNUM 5, 0\nLOADCONST 6, #2000\nLOADNUM 7, 1\nJUMP test\n"
    "body:\nGETGLOBAL 0, \"writeline\"\nLOADNUM 1, 1\nMOVE 2, 5\nCALL 0, 3, 1\n"
    "test:\nFORLOOP 5 body\n";

// Reads the lines of such a file, at most `most` of them, each checked to
// be its own number ("1", "2", ...); how many were read.
inline int ReadNumberedLines(std::istream& in, int most = std::numeric_limits<int>::max()) {
  int lines = 0;
  for (std::string line; lines < most && std::getline(in, line); lines++)
    EXPECT_EQ(line, std::to_string(lines + 1));
  return lines;
}

using Bytes = std::vector<uint8_t>;

inline const std::string PLAYER = std::string(QM_BINARY_DIR) + "/quillmere";

inline Bytes Assemble(const std::string& text) {
  qmasm::Program program;
  std::string error;
  EXPECT_TRUE(qmasm::Parse(text, &program, &error)) << error;
  return qmasm::WriteApplet(program, qmasm::WriteChunk(program));
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string ReadText(const std::string& path) {
  Bytes b = ReadFile(path);
  return std::string(b.begin(), b.end());
}

inline void WriteFile(const std::string& path, const Bytes& bytes, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  chmod(path.c_str(), mode);
}

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/qme2eXXXXXX";
    if (mkdtemp(name)) path_ = name;
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;  // exit status; -1 when killed or not run
  std::string out, err;
};

// A started program, with the sanitizer options given when not null and
// standard input from the descriptor input (/dev/null when it is -1);
// Finish waits for it (killing it after the limit).
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::string& display, const std::string& workDir,
        const char* sanitizerOptions = nullptr, int input = -1)
      : outPath_(workDir + "/.stdout"), errPath_(workDir + "/.stderr") {
    pid_ = fork();
    if (pid_ != 0) return;
    setenv("DISPLAY", display.c_str(), 1);
    if (sanitizerOptions) setenv("ASAN_OPTIONS", sanitizerOptions, 1);
    int null = input >= 0 ? input : open("/dev/null", O_RDONLY);
    int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null < 0 || out < 0 || err < 0 || chdir(workDir.c_str()) != 0) _exit(126);
    dup2(null, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  ~Child() { Finish(); }
  pid_t Pid() const { return pid_; }
  bool Exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    record(status);
    return true;
  }
  // The limit is stretched by the test time scale.
  RunResult Finish(std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto end = testtime::DeadlineIn(limit);
    while (!Exited()) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        ADD_FAILURE() << "the player did not end in time and was killed";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    result_.out = ReadText(outPath_);
    result_.err = ReadText(errPath_);
    return result_;
  }

 private:
  void record(int status) {
    result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
  }
  pid_t pid_ = -1;
  std::string outPath_, errPath_;
  RunResult result_;
};

inline RunResult Run(const std::string& program, const std::vector<std::string>& args,
                     const std::string& display, const std::string& workDir) {
  return Child(program, args, display, workDir).Finish();
}

// The player started with `args` as Child starts a program, with HOME set
// to `home` for the player alone (env sets it), so that it finds its own
// settings there (ALSA's .asoundrc, GTK's files) while the test's
// environment stays as it was.
inline Child StartInHome(const std::string& home, const std::vector<std::string>& args,
                         const std::string& display, const std::string& workDir,
                         const char* sanitizerOptions = nullptr) {
  std::vector<std::string> command{"HOME=" + home, PLAYER};
  command.insert(command.end(), args.begin(), args.end());
  return Child("/usr/bin/env", command, display, workDir, sanitizerOptions);
}

// An .asoundrc in `home` that sends ALSA's default PCM through the file
// plug-in over the null device: what a player whose home it is plays
// lands, raw, in home/sound.raw.
inline void WriteFileSoundConfig(const std::string& home) {
  std::ofstream rc(home + "/.asoundrc");
  rc << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"" << home << "/sound.raw"
     << "\"\n  format \"raw\"\n}\n";
}

}  // namespace e2e
