// The sample playing commands and the audio device commands: PlaySample,
// StopSample, WaitSampleEnd, IsSamplePlaying, SetVolume, SetPitch,
// SetPanning, OpenAudio, CloseAudio, ForceSound, SetMasterVolume,
// GetChannels, HaveFreeChannel, IsSound, IsChannelPlaying,
// SetChannelVolume and StopChannel, with the engine's script-level stop
// of a channel.
#include <algorithm>

#include "media/media_private.h"
#include "media/sound_private.h"

namespace {

// Implements the script commands that play, stop and adjust samples and query or stop audio
// channels, and registers them in a null-terminated command table. The commands look up a
// SampleObject by id, then act on the channels that play its descriptor. Each channel scan or
// change that reads and then acts runs under an AudioChannelsGuard. Script channel numbers are
// 1-based and go through VmIndexFromOne. The engine-level StopChannel takes a 0-based channel and
// shares stopChannel with the StopChannel command, differing only in the command flag.
constexpr int32_t MAX_PLAY_PAIRS = 4;
constexpr int32_t WAIT_STEP_MS = 10;

// True when the argument was given and is not nil, so a nil in an optional slot is treated as
// absent.
bool present(VmState* L, int index) {
  return VmType(L, index) != VM_TYPE_NONE && VmType(L, index) != VM_TYPE_NIL;
}

// A hold of a sample for a wait, dropped on every way out (a raise too).
struct SampleHold {
  VmState* L;
  SampleObject* s;
  SampleHold(VmState* state, SampleObject* sample) : L(state), s(sample) { s->busy++; }
  ~SampleHold() { ReleaseSampleHold(L, s); }
  SampleHold(const SampleHold&) = delete;
  SampleHold& operator=(const SampleHold&) = delete;
};

int cmdPlaySample(VmState* L) {
  CheckArgCount(L, 1, 0, 0, 0);
  // Arguments come as id, options pairs, and a trailing id without options still counts as a pair:
  // 1 argument gives 1 pair, 3 give 2, and 9 give 5, which exceeds the limit.
  int32_t pairs = (VmGetTop(L) + 1) / 2;
  if (pairs > MAX_PLAY_PAIRS) return ERR_WRONGUSAGE;
  int skip = 0;
  if (ErrorCode e = EnsureSoundOutput(L, &skip)) return e;
  // When sound output is skipped, the command succeeds without playing anything.
  if (skip) return 0;
  ErrorCode error = ERR_NONE;
  // The first failing pair ends the loop; the pairs prepared before it are still started below.
  for (int32_t k = 0; k < pairs && !error; k++) {
    int index = 1 + 2 * k;
    ObjectId id = GetObjectIdArg(L, index, nullptr);
    int32_t times = 1, channel = 0;
    int64_t time = -1;
    int32_t volume = -1, pitch = -1, panning = -1;
    double pitchValue = -1;  // -1: the sample's own pitch
    if (present(L, index + 1)) {
      if (VmType(L, index + 1) == VM_TYPE_TABLE) {
        int t = index + 1, found = 0;
        double value = 0;
        if (GetTableFieldNumber(L, t, "time", &value, &found)) {
          // Written as a negation so that NaN is rejected along with values below 1.
          if (!(value >= 1)) return ERR_WRONGUSAGE;
          // Clamped before the cast so that a huge value cannot overflow int64_t.
          time = static_cast<int64_t>(std::min(value, 9e15));
        }
        if (GetTableFieldNumber(L, t, "volume", &value, &found))
          volume = !(value > 0) ? 0 : value > 64 ? 64 : static_cast<int32_t>(value);
        if (GetTableFieldNumber(L, t, "panning", &value, &found)) panning = ResolvePanning(value);
        if (GetTableFieldNumber(L, t, "times", &value, &found)) {
          // A times field cancels any time field, so the two are never both in effect.
          time = -1;
          if ((error = PlayTimesFromNumber(value, &times))) break;
        }
        GetTableFieldNumber(L, t, "pitch", &pitchValue, &found);
        GetTableFieldInt(L, t, "channel", &channel, &found);
      } else if ((error = PlayTimesFromNumber(VmCheckNumber(L, index + 1), &times))) {
        break;
      }
    }
    SampleObject* s = nullptr;
    if ((error = FindSample(id, &s))) break;
    // An option left out falls back to the value stored on the sample, which SetVolume and
    // SetPanning update.
    if (volume == -1) volume = s->volume;
    if (panning == -1) panning = s->panning;
    if ((error = PitchFromNumber(pitchValue == -1 ? s->pitch : pitchValue, &pitch))) break;
    int32_t ch = VmIndexFromOne(channel);
    // The error is checked by the loop condition, so the next pair is only prepared if this one
    // succeeded.
    error = StartSampleOnChannel(L, s->desc, id, pitch, volume, panning, time, times, &ch);
  }
  // What was prepared before a failure still starts, together.
  StartPreparedSamples();
  return error;
}

int cmdStopSample(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  ObjectId id = SoundObjectIdArg(L, 1);
  if (SoundDisabled()) return 0;
  SampleObject* s = nullptr;
  if (ErrorCode e = FindSample(id, &s)) return e;
  // A channel of -1 stops the sample on every channel that plays it.
  if (IsAudioDeviceOpen()) StopSampleChannels(s->desc, -1);
  return 0;
}

int cmdWaitSampleEnd(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  ObjectId id = SoundObjectIdArg(L, 1);
  if (SoundDisabled()) return 0;
  SampleObject* s = nullptr;
  if (ErrorCode e = FindSample(id, &s)) return e;
  if (!IsAudioDeviceOpen()) return 0;
  // Raises the sample's busy count for the whole wait; the destructor releases it on every return
  // and on a raise.
  SampleHold hold(L, s);
  for (;;) {
    CheckChannelTimeouts();
    // Checked before polling so that an ended or freeing sample returns without running the event
    // poll.
    if (s->freePending || !IsSampleOnChannel(s->desc)) return 0;
    ErrorCode pollError = ERR_NONE;
    // A nonzero poll result ends the wait with the poll's own error, or ERR_USERABORT when it
    // reported none.
    if (RunEventPoll(L, 1, 0, &pollError)) return pollError ? pollError : ERR_USERABORT;
    // Checked again after the poll, so a sample that ended or was marked for freeing meanwhile
    // returns before the delay.
    if (s->freePending || !IsSampleOnChannel(s->desc)) return 0;
    Delay(WAIT_STEP_MS);
  }
}

int cmdIsSamplePlaying(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  SampleObject* s = nullptr;
  if (ErrorCode e = FindSample(GetObjectIdArg(L, 1, nullptr), &s)) return e;
  // Timeouts are checked before the query so that the answer takes them into account.
  if (IsAudioDeviceOpen()) CheckChannelTimeouts();
  VmPushNumber(L, IsAudioDeviceOpen() && IsSampleOnChannel(s->desc) ? 1 : 0);
  return 1;
}

// The first channel that plays the sample, -1 when none.
int32_t channelOfSample(const AudioDescriptor* desc) {
  int32_t found = -1;
  AudioChannelsGuard guard;
  // The scan ends at the first match, or when GetAudioChannel returns null past the last channel.
  for (int32_t i = 0; found < 0; i++) {
    AudioChannel* c = GetAudioChannel(i);
    if (!c) break;
    // Free and ended channels are skipped even if their sample field still points at this
    // descriptor.
    if (c->kind != CHANNEL_FREE && c->kind != CHANNEL_ENDED && c->sample == desc) found = i;
  }
  return found;
}

enum SampleSetting { SET_VOLUME, SET_PITCH, SET_PANNING };

// SetVolume, SetPitch and SetPanning: the value is stored and sent to the
// first channel that plays the sample; only the pitch setter sends a pitch.
int setSampleAttribute(VmState* L, SampleSetting what) {
  CheckArgCount(L, 2, 2, 0, 0);
  ObjectId id = GetObjectIdArg(L, 1, nullptr);
  int32_t volume = 0, pitch = 0, panning = 0;
  double pitchValue = 0;
  if (what == SET_VOLUME) volume = CheckVolumeArg(L, 2);
  if (what == SET_PITCH) pitchValue = VmCheckNumber(L, 2);
  if (what == SET_PANNING) panning = ResolvePanning(VmCheckNumber(L, 2));
  // Arguments are validated first, so bad values raise even when the device is closed; with the
  // device closed, the value is not stored.
  if (!IsAudioDeviceOpen()) return 0;
  SampleObject* s = nullptr;
  if (ErrorCode e = FindSample(id, &s)) return e;
  if (what == SET_PITCH) {
    if (ErrorCode e = PitchFromNumber(pitchValue, &pitch)) return e;
    s->pitch = pitch;
  }
  if (what == SET_VOLUME) s->volume = volume;
  if (what == SET_PANNING) s->panning = panning;
  int32_t channel = channelOfSample(s->desc);
  if (channel >= 0)
    ApplyChannelAttributes(channel, what == SET_PITCH ? s->pitch : -1, s->volume, s->panning);
  return 0;
}

int cmdSetVolume(VmState* L) { return setSampleAttribute(L, SET_VOLUME); }
int cmdSetPitch(VmState* L) { return setSampleAttribute(L, SET_PITCH); }
int cmdSetPanning(VmState* L) { return setSampleAttribute(L, SET_PANNING); }

int cmdOpenAudio(VmState* L) {
  CheckArgCount(L, 0, 0, 0, 0);
  int skip = 0;
  // The skip flag is ignored, so only an error from opening the output is reported.
  return EnsureSoundOutput(L, &skip);
}

int cmdCloseAudio(VmState* L) {
  CheckArgCount(L, 0, 0, 0, 0);
  // Videos and channels are stopped before the samples are freed.
  StopAllVideos(L);
  StopAllChannels(L);
  FreeAllSamples(L);
  return 0;
}

int cmdForceSound(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  mediaContext.forceSound = VmToTruth(L, 1);
  return 0;
}

// Master volume is left to the desktop on this platform.
int cmdSetMasterVolume(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  return 0;
}

int cmdGetChannels(VmState* L) {
  CheckArgCount(L, 0, 0, 0, 0);
  // With noSound set, the count is 0 whatever the device reports.
  VmPushNumber(L, mediaContext.noSound ? 0 : GetAudioChannelCount());
  return 1;
}

int cmdHaveFreeChannel(VmState* L) {
  CheckArgCount(L, 0, 0, 0, 0);
  int skip = 0;
  if (ErrorCode e = EnsureSoundOutput(L, &skip)) return e;
  int32_t free = 0;
  if (!skip) {
    CheckChannelTimeouts();
    // Returns the 1-based number of the first free channel, or 0 when there is none: if index 2 is
    // the first free one, the result is 3. A nonzero GetChannelState ends the scan past the last
    // channel.
    for (int32_t i = 0; free == 0; i++) {
      int32_t state = 0;
      if (GetChannelState(i, &state, nullptr, 0)) break;
      if (state == CHANNELSTATE_FREE) free = i + 1;
    }
  }
  VmPushNumber(L, free);
  return 1;
}

int cmdIsSound(VmState* L) {
  CheckArgCount(L, 0, 0, 0, 0);
  int skip = 0;
  // With noSound set, the output is never opened; otherwise, a failed open makes the result 0
  // instead of raising.
  ErrorCode e = mediaContext.noSound ? ERR_NONE : EnsureSoundOutput(L, &skip);
  VmPushNumber(L, !e && !mediaContext.noSound && IsAudioDeviceOpen() ? 1 : 0);
  return 1;
}

int cmdIsChannelPlaying(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  int32_t channel = VmCheckInteger(L, 1);
  if (!IsAudioDeviceOpen()) {
    VmPushNumber(L, 0);
    return 1;
  }
  CheckChannelTimeouts();
  int32_t state = 0;
  ObjectId owner = {};
  // A number outside the channels is reported as ERR_CHANNELRANGE rather than as not playing.
  if (GetChannelState(VmIndexFromOne(channel), &state, &owner, 0)) return ERR_CHANNELRANGE;
  if (state == CHANNELSTATE_FREE) {
    VmPushNumber(L, 0);
    return 1;
  }
  // A busy channel returns three values: 1, its state and the id of its owner.
  VmPushNumber(L, 1);
  VmPushNumber(L, state);
  PushObjectId(L, owner);
  return 3;
}

int cmdSetChannelVolume(VmState* L) {
  CheckArgCount(L, 2, 2, 0, 0);
  int32_t channel = VmIndexFromOne(VmCheckInteger(L, 1));
  int32_t volume = CheckVolumeArg(L, 2);
  if (!IsAudioDeviceOpen()) return 0;
  // Nothing changes on the channel between the state read and the act.
  AudioChannelsGuard guard;
  int32_t state = 0;
  if (GetChannelState(channel, &state, nullptr, 0)) return ERR_CHANNELRANGE;
  AudioChannel* c = GetAudioChannel(channel);
  if (state == CHANNELSTATE_MUSIC) {
    // The music object's stored volume is updated too, as well as the live channel.
    if (MusicObject* m = MusicOfSource(c->music)) m->volume = volume;
    ApplyChannelAttributes(channel, -1, volume, -1);
  } else if (state == CHANNELSTATE_SAMPLE) {
    // Every sample object with this descriptor gets the new volume, so later PlaySample calls
    // without a volume option use it.
    for (ObjectHead* h = soundContext.samples.first; h; h = h->next) {
      auto* s = reinterpret_cast<SampleObject*>(h);
      if (s->desc == c->sample) s->volume = volume;
    }
    ApplyChannelAttributes(channel, -1, volume, -1);
  } else if (state == CHANNELSTATE_VIDEO) {
    if (void* video = VideoOfChannel(c)) SetVideoVolumeOfChannel(video, volume);
  }
  return 0;
}

// Stops what plays on the channel (0-based): music by StopMusic's rules;
// the command stops a sample on every channel that plays it (as StopSample
// does) and refuses a music stop inside the "FillMusicBuffer" handler, the
// engine (taking a channel over) stops only that channel.
ErrorCode stopChannel(VmState* L, int32_t channel, int command) {
  AudioChannelsGuard guard;
  int32_t state = 0;
  if (GetChannelState(channel, &state, nullptr, 0)) return ERR_CHANNELRANGE;
  AudioChannel* c = GetAudioChannel(channel);
  ErrorCode error = ERR_NONE;
  if (state == CHANNELSTATE_MUSIC) {
    MusicObject* m = MusicOfSource(c->music);
    // Only the command form, called inside the fill handler, refuses to stop music.
    if (m && command && soundContext.inFillHandler) {
      error = ERR_NOCALLBACK;
    } else if (m && m->state != MUSIC_STOPPED) {
      error = StopMusicObject(L, m, 0);
    } else {
      StopAudioChannel(channel);
    }
  } else if (state == CHANNELSTATE_SAMPLE) {
    // The command stops the sample everywhere, while the engine stops only the given channel.
    StopSampleChannels(c->sample, command ? -1 : channel);
  } else if (void* video = VideoOfChannel(c)) {
    error = StopVideoOfChannel(L, video);
  } else {
    StopAudioChannel(channel);
  }
  return error;
}

int cmdStopChannel(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  int32_t channel = VmCheckInteger(L, 1);
  if (!IsAudioDeviceOpen()) return 0;
  // The 1-based script number is converted to an index and stopped in command mode.
  return stopChannel(L, VmIndexFromOne(channel), 1);
}

}  // namespace

// Engine entry point: the channel is already 0-based, the device-open check is left to the caller,
// and command mode is off.
ErrorCode StopChannel(VmState* L, int32_t channel) { return stopChannel(L, channel, 0); }

// The null pair ends the table.
extern const CommandTableEntry SAMPLE_PLAY_COMMANDS[] = {
    {"PlaySample", cmdPlaySample},
    {"StopSample", cmdStopSample},
    {"WaitSampleEnd", cmdWaitSampleEnd},
    {"IsSamplePlaying", cmdIsSamplePlaying},
    {"SetVolume", cmdSetVolume},
    {"SetPitch", cmdSetPitch},
    {"SetPanning", cmdSetPanning},
    {"OpenAudio", cmdOpenAudio},
    {"CloseAudio", cmdCloseAudio},
    {"ForceSound", cmdForceSound},
    {"SetMasterVolume", cmdSetMasterVolume},
    {"GetChannels", cmdGetChannels},
    {"HaveFreeChannel", cmdHaveFreeChannel},
    {"IsSound", cmdIsSound},
    {"IsChannelPlaying", cmdIsChannelPlaying},
    {"SetChannelVolume", cmdSetChannelVolume},
    {"StopChannel", cmdStopChannel},
    {nullptr, nullptr},
};
