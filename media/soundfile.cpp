// Sound files as streams: identifying a file (sound plug-ins first, then
// the built-in readers, then the platform's native decoder), decoding and
// seeking by reader kind, the stream queries, whole files as samples,
// music (streams and Protracker modules) and script-fed queues.
// Invariant: byteLength is frames x bytes per frame and fits 32 bits; a
// stream whose length would not fit is refused when it opens, so no caller
// sizes a buffer from a wrapped length.
#include <algorithm>
#include <climits>
#include <cstring>

#include "media/audio_private.h"
#include "media/media_private.h"
#include "plugins/plugins.h"

namespace {

// A Protracker signature is four bytes at offset 1080, so the head buffer ends right after it, and
// a file counts as a module only when all 1084 bytes were read.
constexpr size_t IDENTIFY_BYTES = 1084;  // a Protracker signature sits at 1080
// The largest 32-bit value, used as the frame and byte count of a script-fed stream, which has no
// length of its own.
constexpr uint32_t ENDLESS = 0xFFFFFFFF;

// Sets the file name as the error argument; used when no reader takes a file or when a reader
// reports a format that cannot be used.
ErrorCode refuseName(const char* fileName) {
  SetErrorArgString(fileName);
  return ERR_OPENSOUND2;
}

// Maps channels, bits and the signed flag to format codes 0..5. For example, stereo 8-bit signed
// gives 3, and mono 16-bit gives 4 whatever its sign. Any other shape, such as 24 bits, gives -1,
// which LoadSoundFileAsSample refuses with ERR_8OR16BITONLY.
int32_t formatCodeOf(int32_t channels, int32_t bits, uint32_t flags) {
  bool isSigned = flags & SOUNDFLAG_SIGNED;
  if (channels == 2) {
    if (bits == 8) return isSigned ? 3 : 1;
    if (bits == 16) return 5;
  } else if (channels == 1) {
    if (bits == 8) return isSigned ? 2 : 0;
    if (bits == 16) return 4;
  }
  return -1;
}

// The five entry points of a sound plug-in, looked up by name on each callsOf call; a missing
// entry stays null, and every caller checks it before calling.
struct PluginStreamCalls {
  QmOpenStreamFunc open;
  QmCloseStreamFunc close;
  QmSeekStreamFunc seek;
  QmStreamSamplesFunc samples;
  QmGetFormatNameFunc name;
};
PluginStreamCalls callsOf(PluginBase* base) {
  PluginStreamCalls c = {};
  // A null or bridged plug-in gives all-null calls, so tryPlugins skips it and close, decode, seek
  // and name do nothing for it.
  if (!base || base->kind == PLUGIN_KIND_BRIDGED) return c;
  c.open = reinterpret_cast<QmOpenStreamFunc>(GetPluginEntry(base, "OpenStream"));
  c.close = reinterpret_cast<QmCloseStreamFunc>(GetPluginEntry(base, "CloseStream"));
  c.seek = reinterpret_cast<QmSeekStreamFunc>(GetPluginEntry(base, "SeekStream"));
  c.samples = reinterpret_cast<QmStreamSamplesFunc>(GetPluginEntry(base, "StreamSamples"));
  c.name = reinterpret_cast<QmGetFormatNameFunc>(GetPluginEntry(base, "GetFormatName"));
  return c;
}

// 1 when a plug-in took the file, 0 when none did, or an error code.
ErrorCode tryPlugins(SoundStream* s, const char* fileName, const char* loader, const char* adapter,
                     int32_t subsong, bool* taken) {
  *taken = false;
  // Plug-ins are tried in list order, and the first whose open returns a handle takes the file;
  // disabled ones, ones the loader text excludes, and must-be-named ones not named are skipped.
  for (LoaderNode* n = GetPluginListForType(PLUGINCAPS_SOUND); n; n = n->next) {
    PluginBase* base = n->base;
    if (!base || base->disabled) continue;
    if (!IsLoaderAllowed(loader, base->moduleName, 1)) continue;
    if (base->mustBeNamed && !IsLoaderNamed(loader, base->moduleName)) continue;
    PluginStreamCalls calls = callsOf(base);
    if (!calls.open) continue;
    QmSoundOpenRequest request = {};
    request.subsong = subsong;
    // Preset to 1, so a plug-in that reports no subsong count still gives one subsong.
    request.subsongCount = 1;
    request.adapter = adapter;
    void* handle = calls.open(fileName, &request);
    if (!handle) continue;
    s->source = handle;
    s->plugin = base;
    s->readerKind = SOUNDKIND_PLUGIN;
    s->rate = request.rate;
    s->frames = s->streamFrames = request.frames;
    s->channels = request.channels;
    s->bits = request.bits;
    // Bytes per frame from channels and bits, for any bit depth.
    int64_t bpf = static_cast<int64_t>(request.channels) * request.bits / 8;
    int64_t bytes = bpf * request.frames;
    // Refuses formats whose sizes do not fit. For example, 1 channel of 4 bits gives 0 bytes per
    // frame. 2^31 frames of 4 bytes exceed 32 bits, which keeps the byteLength invariant. The
    // handle is closed and source cleared, so the stream that OpenSoundFile frees holds nothing
    // open.
    if (request.rate <= 0 || bpf <= 0 || bpf > INT32_MAX || bytes > UINT32_MAX) {
      if (calls.close) calls.close(handle);
      s->source = nullptr;
      return refuseName(fileName);
    }
    s->bytesPerFrame = s->outputBytesPerFrame = static_cast<int32_t>(bpf);
    s->byteLength = static_cast<uint32_t>(bytes);
    s->framesPerUnit = 1;
    // Only the big-endian and signed bits of the plug-in's flags are kept; its seekable bit goes
    // to seekable instead.
    s->flags = request.flags & (SOUNDFLAG_BIGENDIAN | SOUNDFLAG_SIGNED);
    s->seekable = (request.flags & QM_SOUNDFLAG_SEEKABLE) ? 1 : 0;
    s->subsongCount = request.subsongCount;
    *taken = true;
    return ERR_NONE;
  }
  // No plug-in took the file: no error, and taken stays false, so OpenSoundFile goes on to the
  // built-in readers.
  return ERR_NONE;
}

// The whole image of a file that carries the module signature, kept only
// when the replayer can play it: the one test of a module, so OpenMusic and
// the file tests (IsMusic, IsModule) give the same answer for a file.
// *image stays null when the file is no playable module.
ErrorCode readModuleImage(StreamHandle* f, const char* fileName, uint8_t** image, uint32_t* size) {
  *image = nullptr;
  // An empty file, or one too long for a 32-bit size, is simply no module rather than an error.
  int64_t length = GetStreamSize(f);
  if (length <= 0 || length > static_cast<int64_t>(UINT32_MAX)) return ERR_NONE;
  // The buffer is freed on every early return and handed out only after ModInit accepted it.
  OwnedMemory<uint8_t> bytes(static_cast<uint8_t*>(AllocMemory(static_cast<size_t>(length), 0)));
  if (!bytes) return ERR_MEM;
  // The identifying read already moved the stream past the head, so it is seeked before the whole
  // image is read; a short read is ERR_READFILE with the file name.
  if (SeekFileStream(f, 0, 1) < 0 ||
      ReadStream(f, bytes.get(), static_cast<size_t>(length)) != static_cast<size_t>(length)) {
    SetErrorArgString(fileName);
    return ERR_READFILE;
  }
  // ModInit with a null player only checks the image and returns the player size it needs; zero
  // means the replayer cannot play it, so the file is no module.
  if (!ModInit(nullptr, bytes.get(), static_cast<size_t>(length), MOD_OUTPUT_RATE)) return ERR_NONE;
  *image = bytes.release();
  *size = static_cast<uint32_t>(length);
  return ERR_NONE;
}

// The built-in readers: 1 when one took the file.
ErrorCode tryBuiltin(SoundStream* s, const char* fileName, bool* taken) {
  *taken = false;
  // Plug-ins have already declined the file when this runs, so a file that cannot be opened ends
  // identification with ERR_READFILE.
  StreamHandle* f = OpenFileStream(fileName, STREAM_READ | STREAM_ADAPTERS, nullptr);
  if (!f) {
    SetErrorArgString(fileName);
    return ERR_READFILE;
  }
  uint8_t head[IDENTIFY_BYTES];
  // Each signature test checks got first, so a short file is never compared past what was read; a
  // 100-byte file can still be 8SVX, 16SV or WAVE, but never a module.
  size_t got = ReadStream(f, head, sizeof head);
  int32_t kind = SOUNDKIND_NONE;
  if (got >= 12 && std::memcmp(head, "FORM", 4) == 0 && std::memcmp(head + 8, "8SVX", 4) == 0)
    kind = SOUNDKIND_8SVX;
  else if (got >= 12 && std::memcmp(head, "FORM", 4) == 0 && std::memcmp(head + 8, "16SV", 4) == 0)
    kind = SOUNDKIND_16SV;
  else if (got >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0)
    kind = SOUNDKIND_WAVE;
  else if (got == IDENTIFY_BYTES && std::memcmp(head + 1080, "M.K.", 4) == 0)
    kind = SOUNDKIND_MODULE;
  // For a module, the file is closed once its image is read, whether or not the image is playable.
  if (kind == SOUNDKIND_MODULE) {
    // A module stream holds the checked image, not the file.
    uint8_t* image = nullptr;
    ErrorCode error = readModuleImage(f, fileName, &image, &s->moduleSize);
    CloseFileStream(f);
    // With an error, or an image the replayer refused, taken stays false and OpenSoundFile refuses
    // the name.
    if (error || !image) return error;
    s->source = image;
    s->readerKind = kind;
    // The module replayer's output is fixed: 16-bit signed stereo at MOD_OUTPUT_RATE, which
    // formatCodeOf turns into code 5.
    s->seekable = 0;
    s->channels = 2;
    s->bits = 16;
    s->flags = SOUNDFLAG_SIGNED;
    s->rate = MOD_OUTPUT_RATE;
    *taken = true;
    return ERR_NONE;
  }
  // No signature matched: not an error here; OpenSoundFile refuses the name later.
  if (kind == SOUNDKIND_NONE) {
    CloseFileStream(f);
    return ERR_NONE;
  }
  // The stream takes over the open file for the reader's parse and later its block reads.
  s->source = f;
  s->readerKind = kind;
  // parse closes the file itself when it refuses.
  if (GetBuiltinSoundReader(kind)->parse(s) != ERR_NONE) {
    // The reader has closed the file itself, so the stream is only emptied and left not taken.
    s->source = nullptr;
    s->readerKind = SOUNDKIND_NONE;
    return ERR_NONE;
  }
  *taken = true;
  return ERR_NONE;
}

// Copies queued frames in order under queueLock, skipping finished buffers. A zero-frame buffer is
// the end mark: it is marked done, *done is set, and only the frames copied before it are
// returned, without padding. Otherwise it always returns frames, padding the rest with silence.
uint32_t decodeQueue(SoundStream* s, uint8_t* out, uint32_t frames, int32_t* done) {
  if (done) *done = 0;
  if (frames == 0) return 0;
  const size_t bpf = static_cast<size_t>(s->bytesPerFrame);
  uint32_t got = 0;
  {
    MutexGuard guard(s->queueLock);
    // For example, with 1000 frames asked and a 600-frame head buffer at position 400, it takes
    // 200 frames. A following 1000-frame buffer then gives 800 frames, and its position moves to
    // 800.
    for (QueuedSoundBuffer* b = s->queueHead; b && got < frames; b = b->next) {
      if (b->done) continue;
      if (b->frames == 0) {
        b->done = 1;
        if (done) *done = 1;
        return got;
      }
      uint32_t n = std::min(frames - got, b->frames - b->position);
      // The frame bytes sit right after the buffer header in the same allocation, where
      // QueueMusicFrames copied them.
      const uint8_t* data = reinterpret_cast<const uint8_t*>(b + 1);
      std::memcpy(out + got * bpf, data + b->position * bpf, n * bpf);
      b->position += n;
      got += n;
      if (b->position >= b->frames) b->done = 1;
    }
  }
  // A dry queue plays silence of the stream's format.
  if (got < frames) {
    // Codes 0 and 1 are unsigned 8-bit, whose silence is 128; every other code is signed, with
    // silence 0.
    uint8_t silence = (s->formatCode == 0 || s->formatCode == 1) ? 128 : 0;
    std::memset(out + got * bpf, silence, (frames - got) * bpf);
  }
  return frames;
}

}  // namespace

