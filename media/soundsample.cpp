// Sample objects: the list, look-up and freeing (deferred while a wait
// holds a sample), descriptors made from script data, the frame converter
// shared with script-fed music, and the plug-in operations on samples.
// Invariant: a descriptor's length is always frames x bytes per frame, and
// a sample's length field follows it.
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "media/sound_private.h"

// Shared state: the sample list that every look-up, add and free here goes through, and
// openFailed, which SoundDisabled reads and EnsureSoundOutput sets and clears.
SoundContext soundContext;

namespace {

// Bytes per frame, indexed by format code: codes 1, 3 and 5 have two channels, and codes 4 and 5
// are 16-bit.
constexpr int32_t FRAME_SIZES[6] = {1, 2, 1, 2, 2, 4};

// Callers unlink s from the list first. This frees its data list, its descriptor and the object,
// so s is dead afterwards.
void destroySample(VmState* L, SampleObject* s) {
  FreeObjectDataList(L, &s->head.data);
  FreeAudioDescriptor(s->desc);
  FreeMemory(s);
}

}  // namespace

// An unknown code gives 0, which NewSampleDescriptor rejects as ERR_WRONGUSAGE.
int32_t GetSoundFrameSize(int32_t code) { return code >= 0 && code <= 5 ? FRAME_SIZES[code] : 0; }

// Script formats 0 to 3 map only to the signed codes, e.g. format 1 gives code 4; anything else
// gives -1.
int32_t ScriptFormatToCode(int32_t format) {
  static const int32_t CODES[4] = {2, 4, 3, 5};
  return format >= 0 && format <= 3 ? CODES[format] : -1;
}

// The inverse map. Codes 0 and 2 both give 0, and 1 and 3 both give 2, because signed 8-bit data
// is stored as unsigned codes 0 and 1.
int32_t CodeToScriptFormat(int32_t code) {
  static const int32_t FORMATS[6] = {0, 2, 0, 2, 1, 3};
  return code >= 0 && code <= 5 ? FORMATS[code] : -1;
}

int SoundDisabled() { return mediaContext.noSound || soundContext.openFailed; }

ObjectId SoundObjectIdArg(VmState* L, int index) {
  int automatic = 0;
  return GetObjectIdArg(L, index, SoundDisabled() ? &automatic : nullptr);
}

// *skip = 1 with ERR_NONE tells the caller to do nothing. After one failed open the device is
// retried only under forceSound, and only then is the open error returned.
ErrorCode EnsureSoundOutput(VmState* L, int* skip) {
  *skip = 0;
  if (mediaContext.noSound) {
    *skip = 1;
    return ERR_NONE;
  }
  if (IsAudioDeviceOpen()) return ERR_NONE;
  if (!soundContext.openFailed || mediaContext.forceSound) {
    // An empty device name passes null.
    ErrorCode error = OpenAudioDevice(L, mediaContext.device[0] ? mediaContext.device : nullptr);
    if (!error) {
      soundContext.openFailed = 0;
      return ERR_NONE;
    }
    soundContext.openFailed = 1;
    if (mediaContext.forceSound) return error;
  }
  *skip = 1;
  return ERR_NONE;
}

// *out is null on a miss. Automatic ids fail as ERR_FINDARRAY; numbered ones record their number
// for the message.
ErrorCode FindSample(ObjectId id, SampleObject** out) {
  *out = reinterpret_cast<SampleObject*>(ObjectListFind(&soundContext.samples, id));
  if (*out) return ERR_NONE;
  if (id.autoId) return ERR_FINDARRAY;
  SetErrorArgNumber(id.number);
  return ERR_FINDSAMPLE;
}

