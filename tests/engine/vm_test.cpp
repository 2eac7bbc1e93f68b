// Interpreter tests: operator rules (falsity, nil conversions, integer
// division, bit operations, comparisons), table constructors and missing
// fields, __index chains, loops, closures, script calls, the faulty
// operand cases that must raise instead of ending the run silently, and
// the instructions at which line and count hooks fire.
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "engine/object.h"
#include "engine/opcodes.h"
#include "engine/vmcore.h"
#include "engine/engine_private.h"
#include "tests/engine/interp_fixture.h"

namespace {

struct Expect {
  enum Kind { NUMBER, STRING, NIL, ERROR } kind;
  double number = 0;
  const char* text = nullptr;
  ErrorCode code = 0;
  const char* arg = nullptr;  // expected error argument, when checked
};

Expect Num(double n) { return {Expect::NUMBER, n}; }
Expect Str(const char* s) { return {Expect::STRING, 0, s}; }
Expect Nil() { return {Expect::NIL}; }
Expect Err(ErrorCode c, const char* arg = nullptr) { return {Expect::ERROR, 0, nullptr, c, arg}; }

struct Case {
  const char* name;
  const char* code;  // leaves its result in register 0
  Expect expect;
};

class Interp : public InterpFixture {
 protected:
  void check(const Case& c) {
    SCOPED_TRACE(c.name);
    ErrorCode status = run(std::string(c.code) + "\nRETURN 0, 2\n", 1);
    if (c.expect.kind == Expect::ERROR) {
      EXPECT_EQ(status, c.expect.code);
      if (c.expect.arg != nullptr) {
        EXPECT_EQ(errorArg(), c.expect.arg);
      }
      return;
    }
    ASSERT_EQ(status, 0);
    switch (c.expect.kind) {
      case Expect::NUMBER:
        ASSERT_EQ(VmType(L, -1), VM_TYPE_NUMBER);
        EXPECT_EQ(VmToNumber(L, -1), c.expect.number);
        break;
      case Expect::STRING:
        ASSERT_EQ(VmType(L, -1), VM_TYPE_STRING);
        EXPECT_STREQ(VmToString(L, -1), c.expect.text);
        break;
      default:
        EXPECT_EQ(VmType(L, -1), VM_TYPE_NIL);
    }
    VmSetTop(L, 0);
  }
};

// A comparison as a value: R0 = 1 when "<op> 1, <b>, <c>" jumps.
std::string compare(const char* op, const char* setup, const char* b, const char* c) {
  return std::string(setup) + "\n" + op + " 1, " + b + ", " + c +
         "\nJUMP yes\nLOADNUM 0, 0, 1\nyes: LOADNUM 0, 1\n";
}

TEST_F(Interp, Operators) {
  const Case cases[] = {
      {"not zero", "LOADNUM 1, 0\nNOT 0, 1", Num(1)},
      {"not empty string", "LOADCONST 1, \"\"\nNOT 0, 1", Num(1)},
      {"not nil", "LOADNIL 1, 1\nNOT 0, 1", Num(1)},
      {"not text zero", "LOADCONST 1, \"0\"\nNOT 0, 1", Num(0)},
      {"not negative zero", "LOADCONST 1, #-0\nNOT 0, 1", Num(1)},
      {"int quotient", "INTDIV 0, #7, #2", Num(3)},
      {"int quotient negative", "INTDIV 0, #-7, #2", Num(-3)},
      {"remainder takes the dividend's sign", "MOD 0, #-7, #2", Num(-1)},
      {"divisor truncating to zero", "INTDIV 0, #7, #0.5", Err(ERR_ZERODIVISION)},
      {"remainder by zero", "MOD 0, #7, #0", Err(ERR_ZERODIVISION)},
      {"division by zero", "DIV 0, #1, #0", Err(ERR_ZERODIVISION)},
      {"smallest int by -1", "INTDIV 0, #-2147483648, #-1", Num(2147483648.0)},
      {"smallest int remainder by -1", "MOD 0, #-2147483648, #-1", Num(0)},
      {"bit not zero", "LOADNUM 1, 0\nBITNOT 0, 1", Num(4294967295.0)},
      {"shift count modulo 32", "SHL 0, #1, #33", Num(2)},
      {"or keeps all bits", "BITOR 0, #4294967295, #0", Num(4294967295.0)},
      {"negative as bits", "BITAND 0, #-1, #255", Num(255)},
      {"large positive as bits", "BITOR 0, #4294967296, #1", Num(1)},
      {"shift right fills zeros", "SHR 0, #-1, #28", Num(15)},
      {"nil is zero in arithmetic", "LOADNIL 1, 1\nADD 0, 1, #5", Num(5)},
      {"dollar hex text", "ADD 0, \"$10\", #1", Num(17)},
      {"0x hex text", "ADD 0, \"0x1F\", #0", Num(31)},
      {"trailing blanks", "ADD 0, \"12  \", #1", Num(13)},
      {"bare dollar is no number", "ADD 0, \"$\", #1", Err(ERR_WRONGOP)},
      {"word is no number", "ADD 0, \"inf\", #1", Err(ERR_WRONGOP)},
      {"negate text", "LOADCONST 1, \"4\"\nNEG 0, 1", Num(-4)},
      {"negate table", "NEWTABLE 1, 0, 0\nNEG 0, 1", Err(ERR_WRONGOP)},
      {"power", "POW 0, #2, #10", Num(1024)},
      {"nil concat text", "LOADNIL 1, 1\nLOADCONST 2, \"a\"\nCONCAT 0, 1, 2", Str("a")},
      {"number concat", "LOADCONST 1, #1.5\nLOADCONST 2, \"x\"\nLOADNUM 3, 7\nCONCAT 0, 1, 3",
       Str("1.5x7")},
      {"numbers of every form in one concat",
       "LOADCONST 1, #-0\nLOADCONST 2, #-12\nLOADCONST 3, #99999999999999\nLOADCONST 4, "
       "#100000000000000\n"
       "LOADCONST 5, #0.1\nLOADNIL 6, 6\nLOADCONST 7, #1e300\nCONCAT 0, 1, 7",
       Str("-0-12999999999999991e+140.11e+300")},
      {"empty text on top leaves the converted number",
       "LOADNUM 1, 42\nLOADCONST 2, \"\"\nCONCAT 0, 1, 2", Str("42")},
      {"concat table", "NEWTABLE 1, 0, 0\nLOADCONST 2, \"x\"\nCONCAT 0, 1, 2", Err(ERR_CONCAT)},
      // R0 = R1 or 5: TESTSET keeps a true R1 and jumps, else falls through.
      {"or with false operand",
       "LOADNIL 1, 1\nTESTSET 0, 1, 1\nJUMP done\nLOADNUM 0, 5\ndone: LOADNUM 3, 0", Num(5)},
      {"or with true operand",
       "LOADCONST 1, \"\"\nLOADNUM 1, 3\nTESTSET 0, 1, 1\nJUMP done\nLOADNUM 0, 5\ndone: LOADNUM "
       "3, 0",
       Num(3)},
      {"and with empty string",
       "LOADCONST 1, \"\"\nTESTSET 0, 1, 0\nJUMP done\nLOADNUM 0, 5\ndone: LOADNUM 3, 0", Str("")},
  };
  for (const Case& c : cases) check(c);
}

TEST_F(Interp, Comparisons) {
  struct Cmp {
    const char* name;
    std::string code;
    Expect expect;
  };
  const Cmp cases[] = {
      {"nil equals 0", compare("EQ", "LOADNIL 2, 2", "2", "#0"), Num(1)},
      {"nil equals empty", compare("EQ", "LOADNIL 2, 2", "2", "\"\""), Num(1)},
      {"nil differs from 1", compare("EQ", "LOADNIL 2, 2", "2", "#1"), Num(0)},
      {"nil equals nil", compare("EQ", "LOADNIL 2, 3", "2", "3"), Num(1)},
      {"0 equals nil", compare("EQ", "LOADNIL 2, 2", "#0", "2"), Num(1)},
      {"1 differs from nil", compare("EQ", "LOADNIL 2, 2", "#1", "2"), Num(0)},
      {"nil equals False", compare("EQ", "LOADNIL 2, 2", "2", "#False"), Num(1)},
      {"False equals nil", compare("EQ", "LOADNIL 2, 2", "#False", "2"), Num(1)},
      {"table against number", compare("EQ", "NEWTABLE 2, 0, 0", "2", "#1"), Err(ERR_WRONGOP)},
      {"number against text", compare("EQ", "", "#1", "\"1\""), Err(ERR_NUMSTRCMP)},
      {"nil below one", compare("LT", "LOADNIL 2, 2", "2", "#1"), Num(1)},
      {"one not below nil", compare("LT", "LOADNIL 2, 2", "#1", "2"), Num(0)},
      {"minus one below nil", compare("LT", "LOADNIL 2, 2", "#-1", "2"), Num(1)},
      {"nil against text", compare("LT", "LOADNIL 2, 2", "2", "\"a\""), Num(0)},
      {"nil below nil", compare("LT", "LOADNIL 2, 3", "2", "3"), Num(0)},
      {"nil at most nil", compare("LE", "LOADNIL 2, 3", "2", "3"), Num(1)},
      {"nil against table", compare("LT", "LOADNIL 2, 2\nNEWTABLE 3, 0, 0", "2", "3"),
       Err(ERR_WRONGOP)},
      {"order number and text", compare("LE", "", "#1", "\"2\""), Err(ERR_NUMSTRCMP)},
      {"text order", compare("LT", "", "\"ab\"", "\"b\""), Num(1)},
      {"prefix is smaller", compare("LT", "", "\"ab\"", "\"abc\""), Num(1)},
      {"text at most itself", compare("LE", "", "\"ab\"", "\"ab\""), Num(1)},
      {"tables do not order", compare("LT", "NEWTABLE 2, 0, 0\nNEWTABLE 3, 0, 0", "2", "3"),
       Err(ERR_WRONGOP)},
  };
  for (const Cmp& c : cases) check({c.name, c.code.c_str(), c.expect});
}

TEST_F(Interp, TablesAndMissingFields) {
  const Case cases[] = {
      {"constructor starts at key 0",
       "NEWTABLE 1, 2, 0\nLOADNUM 2, 10\nLOADNUM 3, 20\nSETLIST 1, 1\n"
       "GETTABLE 4, 1, #0\nGETTABLE 5, 1, #1\nMUL 5, 5, #100\nADD 0, 4, 5",
       Num(2010)},
      {"missing string key", "NEWTABLE 1, 0, 0\nGETTABLE 0, 1, \"name\"",
       Err(ERR_FIELDINIT, "\"name\"")},
      {"missing number key", "NEWTABLE 1, 0, 0\nGETTABLE 0, 1, #1.5", Err(ERR_FIELDINIT, "1.5")},
      {"field of nil global", "GETGLOBAL 1, \"nothing\"\nGETTABLE 0, 1, \"x\"",
       Err(ERR_TABLEDECLA, "nothing{}")},
      {"field of a temporary", "LOADNUM 1, 3\nGETTABLE 0, 1, \"x\"", Err(ERR_TABLEDECLA, "?\?{}")},
      {"missing global reads nil", "GETGLOBAL 0, \"nothing\"", Nil()},
      {"store into a number", "LOADNUM 1, 3\nSETTABLE 1, \"x\", #1\nLOADNUM 0, 0",
       Err(ERR_TABLEDECLA)},
      {"missing method reads nil", "NEWTABLE 1, 0, 0\nSELF 0, 1, \"m\"", Nil()},
      {"setlist into a non-table", "LOADNUM 1, 3\nLOADNUM 2, 4\nSETLIST 1, 0\nLOADNUM 0, 0",
       Err(ERR_BADBYTECODE)},
      {"self with a number key", "NEWTABLE 1, 0, 0\nSELF 0, 1, #1", Err(ERR_BADBYTECODE)},
      {"NaN key", "NEWTABLE 1, 0, 0\nPOW 2, #-1, #0.5\nSETTABLE 1, 2, #1\nLOADNUM 0, 0",
       Err(ERR_TABLEINDEX)},
      {"keys and values from registers and constants alike",
       "NEWTABLE 1, 0, 0\nSETTABLE 1, #1, #5\nLOADNUM 2, 7\nSETTABLE 1, #2, 2\nSETTABLE 1, \"s\", "
       "#100\n"
       "LOADCONST 3, \"s\"\nSETTABLE 1, 3, 2\nLOADNUM 4, 3\nSETTABLE 1, 4, #1000\n"
       "GETTABLE 5, 1, #1\nGETTABLE 6, 1, #2\nMUL 6, 6, #10\nGETTABLE 7, 1, \"s\"\nMUL 7, 7, #100\n"
       "GETTABLE 8, 1, 4\nADD 0, 5, 6\nADD 0, 0, 7\nADD 0, 0, 8",
       Num(1775)},
      {"nil key stores key 0",
       "NEWTABLE 1, 0, 0\nLOADNIL 2, 2\nSETTABLE 1, 2, #9\nGETTABLE 0, 1, #0", Num(9)},
  };
  for (const Case& c : cases) check(c);
}

// t.k through a chain of `links` tables joined by __index, the value in the last.
TEST_F(Interp, IndexChainLimit) {
  for (int links : {100, 101}) {
    SCOPED_TRACE(links);
    VmNewTable(L);  // the table holding the value
    VmPushString(L, "k");
    VmPushNumber(L, 42);
    VmSetTable(L, -3);
    for (int i = 0; i < links; i++) {
      VmNewTable(L);  // metatable
      VmPushString(L, "__index");
      VmPushValue(L, -3);
      VmSetTable(L, -3);
      VmNewTable(L);  // the next table up the chain
      VmInsert(L, -2);
      VmSetMetatable(L, -2);
      VmRemove(L, -2);
    }
    setGlobal("t");
    ErrorCode status = run("GETGLOBAL 1, \"t\"\nGETTABLE 0, 1, \"k\"\nRETURN 0, 2", 1);
    if (links == 100) {
      ASSERT_EQ(status, 0);
      EXPECT_EQ(VmToNumber(L, -1), 42);
    } else {
      EXPECT_EQ(status, ERR_INTERNAL1);
      EXPECT_EQ(errorArg(), "#1");
    }
    VmSetTop(L, 0);
  }
}

TEST_F(Interp, LoopsClosuresAndScriptCalls) {
  const Case cases[] = {
      // for i = 1, 10 do s = s + i end
      {"counting loop",
       "LOADNUM 0, 0\nLOADNUM 1, 0\nLOADNUM 2, 10\nLOADNUM 3, 1\nJUMP test\n"
       "body: ADD 0, 0, 1\ntest: FORLOOP 1, body",
       Num(55)},
      {"loop limit must be a value",
       "LOADNUM 1, 0\nNEWTABLE 2, 0, 0\nLOADNUM 3, 1\nFORLOOP 1, 0\nLOADNUM 0, 0",
       Err(ERR_VALUEEXPECTED)},
      // sum of the values of {5, 6, 7} through ITERPREP / ITERLOOP and next
      {"iterator loop",
       ".stack 12\nLOADNUM 0, 0\nNEWTABLE 1, 2, 0\nLOADNUM 2, 5\nLOADNUM 3, 6\nLOADNUM 4, "
       "7\nSETLIST 1, 2\n"
       "LOADNIL 2, 3\nITERPREP 1, test\n"
       "body: ADD 0, 0, 4\n"
       "test: ITERLOOP 1, 1\nJUMP body",
       Num(18)},
      // fib(15) by recursion through a global script function
      {"recursive script calls",
       ".function fib\n.params 1\n"
       "LT 0, 0, #2\nJUMP big\nRETURN 0, 2\n"
       "big: GETGLOBAL 1, \"fib\"\nSUB 2, 0, #1\nCALL 1, 2, 2\n"
       "GETGLOBAL 2, \"fib\"\nSUB 3, 0, #2\nCALL 2, 2, 2\nADD 1, 1, 2\nRETURN 1, 2\n.end\n"
       "CLOSURE 0, fib\nSETGLOBAL 0, \"fib\"\nLOADNUM 1, 15\nCALL 0, 2, 2",
       Num(610)},
      // a counter closure over a local, called three times
      {"shared upvalue",
       ".function inc\n.upvalues 1\nGETUPVAL 0, 0\nADD 0, 0, #1\nSETUPVAL 0, 0\nRETURN 0, 2\n.end\n"
       "LOADNUM 1, 0\nCLOSURE 2, inc\nMOVE 0, 1\n"
       "MOVE 3, 2\nCALL 3, 1, 1\nMOVE 3, 2\nCALL 3, 1, 1\nMOVE 3, 2\nCALL 3, 1, 2\nCLOSE 1\nMOVE "
       "0, 3",
       Num(3)},
      // a closure reads its upvalue while open (5, then 7 after the local
      // changes) and once closed (still 7 when the slot is reused)
      {"upvalue read open and closed",
       ".function get\n.upvalues 1\nGETUPVAL 0, 0\nRETURN 0, 2\n.end\n"
       "LOADNUM 1, 5\nCLOSURE 2, get\nMOVE 0, 1\nMOVE 3, 2\nCALL 3, 1, 2\n"
       "LOADNUM 1, 7\nMOVE 4, 2\nCALL 4, 1, 2\n"
       "CLOSE 1\nLOADNUM 1, 9\nMOVE 5, 2\nCALL 5, 1, 2\n"
       "MUL 3, 3, #100\nMUL 4, 4, #10\nADD 0, 3, 4\nADD 0, 0, 5",
       Num(577)},
      // tail calls in a loop of 10000 do not grow the call records
      {"tail calls",
       ".function down\n.params 1\n"
       "EQ 1, 0, #0\nJUMP done\nGETGLOBAL 1, \"down\"\nSUB 2, 0, #1\nTAILCALL 1, 2, 0\nRETURN 1, "
       "0\n"
       "done: LOADCONST 1, \"bottom\"\nRETURN 1, 2\n.end\n"
       "CLOSURE 0, down\nSETGLOBAL 0, \"down\"\nLOADCONST 1, #10000\nCALL 0, 2, 2",
       Str("bottom")},
      // extra arguments arrive as a table with keys 0.. and n
      {"varargs",
       ".function f\n.params 1\n.vararg\nGETTABLE 2, 1, \"n\"\nGETTABLE 3, 1, #1\nMUL 2, 2, "
       "#100\nADD 2, 2, 3\n"
       "ADD 2, 2, 0\nRETURN 2, 2\n.end\n"
       "CLOSURE 0, f\nLOADCONST 1, #1000\nLOADNUM 2, 7\nLOADNUM 3, 9\nCALL 0, 4, 2",
       Num(1209)},
      {"call a number", "LOADNUM 1, 3\nCALL 1, 1, 1\nLOADNUM 0, 0", Err(ERR_FUNCDECLA, "?\?()")},
      {"call a nil global", "GETGLOBAL 1, \"nofunc\"\nCALL 1, 1, 1\nLOADNUM 0, 0",
       Err(ERR_FUNCDECLA, "nofunc()")},
  };
  for (const Case& c : cases) check(c);
}

// A call takes as many results as it asks for, whatever the callee gives:
// a script function that returns none, one or three values (5, 6, 7) and
// the command next, which returns two ("k" and 31 for {k = 31}), called
// for none, one and two results. The registers after the first result
// hold 88 or the callee's own values before the call, so a missing nil
// shows; a call that wants none leaves the function in its slot, so that
// it can be called again.
TEST_F(Interp, ResultsAsManyAsTheCallWants) {
  const char* const callees[] = {
      ".function r\nRETURN 0, 1\n.end\n",
      ".function r\nLOADNUM 0, 5\nLOADNUM 1, 9\nRETURN 0, 2\n.end\n",
      ".function r\nLOADNUM 0, 5\nLOADNUM 1, 6\nLOADNUM 2, 7\nRETURN 0, 4\n.end\n",
  };
  const char* const names[] = {"no result", "one result", "three results", "a command's two"};
  // next(t, nil) of t = {k = 31}, with t in register 0.
  const std::string nextArgs = "GETGLOBAL 1, \"next\"\nMOVE 2, 0\nLOADNIL 3, 3\n";
  for (int callee = 0; callee < 4; callee++) {
    const bool command = callee == 3;
    for (int wanted = 0; wanted <= 2; wanted++) {
      std::string code, call;
      if (command) {
        code = "NEWTABLE 0, 0, 0\nSETTABLE 0, \"k\", #31\n" + nextArgs;
        call = "CALL 1, 3, " + std::to_string(wanted + 1) + "\n";
      } else {
        code = std::string(callees[callee]) + "CLOSURE 1, r\nLOADNUM 2, 88\nLOADNUM 3, 88\n";
        call = "CALL 1, 1, " + std::to_string(wanted + 1) + "\n";
      }
      Expect expect = Num(77);
      if (wanted == 0) {
        // Called again: the slot still holds the function.
        code += call + (command ? "MOVE 2, 0\nLOADNIL 3, 3\n" : "") + call + "LOADNUM 0, 77\n";
      } else {
        code += call + "MOVE 0, " + std::to_string(wanted) + "\n";
        const int given = command ? 2 : callee == 2 ? 3 : callee;
        if (given < wanted)
          expect = Nil();
        else if (command)
          expect = wanted == 1 ? Str("k") : Num(31);
        else
          expect = Num(wanted == 1 ? 5 : 6);
      }
      std::string name = std::string(names[callee]) + ", " + std::to_string(wanted) + " wanted";
      check({name.c_str(), code.c_str(), expect});
    }
  }
}

// What a function with variable arguments finds in its table, for none to
// four extra arguments after one fixed parameter: the extra values at
// keys 0, 1, ... (a nil among them leaves its key out), their count at
// "n", and no other entry. The function walks the table with next and
// returns 1000 per entry plus the sum of the values (the count included),
// then, when the first extra argument is a value, adds it times 100 as
// read at key 0 (a missing key would raise an error).
TEST_F(Interp, VarargTableHoldsTheExtraArgumentsAndTheirCount) {
  struct Row {
    const char* args;  // loads of registers 2 and up (register 1 is the fixed one)
    int count;
    bool keyZero;
    double expect;
  };
  const Row rows[] = {
      {"", 0, false, 1000},                             // {n = 0}
      {"LOADNUM 2, 7\n", 1, true, 2000 + 7 + 1 + 700},  // {[0] = 7, n = 1}
      {"LOADNUM 2, 7\nLOADNUM 3, 8\n", 2, true, 3000 + 15 + 2 + 700},
      {"LOADNUM 2, 7\nLOADNUM 3, 8\nLOADNUM 4, 9\n", 3, true, 4000 + 24 + 3 + 700},
      {"LOADNUM 2, 7\nLOADNUM 3, 8\nLOADNUM 4, 9\nLOADNUM 5, 10\n", 4, true, 5000 + 34 + 4 + 700},
      // a nil first extra argument: keys 1 and 2 and n
      {"LOADNIL 2, 2\nLOADNUM 3, 8\nLOADNUM 4, 9\n", 3, false, 3000 + 17 + 3},
  };
  for (const Row& r : rows) {
    // The table is kept in register 10 and the entries counted in 11, as
    // the loop's call takes the registers above its own three.
    const std::string code =
        std::string(
            ".function f\n.params 1\n.vararg\n.stack 12\n"
            "MOVE 10, 1\nLOADNUM 0, 0\nLOADNUM 11, 0\nLOADNIL 2, 3\n"
            "ITERPREP 1, test\n"
            "body: ADD 0, 0, 4\nADD 11, 11, #1\n"
            "test: ITERLOOP 1, 1\nJUMP body\n"
            "MUL 11, 11, #1000\nADD 0, 0, 11\n") +
        (r.keyZero ? "GETTABLE 7, 10, #0\nMUL 7, 7, #100\nADD 0, 0, 7\n" : "") +
        "RETURN 0, 2\n.end\n"
        "CLOSURE 0, f\nLOADNUM 1, 1\n" +
        r.args + "CALL 0, " + std::to_string(r.count + 2) + ", 2";
    check({r.args, code.c_str(), Num(r.expect)});
  }
}

int keepFirstArgument(VmState* L) {
  VmPushString(L, "kept");
  VmPushValue(L, 1);
  VmSetTable(L, VM_GLOBALS_INDEX);
  VmPushNumber(L, 0);
  return 1;
}
// Reads local 2 of its caller through the debug access into the global
// kept.
int keepCallersLocal(VmState* L) {
  VmDebugInfo ar;
  if (!VmGetStack(L, 1, &ar) || VmGetLocal(L, &ar, 2) == nullptr) return ERR_WRONGUSAGE;
  VmPushString(L, "kept");
  VmInsert(L, -2);
  VmSetTable(L, VM_GLOBALS_INDEX);
  return 0;
}
int collectNow(VmState* L) {
  VmCollectGarbage(L);
  return 0;
}

// A function's table of extra arguments that got out of its frame keeps
// its values while later calls with as many extra arguments come and go:
// keep(store, 7, 8, 9) lets its table out one way per case (leaving it in
// the global kept, itself or by what the main code does after the call),
// then twenty calls of another vararg function with 1, 2 and 3 run, and
// the table must still read 7, 8, 9 at 0, 1, 2 and 3 at "n": 7893 (a tail
// call hands it on to the callee that takes the frame's place).
TEST_F(Interp, ArgumentTablesThatGetOutKeepTheirValues) {
  enum Handler { NONE, SCRIPT, BUILTIN };
  struct Way {
    const char* name;
    const char* keep;   // the body of keep: store in R0, its table in R1
    const char* after;  // main code after the call, its first result in R2
    Handler handler;    // the default metatable's __index
  };
  const Way ways[] = {
      {"stored in a global", "SETGLOBAL 1, \"kept\"\nRETURN 0, 1", "", NONE},
      {"returned", "RETURN 1, 2", "SETGLOBAL 2, \"kept\"", NONE},
      {"copied, then returned", "MOVE 2, 1\nRETURN 2, 2", "SETGLOBAL 2, \"kept\"", NONE},
      {"returned with another value", "LOADNUM 2, 5\nRETURN 1, 3", "SETGLOBAL 2, \"kept\"", NONE},
      {"stored in a table", "NEWTABLE 2, 0, 0\nSETTABLE 2, \"t\", 1\nRETURN 2, 2",
       "GETTABLE 2, 2, \"t\"\nSETGLOBAL 2, \"kept\"", NONE},
      {"captured by a closure",
       ".function getter\n.upvalues 1\nGETUPVAL 0, 0\nRETURN 0, 2\n.end\n"
       "CLOSURE 2, getter\nMOVE 0, 1\nRETURN 2, 2",
       "CALL 2, 1, 2\nSETGLOBAL 2, \"kept\"", NONE},
      {"passed to a function", "CALL 0, 2, 1\nRETURN 0, 1", "", NONE},
      {"passed by a tail call", "TAILCALL 0, 2, 0\nRETURN 0, 0", "", NONE},
      {"the object of SELF", "SELF 2, 1, \"n\"\nSETGLOBAL 3, \"kept\"\nRETURN 0, 1", "", NONE},
      {"given to a script __index", "GETTABLE 2, 1, \"missing\"\nRETURN 0, 1", "", SCRIPT},
      {"given to a built-in __index", "GETTABLE 2, 1, \"missing\"\nRETURN 0, 1", "", BUILTIN},
      {"read by the debug access",
       ".local s 0 9\n.local args 0 9\nGETGLOBAL 2, \"peek\"\nCALL 2, 1, 1\nRETURN 0, 1", "", NONE},
  };
  setGlobalFunction("peek", keepCallersLocal);
  VmValue indexKey;
  VmSetString(&indexKey, VmNewStringZ(L, "__index"));
  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    VmTable* meta = VmTableOf(&VmG(L)->defaultmeta);
    if (w.handler == SCRIPT) {
      ASSERT_EQ(run(".function grab\n.params 1\nSETGLOBAL 0, \"kept\"\nRETURN 0, 1\n.end\n"
                    "CLOSURE 0, grab\nMOVE 1, 0\nLOADNUM 2, 0\nCALL 1, 2, 1\nRETURN 0, 2",
                    1),
                0);
    } else if (w.handler == BUILTIN) {
      VmPushCClosure(L, keepFirstArgument, 0);
    } else {
      VmPushNil(L);
    }
    *VmTableSet(L, meta, &indexKey) = L->top[-1];
    VmSetTop(L, 0);
    const std::string code =
        std::string(".function keep\n.params 1\n.vararg\n") + w.keep +
        "\n.end\n"
        ".function store\n.params 1\nSETGLOBAL 0, \"kept\"\nRETURN 0, 1\n.end\n"
        ".function churn\n.vararg\nGETTABLE 1, 0, #0\nRETURN 1, 2\n.end\n"
        "CLOSURE 2, keep\nCLOSURE 3, store\nLOADNUM 4, 7\nLOADNUM 5, 8\nLOADNUM 6, 9\n"
        "CALL 2, 5, 2\n" +
        w.after +
        "\nCLOSURE 19, churn\nLOADNUM 20, 0\nLOADNUM 21, 20\nLOADNUM 22, 1\nJUMP test\n"
        "body: MOVE 23, 19\nLOADNUM 24, 1\nLOADNUM 25, 2\nLOADNUM 26, 3\nCALL 23, 4, 1\n"
        "test: FORLOOP 20, body\n"
        "GETGLOBAL 27, \"kept\"\nGETTABLE 0, 27, #0\nMUL 0, 0, #1000\n"
        "GETTABLE 28, 27, #1\nMUL 28, 28, #100\nADD 0, 0, 28\n"
        "GETTABLE 28, 27, #2\nMUL 28, 28, #10\nADD 0, 0, 28\n"
        "GETTABLE 28, 27, \"n\"\nADD 0, 0, 28";
    check({w.name, code.c_str(), Num(7893)});
    VmSetNil(VmTableSet(L, meta, &indexKey));
  }
}

