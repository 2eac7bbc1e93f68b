// The system library's timers, waits and date commands called by name;
// dates are checked against python3's datetime and date(1) under two
// time zones.
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <locale.h>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "engine/engine.h"
#include "libs/libs.h"
#include "platform/linux/platform.h"
#include "runtime/runtime.h"
#include "tests/support/harness.h"
#include "tests/support/test_time.h"

namespace {

using Arg = std::variant<double, std::string, bool>;
using Clock = std::chrono::steady_clock;

// Runs command through the shell with popen, collects all it writes to standard output and drops
// trailing line feeds; if the pipe cannot be opened the result is empty.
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

// Sets TZ for the test and puts the previous value back afterwards.
class ZoneScope {
 public:
  // Saves TZ if it is set, sets the new zone and calls tzset so the C library rereads TZ for later
  // local-time conversions.
  explicit ZoneScope(const char* zone) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  // Puts back the saved TZ, or unsets it if there was none, and calls tzset again so the zone in
  // force matches the environment.
  ~ZoneScope() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // had_ tells an unset TZ from one set to an empty text, which old_ alone could not.
  bool had_ = false;
  std::string old_;
};

// Fixture that calls commands by name with arguments of three kinds and reads their results from
// the top of the stack.
class TimeDateTest : public ::testing::Test {
 protected:
  PlayerHarness p;
  VmState* L = p.L;

