// A picture's own transparency, asked for with "loadtransparency", through
// every command that loads pictures (LoadBrush, LoadBGPic, LoadAnim,
// LoadSprite, LoadAnimFrame) and every format that carries one: a GIF's
// transparent pen, a PNG's tRNS chunk in palette, grey and RGB pictures, a
// PNG's alpha channel, the mask plane (masking 1) and the transparent pen
// (masking 2) of an IFF ILBM, and the frames of a GIF anim and of IFF
// ANIMs with either. The files are
// written by ImageMagick and gifsicle, the ILBM files byte by byte here;
// each loaded object is shown on a display of the test adapter and the
// window's pixels must show the file's colour where the file is opaque and
// what lies beneath where it is transparent.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "display/display.h"
#include "draw/draw.h"
#include "gfx/gfx.h"
#include "media/anim_private.h"
#include "media/media.h"
#include "tests/draw/value.h"
#include "tests/media/image_support.h"
#include "tests/support/adapter_display.h"
#include "tests/support/command_call.h"

namespace {

using imagetest::Shell;

constexpr int32_t W = 8, H = 6;
constexpr int32_t BACKGROUND = 0x336699;  // the display's colour
constexpr int32_t FILL = 0x8040C0;        // what a picture's transparent parts show
constexpr uint32_t KEY = 0x00FFFF;        // the colour of the transparent pen
const uint32_t COLOURS[3] = {0xE01010, 0x10C020, 0xF0D000};
const uint32_t GREYS[3] = {0x3C3C3C, 0x828282, 0xC8C8C8};

// The pictures' pixels as 0xAARRGGBB, alpha 0 or 0xFF; frame 1 of an anim
// has its transparent pixels elsewhere.
std::vector<uint32_t> Picture(const uint32_t* colours, int frame = 0) {
  std::vector<uint32_t> p;
  for (int32_t y = 0; y < H; y++)
    for (int32_t x = 0; x < W; x++) {
      bool clear = (x * 3 + y * 5 + frame) % 4 == 0;
      p.push_back(clear ? KEY : 0xFF000000u | colours[(x + 2 * y) % 3]);
    }
  return p;
}

std::string RawRgba(const std::vector<uint32_t>& pixels) {
  std::string bytes;
  for (uint32_t c : pixels) {
    bytes += static_cast<char>(c >> 16);
    bytes += static_cast<char>(c >> 8);
    bytes += static_cast<char>(c);
    bytes += static_cast<char>(c >> 24);
  }
  return bytes;
}

// An unpacked IFF ILBM of W x H pens in the planes given, with these CMAP
// colours and pen 3 as its transparent pen; with masking 1 a mask plane
// follows each row's planes, set where `opaque` is.
std::vector<uint8_t> IlbmOfPens(const std::vector<int>& pens, const std::vector<bool>& opaque,
                                int planeCount, const std::vector<uint32_t>& colours, int masking) {
  auto be32 = [](std::vector<uint8_t>* b, uint32_t v) {
    for (int s : {24, 16, 8, 0}) b->push_back(static_cast<uint8_t>(v >> s));
  };
  auto be16 = [](std::vector<uint8_t>* b, uint32_t v) {
    b->push_back(static_cast<uint8_t>(v >> 8));
    b->push_back(static_cast<uint8_t>(v));
  };
  auto chunk = [&](std::vector<uint8_t>* b, const char* id, const std::vector<uint8_t>& data) {
    b->insert(b->end(), id, id + 4);
    be32(b, static_cast<uint32_t>(data.size()));
    b->insert(b->end(), data.begin(), data.end());
    if (data.size() & 1) b->push_back(0);
  };
  std::vector<uint8_t> bmhd;
  be16(&bmhd, W);
  be16(&bmhd, H);
  be16(&bmhd, 0);
  be16(&bmhd, 0);
  bmhd.insert(bmhd.end(), {static_cast<uint8_t>(planeCount), static_cast<uint8_t>(masking), 0, 0});
  be16(&bmhd, 3);  // the transparent pen
  bmhd.insert(bmhd.end(), {1, 1});
  be16(&bmhd, W);
  be16(&bmhd, H);
  std::vector<uint8_t> cmap;
  for (uint32_t c : colours)
    cmap.insert(cmap.end(), {static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8),
                             static_cast<uint8_t>(c)});
  std::vector<uint8_t> body;
  for (int32_t y = 0; y < H; y++) {
    std::vector<std::vector<uint8_t>> planes(static_cast<size_t>(planeCount) + 1,
                                             std::vector<uint8_t>(2, 0));
    for (int32_t x = 0; x < W; x++) {
      const size_t i = static_cast<size_t>(y * W + x);
      const auto bit = static_cast<uint8_t>(0x80 >> (x % 8));
      for (int p = 0; p < planeCount; p++)
        if (pens[i] & (1 << p)) planes[static_cast<size_t>(p)][static_cast<size_t>(x / 8)] |= bit;
      if (opaque[i]) planes.back()[static_cast<size_t>(x / 8)] |= bit;
    }
    if (masking != 1) planes.pop_back();
    for (const auto& plane : planes) body.insert(body.end(), plane.begin(), plane.end());
  }
  std::vector<uint8_t> form = {'I', 'L', 'B', 'M'};
  chunk(&form, "BMHD", bmhd);
  chunk(&form, "CMAP", cmap);
  chunk(&form, "BODY", body);
  std::vector<uint8_t> file = {'F', 'O', 'R', 'M'};
  be32(&file, static_cast<uint32_t>(form.size()));
  file.insert(file.end(), form.begin(), form.end());
  return file;
}