// Vararg functions that only read their table, called in turn with 0 to
// 40 extra arguments, one from inside another (also from one reached by a
// tail call), with collections between the calls: each call finds its own
// values and count.
TEST_F(Interp, ArgumentTablesOfManyCallsInTurn) {
  setGlobalFunction("collect", collectNow);
  std::string forty;
  for (int i = 0; i < 40; i++)
    forty += "LOADNUM " + std::to_string(9 + i) + ", " + std::to_string(i) + "\n";
  const std::string code =
      ".function pick\n.vararg\n"  // n * 1000 + t[0]
      "GETTABLE 1, 0, \"n\"\nMUL 1, 1, #1000\nGETTABLE 2, 0, #0\nADD 1, 1, 2\nRETURN 1, 2\n.end\n"
      ".function count\n.vararg\nGETTABLE 1, 0, \"n\"\nRETURN 1, 2\n.end\n"
      ".function last\n.vararg\nGETTABLE 1, 0, #39\nRETURN 1, 2\n.end\n"
      // pick(t[1], 5) + t[0] + n * 100000
      ".function outer\n.vararg\nGETGLOBAL 2, \"pick\"\nGETTABLE 3, 0, #1\nLOADNUM 4, 5\n"
      "CALL 2, 3, 2\nGETTABLE 3, 0, #0\nADD 2, 2, 3\nGETTABLE 3, 0, \"n\"\n"
      "MUL 3, 3, #100000\nADD 2, 2, 3\nRETURN 2, 2\n.end\n"
      ".function mid\n.vararg\nGETGLOBAL 1, \"pick\"\nLOADNUM 2, 50\nLOADNUM 3, 60\n"
      "CALL 1, 3, 2\nGETTABLE 2, 0, #0\nMUL 2, 2, #10\nADD 1, 1, 2\nGETTABLE 2, 0, #1\n"
      "ADD 1, 1, 2\nRETURN 1, 2\n.end\n"
      ".function tail\n.params 2\nGETGLOBAL 2, \"mid\"\nMOVE 3, 0\nMOVE 4, 1\n"
      "TAILCALL 2, 3, 0\nRETURN 2, 0\n.end\n"
      "CLOSURE 1, mid\nSETGLOBAL 1, \"mid\"\n"
      "CLOSURE 1, pick\nSETGLOBAL 1, \"pick\"\nCLOSURE 2, count\nCLOSURE 3, outer\n"
      "GETGLOBAL 4, \"collect\"\nCLOSURE 5, last\n"
      "LOADNUM 0, 0\n"
      "MOVE 8, 1\nLOADNUM 9, 4\nCALL 8, 2, 2\nADD 0, 0, 8\n"                                // 1004
      "MOVE 8, 1\nLOADNUM 9, 6\nLOADNUM 10, 1\nLOADNUM 11, 2\nCALL 8, 4, 2\nADD 0, 0, 8\n"  // 3006
      "MOVE 8, 4\nCALL 8, 1, 1\n"
      "MOVE 8, 2\nCALL 8, 1, 2\nADD 0, 0, 8\n"                               // 0
      "MOVE 8, 1\nLOADNUM 9, 7\nLOADNUM 10, 1\nCALL 8, 3, 2\nADD 0, 0, 8\n"  // 2007
      "MOVE 8, 4\nCALL 8, 1, 1\n"
      "MOVE 8, 3\nLOADNUM 9, 3\nLOADNUM 10, 40\nLOADNUM 11, 9\nCALL 8, 4, 2\nADD 0, 0, 8\n"  // 302043
      "MOVE 8, 1\nLOADNUM 9, 8\nLOADNUM 10, 8\nLOADNUM 11, 8\nCALL 8, 4, 2\nADD 0, 0, 8\n"  // 3008
      "MOVE 8, 2\n" +
      forty +
      "CALL 8, 41, 2\nADD 0, 0, 8\n"  // 40
      "MOVE 8, 5\n" +
      forty +
      "CALL 8, 41, 2\nADD 0, 0, 8\n"                          // 39
      "MOVE 8, 1\nLOADNUM 9, 2\nCALL 8, 2, 2\nADD 0, 0, 8\n"  // 1002
      // tail(1, 2) tail-calls mid(1, 2), which calls pick(50, 60) before
      // it reads its own table: 2050 + 10 + 2
      "CLOSURE 8, tail\nLOADNUM 9, 1\nLOADNUM 10, 2\nCALL 8, 3, 2\nADD 0, 0, 8";
  check({"calls in turn", code.c_str(),
         Num(1004 + 3006 + 0 + 2007 + 302043 + 3008 + 40 + 39 + 1002 + 2062)});
}

