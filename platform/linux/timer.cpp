// The signal thread that takes the timer signals and the termination
// signals, the sleep that keeps the event poll running, the shared poll
// timer, the poll tick and the pipe reader (the timer list itself is in
// timerlist.cpp).
// Invariants: SIGRTMIN and SIGRTMIN + 1 are blocked in every thread this
// program makes, and taken only by the signal thread with sigwaitinfo, so
// their work (the poll tick's among it) runs in an ordinary thread; SIGINT,
// SIGTERM and SIGHUP are blocked in the signal thread alone and reach it
// through a forwarding handler, so programs started from the player
// inherit no blocked termination signal (once the thread has ended, a
// handler of their own keeps the exit status 128 + the signal's number).
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>

#include <pthread.h>
#include <poll.h>
#include <unistd.h>

#include "platform/linux/files_private.h"
#include "platform/linux/platform.h"
#include "platform/linux/thread_private.h"
#include "platform/linux/x11calls_private.h"
#include "platform/linux/eventhooks_private.h"

namespace {

EventPollFunction sleepEventPoll = nullptr;  // null: the installed poll

constexpr int32_t POLL_PERIOD_MS = 20;  // the shared poll timer's period

// Shared with the signal thread, which lives until ShutdownTimers.
bool timersInstalled = false;  // main thread only
std::atomic<int32_t> sleepDone{0};
pthread_t signalThread;
std::atomic<bool> signalThreadRunning{false};
int stopToken;  // its address, sent as a signal value, ends the signal thread

// The poll tick's timer and function, under their own lock, which the
// signal thread holds while it calls the function: so a stop waits for a
// call in progress, and the function's answer re-arms the timer it came
// from.
pthread_mutex_t pollTickLock = PTHREAD_MUTEX_INITIALIZER;
PollTickFunction pollTickFunction = nullptr;
timer_t pollTickTimer;
bool pollTickMade = false;
int tickToken;  // its address is the poll tick timer's signal value

// The pointer watchers' start (the main thread's timer; the due mark is
// set by the signal thread).
int pointerWatchToken;  // its address is the start timer's signal value
timer_t pointerWatchTimer;
bool pointerWatchTimerMade = false;
std::atomic<int32_t> pointerWatchDue{0};

// The expiry of `micros` microseconds, repeating when periodic. A zero
// expiry would disarm the timer: the earliest expiry is 1 ns away.
struct itimerspec timerSpec(int64_t micros, bool periodic) {
  struct itimerspec spec;
  std::memset(&spec, 0, sizeof spec);
  spec.it_value.tv_sec = static_cast<time_t>(micros / 1000000);
  spec.it_value.tv_nsec = static_cast<long>(micros % 1000000) * 1000L;
  if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
  if (periodic) spec.it_interval = spec.it_value;
  return spec;
}

// Sets the poll tick's period (the lock held, the timer made).
void armPollTick(int32_t periodMicros) {
  struct itimerspec spec = timerSpec(periodMicros, true);
  timer_settime(pollTickTimer, 0, &spec, nullptr);
}

void runPollTick() {
  PthreadMutexGuard guard(&pollTickLock);
  if (pollTickMade && pollTickFunction) {
    int32_t period = pollTickFunction();
    if (period > 0) armPollTick(period);
  }
}

void timerSignalSet(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGRTMIN);
  sigaddset(set, SIGRTMIN + 1);
}

// The termination signals. The first one asks the run to end as a quit
// request does: NativeQuitRequested turns true and the event poll is woken
// to see it, so the normal shut-down deletes the run's temporary files, and
// every wait of the player looks at the request. A second one, while that
// shut-down has not finished, deletes them from here and ends the program
// at once; so does the first one when the main thread has not begun the
// shut-down within TERMINATION_GRACE_NS (it is held in a place that never
// looks, such as a plug-in's call), so one signal always ends the run
// within a second. The counts are outside the context record because the
// signal thread writes them; ShutdownTimers puts the request count back to
// 0, TakeTerminationSignal the signal's number.
constexpr int TERMINATION_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int TERMINATION_SIGNAL_COUNT = 3;
constexpr long TERMINATION_GRACE_NS = 750L * 1000000L;
std::atomic<int32_t> terminationRequests{0};
std::atomic<int32_t> terminationSignal{0};  // the first one's number
std::atomic<bool> shutdownBegun{false};
struct timespec terminationDeadline;  // the signal thread's own
struct sigaction savedTermination[TERMINATION_SIGNAL_COUNT];
bool terminationHandled[TERMINATION_SIGNAL_COUNT];