// The picture as a 2-plane ILBM: with masking 1 its transparent pixels
// are masked out but keep a colour of their own, which must not show;
// with masking 2 they are the transparent pen 3 (the key colour); with
// masking 0 every pixel is opaque.
std::vector<uint8_t> Ilbm(const std::vector<uint32_t>& pixels, int masking) {
  std::vector<int> pens;
  std::vector<bool> opaque;
  for (int32_t y = 0; y < H; y++)
    for (int32_t x = 0; x < W; x++) {
      const bool clear = (pixels[static_cast<size_t>(y * W + x)] >> 24) == 0;
      pens.push_back(clear && masking == 2 ? 3 : (x + 2 * y) % 3);
      opaque.push_back(!clear);
    }
  return IlbmOfPens(pens, opaque, 2, {COLOURS[0], COLOURS[1], COLOURS[2], KEY}, masking);
}

// An IFF ANIM of two equal frames: the ILBM, then a FORM with an ANHD of
// method 5 and a DLTA whose plane pointers are all 0 (no plane changes).
std::vector<uint8_t> IffAnim(const std::vector<uint8_t>& ilbm) {
  auto be32 = [](std::vector<uint8_t>* b, uint32_t v) {
    for (int s : {24, 16, 8, 0}) b->push_back(static_cast<uint8_t>(v >> s));
  };
  std::vector<uint8_t> delta = {'I', 'L', 'B', 'M', 'A', 'N', 'H', 'D'};
  be32(&delta, 24);
  delta.push_back(5);
  delta.insert(delta.end(), 23, 0);
  delta.insert(delta.end(), {'D', 'L', 'T', 'A'});
  be32(&delta, 64);
  delta.insert(delta.end(), 64, 0);
  std::vector<uint8_t> form = {'A', 'N', 'I', 'M'};
  form.insert(form.end(), ilbm.begin(), ilbm.end());
  form.insert(form.end(), {'F', 'O', 'R', 'M'});
  be32(&form, static_cast<uint32_t>(delta.size()));
  form.insert(form.end(), delta.begin(), delta.end());
  std::vector<uint8_t> file = {'F', 'O', 'R', 'M'};
  be32(&file, static_cast<uint32_t>(form.size()));
  file.insert(file.end(), form.begin(), form.end());
  return file;
}

// The byte after IHDR's colour type and whether a tRNS chunk follows: what
// each PNG fixture claims to be is checked before it is used.
bool PngIs(const std::string& path, int colourType, bool trns) {
  std::vector<uint8_t> b = imagetest::ReadFile(path);
  std::string s(b.begin(), b.end());
  size_t ihdr = s.find("IHDR");
  return ihdr != std::string::npos && ihdr + 13 < s.size() && b[ihdr + 13] == colourType &&
         (s.find("tRNS") != std::string::npos) == trns;
}

