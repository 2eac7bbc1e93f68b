// The TrueType font engine (font type 4) through FreeType: faces from the
// three built-in files, from font files found by name and from linked data;
// sizing to pixel heights or points; a glyph cache per font; synthetic bold
// and italic; kerning; measuring and drawing.
//
// Invariant: FreeType is used from the main thread only; a record's glyph
// cache holds plain copies of rendered bitmaps (codes below 256, neither
// bold nor italic), so flushing it never touches FreeType. A glyph whose
// bitmap would be larger than LARGE_GLYPH_PIXELS is never rendered whole:
// measuring takes its box from the outline, and drawing renders only the
// part inside the clip.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_BITMAP_H
#include FT_OUTLINE_H

#include <emmintrin.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/engine.h"
#include "gfx/gfx.h"
#include "platform/linux/platform.h"
#include "runtime/runtime.h"
#include "text/font_private.h"

namespace {

constexpr int32_t CACHE_CODES = 256;        // codes below this are cached
constexpr int32_t NOMINAL_RESOLUTION = 72;  // the platform's point resolution
constexpr FT_Pos ITALIC_SHEAR = 0x6000;     // 0.375 in 16.16
// Past this many pixels a glyph is drawn from its outline piece by piece
// (a 2048 x 2048 glyph; text is seldom a tenth of that).
constexpr int64_t LARGE_GLYPH_PIXELS = int64_t{1} << 22;
// Pair kernings remembered per font (codes below CACHE_CODES): a line of
// text meets a few dozen pairs, and each lookup through FreeType costs two
// character-map searches and a kerning-table search.
constexpr int32_t KERNING_SLOTS = 1024;

FT_Library library = nullptr;

struct CachedGlyph {
  int32_t present;
  int32_t width, rows, pitch;  // pitch: bytes a row of bits (positive)
  int32_t left, top;
  FT_Pos advance;  // 26.6
  uint8_t* bits;
};

// A rendered glyph, from the cache or the slot. A large glyph has no bits:
// its box is that of the outline left in the face's slot.
struct Glyph {
  int32_t width, rows, pitch;
  int32_t left, top;
  FT_Pos advance;
  const uint8_t* bits;
  bool mono;
  bool large = false;
};

struct TrueTypeFontRecord {
  FT_StreamRec stream;
  StreamHandle* handle;  // null for built-in faces
  uint64_t start;        // of the face inside its file
  uint64_t size;
  FT_Face face;
  int32_t resolutionX, resolutionY;
  int32_t sizeValue;
  char foundPath[FONT_NAME_SIZE];
  int32_t foundByDiscovery;
  char temporaryPath[FONT_NAME_SIZE];  // a collection face's stand-alone copy
  int32_t cacheEnabled;
  CachedGlyph cache[2][CACHE_CODES];  // [0] antialiased, [1] monochrome
  // Direct-mapped: key (left << 8 | right) + 1, 0 an empty slot. The values
  // are in font units, so a new scale keeps them.
  struct {
    uint32_t key;
    int32_t units;
  } kerning[KERNING_SLOTS];
};

TrueTypeFontRecord* ttOf(FontRecord* record) {
  return static_cast<TrueTypeFontRecord*>(record->engineData);
}

unsigned long streamRead(FT_Stream stream, unsigned long offset, unsigned char* buffer,
                         unsigned long count) {
  auto* tt = static_cast<TrueTypeFontRecord*>(stream->descriptor.pointer);
  if (offset > tt->size) return count ? 0 : 1;
  if (SeekFileStream(tt->handle, int64_t(tt->start + offset), 1) < 0) return count ? 0 : 1;
  if (!count) return 0;
  if (count > tt->size - offset) count = (unsigned long)(tt->size - offset);
  return (unsigned long)ReadStream(tt->handle, buffer, count);
}

void flushCache(TrueTypeFontRecord* tt) {
  for (auto& table : tt->cache)
    for (CachedGlyph& g : table) {
      FreeMemory(g.bits);
      g = CachedGlyph{};
    }
}

bool endsWithNoCase(const char* name, const char* suffix) {
  size_t n = std::strlen(name), m = std::strlen(suffix);
  return n >= m && CompareNoCase(name + n - m, suffix) == 0;
}

// The pixel box FreeType renders an outline into: the control box out to
// whole pixels, or, in monochrome, rounded to the nearest pixel edges (at
// least one pixel each way).
void outlineBox(const FT_Outline& outline, bool mono, Glyph* g) {
  FT_BBox box;
  FT_Outline_Get_CBox(&outline, &box);
  int64_t x0, y0, x1, y1;
  if (mono) {
    x0 = (box.xMin + 32) >> 6;
    y0 = (box.yMin + 32) >> 6;
    x1 = std::max<int64_t>((box.xMax + 32) >> 6, x0 + 1);
    y1 = std::max<int64_t>((box.yMax + 32) >> 6, y0 + 1);
  } else {
    x0 = box.xMin >> 6;
    y0 = box.yMin >> 6;
    x1 = (box.xMax + 63) >> 6;
    y1 = (box.yMax + 63) >> 6;
  }
  g->left = VmClampInt32(x0);
  g->top = VmClampInt32(y1);
  g->width = VmClampInt32(x1 - x0);
  g->rows = VmClampInt32(y1 - y0);
}

// Loads and renders the glyph of a code with the style; false when the
// face has no glyph for it or FreeType fails. A large outline glyph is
// loaded but not rendered (Glyph::large).
bool loadGlyph(FontRecord* record, uint32_t code, int32_t style, Glyph* out) {
  TrueTypeFontRecord* tt = ttOf(record);
  const bool aa = style & TEXTSTYLE_ANTIALIAS;
  const bool plain = !(style & (TEXTSTYLE_BOLD | TEXTSTYLE_ITALIC));
  const bool cacheable = tt->cacheEnabled && plain && code < uint32_t(CACHE_CODES);
  CachedGlyph* slot = cacheable ? &tt->cache[aa ? 0 : 1][code] : nullptr;
  if (slot && slot->present) {
    *out = Glyph{slot->width, slot->rows,    slot->pitch, slot->left,
                 slot->top,   slot->advance, slot->bits,  !aa};
    return true;
  }
  FT_Face face = tt->face;
  FT_UInt index = FT_Get_Char_Index(face, code);
  if (!index || FT_Load_Glyph(face, index, FT_LOAD_NO_AUTOHINT)) return false;
  FT_GlyphSlot g = face->glyph;
  if (style & TEXTSTYLE_BOLD) {
    FT_Pos strength = FT_MulFix(face->units_per_EM, face->size->metrics.y_scale) / 24;
    if (g->format == FT_GLYPH_FORMAT_OUTLINE) {
      FT_Outline_Embolden(&g->outline, strength);
      g->metrics.width += strength;
      g->metrics.height += strength;
      g->metrics.horiAdvance += strength;
      g->metrics.horiBearingY += strength;
      g->metrics.vertBearingX -= strength / 2;
      g->advance.x += strength;
    } else if (g->format == FT_GLYPH_FORMAT_BITMAP) {
      FT_Pos s = std::max<FT_Pos>(strength & ~63, 64);
      if (FT_GlyphSlot_Own_Bitmap(g) == 0 &&
          FT_Bitmap_Embolden(library, &g->bitmap, s, strength & ~63) == 0) {
        g->metrics.width += s;
        g->metrics.height += strength & ~63;
        g->metrics.horiAdvance += s;
        g->advance.x += s;
        g->bitmap_top += int32_t((strength & ~63) / 64);
      }
    }
  }
  if ((style & TEXTSTYLE_ITALIC) && g->format == FT_GLYPH_FORMAT_OUTLINE) {
    FT_Matrix shear = {0x10000, ITALIC_SHEAR, 0, 0x10000};
    FT_Outline_Transform(&g->outline, &shear);
  }
  if (g->format == FT_GLYPH_FORMAT_OUTLINE) {
    Glyph box{};
    outlineBox(g->outline, !aa, &box);
    if (int64_t{box.width} * box.rows > LARGE_GLYPH_PIXELS) {
      box.advance = g->advance.x;
      box.mono = !aa;
      box.large = true;
      *out = box;
      return true;
    }
  }
  if (FT_Render_Glyph(g, aa ? FT_RENDER_MODE_NORMAL : FT_RENDER_MODE_MONO)) return false;
  const FT_Bitmap& b = g->bitmap;
  int32_t pitch = b.pitch < 0 ? -b.pitch : b.pitch;
  Glyph glyph{int32_t(b.width), int32_t(b.rows), pitch,    g->bitmap_left,
              g->bitmap_top,    g->advance.x,    b.buffer, b.pixel_mode == FT_PIXEL_MODE_MONO};
  if (b.pitch < 0) glyph.rows = 0;  // upward bitmaps do not occur with these modes
  if (slot) {
    size_t bytes = size_t(pitch) * size_t(glyph.rows);
    uint8_t* copy = bytes ? static_cast<uint8_t*>(AllocMemory(bytes, 0)) : nullptr;
    if (!bytes || copy) {
      if (bytes) std::memcpy(copy, b.buffer, bytes);
      *slot = CachedGlyph{1,          glyph.width, glyph.rows,    pitch,
                          glyph.left, glyph.top,   glyph.advance, copy};
      glyph.bits = copy;
    }
  }
  *out = glyph;
  return true;
}

// The pair kerning of two codes in font units (0 without kerning).
FT_Pos pairKerning(TrueTypeFontRecord* tt, uint32_t left, uint32_t right) {
  FT_Face face = tt->face;
  if (!FT_HAS_KERNING(face)) return 0;
  const bool cacheable = left < uint32_t(CACHE_CODES) && right < uint32_t(CACHE_CODES);
  const uint32_t key = (left << 8 | right) + 1;
  auto* slot = cacheable ? &tt->kerning[(key * 2654435761u) >> 22 & (KERNING_SLOTS - 1)] : nullptr;
  if (slot && slot->key == key) return slot->units;
  FT_Pos units = 0;
  FT_UInt a = FT_Get_Char_Index(face, left), b = FT_Get_Char_Index(face, right);
  FT_Vector v{0, 0};
  if (a && b && !FT_Get_Kerning(face, a, b, FT_KERNING_UNSCALED, &v)) units = v.x;
  // Kerning values of the font files are 16-bit; a larger one is not kept.
  if (slot && units == FT_Pos(int32_t(units))) *slot = {key, int32_t(units)};
  return units;
}

// The pen advance of a glyph followed by next (-1: none), in pixels:
// the advance and the pair kerning as fractions of the em in 16.16, times
// the size in pixels, truncated toward zero. The face's transform already
// scaled the loaded advance; the kerning, read in font units, is scaled
// here.
int32_t advanceOf(FontRecord* record, const Glyph& g, uint32_t code, int64_t next) {
  TrueTypeFontRecord* tt = ttOf(record);
  FT_Face face = tt->face;
  int64_t ppem = face->size->metrics.x_ppem ? face->size->metrics.x_ppem : 1;
  int64_t em = int64_t(g.advance) * 1024 / ppem;
  // Most pairs have no kerning: the scaling of 0 is left out.
  if (FT_Pos k = next >= 0 ? pairKerning(tt, code, uint32_t(next)) : 0)
    em += VmSaturateInt<int32_t>(double(k) * 65536 / face->units_per_EM * record->scaleX);
  int64_t pixels = int64_t(tt->resolutionX) * tt->sizeValue / 72;
  int64_t product;
  if (__builtin_mul_overflow(em, pixels, &product))
    return (em < 0) != (pixels < 0) ? INT32_MIN : INT32_MAX;
  return int32_t(std::clamp<int64_t>(product / 65536, INT32_MIN, INT32_MAX));
}

// One row of anti-aliased coverage put over ARGB32 pixels in the colour
// paint, as the general route puts it pixel by pixel: nothing at 0, the
// whole paint word at 255, else each colour channel
// (old * (255 - c) + paint * c + 127) / 255 with the old alpha kept. The
// formula gives the old value at 0 and paint's at 255 on every channel, so
// four pixels at a time need no branch but the alpha choice. The division
// by 255 of x <= 65152 is (x * 0x8081) >> 23 exactly.
void blendCoverageRowArgb32(uint8_t* pixels, const uint8_t* cover, int64_t n, uint32_t paint) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i full = _mm_set1_epi16(255);
  const __m128i half = _mm_set1_epi16(127);
  const __m128i by255 = _mm_set1_epi16(int16_t(0x8081));
  const __m128i alphaBytes = _mm_set1_epi32(int32_t(0xFF000000u));
  const __m128i paintWords = _mm_set1_epi32(int32_t(paint));
  const __m128i paint16 = _mm_unpacklo_epi8(paintWords, zero);
  const auto mix = [&](__m128i old16, __m128i c16) {
    __m128i x = _mm_add_epi16(_mm_mullo_epi16(old16, _mm_sub_epi16(full, c16)),
                              _mm_mullo_epi16(paint16, c16));
    return _mm_srli_epi16(_mm_mulhi_epu16(_mm_add_epi16(x, half), by255), 7);
  };
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint32_t c4;
    std::memcpy(&c4, cover + i, 4);
    if (c4 == 0) continue;
    auto* p = reinterpret_cast<__m128i*>(pixels + i * 4);
    if (c4 == 0xFFFFFFFFu) {
      _mm_storeu_si128(p, paintWords);
      continue;
    }
    const __m128i old = _mm_loadu_si128(p);
    __m128i c = _mm_cvtsi32_si128(int32_t(c4));
    c = _mm_unpacklo_epi8(c, c);
    c = _mm_unpacklo_epi16(c, c);  // each coverage byte four times
    __m128i out = _mm_packus_epi16(mix(_mm_unpacklo_epi8(old, zero), _mm_unpacklo_epi8(c, zero)),
                                   mix(_mm_unpackhi_epi8(old, zero), _mm_unpackhi_epi8(c, zero)));
    const __m128i keepAlpha = _mm_andnot_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8(-1)), alphaBytes);
    out = _mm_or_si128(_mm_andnot_si128(keepAlpha, out), _mm_and_si128(keepAlpha, old));
    _mm_storeu_si128(p, out);
  }
  for (; i < n; i++) {
    const uint32_t c = cover[i];
    if (!c) continue;
    uint8_t* p = pixels + i * 4;
    uint32_t out = paint;
    if (c < 255) {
      uint32_t old;
      std::memcpy(&old, p, 4);
      out = old & 0xFF000000u;
      for (int shift = 0; shift < 24; shift += 8) {
        uint32_t a = (old >> shift) & 255, b = (paint >> shift) & 255;
        out |= ((a * (255 - c) + b * c + 127) / 255) << shift;
      }
    }
    std::memcpy(p, &out, 4);
  }
}

