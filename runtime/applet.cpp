// The applet container and its header: the start header that start-up
// walks for the six header texts, and ReadAppletHeader, which opens the
// plain or compressed container (a file of its own or appended to the
// program), reads every tagged section into the player record and the run's
// globals, loads the script's bytecode and reads the icon trailer.
//
// Invariant: every size, count and offset read from the applet is checked
// against the bytes that remain in the file before it is used: nothing is
// read, skipped or allocated beyond the end. A file that ends inside the
// tags, counts and fixed fields ends early (1198); a length-prefixed payload
// (a skipped section, the script, inline data, a counted text, an icon
// image) that holds fewer bytes than its length is short data (1009), as is
// a read that comes back short. Texts are cut to their fields.
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "platform/linux/platform.h"
#include "runtime/player.h"
#include "runtime/runtime_private.h"
#include "runtime/stream_private.h"

namespace {

// Both readMenuList and readDirectoryTree go one level deeper per nested list and give up with
// ERR_UNEXPECTEDEOF past this depth, so a nested list in the file cannot grow the call stack
// without bound.
constexpr int MAX_TREE_DEPTH = 64;       // menus and directories nest no deeper
// Names of user constants and labels longer than 255 bytes are cut to 255 before they are
// registered, leaving room for the terminator.
constexpr size_t NAME_FIELD_SIZE = 256;  // labels, constants

// The icon table that the trailer fills: ten sizes, then the same ten for
// the second image set.
const char* const ICON_LABELS[ICON_TABLE_SIZE] = {
    "ic16x16",   "ic24x24",   "ic32x32",     "ic48x48",    "ic64x64",    "ic96x96",     "ic128x128",
    "ic256x256", "ic512x512", "ic1024x1024", "ic16x16s",   "ic24x24s",   "ic32x32s",    "ic48x48s",
    "ic64x64s",  "ic96x96s",  "ic128x128s",  "ic256x256s", "ic512x512s", "ic1024x1024s"};
// Entry i gives the pixel size of ICON_LABELS[i] and of ICON_LABELS[i + 10]; ReadAppletHeader
// indexes it with i % 10, and readIconTrailer matches a trailer image's width against it.
const int32_t ICON_SIZES[10] = {16, 24, 32, 48, 64, 96, 128, 256, 512, 1024};

// A bounded reader over the container's stream: pos and end are offsets in
// the file; the applet begins at base.
class Reader {
 public:
  // The stream is opened and closed by ReadAppletHeader; the reader only reads and seeks through
  // it.
  StreamHandle* stream = nullptr;
  // pos follows the stream's own position: each successful Bytes or Skip moves both by the same
  // count, so Remaining() is the real count of bytes left in the file.
  uint64_t pos = 0;
  uint64_t end = 0;
  uint64_t base = 0;
  // The first failure is kept here; every later read then fails at once and yields zeros, so a run
  // of reads can be checked a single time at its end.
  ErrorCode error = 0;

