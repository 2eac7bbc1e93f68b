// The shape renderer: a shape descriptor becomes an image with an alpha
// channel (shadow, border and body composed in that order, each over the
// one before with its own opacity) that is copied into the output target;
// a plain box goes straight into a brush, mask or alpha channel without a
// temporary image.
//
// Invariant: the renderer works on its own copy of the style, so the
// drawing style is never changed by a render; every temporary image is
// owned here and freed on every path.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "draw/shape_private.h"
#include "draw/vector_private.h"

namespace {

bool isIdentity(const double m[4]) { return m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 1; }

// The largest image a shape or line renders into: both sides within
// 32-bit coordinates and the pixels within 1 GiB.
constexpr int64_t MAX_IMAGE_BYTES = int64_t{1} << 30;
// The largest side of a figure's image that is cut to a window: its
// points, turned into 16.16 fixed point and stepped along, stay far within
// 64 bits.
constexpr int64_t MAX_CUT_SIDE = int64_t{1} << 36;

// Images of up to this many pixels, or of up to four times the output's,
// are rendered whole (see visibleWindow).
constexpr int64_t WHOLE_IMAGE_PIXELS = int64_t{1} << 20;
bool cutAlways = false;

// The part of a w x h image, its top-left at tx, ty of the output, that
// the output can show: a shape far larger than the output renders only
// that part and costs what is seen of it. The part shows what the whole
// shows there: anti-aliased figures and the vector engine's coverage are
// cut exactly, sharp figures are walked as whole ones are and a wide
// outline is its one-pixel outline grown (only a sharp figure whose walk
// runs over millions of rows, or whose points lie beyond 2^30 of the part,
// goes through OpenCV, which starts a line cut by the image's edge afresh
// from the cut, and a curve beyond FreeType's reach is cut round the part;
// see vectorengine.cpp). Shapes of ordinary
// size are rendered whole. A layer's image is cut to the picture grown by
// what its border and shadow reach (the capture's bounds; a layer drawn
// at a display's scale, to the part the display can show); the object
// style's filters, which work on all of it, take the whole image.
// Whether a shape's image is kept whole rather than cut to the part its
// output shows: an unbounded capture's, or one that the object style's
// filters work on.
bool keepsWholeImage(const ObjectStyle& os) {
  ObjectStyle filters = os;
  filters.transparency = 0;
  const ShapeCapture* c = activeShapeCapture;
  return (c && !c->bounded) || HasDrawEffects(&filters);
}

ShapeWindow visibleWindow(const DisplayRecord* d, const ObjectStyle& os, int64_t tx, int64_t ty,
                          int64_t w, int64_t h) {
  // Kept whole only where the whole image can be made (checkWholeImage):
  // an image beyond 32 bits is far larger than any output.
  const ShapeWindow whole{0, 0, static_cast<int32_t>(std::min<int64_t>(w, INT32_MAX)),
                          static_cast<int32_t>(std::min<int64_t>(h, INT32_MAX))};
  const ShapeCapture* c = activeShapeCapture;
  if (keepsWholeImage(os)) return whole;
  int64_t left = 0, top = 0, right = 0, bottom = 0;
  if (c) {
    left = c->left;
    top = c->top;
    right = c->right;
    bottom = c->bottom;
  } else {
    int32_t ow, oh;
    GetDrawingSize(d, &ow, &oh);
    right = ow;
    bottom = oh;
  }
  if (!cutAlways && !FarLargerThanOutput(w, h, right - left, bottom - top)) return whole;
  const int64_t x0 = std::max<int64_t>(0, left - tx), y0 = std::max<int64_t>(0, top - ty);
  const int64_t x1 = std::min<int64_t>(w, right - tx), y1 = std::min<int64_t>(h, bottom - ty);
  if (x1 <= x0 || y1 <= y0) return ShapeWindow{};
  return ShapeWindow{x0, y0, static_cast<int32_t>(x1 - x0), static_cast<int32_t>(y1 - y0)};
}

// The border, shadow and colour transparency of a shape drawn as a layer
// move into the layer's object style, which the layer draws.
void moveEffectsToLayerStyle(DrawStyle* s, ObjectStyle* os, uint32_t* color) {
  if ((s->formFlags & FORM_EDGE) && s->fillStyle != FILLNONE) {
    s->formFlags &= ~FORM_EDGE;
    os->border.on = 1;
    os->border.colour = s->borderColor;
    os->border.size = s->borderSize;
    os->effects = 1;
  }
  if ((s->formFlags & FORM_SHADOW) && s->fillStyle != FILLNONE) {
    s->formFlags &= ~FORM_SHADOW;
    os->shadow.on = 1;
    os->shadow.colour = s->shadowColor;
    os->shadow.size = s->shadowSize;
    os->shadow.direction = s->shadowDirection;
    os->effects = 1;
  }
  if (s->fillStyle == FILLNONE && s->lineWidth > 1) {
    os->border.on = 1;
    os->border.colour = *color & 0xFFFFFF;
    os->border.size = s->lineWidth / 2;
    s->lineWidth = 1;
    os->effects = 1;
  }
  if (*color >> 24) {
    os->transparency = static_cast<int32_t>(*color >> 24);
    *color &= 0xFFFFFF;
    os->effects = 1;
  }
}

using Layer = ShapeImageLayer;

// Lends a kept buffer to an empty vector for one shape and takes it back,
// unless it grew past what is kept, so that drawing shape after shape
// allocates no image of its own. A nested use finds nothing kept and
// allocates.
constexpr size_t KEPT_BYTES = size_t{4} << 20;

template <class T>
class LentBuffer {
 public:
  LentBuffer(std::vector<T>* kept, std::vector<T>* to) : kept_(kept), to_(to) { to_->swap(*kept_); }
  LentBuffer(const LentBuffer&) = delete;
  LentBuffer& operator=(const LentBuffer&) = delete;
  ~LentBuffer() {
    if (to_->capacity() * sizeof(T) <= KEPT_BYTES) to_->swap(*kept_);
  }

 private:
  std::vector<T>* kept_;
  std::vector<T>* to_;
};

// Premultiplied "over": every layer goes over what the layers before it
// left. The alpha that results is top + bottom x (255 - top) / 255. One
// row is composed at a time, so the work space is a row's, not an image's.
void compose(std::vector<uint32_t>* pixels, int32_t w, int32_t h, const Layer* layers, int n) {
  pixels->assign(static_cast<size_t>(w) * h, {});
  if (n == 1 && !layers[0].source) {
    // One layer of one colour over nothing: the sums below come to the
    // layer's alpha a = (coverage x opacity + 127) / 255 and, for each
    // channel, (a c + floor(a / 2)) / a = c exactly, so the pixel is the
    // colour under that alpha where the coverage is not 0.
    const Layer& layer = layers[0];
    const uint32_t colour = layer.color & 0xFFFFFFu, opacity = static_cast<uint32_t>(layer.opacity);
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* row =
          layer.coverage->bytes.data() + static_cast<size_t>(y) * layer.coverage->stride;
      uint32_t* out = pixels->data() + static_cast<size_t>(y) * w;
      for (int32_t x = 0; x < w; ++x) {
        const uint32_t a = (row[x] * opacity + 127) / 255;
        out[x] = a ? (a << 24) | colour : 0u;
      }
    }
    return;
  }
  std::vector<uint32_t> premul(static_cast<size_t>(w) * 4);
  for (int32_t y = 0; y < h; ++y) {
    std::fill(premul.begin(), premul.end(), 0u);
    const size_t rowStart = static_cast<size_t>(y) * w;
    for (int l = 0; l < n; ++l) {
      const Layer& layer = layers[l];
      const uint8_t* row =
          layer.coverage->bytes.data() + static_cast<size_t>(y) * layer.coverage->stride;
      for (int32_t x = 0; x < w; ++x) {
        uint32_t cov = row[x];
        if (!cov) continue;
        uint32_t a = (cov * static_cast<uint32_t>(layer.opacity) + 127) / 255;
        uint32_t c = layer.source ? (*layer.source)[rowStart + x] : layer.color;
        uint32_t* p = &premul[static_cast<size_t>(x) * 4];
        // Values are kept scaled by 255 to round once at the end.
        p[0] = a * 255 + p[0] * (255 - a) / 255;
        p[1] = a * ((c >> 16) & 0xFF) + p[1] * (255 - a) / 255;
        p[2] = a * ((c >> 8) & 0xFF) + p[2] * (255 - a) / 255;
        p[3] = a * (c & 0xFF) + p[3] * (255 - a) / 255;
      }
    }
    for (int32_t x = 0; x < w; ++x) {
      const uint32_t* p = &premul[static_cast<size_t>(x) * 4];
      uint32_t a = (p[0] + 127) / 255;
      if (!a) continue;
      auto channel = [&](uint32_t v) {
        return std::min<uint32_t>(255, (v + p[0] / 510) * 255 / p[0]);
      };
      (*pixels)[rowStart + x] =
          (a << 24) | (channel(p[1]) << 16) | (channel(p[2]) << 8) | channel(p[3]);
    }
  }
}

// A shape's shadow, border and body composed in that order, each in its
// style's colour and opacity; the body's colour comes from its fill
// source where it has one. A missing shadow or border is left out.
void composeStyled(std::vector<uint32_t>* pixels, int32_t w, int32_t h, const DrawStyle& s,
                   const Coverage* shadow, const Coverage* border, const Coverage& body,
                   uint32_t color, const std::vector<uint32_t>& source) {
  Layer layers[3];
  int n = 0;
  if (shadow)
    layers[n++] =
        Layer{shadow, s.shadowColor, 255 - static_cast<int32_t>(s.shadowColor >> 24), nullptr};
  if (border)
    layers[n++] =
        Layer{border, s.borderColor, 255 - static_cast<int32_t>(s.borderColor >> 24), nullptr};
  layers[n++] = Layer{&body, color, 255 - static_cast<int32_t>(color >> 24),
                      source.empty() ? nullptr : &source};
  compose(pixels, w, h, layers, n);
}