// Takes ownership of desc: it is freed on every failure path, so the caller must not free it
// again.
ErrorCode AddSampleObject(ObjectId* id, int automatic, AudioDescriptor* desc, int32_t pitch,
                          PluginBase* plugin, SampleObject** out) {
  auto* s = static_cast<SampleObject*>(AllocMemory(sizeof(SampleObject), 1));
  if (!s) {
    FreeAudioDescriptor(desc);
    return ERR_MEM;
  }
  s->head.type = OBJTYPE_SAMPLE;
  if (automatic) {
    // An automatic id is the object's own address, returned through *id as {s, 0}.
    s->head.autoId = s;
    *id = ObjectId{s, 0};
  } else {
    s->head.number = id->number;
  }
  if (ObjectListAdd(&soundContext.samples, &s->head)) {
    FreeMemory(s);
    FreeAudioDescriptor(desc);
    return ERR_MEM;
  }
  s->desc = desc;
  // 64 is the top of CheckVolumeArg's range, and 128 is the value ResolvePanning gives for
  // -100000.
  s->volume = 64;
  s->panning = 128;
  s->pitch = pitch;
  s->formatCode = desc->formatCode;
  // Mirrors the descriptor's length; ReplaceSamplePcm keeps the two equal.
  s->length = desc->length;
  s->plugin = plugin;
  if (out) *out = s;
  return ERR_NONE;
}

// With report 0, a missing sample is not an error.
ErrorCode FreeSampleObject(VmState* L, ObjectId id, int report) {
  SampleObject* s = nullptr;
  ErrorCode error = FindSample(id, &s);
  if (error) return report ? error : ERR_NONE;
  if (IsAudioDeviceOpen()) StopSampleChannels(s->desc, -1);
  ObjectListRemove(&soundContext.samples, &s->head);
  // A held sample is unlinked, so look-ups fail from now on, but its memory stays until the last
  // ReleaseSampleHold.
  if (s->busy > 0) {
    s->freePending = 1;
    return ERR_NONE;
  }
  destroySample(L, s);
  return ERR_NONE;
}

void ReleaseSampleHold(VmState* L, SampleObject* s) {
  // Destroys only a sample whose free is pending; a sample still in the list just loses a hold.
  if (--s->busy <= 0 && s->freePending) destroySample(L, s);
}

void FreeAllSamples(VmState* L) {
  // Each pass unlinks the first entry, so the loop ends once the list is empty, held samples
  // included.
  while (ObjectHead* h = soundContext.samples.first) {
    auto* s = reinterpret_cast<SampleObject*>(h);
    if (IsAudioDeviceOpen()) StopSampleChannels(s->desc, -1);
    ObjectListRemove(&soundContext.samples, h);
    if (s->busy > 0)
      s->freePending = 1;
    else
      destroySample(L, s);
  }
}

ErrorCode NewSampleDescriptor(size_t frames, int32_t code, int32_t rate, AudioDescriptor** out) {
  *out = nullptr;
  int32_t bpf = GetSoundFrameSize(code);
  if (bpf == 0 || frames == 0) return ERR_WRONGUSAGE;
  // Keeps the byte count within the 32-bit length, e.g. with 4 bytes per frame at most 1073741823
  // frames.
  if (frames > std::numeric_limits<uint32_t>::max() / static_cast<size_t>(bpf)) return ERR_MEM;
  size_t bytes = frames * static_cast<size_t>(bpf);
  auto* d = static_cast<AudioDescriptor*>(AllocMemory(sizeof(AudioDescriptor), 1));
  if (!d) return ERR_MEM;
  d->data = static_cast<uint8_t*>(AllocMemory(bytes, 0));
  if (!d->data) {
    FreeMemory(d);
    return ERR_MEM;
  }
  // Signed 8-bit data is kept unsigned.
  if (code == 2 || code == 3) code -= 2;
  d->length = static_cast<uint32_t>(bytes);
  d->frames = static_cast<uint32_t>(frames);
  d->bits = code >= 4 ? 16 : 8;
  d->bytesPerFrame = bpf;
  // Code 3 has already become 1, so testing 1 and 5 covers every stereo code.
  d->channels = (code == 1 || code == 5) ? 2 : 1;
  // Bit 2 marks signed data, which only 16-bit formats get; bit 1, the big-endian mark, starts
  // clear.
  d->flags = code >= 4 ? 2u : 0u;
  d->formatCode = code;
  d->rate = rate;
  *out = d;
  return ERR_NONE;
}

