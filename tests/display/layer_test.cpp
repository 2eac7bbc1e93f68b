// Layers on a display of the test display adapter: the layer list, the
// composer with shadows, borders and filters, dirty rectangles, transforms
// and the "layers" commands, read back from the adapter's framebuffer.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "media/media.h"
#include "tests/display/layer_fixture.h"
#include "text/text.h"

namespace {

using LayerTest = LayerFixture;

TEST_F(LayerTest, DisplayBrushInsertsLayersThatComposeInListOrder) {
  // A plain brush is both a layer and on the screen.
  Show(1, 40, 30, 0xFF0000, 10, 10);
  ASSERT_EQ(Count(), 1);
  EXPECT_EQ(Layer(1)->type, LAYER_BRUSH);
  EXPECT_EQ(At(10, 10), 0xFF0000u);
  EXPECT_EQ(At(49, 39), 0xFF0000u);
  EXPECT_EQ(At(50, 40), BACKGROUND);
  // Overlapping layers: the later one is on top, wherever it is drawn from.
  Show(2, 40, 30, 0x00FF00, 30, 20);
  Show(3, 40, 30, 0x0000FF, 50, 30);
  EXPECT_EQ(At(35, 25), 0x00FF00u);
  EXPECT_EQ(At(55, 35), 0x0000FFu);
  // Recomposed from scratch, the rectangle looks the same.
  RefreshLayerRect(L, 0, 0, W, H, 0);
  EXPECT_EQ(At(15, 15), 0xFF0000u);
  EXPECT_EQ(At(35, 25), 0x00FF00u);
  EXPECT_EQ(At(55, 35), 0x0000FFu);
  // A hidden layer and one being taken off are not drawn.
  Layer(3)->hidden = 1;
  Layer(2)->type = LAYER_NOOBJECT;
  RefreshLayerRect(L, 0, 0, W, H, 0);
  EXPECT_EQ(At(55, 35), BACKGROUND);
  EXPECT_EQ(At(35, 25), 0xFF0000u);
  Layer(2)->type = LAYER_BRUSH;
  // A rotated brush only becomes a layer: its turned box is on the screen.
  const Value rotate = Value::Table({{"rotate", 90}});
  Show(4, 40, 20, 0xFFFF00, 100, 60, &rotate);
  ASSERT_EQ(Count(), 4);
  LayerImageState* s = Layer(4)->display;
  EXPECT_EQ(s->width, 20);
  EXPECT_EQ(s->height, 40);
  std::array<int32_t, 4> box = Box(0xFFFF00);
  EXPECT_EQ(box[2] - box[0] + 1, 20);
  EXPECT_EQ(box[3] - box[1] + 1, 40);
}

TEST_F(LayerTest, RedrawRefusesBadRectanglesWithItsConsoleLines) {
  Show(1, 20, 20, 0xFF0000, 0, 0);
  BitmapHandle* dest = d->windowBitmap;
  struct Case {
    int32_t x, y, w, h;
    bool noDest;
    const char* line;
  } cases[] = {
      {0, 0, 0, 10, false, "ERROR! REDRAW CALLED WITH WIDTH/HEIGHT <= 0\n"},
      {-1, 0, 10, 10, false, "ERROR! REDRAW CALLED WITH NEGATIVE X/Y COORDINATES\n"},
      {0, 0, 10, 10, true, "ERROR! REDRAW CALLED WITHOUT DSTBM\n"},
  };
  FillBitmapRect(dest, 0, 0, 10, 10, 0xFF00FF00);
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    Redraw(L, d, Pic(), c.noDest ? nullptr : dest, c.x, c.y, c.w, c.h, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
    EXPECT_EQ(
        ReadBitmapPixel(dest, 5, 5, 0) & 0xFFFFFF,
        ColorToPixel(0xFF00FF00, static_cast<uint32_t>(GetBitmapAttr(dest, 21)), 0) & 0xFFFFFF);
  }
}

TEST_F(LayerTest, ListPositionsNamesAndFreeing) {
  Show(1, 10, 10, 0xFF0000, 0, 0);
  Show(2, 10, 10, 0x00FF00, 0, 0);
  Show(3, 10, 10, 0x0000FF, 0, 0);
  // A style position past the end goes on top; position 1 at the bottom.
  const Value far = Value::Table({{"insertpos", 10}});
  Show(4, 10, 10, 0xFFFFFF, 0, 0, &far);
  EXPECT_EQ(Layer(4)->sourceId.number, 4);
  const Value bottom = Value::Table({{"insertpos", 1}});
  Show(5, 10, 10, 0x000000, 0, 0, &bottom);
  EXPECT_EQ(Layer(1)->sourceId.number, 5);
  EXPECT_EQ(Count(), 5);

  const std::string name255(255, 'a'), name256(256, 'a');
  EXPECT_EQ(AssignLayerName(Layer(1), name255.c_str()), ERR_NONE);
  EXPECT_EQ(FindLayerByName(Pic(), name255.c_str()), 1);
  EXPECT_EQ(AssignLayerName(Layer(2), name256.c_str()), ERR_NAMETOOLONG);
  ASSERT_EQ(AssignLayerGroup(Layer(3), "Clouds"), ERR_NONE);
  EXPECT_EQ(AssignLayerName(Layer(2), "cLOUDS"), ERR_NAMEUSED);
  EXPECT_EQ(AssignLayerName(Layer(2), name255.c_str()), ERR_NAMEUSED);
  ASSERT_EQ(AssignLayerName(Layer(2), "sky"), ERR_NONE);
  EXPECT_EQ(AssignLayerGroup(Layer(4), "SKY"), ERR_GROUPNAMEUSED);

  // Three states that are one record are freed once (ASan watches).
  qmLayer* l = Layer(2);
  ASSERT_EQ(l->base, l->unscaled);
  ASSERT_EQ(l->base, l->display);
  DeleteLayer(L, l, 0, nullptr, nullptr, 1);
  EXPECT_EQ(Count(), 4);
}

TEST_F(LayerTest, FailedAllocationsLeaveTheListAsItWas) {
  Show(1, 30, 20, 0xFF0000, 10, 10);
  ASSERT_EQ(CallWith("CreateBrush", {2, 30, 20, static_cast<double>(0x00FF00)}), ERR_NONE);
  DisplayTransform plain;
  CopyDefaultTransform(&plain);
  DisplayTransform turned = plain;
  turned.m11 = turned.m22 = 0;
  turned.m12 = 1;
  turned.m21 = -1;
  for (const DisplayTransform* t : {&plain, &turned}) {
    ErrorCode e = ERR_MEM;
    for (uint64_t n = 1; n < 200 && e != ERR_NONE; ++n) {
      SetAllocFailure(n, false);
      e = CreateObjectLayer(L, LAYER_BRUSH, ObjectId{nullptr, 2}, 0, 0, 50, 50, 30, 20, t, nullptr,
                            nullptr, -1, 1, 0);
      bool failed = GetAllocFailureCount() > 0;
      SetAllocFailure(0, false);
      if (e != ERR_NONE) {
        EXPECT_TRUE(failed);
        EXPECT_EQ(e, ERR_MEM) << "allocation " << n;
        EXPECT_EQ(Count(), 1) << "allocation " << n;
      }
    }
    EXPECT_EQ(e, ERR_NONE);
    ASSERT_EQ(Count(), 2);
    DeleteLayer(L, Layer(2), 0, nullptr, nullptr, 1);
  }
}

TEST_F(LayerTest, DirtyRectanglesMergeWhenTheyTouch) {
  struct Case {
    const char* name;
    std::vector<DirtyRect> in;
    std::vector<std::array<int32_t, 4>> out;
  } cases[] = {
      {"side by side", {{0, 0, 9, 9, 0}, {10, 0, 20, 9, 0}}, {{0, 0, 20, 9}}},
      {"one column apart", {{0, 0, 9, 9, 0}, {11, 0, 20, 9, 0}}, {{0, 0, 9, 9}, {11, 0, 20, 9}}},
      {"diagonal", {{0, 0, 9, 9, 0}, {10, 10, 20, 20, 0}}, {{0, 0, 20, 20}}},
      // A real rectangle at the coordinates an old free marker used.
      {"far right",
       {{100000, 0, 100009, 9, 0}, {0, 0, 5, 5, 0}},
       {{0, 0, 5, 5}, {100000, 0, 100009, 9}}},
  };
  for (const Case& c : cases) {
    DirtyList list{};
    for (const DirtyRect& r : c.in) AddDirtyRect(&list, r.x1, r.y1, r.x2, r.y2, 1);
    MergeDirtyRects(&list);
    std::vector<std::array<int32_t, 4>> live;
    for (int32_t i = 0; i < list.count; ++i)
      if (!list.entries[i].merged)
        live.push_back(
            {list.entries[i].x1, list.entries[i].y1, list.entries[i].x2, list.entries[i].y2});
    std::sort(live.begin(), live.end());
    EXPECT_EQ(live, c.out) << c.name;
    FreeDirtyRects(&list);
  }
}

TEST_F(LayerTest, DirtyListsRefreshOnlyWhatMeetsThePictureAndAllWhenFull) {
  Show(1, 20, 20, 0xFF0000, 0, 0);
  // Wholly left of the picture: nothing is shown.
  int32_t before = Blits();
  RefreshLayerRect(L, -30, 0, 30, 10, 0);
  EXPECT_EQ(Blits(), before);
  // A full list is one refresh of the whole picture.
  DirtyList list{};
  AddDirtyRect(&list, 5, 5, 6, 6, 0);
  list.full = 1;
  before = Blits();
  RefreshDirtyRects(L, &list);
  EXPECT_EQ(Blits(), before + 1);
  EXPECT_EQ(lastBlit()->width, W);
  EXPECT_EQ(lastBlit()->height, H);
  // A growth that fails marks the list full instead of losing the area.
  DirtyList small{};
  AddDirtyRect(&small, 1, 1, 2, 2, 1);
  for (int32_t i = 1; i < DIRTY_BLOCK; ++i) AddDirtyRect(&small, 1, 1, 2, 2, 1);
  SetAllocFailure(1, false);
  AddDirtyRect(&small, 50, 50, 60, 60, 1);
  SetAllocFailure(0, false);
  EXPECT_EQ(small.full, 1);
  before = Blits();
  RefreshDirtyRects(L, &small);
  EXPECT_EQ(Blits(), before + 1);
  EXPECT_EQ(lastBlit()->width, W);
  FreeDirtyRects(&list);
  FreeDirtyRects(&small);
}

TEST_F(LayerTest, TransformsDecomposeAndScaleRectangles) {
  struct Case {
    const char* name;
    double m11, m12, m21, m22;
    int32_t shear;
    double scaleX, scaleY;
  } cases[] = {
      {"90 degrees at scale 2", 0, 2, -2, 0, 0, 2, 2},
      {"30 degrees at scale 1", 0.8660254037844387, 0.5, -0.5, 0.8660254037844387, 0, 1, 1},
      {"sheared", 2, 0.5, 0, 1, 1, 0, 0},
  };
  for (const Case& c : cases) {
    DisplayTransform t;
    CopyDefaultTransform(&t);
    t.m11 = c.m11;
    t.m12 = c.m12;
    t.m21 = c.m21;
    t.m22 = c.m22;
    DecomposedTransform parts = DecomposeTransform(t);
    EXPECT_EQ(parts.shear, c.shear) << c.name;
    if (!c.shear) {
      EXPECT_NEAR(parts.scaleX, c.scaleX, 1e-9) << c.name;
      EXPECT_NEAR(parts.scaleY, c.scaleY, 1e-9) << c.name;
    }
  }
  using Rect = std::array<int32_t, 4>;
  struct Scaled {
    const char* name;
    Rect in;
    double fx, fy;
    Rect out;
  } scaled[] = {
      {"twice", {10, 10, 5, 5}, 2.0, 2.0, {20, 20, 10, 10}},
      {"1.5 from an even place", {70, 31, 37, 23}, 1.5, 1.5, {105, 46, 55, 35}},
      {"1.5 from an odd place", {71, 33, 16, 9}, 1.5, 1.5, {106, 49, 24, 14}},
      {"half", {71, 31, 38, 24}, 0.5, 0.5, {35, 15, 19, 12}},
      {"2.5", {70, 31, 38, 24}, 2.5, 2.5, {175, 77, 95, 60}},
      {"other factor in y", {10, 10, 5, 5}, 1.5, 0.5, {15, 5, 7, 2}},
      // 640 / 48 times 48 lands a rounding error below 640: the picture's
      // last pixel still reaches the display's last one.
      {"a quotient of sizes", {47, 0, 1, 48}, 640.0 / 48, 640.0 / 48, {626, 0, 14, 640}},
      {"negative edges round down", {-3, -1, 4, 2}, 1.5, 1.5, {-5, -2, 6, 3}},
      {"ends past 32 bits",
       {-2000000000, 0, INT32_MAX, 1},
       20.0,
       1.0,
       {INT32_MIN, 0, INT32_MAX, 1}},
  };
  for (const Scaled& c : scaled) {
    Rect r{};
    ScaleRectToDisplay(c.in[0], c.in[1], c.in[2], c.in[3], c.fx, c.fy, &r[0], &r[1], &r[2], &r[3]);
    EXPECT_EQ(r, c.out) << c.name;
  }
  int32_t x = 0, h = 0;
  ScaleRectToDisplay(71, 31, 16, 9, 1.5, 1.5, &x, nullptr, nullptr, &h);
  EXPECT_EQ((Rect{x, h, 0, 0}), (Rect{106, 14, 0, 0}));
}

TEST_F(LayerTest, ShadowBorderAndFilterOrder) {
  // A 2-pixel border rings the brush.
  const Value border = Value::Table(
      {{"border", true}, {"bordersize", 2}, {"bordercolor", static_cast<double>(0x00FF00)}});
  Show(1, 20, 10, 0xFF0000, 20, 20, &border);
  EXPECT_EQ(At(20, 20), 0xFF0000u);
  EXPECT_EQ(At(18, 20), 0x00FF00u);
  EXPECT_EQ(At(19, 29), 0x00FF00u);
  EXPECT_EQ(At(41, 31), 0x00FF00u);
  EXPECT_EQ(At(17, 20), BACKGROUND);
  EXPECT_EQ(At(42, 25), BACKGROUND);

  // Shadow to the south-east, size 4, at display scale 2: 8 pixels away.
  ASSERT_EQ(CallWith("RemoveLayers", {}), ERR_NONE);
  const Value shadow = Value::Table(
      {{"shadow", true}, {"shadowdir", SHDWSOUTHEAST}, {"shadowsize", 4}, {"shadowradius", 1}});
  Show(2, 10, 10, 0xFF0000, 40, 40, &shadow);
  qmLayer* l = Layer(1);
  ASSERT_TRUE(l->shadow.on);
  d->layerscale = 1;
  d->scaleWidth = W * 2;
  d->scaleHeight = H * 2;
  d->scaleX = d->scaleY = 2.0;
  LayerRect bounds;
  GetLayerBounds(L, l, l->display, &bounds);
  d->layerscale = 0;
  d->scaleWidth = d->scaleHeight = 0;
  d->scaleX = d->scaleY = 1.0;
  EXPECT_EQ(bounds.x, 40);
  EXPECT_EQ(bounds.y, 40);
  // Grown by the radius 1 and moved by 8: (47, 47) to (58, 58).
  EXPECT_EQ(bounds.width, 19);
  EXPECT_EQ(bounds.height, 19);

  // Tint then invert differs from invert then tint: priority decides.
  ASSERT_EQ(CallWith("RemoveLayers", {}), ERR_NONE);
  auto filters = [](int tintPriority, int invertPriority) {
    return Value::Table(
        {{"filters",
          Value::List({Value::Table({{"name", "tint"},
                                     {"priority", tintPriority},
                                     {"args", Value::List({0xFF0000, 255})}}),
                       Value::Table({{"name", "invert"}, {"priority", invertPriority}})})}});
  };
  const Value tintFirst = filters(200, 100), invertFirst = filters(100, 200);
  Show(3, 10, 10, 0x0000FF, 0, 0, &tintFirst);
  Show(4, 10, 10, 0x0000FF, 20, 0, &invertFirst);
  EXPECT_NE(At(5, 5), At(25, 5));
}

// A layer keeps its transform and its cached filtered, bordered and shadow
// images on the heap only while it has them: a layer of each kind drawn
// plainly has none, gets them when turned, bordered and shadowed, and
// gives them back when it is plain again, looking as it did at first. A
// layer without an alpha channel (the brush) has no cache record at all;
// one with a channel may keep the box its channel shows fully opaque there.
TEST_F(LayerTest, LayersHoldTransformsAndCachesOnlyWhileTheyUseThem) {
  for (ErrorCode (*open)(VmState*) : {OpenStringLibrary, OpenTextLibrary}) {
    VmPushValue(L, VM_GLOBALS_INDEX);
    ASSERT_EQ(open(L), ERR_NONE);
    VmSetTop(L, 0);
  }
  ASSERT_EQ(CallWith("CreateBrush", {1, 23, 17, 0xE02010}), ERR_NONE);
  ASSERT_EQ(CallWith("SetFont", {":::default_sans", 14}), ERR_NONE);
  ASSERT_EQ(CallWith("SetFontStyle", {16}), ERR_NONE);  // #ANTIALIAS
  ASSERT_EQ(CallWith("SetFillStyle", {FILLCOLOR}), ERR_NONE);
  ASSERT_EQ(CallWith("SetFormStyle", {FORM_ANTIALIAS}), ERR_NONE);
  struct Kind {
    const char* name;
    const char* command;
    std::vector<Value> args;
  };
  const Kind kinds[] = {
      {"brush", "DisplayBrush", {1, 50, 40}},
      {"text", "TextOut", {50, 40, "Layer line"}},
      {"circle", "Circle", {50, 40, 8, 0x40C020}},
      {"box", "Box", {50, 40, 30, 20, 0x2040C0}},
  };
  const Value turned = Value::Table({{"rotate", 30},
                                     {"border", true},
                                     {"bordercolor", static_cast<double>(0x00FF00)},
                                     {"shadow", true}});
  const Value plain = Value::Table({{"rotate", 0}, {"border", false}, {"shadow", false}});
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(CallWith("RemoveLayers", {}), ERR_NONE);
    ASSERT_EQ(CallWith(k.command, k.args), ERR_NONE);
    ASSERT_EQ(Count(), 1);
    RefreshLayerRect(L, 0, 0, W, H, 0);
    const std::vector<uint32_t> first = Frame();
    // Whether a state holds a cached image, or for a layer without an
    // alpha channel a cache record at all.
    auto holds = [](const LayerImageState* s) {
      const LayerImageCache& c = CachedLayerImages(s);
      const bool images = c.filtered.bitmap || c.filtered.mask || c.filtered.alpha ||
                          c.bordered.bitmap || c.bordered.mask || c.bordered.alpha || c.shadow ||
                          c.clip;
      const bool alpha = s->own.alpha || TransformedLayerImage(s).alpha;
      return images || (!alpha && s->cache != nullptr);
    };
    auto records = [this, &holds] {
      const qmLayer* l = Layer(1);
      return std::array<bool, 4>{l->transformRecord != nullptr, holds(l->base), holds(l->display),
                                 l->hold != nullptr};
    };
    EXPECT_EQ(records(), (std::array<bool, 4>{false, false, false, false}));
    EXPECT_EQ(LayerTransform(Layer(1)).m11, 1.0);

    ASSERT_EQ(CallWith("SetLayerStyle", {1, turned}), ERR_NONE);
    RefreshLayerRect(L, 0, 0, W, H, 0);
    EXPECT_EQ(LayerTransform(Layer(1)).rotate, 30);
    EXPECT_TRUE(Layer(1)->transformRecord);
    EXPECT_TRUE(Layer(1)->display->cache);
    EXPECT_NE(Frame(), first);
    EXPECT_GE(Box(0x00FF00)[2], 0);  // the border shows

    ASSERT_EQ(CallWith("SetLayerStyle", {1, plain}), ERR_NONE);
    RefreshLayerRect(L, 0, 0, W, H, 0);
    EXPECT_EQ(records(), (std::array<bool, 4>{false, false, false, false}));
    EXPECT_EQ(Frame(), first);
  }
}

