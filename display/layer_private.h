// What the layer files share (layer.cpp: records and list; layerredraw.cpp:
// composing and dirty rectangles; layertransform.cpp: transforms and
// re-rendering; layercmds.cpp: the "layers" commands; layermove.cpp: move
// lists and show/hide). Used inside display/ and by tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "display/display.h"

// ---- Library state ----

constexpr int32_t LAYER_KIND_TYPES = 64;  // layer type codes lie below this
constexpr int32_t MOVELIST_ENTRIES = 512;

struct MoveEntry {
  int32_t type;
  ObjectId id;  // layer entries: number is a layer position
  int32_t x, y;
  int32_t handled;
  int32_t frame;
  int32_t x1, y1, x2, y2;  // the rectangle the step dirtied (inclusive)
  int32_t hasRect;         // a flag, so that any real rectangle is refreshed
  int32_t merged;
};
struct MoveList {
  ObjectHead head;  // type OBJTYPE_MOVELIST; next links the global list
  int32_t count;
  MoveEntry entries[MOVELIST_ENTRIES];
};

struct LayerContext {
  const LayerKind* kinds[LAYER_KIND_TYPES];
  LayerBodyTest bodyTests[LAYER_KIND_TYPES];
  LayerImageMargin imageMargins[LAYER_KIND_TYPES];
  LayerImageKey imageKeys[LAYER_KIND_TYPES];
  DirtyList shared;      // areas that multi-layer removals collect
  ObjectList moveLists;  // MoveList records in the order they were made
  uint64_t cacheBuilds;  // derived bitmaps built (filtered, bordered, shadow)
  const LayerBrushServices* brushes;
  int32_t opened;
  const LayerAnimServices* anims;
  LayerTextAttributeReader textAttributes;   // null until the text library opens
  LayerTextAttributeReader videoAttributes;  // null until the video library opens
  struct ShownObjects* shown;                // the layers of each shown object (layerindex.cpp)
};
extern LayerContext layerContext;
// Puts the layer state back to its start (the display context's free).
void ResetLayerContext();

const LayerKind* GetLayerKind(int32_t type);
// The registered body test of a type; null when none.
LayerBodyTest GetLayerBodyTest(int32_t type);
LayerImageMargin GetLayerImageMargin(int32_t type);
LayerImageKey GetLayerImageKey(int32_t type);
// The current background picture of the layer functions: the picture
// selected as output in layers mode, else the current display's.
BGPic* GetLayerPicture();
DisplayRecord* GetLayerDisplay();
// Whether the display draws the layers of the picture at its own scale: it
// scales by layers to a scaled size, shows the picture, and a scale factor
// is not 1. Such layers have a display state of their own.
inline bool DisplayScalesLayers(const DisplayRecord* d, const BGPic* pic) {
  return d && d->layerscale && d->scaleWidth > 0 && d->scaleHeight > 0 && pic && pic == d->bgpic &&
         (d->scaleX != 1.0 || d->scaleY != 1.0);
}
// Whether the display scales by its layers to a scaled size: then a
// script's point lies, on the display, in the pixel PointPixel gives.
inline bool LayerScaleMapsPoints(const DisplayRecord* d) {
  return d && d->layerscale && d->scaleWidth > 0 && d->scaleHeight > 0;
}
// The display pixel a picture coordinate (a point, fractions allowed)
// lies in at a scale factor: floor(v * factor), as ScaledDisplayEdge takes
// a product a rounding error below a whole number as that number (down, so
// a point left of or above the picture stays outside it), held to 32 bits.
// The window pointer over that display pixel is at the coordinate again
// (WindowPointToDisplay).
int32_t PointPixel(double v, double factor);
// The size the script places the picture's layers in: the picture's own
// size, also on a display that scales its layers, which holds the picture
// and the layers' display states at its window's size.
inline int32_t LayerPlacementWidth(const BGPic* pic) { return pic ? pic->sourceWidth : 0; }
inline int32_t LayerPlacementHeight(const BGPic* pic) { return pic ? pic->sourceHeight : 0; }
// A layer coordinate of the script, for a layer (or group of layers) of
// `size` in the script's pixels with the anchor: KEEPPOSITION and the
// relative band 95001 to 104999 are given back for the caller to apply, a
// position constant is resolved against the picture's placement size, and
// any other coordinate stays.
int32_t ResolveLayerCoordinate(int32_t value, int32_t size, const BGPic* pic, double anchor,
                               bool vertical);

