// Every command that writes a whole file by name. On a file system with no
// room left: the save fails with an error, the file that was there keeps
// every byte and its mode, and nothing else is left in its directory; with
// room again the same save replaces the file. As an ordinary user, each
// writes what an open for writing would: a file the user may not write is
// refused and stays, a link that points nowhere gets the file it names, and
// a file of two names or of another user stays that one file.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "libs/libs.h"
#include "media/media.h"
#include "runtime/player.h"
#include "platform/linux/files_private.h"
#include "tests/gfx/display_fixture.h"
#include "tests/support/full_disk.h"
#include "tests/support/ordinary_user.h"

using namespace gfxtest;

namespace {

constexpr int ANMFMT_GIF = 0, ANMFMT_MJPEG = 1;
constexpr int IMGFMT_BMP = 0, IMGFMT_PNG = 1, IMGFMT_JPEG = 2, IMGFMT_GIF = 3, IMGFMT_ILBM = 4;
constexpr int COPYFILE_OVERWRITE = 1;
constexpr int FILE_TYPE = 44;  // an icon entry that is a picture file
// Formats of the test saver plug-ins.
constexpr int TESTIMG_FORMAT = 100, TESTANIMSAVE_FORMAT = 200, TESTAUDIO_FORMAT = 400;

std::string readFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeFile(const std::string& name, const std::string& bytes) {
  std::ofstream(name, std::ios::binary) << bytes;
}
unsigned modeOf(const std::string& name) {
  struct stat st;
  return stat(name.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
// Bytes that do not compress, so that a packed copy is as large.
std::string noise(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Reads a pipe on a thread of its own, from before a writer opens it until
// the writer closes it; Finish ends the reading also when none opened it.
class PipeReader {
 public:
  explicit PipeReader(const std::string& path)
      : fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
        stop_(eventfd(0, EFD_CLOEXEC)),
        thread_([this] { read(); }) {}
  ~PipeReader() { Finish(); }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  std::string Finish() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      (void)!write(stop_, &one, sizeof one);
      thread_.join();
      close(fd_);
      close(stop_);
    }
    return bytes_;
  }

 private:
  void read() {
    char block[65536];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      ssize_t n;
      while ((n = ::read(fd_, block, sizeof block)) > 0)
        bytes_.append(block, static_cast<size_t>(n));
      // The writer is gone and all it wrote is read.
      if (n == 0 && (fds[0].revents & POLLHUP)) return;
      if (fds[1].revents & POLLIN) return;
    }
  }

  int fd_, stop_;
  std::string bytes_;
  std::thread thread_;
};

// The copy callback: replaces a file that is there, never stops.
int overwriteCallback(VmState* L) {
  VmPushString(L, "action");
  VmGetTable(L, 1);
  const bool asked = VmToNumber(L, -1) == COPYFILE_OVERWRITE;
  VmSetTop(L, 1);
  VmPushNumber(L, asked ? 1 : 0);
  return 1;
}

class WholeFiles : public DisplayTest {
 protected:
  PlayerRecord record{};
  std::string oldHome;

  void SetUp() override {
    DisplayTest::SetUp();
    if (HasFatalFailure()) return;
    InitMediaContext();
    for (ErrorCode (*open)(VmState*) : {OpenEventLibrary, OpenSystemLibrary, OpenDosLibrary,
                                        OpenSoundLibrary, OpenAnimLibrary, OpenIconLibrary}) {
      VmPushValue(L, VM_GLOBALS_INDEX);
      ASSERT_EQ(open(L), ERR_NONE);
      VmSetTop(L, 0);
    }
    Preloading(1);
    ASSERT_EQ(LoadPluginFile(L, "testaudio", 0, 0, 0, 0, 0), ERR_NONE);
    Preloading(0);
    OpenDisplay(64, 48);
    oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    std::strcpy(record.text6, "game");
    player.record = &record;
  }
  void InstallMore() override {
    for (const char* module : {"testaudio", "testimg", "testanimsave"}) Install(module);
  }
  void TearDown() override {
    player.record = nullptr;
    setenv("HOME", oldHome.c_str(), 1);
    FreeAllAnims(L);
    FreeAllIcons(L);
    DisplayTest::TearDown();
  }

