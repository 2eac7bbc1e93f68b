// The player's options: the fixed table of 65 options, the command line
// joined into one line and split into tokens, the settings file next to the
// applet, and ApplyPlayerDefaults, which turns the collected values into the
// settings of the run context, the player record and the run's globals.
//
// Invariant: the command line is read first and the settings file after it
// into the same value array, so a settings key replaces the command line's
// value; a key that names no option is kept, in order of appearance, in the
// run context's unmatched-options list.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/linux/platform.h"
#include "runtime/displayoptions.h"
#include "runtime/player.h"
#include "runtime/runtime_private.h"

namespace {

// Each enumerator is an index into the option value array. SLOT_APPLET holds the applet path and
// has no row in OPTION_TABLE, so no option name or settings key can reach it; only a leftover word
// on the command line fills it.
enum OptionSlot : uint8_t {
  SLOT_APPLET = 0,
  SLOT_WINDOW = 1,
  SLOT_BORDERLESS,
  SLOT_SIZEABLE,
  SLOT_FIXED,
  SLOT_NOHIDE,
  SLOT_DISABLEBLANKER,
  SLOT_ALLDISPLAYS,
  SLOT_OVERRIDEPLACEMENT,
  SLOT_MAXIMIZED,
  SLOT_WINWIDTH,
  SLOT_WINHEIGHT,
  SLOT_NATIVEUNITS,
  SLOT_NOLIVERESIZE,
  SLOT_ALWAYSONTOP,
  SLOT_FULLSCREEN,
  SLOT_FULLSCREENSCALE,
  SLOT_FAKEFULLSCREEN,
  SLOT_MODEREQUESTER,
  SLOT_ASKDISPLAYMODE,
  SLOT_SCRWIDTH,
  SLOT_SCRHEIGHT,
  SLOT_SCRDEPTH,
  SLOT_MONITOR,
  SLOT_HIDEPOINTER,
  SLOT_NOMODESWITCH,
  SLOT_BACKFILL,
  SLOT_STARTCOLOR,
  SLOT_ENDCOLOR,
  SLOT_BRUSHFILE,
  SLOT_BRUSH,
  SLOT_SCALEPICTURE,
  SLOT_PICXPOS,
  SLOT_PICYPOS,
  SLOT_PICTRANS,
  SLOT_HIDETITLEBAR,
  SLOT_AUTOSCALE,
  SLOT_LAYERSCALE,
  SLOT_SYSTEMSCALE,
  SLOT_SCALEFACTOR,
  SLOT_SCALEWIDTH,
  SLOT_SCALEHEIGHT,
  SLOT_SMOOTHSCALE,
  SLOT_KEEPPROPORTIONS,
  SLOT_FITSCALE,
  SLOT_NOSCALEENGINE,
  SLOT_NOSOUND,
  SLOT_FORCESOUND,
  SLOT_NUMCHANNELS,
  SLOT_AUDIODEVICE,
  SLOT_REQUIREPLUGINS,
  SLOT_REQUIRETAGS,
  SLOT_SKIPPLUGINS,
  SLOT_DEBUGDEVICE,
  SLOT_DEBUGOUTPUT,
  SLOT_FORCEFLUSH,
  SLOT_NODEBUG,
  SLOT_HELP,
  SLOT_QUIET,
  SLOT_ENCODING,
  SLOT_TEMPDIR,
  SLOT_NOCHDIR,
  SLOT_SETCONSTANTS,
  SLOT_XSERVER,
  SLOT_NOMOUSEHOOK,
  SLOT_SOFTTIMER,
};

// What an option's argument is, for the options that take a number.
enum ArgumentKind : uint8_t {
  // Text rows are never range-checked: CheckOptionNumbers skips them and readNumber is only called
  // for the other kinds.
  ARG_TEXT = 0,
  ARG_INTEGER,  // a whole number (rounded) from min to max
  ARG_SIZE,     // pixels from min to max, or a percentage "n%" of 1 to 100 (stored as -n)
  ARG_NUMBER,   // a number from min to max
  ARG_COLOUR,   // $000000 to $FFFFFF
};
// This is the int32_t maximum, so every rounded value in range keeps its exact value when
// readInteger casts it. describeRange compares max against it to choose its message, and
// -UNBOUNDED - 1 gives the int32_t minimum for the picture positions.
constexpr double UNBOUNDED = 2147483647.0;  // the largest whole number a setting holds
constexpr double WINDOW_SIDE_MAX = 32767;   // the X protocol's largest window side

// A row ties an option name to its value slot and tells how its value is read. Rows for text
// options list only seven fields, so kind, min, max and rangeError take their defaults there.
struct OptionRow {
  const char* name;
  uint8_t slot;
  // Nonzero means the option's value is text: the next word on the command line, or the key's
  // value in the settings file. Zero means a switch, stored as 1 or 0.
  uint8_t takesArgument;
  const char* heading;  // on the first row of a section
  const char* help;
  const char* placeholder;
  const char* values;
  ArgumentKind kind = ARG_TEXT;
  // These bounds apply to integer, size and number rows. A colour always uses 0 to 0xFFFFFF, and a
  // percentage size always uses 1 to 100.
  double min = 0, max = 0;
  ErrorCode rangeError = ERR_CONSOLEARG;  // the code of a value out of range
};

// The whole vocabulary of the command line and the settings file. The
// headings, help texts and placeholders are kept for a usage text, which
// this player does not print (HELP changes nothing).
const OptionRow OPTION_TABLE[] = {
    {"WINDOW", SLOT_WINDOW, 0, "Arguments controlling the window style:",
     "open script in a window (default)", nullptr, nullptr},
    {"BORDERLESS", SLOT_BORDERLESS, 0, nullptr, "make window borderless", nullptr, nullptr},
    {"SIZEABLE", SLOT_SIZEABLE, 0, nullptr, "allow window resizing", nullptr, nullptr},
    {"FIXED", SLOT_FIXED, 0, nullptr, "forbid window dragging", nullptr, nullptr},
    {"NOHIDE", SLOT_NOHIDE, 0, nullptr, "forbid window minimizing", nullptr, nullptr},
    {"DISABLEBLANKER", SLOT_DISABLEBLANKER, 0, nullptr,
     "disable screen blanker while Quillmere is running", nullptr, nullptr},
    {"ALLDISPLAYS", SLOT_ALLDISPLAYS, 0, nullptr, "apply command line options to all displays",
     nullptr, nullptr},
    {"OVERRIDEPLACEMENT", SLOT_OVERRIDEPLACEMENT, 0, nullptr,
     "override restoration of previous display placements", nullptr, nullptr},
    {"MAXIMIZED", SLOT_MAXIMIZED, 0, nullptr, "open display in maximized state", nullptr, nullptr},
    {"WINWIDTH", SLOT_WINWIDTH, 1, nullptr, "set initial display width", "<width>", nullptr,
     ARG_SIZE, 1, WINDOW_SIDE_MAX},
    {"WINHEIGHT", SLOT_WINHEIGHT, 1, nullptr, "set initial display height", "<height>", nullptr,
     ARG_SIZE, 1, WINDOW_SIDE_MAX},
    {"NATIVEUNITS", SLOT_NATIVEUNITS, 0, nullptr, "use native screen units instead of pixels",
     nullptr, nullptr},
    {"NOLIVERESIZE", SLOT_NOLIVERESIZE, 0, nullptr, "do not use live resizing for display", nullptr,
     nullptr},
    {"ALWAYSONTOP", SLOT_ALWAYSONTOP, 0, nullptr, "open display on top of all other windows",
     nullptr, nullptr},
    {"FULLSCREEN", SLOT_FULLSCREEN, 0, "Arguments controlling full screen mode:",
     "open script in best available full screen mode", nullptr, nullptr},
    {"FULLSCREENSCALE", SLOT_FULLSCREENSCALE, 0, nullptr,
     "scale script to current monitor's full resolution", nullptr, nullptr},
    {"FAKEFULLSCREEN", SLOT_FAKEFULLSCREEN, 0, nullptr, "open script in fake full screen mode",
     nullptr, nullptr},
    {"MODEREQUESTER", SLOT_MODEREQUESTER, 0, nullptr, "prompt the user for full screen resolution",
     nullptr, nullptr},
    {"ASKDISPLAYMODE", SLOT_ASKDISPLAYMODE, 0, nullptr,
     "allow the user to select between full screen and window mode", nullptr, nullptr},
    {"SCRWIDTH", SLOT_SCRWIDTH, 1, nullptr, "set width for custom full screen mode", "<width>",
     nullptr, ARG_INTEGER, 1, WINDOW_SIDE_MAX},
    {"SCRHEIGHT", SLOT_SCRHEIGHT, 1, nullptr, "set height for custom full screen mode", "<height>",
     nullptr, ARG_INTEGER, 1, WINDOW_SIDE_MAX},
    {"SCRDEPTH", SLOT_SCRDEPTH, 1, nullptr, "set depth for custom full screen mode", "<depth>",
     nullptr, ARG_INTEGER, 1, 32},
    {"MONITOR", SLOT_MONITOR, 1, nullptr, "set monitor to use for display", "<num>", nullptr,
     ARG_INTEGER, 1, UNBOUNDED, ERR_MONITORRANGE},
    {"HIDEPOINTER", SLOT_HIDEPOINTER, 0, nullptr,
     "automatically hide pointer when in full screen mode", nullptr, nullptr},
    {"NOMODESWITCH", SLOT_NOMODESWITCH, 0, nullptr,
     "forbid hotkey switching between windowed and full screen modes", nullptr, nullptr},
    {"BACKFILL", SLOT_BACKFILL, 1, "Arguments controlling backfill style:",
     "enable backfill decoration", "<mode>", "color|gradient|texture|picture"},
    {"STARTCOLOR", SLOT_STARTCOLOR, 1, nullptr, "set start color to use for backfilling", "<color>",
     "$RRGGBB", ARG_COLOUR},
    {"ENDCOLOR", SLOT_ENDCOLOR, 1, nullptr, "set end color to use for backfilling", "<color>",
     "$RRGGBB", ARG_COLOUR},
    {"BRUSHFILE", SLOT_BRUSHFILE, 1, nullptr, "set image to be used for backfilling",
     "<image file>", nullptr},
    {"BRUSH", SLOT_BRUSH, 1, nullptr, "alternative way of specifying backfill image", "<brush id>",
     nullptr, ARG_INTEGER, 1, UNBOUNDED},
    {"SCALEPICTURE", SLOT_SCALEPICTURE, 0, nullptr, "scale backfill image to fit display size",
     nullptr, nullptr},
    {"PICXPOS", SLOT_PICXPOS, 1, nullptr, "set x-position of backfill image (defaults to center)",
     "<pos>", nullptr, ARG_INTEGER, -UNBOUNDED - 1, UNBOUNDED},
    {"PICYPOS", SLOT_PICYPOS, 1, nullptr, "set y-position of backfill image (defaults to center)",
     "<pos>", nullptr, ARG_INTEGER, -UNBOUNDED - 1, UNBOUNDED},
    {"PICTRANS", SLOT_PICTRANS, 1, nullptr,
     "set transparent color for backfill image (defaults to no transparency)", "<color>", "$RRGGBB",
     ARG_COLOUR},
    {"HIDETITLEBAR", SLOT_HIDETITLEBAR, 0, nullptr, "position backfill above desktop title bar",
     nullptr, nullptr},
    {"AUTOSCALE", SLOT_AUTOSCALE, 0,
     "Arguments controlling the scaling engine:", "enable auto scaling engine", nullptr, nullptr},
    {"LAYERSCALE", SLOT_LAYERSCALE, 0, nullptr, "enable layer scaling engine", nullptr, nullptr},
    {"SYSTEMSCALE", SLOT_SYSTEMSCALE, 0, nullptr, "automatically apply scaling on high dpi display",
     nullptr, nullptr},
    {"SCALEFACTOR", SLOT_SCALEFACTOR, 1, nullptr, "use constant scale factor", "<factor>", nullptr,
     ARG_NUMBER, 0.1, 100},
    {"SCALEWIDTH", SLOT_SCALEWIDTH, 1, nullptr, "set scaling engine output width", "<width>",
     nullptr, ARG_SIZE, 1, WINDOW_SIDE_MAX},
    {"SCALEHEIGHT", SLOT_SCALEHEIGHT, 1, nullptr, "set scaling engine output height", "<height>",
     nullptr, ARG_SIZE, 1, WINDOW_SIDE_MAX},
    {"SMOOTHSCALE", SLOT_SMOOTHSCALE, 0, nullptr, "enable antialiased interpolation (slower)",
     nullptr, nullptr},
    {"KEEPPROPORTIONS", SLOT_KEEPPROPORTIONS, 0, nullptr, "do not allow distorted scaling", nullptr,
     nullptr},
    {"FITSCALE", SLOT_FITSCALE, 0, nullptr,
     "choose scaling resolution automatically from current desktop size", nullptr, nullptr},
    {"NOSCALEENGINE", SLOT_NOSCALEENGINE, 0, nullptr,
     "do not use any scale engine for full screen scale", nullptr, nullptr},
    {"NOSOUND", SLOT_NOSOUND, 0, "Arguments controlling the audio driver:", "disable sound output",
     nullptr, nullptr},
    {"FORCESOUND", SLOT_FORCESOUND, 0, nullptr, "fail if sound hardware isn't available", nullptr,
     nullptr},
    {"NUMCHANNELS", SLOT_NUMCHANNELS, 1, nullptr, "set number of available audio channels",
     "<count>", nullptr, ARG_INTEGER, 1, 64},
    {"AUDIODEVICE", SLOT_AUDIODEVICE, 1, nullptr, "set ALSA audio device that Quillmere shall use",
     "<name>", nullptr},
    {"REQUIREPLUGINS", SLOT_REQUIREPLUGINS, 1,
     "Arguments controlling plugins:", "initialize the specified plugins", "<list>", nullptr},
    {"REQUIRETAGS", SLOT_REQUIRETAGS, 1, nullptr,
     "specify tags to pass to plugin require functions", "<list>", nullptr},
    {"SKIPPLUGINS", SLOT_SKIPPLUGINS, 1, nullptr, "skip loading specified plugins", "<list>",
     nullptr},
    {"DEBUGDEVICE", SLOT_DEBUGDEVICE, 1,
     "Arguments controlling debugger settings:", "set device for debug output", "<name>", nullptr},
    {"DEBUGOUTPUT", SLOT_DEBUGOUTPUT, 0, nullptr, "enable debug output", nullptr, nullptr},
    {"FORCEFLUSH", SLOT_FORCEFLUSH, 0, nullptr, "force buffer flushing after every write to stdout",
     nullptr, nullptr},
    {"NODEBUG", SLOT_NODEBUG, 0, nullptr, "do not call any debug functions", nullptr, nullptr},
    {"HELP", SLOT_HELP, 0, "Miscellaneous arguments:", "show this help information", nullptr,
     nullptr},
    {"QUIET", SLOT_QUIET, 0, nullptr, "suppress Quillmere's startup output", nullptr, nullptr},
    {"ENCODING", SLOT_ENCODING, 1, nullptr, "specify script's encoding (default: utf8)", "<name>",
     "utf8|iso8859_1"},
    {"TEMPDIR", SLOT_TEMPDIR, 1, nullptr, "store temporary files in this directory", "<path>",
     nullptr},
    {"NOCHDIR", SLOT_NOCHDIR, 0, nullptr, "do not change directory to script's directory", nullptr,
     nullptr},
    {"SETCONSTANTS", SLOT_SETCONSTANTS, 1, nullptr, "list of constants to define", "<list>",
     nullptr},
    {"XSERVER", SLOT_XSERVER, 1, nullptr, "set X server to connect to", "<name>", nullptr},
    {"NOMOUSEHOOK", SLOT_NOMOUSEHOOK, 0, nullptr,
     "do not install a mouse hook (for slow X servers)", nullptr, nullptr},
    {"SOFTTIMER", SLOT_SOFTTIMER, 0, nullptr, "use low resolution software timer", nullptr,
     nullptr},
    {nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr},
};

// Linear search in table order that ignores case and stops at the sentinel row with a null name. A
// null result is how both parsers recognise an unknown option, which they then keep in the
// unmatched list.
const OptionRow* findOption(const char* name) {
  for (const OptionRow* row = OPTION_TABLE; row->name; row++)
    if (CompareNoCase(row->name, name) == 0) return row;
  return nullptr;
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigitChar(char c) { return c >= '0' && c <= '9'; }
// Names on the command line and settings keys share this set: ASCII letters, digits and
// underscore. Any other character ends a name.
bool isNameChar(char c) { return isLetter(c) || isDigitChar(c) || c == '_'; }

// Copies the text with its terminator into memory from AllocMemory. It returns null both for null
// text and when allocation fails, so callers treat any null as ERR_MEM.
char* dupText(const char* text) {
  if (!text) return nullptr;
  size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(AllocMemory(n, 0));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}

// Appends a node for an unknown option at the list's tail, so the list keeps the order of
// appearance. On any allocation failure it frees what it had built and leaves the list untouched.
// Through added, ParseArgumentLine gets the node so that the next bare word can become its value.
ErrorCode addUnmatched(PlayerRunContext* context, const std::string& name, const char* value,
                       UnmatchedOption** added) {
  auto* node = static_cast<UnmatchedOption*>(AllocMemory(sizeof(UnmatchedOption), 1));
  if (!node) return ERR_MEM;
  node->name = dupText(name.c_str());
  if (!node->name) {
    FreeMemory(node);
    return ERR_MEM;
  }
  if (value) {
    node->value = dupText(value);
    if (!node->value) {
      FreeMemory(node->name);
      FreeMemory(node);
      return ERR_MEM;
    }
  }
  // Walks to the last next pointer, so each append costs one pass over the nodes already in the
  // list.
  UnmatchedOption** tail = &context->unmatched;
  while (*tail) tail = &(*tail)->next;
  *tail = node;
  if (added) *added = node;
  return ERR_NONE;
}

// The reverse of findOption. It returns the first row whose slot matches, or null for SLOT_APPLET
// and any slot without a row.
const OptionRow* rowOfSlot(uint8_t slot) {
  for (const OptionRow* row = OPTION_TABLE; row->name; row++)
    if (row->slot == slot) return row;
  return nullptr;
}

// What the option takes, for the message about a value it does not take.
void describeRange(const OptionRow* row, char* text, size_t size) {
  // Examples of the text it builds: MONITOR (min 1, max UNBOUNDED) gives "a whole number of at
  // least 1". PICXPOS (min below zero) gives "a whole number". NUMCHANNELS gives "1 to 64". The
  // %.15g format prints 1 rather than 1.000000.
  switch (row->kind) {
    case ARG_COLOUR:
      std::snprintf(text, size, "a colour from $000000 to $FFFFFF");
      break;
    case ARG_SIZE:
      // For WINWIDTH this gives "1 to 32767 pixels or 1% to 100%".
      std::snprintf(text, size, "%.15g to %.15g pixels or 1%% to 100%%", row->min, row->max);
      break;
    default:
      if (row->max == UNBOUNDED && row->min < 0)
        std::snprintf(text, size, "a whole number");
      else if (row->max == UNBOUNDED)
        std::snprintf(text, size, "a whole number of at least %.15g", row->min);
      else
        std::snprintf(text, size, "%.15g to %.15g", row->min, row->max);
      break;
  }
}

// The one reader of every option that takes a number, as its row
// describes it: the whole argument is the number (a size may end in "%"),
// whole where the setting is (rounded half away from zero) and in the
// row's range. Otherwise the row's error, whose report names the option,
// what it takes and what it got.
ErrorCode readNumber(const OptionValues* values, OptionSlot slot, double* out) {
  // Every caller passes the slot of a table row whose kind is not text, so row is never null here.
  const OptionRow* row = rowOfSlot(slot);
  const char* text = values->Text(slot);
  size_t used = 0;
  ErrorCode error = 0;
  // ParseNumberString reports in used how many characters it consumed. Those characters, plus an
  // optional trailing '%', must make up the whole argument.
  double v = ParseNumberString(text, &used, &error);
  // A percent sign counts only for size rows, and only after a number that parsed.
  const bool percent = row->kind == ARG_SIZE && !error && text[used] == '%';
  if (percent) used++;
  // Any trailing text fails the check. For example, "640px" and "50% " are both rejected.
  bool fits = !error && text[used] == '\0';
  // Every kind except ARG_NUMBER is rounded half away from zero: "2.5" becomes 3 and "-2.5"
  // becomes -3. A number row such as SCALEFACTOR keeps "1.5" as it is.
  if (row->kind != ARG_NUMBER) v = std::round(v);
  double low = row->min, high = row->max;
  // A percentage replaces the row's pixel bounds. Colours ignore the row's bounds, which are left
  // at 0 in their rows.
  if (percent) {
    low = 1;
    high = 100;
  } else if (row->kind == ARG_COLOUR) {
    low = 0;
    high = 0xFFFFFF;
  }
  fits = fits && v >= low && v <= high;
  if (!fits) {
    // 32 bytes hold the longest option name. A typical message reads: -winwidth takes 1 to 32767
    // pixels or 1% to 100%, not "abc".
    char name[32], range[96];
    StrCopyBounded(name, sizeof name, row->name);
    StrToLower(name);
    describeRange(row, range, sizeof range);
    // The value is cut so that the message ends whole.
    std::snprintf(player.optionError, sizeof player.optionError, "-%s takes %s, not \"%.100s\"",
                  name, range, text);
    // MONITOR reports ERR_MONITORRANGE; every other row reports ERR_CONSOLEARG.
    return row->rangeError;
  }
  *out = percent ? -v : v;
  return ERR_NONE;
}

// The same for a setting that holds a whole number.
ErrorCode readInteger(const OptionValues* values, OptionSlot slot, int32_t* out) {
  // Used for every integer, size and colour setting. readNumber has already rounded the value and
  // held it inside int32_t bounds, so the cast changes nothing.
  double v = 0;
  ErrorCode error = readNumber(values, slot, &v);
  if (!error) *out = static_cast<int32_t>(v);
  return error;
}

}  // namespace

// Zeroes the whole spec, then marks the colours and positions as not given. The colours start at
// -1, which lies outside the 0 to 0xFFFFFF range readNumber accepts for a given colour.
void InitBackfillSpec(BackfillSpec* spec) {
  std::memset(spec, 0, sizeof *spec);
  spec->startColor = -1;
  spec->endColor = -1;
  spec->x = POSITION_UNSET;
  spec->y = POSITION_UNSET;
  spec->transparentColor = -1;
}

// Joins argv from index 1 into one space-separated line for ParseArgumentLine. A word starting
// with '-' is left bare; every other word is put in double quotes, so a value with spaces stays
// one value. For example, {"player", "-window", "my app.qma"} becomes -window "my app.qma".
ErrorCode JoinArguments(int argc, char** argv, char** line) {
  auto* out = static_cast<char*>(AllocMemory(ARGUMENT_LINE_MAX + 1, 1));
  if (!out) return ERR_MEM;
  size_t pos = 0;
  auto put = [&](char c) {
    // Text past ARGUMENT_LINE_MAX characters is dropped; the buffer's extra byte holds the
    // terminator. If the cut falls inside a quoted word, its closing quote is lost and
    // ParseArgumentLine reports ERR_ARGS.
    if (pos < ARGUMENT_LINE_MAX) out[pos++] = c;
  };
  for (int i = 1; i < argc; i++) {
    if (i > 1) put(' ');
    const char* a = argv[i] ? argv[i] : "";
    // An empty or null argument does not start with '-', so it is joined as "" and still counts as
    // a value word.
    bool quote = a[0] != '-';
    if (quote) put('"');
    for (const char* p = a; *p; p++) put(*p);
    if (quote) put('"');
  }
  out[pos] = '\0';
  *line = out;
  return ERR_NONE;
}

// Reads the joined line word by word. "-name" looks up an option: a switch sets its slot to 1,
// while an option that takes a value waits for the next word. An unknown name goes to the
// unmatched list, and the next bare word becomes its value. Any other bare word becomes the
// applet, and a second one is ERR_ARGS.
ErrorCode ParseArgumentLine(const char* line, OptionValues* values, PlayerRunContext* context) {
  const OptionRow* pendingOption = nullptr;
  UnmatchedOption* pendingUnmatched = nullptr;
  const char* p = line;
  for (;;) {
    while (*p == ' ') p++;
    if (!*p) break;
    if (*p == '-') {
      // While an option still waits for its value, a word that starts with '-' is ERR_ARGS rather
      // than being taken as that value.
      if (pendingOption) return ERR_ARGS;
      // An unknown option that is directly followed by another option gets no value.
      pendingUnmatched = nullptr;
      p++;
      std::string name;
      while (isNameChar(*p)) name += *p++;
      // This is why "-monitor=2" works: the '=' ends the name and is dropped, and "2" is then read
      // as the waiting option's value.
      if (*p) p++;  // the character that ended the name is dropped
      const OptionRow* row = findOption(name.c_str());
      if (row) {
        if (row->takesArgument)
          pendingOption = row;
        else
          values->slot[row->slot] = 1;
      } else {
        ErrorCode error = addUnmatched(context, name, nullptr, &pendingUnmatched);
        if (error) return error;
      }
      continue;
    }
    // A quoted word runs to the next double quote, with no escapes. An unquoted word runs to the
    // next space or to the end of the line.
    std::string value;
    if (*p == '"') {
      const char* end = std::strchr(p + 1, '"');
      if (!end) return ERR_ARGS;
      value.assign(p + 1, end);
      p = end + 1;
    } else {
      const char* end = std::strchr(p, ' ');
      if (!end) end = p + std::strlen(p);
      value.assign(p, end);
      p = end;
    }
    // Records which option took the latest bare word, or -1 if that word went to an unknown option
    // or to the applet. Only the last word counts, and MissingAppletError reads it.
    values->lastWordSlot = pendingOption ? pendingOption->slot : -1;
    if (pendingOption) {
      values->SetText(pendingOption->slot, value);
      pendingOption = nullptr;
    } else if (pendingUnmatched) {
      pendingUnmatched->value = dupText(value.c_str());
      if (!pendingUnmatched->value) return ERR_MEM;
      pendingUnmatched = nullptr;
    } else if (!values->slot[SLOT_APPLET]) {
      values->SetText(SLOT_APPLET, value);
    } else {
      return ERR_ARGS;
    }
  }
  // A line that ends while an option still waits for its value, such as "-monitor" alone, is
  // ERR_ARGS.
  return pendingOption ? ERR_ARGS : ERR_NONE;
}

// Reads "key = value" lines into the same slots the command line fills, so a key replaces an
// earlier command-line value. Lines starting with '#' or '[' are skipped, so sections do not
// separate keys. Unknown keys join the unmatched list with their value. The first syntax error
// returns at once and keeps every key read before it.
ErrorCode ParseSettingsText(const char* text, OptionValues* values, PlayerRunContext* context) {
  const char* p = text;
  for (;;) {
    while (*p == '\r' || *p == '\n' || *p == '\t' || *p == ' ') p++;
    if (!*p) return ERR_NONE;
    // A '#' or '[' is recognised only where a key would start. A '#' after '=' belongs to the
    // value.
    if (*p == '#' || *p == '[') {
      while (*p && *p != '\n' && *p != '\r') p++;
      continue;
    }
    // A key must start with a letter. A line starting with a digit or '_' is ERR_INISYNTAX.
    if (!isLetter(*p)) return ERR_INISYNTAX;
    std::string key;
    while (isNameChar(*p)) {
      // A key may have at most 127 characters; the 128th is ERR_INISYNTAX.
      if (key.size() >= 127) return ERR_INISYNTAX;
      key += *p++;
    }
    while (*p == ' ' || *p == '\t') p++;
    // Every key needs '=' after it, switches included, so a line holding only "Window" is
    // ERR_INISYNTAX.
    if (*p != '=') return ERR_INISYNTAX;
    p++;
    while (*p == ' ' || *p == '\t') p++;
    std::string value;
    // A quoted value must close on the same line, with no escapes. Only blanks may follow the
    // closing quote, so "a" b is rejected.
    if (*p == '"') {
      const char* q = p + 1;
      while (*q && *q != '"' && *q != '\r' && *q != '\n') q++;
      if (*q != '"') return ERR_INISYNTAX;
      value.assign(p + 1, q);
      p = q + 1;
      while (*p && *p != '\n' && *p != '\r') {
        if (*p != ' ' && *p != '\t') return ERR_INISYNTAX;
        p++;
      }
    } else {
      // An unquoted value runs to the end of the line with trailing blanks trimmed. "KEY =" gives
      // an empty value.
      const char* start = p;
      while (*p && *p != '\n' && *p != '\r') p++;
      const char* end = p;
      while (end > start && (end[-1] == ' ' || end[-1] == '\t')) end--;
      value.assign(start, end);
    }
    const OptionRow* row = findOption(key.c_str());
    if (!row) {
      ErrorCode error = addUnmatched(context, key, value.c_str(), nullptr);
      if (error) return error;
    } else if (row->takesArgument) {
      values->SetText(row->slot, value);
    } else {
      // For a switch, "true", "yes" or "on" in any case sets it to 1, and so does any whole number
      // other than zero, such as "2". Other text, such as "0", "off" or "1x", stores 0, which
      // turns off a switch given on the command line.
      bool on = CompareNoCase(value.c_str(), "true") == 0 ||
                CompareNoCase(value.c_str(), "yes") == 0 || CompareNoCase(value.c_str(), "on") == 0;
      if (!on) {
        size_t used = 0;
        ErrorCode error = 0;
        double v = ParseNumberString(value.c_str(), &used, &error);
        on = !error && used == value.size() && v != 0;
      }
      values->slot[row->slot] = on ? 1 : 0;
    }
  }
}

// Clears errno before the call, so only a failure in this call decides the error. Running out of
// memory gives ERR_MEM. A missing path gives the caller's missingError, and any other failure
// gives ERR_READFILE. Both of those last two record the name through SetErrorArgString for the
// report.
StreamHandle* OpenForReading(const char* name, ErrorCode missingError, ErrorCode* error) {
  errno = 0;
  StreamHandle* stream = OpenFileStream(name, STREAM_READ, nullptr);
  if (stream) {
    *error = ERR_NONE;
  } else if (errno == ENOMEM) {
    *error = ERR_MEM;
  } else {
    // A file that is there but may not be read (its permissions, or a
    // folder on its path that the user may not enter) is named as a file
    // that cannot be read, not as one that does not exist.
    bool absent = errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG || errno == ELOOP;
    SetErrorArgString(name);
    *error = absent ? missingError : ERR_READFILE;
  }
  return stream;
}

// Clears errno first, then turns a read or write failure caused by running out of memory into
// ERR_MEM. Every other result is passed through unchanged.
ErrorCode InflateContainer(const char* source, uint64_t offset, const char* destination,
                           void* buffer, size_t bufferSize, uint64_t* packedSize,
                           uint64_t* written) {
  errno = 0;
  ErrorCode error = InflatePackedFile("QMZ", source, nullptr, offset, destination, buffer,
                                      bufferSize, packedSize, written);
  if ((error == ERR_READFILE || error == ERR_WRITEFILE) && errno == ENOMEM) error = ERR_MEM;
  return error;
}

// Returns the file's text as UTF-8. Passing ERR_READFILE as missingError makes a missing file and
// an unreadable one report the same code. The stream is closed before any conversion, whatever the
// result.
ErrorCode ReadTextFileUtf8(const char* name, char** text, size_t* length) {
  ErrorCode openError = 0;
  StreamHandle* stream = OpenForReading(name, ERR_READFILE, &openError);
  if (!stream) return openError;
  uint8_t* data = nullptr;
  size_t size = 0;
  ErrorCode error = LoadFileToMemory(name, nullptr, stream, &data, &size, 0, 1);
  CloseFileStream(stream);
  if (error) return error;
  char* result = nullptr;
  // A UTF-8 byte order mark is removed by moving the text down three bytes and writing the
  // terminator at the new end. For example, a 10-byte file becomes 7 bytes.
  if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
    std::memmove(data, data + 3, size - 3);
    size -= 3;
    data[size] = 0;
    result = reinterpret_cast<char*>(data);
  } else if (Utf8CheckBytes(reinterpret_cast<const char*>(data), size)) {
    result = reinterpret_cast<char*>(data);
  } else {
    // Anything else is read as Latin-1. No length is passed, so the conversion reads up to the
    // first zero byte, and the length is recounted from the converted result.
    result = Latin1ToUtf8Dup(reinterpret_cast<const char*>(data));
    FreeMemory(data);
    if (!result) return ERR_TEXTCONVERT;
    size = std::strlen(result);
  }
  *text = result;
  if (length) *length = size;
  return ERR_NONE;
}

