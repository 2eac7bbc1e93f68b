// The background-picture commands on the test display adapter: pictures
// made from colours, gradients, textures, files and brushes, their
// refusals, scaling, showing and freeing, and the layers-mode selection.
// Pixels are read back from the pictures and the adapter's framebuffer
// and compared with ImageMagick's reading of the same files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "display/display_private.h"
#include "draw/draw_private.h"
#include "plugins/plugin_private.h"
#include "tests/draw/value.h"
#include "tests/media/image_support.h"
#include "tests/support/adapter_display.h"
#include "tests/support/command_call.h"

namespace {

using imagetest::Shell;
using imagetest::Words;

// Test fixture for the background-picture commands. Commands are reached by name through the VM:
// arguments are pushed as Values and any error code comes back from the call. Tests read pictures
// and brushes straight out of their records to check pixels and channel handles.
class BGPicCommandsTest : public adaptertest::AdapterTest {
 protected:
  // The display, brush and background-picture library openers are handed to the base fixture;
  // brush commands such as CreateBrush and LoadBrush are needed here as sources for conversions
  // and textures.
  BGPicCommandsTest() : AdapterTest({OpenDisplayLibrary, OpenBrushLibrary, OpenBGPicLibrary}) {}
  void SetUp() override {
    AdapterTest::SetUp();
    // Returns before writing the PNG when the base set-up has already failed fatally, so no test
    // body works with a half-built fixture.
    if (HasFatalFailure()) return;
    // A PNG whose alpha ramp sits inside a fully transparent border.
    rgba = root + "/a.png";
    // Tests later read this file back as 26 x 16 pixels, and its half-width load as 13 x 16.
    imagetest::MakeAlphaRampPng(rgba);
  }

  void OpenDisplay(bool layers = false) {
    // Opens a 64 x 48 display with background 0x336699. Without layers, SelectBGPic is refused
    // with ERR_NOLAYERS, as SelectionRefusals checks.
    OpenFirst(
        Value::Table({{"color", 0x336699}, {"width", 64}, {"height", 48}, {"layers", layers}}));
  }

  ErrorCode Call(const char* name, int nargs) {
    // Cleared first so a command that returns no handle leaves result null rather than keeping the
    // last test's value.
    result = nullptr;
    // The callback runs once per returned value; the mutable first flag lets it look only at the
    // first value, so later returns never overwrite result.
    return testcall::CallCollecting(L, name, nargs, [first = true](VmState* L, int i) mutable {
      // result is a static member, so the lambda can set it without capturing this.
      if (first && VmType(L, i) == VM_TYPE_LIGHTUSERDATA) result = VmToUserdata(L, i);
      first = false;
    });
  }
  ErrorCode CallWith(const char* name, std::vector<Value> args) {
    // Values are pushed in vector order, so args[0] is the command's first argument.
    for (const Value& a : args) PushValue(L, a);
    return Call(name, static_cast<int>(args.size()));
  }
  ErrorCode CallNil(const char* name, std::vector<Value> args) {
    // A nil first argument asks the command to choose its own id and return a handle, which Call
    // stores in result; the count is one more than args because of this nil.
    VmPushNil(L);
    for (const Value& a : args) PushValue(L, a);
    return Call(name, static_cast<int>(args.size()) + 1);
  }
  // Shared by every fixture instance; each Call resets it.
  static inline void* result = nullptr;

