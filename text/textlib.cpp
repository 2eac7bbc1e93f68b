// The text library's settings commands: the style flags and effect sizes,
// the text cursor, margins and tab stops of the current display, the two
// default encodings, and measuring text with the current style.
//
// Invariant: the default encodings are one setting each, read by the text
// and string libraries alike; -1 means "not set yet", which follows the
// global UTF-8 mode.
#include <algorithm>
#include <cstring>

#include "engine/engine.h"
#include "text/layout_private.h"
#include "text/text.h"

namespace {

struct EncodingSettings {
  int32_t text = -1;
  int32_t string = -1;
};
EncodingSettings encodings;

// Gives 1 when the global UTF-8 mode is on and 0 otherwise; this is what an encoding still at -1
// reads as.
int32_t modeEncoding() { return unicodeUtf8Mode ? 1 : 0; }

// The encoding argument at index: absent is the text encoding, above 1
// (or negative) is 1055.
ErrorCode encodingArgument(VmState* L, int index, int32_t* out) {
  *out = VmOptInteger(L, index, GetTextEncodingSetting());
  // Only 0 and 1 are accepted, whether the value came from the script or from the default when the
  // argument is absent.
  if (*out < 0 || *out > 1) return ERR_WRONGUSAGE;
  return ERR_NONE;
}

// The argument is checked as a string, but the result is only the current font's height; with no
// current font it is 0.
int cmdTextHeight(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  VmCheckString(L, 1, nullptr);
  FontRecord* font = GetCurrentFont();
  VmPushNumber(L, font ? font->height : 0);
  return 1;
}

// Shared by TextWidth and TextExtent: argument 1 is the text and argument 2 the optional encoding.
// The metrics are zeroed first, so an empty text leaves all zeros and *empty true without
// measuring.
ErrorCode measureArgument(VmState* L, TextMetrics* m, bool* empty) {
  size_t length = 0;
  const char* text = VmCheckString(L, 1, &length);
  int32_t encoding = 0;
  if (ErrorCode e = encodingArgument(L, 2, &encoding)) return e;
  *m = TextMetrics{};
  *empty = length == 0;
  if (*empty) return ERR_NONE;
  // Bytes are checked as UTF-8 only when encoding 1 is asked for; encoding 0 measures any bytes.
  if (encoding == 1 && !Utf8CheckBytes(text, length)) return ERR_INVALIDUTF8;
  return MeasureText(text, length, encoding, m, GetCurrentTextStyle());
}

int cmdTextWidth(VmState* L) {
  CheckArgCount(L, 1, 2, 0, 0);
  TextMetrics m;
  bool empty;
  if (ErrorCode e = measureArgument(L, &m, &empty)) return e;
  VmPushNumber(L, m.advance);
  return 1;
}

int cmdTextExtent(VmState* L) {
  CheckArgCount(L, 1, 2, 0, 0);
  TextMetrics m;
  bool empty;
  if (ErrorCode e = measureArgument(L, &m, &empty)) return e;
  VmNewTable(L);
  // Each bound is the ink extent plus the matching margin from MeasureText; an empty text reports
  // 0 for all six fields.
  SetTableFieldInt(L, "minx", empty ? 0 : m.inkLeft + m.marginLeft);
  SetTableFieldInt(L, "maxx", empty ? 0 : m.inkRight + m.marginRight);
  SetTableFieldInt(L, "miny", empty ? 0 : m.inkTop + m.marginTop);
  SetTableFieldInt(L, "maxy", empty ? 0 : m.inkBottom + m.marginBottom);
  SetTableFieldInt(L, "width", empty ? 0 : m.advance);
  SetTableFieldInt(L, "height", empty ? 0 : m.lineHeight);
  return 1;
}

int cmdResetTabs(VmState* L) {
  CheckArgCount(L, 0, 0, 0, 0);
  // Only the count is reset; the old stops stay in the array and are overwritten by the next
  // AddTab.
  GetOutputDisplay()->tabCount = 0;
  return 0;
}

int cmdAddTab(VmState* L) {
  // Takes any number of positions. Each is inserted in ascending order, so for stops {10, 30}
  // adding 20 gives at 1, 30 moves to index 2, and the result is {10, 20, 30}.
  CheckArgCount(L, 1, -1, 0, 0);
  DisplayRecord* d = GetOutputDisplay();
  int n = VmGetTop(L);
  for (int i = 1; i <= n; ++i) {
    int32_t pos = VmCheckInteger(L, i);
    // Checked for each position, so the arguments before the one that fails stay added. The
    // capacity test comes before the sign test.
    if (d->tabCount >= TAB_STOPS) return ERR_INTERNAL;
    if (pos < 0) return ERR_NEGCOORDS;
    int32_t at = 0;
    while (at < d->tabCount && d->tabStops[at] <= pos) ++at;
    for (int32_t k = d->tabCount; k > at; --k) d->tabStops[k] = d->tabStops[k - 1];
    d->tabStops[at] = pos;
    ++d->tabCount;
  }
  return 0;
}

// The alignment constants are rejected for both coordinates, as are the other listed values of y.
int cmdLocate(VmState* L) {
  CheckArgCount(L, 2, 2, 0, 0);
  int32_t x = VmCheckInteger(L, 1), y = VmCheckInteger(L, 2);
  if (x == ALIGN_CENTER || x == ALIGN_LEFT || x == ALIGN_RIGHT) return ERR_NOCOORDCST;
  if (y == -70000 || y == -60000 || y == ALIGN_CENTER) return ERR_NOCOORDCST;
  DisplayRecord* d = GetOutputDisplay();
  // An x outside the margins puts the cursor at the left margin; y is stored as given.
  d->textX = x >= d->textLeft && x <= d->textRight ? x : d->textLeft;
  d->textY = y;
  return 0;
}

int cmdSetMargins(VmState* L) {
  CheckArgCount(L, 2, 2, 0, 0);
  int32_t left = VmCheckInteger(L, 1), right = VmCheckInteger(L, 2);
  DisplayRecord* d = GetOutputDisplay();
  int32_t width = 0, height = 0;
  // The drawing size bounds the right margin. For a width of 640, left -5 and right 700 become 0
  // and 639.
  GetDrawingSize(d, &width, &height);
  if (left < 0) left = 0;
  if (right >= width) right = width - 1;
  // Tested after the clamping, so that no margin pair with left > right is
  // ever stored.
  if (left >= right) return ERR_WRONGUSAGE;
  d->textLeft = left;
  d->textRight = right;
  // New margins also move the cursor to the left margin on the top line.
  d->textX = left;
  d->textY = 0;
  return 0;
}

int cmdSetFontStyle(VmState* L) {
  CheckArgCount(L, 1, 4, 0, 0);
  int n = VmGetTop(L);
  int32_t flags = VmCheckInteger(L, 1);
  TextStyle* s = GetCurrentTextStyle();
  // The normal bit clears all other flags and ignores further arguments; the effect sizes and
  // colours are kept for later use.
  if (flags & TEXTSTYLE_NORMAL) {
    s->flags = TEXTSTYLE_NORMAL;
    return 0;
  }
  // Changes go to a copy that is clamped and then stored, so a return with an error leaves the
  // current style unchanged.
  TextStyle next = *s;
  // Extra arguments are read only when shadow or edge is the whole flag value; any other value
  // with more than one argument is rejected.
  if (flags == TEXTSTYLE_SHADOW) {
    if (n == 4) next.shadowDirection = VmCheckInteger(L, 4);
    if (n >= 3) next.shadowSize = VmCheckInteger(L, 3);
    if (n >= 2) next.shadowColor = static_cast<uint32_t>(VmCheckInteger(L, 2));
  } else if (flags == TEXTSTYLE_EDGE) {
    if (n == 4) return ERR_TOOMANYARGS;
    if (n == 3) next.edgeSize = VmCheckInteger(L, 3);
    if (n >= 2) next.edgeColor = static_cast<uint32_t>(VmCheckInteger(L, 2));
  } else if (n > 1) {
    return ERR_TOOMANYARGS;
  }
  // Flags are added to the ones already set, never removed; only the normal bit clears them.
  next.flags |= flags;
  ClampTextStyle(&next);
  *s = next;
  return 0;
}

int cmdGetFontStyle(VmState* L) {
  CheckArgCount(L, 0, 0, 0, 0);
  const TextStyle* s = GetCurrentTextStyle();
  VmPushNumber(L, s->flags);
  // The effects table is a second result and is returned only when shadow or edge is on.
  if (!(s->flags & (TEXTSTYLE_SHADOW | TEXTSTYLE_EDGE))) return 1;
  VmNewTable(L);
  if (s->flags & TEXTSTYLE_SHADOW) {
    SetTableFieldInt(L, "shadowcolor", static_cast<int32_t>(s->shadowColor));
    SetTableFieldInt(L, "shadowsize", s->shadowSize);
    SetTableFieldInt(L, "shadowdir", s->shadowDirection);
  }
  if (s->flags & TEXTSTYLE_EDGE) {
    SetTableFieldInt(L, "bordersize", s->edgeSize);
    SetTableFieldInt(L, "bordercolor", static_cast<int32_t>(s->edgeColor));
  }
  return 2;
}

// Argument 1 sets the text encoding. Argument 2 sets the string encoding; when it is absent or
// given as -1, the string encoding is left as it is.
int cmdSetDefaultEncoding(VmState* L) {
  CheckArgCount(L, 1, 2, 0, 0);
  int32_t text = VmCheckInteger(L, 1);
  // The text encoding is stored before argument 2 is checked, so a bad second value still leaves
  // the first one set.
  if (text < 0 || text > 1) return ERR_WRONGUSAGE;
  encodings.text = text;
  int32_t string = VmOptInteger(L, 2, -1);
  if (string == -1) return 0;
  if (string < 0 || string > 1) return ERR_WRONGUSAGE;
  encodings.string = string;
  return 0;
}

int cmdGetDefaultEncoding(VmState* L) {
  CheckArgCount(L, 0, 0, 0, 0);
  VmPushNumber(L, GetDefaultTextEncoding());
  VmPushNumber(L, GetDefaultStringEncoding());
  return 2;
}

// Returns 0 without asking the font when either string is empty.
int cmdGetKerningPair(VmState* L) {
  CheckArgCount(L, 2, 3, 0, 0);
  size_t firstLength = 0, secondLength = 0;
  const char* first = VmCheckString(L, 1, &firstLength);
  const char* second = VmCheckString(L, 2, &secondLength);
  int32_t encoding = 0;
  if (ErrorCode e = encodingArgument(L, 3, &encoding)) return e;
  if (!firstLength || !secondLength) {
    VmPushNumber(L, 0);
    return 1;
  }
  // The pair goes to the engine in a buffer of 255 bytes.
  char pair[256];
  // The first string takes up to 255 bytes and the second gets only what is left. Lengths 200 and
  // 100 give a = 200 and b = 55.
  size_t a = std::min<size_t>(firstLength, 255);
  size_t b = std::min<size_t>(secondLength, 255 - a);
  std::memcpy(pair, first, a);
  std::memcpy(pair + a, second, b);
  pair[a + b] = '\0';
  VmPushNumber(L, GetFontKerning(GetCurrentFont(), pair, a + b, encoding));
  return 1;
}

// Terminated by a null pair.
const CommandTableEntry TEXT_SETTING_COMMANDS[] = {
    {"TextHeight", cmdTextHeight},
    {"TextWidth", cmdTextWidth},
    {"ResetTabs", cmdResetTabs},
    {"AddTab", cmdAddTab},
    {"Locate", cmdLocate},
    {"SetMargins", cmdSetMargins},
    {"SetFontStyle", cmdSetFontStyle},
    {"TextExtent", cmdTextExtent},
    {"SetDefaultEncoding", cmdSetDefaultEncoding},
    {"GetKerningPair", cmdGetKerningPair},
    {"GetDefaultEncoding", cmdGetDefaultEncoding},
    {"GetFontStyle", cmdGetFontStyle},
    {nullptr, nullptr},
};

const ConstantTableEntry TEXT_SETTING_CONSTANTS[] = {
    {"JUSTIFIED", nullptr, ALIGN_JUSTIFIED},
    {nullptr, nullptr, 0},
};

}  // namespace

// Registers the table under "text" first, then the functions and constants, then the print,
// line-input and text-object commands in that order. It stops at the first failure.
ErrorCode OpenTextSettingCommands(VmState* L) {
  if (ErrorCode e = RegisterLibrary(TEXT_SETTING_COMMANDS, "text")) return e;
  VmRegisterFunctions(L, nullptr, TEXT_SETTING_COMMANDS, 0);
  VmRegisterConstants(L, TEXT_SETTING_CONSTANTS, 0);
  if (ErrorCode e = OpenPrintCommands(L)) return e;
  if (ErrorCode e = OpenLineInputCommand(L)) return e;
  return OpenTextObjectCommands(L);
}

// Both encodings return to -1, so they follow the UTF-8 mode again.
void ResetTextSettings() { encodings = EncodingSettings{}; }

int32_t GetTextEncodingSetting() { return GetDefaultTextEncoding(); }

int32_t GetDefaultTextEncoding() { return encodings.text < 0 ? modeEncoding() : encodings.text; }
int32_t GetDefaultStringEncoding() {
  return encodings.string < 0 ? modeEncoding() : encodings.string;
}
