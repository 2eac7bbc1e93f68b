// The debug device (standard output unless DEBUGDEVICE names another),
// formatted debug output on it, the open progress line of standard output
// and console reads that end as every wait of the run does. Invariants: in
// 8-bit text mode the message reaches the terminal as UTF-8; when the
// conversion cannot be made, the message is still printed as it is rather
// than lost. A debug device file is line-buffered, so each line reaches it
// as it is printed.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

// Refills of a console stream's buffer that find input already waiting
// before the run's poll gets a pass anyway: a line that streams in without
// a pause still lets a close request or a termination request end the read.
constexpr unsigned CONSOLE_READY_REFILLS = 256;
// A long line is kept in blocks of this size until it is whole: a line
// that turns out too long never holds more than the limit and one block,
// and no block is copied while the line grows.
constexpr size_t CONSOLE_BLOCK = size_t{1} << 20;

// Bytes the stream has read ahead and not yet handed out.
size_t readAhead(FILE* stream) {
  return static_cast<size_t>(stream->_IO_read_end - stream->_IO_read_ptr);
}

// Whether a run's poll (or, without a VM, a check for a termination
// request) says the run must end; wait->stop then says why.
bool runMustEnd(ConsoleWait* wait) {
  ErrorCode stop = ERR_NONE;
  if (wait && wait->vm)
    stop = PollWhileWaiting(wait->vm);
  else if (NativeQuitRequested())
    stop = ERR_USERABORT;
  if (stop == ERR_NONE) return false;
  if (wait) wait->stop = stop;
  return true;
}

// The next character of a console stream, or EOF. Whenever the stream
// holds no read-ahead, input that is already waiting is taken at once;
// otherwise the read waits for input in short steps, each after a pass of
// the poll: fgets would block until a line end that may never come. A
// stream without a descriptor (a memory stream) is read at once. *stopped
// is set when the run must end (wait->stop then says why).
int nextConsoleChar(FILE* stream, ConsoleWait* wait, bool* stopped) {
  static unsigned readyRefills = 0;
  const int fd = fileno(stream);
  if (fd >= 0 && readAhead(stream) == 0) {
    struct pollfd input = {fd, POLLIN, 0};
    bool ready = poll(&input, 1, 0) > 0 && ++readyRefills % CONSOLE_READY_REFILLS != 0;
    while (!ready) {
      if (runMustEnd(wait)) {
        *stopped = true;
        return EOF;
      }
      input.revents = 0;
      int result = poll(&input, 1, CONSOLE_POLL_MS);
      if (result > 0 || (result < 0 && errno != EINTR)) break;
    }
  }
  return getc_unlocked(stream);
}

// A console line as it is read: full blocks, then the block being filled.
class ConsoleLine {
 public:
  explicit ConsoleLine(std::string* last) : last_(last) {}
  size_t size() const { return full_.size() * CONSOLE_BLOCK + last_->size(); }
  void add(const char* bytes, size_t n) {
    while (n > 0) {
      if (last_->size() == CONSOLE_BLOCK) {
        full_.push_back(std::move(*last_));
        // A line that has filled one block is a long one: the next block
        // is taken whole rather than grown step by step.
        *last_ = std::string();
        last_->reserve(CONSOLE_BLOCK);
      }
      size_t k = std::min(n, CONSOLE_BLOCK - last_->size());
      size_t need = last_->size() + k;
      if (need > last_->capacity())
        last_->reserve(std::min(CONSOLE_BLOCK, std::max(need, 2 * last_->capacity())));
      last_->append(bytes, k);
      bytes += k;
      n -= k;
    }
  }
  // Joins the blocks into the line's string.
  void finish() {
    if (full_.empty()) return;
    std::string whole;
    whole.reserve(size());
    for (std::string& block : full_) {
      whole += block;
      std::string().swap(block);
    }
    whole += *last_;
    full_.clear();
    last_->swap(whole);
  }
  void drop() {
    std::vector<std::string>().swap(full_);
    std::string().swap(*last_);
  }

 private:
  std::vector<std::string> full_;
  std::string* last_;
};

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
  ConsoleLine text(line);
  bool stopped = false;
  for (;;) {
    int c = nextConsoleChar(stream, wait, &stopped);
    if (stopped) {
      text.drop();
      return wait ? wait->stop : ERR_USERABORT;
    }
    if (c == EOF) break;
    if (c != '\n' && text.size() >= limit) {
      // Too long to be a string: nothing of it is returned, and what
      // follows is not read ahead of a line feed that may never come.
      ungetc(c, stream);
      text.drop();
      return ERR_MEM;
    }
    char ch = static_cast<char>(c);
    text.add(&ch, 1);
    if (c == '\n') break;
    // The rest of the line that the stream has read ahead goes in as one
    // piece, up to its line feed and never past the limit.
    size_t ahead = readAhead(stream);
    if (ahead == 0) continue;
    const char* from = stream->_IO_read_ptr;
    const auto* feed = static_cast<const char*>(std::memchr(from, '\n', ahead));
    size_t run = feed ? static_cast<size_t>(feed - from) : ahead;
    size_t take = std::min(run, limit - text.size());
    if (feed && take == run) take++;  // the line feed too
    text.add(from, take);
    stream->_IO_read_ptr += take;
    if (feed && take == run + 1) break;
  }
  text.finish();
  return ERR_NONE;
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
