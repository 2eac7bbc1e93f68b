// Socket back end on loopback only (IPv4 and IPv6) against peers made in the
// test: connect, accept, transfer, peer close and reset, zero block time,
// descriptors beyond what an fd_set holds, look-ups of local names and the
// error texts. SIGPIPE keeps its default action here, so a send that raised
// it would end the test program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <ostream>
#include <string>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/linux/platform.h"
#include "platform/linux/system_private.h"
#include "libs/network_private.h"
#include "tests/support/file_limit.h"

namespace {

// The back end's time-out arithmetic and status texts are the network
// library's, which installs them when it opens.
class SocketHooks : public ::testing::Environment {
 public:
  void SetUp() override { SetSocketLibraryHooks(GetRemainingTimeout, SocketStatusText); }
};
::testing::Environment* const socketHooks = ::testing::AddGlobalTestEnvironment(new SocketHooks);

// Builds a time-out that starts at this call: the first field is the block time in seconds and the
// third is the moment it was made. limit(5) therefore allows a wait of 5 s counted from here, and
// limit(0) is the zero block time that makes a wait give up at once.
SocketTimeout limit(double blockSeconds) { return {blockSeconds, -1.0, GetTimeSeconds()}; }

struct Family {
  const char* name;
  int domain;
};
// Lets gtest print a parameter by its name in failure messages instead of as raw bytes.
void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

// A listening socket and a connected pair on loopback of one family.
class Loopback : public ::testing::TestWithParam<Family> {
 protected:
  // Binds the server to port 0 so the kernel picks a free port. getsockname then writes the real
  // port back into addr_, which every later connect uses; addrLen_ keeps the length that loopback
  // set.
  void SetUp() override {
    domain_ = GetParam().domain;
    ASSERT_EQ(CreateSocketHandle(&server_, domain_, SOCK_STREAM, 0), 0);
    ASSERT_EQ(SetSocketNonBlocking(server_), 0);
    loopback(&addr_, &addrLen_, 0);
    int32_t rc = BindSocket(server_, reinterpret_cast<sockaddr*>(&addr_), addrLen_);
    // BindSocket returns the errno value, so a host without ::1 shows up as EADDRNOTAVAIL. The
    // IPv6 case is then skipped rather than failed.
    if (rc == EADDRNOTAVAIL && domain_ == AF_INET6) GTEST_SKIP() << "no IPv6 loopback";
    ASSERT_EQ(rc, 0) << SocketErrorText(rc);
    ASSERT_EQ(ListenSocket(server_, 4), 0);
    socklen_t len = sizeof addr_;
    ASSERT_EQ(getsockname(server_, reinterpret_cast<sockaddr*>(&addr_), &len), 0);
  }
  // Also runs after a skipped or failed SetUp. Handles that were never opened are still -1 here.
  void TearDown() override {
    CloseSocketHandle(&client_);
    CloseSocketHandle(&accepted_);
    CloseSocketHandle(&server_);
  }
  void loopback(sockaddr_storage* a, uint32_t* len, uint16_t port) {
    std::memset(a, 0, sizeof *a);
    if (domain_ == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(a);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      in->sin_port = htons(port);
      *len = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(a);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      in6->sin6_port = htons(port);
      *len = sizeof *in6;
    }
  }
  // The connect and the accept share one time-out object, so both together get the same 5 s
  // counted from limit(5). The peer address from the accept must be of the fixture's family.
  void connectPair() {
    ASSERT_EQ(CreateSocketHandle(&client_, domain_, SOCK_STREAM, 0), 0);
    ASSERT_EQ(SetSocketNonBlocking(client_), 0);
    SocketTimeout t = limit(5);
    ASSERT_EQ(ConnectSocket(client_, reinterpret_cast<sockaddr*>(&addr_), addrLen_, &t), 0);
    sockaddr_storage peer;
    uint32_t peerLen = sizeof peer;
    ASSERT_EQ(AcceptSocket(server_, &accepted_, reinterpret_cast<sockaddr*>(&peer), &peerLen, &t),
              0);
    ASSERT_GE(accepted_, 0);
    EXPECT_EQ(peer.ss_family, domain_);
    ASSERT_EQ(SetSocketNonBlocking(accepted_), 0);
  }
  // Blocks (up to 5 s) until the descriptor has something to report.
  static void awaitEvent(int fd) {
    // poll reports errors and hang-ups even when only POLLIN is asked for, so a reset with no data
    // still ends this wait.
    pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
  }

