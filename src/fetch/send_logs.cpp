// The send-logs request of a requester: the action logs of a list of jobs
// of one database, brought into the index cache where asked (the restore of
// action_log_restore.cpp), packed into <log directory>/<group>.7z, announced
// with an Indexing::IdxLogsStatus of status 0, transferred on the
// requester's session and deleted.
//
// Names from the request (client, group, database) must be safe path names
// and the destination must fit the transfer record: error 22 before
// anything is restored, read or written. Requests whose archive path is the
// same (one client and group) pack and send one after the other: each
// waits for the path's lock (DatabaseFetcher's archive-path locks) from
// packing until its archive is deleted, so no request sends or deletes
// another's archive. A job in two archive files is packed from its second
// part's directory, where the restore merged both parts.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "appmgr/pi_base.h"
#include "backup/restore_files.h"
#include "common/config_keys.h"
#include "common/db_keys.h"
#include "common/logging.h"
#include "fetch/archive_transfer.h"
#include "fetch/database_fetcher.h"
#include "fetch/fetch_fields.h"
#include "fetch/log_fetcher.h"
#include "foundation/file.h"
#include "indexutils/config_loader.h"
#include "indexutils/host_name.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/safe_names.h"
#include "sevenzip/c7zip.h"

namespace I2 {

namespace {

constexpr uint32_t kSendLogsReqTag = Indexing::SendIdxLogsReq::kTag;
constexpr uint32_t kStatusTag = Indexing::IdxLogsStatus::kTag;
constexpr uint64_t kSendRestoreOptions = 0x0400010C;
constexpr uint64_t kNothingPackedFlag = 0x4;

// The outcome word of the send-logs request running on this thread (a
// request runs on one thread from start to end).
thread_local uint64_t t_sendFlags = 0;

std::string DbName(const WQMessageBase& m) { return m.getstring(1, 1, kSendLogsReqTag, 0x2e8c29); }
std::string DbGroup(const WQMessageBase& m) { return m.getstring(5, 11, kSendLogsReqTag, 0x4818a1); }
std::string ClientName(const WQMessageBase& m) { return m.getstring(8, 17, kSendLogsReqTag, 0xb304f6); }
std::string Destination(const WQMessageBase& m) { return m.getstring(16, 31, kSendLogsReqTag, 0xa8b3d3); }
bool TrimmedName(const WQMessageBase& m) { return m.getint64(29, kSendLogsReqTag, 0xbcc981) != 0; }
bool FetchEnabled(const WQMessageBase& m) { return m.getint64(30, kSendLogsReqTag, 0x7bcd41) == 1; }
std::vector<WQMessageBase>& Jobs(WQMessageBase& m) {
  return m.getlistobject(11, 26, kSendLogsReqTag, 0xd9f795, true);
}

// The name cut before its last '-' (a name without one stays whole).
std::string CutName(const std::string& name) {
  const size_t dash = name.rfind('-');
  return dash == std::string::npos ? name : name.substr(0, dash);
}

}  // namespace

uint64_t LogFetcher::GetFlags() const { return t_sendFlags; }
void LogFetcher::ClearFlags() { t_sendFlags = 0; }

CZuError LogFetcher::HandleSendIdxLogsReq(Indexing::SendIdxLogsReq& request, CTxNetwork* session) {
  Utils::DbgLogger log;
  const std::string receivedName = DbName(request);
  LM_LOG(log, 0, "Received SendIdxLogsReq request for DB [%s]", receivedName.c_str());
  TXPI_Base home;
  C7zip zip(home.getHomeDirectory(), C7zip::kFormat7z);
  CZuError err = zip.Initialize();
  if (err.IsError()) return err.Push(FX_HERE);

  const std::string dbGroup = DbGroup(request);
  const std::string key = Utils::FormBackupSetAndDbName(dbGroup, receivedName);
  const bool trimmed = TrimmedName(request);
  const std::string dbName = trimmed ? CutName(receivedName) : receivedName;
  const std::string clientName = ClientName(request);
  const std::string destination = Destination(request);
  std::vector<WQMessageBase>& jobs = Jobs(request);
  const std::string archiveName = dbGroup + ".7z";
  if (!Utils::IsSafePathName(clientName)) {
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Invalid client name [%s]", clientName.c_str());
  } else if (!Utils::IsSafePathName(dbGroup) || !Utils::IsSafePathName(receivedName) ||
             !Utils::IsSafePathName(dbName)) {
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Invalid DBGroup:DBName [%s] passed.", key.c_str());
  } else {
    err = fetch::CheckRecordText("Destination", destination);
    if (!err.IsError()) err = fetch::CheckRecordText("Archive name", archiveName);
  }
  if (err.IsError()) {
    LM_LOG(log, -1, "Refused SendIdxLogsReq request for DB [%s]: %s", key.c_str(),
           err.AsString(kErrorFormatShort).c_str());
    return err.Push(FX_HERE);
  }

  Indexing::IdxLogsStatus status;
  status.setstring(2, 2, dbName, kStatusTag, 0x2e8c29);
  status.setint64(4, 10, 0, kStatusTag, 0xcdcff2);
  status.setstring(3, 6, dbGroup, kStatusTag, 0x4818a1);

  RestoreJobsInfo_t context;
  err = Utils::getMyHostName(clientName.c_str(), false, true, context.clientHostName);
  if (err.IsError()) return err.Push(FX_HERE);
  int preferSetting = 0;
  Utils::ConfigLoader loader;
  (void)loader.GetProperty(CONFIGID_PREFER_LOG_RESTORE, "", preferSetting);

  std::string logDir;
  // Without its folder the archive would land outside the cache.
  err = IndexDirManager::Instance()->GetLogDir(clientName, logDir);
  if (err.IsError()) return err.Push(FX_HERE);
  const std::string archivePath = logDir + "/" + archiveName;
  LM_LOG(log, 3, "Zip file name [%s]", archiveName.c_str());

  context.jobs = &jobs;
  context.clientName = clientName;
  context.dbGroup = dbGroup;
  context.dbName = dbName;
  context.preferRestore = preferSetting > 0;
  context.tolerateRestoreFailure = trimmed;
  context.restoreOptions = kSendRestoreOptions;
  context.fetchEnabled = FetchEnabled(request);
  TXRestoreFiles restore;
  bool restoreOpen = false;
  int finalizeResult = 1;

  CZuError result = [&]() -> CZuError {
    std::vector<std::string> directories;
    for (size_t i = 0; i < jobs.size(); ++i) {
      if (IsShuttingDown())
        return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Service Shutdown detected!");
      bool jobFailed = false;
      std::string jobLogDir;
      CZuError step = RestoreActionLogs(context, restore, i, restoreOpen, jobFailed,
                                        finalizeResult, jobLogDir, 0);
      if (step.IsError()) {
        RecordUnrestoredJobs(context, restore, i);
        LM_LOG(log, -1, "Failed to restore the files");
        return step.Push(FX_HERE);
      }
      const WQMessageBase& job = jobs[i];
      if (fetchfields::SourceArchiveFileId(job) != 0) {
        // Both parts of the job lie in its second part's directory.
        step = IndexDirManager::Instance()->GetJobLogDir(
            clientName, fetchfields::HubgroupId(job), dbGroup, fetchfields::JobId(job), jobLogDir,
            fetchfields::JobFlags(job, true));
        if (step.IsError()) return step.Push(FX_HERE);
      }
      directories.push_back(jobLogDir);
    }

    DatabaseFetcher& paths = DatabaseFetcher::Instance();
    CZuError step = paths.WaitZipMutex(archivePath);
    if (step.IsError()) return step.Push(FX_HERE);
    std::map<std::wstring, std::wstring> notAdded;
    const CZuError packed = directories.empty()
                                ? CZuError::Success()
                                : zip.AddFilesToArchive(archivePath, directories, notAdded);
    if (notAdded.size() == directories.size()) {
      t_sendFlags |= kNothingPackedFlag;
      LM_LOG(log, -1, " No Action Log Files found in the cache, Failing the job");
      step = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No action log Files found in the cache!");
    } else if (packed.IsError()) {
      step = packed;
    } else {
      step = fetch::SendResponse(session, &status);
      if (!step.IsError()) {
        LM_LOG(log, 0, "Successfully Sent Completion Message");
        step = fetch::SendArchive(session, logDir, archiveName, destination);
        if (step.IsError())
          LM_LOG(log, -1, "Send file failed!Error : [%s]", step.AsString().c_str());
        else
          LM_LOG(log, 0, "Successfully Sent Action Log Files");
      }
    }
    // Whatever this request wrote goes while its path is still held.
    (void)CZuFile::Delete(archivePath, true);
    (void)paths.UnlockZipMutex(archivePath);
    if (step.IsError()) return step.Push(FX_HERE);
    return CZuError::Success();
  }();

  if (restoreOpen) FinishRestore(context, restore, result);
  if (result.IsError()) {
    LM_LOG(log, -1, "Error [%s] occurred while trying to fetch and push logs for DB [%s]",
           result.AsString().c_str(), key.c_str());
    return result.Push(FX_HERE);
  }
  return CZuError::Success();
}

}  // namespace I2
