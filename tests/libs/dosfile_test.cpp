// The dos library's file commands called by name on real files: value
// byte orders, character and line reading, the I/O modes, identifiers,
// whole-file commands and the errors that must never read as success.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "engine/engine.h"
#include "libs/libs.h"
#include "runtime/runtime.h"
#include "tests/support/harness.h"

namespace {

using Arg = std::variant<double, std::string, bool>;

// A fresh temporary directory per test, removed at teardown. call pushes each argument by the type
// it holds and runs the named command, leaving its results on the stack.
class DosFileTest : public ::testing::Test {
 protected:
  PlayerHarness p;
  VmState* L = p.L;
  std::string dir;

  void SetUp() override {
    char templ[] = "/tmp/qmdosXXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

  std::string path(const char* name) { return dir + "/" + name; }

  ErrorCode call(const char* name, const std::vector<Arg>& args) {
    VmSetTop(L, 0);
    for (const Arg& a : args) {
      if (const double* d = std::get_if<double>(&a))
        VmPushNumber(L, *d);
      else if (const std::string* s = std::get_if<std::string>(&a))
        VmPushLString(L, s->data(), s->size());
      else
        VmPushBoolean(L, std::get<bool>(a));
    }
    return p.Call(name, static_cast<int>(args.size()));
  }
  std::string topString() { return std::string(VmToString(L, -1), VmStrLen(L, -1)); }

  // Both helpers use binary streams, so the bytes compared are exactly the bytes on disk.
  static void writeFile(const std::string& name, const std::string& bytes) {
    std::ofstream(name, std::ios::binary) << bytes;
  }
  static std::string readFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(DosFileTest, WrittenValuesAreTheSameBytesInBothIoModes) {
  // Each I/O mode must write the same 14 bytes.
  for (double mode : {0.0, 1.0}) {
    SCOPED_TRACE(mode);
    std::string name = path("values.bin");
    ASSERT_EQ(call("SetIOMode", {mode}), 0);
    ASSERT_EQ(call("OpenFile", {1.0, name, 1006.0}), 0);
    // Worked: WriteInt of 1 writes 00 00 00 01, big-endian by default; with true as third argument
    // it writes 01 00 00 00.
    EXPECT_EQ(call("WriteInt", {1.0, 1.0}), 0);
    EXPECT_EQ(call("WriteInt", {1.0, 1.0, true}), 0);
    // A float of width 4 writes 1.5 as the IEEE single 3F C0 00 00, and WriteShort of 65534 gives
    // FF FE.
    EXPECT_EQ(call("WriteFloat", {1.0, 1.5, 4.0}), 0);
    EXPECT_EQ(call("WriteShort", {1.0, 65534.0}), 0);
    // A width of 6 is refused and writes nothing, so the file stays at 14 bytes.
    EXPECT_EQ(call("WriteFloat", {1.0, 1.5, 6.0}), ERR_WRONGUSAGE);
    EXPECT_EQ(call("CloseFile", {1.0}), 0);
    EXPECT_EQ(readFile(name), std::string("\0\0\0\1\1\0\0\0\x3f\xc0\0\0\xff\xfe", 14));
  }
}

// Every writer of a fixed-width integer, to a file and into a memory block
// written out to a file, with values at the ends of the signed and the
// unsigned ranges: a number in either range keeps its low bits (so an
// unsigned 32-bit field reads back as it was written); beyond both, the file
// writers saturate and Poke keeps the low bits of the whole number.
TEST_F(DosFileTest, IntegerFieldsKeepTheLowBitsOfEitherRange) {
  // Pushes the globals table, into which OpenMemBlockLibrary opens the memory block commands used
  // below.
  VmPushValue(L, VM_GLOBALS_INDEX);
  ASSERT_EQ(OpenMemBlockLibrary(L), 0);
  // 1006 is OpenFile's write mode; the others are the type and order codes the block commands
  // take.
  constexpr double MODE_WRITE = 1006, INTEGER = 1, SHORT = 6, BYTE = 7, LITTLE = 2;
  struct Case {
    const char* name;
    double value;
    uint32_t file;    // the word WriteShort and WriteInt keep the low bits of
    uint32_t memory;  // the word WriteByte and the block writers keep the low bits of
  } cases[] = {
      {"one", 1, 0x00000001, 0x00000001},
      {"minus one", -1, 0xFFFFFFFF, 0xFFFFFFFF},
      {"unsigned top", 4294967295.0, 0xFFFFFFFF, 0xFFFFFFFF},
      {"above the signed top", 2147483648.0, 0x80000000, 0x80000000},
      {"signed bottom", -2147483648.0, 0x80000000, 0x80000000},
      {"70000", 70000, 0x00011170, 0x00011170},
      {"fraction", 65535.9, 0x0000FFFF, 0x0000FFFF},
      {"negative fraction", -2.5, 0xFFFFFFFE, 0xFFFFFFFE},
      {"beyond the unsigned top", 4294967296.0, 0x7FFFFFFF, 0x00000000},
      {"below the signed bottom", -3e9, 0x80000000, 0x80000000},
  };
  // be writes the low bytes of w most significant first, and le least significant first.
  auto be = [](uint32_t w, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; i--) out += static_cast<char>(w >> (8 * i));
    return out;
  };
  auto le = [](uint32_t w, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; i++) out += static_cast<char>(w >> (8 * i));
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Worked: 70000 is 0x11170, so WriteShort keeps 11 70 and WriteInt writes 00 01 11 70;
    // fractions are cut toward zero, so -2.5 becomes -2, 0xFFFFFFFE.
    const double v = c.value;
    std::string name = path("fields.bin");
    ASSERT_EQ(call("OpenFile", {1.0, name, MODE_WRITE}), 0);
    // WriteByte follows the memory word while the other file writers saturate: 4294967296 gives 7F
    // FF FF FF through WriteInt but 00 through WriteByte.
    EXPECT_EQ(call("WriteByte", {1.0, v}), 0);
    EXPECT_EQ(call("WriteShort", {1.0, v}), 0);
    EXPECT_EQ(call("WriteInt", {1.0, v}), 0);
    EXPECT_EQ(call("WriteShort", {1.0, v, true}), 0);
    EXPECT_EQ(call("WriteInt", {1.0, v, true}), 0);
    EXPECT_EQ(call("CloseFile", {1.0}), 0);
    EXPECT_EQ(readFile(name),
              le(c.memory, 1) + be(c.file, 2) + be(c.file, 4) + le(c.file, 2) + le(c.file, 4));

    std::string block = path("block.bin");
    // Block 2 is 27 bytes, exactly the eleven fields laid out below: Poke at 0, 1, 3, 7 and 9,
    // FillMem at 13, 14 and 16, TableToMem at 20, 21 and 23.
    ASSERT_EQ(call("AllocMem", {2.0, 27.0}), 0);
    EXPECT_EQ(call("Poke", {2.0, 0.0, v, BYTE}), 0);
    EXPECT_EQ(call("Poke", {2.0, 1.0, v, SHORT}), 0);
    // Poke with no type or order writes a big-endian integer, as the expected bytes show.
    EXPECT_EQ(call("Poke", {2.0, 3.0, v}), 0);
    EXPECT_EQ(call("Poke", {2.0, 7.0, v, SHORT, LITTLE}), 0);
    EXPECT_EQ(call("Poke", {2.0, 9.0, v, INTEGER, LITTLE}), 0);
    // Here FillMem takes a byte count, then an offset: one byte at 13, two at 14, four at 16.
    EXPECT_EQ(call("FillMem", {2.0, v, 1.0, 13.0, BYTE}), 0);
    EXPECT_EQ(call("FillMem", {2.0, v, 2.0, 14.0, SHORT}), 0);
    EXPECT_EQ(call("FillMem", {2.0, v, 4.0, 16.0, INTEGER}), 0);
    // TableToMem({v}, 2, type, {offset = at}), in the machine's order.
    for (const auto& [type, at] : {std::pair{BYTE, 20.0}, {SHORT, 21.0}, {INTEGER, 23.0}}) {
      VmSetTop(L, 0);
      VmNewTable(L);
      VmPushNumber(L, v);
      // The value goes at index 0 of the table; the arguments are the table, block 2, the type and
      // an options table giving the offset.
      VmRawSetI(L, 1, 0);
      VmPushNumber(L, 2);
      VmPushNumber(L, type);
      VmNewTable(L);
      SetTableFieldNumber(L, "offset", at);
      EXPECT_EQ(p.Call("TableToMem", 4), 0) << type;
    }
    ASSERT_EQ(call("OpenFile", {1.0, block, MODE_WRITE}), 0);
    EXPECT_EQ(call("WriteMem", {1.0, 2.0, 27.0}), 0);
    EXPECT_EQ(call("CloseFile", {1.0}), 0);
    EXPECT_EQ(call("FreeMem", {2.0}), 0);
    // The TableToMem fields are expected little-endian, so this expectation holds for the
    // machine's order on a little-endian host.
    EXPECT_EQ(readFile(block), le(c.memory, 1) + be(c.memory, 2) + be(c.memory, 4) +
                                   le(c.memory, 2) + le(c.memory, 4) + le(c.memory, 1) +
                                   be(c.memory, 2) + be(c.memory, 4) + le(c.memory, 1) +
                                   le(c.memory, 2) + le(c.memory, 4));
  }
}

// WriteChr: one byte (the low 8 bits) in Latin-1; the character's UTF-8
// bytes in UTF-8, where a code that is no character (a surrogate, or above
// the last code point) is refused and writes nothing.
TEST_F(DosFileTest, WriteChrWritesOnlyCharacters) {
  constexpr double LATIN1 = 0, UTF8 = 1;
  struct Case {
    double code, encoding;
    ErrorCode error;
    std::string bytes;
  } cases[] = {
      {0x41, LATIN1, 0, "A"},
      {0x1E9, LATIN1, 0, "\xE9"},
      {0xD800, LATIN1, 0, std::string(1, '\0')},
      {0xE9, UTF8, 0, "\xC3\xA9"},
      {0xD7FF, UTF8, 0, "\xED\x9F\xBF"},
      {0xD800, UTF8, ERR_WRONGUSAGE, ""},
      {0xDFFF, UTF8, ERR_WRONGUSAGE, ""},
      {0xE000, UTF8, 0, "\xEE\x80\x80"},
      {0x10FFFF, UTF8, 0, "\xF4\x8F\xBF\xBF"},
      {0x110000, UTF8, ERR_WRONGUSAGE, ""},
  };
  // Reopening with 1006 empties the file, so a refused code leaves it empty even after the case
  // before it wrote bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::string name = path("chr.bin");
    ASSERT_EQ(call("OpenFile", {1.0, name, 1006.0}), 0);
    EXPECT_EQ(call("WriteChr", {1.0, c.code, c.encoding}), c.error);
    EXPECT_EQ(call("CloseFile", {1.0}), 0);
    EXPECT_EQ(readFile(name), c.bytes);
  }
}

