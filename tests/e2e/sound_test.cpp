// The built player's sound on a private X server, into ALSA's file
// plug-in. The game's music road: an applet opens a WAV as music, plays it
// and waits for events; its "OnMusicEnd" handler ends the run with status
// 3, and the capture must be the file's PCM followed only by the zero
// padding of the last block. A module's song position and row, as the
// script reads and waits for them, follow the sound that has reached the
// output.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/player_run.h"
#include "tests/media/mod_builder.h"
#include "tests/platform/xvfb.h"

namespace {

const std::string MUSIC_APPLET =
    ".applet section 3 be16:160 be16:100\n"
    ".line 1\n"
    "GETGLOBAL 0, \"installeventhandler\"\n"
    "NEWTABLE 1, 0, 1\n"
    "CLOSURE 2 ended\n"
    "SETTABLE 1, \"onmusicend\", 2\n"
    "CALL 0, 2, 1\n"
    "GETGLOBAL 0, \"openmusic\"\n"
    "LOADNUM 1, 1\n"
    "LOADCONST 2, \"tone.wav\"\n"
    "CALL 0, 3, 1\n"
    "GETGLOBAL 0, \"playmusic\"\n"
    "LOADNUM 1, 1\n"
    "CALL 0, 2, 1\n" +
    std::string(e2e::WAIT_LOOP) +
    ".function ended\n"
    ".line 3\n"
    "GETGLOBAL 0, \"end\"\n"
    "LOADNUM 1, 3, 0\n"
    "CALL 0, 2, 1\n"
    "RETURN 0, 1, 0\n"
    ".end\n";

// Runs the applet in dir, which is also the player's home: its .asoundrc
// sends the sound into dir/sound.raw. The run's result, once it has ended
// (killed after the limit).
e2e::RunResult playIntoFile(const e2e::TempDir& dir, const std::string& applet,
                            const std::string& display,
                            std::chrono::seconds limit = std::chrono::seconds(60)) {
  e2e::WriteFileSoundConfig(dir.path());
  return e2e::StartInHome(dir.path(), {"-debugdevice", "stdout", applet}, display, dir.path())
      .Finish(limit);
}

TEST(MusicRoad, OnMusicEndEndsTheRunAfterTheWholeFile) {
  TestXServer server(24);
  if (!server.running()) GTEST_SKIP() << "Xvfb is not available";
  ASSERT_EQ(access(e2e::PLAYER.c_str(), X_OK), 0) << "build the quillmere program first";
  e2e::TempDir dir;
  const std::string wav = dir / "tone.wav";
  ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 -b 16 '" + wav + "' synth 1.5 sine 440").c_str()), 0);
  FILE* sox = popen(("sox '" + wav + "' -t raw - 2>/dev/null").c_str(), "r");
  ASSERT_NE(sox, nullptr);
  std::string pcm;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, sox)) > 0;) pcm.append(buffer, n);
  pclose(sox);
  ASSERT_EQ(pcm.size(), 24000u);
  const std::string applet = dir / "music.qma";
  e2e::WriteFile(applet, e2e::Assemble(MUSIC_APPLET));

  e2e::RunResult result = playIntoFile(dir, applet, server.name());
  EXPECT_EQ(result.status, 3) << result.out << result.err;

  std::ifstream in(dir / "sound.raw", std::ios::binary);
  std::string captured((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(captured.size(), pcm.size());
  EXPECT_TRUE(captured.compare(0, pcm.size(), pcm) == 0)
      << "the capture does not start with the PCM";
  EXPECT_TRUE(std::all_of(captured.begin() + static_cast<std::ptrdiff_t>(pcm.size()),
                          captured.end(), [](char c) { return c == 0; }))
      << "the capture holds more than zero padding after the PCM";
}

// -audiodevice names the ALSA device that sound plays through: the music
// lands in the file of the named PCM and none in the default one; a
// device that does not open makes PlayMusic fail with 1267.
TEST(MusicRoad, TheAudioDeviceOptionChoosesTheDevice) {
  TestXServer server(24);
  if (!server.running()) GTEST_SKIP() << "Xvfb is not available";
  ASSERT_EQ(access(e2e::PLAYER.c_str(), X_OK), 0) << "build the quillmere program first";
  e2e::TempDir dir;
  const std::string wav = dir / "tone.wav";
  ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 -b 16 '" + wav + "' synth 0.3 sine 440").c_str()), 0);
  const std::string applet = dir / "music.qma";
  e2e::WriteFile(applet, e2e::Assemble(MUSIC_APPLET));
  e2e::WriteFileSoundConfig(dir.path());
  {
    std::ofstream rc(dir / ".asoundrc", std::ios::app);
    rc << "pcm.qmpicked {\n  type file\n  slave.pcm \"null\"\n  file \"" << dir.path()
       << "/picked.raw\"\n  format \"raw\"\n}\n";
  }
  const auto size = [&](const char* name) {
    std::ifstream in(dir / name, std::ios::binary | std::ios::ate);
    return in ? static_cast<long>(in.tellg()) : -1L;
  };
  e2e::RunResult picked =
      e2e::StartInHome(dir.path(), {"-debugdevice", "stdout", "-audiodevice", "qmpicked", applet},
                       server.name(), dir.path())
          .Finish(std::chrono::seconds(60));
  EXPECT_EQ(picked.status, 3) << picked.out << picked.err;
  EXPECT_GE(size("picked.raw"), 4800L);  // 0.3 s of 16-bit sound at 8000 Hz
  EXPECT_LE(size("sound.raw"), 0L);

  // ALSA keeps what it parsed for a name it does not know: the leak check
  // would report ALSA's blocks, not the player's.
  const char* sanitizer = getenv("ASAN_OPTIONS");
  const std::string quietLeaks = (sanitizer ? std::string(sanitizer) + ":" : "") + "detect_leaks=0";
  e2e::RunResult missing = e2e::StartInHome(dir.path(),
                                            {"-quiet", "-debugdevice", "stdout", "-audiodevice",
                                             "qmnosuchdevice", applet},
                                            server.name(), dir.path(), quietLeaks.c_str())
                               .Finish(std::chrono::seconds(60));
  EXPECT_EQ(missing.status, 1) << missing.out << missing.err;
  EXPECT_NE(missing.out.find("Cannot open audio device!"), std::string::npos) << missing.out;
}

// The module of the position test: four orders of sixteen rows (a break
// on row 15), speed 3 at tempo 150: a tick is 96000 x 60 / (150 x 24) / 2
// = 800 frames at 48 kHz, a row 2,400 frames (50 ms), an order 38,400.
constexpr int64_t ROW_FRAMES = 2400;
constexpr int ROWS_PER_ORDER = 16;
constexpr int ORDERS = 4;
constexpr int64_t FRAMES_PER_MS = 48;

std::vector<uint8_t> PositionSong() {
  ModBuilder b;
  b.samples.push_back(SquareSample(32, 4));
  b.note(0, 0, 0, 428, 1, 0, 0);
  b.note(0, 0, 1, 0, 0, 0xF, 3);    // speed 3
  b.note(0, 0, 2, 0, 0, 0xF, 150);  // tempo 150
  b.note(0, 15, 3, 0, 0, 0xD, 0);   // on to the next order after row 15
  b.order = {0, 0, 0, 0};
  return b.build();
}

// Prints the capture's size in bytes, the song position and the pattern
// row read at the same moment (the size first, so that a position read
// after it can only be later), then `tag`. The file plug-in writes a frame
// to its file once the PCM's buffer has moved past it, as a device plays
// it: the file's size is the sound that has reached the output.
std::string Report(const std::string& tag) {
  return "GETGLOBAL 1, \"filesize\"\n"
         "LOADCONST 2, \"sound.raw\"\n"
         "CALL 1, 2, 2\n"
         "GETGLOBAL 2, \"getsongposition\"\n"
         "CALL 2, 1, 2\n"
         "GETGLOBAL 3, \"getpatternposition\"\n"
         "CALL 3, 1, 2\n"
         "GETGLOBAL 0, \"debugprint\"\n"
         "LOADCONST 4, \"" +
         tag +
         "\"\n"
         "MOVE 5, 1\n"
         "MOVE 6, 2\n"
         "MOVE 7, 3\n"
         "CALL 0, 5, 1\n";
}

// Plays the module, waits for orders 1 to 3 (reporting at each), then
// reports every 37 ms for a while, stops the music and ends.
std::string PositionApplet() {
  std::string text =
      ".applet section 3 be16:160 be16:100\n"
      ".line 1\n"
      "GETGLOBAL 0, \"openmusic\"\n"
      "LOADNUM 1, 1\n"
      "LOADCONST 2, \"song.mod\"\n"
      "CALL 0, 3, 1\n"
      "GETGLOBAL 0, \"playmusic\"\n"
      "LOADNUM 1, 1\n"
      "CALL 0, 2, 1\n";
  for (int n = 1; n <= 3; n++) {
    const std::string order = std::to_string(n);
    text += "GETGLOBAL 0, \"waitsongposition\"\nLOADNUM 1, " + order + "\nCALL 0, 2, 1\n";
    text += Report("wait" + order);
  }
  for (int i = 0; i < 30; i++) {
    text += "GETGLOBAL 0, \"wait\"\nLOADNUM 1, 37\nLOADNUM 2, 1\nCALL 0, 3, 1\n";  // 37 ms
    text += Report("read");
  }
  text += "GETGLOBAL 0, \"stopmusic\"\nLOADNUM 1, 1\nCALL 0, 2, 1\nRETURN 0, 1, 0\n";
  return text;
}

// One run of the applet; the faults found, none when the positions read
// follow the sound.
std::vector<std::string> PositionRun(const std::string& display, std::string* log) {
  std::vector<std::string> faults;
  e2e::TempDir dir;
  e2e::WriteFile(dir / "song.mod", PositionSong());
  const std::string applet = dir / "position.qma";
  e2e::WriteFile(applet, e2e::Assemble(PositionApplet()));
  e2e::RunResult result = playIntoFile(dir, applet, display);
  *log = result.out + result.err;
  if (result.status != 0) faults.push_back("exit status " + std::to_string(result.status));

  int waits = 0, reads = 0;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string tag;
    int64_t bytes = -1, position = -1, row = -1;
    if (!(fields >> bytes >> position >> row >> tag)) continue;
    const int64_t frames = bytes / 4;  // 16-bit stereo
    if (tag.rfind("wait", 0) == 0) {
      // The frames that reached the output when the wait for order n
      // ended: the start of order n, within 50 ms.
      const int n = std::stoi(tag.substr(4));
      const int64_t reference = int64_t{n} * ROWS_PER_ORDER * ROW_FRAMES;
      waits++;
      if (position != n || std::llabs(frames - reference) > 50 * FRAMES_PER_MS)
        faults.push_back(line + ": order " + std::to_string(n) + " begins at frame " +
                         std::to_string(reference));
    } else if (tag == "read") {
      // The row heard is the one the frames written out have reached;
      // the row read may be one off (read a moment later, or rounded).
      const int64_t cycle = int64_t{ORDERS} * ROWS_PER_ORDER;
      const int64_t heard = (frames / ROW_FRAMES) % cycle;
      int64_t off = (position * ROWS_PER_ORDER + row - heard) % cycle;
      if (off > cycle / 2) off -= cycle;
      if (off < -cycle / 2) off += cycle;
      reads++;
      if (position < 0 || row < 0 || std::llabs(off) > 1)
        faults.push_back(line + ": the row heard is " + std::to_string(heard % ROWS_PER_ORDER) +
                         " of order " + std::to_string(heard / ROWS_PER_ORDER));
    }
  }
  if (waits != 3 || reads != 30) faults.push_back("the applet did not report every reading");
  return faults;
}

