// The in-process player of the tests (see harness.h).
#include "tests/support/harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "display/context_private.h"
#include "display/display.h"
#include "display/event_private.h"
#include "draw/draw_private.h"
#include "libs/libs.h"
#include "media/media.h"
#include "plugins/plugins.h"
#include "runtime/context_private.h"
#include "runtime/player.h"
#include "runtime/runtime.h"
#include "runtime/runtime_private.h"
#include "text/text.h"
#include "tools/qmasm/qmasm.h"

namespace {

// Hands an assembled chunk to VmLoad in one piece. The first call passes every byte, and each
// later call returns nullptr with size 0, which ends the load. The vector is only pointed to, so
// it must outlive the VmLoad call.
struct ChunkReader {
  const std::vector<uint8_t>* bytes;
  bool done = false;
  static const char* Read(VmState*, void* data, size_t* size) {
    auto* r = static_cast<ChunkReader*>(data);
    if (r->done) {
      *size = 0;
      return nullptr;
    }
    r->done = true;
    *size = r->bytes->size();
    return reinterpret_cast<const char*>(r->bytes->data());
  }
};

// Calls the command below its arguments unprotected and keeps the error
// code it returned, which a protected call would not report; the last-error
// word is put back first, since calling this trampoline cleared it.
ErrorCode trampolineCode;
// The lastError value that Call saw before its protected call; trampoline writes it back before
// the command runs.
ErrorCode trampolineLastError;
int trampolineArgs;

int trampoline(VmState* L) {
  vmRun.lastError = trampolineLastError;
  // The results are left on the stack, and returning the stack's height passes each of them back
  // out through the protected call.
  trampolineCode = VmCall(L, trampolineArgs, VM_MULTRET);
  return VmGetTop(L);
}

}  // namespace

void PlayerHarness::SetErrorRaising(int on) {
  TagItem t[] = {{ATTR_RAISEERRORS, static_cast<uintptr_t>(on)}, {ATTR_DONE, 0}};
  SetGlobalAttrs(nullptr, t);
}

// Puts the global run words back to their start values. The constructor calls it before a state
// exists and the destructor after the state is freed, so a test neither inherits nor leaves them.
void PlayerHarness::ResetRunWords() {
  VmResetRunState();
  ResetErrorLocation();
  SetErrorArgString("");
  SetErrorArgNumber(0);
  SetErrorRaising(1);
  while (GetCallbackDepth() > 0) {
    TagItem t[] = {{ATTR_CALLBACKDEPTH, 0}, {ATTR_DONE, 0}};
    SetGlobalAttrs(nullptr, t);
  }
  vmExitValue = 0;
  vmLineHookDisabled = 0;
}

PlayerHarness::PlayerHarness() {
  ResetRunWords();
  L = VmOpenState();
  // When no state can be opened, L stays null and no library is opened; FreeRunState accepts a
  // null state.
  if (L == nullptr) return;
  VmRegisterBaseFunctions(L);
  // The libraries tests call commands of, opened as start-up opens them:
  // each with the globals table pushed and the stack emptied after it.
  for (ErrorCode (*open)(VmState*) :
       {OpenStringLibrary, OpenGraphicsLibrary, OpenSystemLibrary, OpenTextLibrary, OpenDosLibrary,
        OpenBrushLibrary, OpenBGPicLibrary, OpenAnimLibrary}) {
    VmPushValue(L, VM_GLOBALS_INDEX);
    // EXPECT rather than ASSERT, so a library that fails to open fails the test while the rest are
    // still opened.
    EXPECT_EQ(open(L), 0);
    VmSetTop(L, 0);
  }
}

PlayerHarness::~PlayerHarness() {
  FreeRunState(L);
  ResetRunWords();
}

// Frees the player libraries, the registries (also when L is null), the plug-in libraries, the
// state and then every plug-in. Only after all of that does it check that nothing is left, and it
// ends with fresh folder contexts.
void FreeRunState(VmState* L) {
  if (L != nullptr) FreePlayerLibraries(L);
  FreeRegistries(L);
  if (L != nullptr) {
    FreePluginLibraries(L);
    VmCloseState(L);
  }
  FreeAllPlugins();
  ExpectNoRunStateLeft();
  FreeFolderContexts();
  InitFolderContexts();
}

