// The names the reference prints, used exactly as it prints them: every
// handler name of the handler tables, every option field that an entry
// lists after "Options:" (and the display options of every command that
// shows an object), and the name texts of display modes, backfill kinds
// and filters. A key is only a key when the command looks it up, so each
// table is handed over with a metatable that notes every key the command
// asks for; the printed keys must be among them, and the handler keys must
// be all of them. Names that the reference says may be written in any case
// are given in another case than printed and must act alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "display/display.h"
#include "engine/engine.h"
#include "media/image_private.h"
#include "plugins/plugins.h"
#include "runtime/player.h"
#include "runtime/runtime.h"
#include "runtime/runtime_private.h"
#include "tests/support/adapter_display.h"
#include "tests/support/command_call.h"
#include "tests/support/script_call.h"

namespace {

namespace fs = std::filesystem;

// ---- What the reference prints -----------------------------------------------------------

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string page(const std::string& name) {
  return readFile(fs::path(QM_SOURCE_DIR) / "docs" / name);
}

// The words in backticks of a text that are names (not constants, calls
// or numbers).
std::vector<std::string> backticked(const std::string& text) {
  std::vector<std::string> names;
  static const std::regex name("`([a-z_][A-Za-z0-9_]*)`");
  for (std::sregex_iterator i(text.begin(), text.end(), name), e; i != e; ++i)
    names.push_back((*i)[1]);
  return names;
}

// The command names in backticks of a text (CamelCase words).
std::vector<std::string> backtickedCommands(const std::string& text) {
  std::vector<std::string> names;
  static const std::regex name("`([A-Z][A-Za-z0-9]*)`");
  for (std::sregex_iterator i(text.begin(), text.end(), name), e; i != e; ++i)
    names.push_back((*i)[1]);
  return names;
}

// The texts in double quotes of a text.
std::vector<std::string> quoted(const std::string& text) {
  std::vector<std::string> texts;
  static const std::regex word("\"([^\"]+)\"");
  for (std::sregex_iterator i(text.begin(), text.end(), word), e; i != e; ++i)
    texts.push_back((*i)[1]);
  return texts;
}

// The paragraphs of a page, with the command whose entry each is in ("" before
// the first entry).
std::vector<std::pair<std::string, std::string>> paragraphs(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string command;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\n\n", at);
    if (end == std::string::npos) end = text.size();
    std::string p = text.substr(at, end - at);
    if (p.rfind("### ", 0) == 0)
      command = p.substr(4, p.find('\n') - 4);
    else if (p.rfind("## ", 0) == 0)
      command.clear();
    out.push_back({command, p});
    at = end + 2;
  }
  return out;
}

// The part of the text from `from` to the first `to` after it.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
  size_t a = text.find(from);
  if (a == std::string::npos) return "";
  size_t b = text.find(to, a + from.size());
  return text.substr(a + from.size(),
                     b == std::string::npos ? std::string::npos : b - a - from.size());
}

// The keys of the table of handler names: the first column of every table
// whose head is "key in the handler table", on the event library's page.
std::set<std::string> printedHandlerKeys() {
  std::set<std::string> keys;
  std::istringstream in(page("reference/event.md"));
  std::string line;
  bool inTable = false;
  while (std::getline(in, line)) {
    if (line.rfind("| key in the handler table", 0) == 0) {
      inTable = true;
      continue;
    }
    if (line.rfind("|", 0) != 0) {
      inTable = false;
      continue;
    }
    if (!inTable || line.rfind("|---", 0) == 0) continue;
    for (const std::string& k : backticked(line.substr(0, line.find('|', 1)))) keys.insert(k);
  }
  return keys;
}