// A kept table of extra arguments is the only holder of the arguments made
// for the call: a collection inside the function keeps them, and strings
// and tables made afterwards do not take their place.
TEST_F(Interp, ArgumentsHeldOnlyByTheirTableSurviveACollection) {
  setGlobalFunction("collect", collectNow);
  // keep(s, t) collects, makes strings and tables like its arguments, and
  // gives s .. t.x.
  const std::string keep =
      ".function keep\n.vararg\nGETGLOBAL 1, \"collect\"\nCALL 1, 1, 1\n"
      "LOADCONST 2, \"qqqqqqqqq\"\nLOADNUM 3, 55\nCONCAT 1, 2, 3\n"
      "LOADNUM 3, 66\nCONCAT 1, 2, 3\n"
      "NEWTABLE 2, 0, 1\nSETTABLE 2, \"x\", #99\nNEWTABLE 2, 0, 1\nSETTABLE 2, \"x\", #98\n"
      "GETTABLE 1, 0, #0\nGETTABLE 2, 0, #1\nGETTABLE 2, 2, \"x\"\nCONCAT 1, 1, 2\n"
      "RETURN 1, 2\n.end\n";
  // keep("argument-" .. 42, {x = 1}), a collection while no frame holds
  // the kept table, and keep("other-" .. 7, {x = 2}) reusing it; the
  // results joined.
  const std::string code = keep +
                           "CLOSURE 1, keep\n"
                           "MOVE 4, 1\nLOADCONST 2, \"argument-\"\nLOADNUM 3, 42\n"
                           "CONCAT 5, 2, 3\nNEWTABLE 6, 0, 1\nSETTABLE 6, \"x\", #1\n"
                           "CALL 4, 3, 2\nMOVE 7, 4\nGETGLOBAL 11, \"collect\"\nCALL 11, 1, 1\n"
                           "MOVE 8, 1\nLOADCONST 2, \"other-\"\nLOADNUM 3, 7\n"
                           "CONCAT 9, 2, 3\nNEWTABLE 10, 0, 1\nSETTABLE 10, \"x\", #2\n"
                           "CALL 8, 3, 2\nCONCAT 0, 7, 8";
  check({"kept arguments", code.c_str(), Str("argument-421other-72")});
}

