// The simulated index server's side of an archive job's index operations,
// each request answered as its playback stands and as the control file
// (ops_control.h) scripts it, and recorded in index_ops.log, one
// tab-separated line each:
//   browse <archive job> <indexed job> <backup set> <database> <answer>
//     the "WaitForPlayback_<job>" browse: "not-played" (a status-3 response
//     with error code 10, then a status-5 response) while the job-commit
//     file of (indexed job, backup set, database) or a log it counts is not
//     played yet, else "played" (a lone status-5 response); scripted:
//     "code N", "other" (a Common::Ack), "none" (silence), "played",
//     "held" (answered as "not-played" while hold-job names the indexed job)
//   validation <job> <backup set> <database> <answer> <progress answers>
//     DataValidationReq -> DataValidationResp: "ok", "code N",
//     "components a,b" (code 1014), "other", "none"
//   hardcommit <job> <backup set> <database> <answer>
//     HardCommitReq -> HardCommitResp: "ok", "code N", "other", "none"
//   failjob <job id> <backup set>
//     Indexing::FailJob, not answered
//   sizebrowse <application id> <answer>
//     the size browse (size_browse.h)
//   carryforward <job> <application id> <outcome>
//     the previous cycle's carry-forward and its resolve (carry_forward.h)
// (The database locks, database_locks.h, and the playback, index_playback.h,
// write their own lines into the same record.)
//
// Threads: OnMessage runs on the listeners' callback (one at a time); no
// state of its own besides what it is given.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "carry_forward.h"
#include "size_browse.h"

class CTxNetworkServer;
class IndexPlayback;
class WQMessageBase;

class IndexOps {
 public:
  IndexOps(std::string client, IndexPlayback& playback)
      : client_(client), playback_(playback), sizes_(client), carry_(std::move(client)) {}

  // Ends the answers still being sent (before the listeners stop).
  void Stop() {
    sizes_.Stop();
    carry_.Stop();
  }

  // True when message was an index-operation request (recorded, answered).
  bool OnMessage(CTxNetworkServer* server, int64_t handle, WQMessageBase& message, int engineType);

 private:
  void OnBrowse(CTxNetworkServer* server, int64_t handle, WQMessageBase& request, int engineType);
  void OnValidation(CTxNetworkServer* server, int64_t handle, WQMessageBase& request);
  void OnHardCommit(CTxNetworkServer* server, int64_t handle, WQMessageBase& request);

  const std::string client_;
  IndexPlayback& playback_;
  simidx::SizeBrowse sizes_;
  simidx::CarryForward carry_;
};
