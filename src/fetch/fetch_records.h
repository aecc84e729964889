// The records of a reconstruction: one job of a task, the task of one
// database, and the context of one request that brings jobs' action logs
// into the index cache.
//
// Plain values: copying a task copies both queues. Threads: a task lives in
// LogFetcher's table under its lock; a restore context belongs to the one
// request thread that made it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "messages/message_classes.h"
#include "runtime/clock.h"

namespace I2 {

// Job flag bits carried to the index server and echoed in its
// playback-done message.
inline constexpr uint32_t kJobFlagFull = 0x1;
inline constexpr uint32_t kJobFlagSynthetic = 0x100;
inline constexpr uint32_t kJobFlagSecondPart = 0x800;
inline constexpr uint32_t kJobKeyFlags = kJobFlagFull | kJobFlagSynthetic | kJobFlagSecondPart;

// Job states within a task.
enum JobState : uint32_t {
  kJobFetching = 0,
  kJobReady = 1,
  kJobPushing = 2,
  kJobFailed = 3,
};

struct JobInfo_t {
  JobInfo_t() = default;
  JobInfo_t(uint64_t jobId, uint32_t jobFlags, uint32_t hubgroupId, bool moreJobsFollow,
            std::string appGuid, std::vector<Indexing::StreamLogRange> logRanges,
            bool validateExtents)
      : jobId(jobId),
        jobFlags(jobFlags),
        hubgroupId(hubgroupId),
        moreJobsFollow(moreJobsFollow),
        appGuid(std::move(appGuid)),
        logRanges(std::move(logRanges)),
        validateExtents(validateExtents) {}

  uint64_t jobId = 0;  // 0: no job
  uint32_t jobFlags = 0;
  uint32_t hubgroupId = 0;
  bool moreJobsFollow = false;
  uint32_t state = kJobFetching;
  std::string appGuid;
  std::vector<Indexing::StreamLogRange> logRanges;
  bool validateExtents = false;
};

struct LogFetchAndPushTask_t {
  std::string dbName;
  std::string dbGroup;
  std::string clientName;
  std::vector<JobInfo_t> fetchQueue;
  std::vector<JobInfo_t> readyQueue;
  uint32_t appType = 0;
  uint32_t appId = 0;
  std::string serverGuid;
  bool pushWhenReady = false;
  bool awaitingFirstPush = true;
  uint64_t ownerThread = 0;
  uint32_t reconTaskId = 0;
  int64_t transactionId = 0;
  int32_t engineType = 0;
  uint32_t transactionRestoreArg = 0;
  bool trimmedName = false;
  // The database name the logs lie under in the cache and that the push
  // uses: worked out once by the request that made the task.
  std::string workingName;
  // While a job is in playback: the clock time by which its playback-done
  // notice is due (LogFetcher::kPlaybackNoticeWait after its push ended;
  // none while the push runs), and the session cache's identity of the
  // session that carried the push (0 while it runs).
  runtime::TimePoint noticeDue = runtime::kNoDeadline;
  uint64_t pushSession = 0;
};

struct RestoreJobsInfo_t {
  std::vector<WQMessageBase>* jobs = nullptr;  // the request's Indexing::JobArchFileInfo list
  std::string clientName;
  std::string dbGroup;
  std::string dbName;
  bool preferRestore = false;
  std::map<std::pair<std::string, int32_t>, std::vector<int32_t>> upgradedCycles;
  std::string clientHostName;
  bool tolerateRestoreFailure = false;
  bool restoreFailureTolerated = false;
  uint64_t restoreOptions = 0;
  bool fetchEnabled = true;
  uint32_t appType = 0;
};

}  // namespace I2
