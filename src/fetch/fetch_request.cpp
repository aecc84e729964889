// The fetch-and-push request of an index server: registers the database's
// reconstruction task, brings each job's logs into the cache in request
// order and pushes a job whenever the task waits for one.
#include <pthread.h>

#include <chrono>

#include "backup/restore_files.h"
#include "common/config_keys.h"
#include "common/db_keys.h"
#include "common/logging.h"
#include "fetch/fetch_fields.h"
#include "fetch/log_fetcher.h"
#include "indexutils/app_types.h"
#include "indexutils/config_loader.h"
#include "indexutils/db_to_idx_srvr_session_cache.h"
#include "indexutils/host_name.h"
#include "indexutils/hubvane_call_helper.h"
#include "indexutils/safe_names.h"
#include "transactions/transaction_mgr.h"

namespace I2 {

namespace {

using ull = unsigned long long;
// Carries one request from its message to the pushes on a single thread. HandleFetchLogsReq checks
// the names, copies the jobs into a task and registers it; then, job by job, it restores the logs,
// moves the job to the ready queue and pushes whatever job the task table hands back. A job that
// cannot be pushed yet stays in the table until a later step or a playback-done notice releases
// it. Registration must come before the first restore, since the later steps find the task by its
// key, server guid and owner thread.
constexpr uint64_t kRestoreOptions = 0x0400010C;
constexpr uint32_t kThrottledAppType = 137;
constexpr std::chrono::seconds kThrottleStep{10};

// The name the job logs lie under: cut at the last '-' when asked, and the
// group when the backup set's databases go by their application GUID.
std::string WorkingName(const std::string& dbName, const std::string& dbGroup, bool trimmed) {
  // With the cut asked for, "db-1-copy" becomes "db-1"; a name without a dash stays whole.
  std::string name = dbName;
  if (trimmed) {
    const size_t dash = name.rfind('-');
    if (dash != std::string::npos) name = name.substr(0, dash);
  }
  bool byGroup = false;
  if (!Utils::HubvaneCallHelper::Instance(false)->UseAltDbName(dbGroup, byGroup, true).IsError() &&
      byGroup)
    name = dbGroup;
  return name;
}

}  // namespace

// Once a mark above 0 is stored, it is returned without reading the setting again. Threads that
// arrive before that may each read the setting and store the result.
int LogFetcher::getHighWaterMarkForActionLogRestore() {
  int mark = highWaterMark_.load();
  if (mark > 0) return mark;
  Utils::DbgLogger log;
  int configured = -1;
  Utils::ConfigLoader loader;
  (void)loader.GetProperty(CONFIGID_LOGMANAGER_ACTION_LOG_RESTORE_HIGH_WATERMARK, "", configured);
  // Absent, 0 or negative would hold every request for ever.
  mark = configured > 0 ? configured : kDefaultHighWaterMark;
  highWaterMark_.store(mark);
  LM_LOG(log, 0, "Action log restore high water mark.:[%d]", mark);
  return mark;
}

CZuError LogFetcher::HandleFetchLogsReq(Indexing::FetchLogsAndPushReq& request) {
  Utils::DbgLogger log;
  const std::string dbName = fetchfields::DbName(request);
  const std::string dbGroup = fetchfields::DbGroup(request);
  const std::string clientName = fetchfields::ClientName(request);
  LM_LOG(log, 0, "Received Reconstruction request for DB [%s]", dbName.c_str());
  if (!Utils::IsSafePathName(dbName) || !Utils::IsSafePathName(dbGroup) ||
      !Utils::IsSafePathName(clientName)) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 1001, "Invalid DBGroup:DBName [%s:%s] passed.",
                                   dbGroup.c_str(), dbName.c_str());
  }
  const std::string key = Utils::FormBackupSetAndDbName(dbGroup, dbName);
  const bool trimmed = fetchfields::TrimmedName(request);
  const int engineType = fetchfields::EngineType(request);
  const uint32_t appType = fetchfields::AppType(request);
  const int64_t transactionId = fetchfields::TransactionId(request);
  const uint32_t restoreArg = fetchfields::RestoreArg(request);

  LogFetchAndPushTask_t task;
  task.dbName = dbName;
  task.dbGroup = dbGroup;
  task.clientName = clientName;
  task.appType = appType;
  task.appId = fetchfields::AppId(request);
  task.engineType = engineType;
  task.transactionId = transactionId;
  task.transactionRestoreArg = restoreArg;
  task.trimmedName = trimmed;
  // Later table steps compare this with the calling thread, so the whole request must run on the
  // thread that registers the task.
  task.ownerThread = static_cast<uint64_t>(pthread_self());

  std::vector<WQMessageBase>& jobs = fetchfields::Jobs(request);
  // With a transaction and no jobs, the request ends in QueueReplay and no task is registered.
  // With no jobs and transaction id 0 it goes on: the task gets empty queues, the job loop is
  // skipped and EndRequest takes the task out again.
  if (jobs.empty() && transactionId != 0)
    return QueueReplay(dbGroup, dbName, transactionId, restoreArg, engineType);
  task.workingName = WorkingName(dbName, dbGroup, trimmed);
  // The cut can leave a name that is no path name ("..-x" gives "..").
  if (!Utils::IsSafePathName(task.workingName)) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 1001, "Invalid DBGroup:DBName [%s:%s] passed.",
                                   dbGroup.c_str(), dbName.c_str());
  }

  for (size_t i = 0; i < jobs.size(); ++i) {
    WQMessageBase& job = jobs[i];
    LM_LOG(log, 3, "Fetch logs for job [%lld] AppGuid [%s]",
           static_cast<long long>(fetchfields::JobId(job)), fetchfields::AppGuid(job).c_str());
    const uint32_t flags = fetchfields::JobFlags(job, true);
    // The validation bits go into a copy: 0x101 with both flags set becomes 0x149 here, while the
    // job keeps 0x101. Extra bits in the job's own flags would stop SameJob from finding it, since
    // the loop below works the flags out without them.
    uint32_t validationFlags = flags;
    if (fetchfields::ValidationFlagB(job)) validationFlags |= 0x40;
    if (fetchfields::ValidationFlagA(job)) validationFlags |= 0x8;
    const bool validate = ShouldPerformExtentValidation(static_cast<int>(appType), validationFlags) &&
                          fetchfields::ExtentValidation(job);
    std::vector<Indexing::StreamLogRange> ranges;
    for (WQMessageBase& range : fetchfields::LogRanges(job)) {
      Indexing::StreamLogRange copy;
      // The list holds base-class messages, so the content is assigned to the base part of a new
      // StreamLogRange. It is copied, not moved, because the context still hands the request's job
      // list to the restore.
      static_cast<WQMessageBase&>(copy) = range;
      ranges.push_back(std::move(copy));
    }
    task.fetchQueue.emplace_back(fetchfields::JobId(job), flags, fetchfields::HubgroupId(job),
                                 i + 1 < jobs.size(), fetchfields::AppGuid(job), std::move(ranges),
                                 validate);
  }

  // The session serves here only to learn the server's guid and is released at once, so it is not
  // held during the restores.
  CTxNetwork* session = nullptr;
  std::string serverGuid;
  CZuError err = IndexServerSession(key, engineType, session, serverGuid);
  if (err.IsError()) return err;
  (void)Utils::DbToIdxSrvrSessionCache::Instance()->ReleaseSession(serverGuid, session);
  task.serverGuid = serverGuid;
  task.reconTaskId = fetchfields::ReconTaskId(request);
  err = AddNewFetchLogsTask(key, task);
  if (err.IsError()) return err.Push(FX_HERE);

  TXRestoreFiles restore;
  bool restoreOpen = false;
  bool taskStillOurs = true;
  int finalizeResult = 1;
  uint64_t currentJob = 0;
  RestoreJobsInfo_t context;
  context.jobs = &jobs;
  context.clientName = clientName;
  context.dbGroup = dbGroup;
  context.dbName = task.workingName;
  context.tolerateRestoreFailure = trimmed;
  context.restoreOptions = kRestoreOptions;
  context.fetchEnabled = true;
  context.appType = appType;

  // Pushes a job handed out to this thread; ours false when another
  // service took the database (the request then stops without a word).
  auto push = [&](const JobInfo_t& job, bool& ours) -> CZuError {
    ours = true;
    // An id of 0 means that the table had nothing to hand out, so callers can pass on the result
    // of a step without testing it first.
    if (job.jobId == 0) return CZuError::Success();
    CZuError pushed = PushLogsForPlayback(key, clientName, appType, dbGroup, task.workingName,
                                          engineType, job, serverGuid, taskStillOurs,
                                          task.reconTaskId, true);
    if (pushed.IsError()) return pushed.Push(FX_HERE);
    if (!taskStillOurs) {
      (void)RemoveTaskForDb(key, serverGuid, true);
      ours = false;
    }
    return CZuError::Success();
  };

  // The work runs in a lambda called on the spot, so that its early returns, good or bad, still
  // reach the closing steps below: finishing the restore, removing the task and telling the
  // server.
  CZuError result = [&]() -> CZuError {
    // Merged into a task whose job in playback went to a server process
    // that has gone: that job goes to the server now serving the database.
    JobInfo_t lostPush;
    TakeBackLostPush(key, serverGuid, lostPush);
    if (lostPush.jobId != 0) currentJob = lostPush.jobId;
    bool ours = true;
    CZuError step = push(lostPush, ours);
    if (step.IsError()) return step.Push(FX_HERE);
    if (!ours) return CZuError::Success();
    step = Utils::getMyHostName(clientName.c_str(), false, true, context.clientHostName);
    if (step.IsError()) return step.Push(FX_HERE);
    int preferSetting = 0;
    Utils::ConfigLoader loader;
    (void)loader.GetProperty(CONFIGID_PREFER_LOG_RESTORE, "", preferSetting);
    const uint32_t preferRestoreId = fetchfields::PreferRestoreId(request);
    context.preferRestore = preferSetting > 0 || preferRestoreId != 0;

    // The index moves on only at the end of the body, so a wait at the high water mark comes back
    // to the same job, after another look at the shutdown flag.
    for (size_t i = 0; i < jobs.size();) {
      if (IsShuttingDown())
        return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Service Shutdown detected!");
      // With a mark of 5, a ready queue of 5 waits and one of 4 goes on. The count includes a job
      // in playback and falls as playback-done notices come in. A task that has gone counts as 0,
      // so the loop does not wait for it.
      if (appType == kThrottledAppType &&
          getReadyToPushSize(key) >= getHighWaterMarkForActionLogRestore()) {
        LM_LOG(log, -1, "Highwater mark reached for restoring the action log files for db [%s:%s].",
               dbGroup.c_str(), task.workingName.c_str());
        (void)SleepUnlessShutdown(kThrottleStep);
        continue;
      }
      WQMessageBase& job = jobs[i];
      currentJob = fetchfields::JobId(job);
      // Must be worked out as at registration, second part included, or the table would not find
      // the job in its fetch queue.
      const uint32_t flags = fetchfields::JobFlags(job, true);
      bool jobFailed = false;
      std::string jobLogDir;
      step = RestoreActionLogs(context, restore, i, restoreOpen, jobFailed, finalizeResult,
                               jobLogDir, preferRestoreId);
      if (step.IsError()) {
        RecordUnrestoredJobs(context, restore, i);
        LM_LOG(log, -1, "Failed to restore the files");
        return step.Push(FX_HERE);
      }
      JobInfo_t jobToPush;
      step = AddReadyToPushJobToTask(key, jobToPush, serverGuid, currentJob, flags, taskStillOurs,
                                     jobFailed);
      if (step.IsError()) return step.Push(FX_HERE);
      // The order matters: the failed job sits in the ready queue and holds back other pushes
      // until the server has its notice, and only then is it dropped. The drop may release the
      // next job or, when none is left, end the task.
      if (jobFailed) {
        step = NotifyIndexServerOnFailure(dbGroup, dbName, engineType, serverGuid, currentJob,
                                          context.restoreFailureTolerated);
        if (step.IsError()) return step.Push(FX_HERE);
        FetchNextStep next;
        step = DropFailedJob(key, serverGuid, currentJob, flags, next);
        if (step.IsError()) {
          // DropFailedJob reports an error when the task is gone or has passed to another request,
          // so the closing steps must not send a failure notice for it.
          taskStillOurs = false;
          return step.Push(FX_HERE);
        }
        jobToPush = next.push;
        if (next.complete) {
          step = CompleteTask(next.task);
          if (step.IsError()) return step.Push(FX_HERE);
        }
      }
      step = push(jobToPush, ours);
      if (step.IsError()) return step.Push(FX_HERE);
      if (!ours) return CZuError::Success();
      ++i;
    }
    return CZuError::Success();
  }();

  if (restoreOpen) FinishRestore(context, restore, result);
  if (result.IsError()) {
    LM_LOG(log, -1, "Error [%s] occurred while trying to fetch and push logs for DB [%s]",
           result.AsString().c_str(), key.c_str());
    (void)RemoveTaskForDb(key, serverGuid, true);
    if (taskStillOurs) {
      CZuError notified = NotifyIndexServerOnFailure(dbGroup, dbName, engineType, serverGuid,
                                                     currentJob, false);
      if (notified.IsError())
        LM_LOG(log, -1, "Failed to send notification to Index Server that Reconstruction task has failed");
    }
    return result.Push(FX_HERE);
  }
  if (!taskStillOurs) return CZuError::Success();
  // EndRequest completes the task only if both queues are empty. If a job is still in playback or
  // waiting, the task stays and a later playback-done notice completes it. If the loop has
  // completed it already, EndRequest finds no task and next stays as it is.
  FetchNextStep next;
  (void)EndRequest(key, serverGuid, next);
  // A request without jobs rebuilt nothing: its task ends without a replay.
  if (next.complete && !jobs.empty()) return CompleteTask(next.task);
  return CZuError::Success();
}

}  // namespace I2
