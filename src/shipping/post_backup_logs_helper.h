// PostBackupLogsHelper: the work on a job's log directory after its backup
// streams are done. It writes the job's collect file ("collect_file.txt",
// one logged file per line) and one job-commit file per database folder
// (job_commit_file.h), and ships the job-commit files to the log managers of
// the database's index servers through the upload queues.
//
// Layout it walks (indexutils/log_dir_path.h):
//   <job log dir>/<database>/<stream>/<second>/<third>/<log files>
// A stream folder holds its directory information, a component folder its
// commit file (indexutils/stream_file_lockers.h); a job log directory may
// also hold temporary archive-file lists (TEMP_AFILES_FOR_STREAM_PREFIX).
//
// Ownership: a plain object made per job step by its user; it owns nothing
// beyond its logger and validator. The upload handler is not owned.
// Threads: one thread at a time per object; the collect walk checks the
// logs of a component on a few threads of its own, joined before it goes
// on (indexclient/action_log_validator.h). It holds no lock of its own
// (the stream files are read under their folder locks; the upload handler
// takes its own). Lock order: none here.
// Failures: the first failure ends an operation, returned with this
// helper's locations added; texts and codes below and in the .cpp files.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/idx_app_type.h"
#include "common/logging.h"
#include "common/quit_flag_checker.h"
#include "foundation/error.h"
#include "indexclient/action_log_validator.h"
#include "messages/message_classes.h"
#include "shipping/held_job_commits.h"

class CZuFile;

namespace I2 {

class UploadsHandler;

class PostBackupLogsHelper {
 public:
  PostBackupLogsHelper() = default;
  PostBackupLogsHelper(const PostBackupLogsHelper&) = delete;
  PostBackupLogsHelper& operator=(const PostBackupLogsHelper&) = delete;

  // Setup and accessors -------------------------------------------------
  void SetQuitFlagChecker(const Utils::QuitFlagChecker_t& checker) { m_quitChecker = checker; }
  // Each flag can only be turned on; it goes into every job-commit file.
  void SetEnableEndUserErase() { m_enableEndUserErase = true; }
  void SetEnableQuotaManagement() { m_enableQuotaManagement = true; }
  bool GetEnableEndUserErase() const { return m_enableEndUserErase; }
  bool GetEnableQuotaManagement() const { return m_enableQuotaManagement; }
  void SetIdxAppType(unsigned long appType) { m_idxAppType = appType; }
  // The upload handler the job-commit queues go to (not owned); null, the
  // default, for the service's (UploadsHandler::Instance()).
  void SetUploadsHandler(UploadsHandler* uploads) { m_uploads = uploads; }
  // The committed chunk objects of every component listed so far (summed
  // over every GenCollectFile call on this object).
  uint32_t GetTotalChunkCommittedObjects() const { return m_totalChunkCommittedObjects; }

  // Collect file and job-commit files (job_collect_file.cpp) --------------
  // Walks jobLogDir and writes its collect file and the job-commit file of
  // each database folder. A stream folder belongs to the job when one of
  // its archive-file ids is in jobAfileIds, or when it says it always
  // belongs (its ids are then appended to jobAfileIds); a folder without
  // directory information always belongs. validAfileIds receives the ids of
  // the streams that belong and of the temporary archive-file lists.
  // dbCount: the job-commit files written. logsProblem is set (never reset)
  // when log data is missing or damaged. quickValidation checks each log's
  // header only; otherwise every record is read. startTime, jobTime,
  // thirdJobValue and the three job flags are written into every job-commit
  // file as given. The collect file appears only when the walk succeeds;
  // job-commit files written before a failure stay.
  CZuError GenCollectFile(std::string jobLogDir, unsigned long startTime, unsigned long jobTime,
                          unsigned long thirdJobValue, std::vector<unsigned int>& jobAfileIds,
                          std::vector<unsigned int>& validAfileIds, uint32_t& dbCount,
                          bool& logsProblem, bool jobFlagA, bool jobFlagB, bool jobFlagC,
                          bool quickValidation);
  // One database folder: appends its log lines to collectFile and one entry
  // per component with logs to counts, and adds the chunk counts to
  // chunkTotal.
  CZuError GenCollectFilePerDB(const std::string& dbDir, CZuFile& collectFile,
                               std::vector<WQMessageBase>& counts, uint32_t& chunkTotal,
                               std::vector<unsigned int>& jobAfileIds,
                               std::vector<unsigned int>& validAfileIds, bool& logsProblem,
                               bool quickValidation);
  // One component folder: validates logs 1..n named by its commit file and
  // appends their paths. No commit file: success, counts untouched.
  // afileIds is not used.
  CZuError GenCollectFilePerComponent(const std::string& componentDir, CZuFile& collectFile,
                                      uint32_t& fileCount, uint32_t& chunkCount,
                                      std::vector<unsigned int>& afileIds, bool& logsProblem,
                                      bool quickValidation);

