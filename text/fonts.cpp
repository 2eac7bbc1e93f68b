// The text library's fonts: the font cache that owns every opened
// FontRecord, the font objects scripts open under identifiers (object type
// 43), the font-path list, the current TextStyle, and the library's opener
// with its font commands.
//
// Invariant: the cache owns every FontRecord but "topaz"; font objects,
// the default font and the current font only point into cache records, so
// closing an object never frees a record and a closed current font keeps
// drawing until shut-down frees the cache.
#include <cstdio>
#include <cstring>

#include "draw/draw.h"
#include "engine/engine.h"
#include "engine/optiontable.h"
#include "platform/linux/platform.h"
#include "runtime/runtime.h"
#include "text/font_private.h"
#include "text/layout_private.h"
#include "text/strcore.h"
#include "text/text.h"

namespace {

constexpr int32_t OBJECT_FONT = 43;
constexpr size_t FONT_NAME_BUFFER = 512;  // the work copy the ".font" suffix is cut from

struct FontCacheEntry {
  FontCacheEntry* next;
  char name[FONT_NAME_SIZE];
  int32_t size;
  int32_t engine;
  int32_t cache;
  int32_t usePoints;
  FontRecord* font;
};

struct FontNode {
  ObjectHead head;  // type OBJECT_FONT
  FontRecord* font;
};

struct TextContext {
  TextStyle style;
  FontCacheEntry* cache;
  ObjectList fonts;  // FontNode records in the order they were opened
  FontPathNode* paths;
  FontRecord* defaultFont;
  bool listRegistered;
};
TextContext textContext;

// Every field is overwritten after the reset, so the default text style does not depend on what an
// earlier context left behind.
void setDefaultStyle(TextStyle* s) {
  *s = TextStyle{};
  s->flags = TEXTSTYLE_NORMAL;
  s->fontColor = 0xFFFFFF;
  s->shadowColor = 0;
  s->edgeColor = 0x0093DD;
  s->shadowSize = 4;
  s->shadowDirection = 3;
  s->edgeSize = 2;
}

// Looks up a font object by identifier. A miss reports a different error for automatic identifiers
// than for numbered ones; only numbered ones record their number for the error message.
ErrorCode findFontNode(ObjectId id, FontNode** out) {
  *out = reinterpret_cast<FontNode*>(ObjectListFind(&textContext.fonts, id));
  if (*out) return ERR_NONE;
  if (id.autoId) return ERR_FINDARRAY;
  SetErrorArgNumber(id.number);
  return ERR_FINDFONT2;
}

// Removes one font object: it is unlinked from the list and its object data and node are freed.
// The FontRecord it points to stays in the cache.
ErrorCode closeFontById(VmState* L, ObjectId id) {
  FontNode* node;
  ErrorCode error = findFontNode(id, &node);
  if (error) return error;
  ObjectListRemove(&textContext.fonts, &node->head);
  FreeObjectDataList(L, &node->head.data);
  FreeMemory(node);
  return ERR_NONE;
}

// The attribute query of fonts answers only their number.
int readFontAttribute(VmState* L, int32_t attribute) {
  if (attribute != ATTRCOUNT) return ERR_UNKNOWNATTR;
  VmPushNumber(L, ObjectListCount(&textContext.fonts));
  return 1;
}

// Empties the font-object list. With a null VM state, as at shut-down, each node is freed without
// freeing its object data through the VM.
void freeFontNodes(VmState* L) {
  while (ObjectHead* h = textContext.fonts.first) {
    ObjectListRemove(&textContext.fonts, h);
    if (L) FreeObjectDataList(L, &h->data);
    FreeMemory(h);
  }
}

// Any '/', '\\' or ':' counts as a directory part, so "fonts/Arial" and "dh0:Arial" are both
// caught.
bool hasDirectoryPart(const char* name) {
  return std::strchr(name, '/') || std::strchr(name, '\\') || std::strchr(name, ':');
}

// One cache lookup and, on a miss, one open. name is the name after the
// alias rules.
ErrorCode openCached(const char* name, int32_t size, int32_t engine, int32_t cache,
                     int32_t usePoints, int32_t linked, FontRecord** out) {
  // The cache key is name (case-insensitive), size, engine, cache flag and point mode; linked is
  // not part of it. So the same name opened once linked and once not shares one record.
  for (FontCacheEntry* e = textContext.cache; e; e = e->next) {
    if (e->size == size && e->engine == engine && e->cache == cache && e->usePoints == usePoints &&
        CompareNoCase(e->name, name) == 0) {
      // A hit hands out a shared record, so its scale is reset to 1.0 by 1.0 before it is reused.
      SetFontScale(e->font, 1.0, 1.0);
      *out = e->font;
      return ERR_NONE;
    }
  }
  FontRecord* record = nullptr;
  ErrorCode error = OpenFontByName(name, size, engine, cache, usePoints, linked, &record);
  if (error) return error;
  auto* entry = static_cast<FontCacheEntry*>(AllocMemory(sizeof(FontCacheEntry), 1));
  if (!entry) {
    // If the entry cannot be allocated, the record is closed, so a record never exists outside the
    // cache apart from topaz.
    CloseFontRecord(record);
    return ERR_MEM;
  }
  std::snprintf(entry->name, sizeof entry->name, "%s", name);
  entry->size = size;
  entry->engine = engine;
  entry->cache = cache;
  entry->usePoints = usePoints;
  entry->font = record;
  // The record's name is the request after the alias rules, so reopening
  // by it hits the cache; the shared topaz keeps its own.
  FontRecord* topaz = nullptr;
  InitFontEngines(&topaz);
  if (record != topaz) std::snprintf(record->name, sizeof record->name, "%s", name);
  // New entries go to the tail, keeping the cache in opening order; a later lookup of the same key
  // stops at the older entry.
  FontCacheEntry** tail = &textContext.cache;
  while (*tail) tail = &(*tail)->next;
  *tail = entry;
  *out = record;
  return ERR_NONE;
}

// The font arguments from argument k: name, size and an optional option
// table as the last argument; opens the font through the cache.
ErrorCode parseFontArgs(VmState* L, int k, FontRecord** out) {
  const char* given = VmCheckString(L, k, nullptr);
  int32_t isFont = 0;
  // The name may be redirected to a linked file; a changed pointer is what marks the font as
  // linked.
  const char* name = ResolveLinkedFile(L, given, 1, &isFont);
  int32_t linked = name != given ? 1 : 0;
  char nameCopy[FONT_NAME_SIZE];
  // The name is refused unless it fits in FONT_NAME_SIZE with its terminator, so the strcpy below
  // stays in bounds.
  if (std::strlen(name) >= sizeof nameCopy) {
    SetErrorArgString("Cannot open font (name too long)!");
    return ERR_OPENFONT;
  }
  std::strcpy(nameCopy, name);
  int32_t size = VmNumberToInteger(VmCheckNumber(L, k + 1));
  // Defaults when no option table is given: native engine, caching on, sizes not in points.
  int32_t engine = FONTENGINE_NATIVE, cache = 1, usePoints = 0;
  // The option table is read only when it is exactly the argument after the size, such as the
  // third argument of SetFont or the fourth of OpenFont.
  if (VmGetTop(L) == k + 2) {
    VmCheckTable(L, k + 2);
    const OptionField rows[] = {
        {.name = "engine", .type = OPTION_INT, .to = &engine},
        {.name = "cache", .type = OPTION_BOOL, .to = &cache},
        {.name = "usepoints", .type = OPTION_BOOL, .to = &usePoints},
    };
    ErrorCode error = ReadOptionTable(L, k + 2, rows);
    if (error) return error;
  }
  PrintProgress("Opening font %s", nameCopy, 1);
  ErrorCode error = OpenFontEx(nameCopy, size, engine, cache, usePoints, linked, out);
  // On failure the progress line is closed here; on success the calling command prints its own
  // completion.
  if (error) PrintFailed();
  return error;
}

// SetFont takes name, size and optional options, makes the opened font current and resets the
// style flags to normal.
int cmdSetFont(VmState* L) {
  CheckArgCount(L, 2, 3, 0, 0);
  FontRecord* font = nullptr;
  ErrorCode error = parseFontArgs(L, 1, &font);
  if (error) return error;
  textContext.style.font = font;
  textContext.style.flags = TEXTSTYLE_NORMAL;
  PrintDone();
  return 0;
}

// OpenFont takes an identifier (or an automatic one), name, size and optional options, and keeps
// the font under that identifier without making it current.
int cmdOpenFont(VmState* L) {
  CheckArgCount(L, 3, 4, 0, 0);
  int automatic = 0;
  ObjectId id = GetNewObjectIdArg(L, 1, &automatic);
  if (!automatic) closeFontById(L, id);  // a failure only means there was none
  FontRecord* font = nullptr;
  ErrorCode error = parseFontArgs(L, 2, &font);
  if (error) return error;
  auto* node = static_cast<FontNode*>(AllocMemory(sizeof(FontNode), 1));
  if (!node) {
    PrintFailed();
    return ERR_MEM;
  }
  node->head.type = OBJECT_FONT;
  node->head.number = id.number;
  // An automatic object is identified by its own node address, which is also what gets pushed back
  // to the script.
  node->head.autoId = automatic ? node : nullptr;
  node->font = font;
  // If the node cannot be added, only the node is freed; the font record was already put in the
  // cache and stays there.
  if (ObjectListAdd(&textContext.fonts, &node->head)) {
    FreeMemory(node);
    PrintFailed();
    return ERR_MEM;
  }
  PrintDone();
  if (automatic) return PushObjectId(L, ObjectId{node, 0});
  return 0;
}

// Makes an opened font object's record current and resets the style flags to normal.
int cmdUseFont(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  FontNode* node;
  ErrorCode error = findFontNode(GetObjectIdArg(L, 1, nullptr), &node);
  if (error) return error;
  textContext.style.font = node->font;
  textContext.style.flags = TEXTSTYLE_NORMAL;
  return 0;
}

int cmdCloseFont(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  return closeFontById(L, GetObjectIdArg(L, 1, nullptr));
}

// Mode 0 flushes the glyph cache of every cached record, whether or not an object refers to it.
// Any other mode flushes only the font object named by the second argument.
int cmdFreeGlyphCache(VmState* L) {
  CheckArgCount(L, 1, 2, 0, 0);
  int32_t mode = VmCheckInteger(L, 1);
  if (mode == 0) {
    for (FontCacheEntry* e = textContext.cache; e; e = e->next) FlushFontGlyphCache(e->font);
    return 0;
  }
  FontNode* node;
  ErrorCode error = findFontNode(GetObjectIdArg(L, 2, nullptr), &node);
  if (error) return error;
  FlushFontGlyphCache(node->font);
  return 0;
}

int cmdAddFontPath(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  const char* path = VmCheckString(L, 1, nullptr);
  // The duplicate check compares the path as given, case-insensitively, against stored paths,
  // which hold the name NameFromLock returned.
  for (FontPathNode* p = textContext.paths; p; p = p->next)
    if (CompareNoCase(p->path, path) == 0) return 0;
  LockHandle* lock = LockFile(path, LOCK_DIRECTORY, nullptr);
  int32_t isDirectory = 0;
  // The path must lock as a directory. A file, or a failed directory check, gives the same error
  // as a missing path.
  if (!lock || CheckLockIsDirectory(lock, &isDirectory) || !isDirectory) {
    UnLockFile(lock);
    SetErrorArgString(path);
    return ERR_LOCK2;
  }
  // OwnedMemory frees the node on each early return below; release hands it to the list only after
  // its path has been filled.
  OwnedMemory<FontPathNode> node(static_cast<FontPathNode*>(AllocMemory(sizeof(FontPathNode), 1)));
  if (!node) {
    UnLockFile(lock);
    return ERR_MEM;
  }
  // The stored path is the name taken from the lock, not the text the script gave.
  int fitted = NameFromLock(lock, node->path, sizeof node->path);
  UnLockFile(lock);
  if (!fitted) {
    SetErrorArgString(path);
    return ERR_LOCK2;
  }
  FontPathNode** tail = &textContext.paths;
  while (*tail) tail = &(*tail)->next;
  *tail = node.release();
  // The next discovery scans the new folder too.
  FreeDiscoveredFonts();
  return 0;
}

// Returns a zero-based table of tables. Each one holds the name, family, bitmap flag, weight,
// slant and a zero-based "sizes" table of the heights found.
int cmdGetAvailableFonts(VmState* L) {
  CheckArgCount(L, 0, 0, 0, 0);
  VmNewTable(L);
  int32_t index = 0;
  for (const DiscoveredFont* f = GetDiscoveredFonts(); f; f = f->next) {
    VmNewTable(L);
    SetTableFieldString(L, "name", f->fullName);
    SetTableFieldString(L, "family", f->family);
    SetTableFieldInt(L, "bitmap", f->bitmap);
    SetTableFieldInt(L, "weight", f->weight);
    SetTableFieldInt(L, "slant", f->slant);
    VmPushString(L, "sizes");
    VmNewTable(L);
    for (int32_t i = 0; i < f->heightCount; i++) {
      VmPushNumber(L, f->heights[i]);
      VmRawSetI(L, -2, i);
    }
    // The stack holds outer table, entry table, "sizes" key and sizes table, so -3 stores the key
    // and value pair into the entry table.
    VmRawSet(L, -3);
    VmRawSetI(L, -2, index++);
  }
  // The discovered list is freed after each call, so the next call scans the folders again.
  FreeDiscoveredFonts();
  return 1;
}

int cmdSetFontColor(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  textContext.style.fontColor = uint32_t(VmCheckInteger(L, 1));
  return 0;
}

int cmdGetFontColor(VmState* L) {
  CheckArgCount(L, 0, 0, 0, 0);
  VmPushNumber(L, textContext.style.fontColor);
  return 1;
}

const CommandTableEntry TEXT_COMMANDS[] = {
    {"SetFont", cmdSetFont},           {"SetFontColor", cmdSetFontColor},
    {"OpenFont", cmdOpenFont},         {"CloseFont", cmdCloseFont},
    {"UseFont", cmdUseFont},           {"FreeGlyphCache", cmdFreeGlyphCache},
    {"AddFontPath", cmdAddFontPath},   {"GetAvailableFonts", cmdGetAvailableFonts},
    {"GetFontColor", cmdGetFontColor}, {nullptr, nullptr},
};

// The entries with a string value are the alias names that OpenFontEx turns into real font names.
const ConstantTableEntry TEXT_CONSTANTS[] = {
    {"NORMAL", nullptr, 1},
    {"BOLD", nullptr, 2},
    {"ITALIC", nullptr, 4},
    {"UNDERLINED", nullptr, 8},
    {"ALL", nullptr, 0},
    {"ALPHANUMERICAL", nullptr, 1},
    {"NUMERICAL", nullptr, 3},
    {"ALPHABETICAL", nullptr, 2},
    {"HEXNUMERICAL", nullptr, 4},
    {"ANTIALIAS", nullptr, 16},
    {"SHADOW", nullptr, 32},
    {"EDGE", nullptr, 64},
    {"SHDWNORTH", nullptr, 0},
    {"SHDWNORTHEAST", nullptr, 1},
    {"SHDWEAST", nullptr, 2},
    {"SHDWSOUTHEAST", nullptr, 3},
    {"SHDWSOUTH", nullptr, 4},
    {"SHDWSOUTHWEST", nullptr, 5},
    {"SHDWWEST", nullptr, 6},
    {"SHDWNORTHWEST", nullptr, 7},
    {"BITMAP_DEFAULT", ":::default_bitmap", 0},
    {"TRUETYPE_DEFAULT", ":::default_truetype", 0},
    {"SANS", ":::default_sans", 0},
    {"SERIF", ":::default_serif", 0},
    {"MONOSPACE", ":::default_mono", 0},
    {"FONTENGINE_NATIVE", nullptr, 0},
    {"FONTENGINE_INBUILT", nullptr, 4},
    {"FONTWEIGHT_THIN", nullptr, 0},
    {"FONTWEIGHT_EXTRALIGHT", nullptr, 40},
    {"FONTWEIGHT_ULTRALIGHT", nullptr, 40},
    {"FONTWEIGHT_LIGHT", nullptr, 50},
    {"FONTWEIGHT_BOOK", nullptr, 75},
    {"FONTWEIGHT_NORMAL", nullptr, 80},
    {"FONTWEIGHT_REGULAR", nullptr, 80},
    {"FONTWEIGHT_MEDIUM", nullptr, 100},
    {"FONTWEIGHT_SEMIBOLD", nullptr, 180},
    {"FONTWEIGHT_DEMIBOLD", nullptr, 180},
    {"FONTWEIGHT_BOLD", nullptr, 200},
    {"FONTWEIGHT_EXTRABOLD", nullptr, 205},
    {"FONTWEIGHT_ULTRABOLD", nullptr, 205},
    {"FONTWEIGHT_HEAVY", nullptr, 210},
    {"FONTWEIGHT_BLACK", nullptr, 210},
    {"FONTWEIGHT_EXTRABLACK", nullptr, 215},
    {"FONTWEIGHT_ULTRABLACK", nullptr, 215},
    {"FONTSLANT_ROMAN", nullptr, 0},
    {"FONTSLANT_ITALIC", nullptr, 100},
    {"FONTSLANT_OBLIQUE", nullptr, 110},
    {"ENCODING_ISO8859_1", nullptr, 0},
    {"ENCODING_RAW", nullptr, 0},
    {"ENCODING_UTF8", nullptr, 1},
    {"ENCODING_AMIGA", nullptr, 2},
    {nullptr, nullptr, 0},
};

}  // namespace