  BGPic* Pic(int32_t number) {
    BGPic* pic = nullptr;
    // Looks the picture up by number with a null handle in the ObjectId; any error gives nullptr,
    // which lets tests check that a freed number is gone.
    return GetBGPicObject(L, ObjectId{nullptr, number}, &pic, 0) == ERR_NONE ? pic : nullptr;
  }
  BrushObject* Brush(int32_t number) {
    BrushObject* b = nullptr;
    return GetBrushObject(L, ObjectId{nullptr, number}, &b, 0) == ERR_NONE ? b : nullptr;
  }
  // 0xAARRGGBB of every pixel, alpha from the mask or alpha channel.
  static std::vector<uint32_t> Argb(BitmapHandle* bitmap, BitmapHandle* mask, BitmapHandle* alpha,
                                    int32_t width, int32_t height) {
    // The converter returns a buffer that is copied and then released with FreeMemory. The size_t
    // cast keeps width times height from being computed in int32_t.
    uint32_t* words = BitmapToARGBWithAlpha(bitmap, mask, alpha, width, height);
    std::vector<uint32_t> out(words, words + static_cast<size_t>(width) * height);
    FreeMemory(words);
    return out;
  }
  static std::vector<uint32_t> Rgb(BitmapHandle* bitmap, int32_t width, int32_t height) {
    std::vector<uint32_t> out;
    // Row-major, one word per pixel, with the top byte masked off so only colour is compared;
    // index y * width + x matches Argb and Screen.
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x)
        out.push_back(ReadBitmapPixel(bitmap, x, y, 0) & 0xFFFFFF);
    return out;
  }
  std::vector<uint32_t> Screen(int32_t width, int32_t height) {
    std::vector<uint32_t> out;
    // Reads the adapter's framebuffer in the same row-major order as Rgb, so the two vectors can
    // be compared directly.
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x) out.push_back(At(x, y));
    return out;
  }

  // A 64 x 48 display scaled to 128 x 96 by layer scaling that shows red
  // picture 2 once, so that it keeps images at the display's size, and then
  // blue picture 3.
  void OpenScaledDisplayWithHiddenPicture() {
    // Layer scaling doubles each side, 64 x 48 to 128 x 96.
    OpenFirst(Value::Table({{"color", 0x336699},
                            {"width", 64},
                            {"height", 48},
                            {"layers", true},
                            {"scalemode", SCALEMODE_LAYER},
                            {"scalewidth", 128},
                            {"scaleheight", 96}}));
    // OpenFirst may fail fatally; the commands below need the display.
    if (HasFatalFailure()) return;
    ASSERT_EQ(CallWith("CreateBGPic", {2, 64, 48, 0xFF0000}), ERR_NONE);
    ASSERT_EQ(CallWith("CreateBGPic", {3, 64, 48, 0x0000FF}), ERR_NONE);
    // Showing picture 2 once on the scaled display makes it keep images at 128 x 96, as the next
    // line checks.
    ASSERT_EQ(CallWith("DisplayBGPic", {2}), ERR_NONE);
    ASSERT_EQ(Pic(2)->width, 128);
    // Picture 3 then takes the screen, leaving picture 2 hidden while still holding its scaled
    // images.
    ASSERT_EQ(CallWith("DisplayBGPic", {3}), ERR_NONE);
  }

  std::string rgba;
};

