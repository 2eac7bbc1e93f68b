// The debug device (standard output unless DEBUGDEVICE names another),
// formatted debug output on it, the open progress line of standard output
// and console reads that end as every wait of the run does. Invariants: in
// 8-bit text mode the message reaches the terminal as UTF-8; when the
// conversion cannot be made, the message is still printed as it is rather
// than lost. A debug device file is line-buffered, so each line reaches it
// as it is printed.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <poll.h>

#include "platform/linux/platform.h"
#include "platform/linux/context_private.h"

namespace {

constexpr int CONSOLE_POLL_MS = 20;  // how often a console read polls while it waits

}  // namespace

ErrorCode OpenDebugDevice(const char* name) {
  CloseDebugDevice();
  if (!name || !*name || std::strcmp(name, "stdout") == 0) return ERR_NONE;
  if (std::strcmp(name, "stderr") == 0) {
    platformContext.debugDevice = stderr;
    return ERR_NONE;
  }
  FILE* file = FOpenNative(name, "a", 0);
  if (!file) {
    SetPlatformErrorArgString(name);
    return ERR_WRITEFILE;
  }
  setvbuf(file, nullptr, _IOLBF, BUFSIZ);
  platformContext.debugDevice = file;
  platformContext.debugDeviceOwned = true;
  return ERR_NONE;
}

FILE* GetDebugDevice() {
  return platformContext.debugDevice ? platformContext.debugDevice : stdout;
}

void CloseDebugDevice() {
  if (platformContext.debugDeviceOwned && platformContext.debugDevice)
    std::fclose(platformContext.debugDevice);
  platformContext.debugDevice = nullptr;
  platformContext.debugDeviceOwned = false;
}

void SetConsoleLineOpen(int open) { platformContext.consoleLineOpen = open != 0; }

void EndConsoleLine(FILE* stream) {
  if (stream != stdout || !platformContext.consoleLineOpen) return;
  platformContext.consoleLineOpen = false;
  std::fputc('\n', stdout);
}

namespace {

// The next character of a console stream, or EOF. The stream is read a
// character at a time, and whenever it holds no read-ahead the read waits
// for input in short steps, each after a pass of the poll: fgets would
// block until a line end that may never come. A stream without a
// descriptor (a memory stream) is read at once. *stopped is set when the
// run must end (wait->stop then says why).
int nextConsoleChar(FILE* stream, ConsoleWait* wait, bool* stopped) {
  const int fd = fileno(stream);
  while (fd >= 0 && stream->_IO_read_ptr >= stream->_IO_read_end) {
    ErrorCode stop = ERR_NONE;
    if (wait && wait->vm)
      stop = PollWhileWaiting(wait->vm);
    else if (NativeQuitRequested())
      stop = ERR_USERABORT;
    if (stop != ERR_NONE) {
      if (wait) wait->stop = stop;
      *stopped = true;
      return EOF;
    }
    struct pollfd input = {fd, POLLIN, 0};
    int ready = poll(&input, 1, CONSOLE_POLL_MS);
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) break;
  }
  return getc_unlocked(stream);
}

}  // namespace

char* ReadConsoleLine(char* buffer, int size, FILE* stream, ConsoleWait* wait) {
  if (size <= 0) return nullptr;
  int length = 0;
  bool stopped = false;
  while (length < size - 1) {
    int c = nextConsoleChar(stream, wait, &stopped);
    if (stopped) return nullptr;
    if (c == EOF) break;
    buffer[length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  if (length == 0) return nullptr;
  buffer[length] = '\0';
  return buffer;
}

ErrorCode ReadConsoleText(FILE* stream, ConsoleWait* wait, size_t limit, std::string* line) {
  line->clear();
  bool stopped = false;
  for (;;) {
    int c = nextConsoleChar(stream, wait, &stopped);
    if (stopped) {
      line->clear();
      return wait ? wait->stop : ERR_USERABORT;
    }
    if (c == EOF) return ERR_NONE;
    if (c != '\n' && line->size() >= limit) {
      // Too long to be a string: nothing of it is returned, and what
      // follows is not read ahead of a line feed that may never come.
      ungetc(c, stream);
      line->clear();
      line->shrink_to_fit();
      return ERR_MEM;
    }
    line->push_back(static_cast<char>(c));
    if (c == '\n') return ERR_NONE;
  }
}

void DebugVPrintf(const char* format, va_list args) {
  EndConsoleLine(GetDebugDevice());
  if (!unicodeUtf8Mode) {
    va_list measure;
    va_copy(measure, args);
    int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length >= 0) {
      size_t size = static_cast<size_t>(length) + 1;
      auto* raw = static_cast<char*>(AllocMemory(size, 0));
      if (raw) {
        va_list fill;
        va_copy(fill, args);
        vsnprintf(raw, size, format, fill);
        va_end(fill);
        char* converted = Latin1ToUtf8Dup(raw);
        FreeMemory(raw);
        if (converted) {
          fputs(converted, GetDebugDevice());
          FreeMemory(converted);
          return;
        }
      }
    }
  }
  vfprintf(GetDebugDevice(), format, args);
}

void DebugPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  DebugVPrintf(format, args);
  va_end(args);
}
