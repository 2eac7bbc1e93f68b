// Drawing into a double-buffered display: every drawing command drawn
// into the back buffer shows in the window after Flip exactly as the same
// drawing shows without double buffering (and not before the flip), on the
// test display adapter and in a real X window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/platform.h"
#include "platform/linux/x11_private.h"
#include "tests/display/display_fixture.h"
#include "tests/display/x11_window_fixture.h"
#include "tests/draw/drawings.h"
#include "tests/gfx/display_fixture.h"
#include "tests/media/image_support.h"
#include "tests/support/harness.h"
#include "gfx/adapter_private.h"
#include "gfx/graphics_private.h"
#include "fx/fx.h"
#include "text/text.h"

namespace {

using gfxtest::BACKGROUND;
constexpr int32_t W = 96, H = 64;

using drawtest::Drawing;
using drawtest::GREEN;
using drawtest::RED;
using drawtest::Step;
using drawtest::Steps;

std::vector<Drawing> Drawings() { return drawtest::Drawings(W, H); }

// A frame drawn double-buffered, with what the same drawing shows done
// straight into the display: the steps before both (and after, to undo
// them), the direct drawing and the buffered one.
struct FrameCase {
  const char* name;
  Steps before, direct, buffered, after;
};

// Frames that end without a flip, that the display's size changes in
// between, and on a display that scales its picture to the window; the
// back buffer of software double buffering, or the adapter's with
// hardware. Software buffering's back buffer starts as the display shows
// itself: a first frame drawn over that, scaled or not, shows as drawn
// straight into the display.
std::vector<FrameCase> FrameCases(bool hardware) {
  const double red = RED, green = GREEN;
  const int32_t W2 = W + 24, H2 = H + 16;
  const Steps begin = {{"BeginDoubleBuffer", {hardware}}, {"DisplayBrush", {2, 0, 0}}};
  const Steps resized = {{"ChangeDisplaySize", {W2, H2}},
                         {"Box", {0, 0, W2, H2, red}},
                         {"Box", {W2 - 14, H2 - 10, 10, 8, green}}};
  const Steps shapes = {
      {"Circle", {20, 8, 15, red}}, {"SetFontColor", {green}}, {"TextOut", {40, 40, "Quill"}}};
  const Value autoscale = Value::Table(
      {{"scalemode", SCALEMODE_AUTO}, {"scalewidth", W * 2}, {"scaleheight", H * 3 / 2}});
  auto join = [](std::initializer_list<Steps> parts) {
    Steps all;
    for (const Steps& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const Steps unscale = {{"SetDisplayAttributes", {Value::Table({{"scalemode", SCALEMODE_NONE}})}}};
  std::vector<FrameCase> cases = {
      {"EndDoubleBuffer without a flip",
       {},
       {{"Box", {10, 12, 30, 20, red}}},
       join({begin, {{"Box", {10, 12, 30, 20, red}}, {"EndDoubleBuffer", {}}}}),
       {}},
      {"ChangeDisplaySize between two flips",
       {},
       resized,
       join({begin,
             {{"Box", {0, 0, W, H, green}}, {"Flip", {0}}},
             resized,
             {{"Flip", {0}}, {"EndDoubleBuffer", {}}}}),
       {{"ChangeDisplaySize", {W, H}}}},
      {"an autoscaled display",
       {{"SetDisplayAttributes", {autoscale}}},
       shapes,
       join({begin, {{"Flip", {0}}}, shapes, {{"Flip", {0}}, {"EndDoubleBuffer", {}}}}),
       unscale},
  };
  if (hardware) return cases;
  const Steps firstFrame =
      join({{{"BeginDoubleBuffer", {false}}}, shapes, {{"Flip", {0}}, {"EndDoubleBuffer", {}}}});
  cases.push_back({"a first frame over what the display shows", {}, shapes, firstFrame, {}});
  cases.push_back({"a first frame over what an autoscaled display shows",
                   {{"SetDisplayAttributes", {autoscale}}},
                   shapes,
                   firstFrame,
                   unscale});
  return cases;
}

class DoubleBufferDrawTest : public drawtest::DrawingTest<W, H> {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (HasFatalFailure()) return;
    OpenWith({OpenDrawLibrary, OpenVectorGraphicsLibrary, OpenStringLibrary, OpenTextLibrary});
    if (HasFatalFailure()) return;
    ASSERT_EQ(CallWith("CreateBrush", {1, 20, 14, static_cast<double>(GREEN)}), ERR_NONE);
    // The background again, as a brush, to draw a frame over.
    ASSERT_EQ(CallWith("CreateBrush", {2, W, H, static_cast<double>(BACKGROUND)}), ERR_NONE);
  }
  static int32_t Differences(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    int32_t n = 0;
    for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
    return n;
  }
};

// Every drawing, with no clip region, a rectangular one and one shaped by
// a mask, drawn into the back buffer of software double buffering and
// into the adapter's own buffer: each flip shows exactly what the same
// drawing shows drawn straight into the display, and nothing of it shows
// before the flip.
// On both headless adapters: "testdisplay" leaves double buffering to this
// side, "testdisplayhw" owns every bitmap, draws fills itself and buffers
// its windows when asked for hardware double buffering.
class DoubleBufferAdapterTest : public DoubleBufferDrawTest,
                                public testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    adapter = GetParam();
    DoubleBufferDrawTest::SetUp();
    InstallAdapterBitmapQuery();  // as start-up does
  }
  void TearDown() override {
    SetAdapterBitmapFlagsQuery(nullptr);
    DoubleBufferDrawTest::TearDown();
  }
};