TEST(ModulePosition, FollowsTheSoundThatReachedTheOutput) {
  TestXServer server(24);
  if (!server.running()) GTEST_SKIP() << "Xvfb is not available";
  ASSERT_EQ(access(e2e::PLAYER.c_str(), X_OK), 0) << "build the quillmere program first";
  // A loaded machine may stall the player between a position change and
  // the reading: such a run is tried again. A position that runs ahead of
  // the sound fails every run.
  std::vector<std::string> faults;
  std::string log;
  for (int attempt = 0; attempt < 3; attempt++) {
    faults = PositionRun(server.name(), &log);
    if (faults.empty()) break;
  }
  std::string text;
  for (const std::string& f : faults) text += f + "\n";
  EXPECT_TRUE(faults.empty()) << text << log;
}

// A channel command given a channel outside the table, while music plays:
// the command fails with 1576 (a valid channel succeeds), a sample played
// afterwards is heard to its end, and the run ends normally. A command
// that left the channel table locked would stall the output's feed, so the
// sample would never end and the shut-down would wait for the feed
// forever: the run is ended by the deadline and fails.
struct ChannelCase {
  const char* name;
  const char* call;  // leaves the code in register 0
  int code;
};

const ChannelCase CHANNEL_CASES[] = {
    {"StopChannel(99)", "GETGLOBAL 0, \"stopchannel\"\nLOADNUM 1, 99\nCALLCATCH 0, 2, 2\n", 1576},
    {"StopChannel(0)", "GETGLOBAL 0, \"stopchannel\"\nLOADNUM 1, 0\nCALLCATCH 0, 2, 2\n", 1576},
    {"StopChannel(-1)", "GETGLOBAL 0, \"stopchannel\"\nLOADCONST 1, #-1\nCALLCATCH 0, 2, 2\n",
     1576},
    {"StopChannel(1)", "GETGLOBAL 0, \"stopchannel\"\nLOADNUM 1, 1\nCALLCATCH 0, 2, 2\n", 0},
    {"SetChannelVolume(0, 32)",
     "GETGLOBAL 0, \"setchannelvolume\"\nLOADNUM 1, 0\nLOADNUM 2, 32\nCALLCATCH 0, 3, 2\n", 1576},
    {"SetChannelVolume(99, 32)",
     "GETGLOBAL 0, \"setchannelvolume\"\nLOADNUM 1, 99\nLOADNUM 2, 32\nCALLCATCH 0, 3, 2\n", 1576},
    {"SetChannelVolume(1, 32)",
     "GETGLOBAL 0, \"setchannelvolume\"\nLOADNUM 1, 1\nLOADNUM 2, 32\nCALLCATCH 0, 3, 2\n", 0},
    {"IsChannelPlaying(99)",
     "GETGLOBAL 0, \"ischannelplaying\"\nLOADNUM 1, 99\nCALLCATCH 0, 2, 2\n", 1576},
    {"PlaySample(2, {channel = 99})",
     "GETGLOBAL 0, \"playsample\"\nLOADNUM 1, 2\nNEWTABLE 2, 0, 1\n"
     "SETTABLE 2, \"channel\", #99\nCALLCATCH 0, 3, 2\n",
     1576},
    {"PlayMusic(2, {channel = 99})",
     "GETGLOBAL 0, \"playmusic\"\nLOADNUM 1, 2\nNEWTABLE 2, 0, 1\n"
     "SETTABLE 2, \"channel\", #99\nCALLCATCH 0, 3, 2\n",
     1576},
};

