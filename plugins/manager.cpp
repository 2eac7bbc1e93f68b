// The plug-in manager: the list of known plug-ins, the directory scan, the
// script's requests for plug-ins, and the registration of what loaded
// plug-ins add (library commands and constants, saver formats).
//
// Invariant: entries are appended in discovery order and never move; an
// entry holds a handle exactly while its plug-in is loaded. Registration
// of a library or saver list either completes or leaves the VM's tables
// and the plug-in's record as they were before the failing step.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "engine/engine.h"
#include "platform/linux/platform.h"
#include "plugins/plugin_private.h"
#include "runtime/runtime.h"
#include "plugins/context_private.h"

namespace {

// Saver registrations a plug-in may make for one capability; a plug-in
// that keeps asking to be called again beyond this is cut off.
constexpr size_t MAX_SAVER_FORMATS = 1024;
// Longest base-table name of a method table (a longer one is 1066).
constexpr size_t BASE_TABLE_NAME_MAX = 63;
// Bound for a scanned file's full path and for one deferred-list name with ".qmp" added; a path
// that does not fit is skipped by the scan, not cut short.
constexpr size_t SCAN_PATH_SIZE = 1024;

// Module name of a file: without directory, ".qmp" and a leading '_'.
void moduleNameOfFile(const char* file, char* out, size_t size) {
  // Example: "/opt/app/Plugins/_Foo.qmp" becomes "_Foo.qmp", then "Foo.qmp", then "Foo". Only one
  // leading underscore is dropped, and the suffix test ignores case.
  const char* slash = std::strrchr(file, '/');
  if (slash) file = slash + 1;
  if (file[0] == '_') file++;
  StrCopyBounded(out, size, file);
  size_t length = std::strlen(out);
  if (length >= 4 && CompareNoCase(out + length - 4, ".qmp") == 0) out[length - 4] = '\0';
}

// Linear, case-insensitive search from the head; the first match wins, and null means the module
// is unknown.
PluginEntry* findEntry(const char* moduleName) {
  for (PluginEntry* e = pluginContext.entries; e; e = e->next)
    if (CompareNoCase(e->moduleName, moduleName) == 0) return e;
  return nullptr;
}

// New entries go to the tail, so the list keeps discovery order. Each append walks the whole list.
// On allocation failure nothing is linked and null is returned.
PluginEntry* appendEntry(const char* moduleName, const char* path) {
  auto* entry = static_cast<PluginEntry*>(AllocMemory(sizeof(PluginEntry), 1));
  if (!entry) return nullptr;
  StrCopyBounded(entry->moduleName, sizeof entry->moduleName, moduleName);
  StrCopyBounded(entry->path, sizeof entry->path, path);
  PluginEntry** link = &pluginContext.entries;
  while (*link) link = &(*link)->next;
  *link = entry;
  return entry;
}

// Needs at least one character before ".qmp", so a bare ".qmp" file is not counted as a plug-in.
bool endsWithQmp(const char* name) {
  size_t length = std::strlen(name);
  return length >= 5 && CompareNoCase(name + length - 4, ".qmp") == 0;
}

// Whether the deferred list holds the file name ("*" holds every file).
bool onDeferredList(const char* skipList, const char* file) {
  // The list is a run of NUL-terminated items that ends at an empty item. A null list defers
  // nothing.
  if (!skipList) return false;
  for (const char* item = skipList; *item; item += std::strlen(item) + 1) {
    if (std::strcmp(item, "*") == 0) return true;
    char wanted[SCAN_PATH_SIZE];
    StrCopyBounded(wanted, sizeof wanted, item);
    // A bare item such as "foo" gets ".qmp" added, so it matches "FOO.qmp" under the case-blind
    // compare.
    if (!endsWithQmp(wanted)) StrAppendBounded(wanted, sizeof wanted, ".qmp");
    if (CompareNoCase(wanted, file) == 0) return true;
  }
  return false;
}

// The plug-in ABI's command and constant rows are the engine's rows.
static_assert(sizeof(QmCommandEntry) == sizeof(CommandTableEntry));
// These checks make the cast in engineRows and the constant cast in registerLibraryBody
// reinterpret rows that have the same size and the same function and number offsets.
static_assert(offsetof(QmCommandEntry, function) == offsetof(CommandTableEntry, function));
static_assert(sizeof(QmConstantEntry) == sizeof(ConstantTableEntry));
static_assert(offsetof(QmConstantEntry, number) == offsetof(ConstantTableEntry, number));

const CommandTableEntry* engineRows(const QmCommandEntry* rows) {
  return reinterpret_cast<const CommandTableEntry*>(rows);
}

// Links a saver capability bit to its constant prefix, to the flag bit in the register call's
// result that asks for another call, and to the entry point slot.
struct SaverKind {
  uint32_t capability;
  const char* prefix;
  uint32_t moreBit;
  PluginEntryIndex registerEntry;
};
// The array index is the index into record->savers, which GetPluginSaverFormats also uses.
constexpr SaverKind SAVER_KINDS[3] = {
    {PLUGINCAPS_SAVEIMAGE, "imgfmt_", QM_SAVER_MORE_IMAGE, PE_RegisterImageSaver},
    {PLUGINCAPS_SAVEANIM, "anmfmt_", QM_SAVER_MORE_ANIM, PE_RegisterAnimSaver},
    {PLUGINCAPS_SAVESAMPLE, "smpfmt_", QM_SAVER_MORE_SAMPLE, PE_RegisterSampleSaver},
};

// Two passes over the plug-in's register entry point: count and measure,
// then copy each entry (names behind the array) and make its constant
// (prefix + format name = format id).
ErrorCode registerSavers(VmState* L, PluginRecord* record, int kindIndex) {
  const SaverKind& kind = SAVER_KINDS[kindIndex];
  auto reg = reinterpret_cast<QmRegisterSaverFunc>(record->entry[kind.registerEntry]);
  // Plug-ins without the entry point, and bridged plug-ins, are left untouched and count as
  // success.
  if (!reg || IsBridgedPlugin(&record->base)) return ERR_NONE;
  size_t count = 0;
  size_t names = 0;
  // First pass: calls the plug-in until it clears the more bit or the cap is reached. Each call
  // adds the length plus a NUL for each of the three texts. Example: "png", "image/png", "png" add
  // 4 + 10 + 4 = 18.
  for (;;) {
    SaverFormatEntry entry{};
    uint32_t flags = reg(&entry);
    if (count == MAX_SAVER_FORMATS) break;
    count++;
    for (const char* text : {entry.formatName, entry.mimeType, entry.extensions})
      names += (text ? std::strlen(text) : 0) + 1;
    if (!(flags & kind.moreBit)) break;
  }
  size_t prefixLength = std::strlen(kind.prefix);
  // Two slots beyond count are allocated. The copied texts share the block, placed right after the
  // array.
  size_t arrayBytes = sizeof(SaverFormatEntry) * (count + 2);
  auto* copies = static_cast<SaverFormatEntry*>(AllocMemory(arrayBytes + names, 1));
  auto* rows =
      static_cast<ConstantTableEntry*>(AllocMemoryArray(count + 2, sizeof(ConstantTableEntry), 1));
  // The constant names are the prefix and the format names: never longer
  // than the pool of every copied text with a prefix each.
  auto* constantNames = static_cast<char*>(AllocMemory(names + count * prefixLength, 1));
  // On any allocation failure the VM and the record are left as they were.
  if (!copies || !rows || !constantNames) {
    FreeMemory(copies);
    FreeMemory(rows);
    FreeMemory(constantNames);
    return ERR_MEM;
  }
  char* pool = reinterpret_cast<char*>(copies) + arrayBytes;
  char* constantPool = constantNames;
  size_t made = 0;
  // Second pass: calls the entry point again and relies on it giving the same sequence as the
  // first pass.
  while (made < count) {
    SaverFormatEntry entry{};
    uint32_t flags = reg(&entry);
    const char* name = entry.formatName ? entry.formatName : "";
    size_t length = std::strlen(name);
    const char* mime = entry.mimeType ? entry.mimeType : "";
    const char* extensions = entry.extensions ? entry.extensions : "";
    size_t mimeLength = std::strlen(mime), extensionsLength = std::strlen(extensions);
    // A plug-in that answers differently the second time gets no more room.
    if (length + mimeLength + extensionsLength + 3 > names) break;
    // The copied entry keeps the flags the call returned, not the flags field it filled in.
    copies[made] = entry;
    copies[made].flags = flags;
    for (auto [text, textLength, to] :
         {std::tuple{name, length, &copies[made].formatName},
          std::tuple{mime, mimeLength, &copies[made].mimeType},
          std::tuple{extensions, extensionsLength, &copies[made].extensions}}) {
      // Each text is copied behind the array, and the entry is pointed at that copy, so the list
      // does not depend on the plug-in's strings.
      std::memcpy(pool, text, textLength + 1);
      *to = pool;
      pool += textLength + 1;
      names -= textLength + 1;
    }
    // Example: the image prefix and format "png" give the constant "imgfmt_png", whose value is
    // the entry's formatId.
    std::memcpy(constantPool, kind.prefix, prefixLength);
    std::memcpy(constantPool + prefixLength, name, length + 1);
    rows[made].name = constantPool;
    rows[made].number = entry.formatId;
    constantPool += prefixLength + length + 1;
    made++;
    if (!(flags & kind.moreBit)) break;
  }
  // The row and name buffers are freed as soon as registration returns. Only the copies block is
  // kept.
  VmRegisterConstants(L, rows, 0);
  FreeMemory(rows);
  FreeMemory(constantNames);
  // Any earlier list of this kind is freed and replaced. The count is what was actually made,
  // which may be less than the first pass measured.
  FreeMemory(record->savers[kindIndex].entries);
  record->savers[kindIndex].entries = copies;
  record->savers[kindIndex].count = static_cast<int32_t>(made);
  return ERR_NONE;
}

}  // namespace

