// The string library's text commands: cutting by character positions,
// case, classes, comparison, search and replace, splitting, arrays of
// codes, encodings, validation, hashes and Base64, and byte conversions.
//
// Invariant: positions and lengths are characters in UTF-8 mode and bytes
// otherwise; every byte offset derived from them is clipped to the string,
// so no command reads outside its argument's bytes, whatever the input
// (malformed UTF-8 included, which steps one byte at a time).
#include <immintrin.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "runtime/runtime.h"
#include "text/strcmds.h"
#include "text/text.h"

namespace {

constexpr int32_t ENCODING_UTF8 = 1;

// ---- Characters ----

struct CharAt {
  uint32_t code;
  size_t len;
};

CharAt decodeAt(const char* p, const char* end, bool utf8) {
  if (!utf8) return {static_cast<unsigned char>(*p), 1};
  uint32_t c;
  size_t n = Utf8DecodeNext(p, end, &c);
  return {c, n};
}

// A malformed byte steps alone and keeps its value as a byte, never as a
// code point to encode again.
bool isRawByte(const CharAt& c, const char* p, bool utf8) {
  return utf8 && c.len == 1 && static_cast<unsigned char>(*p) >= 0x80;
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Whether byte offset at (0 to len) starts a character of the text, or is
// its end: in bytes always; in UTF-8 unless a sequence begun by one of the
// three bytes before it runs over it. A byte that is no continuation byte
// always starts a character, so the nearest one before at decides.
bool isCharStart(const char* s, size_t len, size_t at, bool utf8) {
  if (!utf8 || at == 0 || at >= len || !isContinuation(s[at])) return true;
  for (size_t back = 1; back <= 3 && back <= at; back++)
    if (!isContinuation(s[at - back])) return decodeAt(s + at - back, s + len, true).len <= back;
  return true;
}

int pushBytes(VmState* L, const char* p, size_t n) {
  VmPushLString(L, p, n);
  return 1;
}

// Pushes count characters of the text from character start on (both
// clipped to the text).
int pushChars(VmState* L, TextPositions* at, const char* s, size_t start, size_t count) {
  size_t from = at->ByteOf(start);
  size_t to = at->ByteOf(start + count);
  return pushBytes(L, s + from, to - from);
}

int pushString(VmState* L, const std::string& s) { return pushBytes(L, s.data(), s.size()); }

// Pushes the bytes of a, b and c (c may be left out) joined in that order.
int pushJoined(VmState* L, const char* a, size_t la, const char* b, size_t lb,
               const char* c = nullptr, size_t lc = 0) {
  std::string out(a, la);
  out.append(b, lb);
  if (c) out.append(c, lc);
  return pushString(L, out);
}

int pushNumber(VmState* L, double n) {
  VmPushNumber(L, n);
  return 1;
}

int pushByte(VmState* L, uint32_t code) {
  char c = static_cast<char>(code);
  return pushBytes(L, &c, 1);
}

// Pushes argument index as a string (a number converted to its text).
int pushArgText(VmState* L, int index) {
  VmPushValue(L, index);
  VmToString(L, -1);
  return 1;
}

void appendChar(std::string* out, uint32_t code) {
  char buffer[UTF8_CHAR_BUFFER];
  size_t n = Utf8EncodeChar(buffer, code);
  out->append(buffer, n);
}

// ---- Substring search ----

// The case-less key of a character, the same one CompareStr's case-less
// form compares: the case-folded code point in UTF-8 mode (so µ and μ, ς
// and σ, ſ and s meet, which lower-casing keeps apart), the upper-case
// Latin-1 byte in 8-bit mode.
uint32_t foldChar(uint32_t code, bool utf8) {
  return utf8 ? UnicodeFoldCase(code) : CharToUpper(code);
}

// Compares the subject at p with the whole of f (folded through the case
// tables when case-less); the subject bytes matched go to *matched.
bool matchesAt(const char* p, const char* end, const char* f, size_t flen, bool caseSensitive,
               bool utf8, size_t* matched) {
  if (caseSensitive) {
    if (static_cast<size_t>(end - p) < flen || std::memcmp(p, f, flen) != 0) return false;
    *matched = flen;
    return true;
  }
  const char* q = p;
  const char* fend = f + flen;
  while (f < fend) {
    if (q >= end) return false;
    CharAt a = decodeAt(q, end, utf8);
    CharAt b = decodeAt(f, fend, utf8);
    if (a.code != b.code && foldChar(a.code, utf8) != foldChar(b.code, utf8)) return false;
    q += a.len;
    f += b.len;
  }
  *matched = static_cast<size_t>(q - p);
  return true;
}

// Whether the flen bytes at p equal those of f, the first known to: a
// short search text is compared in place, where a call of the C library's
// compare costs more than its few bytes.
inline bool sameTail(const char* p, const char* f, size_t flen) {
  constexpr size_t COMPARED_IN_PLACE = 8;
  if (flen > COMPARED_IN_PLACE) return std::memcmp(p + 1, f + 1, flen - 1) == 0;
  for (size_t i = 1; i < flen; i++)
    if (p[i] != f[i]) return false;
  return true;
}

// The first byte c in [q, to), or null, by whole or masked 64-byte
// vectors.
[[gnu::target("avx512f,avx512bw")]] const char* findByteMasked(const unsigned char* q,
                                                               const unsigned char* to,
                                                               unsigned char c) {
  const __m512i wanted = _mm512_set1_epi8(static_cast<char>(c));
  for (; q < to; q += 64) {
    const size_t left = static_cast<size_t>(to - q);
    const __mmask64 in = left >= 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
    const __mmask64 hit = _mm512_mask_cmpeq_epi8_mask(in, _mm512_maskz_loadu_epi8(in, q), wanted);
    if (hit) return reinterpret_cast<const char*>(q + __builtin_ctzll(hit));
  }
  return nullptr;
}

// The first byte c in [s, s + n) by AVX-512, for n of at least 256: four
// 64-byte vectors a step, from aligned loads, reduced to one test (a byte
// xor c is zero where c is). That reads a text from the first-level cache
// about twice as fast as the C library's memchr, which takes 32 bytes a
// vector, and from the second-level cache about a tenth faster.
[[gnu::target("avx512f,avx512bw")]] const char* findByteWide(const char* s, unsigned char c,
                                                             size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  const unsigned char* end = p + n;
  const __m512i wanted = _mm512_set1_epi8(static_cast<char>(c));
  if (const __mmask64 hit = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p), wanted))
    return reinterpret_cast<const char*>(p + __builtin_ctzll(hit));
  p = reinterpret_cast<const unsigned char*>((reinterpret_cast<uintptr_t>(p) + 64) &
                                             ~uintptr_t{63});
  for (; p + 256 <= end; p += 256) {
    const __m512i a = _mm512_xor_si512(_mm512_load_si512(p), wanted);
    const __m512i b = _mm512_xor_si512(_mm512_load_si512(p + 64), wanted);
    const __m512i d = _mm512_xor_si512(_mm512_load_si512(p + 128), wanted);
    const __m512i e = _mm512_xor_si512(_mm512_load_si512(p + 192), wanted);
    const __m512i least = _mm512_min_epu8(_mm512_min_epu8(a, b), _mm512_min_epu8(d, e));
    if (_mm512_test_epi8_mask(least, least) != ~__mmask64{0}) return findByteMasked(p, p + 256, c);
  }
  return findByteMasked(p, end, c);
}

