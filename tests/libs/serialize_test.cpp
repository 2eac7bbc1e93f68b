// Saved tables and functions: the golden bytes of the binary form, the
// Base64 form against python3's base64 module, round trips of functions,
// and corrupt files that must fail cleanly (lengths are never trusted).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/engine.h"
#include "tests/support/capped_run.h"
#include "tests/support/full_disk.h"
#include "tests/support/harness.h"

namespace {

class SerializeTest : public ::testing::Test {
 protected:
  PlayerHarness p;
  VmState* L = p.L;
  std::string dir;

  void SetUp() override {
    char templ[] = "/tmp/qmserXXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
  std::string path(const char* name) { return dir + "/" + name; }

  static void writeFile(const std::string& name, const std::string& bytes) {
    std::ofstream(name, std::ios::binary) << bytes;
  }
  static std::string readFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  ErrorCode open(const std::string& name, double mode) {
    VmSetTop(L, 0);
    VmPushNumber(L, 1);
    VmPushString(L, name.c_str());
    VmPushNumber(L, mode);
    return p.Call("OpenFile", 3);
  }
  ErrorCode close() {
    VmSetTop(L, 0);
    VmPushNumber(L, 1);
    return p.Call("CloseFile", 1);
  }
  // Writes the table held by ref into a new file; returns the error.
  ErrorCode writeTable(const std::string& name, VmRef ref, bool base64, bool noBreaks) {
    EXPECT_EQ(open(name, 1006), 0);
    VmSetTop(L, 0);
    VmPushNumber(L, 1);
    VmRawGetI(L, VM_REGISTRY_INDEX, ref);
    VmPushBoolean(L, base64);
    VmPushBoolean(L, noBreaks);
    ErrorCode error = p.Call("WriteTable", 4);
    EXPECT_EQ(close(), 0);
    return error;
  }
  // Reads a table from the file; on success it is left at the stack top.
  ErrorCode readTable(const std::string& name, const char* command = "ReadTable") {
    EXPECT_EQ(open(name, 1005), 0);
    VmSetTop(L, 0);
    VmPushNumber(L, 1);
    ErrorCode error = p.Call(command, 1);
    VmRef result = error ? VM_REF_NIL : VmCreateReference(L, VM_REGISTRY_INDEX);
    EXPECT_EQ(close(), 0);
    VmSetTop(L, 0);
    if (result != VM_REF_NIL) {
      VmRawGetI(L, VM_REGISTRY_INDEX, result);
      VmReleaseReference(L, VM_REGISTRY_INDEX, result);
    }
    return error;
  }
  VmRef makeTable(void (*fill)(VmState* L)) {
    VmSetTop(L, 0);
    VmNewTable(L);
    fill(L);
    return VmCreateReference(L, VM_REGISTRY_INDEX);
  }
};

TEST_F(SerializeTest, GoldenBytesOfTheBinaryForm) {
  VmRef t = makeTable([](VmState* L) {
    VmPushNumber(L, 1);
    VmRawSetI(L, -2, 1);
    VmPushString(L, "a");
    VmRawSetI(L, -2, 2);
  });
  std::string name = path("t.bin");
  ASSERT_EQ(writeTable(name, t, false, false), 0);
  EXPECT_EQ(readFile(name), std::string("QMT0\x02\x3F\xF0\0\0\0\0\0\0\x02\x3F\xF0\0\0\0\0\0\0"
                                        "\x02\x40\0\0\0\0\0\0\0\x03\0\0\0\x01"
                                        "a\0",
                                        38));
  VmRef empty = makeTable([](VmState*) {});
  ASSERT_EQ(writeTable(name, empty, false, false), 0);
  EXPECT_EQ(readFile(name), std::string("QMT0\0", 5));
  VmReleaseReference(L, VM_REGISTRY_INDEX, t);
  VmReleaseReference(L, VM_REGISTRY_INDEX, empty);
}

TEST_F(SerializeTest, Base64FormMatchesPythonAndReadsBack) {
  VmRef t = makeTable([](VmState* L) {
    for (int i = 1; i <= 20; i++) {
      VmPushString(L, std::string(static_cast<size_t>(i * 7), static_cast<char>('a' + i)).c_str());
      VmRawSetI(L, -2, i);
    }
    VmPushString(L, std::string(256, 'k').c_str());  // the longest key reads back
    VmPushNumber(L, 2.5);
    VmRawSet(L, -3);
    VmPushString(L, "id");
    static int marker;
    VmPushLightUserdata(L, &marker);  // automatic identifiers are stored as 0
    VmRawSet(L, -3);
    VmPushString(L, "skipped");
    VmPushBoolean(L, 1);
    VmRawSet(L, -3);
  });
  std::string bin = path("t.bin"), b64 = path("t.b64");
  ASSERT_EQ(writeTable(bin, t, false, false), 0);
  struct Case {
    const char* name;
    bool noBreaks;
    bool cr;
    const char* lineEnd;
  } cases[] = {
      {"lf breaks", false, false, "\n"},
      {"crlf breaks", false, true, "\r\n"},
      {"no breaks", true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VmSetTop(L, 0);
    VmPushBoolean(L, c.cr);
    ASSERT_EQ(p.Call("UseCarriageReturn", 1), 0);
    ASSERT_EQ(writeTable(b64, t, true, c.noBreaks), 0);
    // python3's base64 of the binary form, broken every 72 characters.
    std::string cmd = "python3 -c \"import base64,sys; t=base64.b64encode(open('" + bin +
                      "','rb').read()).decode(); sys.stdout.write('" +
                      (c.lineEnd[0] == '\r' ? "\\\\r\\\\n"
                       : c.lineEnd[0]       ? "\\\\n"
                                            : "") +
                      "'.join(t[i:i+72] for i in range(0,len(t),72)))\"";
    FILE* py = popen(cmd.c_str(), "r");
    ASSERT_NE(py, nullptr);
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, py)) > 0;) text.append(buf, n);
    ASSERT_EQ(pclose(py), 0);
    char count[9];
    std::snprintf(count, sizeof count, "%.8zx", text.size());
    EXPECT_EQ(readFile(b64), "QMT1" + std::string(count) + text);

