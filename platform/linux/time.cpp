// Wall-clock time, time arithmetic, sleeping, date conversion, the time zone
// and formatted dates. Invariant: arithmetic on normalised TimeValues keeps
// microseconds in 0..999,999; every text written is terminated in its buffer.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <langinfo.h>
#include <locale.h>
#include <sys/time.h>

#include "platform/linux/platform.h"
#include "platform/linux/thread_private.h"
#include "platform/linux/system_private.h"

namespace {

constexpr uint32_t MICROS_PER_SECOND = 1000000;
constexpr long long QUIT_CHECK_NS = 20000000;  // DelayUnlessQuit looks this often

// Formats with strftime under the environment's locale without touching the
// process-wide locale, which other threads may be reading at the same time.
void formatInUserLocale(char* text, size_t size, const char* cFormat, nl_item item,
                        const struct tm* tm) {
  // Builds a locale from the environment's settings; if that fails it tries the C locale, and only
  // if both fail does it format with the process locale and the plain C format.
  locale_t loc = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) {
    if (strftime(text, size, cFormat, tm) == 0) text[0] = '\0';
    return;
  }
  // A nonzero item asks the locale for its own format string (D_FMT gives its date layout); zero
  // uses cFormat unchanged. When the result does not fit, strftime returns 0 and the text is left
  // empty rather than partly written.
  const char* format = item ? nl_langinfo_l(item, loc) : cFormat;
  if (strftime_l(text, size, format, tm, loc) == 0) text[0] = '\0';
  freelocale(loc);
}

}  // namespace

void GetSysTime(TimeValue* out) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  out->seconds = static_cast<uint32_t>(tv.tv_sec);
  out->micros = static_cast<uint32_t>(tv.tv_usec);
}

// Wall-clock seconds with microsecond fraction; the clock can jump when the system time is set, so
// spans measured with it (as the connect time-out does) can come out short or long.
double GetTimeSeconds() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000.0;
}

int64_t MonotonicMicros() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Rounds up so that a wait never ends early: 1500 µs left gives (1500 + 999) / 1000 = 2 ms, and 1
// µs left still gives 1 ms.
int32_t MillisUntil(int64_t deadlineMicros) {
  const int64_t left = deadlineMicros - MonotonicMicros();
  if (left <= 0) return 0;
  const int64_t ms = (left + 999) / 1000;
  return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
}

// Subtracts b from a in place, borrowing one second when a's microseconds are smaller: (5 s,
// 200000) minus (1 s, 700000) gives micros 200000 + 1000000 - 700000 = 500000 and seconds 5 - 1 -
// 1 = 3.
void SubTime(TimeValue* a, const TimeValue* b) {
  if (a->micros < b->micros) {
    a->micros = a->micros + MICROS_PER_SECOND - b->micros;
    a->seconds = a->seconds - b->seconds - 1;
  } else {
    a->micros -= b->micros;
    a->seconds -= b->seconds;
  }
}

// With both inputs normalised the sum of microseconds is at most 1999998, so one carry of a second
// is always enough.
void AddTime(TimeValue* a, const TimeValue* b) {
  a->seconds += b->seconds;
  a->micros += b->micros;
  if (a->micros > MICROS_PER_SECOND - 1) {
    a->micros -= MICROS_PER_SECOND;
    a->seconds += 1;
  }
}

int CmpTime(const TimeValue* a, const TimeValue* b) {
  if (a->seconds != b->seconds) return a->seconds < b->seconds ? -1 : 1;
  if (a->micros != b->micros) return a->micros < b->micros ? -1 : 1;
  return 0;
}

