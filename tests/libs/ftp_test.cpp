// DownloadFile and UploadFile over FTP: byte-exact transfers against
// pyftpdlib, and the dialogue's edges against a scripted fake server
// (tests/libs/netpeer.py) that logs the commands it receives.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "libs/libs.h"
#include "libs/network_private.h"
#include "platform/linux/platform.h"
#include "runtime/runtime.h"
#include "tests/libs/netpeer.h"
#include "tests/support/harness.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class FtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qmftpXXXXXX";
    root = mkdtemp(pattern);
    VmPushValue(L, VM_GLOBALS_INDEX);
    ASSERT_EQ(OpenNetworkLibrary(L), ERR_NONE);
    VmSetTop(L, 0);
    ASSERT_EQ(p.Run(".function rec\n.params 1\nGETTABLE 1, 0, \"total\"\nSETGLOBAL 1, \"total\"\n"
                    "LOADNUM 1, 0\nRETURN 1, 2\n.end\nCLOSURE 0, rec\nSETGLOBAL 0, \"rec\"\n"
                    "RETURN 0, 1"),
              ERR_NONE);
  }
  void TearDown() override { std::system(("rm -rf " + root).c_str()); }

  // The command on url with string options (and the recording callback).
  ErrorCode Transfer(const char* command, const std::string& url,
                     const std::vector<std::pair<const char*, std::string>>& options = {},
                     bool callback = false) {
    VmSetTop(L, 0);
    VmPushString(L, url.c_str());
    VmNewTable(L);
    for (const auto& o : options) SetTableFieldString(L, o.first, o.second.c_str());
    if (callback) {
      VmPushString(L, "rec");
      VmGetTable(L, VM_GLOBALS_INDEX);
    }
    ErrorCode error = p.Call(command, VmGetTop(L));
    if (error == ERR_NONE && VmGetTop(L) >= 2) body.assign(VmToString(L, 1), VmStrLen(L, 1));
    return error;
  }
  double Global(const char* name) {
    VmPushString(L, name);
    VmGetTable(L, VM_GLOBALS_INDEX);
    double n = VmToNumber(L, -1);
    VmSetTop(L, -2);
    return n;
  }

  PlayerHarness p;
  VmState* L = p.L;
  std::string root;
  std::string body;
};

