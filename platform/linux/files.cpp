// Native files for the stream layer: path conversion, the stdio-backed file
// handle (a whole file, or a read-only range of one for ":::chunk" names),
// file examination and the file operations of the dos library.
// Invariant of a handle: position counts from start, and for a range every
// read and seek stays inside [start, start + length].
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/linux/files_private.h"
#include "platform/linux/platform.h"
#include "platform/linux/context_private.h"

struct NativeFileHandle {
  FILE* stream;
  int32_t linked;  // a range of another file
  uint64_t start;  // where the data begins in the underlying file
  uint64_t length;
  uint64_t position;  // relative to start
  int32_t lastWrite;  // the last operation was a write
  int32_t lastRead;   // the last operation was a read
  int32_t unsized;    // a pipe or device: no length, no seeks
  uint32_t flags;
  int32_t failed;                // a write or flush failed: nothing is put in place
  FileReplacement* replacement;  // null unless the target is replaced on close
  // A device or pipe that a writer which seeks back writes: the stream is
  // an unnamed temporary until the close, which copies the finished file
  // into it. Null otherwise.
  FILE* device;
  char path[NATIVE_PATH_MAX];
};

namespace {

constexpr size_t OPEN_NAME_MAX = 1024;  // names the open accepts, with terminator
constexpr char PROGDIR_PREFIX[] = "PROGDIR:";
constexpr size_t PROGDIR_LENGTH = sizeof PROGDIR_PREFIX - 1;

bool isChunk(const char* name) { return std::strncmp(name, ":::chunk", 8) == 0; }

// A seek that the C library cannot misread: fseeko takes off_t, so a
// target beyond its range is refused rather than wrapped.
bool seekTo(FILE* stream, uint64_t target) {
  if (target > static_cast<uint64_t>(INT64_MAX)) return false;
  return fseeko(stream, static_cast<off_t>(target), SEEK_SET) == 0;
}

// Makes sure the last fread/fwrite switch of direction went through a
// positioning call, as the C library requires between the two.
void reposition(NativeFileHandle* handle) {
  seekTo(handle->stream, handle->start + handle->position);
  handle->lastWrite = 0;
  handle->lastRead = 0;
}

NativeFileHandle* openRange(NativeFileHandle* handle, const char* name, const char* mode) {
  uint64_t offset = 0, size = 0;
  char holder[OPEN_NAME_MAX];
  StrCopyBounded(handle->path, sizeof handle->path, name);
  const PlatformRuntimeHooks& hooks = GetPlatformRuntimeHooks();
  if (hooks.parseChunkName == nullptr ||
      !hooks.parseChunkName(name, &offset, &size, nullptr, 0, holder, sizeof holder, nullptr, 0,
                            nullptr)) {
    FreeMemory(handle);
    return nullptr;
  }
  handle->linked = 1;
  handle->start = offset;
  handle->length = size;
  if (!holder[0]) {
    // No file holds the data: nothing can be read, whatever size the name
    // claims.
    handle->length = 0;
    return handle;
  }
  // Linked data is part of an applet or program file: opening it for
  // writing would truncate or overwrite the file that holds it.
  if (std::strcmp(mode, "rb") != 0) {
    FreeMemory(handle);
    return nullptr;
  }
  char native[NATIVE_PATH_MAX];
  if (!GetNativePath(holder, native, sizeof native, 0)) {
    FreeMemory(handle);
    return nullptr;
  }
  handle->stream = FOpenNative(native, mode, (handle->flags & NATIVE_OPEN_NATIVE) != 0);
  if (!handle->stream) {
    FreeMemory(handle);
    return nullptr;
  }
  // The range comes from a name that a script may have written: it is
  // clipped to what the holding file really has.
  struct stat st;
  uint64_t fileSize = 0;
  if (fstat(fileno(handle->stream), &st) == 0 && st.st_size > 0)
    fileSize = static_cast<uint64_t>(st.st_size);
  if (offset > fileSize) offset = fileSize;
  handle->start = offset;
  if (handle->length > fileSize - offset) handle->length = fileSize - offset;
  if (!seekTo(handle->stream, offset)) {
    std::fclose(handle->stream);
    FreeMemory(handle);
    return nullptr;
  }
  return handle;
}

// Opens the temporary that stands for the target path until the close: 1,
// 0 on failure (errno kept), -1 when the target is to be written in place.
int openReplacement(NativeFileHandle* handle, const char* path, int native) {
  int failed = 0;
  char* converted = ConvertNativeFileName(path, native, &failed);
  if (failed) {
    errno = ENOMEM;
    return 0;
  }
  auto* r = static_cast<FileReplacement*>(AllocMemory(sizeof(FileReplacement), 1));
  if (!r) {
    FreeMemory(converted);
    errno = ENOMEM;
    return 0;
  }
  int result = BeginNativeReplacement(converted ? converted : path, r, 0);
  FreeMemory(converted);
  if (result != 1) {
    int saved = errno;
    FreeMemory(r);
    errno = saved;
    return result;
  }
  // The stream writes through a descriptor of its own; the replacement
  // keeps the first to put the file in place once the stream is closed.
  int fd = dup(r->fd);
  handle->stream = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!handle->stream) {
    int saved = errno;
    if (fd >= 0) close(fd);
    AbandonFileReplacement(r);
    FreeMemory(r);
    errno = saved;
    return 0;
  }
  if (handle->flags & NATIVE_OPEN_DURABLE) r->sync = REPLACEMENT_SYNC_ALWAYS;
  handle->replacement = r;
  return 1;
}

// The length of a whole file as the file system has it now, which another
// process may have appended to (or cut): the file's size, or the handle's
// own count while written bytes wait in the stream's buffer beyond it. A
// stream that met the old end reads on once there is more.
void refreshLength(NativeFileHandle* handle) {
  if (handle->linked || handle->unsized || handle->device || handle->replacement || !handle->stream)
    return;
  struct stat st;
  if (fstat(fileno(handle->stream), &st) != 0) return;
  const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  FILE* stream = handle->stream;
  const bool pending = stream->_IO_write_ptr > stream->_IO_write_base;
  handle->length = pending ? std::max(handle->length, size) : size;
  if (handle->position < handle->length) std::clearerr(stream);
}

}  // namespace

