/*
 * Routes begin-stream and end-stream calls to the handler of their job, adding the job's entry on
 * first use and erasing it once it has no streams. A stream lookup takes two steps, job id to job
 * and then stream name to stream, each under its own lock, with a shared pointer keeping the job
 * alive in between.
 */
#include "shipping/bkp_jobs_handler.h"

#include "common/ordering_keys.h"
#include "foundation/os.h"

namespace I2 {

BkpJobsHandler* BkpJobsHandler::Instance() {
  // Held by a plain pointer, so no destructor runs at process exit and threads still working then
  // do not meet a destroyed registry.
  static BkpJobsHandler* const instance = new BkpJobsHandler();
  return instance;
}

CZuError BkpJobsHandler::Initialize() { return CZuError::Success(); }

CZuError BkpJobsHandler::HandleSvcShutDown() { return CZuError::Success(); }

size_t BkpJobsHandler::GetRegisteredJobs() {
  TxCriticalSectionLock guard(&m_lock);
  return m_jobs.size();
}

CZuError BkpJobsHandler::GetJobHandler(uint64_t jobId, std::shared_ptr<BkpJobHandler>& handler) {
  TxCriticalSectionLock guard(&m_lock);
  auto it = m_jobs.find(jobId);
  if (it == m_jobs.end()) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Unable to find handler for JobId %lld",
                                   static_cast<long long>(jobId));
  }
  handler = it->second;
  return CZuError::Success();
}

CZuError BkpJobsHandler::HandleBeginStream(uint64_t jobId, const std::string&,
                                           Indexing::StreamInfo& info, bool skipLoggingClient) {
  TxCriticalSectionLock guard(&m_lock);
  // operator[] adds an empty pointer for an unknown id, which the null test then fills. The
  // reference points into the map, so it is good just while m_lock keeps the entry from being
  // erased.
  std::shared_ptr<BkpJobHandler>& job = m_jobs[jobId];
  if (job == nullptr) {
    job = std::make_shared<BkpJobHandler>(m_uploads);
    (void)job->Initialize(jobId);
  }
  return job->CreateNewStream(info, skipLoggingClient);
}

CZuError BkpJobsHandler::HandleEndStream(uint64_t jobId, const std::string& streamName) {
  std::shared_ptr<BkpJobHandler> job;
  CZuError err = GetJobHandler(jobId, job);
  if (err.IsError()) return err.Push(FX_HERE);
  CZuError ended = job->RemoveStream(streamName);
  if (ended.IsError()) ended.Push(FX_HERE);
  // Also after a failed end: a job left without streams would otherwise
  // stay registered for good.
  bool jobEnded = false;
  {
    TxCriticalSectionLock guard(&m_lock);
    auto it = m_jobs.find(jobId);
    // Looked up afresh, because the lock was free while the stream ended and another thread may
    // have removed or replaced the job. A begin-stream needs this same lock, so none can add a
    // stream between the emptiness test and the erase.
    if (it != m_jobs.end() && it->second->NoMoreStreams()) {
      m_jobs.erase(it);
      jobEnded = true;
    }
  }
  // A job's streams allocate on every session reader and pool worker; what
  // they freed stays with each thread's arena unless given back here.
  if (jobEnded) static_cast<void>(FXOs::Get().ReleaseFreeMemory());
  return ended;
}

// Streams of the same name in two jobs get the same key, so the key alone does not tell them
// apart.
uint64_t GetBkpStreamHandle(uint64_t, const std::string& streamName) {
  return Utils::OrderingKey64(streamName);
}

CZuError GetBkpStreamHandler(BkpJobsHandler& registry, uint64_t jobId,
                             const std::string& streamName,
                             std::shared_ptr<BkpStreamHandler>& handler) {
  std::shared_ptr<BkpJobHandler> job;
  CZuError err = registry.GetJobHandler(jobId, job);
  if (err.IsError()) return err.Push(FX_HERE);
  return job->GetStreamHandler(streamName, handler);
}

CZuError GetBkpStreamHandler(uint64_t jobId, const std::string& streamName,
                             std::shared_ptr<BkpStreamHandler>& handler) {
  return GetBkpStreamHandler(*BkpJobsHandler::Instance(), jobId, streamName, handler);
}

}  // namespace I2
