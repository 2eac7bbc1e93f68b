// The dos library's file management: copying, moving, deleting and
// renaming files and trees with progress callbacks and name filters,
// making directories, reading and setting file attributes, and the
// environment.
//
// Invariants: tree walks never follow a symbolic link (a link is copied or
// deleted as a link), so they stay inside the tree they were given and end;
// a copy never reaches into its own source, whatever name leads there; a
// pipe, socket or device in a copy's source is refused before anything is
// written, never opened to be read; a copy that fails or is stopped
// leaves no partial target behind; a tree moved to another file system is
// deleted only once all of it is copied, and a move that fails or is stopped
// before then leaves the tree where it was and nothing of it at the target;
// names are never cut to fit, a name that does not fit is an error.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/optiontable.h"
#include "libs/libs.h"
#include "libs/libs_private.h"
#include "platform/linux/platform.h"
#include "runtime/runtime.h"

namespace {

// Block size of a copy that no callback watches.
constexpr size_t UNWATCHED_COPY_BLOCK = 1 << 20;
// Longest copy target, in bytes with the terminator.
constexpr size_t COPY_TARGET_SIZE = 2048;
// Longest name that Rename gives a file.
constexpr size_t RENAME_NAME_MAX = 511;

// Callback actions.
enum : int32_t {
  COPYFILE_STATUS = 0,
  COPYFILE_OVERWRITE = 1,
  COPYFILE_UNPROTECT = 2,
  MOVEFILE_UNPROTECT = 0,
  MOVEFILE_COPY = 1,
  MOVEFILE_DELETE = 2,
  DELETEFILE_STATUS = 0,
  DELETEFILE_UNPROTECT = 1,
};

// A switch argument: def when absent, else its truth.
bool optFlag(VmState* L, int index, bool def) { return VmOptFlag(L, index, def ? 1 : 0) != 0; }

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  char last = dir.back();
  return last == '/' || last == '\\' ? dir + name : dir + "/" + name;
}

// The name a file has in its folder, which a copy or move gives it: what
// follows the last slash. A colon is a character of the name ("a:b.txt"),
// only a leading "PROGDIR:" (the program's folder) is none.
std::string filePartOf(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  if (cut != std::string::npos) return path.substr(cut + 1);
  static const std::string PROGDIR = "PROGDIR:";
  return path.compare(0, PROGDIR.size(), PROGDIR) == 0 ? path.substr(PROGDIR.size()) : path;
}

