// The dos library in the built player: a directory tree linked into the
// applet walked through the start-up's preload, a program linked into
// the applet extracted once, run and deleted at the end, writes past the
// file size limit, and a temporary directory that takes no file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/player_run.h"
#include "tests/e2e/xvfb_suite.h"
#include "tests/platform/xvfb.h"

namespace {

using e2e::Bytes;

// The applet with the marker's offset patched in until it stands where the
// marker is: the offsets are fixed-width, so the layout does not move.
Bytes assembleWithOffsets(const std::string& text, const std::string& marker) {
  auto patch = [&](size_t offset) {
    std::string patched = text;
    for (size_t pos; (pos = patched.find("be32:OFFSET")) != std::string::npos;)
      patched.replace(pos, 11, "be32:" + std::to_string(offset));
    for (size_t pos; (pos = patched.find("be32:NEXT")) != std::string::npos;)
      patched.replace(pos, 9, "be32:" + std::to_string(offset + 6));
    return patched;
  };
  Bytes applet = e2e::Assemble(patch(0));
  auto at = std::search(applet.begin(), applet.end(), marker.begin(), marker.end());
  if (at == applet.end()) {
    ADD_FAILURE() << "marker not found";
    return applet;
  }
  return e2e::Assemble(patch(static_cast<size_t>(at - applet.begin())));
}

class DosPlayer : public e2e::XvfbSuite<> {
 protected:
  e2e::RunResult run(const Bytes& applet) {
    e2e::WriteFile(dir_ / "a.qma", applet);
    return e2e::Run(e2e::PLAYER, {"-quiet", "-debugdevice", "stdout", dir_ / "a.qma"},
                    server_->name(), dir_.path());
  }