TEST_F(LayerTest, MovingOneShadowedLayerRebuildsNoOtherCache) {
  const Value shadow = Value::Table({{"shadow", true}});
  for (int32_t i = 0; i < 20; ++i)
    Show(10 + i, 8, 8, 0xFF0000, (i % 10) * 14, (i / 10) * 30, &shadow);
  RefreshLayerRect(L, 0, 0, W, H, 0);
  uint64_t builds = layerContext.cacheBuilds;
  ASSERT_EQ(CallWith("ShowLayer", {5, 100003, 100002}), ERR_NONE);
  EXPECT_EQ(layerContext.cacheBuilds, builds);
}

// A path layer and a picture-part layer carry their object's type and
// identifier, numbered or automatic: GetLayerStyle reports them, and
// Undo(type, id) takes the layer off and leaves the window as it was.
TEST_F(LayerTest, PathAndPicturePartLayersAreUndoneByTheirObject) {
  VmPushValue(L, VM_GLOBALS_INDEX);
  ASSERT_EQ(OpenVectorGraphicsLibrary(L), ERR_NONE);
  VmSetTop(L, 0);
  ASSERT_EQ(CallWith("SetFillStyle", {FILLCOLOR}), ERR_NONE);
  // The object's identifier: number 4, or the automatic one made.
  void* automatic = nullptr;
  auto pushId = [&](bool isAutomatic) {
    if (isAutomatic)
      VmPushLightUserdata(L, automatic);
    else
      VmPushNumber(L, 4);
  };
  // Calls the command with the identifier first, then the values.
  auto callOn = [&](const char* name, bool isAutomatic, std::vector<Value> rest) {
    pushId(isAutomatic);
    for (const Value& v : rest) PushValue(L, v);
    return Call(name, static_cast<int>(rest.size()) + 1);
  };
  // Makes the object under number 4, or an automatic one (nil asks).
  auto make = [&](const char* name, bool isAutomatic, std::vector<Value> rest) {
    if (!isAutomatic) return callOn(name, false, std::move(rest));
    VmPushNil(L);
    for (const Value& v : rest) PushValue(L, v);
    return testcall::CallCollecting(L, name, static_cast<int>(rest.size()) + 1,
                                    [&](VmState* vm, int i) { automatic = VmToUserdata(vm, i); });
  };
  const double red = 0xFF0000, magenta = 0xFF00FF;
  struct Row {
    const char* name;
    bool automatic;
    int32_t type;
  } rows[] = {
      {"path", false, LAYER_VECTORPATH},
      {"automatic path", true, LAYER_VECTORPATH},
      {"picture part", false, LAYER_BGPICPART},
      {"automatic picture part", true, LAYER_BGPICPART},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(CallWith("RemoveLayers", {}), ERR_NONE);
    const std::vector<uint32_t> before = Frame();
    if (row.type == LAYER_VECTORPATH) {
      ASSERT_EQ(make("StartPath", row.automatic, {}), ERR_NONE);
      ASSERT_EQ(callOn("AddCircleToPath", row.automatic, {12, 12, 12}), ERR_NONE);
      ASSERT_EQ(callOn("DrawPath", row.automatic, {10, 10, red}), ERR_NONE);
      EXPECT_EQ(At(22, 22), 0xFF0000u);
    } else {
      ASSERT_EQ(make("CreateBGPic", row.automatic, {40, 40, magenta}), ERR_NONE);
      ASSERT_EQ(callOn("DisplayBGPicPart", row.automatic, {0, 0, 20, 20, 60, 10}), ERR_NONE);
      EXPECT_EQ(At(60, 10), 0xFF00FFu);
      EXPECT_EQ(At(79, 29), 0xFF00FFu);
    }
    ASSERT_EQ(Count(), 1);
    ASSERT_NE(row.automatic, automatic == nullptr);
    int32_t type = 0;
    bool sameId = false;
    VmPushNumber(L, 1);
    ASSERT_EQ(testcall::CallCollecting(L, "getlayerstyle", 1,
                                       [&](VmState* vm, int i) {
                                         VmPushString(vm, "type");
                                         VmGetTable(vm, i);
                                         type = VmTruncInt32(VmToNumber(vm, -1));
                                         VmPushString(vm, "id");
                                         VmGetTable(vm, i);
                                         sameId = row.automatic
                                                      ? VmType(vm, -1) == VM_TYPE_LIGHTUSERDATA &&
                                                            VmToUserdata(vm, -1) == automatic
                                                      : VmToNumber(vm, -1) == 4;
                                         VmSetTop(vm, i);
                                       }),
              ERR_NONE);
    EXPECT_EQ(type, row.type);
    EXPECT_TRUE(sameId);
    // Another identifier names no layer.
    ASSERT_EQ(CallWith("Undo", {row.type, 5}), ERR_NONE);
    EXPECT_EQ(Count(), 1);
    VmPushNumber(L, row.type);
    pushId(row.automatic);
    ASSERT_EQ(Call("Undo", 2), ERR_NONE);
    EXPECT_EQ(Count(), 0);
    EXPECT_TRUE(Frame() == before);
    automatic = nullptr;
  }
}

