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
// (TXRestoreFiles, items already in the cache kept), copied into the current
// job's log directory, and each stream folder's directory information names
// the map element's archive file, so that the job's log manager reports
// them as the job's. Then a type-5 answer. With no previous cycle: a type-4
// response whose error says "Nothing to pull forward", then type 5; a
// generation that fails: a type-3 response with its error, then type 5.
// Scripted: "carry-forward error TEXT" (type 3 with TEXT, then type 5) and
// "carry-forward fail" (the session closed before any response).
// index_ops.log records "carryforward <job> <application id> <outcome>":
// "from <job> afile <id>", "nothing", "error", "fail", "unknown".
//
// Threads: the listeners' callback (one at a time); no state of its own.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

class CTxNetworkServer;
class WQMessageBase;

namespace simidx {

// True for a browse of operation 11 that asks to generate a job's logs.
bool IsCarryForward(WQMessageBase& request);

class CarryForward {
 public:
  explicit CarryForward(std::string client) : client_(std::move(client)) {}

  // Answers a databrowse::ResolveBrowseReq.
  void OnResolve(CTxNetworkServer* server, int64_t handle, WQMessageBase& resolve);
  void OnBrowse(CTxNetworkServer* server, int64_t handle, WQMessageBase& request);

 private:
  const std::string client_;
};

}  // namespace simidx