std::string ChannelApplet(const ChannelCase& c) {
  return std::string(
             ".applet section 3 be16:160 be16:100\n"
             ".line 1\n"
             "GETGLOBAL 0, \"openmusic\"\nLOADNUM 1, 1\nLOADCONST 2, \"tone.wav\"\nCALL 0, 3, 1\n"
             "GETGLOBAL 0, \"openmusic\"\nLOADNUM 1, 2\nLOADCONST 2, \"tone.wav\"\nCALL 0, 3, 1\n"
             "GETGLOBAL 0, \"loadsample\"\nLOADNUM 1, 1\nLOADCONST 2, \"short.wav\"\n"
             "CALL 0, 3, 1\n"
             "GETGLOBAL 0, \"loadsample\"\nLOADNUM 1, 2\nLOADCONST 2, \"short.wav\"\n"
             "CALL 0, 3, 1\n"
             "GETGLOBAL 0, \"playmusic\"\nLOADNUM 1, 1\nCALL 0, 2, 1\n") +
         c.call +
         "GETGLOBAL 1, \"debugprint\"\nLOADCONST 2, \"code\"\nMOVE 3, 0\nCALL 1, 3, 1\n"
         "GETGLOBAL 0, \"playsample\"\nLOADNUM 1, 1\nCALL 0, 2, 1\n"
         "GETGLOBAL 0, \"waitsampleend\"\nLOADNUM 1, 1\nCALL 0, 2, 1\n"
         "GETGLOBAL 0, \"debugprint\"\nLOADCONST 1, \"sample ended\"\nCALL 0, 2, 1\n"
         "RETURN 0, 1, 0\n";
}

