// Shape and line layers: what a shape drawn on a display with layers
// becomes. The layer keeps a record of the shape (its style copy, colour,
// size, radii, angles, corners, vertices or end points) and draws it again
// from that record through the shape renderer whenever the layer needs a
// new image (a transform, a display scale, a change of its settings), so a
// scaled shape stays sharp. The image is taken from the renderer through
// the shape capture instead of going to the output.
//
// Invariant: every image state of a shape layer owns its own copy of the
// record (and of the vertex array), freed with the state. The style is
// shared: a record holds a reference to one shared record of it, which
// goes with its last reference, and shapes drawn one after another in one
// style share one record, so that many small shapes do not each keep the
// whole style.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "draw/shape_private.h"
#include "draw/shapelayer_private.h"

ShapeCapture* activeShapeCapture = nullptr;

namespace {

// Sets the capture for the duration of one drawing, whatever way it ends.
struct CaptureScope {
  explicit CaptureScope(ShapeCapture* c) : saved(activeShapeCapture) { activeShapeCapture = c; }
  ~CaptureScope() { activeShapeCapture = saved; }
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;
  ShapeCapture* saved;
};

// A shared style: the style first, so that a record's pointer to the style
// is one to the whole.
struct SharedStyle {
  DrawStyle style;
  int32_t refs;
};

// The style shared last: the next shape drawn in the same style shares it.
// It holds no reference of its own.
SharedStyle* lastShared = nullptr;

SharedStyle* holderOf(const DrawStyle* style) {
  return reinterpret_cast<SharedStyle*>(const_cast<DrawStyle*>(style));
}

void freeRecord(ShapeLayerRecord* rec) {
  if (!rec) return;
  ReleaseDrawStyle(rec->style);
  FreeMemory(rec->vertices);
  FreeMemory(rec);
}

// The descriptor of the recorded shape with its box at x, y of width x
// height, drawn through the transform (the object style is the caller's).
void describeRecord(const ShapeLayerRecord* rec, int32_t x, int32_t y, int32_t width,
                    int32_t height, const DisplayTransform& transform, ShapeDescriptor* d) {
  d->kind = rec->kind;
  d->lineBased = rec->lineBased;
  // A box's route follows the matrix it is drawn with now: a box that
  // the layer's transform or the display's scale turns or scales is
  // outlined as a polygon, as such a box drawn straight is (the other
  // route draws a sharp box only at its own size).
  if (rec->kind == SHAPE_BOX) {
    const double m[4] = {transform.m11, transform.m12, transform.m21, transform.m22};
    d->lineBased = BoxRoute(rec->style, rec->corners, m);
  }
  d->x = x;
  d->y = y;
  d->placedX = d->placedY = true;
  d->width = width;
  d->height = height;
  d->rx = rec->rx;
  d->ry = rec->ry;
  d->startAngle = rec->startAngle;
  d->endAngle = rec->endAngle;
  std::copy(rec->corners, rec->corners + 4, d->corners);
  if (rec->vertices) d->vertices.assign(rec->vertices, rec->vertices + rec->vertexCount);
  d->color = rec->color;
  d->clockwise = rec->clockwise;
  d->style = rec->style;
  d->transform = &transform;
}

// What of a layer drawn at the display's scale the display can show.
bool shownBounds(const qmLayer* layer, ShapeCapture* bounds) {
  LayerShownArea area{};
  if (!GetLayerShownArea(GetOutputDisplay(), layer, &area)) return false;
  bounds->bounded = true;
  bounds->left = area.left;
  bounds->top = area.top;
  bounds->right = area.right;
  bounds->bottom = area.bottom;
  return true;
}

// How far a layer's border and shadow reach beyond its image.
int64_t effectsReach(const BorderStyle& border, const ShadowStyle& shadow) {
  double reach = 0;
  if (border.on) reach += std::fabs(static_cast<double>(border.size));
  if (shadow.on)
    reach += std::fabs(static_cast<double>(shadow.size)) + std::fabs(shadow.radius) + 2;
  return static_cast<int64_t>(std::min(reach, 1073741824.0));
}

// What of a shape layer whose whole image is too large to keep the display
// can show: the picture grown by what the layer's border and shadow reach
// in from beyond it, as a display scaling its layers keeps of its own
// state (which is drawn from the geometry, not from this image). False
// where the image is kept whole: under filters, which work on all of it.
bool pictureBounds(const BorderStyle& border, const ShadowStyle& shadow, bool filtered,
                   ShapeCapture* bounds) {
  const DisplayRecord* d = GetOutputDisplay();
  if (!d || filtered) return false;
  const int64_t m = 4 + effectsReach(border, shadow);
  int32_t w = 0, h = 0;
  ShapeOutputSize(&w, &h);
  bounds->bounded = true;
  bounds->left = -m;
  bounds->top = -m;
  bounds->right = int64_t{w} + m;
  bounds->bottom = int64_t{h} + m;
  return true;
}

// Draws a layer's shape at the picture's size: whole, as a layer may be
// moved to show any part of it, when its image is of an ordinary size; a
// shape whose image is far larger than the picture is drawn only where
// the display can show it (see pictureBounds), as it is on a window, so
// that it costs what is seen, and is drawn again from its record when
// moved (the display side finds its image short of its box). A line cuts
// itself (DrawLineCore, by the picture grown by its reach). Under filters,
// which work on all of it, a shape is kept whole.
ErrorCode drawKept(VmState* L, const ShapeLayerRecord* rec, int32_t x, int32_t y, int32_t width,
                   int32_t height, const DisplayTransform& transform, LayerTriple* out,
                   int32_t* outX, int32_t* outY, int32_t* outWidth, int32_t* outHeight,
                   const BorderStyle& border, const ShadowStyle& shadow, bool filtered) {
  ShapeCapture bounds;
  if (rec->kind != SHAPE_LINE && pictureBounds(border, shadow, filtered, &bounds))
    return DrawShapeRecord(L, rec, x, y, width, height, transform, out, outX, outY, outWidth,
                           outHeight, &bounds);
  ShapeCapture whole;
  whole.effectsReach = effectsReach(border, shadow);
  const ErrorCode e = DrawShapeRecord(L, rec, x, y, width, height, transform, out, outX, outY,
                                      outWidth, outHeight, &whole);
  if (e != ERR_BITMAP || rec->kind == SHAPE_LINE ||
      !pictureBounds(border, shadow, filtered, &bounds))
    return e;
  return DrawShapeRecord(L, rec, x, y, width, height, transform, out, outX, outY, outWidth,
                         outHeight, &bounds);
}

// What the layer's image has round the shape's body box (its anti-aliased
// edge, an outline's outer half): the box lies at the anchored corner of
// the state with the requested size. None for a line, whose image is its
// own coverage, and none where the image does not hold the whole box.
void shapeBodyMargin(const qmLayer* layer, const LayerImageState* state, int32_t margin[4]) {
  std::fill(margin, margin + 4, 0);
  const auto* rec = static_cast<const ShapeLayerRecord*>(state->kindData);
  if (!rec && layer->base) rec = static_cast<const ShapeLayerRecord*>(layer->base->kindData);
  if (!rec || rec->kind == SHAPE_LINE) return;
  const int64_t m[4] = {
      int64_t{state->anchoredX} - state->x, int64_t{state->anchoredY} - state->y,
      int64_t{state->x} + state->width - state->anchoredX - state->requestedWidth,
      int64_t{state->y} + state->height - state->anchoredY - state->requestedHeight};
  for (int64_t v : m)
    if (v < 0 || v > 1024) return;
  for (int i = 0; i < 4; ++i) margin[i] = static_cast<int32_t>(m[i]);
}

// Which source pixel each window pixel from `from` to `to` shows: the
// picture pixel p covers the window's [floor(p f), floor((p + 1) f)); the
// source starts at picture pixel `origin` and is `size` pixels long, and
// window pixels of no source pixel get -1.
std::vector<int32_t> windowToSource(int64_t from, int64_t to, double f, int64_t origin,
                                    int32_t size) {
  std::vector<int32_t> of(static_cast<size_t>(to - from), -1);
  int64_t p = static_cast<int64_t>(std::floor(static_cast<double>(from) / f)) - 1;
  while (ScaledDisplayEdge(p, f) > from) --p;
  for (; ScaledDisplayEdge(p, f) < to; ++p) {
    const int64_t e0 = std::max(ScaledDisplayEdge(p, f), from);
    const int64_t e1 = std::min(ScaledDisplayEdge(p + 1, f), to);
    if (p < origin || p >= origin + size) continue;
    for (int64_t w = e0; w < e1; ++w) of[static_cast<size_t>(w - from)] = int32_t(p - origin);
  }
  return of;
}

// The sharp line's image at the picture's size (sx, sy of sw x sh), every
// pixel shown as the window pixels the rule gives it: cols and rows say
// which source pixel each window pixel shows.
ErrorCode expandImage(const LayerTriple& src, int32_t sw, int32_t sh,
                      const std::vector<int32_t>& cols, const std::vector<int32_t>& rows,
                      LayerTriple* out) {
  const auto W = static_cast<int32_t>(cols.size()), H = static_cast<int32_t>(rows.size());
  OwnedBitmap pixels(AllocBitmap(W, H, 0, nullptr));
  if (!pixels) return ERR_BITMAP;
  // Window pixels of no source pixel (a part of a cut image) stay clear,
  // so the image needs a plane saying so.
  bool partial = false;
  for (int32_t c : cols) partial |= c < 0;
  for (int32_t r : rows) partial |= r < 0;
  OwnedBitmap mask(src.mask || (partial && !src.alpha)
                       ? AllocBitMask(pixels.get(), W, H, 1, nullptr, 0)
                       : nullptr);
  OwnedBitmap alpha(src.alpha ? AllocAlphaChannel(W, H, 1, nullptr, 0) : nullptr);
  if ((src.mask || (partial && !src.alpha)) && !mask) return ERR_ALLOCMASK;
  if (src.alpha && !alpha) return ERR_ALLOCALPHA;
  struct Plane {
    BitmapHandle *from, *to;
  } planes[3] = {{src.bitmap, pixels.get()}, {src.mask, mask.get()}, {src.alpha, alpha.get()}};
  for (const Plane& plane : planes) {
    if (!plane.to) continue;
    BitmapLock in{}, into{};
    if (plane.from && !LockBitmap(plane.from, 1, &in)) return ERR_LOCKBMAP;
    if (!LockBitmap(plane.to, 0, &into)) {
      if (plane.from) UnlockBitmap(&in);
      return ERR_LOCKBMAP;
    }
    const bool bits = into.pixelFormat == PIXFMT_MASK1;
    const int32_t bpp = into.pixelFormat == PIXFMT_MASK1 || into.pixelFormat == PIXFMT_ALPHA8
                            ? 1
                            : into.bytesPerPixel;
    const size_t inRow = plane.from ? static_cast<size_t>(in.rowLength) *
                                          (bits || bpp == 1 ? 1 : static_cast<size_t>(bpp))
                                    : 0;
    const size_t outRow =
        static_cast<size_t>(into.rowLength) * (bits || bpp == 1 ? 1 : static_cast<size_t>(bpp));
    for (int32_t y = 0; y < H; ++y) {
      uint8_t* line = into.address + static_cast<size_t>(y) * outRow;
      const int32_t r = rows[static_cast<size_t>(y)];
      for (int32_t x = 0; x < W; ++x) {
        const int32_t c = cols[static_cast<size_t>(x)];
        const bool inside = r >= 0 && c >= 0 && r < sh && c < sw;
        if (bits) {
          // Set where the source's mask is, or everywhere a source pixel
          // shows when the source has none.
          bool on = inside;
          if (inside && plane.from) {
            const uint8_t* s = in.address + static_cast<size_t>(r) * inRow;
            on = (s[c >> 3] & (0x80 >> (c & 7))) != 0;
          }
          if (on) line[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        } else if (inside) {
          const uint8_t* s = in.address + static_cast<size_t>(r) * inRow;
          std::memcpy(line + static_cast<size_t>(x) * bpp, s + static_cast<size_t>(c) * bpp,
                      static_cast<size_t>(bpp));
        }
      }
    }
    UnlockBitmap(&into);
    if (plane.from) UnlockBitmap(&in);
  }
  *out = LayerTriple{pixels.release(), mask.release(), alpha.release()};
  return ERR_NONE;
}

// A line layer of its own size drawn at the display's scale. The image
// covers the window rectangle the rule gives the line's image at the
// picture's size (cut to what the display can show when far larger). A
// sharp line shows each of its pixels at the picture's size as the window
// pixels the rule gives that pixel; an anti-aliased one is the band of its
// thickness round the segment between its end pixels' centres (round at
// the ends), mapped onto the window by the rule and sampled there; both
// are the line as the picture's size draws it, cut to the picture when
// far larger than it, so that it lies where the picture's line does.
ErrorCode renderLineAtScale(VmState* L, qmLayer* layer, const ShapeLayerRecord* rec,
                            LayerImageState* state, const ShapeCapture* bounds) {
  const DisplayRecord* d = GetOutputDisplay();
  const LayerImageState* u = layer->unscaled;
  const double fx = d->scaleX, fy = d->scaleY;
  int64_t x0 = ScaledDisplayEdge(u->x, fx), x1 = ScaledDisplayEdge(int64_t{u->x} + u->width, fx);
  int64_t y0 = ScaledDisplayEdge(u->y, fy), y1 = ScaledDisplayEdge(int64_t{u->y} + u->height, fy);
  if (x1 - x0 > INT32_MAX || y1 - y0 > INT32_MAX) return ERR_BITMAP;
  x1 = std::max(x1, x0 + 1);
  y1 = std::max(y1, y0 + 1);
  // An image far larger than what the display can show is cut to that
  // part, as every shape's is (a cut image keeps its own place; a whole
  // one is placed by the rule).
  if (bounds && bounds->bounded) {
    ShapeCapture shown = *bounds;
    CaptureScope scope(&shown);
    ObjectStyle plain;
    CopyDefaultObjectStyle(&plain);
    const ShapeWindow win = VisibleShapeWindow(plain, x0, y0, static_cast<int32_t>(x1 - x0),
                                               static_cast<int32_t>(y1 - y0));
    // Nothing of it shows: one pixel at its corner, outside the part.
    const int64_t wx = win.Empty() ? 0 : win.x, wy = win.Empty() ? 0 : win.y;
    const int64_t ww = win.Empty() ? 1 : win.width, wh = win.Empty() ? 1 : win.height;
    x0 += wx;
    y0 += wy;
    x1 = x0 + ww;
    y1 = y0 + wh;
  }
  if ((x1 - x0) * (y1 - y0) > (int64_t{1} << 30)) return ERR_BITMAP;
  const auto W = static_cast<int32_t>(x1 - x0), H = static_cast<int32_t>(y1 - y0);
  // The end points where the layer is now.
  const int64_t lx = int64_t{u->requestedX} - std::min(rec->x1, rec->x2);
  const int64_t ly = int64_t{u->requestedY} - std::min(rec->y1, rec->y2);
  LayerTriple made{};
  const int64_t effects = effectsReach(layer->border, layer->shadow);
  if (rec->style->formFlags & FORM_ANTIALIAS) {
    // The segment the line is drawn with at the picture's size: cut to
    // the picture as there when far larger than it.
    const int32_t thickness = std::clamp(rec->thickness, 1, 64);
    int32_t ends[4] = {VmClampInt32(rec->x1 + lx), VmClampInt32(rec->y1 + ly),
                       VmClampInt32(rec->x2 + lx), VmClampInt32(rec->y2 + ly)};
    int32_t pw = 0, ph = 0;
    ShapeOutputSize(&pw, &ph);
    const bool drawn = CutLineToOutput(&ends[0], &ends[1], &ends[2], &ends[3], thickness, true, 0,
                                       0, pw, ph, effects, false) != LINE_CUT_AWAY;
    const int64_t bx = std::min(ends[0], ends[2]), by = std::min(ends[1], ends[3]);
    const int64_t bw = std::llabs(int64_t{ends[2]} - ends[0]) + 1;
    const int64_t bh = std::llabs(int64_t{ends[3]} - ends[1]) + 1;
    if (bw > INT32_MAX || bh > INT32_MAX) return ERR_BITMAP;
    ShapeDescriptor s{};
    s.kind = SHAPE_LINE;
    s.width = static_cast<int32_t>(bw);
    s.height = static_cast<int32_t>(bh);
    s.vertices = {static_cast<double>(ends[0] - bx), static_cast<double>(ends[1] - by),
                  static_cast<double>(ends[2] - bx), static_cast<double>(ends[3] - by)};
    const ScaleMap mx = MakeScaleMap(bx, fx, s.width), my = MakeScaleMap(by, fy, s.height);
    const double half = thickness / 2.0;
    Coverage coverage;
    if (!drawn ? !coverage.Make(W, H)
               : !DrawShapeAtScale(&s, 1, true, true, half - 0.5, mx, my, x0 - mx.base,
                                   y0 - my.base, W, H, &coverage))
      return ERR_MEM;
    OwnedBitmap pixels(AllocBitmap(W, H, 0, nullptr));
    OwnedBitmap alpha(AllocAlphaChannel(W, H, 1, nullptr, 0));
    if (!pixels || !alpha) return pixels ? ERR_ALLOCALPHA : ERR_BITMAP;
    FillBitmapRect(pixels.get(), 0, 0, W, H, (rec->color & 0xFFFFFFu) | 0xFF000000u);
    const uint32_t opacity = 255 - (rec->color >> 24);
    BitmapLock lock{};
    if (!LockBitmap(alpha.get(), 0, &lock)) return ERR_LOCKBMAP;
    for (int32_t y = 0; y < H; ++y) {
      uint8_t* line = lock.address + static_cast<size_t>(y) * lock.rowLength;
      const uint8_t* c = coverage.bytes.data() + static_cast<size_t>(y) * coverage.stride;
      for (int32_t x = 0; x < W; ++x) line[x] = static_cast<uint8_t>((c[x] * opacity + 127) / 255);
    }
    UnlockBitmap(&lock);
    made = LayerTriple{pixels.release(), nullptr, alpha.release()};
  } else {
    // The line as it is drawn at the picture's size (cut to the picture
    // there when far larger than it).
    DisplayTransform plain;
    CopyDefaultTransform(&plain);
    ShapeCapture picture;
    picture.effectsReach = effects;
    LayerTriple one{};
    int32_t ox = 0, oy = 0, ow = 0, oh = 0;
    if (ErrorCode e =
            DrawShapeRecord(L, rec, u->requestedX, u->requestedY, u->requestedWidth,
                            u->requestedHeight, plain, &one, &ox, &oy, &ow, &oh, &picture))
      return e;
    ErrorCode e = one.bitmap ? expandImage(one, ow, oh, windowToSource(x0, x1, fx, ox, ow),
                                           windowToSource(y0, y1, fy, oy, oh), &made)
                             : ERR_BITMAP;
    FreeBitmap(one.bitmap);
    FreeBitMask(one.mask);
    FreeAlphaChannel(one.alpha);
    if (e) return e;
  }
  if (ErrorCode e = SetTransformedLayerImage(state, made)) return e;
  state->x = static_cast<int32_t>(std::clamp<int64_t>(x0, INT32_MIN, INT32_MAX));
  state->y = static_cast<int32_t>(std::clamp<int64_t>(y0, INT32_MIN, INT32_MAX));
  state->width = W;
  state->height = H;
  return ERR_NONE;
}

ErrorCode renderShapeState(VmState* L, qmLayer* layer, LayerImageState* state,
                           DisplayTransform transform, uint32_t flags) {
  auto* rec = static_cast<ShapeLayerRecord*>(state->kindData);
  if (!rec && layer->base) rec = static_cast<ShapeLayerRecord*>(layer->base->kindData);
  if (!rec) return ERR_WRONGUSAGE;
  LayerTriple made{};
  int32_t x = 0, y = 0, w = 0, h = 0;
  ShapeCapture bounds;
  const bool scaled = flags & LAYERRENDER_DISPLAYSCALE;
  bool bounded = scaled && shownBounds(layer, &bounds);
  // A layer of its own size drawn at the display's scale is drawn at the
  // window's size from its geometry, keeping its image's margin.
  const DisplayTransform& own = LayerTransform(layer);
  if (scaled && rec->kind == SHAPE_LINE && own.m11 == 1 && own.m12 == 0 && own.m21 == 0 &&
      own.m22 == 1 && layer->unscaled && layer->unscaled != state)
    return renderLineAtScale(L, layer, rec, state, bounded ? &bounds : nullptr);
  // A line turned at the display's scale lies in the window's pixels: one
  // far larger than the window is cut to the window, also under filters
  // (they see the part drawn, as on a plain window).
  if (scaled && rec->kind == SHAPE_LINE && !bounded) {
    const DisplayRecord* d = GetOutputDisplay();
    bounds.bounded = bounded = d && d->scaleWidth > 0 && d->scaleHeight > 0;
    bounds.right = bounded ? d->scaleWidth : 0;
    bounds.bottom = bounded ? d->scaleHeight : 0;
  }
  if (scaled && rec->kind != SHAPE_LINE && own.m11 == 1 && own.m12 == 0 && own.m21 == 0 &&
      own.m22 == 1 && layer->unscaled) {
    bounds.atScale = true;
    shapeBodyMargin(layer, layer->unscaled, bounds.margin);
    bounds.bodyX = layer->unscaled->anchoredX;
    bounds.bodyY = layer->unscaled->anchoredY;
    const DisplayRecord* d = GetOutputDisplay();
    bounds.factorX = d->scaleX;
    bounds.factorY = d->scaleY;
    bounded = true;
  } else if (scaled && rec->kind != SHAPE_LINE && layer->unscaled) {
    // A layer that turns or scales its shape is drawn at the window's size
    // through its own matrix, about its anchor point, and lies where the
    // turned shape falls on the window.
    const LayerImageState* u = layer->unscaled;
    const DisplayRecord* d = GetOutputDisplay();
    bounds.atScale = true;
    bounds.turned = true;
    bounds.matrix[0] = own.m11;
    bounds.matrix[1] = own.m12;
    bounds.matrix[2] = own.m21;
    bounds.matrix[3] = own.m22;
    bounds.bodyX = u->anchoredX;
    bounds.bodyY = u->anchoredY;
    bounds.anchorX = int64_t{u->requestedX} - u->anchoredX;
    bounds.anchorY = int64_t{u->requestedY} - u->anchoredY;
    bounds.factorX = d->scaleX;
    bounds.factorY = d->scaleY;
    bounded = true;
  }
  if (ErrorCode e =
          bounded
              ? DrawShapeRecord(L, rec, state->requestedX, state->requestedY, state->requestedWidth,
                                state->requestedHeight, transform, &made, &x, &y, &w, &h, &bounds)
              : drawKept(L, rec, state->requestedX, state->requestedY, state->requestedWidth,
                         state->requestedHeight, transform, &made, &x, &y, &w, &h, layer->border,
                         layer->shadow, layer->filters != nullptr))
    return e;
  if (ErrorCode e = SetTransformedLayerImage(state, made)) return e;
  state->x = x;
  state->y = y;
  state->width = w;
  state->height = h;
  return ERR_NONE;
}

ErrorCode copyShapeState(const LayerImageState* from, LayerImageState* to) {
  to->kindData = CopyShapeRecord(static_cast<const ShapeLayerRecord*>(from->kindData));
  return to->kindData ? ERR_NONE : ERR_MEM;
}

void freeShapeState(VmState*, LayerImageState* state) {
  freeRecord(static_cast<ShapeLayerRecord*>(state->kindData));
  state->kindData = nullptr;
}

// Whether the state is one a display scaling its layers draws at its
// scale from the shape's geometry (see renderShapeState), turned by the
// layer's own matrix or not.
bool drawnAtScale(const qmLayer* layer, const LayerImageState* state, const ShapeLayerRecord* rec) {
  const DisplayRecord* d = GetOutputDisplay();
  return rec && rec->kind != SHAPE_LINE && d && d->layerscale && d->scaleWidth > 0 &&
         d->scaleHeight > 0 && (d->scaleX != 1.0 || d->scaleY != 1.0) && state == layer->display &&
         state != layer->unscaled && layer->unscaled;
}

// Keeps the one box the border's coverage is to fill.
bool keepBox(void* user, int64_t box[4]) {
  std::copy(static_cast<const int64_t*>(user), static_cast<const int64_t*>(user) + 4, box);
  return true;
}

// The largest border drawn from the geometry: larger ones (a huge scale)
// are made from the image, cut to what the display shows.
constexpr int64_t MAX_BORDER_PIXELS = int64_t{1} << 24;

// The border of a shape drawn at a display's scale, from its geometry: the
// shape grown by the border's size on every side, as thick in each
// direction as the display's pixels it covers (a square neighbourhood of
// the image would grow a curve by more along its diagonals). Other states
// leave the triple empty, and the border is made from the image.
ErrorCode shapeOutline(VmState*, qmLayer* layer, LayerImageState* state) {
  const auto* rec = static_cast<const ShapeLayerRecord*>(state->kindData);
  if (!rec && layer->base) rec = static_cast<const ShapeLayerRecord*>(layer->base->kindData);
  if (!drawnAtScale(layer, state, rec) || layer->border.size < 0) return ERR_NONE;
  const DisplayRecord* d = GetOutputDisplay();
  const DisplayTransform& own = LayerTransform(layer);
  const bool turned = !(own.m11 == 1 && own.m12 == 0 && own.m21 == 0 && own.m22 == 1);
  int32_t margin[4];
  shapeBodyMargin(layer, layer->unscaled, margin);
  const int32_t w = std::max(state->requestedWidth, 1), h = std::max(state->requestedHeight, 1);
  const int64_t bodyW = int64_t{state->width} - margin[0] - margin[2];
  const int64_t bodyH = int64_t{state->height} - margin[1] - margin[3];
  int32_t bx = 0, by = 0;
  GetLayerBorderReach(layer, state, &bx, &by);
  const int64_t W = int64_t{state->width} + 2 * int64_t{bx};
  const int64_t H = int64_t{state->height} + 2 * int64_t{by};
  if ((!turned && (bodyW < 1 || bodyH < 1)) || W > INT32_MAX || H > INT32_MAX ||
      W * H > MAX_BORDER_PIXELS)
    return ERR_NONE;
  ShapeDescriptor s{};
  DisplayTransform plain;
  CopyDefaultTransform(&plain);
  describeRecord(rec, 0, 0, w, h, plain, &s);
  Coverage coverage;
  if (turned) {
    // Through the layer's matrix as its image is drawn, onto the box of
    // the image grown by the border's reach.
    const LayerImageState* u = layer->unscaled;
    const double m[4] = {own.m11, own.m12, own.m21, own.m22};
    TurnedShapeMap map;
    if (!MakeTurnedShapeMap(w, h, m, int64_t{u->requestedX} - u->anchoredX,
                            int64_t{u->requestedY} - u->anchoredY, u->anchoredX, u->anchoredY,
                            d->scaleX, d->scaleY, &map))
      return ERR_NONE;
    int64_t box[4] = {int64_t{state->x} - bx - map.mx.base, int64_t{state->y} - by - map.my.base, 0,
                      0};
    box[2] = box[0] + W;
    box[3] = box[1] + H;
    int64_t cx = 0, cy = 0;
    if (!DrawTurnedShapeAtScale(&s, 1, rec->style->fillStyle != FILLNONE,
                                (rec->style->formFlags & FORM_ANTIALIAS) != 0, layer->border.size,
                                map, keepBox, box, &coverage, &cx, &cy))
      return ERR_MEM;
    if (coverage.width != W || coverage.height != H) return ERR_NONE;
  } else {
    // Onto the box of the image grown by the border's reach, from the body
    // box's first window pixel (the image may hold only the part of the
    // shape the display shows).
    const ScaleMap mx = MakeScaleMap(layer->unscaled->anchoredX, d->scaleX, w);
    const ScaleMap my = MakeScaleMap(layer->unscaled->anchoredY, d->scaleY, h);
    if (!DrawShapeAtScale(&s, 1, rec->style->fillStyle != FILLNONE,
                          (rec->style->formFlags & FORM_ANTIALIAS) != 0, layer->border.size, mx, my,
                          int64_t{state->x} - bx - mx.base, int64_t{state->y} - by - my.base,
                          static_cast<int32_t>(W), static_cast<int32_t>(H), &coverage))
      return ERR_MEM;
  }
  OwnedBitmap pixels(AllocBitmap(static_cast<int32_t>(W), static_cast<int32_t>(H), 0, nullptr));
  OwnedBitmap ring(
      AllocAlphaChannel(static_cast<int32_t>(W), static_cast<int32_t>(H), 1, nullptr, 0));
  if (!pixels || !ring) return ring ? ERR_BITMAP : ERR_ALLOCALPHA;
  FillBitmapRect(pixels.get(), 0, 0, static_cast<int32_t>(W), static_cast<int32_t>(H),
                 layer->border.colour | 0xFF000000u);
  BitmapLock lock{};
  if (!LockBitmap(ring.get(), 0, &lock)) return ERR_LOCKBMAP;
  for (int64_t y = 0; y < H; ++y)
    std::memcpy(lock.address + y * lock.rowLength,
                coverage.bytes.data() + static_cast<size_t>(y) * coverage.stride,
                static_cast<size_t>(W));
  UnlockBitmap(&lock);
  LayerImageCache* cache = LayerCacheOf(state);
  if (!cache) return ERR_MEM;
  FreeBitmap(cache->bordered.bitmap);
  FreeBitMask(cache->bordered.mask);
  FreeAlphaChannel(cache->bordered.alpha);
  cache->bordered = LayerTriple{pixels.release(), nullptr, ring.release()};
  cache->borderX = bx;
  cache->borderY = by;
  cache->borderWidth = static_cast<int32_t>(W);
  cache->borderHeight = static_cast<int32_t>(H);
  return ERR_NONE;
}

#define SHAPE_KIND(type) \
  LayerKind { \
    type, renderShapeState, nullptr, copyShapeState, freeShapeState, shapeOutline, nullptr, \
        nullptr \
  }

}  // namespace

const DrawStyle* ShareDrawStyle(const DrawStyle* style) {
  if (lastShared && std::memcmp(&lastShared->style, style, sizeof *style) == 0) {
    lastShared->refs++;
    return &lastShared->style;
  }
  auto* h = static_cast<SharedStyle*>(AllocMemory(sizeof(SharedStyle), 0));
  if (!h) return nullptr;
  std::memcpy(&h->style, style, sizeof *style);
  h->refs = 1;
  lastShared = h;
  return &h->style;
}

void ReleaseDrawStyle(const DrawStyle* style) {
  if (!style) return;
  SharedStyle* h = holderOf(style);
  if (--h->refs > 0) return;
  if (h == lastShared) lastShared = nullptr;
  FreeMemory(h);
}

DrawStyle* MutableDrawStyle(const DrawStyle** style) {
  SharedStyle* h = holderOf(*style);
  if (h->refs == 1) {
    // Changed, it is no longer the style the next shape may share.
    if (h == lastShared) lastShared = nullptr;
    return &h->style;
  }
  auto* own = static_cast<SharedStyle*>(AllocMemory(sizeof(SharedStyle), 0));
  if (!own) return nullptr;
  std::memcpy(&own->style, &h->style, sizeof own->style);
  own->refs = 1;
  ReleaseDrawStyle(*style);
  *style = &own->style;
  return &own->style;
}

ShapeLayerRecord* CopyShapeRecord(const ShapeLayerRecord* from) {
  if (!from) return nullptr;
  auto* rec = static_cast<ShapeLayerRecord*>(AllocMemory(sizeof(ShapeLayerRecord), 0));
  if (!rec) return nullptr;
  *rec = *from;
  rec->vertices = nullptr;
  if (from->vertexCount > 0 && from->vertices) {
    size_t bytes = sizeof(double) * static_cast<size_t>(from->vertexCount);
    rec->vertices = static_cast<double*>(AllocMemory(bytes, 0));
    if (!rec->vertices) {
      FreeMemory(rec);
      return nullptr;
    }
    std::memcpy(rec->vertices, from->vertices, bytes);
  } else {
    rec->vertexCount = 0;
  }
  if (rec->style) holderOf(rec->style)->refs++;
  return rec;
}

void FreeShapeRecord(ShapeLayerRecord* rec) { freeRecord(rec); }

ErrorCode DrawShapeRecord(VmState* L, const ShapeLayerRecord* rec, int32_t x, int32_t y,
                          int32_t width, int32_t height, const DisplayTransform& transform,
                          LayerTriple* out, int32_t* outX, int32_t* outY, int32_t* outWidth,
                          int32_t* outHeight, const ShapeCapture* bounds) {
  *out = LayerTriple{};
  ObjectStyle plain;
  CopyDefaultObjectStyle(&plain);
  ShapeCapture capture;
  if (bounds) {
    capture.effectsReach = bounds->effectsReach;
    capture.bounded = bounds->bounded;
    capture.atScale = bounds->atScale;
    capture.bodyX = bounds->bodyX;
    capture.bodyY = bounds->bodyY;
    capture.factorX = bounds->factorX;
    capture.factorY = bounds->factorY;
    capture.turned = bounds->turned;
    std::copy(bounds->matrix, bounds->matrix + 4, capture.matrix);
    capture.anchorX = bounds->anchorX;
    capture.anchorY = bounds->anchorY;
    std::copy(bounds->margin, bounds->margin + 4, capture.margin);
    capture.left = bounds->left;
    capture.top = bounds->top;
    capture.right = bounds->right;
    capture.bottom = bounds->bottom;
  }
  ErrorCode e = ERR_NONE;
  {
    CaptureScope scope(&capture);
    if (rec->kind == SHAPE_LINE) {
      // The end points follow the layer's position.
      // The end points follow the layer's position (in 64 bits, held to
      // 32: a layer moved to one end of the range keeps its far end there).
      const int64_t dx = int64_t{x} - std::min(rec->x1, rec->x2);
      const int64_t dy = int64_t{y} - std::min(rec->y1, rec->y2);
      e = DrawLineCore(L, ObjectId{}, rec->style, VmClampInt32(rec->x1 + dx),
                       VmClampInt32(rec->y1 + dy), VmClampInt32(rec->x2 + dx),
                       VmClampInt32(rec->y2 + dy), rec->color, rec->thickness, &transform, &plain,
                       SHAPE_TOLAYER);
    } else {
      ShapeDescriptor s{};
      describeRecord(rec, x, y, width, height, transform, &s);
      s.objectStyle = &plain;
      e = RenderShape(L, &s, SHAPE_TOLAYER);
    }
  }
  if (e != ERR_NONE) return e;
  if (!capture.taken || capture.width < 1 || capture.height < 1) {
    // Nothing drawn (an empty arc): one transparent pixel keeps the layer.
    capture.pixels.assign(1, 0);
    capture.width = capture.height = 1;
    capture.x = x;
    capture.y = y;
  }
  // A shape of one colour keeps one bit a pixel (CompactPixelBitmap).
  if (ErrorCode c = CreateCompactedBitmapFromARGB(capture.pixels.data(), capture.width,
                                                  capture.height, &out->bitmap, &out->alpha))
    return VmBitmapFailureAsMem(c);
  *outX = capture.x;
  *outY = capture.y;
  *outWidth = capture.width;
  *outHeight = capture.height;
  return ERR_NONE;
}

ErrorCode MakeShapeLayer(VmState* L, ShapeLayerRecord* rec, int32_t x, int32_t y, int32_t width,
                         int32_t height, const DisplayTransform* transform,
                         const ObjectStyle* objectStyle, int32_t position, uint32_t flags,
                         qmLayer** out) {
  if (out) *out = nullptr;
  LayerImageState* state = AllocLayerImageState();
  if (!state) {
    freeRecord(rec);
    return ERR_MEM;
  }
  state->kindData = rec;
  state->requestedX = x;
  state->requestedY = y;
  state->requestedWidth = width;
  state->requestedHeight = height;
  // The untransformed image, placed for anchor 0: the layer applies the
  // anchor and its matrix itself.
  DisplayTransform plain;
  CopyDefaultTransform(&plain);
  LayerTriple image{};
  int32_t ix = 0, iy = 0, iw = 0, ih = 0;
  ObjectStyle look;
  if (objectStyle) {
    look = *objectStyle;
  } else {
    CopyDefaultObjectStyle(&look);
    look.border.on = look.shadow.on = 0;
  }
  look.transparency = 0;
  if (ErrorCode e = drawKept(L, rec, x, y, width, height, plain, &image, &ix, &iy, &iw, &ih,
                             look.border, look.shadow, HasDrawEffects(&look))) {
    freeRecord(rec);
    FreeEmptyLayerImageState(state);
    return e;
  }
  qmLayer* layer = nullptr;
  if (ErrorCode e = NewLayer(L, rec->kind, nullptr, ix, iy, iw, ih, transform, objectStyle,
                             image.bitmap, image.mask, image.alpha, state, position,
                             flags | NEWLAYER_ACTUALGEOMETRY, &layer))
    return e;
  if (out) *out = layer;
  return ERR_NONE;
}

ErrorCode AddShapeLayer(VmState* L, ShapeDescriptor* shape, int32_t kind) {
  auto* rec = static_cast<ShapeLayerRecord*>(AllocMemory(sizeof(ShapeLayerRecord), 1));
  if (!rec) return ERR_MEM;
  rec->style = ShareDrawStyle(shape->style);
  if (!rec->style) {
    FreeMemory(rec);
    return ERR_MEM;
  }
  rec->kind = kind;
  rec->lineBased = shape->lineBased;
  rec->color = shape->color;
  rec->rx = shape->rx;
  rec->ry = shape->ry;
  rec->startAngle = shape->startAngle;
  rec->endAngle = shape->endAngle;
  rec->clockwise = shape->clockwise;
  std::copy(shape->corners, shape->corners + 4, rec->corners);
  if (kind == SHAPE_LINE) {
    // A line descriptor brings x1, y1, x2, y2 and the thickness.
    const std::vector<double>& v = shape->vertices;
    if (v.size() >= 5) {
      rec->x1 = VmTruncInt32(v[0]);
      rec->y1 = VmTruncInt32(v[1]);
      rec->x2 = VmTruncInt32(v[2]);
      rec->y2 = VmTruncInt32(v[3]);
      rec->thickness = VmTruncInt32(v[4]);
    }
  } else if (!shape->vertices.empty()) {
    size_t bytes = sizeof(double) * shape->vertices.size();
    rec->vertices = static_cast<double*>(AllocMemory(bytes, 0));
    if (!rec->vertices) {
      freeRecord(rec);
      return ERR_MEM;
    }
    std::memcpy(rec->vertices, shape->vertices.data(), bytes);
    rec->vertexCount = static_cast<int32_t>(shape->vertices.size());
  }
  qmLayer* layer = nullptr;
  if (ErrorCode e = MakeShapeLayer(L, rec, shape->x, shape->y, shape->width, shape->height,
                                   shape->transform, shape->objectStyle, -1, 0, &layer))
    return e;
  // A plain layer put on top is left to its maker to show.
  const DisplayTransform& t = *shape->transform;
  bool identity = t.m11 == 1 && t.m12 == 0 && t.m21 == 0 && t.m22 == 1;
  const ObjectStyle* os = shape->objectStyle;
  bool onTop = layer->node.succ && !layer->node.succ->succ;
  // During a layers selection of the shown picture the area waits for the
  // selection's end.
  if (identity && onTop && !layer->hidden && !(os && os->effects)) RefreshLayerArea(L, layer, 1);
  return ERR_NONE;
}

ErrorCode ClearShapeLayers(VmState* L, DisplayRecord*) { return ClearLayersCore(L, 0); }

// ---- Style fields ----

namespace {

bool isShapeType(int32_t type) {
  return type == LAYER_BOX || type == LAYER_CIRCLE || type == LAYER_ELLIPSE || type == LAYER_LINE ||
         type == LAYER_POLYGON || type == LAYER_ARC;
}

bool readInt(VmState* L, int table, const char* name, int32_t* value) {
  int found = 0;
  return GetTableFieldInt(L, table, name, value, &found) != 0;
}

void setNumber(VmState* L, const char* name, double value) {
  VmPushString(L, name);
  VmPushNumber(L, value);
  VmSetTable(L, -3);
}

// "vertices": numbers from index 0, read as Polygon reads its list: x, y
// pairs made relative to their minimum, closed, the box from the maximum.
ErrorCode readVertices(VmState* L, int table, ShapeLayerRecord* rec, LayerStyleWork* w,
                       bool* given) {
  VmPushString(L, "vertices");
  VmGetTable(L, table);
  int top = VmGetTop(L);
  if (VmType(L, top) == VM_TYPE_NIL) {
    VmSetTop(L, top - 1);
    return ERR_NONE;
  }
  if (VmType(L, top) != VM_TYPE_TABLE) {
    VmSetTop(L, top - 1);
    return ERR_WRONGUSAGE;
  }
  std::vector<double> v;
  for (int32_t i = 0;; ++i) {
    VmRawGetI(L, top, i);
    int type = VmType(L, -1);
    if (type == VM_TYPE_NIL) {
      VmSetTop(L, top);
      break;
    }
    if (type != VM_TYPE_NUMBER || i >= 2 * SHAPE_MAX_POINTS) {
      VmSetTop(L, top - 1);
      SetErrorArgString("vertices");
      return type != VM_TYPE_NUMBER ? ERR_NUMTABLEARG : ERR_WRONGUSAGE;
    }
    v.push_back(VmToNumber(L, -1));
    VmSetTop(L, top);
  }
  VmSetTop(L, top - 1);
  size_t count = v.size() / 2;
  if (v.size() % 2 || count < 2 || count > static_cast<size_t>(SHAPE_MAX_POINTS - 1))
    return ERR_WRONGUSAGE;
  double minX = v[0], minY = v[1], maxX = 0, maxY = 0;
  for (size_t i = 0; i < count; ++i) {
    minX = std::min(minX, v[2 * i]);
    minY = std::min(minY, v[2 * i + 1]);
  }
  for (size_t i = 0; i < count; ++i) {
    v[2 * i] -= minX;
    v[2 * i + 1] -= minY;
    maxX = std::max(maxX, std::nearbyint(v[2 * i]));
    maxY = std::max(maxY, std::nearbyint(v[2 * i + 1]));
  }
  if (v[0] != v[2 * count - 2] || v[1] != v[2 * count - 1]) {
    v.push_back(v[0]);
    v.push_back(v[1]);
  }
  if (maxX >= INT32_MAX || maxY >= INT32_MAX) return ERR_BITMAP;
  auto* copy = static_cast<double*>(AllocMemory(sizeof(double) * v.size(), 0));
  if (!copy) return ERR_MEM;
  std::copy(v.begin(), v.end(), copy);
  FreeMemory(rec->vertices);
  rec->vertices = copy;
  rec->vertexCount = static_cast<int32_t>(v.size());
  w->width = static_cast<int32_t>(maxX) + 1;
  w->height = static_cast<int32_t>(maxY) + 1;
  w->offsetX = VmTruncInt32(minX);
  w->offsetY = VmTruncInt32(minY);
  *given = true;
  return ERR_NONE;
}

// The record to work on: a copy of the layer's, or (for a layer of another
// kind that becomes a shape) one from the current drawing style.
ShapeLayerRecord* workRecord(const qmLayer* layer) {
  if (isShapeType(layer->type) && layer->base->kindData)
    return CopyShapeRecord(static_cast<const ShapeLayerRecord*>(layer->base->kindData));
  auto* rec = static_cast<ShapeLayerRecord*>(AllocMemory(sizeof(ShapeLayerRecord), 1));
  if (rec) rec->style = ShareDrawStyle(GetCurrentDrawStyle());
  if (rec && !rec->style) {
    FreeMemory(rec);
    return nullptr;
  }
  return rec;
}

ErrorCode readShapeStyle(VmState* L, int table, LayerStyleWork* w) {
  const qmLayer* layer = w->layer;
  ShapeLayerRecord* rec = workRecord(layer);
  if (!rec) return ERR_MEM;
  w->kindData = rec;
  const int32_t from = layer->type, type = w->type;
  bool content = w->typeChanged != 0;
  uint32_t colour = 0;
  int found = 0;
  if (GetTableFieldU32(L, table, "color", &colour, &found)) {
    rec->color = colour;
    content = true;
  }
  int32_t formContent = content ? 1 : 0;
  DrawStyle* style = MutableDrawStyle(&rec->style);
  if (!style) return ERR_MEM;
  if (ErrorCode e = ReadFormFillFields(L, w, table, style, &formContent, &w->styleChanged))
    return e;
  content = formContent != 0;
  int32_t v = 0;
  switch (type) {
    case LAYER_BOX: {
      if (readInt(L, table, "sizex", &v)) {
        if (v < 1) return ERR_BADDIMENSIONS;
        w->width = v;
        content = true;
      }
      if (readInt(L, table, "sizey", &v)) {
        if (v < 1) return ERR_BADDIMENSIONS;
        w->height = v;
        content = true;
      }
      if (readInt(L, table, "roundlevel", &v)) {
        std::fill(rec->corners, rec->corners + 4, v);
        content = true;
      }
      const char* names[4] = {"cornera", "cornerb", "cornerc", "cornerd"};
      for (int i = 0; i < 4; ++i)
        if (readInt(L, table, names[i], &rec->corners[i])) content = true;
      ClampCorners(rec->corners);
      break;
    }
    case LAYER_CIRCLE: {
      bool radius = readInt(L, table, "radius", &v);
      if (radius) rec->rx = rec->ry = v;
      if (w->typeChanged && !radius) {
        if (from != LAYER_ARC && from != LAYER_ELLIPSE) return ERR_MISSINGPARAMTR;
        rec->ry = rec->rx;
      }
      content = content || radius;
      break;
    }
    case LAYER_ELLIPSE:
    case LAYER_ARC: {
      bool a = readInt(L, table, "radiusa", &rec->rx);
      bool b = readInt(L, table, "radiusb", &rec->ry);
      // Radii may come from a round shape that this one was.
      bool round = from == LAYER_ARC || from == LAYER_CIRCLE || from == LAYER_ELLIPSE;
      if (w->typeChanged && !(a && b) && !round) return ERR_MISSINGPARAMTR;
      content = content || a || b;
      if (type == LAYER_ARC) {
        bool s = readInt(L, table, "startangle", &rec->startAngle);
        bool e = readInt(L, table, "endangle", &rec->endAngle);
        if (w->typeChanged && (!s || !e)) return ERR_MISSINGPARAMTR;
        if (GetTableFieldFlag(L, table, "clockwise", &v, nullptr)) {
          rec->clockwise = v != 0;
          content = true;
        }
        content = content || s || e;
      } else {
        rec->startAngle = 0;
        rec->endAngle = 360;
      }
      break;
    }
    case LAYER_LINE: {
      bool given = false;
      int32_t* ends[4] = {&rec->x1, &rec->y1, &rec->x2, &rec->y2};
      const char* names[4] = {"x1", "y1", "x2", "y2"};
      for (int i = 0; i < 4; ++i) given = readInt(L, table, names[i], ends[i]) || given;
      if (given) {
        w->hasPosition = 1;
        w->x = std::min(rec->x1, rec->x2);
        w->y = std::min(rec->y1, rec->y2);
        w->width = VmTruncInt32(std::fabs(static_cast<double>(rec->x2) - rec->x1) + 1);
        w->height = VmTruncInt32(std::fabs(static_cast<double>(rec->y2) - rec->y1) + 1);
      }
      if (readInt(L, table, "thickness", &rec->thickness)) given = true;
      content = content || given;
      break;
    }
    case LAYER_POLYGON: {
      bool given = false;
      if (ErrorCode e = readVertices(L, table, rec, w, &given)) return e;
      if (w->typeChanged && !given) return ERR_MISSINGPARAMTR;
      content = content || given;
      break;
    }
    default:
      break;
  }
  if (type == LAYER_CIRCLE || type == LAYER_ELLIPSE || type == LAYER_ARC) {
    if (rec->rx < 1 || rec->ry < 1 || rec->rx > INT32_MAX / 2 - 1 || rec->ry > INT32_MAX / 2 - 1)
      return ERR_WRONGUSAGE;
    w->width = 2 * rec->rx + 1;
    w->height = 2 * rec->ry + 1;
  }
  ClampDrawStyle(style);
  if (content) w->content = 1;
  return ERR_NONE;
}

void writeShapeStyle(VmState* L, qmLayer* layer) {
  const auto* rec = static_cast<const ShapeLayerRecord*>(layer->base->kindData);
  if (!rec) return;
  setNumber(L, "color", static_cast<double>(rec->color));
  SetFormFillFields(L, rec->style);
  const LayerImageState* base = layer->base;
  switch (layer->type) {
    case LAYER_BOX: {
      setNumber(L, "sizex", base->requestedWidth);
      setNumber(L, "sizey", base->requestedHeight);
      const char* names[4] = {"cornera", "cornerb", "cornerc", "cornerd"};
      for (int i = 0; i < 4; ++i) setNumber(L, names[i], rec->corners[i]);
      break;
    }
    case LAYER_CIRCLE:
      setNumber(L, "radius", rec->rx);
      break;
    case LAYER_ELLIPSE:
    case LAYER_ARC:
      setNumber(L, "radiusa", rec->rx);
      setNumber(L, "radiusb", rec->ry);
      if (layer->type == LAYER_ARC) {
        setNumber(L, "startangle", rec->startAngle);
        setNumber(L, "endangle", rec->endAngle);
        setNumber(L, "clockwise", rec->clockwise);
      }
      break;
    case LAYER_LINE: {
      // The end points where the layer is now.
      const double dx = static_cast<double>(base->requestedX) - std::min(rec->x1, rec->x2);
      const double dy = static_cast<double>(base->requestedY) - std::min(rec->y1, rec->y2);
      setNumber(L, "x1", static_cast<double>(rec->x1) + dx);
      setNumber(L, "y1", static_cast<double>(rec->y1) + dy);
      setNumber(L, "x2", static_cast<double>(rec->x2) + dx);
      setNumber(L, "y2", static_cast<double>(rec->y2) + dy);
      setNumber(L, "thickness", rec->thickness);
      break;
    }
    case LAYER_POLYGON: {
      VmPushString(L, "vertices");
      VmNewTable(L);
      for (int32_t i = 0; i < rec->vertexCount; ++i) {
        VmPushNumber(L, i);
        VmPushNumber(L, rec->vertices[i]);
        VmSetTable(L, -3);
      }
      VmSetTable(L, -3);
      setNumber(L, "numvertices", rec->vertexCount / 2);
      break;
    }
    default:
      break;
  }
}

ErrorCode remakeShapeLayer(VmState* L, qmLayer* layer, LayerStyleWork* w, int32_t x, int32_t y,
                           const DisplayTransform* transform, uint32_t flags, qmLayer** out) {
  auto* rec = static_cast<ShapeLayerRecord*>(w->kindData);
  if (!rec) return ERR_WRONGUSAGE;
  ShapeLayerRecord* copy = CopyShapeRecord(rec);
  if (!copy) return ERR_MEM;
  copy->kind = w->type;
  // The route follows the style as it is now.
  static const double IDENTITY[4] = {1, 0, 0, 1};
  switch (copy->kind) {
    case LAYER_BOX:
      copy->lineBased = BoxRoute(copy->style, copy->corners, IDENTITY);
      break;
    case LAYER_CIRCLE:
    case LAYER_ELLIPSE:
    case LAYER_ARC:
      copy->lineBased = ShapeNewMode() && (copy->style->formFlags & FORM_ANTIALIAS) ? 0 : 1;
      break;
    default:
      copy->lineBased = 1;
      break;
  }
  int32_t width = w->width > 0 ? w->width : layer->base->requestedWidth;
  int32_t height = w->height > 0 ? w->height : layer->base->requestedHeight;
  return MakeShapeLayer(L, copy, x, y, width, height, transform, nullptr, LayerPosition(layer),
                        flags, out);
}

void freeShapeWork(LayerStyleWork* w) {
  FreeShapeRecord(static_cast<ShapeLayerRecord*>(w->kindData));
  w->kindData = nullptr;
}

const LayerStyleHooks SHAPE_STYLE{readShapeStyle, writeShapeStyle, remakeShapeLayer, freeShapeWork};

}  // namespace

ErrorCode ReadFormFillFields(VmState* L, LayerStyleWork* w, int table, DrawStyle* style,
                             int32_t* contentChanged, int32_t* styleChanged) {
  constexpr uint32_t EFFECTS = FORM_SHADOW | FORM_EDGE;
  int found = 0;
  uint32_t v = 0;
  if (GetTableFieldU32(L, table, "formstyle", &v, &found)) {
    if (v & FORM_NORMAL) {
      // Exactly the normal form; its other bits are not looked at.
      style->formFlags = FORM_NORMAL;
      *contentChanged = 1;
    } else {
      if (v & FORM_SHADOW) {
        w->shadow.on = 1;
        *styleChanged = 1;
      }
      if (v & FORM_EDGE) {
        w->border.on = 1;
        *styleChanged = 1;
      }
      if (v & ~EFFECTS) {
        style->formFlags =
            static_cast<int32_t>(static_cast<uint32_t>(style->formFlags) | (v & ~EFFECTS));
        *contentChanged = 1;
      }
    }
  }
  if (GetTableFieldU32(L, table, "formstyleclear", &v, &found)) {
    if (v & FORM_SHADOW) {
      w->shadow.on = 0;
      *styleChanged = 1;
    }
    if (v & FORM_EDGE) {
      w->border.on = 0;
      *styleChanged = 1;
    }
    if (v & ~EFFECTS) {
      style->formFlags =
          static_cast<int32_t>(static_cast<uint32_t>(style->formFlags) & ~(v & ~EFFECTS));
      *contentChanged = 1;
    }
  }
  int32_t n = 0;
  if (readInt(L, table, "fillstyle", &n)) {
    style->fillStyle = n;
    *contentChanged = 1;
  }
  if (readInt(L, table, "gradientstyle", &n)) {
    style->gradient.type = n;
    *contentChanged = 1;
  }
  if (readInt(L, table, "gradientangle", &n)) {
    style->gradient.angle = n;
    *contentChanged = 1;
  }
  if (GetTableFieldU32(L, table, "gradientstartcolor", &v, &found)) {
    style->gradient.startColour = v;
    style->gradient.pairCount = 0;
    *contentChanged = 1;
  }
  if (GetTableFieldU32(L, table, "gradientendcolor", &v, &found)) {
    style->gradient.endColour = v;
    style->gradient.pairCount = 0;
    *contentChanged = 1;
  }
  if (style->fillStyle == FILLGRADIENT) {
    const char* names[5] = {"gradientcenterx", "gradientcentery", "gradientbalance",
                            "gradientborder", "gradientcolors"};
    bool any = false;
    for (const char* name : names) {
      VmPushString(L, name);
      VmGetTable(L, table);
      any = any || VmType(L, -1) != VM_TYPE_NIL;
      VmSetTop(L, VmGetTop(L) - 1);
    }
    if (any) {
      if (ErrorCode e = ReadGradientFields(L, table, "gradient", &style->gradient)) return e;
      *contentChanged = 1;
    }
  }
  VmPushString(L, "texturebrush");
  VmGetTable(L, table);
  if (VmType(L, -1) != VM_TYPE_NIL) {
    style->textureBrush = GetObjectIdArg(L, VmGetTop(L), nullptr);
    *contentChanged = 1;
  }
  VmSetTop(L, VmGetTop(L) - 1);
  if (readInt(L, table, "texturex", &style->textureX)) *contentChanged = 1;
  if (readInt(L, table, "texturey", &style->textureY)) *contentChanged = 1;
  return ERR_NONE;
}

void SetFormFillFields(VmState* L, const DrawStyle* style) {
  setNumber(L, "formstyle", style->formFlags);
  setNumber(L, "fillstyle", style->fillStyle);
  setNumber(L, "gradientstyle", style->gradient.type);
  setNumber(L, "gradientangle", VmTruncInt32(style->gradient.angle));
  setNumber(L, "gradientstartcolor", static_cast<int32_t>(style->gradient.startColour));
  setNumber(L, "gradientendcolor", static_cast<int32_t>(style->gradient.endColour));
  VmPushString(L, "texturebrush");
  PushObjectId(L, style->textureBrush);
  VmSetTable(L, -3);
  setNumber(L, "texturex", style->textureX);
  setNumber(L, "texturey", style->textureY);
}

namespace {

// An unfilled shape in the border's colour is shown by its border alone.
int shapeBodyHidden(const qmLayer* layer, const LayerImageState* state) {
  const auto* rec = static_cast<const ShapeLayerRecord*>(state->kindData);
  if (!rec && layer->base) rec = static_cast<const ShapeLayerRecord*>(layer->base->kindData);
  return rec && rec->style->fillStyle == FILLNONE &&
         (rec->color & 0xFFFFFF) == (layer->border.colour & 0xFFFFFF);
}

void shapeImageMargin(const qmLayer* layer, const LayerImageState* state, int32_t margin[4]) {
  shapeBodyMargin(layer, state, margin);
}

}  // namespace

void RegisterShapeLayerKinds() {
  static const LayerKind kinds[] = {SHAPE_KIND(LAYER_BOX),     SHAPE_KIND(LAYER_CIRCLE),
                                    SHAPE_KIND(LAYER_ELLIPSE), SHAPE_KIND(LAYER_LINE),
                                    SHAPE_KIND(LAYER_POLYGON), SHAPE_KIND(LAYER_ARC)};
  for (const LayerKind& k : kinds) {
    RegisterLayerKind(&k);
    RegisterLayerStyleHooks(k.type, &SHAPE_STYLE);
    RegisterLayerBodyTest(k.type, shapeBodyHidden);
    RegisterLayerImageMargin(k.type, shapeImageMargin);
  }
}
