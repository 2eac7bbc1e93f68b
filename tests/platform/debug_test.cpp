// Debug output: Latin-1 text becomes UTF-8 in 8-bit mode, passes unchanged
// in UTF-8 mode, and is still printed when memory for the conversion runs out.
// Whole console lines are read up to a limit, and one past it is an error;
// a long line is read in blocks and never holds much more than the limit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/linux/platform.h"
#include "platform/linux/system_private.h"
#include "runtime/runtime.h"
#include "tests/support/capped_run.h"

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

// A line far longer than any stdio buffer, arriving through a pipe in
// pieces of odd sizes: it comes back whole, and so do the lines after it.
TEST(ConsoleText, LongLinesThroughAPipe) {
  std::string longLine;
  for (size_t i = 0; longLine.size() < (size_t{5} << 20) + 3; i++)
    longLine += static_cast<char>('a' + i % 26);
  const std::string input = longLine + "\nshort\r\nend";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    size_t done = 0, piece = 1;
    while (done < input.size()) {
      piece = piece * 7 % 70001 + 1;
      size_t n = std::min(piece, input.size() - done);
      ssize_t w = write(fds[1], input.data() + done, n);
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    close(fds[1]);
  });
  FILE* in = fdopen(fds[0], "r");
  ASSERT_NE(in, nullptr);
  std::string line;
  EXPECT_EQ(ReadConsoleText(in, nullptr, size_t{8} << 20, &line), ERR_NONE);
  EXPECT_TRUE(line == longLine + "\n") << "a line of " << line.size() << " bytes";
  EXPECT_EQ(ReadConsoleText(in, nullptr, size_t{8} << 20, &line), ERR_NONE);
  EXPECT_EQ(line, "short\r\n");
  EXPECT_EQ(ReadConsoleText(in, nullptr, size_t{8} << 20, &line), ERR_NONE);
  EXPECT_EQ(line, "end");
  writer.join();
  fclose(in);
}

// A line longer than the limit is refused once the limit is reached: the
// read never holds much more than the limit (not twice it, as a string
// that doubles would), and what follows stays unread for the next read.
TEST(ConsoleText, ALineOverTheLimitStopsAtTheLimit) {
  constexpr size_t LIMIT = size_t{32} << 20;
  constexpr size_t OVER = size_t{1} << 20;
  // The limit, the blocks the sanitizer's allocator keeps back after the
  // line is dropped and its shadow; a line that doubles its buffer takes
  // twice the limit.
  constexpr uint64_t CAP = LIMIT + LIMIT * 5 / 8;
  char path[] = "/tmp/qm-console-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    const std::string block(1 << 16, 'x');
    for (size_t done = 0; done < LIMIT + OVER; done += block.size())
      ASSERT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    ASSERT_EQ(write(fd, "\nnext\n", 6), 6);
    close(fd);
  }
  cappedrun::Outcome out = cappedrun::Run(
      [&]() -> ErrorCode {
        FILE* in = std::fopen(path, "r");
        if (!in) return 1;
        std::string line = "old";
        ErrorCode first = ReadConsoleText(in, nullptr, LIMIT, &line);
        if (first != ERR_MEM) return 2;
        if (!line.empty()) return 3;
        if (ReadConsoleText(in, nullptr, LIMIT, &line) != ERR_NONE) return 4;
        if (line != std::string(OVER, 'x') + "\n") return 5;
        if (ReadConsoleText(in, nullptr, LIMIT, &line) != ERR_NONE || line != "next\n") return 6;
        std::fclose(in);
        return 0;
      },
      CAP, std::chrono::seconds(20));
  unlink(path);
  ASSERT_TRUE(out.finished) << out.failure;
  EXPECT_EQ(out.code, 0);
}

}  // namespace
