// Packing, checksums and virtual string files of the dos library against
// python3's zlib and md5sum: the container bytes must equal
// zlib.compress of the source behind "QMPK" and four zero bytes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "tests/support/harness.h"

namespace {

// Each test gets its own harness, VM state and fresh temporary directory; every file the commands
// read or write lives under dir, so one test's leftovers never reach another.
class DosDataTest : public ::testing::Test {
 protected:
  PlayerHarness p;
  VmState* L = p.L;
  std::string dir;

  void SetUp() override {
    // mkdtemp replaces the six X characters in place and creates a directory with a unique name;
    // if that fails the test stops before any path is built from the unfilled template.
    char templ[] = "/tmp/qmdataXXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
  }
  // rm -rf removes the whole tree, including files a failing test left written or half written.
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
  std::string path(const std::string& name) { return dir + "/" + name; }

  static std::string readFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Collects everything the shell command prints. pclose returns the command's exit status, so a
  // nonzero exit (python3 absent or raising, for example) fails the expectation, and a failed
  // popen counts as -1.
  static std::string run(const std::string& cmd) {
    FILE* f = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; f && (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    EXPECT_EQ(f ? pclose(f) : -1, 0) << cmd;
    return out;
  }
  // Clearing the stack first means the command sees exactly one argument; the length-taking push
  // keeps any zero bytes in the text.
  ErrorCode call1(const char* name, const std::string& a) {
    VmSetTop(L, 0);
    VmPushLString(L, a.data(), a.size());
    return p.Call(name, 1);
  }
  ErrorCode call2(const char* name, const std::string& a, const std::string& b) {
    VmSetTop(L, 0);
    VmPushLString(L, a.data(), a.size());
    VmPushLString(L, b.data(), b.size());
    return p.Call(name, 2);
  }
  // Taking the length from the VM instead of stopping at the first zero byte keeps binary results
  // whole.
  std::string topString() { return std::string(VmToString(L, -1), VmStrLen(L, -1)); }
};

TEST_F(DosDataTest, PackingChecksumsAgainstPython) {
  // Seeded sources, their zlib.compress output and their CRC-32 values.
  std::string crcs =
      run("cd " + dir +
          " && python3 -c \"import random,zlib\nfor n in (0,1,16384,16385,65535,65536,65537,"
          "1048576):\n r=random.Random(n); d=bytes(r.choice((0,255,r.randrange(256))) for _ in "
          "range(n)); open('src%d'%n,'wb').write(d); open('exp%d'%n,'wb').write(zlib.compress(d));"
          " print(n, zlib.crc32(d))\"");
  // Each output line is "size crc". crc is read as a double because zlib.crc32 gives an unsigned
  // value up to 4294967295, which overflows int, and the command's result is a VM number anyway.
  std::istringstream lines(crcs);
  int size = 0;
  double crc = 0;
  int count = 0;
  while (lines >> size >> crc) {
    SCOPED_TRACE(size);
    count++;
    std::string src = path("src" + std::to_string(size));
    std::string packed = path("packed"), unpacked = path("unpacked");
    // CompressFile leaves the packed length on top of the stack, so it can be compared with the
    // expected container size: 8 header bytes plus the zlib stream.
    ASSERT_EQ(call2("CompressFile", src, packed), 0);
    std::string expected =
        std::string("QMPK\0\0\0\0", 8) + readFile(path("exp" + std::to_string(size)));
    EXPECT_EQ(VmToNumber(L, -1), expected.size());
    EXPECT_TRUE(readFile(packed) == expected);
    // DecompressFile likewise leaves the unpacked length, which must equal the source size.
    ASSERT_EQ(call2("DecompressFile", packed, unpacked), 0);
    EXPECT_EQ(VmToNumber(L, -1), size);
    EXPECT_TRUE(readFile(unpacked) == readFile(src));
    ASSERT_EQ(call1("CRC32", src), 0);
    EXPECT_EQ(VmToNumber(L, -1), crc);
    ASSERT_EQ(call1("MD5", src), 0);
    // md5sum prints 32 hex digits, two spaces and the file name, so only the first 32 characters
    // are compared with the command's digest.
    EXPECT_EQ(topString(), run("md5sum " + src).substr(0, 32));
  }
  // Without this count, a python3 failure would leave crcs empty and the loop would pass having
  // checked nothing.
  EXPECT_EQ(count, 8);

  std::string abc = path("abc");
  // The temporary ofstream is flushed and closed at the end of this statement, before CRC32 reads
  // the file.
  std::ofstream(abc) << "abc";
  ASSERT_EQ(call1("CRC32", abc), 0);
  // Known CRC-32 and MD5 values of the three bytes "abc", so these checks do not rely on python3.
  EXPECT_EQ(VmToNumber(L, -1), 891568578.0);
  ASSERT_EQ(call1("MD5", abc), 0);
  EXPECT_EQ(topString(), "900150983cd24fb0d6963f7d28e17f72");
  // An empty name is refused as wrong usage before anything is opened, while a name that does not
  // exist gives a read error.
  EXPECT_EQ(call1("CRC32", ""), ERR_WRONGUSAGE);
  EXPECT_EQ(call1("MD5", path("missing")), ERR_READFILE);

  // A valid zlib stream, reused to build two damaged containers.
  std::string packed = readFile(path("exp16385"));
  // The stream is intact but the magic differs, so ERR_PAKFORMAT shows the header is checked
  // before inflating.
  std::ofstream(path("other"), std::ios::binary) << "QMPX" + std::string(4, '\0') + packed;
  // The header is right but the stream is cut halfway, so the failure must come from inflating, as
  // ERR_ZLIBDATA.
  std::ofstream(path("cut"), std::ios::binary)
      << std::string("QMPK\0\0\0\0", 8) + packed.substr(0, packed.size() / 2);
  EXPECT_EQ(call2("DecompressFile", path("other"), path("out")), ERR_PAKFORMAT);
  EXPECT_EQ(call2("DecompressFile", path("cut"), path("out")), ERR_ZLIBDATA);
  EXPECT_EQ(call2("CompressFile", path("missing"), path("out")), ERR_READFILE);
}

TEST_F(DosDataTest, VirtualStringFiles) {
  // A referenced string is read in place, even after its variable changes.
  VmSetTop(L, 0);
  // Sets the global v to "first text", so the virtual file can be built from its value.
  VmPushString(L, "v");
  VmPushString(L, "first text");
  VmSetTable(L, VM_GLOBALS_INDEX);
  VmPushString(L, "v");
  VmGetTable(L, VM_GLOBALS_INDEX);
  VmPushString(L, "one.txt");
  // Two arguments, the string and a name. Without a third argument the file reads the string it
  // was given. The command leaves the name to open it by on top of the stack.
  ASSERT_EQ(p.Call("DefineVirtualFileFromString", 2), 0);
  std::string referenced = topString();
  VmPushString(L, "v");
  VmPushString(L, "changed");
  VmSetTable(L, VM_GLOBALS_INDEX);
  // FileToString leaves the text below its length, hence index -2.
  ASSERT_EQ(call1("FileToString", referenced), 0);
  EXPECT_EQ(std::string(VmToString(L, -2)), "first text");

  // A copied one takes writes.
  VmSetTop(L, 0);
  VmPushString(L, "abc");
  VmPushString(L, "two.txt");
  VmPushBoolean(L, 1);
  // The true third argument asks for a copy that can be written to.
  ASSERT_EQ(p.Call("DefineVirtualFileFromString", 3), 0);
  std::string copied = topString();
  VmSetTop(L, 0);
  VmPushNumber(L, 1);
  VmPushString(L, copied.c_str());
  VmPushNumber(L, 1004);
  // Opened with 1004, which the later tests also use to read and write one file.
  ASSERT_EQ(p.Call("OpenFile", 3), 0);
  VmSetTop(L, 0);
  VmPushNumber(L, 1);
  VmPushString(L, "XY");
  // "XY" overwrites the first two of the three bytes and leaves the position at byte 2, so the
  // read below gives the one byte still left: "c".
  ASSERT_EQ(p.Call("WriteString", 2), 0);
  // Undefined while a stream reads it: the stream keeps it until it closes.
  ASSERT_EQ(call1("UndefineVirtualStringFile", copied), 0);
  VmSetTop(L, 0);
  VmPushNumber(L, 1);
  ASSERT_EQ(p.Call("ReadString", 1), 0);
  EXPECT_EQ(topString(), "c");
  VmSetTop(L, 0);
  VmPushNumber(L, 1);
  ASSERT_EQ(p.Call("CloseFile", 1), 0);
  // The first undefine already removed the name, so once the stream has closed there is nothing
  // left to undefine.
  EXPECT_EQ(call1("UndefineVirtualStringFile", copied), ERR_WRONGUSAGE);
  // An empty name is refused.
  EXPECT_EQ(call2("DefineVirtualFileFromString", "x", ""), ERR_WRONGUSAGE);
  // Under this harness GetAsset hands the name back unchanged.
  ASSERT_EQ(call1("GetAsset", "a/b.png"), 0);
  EXPECT_EQ(topString(), "a/b.png");
}

// A global, because a C callback cannot reach the fixture; each ApplyPatch run clears it first.
std::vector<int> progressHeard;
// Reads the "progress" field of the table passed as the callback's first argument and returns
// false, which, as the test below shows by hearing every percent, lets the patch go on.
int recordProgress(VmState* L) {
  VmPushString(L, "progress");
  VmGetTable(L, 1);
  progressHeard.push_back(static_cast<int>(VmToNumber(L, -1)));
  VmPushBoolean(L, 0);
  return 1;
}

// The callback hears every whole percent once: a 50-byte source moves two
// per byte, 300 and 40,000 bytes (three blocks) one at a time. Past the
// 5-byte patch the source bytes are complemented.
TEST_F(DosDataTest, ApplyPatchComplementsPastThePatchAndReportsEveryPercent) {
  std::string patch = "\x01\x02\x03\x04\x05";
  std::ofstream(path("patch"), std::ios::binary) << patch;
  // Opens file id on name in the given mode and stops the test if that fails; 1005 is used here
  // for the two inputs and 1006 for the output.
  auto open = [&](double id, const std::string& name, double mode) {
    VmSetTop(L, 0);
    VmPushNumber(L, id);
    VmPushString(L, name.c_str());
    VmPushNumber(L, mode);
    ASSERT_EQ(p.Call("OpenFile", 3), 0);
  };
  for (size_t size : {50, 300, 40000}) {
    SCOPED_TRACE(size);
    std::string source(size, '\0');
    // i * 7 wraps past 255, so the bytes differ along the file and a misplaced or skipped byte
    // shows in the comparison.
    for (size_t i = 0; i < source.size(); i++) source[i] = static_cast<char>(i * 7);
    std::ofstream(path("src"), std::ios::binary) << source;
    open(1, path("src"), 1005);
    open(2, path("patch"), 1005);
    open(3, path("out"), 1006);
    progressHeard.clear();
    VmSetTop(L, 0);
    // The stack order is source, patch, destination, then the callback as fourth argument.
    for (double id : {1.0, 2.0, 3.0}) VmPushNumber(L, id);
    VmPushCClosure(L, recordProgress, 0);
    ASSERT_EQ(p.Call("ApplyPatch", 4), 0);
    std::vector<int> expected;
    // Worked: at 50 bytes each byte is two percent, so the list is 2, 4, ..., 100 (50 entries);
    // the larger sizes hear 1 to 100.
    for (int percent = size == 50 ? 2 : 1; percent <= 100; percent += size == 50 ? 2 : 1)
      expected.push_back(percent);
    EXPECT_EQ(progressHeard, expected);
    // Closing flushes the output before it is read back.
    for (double id : {1.0, 2.0, 3.0}) {
      VmSetTop(L, 0);
      VmPushNumber(L, id);
      ASSERT_EQ(p.Call("CloseFile", 1), 0);
    }
    std::string out = readFile(path("out"));
    ASSERT_EQ(out.size(), source.size());
    for (size_t i = 0; i < source.size(); i++) {
      // Inside the patch's length each byte is the source XORed with the patch byte; for example i
      // = 1 gives 7 ^ 2 = 5.
      char want = i < patch.size() ? static_cast<char>(source[i] ^ patch[i])
                                   : static_cast<char>(~source[i]);
      ASSERT_EQ(out[i], want) << i;
    }
  }
  // Without a callback (three arguments), patching into file 2, which was opened for reading only,
  // is refused with ERR_READONLY.
  open(1, path("src"), 1005);
  open(2, path("patch"), 1005);
  VmSetTop(L, 0);
  for (double id : {1.0, 2.0, 2.0}) VmPushNumber(L, id);
  EXPECT_EQ(p.Call("ApplyPatch", 3), ERR_READONLY);
}

// The name that closeDuringPatch opens as file 3.
std::string reopenedName;

// The progress callback of ApplyPatch closes file n (its upvalue) or, for
// n = 0, opens file 3 again on another name.
int closeDuringPatch(VmState* L) {
  // The one upvalue chooses the action: a nonzero n names the file to close, and 0 means reopen
  // identifier 3.
  double n = VmToNumber(L, VmUpvalueIndexOf(1));
  // The commands are looked up as globals under lowercase names and called through the VM, as a
  // script callback would call them.
  VmPushString(L, n ? "closefile" : "openfile");
  VmGetTable(L, VM_GLOBALS_INDEX);
  VmPushNumber(L, n ? n : 3);
  if (n) {
    VmCall(L, 1, 0);
  } else {
    VmPushString(L, reopenedName.c_str());
    // Reopening identifier 3 on another name closes the file ApplyPatch was writing to.
    VmPushNumber(L, 1006);
    VmCall(L, 3, 0);
  }
  // Returning false means the stop can only come from the closed file, not from the callback's
  // result.
  VmPushBoolean(L, 0);
  return 1;
}

// A callback that closes one of the three files (or opens its identifier
// again) stops the patch where it stands, as a stop does: the bytes up to
// the first whole percent are written and nothing else is touched. One
// handle as source (or patch) and destination is refused, as its one
// position would write each block over the bytes still to be read.
TEST_F(DosDataTest, ApplyPatchStopsWhenItsCallbackClosesAFile) {
  // Worked: 300 bytes of 'a' (0x61) make one percent three bytes, so the first callback comes
  // after three bytes; 0x61 ^ 1, ^ 2 and ^ 3 give 0x60, 0x63 and 0x62.
  const std::string source(300, 'a'), patch = "\x01\x02\x03\x04\x05";
  std::ofstream(path("patch"), std::ios::binary) << patch;
  reopenedName = path("other");
  auto open = [&](double id, const char* name, double mode) {
    VmSetTop(L, 0);
    VmPushNumber(L, id);
    VmPushString(L, path(name).c_str());
    VmPushNumber(L, mode);
    return p.Call("OpenFile", 3);
  };
  // The file the callback closed must already be gone (ERR_FINDFILE), and every other identifier
  // must close cleanly. With closed = 0 no identifier matches, because file 3 was reopened rather
  // than closed.
  auto closeAll = [&](double closed) {
    for (double id : {1.0, 2.0, 3.0}) {
      VmSetTop(L, 0);
      VmPushNumber(L, id);
      EXPECT_EQ(p.Call("CloseFile", 1), id == closed ? ERR_FINDFILE : ERR_NONE) << id;
    }
  };
  for (double closed : {1.0, 2.0, 3.0, 0.0}) {
    SCOPED_TRACE(closed);
    // The source is rewritten each round, so every run starts from the same 300 bytes.
    std::ofstream(path("src"), std::ios::binary) << source;
    ASSERT_EQ(open(1, "src", 1005), 0);
    ASSERT_EQ(open(2, "patch", 1005), 0);
    ASSERT_EQ(open(3, "out", 1006), 0);
    VmSetTop(L, 0);
    for (double id : {1.0, 2.0, 3.0}) VmPushNumber(L, id);
    VmPushNumber(L, closed);
    VmPushCClosure(L, closeDuringPatch, 1);
    EXPECT_EQ(p.Call("ApplyPatch", 4), 0);
    closeAll(closed);
    // In every round, the reopen included, the output holds just the three bytes written before
    // the first callback.
    EXPECT_EQ(readFile(path("out")), "\x60\x63\x62");
  }
  // All three are opened for reading and writing, so the refusal below cannot come from a
  // read-only destination.
  ASSERT_EQ(open(1, "src", 1004), 0);
  ASSERT_EQ(open(2, "patch", 1004), 0);
  ASSERT_EQ(open(3, "out", 1004), 0);
  for (double destination : {1.0, 2.0}) {
    VmSetTop(L, 0);
    for (double id : {1.0, 2.0, destination}) VmPushNumber(L, id);
    EXPECT_EQ(p.Call("ApplyPatch", 3), ERR_WRONGUSAGE) << destination;
  }
  // -1 matches no identifier, so all three must close without error.
  closeAll(-1);
  // The refused calls left source and patch untouched.
  EXPECT_EQ(readFile(path("src")), source);
  EXPECT_EQ(readFile(path("patch")), patch);
}

TEST_F(DosDataTest, DefineVirtualFileNamesARange) {
  // Sixteen bytes whose characters show their own offsets.
  std::ofstream(path("data"), std::ios::binary) << "0123456789abcdef";
  auto define = [&](const std::string& file, double offset, double size, const char* name) {
    VmSetTop(L, 0);
    VmPushString(L, file.c_str());
    VmPushNumber(L, offset);
    VmPushNumber(L, size);
    VmPushString(L, name);
    return p.Call("DefineVirtualFile", 4);
  };
  // Offset 4 and size 8 name bytes 4 to 11: "456789ab".
  ASSERT_EQ(define(path("data"), 4, 8, "middle.txt"), 0);
  std::string outer = topString();
  ASSERT_EQ(call1("FileToString", outer), 0);
  // FileToString's text sits at index 1, below its length.
  EXPECT_EQ(std::string(VmToString(L, 1), VmStrLen(L, 1)), "456789ab");
  // A virtual file can itself be cut: offset 2 and size 3 of "456789ab" give "678".
  ASSERT_EQ(define(outer, 2, 3, "inner.txt"), 0);
  ASSERT_EQ(call1("FileToString", topString()), 0);
  EXPECT_EQ(std::string(VmToString(L, 1), VmStrLen(L, 1)), "678");
  // Offset 6 plus size 3 is 9, past the outer file's 8 bytes, so the range is refused.
  EXPECT_EQ(define(outer, 6, 3, "past.txt"), ERR_WRONGUSAGE);
  // A zero size and, below, an empty name are both refused.
  EXPECT_EQ(define(path("data"), 0, 0, "empty.txt"), ERR_WRONGUSAGE);
  EXPECT_EQ(define(path("data"), 0, 4, ""), ERR_WRONGUSAGE);
}

}  // namespace
