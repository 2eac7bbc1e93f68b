// Installation of the display adapter: the plug-in that takes over every
// window, blit, monitor list, frame wait and event wait of the display
// library. The record keeps the installation's flags and tag values and the
// hooks the loader resolved, so callers reach them without the loader's
// entry table.
//
// Invariant: at most one adapter is installed; once one that cannot be
// replaced is in, or once the first display window opened, the installed
// adapter stays until the plug-ins are freed.
#include <cstring>

#include "platform/linux/platform.h"
#include "plugins/context_private.h"
#include "plugins/plugin_private.h"
#include "plugins/plugins.h"

namespace {

// Starting value of a new display adapter's wakeInterval; a QM_ADAPTERTAG_WAKEINTERVAL tag in the
// install list replaces it.
constexpr uint32_t DEFAULT_WAKE_INTERVAL = 10;
constexpr uint32_t DEFAULT_PIXEL_FORMAT = 10;  // 32-bit 0x00RRGGBB
// Every install entry point compares pluginContext.appletVersion with this and answers
// ERR_OLDAPPLET when it is lower, before looking at capabilities or the installation window.
constexpr int32_t ADAPTER_MIN_APPLET_VERSION = 6;

// Resolves one entry of the plug-in's entry table as a typed function pointer. Bridged plug-ins
// always yield null, so each hook of such a plug-in reads as absent and callers must test for null
// before calling.
template <typename F>
F hook(PluginBase* base, PluginEntryIndex index) {
  if (IsBridgedPlugin(base)) return nullptr;
  return reinterpret_cast<F>(PluginEntryOf(base, index));
}

}  // namespace

// The record counts as installed only while its base is non-null. The pointer goes into the shared
// context, so hooks bound later through BindDisplayAdapterHooks show through it.
const DisplayAdapter* GetDisplayAdapter() {
  return pluginContext.displayAdapter.base ? &pluginContext.displayAdapter : nullptr;
}

// When the installed adapter supplies a main loop, the chunk runs inside it with two trailing zero
// arguments. Otherwise the chunk runs directly. The result is whatever the loop or the chunk
// returns.
int32_t RunMainLoopThroughAdapter(VmState* L, QmMainChunkFunc chunk, void* data) {
  const DisplayAdapter* adapter = GetDisplayAdapter();
  if (adapter && adapter->adapterMainLoop) return adapter->adapterMainLoop(L, chunk, data, 0, 0);
  return chunk(L, data);
}

// Nothing here resets the flag, so once set every later InstallDisplayAdapter is refused.
// Requester and timer installations look only at the open count.
void CloseAdapterInstallation() { pluginContext.installationClosed = 1; }

// Installs are accepted only while at least one of these objects is alive. Nested windows count up
// and down, and the last destructor closes the window again.
AdapterInstallationWindow::AdapterInstallationWindow() { pluginContext.installationOpen++; }
AdapterInstallationWindow::~AdapterInstallationWindow() { pluginContext.installationOpen--; }

// Records kind as the error's argument text so the ERR_SETADAPTER message names which adapter was
// refused.
ErrorCode RefuseAdapter(const char* kind) {
  SetErrorArgString(kind);
  return ERR_SETADAPTER;
}

// Checks run in this order: null base, applet version, display capability, open and not closed
// window, locked current adapter. An accepted call replaces the whole record, hooks included, and
// returns ERR_NONE.
ErrorCode InstallDisplayAdapter(PluginBase* base, uint32_t flags, const QmTagItem* tags) {
  if (!base) return ERR_WRONGUSAGE;
  if (pluginContext.appletVersion < ADAPTER_MIN_APPLET_VERSION) return ERR_OLDAPPLET;
  if (!(base->capabilities & PLUGINCAPS_DISPLAYADAPTER)) return ERR_WRONGUSAGE;
  if (!pluginContext.installationOpen || pluginContext.installationClosed)
    return RefuseAdapter("display");
  const DisplayAdapter* current = GetDisplayAdapter();
  if (current && (current->flags & QM_ADAPTER_LOCKED)) return RefuseAdapter("display");

  // Zero-initialised, so drawCapabilities and stored stay 0 when no tag sets them, and every hook
  // stays null until the bind below.
  DisplayAdapter a = {};
  a.base = base;
  a.flags = flags;
  a.wakeInterval = DEFAULT_WAKE_INTERVAL;
  a.pixelFormat = DEFAULT_PIXEL_FORMAT;
  // The list ends at a zero tag or a null pointer. Unknown tags are skipped, and a repeated tag
  // overwrites the earlier one: WAKEINTERVAL 5 followed by WAKEINTERVAL 20 leaves 20.
  for (const QmTagItem* t = tags; t && t->tag; t++) {
    switch (t->tag) {
      case QM_ADAPTERTAG_WAKEINTERVAL:
        a.wakeInterval = t->data;
        break;
      case QM_ADAPTERTAG_DRAWCAPS:
        a.drawCapabilities = t->data;
        break;
      case QM_ADAPTERTAG_STORED:
        a.stored = t->data;
        break;
      case QM_ADAPTERTAG_PIXELFORMAT:
        a.pixelFormat = static_cast<uint32_t>(t->data);
        break;
      default:
        break;
    }
  }
  // The record must be in the context before the bind, because BindDisplayAdapterHooks works only
  // when the stored base equals the one it is given.
  pluginContext.displayAdapter = a;
  pluginContext.activeAdapter = base;
  BindDisplayAdapterHooks(base);
  return ERR_NONE;
}

