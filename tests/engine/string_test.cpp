// Interned strings and userdata: the hash, interning identity, the string
// table's growth, and the size checks of new blocks.
#include <cstring>
#include <string>
#include <vector>

#include "tests/engine/vm_fixture.h"
// After the fixture's engine/object.h, which selects the internal forms.
#include "engine/engine.h"

using StringTest = VmTest;

// The hash that places a string as a table key follows from its
// string-table hash; these values pin it (a change reorders every table).
TEST(StringHash, KnownValues) {
  struct Case {
    std::string bytes;
    uint32_t hash;
  };
  std::string forty;
  for (int i = 0; i < 40; i++) forty.push_back(char(i));
  const Case cases[] = {
      {"", 0x0},           {"a", 0xbdf3a0d0}, {"ab", 0xd197d0d7}, {"__index", 0xb964677f},
      {forty, 0xda828423},
  };
  for (const Case& c : cases)
    EXPECT_EQ(VmStringKeyHashOf(VmStringSlotHash(c.bytes.data(), c.bytes.size())), c.hash)
        << c.bytes.size();
}

TEST_F(StringTest, InterningGivesOneRecordPerByteSequence) {
  // These two are given one string-table hash (so one key hash too), yet
  // are different strings.
  std::string a(64, 'x');
  std::string b = a;
  b[1] = 'y';
  const uint64_t sh = VmStringSlotHash(a.data(), a.size());
  VmStringPart pa{a.data(), a.size()};
  VmStringPart pb{b.data(), b.size()};
  VmString* sa = VmStringFromParts(L, &pa, 1, a.size(), sh);
  VmString* sb = VmStringFromParts(L, &pb, 1, b.size(), sh);
  EXPECT_EQ(VmStringKeyHash(sa), VmStringKeyHash(sb));
  EXPECT_NE(sa, sb);
  EXPECT_EQ(VmStringFromParts(L, &pb, 1, b.size(), sh), sb);
  EXPECT_EQ(VmNewString(L, a.data(), a.size()), sa);

  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", std::string()},
      {"embedded zero", std::string("a\0b", 3)},
      {"other embedded zero", std::string("a\0c", 3)},
      {"prefix of it", std::string("a", 1)},
  };
  size_t before = VmG(L)->strt.nuse;
  VmString* made[4];
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(cases[i].name);
    const std::string& s = cases[i].bytes;
    made[i] = VmNewString(L, s.data(), s.size());
    EXPECT_EQ(made[i]->len, s.size());
    EXPECT_EQ(std::memcmp(VmStringData(made[i]), s.data(), s.size()), 0);
    EXPECT_EQ(VmStringData(made[i])[s.size()], '\0');
    EXPECT_EQ(VmNewString(L, s.data(), s.size()), made[i]);
    for (int j = 0; j < i; j++) EXPECT_NE(made[i], made[j]);
  }
  EXPECT_EQ(VmG(L)->strt.nuse, before + 4);
  EXPECT_EQ(VmNewString(L, nullptr, 0), made[0]);
}

// Strings of one length in one chain with one string-table hash (forced
// here) are told apart by their bytes wherever they differ.
TEST_F(StringTest, EqualHashesOfOneLengthAreToldApartByEveryByte) {
  const size_t lengths[] = {1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 18};
  for (size_t len : lengths) {
    std::string base(len, 'a');
    for (size_t i = 0; i < len; i++) base[i] = static_cast<char>('a' + i);
    const uint64_t sh = 0x1234567 + len;
    VmStringPart part{base.data(), len};
    VmString* first = VmStringFromParts(L, &part, 1, len, sh);
    for (size_t at = 0; at < len; at++) {
      SCOPED_TRACE(std::to_string(len) + " bytes, byte " + std::to_string(at));
      std::string other = base;
      other[at] = 'Z';
      VmStringPart op{other.data(), len};
      VmString* made = VmStringFromParts(L, &op, 1, len, sh);
      EXPECT_NE(made, first);
      EXPECT_EQ(std::string(VmStringData(made), len), other);
      EXPECT_EQ(VmStringFromParts(L, &op, 1, len, sh), made);
      EXPECT_EQ(VmStringFromParts(L, &part, 1, len, sh), first);
    }
  }
}

