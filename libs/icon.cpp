// The "icon" library: icons as ordered sets of entries (one per image size,
// a normal and optionally a selected image), built from picture files or
// brushes, saved to and loaded from icon files (one RGBA PNG whose first
// row carries a magic and whose entries each start with a header row),
// and handed to plug-ins as images at the size they ask for.
//
// Invariants of an icon's entry list, kept by every command: entries are
// ordered by non-decreasing width (an entry of a width already present goes
// after the others of that width); no (width, height) pair repeats; at
// most one entry is standard; a vector entry is the only entry and is
// standard; a selected image has its normal image's size, transparency and
// kind. A failing command leaves the icon as it was.
#include <cstring>
#include <memory>

#include "engine/engine.h"
#include "draw/draw.h"
#include "engine/optiontable.h"
#include "gfx/gfx.h"
#include "libs/libs.h"
#include "libs/libs_private.h"
#include "media/media.h"
#include "platform/linux/platform.h"
#include "plugins/plugins.h"
#include "runtime/runtime.h"

namespace {

constexpr int32_t ICON_MIN_VERSION = 8;  // CreateIcon and LoadIcon
constexpr size_t LIST_NAME_MAX = 255;    // "loader" and "adapter"
constexpr int32_t TYPE_BRUSH = 3;        // the object-type constants that
constexpr int32_t TYPE_FILE = 44;        // "type" takes
constexpr int32_t MAGIC_WIDTH = 3;       // pixels of the magic
// The magic pixels: "QUI", "LLM", "ERE" in red, green and blue, alpha 0.
constexpr uint32_t MAGIC[MAGIC_WIDTH] = {0x00515549, 0x004C4C4D, 0x00455245};
// Header flags of an entry in the file.
constexpr uint32_t FILE_SELECTED = 1, FILE_TRANSPARENT = 2, FILE_STANDARD = 4;
// Flags of IconImage and ScaledIconImage.
constexpr uint32_t IMAGE_STANDARD = 1, IMAGE_SELECTED = 2, IMAGE_OPAQUE = 4;
// Request flags of GetScaledIconImage.
constexpr uint32_t WANT_SELECTED = 1, WANT_NOSCALE = 2, WANT_EXACT = 4, WANT_SMOOTH = 8;
// The largest icon file picture SaveIcon assembles, in pixels.
constexpr uint64_t SAVE_MAX_PIXELS = uint64_t{1} << 28;

// The library's state; FreeAllIcons puts it back to its start.
struct IconState {
  ObjectList icons;  // IconObject records in the order they were made
};
// The single instance of the library's state; FreeAllIcons empties its list and then assigns a
// fresh IconState to it.
IconState iconState;

// Releases one entry's two pixel buffers and two vector pictures, then the entry itself. It does
// not follow next, so an entry still linked into a list must be unlinked first.
void freeEntry(IconImageEntry* e) {
  if (!e) return;
  FreeMemory(e->normal);
  FreeMemory(e->selected);
  ReleasePictureHandle(e->normalVector);
  ReleasePictureHandle(e->selectedVector);
  FreeMemory(e);
}

// Frees a whole chain by following next, through the exported FreeIconEntries.
void freeEntries(IconImageEntry* e) { FreeIconEntries(e); }

// These deleters let the parsers return early at any point: a partly built entry, a partly built
// list or an opened picture is released on every failing path.
struct EntryDeleter {
  void operator()(IconImageEntry* e) const { freeEntry(e); }
};
using OwnedEntry = std::unique_ptr<IconImageEntry, EntryDeleter>;
struct EntryListDeleter {
  void operator()(IconImageEntry* e) const { freeEntries(e); }
};
using OwnedEntryList = std::unique_ptr<IconImageEntry, EntryListDeleter>;
struct PictureReleaser {
  void operator()(PictureHandle* h) const { ReleasePictureHandle(h); }
};
using OwnedPicture = std::unique_ptr<PictureHandle, PictureReleaser>;
struct MemoryDeleter {
  void operator()(void* p) const { FreeMemory(p); }
};

// Other code reads the fields it never sets, such as next, selected and the vector handles, as
// null, so a new entry is requested from AllocMemory with its second argument set.
IconImageEntry* newEntry() {
  return static_cast<IconImageEntry*>(AllocMemory(sizeof(IconImageEntry), 1));
}

// Walks the whole chain; an empty list gives 0.
int32_t countEntries(const IconImageEntry* e) {
  int32_t n = 0;
  for (; e; e = e->next) n++;
  return n;
}

// Positions count from 1. Zero, a negative position or one past the end gives null; for example,
// position 4 of a three-entry list.
IconImageEntry* entryAt(IconImageEntry* e, int64_t position) {
  if (position < 1) return nullptr;
  for (int64_t i = 1; e; e = e->next, i++)
    if (i == position) return e;
  return nullptr;
}

// Only the normal image is tested, because a selected vector image always comes with a normal
// vector image.
bool hasVectorEntry(const IconImageEntry* e) {
  for (; e; e = e->next)
    if (e->normalVector) return true;
  return false;
}

// Compares width and height together, so 32x32 and 32x16 count as different sizes.
bool hasSize(const IconImageEntry* e, int32_t width, int32_t height) {
  for (; e; e = e->next)
    if (e->width == width && e->height == height) return true;
  return false;
}

// Inserts before the first entry of greater width; the position from 1.
int32_t insertEntry(IconImageEntry** list, IconImageEntry* entry) {
  // Example: for widths 16, 32, 32, 48, inserting a width-32 entry steps past 16, 32 and 32 and
  // stops at 48, so it becomes position 4.
  int32_t position = 1;
  IconImageEntry** link = list;
  // Using <= rather than < places a new entry after the existing entries of equal width, which
  // keeps the order in which entries were added.
  while (*link && (*link)->width <= entry->width) {
    link = &(*link)->next;
    position++;
  }
  entry->next = *link;
  *link = entry;
  return position;
}

// width x height words of a picture whose rows are rowLength words apart,
// packed; a picture without alpha comes out opaque.
uint32_t* copyPictureToIconPixels(const uint32_t* pixels, int32_t width, int32_t height,
                                  int32_t rowLength, bool alpha) {
  // The count is computed in size_t so that width * height cannot overflow int32.
  size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  // No clearing is requested, because every word of the buffer is written below.
  auto* out = static_cast<uint32_t*>(AllocMemory(count * 4, 0));
  if (!out) return nullptr;
  for (int32_t y = 0; y < height; y++) {
    // Source rows are rowLength words apart, so this can cut a narrow image out of a wider
    // picture; icon files and brush sub-rectangles both rely on that.
    const uint32_t* row = pixels + static_cast<size_t>(y) * static_cast<size_t>(rowLength);
    uint32_t* to = out + static_cast<size_t>(y) * static_cast<size_t>(width);
    if (alpha) {
      std::memcpy(to, row, static_cast<size_t>(width) * 4);
    } else {
      // Setting the top byte to 0xFF marks every pixel as fully opaque when the source has no
      // alpha.
      for (int32_t x = 0; x < width; x++) to[x] = row[x] | 0xFF000000u;
    }
  }
  return out;
}

// An empty loader list is passed as null rather than as an empty string.
ErrorCode openPicture(const char* name, const char* loaders, PictureResult* result) {
  PictureRequest request{};
  return OpenPictureHandle(name, loaders && loaders[0] ? loaders : nullptr, &request, result);
}

// ---- Icon files ------------------------------------------------------------------------

// Reads an icon file into a new entry list. Every header is checked against
// the picture before a row of it is read: sizes of at least 1, the image
// (twice its width with a selected image) inside the picture's width, its
// rows inside the rows left, and no (width, height) pair twice; widths may
// repeat but never decrease.
}  // namespace