TEST_P(DoubleBufferAdapterTest, FlipShowsEveryDrawingAsDrawnWithoutBuffering) {
  // A disc-shaped mask for the shaped region.
  VmPushNumber(L, 5);
  VmPushNumber(L, 41);
  VmPushNumber(L, 31);
  VmPushNumber(L, 0);
  PushValue(L, Value::Table({{"mask", true}, {"clear", true}}));
  ASSERT_EQ(Call("CreateBrush", 5), ERR_NONE);
  ASSERT_EQ(CallWith("SelectMask", {5}), ERR_NONE);
  ASSERT_EQ(CallWith("SetFillStyle", {FILLCOLOR}), ERR_NONE);
  ASSERT_EQ(CallWith("Ellipse", {0, 0, 20, 15, 0}), ERR_NONE);
  ASSERT_EQ(CallWith("EndSelect", {}), ERR_NONE);
  ASSERT_EQ(CallWith("CreateBrush", {4, 5, 3, static_cast<double>(0x00FFFF)}), ERR_NONE);
  ASSERT_EQ(CallWith("CreateClipRegion", {1, CLIPTYPE_BOX, 20, 20, 40, 30}), ERR_NONE);
  ASSERT_EQ(CallWith("CreateClipRegion", {2, CLIPTYPE_MASK, 5, 15, 10}), ERR_NONE);
  const std::vector<uint32_t> empty = Frame();
  const struct {
    const char* name;
    int32_t region;
  } clips[] = {{"no clip region", 0}, {"a box region", 1}, {"a mask region", 2}};
  const struct {
    const char* name;
    bool hardware;
  } modes[] = {{"software", false}, {"hardware", true}};
  for (const auto& clip : clips)
    for (const auto& mode : modes) {
      if (mode.hardware && !AdapterDoubleBuffers()) continue;
      for (const Drawing& c : Drawings()) {
        SCOPED_TRACE(testing::Message() << c.name << ", " << clip.name << ", " << mode.name);
        Run(c.style);
        ASSERT_EQ(CallWith("SetClipRegion", {clip.region}), ERR_NONE);
        Run(c.draw);
        ASSERT_EQ(CallWith("SetClipRegion", {0}), ERR_NONE);
        const std::vector<uint32_t> direct = Frame();
        ASSERT_GT(Differences(direct, empty), 0);
        ASSERT_EQ(CallWith("Cls", {}), ERR_NONE);
        ASSERT_EQ(Frame(), empty);

        ASSERT_EQ(CallWith("BeginDoubleBuffer", {mode.hardware}), ERR_NONE);
        ASSERT_EQ(d->adapterDoubleBuffer, mode.hardware ? 1 : 0);
        ASSERT_EQ(CallWith("DisplayBrush", {2, 0, 0}), ERR_NONE);
        ASSERT_EQ(CallWith("Flip", {0}), ERR_NONE);
        ASSERT_EQ(CallWith("SetClipRegion", {clip.region}), ERR_NONE);
        Run(c.draw);
        EXPECT_EQ(Frame(), empty);  // nothing before the flip
        ASSERT_EQ(CallWith("Flip", {0}), ERR_NONE);
        ASSERT_EQ(CallWith("SetClipRegion", {0}), ERR_NONE);
        EXPECT_EQ(Differences(Frame(), direct), 0);
        ASSERT_EQ(CallWith("EndDoubleBuffer", {}), ERR_NONE);
        ASSERT_EQ(CallWith("Cls", {}), ERR_NONE);
        ASSERT_EQ(CallWith("SetFormStyle", {FORM_NORMAL}), ERR_NONE);
      }
    }
}

// What a double-buffered frame shows equals the same drawing done straight
// into the display, in the frames of FrameCases.
TEST_P(DoubleBufferAdapterTest, EveryFrameReachesTheWindow) {
  // The window as large as the cases make it.
  auto window = [&] {
    std::vector<uint32_t> out;
    for (int32_t y = 0; y < H * 3 / 2; ++y)
      for (int32_t x = 0; x < W * 2; ++x) out.push_back(At(x, y));
    return out;
  };
  ASSERT_EQ(CallWith("SetFillStyle", {FILLCOLOR}), ERR_NONE);
  for (bool hardware : {false, true}) {
    if (hardware && !AdapterDoubleBuffers()) continue;
    for (const FrameCase& c : FrameCases(hardware)) {
      SCOPED_TRACE(testing::Message() << c.name << (hardware ? ", hardware" : ", software"));
      Run(c.before);
      const std::vector<uint32_t> empty = window();
      Run(c.direct);
      const std::vector<uint32_t> direct = window();
      ASSERT_NE(direct, empty);
      Run(c.after);
      ASSERT_EQ(CallWith("Cls", {}), ERR_NONE);
      Run(c.before);
      ASSERT_EQ(window(), empty);
      Run(c.buffered);
      EXPECT_EQ(Differences(window(), direct), 0);
      Run(c.after);
      ASSERT_EQ(CallWith("Cls", {}), ERR_NONE);
    }
  }
}