TEST_F(StringTest, TableGrowsWhenTheCountPassesTheSlots) {
  VmGlobalState* g = VmG(L);
  ASSERT_EQ(g->strt.size, 32u);
  ASSERT_EQ(g->strt.nuse, 25u);
  VmString* kept[40];
  int n = 0;
  while (g->strt.nuse < 32) {
    // g++ 12 false alarm on "literal" + std::string: no memcpy overlaps here.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    std::string s = "s" + std::to_string(n);
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    kept[n++] = VmNewString(L, s.data(), s.size());
    EXPECT_EQ(g->strt.size, 32u);
  }
  kept[n++] = VmNewStringZ(L, "the 33rd");
  EXPECT_EQ(g->strt.nuse, 33u);
  EXPECT_EQ(g->strt.size, 64u);
  // Every string, old and new, is still found after the move.
  for (int i = 0; i < n; i++)
    EXPECT_EQ(VmNewString(L, VmStringData(kept[i]), kept[i]->len), kept[i]);
  EXPECT_EQ(VmNewStringZ(L, "__call"), g->tmname[VM_TM_CALL]);
}

TEST_F(StringTest, UserdataStartsUnfinalisedWithTheDefaultMetatable) {
  VmUserdata* u = nullptr;
  ASSERT_EQ(VmProtect(L, [&] { u = VmNewUserdata(L, 24); }), 0);
  EXPECT_EQ(u->tag, VM_TUSERDATA);
  EXPECT_EQ(u->marked, VM_GC_NOTFINALIZED);
  EXPECT_EQ(u->len, 24u);
  EXPECT_EQ(u->metatable, VmTableOf(&VmG(L)->defaultmeta));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(VmUserdataData(u)) % 16, 0u);
  EXPECT_EQ(VmG(L)->rootudata, u);
  std::memset(VmUserdataData(u), 0xAB, 24);
}

TEST_F(StringTest, UserdataSizesThatCannotBeAllocatedRaiseOutOfMemory) {
  size_t before = VmG(L)->nblocks;
  VmGcHeader* list = VmG(L)->rootudata;
  for (size_t len : {SIZE_MAX, SIZE_MAX - sizeof(VmUserdata) + 1, SIZE_MAX / 2}) {
    SCOPED_TRACE(len);
    EXPECT_EQ(VmProtect(L, [&] { VmNewUserdata(L, len); }), ERR_MEM);
  }
  EXPECT_EQ(VmG(L)->nblocks, before);
  EXPECT_EQ(VmG(L)->rootudata, list);
}

// Long strings that share one chain of a table of 1,024 slots (and so
// the low ten bits of their key hash) still each keep one record, found
// again through growth of the table and after collections have shrunk it
// again.
TEST_F(StringTest, LongStringsThatShareAChainStayDistinct) {
  VmGlobalState* g = VmG(L);
  const size_t n = 600;
  std::string base(96, '.');
  std::vector<std::string> texts;
  for (size_t i = 0; texts.size() < n; i++) {
    std::string s = base;
    for (size_t d = 0, v = i; d < 5; d++, v /= 26) s[d] = char('a' + v % 26);
    if (VmStringChain(VmStringSlotHash(s.data(), s.size()), 1024) == 7) texts.push_back(s);
  }
  ASSERT_EQ(VmStringKeyHash(VmNewString(L, texts[0].data(), 96)) & 1023,
            VmStringKeyHash(VmNewString(L, texts[n - 1].data(), 96)) & 1023);
  VmTable* keep = nullptr;
  ASSERT_EQ(VmProtect(L,
                      [&] {
                        keep = VmCreateTable(L, 0, 0);
                        VmSetTable(L->top++, keep);  // reachable from the stack
                        for (size_t i = 0; i < n; i++)
                          VmSetString(VmTableSetNum(L, keep, static_cast<int>(i) + 1),
                                      VmNewString(L, texts[i].data(), texts[i].size()));
                      }),
            0);
  EXPECT_GE(g->strt.size, 512u);
  for (size_t i = 0; i < n; i++) {
    VmString* s = VmStringOf(VmTableGetNum(keep, static_cast<int>(i) + 1));
    EXPECT_EQ(VmNewString(L, texts[i].data(), texts[i].size()), s) << i;
  }
  // Drop all but the last ten and collect: the table shrinks, the rest
  // stay. The first collection keeps room for the strings it found (it
  // cannot tell them from strings made and dropped at a steady pace), the
  // second finds few.
  for (size_t i = 0; i + 10 < n; i++) VmSetNil(VmTableSetNum(L, keep, static_cast<int>(i) + 1));
  size_t before = g->strt.size;
  ASSERT_EQ(VmProtect(L, [&] { VmCollectGarbage(L); }), 0);
  EXPECT_EQ(g->strt.size, before);
  ASSERT_EQ(VmProtect(L, [&] { VmCollectGarbage(L); }), 0);
  EXPECT_LT(g->strt.size, before);
  for (size_t i = n - 10; i < n; i++) {
    VmString* s = VmStringOf(VmTableGetNum(keep, static_cast<int>(i) + 1));
    EXPECT_EQ(VmNewString(L, texts[i].data(), texts[i].size()), s) << i;
  }
  L->top--;
}