// The option fields the reference lists, command by command: in an entry,
// from "Options:", "options `", "The options table has" (holds, may
// hold, may also hold) or "The options may" (are) to the paragraph's end; before a page's entries, a paragraph
// "... options (`Command`, ...): fields" for the commands it names, and one
// that tells of "an options table" "with the fields" for every command of
// the page whose form takes options.
std::map<std::string, std::set<std::string>> printedOptionFields() {
  static const std::regex inEntry(
      "[Oo]ptions:|options `|[Oo]ptions table (has|holds|may hold|may also hold)|[Tt]he options "
      "(may|are)");
  static const std::regex named("^[A-Z][a-z]+ options \\(");
  std::map<std::string, std::set<std::string>> fields;
  for (const auto& entry : fs::directory_iterator(fs::path(QM_SOURCE_DIR) / "docs/reference")) {
    const auto paras = paragraphs(readFile(entry.path()));
    std::vector<std::string> forAll;  // fields for every command with options
    for (const auto& [command, text] : paras) {
      std::smatch m;
      if (command.empty()) {
        if (std::regex_search(text, named)) {
          const size_t colon = text.find("):");
          for (const std::string& c : backtickedCommands(text.substr(0, colon)))
            for (const std::string& f : backticked(text.substr(colon))) fields[c].insert(f);
        } else if (text.find("an options table") != std::string::npos &&
                   text.find("with the") != std::string::npos) {
          forAll = backticked(text.substr(text.find("an options table")));
        }
        continue;
      }
      if (std::regex_search(text, m, inEntry))
        for (const std::string& f : backticked(text.substr(m.position(0))))
          fields[command].insert(f);
      if (!forAll.empty() && text.rfind("`" + command + "(", 0) == 0 &&
          text.find("options") != std::string::npos)
        fields[command].insert(forAll.begin(), forAll.end());
    }
  }
  return fields;
}

// The fields of the display options table of docs/reference.md.
std::vector<std::string> printedDisplayOptions() {
  std::vector<std::string> fields;
  std::istringstream in(between(page("reference.md"), "## Display options", "\n## "));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("| `", 0) == 0)
      for (const std::string& f : backticked(line.substr(0, line.find('|', 1))))
        fields.push_back(f);
  return fields;
}

// ---- The calls -------------------------------------------------------------------------

// The keys the last handed-over table was asked for.
std::set<std::string> asked;

// __index of the noting metatable: notes a text key, gives nil.
int noteKey(VmState* L) {
  if (VmType(L, 2) == VM_TYPE_STRING) asked.insert(VmToString(L, 2));
  VmPushNil(L);
  return 1;
}

// The fields "?" is made with before it notes the keys asked for.
scriptcall::Arg preset;

// Gives the table at the top a metatable that notes the keys looked up.
void noteLookups(VmState* L) {
  VmNewTable(L);
  VmPushString(L, "__index");
  VmPushCClosure(L, noteKey, 0);
  VmSetTable(L, -3);
  VmSetMetatable(L, -2);
}

// An empty table that notes the keys looked up in it: a preset field "?"
// (a table inside the options).
void pushNotingSubtable(VmState* L) {
  VmNewTable(L);
  noteLookups(L);
}

// __index of a table of fields: notes a text key and gives the field of
// that key (upvalue 1 holds the fields).
int noteAndGive(VmState* L) {
  if (VmType(L, 2) == VM_TYPE_STRING) asked.insert(VmToString(L, 2));
  VmPushValue(L, VmUpvalueIndexOf(1));
  VmPushValue(L, 2);
  VmGetTable(L, -2);
  return 1;
}

// Pushes an empty table through which every key looked up is noted and
// the field of the table at index fields given.
void pushProxy(VmState* L, int fields) {
  VmNewTable(L);
  VmNewTable(L);
  VmPushString(L, "__index");
  VmPushValue(L, fields);
  VmPushCClosure(L, noteAndGive, 1);
  VmSetTable(L, -3);
  VmSetMetatable(L, -2);
}

bool hasTextKey(VmState* L, int t) {
  VmPushNil(L);
  while (VmNext(L, t)) {
    if (VmType(L, -2) == VM_TYPE_STRING) {
      VmSetTop(L, -3);
      return true;
    }
    VmSetTop(L, -2);
  }
  return false;
}

// Makes the tables inside the table at index t, at any depth, note the
// keys looked up in them: a table of fields becomes such a proxy, a list
// stays a list (read by index) that notes the text keys it lacks.
void noteInside(VmState* L, int t) {
  VmPushNil(L);
  while (VmNext(L, t)) {
    const int value = VmGetTop(L);
    if (VmType(L, value) == VM_TYPE_TABLE) {
      noteInside(L, value);
      if (hasTextKey(L, value)) {
        VmPushValue(L, value - 1);
        pushProxy(L, value);
        VmSetTable(L, t);
      } else {
        VmPushValue(L, value);
        noteLookups(L);
        VmSetTop(L, -2);
      }
    }
    VmSetTop(L, value - 1);
  }
}

