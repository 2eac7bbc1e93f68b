// The sound library through its commands on the test audio adapter: the
// error rules, the music road of the game (open, play, end, play again from
// the top), pause and resume, samples loaded, created, saved and played,
// the attributes the adapter receives, and waits whose object goes away.
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "tests/media/mod_builder.h"
#include "tests/media/soundlib_support.h"

using namespace soundtest;

namespace {

// Adds MakeWave to the shared fixture. Each fixture is written into the per-test temporary root,
// so tests can reuse names like "a.wav" without clashing.
class SoundLibrary : public SoundTest {
 protected:
  // A 16-bit mono WAV of seconds at rate, made by sox; its raw PCM.
  std::vector<uint8_t> MakeWave(const std::string& name, int rate, double seconds,
                                const std::string& format = "-c 1 -b 16") {
    const std::string path = File(name);
    // "-n" gives sox no input, so the file is synthesised as a 300 Hz sine of the given length and
    // rate. A nonzero exit status, for example when sox is absent, fails the test here but still
    // lets MakeWave go on.
    EXPECT_EQ(std::system(("sox -n -r " + std::to_string(rate) + " " + format + " " + path +
                           " synth " + std::to_string(seconds) + " sine 300")
                              .c_str()),
              0);
    // Converts the fixture back to headerless PCM, which becomes the reference for what the player
    // must deliver. With the default format this is rate × seconds × 2 bytes: 4000 Hz for 1.5 s
    // gives 12000 bytes.
    return RunSox(path + " -t raw -");
  }
};

// Music 1 is a 2-second stream, sample 1 has four 8-bit frames and sample 2 has two. The table
// cases then run before anything plays, so "stop without music" meets no current music.
TEST_F(SoundLibrary, ErrorRules) {
  MakeWave("a.wav", 4000, 2);
  ASSERT_EQ(Call("OpenMusic", {N(1), S(File("a.wav"))}), ERR_NONE);
  ASSERT_EQ(Call("CreateSample", {N(1), A({1, 2, 3, 4}), N(8000)}), ERR_NONE);
  ASSERT_EQ(Call("CreateSample", {N(2), A({1, 2}), N(8000)}), ERR_NONE);
  // One row of the error table. The name labels the failure through SCOPED_TRACE, and error is the
  // code the command must return.
  struct Case {
    const char* name;
    const char* command;
    std::vector<Push> args;
    ErrorCode error;
  } cases[] = {
      {"stop without music", "StopMusic", {}, ERR_WRONGUSAGE},
      {"resume a stopped music", "ResumeMusic", {N(1)}, ERR_MUSNOTPAUSED},
      {"seek to the length", "SeekMusic", {N(1), N(2000)}, ERR_SEEKRANGE},
      {"seek before the start", "SeekMusic", {N(1), N(-1)}, ERR_SEEKRANGE},
      {"seek to length - 1", "SeekMusic", {N(1), N(1999)}, ERR_NONE},
      {"volume not a percentage", "SetMusicVolume", {N(1), S("x%")}, ERR_PERCENTFORMAT},
      {"percentage above 100", "SetMusicVolume", {N(1), S("101%")}, ERR_PERCENTFORMAT},
      {"a music that does not exist", "PlayMusic", {N(7)}, ERR_FINDMUSIC},
      {"five pairs",
       "PlaySample",
       {N(1), N(1), N(1), N(1), N(1), N(1), N(1), N(1), N(1)},
       ERR_WRONGUSAGE},
      {"pitch 255", "PlaySample", {N(1), T({{"pitch", N(255)}})}, ERR_LOWFREQ},
      {"pitch 1e15", "PlaySample", {N(1), T({{"pitch", N(1e15)}})}, ERR_OUTOFRANGE},
      {"time 0", "PlaySample", {N(1), T({{"time", N(0)}})}, ERR_WRONGUSAGE},
      // 0 plays without end; other counts must be whole and not negative.
      {"sample times -1", "PlaySample", {N(1), N(-1)}, ERR_WRONGUSAGE},
      {"sample times 0.5", "PlaySample", {N(1), T({{"times", N(0.5)}})}, ERR_WRONGUSAGE},
      {"sample times NaN", "PlaySample", {N(1), N(std::nan(""))}, ERR_WRONGUSAGE},
      {"music times -1", "PlayMusic", {N(1), N(-1)}, ERR_WRONGUSAGE},
      {"music times 0.5", "PlayMusic", {N(1), T({{"times", N(0.5)}})}, ERR_WRONGUSAGE},
      {"module times NaN", "PlayModule", {N(1), N(std::nan(""))}, ERR_WRONGUSAGE},
      {"SetPitch 255", "SetPitch", {N(1), N(255)}, ERR_LOWFREQ},
      {"SetPitch past 32 bits", "SetPitch", {N(1), N(2147483653.0)}, ERR_OUTOFRANGE},
      {"SetPitch 1e15", "SetPitch", {N(1), N(1e15)}, ERR_OUTOFRANGE},
      {"copy onto itself", "CopySample", {N(1), N(1)}, ERR_WRONGUSAGE},
      {"channel 9 of 8", "IsChannelPlaying", {N(9)}, ERR_CHANNELRANGE},
      {"channel 0", "StopChannel", {N(0)}, ERR_CHANNELRANGE},
      {"create at pitch 255", "CreateSample", {N(3), A({1}), N(255)}, ERR_LOWFREQ},
      {"create at pitch 1e15", "CreateSample", {N(3), A({1}), N(1e15)}, ERR_OUTOFRANGE},
      {"stereo with an odd count",
       "CreateSample",
       {N(3), A({1, 2, 3}), N(8000), N(2)},
       ERR_WRONGUSAGE},
      {"8-bit value out of range", "CreateSample", {N(3), A({128}), N(8000)}, ERR_SMPRANGE},
      {"no values", "CreateSample", {N(3), A({}), N(8000)}, ERR_WRONGUSAGE},
      {"a count past the values",
       "CreateSample",
       {N(3), A({1, 2}), N(8000), N(0), N(3)},
       ERR_WRONGUSAGE},
      {"a format above 3", "CreateSample", {N(3), A({1}), N(8000), N(4)}, ERR_WRONGUSAGE},
      {"file source without a file",
       "CreateSample",
       {N(3), T({{"source", S("file")}, {"id", N(1)}}), N(8000), N(0), N(4)},
       ERR_FINDFILE},
      {"mix with no frames", "MixSample", {N(3), N(0), N(8000), N(0), N(1), Nil()}, ERR_WRONGUSAGE},
      {"mix with an odd tail", "MixSample", {N(3), N(5), N(8000), N(0), N(1)}, ERR_WRONGUSAGE},
      {"mix at rate 255", "MixSample", {N(3), N(5), N(255), N(0), N(1), Nil()}, ERR_LOWFREQ},
      {"mix from a negative offset",
       "MixSample",
       {N(3), N(5), N(8000), N(0), N(1), T({{"offset", N(-1)}})},
       ERR_SMPRANGE},
      {"insert into itself", "InsertSample", {N(1), N(1), N(0)}, ERR_WRONGUSAGE},
      {"insert an end before the start",
       "InsertSample",
       {N(1), N(2), N(0), N(1), T({{"start", N(1)}, {"end", N(1)}})},
       ERR_SMPRANGE},
      {"insert an end past the source",
       "InsertSample",
       {N(1), N(2), N(0), N(1), T({{"end", N(3)}})},
       ERR_SMPRANGE},
      {"a sample that does not exist", "FreeSample", {N(9)}, ERR_FINDSAMPLE},
  };
  // Call clears the stack before each case, so a case never sees results left by the one before. A
  // case that succeeds, such as seeking to 1999, does change the music's state, though.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call(c.command, c.args), c.error);
  }
  // Sets the argument that error texts insert, which is why the expected text for ERR_FINDMUSIC
  // names music 1.
  SetErrorArgNumber(1);
  for (const auto& [code, text] : std::vector<std::pair<ErrorCode, std::string>>{
           {ERR_FINDMUSIC, "Could not find music 1!"},
           {ERR_LOWFREQ, "Specified pitch value is too low!"},
           {ERR_MUSPLAYING, "Music is already playing!"},
           {ERR_MUSPAUSED, "Music is paused. Use ResumeMusic() to resume playback!"},
           {ERR_MUSNOTPAUSED, "This music is not in pause state!"},
           {ERR_MODIFYPSMP, "Cannot modify a sample that is currently playing!"},
           {ERR_NOCALLBACK, "This command must not be called from a callback function!"},
           {ERR_NOMUSICCB, "This command must only be called while in a music callback!"}})
    EXPECT_EQ(ErrorText(code), text);

