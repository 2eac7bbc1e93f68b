// The audio channel engine: the fixed channel table and its lock, channel
// allocation, samples and modules on the built-in output or an audio
// adapter, the adapter's feeder, the periodic end check and the notices
// that cross to the main thread. Invariant: a channel is free (kind 0)
// exactly when its record is all zero; every stop clears the record, and a
// channel whose sound ended stays allocated until its end time (adapter)
// or until the built-in output released it (kind 8).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "media/anim_private.h"
#include "media/audio_private.h"
#include "media/image_private.h"
#include "media/media_private.h"
#include "plugins/plugins.h"
#include "runtime/player.h"

// Keeps one table of audio channel records, sized when the output opens, and plays samples, music
// streams, modules and video sound on its channels through either an installed audio adapter
// plugin or the built-in ALSA output run by a feed thread. Script calls and playback threads meet
// on the same records under the table lock: the adapter pulls data through AudioAdapterFeed, and
// the built-in feed thread calls back through FEED_HOOKS. A per-slot generation count, bumped on
// every allocation, lets delayed loop timers see that their channel was reused. Until the output
// opens the table is empty and no channel can be allocated. FreeMediaContext closes the output,
// removes the hooks and lock, and resets the context so it can be set up again.
MediaContext mediaContext;

namespace {

constexpr int32_t PANNING_CENTRE = 128;  // of 0..255
constexpr int32_t SOUND_OPTION_NOSOUND = 2;
constexpr int32_t SOUND_OPTION_DEVICE = 3;
constexpr int32_t SOUND_OPTION_SAMPLELOOP = 12;
constexpr int32_t SOUND_OPTION_SAMPLEEND = 13;
constexpr int32_t SOUND_OPTION_MUSICEND = 18;
constexpr int32_t SOUND_OPTION_VIDEOEND = 23;
constexpr int32_t SOUND_OPTION_FORCESOUND = 33;
constexpr int32_t ADAPTER_MIN_APPLET_VERSION = 6;
// An ended channel on the adapter stays allocated this long, so the
// adapter can play out what it has buffered.
constexpr uint32_t ADAPTER_END_GRACE_SECONDS = 1;
constexpr int32_t MODULE_BYTES_PER_FRAME = 4;  // 16-bit stereo

// The adapter counts as installed only while its plugin base is set; InstallAudioAdapter sets it,
// and InitMediaContext or a refused zero-channel install clears it.
bool haveAdapter() { return mediaContext.adapter.base != nullptr; }

// Returns null for a closed output or an index outside the table, so the hooks below can be handed
// any index by the feed thread and then do nothing.
AudioChannel* recordOf(int32_t channel) {
  if (!mediaContext.channels || channel < 0 || channel >= mediaContext.tableSize) return nullptr;
  return &mediaContext.channels[channel];
}

// Frees the adapter side only when the channel has one and the adapter exports a free entry; the
// pointer is cleared either way, so a second call does nothing.
void freeAdapterChannel(AudioChannel* c) {
  AudioAdapterRecord& a = mediaContext.adapter;
  if (c->adapterChannel && a.freeChannel) a.freeChannel(a.handle, c->adapterChannel);
  c->adapterChannel = nullptr;
}

// The record itself is the adapter's host-channel pointer, which AudioAdapterFeed gets back on
// every pull. Null when the adapter exports no alloc entry, which callers turn into
// ERR_ALLOCCHANNEL.
void* allocAdapterChannel(AudioChannel* c, int32_t format, int32_t rate, int32_t volume) {
  AudioAdapterRecord& a = mediaContext.adapter;
  if (!a.allocChannel) return nullptr;
  return a.allocChannel(a.handle, format, rate, volume, AudioAdapterFeed, 0, c, 0);
}

// Marks an adapter channel whose sound ran out: AudioAdapterFeed copies nothing more once timedEnd
// is set, and CheckChannelTimeouts frees the channel once the current time passes now plus the
// grace.
void endLater(AudioChannel* c) {
  TimeValue now;
  AudioNow(&now);
  now.seconds += ADAPTER_END_GRACE_SECONDS;
  c->endTime = now;
  c->timedEnd = 1;
}

// The engine's side of the built-in feed thread.
void hookLock() { LockAudioChannels(); }
void hookUnlock() { UnlockAudioChannels(); }
// Reports no channels while the output is closed, so the feed thread walks nothing while the table
// is absent.
int32_t hookCount() { return mediaContext.outputOpen ? mediaContext.tableSize : 0; }
AlsaChannelOutput* hookOutput(int32_t index) {
  AudioChannel* c = recordOf(index);
  return c ? &c->output : nullptr;
}
int hookLoopWanted() { return Listening(LISTEN_SAMPLELOOP); }
// Called by the feed thread when the output begins a pass: the start time and the pass count are
// taken from the output, firstFeed is cleared so GetSamplePlayPosition stops reporting zero, and
// the pass is announced with its offset, e.g. pass 3 of a 500 ms sample posts 1000 ms and 3.
void hookPassBegan(int32_t index) {
  AudioChannel* c = recordOf(index);
  if (!c) return;
  AudioNow(&c->startTime);
  c->firstFeed = 0;
  c->loopNumber = c->output.loopNumber;
  if (Listening(LISTEN_SAMPLELOOP))
    PostChannelEvent(c, THREAD_EVENT_SAMPLE_LOOP,
                     static_cast<int64_t>(c->loopNumber - 1) * c->passMs, c->loopNumber);
}
// Announces the passes after the last one announced up to `pass`, in
// order, each once: the timers of passes that begin within the same moment
// may fire in any order, and a sound may end before the timers of its last
// passes fired.
void noticePassesTo(AudioChannel* c, int32_t pass) {
  // The count advances even when no script listens, so a later listener gets no old passes.
  // Example: loopNumber 2 and pass 4 with a 500 ms pass post (1000 ms, 3) and (1500 ms, 4) and
  // leave loopNumber at 4; a pass at or below loopNumber posts nothing.
  for (; c->loopNumber < pass; c->loopNumber++) {
    if (Listening(LISTEN_SAMPLELOOP))
      PostChannelEvent(c, THREAD_EVENT_SAMPLE_LOOP, static_cast<int64_t>(c->loopNumber) * c->passMs,
                       c->loopNumber + 1);
  }
}
// The value carries the channel, its allocation count and the pass, so a
// timer whose channel was stopped or reused since posts nothing and needs
// no memory of its own.
uintptr_t hookLoopTimerValue(int32_t index, int32_t pass) {
  // Bits 0 to 7 hold the index, 8 to 31 the pass and 32 up the generation; e.g. index 3, pass 5,
  // generation 2 give 0x200000503. An index above 255 or a pass above 0xFFFFFF keeps only its low
  // bits.
  return (static_cast<uintptr_t>(mediaContext.generations[index]) << 32) |
         (static_cast<uintptr_t>(pass & 0xFFFFFF) << 8) | static_cast<uintptr_t>(index & 0xFF);
}
void hookLoopSignal(uintptr_t value) {
  // Takes the table lock itself, since it reads both the generation array and the record.
  AudioChannelsGuard guard;
  int32_t index = static_cast<int32_t>(value & 0xFF);
  int32_t pass = static_cast<int32_t>((value >> 8) & 0xFFFFFF);
  uint32_t generation = static_cast<uint32_t>(value >> 32);
  AudioChannel* c = recordOf(index);
  // A stopped or reused channel has a newer generation and an ended one is no longer
  // CHANNEL_SAMPLE, so either posts nothing.
  if (c && mediaContext.generations[index] == generation && c->kind == CHANNEL_SAMPLE)
    noticePassesTo(c, pass);
}
// The record stays, marked CHANNEL_ENDED, until hookRelease clears it; meanwhile
// IsSampleOnChannel, GetSamplePlayPosition and StopSampleChannels skip it. The end notice carries
// the whole play time, e.g. 3 passes of 500 ms with a 200 ms last pass report 1200 ms and pass 3.
void hookEnded(int32_t index, int32_t state) {
  AudioChannel* c = recordOf(index);
  if (!c) return;
  // Passes whose notice is still on its way come before the end.
  if (state == CHANNEL_SAMPLE) noticePassesTo(c, c->output.loopNumber);
  if (state == CHANNEL_SAMPLE && Listening(LISTEN_SAMPLEEND))
    PostChannelEvent(c, THREAD_EVENT_SAMPLE_END,
                     static_cast<int64_t>(c->output.loopNumber - 1) * c->passMs + c->lastPassMs,
                     c->output.loopNumber);
  if (state == CHANNEL_STREAM && Listening(LISTEN_MUSICEND))
    PostChannelEvent(c, THREAD_EVENT_MUSIC_END, 0, 0);
  c->kind = CHANNEL_ENDED;
}
// The channel's copy renders the sound ahead; the script's player (the
// music's own) is moved on by what was played. A position the script asks
// for meanwhile stays pending on its player until hookTakeModuleRequest
// hands it to the copy too: taken here, the script's player would jump and
// the copy would play on at the old position.
void hookRenderModule(int32_t index, int16_t* buffer, uint32_t frames) {
  AudioChannel* c = recordOf(index);
  // Channels with no module or no copy, such as samples and streams, are left alone.
  if (!c || !c->module || !c->renderer) return;
  // A buffer asks for rendering ahead from the copy; a null buffer says that many frames were
  // heard, so the script's player is moved on without rendering.
  if (buffer)
    RenderModuleBlock(c->renderer, buffer, frames);
  else
    AdvanceModuleFrames(c->module, frames);
}
int hookTakeModuleRequest(int32_t index) {
  AudioChannel* c = recordOf(index);
  int32_t position, row;
  // Returns 0 when no new position was asked for.
  if (!c || !c->module || !c->renderer || !ModTakeRequest(c->module, &position, &row)) return 0;
  // Both players are moved, so the copy renders from the new place and the script's player stands
  // at the same place.
  ModRequestPosition(c->renderer, position, row);
  ModJumpTo(c->module, position, row);
  return 1;
}
int hookNextHalf(int32_t index) {
  AudioChannel* c = recordOf(index);
  int wait = 0;
  // The wait flag NextStreamHalf fills is dropped; the feed thread gets only its result.
  return c ? NextStreamHalf(c, &wait) : 0;
}
void hookRelease(int32_t index) {
  AudioChannel* c = recordOf(index);
  if (!c) return;
  // A channel that was streaming also gives up the music's current module and its stream after its
  // PCM closes; any other kind only closes the PCM. ClearChannel then makes the slot free for
  // AllocChannel.
  if (c->output.previousState == CHANNEL_STREAM) {
    ForgetCurrentModule(c->music);
    CloseAlsaPcm(&c->output);
    StopChannelStream(c, 0, nullptr, nullptr);
  } else {
    CloseAlsaPcm(&c->output);
  }
  ClearChannel(c);
}

uint32_t hookPeekVideo(int32_t index, uint8_t* out, uint32_t frames) {
  AudioChannel* c = recordOf(index);
  return c ? PeekVideoSoundFrames(c, out, frames) : 0;
}
void hookDropVideo(int32_t index, uint32_t frames) {
  if (AudioChannel* c = recordOf(index)) DropVideoSoundFrames(c, frames);
}

// Positional, so the order must match the members of AudioFeedHooks; CheckChannelTimeouts goes in
// as it is, letting the feed thread run the end check.
const AudioFeedHooks FEED_HOOKS = {hookLock,
                                   hookUnlock,
                                   hookCount,
                                   hookOutput,
                                   hookLoopWanted,
                                   hookPassBegan,
                                   hookLoopTimerValue,
                                   hookLoopSignal,
                                   hookEnded,
                                   hookRenderModule,
                                   hookTakeModuleRequest,
                                   hookNextHalf,
                                   hookRelease,
                                   CheckChannelTimeouts,
                                   hookPeekVideo,
                                   hookDropVideo};

int32_t sampleFormatOf(const AudioDescriptor* s) {
  // A negative format code is passed to the adapter as -1.
  if (s->formatCode >= 0) return s->formatCode;
  return -1;
}

// Built-in output: the channel's PCM for the sample, prepared but not fed
// until StartPreparedSamples.
ErrorCode prepareAlsaSample(AudioChannel* c, AudioDescriptor* s, int32_t pitch, int32_t volume) {
  // Only the signed and big-endian bits of the sample's flags carry over.
  PcmFormat format = {s->bits, s->bytesPerFrame, s->channels,
                      static_cast<int32_t>(s->flags & (PCM_SIGNED | PCM_BIGENDIAN))};
  // The output's 8-bit formats are signed or unsigned by the format code.
  if (s->bits == 8) format.flags = (s->formatCode >= 2) ? PCM_SIGNED : 0;
  // 16-bit data always plays as signed.
  if (s->bits == 16) format.flags |= PCM_SIGNED;
  ErrorCode error = OpenAlsaPcm(&format, pitch, &c->output);
  if (error) return error;
  AlsaChannelOutput& o = c->output;
  o.level = volume;
  o.data = s->data;
  o.frames = s->frames;
  o.lastPassFrames = c->lastPassFrames;
  o.bytesPerFrame = s->bytesPerFrame;
  o.sampleFormat = s->formatCode;
  // Only 16-bit big-endian data has its bytes swapped.
  o.swap = (s->bits == 16 && (s->flags & PCM_BIGENDIAN)) ? 1 : 0;
  o.passMs = c->passMs;
  // playMs, the whole sound's length, is set only for a counted loop, e.g. 3 passes of 500 ms
  // ending in 200 ms give 1200; with loopTotal 0 (endless) it stays as ClearChannel left it.
  if (c->loopTotal > 0)
    o.playMs = static_cast<int64_t>(c->loopTotal - 1) * c->passMs + c->lastPassMs;
  // The output starts on pass 1 with newPass set, so its first frames begin a pass.
  o.loopNumber = 1;
  o.loopTotal = c->loopTotal;
  o.newPass = 1;
  return ERR_NONE;
}

// Built-in output: the module's PCM, the channel's own copy of the player
// (taken from the music's player, so a resumed module goes on from what
// was heard) and one second staged ahead from the copy.
ErrorCode openAlsaModule(AudioChannel* c, int32_t volume) {
  // One second of 16-bit stereo: MOD_OUTPUT_RATE frames of 4 bytes each.
  const size_t stagingBytes = static_cast<size_t>(MOD_OUTPUT_RATE) * MODULE_BYTES_PER_FRAME;
  c->renderer = static_cast<ModPlayer*>(AllocMemory(ModStateSize(c->module), 0));
  uint8_t* staging = static_cast<uint8_t*>(AllocMemory(stagingBytes, 0));
  // If only the staging failed, the copy stays in c->renderer and is freed by the ClearChannel the
  // caller runs on error.
  if (!c->renderer || !staging) {
    FreeMemory(staging);
    return ERR_MEM;
  }
  // The copy starts where the music's player stands.
  ModCopyState(c->renderer, c->module);
  PcmFormat format = {16, MODULE_BYTES_PER_FRAME, 2, PCM_SIGNED};
  ErrorCode error = OpenAlsaPcm(&format, MOD_OUTPUT_RATE, &c->output);
  if (error) {
    FreeMemory(staging);
    return error;
  }
  c->output.staging = staging;
  c->output.stagingLength = stagingBytes;
  // The first second is rendered before the kind and state are set to module, so the feed thread
  // finds staged data once it sees the state.
  RenderModuleBlock(c->renderer, reinterpret_cast<int16_t*>(staging), MOD_OUTPUT_RATE);
  c->output.level = volume;
  c->kind = CHANNEL_MODULE;
  c->output.state = CHANNEL_MODULE;
  return ERR_NONE;
}

}  // namespace

