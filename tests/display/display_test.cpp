// Display records and windows under a private Xvfb without a window
// manager: CreateDisplay's options and errors, window placement, title,
// pixels and window-manager properties, hidden displays, scaling with its
// bars, monitors, and that closing leaves no window behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <memory>
#include <regex>
#include <vector>

#include "display/adapter_private.h"
#include "display/display.h"
#include "display/display_private.h"
#include "tests/display/display_fixture.h"
#include "platform/linux/platform.h"
#include "platform/linux/x11_private.h"
#include "platform/linux/system_private.h"
#include "platform/linux/x11calls_private.h"
#include "platform/linux/desktop_private.h"
#include "platform/linux/requester_private.h"
#include "tests/support/harness.h"
#include "gfx/bitmap_private.h"

namespace {

// Fill colour shared by most tests; pixels read back are masked to 24 bits before they are
// compared with it.
constexpr uint32_t COLOUR = 0x336699;

// Counts the top-level windows by parsing xwininfo's "N child" or "N children" line; "no children"
// gives 0, and any other output gives -1, which fails every comparison the tests make against 0 or
// 1.
int RootChildren(const DisplayTestServer& server) {
  std::string text = server.run({"xwininfo", "-root", "-children"});
  std::smatch m;
  if (std::regex_search(text, m, std::regex("(\\d+) child"))) return std::stoi(m[1]);
  return text.find("no children") != std::string::npos ? 0 : -1;
}

// The field name is pasted into the pattern as it stands, so it must hold no regex characters
// other than literal text such as "upper-left". A missing field gives -99999, which no expected
// position or size can equal.
int XwininfoField(const std::string& text, const char* field) {
  std::smatch m;
  std::regex re(std::string(field) + ":\\s+(-?\\d+)");
  return std::regex_search(text, m, re) ? std::stoi(m[1]) : -99999;
}

// Base of the tests: one server for the fixture, the display library open in
// a fresh player, a second client connection for looking at the windows.
class DisplayTestBase : public ::testing::Test {
 protected:
  // Each fixture supplies its own suite-wide server with its own screen size; SetUp and the
  // xwininfo and xprop helpers all go through this call.
  virtual DisplayTestServer& server() = 0;

  // DISPLAY is set before the program's own X connection opens. The display library is registered
  // with the globals table on the stack and the stack is then cleared. probe is a second,
  // independent client that reads windows and properties as an outside program would.
  void SetUp() override {
    ASSERT_TRUE(server().running());
    setenv("DISPLAY", server().name().c_str(), 1);
    SetNoPointerThread(1);
    ASSERT_EQ(OpenX11Connection(), ERR_NONE);
    VmPushValue(h.L, VM_GLOBALS_INDEX);
    ASSERT_EQ(OpenDisplayLibrary(h.L), ERR_NONE);
    VmSetTop(h.L, 0);
    probe = XOpenDisplay(server().name().c_str());
    ASSERT_NE(probe, nullptr);
  }
  // Undoes SetUp: the library and the program's connection are closed first, probe only if it
  // opened, and DISPLAY is removed so the next test starts clean.
  void TearDown() override {
    CloseDisplayLibrary(h.L);
    CloseX11Connection();
    if (probe) XCloseDisplay(probe);
    SetNoPointerThread(0);
    unsetenv("DISPLAY");
  }

  // Stack on the call: the id, then the options table, so CreateDisplay gets two arguments. The
  // stack is cleared again afterwards. When out is given, the record is looked up by number; the
  // result of that lookup is ignored, and the value returned is CreateDisplay's error.
  ErrorCode Create(int32_t id, const Options& options, DisplayRecord** out = nullptr) {
    VmSetTop(h.L, 0);
    VmPushNumber(h.L, id);
    PushOptions(h.L, options);
    ErrorCode error = h.Call("CreateDisplay", 2);
    VmSetTop(h.L, 0);
    if (out) FindDisplayById(ObjectId{nullptr, id}, out);
    return error;
  }

  // The program's requests are flushed, not synced: the server may still
  // hold some when another client asks for pixels.
  // As the program waits for events: the drawing that waits is sent.
  static void Sync(DisplayRecord* d) {
    // Sending the program's pending drawing and then doing a round trip on its own connection
    // makes the server finish every request before probe asks for pixels.
    FlushPendingX11Drawing();
    XSync(d->x11->display, False);
  }

  // The window's pixels as 0xRRGGBB.
  uint32_t WindowPixel(DisplayRecord* d, int x, int y) {
    Sync(d);
    // A 1x1 image through probe, so the check reads what the server holds rather than the
    // program's copy.
    XImage* image = XGetImage(probe, GetDisplayWindowId(d), x, y, 1, 1, AllPlanes, ZPixmap);
    // The sentinel has a non-zero top byte, so it can never equal a masked 24-bit colour and a
    // failed read always fails the comparison.
    if (!image) return 0xdeadbeef;
    uint32_t pixel = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xffffff;
    XDestroyImage(image);
    return pixel;
  }

  // h owns the script state h.L and the Call helper; probe is opened in SetUp and closed in
  // TearDown.
  PlayerHarness h;
  Display* probe = nullptr;
};

class DisplayTest : public DisplayTestBase {
 protected:
  // One 1024x768 server for the whole suite; the expected positions below follow from it, e.g. a
  // centred 640x480 window at ((1024-640)/2, (768-480)/2) = (192, 144).
  static void SetUpTestSuite() { shared = new DisplayTestServer("1024x768x24"); }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }
  DisplayTestServer& server() override { return *shared; }
  static DisplayTestServer* shared;
};
// Out-of-class definition of the suite's server pointer; it stays null between suites.
DisplayTestServer* DisplayTest::shared = nullptr;

TEST_F(DisplayTest, ColourDisplayOpensCentredTitledFilledAndClosesWithoutTrace) {
  DisplayRecord* d = nullptr;
  // Creation alone opens no window: the display stays closed with window id 0 until
  // OpenFirstDisplay.
  ASSERT_EQ(Create(1, {{"color", COLOUR}, {"title", "Quillmere Test"}}, &d), ERR_NONE);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->state, DISPSTATE_CLOSED);
  EXPECT_EQ(GetDisplayWindowId(d), 0u);
  ASSERT_EQ(OpenFirstDisplay(h.L, 1), ERR_NONE);
  ASSERT_EQ(d->state, DISPSTATE_OPEN);
  Window w = GetDisplayWindowId(d);
  ASSERT_NE(w, 0u);

  std::string info = server().run({"xwininfo", "-id", std::to_string(w)});
  // 192 and 144 are the default 640x480 window centred on the 1024x768 screen.
  EXPECT_EQ(XwininfoField(info, "Absolute upper-left X"), 192) << info;
  EXPECT_EQ(XwininfoField(info, "Absolute upper-left Y"), 144);
  EXPECT_EQ(XwininfoField(info, "Width"), 640);
  EXPECT_EQ(XwininfoField(info, "Height"), 480);
  // xwininfo reports IsViewable only for a mapped window whose ancestors are mapped too.
  EXPECT_NE(info.find("IsViewable"), std::string::npos);
  std::string name = server().run({"xprop", "-id", std::to_string(w), "WM_NAME"});
  // xprop prints string values in double quotes, so the search includes them.
  EXPECT_NE(name.find("\"Quillmere Test\""), std::string::npos) << name;
  std::string protocols = server().run({"xprop", "-id", std::to_string(w), "WM_PROTOCOLS"});
  EXPECT_NE(protocols.find("WM_DELETE_WINDOW"), std::string::npos) << protocols;
  // The icon arrives whole, value for value (Xlib hands 32-bit items back
  // sign-extended in longs).
  std::vector<long> icon = ReadLongProperty(probe, w, "_NET_WM_ICON");
  // The property length must match the block from GetWindowIconBlock exactly; std::equal then
  // checks it item by item after truncating each long back to 32 bits.
  ASSERT_EQ(icon.size(), 69706u);
  const uint32_t* block = GetWindowIconBlock();
  EXPECT_TRUE(std::equal(icon.begin(), icon.end(), block, [](long got, uint32_t want) {
    return static_cast<uint32_t>(got) == want;
  }));
  // XdndAware holds a single item, the drag-and-drop protocol version the window accepts.
  EXPECT_EQ(ReadLongProperty(probe, w, "XdndAware"), std::vector<long>{5});

  // In UTF-8 mode the names go out without Xlib's locale database: the
  // legacy names as Latin-1 STRING when every character fits, else as
  // UTF8_STRING, the extended names always as UTF8_STRING.
  auto textProperty = [&](const char* name, std::string* type) {
    // Reads up to 1024 32-bit units of any type. Only 8-bit data is taken, and only then is *type
    // set from the atom's name; otherwise the empty string comes back and *type keeps whatever it
    // held before.
    Atom actual;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string value;
    if (XGetWindowProperty(probe, w, XInternAtom(probe, name, False), 0, 1024, False,
                           AnyPropertyType, &actual, &format, &count, &after, &data) == Success &&
        data && format == 8) {
      value.assign(reinterpret_cast<char*>(data), count);
      char* typeName = XGetAtomName(probe, actual);
      *type = typeName;
      XFree(typeName);
    }
    if (data) XFree(data);
    return value;
  };
  struct TitleCase {
    const char* title;
    const char* legacy;
    const char* legacyType;
  };
  // Worked cases: "Café" in UTF-8 fits Latin-1, so the legacy names carry byte 0xE9 as STRING; the
  // Greek capital sigma has no Latin-1 form, so the legacy names keep the UTF-8 bytes as
  // UTF8_STRING.
  const TitleCase titles[] = {
      {"Plain", "Plain", "STRING"},
      {"Caf\xC3\xA9", "Caf\xE9", "STRING"},
      {"\xCE\xA3 sum", "\xCE\xA3 sum", "UTF8_STRING"},
  };
  // The global mode is forced on for the loop and restored at its end; the loop uses only EXPECT
  // checks, so the restore is always reached.
  int32_t savedMode = unicodeUtf8Mode;
  unicodeUtf8Mode = 1;
  for (const TitleCase& t : titles) {
    SCOPED_TRACE(t.legacy);
    // The title is written into the record and then pushed to the window; the XSync on the
    // program's connection makes the new properties visible to probe.
    std::strcpy(d->title, t.title);
    SetX11WindowTitle(d->x11, d->title);
    XSync(d->x11->display, False);
    std::string type;
    // Both legacy properties must get the same bytes and type.
    for (const char* name : {"WM_NAME", "WM_ICON_NAME"}) {
      EXPECT_EQ(textProperty(name, &type), t.legacy) << name;
      EXPECT_EQ(type, t.legacyType) << name;
    }
    // Both extended properties always carry the UTF-8 title as given.
    for (const char* name : {"_NET_WM_NAME", "_NET_WM_ICON_NAME"}) {
      EXPECT_EQ(textProperty(name, &type), t.title) << name;
      EXPECT_EQ(type, "UTF8_STRING") << name;
    }
  }
  unicodeUtf8Mode = savedMode;

  // Every one of the 640x480 pixels is checked twice: in the program's window bitmap, and in the
  // server's copy of the window.
  int wrongBitmap = 0, wrongWindow = 0;
  Sync(d);
  XImage* image = XGetImage(probe, w, 0, 0, 640, 480, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  for (int y = 0; y < 480; y++)
    for (int x = 0; x < 640; x++) {
      wrongBitmap += ReadDisplayWindowPixel(d, x, y) != COLOUR;
      wrongWindow += (XGetPixel(image, x, y) & 0xffffff) != COLOUR;
    }
  XDestroyImage(image);
  EXPECT_EQ(wrongBitmap, 0);
  EXPECT_EQ(wrongWindow, 0);

  // With no window manager the display's window is a direct child of the root, so one child while
  // open and none after FreeAllDisplays shows that the window was destroyed along with the record
  // list.
  EXPECT_EQ(RootChildren(server()), 1);
  FreeAllDisplays(h.L);
  EXPECT_EQ(GetDisplayList(), nullptr);
  EXPECT_EQ(RootChildren(server()), 0);
}

