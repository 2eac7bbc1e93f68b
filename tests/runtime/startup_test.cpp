// Start-up in process: the option line and settings file, the constants
// text, the start-header walk and the applet header reader on hostile
// applets (every size checked against the file, never read beyond it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "display/display.h"
#include "engine/engine.h"
#include "engine/engine_private.h"
#include "gfx/gfx.h"
#include "platform/linux/platform.h"
#include "platform/linux/system_private.h"
#include "platform/linux/files_private.h"
#include "runtime/player.h"
#include "runtime/runtime_private.h"
#include "tests/support/ordinary_user.h"
#include "tools/qmasm/qmasm.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each test builds its own Records to get fresh player globals whose record and context point into
// this object. Because player is global, it always refers to the most recently built Records. The
// destructor frees what parsing, header reading and preloading may have attached, then resets the
// globals so the next test starts clean.
struct Records {
  PlayerRunContext context{};
  PlayerRecord record{};
  Records() {
    // Value-initialising PlayerGlobals clears whatever an earlier test left in the global before
    // the record and context are linked back in.
    player = PlayerGlobals();
    player.record = &record;
    player.context = &context;
    player.utf8Script = 1;
    player.overrideScreenWidth = player.overrideScreenHeight = player.overrideScreenDepth = -1;
    player.overrideDesktop = -1;
    player.overrideBackfill.kind = -1;
    record.versionMajor = 8;
    record.screenWidth = record.screenHeight = record.screenDepth = -1;
    record.scaleFactor = 1.0;
    InitBackfillSpec(&record.backfill);
    player.noChdir = 1;
    // The tag list ends with an ATTR_DONE entry; SetGlobalAttrs gets no target object here, only
    // the global attributes.
    TagItem quiet[] = {{ATTR_QUIET, 1}, {ATTR_DONE, 0}};
    SetGlobalAttrs(nullptr, quiet);
  }
  // Frees the context's unmatched options, the record's bytecode, resources, line map and linked
  // files, the icon table and the player's lists and constants, and deletes temporary files.
  ~Records() {
    FreeUnmatchedOptions(&context);
    FreeMemory(record.bytecode);
    FreeDeclaredResources(record.resources);
    FreeLineMap(&record);
    FreeLinkedFiles(&record);
    FreeIconTable();
    FreeMemory(player.skipList);
    FreeMemory(player.requireList);
    FreeMemory(player.requiredTags);
    FreeMemory(player.constants);
    DeleteTempFiles();
    // Resetting player here also empties the pointers to record and context, which die with this
    // object.
    player = PlayerGlobals();
    // unicodeUtf8Mode is a global outside PlayerGlobals, so it is restored separately.
    unicodeUtf8Mode = 1;
  }
};

// Runs the argument line, then the settings text (only when not null), then the defaults, and
// stops at the first nonzero error. Because the settings text is parsed after the line into the
// same OptionValues, a settings key overrides the line. For example, "-quiet" with "QUIET = off"
// ends with quiet 0. ApplyPlayerDefaults runs last, so values from both sources reach the record
// and context.
ErrorCode parseAndApply(const char* line, const char* settings, Records* r) {
  OptionValues values;
  ErrorCode error = ParseArgumentLine(line, &values, &r->context);
  if (!error && settings) error = ParseSettingsText(settings, &values, &r->context);
  if (!error) error = ApplyPlayerDefaults(&values, &r->context, &r->record);
  return error;
}

// Each case names the exact error code expected, with 0 for success. The settings-only cases pass
// an empty line so that only the settings parser can fail.
TEST(Options, LinesAndSettings) {
  struct Case {
    const char* name;
    const char* line;
    const char* settings;
    ErrorCode error;
  };
  const Case cases[] = {
      {"lower-case name", "-borderless \"a.qma\"", nullptr, 0},
      {"two display modes", "-window -fullscreen", nullptr, ERR_CONSOLEARG},
      {"argument missing at the end", "-winwidth", nullptr, ERR_ARGS},
      {"option where an argument is due", "-winwidth -quiet", nullptr, ERR_ARGS},
      {"second applet name", "\"a.qma\" \"b.qma\"", nullptr, ERR_ARGS},
      {"unclosed quote", "\"a.qma", nullptr, ERR_ARGS},
      {"monitor 0", "-monitor \"0\"", nullptr, ERR_MONITORRANGE},
      {"gradient without end colour", "-backfill \"gradient\" -startcolor \"$ff\"", nullptr,
       ERR_BACKFILL},
      {"both scale engines", "-autoscale -layerscale", nullptr, ERR_CONSOLEARG},
      {"unknown encoding", "-encoding \"koi8\"", nullptr, ERR_BADENCODING},
      {"settings key begins with a digit", "", "1QUIET = on\n", ERR_INISYNTAX},
      {"settings key without equals sign", "", "QUIET on\n", ERR_INISYNTAX},
      {"settings quote not closed on its line", "", "TEMPDIR = \"/tmp\nX=1\n", ERR_INISYNTAX},
      {"settings comments and sections", "", "# note\n[Player]\r\n  QUIET = yes\n", 0},
  };
  // A fresh Records per case keeps one case's parsed state out of the next. SCOPED_TRACE prints
  // the case name on failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Records r;
    EXPECT_EQ(parseAndApply(c.line, c.settings, &r), c.error);
  }
}