// Head of the known-plug-in list; null before any scan, and after FreeAllPlugins.
const PluginEntry* GetPluginList() { return pluginContext.entries; }

// The check runs after each plug-in file in a scan. A nonzero result stops the scan and becomes
// its result.
void SetPluginScanAbortCheck(PluginScanAbortCheck check) { pluginContext.abortCheck = check; }

// The VM hook slots are set on every probe, so they are in place before any plug-in is opened.
ErrorCode ProbePluginFile(const char* path, int force, PluginEntry** out) {
  // A plug-in may add extension records from the moment it loads.
  VmSetCommandCallSlot(CallPluginCommandHook);
  VmSetRaiseNoticeSlot(CallPluginErrorHandler);
  char moduleName[PLUGIN_MODULE_NAME_SIZE];
  moduleNameOfFile(path, moduleName, sizeof moduleName);
  PluginEntry* entry = findEntry(moduleName);
  if (out) *out = entry;
  // A loaded entry, or a known one without force, gives ERR_USERABORT. *out still points at that
  // entry.
  if (entry && (entry->handle || !force)) return ERR_USERABORT;
  // Paired with PrintDone on success. On a failure, ScanPluginsIn prints the failure.
  PrintProgress("Loading plugin %s", path, 1);
  uint32_t mask = 0;
  PluginHandle* handle = nullptr;
  // If the open fails, no entry is created and a known entry keeps its old path.
  ErrorCode error = OpenPluginLibrary(path, &mask, &handle);
  if (error) return error;
  if (!entry) {
    entry = appendEntry(moduleName, path);
    if (!entry) {
      ClosePluginLibrary(handle);
      return ERR_MEM;
    }
  } else {
    // A forced reload of a known entry records the path it was actually loaded from.
    StrCopyBounded(entry->path, sizeof entry->path, path);
  }
  entry->handle = handle;
  entry->capabilities = mask;
  if (out) *out = entry;
  PrintDone();
  return ERR_NONE;
}

