// The "network" library's objects: the connection, server and UDP lists,
// the library settings, the connecting steps through network adapters or
// the inbuilt sockets, address and name queries, the event polls that the
// event dispatcher walks, the attribute readers, the opener and the
// shut-down.
//
// Invariant: every node in a list owns its socket or connection record; a
// node leaves its list (moving the event walk's cursor past it) before
// anything it owns is closed, and a record in use by an engine is only
// marked closed and freed when the engine lets it go.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "display/display.h"
#include "engine/engine.h"
#include "engine/optiontable.h"
#include "libs/libs.h"
#include "libs/network_private.h"
#include "platform/linux/platform.h"
#include "plugins/plugins.h"
#include "runtime/runtime.h"

namespace {

// Longest adapter string of an option table.
constexpr size_t ADAPTER_TEXT_MAX = 255;
// Sizes of the numeric address and service texts.
constexpr size_t HOST_TEXT_SIZE = 46;
// The six bytes hold the longest port text, "65535", plus its terminating NUL. The 46 of
// HOST_TEXT_SIZE matches the usual INET6_ADDRSTRLEN, which is room for the longest numeric IPv6
// text.
constexpr size_t SERVICE_TEXT_SIZE = 6;
// The probe of IsOnline unless a test replaces it.
constexpr const char* DEFAULT_PROBE_HOST = "example.com";
// Port 80 on the probe host. SetOnlineProbe replaces both, and passing it a null host brings these
// defaults back.
constexpr int32_t DEFAULT_PROBE_PORT = 80;
// Ten seconds, in milliseconds. SetNetworkTimeout changes it, and OpenNetworkLibrary and
// FreeAllNetworkObjects restore it by rebuilding the whole state.
constexpr int32_t DEFAULT_TIMEOUT_MS = 10000;

// The library's state; FreeAllNetworkObjects puts it back to its start.
struct NetworkState {
  // The protocol a create or connect uses when the script names none. SetNetworkProtocol stores
  // any integer here, and familyOf turns a value other than IPV4 or IPV6 into AF_UNSPEC.
  int32_t defaultProtocol = IPV4;
  // The budget in milliseconds for one whole connect walk in tryAddresses, and the time-out handed
  // to adapters.
  int32_t timeoutMs = DEFAULT_TIMEOUT_MS;
  // Set once ReadySocketLayer has succeeded, so later commands skip the set-up.
  // FreeAllNetworkObjects checks it to decide whether NetCleanupStub runs.
  int socketReady = 0;
  // The three lists that OpenNetworkLibrary registers. Each node is the head of a
  // ConnectionObject, ServerObject or UdpObject, and code casts it back according to the list it
  // sits in.
  ObjectList connections;
  ObjectList servers;
  ObjectList udpObjects;
  // The event walk: the list (0 UDP, 1 servers, 2 connections), the node
  // to look at next and, for a connection, which of its two polls is next.
  int32_t walkList = 0;
  // Null means the current list is used up, and nextNetworkEvent then steps on to the next list.
  ObjectHead* walkNode = nullptr;
  // 0 means the connection's data poll comes next, 1 its close poll.
  int32_t walkPoll = 0;
  // Host and port that cmdIsOnline tries to reach.
  std::string probeHost = DEFAULT_PROBE_HOST;
  int32_t probePort = DEFAULT_PROBE_PORT;
};
// The one library state all commands share. It is rebuilt whole at open and at shut-down, never
// reset field by field.
NetworkState net;

// Maps the library's protocol constants to socket families. IPAUTO and any unknown value give
// AF_UNSPEC, which callers treat as "let the resolver choose".
int familyOf(int32_t protocol) {
  if (protocol == IPV4) return AF_INET;
  if (protocol == IPV6) return AF_INET6;
  return AF_UNSPEC;
}

// The reverse of familyOf, for reporting. A family other than the three listed is reported as
// IPUNKNOWN.
int32_t protocolOf(int family) {
  if (family == AF_UNSPEC) return IPAUTO;
  if (family == AF_INET) return IPV4;
  if (family == AF_INET6) return IPV6;
  return IPUNKNOWN;
}

// Both overloads put a text into the error argument and return ERR_SOCKET, so a caller can write
// return socketError(...) in one step. This one first turns a socket status into its text.
ErrorCode socketError(int32_t status) {
  SetErrorArgString(SocketErrorText(status));
  return ERR_SOCKET;
}

ErrorCode socketError(const char* text) {
  SetErrorArgString(text);
  return ERR_SOCKET;
}

// A descriptor of the family, non-blocking, IPv6-only for IPv6.
int32_t newDescriptor(int32_t* descriptor, int family, int type, int protocol) {
  // Nothing is left open on failure: a failed create returns at once, and a failed switch to
  // non-blocking closes the new handle before the status is returned.
  int32_t rc = CreateSocketHandle(descriptor, family, type, protocol);
  if (rc != 0) return rc;
  if (family == AF_INET6) {
    // Limits an IPv6 socket to IPv6 traffic, so a wildcard IPv6 bind does not also take the IPv4
    // port.
    int one = 1;
    setsockopt(*descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  rc = SetSocketNonBlocking(*descriptor);
  if (rc != 0) CloseSocketHandle(descriptor);
  return rc;
}

// Accepts null, so error paths can call it without checking. The descriptor is closed before the
// record's memory is freed.
void closeSocketObject(SocketObject* s) {
  if (!s) return;
  CloseSocketHandle(&s->descriptor);
  FreeMemory(s);
}

// A socket record with time-outs 0; a descriptor when a family is given.
ErrorCode newSocketObject(int family, SocketObject** out) {
  // The record starts with descriptor -1 and a zero time-out stamped with the current time. A
  // descriptor is made now only when a family is given; otherwise tryAddresses makes one for the
  // first address it reaches.
  auto* s = static_cast<SocketObject*>(AllocMemory(sizeof(SocketObject), 1));
  if (!s) return ERR_MEM;
  s->descriptor = -1;
  s->timeout = SocketTimeout{0, 0, GetTimeSeconds()};
  if (family != AF_UNSPEC) {
    int32_t rc = newDescriptor(&s->descriptor, family, SOCK_STREAM, 0);
    if (rc != 0) {
      // A failed descriptor also frees the record, so the caller gets either a whole object or
      // nothing.
      FreeMemory(s);
      return socketError(rc);
    }
    s->family = family;
  }
  *out = s;
  return ERR_NONE;
}

// Deleter that lets a unique_ptr return a getaddrinfo list on every return path, including the
// early error returns inside the loops that read the list.
struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using OwnedAddrInfo = std::unique_ptr<addrinfo, AddrInfoFree>;

// The outcome of the address-trying steps.
struct TryResult {
  // Status 0 means the last address tried was connected or bound. On a resolver failure status is
  // -1 and resolver holds the getaddrinfo code, and tryFailure then reports that code's text.
  int32_t status = 0;      // 0 success, else the last socket status
  int resolver = 0;        // a resolver code: its text is the one to report
  // Set only when a connect wait ended because the event poll asked to stop or the program is
  // quitting. The walk then stops at once instead of trying the next address.
  ErrorCode pollCode = 0;  // the event poll asked to stop the wait
  bool pollStopped = false;
};

// Tries the addresses of host and service in order, connecting (within the
// network time-out since start) or binding, replacing the descriptor when
// an address needs another family.
TryResult tryAddresses(VmState* L, int32_t* descriptor, int32_t* family, const char* host,
                       const char* service, const addrinfo& hints, bool connect, double start) {
  // A resolver failure returns before any descriptor is touched, so the caller's descriptor stays
  // as it was.
  TryResult r;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host, service, &hints, &list);
  if (rc != 0) {
    r.resolver = rc;
    r.status = -1;
    return r;
  }
  OwnedAddrInfo owned(list);
  // Starting from SOCKET_NOTFOUND means that an empty list, or one where no descriptor could be
  // made for any address, reports "not found" rather than success.
  r.status = SOCKET_NOTFOUND;
  for (addrinfo* a = list; a; a = a->ai_next) {
    // A descriptor is reused while its family matches. On a change the old one is closed and a new
    // one is made for the address's family, type and protocol. An address whose descriptor cannot
    // be made is skipped.
    if (*descriptor < 0 || *family != a->ai_family) {
      CloseSocketHandle(descriptor);
      if (newDescriptor(descriptor, a->ai_family, a->ai_socktype, a->ai_protocol) != 0) continue;
      *family = a->ai_family;
    }
    if (connect) {
      // The time-out covers the whole walk. Example: with 10000 ms and 2500 ms already spent on a
      // first address that refused, the second address gets 7500 ms. A negative remainder is
      // clamped to 0.
      double elapsedMs = (GetTimeSeconds() - start) * 1000.0;
      double left = net.timeoutMs - elapsedMs;
      auto ms = static_cast<int32_t>(left > 0 ? left : 0);
      ErrorCode pollCode = ERR_NONE;
      r.status = ConnectSocketTimeout(L, *descriptor, a->ai_addr,
                                      static_cast<uint32_t>(a->ai_addrlen), ms, &pollCode);
      // A failed connect with a poll code set, or during a quit request, ends the walk without
      // trying the remaining addresses.
      if (r.status != 0 && (pollCode != ERR_NONE || vmRun.quit)) {
        r.pollStopped = true;
        r.pollCode = pollCode;
        return r;
      }
      if (r.status == 0) return r;
      // After a failure the walk goes on only while budget remains; otherwise it returns that
      // address's status even if more addresses are left.
      if ((GetTimeSeconds() - start) * 1000.0 >= net.timeoutMs) return r;
    } else {
      // Binding has no time limit. The first address that binds wins; if none does, the status of
      // the last bind is kept.
      r.status = BindSocket(*descriptor, a->ai_addr, static_cast<uint32_t>(a->ai_addrlen));
      if (r.status == 0) return r;
    }
  }
  return r;
}

// The error of a failed address walk.
ErrorCode tryFailure(const TryResult& r) {
  // A stopped wait reports a quit as ERR_USERABORT, otherwise the poll's own code, or ERR_SOCKET
  // when it gave none. No error text is set in this case.
  if (r.pollStopped) return vmRun.quit ? ERR_USERABORT : (r.pollCode ? r.pollCode : ERR_SOCKET);
  if (r.resolver)
    SetErrorArgString(AddrInfoErrorText(r.resolver));
  else
    SetErrorArgString(SocketErrorText(r.status));
  // The quit check also comes last here, so a walk that failed while the program was quitting
  // reports the abort and not the socket error whose text was just set.
  return vmRun.quit ? ERR_USERABORT : ERR_SOCKET;
}

// ---- Lists --------------------------------------------------------------------------------

// Unlinks the node; the event walk moves past it.
void unlinkNode(ObjectList* list, ObjectHead* node) {
  // Moving the cursor first keeps nextNetworkEvent from reading a node that is about to be freed.
  // walkPoll goes back to 0 so the next connection starts with its data poll.
  if (net.walkNode == node) {
    net.walkNode = node->next;
    net.walkPoll = 0;
  }
  ObjectListRemove(list, node);
}

// An automatic id that is not found gives ERR_FINDARRAY with no argument. A number id sets its
// number as the error argument and returns the caller's own not-found code.
ErrorCode findNode(const ObjectList* list, ObjectId id, ErrorCode notFound, ObjectHead** out) {
  *out = ObjectListFind(list, id);
  if (*out) return ERR_NONE;
  if (id.autoId) return ERR_FINDARRAY;
  SetErrorArgNumber(id.number);
  return notFound;
}

// An automatic object gets number 0 and an autoId pointing at its own head, so its id is its own
// address. A numbered object gets a null autoId and the script's number.
void initHead(ObjectHead* head, int32_t type, ObjectId id, bool automatic) {
  head->type = type;
  head->number = automatic ? 0 : id.number;
  head->autoId = automatic ? head : nullptr;
}

// Rebuilds the id a script uses from a head, for event notices and results.
ObjectId idOf(const ObjectHead* h) { return ObjectId{h->autoId, h->number}; }

// Each node owns its record and any object data list. Freeing goes from the inside out, with the
// node memory last. FreeConnectionRecord only marks the record closed while its busy count is
// above zero.
void freeConnectionNode(VmState* L, ConnectionObject* c) {
  FreeConnectionRecord(c->record);
  if (c->head.data) FreeObjectDataList(L, &c->head.data);
  FreeMemory(c);
}

void freeServerNode(VmState* L, ServerObject* s) {
  closeSocketObject(s->socket);
  if (s->head.data) FreeObjectDataList(L, &s->head.data);
  FreeMemory(s);
}

// Accepts null, so the UDP create path's unique_ptr and a node without a socket are freed the same
// way.
void freeUdpSocket(UdpSocket* u) {
  if (!u) return;
  CloseSocketHandle(&u->descriptor);
  FreeMemory(u);
}

void freeUdpNode(VmState* L, UdpObject* u) {
  freeUdpSocket(u->socket);
  if (u->head.data) FreeObjectDataList(L, &u->head.data);
  FreeMemory(u);
}

// Closes an existing object of a number id before a create reuses it.
template <typename Node>
void dropNumbered(VmState* L, ObjectList* list, ObjectId id, void (*freeNode)(VmState*, Node*)) {
  // The lookup uses the number alone with a null autoId, so only a numbered object can match. The
  // match is unlinked before it is freed to keep the event walk off it.
  if (ObjectHead* h = ObjectListFind(list, ObjectId{nullptr, id.number})) {
    unlinkNode(list, h);
    freeNode(L, reinterpret_cast<Node*>(h));
  }
}

// A created object's node goes at the end of its list; an automatic id is
// pushed as the command's result. When memory runs out the node is freed.
template <typename Node>
int addCreated(VmState* L, ObjectList* list, Node* node, bool automatic,
               void (*freeNode)(VmState*, Node*)) {
  // A nonzero ObjectListAdd means the list could not take the node, so the whole node and all it
  // owns is freed and the create leaves nothing behind. The return value is the count of pushed
  // results: 1 for an automatic id, 0 otherwise.
  ObjectHead* head = &node->head;
  if (ObjectListAdd(list, head)) {
    freeNode(L, node);
    return ERR_MEM;
  }
  if (!automatic) return 0;
  VmPushLightUserdata(L, head);
  return 1;
}

// A close command: the object of the id in argument 1, unlinked and freed.
template <typename Node>
int closeCommand(VmState* L, ObjectList* list, ErrorCode notFound,
                 void (*freeNode)(VmState*, Node*)) {
  // Exactly one argument, the id. Unlinking before freeing keeps the list invariant.
  CheckArgCount(L, 1, 1, 0, 0);
  ObjectHead* h;
  ErrorCode error = findNode(list, GetObjectIdArg(L, 1, nullptr), notFound, &h);
  if (error) return error;
  unlinkNode(list, h);
  freeNode(L, reinterpret_cast<Node*>(h));
  return 0;
}

// ---- Adapters -----------------------------------------------------------------------------

template <typename F>
F adapterEntry(PluginBase* base, const char* name) {
  // A bridged plugin yields no entries, so callers treat it like an adapter without that entry and
  // move on.
  if (base->kind == PLUGIN_KIND_BRIDGED) return nullptr;
  return reinterpret_cast<F>(GetPluginEntry(base, name));
}

// ---- Connections --------------------------------------------------------------------------

int cmdOpenConnection(VmState* L) {
  // Arguments are the id, host, port and an optional options table. The port must lie in 1..65535;
  // port 0 is refused here although CreateServer accepts it.
  CheckArgCount(L, 3, 4, 0, 0);
  int automatic = 0;
  ObjectId id = GetNewObjectIdArg(L, 1, &automatic);
  const char* host = VmCheckString(L, 2, nullptr);
  int32_t port = VmCheckInteger(L, 3);
  if (port < 1 || port > 65535) return ERR_WRONGUSAGE;
  int32_t protocol = net.defaultProtocol;
  int32_t ssl = 0;
  char adapters[ADAPTER_TEXT_MAX + 1] = "";
  // Only a value above nil is read as the table. The defaults are the library protocol, no SSL and
  // an empty adapter string.
  if (VmType(L, 4) > VM_TYPE_NIL) {
    VmCheckTable(L, 4);
    OptionField rows[] = {
        {"protocol", OPTION_INT, &protocol},
        {"ssl", OPTION_BOOL, &ssl},
        {"adapter", OPTION_STRING, adapters, sizeof adapters},
    };
    ErrorCode error = ReadOptionTable(L, 4, rows);
    if (error) return error;
  }
  // A numbered id's old connection is closed before the new one is attempted, so a failed open
  // still leaves that number free.
  if (!automatic) dropNumbered<ConnectionObject>(L, &net.connections, id, freeConnectionNode);
  ErrorCode error = ReadySocketLayer();
  if (error) return error;
  ConnectionRecord* record = nullptr;
  // On success the record holds either an adapter handle or an inbuilt socket; on error no record
  // exists.
  error = ConnectViaAdapter(L, host, port, protocol, adapters, ssl, &record);
  if (error) return error;
  // Asked for a secure connection, no adapter took it: refuse rather than
  // talk in clear.
  if (ssl && !record->adapter) {
    FreeConnectionRecord(record);
    return socketError("no secure connection available");
  }
  // Until a node owns the record, each failure must free it by hand.
  auto* c = static_cast<ConnectionObject*>(AllocMemory(sizeof(ConnectionObject), 1));
  if (!c) {
    FreeConnectionRecord(record);
    return ERR_MEM;
  }
  // Once the node holds the record, addCreated's failure path frees both through
  // freeConnectionNode.
  initHead(&c->head, OBJTYPE_CLIENT, id, automatic);
  c->record = record;
  return addCreated(L, &net.connections, c, automatic, freeConnectionNode);
}

int cmdCloseConnection(VmState* L) {
  return closeCommand(L, &net.connections, ERR_FINDCLIENT, freeConnectionNode);
}

// ---- Servers ------------------------------------------------------------------------------

// A listening socket of the protocol's family bound to interface and port.
ErrorCode listenOn(VmState* L, const char* interface, const char* service, int family,
                   int32_t backlog, SocketObject** out) {
  // The socket is made in the requested family first, so SO_REUSEADDR can be set before bind.
  // tryAddresses may still replace it if the resolver returns another family.
  SocketObject* s = nullptr;
  ErrorCode error = newSocketObject(family, &s);
  if (error) return error;
  int one = 1;
  setsockopt(s->descriptor, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // AI_PASSIVE together with the family ties the lookup to that family. A numeric interface text
  // resolves to itself.
  addrinfo hints = {};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  TryResult r = tryAddresses(L, &s->descriptor, &s->family, interface, service, hints, false,
                             GetTimeSeconds());
  if (r.status == 0) {
    // A descriptor made anew for another family needs the reuse switch too;
    // setting it after bind still helps the next bind after this closes.
    setsockopt(s->descriptor, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    r.status = ListenSocket(s->descriptor, backlog);
  }
  // A failed bind or listen closes the socket and turns the status into the error. On success the
  // caller owns the socket.
  if (r.status != 0) {
    closeSocketObject(s);
    return tryFailure(r);
  }
  *out = s;
  return ERR_NONE;
}

// Arguments are the id, port (default 0), interface (default "*"), backlog (default 32) and
// protocol (default the library setting).
int cmdCreateServer(VmState* L) {
  CheckArgCount(L, 1, 5, 0, 0);
  int automatic = 0;
  ObjectId id = GetNewObjectIdArg(L, 1, &automatic);
  int32_t port = VmOptInteger(L, 2, 0);
  const char* interface = VmOptString(L, 3, "*", nullptr);
  int32_t backlog = VmOptInteger(L, 4, 32);
  int32_t protocol = VmOptInteger(L, 5, net.defaultProtocol);
  if (port < 0 || port > 65535) return ERR_WRONGUSAGE;
  if (!automatic) dropNumbered<ServerObject>(L, &net.servers, id, freeServerNode);
  ErrorCode error = ReadySocketLayer();
  if (error) return error;
  std::string where = interface;
  if (where == "*") where = protocol == IPV6 ? "::" : "0.0.0.0";
  char service[16];
  std::snprintf(service, sizeof service, "%d", port);
  SocketObject* socket = nullptr;
  int family = familyOf(protocol);
  // A fixed protocol listens once. IPAUTO resolves the interface, turns each address into numeric
  // text, and tries listenOn on each in turn.
  if (family != AF_UNSPEC) {
    error = listenOn(L, where.c_str(), service, family, backlog, &socket);
  } else {
    addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(where.c_str(), nullptr, &hints, &list);
    if (rc != 0) return socketError(AddrInfoErrorText(rc));
    OwnedAddrInfo owned(list);
    // The preset error and "not found" text cover an address list that never reaches listenOn.
    error = ERR_SOCKET;
    SetErrorArgString(SocketErrorText(SOCKET_NOTFOUND));
    for (addrinfo* a = list; a; a = a->ai_next) {
      char text[NI_MAXHOST];
      rc = getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
      if (rc != 0) return socketError(AddrInfoErrorText(rc));
      // Any family other than AF_INET is treated as AF_INET6.
      error = listenOn(L, text, service, a->ai_family == AF_INET ? AF_INET : AF_INET6, backlog,
                       &socket);
      // Only ERR_SOCKET moves on to the next address; success or any other error, such as ERR_MEM
      // or a user abort, ends the loop. Example: a name giving an IPv6 and an IPv4 address whose
      // IPv6 bind fails is tried again on IPv4.
      if (error != ERR_SOCKET) break;
    }
  }
  if (error) return error;
  // The socket has no node yet, so it is closed by hand if the node cannot be allocated.
  auto* s = static_cast<ServerObject*>(AllocMemory(sizeof(ServerObject), 1));
  if (!s) {
    closeSocketObject(socket);
    return ERR_MEM;
  }
  initHead(&s->head, OBJTYPE_SERVER, id, automatic);
  s->socket = socket;
  return addCreated(L, &net.servers, s, automatic, freeServerNode);
}

int cmdCloseServer(VmState* L) {
  return closeCommand(L, &net.servers, ERR_FINDSERVER, freeServerNode);
}

// ---- UDP objects --------------------------------------------------------------------------

ErrorCode findUdp(ObjectId id, UdpObject** out) {
  // Callers must check the returned error before using *out.
  ObjectHead* h;
  ErrorCode error = findNode(&net.udpObjects, id, ERR_FINDUDPOBJECT, &h);
  *out = reinterpret_cast<UdpObject*>(h);
  return error;
}

// Arguments are the id, port (default 0), address (default "*"), mode (default UDPSERVER) and
// protocol (default the library setting). The mode must lie between UDPSERVER and UDPNONE, and a
// client needs an address other than "*".
int cmdCreateUDPObject(VmState* L) {
  CheckArgCount(L, 1, 5, 0, 0);
  int automatic = 0;
  ObjectId id = GetNewObjectIdArg(L, 1, &automatic);
  int32_t port = VmOptInteger(L, 2, 0);
  const char* address = VmOptString(L, 3, "*", nullptr);
  int32_t mode = VmOptInteger(L, 4, UDPSERVER);
  int32_t protocol = VmOptInteger(L, 5, net.defaultProtocol);
  if (port < 0 || port > 65535) return ERR_WRONGUSAGE;
  if (mode < UDPSERVER || mode > UDPNONE) return ERR_WRONGUSAGE;
  if (mode == UDPCLIENT && std::strcmp(address, "*") == 0) return ERR_WRONGUSAGE;
  if (!automatic) dropNumbered<UdpObject>(L, &net.udpObjects, id, freeUdpNode);
  ErrorCode error = ReadySocketLayer();
  if (error) return error;
  auto* u = static_cast<UdpSocket*>(AllocMemory(sizeof(UdpSocket), 1));
  if (!u) return ERR_MEM;
  // The unique_ptr frees the socket and closes its descriptor on every early return below, until
  // release hands the socket to the node.
  std::unique_ptr<UdpSocket, void (*)(UdpSocket*)> owned(u, freeUdpSocket);
  u->descriptor = -1;
  int family = familyOf(protocol);
  // With a fixed protocol the descriptor exists now. With IPAUTO it stays -1 for tryAddresses or,
  // under UDPNONE, until the first send.
  if (family != AF_UNSPEC) {
    int32_t rc = newDescriptor(&u->descriptor, family, SOCK_DGRAM, 0);
    if (rc != 0) return socketError(rc);
    u->family = family;
  }
  // UDPNONE neither binds nor connects. A server binds to the address; a client connects to it so
  // that SendUDPData needs no target.
  if (mode != UDPNONE) {
    char service[16];
    std::snprintf(service, sizeof service, "%d", port);
    addrinfo hints = {};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    const char* host = address;
    if (mode == UDPSERVER) {
      hints.ai_flags = AI_PASSIVE;
      // A null host with AI_PASSIVE asks getaddrinfo for the family's wildcard address.
      if (std::strcmp(address, "*") == 0) host = nullptr;
    }
    // For a client, connect is true, so the timed connect walk runs on a datagram socket. That
    // only fixes the default peer; no handshake takes place.
    TryResult r = tryAddresses(L, &u->descriptor, &u->family, host, service, hints,
                               mode == UDPCLIENT, GetTimeSeconds());
    if (r.status != 0) return tryFailure(r);
  }
  // The time-out is reset after the walk, so later sends and receives start from a fresh zero
  // time-out.
  u->timeout = SocketTimeout{0, 0, GetTimeSeconds()};
  // If this allocation fails, the unique_ptr still owns the socket and frees it.
  auto* node = static_cast<UdpObject*>(AllocMemory(sizeof(UdpObject), 1));
  if (!node) return ERR_MEM;
  initHead(&node->head, OBJTYPE_UDPOBJECT, id, automatic);
  node->socket = owned.release();
  node->mode = mode;
  return addCreated(L, &net.udpObjects, node, automatic, freeUdpNode);
}

int cmdCloseUDPObject(VmState* L) {
  return closeCommand(L, &net.udpObjects, ERR_FINDUDPOBJECT, freeUdpNode);
}

// Arguments are the id and the data, plus a host and port for any object that is not a client.
int cmdSendUDPData(VmState* L) {
  CheckArgCount(L, 2, 4, 0, 0);
  UdpObject* u;
  ErrorCode error = findUdp(GetObjectIdArg(L, 1, nullptr), &u);
  if (error) return error;
  size_t length = 0;
  const char* data = VmCheckString(L, 2, &length);
  // An empty string is refused.
  if (length == 0) return ERR_WRONGUSAGE;
  UdpSocket* s = u->socket;
  size_t sent = 0;
  int32_t rc;
  if (u->mode == UDPCLIENT) {
    rc = SendSocket(s->descriptor, data, length, &sent, &s->timeout);
  } else {
    // Only a client knows where its datagrams go: any other object must be
    // told both.
    if (VmType(L, 3) <= VM_TYPE_NIL || VmType(L, 4) <= VM_TYPE_NIL) return ERR_WRONGUSAGE;
    const char* host = VmCheckString(L, 3, nullptr);
    int32_t port = VmCheckInteger(L, 4);
    if (port < 1 || port > 65535) return ERR_WRONGUSAGE;
    char service[16];
    std::snprintf(service, sizeof service, "%d", port);
    addrinfo hints = {};
    // AI_NUMERICHOST means the host must already be address text; a name fails here with the
    // resolver's error. The family hint is the socket's own family.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_family = s->family;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    int gai = getaddrinfo(host, service, &hints, &list);
    if (gai != 0) return socketError(AddrInfoErrorText(gai));
    OwnedAddrInfo owned(list);
    addrinfo* target = list;
    // A socket with no descriptor yet (IPAUTO with UDPNONE) gets one for the first target address
    // whose family allows it, and that address is the one sent to.
    if (s->descriptor < 0) {
      int32_t last = SOCKET_NOTFOUND;
      for (target = list; target; target = target->ai_next) {
        last = newDescriptor(&s->descriptor, target->ai_family, SOCK_DGRAM, 0);
        if (last == 0) {
          s->family = target->ai_family;
          break;
        }
      }
      if (!target) return socketError(last);
    }
    rc = SendToSocket(s->descriptor, data, length, &sent, target->ai_addr,
                      static_cast<uint32_t>(target->ai_addrlen), &s->timeout);
  }
  // SOCKET_CLOSED from a send gets its own text; other statuses use SocketErrorText.
  if (rc == SOCKET_CLOSED) return socketError("connection refused");
  if (rc != 0) return socketError(rc);
  // The result is the byte count that SendSocket or SendToSocket reported in sent.
  VmPushNumber(L, static_cast<double>(sent));
  return 1;
}

int cmdReceiveUDPData(VmState* L) {
  CheckArgCount(L, 1, 2, 0, 0);
  UdpObject* u;
  ErrorCode error = findUdp(GetObjectIdArg(L, 1, nullptr), &u);
  if (error) return error;
  // The length defaults to NET_CHUNK and is clamped to it, because the datagram lands in the
  // socket's own buffer. A length below 1 is refused.
  int32_t length = VmOptInteger(L, 2, static_cast<int32_t>(NET_CHUNK));
  if (length < 1) return ERR_WRONGUSAGE;
  if (static_cast<size_t>(length) > NET_CHUNK) length = static_cast<int32_t>(NET_CHUNK);
  UdpSocket* s = u->socket;
  // A zero time-out turns the receive into a check. When nothing is waiting, the result is an
  // empty string, an empty host and port 0, not an error.
  s->timeout = SocketTimeout{0, 0, GetTimeSeconds()};
  sockaddr_storage from = {};
  uint32_t fromLength = sizeof from;
  size_t got = 0;
  int32_t rc = ReceiveFromSocket(s->descriptor, s->buffer, static_cast<size_t>(length), &got,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength, &s->timeout);
  if (rc == SOCKET_TIMEOUT) {
    VmPushString(L, "");
    VmPushString(L, "");
    VmPushNumber(L, 0);
    // Clearing datagramWaiting, on both success paths, lets pollUdpData report the next datagram.
    u->datagramWaiting = 0;
    return 3;
  }
  if (rc == SOCKET_CLOSED) return socketError("connection refused");
  if (rc != 0) return socketError(rc);
  char host[NI_MAXHOST], service[NI_MAXSERV];
  int gai = getnameinfo(reinterpret_cast<sockaddr*>(&from), fromLength, host, sizeof host, service,
                        sizeof service, NI_NUMERICHOST | NI_NUMERICSERV);
  if (gai != 0) return socketError(AddrInfoErrorText(gai));
  // The data is pushed with its length, so zero bytes inside it survive. The port text from
  // getnameinfo is turned back into a number.
  VmPushLString(L, reinterpret_cast<const char*>(s->buffer), got);
  VmPushString(L, host);
  VmPushNumber(L, std::atoi(service));
  u->datagramWaiting = 0;
  return 3;
}

// ---- Address queries ----------------------------------------------------------------------

enum class AddressPart { IP, PORT, PROTOCOL };

// The descriptor and family an address query of that kind reads, or an
// adapter connection (*record set, descriptor -1).
ErrorCode queryTarget(VmState* L, bool local, int32_t* descriptor, int32_t* family,
                      ConnectionRecord** record) {
  // The optional second argument picks the object kind, default NETWORKCONNECTION. A server
  // answers only local queries, and a UDP object's peer query needs client mode; any other
  // combination gives ERR_WRONGUSAGE.
  ObjectId id = GetObjectIdArg(L, 1, nullptr);
  int32_t type = VmOptInteger(L, 2, NETWORKCONNECTION);
  *record = nullptr;
  *descriptor = -1;
  *family = 0;
  if (type == NETWORKCONNECTION) {
    ConnectionObject* c;
    ErrorCode error = FindConnectionById(id, &c);
    if (error) return error;
    // An adapter connection has no descriptor to query, so only the record is returned and the
    // caller asks the adapter.
    if (c->record->adapter) {
      *record = c->record;
      return ERR_NONE;
    }
    *descriptor = c->record->socket->descriptor;
    *family = c->record->socket->family;
    return ERR_NONE;
  }
  if (type == NETWORKSERVER && local) {
    ObjectHead* h;
    ErrorCode error = findNode(&net.servers, id, ERR_FINDSERVER, &h);
    if (error) return error;
    auto* s = reinterpret_cast<ServerObject*>(h);
    *descriptor = s->socket->descriptor;
    *family = s->socket->family;
    return ERR_NONE;
  }
  if (type == NETWORKUDP) {
    UdpObject* u;
    ErrorCode error = findUdp(id, &u);
    if (error) return error;
    if (!local && u->mode != UDPCLIENT) return ERR_WRONGUSAGE;
    *descriptor = u->socket->descriptor;
    *family = u->socket->family;
    return ERR_NONE;
  }
  return ERR_WRONGUSAGE;
}

// Every address command goes through here: queryTarget picks the descriptor or the adapter record,
// and the part decides what is pushed. Exactly one result is pushed on success.
int addressQuery(VmState* L, bool local, AddressPart part) {
  CheckArgCount(L, 1, 2, 0, 0);
  int32_t descriptor, family;
  ConnectionRecord* record;
  ErrorCode error = queryTarget(L, local, &descriptor, &family, &record);
  if (error) return error;
  if (record) {
    // An adapter connection always reports protocol 0.
    if (part == AddressPart::PROTOCOL) {
      VmPushNumber(L, 0);
      return 1;
    }
    auto info = adapterEntry<QmGetConnectionInfoFunc>(record->adapter, "GetConnectionInfo");
    char text[QM_NET_ADDRESS_SIZE] = "";
    int32_t port = 0;
    QmConnectionInfoRequest request = {0, nullptr, 0};
    if (part == AddressPart::IP) {
      // The request code picks the side and the part: 1 local address, 3 peer address, 2 local
      // port, 4 peer port. result points at the text buffer or at the port.
      request.code = local ? 1 : 3;
      request.result = text;
    } else {
      request.code = local ? 2 : 4;
      request.result = &port;
    }
    // An adapter without that entry leaves rc at 0, so an empty text or port 0 is pushed. A
    // nonzero rc is returned as the command's error code.
    int32_t rc = info ? info(record->handle, &request) : 0;
    if (rc != 0) return rc;
    // The last byte is forced to NUL in case the adapter filled the buffer.
    text[sizeof text - 1] = '\0';
    if (part == AddressPart::IP)
      VmPushString(L, text);
    else
      VmPushNumber(L, port);
    return 1;
  }
  // For a descriptor, the protocol is the family stored with the socket, not a fresh query.
  if (part == AddressPart::PROTOCOL) {
    VmPushNumber(L, protocolOf(family));
    return 1;
  }
  sockaddr_storage address = {};
  socklen_t length = sizeof address;
  // getsockname reads the local side and getpeername the remote side. A failure passes errno to
  // socketError.
  int rc = local ? getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length)
                 : getpeername(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
  if (rc != 0) return socketError(errno);
  char host[HOST_TEXT_SIZE], service[SERVICE_TEXT_SIZE];
  // The numeric flags stop getnameinfo from doing a reverse name lookup.
  int gai = getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, service,
                        sizeof service, NI_NUMERICHOST | NI_NUMERICSERV);
  if (gai != 0) return socketError(AddrInfoErrorText(gai));
  if (part == AddressPart::IP)
    VmPushString(L, host);
  else
    VmPushNumber(L, std::atoi(service));
  return 1;
}

// Each command fixes only the side and the part; all argument checks happen in addressQuery.
int cmdGetConnectionIP(VmState* L) { return addressQuery(L, false, AddressPart::IP); }
int cmdGetConnectionPort(VmState* L) { return addressQuery(L, false, AddressPart::PORT); }
int cmdGetConnectionProtocol(VmState* L) { return addressQuery(L, false, AddressPart::PROTOCOL); }
int cmdGetLocalIP(VmState* L) { return addressQuery(L, true, AddressPart::IP); }
int cmdGetLocalPort(VmState* L) { return addressQuery(L, true, AddressPart::PORT); }
int cmdGetLocalProtocol(VmState* L) { return addressQuery(L, true, AddressPart::PROTOCOL); }

// ---- Names --------------------------------------------------------------------------------

int cmdResolveHostName(VmState* L) {
  // Builds one table entry per resolved address, keyed from 0, each a table of protocol and
  // numeric address text. Asking only for stream sockets keeps getaddrinfo from listing each
  // address once per socket type.
  CheckArgCount(L, 1, 1, 0, 0);
  const char* host = VmCheckString(L, 1, nullptr);
  ErrorCode error = ReadySocketLayer();
  if (error) return error;
  addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &list);
  if (rc != 0) return socketError(AddrInfoErrorText(rc));
  OwnedAddrInfo owned(list);
  VmNewTable(L);
  int index = 0;
  for (addrinfo* a = list; a; a = a->ai_next) {
    char text[NI_MAXHOST];
    rc = getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) return socketError(AddrInfoErrorText(rc));
    VmNewTable(L);
    SetTableFieldInt(L, "protocol", protocolOf(a->ai_family));
    SetTableFieldString(L, "address", text);
    VmRawSetI(L, -2, index++);
  }
  return 1;
}

// The host entry of a name, or of an address in dotted form.
ErrorCode lookupHost(const char* host, const hostent** entry) {
  // Text that inet_aton accepts is looked up by its 4 address bytes; any other text is looked up
  // as a name. A nonzero status and a null entry both become an error, the latter with the
  // SOCKET_NOTFOUND text.
  in_addr address;
  int32_t rc = inet_aton(host, &address) ? HostAddressLookup(&address, 4, entry)
                                         : HostNameLookup(host, entry);
  if (rc != 0 || !*entry) return socketError(ResolverErrorText(rc ? rc : SOCKET_NOTFOUND));
  return ERR_NONE;
}

// Arguments are the host and an optional protocol, which must be IPV4 or IPV6. A library default
// of IPAUTO is refused unless a protocol is passed.
int cmdToIP(VmState* L) {
  CheckArgCount(L, 1, 2, 0, 0);
  const char* host = VmCheckString(L, 1, nullptr);
  int32_t protocol = VmOptInteger(L, 2, net.defaultProtocol);
  if (protocol != IPV4 && protocol != IPV6) return ERR_WRONGUSAGE;
  ErrorCode error = ReadySocketLayer();
  if (error) return error;
  if (protocol == IPV4) {
    in_addr address;
    if (inet_aton(host, &address)) {
      VmPushString(L, inet_ntoa(address));
      return 1;
    }
    const hostent* entry = nullptr;
    int32_t rc = HostNameLookup(host, &entry);
    // The name lookup must give an IPv4 entry with at least one address, and the first address is
    // returned.
    if (rc != 0 || !entry || entry->h_addrtype != AF_INET || !entry->h_addr_list[0])
      return socketError(ResolverErrorText(rc ? rc : SOCKET_NOTFOUND));
    std::memcpy(&address, entry->h_addr_list[0], sizeof address);
    VmPushString(L, inet_ntoa(address));
    return 1;
  }
  addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &list);
  if (rc != 0) return socketError(AddrInfoErrorText(rc));
  OwnedAddrInfo owned(list);
  // IPv6 takes the first AF_INET6 address in the resolver's order. A name with only IPv4 addresses
  // gives the "cannot resolve hostname" error.
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family != AF_INET6) continue;
    char text[NI_MAXHOST];
    rc = getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) return socketError(AddrInfoErrorText(rc));
    VmPushString(L, text);
    return 1;
  }
  return socketError("cannot resolve hostname");
}