TEST_F(LayerTest, CommandsNameFindUndoAndRemove) {
  Show(1, 10, 10, 0xFF0000, 0, 0);
  Show(2, 10, 10, 0x00FF00, 5, 0);
  Show(1, 10, 10, 0xFF0000, 20, 0);
  Show(1, 10, 10, 0xFF0000, 40, 0);
  // Undo of nothing succeeds; level 2 takes the second from the top.
  ASSERT_EQ(CallWith("Undo", {LAYER_BRUSH, 9}), ERR_NONE);
  EXPECT_EQ(Count(), 4);
  ASSERT_EQ(CallWith("Undo", {LAYER_BRUSH, 1, 2}), ERR_NONE);
  ASSERT_EQ(Count(), 3);
  EXPECT_EQ(Layer(3)->display->x, 40);
  EXPECT_EQ(Layer(2)->display->x, 5);
  // Position 0 names the top layer; a hidden layer is still found.
  ASSERT_EQ(CallWith("SetLayerName", {0, "top"}), ERR_NONE);
  EXPECT_EQ(FindLayerByName(Pic(), "TOP"), 3);
  ASSERT_EQ(CallWith("LayerExists", {"top"}), ERR_NONE);
  Layer(3)->hidden = 1;
  ASSERT_EQ(CallWith("GetLayerAtPos", {45, 5}), ERR_NONE);
  EXPECT_EQ(results, (std::vector<std::string>{"3.000000", "top"}));
  ASSERT_EQ(CallWith("GetLayerAtPos", {150, 100}), ERR_NONE);
  EXPECT_EQ(results, (std::vector<std::string>{"0.000000", ""}));
  // ShowLayer moves relative within 95001-104999, absolute beyond.
  ASSERT_EQ(CallWith("ShowLayer", {"top", 100005}), ERR_NONE);
  EXPECT_EQ(Layer(3)->hidden, 0);
  EXPECT_EQ(Layer(3)->display->x, 45);
  ASSERT_EQ(CallWith("ShowLayer", {3, 105000, 100000}), ERR_NONE);
  EXPECT_EQ(Layer(3)->display->x, 105000);
  EXPECT_EQ(Layer(3)->display->y, 0);
}

