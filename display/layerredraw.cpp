// The layer composer and the refresh paths: REDRAW composes a rectangle of
// a background picture (background, then every visible layer with its
// shadow, border and body) into the display's window bitmap, which is then
// shown; changes either refresh at once or queue their rectangle while a
// picture is selected as output. Derived bitmaps (filtered, bordered,
// shadow) are built here on demand and cached in the image states.
// Invariant: only the asked rectangle is composed, and every layer is cut
// to it before any bitmap work.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "display/context_private.h"
#include "display/display_private.h"
#include "display/layer_private.h"

namespace {

int32_t roundToInt(double v) { return VmTruncInt32(std::round(v)); }

// The display a state is drawn at the scale of, when it is a layer's
// display state on a display scaling its layers; else null.
const DisplayRecord* scalingDisplay(const qmLayer* layer, const LayerImageState* s) {
  const DisplayRecord* d = GetLayerDisplay();
  if (s != layer->display || s == layer->unscaled || !d || !d->layerscale || d->scaleWidth < 1 ||
      d->scaleHeight < 1)
    return nullptr;
  return d;
}

// How far the border reaches past a state's image on each side. At the
// picture's size: its size. A state that a display scaling its layers
// draws at its scale has the border on the window pixels of the picture
// pixels it covers round the layer (the display's rule), so that it is as
// thick on the window as the picture pixels it covers, a pixel more on
// one side than on the other where the factor is not whole. A kind that
// outlines itself (a shape, from its geometry) is given the border's size
// times the factors on every side, rounded up, the room it draws it in:
// the rule may give the border a pixel more than the product on one side.
struct BorderReach {
  int32_t left, top, right, bottom;
};

BorderReach borderSize(const qmLayer* layer, const LayerImageState* s) {
  const int32_t b = std::max(layer->border.size, 0);
  const DisplayRecord* d = scalingDisplay(layer, s);
  if (!d) return BorderReach{b, b, b, b};
  const LayerKind* kind = GetLayerKind(layer->type);
  if (kind && kind->outline) {
    const int32_t x = VmTruncInt32(std::ceil(b * std::fabs(d->scaleX) - 1e-9)),
                  y = VmTruncInt32(std::ceil(b * std::fabs(d->scaleY) - 1e-9));
    return BorderReach{x, y, x, y};
  }
  const LayerImageState* u = layer->unscaled;
  auto reach = [](int64_t from, int64_t to, double factor) {
    return VmClampInt32(
        std::max<int64_t>(ScaledDisplayEdge(to, factor) - ScaledDisplayEdge(from, factor), 0));
  };
  const int64_t x0 = u->x, y0 = u->y, x1 = x0 + u->width, y1 = y0 + u->height;
  return BorderReach{reach(x0 - b, x0, d->scaleX), reach(y0 - b, y0, d->scaleY),
                     reach(x1, x1 + b, d->scaleX), reach(y1, y1 + b, d->scaleY)};
}

// The pixels of the bordered image (from its first, counted from its
// top-left, to before its last) that each of `count` image pixels (one
// axis) spreads the border over: the reach before and after it round it,
// or at a display's scale (d given) the window pixels of the picture
// pixels the border's size round the one it shows. The bordered image
// starts `before` pixels ahead of the image, whose first pixel is `first`.
void borderSpans(const DisplayRecord* d, bool across, int32_t size, int64_t first, int32_t before,
                 int32_t after, int32_t count, std::vector<int64_t>* low,
                 std::vector<int64_t>* high) {
  low->resize(static_cast<size_t>(count));
  high->resize(static_cast<size_t>(count));
  const double f = d ? (across ? d->scaleX : d->scaleY) : 1.0;
  const int64_t origin = first - before;
  for (int32_t i = 0; i < count; ++i) {
    int64_t from = i, to = int64_t{i} + before + after + 1;
    if (d) {
      const int64_t p = PicturePixelAt(first + i, f);
      from = ScaledDisplayEdge(p - size, f) - origin;
      to = ScaledDisplayEdge(p + size + 1, f) - origin;
    }
    (*low)[static_cast<size_t>(i)] = from;
    (*high)[static_cast<size_t>(i)] = to;
  }
}

}  // namespace

void GetLayerBorderReach(const qmLayer* layer, const LayerImageState* state, int32_t* x,
                         int32_t* y) {
  const BorderReach b = borderSize(layer, state);
  *x = std::max(b.left, b.right);
  *y = std::max(b.top, b.bottom);
}