void terminationSignalSet(sigset_t* set) {
  sigemptyset(set);
  for (int signal : TERMINATION_SIGNALS) sigaddset(set, signal);
}

bool isTerminationSignal(int signal) {
  for (int s : TERMINATION_SIGNALS)
    if (s == signal) return true;
  return false;
}

// Ends the program from the signal thread: the run's temporary files and
// the named temporaries of saves in progress go, standard output keeps what
// was printed (unless the main thread holds it this moment), and nothing
// else runs.
[[noreturn]] void endAtOnce(int signal) {
  DeleteRunTempNames();
  DeleteSaveTempNames();
  if (ftrylockfile(stdout) == 0) {
    fflush_unlocked(stdout);
    funlockfile(stdout);
  }
  _exit(128 + signal);
}

void handleTerminationSignal(int signal) {
  if (terminationRequests.fetch_add(1) == 0) {
    terminationSignal.store(signal);
    clock_gettime(CLOCK_MONOTONIC, &terminationDeadline);
    terminationDeadline.tv_nsec += TERMINATION_GRACE_NS;
    if (terminationDeadline.tv_nsec >= 1000000000L) {
      terminationDeadline.tv_sec += 1;
      terminationDeadline.tv_nsec -= 1000000000L;
    }
    SendWakeMessage(WAKE_EVENT, 0);
    return;
  }
  endAtOnce(signal);
}

// While a first termination signal waits for the shut-down to begin: the
// time left until its grace ends (at least 1 ns), or false when nothing
// waits.
bool graceLeft(struct timespec* left) {
  if (terminationRequests.load() == 0 || shutdownBegun.load()) return false;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long ns = (static_cast<long long>(terminationDeadline.tv_sec) - now.tv_sec) * 1000000000LL +
                 (terminationDeadline.tv_nsec - now.tv_nsec);
  if (ns < 1) ns = 1;
  left->tv_sec = static_cast<time_t>(ns / 1000000000LL);
  left->tv_nsec = static_cast<long>(ns % 1000000000LL);
  return true;
}

// A timer with no record belongs to SleepWithEvents; any other value names
// a record of the timer list, which the reader of the wake pipe marks
// fired (if it is still listed then).
void handleTimerSignal(void* record) {
  if (!record) {
    sleepDone.store(1);
    SendWakeMessage(WAKE_EVENT, 0);
  } else {
    SendWakeMessage(WAKE_TIMER, reinterpret_cast<uintptr_t>(record));
  }
}

void* signalThreadMain(void*) {
  sigset_t set, termination;
  timerSignalSet(&set);
  terminationSignalSet(&termination);
  sigorset(&set, &set, &termination);
  for (;;) {
    siginfo_t info;
    struct timespec left;
    bool waiting = graceLeft(&left);
    int signal = waiting ? sigtimedwait(&set, &info, &left) : sigwaitinfo(&set, &info);
    if (signal < 0) {
      // EINTR, or the grace of a termination ended with no shut-down begun.
      if (errno == EAGAIN && waiting && !shutdownBegun.load()) endAtOnce(terminationSignal.load());
      continue;
    }
    void* value = info.si_value.sival_ptr;
    if (signal == SIGRTMIN) {
      if (value == &stopToken) break;
      if (value == &tickToken) {
        runPollTick();
        continue;
      }
      if (value == &pointerWatchToken) {
        pointerWatchDue.store(1);
        SendWakeMessage(WAKE_EVENT, 0);
        continue;
      }
      if (TakeTimerListSignal(value)) continue;
      handleTimerSignal(value);
    } else if (isTerminationSignal(signal)) {
      handleTerminationSignal(signal);
    } else {
      HandleSampleLoopSignal(value);
    }
  }
  return nullptr;
}

