// Layers found by name and by the objects they show, as scripts meet them:
// every change of the stack (layers made named or at a named place,
// renamed, unnamed, grouped, removed by name, position or group, swapped,
// restacked, inserted, undone) keeps each name naming its layer, in any
// letter case, and frees the name of a layer that goes; names belong to
// their background picture; a hundred thousand named layers of one group
// are found and removed by name; objects changed or freed while layers of several
// pictures show them stay on those layers until the last one goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "media/media.h"
#include "tests/display/layer_fixture.h"
#include "text/text.h"

namespace {

uint32_t nextRandom(uint32_t* seed) {
  *seed = *seed * 1103515245u + 12345u;
  return (*seed >> 8) & 0xFFFFFF;
}

class LayerNamesTest : public LayerFixture {
 protected:
  // What GetAttribute(#LAYER, layer, attribute) answers, or -error.
  double Attribute(const Value& layer, int32_t attribute) {
    const ErrorCode e = CallWith("GetAttribute", {OBJTYPE_LAYER, layer, attribute});
    return e ? -static_cast<double>(e) : std::stod(results.at(0));
  }
  bool Exists(const std::string& name) {
    bool found = false;
    VmPushString(L, name.c_str());
    EXPECT_EQ(testcall::CallCollecting(L, "LayerExists", 1,
                                       [&found](VmState* s, int i) { found = VmToTruth(s, i); }),
              ERR_NONE);
    return found;
  }
};

// The name with the case of its letters turned by the bits of key.
std::string recased(const std::string& name, uint32_t key) {
  std::string out = name;
  for (size_t i = 0; i < out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    if (std::isalpha(c) && (key >> (i % 24)) & 1)
      out[i] = static_cast<char>(std::isupper(c) ? std::tolower(c) : std::toupper(c));
  }
  return out;
}

TEST_F(LayerNamesTest, NamesFollowEveryChangeOfTheStack) {
  struct Shown {
    int32_t brush;
    std::string name, group;
  };
  constexpr int32_t BRUSHES = 6;
  for (int32_t b = 1; b <= BRUSHES; ++b)
    ASSERT_EQ(CallWith("CreateBrush", {b, 3 + b, 3 + b, static_cast<double>(0x203040 * b)}),
              ERR_NONE);
  std::vector<Shown> stack;
  uint32_t seed = 11;
  auto pick = [&seed](size_t n) {
    return static_cast<int32_t>(nextRandom(&seed) % static_cast<uint32_t>(n));
  };
  // Names come from a small pool, so that names of removed layers come
  // back; group names are never layer names.
  auto poolName = [&] { return "Door" + std::to_string(pick(40)); };
  auto folded = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  auto positionOf = [&](const std::string& name) {
    for (size_t i = 0; i < stack.size(); ++i)
      if (!name.empty() && folded(stack[i].name) == folded(name))
        return static_cast<int32_t>(i) + 1;
    return 0;
  };
  auto anyNamed = [&]() -> const Shown* {
    std::vector<const Shown*> named;
    for (const Shown& s : stack)
      if (!s.name.empty()) named.push_back(&s);
    return named.empty() ? nullptr : named[static_cast<size_t>(pick(named.size()))];
  };
  std::vector<std::string> gone;
  auto expectAgrees = [&](const std::string& when) {
    ASSERT_EQ(Count(), static_cast<int32_t>(stack.size())) << when;
    for (size_t i = 0; i < stack.size(); ++i) {
      const int32_t p = static_cast<int32_t>(i) + 1;
      ASSERT_EQ(Attribute(p, ATTRID), stack[i].brush) << when << ", layer " << p;
      if (stack[i].name.empty()) continue;
      const std::string asked = recased(stack[i].name, nextRandom(&seed));
      ASSERT_EQ(Attribute(asked.c_str(), ATTRZPOS), p) << when << ", " << asked;
      ASSERT_TRUE(Exists(asked)) << when;
    }
    for (const std::string& name : gone)
      if (!positionOf(name)) {
        ASSERT_FALSE(Exists(recased(name, nextRandom(&seed)))) << when << ", " << name;
        ASSERT_EQ(Attribute(name.c_str(), ATTRZPOS), -ERR_FINDLAYER) << when;
      }
  };
  auto forget = [&](const Shown& s) {
    if (!s.name.empty()) gone.push_back(s.name);
  };

  for (int32_t step = 1; step <= 700; ++step) {
    const int32_t count = static_cast<int32_t>(stack.size());
    const int32_t p = count ? 1 + pick(static_cast<size_t>(count)) : 0;
    std::string what;
    switch (count < 4 ? 0 : pick(10)) {
      case 0: {
        // Made with a name and at a place named by a number or a layer's
        // name (the new layer takes that layer's place).
        Shown s{1 + pick(BRUSHES), pick(3) ? poolName() : "", ""};
        if (positionOf(s.name)) s.name.clear();
        std::vector<std::pair<Value, Value>> options;
        if (!s.name.empty()) options.push_back({"name", s.name.c_str()});
        size_t at = stack.size();
        std::string place;
        const Shown* named = anyNamed();
        if (named && pick(2)) {
          place = recased(named->name, nextRandom(&seed));
          at = static_cast<size_t>(positionOf(named->name) - 1);
          options.push_back({"insertpos", place.c_str()});
        } else if (count && pick(2)) {
          at = static_cast<size_t>(pick(static_cast<size_t>(count)));
          options.push_back({"insertpos", static_cast<int>(at) + 1});
        }
        what = "DisplayBrush named '" + s.name + "' at " + std::to_string(at + 1) + " " + place;
        ASSERT_EQ(
            CallWith("DisplayBrush", {s.brush, pick(W), pick(H), Value::Table(std::move(options))}),
            ERR_NONE)
            << what;
        stack.insert(stack.begin() + static_cast<ptrdiff_t>(at), s);
        break;
      }
      case 1: {
        // Renamed: a new name, its own in another case, another layer's
        // (refused), or none.
        Shown& s = stack[static_cast<size_t>(p - 1)];
        const Shown* other = anyNamed();
        const int32_t kind = pick(4);
        if (kind == 0 && other && other != &s) {
          what = "SetLayerName to another's name";
          EXPECT_EQ(CallWith("SetLayerName", {p, recased(other->name, 5).c_str()}), ERR_NAMEUSED);
        } else if (kind == 1 && !s.name.empty()) {
          what = "SetLayerName to its own name recased";
          const std::string again = recased(s.name, nextRandom(&seed));
          ASSERT_EQ(CallWith("SetLayerName", {p, again.c_str()}), ERR_NONE);
          s.name = again;
        } else if (kind == 2) {
          what = "SetLayerName \"\"";
          ASSERT_EQ(CallWith("SetLayerName", {p, ""}), ERR_NONE);
          forget(s);
          s.name.clear();
        } else {
          const std::string name = poolName();
          what = "SetLayerName " + name;
          const int32_t holder = positionOf(name);
          const ErrorCode e = CallWith("SetLayerName", {p, name.c_str()});
          if (holder && holder != p) {
            EXPECT_EQ(e, ERR_NAMEUSED);
          } else {
            ASSERT_EQ(e, ERR_NONE);
            if (s.name != name) forget(s);
            s.name = name;
          }
        }
        break;
      }
      case 2: {
        const Shown* named = anyNamed();
        if (!named) continue;
        what = "RemoveLayer " + named->name;
        ASSERT_EQ(CallWith("RemoveLayer", {recased(named->name, 9).c_str()}), ERR_NONE);
        const int32_t at = positionOf(named->name);
        forget(*named);
        stack.erase(stack.begin() + (at - 1));
        break;
      }
      case 3:
        what = "RemoveLayer " + std::to_string(p);
        ASSERT_EQ(CallWith("RemoveLayer", {p}), ERR_NONE);
        forget(stack[static_cast<size_t>(p - 1)]);
        stack.erase(stack.begin() + (p - 1));
        break;
      case 4: {
        const int32_t q = 1 + pick(static_cast<size_t>(count));
        if (q == p) continue;
        const std::string& name = stack[static_cast<size_t>(q - 1)].name;
        what = "SwapLayers " + std::to_string(p) + " " + name;
        ASSERT_EQ(CallWith("SwapLayers", {p, name.empty() ? Value(q) : Value(name.c_str())}),
                  ERR_NONE);
        std::swap(stack[static_cast<size_t>(p - 1)], stack[static_cast<size_t>(q - 1)]);
        break;
      }
      case 5: {
        const int32_t z = 1 + pick(static_cast<size_t>(count));
        if (z == p) continue;
        const std::string& target = stack[static_cast<size_t>(z - 1)].name;
        what = "SetLayerZPos " + std::to_string(p) + " to " + std::to_string(z) + " " + target;
        ASSERT_EQ(CallWith("SetLayerZPos", {p, target.empty() ? Value(z) : Value(target.c_str())}),
                  ERR_NONE);
        Shown s = stack[static_cast<size_t>(p - 1)];
        stack.erase(stack.begin() + (p - 1));
        stack.insert(stack.begin() + (z - 1), s);
        break;
      }
      case 6: {
        const int32_t to = 1 + pick(static_cast<size_t>(count) + 1), brush = 1 + pick(BRUSHES);
        what = "InsertLayer " + std::to_string(to);
        ASSERT_EQ(CallWith("InsertLayer", {to, LAYER_BRUSH, brush, pick(W), pick(H)}), ERR_NONE);
        stack.insert(stack.begin() + (to - 1), Shown{brush, "", ""});
        break;
      }
      case 7: {
        const int32_t brush = 1 + pick(BRUSHES);
        what = "Undo " + std::to_string(brush);
        ASSERT_EQ(CallWith("Undo", {LAYER_BRUSH, brush}), ERR_NONE);
        for (size_t i = stack.size(); i-- > 0;)
          if (stack[i].brush == brush) {
            forget(stack[i]);
            stack.erase(stack.begin() + static_cast<ptrdiff_t>(i));
            break;
          }
        break;
      }
      case 8: {
        // Joins a group; no other layer can take the group's name.
        const std::string group = "Pair" + std::to_string(pick(2));
        what = "group " + group;
        ASSERT_EQ(CallWith("SetLayerStyle", {p, Value::Table({{"group", group.c_str()}})}),
                  ERR_NONE);
        stack[static_cast<size_t>(p - 1)].group = group;
        EXPECT_EQ(CallWith("SetLayerName", {p == 1 ? 2 : 1, recased(group, 3).c_str()}),
                  ERR_NAMEUSED);
        break;
      }
      default: {
        // A group removed by its name: all of its layers.
        const std::string group = "Pair" + std::to_string(pick(2));
        const bool any = std::any_of(stack.begin(), stack.end(),
                                     [&](const Shown& s) { return s.group == group; });
        what = "RemoveLayer group " + group;
        ASSERT_EQ(CallWith("RemoveLayer", {recased(group, 6).c_str()}),
                  any ? ERR_NONE : ERR_FINDLAYER);
        for (size_t i = stack.size(); i-- > 0;)
          if (stack[i].group == group) {
            forget(stack[i]);
            stack.erase(stack.begin() + static_cast<ptrdiff_t>(i));
          }
        break;
      }
    }
    if (step % 20 == 0) expectAgrees("step " + std::to_string(step) + " " + what);
    if (HasFatalFailure()) return;
  }
}

TEST_F(LayerNamesTest, NamesCompareWithoutCaseInEitherTextMode) {
  struct Case {
    const char* what;
    int32_t mode;      // the run's text mode: 1 UTF-8, 0 8-bit
    int32_t lookUpIn;  // the mode the name is looked up in
    const char *name, *asked;
  } cases[] = {
      {"ASCII", 1, 1, "Gate", "gATE"},
      {"umlauts", 1, 1, "T\xC3\xBCr", "T\xC3\x9CR"},
      {"the Kelvin sign folds to k", 1, 1, "kelvin",
       "\xE2\x84\xAA"
       "ELVIN"},
      {"Latin-1 letters in 8-bit mode", 0, 0, "\xE9t\xE9", "\xC9T\xC9"},
      {"named in UTF-8 mode, asked in 8-bit mode", 1, 0, "Gate", "GATE"},
  };
  const int32_t saved = unicodeUtf8Mode;
  Show(1, 10, 10, 0xFF0000, 0, 0);
  Show(2, 10, 10, 0x00FF00, 20, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unicodeUtf8Mode = c.mode;
    ASSERT_EQ(CallWith("SetLayerName", {1, c.name}), ERR_NONE);
    unicodeUtf8Mode = c.lookUpIn;
    EXPECT_TRUE(Exists(c.asked));
    EXPECT_EQ(Attribute(c.asked, ATTRZPOS), 1);
    EXPECT_EQ(CallWith("SetLayerName", {2, c.asked}), ERR_NAMEUSED);
    ASSERT_EQ(CallWith("SetLayerName", {1, ""}), ERR_NONE);
    EXPECT_FALSE(Exists(c.asked));
    ASSERT_EQ(CallWith("SetLayerName", {2, c.asked}), ERR_NONE);
    ASSERT_EQ(CallWith("SetLayerName", {2, ""}), ERR_NONE);
  }
  unicodeUtf8Mode = saved;
}

// Names and group names of up to 255 characters name their layers whole;
// a longer one is refused and leaves the layer as it was.
TEST_F(LayerNamesTest, LongNamesAndGroupNamesAreKeptWholeOrRefused) {
  Show(1, 10, 10, 0xFF0000, 0, 0);
  Show(2, 10, 10, 0x00FF00, 20, 0);
  struct Case {
    size_t length;
    ErrorCode error;
  } cases[] = {{1, ERR_NONE}, {255, ERR_NONE}, {256, ERR_NAMETOOLONG}, {300, ERR_NAMETOOLONG}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string name(c.length, 'n'), group(c.length, 'g');
    ASSERT_EQ(CallWith("SetLayerName", {1, "first"}), ERR_NONE);
    ASSERT_EQ(CallWith("SetLayerStyle", {2, Value::Table({{"group", "pair"}})}), ERR_NONE);
    EXPECT_EQ(CallWith("SetLayerName", {1, name.c_str()}), c.error);
    EXPECT_EQ(CallWith("SetLayerStyle", {2, Value::Table({{"group", group.c_str()}})}), c.error);
    const bool kept = c.error == ERR_NONE;
    EXPECT_EQ(Attribute(kept ? name.c_str() : "first", ATTRZPOS), 1);
    EXPECT_EQ(Attribute(recased(name, 0xFFFFFF).c_str(), ATTRZPOS), kept ? 1 : -ERR_FINDLAYER);
    ASSERT_EQ(CallWith("GetAttribute", {OBJTYPE_LAYER, 2, ATTRGROUP}), ERR_NONE);
    EXPECT_EQ(results.at(0), kept ? group : "pair");
    // The group is found by its whole name.
    ASSERT_EQ(CallWith("HideLayer", {kept ? group.c_str() : "pair"}), ERR_NONE);
    EXPECT_EQ(Attribute(2, ATTRVISIBLE), 0);
    ASSERT_EQ(CallWith("ShowLayer", {kept ? group.c_str() : "PAIR"}), ERR_NONE);
    EXPECT_EQ(Attribute(2, ATTRVISIBLE), 1);
    EXPECT_EQ(CallWith("ShowLayer", {group.c_str()}), kept ? ERR_NONE : ERR_FINDLAYER);
  }
}

// Picture 2 holds a layer named "door"; the display shows picture 3.
TEST_F(LayerNamesTest, NamesBelongToTheirPicture) {
  ASSERT_EQ(CallWith("CreateBGPic", {2, W, H, 0x0000FF}), ERR_NONE);
  ASSERT_EQ(CallWith("CreateBGPic", {3, W, H, static_cast<double>(BACKGROUND)}), ERR_NONE);
  ASSERT_EQ(CallWith("DisplayBGPic", {2}), ERR_NONE);
  Show(1, 10, 10, 0xFF0000, 0, 0);
  Show(2, 10, 10, 0x00FF00, 20, 0);
  ASSERT_EQ(CallWith("SetLayerName", {2, "door"}), ERR_NONE);
  ASSERT_EQ(CallWith("DisplayBGPic", {3}), ERR_NONE);
  EXPECT_FALSE(Exists("door"));
  EXPECT_EQ(CallWith("RemoveLayer", {"door"}), ERR_FINDLAYER);
  // The same name on this picture's layer.
  Show(3, 10, 10, 0xFFFFFF, 40, 0);
  ASSERT_EQ(CallWith("SetLayerName", {1, "DOOR"}), ERR_NONE);
  // With picture 2 selected as output in layers mode, names are its own:
  // a layer put at the place of its "door" goes below that one.
  ASSERT_EQ(CallWith("SelectBGPic", {2}), ERR_NONE);
  EXPECT_EQ(Attribute("Door", ATTRZPOS), 2);
  ASSERT_EQ(CallWith("DisplayBrush", {3, 60, 0, Value::Table({{"insertpos", "door"}})}), ERR_NONE);
  EXPECT_EQ(Attribute("Door", ATTRZPOS), 3);
  EXPECT_EQ(Attribute(2, ATTRID), 3);
  ASSERT_EQ(CallWith("EndSelect", {}), ERR_NONE);
  EXPECT_EQ(Attribute("door", ATTRZPOS), 1);
  ASSERT_EQ(CallWith("RemoveLayer", {"door"}), ERR_NONE);
  EXPECT_EQ(Count(), 0);
  ASSERT_EQ(CallWith("DisplayBGPic", {2}), ERR_NONE);
  EXPECT_EQ(Attribute("door", ATTRZPOS), 3);
  EXPECT_EQ(At(25, 5), 0x00FF00u);
  // A picture freed with its layers takes their names along.
  ASSERT_EQ(CallWith("DisplayBGPic", {3}), ERR_NONE);
  ASSERT_EQ(CallWith("FreeBGPic", {2}), ERR_NONE);
  ASSERT_EQ(CallWith("CreateBGPic", {2, W, H, 0x0000FF}), ERR_NONE);
  ASSERT_EQ(CallWith("DisplayBGPic", {2}), ERR_NONE);
  EXPECT_EQ(Count(), 0);
  EXPECT_FALSE(Exists("door"));
}

// The option tables of every command that puts an object on the display
// name the place of a new layer by number or by a layer's name, and the
// style tables of SetLayerStyle name a layer's place ("z") the same way.
TEST_F(LayerNamesTest, OptionTablesNameLayerPlaces) {
  for (ErrorCode (*open)(VmState*) :
       {OpenStringLibrary, OpenTextLibrary, OpenVectorGraphicsLibrary, OpenAnimLibrary}) {
    VmPushValue(L, VM_GLOBALS_INDEX);
    ASSERT_EQ(open(L), ERR_NONE);
    VmSetTop(L, 0);
  }
  ASSERT_EQ(CallWith("CreateBrush", {5, 12, 12, 0xE02010}), ERR_NONE);
  ASSERT_EQ(CallWith("CreateAnim", {5, 5, 6, 6, 1, 1}), ERR_NONE);
  ASSERT_EQ(CallWith("CreateBGPic", {5, 20, 20, 0x30C040}), ERR_NONE);
  ASSERT_EQ(CallWith("CreateTextObject", {5, "Wq"}), ERR_NONE);
  ASSERT_EQ(CallWith("StartPath", {5}), ERR_NONE);
  ASSERT_EQ(CallWith("AddBoxToPath", {5, 0, 0, 9, 7}), ERR_NONE);
  Show(1, 10, 10, 0xFF0000, 0, 0, nullptr);
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_EQ(CallWith("DisplayBrush", {1, 0, 0, Value::Table({{"name", name}})}), ERR_NONE);
  }
  // Each puts its layer at 30, 30; the named ones lie at 0, 0.
  struct Kind {
    const char* command;
    std::vector<Value> args;  // the options table follows
  } kinds[] = {
      {"DisplayBrush", {5, 30, 30}},
      {"DisplayBrushPart", {5, 2, 2, 30, 30, 6, 6}},
      {"DisplayBGPicPart", {5, 2, 2, 9, 9, 30, 30}},
      {"DisplayAnimFrame", {5, 30, 30, 1}},
      {"DisplayTextObject", {5, 30, 30}},
      {"TextOut", {30, 30, "Ag"}},
      {"Box", {30, 30, 9, 7, 0x2040E0}},
      {"Line", {30, 30, 50, 40, 0x2040E0}},
      {"DrawPath", {5, 30, 30, 0x2040E0}},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.command);
    // In the place of "b" (the third layer), which moves up one.
    std::vector<Value> args = k.args;
    args.push_back(Value::Table({{"insertpos", "B"}}));
    ASSERT_EQ(CallWith(k.command, args), ERR_NONE);
    EXPECT_NEAR(Attribute(3, ATTRXPOS), 30, 2);  // a path's edge reaches out
    EXPECT_NEAR(Attribute(3, ATTRYPOS), 30, 2);
    EXPECT_EQ(Attribute("b", ATTRZPOS), 4);
    args.back() = Value::Table({{"insertpos", "nowhere"}});
    EXPECT_EQ(CallWith(k.command, args), ERR_FINDLAYER);
    EXPECT_STREQ(GetErrorArgString(), "nowhere");
    ASSERT_EQ(CallWith("RemoveLayer", {3}), ERR_NONE);
    EXPECT_EQ(Count(), 4);
  }
  // "z" by name: the top layer goes to the place of "a".
  ASSERT_EQ(CallWith("SetLayerStyle", {4, Value::Table({{"z", "A"}})}), ERR_NONE);
  EXPECT_EQ(Attribute("c", ATTRZPOS), 2);
  EXPECT_EQ(Attribute("a", ATTRZPOS), 3);
  EXPECT_EQ(CallWith("SetLayerStyle", {4, Value::Table({{"z", "nowhere"}})}), ERR_FINDLAYER);
}