namespace {

// Locks released on every path.
struct Lock {
  BitmapLock lock{};
  bool held = false;
  bool take(BitmapHandle* b, uint32_t flags) {
    if (!b) return false;
    held = LockBitmap(b, flags, &lock) != 0;
    return held;
  }
  ~Lock() {
    if (held) UnlockBitmap(&lock);
  }
};

inline bool maskBit(const BitmapLock& m, int32_t x, int32_t y) {
  if (x < 0 || y < 0 || x >= m.width || y >= m.height) return false;
  const uint8_t* row = m.address + static_cast<ptrdiff_t>(y) * m.rowLength;
  return (row[x >> 3] >> (7 - (x & 7))) & 1;
}

// d moved toward s by a / 256 as the alpha blits move it (the shift
// rounding toward minus infinity); a of 255 or more gives s.
inline uint8_t mix(uint8_t d, uint8_t s, uint32_t a) {
  if (a >= 255) return s;
  return static_cast<uint8_t>(d + (((static_cast<int32_t>(s) - d) * static_cast<int32_t>(a)) >> 8));
}

// The colour d moved toward s by a / 255 in each channel, opaque.
ArgbColor mixColour(ArgbColor d, ArgbColor s, uint32_t a) {
  ArgbColor out = 0xFF000000u;
  for (int k = 0; k < 24; k += 8)
    out |= static_cast<uint32_t>(mix(static_cast<uint8_t>(d >> k), static_cast<uint8_t>(s >> k), a))
           << k;
  return out;
}

// Pixel i of a row of 2- or 4-byte pixels as stored, and a pixel stored.
uint32_t loadPixel(const uint8_t* row, int32_t i, int32_t bytes) {
  if (bytes == 2) {
    uint16_t v;
    std::memcpy(&v, row + static_cast<ptrdiff_t>(i) * 2, 2);
    return v;
  }
  uint32_t v;
  std::memcpy(&v, row + static_cast<ptrdiff_t>(i) * 4, 4);
  return v;
}
void storePixel(uint8_t* at, int32_t bytes, uint32_t v) {
  if (bytes == 2) {
    const auto w = static_cast<uint16_t>(v);
    std::memcpy(at, &w, 2);
  } else {
    std::memcpy(at, &v, 4);
  }
}

// Blends width x height pixels of source (at sx, sy; mask and alpha
// aligned with it) into dest at the picture's point dx, dy at opacity
// 0-255, through the clip region's mask (in picture coordinates). Dest's
// top-left pixel holds the picture's point (originX, originY). The caller
// has clipped the rectangle to both bitmaps. A compact source is read a
// row at a time into a scratch row, not made whole: the same kernels blend
// the same pixels. A pixel's level is its alpha scaled by the opacity
// (rounded, as a drawn shape scales its coverage), and it blends as the
// alpha blits blend a drawing straight into its output, so a layer shows
// what the drawing shows with layers off.
void blendInto(BitmapHandle* dest, int32_t dx, int32_t dy, BitmapHandle* source, BitmapHandle* mask,
               BitmapHandle* alpha, int32_t sx, int32_t sy, int32_t width, int32_t height,
               int32_t opacity, const ClipRegion* clip, int32_t originX = 0, int32_t originY = 0) {
  if (width < 1 || height < 1 || opacity <= 0) return;
  // The clip mask is read at the picture's points, dest at its own.
  const int32_t px = dx, py = dy;
  dx -= originX;
  dy -= originY;
  Lock d, s, m, a, c;
  const bool compact = IsCompactBitmap(source);
  if (!d.take(dest, 0)) return;
  if (compact ? !DescribeSoftBitmap(source, &s.lock) : !s.take(source, 1)) return;
  if (mask && !m.take(mask, 1)) return;
  if (alpha && !a.take(alpha, 1)) return;
  if (clip && clip->mask && !c.take(clip->mask, 1)) return;
  // Keep inside both locks.
  if (sx < 0 || sy < 0 || dx < 0 || dy < 0) return;
  width = std::min({width, s.lock.width - sx, d.lock.width - dx});
  height = std::min({height, s.lock.height - sy, d.lock.height - dy});
  if (width < 1 || height < 1) return;
  // A compact source shows 4-byte pixels whatever its record says.
  const int32_t sourceBytes = compact ? 4 : s.lock.bytesPerPixel;
  const bool alike =
      s.lock.pixelFormat == d.lock.pixelFormat && sourceBytes == d.lock.bytesPerPixel;
  bool same = alike && sourceBytes == 4;
  bool plain = !mask && !alpha && !c.held && opacity >= 255;
  // A compact source's row is read over the rectangle alone; col is where
  // the source's column sx lies in a row.
  std::vector<uint32_t> compactRow(compact ? static_cast<size_t>(width) : 0);
  const int32_t col = compact ? 0 : sx;
  for (int32_t j = 0; j < height; ++j) {
    uint8_t* drow =
        d.lock.address + static_cast<ptrdiff_t>(dy + j) * d.lock.rowLength * d.lock.bytesPerPixel;
    const uint8_t* srow;
    if (compact) {
      if (!ReadCompactRow(source, sx, sy + j, width, compactRow.data())) return;
      srow = reinterpret_cast<const uint8_t*>(compactRow.data());
    } else {
      srow =
          s.lock.address + static_cast<ptrdiff_t>(sy + j) * s.lock.rowLength * s.lock.bytesPerPixel;
    }
    if (plain && alike) {
      std::memcpy(drow + static_cast<ptrdiff_t>(dx) * sourceBytes,
                  srow + static_cast<ptrdiff_t>(col) * sourceBytes,
                  static_cast<size_t>(width) * sourceBytes);
      continue;
    }
    const uint8_t* arow =
        a.held ? a.lock.address + static_cast<ptrdiff_t>(sy + j) * a.lock.rowLength : nullptr;
    // Alike 32-bit pixels through an alpha channel covering the row, or at
    // one opacity, with nothing to leave out: the row kernel blends them.
    if (same && !m.held && !c.held &&
        (!a.held || (sy + j < a.lock.height && sx + width <= a.lock.width))) {
      AlphaBlendPixelRow(reinterpret_cast<uint32_t*>(drow) + dx,
                         reinterpret_cast<const uint32_t*>(srow) + col, arow ? arow + sx : nullptr,
                         width, opacity);
      continue;
    }
    // Alike 32-bit pixels through a mask alone, at full opacity: each set
    // bit copies its pixel, a byte of the mask at a time where it can.
    if (same && m.held && !a.held && !c.held && opacity >= 255) {
      if (sy + j >= m.lock.height) continue;
      const uint8_t* mrow = m.lock.address + static_cast<ptrdiff_t>(sy + j) * m.lock.rowLength;
      auto* dp = reinterpret_cast<uint32_t*>(drow) + dx;
      const auto* sp = reinterpret_cast<const uint32_t*>(srow) + col;
      int32_t end = std::min(width, m.lock.width - sx), i = 0;
      for (; i < end && ((sx + i) & 7); ++i)
        if ((mrow[(sx + i) >> 3] >> (7 - ((sx + i) & 7))) & 1) dp[i] = sp[i];
      for (; i + 8 <= end; i += 8) {
        uint32_t bits = mrow[(sx + i) >> 3];
        if (bits == 0xFF) {
          std::memcpy(dp + i, sp + i, 8 * sizeof(uint32_t));
        } else if (bits) {
          for (int32_t k = 0; k < 8; ++k)
            if ((bits >> (7 - k)) & 1) dp[i + k] = sp[i + k];
        }
      }
      for (; i < end; ++i)
        if ((mrow[(sx + i) >> 3] >> (7 - ((sx + i) & 7))) & 1) dp[i] = sp[i];
      continue;
    }
    for (int32_t i = 0; i < width; ++i) {
      uint32_t level = 255;
      if (m.held && !maskBit(m.lock, sx + i, sy + j)) continue;
      if (arow) {
        if (sx + i >= a.lock.width || sy + j >= a.lock.height) continue;
        level = arow[sx + i];
      }
      if (c.held && !maskBit(c.lock, px + i - clip->x, py + j - clip->y)) continue;
      level = (level * static_cast<uint32_t>(opacity) + 127) / 255;
      if (!level) continue;
      if (same) {
        uint8_t* dp = drow + static_cast<ptrdiff_t>(dx + i) * 4;
        const uint8_t* sp = srow + static_cast<ptrdiff_t>(col + i) * 4;
        if (level >= 255) {
          std::memcpy(dp, sp, 4);
        } else {
          for (int k = 0; k < 4; ++k) dp[k] = mix(dp[k], sp[k], level);
        }
      } else {
        const ArgbColor sc =
            PixelToColor(loadPixel(srow, col + i, sourceBytes), s.lock.pixelFormat, 0);
        uint8_t* dp = drow + static_cast<ptrdiff_t>(dx + i) * d.lock.bytesPerPixel;
        const ArgbColor dc =
            PixelToColor(loadPixel(dp, 0, d.lock.bytesPerPixel), d.lock.pixelFormat, 0);
        storePixel(dp, d.lock.bytesPerPixel,
                   ColorToPixel(mixColour(dc, sc, level), d.lock.pixelFormat, 0));
      }
    }
  }
}

// Fills width x height pixels of dest at the picture's point dx, dy with
// the colour through an alpha map (at ax, ay) at opacity, through the clip
// region's mask; dest's origin as blendInto's.
void fillThrough(BitmapHandle* dest, int32_t dx, int32_t dy, ArgbColor colour, BitmapHandle* map,
                 int32_t ax, int32_t ay, int32_t width, int32_t height, int32_t opacity,
                 const ClipRegion* clip, int32_t originX, int32_t originY) {
  if (width < 1 || height < 1 || opacity <= 0) return;
  const int32_t px = dx, py = dy;
  dx -= originX;
  dy -= originY;
  Lock d, a, c;
  if (!d.take(dest, 0) || !a.take(map, 1)) return;
  if (clip && clip->mask && !c.take(clip->mask, 1)) return;
  if (ax < 0 || ay < 0 || dx < 0 || dy < 0) return;
  width = std::min({width, a.lock.width - ax, d.lock.width - dx});
  height = std::min({height, a.lock.height - ay, d.lock.height - dy});
  uint32_t pixel = ColorToPixel(colour | 0xFF000000u, d.lock.pixelFormat, 0);
  for (int32_t j = 0; j < height; ++j) {
    const uint8_t* arow = a.lock.address + static_cast<ptrdiff_t>(ay + j) * a.lock.rowLength;
    uint8_t* drow =
        d.lock.address + static_cast<ptrdiff_t>(dy + j) * d.lock.rowLength * d.lock.bytesPerPixel;
    for (int32_t i = 0; i < width; ++i) {
      uint32_t level = (arow[ax + i] * static_cast<uint32_t>(opacity) + 127) / 255;
      if (!level) continue;
      if (c.held && !maskBit(c.lock, px + i - clip->x, py + j - clip->y)) continue;
      if (d.lock.bytesPerPixel == 4) {
        uint8_t* dp = drow + static_cast<ptrdiff_t>(dx + i) * 4;
        uint8_t sp[4];
        std::memcpy(sp, &pixel, 4);
        for (int k = 0; k < 4; ++k) dp[k] = level >= 255 ? sp[k] : mix(dp[k], sp[k], level);
      } else {
        uint8_t* dp = drow + static_cast<ptrdiff_t>(dx + i) * d.lock.bytesPerPixel;
        const ArgbColor dc =
            PixelToColor(loadPixel(dp, 0, d.lock.bytesPerPixel), d.lock.pixelFormat, 0);
        storePixel(dp, d.lock.bytesPerPixel,
                   ColorToPixel(mixColour(dc, colour, level), d.lock.pixelFormat, 0));
      }
    }
  }
}

bool anyFilterOn(const qmLayer* layer) {
  if (!layer->filters) return false;
  for (int i = 0; i < FILTER_SLOTS; ++i)
    if (layer->filters[i].on) return true;
  return false;
}

// Opacity 0-255 scaled by a fade level (0: none, else 1-256).
int32_t faded(int32_t opacity, int32_t fade) {
  if (!fade) return opacity;
  return roundToInt(opacity * (fade - 1) / 255.0);
}

// The filtered triple: a copy of the image with the filter slots run over it.
ErrorCode buildFiltered(VmState* L, qmLayer* layer, LayerImageState* s) {
  LayerTriple from{};
  int32_t w = 0, h = 0, fromSource = 0;
  if (ErrorCode e = GetLayerImageBitmaps(L, layer, s, 0, 1, -1, &from, &w, &h, &fromSource))
    return e;
  int32_t sx = fromSource ? s->partX : 0, sy = fromSource ? s->partY : 0;
  if (fromSource) {
    w = std::min(w - sx, s->width);
    h = std::min(h - sy, s->height);
  }
  LayerImageCache* cache = LayerCacheOf(s);
  if (!cache) return ERR_MEM;
  LayerTriple made{};
  if (ErrorCode e = ConvertBitmap(from.bitmap, from.mask, from.alpha, sx, sy, w, h, 0, 0, nullptr,
                                  nullptr, &made.bitmap, &made.mask, &made.alpha))
    return e;
  if (ErrorCode e =
          ApplyLayerEffects(LayerFilters(layer), made.bitmap, made.mask, made.alpha, w, h)) {
    FreeBitmap(made.bitmap);
    FreeBitMask(made.mask);
    FreeAlphaChannel(made.alpha);
    return e;
  }
  cache->filtered = made;
  layerContext.cacheBuilds++;
  return ERR_NONE;
}

// The silhouette of the image as an alpha map (255 where visible, or the
// alpha channel's level), w x h.
BitmapHandle* silhouette(const LayerTriple& t, int32_t sx, int32_t sy, int32_t w, int32_t h) {
  BitmapHandle* out = AllocAlphaChannel(w, h, 1, nullptr, 0);
  if (!out) return nullptr;
  if (t.alpha) {
    Lock in, o;
    if (in.take(t.alpha, 1) && o.take(out, 0)) {
      int32_t cw = std::min(w, in.lock.width - sx), ch = std::min(h, in.lock.height - sy);
      for (int32_t j = 0; j < ch; ++j)
        std::memcpy(o.lock.address + static_cast<ptrdiff_t>(j) * o.lock.rowLength,
                    in.lock.address + static_cast<ptrdiff_t>(sy + j) * in.lock.rowLength + sx,
                    static_cast<size_t>(std::max(cw, 0)));
    }
  } else if (t.mask) {
    MaskToAlphaRect(t.mask, sx, sy, out, 0, 0, w, h, 255);
  } else {
    FillAlphaRect(out, 0, 0, w, h, 255);
  }
  return out;
}

// Where a composition goes: a bitmap whose top-left pixel holds the
// picture's point (originX, originY), and the size of the picture it is
// composed for, which decides how much of a large border is built (the
// same for a small part as for the whole, so both compose alike).
struct ComposeTarget {
  BitmapHandle* bitmap;
  int32_t originX, originY;
  int64_t width, height;
};

// The part of a bordered image (left, top inclusive, right, bottom
// exclusive, from its top-left) that is built.
struct BorderWindow {
  int64_t left, top, right, bottom;
};

// What a shadow's blur radius and sigma are multiplied by in the state: a
// display that scales its layers blurs over as many window pixels as the
// picture's blur covers picture pixels, so a soft shadow keeps its
// softness at any factor. The blur is round: factors that differ give it
// their geometric mean.
double shadowBlurScale(const DisplayRecord* d) {
  if (!d || !d->layerscale || d->scaleWidth < 1 || d->scaleHeight < 1) return 1.0;
  const double f = std::sqrt(std::fabs(d->scaleX * d->scaleY));
  return f > 0 && std::isfinite(f) ? f : 1.0;
}

// Which part of the bordered image of a w x h image grown by the border's
// reach on each side is built: all of it, unless it is far larger than the picture the
// layer goes into (a thick outline, a large border size); then the part
// that lies on that picture, grown by what the shadow made from the border
// reaches in from beyond it. The part holds at least one pixel.
BorderWindow borderWindow(const DisplayRecord* d, const qmLayer* layer, const LayerImageState* s,
                          const ComposeTarget& to, int64_t w, int64_t h, BorderReach b) {
  const int64_t bw = w + int64_t{b.left} + b.right, bh = h + int64_t{b.top} + b.bottom;
  BorderWindow whole{0, 0, bw, bh};
  const int64_t pw = to.width, ph = to.height;
  if (static_cast<double>(bw) * static_cast<double>(bh) <=
      static_cast<double>(std::max<int64_t>(int64_t{1} << 20, 4 * pw * ph)))
    return whole;
  double reach = 1;
  if (layer->shadow.on) {
    double scale = 1.0;
    if (d && d->layerscale && d->scaleWidth > 0 && d->scaleHeight > 0)
      scale = std::max(std::fabs(d->scaleX), std::fabs(d->scaleY));
    reach += std::fabs(static_cast<double>(layer->shadow.size)) * scale +
             2 * std::fabs(layer->shadow.radius) * shadowBlurScale(d) + 2;
  }
  const int64_t m = static_cast<int64_t>(std::min(reach, 1073741824.0));
  // The picture in the bordered image's coordinates: its top-left lies at
  // the state's position less the border.
  const int64_t ox = int64_t{s->x} - b.left, oy = int64_t{s->y} - b.top;
  BorderWindow part{std::clamp<int64_t>(-m - ox, 0, bw - 1),
                    std::clamp<int64_t>(-m - oy, 0, bh - 1), 0, 0};
  part.right = std::clamp<int64_t>(pw + m - ox, part.left + 1, bw);
  part.bottom = std::clamp<int64_t>(ph + m - oy, part.top + 1, bh);
  return part;
}

// Where each silhouette pixel spreads in the bordered window: the columns
// [colLow, colHigh) and rows [rowLow, rowHigh) of the bordered image, of
// which the window holds [c0, right) x [r0, bottom).
struct Spans {
  const std::vector<int64_t>&colLow, &colHigh, &rowLow, &rowHigh;
  int64_t c0, r0, right, bottom;
};

// The silhouette (w x h levels) spread over the ww x wh window, separably:
// rows first into a scratch, then columns, each level combined by `join`
// into every pixel of its span that falls in the window.
template <typename T, typename Join>
void spreadSilhouette(const BitmapLock& in, int32_t w, int32_t h, int32_t ww, int32_t wh,
                      const Spans& sp, Join join, std::vector<T>* out) {
  std::vector<T> rows(static_cast<size_t>(ww) * static_cast<size_t>(h), T{});
  for (int32_t j = 0; j < h; ++j) {
    const uint8_t* src = in.address + static_cast<ptrdiff_t>(j) * in.rowLength;
    T* dst = rows.data() + static_cast<size_t>(j) * static_cast<size_t>(ww);
    for (int32_t i = 0; i < w; ++i) {
      if (!src[i]) continue;
      const int64_t k1 = std::min<int64_t>(sp.colHigh[static_cast<size_t>(i)], sp.right) - 1;
      for (int64_t k = std::max<int64_t>(sp.colLow[static_cast<size_t>(i)], sp.c0); k <= k1; ++k)
        dst[k - sp.c0] = join(dst[k - sp.c0], static_cast<T>(src[i]));
    }
  }
  out->assign(static_cast<size_t>(ww) * static_cast<size_t>(wh), T{});
  for (int32_t j = 0; j < h; ++j) {
    const T* src = rows.data() + static_cast<size_t>(j) * static_cast<size_t>(ww);
    const int64_t k1 = std::min<int64_t>(sp.rowHigh[static_cast<size_t>(j)], sp.bottom) - 1;
    const int64_t k0 = std::max<int64_t>(sp.rowLow[static_cast<size_t>(j)], sp.r0);
    for (int32_t i = 0; i < ww; ++i) {
      if (src[i] == T{}) continue;
      for (int64_t k = k0; k <= k1; ++k) {
        T& dst = (*out)[static_cast<size_t>(k - sp.r0) * static_cast<size_t>(ww) +
                        static_cast<size_t>(i)];
        dst = join(dst, src[i]);
      }
    }
  }
}

// The bordered triple: the silhouette grown by the border size on every
// side (a square neighbourhood), in the border colour, over the window of
// it that borderWindow gives. The outline filters run over the silhouette
// first, as over the image.
ErrorCode buildBordered(VmState* L, DisplayRecord* d, qmLayer* layer, LayerImageState* s,
                        const ComposeTarget& to) {
  const LayerKind* kind = GetLayerKind(layer->type);
  if (kind && kind->outline) {
    if (ErrorCode e = kind->outline(L, layer, s)) return e;
    // A kind that leaves the triple empty has its border made here.
    if (CachedLayerImages(s).bordered.bitmap) {
      layerContext.cacheBuilds++;
      if (s == layer->display) FileLayerArea(layer);  // the outline may reach further
      return ERR_NONE;
    }
  }
  LayerTriple from{};
  int32_t w = 0, h = 0, fromSource = 0;
  if (ErrorCode e = GetLayerImageBitmaps(L, layer, s, 0, 1, -1, &from, &w, &h, &fromSource))
    return e;
  int32_t sx = fromSource ? s->partX : 0, sy = fromSource ? s->partY : 0;
  w = std::min(w - sx, s->width);
  h = std::min(h - sy, s->height);
  if (w < 1 || h < 1) return ERR_WRONGUSAGE;
  const BorderReach b = borderSize(layer, s);
  OwnedBitmap shape(silhouette(from, sx, sy, w, h));
  if (!shape) return ERR_ALLOCALPHA;
  if (layer->outlineFilters) {
    FilterSlot only[FILTER_SLOTS] = {};
    for (int32_t i :
         {FILTER_PIXELATE, FILTER_SWIRL, FILTER_WATERRIPPLE, FILTER_XFLIP, FILTER_YFLIP})
      only[i] = LayerFilters(layer)[i];
    OwnedBitmap scratch(AllocBitmap(w, h, 0, nullptr));
    if (!scratch) return ERR_BITMAP;
    if (ErrorCode e = ApplyLayerEffects(only, scratch.get(), nullptr, shape.get(), w, h)) return e;
  }
  int64_t bw64 = int64_t{w} + b.left + b.right, bh64 = int64_t{h} + b.top + b.bottom;
  if (bw64 > INT32_MAX || bh64 > INT32_MAX) return ERR_BITMAP;
  const BorderWindow win = borderWindow(d, layer, s, to, w, h, b);
  // The window's size and where it starts in the bordered image.
  const int32_t ww = static_cast<int32_t>(win.right - win.left);
  const int32_t wh = static_cast<int32_t>(win.bottom - win.top);
  const int64_t c0 = win.left, r0 = win.top;
  OwnedBitmap pixels(AllocBitmap(ww, wh, 0, nullptr));
  OwnedBitmap ring(AllocAlphaChannel(ww, wh, 1, nullptr, 0));
  if (!pixels || !ring) return ring ? ERR_BITMAP : ERR_ALLOCALPHA;
  FillBitmapRect(pixels.get(), 0, 0, ww, wh, layer->border.colour | 0xFF000000u);
  {
    // Each pixel spreads over the columns and rows of its span
    // (borderSpans), stamped: the largest level over the square. The
    // border of anti-aliased text (TextOut and Print with layers on) is
    // the edge the text had, so it is accumulated as a soft edge drawn
    // straight is: the sum over the square divided by its side (2s + 1),
    // at most 255; at a display's scale the square covers (2s + 1) f
    // window pixels along each axis, so the sum is divided by
    // (2s + 1) fx fy to give the same level.
    Lock in, out;
    if (!in.take(shape.get(), 1) || !out.take(ring.get(), 0)) return ERR_LOCKBMAP;
    const DisplayRecord* scaling = GetLayerKind(layer->type) && GetLayerKind(layer->type)->outline
                                       ? nullptr
                                       : scalingDisplay(layer, s);
    const int32_t size = std::max(layer->border.size, 0);
    const bool accumulate =
        from.alpha && (layer->type == LAYER_TEXTOUT || layer->type == LAYER_PRINT);
    const double divisor = (2.0 * size + 1) * (scaling ? std::fabs(scaling->scaleX) : 1.0) *
                           (scaling ? std::fabs(scaling->scaleY) : 1.0);
    std::vector<int64_t> colLow, colHigh, rowLow, rowHigh;
    borderSpans(scaling, true, size, s->x, b.left, b.right, w, &colLow, &colHigh);
    borderSpans(scaling, false, size, s->y, b.top, b.bottom, h, &rowLow, &rowHigh);
    const Spans spans{colLow, colHigh, rowLow, rowHigh, c0, r0, win.right, win.bottom};
    if (accumulate) {
      // Sums of whole numbers below 2^24 are exact in a float.
      std::vector<float> sums;
      spreadSilhouette(
          in.lock, w, h, ww, wh, spans, [](float a, float b) { return a + b; }, &sums);
      for (int32_t j = 0; j < wh; ++j) {
        uint8_t* dst = out.lock.address + static_cast<ptrdiff_t>(j) * out.lock.rowLength;
        const float* sum = sums.data() + static_cast<size_t>(j) * static_cast<size_t>(ww);
        for (int32_t i = 0; i < ww; ++i)
          dst[i] = static_cast<uint8_t>(std::min(static_cast<double>(sum[i]) / divisor, 255.0));
      }
    } else {
      std::vector<uint8_t> most;
      spreadSilhouette(
          in.lock, w, h, ww, wh, spans, [](uint8_t a, uint8_t b) { return std::max(a, b); }, &most);
      for (int32_t j = 0; j < wh; ++j)
        std::memcpy(out.lock.address + static_cast<ptrdiff_t>(j) * out.lock.rowLength,
                    most.data() + static_cast<size_t>(j) * static_cast<size_t>(ww),
                    static_cast<size_t>(ww));
    }
  }
  LayerImageCache* cache = LayerCacheOf(s);
  if (!cache) return ERR_MEM;
  cache->bordered = LayerTriple{pixels.release(), nullptr, ring.release()};
  cache->borderX = static_cast<int32_t>(b.left - c0);
  cache->borderY = static_cast<int32_t>(b.top - r0);
  cache->borderWidth = ww;
  cache->borderHeight = wh;
  layerContext.cacheBuilds++;
  if (s == layer->display) FileLayerArea(layer);
  return ERR_NONE;
}

// Whether the bordered image may have been built as a part of the whole
// border (it is smaller than the state grown by the border).
bool borderBuiltAsPart(const qmLayer* layer, const LayerImageState* s) {
  const BorderReach b = borderSize(layer, s);
  return CachedLayerImages(s).borderX != b.left || CachedLayerImages(s).borderY != b.top ||
         CachedLayerImages(s).borderWidth < int64_t{s->width} + b.left + b.right ||
         CachedLayerImages(s).borderHeight < int64_t{s->height} + b.top + b.bottom;
}

// Whether a bordered image built as a part no longer holds the part that
// the state, moved since, needs: it is built again (and the shadow made
// from it with it).
bool borderPartStale(const DisplayRecord* d, const qmLayer* layer, const LayerImageState* s,
                     const ComposeTarget& to) {
  if (!CachedLayerImages(s).bordered.bitmap || !borderBuiltAsPart(layer, s)) return false;
  const BorderReach b = borderSize(layer, s);
  const int64_t w = int64_t{CachedLayerImages(s).borderWidth},
                h = int64_t{CachedLayerImages(s).borderHeight};
  const BorderWindow need = borderWindow(d, layer, s, to, s->width, s->height, b);
  if (need.left == 0 && need.top == 0 && need.right == int64_t{s->width} + b.left + b.right &&
      need.bottom == int64_t{s->height} + b.top + b.bottom)
    return false;  // a border built whole stays
  const int64_t left = int64_t{b.left} - CachedLayerImages(s).borderX,
                top = int64_t{b.top} - CachedLayerImages(s).borderY;
  return need.left < left || need.top < top || need.right > left + w || need.bottom > top + h;
}

// r grown by gx on the left and right and gy at the top and bottom, in 64
// bits and held to 32: border sizes and shadow radii and distances are
// scripts' numbers.
LayerRect grownRect(const LayerRect& r, int64_t gx, int64_t gy) {
  return LayerRect{VmClampInt32(r.x - gx), VmClampInt32(r.y - gy), VmClampInt32(r.width + 2 * gx),
                   VmClampInt32(r.height + 2 * gy)};
}

// r grown by the border's reach on each side.
LayerRect grownRect(const LayerRect& r, const BorderReach& b) {
  return LayerRect{VmClampInt32(int64_t{r.x} - b.left), VmClampInt32(int64_t{r.y} - b.top),
                   VmClampInt32(int64_t{r.width} + b.left + b.right),
                   VmClampInt32(int64_t{r.height} + b.top + b.bottom)};
}

// Where the shadow lies, and its alpha map's size.
LayerRect shadowRect(const DisplayRecord* display, const qmLayer* layer, const LayerImageState* s,
                     int32_t mapWidth, int32_t mapHeight) {
  // As buildShadow blurs: only the display state is drawn at the scale of a
  // display scaling its layers; the state at the picture's size (which a
  // snapshot composes) has the shadow's size and blur as given.
  const DisplayRecord* d = s == layer->display && display && display->layerscale &&
                                   display->scaleWidth > 0 && display->scaleHeight > 0
                               ? display
                               : nullptr;
  LayerRect r{s->x, s->y, s->width, s->height};
  if (layer->border.on && CachedLayerImages(s).bordered.bitmap) {
    r = LayerRect{s->x - CachedLayerImages(s).borderX, s->y - CachedLayerImages(s).borderY,
                  CachedLayerImages(s).borderWidth, CachedLayerImages(s).borderHeight};
  } else if (layer->border.on) {
    const BorderReach b = borderSize(layer, s);
    r = grownRect(StateRect(s), b);
  }
  int64_t grow = mapWidth > 0 ? (int64_t{mapWidth} - r.width) / 2
                              : roundToInt(layer->shadow.radius * shadowBlurScale(d));
  int64_t growY = mapHeight > 0 ? (int64_t{mapHeight} - r.height) / 2 : grow;
  r = grownRect(r, grow, growY);
  const double fx = d ? d->scaleX : 1.0, fy = d ? d->scaleY : 1.0;
  const int64_t ox = roundToInt(layer->shadow.size * fx), oy = roundToInt(layer->shadow.size * fy);
  int64_t dx = 0, dy = 0;
  switch (layer->shadow.direction) {
    case SHDWNORTH:
      dy = -oy;
      break;
    case SHDWNORTHEAST:
      dy = -oy;
      dx = ox;
      break;
    case SHDWEAST:
      dx = ox;
      break;
    case SHDWSOUTHEAST:
      dx = ox;
      dy = oy;
      break;
    case SHDWSOUTH:
      dy = oy;
      break;
    case SHDWSOUTHWEST:
      dy = oy;
      dx = -ox;
      break;
    case SHDWWEST:
      dx = -ox;
      break;
    default:
      dx = -ox;
      dy = -oy;
      break;
  }
  r.x = VmClampInt32(r.x + dx);
  r.y = VmClampInt32(r.y + dy);
  return r;
}

ErrorCode buildShadow(VmState* L, const DisplayRecord* d, qmLayer* layer, LayerImageState* s) {
  int32_t opacity =
      faded(255 - static_cast<int32_t>(layer->shadow.colour >> 24), layer->shadowFade);
  const double f = s == layer->display ? shadowBlurScale(d) : 1.0;
  const double radius = layer->shadow.radius * f, sigma = layer->shadow.sigma * f;
  LayerImageCache* cache = LayerCacheOf(s);
  if (!cache) return ERR_MEM;
  if (layer->border.on && cache->bordered.bitmap) {
    cache->shadow = BuildBlurredAlpha(nullptr, cache->bordered.alpha, 0, 0, cache->borderWidth,
                                      cache->borderHeight, radius, sigma, opacity, 0, 0);
  } else {
    LayerTriple from{};
    int32_t w = 0, h = 0, fromSource = 0;
    if (ErrorCode e = GetLayerImageBitmaps(L, layer, s, 1, 1, -1, &from, &w, &h, &fromSource))
      return e;
    int32_t sx = fromSource ? s->partX : 0, sy = fromSource ? s->partY : 0;
    cache->shadow = BuildBlurredAlpha(from.mask, from.alpha, sx, sy, std::min(w - sx, s->width),
                                      std::min(h - sy, s->height), radius, sigma, opacity, 0, 0);
  }
  if (!CachedLayerImages(s).shadow) return ERR_ALLOCALPHA;
  layerContext.cacheBuilds++;
  if (s == layer->display) FileLayerArea(layer);  // the blur decides the shadow's size
  return ERR_NONE;
}

void drawLayer(VmState* L, DisplayRecord* d, qmLayer* layer, LayerImageState* s,
               const ComposeTarget& to, const LayerRect& area) {
  LayerRect work = area;
  const ClipRegion* clip = LayerClip(s);
  if (clip && !IntersectRects(area, LayerRect{clip->x, clip->y, clip->width, clip->height}, &work))
    return;
  LayerRect bounds;
  GetLayerBounds(L, layer, s, &bounds);
  if (!RectsOverlap(bounds, work)) return;
  if (anyFilterOn(layer) && !CachedLayerImages(s).filtered.bitmap &&
      buildFiltered(L, layer, s) != ERR_NONE)
    return;
  int32_t opacity = 255 - std::clamp(layer->transparency, 0, 255);

  if (layer->border.on && borderPartStale(d, layer, s, to)) {
    // Stale only when built, so the state has its cache record.
    LayerImageCache* cache = s->cache;
    FreeBitmap(cache->bordered.bitmap);
    FreeBitMask(cache->bordered.mask);
    FreeAlphaChannel(cache->bordered.alpha);
    cache->bordered = LayerTriple{};
    FreeAlphaChannel(cache->shadow);
    cache->shadow = nullptr;
  }
  if (layer->border.on && !CachedLayerImages(s).bordered.bitmap &&
      buildBordered(L, d, layer, s, to) != ERR_NONE)
    return;
  if (layer->shadow.on) {
    if (!CachedLayerImages(s).shadow && buildShadow(L, d, layer, s) != ERR_NONE) return;
    int32_t mw = static_cast<int32_t>(GetBitmapAttr(CachedLayerImages(s).shadow, 0));
    int32_t mh = static_cast<int32_t>(GetBitmapAttr(CachedLayerImages(s).shadow, 14));
    LayerRect r = shadowRect(d, layer, s, mw, mh), part;
    if (IntersectRects(r, work, &part))
      fillThrough(to.bitmap, part.x, part.y, layer->shadow.colour & 0xFFFFFF,
                  CachedLayerImages(s).shadow, part.x - r.x, part.y - r.y, part.width, part.height,
                  255, clip, to.originX, to.originY);
  }
  if (layer->border.on && CachedLayerImages(s).bordered.bitmap) {
    LayerRect r{s->x - CachedLayerImages(s).borderX, s->y - CachedLayerImages(s).borderY,
                CachedLayerImages(s).borderWidth, CachedLayerImages(s).borderHeight},
        part;
    if (IntersectRects(r, work, &part))
      blendInto(to.bitmap, part.x, part.y, CachedLayerImages(s).bordered.bitmap,
                CachedLayerImages(s).bordered.mask, CachedLayerImages(s).bordered.alpha,
                part.x - r.x, part.y - r.y, part.width, part.height,
                faded(opacity, layer->borderFade), clip, to.originX, to.originY);
  }
  // A shape or path drawn without fill in the border's colour: the border
  // already shows it, and its body blended over it again would darken a
  // transparent layer's outline.
  if (layer->border.on) {
    LayerBodyTest hidden = GetLayerBodyTest(layer->type);
    if (hidden && hidden(layer, s)) return;
  }
  LayerRect part;
  if (!IntersectRects(StateRect(s), work, &part)) return;
  LayerTriple t{};
  int32_t w = 0, h = 0, fromSource = 0;
  if (GetLayerImageBitmaps(L, layer, s, 1, 1, -1, &t, &w, &h, &fromSource) != ERR_NONE) return;
  int32_t sx = part.x - s->x, sy = part.y - s->y;
  if (fromSource) {
    sx += s->partX;
    sy += s->partY;
  }
  blendInto(to.bitmap, part.x, part.y, t.bitmap, t.mask, t.alpha, sx, sy, part.width, part.height,
            opacity, clip, to.originX, to.originY);
}

// The most rectangles the uncovered part of a redraw may split into; past
// that the layers further down are drawn over the parts as they are, which
// only costs work that is hidden afterwards.
constexpr size_t MAX_UNCOVERED_PARTS = 64;

// The most pixels of an alpha channel read to learn whether it is opaque
// all over: a small layer's channel costs less to read than the layers
// below it cost to compose.
constexpr int64_t MAX_SCANNED_ALPHA = 16384;

// Whether the alpha channel is at full strength over its first width x
// height pixels (a Box layer's channel is, for one).
bool alphaOpaqueOver(BitmapHandle* alpha, int32_t width, int32_t height) {
  if (int64_t{width} * height > MAX_SCANNED_ALPHA) return false;
  Lock a;
  if (!a.take(alpha, 1) || a.lock.width < width || a.lock.height < height) return false;
  for (int32_t j = 0; j < height; ++j) {
    const uint8_t* row = a.lock.address + static_cast<ptrdiff_t>(j) * a.lock.rowLength;
    for (int32_t i = 0; i < width; ++i)
      if (row[i] != 255) return false;
  }
  return true;
}

// Whether the layer's body is sure to paint every pixel of its rectangle
// opaquely with nothing of its own around it (no transparency, mask,
// alpha channel short of full strength, clip region, filter, border or
// shadow): what lies below it there is hidden, so the composer need not
// draw it. Blending at full strength gives the source pixel exactly.
bool coversItsRect(const qmLayer* layer, const LayerImageState* s) {
  if (!PixelFastPathsEnabled() || layer->transparency > 0 || layer->shadow.on || layer->border.on ||
      LayerClip(s) || anyFilterOn(layer) || s->width < 1 || s->height < 1)
    return false;
  const LayerTriple& t = TransformedLayerImage(s).bitmap ? TransformedLayerImage(s) : s->own;
  if (!t.bitmap || t.mask || t.bitmap->video || t.bitmap->adapterMade) return false;
  if (GetBitmapAttr(t.bitmap, 0) < s->width || GetBitmapAttr(t.bitmap, 14) < s->height)
    return false;
  return !t.alpha || alphaOpaqueOver(t.alpha, s->width, s->height);
}

// The largest image whose opaque box is looked for: past it a box is not
// worth its search (the search costs the image's height squared).
constexpr int32_t MAX_CORE_SIDE = 512;

// The largest box about the middle of an alpha channel's width x height
// that it shows at full strength: each row's run of 255 through the middle
// column, then the rows about the middle row whose runs share the widest
// box. An empty box when the middle pixel is not at full strength.
LayerRect opaqueCore(BitmapHandle* alpha, int32_t width, int32_t height) {
  Lock a;
  if (width > MAX_CORE_SIDE || height > MAX_CORE_SIDE || !a.take(alpha, 1) ||
      a.lock.width < width || a.lock.height < height)
    return LayerRect{0, 0, 0, 0};
  const int32_t cx = width / 2, cy = height / 2;
  std::vector<int32_t> left(static_cast<size_t>(height)), right(static_cast<size_t>(height));
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* row = a.lock.address + static_cast<ptrdiff_t>(y) * a.lock.rowLength;
    int32_t l = cx, r = cx;
    if (row[cx] == 255) {
      while (l > 0 && row[l - 1] == 255) --l;
      while (r < width && row[r] == 255) ++r;
    }
    left[static_cast<size_t>(y)] = l;
    right[static_cast<size_t>(y)] = r;
  }
  if (right[static_cast<size_t>(cy)] == left[static_cast<size_t>(cy)]) return LayerRect{0, 0, 0, 0};
  // Downwards from the middle row: the box the rows from it to b share.
  std::vector<int32_t> downLeft(static_cast<size_t>(height)),
      downRight(static_cast<size_t>(height));
  int32_t last = cy;
  for (int32_t b = cy, l = 0, r = width; b < height; ++b, last = b) {
    l = std::max(l, left[static_cast<size_t>(b)]);
    r = std::min(r, right[static_cast<size_t>(b)]);
    if (r <= l) break;
    downLeft[static_cast<size_t>(b)] = l;
    downRight[static_cast<size_t>(b)] = r;
  }
  LayerRect best{0, 0, 0, 0};
  int64_t bestArea = 0;
  for (int32_t t = cy, l = 0, r = width; t >= 0; --t) {
    l = std::max(l, left[static_cast<size_t>(t)]);
    r = std::min(r, right[static_cast<size_t>(t)]);
    if (r <= l) break;
    for (int32_t b = cy; b < last; ++b) {
      const int32_t bl = std::max(l, downLeft[static_cast<size_t>(b)]);
      const int32_t br = std::min(r, downRight[static_cast<size_t>(b)]);
      const int64_t area = int64_t{br - bl} * (b - t + 1);
      if (br > bl && area > bestArea) {
        bestArea = area;
        best = LayerRect{bl, t, br - bl, b - t + 1};
      }
    }
  }
  return best;
}