// On a display that scales its picture to the window, every drawing shows
// in its place over the picture, stays when the window is drawn again, and
// shows so after a flip too.
TEST_P(DoubleBufferAdapterTest, AnAutoscaledDisplayShowsEveryDrawingAlike) {
  constexpr int32_t SW = W * 2, SH = H * 3 / 2;
  ASSERT_EQ(
      CallWith(
          "SetDisplayAttributes",
          {Value::Table({{"scalemode", SCALEMODE_AUTO}, {"scalewidth", SW}, {"scaleheight", SH}})}),
      ERR_NONE);
  auto window = [&] {
    std::vector<uint32_t> out;
    for (int32_t y = 0; y < SH; ++y)
      for (int32_t x = 0; x < SW; ++x) out.push_back(At(x, y));
    return out;
  };
  ASSERT_EQ(CallWith("CreateBrush", {4, 5, 3, static_cast<double>(0x00FFFF)}), ERR_NONE);
  const std::vector<uint32_t> empty = window();
  ASSERT_EQ(empty, std::vector<uint32_t>(SW * SH, BACKGROUND));
  for (bool hardware : {false, true}) {
    if (hardware && !AdapterDoubleBuffers()) continue;
    for (const Drawing& c : Drawings()) {
      SCOPED_TRACE(testing::Message() << c.name << (hardware ? ", hardware" : ", software"));
      Run(c.style);
      Run(c.draw);
      const std::vector<uint32_t> direct = window();
      ASSERT_GT(Differences(direct, empty), 0);
      RefreshDisplay(L, d, 0);
      EXPECT_EQ(Differences(window(), direct), 0) << "drawn again";
      ASSERT_EQ(CallWith("Cls", {}), ERR_NONE);
      ASSERT_EQ(window(), empty);
      ASSERT_EQ(CallWith("BeginDoubleBuffer", {hardware}), ERR_NONE);
      ASSERT_EQ(CallWith("DisplayBrush", {2, 0, 0}), ERR_NONE);
      ASSERT_EQ(CallWith("Flip", {0}), ERR_NONE);
      Run(c.draw);
      ASSERT_EQ(CallWith("Flip", {0}), ERR_NONE);
      EXPECT_EQ(Differences(window(), direct), 0);
      ASSERT_EQ(CallWith("EndDoubleBuffer", {}), ERR_NONE);
      ASSERT_EQ(CallWith("Cls", {}), ERR_NONE);
      ASSERT_EQ(CallWith("SetFormStyle", {FORM_NORMAL}), ERR_NONE);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Adapters, DoubleBufferAdapterTest,
                         testing::Values("testdisplay", "testdisplayhw"));

// Cls in a double-buffered frame clears the back buffer with the colour,
// which shows whole at the flip; a brush selected and let go before the
// frame keeps its transparency.
TEST_F(DoubleBufferDrawTest, ClsClearsTheBackBufferAlone) {
  VmPushNumber(L, 3);
  VmPushNumber(L, 8);
  VmPushNumber(L, 8);
  VmPushNumber(L, RED);
  PushValue(L, Value::Table({{"alphachannel", true}, {"clear", true}}));
  ASSERT_EQ(Call("CreateBrush", 5), ERR_NONE);
  ASSERT_EQ(CallWith("SelectBrush", {3}), ERR_NONE);
  ASSERT_EQ(CallWith("EndSelect", {}), ERR_NONE);
  const std::vector<uint32_t> empty = Frame();

  ASSERT_EQ(CallWith("BeginDoubleBuffer", {}), ERR_NONE);
  ASSERT_EQ(CallWith("Cls", {static_cast<double>(GREEN)}), ERR_NONE);
  EXPECT_EQ(Frame(), empty);
  ASSERT_EQ(CallWith("Flip", {0}), ERR_NONE);
  EXPECT_EQ(Frame(), std::vector<uint32_t>(W * H, GREEN));
  ASSERT_EQ(CallWith("EndDoubleBuffer", {}), ERR_NONE);

  BrushObject* b = nullptr;
  ASSERT_EQ(GetBrushObject(L, ObjectId{nullptr, 3}, &b, 0), ERR_NONE);
  ASSERT_NE(b->alpha, nullptr);
  BitmapLock lock{};
  ASSERT_NE(LockBitmap(b->alpha, 1, &lock), 0u);
  EXPECT_EQ(lock.address[0], 0);
  UnlockBitmap(&lock);
}

// SetMaskMode decides what a drawing does to the bits of a selected mask
// it draws on, for every drawing as for a blit: #MASKINVISIBLE hides on an
// all-visible mask exactly the pixels that #MASKVISIBLE shows on a cleared
// one, and #MASKXOR twice leaves the mask as it was. Read on the window
// through a red brush of that mask.
TEST_F(DoubleBufferDrawTest, TheMaskModeDecidesWhatADrawingDoesToASelectedMask) {
  // #MASKVISIBLE, #MASKINVISIBLE and #MASKXOR.
  constexpr int32_t MASK_VISIBLE = 0, MASK_INVISIBLE = 1, MASK_XOR = 3;
  for (int id : {1, 4}) {
    ASSERT_EQ(CallWith("CreateBrush", {id, 20, 14, static_cast<double>(GREEN)}), ERR_NONE);
  }
  // The pixels of the window that show the brush after the drawing.
  auto shown = [&](const Drawing& c, bool clear, int32_t mode, int draws) {
    std::vector<bool> out;
    VmPushNumber(L, 7);
    VmPushNumber(L, W);
    VmPushNumber(L, H);
    VmPushNumber(L, RED);
    PushValue(L, Value::Table({{"mask", true}, {"clear", clear}}));
    EXPECT_EQ(Call("CreateBrush", 5), ERR_NONE);
    EXPECT_EQ(CallWith("SelectMask", {7}), ERR_NONE);
    EXPECT_EQ(CallWith("SetMaskMode", {mode}), ERR_NONE);
    for (int i = 0; i < draws; ++i) {
      Run(c.style);
      Run(c.draw);
    }
    EXPECT_EQ(CallWith("EndSelect", {}), ERR_NONE);
    EXPECT_EQ(CallWith("SetMaskMode", {MASK_VISIBLE}), ERR_NONE);
    EXPECT_EQ(CallWith("SetFormStyle", {FORM_NORMAL}), ERR_NONE);
    EXPECT_EQ(CallWith("Cls", {}), ERR_NONE);
    EXPECT_EQ(CallWith("DisplayBrush", {7, 0, 0}), ERR_NONE);
    for (uint32_t p : Frame()) out.push_back(p == RED);
    return out;
  };
  int drawn = 0;
  for (const Drawing& c : Drawings()) {
    SCOPED_TRACE(c.name);
    const std::vector<bool> visible = shown(c, true, MASK_VISIBLE, 1);
    std::vector<bool> hidden = shown(c, false, MASK_INVISIBLE, 1);
    hidden.flip();
    EXPECT_EQ(hidden, visible);
    drawn += visible != std::vector<bool>(visible.size(), false);
    EXPECT_EQ(shown(c, false, MASK_XOR, 2), std::vector<bool>(visible.size(), true));
  }
  EXPECT_GT(drawn, 30);
}

// Every drawing into a selected alpha channel writes the level that
// SetAlphaIntensity set wherever it draws, and into a selected mask makes
// it visible there: a red brush, clear (alpha 0, or mask cleared) before,
// shows on the window at that opacity exactly where the drawing went, and
// nowhere else.
TEST_F(DoubleBufferDrawTest, DrawingIntoAMaskOrAlphaChannelMarksWhereItDraws) {
  ASSERT_EQ(CallWith("CreateBrush", {4, 5, 3, static_cast<double>(0x00FFFF)}), ERR_NONE);
  auto channel = [](uint32_t c, int shift) { return static_cast<int32_t>((c >> shift) & 0xFF); };
  // Red at an opacity over the background, each channel to within 1.
  auto redAt = [&](uint32_t p, int32_t opacity) {
    for (int shift : {16, 8, 0}) {
      const int32_t want =
          (channel(RED, shift) * opacity + channel(BACKGROUND, shift) * (255 - opacity) + 127) /
          255;
      if (std::abs(channel(p, shift) - want) > 1) return false;
    }
    return true;
  };
  const struct {
    const char* name;
    const char* plane;
    const char* select;
    int32_t intensity, opacity;
  } planes[] = {{"alpha channel at 128", "alphachannel", "SelectAlphaChannel", 128, 128},
                {"alpha channel at 40", "alphachannel", "SelectAlphaChannel", 40, 40},
                {"mask", "mask", "SelectMask", -1, 255}};
  for (const auto& plane : planes)
    for (const Drawing& c : Drawings()) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << plane.name);
      VmPushNumber(L, 7);
      VmPushNumber(L, W);
      VmPushNumber(L, H);
      VmPushNumber(L, RED);
      PushValue(L, Value::Table({{plane.plane, true}, {"clear", true}}));
      ASSERT_EQ(Call("CreateBrush", 5), ERR_NONE);
      ASSERT_EQ(CallWith(plane.select, {7}), ERR_NONE);
      ASSERT_EQ(CallWith("SetAlphaIntensity", {plane.intensity}), ERR_NONE);
      Run(c.style);
      Run(c.draw);
      ASSERT_EQ(CallWith("EndSelect", {}), ERR_NONE);
      ASSERT_EQ(CallWith("SetAlphaIntensity", {-1}), ERR_NONE);
      ASSERT_EQ(CallWith("SetFormStyle", {FORM_NORMAL}), ERR_NONE);
      ASSERT_EQ(CallWith("DisplayBrush", {7, 0, 0}), ERR_NONE);
      int32_t drawn = 0, other = 0;
      for (uint32_t p : Frame()) {
        if (p == BACKGROUND) continue;
        redAt(p, plane.opacity) ? ++drawn : ++other;
      }
      EXPECT_GT(drawn, 0);
      EXPECT_EQ(other, 0);
      ASSERT_EQ(CallWith("Cls", {}), ERR_NONE);
    }
}

