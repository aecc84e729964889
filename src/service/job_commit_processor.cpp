// The job-commit processor: writes the job-commit file of each database
// folder of a job's log directory from the logs already in this machine's
// index cache, acknowledges the request once the files are made, and, when
// the request asks for it, ships them to the index servers of the database.
// No job log directory or no job-commit file: no answer at all. The
// shipping's failures are only logged: the acknowledgement says the files
// were made, nothing more.
#include <string>
#include <vector>

#include "common/logging.h"
#include "common/names.h"
#include "foundation/file.h"
#include "foundation/path.h"
#include "indexutils/hubvane_call_helper.h"
#include "indexutils/idx_db_info_cache.h"
#include "indexutils/index_dir_manager.h"
#include "messages/message_classes.h"
#include "service/log_manager_svc_interface.h"
#include "service/request_frame.h"
#include "service/request_processors.h"
#include "shipping/job_commit_file.h"
#include "shipping/post_backup_logs_helper.h"
#include "shipping/stream_info_fields.h"

namespace I2 {

namespace {

using ull = unsigned long long;

constexpr uint32_t kJobCommitRequestTag = Indexing::DoJobCommitReq::kTag;
constexpr uint32_t kServerTag = JobManager::IdxSrvrInfo::kTag;

// The request's job description and job-commit content, made empty when the
// request carries none.
WQMessageBase& Nested(WQMessageBase& request, uint32_t ordinal, uint32_t hash, uint32_t module,
                      uint32_t number) {
  return *request.getObjectAccessor(true, true, ordinal, ordinal, kJobCommitRequestTag, hash, module,
                                    number);
}

// Ships the job-commit files to every index server of the job's database.
void ShipJobCommitFiles(PostBackupLogsHelper& helper, const std::string& jobLogDir,
                        WQMessageBase& info, Utils::DbgLogger& log) {
  const std::string backupSet = StreamFields::BackupSet(info);
  WQMessageBase* db = StreamFields::Database(info);
  std::string dbName = db == nullptr ? "" : StreamFields::DbName(*db);
  bool useAltName = false;
  (void)Utils::HubvaneCallHelper::Instance(false)->UseAltDbName(backupSet, useAltName, true);
  if (useAltName) dbName = StreamFields::AltDbName(info);

  std::vector<Utils::IdxSrvrInfo> found;
  CZuError err = Utils::IdxDbInfoCache::Instance()->FetchOrSetIdxSrvrForDb(
      dbName, backupSet, static_cast<uint32_t>(StreamFields::AppType(info)),
      StreamFields::ClientName(info), found);
  if (err.IsError()) {
    LM_LOG(log, 0, "Failed to get Index Server for DB [%s], err [%s]", dbName.c_str(),
           err.AsString().c_str());
    return;
  }
  std::vector<JobManager::IdxSrvrInfo> servers;
  for (const Utils::IdxSrvrInfo& entry : found) {
    JobManager::IdxSrvrInfo server;
    server.setstring(1, 1, entry.serverName, kServerTag, 0x1193f8);
    const std::vector<int> types(entry.engineTypes.begin(), entry.engineTypes.end());
    server.setlistint(2, 5, &types, kServerTag, 0x853c3c);
    servers.push_back(server);
  }
  err = helper.SendJobCommitFile(jobLogDir, StreamFields::HubgroupId(info),
                                 StreamFields::JobId(info), StreamFields::Flags(info), backupSet,
                                 servers, StreamFields::AppType(info),
                                 StreamFields::AltDbName(info),
                                 StreamFields::JobCommitFlag(info) != 0, false);
  if (err.IsError()) LM_LOG(log, 3, "%s", err.AsString().c_str());
}

}  // namespace

void* ProcessDoJobCommitReq(void* arg) {
  Utils::DbgLogger log;
  RequestFrame frame(arg);
  if (!frame.Opened(log) || !frame.Acquire(log)) return nullptr;
  WQMessageBase& request = frame.Message();
  RequestSession& session = frame.Session();

  WQMessageBase& info = Nested(request, 1, 0xc4684e, Indexing::StreamInfo::kModule,
                               Indexing::StreamInfo::kNumber);
  WQMessageBase& commit = Nested(request, 2, 0xbf2f54, Indexing::JobCommit::kModule,
                                 Indexing::JobCommit::kNumber);
  const uint64_t jobId = StreamFields::JobId(info);
  log.setJobId(static_cast<long long>(jobId));
  const std::string clientName = StreamFields::ClientName(info);

  IndexDirManager dirs;
  std::string jobLogDir;
  PostBackupLogsHelper helper;
  CZuError err = dirs.GetJobLogDir(clientName, StreamFields::HubgroupId(info),
                                   StreamFields::BackupSet(info), jobId, jobLogDir,
                                   StreamFields::Flags(info));
  if (err.IsError()) {
    LM_LOG(log, -1, "Failed to get log directory for clientName [%s], err [%s]",
           clientName.c_str(), err.AsString().c_str());
  } else {
    const auto jobTime = static_cast<uint32_t>(JobCommitFields::JobTime(commit));
    std::vector<unsigned int> validAfileIds;
    uint32_t dbCount = 0;
    bool logsProblem = false;
    err = helper.GenCollectFile(jobLogDir, static_cast<uint32_t>(JobCommitFields::StartTime(commit)),
                                jobTime, jobTime, JobCommitFields::AfileIds(commit), validAfileIds,
                                dbCount, logsProblem, false, false, false,
                                request.getint64(4, kJobCommitRequestTag, 0x7e3d92) != 0);
    if (err.IsError()) {
      LM_LOG(log, -1, "Failed to generate job commit file for clientName [%s], err [%s]",
             clientName.c_str(), err.AsString().c_str());
    }
  }
  if (!err.IsError()) {
    // A running archive job of this job owns the collect file it made.
    if (frame.Record().service->IsArchiverRunning(jobId)) {
      LM_LOG(log, 3, "Archive job %llu is running; its collect file stays",
             static_cast<ull>(jobId));
    } else {
      (void)CZuFile::Delete(CZuPath::Append(jobLogDir, COLLECT_FILE).str(), true);
    }
    Common::Ack ack;
    CZuError sent = session.Send(&ack);
    if (sent.IsError()) {
      LM_LOG(log, -1,
             "Failed to send ack for generate job commit file for clientName [%s], err [%s]",
             clientName.c_str(), sent.AsString().c_str());
    }
    if (request.getint64(3, kJobCommitRequestTag, 0x4784b9) != 0)
      ShipJobCommitFiles(helper, jobLogDir, info, log);
  }
  session.ReleaseLogged(log);
  return nullptr;
}

}  // namespace I2
