// The display library's window commands on the test display adapter:
// opening, closing, selecting, minimising, moving, retitling, resizing,
// re-moding, attribute changes, monitors and modes, and their refusals;
// then one run under Xvfb that moves and retitles a real X window.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "display/display_private.h"
#include "draw/draw_private.h"
#include "platform/linux/platform.h"
#include "platform/linux/x11_private.h"
#include "plugins/plugin_private.h"
#include "tests/display/display_fixture.h"
#include "tests/draw/value.h"
#include "tests/plugins/plugin_fixture.h"
#include "tests/support/adapter_display.h"
#include "tests/support/command_call.h"

namespace {

using Row = std::map<std::string, double>;

class DisplayCommandsTest : public adaptertest::AdapterTest {
 protected:
  // The three library openers are handed to AdapterTest, so each test starts with the display,
  // brush and background-picture commands registered.
  DisplayCommandsTest() : AdapterTest({OpenDisplayLibrary, OpenBrushLibrary, OpenBGPicLibrary}) {}
  void SetUp() override {
    AdapterTest::SetUp();
    // A fatal failure in the base setup means there is no VM or adapter to look symbols up in, so
    // setup stops here.
    if (HasFatalFailure()) return;
    openArgs = Symbol<const char* (*)(void*, int32_t*)>("TestDisplayOpenArgs");
    windowState = Symbol<void (*)(void*, int32_t*)>("TestDisplayWindowState");
    // Every test reads the adapter's window through these two hooks, so a missing symbol fails the
    // setup rather than crashing a later call through a null pointer.
    ASSERT_TRUE(openArgs && windowState);
    // messages is static and outlives each test, so it is emptied before any command of this test
    // can add to it.
    messages.clear();
    // PreloadedDisplayTest answers false here so that it can make display 1 itself, under
    // preloading.
    if (!MakesDisplay()) return;
    // The fill colour 0x336699 set here is what the pixel checks of the resize and preload tests
    // expect in newly uncovered areas.
    OpenFirst(Value::Table({{"color", 0x336699}, {"layers", true}}));
    // Cleared again so that only messages caused by the test's own commands are seen.
    messages.clear();
  }

  virtual bool MakesDisplay() { return true; }
  // The record keeps the adapter window as an integer; this turns it back into the pointer the
  // adapter hooks take, and it reads null once the display is closed.
  static void* Window(DisplayRecord* display) {
    return reinterpret_cast<void*>(display->windowHandle);
  }
  // x, y, width, height, flags, open of the display's adapter window.
  std::vector<int32_t> Args(DisplayRecord* display, std::string* title = nullptr) {
    // Each slot starts at -1, so a field the adapter leaves unwritten stands out; slot 4 holds the
    // window flags and slot 5 whether the window is open.
    std::vector<int32_t> out(6, -1);
    const char* text = openArgs(Window(display), out.data());
    // The title is copied only when the caller asks for it and the adapter returns text.
    if (title && text) *title = text;
    return out;
  }

  // Runs the command; a table of tables it returns lands in rows.
  ErrorCode Call(const char* name, int nargs) {
    // Cleared first, so a command that returns no list leaves rows empty rather than holding the
    // previous command's rows.
    rows.clear();
    // The collector runs once per return value; the mutable first flag limits collection to the
    // first result, so later return values never touch rows.
    return testcall::CallCollecting(L, name, nargs, [first = true](VmState* L, int i) mutable {
      if (first) CollectRows(L, i);
      first = false;
    });
  }
  ErrorCode CallWith(const char* name, std::vector<Value> args) {
    // Arguments are pushed in vector order, so the first element becomes the command's first
    // argument.
    for (const Value& a : args) PushValue(L, a);
    return Call(name, static_cast<int>(args.size()));
  }
  // The rows of a list of tables with x, y, width and height.
  static void CollectRows(VmState* L, int list) {
    // A first result that is not a table leaves rows empty, which the size checks then catch.
    if (VmType(L, list) != VM_TYPE_TABLE) return;
    // Entries are read from index 0 upwards, and the first slot that does not hold a table ends
    // the list.
    for (int i = 0;; i++) {
      VmRawGetI(L, list, i);
      if (VmType(L, -1) != VM_TYPE_TABLE) break;
      Row row;
      // Only keys whose value is a number enter the row, so a mode list gives rows with just width
      // and height, as compared at 318.
      for (const char* key : {"x", "y", "width", "height"}) {
        VmPushString(L, key);
        // With the key pushed, the entry table sits at -2; the lookup replaces the key with its
        // value, and the next line pops that value.
        VmGetTable(L, -2);
        if (VmType(L, -1) == VM_TYPE_NUMBER) row[key] = VmToNumber(L, -1);
        VmSetTop(L, -2);
      }
      rows.push_back(row);
      // Popping the entry table puts the list back at its original stack index before the next
      // entry is fetched.
      VmSetTop(L, -2);
    }
  }
  // Records the two values of each QM_DCB_SIZE message, taken by the tests as width then height,
  // and ignores every other message; it answers 0 to every message.
  static int32_t recordMessage(QmDisplayCallback*, int32_t message, const intptr_t* values, void*) {
    if (message == QM_DCB_SIZE) messages.push_back({values[0], values[1]});
    return 0;
  }

