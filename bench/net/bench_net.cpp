// bench_net: request/reply round trips and 64 KiB file puts over sessions
// (TLS, frames, XML) between two processes, each beside its baselines in
// alternating rounds on the same process pair and the same bytes:
//   - a TLS echo written directly on OpenSSL (the sessions' cipher suite, a
//     pre-shared key instead of certificates: the same record layer once the
//     session is up; blocking reads and writes, one server thread): the
//     like-for-like baseline of the round trip;
//   - a plain TCP echo, for information;
//   - file puts over the same direct TLS, with the sessions' two answers per
//     file (taken, then stored) and each file written under a temporary
//     name, flushed and renamed: the like-for-like baseline of the put;
//   - a plain copy of the files into a socket whose far side writes and
//     flushes each file, pipelined with no answer per file: a lower bound,
//     for information.
// Both sides of each figure read on the server's own thread: the session
// server on its I/O thread (its callback answers), the baselines on their
// one server thread. Last, new sessions per second: connect (handshake and
// the listener's greeting) and close, one after another, for information.
// Beside the round trip rates, the CPU time both processes spent per round
// trip of the sessions and of the TLS echo: what each exchange costs apart
// from where the scheduler places the two waiting threads (on a virtual
// machine a wake-up on another idle CPU can cost more than the exchange).
// Prints the ratios last. Runs for a few seconds.
//
//   bench_net            runs the benchmark (starts its own peer)
//   bench_net --profile N  only N session round trips, with the thread
//                        wake-ups (voluntary context switches) of both
//                        processes per round trip; to run under strace -c -f
//   bench_net --peer R   the peer: machine "benchB" of the site R
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

#include "bench_figures.h"
#include "bench_peer.h"
#include "bench_site.h"
#include "foundation/site.h"
#include "messages/message_classes.h"
#include "network/endpoints.h"
#include "network/tx_network.h"
#include "network/tx_network_server.h"
#include "tls_stream.h"

namespace {

constexpr char kBench[] = "bench_net";
constexpr const char* kKey = "5c0a1f3e9b7d2648a1c3e5f70812345689abcdef0123456789abcdef01234567";
constexpr int kRounds = 7;
constexpr int kRoundTrips = 1000;  // per round
constexpr int kFiles = 80;         // per round
constexpr size_t kFileBytes = 64 << 10;
constexpr uint32_t kErrorCodeHash = 0x9cb015;
constexpr uint32_t kErrorMessageHash = 0x9044d4;
constexpr int kLimitSec = 60;
constexpr int kHandshakes = 300;

using benchsupport::Clock;
using benchsupport::Figures;
using benchsupport::PrintFigure;
using benchsupport::Seconds;
using benchsupport::TlsStream;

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

// TLS baseline, on one connection at a time: 'E' <u32 size>: echo blocks
// of that size until the end; 'P' <u32 count> <dir>\n: count times
// <u32 name size><name><u64 size>, answered 'A' once a temporary file is
// made, then the bytes, written in 64 KiB pieces, flushed and renamed into
// place, answered 'S' - the two answers and the storing of a session put.
void ServeTls(TlsStream& tls) {
  char mode = 0;
  uint32_t n = 0;
  if (!tls.ReadAll(&mode, 1) || !tls.ReadAll(&n, 4)) return;
  if (mode == 'E') {
    std::vector<char> block(n);
    while (tls.ReadAll(block.data(), n) && tls.WriteAll(block.data(), n)) {
    }
    return;
  }
  std::string dir;
  for (char c = 0; tls.ReadAll(&c, 1) && c != '\n';) dir += c;
  std::vector<char> piece(kFileBytes);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t nameSize = 0;
    uint64_t size = 0;
    if (!tls.ReadAll(&nameSize, 4) || nameSize == 0 || nameSize > 255) return;
    std::string name(nameSize, '\0');
    if (!tls.ReadAll(name.data(), nameSize) || !tls.ReadAll(&size, 8)) return;
    ::mkdir(dir.c_str(), 0755);
    const std::string temp = dir + "/." + name + ".part";
    int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    char answer = 'A';
    if (out < 0 || !tls.WriteAll(&answer, 1)) return;
    for (uint64_t left = size; left > 0;) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
      if (!tls.ReadAll(piece.data(), want) ||
          ::write(out, piece.data(), want) != static_cast<ssize_t>(want)) {
        ::close(out);
        return;
      }
      left -= want;
    }
    if (::fsync(out) != 0 || ::close(out) != 0 ||
        ::rename(temp.c_str(), (dir + "/" + name).c_str()) != 0) {
      return;
    }
    answer = 'S';
    if (!tls.WriteAll(&answer, 1)) return;
  }
}