// InitPlugin installs before the loader has resolved the entry points, so
// the loader binds them again once it has.
void BindDisplayAdapterHooks(PluginBase* base) {
  // Writes into the context's record in place, so pointers from GetDisplayAdapter see the new
  // hooks.
  DisplayAdapter& a = pluginContext.displayAdapter;
  // A call for a plug-in that is not the installed adapter changes nothing, so the current
  // adapter's hooks survive it.
  if (!base || a.base != base) return;
  // Each hook is null for a bridged plug-in or for an entry the loader left empty.
  a.handleEvents = hook<QmHandleEventsFunc>(base, PE_HandleEvents);
  a.waitEvents = hook<QmWaitEventsFunc>(base, PE_WaitEvents);
  a.forceEventLoopIteration = hook<QmForceEventLoopIterationFunc>(base, PE_ForceEventLoopIteration);
  a.sleep = hook<QmSleepFunc>(base, PE_Sleep);
  a.vwait = hook<QmVWaitFunc>(base, PE_VWait);
  a.determineBorderSizes = hook<QmDetermineBorderSizesFunc>(base, PE_DetermineBorderSizes);
  a.openDisplay = hook<QmOpenDisplayFunc>(base, PE_OpenDisplay);
  a.closeDisplay = hook<QmCloseDisplayFunc>(base, PE_CloseDisplay);
  a.showHideDisplay = hook<QmShowHideDisplayFunc>(base, PE_ShowHideDisplay);
  a.sizeMoveDisplay = hook<QmSizeMoveDisplayFunc>(base, PE_SizeMoveDisplay);
  a.setDisplayTitle = hook<QmSetDisplayTitleFunc>(base, PE_SetDisplayTitle);
  a.activateDisplay = hook<QmActivateDisplayFunc>(base, PE_ActivateDisplay);
  a.createPointer = hook<QmCreatePointerFunc>(base, PE_CreatePointer);
  a.freePointer = hook<QmFreePointerFunc>(base, PE_FreePointer);
  a.setPointer = hook<QmSetPointerFunc>(base, PE_SetPointer);
  a.showHidePointer = hook<QmShowHidePointerFunc>(base, PE_ShowHidePointer);
  a.movePointer = hook<QmMovePointerFunc>(base, PE_MovePointer);
  a.getMousePos = hook<QmGetMousePosFunc>(base, PE_GetMousePos);
  a.getQualifiers = hook<QmGetQualifiersFunc>(base, PE_GetQualifiers);
  a.bltBitMap = hook<QmBltBitMapFunc>(base, PE_BltBitMap);
  a.rectFill = hook<QmRectFillFunc>(base, PE_RectFill);
  a.writePixel = hook<QmWritePixelFunc>(base, PE_WritePixel);
  a.line = hook<QmLineFunc>(base, PE_Line);
  a.getMonitorInfo = hook<QmGetMonitorInfoFunc>(base, PE_GetMonitorInfo);
  a.freeMonitorInfo = hook<QmFreeMonitorInfoFunc>(base, PE_FreeMonitorInfo);
  a.grabScreenPixels = hook<QmGrabScreenPixelsFunc>(base, PE_GrabScreenPixels);
  a.freeGrabScreenPixels = hook<QmFreeGrabScreenPixelsFunc>(base, PE_FreeGrabScreenPixels);
  a.cls = hook<QmClsFunc>(base, PE_Cls);
  // RunMainLoopThroughAdapter calls this hook when it is non-null.
  a.adapterMainLoop = hook<QmAdapterMainLoopFunc>(base, PE_AdapterMainLoop);
  a.allocVideoBitMap = hook<QmAllocVideoBitMapFunc>(base, PE_AllocVideoBitMap);
  a.freeVideoBitMap = hook<QmFreeVideoBitMapFunc>(base, PE_FreeVideoBitMap);
  a.readVideoPixels = hook<QmReadVideoPixelsFunc>(base, PE_ReadVideoPixels);
  a.freeVideoPixels = hook<QmFreeVideoPixelsFunc>(base, PE_FreeVideoPixels);
  a.doVideoBitMapMethod = hook<QmDoVideoBitMapMethodFunc>(base, PE_DoVideoBitMapMethod);
  a.allocBitMap = hook<QmAllocBitMapFunc>(base, PE_AllocBitMap);
  a.freeBitMap = hook<QmFreeBitMapFunc>(base, PE_FreeBitMap);
  a.lockBitMap = hook<QmLockBitMapFunc>(base, PE_LockBitMap);
  a.unLockBitMap = hook<QmUnLockBitMapFunc>(base, PE_UnLockBitMap);
  a.getBitMapAttr = hook<QmGetBitMapAttrFunc>(base, PE_GetBitMapAttr);
  a.beginDoubleBuffer = hook<QmBeginDoubleBufferFunc>(base, PE_BeginDoubleBuffer);
  a.endDoubleBuffer = hook<QmEndDoubleBufferFunc>(base, PE_EndDoubleBuffer);
  a.flip = hook<QmFlipFunc>(base, PE_Flip);
}