// The options table: the preset fields behind a proxy that notes every
// key looked up, there or not, as the tables inside it do.
void pushNotingTable(VmState* L) {
  scriptcall::PushArg(L, preset, pushNotingSubtable);
  const int fields = VmGetTop(L);
  noteInside(L, fields);
  pushProxy(L, fields);
  VmRemove(L, fields);
}

ErrorCode registerBase(VmState* L) {
  VmRegisterBaseFunctions(L);
  return ERR_NONE;
}

class ReferenceNames : public adaptertest::AdapterTest {
 protected:
  ReferenceNames() : AdapterTest({registerBase, OpenPlayerLibraries}) {}

  void SetUp() override {
    AdapterTest::SetUp();
    if (HasFatalFailure()) return;
    OpenFirst(Value::Table({{"width", 64}, {"height", 48}, {"layers", true}}));
    InstallImageFileWriters();
    ASSERT_EQ(InitEventQueue(), ERR_NONE);
    for (const char* c : {"CreateBrush(1, 16, 16, $FF0000)",
                          "SaveBrush(1, \"@/b.png\", #IMGFMT_PNG)", "SaveBrush(1, \"@/b.bmp\")"})
      ASSERT_EQ(Make(c), ERR_NONE) << c;
  }
  void TearDown() override {
    FreeEventQueue(L);
    AdapterTest::TearDown();
  }
  // The file adapter whose name the "adapter" options give, and a sound
  // output the test can play on.
  void InstallMore() override {
    Install("testfs");
    Install("testaudio");
  }
  // Makes the test's sound output the player's, as the applet's plug-in
  // declarations do while start-up preloads.
  void UseTestAudio() {
    SetAppletVersion(6, 0);
    TagItem preload[] = {{ATTR_DEFERBITMAPS, 1}, {ATTR_DONE, 0}};
    SetGlobalAttrs(nullptr, preload);
    ASSERT_EQ(LoadPluginFile(L, "testaudio", 0, 0, 0, 0, 0), ERR_NONE);
    preload[0].data = 0;
    SetGlobalAttrs(nullptr, preload);
    SetAppletVersion(8, 0);
  }

  // The text with "@" made the test's own directory.
  std::string Path(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '@' ? root : std::string(1, c);
    return out;
  }

  // Makes the call as a script writes it; "?" is a table that notes the
  // keys asked for, and "f" a function of the script's own. Results are
  // dropped; *action gets CheckEvent's action when asked for.
  ErrorCode Make(const std::string& text, std::string* first = nullptr,
                 const std::string& fields = "") {
    scriptcall::Call presetCall;
    const std::string presetText = "t({" + fields + "})";
    EXPECT_TRUE(scriptcall::CallParser(presetText).Parse(&presetCall)) << fields;
    preset = presetCall.args.at(0);
    scriptcall::Call c;
    const std::string source = Path(text);
    EXPECT_TRUE(scriptcall::CallParser(source).Parse(&c)) << text;
    int base = VmGetTop(L);
    std::string unknown;
    asked.clear();
    for (const scriptcall::Arg& a : c.args) scriptcall::PushArg(L, a, pushNotingTable, &unknown);
    EXPECT_EQ(unknown, "") << text << ": no constant #" << unknown;
    ErrorCode e = testcall::CallCollecting(
        L, c.name.c_str(), static_cast<int>(c.args.size()), [&](VmState* L, int i) {
          if (!first || i != base + 1) return;
          if (VmType(L, i) == VM_TYPE_TABLE) {
            VmPushString(L, "action");
            VmGetTable(L, i);
            *first = VmType(L, -1) == VM_TYPE_STRING ? VmToString(L, -1) : "";
            VmSetTop(L, -2);
          } else {
            const int type = VmType(L, i);
            *first = type == VM_TYPE_NUMBER || type == VM_TYPE_STRING ? VmToString(L, i)
                     : type == VM_TYPE_BOOLEAN ? (VmToBoolean(L, i) ? "true" : "false")
                                               : "type " + std::to_string(type);
          }
        });
    VmSetTop(L, base);
    return e;
  }
};

