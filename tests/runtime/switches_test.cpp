// Every switch of every library, argument or option-table field, read by
// the one rule of the reference: False, 0, Nil and the empty text switch
// off, any other value (True, 1, "x", a table) switches on. Each switch is
// tried with each of those values in a call a script would make, after
// the same set-up each time, and what the call gives and what the
// commands that look at its work then give must be the same for every
// off value and for every on value, and differ between the two where the
// switch shows. The list of switches is checked against the reference: an
// argument written `name = True` or `name = False` there must be in it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "display/display.h"
#include "draw/vector_private.h"
#include "engine/engine.h"
#include "media/image_private.h"
#include "runtime/player.h"
#include "runtime/runtime.h"
#include "runtime/runtime_private.h"
#include "tests/libs/netpeer.h"
#include "tests/support/adapter_display.h"
#include "tests/support/command_call.h"
#include "tests/support/reference_forms.h"
#include "tests/support/script_call.h"
#include "tests/support/test_time.h"
#include "tools/qmasm/qmasm.h"

namespace {

namespace fs = std::filesystem;

using scriptcall::Arg;
using scriptcall::Call;
using scriptcall::CallParser;

// A switch value under test, pushed in place of "?".
struct SwitchValue {
  // The value's spelling as a script would write it. It only appears in failure messages and in
  // the Nil check of the test, which compares it as text.
  const char* name;
  // Pushes exactly one value onto the VM stack where the parsed call has its "?" argument.
  std::function<void(VmState*)> push;
  // Picks the group this value is compared within: every value of a group must give the same
  // answers as the group's first value.
  bool on;
};

// Four off values and four on values. "False" and "True" push the numbers 0 and 1, as the script
// constants do, while "false" and "true" push real booleans. This makes a switch that only tests
// for a boolean, or only for a number, fail on one of them. -2 checks that any non-zero number
// counts as on, not just 1.
const std::vector<SwitchValue>& switchValues() {
  // A function-local static, built on the first call and shared by every later call, so the
  // lambdas live as long as the program.
  static const std::vector<SwitchValue> values = {
      {"False", [](VmState* L) { VmPushNumber(L, 0); }, false},
      {"Nil", [](VmState* L) { VmPushNil(L); }, false},
      {"\"\"", [](VmState* L) { VmPushString(L, ""); }, false},
      {"false", [](VmState* L) { VmPushBoolean(L, 0); }, false},
      {"True", [](VmState* L) { VmPushNumber(L, 1); }, true},
      {"\"x\"", [](VmState* L) { VmPushString(L, "x"); }, true},
      {"-2", [](VmState* L) { VmPushNumber(L, -2); }, true},
      {"true", [](VmState* L) { VmPushBoolean(L, 1); }, true},
  };
  return values;
}

// What a value shows, written out: tables by their fields in key order,
// the table in the global "shared" by that name.
void describe(VmState* L, int index, std::ostream& out, int depth = 0) {
  // Writes the value into text so that two tries can be compared as strings. Each type has a fixed
  // form, and nothing varies between runs except what the value itself holds.
  switch (VmType(L, index)) {
    case VM_TYPE_NIL:
      out << "Nil";
      return;
    case VM_TYPE_BOOLEAN:
      out << (VmToBoolean(L, index) ? "true" : "false");
      return;
    case VM_TYPE_NUMBER: {
      char text[32];
      // %.10g drops trailing zeros and the decimal point, so 255 prints as 255 and 0.5 as 0.5.
      // Tiny float differences past ten digits do not split two tries.
      std::snprintf(text, sizeof text, "%.10g", VmToNumber(L, index));
      out << text;
      return;
    }
    case VM_TYPE_STRING:
      // The length comes from VmStrLen, so a text holding zero bytes, such as a little-endian
      // number read back with FileToString, is written out whole rather than cut at its first
      // zero.
      out << '"' << std::string(VmToString(L, index), VmStrLen(L, index)) << '"';
      return;
    case VM_TYPE_TABLE: {
      // The lookup of "shared" leaves one more value on the stack. A negative index therefore
      // moves down by one (-1 becomes -2), while a positive index stays valid. SetTop(-2) then
      // removes that value again before anything else is pushed.
      VmPushString(L, "shared");
      VmGetTable(L, VM_GLOBALS_INDEX);
      bool shared = VmRawEqual(L, index > 0 ? index : index - 1, -1);
      VmSetTop(L, -2);
      // A table that is the very global "shared" prints as a fixed mark, so a copy that keeps the
      // table differs from one that rebuilt it. For example, CopyTable({shared}) gives {1=<the
      // global shared> } when the inner table is kept, and {1={0="inside" } } when it is copied.
      if (shared) {
        out << "<the global shared>";
        return;
      }
      // Bounds the recursion: tables nested more than four deep, including a table that holds
      // itself, print as {...} instead of recursing without end.
      if (depth > 3) {
        out << "{...}";
        return;
      }
      // Fields are gathered in a std::map keyed by their written key, so the output order does not
      // depend on the traversal order. Keys sort as text, so "10" comes before "2".
      std::map<std::string, std::string> fields;
      // Turns a negative index into an absolute one, because the key and value pushed during the
      // walk would shift a relative index. For example, index -1 with 5 values on the stack
      // becomes 5.
      int t = index > 0 ? index : VmGetTop(L) + index + 1;
      // Nil starts the walk. Each VmNext pushes the next key and value, and SetTop(-2) drops the
      // value only, leaving the key for the following VmNext to continue from.
      VmPushNil(L);
      while (VmNext(L, t)) {
        std::ostringstream key, value;
        describe(L, -2, key, depth + 1);
        describe(L, -1, value, depth + 1);
        fields[key.str()] = value.str();
        VmSetTop(L, -2);
      }
      out << '{';
      // A table {1, "a"} is written as {1=1 2="a" }: keys and values go through describe, so text
      // keeps its quotes and numbers do not.
      for (const auto& [k, v] : fields) out << k << '=' << v << ' ';
      out << '}';
      return;
    }
    default:
      // Functions and every other kind of object print alike, so their identities, which change
      // from try to try, never make two tries differ.
      out << "<object>";
      return;
  }
}

// ---- The switches ------------------------------------------------------------------------

class Switches;

// One switch to walk: a call with a "?" for the value, plus the steps around it that Try runs in a
// fixed order (before, setup, the call, probe, look, cleanup).
struct SwitchCase {
  using Calls = std::vector<const char*>;
  using Step = std::function<void(Switches&)>;
  using Reading = std::function<std::string(Switches&, const std::string&)>;

  const char* command;  // the command whose switch it is
  const char* name;     // the argument or the option-table field, as the reference names it
  const char* call;     // the call, "?" standing for the switch value
  Calls setup;          // made before each try; each must succeed
  Step before;          // a step of the test's own before the set-up
  Calls probe;          // what a script looks at afterwards
  // The results and errors of the cleanup calls are not checked; they only bring the run back for
  // the next value.
  Calls cleanup;        // undone after each try
  // What the test makes of the answers (they come in as the call's and
  // the probes' results written out), for answers that vary from try to
  // try or a switch that shows in the run's state only.
  Reading look;
  // Cases marked Hidden clear this, so for them only the agreement within each group is checked.
  bool shows = true;     // whether on and off must give different answers
  bool mayFail = false;  // the call may end with an error (the same for alike values)