// Returns the entry's official name, whether the argument was a name or IPv4 address text.
int cmdToHostName(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  const char* host = VmCheckString(L, 1, nullptr);
  ErrorCode error = ReadySocketLayer();
  if (error) return error;
  const hostent* entry = nullptr;
  error = lookupHost(host, &entry);
  if (error) return error;
  VmPushString(L, entry->h_name);
  return 1;
}

int cmdGetHostName(VmState* L) {
  CheckArgCount(L, 0, 0, 0, 0);
  ErrorCode error = ReadySocketLayer();
  if (error) return error;
  char name[256];
  // The last byte is forced to NUL because gethostname need not terminate a truncated name.
  if (gethostname(name, sizeof name) != 0) return ERR_HOSTNAME;
  name[sizeof name - 1] = '\0';
  VmPushString(L, name);
  return 1;
}

int cmdGetMACAddress(VmState* L) {
  CheckArgCount(L, 0, 0, 0, 0);
  ErrorCode error = ReadySocketLayer();
  if (error) return error;
  // The buffer starts as "Unknown", and whatever text it holds after GetMacAddress is pushed.
  char text[32] = "Unknown";
  GetMacAddress(text, sizeof text);
  VmPushString(L, text);
  return 1;
}

// Connects to the probe host and port through ConnectViaAdapter with an empty adapter string, any
// protocol and no SSL, and frees the connection at once. Every failure, including a socket layer
// that cannot be readied, pushes 0 rather than raising an error.
int cmdIsOnline(VmState* L) {
  CheckArgCount(L, 0, 0, 0, 0);
  int online = 0;
  if (ReadySocketLayer() == ERR_NONE) {
    ConnectionRecord* record = nullptr;
    if (ConnectViaAdapter(L, net.probeHost.c_str(), net.probePort, IPAUTO, "", 0, &record) ==
        ERR_NONE) {
      FreeConnectionRecord(record);
      online = 1;
    }
  }
  VmPushNumber(L, online);
  return 1;
}