class PictureTransparencyTest : public adaptertest::AdapterTest {
 protected:
  PictureTransparencyTest()
      : AdapterTest({OpenGraphicsLibrary, OpenDisplayLibrary, OpenBrushLibrary, OpenBGPicLibrary,
                     OpenAnimLibrary, OpenSpriteLibrary}) {}

  // The test image loader reads a format of its own, which only it knows.
  void InstallMore() override { Install("testimg"); }

  void SetUp() override {
    AdapterTest::SetUp();
    if (HasFatalFailure()) return;
    REQUIRE_TOOLS("convert", "gifsicle");
    OpenFirst(Value::Table({{"color", BACKGROUND}, {"width", 64}, {"height", 48}}));
    if (HasFatalFailure()) return;
    ASSERT_EQ(CallWith("CreateBGPic", {2, 64, 48, BACKGROUND}), ERR_NONE);
  }

  ErrorCode CallWith(const char* name, std::vector<Value> args) {
    for (const Value& a : args) PushValue(L, a);
    return testcall::CallCollecting(L, name, static_cast<int>(args.size()), [](VmState*, int) {});
  }

  std::string File(const std::string& name) { return root + "/" + name; }

  // A raw RGBA picture written by ImageMagick into the target file, with
  // the options that choose the kind of file.
  void Convert(const std::vector<uint32_t>& pixels, const std::string& target,
               const std::string& options = "") {
    imagetest::WriteFile(File("src.rgba"), [&] {
      std::string raw = RawRgba(pixels);
      return std::vector<uint8_t>(raw.begin(), raw.end());
    }());
    bool ok = false;
    Shell("convert -size " + std::to_string(W) + "x" + std::to_string(H) + " -depth 8 rgba:'" +
              File("src.rgba") + "' " + options + " '" + target + "'",
          &ok);
    ASSERT_TRUE(ok) << target;
  }

  // IsPicture(file): true, with "transparency" or "alpha" true in its table.
  bool IsPictureWithTransparency(const std::string& file) {
    VmPushString(L, file.c_str());
    bool ok = false, told = false;
    ErrorCode e = testcall::CallCollecting(L, "IsPicture", 1, [&](VmState* L, int i) {
      if (VmType(L, i) == VM_TYPE_BOOLEAN) {
        ok = VmToTruth(L, i);
        return;
      }
      for (const char* key : {"transparency", "alpha"}) {
        VmPushString(L, key);
        VmGetTable(L, i);
        told = told || VmToTruth(L, -1);
        VmSetTop(L, -2);
      }
    });
    return e == ERR_NONE && ok && told;
  }

  // The window's W x H pixels at x, y.
  std::vector<uint32_t> Shown(int32_t x, int32_t y) {
    std::vector<uint32_t> out;
    for (int32_t j = 0; j < H; j++)
      for (int32_t i = 0; i < W; i++) out.push_back(At(x + i, y + j));
    return out;
  }
  // What the window must show of a picture over the colour beneath.
  static std::vector<uint32_t> Over(const std::vector<uint32_t>& picture, int32_t beneath) {
    std::vector<uint32_t> out;
    for (uint32_t c : picture)
      out.push_back((c >> 24) ? c & 0xFFFFFF : static_cast<uint32_t>(beneath));
    return out;
  }
};

