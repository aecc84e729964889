// The archive job's set-up: the command line into options and the log
// backup object's arguments, the job-manager clients, the restart
// information, the index-operation flag word and the job's switches.
#include <cerrno>
#include <chrono>

#include "appmgr/data_mover.h"
#include "archive/archive_job.h"
#include "archive/archive_request.h"
#include "archive/index_server_session.h"
#include "foundation/long_path.h"
#include "indexutils/app_types.h"
#include "indexutils/config_loader.h"
#include "indexutils/hubvane_call_helper.h"
#include "indexutils/safe_names.h"
#include "jobclient/bkp_job_client.h"
#include "jobclient/job_ctrl_client.h"
#include "jobclient/pending_causes.h"
#include "runtime/clock.h"
#include "runtime/ev_debug.h"
#include "runtime/job_hooks.h"
#include "shipping/post_backup_logs_helper.h"

namespace I2 {

namespace {

// Shared by refused arguments and by failed client initialisation, so only the log lines tell
// those failures apart.
constexpr unsigned int kSetupArgumentCause = 0x0E0000CE;
constexpr uint32_t kRestartTag = Indexing::IndexingBackupRestartInformation::kTag;
constexpr int kCTreeEngine = 1;
constexpr auto kRetryPause = std::chrono::seconds(60);

}  // namespace

// Runs one request from start to end: tokens and argv are built first, SetUp prepares the job, and
// then either RestartRoad or RunPhases does the work. The choice rests on logsAlreadyBackedUp_,
// which DecideSwitches sets during SetUp, so it must not be read earlier.
CZuError Archiver::DoArchive(JobManager::ArchiveIndexParam& request) {
  const int64_t jobId = ArchiveRequest::JobId(request);
  EvDebugFileInstance logFile;
  EvDebug jobLog(&logFile);
  (void)jobLog.initialize(&logFile, EvDebug::getLogId("archiveIndex"), 0, false, "");
  ThLvlEvDebugFileInstance threadLog(&logFile);
  runtime::WorkingJobScope working(jobId);
  completionEventText_ = ArchiveRequest::JobOptions(request);
  TxLongPathHandler::setIsArchiveIndex(true);

  const std::string commandLine = ArchiveRequest::CommandLine(request);
  LM_LOG_JOB(logger_, 0, jobId,
             "Begin Archival of Remote Loose Files (if available) and Action Logs, Argv [%s]",
             LoggedCommandLine(commandLine).c_str());
  CStopWatch watch;
  watch.start();
  cmdTokens_ = CommandTokens(commandLine);
  cmdArgv_ = BuildArgv(cmdTokens_);

  CZuError result;
  {
    // The inner block destroys the job before argv is freed below. Its backup object was given
    // that array in SetUp and must not outlive it.
    ArchiveJob job(*this, request, watch);
    bool done = false;
    result = job.SetUp(done);
    if (!done) result = logsAlreadyBackedUp_ ? job.RestartRoad() : job.RunPhases();
  }
  deleteArgvCstyle(cmdArgv_);
  cmdArgv_ = nullptr;
  return result;
}

void Archiver::ParseArchiverCommandLineArgs(JobManager::ArchiveIndexParam& request) {
  ReadArchiverCommandLine(request);
}

// Works on the archiver's own state through a, which is how switches decided here reach DoArchive.
// jobId is the request's job; the job named on the command line is kept apart in parsedJobId.
ArchiveJob::ArchiveJob(Archiver& archiver, JobManager::ArchiveIndexParam& req, CStopWatch& w)
    : a(archiver),
      request(req),
      watch(w),
      log(archiver.logger_),
      jobId(ArchiveRequest::JobId(req)) {}

// The unique_ptr member catalog needs a complete type where it is destroyed, and this file has
// that type because SetUp constructs it.
ArchiveJob::~ArchiveJob() = default;

// Validates the request, decides the switches, connects the job clients and prepares the restart
// text, in that order, so that a bad request is turned away before it registers. done starts true,
// which makes every early return final: DoArchive passes the error on and runs no phase.
CZuError ArchiveJob::SetUp(bool& done) {
  done = true;
  ReadArchiveJobOptions(a.cmdTokens_, request, options);
  a.doIndexBackup_ = options.doIndexBackup;
  a.pseudoIndexSrvAppId_ = options.pseudoIndexSrvAppId;
  a.updateLastCheckpointTime_ = options.updateLastCheckpointTime;
  // Must be copied before DecideSwitches runs, which picks flag bits from it, and before the
  // catalog is built with it.
  a.sourceJobId_ = options.sourceJobId;
  clientName = ArchiveRequest::ClientName(request);

  if (ArchiveRequest::IsSilent(request)) backup.setSilent(true);
  // The count is one more than the number of tokens: five tokens pass 6. The array from BuildArgv
  // has to match that layout.
  const int parsed = backup.ParseArgs(static_cast<int>(a.cmdTokens_.size() + 1), a.cmdArgv_);
  if (parsed != 0) {
    LM_LOG_JOB(log, 0, jobId, "Error while backup object parsing Args, ret [%d]", parsed);
    RaiseEvent(kSetupArgumentCause);
    (void)Utils::NoParamSetPendingCause(jobId, 2, kSetupArgumentCause);
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Backup Object failed to Parse Args [%d]",
                                   parsed);
  }
  // Still needed further down, where both clients are initialised with args->jobToken.
  const plfsBackupArgs* args = backup.GetBackupArgs();
  backupLevel = args->backupType;
  parsedJobId = args->jobId;