// An installed clock (SetAudioClock) replaces system time for every start, end and position in
// this file.
void AudioNow(TimeValue* now) {
  if (mediaContext.clock)
    mediaContext.clock(now);
  else
    GetSysTime(now);
}

// Positive when b is after a; e.g. a = 10 s 900000 µs and b = 12 s 100000 µs give 2000 - 800 =
// 1200 ms.
int64_t MsBetween(const TimeValue& a, const TimeValue& b) {
  return (static_cast<int64_t>(b.seconds) - a.seconds) * 1000 +
         (static_cast<int64_t>(b.micros) - a.micros) / 1000;
}

// Read without ordering from any thread; SetSoundEventFlag writes them.
int Listening(int which) { return mediaContext.listen[which].load(std::memory_order_relaxed); }

// Both values keep only their low 32 bits when posted.
void PostChannelEvent(const AudioChannel* c, int32_t kind, int64_t value1, int64_t value2) {
  PostThreadEvent(kind, reinterpret_cast<uintptr_t>(c->owner.autoId),
                  static_cast<uintptr_t>(static_cast<uint32_t>(c->owner.number)),
                  static_cast<uintptr_t>(static_cast<uint32_t>(value1)),
                  static_cast<uintptr_t>(static_cast<uint32_t>(value2)), 1);
}