// Stores the value unchecked. Only later calls that take their protocol from the default are
// affected.
int cmdSetNetworkProtocol(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  net.defaultProtocol = VmCheckInteger(L, 1);
  return 0;
}

// Negative values are refused. 0 is allowed and gives each connect walk a zero budget.
int cmdSetNetworkTimeout(VmState* L) {
  CheckArgCount(L, 1, 1, 0, 0);
  int32_t ms = VmCheckInteger(L, 1);
  if (ms < 0) return ERR_WRONGUSAGE;
  net.timeoutMs = ms;
  return 0;
}

// ---- Event polls --------------------------------------------------------------------------

// A waiting client of the server becomes a connection with an automatic id.
int acceptServerClient(ServerObject* server, ObjectId* clientId) {
  // The listening socket's time-out is reset to zero, so accept only takes a client that is
  // already waiting. Any failure drops that client and returns 0, which the event walk treats as
  // no event.
  SocketObject* listening = server->socket;
  listening->timeout = SocketTimeout{0, 0, GetTimeSeconds()};
  sockaddr_storage address;
  // The address length starts at the size of the listening family's address, or the full storage
  // size for any other family.
  uint32_t length = listening->family == AF_INET    ? sizeof(sockaddr_in)
                    : listening->family == AF_INET6 ? sizeof(sockaddr_in6)
                                                    : sizeof address;
  int32_t fd = -1;
  if (AcceptSocket(listening->descriptor, &fd, reinterpret_cast<sockaddr*>(&address), &length,
                   &listening->timeout) != 0)
    return 0;
  auto* socket = static_cast<SocketObject*>(AllocMemory(sizeof(SocketObject), 1));
  auto* record = static_cast<ConnectionRecord*>(AllocMemory(sizeof(ConnectionRecord), 1));
  auto* c = static_cast<ConnectionObject*>(AllocMemory(sizeof(ConnectionObject), 1));
  // Either all three records and the non-blocking switch succeed, or everything, including the
  // accepted descriptor, is released.
  if (!socket || !record || !c || SetSocketNonBlocking(fd) != 0) {
    FreeMemory(socket);
    FreeMemory(record);
    FreeMemory(c);
    CloseSocketHandle(&fd);
    return 0;
  }
  socket->descriptor = fd;
  socket->family = listening->family;
  socket->timeout = SocketTimeout{0, 0, GetTimeSeconds()};
  record->socket = socket;
  // The new connection always gets an automatic id, which reaches the script in the connect event.
  initHead(&c->head, OBJTYPE_CLIENT, ObjectId{nullptr, 0}, true);
  c->record = record;
  if (ObjectListAdd(&net.connections, &c->head)) {
    // After linking, a failed list add frees socket, record and node through the usual path, which
    // also closes the accepted descriptor.
    freeConnectionNode(nullptr, c);
    return 0;
  }
  *clientId = idOf(&c->head);
  return 1;
}