// The first byte c in [s, s + n), or null.
inline const char* findByte(const char* s, unsigned char c, size_t n) {
  constexpr size_t WIDE_FROM = 256;
  static const bool wide = CpuHasFeature(CPUFEATURE_AVX512F) && CpuHasFeature(CPUFEATURE_AVX512BW);
  if (n >= WIDE_FROM && wide) return findByteWide(s, c, n);
  return static_cast<const char*>(std::memchr(s, c, n));
}

// The first occurrence of the bytes f (flen of them, at least one) in
// [s, s + len), or null. The text is scanned for the first byte of f
// many bytes at a time, and the rest compared at each place found: far
// quicker than a general search when that byte is rare. When it is not (places found keep failing), the general
// search takes the rest, so the time stays linear in the text.
const char* findBytes(const char* s, size_t len, const char* f, size_t flen) {
  constexpr size_t MISSES_ALLOWED = 64;  // failed places before the density test
  constexpr size_t BYTES_PER_MISS = 32;  // fewer scanned bytes per failure: general search
  if (flen > len) return nullptr;
  const char* p = s;
  const char* last = s + (len - flen);  // the last place a match can start
  const unsigned char first = static_cast<unsigned char>(f[0]);
  size_t misses = 0;
  while (p <= last) {
    const char* hit = findByte(p, first, static_cast<size_t>(last - p) + 1);
    if (hit == nullptr) return nullptr;
    if (sameTail(hit, f, flen)) return hit;
    p = hit + 1;
    if (++misses > MISSES_ALLOWED && static_cast<size_t>(p - s) < misses * BYTES_PER_MISS)
      return static_cast<const char*>(memmem(p, static_cast<size_t>(s + len - p), f, flen));
  }
  return nullptr;
}

// Byte position of the first occurrence at or after byte from (a
// character boundary), or npos.
size_t findSubstring(const char* s, size_t len, const char* f, size_t flen, size_t from,
                     bool caseSensitive, bool utf8, size_t* matched) {
  const char* end = s + len;
  // A byte that is no continuation byte is never inside a character (a
  // sequence is a lead byte and continuation bytes), so where the search
  // text starts with one, every place its bytes occur is a character's
  // start and a plain byte search finds the first.
  if (caseSensitive && (!utf8 || (static_cast<unsigned char>(*f) & 0xC0) != 0x80)) {
    const char* hit = findBytes(s + from, len - from, f, flen);
    if (hit == nullptr) return std::string::npos;
    *matched = flen;
    return static_cast<size_t>(hit - s);
  }
  for (const char* p = s + from; p < end; p += decodeAt(p, end, utf8).len)
    if (matchesAt(p, end, f, flen, caseSensitive, utf8, matched)) return static_cast<size_t>(p - s);
  return std::string::npos;
}

// Case folding of a whole string through foldChar, per character.
std::string foldCase(const char* s, size_t len, bool utf8) {
  std::string out;
  const char* end = s + len;
  for (const char* p = s; p < end;) {
    CharAt c = decodeAt(p, end, utf8);
    if (isRawByte(c, p, utf8))
      out.push_back(*p);
    else if (utf8)
      appendChar(&out, foldChar(c.code, true));
    else
      out.push_back(static_cast<char>(foldChar(c.code, false)));
    p += c.len;
  }
  return out;
}

// ---- Commands ----

int changeCase(VmState* L, bool upper) {
  CheckArgCount(L, 1, 2, 0, 0);
  size_t len;
  const char* s = VmCheckString(L, 1, &len);
  bool utf8 = EncodingArg(L, 2);
  EncodingScope scope(utf8);
  std::string out;
  out.reserve(len);
  const char* end = s + len;
  for (const char* p = s; p < end;) {
    CharAt c = decodeAt(p, end, utf8);
    uint32_t mapped = upper ? CharToUpper(c.code) : CharToLower(c.code);
    if (isRawByte(c, p, utf8) || c.code == 0)
      out.append(p, c.len);
    else if (utf8)
      appendChar(&out, mapped);
    else
      out.push_back(static_cast<char>(mapped));
    p += c.len;
  }
  return pushString(L, out);
}