// The renderer is the record's own allocation and must be freed before the zeroing loses it; the
// all-zero record is what CHANNEL_FREE means.
void ClearChannel(AudioChannel* c) {
  FreeMemory(c->renderer);
  std::memset(c, 0, sizeof *c);
}

// Meaningful only for a record inside the current table.
int32_t ChannelIndex(const AudioChannel* c) {
  return static_cast<int32_t>(c - mediaContext.channels);
}

void SetAudioClock(AudioClock clock) { mediaContext.clock = clock; }

// With no lock made yet, or after FreeThreadEventList, locking does nothing.
void LockAudioChannels() {
  if (mediaContext.tableLock) LockMutex(mediaContext.tableLock);
}
void UnlockAudioChannels() {
  if (mediaContext.tableLock) UnlockMutex(mediaContext.tableLock);
}

// The mutex is made once and kept across repeated calls.
ErrorCode InitThreadEventList() {
  if (!mediaContext.tableLock) {
    mediaContext.tableLock = AllocMutex();
    if (!mediaContext.tableLock) return ERR_SEMAPHORE;
  }
  OpenThreadEventList();
  SetAudioFeedHooks(&FEED_HOOKS);
  return ERR_NONE;
}

void FreeThreadEventList() {
  // The feed thread stops before its hooks are removed and the lock freed, so no hook runs against
  // a freed lock.
  StopAudioFeedThread();
  SetAudioFeedHooks(nullptr);
  CloseThreadEventList();
  FreeMutex(mediaContext.tableLock);
  mediaContext.tableLock = nullptr;
}

int IsAudioDeviceOpen() { return mediaContext.outputOpen; }

namespace {

// The count the output opens with: the audio adapter's when one is
// installed, else the run's configured count (the player's -numchannels
// option) when it gives one, else the global count.
int32_t channelsToOpen() {
  if (haveAdapter()) return mediaContext.adapter.channels;
  // A configured count of zero or less falls back to the global count.
  if (player.context && player.context->channelCount > 0) return player.context->channelCount;
  return mediaContext.channelCount;
}

}  // namespace

// Before the output opens, the count it will open with.
int32_t GetAudioChannelCount() {
  return mediaContext.outputOpen ? mediaContext.channelCount : channelsToOpen();
}
AudioChannel* GetAudioChannel(int32_t channel) { return recordOf(channel); }