// The style's gradient drawn over the body, bodyW x bodyH at bodyX, bodyY
// of a w x h image; pixels beyond the body (anti-aliased edges, outlines)
// take the colour of the body's nearest edge.
ErrorCode gradientSource(const GradientDescription& gradient, int32_t w, int32_t h, int64_t bodyX,
                         int64_t bodyY, int32_t bodyW, int32_t bodyH, std::vector<uint32_t>* out) {
  bodyW = std::max(bodyW, 1);
  bodyH = std::max(bodyH, 1);
  OwnedBitmap body(AllocBitmap(bodyW, bodyH, 0, nullptr));
  if (!body) return ERR_BITMAP;
  if (ErrorCode e = FillBitmapGradient(body.get(), &gradient)) return e;
  uint32_t* argb = ReadBitmapRectARGB(body.get(), 0, 0, bodyW, bodyH, 1);
  if (!argb) return ERR_MEM;
  out->resize(static_cast<size_t>(w) * h);
  for (int32_t y = 0; y < h; ++y) {
    int64_t gy = std::clamp<int64_t>(static_cast<int64_t>(y) - bodyY, 0, bodyH - 1);
    const uint32_t* row = argb + static_cast<size_t>(gy) * bodyW;
    for (int32_t x = 0; x < w; ++x) {
      int64_t gx = std::clamp<int64_t>(static_cast<int64_t>(x) - bodyX, 0, bodyW - 1);
      (*out)[static_cast<size_t>(y) * w + x] = row[gx] & 0xFFFFFF;
    }
  }
  FreeMemory(argb);
  return ERR_NONE;
}

// The texture's column (or row) of each of `count` pixels of an image
// whose body starts `body` pixels in, tiled from `offset` in a texture
// `size` pixels across. At a display's scale (map given) the image is in
// the window's pixels and the texture lies on the picture's pixels: each
// window pixel takes the texture pixel of the picture pixel it shows.
std::vector<int32_t> textureIndexes(int32_t count, int64_t body, int32_t offset, int32_t size,
                                    const ScaleMap* map) {
  std::vector<int32_t> at(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    int64_t p = int64_t{i} - body;
    if (map) p = PicturePixelAt(map->base + p, map->factor) - map->origin;
    int64_t t = (p + offset) % size;
    at[static_cast<size_t>(i)] = static_cast<int32_t>(t < 0 ? t + size : t);
  }
  return at;
}

// The fill source of the body: the texture brush tiled from the style's
// texture offset, or the gradient over the body's bodyW x bodyH. Empty
// means the plain colour. With maps the image is drawn at a display's
// scale by them (see textureIndexes).
ErrorCode makeFillSource(VmState* L, const DrawStyle* s, int32_t w, int32_t h, int64_t bodyX,
                         int64_t bodyY, int32_t bodyW, int32_t bodyH, std::vector<uint32_t>* out,
                         const ScaleMap* mx = nullptr, const ScaleMap* my = nullptr) {
  out->clear();
  if (s->fillStyle == FILLTEXTURE) {
    BrushObject* brush = nullptr;
    if (ErrorCode e = GetBrushObject(L, s->textureBrush, &brush, 0)) return e;
    if (!brush->bitmap || brush->width < 1 || brush->height < 1) return ERR_WRONGUSAGE;
    uint32_t* tile = ReadBitmapRectARGB(brush->bitmap, 0, 0, brush->width, brush->height, 1);
    if (!tile) return ERR_MEM;
    const std::vector<int32_t> columns = textureIndexes(w, bodyX, s->textureX, brush->width, mx);
    const std::vector<int32_t> rows = textureIndexes(h, bodyY, s->textureY, brush->height, my);
    out->resize(static_cast<size_t>(w) * h);
    for (int32_t y = 0; y < h; ++y) {
      const uint32_t* row = tile + static_cast<size_t>(rows[static_cast<size_t>(y)]) * brush->width;
      for (int32_t x = 0; x < w; ++x)
        (*out)[static_cast<size_t>(y) * w + x] = row[columns[static_cast<size_t>(x)]];
    }
    FreeMemory(tile);
  } else if (s->fillStyle == FILLGRADIENT) {
    return gradientSource(s->gradient, w, h, bodyX, bodyY, bodyW, bodyH, out);
  }
  return ERR_NONE;
}

// What makeFillSource refuses, checked for a shape of which nothing is
// seen: a texture brush that is gone or has no pixels.
ErrorCode checkFillSource(VmState* L, const DrawStyle* s) {
  if (s->fillStyle != FILLTEXTURE) return ERR_NONE;
  BrushObject* brush = nullptr;
  if (ErrorCode e = GetBrushObject(L, s->textureBrush, &brush, 0)) return e;
  if (!brush->bitmap || brush->width < 1 || brush->height < 1) return ERR_WRONGUSAGE;
  return ERR_NONE;
}

// The size of a shape's whole image checked before it is cut to a window:
// an image kept whole is held to the largest image; one cut to the part
// its output shows (a selected brush, a display, a layer at a display's
// scale) needs only sides within 32 bits (the window that is made is
// checked in its turn), so that a shape far off its output draws the part
// that is seen.
// The figure route cuts its outline in 64 bits, exactly, so there a cut
// image's sides may pass 32 bits (a box 2^31 wide with its anti-aliased
// edge), up to `cutSide`.
ErrorCode checkWholeImage(const ObjectStyle& os, int64_t w, int64_t h,
                          int64_t cutSide = INT32_MAX) {
  if (!keepsWholeImage(os))
    return w < 1 || h < 1 || w > cutSide || h > cutSide ? ERR_BITMAP : ERR_NONE;
  return CheckShapeImageSize(w, h);
}

// A place from a turned or scaled shape's middle, rounded down, as a whole
// number; the huge numbers of a hostile matrix (and NaN) stop at 2^40,
// beyond any output, so the shape is seen nowhere.
int64_t farPlace(double v) {
  constexpr double FAR = 1099511627776.0;  // 2^40
  if (!(v > -FAR)) return -static_cast<int64_t>(FAR);
  if (v > FAR) return static_cast<int64_t>(FAR);
  return static_cast<int64_t>(std::floor(v));
}

// The part of a size before its anchor point, rounded; with the usual
// anchor at the top-left corner it is 0.
int32_t anchorShare(int32_t size, double anchor) {
  return anchor == 0 ? 0 : VmTruncInt32(std::nearbyint(size * anchor));
}

// The box around the rectangles that a direct fill changed, inside the
// output: a back buffer shows it at the next flip, so it is marked, once
// for all of a shape's rectangles.
struct FilledArea {
  int64_t x1 = INT64_MAX, y1 = INT64_MAX, x2 = INT64_MIN, y2 = INT64_MIN;  // x2, y2 exclusive
  void Add(int64_t x, int64_t y, int64_t w, int64_t h) {
    x1 = std::min(x1, x);
    y1 = std::min(y1, y);
    x2 = std::max(x2, x + w);
    y2 = std::max(y2, y + h);
  }
  // Only a back buffer keeps account of what changed.
  void Mark(DisplayRecord* d) const {
    if (d->doubleBuffer && x1 < x2 && y1 < y2)
      MarkDisplayDirty(d, static_cast<int32_t>(x1), static_cast<int32_t>(y1),
                       static_cast<int32_t>(x2 - x1), static_cast<int32_t>(y2 - y1));
  }
};

// The clip region a direct fill of the output keeps to: the active one,
// for pixels (a mask or an alpha channel is drawn without a region, as the
// composed image is written into them). *plain is false when the region has
// a mask, which only the composing route applies.
const ClipRegion* fillClip(const DisplayRecord* d, bool* plain) {
  const ClipRegion* clip = d->outputKind == OBJECT_BRUSH ? GetActiveClipRegion() : nullptr;
  *plain = !clip || !clip->mask;
  return clip;
}

// Fills a rectangle of a selected output, cut to it and to the clip
// rectangle (sums in 64 bits, so no size wraps): a mask's pixels take the
// mask mode, an alpha channel takes the colour's opacity (or the alpha
// intensity set), a brush the colour, and a brush selected with its mask
// and alpha channel has the rectangle visible in them too, at the colour's
// opacity. The part filled joins the area.
void fillOutputRect(const DisplayRecord* d, const ClipRegion* clip, int64_t rx, int64_t ry,
                    int64_t rw, int64_t rh, uint32_t c, FilledArea* area) {
  BitmapHandle* target = d->drawBitmap;
  const int32_t kind = d->outputKind;
  int64_t x1 = std::max<int64_t>(rx, 0), y1 = std::max<int64_t>(ry, 0);
  int64_t x2 = std::min<int64_t>(rx + rw, target->width);
  int64_t y2 = std::min<int64_t>(ry + rh, target->height);
  if (clip) {
    x1 = std::max<int64_t>(x1, clip->x);
    y1 = std::max<int64_t>(y1, clip->y);
    x2 = std::min<int64_t>(x2, int64_t{clip->x} + clip->width);
    y2 = std::min<int64_t>(y2, int64_t{clip->y} + clip->height);
  }
  if (x2 <= x1 || y2 <= y1) return;
  const int32_t x = static_cast<int32_t>(x1), y = static_cast<int32_t>(y1);
  const int32_t w = static_cast<int32_t>(x2 - x1), h = static_cast<int32_t>(y2 - y1);
  area->Add(x, y, w, h);
  if (kind == OUTPUT_MASK)
    DrawMaskRect(target, x, y, w, h);
  else if (kind == OUTPUT_ALPHA)
    FillAlphaRect(target, x, y, w, h, AlphaChannelLevel(255 - (c >> 24)));
  else if (!FillBitmapRect32(target, x, y, w, h, c & 0xFFFFFF))
    FillBitmapRect(target, x, y, w, h, c & 0xFFFFFF);
  if (kind != OBJECT_BRUSH) return;
  if (d->drawMask) MaskRectOp(d->drawMask, x, y, w, h, 2);
  if (d->drawAlpha) FillAlphaRect(d->drawAlpha, x, y, w, h, static_cast<uint8_t>(255 - (c >> 24)));
}

// The rectangles of a plain box, in the order drawn (shadow, border, body
// or its four sides), each with its colour; rectangles of one colour
// follow each other. The corner is in 64 bits: a script's position less
// the anchor's share, and the edges and grown rectangles from it, pass the
// ends of 32 bits.
struct BoxRects {
  struct Rect {
    int64_t x, y, w, h;
    uint32_t color;
  } rects[6];
  int count = 0;
};

BoxRects plainBoxRects(const DrawStyle* s, int64_t x, int64_t y, int32_t w, int32_t h,
                       uint32_t color, bool border, bool shadow) {
  BoxRects out;
  auto rect = [&](int64_t rx, int64_t ry, int64_t rw, int64_t rh, uint32_t c) {
    out.rects[out.count++] = BoxRects::Rect{rx, ry, rw, rh, c};
  };
  const int64_t b = border ? s->borderSize : 0;
  if (shadow) {
    int32_t sx, sy, bx, by;
    SplitShadowOffset(s->shadowSize, s->shadowDirection, &sx, &sy, &bx, &by);
    rect(x - b + sx - bx, y - b + sy - by, w + 2 * b, h + 2 * b, s->shadowColor);
  }
  if (border) rect(x - b, y - b, w + 2 * b, h + 2 * b, s->borderColor);
  if (s->fillStyle == FILLNONE) {
    rect(x, y, w, 1, color);
    rect(x, y + h - 1, w, 1, color);
    rect(x, y, 1, h, color);
    rect(x + w - 1, y, 1, h, color);
  } else {
    rect(x, y, w, h, color);
  }
  return out;
}