// A function of the script's own, global "f", for handler tables.
int scriptHandler(VmState*) { return 0; }

TEST_F(ReferenceNames, HandlerTablesAreReadByTheKeysAsPrinted) {
  VmPushString(L, "f");
  VmPushCClosure(L, scriptHandler, 0);
  VmSetTable(L, VM_GLOBALS_INDEX);

  // InstallEventHandler asks for exactly the keys the table prints.
  const std::set<std::string> printed = printedHandlerKeys();
  ASSERT_GT(printed.size(), 40u);
  ASSERT_EQ(Make("InstallEventHandler(?)"), ERR_NONE);
  EXPECT_EQ(asked, printed);

  // MakeButton asks for every key its entry prints.
  const std::string button = between(page("reference/event.md"), "under the keys", "in lower case");
  const std::vector<std::string> buttonKeys = backticked(button);
  ASSERT_EQ(buttonKeys.size(), 8u);
  Make("MakeButton(1, #SIMPLEBUTTON, 0, 0, 10, 10, ?)");
  for (const std::string& k : buttonKeys) EXPECT_TRUE(asked.count(k)) << k;
  for (const std::string& k : buttonKeys) {
    EXPECT_EQ(Make("MakeButton(1, #SIMPLEBUTTON, 0, 0, 10, 10, {" + k + " = f})"), ERR_NONE) << k;
  }

  // Installed as printed, a handler runs for its event.
  struct Case {
    const char* key;
    int32_t type, a1, a2, a3;
    const char* action;
  };
  for (const Case& c : {Case{"onmousedown", EVENT_LEFTBUTTON, 40, 40, 1, "OnMouseDown"},
                        Case{"onkeydown", EVENT_KEY, 1, 0, 'a', "OnKeyDown"},
                        Case{"onmouseup", EVENT_LEFTBUTTON, 40, 40, 0, "OnMouseUp"}}) {
    ASSERT_EQ(Make(std::string("InstallEventHandler({") + c.key + " = f})"), ERR_NONE);
    PostEvent(d, c.type, c.a1, c.a2, c.a3, nullptr);
    std::string action;
    ASSERT_EQ(Make("CheckEvent()", &action), ERR_NONE);
    EXPECT_EQ(action, c.action) << c.key;
  }
}

// The calls each command's options are tried with: "?" is the table of
// options, made with the fields given beside the call, which other fields
// depend on.
struct OptionTry {
  const char* call;
  const char* fields = "";
  std::vector<const char*> setup = {};  // made first, each must succeed
};

// An effect that ends at once.
constexpr const char* FAST_EFFECT = "type = #HSTRIPES, speed = 10000";

