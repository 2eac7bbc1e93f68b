// Display options and filter slots: the option table read into a transform
// and a style, the "filters" list read into the slots, and the slots run
// over a bitmap in priority order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "draw/draw.h"
#include "tests/draw/value.h"
#include "tests/support/harness.h"

namespace {

// Carries the option table into the protected call and brings the two records and the returned
// code back out, because the called function gets only the VM and the one pointer it reads from
// stack slot 1.
struct ParseRun {
  Value table;
  DisplayTransform transform;
  ObjectStyle style;
  ErrorCode result;
};

// Runs inside VmCPCall. It pushes the table and parses it from the top of the stack. The 20 passed
// here is the width that the width option is measured against: width 20 leaves no matrix, and
// width 40 gives m11 2.
int parseInVm(VmState* L) {
  auto* run = static_cast<ParseRun*>(VmToUserdata(L, 1));
  PushValue(L, run->table);
  run->result = ParseDisplayOptions(L, VmGetTop(L), 20, 10, 0, 0, 0, &run->transform, &run->style,
                                    DISPOPT_DEFAULTS | DISPOPT_NEEDTABLE);
  return 0;
}

// The code returned or raised, and the records.
ErrorCode Parse(VmState* L, const Value& table, DisplayTransform* t, ObjectStyle* s) {
  // The records start zeroed and the result starts at ERR_NONE, so a parse that raises before
  // returning still leaves defined records to copy out.
  ParseRun run{table, {}, {}, ERR_NONE};
  ErrorCode raised = VmCPCall(L, parseInVm, &run);
  *t = run.transform;
  *s = run.style;
  // A raised error wins over the returned code, so one comparison covers both ways of failing.
  return raised ? raised : run.result;
}

TEST(DisplayOptions, Cases) {
  PlayerHarness h;
  using Check = std::function<void(const DisplayTransform&, const ObjectStyle&)>;
  struct Case {
    const char* name;
    Value table;
    ErrorCode expected;
    Check check;
  };
  const std::string name255(255, 'n'), name256(256, 'n');
  // Each case pairs a table with the code it must give; a null check means the records are not
  // inspected.
  const Case cases[] = {
      {"rotate 450", Value::Table({{"rotate", 450}}), ERR_NONE,
       [](auto& t, auto&) {
         // 450 degrees is reduced by a full turn to 90, whose cosine 0 and sine 1 fill m11 and
         // m12.
         EXPECT_EQ(t.rotate, 90);
         // Built from the rotation: no matrix of the script's.
         EXPECT_EQ(t.hasMatrix, 0);
         EXPECT_NEAR(t.m11, 0, 1e-9);
         EXPECT_NEAR(std::fabs(t.m12), 1, 1e-9);
       }},
      {"rotate -90", Value::Table({{"rotate", -90}}), ERR_NONE,
       [](auto& t, auto&) { EXPECT_EQ(t.rotate, -90); }},
      {"scalex 2", Value::Table({{"scalex", 2}}), ERR_NONE,
       [](auto& t, auto&) {
         EXPECT_EQ(t.m11, 2);
         EXPECT_EQ(t.m22, 1);
         EXPECT_EQ(t.m12, 0);
       }},
      {"width of the source", Value::Table({{"width", 20}}), ERR_NONE,
       [](auto& t, auto&) { EXPECT_EQ(t.hasMatrix, 0); }},
      {"width 40", Value::Table({{"width", 40}}), ERR_NONE,
       [](auto& t, auto&) {
         EXPECT_EQ(t.m11, 2);
         EXPECT_EQ(t.m22, 1);
       }},
      {"transform m11 0", Value::Table({{"transform", Value::List({0, 1, 1, 1})}}), ERR_WRONGUSAGE,
       nullptr},
      {"transform", Value::Table({{"transform", Value::List({-1, 0, 0, 1})}}), ERR_NONE,
       [](auto& t, auto&) {
         EXPECT_EQ(t.m11, -1);
         EXPECT_EQ(t.hasMatrix, 1);
       }},
      {"scalex 0", Value::Table({{"scalex", 0}}), ERR_WRONGUSAGE, nullptr},
      {"scalex infinite", Value::Table({{"scalex", 1e308 * 10}}), ERR_WRONGUSAGE, nullptr},
      {"transparency 300", Value::Table({{"transparency", 300}}), ERR_NONE,
       [](auto&, auto& s) {
         // Transparency is clamped into 0 to 255. Only a nonzero value sets effects, as the -5
         // case shows by ending at 0 with effects 0.
         EXPECT_EQ(s.transparency, 255);
         EXPECT_EQ(s.effects, 1);
       }},
      {"transparency -5", Value::Table({{"transparency", -5}}), ERR_NONE,
       [](auto&, auto& s) {
         EXPECT_EQ(s.transparency, 0);
         EXPECT_EQ(s.effects, 0);
       }},
      {"transparency 128.5", Value::Table({{"transparency", 128.5}}), ERR_NONE,
       [](auto&, auto& s) { EXPECT_EQ(s.transparency, 128); }},
      {"transparency 50%", Value::Table({{"transparency", "50%"}}), ERR_NONE,
       [](auto&, auto& s) { EXPECT_EQ(s.transparency, 128); }},
      {"tint", Value::Table({{"tint", 64}}), ERR_NONE,
       [](auto&, auto& s) {
         // A tint with only a level keeps the default colour 0xFFFFFF in ints[0] and stores the
         // level in ints[1].
         const FilterSlot& f = s.filters[FILTER_TINT];
         EXPECT_EQ(f.on, 1);
         EXPECT_EQ(f.ints[0], 0xFFFFFF);
         EXPECT_EQ(f.ints[1], 64);
       }},
      {"shadowradius 0.5", Value::Table({{"shadow", true}, {"shadowradius", 0.5}}), ERR_WRONGUSAGE,
       nullptr},
      {"shadow off", Value::Table({{"shadow", false}, {"shadowradius", 0.5}}), ERR_NONE,
       [](auto&, auto& s) { EXPECT_EQ(s.shadow.on, 0); }},
      {"border size 0", Value::Table({{"border", true}, {"bordersize", 0}}), ERR_WRONGUSAGE,
       nullptr},
      {"border off size 0", Value::Table({{"border", false}, {"bordersize", 0}}), ERR_NONE,
       [](auto&, auto& s) { EXPECT_EQ(s.border.size, 0); }},
      {"name of 255", Value::Table({{"name", name255.c_str()}}), ERR_NONE,
       [&](auto&, auto& s) { EXPECT_EQ(std::string(s.name), name255); }},
      {"name of 256", Value::Table({{"name", name256.c_str()}}), ERR_NAMETOOLONG, nullptr},
      {"anchorx 1.5", Value::Table({{"anchorx", 1.5}}), ERR_WRONGUSAGE, nullptr},
      {"anchory 0.5", Value::Table({{"anchory", 0.5}}), ERR_NONE,
       [](auto& t, auto&) { EXPECT_EQ(t.anchorY, 0.5); }},
      {"insertpos -1", Value::Table({{"insertpos", -1}}), ERR_INVINSERT, nullptr},
      {"not a table", Value(5), ERR_TABEXPECTED, nullptr},
  };
  // The same records are reused for every case; Parse overwrites both, so no case sees another's
  // values.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DisplayTransform t;
    ObjectStyle s;
    ASSERT_EQ(Parse(h.L, c.table, &t, &s), c.expected);
    if (c.check) c.check(t, s);
  }
}