int cmdLowerStr(VmState* L) { return changeCase(L, false); }
int cmdUpperStr(VmState* L) { return changeCase(L, true); }

// Arguments of the commands that cut a count of characters off one end:
// subject, count, encoding.
struct CutArgs {
  const char* s;
  size_t len;
  int32_t n;
  bool utf8;
};

CutArgs cutArgs(VmState* L) {
  CheckArgCount(L, 2, 3, 0, 0);
  CutArgs a;
  a.s = VmCheckString(L, 1, &a.len);
  a.n = VmCheckInteger(L, 2);
  a.utf8 = EncodingArg(L, 3);
  return a;
}

int cmdLeftStr(VmState* L) {
  CutArgs a = cutArgs(L);
  if (a.n < 1) return pushString(L, std::string());
  TextPositions at(L, 1, a.s, a.len, a.utf8);
  return pushChars(L, &at, a.s, 0, static_cast<size_t>(a.n));
}

int cmdRightStr(VmState* L) {
  CutArgs a = cutArgs(L);
  if (a.n < 1) return pushString(L, std::string());
  TextPositions at(L, 1, a.s, a.len, a.utf8);
  size_t count = at.Count();
  size_t take = static_cast<size_t>(a.n) < count ? static_cast<size_t>(a.n) : count;
  return pushChars(L, &at, a.s, count - take, take);
}

int cmdMidStr(VmState* L) {
  CheckArgCount(L, 2, 4, 0, 0);
  // The count of arguments decides which optional ones are present, so
  // that the usual call (no encoding) reads each argument once.
  int args = VmGetTop(L);
  size_t len;
  const char* s = VmCheckString(L, 1, &len);
  int32_t pos = VmCheckInteger(L, 2);
  int32_t n = args >= 3 ? VmCheckInteger(L, 3) : -1;
  // An ASCII text reads alike in either encoding: the default one is only
  // looked up for a text that has other bytes.
  int32_t encoding = args >= 4 ? VmCheckInteger(L, 4) : 0;
  if (VmIsAsciiText(L, 1) || (args >= 4 ? encoding : GetDefaultStringEncoding()) != ENCODING_UTF8) {
    // One byte per character: the positions are the byte offsets.
    if (pos < 0 || static_cast<size_t>(pos) >= len || (n < 1 && n != -1)) return pushBytes(L, s, 0);
    size_t rest = len - static_cast<size_t>(pos);
    size_t take = n == -1 || static_cast<size_t>(n) > rest ? rest : static_cast<size_t>(n);
    return pushBytes(L, s + pos, take);
  }
  TextPositions at(L, 1, s, len, true);
  size_t count = at.Count();
  if (pos < 0 || static_cast<size_t>(pos) >= count || (n < 1 && n != -1))
    return pushString(L, std::string());
  size_t take = n == -1 ? count : static_cast<size_t>(n);
  return pushChars(L, &at, s, static_cast<size_t>(pos), take);
}

int cmdUnleftStr(VmState* L) {
  CutArgs a = cutArgs(L);
  if (a.n < 0) return ERR_WRONGUSAGE;
  TextPositions at(L, 1, a.s, a.len, a.utf8);
  size_t count = at.Count();
  if (static_cast<size_t>(a.n) >= count) return pushString(L, std::string());
  return pushChars(L, &at, a.s, 0, count - static_cast<size_t>(a.n));
}

int cmdUnrightStr(VmState* L) {
  CutArgs a = cutArgs(L);
  if (a.n < 0) return ERR_WRONGUSAGE;
  size_t from = TextPositions(L, 1, a.s, a.len, a.utf8).ByteOf(static_cast<size_t>(a.n));
  return pushBytes(L, a.s + from, a.len - from);
}

int cmdUnmidStr(VmState* L) {
  CheckArgCount(L, 3, 4, 0, 0);
  size_t len;
  const char* s = VmCheckString(L, 1, &len);
  int32_t pos = VmCheckInteger(L, 2);
  int32_t n = VmCheckInteger(L, 3);
  bool utf8 = EncodingArg(L, 4);
  if (pos < 0 || n < 0) return ERR_WRONGUSAGE;
  TextPositions at(L, 1, s, len, utf8);
  size_t from = at.ByteOf(static_cast<size_t>(pos));
  size_t to = at.ByteOf(static_cast<size_t>(pos) + static_cast<size_t>(n));
  return pushJoined(L, s, from, s + to, len - to);
}

int cmdInsertStr(VmState* L) {
  CheckArgCount(L, 3, 5, 0, 0);
  size_t len, insLen;
  const char* s = VmCheckString(L, 1, &len);
  const char* ins = VmCheckString(L, 2, &insLen);
  int32_t pos = VmCheckInteger(L, 3);
  // The encoding is the last argument, behind an optional fourth one.
  bool utf8 = EncodingArg(L, VmGetTop(L) >= 4 ? VmGetTop(L) : 4);
  if (pos < 0) return ERR_WRONGUSAGE;
  size_t at = TextPositions(L, 1, s, len, utf8).ByteOf(static_cast<size_t>(pos));
  return pushJoined(L, s, at, ins, insLen, s + at, len - at);
}