// The part of the layer's rectangle that its body is sure to paint
// opaquely: all of it where it covers its rectangle, else (on the same
// terms but for an alpha channel short of full strength) the box about
// its middle that the channel shows at full strength, found once for the
// channel as written (not with the fast paths off). False when there is
// none.
bool opaquePart(const qmLayer* layer, LayerImageState* s, LayerRect* out) {
  if (coversItsRect(layer, s)) {
    *out = StateRect(s);
    return true;
  }
  if (!PixelFastPathsEnabled() || layer->transparency > 0 || layer->shadow.on || layer->border.on ||
      LayerClip(s) || anyFilterOn(layer) || s->width < 1 || s->height < 1 || s->partX || s->partY)
    return false;
  const LayerTriple& t = TransformedLayerImage(s).bitmap ? TransformedLayerImage(s) : s->own;
  if (!t.bitmap || !t.alpha || t.mask || t.bitmap->video || t.bitmap->adapterMade) return false;
  if (GetBitmapAttr(t.bitmap, 0) < s->width || GetBitmapAttr(t.bitmap, 14) < s->height)
    return false;
  // A channel with no stamp (memory it does not own) may change unseen.
  const uint64_t stamp = GetBitmapWriteStamp(t.alpha);
  if (stamp == 0) return false;
  // The box is kept in the state's cache record; without memory for one
  // it is found again each time.
  LayerImageCache* c = LayerCacheOf(s);
  LayerRect core;
  if (c && c->coreAlpha == t.alpha && c->coreStamp == stamp) {
    core = LayerRect{c->coreX, c->coreY, c->coreWidth, c->coreHeight};
  } else {
    core = opaqueCore(t.alpha, s->width, s->height);
    if (c) {
      c->coreAlpha = t.alpha;
      c->coreStamp = stamp;
      c->coreX = core.x;
      c->coreY = core.y;
      c->coreWidth = core.width;
      c->coreHeight = core.height;
    }
  }
  if (core.width < 1 || core.height < 1) return false;
  *out = LayerRect{static_cast<int32_t>(int64_t{s->x} + core.x),
                   static_cast<int32_t>(int64_t{s->y} + core.y), core.width, core.height};
  return true;
}