TEST_F(PictureTransparencyTest, EveryLoadingCommandShowsTheFilesOwnTransparency) {
  const std::vector<uint32_t> colour = Picture(COLOURS), grey = Picture(GREYS),
                              second = Picture(COLOURS, 1);
  Convert(colour, File("pen.gif"));
  Convert(colour, "PNG8:" + File("palette.png"));
  Convert(grey, File("grey.png"),
          "-background white -alpha background -define png:color-type=0 "
          "-define png:bit-depth=8");
  Convert(colour, File("rgb.png"),
          "-background '#00ffff' -alpha background "
          "-define png:color-type=2");
  Convert(colour, "PNG32:" + File("alpha.png"));
  Convert(second, File("second.gif"));
  bool ok = false;
  Shell("gifsicle -m --disposal=background '" + File("pen.gif") + "' '" + File("second.gif") +
            "' -o '" + File("anim.gif") + "'",
        &ok);
  ASSERT_TRUE(ok);
  imagetest::WriteFile(File("mask.iff"), Ilbm(colour, 1));
  imagetest::WriteFile(File("pen.iff"), Ilbm(colour, 2));
  imagetest::WriteFile(File("pen.anim"), IffAnim(Ilbm(colour, 2)));
  imagetest::WriteFile(File("mask.anim"), IffAnim(Ilbm(colour, 1)));
  ASSERT_TRUE(PngIs(File("palette.png"), 3, true));
  ASSERT_TRUE(PngIs(File("grey.png"), 0, true));
  ASSERT_TRUE(PngIs(File("rgb.png"), 2, true));
  ASSERT_TRUE(PngIs(File("alpha.png"), 6, false));

  struct Format {
    const char* file;
    std::vector<std::vector<uint32_t>> frames;  // the file's pictures
    bool animFile;                              // an anim file (LoadAnimFrame reads it)
    bool picture;                               // a picture file (LoadBrush and LoadBGPic read it)
  } formats[] = {
      {"pen.gif", {colour}, true, true},           {"palette.png", {colour}, false, true},
      {"grey.png", {grey}, false, true},           {"rgb.png", {colour}, false, true},
      {"alpha.png", {colour}, false, true},        {"mask.iff", {colour}, false, true},
      {"pen.iff", {colour}, false, true},          {"anim.gif", {colour, second}, true, true},
      {"pen.anim", {colour, colour}, true, false}, {"mask.anim", {colour, colour}, true, false},
  };
  const Value transparency = Value::Table({{"loadtransparency", true}});
  // Each command loads the file as object 1 and shows its frame f at
  // (16 f, 0); what shows through is the display's colour, or for a
  // background picture its fill colour.
  struct Command {
    const char* name;
    bool allFrames;
    enum { ANY, PICTURES, ANIM_FILES } reads;
    int32_t beneath;
    std::function<ErrorCode(const std::string&)> load;
    std::function<ErrorCode(int32_t)> show;
  };
  const Command commands[] = {
      {"LoadBrush", false, Command::PICTURES, BACKGROUND,
       [&](const std::string& f) {
         return CallWith("LoadBrush", {1, f.c_str(), transparency});
       },
       [&](int32_t) {
         return CallWith("DisplayBrush", {1, 0, 0});
       }},
      {"LoadBGPic", false, Command::PICTURES, FILL,
       [&](const std::string& f) {
         return CallWith(
             "LoadBGPic",
             {1, f.c_str(),
              Value::Table({{"loadtransparency", true}, {"fillstyle", 1}, {"fillcolor", FILL}})});
       },
       [&](int32_t) { return CallWith("DisplayBGPic", {1}); }},
      {"LoadAnim", true, Command::ANY, BACKGROUND,
       [&](const std::string& f) {
         return CallWith("LoadAnim", {1, f.c_str(), transparency});
       },
       [&](int32_t frame) {
         return CallWith("DisplayAnimFrame", {1, 16 * frame, 0, frame + 1});
       }},
      {"LoadSprite", true, Command::ANY, BACKGROUND,
       [&](const std::string& f) {
         return CallWith("LoadSprite", {1, f.c_str(), transparency});
       },
       [&](int32_t frame) {
         return CallWith("DisplaySprite", {1, 16 * frame, 0, frame + 1});
       }},
      {"LoadAnimFrame", false, Command::ANIM_FILES, BACKGROUND,
       [&](const std::string& f) {
         return CallWith("LoadAnimFrame", {1, 1, f.c_str(), transparency});
       },
       [&](int32_t) {
         return CallWith("DisplayBrush", {1, 0, 0});
       }},
  };
  for (const Format& format : formats) {
    const std::string file = File(format.file);
    // IsPicture already tells that a picture has a transparency of its own.
    if (format.picture) {
      EXPECT_TRUE(IsPictureWithTransparency(file)) << format.file;
    }
    for (const Command& command : commands) {
      if ((command.reads == Command::PICTURES && !format.picture) ||
          (command.reads == Command::ANIM_FILES && !format.animFile))
        continue;
      SCOPED_TRACE(std::string(command.name) + " " + format.file);
      ASSERT_EQ(CallWith("DisplayBGPic", {2}), ERR_NONE);  // the display's colour again
      const ErrorCode loaded = command.load(file);
      EXPECT_EQ(loaded, ERR_NONE);
      if (loaded != ERR_NONE) continue;
      size_t frames = command.allFrames ? format.frames.size() : 1;
      for (size_t f = 0; f < frames; f++) {
        ASSERT_EQ(command.show(static_cast<int32_t>(f)), ERR_NONE);
        EXPECT_EQ(Shown(16 * static_cast<int32_t>(f), 0), Over(format.frames[f], command.beneath))
            << "frame " << f;
      }
      if (std::string(command.name) == "LoadSprite") {
        ASSERT_EQ(CallWith("FreeSprite", {1}), ERR_NONE);
      }
    }
  }
}