// A directory that cannot be locked is treated as empty, not as an error.
ErrorCode ScanPluginsIn(const char* directory, const char* skipList, int32_t* count) {
  NativeLock* lock = LockPathNative(directory, 1);
  if (!lock) return ERR_NONE;
  ErrorCode result = ERR_NONE;
  const char* name = nullptr;
  int32_t isDirectory = 0;
  while (NextDirEntryNative(lock, 0, &name, &isDirectory, nullptr)) {
    if (isDirectory || !endsWithQmp(name)) continue;
    // Counting mode loads nothing and adds to the caller's total without resetting it.
    if (count) {
      (*count)++;
      continue;
    }
    char path[SCAN_PATH_SIZE];
    StrCopyBounded(path, sizeof path, directory);
    StrAppendBounded(path, sizeof path, "/");
    if (!StrAppendBounded(path, sizeof path, name)) continue;
    // Files with a leading '_', or on the deferred list, are only recorded, with no handle.
    // LoadPluginFile opens them on first request.
    if (name[0] == '_' || onDeferredList(skipList, name)) {
      char moduleName[PLUGIN_MODULE_NAME_SIZE];
      moduleNameOfFile(name, moduleName, sizeof moduleName);
      if (!findEntry(moduleName) && !appendEntry(moduleName, path)) {
        result = ERR_MEM;
        break;
      }
    } else {
      ErrorCode error = ProbePluginFile(path, 0, nullptr);
      // ERR_USERABORT means the module is already known, for example from the temp directory, and
      // is not reported.
      if (error && error != ERR_USERABORT && !IsQuietMode()) {
        char text[1024];
        GetErrorText(error, text, sizeof text);
        PrintFailed();
        PrintToConsole("(Reason: %s)\n", text);
      }
    }
    if (pluginContext.abortCheck) {
      result = pluginContext.abortCheck();
      if (result) break;
    }
  }
  // The lock is released on every exit from the loop, including abort and out-of-memory.
  CloseDirNative(lock);
  return result;
}