  // Both lists are static because CollectRows and the plain-function callback recordMessage have
  // no test object to write into.
  static inline std::vector<Row> rows;
  static inline std::vector<std::pair<intptr_t, intptr_t>> messages;
  const char* (*openArgs)(void*, int32_t*) = nullptr;
  void (*windowState)(void*, int32_t*) = nullptr;
};

// Display 2 is made but stays closed, then every command in the table must fail with its code
// while display 1 stays open, current and 640 wide.
TEST_F(DisplayCommandsTest, RefusalsLeaveTheDisplayAsItWas) {
  VmPushNumber(L, 2);
  PushValue(L, Value::Table({{"hidden", true}}));
  // Display 2 is created hidden, so it is never opened; that closed state is what ActivateDisplay
  // and CloseDisplay on 2 are refused for.
  ASSERT_EQ(Call("CreateDisplay", 2), ERR_NONE);
  struct Case {
    const char* command;
    std::vector<Value> args;
    ErrorCode expected;
  };
  // GetDisplayModes accepts 2 in the modes test but refuses 3 and 0 here, so with the adapter's
  // two monitors the valid numbers are 1 and 2.
  const Case cases[] = {
      {"OpenDisplay", {1}, ERR_WRONGUSAGE},  // already open
      {"ShowDisplay", {}, ERR_WRONGUSAGE},   // open, not minimised
      {"ActivateDisplay", {2}, ERR_CLOSEDDISPLAY},
      {"CloseDisplay", {2}, ERR_WRONGUSAGE},
      {"ChangeDisplayMode", {DISPMODE_FULLSCREEN, 320, 200}, ERR_WRONGUSAGE},
      {"ChangeDisplayMode", {DISPMODE_ASK}, ERR_WRONGUSAGE},
      {"ChangeDisplaySize", {0, 200}, ERR_WRONGUSAGE},
      {"GetDisplayModes", {3}, ERR_MONITORRANGE},
      {"GetDisplayModes", {0}, ERR_MONITORRANGE},
      {"OpenDisplay", {2, Value::Table({{"monitor", 3}})}, ERR_MONITORRANGE},
      {"FreeDisplay", {1}, ERR_FREEADISPLAY},
      {"SetScreenTitle", {"x"}, ERR_UNSUPPORTEDFEAT},
      {"SetSubtitle", {"x"}, ERR_UNSUPPORTEDFEAT},
      {"GetPubScreens", {}, ERR_UNSUPPORTEDFEAT},
      {"ShowScreen", {"x"}, ERR_UNSUPPORTEDFEAT},
      {"HideScreen", {"x"}, ERR_UNSUPPORTEDFEAT},
      {"GetFrontScreen", {}, ERR_UNSUPPORTEDFEAT},
      {"SetDisplayAttributes", {Value::Table({{"fillstyle", 4}})}, ERR_WRONGUSAGE},
  };
  for (const Case& c : cases) {
    // Streaming the command name tags each failure with the case that caused it, including a side
    // effect left by an earlier case.
    EXPECT_EQ(CallWith(c.command, c.args), c.expected) << c.command;
    EXPECT_EQ(d->state, DISPSTATE_OPEN) << c.command;
    EXPECT_EQ(GetCurrentDisplay(), d) << c.command;
    EXPECT_EQ(d->width, 640) << c.command;
  }
  DisplayRecord* second = nullptr;
  ASSERT_EQ(FindDisplayById(ObjectId{nullptr, 2}, &second), ERR_NONE);
  // Display 2 is still closed after every refusal, including the refused OpenDisplay on monitor 3.
  EXPECT_EQ(second->state, DISPSTATE_CLOSED);
}

// An applet made for a language version before 6.0 names no X server and
// no monitor but the first, whichever command it asks: the display stays
// as it was and no display is made.
TEST_F(DisplayCommandsTest, OlderAppletsNameNoServerNorLaterMonitor) {
  VmPushNumber(L, 2);
  PushValue(L, Value::Table({{"hidden", true}}));
  ASSERT_EQ(Call("CreateDisplay", 2), ERR_NONE);
  DisplayRecord* second = nullptr;
  ASSERT_EQ(FindDisplayById(ObjectId{nullptr, 2}, &second), ERR_NONE);
  // The guard's destructor puts the version back to 8.0 even if an ASSERT ends the test early, so
  // later tests are not run as old applets.
  struct VersionFive {
    VersionFive() { SetAppletVersion(5, 0); }
    ~VersionFive() { SetAppletVersion(8, 0); }
  } older;
  const Value server = Value::Table({{"xserver", ":0"}});
  const Value monitor = Value::Table({{"monitor", 2}});
  const struct {
    const char* command;
    std::vector<Value> args;
  } cases[] = {
      {"CreateDisplay", {3, server}},     {"CreateDisplay", {3, monitor}},
      {"SetDisplayAttributes", {server}}, {"SetDisplayAttributes", {monitor}},
      {"OpenDisplay", {2, server}},       {"OpenDisplay", {2, monitor}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Each case is refused with ERR_OLDAPPLET, whatever the command.
    EXPECT_EQ(CallWith(c.command, c.args), ERR_OLDAPPLET);
    DisplayRecord* made = nullptr;
    // EXPECT_NE checks that a refused CreateDisplay left no display 3 behind.
    EXPECT_NE(FindDisplayById(ObjectId{nullptr, 3}, &made), ERR_NONE);
    for (const DisplayRecord* kept : {d, second}) {
      EXPECT_STREQ(kept->xserver, "");
      // The record's monitor field counts from 0; the move test writes 1 there to stand for the
      // second monitor.
      EXPECT_EQ(kept->monitor, 0);
    }
    // The refused OpenDisplay cases leave display 2 closed.
    EXPECT_EQ(second->state, DISPSTATE_CLOSED);
  }
  // The first monitor is every applet's.
  EXPECT_EQ(CallWith("CreateDisplay", {3, Value::Table({{"hidden", true}, {"monitor", 1}})}),
            ERR_NONE);
  // SetDisplayAttributes acts on the current display, display 1, and monitor 1 is still accepted.
  EXPECT_EQ(CallWith("SetDisplayAttributes", {Value::Table({{"monitor", 1}})}), ERR_NONE);
}

TEST_F(DisplayCommandsTest, OpenSelectCloseAndFree) {
  VmPushNumber(L, 2);
  // Display 2 is hidden and 200 by 100, so it stays closed until the explicit OpenDisplay below.
  PushValue(L, Value::Table({{"hidden", true}, {"width", 200}, {"height", 100}}));
  ASSERT_EQ(Call("CreateDisplay", 2), ERR_NONE);
  DisplayRecord* second = nullptr;
  ASSERT_EQ(FindDisplayById(ObjectId{nullptr, 2}, &second), ERR_NONE);

  // "noselect" opens without making it current; then SelectDisplay does.
  ASSERT_EQ(CallWith("OpenDisplay", {2, Value::Table({{"noselect", true}})}), ERR_NONE);
  EXPECT_EQ(second->state, DISPSTATE_OPEN);
  EXPECT_EQ(GetCurrentDisplay(), d);
  ASSERT_EQ(CallWith("SelectDisplay", {2}), ERR_NONE);
  EXPECT_EQ(GetCurrentDisplay(), second);
  // Selecting a display also makes its picture the current background picture.
  EXPECT_EQ(GetCurrentBGPic(), second->bgpic);
  // ActivateDisplay succeeds on display 1 while display 2 is the current one.
  EXPECT_EQ(CallWith("ActivateDisplay", {1, 1}), ERR_NONE);

  // The handle is kept before closing, because the record's handle reads null afterwards and the
  // adapter must still be asked about the old window.
  void* window = Window(second);
  ASSERT_EQ(CallWith("CloseDisplay", {2}), ERR_NONE);
  EXPECT_EQ(second->state, DISPSTATE_CLOSED);
  EXPECT_EQ(Window(second), nullptr);
  std::vector<int32_t> a(6, -1);
  openArgs(window, a.data());
  EXPECT_EQ(a[5], 0);  // the adapter's window was closed
  // Display 2 is current at this point, and freeing the current display is refused; display 1 is
  // selected first so that the free succeeds.
  EXPECT_EQ(CallWith("FreeDisplay", {2}), ERR_FREEADISPLAY);
  ASSERT_EQ(CallWith("SelectDisplay", {1}), ERR_NONE);
  ASSERT_EQ(CallWith("FreeDisplay", {2}), ERR_NONE);
  // After the free, looking up display 2 fails with ERR_FINDDISPLAY.
  EXPECT_EQ(FindDisplayById(ObjectId{nullptr, 2}, &second), ERR_FINDDISPLAY);
  // A plain number as second argument: non-zero means "do not select".
  VmPushNumber(L, 3);
  PushValue(L, Value::Table({{"hidden", true}}));
  ASSERT_EQ(Call("CreateDisplay", 2), ERR_NONE);
  // The 1 here takes the place of the option table and keeps display 1 current.
  ASSERT_EQ(CallWith("OpenDisplay", {3, 1}), ERR_NONE);
  EXPECT_EQ(GetCurrentDisplay(), d);
}

TEST_F(DisplayCommandsTest, HideAndShowMinimiseTheWindow) {
  int32_t state[3] = {};
  ASSERT_EQ(Call("HideDisplay", 0), ERR_NONE);
  // state[0] is the adapter's minimised flag: 1 after hiding, 0 after showing.
  windowState(Window(d), state);
  EXPECT_EQ(state[0], 1);
  EXPECT_EQ(d->state, DISPSTATE_MINIMIZED);
  // A display that is already minimised cannot be hidden again.
  EXPECT_EQ(Call("HideDisplay", 0), ERR_WRONGUSAGE);
  ASSERT_EQ(Call("ShowDisplay", 0), ERR_NONE);
  windowState(Window(d), state);
  EXPECT_EQ(state[0], 0);
  EXPECT_EQ(d->state, DISPSTATE_OPEN);
}

TEST_F(DisplayCommandsTest, MoveResolvesPositionsOnTheMonitor) {
  // The adapter's frame: 2 pixels left, right and below, 20 above.
  struct Case {
    int32_t x, y, wantX, wantY;
  };
  // With the 640 by 480 picture inside the frame the window is 644 by 502, so bottom-right is
  // (1920 - 644, 1080 - 502) = (1276, 578) and centred x is (1920 - 644) / 2 = 638.
  const Case cases[] = {
      {POS_LEFT, POS_TOP, 0, 0},
      {POS_RIGHT, POS_BOTTOM, 1920 - 644, 1080 - 502},
      {POS_CENTER, 10, (1920 - 644) / 2, 10},
      {33, 44, 33, 44},
  };
  for (const Case& c : cases) {
    // Slots 0 and 1 are the frame's outer corner, which is why POS_LEFT and POS_TOP give 0, 0 and
    // not the drawing area's 2, 20.
    ASSERT_EQ(CallWith("MoveDisplay", {c.x, c.y}), ERR_NONE);
    std::vector<int32_t> a = Args(d);
    EXPECT_EQ(a[0], c.wantX) << c.x;
    EXPECT_EQ(a[1], c.wantY) << c.y;
  }
  // On the second monitor the origin is added.
  d->monitor = 1;
  ASSERT_EQ(CallWith("MoveDisplay", {POS_LEFT, POS_TOP}), ERR_NONE);
  EXPECT_EQ(Args(d)[0], 1920);
}

TEST_F(DisplayCommandsTest, LongTitlesAreCutOnACharacterBoundary) {
  std::string title;
  // The title is 300 bytes made of 150 two-byte characters.
  for (int i = 0; i < 150; i++) title += "\xC3\xA9";  // 300 bytes of 'e' with acute
  ASSERT_EQ(CallWith("SetTitle", {title.c_str()}), ERR_NONE);
  std::string shown;
  Args(d, &shown);
  // The expected 254 bytes are 127 whole characters, so the cut never leaves half a character.
  EXPECT_EQ(shown, title.substr(0, 254));
  // The display's stored title matches what the window shows.
  EXPECT_STREQ(d->title, shown.c_str());
  // The option table's "title" is cut the same way.
  ASSERT_EQ(CallWith("SetDisplayAttributes", {Value::Table({{"title", title.c_str()}})}), ERR_NONE);
  // The cut title is stored on the display.
  EXPECT_EQ(std::string(d->title), title.substr(0, 254));
  // A short title afterwards is passed through whole.
  ASSERT_EQ(CallWith("SetTitle", {"short"}), ERR_NONE);
  Args(d, &shown);
  EXPECT_EQ(shown, "short");
}

TEST_F(DisplayCommandsTest, ChangeDisplaySizeResizesAndTellsTheCallbacks) {
  // The callback only logs size messages into the static messages list, which the checks below
  // read.
  ASSERT_NE(AddDisplayCallback(1, recordMessage, nullptr, nullptr, 0), nullptr);
  ASSERT_EQ(CallWith("ChangeDisplaySize", {800, 600}), ERR_NONE);
  std::vector<int32_t> a = Args(d);
  EXPECT_EQ(a[2], 800);
  EXPECT_EQ(a[3], 600);
  // Without a position the window is centred on its monitor.
  EXPECT_EQ(a[0], (1920 - 804) / 2);
  EXPECT_EQ(a[1], (1080 - 622) / 2);
  EXPECT_EQ(d->bgpic->width, 800);
  // The bottom-right pixel of the enlarged area shows the display's fill colour 0x336699.
  EXPECT_EQ(pixel(Window(d), 799, 599), 0x336699);
  ASSERT_FALSE(messages.empty());
  // The last size message carries the new width and height, 800 and 600.
  EXPECT_EQ(messages.back(), std::make_pair(intptr_t{800}, intptr_t{600}));

  // Percentages are of the picture's own size, which stays 640 x 480.
  ASSERT_EQ(CallWith("MoveDisplay", {10, 20}), ERR_NONE);
  // 50% of 640 by 480 is 320 by 240, and KEEPPOSITION on both axes keeps the 10, 20 just set.
  ASSERT_EQ(CallWith("ChangeDisplaySize",
                     {"50%", "50%", Value::Table({{"x", KEEPPOSITION}, {"y", KEEPPOSITION}})}),
            ERR_NONE);
  a = Args(d);
  EXPECT_EQ(a[0], 10);
  EXPECT_EQ(a[1], 20);
  EXPECT_EQ(a[2], 320);
  EXPECT_EQ(a[3], 240);
  // An x of 200000 is not kept: the window is centred across the monitor at (1920 - 404) / 2 =
  // 758, while y keeps its 20.
  ASSERT_EQ(
      CallWith("ChangeDisplaySize", {400, 300, Value::Table({{"x", 200000}, {"y", KEEPPOSITION}})}),
      ERR_NONE);
  a = Args(d);
  EXPECT_EQ(a[0], (1920 - 404) / 2);
  EXPECT_EQ(a[1], 20);
  // Removes the callback added above so that recordMessage does not stay attached to display 1.
  RemoveDisplayCallback(d->callbacks);
}

TEST_F(DisplayCommandsTest, FullScreenReopensTheWindowWithItsFlag) {
  void* windowed = Window(d);
  ASSERT_EQ(CallWith("ChangeDisplayMode", {DISPMODE_FULLSCREEN}), ERR_NONE);
  // Full-screen is set when a window is made, so switching to it gives a new window.
  ASSERT_NE(Window(d), windowed);
  // The full-screen flag shows in slot 4 of the window's arguments.
  EXPECT_TRUE(Args(d)[4] & QM_DISPLAY_FULLSCREEN);
  EXPECT_EQ(d->fullscreen, 1);
  ASSERT_EQ(CallWith("ChangeDisplayMode", {DISPMODE_WINDOWED}), ERR_NONE);
  // Switching back to windowed mode clears the flag again.
  EXPECT_FALSE(Args(d)[4] & QM_DISPLAY_FULLSCREEN);
  EXPECT_EQ(d->fullscreen, 0);
  // The same windowed mode again keeps the window.
  void* again = Window(d);
  ASSERT_EQ(CallWith("ChangeDisplayMode", {DISPMODE_WINDOWED}), ERR_NONE);
  // A mode the display is already in leaves the window handle unchanged.
  EXPECT_EQ(Window(d), again);
}

TEST_F(DisplayCommandsTest, MonitorsAndModesComeFromTheAdapter) {
  ASSERT_EQ(Call("GetMonitors", 0), ERR_NONE);
  // The adapter reports two monitors: 1920 by 1080 at the origin and 1280 by 1024 to its right at
  // x 1920.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (Row{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}));
  EXPECT_EQ(rows[1], (Row{{"x", 1920}, {"y", 0}, {"width", 1280}, {"height", 1024}}));
  // The argument 2 asks for the second monitor's modes, three of them, from 640 by 480 up to 1920
  // by 1080.
  ASSERT_EQ(CallWith("GetDisplayModes", {2}), ERR_NONE);
  ASSERT_EQ(rows.size(), 3u);
  // Mode rows have no x or y, so only width and height are compared.
  EXPECT_EQ(rows[0], (Row{{"width", 640}, {"height", 480}}));
  EXPECT_EQ(rows[2], (Row{{"width", 1920}, {"height", 1080}}));
}

TEST_F(DisplayCommandsTest, AttributesApplyInPlaceOrReopen) {
  void* window = Window(d);
  ASSERT_EQ(CallWith("SetDisplayAttributes", {Value::Table({{"title", "x"}, {"x", 5}, {"y", 6}})}),
            ERR_NONE);
  std::string title;
  std::vector<int32_t> a = Args(d, &title);
  // Title and position change without a new window being made.
  EXPECT_EQ(Window(d), window);  // the same window, retitled and moved
  EXPECT_EQ(title, "x");
  EXPECT_EQ(a[0], 5);
  EXPECT_EQ(a[1], 6);

  // A new fill colour redraws the display's own picture.
  ASSERT_EQ(CallWith("SetDisplayAttributes", {Value::Table({{"color", 0xFF0000}})}), ERR_NONE);
  EXPECT_EQ(Window(d), window);
  // The new fill colour repaints the display's own picture in the same window.
  EXPECT_EQ(pixel(window, 100, 100), 0xFF0000);

  // A new size resizes the picture and the window.
  ASSERT_EQ(CallWith("SetDisplayAttributes", {Value::Table({{"width", 320}, {"height", 200}})}),
            ERR_NONE);
  a = Args(d);
  EXPECT_EQ(a[2], 320);
  EXPECT_EQ(a[3], 200);
  // The display's picture takes the new size along with the window.
  EXPECT_EQ(d->bgpic->width, 320);

  // "borderless" is fixed when a window is made: a new window, whose
  // drawing area stays where it was.
  ASSERT_EQ(CallWith("SetDisplayAttributes", {Value::Table({{"borderless", true}})}), ERR_NONE);
  // Borderless is set when a window is made, so switching it on gives a new window.
  ASSERT_NE(Window(d), window);
  a = Args(d);
  EXPECT_TRUE(a[4] & QM_DISPLAY_BORDERLESS);
  // The framed window's drawing area began at 5 + 2 and 6 + 20; the borderless window has no
  // frame, so its corner is placed there, 7 and 26.
  EXPECT_EQ(a[0], 5 + 2);
  EXPECT_EQ(a[1], 6 + 20);
  // The red picture carries over into the new window.
  EXPECT_EQ(pixel(Window(d), 10, 10), 0xFF0000);
}

TEST_F(DisplayCommandsTest, NewPictureIsShownAndEndsTheSelection) {
  // Picture 7 is 100 by 50 and green.
  ASSERT_EQ(CallWith("CreateBGPic", {7, 100, 50, 0x00FF00}), ERR_NONE);
  VmPushNil(L);  // the display's own picture
  VmPushNumber(L, 2);
  // Nil with 2 selects the display's own picture, so drawing goes there (outputKind OBJECT_BGPIC).
  ASSERT_EQ(Call("SelectBGPic", 2), ERR_NONE);
  ASSERT_EQ(d->outputKind, OBJECT_BGPIC);
  ASSERT_EQ(CallWith("SetDisplayAttributes", {Value::Table({{"bgpic", 7}})}), ERR_NONE);
  // Giving the display a new picture ends that selection and sends output back to the display.
  EXPECT_EQ(d->outputKind, OBJECT_DISPLAY);
  BGPic* pic = nullptr;
  ASSERT_EQ(GetBGPicObject(L, ObjectId{nullptr, 7}, &pic, 0), ERR_NONE);
  // Picture 7 becomes both the display's picture and the current one.
  EXPECT_EQ(d->bgpic, pic);
  EXPECT_EQ(GetCurrentBGPic(), pic);
  std::vector<int32_t> a = Args(d);
  EXPECT_EQ(a[2], 100);
  EXPECT_EQ(a[3], 50);
  EXPECT_EQ(pixel(Window(d), 99, 49), 0x00FF00);
  // textRight is the picture's last column, 100 - 1.
  EXPECT_EQ(d->textRight, 99);
}

// DisplayBGPic reconfigures the display as SetDisplayAttributes does: the
// window takes the picture's size at the position asked for (centred when
// none is), the callbacks hear of the size and the text cursor spans the
// new picture.
TEST_F(DisplayCommandsTest, ShownPicturesResizeThroughTheReconfiguration) {
  ASSERT_NE(AddDisplayCallback(1, recordMessage, nullptr, nullptr, 0), nullptr);
  ASSERT_EQ(CallWith("CreateBGPic", {7, 100, 50, 0x00FF00}), ERR_NONE);
  ASSERT_EQ(CallWith("CreateBGPic", {8, 200, 70, 0x0000FF}), ERR_NONE);
  struct Case {
    const char* command;
    Value arg;
    std::vector<int32_t> window;  // x, y, width, height
    uint32_t colour;
  };
  // Frame sizes: 100 by 50 is shown as 104 by 72, so centred is (908, 504); 200 by 70 is shown as
  // 204 by 92, so bottom-right is (1716, 988).
  const Case cases[] = {
      {"DisplayBGPic", 7, {(1920 - 104) / 2, (1080 - 72) / 2, 100, 50}, 0x00FF00},
      {"DisplayBGPic", Value::Table({{"x", POS_LEFT}, {"y", 30}}), {0, 30, 100, 50}, 0x00FF00},
      {"SetDisplayAttributes",
       Value::Table({{"bgpic", 8}, {"x", POS_RIGHT}, {"y", POS_BOTTOM}}),
       {1920 - 204, 1080 - 92, 200, 70},
       0x0000FF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    messages.clear();
    // A table argument to DisplayBGPic is an option table that follows picture 7; the
    // SetDisplayAttributes case passes its table alone.
    if (c.arg.kind == Value::TABLE && std::string(c.command) == "DisplayBGPic")
      ASSERT_EQ(CallWith(c.command, {7, c.arg}), ERR_NONE);
    else
      ASSERT_EQ(CallWith(c.command, {c.arg}), ERR_NONE);
    std::vector<int32_t> a = Args(d);
    EXPECT_EQ(std::vector<int32_t>(a.begin(), a.begin() + 4), c.window);
    // The bottom-right pixel of the new size shows that picture's colour.
    EXPECT_EQ(pixel(Window(d), c.window[2] - 1, c.window[3] - 1), c.colour);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), std::make_pair(intptr_t{c.window[2]}, intptr_t{c.window[3]}));
    // The text cursor's right edge is the new width minus one.
    EXPECT_EQ(d->textRight, c.window[2] - 1);
  }
  RemoveDisplayCallback(d->callbacks);
}

TEST_F(DisplayCommandsTest, SwitchingScalingOffResetsTheFactor) {
  VmPushNumber(L, 2);
  // Width 100 with a scale factor of 2 gives a window 200 wide once opened.
  PushValue(L,
            Value::Table({{"hidden", true}, {"width", 100}, {"height", 80}, {"scalefactor", 2}}));
  ASSERT_EQ(Call("CreateDisplay", 2), ERR_NONE);
  DisplayRecord* scaled = nullptr;
  ASSERT_EQ(FindDisplayById(ObjectId{nullptr, 2}, &scaled), ERR_NONE);
  ASSERT_EQ(CallWith("OpenDisplay", {2}), ERR_NONE);
  ASSERT_EQ(scaled->autoscale, 1);
  ASSERT_EQ(Args(scaled)[2], 200);
  ASSERT_EQ(CallWith("SetDisplayAttributes", {Value::Table({{"scalemode", SCALEMODE_NONE}})}),
            ERR_NONE);
  // Turning scaling off puts the factor back to 1.0 and clears the autoscale and scale-size
  // fields.
  EXPECT_EQ(scaled->scaleFactor, 1.0);
  EXPECT_EQ(scaled->scaleFactorActive, 0);
  EXPECT_EQ(scaled->autoscale, 0);
  EXPECT_EQ(scaled->scaleWidth, 0);
  std::vector<int32_t> a = Args(scaled);
  // The window falls back to the picture's own 100 by 80.
  EXPECT_EQ(a[2], 100);
  EXPECT_EQ(a[3], 80);
  // OpenDisplay on 2 made it current, so display 1 is made current again.
  ASSERT_EQ(CallWith("SelectDisplay", {1}), ERR_NONE);
}

// On a display with a scale factor, new sizes are in factor units: the
// drawing takes the size and the window that size times the factor.
TEST_F(DisplayCommandsTest, SizesOfAScaleFactorDisplayAreInFactorUnits) {
  VmPushNumber(L, 2);
  PushValue(L,
            Value::Table({{"hidden", true}, {"width", 100}, {"height", 80}, {"scalefactor", 2}}));
  ASSERT_EQ(Call("CreateDisplay", 2), ERR_NONE);
  DisplayRecord* scaled = nullptr;
  ASSERT_EQ(FindDisplayById(ObjectId{nullptr, 2}, &scaled), ERR_NONE);
  ASSERT_EQ(CallWith("OpenDisplay", {2}), ERR_NONE);
  // In factor units, 150 by 60 becomes a window of 150 * 2 by 60 * 2 = 300 by 120.
  ASSERT_EQ(CallWith("ChangeDisplaySize", {150, 60}), ERR_NONE);
  std::vector<int32_t> a = Args(scaled);
  EXPECT_EQ(a[2], 300);
  EXPECT_EQ(a[3], 120);
  EXPECT_EQ(scaled->bgpic->width, 150);
  EXPECT_EQ(scaled->bgpic->height, 60);
  EXPECT_EQ(scaled->scaleX, 2.0);
  EXPECT_EQ(scaled->scaleY, 2.0);
  ASSERT_EQ(CallWith("SelectDisplay", {1}), ERR_NONE);
}

TEST_F(DisplayCommandsTest, DrawingGoesIntoASelectedPicture) {
  // Picture 7 is 40 by 30 and navy; brush 5 is 10 by 10 and yellow.
  ASSERT_EQ(CallWith("CreateBGPic", {7, 40, 30, 0x000080}), ERR_NONE);
  ASSERT_EQ(CallWith("CreateBrush", {5, 10, 10, 0xFFFF00}), ERR_NONE);
  // The screen pixel is kept so it can be shown unchanged after drawing into the picture.
  int64_t before = pixel(Window(d), 5, 5);
  ASSERT_EQ(CallWith("SelectBGPic", {7, 0}), ERR_NONE);
  // Selecting picture 7 with 0 sets outputKind to OBJECT_BRUSH.
  EXPECT_EQ(d->outputKind, OBJECT_BRUSH);
  // The picture stays while drawing goes into it.
  EXPECT_EQ(CallWith("FreeBGPic", {7}), ERR_MODIFYABGPIC);
  EXPECT_EQ(CallWith("ScaleBGPic", {7, 80, 60}), ERR_MODIFYABGPIC);
  // The brush at 2, 3 covers columns 2 to 11 and rows 3 to 12.
  ASSERT_EQ(CallWith("DisplayBrush", {5, 2, 3}), ERR_NONE);
  ASSERT_EQ(Call("EndSelect", 0), ERR_NONE);
  EXPECT_EQ(d->outputKind, OBJECT_DISPLAY);
  EXPECT_EQ(pixel(Window(d), 5, 5), before);  // nothing reached the screen
  BGPic* pic = nullptr;
  ASSERT_EQ(GetBGPicObject(L, ObjectId{nullptr, 7}, &pic, 0), ERR_NONE);
  // The three pixel checks follow from that span: (2,3) and (11,12) are the brush's corners, and
  // (12,13) is just outside, still navy.
  EXPECT_EQ(ReadBitmapPixel(pic->bitmap, 2, 3, 0) & 0xFFFFFF, 0xFFFF00u);
  EXPECT_EQ(ReadBitmapPixel(pic->bitmap, 11, 12, 0) & 0xFFFFFF, 0xFFFF00u);
  EXPECT_EQ(ReadBitmapPixel(pic->bitmap, 12, 13, 0) & 0xFFFFFF, 0x000080u);
  // A picture that a display shows is refused.
  VmPushLightUserdata(L, d->bgpic->head.autoId);
  VmPushNumber(L, 0);
  // A picture that a display shows is refused with ERR_SELECTBGPIC2, and output stays on the
  // display.
  EXPECT_EQ(Call("SelectBGPic", 2), ERR_SELECTBGPIC2);
  EXPECT_EQ(d->outputKind, OBJECT_DISPLAY);
  // A mask the picture lacks is made by the first drawing into it.
  ASSERT_EQ(CallWith("SelectMask", {7, 1}), ERR_NONE);
  // Selecting picture 7 with 1 sends output to its mask.
  EXPECT_EQ(d->outputKind, OUTPUT_MASK);
  ASSERT_EQ(Call("EndSelect", 0), ERR_NONE);
  // After EndSelect, picture 7 can be freed.
  EXPECT_EQ(CallWith("FreeBGPic", {7}), ERR_NONE);
}

// Start-up's preload: displays are made before any window opens.
class PreloadedDisplayTest : public DisplayCommandsTest {
 protected:
  // No display is opened in setup, so the test can make display 1 itself while preloading.
  bool MakesDisplay() override { return false; }
};

TEST_F(PreloadedDisplayTest, DisplayOneShowsPictureOneOnceOpened) {
  ASSERT_EQ(CallWith("CreateBGPic", {1, 10, 10, 0xFF0000}), ERR_NONE);
  // With preloading on, display 1 is made without opening a window.
  Preloading(1);
  // A desktop display cannot take over an existing picture 1.
  VmPushNumber(L, 1);
  PushValue(L, Value::Table({{"desktop", true}}));
  // A desktop display with number 1 is refused while picture 1 exists, and picture 1 keeps its 10
  // by 10.
  EXPECT_EQ(Call("CreateDisplay", 2), ERR_DISPLAYDESKTOP);
  BGPic* old = nullptr;
  ASSERT_EQ(GetBGPicObject(L, ObjectId{nullptr, 1}, &old, 0), ERR_NONE);
  EXPECT_EQ(old->width, 10);

  VmPushNumber(L, 1);
  PushValue(L, Value::Table({{"width", 320}, {"height", 200}, {"color", 0x336699}}));
  // A plain display 1 takes picture 1 over and remakes it at 320 by 200.
  ASSERT_EQ(Call("CreateDisplay", 2), ERR_NONE);
  Preloading(0);
  // d is set here because the fixture opened no display.
  ASSERT_EQ(FindDisplayById(ObjectId{nullptr, 1}, &d), ERR_NONE);
  BGPic* pic = nullptr;
  ASSERT_EQ(GetBGPicObject(L, ObjectId{nullptr, 1}, &pic, 0), ERR_NONE);
  EXPECT_EQ(d->bgpic, pic);
  EXPECT_EQ(pic->width, 320);
  EXPECT_EQ(pic->bitmap, nullptr);  // a pixel picture until the first opening
  // Until the first opening, picture 1 holds a picture handle and no bitmap.
  EXPECT_NE(pic->pictureHandle, nullptr);

  ASSERT_EQ(OpenFirstDisplay(L, 1), ERR_NONE);
  // Opening swaps them: the handle is released and a bitmap is made.
  EXPECT_EQ(pic->pictureHandle, nullptr);
  ASSERT_NE(pic->bitmap, nullptr);
  std::vector<int32_t> a = Args(d);
  ASSERT_EQ(a[2], 320);
  ASSERT_EQ(a[3], 200);
  // Every one of the 320 by 200 pixels, 64000 in all, is checked to hold the fill colour.
  int wrong = 0;
  for (int32_t y = 0; y < 200; y++)
    for (int32_t x = 0; x < 320; x++) wrong += pixel(Window(d), x, y) != 0x336699;
  EXPECT_EQ(wrong, 0);
}

// ---- Under Xvfb ----

int XwininfoField(const std::string& text, const char* field) {
  std::smatch m;
  // Matches the field name, a colon, whitespace and a signed integer; when the field is missing,
  // -99999 is returned so the comparison fails and prints the xwininfo text.
  std::regex re(std::string(field) + ":\\s+(-?\\d+)");
  return std::regex_search(text, m, re) ? std::stoi(m[1]) : -99999;
}

class DisplayCommandsX11Test : public ::testing::Test {
 protected:
  // The whole suite shares one 1024 by 768 virtual X server at 24-bit depth, made once.
  static void SetUpTestSuite() { server = new DisplayTestServer("1024x768x24"); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server->running());
    // DISPLAY points at the test server before the connection opens, so the player connects to it.
    setenv("DISPLAY", server->name().c_str(), 1);
    SetNoPointerThread(1);
    ASSERT_EQ(OpenX11Connection(), ERR_NONE);
    for (ErrorCode (*open)(VmState*) : {OpenDisplayLibrary, OpenBGPicLibrary}) {
      // Each opener is given the globals table on the stack, and the stack is emptied after it.
      VmPushValue(h.L, VM_GLOBALS_INDEX);
      ASSERT_EQ(open(h.L), ERR_NONE);
      VmSetTop(h.L, 0);
    }
  }
  void TearDown() override {
    // The display library is closed before the X connection it uses.
    CloseDisplayLibrary(h.L);
    CloseX11Connection();
    SetNoPointerThread(0);
    unsetenv("DISPLAY");
  }
  // Display 1, 320x200, made and opened.
  void OpenDisplay320x200(DisplayRecord** d) {
    VmPushNumber(h.L, 1);
    PushOptions(h.L, {{"width", 320}, {"height", 200}});
    // ASSERTs inside this helper only end the helper, so its callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(h.Call("CreateDisplay", 2), ERR_NONE);
    VmSetTop(h.L, 0);
    ASSERT_EQ(FindDisplayById(ObjectId{nullptr, 1}, d), ERR_NONE);
    // Display 1 is opened as the first display, which gives it a real X window.
    ASSERT_EQ(OpenFirstDisplay(h.L, 1), ERR_NONE);
  }
  static inline DisplayTestServer* server = nullptr;
  PlayerHarness h;
};

