// The audio engine on the built-in output: every PCM goes to ALSA's file
// plug-in (an asoundrc in a temporary HOME, set for the whole program) over
// the null device, so the feed thread's writes are read back from the
// capture file. Covers samples at several levels and formats, loop and end
// notices, a stream, a module and a jump to another song position, and the
// output's failures.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "media/audio_private.h"
#include "media/media_private.h"
#include "platform/linux/desktop_private.h"
#include "platform/linux/dynlib.h"
#include "tests/media/mod_builder.h"
#include "tests/support/test_time.h"

namespace {

std::string captureHome, captureFile;

struct HomeRemover {
  ~HomeRemover() {
    if (captureHome.empty()) return;
    std::system(("rm -rf '" + captureHome + "'").c_str());
  }
} homeRemover;

void useCaptureHome() {
  if (!captureFile.empty()) return;
  char pattern[] = "/tmp/qm_audio_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  captureHome = pattern;
  captureFile = captureHome + "/capture.raw";
  std::ofstream rc(captureHome + "/.asoundrc");
  rc << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"" << captureFile
     << "\"\n  format \"raw\"\n}\n";
  setenv("HOME", captureHome.c_str(), 1);
  setenv("XDG_CONFIG_HOME", captureHome.c_str(), 1);
}

std::vector<uint8_t> captured(size_t limit = SIZE_MAX) {
  std::ifstream in(captureFile, std::ios::binary);
  std::vector<uint8_t> bytes;
  char buffer[65536];
  while (bytes.size() < limit && in.read(buffer, sizeof buffer).gcount() > 0)
    bytes.insert(bytes.end(), buffer, buffer + in.gcount());
  if (bytes.size() > limit) bytes.resize(limit);
  return bytes;
}

// The capture's size so far; a module's capture grows without end.
size_t capturedSize() {
  struct stat info = {};
  return stat(captureFile.c_str(), &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
}

void* denyAlsa(const char* file, int flags) {
  if (std::string(file) == "libasound.so.2") return nullptr;
  return dlopen(file, flags);
}
void* lookUp(void* handle, const char* name) { return dlsym(handle, name); }

int failingRate(snd_pcm_t*, snd_pcm_hw_params_t*, unsigned int*, int*) { return -EINVAL; }

// Waits (bounded) for the next notice.
bool nextEvent(ThreadEventRecord* e) {
  for (int waited = 0; waited < 10000; waited++) {
    if (PopThreadEvent(e)) return true;
    usleep(1000);
  }
  return false;
}

class AudioAlsaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useCaptureHome();
    BindDesktopLibraries();
    ASSERT_TRUE(DesktopLibraryOpen(DESKTOP_ALSA));
    ASSERT_EQ(InstallTimerSignal(), ERR_NONE);
    InitMediaContext();
    ASSERT_EQ(InitThreadEventList(), ERR_NONE);
    for (const char* name : {"onsampleloop", "onsampleend", "onmusicend"})
      SetSoundEventFlag(name, 1);
    ASSERT_EQ(OpenAudioDevice(nullptr, nullptr), ERR_NONE);
  }
  void TearDown() override {
    FreeMediaContext();
    for (AudioDescriptor* s : samples) FreeAudioDescriptor(s);
    UnbindDesktopLibraries();
    SetDesktopLibraryCalls(nullptr);
  }

  AudioDescriptor* MakeSample(const std::vector<uint8_t>& bytes, int32_t format, int32_t rate) {
    auto* d = static_cast<AudioDescriptor*>(AllocMemory(sizeof(AudioDescriptor), 1));
    d->data = static_cast<uint8_t*>(AllocMemory(bytes.size(), 0));
    std::copy(bytes.begin(), bytes.end(), d->data);
    d->channels = (format & 1) ? 2 : 1;
    d->bits = format >= 4 ? 16 : 8;
    d->bytesPerFrame = d->channels * d->bits / 8;
    d->flags = format >= 2 ? 2 : 0;
    d->formatCode = format;
    d->rate = rate;
    d->length = static_cast<uint32_t>(bytes.size());
    d->frames = d->length / d->bytesPerFrame;
    samples.push_back(d);
    return d;
  }