TEST_F(LayerNamesTest, AHundredThousandNamedLayersAreFoundAndRemovedByName) {
  constexpr int32_t LAYERS = 100000, SCRAMBLE = 7919;
  ASSERT_EQ(CallWith("CreateBrush", {1, 4, 4, 0xFF0000}), ERR_NONE);
  auto name = [](int32_t i) { return "Layer" + std::to_string(i); };
  // Outside the window, 16 pixels apart: nothing is drawn.
  for (int32_t i = 0; i < LAYERS; ++i) {
    ASSERT_EQ(CallWith("DisplayBrush", {1, W + 16 * (i % 1000), 16 * (i / 1000),
                                        Value::Table({{"name", name(i).c_str()}})}),
              ERR_NONE)
        << i;
    ASSERT_EQ(CallWith("SetLayerStyle", {i + 1, Value::Table({{"group", "Everyone"}})}), ERR_NONE);
  }
  for (int32_t i = 0; i < LAYERS; i += 997)
    ASSERT_EQ(Attribute(recased(name(i), static_cast<uint32_t>(i)).c_str(), ATTRZPOS), i + 1);
  EXPECT_EQ(CallWith("SetLayerName", {7, name(LAYERS - 1).c_str()}), ERR_NAMEUSED);
  // The group's name is taken while a layer of it is left.
  EXPECT_EQ(CallWith("SetLayerName", {7, "EVERYONE"}), ERR_NAMEUSED);
  for (int32_t k = 0; k < LAYERS; ++k) {
    const int32_t i = static_cast<int32_t>(static_cast<int64_t>(k) * SCRAMBLE % LAYERS);
    ASSERT_EQ(CallWith("RemoveLayer", {name(i).c_str()}), ERR_NONE) << i;
    if (k % 9973 == 0) {
      ASSERT_EQ(Count(), LAYERS - k - 1);
      ASSERT_FALSE(Exists(name(i)));
      // The lowest layer left, found by its name at the bottom.
      const int32_t first = static_cast<int32_t>(Attribute(1, ATTRYPOS)) / 16 * 1000 +
                            (static_cast<int32_t>(Attribute(1, ATTRXPOS)) - W) / 16;
      ASSERT_EQ(Attribute(name(first).c_str(), ATTRZPOS), 1);
    }
  }
  EXPECT_EQ(Count(), 0);
  Show(2, 4, 4, 0x00FF00, 0, 0);
  ASSERT_EQ(CallWith("SetLayerName", {1, name(0).c_str()}), ERR_NONE);
  EXPECT_EQ(Attribute(name(0).c_str(), ATTRZPOS), 1);
  ASSERT_EQ(CallWith("SetLayerName", {1, "Everyone"}), ERR_NONE);
}