TEST_F(DisplayTest, SpecialPositionsResolveAgainstTheMonitor) {
  // Worked cases on the 1024x768 screen with a 640x480 window: right and bottom give 1024-640 =
  // 384 and 768-480 = 288; POS_CENTER + 10 gives 192 + 10 = 202, and POS_TOP + 5 gives 5.
  struct Case {
    const char* name;
    int32_t x, y, wantX, wantY;
  } cases[] = {
      {"left top", POS_LEFT, POS_TOP, 0, 0},
      {"right bottom", POS_RIGHT, POS_BOTTOM, 384, 288},
      {"centre with offsets", POS_CENTER + 10, POS_TOP + 5, 202, 5},
      {"plain", 17, 23, 17, 23},
  };
  // Each case gets a fresh id, so no Create replaces an earlier display.
  int32_t id = 1;
  for (const Case& c : cases) {
    DisplayRecord* d = nullptr;
    ASSERT_EQ(Create(id, {{"x", c.x}, {"y", c.y}}, &d), ERR_NONE) << c.name;
    // Opens this record's window directly rather than through OpenFirstDisplay.
    ASSERT_EQ(OpenDisplayWindow(h.L, d, 0), ERR_NONE) << c.name;
    std::string info = server().run({"xwininfo", "-id", std::to_string(GetDisplayWindowId(d))});
    EXPECT_EQ(XwininfoField(info, "Absolute upper-left X"), c.wantX) << c.name;
    EXPECT_EQ(XwininfoField(info, "Absolute upper-left Y"), c.wantY) << c.name;
    id++;
  }
}

TEST_F(DisplayTest, WindowManagerHintsFollowTheStyle) {
  // motif holds the five items of _MOTIF_WM_HINTS, compared whole; every case here expects the
  // last three to be zero. Only the borderless display of exactly the screen's size asks for the
  // full-screen state, and a framed window of the same size does not.
  struct Case {
    const char* name;
    Options options;
    std::vector<long> motif;
    bool fullscreen, above;
  } cases[] = {
      {"borderless", {{"borderless", 1}}, {3, 0x13, 0, 0, 0}, false, false},
      {"fixed, not sizeable, no close",
       {{"fixed", 1}, {"noclose", 1}},
       {1, 0x37, 0, 0, 0},
       false,
       false},
      {"sizeable", {{"sizeable", 1}}, {1, 1, 0, 0, 0}, false, false},
      {"no hide", {{"sizeable", 1}, {"nohide", 1}}, {1, 9, 0, 0, 0}, false, false},
      {"borderless of the screen's size",
       {{"borderless", 1}, {"width", 1024}, {"height", 768}},
       {3, 0x13, 0, 0, 0},
       true,
       false},
      {"borderless screen size on top",
       {{"borderless", 1}, {"width", 1024}, {"height", 768}, {"alwaysontop", 1}},
       {3, 0x13, 0, 0, 0},
       true,
       true},
      {"framed of the screen's size",
       {{"width", 1024}, {"height", 768}},
       {1, 0x13, 0, 0, 0},
       false,
       false},
      {"on top", {{"alwaysontop", 1}}, {1, 0x13, 0, 0, 0}, false, true},
  };
  int32_t id = 1;
  for (const Case& c : cases) {
    DisplayRecord* d = nullptr;
    ASSERT_EQ(Create(id++, c.options, &d), ERR_NONE) << c.name;
    ASSERT_EQ(OpenDisplayWindow(h.L, d, 0), ERR_NONE) << c.name;
    Window w = GetDisplayWindowId(d);
    EXPECT_EQ(ReadLongProperty(probe, w, "_MOTIF_WM_HINTS"), c.motif) << c.name;
    // _NET_WM_STATE is a list of atoms; has() interns the wanted name on probe and looks for it in
    // the list.
    std::vector<long> state = ReadLongProperty(probe, w, "_NET_WM_STATE");
    auto has = [&](const char* atomName) {
      Atom a = XInternAtom(probe, atomName, False);
      for (long v : state)
        if (static_cast<Atom>(v) == a) return true;
      return false;
    };
    EXPECT_EQ(has("_NET_WM_STATE_FULLSCREEN"), c.fullscreen) << c.name;
    EXPECT_EQ(has("_NET_WM_STATE_ABOVE"), c.above) << c.name;
    // Each window is closed before the next case opens one, so at the end the root has no children
    // left.
    CloseDisplayWindow(h.L, d, nullptr, 20);
    EXPECT_EQ(GetDisplayWindowId(d), 0u);
  }
  EXPECT_EQ(RootChildren(server()), 0);
}

TEST_F(DisplayTest, HiddenDisplayStaysUnmappedAndOthersOpen) {
  DisplayRecord *hidden = nullptr, *shown = nullptr;
  // The hidden display is created first and the shown one second, so both are in the list when
  // OpenFirstDisplay runs.
  ASSERT_EQ(Create(1, {{"hidden", 1}}, &hidden), ERR_NONE);
  ASSERT_EQ(Create(2, {}, &shown), ERR_NONE);
  ASSERT_EQ(OpenFirstDisplay(h.L, 1), ERR_NONE);
  EXPECT_EQ(hidden->state, DISPSTATE_CLOSED);
  EXPECT_EQ(GetDisplayWindowId(hidden), 0u);
  EXPECT_EQ(shown->state, DISPSTATE_OPEN);
  // Only the shown display has a window.
  EXPECT_EQ(RootChildren(server()), 1);
  // Without an "active" display, display 1 becomes current.
  EXPECT_EQ(GetCurrentDisplay(), hidden);
}