TEST_F(DisplayCommandsX11Test, MoveRetitleAndAttributesKeepTheWindow) {
  DisplayRecord* d = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenDisplay320x200(&d));
  unsigned long w = GetDisplayWindowId(d);
  ASSERT_NE(w, 0u);

  VmPushNumber(h.L, POS_LEFT);
  VmPushNumber(h.L, POS_TOP);
  ASSERT_EQ(h.Call("MoveDisplay", 2), ERR_NONE);
  VmPushString(h.L, "Moved \xC3\xA9");
  ASSERT_EQ(h.Call("SetTitle", 1), ERR_NONE);
  VmSetTop(h.L, 0);
  // XSync makes the server process the move and retitle before external tools query it.
  XSync(d->x11->display, False);
  std::string info = server->run({"xwininfo", "-id", std::to_string(w)});
  EXPECT_EQ(XwininfoField(info, "Absolute upper-left X"), 0) << info;
  EXPECT_EQ(XwininfoField(info, "Absolute upper-left Y"), 0) << info;
  // xdotool prints the name with a trailing newline, and the two-byte character arrives intact.
  EXPECT_EQ(server->run({"xdotool", "getwindowname", std::to_string(w)}), "Moved \xC3\xA9\n");

  PushOptions(h.L, {{"title", "x"}});
  ASSERT_EQ(h.Call("SetDisplayAttributes", 1), ERR_NONE);
  VmSetTop(h.L, 0);
  XSync(d->x11->display, False);
  // Changing only the title keeps the same X window.
  EXPECT_EQ(GetDisplayWindowId(d), w);
  EXPECT_EQ(server->run({"xdotool", "getwindowname", std::to_string(w)}), "x\n");

  // Switching "borderless" makes a new window with the drawing area in place.
  PushOptions(h.L, {{"borderless", 1}});
  ASSERT_EQ(h.Call("SetDisplayAttributes", 1), ERR_NONE);
  VmSetTop(h.L, 0);
  // Switching borderless on gives a new window, read here as w2.
  unsigned long w2 = GetDisplayWindowId(d);
  ASSERT_NE(w2, 0u);
  XSync(d->x11->display, False);
  info = server->run({"xwininfo", "-id", std::to_string(w2)});
  // The new borderless window is at x 0 and still 320 wide.
  EXPECT_EQ(XwininfoField(info, "Absolute upper-left X"), 0) << info;
  EXPECT_EQ(XwininfoField(info, "Width"), 320);
}

