// X11 records shared by the back end's files: the connection record (one
// per X server name, in one process-wide list) and the X11 part of a
// display. Connection and display records are used by the main thread only;
// the pointer-watch thread touches just its stop flag and last position.
#pragma once

#include <atomic>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/linux/platform.h"

constexpr size_t X11_SERVER_NAME_MAX = 256;
constexpr int X11_RESIZE_CURSORS = 8;

// The atoms that opening a window needs, with the two the window-manager
// check asks for: interned for the whole connection by one XInternAtoms
// call when the connection opens (or, failing that, its first window),
// instead of one round trip per name per window. WM_PROTOCOLS is for
// XSetWMProtocols, which then finds it in Xlib's atom cache.
#define X11_WINDOW_ATOMS(X) \
  X(X11_ATOM_WM_DELETE_WINDOW, "WM_DELETE_WINDOW") \
  X(X11_ATOM_WM_STATE, "_NET_WM_STATE") \
  X(X11_ATOM_WM_STATE_FULLSCREEN, "_NET_WM_STATE_FULLSCREEN") \
  X(X11_ATOM_WM_STATE_ABOVE, "_NET_WM_STATE_ABOVE") \
  X(X11_ATOM_WM_ICON, "_NET_WM_ICON") \
  X(X11_ATOM_NET_WM_NAME, "_NET_WM_NAME") \
  X(X11_ATOM_NET_WM_ICON_NAME, "_NET_WM_ICON_NAME") \
  X(X11_ATOM_MOTIF_WM_HINTS, "_MOTIF_WM_HINTS") \
  X(X11_ATOM_XDND_AWARE, "XdndAware") \
  X(X11_ATOM_XDND_ENTER, "XdndEnter") \
  X(X11_ATOM_XDND_LEAVE, "XdndLeave") \
  X(X11_ATOM_XDND_POSITION, "XdndPosition") \
  X(X11_ATOM_XDND_STATUS, "XdndStatus") \
  X(X11_ATOM_XDND_DROP, "XdndDrop") \
  X(X11_ATOM_XDND_SELECTION, "XdndSelection") \
  X(X11_ATOM_XDND_FINISHED, "XdndFinished") \
  X(X11_ATOM_XDND_ACTION_COPY, "XdndActionCopy") \
  X(X11_ATOM_XDND_TYPE_LIST, "XdndTypeList") \
  X(X11_ATOM_CLIPBOARD, "CLIPBOARD") \
  X(X11_ATOM_TARGETS, "TARGETS") \
  X(X11_ATOM_XCLIP_OUT, "XCLIP_OUT") \
  X(X11_ATOM_TEXT_PLAIN, "text/plain") \
  X(X11_ATOM_UTF8_STRING, "UTF8_STRING") \
  X(X11_ATOM_IMAGE_PNG, "image/png") \
  X(X11_ATOM_INCR, "INCR") \
  X(X11_ATOM_URI_LIST, "text/uri-list") \
  X(X11_ATOM_FRAME_EXTENTS, "_NET_FRAME_EXTENTS") \
  X(X11_ATOM_SUPPORTING_WM_CHECK, "_NET_SUPPORTING_WM_CHECK") \
  X(X11_ATOM_REQUEST_FRAME_EXTENTS, "_NET_REQUEST_FRAME_EXTENTS") \
  X(X11_ATOM_WM_PROTOCOLS, "WM_PROTOCOLS")

enum X11WindowAtom : int {
#define X11_ATOM_ID(id, name) id,
  X11_WINDOW_ATOMS(X11_ATOM_ID)
#undef X11_ATOM_ID
      X11_ATOM_COUNT
};

struct X11IncrSend;