// One row of anti-aliased coverage put into an alpha channel: the glyph's
// non-zero coverage replaces what is there. Eight bytes at a time: adding
// 0x7F to the low seven bits of a byte carries into its top bit exactly
// when they are not all 0, so with the byte's own top bit that marks the
// non-zero bytes, and the old bytes stay under the others.
void putCoverageRowAlpha8(uint8_t* alpha, const uint8_t* cover, int64_t n) {
  constexpr uint64_t LOW7 = 0x7F7F7F7F7F7F7F7Full;
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t c, a;
    std::memcpy(&c, cover + i, 8);
    if (!c) continue;
    std::memcpy(&a, alpha + i, 8);
    const uint64_t set = (((c & LOW7) + LOW7) | c) & ~LOW7;
    a = c | (a & ~((set >> 7) * 0xFF));
    std::memcpy(alpha + i, &a, 8);
  }
  for (; i < n; i++)
    if (cover[i]) alpha[i] = cover[i];
}

// The characters of a text: code points for UTF-8, else bytes.
struct Codes {
  uint32_t local[256];
  uint32_t* codes = nullptr;
  size_t count = 0;
  int32_t allocated = 0;
  ~Codes() {
    if (allocated) FreeUcs4Buffer(codes);
  }
};
ErrorCode decode(const char* text, size_t length, int32_t encoding, Codes* c) {
  ErrorCode e = Utf8ToUcs4(text, length, encoding == 1, c->local, std::size(c->local), &c->codes,
                           &c->count, &c->allocated);
  if (e == ERR_MEM) return e;
  if (e == UCS4_NOT_DECODED) {
    // 8-bit characters.
    if (length > std::size(c->local)) {
      c->codes = static_cast<uint32_t*>(AllocMemoryArray(length, 4, 0));
      if (!c->codes) return ERR_MEM;
      c->allocated = 1;
    } else {
      c->codes = c->local;
    }
    for (size_t i = 0; i < length; i++) c->codes[i] = uint8_t(text[i]);
    c->count = length;
  }
  return ERR_NONE;
}

