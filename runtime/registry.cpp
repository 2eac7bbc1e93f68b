// The runtime's registries of command libraries, object types and custom
// error texts, the date stamp and the shut-down free of every registry.
// Invariant: each registry is a singly linked list appended at its tail, so
// walks see entries in registration order; a failed allocation leaves the
// list as it was.
#include <cstring>

#include "engine/engine.h"
#include "platform/linux/platform.h"
#include "runtime/registries.h"
#include "runtime/runtime.h"
#include "runtime/context_private.h"
#include "runtime/runtime_private.h"

namespace {

// Walks the next links from the head word to the null link at the tail and stores the entry there,
// so the cost grows with the list length. The entry's own next is not reset here, so callers hand
// in an entry whose next is already null.
template <typename T>
void appendEntry(T** head, T* entry) {
  T** link = head;
  while (*link) link = &(*link)->next;
  *link = entry;
}

}  // namespace

// The command table is kept by pointer, not copied, so it must outlive the registry. A null name
// is stored as an empty name, and longer names are cut to LIBRARY_NAME_MAX bytes.
ErrorCode RegisterLibrary(const CommandTableEntry* commands, const char* name) {
  auto* entry = static_cast<LibraryEntry*>(AllocMemory(sizeof(LibraryEntry), 1));
  if (!entry) return ERR_MEM;
  entry->commands = commands;
  StrCopyBounded(entry->name, sizeof(entry->name), name ? name : "");
  appendEntry(&runtimeContext.libraries, entry);
  return ERR_NONE;
}

const LibraryEntry* GetLibraryList() { return runtimeContext.libraries; }

// Libraries are searched in registration order and the first match wins. Each table ends at an
// entry with a null name. The result is the table's own spelling of a name that matched without
// regard to case.
const char* RegisteredCommandSpelling(const char* name) {
  for (const LibraryEntry* lib = GetLibraryList(); lib != nullptr; lib = lib->next) {
    if (lib->commands == nullptr) continue;
    for (const CommandTableEntry* e = lib->commands; e->name != nullptr; e++)
      if (CompareNoCase(e->name, name) == 0) return e->name;
  }
  return nullptr;
}

// Only named entries take a type id, and ids count up from nextObjectTypeId. If copying the name
// fails, the entry is freed before it is linked, so the list and the id counter stay as they were.
ErrorCode RegisterObjectType(ObjectHead** list, const char* name, ObjectTypeHandler handler,
                             int32_t* outTypeId, int32_t bridge) {
  auto* entry = static_cast<ObjectTypeEntry*>(AllocMemory(sizeof(ObjectTypeEntry), 1));
  if (!entry) return ERR_MEM;
  entry->list = list;
  if (name) {
    size_t length = std::strlen(name);
    entry->name = static_cast<char*>(AllocMemory(length + 1, 0));
    if (!entry->name) {
      FreeMemory(entry);
      return ERR_MEM;
    }
    std::memcpy(entry->name, name, length + 1);
    entry->typeId = runtimeContext.nextObjectTypeId++;
    entry->handler = handler;
    entry->bridge = bridge;
    if (outTypeId) *outTypeId = entry->typeId;
  }
  appendEntry(&runtimeContext.objectTypes, entry);
  return ERR_NONE;
}

ErrorCode RegisterObjectList(ObjectHead** list) {
  return RegisterObjectType(list, nullptr, nullptr, nullptr, 0);
}

// A successful registration has just appended the new entry, so the last entry of the list is the
// one that gets the index and the hidden test.
ErrorCode RegisterObjectList(ObjectList* list, bool (*hidden)(const ObjectHead*)) {
  if (ErrorCode e = RegisterObjectType(&list->first, nullptr, nullptr, nullptr, 0)) return e;
  ObjectTypeEntry* e = runtimeContext.objectTypes;
  while (e->next) e = e->next;
  e->indexed = list;
  e->hidden = hidden;
  return ERR_NONE;
}

// Only named entries that have a handler match, and the first one with the id is used. A bridged
// type is answered by NullAdapterHook instead of its handler. ERR_WRONGUSAGE means no registered
// type took the id.
ErrorCode CallObjectTypeHandler(VmState* L, int32_t typeId, uintptr_t a, uintptr_t b) {
  for (ObjectTypeEntry* e = runtimeContext.objectTypes; e; e = e->next) {
    if (!e->name || e->typeId != typeId || !e->handler) continue;
    if (e->bridge) return static_cast<ErrorCode>(NullAdapterHook());
    return e->handler(L, a, b);
  }
  return ERR_WRONGUSAGE;
}

const ObjectTypeEntry* GetObjectTypeList() { return runtimeContext.objectTypes; }

// The table must be on the stack top at the call: each object id is pushed above it and stored at
// key 0, 1, 2 and so on. The returned count is the next free key.
int ListObjectsOfType(VmState* L, int32_t type) {
  int count = 0;
  for (const ObjectTypeEntry* e = GetObjectTypeList(); e != nullptr; e = e->next) {
    if (e->list == nullptr) continue;
    for (const ObjectHead* o = *e->list; o != nullptr; o = o->next) {
      if (o->type != type) continue;
      PushObjectId(L, ObjectId{o->autoId, o->number});
      VmRawSetI(L, -2, count++);
    }
  }
  return count;
}

