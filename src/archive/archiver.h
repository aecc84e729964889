// I2::Archiver: runs one archive-index job. After a backup job it brings the
// job's index logs into the job log directory (from the storage servers
// when they hold them), writes the collect file and the job-commit files,
// backs the logs up into the archive file "IdxLogs_V1", sends the
// job-commit files to the index servers, runs the index operations with the
// index server of the job's database and reports the outcome to the job
// manager. Built, initialised, run once (HandleArchiveRequest or DoArchive)
// and destroyed by its caller; destroying it releases the completion
// semaphore the request names.
//
// Ownership: the archiver owns its own job clients (made by DoArchive when
// none are lent, or by the checkpoint when it has none of its own) and the
// argument vector DoArchive builds (freed before DoArchive returns) or
// ConfigureIndexOperations builds (freed with the archiver); the archive
// object and lent job clients are the caller's and outlive the archiver.
// The request stays the caller's.
// Threads: one thread (the caller's) for the whole life; no locks. The
// quit-flag checker's flag is set by other threads and polled here.
// Failures: every way out of DoArchive returns a CZuError and, from the log
// backup object's initialisation on, hands an exit code to its exitHere;
// the destructor never throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/logging.h"
#include "common/quit_flag_checker.h"
#include "foundation/error.h"
#include "foundation/zu_string.h"
#include "indexclient/action_log_validator.h"
#include "messages/message_classes.h"

class CTxNetwork;
class EvEvent;
class TXArchive;
class TXBkpJobClient;
class TXJobCtrlClient;

namespace I2 {

struct ArchiveJob;
class ClBackupLogs;

// Frees an argument vector built by DoArchive: each entry up to the first
// null one, then the vector. A null vector: nothing.
void deleteArgvCstyle(char** argv);

class Archiver {
 public:
  Archiver();
  ~Archiver();
  Archiver(const Archiver&) = delete;
  Archiver& operator=(const Archiver&) = delete;

  // Keeps a copy of the checker. Success always.
  CZuError Initialize(const Utils::QuitFlagChecker_t& quitChecker);
  // The service's entry: index application types 200107 and 200108 go to
  // the virtual-machine road, everything else to DoArchive.
  CZuError HandleArchiveRequest(JobManager::ArchiveIndexParam& request);
  // The archive-index job of the request (writes request fields 24, 25,
  // 26 and 40 from the command line).
  CZuError DoArchive(JobManager::ArchiveIndexParam& request);
  // Reads the command line (field 13) into request fields 24, 25, 26, 40.
  void ParseArchiverCommandLineArgs(JobManager::ArchiveIndexParam& request);
  // Wait for playback, data validation, hard commit and index-database
  // checkpoint, each when enabled, in that order; the first failure ends it.
  CZuError DoIndexOperations(JobManager::ArchiveIndexParam& request,
                             Indexing::IndexingBackupRestartInformation& restartInfo,
                             int64_t subclientId, int64_t jobId, uint32_t flags,
                             uint64_t backupValue, bool waitForPlayback, int64_t indexedJobId);
  // Does nothing: no copy to another library is made.
  void CopyIndexForPNPLibrary(int64_t jobId, JobManager::ArchiveIndexParam& request);

  // What the job set-up decides for the index operations; DoArchive sets it
  // itself, a caller running the operations alone sets it here (the command
  // line is the one the checkpoint's backup object parses).
  struct IndexOperationSettings {
    std::string commandLine;
    bool dataValidation = false;
    bool hardCommit = false;
    bool indexBackup = false;
    bool updateLastCheckpointTime = false;
    uint32_t pseudoIndexSrvAppId = 0;
    bool useDatabaseName = false;
  };
  void ConfigureIndexOperations(const IndexOperationSettings& settings);

  // The job client in use: the archiver's own, else the lent one; null
  // when it has neither.
  TXBkpJobClient* JobClientInUse() const;
  // The database name the index server knows the job's database by: request
  // field 14 when useDatabaseName_, else the database group.
  std::string IndexDbName(const JobManager::ArchiveIndexParam& request) const;