// Takes cut out of each rectangle of parts (at most four pieces each).
void subtractRect(std::vector<LayerRect>* parts, const LayerRect& cut) {
  std::vector<LayerRect> kept;
  kept.reserve(parts->size() + 4);
  for (const LayerRect& r : *parts) {
    LayerRect in;
    if (!IntersectRects(r, cut, &in)) {
      kept.push_back(r);
      continue;
    }
    int32_t right = r.x + r.width, bottom = r.y + r.height;
    if (in.y > r.y) kept.push_back({r.x, r.y, r.width, in.y - r.y});
    if (in.y + in.height < bottom)
      kept.push_back({r.x, in.y + in.height, r.width, bottom - in.y - in.height});
    if (in.x > r.x) kept.push_back({r.x, in.y, in.x - r.x, in.height});
    if (in.x + in.width < right)
      kept.push_back({in.x + in.width, in.y, right - in.x - in.width, in.height});
  }
  parts->swap(kept);
}

}  // namespace

// ---- Rectangles ----

bool IntersectRects(const LayerRect& a, const LayerRect& b, LayerRect* out) {
  if (a.width < 1 || a.height < 1 || b.width < 1 || b.height < 1) return false;
  int64_t x1 = std::max<int64_t>(a.x, b.x), y1 = std::max<int64_t>(a.y, b.y);
  int64_t x2 = std::min<int64_t>(int64_t{a.x} + a.width, int64_t{b.x} + b.width);
  int64_t y2 = std::min<int64_t>(int64_t{a.y} + a.height, int64_t{b.y} + b.height);
  if (x2 <= x1 || y2 <= y1) return false;
  if (out)
    *out = LayerRect{static_cast<int32_t>(x1), static_cast<int32_t>(y1),
                     static_cast<int32_t>(x2 - x1), static_cast<int32_t>(y2 - y1)};
  return true;
}