// A collection that frees some strings of a chain leaves the others where
// lookups find them: every survivor is found again by its bytes, through
// the sweep and the shrinking of the table, while the freed ones are made
// anew. The same holds when the sweep walks the whole table, as it does
// when its list of strings to visit could not grow, after which every
// string that is not fixed is listed again.
TEST_F(StringTest, SurvivorsOfASweepAreFoundAgain) {
  struct Mode {
    const char* name;
    bool wholeTable;
  };
  const Mode modes[] = {{"listed strings", false}, {"whole table", true}};
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    VmGlobalState* g = VmG(L);
    const int n = 3000;
    std::vector<std::string> texts;
    for (int i = 0; i < n; i++)
      texts.push_back(std::string(size_t(i % 7 == 0 ? 70 + i % 50 : 1 + i % 12), 'a' + i % 26) +
                      std::to_string(i) + mode.name);
    VmTable* keep = nullptr;
    ASSERT_EQ(VmProtect(L,
                        [&] {
                          keep = VmCreateTable(L, 0, 0);
                          VmSetTable(L->top++, keep);
                          for (int i = 0; i < n; i++)
                            VmSetString(VmTableSetNum(L, keep, i + 1),
                                        VmNewString(L, texts[i].data(), texts[i].size()));
                        }),
              0);
    size_t before = g->strt.nuse;
    for (int round = 0; round < 3; round++) {
      SCOPED_TRACE(round);
      // Each round drops every other string still kept.
      int step = 2 << round;
      for (int i = step / 2; i < n; i += step) VmSetNil(VmTableSetNum(L, keep, i + 1));
      if (mode.wholeTable) g->strt.lost = true;
      ASSERT_EQ(VmProtect(L, [&] { VmCollectGarbage(L); }), 0);
      size_t kept = 0;
      for (int i = 0; i < n; i++) {
        const VmValue* v = VmTableGetNum(keep, i + 1);
        if (v->tag != VM_TSTRING) continue;
        kept++;
        ASSERT_EQ(VmNewString(L, texts[i].data(), texts[i].size()), VmStringOf(v)) << i;
      }
      EXPECT_EQ(g->strt.nuse, before - n + kept);
      // Every string of the table that is not fixed is listed once.
      EXPECT_FALSE(g->strt.lost);
      size_t unfixed = 0;
      for (size_t i = 0; i < g->strt.size; i++) {
        for (VmGcHeader* o = VmStringSlotFirst(g->strt.hash[i]); o != nullptr; o = o->next)
          unfixed += (o->marked & VM_GC_FIXED) == 0;
      }
      EXPECT_EQ(g->strt.nsweep, unfixed);
    }
    // A dropped one comes back as a new record, found from then on.
    VmString* back = VmNewString(L, texts[1].data(), texts[1].size());
    EXPECT_EQ(VmNewString(L, texts[1].data(), texts[1].size()), back);
    L->top--;
    ASSERT_EQ(VmProtect(L, [&] { VmCollectGarbage(L); }), 0);
  }
}