// A plug-in can hold the display, requester and timer slots at once, so each slot is checked and
// cleared separately.
void ForgetDisplayAdapter(PluginBase* base) {
  if (!base) return;
  if (pluginContext.displayAdapter.base == base) SetActiveDisplayAdapter(nullptr);
  // An empty record has a null base, so GetRequesterAdapter answers null afterwards.
  if (pluginContext.requesterAdapter.base == base) pluginContext.requesterAdapter = {};
  if (pluginContext.timerAdapter == base) {
    pluginContext.timerAdapter = nullptr;
    // Drops the two timer trampolines together with the plug-in, since they would look up a
    // cleared timer adapter.
    SetTimerAdapterHooks(nullptr, nullptr);
  }
}

namespace {

// Shared by the requester and timer installs. It applies the display install's first four checks
// but ignores installationClosed.
ErrorCode checkInstallation(PluginBase* base, uint32_t capability, const char* kind) {
  if (!base) return ERR_WRONGUSAGE;
  if (pluginContext.appletVersion < ADAPTER_MIN_APPLET_VERSION) return ERR_OLDAPPLET;
  if (!(base->capabilities & capability)) return ERR_WRONGUSAGE;
  if (!pluginContext.installationOpen) return RefuseAdapter(kind);
  return ERR_NONE;
}

// Resolves the entry on every call, so it always reaches the current timer adapter. It answers 0
// when that entry resolves to null.
uintptr_t registerTimer(int32_t milliseconds, int32_t periodic, void* host) {
  auto f = hook<QmRegisterTimerFunc>(pluginContext.timerAdapter, PE_RegisterTimer);
  return f ? f(milliseconds, periodic, host) : 0;
}

// Like registerTimer, it looks the entry up per call and does nothing when there is none.
void freeTimer(uintptr_t timer) {
  auto f = hook<QmFreeTimerFunc>(pluginContext.timerAdapter, PE_FreeTimer);
  if (f) f(timer);
}

// Entry names of the requester hooks, in the loader's order.
struct HookName {
  const char* name;
  PluginEntryIndex index;
};
// Names are matched exactly and case-sensitively against this list; each maps to one entry index.
constexpr HookName REQUESTER_HOOKS[] = {
    {"SystemRequest", PE_SystemRequest}, {"FileRequest", PE_FileRequest},
    {"PathRequest", PE_PathRequest},     {"StringRequest", PE_StringRequest},
    {"ListRequest", PE_ListRequest},     {"FontRequest", PE_FontRequest},
    {"ColorRequest", PE_ColorRequest},   {"FreeRequest", PE_FreeRequest},
};

}  // namespace

// Installed only while the record's base is non-null.
const RequesterAdapter* GetRequesterAdapter() {
  return pluginContext.requesterAdapter.base ? &pluginContext.requesterAdapter : nullptr;
}

// A linear search of REQUESTER_HOOKS. An unknown name, no requester adapter or a bridged one all
// give null.
void* RequesterAdapterHook(const char* name) {
  PluginBase* base = pluginContext.requesterAdapter.base;
  if (!base || IsBridgedPlugin(base)) return nullptr;
  for (const HookName& h : REQUESTER_HOOKS)
    if (std::strcmp(h.name, name) == 0) return PluginEntryOf(base, h.index);
  return nullptr;
}

ErrorCode InstallRequesterAdapter(PluginBase* base, uint32_t flags) {
  ErrorCode error = checkInstallation(base, PLUGINCAPS_REQUESTERADAPTER, "requester");
  if (error != ERR_NONE) return error;
  const RequesterAdapter* current = GetRequesterAdapter();
  // A locked requester adapter refuses any replacement, including the same plug-in again.
  if (current && (current->flags & QM_REQADAPTER_LOCKED)) return RefuseAdapter("requester");
  // The new record replaces the old one whole, so the previous adapter's flags do not carry over.
  pluginContext.requesterAdapter = RequesterAdapter{base, flags};
  return ERR_NONE;
}

// The flags are ignored and no lock is checked, so a later timer adapter always replaces an
// earlier one.
ErrorCode InstallTimerAdapter(PluginBase* base, uint32_t) {
  ErrorCode error = checkInstallation(base, PLUGINCAPS_TIMERADAPTER, "timer");
  if (error != ERR_NONE) return error;
  pluginContext.timerAdapter = base;
  // After this, timers go through the trampolines above, which resolve entries from timerAdapter
  // at call time.
  SetTimerAdapterHooks(registerTimer, freeTimer);
  return ERR_NONE;
}
