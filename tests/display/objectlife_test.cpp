// Objects as the object commands (HaveObject, GetObjects, GetObjectType,
// object data) see them while something else still holds them: a brush
// freed while a layer shows it is gone for the script, so is a picture,
// pointer or clip region freed while in use, a stale automatic identifier
// makes no move list, a brush cannot be
// made again over the one being drawn into, intervals and timeouts are
// objects like any other, a layer's data is found by its position or its
// name, and a number beyond 32 bits, as an argument or in an option table,
// is no other object's number.
#include <cmath>

#include "libs/libs_private.h"
#include "tests/display/layer_fixture.h"
#include "tests/support/script_call.h"

namespace {

class ObjectLifeTest : public LayerFixture {
 protected:
  void SetUp() override {
    LayerFixture::SetUp();
    if (HasFatalFailure()) return;
    // The libraries register their commands into the table on the stack.
    VmPushValue(L, VM_GLOBALS_INDEX);
    ASSERT_EQ(OpenObjectCommands(L), ERR_NONE);
    ASSERT_EQ(OpenEventLibrary(L), ERR_NONE);
    VmSetTop(L, 0);
  }

  // An identifier as a script holds it: a number, or an automatic one.
  struct Id {
    void* handle;
    double number;
  };
  void push(const Id& id) {
    if (id.handle)
      VmPushLightUserdata(L, id.handle);
    else
      VmPushNumber(L, id.number);
  }
  // The command with the values pushed; its first result is left in
  // *result (a number) when given.
  ErrorCode run(const char* name, int nargs, double* result = nullptr) {
    const int base = VmGetTop(L) - nargs;
    ErrorCode e = testcall::Call(L, name, nargs);
    if (e == ERR_NONE && result && VmGetTop(L) > base) *result = VmToNumber(L, base + 1);
    VmSetTop(L, base);
    return e;
  }
  bool have(int32_t type, const Id& id) {
    VmPushNumber(L, type);
    push(id);
    double found = -1;
    EXPECT_EQ(run("haveobject", 2, &found), ERR_NONE);
    return found == 1;
  }
  // How many objects of the type GetObjects lists, and whether one of them
  // is the identifier.
  int listed(int32_t type, const Id& id, bool* among) {
    VmPushNumber(L, type);
    EXPECT_EQ(testcall::Call(L, "getobjects", 1), ERR_NONE);
    const int count = static_cast<int>(VmToNumber(L, 2));
    *among = false;
    for (int i = 0; i < count; ++i) {
      VmRawGetI(L, 1, i);
      if (id.handle ? VmToUserdata(L, -1) == id.handle : VmToNumber(L, -1) == id.number)
        *among = true;
      VmSetTop(L, -2);
    }
    VmSetTop(L, 0);
    return count;
  }
  double typeOf(void* handle) {
    VmPushLightUserdata(L, handle);
    double type = 0;
    EXPECT_EQ(run("getobjecttype", 1, &type), ERR_NONE);
    return type;
  }
  ErrorCode setData(int32_t type, const Id& id) {
    VmPushNumber(L, type);
    push(id);
    VmPushString(L, "k");
    VmPushNumber(L, 1);
    return run("setobjectdata", 4);
  }
  Id makeBrush(double number) {
    if (number)
      VmPushNumber(L, number);
    else
      VmPushNil(L);
    VmPushNumber(L, 20);
    VmPushNumber(L, 10);
    const int base = VmGetTop(L) - 3;
    EXPECT_EQ(testcall::Call(L, "createbrush", 3), ERR_NONE);
    Id id{nullptr, number};
    if (!number) id.handle = VmToUserdata(L, base + 1);
    VmSetTop(L, base);
    return id;
  }
  static int noHandler(VmState*) { return 0; }

