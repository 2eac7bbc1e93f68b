// Transitions on a display that scales its layers by factors that are not
// whole (64x48 shown at 80x72: 1.25 across, 1.5 down). Every picture the
// display shows covers the window pixels [floor(x f), floor((x + w) f)) of
// its display rectangle, each window pixel showing the picture pixel whose
// span holds it; an effect ends on the window exactly as the same object
// shown without an effect.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fx/fx_harness.h"

namespace fxtest {
namespace {

constexpr int32_t DW = 64, DH = 48, SW = 80, SH = 72;
constexpr uint32_t BACK = 0x203040;

class ScaledLayerFXTest : public FXHarness {
 protected:
  void SetUp() override {
    FXHarness::SetUp();
    OpenDisplay(DW, DH, true, BACK,
                {{"scalemode", SCALEMODE_LAYER}, {"scalewidth", SW}, {"scaleheight", SH}});
    // The captures read the whole window.
    W = SW;
    H = SH;
  }
  // Where the differing pixels of two windows lie, for a failure's text.
  static ::testing::AssertionResult SameWindow(const Frame& got, const Frame& want) {
    if (got.size() != want.size()) return ::testing::AssertionFailure() << "no frame";
    int differ = 0;
    std::string first;
    for (size_t i = 0; i < got.size(); ++i)
      if (got[i] != want[i] && differ++ == 0)
        first = std::to_string(i % SW) + "," + std::to_string(i / SW);
    if (differ == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << differ << " pixels differ, the first at " << first;
  }
};

// The speed of an effect that ends it in a few frames (see the reference
// of each family's speed).
int32_t speedOf(int32_t id) {
  if (id >= 47 && id <= 54) return 40;
  if ((id >= 38 && id <= 46) || (id >= 88 && id <= 96) || id == 83) return 4;
  if (id == 115) return 120;
  if (id == 116 || id == 117) return 128;
  if (id >= 134 && id <= 137) return 5;
  return 8;
}

// One effect of each family.
const int32_t EFFECTS[] = {2,   19,  24,  28,  29,  30,  36,  38,  42,  47,  55,  61,
                           71,  73,  78,  82,  83,  84,  87,  88,  97,  98,  99,  105,
                           106, 107, 108, 110, 114, 115, 116, 117, 132, 134, 138, 139};

// A brush of position-coded pixels at a place whose picture pixels span
// one or two window pixels: DisplayBrushFX ends as DisplayBrush shows it,
// with or without a mask or an alpha channel, and ShowLayerFX of the
// hidden layer, synchronous or async, ends as the layer shows.
TEST_F(ScaledLayerFXTest, AnEffectEndsAsThePlainLayerShows) {
  constexpr int32_t BX = 9, BY = 7, BW = 21, BH = 13;
  const struct {
    const char* name;
    Plane plane;
  } brushes[] = {{"opaque", Plane::None}, {"masked", Plane::Mask}, {"alpha", Plane::Alpha}};
  for (const auto& b : brushes) {
    SCOPED_TRACE(b.name);
    MakeBrush(1, BW, BH, Fill::Coded, b.plane);
    ASSERT_EQ(Run("DisplayBrush", {1, BX, BY}), ERR_NONE);
    const Frame plain = Snapshot();
    ASSERT_EQ(Run("RemoveLayer", {1}), ERR_NONE);
    ASSERT_NE(Snapshot(), plain);
    for (int32_t id : EFFECTS) {
      SCOPED_TRACE(testing::Message() << "effect " << id);
      ASSERT_EQ(
          Run("DisplayBrushFX", {1, BX, BY, Value::Table({{"type", id}, {"speed", speedOf(id)}})}),
          ERR_NONE);
      ASSERT_FALSE(frames.empty());
      EXPECT_TRUE(SameWindow(frames.back(), plain)) << "last frame";
      EXPECT_TRUE(SameWindow(Snapshot(), plain)) << "afterwards";
      ASSERT_EQ(Run("HideLayer", {1}), ERR_NONE);
      ASSERT_EQ(Run("ShowLayerFX", {1, Value::Table({{"type", id}, {"speed", speedOf(id)}})}),
                ERR_NONE);
      ASSERT_FALSE(frames.empty());
      EXPECT_TRUE(SameWindow(frames.back(), plain)) << "ShowLayerFX, last frame";
      ASSERT_EQ(Run("HideLayer", {1}), ERR_NONE);
      ASSERT_EQ(Run("ShowLayerFX",
                    {1, Value::Table({{"type", id}, {"speed", speedOf(id)}, {"async", 1}})}),
                ERR_NONE);
      ASSERT_EQ(StepToEnd(), ERR_NONE);
      ASSERT_FALSE(frames.empty());
      EXPECT_TRUE(SameWindow(frames.back(), plain)) << "async ShowLayerFX, last frame";
      ASSERT_EQ(Run("RemoveLayer", {1}), ERR_NONE);
    }
    ASSERT_EQ(Run("FreeBrush", {1}), ERR_NONE);
  }
}

// Effects that reveal without moving or blending: every frame shows each
// window pixel as the old window or the new one does.
TEST_F(ScaledLayerFXTest, EveryFrameOfARevealShowsThePicturesAsTheyShow) {
  constexpr int32_t BX = 9, BY = 7, BW = 21, BH = 13;
  MakeBrush(1, BW, BH, Fill::Coded);
  const Frame before = Snapshot();
  ASSERT_EQ(Run("DisplayBrush", {1, BX, BY}), ERR_NONE);
  const Frame plain = Snapshot();
  ASSERT_EQ(Run("RemoveLayer", {1}), ERR_NONE);
  for (int32_t id : {2, 19, 24, 28, 29, 30, 36, 38, 83, 97, 98, 105, 106, 107, 139}) {
    SCOPED_TRACE(testing::Message() << "effect " << id);
    ASSERT_EQ(Run("DisplayBrushFX", {1, BX, BY, Value::Table({{"type", id}, {"speed", 2}})}),
              ERR_NONE);
    EXPECT_TRUE(EachPixelOldOrNew(before, plain));
    ASSERT_EQ(Run("RemoveLayer", {1}), ERR_NONE);
  }
}

// A background picture of position-coded pixels: DisplayTransitionFX ends
// as DisplayBGPic shows it, and DisplayBGPicPartFX of a part at a place
// ends as DisplayBGPicPart shows it.
TEST_F(ScaledLayerFXTest, PictureTransitionsEndAsThePlainCommandsShow) {
  MakeBrush(2, DW, DH, Fill::Coded, Plane::None, 0, 2);
  ASSERT_EQ(Run("BrushToBGPic", {2, 12}), ERR_NONE);
  MakeBrush(3, DW, DH, Fill::Coded, Plane::None, 0, 3);
  ASSERT_EQ(Run("BrushToBGPic", {3, 13}), ERR_NONE);
  ASSERT_EQ(Run("DisplayBGPic", {13}), ERR_NONE);
  const Frame old = Snapshot();
  ASSERT_EQ(Run("DisplayBGPic", {12}), ERR_NONE);
  const Frame plain = Snapshot();
  ASSERT_EQ(Run("DisplayBGPicPart", {13, 5, 3, 21, 13, 9, 7}), ERR_NONE);
  const Frame part = Snapshot();
  ASSERT_EQ(Run("RemoveLayer", {1}), ERR_NONE);
  for (int32_t id : EFFECTS) {
    SCOPED_TRACE(testing::Message() << "effect " << id);
    ASSERT_EQ(Run("DisplayBGPic", {13}), ERR_NONE);
    EXPECT_TRUE(SameWindow(Snapshot(), old));
    ASSERT_EQ(
        Run("DisplayTransitionFX", {12, Value::Table({{"type", id}, {"speed", speedOf(id)}})}),
        ERR_NONE);
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(SameWindow(frames.back(), plain)) << "DisplayTransitionFX, last frame";
    EXPECT_TRUE(SameWindow(Snapshot(), plain)) << "DisplayTransitionFX, afterwards";
    ASSERT_EQ(Run("DisplayBGPicPartFX",
                  {13, 5, 3, 21, 13,
                   Value::Table({{"type", id}, {"speed", speedOf(id)}, {"dx", 9}, {"dy", 7}})}),
              ERR_NONE);
    EXPECT_TRUE(SameWindow(Snapshot(), part)) << "DisplayBGPicPartFX, afterwards";
    ASSERT_EQ(Run("RemoveLayer", {1}), ERR_NONE);
  }
}

}  // namespace
}  // namespace fxtest
