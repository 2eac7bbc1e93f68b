// Pixel formats: the codes' sizes, conversions between the 16- and 32-bit
// layouts and the native RGB565 / 0xAARRGGBB values, single-pixel readers
// and writers, colour <-> pixel values, the row converters to and from
// packed ARGB buffers, colour-key masks and colour replacement.
// Invariant: every function here is total over format codes: an unknown
// code leaves its value unchanged or writes nothing, never garbage.
#include <cstring>
#include <utility>

#include "gfx/gfx.h"
#include "gfx/pixel_ops.h"
#include "gfx/pixel_private.h"

using namespace pixel;

namespace {

// True for the four byte-swapped 16-bit codes (2, 3, 6, 7). channels16, pack16 and DecodePixel16
// handle these by working in the unswapped layout and swapping before or after.
bool isSwapped16(uint32_t format) {
  return format == PIXFMT_RGB555_SWAP || format == PIXFMT_BGR555_SWAP ||
         format == PIXFMT_RGB565_SWAP || format == PIXFMT_BGR565_SWAP;
}
// True for the four codes whose high field holds blue (1, 3, 5, 7). Callers exchange the high and
// low fields for these, so one layout path serves both channel orders.
bool isBgr16(uint32_t format) {
  return format == PIXFMT_BGR555 || format == PIXFMT_BGR555_SWAP || format == PIXFMT_BGR565 ||
         format == PIXFMT_BGR565_SWAP;
}

// Channels of a stored 16-bit value (after any byte swap), 8 bits each.
void channels16(uint32_t p, uint32_t format, uint8_t out[3]) {
  // The swap comes first so that the field masks below always see the unswapped word.
  if (isSwapped16(format)) p = Swap16(p);
  uint32_t hi, g, lo;
  // Codes 0-3 are 5-5-5 layouts and 4-7 are 5-6-5, and this test relies on that enum order.
  // Channels are widened by shifting left, leaving the low bits zero: RGB555 0x7C00 gives red 248,
  // not 255.
  if (format <= PIXFMT_BGR555_SWAP) {
    hi = ((p >> 10) & 31) << 3;
    g = ((p >> 5) & 31) << 3;
    lo = (p & 31) << 3;
  } else {
    // For example, RGB565 0xF800 gives hi 0xF8, green 0 and lo 0. The green mask keeps 6 bits,
    // shifted to the top of a byte.
    hi = (p & 0xF800) >> 8;
    g = (p & 0x07E0) >> 3;
    lo = (p << 3) & 0xFF;
  }
  if (isBgr16(format)) {
    out[0] = static_cast<uint8_t>(lo);
    out[2] = static_cast<uint8_t>(hi);
  } else {
    out[0] = static_cast<uint8_t>(hi);
    out[2] = static_cast<uint8_t>(lo);
  }
  out[1] = static_cast<uint8_t>(g);
}

// Stored 16-bit value from 8-bit channels, taking the top bits of each.
uint32_t pack16(uint32_t format, uint32_t r, uint32_t g, uint32_t b) {
  // Exchanging red and blue up front lets one packing expression serve the BGR codes too.
  if (isBgr16(format)) std::swap(r, b);
  uint32_t p;
  // The 5-5-5 layouts keep the top 5 bits of each channel and leave bit 15 zero; the 5-6-5 layouts
  // keep 6 bits of green.
  if (format <= PIXFMT_BGR555_SWAP)
    p = ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
  else
    p = ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
  // Swapped codes are packed as their unswapped twin and then byte-swapped, mirroring channels16.
  return isSwapped16(format) ? Swap16(p) : p;
}

// 32-bit layouts as bytes R, G, B, A.
void channels32(uint32_t p, uint32_t format, uint8_t out[4]) {
  uint32_t r, g, b, a;
  // Unknown codes take the ARGB32 layout, so they still yield four channel bytes.
  switch (format) {
    case PIXFMT_BGRA32:
      a = p & 0xFF;
      r = (p >> 8) & 0xFF;
      g = (p >> 16) & 0xFF;
      b = p >> 24;
      break;
    case PIXFMT_RGBA32:
      a = p & 0xFF;
      b = (p >> 8) & 0xFF;
      g = (p >> 16) & 0xFF;
      r = p >> 24;
      break;
    case PIXFMT_ABGR32:
      r = p & 0xFF;
      g = (p >> 8) & 0xFF;
      b = (p >> 16) & 0xFF;
      a = p >> 24;
      break;
    default:
      b = p & 0xFF;
      g = (p >> 8) & 0xFF;
      r = (p >> 16) & 0xFF;
      a = p >> 24;
      break;
  }
  out[0] = static_cast<uint8_t>(r);
  out[1] = static_cast<uint8_t>(g);
  out[2] = static_cast<uint8_t>(b);
  out[3] = static_cast<uint8_t>(a);
}

// Inverse of channels32, with the same default, so pack32 of channels32's bytes rebuilds a 32-bit
// value.
uint32_t pack32(uint32_t format, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  switch (format) {
    case PIXFMT_BGRA32:
      return (b << 24) | (g << 16) | (r << 8) | a;
    case PIXFMT_RGBA32:
      return (r << 24) | (g << 16) | (b << 8) | a;
    case PIXFMT_ABGR32:
      return (a << 24) | (b << 16) | (g << 8) | r;
    default:
      return (a << 24) | (r << 16) | (g << 8) | b;
  }
}

}  // namespace

