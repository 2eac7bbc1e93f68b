// Calling values: entering script frames, running built-in commands under
// the command calling convention (result counts, error codes, label
// subroutines), the error policy around a failing command (RaiseOnError
// handler, CALLCATCH capture), the call trace, hooks and the run state
// (gosub stack, last error, quit flag) that belongs to them.
//
// Invariant: a call record is pushed by VmPrepareCall and popped only by
// VmPostCall or by a protected call's recovery, so that records and frames
// always nest; the nested built-in depth counts VmCallValue frames only.
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "engine/vmcore.h"
#include "engine/engine_private.h"
#include "platform/linux/platform.h"

VmRunState vmRun = {-1, 0, 0, 0, 0, 0, 0, nullptr};
VmGosubStack vmGosub;
VmCommandCallSlot vmCommandCallSlot = nullptr;

namespace {

// Nested VmCallValue depth: reaching this raises 1135 ...
constexpr int MAXCCALLS = VM_MAXCCALLS;
// ... and past this (while that error unwinds) 1135 is thrown at once.
constexpr int MAXCCALLS_HARD = MAXCCALLS + (MAXCCALLS >> 3) - 1;

// Longest command name shown by the call trace.
constexpr size_t TRACE_NAME_MAX = 127;

// Runs a built-in command. A C++ allocation failure inside it (or a size
// beyond what a container can hold) ends the command as error 1000, as if
// it had returned that code: it then passes the same capture and handler
// policy as any failing command, and what the command owned through RAII
// has been freed by the unwind. Commands whose memory comes from the VM
// raise 1000 themselves; this is the one place that catches the C++ kind.
[[gnu::always_inline]] inline int runCommand(VmState* L, VmCommandFunction f) {
  try {
    int r;
    if (!vmCommandCallSlot || !vmCommandCallSlot(L, f, &r)) r = f(L);
    return r;
  } catch (const std::bad_alloc&) {
    return ERR_MEM;
  } catch (const std::length_error&) {
    return ERR_MEM;
  }
}

// Replaces a non-function value by its __call handler, inserted below the
// arguments; returns the (possibly moved) function slot.
VmValue* tryFuncTM(VmState* L, VmValue* func) {
  const VmValue* tm = VmGetEventHandler(L, func, VM_TM_CALL);
  if (tm->tag != VM_TFUNCTION) VmTypeError(L, func, ERR_FUNCDECLA, "()");
  VmValue h = *tm;
  ptrdiff_t funcr = VmSaveStack(L, func);
  VmEnsureStack(L, 1);
  func = VmRestoreStack(L, funcr);
  for (VmValue* p = L->top; p > func; p--) *p = p[-1];
  L->top++;
  *func = h;
  return func;
}

// Collects the arguments beyond the fixed parameters of p into a table
// (keys 0, 1, ... and "n") placed right after the fixed parameters. The
// table is made at its final size (keys 1 and up in the list part, key 0
// and "n" in the two fields), and the collector is stepped once it is in
// place, as after every other table the running code makes: a loop whose
// only allocation is such a call would otherwise never collect.
//
// A function whose code keeps the table in its register (argsinframe)
// takes the table of the last such frame when that frame has ended (the
// new frame's call record is at or below its index: every record above
// has been left since) and it has the size wanted; nothing can hold that
// table then. Its own table is then the one kept.
void adjustVarargs(VmState* L, const VmPrototype* p, VmValue* base) {
  const int nfixargs = p->numparams;
  int actual = static_cast<int>(L->top - base);
  for (; actual < nfixargs; actual++) VmSetNil(L->top++);
  int extra = actual - nfixargs;
  const VmValue* args = L->top - extra;
  VmTable* t = nullptr;
  if (p->argsinframe) {
    VmVarargSpare& spare = VmG(L)->varargspare;
    const ptrdiff_t level = L->ci - L->base_ci + 1;
    if (spare.table != nullptr && spare.thread == L && level <= spare.level &&
        VmRefillVarargTable(L, spare.table, args, extra))
      t = spare.table;
    else
      VmForgetVarargTable(L);
    if (t == nullptr) t = VmCreateVarargTable(L, args, extra);
    spare = VmVarargSpare{t, L, level};
  } else {
    t = VmCreateVarargTable(L, args, extra);
  }
  VmValue tv;
  VmSetTable(&tv, t);
  L->top -= extra;
  *L->top++ = tv;
  VmCheckGC(L);
}

// Steps the collector after a built-in command has returned its results
// (they lie below the top, so they are kept): the strings and tables a
// command makes count like those the running code makes. A finaliser run
// by the collection is a command call of its own; the error words of the
// command that just ran are kept for the code that reads them next.
}  // namespace