// Frees every buffer, played or not, including an end mark. cmdFlushMusicBuffer calls it under
// queueLock, because the decoder reads the same list.
void FreeSoundQueue(SoundStream* s) {
  for (QueuedSoundBuffer* b = s->queueHead; b;) {
    QueuedSoundBuffer* next = b->next;
    FreeMemory(b);
    b = next;
  }
  s->queueHead = s->queueTail = nullptr;
  s->queuedFrames = 0;
}

// Identification runs plug-ins first, then the built-in readers when the loader text allows
// "inbuilt", then refuses. On failure the stream is freed and *stream stays null; on success the
// caller owns the stream and closes it with CloseSoundFile.
ErrorCode OpenSoundFile(const char* fileName, const char* loader, const char* adapter,
                        int32_t subsong, int32_t openFlag, SoundStream** stream,
                        PluginBase** plugin) {
  *stream = nullptr;
  if (!fileName) return ERR_WRONGUSAGE;
  auto* s = static_cast<SoundStream*>(AllocMemory(sizeof(SoundStream), 1));
  if (!s) return ERR_MEM;
  // These are defaults that a plug-in or reader may overwrite: seekable, and one subsong.
  s->seekable = 1;
  s->subsongCount = 1;
  s->openFlag = openFlag;
  bool taken = false;
  ErrorCode error = tryPlugins(s, fileName, loader, adapter, subsong, &taken);
  if (!error && !taken && IsLoaderAllowed(loader, "inbuilt", 0))
    error = tryBuiltin(s, fileName, &taken);
  // The native decoder of this platform refuses every file.
  if (!error && !taken) error = refuseName(fileName);
  if (error) {
    FreeMemory(s);
    return error;
  }
  // Can be -1 for an unsupported shape; only LoadSoundFileAsSample refuses that here.
  s->formatCode = formatCodeOf(s->channels, s->bits, s->flags);
  if (plugin) *plugin = s->plugin;
  *stream = s;
  return ERR_NONE;
}