void ExpectNoRunStateLeft() {
  // Each check is an EXPECT, so one run reports every leftover at once, each with its own message.
  const RuntimeContext& r = runtimeContext;
  EXPECT_EQ(r.libraries, nullptr) << "command library left registered";
  EXPECT_EQ(r.objectTypes, nullptr) << "object list left registered";
  EXPECT_EQ(r.customErrors, nullptr) << "custom error left registered";
  EXPECT_EQ(r.hooks, nullptr) << "hook left";
  EXPECT_EQ(r.attrSetters, nullptr) << "attribute setter left";
  EXPECT_EQ(r.attrGetters, nullptr) << "attribute getter left";
  EXPECT_EQ(r.queueHead, nullptr) << "queued event left";
  EXPECT_TRUE(r.virtualFiles.empty()) << "virtual file left";
  EXPECT_TRUE(r.virtualFileRefs.empty()) << "virtual file reference left";
  const DisplayContext& d = displayContext;
  EXPECT_EQ(d.displayList.first, nullptr) << "display left";
  EXPECT_EQ(d.displayList.index, nullptr) << "display index left";
  EXPECT_EQ(d.currentDisplay, nullptr) << "current display left";
  EXPECT_EQ(d.bgpicList.first, nullptr) << "background picture left";
  EXPECT_EQ(d.bgpicList.index, nullptr) << "background picture index left";
  EXPECT_EQ(d.intervals.first, nullptr) << "interval left";
  EXPECT_EQ(d.timeouts.first, nullptr) << "time-out left";
  EXPECT_EQ(d.userTypes, nullptr) << "user event type left";
  EXPECT_TRUE(d.displayUserData.empty()) << "display handler data left";
  for (int32_t i = 0; i < GLOBAL_EVENT_NAMES; ++i) {
    EXPECT_EQ(d.globalHandler[i], VM_REF_NIL) << "global handler " << i << " left";
    EXPECT_EQ(d.globalUserData[i], VM_REF_NIL) << "global handler data " << i << " left";
  }
  EXPECT_EQ(drawContext.brushes.first, nullptr) << "brush left";
  EXPECT_EQ(drawContext.brushes.index, nullptr) << "brush index left";
  EXPECT_EQ(GetPluginList(), nullptr) << "plug-in left";
}

// Lays out trampoline, command and arguments, then calls trampoline protected. With arguments a b,
// pushing trampoline T and the looked-up command F gives a b T F. The insert at -4 makes F a b T,
// and the second makes T F a b, so T receives F and both arguments. The name is lowered first, so
// "Eval" finds "eval".
ErrorCode PlayerHarness::Call(const char* name, int nargs) {
  std::string lower(name);
  StrToLower(lower.data());
  VmPushCClosure(L, trampoline, 0);
  VmPushString(L, lower.c_str());
  VmGetTable(L, VM_GLOBALS_INDEX);
  VmInsert(L, -(nargs + 2));
  VmInsert(L, -(nargs + 2));
  trampolineCode = 0;
  trampolineLastError = vmRun.lastError;
  trampolineArgs = nargs;
  ErrorCode status = VmPCall(L, nargs + 1, VM_MULTRET, 0);
  // A failure of the protected call itself wins; otherwise the result is the code that the
  // command's own call returned.
  return status != 0 ? status : trampolineCode;
}

// Assembles the text, loads it as a chunk named "=test" and runs it with no arguments and no
// results. An assembly error adds a test failure, is copied to asmError when given, and gives -1.
ErrorCode PlayerHarness::Run(const std::string& text, std::string* asmError) {
  std::vector<uint8_t> chunk;
  std::string error;
  // #NAME operands take the values of the constants of the libraries this
  // harness opened, as the running script would find them.
  VmState* state = L;
  auto lookup = [state](const std::string& name, qmasm::NamedValue* value) {
    const char* text = nullptr;
    double number = 0;
    if (!VmFindConstant(state, name.c_str(), &text, &number)) return false;
    value->isText = text != nullptr;
    value->text = text != nullptr ? text : "";
    value->number = number;
    return true;
  };
  if (!qmasm::AssembleChunk(text, &chunk, &error, lookup)) {
    if (asmError != nullptr) *asmError = error;
    ADD_FAILURE() << "qmasm: " << error;
    return -1;
  }
  ChunkReader reader{&chunk};
  ErrorCode err = VmLoad(L, ChunkReader::Read, &reader, "=test");
  if (err != 0) return err;
  return VmPCall(L, 0, 0, 0);
}

ErrorCode PlayerHarness::RunCapture(const std::string& text, std::string* out) {
  // Flushing before the capture keeps earlier buffered output out of it, and flushing after keeps
  // the script's buffered output in it.
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  ErrorCode err = Run(text);
  std::fflush(stdout);
  *out = ::testing::internal::GetCapturedStdout();
  return err;
}
