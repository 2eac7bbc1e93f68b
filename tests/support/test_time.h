// The one scale of every deadline a test sets. A test waits for a
// condition, and its deadline only says when to stop waiting and fail; on
// a slow or busy machine (two cores, or other work keeping the load high)
// the same condition comes later, so every deadline is stretched by one
// factor. scripts/test measures the machine before it builds and passes the
// factor in QM_TEST_TIME_SCALE; a test program started by hand measures it
// itself from the cores and the load at its start.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <unistd.h>

namespace testtime {

// The largest factor taken from the environment: past it a typing error
// would make a hung test wait for hours.
constexpr double MAX_SCALE = 50;

// What the factor is where nobody gave one: 1 on a machine with four cores
// or more and load below them, more as the load per core grows, and twice
// that on fewer than four cores.
inline double MeasuredScale() {
  const long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
  double load[1] = {0};
  if (getloadavg(load, 1) != 1) load[0] = 0;
  double scale = std::max(1.0, load[0] / static_cast<double>(cores));
  if (cores < 4) scale *= 2;
  return std::min(scale, MAX_SCALE);
}

inline double Scale() {
  static const double scale = [] {
    if (const char* text = std::getenv("QM_TEST_TIME_SCALE")) {
      char* end = nullptr;
      const double given = std::strtod(text, &end);
      if (end != text && *end == '\0' && given >= 1 && given <= MAX_SCALE) return given;
    }
    return MeasuredScale();
  }();
  return scale;
}

// A deadline of `base` on a quiet machine of four cores or more, stretched
// by the scale.
template <class Rep, class Period>
std::chrono::milliseconds Scaled(std::chrono::duration<Rep, Period> base) {
  const double ms = std::chrono::duration<double, std::milli>(base).count() * Scale();
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(ms)));
}

// The same for a number of seconds kept as a double.
inline double ScaledSeconds(double seconds) { return seconds * Scale(); }

// The point in time `base` (scaled) from now.
template <class Rep, class Period>
std::chrono::steady_clock::time_point DeadlineIn(std::chrono::duration<Rep, Period> base) {
  return std::chrono::steady_clock::now() + Scaled(base);
}

// Looks at the condition every `step` until it holds or `base` (scaled)
// has passed; whether it holds.
template <class F, class Rep, class Period>
bool WaitUntil(F condition, std::chrono::duration<Rep, Period> base,
               std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto deadline = DeadlineIn(base);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace testtime
