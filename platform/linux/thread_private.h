// Worker threads, POSIX timers and their signal thread, the program
// watcher and the pipe reader. Used inside platform/linux and by tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "platform/linux/platform.h"

// ---- Threads and timers ----
// Worker threads with a start hand-shake, a polled stop request and a join
// with release; POSIX timers whose signals are taken by one signal thread
// (SIGRTMIN and SIGRTMIN + 1 stay blocked everywhere else) and reach the
// main thread through the wake pipe; the timer list, whose intervals and
// one-shot timers share one POSIX timer armed for the earliest deadline;
// the shared 20 ms poll timer and the pipe reader that serves a
// display-adapter plug-in's event loop.

// Test seam: the creation call that CreateThread uses; null restores
// pthread_create.
using ThreadCreateFunc = int (*)(pthread_t* thread, const pthread_attr_t* attributes,
                                 ThreadEntry entry, void* argument);
void SetThreadCreateFunction(ThreadCreateFunc create);

// Microseconds of the monotonic clock, for the deadlines of waits.
int64_t MonotonicMicros();
// The milliseconds from now to a deadline of that clock, rounded up (0
// once it has passed), for the waits that take milliseconds.
int32_t MillisUntil(int64_t deadlineMicros);

// The timer list's lock (ERR_SEMAPHORE when it cannot be made); closing it
// frees every timer and the list's POSIX timer. InstallTimerSignal opens
// it, ShutdownTimers closes it once the signal thread has ended.
ErrorCode OpenTimerList();
void CloseTimerList();
// Whether the signal thread runs (a POSIX timer may be made only then).
bool TimerSignalThreadRunning();
// For the signal thread: true when a SIGRTMIN value is the timer list's
// own, whose expiry it has then handled (every record due is marked fired
// and the event wait woken).
bool TakeTimerListSignal(void* value);
// The first listed record of the kind and key pair, in creation order.
TimerRecord* FindTimerRecord(int32_t oneShot, uintptr_t key1, uintptr_t key2);
void MarkTimerFired(TimerRecord* record);  // ignored when no longer listed
// A timer message read from the wake pipe: marks its record fired (a
// message without a record only wakes).
struct WakeMessage;
void HandleTimerMessage(const WakeMessage* message);
void FreeAllTimers();
// FreeAllTimers, then the signal thread ends and the lock is freed.
void ShutdownTimers();
// 1 when a timer signalling SIGRTMIN with record as its value runs.
int CreatePosixTimer(int periodic, int32_t milliseconds, void* record, timer_t* id);
// The wake-up after which the main thread starts the pointer watchers: a
// one-shot timer whose expiry, on the signal thread, marks the start due
// and wakes the event loop. false when no timer can be made (no signal
// thread). TakePointerWatchStart answers 1 once when the start is due;
// CancelPointerWatchStart forgets a start not yet taken.
bool ArmPointerWatchStart(int32_t microseconds);
int TakePointerWatchStart();
void CancelPointerWatchStart();

// The number of the termination signal that asked the run to end (0 while
// none did); unlike TakeTerminationSignal it forgets nothing.
int PendingTerminationSignal();

// Starts a program in the background and watches it (what
// StartProgramThread does): once it ended normally the one watcher thread
// calls the finished handler; 0, or ERR_THREAD when the watcher or the
// program could not be started. The owner stops watching with
// StopProgramWatch.
struct ProgramRequest;
ErrorCode StartProgramWatcher(ProgramRequest* request);

// The pipe reader runs only while a display-adapter plug-in drives the
// event loop: 0 or ERR_THREAD.
ErrorCode StartPipeReader();
void StopPipeReader();