  int domain_ = AF_INET;
  int32_t server_ = -1, client_ = -1, accepted_ = -1;
  sockaddr_storage addr_;
  uint32_t addrLen_ = 0;
};

TEST_P(Loopback, TransferAndPeerClose) {
  connectPair();
  SocketTimeout t = limit(5);
  SocketTimeout never = limit(0);
  char buf[16];
  size_t n = 99;

  // Nothing pending and a block time of 0: time-out at once.
  EXPECT_EQ(ReceiveSocket(client_, buf, sizeof buf, &n, &never), SOCKET_TIMEOUT);
  // A time-out still sets the count, to 0, so callers never see a stale value such as the 99 set
  // above.
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(PeekSocketByte(client_, &never, false), SOCKET_TIMEOUT);
  int32_t extra = 7;
  EXPECT_EQ(AcceptSocket(server_, &extra, nullptr, nullptr, &never), SOCKET_TIMEOUT);
  // An accept that times out sets the out handle to -1 instead of leaving the old value.
  EXPECT_EQ(extra, -1);

  ASSERT_EQ(SendSocket(client_, "ping", 4, &n, &t), 0);
  EXPECT_EQ(n, 4u);
  // Returns 0 without consuming the byte, so the receive below still gets all four bytes.
  EXPECT_EQ(PeekSocketByte(accepted_, &t, false), 0);  // waits for it, leaves it there
  ASSERT_EQ(ReceiveSocket(accepted_, buf, sizeof buf, &n, &t), 0);
  EXPECT_EQ(std::string(buf, n), "ping");
  // A zero-length receive succeeds with count 0. It must not be mistaken for the peer closing,
  // which is SOCKET_CLOSED.
  EXPECT_EQ(ReceiveSocket(accepted_, buf, 0, &n, &never), 0);  // asking for nothing
  EXPECT_EQ(n, 0u);

  // The peer closes: the receive reports closed with count 0.
  CloseSocketHandle(&accepted_);
  EXPECT_EQ(accepted_, -1);
  n = 99;
  EXPECT_EQ(ReceiveSocket(client_, buf, sizeof buf, &n, &t), SOCKET_CLOSED);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(PeekSocketByte(client_, &t, false), SOCKET_CLOSED);

  // A closed handle is closed for every operation.
  int32_t none = -1;
  EXPECT_EQ(SendSocket(none, "x", 1, &n, &t), SOCKET_CLOSED);
  EXPECT_EQ(ReceiveSocket(none, buf, 1, &n, &t), SOCKET_CLOSED);
  EXPECT_EQ(AcceptSocket(none, &extra, nullptr, nullptr, &t), SOCKET_CLOSED);
  EXPECT_EQ(ConnectSocket(none, reinterpret_cast<sockaddr*>(&addr_), addrLen_, &t), SOCKET_CLOSED);
  EXPECT_EQ(WaitSocketReady(none, SOCKET_WAIT_READ, &t), SOCKET_CLOSED);
}

TEST_P(Loopback, ResetPeerGivesClosedWithoutSignal) {
  connectPair();
  // l_onoff 1 with l_linger 0 makes close() send a reset.
  linger hard = {1, 0};  // close with a reset instead of a FIN
  ASSERT_EQ(setsockopt(accepted_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  CloseSocketHandle(&accepted_);
  // Sending before the reset had arrived could still succeed. Waiting for it makes the outcome of
  // the sends fixed.
  awaitEvent(client_);  // the reset has arrived
  SocketTimeout t = limit(5);
  size_t n = 99;
  // SIGPIPE keeps its default action, so if the second send raised the signal the test program
  // would end here. Reaching the loop's end shows that both the reset and the broken pipe come
  // back as SOCKET_CLOSED with count 0.
  for (int i = 0; i < 2; i++) {  // the first send meets the reset, the next a broken pipe
    EXPECT_EQ(SendSocket(client_, "data", 4, &n, &t), SOCKET_CLOSED) << i;
    EXPECT_EQ(n, 0u);
  }
}

TEST_P(Loopback, ConnectOutcomes) {
  // A port nobody listens on: bound once to find a free one, then closed.
  int32_t probe = -1;
  ASSERT_EQ(CreateSocketHandle(&probe, domain_, SOCK_STREAM, 0), 0);
  sockaddr_storage dead;
  uint32_t deadLen;
  loopback(&dead, &deadLen, 0);
  ASSERT_EQ(BindSocket(probe, reinterpret_cast<sockaddr*>(&dead), deadLen), 0);
  socklen_t len = sizeof dead;
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&dead), &len), 0);
  // Once the probe is closed nothing listens on that port, so a connect there is refused.
  CloseSocketHandle(&probe);

