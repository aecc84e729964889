// The batch archive of a virtual-machine backup's child jobs: their remote
// file caches first (batch_rfc_backup.cpp), then one stream and one data
// pipeline for the batch, through which each machine whose cache was
// backed up is archived in list order and answered on the requester's
// session. Stream and pipeline are released however the batch ends.
#include <algorithm>
#include <memory>

#include "appmgr/data_mover.h"
#include "archive/archive_request.h"
#include "archive/archiver.h"
#include "backup/archive.h"
#include "backup/stream_allocator.h"
#include "common/logging.h"
#include "common/pipeline_utils.h"
#include "jobclient/bkp_job_client.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "runtime/ev_debug.h"
#include "runtime/ev_event.h"
#include "service/log_manager_svc_interface.h"
#include "service/message_fields.h"

namespace I2 {

namespace {

constexpr int kPlatformType = 2;
constexpr uint32_t kTypeWord = 6;
constexpr int kSendSecs = 120;

}  // namespace

CZuError LogManagerSvcInterface::HandleArchiveListMessage(JobManager::ArchiveIndexParamList* list,
                                                          CTxNetwork& session) {
  EvDebugFileInstance logFile;
  EvDebug jobLog(&logFile);
  (void)jobLog.initialize(&logFile, EvDebug::getLogId("archiveIndex"), 0, false, "");
  ThLvlEvDebugFileInstance threadLog(&logFile);
  Utils::DbgLogger log;
  CZuError result = DoBatchArchive(list, session);
  if (result.IsError())
    LM_LOG_JOB(log, -1, fields::BatchJobId(*list), "Batch archiving failed [%s]",
               result.AsString().c_str());
  return result;
}

CZuError LogManagerSvcInterface::DoBatchArchive(JobManager::ArchiveIndexParamList* list,
                                                CTxNetwork& session) {
  std::string hostName;
  {
    EvEvent events;
    TXPI_DataMover dataMover(&events);
    const char* name = dataMover.getHubvanerHostName();
    if (name == nullptr) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Failed to get Hubvaner name");
    hostName = name;
  }
  std::vector<std::string> backedUp;
  CZuError err = BatchBackupRFCForAllVMs(list, backedUp);
  if (err.IsError()) return err.Push(FX_HERE);

  TXBkpJobClient jobClient;
  const std::string token = fields::BatchJobToken(*list);
  (void)jobClient.init(hostName.c_str(), fields::BatchJobId(*list), 1, kPlatformType, false,
                       token.c_str());
  IdxBackupStreamAllocator allocator(&jobClient);
  Utils::PipelineInitResp pipeline;
  CZuError result = BackupAllIndexTransactionLogs(list, session, allocator, pipeline, backedUp);
  allocator.DeinitializeStreams();
  (void)Utils::PipelineUtils::DestroyPipeline(pipeline);
  if (result.IsError()) return result.Push(FX_HERE);
  return CZuError::Success();
}

CZuError LogManagerSvcInterface::BackupAllIndexTransactionLogs(
    JobManager::ArchiveIndexParamList* list, CTxNetwork& session,
    IdxBackupStreamAllocator& allocator, Utils::PipelineInitResp& pipeline,
    const std::vector<std::string>& backedUp) {
  Utils::DbgLogger log;
  const int64_t batchJobId = fields::BatchJobId(*list);
  int granted = 0;
  if (!allocator.ReserveStreams(1, granted, true))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Unable to allocate streams (asked for [%d] and got [%d]",
                                   1, granted);
  Utils::PipelineInitArgs args;
  args.value1 = static_cast<uint32_t>(fields::BatchInstallationId(*list));
  args.value2 = static_cast<uint32_t>(fields::BatchAppId(*list));
  args.jobId = static_cast<uint32_t>(batchJobId);
  args.text1 = fields::BatchJobToken(*list);
  args.value3 = kTypeWord;
  args.value4 = static_cast<uint32_t>(fields::BatchBackupType(*list));
  CZuError err = Utils::PipelineUtils::SetupPipeline(args, pipeline);
  if (err.IsError()) return err.Push(FX_HERE);
  if (pipeline.archive == nullptr)
    return FXErrorUtil::ErrorErrNo(
        FX_HERE, -1, "Pipeline setup successful but empty <NULL> archive object was returned");
  allocator.setRCID(pipeline.archive->GetResourceConsumerId());

  const Utils::QuitFlagChecker_t quit(&m_quitFlag);
  JobManager::ArchiveIndexParamListResp answer;
  for (JobManager::ArchiveIndexParam& vm : fields::BatchEntries(*list)) {
    if (isQuitFLagSet()) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Quit flag received");
    const std::string group = ArchiveRequest::DatabaseGroup(vm);
    const std::string guid = ArchiveRequest::VmGuid(vm);
    const unsigned long long childJobId = static_cast<unsigned long long>(ArchiveRequest::JobId(vm));
    if (std::find(backedUp.begin(), backedUp.end(), group) == backedUp.end()) {
      LM_LOG_JOB(log, -1, batchJobId,
                 "Remote File Cache for VM with GUID [%s] was not successfully backed up for child "
                 "job [%llu]. Archive index will be skipped and VM will be marked deleted",
                 guid.c_str(), childJobId);
      continue;
    }
    auto archiver = std::make_unique<Archiver>();
    (void)archiver->Initialize(quit);
    archiver->setArchiveObject(pipeline.archive);
    archiver->setSkipRFCArchiving(true);
    const CZuError archived = archiver->DoArchive(vm);
    fields::FillBatchAnswer(answer, group, guid, archived.IsError() ? 1 : 0);
    if (archived.IsError())
      LM_LOG_JOB(log, -1, batchJobId,
                 "Index Transaction Logs for VM with GUID [%s] was not successfully backed up for "
                 "child job [%llu].",
                 guid.c_str(), childJobId);
    bool timedOut = false;
    const CZuError sent = session.SendXMLMessage(&answer, 0, kSendSecs, timedOut);
    if (sent.IsError() || timedOut) LM_LOG_JOB(log, -1, batchJobId, "Failed to send AI response");
    archiver.reset();
  }
  return CZuError::Success();
}

}  // namespace I2
