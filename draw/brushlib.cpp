// The library opener "brush": its command table, constants and brush list,
// the GetAttribute reader of brushes and the hooks through which the display
// library realises, saves, restores and frees brushes around its windows.
#include "draw/draw_private.h"

namespace {

// FreeBrush(id): a brush that an operation still uses is hidden and freed
// when the operation ends.
int cmdFreeBrush(VmState* L) {
  // Unlike the internal frees in the making commands, which pass 0 before reusing an id, this
  // script-facing free passes 1 so that a brush still in use is deferred rather than torn down.
  CheckArgCount(L, 1, 1, 0, 0);
  return FreeBrushObject(L, GetObjectIdArg(L, 1, nullptr), 1);
}

// Both RegisterLibrary and VmRegisterFunctions walk this table up to its null entry, so a command
// added after that entry is never seen. The filter commands come from brushfilters.cpp and the
// making commands from brushmake.cpp.
const CommandTableEntry BRUSH_COMMANDS[] = {
    {"FreeBrush", cmdFreeBrush},
    {"ScaleBrush", CmdScaleBrush},
    {"RotateBrush", CmdRotateBrush},
    {"TransformBrush", CmdTransformBrush},
    {"SelectBrush", CmdSelectBrush},
    {"SelectMask", CmdSelectMask},
    {"SelectAlphaChannel", CmdSelectAlphaChannel},
    {"BeginDoubleBuffer", CmdBeginDoubleBuffer},
    {"Flip", CmdFlip},
    {"EndDoubleBuffer", CmdEndDoubleBuffer},
    {"DisplayBrush", CmdDisplayBrush},
    {"DisplayBrushPart", CmdDisplayBrushPart},
    {"CreateBrush", CmdCreateBrush},
    {"CopyBrush", CmdCopyBrush},
    {"LoadBrush", CmdLoadBrush},
    {"CreateBorderBrush", CmdCreateBorderBrush},
    {"CreateShadowBrush", CmdCreateShadowBrush},
    {"GrabDesktop", CmdGrabDesktop},
    {"ConvertToBrush", CmdConvertToBrush},
    {"GetBrushLink", CmdGetBrushLink},
    {"CreateTexturedBrush", CmdCreateTexturedBrush},
    {"CreateGradientBrush", CmdCreateGradientBrush},
    {"IsBrushEmpty", CmdIsBrushEmpty},
    {"ReduceAlphaChannel", CmdReduceAlphaChannel},
    {"WriteBrushPixel", CmdWriteBrushPixel},
    {"ReadBrushPixel", CmdReadBrushPixel},
    {"BrushToRGBArray", CmdBrushToRGBArray},
    {"RGBArrayToBrush", CmdRGBArrayToBrush},
    {"ChangeBrushTransparency", CmdChangeBrushTransparency},
    {"RasterizeBrush", CmdRasterizeBrush},
    {"TrimBrush", CmdTrimBrush},
    {"DeleteMask", CmdDeleteMask},
    {"DeleteAlphaChannel", CmdDeleteAlphaChannel},
    {"InvertAlphaChannel", CmdInvertAlphaChannel},
    {"InvertMask", CmdInvertMask},
    {"FloodFill", CmdFloodFill},
    {"CropBrush", CmdCropBrush},
    {"SaveBrush", CmdSaveBrush},
    {"SetBrushTransparency", CmdSetBrushTransparency},
    {"FlipBrush", CmdFlipBrush},
    {"ReplaceColors", CmdReplaceColors},
    {"SetAlphaIntensity", CmdSetAlphaIntensity},
    {"SetMaskMode", CmdSetMaskMode},
    {"QuantizeBrush", CmdQuantizeBrush},
    {"BarrelDistortBrush", CmdBarrelDistortBrush},
    {"PolarDistortBrush", CmdPolarDistortBrush},
    {"ArcDistortBrush", CmdArcDistortBrush},
    {"PerspectiveDistortBrush", CmdPerspectiveDistortBrush},
    {"OilPaintBrush", CmdOilPaintBrush},
    {"WaterRippleBrush", CmdWaterRippleBrush},
    {"BrushToMonochrome", CmdBrushToMonochrome},
    {"PixelateBrush", CmdPixelateBrush},
    {"SwirlBrush", CmdSwirlBrush},
    {"CharcoalBrush", CmdCharcoalBrush},
    {"SepiaToneBrush", CmdSepiaToneBrush},
    {"ModulateBrush", CmdModulateBrush},
    {"ContrastBrush", CmdContrastBrush},
    {"GammaBrush", CmdGammaBrush},
    {"SolarizeBrush", CmdSolarizeBrush},
    {"SharpenBrush", CmdSharpenBrush},
    {"EdgeBrush", CmdEdgeBrush},
    {"EmbossBrush", CmdEmbossBrush},
    {"BlurBrush", CmdBlurBrush},
    {"BrushToGray", CmdBrushToGray},
    {"InvertBrush", CmdInvertBrush},
    {"MixBrush", CmdMixBrush},
    {"TintBrush", CmdTintBrush},
    {nullptr, nullptr},
};

// These are the script-visible names of the mask modes (0 to 5) and the selection modes (0 to 2).
// VANILLACOPY is -1, apart from both ranges. The null entry ends the list.
const ConstantTableEntry BRUSH_CONSTANTS[] = {
    {"MASKVISIBLE", nullptr, 0},    {"MASKINVISIBLE", nullptr, 1},  {"MASKVANILLACOPY", nullptr, 2},
    {"MASKXOR", nullptr, 3},        {"MASKAND", nullptr, 4},        {"MASKOR", nullptr, 5},
    {"VANILLACOPY", nullptr, -1},   {"SELMODE_NORMAL", nullptr, 0}, {"SELMODE_COMBO", nullptr, 1},
    {"SELMODE_LAYERS", nullptr, 2}, {nullptr, nullptr, 0},
};

// Forwards both arguments unchanged to RealizeDeferredBrushes. Deferred brushes are those that
// LoadBrush adds while start-up preloads, and this hook gives them their bitmaps later.
ErrorCode realize(int forceSoftware, int skip) {
  return RealizeDeferredBrushes(forceSoftware, skip);
}

// The display library calls these hooks in four roles, in this order of fields: realise deferred
// brushes, save hardware brushes, restore them and free display-bound brushes.
const DisplayBrushHooks BRUSH_HOOKS = {realize, SaveHardwareBrushes, RestoreHardwareBrushes,
                                       FreeDisplayBrushes};

}  // namespace

