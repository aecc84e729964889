// The data validation of the job at the index server: one validation
// request, progress answers waited through, error answers answered by a
// resend a minute later (at most six), extent-validation failures recorded.
#include <cerrno>
#include <chrono>
#include <memory>

#include "archive/archive_constants.h"
#include "archive/archive_request.h"
#include "archive/archiver.h"
#include "archive/index_requests.h"
#include "archive/index_server_session.h"
#include "common/db_keys.h"
#include "indexutils/app_types.h"
#include "indexutils/config_loader.h"
#include "indexutils/hubvane_call_helper.h"
#include "jobclient/pending_causes.h"

namespace I2 {

namespace {

constexpr int kExtentValidationFailed = 1014;
constexpr unsigned int kExtentCause = 0x0E000137;
constexpr uint32_t kRespTag = Indexing::DataValidationResp::kTag;

// Index application types whose validation needs the extent bitmap.
bool NeedsExtentBitmap(int32_t idxAppType) {
  return isFileSystemAppType(idxAppType) || idxAppType == 200103 || idxAppType == 22 ||
         idxAppType == 80;
}

std::string JoinedComponents(WQMessageBase& answer) {
  WQMessageBase* list = answer.getObjectAccessor(true, false, 4, 4, kRespTag, 0x89edb3,
                                                 Indexing::FailedComponentList::kModule,
                                                 Indexing::FailedComponentList::kNumber);
  std::string joined;
  if (list == nullptr) return joined;
  for (const std::string& name : list->getliststring(1, 1, Indexing::FailedComponentList::kTag,
                                                     0xe4a1fe, true)) {
    if (!joined.empty()) joined += ",";
    joined += name;
  }
  return joined;
}

bool HasComponentList(WQMessageBase& answer) {
  if (!answer.isSet(4, kRespTag, 0x89edb3)) return false;
  WQMessageBase* list = answer.getObjectAccessor(true, false, 4, 4, kRespTag, 0x89edb3,
                                                 Indexing::FailedComponentList::kModule,
                                                 Indexing::FailedComponentList::kNumber);
  return list != nullptr && list->isSet(1, Indexing::FailedComponentList::kTag, 0xe4a1fe);
}

}  // namespace

CZuError Archiver::FetchAndSetFSExtentBitmapInValidationReq(JobManager::ArchiveIndexParam&,
                                                           int64_t, int64_t,
                                                           Indexing::DataValidationReq&) {
  return FXErrorUtil::ErrorErrNo(FX_HERE, kExtentValidationFailed,
                                 "Data Mover platform is not supported for running Block Level "
                                 "Backups");
}

CZuError Archiver::DoIndexDataValidation(JobManager::ArchiveIndexParam& request,
                                         int64_t subclientId, int64_t jobId, uint32_t flags) {
  LM_LOG(logger_, 0, "Validating data in index...");
  const std::string dbName = IndexDbName(request);
  Indexing::DataValidationReq validation =
      IndexRequests::DataValidation(request, dbName, jobId, flags);
  if (NeedsExtentBitmap(ArchiveRequest::IdxAppType(request))) {
    CZuError err =
        FetchAndSetFSExtentBitmapInValidationReq(request, subclientId, jobId, validation);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  IndexServerTarget target;
  CZuError err = FirstIndexServer(request, target);
  if (err.IsError()) return err.Push(FX_HERE);
  const std::string dbKey =
      Utils::FormBackupSetAndDbName(ArchiveRequest::DatabaseGroup(request), dbName);
  const runtime::TimePoint start = runtime::GetClock().Now();
  // Read as seconds, whatever the name says.
  int limitSecs = 3600;
  (void)Utils::ConfigLoader().GetProperty("WAIT_FOR_DATA_VALIDATION_PERIOD_IN_MINS", "",
                                          limitSecs);
  const auto limit = std::chrono::seconds(limitSecs);

  IndexServerSession session;
  err = session.Open(dbKey, target);
  if (err.IsError()) return err.Push(FX_HERE);
  err = SendRequest(session.Get(), validation);
  if (err.IsError()) return err.Push(FX_HERE);

  CZuError result;
  bool done = false;
  bool retryPending = false;
  int resendCount = 0;
  while (!done) {
    if (quitChecker_.ShouldQuit()) {
      result = FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Quit received.");
      break;
    }
    if (runtime::GetClock().Now() - start >= limit) {
      result = FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                       "Timed out while waiting for data validation to complete.");
      break;
    }
    std::unique_ptr<WQMessageBase> answer;
    bool timedOut = false;
    bool quitSeen = false;
    err = ReceiveUnlessQuit(session.Get(), answer, kNetworkSecs, quitChecker_, timedOut, quitSeen);
    if (err.IsError()) {
      if (timedOut || quitSeen) continue;
      result = FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                       "Failed to receive message from Index server due to err "
                                       "[%s]",
                                       err.AsString().c_str());
      break;
    }
    if (answer->getTagID() != kRespTag) {
      result = FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Received unexpected msg with Tag [%s]",
                                       answer->getTagName().c_str());
      break;
    }
    if (answer->getint64(3, kRespTag, 0xeae51c) != 0) {
      LM_LOG_JOB(logger_, 0, jobId, "Data validation is in progress...");
      continue;
    }
    const int64_t code = answer->getint64(1, kRespTag, 0x9cb015);
    const std::string text = answer->getstring(2, 2, kRespTag, 0xcb7839);
    if (code == kExtentValidationFailed) {
      done = true;
      (void)Utils::NoParamSetPendingCause(jobId, 2, kExtentCause);
      result = FXErrorUtil::ErrorErrNo(FX_HERE, kExtentValidationFailed,
                                       "Extent validation failed due to error [%s].", text.c_str());
      if (HasComponentList(*answer)) {
        const std::string components = JoinedComponents(*answer);
        LM_LOG_JOB(logger_, -1, jobId, "Failed to validate extents in index for components [%s]",
                   components.c_str());
        CZuError recorded = Utils::HubvaneCallHelper::Instance(false)->SetFailedComponentList(
            ArchiveRequest::AltDbName(request), components);
        if (recorded.IsError())
          LM_LOG_JOB(logger_, -1, jobId,
                     "Failed to set failed component list for extent validation failure. Error "
                     "[%s]",
                     recorded.AsString().c_str());
      }
    } else if (code != 0) {
      LM_LOG_JOB(logger_, -1, jobId,
                 "Data validation failed due to error [%s], error code [%lu]. Will retry..",
                 text.c_str(), static_cast<unsigned long>(code));
      retryPending = true;
    } else {
      done = true;
    }
    if (!retryPending) continue;
    if (resendCount > kMaxResends) {
      result = FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Max retry limit reached.");
      done = true;
      continue;
    }
    if (!SleepUnlessQuit(quitChecker_, kRetrySleep)) {
      result = FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Quit received.");
      break;
    }
    err = SendRequest(session.Get(), validation);
    if (err.IsError()) {
      result = err.Push(FX_HERE);
      break;
    }
    ++resendCount;
    retryPending = false;
  }
  // Only a final answer leaves nothing in flight on the session.
  session.SetClean(done);
  return result.IsError() ? result : CZuError::Success();
}

}  // namespace I2