  struct Case {
    const char* name;
    bool refused;      // to the dead port, else to the server
    bool throughPoll;  // ConnectSocketTimeout, else ConnectSocket
    int32_t result;
  };
  const Case cases[] = {
      {"refused", true, false, ECONNREFUSED},
      {"refused while polling", true, true, ECONNREFUSED},
      {"connected while polling", false, true, 0},
  };
  for (const Case& c : cases) {
    int32_t h = -1;
    ASSERT_EQ(CreateSocketHandle(&h, domain_, SOCK_STREAM, 0), 0);
    ASSERT_EQ(SetSocketNonBlocking(h), 0);
    auto* target = reinterpret_cast<sockaddr*>(c.refused ? &dead : &addr_);
    uint32_t targetLen = c.refused ? deadLen : addrLen_;
    int32_t rc;
    if (c.throughPoll) {
      // Starts at -1 so that the check below shows ConnectSocketTimeout really wrote ERR_NONE.
      ErrorCode err = -1;
      rc = ConnectSocketTimeout(nullptr, h, target, targetLen, 5000, &err);
      EXPECT_EQ(err, ERR_NONE) << c.name;
    } else {
      SocketTimeout t = limit(5);
      rc = ConnectSocket(h, target, targetLen, &t);
    }
    EXPECT_EQ(rc, c.result) << c.name << ": " << SocketErrorText(rc);
    CloseSocketHandle(&h);
  }

  // With a block time of 0 the connection goes on in the background.
  ASSERT_EQ(CreateSocketHandle(&client_, domain_, SOCK_STREAM, 0), 0);
  ASSERT_EQ(SetSocketNonBlocking(client_), 0);
  SocketTimeout never = limit(0);
  int32_t rc = ConnectSocket(client_, reinterpret_cast<sockaddr*>(&addr_), addrLen_, &never);
  // On loopback a connect with zero block time may finish at once or still be under way. Both are
  // accepted, and the writable wait below settles which.
  EXPECT_TRUE(rc == SOCKET_TIMEOUT || rc == 0) << rc;
  SocketTimeout t = limit(5);
  // The socket turns writable once the handshake has completed.
  EXPECT_EQ(WaitSocketReady(client_, SOCKET_WAIT_WRITE, &t), 0);
  EXPECT_EQ(AcceptSocket(server_, &accepted_, nullptr, nullptr, &t), 0);
}

TEST_P(Loopback, Datagrams) {
  int32_t a = -1, b = -1;
  ASSERT_EQ(CreateSocketHandle(&a, domain_, SOCK_DGRAM, 0), 0);
  ASSERT_EQ(CreateSocketHandle(&b, domain_, SOCK_DGRAM, 0), 0);
  sockaddr_storage addr;
  uint32_t len;
  loopback(&addr, &len, 0);
  ASSERT_EQ(BindSocket(b, reinterpret_cast<sockaddr*>(&addr), len), 0);
  socklen_t slen = sizeof addr;
  // Reads back the port the kernel chose for b. Socket a is never bound and gets a port when it
  // first sends.
  ASSERT_EQ(getsockname(b, reinterpret_cast<sockaddr*>(&addr), &slen), 0);
  ASSERT_EQ(SetSocketNonBlocking(a), 0);
  SocketTimeout t = limit(5), never = limit(0);
  char buf[16];
  size_t n = 0;

  // The last argument selects the datagram form of the peek. With nothing queued and a zero block
  // time it times out at once.
  EXPECT_EQ(PeekSocketByte(b, &never, true), SOCKET_TIMEOUT);
  ASSERT_EQ(SendToSocket(a, "dg", 2, &n, reinterpret_cast<sockaddr*>(&addr), len, &t), 0);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(PeekSocketByte(b, &t, true), 0);
  sockaddr_storage from;
  uint32_t fromLen = sizeof from;
  ASSERT_EQ(
      ReceiveFromSocket(b, buf, sizeof buf, &n, reinterpret_cast<sockaddr*>(&from), &fromLen, &t),
      0);
  EXPECT_EQ(std::string(buf, n), "dg");
  EXPECT_EQ(from.ss_family, domain_);

  // An empty datagram is data, not a closed connection.
  ASSERT_EQ(SendToSocket(a, "", 0, &n, reinterpret_cast<sockaddr*>(&addr), len, &t), 0);
  n = 99;
  EXPECT_EQ(ReceiveFromSocket(b, buf, sizeof buf, &n, nullptr, nullptr, &t), 0);
  EXPECT_EQ(n, 0u);
  CloseSocketHandle(&a);
  CloseSocketHandle(&b);
}

