// The stream layer's operations: one handle over an adapter's file, a
// memory file or a native file, dispatched in that order; the fixed-order
// readers and writers; the whole-file read and copy.
// Invariant of a memory stream: 0 <= position <= data size <= allocated.
#include <algorithm>
#include <cstring>

#include "runtime/runtime.h"
#include "runtime/stream_private.h"
#include "runtime/runtime_private.h"

namespace {

constexpr uint32_t PROTECTION_ALL = 15;  // read, write, execute and delete allowed

// Only valid when the stream has neither an adapter nor a memory record; each caller below checks
// both of those first.
NativeFileHandle* native(StreamHandle* s) { return static_cast<NativeFileHandle*>(s->file); }

// Copies from the stream's position and advances it, clamping to the bytes left: with a size of
// 10, a position of 8 and a length of 5 it copies 2 and returns 2. At or past the end, or for a
// length of 0, it returns 0.
size_t memoryRead(StreamHandle* s, void* buffer, size_t length) {
  VirtualFile* m = s->memory;
  size_t position = static_cast<size_t>(s->position);
  if (length == 0 || position >= m->size) return 0;
  if (length > m->size - position) length = m->size - position;
  std::memcpy(buffer, m->data + position, length);
  s->position += static_cast<int64_t>(length);
  return length;
}

// A write either stores all length bytes or returns 0 with nothing changed. A read-only memory
// file always returns 0.
size_t memoryWrite(StreamHandle* s, const void* buffer, size_t length) {
  VirtualFile* m = s->memory;
  if (!m->writable || length == 0) return 0;
  size_t position = static_cast<size_t>(s->position);
  size_t need;
  // A position plus length that would overflow size_t fails the write instead of wrapping.
  if (__builtin_add_overflow(position, length, &need)) return 0;
  if (need > m->allocated) {
    // Grow in whole steps; the record keeps its data when this fails.
    size_t steps = (need - m->allocated + MEMFILE_GROW_STEP - 1) / MEMFILE_GROW_STEP;
    // The growth is rounded up to whole steps: a need one byte past the allocation adds one step,
    // and a need one step and one byte past it adds two. An overflowing growth fails the write.
    size_t grown;
    if (__builtin_mul_overflow(steps, MEMFILE_GROW_STEP, &grown) ||
        __builtin_add_overflow(m->allocated, grown, &grown))
      return 0;
    auto* data = static_cast<uint8_t*>(AllocMemory(grown, 0));
    if (!data) return 0;
    // Only the first size bytes hold data, so only they are carried into the new buffer before the
    // old one is freed.
    if (m->size) std::memcpy(data, m->data, m->size);
    FreeMemory(m->data);
    m->data = data;
    m->allocated = grown;
  }
  std::memcpy(m->data + position, buffer, length);
  // The position moves past the written bytes, and the size only ever grows, so a write inside the
  // data overwrites it without shrinking the file.
  s->position = static_cast<int64_t>(need);
  if (need > m->size) m->size = need;
  return length;
}

// Mode 0 seeks from the current position, 1 from the start and 2 from the end; any other mode
// returns -1. On success it returns the position from before the move.
int64_t memorySeek(StreamHandle* s, int64_t offset, int mode) {
  int64_t base;
  switch (mode) {
    case 0:
      base = s->position;
      break;
    case 1:
      base = 0;
      break;
    case 2:
      base = static_cast<int64_t>(s->memory->size);
      break;
    default:
      return -1;
  }
  int64_t target;
  // A negative target or an overflowing sum fails with the position unchanged. A target past the
  // end is clamped to the size, keeping position <= size: seeking 5 past the end of a 10-byte file
  // leaves the position at 10.
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return -1;
  if (target > static_cast<int64_t>(s->memory->size))
    target = static_cast<int64_t>(s->memory->size);
  int64_t before = s->position;
  s->position = target;
  return before;
}

// Reads and drops count bytes, one block at a time.
bool skipBytes(StreamHandle* s, int64_t count) {
  // A count of zero or less succeeds without allocating; a failed block allocation makes the skip
  // fail.
  if (count <= 0) return true;
  auto* block = static_cast<uint8_t*>(AllocMemory(STREAM_BLOCK_SIZE, 0));
  if (!block) return false;
  bool ok = true;
  while (count > 0 && ok) {
    size_t n = count < static_cast<int64_t>(STREAM_BLOCK_SIZE) ? static_cast<size_t>(count)
                                                               : STREAM_BLOCK_SIZE;
    // A short read means the adapter's file ended or failed; it ends the loop and makes the whole
    // skip fail.
    ok = AdapterCalls().read(s->adapter, s->file, block, n) == n;
    count -= static_cast<int64_t>(n);
  }
  FreeMemory(block);
  return ok;
}

// Seeks on an adapter that cannot seek are emulated, when the open asked
// for it, by rewinding and reading forward.
int64_t adapterSeek(StreamHandle* s, int64_t offset, int mode) {
  auto seek = AdapterCalls().seek;
  // A seeking adapter, or a zero move from the current position or the start, goes straight to the
  // adapter; only a real move on a no-seek adapter is emulated.
  if (!(s->adapterFlags & ADAPTER_FLAG_NOSEEK) || (offset == 0 && (mode == 0 || mode == 1)))
    return seek(s->adapter, s->file, offset, mode);
  // A seek from the end cannot be emulated, and no seek is emulated unless the stream was opened
  // with STREAM_SKIPSEEK.
  if (mode != 0 && mode != 1) return -1;
  if (!(s->mode & STREAM_SKIPSEEK)) return -1;
  // The adapter's answer to a zero move from the current position is taken as the current
  // position, and is what a successful emulated seek returns.
  int64_t current = seek(s->adapter, s->file, static_cast<int64_t>(0), 0);
  if (current < 0) return -1;
  int64_t target;
  if (mode == 1)
    target = offset;
  else if (__builtin_add_overflow(current, offset, &target))
    return -1;
  if (target < 0) return -1;
  // Going backwards rewinds to the start and reads target bytes forward; going forward reads only
  // the difference. At 5000, a seek to 1000 from the start rewinds and skips 1000; a seek of 300
  // from the current position skips 300.
  if (target < current) {
    if (seek(s->adapter, s->file, static_cast<int64_t>(0), 1) < 0) return -1;
    return skipBytes(s, target) ? current : -1;
  }
  return skipBytes(s, target - current) ? current : -1;
}

uint32_t startStampTime() {
  DateFields date;
  GetStartDateStamp(&date);
  int64_t t[1] = {0};
  // A start date that DateToTime cannot convert gives a time of 0.
  return DateToTime(&date, t, 0) ? static_cast<uint32_t>(t[0]) : 0;
}

uint32_t byteOf(int b) { return static_cast<uint32_t>(b); }

}  // namespace

