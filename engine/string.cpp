// Interned strings and full userdata blocks.
//
// Invariant: the string table holds exactly one VmString per distinct byte
// sequence, in chain VmStringChain(slotHash, size), so string equality is
// pointer equality. Its size is always a power of two. Two strings of
// VM_SAMPLED_SLOT bytes or more in one chain with the same length and
// slotHash both carry their hash of every byte (VM_STR_FULL_KNOWN).
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/object.h"
#include "engine/engine.h"
#include "engine/vmcore.h"
#include "platform/linux/platform.h"

namespace {

// The string table never grows past this many slots.
constexpr size_t MAXSTRTAB = 0x3FFFFFFE;
// How far ahead a resize fetches the records it will move.
constexpr size_t RESIZE_AHEAD = 8;
// Entries the sweep's list of strings first has room for.
constexpr size_t SWEEP_LIST_MIN = 64;
// A string of at least this many bytes has its pages asked for before its
// bytes are copied in; for a shorter one the request costs more than the
// faults it spares.
constexpr size_t FRESH_PAGES_MIN = 256 * 1024;

// The odd base of the string-table hash and its powers up to 8.
constexpr uint64_t B1 = 0x9E3779B97F4A7C15ull;
constexpr uint64_t B2 = B1 * B1;
constexpr uint64_t B3 = B2 * B1;
constexpr uint64_t B4 = B3 * B1;
constexpr uint64_t B5 = B4 * B1;
constexpr uint64_t B6 = B5 * B1;
constexpr uint64_t B7 = B6 * B1;
constexpr uint64_t B8 = B7 * B1;

}  // namespace

namespace {

// VmStringSlotHash of eight bytes or more.
uint64_t slotHashLong(const unsigned char* p, size_t len) {
  // Eight bytes a step: h * B^8 plus the step's own polynomial, whose
  // eight products are independent of each other.
  uint64_t h = 0;
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t step = p[i] * B7 + p[i + 1] * B6 + p[i + 2] * B5 + p[i + 3] * B4 + p[i + 4] * B3 +
                    p[i + 5] * B2 + p[i + 6] * B1 + p[i + 7];
    h = h * B8 + step;
  }
  for (; i < len; i++) h = h * B1 + p[i];
  return h;
}

#if defined(__x86_64__)

// Strings from this length on are hashed by slotHashWide where the
// processor has it.
constexpr size_t WIDE_HASH = 256;

// B^e for e from 0 to 32.
constexpr std::array<uint64_t, 33> makeStepPowers() {
  std::array<uint64_t, 33> a{};
  uint64_t x = 1;
  for (uint64_t& v : a) {
    v = x;
    x *= B1;
  }
  return a;
}
constexpr std::array<uint64_t, 33> STEP_POWERS = makeStepPowers();

// slotHashLong with 64-bit lanes: four chains of eight lanes take 32 bytes
// a step, lane j of chain k the bytes at 8k + j of every step, each lane
// multiplied by B^32 a step. Lane (k, j) then owes its sum the power
// B^(31 - 8k - j); the bytes after the last whole step follow one by one.
// The same number as slotHashLong, several times faster on long texts.
[[gnu::target("avx512f,avx512dq")]] uint64_t slotHashWide(const unsigned char* p, size_t len) {
  const __m512i step = _mm512_set1_epi64(static_cast<int64_t>(STEP_POWERS[32]));
  __m512i a[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                  _mm512_setzero_si512()};
  size_t i = 0;
  for (; i + 32 <= len; i += 32) {
    for (int k = 0; k < 4; k++) {
      __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + i + 8 * k));
      a[k] =
          _mm512_add_epi64(_mm512_mullo_epi64(a[k], step), _mm512_maskz_cvtepu8_epi64(0xFF, bytes));
    }
  }
  __m512i sum = _mm512_setzero_si512();
  for (int k = 0; k < 4; k++) {
    alignas(64) int64_t w[8];
    for (int j = 0; j < 8; j++) w[j] = static_cast<int64_t>(STEP_POWERS[31 - 8 * k - j]);
    sum = _mm512_add_epi64(sum, _mm512_mullo_epi64(a[k], _mm512_load_si512(w)));
  }
  alignas(64) uint64_t lanes[8];
  _mm512_store_si512(lanes, sum);
  uint64_t h = 0;
  for (uint64_t v : lanes) h += v;
  for (; i < len; i++) h = h * B1 + p[i];
  return h;
}

bool haveWideHash() {
  static const bool has = CpuHasFeature(CPUFEATURE_AVX512F) && CpuHasFeature(CPUFEATURE_AVX512DQ);
  return has;
}

