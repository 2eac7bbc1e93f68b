// DeleteFile, MoveFile and SetFileAttributes on symbolic links, as the
// reference tells them: a link is deleted or moved itself and what it leads
// to stays, a dangling link too; attributes set through a link change what
// it leads to, and a dangling link is a file that is not there.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/engine.h"
#include "libs/libs.h"
#include "tests/support/harness.h"

namespace {

class DosLinks : public ::testing::Test {
 protected:
  PlayerHarness p;
  VmState* L = p.L;
  std::string dir;

  void SetUp() override {
    char templ[] = "/tmp/qmlinksXXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
    std::ofstream(path("file")) << "kept";
    ASSERT_EQ(chmod(path("file").c_str(), 0644), 0);
    ASSERT_EQ(symlink("file", path("link").c_str()), 0);
    ASSERT_EQ(symlink("missing", path("dangling").c_str()), 0);
  }
  void TearDown() override { EXPECT_EQ(std::system(("rm -rf " + dir).c_str()), 0); }

  std::string path(const std::string& name) { return dir + "/" + name; }
  bool isLink(const std::string& name) {
    struct stat st;
    return lstat(path(name).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  mode_t modeOf(const std::string& name) {
    struct stat st;
    return stat(path(name).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // SetFileAttributes(name, {flags = #FILEATTR_READ_USR | #FILEATTR_WRITE_USR}).
  ErrorCode ownerOnly(const std::string& name) {
    VmSetTop(L, 0);
    VmPushString(L, path(name).c_str());
    VmNewTable(L);
    SetTableFieldNumber(L, "flags", 1 | 2);
    return p.Call("SetFileAttributes", 2);
  }
  ErrorCode deleteFile(const std::string& name) {
    VmSetTop(L, 0);
    VmPushString(L, path(name).c_str());
    return p.Call("DeleteFile", 1);
  }
};

TEST_F(DosLinks, AttributesGoThroughALinkAndDeleteTakesTheLinkItself) {
  EXPECT_EQ(ownerOnly("link"), ERR_NONE);
  EXPECT_EQ(modeOf("file"), 0600u);
  EXPECT_TRUE(isLink("link"));
  EXPECT_EQ(ownerOnly("dangling"), ERR_LOCK2);
  EXPECT_TRUE(isLink("dangling"));

  EXPECT_EQ(deleteFile("link"), ERR_NONE);
  EXPECT_FALSE(isLink("link"));
  EXPECT_EQ(modeOf("file"), 0600u) << "what the link led to stays";
  EXPECT_EQ(deleteFile("dangling"), ERR_NONE);
  EXPECT_FALSE(isLink("dangling"));
  EXPECT_EQ(deleteFile("dangling"), ERR_DELETEFILE);
}

// MoveFile moves a link itself, wherever it leads: a dangling link, a link
// to a file and a link to the root folder each take the new name with
// their target, and what they lead to stays.
TEST_F(DosLinks, MoveFileMovesALinkItself) {
  ASSERT_EQ(symlink("/", path("root").c_str()), 0);
  for (const char* name : {"dangling", "link", "root"}) {
    SCOPED_TRACE(name);
    char before[64] = {}, after[64] = {};
    ASSERT_GT(readlink(path(name).c_str(), before, sizeof before - 1), 0);
    VmSetTop(L, 0);
    VmPushString(L, path(name).c_str());
    VmPushString(L, path(std::string(name) + ".moved").c_str());
    EXPECT_EQ(p.Call("MoveFile", 2), ERR_NONE);
    EXPECT_FALSE(isLink(name));
    EXPECT_TRUE(isLink(std::string(name) + ".moved"));
    EXPECT_GT(readlink(path(std::string(name) + ".moved").c_str(), after, sizeof after - 1), 0);
    EXPECT_STREQ(after, before);
  }
  EXPECT_EQ(modeOf("file"), 0644u);
}

}  // namespace