// A loopback listener published as (benchB, service); -1 on failure.
int Listen(const char* service) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof local;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(listener, 8) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
      NetEndpoints::Publish("benchB", service, ntohs(local.sin_port)).IsError()) {
    return -1;
  }
  return listener;
}

int Peer(const std::string& root) {
  benchsupport::TermWait stop;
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
  int listener = Listen("Plain");
  int tlsListener = Listen("Tls");
  if (listener < 0 || tlsListener < 0) return 2;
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
  // One server thread, as a plain TLS program has: it handshakes and serves
  // each connection itself.
  std::thread tlsServer([tlsListener] {
    const std::vector<unsigned char> key = benchsupport::HexBytes(kKey);
    for (;;) {
      int fd = ::accept(tlsListener, nullptr, nullptr);
      if (fd < 0) return;
      std::string why;
      std::unique_ptr<TlsStream> tls = TlsStream::Accept(fd, key, why);
      if (tls) {
        ServeTls(*tls);
      } else {
        std::fprintf(stderr, "peer: TLS baseline: %s\n", why.c_str());
      }
    }
  });
  tlsServer.detach();
  // Last: the benchmark takes the session server's endpoint as the sign
  // that the peer serves all three.
  if (server.Start("benchB", "Bench").IsError()) return 2;
  stop.Wait();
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

bool Fail(const char* what, const CZuError& err) { return benchsupport::Fail(kBench, what, err); }

std::unique_ptr<TlsStream> TlsConnect() {
  NetEndpoints::Endpoint endpoint;
  if (NetEndpoints::Lookup("benchB", "Tls", endpoint).IsError()) return nullptr;
  std::string why;
  std::unique_ptr<TlsStream> tls =
      TlsStream::Connect(endpoint.port, "benchA", benchsupport::HexBytes(kKey), why);
  if (!tls) std::fprintf(stderr, "%s: TLS baseline: %s\n", kBench, why.c_str());
  return tls;
}

// The message of a round trip: an acknowledgement with an error text.
Common::Ack RoundTripMessage() {
  Common::Ack ack;
  ack.setint64(1, 1, 123456, ack.getTagID(), kErrorCodeHash);
  ack.setstring(2, 2, std::string(160, 'm'), ack.getTagID(), kErrorMessageHash);
  return ack;
}

// message to the peer and its echo back over the session.
bool RoundTrip(CTxNetwork& session, WQMessageBase& message) {
  bool timedOut = false;
  CZuError err = session.SendXMLMessage(&message, 0, kLimitSec, timedOut);
  if (err.IsError()) return Fail("send", err);
  WQMessageBase* reply = nullptr;
  err = session.ReceiveXMLMessage(nullptr, reply, nullptr, 0, kLimitSec, timedOut);
  if (err.IsError()) return Fail("receive", err);
  delete reply;
  return true;
}

// Rounds of the sessions, the TLS echo and the plain echo in turn.
// CPU time of the rounds of one kind, both processes together.
struct RoundCpu {
  double micros = 0;
  int roundTrips = 0;
  double PerRoundTrip() const { return roundTrips > 0 ? micros / roundTrips : 0; }
};

bool RunRoundTrips(CTxNetwork& session, int peerPid, Figures& vsTls, Figures& vsPlain,
                   RoundCpu& oursCpu, RoundCpu& echoCpu) {
  Common::Ack ack = RoundTripMessage();
  auto ours = [&]() -> bool { return RoundTrip(session, ack); };
  std::string text;
  ack.serialize(text, false);
  int fd = PlainConnect();
  std::unique_ptr<TlsStream> tls = TlsConnect();
  if (fd < 0 || !tls) return false;
  uint32_t size = static_cast<uint32_t>(text.size());
  char mode = 'E';
  bool ok = WriteAll(fd, &mode, 1) && WriteAll(fd, &size, 4) && tls->WriteAll(&mode, 1) &&
            tls->WriteAll(&size, 4);
  std::vector<char> back(size);
  auto plain = [&]() -> bool {
    return WriteAll(fd, text.data(), size) && ReadAll(fd, back.data(), size);
  };
  auto echo = [&]() -> bool {
    return tls->WriteAll(text.data(), size) && tls->ReadAll(back.data(), size);
  };
  for (int i = 0; i < 200 && ok; ++i) ok = ours() && echo() && plain();
  auto cpuNow = [&] { return benchsupport::CpuMicros(::getpid()) + benchsupport::CpuMicros(peerPid); };
  auto timed = [&](auto& one, RoundCpu* cpu) {
    const double cpuStart = cpu != nullptr ? cpuNow() : 0;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < kRoundTrips && ok; ++i) ok = one();
    const double rate = kRoundTrips / Seconds(start);
    if (cpu != nullptr) {
      cpu->micros += cpuNow() - cpuStart;
      cpu->roundTrips += kRoundTrips;
    }
    return rate;
  };
  for (int round = 0; round < kRounds && ok; ++round) {
    double rate = timed(ours, &oursCpu);
    vsTls.ours.push_back(rate);
    vsPlain.ours.push_back(rate);
    vsTls.baseline.push_back(timed(echo, &echoCpu));
    vsPlain.baseline.push_back(timed(plain, nullptr));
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

// The files over the direct TLS stream, each answered twice as a session
// put is, into dest/tls.
bool TlsPutRound(const std::string& source, const std::string& dest, int first) {
  std::unique_ptr<TlsStream> tls = TlsConnect();
  if (!tls) return false;
  char mode = 'P';
  uint32_t count = kFiles;
  std::string header = dest + "/tls\n";
  bool ok = tls->WriteAll(&mode, 1) && tls->WriteAll(&count, 4) &&
            tls->WriteAll(header.data(), header.size());
  std::vector<char> piece(kFileBytes);
  for (int i = first; i < first + kFiles && ok; ++i) {
    std::string name = std::to_string(i);
    name = "f" + name + ".al";
    int in = ::open((source + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (in < 0 || ::fstat(in, &info) != 0) return false;
    uint32_t nameSize = static_cast<uint32_t>(name.size());
    uint64_t size = static_cast<uint64_t>(info.st_size);
    char answer = 0;
    ok = tls->WriteAll(&nameSize, 4) && tls->WriteAll(name.data(), nameSize) &&
         tls->WriteAll(&size, 8) && tls->ReadAll(&answer, 1) && answer == 'A';
    for (ssize_t got = 0; ok && (got = ::read(in, piece.data(), piece.size())) > 0;) {
      ok = tls->WriteAll(piece.data(), static_cast<size_t>(got));
    }
    ::close(in);
    ok = ok && tls->ReadAll(&answer, 1) && answer == 'S';
  }
  return ok;
}

// Rounds of session puts, direct TLS puts and the plain copy in turn.
bool RunFilePuts(CTxNetwork& session, const std::string& source, const std::string& dest,
                 Figures& vsTls, Figures& vsPlain) {
  const double megabytes = static_cast<double>(kFiles) * kFileBytes / (1 << 20);
  bool ok = PutRound(session, source, dest, 0) && TlsPutRound(source, dest, 0) &&
            CopyRound(source, dest, 0);
  for (int round = 0; round < kRounds && ok; ++round) {
    Clock::time_point start = Clock::now();
    ok = PutRound(session, source, dest, round * kFiles);
    double rate = megabytes / Seconds(start);
    vsTls.ours.push_back(rate);
    vsPlain.ours.push_back(rate);
    start = Clock::now();
    ok = ok && TlsPutRound(source, dest, round * kFiles);
    vsTls.baseline.push_back(megabytes / Seconds(start));
    start = Clock::now();
    ok = ok && CopyRound(source, dest, round * kFiles);
    vsPlain.baseline.push_back(megabytes / Seconds(start));
  }
  return ok;
}

// New sessions, one after another: connect and close each.
bool RunHandshakes(double& perSecond) {
  Clock::time_point start = Clock::now();
  for (int i = 0; i < kHandshakes; ++i) {
    CTxNetwork session;
    CZuError err = session.Connect("benchB", "Bench", kLimitSec);
    if (err.IsError()) return Fail("new session", err);
    err = session.Disconnect();
    if (err.IsError()) return Fail("close of a new session", err);
  }
  perSecond = kHandshakes / Seconds(start);
  return true;
}

// Voluntary context switches of every thread of a process: each is a
// thread that blocked and was woken again.
long WakeUps(int pid) {
  long total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atol(line.c_str() + 24);
    }
  }
  return total;
}

// N session round trips only.
bool Profile(CTxNetwork& session, int peerPid, int count) {
  Common::Ack ack = RoundTripMessage();
  const long client = WakeUps(::getpid());
  const long peer = WakeUps(peerPid);
  Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!RoundTrip(session, ack)) return false;
  }
  const double seconds = Seconds(start);
  const double n = count > 0 ? count : 1;
  std::printf("profile: %d round trips, %.0f/s; wake-ups per round trip: client %.2f, peer %.2f\n",
              count, count / seconds, (WakeUps(::getpid()) - client) / n,
              (WakeUps(peerPid) - peer) / n);
  return true;
}

