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
//
// The job (DoArchive: set-up in archive_setup.cpp, phases and the restart
// road in archive_phases.cpp, sharing the run's state ArchiveJob) reads the
// command line (archive_options.h) and registers its own job clients unless
// clients are lent. Refused before registration, with error 22 and nothing
// recorded: a database group that is not a plain name; a command line whose
// "-j" job (the one whose token registration checks) is not the request's
// job, nor for a "-snaptape" job its snapshot job; a wait for playback that
// stays on ("WAIT_FOR_PLAYBACK" read first) without an index-server entry.
// The event of a refused registration is logged, never recorded. The restart
// road, for logs already on media, first queues the job-commit sends still
// held, then runs the index operations. Pauses between attempts wait in
// one-second slices and end when the quit-flag checker says so. The thread
// runs under the job's runtime::WorkingJobScope, so its events are recorded
// against the job.
//
// Completion semaphore (request field 30): released once by the destructor,
// only when it still exists (never made again once its waiter removed it) and
// its name is "AIcompletedEvent" followed by letters, digits, "_", "-" or "."
// (200 characters at most). The virtual-machine road releases it also when it
// stops before the job.
//
// Remote file cache (remote_cache_backup.cpp), before the logs are collected
// when asked: the backup order and initialisation parameters are built from
// the request (indexclient/rfc_messages.h) and handed, with the job's command
// line, to IndexRemoteCacheClient (server type 101) on the mangled host name
// of the request's client. A failure of application types 137 and 78, index
// type 200118 or a virtual-machine job with a source job is logged and
// ignored. A job whose id does not fit the order's 32-bit job field is
// refused (error 22, a level 0 line) before anything is sent, whatever its
// application type.
//
// The virtual-machine road (vm_archive_request.cpp, index application types
// 200107 and 200108): 200107 goes to DoArchive as it is; otherwise a backup
// level and the central server's name are required, the job's remote file
// cache is backed up first (and not again by the job), and unless the level
// is 64 a backup-job client of the road's own (platform type 2) gets one
// media stream (IdxBackupStreamAllocator) or takes over the reservation
// request field 41 names, and a data pipeline (common/pipeline_utils.h) on it
// is lent to the archiver as its archive object, through which DoArchive
// writes "IdxLogs_V1". Pipeline and stream are held by an owner that
// releases them on every way out once the set-up was tried, a throw of the
// job included. A client whose registration was refused gets no
// stream; a reservation the request names is taken only when it is a live one
// of the job and token named, and released only when the pipeline took it.
//
// The previous cycle's carry-forward (hvx_file_view_logs.cpp, a synthetic
// full of a file-view job whose job record asks for it) asks the archive
// manager for the group of the job record's highest archive file
// (ArMgrClientAPI::getAfileInfo) and browses the subclient's index server
// (operation 11, the generate-index-logs configuration naming that archive
// file) with the archiver's quit-flag checker, so a silent server does not
// hold the job past a shutdown. The browse runs only when the server's form
// of the request from the browse client's resolve names the view
// "HVXFILEVIEW" (or names none); the answering server's name is the host the
// logs are then fetched from, kept only when its client part is the job's
// client.
//
// The index operations (index_operations.cpp, in the order above, the first
// failure ending them) talk to the index server of the first index-server
// entry and its first engine type (an entry without one is refused with error
// 22 before a session is asked for), each on a session borrowed for the step
// (index_server_session.h). The wait for playback (playback_wait.cpp) resends
// one "WaitForPlayback_<job>" browse request (index_requests.h) after each
// "not yet" answer run (20-second sleeps for the first six, then the
// configured one; 20 seconds when that is 0 or less) until a run ends without
// one; a message of another class fails the wait. Data validation
// (index_validation.cpp) and hard commit (hard_commit.cpp) share one answer
// wait (index_answer_wait.h); extent-validation failures record the failed
// components at the central server. The checkpoint (index_checkpoint.cpp,
// checkpoint_copy.cpp) refuses database names that are not plain names, locks
// the database at its index server (index_db_lock.cpp; the request's form is
// shared with the database collection, indexutils/idx_db_lock_messages.h),
// backs every regular file of IdxDb/1/<group>/<db> up into
// "IdxCheckPoint_<group>:<db>" through a second log backup object (asking the
// quit flag before each file, so a shutdown goes on to the unlock at once;
// its file list in Temp/_IndexCheckPoint_<job> is removed when the copy
// ends), resets the checkpoint marks of the database's ".dbInfo" when asked
// (indexutils/checkpoint_flags.h), unlocks on the same session and records
// the checkpoint at the central server (site.db checkpoint details, which the
// cleanup reads). Every wait of these steps sees the quit flag: sleeps and
// the hour-long lock answers in one-second slices, the other receives once
// per 120-second receive.
//
// Parts not named above: the hypervisor view of a virtual-machine child
// whose logs are missing (hypervisor_view.h), the catalog archive file and the
// catalog job commit (catalog_archive_file.h, catalog_job_commit.h), and the
// values the job's files share (archive_constants.h).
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
  // epoch seconds when "DEBUG_ARCHIVEINDEX_RENAME_BAD_LOGS" is set. A
  // directory whose logs are still to be delivered (held_job_logs.h
  // HasUndelivered) is kept as it is: error EBUSY.
  CZuError removeFailedLogs(std::string directory, uint64_t jobId, const std::string& backupSet);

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