// Reached only in a thread that did not block the timer signals (one made
// by a library before they were installed): hands the signal on to the
// signal thread, which has it blocked and takes it from its own queue.
void forwardTimerSignal(int signal, siginfo_t* info, void*) {
  if (signalThreadRunning.load()) pthread_sigqueue(signalThread, signal, info->si_value);
}

// Runs in whichever thread the kernel chose for a termination signal: the
// signal thread, which keeps it blocked, takes it from its own queue.
// pthread_kill may be called from a handler.
void forwardTerminationSignal(int signal) {
  if (signalThreadRunning.load()) pthread_kill(signalThread, signal);
}

// A termination signal that the program was started with ignored (nohup,
// a background job) stays ignored.
void installTerminationHandlers() {
  for (int i = 0; i < TERMINATION_SIGNAL_COUNT; i++) {
    terminationHandled[i] = false;
    if (sigaction(TERMINATION_SIGNALS[i], nullptr, &savedTermination[i]) != 0 ||
        savedTermination[i].sa_handler == SIG_IGN)
      continue;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = forwardTerminationSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    terminationHandled[i] = sigaction(TERMINATION_SIGNALS[i], &action, nullptr) == 0;
  }
}

// Once the signal thread has ended, a termination signal still ends the
// program with 128 + its number, as the run's others do, and never by the
// signal: during the rest of the shut-down the first one is kept for the
// exit status and a second one ends the program at once; once the status
// is taken (TakeTerminationSignal), any ends it at once. The run's
// temporary files are gone by then. Only async-signal-safe calls here.
std::atomic<bool> statusTaken{false};

void lateTerminationSignal(int signal) {
  int32_t none = 0;
  if (statusTaken.load() || !terminationSignal.compare_exchange_strong(none, signal))
    _exit(128 + signal);
}

void installLateTerminationHandlers() {
  for (int i = 0; i < TERMINATION_SIGNAL_COUNT; i++) {
    if (!terminationHandled[i]) continue;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = lateTerminationSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(TERMINATION_SIGNALS[i], &action, nullptr);
    terminationHandled[i] = false;
  }
}

bool installHandler(int signal) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = forwardTimerSignal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  return sigaction(signal, &action, nullptr) == 0;
}

// The shared poll timer: an interval kept here, listed under a second key
// word of its own, so the event library never takes it for one of its
// interval records.
constexpr uintptr_t POLL_TIMER_KEY = 1;
struct PollTimer {
  int32_t clients[2];
} pollTimer = {{0, 0}};

// The pipe reader.
pthread_t pipeReader;
bool pipeReaderRunning = false;

void* pipeReaderMain(void*) {
  int readEnd = -1;
  if (!CreateWakePipe(&readEnd, nullptr)) return nullptr;
  bool ending = false;
  while (!ending) {
    pollfd p = {readEnd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) continue;  // EINTR
    WakeMessage message;
    for (;;) {
      ssize_t n = read(readEnd, &message, sizeof message);
      if (n < 0 && errno == EINTR) continue;
      if (n < static_cast<ssize_t>(sizeof message)) break;
      if (message.kind == WAKE_TIMER) {
        HandleTimerMessage(&message);
        WakeAdapterEventLoop();
      } else if (message.kind == WAKE_EVENT) {
        WakeAdapterEventLoop();
      } else if (message.kind == WAKE_END_READER) {
        ending = true;
      }
    }
  }
  return nullptr;
}

}  // namespace