// result starts at -1 and readFlag at 0, so a read that never returns, or never reports, is told
// apart from one that returns 1 and sets the flag.
struct FilterRun {
  Value table;
  FilterSlot slots[FILTER_SLOTS];
  int32_t readFlag;
  int result;
  ErrorCode error;
};

// ReadLayerFilters writes into the preset slots in place and reports a non-raised failure through
// run->error.
int filtersInVm(VmState* L) {
  auto* run = static_cast<FilterRun*>(VmToUserdata(L, 1));
  PushValue(L, run->table);
  run->result = ReadLayerFilters(L, VmGetTop(L), run->slots, &run->readFlag, &run->error);
  return 0;
}

TEST(FilterSlots, ReadCases) {
  PlayerHarness h;
  // Slots before each case: blur on with priority 9 and radius 3, charcoal
  // marked in its second real, which no filter argument reaches.
  FilterSlot before[FILTER_SLOTS]{};
  // Fields in order are on, priority, four ints and four reals; reals[1] holds 77 as a marker that
  // no blur argument should overwrite.
  before[FILTER_BLUR] = FilterSlot{1, 9, {0, 0, 0, 0}, {3, 77, 0, 0}};
  using Check = std::function<void(const FilterSlot*)>;
  struct Case {
    const char* name;
    Value filters;
    ErrorCode expected;  // returned or raised
    const char* errorArg;
    Check check;
  };
  auto one = [](Value element) { return Value::Table({{"filters", Value::List({element})}}); };
  const Case cases[] = {
      {"BLUR", one(Value::Table({{"name", "BLUR"}})), ERR_NONE, nullptr,
       [](const FilterSlot* s) {
         // Naming a filter resets its priority to 0 and its radius to the default 5, but reals[1]
         // keeps 77.
         EXPECT_EQ(s[FILTER_BLUR].on, 1);
         EXPECT_EQ(s[FILTER_BLUR].priority, 0);
         EXPECT_EQ(s[FILTER_BLUR].reals[0], 5.0f);
         EXPECT_EQ(s[FILTER_BLUR].reals[1], 77.0f);
       }},
      {"only sepiatone", one(Value::Table({{"name", "sepiatone"}})), ERR_NONE, nullptr,
       [&](const FilterSlot* s) {
         // Naming only sepiatone leaves the blur slot byte for byte as it was and turns no other
         // slot on; sepiatone's level defaults to 204.
         EXPECT_EQ(std::memcmp(&s[FILTER_BLUR], &before[FILTER_BLUR], sizeof(FilterSlot)), 0);
         EXPECT_EQ(s[FILTER_SEPIATONE].on, 1);
         EXPECT_EQ(s[FILTER_SEPIATONE].ints[0], 204);
         for (int i = 0; i < FILTER_SLOTS; ++i) {
           if (i != FILTER_BLUR && i != FILTER_SEPIATONE) {
             EXPECT_EQ(s[i].on, 0) << i;
           }
         }
       }},
      {"tint colour only", one(Value::Table({{"name", "tint"}, {"args", Value::List({0xFF0000})}})),
       ERR_NONE, nullptr,
       [](const FilterSlot* s) {
         // Giving only the colour leaves the level at its default of 128.
         EXPECT_EQ(s[FILTER_TINT].ints[0], 0xFF0000);
         EXPECT_EQ(s[FILTER_TINT].ints[1], 128);
       }},
      {"extra args", one(Value::Table({{"name", "blur"}, {"args", Value::List({1, 2, 3})}})),
       ERR_NONE, nullptr,
       [](const FilterSlot* s) {
         // Blur takes one argument, so 2 and 3 are dropped and reals[1] is left alone.
         EXPECT_EQ(s[FILTER_BLUR].reals[0], 1.0f);
         EXPECT_EQ(s[FILTER_BLUR].reals[1], 77.0f);
       }},
      {"waterripple kinds",
       one(Value::Table({{"name", "waterripple"}, {"args", Value::List({5, 6, 7, 0.25})}})),
       ERR_NONE, nullptr,
       [](const FilterSlot* s) {
         // The first three arguments go to ints and the fourth to reals[0], while the unfilled
         // reals[1] takes its default of 0.5.
         const FilterSlot& f = s[FILTER_WATERRIPPLE];
         EXPECT_EQ(f.ints[0], 5);
         EXPECT_EQ(f.ints[2], 7);
         EXPECT_EQ(f.reals[0], 0.25f);
         EXPECT_EQ(f.reals[1], 0.5f);
       }},
      {"disable", one(Value::Table({{"name", "blur"}, {"disable", 1}})), ERR_NONE, nullptr,
       [](const FilterSlot* s) {
         // Disabling turns the slot off but keeps its priority 9 and radius 3 from before.
         EXPECT_EQ(s[FILTER_BLUR].on, 0);
         EXPECT_EQ(s[FILTER_BLUR].priority, 9);
         EXPECT_EQ(s[FILTER_BLUR].reals[0], 3.0f);
       }},
      {"priority 256", one(Value::Table({{"name", "invert"}, {"priority", 256}})), ERR_NONE,
       nullptr, [](const FilterSlot* s) { EXPECT_EQ(s[FILTER_INVERT].priority, 0); }},
      {"priority -1", one(Value::Table({{"name", "invert"}, {"priority", -1}})), ERR_NONE, nullptr,
       [](const FilterSlot* s) { EXPECT_EQ(s[FILTER_INVERT].priority, 255); }},
      {"level 50%", one(Value::Table({{"name", "solarize"}, {"args", Value::List({"50%"})}})),
       ERR_NONE, nullptr, [](const FilterSlot* s) { EXPECT_EQ(s[FILTER_SOLARIZE].ints[0], 127); }},
      {"element 1 without name",
       Value::Table({{"filters", Value::List({Value::Table({{"name", "invert"}}),
                                              Value::Table({{"priority", 1}})})}}),
       ERR_NOFILTERNAME, "1", nullptr},
      {"unknown name", one(Value::Table({{"name", "fog"}})), ERR_UNKNOWNFILTER, "fog", nullptr},
      {"filters not a table", Value::Table({{"filters", 5}}), ERR_TABEXPECTED2, "filters", nullptr},
      {"element not a table", one(Value(3)), ERR_TABEXPECTED2, "filters", nullptr},
      {"priority not a number", one(Value::Table({{"name", "blur"}, {"priority", true}})),
       ERR_NUMTABLEARG, nullptr, nullptr},
      {"args not a table", one(Value::Table({{"name", "invert"}, {"args", 1}})), ERR_TABEXPECTED,
       nullptr, nullptr},
  };
  // Every case starts from a copy of before, so each case's effects are measured against the same
  // slots.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilterRun run{c.filters, {}, 0, -1, ERR_NONE};
    std::memcpy(run.slots, before, sizeof before);
    ErrorCode raised = VmCPCall(h.L, filtersInVm, &run);
    // As in Parse, a raised code is preferred over the one reported through run.error.
    ErrorCode error = raised ? raised : run.error;
    ASSERT_EQ(error, c.expected);
    // The error argument names what failed: "1" for the second list element without a name, the
    // unknown name itself, or the "filters" key.
    if (c.errorArg) {
      EXPECT_STREQ(GetErrorArgString(), c.errorArg);
    }
    if (error) {
      // A failed read leaves every slot as it was.
      EXPECT_EQ(std::memcmp(run.slots, before, sizeof before), 0);
      continue;
    }
    // A successful read both returns 1 and sets the read flag.
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.readFlag, 1);
    c.check(run.slots);
  }
}