int cmdAddStr(VmState* L) {
  CheckArgCount(L, 2, 2, 0, 0);
  size_t la, lb;
  const char* a = VmCheckString(L, 1, &la);
  const char* b = VmCheckString(L, 2, &lb);
  return pushJoined(L, a, la, b, lb);
}

int cmdChr(VmState* L) {
  CheckArgCount(L, 1, 2, 0, 0);
  uint32_t code = static_cast<uint32_t>(VmCheckInteger(L, 1));
  bool utf8 = EncodingArg(L, 2);
  if (utf8) {
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return ERR_WRONGUSAGE;
    std::string out;
    appendChar(&out, code);
    return pushString(L, out);
  }
  if (code > 255) return ERR_WRONGUSAGE;
  return pushByte(L, code);
}

// The character of the string at argument 1 at character position pos
// (argument index posIndex, default 0); false when the position lies
// outside the string.
bool charArg(VmState* L, const char* s, size_t len, int posIndex, bool utf8, CharAt* out,
             size_t* at) {
  int32_t pos = VmOptInteger(L, posIndex, 0);
  if (pos < 0) return false;
  size_t off = TextPositions(L, 1, s, len, utf8).ByteOf(static_cast<size_t>(pos));
  if (off >= len) return false;
  *out = decodeAt(s + off, s + len, utf8);
  if (at) *at = off;
  return true;
}

int cmdAsc(VmState* L) {
  CheckArgCount(L, 1, 3, 0, 0);
  size_t len;
  const char* s = VmCheckString(L, 1, &len);
  bool utf8 = EncodingArg(L, 3);
  if (len == 0) {
    VmOptInteger(L, 2, 0);
    return pushNumber(L, 0);
  }
  CharAt c;
  if (!charArg(L, s, len, 2, utf8, &c, nullptr)) return ERR_WRONGUSAGE;
  return pushNumber(L, c.code);
}

int cmdStrLen(VmState* L) {
  CheckArgCount(L, 1, 2, 0, 0);
  size_t len;
  const char* s = VmCheckString(L, 1, &len);
  return pushNumber(L, static_cast<double>(TextPositions(L, 1, s, len, EncodingArg(L, 2)).Count()));
}

int cmdByteLen(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  size_t len;
  VmCheckString(L, 1, &len);
  return pushNumber(L, static_cast<double>(len));
}

int cmdByteChr(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  uint32_t code = static_cast<uint32_t>(VmCheckInteger(L, 1));
  if (code > 255) return ERR_WRONGUSAGE;
  return pushByte(L, code);
}

int cmdByteAsc(VmState* L) {
  CheckArgCount(L, 1, 2, 0, 0);
  size_t len;
  const char* s = VmCheckString(L, 1, &len);
  int32_t pos = VmOptInteger(L, 2, 0);
  if (pos < 0 || static_cast<size_t>(pos) >= len) return ERR_WRONGUSAGE;
  return pushNumber(L, static_cast<unsigned char>(s[pos]));
}

// Byte order of the typed conversions: BIGENDIAN 0, NATIVEENDIAN 1,
// LITTLEENDIAN 2.
void byteOrderArg(VmState* L, int index, int* native, int* little) {
  int32_t order = VmOptInteger(L, index, MEM_BIGENDIAN);
  *native = order == MEM_NATIVEENDIAN;
  *little = order == MEM_LITTLEENDIAN;
}

// Value type (argument 2) and byte order (3) of the typed conversions; the
// width is 0 for an unknown type.
struct TypedArgs {
  int32_t type;
  int native;
  int little;
  int width;
};

TypedArgs typedArgs(VmState* L) {
  TypedArgs t;
  t.type = VmOptInteger(L, 2, MEMTYPE_INTEGER);
  byteOrderArg(L, 3, &t.native, &t.little);
  t.width = GetMemTypeSize(t.type);
  return t;
}

int cmdByteVal(VmState* L) {
  CheckArgCount(L, 1, 3, 0, 0);
  size_t len;
  const char* s = VmCheckString(L, 1, &len);
  TypedArgs t = typedArgs(L);
  if (t.width == 0) return ERR_WRONGUSAGE;
  // A string shorter than the value is refused here: a size of 0 would
  // otherwise read as a block of unknown size.
  if (len < static_cast<size_t>(t.width)) return ERR_MEMRANGE;
  return PeekTypedValue(L, s, len, t.type, 0, t.native, t.little) == ERR_NONE ? 1 : ERR_WRONGUSAGE;
}

int cmdByteStrStr(VmState* L) {
  CheckArgCount(L, 1, 3, 0, 0);
  double value = VmCheckNumber(L, 1);
  TypedArgs t = typedArgs(L);
  if (t.width == 0) return ERR_WRONGUSAGE;
  char buffer[8];
  ErrorCode err = PokeTypedValue(buffer, static_cast<size_t>(t.width), t.type, 0,
                                 static_cast<uint32_t>(VmNumberToInteger(value)), value, value,
                                 t.native, t.little);
  if (err != ERR_NONE) return err;
  return pushBytes(L, buffer, static_cast<size_t>(t.width));
}

// Reads subject (argument 1), encoding (3) and position (2, default 0) of
// the commands on one character; false when the position lies outside.
bool oneCharArgs(VmState* L, int minArgs, CharAt* c, size_t* at, bool* utf8) {
  CheckArgCount(L, minArgs, 3, 0, 0);
  size_t len;
  const char* s = VmCheckString(L, 1, &len);
  *utf8 = EncodingArg(L, 3);
  return charArg(L, s, len, 2, *utf8, c, at);
}