// The same in a real X window (a private Xvfb without window manager),
// read back with xwd: the drawings of the fast routes.
class DoubleBufferX11Test : public X11WindowTest {
 protected:
  void SetUp() override {
    Open({OpenDisplayLibrary, OpenBrushLibrary, OpenBGPicLibrary, OpenDrawLibrary,
          OpenVectorGraphicsLibrary, OpenStringLibrary, OpenTextLibrary, OpenLayersLibrary,
          OpenTransitionFXLibrary});
  }
  void FreeObjects() override {
    FreeAllPaths(h.L);
    FreeDrawTables(h.L);
    FreeAllBrushes(h.L);
  }
  ErrorCode Run(const char* name, const std::vector<Value>& args) {
    return CallWithValues(h, name, args);
  }
  void Run(const Steps& steps) {
    for (const Step& s : steps) ASSERT_EQ(Run(s.command, s.args), ERR_NONE) << s.command;
  }
  // The window's pixels (0xRRGGBB) as the server holds them once the
  // program waits for events, read straight from the server.
  std::vector<uint32_t> Shown() {
    FlushPendingX11Drawing();
    XSync(d->x11->display, False);
    XImage* image =
        XGetImage(d->x11->display, GetDisplayWindowId(d), 0, 0, W, H, AllPlanes, ZPixmap);
    std::vector<uint32_t> out;
    if (!image) return out;
    for (int32_t y = 0; y < H; ++y)
      for (int32_t x = 0; x < W; ++x)
        out.push_back(static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF);
    XDestroyImage(image);
    return out;
  }
  void OpenWindow() {
    VmPushNumber(h.L, 1);
    PushOptions(h.L, {{"width", W}, {"height", H}, {"color", BACKGROUND}});
    ASSERT_EQ(h.Call("CreateDisplay", 2), ERR_NONE);
    VmSetTop(h.L, 0);
    ASSERT_EQ(FindDisplayById(ObjectId{nullptr, 1}, &d), ERR_NONE);
    ASSERT_EQ(OpenFirstDisplay(h.L, 1), ERR_NONE);
    ASSERT_EQ(Run("CreateBrush", {2, W, H, static_cast<double>(BACKGROUND)}), ERR_NONE);
  }
};