ErrorCode OpenAudioDevice(VmState*, const char* device) {
  // A second open changes nothing and keeps the first device and count.
  if (mediaContext.outputOpen) return ERR_NONE;
  // Copied bounded, so a long name is cut to the buffer.
  if (device) StrCopyBounded(mediaContext.device, sizeof mediaContext.device, device);
  int32_t count = channelsToOpen();
  // A negative count, which can only come from an adapter's channel tag, fails; zero opens an
  // empty table.
  if (count < 0) return ERR_OPENAUDIO;
  // At least one element is allocated, so a zero count still gives a table; tableSize stays 0, so
  // no channel can be allocated from it.
  auto* table =
      static_cast<AudioChannel*>(AllocMemoryArray(count ? count : 1, sizeof(AudioChannel), 1));
  auto* generations =
      static_cast<uint32_t*>(AllocMemoryArray(count ? count : 1, sizeof(uint32_t), 1));
  if (!table || !generations) {
    FreeMemory(table);
    FreeMemory(generations);
    return ERR_MEM;
  }
  // The output is started before the table is published, and each failure frees both arrays, so a
  // failed open leaves the context as it was.
  if (haveAdapter()) {
    AudioAdapterRecord& a = mediaContext.adapter;
    a.handle = a.openAudio ? a.openAudio(0, 0) : nullptr;
    if (!a.handle) {
      FreeMemory(table);
      FreeMemory(generations);
      return ERR_OPENAUDIO;
    }
  } else if (ErrorCode error = StartAudioFeedThread()) {
    FreeMemory(table);
    FreeMemory(generations);
    return error;
  }
  // Published under the lock, as the feed thread may already be running and reads these fields
  // under it.
  AudioChannelsGuard guard;
  mediaContext.channels = table;
  mediaContext.generations = generations;
  mediaContext.tableSize = count;
  mediaContext.channelCount = count;
  mediaContext.outputOpen = 1;
  return ERR_NONE;
}

void CloseAudioDevice() {
  if (!mediaContext.outputOpen) return;
  // The feed thread stops before any record is torn down, so no hook touches a channel being
  // freed.
  StopAudioFeedThread();
  AudioChannelsGuard guard;
  for (int32_t i = 0; i < mediaContext.tableSize; i++) StopAudioChannel(i);
  AudioAdapterRecord& a = mediaContext.adapter;
  // The adapter is closed after its channels are freed.
  if (haveAdapter() && a.handle) {
    if (a.closeAudio) a.closeAudio(a.handle);
    a.handle = nullptr;
  }
  FreeMemory(mediaContext.channels);
  FreeMemory(mediaContext.generations);
  mediaContext.channels = nullptr;
  mediaContext.generations = nullptr;
  mediaContext.tableSize = 0;
  mediaContext.outputOpen = 0;
}

void ShutdownAudio(VmState* L) { StopAllChannels(L); }

ErrorCode AllocChannel(VmState* L, int32_t kind, ObjectId owner, int32_t* channel,
                       AudioChannel** record) {
  // Frees channels whose grace ran out, so they can be found free below.
  CheckChannelTimeouts();
  AudioChannelsGuard guard;
  int32_t index = *channel;
  // -1 takes the lowest free channel; any other value must be in range, and whatever plays there
  // is stopped first.
  if (index == -1) {
    for (index = 0; index < mediaContext.tableSize; index++)
      if (mediaContext.channels[index].kind == CHANNEL_FREE) break;
    if (index >= mediaContext.tableSize) return ERR_NOCHANNEL;
  } else if (index < 0 || index >= mediaContext.tableSize) {
    return ERR_CHANNELRANGE;
  } else if (mediaContext.channels[index].kind != CHANNEL_FREE) {
    StopChannel(L, index);
  }
  AudioChannel* c = &mediaContext.channels[index];
  ClearChannel(c);
  c->kind = kind;
  c->owner = owner;
  // Pending loop timers for the slot's old occupant now carry an older generation and post
  // nothing.
  mediaContext.generations[index]++;
  *channel = index;
  if (record) *record = c;
  return ERR_NONE;
}

ErrorCode GetChannelState(int32_t channel, int32_t* state, ObjectId* owner, int heldLock) {
  AudioChannelsGuard guard;
  AudioChannel* c = recordOf(channel);
  *state = CHANNELSTATE_FREE;
  if (!c) return ERR_CHANNELRANGE;
  switch (c->kind) {
    case CHANNEL_PREPARED:
    case CHANNEL_SAMPLE:
      *state = CHANNELSTATE_SAMPLE;
      break;
    case CHANNEL_MODULE:
    case CHANNEL_STREAM:
    case CHANNEL_MUSICSTARTING:
      *state = CHANNELSTATE_MUSIC;
      break;
    case CHANNEL_VIDEO:
    case CHANNEL_VIDEOSTARTING:
      *state = CHANNELSTATE_VIDEO;
      break;
    default:
      break;
  }
  if (owner) *owner = c->owner;
  // The caller's own hold, released by its UnlockAudioChannels.
  if (heldLock) LockAudioChannels();
  return ERR_NONE;
}

int IsSampleOnChannel(const AudioDescriptor* sample) {
  AudioChannelsGuard guard;
  int found = 0;
  for (int32_t i = 0; i < mediaContext.tableSize && !found; i++)
    found = mediaContext.channels[i].kind != CHANNEL_ENDED &&
            mediaContext.channels[i].sample == sample && sample;
  return found;
}

void GetSamplePlayPosition(const AudioDescriptor* sample, int64_t* ms, int32_t* passes) {
  AudioChannelsGuard guard;
  for (int32_t i = 0; i < mediaContext.tableSize; i++) {
    AudioChannel* c = &mediaContext.channels[i];
    if (c->kind == CHANNEL_ENDED || !sample || c->sample != sample) continue;
    if (c->firstFeed) {
      // Started, but the output has not taken its first frames: no start
      // time yet to count from.
      *ms = 0;
      *passes = 0;
      break;
    }
    TimeValue now;
    AudioNow(&now);
    *ms = MsBetween(c->startTime, now);
    if (haveAdapter()) {
      *passes = c->loopNumber - 1;
    } else {
      // The built-in output counts its passes on the feed thread, ahead of
      // what is heard, and hands the count over only with loop notices,
      // which are timed only while a script listens for them. The pass
      // heard is the one the time since the start has reached, as those
      // notices would say. A pass is counted in frames at the output's
      // rate, as it need not last whole milliseconds.
      const AlsaChannelOutput& o = c->output;
      const double elapsed = static_cast<double>(std::max<int64_t>(*ms, 0));
      // e.g. rate 22050, 11025 frames and 1200 ms elapsed give floor(2.4) = 2. Without a rate or
      // frames it divides by passMs, taken as 1 when zero.
      const double passesDone =
          o.rate > 0 && o.frames > 0
              ? std::floor(elapsed * o.rate / (static_cast<double>(o.frames) * 1000.0))
              : std::floor(elapsed / static_cast<double>(c->passMs > 0 ? c->passMs : 1));
      // Clamped before conversion, so a very long elapsed time stays within int32.
      int64_t done = passesDone >= INT32_MAX ? INT32_MAX : static_cast<int64_t>(passesDone);
      // A counted loop never reports more than its last pass, e.g. 2 done with loopTotal 2 gives
      // 1.
      if (c->loopTotal != 0) done = std::min<int64_t>(done, c->loopTotal - 1);
      *passes = static_cast<int32_t>(std::min<int64_t>(done, INT32_MAX));
    }
    break;
  }
}

