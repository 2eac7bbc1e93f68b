// Anim saver plug-ins: the search of a format id among the saver formats
// that enabled plug-ins registered, and the calls into the plug-in that
// owns it. A plug-in whose calls go through the call bridge is never used:
// the bridge answers 0 on this platform, which no stream can survive.
//
// Invariant: every call after BeginAnimStream goes to the plug-in that
// returned the handle, and a plug-in without one of the three stream entry
// points owns no format.
#include "plugins/plugin_private.h"
#include "plugins/plugins.h"

#include <unistd.h>

#include "platform/linux/platform.h"

namespace {

bool hasStreamEntries(PluginBase* base) {
  return PluginEntryOf(base, PE_BeginAnimStream) && PluginEntryOf(base, PE_WriteAnimFrame) &&
         PluginEntryOf(base, PE_FinishAnimStream);
}

}  // namespace

ErrorCode FindAnimSaverFormat(int32_t formatId, AnimSaverFormat* out) {
  return FindSaverFormat(PLUGINCAPS_SAVEANIM, formatId, hasStreamEntries, ERR_UNKNOWNANMOUT, out);
}

void* BeginAnimSaverStream(const AnimSaverFormat* format, const char* file, int32_t width,
                           int32_t height, uint32_t mode, int32_t quality, int32_t fps,
                           FileReplacement** replacement) {
  *replacement = nullptr;
  auto begin =
      reinterpret_cast<QmBeginAnimStreamFunc>(PluginEntryOf(format->base, PE_BeginAnimStream));
  auto* r = static_cast<FileReplacement*>(AllocMemory(sizeof(FileReplacement), 1));
  if (!r) return nullptr;
  const int begun = BeginFileReplacement(file, r);
  if (begun < 0) {
    // A device or pipe: the plug-in writes it in place.
    FreeMemory(r);
    return begin(file, width, height, mode, quality, fps);
  }
  char name[NATIVE_PATH_MAX];
  if (begun == 0 || !GetReplacementName(r, name, sizeof name)) {
    AbandonFileReplacement(r);
    FreeMemory(r);
    return nullptr;
  }
  // The plug-in opens the temporary by its name. Its finish cannot report
  // a failure: a stream that left nothing in the file has failed.
  close(r->fd);
  r->fd = -1;
  r->refuseEmpty = 1;
  void* handle = begin(name, width, height, mode, quality, fps);
  if (!handle) {
    AbandonFileReplacement(r);
    FreeMemory(r);
    return nullptr;
  }
  *replacement = r;
  return handle;
}

int32_t WriteAnimSaverFrame(PluginBase* base, void* handle, QmAnimSaveFrame* frame) {
  auto write = reinterpret_cast<QmWriteAnimFrameFunc>(PluginEntryOf(base, PE_WriteAnimFrame));
  return write(handle, frame);
}

ErrorCode FinishAnimSaverStream(PluginBase* base, void* handle, FileReplacement* replacement,
                                int keep) {
  reinterpret_cast<QmFinishAnimStreamFunc>(PluginEntryOf(base, PE_FinishAnimStream))(handle);
  if (!replacement) return ERR_NONE;
  ErrorCode error = ERR_NONE;
  if (!keep)
    AbandonFileReplacement(replacement);
  else if (!CommitFileReplacement(replacement))
    error = ERR_WRITE;
  FreeMemory(replacement);
  return error;
}