  // Empties the stack, pushes each argument by its kind as a number, a counted string (zero bytes
  // kept) or a boolean, and calls the command with that many arguments, returning its error code.
  ErrorCode call(const char* name, const std::vector<Arg>& args) {
    VmSetTop(L, 0);
    for (const Arg& a : args) {
      if (const double* d = std::get_if<double>(&a))
        VmPushNumber(L, *d);
      else if (const std::string* s = std::get_if<std::string>(&a))
        VmPushLString(L, s->data(), s->size());
      else
        VmPushBoolean(L, std::get<bool>(a));
    }
    return p.Call(name, static_cast<int>(args.size()));
  }
  // Reads the number at index, by default the top, where a command leaves its result.
  double number(int index = -1) { return VmToNumber(L, index); }
  // Uses VmStrLen so texts with zero bytes come back whole.
  std::string text(int index = -1) { return std::string(VmToString(L, index), VmStrLen(L, index)); }
  // GetTimer's result for the given timer number, in milliseconds as the tests treat it.
  double timer(double id) {
    EXPECT_EQ(call("GetTimer", {id}), 0);
    return number();
  }
  // Reads one field of the table at the top of the stack and pops only the field's value, so
  // several calls in a row read the same table.
  double field(const char* name) {
    VmPushString(L, name);
    VmGetTable(L, -2);
    double v = VmToNumber(L, -1);
    VmSetTop(L, -2);
    return v;
  }
  // A table of six date fields at the top of the stack.
  void pushDateTable(int mday, int mon, int year, int hour = 0, int min = 0, int sec = 0) {
    // The stack is emptied first, so the table is the only value and can be passed as a command's
    // single argument.
    VmSetTop(L, 0);
    VmNewTable(L);
    SetTableFieldNumber(L, "mday", mday);
    SetTableFieldNumber(L, "mon", mon);
    SetTableFieldNumber(L, "year", year);
    SetTableFieldNumber(L, "hour", hour);
    SetTableFieldNumber(L, "min", min);
    SetTableFieldNumber(L, "sec", sec);
  }
};

// An upper bound of milliseconds that a time may take, stretched with a
// loaded machine's time scale (lower bounds hold however loaded it is).
int64_t slack(int ms) { return testtime::Scaled(std::chrono::milliseconds(ms)).count(); }

// A timer starts near 0 and ResetTimer sets it to 5000. A second PauseTimer and a second
// ResumeTimer are accepted, a paused timer does not advance, and WaitTimer on it fails with
// ERR_WRONGUSAGE. The lower bound after resuming leaves 5 ms below the 30 ms slept.
TEST_F(TimeDateTest, TimersCountPauseAndReset) {
  ASSERT_EQ(call("StartTimer", {1.0}), 0);
  EXPECT_LT(timer(1), slack(50));
  ASSERT_EQ(call("ResetTimer", {1.0, 5000.0}), 0);
  double t = timer(1);
  EXPECT_GE(t, 5000);
  EXPECT_LT(t, 5000 + slack(50));

  ASSERT_EQ(call("PauseTimer", {1.0}), 0);
  ASSERT_EQ(call("PauseTimer", {1.0}), 0);
  double frozen = timer(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(timer(1), frozen);
  EXPECT_EQ(call("WaitTimer", {1.0, 100.0}), ERR_WRONGUSAGE);
  ASSERT_EQ(call("ResumeTimer", {1.0}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  t = timer(1);
  EXPECT_GE(t, frozen + 25);
  EXPECT_LT(t, frozen + slack(200));
  ASSERT_EQ(call("ResumeTimer", {1.0}), 0);
  EXPECT_GE(timer(1), t);

  // A number in use restarts that timer instead of adding a second one.
  ASSERT_EQ(call("StartTimer", {1.0}), 0);
  EXPECT_LT(timer(1), slack(50));
  VmSetTop(L, 0);
  VmPushNil(L);
  // StartTimer with nil makes an automatic timer and returns a light userdata instead of a number.
  ASSERT_EQ(p.Call("StartTimer", 1), 0);
  ASSERT_EQ(VmType(L, -1), VM_TYPE_LIGHTUSERDATA);
  // The count is 2, timer 1 and the automatic one, which shows that restarting timer 1 added
  // nothing.
  ASSERT_EQ(call("GetAttribute", {double(OBJTYPE_TIMER), 0.0, double(ATTRCOUNT)}), 0);
  EXPECT_EQ(number(), 2);
  EXPECT_EQ(call("GetAttribute", {double(OBJTYPE_TIMER), 1.0, double(ATTRWIDTH)}), ERR_UNKNOWNATTR);
  // A missing timer is reported as ERR_FINDTIMER even with an attribute timers lack, while timer 1
  // got ERR_UNKNOWNATTR, so the timer is looked up before the attribute.
  EXPECT_EQ(call("GetAttribute", {double(OBJTYPE_TIMER), 9.0, double(ATTRWIDTH)}), ERR_FINDTIMER);
}

// The error text of ERR_FINDTIMER names the missing number 7. A stopped automatic timer's handle
// is reported with ERR_FINDARRAY instead.
TEST_F(TimeDateTest, UnknownTimersAreReportedByKind) {
  EXPECT_EQ(call("StopTimer", {7.0}), ERR_FINDTIMER);
  char message[256];
  GetErrorText(ERR_FINDTIMER, message, sizeof message);
  EXPECT_NE(std::string(message).find('7'), std::string::npos) << message;
  VmSetTop(L, 0);
  VmPushNil(L);
  ASSERT_EQ(p.Call("StartTimer", 1), 0);
  // VmToUserdata gives the pointer the light userdata holds, pushed again below as the handle.
  void* automatic = VmToUserdata(L, -1);
  VmSetTop(L, 0);
  VmPushLightUserdata(L, automatic);
  ASSERT_EQ(p.Call("StopTimer", 1), 0);
  VmSetTop(L, 0);
  VmPushLightUserdata(L, automatic);
  EXPECT_EQ(p.Call("GetTimer", 1), ERR_FINDARRAY);
}

// WaitTimer waits until the timer reaches 100 ms from its own start, not 100 ms from the call:
// after 30 ms of sleep it waits about 70 ms more. The clock is read after StartTimer, so a little
// under 100 ms may pass from it; 95 leaves that margin.
TEST_F(TimeDateTest, WaitTimerPacesFromTheStart) {
  ASSERT_EQ(call("StartTimer", {2.0}), 0);
  Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(call("WaitTimer", {2.0, 100.0}), 0);
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_GE(waited.count(), 95);
  EXPECT_LE(waited.count(), slack(250));
  EXPECT_LT(timer(2), slack(30));  // restarted when the wait ended

  // Without restart the timer keeps counting from its old start; a time
  // already passed does not wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  start = Clock::now();
  // false asks for no restart; the timer is already past 10 ms, so the call returns at once and
  // the timer keeps its count of at least 20.
  ASSERT_EQ(call("WaitTimer", {2.0, 10.0, false}), 0);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
            slack(15));
  EXPECT_GE(timer(2), 20);
}

// Each case gives Wait an amount and an optional unit and must take at least minMillis and less
// than minMillis plus a scaled 150 ms; negative and zero amounts do not wait at all.
TEST_F(TimeDateTest, WaitUnits) {
  struct Case {
    std::vector<Arg> args;
    int minMillis;
  } cases[] = {
      {{-5.0}, 0},       {{0.0}, 0}, {{2.0}, 40},  // ticks of 20 ms by default
      {{60.0, 1.0}, 60},                           // MILLISECONDS
      {{0.1, 0.0}, 0},                             // truncated to 0 seconds
      {{1.0, 2.0}, 20},                            // TICKS
  };
  for (const Case& c : cases) {
    Clock::time_point start = Clock::now();
    ASSERT_EQ(call("Wait", c.args), 0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(ms, c.minMillis);
    EXPECT_LT(ms, c.minMillis + slack(150));
  }
}

TEST_F(TimeDateTest, MakeParseValidateAndCompare) {
  // 2100 is no leap year (a multiple of 100 but not of 400), so 29 February fails; 2000 is a
  // multiple of 400 and passes.
  pushDateTable(29, 2, 2100);
  EXPECT_EQ(p.Call("MakeDate", 1), ERR_INVALIDDATE);
  pushDateTable(29, 2, 2000);
  ASSERT_EQ(p.Call("MakeDate", 1), 0);
  // MakeDate returns the text form day-month name-year with the time after a blank.
  EXPECT_EQ(text(), "29-Feb-2000 00:00:00");
  pushDateTable(3, 12, 7, 23, 59, 58);  // a year below 1000 still reads back
  ASSERT_EQ(p.Call("MakeDate", 1), 0);
  std::string small = text();
  // The year is padded to four digits, and ValidateDate accepts that text back, returning 1.
  EXPECT_EQ(small, "03-Dec-0007 23:59:58");
  ASSERT_EQ(call("ValidateDate", {small}), 0);
  EXPECT_EQ(number(), 1);
  pushDateTable(1, 1, 2000);
  VmPushString(L, "sec");
  VmPushNil(L);
  // VmSetTable on the table at index 1 sets sec to nil, removing it; MakeDate needs all six fields
  // and fails with ERR_WRONGUSAGE.
  VmSetTable(L, 1);
  EXPECT_EQ(p.Call("MakeDate", 1), ERR_WRONGUSAGE);

  // ParseDate returns a table with derived fields: 1 January 2000 gives wday 6 and yday 0, so
  // weekdays count from Sunday as 0 and days of the year from 0, while mon stays 1-based.
  ASSERT_EQ(call("ParseDate", {std::string("01-jan-2000 12:00:00")}), 0);
  EXPECT_EQ(field("wday"), 6);
  EXPECT_EQ(field("yday"), 0);
  EXPECT_EQ(field("mon"), 1);
  EXPECT_EQ(field("hour"), 12);

  // ValidateDate returns 1 or 0 instead of failing: years run from 0001 to below 3000, month names
  // match without regard to case, hour 24 is out of range and the seconds cannot be left out.
  struct Validity {
    const char* text;
    double valid;
  } validity[] = {
      {"29-Feb-2000 00:00:00", 1}, {"29-Feb-1900 00:00:00", 0}, {"31-Apr-2020 00:00:00", 0},
      {"01-Jan-0001 00:00:00", 1}, {"01-Jan-3000 00:00:00", 0}, {"01-Foo-2000 00:00:00", 0},
      {"01-Jan-2000 24:00:00", 0}, {"01-Jan-2000 00:00", 0},    {"01-JAN-2000 23:59:59", 1},
  };
  for (const Validity& v : validity) {
    SCOPED_TRACE(v.text);
    ASSERT_EQ(call("ValidateDate", {std::string(v.text)}), 0);
    EXPECT_EQ(number(), v.valid);
  }
  // ParseDate, by contrast, fails with ERR_INVALIDDATE on a date that does not exist.
  EXPECT_EQ(call("ParseDate", {std::string("31-Apr-2020 00:00:00")}), ERR_INVALIDDATE);

  // CompareDates returns 0 for equal dates, 1 when the first is later and 2 when it is earlier;
  // with dateOnly true the texts hold no time.
  struct Comparison {
    const char* a;
    const char* b;
    bool dateOnly;
    double result;
  } comparisons[] = {
      {"01-Jan-2000", "02-Jan-2000", true, 2},
      {"02-Jan-2000", "01-Jan-2000", true, 1},
      {"01-Feb-1999", "01-jan-2000", true, 2},
      {"01-Jan-2000 10:00:00", "01-Jan-2000 10:00:00", false, 0},
      {"01-Jan-2000 10:00:01", "01-Jan-2000 10:00:00", false, 1},
      {"31-Feb-2000 00:00:00", "01-Mar-2000 00:00:00", false, 2},  // no calendar check
  };
  for (const Comparison& c : comparisons) {
    SCOPED_TRACE(c.a);
    ASSERT_EQ(call("CompareDates", {std::string(c.a), std::string(c.b), c.dateOnly}), 0);
    EXPECT_EQ(number(), c.result);
  }
  // A time part given while dateOnly is true makes the text invalid.
  EXPECT_EQ(
      call("CompareDates", {std::string("01-Jan-2000 10:00:00"), std::string("01-Jan-2000"), true}),
      ERR_INVALIDDATE);
}

// Python prints, for 1 January and 1 March of each year from 1 to 2999, the weekday shifted so
// that Monday 0 becomes 1 and Sunday 6 becomes 0, and the 0-based day of the year; each line is
// parsed and checked against ParseDate's table.
TEST_F(TimeDateTest, WeekdayAndDayOfYearAgreeWithPython) {
  std::string reference = runCommand(
      "/usr/bin/python3 -c 'import datetime\n"
      "for y in range(1, 3000):\n"
      " for m in (1, 3):\n"
      "  d = datetime.date(y, m, 1)\n"
      "  print(y, m, (d.weekday() + 1) % 7, d.timetuple().tm_yday - 1)'");
  int checked = 0;
  size_t pos = 0;
  while (pos < reference.size()) {
    size_t end = reference.find('\n', pos);
    if (end == std::string::npos) end = reference.size();
    int y, m, wday, yday;
    ASSERT_EQ(std::sscanf(reference.c_str() + pos, "%d %d %d %d", &y, &m, &wday, &yday), 4);
    char date[32];
    // %.4d pads the year to the four digits the date form requires, so year 7 becomes 0007.
    std::snprintf(date, sizeof date, "01-%s-%.4d 00:00:00", m == 1 ? "Jan" : "Mar", y);
    ASSERT_EQ(call("ParseDate", {std::string(date)}), 0) << date;
    ASSERT_EQ(field("wday"), wday) << date;
    ASSERT_EQ(field("yday"), yday) << date;
    checked++;
    pos = end + 1;
  }
  // 2 months times 2999 years gives 5998 lines; an empty Python output fails here.
  EXPECT_EQ(checked, 2 * 2999);
}

// For each zone the same local dates go through every conversion and are checked against date(1)
// run with the same TZ: the timestamp, its UTC text with the C locale's month names, and both ways
// back.
TEST_F(TimeDateTest, ConversionsFollowTheTimeZone) {
  for (const char* zone : {"UTC", "Europe/Rome"}) {
    SCOPED_TRACE(zone);
    ZoneScope scope(zone);
    std::string env = std::string("TZ=") + zone + " ";
    for (const char* date :
         {"01-Jan-2000 12:00:00", "15-Jul-2021 08:30:05", "01-Mar-2100 00:00:00"}) {
      SCOPED_TRACE(date);
      ASSERT_EQ(call("DateToTimestamp", {std::string(date)}), 0);
      double stamp = number();
      EXPECT_EQ(stamp, std::stod(runCommand(env + "date -d '" + std::string(date) + "' +%s")));
      ASSERT_EQ(call("DateToUTC", {std::string(date)}), 0);
      std::string utc = text();
      EXPECT_EQ(
          utc, runCommand("LC_ALL=C TZ=UTC date -d @" +
                          std::to_string(static_cast<long long>(stamp)) + " '+%d-%b-%Y %H:%M:%S'"));
      // UTCToDate must give back the local date, and TimestampToDate with true the UTC text.
      ASSERT_EQ(call("UTCToDate", {utc}), 0);
      EXPECT_EQ(text(), date);
      ASSERT_EQ(call("TimestampToDate", {stamp, true}), 0);
      EXPECT_EQ(text(), utc);
    }
    // Dates before 1970 are refused with ERR_INVALIDDATE in both directions.
    EXPECT_EQ(call("DateToTimestamp", {std::string("31-Dec-1969 23:59:59")}), ERR_INVALIDDATE);
    EXPECT_EQ(call("UTCToDate", {std::string("31-Dec-1969 23:59:59")}), ERR_INVALIDDATE);
    // The first hour of 1970 in Rome is the last of 1969 in UTC; its last
    // second is the timestamp -1.
    const std::string firstHour = "01-Jan-1970 00:59:59";
    // In Rome this date converts to -1 although 31-Dec-1969 23:59:59 was refused, so the lower
    // limit applies to the date's text and not to the timestamp.
    ASSERT_EQ(call("DateToTimestamp", {firstHour}), 0);
    EXPECT_EQ(number(), std::stod(runCommand(env + "date -d '" + firstHour + "' +%s")));
    ASSERT_EQ(call("DateToUTC", {firstHour}), 0);
    EXPECT_EQ(text(), std::string(zone) == "UTC" ? firstHour : "31-Dec-1969 23:59:59");

    // GetTimeZone gives minutes with the opposite sign of date's +%z: "+0100" is 60 minutes and
    // must read -60.
    ASSERT_EQ(call("GetTimeZone", {}), 0);
    std::string z = runCommand(env + "date +%z");
    int minutes = std::stoi(z.substr(1, 2)) * 60 + std::stoi(z.substr(3, 2));
    EXPECT_EQ(number(1), z[0] == '-' ? minutes : -minutes);

    // The relative timestamp counts from the run's time base and turns
    // back into the local date of now.
    ASSERT_EQ(call("GetTimestamp", {}), 0);
    double relative = number();
    ASSERT_EQ(call("TimestampToDate", {relative}), 0);
    std::string local = text();
    ASSERT_EQ(call("GetDate", {1.0}), 0);
    EXPECT_EQ(local, text());
  }
  // GetDate refuses 3 with ERR_WRONGUSAGE. GetTime gives five characters, and with true eight.
  EXPECT_EQ(call("GetDate", {3.0}), ERR_WRONGUSAGE);
  ASSERT_EQ(call("GetTime", {}), 0);
  EXPECT_EQ(text().size(), 5u);
  ASSERT_EQ(call("GetTime", {true}), 0);
  EXPECT_EQ(text().size(), 8u);
}

// The setlocale probe changes LC_TIME, so it is put back to "C" first. GetWeekday must take its
// language from LC_ALL in the environment and leave the process's LC_TIME at "C" afterwards.
TEST_F(TimeDateTest, WeekdayUsesTheUserLocale) {
  if (!std::setlocale(LC_TIME, "it_IT.UTF-8")) GTEST_SKIP() << "it_IT.UTF-8 is not installed";
  std::setlocale(LC_TIME, "C");
  const char* old = std::getenv("LC_ALL");
  std::string saved = old ? old : "";
  setenv("LC_ALL", "it_IT.UTF-8", 1);
  // The result is read and LC_ALL put back before any ASSERT, since a failed ASSERT returns from
  // the test at once.
  ErrorCode error = call("GetWeekday", {});
  std::string weekday = text();
  if (old)
    setenv("LC_ALL", saved.c_str(), 1);
  else
    unsetenv("LC_ALL");
  ASSERT_EQ(error, 0);
  EXPECT_EQ(weekday, runCommand("LC_ALL=it_IT.UTF-8 date +%A"));
  EXPECT_STREQ(std::setlocale(LC_TIME, nullptr), "C");
}

// The locale's text reaches scripts in the player's string encoding: the
// Italian weekday (five of the seven end in a grave i) from a UTF-8 and
// from a Latin-1 locale, in both modes.
TEST_F(TimeDateTest, LocaleTextFollowsThePlayersEncoding) {
  // newlocale probes each locale without touching the process's own locale, and the probe is freed
  // at once.
  for (const char* name : {"it_IT.UTF-8", "it_IT.ISO-8859-1"}) {
    locale_t installed = newlocale(LC_TIME_MASK, name, static_cast<locale_t>(0));
    if (!installed) GTEST_SKIP() << name << " is not installed";
    freelocale(installed);
  }
  const char* old = std::getenv("LC_ALL");
  std::string saved = old ? old : "";
  int32_t mode = unicodeUtf8Mode;
  // The weekday is expected in the player's encoding, not the locale's: date's UTF-8 output is
  // converted to UTF-8 in UTF-8 mode and to ISO-8859-1 in 8-bit mode, for either locale.
  struct Case {
    const char* locale;
    int32_t utf8;
    const char* encode;  // iconv's target for date's UTF-8 output
  } cases[] = {{"it_IT.UTF-8", 1, "UTF-8"},
               {"it_IT.UTF-8", 0, "ISO-8859-1"},
               {"it_IT.ISO-8859-1", 1, "UTF-8"},
               {"it_IT.ISO-8859-1", 0, "ISO-8859-1"}};
  for (const Case& c : cases) {
    setenv("LC_ALL", c.locale, 1);
    unicodeUtf8Mode = c.utf8;
    ErrorCode error = call("GetWeekday", {});
    std::string weekday = text();
    EXPECT_EQ(error, 0);
    EXPECT_EQ(weekday, runCommand(std::string("LC_ALL=it_IT.UTF-8 date +%A | iconv -f UTF-8 -t ") +
                                  c.encode))
        << c.locale << " " << c.utf8;
  }
  // Restores the mode and LC_ALL for later tests.
  unicodeUtf8Mode = mode;
  if (old)
    setenv("LC_ALL", saved.c_str(), 1);
  else
    unsetenv("LC_ALL");
}

// ParseDateString returns 1 only for the exact form with '-' and ':' separators, two-digit
// seconds, a real calendar day and hours and minutes in range; month names match without regard to
// case, and an empty text is refused.
TEST(FileDateParser, ChecksTheWholeForm) {
  struct Case {
    const char* text;
    int ok;
  } cases[] = {
      {"05-Mar-2021 13:14:15", 1}, {"05-mar-2021 13:14:15", 1},  {"31-Feb-2021 00:00:00", 0},
      {"05/Mar/2021 13:14:15", 0}, {"05-Mar-2021 13.14.15", 0},  {"32-Mar-2021 00:00:00", 0},
      {"05-Mar-2021 24:00:00", 0}, {"05-Mar-2021 00:60:00", 0},  {"05-Xyz-2021 00:00:00", 0},
      {"05-Mar-2021 00:00:0", 0},  {"05-Mar-2021 00:00:000", 0}, {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DateFields d{};
    ASSERT_EQ(ParseDateString(c.text, &d), c.ok);
  }
  DateFields d{};
  ASSERT_EQ(ParseDateString("05-Mar-2021 13:14:15", &d), 1);
  EXPECT_EQ(d.day, 5);
  // In DateFields the month counts from 0, so March is 2, unlike the 1-based mon of the script's
  // date table.
  EXPECT_EQ(d.month, 2);
  EXPECT_EQ(d.year, 2021);
  EXPECT_EQ(d.hours, 13);
  EXPECT_EQ(d.minutes, 14);
  EXPECT_EQ(d.seconds, 15);
  char text[32];
  // FormatDateText writes the fields back in the same text form.
  FormatDateText(&d, text, sizeof text);
  EXPECT_STREQ(text, "05-Mar-2021 13:14:15");
}

}  // namespace