const std::map<std::string, std::vector<OptionTry>>& optionCalls() {
  static const std::map<std::string, std::vector<OptionTry>> calls = {
      {"IsAnim", {{"IsAnim(\"@/b.png\", ?)"}}},
      {"LoadBGPic",
       {{"LoadBGPic(5, \"@/b.png\", ?)", "fillstyle = #FILLCOLOR"},
        {"LoadBGPic(5, \"@/b.png\", ?)", "fillstyle = #FILLGRADIENT"},
        {"LoadBGPic(5, \"@/b.png\", ?)", "fillstyle = #FILLTEXTURE, texturebrush = 1"}}},
      {"CopyBrush", {{"CopyBrush(1, 2, ?)", "hardware = True"}}},
      {"CreateBrush", {{"CreateBrush(3, 8, 8, $FFFFFF, ?)", "hardware = True"}}},
      {"LoadBrush", {{"LoadBrush(4, \"@/b.png\", ?)", "hardware = True"}}},
      {"SaveBrush", {{"SaveBrush(1, \"@/s.png\", #IMGFMT_PNG, False, ?)"}}},
      {"ChangeDisplaySize", {{"ChangeDisplaySize(64, 48, ?)"}}},
      {"OpenDisplay", {{"OpenDisplay(2, ?)", "noselect = True"}}},
      {"OpenDirectory", {{"OpenDirectory(1, \"@\", ?)"}}},
      {"OpenFile", {{"OpenFile(1, \"@/b.png\", #MODE_READ, ?)"}}},
      {"LoadIcon", {{"LoadIcon(1, \"@/b.png\", ?)"}}},
      {"MemToTable", {{"MemToTable(1, #BYTE, ?)"}}},
      {"TableToMem", {{"TableToMem({1, 2}, 1, #BYTE, ?)"}}},
      {"DownloadFile", {{"DownloadFile(\"http://127.0.0.1:1/x\", ?)"}}},
      {"OpenConnection", {{"OpenConnection(1, \"127.0.0.1\", 1, ?)"}}},
      {"OpenSerialPort", {{"OpenSerialPort(1, \"@/no-such-port\", ?)"}}},
      {"IsMusic", {{"IsMusic(\"@/b.png\", ?)"}}},
      {"LoadSample", {{"LoadSample(1, \"@/b.png\", ?)"}}},
      {"OpenMusic", {{"OpenMusic(1, \"@/b.png\", ?)"}}},
      {"LoadPlugin", {{"LoadPlugin(\"nosuchplugin\", ?)"}}},
      {"ShowNotification", {{"ShowNotification(\"t\", \"x\", ?)"}}},
      {"OpenFont", {{"OpenFont(1, \"topaz\", 8, ?)"}}},
      {"AddTextToPath", {{"AddTextToPath(1, \"a\", ?)"}}},
      {"IsVideo", {{"IsVideo(\"@/b.png\", ?)"}}},
      {"PlaySample",
       {{"PlaySample(1, ?)", "", {"CreateSample(1, {0, 0, 0, 0, 0, 0, 0, 0}, 8000)"}}}},
      {"PlayMusic", {{"PlayMusic(1, ?)", "", {"OpenMusic(1, \"@/m.wav\")"}}}},
      {"AddBoxToPath", {{"AddBoxToPath(1, 0, 0, 10, 10, ?)"}}},
      {"IsPicture", {{"IsPicture(\"@/b.png\", ?)"}}},
      {"Box", {{"Box(0, 0, 10, 10, $FF0000, ?)"}}},
      {"Line", {{"Line(0, 0, 10, 10, $FF0000, ?)"}}},
      {"Arc", {{"Arc(0, 0, 10, 10, 0, 90, $FF0000, ?)"}}},
      {"SaveSnapshot", {{"SaveSnapshot(\"@/snap.png\", #SNAPWINDOW, #IMGFMT_PNG, ?)"}}},
      {"CreateLayer", {{"CreateLayer(0, 0, 8, 8, ?)"}}},
      {"UploadFile",
       {{"UploadFile(\"http://127.0.0.1:1/x\", ?)", "formdata = {{name = \"n\", data = \"d\"}}"}}},
      {"SetFillStyle", {{"SetFillStyle(#FILLGRADIENT, 2, 0, $FFFFFF, ?)"}}},
      {"MixSample",
       {{"MixSample(3, 8, 8000, #MONO8, 1, ?)", "", {"CreateSample(1, {0, 0, 0, 0}, 8000)"}}}},
      // Moves of one step at the default speed.
      {"MoveBrush", {{"MoveBrush(1, 0, 0, 4, 0, ?)"}}},
      {"MoveAnim", {{"MoveAnim(9, 0, 0, 4, 0, ?)", "", {"LoadAnim(9, \"@/b.png\")"}}}},
      {"MoveTextObject",
       {{"MoveTextObject(1, 0, 0, 4, 0, ?)", "", {"CreateTextObject(1, \"a\")"}}}},
      {"MoveLayer", {{"MoveLayer(1, 0, 0, 4, 0, ?)", "", {"DisplayBrush(1, 0, 0)"}}}},
      {"MoveSprite", {{"MoveSprite(1, 0, 0, 4, 0, ?)", "", {"CreateSprite(1, #BRUSH, 1)"}}}},
      {"Eval",
       {{"Eval(\"1\", ?)", "variables = {?}"},
        {"Eval(\"v\", ?)", "variables = {{name = \"v\", value = 3}}"}}},
      {"CreateTextObject", {{"CreateTextObject(1, \"a\", ?)"}}},
      {"TextOut", {{"TextOut(0, 0, \"a\", ?)"}}},
      {"GrabDesktop", {{"GrabDesktop(8, ?)"}}},
      {"InsertSample",
       {{"InsertSample(1, 2, 0, 1, ?)",
         "",
         {"CreateSample(1, {0, 0, 0, 0}, 8000)", "CreateSample(2, {0, 0, 0, 0}, 8000)"}}}},
      {"LoadAnim", {{"LoadAnim(9, \"@/b.png\", ?)"}}},
      {"LoadAnimFrame", {{"LoadAnimFrame(9, 0, \"@/b.png\", ?)"}}},
      {"PlayAnim", {{"PlayAnim(9, 0, 0, ?)", "", {"LoadAnim(9, \"@/b.png\")"}}}},
      {"SaveAnim",
       {{"SaveAnim(9, \"@/s.gif\", #ANMFMT_GIF, ?)", "", {"LoadAnim(9, \"@/b.png\")"}}}},
      {"BeginAnimStream", {{"BeginAnimStream(2, \"@/c.gif\", 16, 16, #ANMFMT_GIF, ?)"}}},
      {"WriteAnimFrame",
       {{"WriteAnimFrame(1, 1, ?)", "", {"BeginAnimStream(1, \"@/w.gif\", 16, 16)"}}}},
      {"DisplayBGPic", {{"DisplayBGPic(1, ?)", "", {"CreateBGPic(1, 32, 24)"}}}},
      {"CreateDisplay",
       {{"CreateDisplay(3, ?)", "fillstyle = #FILLCOLOR, backfill = ?"},
        {"CreateDisplay(3, ?)", "fillstyle = #FILLGRADIENT"},
        {"CreateDisplay(3, ?)", "fillstyle = #FILLTEXTURE, texturebrush = 1"}}},
      {"SetDisplayAttributes",
       {{"SetDisplayAttributes(?)", "fillstyle = #FILLCOLOR"},
        {"SetDisplayAttributes(?)", "fillstyle = #FILLGRADIENT"},
        {"SetDisplayAttributes(?)", "fillstyle = #FILLTEXTURE, texturebrush = 1"}}},
      // The effects, each made short.
      {"ClearScreen", {{"ClearScreen(#HSTRIPES, $000000, ?)", FAST_EFFECT}}},
      {"DisplayBrushFX", {{"DisplayBrushFX(1, 0, 0, ?)", FAST_EFFECT}}},
      {"DisplayBGPicPartFX",
       {{"DisplayBGPicPartFX(1, 0, 0, 8, 8, ?)", FAST_EFFECT, {"CreateBGPic(1, 32, 24)"}}}},
      {"DisplayTextObjectFX",
       {{"DisplayTextObjectFX(1, 0, 0, ?)", FAST_EFFECT, {"CreateTextObject(1, \"a\")"}}}},
      {"DisplayTransitionFX",
       {{"DisplayTransitionFX(1, ?)", FAST_EFFECT, {"CreateBGPic(1, 32, 24)"}}}},
      {"HideLayerFX", {{"HideLayerFX(1, ?)", FAST_EFFECT, {"DisplayBrush(1, 0, 0)"}}}},
      {"ShowLayerFX",
       {{"ShowLayerFX(1, ?)", FAST_EFFECT, {"DisplayBrush(1, 0, 0, {hidden = True})"}}}},
      {"RemoveLayerFX", {{"RemoveLayerFX(1, ?)", FAST_EFFECT, {"DisplayBrush(1, 0, 0)"}}}},
      {"UndoFX", {{"UndoFX(#BRUSH, 1, ?)", FAST_EFFECT, {"DisplayBrush(1, 0, 0)"}}}},
      {"OpenVideo", {{"OpenVideo(1, \"@/b.png\", ?)"}}},
  };
  return calls;
}

