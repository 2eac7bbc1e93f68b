// Numbers that no integer holds (NaN, the infinities, 1e30 and -1e30) given
// to commands of several libraries where they read integers: each command
// ends in its error for a bad value, or clamps as the engine's integer
// check or the command itself does, and never converts the number out of
// range (the sanitizer build would stop the program). Numbers that become
// the size of a result past the largest string, block or list end at once
// in the out-of-memory error, each run in a child process whose memory
// and time are capped, so a size taken unchecked fails the test instead of
// eating the machine.
#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "draw/draw.h"
#include "libs/libs.h"
#include "runtime/runtime.h"
#include "tests/media/soundlib_support.h"
#include "tests/support/capped_run.h"

using namespace soundtest;

namespace {

class HostileNumbers : public SoundTest {
 protected:
  void SetUp() override {
    SoundTest::SetUp();
    for (ErrorCode (*open)(VmState*) :
         {OpenDisplayLibrary, OpenDrawLibrary, OpenMemBlockLibrary, OpenNetworkLibrary}) {
      VmPushValue(L, VM_GLOBALS_INDEX);
      ASSERT_EQ(open(L), ERR_NONE);
      VmSetTop(L, 0);
    }
  }
};

const double VALUES[] = {std::nan(""), INFINITY, -INFINITY, 1e30, -1e30};
constexpr size_t COUNT = std::size(VALUES);

TEST_F(HostileNumbers, CommandsGiveTheirErrorOrClamp) {
  ASSERT_EQ(Call("AllocMem", {N(1), N(16)}), ERR_NONE);
  ASSERT_EQ(Call("OpenFile", {N(1), S(File("f.bin")), N(1006)}), ERR_NONE);  // MODE_WRITE
  ASSERT_EQ(
      std::system(("sox -n -r 4000 -c 1 -b 16 " + File("a.wav") + " synth 1 sine 300").c_str()), 0);
  ASSERT_EQ(Call("OpenMusic", {N(1), S(File("a.wav"))}), ERR_NONE);
  // The colour's 0xRRGGBB: the engine's 32-bit pattern, all bits set for the
  // large values and the lowest signed word for the small ones.
  const std::vector<double> colours = {0, 0xFFFFFF, 0, 0xFFFFFF, 0};
  // The music volume is clamped to 0-64.
  const std::vector<double> volumes = {0, 64, 0, 64, 0};
  struct Case {
    const char* name;
    const char* command;
    std::function<std::vector<Push>(double)> args;
    std::vector<ErrorCode> errors;   // by value, in the order of VALUES
    std::function<double()> result;  // after success, compared with results
    std::vector<double> results;
  } cases[] = {
      {"brush colour",
       "CreateBrush",
       [](double v) {
         return std::vector<Push>{N(1), N(2), N(2), N(v)};
       },
       {ERR_NONE, ERR_NONE, ERR_NONE, ERR_NONE, ERR_NONE},
       [this] {
         EXPECT_EQ(Call("ReadBrushPixel", {N(1), N(0), N(0)}), ERR_NONE);
         return static_cast<double>(static_cast<uint32_t>(Number(1)) & 0xFFFFFF);
       },
       colours},
      {"brush pixel colour",
       "WriteBrushPixel",
       [](double v) {
         return std::vector<Push>{N(1), N(1), N(1), N(v)};
       },
       {ERR_NONE, ERR_NONE, ERR_NONE, ERR_NONE, ERR_NONE},
       [this] {
         EXPECT_EQ(Call("ReadBrushPixel", {N(1), N(1), N(1)}), ERR_NONE);
         return static_cast<double>(static_cast<uint32_t>(Number(1)) & 0xFFFFFF);
       },
       colours},
      {"background picture colour",
       "CreateBGPic",
       [](double v) {
         return std::vector<Push>{N(1), N(2), N(2), N(v)};
       },
       {ERR_NONE, ERR_NONE, ERR_NONE, ERR_NONE, ERR_NONE},
       nullptr,
       {}},
      {"gradient colours",
       "SetFillStyle",
       [](double v) {
         return std::vector<Push>{N(2), N(1), N(v), N(v)};
       },
       {ERR_NONE, ERR_NONE, ERR_NONE, ERR_NONE, ERR_NONE},
       nullptr,
       {}},
      {"memory block offset",
       "Peek",
       [](double v) {
         return std::vector<Push>{N(1), N(v)};
       },
       {ERR_NONE, ERR_MEMRANGE, ERR_MEMRANGE, ERR_MEMRANGE, ERR_MEMRANGE},
       nullptr,
       {}},
      {"file position",
       "Seek",
       [](double v) {
         return std::vector<Push>{N(1), N(v)};
       },
       {ERR_SEEKFILE, ERR_SEEKFILE, ERR_SEEKFILE, ERR_SEEKFILE, ERR_SEEKFILE},
       nullptr,
       {}},
      {"sample offset in a memory block",
       "CreateSample",
       [](double v) {
         return std::vector<Push>{N(2),
                                  T({{"source", S("memory")}, {"id", N(1)}, {"offset", N(v)}}),
                                  N(8000), N(0), N(4)};
       },
       {ERR_WRONGUSAGE, ERR_WRONGUSAGE, ERR_WRONGUSAGE, ERR_WRONGUSAGE, ERR_WRONGUSAGE},
       nullptr,
       {}},
      {"music volume",
       "PlayMusic",
       [](double v) {
         return std::vector<Push>{N(1), T({{"volume", N(v)}})};
       },
       {ERR_NONE, ERR_NONE, ERR_NONE, ERR_NONE, ERR_NONE},
       [this] {
         MusicObject* m = nullptr;
         EXPECT_EQ(FindMusic(ObjectId{nullptr, 1}, &m), ERR_NONE);
         double volume = m ? m->volume : -1;
         EXPECT_EQ(Call("StopMusic", {N(1)}), ERR_NONE);
         return volume;
       },
       volumes},
      {"network time-out",
       "SetNetworkTimeout",
       [](double v) { return std::vector<Push>{N(v)}; },
       {ERR_NONE, ERR_WRONGUSAGE, ERR_WRONGUSAGE, ERR_WRONGUSAGE, ERR_WRONGUSAGE},
       nullptr,
       {}},
  };
  for (const Case& c : cases) {
    for (size_t i = 0; i < COUNT; i++) {
      SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(VALUES[i]));
      ASSERT_EQ(Call(c.command, c.args(VALUES[i])), c.errors[i]);
      if (c.result && c.errors[i] == ERR_NONE) {
        EXPECT_EQ(c.result(), c.results[i]);
      }
    }
  }
}

