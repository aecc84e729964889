// The commit-items processor: waits until every earlier request of the
// stream has run (looking at the general pool's count of the stream key's
// work every 10 seconds and telling the requester how much is left by the
// request's interval), then commits the stream's open logs, then waits
// until the stream's upload queues have delivered every log (looking every
// second, telling the requester as before), and answers with
// Indexing::CommitItemsAck, which carries the error text of a failed commit.
// The requester reports the job done once its streams are committed, and a
// log still in a retry queue is held only in memory, so the answer waits
// for the delivery: a host that ends later loses nothing the job was told
// was committed (a job whose commit was not answered stays running and its
// uploads are resumed at the next start). A wait between two looks at the
// earlier requests ends as soon as the key's last item finishes, so the
// commit follows them at once. Either wait ends early when the service
// shuts down, or when the requester cannot be told of the progress; the
// answer is then an error (or none).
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

constexpr uint32_t kRequestTag = Indexing::CommitItemsReq::kTag;
// Time between two looks at the stream's pending work, and the slices it is
// cut into to look at the quit flag.
constexpr unsigned int kPollMs = 10000;
constexpr unsigned int kQuitSliceMs = 1000;
// Time between two looks at the stream's undelivered logs.
constexpr unsigned int kDeliveryPollMs = 1000;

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
CZuError Commit(const std::shared_ptr<BkpStreamHandler>& handler, uint64_t jobId,
                const std::string& streamName, Utils::DbgLogger& log) {
  CZuError err = handler->CommitLogs();
  if (err.IsError()) {
    LM_LOG_JOB(log, -1, jobId, "Failed to get commit log file for stream [%s] ,err [%s] ",
               streamName.c_str(), err.AsString().c_str());
  }
  return err;
}

// How a wait for the stream's work ended.
enum class WaitEnd { kDone, kQuitting, kRequesterGone };

// Waits until pending() is 0, telling the requester how much is left each
// interval seconds; nap() waits between two looks and says false once the
// service began to shut down.
template <class Pending, class Nap>
WaitEnd AwaitStreamWork(RequestSession& session, const std::string& streamName,
                        uint32_t interval, uint32_t& lastProgress, Utils::DbgLogger& log,
                        Pending pending, Nap nap) {
  for (;;) {
    const size_t left = pending();
    if (left == 0) return WaitEnd::kDone;
    const uint32_t now = NowSeconds();
    if (static_cast<uint32_t>(now - lastProgress) >= interval) {
      Indexing::pendingItems progress;
      progress.setint64(1, 1, static_cast<int64_t>(static_cast<uint32_t>(left)),
                        Indexing::pendingItems::kTag, 0x358fda);
      LM_LOG(log, -1, "There is some pending work for this stream [%s], pending count [%zu]",
             streamName.c_str(), left);
      CZuError sent = session.Send(&progress);
      if (sent.IsError()) {
        LM_LOG(log, -1, "Failed to send Pending Items, err [%s]", sent.AsString().c_str());
        return WaitEnd::kRequesterGone;
      }
      lastProgress = now;
    }
    if (!nap()) return WaitEnd::kQuitting;
  }
}

}  // namespace

void* ProcessCommitItemsReq(void* arg) {
  Utils::DbgLogger log;
  RequestFrame frame(arg);
  if (!frame.Opened(log)) return nullptr;
  const WQMessageBase& request = frame.Message();
  const LogManagerSvcInterface& service = *frame.Record().service;
  const uint64_t jobId = static_cast<uint64_t>(request.getint64(1, kRequestTag, 0x9a9b8));
  const std::string streamName = request.getstring(2, 2, kRequestTag, 0xbf78bb);
  const uint32_t interval = static_cast<uint32_t>(request.getint64(6, kRequestTag, 0x84e410));
  const uint64_t key = GetBkpStreamHandle(jobId, streamName);

  if (!frame.Acquire(log)) return nullptr;
  RequestSession& session = frame.Session();

  CZuError result;
  uint32_t lastProgress = 0;
  WaitEnd end = AwaitStreamWork(
      session, streamName, interval, lastProgress, log,
      [&] { return service.getPendingWork(key); },
      [&] { return WaitUnlessQuitting(service, key); });
  if (end == WaitEnd::kRequesterGone) return nullptr;  // nothing committed

  std::shared_ptr<BkpStreamHandler> handler;
  if (end == WaitEnd::kQuitting) {
    LM_LOG_JOB(log, 0, jobId, "Service Shut down detected, stream [%s] is not committed",
               streamName.c_str());
    result = FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                     "The service is shutting down; stream [%s] is not committed",
                                     streamName.c_str());
  } else {
    result = GetBkpStreamHandler(jobId, streamName, handler);
    if (result.IsError()) {
      LM_LOG_JOB(log, -1, jobId, "Failed to get handler for stream [%s], err [%s]",
                 streamName.c_str(), result.AsString().c_str());
    } else {
      result = Commit(handler, jobId, streamName, log);
    }
  }

  if (!result.IsError()) {
    const size_t undelivered = handler->UndeliveredLogs();
    if (undelivered != 0) {
      LM_LOG_JOB(log, 0, jobId,
                 "Waiting for [%zu] logs of stream [%s] to be delivered before its commit is "
                 "answered",
                 undelivered, streamName.c_str());
    }
    end = AwaitStreamWork(
        session, streamName, interval, lastProgress, log,
        [&] { return handler->UndeliveredLogs(); },
        [&] {
          runtime::SleepFor(std::chrono::milliseconds(kDeliveryPollMs));
          return !service.isQuitFLagSet();
        });
    if (end == WaitEnd::kRequesterGone) return nullptr;
    if (end == WaitEnd::kQuitting) {
      LM_LOG_JOB(log, 0, jobId,
                 "Service Shut down detected, the logs of stream [%s] are not all delivered",
                 streamName.c_str());
      result = FXErrorUtil::ErrorErrNo(
          FX_HERE, 22, "The service is shutting down; the logs of stream [%s] are not all delivered",
          streamName.c_str());
    }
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
