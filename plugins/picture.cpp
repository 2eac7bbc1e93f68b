// Picture handles: every picture the system reads is opened through one
// handle that hides whether an image-loader plug-in or the system's own
// loaders decoded it; and the capability mapping of the active display
// adapter for adapter bitmaps.
//
// Invariant: a handle lives while its reference count is above 0; when the
// count reaches 0 the loader's image is released exactly once (by the
// loader that made it) and the buffers the handle owns are freed with it.
#include <cstring>

#include "platform/linux/platform.h"
#include "plugins/plugin_private.h"
#include "runtime/runtime.h"
#include "plugins/context_private.h"

namespace {

// The system's own loaders and scaler, installed by the host library;
// process-wide, since they hold no run's state.
InbuiltPictureLoaders inbuilt = {};

// Passes the request's palette and pen colour on to the loader the host library installed. When
// none is installed it fails with ERR_LOADPICTURE2 and the picture's name as the error argument.
ErrorCode loadInbuiltPicture(const char* name, const char* loaders, const char* adapter,
                             const PictureRequest* request, int32_t maskMode, void** image,
                             uint32_t** pixels, int32_t* width, int32_t* height, int32_t* hasAlpha,
                             int32_t* transparency) {
  if (inbuilt.load)
    return inbuilt.load(name, loaders, adapter, request->palette, request->penColour, maskMode,
                        image, pixels, width, height, hasAlpha, transparency);
  SetErrorArgString(name);
  return ERR_LOADPICTURE2;
}
// Does nothing when no free hook is installed, so a handle can be released after the hooks are
// cleared.
void freeInbuiltPicture(void* image) {
  if (inbuilt.free) inbuilt.free(image);
}

// A plug-in is passed over when it is disabled, when bit 0 of imageLoaderFlags is set while
// overrideWord is 0, when the loader string does not admit its module name, or when it must be
// named and the string does not name it.
bool skipImageLoader(const PluginBase* base, const char* loaders) {
  if (base->disabled) return true;
  if ((base->imageLoaderFlags & 1) && !base->overrideWord) return true;
  if (!IsLoaderAllowed(loaders, base->moduleName, 1)) return true;
  if (base->mustBeNamed && !IsLoaderNamed(loaders, base->moduleName)) return true;
  return false;
}

// Zero and positive sizes come back unchanged; a zero means "keep" to the caller. For a negative
// size the product is taken in 64 bits, rounded, then clamped to 1..INT32_MAX. For example, -50 of
// 301 gives (15050 + 50) / 100 = 151.
int32_t wantedSize(int32_t wanted, int32_t actual) {
  if (wanted >= 0) return wanted;
  // A negative size is a percentage of the picture's, rounded.
  int64_t scaled = (static_cast<int64_t>(actual) * -wanted + 50) / 100;
  return scaled < 1 ? 1 : static_cast<int32_t>(scaled > INT32_MAX ? INT32_MAX : scaled);
}

}  // namespace

// Two paths: a host renderer draws fresh pixels that the handle then owns; otherwise the loader
// plug-in's TransformImage and GetImage redraw its image. A failure on either path leaves the
// handle's pixels and size as they were.
ErrorCode RenderPictureHandle(PictureHandle* handle, const double matrix[4], int32_t width,
                              int32_t height) {
  if (handle->renderer) {
    if (width < 1 || height < 1) return ERR_TFIMAGE;
    uint32_t* pixels = nullptr;
    if (ErrorCode e = handle->renderer(handle->rendererData, matrix, width, height, &pixels))
      return e;
    // The old owned pixels are freed only after the renderer succeeds. The scaled copy is dropped
    // so that GetPictureHandlePixels, which prefers it, returns the new drawing.
    if (handle->ownsPixels) FreeMemory(handle->pixels);
    FreeMemory(handle->converted);
    handle->converted = nullptr;
    handle->pixels = pixels;
    handle->ownsPixels = 1;
    handle->width = width;
    handle->height = height;
    return ERR_NONE;
  }
  PluginBase* base = handle->loader;
  auto transform = reinterpret_cast<QmTransformImageFunc>(
      base ? PluginEntryOf(base, PE_TransformImage) : nullptr);
  auto get = reinterpret_cast<QmGetImageFunc>(base ? PluginEntryOf(base, PE_GetImage) : nullptr);
  // Bridged plug-ins are never called directly, and a plug-in without both entry points cannot
  // redraw.
  if (!transform || !get || IsBridgedPlugin(base)) return ERR_TFIMAGE;
  if (width < 1 || height < 1) return ERR_TFIMAGE;
  // TransformImage takes the 2x2 matrix followed by the target width and height as six doubles.
  double parameters[6] = {matrix[0],
                          matrix[1],
                          matrix[2],
                          matrix[3],
                          static_cast<double>(width),
                          static_cast<double>(height)};
  if (!transform(handle->image, parameters)) return ERR_TFIMAGE;
  QmImageRequest request{};
  request.width = width;
  request.height = height;
  uint32_t* pixels = get(handle->image, &request);
  if (!pixels) return ERR_TFIMAGE;
  // These pixels come from the loader's image, and ownsPixels is left as it is.
  handle->pixels = pixels;
  handle->width = width;
  handle->height = height;
  return ERR_NONE;
}