int cmdByteOffset(VmState* L) {
  CharAt c;
  size_t at;
  bool utf8;
  if (!oneCharArgs(L, 2, &c, &at, &utf8)) return ERR_WRONGUSAGE;
  return pushNumber(L, static_cast<double>(at));
}

int cmdCharOffset(VmState* L) {
  CheckArgCount(L, 2, 3, 0, 0);
  size_t len;
  const char* s = VmCheckString(L, 1, &len);
  int32_t pos = VmCheckInteger(L, 2);
  bool utf8 = EncodingArg(L, 3);
  if (pos < 0 || static_cast<size_t>(pos) >= len) return ERR_WRONGUSAGE;
  if (!utf8) return pushNumber(L, pos);
  // The character whose bytes contain the offset: the last of those that
  // start at or before it.
  size_t index = TextPositions(L, 1, s, len, true).CharsBefore(static_cast<size_t>(pos) + 1) - 1;
  return pushNumber(L, static_cast<double>(index));
}

int cmdCharWidth(VmState* L) {
  CharAt c;
  bool utf8;
  if (!oneCharArgs(L, 1, &c, nullptr, &utf8)) return ERR_WRONGUSAGE;
  return pushNumber(L, static_cast<double>(c.len));
}

using CharClass = bool (*)(uint32_t);

template <CharClass F>
int classCommand(VmState* L) {
  CharAt c;
  bool utf8;
  // Finding the character does not depend on the text mode; the class
  // test does.
  if (!oneCharArgs(L, 1, &c, nullptr, &utf8)) return ERR_WRONGUSAGE;
  EncodingScope scope(utf8);
  return pushNumber(L, F(c.code) ? 1 : 0);
}

// Compares two texts by the text mode's order, piece by piece between
// their zero bytes (the order's compare stops at the first one): the first
// pieces that differ decide, and of texts equal up to where one ends, the
// shorter comes first.
int compareTexts(const char* a, size_t la, const char* b, size_t lb, bool caseSensitive) {
  for (;;) {
    if (int r = CompareStringMode(a, b, caseSensitive)) return r;
    // A case-less match may span pieces of different lengths.
    size_t pa = std::strlen(a);
    size_t pb = std::strlen(b);
    if (pa == la || pb == lb) return pa == la ? (pb == lb ? 0 : -1) : 1;
    a += pa + 1;
    la -= pa + 1;
    b += pb + 1;
    lb -= pb + 1;
  }
}

int cmdCompareStr(VmState* L) {
  CheckArgCount(L, 2, 4, 0, 0);
  size_t la, lb;
  const char* a = VmCheckString(L, 1, &la);
  const char* b = VmCheckString(L, 2, &lb);
  int32_t caseSensitive = VmOptFlag(L, 3, 1);
  EncodingScope scope(EncodingArg(L, 4));
  return pushNumber(L, compareTexts(a, la, b, lb, caseSensitive != 0));
}

int affixCommand(VmState* L, bool atEnd) {
  CheckArgCount(L, 2, 4, 0, 0);
  size_t len, plen;
  const char* s = VmCheckString(L, 1, &len);
  const char* part = VmCheckString(L, 2, &plen);
  int32_t caseSensitive = VmOptFlag(L, 3, 1);
  bool utf8 = EncodingArg(L, 4);
  EncodingScope scope(utf8);
  if (plen == 0) return pushNumber(L, 0);
  std::string a(s, len), b(part, plen);
  if (!caseSensitive) {
    a = foldCase(s, len, utf8);
    b = foldCase(part, plen, utf8);
  }
  // The part matches whole characters only: in UTF-8 its bytes may not
  // begin or end inside one of the text's characters.
  size_t border = atEnd ? a.size() - b.size() : b.size();
  bool hit = b.size() <= a.size() && a.compare(atEnd ? border : 0, b.size(), b) == 0 &&
             isCharStart(a.data(), a.size(), border, utf8);
  return pushNumber(L, hit ? 1 : 0);
}

int cmdStartsWith(VmState* L) { return affixCommand(L, false); }
int cmdEndsWith(VmState* L) { return affixCommand(L, true); }

bool isCSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

int cmdEmptyStr(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  size_t len;
  const char* s = VmCheckString(L, 1, &len);
  for (size_t i = 0; i < len; i++)
    if (!isCSpace(s[i])) return pushNumber(L, 0);
  return pushNumber(L, 1);
}

int cmdStripStr(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  size_t len;
  const char* s = VmCheckString(L, 1, &len);
  size_t from = 0, to = len;
  while (from < to && isCSpace(s[from])) from++;
  while (to > from && isCSpace(s[to - 1])) to--;
  return pushBytes(L, s + from, to - from);
}

int cmdTrimStr(VmState* L) {
  CheckArgCount(L, 3, 4, 0, 0);
  size_t len, clen;
  const char* s = VmCheckString(L, 1, &len);
  const char* c = VmCheckString(L, 2, &clen);
  int32_t side = VmCheckInteger(L, 3);
  bool utf8 = EncodingArg(L, 4);
  if (clen == 0 || decodeAt(c, c + clen, utf8).len != clen) return ERR_WRONGUSAGE;
  // Only whole characters go: in UTF-8 the bytes of char must be one
  // character of the text, not the start or end of a longer one.
  auto isChar = [&](size_t at) {
    return std::memcmp(s + at, c, clen) == 0 && isCharStart(s, len, at, utf8) &&
           decodeAt(s + at, s + len, utf8).len == clen;
  };
  size_t from = 0, to = len;
  if (side == 0) {
    while (len - from >= clen && isChar(from)) from += clen;
  } else {
    while (to >= clen && isChar(to - clen)) to -= clen;
  }
  return pushBytes(L, s + from, to - from);
}