ErrorCode StartSampleOnChannel(VmState* L, AudioDescriptor* sample, ObjectId owner, int32_t pitch,
                               int32_t volume, int32_t panning, int64_t playTimeMs, int32_t times,
                               int32_t* channel) {
  // Empty samples and non-positive pitches are refused before any channel is taken.
  if (!sample || sample->frames == 0 || pitch <= 0) return ERR_WRONGUSAGE;
  AudioChannel* c = nullptr;
  ErrorCode error = AllocChannel(L, CHANNEL_PREPARED, owner, channel, &c);
  if (error) return error;
  AudioChannelsGuard guard;
  c->sample = sample;
  c->loopNumber = 1;
  // Truncated to whole milliseconds, e.g. 11025 frames at pitch 22050 give 500.
  c->passMs = static_cast<int64_t>(static_cast<double>(sample->frames) / pitch * 1000.0);
  c->firstFeed = 1;
  c->volume = volume;
  // A negative play time means play times full passes, 0 being endless.
  if (playTimeMs < 0) {
    c->loopTotal = times;
    c->lastPassFrames = sample->frames;
    c->lastPassMs = c->passMs;
  } else {
    // The play time is counted in frames: a pass whose length is not a
    // whole number of milliseconds (1.25 ms taken as 1, 0.25 ms as 0)
    // would otherwise make the sound a quarter longer, or far shorter.
    // The last pass's time is what the time leaves after the passes
    // before it, so the end notice and the play position report the time
    // asked; where a pass is whole milliseconds this is the time modulo
    // the pass.
    const double wanted =
        std::floor(static_cast<double>(pitch) * static_cast<double>(playTimeMs) / 1000.0);
    // e.g. 11025 frames at pitch 22050 for 1200 ms: wanted 26460 frames, 3 passes, a last pass of
    // 26460 - 22050 = 4410 frames and 1200 - 1000 = 200 ms.
    const double passes = std::floor(wanted / sample->frames) + 1;
    // A play time of INT32_MAX passes or more is clamped to INT32_MAX full passes.
    if (passes >= INT32_MAX) {
      c->loopTotal = INT32_MAX;
      c->lastPassFrames = sample->frames;
      c->lastPassMs = c->passMs;
    } else {
      c->loopTotal = static_cast<int32_t>(passes);
      c->lastPassFrames = static_cast<uint32_t>(wanted - (passes - 1) * sample->frames);
      c->lastPassMs = playTimeMs - (c->loopTotal - int64_t{1}) * c->passMs;
    }
  }
  if (haveAdapter()) {
    // On the adapter the channel is live at once; on the built-in output it waits in
    // CHANNEL_PREPARED for StartPreparedSamples.
    c->kind = CHANNEL_SAMPLE;
    c->adapterChannel = allocAdapterChannel(c, sampleFormatOf(sample), pitch, volume);
    if (!c->adapterChannel) {
      error = ERR_ALLOCCHANNEL;
    } else if (panning != PANNING_CENTRE && mediaContext.adapter.setAttributes) {
      // A new adapter channel plays centred; any other panning follows at
      // once, under the table's lock.
      QmAudioTag tags[2] = {{QM_AUDIOATTR_PANNING, panning}, {0, 0}};
      mediaContext.adapter.setAttributes(mediaContext.adapter.handle, c->adapterChannel, tags, 1);
    }
  } else {
    error = prepareAlsaSample(c, sample, pitch, volume);
    if (error) CloseAlsaPcm(&c->output);
  }
  // Any failure returns the slot to free.
  if (error) ClearChannel(c);
  return error;
}

// Samples prepared in one go start together: each prepared channel becomes a sample, and those
// with an open PCM get their output state set for the feed thread.
void StartPreparedSamples() {
  AudioChannelsGuard guard;
  for (int32_t i = 0; i < mediaContext.tableSize; i++) {
    AudioChannel* c = &mediaContext.channels[i];
    if (c->kind != CHANNEL_PREPARED) continue;
    c->kind = CHANNEL_SAMPLE;
    if (c->output.pcm) c->output.state = CHANNEL_SAMPLE;
  }
}

void StopSampleChannel(int32_t channel) {
  AudioChannelsGuard guard;
  AudioChannel* c = recordOf(channel);
  if (c) {
    // Whichever output is in use gives up its side before the record is cleared.
    if (haveAdapter())
      freeAdapterChannel(c);
    else
      CloseAlsaPcm(&c->output);
    ClearChannel(c);
  }
}

void StopSampleChannels(const AudioDescriptor* sample, int32_t channel) {
  AudioChannelsGuard guard;
  // A channel index wins over the sample: that channel is stopped whatever it plays.
  if (channel >= 0) {
    // Nested under this function's guard, so StopSampleChannel takes the table lock again on the
    // same thread.
    StopSampleChannel(channel);
  } else {
    for (int32_t i = 0; i < mediaContext.tableSize; i++) {
      AudioChannel* c = &mediaContext.channels[i];
      if (c->kind != CHANNEL_ENDED && sample && c->sample == sample) StopSampleChannel(i);
    }
  }
}

void StopAudioChannel(int32_t channel) {
  AudioChannelsGuard guard;
  AudioChannel* c = recordOf(channel);
  if (c && c->kind != CHANNEL_FREE) {
    // Streams also need their stream state stopped; both the adapter and the PCM side are
    // released, since either output may hold one.
    if (c->streaming || c->kind == CHANNEL_STREAM) {
      freeAdapterChannel(c);
      CloseAlsaPcm(&c->output);
      StopChannelStream(c, 0, nullptr, nullptr);
      ClearChannel(c);
    } else {
      StopSampleChannel(channel);
    }
  }
}

void StopAllChannels(VmState* L) {
  if (!mediaContext.outputOpen) return;
  {
    AudioChannelsGuard guard;
    for (int32_t i = 0; i < mediaContext.tableSize; i++)
      if (mediaContext.channels[i].kind != CHANNEL_FREE) StopChannel(L, i);
  }
  CheckChannelTimeouts();
}

