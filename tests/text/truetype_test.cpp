// The TrueType engine through the text library: the built-in Vera faces,
// sizing, pen positions, kerning and glyph bitmaps against python3-freetype
// (tests/text/truetype_ref.py), the glyph cache, and discovery of font
// files by family and style against fc-scan, with collection and
// resource-file fixtures from tests/text/collection_fixtures.py.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "gfx/bitmap_private.h"
#include "gfx/gfx.h"
#include "gfx/pixel_private.h"
#include "runtime/runtime.h"
#include "tests/support/harness.h"
#include "tests/support/split_rng.h"
#include "text/font_private.h"

namespace {

// Folder whose Vera files are compared byte for byte with the built-in faces and copied for
// discovery. File names are appended straight after it, so it must keep its trailing slash.
constexpr const char* VERA_DIR = "/usr/share/fonts/truetype/ttf-bitstream-vera/";
// Also joined directly to file names and to a shell glob, so the trailing slash is needed here
// too.
constexpr const char* DEJAVU_DIR = "/usr/share/fonts/truetype/dejavu/";

// Runs a shell command and returns everything it wrote to standard output. It returns an empty
// string if the pipe cannot be opened, and the command's exit status is ignored.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

// A fresh folder, removed with everything in it when the test ends.
struct TempDir {
  // Stays empty if mkdtemp fails, and the destructor then removes nothing.
  std::string path;
  TempDir() {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array, not a string
    // literal.
    char pattern[] = "/tmp/qm_tt_XXXXXX";
    if (mkdtemp(pattern)) path = pattern;
  }
  ~TempDir() {
    // Deletes the folder and everything the test wrote into it through the shell.
    if (!path.empty()) std::system(("rm -rf " + path).c_str());
  }
  // Lets tests bind a const std::string& to the path; that reference is only valid while this
  // TempDir lives.
  operator const std::string&() const { return path; }
};

// Returns the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TrueTypeTest : public ::testing::Test {
 protected:
  // Pushes name and size, calls SetFont with two arguments and empties the VM stack so the next
  // call starts clean. It returns the command's error code, 0 on success.
  ErrorCode setFont(const std::string& name, int size) {
    VmPushString(h.L, name.c_str());
    VmPushNumber(h.L, size);
    ErrorCode e = h.Call("SetFont", 2);
    VmSetTop(h.L, 0);
    return e;
  }
  // Same pattern as setFont for AddFontPath with one argument.
  ErrorCode addFontPath(const std::string& path) {
    VmPushString(h.L, path.c_str());
    ErrorCode e = h.Call("AddFontPath", 1);
    VmSetTop(h.L, 0);
    return e;
  }
  // A failed SetFont is recorded as a test failure, but the current font is still returned, so
  // callers check it for null themselves.
  FontRecord* open(const std::string& name, int size) {
    EXPECT_EQ(setFont(name, size), 0) << name;
    return GetCurrentFont();
  }
  PlayerHarness h;
};

// The three built-in faces must equal the installed Vera files, and a Vera family must open while
// HOME is empty.
TEST_F(TrueTypeTest, BuiltinFacesAreTheDebianFilesAndNeedNoFontFolder) {
  const char* files[] = {"Vera.ttf", "VeraSe.ttf", "VeraMono.ttf"};
  const size_t sizes[] = {65932, 60280, 49224};
  for (int i = 0; i < 3; i++) {
    std::string file = readFile(std::string(VERA_DIR) + files[i]);
    ASSERT_EQ(GetBuiltinFaceSize(i), sizes[i]);
    ASSERT_EQ(file.size(), sizes[i]);
    EXPECT_EQ(std::memcmp(file.data(), BUILTIN_FACES[i].data, sizes[i]), 0) << files[i];
  }
  // HOME is saved and blanked only around the open call. If it was unset before, it is left set to
  // an empty string afterwards.
  const char* home = std::getenv("HOME");
  std::string saved = home ? home : "";
  setenv("HOME", "", 1);
  FontRecord* serif = open("Bitstream Vera Serif", 12);
  if (home) setenv("HOME", saved.c_str(), 1);
  ASSERT_NE(serif, nullptr);
  EXPECT_EQ(serif->type, FONT_TRUETYPE);
  EXPECT_STREQ(static_cast<FT_Face>(GetTrueTypeFace(serif))->family_name, "Bitstream Vera Serif");

  // The aliases open the built-in faces.
  const std::pair<const char*, const char*> aliases[] = {
      {":::default_truetype", "Bitstream Vera Sans"},
      {":::default_sans", "Bitstream Vera Sans"},
      {":::default_serif", "Bitstream Vera Serif"},
      {":::default_mono", "Bitstream Vera Sans Mono"},
  };
  for (const auto& [alias, family] : aliases) {
    FontRecord* f = open(alias, 10);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->type, FONT_TRUETYPE) << alias;
    EXPECT_STREQ(f->name, family) << alias;
  }
  // A size of 0 is refused with error code 1064 instead of opening a font.
  EXPECT_EQ(setFont("Bitstream Vera Sans", 0), 1064) << "a size below 1";
}