// Peeks one byte with a zero time-out. The callers read 0 as data waiting and SOCKET_CLOSED as the
// peer gone.
int32_t peekConnection(ConnectionObject* c) {
  SocketObject* s = c->record->socket;
  s->timeout = SocketTimeout{0, 0, GetTimeSeconds()};
  return PeekSocketByte(s->descriptor, &s->timeout, false);
}

// Adapter connections are never polled here. While dataWaiting is set, or after the peer closed,
// no further RECEIVEDATA is reported. Bytes already in the socket's buffer count as data without a
// peek.
int pollConnectionData(ConnectionObject* c) {
  if (c->record->adapter || c->dataWaiting || c->peerClosed) return 0;
  SocketObject* s = c->record->socket;
  if (s->buffer.first < s->buffer.last || peekConnection(c) == 0) {
    c->dataWaiting = 1;
    return 1;
  }
  return 0;
}

// While buffered bytes remain unread the close is not reported, so the script sees the data before
// the disconnect. peerClosed makes the disconnect report only once.
int pollConnectionClosed(ConnectionObject* c) {
  if (c->record->adapter || c->peerClosed) return 0;
  if (c->record->socket->buffer.first < c->record->socket->buffer.last) return 0;
  if (peekConnection(c) == SOCKET_CLOSED) {
    c->peerClosed = 1;
    return 1;
  }
  return 0;
}