// A table that held only built-in commands (and a global table of nothing
// else) gets a new string or table by each way a store can go, collections
// come before and after, and the value is still there: "fresh-7" (made by
// joining, so that only the table holds it), or 5 under the key "fresh-7".
// Each case runs in a state of its own: its globals are the registered
// commands collect and spare and the built-in next.
TEST_F(Interp, ValuesStoredInTablesOfCommandsSurviveACollection) {
  struct Route {
    const char* name;
    const char* store;  // stores R4 ("fresh-7") into the table R2 or the globals
    const char* read;   // reads it back into R0
  };
  const Route routes[] = {
      {"existing field by constant name", "SETTABLE 2, \"spare\", 4", "GETTABLE 0, 2, \"spare\""},
      {"existing field by name in a register", "LOADCONST 6, \"spare\"\nSETTABLE 2, 6, 4",
       "GETTABLE 0, 2, \"spare\""},
      {"existing list item", "SETTABLE 2, #1, 4", "GETTABLE 0, 2, #1"},
      {"existing item by a key in a register", "LOADNUM 6, 1\nSETTABLE 2, 6, 4",
       "GETTABLE 0, 2, #1"},
      {"new field", "SETTABLE 2, \"b\", 4", "GETTABLE 0, 2, \"b\""},
      {"new list item in the list part", "SETTABLE 2, #2, 4", "GETTABLE 0, 2, #2"},
      {"new item past the list part", "SETTABLE 2, #100, 4", "GETTABLE 0, 2, #100"},
      {"new item at 0", "SETTABLE 2, #0, 4", "GETTABLE 0, 2, #0"},
      {"new key", "SETTABLE 2, 4, #5",
       "LOADCONST 6, \"fresh-\"\nLOADNUM 7, 7\nCONCAT 6, 6, 7\nGETTABLE 0, 2, 6"},
      {"table holding the string",
       "NEWTABLE 6, 0, 1\nSETTABLE 6, \"x\", 4\nSETTABLE 2, \"spare\", 6",
       "GETTABLE 0, 2, \"spare\"\nGETTABLE 0, 0, \"x\""},
      {"list from 0", "MOVE 3, 4\nSETLIST 2, 0", "GETTABLE 0, 2, #0"},
      {"list from 32", "MOVE 3, 4\nSETLIST 2, 32", "GETTABLE 0, 2, #32"},
      {"list into an empty table",
       "NEWTABLE 6, 0, 0\nMOVE 8, 1\nCALL 8, 1, 1\n"
       "MOVE 7, 4\nSETLIST 6, 0\nMOVE 2, 6",
       "GETTABLE 0, 2, #0"},
      {"existing global", "SETGLOBAL 4, \"spare\"", "GETGLOBAL 0, \"spare\""},
      {"new global", "SETGLOBAL 4, \"fresh\"", "GETGLOBAL 0, \"fresh\""},
  };
  static const CommandTableEntry commands[] = {
      {"collect", collectNow}, {"spare", collectNow}, {nullptr, nullptr}};
  for (const Route& r : routes) {
    VmCloseState(L);
    L = VmOpenState();
    ASSERT_NE(L, nullptr);
    VmRegisterBaseFunctions(L);
    VmPushValue(L, VM_GLOBALS_INDEX);
    VmRegisterFunctions(L, nullptr, commands, 0);
    VmSetTop(L, 0);
    // R1 collect; R2 {spare = collect, [1] = collect} with room for two list
    // items and four fields, walked by a collection; R4 "fresh-7".
    const std::string code =
        std::string(
            "GETGLOBAL 1, \"collect\"\nNEWTABLE 2, 2, 2\nSETTABLE 2, \"spare\", 1\n"
            "SETTABLE 2, #1, 1\nMOVE 3, 1\nCALL 3, 1, 1\n"
            "LOADCONST 4, \"fresh-\"\nLOADNUM 5, 7\nCONCAT 4, 4, 5\n") +
        r.store +
        "\nLOADNIL 3, 9\nMOVE 3, 1\nCALL 3, 1, 1\n"
        "LOADCONST 4, \"other-\"\nLOADNUM 5, 8\nCONCAT 4, 4, 5\nNEWTABLE 5, 0, 1\n"
        "MOVE 3, 1\nCALL 3, 1, 1\n" +
        r.read;
    const bool key = std::string(r.name) == "new key";
    check({r.name, code.c_str(), key ? Num(5) : Str("fresh-7")});
  }
}

// The same through the command API: a library table of the commands
// collect and spare, walked by a collection, gets a new string by each
// store call, and keeps it through collections.
TEST_F(Interp, ValuesStoredInALibraryTableThroughTheApiSurviveACollection) {
  struct Route {
    const char* name;
    void (*store)(VmState* L);  // stores the string on top into the table below it
    const char* key;            // where it is read back; null: item 7
  };
  const Route routes[] = {
      {"VmSetTable, existing field",
       [](VmState* L) {
         VmPushString(L, "spare");
         VmInsert(L, -2);
         VmSetTable(L, -3);
       },
       "spare"},
      {"VmSetTable, new field",
       [](VmState* L) {
         VmPushString(L, "fresh");
         VmInsert(L, -2);
         VmSetTable(L, -3);
       },
       "fresh"},
      {"VmRawSet, existing field",
       [](VmState* L) {
         VmPushString(L, "collect");
         VmInsert(L, -2);
         VmRawSet(L, -3);
       },
       "collect"},
      {"VmRawSetI, new item", [](VmState* L) { VmRawSetI(L, -2, 7); }, nullptr},
  };
  static const CommandTableEntry commands[] = {
      {"collect", collectNow}, {"spare", collectNow}, {nullptr, nullptr}};
  int n = 0;
  for (const Route& r : routes) {
    SCOPED_TRACE(r.name);
    // A library of its own for each route.
    const std::string lib = "lib" + std::to_string(++n);
    VmRegisterFunctions(L, lib.c_str(), commands, 0);
    VmSetTop(L, 0);
    VmPushString(L, lib.c_str());
    VmGetTable(L, VM_GLOBALS_INDEX);
    VmCollectGarbage(L);
    const std::string made = "fresh-" + std::to_string(n);
    VmPushLString(L, made.data(), made.size());
    r.store(L);
    VmSetTop(L, 0);
    VmCollectGarbage(L);
    VmPushString(L, "other-made-afterwards");
    VmNewTable(L);
    VmCollectGarbage(L);
    VmSetTop(L, 0);
    VmPushString(L, lib.c_str());
    VmGetTable(L, VM_GLOBALS_INDEX);
    if (r.key != nullptr) {
      VmPushString(L, r.key);
      VmRawGet(L, -2);
    } else {
      VmRawGetI(L, -1, 7);
    }
    ASSERT_EQ(VmType(L, -1), VM_TYPE_STRING);
    EXPECT_EQ(std::string(VmToString(L, -1)), made);
  }
}

// A sum (ADD or SUB) right before a FORLOOP runs with the loop's step in
// one dispatch. Each case runs as written and with a JUMP to the next
// instruction between the two, which keeps them apart; both must give the
// expected result. Registers: 0 the result, 1 the counter (one step below
// its first value), 2 the limit, 3 the step.
TEST_F(Interp, SumBeforeTheLoopStep) {
  struct LoopCase {
    const char* name;
    const char* sum;  // the first operand's starting value
    const char* counter;
    const char* limit;
    const char* step;
    const char* body;   // ends with the sum
    const char* after;  // after the loop
    Expect expect;
  };
  const LoopCase cases[] = {
      {"integer steps", "#0", "#0", "#10", "#1", "ADD 0, 0, 1", "", Num(55)},
      {"fractional steps", "#0", "#-0.5", "#2", "#0.5", "ADD 0, 0, 1", "", Num(5)},
      {"negative step", "#0", "#13", "#1", "#-3", "ADD 0, 0, 1", "", Num(22)},
      {"limit below the start", "#7", "#4", "#1", "#1", "ADD 0, 0, 1", "", Num(7)},
      {"limit above the start, going down", "#7", "#0", "#5", "#-1", "ADD 0, 0, 1", "", Num(7)},
      {"one step onto the limit", "#0", "#2", "#3", "#1", "ADD 0, 0, 1", "", Num(3)},
      {"difference", "#0", "#0", "#4", "#1", "SUB 0, 0, 1", "", Num(-10)},
      {"constant second operand", "#0", "#0", "#5", "#1", "ADD 0, 0, #2", "", Num(10)},
      {"constant first operand", "#0", "#0", "#3", "#1", "SUB 0, #100, 0", "", Num(100)},
      {"two constants", "#0", "#0", "#5", "#1", "ADD 0, #1, #2", "", Num(3)},
      {"last exact integers", "#0", "#9007199254740989", "#9007199254740991", "#1", "ADD 0, 0, #1",
       "", Num(2)},
      {"step past the largest number", "#0", "#-1e308", "#1.7e308", "#1e308", "ADD 0, 0, 1", "",
       Num(1e308)},
      {"step past the lowest number", "#0", "#1e308", "#-1.7e308", "#-1e308", "ADD 0, 0, 1", "",
       Num(-1e308)},
      {"sum overflows", "#1.7e308", "#0", "#2", "#1", "ADD 0, 0, #1.7e308", "", Num(INFINITY)},
      {"sum rewritten earlier in the body", "#0", "#0", "#4", "#1", "MUL 0, 0, #2\nADD 0, 0, 1", "",
       Num(26)},
      {"sum into the counter", "#0", "#0", "#10", "#1", "ADD 1, 1, #1", "MOVE 0, 1", Num(10)},
      {"sum into the limit", "#0", "#0", "#10", "#1", "ADD 2, 2, #-1", "MOVE 0, 1", Num(5)},
      {"text operand", "\"5\"", "#0", "#3", "#1", "ADD 0, 0, 1", "", Num(11)},
      {"text limit set in the body", "#0", "#0", "#10", "#1", "LOADCONST 2, \"3\"\nADD 0, 0, 1", "",
       Num(6)},
      {"table limit set in the body", "#0", "#0", "#10", "#1", "NEWTABLE 2, 0, 0\nADD 0, 0, 1", "",
       Err(ERR_VALUEEXPECTED)},
      {"table operand", "#0", "#0", "#10", "#1", "NEWTABLE 4, 0, 0\nADD 0, 4, 1", "",
       Err(ERR_WRONGOP)},
  };
  for (const LoopCase& c : cases) {
    for (const char* between : {"", "JUMP 0\n"}) {
      std::string code = std::string("LOADCONST 0, ") + c.sum + "\nLOADCONST 1, " + c.counter +
                         "\nLOADCONST 2, " + c.limit + "\nLOADCONST 3, " + c.step +
                         "\nJUMP test\nbody: " + c.body + "\n" + between +
                         "test: FORLOOP 1, body\n" + c.after;
      SCOPED_TRACE(*between != 0 ? "apart" : "together");
      check({c.name, code.c_str(), c.expect});
    }
  }
}

// An item read right before a sum runs with the sum in one step, whether
// the sum adds a register (a running total) or a constant (the item plus
// one); every kind of item and key must give what the two instructions
// give apart (a JUMP 0 between them keeps them apart).
TEST_F(Interp, ItemReadBeforeASum) {
  struct SumCase {
    const char* name;
    const char* setup;  // R5 holds the items 0 to 3: 5, 10, 20, 30
    const char* sum;    // the sum's starting value
    const char* from;   // the counter in R1 before its first step, to R2 by 1
    const char* to;
    const char* key;  // the item's key: R1 or a constant
    Expect expect;
    Expect plusOne;  // each item read plus one before it is summed
  };
  const SumCase cases[] = {
      {"items of the list part", "", "#0", "#0", "#3", "1", Num(60), Num(63)},
      {"item 0 beside the list", "", "#0", "#-1", "#3", "1", Num(65), Num(69)},
      {"constant key", "", "#0", "#0", "#3", "#2", Num(60), Num(63)},
      {"fractional key", "SETTABLE 5, #1.5, #100", "#0", "#0.5", "#1.5", "1", Num(100), Num(101)},
      {"missing item", "", "#0", "#0", "#4", "1", Err(ERR_FIELDINIT, "4"), Err(ERR_FIELDINIT, "4")},
      {"text item", "SETTABLE 5, #2, \"7\"", "#0", "#0", "#3", "1", Num(47), Num(50)},
      {"table item", "NEWTABLE 6, 0, 0\nSETTABLE 5, #2, 6", "#0", "#0", "#3", "1", Err(ERR_WRONGOP),
       Err(ERR_WRONGOP)},
      {"text sum", "", "\"5\"", "#0", "#3", "1", Num(65), Num(68)},
      {"item by a text key", "SETTABLE 5, \"k\", #9\nLOADCONST 7, \"k\"", "#0", "#0", "#2", "7",
       Num(18), Num(20)},
  };
  for (const SumCase& c : cases) {
    for (bool plusOne : {false, true}) {
      for (const char* between : {"", "JUMP 0\n"}) {
        std::string code =
            std::string(
                "NEWTABLE 5, 0, 0\nSETTABLE 5, #0, #5\nSETTABLE 5, #1, #10\n"
                "SETTABLE 5, #2, #20\nSETTABLE 5, #3, #30\n") +
            c.setup + "\nLOADCONST 0, " + c.sum + "\nLOADCONST 1, " + c.from + "\nLOADCONST 2, " +
            c.to + "\nLOADNUM 3, 1\nJUMP test\nbody: GETTABLE 4, 5, " + c.key + "\n" + between +
            (plusOne ? "ADD 4, 4, #1\nADD 0, 0, 4\n" : "ADD 0, 0, 4\n") + "test: FORLOOP 1, body\n";
        SCOPED_TRACE(*between != 0 ? "apart" : "together");
        SCOPED_TRACE(plusOne ? "item plus one" : "item summed");
        check({c.name, code.c_str(), plusOne ? c.plusOne : c.expect});
      }
    }
  }
}