// Commands that read their options only while a video plays, which needs
// a video file: the video library's own tests play videos with their
// options.
const std::set<std::string> PLAYING = {"PlayVideo"};

TEST_F(ReferenceNames, OptionFieldsAreReadByTheNamesAsPrinted) {
  // What the calls need first: a memory block, a path, a display to open.
  for (const char* c :
       {"AllocMem(1, 8)", "StartPath(1)", "CreateDisplay(2, {width = 32, height = 24})"})
    ASSERT_EQ(Make(c), ERR_NONE) << c;
  // A sound to play, and a music file.
  UseTestAudio();
  for (const char* c :
       {"CreateSample(1, {0, 0, 0, 0, 0, 0, 0, 0}, 8000)", "SaveSample(1, \"@/m.wav\")"})
    ASSERT_EQ(Make(c), ERR_NONE) << c;
  const auto printed = printedOptionFields();
  ASSERT_GT(printed.size(), 20u);
  // DisplayBGPic puts another picture on the display, without the layers
  // the others work on: it is tried last.
  std::vector<std::pair<std::string, std::set<std::string>>> order(printed.begin(), printed.end());
  std::stable_partition(order.begin(), order.end(),
                        [](const auto& p) { return p.first != "DisplayBGPic"; });
  for (const auto& [command, fields] : order) {
    SCOPED_TRACE(command);
    if (PLAYING.count(command)) continue;
    auto tries = optionCalls().find(command);
    if (tries == optionCalls().end()) {
      ADD_FAILURE() << "no call tries the options of " << command;
      continue;
    }
    std::set<std::string> read;
    std::string codes;  // what the calls ended with, for the failure message
    for (const OptionTry& t : tries->second) {
      for (const char* c : t.setup) EXPECT_EQ(Make(c), ERR_NONE) << c;
      codes += " " + std::to_string(Make(t.call, nullptr, t.fields));
      read.insert(asked.begin(), asked.end());
    }
    for (const std::string& f : fields)
      EXPECT_TRUE(read.count(f)) << f << " is not read (the calls ended with" << codes << ")";
  }
  // The options of every command that shows an object, tried on one with
  // a shadow and a border.
  const std::vector<std::string> shown = printedDisplayOptions();
  ASSERT_GT(shown.size(), 20u);
  Make("DisplayBrush(1, 0, 0, ?)", nullptr, "shadow = True, border = True");
  for (const std::string& f : shown) EXPECT_TRUE(asked.count(f)) << f << " is not read";
}