int32_t BytesPerPixel(uint32_t format) {
  // Relies on the enum order: codes 0-7 are two bytes, 8-9 three and 10-13 four. Codes 14, 15 and
  // above return 0.
  if (format <= PIXFMT_BGR565_SWAP) return 2;
  if (format <= PIXFMT_BGR24) return 3;
  if (format <= PIXFMT_ABGR32) return 4;
  return 0;
}

int32_t BitsPerPixel(uint32_t format) {
  // The 5-5-5 codes report 15 bits, although their pixels take two bytes.
  if (format <= PIXFMT_BGR555_SWAP) return 15;
  if (format <= PIXFMT_BGR565_SWAP) return 16;
  if (format <= PIXFMT_BGR24) return 24;
  if (format <= PIXFMT_ABGR32) return 32;
  return 0;
}

uint32_t EncodePixel16(uint32_t format, uint32_t p) {
  // Codes that are not 16-bit pass through unchanged. Otherwise p is read as native RGB565, and
  // 5-bit green drops the lowest green bit.
  if (format > PIXFMT_BGR565_SWAP) return p;
  p &= 0xFFFF;
  uint32_t r5 = (p >> 11) & 31, g6 = (p >> 5) & 63, g5 = g6 >> 1, b5 = p & 31;
  switch (format) {
    // For example, RGB565 0xFFFF becomes 0x7FFF: each 5-bit field is 31, and green 63 halves to
    // 31.
    case PIXFMT_RGB555:
      return (r5 << 10) | (g5 << 5) | b5;
    case PIXFMT_BGR555:
      return (b5 << 10) | (g5 << 5) | r5;
    case PIXFMT_RGB555_SWAP:
      return Swap16((r5 << 10) | (g5 << 5) | b5);
    case PIXFMT_BGR555_SWAP:
      return Swap16((b5 << 10) | (g5 << 5) | r5);
    case PIXFMT_RGB565:
      return p;
    case PIXFMT_BGR565:
      return (b5 << 11) | (g6 << 5) | r5;
    case PIXFMT_RGB565_SWAP:
      return Swap16(p);
    default:
      return Swap16((b5 << 11) | (g6 << 5) | r5);
  }
}