  struct Writer {
    const char* name;
    std::string file;  // relative to the folder written, which is HOME
    // Writes the file; returns the first error met.
    std::function<ErrorCode(const std::string& path)> save;
    bool skipsProtected = false;  // a target without the user's write bit is left, no error
  };

  // What the writers write: a 100 x 80 brush of noise (no format shrinks
  // it to nothing), a two-frame anim cut from it, an icon of it, a second
  // of sound, a table of 2,000 texts and files of 40,000 bytes, the files
  // in inputs: src/copied.bin and src/copied2.bin (mode 0640) for the
  // copies, plain.bin and packed.qmpk for the packer, icon.png for the
  // icon. Returns the 40,000 bytes.
  std::string MakeInputs(const std::string& inputs) {
    EXPECT_EQ(CallWith("CreateBrush", {1, 100, 80, 0x3366CC}), ERR_NONE);
    for (int i = 0; i < 200; i++)
      EXPECT_EQ(CallWith("WriteBrushPixel", {1, (i * 37) % 100, (i * 11) % 80, i * 0x10307}),
                ERR_NONE);
    EXPECT_EQ(CallWith("CreateAnim", {2, 1, 50, 40, 2, 2}), ERR_NONE);
    std::vector<Value> wave;
    for (int i = 0; i < 8000; i++) wave.push_back((i * 7) % 200 - 100);
    EXPECT_EQ(CallWith("CreateSample", {3, Value::List(wave), 8000}), ERR_NONE);
    const std::string bytes = noise(40000);
    const std::string src = inputs + "/src";
    EXPECT_EQ(mkdir(src.c_str(), 0755), 0);
    for (const char* name : {"copied.bin", "copied2.bin"}) {
      writeFile(src + "/" + name, bytes);
      chmod((src + "/" + name).c_str(), 0640);
    }
    EXPECT_EQ(CallWith("SaveBrush", {1, (inputs + "/icon.png").c_str(), IMGFMT_PNG}), ERR_NONE);
    EXPECT_EQ(
        CallWith("CreateIcon",
                 {5, Value::List({Value::Table(
                         {{"type", FILE_TYPE}, {"image", (inputs + "/icon.png").c_str()}})})}),
        ERR_NONE);
    writeFile(inputs + "/plain.bin", bytes);
    EXPECT_EQ(CallWith("CompressFile",
                       {(inputs + "/plain.bin").c_str(), (inputs + "/packed.qmpk").c_str()}),
              ERR_NONE);
    VmSetTop(L, 0);
    return bytes;
  }

