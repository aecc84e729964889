// Shipping of a job's job-commit files to the log managers of the index
// servers of each database (post_backup_logs_helper.h): every send is held
// (held_job_commits.h) before the first is queued, and until delivered.
#include "foundation/directory.h"
#include "foundation/path.h"
#include "indexutils/log_dir_path.h"
#include "network/host_names.h"
#include "shipping/held_job_commits.h"
#include "shipping/post_backup_logs_helper.h"
#include "shipping/stream_info_fields.h"
#include "shipping/uploads_handler.h"

namespace I2 {

namespace {

// Stands for the index cache root in directories named for another machine.
constexpr char kCommitCacheMacro[] = "%IDXCHE%";
constexpr uint32_t kServerTag = JobManager::IdxSrvrInfo::kTag;

// Copies the server's repeated integer member into the enum type one by one, keeping the order. An
// empty list gives an empty vector, and the send then carries no engine types.
std::vector<App::IdxDbEngineType> EngineTypes(WQMessageBase& server) {
  std::vector<App::IdxDbEngineType> types;
  for (int type : server.getlistint(2, 5, kServerTag, 0x853c3c, true))
    types.push_back(static_cast<App::IdxDbEngineType>(type));
  return types;
}

}  // namespace

// Makes one held record for each pair of database folder and server, so 3 folders and 2 servers
// give 6 records. On success the caller passes held on to QueueJobCommitFiles; nothing is queued
// here. On a failure the records already held are dropped again and held comes back empty.
CZuError PostBackupLogsHelper::HoldJobCommitFiles(std::string jobLogDir, uint32_t hubgroupId,
                                                  uint64_t jobId, uint32_t flags,
                                                  const std::string& backupSet,
                                                  std::vector<JobManager::IdxSrvrInfo>& servers,
                                                  IdxAppType appType, std::string alternateDbName,
                                                  bool sendFlag, bool markSender,
                                                  std::vector<HeldJobCommit>& held) {
  // Emptied first so that the drop on failure touches nothing but records made by this call.
  held.clear();
  // These values are the same for the whole job and are set once. The loop below changes just the
  // database and client names before each record takes its copy.
  Indexing::StreamInfo info;
  StreamFields::SetJobId(info, jobId);
  StreamFields::SetFlags(info, flags);
  StreamFields::SetBackupSet(info, backupSet);
  StreamFields::SetHubgroupId(info, hubgroupId);
  StreamFields::SetAppType(info, appType);
  StreamFields::SetAltDbName(info, alternateDbName);
  StreamFields::SetJobCommitFlag(info, sendFlag ? 1 : 0);
  if (markSender) StreamFields::SetSenderFlag(info, 1);

  CZuDirectory reader;
  CZuError err = reader.Open(jobLogDir, "*", false);
  if (err.IsError()) return err.Push(FX_HERE);
  SZuDirEntry entry;
  bool done = false;
  // The first entry is read before the loop. If that read already reports the end, the loop does
  // not run and the call succeeds with nothing held.
  err = reader.GetEntry(&entry, done);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to read job log directory [%s]",
                                    jobLogDir.c_str());
  // Without this check an empty list would hold nothing and still report success.
  if (servers.empty())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "IndexServer host name is empty");

  HeldJobCommits& records = HeldJobCommits::Instance();
  while (!done && !err.IsError()) {
    const std::string path = CZuPath::Append(jobLogDir, entry.name.str()).str();
    for (JobManager::IdxSrvrInfo& server : servers) {
      const std::string hostName = server.getstring(1, 1, kServerTag, 0x1193f8);
      LM_LOG_JOB(m_logger, 0, jobId, " Sending job commit file to [%s]", hostName.c_str());
      std::vector<App::IdxDbEngineType> engineTypes = EngineTypes(server);
      // Plain files in the job log directory are passed over; a database is a folder here.
      if (!CZuPath::IsDirectory(path)) continue;
      StreamFields::SetDbName(StreamFields::MakeDatabase(info), entry.name.str());
      // The destination starts with the macro and not with this machine's cache path, because the
      // folder lies on the target. The last three names are empty because the folder shipped is
      // the database's own.
      const std::string destination = MakeLogDirPath(kCommitCacheMacro, hubgroupId, backupSet, jobId,
                                                     flags, entry.name.str(), "", "", "");
      std::string host, serverClient;
      int first = 0, second = 0;
      // The client name goes into the stream information, while the record's target keeps the full
      // mangled name.
      err = DemangleHostName(hostName, host, serverClient, first, second);
      if (err.IsError()) break;
      StreamFields::SetClientName(info, serverClient);
      HeldJobCommit commit;
      commit.targetHost = hostName;
      commit.sourceDir = path;
      commit.destinationDir = destination;
      // The record takes info as it stands now, so the database and client names of this pair must
      // be set before this line; the next round overwrites them.
      commit.streamInfo = info;
      commit.engineTypes = engineTypes;
      err = records.Hold(commit);
      if (err.IsError()) break;
      // The record joins the list after Hold succeeded, so a rollback drops exactly what was held.
      held.push_back(std::move(commit));
    }
    // Read on only while there is no error: a successful read here would overwrite the error that
    // ended the server loop, and the rollback would not run.
    if (!err.IsError()) err = reader.GetEntry(&entry, done);
  }
  if (err.IsError()) {
    // All or none: a caller that cannot hold every send reports nothing done.
    CZuError dropped = records.Drop(held);
    // A failed drop is logged only; the caller gets the error that caused the rollback.
    if (dropped.IsError()) LM_LOG_JOB(m_logger, -1, jobId, "%s", dropped.AsString().c_str());
    held.clear();
    return err.Push(FX_HERE);
  }
  return CZuError::Success();
}

// Goes on after a failure so that one send does not keep back the rest. If sends 2 and 4 of 5
// fail, 1, 3 and 5 are queued and the error of 2 is returned.
CZuError PostBackupLogsHelper::QueueJobCommitFiles(const std::vector<HeldJobCommit>& held) {
  // A handler set on this object goes before the shared one.
  UploadsHandler* uploads = m_uploads != nullptr ? m_uploads : UploadsHandler::Instance();
  CZuError first;
  for (const HeldJobCommit& commit : held) {
    // A send that cannot be queued stays held: the next start sends it.
    CZuError err = HeldJobCommits::Instance().Queue(*uploads, commit);
    if (err.IsError() && !first.IsError()) first = err;
  }
  if (first.IsError()) return first.Push(FX_HERE);
  return CZuError::Success();
}

// Holds all sends, then queues them. After an error from holding nothing is queued or left in the
// list; after an error from queueing the records that failed remain held.
CZuError PostBackupLogsHelper::SendJobCommitFile(std::string jobLogDir, uint32_t hubgroupId,
                                                 uint64_t jobId, uint32_t flags,
                                                 const std::string& backupSet,
                                                 std::vector<JobManager::IdxSrvrInfo>& servers,
                                                 IdxAppType appType, std::string alternateDbName,
                                                 bool sendFlag, bool markSender) {
  std::vector<HeldJobCommit> held;
  CZuError err = HoldJobCommitFiles(std::move(jobLogDir), hubgroupId, jobId, flags, backupSet,
                                    servers, appType, std::move(alternateDbName), sendFlag,
                                    markSender, held);
  if (!err.IsError()) err = QueueJobCommitFiles(held);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace I2
