// The action-log pass: job log directories whose logs no index rebuild can
// still need.
#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include "cleanup/cache_path_ids.h"
#include "cleanup/cleanup_common.h"
#include "cleanup/idx_cleanup.h"
#include "cleanup/retention.h"
#include "cleanup/stream_info_reader.h"
#include "common/log_info.h"
#include "foundation/file.h"
#include "foundation/path.h"
#include "foundation/utf_os_api.h"
#include "indexclient/idx_logs_register.h"
#include "indexutils/app_mgr_sp.h"
#include "indexutils/cache_names.h"
#include "indexutils/cache_walkers.h"
#include "indexutils/file_utils.h"
#include "indexutils/hubvane_call_helper.h"
#include "indexutils/log_dir_path.h"
#include "indexutils/stream_ids.h"

namespace I2 {

namespace {

constexpr uint32_t kLogJobCommitTag = Indexing::JobCommit::kTag;
constexpr uint32_t kStreamsHash = 0x236ce4;
constexpr uint32_t kLogJobTimeHash = 0x336a48;
constexpr uint32_t kCountTag = Indexing::StreamFilesCount::kTag;
constexpr uint32_t kStreamInfoTag = Indexing::StreamInfo::kTag;
constexpr uint32_t kGetJobDetailsTag = Indexing::GetCheckPointJobDetails::kTag;
constexpr uint32_t kJobDetailsTag = Indexing::CheckPointJobDetails::kTag;
constexpr int kOtherServerDays = 3;

// The database folders of a job log directory, by name in name order:
// none when the directory is missing; one that cannot be listed is that
// error, never "no database folder".
CZuError ListDbFolders(const std::string& jobDir, std::vector<std::string>& names) {
  names.clear();
  std::vector<std::string> folders;
  CZuError listing = CZuDirectory::Walk(jobDir, &folders, 0, true, Utils::IdxDbDirWalker);
  if (listing.IsError() && !CleanupDetail::IsMissing(listing)) return listing.Push(FX_HERE);
  for (const std::string& path : folders) names.push_back(CZuPath::GetBaseName(path));
  return CZuError::Success();
}

// Whether the database folder dbDir holds its job-commit file (a regular
// file); a look that fails but for "not there" is that error.
CZuError HoldsCommitFile(const std::string& dbDir, bool& holds) {
  struct stat st {};
  CZuError err = CZuUTFOSAPI::stat(dbDir + "/" + JOB_COMMIT_FILE, st);
  holds = !err.IsError() && S_ISREG(st.st_mode);
  if (err.IsError() && !CleanupDetail::IsMissing(err) && FXErrorUtil::GetErrNo(err) != ENOTDIR)
    return err.Push(FX_HERE);
  return CZuError::Success();
}

// Where a job log directory's job-commit file lies: the database folder
// named after the backup set, else the first database folder (name order)
// holding one. Errno 2 when none does; first receives the first database
// folder either way (empty when there is none). A job directory that cannot
// be listed is that error, never "no job-commit file".
CZuError FindCommitFolder(const std::string& jobDir, const std::string& backupSet,
                          std::string& folder, std::string& first) {
  std::vector<std::string> names;
  CZuError err = ListDbFolders(jobDir, names);
  if (err.IsError()) return err.Push(FX_HERE);
  first = names.empty() ? "" : names.front();
  std::vector<std::string> order{backupSet};
  order.insert(order.end(), names.begin(), names.end());
  for (const std::string& name : order) {
    bool holds = false;
    err = HoldsCommitFile(jobDir + "/" + name, holds);
    if (err.IsError()) return err.Push(FX_HERE);
    if (holds) {
      folder = name;
      return CZuError::Success();
    }
  }
  return FXErrorUtil::ErrorWin32(FX_HERE, ENOENT, "No job commit file in [%s]", jobDir.c_str());
}

}  // namespace

void IdxCleanup::DecideJobLogDir(const std::string& path, DbIdentifier& ids,
                                 const ForcedTarget& target, int expirationDays,
                                 std::optional<int> cloudDays, Decision& d,
                                 std::vector<FolderDecision>& folders) {
  const std::string& backupSet = ids.id1;
  if (isExchangeRecoveryPoint(backupSet)) {
    d.reason = "Recovery point db's action logs will cleaned up by the IndexServer after the playback.";
    return;
  }
  const uint64_t jobId = CleanupDetail::LeadingNumber(ids.id5);
  std::string dbFolder, firstFolder;
  const CZuError commit = FindCommitFolder(path, backupSet, dbFolder, firstFolder);
  ids.id2 = dbFolder.empty() ? firstFolder : dbFolder;
  // A rebuild may be restoring or copying this job's logs, before any
  // job-commit file is there: its directory stays whatever it holds.
  if (HeldByRebuild(ids)) {
    d.reason = "reconstruction under progress";
    return;
  }
  // Logs held for delivery to an index server stay until they are
  // delivered, whether the job still runs or its index is checkpointed.
  if (request_.isJobLogsHeld) {
    bool held = false;
    const CZuError err = request_.isJobLogsHeld(path, jobId, backupSet, held);
    if (err.IsError()) {
      d.reason = CleanupDetail::ReasonOf(err);
      return;
    }
    if (held) {
      d.reason = "logs held for delivery to the index server";
      return;
    }
  }
  if (commit.IsError() && !CleanupDetail::IsMissing(commit)) {
    d.reason = CleanupDetail::ReasonOf(commit);
    return;
  }
  // A running job's directory stays whatever it holds: the job writes its
  // job-commit files while it archives its logs, and a job that is resumed
  // writes them again.
  if (IsJobRunning(jobId)) {
    d.reason = "job is running";
    return;
  }
  auto off = archiveIndexDisabled_.find(backupSet);
  const bool disabled = off != archiveIndexDisabled_.end() && off->second;
  Utils::HubvaneCallHelper* helper = Utils::HubvaneCallHelper::Instance(false);

  if (disabled || commit.IsError()) {
    if (disabled) {
      struct stat st {};
      if (CZuUTFOSAPI::stat(path, st).IsError()) {
        d.reason = "archive index is disabled and failed to stat";
        return;
      }
      if (!cloudDays.has_value() ||
          static_cast<int64_t>(st.st_mtime) + RetentionSeconds(*cloudDays) > CleanupNow()) {
        d.reason = "archive index is disabled and log retention is met";
        return;
      }
      bool alt = false;
      (void)helper->UseAltDbName(backupSet, alt, true);
      std::string dbName = dbFolder.empty() ? (firstFolder.empty() ? backupSet : firstFolder)
                                            : dbFolder;
      if (alt) {
        Indexing::StreamInfo info;
        (void)CZuDirectory::Walk(path, &info, 0x7FFFFFFF, true, GetStreamInfoFromLogsWalker);
        dbName = info.getstring(5, 5, kStreamInfoTag, 0xa7102a);
        if (dbName.empty()) {
          d.reason = CleanupDetail::ReasonOf(
              FXErrorUtil::ErrorErrNo(FX_HERE, 1001, "Failed to get appguid from job logs"));
          return;
        }
      }
      ids.id2 = dbName;
      std::vector<LogInfo_t> registered;
      CZuError err =
          IdxLogsRegister::Instance()->GetRegisteredLogs(backupSet, dbName, 0, jobId, registered);
      if (err.IsError() || !registered.empty()) {
        d.reason = "archive index is disabled and playback has not yet completed";
        return;
      }
      err = IdxLogsRegister::Instance()->UpdateLogsRegister(backupSet, dbName, jobId);
      if (err.IsError()) log_.Line(5, "%s", err.AsString().c_str());
    }
    d.remove = true;
    d.reason = "job not running and commit file missing";
    return;
  }

  // Each database folder is judged by its own job-commit file and its own
  // index: a decision on one never removes another.
  std::vector<std::string> names;
  const CZuError listing = ListDbFolders(path, names);
  if (listing.IsError()) {
    d.reason = CleanupDetail::ReasonOf(listing);
    return;
  }
  for (const std::string& name : names) {
    FolderDecision folder;
    folder.folder = name;
    folder.dbName = name;
    DecideDbFolder(path, name, ids, target, expirationDays, folder);
    folders.push_back(std::move(folder));
  }
}

void IdxCleanup::DecideDbFolder(const std::string& path, const std::string& dbFolder,
                                const DbIdentifier& jobIds, const ForcedTarget& target,
                                int expirationDays, FolderDecision& folder) {
  const std::string& backupSet = jobIds.id1;
  const uint64_t jobId = CleanupDetail::LeadingNumber(jobIds.id5);
  Decision& d = folder.d;
  const std::string dbDir = path + "/" + dbFolder;
  bool holds = false;
  const CZuError look = HoldsCommitFile(dbDir, holds);
  if (look.IsError()) {
    d.reason = CleanupDetail::ReasonOf(look);
    return;
  }
  // The job ended (it is not running) without this folder's job-commit file.
  if (!holds) {
    d.remove = true;
    d.reason = "job not running and commit file missing";
    return;
  }
  if (target.ForcesBackupSet() && target.backupSet == backupSet) {
    d.remove = true;
    d.reason = "forced.";
    return;
  }
  Indexing::JobCommit jobCommit;
  {
    CZuFile file;
    CZuError err = file.Open(dbDir + "/" + JOB_COMMIT_FILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    if (err.IsError()) {
      d.reason = CleanupDetail::ReasonOf(err);
      return;
    }
    const int result = jobCommit.readXmlFromFile(&file);
    (void)file.Close();
    if (result != 0) {
      d.remove = true;
      d.reason = "corrupted Job commit file";
      return;
    }
  }
  std::vector<WQMessageBase>& streams =
      jobCommit.getlistobject(1, 1, kLogJobCommitTag, kStreamsHash, true);
  if (streams.empty()) {
    d.remove = true;
    d.reason = "no valid streams were generated";
    return;
  }
  const WQMessageBase& first = streams.front();
  const std::string logPath =
      dbDir + "/" + first.getstring(1, 1, kCountTag, 0xbf78bb) + "/" +
      first.getstring(2, 5, kCountTag, 0x532ea0) + "/" +
      first.getstring(3, 9, kCountTag, 0x3bdaf8) + "/" +
      Utils::makeLogfileName(static_cast<uint32_t>(first.getint64(13, kCountTag, 0x66291)));
  Indexing::StreamInfo info;
  CZuError err = GetStreamInfoFromLogFile(logPath, info);
  if (err.IsError()) {
    d.reason = CleanupDetail::ReasonOf(err);
    return;
  }
  const std::string appGuid = info.getstring(5, 5, kStreamInfoTag, 0xa7102a);
  const int64_t appType = info.getint64(4, kStreamInfoTag, 0xad84fb);
  bool alt = false;
  Utils::HubvaneCallHelper* helper = Utils::HubvaneCallHelper::Instance(false);
  (void)helper->UseAltDbName(backupSet, alt, true);
  const std::string dbName = alt ? appGuid : dbFolder;
  folder.dbName = dbName;
  std::string server;
  err = LookupServer(backupSet, dbName, server);
  if (err.IsError() && !Utils::IsNoIndexServerKnown(err)) {
    d.reason = CleanupDetail::ReasonOf(err);
    return;
  }
  if (err.IsError() || server.empty()) {
    if (err.IsError())
      log_.Line(-1, "Backupset [%s:%s] is treated as deleted due to [%s] ", backupSet.c_str(),
                dbName.c_str(), CleanupDetail::ReasonOf(err).c_str());
    else
      log_.Line(-1,
                "Backupset [%s:%s] is treated as deleted due to [error: empty IndexServer name] ",
                backupSet.c_str(), dbName.c_str());
    d.remove = true;
    d.reason = "backupset is deleted";
    return;
  }
  if (appType == 137 || appType == 139) {
    DbIdentifier ids = jobIds;
    ids.id2 = dbName;
    (void)doLogCleanupForExch(ids, jobCommit, d.remove, d.reason);
    return;
  }
  if (appType == 200115) {
    d.reason = "Cloud PaaS Logs";
    return;
  }
  struct stat st {};
  err = CZuUTFOSAPI::stat(path, st);
  if (err.IsError()) {
    if (!CleanupDetail::IsMissing(err))
      log_.Line(-1, "Unable to access parent directory [%s] due to [%s] ", path.c_str(),
                CleanupDetail::ReasonOf(err).c_str());
    d.reason = "parent directory if not present";
    return;
  }
  if (server == hostName_) {
    if (!HasCreationAndAccessTimeExpired(st.st_ctime, st.st_mtime, expirationDays)) {
      d.reason = "log retention of 7 days not expired on Index Server DM";
      return;
    }
    std::string why;
    const uint64_t jobTime =
        static_cast<uint64_t>(jobCommit.getint64(4, kLogJobCommitTag, kLogJobTimeHash));
    if (!IsJobCheckpointed(backupSet, dbName, appGuid, jobId, jobTime, server, &why)) {
      d.reason = why.empty() ? "index is not check pointed on Index server DM" : why;
      return;
    }
    d.remove = true;
    d.reason = "index is check pointed";
    return;
  }
  if (!HasCreationAndAccessTimeExpired(st.st_ctime, st.st_mtime, kOtherServerDays)) {
    d.reason = "log retention of 3 days not expired on Non-Index Server DM";
    return;
  }
  d.remove = true;
  d.reason = "retention not met";
}

bool IdxCleanup::HeldByRebuild(const DbIdentifier& ids) const {
  return request_.isJobInReconTask &&
         request_.isJobInReconTask(CleanupDetail::LeadingNumber(ids.id5), ids.id1);
}

bool IdxCleanup::ConcludeJobLogItem(const std::string& path, const DbIdentifier& ids,
                                    Decision& d) {
  // A rebuild registered since the decision (its checks and queries take
  // a while) keeps what it is to push.
  if (d.remove && HeldByRebuild(ids)) {
    d.remove = false;
    d.reason = "reconstruction under progress";
  }
  if (d.remove) {
    // Said before the first file goes: a removal cut by a crash or a failure
    // still leaves its reason in the log.
    log_.Line(0, "Cleaning Action log [%s:%s:%s] for reason [%s].", ids.id1.c_str(),
              ids.id2.c_str(), ids.id5.c_str(), d.reason.c_str());
    const CZuError err = Utils::safeRmDir(path, true, true);
    if (err.IsError()) {
      log_.Line(-1, "Can't clean Action log [%s:%s:%s] with error [%s] ", ids.id1.c_str(),
                ids.id2.c_str(), ids.id5.c_str(), CleanupDetail::ReasonOf(err).c_str());
      return false;
    }
  }
  if (d.reason.empty()) d.reason = CleanupDetail::ReasonOf(CZuError::Success());
  log_.Line(d.remove ? 0 : 3, "Action log [%s:%s:%s] is [%s] for reason [%s].", ids.id1.c_str(),
            ids.id2.c_str(), ids.id5.c_str(), d.remove ? "Cleaned" : "Active", d.reason.c_str());
  return d.remove;
}

CZuError IdxCleanup::doLogCleanup() {
  CleanupLog::Route route(log_);
  if (CleanupDetail::ReadSetting("CLEANUP_LOG_DISABLE").value_or(0) != 0) {
    log_.Line(-1, "Action log cleanup from Index cache is disabled by default or via Registry.");
    return CZuError::Success();
  }
  CZuError err = init();
  if (err.IsError()) return err.Push(FX_HERE);
  const int expirationDays = CleanupDetail::ReadSetting("CLEANUP_LOG_EXPIRATION_TIME").value_or(7);
  const ForcedTarget target = Target();
  if (target.present)
    log_.Line(3, "Forcing Logs clean-up for [%s:%s]", target.backupSet.c_str(),
              target.dbName.c_str());
  std::vector<std::string> listed;
  if (!CleanupDetail::DirectoryMissing(logDir_)) {
    err = CZuDirectory::Walk(logDir_, &listed, 2, true, Utils::IdxLogDirWalker);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  std::vector<std::string> queryBackupSets;
  std::set<std::string> queryKeys;
  for (const std::string& path : listed) {
    DbIdentifier ids;
    if (GetIdsFromPath(path, ids, kJobLogDirPath).IsError() || !Utils::IsActiveDB(ids.id1) ||
        (target.present && target.backupSet != ids.id1))
      continue;
    log_.Line(3, "path %s", path.c_str());
    queryBackupSets.push_back(ids.id1);
    // Every database folder is judged by its own index; a directory that
    // cannot be listed is kept with that error when it is decided.
    std::vector<std::string> names;
    if (ListDbFolders(path, names).IsError() || names.empty()) names.push_back(ids.id1);
    for (const std::string& name : names) queryKeys.insert(ids.id1 + ":" + name);
  }
  log_.Line(0, "[%u] Logdirs found in TxIdxLogs", static_cast<unsigned>(queryBackupSets.size()));
  if (queryBackupSets.empty()) return CZuError::Success();
  for (const std::string& key : examinedDbs_) queryKeys.insert(key);

  Indexing::GetCheckPointJobDetails query;
  query.setint64(1, 1, CleanupDetail::ReadSetting("CLEANUP_LOG_RENTENTION").value_or(0),
                 kGetJobDetailsTag, 0x4cfd0a);
  std::vector<WQMessageBase> entries;
  for (const std::string& key : queryKeys) {
    Indexing::CheckPointJobDetails entry;
    entry.setstring(1, 1, key, kJobDetailsTag, 0x4b8fc7);
    entries.push_back(entry);
  }
  query.setlistobject(2, 2, &entries, kGetJobDetailsTag, 0x9f4f4d);

  Utils::HubvaneCallHelper* helper = Utils::HubvaneCallHelper::Instance(false);
  err = helper->QueryArchiveIndexDisabled(queryBackupSets, archiveIndexDisabled_);
  if (!err.IsError()) err = helper->PreloadBackupSets(queryBackupSets);
  if (!err.IsError()) err = dbInfo_.PopulateIdxSrvFromTS(queryBackupSets);
  if (!err.IsError()) err = Utils::ExecuteAppMgrSP(kGetJobDetailsTag, query, checkpointDetails_);
  if (err.IsError()) return err.Push(FX_HERE);

  std::vector<std::string> second;
  if (!CleanupDetail::DirectoryMissing(logDir_)) {
    err = CZuDirectory::Walk(logDir_, &second, 2, true, Utils::IdxLogDirWalker);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  // The running jobs are taken after the listing: a job that started
  // before it is in the answer, so its fresh directory is not taken for
  // an ended job's.
  JobManager::GetRunningJobsIdList running;
  err = Utils::ExecuteAppMgrSP(JobManager::GetRunningJobsIdList::kTag, running, runningJobs_);
  if (err.IsError()) return err.Push(FX_HERE);
  const std::optional<int> cloudDays =
      CleanupDetail::ReadSetting("CLEANUP_CLOUD_IDXLOGS_RETENTION_IN_DAYS");
  if (!cloudDays.has_value())
    log_.Line(0, "Setting [%s] is not set; no log of a disabled archive index goes by age.",
              "CLEANUP_CLOUD_IDXLOGS_RETENTION_IN_DAYS");

  for (const std::string& path : second) {
    if (QuitRequested()) {
      log_.Line(1, "Quit flag received for service. Exiting.");
      return CZuError::Success();
    }
    DbIdentifier ids;
    Decision d;
    std::vector<FolderDecision> folders;
    err = GetIdsFromPath(path, ids, kJobLogDirPath);
    if (err.IsError())
      d.reason = CleanupDetail::ReasonOf(err);
    else
      DecideJobLogDir(path, ids, target, expirationDays, cloudDays, d, folders);
    if (folders.empty()) {
      ConcludeJobLogItem(path, ids, d);
      continue;
    }
    // The directory (its collect file with it) goes once each of its
    // database folders went.
    bool emptied = true;
    for (FolderDecision& folder : folders) {
      DbIdentifier item = ids;
      item.id2 = folder.dbName;
      emptied = ConcludeJobLogItem(path + "/" + folder.folder, item, folder.d) && emptied;
    }
    if (!emptied || HeldByRebuild(ids)) continue;
    err = Utils::safeRmDir(path, true, true);
    if (err.IsError())
      log_.Line(-1, "Can't clean Action log [%s:%s:%s] with error [%s] ", ids.id1.c_str(),
                ids.id2.c_str(), ids.id5.c_str(), CleanupDetail::ReasonOf(err).c_str());
  }
  return CZuError::Success();
}

}  // namespace I2