TEST(Options, Values) {
  {
    Records r;
    // Option names match regardless of case ("-WinWidth"), and the applet name may follow the
    // options.
    ASSERT_EQ(parseAndApply("-WinWidth \"50%\" -monitor \"1\" -quiet \"app.qma\"", nullptr, &r), 0);
    // A percentage width is stored as a negative number, so "50%" becomes -50.
    EXPECT_EQ(r.record.winWidth, -50);
    // The monitor is given from 1 on the line but stored from 0, so "1" becomes 0. This is also
    // why "-monitor 0" fails with ERR_MONITORRANGE.
    EXPECT_EQ(r.record.monitor, 0);
    EXPECT_EQ(r.context.quiet, 1);
  }
  {
    // A settings key replaces the command line's value; "2" is on.
    Records r;
    ASSERT_EQ(parseAndApply("-quiet", "QUIET = off\n", &r), 0);
    EXPECT_EQ(r.context.quiet, 0);
    // Building s points the player globals at s while r is still alive; r's values were already
    // checked above.
    Records s;
    ASSERT_EQ(parseAndApply("", "quiet=2", &s), 0);
    EXPECT_EQ(s.context.quiet, 1);
  }
  {
    // Unknown keys keep their order; a value follows only when it is no option.
    Records r;
    // "-mykey" takes "token" because it is not an option. "-other" is followed by "-quiet", so it
    // gets no value. "-quiet" is known and not listed. The settings key comes after the line's
    // keys, with its quotes removed and trailing spaces dropped.
    ASSERT_EQ(parseAndApply("-mykey \"token\" -other -quiet \"a.qma\"", "extra = \"x y\"  \n", &r),
              0);
    const UnmatchedOption* n = r.context.unmatched;
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->name, "mykey");
    EXPECT_STREQ(n->value, "token");
    ASSERT_NE(n = n->next, nullptr);
    EXPECT_STREQ(n->name, "other");
    EXPECT_EQ(n->value, nullptr);
    ASSERT_NE(n = n->next, nullptr);
    EXPECT_STREQ(n->name, "extra");
    EXPECT_STREQ(n->value, "x y");
    EXPECT_EQ(n->next, nullptr);
  }
  {
    char name[64];
    // Only the extension of the last path component is replaced: "/a.b/c.d.qma" gives
    // "/a.b/c.d.ini". The dot in the directory "a.b" is never used.
    MakeSettingsName("/a.b/c.d.qma", name, sizeof name);
    EXPECT_STREQ(name, "/a.b/c.d.ini");
    // With no dot in the last component, ".ini" is appended to the whole name.
    MakeSettingsName("/a.b/player", name, sizeof name);
    EXPECT_STREQ(name, "/a.b/player.ini");
  }
}