void UniteRect(LayerRect* into, const LayerRect& with) {
  if (with.width < 1 || with.height < 1) return;
  if (into->width < 1 || into->height < 1) {
    *into = with;
    return;
  }
  int64_t x1 = std::min(into->x, with.x), y1 = std::min(into->y, with.y);
  int64_t x2 = std::max(int64_t{into->x} + into->width, int64_t{with.x} + with.width);
  int64_t y2 = std::max(int64_t{into->y} + into->height, int64_t{with.y} + with.height);
  *into = LayerRect{static_cast<int32_t>(x1), static_cast<int32_t>(y1),
                    static_cast<int32_t>(std::min<int64_t>(x2 - x1, INT32_MAX)),
                    static_cast<int32_t>(std::min<int64_t>(y2 - y1, INT32_MAX))};
}

// ---- Bitmaps of a layer ----

ErrorCode GetLayerImageBitmaps(VmState* L, qmLayer* layer, LayerImageState* s, int useFiltered,
                               int useTransformed, int32_t frame, LayerTriple* out, int32_t* width,
                               int32_t* height, int32_t* fromSource) {
  *out = LayerTriple{};
  if (fromSource) *fromSource = 0;
  if (layer->type == LAYER_NOOBJECT) return ERR_WRONGUSAGE;
  if (useFiltered && anyFilterOn(layer) && !CachedLayerImages(s).filtered.bitmap)
    if (ErrorCode e = buildFiltered(L, layer, s)) return e;
  const LayerTriple* pick = nullptr;
  if (useFiltered && CachedLayerImages(s).filtered.bitmap)
    pick = &CachedLayerImages(s).filtered;
  else if (useTransformed && TransformedLayerImage(s).bitmap)
    pick = &TransformedLayerImage(s);
  else if (s->own.bitmap)
    pick = &s->own;
  if (pick) {
    *out = *pick;
    *width = static_cast<int32_t>(GetBitmapAttr(pick->bitmap, 0));
    *height = static_cast<int32_t>(GetBitmapAttr(pick->bitmap, 14));
    return ERR_NONE;
  }
  const LayerKind* kind = GetLayerKind(layer->type);
  if (!kind || !kind->imageBitmaps) return ERR_WRONGUSAGE;
  if (ErrorCode e = kind->imageBitmaps(L, layer, s, frame, out, width, height)) return e;
  if (fromSource) *fromSource = 1;
  return ERR_NONE;
}