// The drawings of the fast routes, with and without a clip region.
TEST_F(DoubleBufferX11Test, FlipShowsTheDrawingsInTheWindow) {
  OpenWindow();
  ASSERT_EQ(Run("CreateClipRegion", {1, CLIPTYPE_BOX, 20, 20, 40, 30}), ERR_NONE);
  const std::vector<uint32_t> empty = Window();
  ASSERT_EQ(empty.size(), static_cast<size_t>(W * H));
  for (int32_t clip : {0, 1})
    for (const Drawing& c : Drawings()) {
      const std::string name = c.name;
      if (name != "plain box" && name != "box with shadow and edge" && name != "path" &&
          name != "circle" && name != "text")
        continue;
      SCOPED_TRACE(testing::Message() << name << (clip ? ", clipped" : ""));
      Run(c.style);
      ASSERT_EQ(Run("SetClipRegion", {clip}), ERR_NONE);
      Run(c.draw);
      ASSERT_EQ(Run("SetClipRegion", {0}), ERR_NONE);
      const std::vector<uint32_t> direct = Window();
      ASSERT_NE(direct, empty);
      ASSERT_EQ(Run("Cls", {}), ERR_NONE);
      ASSERT_EQ(Run("BeginDoubleBuffer", {}), ERR_NONE);
      ASSERT_EQ(Run("DisplayBrush", {2, 0, 0}), ERR_NONE);
      ASSERT_EQ(Run("Flip", {0}), ERR_NONE);
      ASSERT_EQ(Run("SetClipRegion", {clip}), ERR_NONE);
      Run(c.draw);
      EXPECT_EQ(Window(), empty);
      ASSERT_EQ(Run("Flip", {0}), ERR_NONE);
      ASSERT_EQ(Run("SetClipRegion", {0}), ERR_NONE);
      EXPECT_EQ(Window(), direct);
      ASSERT_EQ(Run("EndDoubleBuffer", {}), ERR_NONE);
      ASSERT_EQ(Run("Cls", {}), ERR_NONE);
      ASSERT_EQ(Run("SetFormStyle", {FORM_NORMAL}), ERR_NONE);
    }
}

// What a double-buffered frame shows in the window equals the same drawing
// done straight into the display: ended without a flip, drawn after the
// display changed size between two flips, and on a display that scales its
// picture to the window.
TEST_F(DoubleBufferX11Test, EveryFrameReachesTheWindow) {
  OpenWindow();
  ASSERT_EQ(Run("SetFillStyle", {FILLCOLOR}), ERR_NONE);
  for (const FrameCase& c : FrameCases(false)) {
    SCOPED_TRACE(c.name);
    Run(c.before);
    const std::vector<uint32_t> empty = Window();
    Run(c.direct);
    const std::vector<uint32_t> direct = Window();
    ASSERT_NE(direct, empty);
    Run(c.after);
    ASSERT_EQ(Run("Cls", {}), ERR_NONE);
    Run(c.before);
    ASSERT_EQ(Window(), empty);
    Run(c.buffered);
    EXPECT_EQ(Window(), direct);
    Run(c.after);
    ASSERT_EQ(Run("Cls", {}), ERR_NONE);
  }
}