// The temp directory is scanned first, so its copy of a module takes the name. The later copy then
// gets ERR_USERABORT.
ErrorCode ScanPluginDirectory(const char* programDir, int appended, const char* skipList,
                              int32_t* count) {
  const char* temp = PeekPluginTempDirectory();
  if (temp[0]) {
    ErrorCode error = ScanPluginsIn(temp, skipList, count);
    if (error) return error;
  }
  if (!programDir) return ERR_NONE;
  char directory[SCAN_PATH_SIZE];
  StrCopyBounded(directory, sizeof directory, programDir);
  // Unless appended says programDir already names the folder, "/Plugins" is added: "/opt/app"
  // becomes "/opt/app/Plugins". If the path would not fit, the scan is skipped.
  if (!appended && !StrAppendBounded(directory, sizeof directory, "/Plugins")) return ERR_NONE;
  return ScanPluginsIn(directory, skipList, count);
}

// Entries are registered in discovery order. Deferred entries, which have no handle, are skipped,
// and the first error stops the loop.
ErrorCode LoadPluginsAndFormats(VmState* L, const char* programDir, int appended,
                                const char* skipList) {
  ErrorCode error = ScanPluginDirectory(programDir, appended, skipList, nullptr);
  if (error) return error;
  for (PluginEntry* e = pluginContext.entries; e; e = e->next) {
    if (!e->handle) continue;
    error = RegisterFormatPlugin(L, e);
    if (error) return error;
  }
  return ERR_NONE;
}

