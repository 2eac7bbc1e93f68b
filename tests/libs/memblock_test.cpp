// The memory-block commands called by name: typed access and its bounds,
// fills and copies, the dump's layout, ranges whose sums would wrap in 32
// bits, tables, file transfers and blocks that wrap virtual files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/engine.h"
#include "libs/libs.h"
#include "runtime/runtime.h"
#include "tests/support/harness.h"

namespace {

// A command argument: a number or a string.
struct Arg {
  // Holds the argument as either a number or a string. `call()` pushes the number alternative with
  // `VmPushNumber` and the string alternative with its length, so embedded zero bytes reach the
  // command.
  std::variant<double, std::string> v;
  Arg(double d) : v(d) {}
  // Without this exact match, a literal 0 in an argument list would be ambiguous between
  // `Arg(double)` and `Arg(const char*)`, since 0 is also a null pointer constant; the int is
  // widened to double so commands always see a number.
  Arg(int i) : v(static_cast<double>(i)) {}
  // The `std::string(s)` conversion stops at the first zero byte, so literals with embedded zeros
  // must come in through the `std::string` overload instead.
  Arg(const char* s) : v(std::string(s)) {}
  Arg(std::string s) : v(std::move(s)) {}
};
using Result = std::variant<std::monostate, double, std::string>;

// The type and byte-order codes that the commands take as plain numbers. `INTEGER` and `NATIVE`
// share the value 1 and are told apart only by the argument position they fill.
constexpr double INTEGER = 1, STRING = 3, SHORT = 6, BYTE = 7, FLOAT = 11, DOUBLE = 12;
constexpr double NATIVE = 1, LITTLE = 2;

class MemBlockTest : public ::testing::Test {
 protected:
  PlayerHarness p;
  // Members are initialised in declaration order, so `p` is fully built before `L` copies its
  // state pointer; swapping the two declarations would read an unbuilt harness.
  VmState* L = p.L;

  void SetUp() override {
    // The globals table is pushed for `OpenMemBlockLibrary` to work on. The stack is then emptied
    // so each test's first pushed argument sits at index 1.
    VmPushValue(L, VM_GLOBALS_INDEX);
    ASSERT_EQ(OpenMemBlockLibrary(L), 0);
    VmSetTop(L, 0);
  }

