// Every command that copies an object of one kind onto another, asked to
// copy an object onto itself, written as a script writes it: with the
// object's number, and with the automatic identifier that its make gave
// back. Each must refuse the pair with "Wrong usage" and leave the object
// as it was; the next object made must come out whole. (Freeing the target
// before reading the source would free the object the copy then reads.)
#include <gtest/gtest.h>

#include <string>

#include "engine/engine.h"
#include "draw/draw.h"
#include "media/media.h"
#include "tests/support/harness.h"
#include "tests/support/script_call.h"

namespace {

using scriptcall::Arg;
using scriptcall::Call;
using scriptcall::CallParser;

// One copy: the calls that make the object (the last one makes it, "?"
// standing for the identifier under test, a number or Nil), the copy with
// "?" for both identifiers, and the object's type for HaveObject.
struct Copy {
  const char* name;
  std::vector<const char*> make;
  const char* copy;
  const char* type;
};

const Copy COPIES[] = {
    {"CopyBrush", {"CreateBrush(?, 8, 8, $FF0000)"}, "CopyBrush(?, ?)", "BRUSH"},
    {"ConvertToBrush", {"CreateBrush(?, 8, 8, $FF0000)"}, "ConvertToBrush(#BRUSH, ?, ?)", "BRUSH"},
    {"GetBrushLink", {"CreateBrush(?, 8, 8, $FF0000)"}, "GetBrushLink(?, #BRUSH, ?)", "BRUSH"},
    {"CreateBorderBrush",
     {"CreateBrush(?, 8, 8, $FF0000)"},
     "CreateBorderBrush(?, ?, $FFFFFF)",
     "BRUSH"},
    {"CreateShadowBrush", {"CreateBrush(?, 8, 8, $FF0000)"}, "CreateShadowBrush(?, ?, 0)", "BRUSH"},
    {"CopyBGPic", {"CreateBGPic(?, 8, 8, $00FF00)"}, "CopyBGPic(?, ?)", "BGPIC"},
    {"CopyTextObject", {"CreateTextObject(?, \"Hi\")"}, "CopyTextObject(?, ?)", "TEXTOBJECT"},
    {"CopyAnim",
     {"CreateBrush(100, 16, 8, $0000FF)", "CreateAnim(?, 100, 8, 8, 2, 2)"},
     "CopyAnim(?, ?)",
     "ANIM"},
    {"CopySample", {"CreateSample(?, {0, 50, 100, 50}, 8000)"}, "CopySample(?, ?)", "SAMPLE"},
    {"CopySprite",
     {"CreateBrush(100, 16, 8, $0000FF)", "CreateSprite(?, #BRUSH, 100)"},
     "CopySprite(?, ?)",
     "SPRITE"},
    {"CopyPath", {"StartPath(?)"}, "CopyPath(?, ?)", "VECTORPATH"},
};

class CopyOntoItself : public ::testing::Test {
 protected:
  PlayerHarness p;
  VmState* L = p.L;
  bool automaticId = false;
  void* handle = nullptr;  // the automatic identifier, once made

  void SetUp() override {
    // The libraries beyond the harness's own that have copy commands.
    for (ErrorCode (*open)(VmState*) :
         {OpenSoundLibrary, OpenSpriteLibrary, OpenVectorGraphicsLibrary}) {
      VmPushValue(L, VM_GLOBALS_INDEX);
      ASSERT_EQ(open(L), 0);
      VmSetTop(L, 0);
    }
  }

  void pushId(VmState* S) {
    if (automaticId && handle)
      VmPushLightUserdata(S, handle);
    else if (automaticId)
      VmPushNil(S);
    else
      VmPushNumber(S, 1);
  }

  // Calls the script text; a make with an automatic identifier keeps the
  // identifier it gives back.
  ErrorCode run(const std::string& text) {
    Call call;
    CallParser parser(text);
    EXPECT_TRUE(parser.Parse(&call)) << text;
    VmSetTop(L, 0);
    std::string unknown;
    for (const Arg& a : call.args)
      scriptcall::PushArg(
          L, a, [this](VmState* S) { pushId(S); }, &unknown);
    EXPECT_EQ(unknown, "") << text;
    ErrorCode e = p.Call(call.name.c_str(), static_cast<int>(call.args.size()));
    if (e == ERR_NONE && automaticId && !handle && VmGetTop(L) >= 1 &&
        VmType(L, -1) == VM_TYPE_LIGHTUSERDATA)
      handle = VmToUserdata(L, -1);
    VmSetTop(L, 0);
    return e;
  }

  bool have(const char* type) {
    const char* text = nullptr;
    double number = 0;
    EXPECT_TRUE(VmFindConstant(L, type, &text, &number)) << type;
    VmSetTop(L, 0);
    VmPushNumber(L, number);
    pushId(L);
    EXPECT_EQ(p.Call("HaveObject", 2), ERR_NONE);
    bool found = VmToNumber(L, -1) != 0;
    VmSetTop(L, 0);
    return found;
  }
};

TEST_F(CopyOntoItself, EveryCopyRefusesTheSameObjectNumberedOrAutomatic) {
  for (bool automatic : {false, true}) {
    for (const Copy& c : COPIES) {
      SCOPED_TRACE(std::string(c.name) + (automatic ? " with an automatic id" : " with a number"));
      automaticId = automatic;
      handle = nullptr;
      for (const char* make : c.make) ASSERT_EQ(run(make), ERR_NONE) << make;
      ASSERT_TRUE(!automatic || handle != nullptr);
      EXPECT_EQ(run(c.copy), ERR_WRONGUSAGE);
      EXPECT_TRUE(have(c.type));
      // What the copy's free would have broken shows in the next make.
      EXPECT_EQ(run("CreateBrush(Nil, 4, 4, $FFFFFF)"), ERR_NONE);
      EXPECT_EQ(run("CreateTextObject(Nil, \"after\")"), ERR_NONE);
      EXPECT_EQ(run(c.copy), ERR_WRONGUSAGE) << "refused again";
      EXPECT_TRUE(have(c.type));
    }
  }
}

}  // namespace