// Thousands of layers put in, taken out and moved at random positions:
// every position keeps naming the layer a plain list of them names.
TEST_F(LayerNamesTest, PositionsHoldInAStackOfThousands) {
  constexpr int32_t BRUSHES = 6000;
  for (int32_t b = 1; b <= BRUSHES; ++b)
    ASSERT_EQ(CallWith("CreateBrush", {b, 1, 1, 0xFF0000}), ERR_NONE);
  std::vector<int32_t> stack, spare;
  for (int32_t b = BRUSHES; b >= 1; --b) spare.push_back(b);
  uint32_t seed = 5;
  auto pick = [&seed](size_t n) {
    return static_cast<int32_t>(nextRandom(&seed) % static_cast<uint32_t>(n));
  };
  // Outside the window: nothing is drawn.
  auto place = [](int32_t b) { return std::vector<Value>{W + 2 * (b % 100), 2 * (b / 100)}; };
  auto expectAgrees = [&](const std::string& when) {
    ASSERT_EQ(Count(), static_cast<int32_t>(stack.size())) << when;
    for (size_t i = 0; i < stack.size(); ++i)
      ASSERT_EQ(Attribute(static_cast<int32_t>(i) + 1, ATTRID), stack[i])
          << when << " at " << i + 1;
  };
  for (int32_t step = 1; step <= 12000; ++step) {
    const int32_t count = static_cast<int32_t>(stack.size());
    // Growing to thousands, shrinking to a few hundred, and again: the
    // runs of the stack that the index keeps together are cut and joined.
    const bool growing = (step - 1) / 3000 % 2 == 0;
    const bool grow = count < 2 || (growing ? pick(5) != 0 : pick(5) == 0);
    const int32_t p = count ? 1 + pick(static_cast<size_t>(count)) : 0;
    switch (grow ? 0 : 1 + pick(4)) {
      case 0: {
        if (spare.empty()) continue;
        const int32_t b = spare.back(), to = 1 + pick(static_cast<size_t>(count) + 1);
        spare.pop_back();
        std::vector<Value> args{to, LAYER_BRUSH, b};
        for (const Value& v : place(b)) args.push_back(v);
        ASSERT_EQ(CallWith("InsertLayer", args), ERR_NONE);
        stack.insert(stack.begin() + (to - 1), b);
        break;
      }
      case 1:
      case 2:
        ASSERT_EQ(CallWith("RemoveLayer", {p}), ERR_NONE);
        spare.push_back(stack[static_cast<size_t>(p - 1)]);
        stack.erase(stack.begin() + (p - 1));
        break;
      case 3: {
        const int32_t z = 1 + pick(static_cast<size_t>(count));
        if (z == p) continue;
        ASSERT_EQ(CallWith("SetLayerZPos", {p, z}), ERR_NONE);
        const int32_t b = stack[static_cast<size_t>(p - 1)];
        stack.erase(stack.begin() + (p - 1));
        stack.insert(stack.begin() + (z - 1), b);
        break;
      }
      default: {
        const int32_t q = 1 + pick(static_cast<size_t>(count));
        if (q == p) continue;
        ASSERT_EQ(CallWith("SwapLayers", {p, q}), ERR_NONE);
        std::swap(stack[static_cast<size_t>(p - 1)], stack[static_cast<size_t>(q - 1)]);
        break;
      }
    }
    if (step % 250 == 0) expectAgrees("step " + std::to_string(step));
    if (HasFatalFailure()) return;
  }
  while (!stack.empty()) {
    const int32_t p = 1 + pick(stack.size());
    ASSERT_EQ(CallWith("RemoveLayer", {p}), ERR_NONE);
    stack.erase(stack.begin() + (p - 1));
    if (stack.size() % 50 == 0) expectAgrees(std::to_string(stack.size()) + " left");
    if (HasFatalFailure()) return;
  }
}