// A 7 x 5 bitmap of mixed colours.
OwnedBitmap PatternBitmap() {
  // Each pixel is opaque, with red x * 37, green y * 61 and blue 200; all stay within a byte, so
  // pixel (6, 4) is 0xFFDEF4C8.
  OwnedBitmap b(AllocBitmap(7, 5, 0, nullptr));
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x)
      FillBitmapRect(b.get(), x, y, 1, 1, 0xFF000000u | (x * 37u << 16) | (y * 61u << 8) | 200u);
  return b;
}

// Reads row by row with the size fixed at 7 x 5, so it fits only PatternBitmap's bitmaps.
std::vector<uint32_t> Pixels(BitmapHandle* b) {
  std::vector<uint32_t> out;
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) out.push_back(ReadBitmapPixel(b, x, y, 0));
  return out;
}

// Invert has priority 2 and blur priority 1. The expected bitmap is inverted first and blurred
// after, so the higher priority runs first.
TEST(FilterSlots, ApplyRunsByPriorityThenSlotOrder) {
  FilterSlot slots[FILTER_SLOTS]{};
  slots[FILTER_BLUR] = FilterSlot{1, 1, {0, 0, 0, 0}, {2, 0, 0, 0}};
  slots[FILTER_INVERT] = FilterSlot{1, 2, {0, 0, 0, 0}, {0, 0, 0, 0}};
  OwnedBitmap filtered = PatternBitmap(), expected = PatternBitmap();
  ASSERT_EQ(ApplyLayerEffects(slots, filtered.get(), nullptr, nullptr, 7, 5), ERR_NONE);
  ASSERT_EQ(InvertBitmap(expected.get(), 7, 5, nullptr), ERR_NONE);
  ASSERT_EQ(ConvolveBitmap(CONVOLVE_BLUR, expected.get(), nullptr, 7, 5, 2, 2.0 / 3.0, nullptr),
            ERR_NONE);
  EXPECT_EQ(Pixels(filtered.get()), Pixels(expected.get()));

  // Equal priorities run in slot order: the flip (slot 18) after the
  // pixelation (slot 11) that it would otherwise precede.
  FilterSlot order[FILTER_SLOTS]{};
  // The pixelation's block size 3 sits in ints[0] and is passed as PixelateBitmap's last argument.
  order[FILTER_PIXELATE] = FilterSlot{1, 0, {3, 0, 0, 0}, {0, 0, 0, 0}};
  order[FILTER_XFLIP] = FilterSlot{1, 0, {0, 0, 0, 0}, {0, 0, 0, 0}};
  OwnedBitmap a = PatternBitmap(), b = PatternBitmap();
  ASSERT_EQ(ApplyLayerEffects(order, a.get(), nullptr, nullptr, 7, 5), ERR_NONE);
  ASSERT_EQ(PixelateBitmap(b.get(), nullptr, nullptr, 7, 5, 3), ERR_NONE);
  ASSERT_EQ(FlipBitmap(b.get(), nullptr, nullptr, 7, 5, 0), ERR_NONE);
  EXPECT_EQ(Pixels(a.get()), Pixels(b.get()));
}

}  // namespace
