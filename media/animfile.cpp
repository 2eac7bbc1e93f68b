// The anim file layer: one handle over every anim reader. Opening asks the
// anim plug-ins first, then identifies the file for the built-in IFF ANIM,
// GIF and AVI readers, then the platform's native loader; frames, delays and
// closing are sent to whichever took the file.
//
// Invariant: a handle exists only for a file that a reader opened, and a
// failed open leaves neither a stream, a reader nor a handle behind.
#include <cstring>

#include "media/anim_private.h"
#include "media/image_private.h"
#include "media/media.h"
#include "plugins/plugins.h"

namespace {

// Twelve bytes cover both identifications: the chunk name at offset 0 and the form type at offset
// 8 of an IFF or RIFF file, and the five-byte GIF signature.
constexpr size_t IDENTIFY_BYTES = 12;
// IFF ANIM readers report delays in 1/60 s, which GetAnimFileFrameDelay turns into milliseconds.
constexpr int32_t JIFFIES_PER_SECOND = 60;  // IFF ANIM delays

bool admits(const char* loader, const char* name) { return IsLoaderAllowed(loader, name, 0); }

}  // namespace

// The order of attempts is plug-ins, then the built-in readers, then the native loader.
// *loaderIndex reports which one took the file: 2 for a plug-in, 1 for native, 0 for built-in.
ErrorCode OpenAnimFile(const char* fileName, const char* loader, const char* adapter,
                       int32_t deinterlace, int32_t loadTransparency, AnimFile** anim,
                       int32_t* width, int32_t* height, int32_t* frameCount, int32_t* hasAlpha,
                       int32_t* loaderIndex, PluginBase** loaderPlugin) {
  *anim = nullptr;
  // The optional outputs and *anim are cleared first, so every early error return leaves them
  // defined.
  if (hasAlpha) *hasAlpha = 0;
  if (loaderPlugin) *loaderPlugin = nullptr;
  int32_t w = 0, h = 0, frames = 0;

  QmAnimOpenRecord record{};
  record.adapter = adapter;
  record.flags = loadTransparency ? 1 : 0;
  PluginBase* plugin = nullptr;
  void* handle = nullptr;
  ErrorCode error = OpenAnimPlugin(fileName, loader, &record, &plugin, &handle);
  // A plug-in error ends the open at once; only a plug-in that declines (no handle, no error) lets
  // the built-in readers try.
  if (error) return error;
  if (handle) {
    auto* file = static_cast<AnimFile*>(AllocMemory(sizeof(AnimFile), 1));
    if (!file) {
      // The plug-in's handle is closed here so that a failed allocation leaves nothing open
      // behind.
      CloseAnimPlugin(plugin, handle);
      return ERR_MEM;
    }
    *file = {handle, ANIMFILE_PLUGIN, 0, plugin};
    *anim = file;
    *width = record.width;
    *height = record.height;
    *frameCount = record.frameCount;
    if (hasAlpha) *hasAlpha = record.hasAlpha != 0;
    if (loaderIndex) *loaderIndex = 2;
    if (loaderPlugin) *loaderPlugin = plugin;
    return 0;
  }

  // With the built-in readers not admitted, kind stays ANIMFILE_NONE and stream stays null, so no
  // reader runs and the native loader gets its turn.
  uint32_t kind = ANIMFILE_NONE;
  StreamHandle* stream = nullptr;
  if (admits(loader, "inbuilt")) {
    stream = OpenFileStream(fileName, STREAM_READ | STREAM_ADAPTERS, adapter);
    if (!stream) {
      SetErrorArgString(fileName);
      return ERR_READFILE;
    }
    // A stream that cannot seek ends the open with ERR_SEEKFILE; the native loader is not tried.
    if (IsStreamNoSeek(stream)) {
      CloseFileStream(stream);
      return ERR_SEEKFILE;
    }
    uint8_t b[IDENTIFY_BYTES];
    // A file shorter than twelve bytes fails with ERR_READ rather than falling through to the
    // native loader.
    if (ReadStream(stream, b, sizeof b) != sizeof b) {
      CloseFileStream(stream);
      return ERR_READ;
    }
    // Bytes 4 to 7 (the chunk size) are skipped; only the names at 0 and 8 decide the kind.
    if (std::memcmp(b, "FORM", 4) == 0 && std::memcmp(b + 8, "ANIM", 4) == 0)
      kind = ANIMFILE_IFF;
    else if (std::memcmp(b, "GIF87", 5) == 0 || std::memcmp(b, "GIF89", 5) == 0)
      kind = ANIMFILE_GIF;
    else if (std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "AVI ", 4) == 0)
      kind = ANIMFILE_AVI;
    // An unknown kind or a failed seek back to the start closes the stream, so the native loader
    // can still try the file by name.
    if (kind == ANIMFILE_NONE || SeekFileStream(stream, 0, 1) < 0) {
      CloseFileStream(stream);
      stream = nullptr;
      kind = ANIMFILE_NONE;
    }
  }

  auto* file = static_cast<AnimFile*>(AllocMemory(sizeof(AnimFile), 1));
  if (!file) {
    CloseFileStream(stream);
    return ERR_MEM;
  }
  // Each reader owns the stream from here on and closes it when it fails.
  switch (kind) {
    case ANIMFILE_IFF:
      file->reader = OpenIffAnimFile(stream, deinterlace, &w, &h, &frames, loadTransparency);
      break;
    case ANIMFILE_GIF:
      file->reader = OpenGifReader(stream, &w, &h, &frames, 0, 0, loadTransparency);
      break;
    case ANIMFILE_AVI:
      file->reader = OpenAviAnimFile(stream, &w, &h, &frames);
      break;
  }
  // The native loader is tried both for an unknown file and for a known one whose built-in reader
  // failed, because a failed reader has already closed its stream.
  if (!file->reader && admits(loader, "native")) {
    file->reader = NativeAnimOpenStub(fileName);
    kind = ANIMFILE_NATIVE;
  }
  if (!file->reader) {
    FreeMemory(file);
    SetErrorArgString(fileName);
    return ERR_OPENANIM2;
  }
  file->kind = kind;
  *anim = file;
  *width = w;
  *height = h;
  *frameCount = frames;
  // Here the value can only be 1 (native) or 0 (built-in), since plug-ins returned earlier.
  if (loaderIndex) *loaderIndex = kind == ANIMFILE_NATIVE ? 1 : 0;
  // Frames of a GIF leave every pixel no frame drew (the transparent
  // colour's among them) at alpha 0, so the alpha channel is there exactly
  // when the pictures' loaders see it.
  if (hasAlpha && kind == ANIMFILE_GIF)
    *hasAlpha = GifHasAlphaChannel(static_cast<const GifReader*>(file->reader));
  return 0;
}