// datagramWaiting holds the event until cmdReceiveUDPData clears it, so a waiting datagram is
// reported once.
int pollUdpData(UdpObject* u) {
  if (u->datagramWaiting) return 0;
  u->socket->timeout = SocketTimeout{0, 0, GetTimeSeconds()};
  if (PeekSocketByte(u->socket->descriptor, &u->socket->timeout, true) == 0) {
    u->datagramWaiting = 1;
    return 1;
  }
  return 0;
}

// Indexes 0, 1 and 2 give the UDP, server and connection lists, the order in which the event walk
// visits them.
ObjectHead* listHead(int32_t list) {
  return (list == 0 ? net.udpObjects : list == 1 ? net.servers : net.connections).first;
}

// The dispatcher's source: walks the UDP, server and connection lists with
// one cursor and reports the next due event.
int nextNetworkEvent(int restart, uint32_t wanted, NetworkEventNotice* out) {
  // A restart puts the cursor on the first UDP node; without one, the walk resumes where the last
  // reported event left it. The cursor moves before each poll, so a handler that closes the
  // reported object finds the cursor already past it.
  if (restart) {
    net.walkList = 0;
    net.walkNode = listHead(0);
    net.walkPoll = 0;
  }
  // Returns 0 only once all three lists are used up. Each call reports at most one event.
  while (net.walkList < 3) {
    ObjectHead* node = net.walkNode;
    if (!node) {
      net.walkList++;
      net.walkNode = net.walkList < 3 ? listHead(net.walkList) : nullptr;
      net.walkPoll = 0;
      continue;
    }
    if (net.walkList == 0) {
      net.walkNode = node->next;
      // An event kind not in wanted is skipped without polling, but the cursor still moves on.
      if ((wanted & NETWORK_EVENT_RECEIVEUDP) && pollUdpData(reinterpret_cast<UdpObject*>(node))) {
        *out = NetworkEventNotice{NETWORK_EVENT_RECEIVEUDP, idOf(node), {}};
        return 1;
      }
    } else if (net.walkList == 1) {
      // A server may have several waiting clients; each round takes one.
      net.walkNode = node->next;
      ObjectId client;
      if ((wanted & NETWORK_EVENT_CONNECT) &&
          acceptServerClient(reinterpret_cast<ServerObject*>(node), &client)) {
        *out = NetworkEventNotice{NETWORK_EVENT_CONNECT, idOf(node), client};
        return 1;
      }
    } else {
      auto* c = reinterpret_cast<ConnectionObject*>(node);
      // A connection takes two steps. The first stays on the node with walkPoll 1, even after
      // returning a data event, so its close poll comes next. Example: connections A then B give A
      // data, A close, B data, B close.
      if (net.walkPoll == 0) {
        net.walkPoll = 1;
        if ((wanted & NETWORK_EVENT_RECEIVEDATA) && pollConnectionData(c)) {
          *out = NetworkEventNotice{NETWORK_EVENT_RECEIVEDATA, idOf(node), {}};
          return 1;
        }
      } else {
        net.walkPoll = 0;
        net.walkNode = node->next;
        if ((wanted & NETWORK_EVENT_DISCONNECT) && pollConnectionClosed(c)) {
          *out = NetworkEventNotice{NETWORK_EVENT_DISCONNECT, idOf(node), {}};
          return 1;
        }
      }
    }
  }
  return 0;
}

