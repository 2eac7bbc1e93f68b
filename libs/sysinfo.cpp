// The system library's preferences file, the script's catalog, what the
// system tells a script about the user, the machine and the run (language,
// country, special folders, the applet's header texts, the version, the
// command line), the legacy switches and the free memory.
//
// Invariant: the preferences file is named by the applet's identifier and
// lies directly in the preferences directory; an identifier that is empty
// or could name another place ("/", "\", "..") is refused before any file
// is touched.
#include <cstring>
#include <string>

#include "engine/engine.h"
#include "libs/libs.h"
#include "libs/libs_private.h"
#include "platform/linux/platform.h"
#include "runtime/player.h"
#include "runtime/runtime.h"

namespace {

constexpr char PREFS_MAGIC[4] = {'P', 'R', 'F', 'S'};

struct SysInfoState {
  Catalog* catalog = nullptr;  // the script's open catalog
};
SysInfoState sysInfo;

// The preferences file's path: ERR_WRONGUSAGE for an identifier that is
// empty or holds a path separator or "..".
ErrorCode prefsPath(char* path, size_t size) {
  const char* identifier = player.record != nullptr ? player.record->text6 : "";
  if (identifier[0] == '\0' || std::strchr(identifier, '/') != nullptr ||
      std::strchr(identifier, '\\') != nullptr || std::strstr(identifier, "..") != nullptr)
    return ERR_WRONGUSAGE;
  GetPrefsDirectory(path, size);
  if (!AddPart(path, identifier, size)) return ERR_WRONGUSAGE;
  return ERR_NONE;
}

// ---- Preferences ----------------------------------------------------------------------------

int cmdSavePrefs(VmState* L) {
  // Exactly one argument, which must be a table; VmSetTop then drops anything above it so the
  // table sits at index 1 when SavePrefsFile serializes it.
  CheckArgCount(L, 1, 1, 0, 0);
  VmCheckTable(L, 1);
  VmSetTop(L, 1);
  return SavePrefsFile(L, 1);
}

int cmdLoadPrefs(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  VmCheckTable(L, 1);
  VmSetTop(L, 1);
  // A missing or unopenable preferences file only gives ERR_READFILE, and that case counts as
  // success: the table keeps the contents it had. A bad header or a failed read still reports its
  // error.
  ErrorCode error = LoadPrefsFile(L, 1);
  return error == ERR_READFILE ? 0 : error;
}

int cmdDeletePrefs(VmState* L) {
  CheckArgCount(L, 0, 0, 0, 0);
  char path[PLAYER_PATH_SIZE];
  // The path check runs before anything is deleted, so a refused identifier returns its error and
  // no file is touched.
  ErrorCode error = prefsPath(path, sizeof path);
  if (error) return error;
  // The result of the delete is ignored, so deleting preferences that were never saved still
  // succeeds.
  DeleteFileNative(path);
  return 0;
}

// ---- Catalog ---------------------------------------------------------------------------------

void closeCatalog() {
  // Safe to call repeatedly: the pointer is reset even when no catalog was open.
  if (sysInfo.catalog != nullptr) CloseLocaleCatalog(sysInfo.catalog);
  sysInfo.catalog = nullptr;
}

int cmdOpenCatalog(VmState* L) {
  CheckArgCount(L, 1, 2, 0, 0);
  const char* name = VmCheckString(L, 1, nullptr);
  int32_t version = VmOptInteger(L, 2, 0);
  // Any previous catalog is closed first. If OpenLocaleCatalog yields null, later lookups fall
  // back to their default texts.
  closeCatalog();
  sysInfo.catalog = OpenLocaleCatalog(name, version);
  return 0;
}

int cmdGetCatalogString(VmState* L) {
  CheckArgCount(L, 2, 2, 0, 0);
  int32_t number = VmCheckInteger(L, 1);
  const char* def = VmCheckString(L, 2, nullptr);
  // Without an open catalog the second argument itself is pushed back, so the script gets its own
  // default unchanged.
  if (sysInfo.catalog == nullptr) {
    VmPushValue(L, 2);
    return 1;
  }
  VmPushString(L, GetLocaleString(sysInfo.catalog, number, def));
  return 1;
}

int cmdCloseCatalog(VmState* L) {
  CheckArgCount(L, 0, 0, 0, 0);
  closeCatalog();
  return 0;
}

// ---- Language, country, folders, applet ------------------------------------------------------

int cmdGetSystemLanguage(VmState* L) {
  CheckArgCount(L, 0, 0, 0, 0);
  VmPushNumber(L, GetSystemLanguageId());
  return 1;
}

int cmdGetSystemCountry(VmState* L) {
  CheckArgCount(L, 0, 0, 0, 0);
  VmPushNumber(L, GetSystemCountryId());
  return 1;
}

int cmdGetLanguageInfo(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  // These defaults are what the table gets unless LanguageCodeStrings replaces them for the given
  // number.
  const char* code = "??";
  const char* name = "unknown";
  LanguageCodeStrings(VmCheckInteger(L, 1), &code, &name);
  VmNewTable(L);
  SetTableFieldString(L, "code", code);
  SetTableFieldString(L, "name", name);
  return 1;
}

int cmdGetCountryInfo(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  // Same pattern as the language info: the placeholders remain unless CountryCodeStrings fills in
  // the codes.
  const char* alpha2 = "??";
  const char* alpha3 = "???";
  CountryCodeStrings(VmCheckInteger(L, 1), &alpha2, &alpha3);
  VmNewTable(L);
  SetTableFieldString(L, "alpha2", alpha2);
  SetTableFieldString(L, "alpha3", alpha3);
  return 1;
}

int cmdGetApplicationInfo(VmState* L) {
  CheckArgCount(L, 0, 0, 0, 0);
  PlayerRecord empty{};
  // Without a loaded record, a value-initialized local record is read instead, so the same six
  // fields are always set.
  const PlayerRecord* r = player.record != nullptr ? player.record : &empty;
  VmNewTable(L);
  SetTableFieldString(L, "title", r->title);
  SetTableFieldString(L, "version", r->versionString);
  SetTableFieldString(L, "copyright", r->copyright);
  SetTableFieldString(L, "author", r->authors);
  SetTableFieldString(L, "description", r->description);
  // The identifier is the same field that names the preferences file in prefsPath.
  SetTableFieldString(L, "identifier", r->text6);
  return 1;
}

// An optional argument is accepted. The table gets a field only for folders whose lookup succeeds:
// with GetSpecialFolderPath below, only ids 6, 7, 12 and 13 can succeed; the rest leave their
// field absent.
int cmdGetSystemInfo(VmState* L) {
  CheckArgCount(L, 0, 1, 0, 0);
  static const struct {
    int32_t id;
    const char* field;
  } folders[] = {{1, "windows"},         {2, "programfiles"},     {3, "appdata"},
                 {4, "commonappdata"},   {5, "mydocuments"},      {6, "userhome"},
                 {7, "username"},        {12, "preferences"},     {8, "sdcard"},
                 {9, "externalstorage"}, {10, "internalstorage"}, {11, "appbundle"},
                 {13, "tempfiles"}};
  VmNewTable(L);
  char path[PLAYER_PATH_SIZE];
  for (const auto& f : folders)
    if (GetSpecialFolderPath(f.id, path, sizeof path)) SetTableFieldString(L, f.field, path);
  return 1;
}

// ---- Run information -------------------------------------------------------------------------

// A text in the run's mode: Latin-1 outside UTF-8 mode.
void pushRunText(VmState* L, const char* text) {
  // In UTF-8 mode the text goes out as it is. Otherwise it is converted to Latin-1, and the
  // original is pushed if the conversion yields null. OwnedMemory keeps the converted copy alive
  // until after the push.
  if (unicodeUtf8Mode) {
    VmPushString(L, text);
    return;
  }
  OwnedMemory<char> latin(Utf8ToLatin1Dup(text));
  VmPushString(L, latin != nullptr ? latin.get() : text);
}

int cmdGetVersion(VmState* L) {
  CheckArgCount(L, 0, 0, 0, 0);
  VmNewTable(L);
  SetTableFieldString(L, "application", "QuillmerePlayer");
  SetTableFieldString(L, "version", "8.0");
  SetTableFieldString(L, "version_date", "08.02.19");
  SetTableFieldString(L, "kernel", "8.0");
  SetTableFieldString(L, "kernel_date", "08.02.19");
  SetTableFieldNumber(L, "beta", 0);
  SetTableFieldString(L, "platform", "Linux");
  SetTableFieldNumber(L, "bigendian", 0);
  // The processor this build runs on.
  SetTableFieldString(L, "cpu", "x86_64");
  // The key is pushed before the plug-in list table, so VmRawSet(L, -3) stores the list in the
  // version table under "plugins". On an error the partly built table is abandoned and the error
  // is returned.
  VmPushString(L, "plugins");
  ErrorCode error = PushPluginInfoList(L);
  if (error) return error;
  VmRawSet(L, -3);
  return 1;
}

int cmdGetCommandLine(VmState* L) {
  CheckArgCount(L, 0, 0, 0, 0);
  VmNewTable(L);
  int32_t count = 0;
  const PlayerRunContext* context = player.context;
  // Each unmatched option becomes a table with "arg" and "param", stored at indices 0, 1, 2 and so
  // on. A null name or value becomes an empty text. Without a run context the table stays empty
  // and count is 0.
  for (const UnmatchedOption* o = context ? context->unmatched : nullptr; o; o = o->next) {
    VmNewTable(L);
    VmPushString(L, "arg");
    pushRunText(L, o->name != nullptr ? o->name : "");
    VmRawSet(L, -3);
    VmPushString(L, "param");
    pushRunText(L, o->value != nullptr ? o->value : "");
    VmRawSet(L, -3);
    VmRawSetI(L, -2, count++);
  }
  // Three results: the option table, the number of options, and the context's unused1 field (0
  // without a context).
  VmPushNumber(L, count);
  VmPushNumber(L, context != nullptr ? context->unused1 : 0);
  return 3;
}

int cmdGetProgramInfo(VmState* L) {
  CheckArgCount(L, 0, 0, 0, 0);
  const PlayerRunContext* context = player.context;
  // Without a run context: mode 0 and two empty texts.
  if (context == nullptr) {
    VmPushNumber(L, 0);
    VmPushString(L, "");
    VmPushString(L, "");
    return 3;
  }
  // An appended program gives only two results, mode 2 and the program path. Otherwise the mode is
  // 1 or 0 by the applet flag, followed by the applet path and the program path.
  if (player.appended) {
    VmPushNumber(L, 2);
    VmPushString(L, context->programPath);
    return 2;
  }
  VmPushNumber(L, context->appletFlag ? 1 : 0);
  VmPushString(L, context->appletPath);
  VmPushString(L, context->programPath);
  return 3;
}

int cmdGetFileArgument(VmState* L) {
  CheckArgCount(L, 0, 0, 0, 0);
  VmPushString(L, player.context != nullptr ? player.context->appletArgument : "");
  return 1;
}

int cmdLegacyControl(VmState* L) {
  CheckArgCount(L, 2, 2, 0, 0);
  const char* name = VmCheckString(L, 1, nullptr);
  // The value is taken by truth, so any non-false, non-nil value turns the switch on.
  int32_t value = VmToTruth(L, 2);
  // Names match without regard to case, so "SingleMusic" sets the same switch as "singlemusic".
  // Any other name is reported through ERR_UNKNOWNTAG with that name.
  if (CompareNoCase(name, "linebasedshapes") == 0) {
    SetLegacySwitch(LEGACY_LINEBASEDSHAPES, value);
  } else if (CompareNoCase(name, "singlemusic") == 0) {
    SetLegacySwitch(LEGACY_SINGLEMUSIC, value);
  } else {
    SetErrorArgString(name);
    return ERR_UNKNOWNTAG;
  }
  return 0;
}

int cmdGetMemoryInfo(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  int32_t kind = VmCheckInteger(L, 1);
  // Only kinds 0 and 1 are accepted. Both return the same value: GetFreeMemory's result times
  // 1024.
  if (kind < 0 || kind > 1) return ERR_WRONGUSAGE;
  VmPushNumber(L, static_cast<double>(GetFreeMemory()) * 1024.0);
  return 1;
}

// The name/function pairs registered as the "system" library, ended by a null pair.
const CommandTableEntry infoCommands[] = {
    {"SavePrefs", cmdSavePrefs},
    {"LoadPrefs", cmdLoadPrefs},
    {"DeletePrefs", cmdDeletePrefs},
    {"OpenCatalog", cmdOpenCatalog},
    {"GetCatalogString", cmdGetCatalogString},
    {"CloseCatalog", cmdCloseCatalog},
    {"GetSystemLanguage", cmdGetSystemLanguage},
    {"GetSystemCountry", cmdGetSystemCountry},
    {"GetLanguageInfo", cmdGetLanguageInfo},
    {"GetCountryInfo", cmdGetCountryInfo},
    {"GetApplicationInfo", cmdGetApplicationInfo},
    {"GetSystemInfo", cmdGetSystemInfo},
    {"GetVersion", cmdGetVersion},
    {"GetCommandLine", cmdGetCommandLine},
    {"GetProgramInfo", cmdGetProgramInfo},
    {"GetFileArgument", cmdGetFileArgument},
    {"LegacyControl", cmdLegacyControl},
    {"GetMemoryInfo", cmdGetMemoryInfo},
    {nullptr, nullptr},
};

}  // namespace