struct X11ConnectionRecord {
  X11ConnectionRecord* next;
  char serverName[X11_SERVER_NAME_MAX];  // empty for the default display
  Display* display;
  int screen;
  int fd;
  Window root;
  Visual* argbVisual;  // 32-bit ARGB TrueColor, null when the server has none
  Colormap argbColormap;
  XIM inputMethod;             // null when none is usable (or not opened yet)
  int32_t inputMethodPending;  // opened by the first OpenX11InputMethod
  int rootDepth;
  int32_t pixelFormat;  // 10, 11, 12, 4, or -1 when the visual matches none
  int32_t frameLeft, frameTop, frameHorizontal, frameVertical;
  int xfixesEventBase, xfixesMajor, xfixesMinor;
  // The server is asked about XFixes on first use (X11XFixesMajor).
  int32_t xfixesPending;
  int32_t borderHoverCursor;                   // a border hover changed the pointer shape
  Cursor busyCursor, moveCursor, blankCursor;  // read through GetX11BusyCursor etc.
  Cursor resizeCursors[X11_RESIZE_CURSORS];
  int32_t cursorsPending;  // the cursors are made on first use
  int32_t hasVidMode;
  int32_t hasRandr13;
  // The RandR major opcode for the monitor list, -1 when the server has
  // no RandR 1.3, 0 until asked.
  int32_t randrOpcode;
  int32_t watchesPointer;   // gets a pointer watcher once one is wanted
  pthread_t pointerThread;  // 0 when none runs
  std::atomic<int32_t> pointerStop;
  std::atomic<int32_t> lastPointerX, lastPointerY;
  std::atomic<int32_t> lost;  // the server connection broke
  // Main thread: a pump pass has read the loss (the wait then no longer
  // returns at once for this connection, and the loss was reported once).
  int32_t lostRead;
  Atom atoms[X11_ATOM_COUNT];  // by X11WindowAtom, once atomsInterned is set
  int32_t atomsInterned;
  X11IncrSend* incrSends;  // offers being sent piecewise to other windows
  // Drawing requests of windows wait in Xlib's buffer for at most a
  // millisecond (FlushX11Drawing): when they were last sent (monotonic
  // nanoseconds), and whether some were left since.
  int64_t drawingSentAt;
  int32_t drawingPending;
  // Noted pixels are put while drawing goes on no sooner than notedWait
  // nanoseconds after their last put ended at notedPutAt, a wait that
  // grows with the time that put took (FlushX11Drawing).
  int64_t notedPutAt, notedWait;
  // Figures noted, and their pixels, since the clock was last read for
  // them while the drawing waits (NoteWindowPixels).
  int32_t notesUnclocked;
  int64_t pixelsUnclocked;
  // The MIT-SHM major opcode, -1 when the server lacks it, 0 until asked.
  int32_t shmOpcode;
  // The windows of the connection with noted pixels to show
  // (NoteWindowPixels), through their notedNext.
  X11DisplayRecord* notedWindows;
};

struct X11DisplayRecord {
  X11ConnectionRecord* connection;
  Display* display;
  Visual* visual;
  int screen;
  Window window;  // 0 while closed
  Window root;
  GC gc;
  XIC inputContext;
  unsigned long shapeRegion;  // XFixes region, 0 when none
  int depth;
  void* alphaCopy;      // transparent windows: the script's alpha channel
  void* premultiplied;  // and the premultiplied window contents
  Atom wmDeleteWindow, xdndEnter, xdndLeave, xdndPosition, xdndStatus, xdndDrop, xdndSelection,
      xdndFinished, xdndActionCopy, xdndTypeList, xdndAcceptedType, primary, clipboard, targets,
      xclipOut, textPlain, utf8String, imagePng, incr, uriList;
  Window dragSource;
  uint8_t modifiers[8];  // Control, Alt, Shift, Super: left and right each
  int32_t moveDrag, sizeDrag;
  int32_t dragRootX, dragRootY, moveStartX, moveStartY;
  int32_t sizeZone, sizeStartLeft, sizeStartTop, sizeStartRight, sizeStartBottom;
  int32_t grabOffsetX, grabOffsetY;
  Cursor currentCursor;   // 0 = default
  int32_t clipOfferKind;  // 0 none, 1 text, 2 image
  uint8_t* clipOffer;
  size_t clipOfferLength;
  uint8_t* incrBuffer;
  size_t incrLength;
  int32_t clipRequestActive;
  Atom clipTarget;
  void* clipDestination;
  int32_t clipResult;
  int32_t incrActive;
  uint32_t clipProgress;  // counts replies and chunks of the running request
  int32_t inputGrabbed;
  uint8_t savedVidMode[36];
  unsigned long savedRandrMode;
  int savedSaverTimeout, savedSaverInterval, savedSaverBlanking, savedSaverExposures;
  // Window side (x11window.cpp).
  Colormap colormap;       // a transparent window's ARGB colormap, else 0
  int32_t saverSuspended;  // this window suspended the screen saver
  int32_t mapTimedOut;     // no MapNotify came within the bounded wait
  int32_t focusTaken;      // the server accepted the last focus request
  int32_t alphaWidth, alphaHeight;
  // The player's last move or resize of the window: its request number and
  // the place and size it asks for (width -1: a move). A configure notice
  // the server sent before it took that request tells an older place or
  // size, which the request will replace with a notice of its own, unless
  // it asks for what the notice tells and so changes nothing.
  unsigned long configureSerial;
  int32_t configureX, configureY, configureWidth, configureHeight;
  // Event side (x11events.cpp): what the pump saw of this window.
  int32_t leftHeld, rightHeld, middleHeld;
  int32_t pointerMoved;  // a newer pointer position waits to be taken
  int32_t pointerX, pointerY;
  TimeValue lastMotion;
  int32_t active;  // has the focus
  // Per X keycode, the raw and translated codes (-1: none) that the press
  // of a key still held gave, so that its release lets go of those.
  struct HeldKey {
    uint8_t down;
    int16_t raw, translated;
  } heldKeys[256];
  // Selects the clipboard owner changes (WatchX11Clipboard).
  int32_t watchesClipboard;
  // The last stored value FillX11WindowRects turned into a pixel of the
  // visual, and that pixel (fillVisual null: none yet).
  Visual* fillVisual;
  uint32_t fillStored;
  unsigned long fillPixel;
  // The shared-memory segment of PutPixelsShared: its address (null when
  // none), the server's id of it, its size in pixels, and whether the
  // server or the system refused one.
  void* shmAddress;
  unsigned long shmSegment;
  int32_t shmWidth, shmHeight;
  int32_t shmRefused;
  // Pixels of the window bitmap noted to be shown (NoteWindowPixels): the
  // bitmap and its height, the window as it was noted for (its strings left out), and by
  // bands of NOTED_BAND_ROWS rows the columns noted in each, x0 to x1
  // (x0 >= x1: none), the bands from notedFirst to notedLast holding all;
  // notedBitmap is null when nothing is noted. Listed on the connection
  // while something is.
  void* notedBitmap;
  int32_t notedHeight;
  X11Window notedWindow;
  int32_t* notedSpans;
  int32_t notedBands;
  int32_t notedFirst, notedLast;
  X11DisplayRecord* notedNext;
};