uint32_t DecodePixel16(uint32_t format, uint32_t p) {
  // Decodes into native RGB565. Green from a 5-bit layout is doubled, so RGB555 0x7FFF decodes to
  // 0xFFDF, not 0xFFFF.
  if (format > PIXFMT_BGR565_SWAP) return p;
  p &= 0xFFFF;
  if (isSwapped16(format)) p = Swap16(p);
  uint32_t hi, g6, lo;
  if (format <= PIXFMT_BGR555_SWAP) {
    hi = (p >> 10) & 31;
    g6 = ((p >> 5) & 31) << 1;
    lo = p & 31;
  } else {
    hi = (p >> 11) & 31;
    g6 = (p >> 5) & 63;
    lo = p & 31;
  }
  // For BGR codes the field read from the high bits is blue, so this exchange puts red back in
  // bits 15-11.
  if (isBgr16(format)) std::swap(hi, lo);
  return (hi << 11) | (g6 << 5) | lo;
}

uint32_t EncodePixel32(uint32_t format, uint32_t p) {
  // Converts native 0xAARRGGBB to the stored value. Only the default branch (ARGB32 and unknown
  // codes) keeps the alpha byte; the other three layouts store alpha 0.
  uint32_t r = R(p), g = G(p), b = B(p);
  switch (format) {
    case PIXFMT_BGRA32:
      return (b << 24) | (g << 16) | (r << 8);
    case PIXFMT_RGBA32:
      return (p & 0xFFFFFF) << 8;
    case PIXFMT_ABGR32:
      return (b << 16) | (g << 8) | r;
    default:
      return p;
  }
}

uint32_t DecodePixel32(uint32_t format, uint32_t p) {
  // Every branch except the default yields a zero top byte, so BGRA32, RGBA32 and ABGR32 values
  // lose their alpha here.
  switch (format) {
    case PIXFMT_BGRA32:
      return Rgb((p >> 8) & 0xFF, (p >> 16) & 0xFF, p >> 24);
    case PIXFMT_RGBA32:
      return p >> 8;
    case PIXFMT_ABGR32:
      return Rgb(p & 0xFF, (p >> 8) & 0xFF, (p >> 16) & 0xFF);
    default:
      return p;
  }
}

// Fills all four bytes only for 32-bit codes. 16- and 24-bit codes write out[0..2] and leave
// out[3] as the caller had it; unknown codes write nothing.
void ReadPixelRGBA(const void* pixel, uint32_t format, uint8_t out[4]) {
  const uint8_t* p = static_cast<const uint8_t*>(pixel);
  if (format <= PIXFMT_BGR565_SWAP) {
    channels16(Load16(p), format, out);
  } else if (format == PIXFMT_RGB24 || format == PIXFMT_BGR24) {
    // Not reached by the kernels; answered like ReadPixelRGB for safety.
    ReadPixelRGB(p, format, out);
  } else if (format <= PIXFMT_ABGR32) {
    channels32(Load32(p), format, out);
  }
}

void WritePixelRGBA(void* pixel, uint32_t format, const uint8_t rgba[4]) {
  // 24-bit and unknown codes fail both tests, so nothing is written. For 16-bit codes the alpha
  // byte is ignored.
  if (format <= PIXFMT_BGR565_SWAP)
    Store16(pixel, pack16(format, rgba[0], rgba[1], rgba[2]));
  else if (format >= PIXFMT_ARGB32 && format <= PIXFMT_ABGR32)
    Store32(pixel, pack32(format, rgba[0], rgba[1], rgba[2], rgba[3]));
}

// 32-bit pixels are decoded into a four-byte scratch first, so only three bytes reach out.
void ReadPixelRGB(const void* pixel, uint32_t format, uint8_t out[3]) {
  const uint8_t* p = static_cast<const uint8_t*>(pixel);
  if (format <= PIXFMT_BGR565_SWAP) {
    channels16(Load16(p), format, out);
  } else if (format == PIXFMT_RGB24) {
    out[0] = p[0];
    out[1] = p[1];
    out[2] = p[2];
  } else if (format == PIXFMT_BGR24) {
    out[0] = p[2];
    out[1] = p[1];
    out[2] = p[0];
  } else if (format <= PIXFMT_ABGR32) {
    uint8_t c[4];
    channels32(Load32(p), format, c);
    out[0] = c[0];
    out[1] = c[1];
    out[2] = c[2];
  }
}