ErrorCode SavePrefsFile(VmState* L, int table) {
  char path[PLAYER_PATH_SIZE];
  // The identifier is checked before the table is serialized or any file is opened.
  ErrorCode error = prefsPath(path, sizeof path);
  if (error) return error;
  // The whole file is made before the old one is replaced: a table that
  // cannot be written leaves the saved preferences as they were.
  std::string bytes(PREFS_MAGIC, sizeof PREFS_MAGIC);
  // A serialization error returns here, before the file is opened, so the old file stays.
  if ((error = SerializeTableBody(L, table, &bytes))) return error;
  StreamHandle* stream = OpenFileStream(path, STREAM_WRITE | STREAM_REPLACE, nullptr);
  if (stream == nullptr) {
    SetErrorArgString(path);
    return ERR_WRITEFILE;
  }
  // A short write counts as ERR_WRITE, and FinishFileStream receives that status together with the
  // stream.
  error = DosWriteBytes(stream, bytes.data(), bytes.size()) == bytes.size() ? ERR_NONE : ERR_WRITE;
  return FinishFileStream(stream, error, ERR_WRITE);
}

ErrorCode LoadPrefsFile(VmState* L, int table) {
  char path[PLAYER_PATH_SIZE];
  ErrorCode error = prefsPath(path, sizeof path);
  if (error) return error;
  StreamHandle* stream = OpenFileStream(path, STREAM_READ, nullptr);
  // Only a failed open gives ERR_READFILE, which cmdLoadPrefs treats as "nothing saved yet".
  if (stream == nullptr) return ERR_READFILE;
  char magic[4];
  // The file must start with the four bytes of PREFS_MAGIC: too few bytes give ERR_READ, other
  // bytes ERR_FILEFORMAT, and only then is the body read into the table.
  if (DosReadBytes(stream, magic, 4) != 4)
    error = ERR_READ;
  else if (std::memcmp(magic, PREFS_MAGIC, 4) != 0)
    error = ERR_FILEFORMAT;
  else
    error = ReadTableBodyInto(L, stream, table);
  // The stream is closed on every path after a successful open, whatever the error.
  CloseFileStream(stream);
  return error;
}

