// A private X server for tests: starts Xvfb on a display number it finds
// free, with a chosen depth, waits until it listens and stops it by its
// process id. Also runs X client tools against it. By default the server
// keeps its state when the last client leaves (so root properties stay);
// asked to, it resets then like a desktop server started plainly, which
// drops connections that arrive during the reset.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Before Xlib, whose None macro would break gtest's declarations.
#include "tests/support/helper_process.h"
#include "tests/support/test_time.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

class TestXServer {
 public:
  // A 640x480 screen of the given depth.
  explicit TestXServer(int depth, bool resetWhenIdle = false)
      : TestXServer("640x480x" + std::to_string(depth), resetWhenIdle) {}
  // A screen given as WxHxD, with further server arguments (e.g. extensions
  // switched off).
  explicit TestXServer(const std::string& screen, bool resetWhenIdle = false,
                       const std::vector<std::string>& extra = {}) {
    // The server picks a free display number itself and reports it once it
    // listens, so parallel tests never race for a number.
    int report[2];
    if (pipe(report) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
      helperprocess::ResetSignals();
      close(report[0]);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      std::string fd = std::to_string(report[1]);
      std::vector<const char*> argv{"Xvfb", "-displayfd",   fd.c_str(),  "-screen",
                                    "0",    screen.c_str(), "-nolisten", "tcp"};
      if (!resetWhenIdle) argv.push_back("-noreset");
      for (const std::string& a : extra) argv.push_back(a.c_str());
      argv.push_back(nullptr);
      execvp("Xvfb", const_cast<char* const*>(argv.data()));
      _exit(127);
    }
    close(report[1]);
    if (pid < 0) {
      close(report[0]);
      return;
    }
    pid_ = pid;
    std::string number;
    const auto deadline = testtime::DeadlineIn(START_LIMIT);
    bool late = false;
    for (char c = 0; c != '\n';) {
      if (!readable(report[0], deadline)) {
        late = true;
        break;
      }
      if (read(report[0], &c, 1) != 1) break;
      if (c != '\n') number += c;
    }
    close(report[0]);
    if (late)
      ADD_FAILURE() << "Xvfb did not report its display within "
                    << std::chrono::duration_cast<std::chrono::seconds>(START_LIMIT).count()
                    << " s";
    if (number.empty()) {
      stop();
      return;
    }
    name_ = ":" + number;
  }
  ~TestXServer() { stop(); }
  TestXServer(const TestXServer&) = delete;
  TestXServer& operator=(const TestXServer&) = delete;
  bool running() const { return pid_ > 0; }
  const std::string& name() const { return name_; }

  // Runs an X client tool on this server; its exit status, -1 when it could
  // not run. Standard input comes from `input` when given. A tool still
  // running after `limit` is killed, and the test fails naming it.
  int run(const std::vector<std::string>& arguments, const char* input = nullptr,
          std::string* output = nullptr,
          std::chrono::seconds limit = std::chrono::seconds(60)) const {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      helperprocess::ResetSignals();
      setenv("DISPLAY", name_.c_str(), 1);
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::vector<char*> argv;
      for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (input) {
      ssize_t ignored = write(in[1], input, std::char_traits<char>::length(input));
      (void)ignored;
    }
    close(in[1]);
    const auto deadline = testtime::DeadlineIn(limit);
    bool late = false;
    char buffer[256];
    for (;;) {
      if (!readable(out[0], deadline)) {
        late = true;
        break;
      }
      ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (output) output->append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    if (late || !helperprocess::WaitUntil(pid, deadline, &status)) {
      kill(pid, SIGKILL);
      helperprocess::WaitUntil(pid, testtime::DeadlineIn(std::chrono::seconds(5)));
      ADD_FAILURE() << "the X client " << arguments[0] << " did not end within " << limit.count()
                    << " s and was killed";
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void stop() {
    if (pid_ <= 0) return;
    helperprocess::Stop(pid_, "the X server " + name_);
    pid_ = -1;
  }

 private:
  // How long Xvfb may take to report the display it listens on.
  static constexpr std::chrono::seconds START_LIMIT{30};

  // Waits until the descriptor has data or is closed: false when the
  // deadline passed first.
  static bool readable(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left.count()));
      if (r > 0) return true;
      if (r == 0) return false;
      if (errno != EINTR) return true;  // the read that follows reports it
    }
  }

  pid_t pid_ = -1;
  std::string name_;
};