// Every transition command run while double buffering shows in the window
// what it shows after the same drawing done straight into the display:
// what was drawn since the last flip stays in the window (double buffering
// ends first), and the transition shows over it. The layer commands, and
// UndoFX looking for the layer to take away, end double buffering too and
// then fail as without it (layers are off while double buffering), losing
// no frame either.
TEST_F(DoubleBufferX11Test, EveryTransitionShowsTheFrameDrawnSinceTheLastFlip) {
  OpenWindow();
  const double red = RED, green = GREEN, blue = 0x0000FF;
  ASSERT_EQ(Run("CreateBrush", {1, 20, 14, green}), ERR_NONE);
  ASSERT_EQ(Run("SetFontColor", {green}), ERR_NONE);
  ASSERT_EQ(Run("CreateTextObject", {1, "Quill"}), ERR_NONE);
  // Picture 1, made anew before each run (ClearScreen paints the shown
  // picture), looks like the display's own; picture 3 is the new one.
  auto reset = [&] {
    ASSERT_EQ(Run("CreateBGPic", {1, W, H, static_cast<double>(BACKGROUND)}), ERR_NONE);
    ASSERT_EQ(Run("DisplayBGPic", {1}), ERR_NONE);
    ASSERT_EQ(Run("Cls", {}), ERR_NONE);
  };
  ASSERT_EQ(Run("CreateBGPic", {3, W, H, blue}), ERR_NONE);
  reset();
  ASSERT_EQ(Run("SetFillStyle", {FILLCOLOR}), ERR_NONE);
  // A wipe of two steps.
  const Value wipe = Value::Table({{"type", 30}, {"speed", 200}});
  const struct {
    const char* name;
    Step transition;
    bool fails;
  } cases[] = {
      {"DisplayBrushFX", {"DisplayBrushFX", {1, 30, 20, wipe}}, false},
      {"DisplayBrushFX, positional", {"DisplayBrushFX", {1, 60, 40, 30, 200}}, false},
      {"DisplayTextObjectFX", {"DisplayTextObjectFX", {1, 30, 30, wipe}}, false},
      {"DisplayBGPicPartFX", {"DisplayBGPicPartFX", {3, 0, 0, 40, 30, 30, 200, -1, 50, 20}}, false},
      {"DisplayTransitionFX", {"DisplayTransitionFX", {3, wipe}}, false},
      {"ClearScreen", {"ClearScreen", {30, green, wipe}}, false},
      {"ShowLayerFX", {"ShowLayerFX", {1, wipe}}, true},
      {"HideLayerFX", {"HideLayerFX", {1, wipe}}, true},
      {"RemoveLayerFX", {"RemoveLayerFX", {1, wipe}}, true},
      {"UndoFX", {"UndoFX", {3, 1, wipe}}, true},
  };
  const Steps drawing = {{"Box", {10, 12, 30, 20, red}}, {"Circle", {50, 30, 12, green}}};
  auto transition = [&](const Step& t, bool fails) {
    ErrorCode e = Run(t.command, t.args);
    EXPECT_EQ(e, fails ? ERR_NOLAYERS : ERR_NONE);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint32_t> empty = Window();
    Run(drawing);
    transition(c.transition, c.fails);
    const std::vector<uint32_t> direct = Window();
    ASSERT_NE(direct, empty);
    reset();
    ASSERT_EQ(Window(), empty);

    ASSERT_EQ(Run("BeginDoubleBuffer", {}), ERR_NONE);
    ASSERT_EQ(Run("DisplayBrush", {2, 0, 0}), ERR_NONE);
    ASSERT_EQ(Run("Flip", {0}), ERR_NONE);
    Run(drawing);
    transition(c.transition, c.fails);
    EXPECT_EQ(Window(), direct);
    EXPECT_EQ(Run("EndDoubleBuffer", {}), ERR_NODOUBLEBUFFER) << "still double buffering";
    reset();
  }
  EXPECT_EQ(Run("FreeTextObject", {1}), ERR_NONE);
  EXPECT_EQ(Run("FreeBGPic", {3}), ERR_NONE);
}