int32_t CountObjectsOfType(int32_t type) {
  int32_t count = 0;
  for (const ObjectTypeEntry* e = runtimeContext.objectTypes; e; e = e->next) {
    if (e->list == nullptr) continue;
    for (const ObjectHead* h = *e->list; h; h = h->next)
      if (h->type == type) ++count;
  }
  return count;
}

// Type ids start at FIRST_OBJECT_TYPE_ID, so three named registrations give 3.
int32_t GetUserObjectTypeCount() { return runtimeContext.nextObjectTypeId - FIRST_OBJECT_TYPE_ID; }

const ObjectTypeEntry* GetObjectTypeRecord(int32_t type) {
  for (const ObjectTypeEntry* e = runtimeContext.objectTypes; e; e = e->next)
    if (e->name != nullptr && e->typeId == type) return e;
  return nullptr;
}

// Accepts type numbers 0 to 63. Passing a null reader clears the slot.
ErrorCode RegisterAttributeReader(int32_t type, AttributeReader reader) {
  if (type < 0 || type >= ATTRIBUTE_READER_TYPES) return ERR_WRONGUSAGE;
  runtimeContext.attributeReaders[type] = reader;
  return ERR_NONE;
}

AttributeReader FindAttributeReader(int32_t type) {
  if (type < 0 || type >= ATTRIBUTE_READER_TYPES) return nullptr;
  return runtimeContext.attributeReaders[type];
}

int32_t CountObjectList(const ObjectHead* list) {
  int32_t count = 0;
  for (; list; list = list->next) ++count;
  return count;
}

// An automatic identifier gives ERR_FINDARRAY and sets no error argument.
ErrorCode ObjectNotFound(ObjectId id, ErrorCode code) {
  if (id.autoId) return ERR_FINDARRAY;
  SetErrorArgNumber(id.number);
  return code;
}

// A text's error number is its position in the list, counted while walking to the tail: the first
// text gets ERR_FIRSTCUSTOM and the third ERR_FIRSTCUSTOM + 2. Texts are never removed, so the
// numbers hold until FreeRegistries.
ErrorCode RegisterCustomError(const char* text) {
  char* copy = nullptr;
  auto* entry = AllocRecordWithText<CustomErrorEntry>(text, &copy);
  if (!entry) return ERR_MEM;
  entry->text = copy;
  ErrorCode number = ERR_FIRSTCUSTOM;
  CustomErrorEntry** link = &runtimeContext.customErrors;
  while (*link) {
    link = &(*link)->next;
    ++number;
  }
  *link = entry;
  return number;
}

// Counts positions the same way as RegisterCustomError. A code past the last registered text walks
// off the end and gives null.
const char* GetCustomErrorText(ErrorCode code) {
  if (code < ERR_FIRSTCUSTOM) return nullptr;
  ErrorCode number = ERR_FIRSTCUSTOM;
  for (CustomErrorEntry* e = runtimeContext.customErrors; e; e = e->next, ++number) {
    if (number == code) return e->text;
  }
  return nullptr;
}

ErrorCode GetCurrentDateStamp(DateFields* out) {
  TimeValue now;
  GetSysTime(&now);
  int64_t seconds = now.seconds;
  return TimeToDate(&seconds, out, 0) == 0 ? ERR_NONE : ERR_INTERNAL;
}

// Copies exactly APPENDED_APPLET_RECORD_SIZE bytes, so the record must be at least that long. The
// result is null when the allocation fails.
void* CopyLinkedAppletRecord(const void* record) {
  void* copy = AllocMemory(APPENDED_APPLET_RECORD_SIZE, 0);
  if (copy) std::memcpy(copy, record, APPENDED_APPLET_RECORD_SIZE);
  return copy;
}

// Resetting nextObjectTypeId makes later registrations number their types from
// FIRST_OBJECT_TYPE_ID again. The reader slots are cleared along with the lists.
void FreeRegistries(VmState* L) {
  FreeAttrHandlers();
  for (LibraryEntry* e = runtimeContext.libraries; e;) {
    LibraryEntry* next = e->next;
    FreeMemory(e);
    e = next;
  }
  runtimeContext.libraries = nullptr;
  for (CustomErrorEntry* e = runtimeContext.customErrors; e;) {
    CustomErrorEntry* next = e->next;
    FreeMemory(e);
    e = next;
  }
  runtimeContext.customErrors = nullptr;
  for (ObjectTypeEntry* e = runtimeContext.objectTypes; e;) {
    ObjectTypeEntry* next = e->next;
    FreeMemory(e->name);
    FreeMemory(e);
    e = next;
  }
  runtimeContext.objectTypes = nullptr;
  runtimeContext.nextObjectTypeId = FIRST_OBJECT_TYPE_ID;
  for (AttributeReader& reader : runtimeContext.attributeReaders) reader = nullptr;
  FreeHookRecords();
  GetPluginManagerHooks()->emptyLoaderLists();
  FreeEventQueue(L);
}