  e2e::TempDir dir_;
};

// Directory 1 linked into the applet: "hello.txt" (5 bytes at the
// marker) and "sub" holding "deep.txt" (4 bytes after it); the data sit in
// an embedded file.
const char* const LINKED_TREE =
    ".applet file \"data.bin\" \"HELLO DEEP\"\n"
    ".applet section 2 be32:1 18 be32:1 be32:0 be32:0 be32:0 be32:0 be32:1 be32:0 be32:0 "
    "be16:0 be16:0 "
    "1 be16:9 \"hello.txt\" be32:OFFSET be32:5 "
    "2 be16:3 \"sub\" 1 be16:8 \"deep.txt\" be32:NEXT be32:4 0 "
    "0\n";

TEST_F(DosPlayer, LinkedDirectoryTreeWalks) {
  std::string text =
      std::string(LINKED_TREE) +
      ".line 1\n"
      "GETGLOBAL 0, \"nextdirectoryentry\"\nLOADNUM 1, 1\nCALL 0, 2, 2\n"
      "GETTABLE 1, 0, \"name\"\nGETTABLE 2, 0, \"flags\"\n"
      "GETGLOBAL 3, \"debugprint\"\nMOVE 4, 1\nMOVE 5, 2\nCALL 3, 3, 1\n"
      "GETGLOBAL 3, \"getdirectoryentry\"\nLOADNUM 4, 1\nLOADCONST 5, \"hello.txt\"\nCALL 3, 3, 2\n"
      "GETGLOBAL 4, \"filetostring\"\nMOVE 5, 3\nCALL 4, 2, 2\n"
      "GETGLOBAL 5, \"debugprint\"\nMOVE 6, 4\nCALL 5, 2, 1\n"
      "GETGLOBAL 3, \"getdirectoryentry\"\nLOADNUM 4, 1\nLOADCONST 5, \"sub\"\nCALL 3, 3, 2\n"
      "GETGLOBAL 4, \"opendirectory\"\nLOADNUM 5, 2\nMOVE 6, 3\nCALL 4, 3, 1\n"
      "GETGLOBAL 4, \"getdirectoryentry\"\nLOADNUM 5, 2\nLOADCONST 6, \"DEEP.TXT\"\nCALL 4, 3, 2\n"
      "GETGLOBAL 5, \"filetostring\"\nMOVE 6, 4\nCALL 5, 2, 2\n"
      "GETGLOBAL 6, \"debugprint\"\nMOVE 7, 5\nCALL 6, 2, 1\n"
      "RETURN 0, 1\n";
  e2e::RunResult r = run(assembleWithOffsets(text, "HELLO DEEP"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "hello.txt 15\nHELLO\nDEEP\n") << r.err;
}

// A subdirectory of a linked directory walks the tree it was opened from,
// which stays while any directory walks it: the parent closed first, or
// the subdirectory opened under the parent's own identifier, which closes
// the parent. Each lists "deep.txt" and reads its four bytes.
TEST_F(DosPlayer, ALinkedSubdirectoryOutlivesItsParent) {
  const std::string tree =
      std::string(LINKED_TREE) +
      ".line 1\n"
      "GETGLOBAL 0, \"getdirectoryentry\"\nLOADNUM 1, 1\nLOADCONST 2, \"sub\"\nCALL 0, 3, 2\n"
      "SETGLOBAL 0, \"sub\"\n";
  // Walks the directory whose number the global "walked" holds.
  const std::string walk =
      "GETGLOBAL 0, \"nextdirectoryentry\"\nGETGLOBAL 1, \"walked\"\nCALL 0, 2, 2\n"
      "GETTABLE 1, 0, \"name\"\nGETGLOBAL 2, \"debugprint\"\nMOVE 3, 1\nCALL 2, 2, 1\n"
      "GETGLOBAL 0, \"getdirectoryentry\"\nGETGLOBAL 1, \"walked\"\nLOADCONST 2, \"deep.txt\"\n"
      "CALL 0, 3, 2\nGETGLOBAL 1, \"filetostring\"\nMOVE 2, 0\nCALL 1, 2, 2\n"
      "GETGLOBAL 2, \"debugprint\"\nMOVE 3, 1\nCALL 2, 2, 1\n"
      "RETURN 0, 1\n";
  struct Case {
    const char* name;
    std::string steps;
  } cases[] = {
      {"parent closed",
       "GETGLOBAL 0, \"opendirectory\"\nLOADNUM 1, 2\nGETGLOBAL 2, \"sub\"\nCALL 0, 3, 1\n"
       "GETGLOBAL 0, \"closedirectory\"\nLOADNUM 1, 1\nCALL 0, 2, 1\n"
       "LOADNUM 0, 2\nSETGLOBAL 0, \"walked\"\n"},
      {"parent's identifier",
       "GETGLOBAL 0, \"opendirectory\"\nLOADNUM 1, 1\nGETGLOBAL 2, \"sub\"\nCALL 0, 3, 1\n"
       "LOADNUM 0, 1\nSETGLOBAL 0, \"walked\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::RunResult r = run(assembleWithOffsets(tree + c.steps + walk, "HELLO DEEP"));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "deep.txt\nDEEP\n") << r.err;
  }
}

TEST_F(DosPlayer, EmptyLinkedDirectoryOpens) {
  // Directory 1 is linked with no entries at all: the applet starts, and
  // the directory is there, empty.
  std::string text =
      ".applet section 2 be32:1 18 be32:1 be32:0 be32:0 be32:0 be32:0 be32:1 be32:0 be32:0 "
      "be16:0 be16:0 0\n"
      ".line 1\n"
      "GETGLOBAL 0, \"countdirectoryentries\"\nLOADNUM 1, 1\nCALL 0, 2, 2\n"
      "GETGLOBAL 1, \"nextdirectoryentry\"\nLOADNUM 2, 1\nCALL 1, 2, 2\n"
      "GETGLOBAL 2, \"gettype\"\nMOVE 3, 1\nCALL 2, 2, 2\n"
      "GETGLOBAL 3, \"debugprint\"\nMOVE 4, 0\nMOVE 5, 2\nCALL 3, 3, 1\n"
      "RETURN 0, 1\n";
  e2e::RunResult r = run(e2e::Assemble(text));
  EXPECT_EQ(r.status, 0) << r.err;
  // No entries, and the walk gives nothing (#NIL, 0) at once.
  EXPECT_EQ(r.out, "0 0\n") << r.err;
}

std::vector<std::string> extractedCopies(const std::string& name) {
  std::vector<std::string> found;
  DIR* d = opendir("/tmp");
  if (!d) return found;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind("quillmere.", 0) == 0 && n.size() > name.size() &&
        n.compare(n.size() - name.size(), name.size(), name) == 0)
      found.push_back(n);
  }
  closedir(d);
  return found;
}

TEST_F(DosPlayer, LinkedProgramIsExtractedOnceAndDeleted) {
  std::string name = "qmtool" + std::to_string(getpid()) + ".sh";
  std::string text = ".applet file \"" + name + "\" \"#!/bin/sh\\necho $0 >> ran.txt\\n\"\n" +
                     ".line 1\n"
                     "GETGLOBAL 0, \"execute\"\nLOADCONST 1, \"" +
                     name +
                     "\"\nCALL 0, 2, 1\n"
                     "GETGLOBAL 0, \"execute\"\nLOADCONST 1, \"" +
                     name +
                     "\"\nCALL 0, 2, 1\n"
                     "RETURN 0, 1\n";
  e2e::RunResult r = run(e2e::Assemble(text));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "") << r.err;
  std::string ran = e2e::ReadText(dir_ / "ran.txt");
  size_t first = ran.find('\n');
  ASSERT_NE(first, std::string::npos) << ran;
  // Both runs used the same extracted file, which ended with the run.
  EXPECT_EQ(ran, ran.substr(0, first + 1) + ran.substr(0, first + 1));
  EXPECT_NE(ran.find(name), std::string::npos);
  EXPECT_EQ(access(ran.substr(0, first).c_str(), F_OK), -1);
  EXPECT_TRUE(extractedCopies(name).empty());
}