// Frees by reader kind: a built-in reader's close, a plug-in's CloseStream, a custom stream's
// queue and mutex, or a module's image; then the stream itself. A null stream is ignored.
void CloseSoundFile(SoundStream* s) {
  if (!s) return;
  switch (s->readerKind) {
    case SOUNDKIND_8SVX:
    case SOUNDKIND_16SV:
    case SOUNDKIND_WAVE:
      GetBuiltinSoundReader(s->readerKind)->close(s);
      break;
    case SOUNDKIND_PLUGIN: {
      PluginStreamCalls calls = callsOf(s->plugin);
      if (calls.close) calls.close(s->source);
      break;
    }
    case SOUNDKIND_CUSTOM:
      FreeSoundQueue(s);
      FreeMutex(s->queueLock);
      break;
    // OpenMusicStream clears source before closing, so an image moved into a player is not freed
    // here.
    case SOUNDKIND_MODULE:
      FreeMemory(s->source);
      break;
    default:
      break;
  }
  FreeMemory(s);
}

// Decodes up to frames frames into buffer and records the count in lastFrames and lastBytes.
// Module streams fall to the default and give 0, since modules play through their ModPlayer.
uint32_t DecodeSoundBlock(SoundStream* s, void* buffer, uint32_t frames, int32_t* done) {
  uint32_t got = 0;
  int32_t ended = 0;
  switch (s->readerKind) {
    case SOUNDKIND_8SVX:
    case SOUNDKIND_16SV:
    case SOUNDKIND_WAVE:
      got = GetBuiltinSoundReader(s->readerKind)->readBlock(s, buffer, frames, &ended);
      break;
    case SOUNDKIND_PLUGIN: {
      PluginStreamCalls calls = callsOf(s->plugin);
      QmSoundDecodeRequest request = {buffer, frames, 0, 0, 0};
      if (calls.samples) calls.samples(s->source, &request);
      // The count is clamped to what was asked. A short delivery ends the stream; for example,
      // 1000 frames given for 4096 asked sets ended.
      got = std::min(request.framesDone, frames);
      ended = request.done || got < frames;
      s->position += got;
      break;
    }
    case SOUNDKIND_CUSTOM:
      got = decodeQueue(s, static_cast<uint8_t*>(buffer), frames, &ended);
      break;
    default:
      break;
  }
  s->lastFrames = got;
  s->lastBytes = got * static_cast<uint32_t>(s->bytesPerFrame);
  if (done) *done = ended;
  return got;
}