// A plain box on a plain display's window: the rectangles of each colour
// go into the window bitmap by their rows and are shown as rectangles.
// With a shadow or a border every colour must be opaque, since the image
// would blend the layers with each other before the window. Returns 1
// when it drew.
int drawWindowBox(VmState* L, DisplayRecord* d, const ObjectStyle& os, const DrawStyle* s,
                  int64_t x, int64_t y, int32_t w, int32_t h, uint32_t color, bool border,
                  bool shadow) {
  if (d->outputKind != OBJECT_DISPLAY) return 0;
  const BoxRects box = plainBoxRects(s, x, y, w, h, color, border, shadow);
  int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
  for (int i = 0; i < box.count; ++i) {
    const BoxRects::Rect& r = box.rects[i];
    if (box.count > 1 && (r.color >> 24)) return 0;
    x0 = std::min<int64_t>(x0, r.x);
    y0 = std::min<int64_t>(y0, r.y);
    x1 = std::max<int64_t>(x1, r.x + r.w);
    y1 = std::max<int64_t>(y1, r.y + r.h);
  }
  // Every colour's target takes the whole box (what the image would
  // cover): the first is begun only where all would be.
  for (int i = 0; i < box.count;) {
    ShapeRunTarget runs;
    if (!BeginShapeRuns(&runs, L, box.rects[i].color, &os, x0, y0, x1 - x0, y1 - y0, false))
      return 0;
    const uint32_t c = box.rects[i].color;
    for (; i < box.count && box.rects[i].color == c; ++i)
      ShapeRunsRect(&runs, box.rects[i].x, box.rects[i].y, box.rects[i].w, box.rects[i].h);
    EndShapeRuns(&runs);
  }
  return 1;
}

// Draws a plain box straight into a selected brush, mask or alpha channel
// or a plain display's window: shadow, border, then the body. Returns 1
// when it drew.
int drawPlainBox(VmState* L, DisplayRecord* d, const ObjectStyle& os, const DrawStyle* s, int64_t x,
                 int64_t y, int32_t w, int32_t h, uint32_t color, bool border, bool shadow) {
  if (s->fillStyle == FILLGRADIENT || s->fillStyle == FILLTEXTURE) return 0;
  if (!IsSelectedOutput(d)) return drawWindowBox(L, d, os, s, x, y, w, h, color, border, shadow);
  if (!d->drawBitmap || d->outputVideo) return 0;
  const int32_t kind = d->outputKind;
  auto opaque = [](uint32_t c) { return (c >> 24) == 0; };
  if (kind != OUTPUT_ALPHA && kind != OUTPUT_MASK &&
      (!opaque(color) || (border && !opaque(s->borderColor)) ||
       (shadow && !opaque(s->shadowColor))))
    return 0;
  bool plainClip = true;
  const ClipRegion* clip = fillClip(d, &plainClip);
  if (!plainClip) return 0;
  FilledArea area;
  const BoxRects box = plainBoxRects(s, x, y, w, h, color, border, shadow);
  for (int i = 0; i < box.count; ++i) {
    const BoxRects::Rect& r = box.rects[i];
    fillOutputRect(d, clip, r.x, r.y, r.w, r.h, r.color, &area);
  }
  area.Mark(d);
  return 1;
}

// A box filled with a plain colour, sharp, unturned and without effects:
// into a selected brush, mask or alpha channel it is a rectangle fill,
// which needs neither a copy of the style nor its clamping (which change
// nothing such a box reads).
bool plainFilledBox(const DrawStyle& s, const int32_t corners[4], const DisplayTransform& t,
                    const ObjectStyle& os) {
  const double m[4] = {t.m11, t.m12, t.m21, t.m22};
  return s.fillStyle == FILLCOLOR && !(s.formFlags & (FORM_EDGE | FORM_SHADOW | FORM_ANTIALIAS)) &&
         !corners[0] && !corners[1] && !corners[2] && !corners[3] && isIdentity(m) && !os.effects &&
         !activeShapeCapture;
}

// Fills such a box at x, y (resolved against the output, before the
// anchor); 0 when the output is not one that takes a plain fill. On a
// plain display the box goes into the window bitmap as the runs of its
// rows and is shown as one rectangle.
int fillPlainBox(VmState* L, DisplayRecord* d, const DisplayTransform& t, const ObjectStyle& os,
                 int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color) {
  if (!IsSelectedOutput(d)) {
    const int64_t left = int64_t{x} - anchorShare(w, t.anchorX),
                  top = int64_t{y} - anchorShare(h, t.anchorY);
    ShapeRunTarget runs;
    if (d->outputKind != OBJECT_DISPLAY ||
        !BeginShapeRuns(&runs, L, color, &os, left, top, w, h, false))
      return 0;
    ShapeRunsRect(&runs, left, top, w, h);
    EndShapeRuns(&runs);
    return 1;
  }
  // drawPlainBox without border and shadow, for a colour fill.
  if (!d->drawBitmap || d->outputVideo) return 0;
  const int32_t kind = d->outputKind;
  if (kind != OUTPUT_ALPHA && kind != OUTPUT_MASK && (color >> 24)) return 0;
  bool plainClip = true;
  const ClipRegion* clip = fillClip(d, &plainClip);
  if (!plainClip) return 0;
  FilledArea area;
  fillOutputRect(d, clip, int64_t{x} - anchorShare(w, t.anchorX),
                 int64_t{y} - anchorShare(h, t.anchorY), w, h, color, &area);
  area.Mark(d);
  return 1;
}

// Writes the composed image into a selected mask (the mask mode where the
// image's alpha is at least half) or alpha channel (its alpha values, or
// the alpha intensity set where it has any).
void writePlane(DisplayRecord* d, const std::vector<uint32_t>& pixels, int32_t w, int32_t h,
                int32_t tx, int32_t ty) {
  BitmapHandle* target = d->drawBitmap;
  if (!target) return;
  bool mask = d->outputKind == OUTPUT_MASK;
  BitmapLock lock{};
  if (!mask && !LockBitmap(target, 0, &lock)) return;
  for (int32_t y = 0; y < h; ++y) {
    int64_t dy = static_cast<int64_t>(ty) + y;
    if (dy < 0 || dy >= target->height) continue;
    for (int32_t x = 0; x < w; ++x) {
      int64_t dx = static_cast<int64_t>(tx) + x;
      if (dx < 0 || dx >= target->width) continue;
      uint32_t a = pixels[static_cast<size_t>(y) * w + x] >> 24;
      if (!a) continue;
      if (mask) {
        if (a >= 128)
          DrawMaskRect(target, static_cast<int32_t>(dx), static_cast<int32_t>(dy), 1, 1);
      } else {
        lock.address[dy * lock.rowLength + dx] = AlphaChannelLevel(a);
      }
    }
  }
  if (!mask) UnlockBitmap(&lock);
}

// The vector engine's request for the shape grown by growth.
VectorShapeRequest shapeRequest(const ShapeDescriptor* shape, const double m[4], int32_t growth,
                                bool fill, int32_t strokeWidth) {
  VectorShapeRequest r{};
  r.kind = shape->kind == SHAPE_BOX ? SHAPE_BOX : shape->kind == SHAPE_ARC ? SHAPE_ARC : 15;
  r.rx = shape->rx;
  r.ry = shape->ry;
  r.startAngle = shape->startAngle;
  r.endAngle = shape->endAngle;
  r.width = shape->width;
  r.height = shape->height;
  r.clockwise = shape->clockwise;
  r.growth = growth;
  r.matrix = m;
  r.corners = shape->corners;
  r.fill = fill;
  r.strokeWidth = strokeWidth;
  return r;
}

// The size of the shape's box as the vector engine measures it (at
// least 1 x 1); the border's is the shape grown by growth and filled.
bool measureVectorShape(const ShapeDescriptor* shape, const double m[4], int32_t growth, bool fill,
                        int32_t strokeWidth, int32_t* width, int32_t* height) {
  VectorShapeRequest r = shapeRequest(shape, m, growth, fill, strokeWidth);
  if (!InbuiltDrawShape(&r)) return false;
  *width = std::max(r.outWidth, 1);
  *height = std::max(r.outHeight, 1);
  return true;
}

// The vector engine's coverage of the shape with its box's top-left at
// x, y of the coverage, cut to the coverage.
bool drawVectorShape(const ShapeDescriptor* shape, const double m[4], int32_t growth, bool fill,
                     int32_t strokeWidth, int32_t width, int32_t height, Coverage* into, int64_t x,
                     int64_t y) {
  if (x >= into->width || y >= into->height || x + width <= 0 || y + height <= 0) return true;
  VectorShapeRequest r = shapeRequest(shape, m, growth, fill, strokeWidth);
  r.target = into->bytes.data();
  r.bytesPerRow = into->stride;
  r.targetWidth = into->width;
  r.targetHeight = into->height;
  r.originX = static_cast<int32_t>(x);
  r.originY = static_cast<int32_t>(y);
  return InbuiltDrawShape(&r) != 0;
}

// A shape of one layer in one colour drawn into a selected brush or a
// plain display's window straight from the engine's spans: the output,
// where the turned middle of the box lies (before the anchor), the
// colour; then the blit (a brush) or the runs' target (the window) once
// placed.
struct SpanShape {
  VmState* L;
  DisplayRecord* d;
  const ObjectStyle* os;
  int64_t dx, dy;
  double cx, cy;
  uint32_t color;
  bool begun = false;
  int32_t x = 0, y = 0;           // the top-left of the part drawn, in the output
  int32_t width = 0, height = 0;  // and its size
  ColourSpanBlit blit{};
  ShapeRunTarget* window = nullptr;  // the window's target, for a display
  std::vector<ShapeRun> row{};       // a row's spans in the window's columns
};