TEST(ChannelCommands, AChannelOutsideTheTableLeavesTheOutputRunning) {
  TestXServer server(24);
  if (!server.running()) GTEST_SKIP() << "Xvfb is not available";
  ASSERT_EQ(access(e2e::PLAYER.c_str(), X_OK), 0) << "build the quillmere program first";
  for (const ChannelCase& c : CHANNEL_CASES) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 -b 16 '" + dir / "tone.wav" +
                           "' synth 3 sine 440 && sox -n -r 8000 -c 1 -b 16 '" + dir / "short.wav" +
                           "' synth 0.2 sine 880")
                              .c_str()),
              0);
    const std::string applet = dir / "channel.qma";
    e2e::WriteFile(applet, e2e::Assemble(ChannelApplet(c)));
    e2e::RunResult result = playIntoFile(dir, applet, server.name(), std::chrono::seconds(20));
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("code " + std::to_string(c.code) + "\n"), std::string::npos)
        << result.out << result.err;
    EXPECT_NE(result.out.find("sample ended"), std::string::npos) << result.out << result.err;
  }
}

// An .asoundrc in `home` whose default device is a plug device that
// converts every sound to 48 kHz 16-bit stereo in front of the file
// plug-in, as a desktop's default device converts: each PCM opened lands
// in a file of its own (sound.raw, then sound.raw.0001, ...).
void WriteResamplingSoundConfig(const std::string& home) {
  std::ofstream rc(home + "/.asoundrc");
  rc << "pcm.qmcapture {\n  type file\n  slave.pcm \"null\"\n  file \"" << home
     << "/sound.raw\"\n  format \"raw\"\n  truncate false\n}\n"
     << "pcm.!default {\n  type plug\n  slave {\n    pcm \"qmcapture\"\n    rate 48000\n"
     << "    format S16_LE\n    channels 2\n  }\n}\n";
}

