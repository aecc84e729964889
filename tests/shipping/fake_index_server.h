// FakeIndexServer: an index server inside the test process for one engine
// type: it listens as (client, "IndexServer-<engine type>"), keeps every
// Indexing::PlayBackReq it receives, and answers close notices. Stop and
// Start again to take it down and bring it back. LoseAt plays a server
// killed while it takes a request: that request is lost, and so is
// everything after it until Stop ends its sessions. Confirm(false) plays a
// server that takes every request but never answers a close notice.
// Threads: any thread; Stop and Start from the test's thread. mu_ is a leaf.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "network/tx_network_server.h"

namespace shippingtest {

class FakeIndexServer {
 public:
  struct Playback {
    int64_t fileType = 0;
    std::string path;    // the log file's full path
    std::string dbName;  // the database name of the request's stream
    std::string stream;  // the stream name
  };

  explicit FakeIndexServer(int engineType) : engineType_(engineType) {}
  ~FakeIndexServer() { Stop(); }

  CZuError Start(const std::string& client);
  void Stop();

  std::vector<Playback> Received();
  // Waits (real time, bounded) until n requests arrived; false on timeout.
  bool WaitForCount(size_t n, int limitMs = 20000);
  // The n-th playback request from now on is lost with all that follows it
  // (no request kept, no close notice answered) until the next Start.
  void LoseAt(size_t n);
  // Waits (real time, bounded) until that request came; false on timeout.
  bool WaitForLoss(int limitMs = 20000);
  // Whether close notices are answered from now on (at first they are).
  void Confirm(bool answer);

 private:
  void OnMessage(CTxNetworkServer* server, int64_t handle, WQMessageBase* message);
  bool Takes(const WQMessageBase& message);
  bool Confirms();

  const int engineType_;
  std::unique_ptr<CTxNetworkServer> server_;
  std::mutex mu_;  // guards received_, loseIn_, lost_ and confirms_
  std::condition_variable arrived_;
  std::vector<Playback> received_;
  size_t loseIn_ = 0;  // requests until the lost one; 0: none
  bool lost_ = false;  // taking nothing until the next Start
  bool confirms_ = true;  // close notices are answered
};

}  // namespace shippingtest
