// Programs started in the background and watched for their end: one
// watcher thread looks after every such program, so a script may have
// thousands running at once for the cost of a list entry each (a thread
// per program would hold a stack and, once it allocates, a malloc arena
// of its own, which soon fill a capped address space).
// Invariants: the list changes only under the watch lock, and the finished
// handler is called under it too, so once StopProgramWatch returned its
// request is never handed out again; a started child stays listed (its
// request taken away once its owner stopped watching) until it has been
// waited for, so none is left a zombie; the watcher thread runs while the
// list holds a program or a start is under way, and ends by itself after
// that.
#include <atomic>
#include <cerrno>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/platform.h"
#include "platform/linux/files_private.h"
#include "platform/linux/thread_private.h"
#include "platform/linux/eventhooks_private.h"

namespace {

constexpr useconds_t WATCH_PERIOD_US = 10000;  // one look at the children per 10 ms
constexpr int32_t EVENT_PROGRAM_FINISHED = 10;

void postFinished(ProgramRequest* request) {
  PostThreadEvent(EVENT_PROGRAM_FINISHED, 0, 0, 0, reinterpret_cast<uintptr_t>(request), 1);
}

// A test seam read by the watcher thread; no run state.
std::atomic<ProgramFinishedHandler> finishedHandler{postFinished};

struct WatchedProgram {
  WatchedProgram* next;
  pid_t pid;
  ProgramRequest* request;  // null once its owner stopped watching
};

// The watch is process-wide, like the children it waits for.
pthread_mutex_t watchLock = PTHREAD_MUTEX_INITIALIZER;
WatchedProgram* watched = nullptr;
int startsUnderWay = 0;  // a start holds the thread until its child is listed
bool watcherRunning = false;
bool watcherJoinable = false;  // a thread was made and has not been joined
pthread_t watcher;

// One look at every listed child: a child that ended is taken off the list
// (and its request told, when it ended normally and is still watched).
void reapEnded() {
  for (WatchedProgram** link = &watched; *link;) {
    WatchedProgram* w = *link;
    int status = 0;
    pid_t r = waitpid(w->pid, &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) {
      link = &w->next;
      continue;
    }
    // A program killed by a signal gives no notice; a child that cannot be
    // waited for any more (ECHILD) has gone as well.
    if (r == w->pid && w->request && WIFEXITED(status)) finishedHandler.load()(w->request);
    *link = w->next;
    FreeMemory(w);
  }
}

void* watcherMain(void*) {
  for (;;) {
    {
      PthreadMutexGuard guard(&watchLock);
      reapEnded();
      if (!watched && startsUnderWay == 0) {
        watcherRunning = false;
        return nullptr;
      }
    }
    usleep(WATCH_PERIOD_US);
  }
}

// Makes sure the watcher runs (the lock held): a thread that ended by
// itself is joined first. false when no thread could be made.
bool ensureWatcher() {
  if (watcherRunning) return true;
  if (watcherJoinable) {
    // It has cleared watcherRunning under the lock and only returns now.
    pthread_join(watcher, nullptr);
    watcherJoinable = false;
  }
  pthread_t thread = CreateThread(watcherMain, nullptr, 0);
  if (thread == 0) return false;
  watcher = thread;
  watcherRunning = true;
  watcherJoinable = true;
  return true;
}

}  // namespace

void SetProgramFinishedHandler(ProgramFinishedHandler handler) {
  finishedHandler.store(handler ? handler : postFinished);
}

ErrorCode StartProgramWatcher(ProgramRequest* request) {
  request->child = 0;
  auto* entry = static_cast<WatchedProgram*>(AllocMemory(sizeof(WatchedProgram), 1));
  if (!entry) return ERR_THREAD;
  {
    // The watcher is there before the program starts, so that no program
    // is left running unwatched.
    PthreadMutexGuard guard(&watchLock);
    if (!ensureWatcher()) {
      FreeMemory(entry);
      return ERR_THREAD;
    }
    startsUnderWay++;
  }
  int32_t child = 0;
  ErrorCode error = RunProgram(request->path, request->arguments, 1, 0, &child);
  PthreadMutexGuard guard(&watchLock);
  startsUnderWay--;
  if (error != ERR_NONE || child <= 0) {
    FreeMemory(entry);
    return ERR_THREAD;
  }
  entry->pid = static_cast<pid_t>(child);
  entry->request = request;
  entry->next = watched;
  watched = entry;
  request->child = child;
  return ERR_NONE;
}

void StopProgramWatch(ProgramRequest* request) {
  PthreadMutexGuard guard(&watchLock);
  for (WatchedProgram* w = watched; w; w = w->next)
    if (w->request == request) w->request = nullptr;
}
