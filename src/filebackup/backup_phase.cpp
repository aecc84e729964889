// BackupFilesInLogManager: the backup phase. Each collect file not yet
// backed up goes through its own log backup object into an archive file
// "DBLOGBACKUP" on the backup engine, with an item callback; its
// restart-information file then records how far it got.
#include <memory>
#include <string>

#include "appmgr/application_id.h"
#include "archive/archive_request.h"
#include "archive/archiver.h"
#include "filebackup/backed_up_items.h"
#include "filebackup/backup_files_job.h"
#include "filebackup/backup_item_callback.h"
#include "filebackup/job_log.h"
#include "filebackup/metadata_reader.h"
#include "filebackup/oracle_scan_policy.h"
#include "foundation/os.h"
#include "messages/catalogue.h"
#include "sqlcommon/imitator.h"

namespace I2 {

namespace {

constexpr char kArchiveFileName[] = "DBLOGBACKUP";
constexpr int kLogBackupDataType = 4;
constexpr int kLogBackupInstallation = 2;
constexpr uintptr_t kDbIndexFlag = 0x10;       // TXA_DB_INDEX_FLAG
constexpr uintptr_t kDataLogIndexFlag = 0x100;  // TXA_DATA_LOG_INDEX_FLAG
constexpr int kBadArgument = 87;
// FindCTimeFromXmlMetadata returns this code too, for XML it cannot unserialize or that lacks
// stream metadata, so the number alone does not tell the cause.
constexpr int kNoOperatingSystem = 774;
constexpr unsigned int kJobFailedEvent = 0x0E0000CE;

// Operating systems whose paths use the backslash.
bool UsesBackslash(int32_t id) {
  // An id missing from this table counts as one whose paths use the slash: 213 is listed and gives
  // true, 214 is not and gives false.
  static constexpr int32_t kIds[] = {2,   3,   21,  24,  27,  34,  35,  39,  46,
                                     48,  62,  63,  64,  65,  66,  67,  93,  94,
                                     200, 208, 209, 210, 211, 212, 213};
  for (int32_t known : kIds)
    if (known == id) return true;
  return false;
}

}  // namespace

// Works in two passes: the first makes a log backup object for each collect file still to be done,
// the second runs them one at a time and stops at the first error. A collect file whose sweep path
// has moved is passed over without an error here; it shows only in what LeftSweepPaths() returns.
CZuError BackupFilesInLogManager::DoBackup() {
  for (const DbLogsBkpCollectFileInfo& record : m_collectFileInfoList) {
    // A finished or failed turn leaves its key in the map with a null object. A second call
    // therefore neither makes a new object for that collect file nor runs it again, while turns
    // left untried still have theirs.
    if (record.backupDone || m_collectFileBackupObjs.count(record) != 0) continue;
    auto backupObj = std::make_unique<ClBackupLogs>();
    (void)parseCmdArguments(backupObj.get());
    m_collectFileBackupObjs.emplace(record, std::move(backupObj));
  }
  for (auto& [record, backupObj] : m_collectFileBackupObjs) {
    if (backupObj == nullptr) continue;
    // Each object serves one turn and goes with it; those of turns a
    // failure leaves untried go with the job.
    std::unique_ptr<ClBackupLogs> owned = std::move(backupObj);
    if (!SweepPathHolds(record, "backup")) continue;
    CZuError err = BackUpCollectFile(record, *owned);
    if (err.IsError()) return err;
    // The map's key is a const copy of the record, so the result has to be written to the entry in
    // m_collectFileInfoList, found by its collect file path.
    for (DbLogsBkpCollectFileInfo& listed : m_collectFileInfoList)
      if (listed.collectFile == record.collectFile) listed.backupDone = true;
  }
  return CZuError::Success();
}

// Runs one turn in a fixed order: callback and options, Initialize, the backup itself, Close,
// Commit, the record of items, then the restart information. A failure before the backup starts
// leaves the restart information as it was; one from the backup, Close or Commit writes
// PHASE_BACKUP, so that a restarted job does this collect file again.
CZuError BackupFilesInLogManager::BackUpCollectFile(const DbLogsBkpCollectFileInfo& record,
                                                    ClBackupLogs& backupObj) {
  const long long jobId = JobId();
  Imitator imitator(record.sweepPath);
  std::unique_ptr<FSBackupItemCallback> callback(createNewFsItemCallBackObject(&record));
  if (callback == nullptr)
    return FXErrorUtil::ErrorWin32(FX_HERE, kBadArgument,
                                   "Invalid call back object. Failing the backup ....");
  // The same answer from skipOffset() later switches on SetIndexV2Enabled, so a callback has to
  // give one steady answer for the whole turn. The context is only lent to the object; the job
  // keeps owning it.
  if (callback->skipOffset()) {
    CZuError err = GetOperatingSystemID();
    if (err.IsError())
      return err.Push(FX_HERE, "Failed to lookup operating system id or backupsetguid");
    // GetOperatingSystemID returns success at once when the id is already set, without making a
    // context, so the pointer needs its own check.
    if (m_dbLogBackupContext == nullptr)
      return FXErrorUtil::ErrorWin32(FX_HERE, kBadArgument, "Failed to allocate call back context");
    backupObj.setDBLogBackupContext(m_dbLogBackupContext.get());
  }
  // A record a cut-off run left for this number is not this backup's.
  std::string staleRecord;
  // The result is dropped because there is often no such file. Were an old record left and the new
  // one then failed to publish, the cleanup would go by items this backup did not read.
  if (!BackedUpItemsPath(jobId, record.number, staleRecord).IsError())
    (void)FXOs::Get().Unlink(staleRecord.c_str());
  backupObj.setFSItemCallbackObj(callback.get());
  // Locals are destroyed in reverse order, so this guard, declared after the callback, detaches it
  // on every return while it still exists. Swapping the two would leave backupObj, which outlives
  // this call, pointing at a deleted callback.
  auto clear = std::make_unique<FSBackupItemCallbackClear>(&backupObj, jobId);

  if (record.scanHandler != nullptr) {
    long long ctime = 0;
    if (GetCtimeForArchiveFile(record, ctime).IsError())
      FB_LOG(-1, jobId, "Failed to identify the ctime for archive file.");
    // Zero stands for no known start time: neither setter is called, and the archive file does not
    // get a time from the scan.
    if (ctime != 0) {
      backupObj.SetUseCTimeForArchiveFile(true);
      backupObj.UseCTimeForArchiveFile(ctime);
      FB_LOG(0, jobId, "Use oldest disk backup start time [%lld] to create archive file for collectfile [%s]",
             ctime, record.collectFile.c_str());
    }
  }
  initArgs_t args;
  args.dataType = kLogBackupDataType;
  args.appType = static_cast<uintptr_t>(static_cast<intptr_t>(ArchiveRequest::AppType(m_param)));
  args.installationId = kLogBackupInstallation;
  const std::string clientName = ArchiveRequest::ClientName(m_param);

  backupObj.setIndexCheckPoint(false);
  backupObj.setArchiveFileName(kArchiveFileName);
  // The flags have to be complete before Initialize receives args. Table browse adds 0x10 and a
  // logs-only job adds 0x100, so both together add 0x110. The lookup's result is ignored; as
  // tableBrowse starts false, a lookup that does not set it adds no flag.
  if (m_appType == 22 || m_appType == 80) {
    const ApplicationId app(backupObj.getHubgroupId(), backupObj.getAppId());
    (void)app.getSubclient(nullptr);
    bool tableBrowse = false;
    (void)OracleBackpack(app).getEnableTableBrowse(tableBrowse, nullptr);
    if (tableBrowse) {
      args.flags |= kDbIndexFlag;
      FB_LOG(0, jobId, "Set TXA_DB_INDEX_FLAG for for aFile - Oracle with tableBrowse enabled");
    }
    if (m_logsOnly) {
      args.flags |= kDataLogIndexFlag;
      FB_LOG(0, jobId, "Set TXA_DATA_LOG_INDEX_FLAG  for aFile for Logs Only Backup");
    }
  }
  backupObj.setJobControl(m_jobCtrlClient);
  backupObj.setJobObject(m_bkpJobClient);
  backupObj.setAppTypeId(static_cast<unsigned long>(ArchiveRequest::AppType(m_param)));
  backupObj.setCollectFileOffet(static_cast<long>(record.restartOffset));

  initRet_t ret;
  const int initialized =
      backupObj.Initialize(&args, &ret, false, m_bkpJobClient, m_haveArchive, m_archive);
  // Nothing has been read from the collect file yet, so no phase is saved here.
  if (initialized != 0) {
    FB_LOG(0, jobId, "Backup Object failed to initialize [%d]", initialized);
    m_event.MajorEvent(static_cast<int>(kJobFailedEvent), 0, 0);
    EndFailedTurn(backupObj);
    deleteArgvCstyle(m_argv);
    m_argv = nullptr;
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Backup Object failed to initialize [%d]",
                                   initialized);
  }
  if (ret.archive != nullptr) {
    (void)ret.archive->SetRestartContext(static_cast<unsigned int>(record.number));
    backupObj.PrintLogBackupArgs();
  }
  ClBackupFile file(ret.archive, ret.jobControl);
  file.setDBLogBackupSweep();
  file.SetIndexV2Enabled(callback->skipOffset());
  const int fileReady =
      file.initialize(2, false, backupObj.getHubgroupId(), backupObj.getAppId());
  if (fileReady != 0) {
    FB_LOG(0, jobId, "Error while initializing clbackupfile object, ret [%d]", fileReady);
    EndFailedTurn(backupObj);
    deleteArgvCstyle(m_argv);
    m_argv = nullptr;
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                   "Error while initializing clbackupfile object, ret [%d]",
                                   fileReady);
  }
  file.setIndexCheckPoint(false);
  file.SetClientName(clientName);
  file.SetAppTypeID(static_cast<int>(ArchiveRequest::AppType(m_param)));
  // The object gets a pointer to a local of this turn, so it may use it only until this function
  // returns.
  backupObj.setBackupObject(&file);

  const int backedUp = backupObj.DoBackup(record.collectFile);
  if (backedUp != 0) {
    saveRestartInfo(record, PHASE_BACKUP);
    FB_LOG(0, jobId, "Failed to backup, retcode [%d], Collect file [%s]", backedUp,
           record.collectFile.c_str());
    EndFailedTurn(backupObj);
    deleteArgvCstyle(m_argv);
    m_argv = nullptr;
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Failed to backup, retcode [%d], Collect file [%s]",
                                   backedUp, record.collectFile.c_str());
  }
  // A backup that ran without error is not yet counted as done: a failed Close is treated like a
  // failed backup and sends the collect file back to PHASE_BACKUP.
  const int closed = backupObj.Close(0);
  if (closed != 0) {
    saveRestartInfo(record, PHASE_BACKUP);
    FB_LOG(0, jobId, "Failed to close archive file, retcode [%d], Collect file [%s]", closed,
           record.collectFile.c_str());
    EndFailedTurn(backupObj);
    deleteArgvCstyle(m_argv);
    m_argv = nullptr;
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                   "Failed to close archive file, retcode [%d], Collect file [%s]",
                                   closed, record.collectFile.c_str());
  }
  CZuError committed = callback->Commit();
  if (committed.IsError()) {
    saveRestartInfo(record, PHASE_BACKUP);
    FB_LOG(0, jobId, "Failed to commit the backup of collect file [%s]: %s",
           record.collectFile.c_str(), committed.AsString().c_str());
    EndFailedTurn(backupObj);
    deleteArgvCstyle(m_argv);
    m_argv = nullptr;
    return committed.Push(FX_HERE, "Failed to commit the backup of collect file [%s]",
                          record.collectFile.c_str());
  }
  std::string recordPath;
  CZuError recorded = BackedUpItemsPath(jobId, record.number, recordPath);
  if (!recorded.IsError()) recorded = callback->BackedUp().Publish(recordPath, record.sweepPath);
  // A missing record does not fail the turn, since the archive file is already closed. The cost is
  // only that the cleanup, having no list of items to remove, leaves the files in the sweep path.
  if (recorded.IsError())
    FB_LOG(-1, jobId, "No record of what collect file [%s] backed up: its files are kept [%s]",
           record.collectFile.c_str(), recorded.AsString().c_str());
  // Comes last on purpose. If the run is cut off just before this, the collect file is backed up
  // again and its record replaced; saved earlier, the phase could claim a finished backup whose
  // record was never published.
  saveRestartInfo(record, PHASE_POST_BACKUP);
  return CZuError::Success();
}