// Without keepAlpha, a stays 0, so 32-bit pixels get a zero alpha byte. 16-bit codes never carry
// alpha.
uint32_t ColorToPixel(ArgbColor colour, uint32_t format, int keepAlpha) {
  uint32_t r = R(colour), g = G(colour), b = B(colour), a = keepAlpha ? A(colour) : 0;
  if (format <= PIXFMT_BGR565_SWAP) return pack16(format, r, g, b);
  if (format == PIXFMT_RGB24) return (r << 16) | (g << 8) | b;
  if (format == PIXFMT_BGR24) return (b << 16) | (g << 8) | r;
  if (format <= PIXFMT_ABGR32) return pack32(format, r, g, b, a);
  // Unknown codes give the colour's RGB with alpha cleared.
  return colour & 0xFFFFFF;
}

ArgbColor PixelToColor(uint32_t pixel, uint32_t format, int keepAlpha) {
  // The 24-bit layouts are unpacked straight from the value, with the first memory byte in bits
  // 23-16.
  if (format == PIXFMT_RGB24) return pixel & 0xFFFFFF;
  if (format == PIXFMT_BGR24) return Rgb(pixel & 0xFF, (pixel >> 8) & 0xFF, (pixel >> 16) & 0xFF);
  uint8_t stored[4];
  // Laying the value out as bytes lets the byte-based readers decode it; 16-bit codes read only
  // the low two bytes. For example, RGB565 value 0xF800 gives channels 248, 0, 0 and colour
  // 0x00F80000.
  Store32(stored, pixel);  // the value as it lies in memory (little-endian)
  uint8_t c[4] = {0, 0, 0, 0};
  if (format <= PIXFMT_BGR565_SWAP) {
    ReadPixelRGB(stored, format, c);
  } else if (format <= PIXFMT_ABGR32) {
    ReadPixelRGBA(stored, format, c);
    // c starts zeroed, so for 16-bit codes the alpha byte stays 0 whatever keepAlpha says.
    if (!keepAlpha) c[3] = 0;
  } else {
    return pixel & 0xFFFFFF;
  }
  return (static_cast<uint32_t>(c[3]) << 24) | Rgb(c[0], c[1], c[2]);
}

int32_t GreyLevel(int32_t r, int32_t g, int32_t b) {
  double y = 0.299 * r + 0.587 * g;
  // Example: 255, 255, 255 gives 76.245 + 149.685 + 29.07, exactly 255. The nudge keeps truncation
  // from yielding 254 if the double lands just below that.
  y = y + 0.114 * b;
  // The exact sum is a multiple of 1/1000; the nudge only undoes the
  // representation error of the constants (about 1e-14 per level).
  return static_cast<int32_t>(y + 1e-7);
}

bool ReadRectToARGB(const void* pixels, uint32_t* out, int32_t x, int32_t y, int32_t width,
                    int32_t height, int32_t rowLength, uint32_t format) {
  // Only RGB565 and the four 32-bit codes are converted. Any other code returns false and leaves
  // out untouched.
  if (format != PIXFMT_RGB565 && (format < PIXFMT_ARGB32 || format > PIXFMT_ABGR32)) return false;
  const uint8_t* base = static_cast<const uint8_t*>(pixels);
  int bpp = BytesPerPixel(format);
  // Output rows are packed at width pixels each, while source rows follow rowLength. x and y pick
  // the rectangle's corner in the source.
  for (int32_t j = 0; j < height; ++j) {
    const uint8_t* row = base + Offset(x, y + j, rowLength, bpp);
    uint32_t* o = out + static_cast<ptrdiff_t>(j) * width;
    for (int32_t i = 0; i < width; ++i) {
      uint32_t p = LoadRaw(row + static_cast<ptrdiff_t>(i) * bpp, bpp);
      switch (format) {
        case PIXFMT_RGB565:
          p = Expand565(p);
          break;
        case PIXFMT_BGRA32:
          // BGRA32 stored as 0xBBGGRRAA byte-reverses to 0xAARRGGBB, so its alpha survives. RGBA32
          // and ABGR32 end with a zero top byte; for example, RGBA 0x11223344 becomes 0x00112233.
          p = __builtin_bswap32(p);
          break;
        case PIXFMT_RGBA32:
          p >>= 8;
          break;
        case PIXFMT_ABGR32:
          p = __builtin_bswap32(p) >> 8;
          break;
        default:
          break;
      }
      o[i] = p;
    }
  }
  return true;
}

