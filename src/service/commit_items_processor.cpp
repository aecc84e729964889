// The commit-items processor: waits until every earlier request of the
// stream has run (looking at the general pool's count of the stream key's
// work every 10 seconds and telling the requester how much is left by the
// request's interval), then commits the stream's open logs and answers with
// Indexing::CommitItemsAck, which carries the error text of a failed commit.
// A wait between two looks ends as soon as the key's last item finishes, so
// the commit follows its stream's earlier requests at once. The wait ends
// early when the service shuts down; the stream is then not committed.
#include <chrono>
#include <memory>
#include <string>

#include "common/logging.h"
#include "messages/message_classes.h"
#include "runtime/clock.h"
#include "service/log_manager_svc_interface.h"
#include "service/request_frame.h"
#include "service/request_processors.h"
#include "shipping/bkp_jobs_handler.h"

namespace I2 {

namespace {

constexpr uint32_t kCommitItemsRequestTag = Indexing::CommitItemsReq::kTag;
// Time between two looks at the stream's pending work, and the slices it is
// cut into to look at the quit flag.
constexpr unsigned int kPollMs = 10000;
constexpr unsigned int kQuitSliceMs = 1000;

uint32_t NowSeconds() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   runtime::GetClock().WallNow().time_since_epoch())
                                   .count());
}

// Waits one poll interval, or less when the stream key's work is all done;
// false when the service began to shut down.
bool WaitUnlessQuitting(const LogManagerSvcInterface& service, uint64_t key) {
  for (unsigned int waited = 0; waited < kPollMs; waited += kQuitSliceMs) {
    if (service.isQuitFLagSet()) return false;
    if (service.awaitNoPendingWork(key, std::chrono::milliseconds(kQuitSliceMs))) break;
  }
  return !service.isQuitFLagSet();
}

// The commit of a stream whose earlier requests have all run.
CZuError Commit(uint64_t jobId, const std::string& streamName, Utils::DbgLogger& log) {
  std::shared_ptr<BkpStreamHandler> handler;
  CZuError err = GetBkpStreamHandler(jobId, streamName, handler);
  if (err.IsError()) {
    LM_LOG_JOB(log, -1, jobId, "Failed to get handler for stream [%s], err [%s]",
               streamName.c_str(), err.AsString().c_str());
    return err;
  }
  err = handler->CommitLogs();
  if (err.IsError()) {
    LM_LOG_JOB(log, -1, jobId, "Failed to get commit log file for stream [%s] ,err [%s] ",
               streamName.c_str(), err.AsString().c_str());
    return err;
  }
  err = handler->HoldUndelivered();
  if (err.IsError()) {
    LM_LOG_JOB(log, -1, jobId, "Failed to hold the undelivered logs of stream [%s], err [%s]",
               streamName.c_str(), err.AsString().c_str());
  }
  return err;
}

}  // namespace

void* ProcessCommitItemsReq(void* arg) {
  Utils::DbgLogger log;
  RequestFrame frame(arg);
  if (!frame.Opened(log)) return nullptr;
  const WQMessageBase& request = frame.Message();
  const LogManagerSvcInterface& service = *frame.Record().service;
  const uint64_t jobId = static_cast<uint64_t>(request.getint64(1, kCommitItemsRequestTag, 0x9a9b8));
  const std::string streamName = request.getstring(2, 2, kCommitItemsRequestTag, 0xbf78bb);
  const uint32_t interval = static_cast<uint32_t>(request.getint64(6, kCommitItemsRequestTag, 0x84e410));
  const uint64_t key = GetBkpStreamHandle(jobId, streamName);

  if (!frame.Acquire(log)) return nullptr;
  RequestSession& session = frame.Session();

  CZuError result;
  bool quitting = false;
  uint32_t lastProgress = 0;
  for (;;) {
    const size_t pending = service.getPendingWork(key);
    if (pending == 0) break;
    const uint32_t now = NowSeconds();
    if (static_cast<uint32_t>(now - lastProgress) >= interval) {
      Indexing::pendingItems progress;
      progress.setint64(1, 1, static_cast<int64_t>(static_cast<uint32_t>(pending)),
                        Indexing::pendingItems::kTag, 0x358fda);
      LM_LOG(log, -1, "There is some pending work for this stream [%s], pending count [%zu]",
             streamName.c_str(), pending);
      CZuError sent = session.Send(&progress);
      if (sent.IsError()) {
        LM_LOG(log, -1, "Failed to send Pending Items, err [%s]", sent.AsString().c_str());
        return nullptr;  // the session is released on the way out; nothing committed
      }
      lastProgress = now;
    }
    if (!WaitUnlessQuitting(service, key)) {
      quitting = true;
      break;
    }
  }

  if (quitting) {
    LM_LOG_JOB(log, 0, jobId, "Service Shut down detected, stream [%s] is not committed",
               streamName.c_str());
    result = FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                     "The service is shutting down; stream [%s] is not committed",
                                     streamName.c_str());
  } else {
    result = Commit(jobId, streamName, log);
  }

  Indexing::CommitItemsAck ack;
  // The requester is told the code and the cause; the whole chain is logged.
  if (result.IsError()) SetShortError(ack, Indexing::CommitItemsAck::kTag, result);
  CZuError sent = session.Send(&ack);
  if (sent.IsError()) LM_LOG(log, -1, "Failed to send Acknowledgment, err [%s]", sent.AsString().c_str());
  session.ReleaseLogged(log);
  return nullptr;
}

}  // namespace I2