// The baseline for the current height: over 'A', 'À', 'Ä' and 'q' the
// highest top T and deepest descent D put the baseline at
// (T + height + 1 - D) / 2, centring the ink in the line. Loading a glyph
// sets the bitmap top and rows its rendering would have, so the glyphs are
// not rendered (at a huge height that would take gigabytes).
int32_t baselineRule(FontRecord* record) {
  FT_Face face = ttOf(record)->face;
  bool any = false;
  int32_t top = 0, depth = 0;
  for (uint32_t code : {65u, 192u, 196u, 113u}) {
    FT_UInt index = FT_Get_Char_Index(face, code);
    if (!index || FT_Load_Glyph(face, index, FT_LOAD_NO_AUTOHINT)) continue;
    int32_t t = face->glyph->bitmap_top, d = int32_t(face->glyph->bitmap.rows) - t;
    top = any ? std::max(top, t) : t;
    depth = any ? std::max(depth, d) : d;
    any = true;
  }
  // In 64 bits: a script may ask for a height near the end of 32 bits.
  if (!any) return static_cast<int32_t>(int64_t{record->height} * 3 / 4);
  return VmClampInt32((int64_t{top} + record->height + 1 - depth) / 2);
}

bool openFace(TrueTypeFontRecord* tt, const uint8_t* memory, size_t memorySize) {
  if (memory) return FT_New_Memory_Face(library, memory, FT_Long(memorySize), 0, &tt->face) == 0;
  tt->stream.base = nullptr;
  tt->stream.size = (unsigned long)tt->size;
  tt->stream.pos = 0;
  tt->stream.descriptor.pointer = tt;
  tt->stream.read = streamRead;
  tt->stream.close = nullptr;
  FT_Open_Args args{};
  args.flags = FT_OPEN_STREAM;
  args.stream = &tt->stream;
  return FT_Open_Face(library, &args, 0, &tt->face) == 0;
}