ErrorCode ParseIconImage(const char* name, const char* loaders, IconImageEntry** out) {
  *out = nullptr;
  PictureResult picture;
  ErrorCode error = openPicture(name, loaders, &picture);
  if (error) return error;
  // Owning the handle here releases the decoded picture on every return, after its rows have been
  // copied into the entries.
  OwnedPicture handle(picture.handle);
  const uint32_t* pixels = GetPictureHandlePixels(handle.get());
  int32_t width = picture.width, height = picture.height;
  // Every format error reports ERR_LOADICON with the file name as its argument. Allocation
  // failures below return ERR_MEM instead.
  auto refuse = [&]() {
    SetErrorArgString(name);
    return ERR_LOADICON;
  };
  // The picture must be at least MAGIC_WIDTH pixels wide, which also gives each header row room
  // for its three words (width, height, flags). It must also have an alpha channel, because the
  // magic pixels have alpha 0.
  if (!pixels || width < MAGIC_WIDTH || height < 1 || !picture.hasAlpha) return refuse();
  for (int i = 0; i < MAGIC_WIDTH; i++)
    if (pixels[i] != MAGIC[i]) return refuse();
  // list owns the head once the first entry exists. tail points at the last entry's next link, so
  // entries are appended in file order. last keeps the previous entry for the width-order check.
  OwnedEntryList list;
  IconImageEntry** tail = nullptr;
  IconImageEntry* last = nullptr;
  // Row 0 holds the magic, so the entries start at row 1.
  int64_t rowsLeft = height - 1;
  int64_t row = 1;
  while (rowsLeft > 0) {
    const uint32_t* header = pixels + row * width;
    uint32_t w = header[0], h = header[1], flags = header[2];
    bool selected = (flags & FILE_SELECTED) != 0;
    // The span is computed in 64 bits, so doubling a width near the uint32 limit cannot wrap
    // around and slip past the width check.
    uint64_t span = selected ? uint64_t{w} * 2 : w;
    // Example: in a picture 64 wide and 50 tall, a 32x16 entry with a selected image has span 64
    // <= 64 and needs 17 rows <= 49. It passes, and the next header is at row 18 with 32 rows
    // left.
    if (w < 1 || h < 1 || span > static_cast<uint64_t>(width) ||
        uint64_t{h} + 1 > static_cast<uint64_t>(rowsLeft))
      return refuse();
    // Widths may repeat but may never fall below the previous entry's width; this keeps the list
    // in the order insertEntry would produce.
    if (last && static_cast<int32_t>(w) < last->width) return refuse();
    // Checked against the entries read so far, so a repeated (width, height) pair rejects the
    // whole file.
    if (hasSize(list.get(), static_cast<int32_t>(w), static_cast<int32_t>(h))) return refuse();
    OwnedEntry entry(newEntry());
    if (!entry) return ERR_MEM;
    entry->width = static_cast<int32_t>(w);
    entry->height = static_cast<int32_t>(h);
    entry->transparent = (flags & FILE_TRANSPARENT) ? 1 : 0;
    entry->standard = (flags & FILE_STANDARD) ? 1 : 0;
    // The image's rows start directly under its header row, at column 0.
    const uint32_t* image = header + width;
    entry->normal = copyPictureToIconPixels(image, entry->width, entry->height, width, true);
    if (!entry->normal) return ERR_MEM;
    if (selected) {
      // The selected image sits beside the normal one in the same rows, starting at column w.
      entry->selected =
          copyPictureToIconPixels(image + w, entry->width, entry->height, width, true);
      if (!entry->selected) return ERR_MEM;
    }
    // Ownership moves from entry into the list. The first entry becomes the head through reset;
    // later entries are linked through tail.
    last = entry.release();
    if (!tail) {
      list.reset(last);
    } else {
      *tail = last;
    }
    tail = &last->next;
    // Skips over the header row and the h image rows.
    row += int64_t{h} + 1;
    rowsLeft -= int64_t{h} + 1;
  }
  *out = list.release();
  return ERR_NONE;
}

