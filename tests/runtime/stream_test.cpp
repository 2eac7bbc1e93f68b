// Stream layer: memory and virtual files, ":::chunk" ranges against dd,
// fixed-order readers and writers, whole-file reads (also of a FIFO),
// emulated seeks of adapters that cannot seek, locks, and linked names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/engine.h"
#include "plugins/plugins.h"
#include "runtime/runtime.h"
#include "runtime/stream_private.h"
#include "platform/linux/system_private.h"

namespace {

// A VM that holds the references virtual string files keep.
struct ScriptState {
  // Opened when the struct is built and closed when it leaves scope; tests that register virtual
  // files on L also call FreeVirtualStringFiles before that.
  VmState* L = VmOpenState();
  ~ScriptState() { VmCloseState(L); }
};

class TempDir {
 public:
  // mkdtemp rewrites the XXXXXX of tmpl in place, so the template must be a writable array and not
  // a string literal.
  TempDir() {
    char tmpl[] = "/tmp/qm_stream_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  // Removes the whole tree, including any FIFO or subdirectory a test made in it; the path is
  // single-quoted for the shell.
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  // Only joins a name onto the directory path with a slash; nothing is created on disk.
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Gives n bytes fixed by seed alone, so tests that use different seeds get different data and a
// byte compare catches a misplaced range. The seed is mixed first, so seed 0 still starts the
// state at 1.
std::vector<uint8_t> PatternBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    // Each step is a multiply-and-add on a 32-bit state that wraps modulo 2^32; the byte kept is
    // bits 16 to 23 of the new state.
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  // A fatal assertion in a void helper only returns from this helper, so the calling test goes on
  // after a failed open.
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Runs command through the shell and collects its standard output in 4096-byte blocks until fread
// returns 0; it returns an empty vector if popen fails and ignores the exit status.
std::vector<uint8_t> RunAndCapture(const std::string& command) {
  std::vector<uint8_t> out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  uint8_t block[4096];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, p)) > 0) out.insert(out.end(), block, block + n);
  pclose(p);
  return out;
}

TEST(MemoryFile, ReadsSeeksAndRefusals) {
  std::vector<uint8_t> data = PatternBytes(100, 1);
  MemoryFileName record;
  MakeMemoryFileName(&record, data.data(), data.size());
  // The record's address itself is passed as the file name, so the open sees the record and not
  // text. The ":::memory" check below shows that text alone opens nothing.
  const char* name = reinterpret_cast<const char*>(&record);

  // A memory file opens only for reading; write and update modes return null.
  EXPECT_EQ(OpenFileStream(name, STREAM_WRITE, nullptr), nullptr);
  EXPECT_EQ(OpenFileStream(name, STREAM_UPDATE, nullptr), nullptr);

  StreamHandle* s = OpenFileStream(name, STREAM_READ, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(GetStreamSize(s), 100);
  // A seek returns the position held before the move; mode 1 counts from the start, as the cases
  // below confirm.
  EXPECT_EQ(SeekFileStream(s, 95, 1), 0);
  uint8_t buffer[10];
  // Only 5 bytes lie between 95 and the end at 100, so the read is cut to 5 and returns that
  // count.
  EXPECT_EQ(ReadStream(s, buffer, 10), 5u);
  EXPECT_EQ(std::memcmp(buffer, data.data() + 95, 5), 0);
  EXPECT_TRUE(IsStreamEOF(s));
  EXPECT_EQ(ReadStreamByte(s), -1);
  EXPECT_EQ(WriteStream(s, buffer, 1), 0u);  // the caller's buffer is never written

  // Position carries from case to case. Past the end clamps to 100 and returns the old 100, "from
  // the end" gives 90, each failing seek returns -1 and leaves 90, and a relative +5 then returns
  // 90 and lands on 95.
  struct SeekCase {
    const char* what;
    int64_t offset;
    int mode;
    int64_t result;    // the previous position or -1
    int64_t position;  // afterwards
  } cases[] = {
      {"past the end lands at the end", 500, 1, 100, 100},
      {"from the end", -10, 2, 100, 90},
      {"before the start fails", -1, 1, -1, 90},
      {"back past the start fails", -91, 0, -1, 90},
      {"from the end past the start fails", -101, 2, -1, 90},
      {"unknown mode fails", 0, 7, -1, 90},
      {"relative forward", 5, 0, 90, 95},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SeekFileStream(s, c.offset, c.mode), c.result) << c.what;
    // A relative seek of zero returns the current position without moving it, so it reads back
    // where the case left the stream.
    EXPECT_EQ(SeekFileStream(s, 0, 0), c.position) << c.what;
  }

  FileInfo info;
  // For a memory record, Examine reports the full size and the name "Unnamed".
  EXPECT_NE(ExamineStream(s, &info), 0);
  EXPECT_EQ(info.size, 100);
  EXPECT_EQ(info.protection, 15u);
  EXPECT_STREQ(info.name, "Unnamed");
  EXPECT_EQ(CloseFileStream(s), 1);

  // A script's own ":::memory" text is a name like any other: no record is
  // read behind it.
  EXPECT_EQ(OpenFileStream(":::memory", STREAM_READ, nullptr), nullptr);
  // After release, the same record bytes are no longer taken as a memory-file name.
  ReleaseMemoryFileName(&record);
  EXPECT_FALSE(IsMemoryFileName(name));

  // Only the newest records are known; an older one no longer opens.
  std::vector<MemoryFileName> many(MEMORY_NAMES_LIVE + 1);
  // Making one record more than MEMORY_NAMES_LIVE drops the oldest, many[0], from the known set,
  // while many[1] onward stay known until released.
  for (auto& r : many) MakeMemoryFileName(&r, data.data(), data.size());
  EXPECT_FALSE(IsMemoryFileName(reinterpret_cast<const char*>(&many[0])));
  EXPECT_EQ(OpenFileStream(reinterpret_cast<const char*>(&many[0]), STREAM_READ, nullptr), nullptr);
  EXPECT_TRUE(IsMemoryFileName(reinterpret_cast<const char*>(&many[1])));
  for (auto& r : many) ReleaseMemoryFileName(&r);
  EXPECT_FALSE(IsMemoryFileName(reinterpret_cast<const char*>(&many[1])));
}