TEST_F(BGPicCommandsTest, MakingCommandsAndTheirRefusals) {
  // No display is open here; the nil id makes CreateBGPic return a handle instead of taking a
  // number.
  ASSERT_EQ(CallNil("CreateBGPic", {320, 200, 0xFF0000}), ERR_NONE);
  ASSERT_NE(result, nullptr);
  BGPic* red = nullptr;
  // The handle is the key and the number is 0, the reverse of Pic's lookups.
  ASSERT_EQ(GetBGPicObject(L, ObjectId{result, 0}, &red, 0), ERR_NONE);
  ASSERT_EQ(red->width, 320);
  EXPECT_EQ(Rgb(red->bitmap, 320, 200), std::vector<uint32_t>(320 * 200, 0xFF0000));

  // Builds count colour and position pairs; pair i has colour 0x102030 times i mod 5 and position
  // i / 64, so pair 3 is 0x306090 at 3/64 and 64 pairs end at 63/64.
  auto pairs = [](int count) {
    std::vector<Value> list;
    for (int i = 0; i < count; ++i) {
      list.emplace_back(0x102030 * (i % 5));
      list.emplace_back(i / 64.0);
    }
    return Value::List(list);
  };
  // Brush 7 is the texture source for the texture cases; brush 8 is never made, which gives
  // ERR_FINDBRUSH.
  ASSERT_EQ(CallWith("CreateBrush", {7, 4, 4, 0x00FF00}), ERR_NONE);
  struct Case {
    const char* name;
    const char* command;
    std::vector<Value> args;
    ErrorCode want;
  };
  // The pair counts bracket the accepted range: one pair is a usage error, 64 pairs are accepted
  // and 65 give ERR_INTERNAL. centerx 1.5 is refused with style 3 but accepted with style 2.
  const Case cases[] = {
      {"width 0", "CreateBGPic", {2, 0, 10}, ERR_WRONGUSAGE},
      {"copy onto itself", "CopyBGPic", {3, 3}, ERR_WRONGUSAGE},
      {"one colour pair",
       "CreateGradientBGPic",
       {4, 2, 0, 0xFFFFFF, 16, 16, 0, Value::Table({{"colors", pairs(1)}})},
       ERR_WRONGUSAGE},
      {"65 colour pairs",
       "CreateGradientBGPic",
       {4, 2, 0, 0xFFFFFF, 16, 16, 0, Value::Table({{"colors", pairs(65)}})},
       ERR_INTERNAL},
      {"64 colour pairs",
       "CreateGradientBGPic",
       {4, 2, 0, 0xFFFFFF, 16, 16, 0, Value::Table({{"colors", pairs(64)}})},
       ERR_NONE},
      {"radial centre outside",
       "CreateGradientBGPic",
       {4, 3, 0, 0xFFFFFF, 16, 16, 0, Value::Table({{"centerx", 1.5}})},
       ERR_WRONGUSAGE},
      {"linear centre not read",
       "CreateGradientBGPic",
       {4, 2, 0, 0xFFFFFF, 16, 16, 0, Value::Table({{"centerx", 1.5}})},
       ERR_NONE},
      {"texture width 0", "CreateTexturedBGPic", {5, 7, 0, 10}, ERR_BADDIMENSIONS},
      {"texture of no brush", "CreateTexturedBGPic", {5, 8, 10, 10}, ERR_FINDBRUSH},
      {"free a missing picture", "FreeBGPic", {9}, ERR_FINDBGPIC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT so every case runs, and SCOPED_TRACE names the failing case.
    EXPECT_EQ(CallWith(c.command, c.args), c.want);
  }
}

// A maker that refuses its arguments leaves the picture of its number as
// it was.
TEST_F(BGPicCommandsTest, RefusedMakersKeepThePictureOfTheirNumber) {
  // Picture 3 is the 8 x 6 blue picture that each refused maker below targets; the CopyBGPic case
  // copies missing picture 9 onto it.
  ASSERT_EQ(CallWith("CreateBGPic", {3, 8, 6, 0x0000FF}), ERR_NONE);
  ASSERT_EQ(CallWith("CreateBrush", {7, 4, 4, 0x00FF00}), ERR_NONE);
  struct Case {
    const char* command;
    std::vector<Value> args;
    ErrorCode want;
  };
  const Case cases[] = {
      {"CreateBGPic", {3, 0, 10}, ERR_WRONGUSAGE},
      {"CreateBGPic", {3, 10, -1, 0xFF0000}, ERR_WRONGUSAGE},
      {"CreateGradientBGPic", {3, 2, 0, 0xFFFFFF, 0, 16}, ERR_BADDIMENSIONS},
      {"CreateTexturedBGPic", {3, 7, 0, 10}, ERR_BADDIMENSIONS},
      {"CopyBGPic", {9, 3}, ERR_FINDBGPIC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(CallWith(c.command, c.args), c.want);
    // After each refusal, picture 3 must still exist with its width and every pixel unchanged.
    BGPic* kept = Pic(3);
    ASSERT_NE(kept, nullptr);
    ASSERT_EQ(kept->width, 8);
    EXPECT_EQ(Rgb(kept->bitmap, 8, 6), std::vector<uint32_t>(8 * 6, 0x0000FF));
  }
}

// Brush to picture and back keeps pixels, mask and alpha; the brush makers
// of gradients and textures give the picture commands' pixels.
TEST_F(BGPicCommandsTest, BrushesAndPicturesConvertExactly) {
  OpenDisplay();
  // Brush 1 carries the PNG's alpha channel, brush 2 a mask from its transparency, and brush 3
  // neither, so the round trip is checked with each kind of channel.
  ASSERT_EQ(CallWith("LoadBrush", {1, rgba.c_str(), Value::Table({{"loadalpha", true}})}),
            ERR_NONE);
  ASSERT_EQ(CallWith("LoadBrush", {2, rgba.c_str(), Value::Table({{"loadtransparency", true}})}),
            ERR_NONE);
  ASSERT_EQ(CallWith("CreateBrush", {3, 5, 3, 0x123456}), ERR_NONE);
  for (int32_t n : {1, 2, 3}) {
    SCOPED_TRACE(n);
    // Brush n becomes picture 10 + n and then brush 20 + n; the channels must be present in the
    // same cases and the ARGB words must match exactly.
    ASSERT_EQ(CallWith("BrushToBGPic", {n, 10 + n}), ERR_NONE);
    ASSERT_EQ(CallWith("BGPicToBrush", {10 + n, 20 + n}), ERR_NONE);
    BrushObject *a = Brush(n), *b = Brush(20 + n);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->width, a->width);
    EXPECT_EQ(b->mask != nullptr, a->mask != nullptr);
    EXPECT_EQ(b->alpha != nullptr, a->alpha != nullptr);
    EXPECT_EQ(Argb(b->bitmap, b->mask, b->alpha, b->width, b->height),
              Argb(a->bitmap, a->mask, a->alpha, a->width, a->height));
  }
  // Making a picture under a number already in use, here 11, succeeds and replaces it.
  EXPECT_EQ(CallWith("BrushToBGPic", {1, 11}), ERR_NONE);  // replaces picture 11

  // The same gradient arguments go to the picture and brush makers, with ids 30 and 31 put in
  // front.
  const std::vector<Value> gradient = {2, 0xFF0000, 0x0000FF, 40, 30, 90};
  std::vector<Value> pictureArgs = {30}, brushArgs = {31};
  pictureArgs.insert(pictureArgs.end(), gradient.begin(), gradient.end());
  brushArgs.insert(brushArgs.end(), gradient.begin(), gradient.end());
  ASSERT_EQ(CallWith("CreateGradientBGPic", pictureArgs), ERR_NONE);
  ASSERT_EQ(CallWith("CreateGradientBrush", brushArgs), ERR_NONE);
  // Both textures tile brush 1 into 50 x 40 starting 3 and 5 pixels into the tile.
  ASSERT_EQ(CallWith("CreateTexturedBGPic", {32, 1, 50, 40, 3, 5}), ERR_NONE);
  ASSERT_EQ(CallWith("CreateTexturedBrush", {33, 1, 50, 40, 3, 5}), ERR_NONE);
  for (int32_t n : {30, 32}) {
    SCOPED_TRACE(n);
    BGPic* pic = Pic(n);
    BrushObject* brush = Brush(n + 1);
    ASSERT_NE(brush, nullptr);
    ASSERT_EQ(brush->width, pic->width);
    EXPECT_EQ(Rgb(brush->bitmap, brush->width, brush->height),
              Rgb(pic->bitmap, pic->width, pic->height));
  }
  // The texture starts 3, 5 into the tile and is drawn through its alpha.
  BrushObject* tile = Brush(1);
  // Picture pixel (10, 5) comes from tile pixel (10 + 3, 5 + 5) = (13, 10), inside the
  // 26-pixel-wide tile without wrapping.
  uint32_t want = ReadBitmapPixel(tile->bitmap, 3 + 10, 5 + 5, 0) & 0xFFFFFF;
  uint32_t a =
      Argb(tile->bitmap, nullptr, tile->alpha, tile->width, tile->height)[10 * 26 + 13] >> 24;
  uint32_t got = ReadBitmapPixel(Pic(32)->bitmap, 10, 5, 0) & 0xFFFFFF;
  // Expected red is the tile's red scaled by alpha / 255, for example red 200 at alpha 128 gives
  // 100, with 1 of rounding allowed.
  EXPECT_NEAR(static_cast<int>((got >> 16) & 0xFF),
              static_cast<int>(((want >> 16) & 0xFF) * a / 255), 1);
}

TEST_F(BGPicCommandsTest, LoadingPictures) {
  struct Case {
    const char* name;
    Value options;
    ErrorCode want;
  };
  const Case cases[] = {
      {"alpha with a key", Value::Table({{"loadalpha", true}, {"transparency", 0xFF0000}}),
       ERR_MASKNALPHA},
      {"alpha with transparency", Value::Table({{"loadalpha", true}, {"loadtransparency", true}}),
       ERR_WRONGUSAGE},
      {"unknown fill style", Value::Table({{"fillstyle", 4}}), ERR_WRONGUSAGE},
      {"alpha", Value::Table({{"loadalpha", true}}), ERR_NONE},
      {"half width", Value::Table({{"scalewidth", "50%"}}), ERR_NONE},
      {"filled", Value::Table({{"loadalpha", true}, {"fillstyle", 1}, {"fillcolor", 0x2040C0}}),
       ERR_NONE},
      {"scaled past any picture", Value::Table({{"scalewidth", INT32_MAX}, {"scaleheight", 2}}),
       ERR_MEM},
  };
  // Each case loads into the next number, so the alpha load is picture 4, the half-width load
  // picture 5 and the filled load picture 6; refused loads leave their numbers empty.
  int32_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CallWith("LoadBGPic", {++n, rgba.c_str(), c.options}), c.want);
  }
  BGPic* alpha = Pic(4);
  ASSERT_NE(alpha, nullptr);
  ASSERT_NE(alpha->alpha, nullptr);
  // ImageMagick writes the PNG as raw 8-bit RGBA, grouped into words of 4 bytes; only the top byte
  // of each word is compared.
  std::vector<uint32_t> want = Words(Shell("convert '" + rgba + "' -depth 8 rgba:-"), 4);
  std::vector<uint32_t> got = Argb(alpha->bitmap, nullptr, alpha->alpha, 26, 16);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i] >> 24, want[i] >> 24) << i;

  EXPECT_EQ(Pic(5)->width, 13);
  EXPECT_EQ(Pic(5)->height, 16);

  BGPic* filled = Pic(6);
  EXPECT_EQ(filled->mask, nullptr);
  EXPECT_EQ(filled->alpha, nullptr);
  // ImageMagick flattens the PNG onto 0x2040C0 to give the expected colours of the filled load,
  // which kept neither a mask nor an alpha channel.
  want = Words(Shell("convert '" + rgba + "' -background '#2040C0' -flatten -depth 8 rgb:-"), 3);
  got = Rgb(filled->bitmap, 26, 16);
  ASSERT_EQ(got.size(), want.size());
  // Each of the three colour bytes may differ by 1, allowing for rounding in the blend.
  for (size_t i = 0; i < got.size(); ++i)
    for (int shift : {0, 8, 16})
      EXPECT_LE(std::abs(static_cast<int>((got[i] >> shift) & 0xFF) -
                         static_cast<int>((want[i] >> shift) & 0xFF)),
                1)
          << i;
}

