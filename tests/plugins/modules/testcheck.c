/* Test plug-in "testcheck", written in C and compiled with -fexceptions as
 * the plug-in ABI asks of C plug-ins: its commands hold a buffer released
 * by a cleanup attribute and then call the host's argument checks or
 * raise, so a failed check unwinds through this plug-in's frame.
 * CheckedDouble(n) -> 2 * n (a number check on n); CheckedRaise(code)
 * raises code through the host. CheckCleanups() counts the releases, so a
 * test sees that the cleanup ran during the unwind, not just that the run
 * ended. StackRoom(n) -> the stack check's answer for n more slots;
 * JoinPath(path, part, size) -> the path joining's answer and the path it
 * leaves in a buffer of size bytes (at most 64). HostOuts(picture, sound,
 * folder) calls every host slot whose answers come through pointers the
 * caller may leave out, once with none of them and once with all, and
 * returns a line per slot: its name, its result without the pointers and
 * what it answered with them. */
#include <stdio.h>
#include <string.h>
#include <stdlib.h>

#include "plugins/qmplugin.h"

static const PluginHostApi* host = NULL;
static int cleanups = 0;

/* Frees a command's buffer when its frame ends, returned or unwound. */
static void release(char** buffer) {
  free(*buffer);
  cleanups++;
}

#define SCRATCH char* scratch __attribute__((cleanup(release))) = malloc(64)

static int checkedDouble(VmState* L) {
  SCRATCH;
  if (!scratch) return 1000;
  double n = host->vm->checkNumber(L, 1);
  host->vm->pushNumber(L, 2 * n);
  return 1;
}

static int checkedRaise(VmState* L) {
  SCRATCH;
  if (!scratch) return 1000;
  host->vm->raiseError(L, host->vm->checkInteger(L, 1));
  return 0; /* not reached: raiseError does not return */
}

static int checkCleanups(VmState* L) {
  host->vm->pushNumber(L, cleanups);
  return 1;
}

static int stackRoom(VmState* L) {
  int room = host->vm->checkStack(L, (int)host->vm->checkInteger(L, 1));
  host->vm->pushNumber(L, room);
  return 1;
}

static int joinPath(VmState* L) {
  char path[64];
  const char* start = host->vm->checkString(L, 1, NULL);
  const char* part = host->vm->checkString(L, 2, NULL);
  size_t size = (size_t)host->vm->checkInteger(L, 3);
  if (size > sizeof path) size = sizeof path;
  strncpy(path, start, sizeof path - 1);
  path[sizeof path - 1] = 0;
  host->vm->pushNumber(L, host->file->addPart(path, part, size));
  host->vm->pushString(L, path);
  return 2;
}

/* Appends one line "name: result | answers" to the text. */
static void line(char* text, size_t size, const char* name, long result, const char* answers) {
  size_t used = strlen(text);
  snprintf(text + used, size - used, "%s: %ld | %s\n", name, result, answers);
}

typedef int (*PictureInfo)(const char*, int32_t*, int32_t*, int32_t*);
typedef void* (*LoadPicture)(const char*, const QmTagItem*, int32_t*, int32_t*, int32_t*);
typedef void (*FreeDecoded)(void*);
typedef int32_t (*CreateSampleData)(const char*, const char*, const char*, void**, uint32_t*,
                                    int32_t*, int32_t*);
typedef void (*FreeSampleData)(void*);
/* A host slot as the function it holds, by way of the generic function
 * type, which the compilers accept as a cast between function types. */
#define HOST_SLOT(type, slot) ((type)(void (*)(void))(slot))