// Takes the measured size: the image goes where the composing route puts
// it, and the part of it the output shows is drawn; sizes that route
// refuses, parts too wide for the engine's spans and outputs the blit
// cannot take are left to that route (nothing is drawn here then).
int placeSpanShape(void* user, int32_t width, int32_t height, int32_t part[4]) {
  auto* p = static_cast<SpanShape*>(user);
  if (CheckShapeImageSize(width, height)) return 0;
  int64_t tx = p->dx + farPlace(p->cx - width / 2.0);
  int64_t ty = p->dy + farPlace(p->cy - height / 2.0);
  if (tx < INT32_MIN || tx > INT32_MAX || ty < INT32_MIN || ty > INT32_MAX) return 0;
  const ShapeWindow win = visibleWindow(p->d, *p->os, tx, ty, width, height);
  if (win.Empty() || win.width > INT16_MAX) return 0;
  int32_t ow, oh;
  GetDrawingSize(p->d, &ow, &oh);
  p->x = static_cast<int32_t>(tx + win.x);
  p->y = static_cast<int32_t>(ty + win.y);
  p->width = win.width;
  p->height = win.height;
  part[0] = static_cast<int32_t>(win.x);
  part[1] = static_cast<int32_t>(win.y);
  part[2] = win.width;
  part[3] = win.height;
  if (p->window)
    p->begun = BeginShapeRuns(p->window, p->L, p->color, p->os, p->x, p->y, win.width, win.height,
                              false) &&
               p->window->kind == ShapeRunTarget::WINDOW;
  else
    p->begun = BeginColourSpanBlit(&p->blit, p->color, p->d->drawBitmap, p->x, p->y, win.width,
                                   win.height, ow, oh, OutputBlitFlags(p->d));
  return p->begun ? 1 : 0;
}

// The engine's spans go on through the coverage scaled by the colour's
// opacity, rounded as the composition rounds it; on the window as runs
// cut to its columns.
void spanShapeRuns(void* user, int32_t y, const VectorSpan* spans, int32_t count) {
  auto* p = static_cast<SpanShape*>(user);
  if (!p->window) {
    ColourSpanBlitRow(&p->blit, y, spans, count, 255 - static_cast<int32_t>(p->color >> 24));
    return;
  }
  if (ShapeSpansRow(p->window, p->y + y, p->x, spans, count)) return;
  const int64_t limit = p->window->width;
  p->row.clear();
  for (int32_t i = 0; i < count; ++i) {
    const int64_t x0 = std::max<int64_t>(int64_t{p->x} + spans[i].x, 0);
    const int64_t x1 = std::min<int64_t>(int64_t{p->x} + spans[i].x + spans[i].length, limit);
    if (x0 < x1)
      p->row.push_back(
          ShapeRun{static_cast<int32_t>(x0), static_cast<int32_t>(x1 - x0), spans[i].coverage});
  }
  if (!p->row.empty())
    ShapeRunsRow(p->window, p->y + y, p->row.data(), static_cast<int32_t>(p->row.size()));
}

// A shape that a layer draws at a display's scale, scaled by positive
// factors alone: its geometry drawn at the window's size (see
// shapescale.cpp), the body box covering the rule's window pixels and the
// image keeping the layer's margin round it. A border or a shadow (kept by
// shapes drawn for a selected output, not for layers) is left to the
// other routes: false then, and nothing is drawn.
bool drawsAtScale(const ShapeDescriptor* shape, const DrawStyle& s, const double m[4]) {
  const ShapeCapture* c = activeShapeCapture;
  const bool filled = s.fillStyle != FILLNONE;
  return c && c->atScale && (c->turned || (m[1] == 0 && m[2] == 0 && m[0] > 0 && m[3] > 0)) &&
         shape->kind != SHAPE_LINE && !(filled && (s.formFlags & (FORM_EDGE | FORM_SHADOW)));
}

// A shape whose layer turns or scales it, at a display's scale: its body
// box goes through the layer's matrix about the anchor point onto the
// picture, and from there by the display's rule onto the window, so the
// turned shape covers the window pixels of the picture pixels it covers
// and is drawn at the window's size. The image lies where the shape falls.
ErrorCode renderTurnedAtScale(VmState* L, DisplayRecord* d, const ShapeDescriptor* shape,
                              const DrawStyle& s, const ObjectStyle& os, uint32_t color) {
  const ShapeCapture& c = *activeShapeCapture;
  const int32_t w = std::max(shape->width, 1), h = std::max(shape->height, 1);
  TurnedShapeMap map;
  if (!MakeTurnedShapeMap(w, h, c.matrix, c.anchorX, c.anchorY, c.bodyX, c.bodyY, c.factorX,
                          c.factorY, &map))
    return map.refused ? ERR_BITMAP : ERR_NONE;
  const ScaleMap& mx = map.mx;
  const ScaleMap& my = map.my;
  // The whole image, or the part of one far larger than the display that
  // the display can show, as for every shape.
  struct Cut {
    DisplayRecord* d;
    const ObjectStyle* os;
    int64_t baseX, baseY;
    ErrorCode error;
  } cut{d, &os, mx.base, my.base, ERR_NONE};
  auto keep = [](void* user, int64_t box[4]) {
    auto* k = static_cast<Cut*>(user);
    const int64_t w = box[2] - box[0], h = box[3] - box[1];
    if ((k->error = checkWholeImage(*k->os, w, h))) return false;
    const ShapeWindow win = visibleWindow(k->d, *k->os, k->baseX + box[0], k->baseY + box[1], w, h);
    if (win.Empty()) return false;
    box[0] += win.x;
    box[1] += win.y;
    box[2] = box[0] + win.width;
    box[3] = box[1] + win.height;
    return true;
  };
  Coverage coverage;
  const LentBuffer<uint8_t> lentCoverage(&drawContext.keptCoverage, &coverage.bytes);
  int64_t x = 0, y = 0;
  const bool made = DrawTurnedShapeAtScale(shape, s.lineWidth, s.fillStyle != FILLNONE,
                                           (s.formFlags & FORM_ANTIALIAS) != 0, 0, map, keep, &cut,
                                           &coverage, &x, &y);
  if (cut.error) return cut.error;
  if (!made) return ERR_MEM;
  if (coverage.width < 1 || coverage.height < 1) return checkFillSource(L, &s);
  if (ErrorCode e = CheckShapeImageSize(coverage.width, coverage.height)) return e;
  // A gradient or a texture lies over the turned box as the window shows
  // it.
  const int64_t bodyW = std::max<int64_t>(std::llround(mx(static_cast<double>(mx.size))), 1);
  const int64_t bodyH = std::max<int64_t>(std::llround(my(static_cast<double>(my.size))), 1);
  std::vector<uint32_t> source;
  if (ErrorCode e = makeFillSource(
          L, &s, coverage.width, coverage.height, static_cast<int32_t>(-x),
          static_cast<int32_t>(-y), static_cast<int32_t>(std::min<int64_t>(bodyW, INT32_MAX)),
          static_cast<int32_t>(std::min<int64_t>(bodyH, INT32_MAX)), &source, &mx, &my))
    return e;
  const Layer body{&coverage, color, 255 - static_cast<int32_t>(color >> 24),
                   source.empty() ? nullptr : &source};
  std::vector<uint32_t> pixels;
  const LentBuffer<uint32_t> lent(&drawContext.keptPixels, &pixels);
  compose(&pixels, coverage.width, coverage.height, &body, 1);
  const int64_t tx = mx.base + x, ty = my.base + y;
  if (tx < INT32_MIN || tx > INT32_MAX || ty < INT32_MIN || ty > INT32_MAX) return ERR_NONE;
  return DeliverShapeImage(L, pixels, coverage.width, coverage.height, static_cast<int32_t>(tx),
                           static_cast<int32_t>(ty), &os);
}

ErrorCode renderAtScale(VmState* L, DisplayRecord* d, const ShapeDescriptor* shape,
                        const DrawStyle& s, const DisplayTransform& t, const ObjectStyle& os,
                        uint32_t color, int32_t x, int32_t y) {
  const ShapeCapture& c = *activeShapeCapture;
  const int32_t* margin = c.margin;
  const int32_t w = std::max(shape->width, 1), h = std::max(shape->height, 1);
  const ScaleMap mx = MakeScaleMap(c.bodyX, c.factorX, w);
  const ScaleMap my = MakeScaleMap(c.bodyY, c.factorY, h);
  const int64_t bodyW = std::max<int64_t>(std::llround(mx(w)), 1);
  const int64_t bodyH = std::max<int64_t>(std::llround(my(h)), 1);
  const double px = VmTruncInt32(t.anchorX * w), py = VmTruncInt32(t.anchorY * h);
  const int64_t imageX = int64_t{x} - std::llround(px * t.m11) - margin[0];
  const int64_t imageY = int64_t{y} - std::llround(py * t.m22) - margin[1];
  const int64_t W = bodyW + margin[0] + margin[2], H = bodyH + margin[1] + margin[3];
  if (ErrorCode e = checkWholeImage(os, W, H)) return e;
  const ShapeWindow win = visibleWindow(d, os, imageX, imageY, W, H);
  if (win.Empty()) return checkFillSource(L, &s);
  if (ErrorCode e = CheckShapeImageSize(win.width, win.height)) return e;
  Coverage coverage;
  const LentBuffer<uint8_t> lentCoverage(&drawContext.keptCoverage, &coverage.bytes);
  if (!DrawShapeAtScale(shape, s.lineWidth, s.fillStyle != FILLNONE,
                        (s.formFlags & FORM_ANTIALIAS) != 0, 0, mx, my, win.x - margin[0],
                        win.y - margin[1], win.width, win.height, &coverage))
    return ERR_MEM;
  std::vector<uint32_t> source;
  if (ErrorCode e =
          makeFillSource(L, &s, win.width, win.height, static_cast<int32_t>(margin[0] - win.x),
                         static_cast<int32_t>(margin[1] - win.y), static_cast<int32_t>(bodyW),
                         static_cast<int32_t>(bodyH), &source, &mx, &my))
    return e;
  const Layer body{&coverage, color, 255 - static_cast<int32_t>(color >> 24),
                   source.empty() ? nullptr : &source};
  std::vector<uint32_t> pixels;
  const LentBuffer<uint32_t> lent(&drawContext.keptPixels, &pixels);
  compose(&pixels, win.width, win.height, &body, 1);
  const int64_t tx = imageX + win.x, ty = imageY + win.y;
  if (tx < INT32_MIN || tx > INT32_MAX || ty < INT32_MIN || ty > INT32_MAX) return ERR_NONE;
  return DeliverShapeImage(L, pixels, win.width, win.height, static_cast<int32_t>(tx),
                           static_cast<int32_t>(ty), &os);
}

}  // namespace

// Hands a composed image to the output: a selected mask or alpha channel
// takes its alpha, any other output the image blended through its alpha.
ShapeCapture::~ShapeCapture() {
  if (drawContext.keptPixels.capacity() < pixels.capacity() &&
      pixels.capacity() * sizeof(uint32_t) <= KEPT_BYTES)
    drawContext.keptPixels.swap(pixels);
}