TEST_F(ReferenceNames, NameTextsWorkAsPrinted) {
  const std::string display = page("reference/display.md");
  // Display modes: each name as printed makes a display; the others fail.
  const std::vector<std::string> modes = quoted(between(display, "`mode` (", ";"));
  ASSERT_EQ(modes.size(), 7u);
  for (const std::string& m : modes)
    EXPECT_EQ(Make("CreateDisplay(2, {mode = \"" + m + "\"})"), ERR_NONE) << m;
  EXPECT_EQ(Make("CreateDisplay(2, {mode = \"FullScreen\"})"), ERR_WRONGUSAGE);
  // Backfill kinds, each with what it needs.
  const std::vector<std::string> kinds = quoted(between(display, "`type` (", ")"));
  ASSERT_EQ(kinds.size(), 4u);
  for (const std::string& k : kinds)
    EXPECT_EQ(Make("CreateDisplay(2, {backfill = {type = \"" + k +
                   "\", color = $FF, startcolor = $FF, endcolor = 0, brush = 1}})"),
              ERR_NONE)
        << k;
  // Filters, as printed and in another case.
  const std::vector<std::string> filters =
      quoted(between(page("reference/layers.md"), "The filters and their arguments", "## "));
  ASSERT_GT(filters.size(), 15u);
  for (const std::string& f : filters) {
    std::string upper = f;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string& name : {f, upper})
      EXPECT_EQ(Make("DisplayBrush(1, 0, 0, {filters = {{name = \"" + name + "\"}}})"), ERR_NONE)
          << name;
  }
}