// Channels counted from 1 at the lowest 32-bit number: refused as out of
// range, not wrapped round by the step to a count from 0.
TEST_F(HostileNumbers, ChannelsAtTheLowestInteger) {
  ASSERT_EQ(
      std::system(("sox -n -r 4000 -c 1 -b 16 " + File("a.wav") + " synth 1 sine 300").c_str()), 0);
  ASSERT_EQ(Call("OpenMusic", {N(1), S(File("a.wav"))}), ERR_NONE);  // opens the output
  const double lowest = -2147483648.0;
  EXPECT_EQ(Call("StopChannel", {N(lowest)}), ERR_CHANNELRANGE);
  EXPECT_EQ(Call("SetChannelVolume", {N(lowest), N(32)}), ERR_CHANNELRANGE);
  EXPECT_EQ(Call("IsChannelPlaying", {N(lowest)}), ERR_CHANNELRANGE);
}

// The walk of IPairs from the highest 32-bit index: it ends, instead of
// stepping round to the lowest index.
TEST_F(HostileNumbers, ListWalkFromTheHighestIndexEnds) {
  VmPushValue(L, VM_GLOBALS_INDEX);
  ASSERT_EQ(OpenSystemLibrary(L), ERR_NONE);
  VmSetTop(L, 0);
  EXPECT_EQ(Call("IPairs", {A({1, 2}), N(2147483647.0)}), ERR_NONE);
  EXPECT_EQ(VmGetTop(L), 0);
  EXPECT_EQ(Call("IPairs", {A({1, 2}), N(0)}), ERR_NONE);
  EXPECT_EQ(VmGetTop(L), 2);
}