// Takes the clients away from the turn's object only; the job goes on owning them. Both must be
// null before exitHere runs, or the object could still report through them.
void BackupFilesInLogManager::EndFailedTurn(ClBackupLogs& backupObj) {
  // The phase driver reports the job's failure once, with its pending
  // cause: the turn's object closes what it opened without reporting.
  backupObj.setJobObject(nullptr);
  backupObj.setJobControl(nullptr);
  backupObj.exitHere(1, 0);
}

// The caller owns the returned object. A record without a scan handler gets the plain callback
// even for types 22 and 80. If the handler is of another class, the cast yields null and the
// Oracle callback is made with a null handler.
FSBackupItemCallback* BackupFilesInLogManager::createNewFsItemCallBackObject(
    const DbLogsBkpCollectFileInfo* collectFile) {
  const int64_t appType = ArchiveRequest::AppType(m_param);
  if ((appType == 22 || appType == 80) && collectFile != nullptr &&
      collectFile->scanHandler != nullptr)
    return new OracleBackupItemCallback(
        std::dynamic_pointer_cast<OracleScanCallbackHandler>(collectFile->scanHandler));
  return new FSBackupItemCallback();
}

// Returns success in both cases, so a caller has to test ctime for 0 to learn that there is no
// time. BackUpCollectFile calls it only for records with a scan handler.
CZuError BackupFilesInLogManager::GetCtimeForArchiveFile(const DbLogsBkpCollectFileInfo& record,
                                                         long long& ctime) {
  if (record.scanHandler != nullptr) {
    ctime = record.scanHandler->earliestTime;
  } else {
    ctime = 0;
    FB_LOG(0, JobId(),
           "Unable to get the ctime for backup, setting ctime to 0 i.e. archive file will be "
           "created iwth current time");
  }
  return CZuError::Success();
}

