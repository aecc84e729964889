// BkpJobHandler: one backup job with open streams: its streams' handlers by
// stream name. The registry (bkp_jobs_handler.h) makes one at the job's
// first begin-stream and deletes it once its last stream has ended.
//
// Ownership: holds its stream handlers through shared pointers; a caller
// that looked one up keeps it alive after the stream ends.
// Threads: any. Lock order: the registry lock before the job lock; the job
// lock is never held while a stream handler works (initialisation and end
// of a stream run without it).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/logging.h"
#include "foundation/error.h"
#include "messages/message_classes.h"
#include "runtime/critical_section.h"
#include "shipping/bkp_stream_handler.h"

namespace I2 {

class UploadsHandler;

class BkpJobHandler {
 public:
  // uploads: given to the job's stream handlers (null: the service's).
  explicit BkpJobHandler(UploadsHandler* uploads = nullptr) : m_uploads(uploads) {}
  BkpJobHandler(const BkpJobHandler&) = delete;
  BkpJobHandler& operator=(const BkpJobHandler&) = delete;

  CZuError Initialize(uint64_t jobId);
  // Registers a new handler under the stream name of info, then initialises
  // it; a handler whose initialisation failed stays registered.
  // "Stream Handler exists for stream [%s]" when the name is open already.
  CZuError CreateNewStream(Indexing::StreamInfo& info, bool skipLoggingClient);
  // Ends the stream's handler, then unregisters it (whatever the end
  // returned); returns the end's result.
  CZuError RemoveStream(const std::string& streamName);
  bool NoMoreStreams();
  // "Unable to find StreamHandler for Stream [%s]" when the job has none.
  CZuError GetStreamHandler(const std::string& streamName,
                            std::shared_ptr<BkpStreamHandler>& handler);

 private:
  Utils::DbgLogger m_log;
  uint64_t m_jobId = 0;
  TxCriticalSection m_lock;  // guards m_streams
  std::map<std::string, std::shared_ptr<BkpStreamHandler>> m_streams;
  UploadsHandler* m_uploads;  // not owned
};

}  // namespace I2
