// The debug interface: hooks, call levels, function information, local
// variables, the short form of a source name, and the names of values and
// called functions found by symbolic execution of the calling code.
//
// Invariant: nothing here writes to a frame except VmSetLocal, and the
// symbolic execution only reads instructions below the given position, so
// inspecting a level never changes what the interpreter will do next.
#include <cstdio>
#include <cstring>

#include "engine/vmcore.h"
#include "engine/engine_private.h"
#include "platform/linux/platform.h"

namespace {

// At most 59 characters plus the terminator are written by shortSource; each of its three forms
// stays within this size.
constexpr size_t SHORT_SRC = 60;        // size of VmDebugInfo::short_src
// A long "@" name becomes "..." followed by its last 52 characters, 55 in all.
constexpr size_t SHORT_FILE_TAIL = 52;  // "@" names keep their last 52 characters
// The quoted form is at most 9 + 43 + 3 + 2 = 57 characters: the opening `[string "`, the text,
// "..." and the closing `"]`.
constexpr size_t SHORT_STRING = 43;     // first line of a source text

// Whether an instruction writes register A (and only A).
bool writesA(VmOpcode op) {
  // Only the opcodes that findSetReg does not handle itself are looked up here.
  switch (op) {
    case OP_MOVE:
    case OP_LOADCONST:
    case OP_LOADNUM:
    case OP_GETUPVAL:
    case OP_GETGLOBAL:
    case OP_GETTABLE:
    case OP_NEWTABLE:
    case OP_ADD:
    case OP_SUB:
    case OP_MUL:
    case OP_DIV:
    case OP_INTDIV:
    case OP_MOD:
    case OP_SHL:
    case OP_SHR:
    case OP_BITOR:
    case OP_BITAND:
    case OP_BITXOR:
    case OP_POW:
    case OP_NEG:
    case OP_NOT:
    case OP_BITNOT:
    case OP_CONCAT:
    case OP_TESTSET:
    case OP_CLOSURE:
    case OP_FORLOOP:
      return true;
    default:
      return false;
  }
}

// The index of the last instruction before lastpc that set register reg,
// or -1 when that is unknown (set in conditional code, or never).
int findSetReg(const VmPrototype* p, int lastpc, int reg) {
  // The scan runs forward up to lastpc and keeps the last write to reg. A write inside a region
  // that a forward jump skips gives -1, because it may not have run. For example, a JUMP at pc 3
  // with sJ 2 targets 6, so a MOVE to reg at pc 4 gives -1, while one at pc 7 gives 7.
  int setreg = -1;
  int jmptarget = 0;  // code before this position is reached by a jump
  for (int pc = 0; pc < lastpc && pc < p->sizecode; pc++) {
    Instruction i = p->code[pc];
    VmOpcode op = GET_OPCODE(i);
    int a = GETARG_A(i);
    bool change = false;
    switch (op) {
      case OP_LOADNIL:
        change = a <= reg && reg <= GETARG_B(i);
        break;
      case OP_CALL:
      case OP_TAILCALL:
      case OP_CALLCATCH:
      case OP_TAILCALLCATCH:
        // A call overwrites every register from A upward with its frame and results.
        change = reg >= a;
        break;
      case OP_ITERLOOP:
        // The loop writes its variables from A + 2 upward.
        change = reg >= a + 2;
        break;
      case OP_SELF:
      case OP_ITERPREP:
        change = reg == a || reg == a + 1;
        break;
      case OP_JUMP: {
        int dest = pc + 1 + GETARG_sJ(i);
        // Only forward jumps that land at or before lastpc widen the skipped region.
        if (pc < dest && dest <= lastpc && dest > jmptarget) jmptarget = dest;
        break;
      }
      default:
        // An opcode number out of range counts as writing nothing.
        change = op < VM_NUM_OPCODES && writesA(op) && reg == a;
        break;
    }
    // A LOADNUM with C set is treated as skipping the next instruction, so a write at pc + 1
    // counts as conditional.
    if (op == OP_LOADNUM && GETARG_C(i) && pc + 2 > jmptarget) jmptarget = pc + 2;
    if (change) setreg = pc < jmptarget ? -1 : pc;
  }
  return setreg;
}

// Gives a name only when the RK operand is a constant index within sizek that holds a string.
const char* constantName(const VmPrototype* p, int rk) {
  if (VmIsK(rk) && VmIndexK(rk) < p->sizek && p->k[VmIndexK(rk)].tag == VM_TSTRING)
    return VmStringData(VmStringOf(&p->k[VmIndexK(rk)]));
  return nullptr;
}

const char* getObjName(VmState* L, VmCallInfo* ci, int stackpos, const char** name, int depth) {
  // The depth cap bounds the chain of MOVEs followed below.
  if (!VmCiIsScript(ci) || depth > 16) return nullptr;
  const VmPrototype* p = VmCiFunc(ci)->l.p;
  int pc = VmCurrentPc(L, ci);
  if (pc < 0) return nullptr;
  *name = VmGetLocalName(p, stackpos + 1, pc);
  if (*name != nullptr) return "local";
  int setpc = findSetReg(p, pc, stackpos);
  if (setpc < 0) return nullptr;
  Instruction i = p->code[setpc];
  switch (GET_OPCODE(i)) {
    case OP_GETGLOBAL: {
      int g = GETARG_Bx(i);
      if (g < p->sizek && p->k[g].tag == VM_TSTRING) {
        *name = VmStringData(VmStringOf(&p->k[g]));
        return "global";
      }
      break;
    }
    case OP_MOVE: {
      int a = GETARG_A(i);
      int b = GETARG_B(i);
      // Only a copy from a lower register is followed, so each step of the recursion goes
      // downward.
      if (b < a) return getObjName(L, ci, b, name, depth + 1);
      break;
    }
    case OP_GETTABLE:
      if ((*name = constantName(p, GETARG_C(i))) != nullptr) return "field";
      break;
    case OP_SELF:
      if ((*name = constantName(p, GETARG_C(i))) != nullptr) return "method";
      break;
    default:
      break;
  }
  *name = nullptr;
  return nullptr;
}

void shortSource(char* out, const char* source) {
  size_t len = std::strlen(source);
  // Three forms: "=name" is cut to 59 characters; "@file" keeps its tail; any other source shows
  // its first line quoted.
  if (source[0] == '=') {
    std::snprintf(out, SHORT_SRC, "%.59s", source + 1);
  } else if (source[0] == '@') {
    const char* file = source + 1;
    size_t flen = len - 1;
    // A 70-character file name becomes "..." and its last 52 characters.
    if (flen > SHORT_FILE_TAIL)
      std::snprintf(out, SHORT_SRC, "...%s", file + flen - SHORT_FILE_TAIL);
    else
      std::snprintf(out, SHORT_SRC, "%s", file);
  } else {
    size_t line = std::strcspn(source, "\r\n");
    size_t n = line < SHORT_STRING ? line : SHORT_STRING;
    // The text is marked cut when the first line is longer than 43 characters or more lines
    // follow.
    bool cut = source[n] != '\0';
    std::snprintf(out, SHORT_SRC, "[string \"%.*s%s\"]", static_cast<int>(n), source,
                  cut ? "..." : "");
  }
}

void funcInfo(VmDebugInfo* ar, const VmValue* func) {
  const VmClosure* cl = VmClosureOf(func);
  if (cl->isC) {
    ar->source = "=[C]";
    ar->linedefined = -1;
    ar->what = "C";
  } else {
    const VmPrototype* p = cl->l.p;
    ar->source = p->source != nullptr ? VmStringData(p->source) : "=?";
    ar->linedefined = p->lineDefined;
    ar->what = p->lineDefined == 0 ? "main" : "Quillmere";
  }
  shortSource(ar->short_src, ar->source);
}

// Describes a level lost to tail calls: there is no function, name or line.
void tailInfo(VmDebugInfo* ar) {
  ar->name = nullptr;
  ar->namewhat = "";
  ar->what = "tail";
  ar->linedefined = -1;
  ar->currentline = -1;
  ar->source = "=(tail call)";
  shortSource(ar->short_src, ar->source);
  ar->nups = 0;
}

}  // namespace

