// Pixel kernels: blend, fill and plot arithmetic on worked numbers, mask and
// alpha-channel loops that must keep padding bits, pixelate cells, polygon
// fill, flood fill (order-independent results and a deep area), and scaling
// positions including sources wider than 32,767 pixels. Each kernel with a
// fast path runs with fast paths on and off.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "gfx/gfx.h"
#include "gfx/kernels.h"
#include "gfx/pixel_private.h"
#include "platform/linux/platform.h"
#include "platform/linux/system_private.h"

namespace {

// Fixture for the kernels that have a fast path: the parameter switches SetPixelFastPaths for the
// test body, and TearDown switches it back on, so the plain TEST cases, which never set it, always
// run with fast paths on.
class BothPaths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { SetPixelFastPaths(GetParam()); }
  void TearDown() override { SetPixelFastPaths(true); }
};
// The name generator gives the two instances the suffixes "general" (false) and "fast" (true), so
// a failure shows which path broke.
INSTANTIATE_TEST_SUITE_P(Paths, BothPaths, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "fast" : "general"; });

// One pixel of span mode 0/1/2 in a 9-pixel row (so vector kernels run).
uint32_t span32(int mode, uint32_t s, uint32_t d, uint8_t a, uint8_t da, uint32_t format = 10) {
  // Every pixel starts from the same source word, destination word and alpha bytes, so all nine
  // results must agree, and pixel 0 can stand for the row.
  std::vector<uint32_t> src(9, s), dst(9, d);
  std::vector<uint8_t> alpha(9, a), dalpha(9, da);
  // The fields follow the order used in random_ops_test: source at (0,0) with row length 9,
  // destination at (0,0) with row length 9, a 9 x 1 rectangle, then the source and destination
  // alpha planes with 9-byte rows, then the format.
  SpanDescriptor sp{reinterpret_cast<uint8_t*>(src.data()),
                    0,
                    0,
                    0,
                    0,
                    9,
                    reinterpret_cast<uint8_t*>(dst.data()),
                    0,
                    0,
                    9,
                    9,
                    1,
                    alpha.data(),
                    dalpha.data(),
                    9,
                    9,
                    format};
  // The 4 is the bytes per pixel (random_ops_test passes its bpp here); the mode picks blend (0),
  // alpha test (1) or over (2).
  RunSpanRoutine(&sp, 4, mode);
  // Pixels 1 to 8 are compared with pixel 0, so a vector body and a scalar tail that computed
  // differently would fail here.
  for (int i = 1; i < 9; ++i) EXPECT_EQ(dst[i], dst[0]) << "pixel " << i;
  return dst[0];
}

TEST_P(BothPaths, SpanRoutinesOnWorkedNumbers) {
  // Each case is one pixel: mode, source and destination words, source alpha a and destination
  // alpha da, and the whole expected destination word. The blend adds the signed difference scaled
  // by a/256 to the destination: white over black gives 255*128>>8 = 127 = 0x7F, and black over
  // white gives 255 + (-128) = 127. Both therefore land on 0x7F7F7F, with the top byte written as
  // 0.
  struct Case {
    const char* name;
    int mode;
    uint32_t s, d;
    uint8_t a, da;
    uint32_t want;
  } cases[] = {
      {"blend 128 of white over black", 0, 0xFFFFFFFF, 0xFF000000, 128, 0, 0x007F7F7F},
      {"blend 128 of black over white (-255*128>>8 = -128)", 0, 0xFF000000, 0xFFFFFFFF, 128, 0,
       0x007F7F7F},
      {"blend 0 leaves the word", 0, 0x11223344, 0x80AABBCC, 0, 0, 0x80AABBCC},
      {"blend 255 copies the word", 0, 0x11223344, 0x80AABBCC, 255, 0, 0x11223344},
      {"alpha test copies where non-zero", 1, 0x11223344, 0x80AABBCC, 1, 0, 0x11223344},
      {"over transparent destination takes the source", 2, 0xFF102030, 0xFFFFFFFF, 128, 0,
       0x00102030},
      {"over opaque destination", 2, 0x00FF0000, 0x000000FF, 128, 255, 0x0080007F},
  };
  // SCOPED_TRACE attaches the case name to any failure inside span32, including its per-pixel
  // checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(span32(c.mode, c.s, c.d, c.a, c.da), c.want);
  }
  // 0xBBGGRRAA layout: computed in native channels, written back with alpha 0.
  EXPECT_EQ(span32(0, 0xFFFFFFFF, 0x000000FF, 128, 0, 11), 0x7F7F7F00u);
}

// A 16-bit pixel is expanded to 8-bit channels before the blend and packed again. The expected
// value packs red into the top 5 bits, green into the middle 6 and blue into the low 5.
TEST_P(BothPaths, Span16BitUsesExpandedChannels) {
  uint16_t src[5] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, dst[5] = {0, 0, 0, 0, 0};
  uint8_t alpha[5] = {128, 128, 128, 128, 128};
  // Format 4 with a five-pixel row; the destination alpha pointer is null and its stride is 0.
  SpanDescriptor sp{reinterpret_cast<uint8_t*>(src),
                    0,
                    0,
                    0,
                    0,
                    5,
                    reinterpret_cast<uint8_t*>(dst),
                    0,
                    0,
                    5,
                    5,
                    1,
                    alpha,
                    nullptr,
                    5,
                    0,
                    4};
  // Two bytes per pixel, mode 0 (blend).
  RunSpanRoutine(&sp, 2, 0);
  // 0xF8 * 128 >> 8 = 0x7C -> 0x78 packed red; 0xFC -> 0x7E -> green 0x7C.
  EXPECT_EQ(dst[0], ((0x7C & 0xF8) << 8) | ((0x7E & 0xFC) << 3) | (0x7C >> 3));
}