constexpr int PLAYS = 20;

// Plays sample 1 PLAYS times, each after the last has ended as
// IsSamplePlaying tells (printing "play n code" and "ended n"), then
// music 1 of the same file to its end ("music code", "music ended").
std::string ReplayApplet() {
  const std::string waitAWhile =
      "GETGLOBAL 0, \"wait\"\nLOADNUM 1, 2\nLOADNUM 2, 1\nCALL 0, 3, 1\n";  // 2 ms
  return ".applet section 3 be16:160 be16:100\n"
         ".line 1\n"
         "GETGLOBAL 0, \"loadsample\"\nLOADNUM 1, 1\nLOADCONST 2, \"s.wav\"\nCALL 0, 3, 1\n"
         "GETGLOBAL 0, \"openmusic\"\nLOADNUM 1, 1\nLOADCONST 2, \"s.wav\"\nCALL 0, 3, 1\n"
         "LOADNUM 10, 0\nLOADCONST 11, #" +
         std::to_string(PLAYS) +
         "\nLOADNUM 12, 1\nJUMP next\n"
         "play:\n"
         "GETGLOBAL 0, \"playsample\"\nLOADNUM 1, 1\nCALLCATCH 0, 2, 2\n"
         "GETGLOBAL 1, \"debugprint\"\nLOADCONST 2, \"play\"\nMOVE 3, 10\nMOVE 4, 0\n"
         "CALL 1, 4, 1\n"
         "playing:\n" +
         waitAWhile +
         "GETGLOBAL 0, \"issampleplaying\"\nLOADNUM 1, 1\nCALL 0, 2, 2\n"
         "NOT 5, 0\nEQ 1, 5, #0\nJUMP playing\n"
         "GETGLOBAL 1, \"debugprint\"\nLOADCONST 2, \"ended\"\nMOVE 3, 10\nCALL 1, 3, 1\n"
         "next:\nFORLOOP 10 play\n"
         "GETGLOBAL 0, \"playmusic\"\nLOADNUM 1, 1\nCALLCATCH 0, 2, 2\n"
         "GETGLOBAL 1, \"debugprint\"\nLOADCONST 2, \"music\"\nMOVE 3, 0\nCALL 1, 3, 1\n"
         "music:\n" +
         waitAWhile +
         "GETGLOBAL 0, \"ismusicplaying\"\nLOADNUM 1, 1\nCALL 0, 2, 2\n"
         "NOT 5, 0\nEQ 1, 5, #0\nJUMP music\n"
         "GETGLOBAL 1, \"debugprint\"\nLOADCONST 2, \"music ended\"\nCALL 1, 2, 1\n"
         "RETURN 0, 1, 0\n";
}