// One command on file 1, with its expected error and, when it succeeds, its expected top value.
struct ReadStep {
  const char* command;
  std::vector<Arg> extra;  // after the file identifier
  ErrorCode error;
  std::variant<double, std::string> result;
};
struct ReadCase {
  const char* name;
  std::string content;
  std::vector<ReadStep> steps;
};

TEST_F(DosFileTest, ReadsValuesCharactersStringsAndLines) {
  const std::string bom("\xEF\xBB\xBF\x41", 4);
  // ReadInt reads signed and ReadShort unsigned, both big-endian unless given true; ReadChr with 1
  // decodes UTF-8 and skips a leading byte order mark; ReadString takes a count (0 for the rest)
  // and an encoding; at the end ReadLine gives "" while ReadByte fails.
  const ReadCase cases[] = {
      {"signed int", "\xFF\xFF\xFF\xFE", {{"ReadInt", {}, 0, -2.0}}},
      {"unsigned short", "\xFF\xFE", {{"ReadShort", {}, 0, 65534.0}}},
      {"little-endian int", std::string("\2\0\0\0", 4), {{"ReadInt", {true}, 0, 2.0}}},
      {"single float", std::string("\x3f\xc0\0\0", 4), {{"ReadFloat", {4.0}, 0, 1.5}}},
      {"utf-8 character", "\xC3\xA9", {{"ReadChr", {1.0}, 0, 233.0}}},
      {"bad utf-8 character", "\xC3\x41", {{"ReadChr", {1.0}, ERR_INVALIDUTF8, 0.0}}},
      {"utf-8 character cut by the end", "\xE2\x82", {{"ReadChr", {1.0}, ERR_READ, 0.0}}},
      {"byte order mark dropped", "\xEF\xBB\xBF\xC3\xA9", {{"ReadChr", {1.0}, 0, 233.0}}},
      {"rest as utf-8 drops the mark", bom, {{"ReadString", {0.0, 1.0}, 0, std::string("A")}}},
      {"rest as bytes keeps it", bom, {{"ReadString", {0.0, 0.0}, 0, bom}}},
      {"characters by count",
       "\xC3\xA9x\xC3\xA9",
       {{"ReadString", {2.0, 1.0}, 0, std::string("\xC3\xA9x")}}},
      {"too few bytes", "ab", {{"ReadBytes", {3.0}, ERR_READ, 0.0}}},
      {"lines",
       "a\r\nb",
       {{"ReadLine", {}, 0, std::string("a")},
        {"ReadLine", {}, 0, std::string("b")},
        {"ReadLine", {}, 0, std::string("")}}},
      {"byte at the end",
       "z",
       {{"ReadByte", {}, 0, 122.0}, {"Eof", {}, 0, 1.0}, {"ReadByte", {}, ERR_READ, 0.0}}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = path("read.bin");
    writeFile(name, c.content);
    // Each case gets a fresh file, opened for reading by default.
    ASSERT_EQ(call("OpenFile", {1.0, name}), 0);
    for (const ReadStep& s : c.steps) {
      SCOPED_TRACE(s.command);
      std::vector<Arg> args = {1.0};
      args.insert(args.end(), s.extra.begin(), s.extra.end());
      ErrorCode error = call(s.command, args);
      EXPECT_EQ(error, s.error);
      // Results are checked only when both the expected and the actual code are zero; a mismatch
      // has already been reported.
      if (error || s.error) continue;
      if (const double* d = std::get_if<double>(&s.result))
        EXPECT_EQ(VmToNumber(L, -1), *d);
      else
        EXPECT_EQ(topString(), std::get<std::string>(s.result));
    }
    EXPECT_EQ(call("CloseFile", {1.0}), 0);
  }
}

// Lines, characters and bytes read through the stream's buffer, mixed on
// one file with writes and seeks, in both I/O modes: every read sees the
// bytes at the file's position, every write lands there, and the position
// after a line is the byte after its line feed. The middle line is longer
// than the stream's buffer.
TEST_F(DosFileTest, ReadsWritesAndSeeksMixedOnOneFile) {
  const std::string xs(10000, 'x');
  // "alpha\r\n" fills bytes 0 to 6, "beta\n" 7 to 11, the x's 12 to 10011, their line feed 10012
  // and "gamma" 10013 to 10017: 10018 bytes in all.
  const std::string content = "alpha\r\nbeta\n" + xs + "\ngamma";  // "beta" at 7, xs at 12
  struct Step {
    const char* command;
    std::vector<Arg> extra;  // after the file identifier
    std::variant<std::monostate, double, std::string> result;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string after;  // the file's bytes once closed
  };
  // Seek with one argument is absolute, and -1 goes to the end; a second argument 0 counts from
  // the current position and 2 from the end. From 12, (-5, 0) reaches 7 and "beta"; (-5, 2)
  // reaches 10013 and "gamma".
  const Case cases[] = {
      {"every line, then the end",
       {{"ReadLine", {}, std::string("alpha")},
        {"FilePos", {}, 7.0},
        {"ReadLine", {}, std::string("beta")},
        {"ReadLine", {}, xs},
        {"Eof", {}, 0.0},
        {"ReadLine", {}, std::string("gamma")},
        {"Eof", {}, 1.0},
        {"ReadLine", {}, std::string("")}},
       content},
      {"a write after a line overwrites the next",
       {{"ReadLine", {}, std::string("alpha")},
        {"WriteBytes", {std::string("BETA")}, {}},
        {"ReadLine", {}, std::string("")},
        {"FilePos", {}, 12.0},
        {"Seek", {0.0}, {}},
        {"ReadLine", {}, std::string("alpha")},
        {"ReadLine", {}, std::string("BETA")}},
       "alpha\r\nBETA\n" + xs + "\ngamma"},
      {"seeks back into a line read",
       {{"ReadLine", {}, std::string("alpha")},
        {"Seek", {2.0}, {}},
        {"ReadChr", {}, 112.0},
        {"ReadLine", {}, std::string("ha")},
        {"ReadBytes", {2.0}, std::string("be")},
        {"ReadLine", {}, std::string("ta")},
        {"Seek", {-5.0, 0.0}, {}},
        {"ReadLine", {}, std::string("beta")},
        {"Seek", {-5.0, 2.0}, {}},
        {"ReadLine", {}, std::string("gamma")}},
       content},
      {"a write in the middle of the long line",
       {{"ReadBytes", {3.0}, std::string("alp")},
        {"ReadLine", {}, std::string("ha")},
        {"ReadLine", {}, std::string("beta")},
        {"ReadBytes", {5000.0}, std::string(5000, 'x')},
        {"WriteBytes", {std::string("yy")}, {}},
        {"ReadLine", {}, std::string(4998, 'x')},
        {"Seek", {5010.0}, {}},
        {"ReadBytes", {6.0}, std::string("xxyyxx")},
        {"FilePos", {}, 5016.0}},
       "alpha\r\nbeta\n" + std::string(5000, 'x') + "yy" + std::string(4998, 'x') + "\ngamma"},
      {"a line written at the end is read back",
       {{"Seek", {-1.0}, {}},
        {"WriteLine", {std::string("delta")}, {}},
        {"Seek", {-6.0, 2.0}, {}},
        {"ReadLine", {}, std::string("delta")},
        {"Eof", {}, 1.0},
        {"Seek", {0.0}, {}},
        {"ReadLine", {}, std::string("alpha")}},
       content + "delta\n"},
  };
  for (double mode : {0.0, 1.0}) {
    ASSERT_EQ(call("SetIOMode", {mode}), 0);
    // Worked: "BETA" overwrites bytes 7 to 10, so the next ReadLine meets only the line feed at
    // 11, giving "" and position 12. In the long-line case, 5,000 x's after "beta" bring the
    // position to 5012, "yy" fills 5012 and 5013, and 6 bytes from 5010 give "xxyyxx", ending at
    // 5016.
    for (const Case& c : cases) {
      for (bool virtualFile : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (mode != 0 ? ", unbuffered" : ", buffered") +
                     (virtualFile ? ", virtual file" : ""));
        std::string name = path("mixed.txt");
        if (virtualFile) {
          // A writable copy of the text in memory.
          ASSERT_EQ(call("DefineVirtualFileFromString", {content, std::string("mixed.txt"), true}),
                    0);
          name = topString();
        } else {
          writeFile(name, content);
        }
        // 1004 opens the file for reading and writing.
        ASSERT_EQ(call("OpenFile", {1.0, name, 1004.0}), 0);
        for (const Step& step : c.steps) {
          SCOPED_TRACE(step.command);
          std::vector<Arg> args = {1.0};
          args.insert(args.end(), step.extra.begin(), step.extra.end());
          ASSERT_EQ(call(step.command, args), 0);
          if (const double* d = std::get_if<double>(&step.result)) {
            EXPECT_EQ(VmToNumber(L, -1), *d);
          } else if (const std::string* text = std::get_if<std::string>(&step.result)) {
            EXPECT_TRUE(topString() == *text) << topString().size() << " bytes: " << topString();
          }
        }
        EXPECT_EQ(call("CloseFile", {1.0}), 0);
        // After closing, FileToString reads the whole result back, for a virtual name as for a
        // real one.
        ASSERT_EQ(call("FileToString", {name}), 0);
        EXPECT_TRUE(std::string(VmToString(L, -2), VmStrLen(L, -2)) == c.after);
        if (virtualFile) {
          // Undefining frees the name for the next round, which defines it again.
          EXPECT_EQ(call("UndefineVirtualStringFile", {name}), 0);
        }
      }
    }
  }
  // Back to I/O mode 0 for the commands that follow.
  EXPECT_EQ(call("SetIOMode", {0.0}), 0);
}