// A native handle starts with one reference. The given size goes to renderWidth and renderHeight
// rather than width and height. On release, its image is closed only when transform is null, and
// through NullAdapterHook instead of close when bridge is set.
PictureHandle* NewPictureHandle(void* image, uintptr_t format, void (*close)(void*), uintptr_t word,
                                void* transform, int32_t width, int32_t height, int32_t bridge) {
  auto* handle = static_cast<PictureHandle*>(AllocMemory(sizeof(PictureHandle), 1));
  if (!handle) return nullptr;
  handle->image = image;
  handle->refCount = 1;
  handle->native = 1;
  handle->bridge = bridge;
  handle->nativeFormat = format;
  handle->nativeClose = close;
  handle->nativeWord = word;
  handle->nativeTransform = transform;
  handle->renderWidth = width;
  handle->renderHeight = height;
  return handle;
}

// Width and source size start equal. RenderPictureHandle later changes only width and height, and
// release hands data to the release callback.
PictureHandle* NewRendererPictureHandle(PictureRenderer render, void (*release)(void* data),
                                        void* data, int32_t width, int32_t height) {
  auto* handle = static_cast<PictureHandle*>(AllocMemory(sizeof(PictureHandle), 1));
  if (!handle) return nullptr;
  handle->refCount = 1;
  handle->renderer = render;
  handle->rendererRelease = release;
  handle->rendererData = data;
  handle->width = width;
  handle->height = height;
  handle->sourceWidth = width;
  handle->sourceHeight = height;
  handle->isVector = 1;
  return handle;
}

// The element count is multiplied in size_t. If the array cannot be allocated, the handle is freed
// too and null is returned.
PictureHandle* NewPixelPictureHandle(int32_t width, int32_t height) {
  if (width < 1 || height < 1) return nullptr;
  auto* handle = static_cast<PictureHandle*>(AllocMemory(sizeof(PictureHandle), 1));
  if (!handle) return nullptr;
  handle->pixels = static_cast<uint32_t*>(AllocMemoryArray(
      static_cast<size_t>(width) * static_cast<size_t>(height), sizeof(uint32_t), 0));
  if (!handle->pixels) {
    FreeMemory(handle);
    return nullptr;
  }
  handle->refCount = 1;
  handle->ownsPixels = 1;
  handle->width = width;
  handle->height = height;
  return handle;
}

// Has a size but no image and no pixels.
PictureHandle* NewSizedPictureHandle(int32_t width, int32_t height) {
  if (width < 1 || height < 1) return nullptr;
  auto* handle = static_cast<PictureHandle*>(AllocMemory(sizeof(PictureHandle), 1));
  if (!handle) return nullptr;
  handle->refCount = 1;
  handle->width = width;
  handle->height = height;
  return handle;
}

void RetainPictureHandle(PictureHandle* handle) {
  if (handle) handle->refCount++;
}

