// Calls written as a script writes them, for tests that make the calls a
// newcomer makes from the reference's words: `Name(1, "text", #CONSTANT,
// {key = value, value}, Nil, True, global, ?)`, parsed into a command name
// and its arguments, and pushed onto a VM's stack.
#pragma once

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace scriptcall {

// One argument of a call: a number, a text, Nil, a #constant, a table of
// fields (key = value) or a list (values from index 0), a global's value
// (a bare name), or "?", the switch value under test.
struct Arg {
  enum Kind { NUMBER, TEXT, NIL, CONSTANT, TABLE, SWITCH, GLOBAL } kind = NIL;
  double number = 0;
  std::string text;
  std::vector<Arg> keys, values;  // a table's fields
};

struct Call {
  std::string name;
  std::vector<Arg> args;
};

class CallParser {
 public:
  explicit CallParser(const std::string& text) : s_(text) {}

  bool Parse(Call* call) {
    skip();
    call->name = word();
    if (call->name.empty() || !take('(')) return false;
    skip();
    if (take(')')) return end();
    do {
      Arg a;
      if (!value(&a)) return false;
      call->args.push_back(a);
    } while (take(','));
    return take(')') && end();
  }

 private:
  void skip() {
    while (i_ < s_.size() && s_[i_] == ' ') ++i_;
  }
  bool take(char c) {
    skip();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool end() {
    skip();
    return i_ == s_.size();
  }
  std::string word() {
    std::string w;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_'))
      w += s_[i_++];
    return w;
  }
  bool value(Arg* a) {
    skip();
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '?') {
      ++i_;
      a->kind = Arg::SWITCH;
      return true;
    }
    if (c == '"') {
      a->kind = Arg::TEXT;
      for (++i_; i_ < s_.size() && s_[i_] != '"'; ++i_) a->text += s_[i_];
      return take('"');
    }
    if (c == '#') {
      ++i_;
      a->kind = Arg::CONSTANT;
      a->text = word();
      return !a->text.empty();
    }
    if (c == '{') {
      ++i_;
      a->kind = Arg::TABLE;
      if (take('}')) return true;
      double index = 0;
      do {
        skip();
        size_t mark = i_;
        std::string key = word();
        Arg k, v;
        if (!key.empty() && take('=')) {
          k.kind = Arg::TEXT;
          k.text = key;
        } else {
          i_ = mark;
          k.kind = Arg::NUMBER;
          k.number = index++;
        }
        if (!value(&v)) return false;
        a->keys.push_back(k);
        a->values.push_back(v);
      } while (take(','));
      return take('}');
    }
    if (c == '$') {
      ++i_;
      a->kind = Arg::NUMBER;
      a->number = static_cast<double>(std::stoul(word(), nullptr, 16));
      return true;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.') {
      size_t used = 0;
      a->number = std::stod(s_.substr(i_), &used);
      i_ += used;
      a->kind = Arg::NUMBER;
      return true;
    }
    std::string w = word();
    if (w == "Nil") return a->kind = Arg::NIL, true;
    if (w == "True" || w == "False") {
      a->kind = Arg::NUMBER;
      a->number = w == "True";
      return true;
    }
    a->kind = Arg::GLOBAL;
    a->text = w;
    return !w.empty();
  }

  const std::string& s_;
  size_t i_ = 0;
};

// Pushes the argument; "?" is pushed by pushValue. A constant that this
// VM does not have is pushed as nil and makes *unknown its name.
inline void PushArg(VmState* L, const Arg& a, const std::function<void(VmState*)>& pushValue,
                    std::string* unknown = nullptr) {
  switch (a.kind) {
    case Arg::NUMBER:
      VmPushNumber(L, a.number);
      return;
    case Arg::TEXT:
      VmPushString(L, a.text.c_str());
      return;
    case Arg::NIL:
      VmPushNil(L);
      return;
    case Arg::CONSTANT: {
      const char* text = nullptr;
      double number = 0;
      if (!VmFindConstant(L, a.text.c_str(), &text, &number)) {
        if (unknown) *unknown = a.text;
        VmPushNil(L);
      } else if (text) {
        VmPushString(L, text);
      } else {
        VmPushNumber(L, number);
      }
      return;
    }
    case Arg::TABLE:
      VmNewTable(L);
      for (size_t i = 0; i < a.keys.size(); ++i) {
        PushArg(L, a.keys[i], pushValue, unknown);
        PushArg(L, a.values[i], pushValue, unknown);
        VmSetTable(L, -3);
      }
      return;
    case Arg::SWITCH:
      pushValue(L);
      return;
    case Arg::GLOBAL:
      VmPushString(L, a.text.c_str());
      VmGetTable(L, VM_GLOBALS_INDEX);
      return;
  }
}

}  // namespace scriptcall