TEST(VirtualFile, CopiedGrowsReferencedIsReadOnly) {
  ScriptState vm;
  VirtualFile* grown = nullptr;
  // The file starts empty in a growable buffer. Its name begins ":::chunkS" and carries the given
  // name after the star, with "unused" after the question mark.
  ASSERT_EQ(NewVirtualStringFile(vm.L, "", 0, 0, "grow.bin", 1, &grown), 0);
  char name[256];
  ASSERT_TRUE(MakeVirtualFileName(grown, name, sizeof name));
  EXPECT_EQ(std::strncmp(name, ":::chunkS", 9), 0);
  EXPECT_NE(std::strstr(name, "*grow.bin?unused"), nullptr);

  StreamHandle* w = OpenFileStream(name, STREAM_WRITE, nullptr);
  ASSERT_NE(w, nullptr);
  std::vector<uint8_t> bytes = PatternBytes(70000, 2);
  // The test expects the allocation to reach 131072, the first power of two not below 70000, while
  // size counts only the bytes written.
  EXPECT_EQ(WriteStream(w, bytes.data(), bytes.size()), 70000u);
  EXPECT_EQ(grown->allocated, 131072u);
  EXPECT_EQ(grown->size, 70000u);
  // A seek before the start fails and leaves the position at the end, 70000.
  EXPECT_EQ(SeekFileStream(w, -1, 1), -1);
  EXPECT_EQ(SeekFileStream(w, 0, 0), 70000);

  // Undefined while a stream is open: the record lives until the close.
  EXPECT_EQ(UndefineVirtualStringFile(vm.L, name), 0);
  // Once undefined, the name opens nothing new, but the stream w that is already open still seeks
  // and reads the data.
  EXPECT_EQ(OpenFileStream(name, STREAM_READ, nullptr), nullptr);
  EXPECT_EQ(SeekFileStream(w, 69990, 1), 70000);
  EXPECT_EQ(ReadStreamByte(w), bytes[69990]);
  EXPECT_EQ(CloseFileStream(w), 1);
  // The record went away with the close, so a second undefine is refused with ERR_WRONGUSAGE.
  EXPECT_EQ(UndefineVirtualStringFile(vm.L, name), ERR_WRONGUSAGE);

  static const char text[] = "held by reference";
  VirtualFile* held = nullptr;
  // The stack is cleared and the text pushed, so the VM holds the string this file refers to
  // instead of copying it; this file then refuses write and update opens.
  VmSetTop(vm.L, 0);
  VmPushLString(vm.L, text, sizeof text - 1);
  ASSERT_EQ(NewVirtualStringFile(vm.L, text, sizeof text - 1, 1, "text.txt", 0, &held), 0);
  ASSERT_TRUE(MakeVirtualFileName(held, name, sizeof name));
  EXPECT_EQ(OpenFileStream(name, STREAM_WRITE, nullptr), nullptr);
  EXPECT_EQ(OpenFileStream(name, STREAM_UPDATE, nullptr), nullptr);
  uint8_t* loaded = nullptr;
  size_t size = 0;
  // The last argument asks for extra bytes after the data; with 1, loaded[size] is expected to be
  // the zero after the text.
  ASSERT_EQ(LoadFileToMemory(name, nullptr, nullptr, &loaded, &size, 0, 1), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(loaded), size), text);
  EXPECT_EQ(loaded[size], 0);
  FreeMemory(loaded);

  // Locks work on virtual names too. Examine reports the text length, and the directory check
  // fails with ERR_NOTADIR after storing the name as the error argument.
  LockHandle* lock = LockFile(name, 1, nullptr);
  ASSERT_NE(lock, nullptr);
  FileInfo info;
  ASSERT_TRUE(ExamineLock(lock, &info));
  EXPECT_EQ(info.size, static_cast<int64_t>(sizeof text - 1));
  int32_t isDir = 1;
  EXPECT_EQ(CheckLockIsDirectory(lock, &isDir), ERR_NOTADIR);
  EXPECT_STREQ(GetErrorArgString(), name);
  UnLockFile(lock);
  FreeVirtualStringFiles(vm.L);
  // Once the VM's virtual files are freed, the same name can no longer be locked.
  EXPECT_EQ(LockFile(name, 1, nullptr), nullptr);
}