  // Each setter replaces its list or function rather than adding to it, and returns the case
  // itself by the comma operator, so the entries in cases() can be chained.
  SwitchCase& Setup(Calls c) { return setup = std::move(c), *this; }
  SwitchCase& Before(Step s) { return before = std::move(s), *this; }
  SwitchCase& Probe(Calls c) { return probe = std::move(c), *this; }
  SwitchCase& Cleanup(Calls c) { return cleanup = std::move(c), *this; }
  SwitchCase& Look(Reading r) { return look = std::move(r), *this; }
  // On and off act alike here: nothing a script sees tells them apart.
  SwitchCase& Hidden() { return shows = false, *this; }
  SwitchCase& MayFail() { return mayFail = true, *this; }
};

// The remaining members take their defaults: shows is true, mayFail is false, and the empty before
// and look functions are skipped by Try.
SwitchCase Switch(const char* command, const char* name, const char* call) {
  return SwitchCase{command, name, call, {}, nullptr, {}, {}, nullptr};
}

// Wraps the base-function registration in the ErrorCode-returning form the fixture's list of
// openers takes. It reports ERR_NONE unconditionally.
ErrorCode registerBase(VmState* L) {
  VmRegisterBaseFunctions(L);
  return ERR_NONE;
}

// The cases' set-ups and looks reach the fixture's helpers, so all of it
// is public.
class Switches : public adaptertest::AdapterTest {
 public:
  using AdapterTest::At;
  using AdapterTest::d;
  using AdapterTest::L;

  // The fixture gets the base functions and the player libraries as its two openers, so every call
  // in cases() can be reached by name.
  Switches() : AdapterTest({registerBase, OpenPlayerLibraries}) {}

  // The base set-up's fatal failure ends this set-up early, since the display and VM it builds are
  // needed by every step below.
  void SetUp() override {
    AdapterTest::SetUp();
    if (HasFatalFailure()) return;
    // The first display is 64 by 48 with layers on. The cases that use RemoveLayers, GetLayerStyle
    // or #LAYER rely on layers being enabled here.
    OpenFirst(Value::Table({{"width", 64}, {"height", 48}, {"layers", true}}));
    InstallImageFileWriters();  // as the first run's contexts would
    ASSERT_EQ(InitEventQueue(), ERR_NONE);
    // A table for the copies to share or not, and a function of the
    // script's own for the writers of functions.
    VmNewTable(L);
    // Builds a table whose field 0 holds "inside" and stores it as the global "shared". This is
    // the table describe recognises and CopyTable's cases wrap in a new table.
    VmPushNumber(L, 0);
    VmPushString(L, "inside");
    VmSetTable(L, -3);
    setGlobal("shared");
    std::vector<uint8_t> chunk;
    std::string error;
    // Assembles a small chunk with source name "=f" into bytes that VmLoad then reads. An assembly
    // failure stops the set-up and reports the assembler's error text.
    ASSERT_TRUE(qmasm::AssembleChunk(".source \"=f\"\n.line 1\nRETURN 0, 1\n", &chunk, &error))
        << error;
    // A reader in the shape VmLoad calls back: the first call hands over the whole buffer, and
    // every later call returns no bytes and size 0, which ends the load.
    struct Reader {
      std::vector<uint8_t>* bytes;
      bool done = false;
      static const char* Read(VmState*, void* data, size_t* size) {
        auto* r = static_cast<Reader*>(data);
        *size = r->done ? 0 : r->bytes->size();
        const char* bytes = r->done ? nullptr : reinterpret_cast<const char*>(r->bytes->data());
        r->done = true;
        return bytes;
      }
    } reader{&chunk};
    // The loaded function is left on the top of the stack, where setGlobal takes it as
    // "scriptfunction" for the WriteFunction cases.
    ASSERT_EQ(VmLoad(L, Reader::Read, &reader, "=f"), ERR_NONE);
    setGlobal("scriptfunction");
    // The HTTP peer serves from the test's own directory, and its port is what Path puts in place
    // of "%P" in the download URLs.
    peer = std::make_unique<PeerProcess>("http", root);
  }

  // The event queue is freed before the base tear-down. The ServeOnce thread is joined after it;
  // that thread ends at the latest when its polls time out. The peer goes last.
  void TearDown() override {
    FreeEventQueue(L);
    AdapterTest::TearDown();
    if (server.joinable()) server.join();
    peer.reset();
  }

  // The value on the top of the stack becomes the global.
  void setGlobal(const char* name) {
    // The name is pushed and moved below the value, so the stack goes from [... v] to [... "name"
    // v]. VmSetTable then stores v under the name and takes both off.
    VmPushString(L, name);
    VmInsert(L, -2);
    VmSetTable(L, VM_GLOBALS_INDEX);
  }