std::string stripTrailingSlash(std::string path) {
  if (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path;
}

// The folder that holds a path: "." for a bare name, "/" at the root.
std::string folderOf(const std::string& path) {
  std::string name = stripTrailingSlash(path);
  size_t cut = name.find_last_of("/\\");
  return cut == std::string::npos ? "." : cut == 0 ? "/" : name.substr(0, cut);
}

// Examines a path without following a final symbolic link. Whatever the
// file system has under the name exists, also what no lock takes: a device
// or pipe (special), a folder this user may enter but not list, a file it
// may write but not read.
struct Examined {
  bool exists = false;
  bool link = false;
  bool named = false;  // the file system has something of that name
  bool special = false;
  FileInfo info{};
};
Examined examinePath(const std::string& path) {
  Examined e;
  const int kind = PathKindNative(path.c_str());
  e.link = kind == 1;
  e.named = kind != 0;
  // Nothing in the file system and no adapter to ask: no lock could be had.
  if (kind == 0 && !IsChunkName(path.c_str()) && !FileAdaptersAsked(nullptr)) return e;
  LockHandle* lock = LockFile(path.c_str(), 1, nullptr);
  if (lock) {
    e.exists = ExamineLock(lock, &e.info) != 0;
    UnLockFile(lock);
  } else if (kind == 2) {
    e.info = FileInfo{};
    const int found = ExamineTargetNative(path.c_str(), &e.info);
    e.exists = found != 0;
    e.special = found == 3 && !e.info.isDirectory;
  }
  if (e.link) {
    // A link is a file of its own whatever it points at.
    e.exists = true;
    e.info.isDirectory = 0;
  }
  return e;
}

// The target of a copy as an open for writing meets it: through a link to
// what the link leads to, so that a link that leads nowhere is a name still
// free.
Examined examineTarget(const std::string& path) {
  Examined t = examinePath(path);
  if ((t.exists && !t.link) || !t.named) return t;
  t.info = FileInfo{};
  const int kind = ExamineTargetNative(path.c_str(), &t.info);
  t.exists = kind != 0;
  t.special = kind == 3 && !t.info.isDirectory;
  return t;
}

bool isProtected(const FileInfo& info) { return (info.protection & FILEATTR_WRITE_USR) == 0; }

// The script's callback and user data of a file operation, and the actions
// that its messages carry.
struct Operation {
  VmState* L;
  int callback = 0;  // stack index, 0 for none
  int userData = 0;  // stack index, 0 for none
  const char* pattern = nullptr;
  size_t patternLength = 0;
  bool filterDirectories = true;
  int32_t statusAction = COPYFILE_STATUS;
  int32_t unprotectAction = COPYFILE_UNPROTECT;
  int32_t deleteStatusAction = DELETEFILE_STATUS;
  int32_t deleteUnprotectAction = DELETEFILE_UNPROTECT;
  // A tree move: the copied files stay until the whole tree is copied.
  bool keepSources = false;

  bool matches(const std::string& name) const {
    return !pattern || MatchPatternList(name.c_str(), pattern, patternLength);
  }

  // Calls the callback with a message table that fill completes; *result
  // is its number (True 1). A raise in the callback becomes the error.
  ErrorCode call(int32_t action, const std::function<void()>& fill, double* result) {
    *result = 0;
    int top = VmGetTop(L);
    VmPushValue(L, callback);
    VmNewTable(L);
    SetTableFieldInt(L, "action", action);
    fill();
    if (userData) {
      VmPushString(L, "userdata");
      VmPushValue(L, userData);
      VmSetTable(L, -3);
    }
    TagItem in[] = {{ATTR_CALLBACKDEPTH, 1}, {ATTR_DONE, 0}};
    SetGlobalAttrs(L, in);
    ErrorCode error = VmPCall(L, 1, 1, 0);
    TagItem out[] = {{ATTR_CALLBACKDEPTH, 0}, {ATTR_DONE, 0}};
    SetGlobalAttrs(L, out);
    if (!error) {
      if (VmType(L, -1) == VM_TYPE_BOOLEAN)
        *result = VmToBoolean(L, -1) ? 1 : 0;
      else if (VmType(L, -1) == VM_TYPE_NUMBER)
        *result = VmToNumber(L, -1);
    }
    VmSetTop(L, top);
    return error;
  }

  // The answer to an unprotect message: ERR_USERABORT to stop, 0 with
  // *proceed false to skip, else the protection is cleared.
  ErrorCode unprotect(int32_t action, const char* field, const std::string& path, bool* proceed) {
    double r;
    ErrorCode error = call(
        action, [&] { SetTableFieldString(L, field, path.c_str()); }, &r);
    if (error) return error;
    if (r == -1) return ERR_USERABORT;
    *proceed = r != 0;
    if (*proceed) SetFileProtection(path.c_str(), FILEATTR_NORMAL);
    return ERR_NONE;
  }
};

// ---- Deleting ---------------------------------------------------------------------------------

ErrorCode deleteOne(Operation& op, const std::string& path, const char* field) {
  Examined e = examinePath(path);
  if (!e.exists) return ERR_DELETEFILE;
  if (!e.link && isProtected(e.info)) {
    if (!op.callback) return ERR_NONE;
    bool proceed = false;
    ErrorCode error = op.unprotect(op.deleteUnprotectAction, field, path, &proceed);
    if (error || !proceed) return error;
  }
  if (op.callback) {
    double r;
    ErrorCode error = op.call(
        op.deleteStatusAction, [&] { SetTableFieldString(op.L, field, path.c_str()); }, &r);
    if (error) return error;
    if (r == 1) return ERR_USERABORT;
  }
  return DeleteFileNative(path.c_str()) ? ERR_NONE : ERR_DELETEFILE;
}

// Lists a directory's entries (name, whether it is a directory); links are
// reported as files. 1286 naming the path when it cannot be locked.
ErrorCode listDirectory(const std::string& path, std::vector<std::pair<std::string, bool>>* out) {
  LockHandle* lock = LockFile(path.c_str(), 1 | LOCK_DIRECTORY, nullptr);
  if (!lock) {
    SetErrorArgString(path.c_str());
    return ERR_LOCK2;
  }
  const char* name;
  int32_t isDirectory;
  while (NextLockEntry(lock, 0, &name, &isDirectory, nullptr)) {
    std::string full = joinPath(path, name);
    out->emplace_back(name, isDirectory && !IsSymbolicLinkNative(full.c_str()));
  }
  UnLockFile(lock);
  return ERR_NONE;
}

ErrorCode deleteTree(Operation& op, const std::string& path, const char* field) {
  std::vector<std::pair<std::string, bool>> entries;
  ErrorCode error = listDirectory(path, &entries);
  if (error) return error;
  bool kept = false;
  for (const auto& [name, isDirectory] : entries) {
    std::string full = joinPath(path, name);
    if (isDirectory) {
      if (op.filterDirectories && !op.matches(name)) {
        kept = true;
        continue;
      }
      error = deleteTree(op, full, field);
    } else if (!op.matches(name)) {
      kept = true;
      continue;
    } else {
      error = deleteOne(op, full, field);
    }
    if (error) return error;
    if (examinePath(full).exists) kept = true;
  }
  // A directory that still holds what was skipped or protected stays.
  if (kept) return ERR_NONE;
  return deleteOne(op, path, field);
}

// Deletes a file or a tree with the delete rules.
ErrorCode deletePath(Operation& op, std::string path, const char* field) {
  path = stripTrailingSlash(path);
  Examined e = examinePath(path);
  if (e.exists && e.info.isDirectory) return deleteTree(op, path, field);
  if (op.pattern) return ERR_NODIRPATTERN;
  return deleteOne(op, path, field);
}

// ---- Copying ----------------------------------------------------------------------------------

// Creates a directory and its missing parents: 1084 naming the prefix that
// is a file or cannot be made.
// Makes the directory and its missing parents; *made, when given, lists
// the directories made, outermost first.
ErrorCode makeDirectories(const std::string& path, std::vector<std::string>* made = nullptr) {
  for (size_t i = 1; i <= path.size(); i++) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    std::string prefix = path.substr(0, i);
    if (prefix.empty() || prefix.back() == ':') continue;
    Examined e = examinePath(prefix);
    if (e.exists && e.info.isDirectory && !e.link) continue;
    if (e.exists || MakeDirectoryNative(prefix.c_str()) != ERR_NONE) {
      // A link to a directory is a directory to walk through.
      ExtendedFileInfo info;
      if (e.link && ExamineFile(prefix.c_str(), &info, 0) && info.isDirectory) continue;
      SetErrorArgString(prefix.c_str());
      return ERR_CREATEDIR;
    }
    if (made) made->push_back(prefix);
  }
  return ERR_NONE;
}

