// End-to-end runs of applets whose header declares their resources: a
// display or a background picture filled with a gradient or a texture
// shows that fill (the same pixels as the picture a script makes with the
// same values), a declaration whose command fails is reported with the
// command and the line of the declaration, and the backfill of a full
// screen display is drawn in each of its kinds, from a colour, two
// colours, a brush or an image file, around the display's window.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "engine/engine.h"
#include "tests/e2e/player_run.h"
#include "tests/e2e/window_check.h"
#include "tests/e2e/xvfb_suite.h"
#include "tests/media/image_support.h"
#include "tests/platform/xvfb.h"

namespace {

using e2e::Bytes;

std::string errorText(ErrorCode code, const char* argument = "") {
  SetErrorArgString(argument);
  char text[1024];
  GetErrorText(code, text, sizeof text);
  return text;
}

// The gradient of a fill in an applet: linear (kind 2), centre and balance
// 0.5, from red at 0 to blue at 1, as the header stores it.
const std::string GRADIENT =
    "2 be32:500000 be32:500000 be32:500000 be32:0 2 be32:0xFF0000 be32:0 be32:0x0000FF "
    "be32:1000000";

// A declared display of 64x32 (kind 10, applet version 8): its picture
// number, fill style and fields, a drag region list, after the payload
// layout of the header.
std::string declaredDisplay(int id, int bgpic, int fillStyle, int textureBrush,
                            const std::string& dragRegions = "be32:0") {
  return ".applet resource 10 " + std::to_string(id) + " \"\" -1 0 be32:" + std::to_string(bgpic) +
         " be32:-100000 be32:-100000 be32:64 be32:32 be32:0x336699 be32:0 be32:0 be32:0 be32:0 "
         "be32:0 " +
         dragRegions + " be16:4 \"Fill\" " + std::to_string(fillStyle) +
         " be32:0 be16:0 be32:" + std::to_string(textureBrush) + " be32:0 be32:0 " + GRADIENT +
         " be16:0 0 0 0 be32:-1 1 0 be16:0 be16:0 0 0 0 be16:0 be16:0 be16:0 be16:0 be32:65536 "
         "be32:0\n";
}

// A declared brush (kind 1) of the file, whole, without a key colour.
std::string declaredBrush(int id, const std::string& file) {
  return ".applet resource 1 " + std::to_string(id) + " \"" + file +
         "\" -1 0 be16:0 be16:0 be16:0 be16:0 be16:65535 0 be32:0 be32:0 be32:0 be32:0\n";
}

// DebugPrint of the display's pixels at (0, 0), (63, 31) and (32, 16).
const std::string PRINT_PIXELS =
    "GETGLOBAL 0, \"debugprint\"\nGETGLOBAL 1, \"readpixel\"\nLOADNUM 2, 0\nLOADNUM 3, 0\n"
    "CALL 1, 3, 2\nGETGLOBAL 2, \"readpixel\"\nLOADNUM 3, 63\nLOADNUM 4, 31\nCALL 2, 3, 2\n"
    "GETGLOBAL 3, \"readpixel\"\nLOADNUM 4, 32\nLOADNUM 5, 16\nCALL 3, 3, 2\nCALL 0, 4, 1\n";

class Preload : public e2e::XvfbSuite<> {
 protected:
  e2e::RunResult RunApplet(const std::string& text, std::vector<std::string> args = {}) {
    e2e::WriteFile(dir_ / "a.qma", e2e::Assemble(text));
    std::vector<std::string> all{"-quiet", "-debugdevice", "stdout"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(dir_ / "a.qma");
    return e2e::Run(e2e::PLAYER, all, server_->name(), dir_.path());
  }
  e2e::TempDir dir_;
};

// A declared display that fills its own picture with a gradient or a
// texture, and a declared background picture whose transparent pixels
// show its gradient fill, each the same as a picture made by the script
// with the same fill and shown on the display afterwards.
TEST_F(Preload, DeclaredFillsReachTheirPictures) {
  imagetest::Shell("convert -size 4x4 xc:'#FF8000' '" + (dir_ / "t.png") + "'");
  imagetest::Shell("convert -size 64x32 xc:none '" + (dir_ / "clear.png") + "'");
  // CreateGradientBGPic(2, 2, $FF0000, $0000FF, 64, 32, 0, {colors =
  // {$FF0000, 0, $0000FF, 1}}), or CreateTexturedBGPic(2, 3, 64, 32); then
  // DisplayBGPic(2).
  const std::string gradientPicture =
      "GETGLOBAL 0, \"creategradientbgpic\"\nLOADNUM 1, 2\nLOADNUM 2, 2\n"
      "LOADCONST 3, #0xFF0000\nLOADCONST 4, #0x0000FF\nLOADNUM 5, 64\nLOADNUM 6, 32\n"
      "LOADNUM 7, 0\nNEWTABLE 8, 0, 1\nNEWTABLE 9, 4, 0\nSETTABLE 9, #0, #0xFF0000\n"
      "SETTABLE 9, #1, #0\nSETTABLE 9, #2, #0x0000FF\nSETTABLE 9, #3, #1\n"
      "SETTABLE 8, \"colors\", 9\nCALL 0, 9, 1\n";
  const std::string texturePicture =
      "GETGLOBAL 0, \"createtexturedbgpic\"\nLOADNUM 1, 2\nLOADNUM 2, 3\nLOADNUM 3, 64\n"
      "LOADNUM 4, 32\nCALL 0, 5, 1\n";
  const std::string show = "GETGLOBAL 0, \"displaybgpic\"\nLOADNUM 1, 2\nCALL 0, 2, 1\n";
  // A declared picture of the transparent file with its alpha channel and
  // the gradient behind: fill style 2, no scaling.
  const std::string clearPicture =
      ".applet resource 0 1 \"clear.png\" -1 1 2 be32:0 be32:0 be16:0 be32:0 be32:0 be32:0 " +
      GRADIENT + " be32:0 be32:0 be32:0\n";
  struct Case {
    const char* name;
    std::string declarations;
    std::string reference;
  };
  const Case cases[] = {
      {"display with a gradient", declaredDisplay(1, 0, 2, 0), gradientPicture},
      {"display with a texture", declaredBrush(3, "t.png") + declaredDisplay(1, 0, 3, 3),
       texturePicture},
      {"picture with a gradient behind", clearPicture + declaredDisplay(1, 1, 1, 0),
       gradientPicture},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::RunResult r = RunApplet(c.declarations + ".line 1\n" + PRINT_PIXELS + c.reference + show +
                                 PRINT_PIXELS + "RETURN 0, 1, 0\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const size_t end = r.out.find('\n');
    ASSERT_NE(end, std::string::npos);
    const std::string declared = r.out.substr(0, end + 1);
    EXPECT_EQ(r.out, declared + declared);
    // Not the display's plain colour.
    EXPECT_EQ(declared.find(std::to_string(0x336699)), std::string::npos) << declared;
  }
}

// A declaration whose command fails ends the start-up with that command's
// error, reported at the line of the declaration (the line of the source
// that declared it) and naming the command: a brush whose file is
// missing, a display whose drag region has no width.
TEST_F(Preload, FailingDeclarationsNameTheirCommand) {
  const std::string path = dir_ / "a.qma";
  struct Case {
    const char* name;
    std::string declaration;
    std::string out;
  };
  const Case cases[] = {
      {"brush", std::string(6, '\n') + declaredBrush(3, "missing.png"),
       path + ":7: " + errorText(ERR_READFILE, "missing.png") + " (In function: LoadBrush)\n"},
      {"display",
       std::string(8, '\n') +
           declaredDisplay(2, 0, 1, 0, "be32:1 be32:14 be32:0 be32:0 be32:0 be32:10"),
       path + ":9: " + errorText(ERR_WRONGUSAGE) + " (In function: CreateDisplay)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::RunResult r = RunApplet(c.declaration + ".line 1\nRETURN 0, 1, 0\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
  }
}

// A declared icon whose entry names its images by file (entry kind 44, a
// normal and a selected image, each laid out as a resource's file) gets
// both: its entry 1 is 16 pixels wide and has two images.
TEST_F(Preload, DeclaredIconImagesFromFiles) {
  for (const char* name : {"i.png", "s.png"})
    imagetest::Shell("convert -size 16x16 xc:'#204060' '" + (dir_ / name) + "'");
  constexpr uint32_t NORMAL_MARK = 0x7E7E7E7E, SELECTED_MARK = 0x7D7D7D7D;
  auto part = [](uint32_t mark) {
    return "be32:" + std::to_string(mark) + " be32:5 be32:0 be32:0 be16:0 be16:0 ";
  };
  Bytes applet = e2e::Assemble(
      ".applet constant SELECTED \"s.png\"\n"
      ".applet resource 16 1 \"i.png\" -1 0 44 be32:1 " +
      part(NORMAL_MARK) + part(SELECTED_MARK) +
      "0\n"
      ".line 1\nGETGLOBAL 0, \"debugprint\"\nGETGLOBAL 1, \"getattribute\"\n"
      "LOADCONST 2, #59  ; #ICON\nLOADNUM 3, 1\nLOADCONST 4, #0  ; #ATTRWIDTH\nLOADNUM 5, 1\n"
      "CALL 1, 5, 2\n"
      "GETGLOBAL 2, \"getattribute\"\nLOADCONST 3, #59\nLOADNUM 4, 1\n"
      "LOADCONST 5, #74  ; #ATTRNUMFRAMES\nLOADNUM 6, 1\nCALL 2, 5, 2\nCALL 0, 3, 1\n"
      "RETURN 0, 1, 0\n");
  ASSERT_TRUE(e2e::PatchName(&applet, NORMAL_MARK, "i.png"));
  ASSERT_TRUE(e2e::PatchName(&applet, SELECTED_MARK, "s.png"));
  e2e::WriteFile(dir_ / "a.qma", applet);
  e2e::RunResult r = e2e::Run(e2e::PLAYER, {"-quiet", "-debugdevice", "stdout", dir_ / "a.qma"},
                              server_->name(), dir_.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "16 2\n");
}

// A full-screen display of 64x48 on a 320x240 screen: the backfill around
// it, read from the screen at its corners, is its colour, its gradient
// from the start colour (top) to the end colour (bottom), the texture or
// the picture (scaled to the screen, or on black) of a brush the applet
// declares or of an image file.
TEST(PreloadBackfill, EveryKindWithItsBrushOrFile) {
  TestXServer server("320x240x24");
  if (!server.running()) GTEST_SKIP() << "Xvfb is not available";
  ASSERT_EQ(access(e2e::PLAYER.c_str(), X_OK), 0) << "build the quillmere program first";
  Display* x = XOpenDisplay(server.name().c_str());
  ASSERT_NE(x, nullptr);
  // The desktop's colour, where no window covers it.
  Window root = DefaultRootWindow(x);
  XSetWindowBackground(x, root, 0x123456);
  XClearWindow(x, root);
  XSync(x, False);
  e2e::TempDir dir;
  imagetest::Shell("convert -size 4x4 xc:'#FF8000' '" + (dir / "t.png") + "'");
  e2e::WriteFile(dir / "a.qma",
                 e2e::Assemble(".applet section 3 be16:64 be16:48\n"
                               ".applet section 5 be32:0x336699\n" +
                               declaredBrush(3, "t.png") +
                               ".line 1\nloop:\nGETGLOBAL 0, \"waitevent\"\nCALL 0, 1, 1\n"
                               "JUMP loop\nRETURN 0, 1, 0\n"));
  struct Case {
    std::vector<std::string> args;
    uint32_t top, bottom;  // the screen's pixels at (0, 0) and (0, 239)
  };
  const Case cases[] = {
      {{"-backfill", "color", "-startcolor", "$00FF00"}, 0x00FF00, 0x00FF00},
      {{"-backfill", "gradient", "-startcolor", "$FF0000", "-endcolor", "$0000FF"},
       0xFF0000,
       0x0000FF},
      {{"-backfill", "texture", "-brushfile", "t.png"}, 0xFF8000, 0xFF8000},
      {{"-backfill", "texture", "-brush", "3"}, 0xFF8000, 0xFF8000},
      {{"-backfill", "picture", "-brushfile", "t.png", "-scalepicture"}, 0xFF8000, 0xFF8000},
      {{"-backfill", "picture", "-brush", "3", "-scalepicture"}, 0xFF8000, 0xFF8000},
      {{"-backfill", "picture", "-brushfile", "t.png"}, 0x000000, 0x000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2] + " " + c.args[3]);
    std::vector<std::string> args{"-quiet", "-debugdevice", "stdout", "-fullscreen"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(dir / "a.qma");
    e2e::Child player(e2e::PLAYER, args, server.name(), dir.path());
    auto corner = [&](int y) {
      std::vector<uint32_t> p = e2e::WindowRect(x, root, 0, y, 1, 1);
      return p.empty() ? 0x123456u : p[0];
    };
    const bool shown = e2e::WaitFor(
        [&] { return player.Exited() || (corner(0) != 0x123456 && corner(239) != 0x123456); });
    EXPECT_TRUE(shown && !player.Exited()) << e2e::ReadText(dir / ".stdout");
    EXPECT_EQ(corner(0), c.top);
    // The gradient's last row is its end colour within the rounding of one
    // step (240 rows).
    const uint32_t bottom = corner(239);
    for (int shift : {16, 8, 0})
      EXPECT_NEAR(static_cast<int>((bottom >> shift) & 0xFF),
                  static_cast<int>((c.bottom >> shift) & 0xFF), 2)
          << std::hex << bottom;
    if (player.Pid() > 0) kill(player.Pid(), SIGTERM);
    const e2e::RunResult r = player.Finish();
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.out;
    EXPECT_EQ(r.out, "");
  }
  XCloseDisplay(x);
}

}  // namespace