// -1 leaves an attribute unchanged. The adapter gets a zero-terminated list of only the given
// ones; the built-in output takes only volume, so pitch and panning have no effect there.
void ApplyChannelAttributes(int32_t channel, int32_t pitch, int32_t volume, int32_t panning) {
  AudioChannelsGuard guard;
  AudioChannel* c = recordOf(channel);
  if (c && haveAdapter()) {
    QmAudioTag tags[4];
    int32_t n = 0;
    if (volume != -1) tags[n++] = {QM_AUDIOATTR_VOLUME, volume};
    if (panning != -1) tags[n++] = {QM_AUDIOATTR_PANNING, panning};
    if (pitch != -1) tags[n++] = {QM_AUDIOATTR_PITCH, pitch};
    tags[n] = {0, 0};
    AudioAdapterRecord& a = mediaContext.adapter;
    if (n && c->adapterChannel && a.setAttributes)
      a.setAttributes(a.handle, c->adapterChannel, tags, n);
  } else if (c && volume != -1) {
    c->output.level = volume;
  }
  // The record's volume follows on either output.
  if (c && volume != -1) c->volume = volume;
}

void CheckChannelTimeouts() {
  if (!mediaContext.outputOpen) return;
  // On the built-in output, releasing ended channels is left to ReleaseAudioChannels.
  if (!haveAdapter()) {
    ReleaseAudioChannels();
    return;
  }
  AudioChannelsGuard guard;
  TimeValue now;
  AudioNow(&now);
  for (int32_t i = 0; i < mediaContext.tableSize; i++) {
    AudioChannel* c = &mediaContext.channels[i];
    // Only adapter channels marked by endLater are freed, and only once their end time is no
    // longer ahead of now.
    if (!c->timedEnd || CmpTime(&c->endTime, &now) >= 0) continue;
    // Ended streams also give up the music's current module and their stream.
    if (c->kind == CHANNEL_STREAM) {
      ForgetCurrentModule(c->music);
      freeAdapterChannel(c);
      StopChannelStream(c, 0, nullptr, nullptr);
    } else {
      freeAdapterChannel(c);
    }
    ClearChannel(c);
  }
}

void SetSoundEventFlag(const char* name, int flag) {
  // A name's position in this list is the listen slot it sets; unknown names change nothing.
  static const char* const NAMES[] = {"onsampleloop", "onsampleend", "onmusicend", "onvideoend"};
  for (int i = 0; i < 4; i++)
    if (std::strcmp(name, NAMES[i]) == 0) mediaContext.listen[i].store(flag ? 1 : 0);
}

// Returns 1 for a handled code and 0 for any other.
int SetSoundOption(VmState*, uint32_t code, uintptr_t value) {
  switch (code) {
    case SOUND_OPTION_NOSOUND:
      mediaContext.noSound = value ? 1 : 0;
      return 1;
    case SOUND_OPTION_DEVICE:
      // A word kept for the script's settings; the device that PCMs open is
      // the command line's (SetAlsaDevice).
      mediaContext.deviceSetting = value;
      return 1;
    case SOUND_OPTION_SAMPLELOOP:
      SetSoundEventFlag("onsampleloop", value != 0);
      return 1;
    case SOUND_OPTION_SAMPLEEND:
      SetSoundEventFlag("onsampleend", value != 0);
      return 1;
    case SOUND_OPTION_MUSICEND:
      SetSoundEventFlag("onmusicend", value != 0);
      return 1;
    case SOUND_OPTION_VIDEOEND:
      SetSoundEventFlag("onvideoend", value != 0);
      return 1;
    case SOUND_OPTION_FORCESOUND:
      mediaContext.forceSound = value ? 1 : 0;
      return 1;
    default:
      return 0;
  }
}

ErrorCode PlayStreamOnChannel(VmState* L, int32_t what, void* source, ObjectId owner, int32_t times,
                              int32_t loopNumber, int32_t volume, int32_t* channel, void* music) {
  // what is 1 for a stream and 2 for a module.
  if (!source || (what != 1 && what != 2)) return ERR_WRONGUSAGE;
  AudioChannel* c = nullptr;
  ErrorCode error = AllocChannel(L, CHANNEL_MUSICSTARTING, owner, channel, &c);
  if (error) return error;
  AudioChannelsGuard guard;
  c->volume = volume;
  c->music = music;
  if (what == 2) {
    // On the adapter the feed renders straight from this player; on the built-in output
    // openAlsaModule renders from a copy of it.
    c->module = static_cast<ModPlayer*>(source);
    if (haveAdapter()) {
      c->kind = CHANNEL_MODULE;
      c->adapterChannel = allocAdapterChannel(c, SAMPLE_S16_STEREO, MOD_OUTPUT_RATE, volume);
      if (!c->adapterChannel) error = ERR_ALLOCCHANNEL;
    } else {
      error = openAlsaModule(c, volume);
      if (error) CloseAlsaPcm(&c->output);
    }
  } else {
    c->stream = static_cast<SoundStream*>(source);
    c->loopTotal = times;
    // A resumed stream goes on from the given pass; zero or less starts at pass 1.
    c->loopNumber = loopNumber > 0 ? loopNumber : 1;
    c->firstFeed = 1;
    error = StartChannelStream(c);
  }
  if (error) ClearChannel(c);
  return error;
}

ErrorCode StopMusicPlayback(int32_t what, void* source, int pause, int32_t* pass,
                            uint32_t* position) {
  AudioChannelsGuard guard;
  for (int32_t i = 0; i < mediaContext.tableSize; i++) {
    AudioChannel* c = &mediaContext.channels[i];
    if (c->kind == CHANNEL_ENDED || c->kind == CHANNEL_FREE) continue;
    // Only the first channel playing the source is stopped.
    if (what == 1 && c->stream == source && source) {
      freeAdapterChannel(c);
      CloseAlsaPcm(&c->output);
      StopChannelStream(c, pause, pass, position);
      ClearChannel(c);
      break;
    }
    if (what == 2 && c->module == source && source) {
      freeAdapterChannel(c);
      CloseAlsaPcm(&c->output);
      ClearChannel(c);
      // Without pause the player is set up again from its own image, so the next play starts over;
      // with pause it keeps its place.
      if (!pause) {
        auto* player = static_cast<ModPlayer*>(source);
        size_t size = 0;
        uint8_t* image = ModGetImage(player, &size);
        ModInit(player, image, size, MOD_OUTPUT_RATE);
      }
      break;
    }
  }
  return ERR_NONE;
}

// ---- Video sound ----

constexpr size_t VIDEO_SOUND_BYTES = 384000;