TEST_F(DisplayTest, OptionErrorsLeaveNoDisplay) {
  // Builds a "dragregion" entry inside the options table, which must be on top of the stack. Each
  // region is a table of type, y, width and height, plus x when withX is set, stored in the list
  // at index 0 to count-1. Finally the list is set into the options table at -3.
  auto regions = [](int count, int type, bool withX) {
    return [=](VmState* L) {
      VmPushString(L, "dragregion");
      VmNewTable(L);
      for (int i = 0; i < count; i++) {
        VmNewTable(L);
        Options o = {{"type", type}, {"y", 0}, {"width", 5}, {"height", 5}};
        if (withX) o.push_back({"x", 0});
        // Each pair is written into the region table, which sits at -3 under the key and the
        // value.
        for (auto& [k, v] : o) {
          VmPushString(L, k.c_str());
          VmPushNumber(L, v.number);
          VmSetTable(L, -3);
        }
        // Pops the finished region table into the list at index i.
        VmRawSetI(L, -2, i);
      }
      VmSetTable(L, -3);
    };
  };
  // The last three cases put the region limit at 64: 65 regions are refused and 64 are accepted.
  // Type 13 is refused while 14 is accepted, and a region without x is a missing parameter rather
  // than wrong usage.
  struct Case {
    const char* name;
    Options options;
    std::function<void(VmState*)> extra;
    ErrorCode want;
  } cases[] = {
      {"fill style 4", {{"fillstyle", 4}}, nullptr, ERR_WRONGUSAGE},
      {"monitor 0", {{"monitor", 0}}, nullptr, ERR_MONITORRANGE},
      {"monitor beyond the list", {{"monitor", 2}}, nullptr, ERR_MONITORRANGE},
      {"unknown mode", {{"mode", "sideways"}}, nullptr, ERR_WRONGUSAGE},
      {"scale width 0", {{"scalewidth", 0}}, nullptr, ERR_WRONGUSAGE},
      {"scale mode 3", {{"scalemode", 3}}, nullptr, ERR_WRONGUSAGE},
      {"width 0", {{"width", 0}}, nullptr, ERR_WRONGUSAGE},
      {"region of type 13", {}, regions(1, 13, true), ERR_WRONGUSAGE},
      {"region without x", {}, regions(1, 14, false), ERR_MISSINGPARAMTR},
      {"65 regions", {}, regions(65, 14, true), ERR_WRONGUSAGE},
      {"64 regions", {}, regions(64, 14, true), ERR_NONE},
  };
  // Every case uses id 5 on a cleared stack; the extra builder, when present, adds to the options
  // table that PushOptions left on top.
  for (const Case& c : cases) {
    VmSetTop(h.L, 0);
    VmPushNumber(h.L, 5);
    PushOptions(h.L, c.options);
    if (c.extra) c.extra(h.L);
    EXPECT_EQ(h.Call("CreateDisplay", 2), c.want) << c.name;
    DisplayRecord* d = nullptr;
    // A record must exist exactly when the call succeeded; d stays null otherwise, so the block
    // below runs only for the accepted case.
    EXPECT_EQ(FindDisplayById(ObjectId{nullptr, 5}, &d) == ERR_NONE, c.want == ERR_NONE) << c.name;
    if (d) {
      // All 64 regions of the accepted case were taken.
      EXPECT_EQ(d->dragCount, 64);
      // The current display is cleared before the record is freed, so id 5 leaves nothing behind.
      SetCurrentDisplay(nullptr);
      EXPECT_EQ(FreeDisplayById(h.L, ObjectId{nullptr, 5}, 1), ERR_NONE);
    }
  }
}

TEST_F(DisplayTest, SizesFromScaleFactorNativeAndPercent) {
  DisplayRecord* d = nullptr;
  // Factor 2 doubles the window to 1280x960 and leaves the picture at 640 wide; the display is
  // marked autoscale.
  ASSERT_EQ(Create(1, {{"scalefactor", 2}}, &d), ERR_NONE);
  EXPECT_TRUE(d->autoscale);
  EXPECT_EQ(d->scaleWidth, 1280);
  EXPECT_EQ(d->scaleHeight, 960);
  EXPECT_EQ(d->width, 1280);
  EXPECT_EQ(d->bgpic->width, 640);
  EXPECT_DOUBLE_EQ(d->scaleX, 2.0);

  // SIZE_NATIVE takes the monitor's width of 1024 for both the window and the picture.
  ASSERT_EQ(Create(2, {{"width", SIZE_NATIVE}, {"height", 100}}, &d), ERR_NONE);
  EXPECT_EQ(d->width, 1024);
  EXPECT_EQ(d->bgpic->width, 1024);

  // Worked: a negative scale width -50 gives 640 * 50 / 100 = 320, and "25%" of 480 gives 120.
  ASSERT_EQ(Create(3, {{"scalemode", 1}, {"scalewidth", -50}, {"scaleheight", "25%"}}, &d),
            ERR_NONE);
  EXPECT_EQ(d->scaleWidth, 320);
  EXPECT_EQ(d->scaleHeight, 120);
  EXPECT_EQ(d->width, 320);

  // An automatic identifier comes back as the display itself.
  VmSetTop(h.L, 0);
  // A nil id asks for an automatic identifier; the single value returned is a light userdata.
  VmPushNil(h.L);
  ASSERT_EQ(h.Call("CreateDisplay", 1), ERR_NONE);
  ASSERT_EQ(VmType(h.L, -1), VM_TYPE_LIGHTUSERDATA);
  void* handle = VmToUserdata(h.L, -1);
  // That handle is the record's own address and finds it when used with number 0.
  ASSERT_EQ(FindDisplayById(ObjectId{handle, 0}, &d), ERR_NONE);
  EXPECT_EQ(static_cast<void*>(d), handle);
  // A pointer that is not a display's address is refused with ERR_FINDARRAY, and an unknown number
  // with ERR_FINDDISPLAY.
  EXPECT_EQ(FindDisplayById(ObjectId{&d, 0}, &d), ERR_FINDARRAY);
  EXPECT_EQ(FindDisplayById(ObjectId{nullptr, 99}, &d), ERR_FINDDISPLAY);
}

TEST_F(DisplayTest, ScalingSetUpAtCreation) {
  // Worked cases with the 640x480 default picture: layer scale to 800x600 makes the picture itself
  // 800x600, with factor 800/640 = 1.25. Keep proportions into 1000x1000 gives 1000x750 and a top
  // margin of (1000-750)/2 = 125. Fit to the monitor gives 1024/640 = 1.6. A scale width without a
  // scale mode changes nothing.
  struct Case {
    const char* name;
    Options options;
    int autoscale, layerscale, layers;
    int32_t windowW, windowH, pictureW, pictureH, marginTop;
    double factorX;  // a layer-scaled picture: scaled size / its own size
  } cases[] = {
      {"scale factor", {{"scalefactor", 2}}, 1, 0, 0, 1280, 960, 640, 480, 0, 2.0},
      {"layer scale",
       {{"scalemode", 2}, {"scalewidth", 800}, {"scaleheight", 600}},
       0,
       1,
       1,
       800,
       600,
       800,
       600,
       0,
       1.25},
      {"scale factor with layer scale",
       {{"scalefactor", 0.5}, {"scalemode", 2}},
       0,
       1,
       1,
       320,
       240,
       320,
       240,
       0,
       0.5},
      {"keep proportions",
       {{"scalemode", 1}, {"scalewidth", 1000}, {"scaleheight", 1000}, {"keepproportions", 1}},
       1,
       0,
       0,
       1000,
       1000,
       640,
       480,
       125,
       1000.0 / 640},
      {"fit to the monitor",
       {{"scalemode", 1}, {"fitscale", 1}},
       1,
       0,
       0,
       1024,
       768,
       640,
       480,
       0,
       1.6},
      {"no scaling", {{"scalewidth", 1000}}, 0, 0, 0, 640, 480, 640, 480, 0, 1.0},
  };
  // Ids start at 10 and grow, so no case replaces an earlier one.
  int32_t id = 10;
  for (const Case& c : cases) {
    Options options = c.options;
    // The colour is added so the picture's last pixel can be checked in the window bitmap.
    options.push_back({"color", COLOUR});
    DisplayRecord* d = nullptr;
    ASSERT_EQ(Create(id++, options, &d), ERR_NONE) << c.name;
    EXPECT_EQ(d->autoscale, c.autoscale) << c.name;
    EXPECT_EQ(d->layerscale, c.layerscale) << c.name;
    EXPECT_EQ(d->layers, c.layers) << c.name;
    EXPECT_EQ(d->width, c.windowW) << c.name;
    EXPECT_EQ(d->height, c.windowH) << c.name;
    EXPECT_EQ(d->bgpic->width, c.pictureW) << c.name;
    EXPECT_EQ(d->bgpic->height, c.pictureH) << c.name;
    // The window bitmap always has the picture's width, not the window's.
    EXPECT_EQ(d->windowBitmap->width, c.pictureW) << c.name;
    EXPECT_EQ(d->marginTop, c.marginTop) << c.name;
    EXPECT_DOUBLE_EQ(d->scaleX, c.factorX) << c.name;
    EXPECT_EQ(ReadDisplayWindowPixel(d, c.pictureW - 1, c.pictureH - 1), COLOUR) << c.name;
  }
}

TEST_F(DisplayTest, ReplacingTheCurrentDisplayIsRefused) {
  DisplayRecord* first = nullptr;
  ASSERT_EQ(Create(1, {{"color", COLOUR}}, &first), ERR_NONE);
  // The first created display becomes current.
  ASSERT_EQ(GetCurrentDisplay(), first);
  // Same id as the current display: refused, and the original record and its pixels are untouched.
  EXPECT_EQ(Create(1, {{"color", 0xff0000}}), ERR_FREEADISPLAY);
  DisplayRecord* again = nullptr;
  ASSERT_EQ(FindDisplayById(ObjectId{nullptr, 1}, &again), ERR_NONE);
  EXPECT_EQ(again, first);
  EXPECT_EQ(ReadDisplayWindowPixel(first, 0, 0), COLOUR);
  // A display that is not current is replaced.
  DisplayRecord* second = nullptr;
  // Display 2 is not current, so creating it again under the same id replaces it and the new
  // colour shows.
  ASSERT_EQ(Create(2, {{"color", 0x000011}}), ERR_NONE);
  ASSERT_EQ(Create(2, {{"color", 0x000022}}, &second), ERR_NONE);
  EXPECT_EQ(ReadDisplayWindowPixel(second, 5, 5), 0x000022);
}