  // Clamped at zero, so a position past the end reads as nothing left rather than wrapping to a
  // huge unsigned count.
  uint64_t Remaining() const { return end > pos ? end - pos : 0; }
  // The fixed-field check: any shortfall here is a file that ends early, reported as
  // ERR_UNEXPECTEDEOF.
  bool Need(uint64_t n) {
    if (error) return false;
    if (Remaining() < n) {
      error = ERR_UNEXPECTEDEOF;
      return false;
    }
    return true;
  }
  // The length of a payload has been read: fewer bytes left is a payload
  // cut short, not an end inside the fixed fields.
  bool NeedPayload(uint64_t n) {
    if (error) return false;
    if (Remaining() < n) {
      error = ERR_READ;
      return false;
    }
    return true;
  }
  // Checks the count against what remains before reading, so a short read here means the stream
  // itself failed (ERR_READ). A zero count reads nothing but still fails once an error has been
  // set.
  bool Bytes(void* out, size_t n) {
    if (!Need(n)) return false;
    if (n && ReadStream(stream, out, n) != n) {
      error = ERR_READ;
      return false;
    }
    pos += n;
    return true;
  }
  // NeedPayload runs first so that a claimed length larger than the file is reported as short
  // data; the Need inside Skip then cannot fail for the same reason.
  bool SkipPayload(uint64_t n) { return NeedPayload(n) && Skip(n); }
  bool Skip(uint64_t n) {
    if (!Need(n)) return false;
    // Moves forward by n from the current place rather than reading, matching the pos += n below,
    // so large payloads are passed over without a buffer.
    if (n && SeekFileStream(stream, static_cast<int64_t>(n), 0) < 0) {
      error = ERR_READ;
      return false;
    }
    pos += n;
    return true;
  }
  // Yields 0 when the read fails; callers test in.error rather than the value.
  uint32_t U8() {
    uint8_t b = 0;
    Bytes(&b, 1);
    return b;
  }
  // Big-endian: bytes 0x01 0x02 give 0x0102, which is 258.
  uint32_t BE16() {
    uint8_t b[2] = {0, 0};
    Bytes(b, 2);
    return (uint32_t{b[0]} << 8) | b[1];
  }
  // The 16 bits are read as signed: bytes 0xFF 0xFE give 0xFFFE, which becomes -2.
  int32_t SBE16() { return static_cast<int16_t>(BE16()); }
  uint32_t BE32() {
    uint8_t b[4] = {0, 0, 0, 0};
    Bytes(b, 4);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  }
  // Bytes 0xFF 0xFF 0xFF 0xFF give -1 here, but 4294967295 from BE32.
  int32_t SBE32() { return static_cast<int32_t>(BE32()); }
  double Double() {
    // The high word comes first; the 64 bits are copied unchanged into an IEEE double, not
    // converted as an integer. After a failure both words are zero, giving 0.0.
    uint64_t bits = (uint64_t{BE32()} << 32);
    bits |= BE32();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  // A zero-terminated string (with invert: bit-inverted, ended by 0xFF).
  bool String(std::string* out, bool invert = false) {
    out->clear();
    for (;;) {
      uint8_t c;
      if (!Bytes(&c, 1)) return false;
      // Inverted form: each byte is stored complemented, so 0x9E gives 0x61. 0xFF ends the text
      // because its complement would be the zero terminator.
      if (invert) {
        if (c == 0xFF) return true;
        c = static_cast<uint8_t>(~c);
      } else if (c == 0) {
        return true;
      }
      out->push_back(static_cast<char>(c));
    }
  }
  // The length is at most 65535. It is checked before the string is sized, so a length beyond the
  // file is never allocated.
  bool LengthString(std::string* out) {
    uint32_t n = BE16();
    if (!NeedPayload(n)) return false;
    out->assign(n, '\0');
    return Bytes(out->data(), n);
  }
  // The position measured from the applet's first byte rather than from the start of the file; it
  // differs when the applet is appended to the program.
  uint64_t AppletOffset() const { return pos - base; }
};

// Copies the terminator as well. On allocation failure it writes ERR_MEM through error and returns
// null, which callers use as the signal to stop.
char* dupString(const std::string& s, ErrorCode* error) {
  auto* copy = static_cast<char*>(AllocMemory(s.size() + 1, 0));
  if (!copy) {
    *error = ERR_MEM;
    return nullptr;
  }
  std::memcpy(copy, s.c_str(), s.size() + 1);
  return copy;
}

// One header text into a 256-byte field: unchanged in UTF-8, else from
// Latin-1; a version string's first byte 0xFF stands for "$".
void storeHeaderText(char* field, const char* text, int utf8, bool version) {
  char local[HEADER_TEXT_SIZE * 4];
  // The text is first cut to the local buffer, so an overlong input cannot overrun it.
  StrCopyBounded(local, sizeof local, text);
  // Done before any encoding conversion, so the 0xFF byte never reaches Latin1ToUtf8, where it
  // would become a two-byte character.
  if (version && static_cast<uint8_t>(local[0]) == 0xFF) local[0] = '$';
  if (utf8) {
    // Cut at a character boundary so the field stays valid UTF-8.
    size_t n = std::strlen(local);
    // With the 256-byte field, n becomes 255. If byte 255 is the second byte of a two-byte
    // character that starts at 254, the loop moves back to 254 and cuts there, keeping 254 bytes
    // of whole characters.
    if (n >= HEADER_TEXT_SIZE) {
      n = HEADER_TEXT_SIZE - 1;
      while (n > 0 && (static_cast<uint8_t>(local[n]) & 0xC0) == 0x80) n--;
      local[n] = '\0';
    }
    StrCopyBounded(field, HEADER_TEXT_SIZE, local);
  } else {
    // The conversion is bounded by the field size, so expanded text is cut to fit.
    Latin1ToUtf8(local, field, HEADER_TEXT_SIZE);
  }
}

// Maps header-text tags 11 to 15 and 34 to their fields in the record. Null for any other tag,
// which WalkStartHeader takes as the end of the texts it can read.
char* headerField(PlayerRecord* record, uint32_t tag) {
  switch (tag) {
    case 11:
      return record->title;
    case 12:
      return record->versionString;
    case 13:
      return record->copyright;
    case 14:
      return record->authors;
    case 15:
      return record->description;
    case 34:
      return record->text6;
    default:
      return nullptr;
  }
}

// For an applet of version 5.3, (5, 2) and (5, 3) pass, while (5, 4) and (6, 0) fail.
bool versionAtLeast(const PlayerRecord* record, int32_t major, int32_t minor) {
  return record->versionMajor > major ||
         (record->versionMajor == major && record->versionMinor >= minor);
}

// The payload of the first declared display. Without a declaration the
// header's display settings go into the default display, which carries the
// applet's title like the one the preload would add (the title texts come
// first in every applet: the start header is read from them).
DisplayDescription* firstDisplay(PlayerRecord* record, ErrorCode* error) {
  for (DeclaredResource* r = record->resources; r; r = r->next)
    if (r->kind == 10) return static_cast<DisplayDescription*>(r->payload);
  // The second search below finds the display just added. When no display is added and no error is
  // set, the result is null and the caller applies nothing.
  if ((*error = AddDefaultDisplay(record, record->title))) return nullptr;
  for (DeclaredResource* r = record->resources; r; r = r->next)
    if (r->kind == 10) return static_cast<DisplayDescription*>(r->payload);
  return nullptr;
}

void readGradient(Reader& in, HeaderGradient* g) {
  g->kind = static_cast<int32_t>(in.U8());
  // Each value is stored as millionths: 500000 gives 0.5 and -250000 gives -0.25.
  for (double& v : g->values) v = in.SBE32() / 1000000.0;
  uint32_t n = in.U8();
  g->colorCount = 0;
  for (uint32_t i = 0; i < n && !in.error; i++) {
    uint32_t color = in.BE32();
    double position = in.SBE32() / 1000000.0;
    // Colors past the sixteenth are still read, so the stream stays aligned, but they are dropped;
    // colorCount stops at 16.
    if (i < 16) {
      g->colors[i] = color;
      g->positions[i] = position;
      g->colorCount = static_cast<int32_t>(i + 1);
    }
  }
}

void readBackfill(Reader& in, const PlayerRecord* record, BackfillSpec* b) {
  // Kinds 1 to 4 each read their own fields. Any other kind reads nothing more, so the next field
  // is taken from the byte right after the kind.
  b->kind = static_cast<int32_t>(in.U8());
  switch (b->kind) {
    case 1:
      b->startColor = in.SBE32();
      break;
    case 2:
      b->startColor = in.SBE32();
      b->endColor = in.SBE32();
      break;
    case 3:
      b->brush = in.SBE32();
      break;
    case 4:
      b->brush = in.SBE32();
      b->x = in.SBE32();
      b->y = in.SBE32();
      b->startColor = in.SBE32();
      b->endColor = in.SBE32();
      if (versionAtLeast(record, 3, 2)) b->scalePicture = static_cast<int32_t>(in.U8());
      if (versionAtLeast(record, 6, 0)) b->smoothScale = static_cast<int32_t>(in.U8());
      break;
    default:
      break;
  }
  // Cleared whatever the kind, so no stale file name is left from an earlier backfill.
  b->imageFile[0] = '\0';
}

// A BE32 count of five-word regions, checked against the file first.
ErrorCode readRegions(Reader& in, int32_t* count, DisplayRegion5** regions) {
  uint32_t n = in.BE32();
  if (in.error) return in.error;
  if (n == 0) return ERR_NONE;
  // Each region is five 4-byte words. The whole array is checked against the file before
  // allocating: 3 regions need 60 bytes. The count is widened to 64 bits so that n * 20 cannot
  // overflow.
  if (!in.Need(uint64_t{n} * 20)) return in.error;
  // The array is zeroed. Since the bytes were checked above, the reads that follow cannot come up
  // short on length alone.
  auto* list = static_cast<DisplayRegion5*>(AllocMemoryArray(n, sizeof(DisplayRegion5), 1));
  if (!list) return ERR_MEM;
  for (uint32_t i = 0; i < n; i++) {
    list[i].type = in.SBE32();
    list[i].x = in.SBE32();
    list[i].y = in.SBE32();
    list[i].width = in.SBE32();
    list[i].height = in.SBE32();
  }
  *regions = list;
  *count = static_cast<int32_t>(n);
  return in.error;
}

// Allocates a zeroed node and hangs it at *tail, which then points at the
// node's own link: lists read from the applet keep their order, and a list
// cut short by an error is still reachable for freeing.
template <typename T>
T* appendNode(T*** tail) {
  // tail points at the link to fill, first the list head and then the last node's next. Each
  // append is O(1), and a node is linked before it is filled, so a failure leaves it reachable for
  // the record's freeing.
  auto* node = static_cast<T*>(AllocMemory(sizeof(T), 1));
  if (!node) return nullptr;
  **tail = node;
  *tail = &node->next;
  return node;
}

// Allocates a zeroed payload of a declared resource and hangs it on the
// record, which frees it.
template <typename T>
T* newPayload(DeclaredResource* r) {
  // The payload is hung on r even when it is null; callers test the return value and report
  // ERR_MEM.
  auto* p = static_cast<T*>(AllocMemory(sizeof(T), 1));
  r->payload = p;
  return p;
}

ErrorCode readMenuList(Reader& in, MenuNode** out, int depth) {
  // A level past MAX_TREE_DEPTH is treated as a file that ends early.
  if (depth > MAX_TREE_DEPTH) return ERR_UNEXPECTEDEOF;
  MenuNode** tail = out;
  for (;;) {
    // Each loop pass is one menu item. The node is linked before its fields are read, so an item
    // cut short is still freed with the list.
    MenuNode* node = appendNode(&tail);
    if (!node) return ERR_MEM;
    std::string label, id, hotkey;
    ErrorCode error = 0;
    if (!in.LengthString(&label) || !in.LengthString(&id) || !in.LengthString(&hotkey))
      return in.error;
    // Empty texts leave the fields null rather than allocating an empty copy.
    if (!label.empty() && !(node->label = dupString(label, &error))) return error;
    if (!id.empty() && !(node->id = dupString(id, &error))) return error;
    if (!hotkey.empty() && !(node->hotkey = dupString(hotkey, &error))) return error;
    node->flags = in.BE32();
    // After an item, type 0 ends this level, and type 2 means a submenu follows. The type byte
    // read after the submenu then decides whether this level goes on. Any other type goes on to
    // the next item.
    uint32_t type = in.U8();
    if (in.error) return in.error;
    if (type == 2) {
      if ((error = readMenuList(in, &node->submenu, depth + 1))) return error;
      type = in.U8();
      if (in.error) return in.error;
    }
    if (type == 0) return ERR_NONE;
  }
}

ErrorCode readDirectoryTree(Reader& in, DirEntryNode** out, int depth) {
  if (depth > MAX_TREE_DEPTH) return ERR_UNEXPECTEDEOF;
  DirEntryNode** tail = out;
  for (;;) {
    // The type byte comes before each entry: 0 ends this directory, 1 is a file with a BE32 offset
    // and size, and any other value is a directory whose own list follows at once.
    uint32_t type = in.U8();
    if (in.error) return in.error;
    if (type == 0) return ERR_NONE;
    DirEntryNode* node = appendNode(&tail);
    if (!node) return ERR_MEM;
    std::string name;
    if (!in.LengthString(&name)) return in.error;
    ErrorCode error = 0;
    if (!(node->name = dupString(name, &error))) return error;
    if (type == 1) {
      node->isFile = 1;
      node->offset = in.BE32();
      node->size = in.BE32();
    } else if ((error = readDirectoryTree(in, &node->children, depth + 1))) {
      return error;
    }
  }
}

// size bytes at offset of the applet as a text (*out, owned), read with the
// position restored afterwards.
ErrorCode readAppletText(Reader& in, uint32_t offset, uint32_t size, char** out) {
  uint64_t at = in.base + offset;
  // offset is relative to the applet. Both parts are compared with the applet's length, never
  // added, so 32-bit values near the top cannot wrap past the check.
  if (offset > in.end - in.base || in.end - at < size) return ERR_UNEXPECTEDEOF;
  // The buffer is one byte longer and zeroed, so a size of 0 returns an empty text without
  // touching the stream.
  auto* text = static_cast<char*>(AllocMemory(size_t{size} + 1, 1));
  if (!text) return ERR_MEM;
  *out = text;
  if (size == 0) return ERR_NONE;
  // The seek's result is kept as the place to return to, so the section walk resumes exactly where
  // it was after the text is read from elsewhere in the file.
  int64_t back = SeekFileStream(in.stream, static_cast<int64_t>(at), 1);
  if (back < 0) return ERR_READ;
  size_t got = ReadStream(in.stream, text, size);
  // The position is restored even when the read came back short, before the short read is
  // reported.
  SeekFileStream(in.stream, back, 1);
  if (got != size) return ERR_READ;
  text[size] = '\0';
  return ERR_NONE;
}

// An image of a declared icon, laid out as a record's file: its name's and
// its linked data's place in the applet, then its loader and adapter.
ErrorCode readLinkedPart(Reader& in, LinkedPart* part) {
  part->nameOffset = in.BE32();
  part->nameSize = in.BE32();
  part->linkedOffset = in.BE32();
  part->linkedSize = in.BE32();
  std::string loader, adapter;
  if (!in.LengthString(&loader) || !in.LengthString(&adapter)) return in.error;
  // Linked data must lie inside the applet; a zero size has no place to check. The comparison is
  // written with subtraction only, as in readAppletText.
  if (part->linkedSize != 0 && (part->linkedOffset > in.end - in.base ||
                                in.end - in.base - part->linkedOffset < part->linkedSize))
    return ERR_UNEXPECTEDEOF;
  ErrorCode error = 0;
  if (!(part->loader = dupString(loader, &error))) return error;
  if (!(part->adapter = dupString(adapter, &error))) return error;
  // The name text is read last, from its own place in the applet, with the reader's position
  // restored afterwards.
  return readAppletText(in, part->nameOffset, part->nameSize, &part->fileName);
}

ErrorCode readIconEntries(Reader& in, IconEntry** out) {
  IconEntry** tail = out;
  for (;;) {
    uint32_t kind = in.U8();
    if (in.error) return in.error;
    // A kind byte of 0 ends the list. Kind 3 carries image numbers, kind 44 carries one or two
    // linked parts, and any other kind carries only its flags.
    if (kind == 0) return ERR_NONE;
    IconEntry* entry = appendNode(&tail);
    if (!entry) return ERR_MEM;
    entry->kind = static_cast<int32_t>(kind);
    entry->flags = in.BE32();
    if (kind == 3) {
      entry->image = in.SBE32();
      // Flag bit 1 says a second image follows: the selected image for kind 3, the second linked
      // part for kind 44.
      if (entry->flags & 1) entry->selImage = in.SBE32();
    } else if (kind == 44) {
      ErrorCode error = readLinkedPart(in, &entry->parts[0]);
      if (!error && (entry->flags & 1)) error = readLinkedPart(in, &entry->parts[1]);
      if (error) return error;
    }
    if (in.error) return in.error;
  }
}

ErrorCode readTagList(Reader& in, TagEntry** out) {
  uint32_t count = in.BE32();
  TagEntry** tail = out;
  for (uint32_t i = 0; i < count && !in.error; i++) {
    // The count comes first and bounds the loop. A failed string read breaks out, and in.error
    // then carries the failure back to the caller.
    in.BE32();  // room of the value text; the text itself says its length
    std::string name;
    if (!in.String(&name)) break;
    TagEntry* tag = appendNode(&tail);
    if (!tag) return ERR_MEM;
    ErrorCode error = 0;
    if (!(tag->name = dupString(name, &error))) return error;
    tag->type = static_cast<int32_t>(in.U8());
    // Type 0 is a number held as a big-endian double; any other type is a zero-terminated text.
    if (tag->type == 0) {
      tag->number = in.Double();
    } else {
      std::string value;
      if (!in.String(&value)) break;
      if (!(tag->text = dupString(value, &error))) return error;
    }
  }
  return in.error;
}

ErrorCode readDisplayPayload(Reader& in, PlayerRecord* record, DisplayDescription* d) {
  // fillStyle defaults to 1 for applets older than 4.7, which carry no fill fields.
  d->fillStyle = 1;
  d->bgpic = in.SBE32();
  d->x = in.SBE32();
  d->y = in.SBE32();
  d->width = in.SBE32();
  d->height = in.SBE32();
  d->color = in.SBE32();
  d->flags = in.BE32();
  d->notKept = in.SBE32();
  d->scaleWidth = in.SBE32();
  d->scaleHeight = in.SBE32();
  ErrorCode error = readRegions(in, &d->sizeRegionCount, &d->sizeRegions);
  if (!error) error = readRegions(in, &d->dragRegionCount, &d->dragRegions);
  if (error) return error;
  std::string text;
  if (!in.LengthString(&text)) return in.error;
  // The title is cut to the display's field.
  StrCopyBounded(d->title, sizeof d->title, text.c_str());
  if (versionAtLeast(record, 4, 7)) {
    d->fillStyle = static_cast<int32_t>(in.U8());
    d->keptWord = in.SBE32();
    d->keptShort = in.SBE16();
    d->textureBrush = in.SBE32();
    d->textureX = in.SBE32();
    d->textureY = in.SBE32();
  }
  if (versionAtLeast(record, 5, 0)) readGradient(in, &d->gradient);
  // Applets before 6.0 end the payload here. Those from 5.2 carry an extra text, read only to skip
  // it, and those from 5.3 also carry an orientation byte.
  if (!versionAtLeast(record, 6, 0)) {
    if (versionAtLeast(record, 5, 2)) {
      in.LengthString(&text);
      if (versionAtLeast(record, 5, 3)) d->orientation = static_cast<int32_t>(in.U8());
    }
    return in.error;
  }
  in.LengthString(&text);
  d->orientation = static_cast<int32_t>(in.U8());
  d->monitor = static_cast<int32_t>(in.U8());
  uint32_t hasMenu = in.U8();
  int32_t menu = in.SBE32();
  // The menu number is read in every case to keep the stream aligned, but it counts only when the
  // flag byte is nonzero; otherwise the display has no menu (-1).
  d->menu = hasMenu ? menu : -1;
  d->displayMode = static_cast<int32_t>(in.U8());
  d->desktop = static_cast<int32_t>(in.U8());
  d->screenWidth = in.SBE16();
  d->screenHeight = in.SBE16();
  d->screenDepth = static_cast<int32_t>(in.U8());
  d->hideTitleBar = static_cast<int32_t>(in.U8());
  readBackfill(in, record, &d->backfill);
  // Three texts are read only to pass over them.
  for (int i = 0; i < 3 && !in.error; i++) in.LengthString(&text);
  if (versionAtLeast(record, 8, 0)) {
    in.LengthString(&text);
    // A 16.16 fixed-point value: 0x00018000 gives 1.5.
    d->scaleFactor = in.BE32() / 65536.0;
    d->flags2 = in.BE32();
  }
  return in.error;
}

// Reads a list payload with read and hangs the list on the record even when
// reading stopped part way, so the record frees what was built.
template <typename T, typename Read>
ErrorCode readListPayload(DeclaredResource* r, Read read) {
  T* list = nullptr;
  ErrorCode error = read(&list);
  // The list head is stored even when reading failed part way; appendNode has already linked every
  // node built, so the record frees them all.
  r->payload = list;
  return error;
}

// The size an anim or image is scaled to when it loads, and whether smoothly.
template <typename T>
void readScaling(Reader& in, T* p) {
  p->scaleWidth = in.SBE32();
  p->scaleHeight = in.SBE32();
  p->smooth = in.SBE32();
}

// An anim's frame size, frame count, frames per row and position.
void readAnimGeometry(Reader& in, ImagePayload* p) {
  p->width = in.SBE16();
  p->height = in.SBE16();
  p->frames = in.SBE16();
  p->framesPerRow = in.SBE16();
  p->x = in.SBE16();
  p->y = in.SBE16();
}

ErrorCode readKindPayload(Reader& in, PlayerRecord* record, DeclaredResource* r) {
  switch (r->kind) {
    case 0: {
      auto* p = newPayload<PicturePayload>(r);
      if (!p) return ERR_MEM;
      p->gradient.kind = 2;
      // Defaults for applets before 5.0, which carry no gradient: kind 2 with the first three
      // values at 0.5.
      p->gradient.values[0] = p->gradient.values[1] = p->gradient.values[2] = 0.5;
      if (versionAtLeast(record, 4, 7)) {
        p->fillStyle = static_cast<int32_t>(in.U8());
        p->fillColor = in.SBE32();
        p->keptWord = in.SBE32();
        p->keptShort = in.SBE16();
        p->textureBrush = in.SBE32();
        p->textureX = in.SBE32();
        p->textureY = in.SBE32();
      }
      if (versionAtLeast(record, 5, 0)) readGradient(in, &p->gradient);
      if (versionAtLeast(record, 5, 3)) readScaling(in, p);
      return in.error;
    }
    case 1:
    case 2:
    case 7: {
      auto* p = newPayload<ImagePayload>(r);
      if (!p) return ERR_MEM;
      // -1 stands for no global alpha. Only kind 1 reads a value over it.
      p->globalAlpha = -1;
      if (r->kind == 1) {
        p->width = in.SBE16();
        p->height = in.SBE16();
        p->x = in.SBE16();
        p->y = in.SBE16();
        p->globalAlpha = in.SBE16();
        if (versionAtLeast(record, 5, 0)) p->hardware = static_cast<int32_t>(in.U8());
        if (versionAtLeast(record, 5, 3)) {
          readScaling(in, p);
          if (versionAtLeast(record, 6, 0)) p->display = in.SBE32();
        }
      } else if (r->kind == 2) {
        // Kind 2 fields arrive in version steps: the from-disk byte from 3.0, the frame geometry
        // from 4.1, and the two frame bytes from 5.3.
        if (versionAtLeast(record, 3, 0)) p->fromDisk = static_cast<int32_t>(in.U8());
        if (versionAtLeast(record, 4, 1)) readAnimGeometry(in, p);
        if (versionAtLeast(record, 5, 3)) {
          p->skipLoopFrames = static_cast<int32_t>(in.U8());
          p->deinterlace = static_cast<int32_t>(in.U8());
        }
      } else {
        // Kind 7 always carries the frame geometry, whatever the version.
        readAnimGeometry(in, p);
      }
      return in.error;
    }
    case 5: {
      auto* p = newPayload<ButtonPayload>(r);
      if (!p) return ERR_MEM;
      p->x1 = in.SBE16();
      p->y1 = in.SBE16();
      p->x2 = in.SBE16();
      p->y2 = in.SBE16();
      return in.error;
    }
    case 10:
      // No payload is allocated here; the display fields are read into the payload already on r.
      return readDisplayPayload(in, record, static_cast<DisplayDescription*>(r->payload));
    case 12:
      // Before 6.0 a kind 12 resource carries no payload here.
      if (!versionAtLeast(record, 6, 0)) return ERR_NONE;
      return readListPayload<TagEntry>(r, [&](TagEntry** list) { return readTagList(in, list); });
    case 13:
      return readListPayload<MenuNode>(r,
                                       [&](MenuNode** list) { return readMenuList(in, list, 0); });
    case 16:
      return readListPayload<IconEntry>(
          r, [&](IconEntry** list) { return readIconEntries(in, list); });
    case 18:
      return readListPayload<DirEntryNode>(
          r, [&](DirEntryNode** list) { return readDirectoryTree(in, list, 0); });
    // Kinds not listed here carry no payload of their own in this part of the file.
    default:
      return ERR_NONE;
  }
}

// The record's file name: nameSize bytes at nameOffset of the applet.
ErrorCode readRecordName(Reader& in, DeclaredResource* r) {
  return readAppletText(in, r->nameOffset, r->nameSize, &r->fileName);
}

ErrorCode readDeclaredResources(Reader& in, PlayerRunContext* context, PlayerRecord* record) {
  // One entry per declared resource. A read failure breaks out of the loop, and the stored error
  // is returned at the end.
  uint32_t count = in.BE32();
  for (uint32_t i = 0; i < count && !in.error; i++) {
    int32_t kind = static_cast<int32_t>(in.U8());
    int32_t id = in.SBE32();
    if (in.error) break;
    // The resource is added to the record before its fields are read, so one cut short still
    // belongs to the record.
    DeclaredResource* r = AddDeclaredResource(record, kind, id);
    if (!r) return ERR_MEM;
    r->nameOffset = in.BE32();
    r->nameSize = in.BE32();
    r->linkedOffset = in.BE32();
    r->linkedSize = in.BE32();
    // A nonzero linked size alone marks the resource's data as held inside the applet.
    r->linked = r->linkedSize != 0;
    r->transparency = in.SBE32();
    r->flags = in.BE32();
    r->line = in.SBE32();
    if (versionAtLeast(record, 6, 0)) {
      std::string loader, adapter;
      // Read failures here are left for the in.error check just below; the copies are cut to the
      // record's fields.
      in.LengthString(&loader);
      in.LengthString(&adapter);
      StrCopyBounded(r->loader, sizeof r->loader, loader.c_str());
      StrCopyBounded(r->adapter, sizeof r->adapter, adapter.c_str());
    }
    if (in.error) break;
    // The linked range must lie inside the applet before anything records it. A range past the end
    // is an early end of file.
    if (r->linked &&
        (r->linkedOffset > in.end - in.base || in.end - in.base - r->linkedOffset < r->linkedSize))
      return ERR_UNEXPECTEDEOF;
    // Every resource's source names the container that holds its data: the applet file, or the
    // temporary file once the applet was inflated.
    StrCopyBounded(r->sourceName, sizeof r->sourceName, player.containerPath);
    ErrorCode error = readRecordName(in, r);
    if (!error) error = readKindPayload(in, record, r);
    if (error) return error;
    if (kind == 9 && r->linked) {
      // A kind 9 resource with linked data is registered at its absolute place in the container:
      // the applet-relative offset plus the base.
      error = AddLinkedFont(record, r->fileName, 1, player.containerPath, r->linkedOffset + in.base,
                            r->linkedSize);
      if (error) return error;
    }
  }
  (void)context;
  return in.error;
}

ErrorCode readLineMap(Reader& in, PlayerRunContext* context, PlayerRecord* record, uint32_t tag) {
  uint32_t count = in.BE32();
  SourceLineEntry** tail = &record->lineMap;
  while (*tail) tail = &(*tail)->next;
  for (uint32_t i = 0; i < count && !in.error; i++) {
    int32_t first = in.SBE32();
    int32_t last = in.SBE32();
    int32_t offset = in.SBE32();
    std::string file, chunk;
    bool invert = tag == 33;
    if (!in.String(&file, invert)) break;
    // Tag 8 entries carry only a file name and take the applet path as their chunk source; tags 27
    // and 33 also carry a chunk source text.
    if (tag != 8 && !in.String(&chunk, invert)) break;
    SourceLineEntry* e = appendNode(&tail);
    if (!e) return ERR_MEM;
    e->firstLine = first;
    e->lastLine = last;
    e->lineOffset = offset;
    StrCopyBounded(e->fileName, sizeof e->fileName, file.c_str());
    StrCopyBounded(e->chunkSource, sizeof e->chunkSource,
                   tag == 8 ? context->appletPath : chunk.c_str());
  }
  return in.error;
}

ErrorCode readEmbeddedFiles(Reader& in, PlayerRecord* record) {
  uint32_t count = in.BE32();
  // The second word is read and not used.
  in.BE32();
  for (uint32_t i = 0; i < count && !in.error; i++) {
    std::string name;
    if (!in.String(&name)) break;
    uint32_t s = in.BE32();
    if (in.error) break;
    uint64_t offset, size;
    // The size word picks the form. 0xFFFFFFFF means a BE32 offset and size follow, naming data
    // elsewhere in the applet, which must lie inside it. 0xFFFFFFFE means an entry with no data,
    // which is passed over. Any other value is the size of data that starts right here.
    if (s == 0xFFFFFFFFu) {
      offset = in.BE32();
      size = in.BE32();
      if (in.error) break;
      if (offset > in.end - in.base || in.end - in.base - offset < size) return ERR_UNEXPECTEDEOF;
    } else if (s == 0xFFFFFFFEu) {
      continue;
    } else {
      // Inline data is registered at its current offset, then skipped, so the walk goes on after
      // it.
      offset = in.AppletOffset();
      size = s;
      if (!in.SkipPayload(s)) break;
    }
    ErrorCode error =
        AddLinkedFont(record, name.c_str(), 0, player.containerPath, offset + in.base, size);
    if (error) return error;
  }
  return in.error;
}

ErrorCode readUserConstants(Reader& in, VmState* L) {
  for (;;) {
    std::string name;
    if (!in.String(&name)) return in.error;
    // An empty name ends the list; the list has no count of its own.
    if (name.empty()) return ERR_NONE;
    if (name.size() >= NAME_FIELD_SIZE) name.resize(NAME_FIELD_SIZE - 1);
    uint32_t type = in.U8();
    // A second, all-null entry follows the one filled in. The name and text point into local
    // strings that live only until this pass ends, so each constant is registered at once.
    ConstantTableEntry entry[2] = {{nullptr, nullptr, 0}, {nullptr, nullptr, 0}};
    std::string text;
    entry[0].name = name.c_str();
    if (type == 0) {
      entry[0].number = in.Double();
    } else {
      if (!in.String(&text)) return in.error;
      entry[0].text = text.c_str();
    }
    if (in.error) return in.error;
    // Without a VM the constants are still read, so the stream stays aligned, but they are not
    // kept.
    if (L) VmRegisterConstants(L, entry, 1);
  }
}

ErrorCode readLabels(Reader& in, VmState* L) {
  uint32_t count = in.BE32();
  for (uint32_t i = 0; i < count && !in.error; i++) {
    int32_t position = in.SBE32();
    std::string name;
    if (!in.String(&name)) break;
    if (name.size() >= NAME_FIELD_SIZE) name.resize(NAME_FIELD_SIZE - 1);
    // As with the constants, labels are read and dropped when there is no VM.
    if (L) VmAddLabel(L, name.c_str(), position);
  }
  return in.error;
}

// What the section handlers share while the sections are read.
struct Sections {
  // A single reader is shared by every handler, so each one continues where the last stopped.
  Reader& in;
  VmState* L;
  PlayerRunContext* context;
  PlayerRecord* record;
  int utf8 = 0;             // section 35: the strings that follow are UTF-8
  bool scriptRead = false;  // section 1 ends the sections
};

// One section's payload, the tag byte already read. A handler returns a
// code of its own; a reader error left in s.in ends the walk as well.
using SectionHandler = ErrorCode (*)(Sections& s, uint8_t tag);

// Applies a display setting to the first declared display once the
// section's fields have been read in full.
template <typename Apply>
ErrorCode setDisplay(Sections& s, Apply apply) {
  // A field that failed to read leaves the display untouched, and no default display is created
  // for it.
  if (s.in.error) return s.in.error;
  ErrorCode error = 0;
  // A default display may be added here (see firstDisplay). Its error is returned, and apply runs
  // only when a display was found.
  if (DisplayDescription* d = firstDisplay(s.record, &error)) apply(d);
  return error;
}

ErrorCode skipSection(Sections& s, uint8_t) {
  uint32_t n = s.in.BE32();
  // Any failure stays in the reader's error, which readSections checks after each handler.
  s.in.SkipPayload(n);
  return ERR_NONE;
}

ErrorCode scriptSection(Sections& s, uint8_t) {
  Reader& in = s.in;
  uint32_t n = in.BE32();
  if (!in.NeedPayload(n)) return in.error;
  // At least one byte is allocated, so an empty script still gets a buffer that is not null.
  auto* code = static_cast<uint8_t*>(AllocMemory(n ? n : 1, 0));
  if (!code) return ERR_MEM;
  // A second script section replaces the earlier bytecode, and the old buffer is freed.
  FreeMemory(s.record->bytecode);
  s.record->bytecode = code;
  s.record->bytecodeSize = n;
  // A short read here is left in in.error. scriptRead is still set, but readSections checks the
  // reader's error and stops.
  in.Bytes(code, n);
  s.scriptRead = true;
  return ERR_NONE;
}

ErrorCode resourcesSection(Sections& s, uint8_t) {
  return readDeclaredResources(s.in, s.context, s.record);
}

ErrorCode displaySizeSection(Sections& s, uint8_t) {
  // Both values are read before any display is looked for, so the section's bytes are used up
  // either way.
  int32_t w = s.in.SBE16(), h = s.in.SBE16();
  return setDisplay(s, [&](DisplayDescription* d) {
    d->width = w;
    d->height = h;
  });
}

ErrorCode ignoredTextSection(Sections& s, uint8_t) {
  std::string text;
  s.in.LengthString(&text);
  return ERR_NONE;
}

ErrorCode displayColorSection(Sections& s, uint8_t) {
  int32_t color = s.in.SBE32();
  return setDisplay(s, [&](DisplayDescription* d) { d->color = color; });
}

ErrorCode displayPositionSection(Sections& s, uint8_t) {
  int32_t x = s.in.SBE32(), y = s.in.SBE32();
  return setDisplay(s, [&](DisplayDescription* d) {
    d->x = x;
    d->y = y;
  });
}

ErrorCode desktopSection(Sections&, uint8_t) {
  // The section has no payload; its presence alone sets the override.
  player.overrideDesktop = 1;
  return ERR_NONE;
}

ErrorCode lineMapSection(Sections& s, uint8_t tag) {
  return readLineMap(s.in, s.context, s.record, tag);
}

ErrorCode labelsSection(Sections& s, uint8_t) { return readLabels(s.in, s.L); }

ErrorCode versionSection(Sections& s, uint8_t) {
  int32_t major = static_cast<int32_t>(s.in.U8());
  int32_t minor = static_cast<int32_t>(s.in.U8());
  if (s.in.error) return s.in.error;
  // An applet newer than the player is refused. The version is given as "major.minor" for the
  // error message, and nothing from it is stored.
  if (major > PLAYER_VERSION_MAJOR ||
      (major == PLAYER_VERSION_MAJOR && minor > PLAYER_VERSION_MINOR)) {
    char version[32];
    std::snprintf(version, sizeof version, "%d.%d", major, minor);
    SetErrorArgString(version);
    return ERR_APPLETVERSION;
  }
  s.record->versionMajor = major;
  s.record->versionMinor = minor;
  VmSetAppletVersion(major, minor);
  GetPluginManagerHooks()->setAppletVersion(major, minor);
  // Applets before 7 hold their paths in Latin-1.
  if (major < 7) ConvertRunPathsToLatin1(s.L, s.context, s.record);
  return ERR_NONE;
}

ErrorCode headerTextSection(Sections& s, uint8_t tag) {
  std::string text;
  // The tag picks the field. Only tag 12 gets the version-string treatment of a leading 0xFF.
  if (s.in.String(&text))
    storeHeaderText(headerField(s.record, tag), text.c_str(), s.utf8, tag == 12);
  return ERR_NONE;
}

ErrorCode modeSection(Sections& s, uint8_t) {
  player.overrideMode = static_cast<int32_t>(s.in.U8());
  return ERR_NONE;
}

ErrorCode backfillSection(Sections& s, uint8_t) {
  readBackfill(s.in, s.record, &player.overrideBackfill);
  return ERR_NONE;
}

// The window-flag bit that a one-byte display flag section sets.
uint32_t displayFlagOf(uint8_t tag) {
  // Only tags 18, 19, 20, 24, 25 and 30 reach this function; default covers 30.
  switch (tag) {
    case 18:
      return 0x1;  // borderless
    case 19:
      return 0x4;  // fixed
    case 20:
      return 0x2;  // sizeable
    case 24:
      return 0x10;  // hide pointer
    case 25:
      return 0x8;  // no mode switch
    default:
      return 0x20;  // 30: no hide
  }
}

ErrorCode displayFlagSection(Sections& s, uint8_t tag) {
  uint32_t on = s.in.U8();
  // A zero byte leaves the flags as they are and creates no default display.
  if (!on) return ERR_NONE;
  return setDisplay(s, [&](DisplayDescription* d) { d->flags |= displayFlagOf(tag); });
}

ErrorCode hideTitleBarSection(Sections& s, uint8_t) {
  player.overrideHideTitleBar = static_cast<int32_t>(s.in.U8());
  return ERR_NONE;
}

ErrorCode screenSizeSection(Sections& s, uint8_t) {
  player.overrideScreenWidth = s.in.SBE16();
  player.overrideScreenHeight = s.in.SBE16();
  return ERR_NONE;
}

ErrorCode screenDepthSection(Sections& s, uint8_t) {
  player.overrideScreenDepth = static_cast<int32_t>(s.in.U8());
  return ERR_NONE;
}

ErrorCode embeddedFilesSection(Sections& s, uint8_t) { return readEmbeddedFiles(s.in, s.record); }

ErrorCode scalingSection(Sections& s, uint8_t) {
  uint32_t kind = s.in.U8();
  int32_t w = s.in.SBE32(), h = s.in.SBE32();
  uint32_t smooth = s.in.U8();
  return setDisplay(s, [&](DisplayDescription* d) {
    // Kind 0 sets 0x40 and any other kind sets 0x100; a nonzero smooth byte adds 0x80.
    d->flags |= kind == 0 ? 0x40 : 0x100;
    d->scaleWidth = w;
    d->scaleHeight = h;
    if (smooth) d->flags |= 0x80;
  });
}

ErrorCode keepDisplaysSection(Sections& s, uint8_t) {
  s.context->keepDeclaredDisplays = 1;
  return ERR_NONE;
}

ErrorCode constantsSection(Sections& s, uint8_t) { return readUserConstants(s.in, s.L); }

ErrorCode runtimeSettingsSection(Sections& s, uint8_t) {
  PlayerRecord* record = s.record;
  record->runtimeSettings = s.in.BE32();
  if (versionAtLeast(record, 6, 0)) {
    record->runtimeSettings2 = s.in.BE32();
    record->runtimeSettings3 = s.in.BE32();
    record->runtimeSettingsByte = static_cast<int32_t>(s.in.U8());
  }
  return ERR_NONE;
}

ErrorCode encodingSection(Sections& s, uint8_t) {
  uint32_t flag = s.in.U8();
  if (s.in.error) return s.in.error;
  // Only flag 1 turns on UTF-8 for the header texts that follow. Flag 0 converts the run's paths
  // to Latin-1, and any other value does neither.
  s.utf8 = flag == 1;
  if (flag == 0) ConvertRunPathsToLatin1(s.L, s.context, s.record);
  return ERR_NONE;
}

// The handler of every known tag, indexed by tag; a higher tag is an
// error.
constexpr SectionHandler SECTION_HANDLERS[] = {
    skipSection,             // 0
    scriptSection,           // 1
    resourcesSection,        // 2
    displaySizeSection,      // 3
    ignoredTextSection,      // 4
    displayColorSection,     // 5
    displayPositionSection,  // 6
    desktopSection,          // 7
    lineMapSection,          // 8: file names only
    labelsSection,           // 9
    versionSection,          // 10
    headerTextSection,       // 11: title
    headerTextSection,       // 12: version string
    headerTextSection,       // 13: copyright
    headerTextSection,       // 14: authors
    headerTextSection,       // 15: description
    modeSection,             // 16
    backfillSection,         // 17
    displayFlagSection,      // 18
    displayFlagSection,      // 19
    displayFlagSection,      // 20
    hideTitleBarSection,     // 21
    screenSizeSection,       // 22
    screenDepthSection,      // 23
    displayFlagSection,      // 24
    displayFlagSection,      // 25
    embeddedFilesSection,    // 26
    lineMapSection,          // 27: with chunk sources
    scalingSection,          // 28
    keepDisplaysSection,     // 29
    displayFlagSection,      // 30
    constantsSection,        // 31
    runtimeSettingsSection,  // 32
    lineMapSection,          // 33: bit-inverted
    headerTextSection,       // 34: sixth header text
    encodingSection,         // 35
};
// A handler added or removed without updating the table breaks the build rather than shifting
// later tags.
static_assert(std::size(SECTION_HANDLERS) == 36, "tags 0 to 35 each have a handler");

// The sections from the byte after the magic up to and including the
// script section.
ErrorCode readSections(Reader& in, VmState* L, PlayerRunContext* context, PlayerRecord* record) {
  Sections s{in, L, context, record};
  // The walk has no count of sections. It ends only at the script section or at an error, so every
  // section must come before the script.
  while (!s.scriptRead) {
    uint8_t tag;
    if (!in.Bytes(&tag, 1)) return in.error;
    // Tags from 36 upward have no handler and stop the walk.
    if (tag >= std::size(SECTION_HANDLERS)) return ERR_UNKNOWNSEC;
    ErrorCode error = SECTION_HANDLERS[tag](s, tag);
    if (error) return error;
    // Also catches a reader failure that a handler did not report, such as one from skipSection.
    if (in.error) return in.error;
  }
  return ERR_NONE;
}

// The icon block after the script: "I", two bytes, then entries {BE16
// width, BE16 height, flags byte, BE32 size, data} until a width of 0.
ErrorCode readIconTrailer(Reader& in, const char* holder) {
  uint8_t c = 0;
  do {
    // Zero padding before the trailer is passed over. Reaching the end of the file there, or
    // finding a byte other than 'I', means there is no trailer, which is not an error.
    if (in.Remaining() == 0) return ERR_NONE;
    if (!in.Bytes(&c, 1)) return in.error;
  } while (c == 0);
  if (c != 'I') return ERR_NONE;
  // The two bytes after 'I' are passed over unread.
  if (!in.Skip(2)) return in.error;
  for (;;) {
    int32_t width = static_cast<int32_t>(in.BE16());
    if (in.error) return in.error;
    if (width == 0) return ERR_NONE;
    int32_t height = static_cast<int32_t>(in.BE16());
    uint32_t flags = in.U8();
    uint32_t size = in.BE32();
    if (in.error) return in.error;
    uint64_t offset = in.pos;
    // Each image's data is skipped even when it is not used, so the next entry is found.
    if (!in.SkipPayload(size)) return in.error;
    // Only square images whose width is one of ICON_SIZES are kept; any others are passed over.
    if (width != height) continue;
    for (size_t i = 0; i < 10; i++) {
      if (ICON_SIZES[i] != width) continue;
      // Flag bit 1 selects the second set: a 48x48 image with that bit goes to entry 3 + 10 = 13.
      IconTableEntry& e = player.icons[i + ((flags & 1) ? 10 : 0)];
      char label[32];
      // The chunk is labelled with its size, for instance "48x48".
      std::snprintf(label, sizeof label, "%dx%d", width, height);
      char name[2 * PLAYER_PATH_SIZE];
      // When the chunk name cannot be built, the entry is left as it was and the walk goes on.
      if (!MakeChunkName(label, name, sizeof name, static_cast<int64_t>(offset), size, 0, holder))
        break;
      ErrorCode error = 0;
      char* copy = dupString(name, &error);
      if (!copy) return error;
      // A later image of the same size and set replaces an earlier one.
      FreeMemory(e.imageName);
      e.imageName = copy;
      if (flags & 2) e.defaultImage = 1;
      break;
    }
  }
}

}  // namespace

// The first four bytes are the magic and are skipped. Tag 10 is followed by two version bytes, tag
// 29 has no payload, tag 35 sets the encoding of the texts that follow, and the header-text tags
// each carry a zero-terminated text. Any other tag, or a text with no terminator within length,
// ends the walk.
void WalkStartHeader(const uint8_t* buffer, size_t length, PlayerRecord* record) {
  size_t pos = 4;
  int utf8 = 0;
  while (pos < length) {
    uint8_t tag = buffer[pos++];
    if (tag == 10) {
      // Subtraction against what remains, so pos never steps past length.
      if (length - pos < 2) return;
      pos += 2;
    } else if (tag == 29) {
    } else if (tag == 35) {
      if (pos >= length) return;
      utf8 = buffer[pos++] == 1;
    } else if (char* field = headerField(record, tag)) {
      const void* zero = std::memchr(buffer + pos, 0, length - pos);
      if (!zero) return;
      storeHeaderText(field, reinterpret_cast<const char*>(buffer + pos), utf8, tag == 12);
      // Continues one past the terminator found by memchr.
      pos = static_cast<size_t>(static_cast<const uint8_t*>(zero) - buffer) + 1;
    } else {
      return;
    }
  }
}

int CheckRequiredVersion(int32_t major, int32_t minor) {
  PlayerRecord* record = player.record;
  // With no applet loaded there is no version to compare, so every requirement passes.
  if (!record || !record->appletLoaded) return 1;
  if (record->versionMajor > major ||
      (record->versionMajor == major && record->versionMinor >= minor))
    return 1;
  // A failed check stores the required version as "major.minor" for the error message and returns
  // 0.
  char version[32];
  std::snprintf(version, sizeof version, "%d.%d", major, minor);
  SetErrorArgString(version);
  return 0;
}

int MakeLinkedPartName(const PlayerRunContext* context, const DeclaredResource* record,
                       const LinkedPart* part, char* buffer, size_t size) {
  const char* name = part->fileName ? part->fileName : "";
  // Data that is not linked is named by its plain file name.
  if (part->linkedSize == 0) return StrCopyBounded(buffer, size, name);
  // Resources read from the applet always have a source name; the applet path serves for any
  // record without one.
  const char* holder = record->sourceName[0] ? record->sourceName : context->appletPath;
  return MakeChunkName(name, buffer, size, static_cast<int64_t>(part->linkedOffset),
                       part->linkedSize, player.containerBase, holder);
}

int MakeLinkedFileName(const PlayerRunContext* context, const DeclaredResource* record,
                       char* buffer, size_t size) {
  // The chunk name is built from the resource's file name, its place and size in the container,
  // and the container base.
  const char* holder = record->sourceName[0] ? record->sourceName : context->appletPath;
  return MakeChunkName(record->fileName ? record->fileName : "", buffer, size,
                       static_cast<int64_t>(record->linkedOffset), record->linkedSize,
                       player.containerBase, holder);
}

void FreeIconTable() {
  for (IconTableEntry& e : player.icons) {
    FreeMemory(e.imageName);
    // Pointers are reset, so a second call or a later replacement in readIconTrailer does not free
    // the same block again.
    e.imageName = nullptr;
  }
}

ErrorCode ReadAppletHeader(VmState* L, PlayerRunContext* context, PlayerRecord* record) {
  for (size_t i = 0; i < ICON_TABLE_SIZE; i++) {
    // The table's labels and sizes are set on every call; the second set reuses the first set's
    // sizes.
    player.icons[i].label = ICON_LABELS[i];
    player.icons[i].size = ICON_SIZES[i % 10];
  }
  char absolute[NATIVE_PATH_MAX];
  // The path is made absolute before the working directory may change below, so later opens still
  // find the applet.
  if (ResolveFullPath(context->appletPath, absolute, sizeof absolute))
    StrCopyBounded(context->appletPath, sizeof context->appletPath, absolute);
  ErrorCode openError = 0;
  // A first open tells a missing applet (ERR_FILEEXIST) apart from a later read failure
  // (ERR_READFILE).
  StreamHandle* probe = OpenForReading(context->appletPath, ERR_FILEEXIST, &openError);
  if (!probe) {
    if (L) VmSetRegistryString(L, "script", SCRIPT_NAME_NONE);
    return openError;
  }
  CloseFileStream(probe);

  // The working directory is changed to the applet's directory at most once; previousDirectory
  // holds the way back. A path without a directory part changes nothing.
  if (!player.noChdir && !player.previousDirectory) {
    char directory[PLAYER_PATH_SIZE];
    StrCopyBounded(directory, sizeof directory, context->appletPath);
    *FindFilePart(directory) = '\0';
    if (directory[0]) {
      ErrorCode error = 0;
      player.previousDirectory = ChangeDirectoryNative(directory, &error);
      if (!player.previousDirectory && error) {
        if (L) VmSetRegistryString(L, "script", SCRIPT_NAME_NONE);
        return error;
      }
    }
  }

  size_t pathLength = std::strlen(context->appletPath);
  // Only the progress message depends on the extension; the file's magic decides whether it is an
  // applet.
  bool qma = pathLength > 4 && CompareNoCase(context->appletPath + pathLength - 4, ".qma") == 0;
  PrintProgress(qma ? "Loading applet %s" : "Opening script %s", context->appletPath, 1);

  Reader in;
  ErrorCode error = 0;
  StreamHandle* programFile = nullptr;
  uint64_t compressedEnd = 0;
  in.stream = OpenForReading(context->appletPath, ERR_READFILE, &error);
  StrCopyBounded(player.containerPath, sizeof player.containerPath, context->appletPath);
  // An applet appended to the program starts at appendedOffset within the program file, and 0
  // otherwise.
  player.containerBase = player.appended ? player.appendedOffset : 0;
  if (in.stream) {
    int64_t size = GetStreamSize(in.stream);
    in.end = size < 0 ? 0 : static_cast<uint64_t>(size);
    in.base = player.containerBase;
    // A base past the end of the file means no applet is there.
    if (in.base > in.end || SeekFileStream(in.stream, static_cast<int64_t>(in.base), 1) < 0) {
      error = ERR_UNEXPECTEDEOF;
    } else {
      in.pos = in.base;
      uint8_t magic[4] = {0, 0, 0, 0};
      // With fewer than four bytes the magic stays all zero, so it matches neither form and ends
      // in ERR_NOAPPLET.
      if (in.Remaining() >= 4) in.Bytes(magic, 4);
      if (!in.error && std::memcmp(magic, "QMZ", 4) == 0) {
        const char* temp = CreateTempFileEntry(&error);
        uint64_t packed = 0;
        if (temp) {
          // The compressed form is inflated into a temporary file. packed receives the compressed
          // length, used below to find where the trailer begins in the program file.
          error =
              InflateContainer(context->appletPath, in.base, temp, nullptr, 0, &packed, nullptr);
        }
        if (!error) {
          compressedEnd = in.base + packed;
          if (player.appended) {
            // An appended applet's icon trailer lies in the program file after the compressed
            // data, so that stream is kept open.
            programFile = in.stream;
          } else {
            CloseFileStream(in.stream);
          }
          in = Reader();
          in.stream = OpenForReading(temp, ERR_READFILE, &error);
          if (in.stream) {
            int64_t inflated = GetStreamSize(in.stream);
            in.end = inflated < 0 ? 0 : static_cast<uint64_t>(inflated);
            // From here the resources' source names and the chunk names point into the inflated
            // file, at base 0.
            StrCopyBounded(player.containerPath, sizeof player.containerPath, temp);
            player.containerBase = 0;
            if (in.Remaining() >= 4) in.Bytes(magic, 4);
          }
        }
      }
      if (!error) error = in.error;
      if (!error) {
        // Only the plain magic is accepted here; an inflated file must hold it too.
        context->appletFlag = std::memcmp(magic, "QMA", 4) == 0;
        if (!context->appletFlag) {
          SetErrorArgString(GetDisplayFileName(context->appletPath));
          error = ERR_NOAPPLET;
        }
      }
    }
  }
  if (!error) {
    // Set before the sections are read, so CheckRequiredVersion compares against this applet even
    // when reading stops part way.
    record->appletLoaded = 1;
    error = readSections(in, L, context, record);
  }
  if (!error) {
    if (programFile) {
      // The trailer of an applet inflated from the program file follows the
      // compressed stream there.
      Reader trailer;
      trailer.stream = programFile;
      trailer.end = in.end;
      int64_t size = GetStreamSize(programFile);
      trailer.end = size < 0 ? 0 : static_cast<uint64_t>(size);
      // The trailer reader starts where the compressed stream ended, with the program's applet
      // offset as its base.
      trailer.pos = compressedEnd;
      trailer.base = player.appendedOffset;
      if (SeekFileStream(programFile, static_cast<int64_t>(compressedEnd), 1) >= 0)
        error = readIconTrailer(trailer, context->appletPath);
    } else {
      error = readIconTrailer(in, player.containerPath);
    }
  }
  // Both streams are closed on every path after opening; programFile is null unless it was kept
  // for the trailer.
  CloseFileStream(in.stream);
  CloseFileStream(programFile);
  if (L) VmSetRegistryString(L, "script", SCRIPT_NAME_NONE);
  if (error) {
    PrintFailed();
    return error;
  }
  PrintDone();
  if (!player.appended && !context->quiet) {
    int32_t count = 0;
    for (const DeclaredResource* r = record->resources; r; r = r->next) count++;
    // The progress bar's remaining 80 is split over the resources plus two steps: with 3 resources
    // each step is 16 and the value starts at 36.
    player.progressStep = 80.0 / (count + 2);
    player.progressValue = player.progressStep + 20.0;
    // A quit requested while loading turns the finished load into ERR_USERABORT.
    if (NativeQuitRequested()) return ERR_USERABORT;
  }
  return ERR_NONE;
}
