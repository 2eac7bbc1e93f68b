// Helper programs that tests start beside the code under test (socat's pty
// pairs, X servers): started with the default signal actions and an empty
// signal mask, whatever the test process has set (a child inherits the
// signals its parent ignores and the mask of the thread that starts it,
// and the player's libraries block signals in their threads: a helper that
// ignores or blocks SIGTERM is never stopped by it), and stopped by their
// process id with a deadline, so no test ever waits on a helper without
// end. A helper that does not end within its grace after SIGTERM is
// killed, and the test fails, saying which helper it waited for.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/test_time.h"

extern char** environ;

namespace helperprocess {

// In a child between fork and exec: default actions for the signals a
// helper must take, and nothing blocked.
inline void ResetSignals() {
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) signal(s, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Starts the program found on PATH with the arguments (argv[0] included);
// the process id, or -1 when it could not start.
inline pid_t Spawn(const std::vector<std::string>& args) {
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return -1;
  sigset_t defaults, none;
  sigemptyset(&defaults);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int failed = posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  return failed == 0 ? pid : -1;
}

// Waits for the process to end, at most until the deadline: true with its
// status once it ended (or is no child of ours any more), false when the
// deadline passed first.
inline bool WaitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline,
                      int* status = nullptr) {
  for (;;) {
    int s = 0;
    pid_t r = waitpid(pid, &s, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) {
      if (status) *status = s;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Stops a helper by its process id: SIGTERM, then at most `grace` for it to
// end (stretched by the test time scale); past that it is killed and
// reaped, and the test fails naming it.
inline void Stop(pid_t pid, const std::string& what,
                 std::chrono::milliseconds baseGrace = std::chrono::seconds(5)) {
  if (pid <= 0) return;
  const std::chrono::milliseconds grace = testtime::Scaled(baseGrace);
  kill(pid, SIGTERM);
  if (WaitUntil(pid, std::chrono::steady_clock::now() + grace)) return;
  kill(pid, SIGKILL);
  WaitUntil(pid, testtime::DeadlineIn(std::chrono::seconds(5)));
  ADD_FAILURE() << what << " (process " << pid << ") did not end within " << grace.count()
                << " ms of SIGTERM and was killed";
}

}  // namespace helperprocess