// Notes the move (width -1) or resize the player asks of the window next.
inline void NoteX11ConfigureRequest(X11DisplayRecord* rec, int32_t x, int32_t y, int32_t width,
                                    int32_t height) {
  rec->configureSerial = NextRequest(rec->display);
  rec->configureX = x;
  rec->configureY = y;
  rec->configureWidth = width;
  rec->configureHeight = height;
}

// The head of the connection list (main thread only).
X11ConnectionRecord* GetX11ConnectionList();
// After drawing requests to a window of the connection: sends them when
// the last were sent a millisecond or more ago, else leaves them for the
// next such call, the event pump's next read (at most a millisecond of
// running script later) or the next wait for events, whichever comes
// first. A figure after a pause shows at once; a stream of figures costs
// a write to the server a millisecond instead of a write and a read of
// the event queue each. Pixels noted to be shown go out with the requests
// once the wait that their last put's time set is over (a millisecond up
// to a 60 Hz frame), and always before a wait for events.
void FlushX11Drawing(X11ConnectionRecord* c);
// Puts the pixels noted to be shown in every window of the connection
// (NoteWindowPixels) into Xlib's buffer, before it is sent.
void ShowNotedX11Pixels(X11ConnectionRecord* c);
// Sends the drawing requests that wait on every connection.
void FlushPendingX11Drawing();
// Lets go of the window's shared-memory segment (PutPixelsShared).
void ReleaseX11SharedPixels(X11DisplayRecord* rec);
// Forgets what was noted of the window (NoteWindowPixels) without showing
// it, as it closes or its record goes.
void DropNotedX11Pixels(X11DisplayRecord* rec);
// Installs the error handlers that turn X errors into codes and a lost
// connection into the record's lost flag (never the end of the program).
void WatchX11Display(Display* display, std::atomic<int32_t>* lost);
// Called on the requester thread once GTK has opened its display (null
// when GTK gives none): GTK made its X handlers the process's, and they end
// the process on any display's broken connection or unexpected X error.
// Ours come back; GTK's error handler keeps only the errors of its own
// display (its error traps read them), and a broken GTK connection only
// marks it lost.
void AdoptX11RequesterDisplay(Display* display);
// Whether the requester thread's connection broke: nothing can be shown
// through it any more.
int X11RequesterDisplayLost();
// The name of the server that the requester thread's connection went to.
const char* X11RequesterServerName();
// Tells the user on standard error that the connection to the named server
// broke, once for each server in a row.
void ReportLostX11Server(const char* name);

