// BackupJob: one backup job's streams run against a log manager, each on a
// thread and a session of its own. A stream begins, writes its log files
// with an index logging client into this machine's index cache and hands
// each to the log manager, sends its log items, commits and ends. Once every
// stream has ended, CommitJob asks the log manager for the job's job-commit
// files, as the backup does for a job it streams.
//
// Threads: RunJob blocks until every stream has ended; the streams share
// nothing but the report, which each fills in its own entry. CommitJob runs
// on the caller's thread. Failures: the network's errors, error 22 for an
// unexpected answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "stream_session.h"

namespace simbackup {

struct JobOptions {
  std::string lmClient;  // the log manager's machine
  uint64_t jobId = 1;
  std::string backupSet = "bs1";
  std::vector<Database> databases;  // a stream's logs go to them in turn
  int streams = 1;
  int logsPerStream = 10;   // log files per stream
  size_t logBytes = 16384;  // size of each log file, about
  int itemsPerStream = 0;   // index commands sent as log items per stream
  int64_t progressInterval = 0;  // of the commit-items requests, seconds
  int commitWaitSecs = 600;      // limit of a commit's answer
  std::string clientName;   // the backed-up client named in the streams
  uint32_t streamFlags = 0;
  bool skipLoggingClient = false;
  std::string streamPrefix = "stream";
  std::string altDbName;  // every stream's alternative database name
  // Each stream allocates its archive file at the media library and names
  // it first to the logging clients (its own and the log manager's).
  bool allocateAfiles = false;
};

// What one stream did, counted as it went: a stream that failed part-way
// still reports the logs it wrote and those the log manager took.
struct StreamReport {
  std::string name;
  int logsWritten = 0;  // log files written into this machine's index cache
  int logFiles = 0;     // log files the log manager acknowledged (pushed)
  std::vector<std::string> taken;  // their paths, in the order acknowledged
  uint32_t afileId = 0;  // the archive file the stream's data went to; 0: none
  int itemLogs = 0;  // logs the log manager writes from the stream's items
  CommitAnswer commit;
  std::string failure;  // empty: every request answered as asked
};

struct JobReport {
  std::vector<StreamReport> streams;
  double seconds = 0;  // from the first begin-stream to the last end-stream

  int LogsWritten() const;
  int LogFiles() const;
  int ItemLogs() const;
  // Streams that failed or whose commit was refused.
  int FailedStreams() const;
};

// One index command of type on db, with payload as its content.
Indexing::IdxCommand MakeCommand(int64_t type, const Database& db, const std::string& itemPath,
                                 const std::string& payload);

void RunJob(const JobOptions& options, JobReport& report);

// The job-commit request of the job whose streams report tells of, on a
// session of its own: the log manager writes the job-commit file of each
// database folder of the job log directory, listing the streams' archive
// files, with startTime and jobTime (calendar seconds) as the job's times,
// and acknowledges; nothing is shipped to the index servers.
CZuError CommitJob(const JobOptions& options, const JobReport& report, int64_t startTime,
                   int64_t jobTime);

}  // namespace simbackup
