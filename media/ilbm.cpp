// IFF ILBM reading (1 to 8 planes with a colour map, extra-half-brite,
// HAM6, HAM8, 24 planes; unpacked or ByteRun1; with or without a mask
// plane) and writing as 24-plane ByteRun1 files, plus the bitplane and HAM
// conversions that the anim and video readers share. Invariants: unpacked
// data never goes beyond its plane row, at most 256 colours are held, and
// every pen indexes a 256-entry colour table.
#include <cstring>

#include "media/image_private.h"
#include "media/media.h"

namespace {

// Size of the colour table that every pen indexes. Pens are bytes, so 256 entries cover every
// value a chunky pixel can hold, and CMAP entries past the 256th are dropped.
constexpr int32_t MAX_COLOURS = 256;
// This is the absolute offset just past the 12-byte "FORM", length, "ILBM" header. FindIlbmChunk
// restarts its search here after reaching the end of the stream.
constexpr int64_t FIRST_CHUNK = 12;
constexpr int32_t MAX_SIDE16 = 65535;  // BMHD sizes are 16-bit
// First candidate for a generated transparent key colour. KEY_STEP is added to it for as long as
// the candidate equals some colour table entry.
constexpr uint32_t KEY_START = 0xA8A8A8;
constexpr uint32_t KEY_STEP = 0x00000F;
// Absolute offsets of the BODY and FORM length words in files that WriteIlbmImage writes. The FORM
// length follows "FORM" at 4. The BODY length comes after 12 header bytes, the 8-byte BMHD chunk
// head, 20 BMHD bytes and "BODY": 12 + 8 + 20 + 4 = 44.
constexpr int64_t BODY_LENGTH_OFFSET = 44;
constexpr int64_t FORM_LENGTH_OFFSET = 4;

// Each plane row is a whole number of 16-bit words, so the width is rounded up to a multiple of 16
// pixels. For example, width 20 gives (35 / 16) * 2 = 4 bytes.
size_t rowBytesOf(int32_t width) { return ((static_cast<size_t>(width) + 15) / 16) * 2; }

// One pass of the chunk search from the current position; a pass does not
// look beyond "BODY" for other chunks.
bool searchPass(StreamHandle* s, const char* id) {
  // A window of the last four bytes read. Sliding it one byte at a time finds an id at any offset,
  // odd ones included.
  uint8_t w[4];
  if (ReadStream(s, w, 4) != 4) return false;
  while (std::memcmp(w, id, 4) != 0) {
    // Stopping at "BODY" keeps a pass from scanning through pixel data. A search for "BODY" itself
    // has already matched in the loop test.
    if (std::memcmp(w, "BODY", 4) == 0) return false;
    int c = ReadStreamByte(s);
    if (c < 0) return false;
    std::memmove(w, w + 1, 3);
    w[3] = static_cast<uint8_t>(c);
  }
  return true;
}

// Unpacks ByteRun1 data worth budget bytes into out (null: drop them).
bool unpackRun(StreamHandle* s, uint8_t* out, size_t budget) {
  size_t done = 0;
  while (done < budget) {
    int n = ReadStreamByte(s);
    if (n < 0) return false;
    // The control byte is read as signed. 0 to 127 means count + 1 literal bytes follow. -1 to
    // -127 means the next byte repeats 1 - count times. -128 is skipped.
    auto count = static_cast<int8_t>(n);
    if (count >= 0) {
      size_t len = static_cast<size_t>(count) + 1;
      // Literal bytes beyond the budget are still read, so the stream stays aligned on the next
      // control byte, but they are not stored. For example, with 1 byte of budget left, a literal
      // of 3 reads 3 bytes and keeps 1.
      for (size_t i = 0; i < len; i++) {
        int b = ReadStreamByte(s);
        if (b < 0) return false;
        if (out && done < budget) out[done] = static_cast<uint8_t>(b);
        if (done < budget) done++;
      }
    } else if (count != -128) {
      int b = ReadStreamByte(s);
      if (b < 0) return false;
      // For example, count -3 gives 4 copies. Copies past the budget are discarded, and the
      // repeated byte is consumed either way.
      size_t len = static_cast<size_t>(1 - count);
      for (size_t i = 0; i < len && done < budget; i++, done++)
        if (out) out[done] = static_cast<uint8_t>(b);
    }
  }
  // True only once exactly budget bytes are placed or dropped. Running out of stream first is a
  // failure.
  return true;
}

// Where plane p of row y lives in the plane buffer.
uint8_t* planeRow(uint8_t* planes, int32_t y, int32_t p, int32_t height, int32_t planeCount,
                  size_t rowBytes) {
  // With more than 8 planes, a picture row's plane rows lie next to each other, which allows one
  // unpack budget per picture row. Otherwise each plane is a block of height rows. For example,
  // with height 10, plane 2 row 3 starts at (2 * 10 + 3) * rowBytes.
  if (planeCount > 8) return planes + (static_cast<size_t>(y) * planeCount + p) * rowBytes;
  return planes + (static_cast<size_t>(p) * height + y) * rowBytes;
}

// A pen's top two bits choose the action: 0 loads colour-table entry value, 1 replaces blue, 2
// red, 3 green. The other components are held from the pixel to the left. For HAM6, shift 4 and
// pen 0x2A give action 2 and value 10, so red becomes 0xA0.
void decodeHam(const uint8_t* chunky, uint32_t* output, const uint32_t* colours, int32_t width,
               int32_t height, int bits) {
  const int shift = bits - 2;
  const uint32_t mask = (1u << shift) - 1;
  // A modify pen's 4 (HAM6) or 6 (HAM8) bits become the top bits of one
  // component; its low bits are 0.
  const int up = 8 - shift;
  for (int32_t y = 0; y < height; y++) {
    // Every row starts from black, so a modify pen at x = 0 changes black.
    uint32_t held = 0;
    const uint8_t* p = chunky + static_cast<size_t>(y) * width;
    uint32_t* o = output + static_cast<size_t>(y) * width;
    for (int32_t x = 0; x < width; x++) {
      uint32_t pen = p[x], value = pen & mask;
      switch ((pen >> shift) & 3) {
        case 0:
          // The table's top byte is cleared, so HAM output has alpha 0.
          held = colours[value] & 0xFFFFFF;
          break;
        case 1:
          held = (held & ~0xFFu) | (value << up);
          break;
        case 2:
          held = (held & ~0xFF0000u) | (value << up << 16);
          break;
        default:
          held = (held & ~0xFF00u) | (value << up << 8);
          break;
      }
      o[x] = held;
    }
  }
}

// ByteRun1 packing of one plane row into out (room for n + n / 128 + 1).
size_t packRow(const uint8_t* src, size_t n, uint8_t* out) {
  // literalStart marks the first byte not yet emitted, and i is the scan position. In the worst
  // case each group of up to 128 literals costs one control byte, which gives the n + n / 128 + 1
  // bound.
  size_t o = 0, i = 0, literalStart = 0;
  auto flushLiterals = [&](size_t end) {
    while (literalStart < end) {
      size_t len = end - literalStart < 128 ? end - literalStart : 128;
      out[o++] = static_cast<uint8_t>(len - 1);
      std::memcpy(out + o, src + literalStart, len);
      o += len;
      literalStart += len;
    }
  };
  while (i < n) {
    size_t run = 1;
    while (i + run < n && run < 128 && src[i + run] == src[i]) run++;
    // Runs of 3 or more are always packed. A run of 2 is packed only when no literal is pending,
    // since ending a literal group for it would cost an extra control byte. For example, "AAB"
    // becomes 255,'A',0,'B'.
    if (run >= 3 || (run == 2 && i == literalStart)) {
      flushLiterals(i);
      // For example, run 5 writes 252, which is -4 as a signed byte and decodes to 1 - (-4) = 5
      // copies.
      out[o++] = static_cast<uint8_t>(257 - run);  // 1 - run as a signed byte
      out[o++] = src[i];
      i += run;
      literalStart = i;
    } else {
      i++;
      // Flushing at 128 keeps a literal group within the 0 to 127 control range.
      if (i - literalStart == 128) flushLiterals(i);
    }
  }
  flushLiterals(n);
  return o;
}

// Success is a stream call that returns 1.
bool writeBE32(StreamHandle* s, uint32_t v) {
  return WriteStreamBE32(s, static_cast<int32_t>(v)) == 1;
}
bool writeBE16(StreamHandle* s, uint32_t v) {
  return WriteStreamBE16(s, static_cast<int32_t>(v)) == 1;
}

}  // namespace

