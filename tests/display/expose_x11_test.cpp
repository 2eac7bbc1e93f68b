// A window whose pixels the X server lost shows them again for the areas
// its Expose events name: every rectangle of a series, from the picture as
// last drawn, and nothing outside them (a private Xvfb without window
// manager, read back with xwd).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <X11/Xlib.h>

#include "display/display.h"
#include "draw/draw.h"
#include "tests/display/x11_window_fixture.h"

namespace {

constexpr int32_t W = 80, H = 60;
constexpr uint32_t RED = 0xFF0000, BLACK = 0x000000;

class ExposeX11Test : public X11WindowTest {
 protected:
  void SetUp() override { Open({OpenDisplayLibrary, OpenBrushLibrary, OpenLayersLibrary}); }
  void FreeObjects() override { FreeAllBrushes(h.L); }
  ErrorCode Call(const char* name, std::initializer_list<double> args) {
    for (double a : args) VmPushNumber(h.L, a);
    ErrorCode e = h.Call(name, static_cast<int>(args.size()));
    VmSetTop(h.L, 0);
    return e;
  }
  uint32_t At(const std::vector<uint32_t>& pixels, int32_t x, int32_t y) {
    return pixels[static_cast<size_t>(y) * W + x];
  }
  void SendExpose(Display* x, ::Window window, int32_t left, int32_t top, int32_t width,
                  int32_t height, int32_t more) {
    XEvent e{};
    e.xexpose.type = Expose;
    e.xexpose.window = window;
    e.xexpose.x = left;
    e.xexpose.y = top;
    e.xexpose.width = width;
    e.xexpose.height = height;
    e.xexpose.count = more;
    XSendEvent(x, window, False, ExposureMask, &e);
  }
};

TEST_F(ExposeX11Test, AnExposedSeriesShowsItsAreasAgainAndNothingElse) {
  VmPushNumber(h.L, 1);
  PushOptions(h.L, {{"width", W}, {"height", H}, {"color", 0}});
  ASSERT_EQ(h.Call("CreateDisplay", 2), ERR_NONE);
  VmSetTop(h.L, 0);
  ASSERT_EQ(FindDisplayById(ObjectId{nullptr, 1}, &d), ERR_NONE);
  ASSERT_EQ(OpenFirstDisplay(h.L, 1), ERR_NONE);
  ASSERT_EQ(Call("CreateBrush", {1, W, H, RED}), ERR_NONE);
  Display* x = d->x11->display;
  const ::Window window = GetDisplayWindowId(d);
  GC gc = XCreateGC(x, window, 0, nullptr);
  XSetForeground(x, gc, BlackPixel(x, DefaultScreen(x)));
  for (bool layers : {false, true}) {
    SCOPED_TRACE(layers ? "layers on" : "layers off");
    if (layers) {
      ASSERT_EQ(Call("EnableLayers", {}), ERR_NONE);
    }
    ASSERT_EQ(Call("DisplayBrush", {1, 0, 0}), ERR_NONE);
    ASSERT_EQ(At(Window(), 70, 50), RED);
    // The server loses the window's pixels; the series names two areas.
    XFillRectangle(x, window, gc, 0, 0, W, H);
    SendExpose(x, window, 10, 10, 10, 10, 1);
    SendExpose(x, window, 30, 20, 10, 10, 0);
    XSync(x, False);
    ErrorCode error = ERR_NONE;
    for (int pass = 0; pass < 5; ++pass) RunX11EventPump(h.L, &error);
    ASSERT_EQ(error, ERR_NONE);
    const std::vector<uint32_t> shown = Window();
    ASSERT_EQ(shown.size(), static_cast<size_t>(W * H));
    EXPECT_EQ(At(shown, 10, 10), RED);
    EXPECT_EQ(At(shown, 19, 19), RED);
    EXPECT_EQ(At(shown, 30, 20), RED);
    EXPECT_EQ(At(shown, 39, 29), RED);
    // Outside what was exposed the window stays as the server left it.
    EXPECT_EQ(At(shown, 5, 5), BLACK);
    EXPECT_EQ(At(shown, 45, 35), BLACK);
    EXPECT_EQ(At(shown, 79, 59), BLACK);
  }
  XFreeGC(x, gc);
}

}  // namespace
