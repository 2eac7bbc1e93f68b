// Brush records and brush transforms: transforms of a small PNG compared
// with ImageMagick, deferred picture parts, the busy count and freeing,
// creation edge cases, the attribute reader and the commands' errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "draw/draw_private.h"
#include "plugins/hostapi.h"
#include "plugins/plugin_private.h"
#include "tests/support/harness.h"

namespace {

// Every test of this fixture runs the convert program at this path through the shell; SetUp skips
// the test when it is not executable, so Reference and SetUp can rely on it.
constexpr const char* CONVERT = "/usr/bin/convert";

// Runs the command and returns its standard output.
std::string Capture(const std::string& command) {
  // Reads the command's whole output in chunks of up to 4096 bytes until fread returns 0. A failed
  // popen gives an empty string, and the exit status is ignored, so callers see a failed command
  // only as missing output.
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// A 5 x 3 PNG of distinct opaque colours, made once per test.
class BrushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves dir empty, which TearDown checks before removing anything.
    if (access(CONVERT, X_OK) != 0) GTEST_SKIP() << "ImageMagick is not installed";
    char pattern[] = "/tmp/qm-brush-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    png = dir + "/fixture.png";
    std::string rgb;
    // Fifteen pixels of three bytes each, row by row for 5 x 3. For example, pixel 2 is 34, 229,
    // 142. The channels change with i, so a pixel moved by a wrong transform shows up in the
    // comparison.
    for (int i = 0; i < 15; ++i) {
      rgb += static_cast<char>(i * 17);
      rgb += static_cast<char>(255 - i * 13);
      rgb += static_cast<char>((i * 71) & 255);
    }
    // rgb:- makes convert read raw bytes from standard input, and -size and -depth give their
    // layout. A zero from pclose means convert wrote the PNG.
    FILE* pipe = popen((std::string(CONVERT) + " -size 5x3 -depth 8 rgb:- " + png).c_str(), "w");
    ASSERT_NE(pipe, nullptr);
    fwrite(rgb.data(), 1, rgb.size(), pipe);
    ASSERT_EQ(pclose(pipe), 0);
  }
  void TearDown() override {
    // Only a directory made by SetUp is removed; a skipped test has none.
    if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
  }

  // The fixture as ImageMagick turns it: 0xRRGGBB pixels row by row.
  std::vector<uint32_t> Reference(const std::string& operation, int* width, int* height) {
    // The first run prints only the result's size, which fills width and height. The second run
    // dumps raw RGB, packed three bytes at a time into 0xRRGGBB. A trailing partial triple is
    // dropped by i + 2 < size. If convert fails, width and height keep the caller's values and the
    // pixels come back empty.
    std::string size =
        Capture(std::string(CONVERT) + " " + png + " " + operation + " -format '%w %h' info:");
    std::sscanf(size.c_str(), "%d %d", width, height);
    std::string raw = Capture(std::string(CONVERT) + " " + png + " " + operation + " rgb:-");
    std::vector<uint32_t> pixels;
    for (size_t i = 0; i + 2 < raw.size(); i += 3)
      pixels.push_back(static_cast<uint8_t>(raw[i]) << 16 | static_cast<uint8_t>(raw[i + 1]) << 8 |
                       static_cast<uint8_t>(raw[i + 2]));
    return pixels;
  }

  // Brush `number` made from the fixture through a deferred picture part
  // covering the whole picture, realised as the first display does.
  BrushObject* LoadFixture(int32_t number) {
    PictureRequest request{};
    PictureResult result{};
    // Returns null if opening, adding the part or realising fails. The handle is released before
    // RealizeDeferredBrushes, and the brush is still realised with pixels afterwards.
    if (OpenPictureHandle(png.c_str(), nullptr, &request, &result) != ERR_NONE) return nullptr;
    ObjectId id{nullptr, number};
    BrushObject* brush = nullptr;
    ErrorCode e = AddDeferredBrush(&id, 0, result.handle, 0, 0, 5, 3, -1, 0, 0, &brush);
    ReleasePictureHandle(result.handle);
    if (e || RealizeDeferredBrushes(0, 0) != ERR_NONE) return nullptr;
    return brush;
  }

  std::string dir, png;
};

