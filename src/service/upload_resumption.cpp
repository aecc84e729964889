// The resumption of uploads a former run left unfinished: once per start,
// the job-commit sends an earlier run held and did not deliver are queued
// again, oldest first (held_job_commits.h); then the jobs that reserved
// this machine and still run at the job manager, and the jobs whose
// undelivered logs an earlier run held after their commit (held_job_logs.h),
// get their upload queues rebuilt from the logs in their log directories,
// one queue per stream component and index server, each with every log of
// the component and marked complete. Every job resumed is held: each
// running job gets a record before any queue is rebuilt
// (HeldJobLogs::HoldForRebuild), since it may be reported done before its
// queues deliver; the queues are watched and the record goes once they
// have all delivered.
//
// The queues are made like the stream intake's, but always for the log
// manager of the server's machine (hubgroup id 2 and flags 0 name the job's
// log directory), and they belong to the upload handler from then on.
// Start-up queues the resumption before the host's session server listens:
// before the first send or queue to this machine's own log manager it
// waits until this process listens as it (its published endpoint names this
// process), in slices that see the quit flag, for kOwnListenerWait of clock
// time at most (never less than kOwnListenerRealFloor of real time: the
// host's start costs real time); then it goes on, as the uploads are
// retried anyway.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "appmgr/focus.h"
#include "common/connection_param.h"
#include "common/logging.h"
#include "common/names.h"
#include "foundation/directory.h"
#include "foundation/path.h"
#include "indexutils/hubvane_call_helper.h"
#include "indexutils/idx_db_info_cache.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/job_mgr_sp.h"
#include "indexutils/log_dir_path.h"
#include "indexutils/stream_file_lockers.h"
#include "indexutils/stream_ids.h"
#include "messages/message_classes.h"
#include "network/endpoints.h"
#include "network/host_names.h"
#include "runtime/clock.h"
#include "service/log_manager_svc_interface.h"
#include "shipping/bkp_jobs_handler.h"
#include "shipping/held_job_commits.h"
#include "shipping/held_job_logs.h"
#include "shipping/job_commit_file.h"
#include "shipping/log_file_type.h"
#include "shipping/stream_info_fields.h"
#include "shipping/uploads_handler.h"

