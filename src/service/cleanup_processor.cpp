// The cleanup request's processor: runs the cleanup passes the request's
// flags select, then the maintenance and temporary passes, on a pool
// thread, stopping at the first pass that fails. Nothing is sent back. A
// request from a machine that is not a server of the site is logged and
// cleans nothing.
#include "cleanup/cleanup_sequence.h"
#include "cleanup/idx_cleanup.h"
#include "fetch/log_fetcher.h"
#include "service/log_manager_svc_interface.h"
#include "service/request_frame.h"
#include "service/request_processors.h"
#include "service/requester_trust.h"
#include "shipping/held_job_logs.h"
#include "shipping/uploads_handler.h"

namespace I2 {

namespace {

using ull = unsigned long long;

constexpr uint32_t kCleanupRequestTag = Indexing::IndexCacheCleanupReq::kTag;
constexpr uint32_t kFlagsHash = 0x86869e;

CleanupRequest RequestOf(ProcessReqParam& param) {
  CleanupRequest request;
  request.message = param.message;
  LogManagerSvcInterface* service = param.service;
  request.quitRequested = [service] { return service != nullptr && service->isQuitFLagSet(); };
  request.isJobInReconTask = [](uint64_t jobId, const std::string& backupSet) {
    return LogFetcher::Instance()->IsJobInReconTaskForBackupSet(jobId, backupSet);
  };
  request.isJobLogsHeld = [](const std::string& jobLogDir, uint64_t jobId,
                             const std::string& backupSet, bool& held) {
    return HeldJobLogs::HasUndelivered(*UploadsHandler::Instance(), jobLogDir, jobId, backupSet,
                                       held);
  };
  request.reconTaskExists = [](const std::string& dbKey) {
    return LogFetcher::Instance()->DoesReconTaskExistForDb(dbKey) != 0;
  };
  return request;
}

}  // namespace

void* ProcessCleanupReq(void* arg) {
  RequestFrame frame(arg);
  if (frame.HasRecord()) {
    // Refused in the process log, with the other refusals.
    Utils::DbgLogger refusals;
    if (!FromSiteServer(refusals, frame.Record())) return nullptr;
  }
  CleanupLog log;
  CleanupLog::Route route(log);
  if (!frame.HasRecord()) {
    log.Line(-1, "Null argument passed. Exiting.");
    return nullptr;
  }
  log.Line(1, "New thread started for cleaning up Database and Action logs");
  ProcessReqParam& param = frame.Record();
  IdxCleanup worker(RequestOf(param));
  RequestSession& session = frame.Session();
  CZuError err = session.Acquire();
  if (err.IsError()) {
    log.Line(-1, "Failed to Acquire Session for handle [%llu], err [%s]",
             static_cast<ull>(param.sessionHandle), err.AsString().c_str());
  } else {
    err = session.Release();
    if (err.IsError())
      log.Line(-1, "Failed to Release Session for handle [%llu], err[%s]",
               static_cast<ull>(param.sessionHandle), err.AsString().c_str());
    const int64_t flags = param.message != nullptr && param.message->getTagID() == kCleanupRequestTag
                              ? param.message->getint64(1, kCleanupRequestTag, kFlagsHash)
                              : 0;
    RunCleanupPasses(worker, log, flags);
  }
  log.Line(1, "Cleanup thread exiting.");
  return nullptr;
}

}  // namespace I2