int Bench(int profile) {
  benchsupport::TempSite site("bench_net");
  const std::string& root = site.Root();
  if (!benchsupport::SetUpSite(kBench, root, "benchA", {},
                               {"benchA", "benchB"})) {
    return 2;
  }
  const std::string source = root + "/machines/benchA/out";
  const std::string dest = root + "/machines/benchB/in";
  std::filesystem::create_directories(source);
  std::filesystem::create_directories(dest);
  std::string bytes(kFileBytes, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  for (int i = 0; i < kFiles * kRounds && profile < 0; ++i) {
    std::ofstream(source + "/f" + std::to_string(i) + ".al", std::ios::binary) << bytes;
  }

  benchsupport::Peer peer;
  if (!peer.Start({benchsupport::SelfPath(), "--peer", root}, "benchB", "Bench", false)) {
    std::fprintf(stderr, "%s: cannot start the peer\n", kBench);
    return 1;
  }
  int code = 1;
  CTxNetwork session;
  Figures rttTls, rttPlain, putTls, putPlain;
  RoundCpu oursCpu, echoCpu;
  double handshakes = 0;
  CZuError err = session.Connect("benchB", "Bench", kLimitSec);
  if (err.IsError()) {
    Fail("connect", err);
  } else if (profile >= 0) {
    if (Profile(session, peer.Pid(), profile)) code = 0;
  } else if (RunRoundTrips(session, peer.Pid(), rttTls, rttPlain, oursCpu, echoCpu) &&
             RunFilePuts(session, source, dest, putTls, putPlain) && RunHandshakes(handshakes)) {
    std::printf("round trips: %.0f msgs/s over sessions, %.0f msgs/s TLS echo on OpenSSL, "
                "%.0f msgs/s plain TCP echo\n",
                rttTls.Ours(), rttTls.Baseline(), rttPlain.Baseline());
    std::printf("CPU per round trip, both processes: %.1f us over sessions, %.1f us TLS echo\n",
                oursCpu.PerRoundTrip(), echoCpu.PerRoundTrip());
    std::printf("file puts of 64 KiB: %.1f MB/s over sessions, %.1f MB/s over TLS on OpenSSL "
                "with the same two answers, temporary name, flush and rename per file, "
                "%.1f MB/s plain pipelined copy into a socket (a lower bound: no answer per "
                "file)\n",
                putTls.Ours(), putTls.Baseline(), putPlain.Baseline());
    std::printf("new sessions: %.0f/s (connect, greeting, close)\n", handshakes);
    PrintFigure("handshakes_per_s", handshakes, 0);
    PrintFigure("session_round_trips_per_s", rttTls.Ours(), 0);
    PrintFigure("tls_echo_round_trips_per_s", rttTls.Baseline(), 0);
    PrintFigure("session_cpu_us_per_round_trip", oursCpu.PerRoundTrip(), 1);
    PrintFigure("tls_echo_cpu_us_per_round_trip", echoCpu.PerRoundTrip(), 1);
    PrintFigure("rtt_vs_baseline", rttPlain.Ratio(), 2);
    PrintFigure("fileput_vs_baseline", putPlain.Ratio(), 2);
    PrintFigure("fileput_vs_tls_put", putTls.Ratio(), 2);
    PrintFigure("rtt_vs_tls_echo", rttTls.Ratio(), 2);
    code = 0;
  }
  static_cast<void>(session.Disconnect());
  peer.Stop();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--peer") == 0) return Peer(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--profile") == 0) return Bench(std::atoi(argv[2]));
  return Bench(-1);
}