void freeRecord(TrueTypeFontRecord* tt) {
  flushCache(tt);
  if (tt->face) FT_Done_Face(tt->face);
  CloseFileStream(tt->handle);
  if (tt->temporaryPath[0]) std::remove(tt->temporaryPath);
  FreeMemory(tt);
}

// Sizes the face: pixel mode makes the tallest Latin-1 glyph top plus the
// deepest descent at 100 points (the boxes loading gives, as for the
// baseline) equal to the size; point mode uses the face's own height and
// ascender.
bool sizeFace(FontRecord* record, TrueTypeFontRecord* tt, int32_t size) {
  FT_Face face = tt->face;
  if (!record->usePoints) {
    tt->resolutionX = tt->resolutionY = 72;
    if (FT_Set_Char_Size(face, 0, 6400, 72, 72)) return false;
    int32_t top = 0, depth = 0;
    for (uint32_t code = 33; code <= 255; code++) {
      FT_UInt index = FT_Get_Char_Index(face, code);
      if (!index || FT_Load_Glyph(face, index, FT_LOAD_NO_AUTOHINT)) continue;
      top = std::max(top, face->glyph->bitmap_top);
      depth = std::max(depth, int32_t(face->glyph->bitmap.rows) - face->glyph->bitmap_top);
    }
    int32_t t = top + depth;
    if (t != 0) {
      // A size below t / 100 (1 for most faces) gives a size value of 0,
      // whose width of -1 would ask FreeType for a 65,535-pixel face: such
      // sizes take the smallest face, one pixel per em.
      tt->sizeValue = std::max(1, int32_t(int64_t(size) * 100 / t));
      if (FT_Set_Pixel_Sizes(face, FT_UInt(tt->sizeValue - 1), 0)) return false;
      record->height = record->baseHeight = size;
      record->baseline = record->baseBaseline = baselineRule(record);
      return true;
    }
  } else {
    tt->resolutionX = tt->resolutionY = NOMINAL_RESOLUTION;
  }
  tt->sizeValue = size;
  if (FT_Set_Char_Size(face, 0, FT_F26Dot6(size) * 64, FT_UInt(tt->resolutionX),
                       FT_UInt(tt->resolutionY)))
    return false;
  FT_Fixed scale = face->size->metrics.y_scale;
  record->height = record->baseHeight = int32_t((FT_MulFix(face->height, scale) + 32) / 64);
  record->baseline = record->baseBaseline = int32_t((FT_MulFix(face->ascender, scale) + 32) / 64);
  return true;
}

}  // namespace

