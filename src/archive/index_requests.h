// The requests of the archive job's index operations, built from the
// archive request: the wait-for-playback browse request, the data
// validation request and the hard-commit request. Pure functions on
// messages the caller holds; any thread, no locks.
#pragma once

#include <cstdint>
#include <string>

#include "messages/message_classes.h"

namespace I2::IndexRequests {

// What the wait-for-playback request names besides the archive request.
struct PlaybackWaitValues {
  std::string dbName;         // request field 14 or the database group
  int64_t subclientId = 0;
  int64_t indexedJobId = 0;
  uint32_t flags = 0;         // the index-operation flag word
  uint64_t backupValue = 0;
  bool ownJobIdKnown = false;  // the job client in use answered ownJobId
  int64_t ownJobId = 0;
  int64_t nowSeconds = 0;     // calendar time at building
};

// The "WaitForPlayback_<job id>" browse request.
databrowse::BrowseRequest PlaybackWait(JobManager::ArchiveIndexParam& request,
                                       const PlaybackWaitValues& values);
// The job entry the browse request carries (in its additional flag).
databrowse::JobInfo PlaybackJobInfo(JobManager::ArchiveIndexParam& request,
                                    const PlaybackWaitValues& values);

// The data validation request of the archive job jobId.
Indexing::DataValidationReq DataValidation(JobManager::ArchiveIndexParam& request,
                                           const std::string& dbName, int64_t jobId,
                                           uint32_t flags);
// The hard-commit request of the archive job jobId.
Indexing::HardCommitReq HardCommit(JobManager::ArchiveIndexParam& request,
                                   const std::string& dbName, int64_t jobId, uint32_t flags);

}  // namespace I2::IndexRequests
