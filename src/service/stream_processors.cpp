// The four stream-request processors: each turns one begin-stream, log-file,
// log-items or end-stream request into one call on the backup-job registry
// or a stream handler (shipping/bkp_jobs_handler.h). They neither take the
// session nor reply (the dispatcher acknowledged the request when it queued
// it); a failure is only logged. The dispatcher queues the requests of one
// stream under its key, so they run one at a time and in arrival order.
// A log the request queues for upload is delivered by the processor's own
// thread once the stream lock is released, when its queue has no delivery
// queued or running (a claim scope of the upload pool): one wake-up less
// per log, in the same order.
#include <memory>
#include <string>

#include "common/logging.h"
#include "messages/message_classes.h"
#include "runtime/thread_pool.h"
#include "service/request_frame.h"
#include "service/request_processors.h"
#include "shipping/bkp_jobs_handler.h"

namespace I2 {

namespace {

constexpr uint32_t kStreamTag = Indexing::StreamInfo::kTag;
constexpr uint32_t kStreamInfoHash = 0xc4684e;

// The request's nested stream description (ordinal and index 1), or null.
Indexing::StreamInfo* StreamInfoOf(WQMessageBase& request) {
  WQMessageBase* info = request.getObjectAccessor(true, false, 1, 1, request.getTagID(),
                                                  kStreamInfoHash, Indexing::StreamInfo::kModule,
                                                  Indexing::StreamInfo::kNumber);
  // Nested objects are made as their catalogued class.
  return static_cast<Indexing::StreamInfo*>(info);
}

uint64_t JobIdOf(const WQMessageBase& info) {
  return static_cast<uint64_t>(info.getint64(1, kStreamTag, 0x9a9b8));
}

std::string StreamNameOf(const WQMessageBase& info) {
  return info.getstring(8, 14, kStreamTag, 0xbf78bb);
}

CZuError NoStreamInfo() {
  return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "The request carries no stream description");
}

}  // namespace

void* ProcessBeginStreamReq(void* arg) {
  Utils::DbgLogger log;
  RequestFrame frame(arg);
  if (!frame.Opened(log)) return nullptr;
  WQMessageBase& request = frame.Message();
  Indexing::StreamInfo* info = StreamInfoOf(request);
  const uint64_t jobId = info != nullptr ? JobIdOf(*info) : 0;
  const std::string streamName = info != nullptr ? StreamNameOf(*info) : std::string();
  const bool skipLoggingClient =
      request.getint64(2, Indexing::BeginStreamReq::kTag, 0xf5aefd) != 0;
  CZuError err = info == nullptr ? NoStreamInfo()
                                 : BkpJobsHandler::Instance()->HandleBeginStream(
                                       jobId, streamName, *info, skipLoggingClient);
  if (err.IsError()) {
    LM_LOG_JOB(log, -1, jobId, "Failed to get create stream [%s] err [%s]", streamName.c_str(),
               err.AsString().c_str());
  }
  return nullptr;
}

void* ProcessHandleLogFileReq(void* arg) {
  Utils::DbgLogger log;
  RequestFrame frame(arg);
  if (!frame.Opened(log)) return nullptr;
  WQMessageBase& request = frame.Message();
  Indexing::StreamInfo* info = StreamInfoOf(request);
  const uint64_t jobId = info != nullptr ? JobIdOf(*info) : 0;
  const std::string streamName = info != nullptr ? StreamNameOf(*info) : std::string();
  const std::string path = request.getstring(2, 2, Indexing::HandleLogFileReq::kTag, 0x57cae0);
  std::shared_ptr<BkpStreamHandler> handler;
  CZuError err = info == nullptr ? NoStreamInfo() : GetBkpStreamHandler(jobId, streamName, handler);
  if (err.IsError()) {
    LM_LOG_JOB(log, -1, jobId, "Failed to get handler for stream [%s], err [%s]",
               streamName.c_str(), err.AsString().c_str());
    return nullptr;
  }
  LM_LOG_JOB(log, 3, jobId, "Handling Log file [%s] for stream [%s]", path.c_str(),
             streamName.c_str());
  TxThreadPool::ClaimScope deliverHere;
  err = handler->HandleLogFile(*info, path);
  if (err.IsError()) {
    LM_LOG_JOB(log, -1, jobId, "Failed to get handle file [%s] for stream [%s] ,err [%s] ",
               path.c_str(), streamName.c_str(), err.AsString().c_str());
  }
  return nullptr;
}