// ---- Records and the list (layer.cpp) ----

inline qmLayer* FirstLayer(const BGPic* pic) {
  Node* n = pic->layers.head;
  return n && n->succ ? reinterpret_cast<qmLayer*>(n) : nullptr;
}
inline qmLayer* NextLayer(const qmLayer* layer) {
  Node* n = layer->node.succ;
  return n && n->succ ? reinterpret_cast<qmLayer*>(n) : nullptr;
}
inline qmLayer* LastLayer(const BGPic* pic) {
  Node* n = pic->layers.tailPred;
  return n && n->pred ? reinterpret_cast<qmLayer*>(n) : nullptr;
}
inline qmLayer* PrevLayer(const qmLayer* layer) {
  Node* n = layer->node.pred;
  return n && n->pred ? reinterpret_cast<qmLayer*>(n) : nullptr;
}
qmLayer* GetLayerByIndex(const BGPic* pic, int32_t position);
int32_t CountLayers(const BGPic* pic);
int32_t GetLayerPosition(const qmLayer* layer);  // in the current picture, -1 none
int32_t FindLayerByName(const BGPic* pic, const char* name);
ErrorCode AssignLayerName(qmLayer* layer, const char* name);
// The group name (at most 255 characters; "" leaves the group). A name that
// another layer has as its name: ERR_GROUPNAMEUSED.
ErrorCode AssignLayerGroup(qmLayer* layer, const char* group);
// Stores a copy of the group name (null or "": none) without the checks;
// on ERR_MEM the layer keeps its group.
ErrorCode SetLayerGroupName(qmLayer* layer, const char* group);
// The layer's own transform record, made (as the plain transform) when it
// has none; null on ERR_MEM. Changes written into it are kept until
// TrimLayerTransform drops a record that is the plain one again.
DisplayTransform* OwnLayerTransform(qmLayer* layer);
void TrimLayerTransform(qmLayer* layer);
// A layer argument: a 1-based position, or a layer's name, looked up like a
// number: an unknown name is ERR_FINDLAYER (the name its argument),
// returned. Another type raises ERR_STRORNUM.
ErrorCode GetLayerIdArg(VmState* L, int index, const BGPic* pic, int32_t* position);
ErrorCode GetLayerArgOrGroup(VmState* L, int index, const BGPic* pic, qmLayer** out,
                             int32_t* cursor, int32_t* isGroup);
void FreeImageState(VmState* L, int32_t type, LayerImageState* state);
void FreeLayerImageStates(VmState* L, qmLayer* layer);
void FreeLayerBitmaps(qmLayer* layer);
void FreeLayerBorderImages(qmLayer* layer);
void FreeLayerShadowBitmap(qmLayer* layer);
// Every derived bitmap of every state: after any change of the layer's look.
void FreeLayerCaches(qmLayer* layer);
void ForgetLayerClipRegion(ClipRegion* region);
void FreeAllLayers(VmState* L, BGPic* pic, int withButtons, int flush);
enum : uint32_t {
  DEFER_BRUSHES = 1,
  DEFER_ANIMS = 2,
  DEFER_TEXTOBJECTS = 4,
  DEFER_BGPICS = 8,
  DEFER_VIDEOS = 16
};
void FlushDeferredFrees(VmState* L, uint32_t kinds);
uint32_t DeferKindOfType(int32_t type);
ErrorCode CopyLayerStyleFields(qmLayer* to, const qmLayer* from);
// A typed copy of the state's geometry and kind data, bitmap pointers
// cleared; null when out of memory.
LayerImageState* CopyLayerImageState(int32_t type, const LayerImageState* from);
// Draws the layers of the picture again in full, with the display and the
// picture current; the first error.
ErrorCode RerenderAllLayers(VmState* L, DisplayRecord* display, BGPic* pic);
// Makes the layer again in place (same position, look, name and
// filters) from a new bitmap, which it takes over (freed on failure).
ErrorCode RemakeLayerInPlace(VmState* L, DisplayRecord* display, qmLayer** layer,
                             BitmapHandle* bitmap);