// ---- Attributes ---------------------------------------------------------------------------

int readClientAttribute(VmState* L, int32_t attribute) {
  // The count needs no id. Any other attribute first checks that argument 2 names an existing
  // connection, and only ATTRADAPTER is known beyond that.
  if (attribute == ATTRCOUNT) {
    VmPushNumber(L, ObjectListCount(&net.connections));
    return 1;
  }
  ObjectId id = GetObjectIdArg(L, 2, nullptr);
  ConnectionObject* c;
  ErrorCode error = FindConnectionById(id, &c);
  if (error) return error;
  if (attribute != ATTRADAPTER) return ERR_UNKNOWNATTR;
  char name[PLUGIN_MODULE_NAME_SIZE];
  // The name is the adapter's module name, or "inbuilt" for a socket connection.
  GetConnectionAdapterName(id, name, sizeof name);
  VmPushString(L, name);
  return 1;
}

// Servers have only the count. A valid id with any other attribute gives ERR_UNKNOWNATTR; an
// invalid id gives the not-found error.
int readServerAttribute(VmState* L, int32_t attribute) {
  if (attribute == ATTRCOUNT) {
    VmPushNumber(L, ObjectListCount(&net.servers));
    return 1;
  }
  ObjectHead* h;
  ErrorCode error = findNode(&net.servers, GetObjectIdArg(L, 2, nullptr), ERR_FINDSERVER, &h);
  if (error) return error;
  return ERR_UNKNOWNATTR;
}

