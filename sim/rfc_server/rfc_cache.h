// One machine's remote file cache as the simulated remote-file-cache server
// backs it up: <cache>/RemoteFileCache/<installation id>/<database>, a job's
// loose files in its <job id>/ folder there. Names from requests must be
// plain names and no folder on the way may be a symbolic link (error 22,
// before anything is read); nothing outside the installation's folder is
// read, and links among a job's files are skipped.
// Threads: no state; one backup at a time per process (the server's worker).
#pragma once

#include <cstdint>
#include <string>

#include "foundation/error.h"

namespace simrfc {

// What an open request asked, kept for the session's backup order.
struct OpenCache {
  uint32_t installationId = 0;
  std::string database;
  uint64_t jobId = 0;
  int openMode = 0;
  bool copyPrevious = false;
  uint64_t previousAfile = 0;
};

inline constexpr char kRfcAfileName[] = "RemoteFileCache";

// Error 22 unless database is a plain name.
CZuError CheckDatabase(const std::string& database);
// The newest closed "RemoteFileCache" archive file of this machine holding
// items of the database's cache; 0 when there is none.
CZuError PreviousArchiveFile(uint32_t installationId, const std::string& database,
                             uint64_t& afileId);

struct BackupOutcome {
  size_t files = 0;    // the job's files backed up
  size_t skipped = 0;  // links and other non-regular entries left out
  uint64_t afileId = 0;  // 0: nothing to back up, no archive file made
};
// Backs every regular file of the job folder cacheJob up into a new archive
// file "RemoteFileCache" of job afileJob (after the previous archive file's
// items when the open asked to copy them). A missing job folder backs up
// nothing.
CZuError BackupJobFolder(const OpenCache& cache, int64_t cacheJob, int64_t afileJob,
                         int64_t appType, BackupOutcome& outcome);

}  // namespace simrfc
