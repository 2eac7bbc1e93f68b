// Commands run against a real X window: a private Xvfb of 640x480 without
// window manager for the suite, the X connection and the libraries a test
// names opened for each test, and the window's pixels read back with xwd
// or straight from the server, and a brush's.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "display/display_private.h"
#include "draw/draw.h"
#include "gfx/gfx.h"
#include "platform/linux/platform.h"
#include "platform/linux/x11_private.h"
#include "tests/display/display_fixture.h"
#include "tests/media/image_support.h"
#include "tests/support/harness.h"

class X11WindowTest : public ::testing::Test {
 protected:
  using Opener = ErrorCode (*)(VmState*);
  static void SetUpTestSuite() { server = new DisplayTestServer("640x480x24"); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  // Connects to the suite's server and opens the given libraries into the
  // globals, the display library among them.
  void Open(std::initializer_list<Opener> libraries) {
    ASSERT_TRUE(server->running());
    setenv("DISPLAY", server->name().c_str(), 1);
    SetNoPointerThread(1);
    ASSERT_EQ(OpenX11Connection(), ERR_NONE);
    for (Opener open : libraries) {
      VmPushValue(h.L, VM_GLOBALS_INDEX);
      ASSERT_EQ(open(h.L), ERR_NONE);
      VmSetTop(h.L, 0);
    }
  }
  // Makes display 1 of width x height in the colour and opens it as the
  // first display (d).
  void OpenTestDisplay(int32_t width, int32_t height, uint32_t colour) {
    VmPushNumber(h.L, 1);
    PushOptions(h.L, {{"width", width}, {"height", height}, {"color", colour}});
    ASSERT_EQ(h.Call("CreateDisplay", 2), ERR_NONE);
    VmSetTop(h.L, 0);
    ASSERT_EQ(FindDisplayById(ObjectId{nullptr, 1}, &d), ERR_NONE);
    ASSERT_EQ(OpenFirstDisplay(h.L, 1), ERR_NONE);
  }
  // A test frees its objects first; the display library and the connection
  // then close here.
  virtual void FreeObjects() {}
  virtual void AfterDisplayClosed() {}
  void TearDown() override {
    FreeObjects();
    CloseDisplayLibrary(h.L);
    AfterDisplayClosed();
    CloseX11Connection();
    SetNoPointerThread(0);
    unsetenv("DISPLAY");
  }
  // The window's pixels as xwd reads them from the server once the program
  // waits for events (the drawing that waits is sent then).
  std::vector<uint32_t> Window() {
    FlushPendingX11Drawing();
    XSync(d->x11->display, False);
    return imagetest::Words(imagetest::Shell("DISPLAY=" + server->name() + " xwd -silent -id " +
                                             std::to_string(GetDisplayWindowId(d)) +
                                             " | xwdtopnm | convert pnm:- -depth 8 rgb:-"),
                            3);
  }

  // The window's width x height pixels from its corner (0xRRGGBB) as the server
  // holds them once the program waits for events, read straight from the
  // server.
  std::vector<uint32_t> ShownPixels(int32_t width, int32_t height) {
    FlushPendingX11Drawing();
    XSync(d->x11->display, False);
    XImage* image =
        XGetImage(d->x11->display, GetDisplayWindowId(d), 0, 0, width, height, AllPlanes, ZPixmap);
    std::vector<uint32_t> out;
    if (!image) return out;
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x)
        out.push_back(static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF);
    XDestroyImage(image);
    return out;
  }
  // The width x height pixels from the corner of brush `id` (0xRRGGBB).
  std::vector<uint32_t> BrushPixels(int32_t id, int32_t width, int32_t height) {
    BrushObject* brush = nullptr;
    if (GetBrushObject(h.L, ObjectId{nullptr, id}, &brush, 0) != ERR_NONE) return {};
    uint32_t* pixels = ReadBitmapRectARGB(brush->bitmap, 0, 0, width, height, 1);
    if (!pixels) return {};
    std::vector<uint32_t> out(pixels, pixels + static_cast<ptrdiff_t>(width) * height);
    FreeMemory(pixels);
    for (uint32_t& p : out) p &= 0xFFFFFF;
    return out;
  }

  static inline DisplayTestServer* server = nullptr;
  PlayerHarness h;
  DisplayRecord* d = nullptr;
};