    ASSERT_EQ(readTable(b64), 0);
    VmPushString(L, std::string(256, 'k').c_str());
    VmRawGet(L, 1);
    EXPECT_EQ(VmToNumber(L, -1), 2.5);
    VmRawGetI(L, 1, 20);
    EXPECT_EQ(VmStrLen(L, -1), 140u);
    VmPushString(L, "id");
    VmRawGet(L, 1);
    EXPECT_EQ(VmType(L, -1), VM_TYPE_NUMBER);
    EXPECT_EQ(VmToNumber(L, -1), 0);
    VmPushString(L, "skipped");
    VmRawGet(L, 1);
    EXPECT_EQ(VmType(L, -1), VM_TYPE_NIL);
  }
  VmReleaseReference(L, VM_REGISTRY_INDEX, t);
}

TEST_F(SerializeTest, FunctionsRoundTripAndStayBinaryInBase64Tables) {
  ASSERT_EQ(p.Run(".function f\nLOADNUM 0, 42\nRETURN 0, 2\n.end\n"
                  "CLOSURE 0, f\nSETGLOBAL 0, \"fortytwo\"\nRETURN 0, 1"),
            0);
  VmRef t = makeTable([](VmState* L) {
    VmPushString(L, "fortytwo");
    VmGetTable(L, VM_GLOBALS_INDEX);
    VmRawSetI(L, -2, 1);
  });
  std::string name = path("f.b64");
  ASSERT_EQ(writeTable(name, t, true, true), 0);
  ASSERT_EQ(readTable(name), 0);
  VmRawGetI(L, 1, 1);
  ASSERT_EQ(VmCall(L, 0, 1), 0);
  EXPECT_EQ(VmToNumber(L, -1), 42);

  for (bool base64 : {false, true}) {
    SCOPED_TRACE(base64);
    ASSERT_EQ(open(name, 1006), 0);
    VmSetTop(L, 0);
    VmPushNumber(L, 1);
    VmPushString(L, "fortytwo");
    VmGetTable(L, VM_GLOBALS_INDEX);
    VmPushBoolean(L, base64);
    ASSERT_EQ(p.Call("WriteFunction", 3), 0);
    ASSERT_EQ(close(), 0);
    EXPECT_EQ(readFile(name).substr(0, 4), base64 ? "QMF1" : "QMF0");
    ASSERT_EQ(readTable(name, "ReadFunction"), 0);
    ASSERT_EQ(VmCall(L, 0, 1), 0);
    EXPECT_EQ(VmToNumber(L, -1), 42);
    EXPECT_EQ(readTable(name), ERR_READTABLE);
  }
  VmReleaseReference(L, VM_REGISTRY_INDEX, t);
}