// The first id found is kept for the job's life, together with the context built from it. A failed
// lookup leaves the id at 0, so the next call tries again.
CZuError BackupFilesInLogManager::GetOperatingSystemID() {
  if (m_operatingSystemId != 0) return CZuError::Success();
  const int32_t sourceClientId = static_cast<int32_t>(ArchiveRequest::SourceClientId(m_param));
  m_operatingSystemId = static_cast<int32_t>(ArchiveRequest::OperatingSystemId(m_param));
  if (m_operatingSystemId == 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, kNoOperatingSystem,
                                   "Failed to lookup operating system id for clientId [%d]",
                                   sourceClientId);
  // The delimiter follows the operating system id in the request, not the machine this runs on: id
  // 2 gives a backslash.
  const char delimiter = UsesBackslash(m_operatingSystemId) ? '\\' : '/';
  FB_LOG(0, JobId(), "Source ClientId = [%d] m_sourceDelimiter = [%c]", sourceClientId, delimiter);
  m_dbLogBackupContext = std::make_unique<DBLogBackupContext>();
  m_dbLogBackupContext->delimiter = delimiter;
  m_dbLogBackupContext->text = ArchiveRequest::DatabaseGroup(m_param);
  return CZuError::Success();
}

// Writes ctime only when a stream numbered 1 is found. Otherwise it can return success with ctime
// untouched, so the caller must set a starting value.
CZuError BackupFilesInLogManager::FindCTimeFromXmlMetadata(const std::string& path,
                                                           long long& ctime) {
  std::string text;
  CZuError err = ReadFileIntoString(path, text);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to read content from xml file [%s]", path.c_str());
  FB_LOG(3, JobId(), "xml file [%s] of [%zu] bytes", path.c_str(), text.size());
  Wex::LogBackuptoDiskWexMetadata metadata;
  const int result = metadata.unserialize(text);
  if (result != 0)
    return FXErrorUtil::ErrorWin32(FX_HERE, kNoOperatingSystem,
                                   "Failed to unserialize  xml file [%s] [%d]", path.c_str(), result);
  constexpr uint32_t kTag = Wex::LogBackuptoDiskWexMetadata::kTag;
  constexpr uint32_t kStreamTag = Wex::LogBackupToDiskStreamMetadata::kTag;
  const uint32_t streamsHash = WQFieldNameHash("streamMetadata");
  // Separates two cases: no stream list at all is an error, while a list without stream 1 passes
  // through the loop and ends in success.
  if (!metadata.isSet(2, kTag, streamsHash))
    return FXErrorUtil::ErrorWin32(FX_HERE, kNoOperatingSystem,
                                   "Failed to find stream metadata in xml file [%s]", path.c_str());
  for (WQMessageBase& stream : metadata.getlistobject(2, 2, kTag, streamsHash, true)) {
    // With streams 2, 1 and 3 only the second one's time is taken. The loop does not stop there,
    // so if two streams carried number 1 the later would win.
    if (stream.getint64(1, kStreamTag, WQFieldNameHash("streamNumber")) != 1) continue;
    ctime = stream.getint64(7, kStreamTag, 0x158a4f);
    FB_LOG(2, JobId(), "Found the startTime [%lld] of the disk backup", ctime);
  }
  return CZuError::Success();
}

}  // namespace I2