// Takes away the directories a copy made, innermost first, where they are
// still empty.
void removeMadeDirectories(const std::vector<std::string>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it)
    if (!DeleteFileNative(it->c_str())) break;
}

struct StreamCloser {
  void operator()(StreamHandle* s) const { CloseFileStream(s); }
};

// Copies one file into a directory (new name or its own), with the copy
// rules; move deletes the source afterwards. kind is what ExaminePathNative
// said of the source (1 a link, 2 a regular file, 3 anything else), or 0
// when not asked.
ErrorCode copyFile(Operation& op, const std::string& source, const std::string& destDir,
                   const std::string& newName, bool move, const FileInfo* sourceInfo,
                   int kind = 0) {
  // A move deletes its source once the copy is complete.
  auto done = [&] { return move && !op.keepSources ? deleteOne(op, source, "file") : ERR_NONE; };
  std::string fileName = filePartOf(source);
  if (IsChunkName(source.c_str())) {
    char name[LOCK_PATH_SIZE];
    if (ParseChunkName(source.c_str(), nullptr, nullptr, name, sizeof name, nullptr, 0, nullptr, 0,
                       nullptr))
      fileName = name;
  }
  if (!op.matches(fileName)) return ERR_NONE;
  // A pipe or device is never opened to be read: its end may never come,
  // and an open of a pipe waits for a writer.
  if (kind == 3 || (kind == 0 && IsSpecialFileNative(source.c_str()))) {
    SetErrorArgString(source.c_str());
    return ERR_READFILE;
  }
  std::string target = joinPath(destDir, newName.empty() ? fileName : newName);
  if (target.size() >= COPY_TARGET_SIZE) {
    SetErrorArgString(target.c_str());
    return ERR_WRITEFILE;
  }
  if (kind == 1 || (kind != 2 && IsSymbolicLinkNative(source.c_str()))) {
    Examined t = examinePath(target);
    if (t.exists) DeleteFileNative(target.c_str());
    if (!CopySymbolicLinkNative(source.c_str(), target.c_str())) {
      SetErrorArgString(target.c_str());
      return ERR_WRITEFILE;
    }
    return done();
  }
  Examined existing = examineTarget(target);
  if (existing.exists) {
    if (op.callback && !move) {
      double r;
      ErrorCode error = op.call(
          COPYFILE_OVERWRITE,
          [&] {
            SetTableFieldString(op.L, "source", source.c_str());
            SetTableFieldString(op.L, "destination", target.c_str());
          },
          &r);
      if (error) return error;
      if (r == -1) return ERR_USERABORT;
      if (r == 0) return ERR_NONE;
    }
    if (isProtected(existing.info)) {
      if (!op.callback) return ERR_NONE;
      bool proceed = false;
      ErrorCode error = op.unprotect(move ? MOVEFILE_UNPROTECT : COPYFILE_UNPROTECT, "destination",
                                     target, &proceed);
      if (error || !proceed) return error;
    }
    // Opening the target for writing would empty the source, and the
    // failed copy would then delete it.
    if (IsSameFileNative(source.c_str(), target.c_str())) return ERR_WRONGUSAGE;
  }
  // Nobody watches the blocks: a regular file of the file system is copied
  // by the kernel, its times and protection given on the open target.
  if (!op.callback && !FileAdaptersAsked(nullptr)) {
    ErrorCode error = ERR_NONE;
    // A move deletes the source next, so its copy must be on the disk first.
    uint32_t flags = move ? uint32_t{COPY_DURABLE} : 0u;
    if (CopyRegularFileNative(source.c_str(), target.c_str(), sourceInfo, flags, &error)) {
      if (error == ERR_READFILE || error == ERR_WRITEFILE)
        SetErrorArgString((error == ERR_READFILE ? source : target).c_str());
      if (error) return error;
      return done();
    }
  }
  std::unique_ptr<StreamHandle, StreamCloser> in(
      OpenFileStream(source.c_str(), STREAM_READ | STREAM_ADAPTERS, nullptr));
  if (!in) {
    SetErrorArgString(source.c_str());
    return ERR_READFILE;
  }
  // Written beside the target and put in its place once complete: a copy
  // that fails or is stopped leaves an existing file as it was.
  StreamHandle* out = OpenFileStream(
      target.c_str(), STREAM_WRITE | STREAM_REPLACE | (move ? uint32_t{STREAM_DURABLE} : 0u),
      nullptr);
  if (!out) {
    SetErrorArgString(target.c_str());
    return ERR_WRITEFILE;
  }
  int64_t size = GetStreamSize(in.get());
  // With a callback the status message follows every 16 KiB block, as
  // scripts expect; without one nobody sees the blocks, so a large file goes
  // in larger ones, which saves system calls.
  size_t blockSize = STREAM_BLOCK_SIZE;
  if (!op.callback && size > static_cast<int64_t>(blockSize))
    blockSize = static_cast<size_t>(std::min<int64_t>(size, UNWATCHED_COPY_BLOCK));
  OwnedMemory<uint8_t> block(static_cast<uint8_t*>(AllocMemory(blockSize, 0)));
  if (!block) {
    DiscardFileStream(out);
    return ERR_MEM;
  }
  int64_t copied = 0;
  ErrorCode error = ERR_NONE;
  for (;;) {
    size_t n = ReadStreamRaw(in.get(), block.get(), blockSize);
    if (n == 0) break;
    if (WriteStreamRaw(out, block.get(), n) != n) {
      error = ERR_WRITE;
      break;
    }
    copied += static_cast<int64_t>(n);
    if (op.callback) {
      double r;
      error = op.call(
          op.statusAction,
          [&] {
            SetTableFieldString(op.L, "source", source.c_str());
            SetTableFieldString(op.L, "destination", target.c_str());
            SetTableFieldNumber(op.L, "copied", static_cast<double>(copied));
            SetTableFieldNumber(op.L, "filesize", static_cast<double>(size));
          },
          &r);
      if (!error && r == 1) error = ERR_USERABORT;
      if (error) break;
    }
    if (n < blockSize && size < 0) break;
  }
  if (!error && (size >= 0 ? copied != size : !IsStreamEOF(in.get()))) error = ERR_READ;
  if ((error = FinishFileStream(out, error, ERR_WRITE))) return error;
  // A device or pipe keeps its own dates and protection.
  if (sourceInfo && !existing.special) {
    uint32_t times[2] = {sourceInfo->times[0], sourceInfo->times[1]};
    SetFileDate(target.c_str(), times);
    SetFileProtection(target.c_str(), sourceInfo->protection);
  }
  return done();
}