  // Playing and paused music.
  ASSERT_EQ(Call("PlayMusic", {N(1)}), ERR_NONE);
  // Playing a music that already plays is refused rather than restarted.
  EXPECT_EQ(Call("PlayMusic", {N(1)}), ERR_MUSPLAYING);
  ASSERT_EQ(Call("PauseMusic", {}), ERR_NONE);
  // A paused music cannot be restarted with PlayMusic; it must go through ResumeMusic.
  EXPECT_EQ(Call("PlayMusic", {N(1)}), ERR_MUSPAUSED);
  ASSERT_EQ(Call("ResumeMusic", {}), ERR_NONE);
  // IsMusicPlaying leaves its answer on top of the stack, and it reads 1 again after the resume.
  EXPECT_EQ(Call("IsMusicPlaying", {N(1)}), ERR_NONE);
  EXPECT_EQ(VmToNumber(L, -1), 1);
  ASSERT_EQ(Call("StopMusic", {}), ERR_NONE);
  // Once the music has stopped there is no current music, so StopMusic without an argument is the
  // same usage error as the first case.
  EXPECT_EQ(Call("StopMusic", {}), ERR_WRONGUSAGE);

  // StopChannel stops the music on it as StopMusic does: stopped, not
  // paused, so it plays again from the top.
  ASSERT_EQ(Call("PlayMusic", {N(1)}), ERR_NONE);
  // ChannelOf gives a 0-based adapter channel. The script commands number channels from 1, hence
  // the + 1 below.
  int32_t musicChannel = ChannelOf(1);
  ASSERT_GE(musicChannel, 0);
  ASSERT_EQ(Call("StopChannel", {N(musicChannel + 1)}), ERR_NONE);
  EXPECT_EQ(ChannelOf(1), -1);
  // ATTRPAUSED reads 0, so StopChannel left the music stopped rather than paused.
  ASSERT_EQ(Call("GetAttribute", {N(OBJTYPE_MUSIC), N(1), N(ATTRPAUSED)}), ERR_NONE);
  EXPECT_EQ(VmToNumber(L, -1), 0);
  // After StopChannel there is again no current music to stop.
  EXPECT_EQ(Call("StopMusic", {}), ERR_WRONGUSAGE);
  ASSERT_EQ(Call("PlayMusic", {N(1)}), ERR_NONE);
  ASSERT_EQ(Call("StopMusic", {N(1)}), ERR_NONE);

  // A playing sample cannot change.
  ASSERT_EQ(Call("PlaySample", {N(1), N(0)}), ERR_NONE);
  // Sample 1 plays without end (times 0), so inserting into it is refused while it plays.
  EXPECT_EQ(Call("InsertSample", {N(1), N(2), N(0)}), ERR_MODIFYPSMP);
  // IsChannelPlaying returns three values: the playing flag, the owner's object type (compared
  // with OBJTYPE_SAMPLE in the four-channel test) and the owner's identifier, sample 1.
  EXPECT_EQ(Call("IsChannelPlaying", {N(1)}), ERR_NONE);
  EXPECT_EQ(VmGetTop(L), 3);
  EXPECT_EQ(VmToNumber(L, 1), 1);
  EXPECT_EQ(Number(2), 2);
  EXPECT_EQ(Number(3), 1);
}

// PlayMusic stops the current music first, unless "singlemusic" is off.
TEST_F(SoundLibrary, SingleMusicSwitch) {
  MakeWave("a.wav", 4000, 2);
  ASSERT_EQ(Call("OpenMusic", {N(1), S(File("a.wav"))}), ERR_NONE);
  ASSERT_EQ(Call("OpenMusic", {N(2), S(File("a.wav"))}), ERR_NONE);
  // Reads IsMusicPlaying's answer from the top of the stack as a flag.
  auto playing = [&](int id) {
    EXPECT_EQ(Call("IsMusicPlaying", {N(id)}), ERR_NONE);
    return VmToNumber(L, -1) != 0;
  };
  // The switch is on in the first round, so starting music 2 stops music 1; in the second round
  // both go on playing.
  for (int single : {1, 0}) {
    SCOPED_TRACE(single);
    SetLegacySwitch(LEGACY_SINGLEMUSIC, single);
    ASSERT_EQ(Call("PlayMusic", {N(1)}), ERR_NONE);
    ASSERT_EQ(Call("PlayMusic", {N(2)}), ERR_NONE);
    EXPECT_EQ(playing(1), single == 0);
    EXPECT_TRUE(playing(2));
    // Only what still plays is stopped, because StopMusic on a music that is not playing is not
    // treated as a plain no-op here. The next round then starts with neither music playing.
    for (int id : {1, 2}) {
      if (playing(id)) {
        ASSERT_EQ(Call("StopMusic", {N(id)}), ERR_NONE);
      }
    }
  }
}

TEST_F(SoundLibrary, MusicVolumeAndSeekingModules) {
  MakeWave("a.wav", 4000, 1);
  ASSERT_EQ(Call("OpenMusic", {N(1), S(File("a.wav"))}), ERR_NONE);
  MusicObject* m = nullptr;
  // An identifier with a null pointer part is a plain numbered object, so this reaches the same
  // music that the script opened as 1.
  ASSERT_EQ(FindMusic(ObjectId{nullptr, 1}, &m), ERR_NONE);
  struct Case {
    Push volume;
    int32_t stored;
  } cases[] = {{N(100), 64}, {N(-5), 0}, {S("50%"), 32}, {N(20), 20}, {S("100%"), 64}};
  for (const Case& c : cases) {
    ASSERT_EQ(Call("SetMusicVolume", {N(1), c.volume}), ERR_NONE);
    EXPECT_EQ(m->volume, c.stored);
  }
  // The standard ProTracker layout: a 1084-byte header followed by one 1024-byte pattern, which is
  // 64 rows × 4 channels × 4 bytes, all zero.
  std::vector<uint8_t> module(1084 + 1024, 0);  // one empty pattern
  std::memcpy(module.data() + 1080, "M.K.", 4);
  // The song-length byte at offset 950 is 1, so the song has one position.
  module[950] = 1;  // song length
  plugintest::WriteBytes(File("a.mod"), module);
  ASSERT_EQ(Call("OpenMusic", {N(2), S(File("a.mod"))}), ERR_NONE);
  // Seeking is refused for a module, unlike a stream, and the error is one specific to the format.
  EXPECT_EQ(Call("SeekMusic", {N(2), N(0)}), ERR_SEEKFORMAT);
  EXPECT_EQ(Call("GetSongPosition", {}), ERR_NONE);
  // With the module opened but nothing playing, both positions read -1.
  EXPECT_EQ(Number(1), -1);
  EXPECT_EQ(Call("GetPatternPosition", {}), ERR_NONE);
  EXPECT_EQ(Number(1), -1);
}