// A list item read at a key just counted from a register and a constant
// (t[i - 1], t[i + 1]) runs with the count in one step; every kind of
// operand, key and item must give what the two instructions give apart (a
// JUMP 0 between them keeps them apart), and the count stays in its
// register.
TEST_F(Interp, ItemReadAtAKeyJustCounted) {
  struct KeyCase {
    const char* name;
    const char* setup;  // R5 holds the items 0 to 3: 5, 10, 20, 30
    const char* from;   // the counter in R1 before its first step, to R2 by 1
    const char* to;
    const char* key;   // the count into R6: "<op> 6, <operand>, <constant>"
    const char* read;  // the read of the item: "GETTABLE 4, <table>, 6"
    Expect expect;     // R0: the items summed, plus the last key
  };
  const KeyCase cases[] = {
      {"items before the counter", "", "#0", "#3", "SUB 6, 1, #1", "GETTABLE 4, 5, 6", Num(35 + 2)},
      {"items after the counter", "", "#-1", "#2", "ADD 6, 1, #1", "GETTABLE 4, 5, 6", Num(60 + 3)},
      {"fractional key", "SETTABLE 5, #0.5, #100", "#0.5", "#1.5", "SUB 6, 1, #1",
       "GETTABLE 4, 5, 6", Num(100 + 0.5)},
      {"missing item", "", "#1", "#5", "ADD 6, 1, #1", "GETTABLE 4, 5, 6", Err(ERR_FIELDINIT, "4")},
      {"text operand", "LOADCONST 7, \"3\"", "#0", "#1", "SUB 6, 7, #1", "GETTABLE 4, 5, 6",
       Num(20 + 2)},
      {"table operand", "NEWTABLE 7, 0, 0", "#0", "#1", "SUB 6, 7, #1", "GETTABLE 4, 5, 6",
       Err(ERR_WRONGOP)},
      {"item into the key's register", "", "#0", "#3", "SUB 6, 1, #1",
       "GETTABLE 6, 5, 6\nMOVE 4, 6", Num(35 + 20)},
  };
  for (const KeyCase& c : cases) {
    for (const char* between : {"", "JUMP 0\n"}) {
      std::string code = std::string(
                             "NEWTABLE 5, 0, 0\nSETTABLE 5, #0, #5\nSETTABLE 5, #1, #10\n"
                             "SETTABLE 5, #2, #20\nSETTABLE 5, #3, #30\n") +
                         c.setup + "\nLOADNUM 0, 0\nLOADCONST 1, " + c.from + "\nLOADCONST 2, " +
                         c.to + "\nLOADNUM 3, 1\nJUMP test\nbody: " + c.key + "\n" + between +
                         c.read + "\nADD 0, 0, 4\ntest: FORLOOP 1, body\nADD 0, 0, 6\n";
      SCOPED_TRACE(*between != 0 ? "apart" : "together");
      check({c.name, code.c_str(), c.expect});
    }
  }
  // The table is the count's own register: a number by then.
  for (const char* between : {"", "JUMP 0\n"}) {
    SCOPED_TRACE(*between != 0 ? "apart" : "together");
    const std::string code = std::string("NEWTABLE 5, 0, 0\nLOADNUM 1, 1\nSUB 5, 1, #1\n") +
                             between + "GETTABLE 0, 5, 5\n";
    check({"table overwritten by the count", code.c_str(), Err(ERR_TABLEDECLA)});
  }
}

int mmAdd(VmState* L) {
  VmPushNumber(L, 100);
  return 1;
}
int mmUnm(VmState* L) {
  VmPushNumber(L, VmType(L, 2) == VM_TYPE_NIL ? 201 : 200);
  return 1;
}
int mmTrue(VmState* L) {
  VmPushNumber(L, 1);
  return 1;
}
int mmConcat(VmState* L) {
  VmPushString(L, "cat");
  return 1;
}
int mmCall(VmState* L) {
  VmPushNumber(L, VmGetTop(L));
  return 1;
}
int mmIndex(VmState* L) {
  VmPushValue(L, 2);
  return 1;
}
int mmNewIndex(VmState* L) {
  VmPushString(L, "stored");
  VmPushValue(L, 3);
  VmSetTable(L, VM_GLOBALS_INDEX);
  return 0;
}

// Globals a and b share a metatable of built-in handlers; c has another
// metatable with its own __eq.
TEST_F(Interp, Metamethods) {
  const struct {
    const char* event;
    VmCommandFunction fn;
  } events[] = {{"__add", mmAdd},     {"__unm", mmUnm},          {"__eq", mmTrue},
                {"__lt", mmTrue},     {"__concat", mmConcat},    {"__call", mmCall},
                {"__index", mmIndex}, {"__newindex", mmNewIndex}};
  VmNewTable(L);
  for (const auto& e : events) {
    VmPushString(L, e.event);
    VmPushCClosure(L, e.fn, 0);
    VmSetTable(L, -3);
  }
  for (const char* name : {"a", "b"}) {
    VmNewTable(L);
    VmPushValue(L, -2);
    VmSetMetatable(L, -2);
    setGlobal(name);
  }
  VmSetTop(L, 0);
  VmNewTable(L);
  VmNewTable(L);
  VmPushString(L, "__eq");
  VmPushCClosure(L, mmTrue, 0);
  VmSetTable(L, -3);
  VmSetMetatable(L, -2);
  setGlobal("c");

  const std::string ab = "GETGLOBAL 2, \"a\"\nGETGLOBAL 3, \"b\"";
  const std::string eqAB = compare("EQ", ab.c_str(), "2", "3");
  const std::string eqAC = compare("EQ", "GETGLOBAL 2, \"a\"\nGETGLOBAL 3, \"c\"", "2", "3");
  const std::string ltAB = compare("LT", ab.c_str(), "2", "3");
  const std::string leAB = compare("LE", ab.c_str(), "2", "3");
  const Case cases[] = {
      {"add, handler of the first", "GETGLOBAL 1, \"a\"\nADD 0, 1, #1", Num(100)},
      {"add, handler of the second", "GETGLOBAL 1, \"a\"\nADD 0, #1, 1", Num(100)},
      {"negate calls with nil", "GETGLOBAL 1, \"a\"\nNEG 0, 1", Num(201)},
      {"no handler for bits", "GETGLOBAL 1, \"a\"\nBITOR 0, 1, #1", Err(ERR_WRONGOP)},
      {"equal through __eq", eqAB.c_str(), Num(1)},
      {"different __eq handlers", eqAC.c_str(), Num(0)},
      {"less through __lt", ltAB.c_str(), Num(1)},
      {"at most as not greater", leAB.c_str(), Num(0)},
      {"concat", "GETGLOBAL 1, \"a\"\nLOADCONST 2, \"x\"\nCONCAT 0, 1, 2", Str("cat")},
      {"call a table", "GETGLOBAL 0, \"a\"\nLOADNUM 1, 1\nLOADNUM 2, 2\nCALL 0, 3, 2", Num(3)},
      {"index function", "GETGLOBAL 1, \"a\"\nGETTABLE 0, 1, \"zz\"", Str("zz")},
      {"newindex function", "GETGLOBAL 1, \"a\"\nSETTABLE 1, \"k\", #5\nGETGLOBAL 0, \"stored\"",
       Num(5)},
      {"self through __index", "GETGLOBAL 1, \"a\"\nSELF 0, 1, \"m\"", Str("m")},
  };
  for (const Case& c : cases) check(c);
}

// Tail calls replace the calling frame: the callee's parameters are filled
// from the arguments (extra ones dropped, missing ones nil), the caller's
// open upvalues are closed before its slots are reused, the results go to
// whatever called the caller, and a chain of tail calls far longer than
// the call-record limit runs in one record. Callees of every kind: script
// functions, vararg functions, commands and values that are no function.
// Each caller runs twice, so that the callee's second call finds it ready
// to run, as a function called often does.
TEST_F(Interp, TailCalls) {
  // g(a, b, c) returns a * 100 + b * 10 + c, a missing c as nil (read as 0).
  const std::string g =
      ".function g\n.params 3\nMUL 3, 0, #100\nMUL 4, 1, #10\nADD 3, 3, 4\nADD 3, 3, 2\n"
      "RETURN 3, 2\n.end\nCLOSURE 0, g\nSETGLOBAL 0, \"g\"\n";
  const std::string cases[][2] = {
      {"extra arguments dropped",
       ".function f\nGETGLOBAL 0, \"g\"\nLOADNUM 1, 1\nLOADNUM 2, 2\nLOADNUM 3, 3\n"
       "LOADNUM 4, 4\nLOADNUM 5, 5\nTAILCALL 0, 6, 0\nRETURN 0, 0\n.end\n"
       "CLOSURE 0, f\nMOVE 9, 0\nCALL 9, 1, 1\nCALL 0, 1, 2"},
      {"missing arguments nil",
       ".function f\nGETGLOBAL 0, \"g\"\nLOADNUM 1, 1\nLOADNUM 2, 2\nTAILCALL 0, 3, 0\n"
       "RETURN 0, 0\n.end\nCLOSURE 0, f\nMOVE 9, 0\nCALL 9, 1, 1\nCALL 0, 1, 2"},
      {"arguments up to the top",
       ".function f\nGETGLOBAL 0, \"g\"\nGETGLOBAL 1, \"three\"\nCALL 1, 1, 0\nTAILCALL 0, 0, 0\n"
       "RETURN 0, 0\n.end\n"
       ".function t\nLOADNUM 0, 4\nLOADNUM 1, 5\nLOADNUM 2, 6\nRETURN 0, 4\n.end\n"
       "CLOSURE 0, t\nSETGLOBAL 0, \"three\"\nCLOSURE 0, f\nMOVE 9, 0\nCALL 9, 1, 1\nCALL 0, 1, 2"},
  };
  const double expected[] = {123, 120, 456};
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
    check({cases[i][0].c_str(), (g + cases[i][1]).c_str(), Num(expected[i])});

  const Case more[] = {
      // f's local 5 is captured, then f tail-calls h, whose frame takes
      // f's slots and fills them before calling the closure.
      {"the caller's upvalues are closed",
       ".function h\n.params 1\nLOADNUM 1, 99\nLOADNUM 2, 98\nLOADNUM 3, 97\nMOVE 4, 0\n"
       "CALL 4, 1, 2\nRETURN 4, 2\n.end\n"
       ".function f\n.function get\n.upvalues 1\nGETUPVAL 0, 0\nRETURN 0, 2\n.end\n"
       "LOADNUM 0, 5\nCLOSURE 1, get\nMOVE 0, 0\nGETGLOBAL 2, \"h\"\nMOVE 3, 1\nTAILCALL 2, 2, 0\n"
       "RETURN 2, 0\n.end\n"
       "CLOSURE 0, h\nSETGLOBAL 0, \"h\"\nCLOSURE 0, f\nMOVE 9, 0\nCALL 9, 1, 1\nCALL 0, 1, 2",
       Num(5)},
      {"extra arguments do not reach the callee's other registers",
       ".function k\n.params 1\nRETURN 1, 2\n.end\n"
       ".function f\nGETGLOBAL 0, \"k\"\nLOADNUM 1, 1\nLOADNUM 2, 2\nTAILCALL 0, 3, 0\n"
       "RETURN 0, 0\n.end\n"
       "CLOSURE 0, k\nSETGLOBAL 0, \"k\"\nCLOSURE 0, f\nMOVE 9, 0\nCALL 9, 1, 1\nCALL 0, 1, 2",
       Nil()},
      {"all results to a call that wants two",
       ".function two\nLOADNUM 0, 7\nLOADNUM 1, 8\nLOADNUM 2, 9\nRETURN 0, 4\n.end\n"
       ".function f\nGETGLOBAL 0, \"two\"\nTAILCALL 0, 1, 0\nRETURN 0, 0\n.end\n"
       "CLOSURE 0, two\nSETGLOBAL 0, \"two\"\nCLOSURE 1, f\nMOVE 9, 1\nCALL 9, 1, 1\nCALL 1, 1, "
       "3\nMUL 0, 1, #10\n"
       "ADD 0, 0, 2",
       Num(78)},
      // even(n) and odd(n) call each other in tail position 20001 times.
      {"mutual tail calls in one record",
       ".function even\n.params 1\nEQ 1, 0, #0\nJUMP yes\nGETGLOBAL 1, \"odd\"\nSUB 2, 0, #1\n"
       "TAILCALL 1, 2, 0\nRETURN 1, 0\nyes: LOADNUM 1, 1\nRETURN 1, 2\n.end\n"
       ".function odd\n.params 1\nEQ 1, 0, #0\nJUMP no\nGETGLOBAL 1, \"even\"\nSUB 2, 0, #1\n"
       "TAILCALL 1, 2, 0\nRETURN 1, 0\nno: LOADNUM 1, 0\nRETURN 1, 2\n.end\n"
       "CLOSURE 0, even\nSETGLOBAL 0, \"even\"\nCLOSURE 0, odd\nSETGLOBAL 0, \"odd\"\n"
       "GETGLOBAL 0, \"odd\"\nLOADCONST 1, #20001\nCALL 0, 2, 2",
       Num(1)},
      {"a vararg callee",
       ".function v\n.vararg\nGETTABLE 1, 0, \"n\"\nRETURN 1, 2\n.end\n"
       ".function f\nGETGLOBAL 0, \"v\"\nLOADNUM 1, 1\nLOADNUM 2, 2\nTAILCALL 0, 3, 0\n"
       "RETURN 0, 0\n.end\n"
       "CLOSURE 0, v\nSETGLOBAL 0, \"v\"\nCLOSURE 0, f\nMOVE 9, 0\nCALL 9, 1, 1\nCALL 0, 1, 2",
       Num(2)},
      {"a command callee",
       ".function f\n.params 1\nGETGLOBAL 1, \"next\"\nMOVE 2, 0\nLOADNIL 3, 3\n"
       "TAILCALL 1, 3, 0\nRETURN 1, 0\n.end\n"
       "NEWTABLE 1, 0, 0\nSETTABLE 1, \"k\", #31\nCLOSURE 0, f\nMOVE 9, 0\nMOVE 10, 1\nCALL 9, 2, "
       "1\nCALL 0, 2, 3\nMOVE 0, 1",
       Num(31)},

      {"no function",
       ".function f\nLOADNUM 0, 3\nTAILCALL 0, 1, 0\nRETURN 0, 0\n.end\n"
       "CLOSURE 0, f\nMOVE 9, 0\nCALL 9, 1, 1\nCALL 0, 1, 2",
       Err(ERR_FUNCDECLA)},
  };
  for (const Case& c : more) check(c);
  const std::string caught = g +
                             ".function f\nGETGLOBAL 0, \"g\"\nLOADNUM 1, 3\nLOADNUM 2, 2\n"
                             "LOADNUM 3, 1\nTAILCALLCATCH 0, 4, 0\nRETURN 0, 0\n.end\n"
                             "CLOSURE 0, f\nMOVE 9, 0\nCALL 9, 1, 1\nCALL 0, 1, 2";
  check({"a script callee caught as a call", caught.c_str(), Num(321)});
}