namespace {

// The file layout mirrors ParseIconImage: a magic row, then one header row and h image rows per
// entry, with any selected image to the right of the normal image. The picture is as wide as the
// widest span.
ErrorCode saveIcon(const IconObject* icon, const char* name) {
  // The width starts at MAGIC_WIDTH so that the magic row and every three-word header row fit,
  // even when every entry is narrower.
  uint64_t width = MAGIC_WIDTH, height = 1;
  for (const IconImageEntry* e = icon->entries; e; e = e->next) {
    // A vector entry has no pixels to store, so an icon holding one cannot be saved.
    if (e->normalVector) return ERR_WRONGUSAGE;
    uint64_t span = e->selected ? uint64_t(e->width) * 2 : uint64_t(e->width);
    if (span > width) width = span;
    height += uint64_t(e->height) + 1;
  }
  // The size limit is checked before allocating width * height * 4 bytes. At most this is 2^28
  // pixels, or 1 GiB.
  if (width * height > SAVE_MAX_PIXELS) return ERR_MEM;
  std::unique_ptr<uint32_t, MemoryDeleter> buffer(
      static_cast<uint32_t*>(AllocMemory(width * height * 4, 1)));
  if (!buffer) return ERR_MEM;
  uint32_t* p = buffer.get();
  // The magic occupies the first MAGIC_WIDTH words of row 0.
  std::memcpy(p, MAGIC, sizeof MAGIC);
  uint32_t* row = p + width;
  for (const IconImageEntry* e = icon->entries; e; e = e->next) {
    row[0] = static_cast<uint32_t>(e->width);
    row[1] = static_cast<uint32_t>(e->height);
    row[2] = (e->selected ? FILE_SELECTED : 0) | (e->transparent ? FILE_TRANSPARENT : 0) |
             (e->standard ? FILE_STANDARD : 0);
    // Moves past the header row, so the image rows follow it, as the reader expects.
    row += width;
    for (int32_t y = 0; y < e->height; y++, row += width) {
      size_t from = static_cast<size_t>(y) * static_cast<size_t>(e->width);
      std::memcpy(row, e->normal + from, static_cast<size_t>(e->width) * 4);
      if (e->selected)
        std::memcpy(row + e->width, e->selected + from, static_cast<size_t>(e->width) * 4);
    }
  }
  return SaveARGBAsPng(name, p, static_cast<int32_t>(width), static_cast<int32_t>(height), 1);
}

// ---- Entry tables --------------------------------------------------------------------

// One image of an entry from a picture file ("image" or "selimage"). A
// missing "selimage" is no error: *found stays false.
ErrorCode fileImage(VmState* L, int table, const char* field, const char* loaders,
                    IconImageEntry** list, IconImageEntry* entry, bool selected, bool* found) {
  *found = false;
  // Looks the field up in the table, leaving its value on top of the stack.
  VmPushString(L, field);
  VmGetTable(L, table);
  if (VmType(L, -1) == VM_TYPE_NIL) {
    // Pops the nil value, so the stack is as it was on entry.
    VmSetTop(L, -2);
    if (selected) return ERR_NONE;
    SetErrorArgString("Image");
    return ERR_MISSINGFIELD;
  }
  *found = true;
  // The value stays on the stack until the picture has been opened, and is popped only after name
  // has been used.
  const char* name = GetFileNameArg(L, VmGetTop(L));
  PrintProgress("Loading icon %s", name, 0);
  PictureResult picture;
  ErrorCode error = openPicture(name, loaders, &picture);
  VmSetTop(L, -2);
  if (error) return error;
  OwnedPicture handle(picture.handle);
  bool vector = picture.isVector != 0;
  // A vector picture may only start an empty icon. A pixel entry and a vector entry can never
  // share a list.
  if (vector && *list) return ERR_ICONVECTOR;
  if (!selected) {
    // For the normal image, its size must be new to the list, and the list must not already hold a
    // vector entry.
    if (hasSize(*list, picture.width, picture.height)) return ERR_ICONSIZE;
    if (hasVectorEntry(*list)) return ERR_ICONVECTOR;
    entry->width = picture.width;
    entry->height = picture.height;
    entry->transparent = picture.hasAlpha ? 1 : 0;
  } else if (picture.width != entry->width || picture.height != entry->height ||
             (picture.hasAlpha ? 1 : 0) != entry->transparent ||
             vector != (entry->normalVector != nullptr)) {
    return ERR_ICONPARMS;
  }
  if (vector) {
    // A vector entry is made standard to keep the invariant; the entry takes over the opened
    // handle's reference.
    entry->standard = 1;
    (selected ? entry->selectedVector : entry->normalVector) = handle.release();
  } else {
    // Pixels of a picture file are treated as packed, with rows picture.width words apart.
    uint32_t* pixels = copyPictureToIconPixels(GetPictureHandlePixels(handle.get()), picture.width,
                                               picture.height, picture.width, picture.hasAlpha);
    if (!pixels) return ERR_MEM;
    (selected ? entry->selected : entry->normal) = pixels;
  }
  // Closes the progress line begun above, only on success and only outside quiet mode.
  if (!IsQuietMode()) PrintDone();
  return ERR_NONE;
}

// One image of an entry from a brush ("image" or "selimage"): a vector
// brush lends its picture (one reference), a pixel brush is read with its
// mask or alpha channel as alpha, or, while it is still deferred (the
// preload), copied from its source picture. A missing "selimage" is no
// error: *found stays false.
ErrorCode brushImage(VmState* L, int table, const char* field, IconImageEntry** list,
                     IconImageEntry* entry, bool selected, bool* found) {
  *found = false;
  VmPushString(L, field);
  VmGetTable(L, table);
  if (VmType(L, -1) == VM_TYPE_NIL) {
    VmSetTop(L, -2);
    if (selected) return ERR_NONE;
    SetErrorArgString("Image");
    return ERR_MISSINGFIELD;
  }
  *found = true;
  // The object id is read, then its stack value is popped before the brush is looked up.
  ObjectId id = GetObjectIdArg(L, VmGetTop(L), nullptr);
  VmSetTop(L, -2);
  BrushObject* brush;
  ErrorCode error = GetBrushObject(L, id, &brush, BRUSH_HARDWARE);
  if (error) return error;
  bool vector = brush->isVector != 0;
  // A bitmap brush is transparent when it has a mask or an alpha channel. A deferred brush uses
  // its picture's alpha flag.
  bool transparent = brush->bitmap ? brush->mask || brush->alpha : brush->pictureAlpha != 0;
  if (!selected) {
    // A vector brush skips the size checks, since it may only enter an empty list.
    if (vector && *list) return ERR_ICONVECTOR;
    if (!vector && hasSize(*list, brush->width, brush->height)) return ERR_ICONSIZE;
    if (!vector && hasVectorEntry(*list)) return ERR_ICONVECTOR;
    entry->width = brush->width;
    entry->height = brush->height;
    entry->transparent = transparent ? 1 : 0;
  } else if (brush->width != entry->width || brush->height != entry->height ||
             (transparent ? 1 : 0) != entry->transparent ||
             vector != (entry->normalVector != nullptr)) {
    return ERR_ICONPARMS;
  }
  if (vector) {
    // The entry gets its own reference to the brush's picture, because freeEntry releases that
    // reference later while the brush keeps its own.
    if (!brush->picture) return ERR_WRONGUSAGE;
    RetainPictureHandle(brush->picture);
    entry->standard = 1;
    (selected ? entry->selectedVector : entry->normalVector) = brush->picture;
    return ERR_NONE;
  }
  uint32_t* pixels = nullptr;
  if (brush->bitmap) {
    pixels = BitmapToARGBWithAlpha(brush->bitmap, brush->mask, brush->alpha, brush->width,
                                   brush->height);
    // Without a mask or alpha, the converted pixels are forced opaque, matching the transparent
    // flag stored on the entry.
    if (pixels && !transparent) {
      size_t count = static_cast<size_t>(brush->width) * static_cast<size_t>(brush->height);
      for (size_t i = 0; i < count; i++) pixels[i] |= 0xFF000000u;
    }
  } else {
    const uint32_t* source = brush->picture ? GetPictureHandlePixels(brush->picture) : nullptr;
    if (!source) return ERR_WRONGUSAGE;
    // The brush is a sub-rectangle of its source picture. For example, partX 10, partY 5 and
    // rowLength 200 start the copy at word 5 * 200 + 10 = 1010.
    source += static_cast<size_t>(brush->partY) * static_cast<size_t>(brush->rowLength) +
              static_cast<size_t>(brush->partX);
    pixels =
        copyPictureToIconPixels(source, brush->width, brush->height, brush->rowLength, transparent);
  }
  if (!pixels) return ERR_MEM;
  (selected ? entry->selected : entry->normal) = pixels;
  return ERR_NONE;
}

// Adds the entry that the table at index `table` describes to the list;
// on failure the list is unchanged.
ErrorCode parseIconImageTable(VmState* L, int table, IconImageEntry** list, int32_t* position) {
  // The defaults are a brush entry that is not standard.
  int32_t type = TYPE_BRUSH, standard = 0;
  // Each buffer has one byte more than LIST_NAME_MAX, for the terminating zero.
  char loaders[LIST_NAME_MAX + 1] = "", adapter[LIST_NAME_MAX + 1] = "";
  const OptionField rows[] = {{"type", OPTION_INT, &type}, {"standard", OPTION_BOOL, &standard}};
  ErrorCode error = ReadOptionTable(L, table, rows);
  if (error) return error;
  if (type != TYPE_BRUSH && type != TYPE_FILE) return ERR_WRONGUSAGE;
  // A second standard entry is refused before anything is loaded.
  if (standard) {
    for (const IconImageEntry* e = *list; e; e = e->next)
      if (e->standard) return ERR_ICONSTANDARD;
  }
  // The entry is owned here until insertEntry links it in. Any error frees it and leaves *list
  // untouched.
  OwnedEntry entry(newEntry());
  if (!entry) return ERR_MEM;
  entry->standard = standard ? 1 : 0;
  if (type == TYPE_BRUSH) {
    bool found;
    error = brushImage(L, table, "image", list, entry.get(), false, &found);
    // "selimage" is read only after "image" succeeded, because its checks compare against the
    // normal image's size, alpha and kind.
    if (!error) error = brushImage(L, table, "selimage", list, entry.get(), true, &found);
    if (error) return error;
  } else {
    // The file adapter list is read as the table allows; pictures open
    // through the loader chain, which file adapters do not take part in.
    const OptionField names[] = {{"loader", OPTION_STRING, loaders, sizeof loaders},
                                 {"adapter", OPTION_STRING, adapter, sizeof adapter}};
    error = ReadOptionTable(L, table, names);
    if (error) return error;
    bool found;
    error = fileImage(L, table, "image", loaders, list, entry.get(), false, &found);
    if (!error) error = fileImage(L, table, "selimage", loaders, list, entry.get(), true, &found);
    if (error) return error;
  }
  // insertEntry keeps the width order and reports the 1-based place where the entry landed.
  int32_t at = insertEntry(list, entry.release());
  // The position is optional; CreateIcon passes null.
  if (position) *position = at;
  return ERR_NONE;
}

// ---- Icon list ----------------------------------------------------------------------

void unlinkIcon(IconObject* icon) { ObjectListRemove(&iconState.icons, &icon->head); }

// The icon must already be unlinked from iconState.icons. This frees its entries, any data
// attached to its header, and the record itself.
void freeIcon(VmState* L, IconObject* icon) {
  freeEntries(icon->entries);
  if (icon->head.data) FreeObjectDataList(L, &icon->head.data);
  FreeMemory(icon);
}

ErrorCode iconArg(VmState* L, int index, IconObject** icon) {
  return GetIconById(GetObjectIdArg(L, index, nullptr), icon);
}

// Frees the icon of a number first, as the creating commands do.
void freeIconNumbered(VmState* L, ObjectId id, int automatic) {
  // An automatic id has no number that could clash. A numbered id frees any icon already holding
  // that number, before the new one is built, so a failing create leaves the number free.
  IconObject* old;
  if (!automatic && GetIconById(id, &old) == ERR_NONE) {
    unlinkIcon(old);
    freeIcon(L, old);
  }
}

// Appends a new icon holding the entries (taken even on failure).
int addIcon(VmState* L, ObjectId id, int automatic, IconImageEntry* entries) {
  // Allocated with its second argument set, like newEntry, so the fields left unset here are read
  // as empty.
  auto* icon = static_cast<IconObject*>(AllocMemory(sizeof(IconObject), 1));
  if (!icon) {
    freeEntries(entries);
    return ERR_MEM;
  }
  icon->head.type = OBJTYPE_ICON;
  // An automatic icon has number 0 and is identified by its own address, which is returned to the
  // script as light userdata.
  icon->head.number = automatic ? 0 : id.number;
  icon->head.autoId = automatic ? icon : nullptr;
  icon->entries = entries;
  // If the icon cannot be listed, it is freed together with its entries.
  if (ObjectListAdd(&iconState.icons, &icon->head)) {
    freeIcon(L, icon);
    return ERR_MEM;
  }
  // The return value is the number of script results: 0 for a numbered icon, 1 for an automatic
  // one.
  if (!automatic) return 0;
  VmPushLightUserdata(L, icon);
  return 1;
}

// ---- Commands ------------------------------------------------------------------------

int cmdCreateIcon(VmState* L) {
  CheckArgCount(L, 2, 2, ICON_MIN_VERSION, 0);
  int automatic = 0;
  ObjectId id = GetNewObjectIdArg(L, 1, &automatic);
  VmCheckTable(L, 2);
  // The old icon is freed before the table is parsed, so any icon under that number is gone even
  // if parsing then fails.
  freeIconNumbered(L, id, automatic);
  OwnedEntryList list;
  IconImageEntry* entries = nullptr;
  // The stack top is saved so that each table element, and anything pushed while reading it, is
  // dropped before the next element.
  int top = VmGetTop(L);
  // Walks the array from index 0 up to the first nil. An element that is not a table fails with
  // ERR_TABLEORNIL.
  for (int i = 0;; i++) {
    VmRawGetI(L, 2, i);
    int t = VmType(L, -1);
    if (t == VM_TYPE_NIL) break;
    ErrorCode error = t == VM_TYPE_TABLE ? ERR_NONE : ERR_TABLEORNIL;
    if (!error) error = parseIconImageTable(L, VmGetTop(L), &entries, nullptr);
    // insertEntry may have put a new entry at the head. Ownership is switched to the current head
    // without freeing anything, so an error return frees every entry built so far.
    list.release();
    list.reset(entries);
    if (error) return error;
    VmSetTop(L, top);
  }
  // A table yielding no entries is refused, so an icon never starts empty.
  if (!entries) return ERR_WRONGUSAGE;
  return addIcon(L, id, automatic, list.release());
}

int cmdLoadIcon(VmState* L) {
  // Takes an id, a file name and an optional options table.
  CheckArgCount(L, 2, 3, ICON_MIN_VERSION, 0);
  int automatic = 0;
  ObjectId id = GetNewObjectIdArg(L, 1, &automatic);
  const char* name = GetFileNameArg(L, 2);
  char loaders[LIST_NAME_MAX + 1] = "", adapter[LIST_NAME_MAX + 1] = "";
  if (VmType(L, 3) != VM_TYPE_NONE) {
    VmCheckTable(L, 3);
    const OptionField rows[] = {{"loader", OPTION_STRING, loaders, sizeof loaders},
                                {"adapter", OPTION_STRING, adapter, sizeof adapter}};
    ErrorCode error = ReadOptionTable(L, 3, rows);
    if (error) return error;
  }
  // The old icon is freed only after the options have been read without error.
  freeIconNumbered(L, id, automatic);
  PrintProgress("Loading icon %s", name, 0);
  IconImageEntry* entries;
  ErrorCode error = ParseIconImage(name, loaders, &entries);
  if (error) return error;
  int results = addIcon(L, id, automatic, entries);
  // Closes the progress line only when addIcon returned a result count.
  if (!IsQuietMode() && results <= 1) PrintDone();
  return results;
}

int cmdFreeIcon(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  IconObject* icon;
  if (ErrorCode e = iconArg(L, 1, &icon)) return e;
  unlinkIcon(icon);
  freeIcon(L, icon);
  return 0;
}

int cmdSaveIcon(VmState* L) {
  CheckArgCount(L, 2, 2, 0, 0);
  IconObject* icon;
  if (ErrorCode e = iconArg(L, 1, &icon)) return e;
  // The name is passed unchanged to saveIcon, which writes the file through SaveARGBAsPng.
  return saveIcon(icon, VmCheckString(L, 2, nullptr));
}

int cmdAddIconImage(VmState* L) {
  CheckArgCount(L, 2, 2, 0, 0);
  IconObject* icon;
  if (ErrorCode e = iconArg(L, 1, &icon)) return e;
  VmCheckTable(L, 2);
  int32_t position = 0;
  // On failure the entry list is unchanged. On success the script receives the new entry's 1-based
  // position.
  ErrorCode error = parseIconImageTable(L, 2, &icon->entries, &position);
  if (error) return error;
  VmPushNumber(L, position);
  return 1;
}

int cmdRemoveIconImage(VmState* L) {
  CheckArgCount(L, 2, 2, 0, 0);
  IconObject* icon;
  if (ErrorCode e = iconArg(L, 1, &icon)) return e;
  int32_t position = VmCheckInteger(L, 2);
  IconImageEntry* entry = entryAt(icon->entries, position);
  // The position is checked before the last-entry rule. For a one-entry icon, position 2 gives
  // ERR_ICONENTRY and position 1 gives ERR_WRONGUSAGE, so an icon never becomes empty.
  if (!entry) return ERR_ICONENTRY;
  if (!icon->entries->next) return ERR_WRONGUSAGE;
  // Finds the link that points at the entry and bypasses it. This works for the head as well,
  // through &icon->entries.
  for (IconImageEntry** link = &icon->entries; *link; link = &(*link)->next) {
    if (*link == entry) {
      *link = entry->next;
      break;
    }
  }
  freeEntry(entry);
  return 0;
}

int cmdSetStandardIconImage(VmState* L) {
  CheckArgCount(L, 2, 2, 0, 0);
  IconObject* icon;
  if (ErrorCode e = iconArg(L, 1, &icon)) return e;
  int32_t position = VmCheckInteger(L, 2);
  IconImageEntry* chosen = nullptr;
  // Position 0 clears the standard flag on every entry. Any other position must exist, and then
  // exactly that entry becomes standard.
  if (position != 0) {
    chosen = entryAt(icon->entries, position);
    if (!chosen) return ERR_ICONENTRY;
  }
  for (IconImageEntry* e = icon->entries; e; e = e->next) e->standard = e == chosen ? 1 : 0;
  return 0;
}

int readIconAttribute(VmState* L, int32_t attribute) {
  // The count of icons needs no icon argument, so it is answered before argument 2 is read.
  if (attribute == ATTRCOUNT) {
    VmPushNumber(L, ObjectListCount(&iconState.icons));
    return 1;
  }
  IconObject* icon;
  if (ErrorCode e = iconArg(L, 2, &icon)) return e;
  switch (attribute) {
    case ATTRNUMENTRIES:
      VmPushNumber(L, countEntries(icon->entries));
      return 1;
    case ATTRSTANDARD: {
      // Gives the position of the first standard entry, or 0 when none is standard.
      int32_t position = 0, i = 1;
      for (const IconImageEntry* e = icon->entries; e && !position; e = e->next, i++)
        if (e->standard) position = i;
      VmPushNumber(L, position);
      return 1;
    }
    case ATTRWIDTH:
    case ATTRHEIGHT:
    case ATTRNUMFRAMES: {
      // The entry position comes from argument 4. Its default of 0 matches no entry, so these
      // attributes need an explicit position.
      const IconImageEntry* e = entryAt(icon->entries, VmOptInteger(L, 4, 0));
      if (!e) return ERR_ICONENTRY;
      // An entry counts as 2 frames when it has a selected image of either kind.
      bool two = e->selected || e->selectedVector;
      VmPushNumber(L, attribute == ATTRWIDTH    ? e->width
                      : attribute == ATTRHEIGHT ? e->height
                                                : (two ? 2 : 1));
      return 1;
    }
    default:
      return ERR_UNKNOWNATTR;
  }
}

// The table ends with a null pair, for RegisterLibrary and VmRegisterFunctions.
const CommandTableEntry iconCommands[] = {
    {"CreateIcon", cmdCreateIcon},
    {"LoadIcon", cmdLoadIcon},
    {"FreeIcon", cmdFreeIcon},
    {"SaveIcon", cmdSaveIcon},
    {"AddIconImage", cmdAddIconImage},
    {"RemoveIconImage", cmdRemoveIconImage},
    {"SetStandardIconImage", cmdSetStandardIconImage},
    {nullptr, nullptr},
};

// ---- Images for plug-ins ---------------------------------------------------------------

// A copy of a vector picture rendered at the size, or of pixels.
uint32_t* imageCopy(const uint32_t* pixels, PictureHandle* vector, int32_t width, int32_t height,
                    double scale) {
  // A vector picture is rendered into its own handle with a uniform scale matrix at width x
  // height, then read back. Either way the result is a packed copy owned by the caller.
  if (vector) {
    const double matrix[4] = {scale, 0, 0, scale};
    if (RenderPictureHandle(vector, matrix, width, height)) return nullptr;
    pixels = GetPictureHandlePixels(vector);
  }
  if (!pixels) return nullptr;
  return copyPictureToIconPixels(pixels, width, height, width, true);
}

// The brush library's look at an entry: a copy of its normal or selected
// image at the entry's size.
ErrorCode entryPixels(ObjectId id, int32_t position, int32_t second, IconEntryPixels* out) {
  *out = IconEntryPixels{};
  // second chooses the selected image instead of the normal one. The copy returned in out->pixels
  // belongs to the caller.
  IconObject* icon = nullptr;
  if (ErrorCode e = GetIconById(id, &icon)) return e;
  const IconImageEntry* entry = entryAt(icon->entries, position);
  if (!entry) return ERR_ICONENTRY;
  const uint32_t* pixels = second ? entry->selected : entry->normal;
  PictureHandle* vector = second ? entry->selectedVector : entry->normalVector;
  // Asking for a selected image on an entry that has none gives ERR_WRONGUSAGE.
  if (!pixels && !vector) return ERR_WRONGUSAGE;
  out->pixels = imageCopy(pixels, vector, entry->width, entry->height, 1.0);
  if (!out->pixels) return ERR_MEM;
  out->width = entry->width;
  out->height = entry->height;
  out->transparent = entry->transparent;
  return ERR_NONE;
}

}  // namespace