namespace {

// Every entry point is optional. Without a count function, one library is assumed and index 0 is
// used.
ErrorCode registerLibraryBody(VmState* L, PluginEntry* entry, int withCommands, int withConstants) {
  PluginBase* base = GetPluginBase(entry->handle);
  if (!base || IsBridgedPlugin(base)) return ERR_NONE;
  PluginRecord* record = RecordOf(base);
  auto getCount = reinterpret_cast<QmGetLibraryCountFunc>(record->entry[PE_GetLibraryCount]);
  auto setCurrent = reinterpret_cast<QmSetCurrentLibraryFunc>(record->entry[PE_SetCurrentLibrary]);
  auto getBase = reinterpret_cast<QmGetBaseTableFunc>(record->entry[PE_GetBaseTable]);
  auto getCommands = reinterpret_cast<QmGetCommandsFunc>(record->entry[PE_GetCommands]);
  auto getConstants = reinterpret_cast<QmGetConstantsFunc>(record->entry[PE_GetConstants]);
  auto pushUpvalues = reinterpret_cast<QmPushUpvaluesFunc>(record->entry[PE_PushUpvalues]);
  auto initLibrary = reinterpret_cast<QmInitLibraryFunc>(record->entry[PE_InitLibrary]);
  int32_t libraries = getCount ? getCount() : 1;
  for (int32_t index = 0; index < libraries; index++) {
    // The current library is selected before the getters are called, so each getter answers for
    // this index.
    if (setCurrent) setCurrent(index);
    const char* baseName = getBase ? getBase() : nullptr;
    const QmCommandEntry* commands = getCommands ? getCommands() : nullptr;
    const QmConstantEntry* constants = getConstants ? getConstants() : nullptr;
    if (withCommands && commands) {
      int top = VmGetTop(L);
      size_t baseLength = baseName ? std::strlen(baseName) : 0;
      // A base name ending in ':' marks a method table; an empty base name means global functions.
      bool methods = baseLength && baseName[baseLength - 1] == ':';
      // Example: module "img" with base "Bitmap:" gives the metatable "img.qmp.Bitmap".
      if (methods) {
        // A method table: a named metatable "<module>.qmp.<base>" that is
        // its own __index.
        if (baseLength - 1 > BASE_TABLE_NAME_MAX) return ERR_INTERNAL;
        // Room for the module name, 63 base characters, ".qmp." and the NUL.
        char tableName[PLUGIN_MODULE_NAME_SIZE + BASE_TABLE_NAME_MAX + 8];
        std::snprintf(tableName, sizeof tableName, "%s.qmp.%.*s", entry->moduleName,
                      static_cast<int>(baseLength - 1), baseName);
        VmNewNamedMetatable(L, tableName);
        VmPushString(L, "__index");
        VmPushValue(L, -2);
        VmRawSet(L, -3);
      } else if (!baseLength) {
        VmPushValue(L, VM_GLOBALS_INDEX);
      }
      // Upvalues pushed by the plug-in are shared by every function registered from this row set.
      int nups = pushUpvalues ? pushUpvalues(L) : 0;
      VmRegisterFunctions(L, methods || !baseLength ? nullptr : baseName, engineRows(commands),
                          nups);
      // The metatable or globals table, and the upvalues, are dropped again.
      VmSetTop(L, top);
      // Method tables are not recorded with RegisterLibrary. Global commands are recorded under
      // the name "plugin".
      if (!methods) {
        ErrorCode error = RegisterLibrary(engineRows(commands), baseLength ? baseName : "plugin");
        if (error) return error;
      }
    }
    // Constants are registered even when commands are not requested.
    if (withConstants && constants)
      VmRegisterConstants(L, reinterpret_cast<const ConstantTableEntry*>(constants), 0);
  }
  // InitLibrary runs once, after every library index is registered. The flag is set even when it
  // fails, so FreePluginLibraries will still call FreeLibrary.
  if (withCommands && initLibrary) {
    ErrorCode result = initLibrary(L);
    base->libraryInitialised = 1;
    return result;
  }
  return ERR_NONE;
}

// A library marked on-demand is left for LoadPluginFile. Saver lists are built for each saver
// capability bit the plug-in reports.
ErrorCode registerFormatBody(VmState* L, PluginEntry* entry) {
  PluginBase* base = GetPluginBase(entry->handle);
  if (!base) return ERR_NONE;
  if ((entry->capabilities & PLUGINCAPS_LIBRARY) &&
      !(base->extensions[FindLowestBit(PLUGINCAPS_LIBRARY)] & QM_LIBEXT_ONDEMAND)) {
    ErrorCode error = registerLibraryBody(L, entry, 1, 1);
    if (error) return error;
  }
  for (int k = 0; k < 3; k++) {
    if (!(entry->capabilities & SAVER_KINDS[k].capability)) continue;
    ErrorCode error = registerSavers(L, RecordOf(base), k);
    if (error) return error;
  }
  return ERR_NONE;
}

// Registration runs under a protected call: a raise inside it (the VM out
// of memory, a plug-in's InitLibrary raising) comes back as its code
// instead of ending the program, and the stack is as it was.
struct RegisterJob {
  PluginEntry* entry;
  // Selects which body runs: only the library part, or the full format registration.
  int library;  // 1: the library only, 0: everything RegisterFormatPlugin does
  int withCommands;
  int withConstants;
  ErrorCode result;
};

int runRegisterJob(VmState* L) {
  // VmCPCall passes the job as the only stack value. The stack is cleared so the body starts from
  // an empty stack.
  auto* job = static_cast<RegisterJob*>(VmToUserdata(L, 1));
  VmSetTop(L, 0);
  job->result = job->library
                    ? registerLibraryBody(L, job->entry, job->withCommands, job->withConstants)
                    : registerFormatBody(L, job->entry);
  return 0;
}

// A raised error takes precedence over the code the body returned.
ErrorCode runProtected(VmState* L, RegisterJob* job) {
  job->result = ERR_NONE;
  ErrorCode raised = VmCPCall(L, runRegisterJob, job);
  return raised ? raised : job->result;
}

}  // namespace