// Long strings as table keys: every path of the table (store, rehash on
// growth, read) must place and find them by their key hash, which follows
// from their bytes alone.
TEST_F(StringTest, LongKeysArePlacedByTheirKeyHash) {
  VmTable* t = nullptr;
  std::vector<std::string> texts;
  for (int i = 0; i < 40; i++) {
    std::string s(64 + i * 37, 'k');
    s += std::to_string(i);
    texts.push_back(s);
  }
  ASSERT_EQ(VmProtect(L,
                      [&] {
                        t = VmCreateTable(L, 0, 0);
                        VmSetTable(L->top++, t);
                        for (size_t i = 0; i < texts.size(); i++) {
                          VmValue key;
                          VmSetString(&key, VmNewString(L, texts[i].data(), texts[i].size()));
                          // Looked for before it is any table's key: absent.
                          EXPECT_EQ(VmTableGetStr(t, VmStringOf(&key))->tag, VM_TNIL);
                          VmSetNumber(VmTableSet(L, t, &key), double(i));
                        }
                      }),
            0);
  uint32_t mask = uint32_t(VmSizeNode(t)) - 1;
  for (size_t i = 0; i < texts.size(); i++) {
    SCOPED_TRACE(i);
    VmString* s = VmNewString(L, texts[i].data(), texts[i].size());
    const VmValue* v = VmTableGetStr(t, s);
    ASSERT_EQ(v->tag, VM_TNUMBER);
    EXPECT_EQ(v->value.n, double(i));
    // The key sits in the chain that starts at its main position.
    const VmNode* n =
        &t->node[VmStringKeyHashOf(VmStringSlotHash(texts[i].data(), texts[i].size())) & mask];
    while (n != nullptr && !(n->keytag == VM_TSTRING && n->keyval.gc == s)) n = VmNodeNext(n);
    EXPECT_NE(n, nullptr);
  }
  L->top--;
}

// The string-table hash of a joined string follows from its parts', which
// is what lets a concatenation skip hashing its result.
TEST(StringSlotHash, JoinAgreesWithTheWholeString) {
  for (uint32_t i = 0; i < 500; i++) {
    uint32_t seed = i * 2654435761u + 99u;
    auto next = [&seed]() { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    size_t len = i % 50 == 0 ? 5000 + next() % 100 : next() % 120;
    std::string s;
    for (size_t j = 0; j < len; j++)
      s.push_back(static_cast<char>(next() % 4 == 0 ? 0xFF : next() & 0xFF));
    size_t cut = len == 0 ? 0 : next() % (len + 1);
    std::string a = s.substr(0, cut), b = s.substr(cut);
    EXPECT_EQ(VmStringSlotHashJoin(VmStringSlotHash(a.data(), a.size()),
                                   VmStringSlotHash(b.data(), b.size()), b.size()),
              VmStringSlotHash(s.data(), s.size()))
        << i;
  }
}

// The hash of a whole text, whatever route its length takes, is the one
// that joining its bytes one at a time gives: lengths about each step of
// the routes (8 bytes, 32-byte steps from 256 on), with every byte value.
TEST(StringSlotHash, EveryLengthIsTheBytewisePolynomial) {
  uint32_t seed = 7;
  auto next = [&seed]() { return seed = seed * 1103515245u + 12345u, seed >> 8; };
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; n++) lengths.push_back(n);
  for (size_t n : {511, 512, 513, 4095, 4096, 4097, 16384 + 31, 100000 + 7}) lengths.push_back(n);
  for (size_t len : lengths) {
    std::string s;
    for (size_t j = 0; j < len; j++) s.push_back(static_cast<char>(next() & 0xFF));
    uint64_t bytewise = 0;
    for (unsigned char c : s) bytewise = VmStringSlotHashJoin(bytewise, c, 1);
    EXPECT_EQ(VmStringSlotHash(s.data(), s.size()), bytewise) << len;
  }
}

// A concatenation makes its record from the parts; the record must carry
// the same key hash as one made from the whole text, at lengths around the
// sampled string-table hash and with parts of every size, and the same
// text joined again from other cuts must find it.
TEST_F(StringTest, ConcatenationKeepsTheKeyHash) {
  const size_t lengths[] = {1, 31, 32, 33, 63, 64, 65, 100, 1000, 4097, 70000, 300000};
  for (size_t len : lengths) {
    for (size_t cut : {size_t(0), size_t(1), len / 3, len - 1}) {
      SCOPED_TRACE(std::to_string(len) + " cut " + std::to_string(cut));
      std::string text;
      for (size_t i = 0; i < len; i++)
        text.push_back(static_cast<char>('!' + (i * 7919 + len) % 90));
      VmSetTop(L, 0);
      VmPushLString(L, text.data(), cut);
      VmPushLString(L, text.data() + cut, len - cut);
      ASSERT_EQ(VmProtect(L, [&] { VmConcat(L, 2); }), 0);
      const VmValue* r = L->top - 1;
      ASSERT_EQ(r->tag, VM_TSTRING);
      VmString* s = VmStringOf(r);
      ASSERT_EQ(s->len, len);
      EXPECT_EQ(std::string(VmStringData(s), len), text);
      EXPECT_EQ(VmStringKeyHash(s), VmStringKeyHashOf(VmStringSlotHash(text.data(), len)));
      EXPECT_EQ(VmNewString(L, text.data(), len), s);
      // Joined again, from other cuts, the parts find the record.
      for (size_t again : {size_t(0), len / 2, len}) {
        VmPushLString(L, text.data(), again);
        VmPushLString(L, text.data() + again, len - again);
        ASSERT_EQ(VmProtect(L, [&] { VmConcat(L, 2); }), 0);
        EXPECT_EQ(VmStringOf(L->top - 1), s) << again;
        L->top--;
      }
    }
  }
}