void FreeIconEntries(IconImageEntry* e) {
  while (e) {
    // next is saved before the entry is freed, because freeEntry releases the memory holding it.
    IconImageEntry* next = e->next;
    freeEntry(e);
    e = next;
  }
}

ErrorCode GetIconById(ObjectId id, IconObject** out) {
  *out = reinterpret_cast<IconObject*>(ObjectListFind(&iconState.icons, id));
  if (*out) return ERR_NONE;
  if (id.autoId) return ERR_FINDARRAY;
  SetErrorArgNumber(id.number);
  return ERR_FINDICON;
}

void FreeIconImageList(IconImage* list) {
  while (list) {
    // next is saved first for the same reason as in FreeIconEntries: each node is freed along with
    // its pixels.
    IconImage* next = list->next;
    FreeMemory(list->pixels);
    FreeMemory(list);
    list = next;
  }
}

void FreeScaledIconImage(ScaledIconImage* image) {
  if (!image) return;
  FreeMemory(image->pixels);
  FreeMemory(image);
}

// Builds one image per present picture, following entry order with each normal image before its
// selected one. Any allocation or render failure frees the images built so far and returns null,
// as it does for an unknown id.
IconImage* CopyIconImages(ObjectId id) {
  IconObject* icon;
  if (GetIconById(id, &icon) || !icon->entries) return nullptr;
  IconImage* list = nullptr;
  IconImage** tail = &list;
  for (IconImageEntry* e = icon->entries; e; e = e->next) {
    for (int which = 0; which < 2; which++) {
      const uint32_t* pixels = which ? e->selected : e->normal;
      PictureHandle* vector = which ? e->selectedVector : e->normalVector;
      // A missing normal image is still attempted, so that a failed copy aborts the whole list; a
      // missing selected image is simply skipped.
      if (which && !pixels && !vector) continue;
      auto* image = static_cast<IconImage*>(AllocMemory(sizeof(IconImage), 1));
      uint32_t* copy = image ? imageCopy(pixels, vector, e->width, e->height, 1.0) : nullptr;
      if (!copy) {
        FreeMemory(image);
        FreeIconImageList(list);
        return nullptr;
      }
      image->pixels = copy;
      image->width = e->width;
      image->height = e->height;
      // IMAGE_OPAQUE is set exactly when the entry is not transparent.
      image->flags = (e->standard ? IMAGE_STANDARD : 0) | (which ? IMAGE_SELECTED : 0) |
                     (e->transparent ? 0 : IMAGE_OPAQUE);
      *tail = image;
      tail = &image->next;
    }
  }
  return list;
}