// Every allocation of CreateDisplay and of opening the window fails once in
// turn: the result is an error with nothing left behind (no record, no
// picture, no window; the sanitizer sees no leak), or a success that merely
// showed less.
TEST_F(DisplayTest, AllocationFailuresLeaveNothingBehind) {
  // The nth allocation is made to fail. A run that succeeds with a failure count of zero is taken
  // to be the one where the nth allocation was never reached, which ends the loop with every
  // allocation failed once.
  for (uint64_t n = 1;; n++) {
    DisplayRecord* d = nullptr;
    SetAllocFailure(n, false);
    ErrorCode error = CreateDisplayCore(h.L, ObjectId{nullptr, 7}, 0, 0, &d);
    SetAllocFailure(0, false);
    if (GetAllocFailureCount() == 0 && error == ERR_NONE) break;
    // During creation an injected failure must surface as one of these errors; unlike opening
    // below, a success in spite of a failure would fail this assertion.
    ASSERT_TRUE(error == ERR_MEM || error == ERR_BITMAP || error == ERR_SEMAPHORE)
        << n << ": " << error;
    // After each failure, neither a display record nor a picture is left in the lists.
    EXPECT_EQ(GetDisplayList(), nullptr) << n;
    EXPECT_EQ(GetBGPicList(), nullptr) << n;
    // Bounds the search should the end condition never be met.
    ASSERT_LT(n, 1000u);
  }
  DisplayRecord* d = nullptr;
  // The last, fully successful run left display 7 in place for the opening loop.
  ASSERT_EQ(FindDisplayById(ObjectId{nullptr, 7}, &d), ERR_NONE);
  for (uint64_t n = 1;; n++) {
    SetAllocFailure(n, false);
    ErrorCode error = OpenDisplayWindow(h.L, d, 0);
    SetAllocFailure(0, false);
    // Read before the result is judged: a success with a triggered failure is accepted, but it
    // does not end the loop.
    bool failed = GetAllocFailureCount() != 0;
    if (error != ERR_NONE) {
      // A failed open leaves the display closed, with no window id and no window on the server.
      EXPECT_EQ(d->state, DISPSTATE_CLOSED) << n;
      EXPECT_EQ(GetDisplayWindowId(d), 0u) << n;
      EXPECT_EQ(RootChildren(server()), 0) << n;
    } else {
      EXPECT_EQ(d->state, DISPSTATE_OPEN) << n;
      // Each successful open is closed again so the next attempt starts from a closed display.
      CloseDisplayWindow(h.L, d, nullptr, 20);
      if (!failed) break;
    }
    ASSERT_LT(n, 1000u);
  }
}

// Where SafeBlt puts a blit while a display is current: into the window
// bitmap and then the window, straight into the window only, or into a
// given bitmap only.
TEST_F(DisplayTest, SafeBltTargetsOfTheCurrentDisplay) {
  DisplayRecord* d = nullptr;
  // 64x64 black display; each case blits the 4x4 red square at its own x (0, 10, 20, 30, 70) so
  // that no case sees another's pixels.
  ASSERT_EQ(Create(1, {{"color", 0}, {"width", 64}, {"height", 64}}, &d), ERR_NONE);
  ASSERT_EQ(OpenFirstDisplay(h.L, 1), ERR_NONE);
  BitmapHandle* red = AllocBitmap(4, 4, 0, nullptr);
  BitmapHandle* target = AllocBitmap(64, 64, 0, nullptr);
  ASSERT_NE(red, nullptr);
  ASSERT_NE(target, nullptr);
  FillBitmapRect(red, 0, 0, 4, 4, 0xff0000);
  FillBitmapRect(target, 0, 0, 64, 64, 0);
  struct Case {
    const char* name;
    BitmapHandle* dest;
    uint32_t flags;
    int32_t x;
    int64_t wantBitmap;
    uint32_t wantWindow;
  } cases[] = {
      {"back buffer and refresh", nullptr, SAFEBLT_REFRESHBACK, 0, 0xff0000, 0xff0000},
      {"back buffer without refresh", nullptr, SAFEBLT_REFRESHBACK | SAFEBLT_NOREFRESH, 10,
       0xff0000, 0},
      {"straight to the window", nullptr, 0, 20, 0, 0xff0000},
      {"into a bitmap", target, SAFEBLT_BITMAPONLY, 30, 0, 0},
      {"clipped away", nullptr, SAFEBLT_REFRESHBACK, 70, -1, 0},
  };
  for (const Case& c : cases) {
    SafeBlt(h.L, red, 0, 0, c.dest, c.x, 0, 4, 4, 4, 4, 64, 64, c.flags, nullptr, nullptr, nullptr);
    EXPECT_EQ(ReadDisplayWindowPixel(d, c.x + 1, 1), c.wantBitmap) << c.name;
    // The window is not read beyond its 64 columns.
    if (c.x < 64) {
      EXPECT_EQ(WindowPixel(d, c.x + 1, 1), c.wantWindow) << c.name;
    }
  }
  // The bitmap-only case landed at x 30 to 33 of target and nowhere else.
  EXPECT_EQ(ReadBitmapPixel(target, 31, 1, 0) & 0xffffff, 0xff0000u);
  EXPECT_EQ(ReadBitmapPixel(target, 1, 1, 0) & 0xffffff, 0u);
  FreeBitmap(red);
  FreeBitmap(target);
}

// Full screen on the one monitor: the first display takes the input grab,
// a second one on the same monitor is refused with the monitor's number.
TEST_F(DisplayTest, SecondFullScreenDisplayOnOneMonitorIsRefused) {
  DisplayRecord *first = nullptr, *second = nullptr;
  // Both displays ask for full screen on the single monitor; only opening is refused.
  ASSERT_EQ(Create(1, {{"mode", "fullscreen"}, {"color", COLOUR}}, &first), ERR_NONE);
  ASSERT_EQ(Create(2, {{"mode", "fullscreen"}}, &second), ERR_NONE);
  ASSERT_EQ(OpenDisplayWindow(h.L, first, 0), ERR_NONE);
  EXPECT_TRUE(first->fullscreen);
  EXPECT_TRUE(first->x11->inputGrabbed);
  // Full screen forces both flags on whatever the options said.
  EXPECT_EQ(first->flags & (DSF_BORDERLESS | DSF_FIXED), DSF_BORDERLESS | DSF_FIXED);
  std::string info = server().run({"xwininfo", "-id", std::to_string(GetDisplayWindowId(first))});
  // An override-redirect window is placed without any window manager's involvement.
  EXPECT_NE(info.find("Override Redirect State: yes"), std::string::npos) << info;
  // The error's argument is the monitor's number, 1.
  EXPECT_EQ(OpenDisplayWindow(h.L, second, 0), ERR_MONITORFULLSCREEN);
  EXPECT_EQ(GetErrorArgNumber(), 1);
  EXPECT_EQ(second->state, DISPSTATE_CLOSED);
  // Closing releases both the full-screen state and the input grab, after which the second display
  // can open.
  CloseDisplayWindow(h.L, first, nullptr, 20);
  EXPECT_FALSE(first->fullscreen);
  EXPECT_FALSE(first->x11->inputGrabbed);
  ASSERT_EQ(OpenDisplayWindow(h.L, second, 0), ERR_NONE);
  EXPECT_TRUE(second->x11->inputGrabbed);
}

// The display mode asked on the console (GTK kept away): the answers of
// the mode requester, cancelling, end of input, and the list of screen
// modes behind "manual select".
TEST_F(DisplayTest, AskedDisplayModeFollowsTheAnswer) {
  // The connection is reopened after the library loader is replaced, so nothing GTK-based loaded
  // earlier is used.
  CloseX11Connection();
  // Refuses any library whose file name contains "gtk" or "gdk" and loads every other one as
  // usual.
  DesktopLibraryCalls noGtk{[](const char* file, int flags) -> void* {
                              if (std::strstr(file, "gtk") || std::strstr(file, "gdk"))
                                return nullptr;
                              return dlopen(file, flags);
                            },
                            nullptr};
  SetDesktopLibraryCalls(&noGtk);
  ASSERT_EQ(OpenX11Connection(), ERR_NONE);
  ASSERT_FALSE(DesktopGtkAvailable());
  // The requester's prompts are written to /dev/null.
  FILE* sink = std::fopen("/dev/null", "w");
  ASSERT_NE(sink, nullptr);
  struct Case {
    const char* name;
    const char* input;
    ErrorCode want;
    int fullscreen;
  } cases[] = {
      {"windowed", "2\n", ERR_NONE, 0},
      {"full screen", "1\n", ERR_NONE, 1},
      {"cancel", "4\n", ERR_USERABORT, 0},
      {"end of input", "", ERR_USERABORT, 0},
      {"manual select, first mode", "3\n1\n", ERR_NONE, 1},
      {"manual select, cancelled", "3\n", ERR_USERABORT, 0},
  };
  int32_t id = 1;
  for (const Case& c : cases) {
    std::string input = c.input;
    // size + 1 takes in the string's terminating zero, so even the empty case has a buffer of one
    // byte.
    FILE* in = fmemopen(input.data(), input.size() + 1, "r");
    ASSERT_NE(in, nullptr);
    SetRequesterConsole(in, sink);
    DisplayRecord* d = nullptr;
    ASSERT_EQ(Create(id++, {{"mode", "ask"}}, &d), ERR_NONE) << c.name;
    EXPECT_EQ(OpenDisplayWindow(h.L, d, 0), c.want) << c.name;
    EXPECT_EQ(d->state, c.want == ERR_NONE ? DISPSTATE_OPEN : DISPSTATE_CLOSED) << c.name;
    EXPECT_EQ(d->fullscreen, c.fullscreen) << c.name;
    // Closing each opened window matters because a second full-screen window on the one monitor
    // would be refused.
    if (d->state == DISPSTATE_OPEN) CloseDisplayWindow(h.L, d, nullptr, 20);
    // The console is released before its stream closes.
    SetRequesterConsole(nullptr, nullptr);
    std::fclose(in);
  }
  std::fclose(sink);
  // The connection is closed while the GTK-free loader is still set, and only then is the loader
  // restored.
  CloseX11Connection();
  SetDesktopLibraryCalls(nullptr);
}