  // Every writer, writing what MakeInputs made in inputs.
  std::vector<Writer> Writers(const std::string& inputs) {
    auto saveBrush = [this](int format) {
      return [this, format](const std::string& path) {
        return CallWith("SaveBrush", {1, path.c_str(), format});
      };
    };
    auto stream = [this](int format) {
      return [this, format](const std::string& path) {
        ErrorCode e = CallWith("BeginAnimStream", {4, path.c_str(), 100, 80, format});
        if (e) return e;
        for (int i = 0; i < 3 && !e; i++) e = CallWith("WriteAnimFrame", {4, 1});
        ErrorCode finished = CallWith("FinishAnimStream", {4});
        return e ? e : finished;
      };
    };
    // A copy into the path's folder under the path's name.
    auto split = [](const std::string& path) {
      const size_t slash = path.rfind('/');
      return std::make_pair(path.substr(0, slash), path.substr(slash + 1));
    };
    const std::string packed = inputs + "/packed.qmpk", plain = inputs + "/plain.bin";
    return {
        {"SavePrefs", ".quillmere-kit/preferences/game",
         [this](const std::string&) {
           VmNewTable(L);
           for (int i = 0; i < 2000; i++) {
             VmPushNumber(L, i);
             VmPushString(L, "a text long enough to make the table large");
             VmSetTable(L, -3);
           }
           return Call("SavePrefs", 1);
         }},
        {"SaveBrush BMP", "brush.bmp", saveBrush(IMGFMT_BMP)},
        {"SaveBrush PNG", "brush.png", saveBrush(IMGFMT_PNG)},
        {"SaveBrush JPEG", "brush.jpg", saveBrush(IMGFMT_JPEG)},
        {"SaveBrush GIF", "brush.gif", saveBrush(IMGFMT_GIF)},
        {"SaveBrush ILBM", "brush.iff", saveBrush(IMGFMT_ILBM)},
        {"SaveBrush through a plug-in", "brush.qmti", saveBrush(TESTIMG_FORMAT)},
        {"SaveSnapshot", "snap.bmp",
         [this](const std::string& path) {
           return CallWith("SaveSnapshot", {path.c_str(), 1});
         }},
        {"SaveAnim GIF", "anim.gif",
         [this](const std::string& path) {
           return CallWith("SaveAnim", {2, path.c_str(), ANMFMT_GIF});
         }},
        {"SaveAnim AVI", "anim.avi",
         [this](const std::string& path) {
           return CallWith("SaveAnim", {2, path.c_str(), ANMFMT_MJPEG});
         }},
        {"SaveAnim through a plug-in", "anim.qmts",
         [this](const std::string& path) {
           return CallWith("SaveAnim", {2, path.c_str(), TESTANIMSAVE_FORMAT});
         }},
        {"anim stream GIF", "stream.gif", stream(ANMFMT_GIF)},
        {"anim stream AVI", "stream.avi", stream(ANMFMT_MJPEG)},
        {"anim stream through a plug-in", "stream.qmts", stream(TESTANIMSAVE_FORMAT)},
        {"SaveSample", "sample.wav",
         [this](const std::string& path) {
           return CallWith("SaveSample", {3, path.c_str()});
         }},
        {"SaveSample through a plug-in", "sample.qmts",
         [this](const std::string& path) {
           return CallWith("SaveSample", {3, path.c_str(), TESTAUDIO_FORMAT});
         }},
        {"SaveIcon", "icon.png",
         [this](const std::string& path) {
           return CallWith("SaveIcon", {5, path.c_str()});
         }},
        {"StringToFile", "text.txt",
         [this](const std::string& path) {
           return CallWith("StringToFile", {std::string(40000, 't').c_str(), path.c_str()});
         }},
        {"CompressFile", "packed.qmpk",
         [this, plain](const std::string& path) {
           return CallWith("CompressFile", {plain.c_str(), path.c_str()});
         }},
        {"DecompressFile", "unpacked.bin",
         [this, packed](const std::string& path) {
           return CallWith("DecompressFile", {packed.c_str(), path.c_str()});
         }},
        // Without a callback the kernel copies; with one the blocks go
        // through the streams.
        {"CopyFile", "copied.bin",
         [this, inputs, split](const std::string& path) {
           auto [dir, name] = split(path);
           return CallWith("CopyFile",
                           {(inputs + "/src/copied.bin").c_str(), dir.c_str(), name.c_str()});
         },
         true},
        {"CopyFile with a callback", "copied2.bin",
         [this, inputs, split](const std::string& path) {
           auto [dir, name] = split(path);
           PushValue(L, (inputs + "/src/copied2.bin").c_str());
           PushValue(L, dir.c_str());
           PushValue(L, name.c_str());
           VmPushCClosure(L, overwriteCallback, 0);
           return Call("CopyFile", 4);
         },
         true},
    };
  }
};

TEST_F(WholeFiles, AFailedSaveLeavesTheOldFile) {
  FullDisk disk(1024 * 1024);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Reason();
  const std::string top = disk.Dir();
  setenv("HOME", top.c_str(), 1);
  const std::string src = root + "/src";
  const std::string bytes = MakeInputs(root);
  const std::vector<Writer> writers = Writers(root);
  ASSERT_EQ(mkdir(disk.Path(".quillmere-kit").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(disk.Path(".quillmere-kit/preferences").c_str(), 0755), 0);
  const std::string old = "the old contents, which must survive\n";
  for (const Writer& w : writers) {
    writeFile(disk.Path(w.file), old);
    chmod(disk.Path(w.file).c_str(), 0640);
  }
  const std::vector<std::string> before = disk.Entries();
  ASSERT_TRUE(disk.Fill());

  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    const ErrorCode e = w.save(disk.Path(w.file));
    EXPECT_TRUE(e == ERR_WRITE || e == ERR_CLOSEFILE || e == ERR_SAVEIMAGE || e == ERR_SAVESAMPLE)
        << e;
    EXPECT_EQ(readFile(disk.Path(w.file)), old);
    EXPECT_EQ(modeOf(disk.Path(w.file)), 0640u);
    VmSetTop(L, 0);
  }
  // A copy to a name that was not there leaves nothing under that name,
  // and nothing beside it.
  EXPECT_EQ(CallWith("CopyFile", {(src + "/copied.bin").c_str(), top.c_str(), "new.bin"}),
            ERR_WRITE);
  EXPECT_EQ(disk.Entries(), before);
  EXPECT_EQ(disk.Entries(".quillmere-kit/preferences"), std::vector<std::string>{"game"});

  disk.Free();
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    ASSERT_EQ(w.save(disk.Path(w.file)), ERR_NONE);
    const std::string now = readFile(disk.Path(w.file));
    EXPECT_NE(now, old);
    EXPECT_GT(now.size(), 100u);
    EXPECT_EQ(modeOf(disk.Path(w.file)), 0640u);
    VmSetTop(L, 0);
  }
  EXPECT_EQ(readFile(disk.Path("copied.bin")), bytes);
  EXPECT_EQ(readFile(disk.Path("unpacked.bin")), bytes);
  EXPECT_EQ(disk.Entries(), before);
  // With room it is made whole, with the source's mode.
  ASSERT_EQ(CallWith("CopyFile", {(src + "/copied.bin").c_str(), top.c_str(), "new.bin"}),
            ERR_NONE);
  EXPECT_EQ(readFile(disk.Path("new.bin")), bytes);
  EXPECT_EQ(modeOf(disk.Path("new.bin")), 0640u);