// Holds a video's decoded sound between FeedVideoSound and the output: unread bytes always start
// at data[0] and run for filled bytes, guarded by the struct's own mutex, separate from the table
// lock.
struct VideoSound {
  std::mutex lock;
  // VIDEO_SOUND_BYTES long once allocated.
  uint8_t* data = nullptr;
  size_t filled = 0;
  // 2 for 16-bit mono, 4 for 16-bit stereo.
  int32_t bytesPerFrame = 2;
  // -1 until a channel is allocated; FreeVideoSound and SetVideoSoundVolume check the record still
  // points back here.
  int32_t channel = -1;
  void* video = nullptr;
};

namespace {

// Hands out frames of the video's sound; silence where it has none yet.
uint32_t takeVideoSound(VideoSound* s, uint8_t* out, uint32_t frames) {
  const size_t wanted = static_cast<size_t>(frames) * static_cast<size_t>(s->bytesPerFrame);
  std::lock_guard<std::mutex> guard(s->lock);
  // Rounded down to whole frames, e.g. 100 frames of 4 bytes with 250 filled: 248 bytes copied, 2
  // kept at the front, 152 bytes of silence, and 100 returned.
  size_t n = std::min(wanted, s->filled);
  n -= n % static_cast<size_t>(s->bytesPerFrame);
  std::memcpy(out, s->data, n);
  std::memmove(s->data, s->data + n, s->filled - n);
  s->filled -= n;
  std::memset(out + n, 0, wanted - n);
  return frames;
}

}  // namespace

ErrorCode AllocVideoSoundChannel(VmState* L, ObjectId owner, void* video, int32_t channels,
                                 int32_t rate, int32_t volume, int32_t* channel, VideoSound** out) {
  *out = nullptr;
  auto* s = new (std::nothrow) VideoSound();
  if (!s) return ERR_MEM;
  s->data = static_cast<uint8_t*>(AllocMemory(VIDEO_SOUND_BYTES, 0));
  if (!s->data) {
    delete s;
    return ERR_MEM;
  }
  // Any count other than 2 is treated as mono.
  s->bytesPerFrame = channels == 2 ? 4 : 2;
  s->video = video;
  AudioChannel* c = nullptr;
  // Allocated as CHANNEL_VIDEOSTARTING and set to CHANNEL_VIDEO only once its output exists.
  ErrorCode error = AllocChannel(L, CHANNEL_VIDEOSTARTING, owner, channel, &c);
  if (!error) {
    AudioChannelsGuard guard;
    c->volume = volume;
    c->videoSound = s;
    if (haveAdapter()) {
      c->adapterChannel =
          allocAdapterChannel(c, channels == 2 ? SAMPLE_S16_STEREO : SAMPLE_S16_MONO, rate, volume);
      if (!c->adapterChannel) error = ERR_ALLOCCHANNEL;
    } else {
      PcmFormat format = {16, s->bytesPerFrame, channels == 2 ? 2 : 1, PCM_SIGNED};
      error = OpenAlsaPcm(&format, rate, &c->output);
      if (!error) {
        c->output.level = volume;
        c->output.sampleFormat = channels == 2 ? SAMPLE_S16_STEREO : SAMPLE_S16_MONO;
        c->output.bytesPerFrame = s->bytesPerFrame;
        c->output.state = CHANNEL_VIDEO;
      } else {
        CloseAlsaPcm(&c->output);
      }
    }
    if (error) {
      ClearChannel(c);
    } else {
      c->kind = CHANNEL_VIDEO;
      s->channel = *channel;
    }
  }
  // On any failure *out stays null and the VideoSound and its buffer are freed.
  if (error) {
    FreeMemory(s->data);
    delete s;
    return error;
  }
  *out = s;
  return ERR_NONE;
}

int32_t FeedVideoSound(VideoSound* s, const uint8_t* data, int32_t bytes) {
  if (!s || bytes <= 0) return 0;
  std::lock_guard<std::mutex> guard(s->lock);
  // Returns the bytes taken, at most the free space, e.g. 383000 filled and 4000 offered take
  // 1000; the rest is for the caller to offer again.
  const size_t n = std::min(static_cast<size_t>(bytes), VIDEO_SOUND_BYTES - s->filled);
  std::memcpy(s->data + s->filled, data, n);
  s->filled += n;
  return static_cast<int32_t>(n);
}

void FreeVideoSound(VideoSound* s) {
  if (!s) return;
  {
    AudioChannelsGuard guard;
    AudioChannel* c = recordOf(s->channel);
    // The slot may since have been given to another sound; only a record still pointing here is
    // released.
    if (c && c->videoSound == s) {
      freeAdapterChannel(c);
      CloseAlsaPcm(&c->output);
      ClearChannel(c);
    }
  }
  // The buffer is freed after the table lock is let go.
  FreeMemory(s->data);
  delete s;
}

void SetVideoSoundVolume(VideoSound* s, int32_t volume) {
  if (!s) return;
  AudioChannelsGuard guard;
  AudioChannel* c = recordOf(s->channel);
  if (c && c->videoSound == s) ApplyChannelAttributes(s->channel, -1, volume, -1);
}

void* VideoOfChannel(const AudioChannel* c) {
  if (!c || (c->kind != CHANNEL_VIDEO && c->kind != CHANNEL_VIDEOSTARTING) || !c->videoSound)
    return nullptr;
  return static_cast<VideoSound*>(c->videoSound)->video;
}

uint32_t TakeVideoSoundFrames(AudioChannel* c, uint8_t* out, uint32_t frames) {
  auto* s = static_cast<VideoSound*>(c->videoSound);
  return s ? takeVideoSound(s, out, frames) : 0;
}

// Copies whole frames without consuming them, only once the channel is CHANNEL_VIDEO, and returns
// how many were available up to frames.
uint32_t PeekVideoSoundFrames(AudioChannel* c, uint8_t* out, uint32_t frames) {
  auto* s = static_cast<VideoSound*>(c->videoSound);
  if (!s || c->kind != CHANNEL_VIDEO) return 0;
  std::lock_guard<std::mutex> guard(s->lock);
  const size_t bpf = static_cast<size_t>(s->bytesPerFrame);
  const size_t n = std::min(static_cast<size_t>(frames), s->filled / bpf);
  std::memcpy(out, s->data, n * bpf);
  return static_cast<uint32_t>(n);
}

void DropVideoSoundFrames(AudioChannel* c, uint32_t frames) {
  auto* s = static_cast<VideoSound*>(c->videoSound);
  if (!s) return;
  std::lock_guard<std::mutex> guard(s->lock);
  // Drops up to frames frames, or all there is.
  const size_t n =
      std::min(static_cast<size_t>(frames) * static_cast<size_t>(s->bytesPerFrame), s->filled);
  std::memmove(s->data, s->data + n, s->filled - n);
  s->filled -= n;
}

