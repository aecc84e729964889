// bench_net: request/reply round trips and 64 KiB file puts over sessions
// (TLS, frames, XML) between two processes, each beside its baseline on the
// same bytes: a plain TCP echo, and a plain copy of the files into a socket
// whose far side writes and flushes each file to disk as the put's receiver
// does. Prints the ratios last. Runs for a few seconds.
//
//   bench_net            runs the benchmark (starts its own peer)
//   bench_net --peer R   the peer: machine "benchB" of the site R
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/site.h"
#include "messages/message_classes.h"
#include "network/endpoints.h"
#include "network/tx_network.h"
#include "network/tx_network_server.h"
#include "runtime/process.h"

namespace {

constexpr const char* kKey = "5c0a1f3e9b7d2648a1c3e5f70812345689abcdef0123456789abcdef01234567";
constexpr int kRounds = 7;
constexpr int kRoundTrips = 1000;  // per round
constexpr int kFiles = 80;         // per round
constexpr size_t kFileBytes = 64 << 10;
constexpr uint32_t kErrorCodeHash = 0x9cb015;
constexpr uint32_t kErrorMessageHash = 0x9044d4;
constexpr int kLimitSec = 60;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

bool ReadAll(int fd, void* buffer, size_t len) {
  char* at = static_cast<char*>(buffer);
  while (len > 0) {
    ssize_t n = ::read(fd, at, len);
    if (n <= 0) return false;
    at += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* buffer, size_t len) {
  const char* at = static_cast<const char*>(buffer);
  while (len > 0) {
    ssize_t n = ::send(fd, at, len, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// ---- the peer --------------------------------------------------------------

// Plain baseline: 'E' <u32 size>: echo blocks of that size until the end;
// 'F' <u32 count> <dir>\n: count times <u64 size><bytes> into files of dir,
// each written and flushed; then one byte back.
void ServePlain(int fd) {
  NoDelay(fd);
  char mode = 0;
  uint32_t n = 0;
  if (!ReadAll(fd, &mode, 1) || !ReadAll(fd, &n, 4)) return;
  if (mode == 'E') {
    std::vector<char> block(n);
    while (ReadAll(fd, block.data(), n) && WriteAll(fd, block.data(), n)) {
    }
    return;
  }
  std::string dir;
  for (char c = 0; ReadAll(fd, &c, 1) && c != '\n';) dir += c;
  std::vector<char> bytes;
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t size = 0;
    if (!ReadAll(fd, &size, 8)) return;
    bytes.resize(size);
    if (!ReadAll(fd, bytes.data(), size)) return;
    static std::atomic<uint64_t> serial{0};
    std::string path = dir + "/plain_" + std::to_string(++serial);
    int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || ::write(out, bytes.data(), size) != static_cast<ssize_t>(size) ||
        ::fsync(out) != 0) {
      return;
    }
    ::close(out);
  }
  char done = 1;
  WriteAll(fd, &done, 1);
}

int Peer(const std::string& root) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  PlatformSite::Set(root, "benchB");

  CTxNetworkServer server([](int, CTxNetworkServer* s, int64_t handle, WQMessageBase* message) {
    CTxNetwork* session = nullptr;
    if (!s->AcquireSession(handle, &session).IsError()) {
      bool timedOut = false;
      CZuError err;
      if (message->getTagID() == WQSession::CloseNotice::kTag) {
        err = session->ReplyDisconnect(kLimitSec, timedOut);
      } else if (message->getTagID() == Indexing::TransferFileReq::kTag) {
        // A put series: as many files as the request's type field says.
        int64_t count = message->getint64(1, message->getTagID(), 0x28dad6);
        for (int64_t i = 0; i < count && !err.IsError(); ++i) {
          txsFilexferRequest record;
          err = I2::Utils::ReceiveIndexUploadRequest(session, record, kLimitSec);
          if (!err.IsError()) {
            err = session->PutFileResponse(true, record, "benchB", kLimitSec, timedOut);
          }
        }
      } else {
        err = session->SendXMLMessage(message, 0, kLimitSec, timedOut);
      }
      if (err.IsError()) std::fprintf(stderr, "peer: %s\n", err.AsString().c_str());
      static_cast<void>(s->ReleaseSession(handle));
    }
    s->CleanXmlBuffer(message);
  });
  if (server.Start("benchB", "Bench").IsError()) return 2;

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof local;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(listener, 8) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
      NetEndpoints::Publish("benchB", "Plain", ntohs(local.sin_port)).IsError()) {
    return 2;
  }
  std::thread plain([listener] {
    for (;;) {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      std::thread([fd] {
        ServePlain(fd);
        ::close(fd);
      }).detach();
    }
  });
  plain.detach();
  int signal = 0;
  sigwait(&stop, &signal);
  server.Stop();
  return 0;
}

// ---- the benchmark ---------------------------------------------------------

int PlainConnect() {
  NetEndpoints::Endpoint endpoint;
  if (NetEndpoints::Lookup("benchB", "Plain", endpoint).IsError()) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(endpoint.port));
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) return -1;
  NoDelay(fd);
  return fd;
}

