// A playback-done notice of the index server: the job in playback leaves
// its task; the next ready job is pushed, or, after the last, the database
// goes to the transaction replay.
#include "common/db_keys.h"
#include "common/logging.h"
#include "fetch/fetch_fields.h"
#include "fetch/log_fetcher.h"
#include "indexutils/index_db_names.h"
#include "transactions/transaction_mgr.h"

namespace I2 {

namespace {
using ull = unsigned long long;
}  // namespace

// The engine type travels as a plain int through the fetch code and becomes the enum only here.
// The cast checks nothing, so the caller must pass a valid value.
CZuError LogFetcher::QueueReplay(const std::string& dbGroup, const std::string& dbName,
                                 int64_t transactionId, uint32_t restoreArg, int engineType) {
  return TransactionMgr::Instance()->PushTransactionsForDbAsync(db_id_t(dbGroup, dbName),
                                                                transactionId, restoreArg,
                                                                static_cast<App::IdxDbEngineType>(engineType));
}

CZuError LogFetcher::CompleteTask(const LogFetchAndPushTask_t& task) {
  Utils::DbgLogger log;
  LM_LOG(log, 0, " Reconstruction of jobs for DB [%s] complete", task.dbName.c_str());
  // A database whose name passes this test ends here with success, and no replay is queued for it.
  if (IsNewIndexDbName(task.dbName)) return CZuError::Success();
  LM_LOG(log, 0, " Checking for any live update transactions for DB [%s].", task.dbName.c_str());
  // A transaction id of 0 is replaced by 1, while other values pass unchanged: 0 queues from 1, 57
  // queues from 57.
  return QueueReplay(task.dbGroup, task.dbName, task.transactionId == 0 ? 1 : task.transactionId,
                     task.transactionRestoreArg, task.engineType);
}

CZuError LogFetcher::HandlePlayBackComplete(Indexing::JobPlaybackDone& message) {
  Utils::DbgLogger log;
  const std::string dbName = fetchfields::DoneDbName(message);
  const std::string dbGroup = fetchfields::DoneDbGroup(message);
  const uint64_t jobId = fetchfields::DoneJobId(message);
  const uint32_t flags = fetchfields::DoneJobFlags(message);
  const bool succeeded = fetchfields::DoneStatus(message) == 0;
  const std::string key = Utils::FormBackupSetAndDbName(dbGroup, dbName);
  LM_LOG(log, 0, "Received Playback Complete for Job [%lld] type[%d] DB [%s], status [%s].",
         static_cast<long long>(jobId), static_cast<int>(flags), dbName.c_str(),
         succeeded ? "succeeded" : "failed");

  FetchNextStep next;
  bool found = false, unexpected = false;
  // The task's state is updated before the outcome is looked at, so a failed playback is recorded
  // too. The tests below run in a fixed order: no task, failed status, unexpected job, task
  // complete, nothing to push, push. The first three only log and return success, and next is read
  // only after them.
  CZuError err = TakePlaybackDone(key, jobId, flags, succeeded, next, found, unexpected);
  if (err.IsError()) return err.Push(FX_HERE);
  if (!found) {
    LM_LOG(log, 0, "Map is found empty for DB [%s]. This should not happen", dbName.c_str());
    return CZuError::Success();
  }
  if (!succeeded) {
    LM_LOG(log, 0, " Reconstruction of DB [%s] failed", dbName.c_str());
    return CZuError::Success();
  }
  if (unexpected) {
    LM_LOG(log, 0, " Unexpected job received for DB [%s]. Exiting", dbName.c_str());
    return CZuError::Success();
  }
  const LogFetchAndPushTask_t& task = next.task;
  if (next.complete) return CompleteTask(task);
  // Job id 0 means that no job was chosen for pushing. That is not an error, and the task is left
  // in place.
  if (next.push.jobId == 0) {
    if (task.pushWhenReady)
      LM_LOG(log, 0, "No job is ready to be pushed for DB [%s], will push when restore is complete",
             dbName.c_str());
    return CZuError::Success();
  }

  // Starts true because the push only ever clears it. Read with the error it gives four outcomes:
  // success and true is a finished push, success and false drops the task silently, an error and
  // true drops it and sends a notice, an error and false only returns the error.
  bool taskStillOurs = true;
  // The working name selects the log folder. The last argument is false because this thread need
  // not be the task's owner thread, so only the service guid is compared.
  err = PushLogsForPlayback(key, task.clientName, task.appType, dbGroup, task.workingName,
                            task.engineType, next.push, task.serverGuid, taskStillOurs,
                            task.reconTaskId, false);
  if (!err.IsError()) {
    // Another service in charge: the task is dropped while it is still the
    // replaced service's, and nobody is told.
    if (!taskStillOurs) (void)RemoveTaskForDb(key, task.serverGuid, false);
    return CZuError::Success();
  }
  LM_LOG(log, -1, "Failed to push logs for DB [%s] error [%s]", task.workingName.c_str(),
         err.AsString().c_str());
  if (taskStillOurs) {
    (void)RemoveTaskForDb(key, task.serverGuid, false);
    // The notice names the job that could not be pushed, not the one whose playback just ended. If
    // the notice fails as well, that is only logged, and the caller still gets the push error.
    CZuError notified = NotifyIndexServerOnFailure(dbGroup, dbName, task.engineType,
                                                   task.serverGuid, next.push.jobId, false);
    if (notified.IsError())
      LM_LOG(log, -1,
             "Failed to send notification to Index Server that Reconstruction task has failed. Error [%s]",
             notified.AsString().c_str());
  }
  return err.Push(FX_HERE);
}

}  // namespace I2