// Arguments follow random_ops_test: pixels, x, y, width, height, colour, opacity, row length in
// pixels, format.
TEST(Kernels, FillAtOpacityZeroClearsOnlyAlpha) {
  uint32_t px[4] = {0xFF102030, 0x80405060, 0xFFFFFFFF, 0x12345678};
  // At opacity 0 the white colour never reaches the channels. Each pixel of the 2 x 2 rectangle
  // loses only its top byte, as the want table shows.
  FillPixelRect(reinterpret_cast<uint8_t*>(px), 0, 0, 2, 2, 0xFFFFFFFF, 0, 2, 10);
  const uint32_t want[4] = {0x00102030, 0x00405060, 0x00FFFFFF, 0x00345678};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(px[i], want[i]) << i;
  uint32_t rgb[2] = {0xAABBCCDD, 0xAABBCCDD};
  FillPixelRect(reinterpret_cast<uint8_t*>(rgb), 0, 0, 2, 1, 0xFF000000, 255, 2, 8);
  EXPECT_EQ(rgb[0], 0xAABBCCDDu);  // 3-byte formats are not filled
  uint16_t p16[1] = {0};
  // White at opacity 128 onto black in format 4 must give the same packed value as the 16-bit span
  // blend above.
  FillPixelRect(reinterpret_cast<uint8_t*>(p16), 0, 0, 1, 1, 0x00FFFFFF, 128, 1, 4);
  EXPECT_EQ(p16[0], ((0x7C & 0xF8) << 8) | ((0x7E & 0xFC) << 3) | (0x7C >> 3));
}

// The 32-bit row fill writes its run by stores that overlap: every length
// around the sizes where its stores change, at every alignment, sets
// exactly the run and leaves the pixels on both sides.
TEST(Kernels, RowFillSetsExactlyItsRun) {
  // GUARD marks every word that must stay as it is; V is the fill value.
  constexpr uint32_t GUARD = 0xDEADBEEFu, V = 0x01020304u;
  // Lengths start at -1, so negative and zero lengths are checked too: the inside test is then
  // false for every pixel, and nothing may be written. Offsets 0 to 7 move the start through each
  // 4-byte position within 32 bytes.
  for (int32_t n = -1; n <= 100; ++n)
    for (int32_t offset = 0; offset < 8; ++offset) {
      // 16 guard words before the run, up to 7 of offset, up to 100 of run, and at least 9 guard
      // words after it (16 + 7 + 100 = 123 < 132).
      std::vector<uint32_t> row(132, GUARD);
      kernels::FillRow32(row.data() + 16 + offset, n, V);
      for (int32_t i = 0; i < static_cast<int32_t>(row.size()); ++i) {
        const bool inside = i >= 16 + offset && i < 16 + offset + n;
        // ASSERT_EQ leaves the test at the first wrong word, so one bad length reports once
        // instead of for every pixel.
        ASSERT_EQ(row[static_cast<size_t>(i)], inside ? V : GUARD)
            << "length " << n << ", offset " << offset << ", pixel " << i;
      }
    }
}

// A line from (0,0) to (4,2) with level 255 puts two pixels in each column. Their opacities sum to
// 255 (255 + 0, 127 + 128), and the target mask records every plotted pixel, even one at opacity
// 0.
TEST(Kernels, AntiAliasedLinePlotsTwoPixelsPerColumn) {
  uint32_t px[8 * 8] = {};
  uint8_t mask[8 * 2] = {};
  // Zero-initialised, so clipping and the other optional fields are off.
  PlotContext ctx{};
  ctx.pixels = reinterpret_cast<uint8_t*>(px);
  ctx.rowLength = 8;
  ctx.bytesPerPixel = 4;
  ctx.format = 10;
  ctx.level = 255;
  // The mask is 8 rows of 2 bytes, with pixel x at bit 7 - (x & 7) of byte x >> 3. Only the first
  // byte of each row holds the 8 pixels.
  ctx.targetMask = mask;
  ctx.targetMaskRowBytes = 2;
  SetPlotColor(&ctx, 0xFFFFFF);
  ShapeSpanKernel(&ctx, 0, 0, 4, 2);
  // Steps in x with y advancing half a pixel per column.
  const int want[][3] = {{0, 0, 255}, {0, 1, 0},   {1, 0, 127}, {1, 1, 128}, {2, 1, 255},
                         {2, 2, 0},   {3, 1, 127}, {3, 2, 128}, {4, 2, 255}, {4, 3, 0}};
  int plotted = 0;
  // Counts the set bits of the whole 8 x 8 mask: exactly the 10 pixels in want, and no others.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) plotted += (mask[y * 2 + (x >> 3)] >> (7 - (x & 7))) & 1;
  EXPECT_EQ(plotted, 10);
  for (const auto& w : want) {
    SCOPED_TRACE(testing::Message() << "(" << w[0] << "," << w[1] << ")");
    EXPECT_TRUE((mask[w[1] * 2] >> (7 - w[0])) & 1);
    // The expected pixel is white scaled by opacity*255>>8 in each channel onto black: 127 gives
    // 32385>>8 = 126 (0x7E7E7E), 128 gives 32640>>8 = 127 (0x7F7F7F), and 0 leaves the pixel
    // black.
    uint32_t v = static_cast<uint32_t>(w[2]) == 255
                     ? 0xFFFFFFu
                     : (static_cast<uint32_t>(w[2]) * 255 >> 8) * 0x010101u;
    EXPECT_EQ(px[w[1] * 8 + w[0]], v);
  }
  EXPECT_EQ(ctx.opacity, 0);  // left at the last value used
}

