// BackupFilesInLogManager: the phase driver, the archive-index step, the
// registration with the job manager and the pool's work function.
#include <exception>
#include <string>

#include "appmgr/data_mover.h"
#include "appmgr/execute_sp.h"
#include "archive/archive_request.h"
#include "archive/archiver.h"
#include "common/secret_mask.h"
#include "filebackup/backup_files_job.h"
#include "filebackup/job_log.h"
#include "indexutils/config_loader.h"
#include "jobclient/pending_causes.h"

namespace I2 {

namespace {

// Carries one backup job from the worker's entry to its final report. doThreadedArchive owns the
// job object and calls DoArchive, which reads the arguments and restart string, registers the job
// and then enters the phases at the point the restart string names. RunArchiveIndexStep is the
// phase between backup and post-backup, and can send the job back to the backup phase. The steps
// share m_phase, the collect-file list, m_param and the two job clients. Those clients come from
// registerJob, so it has to succeed before any phase runs.
constexpr unsigned int kDriverJobFailedEvent = 0x0E0000CE;
constexpr unsigned int kPhaseFailedCause = 0x0E0000D0;
constexpr unsigned int kNoValidArchiveFiles = 0x4800006A;
constexpr int kMessageType = 300;
constexpr int kPlatformType = 2;
constexpr uint32_t kValidAfilesTag = 0x15FD34D1;
constexpr int kWorkFinishedWaitMs = 120000;

}  // namespace

// Takes over the job passed in and deletes it, so the caller must not use the pointer afterwards.
// Exceptions are caught here and EndAfterException is noexcept, so the delete is reached in either
// case. DoArchive's result is dropped.
void* BackupFilesInLogManager::doThreadedArchive(void* job) {
  auto* self = static_cast<BackupFilesInLogManager*>(job);
  if (self == nullptr) return nullptr;
  try {
    (void)self->DoArchive();
  } catch (const std::exception& e) {
    self->EndAfterException(e.what());
  } catch (...) {
    self->EndAfterException("an exception of unknown type");
  }
  // However the run ended, the job goes with its sweep-path locks, which
  // later jobs of those paths wait for.
  delete self;
  return nullptr;
}

void BackupFilesInLogManager::EndAfterException(const char* what) noexcept {
  const long long jobId = JobId();
  try {
    FB_LOG(-1, jobId, "The job ended by an exception [%s]: it failed", what);
    // Reports only while the job is still registered. An exception before registerJob, or after a
    // step has already ended the job's work, leaves just the log line, so the end is not reported
    // twice.
    if (m_jobCtrlClient != nullptr && m_jobCtrlClient->IsRegistered()) {
      (void)Utils::NoParamSetPendingCause(jobId, 2, kPhaseFailedCause);
      // The first argument gives the outcome: this file passes 2 where the job failed and 1 where
      // it succeeded.
      if (m_bkpJobClient != nullptr) (void)m_bkpJobClient->complete(2, 1, 0, 0);
      (void)m_jobCtrlClient->finishedWorkWithoutExit(kWorkFinishedWaitMs);
    }
  } catch (...) {
    FB_LOG(-1, jobId, "The failure of the job could not be reported");
  }
}

bool BackupFilesInLogManager::ArchiveIndexStepDone() const {
  // A single record that is not backed up, or is below the cleanup phase, means the step still has
  // to run.
  for (const DbLogsBkpCollectFileInfo& record : m_collectFileInfoList)
    if (!record.backupDone || record.phase < PHASE_CLEANUP) return false;
  // An empty list passes the loop untested, so it is answered with false here.
  return !m_collectFileInfoList.empty();
}

CZuError BackupFilesInLogManager::DoArchive() {
  const long long jobId = JobId();
  CZuError result = parseCmdArguments(m_backupObj);
  // A failure here returns before the job is registered, so no client exists yet to report it
  // through.
  if (result.IsError()) return result;
  setRestartString(ArchiveRequest::JobOptions(m_param));
  FB_LOG(0, jobId, "Restart string received from JM  [%s]", m_restartString.c_str());
  result = parseRestartString();
  // Failing to register returns at once: the phases and the closing report below both use the
  // clients made there.
  CZuError registered = registerJob();
  if (registered.IsError()) return registered;

  Phase reached = PHASE_START;
  bool fellBack = false;
  // m_phase may come from the restart string. The unsigned cast lets one comparison turn away
  // negative values too, as -1 becomes 4294967295. A job restarted at any phase up to cleanup
  // scans again; one already done does not.
  if (static_cast<uint32_t>(m_phase) <= PHASE_CLEANUP) {
    reached = PHASE_SCAN;
    result = DoScan();
    // Sweep paths with nothing new in them: no phase runs and the job is
    // complete (a periodic job with nothing to do has not failed).
    if (result.IsError() && m_scanFoundNothing && m_collectFileInfoList.empty()) {
      // Turning the error into success sends the run past the phases, which need a non-empty list,
      // to the branch at the end that completes the job.
      FB_LOG(0, jobId, "Nothing to back up [%s]", result.AsString().c_str());
      result = CZuError::Success();
    }
  }
  if (!result.IsError() && !m_collectFileInfoList.empty() &&
      static_cast<uint32_t>(m_phase) <= PHASE_DONE) {
    bool phasesEnd = false;
    // Enters at the restored phase and falls through the later ones: a job restarted at
    // PHASE_POST_BACKUP runs post-backup, cleanup and done, but neither backup nor archive index.
    // Each phase sets reached before its work, so after a failure reached names the phase that
    // failed.
    switch (m_phase) {
      case PHASE_START:
      case PHASE_SCAN:
      case PHASE_BACKUP:
        reached = PHASE_BACKUP;
        if (m_phase != PHASE_BACKUP) updateSweepPhase(false, PHASE_BACKUP);
        result = DoBackup();
        if (result.IsError()) break;
        [[fallthrough]];
      case PHASE_ARCHIVE_INDEX:
        // When every record is past the step, reached is left alone and control falls through to
        // post-backup. The same happens when m_skipInlineArchiveIndex is set, without the log
        // line.
        if (!m_skipInlineArchiveIndex && ArchiveIndexStepDone()) {
          FB_LOG(1, jobId, "Every collect file is at the cleanup phase: the archive-index step is done");
        } else if (!m_skipInlineArchiveIndex) {
          reached = PHASE_ARCHIVE_INDEX;
          if (m_phase != PHASE_ARCHIVE_INDEX) updateSweepPhase(false, PHASE_ARCHIVE_INDEX);
          // The flag decides whether to stop, not the result: falling back to the backup phase
          // returns success and yet must not go on to post-backup.
          result = RunArchiveIndexStep(phasesEnd, fellBack);
          if (phasesEnd) break;
        }
        [[fallthrough]];
      case PHASE_POST_BACKUP:
        reached = PHASE_POST_BACKUP;
        if (m_phase != PHASE_POST_BACKUP) updateSweepPhase(false, PHASE_POST_BACKUP);
        result = DoPostBackup();
        if (result.IsError()) break;
        [[fallthrough]];
      case PHASE_CLEANUP:
        reached = PHASE_CLEANUP;
        if (m_phase != PHASE_CLEANUP) updateSweepPhase(false, PHASE_CLEANUP);
        result = DoCleanup();
        if (result.IsError()) break;
        [[fallthrough]];
      case PHASE_DONE:
        // A sweep path whose work was left ends the job failed: the work
        // asked for is not done.
        result = LeftSweepPaths();
        if (result.IsError()) break;
        reached = PHASE_DONE;
        (void)m_bkpJobClient->complete(1, 1, 0, 0);
        break;
    }
  }
  // Records the phase reached if m_phase is still behind it, for example when the scan fails in a
  // new job. After a fall back this is left out, since it would overwrite the backup phase just
  // saved with the archive-index phase.
  if (m_phase < reached && reached != PHASE_DONE && !fellBack) updateSweepPhase(false, reached);

  if (result.IsError()) {
    FB_LOG(0, jobId, "Failed to backup, retcode [%s]", result.AsString().c_str());
    if (m_jobCtrlClient != nullptr && !m_jobCtrlClient->IsRegistered()) {
      // A step that failed already ended the job's work with its report.
      FB_LOG(1, jobId, "The job's failure was reported by the step that failed");
    } else {
      (void)Utils::NoParamSetPendingCause(jobId, 2, kPhaseFailedCause);
      (void)m_bkpJobClient->complete(2, 1, 0, 0);
    }
  } else if (m_collectFileInfoList.empty()) {
    // With an empty list the phases were not entered, so their own completion call did not run and
    // the job is completed here.
    FB_LOG(0, jobId, "No collect files to process. Mark phase as successful.");
    (void)m_bkpJobClient->complete(1, 1, 0, 0);
  }
  (void)unregisterJob();
  // Returns the outcome of the phases, not that of unregisterJob.
  return result;
}

// Has four endings. An unreadable reply or a failed archiver sets phasesEnd and returns an error;
// a reply without archive files sets both flags and returns success; otherwise both flags stay
// false and the phases go on.
CZuError BackupFilesInLogManager::RunArchiveIndexStep(bool& phasesEnd, bool& fellBack) {
  const long long jobId = JobId();
  phasesEnd = false;
  fellBack = false;
  // Both settings are written into m_param itself, so they stay there after this step.
  ArchiveRequest::SetSilent(m_param, 1);
  ArchiveRequest::SetCommandLine(m_param, ArchiveRequest::CommandLine(m_param) + " -logsonly");
  FB_LOG(3, jobId, "ArchiveIndex will be started with parameters [%s]",
         Utils::MaskSecrets(m_param.AsString()).c_str());
  Archiver archiver;
  (void)archiver.Initialize(m_quitFlagChecker);
  archiver.setBkpJobClient(m_bkpJobClient);
  archiver.setJobCtrlClient(m_jobCtrlClient);
  // Points into m_param: the reply is read straight into this record, which is how
  // ValidAfileIds(m_param) finds the list further down.
  WQMessageBase* record = ArchiveRequest::JobRecord(m_param, true);

  JobManager::ArchGetValidAfilesForBkpJobReq request;
  constexpr uint32_t kReq = JobManager::ArchGetValidAfilesForBkpJobReq::kTag;
  request.setint64(1, 1, static_cast<int32_t>(jobId), kReq, 0x9a9b8);
  request.setint64(2, 2, static_cast<int32_t>(ArchiveRequest::HubgroupId(m_param)), kReq, 0xabf829);
  std::string requestXml;
  std::string replyXml;
  (void)request.serialize(requestXml, false);
  const int called =
      App_ExecuteSP().executeStoredProcedure(kValidAfilesTag, requestXml, replyXml, nullptr);
  // When the call itself fails, both checks on the reply are passed over and the archiver runs
  // with m_param as it stands.
  if (called == 0) {
    if (record == nullptr || record->unserialize(replyXml) != 0) {
      FB_LOG(-1, jobId,
             "Invalid Response received, unserialization failed on response XML [%s] received "
             "from executing remote storedProcedure on TS DB [dbo.ArchGetValidAfilesForBkpJobXML "
             "'%s' Last error =[%s]",
             replyXml.c_str(), requestXml.c_str(), "XML Unserialization failed");
      *m_bkpJobClient << "Remote Stored procedure  dbo.ArchGetValidAfilesForBkpJobXML execution "
                         "on HubVaner failed, Unable to fetch DataMover and valid archive files "
                         "for the job.";
      (void)m_bkpJobClient->setPendingCauseAndCriticalEvent(kNoValidArchiveFiles, 0, false,
                                                            kMessageType, false, 0, 0, 0, 0);
      phasesEnd = true;
      return FXErrorUtil::ErrorErrNo(FX_HERE, 31,
                                     "Failed to get valid archivefiles and DM info for the job [%lld]",
                                     jobId);
    }
    FB_LOG(2, jobId, "Successfuly unserialized the response XML [%s]", replyXml.c_str());
    if (ArchiveRequest::ValidAfileIds(m_param).empty()) {
      *m_bkpJobClient << "Application error: Valid archive files for the job is empty";
      (void)m_bkpJobClient->setPendingCauseAndCriticalEvent(kNoValidArchiveFiles, 0, false,
                                                            kMessageType, false, 0, 0, 0, 0);
      FB_LOG(-1, jobId,
             "Failed to fetch valid archivefile list for job, setting restart string back to backup");
      // The phase goes back both for the job and for each collect file, so that a restart finds
      // them in agreement and begins at the backup phase.
      updateSweepPhase(true, PHASE_BACKUP);
      for (const DbLogsBkpCollectFileInfo& collectFile : m_collectFileInfoList)
        saveRestartInfo(collectFile, PHASE_BACKUP);
      phasesEnd = true;
      fellBack = true;
      return CZuError::Success();
    }
  }
  CZuError err = archiver.DoArchive(m_param);
  if (err.IsError()) {
    phasesEnd = true;
    return err;
  }
  // Runs only after the archiver has succeeded, and on the first record's handler alone, which
  // gathers the pieces of the others. A failure is logged without failing the step, as the archive
  // index is already done by then.
  if (!m_collectFileInfoList.empty() && m_collectFileInfoList.front().scanHandler != nullptr) {
    CZuError task = m_collectFileInfoList.front().scanHandler->postBackupTask();
    if (task.IsError())
      FB_LOG(-1, jobId, "Failed to perform postBackupTask [%s]", task.AsString().c_str());
  }
  return CZuError::Success();
}

CZuError BackupFilesInLogManager::registerJob() {
  const long long jobId = JobId();
  TXPI_DataMover dataMover(&m_event);
  const char* hostName = dataMover.getHubvanerHostName();
  if (hostName == nullptr || *hostName == '\0') {
    FB_LOG(-1, jobId, "[%lld] failed to get hubvaner name for datamover", jobId);
    // Each failing exit frees the argument list and sets the pointer to null, so nothing later can
    // free it again. On success the list is kept.
    deleteArgvCstyle(m_argv);
    m_argv = nullptr;
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Failed to get Hubvaner name");
  }
  plfsBackupArgs* args = m_backupObj->GetBackupArgs();
  const std::string host = hostName;
  FB_LOG(0, jobId, "[%lld] got hubvaner name [%s] from Tamrix Registry", args->jobId, host.c_str());
  // The object owns both clients through plain pointers. Deleting before each new one keeps a
  // repeated registration from leaking, and deleting null does nothing.
  delete m_bkpJobClient;
  m_bkpJobClient = new TXBkpJobClient();
  delete m_jobCtrlClient;
  m_jobCtrlClient = new TXJobCtrlClient(0);
  const std::string clientName = ArchiveRequest::ClientName(m_param);
  FB_LOG(0, jobId, "[%lld] going to initialize with jobmgr", jobId);
  // This client is initialized first because a failure of the control client below is reported
  // through it.
  if (!m_bkpJobClient->init(host.c_str(), args->jobId, 1, kPlatformType, false, args->jobToken)) {
    m_event.MajorEvent(static_cast<int>(kDriverJobFailedEvent), 0, 0);
    FB_LOG(-1, jobId, "[%lld] failed to init with JM", jobId);
    deleteArgvCstyle(m_argv);
    m_argv = nullptr;
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Failed to initialize Job Client");
  }
  FB_LOG(0, jobId, "Going to initialize with jobmgr control");
  if (!m_jobCtrlClient->Init(jobId, host.c_str(), m_backupObj->isSilent() ? 7 : 1, kPlatformType,
                             true, true, args->jobToken, clientName.c_str(), true)) {
    m_event.MajorEvent(static_cast<int>(kDriverJobFailedEvent), 0, 0);
    FB_LOG(-1, jobId, "[%lld] failed to init JM control object", jobId);
    (void)m_bkpJobClient->setPendingCause(kDriverJobFailedEvent, {}, false, kMessageType);
    (void)m_jobCtrlClient->finishedWorkWithoutExit(kWorkFinishedWaitMs);
    deleteArgvCstyle(m_argv);
    m_argv = nullptr;
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Failed to initialize Job Client");
  }
  // The checker gets the control client only once that is initialized; RunArchiveIndexStep later
  // hands the checker to the archiver.
  m_quitFlagChecker.SetJobCtrlClient(m_jobCtrlClient);
  return CZuError::Success();
}

CZuError BackupFilesInLogManager::unregisterJob() {
  m_backupObj->exitHere(m_exitCode, 0);
  // A step that failed may already have ended the job's work, and the test keeps that from being
  // done twice.
  if (m_jobCtrlClient != nullptr && m_jobCtrlClient->IsRegistered())
    (void)m_jobCtrlClient->finishedWorkWithoutExit(kWorkFinishedWaitMs);
  int preserve = 0;
  (void)Utils::ConfigLoader().GetProperty("AI_PRESERVE_COLLFILE", "", preserve);
  return CZuError::Success();
}

}  // namespace I2
