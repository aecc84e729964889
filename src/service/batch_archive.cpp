// The batch archive of a virtual-machine backup's child jobs. Nothing is
// done for the sender before its tokens are proven: the batch's job client
// registers with the parent's token (a parent id beyond 32 bits is refused
// first), and a child takes part only when its
// command line names its own job with a token the job manager proves and no
// other archive of it runs (the children taking part stay in the service's
// running-archive set until each is answered). Then their remote file
// caches (batch_rfc_backup.cpp), then one stream and one data pipeline for
// the batch, through which each child whose cache was backed up is
// archived in list order and answered on the requester's session; a child
// left out is answered as failed in its place. Stream and pipeline are
// released however the batch ends, a throw included.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <set>
#include <unordered_set>

#include "appmgr/data_mover.h"
#include "archive/archive_options.h"
#include "archive/archive_request.h"
#include "backup/archive.h"
#include "backup/stream_allocator.h"
#include "common/logging.h"
#include "common/pipeline_utils.h"
#include "jobclient/bkp_job_client.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "runtime/ev_debug.h"
#include "runtime/ev_event.h"
#include "service/archive_job_body.h"
#include "service/log_manager_svc_interface.h"
#include "service/message_fields.h"

namespace I2 {

namespace {

constexpr int kPlatformType = 2;
constexpr uint32_t kTypeWord = 6;
constexpr int kSendSecs = 120;

// The batch's children in the service's running-archive set (guarded by
// lock): entered before anything is done for them, each leaving when it is
// answered; those still entered leave when the batch ends, however it ends.
class RunningChildren {
 public:
  RunningChildren(std::unordered_set<uint64_t>& running, TxCriticalSection& lock)
      : running_(running), lock_(lock) {}
  ~RunningChildren() {
    TxCriticalSectionLock guard(&lock_);
    for (uint64_t jobId : entered_) running_.erase(jobId);
  }
  RunningChildren(const RunningChildren&) = delete;
  RunningChildren& operator=(const RunningChildren&) = delete;

  // False when an archive of jobId runs already.
  bool Enter(uint64_t jobId) {
    TxCriticalSectionLock guard(&lock_);
    if (running_.count(jobId) != 0) return false;
    running_.insert(jobId);
    entered_.insert(jobId);
    return true;
  }
  void Leave(uint64_t jobId) {
    TxCriticalSectionLock guard(&lock_);
    if (entered_.erase(jobId) != 0) running_.erase(jobId);
  }

 private:
  std::unordered_set<uint64_t>& running_;
  TxCriticalSection& lock_;
  std::set<uint64_t> entered_;
};

// The batch's stream and pipeline, released on every way out: the
// allocator's reservations, then the pipeline (a reservation its pipeline
// still holds is released as the pipeline ends).
struct BatchStreamAndPipeline {
  explicit BatchStreamAndPipeline(TXBkpJobClient* client) : allocator(client) {}
  ~BatchStreamAndPipeline() {
    allocator.DeinitializeStreams();
    (void)Utils::PipelineUtils::DestroyPipeline(pipeline);
  }
  BatchStreamAndPipeline(const BatchStreamAndPipeline&) = delete;
  BatchStreamAndPipeline& operator=(const BatchStreamAndPipeline&) = delete;

  IdxBackupStreamAllocator allocator;
  Utils::PipelineInitResp pipeline;
};

// True when the child's command line names the child's own job and the job
// manager proves the token it registers with.
bool ChildTokenProven(JobManager::ArchiveIndexParam& vm) {
  int64_t commandJob = 0;
  std::string token;
  CommandLineJob(CommandTokens(ArchiveRequest::CommandLine(vm)), commandJob, token);
  return commandJob == ArchiveRequest::JobId(vm) &&
         TXJobClient::TokenIsProven(commandJob, token.c_str());
}

// What a throw out of an archive job becomes.
CZuError BrokenOff(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const CZuError& raised) {
    CZuError result = raised;
    return result.Push(FX_HERE);
  } catch (const std::exception& raised) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, ECANCELED, "The archive job broke off: %s",
                                   raised.what());
  } catch (...) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, ECANCELED,
                                   "The archive job broke off with an unknown exception");
  }
}

}  // namespace

CZuError LogManagerSvcInterface::HandleArchiveListMessage(JobManager::ArchiveIndexParamList* list,
                                                          CTxNetwork& session) {
  EvDebugFileInstance logFile;
  EvDebug jobLog(&logFile);
  (void)jobLog.initialize(&logFile, EvDebug::getLogId("archiveIndex"), 0, false, "");
  ThLvlEvDebugFileInstance threadLog(&logFile);
  Utils::DbgLogger log;
  CZuError result = CZuError::Success();
  // A batch that throws has failed with what it threw: its stream and
  // pipeline are released on the way out and the requester is answered.
  try {
    result = DoBatchArchive(list, session);
  } catch (...) {
    result = BrokenOff(std::current_exception());
  }
  if (result.IsError())
    LM_LOG_JOB(log, -1, fields::BatchJobId(*list), "Batch archiving failed [%s]",
               result.AsString().c_str());
  return result;
}

