// RfcService: the simulated remote-file-cache server's answers. The
// session server's callback only queues each message (Enqueue); one worker
// thread serves them in arrival order: an open (Indexing::RFCOpenCacheReq)
// is answered with the initialisation parameters filled (the previous
// "RemoteFileCache" archive file of the database), and its cache kept for
// the session; a backup order (Indexing::RFCPerformBackupReq) backs the
// job's loose files up (rfc_cache.h) and is answered with a Common::Ack;
// a batch order (Indexing::RFCBatchBackupReq) backs each virtual machine's
// job folder up as a backup order does, answers each entry with an
// Indexing::RFCBatchBackupResp and ends with a Common::Ack (0, or the first
// failure's code and text).
// Every request is recorded (rfc_control.h), the command line masked; the
// script, read at each request, may fail, silence, delay or hold it.
//
// Threads: Enqueue from the server's callback; the worker is the object's
// and Stop joins it. Lock order: mu_ alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rfc_cache.h"

class CTxNetworkServer;
class WQMessageBase;

namespace simrfc {

class RfcService {
 public:
  RfcService(std::string client, CTxNetworkServer*& server);
  ~RfcService();
  RfcService(const RfcService&) = delete;
  RfcService& operator=(const RfcService&) = delete;

  // Takes message (freed by the worker).
  void Enqueue(int64_t handle, WQMessageBase* message);
  // True while a request waits or is being served.
  bool Busy();
  void Stop();

 private:
  struct Item {
    int64_t handle;
    std::unique_ptr<WQMessageBase> message;
  };
  void Work();
  void Serve(int64_t handle, WQMessageBase& message);
  // Waits while the script says hold (rfc_control.h); false when the
  // server stops meanwhile, and the request is then not served.
  bool HoldWhileScripted(const WQMessageBase& message);
  void Open(int64_t handle, WQMessageBase& message);
  void Backup(int64_t handle, WQMessageBase& message);
  void BatchBackup(int64_t handle, WQMessageBase& message);
  void Answer(int64_t handle, WQMessageBase& answer);

  const std::string client_;
  CTxNetworkServer*& server_;
  std::mutex mu_;  // guards queue_, serving_, stop_
  std::condition_variable wake_;
  std::deque<Item> queue_;
  bool serving_ = false;
  bool stop_ = false;
  std::map<int64_t, OpenCache> opened_;  // the worker's only
  std::thread worker_;
};

}  // namespace simrfc
