// The lock and unlock of the job's index database at its index server, each
// one request and one answer on the caller's session. The waits for the
// answers (up to an hour) ask the job's quit flag every second.
#include <memory>

#include "archive/archive_request.h"
#include "archive/archiver.h"
#include "archive/index_server_session.h"
#include "indexutils/idx_db_lock_messages.h"
#include "network/tx_network.h"

namespace I2 {

namespace {

constexpr int kAnswerSecs = 3600;
// Covers an explicit refusal and any reply that is not a lock reply; only the text differs.
constexpr int kNotGranted = 13;

Utils::IdxDbLockRequest LockValues(JobManager::ArchiveIndexParam& request, bool lock) {
  Utils::IdxDbLockRequest values;
  values.dbGroup = ArchiveRequest::DatabaseGroup(request);
  values.dbName = ArchiveRequest::AltDbName(request);
  values.lock = lock;
  values.jobId = ArchiveRequest::JobId(request);
  values.appType = ArchiveRequest::AppType(request);
  // Follows lock, so an unlock request carries false in both fields.
  values.archiveLock = lock;
  return values;
}

}  // namespace

// Sends the request, then decides only by what ReadIdxDbLockAnswer makes of the reply. Success
// needs a lock reply with a non-zero status; DoIndexBackup relies on this before it starts the
// checkpoint.
CZuError Archiver::SendLockDBReq(JobManager::ArchiveIndexParam& request, CTxNetwork* session) {
  const std::string dbName = ArchiveRequest::AltDbName(request);
  Indexing::LockIdxDBReq lock;
  Utils::FillLockIdxDBReq(lock, LockValues(request, true));
  LM_LOG(logger_, 0, "Sending Lock message to IndexServer for DBName [%s].", dbName.c_str());
  CZuError err = SendRequest(session, lock);
  if (err.IsError()) return err.Push(FX_HERE);
  std::unique_ptr<WQMessageBase> reply;
  bool timedOut = false;
  bool quitSeen = false;
  (void)ReceiveUnlessQuit(session, reply, kAnswerSecs, quitChecker_, timedOut, quitSeen);
  const Utils::IdxDbLockAnswer answer = Utils::ReadIdxDbLockAnswer(reply.get());
  if (answer.isLockReply) {
    // Non-zero means granted: status 1 returns Success, while status 0 returns error 13 with the
    // reason from the answer.
    if (answer.status != 0) {
      LM_LOG(logger_, 0, "Recieved Lock for DB [%s].", dbName.c_str());
      return CZuError::Success();
    }
    return FXErrorUtil::ErrorErrNo(FX_HERE, kNotGranted, "Lock not granted for DB [%s]. Reason [%s]",
                                   dbName.c_str(), answer.reason.c_str());
  }
  return FXErrorUtil::ErrorErrNo(FX_HERE, kNotGranted,
                                 "Lock not granted for DB [%s]. Received response [%lu]",
                                 dbName.c_str(), static_cast<unsigned long>(answer.tag));
}

// Success means that a message arrived after the request; its content is not examined. Receiving
// it also takes the answer off the session, which DoIndexBackup then marks clean for the next
// user.
CZuError Archiver::SendUnLockDBReq(JobManager::ArchiveIndexParam& request, CTxNetwork* session) {
  const std::string dbName = ArchiveRequest::AltDbName(request);
  Indexing::LockIdxDBReq unlock;
  Utils::FillLockIdxDBReq(unlock, LockValues(request, false));
  LM_LOG(logger_, 0, "Sending UnLock message to IndexServer for DB [%s].", dbName.c_str());
  CZuError err = SendRequest(session, unlock);
  if (err.IsError()) return err.Push(FX_HERE);
  std::unique_ptr<WQMessageBase> reply;
  bool timedOut = false;
  bool quitSeen = false;
  // If quit is already set, ReceiveUnlessQuit returns EINTR before its first receive: the unlock
  // request has been sent, but an error is returned and DoIndexBackup has the connection aborted.
  err = ReceiveUnlessQuit(session, reply, kAnswerSecs, quitChecker_, timedOut, quitSeen);
  if (err.IsError()) {
    LM_LOG(logger_, -1, "Unlock failed for DB [%s]. Error [%s]", dbName.c_str(),
           err.AsString().c_str());
    return err;
  }
  return CZuError::Success();
}

}  // namespace I2