// What a capture holds in one channel of 48 kHz frames: the span from
// the first to the last frame louder than a sixteenth of full scale (the
// sound, whatever silence pads it), and the loudest value in it.
struct Heard {
  double seconds = 0;
  int peak = 0;
};

Heard Listen(const e2e::Bytes& capture, int channel) {
  Heard heard;
  long first = -1, last = -1;
  const size_t frames = capture.size() / 4;
  for (size_t i = 0; i < frames; i++) {
    const uint8_t* p = capture.data() + i * 4 + channel * 2;
    const int value = static_cast<int16_t>(p[0] | p[1] << 8);
    if (std::abs(value) > 2048) {
      if (first < 0) first = static_cast<long>(i);
      last = static_cast<long>(i);
    }
    heard.peak = std::max(heard.peak, std::abs(value));
  }
  if (first >= 0) heard.seconds = static_cast<double>(last - first + 1) / 48000;
  return heard;
}

struct ResampledCase {
  const char* name;
  int rate, channels, bits;
};

// A short sample played twenty times in a row and then streamed as music,
// on the plug device, for rates below and above the device's, mono and
// stereo, 8 and 16 bits: every play starts, IsSamplePlaying turns False
// after each, the music ends, and each PCM's file holds the whole sound at
// its level (a 1 kHz tone at half of full scale on the left, a 500 Hz one
// at a quarter on the right of a stereo sample; a mono one on both).
TEST(ResamplingDevice, SamplesAndMusicEndEveryTimeAndAreHeardWhole) {
  TestXServer server(24);
  if (!server.running()) GTEST_SKIP() << "Xvfb is not available";
  ASSERT_EQ(access(e2e::PLAYER.c_str(), X_OK), 0) << "build the quillmere program first";
  const ResampledCase cases[] = {{"22050 Hz mono 16-bit", 22050, 1, 16},
                                 {"11025 Hz mono 8-bit", 11025, 1, 8},
                                 {"96000 Hz stereo 16-bit", 96000, 2, 16},
                                 {"44100 Hz stereo 8-bit", 44100, 2, 8}};
  // Not a whole number of 5 ms periods at any of the rates: the last
  // period of each sound is a partial one.
  constexpr double SECONDS = 0.0575;
  for (const ResampledCase& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    const std::string tones =
        c.channels == 2 ? "sine 1000 sine 500 remix 1v0.5 2v0.25" : "sine 1000 vol 0.5";
    ASSERT_EQ(std::system(("sox -n -r " + std::to_string(c.rate) + " -c " +
                           std::to_string(c.channels) + " -b " + std::to_string(c.bits) + " '" +
                           dir / "s.wav" + "' synth " + std::to_string(SECONDS) + " " + tones)
                              .c_str()),
              0);
    const std::string applet = dir / "replay.qma";
    e2e::WriteFile(applet, e2e::Assemble(ReplayApplet()));
    WriteResamplingSoundConfig(dir.path());
    e2e::RunResult result =
        e2e::StartInHome(dir.path(), {"-quiet", "-debugdevice", "stdout", applet}, server.name(),
                         dir.path())
            .Finish(std::chrono::seconds(60));
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    std::string expected;
    for (int n = 1; n <= PLAYS; n++)
      expected += "play " + std::to_string(n) + " 0\nended " + std::to_string(n) + "\n";
    expected += "music 0\nmusic ended\n";
    EXPECT_EQ(result.out, expected) << result.err;

    // The files in the order their PCMs opened: the plays, then the music.
    for (int n = 0; n <= PLAYS; n++) {
      char suffix[16] = "";
      if (n > 0) std::snprintf(suffix, sizeof suffix, ".%04d", n);
      const std::string what = n < PLAYS ? "play " + std::to_string(n + 1) : "the music";
      SCOPED_TRACE(what);
      const e2e::Bytes capture = e2e::ReadFile(dir / ("sound.raw" + std::string(suffix)));
      const int amplitudes[2] = {16384, c.channels == 2 ? 8192 : 16384};
      for (int channel = 0; channel < 2; channel++) {
        const Heard heard = Listen(capture, channel);
        EXPECT_NEAR(heard.seconds, SECONDS, 0.004) << "channel " << channel;
        EXPECT_NEAR(heard.peak, amplitudes[channel], amplitudes[channel] / 10)
            << "channel " << channel;
      }
    }
  }
}

