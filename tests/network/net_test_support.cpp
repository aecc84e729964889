/*
 * Gives the network tests their fixtures and helpers. Peer processes are started with a site root,
 * a machine name and credentials, and those the fixture keeps are ended at teardown before the
 * site goes. An in-process server records each delivery under a mutex and wakes waiting tests,
 * while loopback helpers connect sessions to it and match a client with its server-side handle. A
 * raw session exchanges frames directly over a TLS channel, and an OS hook fails chosen reads and
 * writes on watched files. The server must be started before a loopback client connects, and its
 * handler set before that.
 */
#include "net_test_support.h"

#include <signal.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "messages/message_classes.h"
#include "net_settings.h"
#include "network/endpoints.h"
#include "runtime/md_process.h"
#include "testsupport/wait_until.h"

namespace nettest {

namespace {

// MakeAck stores the code and text under these two hashes and AckCode reads the code back with the
// first, so writer and reader must keep using the same constant.
constexpr uint32_t kErrorCodeHash = 0x9cb015;
constexpr uint32_t kErrorMessageHash = 0x9044d4;

// The peer reads its options as key and value pairs, so args must hold an even number of strings;
// a lone last one would be dropped there.
std::vector<std::string> PeerArgv(const std::string& root, const std::string& client,
                                  const std::vector<std::string>& args) {
  // The peer plays a machine of the site: it holds its credentials.
  std::string error;
  EXPECT_TRUE(testsupport::GiveMachineCredentials(root, client, error)) << error;
  std::vector<std::string> argv = {NET_PEER_PATH, "--site", root, "--client", client};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

void NetTest::SetUp() {
  SiteFixture::SetUp();
}

void NetTest::TearDown() {
  // An adopted process (a launcher's, no child of this test) still writes
  // to the site while it stops: the site goes only once it has ended.
  for (int pid : pids_) {
    ::kill(pid, SIGTERM);
    // A process that is not a child cannot be reaped with a wait call, so its end is found by
    // polling.
    testsupport::WaitUntil([pid] { return !MDProcess(pid).isAlive(); }, kHangGuard,
                           "adopted process " + std::to_string(pid) + " to end",
                           std::chrono::milliseconds(10));
  }
  for (auto& peer : peers_) {
    // The check matters because kill with pid 0 signals the test's own process group, and with -1
    // every process it may signal.
    if (peer->GetProcessId() > 0) ::kill(peer->GetProcessId(), SIGTERM);
    int exitCode = 0;
    std::string error;
    static_cast<void>(peer->WaitForProcessToEnd(exitCode, error, -1));
  }
  peers_.clear();
  pids_.clear();
  SiteFixture::TearDown();
}

// The fixture owns the process until TearDown, so the caller gets just the pid. A failed start is
// recorded as a test failure but does not stop the test.
int NetTest::StartPeer(const std::string& client, const std::vector<std::string>& args) {
  auto process = std::make_unique<TxProcess>();
  std::string message;
  EXPECT_NE(process->StartProcess(PeerArgv(Root(), client, args), message, 0), 0) << message;
  // Read before the move below, which leaves process null.
  int pid = process->GetProcessId();
  peers_.push_back(std::move(process));
  return pid;
}

// Unlike with StartPeer, the caller owns the process: TearDown does not know of it, so it has to
// be ended through FinishPeer or by the test itself.
std::unique_ptr<TxProcess> NetTest::LaunchPeer(const std::string& client,
                                               const std::vector<std::string>& args) {
  auto process = std::make_unique<TxProcess>();
  std::string message;
  EXPECT_NE(process->StartProcess(PeerArgv(Root(), client, args), message, 0), 0) << message;
  return process;
}

// Returns -1 and records a failure when the wait does not succeed; the process is not killed here.
int NetTest::FinishPeer(TxProcess& process) {
  int exitCode = -1;
  std::string error;
  if (!process.WaitForProcessToEnd(exitCode, error, static_cast<int>(kHangGuard.count()))) {
    ADD_FAILURE() << error;
    return -1;
  }
  return exitCode;
}

// Suits peers that end by themselves, such as one run with --put. A serving peer runs until
// SIGTERM and would use up the whole wait.
int NetTest::RunPeer(const std::string& client, const std::vector<std::string>& args) {
  std::unique_ptr<TxProcess> process = LaunchPeer(client, args);
  return FinishPeer(*process);
}

// A registered endpoint is not enough: it must also be alive, so a leftover entry keeps the loop
// polling. Running out of time returns false without recording a failure, so callers must check
// the result.
bool NetTest::AwaitEndpoint(const std::string& client, const std::string& service) {
  auto limit = std::chrono::steady_clock::now() + kHangGuard;
  while (std::chrono::steady_clock::now() < limit) {
    NetEndpoints::Endpoint endpoint;
    if (!NetEndpoints::Lookup(client, service, endpoint).IsError() &&
        NetEndpoints::IsAlive(endpoint)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string NetTest::MachineOf(const std::string& client) const {
  return Root() + "/machines/" + client;
}

// The callback records first and answers afterwards, so AwaitDeliveries can return before a reply
// is sent. Close notices are answered here and do not reach the handler. The message is freed at
// the end, so a handler must not keep a reference to it.
RecordingServer::RecordingServer()
    : server_(std::make_unique<CTxNetworkServer>(
          [this](int kind, CTxNetworkServer* server, int64_t handle, WQMessageBase* message) {
            EXPECT_EQ(kind, CTxNetworkServer::kXmlMessage);
            {
              // The lock covers just the push, so a handler may call Deliveries() without
              // deadlocking.
              std::lock_guard<std::mutex> guard(mu_);
              deliveries_.push_back({handle, message->getTagID()});
            }
            cv_.notify_all();
            if (message->getTagID() == WQSession::CloseNotice::kTag) {
              CTxNetwork* session = nullptr;
              if (!server->AcquireSession(handle, &session).IsError()) {
                bool timedOut = false;
                EXPECT_FALSE(session->ReplyDisconnect(10, timedOut).IsError());
                EXPECT_FALSE(server->ReleaseSession(handle).IsError());
              }
            } else if (handler) {
              handler(*server, handle, *message);
            }
            server->CleanXmlBuffer(message);
            EXPECT_EQ(message, nullptr);
          })) {}

// Stops the server while the mutex, list and handler that its callback reaches through this still
// exist.
RecordingServer::~RecordingServer() { server_->Stop(); }

// Here n is the total since the server was created, not the number of new deliveries; those
// already recorded count.
bool RecordingServer::AwaitDeliveries(size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, kHangGuard, [&] { return deliveries_.size() >= n; });
}

// Returns a copy, so the caller can walk it while further deliveries arrive.
std::vector<RecordingServer::Delivery> RecordingServer::Deliveries() {
  std::lock_guard<std::mutex> guard(mu_);
  return deliveries_;
}

void LoopbackTest::TearDown() {
  // Stopped first, so that the clock is not swapped nor the site removed under a running server.
  server_.Stop();
  runtime::SetClock(nullptr);
  NetTest::TearDown();
}

void LoopbackTest::StartServer(RecordingServer::Handler handler) {
  // Set before Start because the callback reads handler without a lock.
  server_.handler = std::move(handler);
  CZuError err = server_.Server().Start(ClientName(), "Svc");
  ASSERT_FALSE(err.IsError()) << err.AsString();
}

void LoopbackTest::Connect(CTxNetwork& client) {
  CZuError err = client.Connect(ClientName(), "Svc", 10);
  ASSERT_FALSE(err.IsError()) << err.AsString();
}

// Needs a server handler that sends the message back, such as Echo; the recording server by itself
// answers close notices only.
void LoopbackTest::RoundTrip(CTxNetwork& client, int64_t code) {
  bool timedOut = false;
  std::unique_ptr<WQMessageBase> ack = MakeAck(code, "x");
  CZuError err = client.SendXMLMessage(ack.get(), 0, 10, timedOut);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  WQMessageBase* reply = nullptr;
  err = client.ReceiveXMLMessage(nullptr, reply, nullptr, 0, 10, timedOut);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  // The received message belongs to the caller; this frees it on leaving.
  std::unique_ptr<WQMessageBase> owned(reply);
  EXPECT_EQ(AckCode(*reply), code);
}

// Finds the server's handle by sending one message and taking the newest delivery: with 2 recorded
// before, it waits for 3 and uses the last. No other client may send meanwhile, or the handle
// could be the wrong one. The session stays acquired, so the caller must release the handle.
int64_t LoopbackTest::ServerSideOf(CTxNetwork& client, CTxNetwork*& serverSide) {
  size_t before = server_.Deliveries().size();
  bool timedOut = false;
  std::unique_ptr<WQMessageBase> ack = MakeAck(0, "open");
  EXPECT_FALSE(client.SendXMLMessage(ack.get(), 0, 10, timedOut).IsError());
  EXPECT_TRUE(server_.AwaitDeliveries(before + 1));
  int64_t handle = server_.Deliveries().back().handle;
  CZuError err = server_.Server().AcquireSession(handle, &serverSide);
  EXPECT_FALSE(err.IsError()) << err.AsString();
  return handle;
}

void RawSession::Connect(const std::string& client, const std::string& service) {
  NetEndpoints::Endpoint endpoint;
  ASSERT_FALSE(NetEndpoints::Lookup(client, service, endpoint).IsError());
  bool timedOut = false;
  CZuError err = netimpl::TlsChannel::Connect(endpoint.address, endpoint.port, client,
                                              runtime::DeadlineAfter(kHangGuard), timedOut,
                                              channel_);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  netimpl::Frame hello;
  // The server speaks first; taking its hello here means that later Read calls start with the
  // frame after it.
  ASSERT_TRUE(Read(hello));
  ASSERT_EQ(hello.type, netimpl::FrameType::kHello);
}

// Adds no framing: the caller supplies encoded frames and can also send partial or malformed ones.
void RawSession::Write(const std::string& bytes) {
  bool timedOut = false;
  CZuError err =
      channel_->Write(bytes.data(), bytes.size(), runtime::DeadlineAfter(kHangGuard), timedOut);
  ASSERT_FALSE(err.IsError()) << err.AsString();
}

// One channel read may complete several frames; the first is returned and the rest wait in frames_
// for later calls. Returns false on bytes the reader rejects, on a close with no frame queued, or
// when time runs out.
bool RawSession::Read(netimpl::Frame& frame) {
  auto limit = std::chrono::steady_clock::now() + kHangGuard;
  while (frames_.empty()) {
    std::string bytes;
    std::string why;
    netimpl::TlsChannel::Io io =
        channel_->Read(bytes, 1 << 20, netimpl::TlsChannel::Until::kTlsEmpty, why);
    // Fed before the status is examined, so frames that arrive together with the close are still
    // delivered.
    if (!reader_.Feed(bytes.data(), bytes.size(), frames_, why)) return false;
    if (io == netimpl::TlsChannel::Io::kClosed || io == netimpl::TlsChannel::Io::kFailed) break;
    if (io == netimpl::TlsChannel::Io::kWouldBlock) {
      if (std::chrono::steady_clock::now() > limit) return false;
      channel_->PollReadable(std::chrono::milliseconds(20));
    }
  }
  if (frames_.empty()) return false;
  frame = std::move(frames_.front());
  frames_.erase(frames_.begin());
  return true;
}

// Discards whatever still arrives, without passing it to the frame reader, so Read cannot return
// it later. A failed channel counts as closed too.
bool RawSession::AwaitClosed() {
  netimpl::Frame frame;
  auto limit = std::chrono::steady_clock::now() + kHangGuard;
  while (std::chrono::steady_clock::now() < limit) {
    std::string bytes;
    std::string why;
    netimpl::TlsChannel::Io io =
        channel_->Read(bytes, 1 << 20, netimpl::TlsChannel::Until::kTlsEmpty, why);
    if (io == netimpl::TlsChannel::Io::kClosed || io == netimpl::TlsChannel::Io::kFailed) {
      return true;
    }
    if (io == netimpl::TlsChannel::Io::kWouldBlock) {
      channel_->PollReadable(std::chrono::milliseconds(20));
    }
  }
  return false;
}

// Watches a descriptor when its path contains the watch text; failed opens are not recorded.
int HookOs::Open(const char* path, int flags, mode_t mode) {
  int fd = FXPosixOs::Open(path, flags, mode);
  if (fd >= 0 && std::string(path).find(watch) != std::string::npos) {
    std::lock_guard<std::mutex> guard(mu_);
    fds_.insert(fd);
  }
  return fd;
}

// Takes mu_ itself, so it must not be called with that lock held.
bool HookOs::Watched(int fd) {
  std::lock_guard<std::mutex> guard(mu_);
  return fds_.count(fd) > 0;
}

// The hook gets a call number, starting at 1 and shared by all watched descriptors, and returns 0
// to go on or an errno to fail with. If it returns EIO for call 3, two reads pass through and the
// third gives -1 without touching the file.
ssize_t HookOs::Read(int fd, void* buffer, size_t len) {
  if (onRead && Watched(fd)) {
    int call = 0;
    {
      std::lock_guard<std::mutex> guard(mu_);
      call = ++reads_;
    }
    if (int error = onRead(call); error != 0) {
      errno = error;
      return -1;
    }
  }
  return FXPosixOs::Read(fd, buffer, len);
}

// Works like Read but with its own counter, so reads do not shift the write numbers.
ssize_t HookOs::Write(int fd, const void* buffer, size_t len) {
  if (onWrite && Watched(fd)) {
    int call = 0;
    {
      std::lock_guard<std::mutex> guard(mu_);
      call = ++writes_;
    }
    if (int error = onWrite(call); error != 0) {
      errno = error;
      return -1;
    }
  }
  return FXPosixOs::Write(fd, buffer, len);
}

int HookOs::Close(int fd) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    // Forgotten before the real close: once closed, the number can be reused by an Open in another
    // thread, and a later erase would drop that new entry.
    fds_.erase(fd);
  }
  return FXPosixOs::Close(fd);
}

txsFilexferRequest RecordFor(const std::string& name, const std::string& dest) {
  txsFilexferRequest record;
  // Copies at most the field size less one, so a longer name is cut silently and the last byte is
  // left untouched.
  std::strncpy(record.fileName, name.c_str(), sizeof record.fileName - 1);
  std::strncpy(record.destPath, dest.c_str(), sizeof record.destPath - 1);
  record.option1 = 1;
  record.transferOption = 16;
  return record;
}

// Runs both ends of a transfer at once, the sender in its own thread and the receiver in this one.
// They write different members of outcome, so no lock is needed.
PutOutcome PutAcross(CTxNetwork& client, CTxNetwork* serverSide, const std::string& dir,
                     const std::string& name, const std::string& dest) {
  PutOutcome outcome;
  std::thread sender([&] {
    txsFilexferRequest record = RecordFor(name, dest);
    bool timedOut = false;
    outcome.sent = client.PutFileRequest(dir, record, 10, timedOut);
  });
  txsFilexferRequest record;
  outcome.received = I2::Utils::ReceiveIndexUploadRequest(serverSide, record, 10);
  if (!outcome.received.IsError()) {
    EXPECT_EQ(std::string(record.fileName), name);
    EXPECT_EQ(std::string(record.destPath), dest);
    EXPECT_EQ(record.transferOption, 16);
    outcome.received =
        serverSide->PutFileResponse(true, record, "client1", 10, outcome.receiveTimedOut);
  }
  // Joined on every path, even when receiving failed: the thread refers to locals here, and
  // destroying a joinable thread would terminate the process.
  sender.join();
  return outcome;
}

// Usable as a RecordingServer handler. The message is lent for the call, and the server's callback
// frees it afterwards.
void Echo(CTxNetworkServer& server, int64_t handle, WQMessageBase& message) {
  CTxNetwork* session = nullptr;
  CZuError err = server.AcquireSession(handle, &session);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  bool timedOut = false;
  err = session->SendXMLMessage(&message, 0, 10, timedOut);
  EXPECT_FALSE(err.IsError()) << err.AsString();
  EXPECT_FALSE(server.ReleaseSession(handle).IsError());
}

// Repeatable xorshift bytes: the same seed and length give the same content. The + 1 matters for
// seed 0, as a zero state would stay zero. Seed 0 starts at 1, the shifts give 0x2001, 0x2001 and
// 0x42021, and the first byte is 0x21.
std::string PatternBytes(size_t n, uint32_t seed) {
  std::string bytes(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[i] = static_cast<char>(x);
  }
  return bytes;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A missing directory gives an empty list instead of throwing. The order is unspecified, so sort
// before comparing.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

std::unique_ptr<WQMessageBase> MakeAck(int64_t code, const std::string& text) {
  auto ack = std::make_unique<Common::Ack>();
  ack->setint64(1, 1, code, ack->getTagID(), kErrorCodeHash);
  ack->setstring(2, 2, text, ack->getTagID(), kErrorMessageHash);
  return ack;
}

int64_t AckCode(WQMessageBase& message) {
  return message.getint64(1, message.getTagID(), kErrorCodeHash);
}

}  // namespace nettest