int GetSpecialFolderPath(int32_t id, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  // The buffer is emptied first, so callers see an empty text for every id that returns 0.
  buffer[0] = '\0';
  switch (id) {
    case 0:
      return GetProgramPath(buffer, size, 0) ? 1 : 0;
    case 6:
    case 7:
    case 13:
      return GetSystemDirectory(id, buffer, size);
    case 12:
      // The preferences directory always counts as found; every id not listed returns 0.
      GetPrefsDirectory(buffer, size);
      return 1;
    default:
      return 0;
  }
}

ErrorCode OpenInfoCommands(VmState* L) {
  // If registration fails, nothing else is set up: no functions, no hooks, no switches.
  ErrorCode error = RegisterLibrary(infoCommands, "system");
  if (error) return error;
  VmRegisterFunctions(L, nullptr, infoCommands, 0);
  const PrefsFileHooks prefs = {LoadPrefsFile, SavePrefsFile};
  SetPrefsFileHooks(&prefs);
  // Each time the library opens, the switches are reset to their defaults: single music on,
  // line-based shapes off.
  SetLegacySwitch(LEGACY_SINGLEMUSIC, 1);
  SetLegacySwitch(LEGACY_LINEBASEDSHAPES, 0);
  return ERR_NONE;
}

void FreeInfoResources() {
  // Closes any open catalog and removes the preferences hooks that OpenInfoCommands installed.
  closeCatalog();
  SetPrefsFileHooks(nullptr);
}