// Interns the connection's window atoms (X11_WINDOW_ATOMS) in one request
// batch and one reply wait, unless they are in already; atomsInterned
// tells whether they are.
void InternX11WindowAtoms(X11ConnectionRecord* c);

// The connection's cursors: busy (the watch), move (the fleur), blank,
// and resize by border zone (0-7, as HitTestWindowBorder numbers them). All
// are made on the first call; 0 where the server refused one.
Cursor GetX11BusyCursor(X11ConnectionRecord* c);
Cursor GetX11MoveCursor(X11ConnectionRecord* c);
Cursor GetX11BlankCursor(X11ConnectionRecord* c);
Cursor GetX11ResizeCursor(X11ConnectionRecord* c, int32_t zone);
// The connection's input method, opened on the first call (null when the
// locale or the server offers none that fits).
XIM OpenX11InputMethod(X11ConnectionRecord* c);
// The window's input context, made on the first call from the connection's
// input method and given the focus, since the caller holds a key press of
// the window; null when there is no input method. Later focus changes go
// to it directly.
XIC X11InputContext(X11DisplayRecord* rec);

// The window's _NET_FRAME_EXTENTS as left, top, left + right, top + bottom;
// all 0 unless the property is a list of exactly four 32-bit values.
void ReadFrameExtents(Display* display, Window window, int32_t* left, int32_t* top,
                      int32_t* horizontal, int32_t* vertical);

// The installed requester-parent slots (see SetRequesterParentHooks): the
// parent's X11 record or null, and the hand-back of its grab.
X11DisplayRecord* FindRequesterParent();
void SetRequesterParentGrab(int grab);
// The installed applet-title source's answer, null without one.
const char* QueryAppletTitle();

// ---- Clipboard and drag and drop (x11clipboard.cpp, x11dnd.cpp) ----

// Frees what the window offers on the clipboard (and stops its piecewise
// sends) and the buffer of a piecewise read.
void FreeOfferedClipboard(X11DisplayRecord* record);
void FreeIncrBuffer(X11DisplayRecord* record);
// Drops every piecewise send of the connection (it is being closed).
void FreeX11IncrSends(X11ConnectionRecord* connection);
// The property's whole value (AllocMemory, one zero byte past the end) and
// its length in bytes (format 32 items count as longs); null when it is
// empty or missing. With incr, a property of type INCR sets *incr and gives
// null; otherwise *incr is cleared.
uint8_t* ReadWindowProperty(X11DisplayRecord* record, Atom property, size_t* length, int32_t* incr);
// The pump's clipboard cases: a request to the owner window, the owner's
// reply to a request of ours, the property changes of a piecewise read,
// the loss of the selection. Each returns 1 when the event was its own.
int HandleX11SelectionRequest(X11DisplayRecord* record, XSelectionRequestEvent* event);
int HandleX11ClipboardReply(X11DisplayRecord* record, XSelectionEvent* event);
int HandleX11ClipboardProperty(X11DisplayRecord* record, XPropertyEvent* event);
// Events for windows of other programs: the property deletions that drive
// a piecewise send. 1 when the event belonged to one.
int HandleX11ForeignEvent(X11ConnectionRecord* connection, XEvent* event);
// XDnD client messages to the window and the data of a drop; 1 when the
// event was one of them. accepts tells whether the display takes drops.
int HandleX11DndMessage(X11DisplayRecord* record, XClientMessageEvent* event, int accepts);
// A drop's data arrived: *list is the drop list (AllocMemory) or null, x
// and y the pointer in the window. 1 when the event was the drop's.
int HandleX11DropData(X11DisplayRecord* record, XSelectionEvent* event, char** list, int32_t* x,
                      int32_t* y);

// The XFixes version the connection's server offers, 0 when it has none
// or the library is missing. The first call opens the library and asks the
// server; a window that is neither shaped nor watching the clipboard never
// needs it.
int X11XFixesMajor(X11ConnectionRecord* connection);

// ---- Window icon (x11icon.cpp) ----

// Sets the window's "_NET_WM_ICON" (the property's atom) to the window
// icon block.
void SetX11WindowIcon(Display* display, Window window, Atom property);