  // Plays the sample the given times and returns the notices up to its end
  // (the channel released afterwards, so the capture is complete).
  std::vector<ThreadEventRecord> Play(AudioDescriptor* s, int32_t volume, int32_t times) {
    int32_t channel = -1;
    EXPECT_EQ(StartSampleOnChannel(nullptr, s, ObjectId{nullptr, 4}, s->rate, volume, 128, -1,
                                   times, &channel),
              ERR_NONE);
    StartPreparedSamples();
    std::vector<ThreadEventRecord> events;
    ThreadEventRecord e;
    while (nextEvent(&e)) {
      events.push_back(e);
      if (e.kind == THREAD_EVENT_SAMPLE_END) break;
    }
    EXPECT_EQ(WaitFree(channel), CHANNELSTATE_FREE);
    return events;
  }

  // Waits up to ten seconds for the channel to be freed; its last state.
  static int32_t WaitFree(int32_t channel) {
    int32_t state = 0;
    for (int waited = 0; waited < 10000; waited++) {
      CheckChannelTimeouts();
      GetChannelState(channel, &state, nullptr, 0);
      if (state == CHANNELSTATE_FREE) break;
      usleep(1000);
    }
    return state;
  }

  std::vector<AudioDescriptor*> samples;
};

std::vector<uint8_t> s16(const std::vector<int16_t>& values) {
  std::vector<uint8_t> bytes;
  for (int16_t v : values) {
    bytes.push_back(static_cast<uint8_t>(v & 0xFF));
    bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
  }
  return bytes;
}

// 400 frames of a rising ramp: 50 ms a pass at 8000 Hz.
std::vector<uint8_t> ramp() {
  std::vector<int16_t> words(400);
  for (size_t i = 0; i < words.size(); i++) words[i] = static_cast<int16_t>(i * 50);
  return s16(words);
}

// Each notice as its kind, first and second value.
using Notices = std::vector<std::vector<uintptr_t>>;
Notices notices(const std::vector<ThreadEventRecord>& events) {
  Notices out;
  for (const ThreadEventRecord& e : events) out.push_back({uintptr_t(e.kind), e.value1, e.value2});
  return out;
}

TEST_F(AudioAlsaTest, SamplesAreWrittenAtTheirLevel) {
  const std::vector<int16_t> words = {0, 1, -1, 3, -3, 32767, -32768, 1001, -1001};
  std::vector<int16_t> halved;
  for (int16_t v : words) halved.push_back(static_cast<int16_t>(v / 2));
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    int32_t format, volume;
    std::vector<uint8_t> want;
  } cases[] = {
      {"16-bit, level 64", s16(words), 4, 64, s16(words)},
      {"16-bit, level 32", s16(words), 4, 32, s16(halved)},
      {"unsigned 8-bit, level 32", {0, 128, 255, 100}, 0, 32, {64, 128, 191, 114}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioDescriptor* s = MakeSample(c.in, c.format, 8000);
    std::vector<ThreadEventRecord> events = Play(s, c.volume, 1);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, THREAD_EVENT_SAMPLE_END);
    EXPECT_EQ(captured(), c.want);
  }
}

TEST_F(AudioAlsaTest, ThreeLoopsGiveThreeLoopNoticesThenTheEnd) {
  AudioDescriptor* s = MakeSample(ramp(), 4, 8000);  // 50 ms a pass
  std::vector<ThreadEventRecord> events = Play(s, 64, 3);
  EXPECT_EQ(notices(events), (Notices{{6, 0, 1}, {6, 50, 2}, {6, 100, 3}, {5, 150, 3}}));
  std::vector<uint8_t> three;
  for (int i = 0; i < 3; i++) three.insert(three.end(), s->data, s->data + s->length);
  EXPECT_EQ(captured(), three);
}