namespace I2 {

namespace {

using ull = unsigned long long;

constexpr uint32_t kResumeHubgroupId = 2;
// Stands for the index cache root in directories named for another machine.
constexpr char kCacheMacro[] = "%IDXCHE%";
constexpr uint32_t kJobTag = JobManager::RunningJobInfo::kTag;

constexpr std::chrono::seconds kOwnListenerWait{60};
constexpr std::chrono::seconds kOwnListenerRealFloor{30};
constexpr std::chrono::milliseconds kOwnListenerSlice{50};

uint64_t ResumedJobIdOf(const WQMessageBase& job) {
  return static_cast<uint64_t>(job.getint64(1, kJobTag, 0x9a9b8));
}

// True when this process listens as clientName's log manager: the published
// endpoint names it. An endpoint not yet published or not readable is not.
bool ListensAsOwnLogManager(const std::string& clientName) {
  NetEndpoints::Endpoint endpoint;
  return !NetEndpoints::Lookup(clientName, LM_SVC_NAME, endpoint).IsError() &&
         endpoint.pid == static_cast<int>(::getpid());
}

// The client name a mangled host name carries (empty when it does not read).
std::string ClientOfHost(const std::string& mangled) {
  std::string host, client;
  int first = 0, second = 0;
  if (DemangleHostName(mangled, host, client, first, second).IsError()) return "";
  return client;
}

}  // namespace

void LogManagerSvcInterface::AwaitOwnListener(const std::string& clientName) {
  if (m_ownListenerAwaited) return;
  m_ownListenerAwaited = true;
  if (ListensAsOwnLogManager(clientName)) return;
  Utils::DbgLogger log;
  LM_LOG(log, 0, "Resumed uploads to this machine's log manager wait until it listens");
  const runtime::TimePoint deadline =
      runtime::DeadlineAfterAtLeastReal(kOwnListenerWait, kOwnListenerRealFloor);
  while (!ListensAsOwnLogManager(clientName)) {
    if (m_quitFlag.load()) return;
    if (runtime::GetClock().Now() >= deadline) {
      LM_LOG(log, -1, "This log manager does not listen yet; resuming its uploads anyway");
      return;
    }
    runtime::SleepFor(kOwnListenerSlice);
  }
  LM_LOG(log, 0, "This log manager listens; resuming the uploads to it");
}

void* LogManagerSvcInterface::ResumeUploadsStatic(void* arg) {
  Utils::DbgLogger log;
  auto* service = static_cast<LogManagerSvcInterface*>(arg);
  std::string clientName = TXPI_Focus::getFocusClientName(false);
  CZuError err = HeldJobCommits::Instance().SendHeld(
      *UploadsHandler::Instance(), [service, &clientName](const HeldJobCommit& commit) {
        if (ClientOfHost(commit.targetHost) == clientName) service->AwaitOwnListener(clientName);
      });
  if (err.IsError())
    LM_LOG(log, -1, "Failed to send the held job commit files, err [%s]", err.AsString().c_str());
  std::vector<HeldJob> held;
  err = HeldJobLogs::Instance().TakeOver(held);
  if (err.IsError())
    LM_LOG(log, -1, "Failed to read the held job logs, err [%s]", err.AsString().c_str());
  std::vector<JobManager::RunningJobInfo> jobs;
  err = service->GetRunningJobsFromTS(clientName, jobs);
  if (err.IsError()) {
    // The held jobs need no job manager.
    LM_LOG(log, -1, "Failed to get Running jobs list from HubVaner, DM ClientName [%s], err [%s]",
           clientName.c_str(), err.AsString().c_str());
    jobs.clear();
  }
  if (jobs.empty() && held.empty()) return nullptr;
  LM_LOG(log, 0, "Resuming uploads for jobs that reserved this Data Mover");
  err = service->ResumeUnfinishedUploads(clientName, jobs, held);
  if (err.IsError())
    LM_LOG(log, -1, "Failed to resume unfinished uploads, err [%s]", err.AsString().c_str());
  return nullptr;
}

CZuError LogManagerSvcInterface::GetRunningJobsFromTS(
    std::string& clientName, std::vector<JobManager::RunningJobInfo>& jobs) {
  Utils::DbgLogger log;
  JobManager::GetRunningJobsForDmReq request;
  WQMessageBase*& dm = request.getObjectAccessor(
      true, true, 1, 1, JobManager::GetRunningJobsForDmReq::kTag, 0xb0ef19,
      TxEntities::ClientEntity::kModule, TxEntities::ClientEntity::kNumber);
  dm->setstring(1, 1, clientName, TxEntities::ClientEntity::kTag, 0xb304f6);
  WQMessageBase* received = nullptr;
  CZuError err =
      Utils::ExecuteJobMgrSP(JobManager::GetRunningJobsForDmResp::kTag, request, received);
  std::unique_ptr<WQMessageBase> answer(received);
  if (err.IsError() || answer == nullptr) {
    LM_LOG(log, -1, "Failed to obtain the list of running jobs that reserved [%s]",
           clientName.c_str());
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                   "Failed to obtain the list of running jobs that reserved [%s]",
                                   clientName.c_str());
  }
  for (const WQMessageBase& job :
       answer->getlistobject(1, 1, JobManager::GetRunningJobsForDmResp::kTag, 0x2e7549, true)) {
    JobManager::RunningJobInfo info;
    static_cast<WQMessageBase&>(info) = job;
    jobs.push_back(info);
  }
  return CZuError::Success();
}

