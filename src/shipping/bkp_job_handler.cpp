/*
 * Keeps one job's open streams in a map from stream name to handler and passes begin and end calls
 * on to the handler. The map is read and changed under m_lock, while the handler's own work runs
 * after that lock is released; a shared pointer copied out under the lock carries the handler
 * across the gap.
 */
#include "shipping/bkp_job_handler.h"

#include <new>

#include "shipping/stream_info_fields.h"

namespace I2 {

CZuError BkpJobHandler::Initialize(uint64_t jobId) {
  m_jobId = jobId;
  return CZuError::Success();
}

CZuError BkpJobHandler::CreateNewStream(Indexing::StreamInfo& info, bool skipLoggingClient) {
  const std::string streamName = StreamFields::StreamName(info);
  std::shared_ptr<BkpStreamHandler> handler;
  {
    TxCriticalSectionLock guard(&m_lock);
    // Tested under the same guard as the emplace below, so two simultaneous begins with one name
    // cannot both register.
    if (m_streams.count(streamName) != 0) {
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Stream Handler exists for stream [%s]",
                                     streamName.c_str());
    }
    try {
      handler = std::make_shared<BkpStreamHandler>(m_uploads);
    } catch (const std::bad_alloc&) {
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                     "Failed to allocate memory for new Stream Handler object");
    }
    m_streams.emplace(streamName, handler);
  }
  CZuError err = handler->Initialize(info, skipLoggingClient);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError BkpJobHandler::RemoveStream(const std::string& streamName) {
  std::shared_ptr<BkpStreamHandler> handler;
  CZuError err = GetStreamHandler(streamName, handler);
  if (err.IsError()) return err.Push(FX_HERE);
  CZuError ended = handler->HandleEndStream();
  TxCriticalSectionLock guard(&m_lock);
  auto it = m_streams.find(streamName);
  // The lock was free while the stream ended, so the name may by now be gone or belong to a newer
  // handler. Comparing pointers removes just the handler ended here; erasing by name alone would
  // drop the newer stream.
  if (it != m_streams.end() && it->second == handler) m_streams.erase(it);
  return ended;
}

bool BkpJobHandler::NoMoreStreams() {
  TxCriticalSectionLock guard(&m_lock);
  return m_streams.empty();
}

CZuError BkpJobHandler::GetStreamHandler(const std::string& streamName,
                                         std::shared_ptr<BkpStreamHandler>& handler) {
  TxCriticalSectionLock guard(&m_lock);
  auto it = m_streams.find(streamName);
  if (it == m_streams.end()) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Unable to find StreamHandler for Stream [%s]",
                                   streamName.c_str());
  }
  handler = it->second;
  return CZuError::Success();
}

}  // namespace I2