TEST_F(SerializeTest, BadTablesAndCorruptFilesFailCleanly) {
  VmRef tableKey = makeTable([](VmState* L) {
    VmNewTable(L);
    VmPushNumber(L, 1);
    VmRawSet(L, -3);
  });
  VmRef selfTable = makeTable([](VmState* L) {
    VmPushValue(L, -1);
    VmRawSetI(L, -2, 1);
  });
  std::string name = path("bad");
  EXPECT_EQ(writeTable(name, tableKey, false, false), ERR_WRONGUSAGE);
  EXPECT_EQ(writeTable(name, selfTable, false, false), ERR_STACK);
  VmReleaseReference(L, VM_REGISTRY_INDEX, tableKey);
  VmReleaseReference(L, VM_REGISTRY_INDEX, selfTable);

  struct Case {
    const char* name;
    std::string bytes;
    ErrorCode table;
    ErrorCode function;
  } cases[] = {
      {"function file cut", std::string("QMF0\0\0\0\x05", 8), ERR_READTABLE, ERR_READ},
      {"table file", std::string("QMT0\0", 5), 0, ERR_READFUNC},
      {"huge key length", std::string("QMT0\x03\xFF\xFF\xFF\xF0", 9), ERR_WRONGUSAGE, ERR_READFUNC},
      {"huge value length", std::string("QMT0\x02\0\0\0\0\0\0\0\0\x03\x7F\xFF\xFF\xFF", 18),
       ERR_READ, ERR_READFUNC},
      {"huge function length", std::string("QMF0\xFF\xFF\xFF\xFF", 8), ERR_READTABLE, ERR_READ},
      {"bad key tag", std::string("QMT0\x07", 5), ERR_FILEFORMAT, ERR_READFUNC},
      {"NaN key", std::string("QMT0\x02\x7F\xF8\0\0\0\0\0\0\x02\0\0\0\0\0\0\0\0\0", 23),
       ERR_FILEFORMAT, ERR_READFUNC},
      {"bad value tag", std::string("QMT0\x02\0\0\0\0\0\0\0\0\x09", 14), ERR_FILEFORMAT,
       ERR_READFUNC},
      {"unended body", std::string("QMT0", 4), ERR_READ, ERR_READFUNC},
      {"count not hexadecimal", "QMT1zzzzzzzzQU1UMAA=", ERR_FILEFORMAT, ERR_READFUNC},
      {"count past the end", "QMT1ffffffffQU1UMAA=", ERR_READ, ERR_READFUNC},
      {"bad base64", "QMT100000008QU1U*AA=", ERR_BADBASE64, ERR_READFUNC},
      {"base64 of an empty table", "QMT100000008UU1UMAA=", 0, ERR_READFUNC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(name, c.bytes);
    EXPECT_EQ(readTable(name), c.table);
    EXPECT_EQ(readTable(name, "ReadFunction"), c.function);
  }
}

// A writer that fails leaves the file as it was: between two tables that
// are written, a table nested deeper than the stack holds, a table with a
// table as a key, and built-in commands, alone or in a table, each fail in
// binary and Base64 form; the file holds the two tables alone and reads
// back as them. A string key of 257 bytes is written but does not read
// back.
TEST_F(SerializeTest, AWriterThatFailsLeavesTheFileAsItWas) {
  VmSetTop(L, 0);
  VmNewTable(L);
  for (int level = 1; level < 2000; level++) {
    VmNewTable(L);
    VmPushValue(L, -2);
    VmRawSetI(L, -2, 1);
    VmRemove(L, -2);
  }
  VmRef deep = VmCreateReference(L, VM_REGISTRY_INDEX);
  VmRef tableKey = makeTable([](VmState* L) {
    VmPushString(L, "before");
    VmPushNumber(L, 1);
    VmRawSet(L, -3);
    VmNewTable(L);
    VmPushNumber(L, 1);
    VmRawSet(L, -3);
  });
  VmSetTop(L, 0);
  VmPushString(L, "closefile");
  VmGetTable(L, VM_GLOBALS_INDEX);
  ASSERT_EQ(VmType(L, -1), VM_TYPE_FUNCTION);
  VmRef command = VmCreateReference(L, VM_REGISTRY_INDEX);
  VmRef commandInTable = makeTable([](VmState* L) {
    VmPushString(L, "closefile");
    VmGetTable(L, VM_GLOBALS_INDEX);
    VmRawSetI(L, -2, 1);
  });
  VmRef first = makeTable([](VmState* L) {
    VmPushNumber(L, 1);
    VmRawSetI(L, -2, 1);
  });
  VmRef second = makeTable([](VmState* L) {
    VmPushNumber(L, 2);
    VmRawSetI(L, -2, 1);
  });
  auto write = [&](const char* writer, VmRef value, bool base64) {
    VmSetTop(L, 0);
    VmPushNumber(L, 1);
    VmRawGetI(L, VM_REGISTRY_INDEX, value);
    VmPushBoolean(L, base64);
    return p.Call(writer, 3);
  };
  std::string name = path("kept");
  ASSERT_EQ(writeTable(name, first, false, false), 0);
  std::string expected = readFile(name);
  ASSERT_EQ(writeTable(name, second, false, false), 0);
  expected += readFile(name);
  struct Case {
    const char* name;
    const char* writer;
    VmRef value;
    ErrorCode error;
  } cases[] = {
      {"2000 levels", "WriteTable", deep, ERR_STACK},
      {"a table as a key", "WriteTable", tableKey, ERR_WRONGUSAGE},
      {"a command in a table", "WriteTable", commandInTable, ERR_NOQMFUNC},
      {"a command", "WriteFunction", command, ERR_NOQMFUNC},
  };
  for (const Case& c : cases) {
    for (bool base64 : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (base64 ? " in Base64" : ""));
      ASSERT_EQ(open(name, 1006), 0);
      ASSERT_EQ(write("WriteTable", first, false), 0);
      EXPECT_EQ(write(c.writer, c.value, base64), c.error);
      ASSERT_EQ(write("WriteTable", second, false), 0);
      ASSERT_EQ(close(), 0);
      EXPECT_EQ(readFile(name), expected);
      ASSERT_EQ(open(name, 1005), 0);
      for (double number : {1.0, 2.0}) {
        VmSetTop(L, 0);
        VmPushNumber(L, 1);
        ASSERT_EQ(p.Call("ReadTable", 1), 0);
        VmRawGetI(L, -1, 1);
        EXPECT_EQ(VmToNumber(L, -1), number);
      }
      ASSERT_EQ(close(), 0);
    }
  }
  VmRef longKey = makeTable([](VmState* L) {
    VmPushString(L, std::string(257, 'k').c_str());
    VmPushNumber(L, 1);
    VmRawSet(L, -3);
  });
  ASSERT_EQ(writeTable(name, longKey, false, false), 0);
  EXPECT_EQ(readTable(name), ERR_WRONGUSAGE);
  for (VmRef ref : {deep, tableKey, command, commandInTable, first, second, longKey})
    VmReleaseReference(L, VM_REGISTRY_INDEX, ref);
}