bool Fail(const char* what, const CZuError& err) {
  std::fprintf(stderr, "bench_net: %s: %s\n", what, err.AsString().c_str());
  return false;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The two sides run in alternating rounds, so that a machine busy with
// something else weighs on both alike; each figure is the median of its
// rounds, the ratio the median of the rounds' ratios.
struct Figures {
  std::vector<double> ours;
  std::vector<double> baseline;
  double Ours() const { return Median(ours); }
  double Baseline() const { return Median(baseline); }
  double Ratio() const {
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / baseline[i]);
    return Median(ratios);
  }
};

bool RunRoundTrips(CTxNetwork& session, Figures& figures) {
  Common::Ack ack;
  ack.setint64(1, 1, 123456, ack.getTagID(), kErrorCodeHash);
  ack.setstring(2, 2, std::string(160, 'm'), ack.getTagID(), kErrorMessageHash);
  bool timedOut = false;
  auto ours = [&]() -> bool {
    CZuError err = session.SendXMLMessage(&ack, 0, kLimitSec, timedOut);
    if (err.IsError()) return Fail("send", err);
    WQMessageBase* reply = nullptr;
    err = session.ReceiveXMLMessage(nullptr, reply, nullptr, 0, kLimitSec, timedOut);
    if (err.IsError()) return Fail("receive", err);
    delete reply;
    return true;
  };
  std::string text;
  ack.serialize(text, false);
  int fd = PlainConnect();
  if (fd < 0) return false;
  uint32_t size = static_cast<uint32_t>(text.size());
  char mode = 'E';
  WriteAll(fd, &mode, 1);
  WriteAll(fd, &size, 4);
  std::vector<char> back(size);
  auto plain = [&]() -> bool {
    return WriteAll(fd, text.data(), size) && ReadAll(fd, back.data(), size);
  };
  bool ok = true;
  for (int i = 0; i < 200 && ok; ++i) ok = ours() && plain();
  for (int round = 0; round < kRounds && ok; ++round) {
    Clock::time_point start = Clock::now();
    for (int i = 0; i < kRoundTrips && ok; ++i) ok = ours();
    figures.ours.push_back(kRoundTrips / Seconds(start));
    start = Clock::now();
    for (int i = 0; i < kRoundTrips && ok; ++i) ok = plain();
    figures.baseline.push_back(kRoundTrips / Seconds(start));
  }
  ::close(fd);
  return ok;
}

bool PutRound(CTxNetwork& session, const std::string& source, const std::string& dest,
              int first) {
  Indexing::TransferFileReq series;
  series.setint64(1, 1, kFiles, series.getTagID(), 0x28dad6);
  bool timedOut = false;
  CZuError err = session.SendXMLMessage(&series, 0, kLimitSec, timedOut);
  if (err.IsError()) return Fail("announce", err);
  for (int i = first; i < first + kFiles; ++i) {
    txsFilexferRequest record;
    std::snprintf(record.fileName, sizeof record.fileName, "f%d.al", i);
    std::snprintf(record.destPath, sizeof record.destPath, "%s", dest.c_str());
    record.option1 = 1;
    record.transferOption = 16;
    err = session.PutFileRequest(source, record, kLimitSec, timedOut);
    if (err.IsError()) return Fail("put", err);
  }
  return true;
}