// The notice of a resize the server sent before it took the player's next
// move is read late: the pump takes it alone, as on a loaded machine, and
// the place the script moved the window to stays, with no size event for
// the size it already has.
TEST_F(DisplayCommandsX11Test, ALateNoticeOfAnOlderPlaceIsPassedOver) {
  DisplayRecord* d = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenDisplay320x200(&d));
  Display* x = d->x11->display;
  const Window w = GetDisplayWindowId(d);
  XSync(x, False);
  ErrorCode error = ERR_NONE;
  // The opening's notices are pumped first, so the queue then holds only notices from the commands
  // below.
  RunX11EventPump(h.L, &error);  // the notices of the opening

  VmPushNumber(h.L, 400);
  VmPushNumber(h.L, 300);
  // Centred at 400 by 300, then moved to 30, 40: the server sends a notice for each placement.
  ASSERT_EQ(h.Call("ChangeDisplaySize", 2), ERR_NONE);  // centred at the new size
  VmPushNumber(h.L, 30);
  VmPushNumber(h.L, 40);
  ASSERT_EQ(h.Call("MoveDisplay", 2), ERR_NONE);
  VmSetTop(h.L, 0);
  XSync(x, False);
  // Every notice but the newest goes back to be read.
  std::vector<XEvent> notices;
  XEvent ev;
  while (XCheckTypedWindowEvent(x, w, ConfigureNotify, &ev)) notices.push_back(ev);
  ASSERT_GE(notices.size(), 2u);
  // The oldest notice is not at x 30, so it describes a place from before the move.
  ASSERT_NE(notices.front().xconfigure.x, 30);
  // The newest notice is dropped; putting the others back from second-newest down to oldest leaves
  // the oldest at the queue's head, in the original order, since each put-back goes to the head.
  for (size_t i = notices.size() - 1; i-- > 0;) XPutBackEvent(x, &notices[i]);
  RunX11EventPump(h.L, &error);
  EXPECT_EQ(error, ERR_NONE);
  // The pump passes over the older notices: the scripted place and size stay, and no size change
  // is left pending.
  EXPECT_EQ(d->x, 30);
  EXPECT_EQ(d->y, 40);
  EXPECT_EQ(d->width, 400);
  EXPECT_FALSE(d->pump.sizePending);
  std::string info = server->run({"xwininfo", "-id", std::to_string(w)});
  EXPECT_EQ(XwininfoField(info, "Absolute upper-left X"), 30) << info;
}