ErrorCode RegisterPluginLibrary(VmState* L, PluginEntry* entry, int withCommands,
                                int withConstants) {
  RegisterJob job{entry, 1, withCommands, withConstants, ERR_NONE};
  return runProtected(L, &job);
}

ErrorCode RegisterFormatPlugin(VmState* L, PluginEntry* entry) {
  RegisterJob job{entry, 0, 1, 1, ERR_NONE};
  return runProtected(L, &job);
}

// The named tags reach the plug-in as the runtime hands them over.
static_assert(sizeof(QmRequireTag) == sizeof(RequireTag) &&
                  offsetof(QmRequireTag, name) == offsetof(RequireTag, name) &&
                  offsetof(QmRequireTag, text) == offsetof(RequireTag, text) &&
                  offsetof(QmRequireTag, number) == offsetof(RequireTag, number) &&
                  QM_REQUIRETAG_LIST == REQUIRETAG_LIST && QM_REQUIRETAG_COUNT == REQUIRETAG_COUNT,
              "QmRequireTag mirrors RequireTag");

// Only a ".qmp" suffix is cut here; unlike moduleNameOfFile, no directory and no underscore are
// stripped.
ErrorCode LoadPluginFile(VmState* L, const char* name, int32_t version, int32_t revision,
                         uint32_t flags, uintptr_t tag1, uintptr_t tag2) {
  char wanted[PLUGIN_MODULE_NAME_SIZE];
  StrCopyBounded(wanted, sizeof wanted, name ? name : "");
  size_t length = std::strlen(wanted);
  if (length >= 4 && CompareNoCase(wanted + length - 4, ".qmp") == 0) wanted[length - 4] = '\0';
  PluginEntry* entry = findEntry(wanted);
  ErrorCode error = ERR_NONE;
  // A deferred entry is opened with force, then fully registered, before its version is checked.
  if (entry && !entry->handle) {
    error = ProbePluginFile(entry->path, 1, &entry);
    if (!error) error = RegisterFormatPlugin(L, entry);
    if (error) return error;
  }
  PluginBase* base = entry ? GetPluginBase(entry->handle) : nullptr;
  // Example: a loaded 2.0 satisfies a request for 1.5 but not one for 2.1. An unknown name fails
  // the same way.
  if (!base || base->version < version || (base->version == version && base->revision < revision)) {
    char text[PLUGIN_MODULE_NAME_SIZE + 32];
    // Example message text: "foo.qmp 2.1", or just "foo.qmp" when no version was asked for.
    if (version || revision)
      std::snprintf(text, sizeof text, "%s.qmp %d.%d", wanted, version, revision);
    else
      std::snprintf(text, sizeof text, "%s.qmp", wanted);
    SetErrorArgString(text);
    return ERR_REQUIREPLUGIN;
  }
  // An on-demand library is registered on its first request only.
  if ((entry->capabilities & PLUGINCAPS_LIBRARY) &&
      (base->extensions[FindLowestBit(PLUGINCAPS_LIBRARY)] & QM_LIBEXT_ONDEMAND) &&
      !base->libraryInitialised) {
    error = RegisterPluginLibrary(L, entry, 1, 1);
    if (error) return error;
  }
  auto require = reinterpret_cast<QmRequirePluginFunc>(RecordOf(base)->entry[PE_RequirePlugin]);
  bool adapter = entry->capabilities & (PLUGINCAPS_FILEADAPTER | PLUGINCAPS_DIRADAPTER);
  // RequirePlugin runs at most once per entry. Flag bit 1 skips the call, and bit 2 skips it for
  // plug-ins that are not file or directory adapters.
  if (require && !entry->required && !(flags & 1) && !((flags & 2) && !adapter)) {
    // The mark is set before the call, so a failing or raising call is not repeated.
    entry->required = 1;
    QmTagItem tags[3] = {};
    int n = 0;
    // Only nonzero tags are passed, with ids 1 and 2. The array is zero-filled and one slot
    // larger, so a zero item always follows the last tag.
    if (tag1) tags[n++] = {1, tag1};
    if (tag2) tags[n++] = {2, tag2};
    if (IsBridgedPlugin(base)) return static_cast<ErrorCode>(NullAdapterHook());
    // A display adapter may install itself while RequirePlugin runs (which
    // may raise through here).
    AdapterInstallationWindow window;
    return require(L, version, revision, 0, tags);
  }
  return ERR_NONE;
}