// Level 128 with a target alpha plane. The pixel takes the colour at full strength, while the
// alpha byte records the opacity of the plot.
TEST(Kernels, PointsAndCoverageUseTheLevel) {
  uint32_t px[4] = {};
  uint8_t alpha[4] = {};
  PlotContext ctx{};
  ctx.pixels = reinterpret_cast<uint8_t*>(px);
  ctx.rowLength = 4;
  ctx.bytesPerPixel = 4;
  ctx.format = 10;
  ctx.level = 128;
  ctx.targetAlpha = alpha;  // the alpha byte records each plot's opacity
  ctx.targetAlphaRowBytes = 4;
  SetPlotColor(&ctx, 0x00FF00);
  // A line from (3,0) to (3,0) is a single point.
  ShapeSpanKernel(&ctx, 3, 0, 3, 0);
  EXPECT_EQ(alpha[3], 128);  // a single point takes the level as it is
  EXPECT_EQ(px[3], 0x00FF00u);
  const uint8_t coverage[3] = {255, 0, 64};
  // With 0 as the last argument each coverage byte is scaled by the level with integer division:
  // 64*128/255 = 32.
  ShapeOutlineKernel(coverage, 0, 0, &ctx, 3, 1, 3, 0);
  EXPECT_EQ(alpha[0], 128);  // 255 * 128 / 255
  EXPECT_EQ(alpha[1], 0);    // zero coverage plots nothing
  EXPECT_EQ(alpha[2], 32);
  // With 1 as the last argument, solid plotting reads ctx.opacity instead of the coverage, so it
  // is set to a value that no coverage case produces.
  ctx.opacity = 77;
  ShapeOutlineKernel(coverage, 0, 0, &ctx, 3, 1, 3, 1);  // solid: current opacity
  EXPECT_EQ(alpha[0], 77);
  EXPECT_EQ(alpha[2], 77);
}

// The clip rectangle covers x and y from 1 to 2. Its mask is read in clip coordinates, so mask bit
// (0,0) is pixel (1,1) (index 5) and mask bit (1,1) is pixel (2,2) (index 10).
TEST(Kernels, PlotClipsToRectangleAndClipMask) {
  uint32_t px[4 * 4] = {};
  uint8_t clipMask[2 * 2] = {0x80, 0, 0x40, 0};  // (0,0) and (1,1) of the clip
  PlotContext ctx{};
  ctx.pixels = reinterpret_cast<uint8_t*>(px);
  ctx.rowLength = 4;
  ctx.bytesPerPixel = 4;
  ctx.format = 10;
  // Opacity and level are both 255, so a pixel that passes the clip takes the colour exactly.
  ctx.opacity = 255;
  ctx.level = 255;
  ctx.colour = 0x123456;
  ctx.clip = 1;
  ctx.clipX = 1;
  ctx.clipY = 1;
  ctx.clipWidth = 2;
  ctx.clipHeight = 2;
  ctx.clipMask = clipMask;
  ctx.clipMaskRowBytes = 2;
  // Plots all 16 pixels. Only those inside the rectangle whose clip-mask bit is set may change.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) PlotPixel(&ctx, x, y);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(px[i], (i == 5 || i == 10) ? 0x123456u : 0u) << i;
}

