// Whole files replaced safely: the new contents go to a temporary beside
// the target and take its place only once complete, and the byte copies
// and links that put a finished file under its name.
//
// Invariants: the target changes only in the last step, after every byte
// is in the temporary; a temporary has no name unless someone must open it
// by name or the file system makes no unnamed files, and every temporary
// that has a name is listed (saveTempNames) until it is renamed or
// removed, so that however a run ends none is left beside a target.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/files_private.h"
#include "platform/linux/platform.h"

void DirectoryOfPath(const char* path, char* dir, size_t size) {
  StrCopyBounded(dir, size, path);
  char* slash = std::strrchr(dir, '/');
  if (!slash)
    StrCopyBounded(dir, size, ".");
  else if (slash == dir)
    dir[1] = '\0';
  else
    *slash = '\0';
}

void SyncDirectoryOf(const char* path) {
  char dir[NATIVE_PATH_MAX];
  DirectoryOfPath(path, dir, sizeof dir);
  int d = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    fsync(d);
    close(d);
  }
}

namespace {

// Copies the rest of in into out with reads and writes: ERR_NONE,
// ERR_READ, ERR_WRITE or ERR_MEM; *copied counts on.
ErrorCode copyByBlocks(int in, int out, int64_t* copied) {
  constexpr size_t BLOCK = 1 << 16;
  std::unique_ptr<char[]> block(new (std::nothrow) char[BLOCK]);
  if (!block) return ERR_MEM;
  for (;;) {
    ssize_t n = read(in, block.get(), BLOCK);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ERR_READ;
    if (n == 0) return ERR_NONE;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, block.get() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return ERR_WRITE;
      done += w;
    }
    *copied += n;
  }
}

// Whether linkat may name a descriptor itself; the first refusal sends
// every later link through /proc.
std::atomic<bool> linkByDescriptor{true};

}  // namespace

ErrorCode CopyDescriptorNative(int in, int out, int64_t size, int64_t* copied) {
  for (;;) {
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n > 0) {
      *copied += n;
      if (*copied == size) return ERR_NONE;
      continue;
    }
    if (n == 0 && *copied > 0) return ERR_NONE;
    if (n < 0 && errno == EINTR) continue;
    // Not taken (another file system, an old kernel) or failed: the reads
    // and writes go on from where it stopped and meet any failure again.
    return copyByBlocks(in, out, copied);
  }
}

bool LinkByDescriptorNative() { return linkByDescriptor.load(std::memory_order_relaxed); }

bool LinkUnnamedNative(int fd, const char* target) {
  if (linkByDescriptor.load(std::memory_order_relaxed)) {
    if (linkat(fd, "", AT_FDCWD, target, AT_EMPTY_PATH) == 0) return true;
    if (errno != EPERM && errno != ENOENT && errno != EINVAL) return false;
    linkByDescriptor.store(false, std::memory_order_relaxed);
  }
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, self, AT_FDCWD, target, AT_SYMLINK_FOLLOW) == 0;
}