// data must hold frames × bytes-per-frame bytes.
ErrorCode CreateSampleDescriptor(const void* data, size_t frames, int32_t code, int32_t rate,
                                 int swap16, AudioDescriptor** out) {
  AudioDescriptor* d = nullptr;
  if (ErrorCode e = NewSampleDescriptor(frames, code, rate, &d)) {
    *out = nullptr;
    return e;
  }
  const size_t bytes = d->length;
  std::memcpy(d->data, data, bytes);
  // code is still the caller's, so signed bytes gain 128: 0x80 (-128) becomes 0 and 0 becomes 128.
  if (code == 2 || code == 3)
    for (size_t i = 0; i < bytes; i++) d->data[i] = static_cast<uint8_t>(d->data[i] + 128);
  // Reverses every byte pair of 16-bit data.
  if (swap16 && code >= 4)
    for (size_t i = 0; i + 1 < bytes; i += 2) std::swap(d->data[i], d->data[i + 1]);
  *out = d;
  return ERR_NONE;
}

// Takes ownership of data and frees the old buffer. The caller must have checked that frames ×
// bytes per frame fits 32 bits.
void ReplaceSamplePcm(SampleObject* s, uint8_t* data, uint32_t frames) {
  FreeMemory(s->desc->data);
  s->desc->data = data;
  s->desc->frames = frames;
  s->desc->length = frames * static_cast<uint32_t>(s->desc->bytesPerFrame);
  s->length = s->desc->length;
}

int32_t ResolvePanning(double value) {
  // Three fixed values map to 0, 255 and 128. Other values are clamped to 0..255 and truncated,
  // e.g. 100.7 gives 100.
  if (value == -90000) return 0;
  if (value == -80000) return 255;
  if (value == -100000) return 128;
  if (!(value >= 0)) return 0;  // negative, or not a number
  if (value > 255) return 255;
  return static_cast<int32_t>(value);
}

int32_t CheckVolumeArg(VmState* L, int index) {
  double value = 0;
  if (VmType(L, index) == VM_TYPE_STRING) {
    const char* text = VmToString(L, index);
    size_t n = std::strlen(text);
    char* end = nullptr;
    // strtod runs only on text ending in '%' with at least one character before it; otherwise end
    // stays null and the check fails.
    double percent = n > 1 && text[n - 1] == '%' ? std::strtod(text, &end) : -1;
    // The number must stop exactly at the '%', so "50 %" and "50x%" fail. "50%" gives 50 × 64 /
    // 100 = 32.
    if (!end || end != text + n - 1 || percent < 0 || percent > 100) {
      SetErrorArgNumber(index);
      VmRaiseError(L, ERR_PERCENTFORMAT);
    }
    value = percent * 64 / 100;
  } else {
    value = VmCheckNumber(L, index);
  }
  // Plain numbers are clamped to 0..64, e.g. 100 gives 64.
  if (!(value >= 0)) return 0;  // negative, or not a number
  if (value > 64) return 64;
  return static_cast<int32_t>(value);
}

ErrorCode ReadConvertRange(VmState* L, int table, uint32_t sourceFrames, ConvertRange* range) {
  *range = ConvertRange();
  // No table means the whole source, with no offset.
  if (table == 0) {
    range->end = sourceFrames;
    return ERR_NONE;
  }
  double start = 0, end = 0, offset = 0;
  int found = 0;
  GetTableFieldNumber(L, table, "start", &start, &found);
  GetTableFieldNumber(L, table, "end", &end, &found);
  GetTableFieldNumber(L, table, "offset", &offset, &found);
  VmPushString(L, "loop");
  VmGetTable(L, table);
  if (VmType(L, -1) != VM_TYPE_NIL) range->loop = VmToTruth(L, -1);
  // Pops the "loop" value.
  VmSetTop(L, -2);
  // Values that are not numbers fail the range checks as negative ones do.
  if (!(start >= 0) || !(end >= 0) || !(offset >= 0) || (end != 0 && start >= end) ||
      end > sourceFrames || offset > std::numeric_limits<uint32_t>::max())
    return ERR_SMPRANGE;
  range->start = static_cast<uint32_t>(start);
  // An end of 0 means the source's last frame.
  range->end = end == 0 ? sourceFrames : static_cast<uint32_t>(end);
  range->offset = static_cast<uint32_t>(offset);
  // Catches a start beyond the source when end was 0, e.g. start 500 of a 300-frame source.
  if (range->start > range->end) return ERR_SMPRANGE;
  return ERR_NONE;
}