// Each operation below dispatches the same way: an adapter's file first, then a memory file, then
// the native file.
size_t ReadStream(StreamHandle* stream, void* buffer, size_t length) {
  if (stream->adapter) return AdapterCalls().read(stream->adapter, stream->file, buffer, length);
  if (stream->memory) return memoryRead(stream, buffer, length);
  return StdioRead(native(stream), buffer, length);
}

size_t WriteStream(StreamHandle* stream, const void* buffer, size_t length) {
  if (stream->adapter) return AdapterCalls().write(stream->adapter, stream->file, buffer, length);
  if (stream->memory) return memoryWrite(stream, buffer, length);
  return StdioWrite(native(stream), buffer, length);
}

// Returns 1 only when every byte of text was written; the terminating zero is not written.
int WriteStreamString(StreamHandle* stream, const char* text) {
  size_t len = std::strlen(text);
  return WriteStream(stream, text, len) == len ? 1 : 0;
}

size_t ReadStreamRaw(StreamHandle* stream, void* buffer, size_t length) {
  // Written bytes still buffered go out first, so a raw read never
  // overtakes them.
  if (!stream->adapter && !stream->memory) StdioFlush(native(stream));
  return ReadStream(stream, buffer, length);
}

// The stream is flushed only after a write that put out bytes. A failed flush reports 0 even
// though the bytes were written.
size_t WriteStreamRaw(StreamHandle* stream, const void* buffer, size_t length) {
  size_t n = WriteStream(stream, buffer, length);
  if (n > 0 && !FlushStream(stream)) return 0;
  return n;
}