std::vector<uint32_t> PixelsOf(const BrushObject* b) {
  std::vector<uint32_t> out;
  // Row by row, with the top byte masked off, so the result compares directly with Reference's
  // 0xRRGGBB words.
  for (int y = 0; y < b->height; ++y)
    for (int x = 0; x < b->width; ++x)
      out.push_back(ReadBitmapPixel(b->bitmap, x, y, 0) & 0xFFFFFF);
  return out;
}

TEST_F(BrushTest, TransformsMatchImageMagick) {
  PlayerHarness h;
  struct Case {
    const char* command;
    std::vector<double> arguments;  // after the brush id
    const char* reference;
  };
  // RotateBrush by 90 matches ImageMagick's -rotate -90, and ImageMagick turns clockwise for
  // positive angles. The last case's negative y scale of 3 triples the height and flips
  // vertically.
  const Case cases[] = {
      {"RotateBrush", {90}, "-rotate -90"},
      {"RotateBrush", {180}, "-rotate 180"},
      {"TransformBrush", {-1, 0, 0, 1}, "-flop"},
      {"TransformBrush", {1, 0, 0, -1}, "-flip"},
      {"ScaleBrush", {10, 6}, "-sample 200%"},
      // Mirrors along the axes, scaled or not, of a matrix and of a turn.
      {"TransformBrush", {-1, 0, 0, -1}, "-rotate 180"},
      {"TransformBrush", {-2, 0, 0, 2}, "-sample 200% -flop"},
      {"RotateBrush", {180, 2, 2}, "-sample 200% -rotate 180"},
      {"RotateBrush", {0, 1, -3}, "-sample 100%x300% -flip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " like " + c.reference);
    // Each case loads brush 1 afresh and frees it at the end, so the transforms never build on one
    // another.
    BrushObject* brush = LoadFixture(1);
    ASSERT_NE(brush, nullptr);
    VmPushNumber(h.L, 1);
    for (double a : c.arguments) VmPushNumber(h.L, a);
    // The count is the brush id plus the case's arguments.
    ASSERT_EQ(h.Call(c.command, 1 + static_cast<int>(c.arguments.size())), ERR_NONE);
    VmSetTop(h.L, 0);
    int width = 0, height = 0;
    std::vector<uint32_t> expected = Reference(c.reference, &width, &height);
    // The sizes are asserted first, so a wrong size stops the case before a pixel comparison of
    // mismatched lengths.
    ASSERT_EQ(brush->width, width);
    ASSERT_EQ(brush->height, height);
    EXPECT_EQ(PixelsOf(brush), expected);
    ASSERT_EQ(FreeBrushObject(h.L, ObjectId{nullptr, 1}, 1), ERR_NONE);
  }
}

TEST_F(BrushTest, DeferredPartBecomesItsOwnBrush) {
  PlayerHarness h;
  PictureRequest request{};
  PictureResult result{};
  ASSERT_EQ(OpenPictureHandle(png.c_str(), nullptr, &request, &result), ERR_NONE);
  ObjectId id{nullptr, 7};
  BrushObject* brush = nullptr;
  ASSERT_EQ(AddDeferredBrush(&id, 0, result.handle, 1, 1, 3, 2, -1, 0, 0, &brush), ERR_NONE);
  // A part at x 3 with width 3 would reach column 6 of a 5-wide picture, so it is refused.
  EXPECT_EQ(AddDeferredBrush(&id, 0, result.handle, 3, 1, 3, 2, -1, 0, 0, nullptr),
            ERR_COORDSRANGE);
  // The picture's pixels are copied before the handle is released, so the expected values do not
  // depend on the handle staying alive.
  const std::vector<uint32_t> whole(GetPictureHandlePixels(result.handle),
                                    GetPictureHandlePixels(result.handle) + 15);
  ReleasePictureHandle(result.handle);
  // Until realised, the brush has no bitmap and still carries the whole picture's width of 5.
  EXPECT_EQ(brush->bitmap, nullptr);
  EXPECT_EQ(brush->width, 5);
  ASSERT_EQ(RealizeDeferredBrushes(0, 0), ERR_NONE);
  EXPECT_EQ(brush->width, 3);
  EXPECT_EQ(brush->height, 2);
  EXPECT_EQ(brush->rowLength, 3);
  EXPECT_EQ(brush->picture, nullptr);
  std::vector<uint32_t> part;
  for (int y = 1; y < 3; ++y)
    for (int x = 1; x < 4; ++x) part.push_back(whole[y * 5 + x] & 0xFFFFFF);
  EXPECT_EQ(PixelsOf(brush), part);
}

TEST(Brushes, BusyBrushFreedByScriptGoesAtItsRelease) {
  PlayerHarness h;
  ObjectId id{nullptr, 4};
  BrushObject* brush = nullptr;
  ASSERT_EQ(CreateBrushObject(&id, 0, 4, 4, 0xFF0000, 1, 0, 0, 0, 0, 0, nullptr, &brush), ERR_NONE);
  HoldBrush(brush);
  VmPushNumber(h.L, 1);
  VmPushNumber(h.L, 90);
  // A missing id gives ERR_FINDBRUSH, which is kept apart from the held brush's ERR_LOCKEDOBJ
  // checked next.
  EXPECT_EQ(h.Call("RotateBrush", 2), ERR_FINDBRUSH);  // brush 1 does not exist
  VmSetTop(h.L, 0);
  VmPushNumber(h.L, 4);
  VmPushNumber(h.L, 90);
  EXPECT_EQ(h.Call("RotateBrush", 2), ERR_LOCKEDOBJ);
  VmSetTop(h.L, 0);
  VmPushNumber(h.L, 4);
  ASSERT_EQ(h.Call("FreeBrush", 1), ERR_NONE);
  VmSetTop(h.L, 0);
  BrushObject* found = nullptr;
  // After FreeBrush the brush can no longer be found by id, yet it stays in the brush list (count
  // 1) until ReleaseBrush removes it.
  EXPECT_EQ(GetBrushObject(h.L, id, &found, 0), ERR_FINDBRUSH);
  EXPECT_EQ(CountObjectList(drawContext.brushes.first), 1);
  ReleaseBrush(brush);
  EXPECT_EQ(drawContext.brushes.first, nullptr);
}

TEST(Brushes, CreationCases) {
  PlayerHarness h;
  ObjectId id{nullptr, 0};
  BrushObject* b = nullptr;
  // A made mask is all visible, or all clear with clear; its key is the
  // mask key.
  ASSERT_EQ(CreateBrushObject(&id, 1, 9, 2, 0x123456, 1, 1, 0, 0, 0, 0, nullptr, &b), ERR_NONE);
  EXPECT_EQ(b->keyColour, BRUSH_MASK_KEY);
  EXPECT_EQ(ReadBitmapPixel(b->mask, 8, 1, 1), 1u);
  EXPECT_EQ(ReadBitmapPixel(b->bitmap, 3, 1, 0) & 0xFFFFFF, 0x123456u);
  ASSERT_EQ(CreateBrushObject(&id, 1, 9, 2, 0, 1, 0, 1, 0, 0, 0, nullptr, &b), ERR_NONE);
  EXPECT_EQ(ReadBitmapPixel(b->mask, 8, 1, 1), 0u);

  // Caller's pixels: a row length below the width is refused; bit 1 makes
  // the mask from the key colour.
  const uint32_t pixels[6] = {0xFF00FF00, 0xFFFF0000, 0, 0xFF00FF00, 0xFF00FF00, 0};
  // The second field is the row length in pixels: 1 is below the width of 2, so it is refused.
  // With 3, row 1 starts at pixels[3].
  BrushPixels shortRows{pixels, 1, 0, 0};
  EXPECT_EQ(CreateBrushFromPixels(h.L, &id, 1, 2, 2, &shortRows, &b), ERR_WRONGUSAGE);
  BrushPixels keyed{pixels, 3, 0x00FF00, 2};
  ASSERT_EQ(CreateBrushFromPixels(h.L, &id, 1, 2, 2, &keyed, &b), ERR_NONE);
  ASSERT_NE(b->mask, nullptr);
  // Pixel (0, 0) is 0xFF00FF00, whose colour equals the key 0x00FF00, so its mask bit is 0. Pixel
  // (1, 0) is red, so its mask bit is 1.
  EXPECT_EQ(ReadBitmapPixel(b->mask, 0, 0, 1), 0u);
  EXPECT_EQ(ReadBitmapPixel(b->mask, 1, 0, 1), 1u);
  EXPECT_EQ(ReadBitmapPixel(b->bitmap, 1, 0, 0) & 0xFFFFFF, 0xFF0000u);
}

TEST(Brushes, TransformCommandErrorsAndLimits) {
  PlayerHarness h;
  ObjectId id{nullptr, 2};
  BrushObject* b = nullptr;
  ASSERT_EQ(CreateBrushObject(&id, 0, 5, 3, 0xFFFFFF, 0, 0, 0, 0, 0, 0, nullptr, &b), ERR_NONE);
  struct Case {
    const char* command;
    std::vector<double> arguments;
    const char* text;  // a size argument given as text
    ErrorCode expected;
    int width, height;
  };
  // The cases act on brush 2 in turn, and sizes carry over. 10% of width 5 is 0.5, which gives 1,
  // so the brush is 1 x 3. Scaling to width 10 with the aspect kept gives 10 x 30. Rotating by 90
  // at 0.1 gives 1 x 3 turned to 3 x 1. From 1 x 8, a y scale of -0.01 gives 0.08, which becomes
  // 1.
  const Case cases[] = {
      {"RotateBrush", {0, 0}, nullptr, ERR_WRONGUSAGE, 5, 3},
      {"TransformBrush", {0, 1, 1, 1}, nullptr, ERR_WRONGUSAGE, 5, 3},
      {"RotateBrush", {0}, nullptr, ERR_NONE, 5, 3},
      {"ScaleBrush", {0, 3}, nullptr, ERR_BADDIMENSIONS, 5, 3},
      {"ScaleBrush", {KEEPASPRAT, KEEPASPRAT}, nullptr, ERR_WRONGUSAGE, 5, 3},
      {"ScaleBrush", {3}, "10%", ERR_NONE, 1, 3},  // half a pixel gives 1
      {"ScaleBrush", {10, KEEPASPRAT}, nullptr, ERR_NONE, 10, 30},
      {"RotateBrush", {90, 0.1, 0.1}, nullptr, ERR_NONE, 3, 1},
      // Only a scale of exactly 0 is refused: less than a pixel gives 1.
      {"ScaleBrush", {6, 4}, nullptr, ERR_NONE, 6, 4},
      {"RotateBrush", {0, 0.001, 1}, nullptr, ERR_NONE, 1, 4},
      {"ScaleBrush", {6, 4}, nullptr, ERR_NONE, 6, 4},
      {"RotateBrush", {30, 1e-6, 1e-6}, nullptr, ERR_NONE, 1, 1},
      {"ScaleBrush", {6, 4}, nullptr, ERR_NONE, 6, 4},
      {"TransformBrush", {0.001, 0, 0, 2}, nullptr, ERR_NONE, 1, 8},
      {"TransformBrush", {-1e-9, 0, 0, -0.01}, nullptr, ERR_NONE, 1, 1},
      {"TransformBrush", {1, 0, 0, 0}, nullptr, ERR_WRONGUSAGE, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    VmPushNumber(h.L, 2);
    // The text size argument goes right after the brush id, before any numbers.
    if (c.text) VmPushString(h.L, c.text);
    for (double a : c.arguments) VmPushNumber(h.L, a);
    EXPECT_EQ(h.Call(c.command, 1 + (c.text ? 1 : 0) + static_cast<int>(c.arguments.size())),
              c.expected);
    VmSetTop(h.L, 0);
    EXPECT_EQ(b->width, c.width);
    EXPECT_EQ(b->height, c.height);
  }
}

TEST(Brushes, AttributeReader) {
  PlayerHarness h;
  ObjectId id{nullptr, 3};
  BrushObject* b = nullptr;
  ASSERT_EQ(CreateBrushObject(&id, 0, 6, 2, 0, 1, 0, 0, 0, 0, 0, nullptr, &b), ERR_NONE);
  AttributeReader reader = FindAttributeReader(OBJTYPE_BRUSH);
  ASSERT_NE(reader, nullptr);
  struct Case {
    int32_t attribute;
    double expected;
  };
  const Case cases[] = {{ATTRWIDTH, 6},
                        {ATTRHEIGHT, 2},
                        {ATTRHASMASK, 1},
                        {ATTRHASALPHA, 0},
                        {ATTRHARDWARE, 0},
                        {ATTRCOUNT, 1},
                        {ATTRTRANSPARENTCOLOR, static_cast<double>(BRUSH_MASK_KEY)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attribute);
    // The stack is cleared on each round, so index -1 holds this round's result.
    VmSetTop(h.L, 0);
    VmPushNumber(h.L, OBJTYPE_BRUSH);
    VmPushNumber(h.L, 3);
    VmPushNumber(h.L, c.attribute);
    // The reader is called directly with type, id and attribute on the stack and must push one
    // value.
    ASSERT_EQ(reader(h.L, c.attribute), 1);
    EXPECT_EQ(VmToNumber(h.L, -1), c.expected);
    // The same through the script's attribute query.
    VmSetTop(h.L, 0);
    VmPushNumber(h.L, OBJTYPE_BRUSH);
    VmPushNumber(h.L, 3);
    VmPushNumber(h.L, c.attribute);
    ASSERT_EQ(h.Call("GetAttribute", 3), ERR_NONE);
    EXPECT_EQ(VmToNumber(h.L, -1), c.expected);
  }
  struct Failure {
    int32_t brush, attribute;
    ErrorCode expected;
  };
  for (const Failure& f :
       {Failure{3, ATTRFONTNAME, ERR_UNKNOWNATTR}, Failure{9, ATTRWIDTH, ERR_FINDBRUSH}}) {
    VmSetTop(h.L, 0);
    VmPushNumber(h.L, OBJTYPE_BRUSH);
    VmPushNumber(h.L, f.brush);
    VmPushNumber(h.L, f.attribute);
    EXPECT_EQ(h.Call("GetAttribute", 3), f.expected);
  }
}

}  // namespace

namespace {

// Plug-ins make and free brushes through the host API's graphics slots.
TEST(Brushes, HostApiSlots) {
  PlayerHarness h;
  const PluginHostApi* api = GetPluginHostApi();
  // The slots hold generic function pointers. Each is cast through void (*)() to its typed
  // signature.
  auto create = reinterpret_cast<QmCreateBrushFromPixelsFunc>(
      reinterpret_cast<void (*)()>(api->graphics->slot[QM_GFX_CREATEBRUSHFROMPIXELS]));
  auto freeBrush = reinterpret_cast<QmFreeBrushFunc>(
      reinterpret_cast<void (*)()>(api->graphics->slot[QM_GFX_FREEBRUSH]));
  const uint32_t pixels[4] = {0x80FF0000, 0xFF00FF00, 0x000000FF, 0xFFFFFFFF};
  QmBrushPixels alpha{pixels, 2, 0, 1};
  QmBrushPixels shortRows{pixels, 1, 0, 0};
  EXPECT_EQ(create(nullptr, 5, 2, 2, &shortRows), ERR_WRONGUSAGE);
  ASSERT_EQ(create(nullptr, 5, 2, 2, &alpha), ERR_NONE);
  BrushObject* b = nullptr;
  ASSERT_EQ(GetBrushObject(h.L, ObjectId{nullptr, 5}, &b, 0), ERR_NONE);
  ASSERT_NE(b->alpha, nullptr);
  // With row length 2, pixel (1, 1) is pixels[3], 0xFFFFFFFF, and reads back as 0xFFFFFF.
  EXPECT_EQ(ReadBitmapPixel(b->bitmap, 1, 1, 0) & 0xFFFFFF, 0xFFFFFFu);
  void* automatic = nullptr;
  // A non-null pointer with id 0 gets an automatic id: the brush is then found as
  // ObjectId{automatic, 0}.
  ASSERT_EQ(create(&automatic, 0, 2, 2, &alpha), ERR_NONE);
  ASSERT_EQ(GetBrushObject(h.L, ObjectId{automatic, 0}, &b, 0), ERR_NONE);
  EXPECT_EQ(freeBrush(automatic, 0, 1), ERR_NONE);
  EXPECT_EQ(freeBrush(nullptr, 5, 1), ERR_NONE);
  // Freeing brush 5 a second time fails with ERR_FINDBRUSH. With the last argument 0, the same
  // missing brush gives ERR_NONE.
  EXPECT_EQ(freeBrush(nullptr, 5, 1), ERR_FINDBRUSH);
  EXPECT_EQ(freeBrush(nullptr, 5, 0), ERR_NONE);
}

}  // namespace
