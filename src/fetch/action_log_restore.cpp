// Bringing one job's action logs into the index cache: from the cache
// itself, copied from the storage server that holds them, made by the
// index-upgrade tool, or restored from media; a job in two archive files
// is fetched twice and its parts merged.
#include <signal.h>

#include <chrono>
#include <cinttypes>

#include "appmgr/base.h"
#include "appmgr/focus.h"
#include "backup/restore_files.h"
#include "common/logging.h"
#include "fetch/fetch_fields.h"
#include "fetch/log_fetcher.h"
#include "foundation/directory.h"
#include "jobclient/pending_causes.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/log_dir_consistency.h"
#include "network/host_names.h"
#include "runtime/process.h"
#include "shipping/post_backup_logs_helper.h"

namespace I2 {

namespace {

using ull = unsigned long long;
// Decides how missing logs are rebuilt: an archive file whose name contains this mark is restored
// from media, one without it goes through the index upgrade. The search is case-sensitive and
// matches anywhere in the name.
constexpr char kNewKindMark[] = "IdxLogs_V1";
// How long a tool told to end may take before it is killed.
constexpr int kToolEndSecs = 30;

// The index upgrade runs once per (application, level, cycle) unless the
// application's rule skips it.
bool SkipsCycleRule(uint32_t appType, const WQMessageBase& job) {
  // For these jobs RunIndexUpgrade neither consults nor records the cycle and passes the job's own
  // archive file to the tool, so the tool can run again for the same cycle.
  return appType == 80 ||
         (appType == 13 && fetchfields::JobLevel(job) == 1 && fetchfields::ScFlag(job) != 0);
}

}  // namespace

// Fetches the job's logs and, when the job names a source archive file, fetches that second part
// into its own directory and merges the first part into it. jobLogDir receives the first part's
// directory; the second one's path stays local. jobFailed is set here but not cleared, so it must
// be false on entry, or the second part is skipped.
CZuError LogFetcher::RestoreActionLogs(RestoreJobsInfo_t& context, TXRestoreFiles& restore,
                                       size_t index, bool& restoreOpen, bool& jobFailed,
                                       int& finalizeResult, std::string& jobLogDir,
                                       uint32_t preferRestoreId) {
  bool consistent = false;
  CZuError err = RestoreActionLogsInternal(context, restore, index, restoreOpen, jobFailed,
                                           finalizeResult, jobLogDir, preferRestoreId, false,
                                           consistent);
  if (err.IsError()) return err.Push(FX_HERE);
  const WQMessageBase& job = (*context.jobs)[index];
  // Without fetching, the cache is taken as it is: nothing is merged either.
  if (jobFailed || !context.fetchEnabled || fetchfields::SourceArchiveFileId(job) == 0)
    return CZuError::Success();
  // The job's second part: its directory is the one the push reads, so it
  // is the one that must hold both parts. Its own consistency says nothing
  // about the first part (a merge cut off earlier leaves it consistent with
  // its own streams only): the merge adds whatever of the first part it
  // still lacks, and finds nothing to do once a merge has finished.
  std::string secondDir;
  err = RestoreActionLogsInternal(context, restore, index, restoreOpen, jobFailed, finalizeResult,
                                  secondDir, preferRestoreId, true, consistent);
  if (err.IsError()) return err.Push(FX_HERE);
  // A tolerated media failure comes back as success with jobFailed set, so the flag has to be
  // tested as well as the error before the two directories are merged.
  if (jobFailed) return CZuError::Success();
  err = MergeLogsDirectories(jobLogDir + "/" + context.dbName, secondDir + "/" + context.dbName);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// Finds the directory of one part of the job and fills it if the cache check fails. Normally a
// copy from a remote data mover is tried first and a rebuild by upgrade or media restore second;
// with preferRestore the rebuild comes first and the copy is the fallback. The first source that
// succeeds ends the search. restoreOpen and restore are shared with the caller, so one restore
// session can serve several jobs.
CZuError LogFetcher::RestoreActionLogsInternal(RestoreJobsInfo_t& context,
                                               TXRestoreFiles& restore, size_t index,
                                               bool& restoreOpen, bool& jobFailed,
                                               int& finalizeResult, std::string& jobLogDir,
                                               uint32_t preferRestoreId, bool secondPart,
                                               bool& consistent) {
  Utils::DbgLogger log;
  WQMessageBase& job = (*context.jobs)[index];
  const uint64_t jobId = fetchfields::JobId(job);
  const uint32_t flags = fetchfields::JobFlags(job, secondPart);
  CZuError err = IndexDirManager::Instance()->GetJobLogDir(
      context.clientName, fetchfields::HubgroupId(job), context.dbGroup, jobId, jobLogDir, flags);
  if (err.IsError()) return err.Push(FX_HERE);
  if (!context.fetchEnabled) return CZuError::Success();
  // A job that carries log ranges leaves with just jobLogDir set: its directory is not checked,
  // removed or filled.
  if (!fetchfields::LogRanges(job).empty()) return CZuError::Success();

  const int64_t value = fetchfields::ConsistencyValue(job);
  CZuError check = Utils::isLogDirConsistent(jobLogDir, context.dbName, value, consistent);
  if (!check.IsError()) return CZuError::Success();

  const std::string dataMoverClient = fetchfields::DataMoverClient(job);
  const std::string dataMover =
      MangleHostName(fetchfields::DataMoverHost(job), dataMoverClient,
                     fetchfields::DataMoverNumber1(job), fetchfields::DataMoverNumber2(job));
  // A data mover with no client name, or with the client name of this request, does not count as
  // remote, so no copy is attempted from it.
  const bool remote = !dataMoverClient.empty() && dataMoverClient != context.clientName;
  // The directory is removed first so that leftovers of an earlier attempt cannot mix with the
  // copied logs. The copy must then pass the same consistency check as the cache, and failing it
  // counts as a failed copy.
  auto copyFromDataMover = [&]() -> CZuError {
    (void)CZuDirectory::Remove(jobLogDir, true, true);
    LM_LOG(log, 0, "Trying to download logs for job [%lld] DB [%s] from remote Dm [%s]",
           static_cast<long long>(jobId), context.dbName.c_str(), dataMover.c_str());
    CZuError copied = FetchLogsFromRemoteDataMover(dataMover, context.clientName, jobLogDir,
                                                   fetchfields::HubgroupId(job), jobId, flags,
                                                   context.dbGroup, context.dbName);
    if (copied.IsError()) return copied.Push(FX_HERE);
    copied = Utils::isLogDirConsistent(jobLogDir, context.dbName, value, consistent);
    if (copied.IsError()) return copied.Push(FX_HERE);
    return CZuError::Success();
  };

  if (remote && !context.preferRestore) {
    // The result replaces the cache check's error, so the reason logged below is the latest one:
    // the failed copy if one was tried, otherwise the failed cache check.
    check = copyFromDataMover();
    if (!check.IsError()) return CZuError::Success();
  }
  LM_LOG(log, 0, "Starting Index restore for job [%lld]. Reason [%s].",
         static_cast<long long>(jobId), check.AsString().c_str());
  (void)CZuDirectory::Remove(jobLogDir, true, true);

  if (fetchfields::ArchiveFileName(job).find(kNewKindMark) == std::string::npos) {
    err = RunIndexUpgrade(context, job);
  } else {
    err = RestoreFromMedia(context, restore, job, jobLogDir, secondPart, restoreOpen, jobFailed,
                           preferRestoreId);
  }
  if (!err.IsError()) return CZuError::Success();
  // On shutdown neither the fallback copy nor the finalize below is run, so restoreOpen can still
  // be true when this returns.
  if (IsShuttingDown()) return err.Push(FX_HERE);

  // With preferRestore set, the earlier copy was skipped, so this is the first attempt and not a
  // retry. If it fails too, its error replaces the rebuild's.
  if (context.preferRestore && remote) {
    CZuError copied = copyFromDataMover();
    if (!copied.IsError()) return CZuError::Success();
    err = copied;
  }
  // A failed job closes the shared restore session. Clearing restoreOpen makes the next media
  // restore call init again, and finalizeResult gives the caller the outcome of this finalize.
  if (restoreOpen) {
    finalizeResult = restore.finalize(0, 0);
    restoreOpen = false;
  }
  return err.Push(FX_HERE);
}

// Runs the createIndex tool for one archive file and waits for it to end. Under the cycle rule a
// single run stands for the whole (application, level, cycle), so the file passed may belong to
// another job of that cycle. A second job of the same cycle gets error 1001 without a launch.
CZuError LogFetcher::RunIndexUpgrade(RestoreJobsInfo_t& context, const WQMessageBase& job) {
  Utils::DbgLogger log;
  const std::vector<WQMessageBase>& jobs = *context.jobs;
  uint32_t afileId = fetchfields::ArchiveFileId(job);
  uint32_t hubgroupId = fetchfields::HubgroupId(job);
  if (!SkipsCycleRule(context.appType, job)) {
    const std::string appGuid = fetchfields::AppGuid(job);
    const int32_t level = fetchfields::JobLevel(job);
    const int32_t cycle = fetchfields::CycleNumber(job);
    // The subscript creates an empty list the first time an application and level are seen; the
    // reference lets the push below update the context itself.
    auto& cycles = context.upgradedCycles[{appGuid, level}];
    for (int32_t done : cycles) {
      if (done == cycle) {
        return FXErrorUtil::ErrorErrNo(
            FX_HERE, 1001,
            "Error: Index for this cycle is already upgraded but logs are not consistent for suclient [%s] aFile [%lld]",
            appGuid.c_str(), static_cast<long long>(afileId));
      }
    }
    // The cycle is recorded before the tool starts, so a launch or run that fails is not repeated
    // for later jobs using this context.
    cycles.push_back(cycle);
    // Archive-file ids are unsigned 32-bit: one above 2^31 is the largest.
    uint32_t largest = 0;
    // Picks the largest archive file id among the jobs of this cycle that lack the new-kind mark:
    // ids 7, 12 and 9 give 12. The job being fetched is itself in the list.
    for (const WQMessageBase& other : jobs) {
      if (fetchfields::ArchiveFileName(other).find(kNewKindMark) != std::string::npos ||
          fetchfields::AppGuid(other) != appGuid || fetchfields::JobLevel(other) != level ||
          fetchfields::CycleNumber(other) != cycle)
        continue;
      const uint32_t id = fetchfields::ArchiveFileId(other);
      if (id > largest) {
        largest = id;
        afileId = id;
        // The hubgroup must come from the same job as the id, since the tool is given both.
        hubgroupId = fetchfields::HubgroupId(other);
      }
    }
  }
  const std::string tool = TXPI_Base::getVelmorDirectory() + "/DataMover/createIndex";
  // An argument vector: no name of the request is ever split or parsed.
  const std::vector<std::string> argv = {tool,
                                         "-UpgradeV2ByAfile",
                                         "nothing",
                                         "-afileId",
                                         std::to_string(afileId),
                                         "-hgId",
                                         std::to_string(hubgroupId),
                                         "-cn",
                                         context.clientName,
                                         "-vm",
                                         TXPI_Focus::getFocus()};
  // This joined, quoted text is for the log line; the process is started from argv.
  std::string shown;
  for (const std::string& arg : argv) shown += (shown.empty() ? "" : " ") + ("\"" + arg + "\"");
  LM_LOG(log, 0, "Launching createIndex process with args [%s]", shown.c_str());
  TxProcess process;
  std::string message;
  // Zero from StartProcess means failure, the reverse of the exit code tested further down.
  if (process.StartProcess(argv, message, TxProcess::kQuiet) == 0) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Failed to start CreateIndex process");
  }
  int exitCode = -1;
  std::string error;
  // The tool has no time limit, but the service's shutdown ends it.
  while (!process.WaitForProcessToEnd(exitCode, error, 1)) {
    // A wait that returns false normally means the tool is still running. A negative process id is
    // treated as a failed upgrade, as the loop would otherwise keep waiting.
    if (process.GetProcessId() < 0)
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Upgrade of AFile failed");
    if (!IsShuttingDown()) continue;
    (void)process.Signal(SIGTERM);
    // The tool gets 30 seconds to end after SIGTERM before it is killed, and it is waited for
    // again after the kill, before the error is returned.
    if (!process.WaitForProcessToEnd(exitCode, error, kToolEndSecs)) {
      (void)process.Signal(SIGKILL);
      (void)process.WaitForProcessToEnd(exitCode, error, -1);
    }
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Service Shutdown detected!");
  }
  if (exitCode != 0) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Upgrade of AFile failed");
  return CZuError::Success();
}

// Restores one archive file into the database's directory below jobDir. The first use opens the
// restore session with init; later calls find restoreOpen set and reuse it. Each library step
// reports success as 1, and other results go through failedStep, which decides whether the failure
// is an error or is tolerated.
CZuError LogFetcher::RestoreFromMedia(RestoreJobsInfo_t& context, TXRestoreFiles& restore,
                                      const WQMessageBase& job, const std::string& jobDir,
                                      bool secondPart, bool& restoreOpen, bool& jobFailed,
                                      uint32_t preferRestoreId) {
  Utils::DbgLogger log;
  ArchiveFileId_t afile;
  afile.hubgroupId = fetchfields::HubgroupId(job);
  afile.archiveGroup = fetchfields::ArchiveFileSubId(job);
  // The second part differs in the archive file id alone; hubgroup and archive group are the same
  // for both parts.
  afile.archiveFileId =
      secondPart ? fetchfields::SourceArchiveFileId(job) : fetchfields::ArchiveFileId(job);
  const std::string restorePath = jobDir + "/" + context.dbName;
  LM_LOG(log, 6, "Log directory [%s] is not found in the data mover. Hence continue with log restore",
         jobDir.c_str());
  const bool tolerated = context.tolerateRestoreFailure || fetchfields::TolerateFailure(job);
  // Logs the failure, then either returns error 22 or, when the request or the job tolerates
  // failures, returns success and sets two flags: jobFailed for this job and
  // restoreFailureTolerated for the whole context, which FinishRestore reads.
  auto failedStep = [&](const char* logText, const char* errorText) -> CZuError {
    LM_LOG(log, -1, "%s", logText);
    if (!tolerated) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "%s", errorText);
    context.restoreFailureTolerated = true;
    jobFailed = true;
    return CZuError::Success();
  };
  if (!restoreOpen) {
    (void)restore.setFocusClientName(context.clientName);
    const int started = restore.init(context.clientHostName.c_str(), context.clientHostName.c_str(),
                                     "default", 0, 0, 0, fetchfields::JobAppId(job), 1, 2,
                                     preferRestoreId);
    if (started != 1) {
      CZuError err = failedStep("TXRestoreFiles::init() failed", "TXRestoreFiles::init() failed");
      if (err.IsError()) return err;
    }
    restoreOpen = true;
  }
  const char* paths[] = {restorePath.c_str()};
  const char* excludes[] = {"/nothing"};
  const int words[] = {5};
  if (restore.setRestoreParameters(paths, 1, excludes, words, 1,
                                   static_cast<unsigned int>(context.restoreOptions)) != 1) {
    CZuError err = failedStep("TXRestoreFiles::setRestoreParameters() failed ",
                              "TXRestoreFiles::setRestoreParameters() failed");
    if (err.IsError()) return err;
  }
  if (restore.restoreAllFiles(afile) != 1) {
    CZuError err = failedStep("TXRestoreFiles::restoreAllFiles() failed ",
                              "TXRestoreFiles::restoreAllFiles() failed");
    if (err.IsError()) return err;
  }
  // The wait belongs here because the caller may merge the restored directory as soon as this
  // method returns.
  if (restore.waitForCompletion() != 1) {
    CZuError err = failedStep("TXRestoreFiles::waitForCompletion() failed ",
                              "TXRestoreFiles::waitForCompletion() failed");
    if (err.IsError()) return err;
  }
  return CZuError::Success();
}