ErrorCode InstallTimerSignal() {
  if (timersInstalled) return ERR_NONE;
  sigset_t set;
  timerSignalSet(&set);
  // The caller (the main thread) and every thread it makes from now on keep
  // the signals blocked; only the signal thread takes them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (!installHandler(SIGRTMIN) || !installHandler(SIGRTMIN + 1)) return ERR_SIGNAL;
  if (OpenTimerList() != ERR_NONE) return ERR_SEMAPHORE;
  // The signal thread starts with the termination signals blocked, so a
  // forwarded one always waits in its queue.
  sigset_t termination, saved;
  terminationSignalSet(&termination);
  pthread_sigmask(SIG_BLOCK, &termination, &saved);
  signalThread = CreateThread(signalThreadMain, nullptr, 0);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (signalThread == 0) {
    CloseTimerList();
    return ERR_SIGNAL;
  }
  signalThreadRunning.store(true);
  statusTaken.store(false);
  timersInstalled = true;
  installTerminationHandlers();
  return ERR_NONE;
}

ErrorCode StartPollTick(PollTickFunction tick, int32_t periodMicros) {
  if (periodMicros < 1) periodMicros = 1;
  PthreadMutexGuard guard(&pollTickLock);
  pollTickFunction = tick;
  if (!pollTickMade) {
    struct sigevent event;
    std::memset(&event, 0, sizeof event);
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGRTMIN;
    event.sigev_value.sival_ptr = &tickToken;
    // Without the signal thread the timer's signal would end the process.
    pollTickMade =
        signalThreadRunning.load() && timer_create(CLOCK_MONOTONIC, &event, &pollTickTimer) == 0;
  }
  if (!pollTickMade) return ERR_SIGNAL;
  armPollTick(periodMicros);
  return ERR_NONE;
}

void StopPollTick() {
  PthreadMutexGuard guard(&pollTickLock);
  if (pollTickMade) timer_delete(pollTickTimer);
  pollTickMade = false;
  pollTickFunction = nullptr;
}

bool ArmPointerWatchStart(int32_t microseconds) {
  CancelPointerWatchStart();
  if (!signalThreadRunning.load()) return false;
  struct sigevent event;
  std::memset(&event, 0, sizeof event);
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGRTMIN;
  event.sigev_value.sival_ptr = &pointerWatchToken;
  if (timer_create(CLOCK_MONOTONIC, &event, &pointerWatchTimer) != 0) return false;
  pointerWatchTimerMade = true;
  struct itimerspec spec = timerSpec(microseconds, false);
  if (timer_settime(pointerWatchTimer, 0, &spec, nullptr) != 0) {
    CancelPointerWatchStart();
    return false;
  }
  return true;
}

int TakePointerWatchStart() { return pointerWatchDue.exchange(0) != 0 ? 1 : 0; }

void CancelPointerWatchStart() {
  if (pointerWatchTimerMade) timer_delete(pointerWatchTimer);
  pointerWatchTimerMade = false;
  pointerWatchDue.store(0);
}

int NativeQuitRequested() { return terminationRequests.load() != 0 ? 1 : 0; }

int PendingTerminationSignal() {
  return terminationRequests.load() != 0 ? terminationSignal.load() : 0;
}

void NoteShutdownBegun() { shutdownBegun.store(true); }

bool ShutdownHasBegun() { return shutdownBegun.load(); }

int TakeTerminationSignal() {
  shutdownBegun.store(false);
  statusTaken.store(true);
  return terminationSignal.exchange(0);
}

int CreatePosixTimer(int periodic, int32_t milliseconds, void* record, timer_t* id) {
  // Without the signal thread the timer's signal would end the process.
  if (!signalThreadRunning.load()) return 0;
  struct sigevent event;
  std::memset(&event, 0, sizeof event);
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGRTMIN;
  event.sigev_value.sival_ptr = record;
  timer_t timer;
  if (timer_create(CLOCK_REALTIME, &event, &timer) != 0) return 0;
  if (milliseconds < 0) milliseconds = 0;
  struct itimerspec spec = timerSpec(static_cast<int64_t>(milliseconds) * 1000, periodic);
  if (timer_settime(timer, 0, &spec, nullptr) != 0) {
    timer_delete(timer);
    return 0;
  }
  *id = timer;
  return 1;
}