[[gnu::noinline]] void VmCollectAfterCommand(VmState* L) {
  ErrorCode lastError = vmRun.lastError;
  ErrorCode caught = vmCaughtError;
  VmCollectGarbage(L);
  vmRun.lastError = lastError;
  vmCaughtError = caught;
}

namespace {

// The name of a command for the call trace, or null when unknown.
const char* commandName(VmState* L) {
  VmDebugInfo ar;
  if (!VmGetStack(L, 0, &ar)) return nullptr;
  VmGetInfo(L, "n", &ar);
  return ar.name;
}

[[gnu::noinline]] void traceCall(VmState* L, VmValue* func) {
  const char* name = commandName(L);
  int nargs = static_cast<int>(L->top - (func + 1));
  char buf[TRACE_NAME_MAX + 1];
  if (name != nullptr) {
    std::snprintf(buf, sizeof buf, "%s", name);
    DebugPrintf("Now calling %s()", buf);
  } else if (nargs == 2 && func[2].tag == VM_TSTRING) {
    std::snprintf(buf, sizeof buf, "%s", VmStringData(VmStringOf(&func[2])));
    DebugPrintf("Now trying to find metamethod %s()", buf);
  } else {
    DebugPrintf("Now calling <unknown>()");
  }
  DebugPrintf(" with arguments ");
  for (int i = 1; i <= nargs; i++) {
    const VmValue* o = func + i;
    switch (o->tag) {
      case VM_TNIL:
        DebugPrintf("#%d=(NIL) ", i);
        break;
      case VM_TNUMBER:
        DebugPrintf("#%d=(NUMBER)%g ", i, o->value.n);
        break;
      case VM_TSTRING:
        DebugPrintf("#%d=(STRING)\"%s\" ", i, VmStringData(VmStringOf(o)));
        break;
      case VM_TTABLE:
        DebugPrintf("#%d=(TABLE)%p ", i, static_cast<void*>(o->value.gc));
        break;
      case VM_TFUNCTION:
        DebugPrintf("#%d=(FUNCPTR)%p ", i, static_cast<void*>(o->value.gc));
        break;
      default:
        DebugPrintf("#%d=(INTERNAL)%d ", i, static_cast<int>(o->tag));
        break;
    }
  }
  DebugPrintf("\n");
}

void pushRaw(VmState* L, const VmValue* v) {
  VmEnsureStack(L, 1);
  *L->top++ = *v;
}

void pushNumberRaw(VmState* L, double n) {
  VmEnsureStack(L, 1);
  VmSetNumber(L->top++, n);
}

void pushTextRaw(VmState* L, const char* s) {
  VmEnsureStack(L, 1);
  VmSetString(L->top, VmNewString(L, s, std::strlen(s)));
  L->top++;
}

// Runs the RaiseOnError handler for a command's error code; 0 when the
// handler completed (the command then counts as having returned nothing),
// else the handler's own error.
[[gnu::noinline]] ErrorCode runErrorHandler(VmState* L, ErrorCode code) {
  vmRun.handlerRunning = 1;
  // The handler is told where this error happened, never the place an
  // earlier one left behind.
  if (!VmHandsOnCaughtError(L, code)) ResetErrorLocation();
  RecordErrorLocation(L);
  char message[ERROR_ARG_MAX + 1];
  GetErrorText(code, message, sizeof message);
  char function[sizeof vmErrorLocation.function];
  std::snprintf(function, sizeof function, "%s", vmErrorLocation.function);
  int line = vmErrorLocation.line;
  VmValue* top = L->top;
  if (L->ci->top < top + 5) {
    VmEnsureStack(L, 5);
    top = L->top;
    L->ci->top = top + 5;
  }
  const VmValue* registry = &VmG(L)->registry;
  pushRaw(L, registry->tag == VM_TTABLE ? VmTableGetNum(VmTableOf(registry), vmRun.handlerRef)
                                        : &vmNilValue);
  pushNumberRaw(L, code);
  pushTextRaw(L, message);
  pushTextRaw(L, function);
  pushNumberRaw(L, line);
  StepCallbackDepth(1);
  ErrorCode status = VmPCall(L, 4, 0, 0);
  StepCallbackDepth(0);
  // A handler that failed hands its own error on, to be reported where it
  // happened inside the handler; one that completed leaves no error.
  if (status == 0) ResetErrorLocation();
  vmRun.handlerRunning = 0;
  return status;
}

}  // namespace