// What the loading commands hand on to the picture loader reaches it:
// LoadBGPic's palette list replaces the picture's first colours, and
// LoadBrush's two numbers after the key colour give the other pen of a
// one-plane picture its colour.
TEST_F(PictureTransparencyTest, LoaderArgumentsReachThePictureLoader) {
  imagetest::WriteFile(File("four.iff"), Ilbm(Picture(COLOURS), 0));
  std::vector<int> pens;
  for (int32_t y = 0; y < H; y++)
    for (int32_t x = 0; x < W; x++) pens.push_back((x + y) % 2);
  imagetest::WriteFile(File("two.iff"), IlbmOfPens(pens, std::vector<bool>(pens.size(), true), 1,
                                                   {0x000000, 0xFFFFFF}, 0));

  constexpr uint32_t FIRST = 0x2040FF, SECOND = 0xFF8000;
  ASSERT_EQ(
      CallWith("LoadBGPic", {1, File("four.iff").c_str(), Value::Table({}),
                             Value::List({Value::Table({{"palette", static_cast<int>(FIRST)}}),
                                          Value::Table({{"palette", static_cast<int>(SECOND)}})})}),
      ERR_NONE);
  ASSERT_EQ(CallWith("DisplayBGPic", {1}), ERR_NONE);
  // Every pixel of the picture shows its pen's colour: pens 0 and 1 from
  // the list, pen 2 from the file.
  std::vector<uint32_t> expected;
  for (int32_t y = 0; y < H; y++)
    for (int32_t x = 0; x < W; x++) {
      const int pen = (x + 2 * y) % 3;
      expected.push_back(pen == 0 ? FIRST : pen == 1 ? SECOND : COLOURS[2]);
    }
  EXPECT_EQ(Shown(0, 0), expected) << "LoadBGPic with a palette list";

  // The picture's transparent pen is 3, so pen 0 is the other pen.
  ASSERT_EQ(CallWith("DisplayBGPic", {2}), ERR_NONE);
  ASSERT_EQ(
      CallWith("LoadBrush", {1, File("two.iff").c_str(), 0x010203, static_cast<int>(FIRST), 0}),
      ERR_NONE);
  ASSERT_EQ(CallWith("DisplayBrush", {1, 0, 0}), ERR_NONE);
  expected.clear();
  for (int pen : pens) expected.push_back(pen == 0 ? FIRST : 0xFFFFFF);
  EXPECT_EQ(Shown(0, 0), expected) << "LoadBrush with a pen colour";
}

