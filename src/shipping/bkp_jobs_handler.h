// BkpJobsHandler: the process's registry of backup jobs with open streams:
// job id to job handler (bkp_job_handler.h), and through it stream name to
// stream handler (bkp_stream_handler.h). A begin-stream registers the job
// when new and makes and initialises the stream's handler; an end-stream
// ends and removes the stream, and the job with its last stream; a job's end
// gives back to the system the memory the allocator holds free in every
// thread's arena (FXOs::ReleaseFreeMemory), since a job's streams allocate
// on every session reader and pool worker. A job whose
// end-streams never come stays registered, and the service never reports
// itself idle while it does.
//
// The stream key (GetBkpStreamHandle) orders the requests of one stream: the
// CRC-64 of the stream name shifted right by one bit; the job takes no part.
//
// Ownership: Instance() is the service's registry, never deleted; tests may
// make their own. Job and stream handlers are held through shared pointers,
// so one that a caller looked up stays valid until the caller lets go.
// Threads: any. The registry lock is held for the whole of a begin-stream
// (stream initialisation included), so begin-streams are serialised and a
// lookup never sees a half-initialised stream; other calls take it for the
// map operations only.
// Lock order: registry lock, then a job lock or a stream lock; a job lock
// and a stream lock are never held together; the stream lock before the
// upload handler's locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/logging.h"
#include "foundation/error.h"
#include "messages/message_classes.h"
#include "runtime/critical_section.h"
#include "shipping/bkp_job_handler.h"
#include "shipping/bkp_stream_handler.h"

namespace I2 {

class UploadsHandler;

class BkpJobsHandler {
 public:
  // The service's registry, made on the first call (safe against
  // simultaneous first calls).
  static BkpJobsHandler* Instance();

  // uploads: given to the streams' handlers (null: the service's).
  explicit BkpJobsHandler(UploadsHandler* uploads = nullptr) : m_uploads(uploads) {}
  BkpJobsHandler(const BkpJobsHandler&) = delete;
  BkpJobsHandler& operator=(const BkpJobsHandler&) = delete;

  // Success; nothing to prepare.
  CZuError Initialize();
  // Success; open streams are neither committed nor released at shutdown.
  CZuError HandleSvcShutDown();
  // Jobs registered now.
  size_t GetRegisteredJobs();

  // "Unable to find handler for JobId %lld" when the job is not registered.
  // Shared, so that the job stays valid for the caller when another of its
  // streams ends it meanwhile.
  CZuError GetJobHandler(uint64_t jobId, std::shared_ptr<BkpJobHandler>& handler);
  // The stream is keyed by the stream name of info; streamName carries the
  // same text.
  CZuError HandleBeginStream(uint64_t jobId, const std::string& streamName,
                             Indexing::StreamInfo& info, bool skipLoggingClient);
  // Ends and removes the stream; the job goes with its last stream (also
  // when that stream's end failed; the failure is still returned), and the
  // memory the process's allocator holds free is then given back to the
  // system, outside the registry lock.
  CZuError HandleEndStream(uint64_t jobId, const std::string& streamName);

 private:
  Utils::DbgLogger m_log;
  TxCriticalSection m_lock;  // guards m_jobs
  std::map<uint64_t, std::shared_ptr<BkpJobHandler>> m_jobs;
  UploadsHandler* m_uploads;  // not owned
};

// The stream key of a stream (see above).
uint64_t GetBkpStreamHandle(uint64_t jobId, const std::string& streamName);

// The handler of an open stream of the service's registry, shared so that it
// stays valid for the caller after the stream ends. The registry's lookup
// errors.
CZuError GetBkpStreamHandler(uint64_t jobId, const std::string& streamName,
                             std::shared_ptr<BkpStreamHandler>& handler);
// The same on a given registry.
CZuError GetBkpStreamHandler(BkpJobsHandler& registry, uint64_t jobId,
                             const std::string& streamName,
                             std::shared_ptr<BkpStreamHandler>& handler);

}  // namespace I2