TEST_F(DosFileTest, ModesIdentifiersAndPositions) {
  std::string a = path("a.txt"), b = path("b.txt");
  writeFile(b, "0123456789");
  // Opened with 1006 for writing only, so reading fails with ERR_WRITEONLY.
  ASSERT_EQ(call("OpenFile", {1.0, a, 1006.0}), 0);
  EXPECT_EQ(call("ReadByte", {1.0}), ERR_WRITEONLY);
  // With the carriage-return switch on, "hi" ends in CR LF; switched off, "yo" ends in LF alone.
  EXPECT_EQ(call("UseCarriageReturn", {true}), 0);
  EXPECT_EQ(call("WriteLine", {1.0, std::string("hi")}), 0);
  EXPECT_EQ(call("UseCarriageReturn", {false}), 0);
  EXPECT_EQ(call("WriteLine", {1.0, std::string("yo")}), 0);
  // With UTF-8 the length counts characters.
  EXPECT_EQ(call("WriteString", {1.0, std::string("\xC3\xA9x\xC3\xA9"), 2.0, 1.0}), 0);
  // Asking 4 characters of a 3-character string, or 3 bytes of "ab", gives ERR_STRTOOSHORT and
  // writes nothing, as the file's bytes show.
  EXPECT_EQ(call("WriteString", {1.0, std::string("\xC3\xA9x\xC3\xA9"), 4.0, 1.0}),
            ERR_STRTOOSHORT);
  EXPECT_EQ(call("WriteString", {1.0, std::string("ab"), 3.0, 0.0}), ERR_STRTOOSHORT);
  // Reopening the number closes the first file, which flushes it.
  ASSERT_EQ(call("OpenFile", {1.0, b}), 0);
  EXPECT_EQ(readFile(a), "hi\r\nyo\n\xC3\xA9x");
  // Opened without a mode, b is read-only.
  EXPECT_EQ(call("WriteByte", {1.0, 65.0}), ERR_READONLY);
  // Seek to -1 places the position at the end: 10 for ten bytes.
  EXPECT_EQ(call("Seek", {1.0, -1.0}), 0);
  EXPECT_EQ(call("FilePos", {1.0}), 0);
  EXPECT_EQ(VmToNumber(L, -1), 10);
  EXPECT_EQ(call("FileLength", {1.0}), 0);
  EXPECT_EQ(VmToNumber(L, -1), 10);
  // -3 counted from the end (second argument 2) leaves the last three bytes, "789".
  EXPECT_EQ(call("Seek", {1.0, -3.0, 2.0}), 0);
  EXPECT_EQ(call("ReadString", {1.0}), 0);
  EXPECT_EQ(topString(), "789");
  // Counted from the current position 10, -20 would land before the start.
  EXPECT_EQ(call("Seek", {1.0, -20.0, 0.0}), ERR_SEEKFILE);
  EXPECT_EQ(call("CloseFile", {1.0}), 0);
  EXPECT_EQ(call("CloseFile", {1.0}), ERR_FINDFILE);

  // An automatic identifier comes back as a light userdata.
  VmSetTop(L, 0);
  // A nil identifier asks OpenFile to choose one and leave it on the stack.
  VmPushNil(L);
  VmPushString(L, b.c_str());
  ASSERT_EQ(p.Call("OpenFile", 2), 0);
  ASSERT_EQ(VmType(L, -1), VM_TYPE_LIGHTUSERDATA);
  void* id = VmToUserdata(L, -1);
  VmSetTop(L, 0);
  VmPushLightUserdata(L, id);
  EXPECT_EQ(p.Call("CloseFile", 1), 0);
  VmSetTop(L, 0);
  VmPushLightUserdata(L, id);
  // Once closed, a pointer identifier is reported as ERR_FINDARRAY, where a closed number gives
  // ERR_FINDFILE.
  EXPECT_EQ(p.Call("CloseFile", 1), ERR_FINDARRAY);

  // A file that does not exist for reading, a directory that does not exist for writing, an empty
  // name, mode 1007 and I/O mode 2 each give their own refusal.
  EXPECT_EQ(call("OpenFile", {2.0, path("missing")}), ERR_READFILE);
  EXPECT_EQ(call("OpenFile", {2.0, path("no/such/dir"), 1006.0}), ERR_WRITEFILE);
  EXPECT_EQ(call("OpenFile", {2.0, std::string(""), 1006.0}), ERR_WRONGUSAGE);
  EXPECT_EQ(call("OpenFile", {2.0, b, 1007.0}), ERR_WRONGUSAGE);
  EXPECT_EQ(call("SetIOMode", {2.0}), ERR_WRONGUSAGE);
}