  // The database group names the job-commit folder and, through the removal
  // of failed logs, a tree that is removed: only a plain name is taken.
  const std::string databaseGroup = ArchiveRequest::DatabaseGroup(request);
  if (!Utils::IsSafePathName(databaseGroup)) {
    LM_LOG_JOB(log, -1, jobId, "Refusing the database group [%s]: not a plain name",
               databaseGroup.c_str());
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Invalid database group [%s]",
                                   databaseGroup.c_str());
  }
  // The command line's "-j" job is the one that registers and whose token is
  // checked; everything the run records or removes belongs to the request's
  // job (field 2). A request whose two jobs differ (for a "-snaptape" job:
  // neither field 2 nor the snapshot job of field 3) would let one job's
  // token act on another: refused before anything is recorded.
  const bool sameJob = parsedJobId == jobId || (options.snapToTape && options.snapJobId != 0 &&
                                                parsedJobId == options.snapJobId);
  // Example: for request job 100 with snapshot job 90, a "-snaptape" command line may name 100 or
  // 90, and 80 is refused. Without "-snaptape" only 100 passes. The non-zero test keeps a missing
  // snapshot job from matching a command line whose job is 0.
  if (!sameJob) {
    LM_LOG_JOB(log, -1, jobId, "Refusing the request: its command line names job [%lld]",
               parsedJobId);
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                   "The command line's job [%lld] is not the request's job [%lld]",
                                   parsedJobId, static_cast<long long>(jobId));
  }
  // Relies on the options, backupLevel and sourceJobId_ filled in above, and comes before the
  // clients so that its refusal leaves nothing registered.
  CZuError switches = DecideSwitches();
  if (switches.IsError()) return switches.Push(FX_HERE);
  catalog = std::make_unique<CommitCatalogJobIfRequired>(
      request, static_cast<unsigned long>(a.sourceJobId_));

  // New clients are made only when the archiver holds neither. They are stored in the archiver,
  // not in this job, so they remain after the job object is destroyed.
  const bool ownClients = a.getBkpJobClientObj() == nullptr && a.getJobCtrlClientObj() == nullptr;
  if (ownClients) {
    a.ownBkpJobClient_ = new TXBkpJobClient();
    a.ownJobCtrlClient_ = new TXJobCtrlClient(0);
    bkp = a.ownBkpJobClient_;
    ctrl = a.ownJobCtrlClient_;
  } else {
    bkp = a.getBkpJobClientObj();
    ctrl = a.getJobCtrlClientObj();
    // Clients that were already there are not initialised here, so the backup object is told to
    // leave their registration in place too.
    backup.SetSkipJobUnregistration();
  }
  backup.setJobObject(bkp);
  backup.setJobControl(ctrl);

  TXPI_DataMover dataMover(&event);
  const char* centralServer = dataMover.getHubvanerHostName();
  if (centralServer == nullptr) {
    LM_LOG(log, 0, "[%lld] failed to get hubvaner name for datamover", parsedJobId);
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Failed to get Hubvaner name");
  }
  hostName = centralServer;
  LM_LOG(log, 0, "[%lld] got hubvaner name [%s] from Tamrix Registry", parsedJobId,
         hostName.c_str());

  if (ownClients) {
    LM_LOG(log, 0, "[%lld] going to initialize with jobmgr", parsedJobId);
    if (!bkp->init(hostName.c_str(), parsedJobId, 1, 2, false, args->jobToken)) {
      {
        // Registration refused (a wrong token): the event is logged only,
        // never recorded against a job the request could not prove.
        runtime::WorkingJobScope unproven(0);
        RaiseEvent(kSetupArgumentCause);
      }
      LM_LOG(log, 0, "[%lld] failed to init with JM", parsedJobId);
      return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Failed to initialize Job Client");
    }
    LM_LOG(log, 0, "[%lld] going to initialize with jobmgr control", parsedJobId);
    if (!ctrl->Init(parsedJobId, hostName.c_str(), backup.isSilent() ? 7 : 1, 2, true, true,
                    args->jobToken, clientName.c_str(), true)) {
      // By now bkp->init has accepted the token, so unlike the refusal above the cause may be
      // recorded against the job.
      RaiseEvent(kSetupArgumentCause);
      LM_LOG(log, 0, "[%lld] failed to init JM control object", parsedJobId);
      (void)bkp->setPendingCause(kSetupArgumentCause, {}, false, 300);
      (void)ctrl->finishedWorkWithoutExit(120000);
      return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Failed to initialize Job Client");
    }
  }
  // PauseBeforeRetry sleeps through this checker, so it gets the control client as soon as that is
  // ready.
  a.quitChecker_.SetJobCtrlClient(ctrl);

  restartInfo.initialize();
  restartInfo.setint64(1, 1, 0, kRestartTag, 0xcdcff2);
  restartInfo.setstring(3, 3, clientName, kRestartTag, 0x1a9c3);
  // Field 4 is 6 for a snapshot job and 2 otherwise. All fields have to be set before serialize,
  // because restartText is a copy that later changes to restartInfo do not reach.
  restartInfo.setint64(4, 7, options.snapshot ? 6 : 2, kRestartTag, 0xde732c);
  (void)restartInfo.serialize(restartText, false);

  // The call's own result is dropped, so the false set here stands whenever the call does not
  // write the flag.
  bool useDatabaseName = false;
  (void)Utils::HubvaneCallHelper::Instance(false)->UseAltDbName(databaseGroup, useDatabaseName,
                                                                true);
  a.useDatabaseName_ = useDatabaseName;

  done = false;
  return CZuError::Success();
}