// Levels count from the topmost match, 1: a level below 1 names no layer.
TEST_F(LayerTest, UndoLevelsBelowOneTakeNothingOff) {
  ASSERT_EQ(CallWith("Box", {10, 10, 20, 20, static_cast<double>(0xFF0000)}), ERR_NONE);
  ASSERT_EQ(CallWith("Box", {40, 10, 20, 20, static_cast<double>(0x00FF00)}), ERR_NONE);
  ASSERT_EQ(Count(), 2);
  auto undo = [&](int32_t level) {
    VmPushNumber(L, LAYER_BOX);
    VmPushNil(L);
    VmPushNumber(L, level);
    return Call("Undo", 3);
  };
  for (int32_t level : {0, -1, -100}) {
    SCOPED_TRACE(level);
    ASSERT_EQ(undo(level), ERR_NONE);
    EXPECT_EQ(Count(), 2);
    EXPECT_EQ(At(10, 10), 0xFF0000u);
    EXPECT_EQ(At(40, 10), 0x00FF00u);
  }
  // Level 2 is the lower box, which leaves the screen.
  ASSERT_EQ(undo(2), ERR_NONE);
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(At(10, 10), BACKGROUND);
  EXPECT_EQ(At(40, 10), 0x00FF00u);
}

TEST_F(LayerTest, RemovingAGroupRefreshesTheMergedAreaOnce) {
  Show(1, 10, 10, 0xFF0000, 10, 10);
  Show(2, 10, 10, 0x00FF00, 20, 10);
  Show(3, 10, 10, 0x0000FF, 60, 60);
  ASSERT_EQ(AssignLayerGroup(Layer(1), "pair"), ERR_NONE);
  ASSERT_EQ(AssignLayerGroup(Layer(2), "pair"), ERR_NONE);
  int32_t before = Blits();
  ASSERT_EQ(CallWith("RemoveLayer", {"pair"}), ERR_NONE);
  EXPECT_EQ(Blits(), before + 1);
  EXPECT_EQ(lastBlit()->width, 20);
  EXPECT_EQ(lastBlit()->height, 10);
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(At(15, 15), BACKGROUND);
  EXPECT_EQ(At(25, 15), BACKGROUND);
  EXPECT_EQ(CallWith("RemoveLayer", {"pair"}), ERR_FINDLAYER);
  EXPECT_EQ(CallWith("RemoveLayer", {5}), ERR_LAYERRANGE);
}

