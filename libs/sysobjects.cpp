// The system library's plug-in commands and its generic access to every
// library's objects through the runtime's object registry: existence,
// listing, the type of a handle, and the named data items that scripts
// attach to objects.
#include <cstring>
#include <vector>

#include "display/display.h"
#include "engine/engine.h"
#include "libs/libs.h"
#include "libs/libs_private.h"
#include "plugins/plugins.h"
#include "runtime/runtime.h"

namespace {

constexpr const char* PLUGIN_SUFFIX = ".qmp";

// The name without a trailing ".qmp" (any case), at most size-1 bytes.
void moduleNameOf(const char* name, char* out, size_t size) {
  StrCopyBounded(out, size, name);
  size_t n = std::strlen(out);
  // Matching ignores case and needs at least four bytes. For example, "Tiles.QMP" becomes "Tiles",
  // while "qmp" stays as it is. The copy is cut to size-1 bytes before the suffix is checked.
  if (n >= 4 && CompareNoCase(out + n - 4, PLUGIN_SUFFIX) == 0) out[n - 4] = '\0';
}

const PluginEntry* findPlugin(const char* name) {
  char wanted[PLUGIN_MODULE_NAME_SIZE];
  moduleNameOf(name, wanted, sizeof wanted);
  // Names compare without regard to case against the plug-in list, after the suffix is removed
  // from the wanted name.
  for (const PluginEntry* e = GetPluginList(); e; e = e->next)
    if (CompareNoCase(e->moduleName, wanted) == 0) return e;
  return nullptr;
}

// A plug-in's text in the run's text mode: outside UTF-8 mode valid UTF-8
// becomes Latin-1; in UTF-8 mode a text that is not UTF-8 is taken as
// Latin-1 and converted.
void setPluginText(VmState* L, const char* key, const char* text) {
  if (text == nullptr) text = "";
  int invalid = 0;
  // invalid is set by the validation. There are four cases: valid UTF-8 outside UTF-8 mode and
  // invalid text in UTF-8 mode are converted, the other two go out as they are. OwnedMemory frees
  // the converted copy after the field is set, and a null conversion falls back to the original
  // text.
  Utf8ValidateString(text, &invalid);
  char* converted = nullptr;
  if (!unicodeUtf8Mode && !invalid)
    converted = Utf8ToLatin1Dup(text);
  else if (unicodeUtf8Mode && invalid)
    converted = Latin1ToUtf8Dup(text);
  OwnedMemory<char> owned(converted);
  SetTableFieldString(L, key, converted != nullptr ? converted : text);
}

// ---- Plug-ins ----------------------------------------------------------------------------------

int cmdHavePlugin(VmState* L) {
  CheckArgCount(L, 1, 3, 0, 0);
  const char* name = VmCheckString(L, 1, nullptr);
  int32_t version = VmOptInteger(L, 2, 0);
  int32_t revision = VmOptInteger(L, 3, 0);
  const PluginEntry* e = findPlugin(name);
  // A listed plug-in that is not loaded (no handle) reports 1 and 0. A loaded one reports 1 and 1
  // only if it is new enough, otherwise 0 and 0. For example, loaded version 3 revision 2 asked
  // for 3 and 5 gives 0 and 0, while asked for 2 and 9 gives 1 and 1.
  int there = 0, loaded = 0;
  if (e != nullptr) {
    there = 1;
    if (e->handle != nullptr) {
      const PluginBase* base = GetPluginBase(e->handle);
      bool newEnough =
          base->version > version || (base->version == version && base->revision >= revision);
      there = newEnough ? 1 : 0;
      loaded = newEnough ? 1 : 0;
    }
  }
  VmPushNumber(L, there);
  VmPushNumber(L, loaded);
  return 2;
}

int cmdLoadPlugin(VmState* L) {
  CheckArgCount(L, 1, 2, 6, 0);
  const char* name = VmCheckString(L, 1, nullptr);
  int32_t version = 0, revision = 0;
  uint32_t flags = 0;
  if (VmType(L, 2) == VM_TYPE_TABLE) {
    int found = 0;
    GetTableFieldInt(L, 2, "version", &version, &found);
    GetTableFieldInt(L, 2, "revision", &revision, &found);
    int32_t skip = 0;
    GetTableFieldFlag(L, 2, "skiprequire", &skip, &found);
    // Only a "skiprequire" flag that is present and true sets bit 1 of the load flags.
    if (found && skip) flags |= 1;
  }
  const PluginEntry* e = findPlugin(name);
  if (e != nullptr && e->handle != nullptr) {
    char text[PLUGIN_MODULE_NAME_SIZE + 8];
    // The name is cut to PLUGIN_MODULE_NAME_SIZE - 1 bytes, so adding ".qmp" and the terminator
    // fits in the eight spare bytes of text.
    moduleNameOf(name, text, PLUGIN_MODULE_NAME_SIZE);
    std::strcat(text, PLUGIN_SUFFIX);
    SetErrorArgString(text);
    return ERR_PLUGINDOUBLET;
  }
  // The table's further fields with a text or a number go to the
  // plug-in's RequirePlugin as its named tags (the table holds the texts
  // while the plug-in loads).
  std::vector<RequireTag> tags;
  if (VmType(L, 2) == VM_TYPE_TABLE) {
    VmPushNil(L);
    // VmNext walks the table's key/value pairs. Each value is popped with VmSetTop(L, -2), which
    // leaves the key for the next step. Keys that are not texts, values of other types and the
    // three option fields are skipped.
    while (VmNext(L, 2)) {
      const int valueType = VmType(L, -1);
      if (VmType(L, -2) == VM_TYPE_STRING &&
          (valueType == VM_TYPE_STRING || valueType == VM_TYPE_NUMBER)) {
        const char* key = VmToString(L, -2);
        if (std::strcmp(key, "version") != 0 && std::strcmp(key, "revision") != 0 &&
            std::strcmp(key, "skiprequire") != 0)
          tags.push_back({key, valueType == VM_TYPE_STRING ? VmToString(L, -1) : nullptr,
                          valueType == VM_TYPE_NUMBER ? VmToNumber(L, -1) : 0});
      }
      VmSetTop(L, -2);
    }
  }
  const size_t count = tags.size();
  // The tag array ends with a null entry. When no tags were collected, 0 is passed instead of the
  // array's address.
  tags.push_back({nullptr, nullptr, 0});
  return LoadPluginFile(L, name, version, revision, flags,
                        count ? reinterpret_cast<uintptr_t>(tags.data()) : 0, count);
}

int setPluginDisabled(VmState* L, int32_t disabled) {
  CheckArgCount(L, 1, 1, 0, 0);
  const char* name = VmCheckString(L, 1, nullptr);
  const PluginEntry* e = findPlugin(name);
  // An unknown or unloaded plug-in is reported by its name without the suffix. For a loaded one,
  // only its disabled field changes.
  if (e == nullptr || e->handle == nullptr) {
    char text[PLUGIN_MODULE_NAME_SIZE];
    moduleNameOf(name, text, sizeof text);
    SetErrorArgString(text);
    return ERR_FINDPLUGIN;
  }
  GetPluginBase(e->handle)->disabled = disabled;
  return 0;
}

int cmdEnablePlugin(VmState* L) { return setPluginDisabled(L, 0); }
int cmdDisablePlugin(VmState* L) { return setPluginDisabled(L, 1); }

int cmdGetPlugins(VmState* L) {
  CheckArgCount(L, 0, 0, 0, 0);
  ErrorCode error = PushPluginInfoList(L);
  return error ? error : 1;
}

// ---- Objects ---------------------------------------------------------------------------------

// Whether a script finds the record of the list's entry.
bool shown(const ObjectTypeEntry* t, const ObjectHead* h) { return !t->hidden || !t->hidden(h); }

// Calls visit for each registered object that scripts find until it
// answers true.
template <typename Visit>
ObjectHead* findObject(Visit visit) {
  for (const ObjectTypeEntry* t = GetObjectTypeList(); t; t = t->next) {
    if (t->list == nullptr) continue;
    for (ObjectHead* h = *t->list; h; h = h->next)
      if (shown(t, h) && visit(h)) return h;
  }
  return nullptr;
}

bool sameId(const ObjectHead* h, ObjectId id) {
  // Records with an automatic identifier match by that pointer alone. Records without one match by
  // number, and only when the wanted identifier has no pointer either.
  return id.autoId != nullptr ? h->autoId == id.autoId
                              : (h->autoId == nullptr && h->number == id.number);
}

int cmdHaveObject(VmState* L) {
  CheckArgCount(L, 2, 2, 0, 0);
  int32_t type = VmCheckInteger(L, 1);
  ObjectId id = GetObjectIdArg(L, 2, nullptr);
  VmPushNumber(L, FindObjectEntry(type, id) != nullptr ? 1 : 0);
  return 1;
}

int cmdGetObjects(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  int32_t type = VmCheckInteger(L, 1);
  VmNewTable(L);
  int32_t count = 0;
  findObject([&](ObjectHead* h) {
    // The visitor always returns false, so every shown object of the type is listed at indices 0,
    // 1, 2 and so on. The result is the table and its count.
    if (h->type != type) return false;
    PushObjectId(L, ObjectId{h->autoId, h->number});
    VmRawSetI(L, -2, count++);
    return false;
  });
  VmPushNumber(L, count);
  return 2;
}

int cmdGetObjectType(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  VmCheckType(L, 1, VM_TYPE_LIGHTUSERDATA);
  // Only light userdata is accepted as a handle; an unknown one gives -1.
  VmPushNumber(L, GetObjectTypeOfHandle(VmToUserdata(L, 1)));
  return 1;
}

// The data list of the object that the arguments at index (its type) and
// index + 1 (its identifier) name: ERR_FINDARRAY for an unknown object;
// layers (type 22) need the current display's layers (ERR_NOLAYERS) and a
// layer of that position or name (ERR_LAYERRANGE, ERR_FINDLAYER).
ErrorCode objectDataList(VmState* L, int index, ObjectDataEntry*** out) {
  const int32_t type = VmCheckInteger(L, index);
  if (type == OBJTYPE_LAYER) {
    DisplayRecord* display = GetCurrentDisplay();
    if (display == nullptr || !display->layers) return ERR_NOLAYERS;
    // A layer must be named by its position or its name, so a handle fails with ERR_LAYERRANGE
    // before any lookup.
    if (VmType(L, index + 1) == VM_TYPE_LIGHTUSERDATA) return ERR_LAYERRANGE;
    qmLayer* layer = nullptr;
    if (ErrorCode e = GetLayerFromArg(L, index + 1, &layer, nullptr)) return e;
    *out = &layer->data;
    return ERR_NONE;
  }
  ObjectHead* h = FindObjectEntry(type, GetObjectIdArg(L, index + 1, nullptr));
  if (h == nullptr) return ERR_FINDARRAY;
  *out = &h->data;
  return ERR_NONE;
}

// Reads a name argument: ERR_WRONGUSAGE when it is empty.
const char* nameArg(VmState* L, int index, ErrorCode* error) {
  const char* name = VmCheckString(L, index, nullptr);
  *error = name[0] == '\0' ? ERR_WRONGUSAGE : ERR_NONE;
  return name;
}

int cmdSetObjectData(VmState* L) {
  CheckArgCount(L, 4, 4, 0, 0);
  ErrorCode error;
  // The name is checked before the object is looked up, so an empty name fails with ERR_WRONGUSAGE
  // even for an unknown object.
  const char* name = nameArg(L, 3, &error);
  if (error) return error;
  ObjectDataEntry** list = nullptr;
  if ((error = objectDataList(L, 1, &list))) return error;
  return SetObjectDataEntry(L, name, 4, list);
}

int cmdGetObjectData(VmState* L) {
  CheckArgCount(L, 3, 3, 0, 0);
  ErrorCode error;
  const char* name = nameArg(L, 3, &error);
  if (error) return error;
  ObjectDataEntry** list = nullptr;
  if ((error = objectDataList(L, 1, &list))) return error;
  ObjectDataEntry* e = FindObjectDataEntry(*list, name);
  if (e == nullptr) {
    SetErrorArgString(name);
    return ERR_FINDOBJECTDATA;
  }
  // The stored value is fetched from the VM registry by the entry's reference.
  VmRawGetI(L, VM_REGISTRY_INDEX, e->ref);
  return 1;
}

int cmdHaveObjectData(VmState* L) {
  CheckArgCount(L, 3, 3, 0, 0);
  ErrorCode error;
  const char* name = nameArg(L, 3, &error);
  if (error) return error;
  ObjectDataEntry** list = nullptr;
  if ((error = objectDataList(L, 1, &list))) return error;
  VmPushNumber(L, FindObjectDataEntry(*list, name) != nullptr ? 1 : 0);
  return 1;
}

int cmdClearObjectData(VmState* L) {
  CheckArgCount(L, 2, 3, 0, 0);
  ErrorCode error = ERR_NONE;
  // If the name is missing or nil, every data item of the object is freed. Otherwise only the
  // named item is cleared, and a name that is not there gives ERR_FINDOBJECTDATA.
  const char* name =
      VmGetTop(L) >= 3 && VmType(L, 3) != VM_TYPE_NIL ? nameArg(L, 3, &error) : nullptr;
  if (error) return error;
  ObjectDataEntry** list = nullptr;
  if ((error = objectDataList(L, 1, &list))) return error;
  if (name == nullptr) {
    FreeObjectDataList(L, list);
    return 0;
  }
  if (!ClearObjectDataEntry(L, list, name)) {
    SetErrorArgString(name);
    return ERR_FINDOBJECTDATA;
  }
  return 0;
}

int cmdCopyObjectData(VmState* L) {
  CheckArgCount(L, 4, 5, 0, 0);
  // Overwriting defaults to on. With it off, names that already exist in the target are kept.
  bool overwrite = VmOptFlag(L, 5, 1) != 0;
  ObjectDataEntry** source = nullptr;
  ObjectDataEntry** target = nullptr;
  ErrorCode error = objectDataList(L, 1, &source);
  if (!error) error = objectDataList(L, 3, &target);
  if (error) return error;
  // Copying a list onto itself does nothing.
  if (source == target) return 0;
  for (ObjectDataEntry* e = *source; e; e = e->next) {
    if (!overwrite && FindObjectDataEntry(*target, e->name) != nullptr) continue;
    // Each value is pushed from the registry, stored in the target under the same name from the
    // stack top, then popped. A failing store stops the copy, and the entries copied so far
    // remain.
    VmRawGetI(L, VM_REGISTRY_INDEX, e->ref);
    error = SetObjectDataEntry(L, e->name, VmGetTop(L), target);
    VmSetTop(L, -2);
    if (error) return error;
  }
  return 0;
}

// "filetypes" of a plug-in that registered formats: one table a format,
// its kind (the saver capability), flags, identifier, MIME type and file
// extensions; no field for other plug-ins.
void pushFileTypes(VmState* L, PluginBase* base) {
  // Formats are gathered for the three saver kinds in this order, and all of them are numbered
  // from 0 in one table.
  static constexpr uint32_t SAVER_CAPABILITIES[] = {PLUGINCAPS_SAVEIMAGE, PLUGINCAPS_SAVEANIM,
                                                    PLUGINCAPS_SAVESAMPLE};
  int32_t index = 0;
  for (uint32_t capability : SAVER_CAPABILITIES) {
    int32_t count = 0;
    const SaverFormatEntry* formats = GetPluginSaverFormats(base, capability, &count);
    for (int32_t i = 0; formats && i < count; i++) {
      // The "filetypes" key and table are created only on the first format, so a plug-in with none
      // gets no field.
      if (index == 0) {
        VmPushString(L, "filetypes");
        VmNewTable(L);
      }
      VmNewTable(L);
      SetTableFieldU32(L, "type", capability);
      SetTableFieldU32(L, "flags", formats[i].flags);
      SetTableFieldNumber(L, "formatid", formats[i].formatId);
      setPluginText(L, "mimetype", formats[i].mimeType);
      setPluginText(L, "extensions", formats[i].extensions);
      VmRawSetI(L, -2, index++);
    }
  }
  // The "filetypes" table goes into the plug-in table below its key.
  if (index > 0) VmSetTable(L, -3);
}

const CommandTableEntry objectCommands[] = {
    {"HavePlugin", cmdHavePlugin},         {"LoadPlugin", cmdLoadPlugin},
    {"EnablePlugin", cmdEnablePlugin},     {"DisablePlugin", cmdDisablePlugin},
    {"GetPlugins", cmdGetPlugins},         {"HaveObject", cmdHaveObject},
    {"GetObjects", cmdGetObjects},         {"GetObjectType", cmdGetObjectType},
    {"SetObjectData", cmdSetObjectData},   {"GetObjectData", cmdGetObjectData},
    {"HaveObjectData", cmdHaveObjectData}, {"ClearObjectData", cmdClearObjectData},
    {"CopyObjectData", cmdCopyObjectData}, {nullptr, nullptr},
};

}  // namespace