bool CopyRound(const std::string& source, const std::string& dest, int first) {
  int fd = PlainConnect();
  if (fd < 0) return false;
  char mode = 'F';
  uint32_t count = kFiles;
  std::string header = dest + "\n";
  bool ok = WriteAll(fd, &mode, 1) && WriteAll(fd, &count, 4) &&
            WriteAll(fd, header.data(), header.size());
  std::vector<char> bytes(kFileBytes);
  for (int i = first; i < first + kFiles && ok; ++i) {
    std::string path = source + "/f" + std::to_string(i) + ".al";
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t got = ::read(in, bytes.data(), bytes.size());
    ::close(in);
    uint64_t size = got > 0 ? static_cast<uint64_t>(got) : 0;
    ok = WriteAll(fd, &size, 8) && WriteAll(fd, bytes.data(), size);
  }
  char done = 0;
  ok = ok && ReadAll(fd, &done, 1);
  ::close(fd);
  return ok;
}

bool RunFilePuts(CTxNetwork& session, const std::string& source, const std::string& dest,
                 Figures& figures) {
  const double megabytes = static_cast<double>(kFiles) * kFileBytes / (1 << 20);
  bool ok = PutRound(session, source, dest, 0) && CopyRound(source, dest, 0);
  for (int round = 0; round < kRounds && ok; ++round) {
    Clock::time_point start = Clock::now();
    ok = PutRound(session, source, dest, round * kFiles);
    figures.ours.push_back(megabytes / Seconds(start));
    start = Clock::now();
    ok = ok && CopyRound(source, dest, round * kFiles);
    figures.baseline.push_back(megabytes / Seconds(start));
  }
  return ok;
}

int Bench() {
  char tmpl[] = "/tmp/bench_net_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 2;
  const std::string root = tmpl;
  std::filesystem::create_directories(root + "/machines/benchA/out");
  std::filesystem::create_directories(root + "/machines/benchB/in");
  std::ofstream(root + "/registry.ini") << "[Network]\nSiteKey = " << kKey << "\n";
  PlatformSite::Set(root, "benchA");
  const std::string source = root + "/machines/benchA/out";
  const std::string dest = root + "/machines/benchB/in";
  std::string bytes(kFileBytes, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  for (int i = 0; i < kFiles * kRounds; ++i) {
    std::ofstream(source + "/f" + std::to_string(i) + ".al", std::ios::binary) << bytes;
  }

  TxProcess peer;
  std::string message;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  int code = 1;
  if (peer.StartProcess({self, "--peer", root}, message, 0) != 0) {
    NetEndpoints::Endpoint endpoint;
    for (int i = 0; i < 500; ++i) {
      if (!NetEndpoints::Lookup("benchB", "Plain", endpoint).IsError() &&
          !NetEndpoints::Lookup("benchB", "Bench", endpoint).IsError()) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    CTxNetwork session;
    Figures rtt;
    Figures put;
    CZuError err = session.Connect("benchB", "Bench", kLimitSec);
    if (err.IsError()) {
      Fail("connect", err);
    } else if (RunRoundTrips(session, rtt) && RunFilePuts(session, source, dest, put)) {
      std::printf("round trips: %.0f msgs/s over sessions, %.0f msgs/s plain TCP echo\n",
                  rtt.Ours(), rtt.Baseline());
      std::printf("file puts of 64 KiB: %.1f MB/s over sessions, %.1f MB/s plain copy into a "
                  "socket (both receivers flush each file to disk)\n",
                  put.Ours(), put.Baseline());
      std::printf("rtt_vs_baseline=%.2f\n", rtt.Ratio());
      std::printf("fileput_vs_baseline=%.2f\n", put.Ratio());
      code = 0;
    }
    static_cast<void>(session.Disconnect());
    ::kill(peer.GetProcessId(), SIGTERM);
    int exitCode = 0;
    std::string error;
    peer.WaitForProcessToEnd(exitCode, error, 30);
  } else {
    std::fprintf(stderr, "bench_net: cannot start the peer: %s\n", message.c_str());
  }
  std::filesystem::remove_all(root);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--peer") == 0) return Peer(argv[2]);
  return Bench();
}
