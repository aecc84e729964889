// ArchiveJob: the state of one run of Archiver::DoArchive, shared by its
// set-up (archive_setup.cpp) and its phases and restart road
// (archive_phases.cpp). Private to src/archive. Lives on the stack of
// DoArchive, on its thread; owns the log backup object, the catalog-job
// commit, the file-backup object and the helper; the job clients belong to
// the archiver (its own) or to the lender.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive_options.h"
#include "archive/archiver.h"
#include "archive/catalog_job_commit.h"
#include "archive/log_backup.h"
#include "foundation/error.h"
#include "runtime/ev_debug.h"
#include "runtime/ev_event.h"
#include "runtime/stop_watch.h"

namespace I2 {

class PostBackupLogsHelper;
struct HeldJobCommit;

// Clock seconds an archive job waits for its job-commit files to be
// delivered, unless "JOB_COMMIT_WAIT_SECS" says otherwise.
inline constexpr int kJobCommitWaitSecs = 300;

struct ArchiveJob {
  ArchiveJob(Archiver& archiver, JobManager::ArchiveIndexParam& request, CStopWatch& watch);
  ~ArchiveJob();

  // The set-up after the argument vector is built: options, parsing, job
  // clients, restart information, switches. done is set when the job has
  // ended (its result returned); otherwise the phases or restart road follow.
  CZuError SetUp(bool& done);
  // The phases of a job whose logs are not backed up yet.
  CZuError RunPhases();
  // A job whose logs an earlier attempt backed up: index operations only.
  CZuError RestartRoad();

  // The index-operation flag word and the wait-for-playback switch (with
  // the extent-validation and copy-index settings), decided before the job
  // registers; error 22 when the wait stays on and the request lists no
  // index server.
  CZuError DecideSwitches();

  // Helpers.
  void RaiseEvent(unsigned int code, long long eventJobId = 0);
  void Exit(int exitCode) { backup.exitHere(exitCode, 0); }
  // Ends the job: logs the text at level 0 under the function of where,
  // hands exitCode to the log backup object and returns the same text as
  // error EINVAL made at where.
  template <typename... Args>
  CZuError EndJob(const FXCodeLocation& where, int exitCode, const char* format, Args... args) {
    if (EvDebug::getDebugLevel() >= 0)
      log.DebugJob(0, EvDebug::FunctionText(where.function), static_cast<long long>(jobId),
                   format, args...);
    Exit(exitCode);
    return FXErrorUtil::ErrorErrNo(where, EINVAL, format, args...);
  }
  void MarkHardIndexingFailure();
  void MarkBackupJobFailure();
  // Waits the pause between attempts; false when told to quit meanwhile.
  bool PauseBeforeRetry();
  // Stores the restart information with the job manager.
  void StoreRestartInfo();
  void DeleteCollectFile(int preserve);
  // The job-commit sends of the job's database folders, held
  // (shipping/held_job_commits.h), not yet queued: all or none. A job that
  // reports done before it sends (no wait for playback) holds them before
  // it stores its restart information, so a kill after either still sends
  // them.
  CZuError HoldJobCommitFiles(bool hardCommit, std::vector<HeldJobCommit>& held);
  // Queues held sends, then AwaitJobCommits on them.
  CZuError QueueJobCommitFiles(const std::vector<HeldJobCommit>& held);
  // HoldJobCommitFiles, then QueueJobCommitFiles.
  CZuError SendJobCommitFiles(bool hardCommit);
  // Waits until the held sends are delivered, so the job answers only once
  // its index servers have its job-commit files: "JOB_COMMIT_WAIT_SECS"
  // seconds of clock time at most (preset kJobCommitWaitSecs; 0: no wait),
  // ended by the quit flag. A send still held then is sent again by its
  // queue or the next start (logged; the job goes on).
  void AwaitJobCommits(const std::vector<std::string>& recordPaths);

  Archiver& a;
  JobManager::ArchiveIndexParam& request;
  CStopWatch& watch;
  Utils::DbgLogger& log;
  const int64_t jobId;  // request field 2
  ArchiveJobOptions options;
  std::string clientName;
  ClBackupLogs backup;
  std::unique_ptr<CommitCatalogJobIfRequired> catalog;
  TXBkpJobClient* bkp = nullptr;
  TXJobCtrlClient* ctrl = nullptr;
  std::string hostName;
  uint32_t backupLevel = 0;
  long long parsedJobId = 0;
  uint32_t flags = 0;
  bool waitForPlayback = false;
  Indexing::IndexingBackupRestartInformation restartInfo;
  std::string restartText;
  EvEvent event;

  // Phase state.
  std::unique_ptr<ClBackupFile> fileBackup;
  std::unique_ptr<PostBackupLogsHelper> helper;
  std::string jobLogDir;
  std::string collectFile;
  int64_t indexedJobId = 0;
  long backupValue = 0;
};

}  // namespace I2
