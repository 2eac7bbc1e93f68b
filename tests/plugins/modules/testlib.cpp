// Test plug-in "testlib" (version 1.9): a library of three commands and two
// constants, with a library initialiser and a RequirePlugin entry whose
// calls the tests can count. RequireTags() tells the named tags that
// RequirePlugin got: "name=value" for each in the order of their names, a
// text in double quotes, one space between them.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "plugins/qmplugin.h"

namespace {

const PluginHostApi* host = nullptr;
int initCalls = 0;
int requireCalls = 0;
std::string requireTags;

// PlugAdd(a, b) -> a + b
int plugAdd(VmState* L) {
  double a = host->vm->toNumber(L, 1);
  double b = host->vm->toNumber(L, 2);
  host->vm->pushNumber(L, a + b);
  return 1;
}

// PlugInits() -> how often InitLibrary ran
int plugInits(VmState* L) {
  host->vm->pushNumber(L, initCalls);
  return 1;
}

// PlugFail() -> fails with error 1055
int plugFail(VmState*) { return 1055; }

int plugRequireTags(VmState* L) {
  host->vm->pushString(L, requireTags.c_str());
  return 1;
}

const QmCommandEntry COMMANDS[] = {{"PlugAdd", plugAdd},     {"RequireTags", plugRequireTags},
                                   {"PlugInits", plugInits}, {"PlugFail", plugFail},
                                   {"NoFunction", nullptr},  {nullptr, nullptr}};
const QmConstantEntry CONSTANTS[] = {
    {"TESTLIB_ANSWER", nullptr, 42}, {"TESTLIB_NAME", "forty-two", 0}, {nullptr, nullptr, 0}};

}  // namespace

extern "C" {

int InitPlugin(PluginBase* base, const PluginHostApi* api, const char*) {
  host = api;
  base->capabilities = PLUGINCAPS_LIBRARY | PLUGINCAPS_REQUIRE;
  base->version = 1;
  base->revision = 9;
  base->moduleName = "TestLib";
  base->text = "Test library";
  return 1;
}

void ClosePlugin() {}

const char* GetBaseTable() { return nullptr; }
const QmCommandEntry* GetCommands() { return COMMANDS; }
const QmConstantEntry* GetConstants() { return CONSTANTS; }
int32_t InitLibrary(VmState*) {
  initCalls++;
  return 0;
}
void FreeLibrary(VmState*) {}

int32_t RequirePlugin(VmState*, int32_t, int32_t, uint32_t, const QmTagItem* tags) {
  requireCalls++;
  std::vector<std::string> named;
  for (const QmTagItem* t = tags; t && t->tag; t++) {
    if (t->tag != QM_REQUIRETAG_LIST) continue;
    for (auto* n = reinterpret_cast<const QmRequireTag*>(t->data); n->name; n++) {
      char number[32];
      std::snprintf(number, sizeof number, "%g", n->number);
      named.push_back(std::string(n->name) + '=' +
                      (n->text ? '"' + std::string(n->text) + '"' : std::string(number)));
    }
  }
  std::sort(named.begin(), named.end());
  requireTags.clear();
  for (const std::string& tag : named) requireTags += (requireTags.empty() ? "" : " ") + tag;
  return 0;
}

int TestRequireCalls() { return requireCalls; }

}  // extern "C"