// Long texts that differ only in bytes their table hash leaves out (twins:
// one length, one hash) each keep one record however they are made (from
// the whole bytes, joined from two parts, written into a block), are found
// again by every route, and stay apart after a collection frees some.
TEST_F(StringTest, LongTwinsStayDistinct) {
  constexpr size_t LEN = 300000;
  std::string base(LEN, 'x');
  for (size_t i = 0; i < LEN; i += 97) base[i] = static_cast<char>('a' + i % 26);
  // A byte whose change leaves the hash as it was: the twins differ there.
  size_t at = LEN / 2;
  const uint64_t baseHash = VmStringSlotHash(base.data(), LEN);
  for (;; at++) {
    ASSERT_LT(at, LEN / 2 + 1000) << "every byte changes the hash";
    std::string t = base;
    t[at] = '#';
    if (VmStringSlotHash(t.data(), LEN) == baseHash) break;
  }
  constexpr int TWINS = 8;
  std::vector<std::string> texts(TWINS, base);
  for (int i = 0; i < TWINS; i++) texts[i][at] = static_cast<char>('A' + i);
  auto fromBlock = [&](const std::string& text) {
    VmStringBlock block;
    if (!block.Reserve(text.size())) return static_cast<VmString*>(nullptr);
    std::memcpy(block.End(), text.data(), text.size());
    block.Commit(text.size());
    block.Push(L);
    VmString* s = VmStringOf(L->top - 1);
    L->top--;
    return s;
  };
  auto joined = [&](const std::string& text, size_t cut) {
    VmPushLString(L, text.data(), cut);
    VmPushLString(L, text.data() + cut, text.size() - cut);
    VmConcat(L, 2);
    VmString* s = VmStringOf(L->top - 1);
    L->top--;
    return s;
  };
  VmTable* keep = nullptr;
  std::vector<VmString*> records(TWINS);
  ASSERT_EQ(VmProtect(L,
                      [&] {
                        keep = VmCreateTable(L, 0, 0);
                        VmSetTable(L->top++, keep);  // reachable from the stack
                        // Made by the three routes in turn.
                        for (int i = 0; i < TWINS; i++) {
                          const std::string& t = texts[i];
                          records[i] = i % 3 == 0   ? VmNewString(L, t.data(), LEN)
                                       : i % 3 == 1 ? joined(t, LEN / 3)
                                                    : fromBlock(t);
                          VmSetString(VmTableSetNum(L, keep, i + 1), records[i]);
                        }
                      }),
            0);
  for (int i = 0; i < TWINS; i++) {
    SCOPED_TRACE(i);
    ASSERT_NE(records[i], nullptr);
    EXPECT_EQ(records[i]->slotHash, records[0]->slotHash);
    ASSERT_TRUE(std::string(VmStringData(records[i]), LEN) == texts[i]);
    for (int j = 0; j < i; j++) EXPECT_NE(records[i], records[j]) << j;
    ASSERT_EQ(VmProtect(L,
                        [&] {
                          EXPECT_EQ(VmNewString(L, texts[i].data(), LEN), records[i]);
                          EXPECT_EQ(joined(texts[i], LEN - 1), records[i]);
                          EXPECT_EQ(joined(texts[i], at), records[i]);
                          EXPECT_EQ(fromBlock(texts[i]), records[i]);
                        }),
              0);
  }
  // Drop the even ones and collect: the odd ones are found, the even ones
  // made anew, each apart from the others.
  for (int i = 0; i < TWINS; i += 2) VmSetNil(VmTableSetNum(L, keep, i + 1));
  ASSERT_EQ(VmProtect(L, [&] { VmCollectGarbage(L); }), 0);
  ASSERT_EQ(VmProtect(L,
                      [&] {
                        for (int i = 0; i < TWINS; i += 2)
                          VmSetString(VmTableSetNum(L, keep, i + 1), fromBlock(texts[i]));
                      }),
            0);
  for (int i = 0; i < TWINS; i++) {
    VmString* s = VmStringOf(VmTableGetNum(keep, i + 1));
    ASSERT_TRUE(std::string(VmStringData(s), LEN) == texts[i]) << i;
    if (i % 2 == 1) {
      EXPECT_EQ(s, records[i]) << i;
    }
    EXPECT_EQ(VmNewString(L, texts[i].data(), LEN), s) << i;
  }
  L->top--;
}