#endif

// The polynomial hash of every byte.
uint64_t polynomialHash(const char* bytes, size_t len) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
#if defined(__x86_64__)
  if (len >= WIDE_HASH && haveWideHash()) return slotHashWide(p, len);
#endif
  if (len >= 8) return slotHashLong(p, len);
  // A short string, the usual key, costs a few steps and no frame.
  uint64_t h = 0;
  for (size_t i = 0; i < len; i++) h = h * B1 + p[i];
  return h;
}

// The runs of bytes that the hash of a long string reads: SAMPLE_RUNS runs
// of SAMPLE_RUN bytes spread evenly from the first byte to the last (4 KiB
// of at least 256 KiB).
constexpr size_t SAMPLE_RUNS = 256;
constexpr size_t SAMPLE_RUN = 16;
static_assert(VM_SAMPLED_SLOT >= SAMPLE_RUNS * SAMPLE_RUN * 2);

// The slotHash of the len bytes (VM_SAMPLED_SLOT or more) that the n parts
// hold one after the other: the polynomial of the sampled runs, then the
// length.
uint64_t sampledSlotHash(const VmStringPart* parts, int n, size_t len) {
  unsigned char runs[SAMPLE_RUNS * SAMPLE_RUN];
  // Run k starts at k * (len - SAMPLE_RUN) / (SAMPLE_RUNS - 1), the first
  // at 0 and the last at the end; the starts only grow.
  const size_t span = len - SAMPLE_RUN, step = span / (SAMPLE_RUNS - 1),
               extra = span % (SAMPLE_RUNS - 1);
  int part = 0;
  size_t partStart = 0;  // where parts[part] starts in the whole
  for (size_t k = 0; k < SAMPLE_RUNS; k++) {
    size_t from = k * step + k * extra / (SAMPLE_RUNS - 1);
    for (size_t j = 0; j < SAMPLE_RUN; j++) {
      size_t at = from + j;
      while (at - partStart >= parts[part].len) partStart += parts[part++].len;
      runs[k * SAMPLE_RUN + j] = static_cast<unsigned char>(parts[part].bytes[at - partStart]);
    }
  }
  return slotHashLong(runs, sizeof runs) * B1 + len;
}

// The polynomial hash of every byte of the n parts.
uint64_t partsFullHash(const VmStringPart* parts, int n) {
  uint64_t h = 0;
  for (int i = 0; i < n; i++)
    h = VmStringSlotHashJoinLong(h, polynomialHash(parts[i].bytes, parts[i].len), parts[i].len);
  return h;
}

// The hash of every byte of a string of VM_SAMPLED_SLOT bytes or more,
// kept in the word after its terminating zero once found.
uint64_t storedFullHash(VmString* s) {
  char* word = VmStringData(s) + s->len + 1;
  uint64_t h;
  if (!(s->hashed & VM_STR_FULL_KNOWN)) {
    h = polynomialHash(VmStringData(s), s->len);
    std::memcpy(word, &h, sizeof h);
    s->hashed |= VM_STR_FULL_KNOWN;
    return h;
  }
  std::memcpy(&h, word, sizeof h);
  return h;
}

}  // namespace

uint64_t VmStringSlotHash(const char* bytes, size_t len) {
  if (len >= VM_SAMPLED_SLOT) {
    VmStringPart part{bytes, len};
    return sampledSlotHash(&part, 1, len);
  }
  return polynomialHash(bytes, len);
}

namespace {

// B^(j * 256^d) for each byte value j of a length's byte d: B^n is the
// product of one entry per byte of n.
struct PowerTables {
  uint64_t p[4][256];
};

constexpr PowerTables makePowerTables() {
  PowerTables t{};
  uint64_t unit = B1;  // B^(256^d)
  for (int d = 0; d < 4; d++) {
    uint64_t x = 1;
    for (int j = 0; j < 256; j++) {
      t.p[d][j] = x;
      x *= unit;
    }
    unit = x;  // B^(256^(d+1))
  }
  return t;
}

constexpr PowerTables POWERS = makePowerTables();

}  // namespace

namespace {

constexpr std::array<uint64_t, 256> makeLowPowers() {
  std::array<uint64_t, 256> a{};
  for (int j = 0; j < 256; j++) a[j] = POWERS.p[0][j];
  return a;
}

}  // namespace

const std::array<uint64_t, 256> vmStringPowers = makeLowPowers();