TEST(ChunkName, MakeAndParse) {
  ScriptState vm;
  char name[128];
  // The stored offset is the given offset plus the base: 100 + 5000 gives 5100 in the name.
  ASSERT_TRUE(MakeChunkName("a.png", name, sizeof name, 100, 2000, 5000, "/x/game"));
  EXPECT_STREQ(name, ":::chunk5100:2000*a.png?/x/game");
  uint64_t offset = 0, size = 0;
  char stored[32], extra[32], ext[8];
  ASSERT_TRUE(ParseChunkName(name, &offset, &size, stored, sizeof stored, extra, sizeof extra, ext,
                             sizeof ext, nullptr));
  EXPECT_EQ(offset, 5100u);
  EXPECT_EQ(size, 2000u);
  EXPECT_STREQ(stored, "a.png");
  EXPECT_STREQ(extra, "/x/game");
  EXPECT_STREQ(ext, ".png");
  // The full name is 31 characters plus its terminator, so 20 bytes are too few; the call fails
  // and leaves an empty string.
  EXPECT_FALSE(MakeChunkName("a.png", name, 20, 100, 2000, 5000, "/x/game"));
  EXPECT_STREQ(name, "");
  // The base UINT64_MAX plus offset 1 overflows, so no name is made.
  EXPECT_FALSE(MakeChunkName("a", name, sizeof name, 1, 1, UINT64_MAX, ""));

  VirtualFile* file = nullptr;
  ASSERT_EQ(NewVirtualStringFile(vm.L, "abc", 3, 0, "v.dat", 1, &file), 0);
  ASSERT_TRUE(MakeVirtualFileName(file, name, sizeof name));
  VirtualFile* found = nullptr;
  std::strcpy(extra, "junk");
  // For a virtual name, parsing reports offset 0 and the file's size. It clears extra, even though
  // it held "junk", takes the extension from the stored name and returns the VirtualFile itself
  // through the last argument.
  ASSERT_TRUE(ParseChunkName(name, &offset, &size, stored, sizeof stored, extra, sizeof extra, ext,
                             sizeof ext, &found));
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(size, 3u);
  EXPECT_STREQ(extra, "");
  EXPECT_STREQ(ext, ".dat");
  EXPECT_EQ(found, file);
  FreeVirtualStringFiles(vm.L);
  // After the files are freed, the "S" reference resolves to nothing, so parsing fails even with
  // all outputs null.
  EXPECT_FALSE(ParseChunkName(name, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr));

  // Each text breaks one rule of the ":::chunk<offset>:<size>*<name>?<extra>" form. The last two
  // overflow in different ways: an offset that does not fit 64 bits, and an offset that fits but
  // whose end, offset plus size, does not.
  struct Bad {
    const char* what;
    const char* text;
  } bad[] = {
      {"no star", ":::chunk1:2a.png?x"},
      {"no question mark", ":::chunk1:2*a.png"},
      {"question mark only before the star", ":::chunk1:2?x*a.png"},
      {"no size", ":::chunk1:*a?x"},
      {"no offset", ":::chunk:2*a?x"},
      {"signed offset", ":::chunk-1:2*a?x"},
      {"offset overflows", ":::chunk18446744073709551616:1*a?x"},
      {"range overflows", ":::chunk18446744073709551615:1*a?x"},
      {"dead reference", ":::chunkS99999:1*a?x"},
  };
  for (const auto& b : bad) {
    EXPECT_FALSE(
        ParseChunkName(b.text, &offset, &size, nullptr, 0, nullptr, 0, nullptr, 0, nullptr))
        << b.what;
    EXPECT_EQ(OpenFileStream(b.text, STREAM_READ, nullptr), nullptr) << b.what;
  }
  // A text that does not fit its buffer.
  EXPECT_FALSE(ParseChunkName(":::chunk1:2*long.name?x", nullptr, nullptr, stored, 5, nullptr, 0,
                              nullptr, 0, nullptr));
}