// Tears down only when the last reference goes. Images from the system's own loaders go to the
// inbuilt free hook; loader-plug-in images go to its FreeImage; native images go to their close
// callback. Pixels the handle does not own belong to that image and are not freed here.
void ReleasePictureHandle(PictureHandle* handle) {
  if (!handle || --handle->refCount > 0) return;
  if (handle->image) {
    if (!handle->loader && !handle->native) {
      freeInbuiltPicture(handle->image);
    } else if (!handle->nativeTransform) {
      if (handle->loader) {
        auto freeImage =
            reinterpret_cast<QmFreeImageFunc>(PluginEntryOf(handle->loader, PE_FreeImage));
        if (IsBridgedPlugin(handle->loader))
          NullAdapterHook();
        else if (freeImage)
          freeImage(handle->image);
      } else if (handle->nativeClose) {
        if (handle->bridge)
          NullAdapterHook();
        else
          handle->nativeClose(handle->image);
      }
    }
  }
  if (handle->rendererRelease) handle->rendererRelease(handle->rendererData);
  if (handle->ownsPixels) FreeMemory(handle->pixels);
  FreeMemory(handle->converted);
  FreeMemory(handle);
}

uint32_t* GetPictureHandlePixels(PictureHandle* handle) {
  return handle->converted ? handle->converted : handle->pixels;
}

void GetPictureHandleSize(PictureHandle* handle, int32_t* width, int32_t* height) {
  if (width) *width = handle->width;
  if (height) *height = handle->height;
}

void GetPictureHandleSourceSize(PictureHandle* handle, int32_t* width, int32_t* height) {
  if (width) *width = handle->sourceWidth > 0 ? handle->sourceWidth : handle->width;
  if (height) *height = handle->sourceHeight > 0 ? handle->sourceHeight : handle->height;
}

int PictureHandleOwnsPixels(PictureHandle* handle) { return handle->ownsPixels; }

