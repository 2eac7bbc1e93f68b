// The collector: a stop-the-world mark and sweep over the object lists of
// the global state, with weak tables and userdata finalisers.
//
// Invariants: between collections no object has the reached bit, except
// open upvalues (never swept); fixed objects never have it (they are
// neither marked nor swept, and only strings and built-in closures without
// upvalues, which reach nothing, are fixed). Marking and sweeping neither
// allocate VM memory nor raise (the string sweep borrows scratch from the
// system allocator and does without it when refused), and no script code
// runs before the sweep is complete; finalisers run afterwards, when every
// list is consistent again, and may raise. A table that is not weak and
// whose onlyfixed is set holds only fixed objects and values that are no
// objects, as every store clears it: its entries are not walked.
#include <cstdlib>
#include <cstring>

#include "engine/object.h"

namespace {

// Slots above which a stack may shrink, and records above which the
// call-record array may shrink (twice the sizes of a new thread).
constexpr int32_t SHRINK_STACK_MIN = 2 * VM_BASIC_STACK_SIZE;
constexpr int32_t SHRINK_CI_MIN = 2 * VM_BASIC_CI_SIZE;
// The string table and concatenation buffer shrink only above these.
constexpr size_t SHRINK_STRTAB_MIN = 64;
constexpr size_t SHRINK_BUFFER_MIN = 64;
// How far ahead the string sweep fetches the records it will visit.
constexpr size_t SWEEP_AHEAD = 8;
// How many nodes ahead the marking of a table fetches their objects.
constexpr int MARK_AHEAD = 4;
// Dead strings that the sweep frees in address order; fewer are freed in
// the order found.
constexpr size_t SORT_DEAD_MIN = 1024;
// Up to this many strings in the table, the sweep lists the dead ones on
// the stack instead of in a block from the heap.
constexpr size_t SWEEP_LIST_SMALL = 512;

struct GcState {
  VmState* L;
  VmGlobalState* g;
  VmGcHeader* gray;  // reached objects whose children are still to mark
  VmGcHeader* weak;  // reached weak tables, cleared after marking
};

inline bool isCollectableTag(uint32_t tag) { return tag >= VM_TSTRING && tag <= VM_TUPVAL; }

VmGcHeader** grayLink(VmGcHeader* o) {
  switch (o->tag) {
    case VM_TTABLE:
      return &static_cast<VmTable*>(o)->gclist;
    case VM_TFUNCTION:
      return &static_cast<VmClosure*>(o)->gclist;
    case VM_TPROTO:
      return &static_cast<VmPrototype*>(o)->gclist;
    default:
      return &static_cast<VmState*>(o)->gclist;
  }
}

void markUnreached(GcState* st, VmGcHeader* o);

inline void markObject(GcState* st, VmGcHeader* o) {
  // Fixed objects are never swept, so they are not marked either: their
  // reached bit would have no sweep to clear it.
  if (!(o->marked & (VM_GC_REACHED | VM_GC_FIXED))) markUnreached(st, o);
}

[[gnu::noinline]] void markUnreached(GcState* st, VmGcHeader* o) {
  o->marked |= VM_GC_REACHED;
  switch (o->tag) {
    case VM_TSTRING:
      break;
    case VM_TUSERDATA: {
      VmTable* mt = static_cast<VmUserdata*>(o)->metatable;
      if (mt != nullptr) markObject(st, mt);
      break;
    }
    case VM_TUPVAL: {
      // Only closed upvalues get here (open ones keep the reached bit).
      VmUpvalue* uv = static_cast<VmUpvalue*>(o);
      if (isCollectableTag(uv->v->tag)) markObject(st, uv->v->value.gc);
      break;
    }
    case VM_TFUNCTION: {
      // A built-in command without upvalues reaches nothing: most of the
      // globals are such, and they need no trip through the gray list.
      VmClosure* c = static_cast<VmClosure*>(o);
      if (c->isC && c->nupvalues == 0) break;
      c->gclist = st->gray;
      st->gray = o;
      break;
    }
    default:
      *grayLink(o) = st->gray;
      st->gray = o;
      break;
  }
}

inline void markValue(GcState* st, const VmValue* v) {
  if (isCollectableTag(v->tag)) markObject(st, v->value.gc);
}

// markValue for an entry of a table: also 0 when the value is no object or
// a fixed one, non-zero when it is an object that the collector marks.
inline uint8_t markEntry(GcState* st, uint32_t tag, VmGcHeader* o) {
  if (!isCollectableTag(tag)) return 0;
  uint8_t m = o->marked;
  if (!(m & (VM_GC_REACHED | VM_GC_FIXED))) markUnreached(st, o);
  return static_cast<uint8_t>(~m & VM_GC_FIXED);
}

void traverseTable(GcState* st, VmTable* t) {
  bool weakkey = false;
  bool weakvalue = false;
  if (t->metatable != nullptr) {
    markObject(st, t->metatable);
    const VmValue* mode = VmFastEvent(st->L, t->metatable, VM_TM_MODE);
    if (mode != nullptr && VmIsString(mode)) {
      const VmString* s = VmStringOf(mode);
      weakkey = std::memchr(VmStringData(s), 'k', s->len) != nullptr;
      weakvalue = std::memchr(VmStringData(s), 'v', s->len) != nullptr;
    }
  }
  t->marked &= static_cast<uint8_t>(~(VM_GC_WEAKKEY | VM_GC_WEAKVALUE));
  if (weakkey || weakvalue) {
    t->marked |=
        static_cast<uint8_t>((weakkey ? VM_GC_WEAKKEY : 0) | (weakvalue ? VM_GC_WEAKVALUE : 0));
    t->gclist = st->weak;
    st->weak = t;
    // What a weak table holds is not all marked below, so it is never
    // taken as holding fixed objects only.
    t->onlyfixed = 0;
  } else if (t->onlyfixed) {
    // Nothing has been stored since a walk found only fixed objects and
    // values that are no objects: there is nothing to mark, and no removed
    // key to make dead.
    return;
  }
  // Whether an entry holds an object that is marked (not fixed).
  uint8_t loose = 0;
  if (!weakvalue) {
    for (int32_t i = 0; i < t->sizearray; i++) {
      const VmValue* v = &t->array[i];
      loose |= markEntry(st, v->tag, v->value.gc);
    }
  }
  if (t->node != st->g->dummynode) {
    int size = VmSizeNode(t);
    for (int i = 0; i < size; i++) {
      VmNode* n = &t->node[i];
      // The objects of the entries lie scattered over the heap: fetching
      // those of a later node overlaps their misses.
      if (i + MARK_AHEAD < size) {
        const VmNode* a = n + MARK_AHEAD;
        if (isCollectableTag(a->keytag)) __builtin_prefetch(a->keyval.gc);
        if (isCollectableTag(a->value.tag)) __builtin_prefetch(a->value.value.gc);
      }
      if (VmIsNil(&n->value)) {
        // A removed key is not kept alive; it only still matches by
        // address for a traversal that stopped at it.
        if (isCollectableTag(n->keytag)) n->keytag = VM_TDEADKEY;
        continue;
      }
      if (!weakkey) loose |= markEntry(st, n->keytag, n->keyval.gc);
      if (!weakvalue) loose |= markEntry(st, n->value.tag, n->value.value.gc);
    }
  }
  if (!weakkey && !weakvalue) t->onlyfixed = loose == 0;
}

void traverseClosure(GcState* st, VmClosure* c) {
  if (c->isC) {
    for (int i = 0; i < c->nupvalues; i++) markValue(st, &c->c.upvalue[i]);
    return;
  }
  if (c->l.p != nullptr) markObject(st, c->l.p);
  markValue(st, &c->l.g);
  for (int i = 0; i < c->nupvalues; i++) {
    VmUpvalue* uv = c->l.upvals[i];
    if (uv == nullptr) continue;
    // The value of an open upvalue is marked here too: its thread may
    // be unreached and close it into this closure later.
    markObject(st, uv);
    markValue(st, uv->v);
  }
}

void traversePrototype(GcState* st, VmPrototype* p) {
  if (p->source != nullptr) markObject(st, p->source);
  for (int32_t i = 0; i < p->sizek; i++) markValue(st, &p->k[i]);
  for (int32_t i = 0; i < p->sizeupvalues; i++) {
    if (p->upvalues[i] != nullptr) markObject(st, p->upvalues[i]);
  }
  for (int32_t i = 0; i < p->sizelocvars; i++) {
    if (p->locvars[i].name != nullptr) markObject(st, p->locvars[i].name);
  }
  for (int32_t i = 0; i < p->sizep; i++) {
    if (p->p[i] != nullptr) markObject(st, p->p[i]);
  }
}

void checkStackSizes(VmState* L, VmValue* lim) {
  if (L->size_ci <= VM_MAXCALLS && L->ci - L->base_ci < L->size_ci / 4 &&
      L->size_ci > SHRINK_CI_MIN)
    VmReallocCallInfo(L, L->size_ci / 2);
  int32_t used = int32_t(lim - L->stack) + 1;
  int32_t half = L->stacksize / 2;
  if (used < L->stacksize / 4 && L->stacksize > SHRINK_STACK_MIN &&
      used + VM_EXTRA_STACK + 1 < half)
    VmReallocStack(L, half);
}

void traverseThread(GcState* st, VmState* th) {
  markValue(st, &th->gt);
  if (th->stack == nullptr) return;
  VmValue* lim = th->top;
  for (VmCallInfo* ci = th->base_ci; ci <= th->ci; ci++) {
    if (lim < ci->top) lim = ci->top;
  }
  VmValue* last = th->stack + th->stacksize - 1;
  if (lim > last) lim = last;
  VmValue* o = th->stack;
  for (; o < th->top; o++) markValue(st, o);
  // Dead slots of the frames are cleared so they keep nothing alive.
  for (; o <= lim; o++) VmSetNil(o);
  // Open upvalues point into this stack, whose live part is marked above;
  // the upvalue records themselves are never swept while open.
  checkStackSizes(th, lim);
}

void propagate(GcState* st) {
  while (st->gray != nullptr) {
    VmGcHeader* o = st->gray;
    st->gray = *grayLink(o);
    switch (o->tag) {
      case VM_TTABLE:
        traverseTable(st, static_cast<VmTable*>(o));
        break;
      case VM_TFUNCTION:
        traverseClosure(st, static_cast<VmClosure*>(o));
        break;
      case VM_TPROTO:
        traversePrototype(st, static_cast<VmPrototype*>(o));
        break;
      case VM_TTHREAD:
        traverseThread(st, static_cast<VmState*>(o));
        break;
      default:
        break;
    }
  }
}

// Whether a weakly held value survives; strings always do, and are marked
// so that the sweep keeps them.
bool survives(const VmValue* v) {
  if (!isCollectableTag(v->tag)) return true;
  VmGcHeader* o = v->value.gc;
  if (v->tag == VM_TSTRING) {
    if (!(o->marked & VM_GC_FIXED)) o->marked |= VM_GC_REACHED;
    return true;
  }
  return (o->marked & (VM_GC_REACHED | VM_GC_FIXED)) != 0;
}

void clearWeakTables(GcState* st) {
  for (VmGcHeader* o = st->weak; o != nullptr;) {
    VmTable* t = static_cast<VmTable*>(o);
    o = t->gclist;
    t->gclist = nullptr;
    bool weakkey = (t->marked & VM_GC_WEAKKEY) != 0;
    bool weakvalue = (t->marked & VM_GC_WEAKVALUE) != 0;
    if (weakvalue) {
      for (int32_t i = 0; i < t->sizearray; i++) {
        if (!survives(&t->array[i])) VmSetNil(&t->array[i]);
      }
    }
    if (t->node == st->g->dummynode) continue;
    int size = VmSizeNode(t);
    for (int i = 0; i < size; i++) {
      VmNode* n = &t->node[i];
      if (VmIsNil(&n->value)) continue;
      bool keep = true;
      VmValue key = VmNodeKey(n);
      if (weakkey && !survives(&key)) keep = false;
      if (weakvalue && !survives(&n->value)) keep = false;
      if (!keep) {
        VmSetNil(&n->value);
        if (isCollectableTag(n->keytag)) n->keytag = VM_TDEADKEY;
      }
    }
  }
  st->weak = nullptr;
}

void freeObject(VmState* L, VmGcHeader* o) {
  switch (o->tag) {
    case VM_TSTRING:
      VmFreeSized(L, o, VmSizeString(static_cast<VmString*>(o)->len));
      break;
    case VM_TUSERDATA:
      VmRealloc(L, o, VmSizeUserdata(static_cast<VmUserdata*>(o)->len), 0);
      break;
    case VM_TTABLE:
      VmFreeTable(L, static_cast<VmTable*>(o));
      break;
    case VM_TFUNCTION:
      VmFreeClosure(L, static_cast<VmClosure*>(o));
      break;
    case VM_TPROTO:
      VmFreePrototype(L, static_cast<VmPrototype*>(o));
      break;
    case VM_TUPVAL:
      VmFreeBlock(L, static_cast<VmUpvalue*>(o));
      break;
    case VM_TTHREAD:
      VmFreeThread(L, static_cast<VmState*>(o));
      break;
    default:
      break;
  }
}

inline bool isDead(const VmGcHeader* o) { return (o->marked & (VM_GC_REACHED | VM_GC_FIXED)) == 0; }

// Sorts the n addresses of a into ascending order, using b (n entries) as
// scratch, and returns the one of the two that holds the result: a radix
// sort on the address bits above the allocator's 16-byte alignment that
// differ between the lowest and the highest address.
uintptr_t* sortAddresses(uintptr_t* a, uintptr_t* b, size_t n) {
  constexpr int DIGIT = 11;
  constexpr size_t BUCKETS = size_t(1) << DIGIT;
  if (n < 2) return a;
  uintptr_t lo = a[0];
  uintptr_t hi = a[0];
  for (size_t i = 1; i < n; i++) {
    lo = a[i] < lo ? a[i] : lo;
    hi = a[i] > hi ? a[i] : hi;
  }
  uintptr_t range = (hi - lo) >> 4;
  size_t count[BUCKETS];
  for (int shift = 0; shift < 64 && (range >> shift) != 0; shift += DIGIT) {
    std::memset(count, 0, sizeof count);
    for (size_t i = 0; i < n; i++) count[(((a[i] - lo) >> 4) >> shift) & (BUCKETS - 1)]++;
    size_t pos = 0;
    for (size_t d = 0; d < BUCKETS; d++) {
      size_t c = count[d];
      count[d] = pos;
      pos += c;
    }
    for (size_t i = 0; i < n; i++) b[count[(((a[i] - lo) >> 4) >> shift) & (BUCKETS - 1)]++] = a[i];
    uintptr_t* t = a;
    a = b;
    b = t;
  }
  return a;
}

// Frees the n dead strings of dead, which are in the order they were
// made; many are freed from the highest address down (see
// sweepWholeTable). A few are freed in the order they were made: strings
// made one after another mostly lie one after another, and the heap then
// joins each freed block with the one freed just before it; strings built
// a byte at a time run about a tenth faster so than freed newest first.
void freeDeadStrings(VmState* L, VmString* const* dead, size_t n) {
  uintptr_t* a = nullptr;
  if (n >= SORT_DEAD_MIN) a = static_cast<uintptr_t*>(std::malloc(2 * n * sizeof(uintptr_t)));
  if (a == nullptr) {
    for (size_t i = 0; i < n; i++) {
      if (i + SWEEP_AHEAD < n) __builtin_prefetch(dead[i + SWEEP_AHEAD]);
      VmFreeSized(L, dead[i], VmSizeString(dead[i]->len));
    }
    return;
  }
  for (size_t i = 0; i < n; i++) a[i] = reinterpret_cast<uintptr_t>(dead[i]);
  uintptr_t* sorted = sortAddresses(a, a + n, n);
  for (size_t i = n; i > 0; i--) {
    if (i > SWEEP_AHEAD) __builtin_prefetch(reinterpret_cast<void*>(sorted[i - 1 - SWEEP_AHEAD]));
    freeObject(L, reinterpret_cast<VmString*>(sorted[i - 1]));
  }
  std::free(a);
}

// Forgets a string the sweep frees wherever the state keeps it without
// holding it.
inline void forgetString(VmGlobalState* g, VmString* s) {
  if (s == g->varargcount) g->varargcount = nullptr;
  if (s->len == 1 && g->bytestrings[static_cast<unsigned char>(*VmStringData(s))] == s)
    g->bytestrings[static_cast<unsigned char>(*VmStringData(s))] = nullptr;
}

// Sweeps by walking every chain of the table, for a state whose list of
// strings to sweep was given up; then lists the survivors again.
void sweepWholeTable(VmState* L) {
  VmGlobalState* g = VmG(L);
  // Dead strings are unlinked in table order, which is random in memory,
  // and freed afterwards from the highest address down: each then lies
  // just below the block freed before it, so the allocator merges it
  // with memory it has just touched instead of with cold neighbours.
  // Without room for the list they are freed as they are found.
  // A small table's list (and the sort's scratch) fits on the stack.
  size_t cap = g->strt.nuse;
  uintptr_t small[2 * SWEEP_LIST_SMALL];
  uintptr_t* dead = cap <= SWEEP_LIST_SMALL
                        ? small
                        : static_cast<uintptr_t*>(std::malloc(2 * cap * sizeof(uintptr_t) + 1));
  size_t ndead = 0;
  for (size_t i = 0; i < g->strt.size; i++) {
    // Chains are short; fetching the head of a later one overlaps the
    // misses that reading scattered records would take one by one.
    if (i + SWEEP_AHEAD < g->strt.size)
      __builtin_prefetch(VmStringSlotFirst(g->strt.hash[i + SWEEP_AHEAD]));
    if (g->strt.hash[i] == 0) continue;
    VmString* head = VmStringSlotFirst(g->strt.hash[i]);
    VmString** pp = &head;
    while (*pp != nullptr) {
      VmString* s = *pp;
      if (isDead(s)) {
        *pp = static_cast<VmString*>(s->next);
        g->strt.nuse--;
        forgetString(g, s);
        if (dead != nullptr)
          dead[ndead++] = reinterpret_cast<uintptr_t>(s);
        else
          freeObject(L, s);
      } else {
        s->marked &= static_cast<uint8_t>(~VM_GC_REACHED);
        pp = reinterpret_cast<VmString**>(&s->next);
      }
    }
    g->strt.hash[i] = VmStringSlotOf(head);
  }
  if (dead != nullptr) {
    uintptr_t* sorted = ndead >= SORT_DEAD_MIN ? sortAddresses(dead, dead + cap, ndead) : dead;
    for (size_t i = ndead; i > 0; i--) {
      if (i > SWEEP_AHEAD) __builtin_prefetch(reinterpret_cast<void*>(sorted[i - 1 - SWEEP_AHEAD]));
      freeObject(L, reinterpret_cast<VmString*>(sorted[i - 1]));
    }
    if (dead != small) std::free(dead);
  }
  // List the survivors that are not fixed again, when there is room.
  VmStringTable& t = g->strt;
  size_t want = t.nuse > SWEEP_LIST_SMALL ? t.nuse : SWEEP_LIST_SMALL;
  if (want > t.sweepcap) {
    void* p = std::realloc(t.sweep, want * sizeof(VmString*));
    if (p == nullptr) return;
    t.sweep = static_cast<VmString**>(p);
    t.sweepcap = want;
  }
  t.nsweep = 0;
  for (size_t i = 0; i < t.size; i++) {
    for (VmGcHeader* o = VmStringSlotFirst(t.hash[i]); o != nullptr; o = o->next) {
      if (!(o->marked & VM_GC_FIXED)) t.sweep[t.nsweep++] = static_cast<VmString*>(o);
    }
  }
  t.lost = false;
}

// Takes a dead string out of its chain.
void unlinkString(VmStringTable& t, VmString* s) {
  uintptr_t* slot = &t.hash[VmStringChain(s->slotHash, t.size)];
  VmString* head = VmStringSlotFirst(*slot);
  if (head == s) {
    head = static_cast<VmString*>(s->next);
  } else {
    VmGcHeader* prev = head;
    while (prev->next != s) prev = prev->next;
    prev->next = s->next;
  }
  *slot = VmStringSlotOf(head);
  t.nuse--;
}

// Sweeps the strings of the sweep's list: the survivors stay listed, in
// their order, the fixed ones leave it for good, and the dead ones are
// unlinked from their chains and freed. A collection thus visits the
// strings the script made, however many fixed names the table holds and
// however few of its slots are used.
void sweepStrings(VmState* L) {
  VmGlobalState* g = VmG(L);
  VmStringTable& t = g->strt;
  if (t.lost) {
    sweepWholeTable(L);
    return;
  }
  VmString** list = t.sweep;
  size_t n = t.nsweep;
  // Survivors gather in list[0, live), dead strings right after them, in
  // list[live, live + ndead); both stay at or below the entry being read.
  size_t live = 0;
  size_t ndead = 0;
  for (size_t r = 0; r < n; r++) {
    if (r + SWEEP_AHEAD < n) __builtin_prefetch(list[r + SWEEP_AHEAD]);
    VmString* s = list[r];
    uint8_t m = s->marked;
    if (m & VM_GC_REACHED) {
      s->marked = static_cast<uint8_t>(m & ~VM_GC_REACHED);
      list[live + ndead] = list[live];
      list[live++] = s;
    } else if (!(m & VM_GC_FIXED)) {
      unlinkString(t, s);
      forgetString(g, s);
      list[live + ndead++] = s;
    }
  }
  t.nsweep = live;
  freeDeadStrings(L, list + live, ndead);
}

// Unlinks the dead objects of a list and frees them; dead threads are only
// unlinked and returned, because freeing one closes its open upvalues into
// the object list that is being swept.
VmGcHeader* sweepList(VmState* L, VmGcHeader** pp) {
  VmGcHeader* deadThreads = nullptr;
  while (*pp != nullptr) {
    VmGcHeader* o = *pp;
    if (isDead(o)) {
      *pp = o->next;
      if (o->tag == VM_TTHREAD) {
        o->next = deadThreads;
        deadThreads = o;
      } else {
        freeObject(L, o);
      }
    } else {
      o->marked &= static_cast<uint8_t>(~VM_GC_REACHED);
      pp = &o->next;
    }
  }
  return deadThreads;
}

// Halves the string table in place: chains i and i + half join in chain i.
void shrinkStringTable(VmState* L) {
  VmGlobalState* g = VmG(L);
  size_t half = g->strt.size / 2;
  for (size_t i = half; i < g->strt.size; i++) {
    VmString* s = VmStringSlotFirst(g->strt.hash[i]);
    while (s != nullptr) {
      VmString* next = static_cast<VmString*>(s->next);
      size_t h = VmStringChain(s->slotHash, half);
      s->next = VmStringSlotFirst(g->strt.hash[h]);
      g->strt.hash[h] = VmStringSlotOf(s);
      s = next;
    }
  }
  // Shrinking never fails (the allocator keeps the old block if it must).
  g->strt.hash = static_cast<uintptr_t*>(
      VmRealloc(L, g->strt.hash, g->strt.size * sizeof(uintptr_t), half * sizeof(uintptr_t)));
  g->strt.size = half;
}

struct HookGuard {
  VmState* L;
  uint8_t saved;
  explicit HookGuard(VmState* l) : L(l), saved(l->allowhook) { L->allowhook = 0; }
  ~HookGuard() { L->allowhook = saved; }
};

}  // namespace

