// BackupFilesInLogManager: construction, destruction and the small setters.
#include "filebackup/backup_files_job.h"

#include "archive/archive_request.h"
#include "archive/archiver.h"
#include "common/collect_file_names.h"
#include "filebackup/job_log.h"
#include "foundation/directory.h"

namespace I2 {

// The request is copied, so JobId() and the ArchiveRequest lookups read this job's own m_param and
// not the caller's object.
BackupFilesInLogManager::BackupFilesInLogManager(const JobManager::ArchiveIndexParam& param)
    : m_backupObj(new ClBackupLogs()) {
  m_param = param;
}

// Members are destroyed after this body has run, so the locks in m_sweepPathLocks are still held
// while the clients are deleted and the results file is closed.
BackupFilesInLogManager::~BackupFilesInLogManager() {
  delete m_backupObj;
  m_backupObj = nullptr;
  delete m_bkpJobClient;
  m_bkpJobClient = nullptr;
  delete m_jobCtrlClient;
  m_jobCtrlClient = nullptr;
  if (m_storeResults != nullptr) (void)m_storeResults->closeFile();
  // Failed turns in BackUpCollectFile free m_argv too and then set it to null, which keeps this
  // call from freeing the same array twice.
  deleteArgvCstyle(m_argv);
}

CZuError BackupFilesInLogManager::Initialize(const Utils::QuitFlagChecker_t& quitFlagChecker) {
  m_quitFlagChecker = quitFlagChecker;
  return CZuError::Success();
}

// The archive stays the caller's: the destructor does not delete it. Passing null turns
// m_haveArchive off again.
void BackupFilesInLogManager::setArchiveObject(TXArchive* archive) {
  m_archive = archive;
  m_haveArchive = archive != nullptr;
}

// Matches anywhere in the name and by exact case: "collecttot3.txf" and "a.txf.old" are filtered,
// and so is "x_1.xml", but "x_11.xml" and "x_2.xml" are not.
bool BackupFilesInLogManager::ShouldFilterThisEntry(SZuDirEntry& entry) {
  const std::string name = entry.name.c_str();
  return name.find(".txf") != std::string::npos || name.find("_1.xml") != std::string::npos;
}

void BackupFilesInLogManager::setSkipInlineArchiveIndex() { m_skipInlineArchiveIndex = true; }

void BackupFilesInLogManager::RecordRestoreCopy(const BackedUpItem&) {}

CZuError BackupFilesInLogManager::RestoreCopyOfHeldFile(const std::string&,
                                                        std::string& copyName) const {
  copyName.clear();
  return CZuError::Success();
}

void BackupFilesInLogManager::setRestartString(const std::string& restartString) {
  m_restartString = restartString;
}

long long BackupFilesInLogManager::JobId() const { return ArchiveRequest::JobId(m_param); }

std::string BackupFilesInLogManager::RestartInfoPath(const DbLogsBkpCollectFileInfo& record) const {
  return record.sweepPath + "/" + CollectFileRestartInfoName(record.number, JobId());
}

SweepFolderPtr BackupFilesInLogManager::ScannedFolder(const std::string& sweepPath) const {
  const auto at = m_sweepFolders.find(sweepPath);
  return at == m_sweepFolders.end() ? nullptr : at->second;
}

// A record without a folder changes nothing, so it cannot replace a folder already held for the
// path with null.
void BackupFilesInLogManager::UseScannedFolder(const DbLogsBkpCollectFileInfo& record) {
  if (record.folder != nullptr) m_sweepFolders[record.sweepPath] = record.folder;
}

SweepFolderPtr BackupFilesInLogManager::FolderOf(const DbLogsBkpCollectFileInfo& record) const {
  if (record.folder != nullptr) return record.folder;
  return FolderAt(record.sweepPath);
}

// A folder opened here is not put into m_sweepFolders, so a later call for a path the scan did not
// open opens it again.
SweepFolderPtr BackupFilesInLogManager::FolderAt(const std::string& sweepPath) const {
  if (SweepFolderPtr scanned = ScannedFolder(sweepPath)) return scanned;
  SweepFolderPtr folder;
  CZuError err = SweepFolder::Open(sweepPath, folder, m_quitFlagChecker);
  if (err.IsError()) {
    FB_LOG(-1, JobId(), "Cannot open sweep path [%s]: %s", sweepPath.c_str(),
           err.AsString().c_str());
    return nullptr;
  }
  return folder;
}

// A path found moved stays left for the rest of the job, even if it names the right folder again
// later; further calls answer false without a second log line. A folder that cannot be opened is
// turned into ENOENT and handled the same way.
bool BackupFilesInLogManager::SweepPathHolds(const DbLogsBkpCollectFileInfo& record,
                                             const char* what) {
  if (m_leftSweepPaths.count(record.sweepPath) != 0) return false;
  const SweepFolderPtr folder = FolderOf(record);
  CZuError err = folder == nullptr
                     ? FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "[%s] cannot be opened",
                                               record.sweepPath.c_str())
                     : folder->StillNamed();
  if (!err.IsError()) return true;
  FB_LOG(-1, JobId(),
         "Skipping the %s of sweep path [%s] and the rest of its work: it no longer names the "
         "folder the job scanned, whose files stay [%s]",
         what, record.sweepPath.c_str(), err.AsString(kErrorFormatShort).c_str());
  m_leftSweepPaths.insert(record.sweepPath);
  return false;
}

// Paths come out in the set's order with a separator before each but the first: "/a" and "/b" give
// "/a, /b".
CZuError BackupFilesInLogManager::LeftSweepPaths() const {
  if (m_leftSweepPaths.empty()) return CZuError::Success();
  std::string paths;
  for (const std::string& path : m_leftSweepPaths) paths += (paths.empty() ? "" : ", ") + path;
  return FXErrorUtil::ErrorErrNo(FX_HERE, ESTALE,
                                 "The work of sweep paths [%s] was left: they no longer name the "
                                 "folders the job scanned",
                                 paths.c_str());
}

}  // namespace I2
