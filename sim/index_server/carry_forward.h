// The simulated index server's side of the previous cycle's carry-forward:
// the browse of operation 11 whose advanced options ask to generate a job's
// index logs (databrowse::BrowseAdvConfigGenerateIdxLogs), and its resolve.
//
// The resolve of such a browse is answered in view "HVXFILEVIEW" (the
// control file's "view NAME" changes it); any other browse's resolve with
// the request as sent. The browse generates the current job's logs (field 2
// of the generate object) on this machine: the previous cycle is the latest
// earlier job of the database group (the backup set whose subclient has the
// entity's application id; database: that subclient) with a closed
// "IdxLogs_V1"; its logs of the database are restored from media
// (TXRestoreFiles, items already in the cache kept) and copied into the
// current job's log directory (of the generate object's installation id);
// each stream folder's directory information lists its components and the
// map element's archive file, and each component gets its commit file, so
// that the job's log manager reports them as the job's. Then a type-5
// answer. With no previous cycle: a type-4
// response whose error says "Nothing to pull forward", then type 5; a
// generation that fails: a type-3 response with its error, then type 5.
// Scripted: "carry-forward error TEXT" (type 3 with TEXT, then type 5) and
// "carry-forward fail" (the session closed before any response).
// index_ops.log records "carryforward <job> <application id> <outcome>":
// "from <job> afile <id>", "nothing", "error", "fail", "unknown".
//
// Threads: OnResolve and OnBrowse run on the listeners' callback (one at a
// time); a generation (restore and copies) runs on a thread of its own, so
// that no session waits behind it, joined at Stop. mu_ guards the threads'
// list and the stop flag (a leaf).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class CTxNetworkServer;
class WQMessageBase;

namespace simidx {

// True for a browse of operation 11 that asks to generate a job's logs.
bool IsCarryForward(WQMessageBase& request);

class CarryForward {
 public:
  explicit CarryForward(std::string client) : client_(std::move(client)) {}
  ~CarryForward() { Stop(); }
  CarryForward(const CarryForward&) = delete;
  CarryForward& operator=(const CarryForward&) = delete;

  // Answers a databrowse::ResolveBrowseReq.
  void OnResolve(CTxNetworkServer* server, int64_t handle, WQMessageBase& resolve);
  void OnBrowse(CTxNetworkServer* server, int64_t handle, WQMessageBase& request);
  // Joins the generations under way; later browses are not answered.
  void Stop();

 private:
  const std::string client_;
  std::mutex mu_;  // guards threads_ and stop_
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

}  // namespace simidx