// Unlinks and frees one layer record (its states, name, references).
void DestroyLayer(VmState* L, qmLayer* layer);
// Asks for all of the layer's record at once: a removal reads most of its
// fields one after another, and among 10^5 layers the record is seldom in
// the cache, so that it then waits on memory once, not once a line.
void PrefetchLayerRecord(const qmLayer* layer);
// Asks for what removing the layer reads and writes besides its record:
// its display state and the links of the layers beside it in its list and
// among the layers of its object.
void PrefetchLayerSurroundings(const qmLayer* layer);
// The live layer whose record has the slot number (qmLayer::poolSlot).
qmLayer* LayerInSlot(uint32_t slot);
// Whether the pointer names a layer record in use; the record is not read,
// so it may be asked of a layer that may have been removed.
bool IsLayerRecord(const qmLayer* layer);

// ---- Rectangles and redraw (layerredraw.cpp) ----

struct LayerRect {
  int32_t x, y, width, height;  // width -1: empty
};
bool IntersectRects(const LayerRect& a, const LayerRect& b, LayerRect* out);
// Whether two rectangles share a pixel (an empty one shares none). Inline:
// the look-ups by area test every layer filed where they look.
inline bool RectsOverlap(const LayerRect& a, const LayerRect& b) {
  return a.width > 0 && a.height > 0 && b.width > 0 && b.height > 0 &&
         int64_t{a.x} < int64_t{b.x} + b.width && int64_t{b.x} < int64_t{a.x} + a.width &&
         int64_t{a.y} < int64_t{b.y} + b.height && int64_t{b.y} < int64_t{a.y} + a.height;
}
void UniteRect(LayerRect* into, const LayerRect& with);
inline LayerRect StateRect(const LayerImageState* s) { return {s->x, s->y, s->width, s->height}; }

enum : uint32_t {
  REDRAW_NOSPRITES = 0x1,
  REDRAW_SCALEDBACKGROUND = 0x4,
  REDRAW_NOSCALEDBACKGROUND = 0x8,
  REDRAW_SOURCESIZE = 0x10,
  REDRAW_MARKEDSPRITES = 0x20,
  REDRAW_ONLYBACKGROUND = 0x40,
};
void Redraw(VmState* L, DisplayRecord* display, BGPic* pic, BitmapHandle* dest, int32_t x,
            int32_t y, int32_t width, int32_t height, uint32_t flags);
// Redraw into a bitmap that holds only a part of the picture: its top-left
// pixel is the picture's point (originX, originY), and only the rectangle's
// pixels that it holds are composed, as Redraw composes them into a bitmap
// of the picture's size. The cost follows the rectangle, not the picture.
void RedrawAt(VmState* L, DisplayRecord* display, BGPic* pic, BitmapHandle* dest, int32_t originX,
              int32_t originY, int32_t x, int32_t y, int32_t width, int32_t height, uint32_t flags);
void RefreshLayerRect(VmState* L, int32_t x, int32_t y, int32_t width, int32_t height,
                      uint32_t flags);
void RefreshDirtyRects(VmState* L, DirtyList* list);
// The layer's area with its shadow and border; for the display state it is
// also filed in the picture's layer index (LayerBoundsOf only computes).
void GetLayerBounds(VmState* L, qmLayer* layer, LayerImageState* state, LayerRect* out);
void LayerBoundsOf(const qmLayer* layer, const LayerImageState* state, LayerRect* out);
int IsLayerUncovered(const BGPic* pic, const qmLayer* layer);
ErrorCode GetLayerImageBitmaps(VmState* L, qmLayer* layer, LayerImageState* state, int useFiltered,
                               int useTransformed, int32_t frame, LayerTriple* out, int32_t* width,
                               int32_t* height, int32_t* fromSource);