// A picture loaded while preloading keeps its picture until the first
// opening builds its images; they are those it would have had at once,
// its loaded alpha channel, the mask of its transparent colour or the fill
// under it included.
TEST_F(BGPicCommandsTest, LoadedWhilePreloadingIsBuiltAtTheFirstOpening) {
  const Value options[] = {
      Value::Table({{"loadalpha", true}}),
      Value::Table({{"transparency", 0xFF8000}}),
      Value::Table({{"loadalpha", true}, {"fillstyle", 1}, {"fillcolor", 0x2040C0}}),
  };
  const int32_t count = static_cast<int32_t>(std::size(options));
  // Loads made while preloading are expected to hold only a picture handle and no bitmap, as
  // checked after the second loop.
  Preloading(1);
  for (int32_t i = 0; i < count; ++i)
    ASSERT_EQ(CallWith("LoadBGPic", {i + 1, rgba.c_str(), options[i]}), ERR_NONE);
  Preloading(0);
  for (int32_t i = 0; i < count; ++i) {
    // Numbers 11 to 13 are loaded with the same options outside preloading and serve as the
    // reference.
    ASSERT_EQ(CallWith("LoadBGPic", {i + 11, rgba.c_str(), options[i]}), ERR_NONE);
    EXPECT_EQ(Pic(i + 1)->bitmap, nullptr);
    EXPECT_NE(Pic(i + 1)->pictureHandle, nullptr);
  }
  // Opening the display is what builds the images of pictures 1 to 3.
  OpenDisplay();
  for (int32_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    BGPic *late = Pic(i + 1), *early = Pic(i + 11);
    EXPECT_EQ(late->pictureHandle, nullptr);
    ASSERT_NE(late->bitmap, nullptr);
    EXPECT_EQ(late->width, 26);
    // With no scaling, the source and first bitmaps are the very bitmap shown.
    EXPECT_EQ(late->sourceBitmap, late->bitmap);
    EXPECT_EQ(late->firstBitmap, late->bitmap);
    EXPECT_EQ(late->mask != nullptr, early->mask != nullptr);
    EXPECT_EQ(late->alpha != nullptr, early->alpha != nullptr);
    EXPECT_EQ(late->transparentColour, early->transparentColour);
    EXPECT_EQ(Argb(late->bitmap, late->mask, late->alpha, 26, 16),
              Argb(early->bitmap, early->mask, early->alpha, 26, 16));
  }
  // The loadalpha option gives an alpha channel and the transparent colour gives a mask.
  EXPECT_NE(Pic(1)->alpha, nullptr);
  EXPECT_NE(Pic(2)->mask, nullptr);
}