// Sizes, pen positions, kerning and glyph bitmaps of Vera Sans against
// FreeType's own values.
TEST_F(TrueTypeTest, VeraSansMatchesFreeType) {
  // The reference output lives in this folder and is deleted when the test ends.
  TempDir temp;
  const std::string& dir = temp;
  // The reference script writes truetype.txt, where each line starts with a kind and a size. A
  // glyph line is followed by its bitmap rows.
  ASSERT_EQ(
      std::system(("/usr/bin/python3 " QM_SOURCE_DIR "/tests/text/truetype_ref.py " + dir).c_str()),
      0);
  std::ifstream in(dir + "/truetype.txt");
  std::string line;
  const std::string text = "AVAWAY To.";
  int glyphs = 0;
  // Every line reopens Vera Sans at that line's size before checking it.
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string kind;
    int size;
    w >> kind >> size;
    SCOPED_TRACE(line);
    FontRecord* f = open("Bitstream Vera Sans", size);
    ASSERT_NE(f, nullptr);
    if (kind == "size") {
      int height, baseline, sizeValue;
      w >> height >> baseline >> sizeValue;
      EXPECT_EQ(f->height, height);
      EXPECT_EQ(f->baseline, baseline);
      EXPECT_EQ(GetTrueTypeSizeValue(f), sizeValue);
      // A size line holds one pen value per character of text. Entry i is the width after the
      // first i+1 characters, so i=0 measures just "A" and i=1 measures "AV".
      for (size_t i = 0; i < text.size(); i++) {
        int pen;
        w >> pen;
        TextExtent e{};
        MeasureFontText(f, text.data(), i + 1, 0, 0, &e);
        EXPECT_EQ(e.width, pen) << "after " << text.substr(0, i + 1);
      }
    } else if (kind == "kern") {
      int pixels;
      w >> pixels;
      EXPECT_EQ(GetFontKerning(f, "AV", 2, 0), pixels);
      // The reference kerning for AV must be non-zero at 72 and zero at 16 or below, which also
      // checks the reference data itself.
      if (size == 72) {
        EXPECT_NE(pixels, 0);
      }
      if (size <= 16) {
        EXPECT_EQ(pixels, 0);
      }
    } else {
      // Glyph line: mode ("aa" or not), character code, left bearing, top, width and row count,
      // then one line of two-digit hex values per row.
      std::string mode;
      int code, left, top, width, rows;
      w >> mode >> code >> left >> top >> width >> rows;
      std::vector<std::string> expect(rows);
      for (std::string& r : expect) std::getline(in, r);
      const bool aa = mode == "aa";
      // The target is three times the size square, with the pen at (size, size/2), leaving room on
      // every side. For size 16 that is 48 by 48 with the pen at (16, 8).
      const int W = size * 3, H = size * 3, x0 = size, y0 = size / 2;
      // Anti-aliased drawing goes into an alpha channel, plain drawing into a one-bit mask, each
      // passed in its own argument of DrawFontText.
      OwnedBitmap target(aa ? AllocAlphaChannel(W, H, 1, nullptr, 0)
                            : AllocBitMask(nullptr, W, H, 1, nullptr, 0));
      ASSERT_TRUE(target);
      char c = char(code);
      DrawFontText(f, aa ? target.get() : nullptr, aa ? nullptr : target.get(), x0, y0, &c, 1,
                   aa ? TEXTSTYLE_ANTIALIAS : 0, 0, nullptr, -1);
      BitmapLock lock;
      ASSERT_TRUE(LockBitmap(target.get(), 1, &lock));
      // Top-left of the expected glyph box: pen x plus left bearing, pen y plus baseline minus
      // top. With x0 16 and left 1, gx is 17.
      int gx = x0 + left, gy = y0 + f->baseline - top;
      int mismatches = 0;
      for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
          const uint8_t* row = lock.address + size_t(y) * lock.rowLength;
          // Mask bits are read most significant first, bit 7-(x&7) of byte x>>3, and mapped to 0
          // or 255 to compare with the hex values.
          int got = aa ? row[x] : ((row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0);
          int want = 0;
          // Pixels outside the glyph box must be 0, so stray ink anywhere counts as a mismatch.
          if (x >= gx && x < gx + width && y >= gy && y < gy + rows)
            want = std::stoi(expect[y - gy].substr(size_t(x - gx) * 2, 2), nullptr, 16);
          mismatches += got != want;
        }
      UnlockBitmap(&lock);
      EXPECT_EQ(mismatches, 0) << mode << " '" << c << "'";
      glyphs++;
    }
  }
  // The reference script produces exactly 50 glyph lines across all sizes and modes.
  EXPECT_EQ(glyphs, 50);
}

