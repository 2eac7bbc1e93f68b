// DownloadFile throughput against curl: a local HTTP peer serves a 200 MB
// file with a known length, chunked and without a length; DownloadFile
// fetches it into memory and into a file, and `curl -s -o` fetches the
// same URLs from the same peer in the same run. The peer is a child
// process that hands the file to the socket with sendfile, as fast as the
// socket takes it, so that the rows measure the receiving side and not
// the peer. Compare the bytes_per_second of the rows; the targets are in
// bench/run-all.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "engine/engine.h"
#include "libs/network_private.h"
#include "runtime/runtime.h"

namespace {

constexpr size_t FILE_BYTES = 200u << 20;
const char* const ROUTES[] = {"/files/big.bin", "/chunked/big.bin", "/open/big.bin"};
// The chunk size of the chunked route.
constexpr size_t CHUNK_BYTES = 1u << 20;

bool sendAll(int socket, const char* bytes, size_t count) {
  while (count > 0) {
    ssize_t n = send(socket, bytes, count, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool sendFileRange(int socket, int file, off_t from, size_t count) {
  while (count > 0) {
    ssize_t n = sendfile(socket, file, &from, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// Answers one request on a connection: the file at /files/ with its
// length, at /chunked/ in chunks of CHUNK_BYTES, at /open/ until the
// close; anything else is 404.
void answer(int connection, int file, size_t size) {
  char request[4096];
  size_t got = 0;
  while (got < sizeof request - 1) {
    ssize_t n = recv(connection, request + got, sizeof request - 1 - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    got += static_cast<size_t>(n);
    request[got] = '\0';
    if (std::strstr(request, "\r\n\r\n")) break;
  }
  request[got] = '\0';
  const char* path = std::strchr(request, ' ');
  path = path ? path + 1 : "";
  char head[128];
  if (std::strncmp(path, "/files/", 7) == 0) {
    int n =
        std::snprintf(head, sizeof head, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\n\r\n", size);
    if (sendAll(connection, head, static_cast<size_t>(n))) sendFileRange(connection, file, 0, size);
  } else if (std::strncmp(path, "/chunked/", 9) == 0) {
    const char* start = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    if (!sendAll(connection, start, std::strlen(start))) return;
    for (size_t at = 0; at < size; at += CHUNK_BYTES) {
      size_t count = std::min(CHUNK_BYTES, size - at);
      int n = std::snprintf(head, sizeof head, "%zx\r\n", count);
      if (!sendAll(connection, head, static_cast<size_t>(n)) ||
          !sendFileRange(connection, file, static_cast<off_t>(at), count) ||
          !sendAll(connection, "\r\n", 2))
        return;
    }
    sendAll(connection, "0\r\n\r\n", 5);
  } else if (std::strncmp(path, "/open/", 6) == 0) {
    const char* start = "HTTP/1.1 200 OK\r\n\r\n";
    if (sendAll(connection, start, std::strlen(start))) sendFileRange(connection, file, 0, size);
  } else {
    const char* missing = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    sendAll(connection, missing, std::strlen(missing));
  }
}

// The peer: a child process on a loopback port of its own that serves one
// connection at a time until it is stopped. It uses system calls and
// buffers on its stack only.
class FastPeer {
 public:
  explicit FastPeer(const std::string& path) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int file = open(path.c_str(), O_RDONLY);
    struct stat st {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || file < 0 || fstat(file, &st) != 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      std::abort();
    port = ntohs(address.sin_port);
    pid_ = fork();
    if (pid_ == 0) {
      for (;;) {
        int connection = accept(listener, nullptr, nullptr);
        if (connection < 0) {
          if (errno == EINTR) continue;
          _exit(1);
        }
        answer(connection, file, static_cast<size_t>(st.st_size));
        shutdown(connection, SHUT_WR);
        close(connection);
      }
    }
    close(listener);
    close(file);
  }
  ~FastPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  FastPeer(const FastPeer&) = delete;
  FastPeer& operator=(const FastPeer&) = delete;

  int port = 0;

 private:
  pid_t pid_ = -1;
};

struct Peer {
  std::string root;
  std::unique_ptr<FastPeer> process;
  Peer() {
    char pattern[] = "/tmp/qmnetbenchXXXXXX";
    root = mkdtemp(pattern);
    std::string bytes(FILE_BYTES, '\0');
    std::mt19937 random(1);
    for (size_t i = 0; i < bytes.size(); i += 4) bytes[i] = static_cast<char>(random());
    std::ofstream(root + "/big.bin", std::ios::binary) << bytes;
    // The file goes to the disk now, not while the first row runs, and
    // the peer serves it once before any row is timed: its first request
    // costs it more than the later ones, whichever row comes first.
    std::system(("sync " + root + "/big.bin").c_str());
    process = std::make_unique<FastPeer>(root + "/big.bin");
    std::system(("curl -s -o /dev/null " + Url(0)).c_str());
  }
  ~Peer() {
    process.reset();
    std::system(("rm -rf " + root).c_str());
  }
  std::string Url(int route) const {
    return "http://127.0.0.1:" + std::to_string(process->port) + ROUTES[route];
  }
};

Peer& peer() {
  static Peer p;
  return p;
}

VmState* state() {
  static VmState* L = VmOpenState();
  return L;
}

void BM_DownloadFile(benchmark::State& s) {
  Peer& p = peer();
  VmState* L = state();
  std::string url = p.Url(static_cast<int>(s.range(0)));
  bool toFile = s.range(1) != 0;
  std::string target = p.root + "/copy.bin";
  for (auto _ : s) {
    VmSetTop(L, 0);
    VmPushCClosure(L, CmdDownloadFile, 0);
    VmPushString(L, url.c_str());
    VmNewTable(L);
    if (toFile) SetTableFieldString(L, "file", target.c_str());
    ErrorCode error = VmPCall(L, 2, 2, 0);
    if (error || VmToNumber(L, 2) != FILE_BYTES) s.SkipWithError("download failed");
    VmSetTop(L, 0);
    // The body is collected before the next download, outside the timing,
    // as a program that keeps no copy of it would see: the next one then
    // makes a string of its own rather than finding this one's bytes.
    s.PauseTiming();
    const uint32_t threshold = VmGetGcThreshold(L);
    VmSetGcThreshold(L, 0);
    VmSetGcThreshold(L, threshold);
    s.ResumeTiming();
  }
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * static_cast<int64_t>(FILE_BYTES));
}

void BM_Curl(benchmark::State& s) {
  Peer& p = peer();
  std::string command = "curl -s -o " + p.root + "/curl.bin " + p.Url(static_cast<int>(s.range(0)));
  for (auto _ : s)
    if (std::system(command.c_str()) != 0) s.SkipWithError("curl failed");
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * static_cast<int64_t>(FILE_BYTES));
}

// Rows: route (0 known length, 1 chunked, 2 until the close), destination
// (0 memory, 1 file).
// Each row runs at least two downloads whatever the run asks: a single
// one moved its ratio by a quarter from run to run.
constexpr double DOWNLOAD_MIN_TIME = 1.5;
BENCHMARK(BM_DownloadFile)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(DOWNLOAD_MIN_TIME)
    ->UseRealTime();
BENCHMARK(BM_Curl)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(DOWNLOAD_MIN_TIME)
    ->UseRealTime();

}  // namespace