TEST_F(BGPicCommandsTest, ScalingShowingAndFreeing) {
  OpenDisplay();
  ASSERT_EQ(CallWith("CreateGradientBGPic", {1, 3, 0xFF0000, 0x00FF00, 40, 30}), ERR_NONE);
  std::vector<uint32_t> made = Rgb(Pic(1)->bitmap, 40, 30);
  BitmapHandle* before = Pic(1)->bitmap;
  // Scaling to the size the picture already has keeps the same bitmap handle.
  ASSERT_EQ(CallWith("ScaleBGPic", {1, 40, 30}), ERR_NONE);
  EXPECT_EQ(Pic(1)->bitmap, before);
  ASSERT_EQ(CallWith("ScaleBGPic", {1, 120, 90, true}), ERR_NONE);
  EXPECT_EQ(Pic(1)->width, 120);
  // Percentages apply to the current size: half of 120 is 60.
  ASSERT_EQ(CallWith("ScaleBGPic", {1, "50%", "50%"}), ERR_NONE);
  EXPECT_EQ(Pic(1)->width, 60);
  // Back at 40 x 30 the pixels must equal the first ones exactly, not merely be close.
  ASSERT_EQ(CallWith("ScaleBGPic", {1, 40, 30}), ERR_NONE);
  EXPECT_EQ(Rgb(Pic(1)->bitmap, 40, 30), made);

  // Showing the picture sets the display's bgpic and sizes the 64 x 48 display to 40 x 30.
  ASSERT_EQ(CallWith("DisplayBGPic", {1}), ERR_NONE);
  EXPECT_EQ(d->bgpic, Pic(1));
  EXPECT_EQ(d->width, 40);
  EXPECT_EQ(Screen(40, 30), made);
  // A picture on screen cannot be scaled.
  EXPECT_EQ(CallWith("ScaleBGPic", {1, 20, 20}), ERR_SCALEBGPIC);

  // The shown picture is freed: its id is free at once, the screen keeps it.
  ASSERT_EQ(CallWith("FreeBGPic", {1}), ERR_NONE);
  EXPECT_EQ(Pic(1), nullptr);
  // Number 1 can be reused at once; the new blue picture changes nothing on screen until it is
  // shown.
  ASSERT_EQ(CallWith("CreateBGPic", {1, 40, 30, 0x0000FF}), ERR_NONE);
  EXPECT_EQ(Screen(40, 30), made);
  ASSERT_EQ(CallWith("DisplayBGPic", {1}), ERR_NONE);
  EXPECT_EQ(Screen(40, 30), std::vector<uint32_t>(40 * 30, 0x0000FF));
  EXPECT_EQ(CallWith("CopyBGPic", {1, 2}), ERR_NONE);
  EXPECT_EQ(Rgb(Pic(2)->bitmap, 40, 30), std::vector<uint32_t>(40 * 30, 0x0000FF));
}