// LoadAnim and LoadSprite read an ordinary picture through the picture
// loaders, image plug-ins first, and while start-up preloads they share
// pictures through the picture cache ("cache", "cachedload").
TEST_F(PictureTransparencyTest, AnimsAndSpritesLoadPicturesThroughImagePlugins) {
  const std::vector<uint32_t> picture = Picture(COLOURS);
  std::vector<uint8_t> qmti = {'Q', 'M', 'T', 'I', 0, W, 0, H, 0};
  for (uint32_t c : picture)
    for (int shift : {24, 16, 8, 0})
      qmti.push_back(static_cast<uint8_t>((c | 0xFF000000u) >> shift));
  const std::string file = File("picture.qmti"), gone = File("gone.qmti");
  imagetest::WriteFile(file, qmti);
  ASSERT_EQ(CallWith("LoadAnim", {1, file.c_str()}), ERR_NONE);
  ASSERT_EQ(CallWith("DisplayAnimFrame", {1, 0, 0, 1}), ERR_NONE);
  EXPECT_EQ(Shown(0, 0), Over(picture, KEY)) << "LoadAnim";
  ASSERT_EQ(CallWith("LoadSprite", {1, file.c_str()}), ERR_NONE);
  ASSERT_EQ(CallWith("DisplaySprite", {1, 16, 0}), ERR_NONE);
  EXPECT_EQ(Shown(16, 0), Over(picture, KEY)) << "LoadSprite";
  ASSERT_EQ(CallWith("FreeSprite", {1}), ERR_NONE);

  TagItem defer[] = {{ATTR_DEFERBITMAPS, 1}, {ATTR_DONE, 0}};
  SetGlobalAttrs(L, defer);
  EXPECT_EQ(CallWith("LoadAnim", {2, file.c_str(), Value::Table({{"cache", "pic"}})}), ERR_NONE);
  EXPECT_EQ(CallWith("LoadAnim", {3, gone.c_str(), Value::Table({{"cachedload", "pic"}})}),
            ERR_NONE);
  EXPECT_EQ(CallWith("LoadSprite", {2, gone.c_str(), Value::Table({{"cachedload", "pic"}})}),
            ERR_NONE);
  EXPECT_EQ(CallWith("LoadAnim", {4, gone.c_str(), Value::Table({{"cachedload", "none"}})}),
            ERR_CACHEERROR);
  defer[0].data = 0;
  SetGlobalAttrs(L, defer);
  // After the preload the cache is not read: the missing file is.
  EXPECT_NE(CallWith("LoadAnim", {5, gone.c_str(), Value::Table({{"cachedload", "pic"}})}),
            ERR_NONE);
  ASSERT_EQ(RealizeDeferredAnims(), ERR_NONE);
  ASSERT_EQ(CallWith("DisplayAnimFrame", {3, 0, 0, 1}), ERR_NONE);
  EXPECT_EQ(Shown(0, 0), Over(picture, KEY)) << "LoadAnim from the cache";
  ASSERT_EQ(CallWith("DisplaySprite", {2, 16, 0}), ERR_NONE);
  EXPECT_EQ(Shown(16, 0), Over(picture, KEY)) << "LoadSprite from the cache";
  ASSERT_EQ(CallWith("FreeSprite", {2}), ERR_NONE);
  FreePictureCache();
}

// A file without a transparency of its own is refused by every command
// that is asked for one, naming the file.
TEST_F(PictureTransparencyTest, AFileWithoutTransparencyIsRefused) {
  std::vector<uint32_t> opaque = Picture(COLOURS);
  for (uint32_t& c : opaque) c |= 0xFF000000u;
  Convert(opaque, File("plain.gif"));
  Convert(opaque, "PNG24:" + File("plain.png"));
  imagetest::WriteFile(File("plain.iff"), Ilbm(opaque, 0));
  imagetest::WriteFile(File("plain.anim"), IffAnim(Ilbm(opaque, 0)));
  const Value transparency = Value::Table({{"loadtransparency", true}});
  const struct {
    const char* file;
    std::vector<const char*> commands;
  } cases[] = {
      {"plain.gif", {"LoadBrush", "LoadBGPic", "LoadAnim", "LoadSprite", "LoadAnimFrame"}},
      {"plain.png", {"LoadBrush", "LoadBGPic", "LoadAnim", "LoadSprite"}},
      {"plain.iff", {"LoadBrush", "LoadBGPic", "LoadAnim", "LoadSprite"}},
      {"plain.anim", {"LoadAnim", "LoadSprite", "LoadAnimFrame"}},
  };
  for (const auto& c : cases) {
    const std::string file = File(c.file);
    for (const char* command : c.commands) {
      SCOPED_TRACE(std::string(command) + " " + c.file);
      // LoadAnimFrame takes the frame before the file.
      std::vector<Value> args = {1, file.c_str(), transparency};
      if (std::string(command) == "LoadAnimFrame") args = {1, 1, file.c_str(), transparency};
      EXPECT_EQ(CallWith(command, args), ERR_NOTRANSPARENCY);
      EXPECT_EQ(std::string(GetErrorArgString()), file);
    }
  }
}

}  // namespace