// Copies a directory's entries into destination (made with its parents);
// below the top level the directory's own name is added to the destination.
// move copies as a move does; the caller deletes the source tree.
ErrorCode copyTree(Operation& op, const std::string& source, std::string destination, bool top,
                   bool move) {
  Examined self = examinePath(source);
  ErrorCode error = ERR_NONE;
  if (!top) {
    destination = joinPath(destination, filePartOf(source));
    // A symbolic link where a folder of the copy goes would carry the
    // copy's files, dates and protection out of the destination to wherever
    // it leads: it is no folder of the copy's, and is refused as one that
    // cannot be made. (The destination the script names is followed.)
    if (PathKindNative(destination.c_str()) == 1) {
      SetErrorArgString(destination.c_str());
      return ERR_CREATEDIR;
    }
  }
  // Below the top the parent was just made: only the last directory can
  // be missing.
  if (top || MakeDirectoryNative(destination.c_str()) != ERR_NONE)
    error = makeDirectories(destination);
  if (error) return error;
  std::vector<std::pair<std::string, bool>> entries;
  error = listDirectory(source, &entries);
  if (error) return error;
  const bool adapters = FileAdaptersAsked(nullptr) != 0;
  for (const auto& [name, isDirectory] : entries) {
    std::string full = joinPath(source, name);
    if (isDirectory) {
      if (op.filterDirectories && !op.matches(name)) continue;
      error = copyTree(op, full, destination, false, move);
    } else if (adapters || IsChunkName(full.c_str())) {
      // The facts a copy keeps (times and protection) as an examined lock
      // gives them, where more than the file system may answer.
      FileInfo facts = examinePath(full).info;
      error = copyFile(op, full, destination, "", move, &facts);
    } else {
      // One look without following a link tells a link from a regular file
      // and gives the facts a copy keeps; anything else keeps none.
      FileInfo facts{};
      int kind = ExaminePathNative(full.c_str(), &facts);
      error = copyFile(op, full, destination, "", move, &facts, kind);
    }
    if (error) return error;
  }
  uint32_t times[2] = {self.info.times[0], self.info.times[1]};
  SetFileDate(destination.c_str(), times);
  SetFileProtection(destination.c_str(), self.info.protection);
  return ERR_NONE;
}