// Moves the reader, then sets positionTime from the frame and rate. playStartTime is cleared, so
// GetStreamInfo reports this position until playback starts the clock again.
void SeekSoundFile(SoundStream* s, uint32_t frame) {
  switch (s->readerKind) {
    case SOUNDKIND_8SVX:
    case SOUNDKIND_16SV:
    case SOUNDKIND_WAVE:
      GetBuiltinSoundReader(s->readerKind)->seek(s, frame);
      break;
    case SOUNDKIND_PLUGIN:
      // A stream that cannot seek can still start again from the top.
      if (s->seekable || frame == 0) {
        PluginStreamCalls calls = callsOf(s->plugin);
        if (calls.seek) calls.seek(s->source, frame);
        s->position = frame;
      }
      break;
    default:
      break;
  }
  // For example, frame 66150 at 44100 frames per second gives 1500000 microseconds, stored as {1,
  // 500000}.
  int64_t us = s->rate > 0 ? static_cast<int64_t>(frame) * 1000000 / s->rate : 0;
  s->positionTime = {static_cast<uint32_t>(us / 1000000), static_cast<uint32_t>(us % 1000000)};
  s->playStartTime = {0, 0};
}

// Milliseconds to frames, truncated: 1500 ms at 44100 gives frame 66150.
void SeekSoundStreamMs(SoundStream* s, int64_t ms) {
  SeekSoundFile(s, static_cast<uint32_t>(static_cast<int64_t>(s->rate) * ms / 1000));
}