// IsMusic and IsModule say True and "Protracker" for exactly the modules
// that OpenMusic plays; a file with the module signature that the replayer
// refuses is "Unknown", and OpenMusic refuses it with 1357.
TEST_F(SoundLibrary, ModuleTestsAgreeWithOpenMusic) {
  std::vector<uint8_t> playable(1084 + 1024, 0);  // one empty pattern
  std::memcpy(playable.data() + 1080, "M.K.", 4);
  playable[950] = 1;                                // song length
  // Order entries 0..127 make the implied pattern count larger than the single pattern of data the
  // file carries.
  std::vector<uint8_t> missingPatterns = playable;  // the order list names 128
  for (int i = 0; i < 128; i++) missingPatterns[952 + i] = static_cast<uint8_t>(i);
  // Only the header is kept, so the file ends where pattern data should begin.
  std::vector<uint8_t> headerOnly(playable.begin(), playable.begin() + 1084);
  struct Case {
    const char* name;
    // A reference into the three vectors above, which live until the loop ends.
    const std::vector<uint8_t>& file;
    bool plays;
  } cases[] = {
      {"playable", playable, true},
      {"patterns missing", missingPatterns, false},
      {"header only", headerOnly, false},
  };
  // Each case opens under its own identifier, so a refused open in one case does not touch the
  // music of another.
  int id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plugintest::WriteBytes(File("m.mod"), c.file);
    for (const char* command : {"IsMusic", "IsModule"}) {
      // Both probes return a flag at stack index 1 and a format name at index 2, and they must
      // agree with what OpenMusic accepts.
      ASSERT_EQ(Call(command, {S(File("m.mod"))}), ERR_NONE) << command;
      EXPECT_EQ(Number(1), c.plays ? 1 : 0) << command;
      EXPECT_STREQ(VmToString(L, 2), c.plays ? "Protracker" : "Unknown") << command;
    }
    EXPECT_EQ(Call("OpenMusic", {N(id), S(File("m.mod"))}), c.plays ? ERR_NONE : ERR_OPENSOUND2);
    id++;
  }
}

// The game's road: OpenMusic, PlayMusic, the end, PlayMusic again from the
// top; a second music stops the first.
TEST_F(SoundLibrary, MusicPlaysToItsEndAndAgainFromTheTop) {
  std::vector<uint8_t> raw = MakeWave("a.wav", 4000, 1.5);
  // 4000 Hz × 1.5 s × 2 bytes per 16-bit frame = 12000 bytes.
  ASSERT_EQ(raw.size(), 12000u);
  MakeWave("b.wav", 4000, 1);
  ASSERT_EQ(Call("OpenMusic", {N(1), S(File("a.wav"))}), ERR_NONE);
  ASSERT_EQ(Call("OpenMusic", {N(2), S(File("b.wav"))}), ERR_NONE);
  // The second round must again deliver the PCM from byte 0, which shows that a music that played
  // to its end restarts from the top.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Call("PlayMusic", {N(1)}), ERR_NONE);
    int32_t channel = ChannelOf(1);
    ASSERT_GE(channel, 0);
    // Pulls 1000-frame blocks of 2 bytes each until a short block arrives, with a 1 MiB cap. The
    // result must be exactly the decoded file.
    EXPECT_EQ(PullAll(channel, 1000, 2, 1 << 20), raw);
    // The end check releases the channel once the last second has passed.
    fakeNow.seconds += 10;
    // The end check runs inside this command, against the fake clock advanced above.
    ASSERT_EQ(Call("IsMusicPlaying", {N(1)}), ERR_NONE);
    EXPECT_EQ(VmToNumber(L, -1), 0);
    EXPECT_EQ(ChannelOf(1), -1);
  }
  ASSERT_EQ(Call("PlayMusic", {N(1)}), ERR_NONE);
  // Music 1 is still playing when music 2 starts, so music 2 takes over and music 1 gives up its
  // channel.
  ASSERT_EQ(Call("PlayMusic", {N(2)}), ERR_NONE);
  ASSERT_EQ(Call("IsMusicPlaying", {N(1)}), ERR_NONE);
  EXPECT_EQ(VmToNumber(L, -1), 0);
  EXPECT_EQ(ChannelOf(1), -1);
  EXPECT_GE(ChannelOf(2), 0);
  // Closing a playing music stops it.
  ASSERT_EQ(Call("CloseMusic", {N(2)}), ERR_NONE);
  EXPECT_EQ(ChannelOf(2), -1);
  // CloseMusic also frees the object, so it can no longer be found.
  EXPECT_EQ(Call("IsMusicPlaying", {N(2)}), ERR_FINDMUSIC);
}

TEST_F(SoundLibrary, PausedMusicResumesWhereItStopped) {
  std::vector<uint8_t> raw = MakeWave("a.wav", 4000, 3);
  ASSERT_EQ(Call("OpenMusic", {N(1), S(File("a.wav"))}), ERR_NONE);
  ASSERT_EQ(Call("PlayMusic", {N(1)}), ERR_NONE);
  int32_t channel = ChannelOf(1);
  ASSERT_GE(channel, 0);
  // Room for 1000 frames of 16-bit mono audio.
  std::vector<uint8_t> buffer(2000);
  ASSERT_EQ(WaitStreamThreadsIdle(5000), 1);
  // 1000 frames is 0.25 s at 4000 Hz, so the channel supplies them in full.
  ASSERT_EQ(pull(GetAudioChannel(channel), buffer.data(), 1000), 1000u);
  fakeNow.seconds += 1;  // the engine's clock places the pause
  ASSERT_EQ(Call("PauseMusic", {N(1)}), ERR_NONE);
  // Pausing releases the channel, and resuming allocates one again, possibly a different one, so
  // the channel is looked up afresh.
  EXPECT_EQ(ChannelOf(1), -1);
  ASSERT_EQ(Call("ResumeMusic", {N(1)}), ERR_NONE);
  channel = ChannelOf(1);
  ASSERT_GE(channel, 0);
  std::vector<uint8_t> rest = PullAll(channel, 1000, 2, 1 << 20);
  // Playback resumes at byte 8000, which is 4000 frames or one second. The position follows the
  // one second on the fake clock, not the 1000 frames that were pulled.
  EXPECT_EQ(rest, std::vector<uint8_t>(raw.begin() + 8000, raw.end()));
}

