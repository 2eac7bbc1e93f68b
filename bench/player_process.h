// Running the built player as a whole process from a benchmark: where the
// player is, an applet assembled from qmasm text into a file, and the
// processor time a run takes. The benchmarks that measure what a user
// sees (a window on Xvfb, start-up included) share these.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/platform/xvfb.h"
#include "tools/qmasm/qmasm.h"

namespace benchplayer {

// The status every benchmark applet ends with (End(5)), so a run that
// stopped on an error is told from a finished one.
constexpr int END_STATUS = 5;

// QM_PLAYER, else the player beside the bench folder of this build.
inline std::string PlayerPath() {
  if (const char* given = std::getenv("QM_PLAYER")) return given;
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + "../quillmere";
}

// A number constant of qmasm text (#value).
inline std::string NumberConstant(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "#%d", value);
  return text;
}

// Assembles the text into an applet at path; "" (and the assembler's
// message on stderr) when it does not assemble.
inline std::string WriteApplet(const std::string& text, const std::string& path) {
  qmasm::Program program;
  std::string error;
  if (!qmasm::Parse(text, &program, &error)) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
    return "";
  }
  qmasm::Bytes applet = qmasm::WriteApplet(program, qmasm::WriteChunk(program));
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(applet.data()),
             static_cast<std::streamsize>(applet.size()));
  return path;
}

// The child's processor time (user and system) in milliseconds, or -1 when
// it did not end with END_STATUS; its largest resident size in kilobytes
// in maxResidentKb when given.
inline double RunPlayer(const std::string& player, const std::string& applet,
                        const std::string& display, long* maxResidentKb = nullptr) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("DISPLAY", display.c_str(), 1);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execl(player.c_str(), player.c_str(), "-quiet", applet.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid <= 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != END_STATUS)
    return -1;
  if (maxResidentKb) *maxResidentKb = usage.ru_maxrss;
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Runs the applets once an iteration each, taking turns, on a private X
// server: the least processor time of each, and the least of each one's
// largest resident sizes in kilobytes in residentKb when given. Empty, with
// the benchmark skipped, when the server or a run fails.
inline std::vector<double> LeastTimes(benchmark::State& state,
                                      const std::vector<std::string>& applets,
                                      std::vector<long>* residentKb = nullptr) {
  const std::string player = PlayerPath();
  TestXServer server(24);
  if (!server.running()) {
    state.SkipWithError("Xvfb did not start");
    return {};
  }
  std::vector<double> least(applets.size(), 1e300);
  if (residentKb) residentKb->assign(applets.size(), LONG_MAX);
  for (auto _ : state)
    for (size_t i = 0; i < applets.size(); ++i) {
      long kb = 0;
      const double t = applets[i].empty() ? -1 : RunPlayer(player, applets[i], server.name(), &kb);
      if (t < 0) {
        state.SkipWithError(("a run failed: " + player + " " + applets[i]).c_str());
        return {};
      }
      least[i] = std::min(least[i], t);
      if (residentKb) (*residentKb)[i] = std::min((*residentKb)[i], kb);
    }
  return least;
}

inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace benchplayer