void VmSetCommandCallSlot(VmCommandCallSlot slot) { vmCommandCallSlot = slot; }
bool VmCommandCallSlotSet() { return vmCommandCallSlot != nullptr; }

int VmErrorHandlerEnabled() {
  return vmRun.handlerRef != -1 && GetErrorRaising() && GetCallbackDepth() == 0 &&
         !vmRun.handlerRunning && !vmRun.handlerSuppressed;
}

void VmResetRunState() {
  vmRun = VmRunState{-1, 0, 0, 0, 0, 0, 0, nullptr};
  vmGosub.count = 0;
  vmGosub.jumpDistance = 0;
}

int VmGetCallPosition(VmState* L) {
  // The record below the running command's is the calling script frame,
  // whose saved position is just past its CALL.
  const VmCallInfo* caller = L->ci - 1;
  if (L->ci == L->base_ci || (caller->state & VM_CI_C) || !(caller->state & VM_CI_SAVEDPC))
    return 0;
  return static_cast<int>(caller->savedpc - VmCiFunc(caller)->l.p->exec);
}
void VmSetJumpDistance(int distance) { vmGosub.jumpDistance = distance; }
int VmGetGosubDepth() { return vmGosub.count; }

void VmSetGatedHook(VmState* L, VmHook fn) {
  VmSetHook(L, fn, VM_MASK_LINE, 0);
  if (fn != nullptr) L->hookgated = 1;
}

void VmCallHook(VmState* L, int event, int line) {
  if (L->hook == nullptr || !L->allowhook) return;
  ptrdiff_t top = VmSaveStack(L, L->top);
  ptrdiff_t citop = VmSaveStack(L, L->ci->top);
  VmEnsureStack(L, VM_MINSTACK);
  if (L->ci->top < L->top + VM_MINSTACK) L->ci->top = L->top + VM_MINSTACK;
  VmDebugInfo ar{};
  ar.event = event;
  ar.currentline = line;
  ar.i_ci = static_cast<int>(L->ci - L->base_ci);
  int status = 0;
  L->allowhook = 0;
  L->hook(L, &ar, &status, line);
  L->allowhook = 1;
  L->ci->top = VmRestoreStack(L, citop);
  L->top = VmRestoreStack(L, top);
  if (vmRun.quit) VmThrow(L, ERR_USERABORT);
  // An error the hook met (the event poll's: a display whose server went
  // away, memory that ran out) is reported at the script line it stopped,
  // in no function: it came between two instructions.
  if (status != 0) VmRaiseBetweenInstructions(L, status);
}