namespace {

constexpr size_t TEMP_NAME_MAX = 255;  // NAME_MAX of Linux file systems
constexpr int LINK_DEPTH_MAX = 40;     // the kernel's own limit on links followed in one lookup

// Temporaries of this process are told apart by a counter.
std::atomic<uint32_t> replacementCounter{0};

// ---- Named temporaries ----
// Kept outside the context record, under a lock of their own, because the
// signal thread removes them when a second termination signal ends the
// program at once. A temporary made while every slot is taken still
// works; only that removal misses it.
constexpr size_t SAVE_TEMP_NAMES_MAX = 32;  // saves open at once by name (anim streams of plug-ins)
std::mutex saveTempLock;
char saveTempNames[SAVE_TEMP_NAMES_MAX][NATIVE_PATH_MAX];
// Names listed now: a program that saved nothing by name leaves the table's
// pages untouched, even when it ends.
size_t saveTempsListed = 0;

void listSaveTemp(const char* name) {
  std::lock_guard<std::mutex> hold(saveTempLock);
  for (char* slot : saveTempNames)
    if (!slot[0]) {
      StrCopyBounded(slot, NATIVE_PATH_MAX, name);
      ++saveTempsListed;
      return;
    }
}

void unlistSaveTemp(const char* name) {
  std::lock_guard<std::mutex> hold(saveTempLock);
  if (saveTempsListed == 0) return;
  for (char* slot : saveTempNames)
    if (slot[0] && std::strcmp(slot, name) == 0) {
      slot[0] = '\0';
      --saveTempsListed;
      return;
    }
}

// Removes r's named temporary and forgets its name.
void removeTemp(FileReplacement* r) {
  if (!r->temp[0]) return;
  unlink(r->temp);
  unlistSaveTemp(r->temp);
  r->temp[0] = '\0';
}

// ---- The kernel's rules for shared folders ----
// A folder that everyone may write and whose sticky bit keeps each user's
// names their own (/tmp) lets anyone plant a link or a file under a name
// another user is about to write. The kernel's switches fs.protected_symlinks,
// fs.protected_regular and fs.protected_fifos make an open refuse such names;
// the writers here look at links and files themselves before they write
// through them, so they apply the same rules, read from the running
// system's settings.
constexpr char KERNEL_SETTINGS_FOLDER[] = "/proc/sys/fs";
std::mutex kernelSettingsLock;
char kernelSettingsFolder[NATIVE_PATH_MAX] = "/proc/sys/fs";

// The number a kernel setting holds. One that cannot be read counts as 1,
// the value desktop systems set: a name planted by another user is never
// written through for want of a setting.
int kernelSetting(const char* name) {
  char path[NATIVE_PATH_MAX];
  {
    std::lock_guard<std::mutex> hold(kernelSettingsLock);
    StrCopyBounded(path, sizeof path, kernelSettingsFolder);
  }
  if (!StrAppendBounded(path, sizeof path, "/") || !StrAppendBounded(path, sizeof path, name))
    return 1;
  int fd;
  do fd = open(path, O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return 1;
  char text[32];
  ssize_t n;
  do n = read(fd, text, sizeof text - 1);
  while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0 || text[0] < '0' || text[0] > '9') return 1;
  text[n] = '\0';
  return std::atoi(text);
}

// The folder that holds path, looked at; false when it cannot be.
bool folderOf(const char* path, struct stat* folder) {
  char dir[NATIVE_PATH_MAX];
  DirectoryOfPath(path, dir, sizeof dir);
  return stat(dir, folder) == 0;
}

// Whether the kernel lets this process follow the link at path (link is
// what lstat gave for it): a link in a sticky folder that everyone may
// write is followed only by its owner, or when the folder's owner owns it
// too.
bool linkMayBeFollowed(const char* path, const struct stat& link) {
  if (link.st_uid == geteuid()) return true;
  struct stat folder;
  if (!folderOf(path, &folder)) return true;  // the lookup itself fails then
  if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
  if (folder.st_uid == link.st_uid) return true;
  return kernelSetting("protected_symlinks") == 0;
}

// Whether an open that may create (O_CREAT) is let through to the file or
// pipe that stands at path (file is what stat gave for it): in a sticky
// folder one of another user than the folder's owner and this process
// is refused when the folder is world-writable, or group-writable at the
// setting's level 2.
bool creatingOpenAllowed(const char* path, const struct stat& file) {
  const bool regular = S_ISREG(file.st_mode), fifo = S_ISFIFO(file.st_mode);
  if ((!regular && !fifo) || file.st_uid == geteuid()) return true;
  struct stat folder;
  if (!folderOf(path, &folder) || !(folder.st_mode & S_ISVTX) || folder.st_uid == file.st_uid)
    return true;
  if (!(folder.st_mode & (S_IWOTH | S_IWGRP))) return true;
  const int level = kernelSetting(regular ? "protected_regular" : "protected_fifos");
  if (level == 0) return true;
  return !(folder.st_mode & S_IWOTH) && level < 2;
}

// The name an open for writing reaches through path: path itself unless it
// is a symbolic link, else what the last link of the chain names (a
// relative one against its link's directory), whether a file stands there
// or not. The folders on the way are the kernel's to resolve; the links of
// the last name are followed here, under the kernel's rules for them and,
// when creating, for the file at the end. 1 with *st filled for what stands
// there, 0 with errno ENOENT when nothing does, -1 with errno set when the
// chain is too long, a name does not fit or cannot be looked at, or (with
// *refused set, errno EACCES) the rules refuse it.
int followLinks(const char* path, char* out, size_t size, struct stat* st, bool creating,
                bool* refused) {
  *refused = false;
  if (!StrCopyBounded(out, size, path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  for (int depth = 0;; depth++) {
    if (lstat(out, st) != 0) return errno == ENOENT ? 0 : -1;
    if (!S_ISLNK(st->st_mode)) {
      if (creating && !creatingOpenAllowed(out, *st)) {
        *refused = true;
        errno = EACCES;
        return -1;
      }
      return 1;
    }
    if (depth == LINK_DEPTH_MAX) {
      errno = ELOOP;
      return -1;
    }
    if (!linkMayBeFollowed(out, *st)) {
      *refused = true;
      errno = EACCES;
      return -1;
    }
    char link[NATIVE_PATH_MAX];
    ssize_t n = readlink(out, link, sizeof link - 1);
    if (n < 0) return -1;
    link[n] = '\0';
    char next[NATIVE_PATH_MAX] = "";
    // The kernel resolves "dir/../name" from dir's real place, so the
    // joined text needs no tidying.
    if (link[0] != '/') {
      DirectoryOfPath(out, next, sizeof next);
      StrAppendBounded(next, sizeof next, "/");
    }
    if (!StrAppendBounded(next, sizeof next, link) || !StrCopyBounded(out, size, next)) {
      errno = ENAMETOOLONG;
      return -1;
    }
  }
}

// Whether a file made without a name can be given one later: through
// /proc, or by its descriptor (a capability that root has and most other
// processes lack).
bool unnamedFilesCanBeNamed() {
  static const bool proc = access("/proc/self/fd", X_OK) == 0;
  return proc || (LinkByDescriptorNative() && geteuid() == 0);
}

// Calls make with each fresh temporary name beside r->target until it
// succeeds (true, the name in r->temp and listed) or fails for another
// reason than a taken name (false, errno set). The name ends in the
// target's own where that fits, so that whoever writes it by name sees the
// same extension.
template <typename Make>
bool makeTempName(FileReplacement* r, Make make) {
  char dir[NATIVE_PATH_MAX];
  DirectoryOfPath(r->target, dir, sizeof dir);
  const char* base = std::strrchr(r->target, '/');
  base = base ? base + 1 : r->target;
  for (int attempt = 0; attempt < 100; attempt++) {
    char name[64];
    std::snprintf(name, sizeof name, "/.qmsave-%ld-%u-", static_cast<long>(getpid()),
                  replacementCounter.fetch_add(1));
    if (std::strlen(name) - 1 + std::strlen(base) > TEMP_NAME_MAX) base = "";
    if (!StrCopyBounded(r->temp, sizeof r->temp, dir) ||
        !StrAppendBounded(r->temp, sizeof r->temp, name) ||
        !StrAppendBounded(r->temp, sizeof r->temp, base)) {
      r->temp[0] = '\0';
      errno = ENAMETOOLONG;
      return false;
    }
    // Listed before it exists, so that no moment finds it unlisted.
    listSaveTemp(r->temp);
    if (make(r->temp)) return true;
    int saved = errno;
    unlistSaveTemp(r->temp);
    r->temp[0] = '\0';
    errno = saved;
    if (errno != EINTR && errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

// Whether the temporary of r and its new name go to the disk before the
// target changes.
bool syncsReplacement(const FileReplacement* r) {
  return r->sync == REPLACEMENT_SYNC_ALWAYS ||
         (r->sync == REPLACEMENT_SYNC_REPLACING && r->existed);
}

int syncDescriptor(int fd) {
  int result;
  do result = fsync(fd);
  while (result != 0 && errno == EINTR);
  return result == 0;
}

// A target that keeps its own file: the finished bytes of fd are written
// over its old ones, and the target keeps its names, owner and links.
// Room for the new contents is taken before the old ones are touched
// where the file system can promise it, so that a full disk fails here
// and leaves the file as it was.
int copyIntoTarget(FileReplacement* r, int fd) {
  struct stat made, st;
  if (fstat(fd, &made) != 0 || lseek(fd, 0, SEEK_SET) != 0) return 0;
  int out;
  do out = open(r->target, O_WRONLY | O_CLOEXEC);
  while (out < 0 && errno == EINTR);
  if (out < 0) return 0;
  const int64_t size = static_cast<int64_t>(made.st_size);
  bool ok = size == 0 || fallocate(out, FALLOC_FL_KEEP_SIZE, 0, size) == 0 || errno == EOPNOTSUPP ||
            errno == ENOSYS;
  int64_t copied = 0;
  if (ok) ok = CopyDescriptorNative(fd, out, size, &copied) == ERR_NONE && copied == size;
  if (ok) ok = ftruncate(out, size) == 0;
  // A writer's mode (a copy's source's) where it is not the file's own
  // already; the file of another user keeps its own.
  if (ok && r->mode != REPLACEMENT_MODE_AS_MADE && fstat(out, &st) == 0 &&
      (st.st_mode & 07777) != r->mode)
    (void)!fchmod(out, static_cast<mode_t>(r->mode));
  // The dates the writer gave the temporary (a copy's source's); else
  // those of its last write.
  if (ok) {
    struct timespec times[2] = {made.st_atim, made.st_mtim};
    futimens(out, times);
  }
  if (ok && syncsReplacement(r)) ok = syncDescriptor(out);
  int saved = errno;
  if (close(out) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  errno = saved;
  return ok ? 1 : 0;
}

// Puts the complete temporary (open as fd) in the target's place: 1, or 0
// with errno set and the target as it was (unless copyIntoTarget failed
// part of the way).
int putReplacement(FileReplacement* r, int fd) {
  if (r->inPlace) {
    removeTemp(r);
    return copyIntoTarget(r, fd);
  }
  if (!r->temp[0]) {
    // A new file takes its name at once; a name that stands meanwhile (or
    // the old file's) is replaced through a name of the temporary's own.
    if (!r->existed && LinkUnnamedNative(fd, r->target)) {
      if (syncsReplacement(r)) SyncDirectoryOf(r->target);
      return 1;
    }
    if (!makeTempName(r, [fd](const char* name) { return LinkUnnamedNative(fd, name); })) return 0;
  }
  if (std::rename(r->temp, r->target) != 0) {
    int saved = errno;
    removeTemp(r);
    errno = saved;
    return 0;
  }
  unlistSaveTemp(r->temp);
  r->temp[0] = '\0';
  // The new name of a synced file is made lasting too.
  if (syncsReplacement(r)) SyncDirectoryOf(r->target);
  return 1;
}

}  // namespace

int BeginNativeReplacement(const char* nativeTarget, FileReplacement* r, int named) {
  std::memset(r, 0, sizeof *r);
  r->fd = -1;
  // A relative name is taken from the current directory now: a stream
  // that stays open (an anim stream) keeps its target when the script
  // changes directory meanwhile. Only the folders are the kernel's to
  // resolve; the name itself is joined as given.
  char absolute[NATIVE_PATH_MAX];
  if (nativeTarget[0] != '/') {
    if (!getcwd(absolute, sizeof absolute)) return 0;
    if ((absolute[1] && !StrAppendBounded(absolute, sizeof absolute, "/")) ||
        !StrAppendBounded(absolute, sizeof absolute, nativeTarget)) {
      errno = ENAMETOOLONG;
      return 0;
    }
    nativeTarget = absolute;
  }
  // A symbolic link stays, and what it names is written, as an open
  // writes through it: also a file that is not there yet.
  struct stat st;
  bool refused;
  const int found = followLinks(nativeTarget, r->target, sizeof r->target, &st, true, &refused);
  if (found < 0) return 0;
  if (found) {
    if (!S_ISREG(st.st_mode)) return -1;
    // The file's own permission decides, as for an open: a folder that
    // takes new files does not make a protected file writable. A program
    // that runs may be replaced, though not written in place.
    if (faccessat(AT_FDCWD, r->target, W_OK, AT_EACCESS) != 0 && errno != ETXTBSY) return 0;
    r->existed = 1;
    r->mode = static_cast<uint32_t>(st.st_mode & 07777);
    r->owner = static_cast<uint32_t>(st.st_uid);
    r->group = static_cast<uint32_t>(st.st_gid);
    // A file of several names is one file: all of them see the new
    // contents.
    r->inPlace = st.st_nlink > 1;
  }
  char dir[NATIVE_PATH_MAX];
  DirectoryOfPath(r->target, dir, sizeof dir);
  // Without a name nothing is left behind by a run that ends at once, even
  // by SIGKILL. Made as any new file is (mode 0666 less the umask), so
  // that a file that did not exist gets the mode it would have had.
  const bool unnamed = !named && unnamedFilesCanBeNamed();
  if (unnamed) {
    do r->fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    while (r->fd < 0 && errno == EINTR);
  }
  // A file system without unnamed files gets a named one; a directory that
  // takes no files, or is not there, takes no named one either.
  if (r->fd < 0 && (!unnamed || (errno != EACCES && errno != EPERM && errno != ENOENT))) {
    makeTempName(r, [r](const char* name) {
      r->fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      return r->fd >= 0;
    });
  }
  if (r->fd < 0) {
    // A directory that takes no new files, with a file in it that may be
    // written: only the old way can write it.
    if ((errno == EACCES || errno == EPERM) && r->existed) return -1;
    return 0;
  }
  if (r->existed && !r->inPlace) {
    // The new file is the old one's owner's, or the old file is written
    // in place: a file of another user stays theirs.
    struct stat made;
    if (fstat(r->fd, &made) == 0 && (made.st_uid != r->owner || made.st_gid != r->group) &&
        fchown(r->fd, static_cast<uid_t>(r->owner), static_cast<gid_t>(r->group)) != 0)
      r->inPlace = 1;
  }
  // A new file keeps the mode it was made with unless a writer sets one.
  if (!r->existed) r->mode = REPLACEMENT_MODE_AS_MADE;
  return 1;
}

int BeginFileReplacement(const char* name, FileReplacement* r) {
  std::memset(r, 0, sizeof *r);
  r->fd = -1;
  char path[NATIVE_PATH_MAX];
  if (!name || !GetNativePath(name, path, sizeof path, 1)) {
    errno = ENAMETOOLONG;
    return 0;
  }
  // The name as given: its last links are followed under the kernel's
  // rules, which a resolved name would escape.
  return BeginNativeReplacement(path, r, 1);
}

int CommitFileReplacement(FileReplacement* r) {
  if (r->fd < 0 && !r->temp[0]) return 0;
  // Opened again after someone wrote it by name; read too, for a target
  // that takes its bytes in place.
  if (r->fd < 0) r->fd = open(r->temp, O_RDWR | O_CLOEXEC);
  bool ok = r->fd >= 0;
  int saved = errno;
  struct stat st;
  if (ok && r->refuseEmpty && fstat(r->fd, &st) == 0 && st.st_size == 0) {
    ok = false;
    saved = ENOSPC;
  }
  // A file that replaces another is on the disk before its name moves
  // over the old one, so that a crash leaves one of the two whole. A new
  // file puts nothing at risk: its writes were checked as they went, and
  // syncing each of them would make copying a tree of small files many
  // times slower than copying it by hand. A copy whose source stays puts
  // nothing at risk either, and a copy whose source is deleted next is
  // synced even when new.
  if (ok && !r->inPlace && syncsReplacement(r) && !syncDescriptor(r->fd)) {
    ok = false;
    saved = errno;
  }
  if (ok && !r->inPlace && r->mode != REPLACEMENT_MODE_AS_MADE &&
      fchmod(r->fd, static_cast<mode_t>(r->mode)) != 0) {
    ok = false;
    saved = errno;
  }
  if (ok && !putReplacement(r, r->fd)) {
    ok = false;
    saved = errno;
  }
  // A file system that reports a write only when the file is closed
  // (NFS) has had its sync for a replaced file; a new file that fails
  // here is taken back.
  if (r->fd >= 0 && close(r->fd) != 0 && ok && !r->existed) {
    unlink(r->target);
    ok = false;
    saved = errno;
  }
  r->fd = -1;
  if (!ok) AbandonFileReplacement(r);
  errno = saved;
  return ok ? 1 : 0;
}

int GetReplacementName(const FileReplacement* r, char* buffer, size_t size) {
  if (!buffer || size == 0 || !r->temp[0]) return 0;
  if (unicodeUtf8Mode) return StrCopyBounded(buffer, size, r->temp);
  if (std::strlen(r->temp) >= size) return 0;  // Latin-1 is never longer
  Utf8ToLatin1Copy(r->temp, buffer, size);
  return 1;
}

void AbandonFileReplacement(FileReplacement* r) {
  int saved = errno;
  if (r->fd >= 0) close(r->fd);
  r->fd = -1;
  removeTemp(r);
  errno = saved;
}

int WriteAllowedThroughLinks(const char* nativePath, int creating) {
  char reached[NATIVE_PATH_MAX];
  struct stat st;
  bool refused;
  followLinks(nativePath, reached, sizeof reached, &st, creating != 0, &refused);
  if (!refused) return 1;
  errno = EACCES;
  return 0;
}

void SetKernelSettingsFolder(const char* folder) {
  std::lock_guard<std::mutex> hold(kernelSettingsLock);
  if (!folder || !StrCopyBounded(kernelSettingsFolder, sizeof kernelSettingsFolder, folder))
    StrCopyBounded(kernelSettingsFolder, sizeof kernelSettingsFolder, KERNEL_SETTINGS_FOLDER);
}

void DeleteSaveTempNames() {
  std::lock_guard<std::mutex> hold(saveTempLock);
  if (saveTempsListed == 0) return;
  for (char* slot : saveTempNames)
    if (slot[0]) {
      unlink(slot);
      slot[0] = '\0';
    }
  saveTempsListed = 0;
}