ErrorCode InitTrueTypeEngine() {
  if (library) return ERR_NONE;
  if (FT_Init_FreeType(&library)) {
    library = nullptr;
    return ERR_FT2;
  }
  return ERR_NONE;
}

void* GetFreeTypeLibrary() { return library; }

void ShutdownTrueTypeEngine() {
  FreeDiscoveredFonts();
  if (library) FT_Done_FreeType(library);
  library = nullptr;
}

bool IsRegularStyle(const char* style) {
  for (const char* r : {"regular", "plain", "normal", "book", "roman"})
    if (CompareNoCase(style, r) == 0) return true;
  return false;
}

int OpenTrueTypeFont(const char* name, int32_t size, int32_t cache, FontRecord* record) {
  if (size < 1 || InitTrueTypeEngine() != ERR_NONE) return 0;
  auto* tt = static_cast<TrueTypeFontRecord*>(AllocMemory(sizeof(TrueTypeFontRecord), 1));
  if (!tt) return 0;
  tt->cacheEnabled = cache;
  const uint8_t* memory = nullptr;
  size_t memorySize = 0;
  for (int32_t i = 0; i < 3; i++) {
    if (CompareNoCase(name, BUILTIN_FACES[i].name) == 0) {
      memory = BUILTIN_FACES[i].data;
      memorySize = GetBuiltinFaceSize(i);
    }
  }
  if (!memory) {
    const char* path = name;
    if (!endsWithNoCase(name, ".ttf") && !endsWithNoCase(name, ".otf") && !IsChunkName(name)) {
      int32_t temporary = 0;
      path = FindTrueTypeFont(name, -1, -1, &tt->start, &tt->size, &temporary, tt->foundPath,
                              sizeof tt->foundPath);
      if (!path) {
        FreeMemory(tt);
        return 0;
      }
      tt->foundByDiscovery = 1;
      if (temporary) std::snprintf(tt->temporaryPath, sizeof tt->temporaryPath, "%s", path);
    }
    tt->handle = OpenFileStream(path, STREAM_READ, nullptr);
    int64_t fileSize = tt->handle ? GetStreamSize(tt->handle) : -1;
    if (fileSize < 0 || tt->start > uint64_t(fileSize)) {
      freeRecord(tt);
      return 0;
    }
    if (!tt->size || tt->size > uint64_t(fileSize) - tt->start)
      tt->size = uint64_t(fileSize) - tt->start;
  }
  if (!openFace(tt, memory, memorySize)) {
    freeRecord(tt);
    return 0;
  }
  record->engineData = tt;
  record->usePoints = record->usePoints ? 1 : 0;
  if (!sizeFace(record, tt, size)) {
    record->engineData = nullptr;
    freeRecord(tt);
    return 0;
  }
  record->type = FONT_TRUETYPE;
  record->requestedSize = size;
  record->scalable = 1;
  record->outline = 1;
  const char* family = tt->face->family_name ? tt->face->family_name : name;
  const char* style = tt->face->style_name ? tt->face->style_name : "";
  if (*style && !IsRegularStyle(style))
    std::snprintf(record->name, sizeof record->name, "%s %s", family, style);
  else
    std::snprintf(record->name, sizeof record->name, "%s", family);
  return 1;
}