// Finds what a tree copy of source would refuse to read, before it writes
// anything: a pipe, socket or device among the files the pattern lets
// through (ERR_READFILE with its name), or a folder that cannot be listed.
ErrorCode findUnreadable(Operation& op, const std::string& source) {
  std::vector<std::pair<std::string, bool>> entries;
  ErrorCode error = listDirectory(source, &entries);
  if (error) return error;
  for (const auto& [name, isDirectory] : entries) {
    std::string full = joinPath(source, name);
    if (isDirectory) {
      if (op.filterDirectories && !op.matches(name)) continue;
      error = findUnreadable(op, full);
      if (error) return error;
    } else if (op.matches(name) && IsSpecialFileNative(full.c_str())) {
      SetErrorArgString(full.c_str());
      return ERR_READFILE;
    }
  }
  return ERR_NONE;
}

// Takes away the tree that a failed move made, protected entries too;
// links are deleted, never entered.
void removeTree(const std::string& path) {
  SetFileProtection(path.c_str(), FILEATTR_READ_USR | FILEATTR_WRITE_USR | FILEATTR_EXECUTE_USR);
  std::vector<std::pair<std::string, bool>> entries;
  if (listDirectory(path, &entries) == ERR_NONE) {
    for (const auto& [name, isDirectory] : entries) {
      std::string full = joinPath(path, name);
      if (isDirectory)
        removeTree(full);
      else
        DeleteFileNative(full.c_str());
    }
  }
  DeleteFileNative(path.c_str());
}

// Sets a callback, user data and filter from the arguments at the indexes
// given (0: none of that kind).
void readOperationArgs(VmState* L, Operation* op, int callbackIndex, int userIndex,
                       int patternIndex, int filterIndex) {
  op->L = L;
  int t = VmType(L, callbackIndex);
  if (t != VM_TYPE_NONE && t != VM_TYPE_NIL) {
    VmCheckFunction(L, callbackIndex);
    op->callback = callbackIndex;
  }
  if (userIndex && VmType(L, userIndex) != VM_TYPE_NONE) op->userData = userIndex;
  if (patternIndex) {
    t = VmType(L, patternIndex);
    if (t != VM_TYPE_NONE && t != VM_TYPE_NIL) {
      op->pattern = VmCheckString(L, patternIndex, &op->patternLength);
      if (op->patternLength == 0) op->pattern = nullptr;
    }
  }
  if (filterIndex) op->filterDirectories = optFlag(L, filterIndex, true);
}

// A stop asked for by a callback ends the command without an error.
int finish(ErrorCode error) { return error == ERR_USERABORT ? 0 : error; }