// Image plug-ins are tried in list order and the first whose LoadImage returns an image wins. The
// system's loaders run only when none did and collecting the plug-ins succeeded. Scaling and the
// alpha and mask checks follow. Any error releases the handle, so its image is freed by the loader
// that made it.
ErrorCode OpenPictureHandle(const char* name, const char* loaders, const PictureRequest* request,
                            PictureResult* result, const char* adapter) {
  std::memset(result, 0, sizeof *result);
  result->transparency = -1;
  auto* handle = static_cast<PictureHandle*>(AllocMemory(sizeof(PictureHandle), 1));
  if (!handle) return ERR_MEM;
  handle->refCount = 1;
  ErrorCode error = CollectLoaderPlugins(loaders, PLUGINCAPS_IMAGE);
  int32_t transparency = -1;
  bool decoded = false;
  // A failure from CollectLoaderPlugins skips the loop and, since error stays set, the system's
  // loaders too.
  for (LoaderNode* n = error ? nullptr : GetPluginListForType(PLUGINCAPS_IMAGE); n; n = n->next) {
    PluginBase* base = n->base;
    if (skipImageLoader(base, loaders) || IsBridgedPlugin(base)) continue;
    auto load = reinterpret_cast<QmLoadImageFunc>(PluginEntryOf(base, PE_LoadImage));
    auto get = reinterpret_cast<QmGetImageFunc>(PluginEntryOf(base, PE_GetImage));
    if (!load || !get) continue;
    QmImageRequest info{};
    // Negative sizes are percentages and reach the plug-in as 0; wantedSize applies them after
    // loading.
    info.width = request->width > 0 ? request->width : 0;
    info.height = request->height > 0 ? request->height : 0;
    info.smooth = request->smooth;
    info.index = request->index;
    // The same bit 2 comes back in info.flags to report an alpha channel.
    if (request->wantMask) info.flags |= 2;
    void* image = load(name, &info);
    if (!image) continue;
    // The loader is recorded before GetImage, so a failure below still frees the image through
    // this plug-in.
    handle->loader = base;
    handle->image = image;
    handle->width = info.width;
    handle->height = info.height;
    handle->isVector = info.type == 1;
    if (handle->isVector) {
      handle->sourceWidth = info.width;
      handle->sourceHeight = info.height;
    }
    handle->hasAlpha = (info.flags & 2) != 0;
    transparency = info.transparency;
    handle->pixels = get(image, &info);
    result->depth = info.depth;
    result->loaderIndex = 2;
    result->loader = base;
    decoded = true;
    // A picture that loads but yields no pixels or no size ends the search with an error; no later
    // loader is tried.
    if (!handle->pixels || handle->width < 1 || handle->height < 1) {
      SetErrorArgString(name);
      error = ERR_LOADPICTURE2;
    }
    break;
  }
  if (!error && !decoded) {
    int32_t hasAlpha = 0;
    // A request for the picture's alpha or transparency asks the loaders
    // for the file's own transparency too.
    const int32_t maskMode = request->wantAlpha || request->wantMask ? 2 : request->maskMode;
    error = loadInbuiltPicture(name, loaders, adapter, request, maskMode, &handle->image,
                               &handle->pixels, &handle->width, &handle->height, &hasAlpha,
                               &transparency);
    handle->hasAlpha = hasAlpha;
    result->depth = 32;
    // The inbuilt loaders say -2 when a picture has no transparent pen but
    // its pixels carry the transparency as alpha: an alpha channel serves
    // instead, with no key colour.
    if (transparency == -2) {
      handle->hasAlpha = 1;
      transparency = -1;
    }
  }
  // On error both stay 0 and nothing is scaled. For example, a request of -200 on a 40-pixel-wide
  // picture gives 80.
  int32_t width = error ? 0 : wantedSize(request->width, handle->width);
  int32_t height = error ? 0 : wantedSize(request->height, handle->height);
  // Scaling happens only when a non-zero wanted size differs; a zero side keeps its size. For
  // example, 0 x 100 on a 64 x 48 picture becomes 64 x 100, with no aspect ratio kept.
  if (!error && ((width && width != handle->width) || (height && height != handle->height))) {
    if (!width) width = handle->width;
    if (!height) height = handle->height;
    if (handle->isVector) {
      // Vectors are drawn again at the new size: 100 x 50 to 200 x 50 gives the matrix {2, 0, 0,
      // 1}.
      const double scale[4] = {static_cast<double>(width) / handle->width, 0, 0,
                               static_cast<double>(height) / handle->height};
      error = RenderPictureHandle(handle, scale, width, height);
    } else {
      // Bitmaps get a scaled copy in converted while the loaded pixels stay.
      if (inbuilt.scale) {
        handle->converted = inbuilt.scale(handle->pixels, handle->width, handle->height, width,
                                          height, request->smooth);
        if (!handle->converted) error = ERR_MEM;
      } else {
        SetErrorArgString(name);
        error = ERR_LOADPICTURE2;
      }
      handle->width = width;
      handle->height = height;
    }
  }
  // These checks run after scaling. A mask request is met by either a transparent pen or an alpha
  // channel.
  if (!error && request->wantAlpha && !handle->hasAlpha) {
    SetErrorArgString(name);
    error = ERR_NOALPHA;
  }
  if (!error && request->wantMask && transparency == -1 && !handle->hasAlpha) {
    SetErrorArgString(name);
    error = ERR_NOTRANSPARENCY;
  }
  if (error) {
    ReleasePictureHandle(handle);
    return error;
  }
  result->handle = handle;
  result->width = handle->width;
  result->height = handle->height;
  result->hasAlpha = handle->hasAlpha;
  result->transparency = transparency;
  result->isVector = handle->isVector;
  return ERR_NONE;
}

namespace {

// The first admitted image loader plug-in whose IsImage takes the file.
ErrorCode identifyByPlugins(const char* name, const char* loaders, int32_t index,
                            QmImageRequest* info, int* found) {
  *found = 0;
  // Errors from collecting the plug-ins are returned with *found still 0.
  ErrorCode error = CollectLoaderPlugins(loaders, PLUGINCAPS_IMAGE);
  if (error) return error;
  for (LoaderNode* n = GetPluginListForType(PLUGINCAPS_IMAGE); n; n = n->next) {
    PluginBase* base = n->base;
    if (skipImageLoader(base, loaders) || IsBridgedPlugin(base)) continue;
    auto isImage = reinterpret_cast<QmIsImageFunc>(PluginEntryOf(base, PE_IsImage));
    *info = QmImageRequest{};
    info->index = index;
    info->transparency = -1;
    // Plug-ins without IsImage are skipped like ones that refuse the file.
    if (!isImage || !isImage(name, info)) continue;
    *found = 1;
    return ERR_NONE;
  }
  return ERR_NONE;
}

}  // namespace