// A table or function that the disk has no room for leaves the file as it
// was, however far the write got (a tmpfs fills the page of a short file
// before it refuses), whether it was to go at the end or from the middle,
// buffered or not; and the position is back where the write began, so that
// once there is room a table written there follows the bytes before it.
TEST_F(SerializeTest, AWriteTheDiskHasNoRoomForLeavesTheFileAsItWas) {
  FullDisk disk(256 * 1024);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Reason();
  const std::string big(40000, 'q');
  ASSERT_EQ(p.Run(".function big\nLOADCONST 0, \"" + big +
                  "\"\nRETURN 0, 2\n.end\nCLOSURE 0, big\nSETGLOBAL 0, \"big\"\nRETURN 0, 1"),
            0);
  VmRef table = makeTable([](VmState* L) {
    VmPushString(L, "a");
    VmPushString(L, std::string(40000, 'q').c_str());
    VmRawSet(L, -3);
  });
  VmSetTop(L, 0);
  VmPushString(L, "big");
  VmGetTable(L, VM_GLOBALS_INDEX);
  VmRef function = VmCreateReference(L, VM_REGISTRY_INDEX);
  VmRef small = makeTable([](VmState* L) {
    VmPushNumber(L, 1);
    VmRawSetI(L, -2, 1);
  });
  ASSERT_EQ(writeTable(path("small"), small, false, false), 0);
  const std::string smallBytes = readFile(path("small"));
  const std::string old = "SAVEGAME-v1";
  const std::string name = disk.Path("save.dat");

  struct Case {
    const char* writer;
    VmRef value;
    bool base64;
    int position;  // -1: the end
    int ioMode;
  } cases[] = {
      {"WriteTable", table, false, -1, 0},        // appended, buffered
      {"WriteTable", table, true, 4, 0},          // over the old bytes and past them
      {"WriteTable", table, false, 4, 1},         // the same unbuffered
      {"WriteFunction", function, false, -1, 0},  // a function's record
      {"WriteFunction", function, true, -1, 1},   // and its text, unbuffered
  };
  auto call = [&](const char* command, std::initializer_list<double> numbers) {
    VmSetTop(L, 0);
    for (double n : numbers) VmPushNumber(L, n);
    return p.Call(command, static_cast<int>(numbers.size()));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.writer) + (c.base64 ? " in Base64" : "") + " at " +
                 std::to_string(c.position) + " in I/O mode " + std::to_string(c.ioMode));
    disk.Free();
    writeFile(name, old);
    ASSERT_TRUE(disk.Fill());
    ASSERT_EQ(call("SetIOMode", {static_cast<double>(c.ioMode)}), 0);
    ASSERT_EQ(open(name, 1004), 0);
    ASSERT_EQ(c.position < 0 ? call("Seek", {1, 0, 2})
                             : call("Seek", {1, static_cast<double>(c.position)}),
              0);
    VmSetTop(L, 0);
    VmPushNumber(L, 1);
    VmRawGetI(L, VM_REGISTRY_INDEX, c.value);
    VmPushBoolean(L, c.base64);
    EXPECT_EQ(p.Call(c.writer, 3), ERR_WRITE);
    EXPECT_EQ(readFile(name), old);
    disk.Free();
    VmSetTop(L, 0);
    VmPushNumber(L, 1);
    VmRawGetI(L, VM_REGISTRY_INDEX, small);
    ASSERT_EQ(p.Call("WriteTable", 2), 0);
    ASSERT_EQ(close(), 0);
    const size_t at = c.position < 0 ? old.size() : static_cast<size_t>(c.position);
    EXPECT_EQ(readFile(name), old.substr(0, at) + smallBytes);
  }
  ASSERT_EQ(call("SetIOMode", {0}), 0);
  for (VmRef ref : {table, function, small}) VmReleaseReference(L, VM_REGISTRY_INDEX, ref);
}