// FileLines gives a line of up to 1,024 bytes whole and a longer one in
// pieces of 1,024 (carriage returns counted, though dropped), one a call.
TEST_F(DosFileTest, WholeFilesAndLines) {
  std::string name = path("lines.txt");
  const std::string x(1024, 'x'), kiloLine(1024, 'y'), crs(10, '\r');
  // Worked: the 3,000-byte line comes as 1024, 1024 and 952. Ten CRs and 1,020 c's make 1,030
  // counted bytes, split at 1,024 (the CRs dropped, leaving 1,014 c's) and 6. x followed by "z"
  // splits after the x's.
  std::string longLine = x + x + std::string(952, 'x');
  std::string text = "a\r\n\n" + longLine + "\n" + kiloLine + "\n" + kiloLine + "\r\n" + crs +
                     std::string(1020, 'c') + "\n" + x + "z\nlast";
  // StringToFile then FileToString round-trips the text; FileToString leaves the length above the
  // text.
  ASSERT_EQ(call("StringToFile", {text, name}), 0);
  ASSERT_EQ(call("FileToString", {name}), 0);
  EXPECT_EQ(VmToNumber(L, -1), text.size());
  EXPECT_EQ(std::string(VmToString(L, -2), VmStrLen(L, -2)), text);

  ASSERT_EQ(call("FileLines", {name}), 0);
  // The iterator is kept in the registry so each round can clear the stack and fetch it again.
  VmRef iterator = VmCreateReference(L, VM_REGISTRY_INDEX);
  std::vector<std::string> lines;
  // Twenty calls bound the loop; twelve pieces are expected before nil.
  for (int i = 0; i < 20; i++) {
    VmSetTop(L, 0);
    VmRawGetI(L, VM_REGISTRY_INDEX, iterator);
    ASSERT_EQ(VmCall(L, 0, 1), 0);
    if (VmType(L, -1) == VM_TYPE_NIL) break;
    lines.push_back(topString());
  }
  VmReleaseReference(L, VM_REGISTRY_INDEX, iterator);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", x, x, std::string(952, 'x'), kiloLine,
                                             kiloLine, std::string(1014, 'c'), std::string(6, 'c'),
                                             x, "z", "last"}));
  EXPECT_EQ(call("FileLines", {path("missing")}), ERR_READFILE);
  EXPECT_EQ(call("FileToString", {path("missing")}), ERR_READFILE);
}