// Splits the milliseconds for nanosleep: 2500 gives 2 s and 500000000 ns. Non-positive values
// return at once.
void Delay(int32_t milliseconds) {
  if (milliseconds <= 0) return;
  struct timespec left;
  left.tv_sec = milliseconds / 1000;
  left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // A signal cuts nanosleep short; it reports the time still to sleep.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Returns 1 as soon as a quit is requested and 0 once the time has passed. The end is taken on the
// monotonic clock, so setting the system time does not change the length.
int DelayUnlessQuit(int32_t milliseconds) {
  if (milliseconds <= 0) return NativeQuitRequested();
  struct timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  end.tv_sec += milliseconds / 1000;
  end.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  // Carries a nanosecond overflow into seconds, since timespec needs tv_nsec below one billion.
  if (end.tv_nsec >= 1000000000L) {
    end.tv_sec += 1;
    end.tv_nsec -= 1000000000L;
  }
  // Short steps up to the end: each looks at the request first.
  for (;;) {
    if (NativeQuitRequested()) return 1;
    struct timespec now, step;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long left = (static_cast<long long>(end.tv_sec) - now.tv_sec) * 1000000000LL +
                     (end.tv_nsec - now.tv_nsec);
    if (left <= 0) return 0;
    // Each sleep lasts at most 20 ms, so a quit request is noticed within about that long. A sleep
    // cut short by a signal simply leads to another pass.
    if (left > QUIT_CHECK_NS) left = QUIT_CHECK_NS;
    step.tv_sec = 0;
    step.tv_nsec = static_cast<long>(left);
    nanosleep(&step, nullptr);
  }
}

// Month is 0-based as in struct tm. tm_isdst -1 lets mktime decide whether daylight saving
// applies. Returns 1 after storing the seconds in times[index], or 0 on failure.
int DateToTime(const DateFields* date, int64_t* times, int index) {
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  tm.tm_sec = date->seconds;
  tm.tm_min = date->minutes;
  tm.tm_hour = date->hours;
  tm.tm_mday = date->day;
  tm.tm_mon = date->month;
  // year - 1900 computed wide: a year near INT32_MIN must not overflow.
  int64_t year = static_cast<int64_t>(date->year) - 1900;
  if (year < INT32_MIN || year > INT32_MAX) return 0;
  tm.tm_year = static_cast<int>(year);
  tm.tm_isdst = -1;
  // mktime returns -1 both on failure and for 23:59:59 on 31 Dec 1969; the
  // weekday it fills in tells the two apart.
  tm.tm_wday = -1;
  time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1) && tm.tm_wday == -1) return 0;
  times[index] = static_cast<int64_t>(t);
  return 1;
}

// Zeroes the date and returns -1 when localtime_r fails or the year plus 1900 would overflow an
// int.
int TimeToDate(const int64_t* times, DateFields* date, int index) {
  time_t t = static_cast<time_t>(times[index]);
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr || tm.tm_year > INT32_MAX - 1900) {
    std::memset(date, 0, sizeof *date);
    return -1;
  }
  date->seconds = tm.tm_sec;
  date->minutes = tm.tm_min;
  date->hours = tm.tm_hour;
  date->day = tm.tm_mday;
  date->month = tm.tm_mon;
  date->year = tm.tm_year + 1900;
  return 0;
}

// Returns minutes west of UTC, worked out from the "%z" text: "+0130" gives hours 1 and minutes
// 30, so west is 90 and the result is -90; "-0500" gives 300. Without any zone text the result is
// 0.
int GetTimeZoneMinutes(int* daylight) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  if (daylight) *daylight = tm.tm_isdst > 0 ? 1 : 0;
  char zone[16];
  if (strftime(zone, sizeof zone, "%z", &tm) == 0) return 0;
  int hours = 0, minutes = 0;
  if (zone[0] == '\0' || sscanf(zone + 1, "%2d%2d", &hours, &minutes) < 1) return 0;
  int west = hours * 60 + minutes;
  return zone[0] == '+' ? -west : west;
}

// Kind 0 gives the locale's date and kind 3 its weekday name. Kind 2 gives the time alone. Kind 1
// puts a month-day-year date in text and the time in text2, and kind 4 does the same in UTC. Any
// other kind leaves both buffers untouched.
void FormatDateTime(int kind, char* text, size_t size, char* text2, size_t size2) {
  bool haveFirst = text != nullptr && size > 0;
  bool haveSecond = text2 != nullptr && size2 > 0;
  time_t now = time(nullptr);
  struct tm tm;
  if (kind == 4) {
    gmtime_r(&now, &tm);
  } else {
    localtime_r(&now, &tm);
  }
  switch (kind) {
    case 0:
      if (haveFirst) formatInUserLocale(text, size, "%x", D_FMT, &tm);
      break;
    case 1:
    case 4:
      if (haveFirst)
        snprintf(text, size, "%.2d-%.2d-%d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
      if (haveSecond) snprintf(text2, size2, "%.2d:%.2d:%.2d", tm.tm_hour, tm.tm_min, tm.tm_sec);
      break;
    case 2:
      if (haveFirst) snprintf(text, size, "%.2d:%.2d:%.2d", tm.tm_hour, tm.tm_min, tm.tm_sec);
      break;
    case 3:
      if (haveFirst) formatInUserLocale(text, size, "%A", 0, &tm);
      break;
    default:
      break;
  }
}