// loadAlpha is passed only to plug-ins; the built-in readers decide alpha themselves. A frame must
// go back through FreeAnimFileFrame.
uint32_t* GetAnimFileFrame(AnimFile* anim, int32_t index, int32_t loadAlpha,
                           int32_t* hasTransparency) {
  // The AVI and native cases never set the flag, so it stays 0 for them.
  if (hasTransparency) *hasTransparency = 0;
  switch (anim->kind) {
    case ANIMFILE_IFF:
      return GetIffAnimFrame(static_cast<IffAnimReader*>(anim->reader), index, hasTransparency);
    case ANIMFILE_GIF:
      return ReadGifFrame(static_cast<GifReader*>(anim->reader), index, hasTransparency);
    case ANIMFILE_AVI:
      return GetAviAnimFrame(static_cast<AviAnimReader*>(anim->reader), index);
    case ANIMFILE_NATIVE:
      return nullptr;  // the native loader hands out no frames here
    case ANIMFILE_PLUGIN: {
      QmAnimFrameRecord record{};
      record.loadAlpha = loadAlpha;
      record.flags = anim->flags & 1;
      uint32_t* frame = LoadAnimPluginFrame(anim->plugin, anim->reader, index, &record);
      // The flag is raised only when the plug-in both delivered a frame and marked it transparent.
      if (frame && record.transparent && hasTransparency) *hasTransparency = 1;
      return frame;
    }
  }
  return nullptr;
}

// A plug-in's frames return to that plug-in, and all other frames return to FreeMemory.
void FreeAnimFileFrame(AnimFile* anim, uint32_t* frame) {
  if (!frame) return;
  if (anim->kind == ANIMFILE_PLUGIN)
    FreeAnimPluginFrame(anim->plugin, frame);
  else
    FreeMemory(frame);
}

int32_t GetAnimFileFrameDelay(AnimFile* anim, int32_t index) {
  switch (anim->kind) {
    case ANIMFILE_IFF: {
      const int64_t jiffies =
          GetIffAnimFrameDelay(static_cast<IffAnimReader*>(anim->reader), index);
      // Rounds to the nearest millisecond: 5 jiffies give (5000 + 30) / 60 = 83, and 1 jiffy gives
      // 1030 / 60 = 17.
      return static_cast<int32_t>((jiffies * 1000 + JIFFIES_PER_SECOND / 2) / JIFFIES_PER_SECOND);
    }
    case ANIMFILE_GIF:
      return GetGifFrameDelay(static_cast<GifReader*>(anim->reader), index);
    case ANIMFILE_AVI:
      return GetAviAnimFrameDelay(static_cast<const AviAnimReader*>(anim->reader), index);
    case ANIMFILE_PLUGIN:
      return GetAnimPluginFrameDelay(anim->plugin, anim->reader, index);
    case ANIMFILE_NATIVE:
      return NativeAnimFrameDelayStub(anim->reader, index);
  }
  return 0;
}

// The reader is closed by its own kind before the wrapper is freed.
void CloseAnimFile(AnimFile* anim) {
  if (!anim) return;
  switch (anim->kind) {
    case ANIMFILE_IFF:
      CloseIffAnimFile(static_cast<IffAnimReader*>(anim->reader));
      break;
    case ANIMFILE_GIF:
      CloseGifReader(static_cast<GifReader*>(anim->reader));
      break;
    case ANIMFILE_AVI:
      CloseAviAnimFile(static_cast<AviAnimReader*>(anim->reader));
      break;
    case ANIMFILE_NATIVE:
      NativeAnimCloseStub(anim->reader);
      break;
    case ANIMFILE_PLUGIN:
      CloseAnimPlugin(anim->plugin, anim->reader);
      break;
  }
  FreeMemory(anim);
}

// Opens the file fully with deinterlacing at its default, and returns 0 on any error.
int32_t IsAnimFile(const char* fileName, const char* loader, const char* adapter) {
  AnimFile* anim = nullptr;
  int32_t w, h, frames;
  if (OpenAnimFile(fileName, loader, adapter, DEINTERLACE_DEFAULT, 0, &anim, &w, &h, &frames,
                   nullptr, nullptr, nullptr) != 0)
    return 0;
  // A GIF of fewer than two frames counts as a still picture. An IFF or AVI file of one frame
  // still counts as an anim.
  const bool still = anim->kind == ANIMFILE_GIF && frames < 2;
  CloseAnimFile(anim);
  return still ? 0 : 1;
}

bool IsIffAnimFile(const AnimFile* anim) { return anim && anim->kind == ANIMFILE_IFF; }