// Queries: 0 length in ms, 1 position in ms, 3 format code, 4 rate, 5 bit rate; -1 for a null
// source or any other query. A module (what 2) answers only 3, with 5, and 4.
int64_t GetStreamInfo(int32_t query, int32_t what, void* source) {
  if (!source) return -1;
  if (what == 2) {
    if (query == 3) return 5;
    if (query == 4) return MOD_OUTPUT_RATE;
    return -1;
  }
  auto* s = static_cast<SoundStream*>(source);
  // For example, 441000 frames at 44100 give 10000 ms; a rate of 0 gives 0.
  int64_t length = s->rate > 0 ? static_cast<int64_t>(s->frames) * 1000 / s->rate : 0;
  switch (query) {
    case 0:
      return length;
    case 1: {
      int64_t at =
          static_cast<int64_t>(s->positionTime.seconds) * 1000 + s->positionTime.micros / 1000;
      // When not playing, this is the stored position. While playing, the time since start is
      // added and wrapped by the length: position 2000 plus 9500 elapsed, with length 10000,
      // reports 1500.
      if (s->playStartTime.seconds == 0 && s->playStartTime.micros == 0) return at;
      TimeValue now;
      AudioNow(&now);
      int64_t playing = MsBetween(s->playStartTime, now) + at;
      // A stream that lasts less than a millisecond stays at its position.
      return length > 0 ? playing % length : at;
    }
    case 3:
      return s->formatCode;
    case 4:
      return s->rate;
    case 5:
      // The reader's own bit rate when known, else a figure derived from the frame size. For
      // example, 4 bytes per frame at 44100 gives 176400 / 1024 = 172, times 8, which is 1376.
      if (s->bitRate) return s->bitRate;
      if (s->byteLength && s->bytesPerFrame && s->bits)
        return static_cast<int64_t>(s->bytesPerFrame) * s->rate / 1024 * 8;
      return 0;
    default:
      return -1;
  }
}

// Built-in readers name their own format. A plug-in is asked through GetFormatName, with "Unknown"
// when it has none or returns null.
const char* GetStreamFormatName(int32_t what, void* source) {
  if (what == 2) return "Protracker";
  auto* s = static_cast<SoundStream*>(source);
  if (!s) return "Unknown";
  if (const SoundReader* r = GetBuiltinSoundReader(s->readerKind)) return r->formatName;
  switch (s->readerKind) {
    case SOUNDKIND_PLUGIN: {
      PluginStreamCalls calls = callsOf(s->plugin);
      const char* name = calls.name ? calls.name(s->source) : nullptr;
      return name ? name : "Unknown";
    }
    case SOUNDKIND_CUSTOM:
      return "Custom stream";
    case SOUNDKIND_MODULE:
      return "Protracker";
    default:
      return "Unknown";
  }
}