// The bitmap the redraw composes into (made at the picture's size).
BitmapHandle* GetComposeBuffer(DisplayRecord* display);
// SafeBlt's layers step and the area refresh: the stack composed over the
// rectangle of the display's picture, then shown.
void LayerBlitRefresh(void* state, DisplayRecord* display, int32_t x, int32_t y, int32_t width,
                      int32_t height);
// The whole stack composed into the window bitmap (a display with layers),
// with the composer's flags (REDRAW_*).
void RedrawDisplayLayers(DisplayRecord* display, uint32_t flags);
// The background that the display composes the picture's layers over in
// place of the picture's own bitmap (layers burnt in by FreeLayers, or what
// was drawn before layers went on), or null. One kept at another size than
// the picture's now is freed.
BitmapHandle* DisplayedBackground(DisplayRecord* display, const BGPic* pic);
// Layers going on over a window drawn into while they were off: what the
// window shows becomes the background they lie over. ERR_BITMAP when it
// cannot be kept.
ErrorCode KeepDrawnBackground(DisplayRecord* display);
// Installs the layer composing into SafeBlt's layers flag and the region
// hooks of the graphics library.
void InstallLayerHooks();

// ---- The layer index (layerindex.cpp) ----

// Links the layer into the picture's list: position -1 or past the top on
// top, 1 (or 0) at the bottom, n after the (n-1)-th layer. ERR_MEM, with
// the layer in no list or index, when memory runs out.
ErrorCode LinkLayer(BGPic* pic, qmLayer* layer, int32_t position);
// Takes the layer out of its picture's list (a layer in none: nothing).
void UnlinkLayer(qmLayer* layer);
// Moves the layer to a 1-based position of its list (past the top: on top).
void RestackLayer(qmLayer* layer, int32_t position);
// The two layers of one list exchange their places.
void SwapLayerPlaces(qmLayer* a, qmLayer* b);
// The layer's 0-based place in the picture's list, -1 when not there.
int32_t LayerIndexOf(const BGPic* pic, const qmLayer* layer);
qmLayer* LayerAtIndex(const BGPic* pic, int32_t index);
// Files the layer under its current bounds (the display state's, as
// GetLayerBounds computes them).
void FileLayerArea(qmLayer* layer, const LayerRect& bounds);
inline void FileLayerArea(qmLayer* layer) {
  if (!layer->display) return;
  LayerRect bounds;
  LayerBoundsOf(layer, layer->display, &bounds);
  FileLayerArea(layer, bounds);
}
// The layer's bounds on its display state as last computed: those it is
// filed under, read from its record alone, or computed when it is filed
// under none.
void LastLayerBounds(const qmLayer* layer, LayerRect* out);
// The layers whose filed area meets the rectangle, bottom first.
void FindLayersInArea(const BGPic* pic, const LayerRect& area, std::vector<qmLayer*>* out);
// After a linked layer is given a name or a group, or loses one: the name
// look-ups see it.
void NoteLayerNamed(qmLayer* layer);
// The lowest layer of the picture with the name (compared without case),
// or null.
qmLayer* FindNamedLayer(const BGPic* pic, const char* name);
// Whether a layer of the picture other than self has the name, or with
// groups has it as its group name.
bool IsLayerNameTaken(const BGPic* pic, const qmLayer* self, const char* name, bool groups);
// The layers of the picture in the group, in no order.
void FindGroupLayers(const BGPic* pic, const char* group, std::vector<qmLayer*>* out);
// The first of the layers of any picture that show the object (a brush
// part shows its brush, a picture part its picture: types LAYER_BRUSH and
// OBJECT_BGPIC), the others following it through sameObjectNext; null
// when none does.
qmLayer* FirstLayerShowing(int32_t type, ObjectId id);
// The top layer of the picture of that very type (a brush part is not a
// brush) that shows the object, or null; costs what the object's layers
// cost.
qmLayer* TopLayerShowing(const BGPic* pic, int32_t type, ObjectId id);
void FreeShownObjects();
// Whether a layer of the picture waits to be shown (made while the
// picture is the output); walks the layers only after one was made so.
bool AnyLayerPending(const BGPic* pic);