// On success the stream is just past the id, so the next read is the chunk length. If the first
// pass ends the stream, the second pass restarts at the first chunk. If it stopped at "BODY"
// instead, the second pass goes on from there.
bool FindIlbmChunk(StreamHandle* stream, const char* id) {
  if (IsStreamEOF(stream)) SeekFileStream(stream, FIRST_CHUNK, 1);
  if (searchPass(stream, id)) return true;
  if (IsStreamEOF(stream)) SeekFileStream(stream, FIRST_CHUNK, 1);
  return searchPass(stream, id);
}

// Unpacked data comes row by row: each plane row of rowBytes bytes, then a mask row when masking
// is 1. Exactly rowBytes are read per row, so no read overruns its plane row.
bool ReadIlbmBodyRaw(StreamHandle* stream, uint8_t* planes, uint32_t bodySize, int32_t width,
                     int32_t height, int32_t planeCount, int32_t masking, uint8_t* maskPlane) {
  const size_t rowBytes = rowBytesOf(width);
  for (int32_t y = 0; y < height; y++) {
    for (int32_t p = 0; p < planeCount; p++)
      if (ReadStream(stream, planeRow(planes, y, p, height, planeCount, rowBytes), rowBytes) !=
          rowBytes)
        return false;
    // Only masking 1 stores a mask plane in the body. Other values add no data.
    if (masking != 1) continue;
    if (maskPlane) {
      if (ReadStream(stream, maskPlane + static_cast<size_t>(y) * rowBytes, rowBytes) != rowBytes)
        return false;
    } else if (SeekFileStream(stream, static_cast<int64_t>(rowBytes), 0) < 0) {
      return false;
    }
  }
  return true;
}