// Returns 1 and the format name when some reader opens the file, else 0 and "Unknown"; the file is
// opened for identification only.
int GetSoundFormatName(const char* fileName, const char* loader, const char* adapter,
                       const char** name) {
  // The name is copied out because the stream that owns it closes before returning; the copy holds
  // up to 127 characters and stays valid until the next call on the same thread.
  static thread_local char copy[128];
  SoundStream* s = nullptr;
  if (OpenSoundFile(fileName, loader, adapter, 0, 0, &s, nullptr) != ERR_NONE) {
    *name = "Unknown";
    return 0;
  }
  StrCopyBounded(copy, sizeof copy, GetStreamFormatName(1, s));
  CloseSoundFile(s);
  *name = copy;
  return 1;
}

// Decodes a whole file into a new descriptor that the caller frees with FreeAudioDescriptor.
// Streams with no byte length, and shapes with format code -1, are refused before anything is
// allocated.
ErrorCode LoadSoundFileAsSample(const char* fileName, const char* loader, const char* adapter,
                                AudioDescriptor** sample, uint32_t* length, int32_t* rate,
                                int32_t* format, PluginBase** plugin) {
  *sample = nullptr;
  SoundStream* s = nullptr;
  ErrorCode error = OpenSoundFile(fileName, loader, adapter, 0, 0, &s, plugin);
  if (error) return error;
  if (!s->byteLength || !s->bytesPerFrame || !s->bits) {
    CloseSoundFile(s);
    return ERR_STREAMASSAMPLE;
  }
  if (s->formatCode < 0) {
    CloseSoundFile(s);
    return ERR_8OR16BITONLY;
  }
  auto* d = static_cast<AudioDescriptor*>(AllocMemory(sizeof(AudioDescriptor), 1));
  // One buffer of byteLength bytes, which the 32-bit invariant keeps sizeable.
  uint8_t* data = static_cast<uint8_t*>(AllocMemory(s->byteLength, 0));
  if (!d || !data) {
    FreeMemory(d);
    FreeMemory(data);
    CloseSoundFile(s);
    return ERR_MEM;
  }
  // One decode call asks for every frame the file announced.
  uint32_t got = DecodeSoundBlock(s, data, s->frames, nullptr);
  // A file that delivers fewer frames than it announced keeps silence for
  // the rest: the readers pad their block, a plug-in may not.
  if (got < s->frames)
    std::memset(data + static_cast<size_t>(got) * s->bytesPerFrame, s->formatCode <= 1 ? 128 : 0,
                static_cast<size_t>(s->frames - got) * s->bytesPerFrame);
  *d = {data,        s->byteLength, s->frames,     s->bits, s->bytesPerFrame,
        s->channels, s->flags,      s->formatCode, s->rate};
  *sample = d;
  if (length) *length = s->byteLength;
  if (rate) *rate = s->rate;
  if (format) *format = s->formatCode;
  CloseSoundFile(s);
  return ERR_NONE;
}

// Frees the PCM and then the descriptor; null is ignored.
void FreeAudioDescriptor(AudioDescriptor* sample) {
  if (!sample) return;
  FreeMemory(sample->data);
  FreeMemory(sample);
}