TEST_F(SoundLibrary, LoadedSamplesEqualSox) {
  struct Case {
    const char* format;  // sox options of the fixture
    const char* type;    // sox type of the reference values
    int channels;
  } cases[] = {
      {"-c 1 -b 8", "s8", 1},
      {"-c 2 -b 8", "s8", 2},
      {"-c 1 -b 16", "s16", 1},
      {"-c 2 -b 16", "s16", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // 0.01 s at 8000 Hz gives 80 frames per channel.
    MakeWave("s.wav", 8000, 0.01, c.format);
    ASSERT_EQ(Call("LoadSample", {N(1), S(File("s.wav"))}), ERR_NONE);
    // The reference comes from sox as signed values of the same width as the fixture.
    std::vector<uint8_t> want = RunSox(File("s.wav") + " -t " + c.type + " -");
    ASSERT_EQ(Call("GetSampleData", {N(1)}), ERR_NONE);
    bool wide = std::strcmp(c.type, "s16") == 0;
    // Counts interleaved values. A 16-bit stereo fixture gives 320 bytes, which is 160 values or
    // 80 frames.
    size_t values = want.size() / (wide ? 2 : 1);
    // GetSampleData returns the value table at index 1 and the frame count at index 2.
    EXPECT_EQ(Number(2), double(values / c.channels));
    for (size_t i = 0; i < values; i++) {
      // The table holds the interleaved values from index 0, and each value fetched is popped
      // again after the comparison.
      VmRawGetI(L, 1, static_cast<int>(i));
      double v = VmToNumber(L, -1);
      VmSetTop(L, -2);
      // Rebuilds each 16-bit reference value from two bytes, low byte first, as the code assembles
      // them.
      double w = wide ? int16_t(want[2 * i] | want[2 * i + 1] << 8) : int8_t(want[i]);
      ASSERT_EQ(v, w) << i;
    }
    // Clears the data table so that the GetAttribute answer can be read at the top of the stack.
    VmSetTop(L, 0);
    EXPECT_EQ(Call("GetAttribute", {N(OBJTYPE_SAMPLE), N(1), N(ATTRNUMFRAMES)}), ERR_NONE);
    EXPECT_EQ(Number(-1), double(values / c.channels));
  }

  // IFF files: 8SVX from sox (stored unsigned), and a 16SV written here,
  // whose big-endian words read back as signed values.
  ASSERT_EQ(
      std::system(("sox -n -r 8000 -c 1 -b 8 " + File("s.8svx") + " synth 0.01 sine 300").c_str()),
      0);
  // The 8SVX reference comes from sox as signed bytes, although the file stores them unsigned.
  std::vector<uint8_t> want8 = RunSox(File("s.8svx") + " -t s8 -");
  ASSERT_FALSE(want8.empty());
  std::vector<double> values8;
  for (uint8_t b : want8) values8.push_back(int8_t(b));
  // The extremes, the values around 0, and 258 (0x0102), which has two different bytes and so
  // shows a byte-order mix-up.
  const std::vector<double> values16 = {-32768, -1, 0, 1, 258, 32767};
  // A FORM chunk of type 16SV, followed by the header of a 20-byte VHDR chunk.
  std::vector<uint8_t> iff = {'F', 'O', 'R', 'M', 0,   0,   0, 0, '1', '6',
                              'S', 'V', 'V', 'H', 'D', 'R', 0, 0, 0,   20};
  // The VHDR starts with three 4-byte sample counts, left at 0.
  iff.resize(iff.size() + 12, 0);
  // 0x1F40 is 8000. It is followed by one octave, no compression, and volume 0x00010000, which is
  // 1.0 in 16.16 fixed point.
  for (int b : {0x1F, 0x40, 1, 0, 0, 1, 0, 0}) iff.push_back(uint8_t(b));  // 8000 Hz, volume 1.0
  // The BODY chunk holds 12 bytes, which is 6 values × 2 bytes.
  for (int b : {int('B'), int('O'), int('D'), int('Y'), 0, 0, 0, 12}) iff.push_back(uint8_t(b));
  for (double v : values16) {
    // Two's complement and high byte first: -1 becomes FF FF and 258 becomes 01 02.
    auto w = uint16_t(int16_t(v));
    iff.push_back(uint8_t(w >> 8));
    iff.push_back(uint8_t(w));
  }
  plugintest::WriteBytes(File("s.16sv"), iff);
  for (const auto& [file, values] : std::vector<std::pair<std::string, std::vector<double>>>{
           {"s.8svx", values8}, {"s.16sv", values16}}) {
    SCOPED_TRACE(file);
    ASSERT_EQ(Call("LoadSample", {N(1), S(File(file))}), ERR_NONE);
    ASSERT_EQ(Call("GetSampleData", {N(1)}), ERR_NONE);
    EXPECT_EQ(Number(2), double(values.size()));
    for (size_t i = 0; i < values.size(); i++) {
      VmRawGetI(L, 1, static_cast<int>(i));
      EXPECT_EQ(VmToNumber(L, -1), values[i]) << i;
      VmSetTop(L, -2);
    }
    // The pitch attribute is the rate read from the file, 8000 for both formats.
    ASSERT_EQ(Call("GetAttribute", {N(OBJTYPE_SAMPLE), N(1), N(ATTRPITCH)}), ERR_NONE);
    EXPECT_EQ(Number(-1), 8000);
  }
}

// CreateSample reads its data from an open file of the dos library, from
// the file's current position, or from a memory block at an offset.
TEST_F(SoundLibrary, CreatedSamplesReadFilesAndMemoryBlocks) {
  // Opens the dos and memory block libraries into the globals table the same way SetUp opens the
  // sound libraries. This makes OpenFile, Seek, AllocMem and FillMem available to Call.
  for (ErrorCode (*open)(VmState*) : {OpenDosLibrary, OpenMemBlockLibrary}) {
    VmPushValue(L, VM_GLOBALS_INDEX);
    ASSERT_EQ(open(L), ERR_NONE);
    VmSetTop(L, 0);
  }
  {
    // The file's bytes are 0 to 7, so each position reads as its own value.
    std::ofstream out(File("pcm.raw"), std::ios::binary);
    out.write("\x00\x01\x02\x03\x04\x05\x06\x07", 8);
  }
  // Reads the sample's stored bytes directly, bypassing the signed conversion that GetSampleData
  // applies.
  auto bytesOf = [&](int32_t id) {
    SampleObject* s = nullptr;
    EXPECT_EQ(FindSample(ObjectId{nullptr, id}, &s), ERR_NONE);
    return s ? std::vector<uint8_t>(s->desc->data, s->desc->data + s->desc->length)
             : std::vector<uint8_t>();
  };
  // Builds CreateSample's source table. Offset and swap are always sent, with offset 0 and swap
  // false when not given.
  auto from = [](const char* source, int32_t id, int32_t offset = 0, bool swap = false) {
    return T({{"source", S(source)}, {"id", N(id)}, {"offset", N(offset)}, {"swap", B(swap)}});
  };
  ASSERT_EQ(Call("OpenFile", {N(1), S(File("pcm.raw")), N(1005)}), ERR_NONE);
  // CreateSample reads from the file's current position, so reading starts at byte 2.
  ASSERT_EQ(Call("Seek", {N(1), N(2)}), ERR_NONE);
  // Two 16-bit frames from byte 2, swapped, then the rest is too short.
  ASSERT_EQ(Call("CreateSample", {N(1), from("file", 1, 0, true), N(8000), N(1), N(2)}), ERR_NONE);
  uint16_t values[2];
  // The first 4 stored bytes hold the two 16-bit frames, taken from file bytes 2 to 5 with the
  // byte pair order swapped.
  std::memcpy(values, bytesOf(1).data(), 4);
  EXPECT_EQ(values[0], 0x0203);
  EXPECT_EQ(values[1], 0x0405);
  // The previous read left the position at byte 6, so only 2 bytes remain and three 8-bit frames
  // fail with ERR_READ.
  EXPECT_EQ(Call("CreateSample", {N(2), from("file", 1), N(8000), N(0), N(3)}), ERR_READ);
  ASSERT_EQ(Call("OpenFile", {N(2), S(File("out.raw")), N(1006)}), ERR_NONE);
  // File 2 was opened with the other mode, and CreateSample refuses it as write-only.
  EXPECT_EQ(Call("CreateSample", {N(2), from("file", 2), N(8000), N(0), N(1)}), ERR_WRITEONLY);

  // A 6-byte block with every byte set to 0x80.
  ASSERT_EQ(Call("AllocMem", {N(1), N(6)}), ERR_NONE);
  ASSERT_EQ(Call("FillMem", {N(1), N(0x80), N(6)}), ERR_NONE);
  // Two 8-bit frames from offset 4 read bytes 4 and 5, exactly the end of the block.
  ASSERT_EQ(Call("CreateSample", {N(3), from("memory", 1, 4), N(8000), N(0), N(2)}), ERR_NONE);
  EXPECT_EQ(bytesOf(3), (std::vector<uint8_t>{0, 0}));  // signed -128 stored unsigned
  struct Case {
    const char* name;
    Push table;
    int32_t count;
    ErrorCode error;
  } cases[] = {
      {"one byte past the block", from("memory", 1, 5), 2, ERR_MEMRANGE},
      {"an offset past the block", from("memory", 1, 7), 1, ERR_MEMRANGE},
      {"a negative offset", from("memory", 1, -1), 1, ERR_WRONGUSAGE},
      {"no such block", from("memory", 9), 1, ERR_FINDMEMBLK},
      {"no such file", from("file", 9), 1, ERR_FINDFILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call("CreateSample", {N(4), c.table, N(8000), N(0), N(c.count)}), c.error);
  }
}

// Formats other than 0 go to the sample saver of a plug-in: the test
// plug-in writes its own format, which it loads again as it was.
TEST_F(SoundLibrary, SamplesSaveThroughPlugIns) {
  struct Case {
    int32_t format;
    std::vector<double> values;
  } cases[] = {{0, {-128, -1, 0, 127}}, {3, {-32768, 1, 300, 32767}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    ASSERT_EQ(Call("CreateSample", {N(1), A(c.values), N(11025), N(c.format)}), ERR_NONE);
    // A format number other than 0 makes SaveSample use a plug-in saver; the test plug-in writes
    // its own .qmts file.
    ASSERT_EQ(Call("SaveSample", {N(1), S(File("s.qmts")), N(400)}), ERR_NONE);
    // Loading goes through the plug-in's loader, so the values and the rate must survive the round
    // trip.
    ASSERT_EQ(Call("LoadSample", {N(2), S(File("s.qmts"))}), ERR_NONE);
    ASSERT_EQ(Call("GetSampleData", {N(2)}), ERR_NONE);
    for (size_t i = 0; i < c.values.size(); i++) {
      VmRawGetI(L, 1, static_cast<int>(i));
      EXPECT_EQ(VmToNumber(L, -1), c.values[i]) << i;
      VmSetTop(L, -2);
    }
    VmSetTop(L, 0);
    EXPECT_EQ(Call("GetAttribute", {N(OBJTYPE_SAMPLE), N(2), N(ATTRPITCH)}), ERR_NONE);
    EXPECT_EQ(Number(-1), 11025);
  }
  // Saving the same sample under this name fails, and the failure comes back as ERR_SAVESAMPLE.
  EXPECT_EQ(Call("SaveSample", {N(1), S(File("refuse.qmts")), N(400)}), ERR_SAVESAMPLE);
  // No saver answers format 401.
  EXPECT_EQ(Call("SaveSample", {N(1), S(File("x.qmts")), N(401)}), ERR_UNKNOWNSMPOUT);
}

TEST_F(SoundLibrary, CreatedSamplesAreStoredAndSaved) {
  ASSERT_EQ(Call("CreateSample", {N(1), A({-128, 0, 127}), N(8000)}), ERR_NONE);
  SampleObject* s = nullptr;
  ASSERT_EQ(FindSample(ObjectId{nullptr, 1}, &s), ERR_NONE);
  // Signed 8-bit values are stored with 128 added: -128, 0 and 127 become 0, 128 and 255.
  EXPECT_EQ(std::vector<uint8_t>(s->desc->data, s->desc->data + 3),
            (std::vector<uint8_t>{0, 128, 255}));
  ASSERT_EQ(Call("GetSampleData", {N(1)}), ERR_NONE);
  for (int i = 0; i < 3; i++) {
    VmRawGetI(L, 1, i);
    EXPECT_EQ(VmToNumber(L, -1), std::vector<double>({-128, 0, 127})[i]);
    VmSetTop(L, -2);
  }
  // With no format argument, SaveSample writes a WAV file.
  ASSERT_EQ(Call("SaveSample", {N(1), S(File("three.wav"))}), ERR_NONE);
  std::vector<uint8_t> file = plugintest::ReadBytes(File("three.wav"));
  // 48 bytes: a 44-byte header, 3 data bytes, and 1 pad byte, because RIFF chunks are padded to an
  // even length.
  ASSERT_EQ(file.size(), 48u);
  auto u32 = [&](size_t at) {
    return uint32_t(file[at] | file[at + 1] << 8 | file[at + 2] << 16 | file[at + 3] << 24);
  };
  // The RIFF size is the file length minus 8: 48 - 8 = 40.
  EXPECT_EQ(u32(4), 40u);
  // The data chunk's size field records the 3 real bytes and leaves out the pad.
  EXPECT_EQ(u32(40), 3u);
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 44, file.end()),
            (std::vector<uint8_t>{0, 128, 255, 0}));

  // 16-bit stereo reads back equal through sox.
  std::vector<double> values = {-32768, 32767, 1, -1, 256, -256};
  // Format 3 is 16-bit stereo, so the 6 values make 3 frames.
  ASSERT_EQ(Call("CreateSample", {N(2), A(values), N(11025), N(3)}), ERR_NONE);
  ASSERT_EQ(Call("SaveSample", {N(2), S(File("wide.wav"))}), ERR_NONE);
  std::vector<uint8_t> back = RunSox(File("wide.wav") + " -t s16 -");
  ASSERT_EQ(back.size(), 12u);
  for (size_t i = 0; i < values.size(); i++)
    EXPECT_EQ(int16_t(back[2 * i] | back[2 * i + 1] << 8), values[i]);
  // sox --i -r prints only the sample rate from the header.
  EXPECT_EQ(RunSox("--i -r " + File("wide.wav")),
            (std::vector<uint8_t>{'1', '1', '0', '2', '5', '\n'}));
  // Python's own reader agrees: channels, width, rate, frames and bytes.
  FILE* p = popen(("/usr/bin/python3 -c \"import wave,sys; w = wave.open(sys.argv[1]); "
                   "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(), "
                   "w.readframes(99).hex())\" '" +
                   File("wide.wav") + "'")
                      .c_str(),
                  "r");
  ASSERT_NE(p, nullptr);
  char line[256] = "";
  EXPECT_NE(fgets(line, sizeof line, p), nullptr);
  pclose(p);
  // The frames in low-byte-first hex: -32768 is 0080, 32767 is ff7f, 1 is 0100, -1 is ffff, 256 is
  // 0001 and -256 is 00ff.
  EXPECT_STREQ(line, "2 2 11025 3 0080ff7f0100ffff000100ff\n");

  struct Failure {
    std::string file;
    int32_t format;
    ErrorCode error;
  } failures[] = {
      {"/dev/full", 0, ERR_WRITE},
      {File("missing/x.wav"), 0, ERR_WRITEFILE},
      {File("seven.wav"), 7, ERR_UNKNOWNSMPOUT},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.file);
    EXPECT_EQ(Call("SaveSample", {N(1), S(f.file), N(f.format)}), f.error);
    if (f.error == ERR_WRITEFILE) {
      // The failed path is kept as the error's string argument.
      EXPECT_EQ(std::string(GetErrorArgString()), f.file);
    }
  }
}