  // Calls the script text, "?" standing for the identifier (Nil when it is
  // an automatic one not made yet, which a make then sets).
  ErrorCode script(const std::string& text, Id* id) {
    scriptcall::Call call;
    scriptcall::CallParser parser(text);
    EXPECT_TRUE(parser.Parse(&call)) << text;
    VmSetTop(L, 0);
    for (const scriptcall::Arg& a : call.args)
      scriptcall::PushArg(L, a, [&](VmState*) {
        if (id->handle || id->number)
          push(*id);
        else
          VmPushNil(L);
      });
    for (char& c : call.name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ErrorCode e = testcall::Call(L, call.name.c_str(), static_cast<int>(call.args.size()));
    if (e == ERR_NONE && !id->handle && !id->number && VmGetTop(L) >= 1 &&
        VmType(L, 1) == VM_TYPE_LIGHTUSERDATA)
      id->handle = VmToUserdata(L, 1);
    VmSetTop(L, 0);
    return e;
  }
  double count(int32_t type) {
    VmPushNumber(L, type);
    VmPushNumber(L, 0);
    VmPushNumber(L, ATTRCOUNT);
    double n = -1;
    EXPECT_EQ(run("getattribute", 3, &n), ERR_NONE);
    return n;
  }
};

TEST_F(ObjectLifeTest, ABrushFreedWhileALayerShowsItIsGoneForTheScript) {
  for (double number : {0.0, 7.0}) {
    SCOPED_TRACE(number ? "numbered" : "automatic");
    const Id id = makeBrush(number);
    push(id);
    VmPushNumber(L, 5);
    VmPushNumber(L, 5);
    ASSERT_EQ(run("displaybrush", 3), ERR_NONE);
    ASSERT_TRUE(have(OBJTYPE_BRUSH, id));
    push(id);
    ASSERT_EQ(run("freebrush", 1), ERR_NONE);

    // The layer still shows the brush's pixels, but no command finds it.
    EXPECT_NE(At(10, 8), BACKGROUND);
    EXPECT_FALSE(have(OBJTYPE_BRUSH, id));
    bool among = true;
    EXPECT_EQ(listed(OBJTYPE_BRUSH, id, &among), 0);
    EXPECT_FALSE(among);
    if (id.handle) {
      EXPECT_EQ(typeOf(id.handle), -1);
    }
    EXPECT_EQ(setData(OBJTYPE_BRUSH, id), ERR_FINDARRAY);
  }
}

// An object freed while something else still uses it (the picture the
// display shows, the pointer it shows, a clip region that clips a layer)
// stays for that user alone: HaveObject does not find it, GetObjects does
// not list it, and GetAttribute's ATTRCOUNT counts what GetObjects lists.
TEST_F(ObjectLifeTest, AnObjectFreedWhileInUseIsNeitherFoundListedNorCounted) {
  ASSERT_EQ(CallWith("CreateBrush", {50, 8, 8, 0xFF0000}), ERR_NONE);
  const struct {
    const char* name;
    int32_t type;
    std::vector<const char*> makeAndUse;
    const char* free;
    ErrorCode notFound;
  } kinds[] = {
      {"background picture",
       OBJTYPE_BGPIC,
       {"CreateBGPic(?, 160, 120, $00FF00)", "DisplayBGPic(?)"},
       "FreeBGPic(?)",
       ERR_FINDBGPIC},
      {"pointer",
       OBJTYPE_POINTER,
       {"CreatePointer(?, #BRUSH, 50)", "SetPointer(?)"},
       "FreePointer(?)",
       ERR_FINDPOINTER},
      {"clip region",
       OBJTYPE_CLIPREGION,
       {"CreateClipRegion(?, #BOX, 0, 0, 40, 40)", "SetClipRegion(?)", "DisplayBrush(50, 4, 4)"},
       "FreeClipRegion(?)",
       ERR_FINDCLIPREGION},
  };
  for (const auto& k : kinds) {
    for (double number : {0.0, 3.0}) {
      SCOPED_TRACE(std::string(k.name) + (number ? " numbered" : " automatic"));
      Id id{nullptr, number};
      for (const char* text : k.makeAndUse) ASSERT_EQ(script(text, &id), ERR_NONE) << text;
      ASSERT_TRUE(have(k.type, id));
      const double before = count(k.type);
      ASSERT_EQ(script(k.free, &id), ERR_NONE);
      EXPECT_FALSE(have(k.type, id));
      bool among = true;
      const int listedNow = listed(k.type, id, &among);
      EXPECT_FALSE(among);
      EXPECT_EQ(listedNow, before - 1);
      EXPECT_EQ(count(k.type), listedNow);
      EXPECT_EQ(script(k.free, &id), id.handle ? ERR_FINDARRAY : k.notFound);
    }
  }
}

// AddMove adds to the move list its identifier names and makes one for a
// number or Nil; an automatic identifier that names no list (its list was
// cleared, or it is another object's) makes none, under any number.
TEST_F(ObjectLifeTest, AnAutomaticIdentifierOfNoMoveListMakesNone) {
  makeBrush(1);
  Id list{nullptr, 0};
  ASSERT_EQ(script("AddMove(?, #BRUSH, 1, 5, 5)", &list), ERR_NONE);
  ASSERT_NE(list.handle, nullptr);
  EXPECT_EQ(script("AddMove(?, #BRUSH, 1, 6, 6)", &list), ERR_NONE);
  bool among = false;
  EXPECT_EQ(listed(OBJTYPE_MOVELIST, list, &among), 1);
  EXPECT_TRUE(among);
  ASSERT_EQ(script("ClearMove(?)", &list), ERR_NONE);
  Id brush = makeBrush(0);
  for (Id* id : {&list, &brush}) {
    EXPECT_EQ(script("AddMove(?, #BRUSH, 1, 7, 7)", id), ERR_FINDARRAY);
    EXPECT_EQ(script("DoMove(?)", id), ERR_FINDARRAY);
  }
  EXPECT_EQ(listed(OBJTYPE_MOVELIST, list, &among), 0);
}

TEST_F(ObjectLifeTest, NoBrushIsMadeOverTheOneBeingDrawnInto) {
  makeBrush(9);
  makeBrush(10);
  VmPushNumber(L, 9);
  ASSERT_EQ(run("selectbrush", 1), ERR_NONE);
  // Every way of making brush 9 again is refused, and brush 9 stays as it is.
  VmPushNumber(L, 9);
  VmPushNumber(L, 60);
  VmPushNumber(L, 60);
  EXPECT_EQ(run("createbrush", 3), ERR_MODIFYABR);
  VmPushNumber(L, 10);
  VmPushNumber(L, 9);
  EXPECT_EQ(run("copybrush", 2), ERR_MODIFYABR);
  bool among = false;
  EXPECT_EQ(listed(OBJTYPE_BRUSH, Id{nullptr, 9}, &among), 2);
  VmPushNumber(L, OBJTYPE_BRUSH);
  VmPushNumber(L, 9);
  VmPushNumber(L, ATTRWIDTH);
  double width = 0;
  EXPECT_EQ(run("getattribute", 3, &width), ERR_NONE);
  EXPECT_EQ(width, 20);
  // Once drawing goes back to the display the number can be made again,
  // and it replaces the brush.
  ASSERT_EQ(run("endselect", 0), ERR_NONE);
  makeBrush(9);
  EXPECT_EQ(listed(OBJTYPE_BRUSH, Id{nullptr, 9}, &among), 2);
  VmPushNumber(L, 9);
  ASSERT_EQ(run("freebrush", 1), ERR_NONE);
  EXPECT_FALSE(have(OBJTYPE_BRUSH, Id{nullptr, 9}));
}

TEST_F(ObjectLifeTest, IntervalsAndTimeoutsAreObjects) {
  const struct {
    const char* make;
    const char* clear;
    int32_t type;
  } kinds[] = {{"setinterval", "clearinterval", OBJTYPE_INTERVAL},
               {"settimeout", "cleartimeout", OBJTYPE_TIMEOUT}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.make);
    for (double number : {0.0, 3.0}) {
      if (number)
        VmPushNumber(L, number);
      else
        VmPushNil(L);
      VmPushCClosure(L, noHandler, 0);
      VmPushNumber(L, 100000);
      const int base = VmGetTop(L) - 3;
      ASSERT_EQ(testcall::Call(L, k.make, 3), ERR_NONE);
      Id id{nullptr, number};
      if (!number) id.handle = VmToUserdata(L, base + 1);
      VmSetTop(L, base);

      EXPECT_TRUE(have(k.type, id));
      bool among = false;
      EXPECT_EQ(listed(k.type, id, &among), 1);
      EXPECT_TRUE(among);
      if (id.handle) {
        EXPECT_EQ(typeOf(id.handle), k.type);
      }
      EXPECT_EQ(setData(k.type, id), ERR_NONE);
      push(id);
      ASSERT_EQ(run(k.clear, 1), ERR_NONE);
      EXPECT_FALSE(have(k.type, id));
      EXPECT_EQ(setData(k.type, id), ERR_FINDARRAY);
    }
  }
}

TEST_F(ObjectLifeTest, ALayersDataIsFoundByItsPositionOrItsName) {
  Show(1, 10, 10, 0xFF0000, 0, 0);
  Show(2, 10, 10, 0x00FF00, 20, 0);
  ASSERT_EQ(CallWith("SetLayerName", {2, "Door"}), ERR_NONE);
  ASSERT_EQ(CallWith("SetObjectData", {OBJTYPE_LAYER, "door", "k", 5}), ERR_NONE);
  double value = 0;
  VmPushNumber(L, OBJTYPE_LAYER);
  VmPushNumber(L, 2);
  VmPushString(L, "k");
  ASSERT_EQ(run("getobjectdata", 3, &value), ERR_NONE);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(CallWith("HaveObjectData", {OBJTYPE_LAYER, 1, "k"}), ERR_NONE);
  EXPECT_EQ(results, std::vector<std::string>{std::to_string(0.0)});
  ASSERT_EQ(CallWith("CopyObjectData", {OBJTYPE_LAYER, "Door", OBJTYPE_LAYER, 1}), ERR_NONE);
  EXPECT_EQ(CallWith("HaveObjectData", {OBJTYPE_LAYER, 1, "k"}), ERR_NONE);
  EXPECT_EQ(results, std::vector<std::string>{std::to_string(1.0)});
  EXPECT_EQ(CallWith("ClearObjectData", {OBJTYPE_LAYER, "DOOR"}), ERR_NONE);
  EXPECT_EQ(CallWith("HaveObjectData", {OBJTYPE_LAYER, 2, "k"}), ERR_NONE);
  EXPECT_EQ(results, std::vector<std::string>{std::to_string(0.0)});
  // A name no layer has, and a position past the top.
  EXPECT_EQ(CallWith("SetObjectData", {OBJTYPE_LAYER, "window", "k", 1}), ERR_FINDLAYER);
  EXPECT_EQ(CallWith("SetObjectData", {OBJTYPE_LAYER, 3, "k", 1}), ERR_LAYERRANGE);
}

TEST_F(ObjectLifeTest, ANumberBeyondThirtyTwoBitsNamesNoOtherObject) {
  makeBrush(1);
  for (double number : {4294967297.0, 2147483648.0, -2147483649.0, 1e300}) {
    SCOPED_TRACE(number);
    VmPushNumber(L, number);
    VmPushNumber(L, 8);
    VmPushNumber(L, 8);
    EXPECT_EQ(run("createbrush", 3), ERR_OUTOFRANGE);
    VmPushNumber(L, number);
    EXPECT_EQ(run("freebrush", 1), ERR_OUTOFRANGE);
  }
  bool among = false;
  EXPECT_EQ(listed(OBJTYPE_BRUSH, Id{nullptr, 1}, &among), 1);
  EXPECT_TRUE(among);
  // The ends of the range are numbers like any other.
  for (double number : {2147483647.0, -2147483648.0}) {
    makeBrush(number);
    EXPECT_TRUE(have(OBJTYPE_BRUSH, Id{nullptr, number}));
  }
  // In an option table too: no brush at either end, nor brush 0, is the
  // texture of a display whose "texturebrush" is out of range.
  ASSERT_EQ(CallWith("CreateBrush", {0, 8, 8}), ERR_NONE);
  for (double number : {2147483648.0, 1e300, -2147483649.0, std::nan("")}) {
    SCOPED_TRACE(number);
    EXPECT_EQ(CallWith("CreateDisplay", {2, Value::Table({{"width", 32},
                                                          {"height", 32},
                                                          {"fillstyle", FILLTEXTURE},
                                                          {"texturebrush", number}})}),
              ERR_OUTOFRANGE);
    EXPECT_FALSE(have(OBJTYPE_DISPLAY, Id{nullptr, 2}));
  }
}

}  // namespace