// Pulled by the adapter with the record given at allocation; returns the frames written into the
// buffer.
uint32_t AudioAdapterFeed(void*, void*, void* buffer, uint32_t frames, void* hostChannel) {
  auto* c = static_cast<AudioChannel*>(hostChannel);
  auto* out = static_cast<uint8_t*>(buffer);
  if (!c || !out) return 0;
  switch (c->kind) {
    case CHANNEL_MODULE:
      RenderModuleBlock(c->module, reinterpret_cast<int16_t*>(out), frames);
      return frames;
    case CHANNEL_SAMPLE: {
      const AudioDescriptor* s = c->sample;
      const int32_t bpf = s->bytesPerFrame;
      uint32_t done = 0;
      // Pass 1's notice goes before those of passes that this call
      // begins, so the notices arrive in the order the passes do.
      if (c->firstFeed) {
        AudioNow(&c->startTime);
        c->firstFeed = 0;
        if (Listening(LISTEN_SAMPLELOOP)) PostChannelEvent(c, THREAD_EVENT_SAMPLE_LOOP, 0, 1);
      }
      // e.g. a 1000-frame sample at position 900 asked for 256: 100 frames end the pass, the
      // position goes to 0 and pass 2 is announced, then 156 more are copied.
      while (done < frames && !c->timedEnd) {
        uint32_t n = std::min(frames - done, s->frames - c->framePosition);
        std::memcpy(out + static_cast<size_t>(done) * bpf,
                    s->data + static_cast<size_t>(c->framePosition) * bpf,
                    static_cast<size_t>(n) * bpf);
        done += n;
        c->framePosition += n;
        // The pass did not end within this call.
        if (c->framePosition < s->frames) break;
        // The last counted pass ended: the end is posted and endLater stops further copying, so
        // this and later calls return fewer frames than asked.
        if (c->loopTotal != 0 && c->loopNumber >= c->loopTotal) {
          if (Listening(LISTEN_SAMPLEEND))
            PostChannelEvent(c, THREAD_EVENT_SAMPLE_END,
                             static_cast<int64_t>(c->loopNumber - 1) * c->passMs + c->lastPassMs,
                             c->loopNumber);
          endLater(c);
          break;
        }
        c->framePosition = 0;
        c->loopNumber++;
        if (Listening(LISTEN_SAMPLELOOP))
          PostChannelEvent(c, THREAD_EVENT_SAMPLE_LOOP,
                           static_cast<int64_t>(c->loopNumber - 1) * c->passMs, c->loopNumber);
      }
      return done;
    }
    case CHANNEL_STREAM:
      return FeedStreamChannel(c, out, frames);
    case CHANNEL_VIDEO:
      return TakeVideoSoundFrames(c, out, frames);
    default:
      // Other kinds, including starting and ended ones, report the frames as done without writing
      // them.
      return frames;
  }
}

ErrorCode InstallAudioAdapter(PluginBase* base, uint32_t flags, const QmTagItem* tags) {
  if (!base) return ERR_WRONGUSAGE;
  if (GetAppletVersion() < ADAPTER_MIN_APPLET_VERSION) return ERR_OLDAPPLET;
  if (!(base->capabilities & PLUGINCAPS_AUDIOADAPTER)) return ERR_WRONGUSAGE;
  AudioAdapterRecord& a = mediaContext.adapter;
  // A tags-only call from the installed adapter changes only its buffer size.
  if ((flags & QM_AUDIOADAPTER_TAGSONLY) && a.base == base) {
    for (const QmTagItem* t = tags; t && t->tag; t++)
      if (t->tag == QM_AUDIOTAG_BUFFERSIZE) a.bufferSize = t->data;
    return ERR_NONE;
  }
  // An adapter is accepted only before the output opens and while bitmaps are deferred.
  if (!GetDeferBitmapsFlag() || mediaContext.outputOpen) return RefuseAdapter("audio");
  if (a.base && (a.flags & QM_AUDIOADAPTER_LOCKED)) return RefuseAdapter("audio");
  AudioAdapterRecord next = {};
  next.base = base;
  next.flags = flags;
  next.bufferSize = AUDIO_DEFAULT_BUFFER;
  // The channel count defaults to the global count unless a tag gives one.
  next.channels = mediaContext.channelCount;
  for (const QmTagItem* t = tags; t && t->tag; t++) {
    if (t->tag == QM_AUDIOTAG_BUFFERSIZE) next.bufferSize = t->data;
    if (t->tag == QM_AUDIOTAG_CHANNELS) next.channels = static_cast<int32_t>(t->data);
  }
  // A zero count is refused, and also clears any adapter installed before.
  if (next.channels == 0) {
    a = AudioAdapterRecord{};
    return RefuseAdapter("audio");
  }
  // Bridged plugins get no entries here; their function pointers stay null, and each caller checks
  // a pointer before calling it.
  if (base->kind != PLUGIN_KIND_BRIDGED) {
    next.openAudio = reinterpret_cast<QmOpenAudioFunc>(GetPluginEntry(base, "OpenAudio"));
    next.closeAudio = reinterpret_cast<QmCloseAudioFunc>(GetPluginEntry(base, "CloseAudio"));
    next.allocChannel =
        reinterpret_cast<QmAllocAudioChannelFunc>(GetPluginEntry(base, "AllocAudioChannel"));
    next.freeChannel =
        reinterpret_cast<QmFreeAudioChannelFunc>(GetPluginEntry(base, "FreeAudioChannel"));
    next.setAttributes =
        reinterpret_cast<QmSetChannelAttributesFunc>(GetPluginEntry(base, "SetChannelAttributes"));
  }
  a = next;
  return ERR_NONE;
}

PluginBase* GetAudioAdapter() { return mediaContext.adapter.base; }
uintptr_t GetAudioAdapterBufferSize() { return mediaContext.adapter.bufferSize; }

// Resets everything to defaults; FreeMediaContext calls it last so the context can be set up
// again.
void InitMediaContext() {
  InstallImageFileWriters();
  mediaContext.channelCount = AUDIO_DEFAULT_CHANNELS;
  mediaContext.adapter = AudioAdapterRecord{};
  for (auto& flag : mediaContext.listen) flag.store(0);
  mediaContext.noSound = mediaContext.forceSound = 0;
  mediaContext.device[0] = '\0';
  mediaContext.deviceSetting = 0;
  InitAnimContext();
}

void FreeMediaContext() {
  // Animation goes first, then the output with its channels, then the feed thread, hooks and lock.
  FreeAnimContext();
  CloseAudioDevice();
  FreeThreadEventList();
  InitMediaContext();
}