// ---- Transforms (layertransform.cpp) ----

void ComputeLayerTransform(DisplayTransform* transform, int32_t width, int32_t height);
// Shear flag and decomposed scales of a matrix (see layertransform.cpp).
struct DecomposedTransform {
  int32_t shear;
  double angle, scaleX, scaleY;
};
DecomposedTransform DecomposeTransform(const DisplayTransform& transform);
enum : uint32_t {
  RENDER_DISPLAYSCALE = LAYERRENDER_DISPLAYSCALE,
  RENDER_TRANSFORM = 2,
  RENDER_BASESIZE = 4
};
ErrorCode RenderLayerImage(VmState* L, qmLayer* layer, uint32_t mode, DisplayRecord* display);
ErrorCode RenderLayerState(VmState* L, qmLayer* layer, LayerImageState* state,
                           DisplayTransform transform, uint32_t flags);
void SetLayerOffset(qmLayer* layer, LayerImageState* state, int32_t x, int32_t y);
// Puts the display state of a layer whose unscaled state moved where that
// lands on the display; an image that takes another size there is drawn
// again (failing that, it keeps its size).
void PlaceDisplayState(VmState* L, qmLayer* layer, DisplayRecord* display);
// A shape layer whose whole image was too large to keep holds only the
// part the display could show (at the picture's size; a display scaling
// its layers cuts its own state too): moved, it is drawn again from its
// geometry where it now lies.
void RedrawCutShape(VmState* L, qmLayer* layer, DisplayRecord* display);
// Whether the layer is such a shape, kept only where the display shows it,
// or a line reaching past the picture (cut to it when far larger).
bool IsCutShape(const qmLayer* layer);
ErrorCode RerenderLayerImage(VmState* L, qmLayer* layer);
// The picture's layers are shown at its own size again (the display left
// layer scaling): a display state of their own is freed.
void UnscaleLayerStates(VmState* L, BGPic* pic);
// Before a layer is drawn into: a layer that draws itself from a record
// (text, text object, shape, path) becomes a brush layer showing a brush of
// its own with its image, so that what is drawn into it stays when it is
// drawn again. ERR_RENDERADLAYER while an async drawing draws into it.
ErrorCode MakeLayerDrawable(VmState* L, qmLayer* layer);

// ---- Images shared at a display's scale (scaledimages.cpp) ----

// What makes the pixels of a layer's image at a display's scale drawn from
// a source object: the object (brush parts under LAYER_BRUSH) and its
// bitmaps, the frame and part shown, the transform it is drawn through
// (its matrix at the display's scale), the size it is fitted to.
struct ScaledImageKey {
  int32_t type;
  ObjectId id;
  const BitmapHandle *source, *mask, *alpha;
  int32_t frame, partX, partY, partWidth, partHeight;
  DisplayTransform transform;
  int32_t width, height;
  // The bytes of a kind's image key (RegisterLayerImageKey); empty for
  // the kinds that show an object.
  std::string content;
  // A bitmap sampled by the display's rule: the image pixel each of its
  // columns and rows shows (they follow where it lies), else empty.
  std::string sampling;
};
// The size of such an image (text keeps the box of its font: not always
// the size it is filed under).
struct ScaledImageSize {
  int32_t width, height;
};
// The image filed under the key, held once more, made the state's drawn
// image (the one it had let go), and its size; false when none is.
bool HoldScaledImage(const ScaledImageKey& key, LayerImageState* state, ScaledImageSize* size);
// Files the image just drawn for a state under the key, held by that
// state; out of memory it stays the state's own.
// ReleaseTransformedLayerImage lets go.
void ShareScaledImage(const ScaledImageKey& key, LayerImageState* state,
                      const ScaledImageSize& size);
