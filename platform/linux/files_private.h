// The file, lock and program services of platform/linux that other folders
// do not call, and the helpers shared by its file, lock and program files.
// Used inside platform/linux and by tests.
#pragma once

#include <cstdio>

#include <sys/stat.h>

#include "platform/linux/platform.h"
#include "platform/linux/system_private.h"
#include "platform/linux/thread_private.h"

// ---- Files, directories and programs ----
// The file-system and process services behind the stream layer and the dos
// library. Script paths are Latin-1 in 8-bit text mode and UTF-8 otherwise;
// the file system is always addressed in UTF-8, so names are converted on
// the way in and out (see unicodeUtf8Mode in platform/linux/platform.h).

// Open flags that the stream layer passes on.
enum : uint32_t {
  NATIVE_OPEN_WRITE = 2,     // create or truncate
  NATIVE_OPEN_UPDATE = 4,    // read and write an existing file (created when missing)
  NATIVE_OPEN_NATIVE = 32,   // the name is UTF-8 already
  NATIVE_OPEN_REPLACE = 64,  // with NATIVE_OPEN_WRITE: write beside the file, replace it on close
  // With NATIVE_OPEN_REPLACE: synced before the rename, also when new; a
  // target that is no regular file (a device, a pipe) is refused.
  NATIVE_OPEN_DURABLE = 128,
  // With NATIVE_OPEN_WRITE: the writer seeks back in what it wrote, so a
  // device or pipe gets the finished file at the close.
  NATIVE_OPEN_SEEKS = 256,
};
// BeginFileReplacement for a path that is UTF-8 already; the temporary has
// a name only when named is set (or the file system makes no unnamed
// files).
int BeginNativeReplacement(const char* nativeTarget, FileReplacement* r, int named);
// The kernel's rules for names in shared folders (a sticky folder that
// everyone may write, like /tmp), as fs.protected_symlinks,
// fs.protected_regular and fs.protected_fifos switch them on: a symbolic
// link there is followed only by its owner or when the folder's owner owns
// it; with creating (an open that may create the file, as every whole-file
// writer's does) a file or pipe there of a user other than the folder's
// owner and this process is refused. 0 with errno EACCES when they refuse
// the UTF-8 path's last links or the file they reach, else 1 (whatever else
// may stand in the way). The replacements apply them to every target.
int WriteAllowedThroughLinks(const char* nativePath, int creating);
// Test seam: the folder whose files protected_symlinks, protected_regular
// and protected_fifos hold the settings ("/proc/sys/fs"; null restores it).
// A setting that cannot be read counts as 1.
void SetKernelSettingsFolder(const char* folder);
// A new file without a name in the temporary directory, open for reading
// and writing: gone with its last descriptor, however the run ends. -1
// with errno set when none can be made.
int MakeUnnamedTempFile();
// Removes every named temporary of a replacement still in progress, for a
// run that ends at once or whose libraries left one behind. Any thread.
void DeleteSaveTempNames();
// The directory part of path (without the last slash, "." when there is
// none, "/" for the root).
void DirectoryOfPath(const char* path, char* dir, size_t size);
// Syncs the directory that holds path, so that a name just made in it
// lasts; a directory that cannot be synced still holds the complete file.
void SyncDirectoryOf(const char* path);
// The bytes of in from its position into out: copy_file_range while the
// kernel takes it (a file system that reports a size it does not serve, as
// /proc does, copies nothing at the start and goes by reads), then reads
// and writes. A source of size bytes that gave them all is not asked again
// for its end: the caller checks the count against the size either way.
// ERR_NONE, ERR_READ, ERR_WRITE or ERR_MEM; *copied counts on.
ErrorCode CopyDescriptorNative(int in, int out, int64_t size, int64_t* copied);
// Gives the unnamed file open as fd the name target: true, or false when
// the name is taken or the file cannot be named. Linking a descriptor
// itself needs a capability most processes lack; they name the file
// through /proc, and the first refusal sends every later link there
// (LinkByDescriptorNative turns false).
bool LinkUnnamedNative(int fd, const char* target);
bool LinkByDescriptorNative();

// A new UTF-8 copy in 8-bit mode (free with FreeMemory); null means "use the
// name as it is" (UTF-8 mode, or native set) or, with *failed set, no memory.
char* ConvertNativeFileName(const char* name, int native, int* failed);
// realpath of name into out (NATIVE_PATH_MAX bytes), converted back to
// Latin-1 in 8-bit mode unless native; null when realpath fails.
char* ResolveNativePath(int native, char* out, const char* name);
// The program's directory (without a trailing slash); 0 when it is unknown
// or does not fit.
int GetProgramDirectory(char* buffer, size_t size, int native);
// A name that begins with "PROGDIR:" as the program's directory joined with
// the rest into out (size bytes); *name then points at out. Other names are
// left as they are. 0 when the directory is unknown or the name does not fit.
int ExpandProgdirName(const char** name, char* out, size_t size, int native);
int GetVolumeNameNative(const char* path, char* buffer, size_t size);         // "unimplemented", 0
int GetVolumeSpaceNative(const char* path, uint64_t* total, uint64_t* free);  // 0, 0 and 0
int NativeVolumeQueryStub();                                                  // 0

// The names CreateTempFile made in this run. DeleteRunTempNames deletes
// them (a directory with its contents) for a termination that cannot wait
// for the shut-down; ForgetRunTempNames drops them once the run is over.
// Both may be called from any thread.
void DeleteRunTempNames();
void ForgetRunTempNames();

// Splits an argument string at blanks: "..." keeps its blanks (quotes
// dropped), ">file" or "> file" names the output file. At most
// PROGRAM_ARGS_MAX arguments. ERR_WRONGUSAGE for a missing closing quote,
// too many arguments or an output name of more than 255 bytes; ERR_MEM.
constexpr size_t PROGRAM_ARGS_MAX = 126;
struct ProgramArguments {
  char* argv[PROGRAM_ARGS_MAX + 2];  // program, arguments, null
  size_t count;                      // entries before the null
  char output[256];                  // empty when not redirected
};
ErrorCode SplitProgramArguments(const char* program, const char* arguments, ProgramArguments* out);
void FreeProgramArguments(ProgramArguments* args);

// The running program's absolute path. RecordProgramPath resolves the first
// argument of main (the kernel's link to the executable when that fails).
void RecordProgramPath(const char* argv0);

// Directory flag, size, protection flags and the three times of a stat
// record; the name field is emptied.
void FillFileInfoFromStat(const struct stat* st, FileInfo* info);

// The runtime's table (SetPlatformRuntimeHooks); all members null until
// the runtime installs it.
const PlatformRuntimeHooks& GetPlatformRuntimeHooks();