ErrorCode DeliverShapeImage(VmState* L, std::vector<uint32_t>& pixels, int32_t w, int32_t h,
                            int32_t tx, int32_t ty, const ObjectStyle* objectStyle) {
  if (ShapeCapture* c = activeShapeCapture) {
    c->pixels.swap(pixels);
    c->width = w;
    c->height = h;
    c->x = tx;
    c->y = ty;
    c->taken = 1;
    return ERR_NONE;
  }
  DisplayRecord* d = GetOutputDisplay();
  if (d->outputKind == OUTPUT_MASK || d->outputKind == OUTPUT_ALPHA) {
    writePlane(d, pixels, w, h, tx, ty);
    return ERR_NONE;
  }
  BitmapHandle *bitmap = nullptr, *mask = nullptr, *alpha = nullptr;
  if (ErrorCode e =
          CreateBitmapFromRGB(pixels.data(), -1, w, h, w, 0, 8, nullptr, &bitmap, &mask, &alpha))
    return e;
  OwnedBitmap owned(bitmap);
  if (ErrorCode e = ApplyDrawEffects(objectStyle, bitmap, &mask, &alpha, w, h)) {
    FreeBitMask(mask);
    FreeAlphaChannel(alpha);
    return e;
  }
  int32_t ow, oh;
  GetDrawingSize(d, &ow, &oh);
  MarkDisplayDirty(d, tx, ty, w, h);
  SafeBlt(L, bitmap, 0, 0, d->drawBitmap, tx, ty, w, h, w, h, ow, oh, OutputBlitFlags(d), mask,
          alpha, nullptr);
  FreeBitMask(mask);
  FreeAlphaChannel(alpha);
  return ERR_NONE;
}

ErrorCode RenderPlainBox(VmState* L, const DrawStyle* style, int32_t x, int32_t y, int32_t w,
                         int32_t h, uint32_t color, const int32_t corners[4],
                         const DisplayTransform* t, const ObjectStyle* os, int* drawn) {
  *drawn = 0;
  if (!plainFilledBox(*style, corners, *t, *os)) return ERR_NONE;
  // The steps of RenderShape up to its own plain-box route, in its order.
  DisplayRecord* d = GetOutputDisplay();
  if (!OutputTargetPrepared(d))
    if (ErrorCode e = PrepareOutputTarget(L)) return e;
  if (DrawsAsLayer(d)) return ERR_NONE;
  int32_t ow, oh;
  GetDrawingSize(d, &ow, &oh);
  if (!IsPlainPosition(x)) x = ResolveXPos(x, w, ow, t->anchorX);
  if (!IsPlainPosition(y)) y = ResolveYPos(y, h, oh, t->anchorY);
  *drawn = fillPlainBox(L, d, *t, *os, x, y, w, h, color);
  return ERR_NONE;
}

namespace {

// fillOutputRect of an opaque colour into a selected brush (or back
// buffer) without a mask or an alpha channel, or onto a plain window, from
// the command, with the area it marks worked out only for a back buffer:
// each store a figure makes waits behind the pixels of the one before. 0
// when the output does not take the rectangle so (nothing is drawn then).
int fillUsualRect(DisplayRecord* d, int64_t left, int64_t top, int32_t w, int32_t h,
                  uint32_t color) {
  if (!d || d->outputVideo || d->drawMask || d->drawAlpha || GetDefaultObjectStyle()->effects)
    return 0;
  // A plain window (no layers, no double buffering, not scaled): drawn
  // into its bitmap as the window's runs draw a rectangle.
  const bool window = d->outputKind == OBJECT_DISPLAY && !d->drawBitmap && d->windowBitmap &&
                      !d->layers && !d->doubleBuffer && !(d->scaleWidth > 0 && d->scaleHeight > 0);
  if (!window && (d->outputKind != OBJECT_BRUSH || !d->drawBitmap || !OutputTargetPrepared(d)))
    return 0;
  const ClipRegion* clip = GetActiveClipRegion();
  if (clip && clip->mask) return 0;
  BitmapHandle* target = window ? d->windowBitmap : d->drawBitmap;
  int64_t x1 = std::max<int64_t>(left, 0), y1 = std::max<int64_t>(top, 0);
  int64_t x2 = std::min<int64_t>(left + w, target->width);
  int64_t y2 = std::min<int64_t>(top + h, target->height);
  if (clip) {
    x1 = std::max<int64_t>(x1, clip->x);
    y1 = std::max<int64_t>(y1, clip->y);
    x2 = std::min<int64_t>(x2, int64_t{clip->x} + clip->width);
    y2 = std::min<int64_t>(y2, int64_t{clip->y} + clip->height);
  }
  if (x2 <= x1 || y2 <= y1) return 1;
  const auto fx = static_cast<int32_t>(x1), fy = static_cast<int32_t>(y1);
  const auto fw = static_cast<int32_t>(x2 - x1), fh = static_cast<int32_t>(y2 - y1);
  if (window) {
    // A sprite over it, or a bitmap of other pixels, takes the runs' way.
    if (!PixelFastPathsEnabled() || RectHitsSprite(d->bgpic, fx, fy, fw, fh) ||
        !FillBitmapRect32(target, fx, fy, fw, fh, color))
      return 0;
    // Shown as the runs show a solid rectangle: noted with what was drawn
    // before, or filled in the window with the colour's pixel.
    const int32_t box[4] = {fx, fy, fw, fh};
    if (WindowBitmapTakesNotes(d))
      ShowWindowBitmapRects(d, 0, nullptr, 0, box, 1);
    else
      ShowWindowBitmapRects(d, 0xFF000000u | (color & 0xFFFFFF), box, 1, nullptr, 0);
    return 1;
  }
  if (!FillBitmapRect32(target, fx, fy, fw, fh, color))
    FillBitmapRect(target, fx, fy, fw, fh, color);
  if (d->doubleBuffer) MarkDisplayDirty(d, fx, fy, fw, fh);
  return 1;
}

}  // namespace

int DrawUsualBox(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color) {
  if (w < 1 || h < 1 || (color >> 24) || !IsPlainPosition(x) || !IsPlainPosition(y) ||
      activeShapeCapture)
    return 0;
  const DrawStyle& s = drawContext.style;
  if (s.fillStyle != FILLCOLOR || (s.formFlags & (FORM_EDGE | FORM_SHADOW | FORM_ANTIALIAS)))
    return 0;
  const DisplayTransform* t = GetDefaultTransform();
  const double m[4] = {t->m11, t->m12, t->m21, t->m22};
  if (!isIdentity(m)) return 0;
  const int64_t left = int64_t{x} - (t->anchorX == 0 ? 0 : anchorShare(w, t->anchorX));
  const int64_t top = int64_t{y} - (t->anchorY == 0 ? 0 : anchorShare(h, t->anchorY));
  return fillUsualRect(GetOutputDisplay(), left, top, w, h, color);
}

ErrorCode DrawPlotPixel(VmState* L, DisplayRecord* d, int32_t x, int32_t y, uint32_t color) {
  // An opaque pixel into a plain brush or onto a plain window is stored
  // (fillUsualRect); any other goes as the runs of a figure of one pixel,
  // without an image where the output takes runs; else as an image of one
  // pixel.
  if (!(color >> 24) && PixelFastPathsEnabled() && fillUsualRect(d, x, y, 1, 1, color))
    return ERR_NONE;
  const ObjectStyle* os = GetDefaultObjectStyle();
  ShapeRunTarget runs;
  if (BeginShapeRuns(&runs, L, color, os, x, y, 1, 1, false)) {
    ShapeRunsRect(&runs, x, y, 1, 1);
    return EndShapeRuns(&runs);
  }
  std::vector<uint32_t> pixel(1, ((255 - (color >> 24)) << 24) | (color & 0xFFFFFF));
  return DeliverShapeImage(L, pixel, 1, 1, x, y, os);
}

void SetShapeCutAlways(bool on) { cutAlways = on; }

bool FarLargerThanOutput(int64_t w, int64_t h, int64_t outputWidth, int64_t outputHeight) {
  // Sides held to 2^30, so that four times the area stays in 64 bits.
  const int64_t pixels = std::min<int64_t>(w, 1 << 30) * std::min<int64_t>(h, 1 << 30);
  const int64_t shown = std::min<int64_t>(std::max<int64_t>(outputWidth, 0), 1 << 30) *
                        std::min<int64_t>(std::max<int64_t>(outputHeight, 0), 1 << 30);
  return pixels > WHOLE_IMAGE_PIXELS && pixels > 4 * shown;
}

ShapeWindow VisibleShapeWindow(const ObjectStyle& os, int64_t tx, int64_t ty, int64_t w,
                               int64_t h) {
  return visibleWindow(GetOutputDisplay(), os, tx, ty, w, h);
}

void ShapeOutputSize(int32_t* width, int32_t* height) {
  GetDrawingSize(GetOutputDisplay(), width, height);
}

ErrorCode CheckShapeFillSource(VmState* L, const DrawStyle* s) { return checkFillSource(L, s); }

ErrorCode CheckShapeImageSize(int64_t w, int64_t h) {
  if (w < 1 || h < 1 || w > INT32_MAX || h > INT32_MAX) return ERR_BITMAP;
  if (w * h > MAX_IMAGE_BYTES / 4) return ERR_BITMAP;
  return ERR_NONE;
}