// A string written in place is hashed piece by piece as its bytes are
// counted; pushed, it must be the one record of its bytes whether that
// record exists already or not, whatever the pieces (lengths on both sides
// of the hash's power tables, a piece of nothing, and growth that moves
// the block between pieces). A block too large for the heap whose record
// exists goes back, and the next such block, made of its pages, holds
// only the bytes written into it.
TEST_F(StringTest, StringWrittenInPlaceIsTheRecordOfItsBytes) {
  constexpr size_t MIB = size_t{1} << 20;
  struct Case {
    const char* name;
    std::vector<size_t> pieces;
    size_t firstRoom;  // the first reservation; later ones double
  } cases[] = {
      {"the separator alone", {}, 16},
      {"one piece", {5}, 16},
      {"an empty piece between", {3, 0, 4}, 16},
      {"pieces across 256 bytes", {100, 156, 300, 1}, 64},
      {"many single bytes", std::vector<size_t>(700, 1), 8},
      {"moves as it grows", {70000, 300000, 5}, 1024},
      {"grows past the heap", {20 * MIB, 13 * MIB}, MIB},
      {"made past the heap at once", {34 * MIB}, 35 * MIB},
  };
  for (const Case& c : cases) {
    for (bool exists : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (exists ? ", record exists" : ", new record"));
      std::string text;
      for (size_t n : c.pieces) {
        size_t from = text.size();
        text.resize(from + n);
        for (size_t i = from; i < text.size(); i++)
          text[i] = static_cast<char>((i * 7919 + n) % 251);
      }
      // A separator keeps each case's bytes apart from the others'.
      text += exists ? "+" : "-";
      VmSetTop(L, 0);
      if (exists) VmPushLString(L, text.data(), text.size());
      VmStringBlock block;
      ASSERT_TRUE(block.Reserve(c.firstRoom));
      size_t at = 0;
      auto write = [&](size_t n) {
        while (block.capacity() - block.size() < n)
          if (!block.Reserve(2 * block.capacity())) return false;
        // As a receive fills it: what is ready at a time, never nothing.
        while (n > 0) {
          size_t ready = block.Ready(n);
          if (ready == 0) return false;
          std::memcpy(block.End(), text.data() + at, ready);
          block.Commit(ready);
          at += ready;
          n -= ready;
        }
        return true;
      };
      for (size_t n : c.pieces) ASSERT_TRUE(write(n));
      ASSERT_TRUE(write(1));
      block.Push(L);
      VmString* s = VmStringOf(L->top - 1);
      // (Compared as a truth: a failure prints no texts of megabytes.)
      ASSERT_TRUE(std::string(VmStringData(s), s->len) == text);
      EXPECT_EQ(s->slotHash, VmStringSlotHash(text.data(), text.size()));
      EXPECT_EQ(VmNewString(L, text.data(), text.size()), s);
      if (exists) {
        EXPECT_EQ(VmStringOf(L->top - 2), s);
      }
    }
  }
  VmSetTop(L, 0);
}

// Whether a string holds an ASCII capital letter: every byte value at each
// place of a string that spans a whole word and a tail, so that the word
// test and the tail test each meet every byte; asked twice, the second
// answer comes from what the first kept.
TEST_F(StringTest, CapitalLettersAreFoundAtEveryPlace) {
  for (int place = 0; place < 11; place++) {
    for (int b = 0; b < 256; b++) {
      std::string text(11, 'a');
      text[place] = static_cast<char>(b);
      // Another byte whose low seven bits are a capital's ('A' with the
      // high bit set) is no letter, and must not answer for this one.
      text[(place + 5) % 11] = '\xC1';
      VmSetTop(L, 0);
      VmPushLString(L, text.data(), text.size());
      VmString* s = VmStringOf(L->top - 1);
      const bool capital = b >= 'A' && b <= 'Z';
      SCOPED_TRACE("byte " + std::to_string(b) + " at " + std::to_string(place));
      EXPECT_EQ(VmStringHasUpper(s), capital);
      EXPECT_EQ(VmStringHasUpper(s), capital);
    }
  }
}