  // The index operations, each on the index server of the job's database
  // (session borrowed from the session cache and given back).
  CZuError WaitForPlaybackDone(JobManager::ArchiveIndexParam& request, int64_t subclientId,
                               Indexing::IndexingBackupRestartInformation& restartInfo,
                               int64_t indexedJobId, uint32_t flags, std::string serverName,
                               uint64_t backupValue);
  CZuError DoIndexDataValidation(JobManager::ArchiveIndexParam& request, int64_t subclientId,
                                 int64_t jobId, uint32_t flags);
  CZuError HardCommitJobInIndex(JobManager::ArchiveIndexParam& request, int64_t jobId,
                                uint32_t flags);
  // The file-system quota check (quota_check.cpp): with the indexing
  // setting "ENABLE_ARCHIVE_INDEX_QUOTA_CHECK" on, asks the index server
  // for the size of the backup set of application appId and reports it to
  // the central server. Error 22 when it is over the quota and jobClient
  // failed the job, 1001 when failing it did not work; success otherwise,
  // every other trouble included (logged). event is not used.
  CZuError CheckFSQuotaLimit(JobManager::ArchiveIndexParam& request, int appId,
                             TXBkpJobClient* jobClient, EvEvent& event);
  // Always error 1014: no extent bitmap is made on this platform.
  CZuError FetchAndSetFSExtentBitmapInValidationReq(JobManager::ArchiveIndexParam& request,
                                                    int64_t subclientId, int64_t jobId,
                                                    Indexing::DataValidationReq& validation);
  CZuError DoIndexBackup(JobManager::ArchiveIndexParam& request);
  // The database files backed up into "IdxCheckPoint_<group>:<name>".
  CZuError CheckPointIndexDb(JobManager::ArchiveIndexParam& request, const std::string& dbPath);
  // <product temp>/_IndexCheckPoint_<jobId>, made (0755) when missing.
  CZuError GetTempDirForIndexBackup(std::string& dir, const std::string& clientName,
                                    int64_t jobId);
  // One lock or unlock exchange on session (the caller's, from the cache).
  CZuError SendLockDBReq(JobManager::ArchiveIndexParam& request, CTxNetwork* session);
  CZuError SendUnLockDBReq(JobManager::ArchiveIndexParam& request, CTxNetwork* session);
  // Removes the job log directory, or renames it aside with "_BAD_" and the
  // epoch seconds when "DEBUG_ARCHIVEINDEX_RENAME_BAD_LOGS" is set.
  CZuError removeFailedLogs(std::string directory, uint64_t jobId);

  // The previous cycle's carry-forward of a synthetic full of a file-view
  // job (hvx_file_view_logs.cpp): asks the index side, through a browse in
  // the file view, to generate job jobId's logs from the highest archive
  // file of the job record's list (application id of backup). generated:
  // the index side carried them forward; storageServer: the mangled name
  // of the storage server that answered (empty before it did). Error 22
  // with the reason; success with generated false when there is nothing to
  // carry forward. The browse gives up when the quit flag says so.
  CZuError GenerateLogsForHVX(ClBackupLogs& backup, uint64_t jobId,
                              JobManager::ArchiveIndexParam& request, bool& generated,
                              std::string& storageServer);

  TXBkpJobClient* getBkpJobClientObj() { return bkpJobClient_; }
  TXJobCtrlClient* getJobCtrlClientObj() { return jobCtrlClient_; }
  void setBkpJobClient(TXBkpJobClient* client) { bkpJobClient_ = client; }
  void setJobCtrlClient(TXJobCtrlClient* client) { jobCtrlClient_ = client; }
  void setArchiveObject(TXArchive* archive) {
    archive_ = archive;
    useArchive_ = archive != nullptr;
  }
  void setSkipRFCArchiving(bool skip) { skipRFCArchiving_ = skip; }

 private:
  friend struct ArchiveJob;

  // The virtual-machine road (vm_archive_request.cpp): the remote file
  // cache, then DoArchive through a data pipeline on a stream of the job's
  // own; returns the first error met.
  CZuError HandleHVXArchiveRequest(JobManager::ArchiveIndexParam& request);

  Utils::DbgLogger logger_;
  Utils::QuitFlagChecker_t quitChecker_;
  ActionLogValidator logValidator_;
  TXArchive* archive_ = nullptr;  // lent
  bool useArchive_ = false;
  std::string completionEventText_;
  TXBkpJobClient* bkpJobClient_ = nullptr;       // lent
  TXJobCtrlClient* jobCtrlClient_ = nullptr;     // lent
  TXBkpJobClient* ownBkpJobClient_ = nullptr;    // owned, made with ownJobCtrlClient_
  TXJobCtrlClient* ownJobCtrlClient_ = nullptr;  // owned
  std::vector<CZuString> cmdTokens_;
  char** cmdArgv_ = nullptr;  // owned; freed by DoArchive on every way out
  bool doIndexBackup_ = false;
  uint32_t pseudoIndexSrvAppId_ = 0;
  bool updateLastCheckpointTime_ = false;
  bool useDatabaseName_ = false;
  bool doHardCommit_ = false;
  bool doDataValidation_ = false;
  bool logsAlreadyBackedUp_ = false;
  int64_t sourceJobId_ = 0;
  bool copyIndex_ = false;
  bool skipRFCArchiving_ = false;
};

// The remote file cache backup of a job (remote_cache_backup.cpp), through
// the "RemoteFileCacheServer" of the request's client: error 22 "Apptype not
// set archive index param" without request field 16; success when the step
// does not apply, when the backup succeeded, or when it failed for an
// application type whose failures are ignored; otherwise the error. Nothing
// is retried here. The wait for the server's outcome also ends when quit
// says so.
CZuError BackupRemoteIndexCacheFiles(JobManager::ArchiveIndexParam& request,
                                     const Utils::QuitFlagChecker_t& quit = {});

}  // namespace I2