// The object changes or goes while layers show it: its images are no
// longer found (the states holding them keep them).
void ForgetScaledImagesOf(int32_t type, ObjectId id);
// The shared images some state holds.
int64_t CountSharedScaledImages();

// ---- Core operations and commands (layercmds.cpp) ----

// The output-target check of the layer commands (1082, 1339, 1147, 1167,
// then 1078 when layers are off).
ErrorCode CheckLayerOutput(int checkLayersOn);
ErrorCode InsertLayerObject(VmState* L, int32_t position, int32_t type, ObjectId id, int32_t x,
                            int32_t y, int noRefresh, int hidden, qmLayer** out);
// The same for an anim layer showing the frame (from 0).
ErrorCode InsertLayerObjectFrame(VmState* L, int32_t position, int32_t type, ObjectId id,
                                 int32_t frame, int32_t x, int32_t y, int noRefresh, int hidden,
                                 qmLayer** out);
void DeleteLayer(VmState* L, qmLayer* layer, int noRefresh, LayerRect* outRect, DirtyList* list,
                 int stopVideo);
ErrorCode UndoLayerEntry(VmState* L, int32_t type, ObjectId id, int32_t level, int noRefresh,
                         LayerRect* outRect);
ErrorCode SwapLayersCore(VmState* L, int32_t a, int32_t b);
void MoveLayerTo(VmState* L, qmLayer* layer, LayerRect* outRect, int32_t x, int32_t y,
                 int noRefresh, uint32_t relative, DirtyList* list);
ErrorCode ClearLayersCore(VmState* L, int keep);
int MoveLayerToZ(qmLayer* layer, int32_t position);
// The per-layer commands (layerops.cpp) into the table on the stack.
ErrorCode RegisterLayerOpCommands(VmState* L);
int PixelCollision(int32_t x1, int32_t y1, int32_t width1, int32_t height1, BitmapHandle* mask1,
                   BitmapHandle* alpha1, int32_t partX1, int32_t partY1, int32_t x2, int32_t y2,
                   int32_t width2, int32_t height2, BitmapHandle* mask2, BitmapHandle* alpha2,
                   int32_t partX2, int32_t partY2, const ClipRegion* clip1,
                   const ClipRegion* clip2);

// ---- Move lists and show/hide (layermove.cpp) ----

MoveList* FindMoveList(ObjectId id);
// Appends a step (the per-layer commands fill lists through this).
ErrorCode AddMoveEntry(MoveList* list, const MoveEntry& entry);
ErrorCode NewMoveList(ObjectId id, int automatic, MoveList** out);
ErrorCode ShowHideLayers(VmState* L, int32_t x, int32_t y, int32_t hide);
void DoMoveLayerStep(VmState* L, MoveEntry* entry, int frameIsVisibility);
int CmdDoMove(VmState* L);
int CmdClearMove(VmState* L);
int CmdShowLayer(VmState* L);
int CmdHideLayer(VmState* L);
void FreeMoveLists();
ErrorCode RegisterMoveListReader();

// ---- Layer styles (layerstyle.cpp, layerstyleget.cpp) ----

const LayerStyleHooks* GetLayerStyleHooks(int32_t type);
// Applies the style table at the stack index to the layer (which a content
// change replaces: *layer is then the new one). Group tables read only the
// fields every layer has. The dirty areas go to the list; the kinds of
// replaced objects are added to deferFlags.
ErrorCode ApplyLayerStyle(VmState* L, qmLayer** layer, int table, int group, uint32_t* deferFlags,
                          DirtyList* list);
// The pairs of layer (position, name or group) and table in the arguments
// 1..nargs; refreshes the areas at the end unless told not to.
ErrorCode SetLayerStyleCore(VmState* L, int nargs, int noRefresh);
// Pushes the style table of the layer.
void PushLayerStyle(VmState* L, qmLayer* layer);
int CmdGetLayerStyle(VmState* L);
ErrorCode RegisterLayerStyleCommands(VmState* L);