ScaledIconImage* GetScaledIconImage(ObjectId id, double scale, uint32_t flags) {
  IconObject* icon;
  if (GetIconById(id, &icon) || !icon->entries) return nullptr;
  // !(scale > 0) also catches zero, negative and NaN scales, replacing them with the display's DPI
  // factor.
  if (!(scale > 0)) GetDpiScaleFactor(&scale);
  IconImageEntry* base = nullptr;
  // The standard entry is the base. Only a standard entry can be a vector one, so the vector path
  // is taken only when it is the base.
  for (IconImageEntry* e = icon->entries; e && !base; e = e->next)
    if (e->standard) base = e;
  bool vector = base && base->normalVector;
  // Without a standard entry, the first (narrowest) entry is the base.
  if (!base) base = icon->entries;
  if (base->width < 1 || base->height < 1) return nullptr;
  // Example: a 32x32 base at scale 1.5 asks for 48x48.
  int32_t wantWidth = VmTruncInt32(base->width * scale);
  int32_t wantHeight = VmTruncInt32(base->height * scale);
  // A very small scale, such as 0.01 on a 32-pixel base, gives 0 and returns null.
  if (wantWidth < 1 || wantHeight < 1) return nullptr;
  bool selected = (flags & WANT_SELECTED) != 0;
  IconImageEntry* chosen = base;
  uint32_t* pixels = nullptr;
  int32_t width = wantWidth, height = wantHeight;
  if (vector) {
    PictureHandle* picture = selected ? base->selectedVector : base->normalVector;
    if (!picture) return nullptr;
    pixels = imageCopy(nullptr, picture, wantWidth, wantHeight, scale);
  } else {
    // Picks the entry whose width is nearest the requested width; height is not compared. Because
    // the test is a strict <, the first tie wins. For widths 16, 32, 64 and a wanted 48, the
    // distances are 32, 16, 16, so 32 is chosen.
    int64_t best = -1;
    for (IconImageEntry* e = icon->entries; e; e = e->next) {
      int64_t d = int64_t{e->width} - wantWidth;
      if (d < 0) d = -d;
      if (best < 0 || d < best) {
        best = d;
        chosen = e;
      }
    }
    // Asking for a selected image from an entry without one returns null rather than falling back
    // to the normal image.
    const uint32_t* source = selected ? chosen->selected : chosen->normal;
    if (!source) return nullptr;
    bool same = chosen->width == wantWidth && chosen->height == wantHeight;
    // WANT_EXACT refuses any size mismatch, while WANT_NOSCALE returns the chosen image at its own
    // size.
    if (!same && (flags & WANT_EXACT)) return nullptr;
    if (same || (flags & WANT_NOSCALE)) {
      width = chosen->width;
      height = chosen->height;
      pixels = copyPictureToIconPixels(source, width, height, width, true);
    } else {
      // Scales the whole chosen image to the requested size, smoothly when WANT_SMOOTH is set. The
      // returned buffer becomes the image's pixels.
      pixels = reinterpret_cast<uint32_t*>(ScalePixelBuffer(
          source, 0, 0, chosen->width, chosen->height, nullptr, 0, 0, wantWidth, wantHeight,
          chosen->width, wantWidth, PIXFMT_ARGB32, (flags & WANT_SMOOTH) ? 1 : 0));
    }
  }
  if (!pixels) return nullptr;
  auto* image = static_cast<ScaledIconImage*>(AllocMemory(sizeof(ScaledIconImage), 1));
  if (!image) {
    FreeMemory(pixels);
    return nullptr;
  }
  image->pixels = pixels;
  image->width = width;
  image->height = height;
  // The flags describe the chosen entry; on the vector path that entry is the base.
  image->flags = (chosen->standard ? IMAGE_STANDARD : 0) | (selected ? IMAGE_SELECTED : 0) |
                 (chosen->transparent ? 0 : IMAGE_OPAQUE);
  return image;
}

ErrorCode OpenIconLibrary(VmState* L) {
  // The steps run in order, and the first failure is returned, leaving the remaining steps undone.
  ErrorCode error = RegisterLibrary(iconCommands, "icon");
  if (error) return error;
  VmRegisterFunctions(L, nullptr, iconCommands, 0);
  error = RegisterAttributeReader(OBJTYPE_ICON, readIconAttribute);
  if (error) return error;
  error = RegisterObjectList(&iconState.icons);
  if (error) return error;
  InstallAppIconHooks();
  // From here on, the brush library reads icon entries through entryPixels.
  SetIconEntrySource(entryPixels);
  return ERR_NONE;
}

void FreeAllIcons(VmState* L) {
  // The entry source is unhooked first, so nothing asks for icon entries while the icons are being
  // freed.
  SetIconEntrySource(nullptr);
  // Each icon is unlinked before it is freed, as freeIcon requires, until the list is empty.
  while (ObjectHead* h = iconState.icons.first) {
    ObjectListRemove(&iconState.icons, h);
    freeIcon(L, reinterpret_cast<IconObject*>(h));
  }
  iconState = IconState();
  FreeAppIcons();
}
