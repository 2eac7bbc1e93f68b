// The "serial" library: serial devices as script objects over the
// platform's termios back end; line settings, modem lines, and reads and
// writes with or without a time-out.
//
// Invariants: every SerialPortObject in the list owns one open back-end
// port; a stored setting is one the device accepted (options are checked
// before anything opens, and a setting the device refuses keeps the index
// of before); a closed port is always freed, even when its terminal
// settings could not be restored.
#include <algorithm>
#include <chrono>
#include <memory>

#include "engine/engine.h"
#include "engine/optiontable.h"
#include "libs/libs.h"
#include "libs/libs_private.h"
#include "platform/linux/platform.h"
#include "runtime/runtime.h"

namespace {

// The applet version that OpenSerialPort needs.
constexpr int OPEN_MIN_VERSION = 8;
// How long a write with a time-out waits for the device between two passes
// of the event poll.
constexpr int64_t WRITE_SLICE_MS = 20;

// One open serial device as a script object: the head carries its number or automatic identity and
// its object data, and port is the back-end port that freePort closes.
struct SerialPortObject {
  ObjectHead head;
  SerialPort* port;
};

// The library's state; FreeAllSerialPorts puts it back to its start.
struct SerialState {
  ObjectList ports;  // SerialPortObject records in the order they were opened
};
// The single library state; every command reaches its ports through serial.ports.
SerialState serial;

// The largest index of each setting, as the constants number them.
constexpr int32_t MAX_BAUD = 8, MAX_DATA_BITS = 3, MAX_PARITY = 2, MAX_STOP_BITS = 1, MAX_FLOW = 2,
                  MAX_LINE = 1;

// Only takes the node out of the list; callers unlink before freePort so the list never holds a
// freed node.
void unlinkPort(SerialPortObject* node) { ObjectListRemove(&serial.ports, &node->head); }

// Closes the device and frees the node; the back end's result.
int32_t freePort(VmState* L, SerialPortObject* node) {
  // The close result only goes back to the caller; the object data and the node are freed whatever
  // it is.
  int32_t rc = CloseSerialDevice(node->port);
  if (node->head.data) FreeObjectDataList(L, &node->head.data);
  FreeMemory(node);
  return rc;
}

// A miss on an automatic identifier is ERR_FINDARRAY with no argument; a miss on a number is
// ERR_FINDSERIAL with that number as the error argument, e.g. port 3 never opened gives
// ERR_FINDSERIAL with 3.
ErrorCode findPort(ObjectId id, SerialPortObject** out) {
  *out = reinterpret_cast<SerialPortObject*>(ObjectListFind(&serial.ports, id));
  if (*out) return ERR_NONE;
  if (id.autoId) return ERR_FINDARRAY;
  SetErrorArgNumber(id.number);
  return ERR_FINDSERIAL;
}

// Resolves the object argument at index to its back-end port for commands that need only the port;
// on an error *port is left untouched.
ErrorCode portArg(VmState* L, int index, SerialPort** port) {
  SerialPortObject* node;
  ErrorCode error = findPort(GetObjectIdArg(L, index, nullptr), &node);
  if (error) return error;
  *port = node->port;
  return ERR_NONE;
}

// Lets std::unique_ptr release AllocMemory buffers through FreeMemory, so every return from
// cmdReadSerialData frees the read buffer.
struct FreeMemoryDeleter {
  void operator()(void* p) const { FreeMemory(p); }
};

// Arguments are the identifier, the device name and an optional settings table; the table is read
// before any old port is touched, so a bad option returns with the old port still open.
int cmdOpenSerialPort(VmState* L) {
  CheckArgCount(L, 2, 3, OPEN_MIN_VERSION, 0);
  int automatic = 0;
  ObjectId id = GetNewObjectIdArg(L, 1, &automatic);
  const char* device = VmCheckString(L, 2, nullptr);
  SerialSettings wanted = {3, 3, 0, 0, 0};
  int32_t dtr = 0, rts = 0;
  if (VmType(L, 3) != VM_TYPE_NONE) {
    VmCheckTable(L, 3);
    // Each row takes an integer from 0 to its largest index; a "baudrate" of 9, one above
    // MAX_BAUD, fails the range check.
    auto row = [](const char* name, int32_t* to, int32_t max) {
      OptionField f{name, OPTION_INT, to};
      f.check = OPTION_RANGE;
      f.min = 0;
      f.max = max;
      return f;
    };
    const OptionField rows[] = {
        row("baudrate", &wanted.baud, MAX_BAUD),
        row("databits", &wanted.dataBits, MAX_DATA_BITS),
        row("parity", &wanted.parity, MAX_PARITY),
        row("stopbits", &wanted.stopBits, MAX_STOP_BITS),
        row("flowcontrol", &wanted.flowControl, MAX_FLOW),
        row("dtr", &dtr, MAX_LINE),
        row("rts", &rts, MAX_LINE),
    };
    ErrorCode error = ReadOptionTable(L, 3, rows);
    if (error) return error;
  }
  // A numbered identifier replaces the port already under that number, and that port is closed and
  // freed before the new device opens, so it is gone even when the open below fails.
  if (!automatic) {
    SerialPortObject* old;
    if (findPort(id, &old) == ERR_NONE) {
      unlinkPort(old);
      freePort(L, old);
    }
  }
  SerialPort* port = NewSerialPort();
  if (!port) return ERR_INITSERIAL;
  // On a failed name or open, the half-made port is released through CloseSerialDevice and the
  // device name becomes the error argument.
  if (SetSerialDeviceName(port, device) != SERIAL_OK || OpenSerialDevice(port, &wanted)) {
    CloseSerialDevice(port);
    SetErrorArgString(device);
    return ERR_OPENSERIAL;
  }
  // The DTR and RTS values from the table reach the port only after the open succeeded.
  StoreSerialLineStates(port, dtr, rts);
  auto* node = static_cast<SerialPortObject*>(AllocMemory(sizeof(SerialPortObject), 1));
  if (!node) {
    CloseSerialDevice(port);
    return ERR_MEM;
  }
  node->head.type = OBJTYPE_SERIAL;
  // An automatic object has number 0 and its own node address as identity, the same pointer handed
  // back to the script as light userdata.
  node->head.number = automatic ? 0 : id.number;
  node->head.autoId = automatic ? node : nullptr;
  node->port = port;
  // If the list cannot take the node, freePort also closes the device, so nothing opened stays
  // behind.
  if (ObjectListAdd(&serial.ports, &node->head)) {
    freePort(L, node);
    return ERR_MEM;
  }
  if (!automatic) return 0;
  VmPushLightUserdata(L, node);
  return 1;
}

// The node is unlinked before the close, so the object is gone even when the close fails and
// ERR_SERIALIO is returned.
int cmdCloseSerialPort(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  SerialPortObject* node;
  ErrorCode error = findPort(GetObjectIdArg(L, 1, nullptr), &node);
  if (error) return error;
  unlinkPort(node);
  return freePort(L, node) == SERIAL_OK ? 0 : ERR_SERIALIO;
}

int cmdReadSerialData(VmState* L) {
  CheckArgCount(L, 2, 3, 0, 0);
  SerialPort* port;
  if (ErrorCode e = portArg(L, 1, &port)) return e;
  int32_t count = VmCheckInteger(L, 2);
  int32_t timeout = VmOptInteger(L, 3, 0);
  if (count < 1) return ERR_WRONGUSAGE;
  // The size is checked against the largest result before the buffer is allocated.
  if (ErrorCode e = VmCheckResultSize(static_cast<uint64_t>(count), 1)) return e;
  std::unique_ptr<char, FreeMemoryDeleter> buffer(
      static_cast<char*>(AllocMemory(static_cast<size_t>(count), 0)));
  if (!buffer) return ERR_MEM;
  size_t got = 0;
  // A time-out above 0 selects the timed read; 0 or a negative value selects the plain read.
  int32_t rc =
      timeout > 0 ? ReadSerialTimeout(port, buffer.get(), static_cast<size_t>(count), &got, timeout)
                  : ReadSerial(port, buffer.get(), static_cast<size_t>(count), &got);
  // A time-out is not an error: the results are an empty string, 0 and the flag 1, so bytes that
  // arrived before it are dropped; otherwise the data, its length and 0.
  bool timedOut = rc == SERIAL_ETIMEOUT;
  if (rc != SERIAL_OK && !timedOut) return ERR_SERIALIO;
  VmPushLString(L, buffer.get(), timedOut ? 0 : got);
  VmPushNumber(L, timedOut ? 0 : static_cast<double>(got));
  VmPushNumber(L, timedOut ? 1 : 0);
  return 3;
}

int cmdWriteSerialData(VmState* L) {
  CheckArgCount(L, 2, 3, 0, 0);
  SerialPort* port;
  if (ErrorCode e = portArg(L, 1, &port)) return e;
  size_t length;
  const char* data = VmCheckString(L, 2, &length);
  int32_t timeout = VmOptInteger(L, 3, 0);
  // An empty string is ERR_WRONGUSAGE; the results are the bytes written and a time-out flag.
  if (length == 0) return ERR_WRONGUSAGE;
  size_t written = 0;
  bool timedOut = false;
  if (timeout <= 0) {
    if (WriteSerial(port, data, length, &written) != SERIAL_OK) return ERR_SERIALIO;
  } else {
    // The write waits for the device in short slices with a pass of the
    // poll between them, as every wait does, so a close request or a quit
    // ends it; the slices end at the time-out.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    // With a time-out of 50 and no time lost in the poll, slices run 20, 20 and 10; after the
    // third, left (10) is not above the slice, so the write ends timed out. A past end clamps to a
    // slice of 0 and ends at once.
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      const auto slice = static_cast<int32_t>(std::clamp<int64_t>(left, 0, WRITE_SLICE_MS));
      size_t n = 0;
      int32_t rc = WriteSerialTimeout(port, data + written, length - written, &n, slice);
      // Partial writes still count, so the next slice resumes at data + written, and a timed-out
      // write reports the bytes already sent.
      written += n;
      if (rc == SERIAL_OK) break;
      if (rc != SERIAL_ETIMEOUT) return ERR_SERIALIO;
      if (left <= slice) {
        timedOut = true;
        break;
      }
      // A poll error ends the command with that error and no results.
      if (ErrorCode e = PollWhileWaiting(L)) return e;
    }
  }
  VmPushNumber(L, static_cast<double>(written));
  VmPushNumber(L, timedOut ? 1 : 0);
  return 2;
}