CZuError LogManagerSvcInterface::ResumeUnfinishedUploads(
    std::string& clientName, std::vector<JobManager::RunningJobInfo>& jobs,
    const std::vector<HeldJob>& held) {
  Utils::DbgLogger log;
  struct Due {
    HeldJob job;
    bool held = false;     // taken over from an earlier run's record
    bool watched = false;  // a record of this run's holds it
    bool running = true;   // at the job manager
  };
  std::set<uint64_t> heldIds, resumed;
  for (const HeldJob& job : held) heldIds.insert(job.jobId);
  std::vector<Due> due;
  for (JobManager::RunningJobInfo& running : jobs) {
    HeldJob job;
    job.clientName = clientName;
    job.jobId = ResumedJobIdOf(running);
    job.backupSet = running.getstring(2, 2, kJobTag, 0xbeb2c4);
    job.appType = static_cast<uint32_t>(running.getint64(13, kJobTag, 0x4de77e));
    job.altDbName = running.getstring(4, 7, kJobTag, 0xa78c4a);
    job.jobAttribute = static_cast<uint32_t>(running.getint64(6, kJobTag, 0xae6b77));
    if (!resumed.insert(job.jobId).second) continue;
    const bool isHeld = heldIds.count(job.jobId) != 0;
    due.push_back({std::move(job), isHeld, isHeld, true});
  }
  for (const HeldJob& job : held) {
    if (resumed.insert(job.jobId).second) due.push_back({job, true, true, false});
  }
  // Every running job is held before any queue is rebuilt: one reported
  // done meanwhile keeps its record.
  for (Due& next : due) {
    if (next.held) continue;
    CZuError err = HeldJobLogs::Instance().HoldForRebuild(next.job);
    if (err.IsError())
      LM_LOG_JOB(log, -1, next.job.jobId, "%s", err.AsString().c_str());
    else
      next.watched = true;
  }
  for (size_t n = 0; n < due.size(); ++n) {
    if (m_quitFlag.load()) {
      for (; n < due.size(); ++n) {
        if (due[n].watched) HeldJobLogs::Instance().Settle(due[n].job.jobId, false);
      }
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "service shutdown detected! exiting");
    }
    const Due& next = due[n];
    // Only an ended job's streams should all be committed.
    const bool complete = ResumeJob(next.job, next.held && !next.running, next.watched);
    if (next.watched) HeldJobLogs::Instance().Settle(next.job.jobId, complete);
  }
  return CZuError::Success();
}

bool LogManagerSvcInterface::ResumeJob(const HeldJob& job, bool held, bool watched) {
  Utils::DbgLogger log;
  std::string jobLogDir;
  CZuError err = IndexDirManager::Instance()->GetJobLogDir(job.clientName, kResumeHubgroupId,
                                                           job.backupSet, job.jobId, jobLogDir, 0);
  if (err.IsError()) {
    LM_LOG(log, 3, "Failed to obtain Log Directory for job %llu", static_cast<ull>(job.jobId));
    return false;
  }
  // A running job that has no log directory here has nothing to send.
  bool exists = false;
  err = CZuPath::Exists(jobLogDir, exists);
  if (!err.IsError() && !exists && !held) return true;
  CZuDirectory reader;
  SZuDirEntry entry;
  bool done = false;
  err = reader.Open(jobLogDir, "*", false);
  if (err.IsError()) {
    LM_LOG(log, 3, "Failed to open Log Directory [%s]", jobLogDir.c_str());
    return false;
  }
  bool complete = true;
  for (err = reader.GetEntry(&entry, done); !err.IsError() && !done;
       err = reader.GetEntry(&entry, done)) {
    const std::string dbDir = CZuPath::Append(jobLogDir, entry.name.str()).str();
    if (!CZuPath::IsDirectory(dbDir)) continue;
    CZuError dbErr = ResumeUploadForDb(job, dbDir, entry.name.str(), held, watched, complete);
    if (dbErr.IsError()) {
      LM_LOG_JOB(log, 3, job.jobId, "%s", dbErr.AsString().c_str());
      complete = false;
    }
  }
  if (err.IsError()) {
    LM_LOG(log, 3, "Failed to read Log Directory [%s], err [%s]", jobLogDir.c_str(),
           err.AsString().c_str());
    return false;
  }
  return complete;
}