namespace {

// The rows of WriteARGBToPixels, each pixel through encode.
template <int Bpp, class Encode>
void writeArgbRows(const uint32_t* argb, int32_t sx, int32_t sy, int32_t argbRowLength,
                   uint8_t* base, int32_t dx, int32_t dy, int32_t width, int32_t height,
                   int32_t rowLength, Encode encode) {
  for (int32_t j = 0; j < height; ++j) {
    // sx and sy pick the corner in the ARGB buffer, whose rows are argbRowLength pixels apart. dx
    // and dy pick the corner in the destination.
    const uint32_t* s = argb + static_cast<ptrdiff_t>(sy + j) * argbRowLength + sx;
    uint8_t* d = base + Offset(dx, dy + j, rowLength, Bpp);
    for (int32_t i = 0; i < width; ++i) {
      // Bpp is a template argument, so the store width is fixed at compile time and no per-pixel
      // format branch remains.
      if constexpr (Bpp == 4)
        Store32(d + static_cast<ptrdiff_t>(i) * 4, encode(s[i]));
      else
        Store16(d + static_cast<ptrdiff_t>(i) * 2, encode(s[i]));
    }
  }
}

}  // namespace

// The format is decided once for the whole rectangle: ARGB32 rows (and the
// other 4-byte formats that keep the native layout) are copies.
void WriteARGBToPixels(const uint32_t* argb, int32_t sx, int32_t sy, int32_t argbRowLength,
                       void* pixels, int32_t dx, int32_t dy, int32_t width, int32_t height,
                       int32_t rowLength, uint32_t format) {
  const int bpp = BytesPerPixel(format);
  uint8_t* base = static_cast<uint8_t*>(pixels);
  if (bpp == 2) {
    // Every 16-bit code packs through pack16, which drops alpha and the low bits of each channel.
    writeArgbRows<2>(argb, sx, sy, argbRowLength, base, dx, dy, width, height, rowLength,
                     [format](uint32_t p) { return pack16(format, R(p), G(p), B(p)); });
    return;
  }
  // 3-byte and unknown codes write nothing. A zero or negative width also returns before any row
  // is touched.
  if (bpp != 4 || width <= 0) return;
  switch (format) {
    case PIXFMT_BGRA32:
      writeArgbRows<4>(argb, sx, sy, argbRowLength, base, dx, dy, width, height, rowLength,
                       [](uint32_t p) { return EncodePixel32(PIXFMT_BGRA32, p); });
      return;
    case PIXFMT_RGBA32:
      // Shifting left puts RR GG BB in the top three bytes and 0 in the alpha byte, which is the
      // RGBA32 layout.
      writeArgbRows<4>(argb, sx, sy, argbRowLength, base, dx, dy, width, height, rowLength,
                       [](uint32_t p) { return p << 8; });
      return;
    case PIXFMT_ABGR32:
      writeArgbRows<4>(argb, sx, sy, argbRowLength, base, dx, dy, width, height, rowLength,
                       [](uint32_t p) { return EncodePixel32(PIXFMT_ABGR32, p); });
      return;
    default:
      // ARGB32 rows match the source layout, so each row is a plain copy of width x 4 bytes.
      // memmove keeps the copy correct if source and destination rows overlap.
      for (int32_t j = 0; j < height; ++j)
        std::memmove(base + Offset(dx, dy + j, rowLength, 4),
                     argb + static_cast<ptrdiff_t>(sy + j) * argbRowLength + sx,
                     static_cast<size_t>(width) * 4);
      return;
  }
}