// An object shown by layers of two pictures, changed and then freed: every
// layer keeps showing it as it was until the last of them goes, and then it
// goes too.
TEST_F(LayerNamesTest, ObjectsShownOnSeveralPicturesLiveUntilTheirLastLayer) {
  for (ErrorCode (*open)(VmState*) : {OpenStringLibrary, OpenTextLibrary, OpenAnimLibrary}) {
    VmPushValue(L, VM_GLOBALS_INDEX);
    ASSERT_EQ(open(L), ERR_NONE);
    VmSetTop(L, 0);
  }
  constexpr uint32_t RED = 0xFF0000, BLUE = 0x0000FF;
  struct Kind {
    const char* name;
    std::vector<Value> make;  // the object 5, red (brush 5 is made before)
    const char* display;
    std::vector<Value> before, after;  // its arguments before and after x, y
    std::vector<Value> change;         // a command that changes it, or none
    const char* free;
    int32_t records;  // brushes and pictures that go: brush 5 and the object
  };
  const std::vector<Value> none;
  const Kind kinds[] = {
      {"brush", {}, "DisplayBrush", {5}, {}, {"InvertBrush", 5}, "FreeBrush", 1},
      {"brush part",
       {},
       "DisplayBrushPart",
       {5, 0, 0},
       {8, 8},
       {"FlipBrush", 5, false},
       "FreeBrush",
       1},
      {"anim", {"CreateAnim", 5, 5, 8, 8, 1, 1}, "DisplayAnimFrame", {5}, {1}, {}, "FreeAnim", 1},
      {"text object",
       {"CreateTextObject", 5, "W"},
       "DisplayTextObject",
       {5},
       {},
       {},
       "FreeTextObject",
       1},
      {"picture part",
       {"CreateBGPic", 5, 16, 16, static_cast<double>(RED)},
       "DisplayBGPicPart",
       {5, 0, 0, 16, 16},
       {},
       {},
       "FreeBGPic",
       2},
  };
  ASSERT_EQ(CallWith("CreateBGPic", {2, W, H, static_cast<double>(BLUE)}), ERR_NONE);
  ASSERT_EQ(CallWith("CreateBGPic", {3, W, H, static_cast<double>(BACKGROUND)}), ERR_NONE);
  ASSERT_EQ(CallWith("DisplayBGPic", {3}), ERR_NONE);
  ASSERT_EQ(CallWith("SetFontColor", {static_cast<double>(RED)}), ERR_NONE);
  ASSERT_EQ(CallWith("SetFont", {":::default_sans", 40}), ERR_NONE);
  // Unrelated layers around them, of other objects.
  ASSERT_EQ(CallWith("CreateBrush", {9, 4, 4, 0x00FF00}), ERR_NONE);
  auto others = [&] {
    for (int32_t i = 0; i < 300; ++i)
      ASSERT_EQ(CallWith("DisplayBrush", {9, 100 + i % 50, 100 + i % 17}), ERR_NONE);
  };
  // Whether the rectangle shows red.
  auto red = [&](int32_t x0, int32_t y0, int32_t w, int32_t h) {
    for (int32_t y = y0; y < y0 + h; ++y)
      for (int32_t x = x0; x < x0 + w; ++x)
        if (At(x, y) == RED) return true;
    return false;
  };
  auto records = [] {
    int32_t n = 0;
    for (ObjectHead* h = drawContext.brushes.first; h; h = h->next) ++n;
    for (BGPic* p = GetBGPicList(); p; p = reinterpret_cast<BGPic*>(p->head.next)) ++n;
    return n;
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(CallWith("CreateBrush", {5, 16, 16, static_cast<double>(RED)}), ERR_NONE);
    if (!k.make.empty()) {
      std::vector<Value> args(k.make.begin() + 1, k.make.end());
      ASSERT_EQ(CallWith(k.make[0].text.c_str(), args), ERR_NONE);
    }
    const int32_t made = records();
    auto show = [&](int32_t x, int32_t y) {
      std::vector<Value> args = k.before;
      args.push_back(x);
      args.push_back(y);
      args.insert(args.end(), k.after.begin(), k.after.end());
      ASSERT_EQ(CallWith(k.display, args), ERR_NONE);
    };
    // Pictures 3 (shown) and 2 each show it.
    others();
    show(10, 10);
    show(50, 10);
    others();
    ASSERT_EQ(CallWith("DisplayBGPic", {2}), ERR_NONE);
    others();
    show(10, 60);
    ASSERT_EQ(CallWith("DisplayBGPic", {3}), ERR_NONE);
    if (!k.change.empty()) {
      std::vector<Value> args(k.change.begin() + 1, k.change.end());
      ASSERT_EQ(CallWith(k.change[0].text.c_str(), args), ERR_NONE);
    }
    ASSERT_EQ(CallWith(k.free, {5}), ERR_NONE);
    if (k.free != std::string("FreeBrush")) {
      ASSERT_EQ(CallWith("FreeBrush", {5}), ERR_NONE);
    }
    // The number is free: a new object of it is another.
    ASSERT_EQ(CallWith("CreateBrush", {5, 16, 16, static_cast<double>(BLUE)}), ERR_NONE);
    RefreshLayerRect(L, 0, 0, W, H, 0);
    EXPECT_TRUE(red(10, 10, 30, 40));
    EXPECT_TRUE(red(50, 10, 30, 40));
    ASSERT_EQ(CallWith("RemoveLayers", {}), ERR_NONE);
    EXPECT_FALSE(red(0, 0, W, H));
    ASSERT_EQ(CallWith("DisplayBGPic", {2}), ERR_NONE);
    RefreshLayerRect(L, 0, 0, W, H, 0);
    EXPECT_TRUE(red(10, 60, 30, 40));
    ASSERT_EQ(CallWith("RemoveLayers", {}), ERR_NONE);
    ASSERT_EQ(CallWith("DisplayBGPic", {3}), ERR_NONE);
    // With its last layer the freed object went; brush 5 is the new one.
    ASSERT_EQ(CallWith("FreeBrush", {5}), ERR_NONE);
    EXPECT_EQ(records(), made - k.records);
  }
}

}  // namespace