// Shadow and edge sizes are clamped into 1..64: 0 becomes 1 and 100 becomes 64. A shadow direction
// outside 0..7 becomes 3.
void ClampTextStyle(TextStyle* style) {
  auto clamp = [](int32_t* v) { *v = *v < 1 ? 1 : *v > 64 ? 64 : *v; };
  clamp(&style->shadowSize);
  clamp(&style->edgeSize);
  if (style->shadowDirection > 7 || style->shadowDirection < 0) style->shadowDirection = 3;
}

TextStyle* GetCurrentTextStyle() { return &textContext.style; }
FontRecord* GetCurrentFont() { return textContext.style.font; }
const FontPathNode* GetFontPathList() { return textContext.paths; }

// Applies the alias rules, then opens through the cache. *out is cleared first, so it stays null
// on any failure.
ErrorCode OpenFontEx(const char* name, int32_t size, int32_t engine, int32_t cache,
                     int32_t usePoints, int32_t linked, FontRecord** out) {
  *out = nullptr;
  char buffer[FONT_NAME_BUFFER];
  const char* use = name;
  if (std::strcmp(name, ":::default_bitmap") == 0) {
    // The bitmap default cannot be opened with sizes in points; the other aliases always force the
    // inbuilt engine.
    if (usePoints) return ERR_WRONGUSAGE;
    use = "topaz";
  } else if (std::strcmp(name, ":::default_truetype") == 0 ||
             std::strcmp(name, ":::default_sans") == 0) {
    use = "Bitstream Vera Sans";
    engine = FONTENGINE_INBUILT;
  } else if (std::strcmp(name, ":::default_serif") == 0) {
    use = "Bitstream Vera Serif";
    engine = FONTENGINE_INBUILT;
  } else if (std::strcmp(name, ":::default_mono") == 0) {
    use = "Bitstream Vera Sans Mono";
    engine = FONTENGINE_INBUILT;
  } else if (!IsChunkName(name)) {
    if (engine != FONTENGINE_INBUILT && hasDirectoryPart(name)) return ERR_FONTPATH;
    // The name is cut into a buffer of 512 bytes; a longer one would be
    // cut, so it is refused instead.
    size_t n = std::strlen(name);
    if (n >= sizeof buffer) {
      char message[FONT_NAME_BUFFER + 64];
      std::snprintf(message, sizeof message, "Cannot open font %.400s... with size %d!", name,
                    size);
      SetErrorArgString(message);
      return ERR_OPENFONT;
    }
    std::memcpy(buffer, name, n + 1);
    // A case-insensitive ".font" suffix is cut, so "Courier.font" (12 bytes) becomes "Courier"
    // with the terminator at index 7. Both spellings then share one cache entry.
    if (n >= 5 && CompareNoCase(buffer + n - 5, ".font") == 0) buffer[n - 5] = '\0';
    use = buffer;
  }
  ErrorCode error = openCached(use, size, engine, cache, usePoints, linked, out);
  // If the inbuilt engine fails, the same name is tried again with the native engine, and that
  // includes the aliased default fonts.
  if (error && engine == FONTENGINE_INBUILT)
    error = openCached(use, size, FONTENGINE_NATIVE, cache, usePoints, linked, out);
  return error;
}