// A picture of the script's shown by a display: no second display may show
// it; freeing it detaches it (its number is free at once, the display keeps
// showing it) and shut-down frees it.
TEST_F(DisplayTest, DisplayedPictureOutlivesItsNumber) {
  BitmapHandle* bitmap = AllocBitmap(200, 100, 0, nullptr);
  ASSERT_NE(bitmap, nullptr);
  FillBitmapRect(bitmap, 0, 0, 200, 100, 0x00ff00);
  ObjectId id{nullptr, 5};
  BGPic* pic = nullptr;
  // Picture 5 of 200x100, filled green.
  ASSERT_EQ(AddBGPicObject(&id, 0, 0, 200, 100, 200, nullptr, bitmap, nullptr, -1, nullptr, nullptr,
                           nullptr, &pic),
            ERR_NONE);
  DisplayRecord* d = nullptr;
  // The picture fixes the display's size, so the width option of 999 gives way to 200.
  ASSERT_EQ(Create(1, {{"bgpic", 5}, {"width", 999}}, &d), ERR_NONE);
  EXPECT_EQ(d->bgpic, pic);
  EXPECT_EQ(d->width, 200);
  EXPECT_EQ(ReadDisplayWindowPixel(d, 199, 99), 0x00ff00);
  // A picture already shown by display 1 cannot be taken by a second display.
  EXPECT_EQ(Create(2, {{"bgpic", 5}}), ERR_MULTIBGPIC);
  EXPECT_EQ(Create(3, {{"bgpic", 6}}), ERR_FINDBGPIC);
  // For a picture that is not found, the error's argument is the number that was asked for.
  EXPECT_EQ(GetErrorArgNumber(), 6);

  // Deleting frees the number at once but only marks the picture, since display 1 still uses it.
  EXPECT_EQ(DeleteBGPic(h.L, id, 1), ERR_NONE);
  BGPic* found = nullptr;
  EXPECT_EQ(GetBGPicObject(h.L, id, &found, 0), ERR_FINDBGPIC);
  EXPECT_TRUE(pic->freePending);
  EXPECT_EQ(d->bgpic, pic);
  ASSERT_EQ(OpenDisplayWindow(h.L, d, 0), ERR_NONE);
  EXPECT_EQ(WindowPixel(d, 10, 10), 0x00ff00u);
  // A picture still shown survives the pending frees and stays at the head of the list.
  FreePendingBGPics(h.L);
  EXPECT_EQ(GetBGPicList(), pic);  // still shown
  // Once its number is gone, deleting by that number fails; with 0 as the last argument the same
  // call returns ERR_NONE.
  EXPECT_EQ(DeleteBGPic(h.L, id, 1), ERR_FINDBGPIC);
  EXPECT_EQ(DeleteBGPic(h.L, id, 0), ERR_NONE);

  BitmapHandle* other = AllocBitmap(8, 8, 0, nullptr);
  ASSERT_NE(other, nullptr);
  BGPic* second = nullptr;
  // Number 5 is free again, so a second picture can take it.
  ASSERT_EQ(AddBGPicObject(&id, 0, 0, 8, 8, 8, nullptr, other, nullptr, -1, nullptr, nullptr,
                           nullptr, &second),
            ERR_NONE);
  ASSERT_EQ(GetBGPicObject(h.L, id, &found, 0), ERR_NONE);
  EXPECT_EQ(found, second);
  // A picture that nothing shows goes at once.
  EXPECT_EQ(DeleteBGPic(h.L, id, 1), ERR_NONE);
  // The unshown picture was removed at once: only the first one is left, with no successor.
  EXPECT_EQ(GetBGPicList(), pic);
  EXPECT_EQ(reinterpret_cast<BGPic*>(pic->head.next), nullptr);
}