CZuError LogManagerSvcInterface::DoBatchArchive(JobManager::ArchiveIndexParamList* list,
                                                CTxNetwork& session) {
  Utils::DbgLogger log;
  const int64_t batchJobId = fields::BatchJobId(*list);
  std::string hostName;
  {
    EvEvent events;
    TXPI_DataMover dataMover(&events);
    const char* name = dataMover.getHubvanerHostName();
    if (name == nullptr) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Failed to get Hubvaner name");
    hostName = name;
  }

  // The parent's id and token first: a batch whose job client cannot
  // register gets nothing done, no cache backed up and no stream reserved.
  // Its stream and pipeline carry the parent's id in 32 bits, so a longer
  // id is refused here too.
  if (batchJobId < 0 || batchJobId > static_cast<int64_t>(UINT32_MAX)) {
    LM_LOG_JOB(log, -1, batchJobId,
               "The batch job id does not fit the 32-bit job field of its stream and pipeline; "
               "nothing is done for it");
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                   "Batch job id [%lld] does not fit the 32-bit job field of its "
                                   "stream and pipeline",
                                   static_cast<long long>(batchJobId));
  }
  TXBkpJobClient jobClient;
  const std::string token = fields::BatchJobToken(*list);
  if (!jobClient.init(hostName.c_str(), batchJobId, 1, kPlatformType, false, token.c_str())) {
    LM_LOG_JOB(log, -1, batchJobId,
               "The batch job could not register (unknown job, job ended or wrong token); "
               "nothing is done for it");
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Failed to initialize Job Client");
  }

  // Then each child's: one left out gets no cache backup and no archive.
  RunningChildren running(m_runningArchivers, m_archiverLock);
  std::set<uint64_t> leftOut;
  std::vector<JobManager::ArchiveIndexParam> taking;
  for (JobManager::ArchiveIndexParam& vm : fields::BatchEntries(*list)) {
    const uint64_t childJobId = static_cast<uint64_t>(ArchiveRequest::JobId(vm));
    if (!ChildTokenProven(vm)) {
      LM_LOG_JOB(log, -1, batchJobId,
                 "Child job [%llu] is left out: unknown job, job ended or wrong token",
                 static_cast<unsigned long long>(childJobId));
      leftOut.insert(childJobId);
    } else if (!running.Enter(childJobId)) {
      LM_LOG_JOB(log, -1, static_cast<int64_t>(childJobId),
                 "Attempted to run more than one Archiver for a job");
      leftOut.insert(childJobId);
    } else {
      taking.push_back(vm);
    }
  }

  std::vector<std::string> backedUp;
  if (!taking.empty()) {
    JobManager::ArchiveIndexParamList cacheList = *list;
    fields::SetBatchEntries(cacheList, taking);
    CZuError err = BatchBackupRFCForAllVMs(&cacheList, backedUp);
    if (err.IsError()) return err.Push(FX_HERE);
  }

  BatchStreamAndPipeline resources(&jobClient);
  CZuError result = BackupAllIndexTransactionLogs(
      list, session, resources.allocator, resources.pipeline, backedUp, leftOut,
      [&running](uint64_t childJobId) { running.Leave(childJobId); });
  if (result.IsError()) return result.Push(FX_HERE);
  return CZuError::Success();
}

CZuError LogManagerSvcInterface::BackupAllIndexTransactionLogs(
    JobManager::ArchiveIndexParamList* list, CTxNetwork& session,
    IdxBackupStreamAllocator& allocator, Utils::PipelineInitResp& pipeline,
    const std::vector<std::string>& backedUp, const std::set<uint64_t>& leftOut,
    const std::function<void(uint64_t)>& done) {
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
    CZuError archived = CZuError::Success();
    if (leftOut.count(childJobId) != 0) {
      archived = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Child job [%llu] was left out", childJobId);
    } else if (std::find(backedUp.begin(), backedUp.end(), group) == backedUp.end()) {
      LM_LOG_JOB(log, -1, batchJobId,
                 "Remote File Cache for VM with GUID [%s] was not successfully backed up for child "
                 "job [%llu]. Archive index will be skipped and VM will be marked deleted",
                 guid.c_str(), childJobId);
      if (done) done(childJobId);
      continue;
    } else {
      try {
        archived = RunBatchChildArchive(vm, quit, pipeline.archive);
      } catch (...) {
        archived = BrokenOff(std::current_exception());
        LM_LOG_JOB(log, -1, batchJobId, "The archive job of child job [%llu] broke off [%s]",
                   childJobId, archived.AsString().c_str());
        // Its archive file on the pipeline ends failed; the next child's
        // starts afresh.
        if (pipeline.archive->State() == "open") {
          CloseAfileArgs_t failed;
          failed.status = 1;
          (void)pipeline.archive->closeAfile(&failed, nullptr);
        }
      }
    }
    fields::FillBatchAnswer(answer, group, guid, archived.IsError() ? 1 : 0);
    if (archived.IsError())
      LM_LOG_JOB(log, -1, batchJobId,
                 "Index Transaction Logs for VM with GUID [%s] was not successfully backed up for "
                 "child job [%llu].",
                 guid.c_str(), childJobId);
    bool timedOut = false;
    const CZuError sent = session.SendXMLMessage(&answer, 0, kSendSecs, timedOut);
    if (sent.IsError() || timedOut) LM_LOG_JOB(log, -1, batchJobId, "Failed to send AI response");
    if (done) done(childJobId);
  }
  return CZuError::Success();
}

}  // namespace I2