  ErrorCode call(const char* name, const std::vector<Arg>& args) {
    // Emptying the stack first means the results of the previous command are gone, so results must
    // be read before the next `call()`.
    VmSetTop(L, 0);
    for (const Arg& a : args) {
      if (const double* d = std::get_if<double>(&a.v))
        VmPushNumber(L, *d);
      else
        VmPushLString(L, std::get<std::string>(a.v).data(), std::get<std::string>(a.v).size());
    }
    return p.Call(name, static_cast<int>(args.size()));
  }
  // Uses the length rather than the zero terminator, so a result such as "hi\0\0" compares in
  // full.
  std::string topString() { return std::string(VmToString(L, -1), VmStrLen(L, -1)); }
  // The block's bytes, read back one by one.
  std::string bytes(double id, int count) {
    std::string out;
    for (int i = 0; i < count; i++) {
      EXPECT_EQ(call("Peek", {id, double(i), BYTE}), 0);
      // `Peek` returns 0..255 as a number; the cast through `uint8_t` turns values like 0x80 back
      // into the raw byte instead of a sign-mangled char.
      out += static_cast<char>(static_cast<uint8_t>(VmToNumber(L, -1)));
    }
    return out;
  }
};

// One command on a fresh 8-byte block (id 1) that the setup calls filled;
// then the expected code and, on success, the expected result.
TEST_F(MemBlockTest, EdgeCases) {
  struct Step {
    const char* name;
    std::vector<Arg> args;
  };
  struct Case {
    const char* what;
    std::vector<Step> setup;
    Step step;
    ErrorCode code;
    // Left as monostate when the step's result is not checked.
    Result result = {};
    std::string after = {};  // the block's 8 bytes afterwards, when not empty
  };
  // The block's content after the setup fill; refused writes compare against it to show that
  // nothing was touched.
  const std::string zero8(8, '\0');
  // Worked examples. "peek big after little": the little-endian poke stores 01 00 00 00, and the
  // default big-endian peek reads 0x01000000 = 16777216. "poke at 5": a 4-byte integer would end
  // at 9, past the 8 bytes. "string needs its zero": "abc" plus its terminator at 5 also ends at
  // 9. "fill shorts": 0x0102 over 4 bytes from offset 2 gives bytes 2..5 = 01 02 01 02. "fill
  // integers": 0x01020304 repeats as 01 02 03 04 twice.
  const Case cases[] = {
      {"poke big-endian", {}, {"Poke", {1, 0, 1}}, 0, {}, std::string("\0\0\0\1\0\0\0\0", 8)},
      {"poke little-endian",
       {},
       {"Poke", {1, 0, 1, INTEGER, LITTLE}},
       0,
       {},
       std::string("\1\0\0\0\0\0\0\0", 8)},
      {"peek big after little",
       {{"Poke", {1, 0, 1, INTEGER, LITTLE}}},
       {"Peek", {1, 0}},
       0,
       16777216.0},
      {"peek native",
       {{"Poke", {1, 0, 1, INTEGER, LITTLE}}},
       {"Peek", {1, 0, INTEGER, NATIVE}},
       0,
       1.0},
      {"short orders",
       {},
       {"Poke", {1, 2, 0x1234, SHORT, LITTLE}},
       0,
       {},
       std::string("\0\0\x34\x12\0\0\0\0", 8)},
      {"unsigned integer", {{"FillMem", {1, 255, 8}}}, {"Peek", {1, 0}}, 0, 4294967295.0},
      {"unsigned short", {{"FillMem", {1, 255, 8}}}, {"Peek", {1, 0, SHORT}}, 0, 65535.0},
      {"double big-endian",
       {},
       {"Poke", {1, 0, 1.5, DOUBLE}},
       0,
       {},
       std::string("\x3f\xf8\0\0\0\0\0\0", 8)},
      {"float little",
       {},
       {"Poke", {1, 4, 1.5, FLOAT, LITTLE}},
       0,
       {},
       std::string("\0\0\0\0\0\0\xc0\x3f", 8)},
      {"poke at 4", {}, {"Poke", {1, 4, 7}}, 0, {}, std::string("\0\0\0\0\0\0\0\7", 8)},
      {"poke at 5", {}, {"Poke", {1, 5, 7}}, ERR_MEMRANGE, {}, zero8},
      {"byte at 7", {}, {"Poke", {1, 7, 7, BYTE}}, 0, {}, std::string("\0\0\0\0\0\0\0\7", 8)},
      {"byte at 8", {}, {"Poke", {1, 8, 7, BYTE}}, ERR_MEMRANGE, {}, zero8},
      {"double at 1", {}, {"Poke", {1, 1, 1.5, DOUBLE}}, ERR_MEMRANGE, {}, zero8},
      {"negative offset", {}, {"Peek", {1, -1}}, ERR_MEMRANGE},
      {"no width", {}, {"Poke", {1, 0, 1, 2}}, ERR_WRONGUSAGE},
      {"string fits", {}, {"Poke", {1, 4, "abc", STRING}}, 0, {}, std::string("\0\0\0\0abc\0", 8)},
      {"string needs its zero", {}, {"Poke", {1, 5, "abc", STRING}}, ERR_MEMRANGE, {}, zero8},
      {"peek text stops",
       {{"Poke", {1, 0, "hi\x01x", STRING}}},
       {"Peek", {1, 0, STRING}},
       0,
       std::string("hi")},
      {"peek exact length",
       {{"Poke", {1, 0, "hi", STRING}}},
       {"Peek", {1, 0, STRING, 4}},
       0,
       std::string("hi\0\0", 4)},
      {"peek length past end", {}, {"Peek", {1, 6, STRING, 3}}, ERR_MEMRANGE},
      {"fill count 0", {}, {"FillMem", {1, 65, 0}}, 0, {}, zero8},
      {"fill shorts",
       {},
       {"FillMem", {1, 0x0102, 4, 2, SHORT}},
       0,
       {},
       std::string("\0\0\1\2\1\2\0\0", 8)},
      {"odd short fill", {}, {"FillMem", {1, 1, 3, 0, SHORT}}, ERR_WRONGUSAGE, {}, zero8},
      {"odd short offset", {}, {"FillMem", {1, 1, 2, 1, SHORT}}, ERR_WRONGUSAGE, {}, zero8},
      {"fill integers", {}, {"FillMem", {1, 0x01020304, 8, 0, INTEGER}}, 0, {}, "\1\2\3\4\1\2\3\4"},
      {"fill past end", {}, {"FillMem", {1, 1, 4, 5}}, ERR_MEMRANGE, {}, zero8},
      {"copy to itself", {}, {"CopyMem", {1, 1, 4}}, ERR_WRONGUSAGE},
      {"copy between",
       {{"AllocMem", {2, 4}}, {"FillMem", {2, 9, 4}}},
       {"CopyMem", {2, 1, 4, 0, 3}},
       0,
       {},
       std::string("\0\0\0\t\t\t\t\0", 8)},
      {"copy past end", {{"AllocMem", {2, 4}}}, {"CopyMem", {2, 1, 4, 0, 5}}, ERR_MEMRANGE},
      {"alloc 0", {}, {"AllocMem", {3, 0}}, ERR_MEM},
      {"unknown block", {}, {"Peek", {9, 0}}, ERR_FINDMEMBLK},
      {"string whole block",
       {{"Poke", {1, 0, "abcdefg", STRING}}},
       {"GetMemString", {1, 2}},
       0,
       std::string("cdefg\0", 6)},
      {"string past end", {}, {"GetMemString", {1, 2, 7}}, ERR_WRONGUSAGE},
      {"pointer at end", {}, {"GetMemPointer", {1, 8}}, ERR_WRONGUSAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Block 1 is allocated on every round, so `AllocMem` must succeed on an id already in use; the
    // fill then zeroes all 8 bytes.
    ASSERT_EQ(call("AllocMem", {1, 8}), 0);
    ASSERT_EQ(call("FillMem", {1, 0, 8}), 0);
    for (const Step& s : c.setup) ASSERT_EQ(call(s.name, s.args), 0) << s.name;
    EXPECT_EQ(call(c.step.name, c.step.args), c.code);
    // Results are checked only on success and only when the case names one, so error cases need no
    // result.
    if (c.code == 0 && std::holds_alternative<double>(c.result)) {
      EXPECT_EQ(VmToNumber(L, -1), std::get<double>(c.result));
    }
    if (c.code == 0 && std::holds_alternative<std::string>(c.result)) {
      EXPECT_EQ(topString(), std::get<std::string>(c.result));
    }
    if (!c.after.empty()) {
      EXPECT_EQ(bytes(1, 8), c.after);
    }
    // Frees the second block that some setups allocate; the return code is ignored because most
    // cases never made one.
    call("FreeMem", {2});
  }
}

// Large fills take other paths: the pattern must come out the same at
// every alignment, up to the last byte and no further, for every type.
TEST_F(MemBlockTest, LargeFillsKeepThePattern) {
  // 5 MiB plus 64 bytes, i.e. 5242944.
  const int size = (5 << 20) + 64;
  ASSERT_EQ(call("AllocMem", {1, size}), 0);
  struct Case {
    double type;
    int offset, width;
  } cases[] = {{SHORT, 2, 2}, {INTEGER, 4, 4}, {INTEGER, 24, 4}, {SHORT, 30, 2},
               {BYTE, 0, 1},  {BYTE, 7, 1},    {BYTE, 33, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << " at " << c.offset);
    ASSERT_EQ(call("FillMem", {1, 0, size}), 0);
    // Leaves 32 to 47 bytes of zeros after the fill, so the check also sees that nothing runs past
    // the count. For widths 2 and 4 the count stays a multiple of the width: `INTEGER` at 24 gives
    // 5242944 − 32 − 8 = 5242904 = 4 × 1310726. Byte fills lose 5 more, e.g. 5242944 − 32 − 1 − 5
    // = 5242906 at offset 33.
    int count = size - 32 - c.offset % 16 - (c.width == 1 ? 5 : 0);
    ASSERT_EQ(call("FillMem", {1, 0x01020304, count, c.offset, c.type}), 0);
    // A `STRING` peek with an explicit length returns the whole block, zeros included.
    ASSERT_EQ(call("Peek", {1, 0, STRING, size}), 0);
    size_t length = 0;
    const char* got = VmToString(L, -1);
    length = VmStrLen(L, -1);
    ASSERT_EQ(length, static_cast<size_t>(size));
    // A unit of width w holds the low w bytes of the value, high byte first.
    for (int at = 0; at < size; at++) {
      char want = 0;
      if (at >= c.offset && at < c.offset + count)
        want = static_cast<char>(4 - c.width + 1 + (at - c.offset) % c.width);
      if (got[at] != want) {
        ADD_FAILURE() << "byte " << at << " is " << int(got[at]) << ", not " << int(want);
        // Stops at the first mismatch so a broken fill reports one failure, not millions.
        break;
      }
    }
    // Drops the 5 MiB string before the next round.
    VmSetTop(L, 0);
  }
}

// A block made from a bare pointer with size 0 has no known length. Commands that need the length
// refuse it, while `Peek` still reads through it.
TEST_F(MemBlockTest, UnsizedBlockAndSignedTables) {
  ASSERT_EQ(call("AllocMem", {1, 4}), 0);
  ASSERT_EQ(call("FillMem", {1, 0xFF, 4}), 0);
  ASSERT_EQ(call("GetMemPointer", {1}), 0);
  void* pointer = VmToUserdata(L, -1);
  VmSetTop(L, 0);
  // Pushed by hand because `Arg` cannot carry a light userdata: id 2, block 1's address, size 0.
  VmPushNumber(L, 2);
  VmPushLightUserdata(L, pointer);
  VmPushNumber(L, 0);
  ASSERT_EQ(p.Call("AllocMemFromPointer", 3), 0);
  EXPECT_EQ(call("GetMemString", {2, 0}), ERR_WRONGUSAGE);
  EXPECT_EQ(call("DumpMem", {2}), ERR_WRONGUSAGE);
  EXPECT_EQ(call("Peek", {2, 0}), 0);  // unchecked, but a plain read
  // Four 0xFF bytes read big-endian and unsigned give 4294967295.
  EXPECT_EQ(VmToNumber(L, -1), 4294967295.0);

  // INTEGER stays unsigned with "signed"; SHORT turns signed.
  struct Case {
    double type;
    bool isSigned;
    double first;
  } cases[] = {{INTEGER, true, 4294967295.0}, {SHORT, true, -1}, {SHORT, false, 65535}};
  for (const Case& c : cases) {
    VmSetTop(L, 0);
    VmPushNumber(L, 1);
    VmPushNumber(L, c.type);
    VmNewTable(L);
    SetTableFieldNumber(L, "signed", c.isSigned ? 1 : 0);
    ASSERT_EQ(p.Call("MemToTable", 3), 0);
    // The result table starts at index 0. A signed `SHORT` reads FF FF as −1; an unsigned one
    // reads it as 65535.
    VmRawGetI(L, -1, 0);
    EXPECT_EQ(VmToNumber(L, -1), c.first) << c.type;
  }
  // Block 2 borrows block 1's bytes; only block 2 is freed here.
  EXPECT_EQ(call("FreeMem", {2}), 0);
}

TEST_F(MemBlockTest, DumpOfTwentyBytesIsTwoLines) {
  ASSERT_EQ(call("AllocMem", {1, 20}), 0);
  ASSERT_EQ(call("FillMem", {1, 0, 20}), 0);
  // 18 characters plus the terminator fill bytes 0..18; byte 19 keeps the earlier zero.
  ASSERT_EQ(call("Poke", {1, 0, "Hello, memory!\n\x80yz", STRING}), 0);
  testing::internal::CaptureStdout();
  ErrorCode code = call("DumpMem", {1});
  // Flushes so that buffered dump output reaches the capture before it is read.
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(code, 0);
  // Bytes outside the printable range (0x0a, 0x80, 0x00) show as dots. The second line lacks 12 of
  // its 16 bytes, and at 3 characters each that gives the 36 spaces of padding before the text
  // column.
  EXPECT_EQ(out,
            "00000000: 48 65 6c 6c 6f 2c 20 6d 65 6d 6f 72 79 21 0a 80 Hello, memory!..\n"
            "00000010: 79 7a 00 00 " +
                std::string(36, ' ') + "yz..\n");
}

// Offsets and counts near 2^31 whose 32-bit sums or products wrap: each
// must be refused before anything is touched (ASan reports any access).
TEST_F(MemBlockTest, WrappingRangesAreRefused) {
  ASSERT_EQ(call("AllocMem", {1, 16}), 0);
  ASSERT_EQ(call("AllocMem", {2, 16}), 0);
  // `big` is 2^31 − 1, so adding even a 4-byte width overflows a signed 32-bit sum. `huge` items
  // of 4 bytes make 0x100000004, whose low 32 bits are just 4.
  const double big = 2147483647, huge = 0x40000001;
  struct Case {
    const char* name;
    std::vector<Arg> args;
  } cases[] = {
      {"Poke", {1, big, 1}},           {"Poke", {1, big - 2, 1.0, DOUBLE}},
      {"Poke", {1, big, "x", STRING}}, {"Peek", {1, big - 1, STRING, 4}},
      {"FillMem", {1, 1, big, 4}},     {"FillMem", {1, 1, 8, big - 3, INTEGER}},
      {"CopyMem", {1, 2, big, 0, 4}},  {"CopyMem", {1, 2, 8, big - 1, 0}},
      {"DumpMem", {1, big, 4}},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.name, c.args), ERR_MEMRANGE) << c.name;
  VmSetTop(L, 0);
  VmPushNumber(L, 1);
  VmPushNumber(L, INTEGER);
  VmNewTable(L);
  SetTableFieldNumber(L, "items", huge);
  // A count of `huge` integers would pass a check done in 32 bits, so this refusal shows the
  // product is checked without wrapping.
  EXPECT_EQ(p.Call("MemToTable", 3), ERR_MEMRANGE);
}

TEST_F(MemBlockTest, TableToMemKeepsWhatFitted) {
  ASSERT_EQ(call("AllocMem", {1, 6}), 0);
  ASSERT_EQ(call("FillMem", {1, 0, 6}), 0);
  VmSetTop(L, 0);
  VmNewTable(L);
  for (int i = 0; i < 3; i++) {
    VmPushNumber(L, 0x0A0B + i);
    // Keys 0, 1 and 2: the table is read from index 0.
    VmRawSetI(L, -2, i);
  }
  VmPushNumber(L, 1);
  VmPushNumber(L, SHORT);
  VmNewTable(L);
  SetTableFieldNumber(L, "offset", 1);
  // Three shorts from offset 1 need bytes 1..6, but the block ends at 5, so the third is refused.
  ASSERT_EQ(p.Call("TableToMem", 4), ERR_MEMRANGE);
  // The two shorts that fitted stay written, each with its low byte first; byte 5 stays zero.
  EXPECT_EQ(bytes(1, 6), std::string("\0\x0b\x0a\x0c\x0a\0", 6));
}

TEST_F(MemBlockTest, FileTransfers) {
  char templ[] = "/tmp/qmmemXXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  std::string dir = templ, in = dir + "/in", out = dir + "/out";
  // The file holds the six bytes "abcdef".
  std::ofstream(in, std::ios::binary) << "abcdef";
  ASSERT_EQ(call("AllocMem", {1, 8}), 0);
  ASSERT_EQ(call("OpenFile", {1, in, 1005}), 0);
  ASSERT_EQ(call("OpenFile", {2, out, 1006}), 0);
  // The errors here show that file 1 is only for reading and file 2 only for writing.
  EXPECT_EQ(call("ReadMem", {2, 1, 4}), ERR_WRITEONLY);
  EXPECT_EQ(call("WriteMem", {1, 1, 4}), ERR_READONLY);
  EXPECT_EQ(call("ReadMem", {1, 1, 4, -1}), ERR_WRONGUSAGE);
  // Offset 5 plus 4 bytes would end at 9 in an 8-byte block.
  EXPECT_EQ(call("ReadMem", {1, 1, 4, 5}), ERR_MEMRANGE);
  // Two '.' bytes at the start make it visible where the read lands.
  ASSERT_EQ(call("FillMem", {1, 0x2E, 2}), 0);
  EXPECT_EQ(call("ReadMem", {1, 1, 4, 2}), 0);
  // Only "ef" is left in the file, so asking for 4 bytes fails.
  EXPECT_EQ(call("ReadMem", {1, 1, 4}), ERR_READ);  // two bytes left
  EXPECT_EQ(bytes(1, 6), "..abcd") << "a short read leaves the block as it was";
  // A file whose size the system does not tell (it says 0): the bytes it
  // has arrive, and a read past them changes nothing either.
  const char* unsized = "/proc/self/oom_score_adj";
  std::ifstream own(unsized, std::ios::binary);
  const std::string adjust(std::istreambuf_iterator<char>(own), {});
  // The 2..6 bytes fit in the 8-byte block from offset 2.
  ASSERT_GE(adjust.size(), 2u);
  ASSERT_LE(adjust.size(), 6u);
  const double length = static_cast<double>(adjust.size());
  ASSERT_EQ(call("OpenFile", {4, unsized, 1005}), 0);
  EXPECT_EQ(call("ReadMem", {4, 1, length, 2}), 0);
  EXPECT_EQ(call("CloseFile", {4}), 0);
  const std::string read = bytes(1, 8);
  EXPECT_EQ(read.substr(0, 2 + adjust.size()), ".." + adjust);
  ASSERT_EQ(call("OpenFile", {4, unsized, 1005}), 0);
  // One byte more than the file holds: the read fails and the block stays as it was.
  EXPECT_EQ(call("ReadMem", {4, 1, length + 1}), ERR_READ);
  EXPECT_EQ(bytes(1, 8), read);
  EXPECT_EQ(call("CloseFile", {4}), 0);
  ASSERT_EQ(call("CloseFile", {1}), 0);
  // Reopened so the read starts again at "abcd".
  ASSERT_EQ(call("OpenFile", {1, in, 1005}), 0);
  ASSERT_EQ(call("ReadMem", {1, 1, 4, 2}), 0);
  EXPECT_EQ(call("WriteMem", {2, 1, 4, 2}), 0);
  // Closing before reading the file back, so the written bytes are in it.
  EXPECT_EQ(call("CloseFile", {2}), 0);
  std::ifstream written(out, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "abcd");
  // A full device: the unbuffered write reports the short transfer.
  ASSERT_EQ(call("SetIOMode", {1}), 0);
  ASSERT_EQ(call("OpenFile", {3, "/dev/full", 1006}), 0);
  // Every write to /dev/full fails for lack of space.
  EXPECT_EQ(call("WriteMem", {3, 1, 4}), ERR_WRITE);
  EXPECT_EQ(call("CloseFile", {3}), 0);
  std::system(("rm -rf " + dir).c_str());
}

TEST_F(MemBlockTest, BlockOnVirtualFileOutlivesItsChanges) {
  ASSERT_EQ(call("DefineVirtualFileFromString", {"ABCD", "v.bin", 1}), 0);
  std::string name = topString();
  // Only the name returned by the define call is accepted; the name passed in is not.
  EXPECT_EQ(call("AllocMemFromVirtualFile", {1, "v.bin"}), ERR_WRONGUSAGE);
  ASSERT_EQ(call("AllocMemFromVirtualFile", {1, name}), 0);
  EXPECT_EQ(call("Peek", {1, 0}), 0);
  // "ABCD" read as a big-endian integer is 0x41424344.
  EXPECT_EQ(VmToNumber(L, -1), 0x41424344);
  // A 4-byte integer at offset 1 would end past the 4-byte file.
  EXPECT_EQ(call("Poke", {1, 1, 4}), ERR_MEMRANGE);

  // Growing the file moves its bytes; the block follows them.
  ASSERT_EQ(call("OpenFile", {1, name, 1004}), 0);
  ASSERT_EQ(call("Seek", {1, 4}), 0);
  // Writing from position 4 makes the file 4 + 200000 = 200004 bytes, the size checked below.
  ASSERT_EQ(call("WriteString", {1, std::string(200000, 'z')}), 0);
  ASSERT_EQ(call("CloseFile", {1}), 0);
  EXPECT_EQ(call("Peek", {1, 199999, BYTE}), 0);
  EXPECT_EQ(VmToNumber(L, -1), 'z');
  ASSERT_EQ(call("GetAttribute", {OBJTYPE_MEMORY, 1, ATTRSIZE}), 0);
  EXPECT_EQ(VmToNumber(L, -1), 200004);
  // Id 0 with `ATTRCOUNT` asks for the number of blocks; only block 1 is alive here.
  ASSERT_EQ(call("GetAttribute", {OBJTYPE_MEMORY, 0, ATTRCOUNT}), 0);
  EXPECT_EQ(VmToNumber(L, -1), 1);
  EXPECT_EQ(call("GetAttribute", {OBJTYPE_MEMORY, 2, ATTRSIZE}), ERR_FINDMEMBLK);
  EXPECT_EQ(call("GetAttribute", {OBJTYPE_MEMORY, 1, ATTRWIDTH}), ERR_UNKNOWNATTR);

  // Undefined while the block uses it: the bytes stay until the block goes.
  ASSERT_EQ(call("UndefineVirtualStringFile", {name}), 0);
  EXPECT_EQ(call("Peek", {1, 0, BYTE}), 0);
  EXPECT_EQ(VmToNumber(L, -1), 'A');
  EXPECT_EQ(call("FreeMem", {1}), 0);

  // A second block and shut-down with the file still defined.
  ASSERT_EQ(call("DefineVirtualFileFromString", {"xy", "w.bin"}), 0);
  // Block 2 is left alive on purpose so that the harness ends with it and its file still defined.
  ASSERT_EQ(call("AllocMemFromVirtualFile", {2, topString()}), 0);
}

// A virtual file made without a copy reads the script's own text: a block
// over it reads that text, and every command that would write into it is
// refused, so the text (shared by every equal string) stays as it was.
TEST_F(MemBlockTest, BlockOnAScriptTextIsReadOnly) {
  // With no third argument the file is not copied, so block 1 lies over the script's own "hello".
  ASSERT_EQ(call("DefineVirtualFileFromString", {"hello", "t.bin"}), 0);
  ASSERT_EQ(call("AllocMemFromVirtualFile", {1, topString()}), 0);
  ASSERT_EQ(call("DefineVirtualFileFromString", {"ABCD", "c.bin", 1}), 0);
  const std::string copied = topString();
  ASSERT_EQ(call("AllocMemFromVirtualFile", {2, copied}), 0);
  ASSERT_EQ(call("OpenFile", {1, copied, 1005}), 0);
  struct {
    const char* name;
    std::vector<Arg> args;
  } writes[] = {
      {"Poke", {1, 0, 65, BYTE}}, {"Poke", {1, 0, "J", STRING}}, {"FillMem", {1, 65, 2}},
      {"CopyMem", {2, 1, 2}},     {"ReadMem", {1, 1, 2}},
  };
  // Every command that would write into block 1 is refused, including `CopyMem` from block 2 and
  // `ReadMem` from the open file.
  for (const auto& w : writes) EXPECT_EQ(call(w.name, w.args), ERR_READONLY) << w.name;
  VmSetTop(L, 0);
  VmNewTable(L);
  VmPushNumber(L, 65);
  VmRawSetI(L, -2, 0);
  VmPushNumber(L, 1);
  VmPushNumber(L, BYTE);
  // `TableToMem` with no options table is refused the same way.
  EXPECT_EQ(p.Call("TableToMem", 3), ERR_READONLY);
  EXPECT_EQ(bytes(1, 5), "hello");
  // A fresh "hello" shares its text with the file's string, so reading it unchanged shows the
  // refusals kept the shared text intact.
  VmPushString(L, "hello");
  EXPECT_EQ(std::string(VmToString(L, -1)), "hello");
  // A copy of its own is the block's to change.
  EXPECT_EQ(call("Poke", {2, 0, 97, BYTE}), 0);
  EXPECT_EQ(call("CopyMem", {1, 2, 2}), 0);
  EXPECT_EQ(bytes(2, 4), "heCD");
  EXPECT_EQ(call("CloseFile", {1}), 0);
}

}  // namespace