// Copies the text with each '|' replaced by a zero byte, so "a|b|c" becomes three strings "a", "b"
// and "c" in one block. The loop does not write the two bytes allocated past the copied text.
char* SplitBarList(const char* text) {
  size_t n = std::strlen(text);
  auto* out = static_cast<char*>(AllocMemory(n + 2, 1));
  if (!out) return nullptr;
  for (size_t i = 0; i < n; i++) out[i] = text[i] == '|' ? '\0' : text[i];
  return out;
}

// Builds the settings file name from the applet path by replacing the last extension of the file
// part with ".ini": "/games/demo.qma" gives "/games/demo.ini", and "demo" gives "demo.ini". Only
// the file part is searched, so a dot in a folder name is never cut. Both the copy and the append
// are bounded by size.
void MakeSettingsName(const char* appletPath, char* buffer, size_t size) {
  StrCopyBounded(buffer, size, appletPath);
  char* file = FindFilePart(buffer);
  if (*file == '/') file++;
  char* dot = std::strrchr(file, '.');
  if (dot) *dot = '\0';
  StrAppendBounded(buffer, size, ".ini");
}

// Frees every node with its name and value, then clears the head, so a second call does nothing
// and the context can collect again.
void FreeUnmatchedOptions(PlayerRunContext* context) {
  for (UnmatchedOption* node = context->unmatched; node;) {
    UnmatchedOption* next = node->next;
    FreeMemory(node->name);
    FreeMemory(node->value);
    FreeMemory(node);
    node = next;
  }
  context->unmatched = nullptr;
}