uint64_t VmStringSlotHashJoinLong(uint64_t a, uint64_t b, size_t blen) {
  uint64_t power;
  if (blen < 256) {
    power = POWERS.p[0][blen];
  } else if ((blen >> 32) == 0) {
    power = POWERS.p[0][blen & 255] * POWERS.p[1][(blen >> 8) & 255] *
            POWERS.p[2][(blen >> 16) & 255] * POWERS.p[3][(blen >> 24) & 255];
  } else {
    power = 1;
    uint64_t base = B1;
    for (size_t n = blen; n != 0; n >>= 1) {
      if (n & 1) power *= base;
      base *= base;
    }
  }
  return a * power + b;
}

void VmResizeStringTable(VmState* L, size_t slots) {
  VmGlobalState* g = VmG(L);
  uintptr_t* nh = VmNewBlock<uintptr_t>(L, slots);
  for (size_t i = 0; i < slots; i++) nh[i] = 0;
  for (size_t i = 0; i < g->strt.size; i++) {
    // The records lie scattered over the heap: fetching the head of a
    // later chain overlaps their misses.
    if (i + RESIZE_AHEAD < g->strt.size)
      __builtin_prefetch(VmStringSlotFirst(g->strt.hash[i + RESIZE_AHEAD]));
    VmString* s = VmStringSlotFirst(g->strt.hash[i]);
    while (s != nullptr) {
      VmString* next = static_cast<VmString*>(s->next);
      size_t h = VmStringChain(s->slotHash, slots);
      s->next = VmStringSlotFirst(nh[h]);
      nh[h] = VmStringSlotOf(s);
      s = next;
    }
  }
  VmFreeBlock(L, g->strt.hash, g->strt.size);
  g->strt.hash = nh;
  g->strt.size = slots;
}

void VmReserveStrings(VmState* L, size_t more) {
  VmGlobalState* g = VmG(L);
  size_t slots = g->strt.size;
  while (slots - g->strt.nuse < more && slots <= MAXSTRTAB) slots *= 2;
  if (slots != g->strt.size) VmResizeStringTable(L, slots);
}

namespace {

// Whether the len bytes at p and at b are the same; a run of at most 16
// bytes, the usual key or piece of one, is compared in place in at most
// two words (overlapping when shorter than two) rather than by a call.
[[gnu::always_inline]] inline bool sameBytes(const char* p, const char* b, size_t len) {
  if (len > 16) return std::memcmp(p, b, len) == 0;
  // The first and the last word of the run, each compared at once.
  auto sameEnds = [p, b, len]<typename Word>(Word) {
    Word x0, y0, x1, y1;
    std::memcpy(&x0, p, sizeof(Word));
    std::memcpy(&y0, b, sizeof(Word));
    std::memcpy(&x1, p + len - sizeof(Word), sizeof(Word));
    std::memcpy(&y1, b + len - sizeof(Word), sizeof(Word));
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  };
  if (len >= 8) return sameEnds(uint64_t{});
  if (len >= 4) return sameEnds(uint32_t{});
  // One to three bytes: the first, middle and last cover them all.
  return p[0] == b[0] && p[len / 2] == b[len / 2] && p[len - 1] == b[len - 1];
}

// Whether s holds the bytes of the n parts, one after the other (the
// caller has compared the lengths).
[[gnu::always_inline]] inline bool holdsParts(const VmString* s, const VmStringPart* parts, int n) {
  const char* p = VmStringData(s);
  for (int i = 0; i < n; i++) {
    if (!sameBytes(p, parts[i].bytes, parts[i].len)) return false;
    p += parts[i].len;
  }
  return true;
}

// The string of VM_SAMPLED_SLOT bytes or more in the chain of slot that
// holds the bytes of the n parts, len in all, whose slotHash is sh; or
// null. Strings that share length and samples are compared by their hash
// of every byte once one of them has met such a twin, so that many twins
// cost each lookup one pass over its own bytes, not one over every twin's.
// *full is the parts' hash of every byte when *known (it is set when a
// twin made it needed), for the new record.
VmString* findSampled(uintptr_t slot, const VmStringPart* parts, int n, size_t len, uint64_t sh,
                      uint64_t* full, bool* known) {
  for (VmGcHeader* o = VmStringSlotFirst(slot); o != nullptr; o = o->next) {
    VmString* e = static_cast<VmString*>(o);
    if (e->len != len || e->slotHash != sh) continue;
    if (e->hashed & VM_STR_FULL_KNOWN) {
      if (!*known) *full = partsFullHash(parts, n);
      *known = true;
      if (storedFullHash(e) != *full) continue;
    }
    if (holdsParts(e, parts, n)) return e;
    // A twin: from now on both are told apart by their hash of every byte.
    if (!*known) *full = partsFullHash(parts, n);
    *known = true;
    storedFullHash(e);
  }
  return nullptr;
}

// Makes room for more strings in the sweep's list; when the C heap refuses,
// the list is given up (the next sweep walks the whole table instead).
[[gnu::noinline]] bool growSweepList(VmStringTable& t) {
  if (t.lost) return false;
  size_t cap = t.sweepcap < SWEEP_LIST_MIN ? SWEEP_LIST_MIN : 2 * t.sweepcap;
  void* p = cap <= SIZE_MAX / sizeof(VmString*) ? std::realloc(t.sweep, cap * sizeof(VmString*))
                                                : nullptr;
  if (p == nullptr) {
    t.lost = true;
    return false;
  }
  t.sweep = static_cast<VmString**>(p);
  t.sweepcap = cap;
  return true;
}

// Fills in a new record whose bytes are in place and links it at the head
// of the chain of slot, the string table's slot of sh (whose mix is mix),
// which the caller has just looked through.
VmString* linkString(VmState* L, VmString* s, size_t len, uint64_t sh, uintptr_t* slot,
                     uint64_t mix) {
  VmGlobalState* g = VmG(L);
  s->tag = VM_TSTRING;
  s->marked = 0;
  s->reserved = 0;
  s->slotHash = sh;
  s->len = len;
  VmStringData(s)[len] = '\0';
  s->hash = static_cast<uint32_t>(mix >> 32);  // VmStringKeyHashOf(sh)
  s->hashed = 0;
  VmString* head = VmStringSlotFirst(*slot);
  s->next = head;
  // A string alone in its chain has its tag beside it in the slot.
  uintptr_t p = reinterpret_cast<uintptr_t>(s);
  if (head == nullptr && (p & ~VM_STRSLOT_ADDR) == 0)
    p |= VM_STRSLOT_ONLY | (VmStringTag(mix) << 48);
  *slot = p;
  g->strt.nuse++;
  VmStringTable& t = g->strt;
  if (t.nsweep < t.sweepcap || growSweepList(t)) t.sweep[t.nsweep++] = s;
  if (g->strt.nuse > g->strt.size && g->strt.size <= MAXSTRTAB)
    VmResizeStringTable(L, g->strt.size * 2);
  return s;
}

// Keeps a new record's hash of every byte, found while its twins were
// looked through.
void keepFullHash(VmString* s, uint64_t full) {
  std::memcpy(VmStringData(s) + s->len + 1, &full, sizeof full);
  s->hashed |= VM_STR_FULL_KNOWN;
}

}  // namespace

