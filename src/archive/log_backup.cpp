/*
 * Takes a log backup from its command line to the result reported at the job manager. The options
 * land in backupArgs_, which the later steps read: Initialize and DoBackup stamp a lent archive
 * from it, and exitHere picks its notice by it, so parsing has to come first. An external archive
 * is closed with CloseArchiveFile and let go, because it is lent; otherwise Close ends the
 * pipeline and deletes the archive object. exitHere runs Close unless the archive file is already
 * closed, and lets its result change the exit code before reporting.
 */
#include "archive/log_backup.h"

#include <cstdlib>
#include <cstring>

#include "appmgr/focus.h"
#include "archive/decimal.h"
#include "jobclient/job_ctrl_client.h"

namespace I2 {

namespace {

constexpr size_t kAppIdArgMax = 127;
// Taken from the declared size of jobToken, less one for the terminator, so the copy in the parser
// follows a change of the array.
constexpr size_t kTokenChars = sizeof(plfsBackupArgs::jobToken) - 1;

// Installation id, ':', application id (see parse_plfs_bkargs).
void ParseAppIdArg(const std::string& value, plfsBackupArgs& args) {
  size_t start = value.find_first_not_of(':');
  if (start == std::string::npos) return;
  const size_t colon = value.find(':', start);
  // Without a further colon the position is npos and the count becomes very large; substr cuts it
  // at the end of the string, so the whole rest is the installation id.
  const std::string installation = value.substr(start, colon - start);
  if (!installation.empty()) args.hubGroupId = std::atoi(installation.c_str());
  if (colon == std::string::npos) return;
  const std::string app = value.substr(colon + 1);
  if (!app.empty()) args.appId = std::atoi(app.c_str());
}

}  // namespace

int ClBackupLogs::parse_plfs_bkargs(int argc, char** argv) {
  TXPI_Focus::setFocusClientNameFromArgs(argc, argv);
  if (argc <= 1 || argv == nullptr) return -1;
  plfsBackupArgs& args = backupArgs_;
  // Starts at 1 to pass over the program name. A null token reads as an empty string, and a token
  // that matches no option is passed over without an error.
  for (int i = 1; i < argc; ++i) {
    const char* token = argv[i] != nullptr ? argv[i] : "";
    const bool hasValue = i + 1 < argc && argv[i + 1] != nullptr;
    auto is = [token](const char* option) { return std::strcmp(token, option) == 0; };
    if (is("?") || is("-help")) return -1;
    // These options share one check for their value, and a missing or null value fails the parse.
    // The ++i uses the value up, so a value that looks like an option is not read again as one.
    if (is("-t") || is("-a") || is("-j") || is("-jt") || is("-r") || is("-afiletype")) {
      if (!hasValue) return -1;
      const char* value = argv[++i];
      if (is("-t")) {
        args.backupType = static_cast<uint32_t>(std::atoi(value));
      } else if (is("-a")) {
        // The length is tested before anything is parsed: 127 characters pass, 128 fail the whole
        // command line.
        if (std::strlen(value) > kAppIdArgMax) {
          LM_LOG(logger_, 1, "app id arg too long for buffer");
          return -1;
        }
        ParseAppIdArg(value, args);
      } else if (is("-j")) {
        args.jobId = ParseDecimal64(value);
      } else if (is("-jt")) {
        // strncpy writes no terminator when the value fills the count, so the last byte is set by
        // hand. A longer token is cut, not refused.
        std::strncpy(args.jobToken, value, kTokenChars);
        args.jobToken[kTokenChars] = '\0';
      } else if (is("-r")) {
        args.backupRefTime = static_cast<long>(ParseDecimal64(value));
        LM_LOG(logger_, 1, "Received backupRefTime %ld", args.backupRefTime);
      } else {
        args.aFileType = static_cast<uint32_t>(std::atoi(value));
        LM_LOG(logger_, 1, "Received aFileType %u", args.aFileType);
      }
    } else if (is("-silent")) {
      args.silent = true;
      LM_LOG(logger_, 1, "Received -silent flag");
    } else if (is("-autocommit")) {
      LM_LOG(logger_, 1, "Received autocommit");
      autoCommit_ = true;
    } else if (is("-quotamgmt")) {
      LM_LOG(logger_, 1, "Received quotamgmt");
      quotaManagement_ = true;
    } else if (is("-endusererase")) {
      LM_LOG(logger_, 1, "Received endusererase");
      endUserErase_ = true;
    }
  }
  LM_LOG(logger_, 1, "args parsed: backupType=%d, hubGroupId=%d, appId=%d, jobId=%lld, backupReftime=%ld",
         static_cast<int>(args.backupType), args.hubGroupId, args.appId, args.jobId,
         args.backupRefTime);
  // No option is mandatory: a command line without -j or -t also gets here, and those fields keep
  // the values they had before the call.
  return 0;
}

int ClBackupLogs::Initialize(initArgs_t* args, initRet_t* ret, bool flag, TXBkpJobClient*,
                             bool useExternalArchive, TXArchive* archive) {
  // Kept even when useExternalArchive is false; DoBackup tests both members before it stamps the
  // archive.
  lentArchive_ = archive;
  useExternalArchive_ = useExternalArchive;
  if (useExternalArchive_ && archive != nullptr) {
    archive->SetJobID(backupArgs_.jobId);
    archive->SetBackupLevel(static_cast<int>(backupArgs_.backupType));
    setExternalArchiveObject(archive);
  }
  return Initialize(args, ret, flag);
}

int ClBackupLogs::DoBackup(const std::string& collectFile) {
  if (useExternalArchive_ && lentArchive_ != nullptr) {
    // backupArgs_ can be changed through GetBackupArgs after Initialize, so the stamps are set
    // again from its current values just before the backup.
    lentArchive_->SetJobID(backupArgs_.jobId);
    lentArchive_->SetBackupLevel(static_cast<int>(backupArgs_.backupType));
  }
  int result = ClBackupBase::DoBackup(collectFile.c_str(), false);
  if (useExternalArchive_) {
    // A file that cannot be closed is not on media: the backup fails.
    if (result == 0 && archive_ != nullptr) result = archive_->CloseArchiveFile();
    // Let go after success and failure alike, without a delete, since the object belongs to the
    // caller. With both pointers cleared, a later Close or exitHere does not touch it through the
    // base.
    archive_ = nullptr;
    setExternalArchiveObject(nullptr);
  }
  return result;
}

int ClBackupLogs::Close(int exitCode) {
  int result = 0;
  CloseInput();
  // results_ and returnData_ are owned here. Each is deleted and set to null, so a second Close
  // passes over them. A failed closeFile is logged and does not change the result.
  if (results_ != nullptr) {
    LM_LOG_JOB(logger_, 0, backupArgs_.jobId, " going to buResults.closeFile");
    if (results_->closeFile() != 0)
      LM_LOG_JOB(logger_, 0, backupArgs_.jobId, " buResults.closeFile failed");
    results_->cleanUp(nullptr);
    delete results_;
    results_ = nullptr;
  }
  if (returnData_ != nullptr) {
    returnData_->end(0);
    delete returnData_;
    returnData_ = nullptr;
  }
  fileBackup_ = nullptr;
  if (archive_ != nullptr && !useExternalArchive_) {
    // A quit overrides the caller's code: exitCode 1 skips closeAfile below, and backupState_ 0
    // goes out with the pipeline close.
    if (checkJobQuitFlag()) {
      LM_LOG_JOB(logger_, 0, backupArgs_.jobId, "received job control msg");
      backupState_ = 0;
      result = 1;
      exitCode = 1;
    }
    if (exitCode == 0) {
      LM_LOG_JOB(logger_, 0, backupArgs_.jobId, "Closing archive file ");
      CloseAfileArgs_t args;
      args.status = 0;
      const int closed = archive_->closeAfile(&args, nullptr);
      if (closed != 0) {
        LM_LOG_JOB(logger_, 0, backupArgs_.jobId, "failed archive->closeAfile [%d].", closed);
        result = 1;
        backupState_ = 0;
      } else {
        // Set only after closeAfile returned 0; exitHere reads it to avoid closing a second time.
        archiveFileClosed_ = true;
      }
    }
    LM_LOG_JOB(logger_, 0, backupArgs_.jobId, "Closing pipeline.");
    LM_LOG_JOB(logger_, 0, backupArgs_.jobId, " Sending PL_LAST to tail.");
    // The pipeline goes down after the archive file and before the delete, because the call runs
    // through archive_. By now backupState_ is settled: a quit or a failed closeAfile has made it
    // 0.
    ClosePipelineArgs_t pipeline;
    pipeline.messageCode = 4;
    pipeline.backupState = backupState_;
    LM_LOG_JOB(logger_, 0, backupArgs_.jobId, " backupState(1=good) = %ld, closePlArgs.backupState = %ld",
               static_cast<long>(backupState_), static_cast<long>(pipeline.backupState));
    archive_->closePipeline(&pipeline, nullptr);
    LM_LOG_JOB(logger_, 0, backupArgs_.jobId, " back from closePipeline");
    delete archive_;
    archive_ = nullptr;
  }
  return result;
}

// Closes first, then settles the exit code, then reports. For example, exit code 0 with a failed
// closeAfile gets 1 from Close and is reported as a phase failure, not a completion. Code 5
// becomes 2, a job failure, with -autocommit, and 1 without it.
void ClBackupLogs::exitHere(int exitCode, int restartPhase) {
  const long long jobId = backupArgs_.jobId;
  LM_LOG_JOB(logger_, 2, jobId, "exitHere(%d, %d)", exitCode, restartPhase);
  bool unregister = !IsSkipJobUnregistration();
  if (!archiveFileClosed_) {
    const int closed = Close(convertExitCode(exitCode));
    if (closed != 0) exitCode = closed;
  }
  // DoBackup clears archive_ for an external archive and Close does so otherwise, so this acts
  // when a lent archive was handed over but no backup ran. It is closed and let go, not deleted.
  if (lentArchive_ != nullptr && archive_ != nullptr) {
    archive_->CloseArchiveFile();
    archive_ = nullptr;
  }
  if (exitCode == 5) {
    if (autoCommit_) {
      LM_LOG_JOB(logger_, -1, jobId,
                 "[%lld] Marking auto-committed job as failed due to hard indexing failure.",
                 jobId);
      exitCode = 2;
    } else {
      exitCode = 1;
    }
  }
  if (jobCtrlClient_ == nullptr || bkpJobClient_ == nullptr) return;

  if (exitCode == 1) {
    if (checkJobQuitFlag()) {
      // Told to quit: no notice.
    } else if (backupArgs_.silent) {
      LM_LOG_JOB(logger_, -1, jobId, "[%lld] Skip notification of Job Manager of phase failure.",
                 jobId);
    } else {
      LM_LOG_JOB(logger_, -1, jobId, "[%lld] Notifying Job Manager of phase failure.", jobId);
      bool notified = false;
      if (restartPhase != 0) {
        LM_LOG_JOB(logger_, -1, jobId, "[%lld] Restarting in phase %d", jobId, restartPhase);
        notified = bkpJobClient_->complete(2, 1, restartPhase, 0);
      } else {
        notified = bkpJobClient_->complete(2, 1, 0, 0);
      }
      if (!notified) {
        LM_LOG_JOB(logger_, -1, jobId, "[%lld] failed to notify jm of phase failure", jobId);
        unregister = false;
      }
      LM_LOG_JOB(logger_, -1, jobId, "[%lld] back from notifying Job Manager of phase failure.",
                 jobId);
    }
  } else if (exitCode == 2) {
    LM_LOG_JOB(logger_, -1, jobId, "[%lld] Notifying Job Manager of job failure.", jobId);
    if (!sendJobComplete(2, 2)) {
      unregister = false;
      LM_LOG_JOB(logger_, -1, jobId, "[%lld] failed to notify jm of job failure", jobId);
    }
  } else if (checkJobQuitFlag()) {
    LM_LOG_JOB(logger_, -1, jobId, "Job Manager told us to quit!");
  } else if (backupArgs_.silent) {
    LM_LOG_JOB(logger_, -1, jobId, "Silent mode is set!");
    // Silent mode counts as completed although nothing is sent, so DidPhaseComplete returns true.
    phaseCompleted_ = true;
  } else {
    // Backup types 64 and 128 leave the job's reference time alone. For the others it is set
    // before the completion notice; a failure here or in updateInfo is logged and the phase is
    // still reported complete.
    if (backupArgs_.backupType != 64 && backupArgs_.backupType != 128 &&
        !bkpJobClient_->setReferenceTime(backupArgs_.backupRefTime)) {
      LM_LOG_JOB(logger_, -1, jobId, "Failed to set reference time on job object");
    }
    if (!bkpJobClient_->updateInfo(false, nullptr)) {
      LM_LOG_JOB(logger_, -1, jobId, "Failed to update reference time");
    } else {
      LM_LOG_JOB(logger_, -1, jobId, "Updated Reference time Successfully");
    }
    if (!bkpJobClient_->complete(1, 1, 0, 0)) {
      unregister = false;
      LM_LOG_JOB(logger_, -1, jobId, "Failed to notify jm of phase completion");
    } else {
      LM_LOG_JOB(logger_, -1, jobId, "Successfully Notified JM of Phase completion");
      phaseCompleted_ = true;
    }
  }
  if (returnData_ != nullptr) {
    delete returnData_;
    returnData_ = nullptr;
  }
  if (unregister) jobFinishedWorkWithoutExit();
}

bool ClBackupLogs::sendJobComplete(TXJobStatus, TXJobStatusFor) {
  if (backupArgs_.silent) return false;
  return bkpJobClient_ != nullptr && bkpJobClient_->complete(2, 2, 0, 0);
}

// A missing client reads as not told to quit, so callers such as Close need no null check of their
// own.
bool ClBackupLogs::checkJobQuitFlag() {
  return jobCtrlClient_ != nullptr && jobCtrlClient_->checkQuitFlag();
}

bool ClBackupLogs::jobFinishedWorkWithoutExit() {
  if (jobCtrlClient_ != nullptr) jobCtrlClient_->finishedWorkWithoutExit(120000);
  return true;
}

}  // namespace I2