// Drawing into a picture that keeps images scaled for a display shows when
// the picture is shown again: its scaled images are made anew.
TEST_F(BGPicCommandsTest, DrawingIntoAScaledPictureRebuildsItsScaledImages) {
  OpenScaledDisplayWithHiddenPicture();
  ASSERT_EQ(CallWith("CreateBrush", {5, 10, 10, 0xFFFFFF}), ERR_NONE);
  // Mode 0 sends drawing into picture 2 itself, which is hidden but holds 128 x 96 images.
  ASSERT_EQ(CallWith("SelectBGPic", {2, 0}), ERR_NONE);
  ASSERT_EQ(CallWith("DisplayBrush", {5, 0, 0}), ERR_NONE);
  ASSERT_EQ(CallWith("EndSelect", {}), ERR_NONE);
  // The drawing reaches the 64 x 48 source bitmap.
  EXPECT_EQ(ReadBitmapPixel(Pic(2)->sourceBitmap, 5, 5, 0) & 0xFFFFFF, 0xFFFFFFu);
  ASSERT_EQ(CallWith("DisplayBGPic", {2}), ERR_NONE);
  // The window is read again from the display after showing, before At reads pixels.
  window = reinterpret_cast<void*>(d->windowHandle);
  // The 10 x 10 brush at (0, 0) covers 20 x 20 on the doubled screen, so (10, 10) is white and
  // (30, 30) is still red.
  EXPECT_EQ(At(10, 10), 0xFFFFFFu);
  EXPECT_EQ(At(30, 30), 0xFF0000u);
}