int cmdReverseStr(VmState* L) {
  CheckArgCount(L, 1, 2, 0, 0);
  size_t len;
  const char* s = VmCheckString(L, 1, &len);
  bool utf8 = EncodingArg(L, 2);
  std::string out(len, '\0');
  size_t w = len;
  const char* end = s + len;
  for (const char* p = s; p < end;) {
    size_t n = decodeAt(p, end, utf8).len;
    w -= n;
    std::memcpy(&out[w], p, n);
    p += n;
  }
  return pushString(L, out);
}

int cmdRepeatStr(VmState* L) {
  CheckArgCount(L, 2, 2, 0, 0);
  size_t len;
  const char* s = VmCheckString(L, 1, &len);
  int32_t n = VmCheckInteger(L, 2);
  if (n < 0) return ERR_WRONGUSAGE;
  if (ErrorCode e = VmCheckResultSize(static_cast<uint64_t>(n), len)) return e;
  std::string out;
  // An empty text repeated any number of times is empty at once.
  if (len == 0) return pushString(L, out);
  out.reserve(len * static_cast<size_t>(n));
  for (int32_t i = 0; i < n; i++) out.append(s, len);
  return pushString(L, out);
}

// Arguments of FindStr, CountStr and ReplaceStr behind the subject and the
// search text, from argument index first: case switch, start, encoding.
struct SearchArgs {
  bool caseSensitive;
  int32_t start;
  bool utf8;
};

SearchArgs searchArgs(VmState* L, int first) {
  SearchArgs a;
  a.caseSensitive = VmOptFlag(L, first, 1) != 0;
  a.start = VmOptInteger(L, first + 1, 0);
  a.utf8 = EncodingArg(L, first + 2);
  return a;
}

// Subject, search text and the arguments behind them of FindStr and
// CountStr; from is the start as a byte offset.
struct Search {
  const char* s;
  size_t len;
  const char* f;
  size_t flen;
  SearchArgs a;
  size_t from;
};

// Reads a search; false when the start is negative.
bool readSearch(VmState* L, Search* q) {
  CheckArgCount(L, 2, 5, 0, 0);
  q->s = VmCheckString(L, 1, &q->len);
  q->f = VmCheckString(L, 2, &q->flen);
  q->a = searchArgs(L, 3);
  if (q->a.start < 0) return false;
  q->from = TextPositions(L, 1, q->s, q->len, q->a.utf8).ByteOf(static_cast<size_t>(q->a.start));
  return true;
}

// Whether the search can find nothing: an empty subject or search text,
// or a start at or past the end.
bool searchesNothing(const Search& q) { return q.len == 0 || q.flen == 0 || q.from >= q.len; }

int cmdFindStr(VmState* L) {
  Search q;
  if (!readSearch(L, &q)) return ERR_WRONGUSAGE;
  if (searchesNothing(q)) return pushNumber(L, -1);
  EncodingScope scope(q.a.utf8);
  size_t matched;
  size_t at = findSubstring(q.s, q.len, q.f, q.flen, q.from, q.a.caseSensitive, q.a.utf8, &matched);
  if (at == std::string::npos) return pushNumber(L, -1);
  return pushNumber(L,
                    static_cast<double>(TextPositions(L, 1, q.s, q.len, q.a.utf8).CharsBefore(at)));
}

int cmdCountStr(VmState* L) {
  Search q;
  if (!readSearch(L, &q)) return ERR_WRONGUSAGE;
  if (searchesNothing(q)) return pushNumber(L, 0);
  EncodingScope scope(q.a.utf8);
  double count = 0;
  size_t matched;
  for (size_t at, from = q.from;
       (at = findSubstring(q.s, q.len, q.f, q.flen, from, q.a.caseSensitive, q.a.utf8, &matched)) !=
       std::string::npos;) {
    count++;
    from = at + matched;
  }
  return pushNumber(L, count);
}

int cmdReplaceStr(VmState* L) {
  CheckArgCount(L, 3, 6, 0, 0);
  size_t len, flen, rlen;
  const char* s = VmCheckString(L, 1, &len);
  const char* f = VmCheckString(L, 2, &flen);
  const char* r = VmCheckString(L, 3, &rlen);
  SearchArgs a = searchArgs(L, 4);
  EncodingScope scope(a.utf8);
  if (a.start < 0) return ERR_WRONGUSAGE;
  if (len == 0 || flen == 0) {
    return pushArgText(L, 1);
  }
  const size_t start = TextPositions(L, 1, s, len, a.utf8).ByteOf(static_cast<size_t>(a.start));
  // The result's size is known before it is built: the text less the
  // matches, and the replacement once per match.
  uint64_t matches = 0, removed = 0;
  size_t matched;
  for (size_t at, from = start; (at = findSubstring(s, len, f, flen, from, a.caseSensitive, a.utf8,
                                                    &matched)) != std::string::npos;
       from = at + matched) {
    matches++;
    removed += matched;
  }
  if (ErrorCode e = VmCheckResultSize(matches, rlen, len - removed)) return e;
  size_t from = start;
  std::string out(s, from);
  for (size_t at; (at = findSubstring(s, len, f, flen, from, a.caseSensitive, a.utf8, &matched)) !=
                  std::string::npos;) {
    out.append(s + from, at - from);
    out.append(r, rlen);
    from = at + matched;
  }
  out.append(s + from, len - from);
  return pushString(L, out);
}