int cmdFlushSerialPort(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  SerialPort* port;
  if (ErrorCode e = portArg(L, 1, &port)) return e;
  FlushSerialDevice(port);
  return 0;
}

int cmdClearSerialQueue(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  SerialPort* port;
  if (ErrorCode e = portArg(L, 1, &port)) return e;
  DiscardSerialInput(port);
  return 0;
}

// Pushes the count of received bytes waiting, as the back end reports it.
int cmdPollSerialQueue(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  SerialPort* port;
  if (ErrorCode e = portArg(L, 1, &port)) return e;
  int32_t count = 0;
  if (SerialBytesAvailable(port, &count) != SERIAL_OK) return ERR_SERIALIO;
  VmPushNumber(L, count);
  return 1;
}

// One instance per getter in the command table; the getter's value is pushed as a number.
template <int32_t (*Get)(const SerialPort*)>
int getSetting(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  SerialPort* port;
  if (ErrorCode e = portArg(L, 1, &port)) return e;
  VmPushNumber(L, Get(port));
  return 1;
}

// The integer is passed to the back end as given; any result other than SERIAL_OK becomes
// ERR_WRONGUSAGE.
template <int32_t (*Set)(SerialPort*, int32_t)>
int setSetting(VmState* L) {
  CheckArgCount(L, 2, 2, 0, 0);
  SerialPort* port;
  if (ErrorCode e = portArg(L, 1, &port)) return e;
  return Set(port, VmCheckInteger(L, 2)) == SERIAL_OK ? 0 : ERR_WRONGUSAGE;
}