void GetLayerBounds(VmState*, qmLayer* layer, LayerImageState* s, LayerRect* out) {
  LayerBoundsOf(layer, s, out);
  if (s == layer->display) FileLayerArea(layer, *out);
}

void LayerBoundsOf(const qmLayer* layer, const LayerImageState* s, LayerRect* out) {
  *out = StateRect(s);
  const DisplayRecord* d = GetLayerDisplay();
  if (layer->border.on) {
    // A bordered image built as a part stands for the whole border.
    const BorderReach b = borderSize(layer, s);
    LayerRect r =
        CachedLayerImages(s).bordered.bitmap && !borderBuiltAsPart(layer, s)
            ? LayerRect{s->x - CachedLayerImages(s).borderX, s->y - CachedLayerImages(s).borderY,
                        CachedLayerImages(s).borderWidth, CachedLayerImages(s).borderHeight}
            : grownRect(StateRect(s), b);
    UniteRect(out, r);
  }
  if (layer->shadow.on) {
    int32_t mw = CachedLayerImages(s).shadow
                     ? static_cast<int32_t>(GetBitmapAttr(CachedLayerImages(s).shadow, 0))
                     : 0;
    int32_t mh = CachedLayerImages(s).shadow
                     ? static_cast<int32_t>(GetBitmapAttr(CachedLayerImages(s).shadow, 14))
                     : 0;
    UniteRect(out, shadowRect(d, layer, s, mw, mh));
  }
}

