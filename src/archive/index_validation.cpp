// The data validation of the job at the index server: one validation
// request, progress answers waited through, error answers answered by a
// resend a minute later (at most six), extent-validation failures recorded.
#include <chrono>

#include "archive/archive_request.h"
#include "archive/archiver.h"
#include "archive/index_answer_wait.h"
#include "archive/index_requests.h"
#include "indexutils/app_types.h"
#include "indexutils/config_loader.h"
#include "indexutils/hubvane_call_helper.h"
#include "jobclient/pending_causes.h"

namespace I2 {

namespace {

// Serves twice: it is the code looked for in the server's answer, and the error number of the
// failures built here. A caller therefore gets 1014 both for a missing bitmap and for extents the
// server rejected.
constexpr int kExtentValidationFailed = 1014;
constexpr unsigned int kExtentCause = 0x0E000137;
constexpr uint32_t kValidationRespTag = Indexing::DataValidationResp::kTag;

// Index application types whose validation needs the extent bitmap.
bool NeedsExtentBitmap(int32_t idxAppType) {
  return isFileSystemAppType(idxAppType) || idxAppType == 200103 || idxAppType == 22 ||
         idxAppType == 80;
}

// The comma goes in front of each name but the first, so names a and b give "a,b" with nothing
// trailing. A null list and a list without names both give an empty string.
std::string JoinedComponents(WQMessageBase& answer) {
  WQMessageBase* list = answer.getObjectAccessor(true, false, 4, 4, kValidationRespTag, 0x89edb3,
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

// Tests the outer field before it fetches the nested object, then the name list inside that
// object. False means there are no components to record, and the handler in DoIndexDataValidation
// then ends with the extent error alone.
bool HasComponentList(WQMessageBase& answer) {
  if (!answer.isSet(4, kValidationRespTag, 0x89edb3)) return false;
  WQMessageBase* list = answer.getObjectAccessor(true, false, 4, 4, kValidationRespTag, 0x89edb3,
                                                 Indexing::FailedComponentList::kModule,
                                                 Indexing::FailedComponentList::kNumber);
  return list != nullptr && list->isSet(1, Indexing::FailedComponentList::kTag, 0xe4a1fe);
}

}  // namespace

// Fails on each call, so a job whose type passes NeedsExtentBitmap leaves DoIndexDataValidation
// with error 1014 before anything is sent to the index server.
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
  // Read as seconds, whatever the name says.
  int limitSecs = 3600;
  (void)Utils::ConfigLoader().GetProperty("WAIT_FOR_DATA_VALIDATION_PERIOD_IN_MINS", "",
                                          limitSecs);

  // The wait holds the address of validation, a local that must stay alive until the exchange
  // below returns. The preset of 3600 makes the limit one hour.
  IndexAnswerWait wait;
  wait.request = &validation;
  wait.answerTag = kValidationRespTag;
  wait.limit = std::chrono::seconds(limitSecs);
  wait.timedOutText = "Timed out while waiting for data validation to complete.";
  wait.resendFailureEnds = true;
  // The lambda only sorts answers into progress, retry and final and fills failure; waiting and
  // resending are left to the exchange. It captures locals by reference, so it must not be kept
  // beyond this call.
  return ExchangeWithIndexServer(
      request, dbName, wait, quitChecker_,
      [&](WQMessageBase& answer, CZuError& failure) {
        // Progress is tested before the error code, so an answer with a nonzero progress field is
        // not judged by its code.
        if (answer.getint64(3, kValidationRespTag, 0xeae51c) != 0) {
          LM_LOG_JOB(logger_, 0, jobId, "Data validation is in progress...");
          return IndexAnswer::kProgress;
        }
        const int64_t code = answer.getint64(1, kValidationRespTag, 0x9cb015);
        const std::string text = answer.getstring(2, 2, kValidationRespTag, 0xcb7839);
        // An extent failure is final and not retried. The failure is set before the component list
        // is looked at, so it stands even when the answer names no components.
        if (code == kExtentValidationFailed) {
          (void)Utils::NoParamSetPendingCause(jobId, 2, kExtentCause);
          failure = FXErrorUtil::ErrorErrNo(FX_HERE, kExtentValidationFailed,
                                            "Extent validation failed due to error [%s].",
                                            text.c_str());
          if (!HasComponentList(answer)) return IndexAnswer::kFinal;
          const std::string components = JoinedComponents(answer);
          LM_LOG_JOB(logger_, -1, jobId, "Failed to validate extents in index for components [%s]",
                     components.c_str());
          // Recording the components is an extra: if it fails, that error is logged and the extent
          // error in failure is still the one handed out.
          CZuError recorded = Utils::HubvaneCallHelper::Instance(false)->SetFailedComponentList(
              ArchiveRequest::AltDbName(request), components);
          if (recorded.IsError())
            LM_LOG_JOB(logger_, -1, jobId,
                       "Failed to set failed component list for extent validation failure. "
                       "Error [%s]",
                       recorded.AsString().c_str());
          return IndexAnswer::kFinal;
        }
        // Code 0 ends the exchange with failure untouched. Another code, say 5, is logged and asks
        // for a resend, again without setting failure here.
        if (code == 0) return IndexAnswer::kFinal;
        LM_LOG_JOB(logger_, -1, jobId,
                   "Data validation failed due to error [%s], error code [%lu]. Will retry..",
                   text.c_str(), static_cast<unsigned long>(code));
        return IndexAnswer::kRetry;
      });
}

}  // namespace I2