// A memory byte comes back as 0 to 255, or -1 at the end; adapter and native results are passed
// through as they come.
int ReadStreamByte(StreamHandle* stream) {
  if (stream->adapter) return AdapterCalls().getChar(stream->adapter, stream->file);
  if (stream->memory) {
    unsigned char b;
    return memoryRead(stream, &b, 1) == 1 ? b : -1;
  }
  return StdioGetChar(native(stream));
}

// Reads up to length bytes, stopping just after the delimiter, which stays in the buffer; no
// terminating zero is added.
size_t ReadStreamUntil(StreamHandle* stream, void* buffer, size_t length, int delimiter) {
  auto* out = static_cast<uint8_t*>(buffer);
  if (stream->adapter) {
    // An adapter is asked byte by byte, so that it never gives more than
    // the line.
    size_t n = 0;
    while (n < length) {
      int32_t c = AdapterCalls().getChar(stream->adapter, stream->file);
      if (c < 0) break;
      out[n++] = static_cast<uint8_t>(c);
      if (c == delimiter) break;
    }
    return n;
  }
  if (stream->memory) {
    VirtualFile* m = stream->memory;
    size_t position = static_cast<size_t>(stream->position);
    if (length == 0 || position >= m->size) return 0;
    size_t n = std::min(length, m->size - position);
    // The delimiter is searched only within the bytes that fit. For "ab\ncd" at position 0 with a
    // length of 10, it is found at offset 2, so the 3 bytes "ab\n" are copied and the position
    // becomes 3.
    const void* hit = std::memchr(m->data + position, delimiter, n);
    if (hit) n = static_cast<size_t>(static_cast<const uint8_t*>(hit) - (m->data + position)) + 1;
    std::memcpy(out, m->data + position, n);
    stream->position += static_cast<int64_t>(n);
    return n;
  }
  return StdioReadUntil(native(stream), buffer, length, delimiter);
}

size_t ReadStreamUntilRaw(StreamHandle* stream, void* buffer, size_t length, int delimiter) {
  if (!stream->adapter && !stream->memory) StdioFlush(native(stream));
  return ReadStreamUntil(stream, buffer, length, delimiter);
}

int WriteStreamByte(StreamHandle* stream, int byte) {
  if (stream->adapter) return AdapterCalls().putChar(stream->adapter, stream->file, byte);
  if (stream->memory) {
    unsigned char b = static_cast<unsigned char>(byte);
    // A memory write yields 1 or 0; adapter and native results are passed through.
    return memoryWrite(stream, &b, 1) == 1 ? 1 : 0;
  }
  return StdioPutChar(native(stream), byte);
}

int64_t SeekFileStream(StreamHandle* stream, int64_t offset, int mode) {
  if (stream->adapter) return adapterSeek(stream, offset, mode);
  if (stream->memory) return memorySeek(stream, offset, mode);
  return StdioSeek(native(stream), offset, mode);
}

size_t WriteStreamWhole(StreamHandle* stream, const void* buffer, size_t length) {
  // A memory write is whole or nothing already; an adapter's file cannot
  // be cut back, so it is written as any other write.
  if (stream->adapter || stream->memory) return WriteStream(stream, buffer, length);
  return StdioWriteWhole(native(stream), buffer, length);
}