// Same shape as the server reader, for UDP objects.
int readUdpAttribute(VmState* L, int32_t attribute) {
  if (attribute == ATTRCOUNT) {
    VmPushNumber(L, ObjectListCount(&net.udpObjects));
    return 1;
  }
  UdpObject* u;
  ErrorCode error = findUdp(GetObjectIdArg(L, 2, nullptr), &u);
  if (error) return error;
  return ERR_UNKNOWNATTR;
}

// ---- Tables -------------------------------------------------------------------------------

const CommandTableEntry networkCommands[] = {
    {"OpenConnection", cmdOpenConnection},
    {"CloseConnection", cmdCloseConnection},
    {"CreateServer", cmdCreateServer},
    {"CloseServer", cmdCloseServer},
    {"CreateUDPObject", cmdCreateUDPObject},
    {"CloseUDPObject", cmdCloseUDPObject},
    {"SendData", CmdSendData},
    {"ReceiveData", CmdReceiveData},
    {"SendUDPData", cmdSendUDPData},
    {"ReceiveUDPData", cmdReceiveUDPData},
    {"GetConnectionIP", cmdGetConnectionIP},
    {"GetConnectionPort", cmdGetConnectionPort},
    {"GetConnectionProtocol", cmdGetConnectionProtocol},
    {"GetLocalIP", cmdGetLocalIP},
    {"GetLocalPort", cmdGetLocalPort},
    {"GetLocalProtocol", cmdGetLocalProtocol},
    {"ResolveHostName", cmdResolveHostName},
    {"ToIP", cmdToIP},
    {"ToHostName", cmdToHostName},
    {"GetHostName", cmdGetHostName},
    {"GetMACAddress", cmdGetMACAddress},
    {"IsOnline", cmdIsOnline},
    {"SetNetworkProtocol", cmdSetNetworkProtocol},
    {"SetNetworkTimeout", cmdSetNetworkTimeout},
    {"DownloadFile", CmdDownloadFile},
    {"UploadFile", CmdUploadFile},
    {nullptr, nullptr},
};

// Each entry gives a script name and its value, and the table ends with a null name.
const ConstantTableEntry networkConstants[] = {
    {"RECEIVEALL", nullptr, RECEIVEALL},
    {"RECEIVEBYTES", nullptr, RECEIVEBYTES},
    {"RECEIVELINE", nullptr, RECEIVELINE},
    {"FTPASCII", nullptr, 97},
    {"FTPBINARY", nullptr, 105},
    {"DOWNLOADFILE_STATUS", nullptr, 0},
    {"UPLOADFILE_STATUS", nullptr, 0},
    {"UPLOADFILE_RESPONSE", nullptr, 1},
    {"NETWORKCONNECTION", nullptr, NETWORKCONNECTION},
    {"NETWORKSERVER", nullptr, NETWORKSERVER},
    {"NETWORKUDP", nullptr, NETWORKUDP},
    {"RECEIVEDATA_PACKET", nullptr, 0},
    {"IPAUTO", nullptr, IPAUTO},
    {"IPV4", nullptr, IPV4},
    {"IPV6", nullptr, IPV6},
    {"IPUNKNOWN", nullptr, IPUNKNOWN},
    {"UDPSERVER", nullptr, UDPSERVER},
    {"UDPCLIENT", nullptr, UDPCLIENT},
    {"UDPNONE", nullptr, UDPNONE},
    {nullptr, nullptr, 0},
};

}  // namespace

// ---- Services -----------------------------------------------------------------------------