// The switches that name display styles, modes and backfill kinds set the
// display library's flag bits and codes.
TEST(Options, DisplaySwitchesSetTheDisplayCodes) {
  struct Case {
    const char* line;
    uint32_t flags;
    int32_t mode;
    int32_t backfill;
  };
  // Each line's switches together must give exactly these window flags, mode and backfill kind. A
  // case naming no backfill must leave the kind at -1.
  const Case cases[] = {
      {"-borderless -sizeable -fixed -nomodeswitch -hidepointer -nohide -smoothscale", 0xBF, 0, -1},
      {"-keepproportions -fitscale -noliveresize -alwaysontop -disableblanker", 0x1438000, 0, -1},
      {"-maximized -nativeunits -noscaleengine -autoscale", 0xD0000040, 0, -1},
      {"-layerscale -askdisplaymode", 0x100, 3, -1},
      {"-fakefullscreen -backfill \"Rainbow\" -startcolor \"1\" -endcolor \"2\"", 0, 6, 2},
      {"-fullscreenscale -backfill \"COLOR\" -startcolor \"1\"", 0, 7, 1},
      {"-moderequester -backfill \"picture\" -brush \"3\"", 0, 4, 4},
      {"-systemscale -backfill \"texture\" -brushfile \"t.png\"", 0, 8, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Records r;
    // Setting the kind to -1 after construction shows whether a case without "-backfill" leaves
    // the kind untouched.
    r.record.backfill.kind = -1;
    ASSERT_EQ(parseAndApply(c.line, nullptr, &r), 0);
    EXPECT_EQ(r.record.windowFlags, c.flags);
    EXPECT_EQ(r.record.displayMode, c.mode);
    EXPECT_EQ(r.record.backfill.kind, c.backfill);
  }
  Records r;
  // An unknown backfill name is refused, not ignored.
  EXPECT_EQ(parseAndApply("-backfill \"stripes\"", nullptr, &r), ERR_BACKFILL);
}

TEST(Options, JoinedLineIsCut) {
  std::string huge(5000, 'x');
  // argv[0] is the program name and is not copied into the joined line.
  char* argv[] = {const_cast<char*>("quillmere"), const_cast<char*>("-quiet"), huge.data()};
  char* line = nullptr;
  // The joined line is allocated by JoinArguments and released with FreeMemory.
  ASSERT_EQ(JoinArguments(3, argv, &line), 0);
  // The 5000-character argument makes the line longer than ARGUMENT_LINE_MAX, so it is cut to
  // exactly that length and the argument's closing quote never fits.
  EXPECT_EQ(std::strlen(line), ARGUMENT_LINE_MAX);
  // Each argument after the first option is written inside quotes, so the line starts with the
  // option, a space and an opening quote.
  EXPECT_EQ(std::string(line, 8), "-quiet \"");
  FreeMemory(line);
}

TEST(Constants, Text) {
  struct Case {
    const char* name;
    const char* text;
    ErrorCode error;
  };
  const std::string longName = std::string(64, 'n') + "=1";
  // Entries are NAME=value separated by "|". A bracketed string uses "]]" for a literal "]", so
  // "[x]]y]" stores "x]y". Names compare without case, which is why lookups of "a" and "b" succeed
  // and "A=1|a=2" is a double definition.
  const Case cases[] = {
      {"number and bracketed string", "A=1|B=[x]]y]", 0},
      {"empty text", "", ERR_ARGS},
      {"ends with the bar", "A=1|", ERR_ARGS},
      {"64-character name", longName.c_str(), ERR_ARGS},
      {"junk after the value", "A=1 x", ERR_ARGS},
      {"unclosed string", "A=[abc", ERR_ARGS},
      {"defined twice", "A=1|a=2", ERR_CSTDOUBLEDEF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens its own VM state, so constants defined by one case cannot make a later one a
    // double definition.
    VmState* L = VmOpenState();
    ASSERT_NE(L, nullptr);
    EXPECT_EQ(DefineConstantsText(L, c.text), c.error);
    if (c.error == 0) {
      const char* text = nullptr;
      double number = 0;
      ASSERT_TRUE(VmFindConstant(L, "a", &text, &number));
      EXPECT_EQ(number, 1);
      ASSERT_TRUE(VmFindConstant(L, "b", &text, &number));
      EXPECT_STREQ(text, "x]y");
    }
    VmCloseState(L);
  }
}

TEST(StartHeader, Walk) {
  Records r;
  // Latin-1 title, a version string stored with 0xFF for "$", then a UTF-8
  // author after the encoding tag.
  Bytes h = {'Q', 'M',  'A', 0,   10,  8, 0,  11, 'C', 'a',  'f',  0xE9, 0,
             12,  0xFF, 'V', 'E', 'R', 0, 35, 1,  14,  0xC3, 0xA9, 0};
  // WalkStartHeader reads only the given byte count. The expected title shows the Latin-1 byte
  // 0xE9 turned into the UTF-8 pair C3 A9.
  WalkStartHeader(h.data(), h.size(), &r.record);
  EXPECT_STREQ(r.record.title, "Caf\xC3\xA9");
  EXPECT_STREQ(r.record.versionString, "$VER");
  EXPECT_STREQ(r.record.authors, "\xC3\xA9");

  // A text running into the end of the bytes read is not taken; a long
  // one is cut to its 256-byte field.
  Records s;
  Bytes cut = {'Q', 'M', 'A', 0, 13};
  cut.insert(cut.end(), 300, 'x');
  WalkStartHeader(cut.data(), cut.size(), &s.record);
  EXPECT_STREQ(s.record.copyright, "");
  // The same Records is walked again, so the second walk fills the field the first left empty.
  cut.push_back(0);
  WalkStartHeader(cut.data(), cut.size(), &s.record);
  // The stored text keeps HEADER_TEXT_SIZE - 1 of the 300 characters, leaving room for the
  // terminator.
  EXPECT_EQ(std::strlen(s.record.copyright), HEADER_TEXT_SIZE - 1);
}

// A temporary applet file and the header reader on it.
class AppletFile : public ::testing::Test {
 protected:
  // A private directory per test made by mkdtemp keeps the fixed file name "t.qma" from clashing
  // between runs. Each test also gets its own VM state.
  void SetUp() override {
    char dir[] = "/tmp/qmstartXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    L_ = VmOpenState();
    ASSERT_NE(L_, nullptr);
  }
  // The file is removed before rmdir, because rmdir only removes an empty directory.
  void TearDown() override {
    VmCloseState(L_);
    std::remove(path().c_str());
    rmdir(dir_.c_str());
  }
  std::string path() const { return dir_ + "/t.qma"; }
  // Writes the bytes as the applet file, copies its path into context.appletPath with a bounded
  // copy, and returns what ReadAppletHeader reports for that file.
  ErrorCode Read(const Bytes& bytes, Records* r) {
    FILE* f = std::fopen(path().c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    StrCopyBounded(r->context.appletPath, sizeof r->context.appletPath, path().c_str());
    return ReadAppletHeader(L_, &r->context, &r->record);
  }
  // Builds an applet of the four magic bytes, the given section bytes in order, and by default a
  // closing script section. Passing withScript false lets a file end inside the section list,
  // which the end-of-file cases use.
  static Bytes Applet(std::initializer_list<Bytes> sections, bool withScript = true) {
    Bytes b = {'Q', 'M', 'A', 0};
    // g++ 12 misjudges the room of a range insert (a known false alarm).
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
    for (const Bytes& s : sections) b.insert(b.end(), s.begin(), s.end());
    if (withScript) b.insert(b.end(), {1, 0, 0, 0, 2, 0xAB, 0xCD});
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    return b;
  }
  std::string dir_;
  VmState* L_ = nullptr;
};

void putBE32(Bytes* b, uint32_t v) {
  // Writes the most significant byte first, so 0x40000000 is pushed as 40 00 00 00.
  for (int shift = 24; shift >= 0; shift -= 8) b->push_back(static_cast<uint8_t>(v >> shift));
}

// Section 2 with one declared resource (version 6 and later layout) and
// the payload bytes given.
Bytes resource(uint8_t kind, uint32_t nameOffset, uint32_t nameSize, uint32_t linkedOffset,
               uint32_t linkedSize, const Bytes& payload = {}) {
  // Every field after the kind byte is a big-endian 4-byte word. The payload follows the record,
  // so the offsets and sizes given can point inside the file or past its end.
  Bytes b = {2};
  putBE32(&b, 1);
  b.push_back(kind);
  putBE32(&b, 1);  // identifier
  putBE32(&b, nameOffset);
  putBE32(&b, nameSize);
  putBE32(&b, linkedOffset);
  putBE32(&b, linkedSize);
  for (int i = 0; i < 3; i++) putBE32(&b, 0);  // transparency, flags, line
  b.insert(b.end(), {0, 0, 0, 0});             // loader and adapter texts
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

TEST_F(AppletFile, HostileSizes) {
  struct Case {
    const char* name;
    Bytes applet;
    ErrorCode error;
  };
  // The region count written below, 0x40000000, is far more than the bytes that follow it.
  Bytes regions(40, 0);  // the display payload's ten words, then a region count
  putBE32(&regions, 0x40000000);
  // Bytes appended after a complete applet form its trailer, where the reader looks for icon
  // entries.
  auto withTrailer = [](const Bytes& trailer) {
    Bytes b = Applet({});
    b.insert(b.end(), trailer.begin(), trailer.end());
    return b;
  };
  // Only version 8.0 is accepted; 8.1 and 9.0 are both refused. The last case is a control: a
  // 3-byte name at offset 0 lies inside the file, so it must be read without error.
  const Case cases[] = {
      {"version 8.0", Applet({{10, 8, 0}}), 0},
      {"version 8.1", Applet({{10, 8, 1}}), ERR_APPLETVERSION},
      {"version 9.0", Applet({{10, 9, 0}}), ERR_APPLETVERSION},
      {"tag 36", Applet({{36}}), ERR_UNKNOWNSEC},
      {"ends inside the sections", Applet({{11, 'a'}}, false), ERR_UNEXPECTEDEOF},
      {"no script section", Applet({}, false), ERR_UNEXPECTEDEOF},
      {"skipped section larger than the file", Applet({{0, 0x7F, 0xFF, 0xFF, 0xFF}}), ERR_READ},
      {"script larger than the file", Applet({{1, 0xFF, 0xFF, 0xFF, 0xF0, 1}}, false), ERR_READ},
      {"script length cut", Applet({{1, 0, 0}}, false), ERR_UNEXPECTEDEOF},
      {"counted text larger than the file", Applet({{4, 0x10, 0, 'a'}}, false), ERR_READ},
      {"counted text length cut", Applet({{4, 0}}, false), ERR_UNEXPECTEDEOF},
      {"icon image larger than the file", withTrailer({'I', 0, 0, 0, 16, 0, 16, 0, 0, 0, 0, 9, 1}),
       ERR_READ},
      {"icon entry cut inside its size", withTrailer({'I', 0, 0, 0, 16, 0, 16, 0, 0, 0}),
       ERR_UNEXPECTEDEOF},
      {"record name beyond the file", Applet({resource(3, 4, 0xFFFF0000u, 0, 0)}),
       ERR_UNEXPECTEDEOF},
      {"record name offset beyond the file", Applet({resource(3, 0xFFFFFFF0u, 1, 0, 0)}),
       ERR_UNEXPECTEDEOF},
      {"record linked data beyond the file", Applet({resource(3, 0, 0, 0, 0xFF000000u)}),
       ERR_UNEXPECTEDEOF},
      {"region count larger than the file", Applet({resource(10, 0, 0, 0, 0, regions)}),
       ERR_UNEXPECTEDEOF},
      {"inline embedded data larger than the file",
       Applet({{26, 0, 0, 0, 1, 0, 0, 0, 0, 'f', 0, 0x10, 0, 0, 0, 1, 2, 3}}), ERR_READ},
      {"record with its name in the applet", Applet({resource(3, 0, 3, 0, 0)}), 0},
  };
  // Each case writes over the same path with a fresh Records, so nothing read by one case remains
  // for the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Records r;
    EXPECT_EQ(Read(c.applet, &r), c.error);
  }
}

// An applet the user may not read is named as a file that cannot be read,
// not as one that does not exist; a missing one still does not exist.
TEST_F(AppletFile, UnreadableIsNotMissing) {
  Bytes applet = Applet({{10, 8, 0}});
  struct Case {
    const char* name;
    mode_t mode;
    const char* file;
    ErrorCode error;
  } cases[] = {
      {"readable", 0644, "t.qma", ERR_NONE},
      {"no read permission", 0200, "t.qma", ERR_READFILE},
      {"missing", 0644, "none.qma", ERR_FILEEXIST},
  };
  // mkdtemp creates the directory with mode 0700, so it is opened to 0755 to let the ordinary user
  // reach the file inside.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Records r;
    // The file is rewritten for every case, including "missing", which names none.qma instead.
    // That way only the name decides whether the file exists.
    FILE* f = std::fopen(path().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(applet.data(), 1, applet.size(), f);
    std::fclose(f);
    // Mode 0200 leaves the owner write permission only, so opening for reading is denied.
    ASSERT_EQ(chmod(path().c_str(), c.mode), 0);
    std::string name = dir_ + "/" + c.file;
    StrCopyBounded(r.context.appletPath, sizeof r.context.appletPath, name.c_str());
    ErrorCode error;
    {
      // The reader runs as an ordinary user, because a process with root's rights ignores read
      // permission bits. If the switch cannot be made, the test is skipped. The block ends the
      // switch before the next case writes and changes modes again.
      OrdinaryUser user;
      if (!user.Active()) GTEST_SKIP() << user.Reason();
      error = ReadAppletHeader(L_, &r.context, &r.record);
    }
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(AppletFile, DeepMenuIsRefused) {
  // Two hundred copies of the same 11-byte item form a kind-13 payload. The reader must stop with
  // ERR_UNEXPECTEDEOF instead of following the nesting without bound.
  Bytes nested;
  for (int i = 0; i < 200; i++) nested.insert(nested.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
  Bytes menu = resource(13, 0, 0, 0, 0, nested);
  Records r;
  EXPECT_EQ(Read(Applet({menu}), &r), ERR_UNEXPECTEDEOF);
}

TEST_F(AppletFile, SectionsReachTheScript) {
  qmasm::Program program;
  std::string error;
  // The section-26 entry named gone.txt carries a size of 0xFFFFFFFE. The checks below expect only
  // keep.txt among the linked files, and the line map from the section-8 entry naming src.qs.
  ASSERT_TRUE(
      qmasm::Parse(".applet label start 7\n.applet constant greeting \"hi\"\n"
                   ".applet file \"keep.txt\" \"data\"\n"
                   ".applet section 26 be32:1 be32:0 \"gone.txt\" 0 be32:0xFFFFFFFE\n"
                   ".applet section 8 be32:1 be32:1 be32:9 be32:0 \"src.qs\" 0\n"
                   ".applet title \"T\"\nRETURN 0 1\n",
                   &program, &error))
      << error;
  // WriteApplet wraps the compiled chunk and the declared sections into applet bytes, and the icon
  // trailer is then appended after them.
  Bytes applet = qmasm::WriteApplet(program, qmasm::WriteChunk(program));
  // Trailer: an icon whose size is in no table entry is passed over by its
  // size even when its data looks like further entries; then a 16x16 one.
  applet.insert(applet.end(),
                {0, 'I', 0, 0, 0, 20, 0, 20, 0, 0, 0, 0, 9, 0, 16, 0, 16, 0, 0, 0, 0, 1});
  applet.insert(applet.end(), {0, 16, 0, 16, 2, 0, 0, 0, 2, 0xAA, 0xBB, 0, 0});
  Records r;
  ASSERT_EQ(Read(applet, &r), 0);
  // The label was declared as "start" and is found as "START", so label lookup ignores case.
  EXPECT_EQ(VmFindLabel(L_, "START"), 7);
  const char* text = nullptr;
  ASSERT_TRUE(VmFindConstant(L_, "greeting", &text, nullptr));
  EXPECT_STREQ(text, "hi");
  ASSERT_NE(r.record.linkedFiles, nullptr);
  EXPECT_STREQ(r.record.linkedFiles->name, "keep.txt");
  EXPECT_EQ(r.record.linkedFiles->size, 4u);
  EXPECT_EQ(r.record.linkedFiles->next, nullptr);
  ASSERT_NE(r.record.lineMap, nullptr);
  EXPECT_STREQ(r.record.lineMap->fileName, "src.qs");
  // The line map's chunk source is the applet path the reader was given.
  EXPECT_STREQ(r.record.lineMap->chunkSource, r.context.appletPath);
  EXPECT_STREQ(r.record.title, "T");
  EXPECT_STREQ(VmGetRegistryString(L_, "script"), SCRIPT_NAME_NONE);
  ASSERT_NE(player.icons[0].imageName, nullptr);
  // The icon's image name includes ":2*16x16", so the 16x16 entry is the one taken, not the one
  // passed over by its size.
  EXPECT_NE(std::strstr(player.icons[0].imageName, ":2*16x16"), nullptr)
      << player.icons[0].imageName;
  EXPECT_EQ(player.icons[0].defaultImage, 1);

  // The embedded file reads back through its linked name.
  const char* name = ResolveLinkedFile(L_, "keep.txt", 0, nullptr);
  StreamHandle* s = OpenFileStream(name, STREAM_READ, nullptr);
  ASSERT_NE(s, nullptr) << name;
  char data[8] = {};
  EXPECT_EQ(ReadStream(s, data, sizeof data), 4u);
  EXPECT_STREQ(data, "data");
  CloseFileStream(s);
}

TEST_F(AppletFile, CompressedInlineDataComesFromTheInflatedFile) {
  qmasm::Program program;
  std::string error;
  ASSERT_TRUE(qmasm::Parse(".applet file \"inner.txt\" \"packed\"\nRETURN 0 1\n", &program, &error))
      << error;
  Bytes packed;
  // CompressApplet packs the whole applet. The reader must unpack it before the linked file's
  // bytes can be found.
  ASSERT_TRUE(qmasm::CompressApplet(qmasm::WriteApplet(program, qmasm::WriteChunk(program)),
                                    &packed, &error));
  Records r;
  ASSERT_EQ(Read(packed, &r), 0);
  const char* name = ResolveLinkedFile(L_, "inner.txt", 0, nullptr);
  StreamHandle* s = OpenFileStream(name, STREAM_READ, nullptr);
  ASSERT_NE(s, nullptr) << name;
  char data[8] = {};
  // All 6 bytes of "packed" come back, read from the unpacked data.
  EXPECT_EQ(ReadStream(s, data, sizeof data), 6u);
  EXPECT_STREQ(data, "packed");
  CloseFileStream(s);
}

}  // namespace

namespace {

TEST(SystemGlue, AnswersAndSwitches) {
  // Ctrl+C quits by default; ids other than 8, 9 and 10 change nothing.
  EXPECT_EQ(GetBitmapAttr(nullptr, 8), 1);
  // Id 9 reads 0 by default.
  EXPECT_EQ(GetBitmapAttr(nullptr, 9), 0);
  // Setting ids 11 and 7 must leave their readings as they were: 16 for 11 and 0 for 7.
  SetPlatformOption(nullptr, 11, 1);
  SetPlatformOption(nullptr, 7, 1);
  EXPECT_EQ(GetPlatformBitmapAttr(nullptr, 7), 0);
  EXPECT_EQ(GetPlatformBitmapAttr(nullptr, 11), 16);
  // Turning PLATFORM_QUIT_ESCAPE on makes id 10 read 1. It is switched off again so later tests
  // see the default.
  SetPlatformOption(nullptr, PLATFORM_QUIT_ESCAPE, 1);
  EXPECT_EQ(GetBitmapAttr(nullptr, 10), 1);
  SetPlatformOption(nullptr, PLATFORM_QUIT_ESCAPE, 0);
  EXPECT_EQ(GetBitmapAttr(nullptr, 16), 1);

  // HOME is saved as a copy, owned by the caller and freed with FreeMemory, and removed. Directory
  // 6 then comes back as an empty string while the call still returns 1.
  char* home = GetEnvCopy("HOME");
  unsetenv("HOME");
  char buffer[64] = "x";
  EXPECT_EQ(GetSystemDirectory(6, buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "");
  // HOME is restored only if it was set before.
  if (home) setenv("HOME", home, 1);
  FreeMemory(home);
  EXPECT_EQ(GetSystemDirectory(13, buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "/tmp");
  // An unknown id returns 0 and also clears the buffer, which held "/tmp" from the call before.
  EXPECT_EQ(GetSystemDirectory(99, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");

  // A meminfo file that cannot be opened gives 0.
  EXPECT_EQ(GetFreeMemory("/nonexistent/meminfo"), 0u);
  char meminfo[] = "/tmp/qmmeminfoXXXXXX";
  int fd = mkstemp(meminfo);
  ASSERT_GE(fd, 0);
  const char text[] = "MemTotal:  100 kB\nMemFree:   \t 4242 kB\n";
  // The text is written without its terminating zero, so the file holds only the two lines.
  ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
  close(fd);
  // The MemFree value is taken past any spaces and tabs, and the MemTotal line before it is passed
  // over: the result is 4242.
  EXPECT_EQ(GetFreeMemory(meminfo), 4242u);
  std::remove(meminfo);
}

TEST(SystemGlue, DebugDevice) {
  char name[] = "/tmp/qmdebugXXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "old\n", 4), 4);
  close(fd);
  // Opening an existing file keeps its contents: the output is appended after "old\n".
  ASSERT_EQ(OpenDebugDevice(name), 0);
  DebugPrintf("%s\n", "new");
  CloseDebugDevice();
  // Closing the debug file returns output to stdout.
  EXPECT_EQ(GetDebugDevice(), stdout);
  std::ifstream in(name);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "old\nnew\n");  // appended, not replaced
  std::remove(name);
  // The name "stderr" selects the standard error stream, and an empty name selects stdout.
  EXPECT_EQ(OpenDebugDevice("stderr"), 0);
  EXPECT_EQ(GetDebugDevice(), stderr);
  EXPECT_EQ(OpenDebugDevice(""), 0);
  EXPECT_EQ(GetDebugDevice(), stdout);
  // A path that cannot be opened for writing gives ERR_WRITEFILE and records the path as the
  // error's argument.
  EXPECT_EQ(OpenDebugDevice("/nonexistent/dir/log"), ERR_WRITEFILE);
  EXPECT_STREQ(GetErrorArgString(), "/nonexistent/dir/log");
}

}  // namespace

namespace {

// VmCPCall hands its callback only the VM state, so the records go in and the result comes out
// through this struct's pointer. A result of -1 means the reader never returned.
struct HeaderJob {
  Records* records;
  ErrorCode result;
};

// Takes the job from stack slot 1 and stores the reader's code in it. If an allocation failure
// unwinds past the call, result keeps its -1 and the error comes back as VmCPCall's status.
int readHeaderProtected(VmState* L) {
  auto* job = static_cast<HeaderJob*>(VmToUserdata(L, 1));
  job->result = ReadAppletHeader(L, &job->records->context, &job->records->record);
  return 0;
}

// Every allocation of the header reader may fail: each failure is 1000
// and leaves nothing behind (the records' owners free what was made).
TEST_F(AppletFile, AllocationFailures) {
  qmasm::Program program;
  std::string error;
  ASSERT_TRUE(
      qmasm::Parse(".applet label start 7\n.applet constant greeting \"hi\"\n"
                   ".applet file \"keep.txt\" \"data\"\n"
                   ".applet section 27 be32:1 be32:1 be32:9 be32:0 \"src.qs\" 0 \"c\" 0\n"
                   "RETURN 0 1\n",
                   &program, &error))
      << error;
  // Menu bytes with one item named "A".
  Bytes nested = {0, 1, 'A', 0, 0, 0, 0, 0, 0, 0, 0, 0};  // menu: one item
  Bytes tree = {1, 0, 1, 'f', 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 1, 'd', 0, 0};
  Bytes display(40, 0);
  putBE32(&display, 1);
  display.insert(display.end(), 20, 0);
  putBE32(&display, 0);
  display.insert(display.end(), {0, 1, 'T'});
  display.insert(display.end(), 71, 0);  // fill, gradient, version 6 and 8 fields
  Bytes applet = qmasm::WriteApplet(program, qmasm::WriteChunk(program));
  Bytes sections = resource(13, 0, 0, 0, 0, nested);
  Bytes more = resource(18, 0, 0, 0, 0, tree);
  Bytes shown = resource(10, 0, 0, 0, 0, display);
  // Each insert goes right after the 4-byte magic, so inserting in reverse order leaves the
  // sections as menu, tree, display, then the assembled ones.
  applet.insert(applet.begin() + 4, shown.begin(), shown.end());
  applet.insert(applet.begin() + 4, more.begin(), more.end());
  applet.insert(applet.begin() + 4, sections.begin(), sections.end());
  // The same allocation walk runs on the plain file and on its compressed form, whose unpacking
  // allocates too.
  for (bool compressed : {false, true}) {
    Bytes file = applet;
    if (compressed) {
      ASSERT_TRUE(qmasm::CompressApplet(applet, &file, &error));
    }
    bool succeeded = false;
    // Run n makes the n-th allocation fail. Once a run finishes without the failure firing, n is
    // past the reader's last allocation, the read has succeeded and the loop stops.
    for (uint64_t n = 1; n < 2000 && !succeeded; n++) {
      SCOPED_TRACE(std::to_string(n) + (compressed ? " compressed" : " plain"));
      Records r;
      HeaderJob job{&r, -1};
      std::FILE* f = std::fopen(path().c_str(), "wb");
      std::fwrite(file.data(), 1, file.size(), f);
      std::fclose(f);
      StrCopyBounded(r.context.appletPath, sizeof r.context.appletPath, path().c_str());
      SetAllocFailure(n, false);
      ErrorCode status = VmCPCall(L_, readHeaderProtected, &job);
      bool failed = GetAllocFailureCount() > 0;
      // Injection is turned off before the checks, so the test's own allocations are not made to
      // fail.
      SetAllocFailure(0, false);
      if (!failed) {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(job.result, 0);
        succeeded = true;
      } else {
        // The failure may arrive as VmCPCall's status (unwound) or as the reader's returned code.
        // Either way it must be ERR_MEM.
        EXPECT_EQ(status != 0 ? status : job.result, ERR_MEM);
      }
    }
    // Fails if 1999 injected failures did not run out, meaning the reader kept allocating.
    EXPECT_TRUE(succeeded);
  }
}

TEST(RequiredTags, Syntax) {
  struct Case {
    const char* name;
    const char* text;
    ErrorCode error;
    const char* tags;  // of the plug-in "alpha": name=number or name="text"
  };
  const Case cases[] = {
      {"spaces before the bracket", "alpha  [a=1, b='x y'], beta[c=true]", 0, "a=1 b=\"x y\""},
      {"values", "alpha[t=true,f=FALSE,h=$ff,n=-2.5,w=1x,q='1',e='']", 0,
       "t=1 f=0 h=255 n=-2.5 w=\"1x\" q=1 e=\"\""},
      {"a prefix of the plug-in's name matches", "al[a=1], alphabet[b=2]", 0, "a=1"},
      {"other plug-in only", "beta[c=true]", 0, ""},
      {"space inside the name", "al pha[a=1]", ERR_REQUIRETAGFMT, ""},
      {"tag without a value", "alpha[a]", ERR_REQUIRETAGFMT, ""},
      {"tag name not a letter", "alpha[1=2]", ERR_REQUIRETAGFMT, ""},
      {"unclosed entry", "alpha[a=1", ERR_REQUIRETAGFMT, ""},
      {"unclosed quote", "alpha[a='x]", ERR_REQUIRETAGFMT, ""},
      {"no bracket", "alpha", ERR_REQUIRETAGFMT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TagEntry* tags = nullptr;
    EXPECT_EQ(ParseRequiredTags(c.text, "alpha", &tags), c.error);
    std::string text;
    // A tag with a nonzero type is text and is shown in quotes. Otherwise its number is printed
    // with %g, so $ff shows as 255.
    for (const TagEntry* t = tags; t; t = t->next) {
      char number[32];
      std::snprintf(number, sizeof number, "%g", t->number);
      if (!text.empty()) text += ' ';
      text += t->name;
      text += '=';
      if (t->type) {
        text += '"';
        text += t->text;
        text += '"';
      } else {
        text += number;
      }
    }
    // The list is freed whatever the parse returned.
    FreeTagList(tags);
    // On an error the list contents are not compared.
    if (!c.error) {
      EXPECT_EQ(text, c.tags);
    }
  }
}

}  // namespace

namespace {

// Each fake command appends one line here in call order; Preload's SetUp clears it.
std::vector<std::string> commandLog;

// table must be an absolute stack index, because pushing the key shifts relative ones. A missing
// field gives "-" and one with no string form gives "?". VmSetTop(L, -2) pops the value, leaving
// the stack as it was.
std::string field(VmState* L, int table, const char* name) {
  VmPushString(L, name);
  VmGetTable(L, table);
  const char* text = VmType(L, -1) == VM_TYPE_NIL ? "-" : VmToString(L, -1);
  std::string value = text ? text : "?";
  VmSetTop(L, -2);
  return value;
}

// Argument 2 is the file name and argument 3 the options table. A nonzero return is what the
// preload reports as its error, so "bad.png" fails with ERR_READFILE.
int fakeLoadBrush(VmState* L) {
  std::string file = VmToString(L, 2);
  commandLog.push_back("brush " + file + " cache=" + field(L, 3, "cache") +
                       " cachedload=" + field(L, 3, "cachedload"));
  return file == "bad.png" ? ERR_READFILE : 0;
}

// Logs the display number from argument 1 and the mode and title from the option table in argument
// 2.
int fakeCreateDisplay(VmState* L) {
  commandLog.push_back("display " + std::string(VmToString(L, 1)) + " mode=" + field(L, 2, "mode") +
                       " title=" + field(L, 2, "title"));
  return 0;
}

// The option table CreateDisplay got, as "key=value" in key order, with
// the backfill table's fields as "backfill.key=value".
std::vector<std::string> displayTable;
// Walks the table with VmNext from a nil key. Popping only the value keeps the key for the next
// step. A nested table is walked at its absolute index VmGetTop with the key and a dot as prefix,
// which gives names such as "backfill.type".
void collectFields(VmState* L, int table, const std::string& prefix) {
  VmPushNil(L);
  while (VmNext(L, table)) {
    std::string key = prefix + VmToString(L, -2);
    if (VmType(L, -1) == VM_TYPE_TABLE)
      collectFields(L, VmGetTop(L), key + ".");
    else
      displayTable.push_back(key + "=" + VmToString(L, -1));
    VmSetTop(L, -2);
  }
}

// Sorting makes the flattened list independent of the table's traversal order.
int tableCreateDisplay(VmState* L) {
  displayTable.clear();
  collectFields(L, 2, "");
  std::sort(displayTable.begin(), displayTable.end());
  return 0;
}

class Preload : public ::testing::Test {
 protected:
  void SetUp() override {
    commandLog.clear();
    L_ = VmOpenState();
    ASSERT_NE(L_, nullptr);
    // The fakes are registered into the globals table pushed just before. The stack is then
    // emptied so later calls start from slot 1. Title "T" is the record title the default display
    // gets.
    const CommandTableEntry commands[] = {
        {"LoadBrush", fakeLoadBrush}, {"CreateDisplay", fakeCreateDisplay}, {nullptr, nullptr}};
    VmPushValue(L_, VM_GLOBALS_INDEX);
    VmRegisterFunctions(L_, nullptr, commands, 0);
    VmSetTop(L_, 0);
    StrCopyBounded(r_.record.title, sizeof r_.record.title, "T");
  }
  void TearDown() override {
    VmCloseState(L_);
    // vmErrorLocation is global, so it is reset for the tests that follow.
    ResetErrorLocation();
  }
  // Declares a resource with type 1, which the preload turns into a LoadBrush call, with the given
  // file name and declared line.
  void Brush(const char* file, int32_t line = 0) {
    DeclaredResource* d = AddDeclaredResource(&r_.record, 1, 1);
    ASSERT_NE(d, nullptr);
    d->fileName = static_cast<char*>(AllocMemory(std::strlen(file) + 1, 0));
    std::strcpy(d->fileName, file);
    d->payload = AllocMemory(sizeof(ImagePayload), 1);
    d->line = line;
  }
  VmState* L_ = nullptr;
  Records r_;
};

TEST_F(Preload, RepeatedFilesAndDefaultDisplay) {
  Brush("a.png");
  Brush("other.png");
  Brush("A.PNG");
  // A file is first loaded with cache set to its name. A later resource naming the same file,
  // compared without case, gets cachedload instead. A name used once, like other.png, gets
  // neither. With no display declared, display 1 is created windowed with the record's title.
  ASSERT_EQ(PreloadDeclaredResources(L_, &r_.context, &r_.record), 0);
  const std::vector<std::string> expected = {
      "brush a.png cache=a.png cachedload=-", "brush other.png cache=- cachedload=-",
      "brush A.PNG cache=- cachedload=A.PNG", "display 1 mode=windowed title=T"};
  EXPECT_EQ(commandLog, expected);
  // After the preload the record's resource list is empty, and the error location holds "----".
  EXPECT_EQ(r_.record.resources, nullptr);
  EXPECT_STREQ(vmErrorLocation.function, "----");
}

TEST_F(Preload, FailingCommandIsNamed) {
  Brush("good.png");
  Brush("bad.png", 42);
  Brush("never.png");
  // The preload stops at the first failing command, so never.png is never loaded. The error
  // location names the command and the resource's declared line, 42.
  EXPECT_EQ(PreloadDeclaredResources(L_, &r_.context, &r_.record), ERR_READFILE);
  EXPECT_STREQ(vmErrorLocation.function, "LoadBrush");
  EXPECT_EQ(vmErrorLocation.line, 42);
  EXPECT_EQ(commandLog.size(), 2u);
}

// A declared resource whose command is not among the globals fails the
// start-up as a script's call of it would, instead of being skipped.
TEST_F(Preload, MissingCommandFailsTheCall) {
  Brush("good.png");
  DeclaredResource* sample = AddDeclaredResource(&r_.record, 4, 2);
  ASSERT_NE(sample, nullptr);
  sample->line = 7;
  // Type 4 maps to LoadSample, which is not registered. The preload fails as a script call would,
  // after the brush before it has run.
  EXPECT_EQ(PreloadDeclaredResources(L_, &r_.context, &r_.record), ERR_FUNCDECLA);
  EXPECT_STREQ(vmErrorLocation.function, "LoadSample");
  EXPECT_EQ(vmErrorLocation.line, 7);
  EXPECT_EQ(commandLog.size(), 1u);
}

TEST_F(Preload, CommandLineModeReachesDisplays) {
  for (int all = 0; all <= 1; all++) {
    SCOPED_TRACE(all);
    commandLog.clear();
    // The earlier run's preload emptied the resource list, so each run declares display 1 and a
    // type-10 display 2 again.
    ASSERT_EQ(AddDefaultDisplay(&r_.record, "one"), 0);
    ASSERT_NE(AddDeclaredResource(&r_.record, 10, 2), nullptr);
    // Display mode 2 shows as "fullscreen". Display 1 always gets the line's mode, but display 2
    // gets it only when allDisplays is set, and stays windowed otherwise.
    r_.record.displayMode = 2;
    r_.context.allDisplays = all;
    ASSERT_EQ(PreloadDeclaredResources(L_, &r_.context, &r_.record), 0);
    const std::vector<std::string> expected = {
        "display 1 mode=fullscreen title=one",
        std::string("display 2 mode=") + (all ? "fullscreen" : "windowed") + " title=Quillmere"};
    EXPECT_EQ(commandLog, expected);
  }
}

// Every flag of a declared display reaches CreateDisplay by its option
// name, except usequartz; the mode and backfill kind go by name too.
TEST_F(Preload, DeclaredDisplayFlagsAndNames) {
  // Stores the collector under the global createdisplay; the filled displayTable shows the preload
  // calls it instead of fakeCreateDisplay.
  VmPushCClosure(L_, tableCreateDisplay, 0);
  VmPushString(L_, "createdisplay");
  VmInsert(L_, -2);
  VmSetTable(L_, VM_GLOBALS_INDEX);
  ASSERT_EQ(AddDefaultDisplay(&r_.record, "one"), 0);
  auto* d = static_cast<DisplayDescription*>(r_.record.resources->payload);
  // Setting every bit of both flag words shows which flags reach CreateDisplay. Mode 6 comes out
  // as "fakefullscreen" and backfill kind 2 as "gradient".
  d->flags = 0xFFFFFFFF;
  d->flags2 = 0xFFFFFFFF;
  d->displayMode = 6;
  d->backfill.kind = 2;
  d->backfill.startColor = d->backfill.endColor = -1;
  r_.context.keepDeclaredDisplays = 1;
  ASSERT_EQ(PreloadDeclaredResources(L_, &r_.context, &r_.record), 0);
  std::string got;
  for (const std::string& f : displayTable) got += (got.empty() ? "" : " ") + f;
  EXPECT_EQ(got,
            "active=1 alwaysontop=1 backfill.scalepicture=0 backfill.smoothscale=0 "
            "backfill.type=gradient backfill.x=-100000 backfill.y=-100000 borderless=1 "
            "color=0 disableblanker=1 fitscale=1 fixed=1 height=480 hidden=1 "
            "hidefromtaskbar=1 hideoptionsmenu=1 hidepointer=1 keepproportions=1 "
            "keepscreenon=1 layers=1 maximized=1 mode=fakefullscreen nativeunits=1 noclose=1 "
            "nocyclermenu=1 nohardwarescale=1 nohide=1 noliveresize=1 nomodeswitch=1 "
            "noscaleengine=1 rememberposition=1 scalemode=2 singlemenu=1 sizeable=1 "
            "smoothscale=1 title=one traprmb=1 width=640 x=-100000 y=-100000");
}

// The preferences a fake file holds: "__placement" with display 1's entry.
int placementSizeable = 1;
// table must be an absolute index, because four values are pushed above it. The inner entry is
// stored into the placement table at -3 before that table is stored under "__placement".
ErrorCode loadPlacement(VmState* L, int table) {
  VmPushString(L, "__placement");
  VmNewTable(L);
  VmPushNumber(L, 1);
  VmNewTable(L);
  SetTableFieldInt(L, "x", 11);
  SetTableFieldInt(L, "y", 22);
  SetTableFieldInt(L, "width", 300);
  SetTableFieldInt(L, "height", 200);
  SetTableFieldInt(L, "autoscale", 0);
  SetTableFieldInt(L, "layerscale", 0);
  SetTableFieldInt(L, "sizeable", placementSizeable);
  SetTableFieldString(L, "osdata", "os");
  VmSetTable(L, -3);
  VmSetTable(L, table);
  return ERR_NONE;
}

// A display declared with "rememberposition" opens where the preferences
// say it was, unless it was made with other sizing, the command line
// overrides placement, or the flag is off.
TEST_F(Preload, RememberedPlacementReachesCreateDisplay) {
  struct Case {
    const char* name;
    uint32_t flags;
    int storedSizeable;
    int override;
    const char* expected;
  };
  // Only __placement, x, width and height are compared. A table without __placement is shown with
  // "-" for it.
  const char* declared = "__placement=- height=480 width=640 x=-100000";
  const char* stored = "__placement=os height=200 width=300 x=11";
  const Case cases[] = {
      {"remembered", DSF_REMEMBERPOSITION | DSF_SIZEABLE, 1, 0, stored},
      {"other sizing", DSF_REMEMBERPOSITION | DSF_SIZEABLE, 0, 0, declared},
      {"overridden", DSF_REMEMBERPOSITION | DSF_SIZEABLE, 1, 1, declared},
      {"not remembered", DSF_SIZEABLE, 1, 0, declared},
  };
  VmPushCClosure(L_, tableCreateDisplay, 0);
  VmPushString(L_, "createdisplay");
  VmInsert(L_, -2);
  VmSetTable(L_, VM_GLOBALS_INDEX);
  const PrefsFileHooks prefs = {loadPlacement, nullptr};
  // The hooks stay installed for every case and are removed after the loop, along with
  // overridePlacement, so later tests read no preferences.
  SetPrefsFileHooks(&prefs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A stored sizeable of 0 differs from the declared DSF_SIZEABLE, so the stored placement must
    // not be used.
    placementSizeable = c.storedSizeable;
    player.overridePlacement = c.override;
    // The previous case's preload emptied the resource list, so a fresh default display is added
    // each time before its flags are set.
    ASSERT_EQ(AddDefaultDisplay(&r_.record, "one"), 0);
    static_cast<DisplayDescription*>(r_.record.resources->payload)->flags = c.flags;
    ASSERT_EQ(PreloadDeclaredResources(L_, &r_.context, &r_.record), 0);
    std::string got;
    for (const std::string& f : displayTable)
      if (f.rfind("__placement=", 0) == 0 || f.rfind("x=", 0) == 0 || f.rfind("width=", 0) == 0 ||
          f.rfind("height=", 0) == 0)
        got += (got.empty() ? "" : " ") + f;
    if (got.find("__placement=") == std::string::npos) got = "__placement=- " + got;
    EXPECT_EQ(got, c.expected);
  }
  player.overridePlacement = 0;
  SetPrefsFileHooks(nullptr);
}

}  // namespace