TEST_F(LayerTest, ARemovedLayerLeavesItsWholeAreaAndOneBelowTheWindowDrawsNothing) {
  // A bordered layer with a shadow between two others, one of which it
  // covers; and one below the window.
  const Value decorated = Value::Table({{"border", true},
                                        {"bordersize", 3},
                                        {"bordercolor", static_cast<double>(0x00FF00)},
                                        {"shadow", true},
                                        {"shadowdir", SHDWSOUTHEAST},
                                        {"shadowsize", 6}});
  Show(1, 30, 30, 0xFF0000, 10, 10);
  Show(2, 20, 20, 0x0000FF, 30, 30, &decorated);
  Show(3, 10, 10, 0xFFFF00, 45, 20);
  Show(4, 8, 8, 0xFF00FF, 10, H + 40);
  ASSERT_EQ(At(28, 35), 0x00FF00u);   // its border
  ASSERT_NE(At(54, 54), BACKGROUND);  // its shadow
  ASSERT_EQ(At(35, 35), 0x0000FFu);   // over the first layer
  const int32_t blits = Blits();
  ASSERT_EQ(CallWith("RemoveLayer", {4}), ERR_NONE);
  EXPECT_EQ(Blits(), blits);
  ASSERT_EQ(CallWith("RemoveLayer", {2}), ERR_NONE);
  EXPECT_EQ(Blits(), blits + 1);
  EXPECT_EQ(At(28, 35), 0xFF0000u);
  EXPECT_EQ(At(35, 35), 0xFF0000u);
  EXPECT_EQ(At(54, 54), BACKGROUND);
  EXPECT_EQ(At(47, 22), 0xFFFF00u);
  // What the window shows is what the two layers left paint.
  const std::vector<uint32_t> shown = Frame();
  RefreshLayerRect(L, 0, 0, W, H, 0);
  EXPECT_EQ(Frame(), shown);
}

TEST_F(LayerTest, FreeLayersKeepsThePictureAndRemoveLayersShowsTheBackground) {
  Show(1, 30, 30, 0xFF0000, 10, 10);
  Show(2, 30, 30, 0x00FF00, 30, 30);
  std::vector<uint32_t> shown = Frame();
  ASSERT_EQ(CallWith("FreeLayers", {}), ERR_NONE);
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(Frame(), shown);
  RefreshDisplay(L, d, REFRESH_FORCE);
  EXPECT_EQ(Frame(), shown);

  Show(3, 30, 30, 0x0000FF, 80, 10);
  ASSERT_EQ(CallWith("RemoveLayers", {}), ERR_NONE);
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(At(15, 15), BACKGROUND);
  EXPECT_EQ(At(85, 15), BACKGROUND);
}

// A script draws its background with layers off, then puts layers over it:
// a layer that moves or goes shows the drawing under it again, FreeLayers
// burns layers in over it, RemoveLayers shows the bare picture again, and
// so does the next picture shown.
TEST_F(LayerTest, WhatWasDrawnBeforeLayersWentOnStaysUnderThem) {
  constexpr uint32_t GREEN = 0x00FF00, RED = 0xFF0000, BLUE = 0x0000FF;
  ASSERT_EQ(CallWith("SetFillStyle", {FILLCOLOR}), ERR_NONE);
  ASSERT_EQ(CallWith("DisableLayers", {}), ERR_NONE);
  ASSERT_EQ(CallWith("Box", {10, 10, 60, 60, static_cast<double>(GREEN)}), ERR_NONE);
  ASSERT_EQ(CallWith("EnableLayers", {}), ERR_NONE);
  EXPECT_EQ(At(40, 40), GREEN);
  Show(1, 20, 20, RED, 30, 30);
  EXPECT_EQ(At(40, 40), RED);
  ASSERT_EQ(CallWith("SetLayerStyle", {1, Value::Table({{"x", 100}})}), ERR_NONE);
  EXPECT_EQ(At(40, 40), GREEN);
  EXPECT_EQ(At(110, 40), RED);
  ASSERT_EQ(CallWith("RemoveLayer", {1}), ERR_NONE);
  EXPECT_EQ(At(110, 40), BACKGROUND);
  std::array<int32_t, 4> box{10, 10, 69, 69};
  EXPECT_EQ(Box(GREEN), box);

  Show(2, 20, 20, BLUE, 0, 0);
  ASSERT_EQ(CallWith("FreeLayers", {}), ERR_NONE);
  Show(1, 20, 20, RED, 50, 50);
  ASSERT_EQ(CallWith("RemoveLayer", {1}), ERR_NONE);
  EXPECT_EQ(At(5, 5), BLUE);
  EXPECT_EQ(At(60, 60), GREEN);
  RefreshDisplay(L, d, REFRESH_FORCE);
  EXPECT_EQ(At(5, 5), BLUE);
  EXPECT_EQ(Box(GREEN), box);
  // RemoveLayers, as Cls, shows the bare picture.
  ASSERT_EQ(CallWith("RemoveLayers", {}), ERR_NONE);
  EXPECT_EQ(Frame(), std::vector<uint32_t>(W * H, BACKGROUND));
  Show(1, 20, 20, RED, 30, 30);
  ASSERT_EQ(CallWith("RemoveLayer", {1}), ERR_NONE);
  EXPECT_EQ(Frame(), std::vector<uint32_t>(W * H, BACKGROUND));

  ASSERT_EQ(CallWith("DisableLayers", {}), ERR_NONE);
  ASSERT_EQ(CallWith("Box", {10, 10, 60, 60, static_cast<double>(GREEN)}), ERR_NONE);
  ASSERT_EQ(CallWith("EnableLayers", {}), ERR_NONE);
  ASSERT_EQ(CallWith("CreateBGPic", {2, W, H, static_cast<double>(BACKGROUND)}), ERR_NONE);
  ASSERT_EQ(CallWith("DisplayBGPic", {2}), ERR_NONE);
  Show(1, 20, 20, RED, 30, 30);
  ASSERT_EQ(CallWith("RemoveLayer", {1}), ERR_NONE);
  EXPECT_EQ(At(40, 40), BACKGROUND);
}

TEST_F(LayerTest, CreateLayerAndTheChecksOfTheCommands) {
  EXPECT_EQ(CallWith("CreateLayer",
                     {0, 0, 10, 10, Value::Table({{"mask", true}, {"alphachannel", true}})}),
            ERR_WRONGUSAGE);
  ASSERT_EQ(CallWith("CreateLayer", {5, 5, 10, 10, Value::Table({{"color", 0xFFFF00}})}), ERR_NONE);
  ASSERT_EQ(Count(), 1);
  EXPECT_EQ(At(5, 5), 0xFFFF00u);
  EXPECT_EQ(At(14, 14), 0xFFFF00u);
  // Its brush belongs to the layer: no script finds it, and it goes with it.
  ObjectId hidden = Layer(1)->sourceId;
  EXPECT_NE(hidden.autoId, nullptr);
  ASSERT_EQ(CallWith("RemoveLayers", {}), ERR_NONE);
  BrushObject* b = nullptr;
  EXPECT_NE(GetBrushObject(L, hidden, &b, BRUSH_PENDING), ERR_NONE);

  struct Case {
    int32_t kind;
    ErrorCode code;
  } kinds[] = {{OBJECT_BRUSH, ERR_SELECTBRUSH},
               {OUTPUT_MASK, ERR_SELECTMASK},
               {OUTPUT_ALPHA, ERR_SELECTALPHACHANNEL}};
  for (const Case& c : kinds) {
    d->outputKind = c.kind;
    EXPECT_EQ(CallWith("DumpLayers", {}), c.code);
    EXPECT_EQ(CallWith("RemoveLayers", {}), c.code);
    d->outputKind = OBJECT_DISPLAY;
  }
  d->layerscale = 1;
  EXPECT_EQ(CallWith("DisableLayers", {}), ERR_NODISLAYERS);
  d->layerscale = 0;
  ASSERT_EQ(CallWith("DisableLayers", {}), ERR_NONE);
  EXPECT_EQ(CallWith("LayerExists", {"x"}), ERR_NOLAYERS);
  EXPECT_EQ(CallWith("DoMove", {1}), ERR_NOLAYERS);
  ASSERT_EQ(CallWith("EnableLayers", {}), ERR_NONE);
  EXPECT_EQ(CallWith("ClearMove", {7}), ERR_FINDMOVE);
}

