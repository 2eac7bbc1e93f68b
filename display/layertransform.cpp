// Layer transforms and re-rendering: the effective matrix of a layer, its
// decomposition into rotation and scales, and drawing a layer again from
// its source through a transform into a new image state (instead of
// resampling its old pixels). Invariant: a layer's states are replaced only
// once the new one is fully drawn, so a failure leaves the old ones.
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "display/layer_private.h"

namespace {

int32_t roundToInt(double v) { return VmTruncInt32(std::round(v)); }

constexpr double PI = 3.14159265358979323846;
constexpr double MATCH_TOLERANCE = 0.0001;  // the ratio test of the angle search
constexpr double SCALE_TOLERANCE = 0.01;    // scales closer than this count as one

bool isBitmapKind(int32_t type) {
  return type == LAYER_BRUSH || type == LAYER_ANIM || type == LAYER_BRUSHPART ||
         type == LAYER_BGPICPART || type == LAYER_VIDEO;
}

bool isTextKind(int32_t type) {
  return type == LAYER_TEXTOBJECT || type == LAYER_TEXTOUT || type == LAYER_PRINT;
}

// Kinds that place their image at the display's scale themselves, from
// their own geometry: text keeps the box its scaled font gives it (a font
// lays text out by metrics of its own size, several pixels off twice the
// box of half the size), a path the box its outline has at the scale (its
// image at the picture's size reaches a fraction of a pixel past the
// outline, which scaled would move the outline by as much).
bool placesItself(int32_t type) { return isTextKind(type) || type == LAYER_VECTORPATH; }

bool isShapeKind(int32_t type) {
  return type == LAYER_BOX || type == LAYER_CIRCLE || type == LAYER_ELLIPSE || type == LAYER_LINE ||
         type == LAYER_POLYGON || type == LAYER_ARC;
}

// A shape layer with a matrix of its own is drawn at a display's scale
// through that matrix and lies where the turned shape falls on the window
// (see the shape layers), as a path lies where its outline falls.
bool turnedShape(const qmLayer* layer) {
  const DisplayTransform& t = LayerTransform(layer);
  return layer->type != LAYER_LINE && isShapeKind(layer->type) &&
         !(t.m11 == 1 && t.m12 == 0 && t.m21 == 0 && t.m22 == 1);
}

// A bitmap layer's source: its bitmaps and the part of them it shows.
struct BitmapSource {
  LayerTriple triple{};
  int32_t x = 0, y = 0, width = 0, height = 0;
};

ErrorCode bitmapSourceOf(VmState* L, qmLayer* layer, const LayerImageState* state,
                         BitmapSource* out) {
  LayerImageState* base = layer->base;
  int32_t w = 0, h = 0;
  if (base->own.bitmap) {
    out->triple = base->own;
    w = static_cast<int32_t>(GetBitmapAttr(out->triple.bitmap, 0));
    h = static_cast<int32_t>(GetBitmapAttr(out->triple.bitmap, 14));
  } else {
    const LayerKind* kind = GetLayerKind(layer->type);
    if (!kind || !kind->imageBitmaps) return ERR_WRONGUSAGE;
    if (ErrorCode e = kind->imageBitmaps(L, layer, base, state->frame, &out->triple, &w, &h))
      return e;
    out->x = base->partX;
    out->y = base->partY;
  }
  out->width = std::min(base->requestedWidth > 0 ? base->requestedWidth : w, w - out->x);
  out->height = std::min(base->requestedHeight > 0 ? base->requestedHeight : h, h - out->y);
  if (out->width < 1 || out->height < 1) return ERR_BADDIMENSIONS;
  return ERR_NONE;
}

// Whether the layer's image at a display's scale may be shared: a kind
// whose pixels come from a source object that layers never change under
// them (a brush, anim or text object that changes or goes moves its layers
// to a copy first). A video's frames change in place; picture parts and
// layers drawn into keep pixels of their own.
bool sharesSource(const qmLayer* layer) {
  // A kind with an image key draws its image anew from what the state
  // keeps, whatever image the layer was made with.
  if (GetLayerImageKey(layer->type)) return true;
  return (layer->type == LAYER_BRUSH || layer->type == LAYER_BRUSHPART ||
          layer->type == LAYER_ANIM || layer->type == LAYER_TEXTOBJECT) &&
         !layer->base->own.bitmap;
}

// What makes the pixels of the layer's image drawn through the matrix and
// fitted to width x height; false when the source cannot be read.
bool scaledImageKeyOf(VmState* L, qmLayer* layer, const LayerImageState* state,
                      const DisplayTransform& t, int32_t width, int32_t height,
                      ScaledImageKey* key);

// Images drawn at a display's scale of up to this many pixels, or of up to
// four times what the display can show, are drawn whole.
constexpr int64_t WHOLE_LAYER_PIXELS = int64_t{1} << 20;

// Makes the image the state's drawn image, lying at x, y, width x height.
ErrorCode installImage(LayerImageState* state, const LayerTriple& image, int32_t x, int32_t y,
                       int32_t width, int32_t height) {
  if (ErrorCode e = SetTransformedLayerImage(state, image)) return e;
  state->x = x;
  state->y = y;
  state->width = width;
  state->height = height;
  return ERR_NONE;
}

// Draws a bitmap layer's source through the matrix about its anchor.
ErrorCode renderBitmapLayer(VmState* L, qmLayer* layer, LayerImageState* state,
                            const DisplayTransform& t, uint32_t flags) {
  BitmapSource source;
  if (ErrorCode e = bitmapSourceOf(L, layer, state, &source)) return e;
  const int32_t pw = source.width, ph = source.height;
  const double m[4] = {t.m11, t.m12, t.m21, t.m22};
  LayerTriple made{};
  int32_t ow = 0, oh = 0;
  if (!(flags & LAYERRENDER_DISPLAYSCALE) && m[1] == 0 && m[2] == 0 && m[0] > 0 && m[3] > 0) {
    // A plain scale at the picture's size is the size and the scaling
    // kernel that the brush drawn straight with layers off has: each side
    // times its factor, truncated, at least 1.
    ow = std::max(VmTruncInt32(pw * m[0]), 1);
    oh = std::max(VmTruncInt32(ph * m[3]), 1);
    if (ErrorCode e = TransformBitmap(source.triple.bitmap, source.triple.mask, source.triple.alpha,
                                      source.x, source.y, nullptr, pw, ph, ow, oh, t.smoothScale,
                                      &made.bitmap, source.triple.mask ? &made.mask : nullptr,
                                      source.triple.alpha ? &made.alpha : nullptr))
      return VmBitmapFailureAsMem(e);
  } else if (ErrorCode e = RotateScaleBitmap(
                 source.triple.bitmap, source.triple.mask, source.triple.alpha, source.x, source.y,
                 pw, ph, m, t.smoothScale, 0, &made.bitmap, &made.mask, &made.alpha, &ow, &oh)) {
    return VmBitmapFailureAsMem(e);
  }
  // The untransformed image lies at the requested position less the
  // anchor's share of its size; turned about the anchor, it lands in the
  // box of its corner pixels, as a brush drawn straight onto the display
  // does.
  int32_t bx = 0, by = 0, bw = 0, bh = 0;
  ComputeRotatedBox(AnchoredStart(state->requestedX, pw, t.anchorX),
                    AnchoredStart(state->requestedY, ph, t.anchorY), pw, ph, t.anchorX, t.anchorY,
                    m, &bx, &by, &bw, &bh);
  return installImage(state, made, bx, by, ow, oh);
}

// Whether a bitmap layer at a display's scale shows its image at the
// picture's size sampled by the display's rule, as the display shows its
// background picture: a sharp image that its layer neither turns nor
// mirrors (a video's too: each frame is its image at the picture's size).
// Images that lie side by side on the picture then meet on the window
// pixel for pixel, and one that shows a part of the background at its
// place shows it unchanged.
bool sampledAtScale(const qmLayer* layer) {
  if (!isBitmapKind(layer->type)) return false;
  const DisplayTransform& t = LayerTransform(layer);
  return !t.smoothScale && t.m12 == 0 && t.m21 == 0 && t.m11 > 0 && t.m22 > 0;
}

// The image at the picture's size that such a layer shows: its bitmaps and
// the rectangle of them, which lies at the unscaled state's place.
ErrorCode pictureImageOf(VmState* L, qmLayer* layer, BitmapSource* out) {
  LayerImageState* u = layer->unscaled;
  int32_t w = 0, h = 0, fromSource = 0;
  if (ErrorCode e =
          GetLayerImageBitmaps(L, layer, u, 0, 1, u->frame, &out->triple, &w, &h, &fromSource))
    return e;
  out->x = fromSource ? u->partX : 0;
  out->y = fromSource ? u->partY : 0;
  out->width = std::min(u->width, w - out->x);
  out->height = std::min(u->height, h - out->y);
  if (out->width < 1 || out->height < 1) return ERR_BADDIMENSIONS;
  return ERR_NONE;
}

// Draws the display pixels x, y, width x height of such a layer, as the
// display's rule shows its image at the picture's size.
ErrorCode renderSampled(VmState* L, qmLayer* layer, LayerImageState* state, const DisplayRecord* d,
                        int32_t x, int32_t y, int32_t width, int32_t height) {
  BitmapSource image;
  if (ErrorCode e = pictureImageOf(L, layer, &image)) return e;
  const LayerImageState* u = layer->unscaled;
  LayerTriple made{};
  const LayerTriple& from = image.triple;
  if (ErrorCode e = SampleImageAtDisplayScale(
          from.bitmap, from.mask, from.alpha, image.x, image.y, image.width, image.height, u->x,
          u->y, d->scaleX, d->scaleY, x, y, width, height, nullptr, &made.bitmap,
          from.mask ? &made.mask : nullptr, from.alpha ? &made.alpha : nullptr))
    return VmBitmapFailureAsMem(e);
  return installImage(state, made, x, y, width, height);
}

// The sampling of such a layer shown at x, y, width x height, as key bytes:
// the image pixel of each column and row (they depend on where the image
// lies on the picture, not only on its size). False without memory.
bool samplingKeyOf(const DisplayRecord* d, const qmLayer* layer, int32_t x, int32_t y,
                   int32_t width, int32_t height, std::string* out) {
  const LayerImageState* u = layer->unscaled;
  try {
    std::vector<int32_t> maps(static_cast<size_t>(width) + static_cast<size_t>(height));
    MapDisplayToImage(u->x, u->width, d->scaleX, x, width, maps.data());
    MapDisplayToImage(u->y, u->height, d->scaleY, y, height, maps.data() + width);
    out->assign(reinterpret_cast<const char*>(maps.data()), maps.size() * sizeof(int32_t));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool scaledImageKeyOf(VmState* L, qmLayer* layer, const LayerImageState* state,
                      const DisplayTransform& t, int32_t width, int32_t height,
                      ScaledImageKey* key) {
  *key = ScaledImageKey{};
  key->type = layer->type == LAYER_BRUSHPART ? LAYER_BRUSH : layer->type;
  key->id = layer->sourceId;
  key->transform = t;
  // A text object's image is its text drawn anew through the transform, in
  // the box of its font whatever the rectangle it is shown on; so is the
  // text a command drew, which its state keeps.
  if (layer->type == LAYER_TEXTOBJECT) return true;
  if (LayerImageKey content = GetLayerImageKey(layer->type)) {
    key->id = ObjectId{};
    uint8_t bytes[512];
    const size_t n = content(state, bytes, sizeof bytes);
    if (n == 0 || n > sizeof bytes) return false;
    try {
      key->content.assign(reinterpret_cast<const char*>(bytes), n);
    } catch (const std::bad_alloc&) {
      return false;  // drawn as its own
    }
    return true;
  }
  key->width = width;
  key->height = height;
  BitmapSource source;
  if (bitmapSourceOf(L, layer, state, &source) != ERR_NONE) return false;
  key->source = source.triple.bitmap;
  key->mask = source.triple.mask;
  key->alpha = source.triple.alpha;
  key->frame = layer->type == LAYER_ANIM ? state->frame : 0;
  key->partX = source.x;
  key->partY = source.y;
  key->partWidth = source.width;
  key->partHeight = source.height;
  return true;
}

// One axis of a cut: the source pixels [first, last) of a source of size
// `source` shown stretched over [start, start + size) of the display, whose
// part [low, high) can be shown. Gives the source pixels that cover the
// part shown (at least one) and where they land: [*at, *at + *length).
void cutAxis(int64_t start, int64_t size, int32_t source, int64_t low, int64_t high, int32_t* first,
             int32_t* last, int64_t* at, int64_t* length) {
  const double perPixel = static_cast<double>(source) / static_cast<double>(size);
  const int64_t v0 = std::clamp(low, start, start + size);
  const int64_t v1 = std::clamp(high, start, start + size);
  int64_t f = static_cast<int64_t>(std::floor(static_cast<double>(v0 - start) * perPixel));
  int64_t l = static_cast<int64_t>(std::ceil(static_cast<double>(v1 - start) * perPixel));
  f = std::clamp<int64_t>(f, 0, source - 1);
  l = std::clamp<int64_t>(l, f + 1, source);
  const double perSource = static_cast<double>(size) / source;
  const int64_t o0 = static_cast<int64_t>(std::llround(static_cast<double>(f) * perSource));
  const int64_t o1 = static_cast<int64_t>(std::llround(static_cast<double>(l) * perSource));
  *first = static_cast<int32_t>(f);
  *last = static_cast<int32_t>(l);
  *at = start + o0;
  *length = std::max<int64_t>(o1 - o0, 1);
}

// A layer's image `source` shown stretched over shownX, shownY, shownWidth
// x shownHeight of the display, drawn only where the display can show it:
// the source pixels that cover that part, scaled as the whole would be.
// The state keeps the place the part lands at.
ErrorCode renderCut(LayerImageState* state, const BitmapSource& source, int32_t smooth,
                    int32_t shownX, int32_t shownY, int32_t shownWidth, int32_t shownHeight,
                    const LayerShownArea& area) {
  int32_t sx0 = 0, sx1 = 0, sy0 = 0, sy1 = 0;
  int64_t x = 0, y = 0, w = 0, h = 0;
  cutAxis(shownX, shownWidth, source.width, area.left, area.right, &sx0, &sx1, &x, &w);
  cutAxis(shownY, shownHeight, source.height, area.top, area.bottom, &sy0, &sy1, &y, &h);
  // One source pixel may cover more than the display shows when a
  // transform scales on top of the display: such an image is refused.
  if (!BitmapSizeFits(w, h)) return ERR_MEM;
  LayerTriple made{};
  const LayerTriple& from = source.triple;
  if (ErrorCode e = TransformBitmap(
          from.bitmap, from.mask, from.alpha, source.x + sx0, source.y + sy0, nullptr, sx1 - sx0,
          sy1 - sy0, static_cast<int32_t>(w), static_cast<int32_t>(h), smooth, &made.bitmap,
          from.mask ? &made.mask : nullptr, from.alpha ? &made.alpha : nullptr))
    return VmBitmapFailureAsMem(e);
  return installImage(state, made, VmClampInt32(x), VmClampInt32(y), static_cast<int32_t>(w),
                      static_cast<int32_t>(h));
}

// Whether a layer drawn at the display's scale is drawn only where the
// display shows it: an image far larger than what the display shows.
// Shapes cut themselves as they are drawn.
bool cutsLayer(const DisplayRecord* d, const qmLayer* layer, int32_t shownWidth,
               int32_t shownHeight, LayerShownArea* area) {
  if (isShapeKind(layer->type) || !GetLayerShownArea(d, layer, area)) return false;
  const int64_t pixels = int64_t{shownWidth} * shownHeight;
  const int64_t shown = std::min<int64_t>(area->right - area->left, 1 << 30) *
                        std::min<int64_t>(area->bottom - area->top, 1 << 30);
  return pixels > WHOLE_LAYER_PIXELS && pixels > 4 * shown;
}

// Draws the part of a layer far larger than the display that the display
// can show. A bitmap layer under a plain scale is scaled from its source,
// as the whole would be; any other layer (text, paths, a turned bitmap)
// from its image at the picture's size, which the display shows stretched.
ErrorCode renderShownPart(VmState* L, qmLayer* layer, LayerImageState* state,
                          const DisplayRecord* d, const DisplayTransform& t, int32_t shownX,
                          int32_t shownY, int32_t shownWidth, int32_t shownHeight,
                          const LayerShownArea& area) {
  if (sampledAtScale(layer)) {
    // The part shown (a pixel at least), sampled as the whole would be.
    auto part = [](int64_t start, int64_t size, int64_t low, int64_t high, int32_t* at,
                   int32_t* length) {
      const int64_t from = std::clamp(low, start, start + size - 1);
      const int64_t to = std::clamp(high, from + 1, start + size);
      *at = static_cast<int32_t>(from);
      *length = static_cast<int32_t>(to - from);
    };
    int32_t x = 0, y = 0, w = 0, h = 0;
    part(shownX, shownWidth, area.left, area.right, &x, &w);
    part(shownY, shownHeight, area.top, area.bottom, &y, &h);
    return renderSampled(L, layer, state, d, x, y, w, h);
  }
  BitmapSource source;
  if (isBitmapKind(layer->type) && t.m12 == 0 && t.m21 == 0 && t.m11 > 0 && t.m22 > 0) {
    if (ErrorCode e = bitmapSourceOf(L, layer, state, &source)) return e;
  } else {
    LayerImageState* u = layer->unscaled;
    if (ErrorCode e = GetLayerImageBitmaps(L, layer, u, 0, 1, u->frame, &source.triple,
                                           &source.width, &source.height, nullptr))
      return e;
    if (source.width < 1 || source.height < 1) return ERR_BADDIMENSIONS;
  }
  return renderCut(state, source, t.smoothScale, shownX, shownY, shownWidth, shownHeight, area);
}

}  // namespace

void ComputeLayerTransform(DisplayTransform* t, int32_t width, int32_t height) {
  if (t->hasMatrix) {
    t->m11 = t->matrix[0];
    t->m12 = t->matrix[1];
    t->m21 = t->matrix[2];
    t->m22 = t->matrix[3];
    return;
  }
  double m[4];
  BuildRotateScaleMatrix(m, t->width, t->height, width, height, t->scaleX, t->scaleY, t->rotate);
  t->m11 = m[0];
  t->m12 = m[1];
  t->m21 = m[2];
  t->m22 = m[3];
}

// The angle comes from atan2 and the scales from the column lengths, which
// is what a search of the whole-degree tables finds where it finds an
// entry; at 90 degrees (cosine 0) the table search has no sign to match,
// while this still finds the rotation.
DecomposedTransform DecomposeTransform(const DisplayTransform& t) {
  DecomposedTransform out{0, 0.0, 1.0, 1.0};
  if (t.m12 == 0 && t.m21 == 0) {
    out.scaleX = t.m11;
    out.scaleY = t.m22;
    return out;
  }
  out.shear = 1;
  // A rotation by a with scales sx, sy: m11 = sx cos a, m12 = sx sin a,
  // m21 = -sy sin a, m22 = sy cos a.
  double angleX = std::atan2(t.m12, t.m11);
  double angleY = std::atan2(-t.m21, t.m22);
  double sx = std::hypot(t.m11, t.m12), sy = std::hypot(t.m21, t.m22);
  double diff = std::remainder(angleX - angleY, 2 * PI);
  out.angle = angleX * 180.0 / PI;
  if (out.angle < 0) out.angle += 360.0;
  out.scaleX = sx;
  out.scaleY = sy;
  if (std::fabs(diff) <= MATCH_TOLERANCE && std::fabs(sx - sy) <= SCALE_TOLERANCE) out.shear = 0;
  return out;
}

void ScaleRectToDisplay(int32_t x, int32_t y, int32_t width, int32_t height, double scaleX,
                        double scaleY, int32_t* outX, int32_t* outY, int32_t* outWidth,
                        int32_t* outHeight) {
  // A picture pixel p covers the display pixels from floor(p * f) to
  // before floor((p + 1) * f), so the rectangle [x, x + width) covers
  // [floor(x * f), floor((x + width) * f)): a layer of width w is w * f
  // pixels wide wherever it lies, rectangles that meet on the picture
  // meet on the display, and one that reaches the picture's edge reaches
  // the display's. In 64 bits, held to 32 at the end; a rectangle of
  // pixels never shrinks to nothing.
  auto scaled = [](int32_t start, int32_t size, double factor, int32_t* outStart,
                   int32_t* outSize) {
    const int64_t first = ScaledDisplayEdge(start, factor);
    const int64_t last = ScaledDisplayEdge(int64_t{start} + size, factor);
    int64_t length = last - first;
    if (size > 0) length = std::max<int64_t>(length, 1);
    if (outStart) *outStart = VmClampInt32(first);
    if (outSize) *outSize = VmClampInt32(length);
  };
  scaled(x, width, scaleX, outX, outWidth);
  scaled(y, height, scaleY, outY, outHeight);
}

int64_t ScaledDisplayEdge(int64_t edge, double factor) {
  // Factors are quotients of sizes (640 / 48), whose products with a
  // whole number may land a rounding error below the whole number they
  // stand for: such an error is not taken as a pixel less.
  constexpr double LIMIT = 4611686018427387904.0;  // 2^62
  const double v = static_cast<double>(edge) * factor;
  if (!(v > -LIMIT)) return -static_cast<int64_t>(LIMIT);
  if (v > LIMIT) return static_cast<int64_t>(LIMIT);
  return static_cast<int64_t>(std::floor(v + 1e-7 * std::max(1.0, std::fabs(v))));
}

int64_t PicturePixelAt(int64_t pixel, double factor) {
  if (!(factor > 0)) return pixel;
  // (pixel + 1) / factor lies just past the span's end; the edges decide.
  constexpr double LIMIT = 4611686018427387904.0;  // 2^62
  const double guess = std::ceil((static_cast<double>(pixel) + 1) / factor) - 1;
  int64_t p = !(guess > -LIMIT) ? -static_cast<int64_t>(LIMIT)
              : guess > LIMIT   ? static_cast<int64_t>(LIMIT)
                                : static_cast<int64_t>(guess);
  while (ScaledDisplayEdge(p, factor) > pixel) --p;
  while (ScaledDisplayEdge(p + 1, factor) <= pixel) ++p;
  return p;
}

void MapDisplayToImage(int64_t origin, int32_t size, double factor, int64_t first, int32_t count,
                       int32_t* out) {
  if (count < 1) return;
  // Walk the image's pixels with the display's: each display pixel shows
  // the last picture pixel whose span starts at or before it.
  int64_t p = PicturePixelAt(first, factor);
  int64_t next = ScaledDisplayEdge(p + 1, factor);
  for (int32_t i = 0; i < count; ++i) {
    const int64_t pixel = first + i;
    while (next <= pixel) next = ScaledDisplayEdge(++p + 1, factor);
    out[i] = static_cast<int32_t>(std::clamp<int64_t>(p - origin, 0, int64_t{size} - 1));
  }
}

ErrorCode SampleImageAtDisplayScale(BitmapHandle* bitmap, BitmapHandle* mask, BitmapHandle* alpha,
                                    int32_t x, int32_t y, int32_t width, int32_t height,
                                    int64_t originX, int64_t originY, double fx, double fy,
                                    int64_t firstX, int64_t firstY, int32_t outWidth,
                                    int32_t outHeight, BitmapHandle* destination,
                                    BitmapHandle** outBitmap, BitmapHandle** outMask,
                                    BitmapHandle** outAlpha) {
  if (outWidth < 1 || outHeight < 1) return ERR_NONE;
  if (width < 1 || height < 1) return ERR_WRONGUSAGE;
  if (!BitmapSizeFits(outWidth, outHeight)) return ERR_BITMAP;
  std::vector<int32_t> columns, rows;
  try {
    columns.resize(static_cast<size_t>(outWidth));
    rows.resize(static_cast<size_t>(outHeight));
  } catch (const std::bad_alloc&) {
    return ERR_MEM;
  }
  MapDisplayToImage(originX, width, fx, firstX, outWidth, columns.data());
  MapDisplayToImage(originY, height, fy, firstY, outHeight, rows.data());
  return SampleBitmap(bitmap, mask, alpha, x, y, destination, width, height, columns.data(),
                      outWidth, rows.data(), outHeight, outBitmap, outMask, outAlpha);
}

bool GetLayerShownArea(const DisplayRecord* d, const qmLayer* layer, LayerShownArea* area) {
  if (!d || !d->layerscale || d->scaleWidth < 1 || d->scaleHeight < 1) return false;
  if (layer->filters) return false;
  const double scale = std::max({std::fabs(d->scaleX), std::fabs(d->scaleY), 1.0});
  double margin = 4;
  if (layer->border.on) margin += std::fabs(static_cast<double>(layer->border.size)) * scale;
  if (layer->shadow.on)
    margin +=
        (std::fabs(static_cast<double>(layer->shadow.size)) + std::fabs(layer->shadow.radius)) *
            scale +
        2;
  const int64_t m = static_cast<int64_t>(std::min(margin, 1073741824.0));
  *area = LayerShownArea{-m, -m, d->scaleWidth + m, d->scaleHeight + m};
  return true;
}

void SetLayerOffset(qmLayer* layer, LayerImageState* s, int32_t x, int32_t y) {
  // In 64 bits, held to 32 at the end: a script's position may be any
  // 32-bit number, and a layer far out at one end moved to the other
  // would wrap round.
  int64_t dx = int64_t{x} - s->requestedX, dy = int64_t{y} - s->requestedY;
  int64_t ax = int64_t{x} - roundToInt(s->requestedWidth * layer->anchorX);
  int64_t ay = int64_t{y} - roundToInt(s->requestedHeight * layer->anchorY);
  if (layer->type == LAYER_LINE) {
    ax = s->anchoredX + dx;
    ay = s->anchoredY + dy;
  }
  s->x = VmClampInt32(ax + (int64_t{s->x} - s->anchoredX));
  s->y = VmClampInt32(ay + (int64_t{s->y} - s->anchoredY));
  s->anchoredX = VmClampInt32(ax);
  s->anchoredY = VmClampInt32(ay);
  s->requestedX = x;
  s->requestedY = y;
  if (s == layer->display) FileLayerArea(layer);
}

ErrorCode RenderLayerState(VmState* L, qmLayer* layer, LayerImageState* state,
                           DisplayTransform transform, uint32_t flags) {
  if (isBitmapKind(layer->type)) return renderBitmapLayer(L, layer, state, transform, flags);
  const LayerKind* kind = GetLayerKind(layer->type);
  if (!kind || !kind->render) return ERR_WRONGUSAGE;
  return kind->render(L, layer, state, transform, flags);
}

namespace {

// Frees a state that no layer points to any more; a clip region copy made
// for it goes with it.
void freeUnusedState(VmState* L, int32_t type, LayerImageState* state) {
  const ClipRegion* clip = state ? LayerClip(state) : nullptr;
  const bool madeClip = clip && clip->madeForLayer;
  FreeImageState(L, type, state);
  if (madeClip) PruneClipRegions();
}

// Where the display shows a layer drawn at its scale, and the factors its
// content is drawn again with. The rectangle the layer has at the
// picture's size is scaled as every layer's is (ScaleRectToDisplay), so
// that layers of one size line up whatever they show, and the content is
// drawn at that size (text at the display's own factors: its font scales,
// not its box). A kind whose image has a margin round its content (a
// shape's anti-aliased edge) has the content's rectangle scaled so, and
// the margin added at the display's size: scaled with the content, the
// margin would move and grow the shape by as many display pixels.
struct ShownRect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  double kx = 1, ky = 1;
};

ShownRect shownRectOf(const DisplayRecord* d, const qmLayer* layer) {
  const LayerImageState* u = layer->unscaled;
  ShownRect r;
  r.kx = d->scaleX;
  r.ky = d->scaleY;
  int32_t m[4] = {0, 0, 0, 0};
  if (LayerImageMargin margin = GetLayerImageMargin(layer->type)) margin(layer, u, m);
  const int64_t contentW = int64_t{u->width} - m[0] - m[2];
  const int64_t contentH = int64_t{u->height} - m[1] - m[3];
  if ((m[0] || m[1] || m[2] || m[3]) && contentW > 0 && contentH > 0 && contentW <= INT32_MAX &&
      contentH <= INT32_MAX) {
    int32_t cx = 0, cy = 0, cw = 0, ch = 0;
    ScaleRectToDisplay(VmClampInt32(int64_t{u->x} + m[0]), VmClampInt32(int64_t{u->y} + m[1]),
                       static_cast<int32_t>(contentW), static_cast<int32_t>(contentH), d->scaleX,
                       d->scaleY, &cx, &cy, &cw, &ch);
    r.kx = static_cast<double>(cw) / static_cast<double>(contentW);
    r.ky = static_cast<double>(ch) / static_cast<double>(contentH);
    r.x = VmClampInt32(int64_t{cx} - m[0]);
    r.y = VmClampInt32(int64_t{cy} - m[1]);
    r.width = VmClampInt32(int64_t{cw} + m[0] + m[2]);
    r.height = VmClampInt32(int64_t{ch} + m[1] + m[3]);
    return r;
  }
  ScaleRectToDisplay(u->x, u->y, u->width, u->height, d->scaleX, d->scaleY, &r.x, &r.y, &r.width,
                     &r.height);
  if (!isTextKind(layer->type) && u->width > 0 && u->height > 0) {
    r.kx = static_cast<double>(r.width) / u->width;
    r.ky = static_cast<double>(r.height) / u->height;
  }
  return r;
}

// Scales a state's drawn image to width x height when it has another size.
ErrorCode fitImage(LayerImageState* state, int32_t width, int32_t height, int32_t smooth) {
  const LayerTriple& image = TransformedLayerImage(state);
  if (!image.bitmap || (state->width == width && state->height == height)) return ERR_NONE;
  LayerTriple fitted{};
  if (ErrorCode e = TransformBitmap(image.bitmap, image.mask, image.alpha, 0, 0, nullptr,
                                    state->width, state->height, width, height, smooth,
                                    &fitted.bitmap, image.mask ? &fitted.mask : nullptr,
                                    image.alpha ? &fitted.alpha : nullptr))
    return VmBitmapFailureAsMem(e);
  if (ErrorCode e = SetTransformedLayerImage(state, fitted)) return e;
  state->width = width;
  state->height = height;
  return ERR_NONE;
}

}  // namespace

ErrorCode RenderLayerImage(VmState* L, qmLayer* layer, uint32_t mode, DisplayRecord* d) {
  if (LayerHold* hold = layer->hold) {
    // A running transition draws the layer through an image state of its
    // own: the layer's own state and transform are rendered in their
    // place, and the transition is told that its layer changed.
    std::swap(layer->display, hold->display);
    std::swap(layer->transformRecord, hold->transform);
    layer->hold = nullptr;
    ErrorCode e = RenderLayerImage(L, layer, mode, d);
    layer->hold = hold;
    std::swap(layer->display, hold->display);
    std::swap(layer->transformRecord, hold->transform);
    if (e == ERR_NONE) {
      hold->changes++;
      BroadcastAsyncDrawEvent(ADEVENT_CHANGED, reinterpret_cast<intptr_t>(layer));
    }
    return e;
  }
  DisplayTransform t = LayerTransform(layer);
  if (isTextKind(layer->type)) {
    DecomposedTransform parts = DecomposeTransform(t);
    if (!parts.shear) t.rotate = parts.angle;
  }
  bool scaleNow = (mode & RENDER_DISPLAYSCALE) && d;
  // Where the display shows the layer: the rectangle it has at the
  // picture's size, scaled as every layer's is (ScaleRectToDisplay), so
  // that layers of one size line up whatever they show.
  int32_t shownX = 0, shownY = 0, shownWidth = 0, shownHeight = 0;
  if (scaleNow) {
    const double fx = d->scaleX, fy = d->scaleY;
    // The image is drawn again at that size (a shape whose outline comes
    // out a pixel off is fitted to it below).
    const ShownRect shown = shownRectOf(d, layer);
    shownX = shown.x;
    shownY = shown.y;
    shownWidth = shown.width;
    shownHeight = shown.height;
    const double kx = shown.kx, ky = shown.ky;
    t.m11 *= kx;
    t.m12 *= ky;
    t.m21 *= kx;
    t.m22 *= ky;
    if (std::fabs(fx - fy) > SCALE_TOLERANCE) t.smoothScale = 1;
  }
  // The copy keeps the base state's clip region.
  LayerImageState* fresh = CopyLayerImageState(layer->type, layer->base);
  if (!fresh) return ERR_MEM;
  ClipRegion* const baseClip = LayerClip(layer->base);
  // The clip region turns and scales with the layer, about its own anchor
  // point, unless the layer keeps it as it is. A display at another scale
  // keeps sharing it.
  const bool displayScaled = d && (d->scaleX != 1.0 || d->scaleY != 1.0);
  // Right angles leave sines and cosines a rounding error away from whole
  // numbers, which would put the region's box a pixel off the layer's.
  double m[4] = {t.m11, t.m12, t.m21, t.m22};
  for (double& v : m)
    if (std::fabs(v - std::round(v)) < 1e-9) v = std::round(v);
  if (baseClip && !layer->noClipTransform && !scaleNow && !displayScaled &&
      !(m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 1)) {
    // The copy has the record that keeps its region: setting it makes none.
    ClipRegion* turned = BuildRotatedClipMask(L, baseClip, t.anchorX, t.anchorY, m, m, 1, 0);
    if (!turned || SetLayerClip(fresh, turned) != ERR_NONE) {
      FreeImageState(L, layer->type, fresh);
      if (turned) PruneClipRegions();
      return ERR_MEM;
    }
  }
  if (scaleNow) {
    // The display state lives in the display's pixels.
    fresh->requestedX = VmClampInt32(ScaledDisplayEdge(fresh->requestedX, d->scaleX));
    fresh->requestedY = VmClampInt32(ScaledDisplayEdge(fresh->requestedY, d->scaleY));
  }
  // A layer far larger than the display is drawn only where the display
  // can show it.
  LayerShownArea area{};
  const bool partCut = scaleNow && cutsLayer(d, layer, shownWidth, shownHeight, &area);
  // Layers that show one source at one size share its image at the
  // display's scale: drawn by the first, held by the others.
  const bool sampled = scaleNow && sampledAtScale(layer);
  ScaledImageKey key{};
  const bool shared =
      scaleNow && !partCut && sharesSource(layer) &&
      scaledImageKeyOf(L, layer, fresh, t, shownWidth, shownHeight, &key) &&
      (!sampled || samplingKeyOf(d, layer, shownX, shownY, shownWidth, shownHeight, &key.sampling));
  ScaledImageSize size{};
  const bool held = shared && HoldScaledImage(key, fresh, &size);
  if (held) {
    fresh->x = shownX;
    fresh->y = shownY;
    fresh->width = size.width;
    fresh->height = size.height;
  } else if (ErrorCode e = partCut   ? renderShownPart(L, layer, fresh, d, t, shownX, shownY,
                                                       shownWidth, shownHeight, area)
                           : sampled ? renderSampled(L, layer, fresh, d, shownX, shownY, shownWidth,
                                                     shownHeight)
                                     : RenderLayerState(L, layer, fresh, t, mode)) {
    freeUnusedState(L, layer->type, fresh);
    return e;
  }
  // A shape far larger than the display comes back cut to the part the
  // display can show: it keeps the place it was drawn at, unfitted, as a
  // cut layer does.
  const bool cut = partCut || (scaleNow && isShapeKind(layer->type) &&
                               (fresh->width + 2 < shownWidth || fresh->height + 2 < shownHeight));
  if (scaleNow && !cut && layer->type != LAYER_VECTORPATH && !turnedShape(layer)) {
    fresh->x = shownX;
    fresh->y = shownY;
    // An image that comes out a pixel larger or smaller than the rectangle
    // (a factor that is not whole) is fitted to it; text keeps the box of
    // its font (see placesItself).
    if (!placesItself(layer->type))
      if (ErrorCode e = fitImage(fresh, shownWidth, shownHeight, t.smoothScale)) {
        freeUnusedState(L, layer->type, fresh);
        return e;
      }
  }
  // A text or shape image drawn here of one colour through its alpha
  // channel or mask keeps one bit a pixel (one held from another layer is
  // that layer's already).
  if (!held && fresh->transformed && (isTextKind(layer->type) || isShapeKind(layer->type))) {
    LayerTriple& drawn = *fresh->transformed;
    drawn.bitmap = CompactPixelBitmap(drawn.bitmap, drawn.alpha ? drawn.alpha : drawn.mask);
  }
  if (shared && !held) ShareScaledImage(key, fresh, ScaledImageSize{fresh->width, fresh->height});
  if (ClipRegion* clip = LayerClip(fresh); clip && clip != baseClip) {
    // The region's box is worked out as the layer's would be; where the
    // drawn image landed apart from that, the region goes along.
    const LayerImageState* b = layer->base;
    int32_t bx = 0, by = 0, bw = 0, bh = 0;
    ComputeRotatedBox(b->x, b->y, b->width, b->height, t.anchorX, t.anchorY, m, &bx, &by, &bw, &bh);
    const int64_t cx = int64_t{clip->x} + fresh->x - bx;
    const int64_t cy = int64_t{clip->y} + fresh->y - by;
    if (cx >= 0 && cy >= 0 && cx <= INT32_MAX && cy <= INT32_MAX) {
      clip->x = static_cast<int32_t>(cx);
      clip->y = static_cast<int32_t>(cy);
    }
  }
  LayerImageState* old = scaleNow ? layer->display : layer->unscaled;
  if (scaleNow) {
    layer->display = fresh;
  } else {
    if (layer->display == layer->unscaled) layer->display = fresh;
    layer->unscaled = fresh;
  }
  if (old != layer->base && old != layer->unscaled && old != layer->display)
    freeUnusedState(L, layer->type, old);
  FileLayerArea(layer);
  layerContext.cacheBuilds++;
  // A display scale that applies renders the display state as well.
  if (!scaleNow && d && d->layerscale && d->scaleWidth > 0 && d->scaleHeight > 0 &&
      GetLayerPicture() == d->bgpic && (d->scaleX != 1.0 || d->scaleY != 1.0))
    return RenderLayerImage(L, layer, mode | RENDER_DISPLAYSCALE | RENDER_TRANSFORM, d);
  return ERR_NONE;
}

void PlaceDisplayState(VmState* L, qmLayer* layer, DisplayRecord* d) {
  if (!d) return;
  LayerImageState* shown = layer->display;
  if ((layer->type == LAYER_VECTORPATH || turnedShape(layer)) && shown != layer->unscaled &&
      !layer->hold) {
    // A path places itself where its outline lies at the scale, a turned
    // shape where the turned shape lies.
    if (RenderLayerImage(L, layer, RENDER_DISPLAYSCALE | RENDER_TRANSFORM, d) == ERR_NONE &&
        layer->asyncUse)
      BroadcastAsyncDrawEvent(ADEVENT_CHANGED, reinterpret_cast<intptr_t>(layer));
    return;
  }
  const ShownRect at = shownRectOf(d, layer);
  const bool moved = shown->x != at.x || shown->y != at.y;
  shown->x = at.x;
  shown->y = at.y;
  const int32_t width = at.width, height = at.height;
  FileLayerArea(layer);
  // A size covers a pixel more at some places than at others (38 pixels at
  // 1.5 cover 57 from 70, 56 from 71): an image of the old size is drawn
  // again. So is a shape or a sampled bitmap moved on a display whose
  // factor is not whole: its outline, and each of its pixels, falls on the
  // window's pixels as the picture's pixels under it do. Text keeps the box of its font; a layer that a transition draws
  // through a state of its own is drawn again by it. A layer that a move or
  // a scroll carries is drawn again here, as the layer placed there would
  // be, and whatever holds it is told.
  const bool wholeFactors =
      d->scaleX == std::floor(d->scaleX) && d->scaleY == std::floor(d->scaleY);
  const bool drawnWhereItLies =
      moved && !wholeFactors && (isShapeKind(layer->type) || sampledAtScale(layer));
  if ((width != shown->width || height != shown->height || drawnWhereItLies) &&
      !placesItself(layer->type) && !layer->hold &&
      RenderLayerImage(L, layer, RENDER_DISPLAYSCALE | RENDER_TRANSFORM, d) == ERR_NONE &&
      layer->asyncUse)
    BroadcastAsyncDrawEvent(ADEVENT_CHANGED, reinterpret_cast<intptr_t>(layer));
}

bool IsCutShape(const qmLayer* layer) {
  const LayerImageState* s = layer->unscaled;
  const BGPic* pic = layer->picture;
  if (!isShapeKind(layer->type) || !pic || !s || layer->hold) return false;
  // Its box reaches past the picture and its image covers less than the
  // box: the shape was drawn only where the display showed it.
  const int64_t bx = s->anchoredX, by = s->anchoredY;
  const int64_t bw = s->requestedWidth, bh = s->requestedHeight;
  if (bx >= 0 && by >= 0 && bx + bw <= pic->sourceWidth && by + bh <= pic->sourceHeight)
    return false;
  // A line is drawn cut to the picture when it is far larger, whole
  // otherwise (its image then covers more than its box): one reaching past
  // the picture is drawn again where it is moved to, and shows there what
  // a line drawn there shows.
  if (layer->type == LAYER_LINE) return true;
  return int64_t{s->width} * s->height < bw * bh;
}

void RedrawCutShape(VmState* L, qmLayer* layer, DisplayRecord* d) {
  if (!IsCutShape(layer)) return;
  if (RenderLayerImage(L, layer, RENDER_TRANSFORM, d) == ERR_NONE && layer->asyncUse)
    BroadcastAsyncDrawEvent(ADEVENT_CHANGED, reinterpret_cast<intptr_t>(layer));
}

ErrorCode RerenderLayerImage(VmState* L, qmLayer* layer) {
  DisplayRecord* d = GetLayerDisplay();
  // A bitmap that the display samples at its scale is sampled from its
  // image at the picture's size, which is drawn again first (a new frame
  // of an anim reaches both).
  if (d && layer->unscaled != layer->base && sampledAtScale(layer))
    if (ErrorCode e = RenderLayerImage(L, layer, RENDER_TRANSFORM, d)) return e;
  return RenderLayerImage(L, layer, RENDER_DISPLAYSCALE | RENDER_TRANSFORM, d);
}

void UnscaleLayerStates(VmState* L, BGPic* pic) {
  if (!pic) return;
  for (qmLayer* l = FirstLayer(pic); l; l = NextLayer(l)) {
    // While a transition draws the layer through a state of its own, the
    // layer's own displayed state is the held one.
    LayerImageState*& shown = l->hold ? l->hold->display : l->display;
    if (shown == l->unscaled) continue;
    LayerImageState* old = shown;
    shown = l->unscaled;
    if (old != l->base && old != l->unscaled && old != l->display) freeUnusedState(L, l->type, old);
    FileLayerArea(l);
    if (l->hold || l->asyncUse)
      BroadcastAsyncDrawEvent(ADEVENT_CHANGED, reinterpret_cast<intptr_t>(l));
  }
}

namespace {

// The kinds that draw themselves from a record (text, shapes, paths, a
// text object's text): what is drawn into such a layer would be lost the
// next time it is drawn again, so it becomes a brush layer first.
bool drawnFromRecord(int32_t type) {
  switch (type) {
    case LAYER_TEXTOBJECT:
    case LAYER_TEXTOUT:
    case LAYER_PRINT:
    case LAYER_BOX:
    case LAYER_CIRCLE:
    case LAYER_ELLIPSE:
    case LAYER_LINE:
    case LAYER_POLYGON:
    case LAYER_ARC:
    case LAYER_VECTORPATH:
      return true;
    default:
      return false;
  }
}

bool isPlainMatrix(const DisplayTransform& t) {
  return t.m11 == 1 && t.m12 == 0 && t.m21 == 0 && t.m22 == 1;
}

}  // namespace

ErrorCode MakeLayerDrawable(VmState* L, qmLayer* layer) {
  if (layer->asyncUse) return ERR_RENDERADLAYER;
  if (!drawnFromRecord(layer->type)) return ERR_NONE;
  const LayerBrushServices* brushes = layerContext.brushes;
  if (!brushes || !brushes->adoptBrush || !brushes->freeBrush) return ERR_WRONGUSAGE;
  LayerImageState* base = layer->base;
  // The untransformed image the layer was made with (a text object's
  // own bitmaps), copied for the brush.
  LayerTriple shown{};
  int32_t w = 0, h = 0;
  if (ErrorCode e = GetLayerImageBitmaps(L, layer, base, 0, 0, -1, &shown, &w, &h, nullptr))
    return e;
  LayerTriple copy{};
  if (ErrorCode e = ConvertBitmap(shown.bitmap, shown.mask, shown.alpha, 0, 0, w, h, 0, 0, nullptr,
                                  nullptr, &copy.bitmap, &copy.mask, &copy.alpha))
    return e;
  // The image keeps the clip region.
  LayerImageState* fresh = AllocLayerImageState();
  if (!fresh || SetLayerClip(fresh, LayerClip(base)) != ERR_NONE) {
    FreeEmptyLayerImageState(fresh);
    FreeBitmap(copy.bitmap);
    FreeBitMask(copy.mask);
    FreeAlphaChannel(copy.alpha);
    return ERR_MEM;
  }
  ObjectId id{};
  if (ErrorCode e = brushes->adoptBrush(copy, w, h, &id)) {
    SetLayerClip(fresh, nullptr);  // lets go of its record
    FreeEmptyLayerImageState(fresh);
    return e;
  }
  // The image keeps its place: its requested point is where the anchor
  // of the brush-sized box lies, as for any brush layer.
  fresh->x = fresh->anchoredX = base->x;
  fresh->y = fresh->anchoredY = base->y;
  fresh->width = fresh->requestedWidth = w;
  fresh->height = fresh->requestedHeight = h;
  fresh->requestedX = AnchorPointOf(base->x, w, layer->anchorX);
  fresh->requestedY = AnchorPointOf(base->y, h, layer->anchorY);
  LayerImageState* old[3] = {layer->base, layer->unscaled, layer->display};
  bool madeClip = false;
  for (int i = 0; i < 3; ++i) {
    bool seen = false;
    for (int j = 0; j < i; ++j) seen = seen || old[j] == old[i];
    if (seen || !old[i]) continue;
    const ClipRegion* clip = LayerClip(old[i]);
    madeClip = madeClip || (clip && clip != LayerClip(fresh) && clip->madeForLayer);
    FreeImageState(L, layer->type, old[i]);
  }
  if (madeClip) PruneClipRegions();
  layer->base = layer->unscaled = layer->display = fresh;
  FileLayerArea(layer);
  const int32_t oldType = layer->type;
  SetLayerSource(layer, LAYER_BRUSH, id);
  // The brush belongs to the layer: freed now, it stays hidden until the
  // layer goes. A text object freed while the layer showed it goes now.
  brushes->freeBrush(L, id);
  if (uint32_t kinds = DeferKindOfType(oldType)) FlushDeferredFrees(L, kinds);
  // Shown as before: through the layer's transform and at the display's
  // scale.
  DisplayRecord* d = GetLayerDisplay();
  if (!isPlainMatrix(LayerTransform(layer))) return RenderLayerImage(L, layer, RENDER_TRANSFORM, d);
  if (DisplayScalesLayers(d, GetLayerPicture()))
    return RenderLayerImage(L, layer, RENDER_DISPLAYSCALE | RENDER_TRANSFORM, d);
  return ERR_NONE;
}
