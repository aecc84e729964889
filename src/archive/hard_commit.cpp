// The hard commit of the job at the index server: one request, error
// answers answered by a resend a minute later, the whole exchange bounded
// by 300 seconds and by the job's quit flag.
#include <chrono>

#include "archive/archiver.h"
#include "archive/index_answer_wait.h"
#include "archive/index_requests.h"

namespace I2 {

namespace {

constexpr auto kLimit = std::chrono::seconds(300);
constexpr uint32_t kRespTag = Indexing::HardCommitResp::kTag;

}  // namespace

CZuError Archiver::HardCommitJobInIndex(JobManager::ArchiveIndexParam& request, int64_t jobId,
                                        uint32_t flags) {
  LM_LOG_JOB(logger_, 0, jobId, "Committing job in index...");
  const std::string dbName = IndexDbName(request);
  Indexing::HardCommitReq commit = IndexRequests::HardCommit(request, dbName, jobId, flags);
  IndexAnswerWait wait;
  wait.request = &commit;
  wait.answerTag = kRespTag;
  wait.limit = kLimit;
  wait.timedOutText = "Timed out while waiting for job hard commit request to process.";
  return ExchangeWithIndexServer(
      request, dbName, wait, quitChecker_,
      [&](WQMessageBase& answer, CZuError&) {
        const int64_t code = answer.getint64(1, kRespTag, 0x9cb015);
        if (code == 0) return IndexAnswer::kFinal;
        LM_LOG_JOB(logger_, -1, jobId,
                   "Failed to hard commit job in index due to error [%s], error code [%d]. Will "
                   "retry..",
                   answer.getstring(2, 2, kRespTag, 0xcb7839).c_str(), static_cast<int>(code));
        return IndexAnswer::kRetry;
      });
}

}  // namespace I2
