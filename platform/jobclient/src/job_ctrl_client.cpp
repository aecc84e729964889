/*
 * Registers a job-control client, polls for a quit request and ends the job's work. The quit state
 * is cached under quitMu_, apart from the registration's own lock. Ending the work also ends the
 * registration, after which checkQuitFlag answers false.
 */
#include "jobclient/job_ctrl_client.h"

#include "job_manager.h"

namespace {

// How often checkQuitFlag reads the job manager.
constexpr auto kQuitReadInterval = std::chrono::seconds(1);

}  // namespace

bool TXJobCtrlClient::Init(long long jobId, const char* hostName, int controlFlags,
                           int platformType, bool flagA, bool flagB, const char* token,
                           const char* clientName, bool flagC) {
  return Register(
      jobId, token,
      jobclient::Format("job-control client host=%s flags=%d platform=%d client=%s values=%d,%d,%d"
                        " verbose=%d",
                        hostName != nullptr ? hostName : "", controlFlags, platformType,
                        clientName != nullptr ? clientName : "", flagA ? 1 : 0, flagB ? 1 : 0,
                        flagC ? 1 : 0, verbose_));
}

bool TXJobCtrlClient::checkQuitFlag() {
  if (!IsRegistered()) return false;
  const long long jobId = GetJobID();
  std::lock_guard<std::mutex> guard(quitMu_);
  // The clock is read under quitMu_, so a thread that had to wait compares with the newest
  // lastRead_.
  const runtime::TimePoint now = runtime::GetClock().Now();
  // A quit request sticks and is not read again. Otherwise, after a read at 0 s, a call at 0.4 s
  // gets the kept answer and one at 1.0 s reads anew.
  if (quit_ || (readOnce_ && now - lastRead_ < kQuitReadInterval)) return quit_;
  bool found = false;
  SiteManagedJob job;
  // A failed read leaves lastRead_ alone, so the next call tries again without waiting out the
  // interval.
  if (!jobclient::Read(jobId, found, job).IsError()) {
    readOnce_ = true;
    lastRead_ = now;
    quit_ = found && job.quitRequested;
  }
  return quit_;
}

bool TXJobCtrlClient::finishedWorkWithoutExit(int timeoutMs) {
  if (!IsRegistered()) return Report("finished", "");
  if (jobclient::Finish(GetJobID(), jobclient::Format("timeout-ms=%d", timeoutMs)).IsError())
    return false;
  // Marked only after Finish succeeded, so a failed call can be repeated; a call after success is
  // refused through Report.
  MarkFinished();
  return true;
}