// Drawing into a mask or alpha channel that a picture lacks makes it: an
// opaque alpha channel, or an all-visible mask that replaces the alpha
// channel in every image the picture keeps. Ending the selection makes the
// display-size images again with the new channel.
TEST_F(BGPicCommandsTest, DrawingIntoAMissingChannelMakesIt) {
  OpenScaledDisplayWithHiddenPicture();
  // The globals table is pushed for OpenDrawLibrary, which provides Box, and the stack is cleared
  // afterwards.
  VmPushValue(L, VM_GLOBALS_INDEX);
  ASSERT_EQ(OpenDrawLibrary(L), ERR_NONE);
  VmSetTop(L, 0);
  BGPic* pic = Pic(2);
  ASSERT_EQ(pic->alpha, nullptr);
  ASSERT_EQ(pic->mask, nullptr);
  auto alphaAt = [](BitmapHandle* bitmap, BitmapHandle* mask, BitmapHandle* alpha, int32_t width,
                    int32_t height, int32_t x, int32_t y) {
    // Index y * width + x into the ARGB words; the top byte is alpha.
    return Argb(bitmap, mask, alpha, width, height)[static_cast<size_t>(y) * width + x] >> 24;
  };

  // Picture 2 has no alpha channel yet; selecting it with mode 1 makes an opaque one to draw into.
  ASSERT_EQ(CallWith("SelectAlphaChannel", {2, 1}), ERR_NONE);
  // The outline of a box with transparency 0x80 in the colour's top byte:
  // alpha 127.
  ASSERT_EQ(CallWith("Box", {0, 0, 20, 20, static_cast<double>(0x80000000u)}), ERR_NONE);
  ASSERT_EQ(CallWith("EndSelect", {}), ERR_NONE);
  // The new channel is both the source and the first alpha, and no mask appears.
  ASSERT_NE(pic->sourceAlpha, nullptr);
  EXPECT_EQ(pic->firstAlpha, pic->sourceAlpha);
  EXPECT_EQ(pic->sourceMask, nullptr);
  // (0, 5) lies on the outline's left edge and gets 127; (40, 30) lies outside the box and stays
  // 255.
  EXPECT_EQ(alphaAt(pic->sourceBitmap, nullptr, pic->sourceAlpha, 64, 48, 0, 5), 127u);
  EXPECT_EQ(alphaAt(pic->sourceBitmap, nullptr, pic->sourceAlpha, 64, 48, 40, 30), 255u);
  ASSERT_EQ(pic->width, 128);
  ASSERT_NE(pic->alpha, nullptr);
  EXPECT_NE(pic->alpha, pic->sourceAlpha);
  // The doubled image keeps the pattern: (1, 10) and (80, 60) map to (0, 5) and (40, 30) in the
  // source.
  EXPECT_EQ(alphaAt(pic->bitmap, nullptr, pic->alpha, 128, 96, 1, 10), 127u);
  EXPECT_EQ(alphaAt(pic->bitmap, nullptr, pic->alpha, 128, 96, 80, 60), 255u);

  // Selecting a missing mask makes an all-visible one, which replaces the alpha channel in every
  // kept image.
  ASSERT_EQ(CallWith("SelectMask", {2, 1}), ERR_NONE);
  ASSERT_EQ(CallWith("Box", {0, 0, 1, 1}), ERR_NONE);
  ASSERT_EQ(CallWith("EndSelect", {}), ERR_NONE);
  EXPECT_EQ(pic->sourceAlpha, nullptr);
  EXPECT_EQ(pic->firstAlpha, nullptr);
  EXPECT_EQ(pic->alpha, nullptr);
  ASSERT_NE(pic->sourceMask, nullptr);
  EXPECT_EQ(pic->firstMask, pic->sourceMask);
  ASSERT_EQ(pic->width, 128);
  ASSERT_NE(pic->mask, nullptr);
  EXPECT_NE(pic->mask, pic->sourceMask);
  // Every pixel of the scaled image is opaque red through the new mask, including where the 1 x 1
  // box was drawn.
  for (uint32_t argb : Argb(pic->bitmap, pic->mask, nullptr, 128, 96)) ASSERT_EQ(argb, 0xFFFF0000u);

  ASSERT_EQ(CallWith("DisplayBGPic", {2}), ERR_NONE);
  window = reinterpret_cast<void*>(d->windowHandle);
  // (100, 80) on the 128 x 96 screen is red, so the picture is shown through its new mask.
  EXPECT_EQ(At(100, 80), 0xFF0000u);
}