TEST_F(TrueTypeTest, CacheKerningAndBlanks) {
  FontRecord* f = open("Bitstream Vera Sans", 16);
  ASSERT_NE(f, nullptr);
  TextExtent e{};
  // A freshly opened font starts with an empty glyph cache.
  ASSERT_EQ(CountCachedGlyphs(f), 0);
  MeasureFontText(f, "Hello", 5, TEXTSTYLE_BOLD, 0, &e);
  MeasureFontText(f, "Hello", 5, TEXTSTYLE_ITALIC | TEXTSTYLE_ANTIALIAS, 0, &e);
  EXPECT_EQ(CountCachedGlyphs(f), 0) << "bold or italic never fills the cache";
  MeasureFontText(f, "Hello", 5, 0, 0, &e);
  // "Hello" has four distinct letters (H, e, l, o), so four entries. Anti-aliased glyphs are
  // cached apart from plain ones, giving eight.
  EXPECT_EQ(CountCachedGlyphs(f), 4);
  MeasureFontText(f, "Hello", 5, TEXTSTYLE_ANTIALIAS, 0, &e);
  EXPECT_EQ(CountCachedGlyphs(f), 8);
  FlushFontGlyphCache(f);
  EXPECT_EQ(CountCachedGlyphs(f), 0);

  TextExtent blank{};
  // Spaces advance the pen but have no ink, so the ink box stays all zero.
  MeasureFontText(f, "   ", 3, 0, 0, &blank);
  EXPECT_GT(blank.width, 0);
  EXPECT_EQ(blank.left, 0);
  EXPECT_EQ(blank.top, 0);
  EXPECT_EQ(blank.right, 0);
  EXPECT_EQ(blank.bottom, 0);
  // The ink box of a glyph below the pen's line is not stuck at a start
  // value: "." lies wholly at the baseline.
  TextExtent dot{};
  MeasureFontText(f, ".", 1, 0, 0, &dot);
  EXPECT_LE(dot.bottom, 1);
  EXPECT_GT(dot.right, dot.left);

  FontRecord* mono = open("Bitstream Vera Sans Mono", 72);
  EXPECT_EQ(GetFontKerning(mono, "AV", 2, 0), 0) << "no kerning table";
}

