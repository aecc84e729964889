// BenchReceiver: the receiving log manager of the upload benchmark, run as a
// process of its own. It answers Indexing::TransferFileReq (a file it does
// not hold is asked for and stored under <store>/<stream>/), and takes a run
// of plain file puts after an Indexing::TransferStatusReq whose group handle
// gives their number (stored under <store>/baseline/). Messages of one
// session are handled in order on a worker of its pool; sessions in parallel.
// Threads: Start and Stop from one thread; the rest runs on the pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/error.h"
#include "network/tx_network_server.h"
#include "runtime/thread_pool.h"

class WQMessageBase;

namespace benchupload {

class BenchReceiver {
 public:
  explicit BenchReceiver(std::string storeDir) : storeDir_(std::move(storeDir)) {}
  CZuError Start(const std::string& client);
  void Stop();

 private:
  struct Item;
  static void* HandleStatic(void* arg);
  void Handle(CTxNetworkServer* server, int64_t handle, WQMessageBase& message);
  void Receive(CTxNetwork& session, const std::string& directory);

  const std::string storeDir_;
  std::string client_;
  TxThreadPool pool_;
  std::unique_ptr<CTxNetworkServer> server_;
};

}  // namespace benchupload
