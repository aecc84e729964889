// Shared pieces of the network tests: a site with a site key, peer
// processes (net_peer) that play other machines, a session server in this
// process that records what its callback is handed, and file helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/os.h"
#include "frame.h"
#include "network/tx_network.h"
#include "network/tx_network_server.h"
#include "runtime/clock.h"
#include "runtime/process.h"
#include "tls_channel.h"
#include "testsupport/site_fixture.h"

namespace nettest {

// Real-time bound of every helper wait: it only stops a broken test from
// hanging; passing never depends on it.
inline constexpr std::chrono::seconds kHangGuard{30};

class NetTest : public testsupport::SiteFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts net_peer as machine `client` with the given arguments; it is
  // stopped at TearDown. Returns its process id.
  int StartPeer(const std::string& client, const std::vector<std::string>& args);
  // Runs net_peer to its end and returns its exit code (-1 on failure).
  int RunPeer(const std::string& client, const std::vector<std::string>& args);
  // Starts a put-mode peer without waiting; FinishPeer returns its code.
  std::unique_ptr<TxProcess> LaunchPeer(const std::string& client,
                                        const std::vector<std::string>& args);
  int FinishPeer(TxProcess& process);
  // Also stopped at TearDown, which waits for its end (e.g. a host the
  // launcher started).
  void AdoptPid(int pid) { pids_.push_back(pid); }
  // Blocks until (client, service) is published and takes connections.
  bool AwaitEndpoint(const std::string& client, const std::string& service);

  // Root()/machines/<client>
  std::string MachineOf(const std::string& client) const;

 private:
  std::vector<std::unique_ptr<TxProcess>> peers_;
  std::vector<int> pids_;
};

// A session server in this process. Every message handed to the callback
// is recorded (handle, tag); a close notice is answered, any other message
// goes to `handler` (when set before Start); the message is freed afterwards.
class RecordingServer {
 public:
  struct Delivery {
    int64_t handle;
    uint32_t tag;
  };
  using Handler = std::function<void(CTxNetworkServer&, int64_t, WQMessageBase&)>;

  RecordingServer();
  ~RecordingServer();

  Handler handler;
  CTxNetworkServer& Server() { return *server_; }
  void Stop() { server_->Stop(); }

  // Blocks until at least n messages were delivered.
  bool AwaitDeliveries(size_t n);
  std::vector<Delivery> Deliveries();

 private:
  std::mutex mu_;  // guards deliveries_
  std::condition_variable cv_;
  std::vector<Delivery> deliveries_;
  std::unique_ptr<CTxNetworkServer> server_;
};

// A session server of this process under (ClientName(), "Svc"), and client
// sessions to it. TearDown stops the server before the clock goes.
class LoopbackTest : public NetTest {
 protected:
  void TearDown() override;

  // Installs a manual clock for the rest of the test.
  void UseManualClock() { runtime::SetClock(&clock_); }
  void StartServer(RecordingServer::Handler handler);
  void Connect(CTxNetwork& client);
  // Sends an Ack with code and expects it back.
  void RoundTrip(CTxNetwork& client, int64_t code);
  // Sends an Ack and acquires the server side of the session the callback
  // saw it on. Returns the handle.
  int64_t ServerSideOf(CTxNetwork& client, CTxNetwork*& serverSide);

  runtime::ManualClock clock_;  // declared before the server: outlives its threads
  RecordingServer server_;
};

// A TLS session that speaks raw frames, to play a broken or hostile peer.
class RawSession {
 public:
  // Connects to the endpoint of (client, service) and reads its greeting.
  void Connect(const std::string& client, const std::string& service);
  void Write(const std::string& bytes);
  // The next frame; false when the session ended or the guard ran out.
  bool Read(netimpl::Frame& frame);
  // True once the peer has closed the session.
  bool AwaitClosed();

 private:
  std::unique_ptr<netimpl::TlsChannel> channel_;
  netimpl::FrameReader reader_{size_t{1} << 24};
  std::vector<netimpl::Frame> frames_;
};

// An OS seam that watches the files whose path holds `watch` and calls a
// hook on every read or write of them (with the call's number, from 1). A
// hook that returns an errno fails the call with it; 0 lets it run.
class HookOs : public FXPosixOs {
 public:
  std::string watch;
  std::function<int(int call)> onRead;
  std::function<int(int call)> onWrite;

  int Open(const char* path, int flags, mode_t mode) override;
  ssize_t Read(int fd, void* buffer, size_t len) override;
  ssize_t Write(int fd, const void* buffer, size_t len) override;
  int Close(int fd) override;

 private:
  bool Watched(int fd);

  std::mutex mu_;  // guards fds_, reads_, writes_
  std::set<int> fds_;
  int reads_ = 0;
  int writes_ = 0;
};

// Runs PutFileRequest of dir/name on `client` in a thread while this thread
// takes it on `serverSide` into dest (accepting).
struct PutOutcome {
  CZuError sent;
  CZuError received;
  bool receiveTimedOut = false;
};
PutOutcome PutAcross(CTxNetwork& client, CTxNetwork* serverSide, const std::string& dir,
                     const std::string& name, const std::string& dest);
txsFilexferRequest RecordFor(const std::string& name, const std::string& dest);

// A handler that sends every message back on its session.
void Echo(CTxNetworkServer& server, int64_t handle, WQMessageBase& message);

// Files.
std::string PatternBytes(size_t n, uint32_t seed);
void WriteBytes(const std::string& path, const std::string& bytes);
std::string ReadBytes(const std::string& path);
// Names in a directory (none when it is missing).
std::vector<std::string> ListDir(const std::string& dir);

// A Common::Ack carrying code and text.
std::unique_ptr<WQMessageBase> MakeAck(int64_t code, const std::string& text);
int64_t AckCode(WQMessageBase& message);

}  // namespace nettest