int VmCurrentPc(VmState* L, VmCallInfo* ci) {
  if (!VmCiIsScript(ci) || ci->savedpc == nullptr) return -1;
  const VmPrototype* p = VmCiFunc(ci)->l.p;
  // The saved position points past the running instruction: savedpc at exec + 5 gives pc 4.
  // Built-in levels and levels without a saved position give -1.
  return static_cast<int>(ci->savedpc - p->exec) - 1;
}

int VmCurrentLine(VmState* L, VmCallInfo* ci) {
  int pc = VmCurrentPc(L, ci);
  if (pc < 0) return -1;
  const VmPrototype* p = VmCiFunc(ci)->l.p;
  // A position beyond the line table gives -1.
  return pc < p->sizelineinfo ? p->lineinfo[pc] : -1;
}

const char* VmGetFuncName(VmState* L, VmCallInfo* ci, const char** name) {
  *name = nullptr;
  if (ci == L->base_ci) return nullptr;
  // No name is given for a level entered by a tail call, or for one whose caller is the base level
  // or a built-in, since no calling instruction can be read.
  if ((VmCiIsScript(ci) && ci->tailcalls > 0) || ci - 1 == L->base_ci || !VmCiIsScript(ci - 1))
    return nullptr;
  VmCallInfo* caller = ci - 1;
  int pc = VmCurrentPc(L, caller);
  const VmPrototype* p = VmCiFunc(caller)->l.p;
  if (pc < 0 || pc >= p->sizecode) return nullptr;
  Instruction i = p->code[pc];
  switch (GET_OPCODE(i)) {
    case OP_CALL:
    case OP_TAILCALL:
    case OP_CALLCATCH:
    case OP_TAILCALLCATCH:
      return getObjName(L, caller, GETARG_A(i), name, 0);
    case OP_ITERLOOP:
      // For an iterator loop, the called function is looked up in register A + C + 3.
      return getObjName(L, caller, GETARG_A(i) + GETARG_C(i) + 3, name, 0);
    default:
      return nullptr;
  }
}

