// Running one step of a test in a child process that the test watches, so
// that a step which blows up (a size taken from a hostile number, a copy
// that never ends) fails the test instead of eating the machine: the child
// is killed once its resident memory has grown by more than a cap over
// what it held when it was forked, or once it runs past a deadline. The
// child reports the step's error code through a pipe and leaves with
// _exit, so nothing of the parent's state is freed twice.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/errors.h"
#include "tests/support/test_time.h"

namespace cappedrun {

struct Outcome {
  bool finished = false;  // the step returned in time within the cap
  ErrorCode code = 0;     // its error code when it finished
  double seconds = 0;
  uint64_t growthBytes = 0;  // the largest growth of resident memory seen
  std::string failure;       // why it did not finish
};

// The resident bytes of a process, 0 when it is gone.
inline uint64_t ResidentBytes(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  unsigned long long size = 0, resident = 0;
  int got = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// The deadline is stretched by the test time scale, as every test deadline.
inline Outcome Run(const std::function<ErrorCode()>& step, uint64_t capBytes,
                   std::chrono::milliseconds baseDeadline) {
  const std::chrono::milliseconds deadline = testtime::Scaled(baseDeadline);
  Outcome out;
  int report[2];
  if (pipe(report) != 0) {
    out.failure = "no pipe";
    return out;
  }
  std::fflush(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    ErrorCode code = step();
    ssize_t written = write(report[1], &code, sizeof code);
    _exit(written == static_cast<ssize_t>(sizeof code) ? 0 : 1);
  }
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    out.failure = "no fork";
    return out;
  }
  const uint64_t base = ResidentBytes(pid);
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    const uint64_t now = ResidentBytes(pid);
    if (now > base && now - base > out.growthBytes) out.growthBytes = now - base;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (out.growthBytes > capBytes || elapsed > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      out.failure =
          out.growthBytes > capBytes
              ? "killed after its memory grew by " + std::to_string(out.growthBytes >> 20) + " MiB"
              : "killed after " + std::to_string(deadline.count()) + " ms";
      close(report[0]);
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ErrorCode code = 0;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
      read(report[0], &code, sizeof code) == static_cast<ssize_t>(sizeof code)) {
    out.finished = true;
    out.code = code;
  } else {
    out.failure = WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                      : "ended with status " + std::to_string(WEXITSTATUS(status));
  }
  close(report[0]);
  return out;
}

}  // namespace cappedrun
