// The virtual-machine road of an archive request (index application types
// 200107 and 200108): the job's remote file cache first, then, unless the
// job is a synthetic full, a backup-job client of its own, one media stream
// (reserved here or taken over from the request's reservation) and a data
// pipeline whose archive object DoArchive writes the job's logs through;
// pipeline and stream are released before the result is returned.
#include <memory>

#include "appmgr/data_mover.h"
#include "archive/archive_constants.h"
#include "archive/archive_request.h"
#include "archive/archiver.h"
#include "backup/stream_allocator.h"
#include "common/pipeline_utils.h"
#include "jobclient/bkp_job_client.h"
#include "runtime/ev_debug.h"
#include "runtime/ev_event.h"

namespace I2 {

namespace {

constexpr int kPlatformType = 2;
constexpr uint32_t kTypeWordSnapshot = 6;
constexpr uint32_t kTypeWordPlain = 2;

// The road's job client, stream and pipeline, released on every way out (a
// throw of the job included): the pipeline first, then the allocator's
// reservations, then the allocator and the client.
struct RoadStreamAndPipeline {
  RoadStreamAndPipeline() = default;
  ~RoadStreamAndPipeline() {
    (void)Utils::PipelineUtils::DestroyPipeline(pipeline);
    if (allocator != nullptr) allocator->DeinitializeStreams();
  }
  RoadStreamAndPipeline(const RoadStreamAndPipeline&) = delete;
  RoadStreamAndPipeline& operator=(const RoadStreamAndPipeline&) = delete;

  std::unique_ptr<TXBkpJobClient> jobClient;
  std::unique_ptr<IdxBackupStreamAllocator> allocator;
  Utils::PipelineInitResp pipeline;
};

}  // namespace

CZuError Archiver::HandleHVXArchiveRequest(JobManager::ArchiveIndexParam& request) {
  EvDebugFileInstance logFile;
  EvDebug jobLog(&logFile);
  (void)jobLog.initialize(&logFile, EvDebug::getLogId("archiveIndex"), 0, false, "");
  ThLvlEvDebugFileInstance threadLog(&logFile);
  // The job manager waits on the request's completion semaphore, which
  // destroying the archiver releases: also when this road stops before the
  // job runs.
  completionEventText_ = ArchiveRequest::JobOptions(request);

  ParseArchiverCommandLineArgs(request);
  int64_t jobId = ArchiveRequest::JobId(request);
  if (ArchiveRequest::IdxAppType(request) == kVmAppTypeParent) {
    LM_LOG_JOB(logger_, 5, jobId,
               "vCenter log archival will act like regular FS log archival. Calling DoArchive() "
               "instead");
    return DoArchive(request);
  }
  const std::string commandLine = ArchiveRequest::CommandLine(request);
  if (!ArchiveRequest::HasBackupLevel(request)) {
    LM_LOG_JOB(logger_, -1, jobId, "Backup level not found in command line argument - [%s]",
               commandLine.c_str());
    return FXErrorUtil::ErrorErrNo(FX_HERE, -1,
                                   "Backup level not found in command line argument - [%s]",
                                   commandLine.c_str());
  }

  std::string hostName;
  {
    EvEvent events;
    TXPI_DataMover dataMover(&events);
    const char* name = dataMover.getHubvanerHostName();
    if (name == nullptr) {
      LM_LOG_JOB(logger_, -1, jobId, "Failed to get hubvaner name");
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Failed to get Hubvaner name");
    }
    hostName = name;
  }

  CZuError rfc = BackupRemoteIndexCacheFiles(request, quitChecker_);
  if (rfc.IsError()) return rfc.Push(FX_HERE);
  skipRFCArchiving_ = true;

  std::string jobToken = ArchiveRequest::JobToken(request);
  const int64_t backupLevel = ArchiveRequest::BackupLevel(request);
  const bool snapshot = ArchiveRequest::HasSnap(request) && ArchiveRequest::Snap(request) != 0;
  RoadStreamAndPipeline held;
  std::unique_ptr<TXBkpJobClient>& jobClient = held.jobClient;
  std::unique_ptr<IdxBackupStreamAllocator>& allocator = held.allocator;
  Utils::PipelineInitResp& pipeline = held.pipeline;

  if (backupLevel != kSyntheticFull) {
    jobClient = std::make_unique<TXBkpJobClient>();
    // A client whose registration is refused is asked no stream: the
    // allocator grants none to it, and the job then stops below.
    if (!jobClient->init(hostName.c_str(), jobId, 1, kPlatformType, false, jobToken.c_str()))
      LM_LOG_JOB(logger_, -1, jobId, "The pipeline's job client could not register");
    allocator = std::make_unique<IdxBackupStreamAllocator>(jobClient.get());

    uint32_t rcid = 0;
    const WQMessageBase* reservation = ArchiveRequest::StreamReservation(request);
    if (reservation != nullptr) rcid = ArchiveRequest::ReservationConsumerId(*reservation);
    if (rcid != 0) {
      allocator->setRCID(rcid);
      jobId = ArchiveRequest::ReservationJobId(*reservation);
      jobToken = ArchiveRequest::ReservationJobToken(*reservation);
    } else {
      int granted = 0;
      if (!allocator->ReserveStreams(1, granted, snapshot)) {
        LM_LOG_JOB(logger_, -1, jobId, "Unable to allocate streams (asked for [%d] and got [%d]",
                   1, granted);
        return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                       "Unable to allocate streams (asked for [%d] and got [%d]",
                                       1, granted);
      }
    }

    Utils::PipelineInitArgs args;
    args.value1 = ArchiveRequest::HubgroupId(request);
    args.value2 = static_cast<uint32_t>(ArchiveRequest::AppId(request));
    args.jobId = static_cast<uint32_t>(jobId);
    args.text1 = jobToken;
    args.value3 = snapshot ? kTypeWordSnapshot : kTypeWordPlain;
    args.value4 = static_cast<uint32_t>(backupLevel);
    args.useClientToken = static_cast<int32_t>(rcid) > 0;
    args.clientToken = static_cast<int32_t>(rcid);
    CZuError setup = Utils::PipelineUtils::SetupPipeline(args, pipeline);
    if (setup.IsError()) {
      LM_LOG_JOB(logger_, -1, jobId, "Pipeline setup failed due to error - [%s], Null Archive - [%s]",
                 setup.AsString().c_str(), pipeline.archive == nullptr ? "true" : "false");
    } else if (pipeline.archive == nullptr) {
      LM_LOG_JOB(logger_, -1, jobId,
                 "Pipeline setup successful but empty <NULL> archive object was returned");
      setup = FXErrorUtil::ErrorErrNo(
          FX_HERE, -1, "Pipeline setup successful but empty <NULL> archive object was returned");
    }
    if (setup.IsError()) return setup;
    setArchiveObject(pipeline.archive);
  }

  // The archive object is the pipeline's: the archiver lets go of it before
  // the pipeline ends, also when the job throws.
  struct LentArchive {
    Archiver& archiver;
    ~LentArchive() { archiver.setArchiveObject(nullptr); }
  } lent{*this};
  CZuError result = DoArchive(request);
  if (result.IsError())
    LM_LOG_JOB(logger_, -1, jobId, "Failed to archive logs with error - [%s]",
               result.AsString().c_str());
  return result;
}

}  // namespace I2