TEST(ChunkName, ReadsExactlyTheRange) {
  TempDir dir;
  std::string path = dir.File("holder.bin");
  std::vector<uint8_t> bytes = PatternBytes(100000, 3);
  WriteFile(path, bytes);
  const uint64_t offset = 1234, size = 50000;
  char name[512];
  // With base 0, the offset 1234 is used as given, and the holder file's path follows the question
  // mark.
  ASSERT_TRUE(MakeChunkName("inner.dat", name, sizeof name, offset, size, 0, path.c_str()));

  uint8_t* loaded = nullptr;
  size_t loadedSize = 0;
  ASSERT_EQ(LoadFileToMemory(name, nullptr, nullptr, &loaded, &loadedSize, 0, 0), 0);
  // dd skips one 1234-byte block, which is the chunk offset. It then copies (50000 + 1233) / 1234
  // = 41 blocks, 50594 bytes, and head cuts that to exactly 50000.
  std::vector<uint8_t> reference = RunAndCapture(
      "dd if='" + path + "' bs=1234 skip=1 count=" + std::to_string((size + 1233) / 1234) +
      " 2>/dev/null | head -c " + std::to_string(size));
  ASSERT_EQ(loadedSize, size);
  ASSERT_EQ(reference.size(), size);
  EXPECT_EQ(std::memcmp(loaded, reference.data(), size), 0);
  FreeMemory(loaded);

  EXPECT_EQ(OpenFileStream(name, STREAM_WRITE, nullptr), nullptr);
  EXPECT_EQ(OpenFileStream(name, STREAM_UPDATE, nullptr), nullptr);

  StreamHandle* s = OpenFileStream(name, STREAM_READ, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(GetStreamSize(s), static_cast<int64_t>(size));
  // Unlike the memory file, a chunk stream clips an out-of-range seek to the chunk bounds instead
  // of failing. Mode 3 takes the offset in the holder file, so holder offset 5, which lies before
  // 1234, clips to chunk position 0.
  struct SeekCase {
    const char* what;
    int64_t offset;
    int mode;
    int64_t position;  // inside the chunk afterwards
  } cases[] = {
      {"before the start clips to it", -1, 1, 0},
      {"far before the start clips to it", -100000, 0, 0},
      {"past the end clips to it", 1000000, 1, static_cast<int64_t>(size)},
      {"from the end", -10, 2, static_cast<int64_t>(size) - 10},
      {"absolute mode before the holder's range", 5, 3, 0},
  };
  for (const auto& c : cases) {
    // Only success is checked here, because the returned value is the previous position that the
    // earlier case left behind.
    EXPECT_GE(SeekFileStream(s, c.offset, c.mode), 0) << c.what;
    EXPECT_EQ(SeekFileStream(s, 0, 0), c.position) << c.what;
  }
  // The previous case left the stream at 0, which this seek returns while it moves to size - 10.
  ASSERT_EQ(SeekFileStream(s, -10, 2), 0);
  uint8_t tail[64];
  EXPECT_EQ(ReadStream(s, tail, sizeof tail), 10u);
  // Chunk position size - 10 is holder byte 1234 + 50000 - 10 = 51224.
  EXPECT_EQ(std::memcmp(tail, bytes.data() + offset + size - 10, 10), 0);
  EXPECT_EQ(ReadStream(s, tail, sizeof tail), 0u);
  EXPECT_EQ(ReadStreamByte(s), -1);
  EXPECT_TRUE(IsStreamEOF(s));
  // Returns the previous position, the end at 50000; the next byte read is then the chunk's first,
  // holder byte 1234.
  ASSERT_EQ(SeekFileStream(s, 0, 1), static_cast<int64_t>(size));
  EXPECT_EQ(ReadStreamByte(s), bytes[offset]);
  CloseFileStream(s);

  // A range without a holding file has nothing to read, whatever it claims.
  s = OpenFileStream(":::chunk0:1099511627776*huge.bin?", STREAM_READ, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(GetStreamSize(s), 0);
  EXPECT_EQ(ReadStreamByte(s), -1);
  CloseFileStream(s);

  // A range that claims more than the holding file has is cut to it.
  ASSERT_TRUE(MakeChunkName("big.dat", name, sizeof name, 99000, 1u << 30, 0, path.c_str()));
  s = OpenFileStream(name, STREAM_READ, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(GetStreamSize(s), 1000);
  CloseFileStream(s);
}

TEST(Stream, FixedOrderRoundTrip) {
  ScriptState vm;
  TempDir dir;
  std::string path = dir.File("endian.bin");
  VirtualFile* memory = nullptr;
  ASSERT_EQ(NewVirtualStringFile(vm.L, "", 0, 0, "endian.mem", 1, &memory), 0);
  char memoryName[256];
  ASSERT_TRUE(MakeVirtualFileName(memory, memoryName, sizeof memoryName));

  using Writer = int (*)(StreamHandle*, int32_t);
  using Reader = int32_t (*)(StreamHandle*);
  // All five values are written back to back, 2+2+2+4+4 = 14 bytes, and read back in the same
  // order; "first" checks the byte order on disk apart from the reader's own decoding.
  struct Case {
    const char* what;
    Writer write;
    Reader read;
    int32_t value;
    int32_t expected;
    uint8_t first;  // the first byte on disk
  } cases[] = {
      {"LE16", WriteStreamLE16, ReadStreamLE16, 0xBEEF, 0xBEEF, 0xEF},
      {"BE16", WriteStreamBE16, ReadStreamBE16, 0xBEEF, 0xBEEF, 0xBE},
      {"BE16U", WriteStreamBE16, ReadStreamBE16U, 0x8001, 0x8001, 0x80},
      {"LE32", WriteStreamLE32, ReadStreamLE32, static_cast<int32_t>(0x89ABCDEF),
       static_cast<int32_t>(0x89ABCDEF), 0xEF},
      {"BE32", WriteStreamBE32, ReadStreamBE32, 0x12345678, 0x12345678, 0x12},
  };
  // The same cases run against a disk file and against the growable virtual file.
  for (const char* name : {path.c_str(), static_cast<const char*>(memoryName)}) {
    StreamHandle* w = OpenFileStream(name, STREAM_WRITE, nullptr);
    ASSERT_NE(w, nullptr) << name;
    for (const auto& c : cases) EXPECT_EQ(c.write(w, c.value), 1) << c.what;
    CloseFileStream(w);
    StreamHandle* r = OpenFileStream(name, STREAM_READ, nullptr);
    ASSERT_NE(r, nullptr) << name;
    for (const auto& c : cases) {
      // Notes the position, reads the first raw byte, then moves back to the noted position with
      // mode 1 so the typed reader starts at the value.
      int64_t at = SeekFileStream(r, 0, 0);
      EXPECT_EQ(ReadStreamByte(r), c.first) << c.what;
      SeekFileStream(r, at, 1);
      EXPECT_EQ(c.read(r), c.expected) << c.what << " in " << name;
    }
    // After all 14 bytes are read, the stream is expected to be at EOF.
    EXPECT_TRUE(IsStreamEOF(r));
    CloseFileStream(r);
  }
  FreeVirtualStringFiles(vm.L);
}

TEST(Stream, WholeFileReads) {
  TempDir dir;
  // A FIFO has no size: it is read in blocks until its writer closes it.
  std::string fifo = dir.File("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<uint8_t> bytes = PatternBytes(40000, 4);
  // Opening a FIFO for writing with O_NONBLOCK fails until a reader has it open. The loop tries
  // 10000 times with a 1 ms pause between tries, about ten seconds.
  std::thread writer([&] {
    // Waits for the reader without blocking, so that a reader that never
    // comes cannot hang the test.
    int fd = -1;
    for (int i = 0; i < 10000 && fd < 0; i++) {
      fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) usleep(1000);
    }
    if (fd < 0) return;
    // Clearing O_NONBLOCK makes writes block when the pipe is full, instead of failing with EAGAIN
    // and ending the loop early.
    fcntl(fd, F_SETFL, 0);
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
  });
  uint8_t* loaded = nullptr;
  size_t size = 0;
  // The FIFO has no size to ask for, so the load must read until the writer closes. The last
  // argument 4 asks for four trailing bytes, and the last of them is checked to be zero.
  ErrorCode error = LoadFileToMemory(fifo.c_str(), nullptr, nullptr, &loaded, &size, 0, 4);
  writer.join();
  ASSERT_EQ(error, 0);
  ASSERT_EQ(size, bytes.size());
  EXPECT_EQ(std::memcmp(loaded, bytes.data(), size), 0);
  EXPECT_EQ(loaded[size + 3], 0);
  FreeMemory(loaded);

  std::string missing = dir.File("missing");
  EXPECT_EQ(LoadFileToMemory(missing.c_str(), nullptr, nullptr, &loaded, &size, 0, 0),
            ERR_READFILE);
  // A failed load leaves the output pointer null and the missing path as the error argument.
  EXPECT_EQ(loaded, nullptr);
  EXPECT_EQ(GetErrorArgString(), missing);
  EXPECT_EQ(LoadFileToMemory(missing.c_str(), "someplugin", nullptr, &loaded, &size, 0, 0),
            ERR_READFILE);

  // An empty file still gives a buffer, and a copy reproduces a file.
  std::string empty = dir.File("empty");
  WriteFile(empty, {});
  // The plug-in name "default" is accepted for a plain file, and an empty file still yields a
  // non-null buffer of size 0.
  ASSERT_EQ(LoadFileToMemory(empty.c_str(), "default", nullptr, &loaded, &size, 0, 0), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_NE(loaded, nullptr);
  FreeMemory(loaded);

  std::string source = dir.File("source"), copy = dir.File("copy");
  // Three full blocks and 17 more bytes make the copy handle a short final block.
  std::vector<uint8_t> big = PatternBytes(3 * STREAM_BLOCK_SIZE + 17, 5);
  WriteFile(source, big);
  ASSERT_EQ(CopyStreamToFile(source.c_str(), nullptr, copy.c_str(), nullptr), 0);
  ASSERT_EQ(LoadFileToMemory(copy.c_str(), nullptr, nullptr, &loaded, &size, 0, 0), 0);
  ASSERT_EQ(size, big.size());
  EXPECT_EQ(std::memcmp(loaded, big.data(), size), 0);
  FreeMemory(loaded);
  // The destination's directory does not exist, so the copy fails with ERR_WRITEFILE.
  EXPECT_EQ(CopyStreamToFile(source.c_str(), nullptr, dir.File("no/such/dir").c_str(), nullptr),
            ERR_WRITEFILE);
}

TEST(Stream, WholeFileReadsUnderAllocationFailure) {
  ScriptState vm;
  TempDir dir;
  std::string path = dir.File("data");
  std::vector<uint8_t> bytes = PatternBytes(3 * STREAM_BLOCK_SIZE + 1, 8);
  WriteFile(path, bytes);
  VirtualFile* file = nullptr;
  VmSetTop(vm.L, 0);
  // The pushed string is what the by-reference virtual file reads from, so it must stay on the VM
  // stack.
  VmPushLString(vm.L, reinterpret_cast<const char*>(bytes.data()), bytes.size());
  ASSERT_EQ(NewVirtualStringFile(vm.L, bytes.data(), bytes.size(), 1, "v.bin", 0, &file), 0);
  char virtualName[256];
  ASSERT_TRUE(MakeVirtualFileName(file, virtualName, sizeof virtualName));
  for (const char* name : {path.c_str(), static_cast<const char*>(virtualName)}) {
    // Raises n until a run ends with no injected failure counted, which can only be a full,
    // correct load; every earlier run must fail cleanly.
    for (uint64_t n = 1;; n++) {
      SetAllocFailure(n, false);
      uint8_t* loaded = nullptr;
      size_t size = 0;
      ErrorCode error = LoadFileToMemory(name, nullptr, nullptr, &loaded, &size, 0, 2);
      bool failed = GetAllocFailureCount() > 0;
      // Resets failure injection before the asserts, so a failing assert cannot leave allocations
      // failing for later code.
      SetAllocFailure(0, false);
      if (!failed) {
        ASSERT_EQ(error, 0) << name;
        ASSERT_EQ(size, bytes.size());
        EXPECT_EQ(std::memcmp(loaded, bytes.data(), size), 0);
        FreeMemory(loaded);
        break;
      }
      // A failed open is reported as an unreadable file, as every open is.
      EXPECT_TRUE(error == ERR_MEM || error == ERR_READFILE) << name << " " << n << ": " << error;
      // On every failure the output pointer stays null, so nothing half-loaded reaches the caller.
      EXPECT_EQ(loaded, nullptr);
    }
  }
  FreeVirtualStringFiles(vm.L);
}

// A file adapter over a byte vector that cannot seek except to the start;
// the stream reaches it through the plug-in manager's calls.
struct FakeFile {
  std::vector<uint8_t> data;
  // The byte index of the next read; it never goes past data.size().
  size_t position = 0;
};
size_t fakeRead(void* f, void* buffer, size_t length) {
  auto* file = static_cast<FakeFile*>(f);
  // Copies only what is left, so at the end it returns 0 and leaves position unchanged.
  size_t n = std::min(length, file->data.size() - file->position);
  std::memcpy(buffer, file->data.data() + file->position, n);
  file->position += n;
  return n;
}
int64_t fakeSeek(void* f, int64_t offset, int mode) {
  auto* file = static_cast<FakeFile*>(f);
  int64_t before = static_cast<int64_t>(file->position);
  // Only (0, 1) rewinds to the start and (0, 0) reports the position; every other request fails
  // with -1. A success returns the position held before the call.
  if (offset == 0 && mode == 1)
    file->position = 0;
  else if (!(offset == 0 && mode == 0))
    return -1;
  return before;
}
int fakeClose(void*) { return 1; }

TEST(Stream, EmulatedAdapterSeeks) {
  // The ops struct is zero-initialised, so every entry not set here stays null.
  FileAdapterOps ops = {};
  ops.read = fakeRead;
  ops.seek = fakeSeek;
  ops.close = fakeClose;
  FileAdapterEntry entry = {&ops, "fakeadapter", 0};
  FakeFile file;
  file.data = PatternBytes(50000, 6);

  // With the no-seek flag but without STREAM_SKIPSEEK, the stream does not emulate seeks; only a
  // move to the start works.
  StreamHandle* plain = NewAdapterStream(&entry, &file, STREAM_READ, ADAPTER_FLAG_NOSEEK);
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(IsStreamNoSeek(plain));
  EXPECT_STREQ(GetStreamAdapterName(plain), "fakeadapter");
  EXPECT_EQ(SeekFileStream(plain, 10, 1), -1);  // not asked for emulation
  EXPECT_EQ(SeekFileStream(plain, 0, 1), 0);    // the start is always reachable
  CloseFileStream(plain);

  // With STREAM_SKIPSEEK, a forward seek is done by reading ahead and a backward one by rewinding
  // and then reading. So absolute 5 from 20100 rewinds and reads 5 bytes, and relative -3 from 2
  // fails and leaves 2.
  StreamHandle* s =
      NewAdapterStream(&entry, &file, STREAM_READ | STREAM_SKIPSEEK, ADAPTER_FLAG_NOSEEK);
  struct Case {
    const char* what;
    int64_t offset;
    int mode;
    int64_t result;
    size_t position;
  } cases[] = {
      {"forward from the start", 20000, 1, 0, 20000}, {"forward relative", 100, 0, 20000, 20100},
      {"backward rewinds and reads", 5, 1, 20100, 5}, {"backward relative", -3, 0, 5, 2},
      {"before the start fails", -3, 0, -1, 2},       {"from the end fails", -1, 2, -1, 2},
      {"past the end fails", 60000, 1, -1, 50000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SeekFileStream(s, c.offset, c.mode), c.result) << c.what;
    // Checks the adapter's own position, which shows how many bytes the emulation really consumed.
    EXPECT_EQ(file.position, c.position) << c.what;
  }
  CloseFileStream(s);
}

TEST(Lock, DirectoriesAndFiles) {
  TempDir dir;
  WriteFile(dir.File("one.txt"), PatternBytes(10, 7));
  ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0755), 0);
  LockHandle* lock = LockFile(dir.path().c_str(), 1 | LOCK_DIRECTORY, nullptr);
  ASSERT_NE(lock, nullptr);
  // A plain disk lock reports no adapter name.
  EXPECT_EQ(GetLockAdapterName(lock), nullptr);
  int32_t isDir = 0;
  EXPECT_EQ(CheckLockIsDirectory(lock, &isDir), 0);
  EXPECT_EQ(isDir, 1);
  // The second pass checks that RewindLock restarts the listing. Names are sorted because
  // directory order is not fixed, and the exact match shows that "." and ".." are not listed.
  for (int pass = 0; pass < 2; pass++) {
    std::vector<std::string> names;
    const char* name;
    FileInfo info;
    while (NextLockEntry(lock, 0, &name, &isDir, &info)) {
      names.push_back(name);
      EXPECT_EQ(isDir, names.back() == "sub" ? 1 : 0);
      if (names.back() == "one.txt") {
        EXPECT_EQ(info.size, 10);
      }
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"one.txt", "sub"})) << "pass " << pass;
    EXPECT_EQ(RewindLock(lock, 0), 0);
  }
  UnLockFile(lock);

  lock = LockFile(dir.File("one.txt").c_str(), 1, nullptr);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(CheckLockIsDirectory(lock, &isDir), ERR_NOTADIR);
  UnLockFile(lock);
  // Naming a plug-in for a plain disk file makes the lock fail, as does a path that does not
  // exist.
  EXPECT_EQ(LockFile(dir.File("one.txt").c_str(), 1, "someplugin"), nullptr);
  EXPECT_EQ(LockFile(dir.File("none").c_str(), 1, nullptr), nullptr);

  ExtendedFileInfo ext;
  ASSERT_TRUE(ExamineFile(dir.File("one.txt").c_str(), &ext, 0));
  EXPECT_EQ(ext.size, 10);
  EXPECT_EQ(ext.isDirectory, 0);
  EXPECT_EQ(std::string(ext.fullName), dir.File("one.txt"));
  EXPECT_FALSE(ExamineFile(dir.File("none").c_str(), &ext, 0));

  // Linked data: a file of the size in its name, dated 4 November 2002.
  ASSERT_TRUE(ExamineFile(":::chunk10:777*pic.png?/x/game", &ext, 0));
  // Size and protection come from the chunk name itself: the size is the 777 it states.
  EXPECT_EQ(ext.size, 777);
  EXPECT_EQ(ext.protection, 15u);
  // TimeToDate takes an array of times; only element 1 of the returned times is checked here.
  int64_t t[1] = {ext.times[1]};
  DateFields date;
  ASSERT_EQ(TimeToDate(t, &date, 0), 0);
  EXPECT_EQ(date.year, 2002);
  EXPECT_EQ(date.month, 10);
  EXPECT_EQ(date.day, 4);
  EXPECT_EQ(date.hours, 10);
  EXPECT_EQ(date.minutes, 30);
  std::string full = ext.fullName;
  // The full name ends in the stored name from the chunk, "/pic.png".
  EXPECT_EQ(full.substr(full.size() - 8), "/pic.png");
}