// Asks the plug-ins only, for picture index 0. info is left untouched when none takes the file.
ErrorCode IdentifyPluginPicture(const char* name, const char* loaders, PluginPictureInfo* info,
                                int* found) {
  QmImageRequest request{};
  ErrorCode error = identifyByPlugins(name, loaders, 0, &request, found);
  if (error || !*found) return error;
  info->width = request.width;
  info->height = request.height;
  info->depth = request.depth;
  info->hasAlpha = (request.flags & 2) != 0;
  info->isVector = request.type == 1;
  info->transparency = request.transparency;
  return ERR_NONE;
}

// Plug-ins are asked first; the system's size hook answers otherwise, reporting depth 32 and never
// a vector.
ErrorCode GetPictureInfo(const char* name, const char* loaders, int32_t index, int32_t* width,
                         int32_t* height, int32_t* depth, int32_t* hasAlpha, int32_t* isVector) {
  QmImageRequest info{};
  int found = 0;
  ErrorCode error = identifyByPlugins(name, loaders, index, &info, &found);
  if (error) return error;
  if (found) {
    if (width) *width = info.width;
    if (height) *height = info.height;
    if (depth) *depth = info.depth;
    if (isVector) *isVector = info.type == 1;
    if (hasAlpha) *hasAlpha = (info.flags & 2) != 0;
    return ERR_NONE;
  }
  int32_t w = 0, h = 0;
  // Without an installed size hook, a file no plug-in takes cannot be measured.
  if (!inbuilt.size) {
    SetErrorArgString(name);
    return ERR_LOADPICTURE2;
  }
  error = inbuilt.size(name, loaders, &w, &h);
  if (error) return error;
  if (width) *width = w;
  if (height) *height = h;
  if (depth) *depth = 32;
  if (hasAlpha) *hasAlpha = 0;  // the information request does not read it
  if (isVector) *isVector = 0;
  return ERR_NONE;
}

// Null clears every hook, so later calls take their error or no-op paths.
void SetInbuiltPictureLoaders(const InbuiltPictureLoaders* loaders) {
  inbuilt = loaders ? *loaders : InbuiltPictureLoaders{};
}

// Clearing the adapter also resets the displayAdapter record to its defaults.
void SetActiveDisplayAdapter(PluginBase* base) {
  pluginContext.activeAdapter = base;
  if (!base) pluginContext.displayAdapter = DisplayAdapter{};
}
PluginBase* GetActiveDisplayAdapter() { return pluginContext.activeAdapter; }

// Each requested bit in the table is granted only when the adapter's flag word has the matching
// bit; bits missing from the table are never granted. With no adapter the result is 0. For
// example, a request of 0x14 with adapterFlags 0x1 grants 0x4 only, since 0x10 needs 0x2.
uint32_t ComputeAdapterBitmapFlags(uint32_t request) {
  if (!pluginContext.activeAdapter) return 0;
  static const struct {
    uint32_t request;
    int word;  // 0: adapterFlags, 1: adapterFlags2
    uint32_t needs;
  } MAP[] = {{0x4, 0, 0x1},    {0x10, 0, 0x2},   {0x40, 0, 0x4}, {0x80, 0, 0x8},
             {0x200, 0, 0x10}, {0x400, 0, 0x20}, {0x8, 1, 0x10}, {0x20, 1, 0x2}};
  uint32_t granted = 0;
  for (const auto& m : MAP) {
    // Requests 0x8 and 0x20 are checked against adapterFlags2; the rest are checked against
    // adapterFlags.
    uint32_t flags = m.word ? pluginContext.activeAdapter->adapterFlags2
                            : pluginContext.activeAdapter->adapterFlags;
    if ((request & m.request) && (flags & m.needs)) granted |= m.request;
  }
  return granted;
}