namespace {

// What a built-in command's call comes to once the command returned r
// (the rest of callBuiltin): a label result, results from *first, or an
// error code in *err (captured, or passed to the RaiseOnError handler).
[[gnu::always_inline]] inline VmCallOutcome builtinOutcome(VmState* L, int r, ErrorCode* err,
                                                           bool capture, VmValue** first) {
  if (r == -1 || r == -2) {
    *first = L->top;
    return r == -1 ? VM_CALLED_LABEL_NEXT : VM_CALLED_LABEL_AGAIN;
  }
  if (r >= 0 && r <= 999) {
    // A command cannot hand back more values than it has on its frame.
    int avail = static_cast<int>(L->top - L->base);
    if (r > avail) r = avail;
    if (capture) {
      VmEnsureStack(L, 1);
      VmValue* res = L->top - r;
      for (VmValue* p = L->top; p > res; p--) *p = p[-1];
      VmSetNumber(res, 0);
      L->top++;
      r++;
    }
    *first = L->top - r;
    return VM_CALLED_BUILTIN;
  }
  // An error code.
  ErrorCode code = r;
  if (capture) {
    VmEnsureStack(L, 1);
    VmSetNumber(L->top++, code);
    *first = L->top - 1;
    return VM_CALLED_BUILTIN;
  }
  // End's code is the run's end, not an error: a handler that took it would
  // let the script run on past End and lose its exit value.
  if (code != ERR_USERABORT && VmErrorHandlerEnabled()) code = runErrorHandler(L, code);
  *err = code;
  *first = L->top;
  return VM_CALLED_BUILTIN;
}

// Runs the built-in command in func (a built-in closure), its arguments
// above it up to the top: VmPrepareCall for a built-in.
[[gnu::always_inline]] inline VmCallOutcome callBuiltin(VmState* L, VmValue* func, ErrorCode* err,
                                                        bool capture, VmValue** first) {
  *err = 0;
  VmClosure* cl = VmClosureOf(func);
  ptrdiff_t funcr = VmSaveStack(L, func);
  VmEnsureStack(L, VM_MINSTACK);
  func = VmRestoreStack(L, funcr);
  VmCallInfo* ci = VmNextCallInfo(L);
  L->base = ci->base = func + 1;
  ci->top = L->top + VM_MINSTACK;
  ci->savedpc = nullptr;
  ci->tailcalls = 0;
  ci->state = VM_CI_C;
  if (L->hookmask & VM_MASK_CALL) VmCallHook(L, VM_HOOK_CALL, -1);
  if (vmRun.debugOutput && !vmRun.debugDisabled && !vmRun.quit)
    traceCall(L, VmRestoreStack(L, funcr));
  VmCommandFunction f = cl->c.f;
  if (f != vmRun.getLastError) vmRun.lastError = 0;
  vmCaughtError = 0;
  int r = runCommand(L, f);
  if (__builtin_expect(VmG(L)->nblocks >= VmG(L)->GCthreshold, 0)) VmCollectAfterCommand(L);
  return builtinOutcome(L, r, err, capture, first);
}

// VmPostCall: the results from first up to the top move to the function
// slot of the record on top, padded with nil to wanted (-1: all), and the
// record is popped.
[[gnu::always_inline]] inline void postCall(VmState* L, int wanted, VmValue* first) {
  if (L->hookmask & VM_MASK_RETURN) {
    ptrdiff_t fr = VmSaveStack(L, first);
    VmCallHook(L, VM_HOOK_RETURN, -1);
    first = VmRestoreStack(L, fr);
  }
  // Return positions of label subroutines die with their frame.
  if (vmGosub.count > 0) {
    int32_t level = static_cast<int32_t>(L->ci - L->base_ci);
    while (vmGosub.count > 0 && vmGosub.entries[vmGosub.count - 1].level >= level) vmGosub.count--;
  }
  VmValue* res = L->ci->base - 1;
  L->ci--;
  L->base = L->ci->base;
  VmValue* top = L->top;
  // A command's results were pushed moments before: copied field by field.
  while (wanted != 0 && first < top) {
    VmCopyValue(res++, first++);
    wanted--;
  }
  while (wanted-- > 0) VmSetNil(res++);
  L->top = res;
}

}  // namespace