int cmdSplitStr(VmState* L) {
  CheckArgCount(L, 2, 3, 0, 0);
  size_t len, slen;
  const char* s = VmCheckString(L, 1, &len);
  const char* sep = VmCheckString(L, 2, &slen);
  bool merge = VmOptFlag(L, 3, 0) != 0;
  if (slen == 0) return ERR_WRONGUSAGE;
  // Each part's end: the next separator, or the end of the text; a run of
  // separators counts as one with merge set, and the first part is kept
  // even when the text starts with a separator.
  auto next = [&](size_t from, size_t* to) {
    const char* hit = slen > 1 ? static_cast<const char*>(memmem(s + from, len - from, sep, slen))
                               : static_cast<const char*>(std::memchr(s + from, *sep, len - from));
    *to = hit ? static_cast<size_t>(hit - s) : len;
    if (!hit) return len + 1;
    from = *to + slen;
    if (merge)
      while (from + slen <= len && std::memcmp(s + from, sep, slen) == 0) from += slen;
    return from;
  };
  // The parts are counted before the list is made.
  uint64_t parts = 0;
  for (size_t from = 0, to; from <= len; from = next(from, &to)) parts++;
  if (ErrorCode e = VmCheckResultSize(parts, VM_TABLE_ITEM_BYTES)) return e;
  // Made at its size: part 0 in the hash part, the others in the array
  // part, so that the list never grows on the way.
  VmNewTableSized(L, static_cast<int>(std::min<uint64_t>(parts - 1, INT32_MAX)), 1);
  int count = 0;
  for (size_t from = 0, to, after; from <= len; from = after) {
    after = next(from, &to);
    VmPushLString(L, s + from, to - from);
    VmRawSetI(L, -2, count++);
  }
  VmPushNumber(L, count);
  return 2;
}

int cmdStrToArray(VmState* L) {
  CheckArgCount(L, 1, 2, 0, 0);
  size_t len;
  const char* s = VmCheckString(L, 1, &len);
  bool utf8 = EncodingArg(L, 2);
  const char* end = s + len;
  // The codes and the closing 0 are counted before the list is made.
  uint64_t items = 1;
  for (const char* p = s; p < end; p += decodeAt(p, end, utf8).len) items++;
  if (ErrorCode e = VmCheckResultSize(items, VM_TABLE_ITEM_BYTES)) return e;
  VmNewTable(L);
  int i = 0;
  for (const char* p = s; p < end; i++) {
    CharAt c = decodeAt(p, end, utf8);
    VmPushNumber(L, c.code);
    VmRawSetI(L, -2, i);
    p += c.len;
  }
  VmPushNumber(L, 0);
  VmRawSetI(L, -2, i);
  return 1;
}

int cmdArrayToStr(VmState* L) {
  CheckArgCount(L, 1, 2, 0, 0);
  VmCheckTable(L, 1);
  bool utf8 = EncodingArg(L, 2);
  std::string out;
  for (int i = 0;; i++) {
    VmRawGetI(L, 1, i);
    if (VmType(L, -1) != VM_TYPE_NUMBER) break;
    uint32_t code = static_cast<uint32_t>(VmNumberToInteger(VmToNumber(L, -1)));
    VmSetTop(L, -2);
    if (code == 0) break;
    if (utf8) {
      if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return ERR_WRONGUSAGE;
      appendChar(&out, code);
    } else {
      out.push_back(static_cast<char>(code & 0xFF));
    }
  }
  return pushString(L, out);
}

int cmdConvertStr(VmState* L) {
  CheckArgCount(L, 3, 3, 0, 0);
  size_t len;
  const char* s = VmCheckString(L, 1, &len);
  int32_t from = VmCheckInteger(L, 2);
  int32_t to = VmCheckInteger(L, 3);
  if (from == to) {
    return pushArgText(L, 1);
  }
  // The converter stops at a zero byte: the text goes through it piece by
  // piece, and each zero byte between the pieces is kept as it is (it reads
  // the same in every encoding).
  std::string out;
  for (size_t at = 0;;) {
    OwnedMemory<char> converted(ConvertStringEncoding(s + at, from, to));
    if (!converted) return ERR_TEXTCONVERT;
    out.append(converted.get());
    at += std::strlen(s + at);
    if (at >= len) break;
    out.push_back('\0');
    at++;
  }
  return pushString(L, out);
}

// Length of the valid UTF-8 sequence at p, or 0 when it is not one.
size_t validSequence(const char* p, const char* end) {
  unsigned char c = static_cast<unsigned char>(*p);
  size_t n = c < 0x80 ? 1 : c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
  if (n == 0 || static_cast<size_t>(end - p) < n) return 0;
  return Utf8CheckBytes(p, n) ? n : 0;
}

int cmdValidateStr(VmState* L) {
  CheckArgCount(L, 1, 2, 0, 0);
  size_t len;
  const char* s = VmCheckString(L, 1, &len);
  if (EncodingArg(L, 2)) {
    for (const char* p = s; p < s + len;) {
      size_t n = validSequence(p, s + len);
      if (n == 0) {
        VmPushNumber(L, 0);
        VmPushNumber(L, static_cast<double>(p - s));
        return 2;
      }
      p += n;
    }
  }
  VmPushNumber(L, 1);
  VmPushNumber(L, -1);
  return 2;
}

int cmdBase64Str(VmState* L) {
  CheckArgCount(L, 2, 2, 0, 0);
  size_t len;
  const char* s = VmCheckString(L, 1, &len);
  bool decode = VmToTruth(L, 2) != 0;
  std::string out;
  if (decode) {
    if (ErrorCode e = VmCheckResultSize(len / 4, 3)) return e;
    out.resize(len / 4 * 3);
    size_t written;
    ErrorCode err = DecodeBase64(s, len, out.data(), &written);
    if (err != ERR_NONE) return err;
    out.resize(written);
  } else {
    ErrorCode err;
    size_t size = Base64EncodedSize(len, &err);
    if (err != ERR_NONE) return err;
    if ((err = VmCheckResultSize(size, 1))) return err;
    out.resize(size);
    EncodeBase64(s, len, out.data());
  }
  return pushString(L, out);
}