VmString* VmNewString(VmState* L, const char* bytes, size_t len) {
  return VmInternBytes(L, bytes, len);
}

VmString* VmStringFromParts(VmState* L, const VmStringPart* parts, int n, size_t len, uint64_t sh) {
  // The string is looked for before its bytes are put together: a string
  // that exists costs no copy, and the chain's slot is read before a long
  // copy would push it out of the cache.
  VmGlobalState* g = VmG(L);
  const bool sampled = len >= VM_SAMPLED_SLOT;
  if (sampled) {
    if (len > VM_MAX_BYTES) VmRaiseError(L, ERR_MEM);
    sh = sampledSlotHash(parts, n, len);
  }
  uint64_t mix = VmStringMix(sh);
  uintptr_t* slotp = &g->strt.hash[(mix >> 32) & (g->strt.size - 1)];
  uintptr_t slot = *slotp;
  uint64_t full = 0;
  bool known = false;
  if (VmStringSlotMayHold(slot, mix)) {
    if (sampled) {
      if (VmString* e = findSampled(slot, parts, n, len, sh, &full, &known)) return e;
    } else {
      for (VmGcHeader* o = VmStringSlotFirst(slot); o != nullptr; o = o->next) {
        VmString* s = static_cast<VmString*>(o);
        if (s->len == len && s->slotHash == sh && holdsParts(s, parts, n)) return s;
      }
    }
  }
  if (len > VM_MAX_BYTES) VmRaiseError(L, ERR_MEM);
  // Making the record neither collects nor touches the string table.
  VmString* s = static_cast<VmString*>(VmAllocNew(L, VmSizeString(len)));
  char* out = VmStringData(s);
  if (len >= FRESH_PAGES_MIN) VmMakeFreshPagesPresent(out, len);
  for (int i = 0; i < n; i++) {
    std::memcpy(out, parts[i].bytes, parts[i].len);
    out += parts[i].len;
  }
  s = linkString(L, s, len, sh, slotp, mix);
  if (known) keepFullHash(s, full);
  return s;
}