// Runs every Loopback test once per family. The lambda names each run after Family::name, for
// example Families/Loopback.Datagrams/IPv6.
INSTANTIATE_TEST_SUITE_P(Families, Loopback,
                         ::testing::Values(Family{"IPv4", AF_INET}, Family{"IPv6", AF_INET6}),
                         [](const ::testing::TestParamInfo<Family>& info) {
                           return info.param.name;
                         });

// An fd_set only holds descriptors 0 to 1023. Each wait, accept and receive here is made on a
// descriptor above that, and must still work.
TEST(SocketLimits, DescriptorsPast1023) {
  RaisedFileLimit fileLimit;
  if (!fileLimit.raised()) GTEST_SKIP() << "descriptor limit too low";

  int32_t listener = -1;
  ASSERT_EQ(CreateSocketHandle(&listener, AF_INET, SOCK_STREAM, 0), 0);
  sockaddr_in in = {};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(BindSocket(listener, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  ASSERT_EQ(ListenSocket(listener, 1), 0);
  socklen_t length = sizeof in;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&in), &length), 0);
  // dup2 puts a copy of the listener at 1030. Closing the original leaves only the high descriptor
  // open.
  int32_t high = dup2(listener, 1030);
  ASSERT_EQ(high, 1030);
  CloseSocketHandle(&listener);

  // Nothing pending: the waits run their time out.
  SocketTimeout t = limit(0.05);
  int32_t accepted = -1;
  EXPECT_EQ(WaitSocketReady(high, SOCKET_WAIT_READ, &t), SOCKET_TIMEOUT);
  t = limit(0.05);
  EXPECT_EQ(AcceptSocket(high, &accepted, nullptr, nullptr, &t), SOCKET_TIMEOUT);

  // A peer that connects and sends: accepted, and its bytes received,
  // on descriptors past 1023.
  int32_t peer = -1;
  ASSERT_EQ(CreateSocketHandle(&peer, AF_INET, SOCK_STREAM, 0), 0);
  int32_t highPeer = dup2(peer, 1031);
  CloseSocketHandle(&peer);
  t = limit(5);
  ASSERT_EQ(ConnectSocket(highPeer, reinterpret_cast<sockaddr*>(&in), sizeof in, &t), 0);
  t = limit(5);
  ASSERT_EQ(AcceptSocket(high, &accepted, nullptr, nullptr, &t), 0);
  // The accepted socket may come back below 1024, so it is moved to 1032 as well.
  int32_t highAccepted = dup2(accepted, 1032);
  CloseSocketHandle(&accepted);
  ASSERT_EQ(SetSocketNonBlocking(highAccepted), 0);
  char buffer[8] = {};
  size_t count = 0;
  t = limit(0.05);
  EXPECT_EQ(ReceiveSocket(highAccepted, buffer, sizeof buffer, &count, &t), SOCKET_TIMEOUT);
  ASSERT_EQ(write(highPeer, "ping", 4), 4);
  t = limit(5);
  EXPECT_EQ(ReceiveSocket(highAccepted, buffer, sizeof buffer, &count, &t), 0);
  EXPECT_EQ(std::string(buffer, count), "ping");
  // Nothing is ever sent to highPeer, so only highAccepted, which is writable, is ready. The wait
  // therefore returns a count of 1.
  pollfd both[2] = {{highPeer, POLLIN, 0}, {highAccepted, POLLOUT, 0}};
  t = limit(5);
  EXPECT_EQ(WaitSocketTimeout(both, 2, &t), 1);
  EXPECT_EQ(both[1].revents & POLLOUT, POLLOUT);
  CloseSocketHandle(&highAccepted);
  CloseSocketHandle(&highPeer);
  CloseSocketHandle(&high);
}