void VmLinkObject(VmState* L, VmGcHeader* o, uint8_t tag) {
  VmGlobalState* g = VmG(L);
  o->next = g->rootgc;
  g->rootgc = o;
  o->marked = 0;
  o->tag = tag;
}

void VmFixObject(VmState* L, VmGcHeader* o) {
  if (o->marked & VM_GC_FIXED) return;
  o->marked |= VM_GC_FIXED;
  // A string stays in its chain; the sweep's list lets it go when it
  // next meets it.
  if (o->tag == VM_TSTRING) return;
  VmGlobalState* g = VmG(L);
  VmGcHeader** pp = &g->rootgc;
  while (*pp != o) pp = &(*pp)->next;
  *pp = o->next;
  o->next = g->fixedgc;
  g->fixedgc = o;
}

size_t VmSeparateUserdata(VmState* L, bool all) {
  VmGlobalState* g = VmG(L);
  size_t deadmem = 0;
  VmGcHeader** last = &g->tmudata;
  while (*last != nullptr) last = &(*last)->next;
  VmGcHeader** pp = &g->rootudata;
  while (*pp != nullptr) {
    VmUserdata* u = static_cast<VmUserdata*>(*pp);
    bool candidate = (all || !(u->marked & VM_GC_REACHED)) && (u->marked & VM_GC_NOTFINALIZED) &&
                     VmFastEvent(L, u->metatable, VM_TM_GC) != nullptr;
    if (!candidate) {
      pp = &u->next;
      continue;
    }
    deadmem += VmSizeUserdata(u->len);
    *pp = u->next;
    u->next = nullptr;
    *last = u;
    last = &u->next;
  }
  return deadmem;
}