const char* VmGetVarName(VmState* L, const VmValue* o, const char** name) {
  *name = nullptr;
  VmCallInfo* ci = L->ci;
  if (ci == nullptr || ci == L->base_ci || !VmCiIsScript(ci)) return nullptr;
  // Only values lying in the running script frame's registers can be named.
  if (o < ci->base || o >= ci->top) return nullptr;
  return getObjName(L, ci, static_cast<int>(o - ci->base), name, 0);
}

void VmSetHook(VmState* L, VmHook fn, int mask, int count) {
  // A null hook or an empty mask turns hooks off entirely. VmSetGatedHook sets hookgated only
  // after this call has cleared it.
  if (fn == nullptr || mask == 0) {
    mask = 0;
    fn = nullptr;
  }
  L->hook = fn;
  L->basehookcount = count;
  L->hookcount = count;
  L->hookmask = static_cast<uint8_t>(mask);
  L->hookinit = 0;
  L->hookgated = 0;
}

VmHook VmGetHook(VmState* L) { return L->hook; }
int VmGetHookMask(VmState* L) { return L->hookmask; }
int VmGetHookCount(VmState* L) { return L->basehookcount; }

int VmGetStack(VmState* L, int level, VmDebugInfo* ar) {
  VmCallInfo* ci;
  // Each script level also uses up its tail-call count. For example, asking for level 1 from a
  // frame with 2 tail calls leaves -2: that level was lost, so i_ci is 0 and VmGetInfo then
  // reports it through tailInfo.
  for (ci = L->ci; level > 0 && ci > L->base_ci; ci--) {
    level--;
    if (VmCiIsScript(ci)) level -= ci->tailcalls;  // the levels lost to tail calls
  }
  if (level > 0 || ci == L->base_ci) return 0;
  ar->i_ci = level < 0 ? 0 : static_cast<int>(ci - L->base_ci);
  return 1;
}

int VmGetInfo(VmState* L, const char* what, VmDebugInfo* ar) {
  VmValue func;
  VmCallInfo* ci = nullptr;
  bool tail = false;
  // A leading '>' takes the function from the stack top and pops it; no level is involved.
  if (*what == '>') {
    if (L->top <= L->base || L->top[-1].tag != VM_TFUNCTION) {
      SetErrorArgNumber(1);
      VmRaiseError(L, ERR_FUNCEXPECTED);
    }
    func = L->top[-1];
    L->top--;
    what++;
  } else if (ar->i_ci != 0) {
    ci = L->base_ci + ar->i_ci;
    func = ci->base[-1];
  } else {
    tail = true;
    VmSetNil(&func);
  }
  if (tail) tailInfo(ar);
  int status = 1;
  for (; *what; what++) {
    switch (*what) {
      case 'S':
        if (!tail) funcInfo(ar, &func);
        break;
      case 'l':
        ar->currentline = ci != nullptr ? VmCurrentLine(L, ci) : -1;
        break;
      case 'u':
        ar->nups = tail ? 0 : VmClosureOf(&func)->nupvalues;
        break;
      case 'n':
        ar->namewhat = ci != nullptr ? VmGetFuncName(L, ci, &ar->name) : nullptr;
        if (ar->namewhat == nullptr) {
          ar->namewhat = "";
          ar->name = nullptr;
        }
        break;
      case 'f':
        VmEnsureStack(L, 1);
        *L->top++ = func;
        break;
      default:
        // An unknown option gives 0, but the options after it are still filled.
        status = 0;
    }
  }
  return status;
}

const char* VmGetLocal(VmState* L, const VmDebugInfo* ar, int n) {
  // Tail-call levels and built-in levels have no locals.
  if (ar->i_ci == 0) return nullptr;
  VmCallInfo* ci = L->base_ci + ar->i_ci;
  if (!VmCiIsScript(ci)) return nullptr;
  const char* name = VmGetLocalName(VmCiFunc(ci)->l.p, n, VmCurrentPc(L, ci));
  if (name != nullptr) {
    VmEnsureStack(L, 1);
    // The value may be a table of extra arguments, now held elsewhere.
    VmForgetVarargTable(L);
    *L->top++ = ci->base[n - 1];
  }
  return name;
}

const char* VmSetLocal(VmState* L, const VmDebugInfo* ar, int n) {
  const char* name = nullptr;
  if (ar->i_ci != 0) {
    VmCallInfo* ci = L->base_ci + ar->i_ci;
    if (VmCiIsScript(ci)) name = VmGetLocalName(VmCiFunc(ci)->l.p, n, VmCurrentPc(L, ci));
    // Names beginning with '(' mark internal temporaries.
    if (name != nullptr && name[0] == '(') name = nullptr;  // an internal temporary is not written
    if (name != nullptr) {
      ci->base[n - 1] = L->top[-1];
      VmForgetVarargTable(L);  // the register may no longer hold its table
    }
  }
  // The value is popped whether or not it was written.
  L->top--;
  return name;
}