// Only loaded entries are compared, so a deferred entry is never returned.
PluginEntry* FindPluginByBase(const PluginBase* base) {
  for (PluginEntry* e = pluginContext.entries; e; e = e->next)
    if (e->handle && GetPluginBase(e->handle) == base) return e;
  return nullptr;
}

// Indexes 0 and 1 are the two fixed loader names. Other indexes give the plug-in's module name, or
// "" when there is none.
const char* GetLoaderName(int32_t index, const PluginBase* base) {
  if (index == 0) return "inbuilt";
  if (index == 1) return "native";
  return base && base->moduleName ? base->moduleName : "";
}

// Returns one block whose nodes are chained in list order; release it with FreeLoadedPluginArray.
// Returns null when nothing is loaded or the allocation fails.
QmPluginListNode* GetLoadedPluginArray() {
  size_t count = 0;
  for (PluginEntry* e = pluginContext.entries; e; e = e->next)
    if (e->handle) count++;
  if (count == 0) return nullptr;
  auto* nodes =
      static_cast<QmPluginListNode*>(AllocMemoryArray(count, sizeof(QmPluginListNode), 1));
  if (!nodes) return nullptr;
  size_t i = 0;
  for (PluginEntry* e = pluginContext.entries; e; e = e->next) {
    if (!e->handle) continue;
    nodes[i].base = GetPluginBase(e->handle);
    nodes[i].next = i + 1 < count ? &nodes[i + 1] : nullptr;
    i++;
  }
  return nodes;
}