static int hostOuts(VmState* L) {
  const char* picture = host->vm->checkString(L, 1, NULL);
  const char* sound = host->vm->checkString(L, 2, NULL);
  const char* folder = host->vm->checkString(L, 3, NULL);
  char text[2048] = "";
  char a[256];
  long r;

  int64_t now = 0;
  r = host->cruntime->time_(NULL) > 0;
  snprintf(a, sizeof a, "%d", host->cruntime->time_(&now) == now && now > 0);
  line(text, sizeof text, "time", r, a);

  double seconds = 0;
  host->cruntime->difftime_(10, 4, NULL);
  host->cruntime->difftime_(10, 4, &seconds);
  snprintf(a, sizeof a, "%g", seconds);
  line(text, sizeof text, "difftime", 0, a);

  QmTagItem reads[] = {{32, 0}, {35, 0}, {44, 0}, {45, 0}, {46, 0}, {26, 0}, {0, 0}};
  r = host->system->globalValues(L, reads);
  uintptr_t running = 7, state = 0;
  double factor = 0;
  char title[256] = "x";
  QmTagItem answered[] = {{32, (uintptr_t)&running},
                          {45, (uintptr_t)&state},
                          {46, (uintptr_t)&factor},
                          {26, (uintptr_t)title},
                          {0, 0}};
  host->system->globalValues(L, answered);
  snprintf(a, sizeof a, "%d %d %g \"%s\"", running != 7, state == (uintptr_t)L, factor, title);
  line(text, sizeof text, "globalValues", r, a);

  int32_t fields[6] = {0};
  r = host->system->getCurrentDateStamp(NULL);
  host->system->getCurrentDateStamp(fields);
  snprintf(a, sizeof a, "%d", fields[5] > 2000);
  line(text, sizeof text, "getCurrentDateStamp", r, a);

  int32_t where = -2;
  const char *function = NULL, *script = NULL;
  host->system->scriptLocation(L, NULL, NULL, NULL);
  host->system->scriptLocation(L, &where, &function, &script);
  snprintf(a, sizeof a, "%d %d", function != NULL, script != NULL);
  line(text, sizeof text, "scriptLocation", 0, a);

  QmLock* lock = host->file->lockPath(folder, 0);
  QmDirInfo dir;
  int32_t isDirectory = -1;
  char entry[256] = "";
  r = host->file->examineLock(lock, NULL);
  host->file->examineLock(lock, &dir);
  snprintf(a, sizeof a, "%d", dir.isDirectory);
  line(text, sizeof text, "examineLock", r, a);
  r = host->file->checkLockIsDirectory(lock, NULL);
  host->file->checkLockIsDirectory(lock, &isDirectory);
  snprintf(a, sizeof a, "%d", isDirectory);
  line(text, sizeof text, "checkLockIsDirectory", r, a);
  r = host->file->nextDirEntry(lock, NULL, 0, NULL);
  host->file->nextDirEntry(lock, entry, sizeof entry, &dir);
  snprintf(a, sizeof a, "%d", entry[0] != 0);
  line(text, sizeof text, "nextDirEntry", r, a);
  host->file->unlockPath(lock);

  int64_t offset = 0, size = 0;
  char extra[64] = "";
  r = host->file->parseChunkName(picture, NULL, NULL, NULL, 0);
  host->file->parseChunkName(picture, &offset, &size, extra, sizeof extra);
  snprintf(a, sizeof a, "%lld %lld %d", (long long)offset, (long long)size,
           strcmp(extra, picture) == 0);
  line(text, sizeof text, "parseChunkName", r, a);

  QmFileInfo info;
  r = host->file->examinePath(picture, NULL);
  host->file->examinePath(picture, &info);
  snprintf(a, sizeof a, "%lld", (long long)info.size);
  host->cruntime->free_(info.name);
  host->cruntime->free_(info.comment);
  line(text, sizeof text, "examinePath", r, a);
  QmStream* stream = host->file->openStream(picture, 0);
  r = host->file->examineStream(stream, NULL);
  host->file->examineStream(stream, &info);
  snprintf(a, sizeof a, "%lld", (long long)info.size);
  host->cruntime->free_(info.name);
  host->cruntime->free_(info.comment);
  host->file->closeStream(stream);
  line(text, sizeof text, "examineStream", r, a);

  int32_t w = 0, h = 0, d = 0, alpha = -1;
  PictureInfo pictureInfo = HOST_SLOT(PictureInfo, host->graphics->slot[0]);
  r = pictureInfo(picture, NULL, NULL, NULL);
  pictureInfo(picture, &w, &h, &d);
  snprintf(a, sizeof a, "%dx%dx%d", w, h, d);
  line(text, sizeof text, "pictureInfo", r, a);
  LoadPicture loadPicture = HOST_SLOT(LoadPicture, host->graphics->slot[1]);
  FreeDecoded freeDecoded = HOST_SLOT(FreeDecoded, host->graphics->slot[3]);
  void* image = loadPicture(picture, NULL, NULL, NULL, NULL);
  r = image != NULL;
  freeDecoded(image);
  image = loadPicture(picture, NULL, &w, &h, &alpha);
  freeDecoded(image);
  snprintf(a, sizeof a, "%dx%d %d", w, h, alpha);
  line(text, sizeof text, "loadPicture", r, a);

  void* data = NULL;
  uint32_t bytes = 0;
  int32_t rate = 0, format = -1;
  CreateSampleData createSample = HOST_SLOT(CreateSampleData, host->sound->createSampleData);
  FreeSampleData freeSample = HOST_SLOT(FreeSampleData, host->sound->freeSampleData);
  r = createSample(sound, NULL, NULL, &data, NULL, NULL, NULL);
  freeSample(data);
  createSample(sound, NULL, NULL, &data, &bytes, &rate, &format);
  freeSample(data);
  snprintf(a, sizeof a, "%u %d %d", bytes, rate, format);
  line(text, sizeof text, "createSampleData", r, a);

  void* autoId = (void*)1;
  int32_t number = -1, absent = -1;
  host->vm->objectIdArgument(L, 4, NULL, NULL, 0);
  host->vm->objectIdArgument(L, 4, &autoId, &number, 0);
  r = host->vm->optIntegerAbsent(L, 5, 9, NULL);
  host->vm->optIntegerAbsent(L, 5, 9, &absent);
  snprintf(a, sizeof a, "%d %d %d", autoId == NULL, number, absent);
  line(text, sizeof text, "objectId/optIntegerAbsent", r, a);

  unsigned char decoded[8];
  size_t written = 0;
  r = host->encoding->base64Decode("YWJj", 4, decoded, sizeof decoded, NULL);
  host->encoding->base64Decode("YWJj", 4, decoded, sizeof decoded, &written);
  snprintf(a, sizeof a, "%u", (unsigned)written);
  line(text, sizeof text, "base64Decode", r, a);

  int minutes = 12345;
  r = host->locale->timeZoneMinutes(NULL) == host->locale->timeZoneMinutes(&minutes);
  snprintf(a, sizeof a, "%d", minutes != 12345);
  line(text, sizeof text, "timeZoneMinutes", r, a);

  host->vm->pushString(L, text);
  return 1;
}

static const QmCommandEntry COMMANDS[] = {{"CheckedDouble", checkedDouble},
                                          {"CheckedRaise", checkedRaise},
                                          {"CheckCleanups", checkCleanups},
                                          {"StackRoom", stackRoom},
                                          {"JoinPath", joinPath},
                                          {"HostOuts", hostOuts},
                                          {NULL, NULL}};

int InitPlugin(PluginBase* base, const PluginHostApi* api, const char* path) {
  (void)path;
  host = api;
  base->capabilities = PLUGINCAPS_LIBRARY;
  base->version = 1;
  base->moduleName = "testcheck";
  return 1;
}

void ClosePlugin(void) {}

const char* GetBaseTable(void) { return NULL; }
const QmCommandEntry* GetCommands(void) { return COMMANDS; }
const QmConstantEntry* GetConstants(void) { return NULL; }
int32_t InitLibrary(VmState* L) {
  (void)L;
  return 0;
}
void FreeLibrary(VmState* L) { (void)L; }