void ConvertSampleFrames(const ConvertSource& source, const ConvertRange& range, uint8_t* out,
                         uint32_t frames, int32_t bits, int32_t isSigned, int32_t channels) {
  const int32_t code = source.formatCode;
  // Counts code 3 as stereo too, since source.formatCode is not limited to stored codes.
  const int32_t sourceChannels = (code == 1 || code == 3 || code == 5) ? 2 : 1;
  const int32_t bpf = GetSoundFrameSize(code);
  const uint8_t silence8 = isSigned ? 0 : 128;
  // A range of no frames gives silence, as reading past the end without
  // looping does.
  const uint64_t span = range.end > range.start ? range.end - range.start : 0;
  // Returns a value on the signed 16-bit scale, e.g. unsigned byte 255 gives (255 − 128) × 256 =
  // 32512.
  auto value = [&](uint64_t frame, int32_t channel) -> int32_t {
    const uint8_t* p = source.data + frame * static_cast<uint64_t>(bpf);
    if (code >= 4) {
      const uint8_t* q = p + 2 * channel;
      uint16_t u = source.bigEndian ? static_cast<uint16_t>(q[0] << 8 | q[1])
                                    : static_cast<uint16_t>(q[1] << 8 | q[0]);
      return static_cast<int16_t>(u);
    }
    uint8_t b = p[channel];
    return code <= 1 ? (b - 128) * 256 : static_cast<int8_t>(b) * 256;
  };
  for (uint32_t n = 0; n < frames; n++) {
    uint64_t at = static_cast<uint64_t>(range.offset) + n;
    // at counts frames from the range start; without looping, everything past the span is silent.
    bool silent = span == 0 || (at >= span && !range.loop);
    int32_t v[2] = {0, 0};
    if (!silent) {
      // Looping wraps inside the range: start 10, end 20, offset 25 gives frame 10 + 25 % 10 = 15
      // for n 0.
      uint64_t frame = range.start + at % span;
      // The range can extend past the source's frames; such frames are silent.
      if (frame >= source.frames) {
        silent = true;
      } else {
        v[0] = value(frame, 0);
        // A mono source feeds both output channels; mono output from a stereo source takes only
        // the left value.
        v[1] = sourceChannels == 2 ? value(frame, 1) : v[0];
      }
    }
    for (int32_t ch = 0; ch < channels; ch++) {
      if (bits == 16) {
        // 16-bit output is stored in host byte order.
        auto s = static_cast<int16_t>(silent ? 0 : v[ch]);
        std::memcpy(out, &s, 2);
        out += 2;
      } else {
        // E.g. -255 / 256 gives 0, not -1.
        int32_t b = silent ? 0 : v[ch] / 256;  // toward zero
        *out++ = silent ? silence8 : static_cast<uint8_t>(isSigned ? b : b + 128);
      }
    }
  }
}

// ---- Operations that plug-ins reach ----

int GetSampleInfoForPlugin(ObjectId id, int32_t* formatCode, AudioDescriptor** desc,
                           uint32_t* length, int32_t* pitch) {
  SampleObject* s = nullptr;
  // On a miss, 0 is returned and no output is written; null output pointers are skipped.
  if (FindSample(id, &s)) return 0;
  if (formatCode) *formatCode = s->formatCode;
  if (desc) *desc = s->desc;
  if (length) *length = s->length;
  if (pitch) *pitch = s->pitch;
  return 1;
}

int IsSampleInUse(const AudioDescriptor* sample) { return IsSampleOnChannel(sample); }

void* GetSampleRecordField(const AudioDescriptor* sample) {
  return sample ? sample->data : nullptr;
}

int32_t GetSampleDescFlag(const AudioDescriptor* sample) {
  // Bit 1 is the big-endian mark that ConvertSampleFrames reads.
  return sample ? static_cast<int32_t>(sample->flags & 1) : 0;
}