TEST(SocketTexts, ErrorTexts) {
  struct Case {
    const char* name;
    const char* (*fn)(int32_t);
    int32_t code;
    std::string text;
  };
  // Codes -2 and -1 have their own texts, while 0 and other negative codes give "unknown error". A
  // positive code is read as an errno value.
  const Case cases[] = {
      {"closed", SocketErrorText, -2, "closed"},
      {"timeout", SocketErrorText, -1, "timeout"},
      {"zero", SocketErrorText, 0, "unknown error"},
      {"not found", SocketErrorText, -3, "unknown error"},
      {"errno given", SocketErrorText, ECONNREFUSED, strerror(ECONNREFUSED)},
      {"resolver closed", ResolverErrorText, -2, "closed"},
      {"resolver host", ResolverErrorText, HOST_NOT_FOUND, hstrerror(HOST_NOT_FOUND)},
      {"badflags", AddrInfoErrorText, EAI_BADFLAGS, "invalid value for ai_flags"},
      {"noname", AddrInfoErrorText, EAI_NONAME, "host or service not provided, or not known"},
      {"again", AddrInfoErrorText, EAI_AGAIN, "temporary failure in name resolution"},
      {"fail", AddrInfoErrorText, EAI_FAIL, "non-recoverable failure in name resolution"},
      {"family", AddrInfoErrorText, EAI_FAMILY, "ai_family not supported"},
      {"socktype", AddrInfoErrorText, EAI_SOCKTYPE, "ai_socktype not supported"},
      {"service", AddrInfoErrorText, EAI_SERVICE, "service not supported for socket type"},
      {"memory", AddrInfoErrorText, EAI_MEMORY, "memory allocation failure"},
      {"overflow", AddrInfoErrorText, EAI_OVERFLOW, "argument buffer overflow"},
      {"other", AddrInfoErrorText, EAI_ADDRFAMILY, gai_strerror(EAI_ADDRFAMILY)},
  };
  for (const Case& c : cases) {
    errno = EBADF;  // the texts follow the code given, never errno
    const char* text = c.fn(c.code);
    ASSERT_NE(text, nullptr) << c.name;
    // The comparison is between a std::string and a C string, so the text's content is checked,
    // not its address.
    EXPECT_EQ(text, c.text) << c.name;
  }
  EXPECT_STREQ(SocketErrorTextOf(nullptr, ETIMEDOUT), strerror(ETIMEDOUT));
  EXPECT_EQ(AddrInfoErrorText(0), nullptr);
  errno = ENOENT;
  // EAI_SYSTEM is the one code whose text is taken from errno at the time of the call.
  EXPECT_STREQ(AddrInfoErrorText(EAI_SYSTEM), strerror(ENOENT));
  EXPECT_EQ(IgnoreBrokenPipe(), 1);
  // Puts SIGPIPE back to its default action, so tests that run after this one still keep the rule
  // stated at the top of the file.
  signal(SIGPIPE, SIG_DFL);
  EXPECT_EQ(NetCleanupStub(), 1);
}

TEST(SocketLookups, LocalNamesOnly) {
  const hostent* h = nullptr;
  ASSERT_EQ(HostNameLookup("localhost", &h), 0);
  ASSERT_NE(h, nullptr);
  ASSERT_NE(h->h_addr_list[0], nullptr);
  in_addr_t loop = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(HostAddressLookup(&loop, 4, &h), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(h->h_name, nullptr);
  // Only 4 bytes is taken as an IPv4 address length. Length 3 is refused with EINVAL, and the
  // result pointer is cleared to nullptr.
  EXPECT_EQ(HostAddressLookup(&loop, 3, &h), EINVAL);
  EXPECT_EQ(h, nullptr);
}

TEST(SocketLookups, MacAddressIsAnInterfaces) {
  char text[32] = "unchanged";
  GetMacAddress(text, sizeof text);
  // GetMacAddress leaves the buffer as it was when no interface has a hardware address, so the
  // test has nothing to check.
  if (std::string(text) == "unchanged") return;  // no interface with a hardware address
  std::string got = text;
  bool known = false;
  if (DIR* d = opendir("/sys/class/net")) {
    while (dirent* e = readdir(d)) {
      std::ifstream f(std::string("/sys/class/net/") + e->d_name + "/address");
      std::string addr;
      if (!(f >> addr)) continue;
      // sysfs lists addresses in lower-case hex, so they are upper-cased before the comparison.
      std::transform(addr.begin(), addr.end(), addr.begin(),
                     [](unsigned char ch) { return std::toupper(ch); });
      known = known || addr == got;
    }
    closedir(d);
  }
  EXPECT_TRUE(known) << got;
  // The loopback interface lists an all-zero address in sysfs, so a match alone would accept it.
  // This check rules that case out.
  EXPECT_NE(got, "00:00:00:00:00:00");
}

}  // namespace