namespace {

// ---- Routes ----
//
// A shape goes to the output by one of several routes, each fit for some
// kinds of shape and some outputs; the first route of the table below that
// takes the shape draws it. Adding a kind or a route is a row.

// Where a shape goes: a picture (a selected brush, mask or alpha channel,
// a display's drawing bitmap, or a layer's image at the picture's size),
// a plain display's window, or a layer's image at a display's scale.
enum : uint32_t { OUT_PICTURE = 1, OUT_WINDOW = 2, OUT_SCALED_LAYER = 4 };
constexpr uint32_t OUT_ANY = OUT_PICTURE | OUT_WINDOW | OUT_SCALED_LAYER;

uint32_t outputOf(const DisplayRecord* d) {
  if (const ShapeCapture* c = activeShapeCapture)
    return c->atScale ? OUT_SCALED_LAYER : OUT_PICTURE;
  return d->outputKind == OBJECT_DISPLAY && !d->drawBitmap ? OUT_WINDOW : OUT_PICTURE;
}

constexpr uint32_t kindBit(int32_t kind) { return uint32_t{1} << (kind & 31); }
constexpr uint32_t BOXES = kindBit(SHAPE_BOX);
constexpr uint32_t SHAPES = kindBit(SHAPE_BOX) | kindBit(SHAPE_CIRCLE) | kindBit(SHAPE_ELLIPSE) |
                            kindBit(SHAPE_POLYGON) | kindBit(SHAPE_ARC);

// What the routes read: the shape and its output, its place, and the
// style as it is drawn (line width and shadow scaled with the matrix).
struct ShapeJob {
  VmState* L;
  DisplayRecord* d;
  const ShapeDescriptor* shape;
  const DisplayTransform* t;
  const ObjectStyle* os;
  uint32_t color;
  double m[4];
  int32_t x, y;  // resolved against the output, before the anchor
  const DrawStyle* given;
  DrawStyle s;
  bool filled, border, shadow, aa, plainBox;
  int32_t w, h, b, lw;
  int64_t dx, dy;  // the body box's top-left on the output
};

// A route drew the shape (its result in *e) or passed it on untouched.
enum RouteResult { PASSED, DRAWN };

RouteResult done(ErrorCode* result, ErrorCode e) {
  *result = e;
  return DRAWN;
}

RouteResult routeAtScale(ShapeJob& j, ErrorCode* result) {
  if (!drawsAtScale(j.shape, *j.given, j.m)) return PASSED;
  DrawStyle clamped = *j.given;
  ClampDrawStyle(&clamped);
  if (activeShapeCapture->turned)
    return done(result, renderTurnedAtScale(j.L, j.d, j.shape, clamped, *j.os, j.color));
  return done(result, renderAtScale(j.L, j.d, j.shape, clamped, *j.t, *j.os, j.color, j.x, j.y));
}

// An outline wider than any shape is drawn with, even cut to what the
// output shows (a figure itself far larger than the output, or far off
// it), is refused.
RouteResult routeTooThick(ShapeJob& j, ErrorCode* result) {
  if (j.s.fillStyle == FILLNONE && j.s.lineWidth > SHAPE_MAX_THICKNESS)
    return done(result, ERR_WRONGUSAGE);
  return PASSED;
}

// A box filled with a plain colour, sharp and unturned, straight into the
// output as a rectangle.
RouteResult routePlainFill(ShapeJob& j, ErrorCode* result) {
  if (!plainFilledBox(*j.given, j.shape->corners, *j.t, *j.os) ||
      !fillPlainBox(j.L, j.d, *j.t, *j.os, j.x, j.y, j.shape->width, j.shape->height, j.color))
    return PASSED;
  return done(result, ERR_NONE);
}

// A plain box with its border and shadow as rectangles, straight into the
// output.
RouteResult routePlainBox(ShapeJob& j, ErrorCode* result) {
  if (!j.plainBox || j.aa || j.os->effects || activeShapeCapture ||
      !drawPlainBox(j.L, j.d, *j.os, &j.s, j.dx, j.dy, j.w, j.h, j.color, j.border, j.shadow))
    return PASSED;
  return done(result, ERR_NONE);
}

// A round shape of one layer in one colour into a selected brush or the
// window: the vector engine's spans go there as they are rasterized,
// without an image composed.
RouteResult routeSpans(ShapeJob& j, ErrorCode* result) {
  // A wide outline is grown from a thin one (routeVector).
  if (j.shape->lineBased || j.plainBox || (!j.filled && j.lw >= 2)) return PASSED;
  VmState* L = j.L;
  DisplayRecord* d = j.d;
  const ShapeDescriptor* shape = j.shape;
  const DisplayTransform& t = *j.t;
  const ObjectStyle& os = *j.os;
  const uint32_t color = j.color;
  const double* m = j.m;
  DrawStyle& s = j.s;
  const bool filled = j.filled;
  const bool border = j.border;
  const bool shadow = j.shadow;
  const int32_t w = j.w;
  const int32_t h = j.h;
  const int32_t lw = j.lw;
  const int64_t dx = j.dx;
  const int64_t dy = j.dy;
  // One layer in one colour into a selected brush: the engine's coverage
  // goes into the brush as it is rasterized, without an image composed.
  const bool brush = d->outputKind == OBJECT_BRUSH && d->drawBitmap;
  if (!border && !shadow && s.fillStyle != FILLTEXTURE && s.fillStyle != FILLGRADIENT &&
      (brush || (d->outputKind == OBJECT_DISPLAY && !d->drawBitmap)) && !activeShapeCapture &&
      !HasDrawEffects(&os)) {
    double px = VmTruncInt32(t.anchorX * w), py = VmTruncInt32(t.anchorY * h);
    SpanShape span{L,
                   d,
                   &os,
                   dx,
                   dy,
                   px + m[0] * (w / 2.0 - px) + m[2] * (h / 2.0 - py),
                   py + m[1] * (w / 2.0 - px) + m[3] * (h / 2.0 - py),
                   color};
    ShapeRunTarget window;
    if (!brush) span.window = &window;
    VectorShapeRequest r = shapeRequest(shape, m, 0, filled, lw);
    int drawn = InbuiltDrawShapeSpans(&r, placeSpanShape, spanShapeRuns, &span);
    if (span.begun) {
      if (!brush) {
        if (!drawn) return done(result, ERR_MEM);
        return done(result, EndShapeRuns(&window));
      }
      EndColourSpanBlit(&span.blit);
      if (!drawn) return done(result, ERR_MEM);
      MarkDisplayDirty(d, span.x, span.y, span.width, span.height);
      return done(result, ERR_NONE);
    }
  }
  return PASSED;
}

// Cuts the coverages of a window (all of one size; null ones left out) to
// the box of their bytes that are not 0, in place, so that an image cut
// from a shape far larger than its output holds only what is drawn of it
// (an outline crossing a display is a band of a few pixels, not the
// display); *left, *top: where that box lies in the window. False when
// nothing is drawn.
bool trimToDrawn(std::initializer_list<Coverage*> coverages, int64_t* left, int64_t* top) {
  int32_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;
  for (const Coverage* c : coverages) {
    if (!c) continue;
    for (int32_t y = 0; y < c->height; ++y) {
      const uint8_t* row = c->bytes.data() + static_cast<size_t>(y) * c->stride;
      int32_t first = 0, last = c->width - 1;
      while (first <= last && !row[first]) ++first;
      if (first > last) continue;
      while (!row[last]) --last;
      x0 = std::min(x0, first);
      x1 = std::max(x1, last);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y);
    }
  }
  if (x1 < 0) return false;
  *left = x0;
  *top = y0;
  const int32_t w = x1 - x0 + 1, h = y1 - y0 + 1;
  for (Coverage* c : coverages) {
    if (!c || (w == c->width && h == c->height)) continue;
    // Rows move toward the start only: in place.
    const int32_t stride = (w + 3) & ~3;
    for (int32_t y = 0; y < h; ++y)
      std::memmove(c->bytes.data() + static_cast<size_t>(y) * stride,
                   c->bytes.data() + static_cast<size_t>(y0 + y) * c->stride + x0,
                   static_cast<size_t>(w));
    c->width = w;
    c->height = h;
    c->stride = stride;
  }
  return true;
}

// A round shape (arcs, circles, ellipses, rounded boxes) by the vector
// engine: coverage of the body, the border's centred on the body's, both
// centred on the turned middle of the box, composed into an image. A wide
// outline is the one-pixel outline grown (CoverageOutline's rule).
RouteResult routeVector(ShapeJob& j, ErrorCode* result) {
  if (j.shape->lineBased || j.plainBox) return PASSED;
  VmState* L = j.L;
  DisplayRecord* d = j.d;
  const ShapeDescriptor* shape = j.shape;
  const DisplayTransform& t = *j.t;
  const ObjectStyle& os = *j.os;
  const uint32_t color = j.color;
  const double* m = j.m;
  DrawStyle& s = j.s;
  const bool filled = j.filled;
  const bool border = j.border;
  const bool shadow = j.shadow;
  const int32_t w = j.w;
  const int32_t h = j.h;
  const int32_t b = j.b;
  const int32_t lw = j.lw;
  const int64_t dx = j.dx;
  const int64_t dy = j.dy;
  const int32_t grow = !filled && lw >= 2 ? lw / 2 : 0, stroke = grow ? 1 : lw;
  int32_t bodyW = 0, bodyH = 0, borderW = 0, borderH = 0;
  if (!measureVectorShape(shape, m, 0, filled, stroke, &bodyW, &bodyH))
    return done(result, ERR_MEM);
  bodyW += 2 * grow;
  bodyH += 2 * grow;
  if (border && !measureVectorShape(shape, m, b, true, 0, &borderW, &borderH))
    return done(result, ERR_MEM);
  int64_t baseW = std::max(bodyW, borderW);
  int64_t baseH = std::max(bodyH, borderH);
  int32_t sx = 0, sy = 0, bx = 0, by = 0, grownW = 0, grownH = 0;
  if (shadow) {
    SplitShadowOffset(s.shadowSize, s.shadowDirection, &sx, &sy, &bx, &by);
    GrowByDirection(s.shadowSize, s.shadowDirection, &grownW, &grownH);
  }
  if (ErrorCode e = checkWholeImage(os, baseW + grownW, baseH + grownH)) return done(result, e);
  const int32_t W = static_cast<int32_t>(baseW + grownW), H = static_cast<int32_t>(baseH + grownH);
  double px = VmTruncInt32(t.anchorX * w), py = VmTruncInt32(t.anchorY * h);
  double cx = px + m[0] * (w / 2.0 - px) + m[2] * (h / 2.0 - py);
  double cy = py + m[1] * (w / 2.0 - px) + m[3] * (h / 2.0 - py);
  int64_t tx = dx + farPlace(cx - baseW / 2.0) - bx;
  int64_t ty = dy + farPlace(cy - baseH / 2.0) - by;
  const ShapeWindow win = visibleWindow(d, os, tx, ty, W, H);
  if (win.Empty()) return done(result, checkFillSource(L, &s));
  if (ErrorCode e = CheckShapeImageSize(win.width, win.height)) return done(result, e);
  // Where each box's top-left lies in the window.
  const int64_t bodyX = bx + (baseW - bodyW) / 2 - win.x, bodyY = by + (baseH - bodyH) / 2 - win.y;
  const int64_t borderX = bx + (baseW - borderW) / 2 - win.x,
                borderY = by + (baseH - borderH) / 2 - win.y;
  Coverage bodyCov, borderCov, shadowCov;
  const LentBuffer<uint8_t> bodyBytes(&drawContext.keptCoverage, &bodyCov.bytes);
  if (!bodyCov.Make(win.width, win.height) ||
      !DrawGrownCoverage(&bodyCov, grow, [&](Coverage* c, int32_t offset) {
        return drawVectorShape(shape, m, 0, filled, stroke, bodyW - 2 * grow, bodyH - 2 * grow, c,
                               bodyX + grow + offset, bodyY + grow + offset);
      }))
    return done(result, ERR_MEM);
  if (border &&
      (!borderCov.Make(win.width, win.height) ||
       !drawVectorShape(shape, m, b, true, 0, borderW, borderH, &borderCov, borderX, borderY)))
    return done(result, ERR_MEM);
  if (shadow) {
    // The silhouette (the border's, else the body's) at the shadow's
    // place instead of the body's.
    const int32_t outW = border ? borderW : bodyW, outH = border ? borderH : bodyH;
    if (!shadowCov.Make(win.width, win.height) ||
        !drawVectorShape(shape, m, border ? b : 0, true, 0, outW, outH, &shadowCov,
                         sx + (baseW - outW) / 2 - win.x, sy + (baseH - outH) / 2 - win.y))
      return done(result, ERR_MEM);
  }
  // A cut image keeps only what is drawn of it.
  int64_t kx = 0, ky = 0;
  if ((win.x || win.y || win.width != W || win.height != H) &&
      !trimToDrawn({&bodyCov, border ? &borderCov : nullptr, shadow ? &shadowCov : nullptr}, &kx,
                   &ky))
    return done(result, checkFillSource(L, &s));
  const int32_t iw = bodyCov.width, ih = bodyCov.height;
  std::vector<uint32_t> source;
  if (ErrorCode e = makeFillSource(L, &s, iw, ih, bodyX - kx, bodyY - ky, bodyW, bodyH, &source))
    return done(result, e);
  std::vector<uint32_t> pixels;
  const LentBuffer<uint32_t> lent(&drawContext.keptPixels, &pixels);
  composeStyled(&pixels, iw, ih, s, shadow ? &shadowCov : nullptr, border ? &borderCov : nullptr,
                bodyCov, color, source);
  tx += win.x + kx;
  ty += win.y + ky;
  if (tx < INT32_MIN || tx > INT32_MAX || ty < INT32_MIN || ty > INT32_MAX)
    return done(result, ERR_NONE);
  return done(result, DeliverShapeImage(L, pixels, iw, ih, static_cast<int32_t>(tx),
                                        static_cast<int32_t>(ty), &os));
}