// Builds the flag word first, then settles whether to wait for playback. The later steps override
// the earlier ones, so their order decides the outcome: silent, extent validation, configuration,
// engine type, copy index.
CZuError ArchiveJob::DecideSwitches() {
  if (options.snapshot) flags |= 0x1;
  if (backupLevel == 64) flags |= 0x8;
  if (ArchiveRequest::IsBlockLevel(request)) flags |= 0x40;
  if (a.sourceJobId_ != 0) flags |= 0x800;
  // Bits 0x800 and 0x100 exclude each other here: a source job wins over the sc option. A
  // block-level snapshot job with a source job gets 0x1 + 0x40 + 0x800 = 0x841, whether or not sc
  // is given.
  if (options.sc && a.sourceJobId_ == 0) flags |= 0x100;

  waitForPlayback = options.waitForPlayback;
  if (backup.isSilent()) waitForPlayback = false;
  // Needs the finished flag word, and follows the silent test so that a silent job which requires
  // validation still waits.
  if (ShouldPerformExtentValidation(ArchiveRequest::IdxAppType(request), flags)) {
    waitForPlayback = true;
    a.doHardCommit_ = true;
    a.doDataValidation_ = true;
  }
  // Decided before the configuration and engine checks, so switching the wait off below does not
  // take the job back off the restart road.
  if (waitForPlayback && ArchiveRequest::BackupReference(request) != 0)
    a.logsAlreadyBackedUp_ = true;
  std::vector<WQMessageBase>& servers = ArchiveRequest::IdxServers(request);
  if (waitForPlayback) {
    int setting = 0;
    (void)Utils::ConfigLoader().GetProperty("WAIT_FOR_PLAYBACK", "", setting);
    // setting starts at 0, so the wait survives only when the lookup delivers a non-zero value.
    if (setting == 0) {
      waitForPlayback = false;
      LM_LOG_JOB(log, 0, jobId, "Disabling wait for playback as regkey is present");
    } else if (!servers.empty()) {
      bool typesSet = false;
      const std::vector<int> types = ArchiveRequest::EngineTypes(servers.front(), typesSet);
      // Only the first type of the first server counts: {1, 3} keeps the wait, while {3, 1}, an
      // empty list or an unset one ends it. The empty test must precede front(), which is
      // undefined on an empty vector.
      if (!typesSet || types.empty() || types.front() != kCTreeEngine) {
        waitForPlayback = false;
        LM_LOG_JOB(log, 0, jobId,
                   "Disabling wait for playback as agent [%d] is not using CTree engine.",
                   ArchiveRequest::AppType(request));
      }
    }
  }
  int copyIndex = 0;
  (void)Utils::ConfigLoader().GetProperty("COPY_INDEX", "", copyIndex);
  // Takes both the request's field and a non-zero setting. It stands after the checks above
  // because copying needs the wait even where they have just disabled it.
  if (ArchiveRequest::HasCopyIndex(request) && copyIndex != 0) {
    a.copyIndex_ = true;
    waitForPlayback = true;
  }
  if (a.copyIndex_) LM_LOG(log, 0, "Index will be copied to PNP library");
  // The wait and every index operation talk to the first index-server
  // entry: without one the job is refused before it registers.
  if (waitForPlayback && servers.empty()) {
    LM_LOG_JOB(log, -1, jobId, "The request lists no index server for the database");
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                   "The request lists no index server for the database");
  }
  return CZuError::Success();
}