  // The text with "@" made the test's own directory and "%P" the port of
  // the loopback HTTP peer.
  std::string Path(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '@') {
        out += root;
      } else if (text.compare(i, 2, "%P") == 0) {
        // Without a peer the port is written as 0.
        out += std::to_string(peer ? peer->port : 0);
        // Skips the 'P' as well, since the loop's own increment moves past only the '%'.
        ++i;
      } else {
        out += text[i];
      }
    }
    return out;
  }

  // PushArg pushes one parsed argument and calls the lambda where the argument is the "?". Any
  // #constant it cannot resolve is named in unknown, and a non-empty name fails the expectation.
  void Push(const Arg& a, const SwitchValue* value) {
    std::string unknown;
    scriptcall::PushArg(
        L, a, [value](VmState* L) { value->push(L); }, &unknown);
    EXPECT_EQ(unknown, "") << "no constant #" << unknown;
  }

  // Makes the call; gives its error, or its results written out. A call
  // written "name = Command(...)" keeps its first result in the global.
  std::string Make(const char* text, const SwitchValue* value, ErrorCode* error = nullptr) {
    Call c;
    std::string source(Path(text)), keep;
    // The text before " = " counts as a global's name only when " = " comes before the first "(".
    // "fx = DisplayBrushFX(...)" is split, while "OpenDisplay(2, {noselect = ?})" is not, because
    // its " = " lies inside the arguments.
    size_t assign = source.find(" = ");
    if (assign != std::string::npos && assign < source.find('(')) {
      keep = source.substr(0, assign);
      source = source.substr(assign + 3);
    }
    // A text the parser rejects is reported with the unexpanded call, and the call is still
    // attempted with whatever was parsed.
    EXPECT_TRUE(CallParser(source).Parse(&c)) << text;
    // The stack height before the call. It is restored afterwards so every call, whatever it
    // returned, leaves the stack as it found it.
    int base = VmGetTop(L);
    for (const Arg& a : c.args) Push(a, value);
    std::ostringstream out;
    // The callback runs once per result, with that result's stack index. Each result is written
    // followed by "; ", so one true result reads "true; " and two numbers read "1; 2; ".
    ErrorCode e = testcall::CallCollecting(L, c.name.c_str(), static_cast<int>(c.args.size()),
                                           [&](VmState* L, int i) {
                                             describe(L, i, out);
                                             out << "; ";
                                             // Only the first result is kept in the global: keep
                                             // is cleared after it is stored, so later results
                                             // return here.
                                             if (keep.empty()) return;
                                             VmPushString(L, keep.c_str());
                                             VmPushValue(L, i);
                                             VmSetTable(L, VM_GLOBALS_INDEX);
                                             keep.clear();
                                           });
    VmSetTop(L, base);
    if (error) *error = e;
    // An error replaces all the results with "error" and its code. Two values that fail the same
    // way therefore compare equal, and differ from any success.
    return e ? "error " + std::to_string(e) : out.str();
  }

  // Writes the test's own file.
  void Write(const std::string& name, const std::string& bytes) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the next call reads it. Binary mode writes the bytes as given, including
    // zero bytes.
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }
  // Posts an event to the test display d, with no extra data attached.
  void Post(int32_t type, int32_t a, int32_t b, int32_t c) { PostEvent(d, type, a, b, c, nullptr); }
  // The characters typed, then Return.
  void Type(const char* text) {
    // Each character goes as one EVENT_CHAR event. The cast keeps bytes above 127 from turning
    // into negative codes.
    for (const char* c = text; *c; ++c) Post(EVENT_CHAR, 0, 0, static_cast<unsigned char>(*c));
    constexpr int32_t RETURN_KEY = 274;  // the event code of the Return key
    // A key-down event (1) and then a key-up event (0) for Return end the typed line.
    Post(EVENT_KEY, 1, 0, RETURN_KEY);
    Post(EVENT_KEY, 0, 0, RETURN_KEY);
  }
  // A loopback peer for connection 1: it takes the connection, sends "ab"
  // and keeps the connection open until this side closes it.
  void ServeOnce() {
    // A thread left from an earlier try is joined first; assigning a new std::thread over a
    // joinable one would end the program.
    if (server.joinable()) server.join();
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    // The address is zeroed, so the port is 0 and the system picks a free port. getsockname then
    // reads the chosen port back for the OpenConnection call below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(s, 1), 0);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &size), 0);
    // The flag is shared through a shared_ptr captured by value, so the thread and this function
    // see the same atomic.
    auto sent = std::make_shared<std::atomic<bool>>(false);
    server = std::thread([s, sent] {
      pollfd p = {s, POLLIN, 0};
      // Waits up to five seconds for the player to connect. If no connection comes, nothing is
      // sent and the flag stays false.
      int c = poll(&p, 1, 5000) == 1 ? accept(s, nullptr, nullptr) : -1;
      if (c >= 0) {
        // Sent once the player's side has taken the bytes: nothing is left
        // unacknowledged in the send queue.
        if (write(c, "ab", 2) == 2) {
          int queued = 1;
          for (int i = 0; i < 5000 && ioctl(c, SIOCOUTQ, &queued) == 0 && queued > 0; ++i)
            usleep(1000);
          *sent = queued == 0;
        }
        char b;
        p = {c, POLLIN, 0};
        // Reads and discards bytes until the player's side closes the connection, an error occurs,
        // or five seconds pass with nothing to read.
        while (poll(&p, 1, 5000) == 1 && read(c, &b, 1) > 0) {
        }
        close(c);
      }
      close(s);
    });
    ErrorCode e = ERR_NONE;
    // The connection is opened by a script call as connection 1, which the ReceiveData case then
    // reads from and its cleanup closes.
    Make(("OpenConnection(1, \"127.0.0.1\", " + std::to_string(ntohs(a.sin_port)) + ")").c_str(),
         nullptr, &e);
    ASSERT_EQ(e, ERR_NONE);
    // Waits up to ten seconds, checking every millisecond, for the peer to report its bytes taken.
    // The outcome is not asserted, so a slow peer shows up later as unlike answers.
    testtime::WaitUntil([&]() -> bool { return *sent; }, std::chrono::seconds(10),
                        std::chrono::milliseconds(1));
  }

  std::unique_ptr<PeerProcess> peer;
  std::thread server;

  // One try: the set-up, the call with the value, the probes.
  std::string Try(const SwitchCase& c, const SwitchValue& value) {
    // The test's own step runs before the set-up, so a file it writes, such as the one written by
    // oneFirst, exists when the set-up's OpenFile opens it.
    if (c.before) c.before(*this);
    // A failing set-up call is reported but does not stop the try, so the call and probes still
    // run and their answers are still compared.
    for (const char* s : c.setup) {
      ErrorCode e = ERR_NONE;
      Make(s, nullptr, &e);
      EXPECT_EQ(e, ERR_NONE) << "set-up " << s;
    }
    ErrorCode e = ERR_NONE;
    std::string seen = Make(c.call, &value, &e);
    // A type check that refuses the value is what the rule forbids.
    for (ErrorCode refused : {ERR_NUMEXPECTED, ERR_STREXPECTED, ERR_TABEXPECTED, ERR_STRORNUM,
                              ERR_NUMTABLEARG, ERR_STRTABLEARG, ERR_INTEXPECTED})
      EXPECT_NE(e, refused) << c.call << " with " << value.name;
    if (!c.mayFail) {
      EXPECT_EQ(e, ERR_NONE) << c.call << " with " << value.name;
    }
    // Probe answers are appended after " | ", so a call with result 1 and one probe with result 2
    // gives "1; | 2; ". A failing probe contributes its "error" text.
    for (const char* p : c.probe) seen += " | " + Make(p, nullptr);
    // A look replaces the whole text, so only what it returns is compared between values.
    if (c.look) seen = c.look(*this, seen);
    // Cleanup runs after the look, so a look that reads the run's state sees it before the cleanup
    // sets it back.
    for (const char* u : c.cleanup) Make(u, nullptr);
    return seen;
  }
};

// The arguments of each command's forms in the reference, with the
// default written after "=" ("" for none).
std::map<std::string, std::map<std::string, std::string>> referenceArguments() {
  // Maps each command to its arguments, and each argument to its default text. A command with
  // several forms collects the arguments of all of them, and a later form's default overwrites an
  // earlier one.
  std::map<std::string, std::map<std::string, std::string>> found;
  for (const refdoc::Form& form : refdoc::ReadForms()) {
    std::string token;
    // Commas and brackets end a token, and the appended "," ends the last one. For "s,
    // [casesensitive = True]", the tokens are "s", " " (emptied by the trim and skipped), and
    // "casesensitive = True", which records the default "True".
    for (char ch : form.arguments + ",") {
      if (ch != ',' && ch != '[' && ch != ']') {
        token += ch;
        continue;
      }
      size_t eq = token.find(" = ");
      std::string arg = token.substr(0, eq);
      arg.erase(0, arg.find_first_not_of(' '));
      // An argument written "options or name" is recorded as "name"; 11 is the length of the
      // prefix.
      if (arg.rfind("options or ", 0) == 0) arg = arg.substr(11);
      if (!arg.empty())
        found[form.command][arg] = eq == std::string::npos ? "" : token.substr(eq + 3);
      token.clear();
    }
  }
  return found;
}

// Whether the reference names the field (in backticks) anywhere.
bool referenceNamesField(const std::string& field) {
  // Reads the main reference and every file in its directory; directory_iterator throws if that
  // directory cannot be opened. The field must appear between backticks, so a plain word that
  // merely matches does not count.
  std::vector<fs::path> files = {fs::path(QM_SOURCE_DIR) / "docs/reference.md"};
  for (const auto& entry : fs::directory_iterator(fs::path(QM_SOURCE_DIR) / "docs/reference"))
    files.push_back(entry.path());
  for (const fs::path& f : files) {
    std::ifstream in(f);
    std::stringstream s;
    s << in.rdbuf();
    if (s.str().find("`" + field + "`") != std::string::npos) return true;
  }
  return false;
}

// Declared here because the test below uses the list, while the list itself is defined after the
// looks it refers to.
std::vector<SwitchCase> cases();

TEST_F(Switches, EverySwitchReadsFalseZeroNilAndTheEmptyTextAsOffAndAllElseAsOn) {
  // Two checks. First, every reference argument whose default is True or False must have a case.
  // Then each case's command and name must be in the reference, and each case is tried with every
  // value.
  const std::vector<SwitchCase> all = cases();
  std::set<std::pair<std::string, std::string>> walked;
  for (const SwitchCase& c : all) walked.insert({c.command, c.name});
  const auto forms = referenceArguments();
  for (const auto& [command, arguments] : forms)
    for (const auto& [argument, value] : arguments)
      if (value == "True" || value == "False") {
        EXPECT_TRUE(walked.count({command, argument}))
            << command << "'s switch " << argument << " is not walked";
      }
  for (const SwitchCase& c : all) {
    SCOPED_TRACE(std::string(c.command) + " " + c.name);
    auto command = forms.find(c.command);
    // An unknown command stops the whole test here, since ASSERT returns from the test body.
    ASSERT_NE(command, forms.end()) << c.command << " is not in the reference";
    // A name that is not an argument of the command's forms is accepted if the reference names it
    // anywhere as a field, which is how option-table fields are found.
    EXPECT_TRUE(command->second.count(c.name) || referenceNamesField(c.name))
        << c.name << " is neither an argument of " << c.command << " nor an option";
    // A table cannot hold Nil: a field set to Nil is a field left out,
    // which takes the field's default.
    const bool field = std::string(c.call).find("= ?") != std::string::npos;
    std::string off, on;
    for (const SwitchValue& v : switchValues()) {
      // For fields the Nil try is skipped, so the off group for a field is False, "" and false.
      if (field && std::string(v.name) == "Nil") continue;
      std::string seen = Try(c, v);
      // The first value of each group sets the expected text: False for off and True for on, given
      // the order in switchValues. Each later value of that group must give the same text.
      std::string& same = v.on ? on : off;
      if (same.empty()) {
        same = seen;
      } else {
        EXPECT_EQ(seen, same) << c.call << " with " << v.name << " acts unlike the other "
                              << (v.on ? "on" : "off") << " values";
      }
    }
    // Unless the case is hidden, the on and off texts must differ. If one side has every value
    // failing alike, the texts still differ from the other side's answers.
    if (c.shows) {
      EXPECT_NE(on, off) << c.call << ": on and off act alike";
    }
  }
}