TEST_F(DisplayCommandsX11Test, FullScreenDisplayGetsItsBackfill) {
  VmPushNumber(h.L, 1);
  // Full-screen with a green colour backfill, so a second display is made behind it.
  PushValue(h.L,
            Value::Table({{"mode", "fullscreen"},
                          {"color", 0x336699},
                          {"backfill", Value::Table({{"type", "color"}, {"color", 0x00FF00}})}}));
  ASSERT_EQ(h.Call("CreateDisplay", 2), ERR_NONE);
  VmSetTop(h.L, 0);
  DisplayRecord* d = nullptr;
  ASSERT_EQ(FindDisplayById(ObjectId{nullptr, 1}, &d), ERR_NONE);
  ASSERT_EQ(OpenFirstDisplay(h.L, 1), ERR_NONE);
  ASSERT_TRUE(d->fullscreen);
  // The backfill is its own display record: borderless and marked as a backfill.
  ASSERT_TRUE(d->backfillDisplayMade);
  DisplayRecord* behind = nullptr;
  ASSERT_EQ(FindDisplayById(d->backfillDisplay, &behind), ERR_NONE);
  EXPECT_TRUE(behind->isBackfill);
  EXPECT_TRUE(behind->flags & DSF_BORDERLESS);
  unsigned long front = GetDisplayWindowId(d), back = GetDisplayWindowId(behind);
  ASSERT_NE(back, 0u);
  XSync(d->x11->display, False);
  std::string info = server->run({"xwininfo", "-id", std::to_string(back)});
  // The backfill window covers the whole 1024 by 768 screen from the origin.
  EXPECT_EQ(XwininfoField(info, "Absolute upper-left X"), 0) << info;
  EXPECT_EQ(XwininfoField(info, "Absolute upper-left Y"), 0);
  EXPECT_EQ(XwininfoField(info, "Width"), 1024);
  EXPECT_EQ(XwininfoField(info, "Height"), 768);

  ::Display* probe = XOpenDisplay(server->name().c_str());
  ASSERT_NE(probe, nullptr);
  // The backfill lies below the display's window, and shows its colour
  // where the display does not cover the screen.
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  // XQueryTree lists the root's children in stacking order from bottom to top, so a lower index
  // means lower in the stack.
  ASSERT_TRUE(XQueryTree(probe, DefaultRootWindow(probe), &root, &parent, &children, &count));
  std::vector<::Window> order(children, children + count);
  XFree(children);
  auto at = [&](unsigned long w) {
    return std::find(order.begin(), order.end(), w) - order.begin();
  };
  EXPECT_LT(at(back), at(front));
  // The root pixel at 3, 3 must show the backfill's green.
  XImage* image = XGetImage(probe, DefaultRootWindow(probe), 3, 3, 1, 1, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(XGetPixel(image, 0, 0) & 0xFFFFFF, 0x00FF00u);
  XDestroyImage(image);
  XCloseDisplay(probe);

  VmPushNumber(h.L, 1);
  // Closing display 1 also removes its backfill display.
  ASSERT_EQ(h.Call("CloseDisplay", 1), ERR_NONE);
  VmSetTop(h.L, 0);
  EXPECT_FALSE(d->backfillDisplayMade);
  std::string left = server->run({"xwininfo", "-root", "-children"});
  // No children of the root remain, so neither window outlived the close.
  EXPECT_NE(left.find(" 0 children"), std::string::npos) << left;
}

}  // namespace