// Anti-aliased text goes into 32-bit pixels and alpha channels row by row
// (the fast route); the pixel-by-pixel route it replaces must give the same
// bytes for every size, style, colour and clip, over a background of
// random pixels with every alpha.
TEST_F(TrueTypeTest, RowRouteMatchesThePixelRoute) {
  struct Case {
    const char* name;
    int size;
    int32_t style;
    int x, y;
    bool clipped;  // through a clip rectangle inside the target
    int64_t colour;
  };
  const int32_t AA = TEXTSTYLE_ANTIALIAS;
  const Case cases[] = {
      {"small", 9, AA, 3, 2, false, 0xFFFFFF},
      {"line size", 16, AA, 0, 4, false, 0x123456},
      {"large", 40, AA, 5, -3, false, 0xFF8040},
      {"bold", 16, AA | TEXTSTYLE_BOLD, 2, 1, false, 0x00FF00},
      {"italic", 16, AA | TEXTSTYLE_ITALIC, 2, 1, false, 0x0000FF},
      {"colour with alpha", 16, AA, 1, 1, false, 0x80FF8040},
      {"past the left and top", 24, AA, -7, -9, false, 0xC0C0C0},
      {"past the right and bottom", 24, AA, 60, 12, false, 0x406080},
      {"clip inside", 20, AA, -3, 0, true, 0xFFFFFF},
  };
  const char text[] = "AVAWAY To. jg\xC3\xA4\xE2\x82\xAC|";  // a, euro: past the cached codes
  const int W = 96, H = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FontRecord* f = open("Bitstream Vera Sans", c.size);
    ASSERT_NE(f, nullptr);
    const FontClip clip{7, 5, 41, 13};
    for (bool alpha : {false, true}) {
      std::vector<uint8_t> seen[2], background;
      for (bool fast : {false, true}) {
        // Either an 8-bit alpha channel or a 32-bit ARGB bitmap, both checked by the format assert
        // below.
        OwnedBitmap target(alpha ? AllocAlphaChannel(W, H, 1, nullptr, 0)
                                 : AllocBitmap(W, H, 0, nullptr));
        ASSERT_TRUE(target);
        BitmapLock lock;
        ASSERT_TRUE(LockBitmap(target.get(), 1, &lock));
        ASSERT_EQ(lock.pixelFormat, alpha ? uint32_t(PIXFMT_ALPHA8) : uint32_t(PIXFMT_ARGB32));
        const size_t bytes = size_t(lock.rowLength) * lock.bytesPerPixel * H;
        // Seeded from size and style and recreated for each route, so both routes draw over
        // identical random bytes.
        testrng::SplitMix rng(uint64_t(c.size) * 31 + uint64_t(c.style));
        for (size_t i = 0; i < bytes; i++) lock.address[i] = rng.byte();
        background.assign(lock.address, lock.address + bytes);
        UnlockBitmap(&lock);
        // Chooses the row route or the pixel route for this draw only. The fast paths are switched
        // back on straight after so later drawing uses them.
        SetPixelFastPaths(fast);
        // Alpha-channel targets get colour -1. Pixel targets get the case's colour, including one
        // with alpha bits set.
        DrawFontText(f, target.get(), nullptr, c.x, c.y, text, sizeof text - 1, c.style, 1,
                     c.clipped ? &clip : nullptr, alpha ? -1 : c.colour);
        SetPixelFastPaths(true);
        ASSERT_TRUE(LockBitmap(target.get(), 0, &lock));
        seen[fast].assign(lock.address, lock.address + bytes);
        UnlockBitmap(&lock);
      }
      // Index of the first differing byte, reported so a failure points at where the routes part.
      size_t first = 0;
      while (first < seen[0].size() && seen[0][first] == seen[1][first]) first++;
      EXPECT_EQ(first, seen[0].size())
          << (alpha ? "alpha channel" : "pixels") << ", byte " << first;
      EXPECT_NE(seen[1], background) << "the text was drawn";
    }
  }
}

// Discovery lists family and style as fc-scan reads them.
TEST_F(TrueTypeTest, DiscoveryListsFamiliesAndStylesAsFcScan) {
  TempDir temp;
  const std::string& dir = temp;
  // Copies every Vera face and the DejaVu faces except Condensed and ExtraLight variants.
  std::string copy = "cp " + std::string(VERA_DIR) + "*.ttf " + dir + " && for f in " + DEJAVU_DIR +
                     "DejaVu*.ttf; do case $f in *Condensed*|*ExtraLight*) ;; " + "*) cp $f " +
                     dir + ";; esac; done";
  ASSERT_EQ(std::system(copy.c_str()), 0);
  ASSERT_EQ(addFontPath(dir), 0);
  std::set<std::string> expected;
  // fc-scan prints one family|style line per face in the folder.
  std::istringstream scan(run("fc-scan --format '%{family[0]}|%{style[0]}\\n' " + dir));
  std::string line;
  while (std::getline(scan, line)) {
    expected.insert(line);
    std::string style = line.substr(line.find('|') + 1);
    // A face with a regular style is also expected under its family with an empty style.
    if (IsRegularStyle(style.c_str())) expected.insert(line.substr(0, line.find('|') + 1));
  }
  ASSERT_GT(expected.size(), 20u);
  std::set<std::string> got;
  const DiscoveredFont* boldOblique = nullptr;
  for (const DiscoveredFont* f = GetDiscoveredFonts(); f; f = f->next) {
    // Only fonts from this folder are compared, since discovery also lists fonts found elsewhere.
    if (std::string(f->path).rfind(dir, 0) != 0) continue;
    got.insert(std::string(f->family) + "|" + f->style);
    if (std::string(f->fullName) == "DejaVu Sans Bold Oblique") boldOblique = f;
  }
  EXPECT_EQ(got, expected);
  ASSERT_NE(boldOblique, nullptr);
  EXPECT_EQ(boldOblique->weight, 200);
  EXPECT_EQ(boldOblique->slant, 110);

  // The command lists the same entries.
  ASSERT_EQ(h.Call("GetAvailableFonts", 0), 0);
  int64_t n = 0;
  while (true) {
    VmRawGetI(h.L, -1, int(n));
    bool present = VmType(h.L, -1) != VM_TYPE_NIL;
    VmSetTop(h.L, 1);
    if (!present) break;
    n++;
  }
  VmSetTop(h.L, 0);
  // At least, not equal, because the command also lists fonts from other folders.
  EXPECT_GE(n, int64_t(expected.size()));
}