int IsStreamEOF(StreamHandle* stream) {
  if (stream->adapter) return AdapterCalls().eof(stream->adapter, stream->file);
  // A memory stream is at its end once the position reaches the size, so an empty memory file is
  // at its end from the start.
  if (stream->memory) return stream->position >= static_cast<int64_t>(stream->memory->size) ? 1 : 0;
  return StdioEof(native(stream));
}

int FlushStream(StreamHandle* stream) {
  if (stream->adapter) return AdapterCalls().flush(stream->adapter, stream->file);
  // A memory file has nothing buffered, so a flush always succeeds.
  if (stream->memory) return 1;
  return StdioFlush(native(stream));
}

int ExamineStream(StreamHandle* stream, FileInfo* info) {
  // The info is zeroed first, so any field that the adapter or the memory branch leaves unset
  // reads as zero.
  std::memset(info, 0, sizeof *info);
  if (stream->adapter) {
    return AdapterCalls().examineFile(stream->adapter, stream->file, info);
  }
  if (stream->memory) {
    info->size = static_cast<int64_t>(stream->memory->size);
    info->protection = PROTECTION_ALL;
    StrCopyBounded(info->name, sizeof info->name, stream->memory->name ? stream->memory->name : "");
    // A memory file has no times of its own, so every one of its times is the start stamp.
    uint32_t start = startStampTime();
    for (uint32_t& t : info->times) t = start;
    return 1;
  }
  return ExamineStreamNative(native(stream), info);
}

int64_t GetStreamSize(StreamHandle* stream) {
  if (stream->adapter) {
    FileInfo info;
    // An adapter's size comes from examining its file. A failed examine or a negative size gives
    // -1, which the loaders below treat as an unknown size.
    return ExamineStream(stream, &info) && info.size >= 0 ? info.size : -1;
  }
  if (stream->memory) return static_cast<int64_t>(stream->memory->size);
  return GetNativeStreamSize(native(stream));
}

int CloseFileStream(StreamHandle* stream) {
  // A null stream counts as closed successfully. Otherwise the handle is freed on every path, so
  // it must not be used after this call.
  if (!stream) return 1;
  int result = 1;
  if (stream->adapter)
    result = AdapterCalls().close(stream->adapter, stream->file);
  else if (!stream->memory)
    result = StdioClose(native(stream));
  if (stream->memory) {
    // A memory record the stream owns is freed; one it does not own is passed to
    // ReleaseVirtualFileStream.
    if (stream->ownsRecord)
      FreeMemory(stream->memory);
    else
      ReleaseVirtualFileStream(stream->memory);
  }
  FreeMemory(stream);
  return result;
}

// Only a native file is treated differently from a close: it goes through StdioDiscard instead of
// StdioClose, and then its handle is freed.
void DiscardFileStream(StreamHandle* stream) {
  if (!stream) return;
  if (stream->adapter || stream->memory) {
    CloseFileStream(stream);
    return;
  }
  StdioDiscard(native(stream));
  FreeMemory(stream);
}

// An earlier error wins: the stream is discarded and that error is returned. Otherwise a failed
// close becomes closeError.
ErrorCode FinishFileStream(StreamHandle* stream, ErrorCode error, ErrorCode closeError) {
  if (error) {
    DiscardFileStream(stream);
    return error;
  }
  return CloseFileStream(stream) ? ERR_NONE : closeError;
}

// For the bytes 0x34 then 0x12, the little-endian reader gives 0x1234 and the big-endian reader
// gives 0x3412.
int32_t ReadStreamLE16(StreamHandle* stream) {
  uint32_t a = byteOf(ReadStreamByte(stream));
  uint32_t b = byteOf(ReadStreamByte(stream));
  return static_cast<int32_t>(a | (b << 8));
}

int32_t ReadStreamBE16(StreamHandle* stream) {
  uint32_t a = byteOf(ReadStreamByte(stream));
  uint32_t b = byteOf(ReadStreamByte(stream));
  return static_cast<int32_t>((a << 8) | b);
}