TEST_F(LayerTest, DumpLayersPrintsTheStack) {
  Show(1, 10, 12, 0xFF0000, 3, 4);
  ASSERT_EQ(CallWith("SetLayerName", {1, "one"}), ERR_NONE);
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(CallWith("DumpLayers", {}), ERR_NONE);
  std::string out = ::testing::internal::GetCapturedStdout();
  char expected[512];
  std::snprintf(expected, sizeof expected,
                "LAYER SYSTEM INFO - BGPIC: %d (%p)\nsizeof(qmLayer): %d\nLayers: 1\n"
                "(1) BRUSH #1 (%p / \"one\") - X: 3 (3) - Y: 4 (4) - Width: 10 (10) - Height: "
                "12 (12) - Visible: 1\n",
                Pic()->head.number, Pic()->head.autoId, static_cast<int>(sizeof(qmLayer)),
                static_cast<void*>(nullptr));
  EXPECT_EQ(out, expected);
}

TEST_F(LayerTest, DoMoveReplaysLayerSteps) {
  Show(1, 10, 10, 0xFF0000, 10, 10);
  MoveList* list = nullptr;
  ASSERT_EQ(NewMoveList(ObjectId{nullptr, 3}, 0, &list), ERR_NONE);
  MoveEntry step{};
  step.type = 22;
  step.id = ObjectId{nullptr, 1};
  step.x = 100020;
  step.y = KEEPPOSITION;
  ASSERT_EQ(AddMoveEntry(list, step), ERR_NONE);
  ASSERT_EQ(CallWith("DoMove", {3}), ERR_NONE);
  EXPECT_EQ(Layer(1)->display->x, 30);
  EXPECT_EQ(At(15, 15), BACKGROUND);
  EXPECT_EQ(At(35, 15), 0xFF0000u);
  ASSERT_EQ(CallWith("ClearMove", {3}), ERR_NONE);
  EXPECT_EQ(CallWith("ClearMove", {3}), ERR_FINDMOVE);
}

// A brush that a layer shows keeps showing there as it was when a script
// changes the brush; the brush itself changes.
TEST_F(LayerTest, ChangingAShownBrushLeavesItsLayerAlone) {
  Show(1, 20, 20, 0xFF0000, 10, 10);
  ASSERT_EQ(CallWith("InvertBrush", {1}), ERR_NONE);
  ASSERT_EQ(CallWith("ReadBrushPixel", {1, 5, 5}), ERR_NONE);
  EXPECT_EQ(results.at(0), std::to_string(static_cast<double>(0x00FFFF)));
  RefreshLayerRect(L, 0, 0, W, H, 0);
  EXPECT_EQ(At(15, 15), 0xFF0000u);
  // Shown again, the changed brush is a layer of its own.
  ASSERT_EQ(CallWith("DisplayBrush", {1, 50, 10}), ERR_NONE);
  EXPECT_EQ(At(55, 15), 0x00FFFFu);
  RefreshLayerRect(L, 0, 0, W, H, 0);
  EXPECT_EQ(At(15, 15), 0xFF0000u);
  EXPECT_EQ(At(55, 15), 0x00FFFFu);
  // Freed while shown, it stays on both layers until they go.
  ASSERT_EQ(CallWith("FreeBrush", {1}), ERR_NONE);
  RefreshLayerRect(L, 0, 0, W, H, 0);
  EXPECT_EQ(At(15, 15), 0xFF0000u);
  EXPECT_EQ(At(55, 15), 0x00FFFFu);
  ASSERT_EQ(CallWith("RemoveLayers", {}), ERR_NONE);
  EXPECT_EQ(At(55, 15), BACKGROUND);
}

// Layers cannot be switched while an asynchronous drawing runs on the
// display, and a layer that one uses cannot be removed.
TEST_F(LayerTest, AsyncDrawingsHoldTheLayersSwitchAndTheirLayers) {
  Show(1, 10, 10, 0xFF0000, 0, 0);
  AsyncDraw* draw = nullptr;
  auto frame = [](void*, int32_t*) -> ErrorCode { return ERR_NONE; };
  auto release = [](void*, int32_t) {};
  ASSERT_EQ(AddAsyncDraw(ADF_MOVEOBJECT, frame, nullptr, nullptr, release, nullptr, nullptr, &draw),
            ERR_NONE);
  EXPECT_EQ(CallWith("DisableLayers", {}), ERR_LAYERSWITCH);
  EXPECT_EQ(d->layers, 1);
  RemoveAsyncDraw(L, draw, 0);
  ASSERT_EQ(CallWith("DisableLayers", {}), ERR_NONE);
  ASSERT_EQ(AddAsyncDraw(ADF_MOVEOBJECT, frame, nullptr, nullptr, release, nullptr, nullptr, &draw),
            ERR_NONE);
  EXPECT_EQ(CallWith("EnableLayers", {}), ERR_LAYERSWITCH);
  EXPECT_EQ(d->layers, 0);
  RemoveAsyncDraw(L, draw, 0);
  ASSERT_EQ(CallWith("EnableLayers", {}), ERR_NONE);

  Layer(1)->asyncUse = 1;
  EXPECT_EQ(CallWith("RemoveLayer", {1}), ERR_REMADLAYER);
  EXPECT_EQ(CallWith("Undo", {LAYER_BRUSH, 1}), ERR_REMADLAYER);
  EXPECT_EQ(CallWith("RemoveLayers", {}), ERR_REMADLAYER);
  EXPECT_EQ(Count(), 1);
  Layer(1)->asyncUse = 0;
}

// A move whose area really starts at x = 10000 is refreshed like any other.
TEST_F(LayerTest, DoMoveRefreshesAnAreaAtTenThousand) {
  constexpr int32_t WIDE = 10040;
  ASSERT_EQ(CallWith("CreateDisplay", {2, Value::Table({{"color", static_cast<double>(BACKGROUND)},
                                                        {"width", WIDE},
                                                        {"height", 8},
                                                        {"layers", true}})}),
            ERR_NONE);
  ASSERT_EQ(CallWith("OpenDisplay", {2}), ERR_NONE);
  DisplayRecord* wide = nullptr;
  ASSERT_EQ(FindDisplayById(ObjectId{nullptr, 2}, &wide), ERR_NONE);
  ASSERT_EQ(GetCurrentDisplay(), wide);
  void* window = reinterpret_cast<void*>(wide->windowHandle);
  auto at = [&](int32_t x) { return static_cast<uint32_t>(pixel(window, x, 2)) & 0xFFFFFF; };
  Show(1, 10, 8, 0xFF0000, 10000, 0);
  ASSERT_EQ(at(10002), 0xFF0000u);
  MoveList* list = nullptr;
  ASSERT_EQ(NewMoveList(ObjectId{nullptr, 4}, 0, &list), ERR_NONE);
  MoveEntry step{};
  step.type = 22;
  step.id = ObjectId{nullptr, 1};
  step.x = 100005;
  step.y = KEEPPOSITION;
  ASSERT_EQ(AddMoveEntry(list, step), ERR_NONE);
  ASSERT_EQ(CallWith("DoMove", {4}), ERR_NONE);
  EXPECT_EQ(at(10002), BACKGROUND);
  EXPECT_EQ(at(10012), 0xFF0000u);
  ASSERT_EQ(CallWith("ClearMove", {4}), ERR_NONE);
}