  // Job-commit shipping (job_commit_shipping.cpp) --------------------------
  // Holds (held_job_commits.h) the send of the job-commit file of every
  // database folder of jobLogDir to the log manager of every server's
  // machine, in folder-major order, and lists them in held: all or none (on
  // failure the records written are dropped and held is empty). sendFlag
  // goes into the sends' stream description as is; markSender sets its
  // sender field to 1. "IndexServer host name is empty" (22) for no server.
  CZuError HoldJobCommitFiles(std::string jobLogDir, uint32_t hubgroupId, uint64_t jobId,
                              uint32_t flags, const std::string& backupSet,
                              std::vector<JobManager::IdxSrvrInfo>& servers, IdxAppType appType,
                              std::string alternateDbName, bool sendFlag, bool markSender,
                              std::vector<HeldJobCommit>& held);
  // Makes the upload queue of each held send (one file, marked complete).
  // A send that cannot be queued stays held for the next start and the
  // others are still queued; the first failure is returned. Returns once
  // queued; the upload handler delivers and drops each record.
  CZuError QueueJobCommitFiles(const std::vector<HeldJobCommit>& held);
  // HoldJobCommitFiles, then QueueJobCommitFiles.
  CZuError SendJobCommitFile(std::string jobLogDir, uint32_t hubgroupId, uint64_t jobId,
                             uint32_t flags, const std::string& backupSet,
                             std::vector<JobManager::IdxSrvrInfo>& servers, IdxAppType appType,
                             std::string alternateDbName, bool sendFlag, bool markSender);

  // Log collection from storage servers (log_collection.cpp, log_download.cpp)
  // Pulls the job's logs that the log managers of dataMovers hold into
  // jobLogDir: for each server in turn, starts its "LogManager" through the
  // launcher (with LOG_DWNLD_RETRY_LIMIT further attempts LOG_DWNLD_RETRY_INTVL_SECS
  // apart when useRetrySettings and the entry's flag is 0, waited in
  // 30-second slices) and asks it for the job's valid streams; then one
  // download per server with streams, on the pool "PostBackupLogsHelper"
  // (on this thread when there is one), and waits for them. dataMovers:
  // (mangled host name, single-attempt flag). validAfileIds is appended to.
  // connectFailed is set when a server's log manager could not be started.
  // dbName: null, or the one database to collect. Success when every
  // server was asked and every download ended with every entry complete;
  // otherwise the first failure, or error 22 counting the failed downloads.
  CZuError FetchLogsfromDataMovers(unsigned int hubgroupId, unsigned long jobId,
                                   unsigned int logDirFlags, const std::string& backupSetName,
                                   const std::string& jobLogDir,
                                   std::set<std::pair<std::string, int>>& dataMovers,
                                   std::vector<unsigned int>& jobAfileIds,
                                   std::vector<unsigned int>& validAfileIds,
                                   const std::string& localClientName, bool& connectFailed,
                                   const char* dbName, bool useRetrySettings);
  // One download (param: a DwnldFilesParam*, not freed): files request,
  // pushed files received into the job log directory, completions counted
  // by the rule of shipping/file_push.h, status polls on a second session
  // after 120 s without a message. Decrements the shared counter only when
  // every expected completion came. Always returns null.
  static void* DwnldFiles(void* param);

 private:
  Utils::DbgLogger m_logger;
  Utils::QuitFlagChecker_t m_quitChecker;
  ActionLogValidator m_validator;
  bool m_enableQuotaManagement = false;
  bool m_enableEndUserErase = false;
  uint32_t m_totalChunkCommittedObjects = 0;
  uint64_t m_idxAppType = 0;  // kept for the job's users; not read here
  UploadsHandler* m_uploads = nullptr;
};

}  // namespace I2
