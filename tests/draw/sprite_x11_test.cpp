// Sprites in a real X window (a private Xvfb without window manager): a
// sprite shows over the picture, a move takes it away from its old place,
// a drawing under it leaves it on top, removing it shows the picture
// again, and the window shown anew (exposed, or resized) shows it still;
// read back with xwd.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "display/display_private.h"
#include "draw/draw_private.h"
#include "platform/linux/platform.h"
#include "platform/linux/x11_private.h"
#include "tests/display/display_fixture.h"
#include "tests/display/x11_window_fixture.h"
#include "tests/media/image_support.h"
#include "tests/support/harness.h"

namespace {

constexpr uint32_t BACKGROUND = 0x336699, RED = 0xFF0000, GREEN = 0x00FF00, WHITE = 0xFFFFFF;

class SpriteX11Test : public X11WindowTest {
 protected:
  void SetUp() override {
    Open({OpenDisplayLibrary, OpenBrushLibrary, OpenBGPicLibrary, OpenLayersLibrary,
          OpenSpriteLibrary});
  }
  void FreeObjects() override {
    FreeAllSprites(h.L);
    FreeAllBrushes(h.L);
  }
  void AfterDisplayClosed() override { FreeLayerSystem(h.L); }
  ErrorCode Run(const char* name, std::vector<double> args) {
    VmSetTop(h.L, 0);
    for (double a : args) VmPushNumber(h.L, a);
    ErrorCode e = h.Call(name, static_cast<int>(args.size()));
    VmSetTop(h.L, 0);
    return e;
  }
};

TEST_F(SpriteX11Test, SpritesShowMoveAndGoInTheWindow) {
  // Made while preloading, as an applet's display is.
  TagItem tags[] = {{ATTR_DEFERBITMAPS, 1}, {ATTR_DONE, 0}};
  SetGlobalAttrs(h.L, tags);
  VmPushNumber(h.L, 1);
  PushOptions(h.L, {{"width", 64}, {"height", 48}, {"color", BACKGROUND}});
  ErrorCode made = h.Call("CreateDisplay", 2);
  tags[0].data = 0;
  SetGlobalAttrs(h.L, tags);
  ASSERT_EQ(made, ERR_NONE);
  VmSetTop(h.L, 0);
  ASSERT_EQ(FindDisplayById(ObjectId{nullptr, 1}, &d), ERR_NONE);
  ASSERT_EQ(OpenFirstDisplay(h.L, 1), ERR_NONE);
  // Two 10 x 10 frames, red and green.
  ASSERT_EQ(Run("CreateBrush", {10, 20, 10, RED}), ERR_NONE);
  BrushObject* strip = nullptr;
  ASSERT_EQ(GetBrushObject(h.L, ObjectId{nullptr, 10}, &strip, 0), ERR_NONE);
  FillBitmapRect(strip->bitmap, 10, 0, 10, 10, GREEN);
  ASSERT_EQ(Run("CreateSprite", {1, OBJTYPE_BRUSH, 10, 10, 10, 2, 2, 0, 0}), ERR_NONE);
  ASSERT_EQ(Run("CreateBrush", {11, 30, 30, WHITE}), ERR_NONE);

  ASSERT_EQ(Run("DisplaySprite", {1, 10, 10, 1}), ERR_NONE);
  std::vector<uint32_t> w = Window();
  ASSERT_EQ(w.size(), 64u * 48u);
  EXPECT_EQ(w[15 * 64 + 15], RED);
  EXPECT_EQ(w[5 * 64 + 5], BACKGROUND);
  ASSERT_EQ(Run("DisplaySprite", {1, 40, 20}), ERR_NONE);  // the next frame
  w = Window();
  EXPECT_EQ(w[15 * 64 + 15], BACKGROUND);
  EXPECT_EQ(w[25 * 64 + 45], GREEN);
  ASSERT_EQ(Run("DisplayBrush", {11, 30, 10}), ERR_NONE);
  w = Window();
  EXPECT_EQ(w[25 * 64 + 45], GREEN);
  EXPECT_EQ(w[15 * 64 + 35], WHITE);
  ASSERT_EQ(Run("RemoveSprite", {1}), ERR_NONE);
  w = Window();
  EXPECT_EQ(w[25 * 64 + 45], WHITE);
  EXPECT_EQ(w[45 * 64 + 45], BACKGROUND);
}

// The window's pixels shown again from the picture (an expose from the
// server, a new window size) keep the sprites over it.
TEST_F(SpriteX11Test, AWindowShownAgainShowsItsSprites) {
  OpenTestDisplay(64, 48, BACKGROUND);
  ASSERT_EQ(Run("CreateBrush", {10, 10, 10, RED}), ERR_NONE);
  ASSERT_EQ(Run("CreateSprite", {1, OBJTYPE_BRUSH, 10}), ERR_NONE);
  ASSERT_EQ(Run("DisplaySprite", {1, 10, 10}), ERR_NONE);
  ASSERT_EQ(Window()[15 * 64 + 15], RED);
  Display* x = d->x11->display;
  const ::Window window = GetDisplayWindowId(d);
  struct Case {
    const char* name;
    int32_t width;  // of the display afterwards
  };
  for (const Case& c : {Case{"expose", 64}, Case{"resize", 80}}) {
    SCOPED_TRACE(c.name);
    if (c.width != d->width) {
      ASSERT_EQ(Run("ChangeDisplaySize", {double(c.width), 60}), ERR_NONE);
    } else {
      // The server loses the window's pixels and asks for them again.
      GC gc = XCreateGC(x, window, 0, nullptr);
      XFillRectangle(x, window, gc, 0, 0, 64, 48);
      XFreeGC(x, gc);
      XEvent e{};
      e.xexpose.type = Expose;
      e.xexpose.window = window;
      e.xexpose.width = 64;
      e.xexpose.height = 48;
      XSendEvent(x, window, False, ExposureMask, &e);
    }
    XSync(x, False);
    ErrorCode error = ERR_NONE;
    for (int pass = 0; pass < 5; ++pass) RunX11EventPump(h.L, &error);
    ASSERT_EQ(error, ERR_NONE);
    const std::vector<uint32_t> w = Window();
    ASSERT_GE(w.size(), 64u * 48u);
    EXPECT_EQ(w[15 * c.width + 15], RED);
    EXPECT_EQ(w[5 * c.width + 5], BACKGROUND);
  }
}

// A sprite freed while another display is current leaves no image behind
// in the window of the display that showed it.
TEST_F(SpriteX11Test, AFreedSpriteLeavesTheWindowOfEveryDisplay) {
  OpenTestDisplay(64, 48, BACKGROUND);
  VmPushNumber(h.L, 2);
  PushOptions(h.L, {{"width", 32}, {"height", 32}, {"color", GREEN}});
  ASSERT_EQ(h.Call("CreateDisplay", 2), ERR_NONE);
  VmSetTop(h.L, 0);
  ASSERT_EQ(Run("OpenDisplay", {2}), ERR_NONE);
  DisplayRecord* second = nullptr;
  ASSERT_EQ(FindDisplayById(ObjectId{nullptr, 2}, &second), ERR_NONE);
  ASSERT_EQ(Run("CreateBrush", {10, 10, 10, RED}), ERR_NONE);
  ASSERT_EQ(Run("CreateSprite", {1, OBJTYPE_BRUSH, 10}), ERR_NONE);
  ASSERT_EQ(Run("DisplaySprite", {1, 10, 10}), ERR_NONE);
  DisplayRecord* first = d;
  d = second;
  ASSERT_EQ(Window()[15 * 32 + 15], RED);
  ASSERT_EQ(Run("SelectDisplay", {1}), ERR_NONE);
  ASSERT_EQ(Run("FreeSprite", {1}), ERR_NONE);
  EXPECT_EQ(Window()[15 * 32 + 15], GREEN);
  ASSERT_EQ(Run("FreeDisplay", {2}), ERR_NONE);
  d = first;
}

}  // namespace
