// CutProxy: a TCP proxy on loopback in the test process, put between the
// host and a peer by publishing the proxy's port as the peer's endpoint. It
// forwards bytes both ways; the first `cuts` connections are cut (both
// sides closed at once, without TLS close) as soon as `cutAfter` bytes went
// from the connecting side to the peer, so a session breaks in the middle
// of what it was sending.
// Threads: one acceptor and one pump per connection, all joined by Stop;
// the queries may be called from any thread. Lock order: mu_ is a leaf.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace faulttest {

class CutProxy {
 public:
  CutProxy(int targetPort, size_t cutAfter, int cuts);
  ~CutProxy();
  CutProxy(const CutProxy&) = delete;
  CutProxy& operator=(const CutProxy&) = delete;

  // Listens on an ephemeral loopback port; false with the reason otherwise.
  bool Start(std::string& error);
  int Port() const { return port_; }
  void Stop();

  int Connections() const;
  // For each cut connection, the bytes it had carried to the peer.
  std::vector<size_t> Cuts() const;

 private:
  void Accept();
  void Pump(int client, int upstream, bool cut);

  const int targetPort_;
  const size_t cutAfter_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;

  mutable std::mutex mu_;  // guards the members below
  int cutsLeft_;
  int connections_ = 0;
  std::vector<size_t> cutAt_;
  std::vector<std::thread> pumps_;
};

}  // namespace faulttest
