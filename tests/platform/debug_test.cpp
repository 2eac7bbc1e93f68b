// Debug output: Latin-1 text becomes UTF-8 in 8-bit mode, passes unchanged
// in UTF-8 mode, and is still printed when memory for the conversion runs out.
// Whole console lines are read up to a limit, and one past it is an error.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/linux/platform.h"
#include "platform/linux/system_private.h"
#include "runtime/runtime.h"

namespace {

TEST(DebugPrintf, TextModes) {
  struct Case {
    const char* name;
    int32_t utf8Mode;
    uint64_t failAlloc;  // 0: no failure; n: the nth allocation fails for good
    std::string expected;
  };
  const Case cases[] = {
      {"8-bit converts", 0, 0, "caf\xc3\xa9 42 \xc3\xbf!"},
      {"utf-8 passes", 1, 0, "caf\xe9 42 \xff!"},
      {"no buffer", 0, 1, "caf\xe9 42 \xff!"},
      {"no converted copy", 0, 2, "caf\xe9 42 \xff!"},
  };
  int32_t saved = unicodeUtf8Mode;
  for (const Case& c : cases) {
    unicodeUtf8Mode = c.utf8Mode;
    ::testing::internal::CaptureStdout();
    SetAllocFailure(c.failAlloc, true);
    DebugPrintf("caf%s %d %c!", "\xe9", 42, '\xff');
    SetAllocFailure(0, false);
    fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.expected) << c.name;
  }
  unicodeUtf8Mode = saved;
}

TEST(ConsoleText, WholeLinesUpToTheLimit) {
  struct Case {
    const char* name;
    std::string input;
    ErrorCode code;
    std::string line;  // what the first read gives
    std::string next;  // and the second
  };
  const std::string eight = "12345678";
  const Case cases[] = {
      {"at the limit", eight + "\nab\n", ERR_NONE, eight + "\n", "ab\n"},
      {"carriage return counts", eight + "\r\n", ERR_MEM, "", "\r\n"},
      {"one past the limit", eight + "9\nab\n", ERR_MEM, "", "9\n"},
      {"end of input ends the line", "abc", ERR_NONE, "abc", ""},
      {"nothing left", "", ERR_NONE, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = c.input;
    FILE* in = fmemopen(bytes.data(), bytes.size(), "r");
    ASSERT_NE(in, nullptr);
    std::string line = "old";
    EXPECT_EQ(ReadConsoleText(in, nullptr, 8, &line), c.code);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(ReadConsoleText(in, nullptr, 8, &line), ERR_NONE);
    EXPECT_EQ(line, c.next);
    fclose(in);
  }
}

}  // namespace