// Every pass is announced once, in order, and before the end, also where
// a pass lasts a fraction of a millisecond: passes of one frame at 8000 Hz
// (0.125 ms, counted as 0) and of ten (1.25 ms, counted as 1).
TEST_F(AudioAlsaTest, EveryPassIsAnnouncedBeforeTheEnd) {
  struct Case {
    const char* name;
    size_t frames;
    int32_t times;
    uintptr_t passMs;
  } cases[] = {{"one frame, 400 times", 1, 400, 0}, {"ten frames, 60 times", 10, 60, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioDescriptor* s = MakeSample(s16(std::vector<int16_t>(c.frames, 3000)), 4, 8000);
    Notices want;
    for (int32_t pass = 1; pass <= c.times; pass++)
      want.push_back({6, (pass - 1) * c.passMs, uintptr_t(pass)});
    want.push_back({5, c.times * c.passMs, uintptr_t(c.times)});
    EXPECT_EQ(notices(Play(s, 64, c.times)), want);
  }
}

// A play time is heard for that long: whole passes and then the part of
// one that the time leaves, also where a pass is not a whole number of
// milliseconds; the end notice reports the time played.
TEST_F(AudioAlsaTest, APlayTimeIsHeardForItsLength) {
  struct Case {
    const char* name;
    std::vector<int16_t> pass;
    int32_t rate;
    int64_t ms;
    size_t frames;
  } cases[] = {
      {"passes of 100 ms for 250 ms", std::vector<int16_t>(800, 700), 8000, 250, 2000},
      {"passes of 1.25 ms for 100 ms", std::vector<int16_t>(10, -1234), 8000, 100, 800},
      {"passes of a quarter millisecond for 300 ms", {5000, 6000}, 8000, 300, 2400},
      {"one frame at 48000 Hz for 20 ms", {-900}, 48000, 20, 960},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioDescriptor* s = MakeSample(s16(c.pass), 4, c.rate);
    int32_t channel = -1;
    ASSERT_EQ(
        StartSampleOnChannel(nullptr, s, ObjectId{nullptr, 4}, c.rate, 64, 128, c.ms, 1, &channel),
        ERR_NONE);
    StartPreparedSamples();
    ThreadEventRecord e = {};
    while (nextEvent(&e) && e.kind != THREAD_EVENT_SAMPLE_END) {
    }
    EXPECT_EQ(e.kind, THREAD_EVENT_SAMPLE_END);
    EXPECT_EQ(e.value1, static_cast<uintptr_t>(c.ms));
    EXPECT_EQ(WaitFree(channel), CHANNELSTATE_FREE);
    // The sound, then at most the silence that completes the device's
    // last period.
    std::vector<int16_t> heard;
    for (size_t i = 0; i < c.frames; i++) heard.push_back(c.pass[i % c.pass.size()]);
    const std::vector<uint8_t> want = s16(heard), got = captured();
    ASSERT_GE(got.size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
    EXPECT_TRUE(std::all_of(got.begin() + static_cast<std::ptrdiff_t>(want.size()), got.end(),
                            [](uint8_t b) { return b == 0; }))
        << "more than " << c.frames << " frames were heard";
  }
}

TimeValue fakeNow;
void fakeClock(TimeValue* now) { *now = fakeNow; }

// A sample's play position (milliseconds since it started and the passes
// before the one heard) follows the time played, also where no script
// listens for loop notices: the pass is the one that time has reached.
TEST_F(AudioAlsaTest, APlayPositionCountsThePassesWithoutLoopNotices) {
  SetSoundEventFlag("onsampleloop", 0);
  // Passes of 50 ms, and of 1.25 ms (ten frames), which whole milliseconds
  // do not count.
  struct Case {
    const char* name;
    std::vector<uint8_t> pcm;
    std::vector<std::pair<int64_t, int32_t>> passesAfter;
  } cases[] = {
      {"50 ms a pass", ramp(), {{0, 0}, {49, 0}, {50, 1}, {125, 2}, {1010, 20}}},
      {"1.25 ms a pass",
       s16(std::vector<int16_t>(10, 99)),
       {{1, 0}, {5, 4}, {100, 80}, {1010, 808}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    AudioDescriptor* s = MakeSample(k.pcm, 4, 8000);
    int32_t channel = -1;
    ASSERT_EQ(
        StartSampleOnChannel(nullptr, s, ObjectId{nullptr, 4}, s->rate, 64, 128, -1, 0, &channel),
        ERR_NONE);
    StartPreparedSamples();
    AudioChannel* c = GetAudioChannel(channel);
    ASSERT_NE(c, nullptr);
    // Its start time is set when the feed begins its first pass.
    auto started = [c](TimeValue* start) {
      AudioChannelsGuard guard;
      *start = c->startTime;
      return c->firstFeed == 0;
    };
    TimeValue start = {};
    for (int waited = 0; waited < 10000 && !started(&start); waited++) usleep(1000);
    ASSERT_TRUE(started(&start)) << "the sample never started";
    for (const auto& [after, want] : k.passesAfter) {
      SCOPED_TRACE(after);
      int64_t micros = int64_t{start.micros} + after * 1000;
      fakeNow.seconds = start.seconds + static_cast<uint32_t>(micros / 1000000);
      fakeNow.micros = static_cast<uint32_t>(micros % 1000000);
      SetAudioClock(fakeClock);
      int64_t ms = -1;
      int32_t passes = -1;
      GetSamplePlayPosition(s, &ms, &passes);
      SetAudioClock(nullptr);
      EXPECT_EQ(ms, after);
      EXPECT_EQ(passes, want);
    }
    StopSampleChannels(s, -1);
    EXPECT_EQ(WaitFree(channel), CHANNELSTATE_FREE);
  }
}

// A device that went away (unplugged, its sound server gone) refuses every
// write for good. The sound goes on unheard at its own pace: a sample's
// notices come when they would have, a stream ends, and both channels are
// freed instead of held, with whoever waits for them, for ever.
TEST_F(AudioAlsaTest, ALostDeviceTakesTheSoundUnheard) {
  Dl_snd_pcm_writei = [](snd_pcm_t*, const void*, snd_pcm_uframes_t) -> snd_pcm_sframes_t {
    return -ENODEV;
  };
  AudioDescriptor* s = MakeSample(ramp(), 4, 8000);  // 50 ms a pass
  std::vector<ThreadEventRecord> events = Play(s, 32, 2);
  EXPECT_EQ(notices(events), (Notices{{6, 0, 1}, {6, 50, 2}, {5, 100, 2}}));
  EXPECT_TRUE(captured().empty());

  const std::string wav = captureHome + "/short.wav";
  ASSERT_EQ(std::system(("sox -n -r 4000 -c 1 -b 16 " + wav + " synth 0.3 sine 200").c_str()), 0);
  SoundStream* stream = nullptr;
  ASSERT_EQ(OpenSoundFile(wav.c_str(), nullptr, nullptr, 0, 1, &stream, nullptr), ERR_NONE);
  int32_t channel = -1;
  ASSERT_EQ(PlayStreamOnChannel(nullptr, 1, stream, ObjectId{}, 1, 1, 64, &channel, nullptr),
            ERR_NONE);
  ThreadEventRecord e;
  ASSERT_TRUE(nextEvent(&e));
  EXPECT_EQ(e.kind, THREAD_EVENT_MUSIC_END);
  EXPECT_EQ(WaitFree(channel), CHANNELSTATE_FREE);
  CloseSoundFile(stream);
}

TEST_F(AudioAlsaTest, StreamAndModuleAreCaptured) {
  const std::string wav = captureHome + "/tone.wav";
  ASSERT_EQ(std::system(("sox -n -r 4000 -c 1 -b 16 " + wav + " synth 1.5 sine 200").c_str()), 0);
  std::vector<uint8_t> raw;
  {
    FILE* p = popen(("sox " + wav + " -t raw -").c_str(), "r");
    ASSERT_NE(p, nullptr);
    int ch;
    while ((ch = fgetc(p)) != EOF) raw.push_back(static_cast<uint8_t>(ch));
    pclose(p);
  }
  SoundStream* s = nullptr;
  ASSERT_EQ(OpenSoundFile(wav.c_str(), nullptr, nullptr, 0, 1, &s, nullptr), ERR_NONE);
  int32_t channel = -1;
  ASSERT_EQ(PlayStreamOnChannel(nullptr, 1, s, ObjectId{}, 1, 1, 64, &channel, nullptr), ERR_NONE);
  ThreadEventRecord e;
  ASSERT_TRUE(nextEvent(&e));
  EXPECT_EQ(e.kind, THREAD_EVENT_MUSIC_END);
  WaitFree(channel);
  std::vector<uint8_t> got = captured();
  ASSERT_GE(got.size(), raw.size());
  EXPECT_EQ(std::mismatch(raw.begin(), raw.end(), got.begin()).first - raw.begin(), raw.size());
  for (size_t i = raw.size(); i < got.size(); i++) ASSERT_EQ(got[i], 0) << i;
  CloseSoundFile(s);

  ModBuilder b;
  ModBuilderSample smp;
  for (int i = 0; i < 64; i++) smp.data.push_back(int8_t((i % 16) * 8 - 64));
  smp.loopLengthWords = 32;
  b.samples.push_back(smp);
  b.note(0, 0, 0, 428, 1, 0, 0);
  b.order = {0};
  std::vector<uint8_t> image = b.build(), twinImage = image;
  const std::string path = captureHome + "/song.mod";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  }
  int32_t what = 0;
  void* player = nullptr;
  ASSERT_EQ(
      OpenMusicStream(path.c_str(), nullptr, nullptr, 0, &what, &player, nullptr, nullptr, nullptr),
      ERR_NONE);
  std::vector<uint8_t> twinBlock(ModInit(nullptr, twinImage.data(), twinImage.size(), 48000));
  auto* twin = reinterpret_cast<ModPlayer*>(twinBlock.data());
  ASSERT_EQ(ModInit(twin, twinImage.data(), twinImage.size(), 48000), 1u);
  constexpr uint32_t FRAMES = 60000;  // past the one-second staging ring
  std::vector<int16_t> want(FRAMES * 2);
  RenderModuleBlock(twin, want.data(), FRAMES);
  channel = -1;
  ASSERT_EQ(PlayStreamOnChannel(nullptr, 2, player, ObjectId{}, 0, 1, 64, &channel, nullptr),
            ERR_NONE);
  testtime::WaitUntil([&]() -> bool { return capturedSize() >= FRAMES * 4; },
                      std::chrono::seconds(10), std::chrono::milliseconds(1));
  StopMusicPlayback(2, player, 0, nullptr, nullptr);
  got = captured(FRAMES * 4);
  ASSERT_GE(got.size(), FRAMES * 4);
  EXPECT_EQ(0, std::memcmp(got.data(), want.data(), FRAMES * 4));
  CloseMusicStream(2, player);
}

// A song position the script asks for while a module plays is heard at
// once (after what the PCM already holds): the staged second ahead is
// rendered again from there. The script's player is there at once.
TEST_F(AudioAlsaTest, AModuleJumpsToTheSongPositionAsked) {
  ModBuilder b;
  b.samples.push_back(SquareSample(32, 8));
  const int periods[] = {428, 320, 214};
  for (int p = 0; p < 3; p++) b.note(p, 0, 0, periods[p], 1, 0, 0);
  b.order = {0, 1, 2};
  std::vector<uint8_t> image = b.build(), twinImage = image;
  const std::string path = captureHome + "/jump.mod";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  }
  int32_t what = 0;
  void* player = nullptr;
  ASSERT_EQ(
      OpenMusicStream(path.c_str(), nullptr, nullptr, 0, &what, &player, nullptr, nullptr, nullptr),
      ERR_NONE);
  auto* module = static_cast<ModPlayer*>(player);
  int32_t channel = -1;
  ASSERT_EQ(PlayStreamOnChannel(nullptr, 2, player, ObjectId{}, 0, 1, 64, &channel, nullptr),
            ERR_NONE);
  constexpr size_t SECOND = 48000 * 4;
  testtime::WaitUntil([&]() -> bool { return capturedSize() >= SECOND / 2; },
                      std::chrono::seconds(10), std::chrono::milliseconds(1));
  const size_t asked = capturedSize();
  ModulePositionControl(0, module, 2);
  for (int waited = 0; waited < 10000 && ModulePositionControl(2, module, 0) != 2; waited++)
    usleep(1000);
  EXPECT_EQ(ModulePositionControl(2, module, 0), 2);
  testtime::WaitUntil([&]() -> bool { return capturedSize() >= asked + SECOND; },
                      std::chrono::seconds(10), std::chrono::milliseconds(1));
  StopMusicPlayback(2, player, 0, nullptr, nullptr);
  std::vector<uint8_t> got = captured();
  CloseMusicStream(2, player);

  // Order 2's note from its start, as a player that jumped there renders it.
  std::vector<uint8_t> twinBlock(ModInit(nullptr, twinImage.data(), twinImage.size(), 48000));
  auto* twin = reinterpret_cast<ModPlayer*>(twinBlock.data());
  ASSERT_EQ(ModInit(twin, twinImage.data(), twinImage.size(), 48000), 1u);
  ModJumpTo(twin, 2, 0);
  // Its first 300 ms, looked for in windows of 25 ms: on a loaded machine
  // the device may run dry and drop a few frames of what it held, so the
  // first window that was heard whole places the jump.
  constexpr size_t WINDOW = 1200, WINDOWS = 12;
  std::vector<int16_t> want(WINDOW * WINDOWS * 2);
  RenderModuleBlock(twin, want.data(), WINDOW * WINDOWS);
  const uint8_t* rendered = reinterpret_cast<const uint8_t*>(want.data());
  size_t at = got.size();
  for (size_t w = 0; w < WINDOWS && at == got.size(); w++) {
    const uint8_t* from = rendered + w * WINDOW * 4;
    size_t found = static_cast<size_t>(
        std::search(got.begin(), got.end(), from, from + WINDOW * 4) - got.begin());
    if (found < got.size() && found >= w * WINDOW * 4) at = found - w * WINDOW * 4;
  }
  ASSERT_LT(at, got.size()) << "order 2 was never heard";
  // The PCM's buffer (100 ms) and a few passes of the feed thread, not the
  // second that was staged when the script asked.
  EXPECT_GE(at, asked);
  EXPECT_LT(at, asked + SECOND * 3 / 10);
}

TEST_F(AudioAlsaTest, OutputFailures) {
  AudioDescriptor* s = MakeSample(s16({1, 2, 3, 4}), 4, 8000);
  Dl_snd_pcm_hw_params_set_rate_near = failingRate;
  int32_t channel = -1;
  EXPECT_EQ(StartSampleOnChannel(nullptr, s, ObjectId{}, 8000, 64, 128, -1, 1, &channel),
            ERR_ALSAPCM);
  EXPECT_EQ(GetErrorArgNumber(), 4);
  int32_t state = 0;
  GetChannelState(0, &state, nullptr, 0);
  EXPECT_EQ(state, CHANNELSTATE_FREE);

  CloseAudioDevice();
  UnbindDesktopLibraries();
  DesktopLibraryCalls calls = {denyAlsa, lookUp};
  SetDesktopLibraryCalls(&calls);
  BindDesktopLibraries();
  EXPECT_EQ(OpenAudioDevice(nullptr, nullptr), ERR_OPENAUDIO);
  EXPECT_EQ(IsAudioDeviceOpen(), 0);
}

}  // namespace

// Waits (bounded) until the video channel has written all it was given.
bool drained(int32_t channel) {
  uint8_t frame[4];
  for (int waited = 0; waited < 5000; waited++) {
    LockAudioChannels();
    const uint32_t waiting = PeekVideoSoundFrames(GetAudioChannel(channel), frame, 1);
    UnlockAudioChannels();
    if (waiting == 0) return true;
    usleep(1000);
  }
  return false;
}

// A video's sound on the built-in output: what its audio thread hands the
// channel is written out in order, and the channel goes with the sound.
TEST_F(AudioAlsaTest, VideoSoundIsWrittenAsItArrives) {
  std::vector<int16_t> words(1200);
  for (size_t i = 0; i < words.size(); i++) words[i] = static_cast<int16_t>(i * 37 - 20000);
  const std::vector<uint8_t> bytes = s16(words);
  int32_t channel = -1;
  VideoSound* sound = nullptr;
  ASSERT_EQ(
      AllocVideoSoundChannel(nullptr, ObjectId{nullptr, 9}, nullptr, 1, 8000, 64, &channel, &sound),
      ERR_NONE);
  int32_t state = 0;
  ASSERT_EQ(GetChannelState(channel, &state, nullptr, 0), ERR_NONE);
  EXPECT_EQ(state, CHANNELSTATE_VIDEO);
  // In two parts, the second once the first is out.
  const size_t half = bytes.size() / 2;
  EXPECT_EQ(FeedVideoSound(sound, bytes.data(), static_cast<int32_t>(half)),
            static_cast<int32_t>(half));
  EXPECT_TRUE(drained(channel));
  EXPECT_EQ(FeedVideoSound(sound, bytes.data() + half, static_cast<int32_t>(bytes.size() - half)),
            static_cast<int32_t>(bytes.size() - half));
  EXPECT_TRUE(drained(channel));
  FreeVideoSound(sound);
  ASSERT_EQ(GetChannelState(channel, &state, nullptr, 0), ERR_NONE);
  EXPECT_EQ(state, CHANNELSTATE_FREE);
  EXPECT_EQ(captured(), bytes);
}