// A picture with an alpha channel makes a transparent, shaped window: its
// pixels reach the screen premultiplied by the window's alpha.
TEST_F(DisplayTest, AlphaPictureOpensATransparentShapedWindow) {
  BitmapHandle* bitmap = AllocBitmap(64, 32, 0, nullptr);
  // Alpha is 255 in columns 0 to 31 and 128 in columns 32 to 47.
  BitmapHandle* alpha = AllocAlphaChannel(64, 32, 1, nullptr, 0);
  ASSERT_NE(bitmap, nullptr);
  ASSERT_NE(alpha, nullptr);
  FillBitmapRect(bitmap, 0, 0, 64, 32, 0xff8040);
  FillAlphaRect(alpha, 0, 0, 32, 32, 255);
  FillAlphaRect(alpha, 32, 0, 16, 32, 128);
  ObjectId id{nullptr, 9};
  ASSERT_EQ(AddBGPicObject(&id, 0, 0, 64, 32, 64, nullptr, bitmap, nullptr, -1, nullptr, alpha,
                           nullptr, nullptr),
            ERR_NONE);
  DisplayRecord* d = nullptr;
  ASSERT_EQ(Create(1, {{"bgpic", 9}, {"borderless", 1}}, &d), ERR_NONE);
  ErrorCode error = OpenDisplayWindow(h.L, d, 0);
  // Servers without these extensions cannot make such a window, so the test is skipped rather than
  // failed.
  if (error == ERR_NOARGBVISUAL || error == ERR_XFIXES)
    GTEST_SKIP() << "server lacks ARGB visuals or XFixes";
  ASSERT_EQ(error, ERR_NONE);
  // A 32-bit depth means an ARGB visual, with alpha in the top byte of each pixel.
  EXPECT_EQ(d->x11->depth, 32);
  EXPECT_NE(d->x11->shapeRegion, 0u);
  Sync(d);
  XImage* image = XGetImage(probe, GetDisplayWindowId(d), 0, 0, 64, 32, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  // Fully opaque columns keep their colour with alpha 0xff.
  EXPECT_EQ(static_cast<uint32_t>(XGetPixel(image, 5, 5)), 0xffff8040u);
  // 128 * 0xff / 255, 128 * 0x80 / 255, 128 * 0x40 / 255, truncated.
  EXPECT_EQ(static_cast<uint32_t>(XGetPixel(image, 40, 5)), 0x80804020u);
  XDestroyImage(image);
}

// A picture with a mask shapes its window: where the mask is clear the
// screen shows what lies beneath (a checkerboard checks the row runs and
// their merging downwards).
TEST_F(DisplayTest, MaskedPictureShapesItsWindow) {
  // An override-redirect window of the backdrop colour covers the screen, so holes in the shaped
  // window show a known colour.
  XSetWindowAttributes attributes{};
  attributes.background_pixel = 0xcc3311;
  attributes.override_redirect = True;
  Window backdrop =
      XCreateWindow(probe, DefaultRootWindow(probe), 0, 0, 1024, 768, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
  XMapWindow(probe, backdrop);
  XSync(probe, False);
  constexpr int W = 64, H = 32;
  // Inside when the indices of the pixel's 8-pixel square add up to an even number, or in the
  // bottom-right 8x8 corner.
  auto inside = [](int x, int y) { return ((x / 8 + y / 8) % 2 == 0) || (x >= 56 && y >= 24); };
  BitmapHandle* bitmap = AllocBitmap(W, H, 0, nullptr);
  ASSERT_NE(bitmap, nullptr);
  // Only the pixels inside get mask bit 1; every other pixel is expected to show the backdrop.
  BitmapHandle* mask = AllocBitMask(bitmap, W, H, 1, nullptr, 0);
  ASSERT_NE(mask, nullptr);
  FillBitmapRect(bitmap, 0, 0, W, H, 0x22aa44);
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++)
      if (inside(x, y)) WriteBitmapPixel(mask, x, y, 0, 1);
  ObjectId id{nullptr, 3};
  ASSERT_EQ(AddBGPicObject(&id, 0, 0, W, H, W, nullptr, bitmap, nullptr, -1, mask, nullptr, nullptr,
                           nullptr),
            ERR_NONE);
  DisplayRecord* d = nullptr;
  ASSERT_EQ(Create(1, {{"bgpic", 3}, {"borderless", 1}}, &d), ERR_NONE);
  ErrorCode error = OpenDisplayWindow(h.L, d, 0);
  if (error == ERR_XFIXES) GTEST_SKIP() << "server lacks XFixes";
  ASSERT_EQ(error, ERR_NONE);
  Sync(d);
  // The borderless window sits centred at ((1024-64)/2, (768-32)/2) = (480, 368), so the root is
  // read there to see the window and what shows through it.
  XImage* image = XGetImage(probe, DefaultRootWindow(probe), (1024 - W) / 2, (768 - H) / 2, W, H,
                            AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  int wrong = 0;
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++)
      wrong += (XGetPixel(image, x, y) & 0xffffff) != (inside(x, y) ? 0x22aa44u : 0xcc3311u);
  XDestroyImage(image);
  EXPECT_EQ(wrong, 0);
  XDestroyWindow(probe, backdrop);
  XSync(probe, False);
}

// Drawing straight into the window happens only while the display is open
// and no border drag runs; margins move it into the picture's area.
TEST_F(DisplayTest, WindowDrawingNeedsAnOpenUndraggedDisplay) {
  DisplayRecord* d = nullptr;
  ASSERT_EQ(Create(1, {{"color", 0}}, &d), ERR_NONE);
  ASSERT_EQ(OpenFirstDisplay(h.L, 1), ERR_NONE);
  BitmapHandle* white = AllocBitmap(2, 2, 0, nullptr);
  ASSERT_NE(white, nullptr);
  FillBitmapRect(white, 0, 0, 2, 2, 0xffffff);
  // A border drag holds back refreshes only; drawing goes on.
  struct Case {
    const char* name;
    int32_t state, drag;
    uint32_t wantDraw, wantPut;
  } cases[] = {
      {"minimised", DISPSTATE_MINIMIZED, 0, 0, 0},
      {"closed", DISPSTATE_CLOSED, 0, 0, 0},
      {"border drag", DISPSTATE_OPEN, 1, 0xffffff, 0},
      {"open", DISPSTATE_OPEN, 0, 0xffffff, 0xffffff},
  };
  int32_t x = 10;
  for (const Case& c : cases) {
    // The state and drag flag are forced for the drawing only and restored before reading, since
    // the reads sync through the open display.
    d->state = c.state;
    d->x11->moveDrag = c.drag;
    DrawX11Point(X11WindowOf(d), x, 10, 0xffffff);
    DrawX11Line(X11WindowOf(d), x, 20, x + 3, 20, 0xffffff);
    FillX11Rect(X11WindowOf(d), x, 30, 2, 2, 0xffffff);
    PutPixelsToWindow(white, 0, 0, X11WindowOf(d), x, 40, 2, 2);
    d->state = DISPSTATE_OPEN;
    d->x11->moveDrag = 0;
    EXPECT_EQ(WindowPixel(d, x, 10), c.wantDraw) << c.name;
    EXPECT_EQ(WindowPixel(d, x + 3, 20), c.wantDraw) << c.name;
    EXPECT_EQ(WindowPixel(d, x + 1, 31), c.wantDraw) << c.name;
    EXPECT_EQ(WindowPixel(d, x + 1, 41), c.wantPut) << c.name;
    // Ten pixels apart, so the cases never overlap.
    x += 10;
  }
  // With margins 5 and 7, a point at (100, 100) lands at (105, 107) in the window.
  d->marginLeft = 5;
  d->marginTop = 7;
  DrawX11Point(X11WindowOf(d), 100, 100, 0xffffff);
  EXPECT_EQ(WindowPixel(d, 105, 107), 0xffffffu);
  d->marginLeft = d->marginTop = 0;
  FreeBitmap(white);
}

// Rectangles of the window bitmap noted to be shown wait for the drawing to
// be sent, yet never overtake drawing into the window that comes after
// them: a red square noted, a white put of another bitmap over part of it,
// then the wait. The put shows where it lies, the red square elsewhere.
TEST_F(DisplayTest, NotedRectanglesShowBeforeLaterDrawingIntoTheWindow) {
  DisplayRecord* d = nullptr;
  ASSERT_EQ(Create(1, {{"color", 0}}, &d), ERR_NONE);
  ASSERT_EQ(OpenFirstDisplay(h.L, 1), ERR_NONE);
  Sync(d);
  // Without shared memory the window bitmap takes no notes, and there is nothing to check.
  if (!WindowBitmapTakesNotes(d)) GTEST_SKIP() << "the server shares no memory";
  BitmapHandle* white = AllocBitmap(4, 4, 0, nullptr);
  ASSERT_NE(white, nullptr);
  FillBitmapRect(white, 0, 0, 4, 4, 0xffffff);
  // The red square goes into the window bitmap only; nothing reaches the window until it is shown.
  FillBitmapRect(d->windowBitmap, 10, 10, 20, 20, 0xff0000);
  // Its top row first: drawing after a pause is sent at once, the rest
  // then waits.
  const int32_t row[4] = {10, 10, 20, 1}, square[4] = {10, 10, 20, 20};
  ShowWindowBitmapRects(d, 0, nullptr, 0, row, 1);
  ShowWindowBitmapRects(d, 0, nullptr, 0, square, 1);
  // The white put over (12, 12) to (15, 15) comes after both notes, so it must end up on top of
  // them.
  PutPixelsToWindow(white, 0, 0, X11WindowOf(d), 12, 12, 4, 4);
  EXPECT_EQ(WindowPixel(d, 13, 13), 0xffffffu);
  EXPECT_EQ(WindowPixel(d, 25, 25), 0xff0000u);
  // (31, 31) lies outside the square and stays black.
  EXPECT_EQ(WindowPixel(d, 31, 31), 0u);
  FreeBitmap(white);
}

// A new black display starts without writing a pixel of its pictures, and
// a refresh of a rectangle of one value goes to the window as a fill: in
// both cases the window and the window bitmap hold what copies of every
// pixel would have given them.
TEST_F(DisplayTest, OneValueRectanglesReachTheWindowAsTheirPixelsWould) {
  DisplayRecord* d = nullptr;
  ASSERT_EQ(Create(1, {{"color", 0}}, &d), ERR_NONE);
  ASSERT_EQ(OpenFirstDisplay(h.L, 1), ERR_NONE);
  // Reads a block of the window through probe after a sync, as 0xRRGGBB row by row; a failed read
  // gives an empty vector.
  auto windowPixels = [&](int x, int y, int width, int height) {
    Sync(d);
    std::vector<uint32_t> pixels;
    XImage* image = XGetImage(probe, GetDisplayWindowId(d), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image) return pixels;
    for (int j = 0; j < height; j++)
      for (int i = 0; i < width; i++)
        pixels.push_back(static_cast<uint32_t>(XGetPixel(image, i, j)) & 0xffffff);
    XDestroyImage(image);
    return pixels;
  };
  // Neither picture has been written or read: their pages were never
  // faulted in.
  EXPECT_TRUE(SoftBitmapUntouched(d->bgpic->bitmap));
  EXPECT_TRUE(SoftBitmapUntouched(d->windowBitmap));
  std::vector<uint32_t> shown = windowPixels(0, 0, 640, 480);
  // The whole 640x480 window reads black even though no pixel was copied.
  EXPECT_EQ(std::count(shown.begin(), shown.end(), 0u), 640 * 480);
  EXPECT_EQ(ReadDisplayWindowPixel(d, 639, 479), 0);
  EXPECT_EQ(ReadBitmapPixel(d->bgpic->bitmap, 639, 479, 0) & 0xffffff, 0u);

  // Each case refreshes a 100 x 100 bitmap (one colour, with one odd pixel
  // at odd) from (sx, sy) to (40, 40), width by height, with the margins;
  // the window then shows the part inside the bitmap and nothing else.
  struct Case {
    const char* name;
    uint32_t colour;
    int32_t odd, sx, sy, width, height, margin;
  } cases[] = {
      {"one colour", 0xff3366, -1, 0, 0, 100, 100, 0},
      {"one odd pixel last", 0x33ff66, 99 * 100 + 99, 0, 0, 100, 100, 0},
      {"one odd pixel first", 0x3366ff, 0, 0, 0, 100, 100, 0},
      {"cut at the bitmap's edge", 0x808080, -1, 30, 20, 100, 100, 0},
      {"below the fill size", 0x123456, -1, 0, 0, 60, 60, 0},
      {"with margins", 0xabcdef, -1, 0, 0, 100, 100, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The black window bitmap is refreshed over the whole window so that each case starts from
    // black.
    RefreshDisplayRect(d->windowBitmap, 0, 0, d, 0, 0, 640, 480, 0);  // back to black
    BitmapHandle* b = AllocBitmap(100, 100, 0, nullptr);
    ASSERT_NE(b, nullptr);
    FillBitmapRect(b, 0, 0, 100, 100, c.colour);
    if (c.odd >= 0) FillBitmapRect(b, c.odd % 100, c.odd / 100, 1, 1, 0xffffff);
    // Margins are set only around the refresh, which shifts it by 9 in the margin case.
    d->marginLeft = d->marginTop = c.margin;
    RefreshDisplayRect(b, c.sx, c.sy, d, 40, 40, c.width, c.height, 0);
    d->marginLeft = d->marginTop = 0;
    shown = windowPixels(0, 0, 200, 200);
    int wrong = 0;
    for (int y = 0; y < 200; y++)
      for (int x = 0; x < 200; x++) {
        // Maps the window pixel back to bitmap coordinates: with margin 0 and sx 30, window x 40
        // gives bx 30 and x 110 gives bx 100, which is outside the bitmap.
        int bx = x - 40 - c.margin + c.sx, by = y - 40 - c.margin + c.sy;
        bool inside = bx >= c.sx && by >= c.sy && bx < c.sx + c.width && by < c.sy + c.height &&
                      bx < 100 && by < 100;
        // Outside the shown part, black; at the odd pixel, white; otherwise the case's colour.
        uint32_t want = !inside ? 0u : by * 100 + bx == c.odd ? 0xffffffu : c.colour;
        wrong += shown[static_cast<size_t>(y) * 200 + x] != want;
      }
    EXPECT_EQ(wrong, 0);
    FreeBitmap(b);
  }
  // A bitmap nothing has written since its allocation goes out as black
  // over whatever the window showed, and is answered without reading it.
  BitmapHandle* white = AllocBitmap(100, 100, 0, nullptr);
  BitmapHandle* fresh = AllocBitmap(100, 100, 0, nullptr);
  ASSERT_TRUE(white && fresh);
  FillBitmapRect(white, 0, 0, 100, 100, 0xffffff);
  // White first, so black from the fresh bitmap can be told apart from a refresh that did nothing.
  RefreshDisplayRect(white, 0, 0, d, 40, 40, 100, 100, 0);
  ASSERT_TRUE(SoftBitmapUntouched(fresh));
  // From source x 10 with width 100, only the 90 columns up to the bitmap's edge are written; the
  // last 10 window columns keep the white.
  RefreshDisplayRect(fresh, 10, 0, d, 40, 40, 100, 100, 0);
  // The fresh bitmap is still untouched afterwards, so the black went out without its pixels being
  // read.
  EXPECT_TRUE(SoftBitmapUntouched(fresh));
  shown = windowPixels(40, 40, 100, 100);
  int wrong = 0;
  for (int y = 0; y < 100; y++)
    for (int x = 0; x < 100; x++)
      wrong += shown[static_cast<size_t>(y) * 100 + x] != (x < 90 ? 0u : 0xffffffu);
  EXPECT_EQ(wrong, 0);
  FreeBitmap(white);
  FreeBitmap(fresh);
}

// A "desktop" display covers its monitor with what the monitor showed
// before, as a borderless window that stays on top.
TEST_F(DisplayTest, DesktopDisplayShowsTheScreenBeneath) {
  // An override-redirect backdrop of a known colour is what the desktop display should capture.
  XSetWindowAttributes attributes{};
  attributes.background_pixel = 0xcc3311;
  attributes.override_redirect = True;
  Window backdrop =
      XCreateWindow(probe, DefaultRootWindow(probe), 0, 0, 1024, 768, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
  XMapWindow(probe, backdrop);
  XSync(probe, False);
  DisplayRecord* d = nullptr;
  ASSERT_EQ(Create(1, {{"desktop", 1}}, &d), ERR_NONE);
  // The desktop display takes the monitor's full size.
  EXPECT_EQ(d->width, 1024);
  EXPECT_EQ(d->height, 768);
  ASSERT_EQ(OpenFirstDisplay(h.L, 1), ERR_NONE);
  EXPECT_EQ(d->flags, 0x40042Du);
  // The captured colour is in the window bitmap as well as on the screen.
  EXPECT_EQ(ReadDisplayWindowPixel(d, 500, 400), 0xcc3311);
  EXPECT_EQ(WindowPixel(d, 1023, 767), 0xcc3311u);
  std::string info = server().run({"xwininfo", "-id", std::to_string(GetDisplayWindowId(d))});
  EXPECT_EQ(XwininfoField(info, "Absolute upper-left X"), 0) << info;
  EXPECT_EQ(XwininfoField(info, "Absolute upper-left Y"), 0);
  EXPECT_EQ(ReadLongProperty(probe, GetDisplayWindowId(d), "_MOTIF_WM_HINTS"),
            (std::vector<long>{3, 0x1f, 0, 0, 0}));
  XDestroyWindow(probe, backdrop);
  XSync(probe, False);
}

TEST(DisplayFit, KeepProportionsSplitsTheBars) {
  struct Case {
    const char* name;
    int32_t pictureW, pictureH, targetW, targetH;
    uint32_t flags;
    int32_t w, h, l, t, r, b;
  } cases[] = {
      {"wide picture on a square", 640, 480, 1000, 1000, DSF_KEEPPROPORTIONS, 1000, 750, 0, 125, 0,
       125},
      {"odd width difference", 1000, 500, 1001, 1000, DSF_KEEPPROPORTIONS, 1001, 500, 0, 250, 0,
       250},
      {"tall picture", 480, 640, 1001, 1000, DSF_KEEPPROPORTIONS, 750, 1000, 125, 0, 126, 0},
      {"without keep", 640, 480, 1000, 1000, 0, 1000, 1000, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Records built on the stack: the fit needs only the flags and the picture's size, and it
    // writes the scaled size and the four margins.
    DisplayRecord d{};
    BGPic pic{};
    pic.width = c.pictureW;
    pic.height = c.pictureH;
    d.flags = c.flags;
    ComputeScaledFit(&d, &pic, c.targetW, c.targetH);
    EXPECT_EQ(d.scaleWidth, c.w) << c.name;
    EXPECT_EQ(d.scaleHeight, c.h) << c.name;
    EXPECT_EQ(d.marginLeft, c.l) << c.name;
    EXPECT_EQ(d.marginTop, c.t) << c.name;
    EXPECT_EQ(d.marginRight, c.r) << c.name;
    EXPECT_EQ(d.marginBottom, c.b) << c.name;
  }
}

class ScaledDisplayTest : public DisplayTestBase {
 protected:
  // A 2048x2048 screen leaves room for scaled windows such as 1280x960 and for the 40000-pixel
  // refusal check below.
  static void SetUpTestSuite() { shared = new DisplayTestServer("2048x2048x24"); }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }
  DisplayTestServer& server() override { return *shared; }
  static DisplayTestServer* shared;
};
DisplayTestServer* ScaledDisplayTest::shared = nullptr;

TEST_F(ScaledDisplayTest, FactorTwoDoublesEveryPixelOfADrawnBox) {
  DisplayRecord* d = nullptr;
  ASSERT_EQ(Create(1, {{"scalefactor", 2}, {"color", 0}}, &d), ERR_NONE);
  ASSERT_EQ(OpenFirstDisplay(h.L, 1), ERR_NONE);
  std::string info = server().run({"xwininfo", "-id", std::to_string(GetDisplayWindowId(d))});
  EXPECT_EQ(XwininfoField(info, "Width"), 1280);
  EXPECT_EQ(XwininfoField(info, "Height"), 960);

  BitmapHandle* box = AllocBitmap(1, 1, 0, nullptr);
  ASSERT_NE(box, nullptr);
  FillBitmapRect(box, 0, 0, 1, 1, 0xffffff);
  // The 1x1 white blit goes into the window bitmap at (10, 10) and, at factor 2, onto window
  // pixels (20, 20) to (21, 21); the neighbours checked below stay black.
  SafeBlt(h.L, box, 0, 0, nullptr, 10, 10, 1, 1, 1, 1, 640, 480, SAFEBLT_REFRESHBACK, nullptr,
          nullptr, nullptr);
  FreeBitmap(box);
  EXPECT_EQ(ReadDisplayWindowPixel(d, 10, 10), 0xffffff);
  for (int y = 20; y <= 21; y++)
    for (int x = 20; x <= 21; x++) EXPECT_EQ(WindowPixel(d, x, y), 0xffffffu) << x << "," << y;
  EXPECT_EQ(WindowPixel(d, 19, 19), 0u);
  EXPECT_EQ(WindowPixel(d, 22, 22), 0u);
  EXPECT_EQ(WindowPixel(d, 19, 20), 0u);
  EXPECT_EQ(WindowPixel(d, 20, 22), 0u);

  // Handed whole to the scaled refresh: the window shows it, the window
  // bitmap does not keep it.
  BitmapHandle* dot = AllocBitmap(1, 1, 0, nullptr);
  ASSERT_NE(dot, nullptr);
  FillBitmapRect(dot, 0, 0, 1, 1, 0x00ff00);
  // A scaled blit goes only to the window: (30, 40) becomes (60, 80) to (61, 81), and the window
  // bitmap keeps black there.
  SafeBlt(h.L, dot, 0, 0, nullptr, 30, 40, 1, 1, 1, 1, 640, 480, SAFEBLT_SCALED, nullptr, nullptr,
          nullptr);
  FreeBitmap(dot);
  EXPECT_EQ(ReadDisplayWindowPixel(d, 30, 40), 0);
  EXPECT_EQ(WindowPixel(d, 60, 80), 0x00ff00u);
  EXPECT_EQ(WindowPixel(d, 61, 81), 0x00ff00u);
  EXPECT_EQ(WindowPixel(d, 62, 82), 0u);
  EXPECT_EQ(WindowPixel(d, 59, 79), 0u);
}

TEST_F(ScaledDisplayTest, KeepProportionsLeavesBlackBars) {
  DisplayRecord* d = nullptr;
  ASSERT_EQ(Create(1,
                   {{"scalemode", 1},
                    {"scalewidth", 1000},
                    {"scaleheight", 1000},
                    {"keepproportions", 1},
                    {"color", COLOUR}},
                   &d),
            ERR_NONE);
  // 640x480 kept in proportion in 1000x1000 is 750 rows high, so 125 rows of bar lie above and
  // below.
  EXPECT_EQ(d->marginTop, 125);
  EXPECT_EQ(d->marginBottom, 125);
  ASSERT_EQ(OpenFirstDisplay(h.L, 1), ERR_NONE);
  Window w = GetDisplayWindowId(d);
  Sync(d);
  XImage* image = XGetImage(probe, w, 0, 0, 1000, 1000, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  int wrong = 0;
  for (int y = 0; y < 1000; y++)
    for (int x = 0; x < 1000; x += 111) {
      // Rows 0 to 124 and 875 to 999 are bar, black; the picture's colour lies between.
      uint32_t want = y < 125 || y >= 875 ? 0 : COLOUR;
      wrong += (XGetPixel(image, x, y) & 0xffffff) != want;
    }
  XDestroyImage(image);
  EXPECT_EQ(wrong, 0);
}

// The resize core on open windows: a user size on an autoscaled display
// changes only the scaled size; on a plain display the picture follows; a
// size X cannot show is refused with the size as the message's argument.
TEST_F(ScaledDisplayTest, ResizeOfOpenDisplays) {
  DisplayRecord *scaled = nullptr, *plain = nullptr;
  ASSERT_EQ(Create(1, {{"scalefactor", 2}, {"color", COLOUR}}, &scaled), ERR_NONE);
  ASSERT_EQ(Create(2, {{"color", COLOUR}, {"x", 0}, {"y", 0}}, &plain), ERR_NONE);
  // Display 2 opens as well, as with the hidden display test, so both can be resized while open.
  ASSERT_EQ(OpenFirstDisplay(h.L, 1), ERR_NONE);

  // A user resize of the autoscaled display changes only the scaled size: the picture stays 640
  // wide, and the factor becomes 800/640 = 1.25.
  ASSERT_EQ(ResizeDisplay(h.L, scaled, KEEPPOSITION, KEEPPOSITION, 800, 600, 0, 0, 0, RESIZE_USER),
            ERR_NONE);
  EXPECT_EQ(scaled->bgpic->width, 640);
  EXPECT_EQ(scaled->scaleWidth, 800);
  EXPECT_DOUBLE_EQ(scaled->scaleX, 1.25);
  Sync(scaled);
  std::string info = server().run({"xwininfo", "-id", std::to_string(GetDisplayWindowId(scaled))});
  EXPECT_EQ(XwininfoField(info, "Width"), 800) << info;
  EXPECT_EQ(XwininfoField(info, "Height"), 600);
  EXPECT_EQ(WindowPixel(scaled, 799, 599), COLOUR);

  // On a plain display the picture, the window bitmap and the text's right edge (width - 1 = 319)
  // follow the new size; centred on the 2048-wide screen, x is (2048-320)/2 = 864.
  ASSERT_EQ(ResizeDisplay(h.L, plain, POS_CENTER, POS_TOP, 320, 200, 0, 0, 0, 0), ERR_NONE);
  EXPECT_EQ(plain->bgpic->width, 320);
  EXPECT_EQ(plain->windowBitmap->width, 320);
  EXPECT_EQ(plain->textRight, 319);
  Sync(plain);
  info = server().run({"xwininfo", "-id", std::to_string(GetDisplayWindowId(plain))});
  EXPECT_EQ(XwininfoField(info, "Width"), 320) << info;
  EXPECT_EQ(XwininfoField(info, "Absolute upper-left X"), (2048 - 320) / 2);
  EXPECT_EQ(XwininfoField(info, "Absolute upper-left Y"), 0);
  EXPECT_EQ(WindowPixel(plain, 319, 199), COLOUR);

  // A size the server cannot show is refused; the message's argument is the size as "WxH", and the
  // display keeps its former sizes.
  EXPECT_EQ(ResizeDisplay(h.L, plain, KEEPPOSITION, KEEPPOSITION, 40000, 200, 0, 0, 0, 0),
            ERR_DISPLAYSIZE);
  EXPECT_STREQ(GetErrorArgString(), "40000x200");
  EXPECT_EQ(plain->width, 320);
  EXPECT_EQ(plain->bgpic->width, 320);
  // The same refusal on the scaled display leaves its scaled and window widths at 800.
  EXPECT_EQ(
      ResizeDisplay(h.L, scaled, KEEPPOSITION, KEEPPOSITION, 40000, 600, 0, 0, 0, RESIZE_USER),
      ERR_DISPLAYSIZE);
  EXPECT_EQ(scaled->scaleWidth, 800);
  EXPECT_EQ(scaled->width, 800);
}

// On an autoscaled display the window's shape is the picture's mask at the
// scaled size.
TEST_F(ScaledDisplayTest, ScaledMaskShapesTheScaledWindow) {
  XSetWindowAttributes attributes{};
  attributes.background_pixel = 0xcc3311;
  attributes.override_redirect = True;
  Window backdrop =
      XCreateWindow(probe, DefaultRootWindow(probe), 0, 0, 2048, 2048, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
  XMapWindow(probe, backdrop);
  XSync(probe, False);
  constexpr int W = 32, H = 16;
  // Checkerboard of 4-pixel squares; at factor 2 each mask pixel covers 2x2 window pixels, so the
  // expected value at window (x, y) comes from inside(x / 2, y / 2).
  auto inside = [](int x, int y) { return (x / 4 + y / 4) % 2 == 0; };
  BitmapHandle* bitmap = AllocBitmap(W, H, 0, nullptr);
  ASSERT_NE(bitmap, nullptr);
  BitmapHandle* mask = AllocBitMask(bitmap, W, H, 1, nullptr, 0);
  ASSERT_NE(mask, nullptr);
  FillBitmapRect(bitmap, 0, 0, W, H, 0x22aa44);
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++)
      if (inside(x, y)) WriteBitmapPixel(mask, x, y, 0, 1);
  ObjectId id{nullptr, 3};
  ASSERT_EQ(AddBGPicObject(&id, 0, 0, W, H, W, nullptr, bitmap, nullptr, -1, mask, nullptr, nullptr,
                           nullptr),
            ERR_NONE);
  DisplayRecord* d = nullptr;
  ASSERT_EQ(Create(1, {{"bgpic", 3}, {"borderless", 1}, {"scalefactor", 2}}, &d), ERR_NONE);
  // The scaled display builds its own mask at creation, before the window opens.
  ASSERT_NE(d->ownMask, nullptr);
  ErrorCode error = OpenDisplayWindow(h.L, d, 0);
  if (error == ERR_XFIXES) GTEST_SKIP() << "server lacks XFixes";
  ASSERT_EQ(error, ERR_NONE);
  Sync(d);
  // The 64x32 window is centred at ((2048-64)/2, (2048-32)/2) = (992, 1008) on the root.
  XImage* image = XGetImage(probe, DefaultRootWindow(probe), (2048 - 2 * W) / 2, (2048 - 2 * H) / 2,
                            2 * W, 2 * H, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  int wrong = 0;
  for (int y = 0; y < 2 * H; y++)
    for (int x = 0; x < 2 * W; x++)
      wrong +=
          (XGetPixel(image, x, y) & 0xffffff) != (inside(x / 2, y / 2) ? 0x22aa44u : 0xcc3311u);
  XDestroyImage(image);
  EXPECT_EQ(wrong, 0);
  XDestroyWindow(probe, backdrop);
  XSync(probe, False);
}

// Monitors with and without the RandR extension: one entry covering the
// screen either way, and a display's monitor index beyond the list is an
// error.
class MonitorTest : public ::testing::TestWithParam<bool> {};

TEST_P(MonitorTest, OneMonitorCoversTheScreen) {
  std::vector<std::string> extra;
  // The false parameter starts the server with RandR switched off, so the list must come from the
  // plain screen size.
  if (!GetParam()) extra = {"-extension", "RANDR"};
  // A private 800x600 server per run, apart from the suites' shared ones.
  DisplayTestServer server("800x600x24", extra);
  ASSERT_TRUE(server.running());
  setenv("DISPLAY", server.name().c_str(), 1);
  SetNoPointerThread(1);
  ASSERT_EQ(OpenX11Connection(), ERR_NONE);
  MonitorNode* list = GetMonitorList(nullptr);
  ASSERT_NE(list, nullptr);
  // A single entry covering the whole screen.
  EXPECT_EQ(list->next, nullptr);
  EXPECT_EQ(list->x, 0);
  EXPECT_EQ(list->y, 0);
  EXPECT_EQ(list->width, 800);
  EXPECT_EQ(list->height, 600);
  FreeMonitorList(list);

  // A zeroed record asks for monitor 0, which exists; monitor 1 is past the single entry and
  // fails.
  DisplayRecord d{};
  int32_t x, y, w, hgt;
  EXPECT_EQ(GetDisplayMonitorRect(&d, &x, &y, &w, &hgt), ERR_NONE);
  d.monitor = 1;
  EXPECT_EQ(GetDisplayMonitorRect(&d, &x, &y, &w, &hgt), ERR_GETMONITORINFO);
  // Connection and environment are undone by hand, since this test has no fixture TearDown.
  CloseX11Connection();
  SetNoPointerThread(0);
  unsetenv("DISPLAY");
}

// Runs the monitor test with RandR on and off, naming the instances On and Off.
INSTANTIATE_TEST_SUITE_P(RandR, MonitorTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("On") : std::string("Off");
                         });

}  // namespace