void FreeLoadedPluginArray(QmPluginListNode* array) { FreeMemory(array); }

void SetPluginDisabled(PluginBase* base, int32_t flag) {
  if (base) base->disabled = flag;
}
void SetPluginUserData(PluginBase* base, uintptr_t value) {
  if (base) base->userData = value;
}
// A null base gives 0, the same as a stored 0.
uintptr_t GetPluginUserData(PluginBase* base) { return base ? base->userData : 0; }

// Node and texts share one allocation, with the texts behind the node; null texts are stored as
// "". The value is kept only when flag bit 1 is set.
PluginNode* AddPluginNode(PluginBase* base, int32_t id, const char* name, const char* text2,
                          const char* text3, uintptr_t value, uint32_t flags) {
  if (!base) return nullptr;
  const char* texts[3] = {name ? name : "", text2 ? text2 : "", text3 ? text3 : ""};
  size_t lengths[3];
  size_t total = sizeof(PluginNode);
  for (int i = 0; i < 3; i++) {
    lengths[i] = std::strlen(texts[i]);
    total += lengths[i] + 1;
  }
  auto* node = static_cast<PluginNode*>(AllocMemory(total, 1));
  if (!node) return nullptr;
  char* pool = reinterpret_cast<char*>(node + 1);
  const char** fields[3] = {&node->name, &node->text2, &node->text3};
  for (int i = 0; i < 3; i++) {
    std::memcpy(pool, texts[i], lengths[i] + 1);
    *fields[i] = pool;
    pool += lengths[i] + 1;
  }
  node->id = id;
  node->value = (flags & 1) ? value : 0;
  node->flags = flags;
  // Nodes are kept in the order they were added.
  PluginNode** link = &base->nodes;
  while (*link) link = &(*link)->next;
  *link = node;
  return node;
}

// The capability must equal exactly one saver bit. A combination of bits gives null with a count
// of 0.
const SaverFormatEntry* GetPluginSaverFormats(PluginBase* base, uint32_t capability,
                                              int32_t* count) {
  if (count) *count = 0;
  if (!base) return nullptr;
  for (int k = 0; k < 3; k++) {
    if (SAVER_KINDS[k].capability != capability) continue;
    if (count) *count = RecordOf(base)->savers[k].count;
    return RecordOf(base)->savers[k].entries;
  }
  return nullptr;
}

// One free per node also frees its texts. One free per saver list frees its copied names.
void FreePluginRecordLists(PluginRecord* record) {
  for (PluginNode* n = record->base.nodes; n;) {
    PluginNode* next = n->next;
    FreeMemory(n);
    n = next;
  }
  record->base.nodes = nullptr;
  for (SaverFormatList& list : record->savers) {
    FreeMemory(list.entries);
    list.entries = nullptr;
    list.count = 0;
  }
}

// The flag is cleared before the call, so FreeLibrary runs at most once per plug-in.
void FreePluginLibraries(VmState* L) {
  for (PluginEntry* e = pluginContext.entries; e; e = e->next) {
    PluginBase* base = GetPluginBase(e->handle);
    if (!base || !base->libraryInitialised) continue;
    base->libraryInitialised = 0;
    auto freeLibrary = reinterpret_cast<QmFreeLibraryFunc>(RecordOf(base)->entry[PE_FreeLibrary]);
    if (IsBridgedPlugin(base))
      NullAdapterHook();
    else if (freeLibrary)
      freeLibrary(L);
  }
}

// Extension records are freed and the VM hooks cleared before any plug-in library is closed.
void FreeAllPlugins() {
  FreeExtensionRecords();
  VmSetCommandCallSlot(nullptr);
  VmSetRaiseNoticeSlot(nullptr);
  for (PluginEntry* e = pluginContext.entries; e;) {
    PluginEntry* next = e->next;
    ClosePluginLibrary(e->handle);
    FreeMemory(e);
    e = next;
  }
  pluginContext.entries = nullptr;
  SetActiveDisplayAdapter(nullptr);
}