TEST_F(SoundLibrary, TheAdapterReceivesTheSettingsOfAPlayingSample) {
  // 1000 frames of the constant value 5 at 8000 Hz.
  ASSERT_EQ(Call("CreateSample", {N(1), A(std::vector<double>(1000, 5)), N(8000)}), ERR_NONE);
  // Times 0 plays without end, so the sample holds its channel through all the cases.
  ASSERT_EQ(Call("PlaySample", {N(1), N(0)}), ERR_NONE);
  struct Case {
    const char* command;
    Push value;
    const char* line;  // tags: 1 volume, 2 panning, 3 pitch
  } cases[] = {
      {"SetPitch", N(9000), "SetChannelAttributes 1=64 2=128 3=9000\n"},
      {"SetVolume", N(32), "SetChannelAttributes 1=32 2=128\n"},
      {"SetVolume", S("25%"), "SetChannelAttributes 1=16 2=128\n"},
      {"SetPanning", N(-100000), "SetChannelAttributes 1=16 2=128\n"},
      {"SetPanning", N(-90000), "SetChannelAttributes 1=16 2=0\n"},
      {"SetPanning", N(-80000), "SetChannelAttributes 1=16 2=255\n"},
      {"SetPanning", N(300), "SetChannelAttributes 1=16 2=255\n"},
  };
  // The cases run in order and build on each other. Volume 16, set by "25%", appears in every
  // later line, and only SetPitch sends the pitch tag.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Empties the plug-in's log so the comparison sees only the lines caused by this command.
    clearLog();
    // These numbers show that -100000 gives 128, -90000 gives 0, and -80000 or 300 give 255.
    ASSERT_EQ(Call(c.command, {N(1), c.value}), ERR_NONE);
    EXPECT_EQ(std::string(logText()), c.line);
  }

  // A sample starts with its panning: the new channel plays centred, so
  // any other panning follows its allocation.
  ASSERT_EQ(Call("StopSample", {N(1)}), ERR_NONE);
  // Sample 2 is never played before its case below, so its panning can only be stored.
  ASSERT_EQ(Call("CreateSample", {N(2), A({1, 2}), N(8000)}), ERR_NONE);
  ASSERT_EQ(Call("SetPanning", {N(2), N(40)}), ERR_NONE);  // stored, nothing plays
  struct Start {
    const char* name;
    int sample;
    Push options;
    const char* log;
  } starts[] = {
      {"centre", 1, T({{"panning", N(-100000)}}), "AllocAudioChannel 0 9000 16\n"},
      {"left", 1, T({{"panning", N(-90000)}}),
       "AllocAudioChannel 0 9000 16\nSetChannelAttributes 2=0\n"},
      {"clamped", 1, T({{"panning", N(999)}, {"volume", N(70)}}),
       "AllocAudioChannel 0 9000 64\nSetChannelAttributes 2=255\n"},
      {"the stored panning", 2, N(1), "AllocAudioChannel 0 8000 64\nSetChannelAttributes 2=40\n"},
  };
  // Each start allocates a channel at the sample's pitch and volume: sample 1 keeps 9000 and 16
  // from the cases above. Any panning other than centre is sent as a separate attribute after the
  // allocation, and volume 70 is clamped to 64.
  for (const Start& c : starts) {
    SCOPED_TRACE(c.name);
    clearLog();
    ASSERT_EQ(Call("PlaySample", {N(c.sample), c.options}), ERR_NONE);
    EXPECT_EQ(std::string(logText()), c.log);
    // Stopping frees the channel, so the next case logs a fresh allocation.
    ASSERT_EQ(Call("StopSample", {N(c.sample)}), ERR_NONE);
  }
}