ErrorCode OpenBrushLibrary(VmState* L) {
  // The library is registered first. If this fails, nothing is added to the VM and no hooks are
  // installed.
  if (ErrorCode e = RegisterLibrary(BRUSH_COMMANDS, "brush")) return e;
  VmRegisterFunctions(L, nullptr, BRUSH_COMMANDS, 0);
  VmRegisterConstants(L, BRUSH_CONSTANTS, 0);
  // A brush freed while layers show it stays listed for them, hidden.
  auto hidden = [](const ObjectHead* h) {
    // The cast requires every entry in the brush list to be a BrushObject that begins with its
    // ObjectHead.
    return reinterpret_cast<const BrushObject*>(h)->releasePending != 0;
  };
  if (ErrorCode e = RegisterObjectList(&drawContext.brushes, hidden)) return e;
  // GetAttribute on a brush reaches ReadBrushAttribute through this reader.
  if (ErrorCode e = RegisterAttributeReader(OBJTYPE_BRUSH, ReadBrushAttribute)) return e;
  SetDisplayBrushHooks(&BRUSH_HOOKS);
  // This installs the get, add, select-output and draw-part hooks that the background-picture
  // commands use.
  InstallBGPicBrushHooks();
  RegisterBrushLayerKinds();
  // The state is stored only after every registration has succeeded. An early return leaves
  // drawContext.state as it was.
  drawContext.state = L;
  return ERR_NONE;
}