// Calls the shipping helper with a set of one server. The archive file lists and the connect flag
// are outputs the helper requires; they are dropped here, so the returned error alone tells the
// caller what happened.
CZuError LogFetcher::FetchLogsFromRemoteDataMover(const std::string& dataMover,
                                                  const std::string& clientName,
                                                  const std::string& jobLogDir,
                                                  uint32_t hubgroupId, uint64_t jobId,
                                                  uint32_t jobFlags, const std::string& dbGroup,
                                                  const std::string& dbName) {
  PostBackupLogsHelper helper;
  std::set<std::pair<std::string, int>> servers{{dataMover, 0}};
  std::vector<unsigned int> jobAfiles, validAfiles;
  bool connectFailed = false;
  CZuError err = helper.FetchLogsfromDataMovers(hubgroupId, jobId, jobFlags, dbGroup, jobLogDir,
                                                servers, jobAfiles, validAfiles, clientName,
                                                connectFailed, dbName.c_str(), false);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// Records the archive files of the jobs from index `from` to the end under the restore's job id:
// with five jobs and from = 3, jobs 3 and 4 are listed. If from is at or past the end, an empty
// list is still passed on.
void LogFetcher::RecordUnrestoredJobs(const RestoreJobsInfo_t& context,
                                      const TXRestoreFiles& restore, size_t from) {
  const std::vector<WQMessageBase>& jobs = *context.jobs;
  std::vector<ArchiveFileId_t> remaining;
  for (size_t k = from; k < jobs.size(); ++k) {
    // The braces fill ArchiveFileId_t by position, so hubgroup, archive group and file id must
    // stay in the order of its members.
    remaining.push_back({fetchfields::HubgroupId(jobs[k]), fetchfields::ArchiveFileSubId(jobs[k]),
                         fetchfields::ArchiveFileId(jobs[k])});
  }
  (void)Utils::SetIdxRestoreAfiles(restore.GetJobID(), remaining);
}

void LogFetcher::FinishRestore(const RestoreJobsInfo_t& context, TXRestoreFiles& restore,
                               CZuError& result) {
  // finalize stands first in the condition so that it runs even when failures are tolerated; the
  // flag merely excuses its result.
  if (restore.finalize(0, 0) == 1 || context.restoreFailureTolerated) return;
  Utils::DbgLogger log;
  LM_LOG(log, -1, "TXRestoreFiles::finalize() failed ");
  // An error already in result is kept, so the first cause is not hidden by the failed finalize.
  if (!result.IsError())
    result = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "TXRestoreFiles::finalize() failed ");
}

}  // namespace I2