int IsLayerUncovered(const BGPic*, const qmLayer* layer) {
  // The topmost layer has none above it.
  if (!NextLayer(layer)) return 1;
  LayerRect r = StateRect(layer->display);
  if (!layer->picture) {
    for (qmLayer* l = NextLayer(layer); l; l = NextLayer(l))
      if (!l->hidden && !l->pending && RectsOverlap(StateRect(l->display), r)) return 0;
    return 1;
  }
  // The layers above it that may meet it are those filed where it is.
  std::vector<qmLayer*> near;
  FindLayersInArea(layer->picture, r, &near);
  for (const qmLayer* l : near)
    if (l->orderKey > layer->orderKey && !l->hidden && !l->pending &&
        RectsOverlap(StateRect(l->display), r))
      return 0;
  return 1;
}

// ---- Composing ----

BitmapHandle* GetComposeBuffer(DisplayRecord* d) { return d ? d->windowBitmap : nullptr; }

namespace {

// Composes the rectangle (picture coordinates, not negative) of the picture
// into the target.
void compose(VmState* L, DisplayRecord* d, BGPic* pic, const ComposeTarget& to, int32_t x,
             int32_t y, int32_t width, int32_t height, uint32_t flags) {
  bool source = (flags & REDRAW_SOURCESIZE) != 0;
  int32_t pw = source ? pic->sourceWidth : pic->width;
  int32_t ph = source ? pic->sourceHeight : pic->height;
  width = std::min(width, pw - x);
  height = std::min(height, ph - y);
  if (width < 1 || height < 1) return;
  LayerRect area{x, y, width, height};

  if (!(flags & (0x02 | REDRAW_MARKEDSPRITES))) {
    BitmapHandle* background = source ? pic->sourceBitmap : pic->bitmap;
    if (!source && !(flags & REDRAW_NOSCALEDBACKGROUND) && d &&
        ((flags & REDRAW_SCALEDBACKGROUND) || pic == d->bgpic))
      if (BitmapHandle* shown = DisplayedBackground(d, pic)) background = shown;
    if (flags & REDRAW_ONLYBACKGROUND) {
      if (background)
        blendInto(to.bitmap, x, y, background, nullptr, nullptr, x, y, width, height, 255, nullptr,
                  to.originX, to.originY);
      return;
    }
    // From the top down, the part of the area that no opaque layer above
    // hides: each layer (and the background) is drawn only there. Every
    // pixel is composed on its own, so leaving out what a layer above
    // paints over changes no pixel of the result.
    struct Shown {
      qmLayer* layer;
      LayerImageState* state;
      size_t parts;  // index of the uncovered parts it is drawn into
    };
    std::vector<Shown> shown;
    auto consider = [&](qmLayer* l) {
      if (l->type == LAYER_NOOBJECT || l->hidden || l->pending) return;
      LayerImageState* s = source ? l->unscaled : l->display;
      if (s) shown.push_back({l, s, 0});
    };
    if (source) {
      // The index files the display states' areas; at the source size the
      // list is walked, and a layer whose area (with border and shadow)
      // misses the rectangle is left out, as drawing it would draw nothing
      // and what it hides lies within that area: a small rectangle costs
      // only the layers that reach it.
      for (qmLayer* l = FirstLayer(pic); l; l = NextLayer(l)) {
        if (!l->unscaled) continue;
        LayerRect reach;
        LayerBoundsOf(l, l->unscaled, &reach);
        if (RectsOverlap(reach, area)) consider(l);
      }
    } else {
      std::vector<qmLayer*> near;
      FindLayersInArea(pic, area, &near);
      for (qmLayer* l : near) consider(l);
    }
    std::vector<std::vector<LayerRect>> uncovered{{area}};
    for (size_t i = shown.size(); i-- > 0;) {
      shown[i].parts = uncovered.size() - 1;
      const std::vector<LayerRect>& open = uncovered.back();
      LayerRect cut;
      if (open.empty() || open.size() > MAX_UNCOVERED_PARTS ||
          !opaquePart(shown[i].layer, shown[i].state, &cut))
        continue;
      bool hides = false;
      for (const LayerRect& r : open) hides = hides || RectsOverlap(r, cut);
      if (!hides) continue;
      std::vector<LayerRect> rest = open;
      subtractRect(&rest, cut);
      uncovered.push_back(std::move(rest));
    }
    if (background)
      for (const LayerRect& r : uncovered.back())
        blendInto(to.bitmap, r.x, r.y, background, nullptr, nullptr, r.x, r.y, r.width, r.height,
                  255, nullptr, to.originX, to.originY);
    for (const Shown& v : shown)
      for (const LayerRect& r : uncovered[v.parts]) drawLayer(L, d, v.layer, v.state, to, r);
  }
  // Sprites over the layers (a display with layers shows none of its own,
  // only those of a picture drawn elsewhere).
  if (!(flags & REDRAW_NOSPRITES) && !source)
    DrawSpriteInstances(pic, to.bitmap, to.originX, to.originY, x, y, width, height);
}

}  // namespace

void Redraw(VmState* L, DisplayRecord* d, BGPic* pic, BitmapHandle* dest, int32_t x, int32_t y,
            int32_t width, int32_t height, uint32_t flags) {
  if (width < 1 || height < 1) {
    PrintToConsole("ERROR! REDRAW CALLED WITH WIDTH/HEIGHT <= 0\n");
    return;
  }
  if (x < 0 || y < 0) {
    PrintToConsole("ERROR! REDRAW CALLED WITH NEGATIVE X/Y COORDINATES\n");
    return;
  }
  if (!dest) {
    PrintToConsole("ERROR! REDRAW CALLED WITHOUT DSTBM\n");
    return;
  }
  if (!pic) return;
  compose(L, d, pic,
          ComposeTarget{dest, 0, 0, static_cast<int64_t>(GetBitmapAttr(dest, 0)),
                        static_cast<int64_t>(GetBitmapAttr(dest, 14))},
          x, y, width, height, flags);
}

void RedrawAt(VmState* L, DisplayRecord* d, BGPic* pic, BitmapHandle* dest, int32_t originX,
              int32_t originY, int32_t x, int32_t y, int32_t width, int32_t height,
              uint32_t flags) {
  if (!pic || !dest) return;
  const bool source = (flags & REDRAW_SOURCESIZE) != 0;
  const int32_t pw = source ? pic->sourceWidth : pic->width;
  const int32_t ph = source ? pic->sourceHeight : pic->height;
  // Only what lies on both the picture and the bitmap is composed.
  LayerRect onPicture, r;
  if (!IntersectRects(LayerRect{x, y, width, height}, LayerRect{0, 0, pw, ph}, &onPicture) ||
      !IntersectRects(onPicture, LayerRect{originX, originY, dest->width, dest->height}, &r))
    return;
  compose(L, d, pic, ComposeTarget{dest, originX, originY, pw, ph}, r.x, r.y, r.width, r.height,
          flags);
}

namespace {

// Shows a rectangle of the window bitmap that composing changed: on the
// plain window noted with everything drawn since, to go through memory
// shared with the server at the next send, as drawn shapes do; elsewhere
// copied at once.
void showWindowRect(DisplayRecord* d, const LayerRect& r) {
  const int32_t box[4] = {r.x, r.y, r.width, r.height};
  ShowWindowBitmapRects(d, 0, nullptr, 0, box, 1);
}

}  // namespace

void RefreshLayerRect(VmState* L, int32_t x, int32_t y, int32_t width, int32_t height,
                      uint32_t flags) {
  DisplayRecord* d = GetLayerDisplay();
  BGPic* pic = d ? d->bgpic : nullptr;
  if (!pic || !d->windowBitmap) return;
  LayerRect r;
  if (!IntersectRects(LayerRect{x, y, width, height}, LayerRect{0, 0, pic->width, pic->height}, &r))
    return;
  Redraw(L, d, pic, GetComposeBuffer(d), r.x, r.y, r.width, r.height, flags);
  showWindowRect(d, r);
}