TEST_F(TrueTypeTest, CollectionFaceOpensThroughATemporaryCopy) {
  TempDir temp;
  const std::string& dir = temp;
  ASSERT_EQ(
      std::system(("python3 " QM_SOURCE_DIR "/tests/text/collection_fixtures.py " + dir).c_str()),
      0);
  ASSERT_EQ(addFontPath(dir + "/ttc"), 0);
  FontRecord* f = open("DejaVu Serif", 14);
  ASSERT_NE(f, nullptr);
  // The collection face is opened from a temporary file. The script's --same-tables mode checks
  // that this file holds the same tables as DejaVuSerif.ttf.
  const char* copy = GetTrueTypeTemporaryPath(f);
  ASSERT_NE(copy, nullptr);
  // Copied to a std::string because the path is still needed after FreeTextResources.
  std::string copyPath = copy;
  EXPECT_EQ(std::system(("python3 " QM_SOURCE_DIR "/tests/text/collection_fixtures.py "
                         "--same-tables " +
                         copyPath + " " + DEJAVU_DIR + "DejaVuSerif.ttf")
                            .c_str()),
            0);
  EXPECT_STREQ(static_cast<FT_Face>(GetTrueTypeFace(f))->family_name, "DejaVu Serif");
  // A Vera name still opens the built-in face, not a file.
  FontRecord* vera = open("Bitstream Vera Sans", 14);
  EXPECT_EQ(GetTrueTypeTemporaryPath(vera), nullptr);
  FreeTextResources();
  struct stat st;
  EXPECT_NE(stat(copyPath.c_str(), &st), 0) << "the copy is gone after shut-down";
}

TEST_F(TrueTypeTest, ResourceFilesAndMalformedCollections) {
  TempDir temp;
  const std::string& dir = temp;
  ASSERT_EQ(
      std::system(("python3 " QM_SOURCE_DIR "/tests/text/collection_fixtures.py " + dir).c_str()),
      0);
  // Both folders are accepted even though the bad one holds only malformed files.
  ASSERT_EQ(addFontPath(dir + "/dfont"), 0);
  ASSERT_EQ(addFontPath(dir + "/bad"), 0);
  std::set<std::string> fromResource, fromBad;
  for (const DiscoveredFont* f = GetDiscoveredFonts(); f; f = f->next) {
    std::string path = f->path;
    // Resource-file fonts are keyed by full name, malformed ones by file name.
    if (path.find("/dfont/") != std::string::npos) fromResource.insert(f->fullName);
    if (path.find("/bad/") != std::string::npos) fromBad.insert(path.substr(path.rfind('/') + 1));
  }
  EXPECT_TRUE(fromResource.count("DejaVu Sans"));
  EXPECT_TRUE(fromResource.count("DejaVu Serif"));
  // None of the malformed collection, font or resource files may yield a discovered font.
  for (const char* skipped :
       {"offsets.ttc", "directory.ttc", "count.ttc", "namecut.ttf", "cut.dfont"})
    EXPECT_FALSE(fromBad.count(skipped)) << skipped;
}

}  // namespace