void CloseTrueTypeFont(FontRecord* record) {
  if (TrueTypeFontRecord* tt = ttOf(record)) freeRecord(tt);
  record->engineData = nullptr;
}

void FlushTrueTypeCache(FontRecord* record) {
  if (record->type == FONT_TRUETYPE && ttOf(record)) flushCache(ttOf(record));
}

int32_t CountCachedGlyphs(FontRecord* record) {
  if (record->type != FONT_TRUETYPE) return 0;
  int32_t n = 0;
  for (auto& table : ttOf(record)->cache)
    for (CachedGlyph& g : table) n += g.present;
  return n;
}

void* GetTrueTypeFace(FontRecord* record) {
  return record->type == FONT_TRUETYPE ? ttOf(record)->face : nullptr;
}

void SetTrueTypeScale(FontRecord* record, double scaleX, double scaleY) {
  TrueTypeFontRecord* tt = ttOf(record);
  flushCache(tt);
  FT_Matrix m = {VmSaturateInt<FT_Fixed>(scaleX * 65536), 0, 0,
                 VmSaturateInt<FT_Fixed>(scaleY * 65536)};
  FT_Set_Transform(tt->face, &m, nullptr);
  record->baseline = baselineRule(record);
}

int32_t GetTrueTypeKerning(FontRecord* record, const char* text, size_t length, int32_t encoding) {
  Codes c;
  if (decode(text, length, encoding, &c) || c.count != 2) return 0;
  TrueTypeFontRecord* tt = ttOf(record);
  FT_Pos k = pairKerning(tt, c.codes[0], c.codes[1]);
  int64_t em = int64_t(k) * 65536 / tt->face->units_per_EM;
  return int32_t(em * (int64_t(tt->resolutionX) * tt->sizeValue / 72) / 65536);
}