ErrorCode RestoreFontBitmaps() {
  // Colour fonts keep their glyph strip as pixels and draw from it, so no
  // bitmap has to be made again after the display changed.
  return ERR_NONE;
}

// Objects and font nodes go first because they point into cache records. The cache then closes
// every record before the engines shut down. The last two pointers are cleared so nothing still
// refers to a freed record.
void FreeTextResources() {
  // Runs without a VM state, so object data is not freed through the VM here.
  FreeAllTextObjects(nullptr);
  freeFontNodes(nullptr);
  while (FontCacheEntry* e = textContext.cache) {
    textContext.cache = e->next;
    CloseFontRecord(e->font);
    FreeMemory(e);
  }
  while (FontPathNode* p = textContext.paths) {
    textContext.paths = p->next;
    FreeMemory(p);
  }
  ShutdownFontEngines();
  textContext.defaultFont = nullptr;
  textContext.style.font = nullptr;
}

namespace {

// The current font as the vector-graphics library asks for it.
void* currentPathFont(int32_t* type, int32_t* size, void** face) {
  FontRecord* font = GetCurrentFont();
  // Gives no font when none is current, such as after shut-down; the output arguments are then
  // left untouched.
  if (!font) return nullptr;
  *type = font->type;
  *size = font->requestedSize;
  *face = font->type == FONT_TRUETYPE ? GetTrueTypeFace(font) : nullptr;
  return font;
}

const PathFontHooks PATH_FONT_HOOKS{currentPathFont, GetDefaultTextEncoding};

// A display's font attributes: those of the current font and text style.
int pushDisplayFontAttribute(VmState* L, int32_t attribute) {
  // The text attribute has no meaning for a display, so nothing is pushed. Every other attribute
  // is read from a temporary record carrying the current style.
  if (attribute == ATTRTEXT) return 0;
  TextRecord record{};
  record.style = textContext.style;
  return PushTextAttribute(L, attribute, &record);
}

}  // namespace