int cmdCopyFile(VmState* L) {
  CheckArgCount(L, 2, 7, 0, 0);
  std::string source = GetFileNameArg(L, 1);
  std::string destination = VmCheckString(L, 2, nullptr);
  std::string newName;
  if (VmType(L, 3) != VM_TYPE_NONE && VmType(L, 3) != VM_TYPE_NIL)
    newName = VmCheckString(L, 3, nullptr);
  Operation op;
  readOperationArgs(L, &op, 4, 5, 6, 7);
  if (source.empty() && destination.empty()) return ERR_WRONGUSAGE;
  // The new name is a name in the destination, never a path: "../x" or
  // "sub/x" would put the copy outside the folder it was asked into.
  if (newName.find_first_of("/\\") != std::string::npos || newName == "." || newName == "..")
    return ERR_WRONGUSAGE;
  if (op.pattern) source = stripTrailingSlash(source);

  Examined e = examinePath(source);
  bool isDirectory = e.exists && e.info.isDirectory;
  if (!e.exists) {
    StreamHandle* probe = OpenFileStream(source.c_str(), STREAM_READ | STREAM_ADAPTERS, nullptr);
    if (!probe) {
      SetErrorArgString(source.c_str());
      return ERR_READFILE;
    }
    CloseFileStream(probe);
  }
  if (!isDirectory && op.pattern) return ERR_NODIRPATTERN;
  if (isDirectory && !newName.empty()) return ERR_WRONGUSAGE;
  // Into itself, also by another name of the folder (a link to it), the
  // copy would never end.
  if (isDirectory && IsInsideDirectoryNative(destination.c_str(), source.c_str()))
    return ERR_WRONGUSAGE;
  // What cannot be copied is refused before the destination is made.
  if (e.special && !e.link) {
    SetErrorArgString(source.c_str());
    return ERR_READFILE;
  }
  ErrorCode error = isDirectory ? findUnreadable(op, source) : ERR_NONE;
  if (error) return error;
  std::vector<std::string> made;
  error = makeDirectories(stripTrailingSlash(destination), &made);
  if (error) {
    removeMadeDirectories(made);
    return error;
  }
  char full[LOCK_PATH_SIZE];
  int named;
  if (LockHandle* lock = LockFile(destination.c_str(), 1 | LOCK_DIRECTORY, nullptr)) {
    named = NameFromLock(lock, full, sizeof full);
    UnLockFile(lock);
  } else {
    // A folder this user may enter but not list (mode 0711) takes files
    // all the same.
    FileInfo folder{};
    if (ExamineTargetNative(destination.c_str(), &folder) != 3 || !folder.isDirectory) {
      SetErrorArgString(destination.c_str());
      return ERR_LOCK2;
    }
    named = ResolveFullPath(destination.c_str(), full, sizeof full);
  }
  if (!named) return ERR_MEM;
  if (isDirectory) return finish(copyTree(op, source, full, true, false));
  // A file copy that fails or is stopped leaves no directory it made.
  error = copyFile(op, source, full, newName, false, e.exists ? &e.info : nullptr);
  if (error) removeMadeDirectories(made);
  return finish(error);
}

int cmdMoveFile(VmState* L) {
  CheckArgCount(L, 2, 4, 0, 0);
  std::string source = VmCheckString(L, 1, nullptr);
  std::string destination = VmCheckString(L, 2, nullptr);
  Operation op;
  readOperationArgs(L, &op, 3, 4, 0, 0);
  op.statusAction = MOVEFILE_COPY;
  op.deleteStatusAction = MOVEFILE_DELETE;
  op.deleteUnprotectAction = MOVEFILE_UNPROTECT;
  if (source.empty() || destination.empty()) return ERR_WRONGUSAGE;
  // Anything under the name is in the way, a device or pipe too: a move
  // never writes into what is there.
  if (examinePath(destination).exists) return ERR_WRONGUSAGE;
  Examined e = examinePath(source);
  if (!e.exists) {
    SetErrorArgString(source.c_str());
    return ERR_READFILE;
  }
  // A link is moved as itself, wherever it leads (also nowhere).
  if (!e.link && IsVolumeRoot(source.c_str())) return ERR_WRONGUSAGE;
  std::string parent = folderOf(destination);
  Examined p = examinePath(parent);
  if (!p.exists || !p.info.isDirectory) {
    SetErrorArgString(parent.c_str());
    return ERR_LOCK2;
  }
  ErrorCode error = MoveFileNative(source.c_str(), destination.c_str());
  if (error != ERR_WRONGUSAGE) return error;
  // Another device: copy, then delete the source.
  if (e.info.isDirectory) {
    if (IsInsideDirectoryNative(destination.c_str(), source.c_str())) return ERR_WRONGUSAGE;
    // A tree the copy could not finish is refused before anything is made.
    error = findUnreadable(op, source);
    if (error) return finish(error);
    // The whole tree first: a copy that fails or is stopped halfway is
    // taken away again (the destination did not exist before), and the
    // source stays whole.
    op.keepSources = true;
    error = copyTree(op, source, destination, true, true);
    if (error) {
      Examined made = examinePath(stripTrailingSlash(destination));
      if (made.exists && made.info.isDirectory && !made.link)
        removeTree(stripTrailingSlash(destination));
      return finish(error);
    }
    op.keepSources = false;
    return finish(deletePath(op, source, "file"));
  }
  return finish(
      copyFile(op, source, parent, filePartOf(stripTrailingSlash(destination)), true, &e.info));
}

int cmdDeleteFile(VmState* L) {
  CheckArgCount(L, 1, 5, 0, 0);
  std::string path = VmCheckString(L, 1, nullptr);
  Operation op;
  readOperationArgs(L, &op, 2, 3, 4, 5);
  if (IsChunkName(path.c_str()) || path.empty()) return ERR_WRONGUSAGE;
  // The root of the file system, by any name or through a link, is never
  // deleted: a path built from an empty folder name would otherwise take
  // every file the user may delete.
  if (IsSameFileNative(path.c_str(), "/")) return ERR_WRONGUSAGE;
  return finish(deletePath(op, path, "file"));
}