// Looks: the length of the first answer; whether a number is a date
// (seconds since 1970) or a time since the run began; a state of the run.
std::string firstLength(Switches&, const std::string& seen) {
  // The index of the first ';' is the written length of the first result. For example, "123; "
  // gives 3. An error text has no ';' and gives npos written out, which differs from any length.
  return std::to_string(seen.find(';'));
}
std::string dateOrRunTime(Switches&, const std::string& seen) {
  // stod reads the leading number of the answer text. 1e8 seconds after 1970 falls early in 1973,
  // so a current date is far above it. A time counted from the start of a short test run stays
  // below it.
  return std::stod(seen) > 1e8 ? "since 1970" : "since the run began";
}

std::vector<SwitchCase> cases() {
  // A file of eight bytes that begins with 1.
  auto oneFirst = [](Switches& t) { t.Write("@/bytes", std::string("\x01\0\0\0\0\0\0\0", 8)); };
  // A 4-by-2 red brush 1. After SELECT_1, BLUE_HALF and END_SELECT, its right half is blue, so the
  // smoothing cases have an edge where two colours meet in the pixels read back.
  const char* RED_BLUE = "CreateBrush(1, 4, 2, $FF0000)";  // then BLUE_HALF into it
  const char* SELECT_1 = "SelectBrush(1)";
  const char* BLUE_HALF = "Box(2, 0, 2, 2, $0000FF)";
  const char* END_SELECT = "EndSelect()";
  const char* PIXELS = "BrushToRGBArray(1)";
  // Replaces the layers and builds background picture 2 with a blue box drawn into it while it is
  // selected, so the picture carries a layer of its own.
  const std::vector<const char*> PICTURE_WITH_A_LAYER = {
      "RemoveLayers()", "CreateBGPic(2, 8, 8, $FF0000)", "SelectBGPic(2)",
      "Box(0, 0, 1, 1, $0000FF)", "EndSelect()"};
  // Turns what is shown on the display into brush 1 and reads its pixels, so the part-display
  // cases are compared by what ended up on screen.
  const std::vector<const char*> PART_SHOWN = {"ConvertToBrush(#LAYER, 1, 1)", PIXELS};
  return {
      // ---- strings
      Switch("CompareStr", "casesensitive", "CompareStr(\"abc\", \"ABC\", ?)"),
      Switch("CountStr", "casesensitive", "CountStr(\"aAa\", \"a\", ?)"),
      Switch("EndsWith", "casesensitive", "EndsWith(\"abC\", \"c\", ?)"),
      Switch("FindStr", "casesensitive", "FindStr(\"xA\", \"a\", ?)"),
      Switch("ReplaceStr", "casesensitive", "ReplaceStr(\"aA\", \"a\", \"b\", ?)"),
      Switch("StartsWith", "casesensitive", "StartsWith(\"Ab\", \"a\", ?)"),
      Switch("SplitStr", "merge", "SplitStr(\"a,,b\", \",\", ?)"),
      Switch("Base64Str", "decode", "Base64Str(\"QQ==\", ?)"),
      // ---- math, dates, tables and the run
      Switch("Cast", "signed", "Cast(255, ?, #BYTE)"),
      // With dateonly the texts must be dates alone, without the time.
      Switch("CompareDates", "dateonly",
             "CompareDates(\"01-Jan-2020 10:00:00\", \"01-Jan-2020 11:00:00\", ?)")
          .MayFail(),
      Switch("GetTime", "seconds", "GetTime(?)").Look(firstLength),
      Switch("GetTimestamp", "absolute", "GetTimestamp(?)").Look(dateOrRunTime),
      Switch("TimestampToDate", "absolute", "TimestampToDate(0, ?)"),
      Switch("CopyTable", "shallow", "CopyTable({shared}, ?)"),
      Switch("WaitTimer", "restart", "WaitTimer(1, 30, ?)")
          .Setup({"StartTimer(1)", "ResetTimer(1, 100)"})
          .Probe({"GetTimer(1)"})
          .Cleanup({"StopTimer(1)"})
          .Look([](Switches&, const std::string& seen) {
            // The text after the first '|' is GetTimer's answer. A value of at least 100 means the
            // ResetTimer(1, 100) count was kept: for example, "… | 130; " reads "running on",
            // while a reset count just above 30 reads "restarted".
            return std::stod(seen.substr(seen.find('|') + 1)) >= 100 ? "running on" : "restarted";
          }),
      Switch("CopyObjectData", "overwrite", "CopyObjectData(#BRUSH, 1, #BRUSH, 2, ?)")
          .Setup({RED_BLUE, "CreateBrush(2, 1, 1)", "SetObjectData(#BRUSH, 1, \"k\", \"new\")",
                  "SetObjectData(#BRUSH, 2, \"k\", \"old\")"})
          .Probe({"GetObjectData(#BRUSH, 2, \"k\")"}),
      Switch("LegacyControl", "value", "LegacyControl(\"singlemusic\", ?)")
          .Cleanup({"LegacyControl(\"singlemusic\", True)"})
          .Look([](Switches&, const std::string&) {
            // The engine's stored switch is read directly, because the call itself returns nothing
            // that differs between on and off. The cleanup then sets it back to True.
            return std::to_string(GetLegacySwitch(LEGACY_SINGLEMUSIC));
          }),
      Switch("ExitOnError", "on", "ExitOnError(?)")
          .Cleanup({"ExitOnError(True)"})
          .Look([](Switches& t, const std::string&) {
            // The attribute is read through a tag list closed by ATTR_DONE, and GetGlobalAttrs
            // writes the value through the pointer held in the first tag.
            uintptr_t raising = 0;
            TagItem tags[] = {{ATTR_RAISEERRORS, reinterpret_cast<uintptr_t>(&raising)},
                              {ATTR_DONE, 0}};
            GetGlobalAttrs(t.L, tags);
            return std::to_string(raising);
          }),
      Switch("DebugOutput", "on", "DebugOutput(?)")
          .Cleanup({"DebugOutput(False)"})
          .Look([](Switches&, const std::string&) { return std::to_string(vmRun.debugOutput); }),
      Switch("EscapeQuit", "on", "EscapeQuit(?)").Cleanup({"EscapeQuit(False)"}).Hidden(),
      Switch("CtrlCQuit", "on", "CtrlCQuit(?)").Cleanup({"CtrlCQuit(True)"}).Hidden(),
      Switch("LeftMouseQuit", "on", "LeftMouseQuit(?)").Cleanup({"LeftMouseQuit(False)"}).Hidden(),
      Switch("ForceSound", "on", "ForceSound(?)").Cleanup({"ForceSound(False)"}).Hidden(),
      Switch("GetRandomFX", "restricted", "GetRandomFX(?)")
          .Before([](Switches&) { srand48(7); })
          .Hidden(),
      // ---- files
      Switch("UseCarriageReturn", "on", "UseCarriageReturn(?)")
          .Setup({"OpenFile(1, \"@/lines\", #MODE_WRITE)"})
          .Probe({"WriteLine(1, \"a\")", "CloseFile(1)", "FileToString(\"@/lines\")"})
          .Cleanup({"UseCarriageReturn(False)"}),
      Switch("WriteTable", "base64", "WriteTable(1, {1, \"a\"}, ?)")
          .Setup({"OpenFile(1, \"@/t\", #MODE_WRITE)"})
          .Probe({"CloseFile(1)", "FileToString(\"@/t\")"}),
      Switch("WriteTable", "nolinebreaks",
             "WriteTable(1, {\"a text long enough to need more than one line of Base64 when it is "
             "written as such\"}, True, ?)")
          .Setup({"OpenFile(1, \"@/t\", #MODE_WRITE)"})
          .Probe({"CloseFile(1)", "FileToString(\"@/t\")"}),
      Switch("WriteFunction", "base64", "WriteFunction(1, scriptfunction, ?)")
          .Setup({"OpenFile(1, \"@/f\", #MODE_WRITE)"})
          .Probe({"CloseFile(1)", "FileToString(\"@/f\")"}),
      Switch("WriteFunction", "nolinebreaks", "WriteFunction(1, scriptfunction, True, ?)")
          .Setup({"OpenFile(1, \"@/f\", #MODE_WRITE)"})
          .Probe({"CloseFile(1)", "FileToString(\"@/f\")"}),
      Switch("WriteInt", "littleendian", "WriteInt(1, 1, ?)")
          .Setup({"OpenFile(1, \"@/n\", #MODE_WRITE)"})
          .Probe({"CloseFile(1)", "FileToString(\"@/n\")"}),
      Switch("WriteShort", "littleendian", "WriteShort(1, 1, ?)")
          .Setup({"OpenFile(1, \"@/n\", #MODE_WRITE)"})
          .Probe({"CloseFile(1)", "FileToString(\"@/n\")"}),
      Switch("WriteFloat", "littleendian", "WriteFloat(1, 2, 4, ?)")
          .Setup({"OpenFile(1, \"@/n\", #MODE_WRITE)"})
          .Probe({"CloseFile(1)", "FileToString(\"@/n\")"}),
      Switch("ReadInt", "littleendian", "ReadInt(1, ?)")
          .Setup({"OpenFile(1, \"@/bytes\")"})
          .Before(oneFirst)
          .Cleanup({"CloseFile(1)"}),
      Switch("ReadShort", "littleendian", "ReadShort(1, ?)")
          .Setup({"OpenFile(1, \"@/bytes\")"})
          .Before(oneFirst)
          .Cleanup({"CloseFile(1)"}),
      Switch("ReadFloat", "littleendian", "ReadFloat(1, 4, ?)")
          .Setup({"OpenFile(1, \"@/bytes\")"})
          .Before([](Switches& t) { t.Write("@/bytes", std::string("\x00\x00\x80\x3F", 4)); })
          .Cleanup({"CloseFile(1)"}),
      // The name given differs from call to call: the file's bytes are what
      // is compared.
      Switch("DefineVirtualFileFromString", "copy",
             "file = DefineVirtualFileFromString(\"abc\", \"v\", ?)")
          .Probe({"FileToString(file)", "UndefineVirtualStringFile(file)"})
          .Look([](Switches&, const std::string& seen) { return seen.substr(seen.find('|')); })
          .Hidden(),
      Switch("ReadDirectory", "sort", "ReadDirectory(\"@/dir\", {}, {}, ?)")
          .Before([](Switches& t) {
            // Both directories are created on every try, and create_directories does nothing for a
            // directory that already exists.
            fs::create_directories(t.Path("@/dir/b"));
            fs::create_directories(t.Path("@/dir/a"));
          })
          .Hidden(),
      Switch("CopyFile", "filterdirs",
             "CopyFile(\"@/tree\", \"@/copy\", Nil, Nil, Nil, \"*.txt\", ?)")
          .Before([](Switches& t) {
            // The earlier try's copy is removed first, so Exists only sees files copied by this
            // try.
            fs::remove_all(t.Path("@/copy"));
            fs::create_directories(t.Path("@/tree/sub"));
            t.Write("@/tree/sub/x.txt", "x");
            t.Write("@/tree/y.txt", "y");
          })
          .Probe({"Exists(\"@/copy/sub/x.txt\")", "Exists(\"@/copy/y.txt\")"}),
      Switch("DeleteFile", "filterdirs", "DeleteFile(\"@/tree\", Nil, Nil, \"*.txt\", ?)")
          .Before([](Switches& t) {
            // The tree is rebuilt on every try, because the DeleteFile call of the previous try
            // may have removed its files.
            fs::create_directories(t.Path("@/tree/sub"));
            t.Write("@/tree/sub/x.txt", "x");
            t.Write("@/tree/y.txt", "y");
          })
          .Probe({"Exists(\"@/tree/sub/x.txt\")", "Exists(\"@/tree/y.txt\")"}),
      Switch("Execute", "reset", "Execute(\"true\", ?)").Hidden(),
      Switch("Run", "reset", "Run(\"true\", ?)").Hidden(),
      // ---- brushes
      Switch("BrushToRGBArray", "alpha", "BrushToRGBArray(1, ?)")
          .Setup({"CreateBrush(1, 1, 1, $FF0000, {alphachannel = True})"}),
      Switch("SaveBrush", "alpha", "SaveBrush(1, \"@/b.png\", #IMGFMT_PNG, ?)")
          .Setup({"CreateBrush(1, 2, 1, $FF0000, {mask = True})"})
          .Probe({"IsPicture(\"@/b.png\")"}),
      Switch("ScaleBrush", "smooth", "ScaleBrush(1, 8, 2, ?)")
          .Setup({RED_BLUE, SELECT_1, BLUE_HALF, END_SELECT})
          .Probe({PIXELS}),
      Switch("RotateBrush", "smooth", "RotateBrush(1, 0, 2, 1, ?)")
          .Setup({RED_BLUE, SELECT_1, BLUE_HALF, END_SELECT})
          .Probe({PIXELS}),
      Switch("TransformBrush", "smooth", "TransformBrush(1, 2, 0, 0, 1, ?)")
          .Setup({RED_BLUE, SELECT_1, BLUE_HALF, END_SELECT})
          .Probe({PIXELS}),
      Switch("ArcDistortBrush", "smooth", "ArcDistortBrush(1, 60, 0, 10, 5, ?)")
          .Setup({RED_BLUE, SELECT_1, BLUE_HALF, END_SELECT})
          .Probe({PIXELS}),
      Switch("BarrelDistortBrush", "smooth",
             "BarrelDistortBrush(1, 0.2, 0, 0, 0.8, 0.2, 0, 0, 0.8, 2, 1, ?)")
          .Setup({RED_BLUE, SELECT_1, BLUE_HALF, END_SELECT})
          .Probe({PIXELS}),
      Switch("PolarDistortBrush", "smooth", "PolarDistortBrush(1, 6, 0, 2, 1, 0, 3, ?)")
          .Setup({RED_BLUE, SELECT_1, BLUE_HALF, END_SELECT})
          .Probe({PIXELS}),
      Switch("PerspectiveDistortBrush", "smooth",
             "PerspectiveDistortBrush(1, 0, 0, 7, 1, 0, 2, 8, 3, ?)")
          .Setup({RED_BLUE, SELECT_1, BLUE_HALF, END_SELECT})
          .Probe({PIXELS}),
      Switch("FlipBrush", "vertical", "FlipBrush(1, ?)")
          .Setup({RED_BLUE, SELECT_1, "Box(0, 0, 4, 1, $0000FF)", END_SELECT})
          .Probe({PIXELS}),
      Switch("ContrastBrush", "sharpen", "ContrastBrush(1, ?)")
          .Setup({"CreateBrush(1, 1, 1, $806040)"})
          .Probe({PIXELS}),
      Switch("QuantizeBrush", "dither", "QuantizeBrush(1, 2, ?)")
          .Setup({RED_BLUE, SELECT_1, "Box(1, 0, 1, 2, $800000)", BLUE_HALF, END_SELECT})
          .Probe({PIXELS})
          .Hidden(),
      // ---- layers
      Switch("FreeLayers", "keep", "FreeLayers(?)")
          .Setup({"EnableLayers()", "RemoveLayers()", RED_BLUE, "DisplayBrush(1, 0, 0)"})
          .Cleanup({"EnableLayers()"})
          .Look([](Switches& t, const std::string& seen) {
            // Adds the display's pixel at 0,0 to the answers, showing whether the freed layers'
            // picture stayed on screen.
            return seen + std::to_string(t.At(0, 0));
          }),
      Switch("LayerToFront", "swap", "LayerToFront(\"a\", ?)")
          .Setup({"RemoveLayers()", RED_BLUE, "DisplayBrush(1, 0, 0, {name = \"a\"})",
                  "DisplayBrush(1, 0, 0, {name = \"b\"})", "DisplayBrush(1, 0, 0, {name = \"c\"})"})
          .Probe({"GetAttribute(#LAYER, 1, #ATTRID)", "GetLayerStyle(1)", "GetLayerStyle(2)"}),
      Switch("LayerToBack", "swap", "LayerToBack(\"c\", ?)")
          .Setup({"RemoveLayers()", RED_BLUE, "DisplayBrush(1, 0, 0, {name = \"a\"})",
                  "DisplayBrush(1, 0, 0, {name = \"b\"})", "DisplayBrush(1, 0, 0, {name = \"c\"})"})
          .Probe({"GetLayerStyle(2)", "GetLayerStyle(3)"}),
      Switch("Undo", "norefresh", "Undo(#BRUSH, 1, 1, ?)")
          .Setup({"RemoveLayers()", RED_BLUE, "DisplayBrush(1, 0, 0)"})
          .Look([](Switches& t, const std::string& seen) {
            // Adds the pixel at 0,0, showing whether the display was redrawn after the undo.
            return seen + std::to_string(t.At(0, 0));
          }),
      Switch("RotateLayer", "smooth", "RotateLayer(1, 10, ?)")
          .Setup({"RemoveLayers()", RED_BLUE, "DisplayBrush(1, 0, 0)"})
          .Probe({"GetLayerStyle(1)"}),
      Switch("ScaleLayer", "smooth", "ScaleLayer(1, 8, 4, ?)")
          .Setup({"RemoveLayers()", RED_BLUE, "DisplayBrush(1, 0, 0)"})
          .Probe({"GetLayerStyle(1)"}),
      Switch("TransformLayer", "smooth", "TransformLayer(1, 2, 0, 0, 1, ?)")
          .Setup({"RemoveLayers()", RED_BLUE, "DisplayBrush(1, 0, 0)"})
          .Probe({"GetLayerStyle(1)"}),
      Switch("SetLayerBorder", "on", "SetLayerBorder(1, ?)")
          .Setup({"RemoveLayers()", RED_BLUE, "DisplayBrush(1, 0, 0)"})
          .Probe({"GetLayerStyle(1)"}),
      Switch("SetLayerShadow", "on", "SetLayerShadow(1, ?)")
          .Setup({"RemoveLayers()", RED_BLUE, "DisplayBrush(1, 0, 0)"})
          .Probe({"GetLayerStyle(1)"}),
      Switch("InsertLayer", "hidden", "InsertLayer(0, #BRUSH, 1, 0, 0, ?)")
          .Setup({"RemoveLayers()", RED_BLUE})
          .Probe({"GetLayerStyle(1)"}),
      // ---- sprites, anims, background pictures, videos
      Switch("RemoveSprites", "keep", "RemoveSprites(?)")
          .Setup(
              {"DisableLayers()", RED_BLUE, "CreateSprite(1, #BRUSH, 1)", "DisplaySprite(1, 0, 0)"})
          .Cleanup({"FreeSprite(1)", "Cls()", "EnableLayers()"})
          .Look([](Switches& t, const std::string& seen) {
            // Adds the pixel at 0,0, showing whether the removed sprite's picture was left on the
            // display.
            return seen + std::to_string(t.At(0, 0));
          }),
      Switch("ScaleSprite", "smooth", "ScaleSprite(1, 8, 2, ?)")
          .Setup({RED_BLUE, SELECT_1, BLUE_HALF, END_SELECT, "CreateSprite(1, #BRUSH, 1)"})
          .Probe({"ConvertToBrush(#SPRITE, 1, 1)", PIXELS})
          .Cleanup({"FreeSprite(1)"}),
      Switch("FlipSprite", "horizontal", "FlipSprite(1, ?)")
          .Setup({RED_BLUE, SELECT_1, "Box(0, 0, 4, 1, $0000FF)", "Box(0, 0, 1, 2, $00FF00)",
                  END_SELECT, "CreateSprite(1, #BRUSH, 1)"})
          .Probe({"ConvertToBrush(#SPRITE, 1, 1)", PIXELS})
          .Cleanup({"FreeSprite(1)"}),
      Switch("ScaleAnim", "smooth", "ScaleAnim(1, 8, 2, ?)")
          .Setup({RED_BLUE, SELECT_1, BLUE_HALF, END_SELECT, "CreateAnim(1, 1, 4, 2, 1, 1)"})
          .Probe({"GetAnimFrame(1, 1, 1)", PIXELS})
          .Cleanup({"FreeAnim(1)"}),
      Switch("ScaleBGPic", "smooth", "ScaleBGPic(2, 8, 2, ?)")
          .Setup({RED_BLUE, SELECT_1, BLUE_HALF, END_SELECT, "BrushToBGPic(1, 2)"})
          .Probe({"BGPicToBrush(2, 1)", PIXELS})
          .Cleanup({"FreeBGPic(2)"}),
      Switch("SetVideoSize", "smooth", "SetVideoSize(1, 80, 48, ?)")
          .Setup({"OpenVideo(1, \"@/cdxl/pal4.cdxl\")"})
          .Before([](Switches& t) {
            // The video file is generated once, by a script run through the shell. A failure is a
            // fatal failure that ends only this lambda, and the try goes on.
            if (fs::exists(t.Path("@/cdxl/pal4.cdxl"))) return;
            ASSERT_EQ(
                std::system(("/usr/bin/python3 '" QM_SOURCE_DIR "/tests/media/make_cdxl.py' '" +
                             t.Path("@/cdxl") + "'")
                                .c_str()),
                0);
          })
          .Cleanup({"CloseVideo(1)"})
          .Hidden(),
      Switch("ConvertToBrush", "extra", "ConvertToBrush(#ICON, 1, 1, 1, ?)")
          .Setup({"CreateBrush(1, 1, 1, $FF0000)", "CreateBrush(2, 1, 1, $0000FF)",
                  "CreateIcon(1, {{image = 1, selimage = 2}})"})
          .Probe({PIXELS})
          .Cleanup({"FreeIcon(1)"}),
      // ---- displays, refresh and double buffering, input
      Switch("SelectDisplay", "nofocus", "SelectDisplay(1, ?)").Hidden(),
      Switch("ActivateDisplay", "nofocus", "ActivateDisplay(1, ?)").Hidden(),
      Switch("OpenDisplay", "noselect", "OpenDisplay(2, ?)")
          .Setup({"CreateDisplay(2, {width = 16, height = 8})"})
          .Probe({"GetAttribute(#DISPLAY, Nil, #ATTRWIDTH)"})
          .Cleanup({"SelectDisplay(1)", "CloseDisplay(2)", "FreeDisplay(2)"}),
      Switch("OpenDisplay", "noselect", "OpenDisplay(2, {noselect = ?})")
          .Setup({"CreateDisplay(2, {width = 16, height = 8})"})
          .Probe({"GetAttribute(#DISPLAY, Nil, #ATTRWIDTH)"})
          .Cleanup({"SelectDisplay(1)", "CloseDisplay(2)", "FreeDisplay(2)"}),
      Switch("SetDisplayAttributes", "borderless", "SetDisplayAttributes({borderless = ?})")
          .Probe({"GetAttribute(#DISPLAY, 1, #ATTRBORDERLESS)"})
          .Cleanup({"SetDisplayAttributes({borderless = False})"}),
      Switch("BeginRefresh", "force", "BeginRefresh(?)")
          .Probe({"BeginRefresh(True)"})
          .Cleanup({"EndRefresh()", "EndRefresh()"}),
      // Double buffering on a display without layers.
      Switch("BeginDoubleBuffer", "hardware", "BeginDoubleBuffer(?)")
          .Setup({"CreateDisplay(2, {width = 16, height = 8})", "OpenDisplay(2)"})
          .Probe({"GetAttribute(#DISPLAY, 2, #ATTRDOUBLEBUFFER)"})
          .Cleanup({"EndDoubleBuffer()", "SelectDisplay(1)", "CloseDisplay(2)", "FreeDisplay(2)"})
          .Hidden(),
      Switch("Flip", "sync", "Flip(?)")
          .Setup({"CreateDisplay(2, {width = 16, height = 8})", "OpenDisplay(2)",
                  "BeginDoubleBuffer()"})
          .Cleanup({"EndDoubleBuffer()", "SelectDisplay(1)", "CloseDisplay(2)", "FreeDisplay(2)"})
          .Hidden(),
      Switch("IsKeyDown", "raw", "IsKeyDown(\"a\", ?)").Before([](Switches& t) {
        // The processed key state says "a" is down while the raw state says it is up, so reading
        // one or the other gives different answers.
        t.d->keyStates[static_cast<int>('a')] = 1;
        t.d->rawKeyStates[static_cast<int>('a')] = 0;
      }),
      Switch("WaitKeyDown", "raw", "WaitKeyDown(\"a\", ?)")
          .Before([](Switches& t) {
            // Both a processed and a raw event are posted for "a", each as down then up, so the
            // wait can finish whichever kind it watches.
            for (int32_t type : {EVENT_KEY, EVENT_RAWKEY})
              for (int32_t down : {1, 0}) t.Post(type, down, 0, 'a');
          })
          .Hidden(),
      Switch("InKeyStr", "password", "InKeyStr(#ALL, 0, ?)")
          .Setup({"RemoveLayers()", "Locate(0, 0)"})
          .Before([](Switches& t) { t.Type("ab"); })
          .Probe({"GetLayerStyle(1)"}),
      Switch("InKeyStr", "cursor", "InKeyStr(#ALL, 0, False, ?)")
          .Setup({"RemoveLayers()", "Locate(0, 0)"})
          .Before([](Switches& t) { t.Type("ab"); })
          .Probe({"GetLayerStyle(1)"})
          .Hidden(),
      // ---- drawing and paths
      Switch("Arc", "clockwise", "Arc(0, 0, 20, 20, 0, 90, $FFFFFF, ?)")
          .Setup({"RemoveLayers()"})
          .Probe({"GetLayerStyle(1)"}),
      Switch("Arc", "clockwise", "Arc(0, 0, 20, 20, 0, 90, $FFFFFF, {clockwise = ?})")
          .Setup({"RemoveLayers()"})
          .Probe({"GetLayerStyle(1)"}),
      Switch("AddArcToPath", "clockwise", "AddArcToPath(1, 0, 0, 10, 10, 0, 90, ?)")
          .Setup({"StartPath(1)"})
          .Probe({"GetPathExtents(1)"})
          .Cleanup({"FreePath(1)"}),
      Switch("ForcePathUse", "on", "ForcePathUse(?)")
          .Cleanup({"ForcePathUse(False)"})
          .Look([](Switches&, const std::string&) { return std::to_string(PathUseForced()); }),
      // ---- transition effects
      // With layers the picture's own layers are part of what shows.
      Switch("DisplayBGPicPartFX", "aslayer",
             "DisplayBGPicPartFX(2, 0, 0, 2, 1, #CROSSFADE, 1000, 0, 0, 0, ?)")
          .Setup(PICTURE_WITH_A_LAYER)
          .Probe(PART_SHOWN)
          .Cleanup({"FreeBGPic(2)"}),
      Switch("DisplayBGPicPartFX", "layers",
             "DisplayBGPicPartFX(2, 0, 0, 2, 1, {type = #CROSSFADE, speed = 1000, layers = ?})")
          .Setup(PICTURE_WITH_A_LAYER)
          .Probe(PART_SHOWN)
          .Cleanup({"FreeBGPic(2)"}),
      Switch("DisplayBrushFX", "noborderfade",
             "DisplayBrushFX(1, 0, 0, {type = #CROSSFADE, speed = 1000, noborderfade = ?})")
          .Setup({"RemoveLayers()", RED_BLUE})
          .Hidden(),
      Switch("DisplayBrushFX", "forcerealtimelayers",
             "DisplayBrushFX(1, 0, 0, {type = #CROSSFADE, speed = 1000, forcerealtimelayers = ?})")
          .Setup({"RemoveLayers()", RED_BLUE})
          .Hidden(),
      Switch("ShowLayerFX", "bgpicemu",
             "ShowLayerFX(1, {type = #CROSSFADE, speed = 1000, bgpicemu = ?, bgpic = 2})")
          .Setup({"RemoveLayers()", RED_BLUE, "CreateBGPic(2, 8, 8)",
                  "DisplayBrush(1, 0, 0, {hidden = True})"})
          .Probe({"GetLayerStyle(1)"})
          .Cleanup({"FreeBGPic(2)"})
          .Hidden(),
      Switch("DisplayBrushFX", "async",
             "fx = DisplayBrushFX(1, 0, 0, {type = #CROSSFADE, speed = 1000, async = ?})")
          .Setup({"RemoveLayers()", RED_BLUE})
          .Cleanup({"FinishAsyncDraw(fx)"}),
      // ---- option tables
      Switch("DisplayBrush", "hidden", "DisplayBrush(1, 0, 0, {hidden = ?})")
          .Setup({"RemoveLayers()", RED_BLUE})
          .Probe({"GetLayerStyle(1)"}),
      Switch("DisplayBrush", "shadow", "DisplayBrush(1, 0, 0, {shadow = ?})")
          .Setup({"RemoveLayers()", RED_BLUE})
          .Probe({"GetLayerStyle(1)"}),
      Switch("DisplayBrush", "border", "DisplayBrush(1, 0, 0, {border = ?})")
          .Setup({"RemoveLayers()", RED_BLUE})
          .Probe({"GetLayerStyle(1)"}),
      Switch("DisplayBrush", "smoothscale", "DisplayBrush(1, 0, 0, {smoothscale = ?})")
          .Setup({"RemoveLayers()", RED_BLUE})
          .Probe({"GetLayerStyle(1)"}),
      Switch("SetLayerStyle", "hidden", "SetLayerStyle(1, {hidden = ?})")
          .Setup({"RemoveLayers()", RED_BLUE, "DisplayBrush(1, 0, 0)"})
          .Probe({"GetLayerStyle(1)"}),
      Switch("SetLayerStyle", "smoothscale", "SetLayerStyle(1, {smoothscale = ?})")
          .Setup({"RemoveLayers()", RED_BLUE, "DisplayBrush(1, 0, 0)"})
          .Probe({"GetLayerStyle(1)"}),
      Switch("SetLayerStyle", "nocliptransform", "SetLayerStyle(1, {nocliptransform = ?})")
          .Setup({"RemoveLayers()", RED_BLUE, "DisplayBrush(1, 0, 0)"})
          .Hidden(),
      Switch("SetLayerStyle", "clearfilters", "SetLayerStyle(1, {clearfilters = ?})")
          .Setup({"RemoveLayers()", RED_BLUE,
                  "DisplayBrush(1, 0, 0, {filters = {{name = \"invert\"}}})"})
          .Probe({"GetLayerStyle(1)"}),
      Switch("SetLayerFilter", "disable", "SetLayerFilter(1, {{name = \"invert\", disable = ?}})")
          .Setup({"RemoveLayers()", RED_BLUE, "DisplayBrush(1, 0, 0)"})
          .Probe({"GetLayerStyle(1)"}),
      Switch("CreateBrush", "alphachannel", "CreateBrush(2, 2, 2, $FF0000, {alphachannel = ?})")
          .Probe({"GetAttribute(#BRUSH, 2, #ATTRHASALPHA)"}),
      Switch("CreateBrush", "mask", "CreateBrush(2, 2, 2, $FF0000, {mask = ?})")
          .Probe({"GetAttribute(#BRUSH, 2, #ATTRHASMASK)"}),
      Switch("CreateBrush", "clear",
             "CreateBrush(2, 2, 2, $FF0000, {alphachannel = True, clear = ?})")
          .Probe({"BrushToRGBArray(2, True)"}),
      Switch("CreateLayer", "mask", "CreateLayer(0, 0, 4, 4, {mask = ?})")
          .Setup({"RemoveLayers()"})
          .Probe({"GetLayerStyle(1)"})
          .Hidden(),
      Switch("LoadBrush", "loadalpha", "LoadBrush(2, \"@/alpha.png\", {loadalpha = ?})")
          .Setup({"CreateBrush(1, 2, 1, $FF0000, {alphachannel = True})",
                  "SaveBrush(1, \"@/alpha.png\", #IMGFMT_PNG, True)"})
          .Probe({"GetAttribute(#BRUSH, 2, #ATTRHASALPHA)"}),
      Switch("LoadBGPic", "loadalpha", "LoadBGPic(2, \"@/alpha.png\", {loadalpha = ?})")
          .Setup({"CreateBrush(1, 2, 1, $FF0000, {alphachannel = True})",
                  "SaveBrush(1, \"@/alpha.png\", #IMGFMT_PNG, True)"})
          .Cleanup({"FreeBGPic(2)"})
          .Hidden(),
      Switch("SaveBrush", "dither",
             "SaveBrush(1, \"@/d.gif\", #IMGFMT_GIF, False, {colors = 2, dither = ?})")
          .Setup({RED_BLUE, SELECT_1, "Box(1, 0, 1, 2, $800000)", "Box(2, 0, 1, 2, $400040)",
                  BLUE_HALF, END_SELECT})
          .Probe({"FileToString(\"@/d.gif\")"})
          .Hidden(),
      Switch("MemToTable", "signed", "MemToTable(1, #BYTE, {items = 1, signed = ?})")
          .Setup({"AllocMem(1, 2)", "Poke(1, 0, 255, #BYTE)"})
          .Cleanup({"FreeMem(1)"}),
      Switch("MemToTable", "endianswitch", "MemToTable(1, #SHORT, {items = 1, endianswitch = ?})")
          .Setup({"AllocMem(1, 2)", "Poke(1, 0, 1, #SHORT)"})
          .Cleanup({"FreeMem(1)"}),
      Switch("OpenDirectory", "recursive", "OpenDirectory(1, \"@/tree2\", {recursive = ?})")
          .Before([](Switches& t) {
            // The file lies one level down, so reading the entries in order shows whether the walk
            // enters the subdirectory.
            fs::create_directories(t.Path("@/tree2/sub"));
            t.Write("@/tree2/sub/x", "x");
          })
          .Probe({"NextDirectoryEntry(1)", "NextDirectoryEntry(1)", "NextDirectoryEntry(1)"})
          .Cleanup({"CloseDirectory(1)"}),
      Switch("MoveBrush", "async", "move = MoveBrush(1, 0, 0, 10, 10, {speed = 1000, async = ?})")
          .Setup({RED_BLUE})
          .Cleanup({"FinishAsyncDraw(move)"}),
      Switch("DisplayBGPicPart", "layers", "DisplayBGPicPart(2, 0, 0, 2, 1, 0, 0, ?)")
          .Setup(PICTURE_WITH_A_LAYER)
          .Probe(PART_SHOWN)
          .Cleanup({"FreeBGPic(2)"}),
      Switch("DisplayBGPicPart", "layers", "DisplayBGPicPart(2, 0, 0, 2, 1, 0, 0, {layers = ?})")
          .Setup(PICTURE_WITH_A_LAYER)
          .Probe(PART_SHOWN)
          .Cleanup({"FreeBGPic(2)"}),
      Switch("SetLayerStyle", "clockwise", "SetLayerStyle(1, {clockwise = ?})")
          .Setup({"RemoveLayers()", "Arc(0, 0, 20, 20, 0, 90, $FFFFFF)"})
          .Probe({"GetLayerStyle(1)"}),
      Switch("SetLayerStyle", "fontcache", "SetLayerStyle(1, {fontsize = 8, fontcache = ?})")
          .Setup({"RemoveLayers()", "TextOut(0, 0, \"a\")"})
          .Hidden(),
      Switch("CreateBrush", "hardware", "CreateBrush(2, 2, 2, $FF0000, {hardware = ?})")
          .Probe({"GetAttribute(#BRUSH, 2, #ATTRHARDWARE)"})
          .Hidden(),
      Switch("CopyBrush", "smoothscale", "CopyBrush(1, 2, {smoothscale = ?})")
          .Setup({RED_BLUE})
          .Hidden(),
      // A picture without a transparent colour: asking for it is an error.
      Switch("LoadBrush", "loadtransparency",
             "LoadBrush(2, \"@/plain.gif\", {loadtransparency = ?})")
          .Setup({RED_BLUE, "SaveBrush(1, \"@/plain.gif\", #IMGFMT_GIF)"})
          .MayFail(),
      Switch("LoadPlugin", "skiprequire", "LoadPlugin(\"none\", {skiprequire = ?})")
          .Hidden()
          .MayFail(),
      // ---- network
      Switch("ReceiveData", "wait", "ReceiveData(1, #RECEIVEALL, ?)")
          .Setup({"SetNetworkTimeout(50)"})
          .Before([](Switches& t) { t.ServeOnce(); })
          // The time-out is the run's own: back to its default, so the
          // downloads below are not cut short on a busy machine.
          .Cleanup({"CloseConnection(1)", "SetNetworkTimeout(10000)"})
          .Hidden(),
      Switch("DownloadFile", "redirect",
             "DownloadFile(\"http://127.0.0.1:%P/a/b?to=/status/200\", "
             "{redirect = ?})"),
      Switch("DownloadFile", "fail404",
             "DownloadFile(\"http://127.0.0.1:%P/status/404\", "
             "{fail404 = ?})")
          .MayFail(),
      Switch("DownloadFile", "silentfail",
             "DownloadFile(\"http://127.0.0.1:%P/status/404\", "
             "{fail404 = True, silentfail = ?})")
          .MayFail(),
      Switch("DownloadFile", "encoded",
             "DownloadFile(\"http://127.0.0.1:%P/echo/a%20b\", "
             "{encoded = ?})"),
      Switch("OpenConnection", "ssl", "OpenConnection(2, \"127.0.0.1\", %P, {ssl = ?})")
          .Cleanup({"CloseConnection(2)"})
          .MayFail(),
      Switch("DownloadFile", "ssl", "DownloadFile(\"http://127.0.0.1:%P/status/200\", {ssl = ?})")
          .MayFail(),
  };
}

}  // namespace