bool HandleLogFileOnCallback(WQMessageBase& request) {
  Indexing::StreamInfo* info = StreamInfoOf(request);
  if (info == nullptr) return false;
  const uint64_t jobId = JobIdOf(*info);
  const std::string streamName = StreamNameOf(*info);
  std::shared_ptr<BkpStreamHandler> handler;
  if (GetBkpStreamHandler(jobId, streamName, handler).IsError()) return false;
  const std::string path = request.getstring(2, 2, Indexing::HandleLogFileReq::kTag, 0x57cae0);
  bool handled = false;
  CZuError err = handler->HandleLogFileWithoutWait(*info, path, handled);
  if (!handled) return false;
  Utils::DbgLogger log;
  LM_LOG_JOB(log, 3, jobId, "Handled Log file [%s] for stream [%s]", path.c_str(),
             streamName.c_str());
  if (err.IsError()) {
    LM_LOG_JOB(log, -1, jobId, "Failed to get handle file [%s] for stream [%s] ,err [%s] ",
               path.c_str(), streamName.c_str(), err.AsString().c_str());
  }
  return true;
}

void* ProcessHandleLogItemsReq(void* arg) {
  Utils::DbgLogger log;
  RequestFrame frame(arg);
  if (!frame.Opened(log)) return nullptr;
  WQMessageBase& request = frame.Message();
  constexpr uint32_t kTag = Indexing::HandleLogItemsReq::kTag;
  const uint64_t jobId = static_cast<uint64_t>(request.getint64(1, kTag, 0x9a9b8));
  const std::string streamName = request.getstring(2, 2, kTag, 0xbf78bb);
  std::shared_ptr<BkpStreamHandler> handler;
  CZuError err = GetBkpStreamHandler(jobId, streamName, handler);
  if (err.IsError()) {
    LM_LOG_JOB(log, -1, jobId, "Failed to get handler for stream [%s], err [%s] ",
               streamName.c_str(), err.AsString().c_str());
    return nullptr;
  }
  WQMessageBase*& list = request.getObjectAccessor(true, true, 3, 6, kTag, 0xae78f8,
                                                   Indexing::IdxCommandList::kModule,
                                                   Indexing::IdxCommandList::kNumber);
  err = handler->HandleLogItems(*static_cast<Indexing::IdxCommandList*>(list));
  if (err.IsError()) {
    LM_LOG_JOB(log, -1, jobId, "Failed to handle items for stream [%s] ,err [%s] ",
               streamName.c_str(), err.AsString().c_str());
  }
  return nullptr;
}

void* ProcessEndStreamReq(void* arg) {
  Utils::DbgLogger log;
  RequestFrame frame(arg);
  if (!frame.Opened(log)) return nullptr;
  Indexing::StreamInfo* info = StreamInfoOf(frame.Message());
  const uint64_t jobId = info != nullptr ? JobIdOf(*info) : 0;
  const std::string streamName = info != nullptr ? StreamNameOf(*info) : std::string();
  CZuError err = info == nullptr ? NoStreamInfo()
                                 : BkpJobsHandler::Instance()->HandleEndStream(jobId, streamName);
  if (err.IsError()) {
    LM_LOG_JOB(log, -1, jobId, "Failed to end stream [%s], err [%s] ", streamName.c_str(),
               err.AsString().c_str());
  }
  return nullptr;
}

}  // namespace I2