int32_t MeasureTrueTypeText(FontRecord* record, const char* text, size_t length, int32_t style,
                            int32_t encoding, TextExtent* extent) {
  Codes c;
  if (ErrorCode e = decode(text, length, encoding, &c)) return e;
  // The ink box starts inverted so that the first glyph sets it. The pen
  // and the box are summed in 64 bits: a font of a billion pixels makes
  // two advances pass 32 bits; the measure saturates at the int32 range.
  int64_t minX = 10000, minY = 10000, maxX = -10000, maxY = -10000;
  int64_t pen = 0;
  for (size_t i = 0; i < c.count; i++) {
    Glyph g;
    if (!loadGlyph(record, c.codes[i], style, &g)) continue;
    if (c.codes[i] != 32) {
      int64_t left = pen + g.left, top = -int64_t(g.top);
      minX = std::min(minX, left);
      maxX = std::max(maxX, left + g.width);
      minY = std::min(minY, top);
      maxY = std::max(maxY, top + g.rows);
    }
    pen += advanceOf(record, g, c.codes[i], i + 1 < c.count ? int64_t(c.codes[i + 1]) : -1);
  }
  if (maxX < minX) minX = minY = maxX = maxY = 0;
  auto saturate = [](int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  extent->width = saturate(pen);
  extent->height = record->height;
  extent->left = saturate(minX);
  extent->top = saturate(minY);
  extent->right = saturate(maxX);
  extent->bottom = saturate(maxY);
  return 0;
}

int32_t DrawTrueTypeText(FontRecord* record, BitmapHandle* target, BitmapHandle* maskTarget,
                         int32_t x, int32_t y, const char* text, size_t length, int32_t style,
                         int32_t encoding, const FontClip* clip, int64_t colour) {
  Codes c;
  if (ErrorCode e = decode(text, length, encoding, &c)) return e;
  const bool aa = style & TEXTSTYLE_ANTIALIAS;
  // colour -1: monochrome bits go to the mask target, coverage bytes to an
  // 8-bit target (an alpha channel); else the colour is painted or blended
  // into the pixel target.
  BitmapHandle* into = colour == -1 && !aa && maskTarget ? maskTarget : target;
  BitmapLock lock{};
  if (!into || !LockBitmap(into, 0, &lock)) return 0;
  const bool maskInto = lock.pixelFormat == PIXFMT_MASK1;
  const bool alphaInto = lock.pixelFormat == PIXFMT_ALPHA8;
  if ((colour == -1) != (maskInto || alphaInto) || (colour == -1 && aa != alphaInto) ||
      (colour == -1 && !aa && !maskInto)) {
    UnlockBitmap(&lock);
    return 0;
  }
  int64_t cx0 = 0, cy0 = 0, cx1 = lock.width, cy1 = lock.height;
  if (clip) {
    cx0 = std::max<int64_t>(cx0, clip->x);
    cy0 = std::max<int64_t>(cy0, clip->y);
    cx1 = std::min<int64_t>(cx1, int64_t(clip->x) + clip->width);
    cy1 = std::min<int64_t>(cy1, int64_t(clip->y) + clip->height);
  }
  const uint32_t paint = colour == -1 ? 0 : ColorToPixel(ArgbColor(colour), lock.pixelFormat, 0);
  // Puts a glyph bitmap whose top-left lands at (gx, gy) into the target.
  auto put = [&](const uint8_t* bits, int32_t pitch, int32_t width, int32_t rows, bool mono,
                 int64_t gx, int64_t gy) {
    for (int32_t row = 0; row < rows && bits; row++) {
      int64_t ty = gy + row;
      if (ty < cy0 || ty >= cy1) continue;
      const uint8_t* src = bits + size_t(row) * pitch;
      uint8_t* line = lock.address + size_t(ty) * lock.rowLength * lock.bytesPerPixel;
      for (int32_t col = 0; col < width; col++) {
        int64_t tx = gx + col;
        if (tx < cx0 || tx >= cx1) continue;
        uint32_t cover = mono ? ((src[col >> 3] & (0x80 >> (col & 7))) ? 255 : 0) : src[col];
        if (!cover) continue;
        if (maskInto) {
          line[tx >> 3] |= uint8_t(0x80 >> (tx & 7));
        } else if (alphaInto) {
          line[tx] = uint8_t(cover);
        } else {
          uint8_t* p = line + size_t(tx) * lock.bytesPerPixel;
          if (lock.bytesPerPixel == 4 && cover < 255 && lock.pixelFormat == PIXFMT_ARGB32) {
            uint32_t old;
            std::memcpy(&old, p, 4);
            uint32_t out = old & 0xFF000000;
            for (int shift = 0; shift < 24; shift += 8) {
              uint32_t a = (old >> shift) & 255, b = (paint >> shift) & 255;
              out |= ((a * (255 - cover) + b * cover + 127) / 255) << shift;
            }
            std::memcpy(p, &out, 4);
          } else if (cover >= 128 || lock.bytesPerPixel != 4) {
            if (cover < 128) continue;
            switch (lock.bytesPerPixel) {
              case 2:
                std::memcpy(p, &paint, 2);
                break;
              case 3:
                p[0] = uint8_t(paint >> 16);
                p[1] = uint8_t(paint >> 8);
                p[2] = uint8_t(paint);
                break;
              default:
                std::memcpy(p, &paint, 4);
                break;
            }
          }
        }
      }
    }
  };
  // Anti-aliased glyphs into ARGB32 pixels or an alpha channel go row by
  // row through the kernels above, clipped once per glyph; the general
  // route above, pixel by pixel, is their reference.
  const bool rowsFast =
      aa && PixelFastPathsEnabled() &&
      (alphaInto || (colour != -1 && lock.pixelFormat == PIXFMT_ARGB32 && lock.bytesPerPixel == 4));
  auto putRows = [&](const uint8_t* bits, int32_t pitch, int32_t width, int32_t rows, int64_t gx,
                     int64_t gy) {
    const int64_t col0 = std::max<int64_t>(0, cx0 - gx), col1 = std::min<int64_t>(width, cx1 - gx);
    const int64_t row0 = std::max<int64_t>(0, cy0 - gy), row1 = std::min<int64_t>(rows, cy1 - gy);
    if (!bits || col0 >= col1 || row0 >= row1) return;
    const size_t rowBytes = size_t(lock.rowLength) * lock.bytesPerPixel;
    uint8_t* line =
        lock.address + size_t(gy + row0) * rowBytes + size_t(gx + col0) * lock.bytesPerPixel;
    const uint8_t* src = bits + size_t(row0) * pitch + col0;
    for (int64_t row = row0; row < row1; row++, line += rowBytes, src += pitch) {
      if (alphaInto)
        putCoverageRowAlpha8(line, src, col1 - col0);
      else
        blendCoverageRowArgb32(line, src, col1 - col0, paint);
    }
  };
  int64_t pen = x;
  for (size_t i = 0; i < c.count; i++) {
    Glyph g;
    if (!loadGlyph(record, c.codes[i], style, &g)) continue;
    int64_t gx = pen + g.left, gy = int64_t(y) + record->baseline - g.top;
    if (!g.large && rowsFast && !g.mono) {
      putRows(g.bits, g.pitch, g.width, g.rows, gx, gy);
    } else if (!g.large) {
      put(g.bits, g.pitch, g.width, g.rows, g.mono, gx, gy);
    } else {
      // Only the part of the glyph inside the clip is rendered, from the
      // outline moved so that the part's top-left corner is the origin.
      int64_t px0 = std::max(gx, cx0), py0 = std::max(gy, cy0);
      int64_t px1 = std::min(gx + g.width, cx1), py1 = std::min(gy + g.rows, cy1);
      if (px0 < px1 && py0 < py1) {
        FT_Bitmap part;
        FT_Bitmap_Init(&part);
        part.width = unsigned(px1 - px0);
        part.rows = unsigned(py1 - py0);
        part.pitch = g.mono ? int(part.width + 7) / 8 : int(part.width);
        part.pixel_mode = g.mono ? FT_PIXEL_MODE_MONO : FT_PIXEL_MODE_GRAY;
        part.num_grays = 256;
        part.buffer = static_cast<uint8_t*>(AllocMemoryArray(part.rows, size_t(part.pitch), 1));
        if (part.buffer) {
          FT_Outline* outline = &ttOf(record)->face->glyph->outline;
          FT_Outline_Translate(outline, FT_Pos(pen - px0) * 64,
                               FT_Pos(py1 - (int64_t(y) + record->baseline)) * 64);
          if (FT_Outline_Get_Bitmap(library, outline, &part) == 0)
            put(part.buffer, part.pitch, int32_t(part.width), int32_t(part.rows), g.mono, px0, py0);
          FreeMemory(part.buffer);
        }
      }
    }
    pen += advanceOf(record, g, c.codes[i], i + 1 < c.count ? int64_t(c.codes[i + 1]) : -1);
  }
  UnlockBitmap(&lock);
  return 0;
}

const char* GetTrueTypeTemporaryPath(FontRecord* record) {
  if (record->type != FONT_TRUETYPE || !ttOf(record)->temporaryPath[0]) return nullptr;
  return ttOf(record)->temporaryPath;
}

int32_t GetTrueTypeSizeValue(FontRecord* record) {
  return record->type == FONT_TRUETYPE ? ttOf(record)->sizeValue : 0;
}
