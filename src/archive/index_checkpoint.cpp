// The checkpoint of the job's index database: locked at its index server,
// its files backed up to media, its checkpoint marks reset when asked,
// unlocked, and the checkpoint recorded at the central server.
#include <cerrno>

#include "archive/archive_request.h"
#include "archive/archiver.h"
#include "archive/index_server_session.h"
#include "common/db_keys.h"
#include "indexutils/app_mgr_sp.h"
#include "indexutils/checkpoint_flags.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/safe_names.h"
#include "messages/catalogue.h"

namespace I2 {

namespace {

// Returned both for a refused lock and for a failure after the lock, so the two differ only in the
// error text.
constexpr int kIndexBackupFailed = 1018;
constexpr uint32_t kCheckpointStatusTag = Indexing::SetIdxDbStatusForCheckPoint::kTag;
constexpr uint32_t kStatusTag = Indexing::CheckpointStatus::kTag;

// The central server's record: one status per summary, in their order.
void RecordCheckpoint(std::vector<cp_summary_t>& summaries) {
  std::vector<WQMessageBase> statuses;
  for (cp_summary_t& summary : summaries) {
    Indexing::CheckpointStatus status;
    status.setstring(1, 1, summary.dbKey, kStatusTag, WQFieldNameHash("checkpointName"));
    std::vector<WQMessageBase> apps =
        summary.status.getlistobject(2, 5, kStatusTag, 0x2dca72, true);
    status.setlistobject(2, 5, &apps, kStatusTag, 0x2dca72);
    status.setint64(3, 11, summary.checkpointTime, kStatusTag, 0xe588b);
    status.setstring(4, 12, summary.jobText, kStatusTag, WQFieldNameHash("checkpointDetail"));
    statuses.push_back(status);
  }
  Indexing::SetIdxDbStatusForCheckPoint record;
  record.setlistobject(1, 1, &statuses, kCheckpointStatusTag, 0xe5994a);
  // The answer is not looked at and the call's result is dropped: a failed record does not change
  // what DoIndexBackup returns.
  Common::Ack ack;
  (void)Utils::ExecuteAppMgrSP(kCheckpointStatusTag, record, ack);
}

}  // namespace

// The database lock is held from SendLockDBReq to SendUnLockDBReq. A failure before the lock
// returns at once; a failed checkpoint or reset under it only sets failed and goes on, so that the
// unlock is still sent before the error is returned.
CZuError Archiver::DoIndexBackup(JobManager::ArchiveIndexParam& request) {
  const int64_t jobId = ArchiveRequest::JobId(request);
  LM_LOG_JOB(logger_, 0, jobId, "Performing index backup...");
  const std::string group = ArchiveRequest::DatabaseGroup(request);
  const std::string dbName = ArchiveRequest::AltDbName(request);
  // Both names become folders, the collect file's name and part of an
  // archive file's name: only plain names are taken.
  if (!Utils::IsSafePathName(group) || !Utils::IsSafePathName(dbName)) {
    LM_LOG_JOB(logger_, -1, jobId, "Refusing to checkpoint database [%s:%s]: not plain names",
               group.c_str(), dbName.c_str());
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Invalid database [%s:%s]", group.c_str(),
                                   dbName.c_str());
  }
  std::string indexDir;
  CZuError err =
      IndexDirManager::Instance()->GetIndexDir(ArchiveRequest::ClientName(request), 1, indexDir);
  if (err.IsError()) return err.Push(FX_HERE);
  // With index directory /idx, group g1 and database d1 this gives /idx/g1/d1. A separator inside
  // either name would lead to another folder, so the name check has to come before this line.
  const std::string dbPath = indexDir + "/" + group + "/" + dbName;
  IndexServerTarget target;
  err = FirstIndexServer(request, target);
  if (err.IsError()) return err.Push(FX_HERE);
  // Without useDatabaseName_ the group stands in for the database name too, so the databases of
  // one group share one key.
  const std::string dbKey =
      Utils::FormBackupSetAndDbName(group, useDatabaseName_ ? dbName : group);
  IndexServerSession session;
  err = session.Open(dbKey, target);
  if (err.IsError()) return err.Push(FX_HERE);

  err = SendLockDBReq(request, session.Get());
  // No unlock is sent on this path; the session, not yet marked clean, is aborted by its
  // destructor on return.
  if (err.IsError()) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, kIndexBackupFailed,
                                   "Lock not granted to backup the index database [%s]. error "
                                   "[%s].",
                                   dbName.c_str(), err.AsString(kErrorFormatMessages).c_str());
  }
  bool failed = false;
  bool checkpointed = false;
  err = CheckPointIndexDb(request, dbPath);
  if (err.IsError()) {
    LM_LOG_JOB(logger_, -1, jobId, "Unable to checkpoint db [%s]. Error [%s].", dbName.c_str(),
               err.AsString().c_str());
    failed = true;
  } else {
    checkpointed = true;
  }
  std::vector<cp_summary_t> summaries;
  // This runs after a failed checkpoint too, with checkpointed passing on which case it is. The
  // summaries handed over here are what RecordCheckpoint sends later.
  if (updateLastCheckpointTime_) {
    int64_t lastTime = 0;
    err = ResetCheckPointFlags(dbPath, checkpointed, dbName, jobId, pseudoIndexSrvAppId_,
                               summaries, 0, 0, lastTime);
    if (err.IsError()) {
      LM_LOG_JOB(logger_, -1, jobId, "Unable to reset the db propreties for Db [%s]. Error [%s].",
                 dbName.c_str(), err.AsString().c_str());
      failed = true;
    }
  }
  err = SendUnLockDBReq(request, session.Get());
  if (err.IsError()) {
    LM_LOG_JOB(logger_, -1, jobId, "Not able to Unlock Db [%s]. error [%s].", dbName.c_str(),
               err.AsString().c_str());
    failed = true;
  }
  // err is the unlock's own result here. A checkpoint or reset error does not spoil the session,
  // but an unlock without its answer may still get a late one, so that session must not be reused.
  session.SetClean(!err.IsError());
  // Given back before the central server is called, so the session is not held during that call.
  session.Release();
  if (checkpointed) RecordCheckpoint(summaries);
  if (failed)
    return FXErrorUtil::ErrorErrNo(FX_HERE, kIndexBackupFailed,
                                   "Index Backup did not complete Successfully. Please check "
                                   "ArchiveIndex.log for more details");
  return CZuError::Success();
}

}  // namespace I2
