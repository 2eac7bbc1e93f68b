// The wake pipe and the main thread's event wait. Invariant: the process has
// one wake pipe, made once and never replaced, so every writer (signal
// thread, pointer watchers, other threads) and the one reader always meet
// on the same pipe; messages are written whole in one write, which a pipe
// keeps atomic.
#include <atomic>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/linux/platform.h"
#include "platform/linux/x11_private.h"
#include "platform/linux/thread_private.h"
#include "platform/linux/x11calls_private.h"
#include "platform/linux/eventhooks_private.h"

std::atomic<uint8_t> vmEventPollGate{0};

namespace {

std::atomic<int> wakeRead{-1};
std::atomic<int> wakeWrite{-1};
pthread_mutex_t pipeMaking = PTHREAD_MUTEX_INITIALIZER;
int eventsPending = 0;

bool setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

int CreateWakePipe(int* readEnd, int* writeEnd) {
  {
    PthreadMutexGuard guard(&pipeMaking);
    if (wakeRead.load() < 0) {
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0) return 0;
      if (!setNonBlocking(ends[0]) || !setNonBlocking(ends[1])) {
        close(ends[0]);
        close(ends[1]);
        return 0;
      }
      wakeWrite.store(ends[1]);
      wakeRead.store(ends[0]);
    }
  }
  if (readEnd) *readEnd = wakeRead.load();
  if (writeEnd) *writeEnd = wakeWrite.load();
  return 1;
}

void SendWakeMessage(uint32_t kind, uint64_t value) {
  // A running script polls at its next instruction (a store on a lock-free
  // byte, safe in a signal handler).
  vmEventPollGate.store(1, std::memory_order_relaxed);
  int fd = wakeWrite.load();
  if (fd < 0) return;
  WakeMessage message = {kind, 0, value};
  // A full pipe already holds a wake-up; the message may be dropped then.
  while (write(fd, &message, sizeof message) < 0 && errno == EINTR) {
  }
}

ErrorCode WakeEventLoop() {
  if (DisplayAdapterActive()) return WakeAdapterEventLoop();
  SendWakeMessage(WAKE_EVENT, 0);
  return ERR_NONE;
}

uint32_t ReadWakeMessages(X11ConnectionRecord** pointerConnection) {
  WantX11PointerWatch();
  int fd = wakeRead.load();
  if (fd < 0) return 0;
  uint32_t kinds = 0;
  WakeMessage message;
  for (;;) {
    ssize_t n = read(fd, &message, sizeof message);
    if (n < 0 && errno == EINTR) continue;
    if (n < static_cast<ssize_t>(sizeof message)) break;
    if (message.kind < 32) kinds |= 1u << message.kind;
    if (message.kind == WAKE_TIMER) {
      HandleTimerMessage(&message);
    } else if (message.kind == WAKE_POINTER && pointerConnection) {
      *pointerConnection =
          reinterpret_cast<X11ConnectionRecord*>(static_cast<uintptr_t>(message.value));
    }
  }
  return kinds;
}

void SetX11EventsPending(int pending) { eventsPending = pending ? 1 : 0; }

ErrorCode WaitForEvents(void*, uint32_t) { return WaitForEventsUntil(-1); }

ErrorCode WaitForEventsUntil(int32_t timeoutMs) {
  // What was drawn is shown before any wait.
  FlushPendingX11Drawing();
  if (eventsPending) {
    eventsPending = 0;
    return ERR_NONE;
  }
  // Events that Xlib has already read off a connection leave its socket
  // empty: poll would not see them. A connection that broke since the pump
  // last looked is news for the pump as well: it ends what the connection
  // showed.
  for (X11ConnectionRecord* c = GetX11ConnectionList(); c; c = c->next) {
    if (c->lost.load() ? !c->lostRead : XEventsQueued(c->display, QueuedAlready) > 0)
      return ERR_NONE;
  }
  // poll, not select: a descriptor may be any number (the open-file limit
  // can be raised past what an fd_set holds). A server that ends or closes
  // the connection makes its socket report a hang-up (or readable, with
  // nothing to read): the pump's next read then meets the loss.
  const int64_t end = timeoutMs < 0 ? 0 : MonotonicMicros() + int64_t{timeoutMs} * 1000;
  std::vector<pollfd> watched;
  for (;;) {
    watched.clear();
    int fd = wakeRead.load();
    if (fd >= 0) watched.push_back({fd, POLLIN, 0});
    for (X11ConnectionRecord* c = GetX11ConnectionList(); c; c = c->next) {
      if (c->lost.load() || c->fd < 0) continue;
      watched.push_back({c->fd, POLLIN, 0});
    }
    // Nothing to wait on would block for ever; with a limit the wait still
    // lasts its time.
    if (watched.empty() && timeoutMs < 0) return ERR_NONE;
    // A signal cuts the wait short; it goes on with the time that is left.
    int wait = timeoutMs < 0 ? -1 : MillisUntil(end);
    if (poll(watched.data(), watched.size(), wait) >= 0 || errno != EINTR) break;
  }
  return ERR_NONE;
}