// Levels that each hold the next under two keys: the format writes a
// table once for every path to it, so three levels write the last one
// eight times and read back as eight equal tables, while forty levels
// (2^40 paths) are refused as out of memory before a byte is written, in
// either form, at once (in a child whose memory and time are capped).
TEST_F(SerializeTest, SharedTablesAreWrittenPerPathWithinTheLargestResult) {
  auto levels = [this](int count) {
    VmSetTop(L, 0);
    VmNewTable(L);
    VmPushString(L, "leaf");
    VmPushNumber(L, 7);
    VmRawSet(L, -3);
    for (int level = 1; level < count; level++) {
      VmNewTable(L);
      for (const char* key : {"left", "right"}) {
        VmPushString(L, key);
        VmPushValue(L, -3);
        VmRawSet(L, -3);
      }
      VmRemove(L, -2);
    }
    return VmCreateReference(L, VM_REGISTRY_INDEX);
  };
  VmRef three = levels(4);
  std::string name = path("three");
  ASSERT_EQ(writeTable(name, three, false, false), 0);
  // Each body: the entries "left" and "right" (a tag, a length and the
  // key's bytes) whose values are a tag and the body below, then the
  // closing 0; the leaf holds "leaf" = 7.
  size_t body = (1 + 4 + 4) + (1 + 8) + 1;
  for (int level = 1; level < 4; level++)
    body = (1 + 4 + 4 + 1 + body) + (1 + 4 + 5 + 1 + body) + 1;
  EXPECT_EQ(readFile(name).size(), 4 + body);
  ASSERT_EQ(readTable(name), 0);
  const int top = VmGetTop(L);
  for (const char* key : {"left", "right"}) {
    VmPushString(L, key);
    VmRawGet(L, top);
  }
  EXPECT_FALSE(VmRawEqual(L, -1, -2)) << "each path reads back as a table of its own";
  VmReleaseReference(L, VM_REGISTRY_INDEX, three);

  VmRef forty = levels(40);
  for (bool base64 : {false, true}) {
    SCOPED_TRACE(base64 ? "Base64" : "binary");
    name = path(base64 ? "forty64" : "forty");
    cappedrun::Outcome out = cappedrun::Run([&] { return writeTable(name, forty, base64, false); },
                                            uint64_t{64} << 20, std::chrono::seconds(10));
    ASSERT_TRUE(out.finished) << out.failure;
    EXPECT_EQ(out.code, ERR_MEM);
    EXPECT_EQ(readFile(name), "");
  }
  VmReleaseReference(L, VM_REGISTRY_INDEX, forty);
}

}  // namespace