// Checks every numeric option that was given, in table order, and returns the first error. This
// also covers values that ApplyPlayerDefaults does not read, such as SCALEWIDTH without a scaling
// engine or STARTCOLOR without BACKFILL.
ErrorCode CheckOptionNumbers(const OptionValues* values) {
  for (const OptionRow* row = OPTION_TABLE; row->name; row++) {
    double ignored = 0;
    ErrorCode error = 0;
    if (row->kind != ARG_TEXT && values->slot[row->slot] &&
        (error = readNumber(values, static_cast<OptionSlot>(row->slot), &ignored)))
      return error;
  }
  return ERR_NONE;
}

// Returns 1 when a debug device was named on the command line or in the settings file, and 0
// otherwise.
int DebugDeviceGiven(const OptionValues* values) { return values->slot[SLOT_DEBUGDEVICE] ? 1 : 0; }

// Always returns ERR_ARGS and writes the report into player.optionError. If the last bare word
// went to an option and looks like an applet, the report names that option. For example, "player
// -monitor game.qma" reports: -monitor took "game.qma" as its value.
ErrorCode MissingAppletError(const OptionValues* values) {
  const OptionRow* took =
      values->lastWordSlot >= 0 ? rowOfSlot(static_cast<uint8_t>(values->lastWordSlot)) : nullptr;
  // The word may have been meant as the applet: it names a file, or one
  // with the applets' extension.
  if (took) {
    const char* word = values->Text(took->slot);
    const size_t length = std::strlen(word);
    ExtendedFileInfo info{};
    // The length check means a word that is only ".qma" does not count. Otherwise the word counts
    // if it names an existing entry that is not a directory.
    const bool applet = (length > 4 && CompareNoCase(word + length - 4, ".qma") == 0) ||
                        (ExamineFile(word, &info, 0) && !info.isDirectory);
    if (!applet) took = nullptr;
  }
  if (took) {
    char name[32];
    StrCopyBounded(name, sizeof name, took->name);
    StrToLower(name);
    std::snprintf(player.optionError, sizeof player.optionError,
                  "no applet to run is named; -%s took \"%.150s\" as its value", name,
                  values->Text(took->slot));
  } else {
    StrCopyBounded(player.optionError, sizeof player.optionError, "no applet to run is named");
  }
  return ERR_ARGS;
}