// An object finds what it lacks in its class, the table its metatable's
// __index holds, and the class in its own class: read with a constant key
// and with a key in a register, as a field and as a method. The object's
// own fields come first; a key found nowhere is the missing-field error for
// a field and nil for a method. A metatable found once to have no __index
// is looked at again once it gains one.
TEST_F(Interp, FieldsFromTheClass) {
  auto setField = [&](const char* key, auto push) {
    VmPushString(L, key);
    push();
    VmSetTable(L, -3);
  };
  // base = {b = "base"}; class = {k = 7, zero = 0, m = "method"} with
  // metatable {__index = base}; class.__index = class.
  VmNewTable(L);
  setField("b", [&] { VmPushString(L, "base"); });
  VmNewTable(L);
  setField("k", [&] { VmPushNumber(L, 7); });
  setField("zero", [&] { VmPushNumber(L, 0); });
  setField("m", [&] { VmPushString(L, "method"); });
  setField("__index", [&] { VmPushValue(L, -2); });
  VmNewTable(L);
  setField("__index", [&] { VmPushValue(L, -4); });
  VmSetMetatable(L, -2);
  VmPushValue(L, -1);
  setGlobal("class");
  // o = {} and own = {k = 1}, both of the class; p = {} with the metatable
  // {} (no __index), also the global "bare".
  for (const char* name : {"o", "own"}) {
    VmNewTable(L);
    if (std::strcmp(name, "own") == 0) setField("k", [&] { VmPushNumber(L, 1); });
    VmPushValue(L, -2);
    VmSetMetatable(L, -2);
    setGlobal(name);
  }
  VmNewTable(L);
  VmNewTable(L);
  VmPushValue(L, -1);
  setGlobal("bare");
  VmSetMetatable(L, -2);
  setGlobal("p");
  VmSetTop(L, 0);

  const Case cases[] = {
      {"field", "GETGLOBAL 1, \"o\"\nGETTABLE 0, 1, \"k\"", Num(7)},
      {"field by a key in a register", "GETGLOBAL 1, \"o\"\nLOADCONST 2, \"k\"\nGETTABLE 0, 1, 2",
       Num(7)},
      {"field that is 0", "GETGLOBAL 1, \"o\"\nGETTABLE 0, 1, \"zero\"", Num(0)},
      {"method", "GETGLOBAL 1, \"o\"\nSELF 0, 1, \"m\"", Str("method")},
      {"method by a key in a register", "GETGLOBAL 1, \"o\"\nLOADCONST 2, \"m\"\nSELF 0, 1, 2",
       Str("method")},
      {"the object for the method",
       "GETGLOBAL 1, \"o\"\nSELF 2, 1, \"m\"\nEQ 1, 3, 1\n"
       "JUMP same\nLOADNUM 0, 0, 1\nsame: LOADNUM 0, 1",
       Num(1)},
      {"own field first", "GETGLOBAL 1, \"own\"\nGETTABLE 0, 1, \"k\"", Num(1)},
      {"field of the class's class", "GETGLOBAL 1, \"o\"\nGETTABLE 0, 1, \"b\"", Str("base")},
      {"method of the class's class", "GETGLOBAL 1, \"o\"\nLOADCONST 2, \"b\"\nSELF 0, 1, 2",
       Str("base")},
      {"missing field", "GETGLOBAL 1, \"o\"\nGETTABLE 0, 1, \"zz\"", Err(ERR_FIELDINIT, "\"zz\"")},
      {"missing field by a key in a register",
       "GETGLOBAL 1, \"o\"\nLOADCONST 2, \"zz\"\nGETTABLE 0, 1, 2", Err(ERR_FIELDINIT, "\"zz\"")},
      {"missing method", "GETGLOBAL 1, \"o\"\nSELF 0, 1, \"zz\"", Nil()},
      {"no __index", "GETGLOBAL 1, \"p\"\nGETTABLE 0, 1, \"k\"", Err(ERR_FIELDINIT, "\"k\"")},
      {"no __index, a method", "GETGLOBAL 1, \"p\"\nSELF 0, 1, \"m\"", Nil()},
      {"__index given later",
       "GETGLOBAL 1, \"bare\"\nGETGLOBAL 2, \"class\"\nSETTABLE 1, \"__index\", 2\n"
       "GETGLOBAL 1, \"p\"\nGETTABLE 0, 1, \"k\"\nSELF 2, 1, \"m\"\nEQ 1, 2, \"method\"\n"
       "JUMP same\nLOADNUM 0, 0\nsame: ADD 0, 0, #0",
       Num(7)},
  };
  for (const Case& c : cases) check(c);
}

int setMeta(VmState* L) {
  VmSetMetatable(L, 1);
  return 1;
}
int quitRun(VmState*) {
  vmRun.quit = 1;
  return 0;
}
int hookCalls = 0;
void countingHook(VmState*, VmDebugInfo*, int*, int) { hookCalls++; }

// A script function in __index, read through GETTABLE with each kind of
// key: its first result lands in the instruction's register (nil when it
// returns none), its parameters are filled from the table and the key
// (extra ones nil, missing ones dropped), its frames nest as deep as a
// countdown needs (the stack grows under big frames), an error inside it
// is its own (with its line), endless recursion through it is refused
// with 1135, and the quit flag set inside it ends the whole run. The table
// is read once before the case, so that the case finds the handler ready
// to run, as a handler called often does; each case runs without hooks,
// with a return hook and with call and return hooks.
TEST_F(Interp, ScriptIndexHandlers) {
  setGlobalFunction("setmeta", setMeta);
  setGlobalFunction("quit", quitRun);
  // R1 = a table whose metatable's __index is the case's function h.
  // It is first read at the key "warm" (at #0 by the countdown).
  auto table = [](const char* warm) {
    return std::string(
               ".line 30\nNEWTABLE 1, 0, 0\nNEWTABLE 2, 0, 0\nCLOSURE 3, h\n"
               "SETTABLE 2, \"__index\", 3\nGETGLOBAL 3, \"setmeta\"\nMOVE 4, 1\nMOVE 5, 2\n"
               "CALL 3, 3, 1\nGETTABLE 0, 1, ") +
           warm + "\n";
  };
  // h(t, k) runs `then` when k is "bad", else returns k.
  auto onBad = [](const char* then) {
    return std::string(".params 2\n.line 20\nEQ 1, 1, \"bad\"\nJUMP bad\nRETURN 1, 2\nbad: ") +
           then;
  };
  struct HandlerCase {
    const char* name;
    std::string handler;  // the body of h
    const char* code;     // after the table is made
    Expect expect;
    int line;  // the error's line, when checked
  };
  const HandlerCase cases[] = {
      {"constant key, registers around kept", ".params 2\nRETURN 1, 2",
       "LOADNUM 5, 7\nGETTABLE 0, 1, #35\nADD 0, 0, 5", Num(42), 0},
      {"register key", ".params 2\nRETURN 1, 2", "LOADCONST 6, \"k\"\nGETTABLE 0, 1, 6", Str("k"),
       0},
      {"string constant key", ".params 2\nRETURN 1, 2", "GETTABLE 0, 1, \"s\"", Str("s"), 0},
      {"no result reads nil", ".params 2\nRETURN 0, 1", "GETTABLE 0, 1, \"k\"", Nil(), 0},
      {"first of two results", ".params 2\nLOADNUM 2, 3\nLOADNUM 3, 4\nRETURN 2, 3",
       "GETTABLE 0, 1, \"k\"", Num(3), 0},
      {"no parameters", ".params 0\nRETURN 1, 2", "GETTABLE 0, 1, \"k\"", Nil(), 0},
      {"a third parameter is nil", ".params 3\nRETURN 2, 2", "GETTABLE 0, 1, \"k\"", Nil(), 0},
      {"the table it was given", ".params 2\nRETURN 0, 2",
       "SETTABLE 1, \"tag\", \"own\"\nGETTABLE 0, 1, \"k\"\nGETTABLE 0, 0, \"tag\"", Str("own"), 0},
      {"through a table in __index", ".params 2\nRETURN 0, 2",
       "SETTABLE 1, \"tag\", \"last\"\nNEWTABLE 6, 0, 0\nNEWTABLE 7, 0, 0\n"
       "SETTABLE 7, \"__index\", 1\nGETGLOBAL 8, \"setmeta\"\nMOVE 9, 6\nMOVE 10, 7\n"
       "CALL 8, 3, 1\nGETTABLE 0, 6, \"k\"\nGETTABLE 0, 0, \"tag\"",
       Str("last"), 0},
      {"a countdown 150 deep with big frames",
       ".params 2\n.stack 250\nEQ 1, 1, #0\nJUMP zero\nSUB 2, 1, #1\nGETTABLE 3, 0, 2\n"
       "ADD 3, 3, #1\nRETURN 3, 2\nzero: LOADNUM 3, 0\nRETURN 3, 2",
       "GETTABLE 0, 1, #150", Num(150), 0},
      {"an error inside", onBad("ADD 2, 0, #1\nRETURN 2, 2"), "GETTABLE 0, 1, \"bad\"",
       Err(ERR_WRONGOP), 20},
      {"endless recursion", onBad("GETTABLE 2, 0, 1\nRETURN 2, 2"), "GETTABLE 0, 1, \"bad\"",
       Err(ERR_STACK), 0},
  };
  const int masks[] = {0, VM_MASK_RETURN, VM_MASK_CALL | VM_MASK_RETURN};
  for (int mask : masks) {
    SCOPED_TRACE(mask);
    VmSetHook(L, mask != 0 ? countingHook : nullptr, mask, 0);
    for (const HandlerCase& c : cases) {
      const bool countdown = c.expect.kind == Expect::NUMBER && c.expect.number == 150;
      std::string code =
          ".function h\n" + c.handler + "\n.end\n" + table(countdown ? "#0" : "\"warm\"") + c.code;
      check({c.name, code.c_str(), c.expect});
      if (c.line != 0) {
        EXPECT_EQ(vmErrorLocation.line, c.line) << c.name;
      }
      EXPECT_EQ(L->nCcalls, 0) << c.name;
      VmSetTop(L, 0);
    }
  }
  VmSetHook(L, nullptr, 0, 0);

  // The quit flag raised inside the handler: nothing more runs, not the
  // rest of the handler nor of its caller.
  std::string code = ".function h\n" + onBad("GETGLOBAL 2, \"quit\"\nCALL 2, 1, 1\nLOADNUM 2, 5") +
                     "\nRETURN 2, 2\n.end\n" + table("\"warm\"") +
                     "GETTABLE 0, 1, \"bad\"\nLOADNUM 0, 6";
  check({"quit inside", code.c_str(), Nil()});
  EXPECT_EQ(L->nCcalls, 0);
  vmRun.quit = 0;
}