// Takes the top byte of each 0xAARRGGBB pixel. Source rows are rowLength pixels apart; output rows
// are outRowBytes bytes apart.
void ExtractAlphaBytes(const uint32_t* argb, int32_t width, int32_t height, int32_t rowLength,
                       uint8_t* out, int32_t outRowBytes) {
  for (int32_t j = 0; j < height; ++j) {
    const uint32_t* s = argb + static_cast<ptrdiff_t>(j) * rowLength;
    uint8_t* o = out + static_cast<ptrdiff_t>(j) * outRowBytes;
    for (int32_t i = 0; i < width; ++i) o[i] = static_cast<uint8_t>(s[i] >> 24);
  }
}

void BuildColorKeyMask32(const uint32_t* pixels, uint8_t* mask, int32_t width, int32_t height,
                         int32_t maskRowBytes, uint32_t key, int32_t rowLength,
                         uint32_t compareMask) {
  for (int32_t j = 0; j < height; ++j) {
    const uint32_t* s = pixels + static_cast<ptrdiff_t>(j) * rowLength;
    uint8_t* m = mask + static_cast<ptrdiff_t>(j) * maskRowBytes;
    // A pixel's mask bit is set where it differs from key. Only the pixel is masked, so a key with
    // bits outside compareMask matches no pixel.
    for (int32_t i = 0; i < width; ++i) PutMaskBit(m, i, (s[i] & compareMask) != key);
  }
}

void BuildColorKeyMask16(const uint16_t* pixels, uint8_t* mask, int32_t width, int32_t height,
                         int32_t maskRowBytes, uint32_t key, int32_t rowLength) {
  for (int32_t j = 0; j < height; ++j) {
    const uint16_t* s = pixels + static_cast<ptrdiff_t>(j) * rowLength;
    uint8_t* m = mask + static_cast<ptrdiff_t>(j) * maskRowBytes;
    // Works like BuildColorKeyMask32, but compares the whole 16-bit value, with no compare mask.
    for (int32_t i = 0; i < width; ++i) PutMaskBit(m, i, s[i] != key);
  }
}

void ReplaceColorPixels32(int32_t width, int32_t height, const uint32_t* pairs, uint32_t* pixels,
                          int32_t rowLength, uint32_t compareMask) {
  for (int32_t j = 0; j < height; ++j) {
    uint32_t* row = pixels + static_cast<ptrdiff_t>(j) * rowLength;
    for (int32_t i = 0; i < width; ++i) {
      uint32_t p = row[i];
      // pairs holds (from, to) words and ends at a from of 0xFFFFFFFF, so that value cannot be
      // matched itself. Each pair is tried in order on the updated value, so pairs chain: A to B
      // followed by B to C turns A into C. The replacement is stored whole, including bits outside
      // compareMask.
      for (const uint32_t* pr = pairs; pr[0] != 0xFFFFFFFFu; pr += 2)
        if ((p & compareMask) == pr[0]) p = pr[1];
      row[i] = p;
    }
  }
}

void ReplaceColorPixels16(int32_t width, int32_t height, const uint32_t* pairs, uint16_t* pixels,
                          int32_t rowLength) {
  for (int32_t j = 0; j < height; ++j) {
    uint16_t* row = pixels + static_cast<ptrdiff_t>(j) * rowLength;
    for (int32_t i = 0; i < width; ++i) {
      uint32_t p = row[i];
      // Both words of each pair are cut to their low 16 bits before use.
      for (const uint32_t* pr = pairs; pr[0] != 0xFFFFFFFFu; pr += 2)
        if (p == (pr[0] & 0xFFFF)) p = pr[1] & 0xFFFF;
      row[i] = static_cast<uint16_t>(p);
    }
  }
}