// With sound off the commands that make, play and free succeed doing
// nothing, and a make asked for an automatic identifier gives nothing back:
// the Nil the script then holds is taken by the commands as a number is.
TEST_F(SoundLibrary, NoSoundModeSucceedsWithoutChannels) {
  // Turns on the no-sound mode named in the test's comment; it is switched back off at the end.
  SetSoundOption(L, 2, 1);
  MakeWave("a.wav", 4000, 1);
  for (bool automatic : {false, true}) {
    SCOPED_TRACE(automatic ? "automatic identifiers" : "numbers");
    // Nil stands for an automatic identifier, and it is passed on to the later commands just as a
    // number would be.
    auto id = [&](double n) { return automatic ? Nil() : N(n); };
    struct Case {
      const char* command;
      std::vector<Push> args;
    } cases[] = {
        {"OpenMusic", {id(1), S(File("a.wav"))}},
        {"PlayMusic", {id(1)}},
        {"PauseMusic", {id(1)}},
        {"ResumeMusic", {id(1)}},
        {"SeekMusic", {id(1), N(5)}},
        {"SetMusicVolume", {id(1), N(5)}},
        {"StopMusic", {id(1)}},
        {"CloseMusic", {id(1)}},
        {"LoadSample", {id(1), S(File("a.wav"))}},
        {"CreateSample", {id(2), A({1}), N(8000)}},
        {"CopySample", {id(2), id(3)}},
        {"InsertSample", {id(2), id(1), N(0)}},
        {"PlaySample", {id(1)}},
        {"StopSample", {id(1)}},
        {"WaitSampleEnd", {id(1)}},
        {"FreeSample", {id(1)}},
        {"OpenAudio", {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.command);
      EXPECT_EQ(Call(c.command, c.args), ERR_NONE);
      // In both rounds nothing is returned, not even an identifier for the automatic case.
      EXPECT_EQ(VmGetTop(L), 0);
    }
  }
  // Even OpenAudio left the device closed, and GetChannels below reports 0 channels.
  EXPECT_EQ(IsAudioDeviceOpen(), 0);
  EXPECT_EQ(Call("GetChannels", {}), ERR_NONE);
  EXPECT_EQ(Number(1), 0);
  SetSoundOption(L, 2, 0);
}

// The handler's message fields.
std::string sampleEndTime, sampleEndStarts, sampleEndId;
// Reads one field of the event message at stack index 1 as text. Nil becomes "<nil>" so that a
// missing field cannot pass for a value, and the value is popped again afterwards.
std::string fieldText(VmState* L, const char* name) {
  VmPushString(L, name);
  VmGetTable(L, 1);
  std::string text = VmType(L, -1) == VM_TYPE_NIL ? "<nil>" : VmToString(L, -1);
  VmSetTop(L, -2);
  return text;
}
// The onsampleend handler records three fields of its message and returns no results.
int recordSampleEnd(VmState* L) {
  sampleEndTime = fieldText(L, "time");
  sampleEndStarts = fieldText(L, "starts");
  sampleEndId = fieldText(L, "id");
  return 0;
}

TEST_F(SoundLibrary, WaitEventRunsOnSampleEndAfterTheTimedPasses) {
  // Builds the handler table and passes it as the single argument of InstallEventHandler.
  VmSetTop(L, 0);
  VmNewTable(L);
  VmPushString(L, "onsampleend");
  VmPushCClosure(L, recordSampleEnd, 0);
  VmSetTable(L, -3);
  ASSERT_EQ(h->Call("InstallEventHandler", 1), ERR_NONE);
  // 800 frames at 800 per second: a pass of 1000 ms.
  ASSERT_EQ(Call("CreateSample", {N(1), A(std::vector<double>(800, 9)), N(800)}), ERR_NONE);
  // Asks for 2500 ms of play, which is more than two 1000 ms passes.
  ASSERT_EQ(Call("PlaySample", {N(1), T({{"time", N(2500)}})}), ERR_NONE);
  // Channel 0 is pulled in 300-frame blocks of 1 byte, since the sample is 8-bit mono.
  std::vector<uint8_t> got = PullAll(0, 300, 1, 1 << 20);
  // A third pass starts once 2000 ms have gone, and passes play whole: 3 × 800 = 2400 frames. The
  // message likewise reports starts 3.
  EXPECT_EQ(got.size(), 2400u);
  // Clearing first proves that the handler ran during this WaitEvent.
  sampleEndTime.clear();
  ASSERT_EQ(Call("WaitEvent", {}), ERR_NONE);
  EXPECT_EQ(sampleEndTime, "2500");
  EXPECT_EQ(sampleEndStarts, "3");
  EXPECT_EQ(sampleEndId, "1");

  // Four samples start together, each on its own channel.
  for (int i = 2; i <= 4; i++)
    ASSERT_EQ(Call("CreateSample", {N(i), A({1, 2}), N(8000)}), ERR_NONE);
  // Moves the clock well past the first sample's end, so its end check releases channel 1 before
  // the new starts.
  fakeNow.seconds += 10;
  // Four pairs of sample and times, each pair playing its sample without end.
  ASSERT_EQ(Call("PlaySample", {N(1), N(0), N(2), N(0), N(3), N(0), N(4), N(0)}), ERR_NONE);
  std::vector<double> owners;
  // Channels are numbered from 1 here, and each must report a sample as its owner.
  for (int channel = 1; channel <= 4; channel++) {
    ASSERT_EQ(Call("IsChannelPlaying", {N(channel)}), ERR_NONE);
    ASSERT_EQ(VmGetTop(L), 3);
    EXPECT_EQ(Number(2), OBJTYPE_SAMPLE);
    owners.push_back(Number(3));
  }
  EXPECT_EQ(owners, (std::vector<double>{1, 2, 3, 4}));
  // StopChannel stops a sample on every channel it plays on.
  ASSERT_EQ(Call("StopChannel", {N(2)}), ERR_NONE);
  // Stopping channel 2 stopped sample 2 itself, so the sample no longer plays anywhere.
  ASSERT_EQ(Call("IsSamplePlaying", {N(2)}), ERR_NONE);
  EXPECT_EQ(VmToNumber(L, -1), 0);
}

TEST_F(SoundLibrary, ThePlayerShutsDownWhileSoundPlays) {
  MakeWave("a.wav", 4000, 2);
  ASSERT_EQ(Call("OpenMusic", {N(1), S(File("a.wav"))}), ERR_NONE);
  ASSERT_EQ(Call("PlayMusic", {N(1)}), ERR_NONE);
  ASSERT_EQ(Call("CreateSample", {N(1), A(std::vector<double>(100, 3)), N(8000)}), ERR_NONE);
  ASSERT_EQ(Call("PlaySample", {N(1), N(0)}), ERR_NONE);
  ASSERT_EQ(IsAudioDeviceOpen(), 1);
  // Destroys the player while a stream and a sample both play. Shutdown must close the device and
  // empty both object lists.
  h.reset();
  EXPECT_EQ(IsAudioDeviceOpen(), 0);
  EXPECT_EQ(soundContext.samples.first, nullptr);
  EXPECT_EQ(soundContext.music.first, nullptr);
}

// A poll hook stands for a handler that frees the object a wait holds.
PlayerHarness* hookHarness = nullptr;
const char* hookCommand = nullptr;
// Calls hookCommand on object 1 from inside a poll, then restores the stack top so that the
// waiting command finds its stack as before. Returning 0 means the hook itself does not end the
// wait.
int freeDuringPoll(VmState* L, void*) {
  int base = VmGetTop(L);
  VmPushNumber(L, 1);
  hookHarness->Call(hookCommand, 1);
  VmSetTop(L, base);
  return 0;
}

TEST_F(SoundLibrary, AWaitEndsWhenItsObjectIsFreed) {
  ASSERT_EQ(Call("CreateSample", {N(1), A(std::vector<double>(100, 3)), N(8000)}), ERR_NONE);
  ASSERT_EQ(Call("PlaySample", {N(1), N(0)}), ERR_NONE);
  hookHarness = h.get();
  hookCommand = "FreeSample";
  // The wait below polls, the hook frees sample 1 during that poll, and the wait must then return
  // instead of waiting for an end that never comes.
  HookRecord* hook = AddHook(HOOK_POLL, reinterpret_cast<HookFunc>(freeDuringPoll), nullptr, 0);
  ASSERT_NE(hook, nullptr);
  EXPECT_EQ(Call("WaitSampleEnd", {N(1)}), ERR_NONE);
  EXPECT_EQ(Call("IsSamplePlaying", {N(1)}), ERR_FINDSAMPLE);
  // Removed so that it does not free objects during later waits.
  RemoveHook(hook);

  // A song that ends short of the target (and a closed module) ends the
  // wait for its position.
  ModBuilder b;
  ModBuilderSample smp;
  // A 64-byte sample whose values step from -64 to 56 and repeat every 16 bytes.
  for (int i = 0; i < 64; i++) smp.data.push_back(int8_t((i % 16) * 8 - 64));
  b.samples.push_back(smp);
  b.note(0, 0, 0, 428, 1, 0, 0);
  // Two song positions, both playing pattern 0.
  b.order = {0, 0};
  plugintest::WriteBytes(File("song.mod"), b.build());
  ASSERT_EQ(Call("OpenMusic", {N(1), S(File("song.mod"))}), ERR_NONE);
  ASSERT_EQ(Call("PlayMusic", {N(1)}), ERR_NONE);
  hookCommand = "CloseMusic";
  hook = AddHook(HOOK_POLL, reinterpret_cast<HookFunc>(freeDuringPoll), nullptr, 0);
  // No frames are pulled here, so the module never advances. The wait ends only because the hook
  // closes the module.
  EXPECT_EQ(Call("WaitSongPosition", {N(1)}), ERR_NONE);
  EXPECT_EQ(Call("IsMusicPlaying", {N(1)}), ERR_FINDMUSIC);
  RemoveHook(hook);
  ASSERT_EQ(Call("OpenMusic", {N(1), S(File("song.mod"))}), ERR_NONE);
  ASSERT_EQ(Call("PlayMusic", {N(1)}), ERR_NONE);
  hookCommand = "StopMusic";
  hook = AddHook(HOOK_POLL, reinterpret_cast<HookFunc>(freeDuringPoll), nullptr, 0);
  // As with the close, stopping the music must end a wait for a row that will now never be
  // reached.
  EXPECT_EQ(Call("WaitPatternPosition", {N(60)}), ERR_NONE);
  RemoveHook(hook);
}

// A poll hook that plays one row of a module at speed 1 (960 frames) on
// rowChannel per poll, and ends the wait with an abort after 200 rows.
SoundTest* rowTest = nullptr;
int32_t rowChannel = -1;
int rowsPlayed = 0;
// Each call pulls 960 stereo 16-bit frames, one row at speed 1, through PullBlock so that the
// stream threads are idle first. After 200 calls it returns 1 to abort the wait.
int playOneRow(VmState*, void*) {
  if (++rowsPlayed > 200) return 1;
  std::vector<int16_t> buffer(960 * 2);
  rowTest->PullBlock(rowChannel, buffer.data(), 960);
  return 0;
}

// A module of two song positions at one tick a row: pattern 0 ends at row
// 15 with the effect given (B00 jumps back to position 0, D00 breaks to the
// next position), so rows past 15, and position 1 after a jump, are never
// played.
std::vector<uint8_t> ShortRowsModule(int effect, std::vector<uint8_t> order) {
  ModBuilder b;
  ModBuilderSample smp;
  // The same sample as in the wait test above.
  for (int i = 0; i < 64; i++) smp.data.push_back(int8_t((i % 16) * 8 - 64));
  b.samples.push_back(smp);
  // Row 0 of pattern 0 starts a note with effect F and parameter 1, which sets one tick per row.
  b.note(0, 0, 0, 428, 1, 0xF, 1);
  // Places the given effect on row 15 of channel 1, ending pattern 0 there.
  b.note(0, 15, 1, 0, 0, effect, 0);
  // Pattern 1 gets a note so that the module has a second pattern for position 1 to play.
  b.note(1, 0, 0, 428, 1, 0, 0);
  b.order = std::move(order);
  return b.build();
}

// With "singlemusic" off, a stream started after a module is the current
// music while the module plays on: the positions and their waits still
// follow the module, also once the stream has stopped.
TEST_F(SoundLibrary, ModulePositionsFollowThePlayingModule) {
  MakeWave("a.wav", 4000, 2);
  plugintest::WriteBytes(File("song.mod"), ShortRowsModule(0xB, {0, 1}));
  ASSERT_EQ(Call("OpenMusic", {N(1), S(File("song.mod"))}), ERR_NONE);
  ASSERT_EQ(Call("OpenMusic", {N(2), S(File("a.wav"))}), ERR_NONE);
  // With the switch off, starting stream 2 leaves module 1 playing.
  SetLegacySwitch(LEGACY_SINGLEMUSIC, 0);
  // Times 0 plays the module without end.
  ASSERT_EQ(Call("PlayMusic", {N(1), N(0)}), ERR_NONE);
  rowTest = this;
  rowChannel = ChannelOf(1);
  ASSERT_GE(rowChannel, 0);
  // Plays rows 0 to 4 directly, without any wait, so the module then reports position 0, row 4.
  for (int i = 0; i < 5; i++) playOneRow(L, nullptr);
  std::vector<double> before = ModulePositions();
  EXPECT_EQ(before, (std::vector<double>{0, 4}));
  // The stream becomes the current music, yet the positions still read the module's.
  ASSERT_EQ(Call("PlayMusic", {N(2)}), ERR_NONE);
  EXPECT_EQ(ModulePositions(), before);
  // Resets the hook's 200-row limit before the waits begin.
  rowsPlayed = 0;
  HookRecord* hook = AddHook(HOOK_POLL, reinterpret_cast<HookFunc>(playOneRow), nullptr, 0);
  ASSERT_NE(hook, nullptr);
  // Each poll plays one row, so the wait reaches row 8 of the module while the stream is current.
  EXPECT_EQ(Call("WaitPatternPosition", {N(8)}), ERR_NONE);
  EXPECT_EQ(ModulePositions(), (std::vector<double>{0, 8}));
  ASSERT_EQ(Call("StopMusic", {N(2)}), ERR_NONE);
  // With the stream stopped, the wait still follows the module.
  EXPECT_EQ(Call("WaitPatternPosition", {N(10)}), ERR_NONE);
  EXPECT_EQ(ModulePositions(), (std::vector<double>{0, 10}));
  RemoveHook(hook);
  // Restores the switch, after which stopping the module leaves no module playing, and both
  // positions read -1.
  SetLegacySwitch(LEGACY_SINGLEMUSIC, 1);
  ASSERT_EQ(Call("StopMusic", {N(1)}), ERR_NONE);
  EXPECT_EQ(ModulePositions(), (std::vector<double>{-1, -1}));
}

// A module plays on without end: a target it can never reach is refused
// when it lies outside the song, and otherwise the wait ends once the song
// has gone round without meeting it, within two rounds of 16 rows.
TEST_F(SoundLibrary, AWaitForAModulePositionEnds) {
  struct Case {
    const char* name;
    int effect;
    std::vector<uint8_t> order;
    const char* command;
    int target;
    ErrorCode error;
    std::vector<double> after;  // song position and row; empty: not reached
  } cases[] = {
      {"row reached", 0xB, {0, 1}, "WaitPatternPosition", 10, ERR_NONE, {0, 10}},
      {"row after the jump", 0xB, {0, 1}, "WaitPatternPosition", 20, ERR_NONE, {}},
      {"position after the jump", 0xB, {0, 1}, "WaitSongPosition", 1, ERR_NONE, {}},
      {"row after the break", 0xD, {0}, "WaitPatternPosition", 20, ERR_NONE, {}},
      {"row past a pattern", 0xD, {0}, "WaitPatternPosition", 64, ERR_OUTOFRANGE, {}},
      {"position past the song", 0xD, {0}, "WaitSongPosition", 1, ERR_OUTOFRANGE, {}},
      {"position past two", 0xB, {0, 1}, "WaitSongPosition", 5, ERR_OUTOFRANGE, {}},
  };
  // One hook serves every case. Each case reopens the module and resets the row counter.
  rowTest = this;
  HookRecord* hook = AddHook(HOOK_POLL, reinterpret_cast<HookFunc>(playOneRow), nullptr, 0);
  ASSERT_NE(hook, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plugintest::WriteBytes(File("song.mod"), ShortRowsModule(c.effect, c.order));
    ASSERT_EQ(Call("OpenMusic", {N(1), S(File("song.mod"))}), ERR_NONE);
    ASSERT_EQ(Call("PlayMusic", {N(1), N(0)}), ERR_NONE);
    rowChannel = ChannelOf(1);
    ASSERT_GE(rowChannel, 0);
    rowsPlayed = 0;
    // Targets that can never be met end with ERR_NONE once the song has gone round. Targets
    // outside the song, such as row 64 of a 64-row pattern or position 1 of a one-position song,
    // are refused at once.
    EXPECT_EQ(Call(c.command, {N(c.target)}), c.error);
    // Two rounds of 16 rows is the most a wait may play before giving up.
    EXPECT_LE(rowsPlayed, 32);
    if (!c.after.empty()) {
      std::vector<double> p;
      for (const char* command : {"GetSongPosition", "GetPatternPosition"}) {
        EXPECT_EQ(Call(command, {}), ERR_NONE);
        p.push_back(Number(1));
      }
      EXPECT_EQ(p, c.after);
    }
    // Stops the module so that the next case starts with nothing playing.
    ASSERT_EQ(Call("StopMusic", {N(1)}), ERR_NONE);
  }
  RemoveHook(hook);
}

// The "FillMusicBuffer" handler of the script-fed music test: it records
// its calls and queues what the test asks for.
PlayerHarness* fillHarness = nullptr;
// One entry per handler call: the message's samples and count fields.
std::vector<std::pair<double, double>> fillCalls;  // samples, count
std::vector<ErrorCode> fillErrors;
// The handler's message sits at stack index 1. Each comma expression pushes the field name,
// replaces it with the field's value, and then reads that value at -1.
int fillHandler(VmState* L) {
  fillCalls.push_back({VmToNumber(L, (VmPushString(L, "samples"), VmGetTable(L, 1), -1)),
                       VmToNumber(L, (VmPushString(L, "count"), VmGetTable(L, 1), -1))});
  VmSetTop(L, 1);
  VmPushNumber(L, 1);
  // PlayMusic from inside the callback is refused with ERR_NOCALLBACK.
  fillErrors.push_back(fillHarness->Call("PlayMusic", 1));
  // Four frames of 8-bit mono data (signed values), then two frames of
  // silence.
  VmSetTop(L, 1);
  // The value table is built on the stack, and its index is kept so that it can be pushed as the
  // fourth argument.
  T({{"data", A({-128, -1, 0, 127})}})(L);
  int table = VmGetTop(L);
  VmPushNumber(L, 1);
  VmPushString(L, "pcm");
  VmPushNumber(L, 4);
  VmPushValue(L, table);
  // FillMusicBuffer receives music 1, "pcm", 4 frames and the table.
  fillErrors.push_back(fillHarness->Call("FillMusicBuffer", 4));
  VmSetTop(L, 1);
  VmPushNumber(L, 1);
  VmPushString(L, "mute");
  VmPushNumber(L, 2);
  // A "mute" fill of 2 frames needs no data argument.
  fillErrors.push_back(fillHarness->Call("FillMusicBuffer", 3));
  VmSetTop(L, 1);
  return 0;
}

TEST_F(SoundLibrary, ScriptFedMusicPlaysWhatItsHandlerQueues) {
  // Without a fillmusicbuffer handler, CreateMusic cannot feed the music.
  EXPECT_EQ(Call("CreateMusic", {N(1), N(8000), N(0)}), ERR_NOFMBHANDLER);
  VmSetTop(L, 0);
  VmNewTable(L);
  VmPushString(L, "fillmusicbuffer");
  VmPushCClosure(L, fillHandler, 0);
  VmSetTable(L, -3);
  ASSERT_EQ(h->Call("InstallEventHandler", 1), ERR_NONE);
  fillHarness = h.get();
  fillCalls.clear();
  fillErrors.clear();
  EXPECT_EQ(Call("CreateMusic", {N(1), N(255), N(0)}), ERR_LOWFREQ);
  // The handler runs once during CreateMusic, asked for 2000 frames at 1000 Hz.
  ASSERT_EQ(Call("CreateMusic", {N(1), N(1000), N(0)}), ERR_NONE);
  EXPECT_EQ(fillCalls, (std::vector<std::pair<double, double>>{{0, 2000}}));
  EXPECT_EQ(fillErrors, (std::vector<ErrorCode>{ERR_NOCALLBACK, ERR_NONE, ERR_NONE}));
  // Outside a music callback, FillMusicBuffer is refused.
  EXPECT_EQ(Call("FillMusicBuffer", {N(1), S("mute"), N(2)}), ERR_NOMUSICCB);
  ASSERT_EQ(Call("PlayMusic", {N(1)}), ERR_NONE);
  int32_t channel = ChannelOf(1);
  ASSERT_GE(channel, 0);
  // The unsigned 8-bit output gets the values + 128, as it does for a
  // sample made of the same values.
  std::vector<uint8_t> got(6);
  ASSERT_EQ(WaitStreamThreadsIdle(5000), 1);
  // The 4 queued frames come first, then the 2 frames of silence.
  ASSERT_EQ(pull(GetAudioChannel(channel), got.data(), 6), 6u);
  // Each value gains 128: -128 becomes 0, -1 becomes 127, 0 becomes 128 and 127 becomes 255, while
  // silence is 128.
  EXPECT_EQ(got, (std::vector<uint8_t>{0, 127, 128, 255, 128, 128}));
  ASSERT_EQ(Call("CreateSample", {N(5), A({-128, -1, 0, 127}), N(1000)}), ERR_NONE);
  // No times argument is given, and the sample's first 4 bytes must match the music's.
  ASSERT_EQ(Call("PlaySample", {N(5)}), ERR_NONE);
  ASSERT_GE(ChannelOf(5), 0);
  std::vector<uint8_t> sample(4);
  ASSERT_EQ(pull(GetAudioChannel(ChannelOf(5)), sample.data(), 4), 4u);
  EXPECT_EQ(sample, std::vector<uint8_t>(got.begin(), got.begin() + 4));
  // Less than a second queued: the next round asks for the rest.
  fillCalls.clear();
  // CheckEvent runs another fill round.
  ASSERT_EQ(Call("CheckEvent", {}), ERR_NONE);
  ASSERT_EQ(fillCalls.size(), 1u);
  // The two fields add up to 1000, which is one second at 1000 Hz, so the handler is asked to top
  // the queue up to that amount.
  EXPECT_EQ(fillCalls[0].first + fillCalls[0].second, 1000);
  ASSERT_EQ(Call("CloseMusic", {N(1)}), ERR_NONE);
}

}  // namespace