  // A symbolic link stays, and the file it points to is replaced.
  ASSERT_EQ(symlink("brush.bmp", disk.Path("link").c_str()), 0);
  ASSERT_EQ(CallWith("SaveBrush", {1, disk.Path("link").c_str(), IMGFMT_PNG}), ERR_NONE);
  struct stat st;
  ASSERT_EQ(lstat(disk.Path("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readFile(disk.Path("brush.bmp")).substr(0, 4), "\x89PNG");
  // What is no file (a device here: one like /dev/null) is written in
  // place, never replaced.
  ASSERT_EQ(mknod(disk.Path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  const std::string null = disk.Path("null");
  EXPECT_EQ(CallWith("StringToFile", {"text", null.c_str()}), ERR_NONE);
  EXPECT_EQ(CallWith("SaveBrush", {1, null.c_str(), TESTIMG_FORMAT}), ERR_NONE);
  EXPECT_EQ(CallWith("SaveSample", {3, null.c_str(), TESTAUDIO_FORMAT}), ERR_NONE);
  ASSERT_EQ(lstat(null.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  // A file that was not there gets the mode any new file gets.
  const mode_t mask = umask(022);
  umask(mask);
  ASSERT_EQ(CallWith("SaveBrush", {1, disk.Path("new.bmp").c_str()}), ERR_NONE);
  EXPECT_EQ(modeOf(disk.Path("new.bmp")), 0666u & ~mask);

  // A file of two names takes the new contents into itself, and only when
  // the disk has room for them beside the complete new file: with room for
  // that file alone the save fails, and both names keep the old contents.
  const std::string first = disk.Path("shared.txt"), second = disk.Path("shared2.txt");
  writeFile(first, old);
  ASSERT_EQ(link(first.c_str(), second.c_str()), 0);
  writeFile(disk.Path("reserve"), std::string(60 * 1024, 'r'));
  ASSERT_TRUE(disk.Fill());
  ASSERT_EQ(unlink(disk.Path("reserve").c_str()), 0);
  const std::string text(40000, 't');
  EXPECT_EQ(CallWith("StringToFile", {text.c_str(), first.c_str()}), ERR_CLOSEFILE);
  EXPECT_EQ(readFile(first), old);
  EXPECT_EQ(readFile(second), old);
  disk.Free();
  ASSERT_EQ(CallWith("StringToFile", {text.c_str(), first.c_str()}), ERR_NONE);
  EXPECT_EQ(readFile(first), text);
  EXPECT_EQ(readFile(second), text);
}

// A device or a pipe is written directly, as an open writes it: the reader
// of a pipe gets the very bytes that the writer puts in a file, also from
// the writers that complete a file's headers at its end (AVI, ILBM), and a
// link to /dev/null takes every save. The pipe and the link stay.
TEST_F(WholeFiles, ADeviceOrAPipeGetsWhatAFileGets) {
  MakeInputs(root);
  const std::vector<Writer> writers = Writers(root);
  char pattern[] = "/tmp/qm-devices-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string home = pattern;
  setenv("HOME", home.c_str(), 1);
  ASSERT_EQ(std::system(("mkdir -p '" + home + "/.quillmere-kit/preferences'").c_str()), 0);
  auto kind = [](const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode & S_IFMT;
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    const std::string path = home + "/" + w.file;
    ASSERT_EQ(w.save(path), ERR_NONE);
    VmSetTop(L, 0);
    const std::string asFile = readFile(path);
    ASSERT_EQ(unlink(path.c_str()), 0);

    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    PipeReader reader(path);
    EXPECT_EQ(w.save(path), ERR_NONE);
    VmSetTop(L, 0);
    const std::string piped = reader.Finish();
    EXPECT_EQ(piped.size(), asFile.size());
    EXPECT_TRUE(piped == asFile);
    EXPECT_EQ(kind(path), unsigned{S_IFIFO});
    ASSERT_EQ(unlink(path.c_str()), 0);

    ASSERT_EQ(symlink("/dev/null", path.c_str()), 0);
    EXPECT_EQ(w.save(path), ERR_NONE);
    VmSetTop(L, 0);
    EXPECT_EQ(kind(path), unsigned{S_IFLNK});
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
  std::filesystem::remove_all(home);
}

// What an ordinary user meets, for every writer: each case lays out a
// folder (the user's own, or a shared one with the sticky bit as /tmp has),
// the user saves into it, and the file system shows what became of the
// names. Nothing is ever left beside them.
class WholeFilesAsUser : public WholeFiles {
 protected:
  void TearDown() override {
    SetKernelSettingsFolder(nullptr);
    WholeFiles::TearDown();
  }

  static constexpr uid_t USER = OrdinaryUser::ID;
  static constexpr uid_t OTHER = 4321;  // a third user, owning neither
  const std::string old = "the old contents\n";

  struct Case {
    const char* name;
    mode_t folderMode;  // the folder is the user's unless it is sticky (then root's)
    // Lays out the target's name in the folder (path) as root.
    std::function<void(const std::string& path)> lay;
    // What the save gives, and what the names show afterwards.
    std::function<void(const Writer& w, ErrorCode e, const std::string& path)> check;
    // Run as the user just before the save, when given.
    std::function<void(const std::string& path)> before;
  };

  // Empty when the cases can run, else why not.
  std::string Prepare() {
    if (geteuid() != 0) return "the cases need files of several users: run as root";
    OrdinaryUser probe;
    if (!probe.Active()) return probe.Reason();
    return "";
  }

  // Every writer, the files it reads the user's to read.
  std::vector<Writer> UserWriters() {
    // The inputs are the user's to read, and the run's temporary folder
    // (the fixture's) takes the user's files.
    EXPECT_EQ(chmod(root.c_str(), 0755), 0);
    EXPECT_EQ(chmod((root + "/tmp").c_str(), 01777), 0);
    MakeInputs(root);
    for (const char* name : {"/src/copied.bin", "/src/copied2.bin"})
      EXPECT_EQ(chmod((root + name).c_str(), 0644), 0);
    return Writers(root);
  }

  static struct stat LstatOf(const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st;
  }
  static struct stat StatOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st;
  }
  void Written(const std::string& path) {
    const std::string now = readFile(path);
    EXPECT_NE(now, old);
    EXPECT_GT(now.size(), 100u);
  }

  void Run(const std::vector<Case>& cases, const std::vector<Writer>& writers) {
    for (const Case& c : cases) {
      for (const Writer& w : writers) {
        SCOPED_TRACE(std::string(c.name) + ", " + w.name);
        char pattern[] = "/tmp/qm-wholefiles-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const std::string home = pattern;
        const std::string path = home + "/" + w.file;
        const std::string folder = path.substr(0, path.rfind('/'));
        ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
        for (std::string dir = folder; dir.size() >= home.size();
             dir = dir.substr(0, dir.rfind('/'))) {
          const bool shared = c.folderMode & S_ISVTX;
          ASSERT_EQ(chown(dir.c_str(), shared ? 0 : USER, shared ? 0 : USER), 0);
          ASSERT_EQ(chmod(dir.c_str(), dir == folder ? c.folderMode : 0755), 0);
        }
        c.lay(path);
        auto entries = [&] {
          std::vector<std::string> names;
          for (const auto& e : std::filesystem::directory_iterator(folder))
            names.push_back(e.path().filename());
          std::sort(names.begin(), names.end());
          return names;
        };
        std::vector<std::string> before = entries();
        setenv("HOME", home.c_str(), 1);
        ErrorCode e;
        {
          OrdinaryUser user;
          ASSERT_TRUE(user.Active());
          if (c.before) c.before(path);
          e = w.save(path);
        }
        VmSetTop(L, 0);
        c.check(w, e, path);
        // Only the file a link names may be new.
        std::vector<std::string> after = entries();
        after.erase(
            std::remove(after.begin(), after.end(), w.file.substr(w.file.rfind('/') + 1) + ".made"),
            after.end());
        EXPECT_EQ(after, before);
        std::filesystem::remove_all(home);
      }
    }
  }
};

TEST_F(WholeFilesAsUser, EveryWriterWritesWhatAnOpenWrites) {
  const std::string reason = Prepare();
  if (!reason.empty()) GTEST_SKIP() << reason;
  const std::vector<Writer> writers = UserWriters();
  const Case cases[] = {
      {"the user's own file, write-protected", 0755,
       [&](const std::string& path) {
         writeFile(path, old);
         ASSERT_EQ(chown(path.c_str(), USER, USER), 0);
         ASSERT_EQ(chmod(path.c_str(), 0444), 0);
       },
       [&](const Writer& w, ErrorCode e, const std::string& path) {
         // A copy skips a protected file; every other writer refuses it.
         if (w.skipsProtected)
           EXPECT_EQ(e, ERR_NONE);
         else
           EXPECT_NE(e, ERR_NONE);
         EXPECT_EQ(readFile(path), old);
         EXPECT_EQ(StatOf(path).st_mode & 07777, 0444u);
         EXPECT_EQ(StatOf(path).st_uid, USER);
       },
       nullptr},
      {"root's file that the user may read only", 0755,
       [&](const std::string& path) {
         writeFile(path, old);
         ASSERT_EQ(chmod(path.c_str(), 0644), 0);
       },
       [&](const Writer&, ErrorCode e, const std::string& path) {
         EXPECT_NE(e, ERR_NONE);
         EXPECT_EQ(readFile(path), old);
         EXPECT_EQ(StatOf(path).st_uid, 0u);
         EXPECT_EQ(StatOf(path).st_mode & 07777, 0644u);
       },
       nullptr},
      {"a link to a file that is not there", 0755,
       [&](const std::string& path) {
         ASSERT_EQ(symlink((path.substr(path.rfind('/') + 1) + ".made").c_str(), path.c_str()), 0);
       },
       [&](const Writer&, ErrorCode e, const std::string& path) {
         EXPECT_EQ(e, ERR_NONE);
         EXPECT_TRUE(S_ISLNK(LstatOf(path).st_mode));
         Written(path + ".made");
       },
       nullptr},
      {"a file of two names", 0755,
       [&](const std::string& path) {
         writeFile(path, old);
         ASSERT_EQ(chown(path.c_str(), USER, USER), 0);
         ASSERT_EQ(link(path.c_str(), (path + ".other").c_str()), 0);
       },
       [&](const Writer&, ErrorCode e, const std::string& path) {
         EXPECT_EQ(e, ERR_NONE);
         Written(path);
         EXPECT_EQ(readFile(path + ".other"), readFile(path));
         EXPECT_EQ(StatOf(path).st_ino, StatOf(path + ".other").st_ino);
       },
       nullptr},
      {"root's file that the user may write, in a shared folder", 01777,
       [&](const std::string& path) {
         writeFile(path, old);
         ASSERT_EQ(chmod(path.c_str(), 0666), 0);
       },
       [&](const Writer&, ErrorCode e, const std::string& path) {
         EXPECT_EQ(e, ERR_NONE);
         Written(path);
         EXPECT_EQ(StatOf(path).st_uid, 0u);
         EXPECT_EQ(StatOf(path).st_mode & 07777, 0666u);
       },
       nullptr},
  };
  Run(std::vector<Case>(std::begin(cases), std::end(cases)), writers);
}

// The classic attack on a shared folder: another user plants a link under
// the name a user is about to write, pointing at a file of that user's, or
// leaves a file there that everyone may write. Where the kernel's switches
// for shared folders are on (fs.protected_symlinks, fs.protected_regular:
// desktop systems set them), an open for writing refuses both names, and
// so does every writer, OpenFile too: the user's file and the planted one
// stay as they were. Where they are off, each writes what the open writes.
// Both ways are checked with the running system's settings, as an open by
// the same user shows them, and the refusals once more with the switches
// on whatever the system says.
TEST_F(WholeFilesAsUser, ANamePlantedInASharedFolderIsWrittenOnlyWhereAnOpenWouldBe) {
  const std::string reason = Prepare();
  if (!reason.empty()) GTEST_SKIP() << reason;
  std::vector<Writer> writers = UserWriters();
  writers.push_back({"OpenFile for writing", "opened.txt", [this](const std::string& path) {
                       constexpr int MODE_WRITE = 1006;
                       ErrorCode e = CallWith("OpenFile", {7, path.c_str(), MODE_WRITE});
                       if (e) return e;
                       e = CallWith("WriteLine", {7, std::string(200, 'w').c_str()});
                       ErrorCode closed = CallWith("CloseFile", {7});
                       return e ? e : closed;
                     }});
  // Whether an open for writing (one that may create, as Python's "w"
  // does, without cutting the file) is refused by the kernel; or, with the
  // switches forced on, refused all the same.
  bool refused = false, forced = false;
  auto openRefused = [&](const std::string& path) {
    if (forced) {
      refused = true;
      return;
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    refused = fd < 0 && errno == EACCES;
    if (fd >= 0) close(fd);
  };
  const Case cases[] = {
      {"a link of another user to the user's own file", 01777,
       [&](const std::string& path) {
         writeFile(path + ".mine", old);
         ASSERT_EQ(chown((path + ".mine").c_str(), USER, USER), 0);
         ASSERT_EQ(chmod((path + ".mine").c_str(), 0644), 0);
         ASSERT_EQ(symlink((path.substr(path.rfind('/') + 1) + ".mine").c_str(), path.c_str()), 0);
         ASSERT_EQ(lchown(path.c_str(), OTHER, OTHER), 0);
       },
       [&](const Writer&, ErrorCode e, const std::string& path) {
         EXPECT_TRUE(S_ISLNK(LstatOf(path).st_mode));
         EXPECT_EQ(LstatOf(path).st_uid, OTHER);
         EXPECT_EQ(StatOf(path + ".mine").st_uid, USER);
         if (refused) {
           EXPECT_NE(e, ERR_NONE);
           EXPECT_EQ(readFile(path + ".mine"), old);
         } else {
           EXPECT_EQ(e, ERR_NONE);
           Written(path + ".mine");
         }
       },
       openRefused},
      {"another user's file that everyone may write", 01777,
       [&](const std::string& path) {
         writeFile(path, old);
         ASSERT_EQ(chown(path.c_str(), OTHER, OTHER), 0);
         ASSERT_EQ(chmod(path.c_str(), 0666), 0);
       },
       [&](const Writer&, ErrorCode e, const std::string& path) {
         EXPECT_EQ(StatOf(path).st_uid, OTHER);
         EXPECT_EQ(StatOf(path).st_mode & 07777, 0666u);
         if (refused) {
           EXPECT_NE(e, ERR_NONE);
           EXPECT_EQ(readFile(path), old);
         } else {
           EXPECT_EQ(e, ERR_NONE);
           Written(path);
         }
       },
       openRefused},
  };
  const std::vector<Case> table(std::begin(cases), std::end(cases));
  {
    SCOPED_TRACE("the system's settings");
    Run(table, writers);
  }
  // The switches on, as a system of the test's own sets them.
  const std::string settings = root + "/settings";
  ASSERT_EQ(mkdir(settings.c_str(), 0755), 0);
  for (const char* name : {"protected_symlinks", "protected_regular", "protected_fifos"})
    writeFile(settings + "/" + name, "1\n");
  SetKernelSettingsFolder(settings.c_str());
  forced = true;
  {
    SCOPED_TRACE("the switches on");
    Run(table, writers);
  }
  SetKernelSettingsFolder(nullptr);
}

}  // namespace