bool ReadIlbmBodyByteRun1(StreamHandle* stream, uint8_t* planes, uint32_t bodySize, int32_t width,
                          int32_t height, int32_t planeCount, int32_t masking, uint8_t* maskPlane) {
  const size_t rowBytes = rowBytesOf(width);
  for (int32_t y = 0; y < height; y++) {
    if (planeCount > 8) {
      // Deep pictures: one budget for all plane rows of a picture row.
      if (!unpackRun(stream, planeRow(planes, y, 0, height, planeCount, rowBytes),
                     rowBytes * planeCount))
        return false;
    } else {
      for (int32_t p = 0; p < planeCount; p++)
        if (!unpackRun(stream, planeRow(planes, y, p, height, planeCount, rowBytes), rowBytes))
          return false;
    }
    // A null target makes unpackRun consume and drop the mask row.
    if (masking == 1 &&
        !unpackRun(stream, maskPlane ? maskPlane + static_cast<size_t>(y) * rowBytes : nullptr,
                   rowBytes))
      return false;
  }
  return true;
}

// Gives a lower bound on the bytes the body needs. Unknown sizes (negative available) pass. For
// example, width 320, 5 planes, ByteRun1 and no mask give rowBytes 40, packed(40) = 2 and 10 bytes
// per row, so height 256 needs 2560 bytes. Unpacked, the same picture needs 200 bytes per row.
bool IlbmBodyFits(int64_t available, int32_t width, int32_t height, int32_t planeCount,
                  int32_t masking, int32_t compression) {
  if (available < 0) return true;
  const uint64_t rowBytes = rowBytesOf(width);
  const uint64_t maskRows = masking == 1 ? 1 : 0;
  // A budget of n bytes takes at least 2 bytes per 128 of it.
  auto packed = [](uint64_t n) { return 2 * ((n + 127) / 128); };
  uint64_t perRow;
  if (compression == 0)
    perRow = rowBytes * (static_cast<uint64_t>(planeCount) + maskRows);
  else if (planeCount > 8)
    perRow = packed(rowBytes * static_cast<uint64_t>(planeCount)) + maskRows * packed(rowBytes);
  else
    perRow = packed(rowBytes) * (static_cast<uint64_t>(planeCount) + maskRows);
  return perRow * static_cast<uint64_t>(height) <= static_cast<uint64_t>(available);
}