// ATTRCOUNT needs no port and gives the number of open ports; for any other attribute the port at
// argument 2 is looked up first, so an unknown port reports its find error rather than
// ERR_UNKNOWNATTR.
int readSerialAttribute(VmState* L, int32_t attribute) {
  if (attribute == ATTRCOUNT) {
    VmPushNumber(L, ObjectListCount(&serial.ports));
    return 1;
  }
  SerialPort* port;
  if (ErrorCode e = portArg(L, 2, &port)) return e;
  return ERR_UNKNOWNATTR;
}

// Ends with a null entry; the getter and setter commands are template instances bound to the
// back-end functions.
const CommandTableEntry serialCommands[] = {
    {"OpenSerialPort", cmdOpenSerialPort},
    {"CloseSerialPort", cmdCloseSerialPort},
    {"ReadSerialData", cmdReadSerialData},
    {"WriteSerialData", cmdWriteSerialData},
    {"FlushSerialPort", cmdFlushSerialPort},
    {"ClearSerialQueue", cmdClearSerialQueue},
    {"PollSerialQueue", cmdPollSerialQueue},
    {"GetBaudRate", getSetting<GetSerialBaud>},
    {"GetDataBits", getSetting<GetSerialDataBits>},
    {"GetParity", getSetting<GetSerialParity>},
    {"GetStopBits", getSetting<GetSerialStopBits>},
    {"GetFlowControl", getSetting<GetSerialFlowControl>},
    {"GetDTR", getSetting<GetSerialDtr>},
    {"GetRTS", getSetting<GetSerialRts>},
    {"SetBaudRate", setSetting<ApplySerialBaud>},
    {"SetDataBits", setSetting<ApplySerialDataBits>},
    {"SetParity", setSetting<ApplySerialParity>},
    {"SetStopBits", setSetting<ApplySerialStopBits>},
    {"SetFlowControl", setSetting<ApplySerialFlowControl>},
    {"SetDTR", setSetting<SetSerialDtr>},
    {"SetRTS", setSetting<SetSerialRts>},
    {nullptr, nullptr},
};