namespace {

// The table of extra arguments kept for the next vararg call (engine/
// call.cpp) outlives the frames that read it: a frame that still reads it
// reached it above, with the arguments it holds. Held by no frame, it
// stays for that call, emptied as that call would find it, and what it
// held is left to the sweep: a table of two nodes (as the vararg call
// makes) is emptied, any other kept whole.
void keepVarargSpare(GcState* st) {
  VmGlobalState* g = st->g;
  VmTable* t = g->varargspare.table;
  if (t == nullptr || (t->marked & VM_GC_REACHED)) return;
  if (t->lsizenode != 1) {
    markObject(st, t);
    propagate(st);
    return;
  }
  for (int32_t i = 0; i < t->sizearray; i++) VmSetNil(&t->array[i]);
  std::memset(static_cast<void*>(t->node), 0, 2 * sizeof(VmNode));
  t->lastfree = t->node + 2;
  t->metatable = VmIsTable(&g->defaultmeta) ? VmTableOf(&g->defaultmeta) : nullptr;
  t->marked |= VM_GC_REACHED;
}

}  // namespace

void VmCollectGarbage(VmState* L) {
  VmGlobalState* g = VmG(L);
  GcState st{L, g, nullptr, nullptr};
  // Small blocks freed earlier that this cycle did not take back go to
  // the heap when they outweigh the bytes in use and VM_POOL_KEEP besides:
  // after a large structure was dropped, say, or when the script has moved
  // on to blocks of other sizes. Fewer stay for the next cycle, which this
  // sweep adds to: a script that makes a structure again soon after
  // dropping one (as its phases alternate), or strings of the lengths it
  // made a while ago, finds them there rather than in the heap.
  if (g->poolbytes > g->nblocks + VM_POOL_KEEP) VmReleasePooledBlocks(g);
  // 1. Roots, including userdata still waiting for their finaliser.
  markValue(&st, &g->registry);
  markValue(&st, &g->defaultmeta);
  markObject(&st, g->mainthread);
  markObject(&st, L);
  for (VmGcHeader* u = g->tmudata; u != nullptr; u = u->next) markObject(&st, u);
  // 2. Everything reachable from them.
  propagate(&st);
  // 3. Unreached userdata with finalisers stay alive for them.
  size_t deadmem = VmSeparateUserdata(L, false);
  for (VmGcHeader* u = g->tmudata; u != nullptr; u = u->next) markObject(&st, u);
  propagate(&st);
  // The table of extra arguments kept for the next vararg call.
  keepVarargSpare(&st);
  // 4. Weak entries whose object is otherwise unreached go.
  clearWeakTables(&st);
  // 5. Sweep.
  const size_t stringsHeld = g->strt.nuse;
  sweepStrings(L);
  VmGcHeader* deadThreads = sweepList(L, &g->rootgc);
  sweepList(L, &g->rootudata);
  for (VmGcHeader* u = g->tmudata; u != nullptr; u = u->next)
    u->marked &= static_cast<uint8_t>(~VM_GC_REACHED);
  g->mainthread->marked &= static_cast<uint8_t>(~VM_GC_REACHED);
  while (deadThreads != nullptr) {
    VmGcHeader* next = deadThreads->next;
    freeObject(L, deadThreads);
    deadThreads = next;
  }
  // 6. Shrink the string table and the concatenation buffer. The table
  // keeps room for the strings it held before this sweep: a script that
  // makes strings and drops them at the same pace (lines read and
  // counted, say) would otherwise see it halved by every collection and
  // doubled again before the next.
  if (g->strt.nuse < g->strt.size / 4 && stringsHeld < g->strt.size / 2 &&
      g->strt.size > SHRINK_STRTAB_MIN)
    shrinkStringTable(L);
  if (g->buffsize > SHRINK_BUFFER_MIN) {
    size_t half = g->buffsize / 2;
    g->buff = static_cast<char*>(VmRealloc(L, g->buff, g->buffsize, half));
    g->buffsize = half;
  }
  // 7. Next threshold.
  size_t twice = 2 * g->nblocks;
  g->GCthreshold = twice > deadmem ? twice - deadmem : 0;
  // 8. Finalisers.
  VmCallPendingFinalisers(L);
}