// A log that another program appends to while the script reads it: Eof
// and FileLength see the new bytes, and ReadLine reads on from where it
// stood, also after it met the old end, in both I/O modes.
TEST_F(DosFileTest, AFileAnotherProgramAppendsToReadsOn) {
  const std::string name = path("log.txt");
  for (double mode : {0.0, 1.0}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(call("SetIOMode", {mode}), 0);
    // "one\n" is 4 bytes; the appended "two\nthree\n" brings the length to 14.
    writeFile(name, "one\n");
    ASSERT_EQ(call("OpenFile", {1.0, name}), 0);
    ASSERT_EQ(call("ReadLine", {1.0}), 0);
    EXPECT_EQ(topString(), "one");
    ASSERT_EQ(call("Eof", {1.0}), 0);
    EXPECT_EQ(VmToNumber(L, -1), 1);
    ASSERT_EQ(call("ReadLine", {1.0}), 0);  // at the end: empty
    EXPECT_EQ(topString(), "");
    // A separate shell process appends while file 1 stays open.
    ASSERT_EQ(std::system(("printf 'two\\nthree\\n' >> " + name).c_str()), 0);
    ASSERT_EQ(call("Eof", {1.0}), 0);
    // Eof turns false again after the append, so the end is not remembered from the earlier read.
    EXPECT_EQ(VmToNumber(L, -1), 0);
    ASSERT_EQ(call("FileLength", {1.0}), 0);
    EXPECT_EQ(VmToNumber(L, -1), 14);
    for (const char* line : {"two", "three"}) {
      ASSERT_EQ(call("ReadLine", {1.0}), 0);
      EXPECT_EQ(topString(), line);
    }
    ASSERT_EQ(call("Eof", {1.0}), 0);
    EXPECT_EQ(VmToNumber(L, -1), 1);
    ASSERT_EQ(call("CloseFile", {1.0}), 0);
  }
  ASSERT_EQ(call("SetIOMode", {0.0}), 0);
}