// A player started under a file size limit (ulimit -f) that writes more
// than it allows: the write is the command's error on the debug device and
// the run ends with status 1, as any write that fails; the signal the
// kernel sends for it never ends the player. A whole file written over an
// old one leaves the old one as it was, with no temporary beside it.
TEST_F(DosPlayer, AWritePastTheFileSizeLimitIsAnErrorAndKeepsTheOldFile) {
  // 400,000 bytes in register 0, well past the 64 KiB or 128 KiB that
  // `ulimit -f 128` allows (its blocks are 512 or 1,024 bytes, by shell).
  const std::string bigText =
      ".line 1\n"
      "GETGLOBAL 0, \"repeatstr\"\nLOADCONST 1, \"0123456789\"\nLOADCONST 2, #40000\n"
      "CALL 0, 3, 2\n";
  struct Case {
    const char* name;
    std::string body;
    const char* target;  // the file that held "old" before the run, or ""
    const char* error;   // on the debug device
  };
  const Case cases[] = {
      {"StringToFile",
       "GETGLOBAL 1, \"stringtofile\"\nMOVE 2, 0\nLOADCONST 3, \"dst/big.txt\"\nCALL 1, 3, 1\n",
       "dst/big.txt", "(In function: StringToFile)"},
      {"CopyFile", e2e::Call("copyfile", {"\"src/big.txt\"", "\"dst\""}), "dst/big.txt",
       "(In function: CopyFile)"},
      {"WriteString",
       e2e::Call("openfile", {"1", "\"dst/log.txt\"", "1006"}) +  // #MODE_WRITE
           "GETGLOBAL 1, \"writestring\"\nLOADNUM 2, 1\nMOVE 3, 0\nCALL 1, 3, 1\n" +
           e2e::Call("closefile", {"1"}),
       "", "(In function: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    ASSERT_EQ(mkdir((dir / "src").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "dst").c_str(), 0755), 0);
    std::string big;
    for (int i = 0; i < 40000; i++) big += "0123456789";
    e2e::WriteFile(dir / "src/big.txt", e2e::Bytes(big.begin(), big.end()));
    const std::string old = "old\n";
    e2e::WriteFile(dir / "dst/big.txt", e2e::Bytes(old.begin(), old.end()));
    e2e::WriteFile(dir / "a.qma",
                   e2e::Assemble(bigText + c.body + e2e::Call("debugprint", {"\"written\""}) +
                                 "RETURN 0, 1\n"));
    e2e::RunResult r = e2e::Child("/bin/sh",
                                  {"-c", "ulimit -f 128 && exec \"$0\" \"$@\"", e2e::PLAYER,
                                   "-quiet", "-debugdevice", "stdout", dir / "a.qma"},
                                  server_->name(), dir.path())
                           .Finish();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.error), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("written"), std::string::npos) << r.out;
    if (*c.target) {
      EXPECT_EQ(e2e::ReadText(dir / c.target), old);
    }
    std::vector<std::string> names;
    if (DIR* d = opendir((dir / "dst").c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.' || std::string(e->d_name).rfind(".qmsave-", 0) == 0)
          names.push_back(e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected = *c.target
                                                  ? std::vector<std::string>{"big.txt"}
                                                  : std::vector<std::string>{"big.txt", "log.txt"};
    EXPECT_EQ(names, expected);
  }
}

// A temporary directory (-tempdir) where no file can be made: a command
// that needs a temporary file fails with the error for a file that cannot
// be written, and the report names that directory, not a file some earlier
// step happened to name.
TEST_F(DosPlayer, ATemporaryDirectoryThatTakesNoFileIsNamedInTheReport) {
  const std::string linked = "qmtool" + std::to_string(getpid()) + ".sh";
  struct Case {
    const char* name;
    std::string text;
    const char* where;
  };
  const Case cases[] = {
      {"GetTempFileName", ".line 1\n" + e2e::Call("gettempfilename", {}) + "RETURN 0, 1\n",
       "(In function: GetTempFileName)"},
      {"a linked program run",
       ".applet file \"" + linked + "\" \"#!/bin/sh\\n\"\n.line 1\n" +
           e2e::Call("execute", {"\"" + linked + "\""}) + "RETURN 0, 1\n",
       "(In function: Execute)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::WriteFile(dir_ / "a.qma", e2e::Assemble(c.text));
    const std::string missing = dir_ / "no-such-folder";
    e2e::RunResult r = e2e::Run(
        e2e::PLAYER, {"-quiet", "-debugdevice", "stdout", "-tempdir", missing, dir_ / "a.qma"},
        server_->name(), dir_.path());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Cannot write to file " + missing + " ! " + c.where), std::string::npos)
        << r.out << r.err;
  }
}

}  // namespace