void VmCallPendingFinalisers(VmState* L) {
  VmGlobalState* g = VmG(L);
  if (g->tmudata == nullptr) return;
  HookGuard guard(L);
  VmEnsureStack(L, 3);
  // One slot above the top is kept out of the finalisers' way.
  VmSetNil(L->top);
  L->top++;
  while (g->tmudata != nullptr) {
    VmUserdata* u = static_cast<VmUserdata*>(g->tmudata);
    g->tmudata = u->next;
    u->next = g->rootudata;
    g->rootudata = u;
    u->marked &= static_cast<uint8_t>(~VM_GC_NOTFINALIZED);
    const VmValue* tm = VmFastEvent(L, u->metatable, VM_TM_GC);
    if (tm != nullptr && VmIsFunction(tm)) {
      VmEnsureStack(L, 2);
      L->top[0] = *tm;
      VmSetUserdata(L->top + 1, u);
      L->top += 2;
      VmCallValue(L, L->top - 2, 0);
    }
  }
  L->top--;
}

void VmFreeAllObjects(VmState* L) {
  VmGlobalState* g = VmG(L);
  // Freeing a thread closes its upvalues onto the front of rootgc, where
  // this loop still finds them.
  while (g->rootgc != nullptr) {
    VmGcHeader* o = g->rootgc;
    g->rootgc = o->next;
    freeObject(L, o);
  }
  VmGcHeader* lists[3] = {g->rootudata, g->tmudata, g->fixedgc};
  g->rootudata = g->tmudata = g->fixedgc = nullptr;
  for (VmGcHeader* o : lists) {
    while (o != nullptr) {
      VmGcHeader* next = o->next;
      freeObject(L, o);
      o = next;
    }
  }
  for (size_t i = 0; i < g->strt.size; i++) {
    VmGcHeader* o = VmStringSlotFirst(g->strt.hash[i]);
    while (o != nullptr) {
      VmGcHeader* next = o->next;
      freeObject(L, o);
      o = next;
    }
    g->strt.hash[i] = 0;
  }
  g->strt.nuse = 0;
  std::free(g->strt.sweep);
  g->strt.sweep = nullptr;
  g->strt.nsweep = g->strt.sweepcap = 0;
  g->strt.lost = false;
}

uint32_t VmGetGcThreshold(VmState* L) {
  size_t t = VmG(L)->GCthreshold;
  if (t == VM_GC_OFF) return 0xFFFFFFFFu;
  size_t kb = t >> 10;
  return kb >= 0xFFFFFFFFu ? 0xFFFFFFFEu : uint32_t(kb);
}

uint32_t VmGetGcCount(VmState* L) {
  size_t kb = VmG(L)->nblocks >> 10;
  return kb > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(kb);
}

void VmSetGcThreshold(VmState* L, uint32_t kb) {
  VmGlobalState* g = VmG(L);
  if (kb < 4194304u)
    g->GCthreshold = size_t(kb) * 1024;
  else
    g->GCthreshold = VM_GC_OFF;
  VmCheckGC(L);
}