// The values are the setting indexes that the option table and the setters take, e.g. BAUD_460800
// is 8, the same as MAX_BAUD.
const ConstantTableEntry serialConstants[] = {
    {"BAUD_300", nullptr, 0},    {"BAUD_2400", nullptr, 1},     {"BAUD_4800", nullptr, 2},
    {"BAUD_9600", nullptr, 3},   {"BAUD_19200", nullptr, 4},    {"BAUD_38400", nullptr, 5},
    {"BAUD_57600", nullptr, 6},  {"BAUD_115200", nullptr, 7},   {"BAUD_460800", nullptr, 8},
    {"DATA_5", nullptr, 0},      {"DATA_6", nullptr, 1},        {"DATA_7", nullptr, 2},
    {"DATA_8", nullptr, 3},      {"PARITY_NONE", nullptr, 0},   {"PARITY_ODD", nullptr, 1},
    {"PARITY_EVEN", nullptr, 2}, {"STOP_1", nullptr, 0},        {"STOP_2", nullptr, 1},
    {"FLOW_OFF", nullptr, 0},    {"FLOW_HARDWARE", nullptr, 1}, {"FLOW_XON_XOFF", nullptr, 2},
    {"DTR_OFF", nullptr, 0},     {"DTR_ON", nullptr, 1},        {"RTS_OFF", nullptr, 0},
    {"RTS_ON", nullptr, 1},      {nullptr, nullptr, 0},
};

}  // namespace

// Each registration step returns at its first error and skips the steps after it.
ErrorCode OpenSerialLibrary(VmState* L) {
  ErrorCode error = RegisterLibrary(serialCommands, "serial");
  if (error) return error;
  VmRegisterFunctions(L, nullptr, serialCommands, 0);
  VmRegisterConstants(L, serialConstants, 0);
  error = RegisterAttributeReader(OBJTYPE_SERIAL, readSerialAttribute);
  if (error) return error;
  return RegisterObjectList(&serial.ports);
}

// Frees the list from its head until it is empty, then resets the state to a fresh SerialState.
void FreeAllSerialPorts(VmState* L) {
  while (ObjectHead* h = serial.ports.first) {
    ObjectListRemove(&serial.ports, h);
    freePort(L, reinterpret_cast<SerialPortObject*>(h));
  }
  serial = SerialState();
}