// A drawing made before the display changes size, and one after: drawn
// straight into the display, a new size shows the picture anew (the
// script is told the size and draws again) and keeps only the later
// drawing; double-buffered, the back buffer keeps both, and the part the
// display grew by shows the picture. An autoscaled display changes only
// its scale, so there both routes keep both drawings. The size changes by
// ChangeDisplaySize and by the window being sized from outside.
TEST_F(DoubleBufferX11Test, EveryResizeKeepsWhatItsRouteKeeps) {
  OpenWindow();
  ASSERT_EQ(Run("SetFillStyle", {FILLCOLOR}), ERR_NONE);
  const double red = RED, green = GREEN;
  const int32_t W2 = W + 24, H2 = H + 16, SW = W * 2, SH = H * 3 / 2;
  const Steps before = {{"Circle", {30, 20, 15, red}}};
  const Steps later = {{"Box", {5, 5, 20, 10, green}}};
  const Steps autoscale = {
      {"SetDisplayAttributes",
       {Value::Table({{"scalemode", SCALEMODE_AUTO}, {"scalewidth", SW}, {"scaleheight", SH}})}}};
  const Steps unscale = {{"SetDisplayAttributes", {Value::Table({{"scalemode", SCALEMODE_NONE}})}},
                         {"ChangeDisplaySize", {W, H}}};
  // The window sized from outside, as a window manager does, and the
  // events of it taken.
  auto fromOutside = [&](int32_t width, int32_t height) {
    const std::vector<std::string> tool = {"xdotool",
                                           "windowsize",
                                           "--sync",
                                           std::to_string(GetDisplayWindowId(d)),
                                           std::to_string(width),
                                           std::to_string(height)};
    ASSERT_EQ(server->TestXServer::run(tool), 0);
    ErrorCode error = ERR_NONE;
    for (int pass = 0; pass < 100 && (d->width != width || d->height != height); ++pass) {
      XSync(d->x11->display, False);
      PollEvents(h.L, 0, 0, &error);
      usleep(10000);
    }
    ASSERT_EQ(error, ERR_NONE);
    ASSERT_EQ(d->width, width);
  };
  struct Case {
    const char* name;
    Steps setUp;
    std::function<void()> resize;
    Steps undo;
    bool directKeeps;
  };
  const std::vector<Case> cases = {
      {"ChangeDisplaySize",
       {},
       [&] {
         ASSERT_EQ(Run("ChangeDisplaySize", {W2, H2}), ERR_NONE);
       },
       {{"ChangeDisplaySize", {W, H}}},
       false},
      {"sized from outside",
       {},
       [&] { fromOutside(W2, H2); },
       {{"ChangeDisplaySize", {W, H}}},
       false},
      {"ChangeDisplaySize, autoscaled", autoscale,
       [&] {
         ASSERT_EQ(Run("ChangeDisplaySize", {SW + 20, SH + 10}), ERR_NONE);
       },
       unscale, true},
      {"sized from outside, autoscaled", autoscale, [&] { fromOutside(SW + 20, SH + 10); }, unscale,
       true},
  };
  for (const Case& c : cases)
    for (bool buffered : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (buffered ? ", double-buffered" : ""));
      Run(c.setUp);
      ASSERT_EQ(Run("Cls", {}), ERR_NONE);
      if (buffered) {
        ASSERT_EQ(Run("BeginDoubleBuffer", {}), ERR_NONE);
        ASSERT_EQ(Run("DisplayBrush", {2, 0, 0}), ERR_NONE);
      }
      Run(before);
      if (buffered) {
        ASSERT_EQ(Run("Flip", {0}), ERR_NONE);
      }
      c.resize();
      Run(later);
      if (buffered) {
        ASSERT_EQ(Run("Flip", {0}), ERR_NONE);
      }
      const std::vector<uint32_t> shown = Window();
      if (buffered) {
        ASSERT_EQ(Run("EndDoubleBuffer", {}), ERR_NONE);
        EXPECT_EQ(Window(), shown) << "ended";
      }
      // What the display shows at its new size with both drawings, and
      // with the later one alone.
      ASSERT_EQ(Run("Cls", {}), ERR_NONE);
      Run(before);
      Run(later);
      const std::vector<uint32_t> both = Window();
      ASSERT_EQ(Run("Cls", {}), ERR_NONE);
      Run(later);
      const std::vector<uint32_t> laterAlone = Window();
      ASSERT_NE(both, laterAlone);
      EXPECT_EQ(shown, buffered || c.directKeeps ? both : laterAlone);
      Run(c.undo);
      ASSERT_EQ(Run("Cls", {}), ERR_NONE);
    }
}

}  // namespace