// For up to 8 planes, pen bits are ORed in, so output must start at zero. For 24 planes, 4 bytes
// per pixel are written: 0, then planes 0-7, 8-15 and 16-23. Any other count leaves output
// untouched.
void PlanarToChunky(const uint8_t* planes, int32_t width, int32_t height, int32_t planeCount,
                    size_t rowBytes, uint8_t* output, size_t outputRowBytes) {
  if (planeCount <= 8) {
    // Eight pixels at a time: a plane byte spread to eight pen bytes of 0
    // or 1 (the leftmost pixel first), shifted to the plane's bit.
    static const struct Spread {
      uint64_t bytes[256];
      Spread() {
        for (int v = 0; v < 256; v++) {
          uint8_t b[8];
          for (int i = 0; i < 8; i++) b[i] = (v >> (7 - i)) & 1;
          std::memcpy(&bytes[v], b, 8);
        }
      }
    } spread;
    const size_t whole = static_cast<size_t>(width) / 8;
    const int32_t rest = width & 7;
    // The plane order does not matter, because every plane only ORs its own bit.
    for (int32_t p = planeCount - 1; p >= 0; p--) {
      const uint8_t bit = static_cast<uint8_t>(1u << p);
      for (int32_t y = 0; y < height; y++) {
        const uint8_t* src = planes + (static_cast<size_t>(p) * height + y) * rowBytes;
        uint8_t* out = output + static_cast<size_t>(y) * outputRowBytes;
        for (size_t xb = 0; xb < whole; xb++) {
          uint64_t pens;
          std::memcpy(&pens, out + 8 * xb, 8);
          pens |= spread.bytes[src[xb]] << p;
          std::memcpy(out + 8 * xb, &pens, 8);
        }
        // Pixels past the last whole byte of 8, when the width is not a multiple of 8, are set bit
        // by bit.
        for (int32_t x = static_cast<int32_t>(whole * 8);
             x < static_cast<int32_t>(whole * 8) + rest; x++)
          if (src[x >> 3] & (0x80 >> (x & 7))) out[x] |= bit;
      }
    }
    return;
  }
  if (planeCount != 24) return;
  for (int32_t y = 0; y < height; y++) {
    // Row y starts at y * 24 * rowBytes, which matches planeRow's layout for deep pictures.
    const uint8_t* row = planes + static_cast<size_t>(y) * 24 * rowBytes;
    uint8_t* out = output + static_cast<size_t>(y) * outputRowBytes;
    for (int32_t x = 0; x < width; x++) {
      uint32_t v = 0;
      const size_t byte = static_cast<size_t>(x) >> 3;
      const uint8_t mask = static_cast<uint8_t>(0x80 >> (x & 7));
      for (int p = 0; p < 24; p++)
        if (row[p * rowBytes + byte] & mask) v |= 1u << p;
      out[4 * x] = 0;
      out[4 * x + 1] = static_cast<uint8_t>(v);
      out[4 * x + 2] = static_cast<uint8_t>(v >> 8);
      out[4 * x + 3] = static_cast<uint8_t>(v >> 16);
    }
  }
}

void DecodeHam6Pixels(const uint8_t* chunky, uint32_t* output, const uint32_t* colours,
                      int32_t width, int32_t height) {
  decodeHam(chunky, output, colours, width, height, 6);
}

void DecodeHam8Pixels(const uint8_t* chunky, uint32_t* output, const uint32_t* colours,
                      int32_t width, int32_t height) {
  decodeHam(chunky, output, colours, width, height, 8);
}

// Every pen byte indexes the 256-entry table. The top byte is cleared, so the output has alpha 0.
void ChunkyToArgb(const uint8_t* chunky, uint32_t* output, const uint32_t* colours, int32_t width,
                  int32_t height) {
  size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  for (size_t i = 0; i < n; i++) output[i] = colours[chunky[i]] & 0xFFFFFF;
}