// Opens the named debug device at most once. player.debugDevice is set only after a successful
// open, so a failed open is silently skipped here and can be tried again later.
void ApplyDebugDeviceOption(const OptionValues* values) {
  if (!values->slot[SLOT_DEBUGDEVICE] || player.debugDevice) return;
  if (OpenDebugDevice(values->Text(SLOT_DEBUGDEVICE)) == ERR_NONE) player.debugDevice = 1;
}

// Reads only the options that were given, so every other field keeps its earlier value. The steps
// run in a fixed order: encoding, window flags and sizes, scaling, screen and monitor, backfill,
// sound, paths and lists, debug, then display mode. The first error returns at once and keeps
// every change made before it.
ErrorCode ApplyPlayerDefaults(const OptionValues* values, PlayerRunContext* context,
                              PlayerRecord* record) {
  const uintptr_t* v = values->slot;
  auto text = [&](OptionSlot s) { return values->Text(s); };
  ErrorCode error = 0;

  // Only two encodings are accepted. "utf8" leaves player.utf8Script as it was, and any other name
  // is ERR_BADENCODING.
  if (v[SLOT_ENCODING]) {
    if (CompareNoCase(text(SLOT_ENCODING), "iso8859_1") == 0)
      player.utf8Script = 0;
    else if (CompareNoCase(text(SLOT_ENCODING), "utf8") != 0)
      return ERR_BADENCODING;
  }

  static const struct {
    OptionSlot slot;
    uint32_t flag;
  } FLAG_SWITCHES[] = {
      {SLOT_BORDERLESS, DSF_BORDERLESS},
      {SLOT_SIZEABLE, DSF_SIZEABLE},
      {SLOT_FIXED, DSF_FIXED},
      {SLOT_NOMODESWITCH, DSF_NOMODESWITCH},
      {SLOT_HIDEPOINTER, DSF_HIDEPOINTER},
      {SLOT_NOHIDE, DSF_NOHIDE},
      {SLOT_SMOOTHSCALE, DSF_SMOOTHSCALE},
      {SLOT_KEEPPROPORTIONS, DSF_KEEPPROPORTIONS},
      {SLOT_FITSCALE, DSF_FITSCALE},
      {SLOT_NOLIVERESIZE, DSF_NOLIVERESIZE},
      {SLOT_ALWAYSONTOP, DSF_ALWAYSONTOP},
      {SLOT_DISABLEBLANKER, DSF_DISABLEBLANKER},
      {SLOT_MAXIMIZED, DSF_MAXIMIZED},
      {SLOT_NATIVEUNITS, DSF_NATIVEUNITS},
  };
  // Flags are only ever OR'd in, never cleared, so flags already in the record stay set.
  for (const auto& f : FLAG_SWITCHES)
    if (v[f.slot]) record->windowFlags |= f.flag;
  if (v[SLOT_HIDETITLEBAR]) record->hideTitleBar = 1;

  // A percentage size arrives negative: "-winwidth 50%" stores -50.
  if (v[SLOT_WINWIDTH] && (error = readInteger(values, SLOT_WINWIDTH, &record->winWidth)))
    return error;
  if (v[SLOT_WINHEIGHT] && (error = readInteger(values, SLOT_WINHEIGHT, &record->winHeight)))
    return error;

  // The auto and layer scaling engines exclude each other, and giving both is ERR_CONSOLEARG.
  if (v[SLOT_AUTOSCALE] && v[SLOT_LAYERSCALE]) return ERR_CONSOLEARG;
  if (v[SLOT_AUTOSCALE]) record->windowFlags |= DSF_AUTOSCALE;
  if (v[SLOT_LAYERSCALE]) record->windowFlags |= DSF_LAYERSCALE;
  if (v[SLOT_NOSCALEENGINE]) record->windowFlags |= DSF_NOSCALEENGINE;

  if (v[SLOT_ALLDISPLAYS]) context->allDisplays = 1;

  // Scale values are read only when a scaling engine is on. A scale factor takes precedence, and
  // SCALEWIDTH and SCALEHEIGHT are then not read at all.
  if (v[SLOT_AUTOSCALE] || v[SLOT_LAYERSCALE]) {
    if (v[SLOT_SCALEFACTOR]) {
      if ((error = readNumber(values, SLOT_SCALEFACTOR, &record->scaleFactor))) return error;
    } else {
      if (v[SLOT_SCALEWIDTH] && (error = readInteger(values, SLOT_SCALEWIDTH, &record->scaleWidth)))
        return error;
      if (v[SLOT_SCALEHEIGHT] &&
          (error = readInteger(values, SLOT_SCALEHEIGHT, &record->scaleHeight)))
        return error;
    }
  }

  if (v[SLOT_SCRDEPTH] && (error = readInteger(values, SLOT_SCRDEPTH, &record->screenDepth)))
    return error;
  if (v[SLOT_SCRWIDTH] && (error = readInteger(values, SLOT_SCRWIDTH, &record->screenWidth)))
    return error;
  if (v[SLOT_SCRHEIGHT] && (error = readInteger(values, SLOT_SCRHEIGHT, &record->screenHeight)))
    return error;
  if (v[SLOT_MONITOR]) {
    int32_t monitor = 0;
    if ((error = readInteger(values, SLOT_MONITOR, &monitor))) return error;
    // The option counts monitors from 1, while the record counts from 0: "-monitor 2" stores 1.
    // The minimum of 1 keeps the stored value at 0 or above.
    record->monitor = monitor - 1;
  }

  if (v[SLOT_BACKFILL]) {
    BackfillSpec& b = record->backfill;
    // The display's backfill names in any case, and the command line's own
    // other name for a gradient.
    const char* kind = text(SLOT_BACKFILL);
    // Any case of a name in BACKFILL_KIND_NAMES matches, and "RAINBOW" also selects a gradient.
    // Any other name is ERR_BACKFILL.
    if (const OptionName* named = FindOptionName(BACKFILL_KIND_NAMES, kind, true))
      b.kind = named->value;
    else if (CompareNoCase(kind, "RAINBOW") == 0)
      b.kind = BACKFILL_GRADIENT;
    else
      return ERR_BACKFILL;
    // A brush number and an image file together are rejected for every kind of backfill.
    if (v[SLOT_BRUSH] && v[SLOT_BRUSHFILE]) return ERR_BACKFILL;
    // A colour backfill needs a start colour, and a gradient needs both colours. Kinds at or above
    // BACKFILL_TEXTURE need a brush or an image file.
    if (b.kind == BACKFILL_COLOR && !v[SLOT_STARTCOLOR]) return ERR_BACKFILL;
    if (b.kind == BACKFILL_GRADIENT && (!v[SLOT_STARTCOLOR] || !v[SLOT_ENDCOLOR]))
      return ERR_BACKFILL;
    if (b.kind >= BACKFILL_TEXTURE && !v[SLOT_BRUSH] && !v[SLOT_BRUSHFILE]) return ERR_BACKFILL;
    if (v[SLOT_BRUSH] && (error = readInteger(values, SLOT_BRUSH, &b.brush))) return error;
    if (v[SLOT_BRUSHFILE]) StrCopyBounded(b.imageFile, sizeof b.imageFile, text(SLOT_BRUSHFILE));
    if (v[SLOT_STARTCOLOR] && (error = readInteger(values, SLOT_STARTCOLOR, &b.startColor)))
      return error;
    if (v[SLOT_ENDCOLOR] && (error = readInteger(values, SLOT_ENDCOLOR, &b.endColor))) return error;
    if (v[SLOT_SCALEPICTURE]) b.scalePicture = 1;
    if (v[SLOT_PICXPOS] && (error = readInteger(values, SLOT_PICXPOS, &b.x))) return error;
    if (v[SLOT_PICYPOS] && (error = readInteger(values, SLOT_PICYPOS, &b.y))) return error;
    if (v[SLOT_PICTRANS] && (error = readInteger(values, SLOT_PICTRANS, &b.transparentColor)))
      return error;
  }

  // Unlike the other settings, these three are always written, so an absent option resets them to
  // 0.
  context->quiet = v[SLOT_QUIET] ? 1 : 0;
  context->noSound = v[SLOT_NOSOUND] ? 1 : 0;
  context->forceSound = v[SLOT_FORCESOUND] ? 1 : 0;
  if (v[SLOT_NUMCHANNELS] &&
      (error = readInteger(values, SLOT_NUMCHANNELS, &context->channelCount)))
    return error;

  if (v[SLOT_TEMPDIR]) StrCopyBounded(player.tempDir, sizeof player.tempDir, text(SLOT_TEMPDIR));
  if (v[SLOT_NOCHDIR]) player.noChdir = 1;
  // Replaces the stored string only when the option was given, freeing the old one first. On an
  // allocation failure it returns ERR_MEM and leaves the field null.
  auto keep = [&](OptionSlot s, char** out, bool split) -> ErrorCode {
    if (!v[s]) return ERR_NONE;
    FreeMemory(*out);
    *out = split ? SplitBarList(text(s)) : dupText(text(s));
    return *out ? ERR_NONE : ERR_MEM;
  };
  // Plugin lists are split at '|' into separate strings, while tags and constants are kept as one
  // string.
  if ((error = keep(SLOT_SKIPPLUGINS, &player.skipList, true))) return error;
  if ((error = keep(SLOT_REQUIREPLUGINS, &player.requireList, true))) return error;
  if ((error = keep(SLOT_REQUIRETAGS, &player.requiredTags, false))) return error;
  if (v[SLOT_XSERVER]) StrCopyBounded(record->xserver, sizeof record->xserver, text(SLOT_XSERVER));
  if ((error = keep(SLOT_SETCONSTANTS, &player.constants, false))) return error;
  // player.debugDevice is set before the open, so it stays set even when the open fails. The
  // failure then ends the function, and the later settings, display mode included, are never
  // applied.
  if (v[SLOT_DEBUGDEVICE]) {
    player.debugDevice = 1;
    ErrorCode deviceError = OpenDebugDevice(text(SLOT_DEBUGDEVICE));
    if (deviceError) return deviceError;
  }
  if (v[SLOT_DEBUGOUTPUT]) vmRun.debugOutput = 1;
  if (v[SLOT_NODEBUG]) {
    player.noDebug = 1;
    vmRun.debugDisabled = 1;
  }
  if (v[SLOT_FORCEFLUSH]) SetConsoleFlush(1);
  if (v[SLOT_OVERRIDEPLACEMENT]) player.overridePlacement = 1;
  if (v[SLOT_AUDIODEVICE])
    StrCopyBounded(player.audioDevice, sizeof player.audioDevice, text(SLOT_AUDIODEVICE));
  if (v[SLOT_NOMOUSEHOOK]) SetNoPointerThread(1);
  if (v[SLOT_SOFTTIMER]) record->runtimeSettings |= 0x1;

  static const struct {
    OptionSlot slot;
    int32_t mode;
  } MODES[] = {{SLOT_WINDOW, DISPMODE_WINDOWED},
               {SLOT_FULLSCREEN, DISPMODE_FULLSCREEN},
               {SLOT_FULLSCREENSCALE, DISPMODE_FULLSCREENSCALE},
               {SLOT_FAKEFULLSCREEN, DISPMODE_FAKEFULLSCREEN},
               {SLOT_MODEREQUESTER, DISPMODE_MODEREQUESTER},
               {SLOT_ASKDISPLAYMODE, DISPMODE_ASK},
               {SLOT_SYSTEMSCALE, DISPMODE_SYSTEMSCALE}};
  // Each given mode overwrites displayMode, so the last one in table order wins. SYSTEMSCALE
  // counts as a mode, so "-window -systemscale" is ERR_CONSOLEARG.
  int given = 0;
  for (const auto& m : MODES)
    if (v[m.slot]) {
      given++;
      record->displayMode = m.mode;
    }
  // When more than one mode is given, the record has already been written before this error
  // returns. When none is given, displayMode keeps its earlier value.
  if (given > 1) return ERR_CONSOLEARG;
  return ERR_NONE;
}