ErrorCode PushPluginInfoList(VmState* L) {
  // Eight free stack slots are required; otherwise ERR_STACK is returned before anything is
  // pushed.
  if (!VmCheckStack(L, 8)) return ERR_STACK;
  VmNewTable(L);
  int32_t index = 0;
  for (const PluginEntry* e = GetPluginList(); e; e = e->next) {
    // Only loaded plug-ins are listed, numbered from 0 in list order.
    if (e->handle == nullptr) continue;
    const PluginBase* base = GetPluginBase(e->handle);
    VmNewTable(L);
    SetTableFieldNumber(L, "version", base->version);
    SetTableFieldNumber(L, "revision", base->revision);
    SetTableFieldU32(L, "capabilities", e->capabilities);
    setPluginText(L, "name", base->text);
    setPluginText(L, "modulename", base->moduleName);
    static const char* const texts[] = {"author", "description", "copyright", "url",
                                        "date",   "settings",    "helpfile"};
    // The seven texts are read in the order of the names in texts.
    for (size_t i = 0; i < 7; i++) setPluginText(L, texts[i], base->infoTexts[i]);
    SetTableFieldNumber(L, "disabled", base->disabled ? 1 : 0);
    setPluginText(L, "path", e->path);
    pushFileTypes(L, GetPluginBase(e->handle));
    VmRawSetI(L, -2, index++);
  }
  return ERR_NONE;
}