using Points = std::vector<int64_t>;

// The point lists of a figure, kept between figures so that drawing one
// after another allocates none: a figure takes them while it is drawn; a
// figure drawn while another holds them (none is, today) has lists of its
// own.
struct FigurePoints {
  ShapePoints outline, walk, other;
  Points body, outer, whole, moved, silhouette;
};
FigurePoints keptFigurePoints;
bool figurePointsTaken = false;

class TakenFigurePoints {
 public:
  TakenFigurePoints() : own(figurePointsTaken) {
    points = own ? &mine : &keptFigurePoints;
    figurePointsTaken = true;
  }
  ~TakenFigurePoints() {
    if (!own) figurePointsTaken = false;
  }
  TakenFigurePoints(const TakenFigurePoints&) = delete;
  TakenFigurePoints& operator=(const TakenFigurePoints&) = delete;
  FigurePoints* points;

 private:
  bool own;
  FigurePoints mine;
};

// Any shape as a polygon outline (its points from the outline routines):
// sharp figures walked edge by edge, or coverage drawn and composed.
RouteResult routeFigure(ShapeJob& j, ErrorCode* result) {
  VmState* L = j.L;
  DisplayRecord* d = j.d;
  const ShapeDescriptor* shape = j.shape;
  const DisplayTransform& t = *j.t;
  const ObjectStyle& os = *j.os;
  const uint32_t color = j.color;
  const double* m = j.m;
  DrawStyle& s = j.s;
  const bool filled = j.filled;
  const bool border = j.border;
  const bool shadow = j.shadow;
  const bool aa = j.aa;
  const int32_t w = j.w;
  const int32_t h = j.h;
  const int32_t b = j.b;
  const int32_t lw = j.lw;
  const int64_t dx = j.dx;
  const int64_t dy = j.dy;
  // Outlines in the body box's coordinates: the body from 0, 0, the border
  // b outside it; both turned about the anchor point of the body box.
  static const double IDENTITY[4] = {1, 0, 0, 1};
  // In 64 bits: a box up to 32 bits wide grown by its border, and every
  // point moved into a window far along it, pass 32 bits.
  TakenFigurePoints taken;
  FigurePoints& fp = *taken.points;
  ShapePoints& outline = fp.outline;
  if (!BuildShapeOutline(shape, w, h, IDENTITY, 0, 0, &outline))
    return done(result, ERR_WRONGUSAGE);
  Points& body = fp.body;
  Points& outer = fp.outer;
  body.assign(outline.begin(), outline.end());
  outer.clear();
  if (border) {
    const int32_t* c = shape->corners;
    if (shape->kind == SHAPE_BOX && !c[0] && !c[1] && !c[2] && !c[3]) {
      const int64_t x0 = -int64_t{b}, y0 = -int64_t{b};
      const int64_t x1 = int64_t{w} - 1 + b, y1 = int64_t{h} - 1 + b;
      outer = {x0, y0, x1, y0, x1, y1, x0, y1, x0, y0};
    } else if (int64_t{w} + 2 * int64_t{b} > INT32_MAX || int64_t{h} + 2 * int64_t{b} > INT32_MAX) {
      // A round shape grown by its border past 32 bits has no outline.
      return done(result, ERR_BITMAP);
    } else if (shape->kind == SHAPE_POLYGON) {
      ShapePoints& grown = fp.other;
      OffsetPolygonOutline(outline, b, &grown);
      outer.assign(grown.begin(), grown.end());
    } else {
      ShapePoints& grown = fp.other;
      BuildShapeOutline(shape, w + 2 * b, h + 2 * b, IDENTITY, 0, 0, &grown);
      outer.assign(grown.begin(), grown.end());
      for (int64_t& v : outer) v -= b;
    }
  }
  // An arc's image is its whole ellipse's box, turned or scaled as the
  // arc is, so that the arc keeps its place on its ellipse (the box of an
  // unturned one is added below).
  Points& whole = fp.whole;
  whole.clear();
  if (shape->kind == SHAPE_ARC && !isIdentity(m)) {
    ShapeDescriptor ellipse = *shape;
    ellipse.kind = SHAPE_ELLIPSE;
    ShapePoints& round = fp.other;
    BuildShapeOutline(&ellipse, w, h, IDENTITY, 0, 0, &round);
    whole.assign(round.begin(), round.end());
  }
  if (!isIdentity(m)) {
    int32_t px = VmTruncInt32(t.anchorX * w), py = VmTruncInt32(t.anchorY * h);
    for (Points* set : {&body, &outer, &whole})
      for (size_t i = 0; i + 1 < set->size(); i += 2) {
        double ux = static_cast<double>((*set)[i]) - px,
               uy = static_cast<double>((*set)[i + 1]) - py;
        (*set)[i] = VmTruncInt32(px + m[0] * ux + m[2] * uy);
        (*set)[i + 1] = VmTruncInt32(py + m[1] * ux + m[3] * uy);
      }
  }
  int64_t minX = INT64_MAX, minY = INT64_MAX, maxX = INT64_MIN, maxY = INT64_MIN;
  for (const Points* set : {&body, &outer, &whole})
    for (size_t i = 0; i + 1 < set->size(); i += 2) {
      minX = std::min(minX, (*set)[i]);
      maxX = std::max(maxX, (*set)[i]);
      minY = std::min(minY, (*set)[i + 1]);
      maxY = std::max(maxY, (*set)[i + 1]);
    }
  // A polygon that the rounding and the rotation made smaller than its box
  // still takes its box's size, as its position was given for that box.
  if (isIdentity(m) && shape->kind != SHAPE_POLYGON) {
    minX = std::min<int64_t>(minX, -b);
    minY = std::min<int64_t>(minY, -b);
    maxX = std::max<int64_t>(maxX, int64_t{w} - 1 + b);
    maxY = std::max<int64_t>(maxY, int64_t{h} - 1 + b);
  }
  // Anti-aliased edges and wide outlines reach past the points.
  int64_t pad = (aa ? 2 : 0) + (lw >= 2 ? lw / 2 : 0);
  int64_t padEnd = pad + ((aa || lw >= 2) ? 1 : 0);
  int32_t sx = 0, sy = 0, bx = 0, by = 0;
  int32_t grownW = 0, grownH = 0;
  if (shadow) {
    SplitShadowOffset(s.shadowSize, s.shadowDirection, &sx, &sy, &bx, &by);
    GrowByDirection(s.shadowSize, s.shadowDirection, &grownW, &grownH);
  }
  const int64_t W = maxX - minX + 1 + pad + padEnd + grownW;
  const int64_t H = maxY - minY + 1 + pad + padEnd + grownH;
  if (ErrorCode e = checkWholeImage(os, W, H, MAX_CUT_SIDE)) return done(result, e);
  // Where point 0, 0 of the body box lies in the image, and the image's
  // top-left on the output.
  int64_t ox = -minX + pad + bx, oy = -minY + pad + by;
  int64_t tx = static_cast<int64_t>(dx) - ox, ty = static_cast<int64_t>(dy) - oy;
  const ShapeWindow win = visibleWindow(d, os, tx, ty, W, H);
  if (win.Empty()) return done(result, checkFillSource(L, &s));
  if (ErrorCode e = CheckShapeImageSize(win.width, win.height)) return done(result, e);
  const bool cut = win.x != 0 || win.y != 0 || win.width != W || win.height != H;
  // From here on the image is the window: point 0, 0 of the body box moves
  // with it. Anti-aliased figures are cut exactly wherever the window
  // lies; a sharp one cut to a window may differ from the whole along its
  // cut edges.
  ox -= win.x;
  oy -= win.y;
  tx += win.x;
  ty += win.y;

  auto shifted = [](const Points& p, int64_t ddx, int64_t ddy, Points* out) {
    out->resize(p.size());
    for (size_t i = 0; i + 1 < p.size(); i += 2) {
      (*out)[i] = p[i] + ddx;
      (*out)[i + 1] = p[i + 1] + ddy;
    }
  };
  Points& bp = fp.moved;
  shifted(body, ox, oy, &bp);
  int32_t bn = static_cast<int32_t>(bp.size() / 2);
  // The body alone in a plain colour goes into the output by its runs.
  // Without anti-aliasing, a filled body or a one-pixel outline wholly in
  // the image is walked edge by edge, unless its edges cross its rows so
  // often that their record would outweigh a coverage of the image; else
  // its coverage is drawn. A whole image's points lie within 32 bits.
  // A cut figure is walked whenever its points lie within 32 bits of the
  // window and its walk costs at most a few million steps: the walk cuts
  // it exactly (the coverage drawing would start its cut edges afresh from
  // the cut).
  ShapePoints& walk = fp.walk;
  const int64_t area = int64_t{win.width} * win.height;
  const bool walked =
      !aa && (filled || lw <= 1) && (PixelFastPathsEnabled() || cut) &&
      WalkableFigure(bp.data(), bn, filled, area + (cut ? CUT_WALK_STEPS : 4096), &walk);
  if (!border && !shadow && s.fillStyle != FILLTEXTURE && s.fillStyle != FILLGRADIENT &&
      tx >= INT32_MIN && tx <= INT32_MAX && ty >= INT32_MIN && ty <= INT32_MAX) {
    ScratchCoverage scratch;
    ShapeRunTarget runs;
    if ((walked || scratch.Take(win.width, win.height)) &&
        BeginShapeRuns(&runs, L, color, &os, tx, ty, win.width, win.height, false)) {
      bool drawn = true;
      if (walked) {
        EmitFigureRuns(&runs, walk.data(), bn, true, filled, tx, ty);
      } else if (filled) {
        CoverageFillPolygon(&scratch.Get(), bp.data(), bn, aa);
      } else {
        drawn = CoverageOutline(&scratch.Get(), bp.data(), bn, lw, aa);
      }
      if (!walked && drawn) scratch.Emit(&runs, tx, ty, [](int32_t, int32_t*, int32_t*) {});
      const ErrorCode ended = EndShapeRuns(&runs);
      return done(result, drawn ? ended : ERR_MEM);
    }
  }
  Coverage bodyCov, borderCov, shadowCov;
  const LentBuffer<uint8_t> bodyBytes(&drawContext.keptCoverage, &bodyCov.bytes);
  if (!bodyCov.Make(win.width, win.height)) return done(result, ERR_MEM);
  // A walked body goes into its coverage by the same runs.
  if (walked)
    FigureCoverageRuns(&bodyCov, walk.data(), bn, filled);
  else if (filled)
    CoverageFillPolygon(&bodyCov, bp.data(), bn, aa);
  else if (!CoverageOutline(&bodyCov, bp.data(), bn, lw, aa))
    return done(result, ERR_MEM);
  // The border's and the shadow's silhouettes: sharp ones cut to the
  // window walked as the body is.
  Points& moved = fp.silhouette;
  auto silhouette = [&](Coverage* into, const Points& p) {
    const int32_t n = static_cast<int32_t>(p.size() / 2);
    ShapePoints& sharp = fp.other;
    if (!aa && cut && WalkableFigure(p.data(), n, true, area + CUT_WALK_STEPS, &sharp))
      FigureCoverageRuns(into, sharp.data(), n, true);
    else
      CoverageFillPolygon(into, p.data(), n, aa);
  };
  if (border) {
    if (!borderCov.Make(win.width, win.height)) return done(result, ERR_MEM);
    shifted(outer, ox, oy, &moved);
    silhouette(&borderCov, moved);
  }
  if (shadow) {
    if (!shadowCov.Make(win.width, win.height)) return done(result, ERR_MEM);
    shifted(border ? outer : body, ox - bx + sx, oy - by + sy, &moved);
    silhouette(&shadowCov, moved);
  }
  if (cut) {
    int64_t kx = 0, ky = 0;
    if (!trimToDrawn({&bodyCov, border ? &borderCov : nullptr, shadow ? &shadowCov : nullptr}, &kx,
                     &ky))
      return done(result, checkFillSource(L, &s));
    ox -= kx;
    oy -= ky;
    tx += kx;
    ty += ky;
  }
  const int32_t iw = bodyCov.width, ih = bodyCov.height;
  std::vector<uint32_t> source;
  if (ErrorCode e = makeFillSource(L, &s, iw, ih, ox, oy, w, h, &source)) return done(result, e);
  std::vector<uint32_t> pixels;
  const LentBuffer<uint32_t> lent(&drawContext.keptPixels, &pixels);
  composeStyled(&pixels, iw, ih, s, shadow ? &shadowCov : nullptr, border ? &borderCov : nullptr,
                bodyCov, color, source);
  if (tx < INT32_MIN || tx > INT32_MAX || ty < INT32_MIN || ty > INT32_MAX)
    return done(result, ERR_NONE);
  return done(result, DeliverShapeImage(L, pixels, iw, ih, static_cast<int32_t>(tx),
                                        static_cast<int32_t>(ty), &os));
}