TEST_F(FtpTest, TransfersAgainstPyftpdlib) {
  if (std::system("/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-pyftpdlib is not installed (scripts/setup installs it)";
  std::string bytes;
  for (int i = 0; i < 70000; i++) bytes += static_cast<char>(i * 7 + i / 256);
  WriteFile(root + "/a b.bin", bytes);
  PeerProcess server("pyftpd", root);
  ASSERT_GT(server.port, 0);
  std::string anonymous = "ftp://127.0.0.1:" + std::to_string(server.port);
  std::string user = "ftp://user:secret@127.0.0.1:" + std::to_string(server.port);
  for (const std::string& base : {anonymous, user}) {
    SCOPED_TRACE(base);
    ASSERT_EQ(Transfer("DownloadFile", base + "/a b.bin"), ERR_NONE);
    EXPECT_TRUE(body == bytes);
    ASSERT_EQ(Transfer("DownloadFile", base + "/a b.bin", {{"file", root + "/copy.bin"}}),
              ERR_NONE);
    EXPECT_TRUE(ReadFile(root + "/copy.bin") == bytes);
    ASSERT_EQ(Transfer("UploadFile", base + "/up.txt", {{"data", "uploaded\r\nbytes"}}), ERR_NONE);
    EXPECT_EQ(ReadFile(root + "/up.txt"), "uploaded\r\nbytes");
    ASSERT_EQ(Transfer("UploadFile", base + "/up2.bin", {{"file", root + "/a b.bin"}}), ERR_NONE);
    EXPECT_TRUE(ReadFile(root + "/up2.bin") == bytes);
  }
  EXPECT_EQ(Transfer("DownloadFile", anonymous + "/missing.bin"), ERR_FILENOTFOUND);
  EXPECT_EQ(Transfer("DownloadFile",
                     "ftp://user:wrong@127.0.0.1:" + std::to_string(server.port) + "/a b.bin"),
            ERR_FTPAUTH);
}

TEST_F(FtpTest, ScriptedDialogues) {
  struct Case {
    const char* script;
    const char* path;
    const char* command;
    ErrorCode code;
    int32_t number;                // error argument number, -1 none
    const char* text;              // error argument text, or null
    std::vector<std::string> log;  // commands the server saw, when given
    double total = 5;              // the progress total of a download that succeeds
    bool toFile = false;           // download into a file that holds older bytes
  } cases[] = {
      {"greeting120",
       "/file;type=a",
       "DownloadFile",
       ERR_NONE,
       -1,
       nullptr,
       {"user anonymous", "pasv", "type a", "size /file", "retr /file", "quit"}},
      {"hugesize", "/file", "DownloadFile", ERR_NONE, -1, nullptr, {}, 0},
      {"fivenumbers", "/file", "DownloadFile", ERR_FTPERROR, 2, nullptr, {}},
      {"brokenmulti", "/file", "DownloadFile", ERR_FTPERROR, 1, nullptr, {}},
      {"longcode", "/file", "DownloadFile", ERR_FTPERROR, 1, nullptr, {}},
      {"endlessmulti", "/file", "DownloadFile", ERR_FTPERROR, 1, nullptr, {}},
      // The passive reply names 127.0.0.2; the data connection still goes
      // to 127.0.0.1, where the fake listens, so the dialogue reaches retr.
      {"missing",
       "/a b.txt",
       "DownloadFile",
       ERR_FILENOTFOUND,
       -1,
       "/a b.txt",
       {"user anonymous", "pass guest@quillmere.invalid", "pasv", "type i", "size /a b.txt",
        "retr /a b.txt"}},
      {"forbidden", "/up", "UploadFile", ERR_UPLOADFORBIDDEN, -1, "/up", {}},
      {"denied", "/file", "DownloadFile", ERR_FTPAUTH, -1, nullptr, {}},
      // Fewer bytes than the size or the retrieve reply announced: the
      // download fails and the older file stays.
      {"short", "/file", "DownloadFile", ERR_RECVCLOSED, -1, nullptr, {}, 0, true},
      {"short", "/file", "DownloadFile", ERR_RECVCLOSED, -1, nullptr, {}},
      {"shortempty", "/file", "DownloadFile", ERR_RECVCLOSED, -1, nullptr, {}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.script) + (c.toFile ? " into a file" : ""));
    PeerProcess server("ftp", c.script);
    ASSERT_GT(server.port, 0);
    std::string url = "ftp://127.0.0.1:" + std::to_string(server.port) + c.path;
    SetErrorArgNumber(-1);
    SetErrorArgString("");
    double start = GetTimeSeconds();
    std::vector<std::pair<const char*, std::string>> options;
    if (std::string(c.command) == "UploadFile") options.push_back({"data", "x"});
    const std::string kept = root + "/kept";
    if (c.toFile) {
      WriteFile(kept, "older bytes");
      options.push_back({"file", kept});
    }
    EXPECT_EQ(Transfer(c.command, url, options, true), c.code);
    if (c.toFile) {
      EXPECT_EQ(ReadFile(kept), c.code == ERR_NONE ? "hello" : "older bytes");
    }
    EXPECT_LT(GetTimeSeconds() - start, 5.0);
    if (c.number >= 0) {
      EXPECT_EQ(GetErrorArgNumber(), c.number);
    }
    if (c.text) {
      EXPECT_STREQ(GetErrorArgString(), c.text);
    }
    if (!c.log.empty()) {
      EXPECT_EQ(server.Lines(300), c.log);
    }
    if (c.code == ERR_NONE) {
      EXPECT_EQ(body, "hello");
      // The size came from the retrieve reply's "(5 bytes)", or was too
      // large to be one and stayed unknown.
      EXPECT_EQ(Global("total"), c.total);
    }
  }
}

// A line end in the path or the user name would end the command that
// carries it and send the rest to the server as a command of its own. A
// path with one is refused before anything is sent; an "encoded" URL that
// holds one as it is has it encoded, in the user name too.
TEST_F(FtpTest, LineEndsInTheUrlSendNoCommand) {
  VmSetTop(L, 0);
  VmPushNumber(L, 1000);
  ASSERT_EQ(p.Call("SetNetworkTimeout", 1), ERR_NONE);
  struct Case {
    const char* user;  // credentials with their "@", or ""
    const char* path;
    const char* encoded;
    ErrorCode code;
    const char* injected;  // the command that must not reach the server
  } cases[] = {
      {"", "/a\r\ndele x", "0", ERR_BADURL, "dele x"},
      {"", "/a\nmkd y", "0", ERR_BADURL, "mkd y"},
      {"", "/a\rrmd z", "0", ERR_BADURL, "rmd z"},
      {"", "/a%0d%0adele%20x", "1", ERR_BADURL, "dele x"},
      {"a\r\ndele x:pw@", "/file", "1", ERR_NONE, "dele x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + c.path);
    PeerProcess server("ftp", "greeting120");
    ASSERT_GT(server.port, 0);
    EXPECT_EQ(Transfer("DownloadFile",
                       std::string("ftp://") + c.user + "127.0.0.1:" + std::to_string(server.port) +
                           c.path,
                       {{"encoded", c.encoded}}),
              c.code);
    std::vector<std::string> log = server.Lines(300);
    EXPECT_EQ(std::count(log.begin(), log.end(), c.injected), 0);
    if (c.code == ERR_BADURL) {
      EXPECT_EQ(log, std::vector<std::string>{});
    }
  }
}

}  // namespace
