// A guard for a wait that might wrongly block for ever: while it lives, a
// thread wakes the main thread's event wait once the given seconds have
// passed (stretched by the test time scale), so such a fault fails its
// test instead of hanging it.
#pragma once

#include <atomic>
#include <thread>

#include "platform/linux/x11calls_private.h"
#include "tests/support/test_time.h"

class WakeWatchdog {
 public:
  explicit WakeWatchdog(int seconds = 30)
      : thread_([this, seconds] {
          testtime::WaitUntil([this]() -> bool { return done_; }, std::chrono::seconds(seconds));
          if (!done_) {
            fired_ = true;
            SendWakeMessage(WAKE_EVENT, 0);
          }
        }) {}
  ~WakeWatchdog() { finish(); }
  WakeWatchdog(const WakeWatchdog&) = delete;
  WakeWatchdog& operator=(const WakeWatchdog&) = delete;

  // Ends the watch; true when the wait needed the watchdog's wake-up.
  bool finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::atomic<bool> done_{false}, fired_{false};
  std::thread thread_;
};