int32_t ReadStreamBE16U(StreamHandle* stream) { return ReadStreamBE16(stream); }

// The bytes are combined unsigned and then cast, so a top byte of 0x80 or more gives a negative
// result.
int32_t ReadStreamLE32(StreamHandle* stream) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= byteOf(ReadStreamByte(stream)) << (8 * i);
  return static_cast<int32_t>(v);
}

int32_t ReadStreamBE32(StreamHandle* stream) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v = (v << 8) | byteOf(ReadStreamByte(stream));
  return static_cast<int32_t>(v);
}

namespace {

// Puts out count bytes of value, most significant first when bigEndian: 0x12345678 goes out as 12
// 34 56 78, or as 78 56 34 12 little-endian. Every byte is tried even after a failure, and the
// result is 0 if any byte failed.
int writeBytes(StreamHandle* stream, uint32_t value, int count, bool bigEndian) {
  int ok = 1;
  for (int i = 0; i < count; i++) {
    int shift = bigEndian ? 8 * (count - 1 - i) : 8 * i;
    if (WriteStreamByte(stream, static_cast<int>((value >> shift) & 0xFF)) != 1) ok = 0;
  }
  return ok;
}

}  // namespace

int WriteStreamLE16(StreamHandle* stream, int32_t value) {
  return writeBytes(stream, static_cast<uint32_t>(value), 2, false);
}
int WriteStreamBE16(StreamHandle* stream, int32_t value) {
  return writeBytes(stream, static_cast<uint32_t>(value), 2, true);
}
int WriteStreamLE32(StreamHandle* stream, int32_t value) {
  return writeBytes(stream, static_cast<uint32_t>(value), 4, false);
}
int WriteStreamBE32(StreamHandle* stream, int32_t value) {
  return writeBytes(stream, static_cast<uint32_t>(value), 4, true);
}

const char* GetStreamAdapterName(StreamHandle* stream) {
  // Memory and native streams have no adapter, so they give null.
  return stream->adapter ? AdapterCalls().name(stream->adapter) : nullptr;
}

uint32_t GetStreamAdapterFlags(StreamHandle* stream) { return stream->adapterFlags; }

int IsStreamNoSeek(StreamHandle* stream) {
  return (stream->adapterFlags & ADAPTER_FLAG_NOSEEK) ? 1 : 0;
}