// Every drawing shows in the window as drawn straight into the display
// when it is drawn into the back buffer of double buffering and shown by
// Flip (the buffer starts as the window shows the display, so what a
// drawing leaves transparent stays as it was), and when it is drawn into a
// brush that DisplayBrush then shows: a brush like the display's picture;
// one selected with SELMODE_COMBO, whose mask takes the drawing with the
// pixels (visible before, it stays visible around what is drawn, over
// another colour); and one transparent before, whose alpha channel, or
// mask for the sharp and opaque drawings a mask can hold, takes it.
// Paths cut by the output's edges at fractions of a pixel are among them.
TEST_F(DoubleBufferX11Test, EveryOutputShowsEveryDrawingAsTheWindowDoes) {
  OpenWindow();
  const double red = RED, green = GREEN, background = BACKGROUND;
  const Value clearAlpha = Value::Table({{"alphachannel", true}, {"clear", true}});
  const Value clearMask = Value::Table({{"mask", true}, {"clear", true}});
  ASSERT_EQ(Run("CreateBrush", {1, 20, 14, green}), ERR_NONE);
  ASSERT_EQ(Run("CreateBrush", {4, 5, 3, static_cast<double>(0x00FFFF)}), ERR_NONE);
  ASSERT_EQ(Run("CreateBrush", {12, W, H, green}), ERR_NONE);
  // A brush with an alpha channel (a disc opaque, a band half transparent)
  // and one with a mask (a disc).
  ASSERT_EQ(Run("SetFillStyle", {FILLCOLOR}), ERR_NONE);
  ASSERT_EQ(Run("CreateBrush", {10, 30, 20, green, clearAlpha}), ERR_NONE);
  ASSERT_EQ(Run("SelectAlphaChannel", {10}), ERR_NONE);
  ASSERT_EQ(Run("Circle", {0, 0, 9}), ERR_NONE);
  ASSERT_EQ(Run("Box", {0, 14, 30, 6, static_cast<double>(0x80000000u)}), ERR_NONE);
  ASSERT_EQ(Run("CreateBrush", {11, 30, 20, green, clearMask}), ERR_NONE);
  ASSERT_EQ(Run("SelectMask", {11}), ERR_NONE);
  ASSERT_EQ(Run("Circle", {5, 0, 9}), ERR_NONE);
  ASSERT_EQ(Run("EndSelect", {}), ERR_NONE);

  std::vector<Drawing> drawings = Drawings();
  const Steps fill = {{"SetFillStyle", {FILLCOLOR}}};
  drawings.push_back({"brush with an alpha channel", fill, {{"DisplayBrush", {10, 30, 20}}}});
  drawings.push_back({"brush with a mask", fill, {{"DisplayBrush", {11, 30, 20}}}});
  // A slanted triangle larger than the output, cut by its edges: above
  // and left (twice), and right and below.
  const Steps triangle = {{"StartPath", {1}},
                          {"MoveTo", {1, 0.5, 0.25}},
                          {"LineTo", {1, 137.3, 29.6}},
                          {"LineTo", {1, 31.2, 141.7}},
                          {"ClosePath", {1}}};
  for (const auto& at : {std::pair{-61.0, -67.0}, std::pair{-76.4, -51.1}, std::pair{50.2, 20.7}}) {
    Steps draw = triangle;
    draw.push_back({"DrawPath", {1, at.first, at.second, red}});
    drawings.push_back({"triangle path cut by the edges", fill, draw});
  }
  // The drawings a mask holds as the window shows them.
  const std::set<std::string> sharp = {"plain box",
                                       "box over the whole output",
                                       "rounded box",
                                       "outlined box",
                                       "wide outlined box",
                                       "outlined rounded box",
                                       "box with shadow and edge",
                                       "gradient box",
                                       "textured box",
                                       "turned box",
                                       "circle",
                                       "outlined circle",
                                       "ellipse",
                                       "outlined ellipse",
                                       "arc",
                                       "outlined arc",
                                       "polygon",
                                       "outlined polygon",
                                       "line",
                                       "thick line",
                                       "plots",
                                       "brush",
                                       "brush part",
                                       "brush with a mask",
                                       "path",
                                       "outlined path",
                                       "triangle path cut by the edges"};
  struct Output {
    const char* name;
    Steps before, show, after;
    bool sharpOnly;
  };
  const Output outputs[] = {
      {"double-buffered",
       {{"BeginDoubleBuffer", {}}},
       {{"Flip", {0}}},
       {{"EndDoubleBuffer", {}}},
       false},
      {"a brush",
       {{"CreateBrush", {9, W, H, background}}, {"SelectBrush", {9}}},
       {{"EndSelect", {}}, {"DisplayBrush", {9, 0, 0}}},
       {},
       false},
      {"a visible brush with its mask",
       {{"CreateBrush", {9, W, H, background, Value::Table({{"mask", true}})}},
        {"SelectBrush", {9, SELMODE_COMBO}}},
       {{"EndSelect", {}}, {"DisplayBrush", {12, 0, 0}}, {"DisplayBrush", {9, 0, 0}}},
       {},
       false},
      {"a transparent brush with its alpha channel",
       {{"CreateBrush", {9, W, H, green, clearAlpha}}, {"SelectBrush", {9, SELMODE_COMBO}}},
       {{"EndSelect", {}}, {"DisplayBrush", {9, 0, 0}}},
       {},
       false},
      {"a transparent brush with its mask",
       {{"CreateBrush", {9, W, H, green, clearMask}}, {"SelectBrush", {9, SELMODE_COMBO}}},
       {{"EndSelect", {}}, {"DisplayBrush", {9, 0, 0}}},
       {},
       true},
  };
  const std::vector<uint32_t> empty = Shown();
  for (const Drawing& c : drawings) {
    SCOPED_TRACE(c.name);
    Run(c.style);
    Run(c.draw);
    const std::vector<uint32_t> direct = Shown();
    ASSERT_NE(direct, empty);
    for (const Output& o : outputs) {
      if (o.sharpOnly && !sharp.count(c.name)) continue;
      SCOPED_TRACE(o.name);
      ASSERT_EQ(Run("Cls", {}), ERR_NONE);
      Run(o.before);
      Run(c.draw);
      Run(o.show);
      EXPECT_EQ(Shown(), direct);
      Run(o.after);
    }
    ASSERT_EQ(Run("Cls", {}), ERR_NONE);
    ASSERT_EQ(Run("SetFormStyle", {FORM_NORMAL}), ERR_NONE);
  }
}