ConnectionUse::~ConnectionUse() {
  // Ends one user's hold on a record. If FreeConnectionRecord already marked the record closed,
  // the last user to let go does the real free.
  if (--record_->busy == 0 && record_->closed) FreeConnectionRecord(record_);
}

// Read-only views of the settings for the rest of the program.
int32_t GetNetworkTimeout() { return net.timeoutMs; }
int32_t GetDefaultProtocol() { return net.defaultProtocol; }

// IgnoreBrokenPipe runs until it first succeeds. A failure leaves socketReady clear, so every
// later command tries again and fails with ERR_OPENSOCKET until it works.
ErrorCode ReadySocketLayer() {
  if (net.socketReady) return ERR_NONE;
  if (!IgnoreBrokenPipe()) return ERR_OPENSOCKET;
  net.socketReady = 1;
  return ERR_NONE;
}

// A null host restores both defaults and ignores the port.
void SetOnlineProbe(const char* host, int32_t port) {
  net.probeHost = host ? host : DEFAULT_PROBE_HOST;
  net.probePort = host ? port : DEFAULT_PROBE_PORT;
}

// Adapters are tried in the order NextNetworkAdapter yields them, and the first whose
// OpenConnection returns a handle wins. Adapters without that entry, or returning null, are passed
// over. A direct connection is tried only when none connects and the adapter string admits the
// inbuilt sockets.
ErrorCode ConnectViaAdapter(VmState* L, const char* host, int32_t port, int32_t protocol,
                            const char* adapters, int32_t ssl, ConnectionRecord** out) {
  *out = nullptr;
  auto* record = static_cast<ConnectionRecord*>(AllocMemory(sizeof(ConnectionRecord), 1));
  if (!record) return ERR_MEM;
  ErrorCode error = CollectNetworkAdapters(adapters);
  if (error) {
    FreeMemory(record);
    return error;
  }
  for (PluginBase* base = NextNetworkAdapter(nullptr, adapters); base;
       base = NextNetworkAdapter(base, adapters)) {
    auto open = adapterEntry<QmOpenConnectionFunc>(base, "OpenConnection");
    if (!open) continue;
    // The tag list ends with a zero pair. The time-out goes both as a tag and as the last
    // argument.
    QmTagItem options[] = {{QM_NETOPT_SSL, static_cast<uintptr_t>(ssl)},
                           {QM_NETOPT_TIMEOUT, static_cast<uintptr_t>(net.timeoutMs)},
                           {0, 0}};
    void* handle = open(host, port, options, net.timeoutMs);
    if (!handle) continue;
    record->adapter = base;
    record->handle = handle;
    // An adapter record gets its own receive buffer. If that fails, FreeConnectionRecord closes
    // the adapter handle just taken.
    record->received = static_cast<ReceiveBuffer*>(AllocMemory(sizeof(ReceiveBuffer), 1));
    if (!record->received) {
      FreeConnectionRecord(record);
      return ERR_MEM;
    }
    *out = record;
    return ERR_NONE;
  }
  // When the adapter string rules out the inbuilt sockets, failing adapters end in "connection
  // refused".
  if (!AdapterStringAdmitsInbuilt(adapters)) {
    FreeMemory(record);
    return socketError("connection refused");
  }
  SocketObject* socket = nullptr;
  // familyOf(protocol) fixes both the first descriptor's family and the resolver hint, so IPAUTO
  // lets tryAddresses choose per address.
  error = newSocketObject(familyOf(protocol), &socket);
  if (error) {
    FreeMemory(record);
    return error;
  }
  char service[16];
  std::snprintf(service, sizeof service, "%d", port);
  addrinfo hints = {};
  hints.ai_family = familyOf(protocol);
  hints.ai_socktype = SOCK_STREAM;
  TryResult r = tryAddresses(L, &socket->descriptor, &socket->family, host, service, hints, true,
                             GetTimeSeconds());
  if (r.status != 0) {
    closeSocketObject(socket);
    FreeMemory(record);
    return tryFailure(r);
  }
  // An inbuilt record holds its socket and no adapter; code tells the two kinds apart by the
  // adapter field.
  record->socket = socket;
  *out = record;
  return ERR_NONE;
}

// Null does nothing. While busy is above zero the record is only marked closed, and
// ConnectionUse's destructor frees it later. Otherwise the buffer, the adapter handle and the
// socket are released, then the record.
void FreeConnectionRecord(ConnectionRecord* record) {
  if (!record) return;
  if (record->busy > 0) {
    record->closed = 1;
    return;
  }
  FreeMemory(record->received);
  if (record->adapter) {
    auto close = adapterEntry<QmCloseConnectionFunc>(record->adapter, "CloseConnection");
    if (close) close(record->handle);
  }
  closeSocketObject(record->socket);
  FreeMemory(record);
}

// Turns an id into a connection for other parts of the program, returning ERR_FINDCLIENT when a
// numbered id is missing.
ErrorCode FindConnectionById(ObjectId id, ConnectionObject** out) {
  ObjectHead* h;
  ErrorCode error = findNode(&net.connections, id, ERR_FINDCLIENT, &h);
  *out = reinterpret_cast<ConnectionObject*>(h);
  return error;
}

// Never fails: a missing connection, a socket connection or an adapter without a module name all
// give "inbuilt". snprintf cuts the text to fit size.
void GetConnectionAdapterName(ObjectId id, char* buffer, size_t size) {
  ConnectionObject* c;
  const char* name = "inbuilt";
  if (FindConnectionById(id, &c) == ERR_NONE && c->record->adapter &&
      c->record->adapter->moduleName)
    name = c->record->adapter->moduleName;
  std::snprintf(buffer, size, "%s", name);
}

// Resets the state before registering, so a reopen starts from the defaults. Registration stops at
// the first error, leaving the later lists and readers unregistered.
ErrorCode OpenNetworkLibrary(VmState* L) {
  net = NetworkState();
  ErrorCode error = RegisterLibrary(networkCommands, "network");
  if (error) return error;
  VmRegisterFunctions(L, nullptr, networkCommands, 0);
  VmRegisterConstants(L, networkConstants, 0);
  SetSocketLibraryHooks(GetRemainingTimeout, SocketStatusText);
  SetNetworkEventSource(nextNetworkEvent);
  error = RegisterObjectList(&net.connections);
  if (!error) error = RegisterObjectList(&net.servers);
  if (!error) error = RegisterObjectList(&net.udpObjects);
  if (!error) error = RegisterAttributeReader(OBJTYPE_CLIENT, readClientAttribute);
  if (!error) error = RegisterAttributeReader(OBJTYPE_SERVER, readServerAttribute);
  if (!error) error = RegisterAttributeReader(OBJTYPE_UDPOBJECT, readUdpAttribute);
  return error;
}

// Each loop takes the current first node until its list is empty, unlinking before freeing;
// connections go first, then servers, then UDP objects. The socket clean-up runs only if the layer
// was readied, the event source is removed, and the state, probe included, returns to its start.
void FreeAllNetworkObjects(VmState* L) {
  while (ObjectHead* h = net.connections.first) {
    auto* c = reinterpret_cast<ConnectionObject*>(h);
    unlinkNode(&net.connections, &c->head);
    freeConnectionNode(L, c);
  }
  while (ObjectHead* h = net.servers.first) {
    auto* s = reinterpret_cast<ServerObject*>(h);
    unlinkNode(&net.servers, &s->head);
    freeServerNode(L, s);
  }
  while (ObjectHead* h = net.udpObjects.first) {
    auto* u = reinterpret_cast<UdpObject*>(h);
    unlinkNode(&net.udpObjects, &u->head);
    freeUdpNode(L, u);
  }
  if (net.socketReady) NetCleanupStub();
  SetNetworkEventSource(nullptr);
  net = NetworkState();
}