// A rename gives a new name in the same folder and never takes one that
// is in use: a bare new name is given in the old name's folder, a new name
// with a folder must name that same folder (1055 otherwise, as for a name
// already taken; MoveFile moves).
int cmdRename(VmState* L) {
  CheckArgCount(L, 2, 2, 0, 0);
  const char* from = VmCheckString(L, 1, nullptr);
  const char* to = VmCheckString(L, 2, nullptr);
  if (!from[0] || !to[0] || IsChunkName(from) || IsChunkName(to)) return ERR_WRONGUSAGE;
  if (std::strlen(from) > RENAME_NAME_MAX || std::strlen(to) > RENAME_NAME_MAX) return ERR_RENAME;
  const std::string source = stripTrailingSlash(from);
  std::string target = to;
  if (target.find_first_of("/\\") == std::string::npos) {
    if (source.find_first_of("/\\") != std::string::npos)
      target = joinPath(folderOf(source), target);
  } else if (!IsSameFileNative(folderOf(source).c_str(), folderOf(target).c_str())) {
    return ERR_WRONGUSAGE;
  }
  // Its own name again leaves the file as it is.
  if (filePartOf(source) == filePartOf(stripTrailingSlash(target)) &&
      IsSameFileNative(folderOf(source).c_str(), folderOf(target).c_str()) &&
      PathKindNative(source.c_str()) != 0)
    return ERR_NONE;
  return RenameNoReplaceNative(source.c_str(), target.c_str());
}

int cmdMakeDirectory(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  std::string path = VmCheckString(L, 1, nullptr);
  if (path.empty()) return ERR_WRONGUSAGE;
  // A path that cannot be made whole leaves none of the directories made
  // for it.
  std::vector<std::string> made;
  ErrorCode error = makeDirectories(stripTrailingSlash(path), &made);
  if (error) removeMadeDirectories(made);
  return error;
}

// ---- Attributes -----------------------------------------------------------------------------

void setDateField(VmState* L, const char* key, time_t seconds) {
  struct tm t {};
  localtime_r(&seconds, &t);
  DateFields d{t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon, t.tm_year + 1900};
  char text[64];
  FormatDateText(&d, text, sizeof text);
  SetTableFieldString(L, key, text);
}

void pushAttributeTable(VmState* L, const FileInfo& info, const char* path) {
  VmNewTable(L);
  SetTableFieldInt(L, "type", info.isDirectory ? 1 : 0);
  if (!info.isDirectory) SetTableFieldNumber(L, "size", static_cast<double>(info.size));
  SetTableFieldNumber(L, "flags", info.protection);
  setDateField(L, "time", info.times[1]);
  setDateField(L, "lastaccesstime", info.times[0]);
  SetTableFieldString(L, "path", path);
}

int cmdGetFileAttributes(VmState* L) {
  CheckArgCount(L, 1, 2, 0, 0);
  const char* given = VmCheckString(L, 1, nullptr);
  const char* name = GetFileNameArg(L, 1);
  const char* adapter = VmOptString(L, 2, nullptr, nullptr);
  bool linked = IsChunkName(name);
  LockHandle* lock = LockFile(name, 1, adapter && adapter[0] ? adapter : nullptr);
  if (!lock) {
    SetErrorArgString(given);
    return ERR_READFILE;
  }
  FileInfo info{};
  char full[LOCK_PATH_SIZE] = "";
  bool ok = ExamineLock(lock, &info) != 0;
  if (ok && !linked) NameFromLock(lock, full, sizeof full);
  UnLockFile(lock);
  if (!ok) {
    SetErrorArgString(given);
    return ERR_EXAMINE;
  }
  pushAttributeTable(L, info, linked ? given : full);
  SetTableFieldInt(L, "virtual", linked ? 1 : 0);
  return 1;
}

int cmdFileAttributes(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  FileObject* file;
  if (ErrorCode e = GetFileArg(L, 1, &file)) return e;
  FileInfo info{};
  if (!ExamineStream(file->stream, &info)) return ERR_STAT;
  pushAttributeTable(L, info, info.path ? info.path : "");
  uint32_t flags = GetStreamAdapterFlags(file->stream);
  SetTableFieldInt(L, "streaming", (flags & 1) ? 1 : 0);
  SetTableFieldInt(L, "noseek", (flags & 2) ? 1 : 0);
  return 1;
}

