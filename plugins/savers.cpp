// Saver plug-ins: the search of a format id among the saver formats that
// enabled plug-ins registered, and the single-call savers of pictures and
// samples. The anim savers' stream calls are in animsaver.cpp.
#include "plugins/plugin_private.h"
#include "plugins/plugins.h"

#include <unistd.h>

#include "platform/linux/platform.h"

namespace {

bool hasSaveImage(PluginBase* base) { return PluginEntryOf(base, PE_SaveImage) != nullptr; }
bool hasSaveSample(PluginBase* base) { return PluginEntryOf(base, PE_SaveSample) != nullptr; }

// Runs save on a temporary beside file and puts it in the file's place when
// save reports success; refused is the error of a refusal.
template <typename Save>
ErrorCode saveBeside(const char* file, ErrorCode refused, Save save) {
  FileReplacement replacement;
  const int begun = BeginFileReplacement(file, &replacement);
  if (begun < 0) return save(file) ? ERR_NONE : refused;  // a device or pipe: in place
  char name[NATIVE_PATH_MAX];
  if (begun == 0 || !GetReplacementName(&replacement, name, sizeof name)) {
    AbandonFileReplacement(&replacement);
    return refused;
  }
  // The plug-in opens the temporary by its name. A plug-in may miss a
  // failed write of its own: a file it left empty has failed.
  close(replacement.fd);
  replacement.fd = -1;
  replacement.refuseEmpty = 1;
  if (!save(name)) {
    AbandonFileReplacement(&replacement);
    return refused;
  }
  return CommitFileReplacement(&replacement) ? ERR_NONE : ERR_WRITE;
}

}  // namespace

ErrorCode FindSaverFormat(uint32_t capability, int32_t formatId, bool (*usable)(PluginBase* base),
                          ErrorCode notFound, SaverFormat* out) {
  *out = SaverFormat{};
  for (const PluginEntry* e = GetPluginList(); e; e = e->next) {
    if (!e->handle || !(e->capabilities & capability)) continue;
    PluginBase* base = GetPluginBase(e->handle);
    if (!base || base->disabled || IsBridgedPlugin(base) || !usable(base)) continue;
    int32_t count = 0;
    const SaverFormatEntry* formats = GetPluginSaverFormats(base, capability, &count);
    for (int32_t i = 0; formats && i < count; i++) {
      if (formats[i].formatId != formatId) continue;
      out->base = base;
      out->index = i;
      out->flags = formats[i].flags;
      return ERR_NONE;
    }
  }
  return notFound;
}

ErrorCode FindImageSaverFormat(int32_t formatId, SaverFormat* out) {
  return FindSaverFormat(PLUGINCAPS_SAVEIMAGE, formatId, hasSaveImage, ERR_UNKNOWNIMGOUT, out);
}

ErrorCode CallImageSaver(const SaverFormat* format, const char* file, QmImageSaveRequest* request) {
  auto save = reinterpret_cast<QmSaveImageFunc>(PluginEntryOf(format->base, PE_SaveImage));
  return saveBeside(file, ERR_SAVEIMAGE,
                    [&](const char* name) { return save(name, request) != 0; });
}

ErrorCode FindSampleSaverFormat(int32_t formatId, SaverFormat* out) {
  return FindSaverFormat(PLUGINCAPS_SAVESAMPLE, formatId, hasSaveSample, ERR_UNKNOWNSMPOUT, out);
}

ErrorCode CallSampleSaver(const SaverFormat* format, const char* file,
                          QmSampleSaveRequest* request) {
  auto save = reinterpret_cast<QmSaveSampleFunc>(PluginEntryOf(format->base, PE_SaveSample));
  return saveBeside(file, ERR_SAVESAMPLE,
                    [&](const char* name) { return save(name, request) != 0; });
}