VmString* VmStringFromBlock(VmState* L, void* block, size_t blockSize, size_t len, uint64_t sh) {
  VmString* s = static_cast<VmString*>(block);
  VmGlobalState* g = VmG(L);
  VmStringPart part{VmStringData(s), len};
  const bool sampled = len >= VM_SAMPLED_SLOT;
  if (sampled) sh = sampledSlotHash(&part, 1, len);
  uint64_t mix = VmStringMix(sh);
  uintptr_t* slotp = &g->strt.hash[(mix >> 32) & (g->strt.size - 1)];
  uintptr_t slot = *slotp;
  uint64_t full = 0;
  bool known = false;
  if (VmStringSlotMayHold(slot, mix)) {
    VmString* found = nullptr;
    if (sampled) {
      found = findSampled(slot, &part, 1, len, sh, &full, &known);
    } else {
      for (VmGcHeader* o = VmStringSlotFirst(slot); o != nullptr && found == nullptr; o = o->next) {
        VmString* e = static_cast<VmString*>(o);
        if (e->len == len && e->slotHash == sh && holdsParts(e, &part, len != 0 ? 1 : 0)) found = e;
      }
    }
    if (found != nullptr) {
      // Freed as a block of its bytes' size (a shrink, which never
      // fails), so that a large one, whose pages are already there, is
      // kept for the next large block rather than handed back.
      VmRealloc(nullptr, VmRealloc(nullptr, block, blockSize, VmSizeString(len)), VmSizeString(len),
                0);
      return found;
    }
  }
  // A shrinking reallocation never fails (it keeps the block when it
  // cannot move it) and moves no bytes of a mapped block.
  s = static_cast<VmString*>(VmRealloc(nullptr, block, blockSize, VmSizeString(len)));
  if (s == nullptr) s = static_cast<VmString*>(block);
  g->nblocks += VmSizeString(len);
  s = linkString(L, s, len, sh, slotp, mix);
  if (known) keepFullHash(s, full);
  return s;
}

bool VmStringIsAscii(VmString* s) {
  if (!(s->hashed & VM_STR_ASCII_KNOWN)) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(VmStringData(s));
    size_t n = s->len, i = 0;
    uint64_t high = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      high |= word;
    }
    for (; i < n; i++) high |= p[i];
    s->hashed |= VM_STR_ASCII_KNOWN;
    if (!(high & 0x8080808080808080ull)) s->hashed |= VM_STR_ASCII;
  }
  return (s->hashed & VM_STR_ASCII) != 0;
}

bool VmStringHasUpper(VmString* s) {
  if (!(s->hashed & VM_STR_UPPER_KNOWN)) {
    // Eight bytes a step: a byte's high bit in `upper` is set when the
    // byte, as a 7-bit value, lies from 'A' to 'Z' and is itself below
    // 0x80 (adding 0x80 - 'A' reaches the high bit from 'A' on, adding
    // 0x80 - 'Z' - 1 from past 'Z' on; neither add carries into the next
    // byte, as each byte's high bit is cleared first).
    const unsigned char* p = reinterpret_cast<const unsigned char*>(VmStringData(s));
    size_t n = s->len, i = 0;
    constexpr uint64_t ONES = 0x0101010101010101ull;
    constexpr uint64_t HIGH = 0x8080808080808080ull;
    uint64_t upper = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      uint64_t low = word & ~HIGH;
      upper |= ((low + ONES * (0x80 - 'A')) & ~(low + ONES * (0x80 - 'Z' - 1)) & ~word) & HIGH;
    }
    for (; i < n; i++) upper |= p[i] >= 'A' && p[i] <= 'Z';
    s->hashed |= VM_STR_UPPER_KNOWN;
    if (upper != 0) s->hashed |= VM_STR_UPPER;
  }
  return (s->hashed & VM_STR_UPPER) != 0;
}

VmString* VmNewStringZ(VmState* L, const char* text) {
  return VmNewString(L, text, std::strlen(text));
}

VmUserdata* VmNewUserdataObject(VmState* L, size_t size) {
  if (size > SIZE_MAX - sizeof(VmUserdata)) VmRaiseError(L, ERR_MEM);
  VmGlobalState* g = VmG(L);
  VmUserdata* u = static_cast<VmUserdata*>(VmRealloc(L, nullptr, 0, VmSizeUserdata(size)));
  u->tag = VM_TUSERDATA;
  u->marked = VM_GC_NOTFINALIZED;
  u->len = size;
  u->metatable = VmIsTable(&g->defaultmeta) ? VmTableOf(&g->defaultmeta) : nullptr;
  u->next = g->rootudata;
  g->rootudata = u;
  return u;
}