// The cast keeps the value for codes up to 0x7FFFFFFF, which includes kSetupArgumentCause; a
// larger one would reach MajorEvent as a negative number.
void ArchiveJob::RaiseEvent(unsigned int code, long long eventJobId) {
  event.MajorEvent(static_cast<int>(code), eventJobId, 0);
}

// A failure to set the mark is logged and goes no further, so callers cannot tell from this method
// whether it took effect. The mark is set on the request's job, not on parsedJobId.
void ArchiveJob::MarkHardIndexingFailure() {
  CZuError err = Utils::SetHardIndexingFailure(jobId);
  if (err.IsError())
    LM_LOG_JOB(log, 0, jobId, "Failed to set hard Indexing Failure, err [%s]",
               err.AsString().c_str());
}

void ArchiveJob::MarkBackupJobFailure() {
  CZuError err = Utils::SetBackupJobFailure(jobId);
  if (err.IsError())
    LM_LOG_JOB(log, 0, jobId, "Failed to set backup job Failure, err [%s]", err.AsString().c_str());
}

// Waits up to kRetryPause, 60 seconds, and hands back SleepUnlessQuit's answer, which a retry loop
// has to check before trying again. Call it only after SetUp has given quitChecker_ its control
// client.
bool ArchiveJob::PauseBeforeRetry() { return SleepUnlessQuit(a.quitChecker_, kRetryPause); }

}  // namespace I2