// The hooks and the default style are set before the commands are registered. The font engines and
// topaz are opened last, so the current font is set only once everything else is in place.
ErrorCode OpenTextLibrary(VmState* L) {
  SetPathFontHooks(&PATH_FONT_HOOKS);
  SetDisplayFontAttributeReader(pushDisplayFontAttribute);
  setDefaultStyle(&textContext.style);
  ErrorCode error = RegisterLibrary(TEXT_COMMANDS, "text");
  if (error) return error;
  VmRegisterFunctions(L, nullptr, TEXT_COMMANDS, 0);
  VmRegisterConstants(L, TEXT_CONSTANTS, 0);
  error = RegisterObjectList(&textContext.fonts);
  if (error) return error;
  error = RegisterAttributeReader(OBJTYPE_FONT, readFontAttribute);
  if (error) return error;
  error = OpenTextSettingCommands(L);
  if (error) return error;
  return InitTextLibrary();
}

// Topaz from the engine start-up becomes both the default font and the current font.
ErrorCode InitTextLibrary() {
  FontRecord* topaz = nullptr;
  ErrorCode error = InitFontEngines(&topaz);
  if (error) return error;
  textContext.defaultFont = topaz;
  textContext.style.font = topaz;
  return ERR_NONE;
}

// With a VM state, the objects' data is freed through the VM first. The later FreeTextResources
// call then finds those lists empty.
void FreeTextLibrary(VmState* L) {
  SetDisplayFontAttributeReader(nullptr);
  FreeAllTextObjects(L);
  freeFontNodes(L);
  FreeTextResources();
}

void InitTextContext() {
  // Every pointer is zeroed here without freeing, so resources must already be freed;
  // FreeTextContext does this in that order.
  textContext = TextContext{};
  setDefaultStyle(&textContext.style);
  ResetTextSettings();
  ForgetTextPositions();
}

void FreeTextContext() {
  FreeTextResources();
  InitTextContext();
}