// A directory opens for reading but gives no bytes: every command that
// reads a file by name refuses it as a file that cannot be read, where it
// read as an empty file before.
TEST_F(DosFileTest, ADirectoryIsNoFileToRead) {
  const std::string folder = path("folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  // Both spellings are refused: without a trailing slash and mode, and with one and the explicit
  // read mode 1005.
  struct Case {
    const char* command;
    std::vector<Arg> args;
  } cases[] = {
      {"OpenFile", {1.0, folder}},
      {"OpenFile", {1.0, folder + "/", 1005.0}},
      {"FileToString", {folder}},
      {"FileLines", {folder}},
      {"CRC32", {folder}},
      {"MD5", {folder}},
      {"CompressFile", {folder, path("packed")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(call(c.command, c.args), ERR_READFILE);
  }
  // No refused OpenFile left an identifier behind, and CompressFile created no output file.
  EXPECT_EQ(call("CloseFile", {1.0}), ERR_FINDFILE);
  EXPECT_NE(access(path("packed").c_str(), F_OK), 0);
}

TEST_F(DosFileTest, FailedWritesNeverReportSuccess) {
  // /dev/full opens, but every write to it fails. In buffered mode the bytes wait in the buffer,
  // so the failure appears only when CloseFile flushes them.
  ASSERT_EQ(call("OpenFile", {1.0, std::string("/dev/full"), 1006.0}), 0);
  EXPECT_EQ(call("WriteString", {1.0, std::string("data")}), 0);  // still buffered
  EXPECT_EQ(call("CloseFile", {1.0}), ERR_CLOSEFILE);
  EXPECT_EQ(call("CloseFile", {1.0}), ERR_FINDFILE);  // freed anyway
  ErrorCode error = call("StringToFile", {std::string("data"), std::string("/dev/full")});
  // StringToFile may fail at the write or at the closing flush; either must be an error.
  EXPECT_TRUE(error == ERR_CLOSEFILE || error == ERR_WRITE) << error;
  ASSERT_EQ(call("SetIOMode", {1.0}), 0);
  // Unbuffered, each write fails at once, whether a short line or one of 5,000 bytes; with nothing
  // pending, CloseFile then succeeds.
  ASSERT_EQ(call("OpenFile", {1.0, std::string("/dev/full"), 1006.0}), 0);
  EXPECT_EQ(call("WriteString", {1.0, std::string("data")}), ERR_WRITE);
  EXPECT_EQ(call("WriteLine", {1.0, std::string("a line")}), ERR_WRITE);
  EXPECT_EQ(call("WriteLine", {1.0, std::string(5000, 'x')}), ERR_WRITE);
  EXPECT_EQ(call("CloseFile", {1.0}), 0);
  ASSERT_EQ(call("SetIOMode", {0.0}), 0);
}

// WriteLine writes the text up to its first zero byte, then CR with the
// carriage-return switch on, then LF: lines of every length about the
// file buffer's, many in a row and between other writes, in both I/O
// modes, come back byte for byte.
TEST_F(DosFileTest, LinesOfEveryLengthAreWrittenWhole) {
  std::vector<std::string> texts;
  for (size_t n : {0, 1, 2, 100, 253, 254, 255, 256, 257, 1000, 4094, 4095, 4096, 4097, 9000})
    texts.push_back(std::string(n, static_cast<char>('a' + n % 26)));
  // 700 lines with lengths i * 7 mod 300 cross buffer boundaries at many different offsets.
  for (int i = 0; i < 700; i++) texts.push_back(std::string(static_cast<size_t>(i * 7 % 300), 'q'));
  // Zero bytes: only "ab" is written, and "\0after" gives an empty line.
  texts.push_back(std::string("ab\0cd", 5));
  texts.push_back(std::string("\0after", 6));
  for (double mode : {0.0, 1.0}) {
    for (bool cr : {false, true}) {
      SCOPED_TRACE(std::string(mode != 0 ? "unbuffered" : "buffered") + (cr ? ", CR LF" : ""));
      ASSERT_EQ(call("SetIOMode", {mode}), 0);
      ASSERT_EQ(call("UseCarriageReturn", {cr}), 0);
      std::string name = path("written.txt"), expected;
      ASSERT_EQ(call("OpenFile", {1.0, name, 1006.0}), 0);
      for (size_t i = 0; i < texts.size(); i++) {
        ASSERT_EQ(call("WriteLine", {1.0, texts[i]}), 0) << i;
        // find gives npos when there is no zero byte, and substr then keeps the whole text.
        expected += texts[i].substr(0, texts[i].find('\0')) + (cr ? "\r\n" : "\n");
        // Every fiftieth line is followed by 3,000 dashes, so lines start at varied places after
        // other writes.
        if (i % 50 == 0) {
          ASSERT_EQ(call("WriteBytes", {1.0, std::string(3000, '-')}), 0);
          expected += std::string(3000, '-');
        }
      }
      ASSERT_EQ(call("CloseFile", {1.0}), 0);
      EXPECT_TRUE(readFile(name) == expected) << readFile(name).size() << " vs " << expected.size();
    }
  }
  // Restores the defaults for the commands that follow.
  EXPECT_EQ(call("UseCarriageReturn", {false}), 0);
  EXPECT_EQ(call("SetIOMode", {0.0}), 0);
}

TEST_F(DosFileTest, RestOfAStreamOfUnknownSize) {
  std::string fifo = path("pipe");
  // A FIFO has no size known in advance, so reading the rest cannot rely on the file's length.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // With SIGPIPE ignored, a writer whose reader went away gets a failed write instead of ending
  // the process.
  std::signal(SIGPIPE, SIG_IGN);  // a failed open must not end the test
  std::thread writer([&] {
    // Opening the write end blocks until the command opens the read end.
    int fd = open(fifo.c_str(), O_WRONLY);
    std::string data(40000, 'q');
    for (size_t done = 0; fd >= 0 && done < data.size();) {
      ssize_t n = write(fd, data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
  });
  ErrorCode opened = call("OpenFile", {1.0, fifo});
  EXPECT_EQ(opened, 0);
  if (opened == 0) {
    // ReadString with no count reads until the writer closes: all 40,000 bytes.
    EXPECT_EQ(call("ReadString", {1.0}), 0);
    EXPECT_EQ(topString(), std::string(40000, 'q'));
    EXPECT_EQ(call("CloseFile", {1.0}), 0);
  } else {
    // If OpenFile failed, the writer would still block in its open; a non-blocking open of the
    // read end releases it so join returns.
    close(open(fifo.c_str(), O_RDONLY | O_NONBLOCK));  // lets the writer go
  }
  writer.join();
}

TEST_F(DosFileTest, AttributeQueryOfFiles) {
  std::string name = path("attr.txt");
  writeFile(name, "x");
  // File 1 is opened with the default mode and file 2 with 1006.
  ASSERT_EQ(call("OpenFile", {1.0, name}), 0);
  ASSERT_EQ(call("OpenFile", {2.0, path("new.txt"), 1006.0}), 0);
  // Opened without a mode, file 1 reports mode 1005. Identifier 0 with ATTRCOUNT counts the two
  // open files. ATTRWIDTH is unknown for files, and identifier 3 is not open.
  struct Case {
    double id;
    int32_t attribute;
    ErrorCode error;
    std::string result;
  } cases[] = {
      {1, ATTRMODE, 0, "1005"},
      {2, ATTRMODE, 0, "1006"},
      {1, ATTRADAPTER, 0, "inbuilt"},
      {0, ATTRCOUNT, 0, "2"},
      {1, ATTRWIDTH, ERR_UNKNOWNATTR, ""},
      {3, ATTRMODE, ERR_FINDFILE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attribute);
    ASSERT_EQ(call("GetAttribute", {double(OBJTYPE_FILE), c.id, double(c.attribute)}), c.error);
    if (c.error) continue;
    // Numbers are turned into integer text, so one column of expected results covers both kinds.
    std::string got = VmType(L, -1) == VM_TYPE_NUMBER
                          ? std::to_string(static_cast<int>(VmToNumber(L, -1)))
                          : topString();
    EXPECT_EQ(got, c.result);
  }
}

// FileAttributes gives an open file's size as FileLength does, with the
// bytes written that still wait in the buffer, in both I/O modes.
TEST_F(DosFileTest, FileAttributesSizeIsTheFileLength) {
  for (double mode : {0.0, 1.0}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(call("SetIOMode", {mode}), 0);
    ASSERT_EQ(call("OpenFile", {1.0, path("size.txt"), 1006.0}), 0);
    for (const char* bytes : {"abc", "defgh"}) {
      // After each write, FileLength (3, then 8) is read first, and FileAttributes must then give
      // the same size.
      ASSERT_EQ(call("WriteBytes", {1.0, std::string(bytes)}), 0);
      ASSERT_EQ(call("FileLength", {1.0}), 0);
      const double length = VmToNumber(L, -1);
      ASSERT_EQ(call("FileAttributes", {1.0}), 0);
      VmPushString(L, "size");
      // The table is at -2 once the key is pushed.
      VmGetTable(L, -2);
      EXPECT_EQ(VmToNumber(L, -1), length);
    }
    EXPECT_EQ(call("CloseFile", {1.0}), 0);
  }
  // Back to I/O mode 0 for the commands that follow.
  ASSERT_EQ(call("SetIOMode", {0.0}), 0);
}

}  // namespace