TEST(LinkedNames, ResolutionAndDisplay) {
  // Entries are chained through their first field, from pic to ttf to font. Each resolved offset
  // is the table base plus the entry's offset, for example 1000 + 10 = 1010 for the font.
  LinkedFileEntry font = {nullptr, "::font:Sans", "", 10, 500};
  LinkedFileEntry ttf = {&font, "Sans.ttf", "", 600, 50};
  LinkedFileEntry pic = {&ttf, "gfx/Title.PNG", "/other/file", 700, 70};
  // An entry with an empty holder takes the table's "/apps/game"; pic names its own "/other/file".
  LinkedFileTable table = {&pic, 1000, "/apps/game"};
  // Matching ignores case and treats a backslash as a slash. With fontMode 1, "sans" and
  // "Sans.font" reach the "::font:" entry, whose stored name becomes "Sans". When nothing matches,
  // the same pointer that was passed in comes back.
  struct Case {
    const char* what;
    const char* name;
    int fontMode;
    const char* expected;  // null: the name itself
    int32_t isFont;
  } cases[] = {
      {"font by its name", "sans", 1, ":::chunk1010:500*Sans?/apps/game", 1},
      {"font by its .font name", "Sans.font", 1, ":::chunk1010:500*Sans?/apps/game", 1},
      {"a .ttf name is a plain file", "Sans.ttf", 1, ":::chunk1600:50*Sans.ttf?/apps/game", 0},
      {"plain lookup skips fonts", "Sans", 0, nullptr, 0},
      {"backslashes match slashes", "GFX\\title.png", 0,
       ":::chunk1700:70*gfx/Title.PNG?/other/file", 0},
      {"no match", "nothing.png", 0, nullptr, 0},
  };
  for (const auto& c : cases) {
    // Starts at -1 so every case shows that isFont is written, either 1 or 0.
    int32_t isFont = -1;
    const char* r = ResolveLinkedFileIn(&table, c.name, c.fontMode, &isFont);
    if (c.expected)
      EXPECT_STREQ(r, c.expected) << c.what;
    else
      EXPECT_EQ(r, c.name) << c.what;
    EXPECT_EQ(isFont, c.isFont) << c.what;
  }
  // With no table, the name comes back unchanged.
  EXPECT_STREQ(ResolveLinkedFile(nullptr, "a.png", 0, nullptr), "a.png");

  // The shown name is the part after the last '/', ':' or '\\'. A ":::" name is kept whole unless
  // it is a chunk, where the stored name between '*' and '?' is used. So the '.' in "dir.d" and
  // the ".bin" of the holder give no extension.
  struct Display {
    const char* name;
    const char* shown;
    const char* extension;
  } names[] = {
      {"a/b/c.png", "c.png", ".png"},
      {"Vol:c.png", "c.png", ".png"},
      {":::default_sans", ":::default_sans", ""},
      {"dir.d\\file", "file", ""},
      {"x", "x", ""},
      {":::chunk1:2*pics/a.jpeg?/x/y.bin", "a.jpeg", ".jpeg"},
  };
  for (const auto& n : names) {
    EXPECT_STREQ(GetDisplayFileName(n.name), n.shown) << n.name;
    char ext[16];
    GetFileExtension(ext, sizeof ext, n.name);
    EXPECT_STREQ(ext, n.extension) << n.name;
  }
}

}  // namespace