// Names the reference says may be written in any case: the call as the
// reference writes the name and the call with the name in another case
// give the same answer.
TEST_F(ReferenceNames, NamesComparedInAnyCaseAreFoundInAnyCase) {
  for (const char* c : {"SetObjectData(#BRUSH, 1, \"colour\", 7)",
                        "DisplayBrush(1, 0, 0, {name = \"back\"})", "AllocMem(1, 8)"})
    ASSERT_EQ(Make(c), ERR_NONE) << c;
  struct Case {
    const char* asPrinted;
    const char* otherCase;
    bool fails = false;  // both end with the same error (else both succeed)
  };
  for (const Case& c : {
           Case{"IsKeyDown(\"ESC\")", "IsKeyDown(\"esc\")"},
           Case{"GetConstant(\"SECONDS\")", "GetConstant(\"seconds\")"},
           Case{"LegacyControl(\"singlemusic\", False)", "LegacyControl(\"SingleMusic\", False)"},
           Case{"SetVectorEngine(\"default\")", "SetVectorEngine(\"Default\")"},
           Case{"GetObjectData(#BRUSH, 1, \"colour\")", "GetObjectData(#BRUSH, 1, \"COLOUR\")"},
           Case{"GetAttribute(#LAYER, \"back\", #ATTRWIDTH)",
                "GetAttribute(#LAYER, \"BACK\", #ATTRWIDTH)"},
           Case{"HaveItem({abc = 1}, \"abc\")", "HaveItem({abc = 1}, \"ABC\")"},
           Case{"IsPicture(\"@/b.png\", {loader = \"inbuilt\"})",
                "IsPicture(\"@/b.png\", {loader = \"INBUILT\"})"},
           Case{"HavePlugin(\"testdisplay\")", "HavePlugin(\"TestDisplay\")"},
           Case{"DateToTimestamp(\"01-Jan-2020 00:00:00\")",
                "DateToTimestamp(\"01-JAN-2020 00:00:00\")"},
           Case{"Eval(\"x * 2\", {variables = {{name = \"x\", value = 4}}})",
                "Eval(\"X * 2\", {variables = {{name = \"x\", value = 4}}})"},
           Case{"TextOut(0, 0, \"[b]a[/b]\")", "TextOut(0, 0, \"[B]a[/B]\")"},
           Case{"SetFont(\"Bitstream Vera Sans\", 12)", "SetFont(\"BITSTREAM VERA SANS\", 12)"},
           Case{"CreateSample(3, {source = \"memory\", id = 1}, 8000, #MONO8, 4)",
                "CreateSample(3, {source = \"Memory\", id = 1}, 8000, #MONO8, 4)"},
           // A scheme is known in any case: both calls reach the closed port.
           Case{"DownloadFile(\"http://127.0.0.1:1/x\")", "DownloadFile(\"HTTP://127.0.0.1:1/x\")",
                true},
       }) {
    std::string printed, other;
    ErrorCode a = Make(c.asPrinted, &printed);
    ErrorCode b = Make(c.otherCase, &other);
    if (c.fails) {
      EXPECT_NE(a, ERR_NONE) << c.asPrinted;
      EXPECT_NE(a, ERR_UNKPROTOCOL) << c.asPrinted;
    } else {
      EXPECT_EQ(a, ERR_NONE) << c.asPrinted;
    }
    EXPECT_EQ(b, a) << c.otherCase;
    EXPECT_EQ(other, printed) << c.otherCase;
  }
}

// The "adapter" option of the picture loaders names the file adapters a
// file is read through, in any case: a picture kept by the test's file
// adapter loads through it, and not through the system's own files alone.
TEST_F(ReferenceNames, PictureLoadersReadThroughTheAdaptersNamed) {
  const std::string png = readFile(Path("@/b.png"));
  auto put = plugintest::ModuleSymbol<void (*)(const char*, const void*, size_t)>(
      root + "/Plugins/testfs.qmp", "TestFsPut");
  ASSERT_NE(put, nullptr);
  put("b.png", png.data(), png.size());
  struct Case {
    const char* call;
    bool loads;
  };
  for (const Case& c : {Case{"LoadBrush(7, \"testfs:b.png\")", true},
                        Case{"LoadBrush(7, \"testfs:b.png\", {adapter = \"testfs\"})", true},
                        Case{"LoadBrush(7, \"testfs:b.png\", {adapter = \"TestFS\"})", true},
                        Case{"LoadBrush(7, \"testfs:b.png\", {adapter = \"inbuilt\"})", false},
                        Case{"LoadBGPic(7, \"testfs:b.png\", {adapter = \"testfs\"})", true},
                        Case{"LoadBGPic(7, \"testfs:b.png\", {adapter = \"inbuilt\"})", false}})
    EXPECT_EQ(Make(c.call) == ERR_NONE, c.loads) << c.call;
}

}  // namespace