TEST(Kernels, AlphaDrawModes) {
  // Worked numbers with green drawn onto a 1 x 1 destination. Mode 1 at 64 onto blue gives green
  // 255*64>>8 = 0x3F and blue 255*192>>8 = 0xBF. Mode 4 multiplies the alpha by 4: 32 becomes 128,
  // giving 0x7F in both green and blue, while 64 becomes 256, a full copy.
  struct Case {
    const char* name;
    int mode;
    uint8_t a, da;
    int level;
    uint32_t d;
    uint32_t wantD;
    uint8_t wantDa;
  } cases[] = {
      {"mode 3 onto empty alpha takes the colour", 3, 128, 0, 255, 0x000000, 0x00FF00, 128},
      {"mode 3 blends and raises alpha", 3, 128, 64, 255, 0x000000, 0x007F00, 96},
      {"mode 3 level scales the new alpha", 3, 255, 0, 128, 0x000000, 0x00FF00, 128},
      {"mode 1 blends", 1, 64, 0, 255, 0x0000FF, 0x003FBF, 0},
      {"mode 4 at 64 copies", 4, 64, 0, 255, 0x0000FF, 0x00FF00, 0},
      {"mode 4 quadruples", 4, 32, 0, 255, 0x0000FF, 0x007F7F, 0},
      {"other modes copy", 0, 1, 0, 255, 0x0000FF, 0x00FF00, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t d = c.d;
    uint8_t da = c.da;
    uint16_t a16 = static_cast<uint16_t>(0x5500 | c.a);  // mode 3 reads the low byte
    uint8_t a8 = c.a;
    AlphaDrawRequest q{};
    // Mode 3 reads 16-bit alpha values, so it is given the 16-bit word; the other modes read the
    // single byte.
    q.alpha = c.mode == 3 ? reinterpret_cast<uint8_t*>(&a16) : &a8;
    q.alphaRowBytes = 2;
    q.dest = reinterpret_cast<uint8_t*>(&d);
    q.destRowLength = 1;
    q.destAlpha = &da;
    q.destAlphaRowBytes = 1;
    q.width = q.height = 1;
    q.colour = 0x00FF00;
    q.level = c.level;
    q.mode = c.mode;
    q.format = 10;
    q.bytesPerPixel = 4;
    AlphaDrawKernel(&q);
    EXPECT_EQ(d, c.wantD);
    // Destination alpha is checked only in mode 3; the wantDa of the other cases is not used.
    if (c.mode == 3) {
      EXPECT_EQ(da, c.wantDa);
    }
  }
}

// Bits are numbered from the most significant bit of the first byte. Bit 9 is therefore 0x40 of
// the second byte, which joins the kept padding 0x3F to give 0x7F.
TEST(Kernels, HorizontalMaskFlipKeepsPaddingBits) {
  // 10 pixels wide: bit 0 (leftmost) moves to bit 9; six padding bits of
  // the second byte (all set here) and the row's third byte stay.
  uint8_t mask[3] = {0x80, 0x3F, 0xA5};
  uint32_t px[10];
  for (int i = 0; i < 10; ++i) px[i] = static_cast<uint32_t>(i);
  uint8_t alpha[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Pixels and alpha are reversed too: pixel 0 takes the old value 9, and alpha byte 9 takes the
  // old 0.
  FlipRequest q{reinterpret_cast<uint8_t*>(px), 10, 1, 10, mask, 3, alpha, 10, 1, 4, nullptr};
  FlipPixels(&q);
  EXPECT_EQ(mask[0], 0x00);
  EXPECT_EQ(mask[1], 0x7F);
  EXPECT_EQ(mask[2], 0xA5);
  EXPECT_EQ(px[0], 9u);
  EXPECT_EQ(alpha[9], 0);
  // Vertical flip of three rows exchanges rows 0 and 2 whole.
  uint8_t rows[6] = {1, 2, 3, 4, 5, 6};
  // No pixels or alpha, only a mask of three rows of 2 bytes. Rows {1,2} and {5,6} change places,
  // and the middle row {3,4} stays.
  FlipRequest v{nullptr, 1, 3, 1, rows, 2, nullptr, 0, 0, 4, nullptr};
  FlipPixels(&v);
  EXPECT_EQ(rows[0], 5);
  EXPECT_EQ(rows[5], 2);
}

TEST(Kernels, QuarterTurns) {
  // 3 x 2 source: 0 1 2 / 3 4 5.
  uint32_t src[6] = {0, 1, 2, 3, 4, 5}, dst[6] = {};
  // Zero-initialised, so every field the test does not set is 0.
  RotateRequest q{};
  q.source = reinterpret_cast<uint8_t*>(src);
  q.dest = reinterpret_cast<uint8_t*>(dst);
  q.sourceWidth = 3;
  q.sourceHeight = 2;
  q.sourceRowLength = 3;
  q.destWidth = 2;
  q.destHeight = 3;
  q.destRowLength = 2;
  q.bytesPerPixel = 4;
  q.direction = 0;  // clockwise: 3 0 / 4 1 / 5 2
  // Clockwise, destination (row r, column c) takes source row sourceHeight-1-c, column r; for
  // example, destination (0,0) takes source (1,0) = 3.
  RotateQuarterTurn(&q);
  const uint32_t cw[6] = {3, 0, 4, 1, 5, 2};
  EXPECT_EQ(0, std::memcmp(dst, cw, sizeof(cw)));
  q.direction = 1;  // anticlockwise: 2 5 / 1 4 / 0 3
  // The source is unchanged from the first call, and every destination word is rewritten, so the
  // earlier result cannot leak into this one.
  RotateQuarterTurn(&q);
  const uint32_t acw[6] = {2, 5, 1, 4, 0, 3};
  EXPECT_EQ(0, std::memcmp(dst, acw, sizeof(acw)));
}

TEST(Kernels, AlphaCombineModes) {
  // Single bytes per mode. For example, mode 2 gives 255 - s (255 - 55 = 200); modes 5 and 7 give
  // 0 when d is 0 and otherwise 255 - s and s respectively; and mode 8 keeps d unless s is 255.
  // Mode 6 is given a level above 255 (0x1FF), and the result stays at 0xFF.
  struct Case {
    int mode;
    uint8_t s, d;
    int level;
    uint8_t want;
  } cases[] = {
      {9, 128, 128, 0, 192}, {9, 255, 3, 0, 255}, {9, 0, 3, 0, 3},        {0, 7, 3, 0, 7},
      {12, 7, 3, 0, 7},      {1, 0, 3, 0, 3},     {2, 55, 3, 0, 200},     {4, 255, 3, 128, 128},
      {5, 55, 0, 0, 0},      {5, 55, 9, 0, 200},  {6, 1, 3, 0x1FF, 0xFF}, {7, 55, 0, 0, 0},
      {7, 55, 9, 0, 55},     {8, 254, 3, 0, 3},   {8, 255, 3, 0, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " s " << int(c.s) << " d " << int(c.d));
    uint8_t s = c.s, d = c.d;
    // Order as in random_ops_test: source with x and y, destination with x and y, width and
    // height, source and destination row bytes, mode, level.
    AlphaCombineRequest q{&s, 0, 0, &d, 0, 0, 1, 1, 1, 1, c.mode, c.level};
    CombineAlphaBytes(&q);
    EXPECT_EQ(d, c.want);
  }
}

// Cell size 3 over a 4 x 2 image. The first cell covers columns 0 to 2 and both rows and takes its
// top-left pixel, 1. The last cell is cut to column 3 and takes 4, so row 1 repeats row 0.
TEST(Kernels, PixelateCutsLastCellToTheImage) {
  uint32_t src[4 * 2] = {1, 2, 3, 4, 5, 6, 7, 8}, dst[4 * 2] = {};
  PixelateRequest q{};
  q.source = reinterpret_cast<uint8_t*>(src);
  q.dest = reinterpret_cast<uint8_t*>(dst);
  q.sourceRowLength = q.destRowLength = 4;
  q.width = 4;
  q.height = 2;
  q.cellSize = 3;
  PixelatePixels32(&q);
  const uint32_t want[8] = {1, 1, 1, 4, 1, 1, 1, 4};
  EXPECT_EQ(0, std::memcmp(dst, want, sizeof(want)));
  // With a mask: a clear top-left bit clears the cell's bits, pixels untouched.
  uint8_t smask[2 * 2] = {0x10, 0, 0xFF, 0}, dmask[2 * 2] = {0xFF, 0xFF, 0xFF, 0xFF};
  uint32_t dst2[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  q.dest = reinterpret_cast<uint8_t*>(dst2);
  q.sourceMask = smask;
  q.destMask = dmask;
  q.sourceMaskRowBytes = q.destMaskRowBytes = 2;
  PixelatePixels32(&q);
  const uint32_t want2[8] = {9, 9, 9, 4, 9, 9, 9, 4};
  EXPECT_EQ(0, std::memcmp(dst2, want2, sizeof(want2)));
  EXPECT_EQ(dmask[0], 0x1F);  // bits 0-2 cleared, bit 3 set, padding kept
  EXPECT_EQ(dmask[2], 0x1F);
}

TEST(Kernels, TrianglePolygonFill) {
  // Five mask rows of 2 bytes each.
  uint8_t mask[5 * 2] = {};
  int32_t scratch[3];
  const int32_t pts[] = {0, 0, 4, 0, 0, 4};
  // The triangle (0,0), (4,0), (0,4) includes its edges: row y sets 5 - y pixels from x = 0, so
  // row 0 gets 0xF8 (five bits).
  ScanFillMaskPolygon(mask, 2, scratch, pts, 3);
  const uint8_t want[5] = {0xF8, 0xF0, 0xE0, 0xC0, 0x80};
  for (int y = 0; y < 5; ++y) EXPECT_EQ(mask[y * 2], want[y]) << "row " << y;
}

TEST(Kernels, MaskAndAlphaConversions) {
  // Alpha to mask: modes by t = (byte == 255).
  struct Case {
    int mode;
    uint8_t before;
    uint8_t want;
  } cases[] = {{0, 0x00, 0xA0}, {1, 0x00, 0x50}, {3, 0xF0, 0x50}, {4, 0xF0, 0xF0}, {5, 0x10, 0xB0}};
  const uint8_t alpha[4] = {255, 254, 255, 0};
  for (const auto& c : cases) {
    uint8_t m = c.before;
    AlphaToMaskBits(alpha, &m, 4, 1, c.mode, 0, 0, 0, 0, 4, 1);
    EXPECT_EQ(m, c.want) << "mode " << c.mode;
  }
  // Clip combine: a bit needs both the clip and the source bit.
  const uint8_t src[1] = {0xF0}, clip[1] = {0x3C};
  uint8_t out[1] = {0x0F};
  CombineClipMask(src, 1, nullptr, 0, clip, 1, 0, 0, out, 1, nullptr, 0, 0, 0, 6, 1);
  EXPECT_EQ(out[0], 0x33);  // bits 2,3 set; 0,1,4,5 cleared; padding bits 6,7 kept
  uint8_t outA[4] = {1, 1, 1, 1};
  // Alpha output with clip x 1: the clip bits 1 to 4 of 0x3C are 0, 1, 1, 1. The alpha bytes are
  // therefore copied where a bit is set and zeroed where it is clear, giving {0, 254, 255, 0}.
  CombineClipMask(nullptr, 0, alpha, 4, clip, 1, 1, 0, nullptr, 0, outA, 4, 0, 0, 4, 1);
  const uint8_t wantA[4] = {0, 254, 255, 0};
  EXPECT_EQ(0, std::memcmp(outA, wantA, 4));
}

// The clip combine of masks, with the byte-wise path on and off, against a
// bit-by-bit reference: seeded random rectangles at every bit offset of the
// output and the clip, rows biased to 0x00 and 0xFF; the bits around the
// rectangle must keep their values.
TEST(Kernels, ClipMaskCombineMatchesTheReference) {
  // Reads one bit of a buffer with 16-byte rows, most significant bit first.
  auto bit = [](const std::vector<uint8_t>& v, int32_t row, int32_t x) {
    return (v[static_cast<size_t>(row * 16 + (x >> 3))] >> (7 - (x & 7))) & 1;
  };
  for (uint32_t i = 0; i < 500; ++i) {
    SCOPED_TRACE(i);
    // Each iteration seeds its own generator with i, so a failing iteration can be rerun on its
    // own.
    std::mt19937 rng(i);
    auto pick = [&](int32_t n) { return static_cast<int32_t>(rng() % static_cast<uint32_t>(n)); };
    // Up to 70 wide at x up to 39 reaches bit 108, and y up to 2 plus height up to 4 reaches row
    // 5. Both lie inside the 16 x 8 byte buffers.
    const int32_t width = 1 + pick(70), height = 1 + pick(4);
    const int32_t x = pick(40), y = pick(3), clipX = pick(40), clipY = pick(3);
    const bool withSource = pick(2) == 0;
    auto bytes = [&] {
      std::vector<uint8_t> v(16 * 8);
      // About a third of the bytes are 0xFF, a third 0 and a third random, so whole-byte runs and
      // mixed bytes both occur.
      for (uint8_t& b : v) b = pick(3) == 0 ? 0xFF : pick(2) == 0 ? 0 : static_cast<uint8_t>(rng());
      return v;
    };
    const std::vector<uint8_t> source = bytes(), clip = bytes(), before = bytes();
    std::vector<uint8_t> want = before;
    for (int32_t j = 0; j < height; ++j)
      for (int32_t k = 0; k < width; ++k) {
        // Reference: a bit is set only if the clip bit is set and, when there is a source, the
        // source bit is set too; otherwise it is cleared. Bits outside the rectangle keep their
        // value from before.
        int on = bit(clip, clipY + j, clipX + k) & (withSource ? bit(source, y + j, x + k) : 1);
        uint8_t& b = want[static_cast<size_t>((y + j) * 16 + ((x + k) >> 3))];
        const auto m = static_cast<uint8_t>(0x80 >> ((x + k) & 7));
        b = static_cast<uint8_t>(on ? b | m : b & ~m);
      }
    for (bool fast : {true, false}) {
      // Each path starts from its own copy of the same initial output.
      std::vector<uint8_t> out = before;
      SetPixelFastPaths(fast);
      CombineClipMask(withSource ? source.data() : nullptr, 16, nullptr, 0, clip.data(), 16, clipX,
                      clipY, out.data(), 16, nullptr, 0, x, y, width, height);
      // Turned back on at once, so the tests that follow run with fast paths on.
      SetPixelFastPaths(true);
      EXPECT_EQ(out, want) << (fast ? "fast " : "bits ") << width << "x" << height << " at " << x
                           << "," << y << " clip " << clipX << "," << clipY;
    }
  }
}

TEST(Kernels, RadialSweepCopiesColumnsByAngle) {
  // 4 x 2 source (columns 0..3 and 10..13) into an 8 x 2 destination; four
  // quarter-turn steps. Destination column of step k is base - 3 + k.
  uint32_t src[8] = {0, 1, 2, 3, 10, 11, 12, 13}, dst[16] = {};
  uint8_t salpha[8] = {255, 255, 0, 255, 255, 255, 255, 255}, dalpha[16];
  std::memset(dalpha, 9, sizeof(dalpha));
  const double q4 = 3.14159265358979323846 / 2;
  // Divided by a quarter turn, the angles are -2.5, -1.5, -0.5 and 0.5, which truncate to -2, -1,
  // 0, 0. Source column = base + that value: with base 3 this gives 1, 2, 3, 3.
  const double angles[4] = {-2.5 * q4, -1.5 * q4, -0.5 * q4, 0.5 * q4};  // trunc: -2 -1 0 0
  RadialSweepRequest q{};
  q.source = reinterpret_cast<uint8_t*>(src);
  q.dest = reinterpret_cast<uint8_t*>(dst);
  q.sourceAlpha = salpha;
  q.destAlpha = dalpha;
  q.sourceRowLength = q.sourceAlphaRowBytes = q.sourceWidth = 4;
  q.destRowLength = q.destAlphaRowBytes = q.destWidth = 8;
  q.sourceHeight = q.destHeight = 2;
  q.bytesPerPixel = 4;
  q.angles = angles;
  q.steps = 4;
  q.columns = 1;
  q.base = 3;  // source columns 1 2 3 3 to destination columns 0 1 2 3
  RadialSweepKernel(&q);
  EXPECT_EQ(q.copiedLines, 4);
  EXPECT_EQ(q.firstDest, 0);
  EXPECT_EQ(q.outBase, 3);
  // Row 0 destination column 1 stays 0, because source column 2 has alpha 0 there. Row 1 has no
  // zero alpha, so it is copied in full.
  const uint32_t want[16] = {1, 0, 3, 3, 0, 0, 0, 0, 11, 12, 13, 13, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(dst, want, sizeof(want)));
  EXPECT_EQ(dalpha[1], 0);  // source alpha 0: pixel skipped, alpha cleared
  EXPECT_EQ(dalpha[9], 255);
  // Column 4 lies beyond the four columns written, so its 9 stays.
  EXPECT_EQ(dalpha[4], 9);
  // With base 0 the destination columns are -3 to 0, so only step 3 lands. It copies source column
  // 0 (value 0) over the 1 written by the first run.
  q.base = 0;  // only the last step lands (source column 0, destination 0)
  RadialSweepKernel(&q);
  EXPECT_EQ(q.copiedLines, 1);
  EXPECT_EQ(q.firstDest, 0);
  EXPECT_EQ(dst[0], 0u);
  // Destination columns -8 to -5 are all off the image, so nothing is copied.
  q.base = -5;
  RadialSweepKernel(&q);
  EXPECT_EQ(q.copiedLines, 0);
  EXPECT_EQ(q.firstDest, -100000);
}

// --- flood fill ---

struct Grid {
  int w, h;
  std::vector<uint32_t> px;
  // '#' becomes border black, 'f' the fill colour red, and any other character white. All rows
  // must be as long as the first.
  Grid(const char* const* rows, int h_) : w(static_cast<int>(std::strlen(rows[0]))), h(h_) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        px.push_back(rows[y][x] == '#' ? 0x000000 : rows[y][x] == 'f' ? 0xFF0000 : 0xFFFFFF);
  }
  // Maps pixels back to characters; any value other than border or fill prints as '.'.
  std::string row(int y) const {
    std::string s;
    for (int x = 0; x < w; ++x)
      s += px[y * w + x] == 0 ? '#' : px[y * w + x] == 0xFF0000 ? 'f' : '.';
    return s;
  }
  ErrorCode fill(int x, int y) {
    // Border 0x000000 and fill 0xFF0000 on a w x h grid whose rows are w pixels long. The compare
    // mask 0x00FFFFFF makes only the low three bytes count.
    FloodFillRequest q{reinterpret_cast<uint8_t*>(px.data()), w, h, w, 0x000000, 0xFF0000, 0, 0};
    return FloodFillSpan(&q, x, y, 0x00FFFFFF);
  }
};

TEST(FloodFill, EdgeCases) {
  // Each case is a 4 x 4 grid, a start point and the expected grid. The cases cover: a start on
  // the border (nothing changes); areas that touch only at a corner, which stay apart; a start
  // already of the fill colour, which still spreads; a fill that passes through fill-coloured
  // pixels; and an area reached both above and below the start row.
  struct Case {
    const char* name;
    const char* rows[4];
    int x, y;
    const char* want[4];
  } cases[] = {
      {"border start changes nothing",
       {"#..", "...", "...", "..."},
       0,
       0,
       {"#..", "...", "...", "..."}},
      {"corner-touching areas stay apart",
       {"..#.", "..#.", "##..", "...."},
       0,
       0,
       {"ff#.", "ff#.", "##..", "...."}},
      {"start already of the fill colour fills on",
       {"f.#.", "###.", "....", "...."},
       0,
       0,
       {"ff#.", "###.", "....", "...."}},
      {"fill crosses fill pixels but does not seed from them",
       {".f.#", "####", "....", "...."},
       2,
       0,
       {"fff#", "####", "....", "...."}},
      {"area above and below",
       {"..#.", ".##.", "....", "#..#"},
       3,
       0,
       {"ff#f", "f##f", "ffff", "#ff#"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Grid g(c.rows, 4);
    // 0 is the success code.
    EXPECT_EQ(g.fill(c.x, c.y), 0);
    for (int y = 0; y < 4; ++y) EXPECT_EQ(g.row(y), c.want[y]) << "row " << y;
  }
}

TEST(FloodFill, BorderWithOtherAlphaIsStillBorder) {
  // The middle pixel has a non-zero top byte but zero RGB. The compare mask for format 10 ignores
  // the top byte, so the pixel still counts as border and stops the fill at x = 1.
  uint32_t px[3] = {0xFFFFFF, 0xAA000000, 0xFFFFFF};
  FloodFillRequest q{reinterpret_cast<uint8_t*>(px), 3, 1, 3, 0x000000, 0x0000FF, 0, 0};
  EXPECT_EQ(FloodFillSpan(&q, 0, 0, FloodCompareMask(10)), 0);
  EXPECT_EQ(px[0], 0x0000FFu);
  EXPECT_EQ(px[1], 0xAA000000u);
  EXPECT_EQ(px[2], 0xFFFFFFu);
  // Format 11 ignores the low byte instead.
  EXPECT_EQ(FloodCompareMask(11), 0xFFFFFF00u);
  // The 16-bit variant takes no compare mask. Starting at x = 2, the border at x = 1 stops it, so
  // pixel 0 keeps its 1.
  uint16_t p16[3] = {1, 0, 1};
  FloodFillRequest q16{reinterpret_cast<uint8_t*>(p16), 3, 1, 3, 0, 7, 0, 0};
  EXPECT_EQ(FloodFillSpan16(&q16, 2, 0), 0);
  EXPECT_EQ(p16[0], 1);
  EXPECT_EQ(p16[2], 7);
}

TEST(FloodFill, SerpentineAreaNeedsNoCallStack) {
  // A comb of one-pixel corridors: every run is its own nesting level, so a
  // recursive fill would go thousands of frames deep.
  const int w = 101, h = 8001;
  std::vector<uint32_t> px(static_cast<size_t>(w) * h, 0xFFFFFF);
  for (int y = 1; y < h; y += 2)
    for (int x = 0; x < w; ++x)
      if ((y / 2) % 2 == 0 ? x != w - 1 : x != 0) px[static_cast<size_t>(y) * w + x] = 0;
  FloodFillRequest q{reinterpret_cast<uint8_t*>(px.data()), w, h, w, 0, 0x00FF00, 0, 0};
  EXPECT_EQ(FloodFillSpan(&q, 0, 0, 0x00FFFFFF), 0);
  // Every pixel must be either wall (0) or filled, so any white left means the corridor was not
  // followed to its end.
  for (size_t i = 0; i < px.size(); ++i) ASSERT_NE(px[i], 0xFFFFFFu) << i;
}

TEST(FloodFill, StackThatCannotGrowReportsMemory) {
  // 2 x 300 comb: the seeds nest about 150 deep, past the stack's first block.
  const int w = 3, h = 301;
  for (uint64_t failAt : {1, 2}) {
    SCOPED_TRACE(failAt);
    std::vector<uint32_t> px(static_cast<size_t>(w) * h, 0xFFFFFF);
    for (int y = 1; y < h; y += 2) px[static_cast<size_t>(y) * w + ((y / 2) % 2 == 0 ? 0 : 2)] = 0;
    for (int y = 1; y < h; y += 2) px[static_cast<size_t>(y) * w + 1] = 0;
    FloodFillRequest q{reinterpret_cast<uint8_t*>(px.data()), w, h, w, 0, 0x00FF00, 0, 0};
    // Arms allocation failure for the count given by failAt.
    SetAllocFailure(failAt, true);
    ErrorCode err = FloodFillSpan(&q, 0, 0, 0x00FFFFFF);
    // Disarmed before the assertion, so a failing EXPECT cannot leave allocations failing for
    // later tests.
    SetAllocFailure(0, false);
    EXPECT_EQ(err, ERR_MEM);
  }
}

// --- scaling ---

struct ScaleCase {
  const char* name;
  int sw, sh, dw, dh, smooth;
  std::vector<uint32_t> src;
  std::vector<uint32_t> want;
};

TEST_P(BothPaths, ScalingPositions) {
  // n times a, then n times b.
  auto runs = [](uint32_t a, uint32_t b, size_t n) {
    std::vector<uint32_t> v(2 * n, a);
    std::fill(v.begin() + static_cast<ptrdiff_t>(n), v.end(), b);
    return v;
  };
  // Nearest takes source index i * source / destination, rounded down. For example, 3 to 2 gives 0
  // and 1 (1.5 rounded down), and 2 to 4 gives 0, 0, 1, 1. The bilinear midpoint of 0xFF0000FF and
  // 0x0000FF00 is 0x7F in every byte that differs.
  const ScaleCase cases[] = {
      {"nearest 3 to 2 takes columns 0 and 1", 3, 1, 2, 1, 0, {10, 20, 30}, {10, 20}},
      {"nearest 2 to 4 repeats columns", 2, 1, 4, 1, 0, {10, 20}, {10, 10, 20, 20}},
      {"nearest rows take row j x 3 / 2", 1, 3, 1, 2, 0, {1, 2, 3}, {1, 2}},
      // Destination i samples i x source / destination exactly: at 1.5 and
      // at 10 a rounded-down fixed-point step would sample the column
      // before at 3 and at 10.
      {"nearest by 1.5 from 4 to 6", 4, 1, 6, 1, 0, {1, 2, 3, 4}, {1, 1, 2, 3, 3, 4}},
      {"nearest by 10 repeats every column ten times", 2, 1, 20, 1, 0, {5, 6}, runs(5, 6, 10)},
      {"nearest by 25 repeats every row 25 times", 1, 2, 1, 50, 0, {7, 8}, runs(7, 8, 25)},
      {"bilinear 2x1 to 3x1 gives the midpoint",
       2,
       1,
       3,
       1,
       1,
       {0xFF0000FF, 0x0000FF00},
       {0xFF0000FF, 0x7F007F7F, 0x0000FF00}},
      {"bilinear rows", 1, 2, 1, 3, 1, {0x00000000, 0x00FFFFFF}, {0, 0x007F7F7F, 0x00FFFFFF}},
      {"bilinear to width 1 samples column 0", 3, 1, 1, 1, 1, {5, 6, 7}, {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shrinking with resize keeps the capacity, so the 8 extra words stay allocated past the end,
    // and the comparison covers only the wanted size.
    std::vector<uint32_t> dst(c.want.size() + 8, 0xDEADBEEF);  // vector kernels need room
    dst.resize(c.want.size());
    // The position tables have one entry more than the destination size in each direction.
    std::vector<int64_t> xt(c.dw + 1), yt(c.dh + 1);
    ScaleRequest q{};
    q.source = reinterpret_cast<const uint8_t*>(c.src.data());
    q.dest = reinterpret_cast<uint8_t*>(dst.data());
    q.sourceWidth = c.sw;
    q.sourceHeight = c.sh;
    q.destWidth = c.dw;
    q.destHeight = c.dh;
    q.sourceRowLength = c.sw;
    q.destRowLength = c.dw;
    q.smooth = c.smooth;
    q.format = 10;
    q.bytesPerPixel = 4;
    q.xTable = xt.data();
    q.yTable = yt.data();
    ScaleBitmapNearest(&q);
    EXPECT_EQ(dst, c.want);
  }
}

TEST(Scaling, SmoothTablePositions) {
  uint32_t src[2] = {0, 0}, dst[3];
  int64_t xt[4], yt[2];
  ScaleRequest q{};
  q.source = reinterpret_cast<uint8_t*>(src);
  q.dest = reinterpret_cast<uint8_t*>(dst);
  q.sourceWidth = 2;
  q.sourceHeight = 1;
  q.destWidth = 3;
  q.destHeight = 1;
  q.sourceRowLength = 2;
  q.destRowLength = 3;
  q.smooth = 1;
  q.format = 10;
  q.bytesPerPixel = 4;
  q.xTable = xt;
  q.yTable = yt;
  // Smooth positions are 16.16 fixed point stepping (2 - 1) / (3 - 1) = 0.5 per column: 0, 32768,
  // 65536, and the extra fourth entry at 1.5 = 3 * 32768.
  ScaleBitmapNearest(&q);
  EXPECT_EQ(xt[0], 0);
  EXPECT_EQ(xt[1], 32768);
  EXPECT_EQ(xt[2], 65536);
  EXPECT_EQ(xt[3], 3 * 32768);
}

TEST_P(BothPaths, NearestOverWideSourcesUses64BitPositions) {
  // Source 50,000 wide to 5: i * step passes 2^31 at i = 4.
  const int sw = 50000;
  std::vector<uint32_t> src(sw);
  for (int i = 0; i < sw; ++i) src[i] = static_cast<uint32_t>(i);
  std::vector<uint8_t> alpha(sw);
  // Each alpha byte is i / 10000, so destination pixel i must carry alpha i when it samples source
  // column i * 10000.
  for (int i = 0; i < sw; ++i) alpha[i] = static_cast<uint8_t>(i / 10000);
  uint32_t dst[5];
  uint8_t dalpha[8];
  // No position tables are given here, unlike in ScalingPositions.
  ScaleRequest q{};
  q.source = reinterpret_cast<uint8_t*>(src.data());
  q.dest = reinterpret_cast<uint8_t*>(dst);
  q.sourceAlpha = alpha.data();
  q.destAlpha = dalpha;
  q.sourceWidth = sw;
  q.sourceHeight = 1;
  q.destWidth = 5;
  q.destHeight = 1;
  q.sourceRowLength = sw;
  q.destRowLength = 5;
  q.sourceAlphaRowBytes = sw;
  q.destAlphaRowBytes = 8;
  q.format = 10;
  q.bytesPerPixel = 4;
  ScaleBitmapNearest(&q);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(dst[i], static_cast<uint32_t>(i * 10000)) << i;
    EXPECT_EQ(dalpha[i], i) << i;
  }
}

TEST(Scaling, FastKernelsFallBackWhenScratchIsRefused) {
  std::vector<uint32_t> src(16 * 4);
  // The multiplier wraps modulo 2^32, so neighbouring pixels differ in every byte.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint32_t>(i * 0x01030507u);
  for (int smooth : {0, 1}) {
    SCOPED_TRACE(smooth);
    std::vector<uint32_t> a(37 * 9), b(37 * 9);
    ScaleRequest q{};
    q.source = reinterpret_cast<uint8_t*>(src.data());
    q.sourceWidth = 16;
    q.sourceHeight = 4;
    q.destWidth = 37;
    q.destHeight = 9;
    q.sourceRowLength = 16;
    q.destRowLength = 37;
    q.smooth = smooth;
    q.format = 10;
    q.bytesPerPixel = 4;
    q.dest = reinterpret_cast<uint8_t*>(a.data());
    ScaleBitmapNearest(&q);
    q.dest = reinterpret_cast<uint8_t*>(b.data());
    // The second run arms allocation failure and must still give the same bytes as the first run,
    // once nearest and once smooth.
    SetAllocFailure(1, true);
    ScaleBitmapNearest(&q);
    SetAllocFailure(0, false);
    EXPECT_EQ(a, b);
  }
}

// No pixel pointers are set, only the masks. Each of the 4 source bits fills two destination bits,
// so 1010 becomes 11001100 = 0xCC, and the second byte, beyond the 8-pixel width, keeps 0xFF.
TEST(Scaling, MaskAloneWhenThereAreNoPixels) {
  const uint8_t smask[2] = {0xA0, 0};  // 1 0 1 0
  uint8_t dmask[2] = {0x00, 0xFF};
  ScaleRequest q{};
  q.sourceMask = smask;
  q.destMask = dmask;
  q.sourceWidth = 4;
  q.sourceHeight = 1;
  q.destWidth = 8;
  q.destHeight = 1;
  q.sourceMaskRowBytes = q.destMaskRowBytes = 2;
  q.bytesPerPixel = 4;
  ScaleBitmapNearest(&q);
  EXPECT_EQ(dmask[0], 0xCC);
  EXPECT_EQ(dmask[1], 0xFF);
}

}  // namespace
