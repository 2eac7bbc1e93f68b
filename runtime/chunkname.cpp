// Linked-data names: the ":::chunk" and ":::chunkS" texts, the ":::memory"
// records, extensions and display names, and the look-up of files linked
// into the applet. Invariant: a parsed chunk name's offset + size never
// overflows, and every text handed out fits the buffer it was given.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "engine/engine.h"
#include "runtime/runtime.h"
#include "runtime/stream_private.h"
#include "runtime/context_private.h"

namespace {

constexpr char CHUNK_PREFIX[] = ":::chunk";
// The length leaves out the terminator, so IsChunkName compares the prefix alone and also accepts
// the ":::chunkS" form, which begins with the same eight characters.
constexpr size_t CHUNK_PREFIX_LENGTH = sizeof CHUNK_PREFIX - 1;
constexpr char MEMORY_TAG[] = ":::memory";
constexpr char FONT_PREFIX[] = "::font:";
constexpr size_t FONT_PREFIX_LENGTH = sizeof FONT_PREFIX - 1;
constexpr size_t NAME_BUFFER = 1024;    // names the resolver compares and returns
constexpr size_t FONT_NAME_KEEP = 255;  // characters kept of a ".font" name

// Result buffers: each holds a name only until the next call.
char displayName[NAME_BUFFER];
char resolvedName[NAME_BUFFER];

// Decimal digits at *p into *value; false for none or overflow.
bool parseNumber(const char** p, uint64_t* value) {
  const char* s = *p;
  uint64_t v = 0;
  if (*s < '0' || *s > '9') return false;
  for (; *s >= '0' && *s <= '9'; s++) {
    // v * 10 + d fits exactly when v <= (UINT64_MAX - d) / 10; for v = 1844674407370955161 a digit
    // 5 gives UINT64_MAX, while 6 fails. On failure *p and *value stay as they were.
    if (v > (UINT64_MAX - static_cast<uint64_t>(*s - '0')) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(*s - '0');
  }
  *p = s;
  *value = v;
  return true;
}

// A null buffer means the caller does not want this text, so it counts as success. Otherwise the
// text and its terminator must fit: length 4 with size 4 fails, and size 0 always fails.
bool copyRange(char* buffer, size_t size, const char* begin, size_t length) {
  if (!buffer) return true;
  if (length >= size) return false;
  std::memcpy(buffer, begin, length);
  buffer[length] = '\0';
  return true;
}

// The extension of the text [begin, end): from its last '.' on, within its
// file part; empty without a dot.
bool extensionOf(char* buffer, size_t size, const char* begin, const char* end) {
  const char* dot = nullptr;
  for (const char* p = begin; p < end; p++) {
    if (*p == '.') dot = p;
    // A separator forgets any earlier dot, so "dir.v/file" has no extension and "a/b.png" gives
    // ".png", dot included.
    if (*p == '/' || *p == '\\' || *p == ':') dot = nullptr;
  }
  if (!dot) return copyRange(buffer, size, begin, 0);
  return copyRange(buffer, size, dot, static_cast<size_t>(end - dot));
}

bool endsWithNoCase(const char* text, const char* tail) {
  size_t a = std::strlen(text), b = std::strlen(tail);
  return a >= b && CompareNoCase(text + a - b, tail) == 0;
}

// Names compared with '\' as '/' and without regard to case.
bool sameLinkedName(const char* a, const char* b) {
  // Both names are copied because the inputs are const and the backslashes are turned into slashes
  // in place.
  char x[NAME_BUFFER], y[NAME_BUFFER];
  StrCopyBounded(x, sizeof x, a);
  StrCopyBounded(y, sizeof y, b);
  for (char* p = x; *p; p++)
    if (*p == '\\') *p = '/';
  for (char* p = y; *p; p++)
    if (*p == '\\') *p = '/';
  return CompareNoCase(x, y) == 0;
}

}  // namespace

void MakeMemoryFileName(MemoryFileName* record, const void* address, size_t size) {
  // The memcpy copies the tag's terminator too, and the memset zeroes the rest of the text.
  std::memset(record->text, 0, sizeof record->text);
  std::memcpy(record->text, MEMORY_TAG, sizeof MEMORY_TAG);
  record->address = address;
  record->size = size;
  // Dropping any earlier slot for this record keeps it from being listed twice once it is put
  // first.
  ReleaseMemoryFileName(record);
  // The oldest record is forgotten when every slot is taken: opening it
  // then fails cleanly instead of reading a record that may be gone.
  std::memmove(runtimeContext.liveMemoryNames + 1, runtimeContext.liveMemoryNames,
               sizeof runtimeContext.liveMemoryNames - sizeof runtimeContext.liveMemoryNames[0]);
  runtimeContext.liveMemoryNames[0] = record;
}

void ReleaseMemoryFileName(MemoryFileName* record) {
  for (auto*& slot : runtimeContext.liveMemoryNames)
    if (slot == record) slot = nullptr;
}

// A name matches only by being the very address of a live record, so a copy of the ":::memory"
// text elsewhere is not a memory name.
bool IsMemoryFileName(const char* name) {
  // Pointers are only compared, never followed.
  for (const MemoryFileName* slot : runtimeContext.liveMemoryNames)
    if (slot && reinterpret_cast<const char*>(slot) == name) return true;
  return false;
}

bool IsChunkName(const char* name) {
  return name && std::strncmp(name, CHUNK_PREFIX, CHUNK_PREFIX_LENGTH) == 0;
}

// The text is ":::chunk<offset>:<size>*<name>?<extra>", or ":::chunkS<ref>:<size>*<name>?" for a
// string file. Each output is optional, and the result is 1 or 0. For example,
// ":::chunk100:20*pics/a.png?g.bin" gives offset 100, size 20, name "pics/a.png", extra "g.bin"
// and extension ".png".
int ParseChunkName(const char* name, uint64_t* offset, uint64_t* size, char* nameBuffer,
                   size_t nameSize, char* extra, size_t extraSize, char* extension,
                   size_t extensionSize, VirtualFile** file) {
  if (!IsChunkName(name)) return 0;
  const char* p = name + CHUNK_PREFIX_LENGTH;
  const bool isString = *p == 'S';
  if (isString) p++;
  uint64_t first = 0, length = 0;
  if (!parseNumber(&p, &first) || *p++ != ':' || !parseNumber(&p, &length) || *p++ != '*') return 0;
  const char* stored = p;
  // The first '?' ends the name, so a name cannot hold '?', but the extra text may.
  const char* question = std::strchr(stored, '?');
  if (!question) return 0;
  VirtualFile* virtualFile = nullptr;
  if (isString) {
    // The reference must fit the int32_t key that FindVirtualStringFile takes.
    if (first > INT32_MAX) return 0;
    virtualFile = FindVirtualStringFile(static_cast<int32_t>(first));
    if (!virtualFile) return 0;
  } else if (first > UINT64_MAX - length) {
    return 0;
  }
  if (!copyRange(nameBuffer, nameSize, stored, static_cast<size_t>(question - stored))) return 0;
  // In the string form the extra text is always empty, because it points at the name's terminating
  // NUL.
  const char* extraText = isString ? question + std::strlen(question) : question + 1;
  if (!copyRange(extra, extraSize, extraText, std::strlen(extraText))) return 0;
  // The extension comes from the name part only, so a dot in the extra text cannot count.
  if (extension && !extensionOf(extension, extensionSize, stored, question)) return 0;
  if (offset) *offset = isString ? 0 : first;
  if (size) *size = (isString && file) ? virtualFile->size : length;
  if (file) *file = virtualFile;
  return 1;
}

// An offset of -1 selects the string form, with base as the reference; otherwise base + offset is
// written as the offset. For example, base 4096, offset 100, length 20, name "a.png" and extra "x"
// give ":::chunk4196:20*a.png?x".
int MakeChunkName(const char* name, char* buffer, size_t size, int64_t offset, uint64_t length,
                  uint64_t base, const char* extra) {
  if (!buffer || size == 0) return 0;
  // The longest head is ":::chunkS" with two 20-digit numbers and a colon, 50 characters.
  char head[64];
  if (offset == -1) {
    if (base > INT32_MAX) return 0;
    std::snprintf(head, sizeof head, ":::chunkS%" PRIu64 ":%" PRIu64, base, length);
  } else {
    uint64_t at;
    // These checks match ParseChunkName's, so every name written here parses back.
    if (offset < 0 || __builtin_add_overflow(base, static_cast<uint64_t>(offset), &at) ||
        at > UINT64_MAX - length)
      return 0;
    std::snprintf(head, sizeof head, ":::chunk%" PRIu64 ":%" PRIu64, at, length);
  }
  buffer[0] = '\0';
  if (StrAppendBounded(buffer, size, head) && StrAppendBounded(buffer, size, "*") &&
      StrAppendBounded(buffer, size, name ? name : "") && StrAppendBounded(buffer, size, "?") &&
      StrAppendBounded(buffer, size, extra ? extra : ""))
    return 1;
  // When any append fails, the buffer is emptied so that no partial name is left.
  buffer[0] = '\0';
  return 0;
}

// The buffer always ends up holding a string, which is empty for no extension or on any failure.
void GetFileExtension(char* buffer, size_t size, const char* name) {
  if (!buffer || size == 0) return;
  buffer[0] = '\0';
  if (!name) return;
  if (IsChunkName(name)) {
    if (!ParseChunkName(name, nullptr, nullptr, nullptr, 0, nullptr, 0, buffer, size, nullptr))
      buffer[0] = '\0';
    return;
  }
  if (!extensionOf(buffer, size, name, name + std::strlen(name))) buffer[0] = '\0';
}

// The result lives in displayName and holds only until the next call. A chunk name that does not
// parse is shown as its whole text.
const char* GetDisplayFileName(const char* name) {
  if (!name) return "";
  if (IsChunkName(name)) {
    if (!ParseChunkName(name, nullptr, nullptr, displayName, sizeof displayName, nullptr, 0,
                        nullptr, 0, nullptr))
      StrCopyBounded(displayName, sizeof displayName, name);
  } else {
    StrCopyBounded(displayName, sizeof displayName, name);
  }
  if (std::strlen(displayName) < 2) return displayName;
  const char* cut = nullptr;
  for (const char* p = displayName; *p; p++)
    if (*p == '/' || *p == '\\') cut = p;
  // A volume name ("Vol:c.png") is dropped; a name that begins with its
  // colon has none (the built-in fonts ":::default_sans" and the like) and
  // stays whole.
  if (!cut) {
    const char* colon = std::strchr(displayName, ':');
    if (colon != displayName) cut = colon;
  }
  // "dir/x:y" gives "x:y", because a slash wins over a colon.
  return cut ? cut + 1 : displayName;
}

// The name comes back unchanged when there is no match or the chunk name cannot be built.
// Otherwise the result is in resolvedName, which holds until the next call. With fontMode, ".ttf"
// and ".otf" names search plain entries, and other names search "::font:" entries: "Title.font" is
// looked up as "Title". The first matching entry in list order wins.
const char* ResolveLinkedFileIn(const LinkedFileTable* table, const char* name, int fontMode,
                                int32_t* isFont) {
  if (isFont) *isFont = 0;
  if (!table || !name) return name;
  bool lookForFont = false;
  char wanted[NAME_BUFFER];
  StrCopyBounded(wanted, sizeof wanted, name);
  if (fontMode) {
    if (endsWithNoCase(wanted, ".ttf") || endsWithNoCase(wanted, ".otf")) {
      lookForFont = false;
    } else {
      lookForFont = true;
      if (endsWithNoCase(wanted, ".font")) {
        wanted[std::strlen(wanted) - 5] = '\0';
        if (std::strlen(wanted) > FONT_NAME_KEEP) wanted[FONT_NAME_KEEP] = '\0';
      }
    }
  }
  for (const LinkedFileEntry* e = table->first; e; e = e->next) {
    const bool entryIsFont = CompareNoCaseN(e->name, FONT_PREFIX, FONT_PREFIX_LENGTH) == 0;
    if (entryIsFont != lookForFont) continue;
    const char* entryName = entryIsFont ? e->name + FONT_PREFIX_LENGTH : e->name;
    // Font entries are compared only without regard to case, while other entries also treat '\' as
    // '/'.
    if (entryIsFont ? CompareNoCase(entryName, wanted) != 0 : !sameLinkedName(entryName, wanted))
      continue;
    // The holder becomes the chunk's extra text: the entry's own path, else the applet path, else
    // empty.
    const char* holder =
        (e->path && e->path[0]) ? e->path : (table->appletPath ? table->appletPath : "");
    uint64_t offset;
    // The sum must fit int64_t, because MakeChunkName takes a signed offset and reads -1 as the
    // string form.
    if (__builtin_add_overflow(e->offset, table->baseOffset, &offset) || offset > INT64_MAX)
      return name;
    // The base is 0 because offset is already the full offset.
    if (!MakeChunkName(entryName, resolvedName, sizeof resolvedName, static_cast<int64_t>(offset),
                       e->size, 0, holder))
      return name;
    if (isFont) *isFont = entryIsFont ? 1 : 0;
    return resolvedName;
  }
  return name;
}

const char* ResolveLinkedFile(VmState* L, const char* name, int fontMode, int32_t* isFont) {
  return ResolveLinkedFileIn(GetLinkedFileTable(L), name, fontMode, isFont);
}

// Resolves only plain entries, never fonts, so the result may point into resolvedName.
const char* GetFileNameArg(VmState* L, int index) {
  return ResolveLinkedFile(L, VmCheckString(L, index, nullptr), 0, nullptr);
}

int GetTableFieldFileName(VmState* L, int table, const char* field, int flags, char** out,
                          size_t* length) {
  // A relative index is made absolute before pushing the key shifts the stack; for example, top 5
  // with table -1 gives 5. The registry and pseudo-indices are left alone.
  if (table < 0 && table > VM_REGISTRY_INDEX) table = VmGetTop(L) + table + 1;
  VmPushString(L, field);
  VmGetTable(L, table);
  // A nil field is popped and reported as 0, and *out is left untouched.
  if (VmType(L, -1) == VM_TYPE_NIL) {
    VmSetTop(L, -2);
    return 0;
  }
  const char* name = VmCheckStringInContext(L, -1, field, nullptr);
  if (flags & (TABLE_FILENAME_RESOLVE | TABLE_FILENAME_FONT))
    name = ResolveLinkedFile(L, name, (flags & TABLE_FILENAME_FONT) ? 1 : 0, nullptr);
  size_t n = std::strlen(name);
  // The name is copied to the heap because the resolved text sits in a shared buffer and the VM's
  // string is popped next. The caller owns the copy.
  auto* copy = static_cast<char*>(AllocMemory(n + 1, 0));
  if (!copy) VmRaiseError(L, ERR_MEM);
  std::memcpy(copy, name, n + 1);
  VmSetTop(L, -2);
  *out = copy;
  if (length) *length = n;
  return 1;
}