// The one argument of the hash commands, which refuse an empty string
// (null then).
const char* hashArg(VmState* L, size_t* len) {
  CheckArgCount(L, 1, 1, 0, 0);
  const char* s = VmCheckString(L, 1, len);
  return *len == 0 ? nullptr : s;
}

int cmdCRC32Str(VmState* L) {
  size_t len;
  const char* s = hashArg(L, &len);
  if (!s) return ERR_WRONGUSAGE;
  InitCrc32Table();
  return pushNumber(L, ComputeCrc32(s, len));
}

int cmdMD5Str(VmState* L) {
  size_t len;
  const char* s = hashArg(L, &len);
  if (!s) return ERR_WRONGUSAGE;
  char hex[33];
  MD5HexDigest(s, len, hex);
  VmPushString(L, hex);
  return 1;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

int cmdToNumber(VmState* L) {
  CheckArgCount(L, 1, 2, 0, 0);
  int32_t base = VmOptInteger(L, 2, 10);
  if (base < 2 || base > 36) return ERR_WRONGUSAGE;
  if (VmType(L, 1) == VM_TYPE_NUMBER) return pushNumber(L, VmToNumber(L, 1));
  size_t len;
  const char* s = VmCheckString(L, 1, &len);
  if (base == 10) return pushNumber(L, VmIsNumber(L, 1) ? VmToNumber(L, 1) : 0);
  size_t i = 0;
  while (i < len && isCSpace(s[i])) i++;
  double value = 0;
  size_t digits = 0;
  for (; i < len && digitValue(s[i]) < base; i++, digits++) value = value * base + digitValue(s[i]);
  while (i < len && isCSpace(s[i])) i++;
  return pushNumber(L, (digits == 0 || i != len) ? 0 : value);
}

int cmdToUserData(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  double n = VmCheckNumber(L, 1);
  uintptr_t p;
  if (n >= 0 && n < 18446744073709551616.0)
    p = static_cast<uintptr_t>(n);
  else if (n < 0 && n >= -9223372036854775808.0)
    p = static_cast<uintptr_t>(static_cast<int64_t>(n));
  else
    return ERR_WRONGUSAGE;
  VmPushLightUserdata(L, reinterpret_cast<void*>(p));
  return 1;
}

}  // namespace

bool EncodingArg(VmState* L, int index) {
  if (VmType(L, index) == VM_TYPE_NONE) return GetDefaultStringEncoding() == ENCODING_UTF8;
  return VmCheckInteger(L, index) == ENCODING_UTF8;
}

extern const CommandTableEntry stringTextCommands[] = {
    {"LowerStr", cmdLowerStr},
    {"UpperStr", cmdUpperStr},
    {"UnrightStr", cmdUnrightStr},
    {"UnleftStr", cmdUnleftStr},
    {"Chr", cmdChr},
    {"MidStr", cmdMidStr},
    {"RightStr", cmdRightStr},
    {"LeftStr", cmdLeftStr},
    {"FindStr", cmdFindStr},
    {"AddStr", cmdAddStr},
    {"Asc", cmdAsc},
    {"StrLen", cmdStrLen},
    {"ReplaceStr", cmdReplaceStr},
    {"SplitStr", cmdSplitStr},
    {"StrToArray", cmdStrToArray},
    {"TrimStr", cmdTrimStr},
    {"ToNumber", cmdToNumber},
    {"UnmidStr", cmdUnmidStr},
    {"CountStr", cmdCountStr},
    {"InsertStr", cmdInsertStr},
    {"RepeatStr", cmdRepeatStr},
    {"MD5Str", cmdMD5Str},
    {"CRC32Str", cmdCRC32Str},
    {"ArrayToStr", cmdArrayToStr},
    {"Base64Str", cmdBase64Str},
    {"ToUserData", cmdToUserData},
    {"ByteOffset", cmdByteOffset},
    {"CharOffset", cmdCharOffset},
    {"CharWidth", cmdCharWidth},
    {"ValidateStr", cmdValidateStr},
    {"ConvertStr", cmdConvertStr},
    {"ReverseStr", cmdReverseStr},
    {"ByteLen", cmdByteLen},
    {"IsAlNum", classCommand<CharIsAlnum>},
    {"IsAlpha", classCommand<CharIsAlpha>},
    {"IsCntrl", classCommand<CharIsCntrl>},
    {"IsDigit", classCommand<CharIsDigit>},
    {"IsGraph", classCommand<CharIsGraph>},
    {"IsLower", classCommand<CharIsLower>},
    {"IsPrint", classCommand<CharIsPrint>},
    {"IsPunct", classCommand<CharIsPunct>},
    {"IsSpace", classCommand<CharIsSpace>},
    {"IsUpper", classCommand<CharIsUpper>},
    {"IsXDigit", classCommand<CharIsXDigit>},
    {"CompareStr", cmdCompareStr},
    {"ByteAsc", cmdByteAsc},
    {"ByteChr", cmdByteChr},
    {"StartsWith", cmdStartsWith},
    {"EndsWith", cmdEndsWith},
    {"StripStr", cmdStripStr},
    {"EmptyStr", cmdEmptyStr},
    {"ByteVal", cmdByteVal},
    {"ByteStrStr", cmdByteStrStr},
    {nullptr, nullptr},
};