// A display filled with a gradient shows the picture that the gradient
// command makes of the same description.
TEST_F(BGPicCommandsTest, DisplayFillGradient) {
  // Id 1 and the description table are the two arguments of CreateDisplay, pushed by hand rather
  // than through OpenFirst.
  VmPushNumber(L, 1);
  PushValue(L, Value::Table({{"width", 48},
                             {"height", 32},
                             {"fillstyle", 2},
                             {"gradientstyle", 3},
                             {"gradientstartcolor", 0xFF0000},
                             {"gradientendcolor", 0x0000FF},
                             {"gradientcenterx", 0.25}}));
  ASSERT_EQ(Call("CreateDisplay", 2), ERR_NONE);
  ASSERT_EQ(FindDisplayById(ObjectId{nullptr, 1}, &d), ERR_NONE);
  ASSERT_EQ(CallWith("CreateGradientBGPic",
                     {2, 3, 0xFF0000, 0x0000FF, 48, 32, 0, Value::Table({{"centerx", 0.25}})}),
            ERR_NONE);
  // The display's fill picture must match the gradient command's pixels exactly.
  EXPECT_EQ(Rgb(d->bgpic->bitmap, 48, 32), Rgb(Pic(2)->bitmap, 48, 32));
  VmPushNumber(L, 3);
  // gradientcenterx 2 is refused with a usage error, like centerx 1.5 in the picture command.
  PushValue(L, Value::Table({{"fillstyle", 2}, {"gradientstyle", 3}, {"gradientcenterx", 2}}));
  EXPECT_EQ(Call("CreateDisplay", 2), ERR_WRONGUSAGE);
}

TEST_F(BGPicCommandsTest, SelectionRefusals) {
  OpenDisplay();
  ASSERT_EQ(CallWith("CreateBGPic", {1, 40, 30}), ERR_NONE);
  struct Case {
    const char* name;
    const char* command;
    std::vector<Value> args;
    ErrorCode want;
  };
  // The display was opened without layers, so SelectBGPic is refused with ERR_NOLAYERS, yet mode 5
  // still gets a usage error.
  const Case cases[] = {
      {"end without a selection", "EndSelect", {}, ERR_WRONGUSAGE},
      {"layers off", "SelectBGPic", {1}, ERR_NOLAYERS},
      {"unknown mode", "SelectBGPic", {1, 5}, ERR_WRONGUSAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CallWith(c.command, c.args), c.want);
  }
}

TEST_F(BGPicCommandsTest, LayersSelectionHoldsTheScreen) {
  OpenDisplay(true);
  ASSERT_EQ(CallWith("CreateBGPic", {1, 40, 30}), ERR_NONE);
  // Selecting the picture sends output to it, as outputKind shows, until EndSelect.
  ASSERT_EQ(CallWith("SelectBGPic", {1}), ERR_NONE);
  EXPECT_EQ(d->outputKind, OBJECT_BGPIC);
  // A selected picture cannot be scaled; once EndSelect returns output to the display, the same
  // scale is accepted.
  EXPECT_EQ(CallWith("ScaleBGPic", {1, 20, 20}), ERR_MODIFYABGPIC);
  ASSERT_EQ(CallWith("EndSelect", {}), ERR_NONE);
  EXPECT_EQ(d->outputKind, OBJECT_DISPLAY);
  EXPECT_EQ(CallWith("ScaleBGPic", {1, 20, 20}), ERR_NONE);
}

}  // namespace