ErrorCode ReadIlbmImage(StreamHandle* stream, int infoOnly, const int32_t* basePalette,
                        int32_t penColour, int modeOne, int modeTwo, int32_t* transparentColour,
                        int32_t* width, int32_t* height, uint32_t** pixels, uint32_t** palette) {
  // Finding "BMHD" leaves the stream after the id, and the 4-byte seek skips the chunk length.
  if (!FindIlbmChunk(stream, "BMHD") || SeekFileStream(stream, 4, 0) < 0) return ERR_LOADPICTURE2;
  uint8_t h[20];
  if (ReadStream(stream, h, sizeof h) != sizeof h) return ERR_LOADPICTURE2;
  const int32_t w = (h[0] << 8) | h[1], ht = (h[2] << 8) | h[3];
  // The information request stops after the size and allocates nothing.
  if (infoOnly) {
    if (width) *width = w;
    if (height) *height = ht;
    return 0;
  }
  // BMHD layout: planes at 8, masking at 9, compression at 10, transparent pen at 12-13. Masking
  // the pen with 0xFF keeps it inside the 256-entry table.
  const int32_t planeCount = h[8], masking = h[9], compression = h[10];
  const int32_t keyIndex = ((h[12] << 8) | h[13]) & 0xFF;
  // 9 to 23 and more than 24 planes define no pixels.
  if (planeCount < 1 || (planeCount > 8 && planeCount != 24)) return ERR_LOADPICTURE2;
  bool ehb = false, ham = false;
  // CAMG is looked for only in palette pictures. Bit 0x80 turns on extra-half-brite and bit 0x800
  // turns on HAM.
  if (planeCount < 24 && FindIlbmChunk(stream, "CAMG") && SeekFileStream(stream, 4, 0) >= 0) {
    uint32_t mode = static_cast<uint32_t>(ReadStreamBE32(stream));
    ehb = mode & 0x80;
    ham = mode & 0x800;
  }
  if (!FindIlbmChunk(stream, "BODY")) return ERR_LOADPICTURE2;
  // The length word is consumed so that the stream sits on the first body byte. The readers go by
  // the BMHD sizes.
  uint32_t bodySize = static_cast<uint32_t>(ReadStreamBE32(stream));
  // A picture larger than the rest of the file can hold is refused before
  // its buffers are allocated.
  if (!IlbmBodyFits(StreamBytesLeft(stream), w, ht, planeCount, masking, compression))
    return ERR_LOADPICTURE2;
  ErrorCode error;
  // The pixel buffer comes first, so the size limits checked by AllocImagePixels refuse a picture
  // before any plane memory is taken.
  uint32_t* out = AllocImagePixels(w, ht, 0, &error);
  if (!out) return error;
  const size_t rowBytes = rowBytesOf(w);
  size_t planeBytes;
  uint8_t* planes = nullptr;
  uint8_t* chunky = nullptr;
  uint8_t* maskPlane = nullptr;
  // If the product overflows, planes stays null, chunky is never allocated, and the result is
  // ERR_MEM.
  if (!__builtin_mul_overflow(rowBytes * static_cast<size_t>(ht), static_cast<size_t>(planeCount),
                              &planeBytes))
    planes = static_cast<uint8_t*>(AllocMemory(planeBytes, 1));
  if (planes)
    chunky =
        static_cast<uint8_t*>(AllocMemoryArray(static_cast<size_t>(w), static_cast<size_t>(ht), 1));
  auto fail = [&](ErrorCode e) {
    FreeMemory(maskPlane);
    FreeMemory(chunky);
    FreeMemory(planes);
    FreeMemory(out);
    return e;
  };
  if (!chunky) return fail(ERR_MEM);
  // Asked for the picture's own transparency, a mask plane is kept: its
  // clear bits become alpha 0, its set bits alpha 0xFF.
  const bool keepMask = masking == 1 && modeTwo;
  if (keepMask) {
    maskPlane = static_cast<uint8_t*>(AllocMemoryArray(rowBytes, static_cast<size_t>(ht), 1));
    if (!maskPlane) return fail(ERR_MEM);
  }
  // Compression 0 is unpacked data. Every other value is read as ByteRun1.
  bool ok =
      compression == 0
          ? ReadIlbmBodyRaw(stream, planes, bodySize, w, ht, planeCount, masking, maskPlane)
          : ReadIlbmBodyByteRun1(stream, planes, bodySize, w, ht, planeCount, masking, maskPlane);
  if (!ok) return fail(ERR_LOADPICTURE2);

  // -1 means no transparency, a colour value is the key colour, and -2 (set below) means the alpha
  // comes from the mask plane.
  int32_t transparent = -1;
  uint32_t table[MAX_COLOURS] = {};
  if (planeCount <= 8) {
    PlanarToChunky(planes, w, ht, planeCount, rowBytes, chunky, static_cast<size_t>(w));
    // The stream now lies past the body data. A CMAP placed before BODY is found by
    // FindIlbmChunk's rewinding second pass.
    if (!FindIlbmChunk(stream, "CMAP")) return fail(ERR_LOADPICTURE2);
    uint32_t length = static_cast<uint32_t>(ReadStreamBE32(stream));
    // For example, a length of 48 gives 16 colours. Entries past those stay 0.
    uint32_t colours = length / 3 < MAX_COLOURS ? length / 3 : MAX_COLOURS;
    uint8_t rgb[MAX_COLOURS * 3];
    if (ReadStream(stream, rgb, colours * 3) != colours * 3) return fail(ERR_LOADPICTURE2);
    for (uint32_t i = 0; i < colours; i++)
      table[i] = (uint32_t{rgb[3 * i]} << 16) | (uint32_t{rgb[3 * i + 1]} << 8) | rgb[3 * i + 2];
    // Extra-half-brite: pens 32 to 63 are pens 0 to 31 at half brightness,
    // whatever the CMAP gave for them.
    if (ehb)
      for (int i = 0; i < 32; i++) table[32 + i] = (table[i] >> 1) & 0x7F7F7F;
    if (ham) {
      (planeCount > 6 ? DecodeHam8Pixels : DecodeHam6Pixels)(chunky, out, table, w, ht);
    } else {
      if (basePalette) {
        int n = 0;
        while (n < MAX_COLOURS && basePalette[n] != -1) n++;
        for (int i = 0; i < n; i++) table[i] = static_cast<uint32_t>(basePalette[i]) & 0xFFFFFF;
      } else if (keepMask) {
        // The mask plane is the transparency; no pen becomes a key colour.
      } else if (penColour == -1 && !modeOne && !modeTwo) {
        transparent = -1;
      } else if (planeCount == 1 && !modeTwo) {
        // For one-plane pictures, the key is the colour of the transparent pen. A given pen colour
        // then recolours the other pen.
        transparent = static_cast<int32_t>(table[keyIndex]);
        if (penColour != -1)
          table[keyIndex == 0 ? 1 : 0] = static_cast<uint32_t>(penColour) & 0xFFFFFF;
      } else if (((planeCount > 1 && masking == 2) || (planeCount == 1 && modeTwo)) &&
                 (modeOne || modeTwo)) {
        // The candidate steps until it matches no table entry and is then written at keyIndex, so
        // only that pen carries the key. For example, if 0xA8A8A8 is in the table, the key becomes
        // 0xA8A8B7.
        uint32_t key = KEY_START;
        for (bool clash = true; clash;) {
          clash = false;
          for (uint32_t c : table)
            if (c == key) clash = true;
          if (clash) key += KEY_STEP;
        }
        table[keyIndex] = key;
        transparent = static_cast<int32_t>(key);
      }
      ChunkyToArgb(chunky, out, table, w, ht);
    }
  } else {
    // Deep pictures are expanded straight into out as 4 bytes per pixel, then repacked in place.
    PlanarToChunky(planes, w, ht, planeCount, rowBytes, reinterpret_cast<uint8_t*>(out),
                   static_cast<size_t>(w) * 4);
    // Memory bytes 0, red, green, blue: the word 0xBBGGRR00 on this host.
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(ht);
    for (size_t i = 0; i < n; i++) {
      const auto* b = reinterpret_cast<const uint8_t*>(out + i);
      // The word's bytes are read before it is overwritten, and each word only reads itself.
      out[i] = (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    }
  }
  // Set mask bits give alpha 0xFF. Clear bits keep alpha 0, because every decode path clears the
  // top byte.
  if (maskPlane) {
    for (int32_t y = 0; y < ht; y++) {
      const uint8_t* bits = maskPlane + static_cast<size_t>(y) * rowBytes;
      uint32_t* row = out + static_cast<size_t>(y) * static_cast<size_t>(w);
      for (int32_t x = 0; x < w; x++)
        if (bits[x >> 3] & (0x80 >> (x & 7))) row[x] |= 0xFF000000u;
    }
    FreeMemory(maskPlane);
    transparent = -2;
  }
  FreeMemory(chunky);
  FreeMemory(planes);
  // A failed allocation leaves *palette null without failing the load.
  if (palette && planeCount <= 8 && !ham) {
    *palette = static_cast<uint32_t*>(AllocMemory(sizeof table, 0));
    if (*palette) std::memcpy(*palette, table, sizeof table);
  }
  if (width) *width = w;
  if (height) *height = ht;
  if (transparentColour) *transparentColour = transparent;
  *pixels = out;
  return 0;
}

// The header is written with zero lengths, the body is packed row by row, and the code then seeks
// back to patch both lengths. This is why the stream opens with STREAM_SEEKS. BMHD holds origin 0,
// 24 planes, no mask, ByteRun1, pen 0, aspect 1:1 and a page the size of the picture.
ErrorCode WriteIlbmImage(const char* fileName, const uint32_t* pixels, int32_t width,
                         int32_t height) {
  if (width < 1 || height < 1 || width > MAX_SIDE16 || height > MAX_SIDE16 || !pixels)
    return ERR_WRONGUSAGE;
  StreamHandle* s = OpenFileStream(fileName, STREAM_WRITE | STREAM_REPLACE | STREAM_SEEKS, nullptr);
  if (!s) {
    SetErrorArgString(fileName);
    return ERR_WRITEFILE;
  }
  const size_t rowBytes = rowBytesOf(width);
  auto* planes = static_cast<uint8_t*>(AllocMemoryArray(rowBytes, 24, 0));
  // Sized for packRow's worst case on one plane row.
  auto* packed = static_cast<uint8_t*>(AllocMemory(rowBytes + rowBytes / 128 + 1, 0));
  auto finish = [&](ErrorCode e) {
    FreeMemory(planes);
    FreeMemory(packed);
    return FinishFileStream(s, e, ERR_CLOSEFILE);
  };
  if (!planes || !packed) return finish(ERR_MEM);
  bool ok =
      WriteStream(s, "FORM", 4) == 4 && writeBE32(s, 0) && WriteStream(s, "ILBM", 4) == 4 &&
      WriteStream(s, "BMHD", 4) == 4 && writeBE32(s, 20) &&
      writeBE16(s, static_cast<uint32_t>(width)) && writeBE16(s, static_cast<uint32_t>(height)) &&
      writeBE32(s, 0) && WriteStreamByte(s, 24) == 1 && WriteStreamByte(s, 0) == 1 &&
      WriteStreamByte(s, 1) == 1 && WriteStreamByte(s, 0) == 1 && writeBE16(s, 0) &&
      WriteStreamByte(s, 1) == 1 && WriteStreamByte(s, 1) == 1 &&
      writeBE16(s, static_cast<uint32_t>(width)) && writeBE16(s, static_cast<uint32_t>(height)) &&
      WriteStream(s, "BODY", 4) == 4 && writeBE32(s, 0);
  if (!ok) return finish(ERR_WRITE);
  // Counts packed body bytes in 64 bits, so the 32-bit limit can be checked after each row.
  uint64_t body = 0;
  for (int32_t y = 0; y < height; y++) {
    // Bit b of red goes to plane b, of green to plane 8 + b, of blue to
    // plane 16 + b; the leftmost pixel of each byte is its top bit.
    std::memset(planes, 0, rowBytes * 24);
    const uint32_t* row = pixels + static_cast<size_t>(y) * width;
    for (int32_t x = 0; x < width; x++) {
      uint32_t c = row[x];
      // Red goes to bits 0-7 and blue to 16-23. For example, 0x112233 gives 0x332211.
      uint32_t v = ((c >> 16) & 0xFF) | (c & 0xFF00) | ((c & 0xFF) << 16);
      const size_t byte = static_cast<size_t>(x) >> 3;
      const uint8_t mask = static_cast<uint8_t>(0x80 >> (x & 7));
      for (int p = 0; p < 24; p++)
        if (v & (1u << p)) planes[p * rowBytes + byte] |= mask;
    }
    for (int p = 0; p < 24; p++) {
      size_t n = packRow(planes + p * rowBytes, rowBytes, packed);
      if (WriteStream(s, packed, n) != n) return finish(ERR_WRITE);
      body += n;
    }
    // The chunk lengths are 32-bit.
    if (body > UINT32_MAX - 41) return finish(ERR_WRONGUSAGE);
  }
  // An odd body gets one pad byte. The BODY length excludes it, and the FORM length includes it.
  if ((body & 1) && WriteStreamByte(s, 0) != 1) return finish(ERR_WRITE);
  ok = SeekFileStream(s, BODY_LENGTH_OFFSET, 1) >= 0 && writeBE32(s, static_cast<uint32_t>(body)) &&
       SeekFileStream(s, FORM_LENGTH_OFFSET, 1) >= 0 &&
       writeBE32(s, static_cast<uint32_t>(body + (body & 1) + 40));
  return finish(ok ? 0 : ERR_WRITE);
}