// An outline so wide that it reaches every pixel of the output from every
// point of the figure covers the output whole, as any wider one does: it
// is drawn that wide, so that a width without bound (the style sets none)
// costs no more than the output can show. The figure lies within the sum
// of its sides, turned and scaled by the matrix, of its place.
int32_t shownOutlineWidth(int32_t width, int32_t ow, int32_t oh, int64_t x, int64_t y, int32_t w,
                          int32_t h, const double m[4]) {
  const double stretch =
      std::max(std::fabs(m[0]) + std::fabs(m[2]), std::fabs(m[1]) + std::fabs(m[3]));
  const double reach = (std::fabs(static_cast<double>(w)) + std::fabs(static_cast<double>(h))) *
                       std::max(stretch, 1.0);
  const double spanX = std::max(static_cast<double>(x) + reach, static_cast<double>(ow)) -
                       std::min(static_cast<double>(x) - reach, 0.0);
  const double spanY = std::max(static_cast<double>(y) + reach, static_cast<double>(oh)) -
                       std::min(static_cast<double>(y) - reach, 0.0);
  // Twice the span and a few pixels for the anti-aliased edge.
  const double most = 2 * (std::max(spanX, spanY) + 4) + 1;
  return most < width ? static_cast<int32_t>(most) : width;
}

// The routes in the order they are tried: kinds, outputs, route.
struct ShapeRoute {
  uint32_t kinds, outputs;
  RouteResult (*draw)(ShapeJob& j, ErrorCode* result);
};
const ShapeRoute SHAPE_ROUTES[] = {
    {SHAPES, OUT_SCALED_LAYER, routeAtScale},
    {BOXES, OUT_PICTURE | OUT_WINDOW, routePlainFill},
    {SHAPES, OUT_ANY, routeTooThick},
    {BOXES, OUT_PICTURE | OUT_WINDOW, routePlainBox},
    {SHAPES, OUT_PICTURE | OUT_WINDOW, routeSpans},
    {SHAPES, OUT_ANY, routeVector},
    {SHAPES, OUT_ANY, routeFigure},
};

}  // namespace

ErrorCode RenderShape(VmState* L, ShapeDescriptor* shape, uint32_t flags) {
  DisplayRecord* d = GetOutputDisplay();
  if (ErrorCode e = PrepareOutputTarget(L)) return e;
  const DisplayTransform& t = *shape->transform;
  // The object style is copied only when a layer takes the shape's effects.
  const ObjectStyle& os = *shape->objectStyle;
  uint32_t color = shape->color;
  double m[4] = {t.m11, t.m12, t.m21, t.m22};
  int32_t ow, oh;
  GetDrawingSize(d, &ow, &oh);
  int32_t x = shape->placedX ? shape->x : ResolveXPos(shape->x, shape->width, ow, t.anchorX);
  int32_t y = shape->placedY ? shape->y : ResolveYPos(shape->y, shape->height, oh, t.anchorY);

  // With layers a shape becomes a layer, unless a brush, anim frame,
  // layer, mask or alpha channel is selected as output: then it is drawn
  // into that.
  if (DrawsAsLayer(d) && !(flags & (SHAPE_TOLAYER | SHAPE_LAYERTRANSFORM))) {
    DrawStyle s = *shape->style;
    ObjectStyle layerStyle = os;
    moveEffectsToLayerStyle(&s, &layerStyle, &color);
    ShapeDescriptor layered = *shape;
    layered.style = &s;
    layered.objectStyle = &layerStyle;
    layered.color = color;
    layered.x = x;
    layered.y = y;
    layered.placedX = layered.placedY = true;
    return AddShapeLayer(L, &layered, shape->kind);
  }

  ShapeJob j{};
  j.L = L;
  j.d = d;
  j.shape = shape;
  j.t = &t;
  j.os = &os;
  j.color = color;
  std::copy(m, m + 4, j.m);
  j.x = x;
  j.y = y;
  j.given = shape->style;
  DrawStyle& s = j.s;
  s = *shape->style;
  s.shadowSize = VmTruncInt32(std::nearbyint(s.shadowSize * std::fabs(m[0])));
  s.lineWidth = VmTruncInt32(std::nearbyint(static_cast<double>(s.lineWidth) * std::fabs(m[0])));
  ClampDrawStyle(&s);
  j.filled = s.fillStyle != FILLNONE;
  j.border = (s.formFlags & FORM_EDGE) && j.filled && s.borderSize > 0;
  j.shadow = (s.formFlags & FORM_SHADOW) && j.filled && s.shadowSize > 0;
  j.aa = s.formFlags & FORM_ANTIALIAS;
  j.w = shape->width;
  j.h = shape->height;
  j.b = j.border ? s.borderSize : 0;
  j.lw = j.filled ? 0 : s.lineWidth;
  j.plainBox = shape->kind == SHAPE_BOX && !shape->corners[0] && !shape->corners[1] &&
               !shape->corners[2] && !shape->corners[3] && isIdentity(m) && (j.filled || j.lw < 2);
  j.dx = int64_t{x} - anchorShare(j.w, t.anchorX);
  j.dy = int64_t{y} - anchorShare(j.h, t.anchorY);
  if (!j.filled) j.lw = s.lineWidth = shownOutlineWidth(j.lw, ow, oh, j.dx, j.dy, j.w, j.h, m);
  const uint32_t output = outputOf(d);
  for (const ShapeRoute& route : SHAPE_ROUTES) {
    if (!(route.kinds & kindBit(shape->kind)) || !(route.outputs & output)) continue;
    ErrorCode e = ERR_NONE;
    if (route.draw(j, &e) == DRAWN) return e;
  }
  return ERR_WRONGUSAGE;
}

void BlendShapeImages(std::vector<uint32_t>* pixels, int32_t w, int32_t h,
                      const ShapeImageLayer* layers, int n) {
  compose(pixels, w, h, layers, n);
}

ErrorCode MakeShapeFillSource(VmState* L, const DrawStyle* s, int32_t w, int32_t h, int32_t bodyX,
                              int32_t bodyY, int32_t bodyW, int32_t bodyH,
                              std::vector<uint32_t>* out, const ScaleMap* mx, const ScaleMap* my) {
  return makeFillSource(L, s, w, h, bodyX, bodyY, bodyW, bodyH, out, mx, my);
}