void RefreshDirtyRects(VmState* L, DirtyList* list) {
  DisplayRecord* d = GetLayerDisplay();
  if (list->full) {
    if (d && d->bgpic) RefreshLayerRect(L, 0, 0, d->bgpic->width, d->bgpic->height, 0);
    return;
  }
  for (int32_t i = 0; i < list->count; ++i) {
    const DirtyRect& r = list->entries[i];
    if (r.merged) continue;
    RefreshLayerRect(L, r.x1, r.y1, static_cast<int32_t>(int64_t{r.x2} + 1 - r.x1),
                     static_cast<int32_t>(int64_t{r.y2} + 1 - r.y1), 0);
  }
}

void RefreshRect(VmState* L, int32_t x, int32_t y, int32_t width, int32_t height) {
  DisplayRecord* d = GetLayerDisplay();
  if (!d || width < 1 || height < 1) return;
  if (d->outputKind == OBJECT_DISPLAY)
    RefreshLayerRect(L, x, y, width, height, 0);
  else if (d->outputKind == OBJECT_BGPIC)
    AddDirtyRect(&d->dirty, x, y, static_cast<int32_t>(int64_t{x} + width - 1),
                 static_cast<int32_t>(int64_t{y} + height - 1), 1);
}

void MarkLayerDirty(VmState* L, DirtyList* list, qmLayer* layer, LayerImageState* state) {
  LayerRect r;
  GetLayerBounds(L, layer, state ? state : layer->display, &r);
  if (r.width < 1 || r.height < 1) return;
  AddDirtyRect(list, r.x, r.y, static_cast<int32_t>(int64_t{r.x} + r.width - 1),
               static_cast<int32_t>(int64_t{r.y} + r.height - 1), 1);
}

void RefreshLayerArea(VmState* L, qmLayer* layer, int quick) {
  LayerImageState* s = layer->display;
  if (!quick) {
    LayerRect r;
    GetLayerBounds(L, layer, s, &r);
    RefreshRect(L, r.x, r.y, r.width, r.height);
    return;
  }
  FileLayerArea(layer);
  if (layer->hidden) return;
  DisplayRecord* d = GetLayerDisplay();
  BGPic* pic = GetLayerPicture();
  if (!d || !pic) return;
  LayerRect r = StateRect(s);
  const ClipRegion* clip = LayerClip(s);
  if (clip && !IntersectRects(r, LayerRect{clip->x, clip->y, clip->width, clip->height}, &r))
    return;
  if (!IntersectRects(r, LayerRect{0, 0, pic->width, pic->height}, &r)) return;
  LayerTriple t{};
  int32_t w = 0, h = 0, fromSource = 0;
  bool straight = d->outputKind == OBJECT_DISPLAY && pic == d->bgpic && d->windowBitmap &&
                  !(clip && clip->mask) && !layer->transparency && !layer->shadow.on &&
                  !layer->border.on && !anyFilterOn(layer) && IsLayerUncovered(pic, layer) &&
                  GetLayerImageBitmaps(L, layer, s, 0, 1, -1, &t, &w, &h, &fromSource) == ERR_NONE;
  if (!straight) {
    RefreshRect(L, r.x, r.y, r.width, r.height);
    return;
  }
  // On top at full strength: blended straight into the window bitmap,
  // which holds the layers below composed already, as the composer would
  // blend it last over them.
  int32_t sx = r.x - s->x + (fromSource ? s->partX : 0);
  int32_t sy = r.y - s->y + (fromSource ? s->partY : 0);
  blendInto(d->windowBitmap, r.x, r.y, t.bitmap, t.mask, t.alpha, sx, sy, r.width, r.height, 255,
            nullptr);
  showWindowRect(d, r);
}

void LayerBlitRefresh(void* state, DisplayRecord* d, int32_t x, int32_t y, int32_t width,
                      int32_t height) {
  if (!d || !d->bgpic || !d->windowBitmap) return;
  LayerRect r;
  if (!IntersectRects(LayerRect{x, y, width, height},
                      LayerRect{0, 0, d->bgpic->width, d->bgpic->height}, &r))
    return;
  Redraw(static_cast<VmState*>(state), d, d->bgpic, d->windowBitmap, r.x, r.y, r.width, r.height,
         0);
  showWindowRect(d, r);
}

void RedrawDisplayLayers(DisplayRecord* d, uint32_t flags) {
  if (!d || !d->layers || !d->bgpic || !d->windowBitmap) return;
  if (!FirstLayer(d->bgpic) && !DisplayedBackground(d, d->bgpic)) return;
  Redraw(nullptr, d, d->bgpic, d->windowBitmap, 0, 0, d->bgpic->width, d->bgpic->height, flags);
}

namespace {

// A kept background of the picture, or null; one kept at another size than
// the picture's now (the display's scale changed since) goes: the picture
// is shown anew at the new size.
BitmapHandle* keptBackground(BitmapHandle** kept, BGPic** of, const BGPic* pic) {
  if (!*kept || *of != pic) return nullptr;
  if (GetBitmapAttr(*kept, 0) == pic->width && GetBitmapAttr(*kept, 14) == pic->height)
    return *kept;
  DropKeptBackground(kept, of, nullptr);
  return nullptr;
}

}  // namespace

BitmapHandle* DisplayedBackground(DisplayRecord* d, const BGPic* pic) {
  if (!d || !pic) return nullptr;
  if (BitmapHandle* b = keptBackground(&d->layerBackground, &d->layerBackgroundPic, pic)) return b;
  return keptBackground(&d->drawnBackground, &d->drawnBackgroundPic, pic);
}

namespace {

// Whether two pixel bitmaps of one size hold the same pixels (false when
// either cannot be read).
bool samePixels(BitmapHandle* a, BitmapHandle* b, int32_t width, int32_t height) {
  BitmapLock la{}, lb{};
  if (!LockBitmap(a, 1, &la)) return false;
  bool same = false;
  if (LockBitmap(b, 1, &lb)) {
    same = la.pixelFormat == lb.pixelFormat && la.bytesPerPixel == lb.bytesPerPixel;
    const size_t row = static_cast<size_t>(width) * static_cast<size_t>(la.bytesPerPixel);
    const size_t strideA =
        static_cast<size_t>(la.rowLength) * static_cast<size_t>(la.bytesPerPixel);
    const size_t strideB =
        static_cast<size_t>(lb.rowLength) * static_cast<size_t>(lb.bytesPerPixel);
    for (int32_t y = 0; same && y < height; ++y)
      same = std::memcmp(la.address + y * strideA, lb.address + y * strideB, row) == 0;
    UnlockBitmap(&lb);
  }
  UnlockBitmap(&la);
  return same;
}

}  // namespace

ErrorCode KeepDrawnBackground(DisplayRecord* d) {
  BGPic* pic = d ? d->bgpic : nullptr;
  BitmapHandle* window = d ? d->windowBitmap : nullptr;
  // Layers left on the picture are in the window's pixels too: those would
  // show twice, so the picture's background stays as it is.
  if (!pic || !window || FirstLayer(pic) || pic->mask || pic->alpha) return ERR_NONE;
  const int32_t width = pic->width, height = pic->height;
  if (window->width != width || window->height != height) return ERR_NONE;
  BitmapHandle* now = DisplayedBackground(d, pic);
  if (!now) now = pic->bitmap;
  if (!now || samePixels(window, now, width, height)) return ERR_NONE;
  BitmapHandle* copy = AllocBitmap(width, height, 0, nullptr);
  if (!copy) return ERR_BITMAP;
  BltBitmapToTarget(window, 0, 0, copy, 0, 0, width, height);
  FreeBitmap(d->drawnBackground);
  d->drawnBackground = copy;
  d->drawnBackgroundPic = pic;
  // Layers that FreeLayers burnt in are part of what the window shows.
  DropKeptBackground(&d->layerBackground, &d->layerBackgroundPic, pic);
  return ERR_NONE;
}

namespace {

int regionInUse(ClipRegion* region) {
  return FindLayerOfObject(0, ObjectId{}, nullptr, nullptr, region);
}

// An async drawing drew into a layer's object: its area is shown again.
void refreshObject(VmState* L, DisplayRecord*, void* object) {
  auto* layer = static_cast<qmLayer*>(object);
  if (LayerExists(layer) && layer->picture == GetLayerPicture()) RefreshLayerArea(L, layer, 0);
}

const GraphicsLayerHooks LAYER_HOOKS{regionInUse, ForgetLayerClipRegion, refreshObject};

// A layer name in an option table names a layer of the picture that the
// layer commands work on (the selected one in layers mode, else the
// current display's).
int32_t layerPositionByName(const char* name) { return FindLayerByName(GetLayerPicture(), name); }

}  // namespace

void InstallLayerHooks() {
  SetGraphicsLayerHooks(&LAYER_HOOKS);
  SetLayerNameLookup(layerPositionByName);
}