// A traversal by ITERPREP / ITERLOOP with the built-in next over a table
// of an array part {5, 6, 7} and a hash part {x = 10}: the loop's
// variables get the key and the value (one result: the key alone; three:
// the third nil), a key the table lacks is refused with 1206, and a
// global next replaced by a script function is what the loop calls. Each
// case runs without hooks, with a return hook and with call and return
// hooks.
TEST_F(Interp, TraversalByNext) {
  const std::string table =
      ".stack 12\nLOADNUM 0, 0\nNEWTABLE 1, 2, 1\nLOADNUM 2, 5\nLOADNUM 3, 6\nLOADNUM 4, 7\n"
      "SETLIST 1, 2\nSETTABLE 1, \"x\", #10\nLOADNIL 2, 5\n";
  const Case cases[] = {
      {"keys and values", "ITERPREP 1, test\nbody: ADD 0, 0, 4\ntest: ITERLOOP 1, 1\nJUMP body",
       Num(28)},
      {"keys alone", "ITERPREP 1, test\nbody: ADD 0, 0, #1\ntest: ITERLOOP 1, 0\nJUMP body",
       Num(4)},
      {"a third result", "ITERPREP 1, test\nbody: MOVE 0, 5\ntest: ITERLOOP 1, 2\nJUMP body",
       Nil()},
      {"a key the table lacks",
       "ITERPREP 1, set\nbody: ADD 0, 0, 4\nset: LOADCONST 3, \"nokey\"\ntest: ITERLOOP 1, 1\n"
       "JUMP body",
       Err(ERR_INVNEXTKEY)},
      {"next replaced",
       ".function once\n.params 2\nEQ 1, 1, #0\nJUMP done\nLOADNUM 2, 0\nLOADNUM 3, 40\n"
       "RETURN 2, 3\ndone: RETURN 0, 1\n.end\n"
       "GETGLOBAL 9, \"next\"\nSETGLOBAL 9, \"kept\"\nCLOSURE 9, once\nSETGLOBAL 9, "
       "\"next\"\nLOADCONST 3, #-1\n"
       "ITERPREP 1, test\nbody: ADD 0, 0, 4\ntest: ITERLOOP 1, 1\nJUMP body\n"
       "GETGLOBAL 9, \"kept\"\nSETGLOBAL 9, \"next\"",
       Num(40)},
  };
  const int masks[] = {0, VM_MASK_RETURN, VM_MASK_CALL | VM_MASK_RETURN};
  for (int mask : masks) {
    SCOPED_TRACE(mask);
    VmSetHook(L, mask != 0 ? countingHook : nullptr, mask, 0);
    for (const Case& c : cases) {
      std::string code = table + c.code;
      check({c.name, code.c_str(), c.expect});
      VmSetTop(L, 0);
    }
  }
  VmSetHook(L, nullptr, 0, 0);
}

// Instructions the loader refuses, patched into a loaded function in place
// of its second instruction: opcodes 45 to 63 do nothing, and table sizes
// beyond the largest table are refused with 1207 instead of allocated.
TEST_F(Interp, PatchedInstructions) {
  struct Patch {
    Instruction word;
    ErrorCode status;
  };
  std::vector<Patch> patches;
  for (int op = 45; op < 64; op++)
    patches.push_back({static_cast<Instruction>(op) | 0x00FFFFC0u, 0});
  patches.push_back({CREATE_ABC(OP_NEWTABLE, 0, 511, 0), ERR_TABLEOVERFLOW});
  patches.push_back({CREATE_ABC(OP_NEWTABLE, 0, 0, 30), ERR_TABLEOVERFLOW});
  load("LOADNUM 0, 5\nLOADNUM 0, 6\nRETURN 0, 2");
  VmClosure* cl = static_cast<VmClosure*>(const_cast<void*>(VmToPointer(L, -1)));
  for (const Patch& p : patches) {
    SCOPED_TRACE(p.word);
    cl->l.p->code[1] = p.word;
    // Code is decoded once before it first runs: drop that form so
    // that the patched word is decoded anew.
    VmFreeBlock(L, cl->l.p->exec, size_t(cl->l.p->sizecode));
    cl->l.p->exec = nullptr;
    VmPushValue(L, -1);
    ASSERT_EQ(VmPCall(L, 0, 1, 0), p.status);
    if (p.status == 0) {
      EXPECT_EQ(VmToNumber(L, -1), 5);
      VmSetTop(L, -2);
    }
  }
}

// Every allocation of a script that builds tables, strings and closures is
// failed in turn: each failure must come back as 1000 from the protected
// call and leave the state usable and nothing leaked.
TEST_F(Interp, AllocationFailures) {
  const char* code =
      ".function f\n.upvalues 1\nGETUPVAL 0, 0\nRETURN 0, 2\n.end\n"
      "NEWTABLE 0, 3, 2\nLOADNUM 1, 1\nLOADCONST 2, \"two\"\nLOADNUM 3, 3\nSETLIST 0, 2\n"
      "LOADCONST 1, \"a\"\nLOADNUM 2, 42\nCONCAT 1, 1, 2\nSETTABLE 0, 1, 1\n"
      "CLOSURE 2, f\nMOVE 0, 1\nCALL 2, 1, 2\nRETURN 2, 2";
  load(code);
  bool succeeded = false;
  for (uint64_t n = 1; n < 200 && !succeeded; n++) {
    SCOPED_TRACE(n);
    VmPushValue(L, 1);
    VmSetAllocFailure(n, false);
    ErrorCode status = VmPCall(L, 0, 1, 0);
    bool failed = VmGetAllocFailureCount() > 0;
    VmSetAllocFailure(0, false);
    if (failed) {
      EXPECT_EQ(status, ERR_MEM);
      EXPECT_EQ(VmGetTop(L), 1);
    } else {
      ASSERT_EQ(status, 0);
      EXPECT_STREQ(VmToString(L, -1), "a42");
      succeeded = true;
      EXPECT_GT(n, 4u);  // the script does allocate
    }
    VmSetTop(L, 1);
  }
  EXPECT_TRUE(succeeded);
}

