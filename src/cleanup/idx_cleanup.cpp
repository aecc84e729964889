// IdxCleanup: construction, set-up, the shared lookups and the checkpoint
// and playback rules of action logs.
#include "cleanup/idx_cleanup.h"

#include "cleanup/cleanup_common.h"
#include "cleanup/retention.h"
#include "indexutils/app_mgr_sp.h"
#include "indexutils/host_name.h"
#include "indexutils/index_dir_manager.h"

namespace I2 {

namespace {

// Prepares the state the cleanup passes share and answers their questions about servers, running
// jobs and checkpoints. init() fills the host name and directories and has to run before
// IsJobCheckpointed, which compares servers with that host name. The other answers come from what
// the passes load into dbInfo_, runningJobs_, dbProps_ and checkpointDetails_. A question asked
// before its data is loaded meets empty members, so the order of the passes matters.
constexpr uint32_t kRequestTag = Indexing::IndexCacheCleanupReq::kTag;
constexpr uint32_t kTargetHash = 0x8cb78;
constexpr uint32_t kTargetTag = Indexing::IndexCacheCleanupTarget::kTag;
constexpr uint32_t kRunningTag = JobManager::GetRunningJobsIdList::kTag;
constexpr uint32_t kRunningIdsHash = 0x2b8dbb;
constexpr uint32_t kDetailsTag = Indexing::GetCheckPointJobDetails::kTag;
constexpr uint32_t kDetailsHash = 0x9f4f4d;
constexpr uint32_t kDetailTag = Indexing::CheckPointJobDetails::kTag;
constexpr uint32_t kDetailKeyHash = 0x4b8fc7;
constexpr uint32_t kDetailTimeHash = 0x3ae21c;
constexpr uint32_t kIdxPropsTag = Indexing::DbProps::kTag;
constexpr uint32_t kStatusesHash = 0xe5994a;
constexpr uint32_t kStatusTag = Indexing::CheckpointStatus::kTag;
constexpr uint32_t kStatusTimeHash = 0xe588b;
constexpr uint32_t kAppsHash = 0x2dca72;
constexpr uint32_t kAppTag = Indexing::appInfo::kTag;
constexpr uint32_t kAppGuidHash = 0xa7102a;
constexpr uint32_t kAppTimeHash = 0x3aeaa0;
constexpr uint32_t kJobCommitTag = Indexing::JobCommit::kTag;
constexpr uint32_t kJobTimeHash = 0x336a48;

// The first checkpoint-details entry with key, or null.
const WQMessageBase* FindDetail(Indexing::GetCheckPointJobDetails& details,
                                const std::string& key) {
  for (const WQMessageBase& entry : details.getlistobject(2, 2, kDetailsTag, kDetailsHash, true)) {
    if (entry.getstring(1, 1, kDetailTag, kDetailKeyHash) == key) return &entry;
  }
  return nullptr;
}

}  // namespace

// The request is copied, but its message is only a pointer and must outlive the worker. Host name
// and directories stay empty until init().
IdxCleanup::IdxCleanup(const CleanupRequest& request) : request_(request) {}

// Can be called at the start of each pass: a member already filled is not asked for again. The
// first failure skips the remaining steps, and a later call resumes with whatever is still empty.
CZuError IdxCleanup::init() {
  if (request_.message == nullptr)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 150, "Request is Null.");
  CZuError err;
  if (hostName_.empty()) err = Utils::getMyHostName(nullptr, true, false, hostName_);
  IndexDirManager* dirs = IndexDirManager::Instance();
  if (!err.IsError() && indexDir_.empty()) err = dirs->GetIndexDir("", 1, indexDir_);
  if (!err.IsError() && logDir_.empty()) err = dirs->GetLogDir("", logDir_);
  if (!err.IsError() && reportsDir_.empty()) err = dirs->GetReportsDir("", reportsDir_);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

ForcedTarget IdxCleanup::Target() const {
  ForcedTarget target;
  WQMessageBase* message = request_.message;
  // The tag is checked before any field is read, so a message of another type yields a target that
  // is not present rather than misread fields.
  if (message == nullptr || message->getTagID() != kRequestTag ||
      !message->isSet(2, kRequestTag, kTargetHash))
    return target;
  WQMessageBase* nested = message->getObjectAccessor(
      true, false, 2, 2, kRequestTag, kTargetHash, Indexing::IndexCacheCleanupTarget::kModule,
      Indexing::IndexCacheCleanupTarget::kNumber);
  if (nested == nullptr) return target;
  target.present = true;
  target.backupSet = nested->getstring(1, 1, kTargetTag, 0xe8cdc9);
  target.dbName = nested->getstring(3, 6, kTargetTag, 0x9f6a84);
  target.force = nested->getint64(5, kTargetTag, 0xd18aeb);
  return target;
}

CZuError IdxCleanup::LookupServer(const std::string& backupSet, const std::string& dbName,
                                  std::string& serverName) {
  CZuError err;
  // A lookup supplied with the request takes the place of dbInfo_ entirely. Otherwise an empty
  // dbName asks for the server of the backup set as a whole.
  if (request_.indexServerLookup)
    err = request_.indexServerLookup(backupSet, dbName, serverName);
  else if (dbName.empty())
    err = dbInfo_.GetIdxSrvrForBackupSet(backupSet, serverName);
  else
    err = dbInfo_.GetIdxSrvrForDb(backupSet, dbName, serverName);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError IdxCleanup::LoadRunningJobs() {
  // Ids already held, for instance from the action-log pass, are reused. An empty answer cannot be
  // told from no answer, so it is asked for again on the next call.
  if (!runningJobs_.getlistlonglong(1, 1, kRunningTag, kRunningIdsHash, true).empty())
    return CZuError::Success();
  JobManager::GetRunningJobsIdList query;
  CZuError err = Utils::ExecuteAppMgrSP(kRunningTag, query, runningJobs_);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// Reads only the ids already held and never queries, so the list must be loaded first; until then
// every job looks ended.
bool IdxCleanup::IsJobRunning(uint64_t jobId) {
  for (long long id : runningJobs_.getlistlonglong(1, 1, kRunningTag, kRunningIdsHash, true)) {
    if (static_cast<uint64_t>(id) == jobId) return true;
  }
  return false;
}

// Matches the marker anywhere in the name, not just at its end. DecideJobLogDir keeps the
// directory of a backup set that matches.
bool IdxCleanup::isExchangeRecoveryPoint(const std::string& name) {
  return name.find("-RecoveryPoint") != std::string::npos;
}

// Sources are tried in order: earlier results, the properties kept by the database pass, then the
// site's checkpoint details. The first that knows the database decides, and why is written only
// when none does.
bool IdxCleanup::IsJobCheckpointed(const std::string& backupSet, const std::string& dbName,
                                   const std::string& appGuid, uint64_t, uint64_t jobTime,
                                   const std::string& indexServer, std::string* why) {
  // This machine holds no checkpoint of an index served elsewhere, so the question is not held
  // against the job.
  if (indexServer != hostName_) return true;
  const auto cacheKey = std::make_tuple(backupSet, dbName, appGuid);
  auto cached = checkpointTimes_.find(cacheKey);
  if (cached != checkpointTimes_.end()) return cached->second >= jobTime;
  auto props = dbProps_.find(backupSet + ":" + dbName);
  if (props != dbProps_.end()) {
    const WQMessageBase* chosen = nullptr;
    int64_t best = 0;
    for (const WQMessageBase& status :
         props->second.getlistobject(29, 38, kIdxPropsTag, kStatusesHash, true)) {
      const int64_t time = status.getint64(11, kStatusTag, kStatusTimeHash);
      // Picks the status with the latest time. Times of zero or less are never chosen, and of two
      // equal times the first stays.
      if (time > best) {
        best = time;
        chosen = &status;
      }
    }
    // Stays 0 when there is no usable status or the application is not in it, which counts as not
    // checkpointed for any job time above 0.
    uint64_t value = 0;
    if (chosen != nullptr) {
      WQMessageBase status(*chosen);
      for (const WQMessageBase& app : status.getlistobject(2, 5, kStatusTag, kAppsHash, true)) {
        if (app.getstring(1, 1, kAppTag, kAppGuidHash) == appGuid) {
          value = static_cast<uint64_t>(app.getint64(10, kAppTag, kAppTimeHash));
          break;
        }
      }
    }
    // The 0 is stored as well, so further jobs of the same application are answered without
    // searching the properties again. With a stored 1000, a job at 1000 is covered and one at 1001
    // is not.
    checkpointTimes_[cacheKey] = value;
    return value >= jobTime;
  }
  const WQMessageBase* entry =
      FindDetail(checkpointDetails_, "IdxCheckPoint_" + backupSet + ":" + dbName);
  if (entry != nullptr)
    return static_cast<uint64_t>(entry->getint64(5, kDetailTag, kDetailTimeHash)) > jobTime;
  if (why != nullptr)
    *why = "no checkpoint is known for index [" + backupSet + ":" + dbName + "]";
  return false;
}

CZuError IdxCleanup::doLogCleanupForExch(const DbIdentifier& ids,
                                         const Indexing::JobCommit& jobCommit, bool& remove,
                                         std::string& reason) {
  const int days = CleanupDetail::ReadSetting("LUCENE_CLEANUP_LOG_RENTENTION_DAYS").value_or(10);
  const WQMessageBase* entry = FindDetail(checkpointDetails_, ids.id1);
  // With no playback entry, remove and reason stay as the caller set them, so a directory not yet
  // marked for removal is kept.
  if (entry == nullptr) return CZuError::Success();
  const int64_t t = entry->getint64(5, kDetailTag, kDetailTimeHash);
  const int64_t j = jobCommit.getint64(4, kJobCommitTag, kJobTimeHash);
  // The retention runs from the job's time to the playback time, not to now. With j 1000 and a
  // retention of 500, t 1500 removes, t 1200 keeps as played back too recently, and t 900 keeps as
  // not played back. A t of 0 never counts as playback, even when j is 0.
  if (t > 0 && t >= j + RetentionSeconds(days)) {
    remove = true;
    reason = "job is played back to index";
  } else if (t > 0 && t >= j) {
    reason = "job is played back to index, but log cleanup retention critera didn't met";
  } else {
    reason = "job is not played back to index";
  }
  return CZuError::Success();
}

}  // namespace I2
