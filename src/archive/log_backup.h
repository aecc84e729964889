// I2::ClBackupLogs: the log backup object. It parses a log-backup command
// line into the backup framework's arguments, backs one collect file up into
// an archive file through the base, closes the archive file and the data
// pipeline, and reports the phase or job result to the job manager without
// ending the process.
//
// Ownership: the external archive object given to Initialize and the job
// clients handed to the base are lent and never deleted here. Threads: one
// object per job, used by the one thread that runs it; no locks. Failures:
// int results as each operation states; everything is logged.
//
// Its command line: job id and reference time read as 64-bit decimals, the
// job token kept to 64 characters and always terminated. exitHere reports
// phase completion or failure, job failure or nothing (silent, told to quit,
// or no job clients), and finishes the job's work at the job manager unless
// unregistration is skipped or a notice was refused.
#pragma once

#include <string>

#include "backup/backup_base.h"
#include "common/logging.h"
#include "jobclient/bkp_job_client.h"

namespace I2 {

class ClBackupLogs : public ClBackupBase {
 public:
  ClBackupLogs() = default;
  ~ClBackupLogs() = default;

  using ClBackupBase::DoBackup;
  using ClBackupBase::exitHere;
  using ClBackupBase::Initialize;

  // 0 on success, -1 on failure.
  int parse_plfs_bkargs(int argc, char** argv) override;
  // Keeps archive; with useExternalArchive stamps the job id and backup type
  // on it and hands it to the base; then the base's Initialize.
  int Initialize(initArgs_t* args, initRet_t* ret, bool flag, TXBkpJobClient* jobClient,
                 bool useExternalArchive, TXArchive* archive);
  // Backs the collect file up through the base; 0 = success.
  virtual int DoBackup(const std::string& collectFile);
  // 0 when everything closed; 1 when the archive file could not be closed or
  // the job manager asked the job to quit.
  int Close(int exitCode) override;
  // Ends the backup: closes, reports to the job manager, finishes the job's
  // work (exit codes 0 success, 1 phase failure, 2 job failure, 5 hard
  // indexing failure).
  void exitHere(int exitCode, int restartPhase);
  bool sendJobComplete(TXJobStatus status, TXJobStatusFor statusFor);
  bool checkJobQuitFlag();
  bool jobFinishedWorkWithoutExit();
  bool errorsTolerated() override { return false; }
  void PrintLogBackupArgs() { logBackupArgs(); }

  plfsBackupArgs* GetBackupArgs() { return &backupArgs_; }
  bool DidPhaseComplete() const { return phaseCompleted_; }
  bool GetEnableQuotaManagement() const { return quotaManagement_; }
  bool GetEnableEndUserErase() const { return endUserErase_; }
  void SetSkipJobUnregistration() { skipUnregistration_ = true; }
  bool IsSkipJobUnregistration() const { return skipUnregistration_; }

 private:
  Utils::DbgLogger logger_;
  bool autoCommit_ = false;
  bool quotaManagement_ = false;
  bool endUserErase_ = false;
  bool phaseCompleted_ = false;
  TXArchive* lentArchive_ = nullptr;
  bool archiveFileClosed_ = false;
  bool skipUnregistration_ = false;
  bool useExternalArchive_ = false;
};

}  // namespace I2