// The handler of the script-fed music below: it asks for far more frames
// than any block holds and keeps the answer.
PlayerHarness* fillHarness = nullptr;
ErrorCode fillError = ERR_NONE;
int fillTooMuch(VmState* L) {
  VmSetTop(L, 1);
  VmPushNumber(L, 1);
  VmPushString(L, "mute");
  VmPushNumber(L, 2147483647);
  fillError = fillHarness->Call("FillMusicBuffer", 3);
  VmSetTop(L, 1);
  return 0;
}

TEST_F(HostileNumbers, SizesPastTheLargestResultEndAtOnce) {
  for (ErrorCode (*open)(VmState*) : {OpenMathLibrary, OpenSpriteLibrary}) {
    VmPushValue(L, VM_GLOBALS_INDEX);
    ASSERT_EQ(open(L), ERR_NONE);
    VmSetTop(L, 0);
  }
  ASSERT_EQ(Call("AllocMem", {N(1), N(16)}), ERR_NONE);
  { std::ofstream(File("small.bin")) << "twelve bytes"; }
  ASSERT_EQ(Call("OpenFile", {N(1), S(File("small.bin"))}), ERR_NONE);
  ASSERT_EQ(Call("CreateSample", {N(1), A({1, 2, 3, 4}), N(8000)}), ERR_NONE);
  const double inf = INFINITY;
  const Push MiB = S(std::string(size_t{1} << 20, 'a'));
  // A list of n items, each the text pushed by item.
  auto list = [](Push item, int n) -> Push {
    return [item, n](VmState* L) {
      VmNewTable(L);
      item(L);
      for (int i = 0; i < n; i++) {
        VmPushValue(L, -1);
        VmRawSetI(L, -3, i);
      }
      VmSetTop(L, -2);
    };
  };
  constexpr int STRING = 3, STEREO16 = 3, BYTE = MEMTYPE_BYTE;
  // A list of 2^25 + 1 items is one past the longest a table holds; a
  // 4096 x 4096 brush cut into frames of one pixel is 2^24 frames, which
  // their records alone make larger than the largest result.
  const Push commas = S(std::string(size_t{1} << 25, ','));
  struct Case {
    const char* name;
    std::function<ErrorCode()> step;
    ErrorCode code;
  } cases[] = {
      {"RepeatStr of two bytes 1e9 times",
       [&] {
         return Call("RepeatStr", {S("ab"), N(1e9)});
       },
       ERR_MEM},
      {"RepeatStr of eleven bytes 1e9 times",
       [&] {
         return Call("RepeatStr", {S("-2147483648"), N(1e9)});
       },
       ERR_MEM},
      {"RepeatStr 2^31 - 1 times",
       [&] {
         return Call("RepeatStr", {S("a"), N(2147483647)});
       },
       ERR_MEM},
      // 1e30 is -1 as a 32-bit integer (its pattern of all bits set).
      {"RepeatStr 1e30 times",
       [&] {
         return Call("RepeatStr", {S("a"), N(1e30)});
       },
       ERR_WRONGUSAGE},
      {"RepeatStr -inf times",
       [&] {
         return Call("RepeatStr", {S("a"), N(-inf)});
       },
       ERR_WRONGUSAGE},
      {"PadNum to 1e30",
       [&] {
         return Call("PadNum", {N(0.5), N(1e30)});
       },
       ERR_MEM},
      {"PadNum to 2^31 - 1",
       [&] {
         return Call("PadNum", {N(7), N(2147483647)});
       },
       ERR_MEM},
      {"ReplaceStr growing a MiB 2048 times",
       [&] {
         return Call("ReplaceStr", {MiB, S("a"), S(std::string(2048, 'b'))});
       },
       ERR_MEM},
      {"SplitStr into 2^25 + 1 parts",
       [&] {
         return Call("SplitStr", {commas, S(",")});
       },
       ERR_MEM},
      {"StrToArray of 2^25 characters and the 0", [&] { return Call("StrToArray", {commas}); },
       ERR_MEM},
      {"Concat of 2048 texts of a MiB", [&] { return Call("Concat", {list(MiB, 2048)}); }, ERR_MEM},
      {"RndStrong text of -inf bytes",
       [&] {
         return Call("RndStrong", {N(STRING), N(-inf)});
       },
       ERR_MEM},
      {"RndStrong text of 1e30 bytes",
       [&] {
         return Call("RndStrong", {N(STRING), N(1e30)});
       },
       ERR_MEM},
      {"AllocMem of 1e30 bytes",
       [&] {
         return Call("AllocMem", {N(2), N(1e30)});
       },
       ERR_MEM},
      {"AllocMem of 1 GiB and a byte",
       [&] {
         return Call("AllocMem", {N(2), N(1073741825)});
       },
       ERR_MEM},
      {"MemToTable of 2^31 - 1 items of a pointer",
       [&] {
         if (ErrorCode e = Call("GetMemPointer", {N(1)})) return e;
         VmRef pointer = VmCreateReference(L, VM_REGISTRY_INDEX);
         Push wrapped = [pointer](VmState* L) { VmRawGetI(L, VM_REGISTRY_INDEX, pointer); };
         if (ErrorCode e = Call("AllocMemFromPointer", {N(3), wrapped, N(0)})) return e;
         return Call("MemToTable", {N(3), N(BYTE), T({{"items", N(2147483647)}})});
       },
       ERR_MEM},
      {"ReadBytes of 2^31 - 1 bytes",
       [&] {
         return Call("ReadBytes", {N(1), N(2147483647)});
       },
       ERR_READ},
      {"ReadString of 2^31 - 1 bytes",
       [&] {
         return Call("ReadString", {N(1), N(2147483647)});
       },
       ERR_READ},
      {"ReceiveData of 2^31 - 1 bytes",
       [&] {
         return Call("ReceiveData", {N(1), N(1), N(2147483647)});
       },
       ERR_MEM},
      // Read whole, not as its low 32 bits (a count of 5).
      {"ReceiveData of 2^32 + 5 bytes",
       [&] {
         return Call("ReceiveData", {N(1), N(1), N(4294967301.0)});
       },
       ERR_MEM},
      {"MixSample of 1e9 stereo frames",
       [&] {
         return Call("MixSample", {N(2), N(1e9), N(44100), N(STEREO16), N(1), T({})});
       },
       ERR_MEM},
      {"FillMusicBuffer of 2^31 - 1 frames",
       [&] {
         VmSetTop(L, 0);
         VmNewTable(L);
         VmPushString(L, "fillmusicbuffer");
         VmPushCClosure(L, fillTooMuch, 0);
         VmSetTable(L, -3);
         if (ErrorCode e = h->Call("InstallEventHandler", 1)) return e;
         fillHarness = h.get();
         if (ErrorCode e = Call("CreateMusic", {N(1), N(8000), N(STEREO16)})) return e;
         return fillError;
       },
       ERR_MEM},
      {"CreateAnim of 2^24 frames of one pixel",
       [&] {
         if (ErrorCode e = Call("CreateBrush", {N(5), N(4096), N(4096)})) return e;
         return Call("CreateAnim", {N(1), N(5), N(1), N(1), N(16777216), N(4096)});
       },
       ERR_MEM},
      {"ModifyAnimFrames of 2^25 frames of 16 x 16",
       [&] {
         if (ErrorCode e = Call("CreateBrush", {N(5), N(16), N(16)})) return e;
         if (ErrorCode e = Call("CreateAnim", {N(1), N(5), N(16), N(16), N(1), N(1)})) return e;
         return Call("ModifyAnimFrames", {N(1), N(33554432)});
       },
       ERR_MEM},
      {"CreateSprite of 2^24 frames of one pixel",
       [&] {
         if (ErrorCode e = Call("CreateBrush", {N(5), N(4096), N(4096)})) return e;
         return Call("CreateSprite",
                     {N(1), N(OBJTYPE_BRUSH), N(5), N(1), N(1), N(16777216), N(4096)});
       },
       ERR_MEM},
  };
  // What each step may take beyond the child's memory at its start: its
  // arguments (a 16 MiB text, a picture of 64 MiB) and the sanitizer's
  // shadow of them, far less than any of the results refused.
  constexpr uint64_t CAP = uint64_t{384} << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cappedrun::Outcome out = cappedrun::Run(c.step, CAP, std::chrono::seconds(10));
    EXPECT_TRUE(out.finished) << out.failure;
    if (out.finished) {
      EXPECT_EQ(out.code, c.code);
    }
  }
}

}  // namespace