// A date text "dd-Mon-yyyy hh:mm:ss" as seconds since 1970: ERR_INVALIDDATE
// when it does not read or falls outside what a file's time can hold.
ErrorCode parseFileDate(const char* text, uint32_t* out) {
  DateFields d{};
  if (!ParseDateString(text, &d)) return ERR_INVALIDDATE;
  struct tm t {};
  t.tm_sec = d.seconds;
  t.tm_min = d.minutes;
  t.tm_hour = d.hours;
  t.tm_mday = d.day;
  t.tm_mon = d.month;
  t.tm_year = d.year - 1900;
  t.tm_isdst = -1;
  time_t seconds = std::mktime(&t);
  if (seconds < 0 || static_cast<uint64_t>(seconds) > UINT32_MAX) return ERR_INVALIDDATE;
  *out = static_cast<uint32_t>(seconds);
  return ERR_NONE;
}

constexpr size_t DATE_TEXT_MAX = 256;  // a date text is 20 bytes; room for what scripts add

int cmdSetFileAttributes(VmState* L) {
  CheckArgCount(L, 2, 2, 0, 0);
  const char* name = VmCheckString(L, 1, nullptr);
  VmCheckTable(L, 2);
  // Every field is read and checked before anything changes: a field of
  // the wrong kind or a date that does not read leaves the file alone.
  double flags = 0;
  char modified[DATE_TEXT_MAX] = "", accessed[DATE_TEXT_MAX] = "";
  int hasFlags = 0, hasTime = 0, hasAccess = 0;
  OptionField rows[] = {
      {"flags", OPTION_NUMBER, &flags},
      {"time", OPTION_STRING, modified, sizeof modified},
      {"lastaccesstime", OPTION_STRING, accessed, sizeof accessed},
  };
  rows[0].given = &hasFlags;
  rows[1].given = &hasTime;
  rows[2].given = &hasAccess;
  if (ErrorCode error = ReadOptionTable(L, 2, rows)) return error;
  // Protection flags are a whole number of 32 bits: anything else (NaN,
  // an infinity, a fraction, a negative or larger number) names no flags.
  if (hasFlags && !(flags >= 0 && flags <= UINT32_MAX && flags == std::floor(flags)))
    return ERR_SETFILEATTR;
  if (IsChunkName(name)) return ERR_WRONGUSAGE;
  LockHandle* lock = LockFile(name, 1, nullptr);
  FileInfo info{};
  if (!lock || !ExamineLock(lock, &info)) {
    UnLockFile(lock);
    SetErrorArgString(name);
    return ERR_LOCK2;
  }
  UnLockFile(lock);
  uint32_t times[2] = {info.times[0], info.times[1]};
  if (hasTime)
    if (ErrorCode error = parseFileDate(modified, &times[1])) return error;
  if (hasAccess)
    if (ErrorCode error = parseFileDate(accessed, &times[0])) return error;
  if (hasFlags && !SetFileProtection(name, static_cast<uint32_t>(flags))) return ERR_SETFILEATTR;
  if ((hasTime || hasAccess) && !SetFileDate(name, times)) return ERR_SETFILEDATE;
  return ERR_NONE;
}

// ---- Environment ----------------------------------------------------------------------------

// The text argument at index, or null when it holds a zero byte: the
// environment keeps C strings, where such a name or value would stand for
// its part before the zero byte (another variable, a cut value).
const char* envText(VmState* L, int index) {
  size_t len;
  const char* text = VmCheckString(L, index, &len);
  return std::strlen(text) == len ? text : nullptr;
}

int cmdGetEnv(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  const char* name = envText(L, 1);
  char* value = name ? GetEnvCopy(name) : nullptr;
  VmPushString(L, value ? value : "");
  VmPushNumber(L, value ? 1 : 0);
  FreeMemory(value);
  return 2;
}

int cmdSetEnv(VmState* L) {
  CheckArgCount(L, 2, 2, 0, 0);
  const char* name = envText(L, 1);
  const char* value = envText(L, 2);
  return name && value ? SetEnvNative(name, value) : ERR_SETENV;
}

int cmdUnsetEnv(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  const char* name = envText(L, 1);
  return name ? UnsetEnvNative(name) : ERR_UNSETENV;
}

const CommandTableEntry manageCommands[] = {
    {"CopyFile", cmdCopyFile},
    {"MoveFile", cmdMoveFile},
    {"DeleteFile", cmdDeleteFile},
    {"Rename", cmdRename},
    {"MakeDirectory", cmdMakeDirectory},
    {"GetFileAttributes", cmdGetFileAttributes},
    {"FileAttributes", cmdFileAttributes},
    {"SetFileAttributes", cmdSetFileAttributes},
    {"GetEnv", cmdGetEnv},
    {"SetEnv", cmdSetEnv},
    {"UnsetEnv", cmdUnsetEnv},
    {nullptr, nullptr},
};

}  // namespace

ErrorCode OpenDosFileManagement(VmState* L) {
  ErrorCode error = RegisterLibrary(manageCommands, "dos");
  if (error) return error;
  VmRegisterFunctions(L, nullptr, manageCommands, 0);
  return ERR_NONE;
}