void FillFileInfoFromStat(const struct stat* st, FileInfo* info) {
  info->isDirectory = S_ISDIR(st->st_mode) ? 1 : 0;
  info->size = static_cast<int64_t>(st->st_size);
  uint32_t p = 0;
  mode_t m = st->st_mode;
  if (m & S_IRUSR) p |= FILEATTR_READ_USR;
  if (m & S_IWUSR) p |= FILEATTR_WRITE_USR;
  if (m & S_IXUSR) p |= FILEATTR_EXECUTE_USR;
  if (m & S_IRGRP) p |= FILEATTR_READ_GRP;
  if (m & S_IWGRP) p |= FILEATTR_WRITE_GRP;
  if (m & S_IXGRP) p |= FILEATTR_EXECUTE_GRP;
  if (m & S_IROTH) p |= FILEATTR_READ_OTH;
  if (m & S_IWOTH) p |= FILEATTR_WRITE_OTH;
  if (m & S_IXOTH) p |= FILEATTR_EXECUTE_OTH;
  info->protection = p;
  info->name[0] = '\0';
  info->times[0] = static_cast<uint32_t>(st->st_atime);
  info->times[1] = static_cast<uint32_t>(st->st_mtime);
  info->times[2] = static_cast<uint32_t>(st->st_ctime);
}

char* GetNativePath(const char* name, char* buffer, size_t size, int convert) {
  if (!name || !buffer || size == 0) return nullptr;
  if (isChunk(name)) return StrCopyBounded(buffer, size, name) ? buffer : nullptr;
  if (convert && !unicodeUtf8Mode) {
    if (Latin1ToUtf8Length(name) >= size) return nullptr;
    Latin1ToUtf8(name, buffer, size);
  } else if (!StrCopyBounded(buffer, size, name)) {
    return nullptr;
  }
  for (char* p = buffer; *p; p++)
    if (*p == '\\') *p = '/';
  return buffer;
}

char* ConvertNativeFileName(const char* name, int native, int* failed) {
  if (failed) *failed = 0;
  if (native || unicodeUtf8Mode || !name) return nullptr;
  char* copy = Latin1ToUtf8Dup(name);
  if (!copy && failed) *failed = 1;
  return copy;
}