// GetAttribute of a layer: the size asked for beside the drawn size, the
// object shown, and the kind errors of attributes that other kinds answer.
TEST_F(LayerTest, AttributesOfABrushLayer) {
  Show(1, 10, 10, 0xFF0000, 0, 0);
  const Value rotate = Value::Table({{"rotate", 90}});
  Show(2, 40, 20, 0x00FF00, 50, 50, &rotate);
  struct Case {
    int32_t attribute;
    ErrorCode error;
    std::string value;
  } cases[] = {
      {ATTRWIDTH, ERR_NONE, "40.000000"},    {ATTRHEIGHT, ERR_NONE, "20.000000"},
      {ATTRRAWWIDTH, ERR_NONE, "20.000000"}, {ATTRRAWHEIGHT, ERR_NONE, "40.000000"},
      {ATTRLAYERS, ERR_NONE, "2.000000"},    {ATTRID, ERR_NONE, "2.000000"},
      {ATTRZPOS, ERR_NONE, "2.000000"},      {ATTRNUMFRAMES, ERR_NOANMLAYER, ""},
      {ATTRFRAMEDELAY, ERR_NOANMLAYER, ""},  {ATTRTEXT, ERR_NOTXTLAYER, ""},
      {ATTRFONTNAME, ERR_NOTXTLAYER, ""},    {ATTRDURATION, ERR_BADLAYERTYPE, ""},
      {ATTRPAUSED, ERR_BADLAYERTYPE, ""},    {ATTRMAXWIDTH, ERR_UNKNOWNATTR, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attribute);
    ASSERT_EQ(CallWith("GetAttribute", {OBJTYPE_LAYER, 2, c.attribute}), c.error);
    if (c.error == ERR_NONE) {
      EXPECT_EQ(results, std::vector<std::string>{c.value});
    }
  }
  EXPECT_EQ(CallWith("GetAttribute", {OBJTYPE_LAYER, 3, ATTRWIDTH}), ERR_LAYERRANGE);
}

// Layers that paint their whole rectangle opaquely hide what lies below
// them, so the composer leaves it out: the picture must still be exactly
// the stack painted from the bottom up, however the opaque rectangles cut
// the area into parts, and a translucent layer must not hide anything.
TEST_F(LayerTest, OpaqueLayersHideOnlyWhatTheyCover) {
  std::vector<uint32_t> model(static_cast<size_t>(W) * H, BACKGROUND);
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (int32_t id = 1; id <= 30; ++id) {
    auto w = static_cast<int32_t>(4 + next(70)), h = static_cast<int32_t>(4 + next(60));
    int32_t x = static_cast<int32_t>(next(W + 20)) - 20,
            y = static_cast<int32_t>(next(H + 20)) - 20;
    uint32_t colour = 0x010203u * static_cast<uint32_t>(id) ^ 0x804020u;
    Show(id, w, h, colour, x, y);
    if (id % 7 == 0) {
      Layer(id)->hidden = 1;
      continue;
    }
    for (int32_t j = std::max(y, 0); j < std::min(y + h, H); ++j)
      for (int32_t i = std::max(x, 0); i < std::min(x + w, W); ++i)
        model[static_cast<size_t>(j) * W + i] = colour;
  }
  RefreshLayerRect(L, 0, 0, W, H, 0);
  ASSERT_EQ(Frame(), model);
  // Translucent layers between opaque ones: the whole area composed at
  // once matches it composed a pixel at a time, where no part is split.
  ASSERT_EQ(CallWith("SetLayerTransparency", {3, 128}), ERR_NONE);
  ASSERT_EQ(CallWith("SetLayerTransparency", {25, 100}), ERR_NONE);
  RefreshLayerRect(L, 0, 0, W, H, 0);
  std::vector<uint32_t> whole = Frame();
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x) RefreshLayerRect(L, x, y, 1, 1, 0);
  EXPECT_EQ(Frame(), whole);
  EXPECT_NE(whole, model);
}

// Box layers hide what lies below them; an anti-aliased circle's soft edge
// hides nothing. Composed over any earlier content the stack gives the
// same pixels, and a box on top shows its own colour all over.
TEST_F(LayerTest, ShapeLayersHideOnlyWhereTheyAreSolid) {
  uint32_t seed = 777;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int32_t>((seed >> 8) % n);
  };
  ASSERT_EQ(CallWith("SetFillStyle", {FILLCOLOR}), ERR_NONE);
  for (int32_t id = 1; id <= 60; ++id) {
    const auto colour = static_cast<double>(0x0F1E2Du * static_cast<uint32_t>(id) ^ 0x408020u);
    if (id % 3 == 0) {
      ASSERT_EQ(CallWith("SetFormStyle", {FORM_ANTIALIAS}), ERR_NONE);
      ASSERT_EQ(CallWith("Circle", {next(W) - 10, next(H) - 10, 4 + next(16), colour}), ERR_NONE);
      ASSERT_EQ(CallWith("SetFormStyle", {FORM_NORMAL}), ERR_NONE);
    } else {
      ASSERT_EQ(CallWith("Box", {next(W) - 10, next(H) - 10, 2 + next(30), 2 + next(30), colour}),
                ERR_NONE);
    }
  }
  ASSERT_EQ(CallWith("Box", {50, 40, 20, 10, static_cast<double>(0xABCDEF)}), ERR_NONE);
  ASSERT_EQ(Count(), 61);
  std::vector<uint32_t> frames[2];
  const ArgbColor earlier[2] = {0xFF000000u, 0xFFFFFFFFu};
  BitmapHandle* dest = d->windowBitmap;
  for (int k = 0; k < 2; ++k) {
    FillBitmapRect(dest, 0, 0, W, H, earlier[k]);
    Redraw(L, d, Pic(), dest, 0, 0, W, H, 0);
    for (int32_t y = 0; y < H; ++y)
      for (int32_t x = 0; x < W; ++x)
        frames[k].push_back(static_cast<uint32_t>(ReadBitmapPixel(dest, x, y, 0)) & 0xFFFFFF);
  }
  EXPECT_EQ(frames[0], frames[1]);
  RefreshLayerRect(L, 0, 0, W, H, 0);
  EXPECT_EQ(Box(0xABCDEF), (std::array<int32_t, 4>{50, 40, 69, 49}));
}

// Shapes drawn one on top of another with layers on: outlines, filled
// boxes, soft-edged circles and ellipses, each shown as it is put on top,
// leave the window as the whole stack composed again shows it.
TEST_F(LayerTest, ShapesPutOnTopShowWhatTheWholeStackComposes) {
  uint32_t seed = 4242;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int32_t>((seed >> 8) % n);
  };
  for (int32_t id = 1; id <= 48; ++id) {
    const auto colour = static_cast<double>(0x0F1E2Du * static_cast<uint32_t>(id) ^ 0x408020u);
    ASSERT_EQ(CallWith("SetFillStyle", {id % 2 ? FILLNONE : FILLCOLOR}), ERR_NONE);
    ASSERT_EQ(CallWith("SetFormStyle", {id % 4 < 2 ? FORM_ANTIALIAS : FORM_NORMAL}), ERR_NONE);
    const int32_t x = next(W) - 10, y = next(H) - 10;
    switch (id % 3) {
      case 0:
        ASSERT_EQ(CallWith("Box", {x, y, 2 + next(30), 2 + next(30), colour}), ERR_NONE);
        break;
      case 1:
        ASSERT_EQ(CallWith("Circle", {x, y, 2 + next(16), colour}), ERR_NONE);
        break;
      default:
        ASSERT_EQ(CallWith("Ellipse", {x, y, 2 + next(20), 2 + next(12), colour}), ERR_NONE);
    }
  }
  ASSERT_EQ(Count(), 48);
  const std::vector<uint32_t> shown = Frame();
  EXPECT_NE(shown, std::vector<uint32_t>(shown.size(), BACKGROUND));
  RefreshLayerRect(L, 0, 0, W, H, 0);
  EXPECT_EQ(Frame(), shown);
}

