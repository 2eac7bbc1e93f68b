// IFF ILBM reading and writing against netpbm: ppmtoilbm's variants (1 to
// 8 planes packed and not, HAM6, HAM8, 24 planes) and hand-made EHB and
// masked files decode to ilbmtoppm's pixels, transparency choices follow
// the loader options, and written files read back through ilbmtoppm.
#include "media/media.h"
#include "media/image_private.h"
#include "tests/media/image_support.h"

using namespace imagetest;

namespace {

// A palette whose components all have non-zero low nibbles.
std::vector<uint32_t> Palette(int n) {
  // Each component is a different linear step of i, cut to a byte, and the OR sets every
  // component's lowest bit: i = 1 gives R 70|1 = 0x47, G 130|1 = 0x83, B 248|1 = 0xF9, so
  // 0x4783F9.
  std::vector<uint32_t> p(static_cast<size_t>(n));
  for (int i = 0; i < n; i++)
    p[i] = ((static_cast<uint32_t>(i * 53 + 17) & 0xFF) << 16) |
           ((static_cast<uint32_t>(i * 29 + 101) & 0xFF) << 8) |
           (static_cast<uint32_t>(255 - i * 7) & 0xFF) | 0x010101;
  return p;
}

// The same with the low nibbles 0, where ilbmtoppm's HAM decoding agrees
// with ours.
std::vector<uint32_t> HamPalette(int n) {
  std::vector<uint32_t> p = Palette(n);
  // Masking with 0xF0F0F0 zeroes the low four bits of red, green and blue alike, so colour 1 above
  // becomes 0x4080F0.
  for (uint32_t& c : p) c &= 0xF0F0F0;
  return p;
}

std::vector<uint32_t> PalettePicture(int32_t w, int32_t h, const std::vector<uint32_t>& palette) {
  std::vector<uint32_t> out(static_cast<size_t>(w) * h);
  // Pixel i takes entry (7 i + 3 row) mod the palette size; the row term shifts the pattern per
  // row. For w = 45, i = 46 is on row 1 and gets (322 + 3) mod 2 = entry 1 of a two-colour
  // palette.
  for (size_t i = 0; i < out.size(); i++) out[i] = palette[(i * 7 + i / w * 3) % palette.size()];
  return out;
}

void Put32(std::vector<uint8_t>& b, uint32_t v) {
  // Big-endian, most significant byte first, as IFF stores its numbers.
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
void Chunk(std::vector<uint8_t>& b, const char* id, const std::vector<uint8_t>& data) {
  b.insert(b.end(), id, id + 4);
  Put32(b, static_cast<uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  // IFF chunks start on even offsets; the pad byte follows the data but is not counted in the
  // stored length.
  if (data.size() & 1) b.push_back(0);
}

struct IlbmSpec {
  int32_t width, height, planes, masking, compression;
  uint32_t camg;  // 0: no CAMG chunk
  bool camgAfterBody;
  uint16_t transparentIndex;
  std::vector<uint32_t> cmap;
  // Bit p of each pen goes to plane p, so pens must fit in `planes` bits.
  std::vector<uint8_t> pens;  // chunky, width x height
};

// An ILBM file; packed bodies are literal blocks with a no-op -128 byte
// before each plane row. With masking 1, mask has 0 for each pixel masked
// out (empty: none is).
std::vector<uint8_t> MakeIlbm(const IlbmSpec& s, const std::vector<uint8_t>& mask = {}) {
  // Each plane row is padded to whole 16-bit words: width 45 gives 3 words, 6 bytes; width 4 gives
  // 2 bytes.
  const size_t rowBytes = ((static_cast<size_t>(s.width) + 15) / 16) * 2;
  std::vector<uint8_t> body;
  for (int32_t y = 0; y < s.height; y++) {
    // When masking is 1, the mask plane comes after the colour planes of the same row, as plane
    // index `planes`.
    for (int32_t p = 0; p < s.planes + (s.masking == 1 ? 1 : 0); p++) {
      std::vector<uint8_t> row(rowBytes, 0);
      for (int32_t x = 0; x < s.width; x++) {
        const size_t i = static_cast<size_t>(y) * s.width + x;
        // Mask bits are set for every pixel when no mask is given, so the picture stays fully
        // opaque.
        bool bit = p == s.planes ? mask.empty() || mask[i] : (s.pens[i] >> p) & 1;
        // Pixels are packed most significant bit first: x = 0 is 0x80, x = 9 is 0x40 of the second
        // byte.
        if (bit) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      }
      if (s.compression) {
        body.push_back(0x80);
        // A header byte of n means copy the next n + 1 bytes, so rowBytes - 1 carries the row
        // through unchanged.
        body.push_back(static_cast<uint8_t>(rowBytes - 1));
      }
      body.insert(body.end(), row.begin(), row.end());
    }
  }
  // The 20 BMHD bytes are width, height, a zero origin, planes, masking, compression, a pad byte,
  // the transparent colour, a 10:11 aspect and a 320 x 200 page.
  std::vector<uint8_t> bmhd = {static_cast<uint8_t>(s.width >> 8),
                               static_cast<uint8_t>(s.width),
                               static_cast<uint8_t>(s.height >> 8),
                               static_cast<uint8_t>(s.height),
                               0,
                               0,
                               0,
                               0,
                               static_cast<uint8_t>(s.planes),
                               static_cast<uint8_t>(s.masking),
                               static_cast<uint8_t>(s.compression),
                               0,
                               static_cast<uint8_t>(s.transparentIndex >> 8),
                               static_cast<uint8_t>(s.transparentIndex),
                               10,
                               11,
                               1,
                               64,
                               0,
                               200};
  std::vector<uint8_t> cmap;
  for (uint32_t c : s.cmap) {
    cmap.push_back(static_cast<uint8_t>(c >> 16));
    cmap.push_back(static_cast<uint8_t>(c >> 8));
    cmap.push_back(static_cast<uint8_t>(c));
  }
  std::vector<uint8_t> camg;
  // CAMG holds the 32-bit mode word; the HAM cases in this file pass 0x800 and the EHB case passes
  // 0x80.
  Put32(camg, s.camg);
  std::vector<uint8_t> chunks;
  Chunk(chunks, "BMHD", bmhd);
  if (s.camg && !s.camgAfterBody) Chunk(chunks, "CAMG", camg);
  Chunk(chunks, "CMAP", cmap);
  Chunk(chunks, "BODY", body);
  // The late placement tests that the reader looks for CAMG in any position, not only before BODY.
  if (s.camg && s.camgAfterBody) Chunk(chunks, "CAMG", camg);
  std::vector<uint8_t> file = {'F', 'O', 'R', 'M'};
  // The FORM length counts the four-byte type id and the chunks, but not the FORM id or the length
  // field itself.
  Put32(file, static_cast<uint32_t>(chunks.size() + 4));
  file.insert(file.end(), {'I', 'L', 'B', 'M'});
  file.insert(file.end(), chunks.begin(), chunks.end());
  return file;
}

// The file with the low bits of every CMAP component cleared by mask.
std::vector<uint8_t> ClearCmapLowBits(std::vector<uint8_t> file, uint8_t mask) {
  // The chunk walk begins after the 12-byte FORM header and stops once a full 8-byte chunk header
  // no longer fits.
  for (size_t i = 12; i + 8 <= file.size();) {
    const size_t length = (size_t{file[i + 4]} << 24) | (size_t{file[i + 5]} << 16) |
                          (size_t{file[i + 6]} << 8) | file[i + 7];
    if (std::memcmp(file.data() + i, "CMAP", 4) == 0)
      for (size_t k = 0; k < length && i + 8 + k < file.size(); k++) file[i + 8 + k] &= mask;
    // The step adds the pad byte of odd-length chunks, which keeps the walk aligned with the next
    // chunk id.
    i += 8 + length + (length & 1);
  }
  return file;
}

struct Sized {
  int32_t width = 0, height = 0;
  std::vector<uint32_t> pixels;
};

Sized Netpbm(const std::string& path) {
  Sized s;
  // ilbmtoppm's PPM output on stdout becomes the reference pixels, and its width and height are
  // taken from the same output.
  s.pixels = PnmWords(Shell("ilbmtoppm '" + path + "'"), &s.width, &s.height);
  return s;
}

void ExpectSameAsIlbmtoppm(const std::string& path) {
  Sized want = Netpbm(path);
  // An empty result means ilbmtoppm failed, so the test stops here and never compares empty output
  // to empty output.
  ASSERT_FALSE(want.pixels.empty()) << path;
  Decoded d = Load(path);
  ASSERT_EQ(d.error, 0) << path;
  EXPECT_EQ(d.format, IMGFMT_ILBM);
  EXPECT_EQ(d.width, want.width);
  EXPECT_EQ(d.height, want.height);
  EXPECT_TRUE(d.pixels == want.pixels) << path;
}

TEST(ImageIlbm, PpmtoilbmVariantsEqualIlbmtoppm) {
  REQUIRE_TOOLS("ppmtoilbm", "ilbmtoppm");
  TempDir dir;
  const int32_t w = 45, h = 19;
  for (int planes = 1; planes <= 8; planes++) {
    std::string ppm = dir / ("p" + std::to_string(planes) + ".ppm");
    // The palette has exactly 2^planes colours, so `-fixplanes` gets a picture that needs every
    // plane it asks for.
    WritePpm(ppm, PalettePicture(w, h, Palette(1 << planes)), w, h);
    for (const char* method : {"none", "byterun1"}) {
      SCOPED_TRACE(std::to_string(planes) + " planes, " + method);
      std::string path = dir / ("p" + std::to_string(planes) + method + ".iff");
      Shell("ppmtoilbm -fixplanes " + std::to_string(planes) + " -cmethod " + method + " '" + ppm +
            "' > '" + path + "'");
      ExpectSameAsIlbmtoppm(path);
    }
  }
  std::string rich = dir / "rich.ppm";
  WritePpm(rich, TestPicture(w, h, 9), w, h);
  // A picture with many colours is written as HAM6, HAM8 and 24 planes, with 24 planes both packed
  // and unpacked.
  for (const char* variant : {"-ham6", "-ham8", "-24force", "-24force -cmethod none"}) {
    SCOPED_TRACE(variant);
    std::string path = dir / "deep.iff";
    Shell(std::string("ppmtoilbm ") + variant + " '" + rich + "' > '" + path + "'");
    // ilbmtoppm keeps the held colour's low bits where a HAM pen modifies
    // a component, which we set to 0: with a colour map whose low bits are
    // 0 the two agree.
    const int ham = std::string(variant) == "-ham6" ? 6 : std::string(variant) == "-ham8" ? 8 : 0;
    // HAM6 keeps four bits per component and HAM8 six, so their masks are 0xF0 and 0xFC.
    if (ham) WriteFile(path, ClearCmapLowBits(ReadFile(path), ham == 6 ? 0xF0 : 0xFC));
    ExpectSameAsIlbmtoppm(path);
  }
}

TEST(ImageIlbm, HamModifyPensSetTheTopBitsAndClearTheLowOnes) {
  TempDir dir;
  // Colour 0 has non-zero low bits in every component; each modify pen
  // changes one component and leaves the other two as held.
  struct {
    const char* name;
    int32_t planes;
    std::vector<uint8_t> pens;
    std::vector<uint32_t> want;
  } table[] = {
      {"ham6", 6, {0x00, 0x15, 0x2A, 0x33}, {0x1F2F3F, 0x1F2F50, 0xA02F50, 0xA03050}},
      {"ham8", 8, {0x00, 0x55, 0xBF, 0xC1}, {0x1F2F3F, 0x1F2F54, 0xFC2F54, 0xFC0454}},
  };
  // The top two pen bits choose blue (01), red (10) or green (11). HAM6 pen 0x15 sets blue to 5 <<
  // 4 = 0x50. HAM8 pen 0xBF sets red to 0x3F << 2 = 0xFC. Pen 0 loads colour 0.
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    // HAM6 has 16 base colours and HAM8 has 64; only colour 0 is used, the rest stay black.
    std::vector<uint32_t> cmap(c.planes == 6 ? 16 : 64, 0);
    cmap[0] = 0x1F2F3F;
    const std::string path = dir / "ham.iff";
    // The picture is 4 x 1 and packed, with the HAM mode word in CAMG before BODY.
    WriteFile(path, MakeIlbm({4, 1, c.planes, 0, 1, 0x800, false, 0, cmap, c.pens}));
    Decoded d = Load(path);
    ASSERT_EQ(d.error, 0);
    EXPECT_EQ(Rgb(d.pixels), c.want);
  }
}

TEST(ImageIlbm, HandMadeEhbMaskedAndLateCamg) {
  REQUIRE_TOOLS("ilbmtoppm");
  TempDir dir;
  const int32_t w = 23, h = 7;
  std::vector<uint8_t> pens6(static_cast<size_t>(w) * h), pens4(pens6.size());
  for (size_t i = 0; i < pens6.size(); i++) {
    // Step 5 mod 64 and step 3 mod 16 cycle through every pen value of 6 and 4 planes.
    pens6[i] = static_cast<uint8_t>(i * 5 % 64);
    pens4[i] = static_cast<uint8_t>(i * 3 % 16);
  }
  struct Case {
    const char* name;
    IlbmSpec spec;
  } cases[] = {
      {"ehb", {w, h, 6, 0, 1, 0x80, false, 0, Palette(32), pens6}},
      {"masked", {w, h, 4, 1, 0, 0, false, 0, Palette(16), pens4}},
      {"masked packed", {w, h, 4, 1, 1, 0, false, 0, Palette(16), pens4}},
      {"ham6", {w, h, 6, 0, 1, 0x800, false, 0, HamPalette(16), pens6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / (std::string(c.name) + ".iff");
    WriteFile(path, MakeIlbm(c.spec));
    ExpectSameAsIlbmtoppm(path);
    // A CAMG chunk stored after the BODY is still found; so is a mask
    // plane dropped: the twins decode alike.
    IlbmSpec twin = c.spec;
    twin.camgAfterBody = true;
    // Dropping the mask plane means the twin's body has no mask rows, so it tests that the mask
    // rows were skipped correctly.
    twin.masking = 0;
    WriteFile(dir / "twin.iff", MakeIlbm(twin));
    EXPECT_TRUE(Load(dir / "twin.iff").pixels == Load(path).pixels);
  }
}

TEST(ImageIlbm, TransparencyChoices) {
  TempDir dir;
  std::vector<uint32_t> cmap = Palette(16);
  // Colour 5 holds 0xA8A8A8, so the key chosen later (0xA8A8B7) has to differ from it.
  cmap[5] = 0xA8A8A8;  // the first key candidate is taken
  std::vector<uint8_t> pens = {0, 1, 1, 0, 5, 3};
  std::string one = dir / "one.iff", four = dir / "four.iff";
  // A one-plane 3 x 2 picture with two colours: pens 1 are drawn in the pen colour passed to the
  // loader.
  WriteFile(one, MakeIlbm({3, 2, 1, 0, 0, 0, false, 0, {0x112233, 0x445566}, {0, 1, 1, 0, 1, 0}}));
  // Masking 2 with transparent index 3; pen 3 appears only in the last pixel.
  WriteFile(four, MakeIlbm({3, 2, 4, 2, 0, 0, false, 3, cmap, pens}));
  auto load = [](const std::string& path, int32_t penColour, int32_t maskMode, Decoded* d) {
    DecodedImage* image = nullptr;
    d->error = LoadImageFile(path.c_str(), "inbuilt", nullptr, nullptr, penColour, maskMode, &image,
                             nullptr, &d->transparent, &d->width, &d->height, nullptr, nullptr,
                             &d->format);
    if (d->error) return;
    // Every picture here is 3 x 2, so six words cover all of its pixels.
    d->pixels.assign(image->pixels, image->pixels + 6);
    FreeDecodedImage(image);
  };
  Decoded d;
  load(one, 0xFF0000, 0, &d);
  ASSERT_EQ(d.error, 0);
  // With mask mode 0, the one-plane picture reports colour 0 as its transparent colour, and pen 1
  // takes the requested 0xFF0000.
  EXPECT_EQ(d.transparent, 0x112233);
  EXPECT_TRUE(d.pixels ==
              std::vector<uint32_t>({0x112233, 0xFF0000, 0xFF0000, 0x112233, 0xFF0000, 0x112233}));
  // In mask mode 2, pen 3's pixels take a key colour that is not in the palette, and that key is
  // reported.
  load(four, -1, 2, &d);
  ASSERT_EQ(d.error, 0);
  EXPECT_EQ(d.transparent, 0xA8A8B7);
  EXPECT_EQ(d.pixels[5], 0xA8A8B7u);  // pen 3, the transparent index
  load(four, -1, 0, &d);
  // Mask mode 0 ignores the transparent index and reports -1.
  EXPECT_EQ(d.transparent, -1);

  // Asked for its transparency (mask mode 2), a picture with a mask plane
  // gives it as alpha (0 where masked out) and says so with -2; otherwise
  // the plane is dropped.
  const std::vector<uint8_t> mask = {1, 0, 1, 1, 0, 0};
  for (int32_t compression : {0, 1}) {
    SCOPED_TRACE(compression);
    std::string masked = dir / "masked.iff";
    WriteFile(masked, MakeIlbm({3, 2, 4, 1, compression, 0, false, 3, cmap, pens}, mask));
    load(masked, -1, 2, &d);
    ASSERT_EQ(d.error, 0);
    EXPECT_EQ(d.transparent, -2);
    for (size_t i = 0; i < 6; i++) {
      // The top byte is the alpha: 0xFF where the mask bit is set, 0 where it is clear.
      EXPECT_EQ(d.pixels[i] >> 24, mask[i] ? 0xFFu : 0u) << i;
      EXPECT_EQ(d.pixels[i] & 0xFFFFFF, cmap[pens[i]]) << i;
    }
    load(masked, -1, 0, &d);
    EXPECT_EQ(d.transparent, -1);
    // Pixel 1 is masked out, but without mask mode 2 it keeps its pen colour.
    EXPECT_EQ(d.pixels[1], cmap[pens[1]]);
  }

  // The information request reports the declared transparent colour.
  int32_t w, h, alpha, transparent = 0;
  // With no image requested, the loader reports only whether there is a transparent colour (1),
  // not the colour itself.
  ASSERT_EQ(LoadImageFile(four.c_str(), nullptr, nullptr, nullptr, -1, 0, nullptr, nullptr,
                          &transparent, &w, &h, &alpha, nullptr, nullptr),
            0);
  EXPECT_EQ(transparent, 1);

  // A palette for pictures of 8 planes or fewer.
  DecodedImage* image = nullptr;
  uint32_t* palette = nullptr;
  ASSERT_EQ(LoadImageFile(four.c_str(), nullptr, nullptr, nullptr, -1, 0, &image, &palette, nullptr,
                          &w, &h, nullptr, nullptr, nullptr),
            0);
  ASSERT_NE(palette, nullptr);
  EXPECT_EQ(palette[5], 0xA8A8A8u);
  // The palette and the image are released by their own free functions.
  FreeMemory(palette);
  FreeDecodedImage(image);
}

TEST(ImageIlbm, WrittenFilesReadBack) {
  REQUIRE_TOOLS("ilbmtoppm");
  TempDir dir;
  // The widths cover one that is not a multiple of 16, a single pixel, and one over 128.
  for (int32_t w : {17, 1, 130}) {
    SCOPED_TRACE(w);
    const int32_t h = 9;
    std::vector<uint32_t> picture = TestPicture(w, h, static_cast<uint32_t>(w));
    // Every third pixel set to the same grey gives the packer runs of equal bytes.
    for (size_t i = 0; i < picture.size(); i += 3) picture[i] = 0x808080;  // runs for the packer
    std::string path = dir / "out.iff";
    ASSERT_EQ(WriteIlbmImage(path.c_str(), picture.data(), w, h), 0);
    std::vector<uint8_t> bytes = ReadFile(path);
    // This check assumes the written BMHD is followed directly by BODY, whose length sits at bytes
    // 44 to 47, and that BODY is the last chunk, padded to an even size.
    uint32_t body = (uint32_t{bytes[44]} << 24) | (bytes[45] << 16) | (bytes[46] << 8) | bytes[47];
    EXPECT_EQ(bytes.size(), 48 + body + (body & 1));
    uint32_t form = (uint32_t{bytes[4]} << 24) | (bytes[5] << 16) | (bytes[6] << 8) | bytes[7];
    // The FORM length covers everything after its first 8 bytes.
    EXPECT_EQ(form + 8, bytes.size());
    EXPECT_EQ(Netpbm(path).pixels, picture);
    EXPECT_EQ(Load(path).pixels, picture);
  }
  EXPECT_EQ(WriteIlbmImage((dir / "x.iff").c_str(), nullptr, 70000, 1), ERR_WRONGUSAGE);
  uint32_t one = 0;
  // A width of 65536 is one more than BMHD's 16-bit width field can hold.
  EXPECT_EQ(WriteIlbmImage((dir / "x.iff").c_str(), &one, 65536, 1), ERR_WRONGUSAGE);
  EXPECT_EQ(WriteIlbmImage("/nonexistent-dir/x.iff", &one, 1, 1), ERR_WRITEFILE);
  std::vector<uint32_t> big(256 * 256, 0x123456);
  // Multiplying by a large odd constant and XOR-ing spreads the pixel values, so the packer cannot
  // shrink the file below what /dev/full refuses.
  for (size_t i = 0; i < big.size(); i++) big[i] ^= static_cast<uint32_t>(i * 2654435761u);
  ErrorCode e = WriteIlbmImage("/dev/full", big.data(), 256, 256);
  // Writes to /dev/full fail for lack of space; buffered data may fail only when the file is
  // closed, so either error is accepted.
  EXPECT_TRUE(e == ERR_WRITE || e == ERR_CLOSEFILE) << e;
}

}  // namespace