namespace {

// Opens without waiting for a pipe's reader (a pipe without one is
// refused with ENXIO where a plain open would wait for ever), then makes
// the descriptor block as any other, so that a reader that falls behind
// slows the writer down rather than failing it.
int openWithoutWaiting(const char* path, int flags, mode_t mode) {
  int fd;
  do fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  const int status = fcntl(fd, F_GETFL);
  if (status == -1 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Opens a file for writing as fopen does, except that a pipe without a
// reader is refused.
FILE* openForWriting(const char* path, const char* mode) {
  int flags = mode[0] == 'a' ? O_WRONLY | O_CREAT | O_APPEND : O_WRONLY | O_CREAT | O_TRUNC;
  if (std::strchr(mode, '+')) flags = (flags & ~O_WRONLY) | O_RDWR;
  if (std::strchr(mode, 'x')) flags |= O_EXCL;
  const int fd = openWithoutWaiting(path, flags, 0666);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, mode);
  if (!f) {
    const int saved = errno;
    close(fd);
    errno = saved;
  }
  return f;
}

}  // namespace

FILE* FOpenNative(const char* path, const char* mode, int native) {
  int failed = 0;
  char* converted = ConvertNativeFileName(path, native, &failed);
  if (failed) return nullptr;
  const char* name = converted ? converted : path;
  FILE* f = mode[0] == 'w' || mode[0] == 'a' ? openForWriting(name, mode) : std::fopen(name, mode);
  int saved = errno;  // callers look at why the open failed
  FreeMemory(converted);
  errno = saved;
  return f;
}

char* ResolveNativePath(int native, char* out, const char* name) {
  int failed = 0;
  char* converted = ConvertNativeFileName(name, native, &failed);
  if (failed) return nullptr;
  char resolved[NATIVE_PATH_MAX];
  char* r = realpath(converted ? converted : name, resolved);
  FreeMemory(converted);
  if (!r) return nullptr;
  if (!native && !unicodeUtf8Mode)
    Utf8ToLatin1Copy(resolved, out, NATIVE_PATH_MAX);
  else
    StrCopyBounded(out, NATIVE_PATH_MAX, resolved);
  return out;
}

int GetProgramDirectory(char* buffer, size_t size, int native) {
  if (!GetProgramPath(buffer, size, native)) return 0;
  char* cut = FindFilePart(buffer);
  if (cut == buffer && buffer[0] == '/') cut++;  // a program in "/" keeps the root
  *cut = '\0';
  return 1;
}

int ExpandProgdirName(const char** name, char* out, size_t size, int native) {
  if (std::strncmp(*name, PROGDIR_PREFIX, PROGDIR_LENGTH) != 0) return 1;
  if (!GetProgramDirectory(out, size, native)) return 0;
  const char* rest = *name + PROGDIR_LENGTH;
  while (*rest == '/') rest++;
  size_t used = std::strlen(out);
  if (used == 0 || out[used - 1] != '/') StrAppendBounded(out, size, "/");
  if (!StrAppendBounded(out, size, rest)) return 0;
  *name = out;
  return 1;
}

NativeFileHandle* OpenProgdirFile(const char* name, uint32_t flags) {
  if (!name) return nullptr;
  const char* mode = (flags & NATIVE_OPEN_WRITE)    ? "wb"
                     : (flags & NATIVE_OPEN_UPDATE) ? "r+b"
                                                    : "rb";
  const int native = (flags & NATIVE_OPEN_NATIVE) ? 1 : 0;
  auto* handle = static_cast<NativeFileHandle*>(AllocMemory(sizeof(NativeFileHandle), 1));
  if (!handle) return nullptr;
  handle->flags = flags;

  char expanded[OPEN_NAME_MAX];
  if (!ExpandProgdirName(&name, expanded, sizeof expanded, native)) {
    FreeMemory(handle);
    return nullptr;
  }

  if (isChunk(name)) return openRange(handle, name, mode);

  char path[OPEN_NAME_MAX];
  if (!GetNativePath(name, path, sizeof path, 0)) {
    FreeMemory(handle);
    return nullptr;
  }
  // realpath fails for a file that does not exist yet; the plain path
  // then names it.
  if (!ResolveNativePath(native, handle->path, path))
    StrCopyBounded(handle->path, sizeof handle->path, path);
  // A file is written under the name given, never the resolved one: its
  // last links are followed as an open follows them, under the kernel's
  // rules for shared folders, which are checked first for the system's
  // settings whatever the open would see (a replacement checks them
  // itself).
  const bool writing = (flags & (NATIVE_OPEN_WRITE | NATIVE_OPEN_UPDATE)) != 0;
  const bool replacing = (flags & NATIVE_OPEN_REPLACE) && (flags & NATIVE_OPEN_WRITE);
  const char* opened = writing ? path : handle->path;
  if (writing && !replacing) {
    int failed = 0;
    char* converted = ConvertNativeFileName(path, native, &failed);
    const bool allowed = !failed && WriteAllowedThroughLinks(converted ? converted : path,
                                                             (flags & NATIVE_OPEN_WRITE) != 0);
    FreeMemory(converted);
    if (!allowed) {
      FreeMemory(handle);
      return nullptr;
    }
  }
  if (replacing) {
    int result = openReplacement(handle, opened, native);
    if (result == 0) {
      FreeMemory(handle);
      return nullptr;
    }
    if (result == 1) return handle;
    // A device or pipe, or a file in a directory that takes no new files:
    // written in place as an ordinary open does. A copy whose source is
    // deleted next must be a file of its own on the disk.
    if (flags & NATIVE_OPEN_DURABLE) {
      FreeMemory(handle);
      errno = EEXIST;
      return nullptr;
    }
  }
  handle->stream = FOpenNative(opened, mode, native);
  if (!handle->stream && (flags & NATIVE_OPEN_UPDATE) && !(flags & NATIVE_OPEN_WRITE) &&
      errno == ENOENT) {
    // Created without truncation: a file that appeared in the meantime
    // keeps its data.
    int failed = 0;
    char* converted = ConvertNativeFileName(opened, native, &failed);
    int fd =
        failed ? -1 : open(converted ? converted : opened, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    FreeMemory(converted);
    if (fd >= 0) {
      close(fd);
      handle->stream = FOpenNative(opened, mode, native);
    }
  }
  if (!handle->stream) {
    FreeMemory(handle);
    return nullptr;
  }
  struct stat st;
  const bool examined = fstat(fileno(handle->stream), &st) == 0;
  if (examined && S_ISDIR(st.st_mode)) {
    // A directory opens for reading, but every read of it fails: it would
    // read as an empty file.
    std::fclose(handle->stream);
    FreeMemory(handle);
    errno = EISDIR;
    return nullptr;
  }
  if (!examined || !S_ISREG(st.st_mode)) {
    if ((flags & NATIVE_OPEN_SEEKS) && (flags & NATIVE_OPEN_WRITE)) {
      // The writer seeks back to complete what it wrote, which a device
      // or pipe cannot take: the file is made whole in a temporary and
      // copied into it at the close.
      const int fd = MakeUnnamedTempFile();
      FILE* temp = fd >= 0 ? fdopen(fd, "w+b") : nullptr;
      if (!temp) {
        if (fd >= 0) close(fd);
        std::fclose(handle->stream);
        FreeMemory(handle);
        return nullptr;
      }
      handle->device = handle->stream;
      handle->stream = temp;
      return handle;
    }
    handle->unsized = 1;
    return handle;
  }
  if (fseeko(handle->stream, 0, SEEK_END) == 0) {
    off_t end = ftello(handle->stream);
    handle->length = end > 0 ? static_cast<uint64_t>(end) : 0;
  }
  fseeko(handle->stream, 0, SEEK_SET);
  return handle;
}

size_t StdioRead(NativeFileHandle* handle, void* buffer, size_t length) {
  if (!handle->stream) return 0;
  if (handle->lastWrite) reposition(handle);
  if (handle->linked) {
    if (handle->position >= handle->length) return 0;
    if (length > handle->length - handle->position)
      length = static_cast<size_t>(handle->length - handle->position);
  }
  if (length == 0) return 0;
  size_t n = 0;
  for (;;) {
    n += std::fread(static_cast<uint8_t*>(buffer) + n, 1, length - n, handle->stream);
    // A pipe read cut short by a signal goes on where it stopped.
    if (n == length || !std::ferror(handle->stream) || errno != EINTR) break;
    std::clearerr(handle->stream);
  }
  handle->position += n;
  handle->lastRead = 1;
  return n;
}

namespace {

// The next byte of the C library's stream, a read cut short by a signal
// going on where it stopped; EOF at the end or on a failure. The handle
// belongs to one thread, so the stream is read without its lock.
int nextByte(FILE* stream) {
  for (;;) {
    int c = getc_unlocked(stream);
    if (c != EOF || !std::ferror(stream) || errno != EINTR) return c;
    std::clearerr(stream);
  }
}

// Bytes the stream has read ahead and not yet handed out.
size_t readAhead(FILE* stream) {
  return static_cast<size_t>(stream->_IO_read_end - stream->_IO_read_ptr);
}

// Bytes that may be put into the stream's buffer before it must be
// written out: none unless it is fully buffered and writing (a line
// buffered or reading stream keeps none, so that putc calls the library).
size_t roomToWrite(FILE* stream) {
  return static_cast<size_t>(stream->_IO_write_end - stream->_IO_write_ptr);
}

}  // namespace

int StdioGetChar(NativeFileHandle* handle) {
  if (!handle->stream) return -1;
  if (handle->lastWrite) reposition(handle);
  if (handle->linked && handle->position >= handle->length) return -1;
  int c = nextByte(handle->stream);
  if (c == EOF) return -1;
  handle->position++;
  handle->lastRead = 1;
  return c;
}

size_t StdioReadUntil(NativeFileHandle* handle, void* buffer, size_t length, int delimiter) {
  if (!handle->stream) return 0;
  if (handle->lastWrite) reposition(handle);
  if (handle->linked) {
    if (handle->position >= handle->length) return 0;
    if (length > handle->length - handle->position)
      length = static_cast<size_t>(handle->length - handle->position);
  }
  FILE* stream = handle->stream;
  auto* out = static_cast<uint8_t*>(buffer);
  size_t n = 0;
  while (n < length) {
    size_t ahead = readAhead(stream);
    if (ahead == 0) {
      // An empty buffer is refilled by reading one byte.
      int c = nextByte(stream);
      if (c == EOF) break;
      out[n++] = static_cast<uint8_t>(c);
      if (c == delimiter) break;
      continue;
    }
    // What the buffer holds is scanned and copied in one piece.
    size_t k = std::min(ahead, length - n);
    const auto* from = reinterpret_cast<const uint8_t*>(stream->_IO_read_ptr);
    const void* hit = std::memchr(from, delimiter, k);
    if (hit) k = static_cast<size_t>(static_cast<const uint8_t*>(hit) - from) + 1;
    std::memcpy(out + n, from, k);
    stream->_IO_read_ptr += k;
    n += k;
    if (hit) break;
  }
  handle->position += n;
  handle->lastRead = 1;
  return n;
}

size_t StdioWrite(NativeFileHandle* handle, const void* buffer, size_t length) {
  if (!handle->stream || handle->linked || length == 0) return 0;
  if (handle->lastRead) reposition(handle);
  FILE* stream = handle->stream;
  size_t n = 0;
  if (length <= roomToWrite(stream)) {
    // What fits in the stream's buffer is copied straight in, as putc
    // does: a line costs no call into the C library.
    std::memcpy(stream->_IO_write_ptr, buffer, length);
    stream->_IO_write_ptr += length;
    n = length;
  }
  while (n < length) {
    n += fwrite_unlocked(static_cast<const uint8_t*>(buffer) + n, 1, length - n, stream);
    if (n == length || !std::ferror(stream) || errno != EINTR) break;
    std::clearerr(stream);
  }
  if (n < length) handle->failed = 1;
  handle->position += n;
  if (handle->position > handle->length) handle->length = handle->position;
  handle->lastWrite = 1;
  return n;
}

int StdioPutChar(NativeFileHandle* handle, int byte) {
  unsigned char b = static_cast<unsigned char>(byte);
  return StdioWrite(handle, &b, 1) == 1 ? 1 : 0;
}

int64_t StdioSeek(NativeFileHandle* handle, int64_t offset, int mode) {
  if (handle->unsized) return -1;
  if (mode == 2) refreshLength(handle);
  const int64_t start = static_cast<int64_t>(handle->start);
  int64_t base;
  switch (mode) {
    case 0:
      base = start + static_cast<int64_t>(handle->position);
      break;
    case 1:
      base = start;
      break;
    case 2:
      base = start + static_cast<int64_t>(handle->length);
      break;
    default:
      base = 0;
      break;
  }
  int64_t target;
  if (__builtin_add_overflow(base, offset, &target)) return -1;
  const int64_t end = start + static_cast<int64_t>(handle->length);
  if (handle->linked) {
    if (target < start) target = start;
    if (target > end) target = end;
  } else {
    if (target < 0) return -1;
    if ((handle->flags & (NATIVE_OPEN_WRITE | NATIVE_OPEN_UPDATE)) && target > end) target = end;
  }
  if (handle->stream && !seekTo(handle->stream, static_cast<uint64_t>(target))) return -1;
  const int64_t before = static_cast<int64_t>(handle->position);
  handle->position = static_cast<uint64_t>(target - start);
  handle->lastWrite = 0;
  handle->lastRead = 0;
  return before;
}

int StdioFlush(NativeFileHandle* handle) {
  // A failed flush (a full disk) is reported: the bytes are lost.
  if (handle->stream && std::fflush(handle->stream) != 0) {
    handle->failed = 1;
    return 0;
  }
  return 1;
}

namespace {

// pread or pwrite of every byte, going on after a signal; false when the
// system refuses or the file ends first.
template <typename Transfer, typename Byte>
bool everyByteAt(Transfer transfer, int fd, Byte* buffer, size_t length, uint64_t offset) {
  while (length > 0) {
    const ssize_t n = transfer(fd, buffer, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool readAt(int fd, uint8_t* buffer, size_t length, uint64_t offset) {
  return everyByteAt(pread, fd, buffer, length, offset);
}

bool writeAt(int fd, const uint8_t* buffer, size_t length, uint64_t offset) {
  return everyByteAt(pwrite, fd, buffer, length, offset);
}

}  // namespace

size_t StdioWriteWhole(NativeFileHandle* handle, const void* buffer, size_t length) {
  if (!handle->stream || handle->linked || length == 0) return 0;
  // What was written before goes out first, so that only these bytes are
  // at stake when the write fails.
  if (!StdioFlush(handle)) return 0;
  if (handle->unsized) {
    // A pipe or device takes what it takes: nothing can be taken back.
    return StdioWrite(handle, buffer, length) == length && StdioFlush(handle) ? length : 0;
  }
  FILE* stream = handle->stream;
  const int fd = fileno(stream);
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  const uint64_t before = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  const uint64_t at = handle->start + handle->position;
  // The bytes the write covers within the old end, to be put back when it
  // fails (a file open for writing only cannot give them, and keeps what
  // the failed write left there).
  std::vector<uint8_t> covered;
  if (at < before) {
    covered.resize(static_cast<size_t>(std::min<uint64_t>(length, before - at)));
    if (!readAt(fd, covered.data(), covered.size(), at)) covered.clear();
  }
  const uint64_t oldLength = handle->length;
  const uint64_t oldPosition = handle->position;
  if (StdioWrite(handle, buffer, length) == length && StdioFlush(handle)) return length;
  // The bytes still in the buffer are dropped rather than written: once
  // the file is cut back there may be room for them, and they would land
  // behind the end they were meant to follow.
  __fpurge(stream);
  std::clearerr(stream);
  if (!covered.empty()) writeAt(fd, covered.data(), covered.size(), at);
  if (fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > before) {
    while (ftruncate(fd, static_cast<off_t>(before)) != 0 && errno == EINTR) {
    }
  }
  seekTo(stream, at);
  handle->length = oldLength;
  handle->position = oldPosition;
  handle->lastWrite = 0;
  handle->lastRead = 0;
  return 0;
}

int StdioEof(NativeFileHandle* handle) {
  if (handle->unsized) return handle->stream && std::feof(handle->stream) ? 1 : 0;
  // Only a handle at the end it knew asks the file system.
  if (handle->position >= handle->length) refreshLength(handle);
  return handle->position >= handle->length ? 1 : 0;
}

int64_t GetNativeStreamSize(NativeFileHandle* handle) {
  if (handle->unsized) return -1;
  refreshLength(handle);
  return static_cast<int64_t>(handle->length);
}

namespace {

// Copies the finished temporary of a seeking writer into its device or
// pipe: 1, or 0 with errno set.
int copyToDevice(NativeFileHandle* handle) {
  const int in = fileno(handle->stream);
  struct stat st;
  if (fstat(in, &st) != 0 || lseek(in, 0, SEEK_SET) != 0) return 0;
  int64_t copied = 0;
  const int64_t size = static_cast<int64_t>(st.st_size);
  if (CopyDescriptorNative(in, fileno(handle->device), size, &copied) != ERR_NONE) return 0;
  if (copied == size) return 1;
  errno = EIO;
  return 0;
}

}  // namespace

int StdioClose(NativeFileHandle* handle) {
  if (!handle) return 1;
  int ok = 1;
  if (FileReplacement* r = handle->replacement) {
    // Complete or not at all: the target changes only when every byte
    // went through the stream.
    ok = !handle->failed && std::fflush(handle->stream) == 0;
    if (std::fclose(handle->stream) != 0) ok = 0;
    if (ok)
      ok = CommitFileReplacement(r);
    else
      AbandonFileReplacement(r);
    FreeMemory(r);
  } else if (handle->device) {
    ok = !handle->failed && std::fflush(handle->stream) == 0 && copyToDevice(handle);
    std::fclose(handle->stream);
    if (std::fclose(handle->device) != 0) ok = 0;
  } else if (handle->stream && std::fclose(handle->stream) != 0) {
    ok = 0;
  }
  FreeMemory(handle);
  return ok;
}

int StdioDiscard(NativeFileHandle* handle) {
  if (handle && handle->device) {
    // The device gets nothing of a file that was given up.
    std::fclose(handle->stream);
    std::fclose(handle->device);
    FreeMemory(handle);
    return 1;
  }
  if (!handle || !handle->replacement) return StdioClose(handle);
  std::fclose(handle->stream);
  AbandonFileReplacement(handle->replacement);
  FreeMemory(handle->replacement);
  FreeMemory(handle);
  return 1;
}

int ExamineStreamNative(NativeFileHandle* handle, FileInfo* info) {
  struct stat st;
  if (!handle->stream || fstat(fileno(handle->stream), &st) != 0) return 0;
  FillFileInfoFromStat(&st, info);
  // The size the file has for the script, as the stream's size tells it:
  // with what is written and still waits in the buffer.
  if (handle->linked || !handle->unsized) info->size = GetNativeStreamSize(handle);
  info->path = handle->path;
  return 1;
}

// ---- Temporary files and file operations ----

namespace {

// A script path in a native buffer of NATIVE_PATH_MAX bytes.
struct NativeName {
  char text[NATIVE_PATH_MAX];
  bool ok;
  explicit NativeName(const char* path) : ok(path && GetNativePath(path, text, sizeof text, 1)) {}
};

}  // namespace

int DeleteFileNative(const char* path) {
  NativeName n(path);
  return n.ok && std::remove(n.text) == 0 ? 1 : 0;
}

int RenameFileNative(const char* oldPath, const char* newPath) {
  NativeName a(oldPath), b(newPath);
  return a.ok && b.ok && std::rename(a.text, b.text) == 0 ? 1 : 0;
}

ErrorCode RenameNoReplaceNative(const char* oldPath, const char* newPath) {
  NativeName a(oldPath), b(newPath);
  if (!a.ok || !b.ok) return ERR_RENAME;
  // The kernel refuses a taken name in the same step as it renames.
  if (renameat2(AT_FDCWD, a.text, AT_FDCWD, b.text, RENAME_NOREPLACE) == 0) return ERR_NONE;
  if (errno == EEXIST) return ERR_WRONGUSAGE;
  if (errno != EINVAL && errno != ENOSYS) return ERR_RENAME;
  // A file system that cannot refuse by itself: the name is looked at
  // first (EINVAL also comes from a folder renamed into itself, which the
  // rename then refuses again).
  struct stat st;
  if (lstat(b.text, &st) == 0) return ERR_WRONGUSAGE;
  return std::rename(a.text, b.text) == 0 ? ERR_NONE : ERR_RENAME;
}

ErrorCode MoveFileNative(const char* source, const char* destination) {
  NativeName a(source), b(destination);
  if (!a.ok || !b.ok) return ERR_MOVEFILE;
  // A link is renamed itself: its own device counts, not its target's.
  struct stat sourceStat, dirStat;
  if (lstat(a.text, &sourceStat) != 0) return ERR_MOVEFILE;
  char dir[NATIVE_PATH_MAX];
  StrCopyBounded(dir, sizeof dir, b.text);
  char* slash = std::strrchr(dir, '/');
  if (!slash)
    StrCopyBounded(dir, sizeof dir, ".");
  else if (slash == dir)
    dir[1] = '\0';
  else
    *slash = '\0';
  if (stat(dir, &dirStat) != 0) return ERR_MOVEFILE;
  if (sourceStat.st_dev != dirStat.st_dev) return ERR_WRONGUSAGE;
  if (std::rename(a.text, b.text) != 0) return errno == EXDEV ? ERR_WRONGUSAGE : ERR_MOVEFILE;
  return 0;
}

int IsSymbolicLinkNative(const char* path) {
  NativeName n(path);
  struct stat st;
  return n.ok && lstat(n.text, &st) == 0 && S_ISLNK(st.st_mode) ? 1 : 0;
}

int PathKindNative(const char* path) {
  NativeName n(path);
  struct stat st;
  if (!n.ok || lstat(n.text, &st) != 0) return 0;
  return S_ISLNK(st.st_mode) ? 1 : 2;
}

int CopySymbolicLinkNative(const char* source, const char* destination) {
  NativeName a(source), b(destination);
  if (!a.ok || !b.ok) return 0;
  char target[NATIVE_PATH_MAX];
  ssize_t n = readlink(a.text, target, sizeof target - 1);
  if (n < 0) return 0;
  target[n] = '\0';
  return symlink(target, b.text) == 0 ? 1 : 0;
}

ErrorCode MakeDirectoryNative(const char* path) {
  NativeName n(path);
  return n.ok && mkdir(n.text, 0755) == 0 ? 0 : ERR_CREATEDIR;
}

namespace {

mode_t modeOfProtection(uint32_t flags) {
  mode_t mode = 0;
  if (flags & FILEATTR_NORMAL) {
    mode = 0644;
  } else {
    if (flags & FILEATTR_READ_USR) mode |= 0400;
    if (flags & FILEATTR_WRITE_USR) mode |= 0200;
    if (flags & FILEATTR_EXECUTE_USR) mode |= 0100;
    if (flags & FILEATTR_READ_GRP) mode |= 040;
    if (flags & FILEATTR_WRITE_GRP) mode |= 020;
    if (flags & FILEATTR_EXECUTE_GRP) mode |= 010;
    if (flags & FILEATTR_READ_OTH) mode |= 04;
    if (flags & FILEATTR_WRITE_OTH) mode |= 02;
    if (flags & FILEATTR_EXECUTE_OTH) mode |= 01;
  }
  return mode;
}

// Gives the file open as fd the access and modification dates of keep.
void keepDates(int fd, const FileInfo* keep) {
  struct timespec times[2] = {};
  times[0].tv_sec = static_cast<time_t>(keep->times[0]);
  times[1].tv_sec = static_cast<time_t>(keep->times[1]);
  futimens(fd, times);
}

}  // namespace

int SetFileProtection(const char* path, uint32_t flags) {
  NativeName n(path);
  if (!n.ok) return 0;
  return chmod(n.text, modeOfProtection(flags)) == 0 ? 1 : 0;
}

int IsSameFileNative(const char* a, const char* b) {
  NativeName x(a), y(b);
  struct stat sx, sy;
  return x.ok && y.ok && stat(x.text, &sx) == 0 && stat(y.text, &sy) == 0 &&
                 sx.st_dev == sy.st_dev && sx.st_ino == sy.st_ino
             ? 1
             : 0;
}

int IsInsideDirectoryNative(const char* path, const char* outer) {
  NativeName p(path), o(outer);
  struct stat top;
  if (!p.ok || !o.ok || stat(o.text, &top) != 0) return 0;
  // The longest part of path that exists, resolved by the kernel; what
  // follows it is still to be made, so its ".." are the folders above.
  char head[NATIVE_PATH_MAX], full[NATIVE_PATH_MAX];
  StrCopyBounded(head, sizeof head, p.text);
  size_t kept = std::strlen(head);  // the rest is p.text + kept
  while (!realpath(head, full)) {
    char* slash = std::strrchr(head, '/');
    if (!slash) {
      if (!realpath(".", full)) return 0;
      kept = 0;
      break;
    }
    if (slash == head) {
      StrCopyBounded(full, sizeof full, "/");
      kept = 0;
      break;
    }
    *slash = '\0';
    kept = static_cast<size_t>(slash - head);
  }
  size_t used = std::strlen(full);
  for (const char* part = p.text + kept; *part;) {
    while (*part == '/') part++;
    size_t length = std::strcspn(part, "/");
    if (length == 0 || (length == 1 && part[0] == '.')) {
      // nothing to add
    } else if (length == 2 && part[0] == '.' && part[1] == '.') {
      while (used > 1 && full[used - 1] != '/') used--;
      if (used > 1) used--;
      full[used] = '\0';
    } else {
      if (used + 1 + length >= sizeof full) return 0;
      if (used > 1) full[used++] = '/';
      std::memcpy(full + used, part, length);
      used += length;
      full[used] = '\0';
    }
    part += length;
  }
  // Each folder on the way up, compared by what it is rather than by its
  // name: a link or a second mount of outer is outer all the same.
  for (;;) {
    struct stat st;
    if (stat(full, &st) == 0 && st.st_dev == top.st_dev && st.st_ino == top.st_ino) return 1;
    if (used <= 1) return 0;
    while (used > 1 && full[used - 1] != '/') used--;
    if (used > 1) used--;
    full[used] = '\0';
  }
}

int IsSpecialFileNative(const char* path) {
  NativeName n(path);
  struct stat st;
  return n.ok && lstat(n.text, &st) == 0 &&
                 (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) ||
                  S_ISBLK(st.st_mode))
             ? 1
             : 0;
}

int ExaminePathNative(const char* path, FileInfo* info) {
  NativeName n(path);
  struct stat st;
  if (!n.ok || lstat(n.text, &st) != 0) return 0;
  if (S_ISLNK(st.st_mode)) return 1;
  if (!S_ISREG(st.st_mode)) return 3;
  FillFileInfoFromStat(&st, info);
  return 2;
}

int ExamineTargetNative(const char* path, FileInfo* info) {
  NativeName n(path);
  struct stat st;
  if (!n.ok || stat(n.text, &st) != 0) return 0;
  FillFileInfoFromStat(&st, info);
  return S_ISREG(st.st_mode) ? 2 : 3;
}

int CopyRegularFileNative(const char* source, const char* target, const FileInfo* keep,
                          uint32_t flags, ErrorCode* error) {
  *error = ERR_NONE;
  for (const char* name : {source, target})
    if (!name || isChunk(name) || std::strncmp(name, PROGDIR_PREFIX, PROGDIR_LENGTH) == 0 ||
        std::strlen(name) >= OPEN_NAME_MAX)
      return 0;
  NativeName from(source), to(target);
  if (!from.ok || !to.ok) return 0;
  // Not blocking on a FIFO, which is refused as soon as it is seen: a pipe
  // or device need never end, and no stream copies it either.
  int in = open(from.text, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) {
    *error = ERR_READFILE;
    return 1;
  }
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    *error = ERR_READFILE;
    return 1;
  }
  // The copy is made beside the target and takes its place once complete:
  // nothing half-written ever stands under the name, a failed copy leaves
  // a file that was there as it was and nothing where none was. It is
  // written as an open writes, through a link to the name the link gives.
  FileReplacement replacement;
  int begun = BeginNativeReplacement(to.text, &replacement, 0);
  replacement.sync = (flags & COPY_DURABLE) ? REPLACEMENT_SYNC_ALWAYS : REPLACEMENT_SYNC_NEVER;
  // A copy whose source is deleted next must be a file of its own on the
  // disk: what is written in place (a device, a pipe) is no such copy.
  int out = begun == 1 ? replacement.fd
            : begun < 0 && !(flags & COPY_DURABLE)
                ? openWithoutWaiting(replacement.target, O_WRONLY | O_TRUNC, 0)
                : -1;
  if (out < 0) {
    close(in);
    *error = ERR_WRITEFILE;
    return 1;
  }
  int64_t copied = 0;
  ErrorCode e = CopyDescriptorNative(in, out, static_cast<int64_t>(st.st_size), &copied);
  if (!e && copied != static_cast<int64_t>(st.st_size)) e = ERR_READ;
  close(in);
  // A device or pipe written in place keeps its own dates and mode.
  struct stat made;
  if (!e && keep && (begun == 1 || (fstat(out, &made) == 0 && S_ISREG(made.st_mode)))) {
    keepDates(out, keep);
    replacement.mode = static_cast<uint32_t>(modeOfProtection(keep->protection));
    if (begun != 1) fchmod(out, modeOfProtection(keep->protection));
  }
  if (begun == 1) {
    if (e)
      AbandonFileReplacement(&replacement);
    else if (!CommitFileReplacement(&replacement))
      e = ERR_WRITE;
  } else {
    // Written in place, the target was there before (a device, or a file
    // in a directory that takes no new files) and stays, whatever the
    // copy gave it.
    if (close(out) != 0 && !e) e = ERR_WRITE;
  }
  *error = e;
  return 1;
}

int SetFileDate(const char* path, const uint32_t times[2]) {
  NativeName n(path);
  if (!n.ok) return 0;
  struct timeval tv[2] = {};
  tv[0].tv_sec = static_cast<time_t>(times[0]);
  tv[1].tv_sec = static_cast<time_t>(times[1]);
  return utimes(n.text, tv) == 0 ? 1 : 0;
}

int ResolveFullPath(const char* path, char* buffer, size_t size) {
  NativeName n(path);
  if (!n.ok || !buffer || size == 0) return 0;
  char resolved[NATIVE_PATH_MAX];
  if (!realpath(n.text, resolved)) {
    if (n.text[0] == '/') {
      StrCopyBounded(resolved, sizeof resolved, n.text);
    } else {
      char cwd[NATIVE_PATH_MAX];
      if (!getcwd(cwd, sizeof cwd) || !realpath(cwd, resolved)) return 0;
      size_t used = std::strlen(resolved);
      if (used == 0 || resolved[used - 1] != '/') StrAppendBounded(resolved, sizeof resolved, "/");
      if (!StrAppendBounded(resolved, sizeof resolved, n.text)) return 0;
    }
  }
  if (unicodeUtf8Mode) return StrCopyBounded(buffer, size, resolved);
  Utf8ToLatin1Copy(resolved, buffer, size);
  return 1;
}

char* ChangeDirectoryNative(const char* path, ErrorCode* error) {
  ErrorCode dummy;
  if (!error) error = &dummy;
  *error = 0;
  long max = pathconf(".", _PC_PATH_MAX);
  size_t size = (max > 0 ? static_cast<size_t>(max) : NATIVE_PATH_MAX) + 1;
  auto* previous = static_cast<char*>(AllocMemory(size, 1));
  if (!previous) {
    *error = ERR_MEM;
    return nullptr;
  }
  NativeName n(path);
  if (!getcwd(previous, size) || !n.ok || chdir(n.text) != 0) {
    FreeMemory(previous);
    SetPlatformErrorArgString(path);
    *error = ERR_DIRLOCK;
    return nullptr;
  }
  if (unicodeUtf8Mode) return previous;
  char* latin = Utf8ToLatin1Dup(previous);
  FreeMemory(previous);
  if (!latin) *error = ERR_MEM;
  return latin;
}

void SetTempDirectory(const char* path) {
  if (!path || !path[0] ||
      !StrCopyBounded(platformContext.tempDirectory, sizeof platformContext.tempDirectory, path))
    StrCopyBounded(platformContext.tempDirectory, sizeof platformContext.tempDirectory, "/tmp");
}

// ---- The run's temporary names ----
// Every name CreateTempFile makes belongs to the run (the inflated applet
// of a compressed container, the directory of unpacked plug-ins), and the
// run's shut-down deletes it. The names are also kept here, so that the
// signal thread can delete them when a second termination signal ends the
// program before that shut-down is done. Kept outside the context record,
// under a lock of their own, because the signal thread reads them while a
// run ends; FreePlatformContext forgets them.
namespace {

constexpr size_t RUN_TEMP_NAMES_MAX = 8;  // a run makes two: the applet and the plug-in directory
constexpr int TEMP_TREE_DEPTH_MAX = 16;   // as deep as the shut-down's own deletion goes
std::mutex runTempLock;
char runTempNames[RUN_TEMP_NAMES_MAX][NATIVE_PATH_MAX];
size_t runTempCount = 0;

void keepRunTempName(const char* native) {
  std::lock_guard<std::mutex> hold(runTempLock);
  if (runTempCount < RUN_TEMP_NAMES_MAX)
    StrCopyBounded(runTempNames[runTempCount++], NATIVE_PATH_MAX, native);
}

// A file, or a directory with everything in it; symbolic links are deleted,
// never followed.
void deleteTree(const char* path, int depth) {
  struct stat info;
  if (lstat(path, &info) != 0) return;
  if (!S_ISDIR(info.st_mode)) {
    unlink(path);
    return;
  }
  if (depth < TEMP_TREE_DEPTH_MAX) {
    if (DIR* directory = opendir(path)) {
      while (dirent* entry = readdir(directory)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        char child[NATIVE_PATH_MAX];
        int n = std::snprintf(child, sizeof child, "%s/%s", path, entry->d_name);
        if (n > 0 && static_cast<size_t>(n) < sizeof child) deleteTree(child, depth + 1);
      }
      closedir(directory);
    }
  }
  rmdir(path);
}

}  // namespace

void DeleteRunTempNames() {
  std::lock_guard<std::mutex> hold(runTempLock);
  for (size_t i = 0; i < runTempCount; i++) deleteTree(runTempNames[i], 0);
  runTempCount = 0;
}

void ForgetRunTempNames() {
  std::lock_guard<std::mutex> hold(runTempLock);
  runTempCount = 0;
}

int MakeUnnamedTempFile() {
  NativeName dir(platformContext.tempDirectory);
  if (!dir.ok) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd;
  do fd = open(dir.text, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // A file system without unnamed files: a name that is taken away at
  // once.
  char name[NATIVE_PATH_MAX];
  StrCopyBounded(name, sizeof name, dir.text);
  const size_t used = std::strlen(name);
  if ((used && name[used - 1] != '/' && !StrAppendBounded(name, sizeof name, "/")) ||
      !StrAppendBounded(name, sizeof name, "quillmere.XXXXXX")) {
    errno = ENAMETOOLONG;
    return -1;
  }
  fd = mkostemp(name, O_CLOEXEC);
  if (fd >= 0) unlink(name);
  return fd;
}

const char* GetTempDirectory() { return platformContext.tempDirectory; }

NativeFileHandle* OpenTempFileNative() {
  auto* handle = static_cast<NativeFileHandle*>(AllocMemory(sizeof(NativeFileHandle), 1));
  if (!handle) {
    errno = ENOMEM;
    return nullptr;
  }
  const int fd = MakeUnnamedTempFile();
  handle->stream = fd >= 0 ? fdopen(fd, "w+b") : nullptr;
  if (!handle->stream) {
    const int saved = errno;
    if (fd >= 0) close(fd);
    FreeMemory(handle);
    errno = saved;
    return nullptr;
  }
  handle->flags = NATIVE_OPEN_WRITE | NATIVE_OPEN_UPDATE;
  StrCopyBounded(handle->path, sizeof handle->path, platformContext.tempDirectory);
  return handle;
}

int CreateTempFile(char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  char name[NATIVE_PATH_MAX];
  StrCopyBounded(name, sizeof name, platformContext.tempDirectory);
  size_t used = std::strlen(name);
  if (used == 0 || name[used - 1] != '/') StrAppendBounded(name, sizeof name, "/");
  NativeName native(name);
  if (!StrAppendBounded(name, sizeof name, "quillmere.XXXXXX") || !native.ok ||
      !StrAppendBounded(native.text, sizeof native.text, "quillmere.XXXXXX") ||
      std::strlen(name) >= size) {
    buffer[0] = '\0';
    return 0;
  }
  int fd = mkstemp(native.text);
  if (fd < 0) {
    buffer[0] = '\0';
    return 0;
  }
  close(fd);
  keepRunTempName(native.text);
  // mkstemp filled the six X's with ASCII letters: the script's form of the
  // name takes the same six.
  std::memcpy(name + std::strlen(name) - 6, native.text + std::strlen(native.text) - 6, 6);
  StrCopyBounded(buffer, size, name);
  return 1;
}

char* GetEnvCopy(const char* name) {
  const char* value = name ? getenv(name) : nullptr;
  if (!value) return nullptr;
  size_t length = std::strlen(value);
  auto* copy = static_cast<char*>(AllocMemory(length + 1, 0));
  if (copy) std::memcpy(copy, value, length + 1);
  return copy;
}

ErrorCode SetEnvNative(const char* name, const char* value) {
  return name && value && setenv(name, value, 1) == 0 ? 0 : ERR_SETENV;
}

ErrorCode UnsetEnvNative(const char* name) {
  return name && unsetenv(name) == 0 ? 0 : ERR_UNSETENV;
}

int ReadRandomBytes(void* buffer, size_t count) {
  int fd;
  do fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return 0;
  size_t got = 0;
  auto* p = static_cast<unsigned char*>(buffer);
  while (got < count) {
    ssize_t n = read(fd, p + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return got == count ? 1 : 0;
}