VmCallOutcome VmCallCommand(VmState* L, VmValue* func, int nresults, bool capture) {
  ErrorCode err;
  VmValue* first;
  VmCallOutcome outcome = callBuiltin(L, func, &err, capture, &first);
  if (outcome != VM_CALLED_BUILTIN) return outcome;
  if (err != 0) {
    RaiseCommandError(L, err);
    first = L->top;
  }
  postCall(L, nresults, first);
  return outcome;
}

int VmRunCommand(VmState* L, VmCommandFunction f) { return runCommand(L, f); }

VmCallOutcome VmFinishCommand(VmState* L, int r, int nresults, bool capture) {
  ErrorCode err = 0;
  VmValue* first;
  VmCallOutcome outcome = builtinOutcome(L, r, &err, capture, &first);
  if (outcome != VM_CALLED_BUILTIN) return outcome;
  if (err != 0) {
    RaiseCommandError(L, err);
    first = L->top;
  }
  postCall(L, nresults, first);
  return outcome;
}

VmCallOutcome VmPrepareCall(VmState* L, VmValue* func, ErrorCode* err, bool capture,
                            VmValue** first) {
  *err = 0;
  if (func->tag != VM_TFUNCTION) func = tryFuncTM(L, func);
  VmClosure* cl = VmClosureOf(func);
  if (cl->isC) return callBuiltin(L, func, err, capture, first);
  ptrdiff_t funcr = VmSaveStack(L, func);
  VmPrototype* p = cl->l.p;
  if (p->exec == nullptr) VmPrepareExec(L, p);
  VmEnsureStack(L, p->maxstacksize + 1);
  func = VmRestoreStack(L, funcr);
  VmValue* base = func + 1;
  if (!p->is_vararg) {
    if (L->top > base + p->numparams) L->top = base + p->numparams;
  } else {
    adjustVarargs(L, p, base);
    func = VmRestoreStack(L, funcr);
    base = func + 1;
  }
  VmCallInfo* ci = VmNextCallInfo(L);
  L->base = ci->base = base;
  ci->top = base + p->maxstacksize;
  ci->savedpc = p->exec;
  ci->tailcalls = 0;
  ci->state = VM_CI_SAVEDPC;
  for (VmValue* st = L->top; st < ci->top; st++) VmSetNil(st);
  L->top = ci->top;
  if (L->hookmask & VM_MASK_CALL) {
    ci->savedpc++;  // the hook sees the first instruction as current
    VmCallHook(L, VM_HOOK_CALL, -1);
    L->ci->savedpc--;
  }
  return VM_CALLED_SCRIPT;
}

void VmPostCall(VmState* L, int wanted, VmValue* first) { postCall(L, wanted, first); }

ErrorCode VmCallValue(VmState* L, VmValue* func, int nresults) {
  if (++L->nCcalls >= MAXCCALLS) {
    if (L->nCcalls == MAXCCALLS)
      VmRaiseError(L, ERR_STACK);
    else if (L->nCcalls > MAXCCALLS_HARD)
      VmThrow(L, ERR_STACK);
  }
  ErrorCode err = 0;
  VmValue* first = nullptr;
  VmCallOutcome outcome = VmPrepareCall(L, func, &err, false, &first);
  if (outcome == VM_CALLED_SCRIPT)
    first = VmExecute(L);
  else if (outcome != VM_CALLED_BUILTIN)
    first = L->top;  // a label result means nothing outside the interpreter
  VmPostCall(L, nresults, first);
  L->nCcalls--;
  return err;
}