// Reads the whole file into a new buffer followed by extra zeroed bytes; *size counts only the
// data. A passed-in stream is rewound and left open; a stream opened here is closed before
// returning. On any error, *out stays null and *size stays 0.
ErrorCode LoadFileToMemory(const char* name, const char* loaders, StreamHandle* stream,
                           uint8_t** out, size_t* size, int adapters, size_t extra) {
  *out = nullptr;
  *size = 0;
  bool own = false;
  if (stream) {
    SeekFileStream(stream, 0, 1);
  } else {
    stream =
        OpenFileStream(name, adapters ? (STREAM_READ | STREAM_ADAPTERS) : STREAM_READ, loaders);
    if (!stream) {
      SetErrorArgString(name);
      return ERR_READFILE;
    }
    own = true;
  }
  ErrorCode error = 0;
  uint8_t* buffer = nullptr;
  size_t used = 0;
  // With a known size the buffer is allocated once; with an unknown size it grows block by block
  // in the loop below.
  int64_t known = GetStreamSize(stream);
  if (known >= 0) {
    size_t total;
    // A size that does not fit size_t, or that overflows once extra is added, is reported as out
    // of memory.
    if (static_cast<uint64_t>(known) > SIZE_MAX ||
        __builtin_add_overflow(static_cast<size_t>(known), extra, &total)) {
      error = ERR_MEM;
    } else {
      // At least one byte, so that an empty file still gets a buffer.
      buffer = static_cast<uint8_t*>(AllocMemory(total ? total : 1, 1));
      if (!buffer)
        error = ERR_MEM;
      else if (ReadStream(stream, buffer, static_cast<size_t>(known)) != static_cast<size_t>(known))
        error = ERR_READ;
      used = static_cast<size_t>(known);
    }
  } else {
    size_t capacity = 0;
    // Each round allocates a buffer one block larger, moves what was read into it and reads one
    // more block; a short read ends the loop.
    for (;;) {
      size_t grown;
      if (__builtin_add_overflow(capacity, STREAM_BLOCK_SIZE, &grown)) {
        error = ERR_MEM;
        break;
      }
      auto* bigger = static_cast<uint8_t*>(AllocMemory(grown, 0));
      if (!bigger) {
        error = ERR_MEM;
        break;
      }
      if (used) std::memcpy(bigger, buffer, used);
      FreeMemory(buffer);
      buffer = bigger;
      capacity = grown;
      size_t n = ReadStream(stream, buffer + used, STREAM_BLOCK_SIZE);
      used += n;
      if (n < STREAM_BLOCK_SIZE) break;
    }
    // A short read that did not reach the stream's end is a read error, not the end of the file.
    if (!error && !IsStreamEOF(stream)) error = ERR_READ;
    if (!error) {
      // Room for the spare bytes behind the data, zeroed.
      size_t total;
      uint8_t* fitted = nullptr;
      // As in the known-size branch, a total of zero still allocates one byte.
      if (__builtin_add_overflow(used, extra, &total) ||
          !(fitted = static_cast<uint8_t*>(AllocMemory(total ? total : 1, 1)))) {
        error = ERR_MEM;
      } else {
        if (used) std::memcpy(fitted, buffer, used);
        FreeMemory(buffer);
        buffer = fitted;
      }
    }
  }
  if (own) CloseFileStream(stream);
  if (error) {
    FreeMemory(buffer);
    return error;
  }
  *out = buffer;
  *size = used;
  return 0;
}

// A passed-in stream is copied from and left open; otherwise source is opened through its adapters
// and closed at the end. A destination that cannot be opened gives ERR_WRITEFILE.
ErrorCode CopyStreamToFile(const char* source, const char* loaders, const char* destination,
                           StreamHandle* stream) {
  bool own = false;
  if (!stream) {
    stream = OpenFileStream(source, STREAM_READ | STREAM_ADAPTERS, loaders);
    if (!stream) {
      SetErrorArgString(source);
      return ERR_READFILE;
    }
    own = true;
  }
  StreamHandle* target = OpenFileStream(destination, STREAM_WRITE, nullptr);
  if (!target) {
    if (own) CloseFileStream(stream);
    SetErrorArgString(destination);
    return ERR_WRITEFILE;
  }
  ErrorCode error = 0;
  auto* block = static_cast<uint8_t*>(AllocMemory(STREAM_BLOCK_SIZE, 0));
  if (!block) error = ERR_MEM;
  // With a known size exactly that many bytes are copied, and any short read is an error. With an
  // unknown size, copying continues until a short read at the stream's end.
  int64_t remaining = GetStreamSize(stream);
  const bool known = remaining >= 0;
  while (!error) {
    size_t want = STREAM_BLOCK_SIZE;
    if (known) {
      if (remaining == 0) break;
      if (remaining < static_cast<int64_t>(want)) want = static_cast<size_t>(remaining);
    }
    size_t n = ReadStream(stream, block, want);
    if (n < want && (known || !IsStreamEOF(stream))) {
      error = ERR_READ;
      break;
    }
    if (n && WriteStream(target, block, n) != n) {
      error = ERR_WRITE;
      break;
    }
    if (known) remaining -= static_cast<int64_t>(n);
    if (!known && n < want) break;
  }
  FreeMemory(block);
  CloseFileStream(target);
  if (own) CloseFileStream(stream);
  return error;
}