// Every kind of layer put on top of a stack, one after another, on a
// display at its own size and on displays that draw their layers larger
// and smaller: brushes solid, soft-edged (alpha channel) and masked, parts
// of brushes and pictures, anim frames, text and printed text drawn
// anti-aliased and plain, text objects and vector paths, and brushes made
// transparent, turned or put lower down. After each one the window shows
// what the whole stack composed again shows.
TEST_F(LayerTest, EveryKindPutOnTopShowsWhatTheWholeStackComposes) {
  for (ErrorCode (*open)(VmState*) :
       {OpenStringLibrary, OpenTextLibrary, OpenVectorGraphicsLibrary, OpenAnimLibrary}) {
    VmPushValue(L, VM_GLOBALS_INDEX);
    ASSERT_EQ(open(L), ERR_NONE);
    VmSetTop(L, 0);
  }
  const double red = 0xE02010, green = 0x30C040, white = 0xFFFFFF;
  ASSERT_EQ(CallWith("CreateBrush", {1, 23, 17, red}), ERR_NONE);
  ASSERT_EQ(CallWith("CreateBrush", {9, 14, 10, green}), ERR_NONE);
  ASSERT_EQ(CallWith("CreateShadowBrush", {2, 9, white, 4}), ERR_NONE);  // soft edge
  ASSERT_EQ(CallWith("CreateShadowBrush", {3, 9, green, 3}), ERR_NONE);
  ASSERT_EQ(CallWith("ChangeBrushTransparency", {3, 28}), ERR_NONE);  // #MASK
  ASSERT_EQ(CallWith("CreateAnim", {1, 2, 11, 9, 2, 2}), ERR_NONE);
  ASSERT_EQ(CallWith("CreateBGPic", {1, 40, 30, green}), ERR_NONE);
  ASSERT_EQ(CallWith("SetFontColor", {white}), ERR_NONE);
  ASSERT_EQ(CallWith("SetFont", {":::default_sans", 14}), ERR_NONE);
  ASSERT_EQ(CallWith("SetFontStyle", {16}), ERR_NONE);  // #ANTIALIAS
  ASSERT_EQ(CallWith("CreateTextObject", {1, "Wq"}), ERR_NONE);
  ASSERT_EQ(CallWith("StartPath", {1}), ERR_NONE);
  ASSERT_EQ(CallWith("AddEllipseToPath", {1, 9, 7, 9, 7}), ERR_NONE);
  ASSERT_EQ(CallWith("SetFillStyle", {FILLCOLOR}), ERR_NONE);
  ASSERT_EQ(CallWith("SetFormStyle", {FORM_ANTIALIAS}), ERR_NONE);
  struct Kind {
    const char* name;
    const char* command;
    std::vector<Value> args;  // x, y of the layer follow the first `at` ones
    size_t at;
    std::vector<Value> options;
  };
  const std::vector<Value> none;
  const Kind kinds[] = {
      {"brush", "DisplayBrush", {1}, 1, none},
      {"soft brush", "DisplayBrush", {2}, 1, none},
      {"masked brush", "DisplayBrush", {3}, 1, none},
      {"brush part", "DisplayBrushPart", {2, 3, 2, 12, 9}, 3, none},
      {"picture part", "DisplayBGPicPart", {1, 2, 3, 17, 11}, 5, none},
      {"anim frame", "DisplayAnimFrame", {1}, 1, none},
      {"text", "TextOut", {}, 0, none},
      {"printed text", "Print", {}, 0, none},
      {"text object", "DisplayTextObject", {1}, 1, none},
      {"path", "DrawPath", {1}, 1, none},
      {"transparent brush", "DisplayBrush", {2}, 1, {Value::Table({{"transparency", 120}})}},
      {"turned brush", "DisplayBrush", {9}, 1, {Value::Table({{"rotate", 30}})}},
      {"brush put second", "DisplayBrush", {2}, 1, {Value::Table({{"insertpos", 2}})}},
      {"text object put second", "DisplayTextObject", {1}, 1, {Value::Table({{"insertpos", 2}})}},
  };
  uint32_t seed = 97;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int32_t>((seed >> 8) % n);
  };
  struct Display {
    const char* name;
    int32_t width, height;  // of the window; 0: the picture's own size
  } displays[] = {{"own size", 0, 0}, {"drawn at 1.5", 240, 180}, {"drawn at 0.75", 120, 90}};
  for (const Display& shown : displays) {
    const int32_t ww = shown.width ? shown.width : W, wh = shown.width ? shown.height : H;
    ASSERT_EQ(CallWith("RemoveLayers", {}), ERR_NONE);
    ASSERT_EQ(CallWith("SetDisplayAttributes",
                       {shown.width ? Value::Table({{"scalemode", 2},
                                                    {"scalewidth", shown.width},
                                                    {"scaleheight", shown.height}})
                                    : Value::Table({{"scalemode", 0}})}),
              ERR_NONE);
    auto window = [&] {
      std::vector<uint32_t> out;
      for (int32_t y = 0; y < wh; ++y)
        for (int32_t x = 0; x < ww; ++x) out.push_back(At(x, y));
      return out;
    };
    for (int round = 0; round < 3; ++round)
      for (const Kind& k : kinds) {
        SCOPED_TRACE(testing::Message() << k.name << ", " << shown.name << ", round " << round);
        // Plain text in the second round: its image has a mask.
        const bool smooth = round != 1;
        ASSERT_EQ(CallWith("SetFont", {":::default_sans", 12 + round * 3}), ERR_NONE);
        if (smooth) {
          ASSERT_EQ(CallWith("SetFontStyle", {16}), ERR_NONE);  // #ANTIALIAS
        }
        const int32_t x = next(W + 10) - 20, y = next(H + 10) - 20;
        std::vector<Value> args(k.args.begin(), k.args.begin() + static_cast<ptrdiff_t>(k.at));
        if (std::string(k.command) == "Print") {
          ASSERT_EQ(CallWith("Locate", {std::max(x, 0), std::max(y, 0)}), ERR_NONE);
          args.push_back("Jy");
        } else {
          args.push_back(x);
          args.push_back(y);
          args.insert(args.end(), k.args.begin() + static_cast<ptrdiff_t>(k.at), k.args.end());
          if (std::string(k.command) == "TextOut") args.push_back("Ag");
          if (std::string(k.command) == "DrawPath") args.push_back(red);
          if (std::string(k.command) == "DisplayAnimFrame") args.push_back(1 + round % 2);
        }
        args.insert(args.end(), k.options.begin(), k.options.end());
        ASSERT_EQ(CallWith(k.command, args), ERR_NONE);
        const std::vector<uint32_t> put = window();
        RefreshDisplay(L, d, 0);
        const std::vector<uint32_t> composed = window();
        size_t wrong = 0, first = 0;
        for (size_t i = 0; i < put.size(); ++i)
          if (put[i] != composed[i] && wrong++ == 0) first = i;
        EXPECT_EQ(wrong, 0u) << "first at " << first % ww << "," << first / ww << ": " << std::hex
                             << put[first] << " for " << composed[first];
      }
    EXPECT_EQ(Count(), 3 * static_cast<int32_t>(std::size(kinds)));
  }
}

}  // namespace