bool TimerSignalThreadRunning() { return signalThreadRunning.load(); }

void ShutdownTimers() {
  if (!timersInstalled) return;
  StopPollTick();
  CancelPointerWatchStart();
  FreeAllTimers();
  installLateTerminationHandlers();
  if (signalThreadRunning.load()) {
    union sigval value;
    value.sival_ptr = &stopToken;
    pthread_sigqueue(signalThread, SIGRTMIN, value);
    pthread_join(signalThread, nullptr);
    signalThreadRunning.store(false);
  }
  CloseTimerList();
  timersInstalled = false;
  terminationRequests.store(0);
  shutdownBegun.store(false);
}

ErrorCode SleepWithEvents(VmState* L, int32_t milliseconds) {
  if (milliseconds <= 0) return ERR_NONE;
  sleepDone.store(0);
  timer_t timer;
  if (!CreatePosixTimer(0, milliseconds, nullptr, &timer)) {
    // No timer can end the wait (the timer signal is not installed yet, or
    // the system refused one): the sleep still lasts its time, unless a
    // termination request comes.
    return DelayUnlessQuit(milliseconds) ? ERR_USERABORT : ERR_NONE;
  }
  const int64_t deadline = MonotonicMicros() + int64_t{milliseconds} * 1000;
  ErrorCode result = ERR_NONE;
  for (;;) {
    // The timer's flag and the clock are looked at before every wait, not
    // after it: the poll that ended the last round may have read the
    // timer's wake-up from the pipe, and a wait for it would never end.
    // The native wait ends at the deadline by itself as well.
    const int32_t left = MillisUntil(deadline);
    if (sleepDone.load() || left == 0) break;
    result = WaitPlatformEventFor(L, left);
    if (result != ERR_NONE) break;
    if (sleepEventPoll) {
      ErrorCode error = ERR_NONE;
      if (sleepEventPoll(L, 2, 0, &error)) result = error != ERR_NONE ? error : ERR_USERABORT;
    } else {
      result = PollWhileWaiting(L);
    }
    if (result != ERR_NONE) break;
  }
  timer_delete(timer);
  return result;
}

ErrorCode AcquirePollTimer(VmState*, int32_t client) {
  if (client < 0 || client > 1) return ERR_NONE;
  if (!pollTimer.clients[0] && !pollTimer.clients[1]) {
    ErrorCode error = TimerControl(TIMER_ADD_PERIODIC, reinterpret_cast<uintptr_t>(&pollTimer),
                                   POLL_TIMER_KEY, POLL_PERIOD_MS);
    if (error != ERR_NONE) return error;
  }
  pollTimer.clients[client] = 1;
  return ERR_NONE;
}

void ReleasePollTimer(VmState*, int32_t client) {
  if (client < 0 || client > 1 || !pollTimer.clients[client]) return;
  pollTimer.clients[client] = 0;
  if (!pollTimer.clients[0] && !pollTimer.clients[1])
    TimerControl(TIMER_REMOVE_PERIODIC, reinterpret_cast<uintptr_t>(&pollTimer), POLL_TIMER_KEY, 0);
}

ErrorCode StartPipeReader() {
  if (!DisplayAdapterActive() || pipeReaderRunning) return ERR_NONE;
  if (!CreateWakePipe(nullptr, nullptr)) return ERR_THREAD;
  pipeReader = CreateThread(pipeReaderMain, nullptr, 100);
  if (pipeReader == 0) return ERR_THREAD;
  pipeReaderRunning = true;
  return ERR_NONE;
}

void StopPipeReader() {
  if (!pipeReaderRunning) return;
  SendWakeMessage(WAKE_END_READER, 0);
  pthread_join(pipeReader, nullptr);
  pipeReaderRunning = false;
}

void SetSleepEventPoll(EventPollFunction poll) { sleepEventPoll = poll; }