// -numchannels sets how many sounds play at once: GetChannels reports it
// before any sound plays, as many looping samples start as there are
// channels and the next ones are refused with ERR_NOCHANNEL (1289).
TEST(ChannelCount, TheOptionSetsHowManySoundsPlayAtOnce) {
  TestXServer server(24);
  if (!server.running()) GTEST_SKIP() << "Xvfb is not available";
  ASSERT_EQ(access(e2e::PLAYER.c_str(), X_OK), 0) << "build the quillmere program first";
  constexpr int SAMPLES = 9;
  std::string text =
      ".applet section 3 be16:160 be16:100\n"
      ".line 1\n"
      "GETGLOBAL 0, \"getchannels\"\nCALL 0, 1, 2\n"
      "GETGLOBAL 1, \"debugprint\"\nLOADCONST 2, \"channels\"\nMOVE 3, 0\nCALL 1, 3, 1\n";
  for (int n = 1; n <= SAMPLES; n++) {
    const std::string id = std::to_string(n);
    text += "GETGLOBAL 0, \"loadsample\"\nLOADNUM 1, " + id +
            "\nLOADCONST 2, \"short.wav\"\nCALL 0, 3, 1\n"
            "GETGLOBAL 0, \"playsample\"\nLOADNUM 1, " +
            id +
            "\nLOADNUM 2, 0\nCALLCATCH 0, 3, 2\n"  // times 0: for ever
            "GETGLOBAL 1, \"debugprint\"\nLOADCONST 2, \"sample\"\nLOADNUM 3, " +
            id + "\nMOVE 4, 0\nCALL 1, 4, 1\n";
  }
  text += "RETURN 0, 1, 0\n";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int channels;
  };
  const Case cases[] = {{"no option", {}, 8},
                        {"-numchannels 2", {"-numchannels", "2"}, 2},
                        {"-numchannels 3", {"-numchannels", "3"}, 3}};
  e2e::TempDir dir;
  ASSERT_EQ(
      std::system(
          ("sox -n -r 8000 -c 1 -b 16 '" + dir / "short.wav" + "' synth 0.2 sine 880").c_str()),
      0);
  const std::string applet = dir / "channels.qma";
  e2e::WriteFile(applet, e2e::Assemble(text));
  e2e::WriteFileSoundConfig(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-quiet", "-debugdevice", "stdout", applet});
    e2e::RunResult result = e2e::StartInHome(dir.path(), args, server.name(), dir.path())
                                .Finish(std::chrono::seconds(60));
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    std::string expected = "channels " + std::to_string(c.channels) + "\n";
    for (int n = 1; n <= SAMPLES; n++)
      expected += "sample " + std::to_string(n) + (n <= c.channels ? " 0\n" : " 1289\n");
    EXPECT_EQ(result.out, expected) << result.err;
  }
}

}  // namespace