CZuError LogManagerSvcInterface::ResumeUploadForDb(const HeldJob& job, const std::string& dbDir,
                                                   const std::string& dbName, bool held,
                                                   bool watched, bool& complete) {
  Utils::DbgLogger log;
  const uint64_t jobId = job.jobId;
  const std::string& backupSet = job.backupSet;
  const std::string& clientName = job.clientName;
  CZuDirectory reader;
  CZuError err = reader.Open(dbDir, "*", false);
  if (err.IsError()) return err.Push(FX_HERE);
  SZuDirEntry entry;
  bool done = false;
  UploadsHandler* uploads = UploadsHandler::Instance();
  for (err = reader.GetEntry(&entry, done); !err.IsError() && !done;
       err = reader.GetEntry(&entry, done)) {
    const std::string streamName = entry.name.str();
    const std::string streamDir = CZuPath::Append(dbDir, streamName).str();
    if (!CZuPath::IsDirectory(streamDir)) continue;
    std::shared_ptr<BkpStreamHandler> live;
    if (!GetBkpStreamHandler(jobId, streamName, live).IsError()) {
      LM_LOG_JOB(log, 3, jobId, " Skipping active stream [%s]", streamName.c_str());
      continue;
    }
    Indexing::StreamDirInfo dirInfo;
    if (StreamDirInfoFileLocker::read(streamDir, dirInfo).IsError()) {
      // A running job's stream may not have told its components yet.
      if (held) complete = false;
      continue;
    }

    Indexing::StreamInfo info;
    StreamFields::SetJobId(info, jobId);
    StreamFields::SetStreamName(info, streamName);
    StreamFields::SetAppType(info, static_cast<int32_t>(job.appType));
    StreamFields::SetAltDbName(info, job.altDbName);
    StreamFields::SetBackupSet(info, backupSet);
    StreamFields::SetJobAttribute(info, job.jobAttribute);
    StreamFields::SetHubgroupId(info, kResumeHubgroupId);
    WQMessageBase& db = StreamFields::MakeDatabase(info);
    StreamFields::SetDbName(db, dbName);

    bool useAltName = false;
    (void)Utils::HubvaneCallHelper::Instance(false)->UseAltDbName(backupSet, useAltName, true);
    // The servers of the database, found by its name as the stream road
    // finds them (the alternate name where the backup set uses it).
    std::vector<Utils::IdxSrvrInfo> servers;
    err = Utils::IdxDbInfoCache::Instance()->FetchOrSetIdxSrvrForDb(
        useAltName ? job.altDbName : dbName, backupSet, job.appType, clientName, servers);
    if (err.IsError()) return err.Push(FX_HERE);

    const std::vector<std::string> components =
        dirInfo.getliststring(2, 5, Indexing::StreamDirInfo::kTag, 0x42c824, true);
    for (Utils::IdxSrvrInfo& server : servers) {
      std::string host, serverClient;
      int first = 0, second = 0;
      (void)DemangleHostName(server.serverName, host, serverClient, first, second);
      StreamFields::SetClientName(info, serverClient);
      for (const std::string& componentId : components) {
        std::string secondId, thirdId;
        (void)Utils::DeMangleViewComponentId(componentId, secondId, thirdId);
        StreamFields::SetSecondId(db, secondId);
        StreamFields::SetThirdId(db, thirdId);
        const std::string componentDir =
            CZuPath::Append(CZuPath::Append(streamDir, secondId).str(), thirdId).str();
        Indexing::StreamFilesCount count;
        if (StreamCommitFileLocker::read(componentDir, count).IsError()) {
          // A running job's stream not yet committed; a held job's should be.
          if (held) complete = false;
          continue;
        }
        if (serverClient == clientName) AwaitOwnListener(clientName);
        ConnectionParam connection(server.serverName, LM_SVC_NAME, clientName, serverClient);
        const std::string destination =
            MakeLogDirPath(kCacheMacro, kResumeHubgroupId, backupSet, jobId, 0, dbName,
                           streamName, secondId, thirdId);
        UploadHandle_t handle = 0;
        err = uploads->InitializeUploadQ(connection, info, componentDir, destination, false, 0,
                                         handle, server.engineTypes);
        if (err.IsError()) {
          LM_LOG(log, -1, "Failed to initialize Upload Queue for Job Id %llu stream [%s] ",
                 static_cast<ull>(jobId), componentDir.c_str());
          complete = false;
          continue;
        }
        if (watched) HeldJobLogs::Instance().Watch(*uploads, jobId, handle);
        const uint32_t logs = StreamCountFields::LogCount(count);
        for (uint32_t n = 1; n <= logs; ++n) {
          if (uploads->UploadFile(handle, Indexing::LOG_FILE_TYPE_INDEX_LOG,
                                  Utils::makeLogfileName(n))
                  .IsError()) {
            complete = false;
            break;
          }
        }
        (void)uploads->MarkComplete(handle);
      }
    }
  }
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace I2