// The first record of the type and identifier over the registered lists in
// registration order: a list with an index is asked, a plug-in's walked.
ObjectHead* FindObjectEntry(int32_t type, ObjectId id) {
  for (const ObjectTypeEntry* t = GetObjectTypeList(); t; t = t->next) {
    if (t->indexed) {
      // An indexed list is searched by identifier, then the next matches are tried until one has
      // the type and is shown. A plain list is matched by type and identifier alone.
      ObjectHead* h = ObjectListFind(t->indexed, id);
      while (h && (h->type != type || !shown(t, h))) h = ObjectListFindNext(t->indexed, h);
      if (h) return h;
    } else if (t->list) {
      for (ObjectHead* h = *t->list; h; h = h->next)
        if (h->type == type && sameId(h, id)) return h;
    }
  }
  return nullptr;
}

int32_t GetObjectTypeOfHandle(void* handle) {
  // A null handle, or one that no record has as its automatic identifier, gives -1.
  if (handle == nullptr) return -1;
  for (const ObjectTypeEntry* t = GetObjectTypeList(); t; t = t->next) {
    if (t->indexed) {
      // The handle is looked up as an automatic identifier with number 0. In an indexed list the
      // first shown match gives the type.
      ObjectHead* h = ObjectListFind(t->indexed, ObjectId{handle, 0});
      while (h && !shown(t, h)) h = ObjectListFindNext(t->indexed, h);
      if (h) return h->type;
    } else if (t->list) {
      for (ObjectHead* h = *t->list; h; h = h->next)
        if (h->autoId == handle) return h->type;
    }
  }
  return -1;
}

ErrorCode OpenObjectCommands(VmState* L) {
  // As with OpenInfoCommands, these commands join the "system" library, and a registration error
  // returns before any function is made known to the VM.
  ErrorCode error = RegisterLibrary(objectCommands, "system");
  if (error) return error;
  VmRegisterFunctions(L, nullptr, objectCommands, 0);
  return ERR_NONE;
}
