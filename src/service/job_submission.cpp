// Jobs handed over by the host (SubmitJob) and the archive road that jobs
// and archive messages share (HandleArchiveMessage).
#include <cerrno>
#include <exception>
#include <memory>

#include "common/logging.h"
#include "common/quit_flag_checker.h"
#include "common/secret_mask.h"
#include "archive/archive_request.h"
#include "filebackup/backup_files_job.h"
#include "indexutils/index_dir_manager.h"
#include "messages/message_classes.h"
#include "messages/xml_decoder.h"
#include "service/archive_job_body.h"
#include "service/log_manager_svc_interface.h"
#include "service/message_fields.h"
#include "sweep/log_info_sweep.h"

namespace I2 {

namespace {

// Archive kinds of an archive request.
constexpr int32_t kIndexArchive = 0;
constexpr int32_t kDbLogFileBackup = 1;
// The application type of the log-information sweep.
constexpr int32_t kLogInfoSweepAppType = 81;

}  // namespace

ArchiverParam::ArchiverParam(LogManagerSvcInterface* service, JobManager::ArchiveIndexParam* request)
    : service(service), request(request), list(nullptr) {}

// Deleting the parameter ends the request too, so it must come after the last use of the request:
// at the end of the work item, or in SubmitJob when queueing fails.
ArchiverParam::~ArchiverParam() {
  delete request;
  delete list;
}

// Sorts the text by mode, then by the decoded message's tag, and queues only archive requests. The
// outcome reaches the host through status, preset to started; an undecodable configuration notice
// is the one case that returns an error. Duplicates and failed queueing return success with status
// refused.
CZuError LogManagerSvcInterface::SubmitJob(std::string& jobText,
                                           WQSession::OnDemandServiceStatusType& status,
                                           WQSession::OnDemandServiceMode mode) {
  Utils::DbgLogger log;
  status = WQSession::kOnDemandServiceStarted;
  if (jobText.empty()) {
    StopIdleTimer();
    return CZuError::Success();
  }

  // Must precede the general decoding below, which would treat a notice as just another message.
  // This branch leaves the idle timer alone.
  if (mode == WQSession::kOnDemandServiceConfigChanged) {
    Indexing::IdxConfigurationChanged notice;
    if (notice.unserialize(jobText) != kWQXmlOk)
      return FXErrorUtil::ErrorErrNo(
          FX_HERE, EINVAL,
          "Failed to unserialize xml message of type Indexing::IdxConfigurationChanged [%s]",
          jobText.c_str());
    // A notice that decodes but carries no change text reloads nothing and is reported as failed.
    if (fields::ConfigurationChangeText(notice).empty()) {
      status = WQSession::kOnDemandServiceFailed;
    } else {
      LM_LOG(log, 0, ".............. Reloading Catalog configuration ..............");
      (void)IndexDirManager::Instance()->ReloadAll();
    }
    return CZuError::Success();
  }

  std::unique_ptr<WQMessageBase> message(XMLDecoder::unSerialize(jobText));
  if (message == nullptr) {
    LM_LOG(log, -1, "Unable to unserialise XML string [%s]. Skip request.",
           Utils::MaskSecrets(jobText).c_str());
    status = WQSession::kOnDemandServiceRefused;
    return CZuError::Success();
  }
  // Other message types are accepted without queueing anything; their one effect is to stop the
  // idle timer.
  if (message->getTagID() != JobManager::ArchiveIndexParam::kTag) {
    StopIdleTimer();
    return CZuError::Success();
  }

  auto* request = static_cast<JobManager::ArchiveIndexParam*>(message.get());
  uint64_t jobId = static_cast<uint64_t>(fields::ArchiveJobId(*request));
  {
    // Held from the duplicate test until queueing has succeeded or been undone, so two submissions
    // of one job id cannot both pass. A worker that starts at once has to wait for this lock
    // before it can erase the id.
    TxCriticalSectionLock guard(&m_archiverLock);
    if (m_runningArchivers.count(jobId) != 0) {
      LM_LOG_JOB(log, -1, jobId, "Attempted to run more than one Archiver for a job");
      status = WQSession::kOnDemandServiceRefused;
      return CZuError::Success();
    }
    auto* param = new ArchiverParam(this, request);
    // Released only after the parameter exists: if its allocation throws, message still frees the
    // request. From here on the parameter is the sole owner.
    message.release();
    m_runningArchivers.insert(jobId);
    CZuError queued =
        WorkQueue().Queue(SvcPool::kGeneral, std::nullopt, HandleArchiveMessageStatic, param);
    if (queued.IsError()) {
      // A job that never runs must not stay in the set: it would refuse the
      // job id for good and keep the service from becoming idle.
      m_runningArchivers.erase(jobId);
      // Frees the request as well, so the log line below uses the copied jobId and not the
      // request.
      delete param;
      LM_LOG_JOB(log, -1, jobId, "Failed to queue the archive request [%s]",
                 queued.AsString().c_str());
      status = WQSession::kOnDemandServiceRefused;
      return CZuError::Success();
    }
  }
  // Called after the guard's scope has closed, because m_archiverLock and the idle lock are both
  // leaves and must not nest.
  StopIdleTimer();
  return CZuError::Success();
}

void* LogManagerSvcInterface::HandleArchiveMessageStatic(void* arg) {
  Utils::DbgLogger log;
  auto* param = static_cast<ArchiverParam*>(arg);
  if (param == nullptr) {
    LM_LOG(log, -1, "NULL parameter passed");
    return nullptr;
  }
  // HandleArchiveMessage leaves the request with the caller, so it can still be read for the log
  // line before the parameter is deleted.
  CZuError result = param->service->HandleArchiveMessage(param->request);
  if (result.IsError())
    LM_LOG_JOB(log, -1, fields::ArchiveJobId(*param->request), "Archiver failed with error [%s]",
               result.AsString().c_str());
  delete param;
  return nullptr;
}

CZuError LogManagerSvcInterface::HandleArchiveMessage(JobManager::ArchiveIndexParam* request) {
  Utils::DbgLogger log;
  const int64_t jobId = fields::ArchiveJobId(*request);
  // Enters the id for catalog archives that did not pass through SubmitJob; for one that did, the
  // set already holds it and the insert changes nothing.
  if (fields::IsCatalogArchive(*request)) {
    TxCriticalSectionLock guard(&m_archiverLock);
    m_runningArchivers.insert(static_cast<uint64_t>(jobId));
  }

  CZuError result = CZuError::Success();
  // A job that throws, whatever it throws, has failed with what it threw;
  // the archiver it ran is gone by the catch, and its id leaves the set
  // below like any other run's.
  try {
    // Kind 0 runs on this thread and its result is the archive's own. Kind 1 only queues a job, so
    // success means queued, not backed up. Another kind, say 2, does nothing and returns success.
    switch (fields::ArchiveKind(*request)) {
      case kIndexArchive: {
        result = RunIndexArchive(*request, Utils::QuitFlagChecker_t(&m_quitFlag));
        if (result.IsError()) result.Push(FX_HERE);
        break;
      }
      case kDbLogFileBackup: {
        // The job belongs to the pool thread from here on; it deletes it.
        BackupFilesInLogManager* job =
            ArchiveRequest::AppType(*request) == kLogInfoSweepAppType
                ? new LogInfoSweep(*request, nullptr)
                : new BackupFilesInLogManager(*request);
        (void)job->Initialize(Utils::QuitFlagChecker_t(&m_quitFlag));
        // Has to be set before queueing, since a pool thread may start the job before Queue
        // returns.
        job->setLogManagerInstance(this);
        result = WorkQueue().Queue(SvcPool::kDbLogBackup, std::nullopt,
                                   &BackupFilesInLogManager::doThreadedArchive, job);
        // Only a job that was not queued is still owned here; deleting a queued one would pull it
        // from under its pool thread.
        if (result.IsError()) {
          delete job;
          result.Push(FX_HERE);
        }
        break;
      }
      default:
        break;
    }
  } catch (const CZuError& raised) {
    LM_LOG_JOB(log, -1, jobId, "Error while Handling ArchiveMessage: [%s]",
               raised.AsString().c_str());
    // A job that broke off has failed: its requester must not be told otherwise.
    result = raised;
    result.Push(FX_HERE);
  } catch (const std::exception& raised) {
    result = FXErrorUtil::ErrorErrNo(FX_HERE, ECANCELED, "The archive job broke off: %s",
                                     raised.what());
    LM_LOG_JOB(log, -1, jobId, "Error while Handling ArchiveMessage: [%s]",
               result.AsString().c_str());
  } catch (...) {
    // Turns a throw of unknown type into an ordinary error, so control still reaches the erase
    // below.
    result = FXErrorUtil::ErrorErrNo(FX_HERE, ECANCELED,
                                     "The archive job broke off with an unknown exception");
    LM_LOG_JOB(log, -1, jobId, "Error while Handling ArchiveMessage: [%s]",
               result.AsString().c_str());
  }

  TxCriticalSectionLock guard(&m_archiverLock);
  // Reached by every kind and every caught throw. For a log backup this happens once the job is
  // queued, so the id no longer marks it as running while the pool works on it.
  m_runningArchivers.erase(static_cast<uint64_t>(jobId));
  return result;
}

}  // namespace I2