// Memory that runs out inside the VM (not in a command) is reported at the
// script's file and line, as a command's error is.
TEST_F(Interp, OutOfMemoryNamesTheScriptLine) {
  const struct {
    const char* name;
    const char* code;  // the allocation on line 3
  } cases[] = {
      {"table", ".line 2\nLOADNUM 1, 1\n.line 3\nNEWTABLE 0, 0, 0\n"},
      {"closure", ".function f\nRETURN 0, 1\n.end\n.line 2\nLOADNUM 1, 1\n.line 3\nCLOSURE 0, f\n"},
      {"doubled string", ".line 2\nLOADCONST 0, \"ab\"\nMOVE 1, 0\n.line 3\nCONCAT 0, 0, 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetPolicy();
    load(std::string(c.code) + "RETURN 0, 1\n");
    // A first run prepares the function, so that the second one allocates
    // nothing before line 3 (and the collection drops the first run's
    // string, which the second would find again).
    VmPushValue(L, 1);
    ASSERT_EQ(VmPCall(L, 0, 0, 0), ERR_NONE);
    VmCollectGarbage(L);
    VmSetAllocFailure(1, true);
    ErrorCode status = VmPCall(L, 0, 0, 0);
    VmSetAllocFailure(0, false);
    EXPECT_EQ(status, ERR_MEM);
    EXPECT_STREQ(vmErrorLocation.file, "test");
    EXPECT_EQ(vmErrorLocation.line, 3);
    VmSetTop(L, 0);
  }
}

// Seeded random arithmetic against a plain reference: operands biased to
// the edges of the 32-bit conversions. A failure prints the iteration.
double refBits(double d) {
  if (d > 0)
    return d >= 18446744073709551616.0
               ? 4294967295.0
               : static_cast<double>(static_cast<uint64_t>(d) & 0xFFFFFFFFu);
  double t = d <= -2147483648.0 ? -2147483648.0 : std::trunc(d);
  return static_cast<double>(static_cast<uint32_t>(static_cast<int32_t>(t)));
}

double refInt(double d) {
  if (d >= 2147483647.0) return 2147483647.0;
  if (d <= -2147483648.0) return -2147483648.0;
  return std::trunc(d);
}

TEST_F(Interp, RandomArithmeticMatchesReference) {
  const double edges[] = {0,
                          -0.0,
                          1,
                          -1,
                          2,
                          0.5,
                          -0.5,
                          7,
                          -7,
                          31,
                          32,
                          33,
                          2147483647.0,
                          -2147483648.0,
                          2147483648.0,
                          -2147483649.0,
                          4294967295.0,
                          4294967296.0,
                          1e20,
                          -1e20,
                          3.75,
                          -3.75};
  const char* ops[] = {"ADD", "SUB", "MUL",   "INTDIV", "MOD",
                       "SHL", "SHR", "BITOR", "BITAND", "BITXOR"};
  for (uint32_t iter = 0; iter < 300; iter++) {
    uint32_t seed = iter * 2654435761u + 12345u;
    auto next = [&seed]() { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    double x = edges[next() % (sizeof edges / sizeof edges[0])];
    double y = edges[next() % (sizeof edges / sizeof edges[0])];
    if (next() % 4 == 0) x = static_cast<double>(static_cast<int32_t>(next())) / 16;
    int op = static_cast<int>(next() % (sizeof ops / sizeof ops[0]));
    bool divides = op == 3 || op == 4;
    double expect = 0;
    ErrorCode expectStatus = 0;
    uint32_t bx = static_cast<uint32_t>(refBits(x)), by = static_cast<uint32_t>(refBits(y));
    int shift = static_cast<int>(refInt(y)) & 31;
    switch (op) {
      case 0:
        expect = x + y;
        break;
      case 1:
        expect = x - y;
        break;
      case 2:
        expect = x * y;
        break;
      case 5:
        expect = static_cast<uint32_t>(bx << shift);
        break;
      case 6:
        expect = bx >> shift;
        break;
      case 7:
        expect = bx | by;
        break;
      case 8:
        expect = bx & by;
        break;
      case 9:
        expect = bx ^ by;
        break;
      default:
        if (refInt(y) == 0) {
          expectStatus = ERR_ZERODIVISION;
        } else {
          long double a = refInt(x), b = refInt(y);
          long double q = a / b;
          q = q < 0 ? std::ceil(q) : std::floor(q);
          expect = static_cast<double>(op == 3 ? q : a - q * b);
        }
    }
    char text[200];
    std::snprintf(text, sizeof text,
                  "LOADCONST 1, #%.17g\nLOADCONST 2, #%.17g\n%s 0, 1, 2\nRETURN 0, 2", x, y,
                  ops[op]);
    ErrorCode status = run(text, 1);
    ASSERT_EQ(status, expectStatus) << "iteration " << iter << ": " << text;
    if (status == 0) {
      EXPECT_EQ(VmToNumber(L, -1), expect) << "iteration " << iter << ": " << text;
    }
    VmSetTop(L, 0);
    if (!divides) continue;
    // The same with the divisor as a constant, which has a route of its own.
    std::snprintf(text, sizeof text, "LOADCONST 1, #%.17g\n%s 0, 1, #%.17g\nRETURN 0, 2", x,
                  ops[op], y);
    status = run(text, 1);
    ASSERT_EQ(status, expectStatus) << "iteration " << iter << ": " << text;
    if (status == 0) {
      EXPECT_EQ(VmToNumber(L, -1), expect) << "iteration " << iter << ": " << text;
    }
    VmSetTop(L, 0);
  }
}

// Remainders by constant divisors against the same divisors in a
// register: every sign, the ends of the 32-bit range, divisors that
// truncate, and 1 and -1, which divide everything.
TEST_F(Interp, RemainderByAConstantMatchesTheRegisterForm) {
  const double dividends[] = {0,
                              1,
                              -1,
                              7,
                              -7,
                              599,
                              600,
                              -600,
                              601,
                              123456789,
                              -123456789,
                              2147483647.0,
                              -2147483647.0,
                              -2147483648.0,
                              4294967295.0,
                              5.9,
                              -5.9};
  const double divisors[] = {1,
                             -1,
                             2,
                             -2,
                             3,
                             7,
                             -7,
                             64,
                             600,
                             1000003,
                             2147483647.0,
                             -2147483647.0,
                             -2147483648.0,
                             2.5,
                             -3.99,
                             4294967298.0};
  for (double x : dividends) {
    for (double y : divisors) {
      char registerForm[160], constantForm[160];
      std::snprintf(registerForm, sizeof registerForm,
                    "LOADCONST 1, #%.17g\nLOADCONST 2, #%.17g\nMOD 0, 1, 2\nRETURN 0, 2", x, y);
      std::snprintf(constantForm, sizeof constantForm,
                    "LOADCONST 1, #%.17g\nMOD 0, 1, #%.17g\nRETURN 0, 2", x, y);
      ASSERT_EQ(run(registerForm, 1), 0) << registerForm;
      double expect = VmToNumber(L, -1);
      VmSetTop(L, 0);
      ASSERT_EQ(run(constantForm, 1), 0) << constantForm;
      EXPECT_EQ(VmToNumber(L, -1), expect) << constantForm;
      EXPECT_EQ(std::signbit(VmToNumber(L, -1)), std::signbit(expect)) << constantForm;
      VmSetTop(L, 0);
    }
  }
}

}  // namespace

// Numbers become text as "%.14g" does it; whole numbers below 10^14 take a
// shortcut that must give the same bytes, so edges and a seeded spread of
// magnitudes (whole and fractional) are compared with the C library.
TEST(NumberText, MatchesTheFormat) {
  std::vector<double> values = {0,
                                -0.0,
                                1,
                                -1,
                                9,
                                10,
                                99999999999999.0,
                                -99999999999999.0,
                                1e14,
                                -1e14,
                                123456789012345.0,
                                9007199254740992.0,
                                0.5,
                                -2.5,
                                1e-5,
                                2147483648.0,
                                -2147483649.0,
                                INFINITY,
                                -INFINITY,
                                NAN};
  for (uint32_t i = 0; i < 2000; i++) {
    uint32_t seed = i * 2654435761u + 7u;
    auto next = [&seed]() { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    double magnitude = std::pow(10.0, static_cast<double>(next() % 17));
    double v = std::floor(magnitude * (next() % 1000000) / 1000000.0);
    if (next() % 2) v = -v;
    if (next() % 5 == 0) v += 0.25;
    values.push_back(v);
  }
  for (double v : values) {
    char expect[64], got[64];
    std::snprintf(expect, sizeof expect, "%.14g", v);
    int n = VmNumberToText(v, got);
    EXPECT_STREQ(got, expect) << v;
    EXPECT_EQ(n, static_cast<int>(std::strlen(expect))) << v;
  }
}

// A concatenation's result is the one interned string of its bytes: a key
// stored under the whole text is found through the joined parts, short,
// long (past the sampled hash) and very long (whose record takes the
// concatenation buffer over), with a number among the parts.
TEST_F(Interp, JoinedTextIsTheInternedString) {
  const size_t lengths[] = {3, 40, 5000};
  for (size_t len : lengths) {
    SCOPED_TRACE(len);
    std::string head(len, 'q');
    for (size_t i = 0; i < len; i += 7) head[i] = static_cast<char>('a' + i % 26);
    std::string code =
        "NEWTABLE 1, 0, 2\nSETTABLE 1, \"" + head + "42tail\", #7\n" + "LOADCONST 2, \"" + head +
        "\"\nLOADNUM 3, 42\nLOADCONST 4, \"tail\"\nCONCAT 2, 2, 4\nGETTABLE 0, 1, 2\n" +
        "CONCAT 5, 2, 3\nRETURN 0, 2\n";
    ASSERT_EQ(run(code, 1), 0);
    EXPECT_EQ(VmToNumber(L, -1), 7);
  }
}

namespace {

// Records every hook event as "<frame depth>@<instruction index>:<line>"
// (count events as "count@<index>"), the depth counted from the first
// event's call record.
std::vector<std::string> traced;
int tracedBase = -1;
void recordingHook(VmState* L, VmDebugInfo* ar, int*, int line) {
  if (tracedBase < 0) tracedBase = ar->i_ci;
  VmCallInfo* ci = L->base_ci + ar->i_ci;
  int pc = VmCurrentPc(L, ci);
  if (ar->event == VM_HOOK_COUNT)
    traced.push_back("count@" + std::to_string(pc));
  else if (ar->event == VM_HOOK_LINE)
    traced.push_back(std::to_string(ar->i_ci - tracedBase) + "@" + std::to_string(pc) + ":" +
                     std::to_string(line));
}

int armGate(VmState*) {
  vmEventPollGate.store(1);
  return 0;
}

int installLineHook(VmState* L) {
  VmSetHook(L, recordingHook, VM_MASK_LINE, 0);
  return 0;
}

}  // namespace

class LineHooks : public InterpFixture {};

TEST_F(LineHooks, FireOnExactlyTheRightInstructions) {
  setGlobalFunction("sethook", installLineHook);
  setGlobalFunction("setmeta", setMeta);
  struct Case {
    const char* name;
    int mask;  // installed before the run (0: the script installs it)
    int count;
    const char* code;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"new lines only",
       VM_MASK_LINE,
       0,
       ".line 1\nLOADNUM 0, 1\nLOADNUM 1, 2\n.line 2\nADD 0, 0, 1\n.line 2\nMOVE 1, 0\n.line "
       "3\nRETURN 0, 2",
       {"0@0:1", "0@2:2", "0@4:3"}},
      {"forward jump onto another run of the same line",
       VM_MASK_LINE,
       0,
       ".line 5\nLOADNUM 0, 1\nJUMP skip\n.line 6\nLOADNUM 0, 2\n.line 5\nskip: RETURN 0, 2",
       {"0@0:5"}},
      {"forward jump onto a new line",
       VM_MASK_LINE,
       0,
       ".line 5\nLOADNUM 0, 1\nJUMP skip\nLOADNUM 0, 2\n.line 6\nskip: RETURN 0, 2",
       {"0@0:5", "0@3:6"}},
      {"backward jump within one line",
       VM_MASK_LINE,
       0,
       ".line 1\nLOADNUM 0, 0\nLOADNUM 1, 3\n.line 2\nloop: ADD 0, 0, #1\nLT 1, 0, 1\nJUMP loop\n"
       ".line 3\nRETURN 0, 2",
       {"0@0:1", "0@2:2", "0@2:2", "0@2:2", "0@5:3"}},
      {"counting loop on one line",
       VM_MASK_LINE,
       0,
       ".line 1\nLOADNUM 0, 0\nLOADNUM 1, 0\nLOADNUM 2, 2\nLOADNUM 3, 1\nJUMP test\n"
       "body: ADD 0, 0, 1\ntest: FORLOOP 1, body\nRETURN 0, 2",
       {"0@0:1", "0@5:1", "0@5:1"}},
      {"first instruction of a called frame, then back in the caller's line",
       VM_MASK_LINE,
       0,
       ".function f\n.line 7\nLOADNUM 0, 1\nRETURN 0, 1\n.end\n"
       ".line 7\nCLOSURE 0, f\nCALL 0, 1, 1\nLOADNUM 0, 1\n.line 8\nRETURN 0, 2",
       {"0@0:7", "1@0:7", "0@3:8"}},
      {"back in the caller on a new line",
       VM_MASK_LINE,
       0,
       ".function f\n.line 7\nRETURN 0, 1\n.end\n"
       ".line 7\nCLOSURE 0, f\nCALL 0, 1, 1\n.line 8\nLOADNUM 0, 1\nRETURN 0, 2",
       {"0@0:7", "1@0:7", "0@2:8"}},
      {"first instruction of a frame entered by a tail call, then back in the caller",
       VM_MASK_LINE,
       0,
       ".function g\n.line 9\nLOADNUM 0, 1\nRETURN 0, 2\n.end\n"
       ".function f\n.line 8\nGETGLOBAL 0, \"g\"\nTAILCALL 0, 1, 0\nRETURN 0, 0\n.end\n"
       ".line 7\nCLOSURE 0, g\nSETGLOBAL 0, \"g\"\nCLOSURE 0, f\nCALL 0, 1, 2\n.line 10\n"
       "RETURN 0, 2",
       {"0@0:7", "1@0:8", "1@0:9", "0@4:10"}},
      {"a script __index handler's first line, once through the general call and once run "
       "in the loop, then back in the caller's line",
       VM_MASK_LINE,
       0,
       ".function h\n.params 2\n.line 7\nLOADNUM 0, 1\nRETURN 0, 2\n.end\n"
       ".line 5\nNEWTABLE 0, 0, 0\nNEWTABLE 1, 0, 0\nCLOSURE 2, h\nSETTABLE 1, \"__index\", 2\n"
       "GETGLOBAL 2, \"setmeta\"\nMOVE 3, 0\nMOVE 4, 1\nCALL 2, 3, 1\nGETTABLE 1, 0, \"k\"\n"
       "GETTABLE 1, 0, \"k\"\nLOADNUM 0, 1\n.line 6\nRETURN 0, 2",
       {"0@0:5", "1@0:7", "1@0:7", "0@11:6"}},
      {"hook installed by a command mid-frame",
       0,
       0,
       ".line 1\nGETGLOBAL 0, \"sethook\"\nCALL 0, 1, 1\nLOADNUM 0, 4\n.line 2\nRETURN 0, 2",
       {"0@2:1", "0@3:2"}},
      {"count hooks count every instruction beside line hooks",
       VM_MASK_LINE | VM_MASK_COUNT,
       3,
       ".line 1\nLOADNUM 0, 1\nLOADNUM 1, 2\n.line 2\nADD 0, 0, 1\n.line 2\nMOVE 1, 0\n.line "
       "3\nRETURN 0, 2",
       {"0@0:1", "count@2", "0@3:2", "0@4:3"}},
      {"count hooks stop at an item read at a key just counted",
       VM_MASK_COUNT,
       1,
       "NEWTABLE 5, 0, 0\nSETTABLE 5, #0, #7\nLOADNUM 1, 1\nSUB 2, 1, #1\nGETTABLE 0, 5, 2\n"
       "RETURN 0, 2",
       {"count@0", "count@1", "count@2", "count@3", "count@4", "count@5"}},
      {"count hooks stop at the loop step after a sum",
       VM_MASK_COUNT,
       1,
       "LOADNUM 0, 0\nLOADNUM 1, 0\nLOADNUM 2, 2\nLOADNUM 3, 1\nJUMP test\n"
       "body: ADD 0, 0, 1\ntest: FORLOOP 1, body\nRETURN 0, 2",
       {"count@0", "count@1", "count@2", "count@3", "count@4", "count@6", "count@5", "count@6",
        "count@5", "count@6", "count@7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    traced.clear();
    tracedBase = -1;
    VmSetHook(L, c.mask != 0 ? recordingHook : nullptr, c.mask, c.count);
    int top = VmGetTop(L);
    ErrorCode status = run(c.code);
    VmSetHook(L, nullptr, 0, 0);
    VmSetTop(L, top);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(traced, c.events);
  }
}

// A hook that marks its run in the global "seen".
void markingHook(VmState* L, VmDebugInfo*, int*, int) {
  VmPushString(L, "seen");
  VmPushNumber(L, 1);
  VmSetTable(L, VM_GLOBALS_INDEX);
}

namespace {

// Lets the gate opener know that the script is about to enter its loop.
std::mutex loopMutex;
std::condition_variable loopCondition;
bool loopEntered = false;
int enteringLoop(VmState*) {
  {
    std::lock_guard<std::mutex> lock(loopMutex);
    loopEntered = true;
  }
  loopCondition.notify_one();
  return 0;
}

}  // namespace

// A gate opened by another thread while a script loops without leaving the
// interpreter (no command, no metamethod) still reaches the hook: the loop
// ends as soon as the hook has marked "seen", long before its own count.
// The run takes place in a child process, so that a gate that never reaches
// the loop fails the test after a time-out instead of leaving it running.
TEST_F(LineHooks, GateOpenedByAnotherThreadReachesABusyLoop) {
  const char* code =
      ".line 1\nGETGLOBAL 0, \"enteringloop\"\nCALL 0, 1, 1\nLOADNUM 0, 0\nLOADNUM 1, 0\n"
      "LOADCONST 2, #2000000000\nLOADNUM 3, 1\nJUMP test\n"
      "body: GETGLOBAL 4, \"seen\"\nEQ 1, 4, #1\nJUMP done\ntest: FORLOOP 1, body\nRETURN 0, 2\n"
      "done: LOADNUM 0, 1\nRETURN 0, 2";
  VmPushNumber(L, 0);
  setGlobal("seen");  // present, so that reading it stays in the interpreter
  setGlobalFunction("enteringloop", enteringLoop);
  vmEventPollGate.store(0);
  VmSetGatedHook(L, markingHook);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::thread opener([] {
      std::unique_lock<std::mutex> lock(loopMutex);
      loopCondition.wait_for(lock, std::chrono::seconds(10), [] { return loopEntered; });
      vmEventPollGate.store(1, std::memory_order_relaxed);
    });
    ErrorCode status = run(code, 1);
    opener.join();
    _exit(status != 0 ? 1 : VmToNumber(L, -1) != 1 ? 2 : 0);
  }
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 1000 && done == 0; i++) {
    done = waitpid(child, &status, WNOHANG);
    if (done == 0) usleep(10000);
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  VmSetHook(L, nullptr, 0, 0);
  ASSERT_NE(done, 0) << "the loop still ran after 10 s: the open gate never reached it";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the run failed, 2: the loop ran to its count";
}

// A gated hook is absent until its gate opens, then runs once, at the next
// instruction, and closes the gate.
TEST_F(LineHooks, GatedHooksRunOnceAtTheInstructionAfterTheGateOpens) {
  setGlobalFunction("arm", armGate);
  const char* loop =
      ".line 1\nLOADNUM 0, 0\nLOADNUM 1, 3\n.line 2\nloop: ADD 0, 0, #1\nLT 1, 0, 1\nJUMP loop\n"
      ".line 3\nRETURN 0, 2";
  struct Case {
    const char* name;
    uint8_t armedBefore;
    const char* code;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"closed gate: no line events", 0, loop, {}},
      {"open before the run: the first instruction only", 1, loop, {"0@0:1"}},
      {"opened by a command: the instruction after the call",
       0,
       ".line 1\nGETGLOBAL 0, \"arm\"\nCALL 0, 1, 1\n.line 2\nLOADNUM 0, 4\nLOADNUM 1, 4\n.line "
       "3\nRETURN 0, 2",
       {"0@2:2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    traced.clear();
    tracedBase = -1;
    vmEventPollGate.store(c.armedBefore);
    VmSetGatedHook(L, recordingHook);
    int top = VmGetTop(L);
    ErrorCode status = run(c.code);
    VmSetHook(L, nullptr, 0, 0);
    VmSetTop(L, top);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(traced, c.events);
    EXPECT_EQ(vmEventPollGate.load(), 0);
  }
}