// Gives what 1 with the open SoundStream, or what 2 with a ModPlayer built over the module image;
// the caller closes either with CloseMusicStream.
ErrorCode OpenMusicStream(const char* fileName, const char* loader, const char* adapter,
                          int32_t subsong, int32_t* what, void** source, int32_t* seekable,
                          int32_t* subsongs, PluginBase** plugin) {
  SoundStream* s = nullptr;
  ErrorCode error = OpenSoundFile(fileName, loader, adapter, subsong, 1, &s, plugin);
  if (error) return error;
  if (s->readerKind != SOUNDKIND_MODULE) {
    *what = 1;
    *source = s;
    if (seekable) *seekable = s->seekable;
    if (subsongs) *subsongs = s->subsongCount;
    return ERR_NONE;
  }
  // The image was read and checked when the file was identified.
  OwnedMemory<uint8_t> image(static_cast<uint8_t*>(s->source));
  const size_t size = s->moduleSize;
  s->source = nullptr;
  CloseSoundFile(s);
  // The first call only sizes the player; the second initializes it in that memory.
  size_t need = ModInit(nullptr, image.get(), size, MOD_OUTPUT_RATE);
  if (!need) return refuseName(fileName);
  auto* player = static_cast<ModPlayer*>(AllocMemory(need, 1));
  if (!player) return ERR_MEM;
  if (!ModInit(player, image.get(), size, MOD_OUTPUT_RATE)) {
    FreeMemory(player);
    return refuseName(fileName);
  }
  // Released only once the player is initialized over it; CloseMusicStream later frees it through
  // ModGetImage.
  image.release();
  *what = 2;
  *source = player;
  if (seekable) *seekable = 0;
  if (subsongs) *subsongs = 1;
  return ERR_NONE;
}

// Closes by kind: what 2 frees the image and then the player, what 1 closes the stream, and any
// other value does nothing.
void CloseMusicStream(int32_t what, void* source) {
  if (what == 2 && source) {
    size_t size = 0;
    FreeMemory(ModGetImage(static_cast<ModPlayer*>(source), &size));
    FreeMemory(source);
  } else if (what == 1) {
    CloseSoundFile(static_cast<SoundStream*>(source));
  }
}

// format is a format code 2..5 from ScriptFormatToCode. For example, code 3 gives 8-bit stereo
// unsigned, so formatCodeOf yields 1 with 2 bytes per frame. Code 4 gives 16-bit mono signed, code
// 4 with 2 bytes per frame.
ErrorCode CreateMusicStream(VmState*, int32_t rate, int32_t format, int32_t* what, void** source) {
  if (format < 2 || format > 5 || rate <= 0) return ERR_WRONGUSAGE;
  auto* s = static_cast<SoundStream*>(AllocMemory(sizeof(SoundStream), 1));
  if (!s) return ERR_MEM;
  // The mutex guards the queue shared by QueueMusicFrames, decodeQueue and the music commands.
  s->queueLock = AllocMutex();
  if (!s->queueLock) {
    FreeMemory(s);
    return ERR_SEMAPHORE;
  }
  s->readerKind = SOUNDKIND_CUSTOM;
  s->seekable = 0;
  s->openFlag = 1;
  s->subsongCount = 1;
  s->rate = rate;
  s->bits = format >= 4 ? 16 : 8;
  s->channels = (format & 1) ? 2 : 1;
  s->flags = format >= 4 ? SOUNDFLAG_SIGNED : 0;
  s->bytesPerFrame = s->outputBytesPerFrame = s->bits / 8 * s->channels;
  s->framesPerUnit = 1;
  // The queue holds the output's bytes: FillMusicBuffer turns the script's
  // signed 8-bit values into unsigned ones (stream format 0 or 1), so a dry
  // queue plays 128.
  s->formatCode = formatCodeOf(s->channels, s->bits, s->flags);
  // queueFormat keeps the script-side code 2..5, which FillMusicBuffer reads to pick bits and
  // channels.
  s->queueFormat = {rate, s->bits, s->channels, s->bytesPerFrame, format};
  // An endless length, so nothing treats the stream as finished by its size.
  s->byteLength = s->frames = s->streamFrames = ENDLESS;
  *what = 1;
  *source = s;
  return ERR_NONE;
}

// Appends one buffer holding a copy of frames frames; zero frames appends the end mark. Allocation
// and copying happen outside the lock, and only the linking runs under it. On ERR_MEM nothing is
// queued.
ErrorCode QueueMusicFrames(SoundStream* s, const void* data, uint32_t frames) {
  size_t bytes = static_cast<size_t>(frames) * s->bytesPerFrame;
  auto* b = static_cast<QueuedSoundBuffer*>(AllocMemory(sizeof(QueuedSoundBuffer) + bytes, 1));
  if (!b) return ERR_MEM;
  b->frames = frames;
  if (bytes) std::memcpy(b + 1, data, bytes);
  MutexGuard guard(s->queueLock);
  if (s->queueTail)
    s->queueTail->next = b;
  else
    s->queueHead = b;
  s->queueTail = b;
  s->queuedFrames += frames;
  return ERR_NONE;
}
