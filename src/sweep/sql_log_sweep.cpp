// SqlLogSweep: construction, the base job's behaviour it replaces (archive
// index skipped, no archive-file time, its staging subdirectory, its
// cleanup) and the sweep's name rules.
#include "sweep/sql_log_sweep.h"

#include <strings.h>

#include <cerrno>

#include "common/collect_file_names.h"
#include "filebackup/backed_up_items.h"
#include "filebackup/job_log.h"
#include "foundation/fx_file.h"
#include "foundation/fx_path.h"
#include "foundation/string_util.h"
#include "indexutils/safe_names.h"
#include "sqlcommon/imitator.h"
#include "sqlcommon/sqlosc.h"
#include "sweep/sweep_codes.h"

namespace I2 {
namespace {


// name with a trailing from (any letter case) replaced by to.
CZuError SwapExtension(const std::string& name, const char* from, const char* to,
                       const char* emptyText, const char* badText, std::string& out) {
  // The suffix is matched in any letter case, but the new one is written as given: "a.BAK" becomes
  // "a.xml". An empty name leaves out untouched, while a wrong extension leaves the unchanged name
  // in it, so callers must check the error before using out.
  if (name.empty()) return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "%s", emptyText);
  out = name;
  const size_t n = std::char_traits<char>::length(from);
  // The length test must come first: for a 2-character name and a 4-character suffix, size() - n
  // would wrap around and the compare would read outside the string.
  if (out.size() < n || strcasecmp(out.c_str() + out.size() - n, from) != 0)
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "%s", badText);
  out.erase(out.size() - n);
  out += to;
  return CZuError::Success();
}

}  // namespace

SqlLogSweep::SqlLogSweep(const JobManager::ArchiveIndexParam& request)
    : BackupFilesInLogManager(request), m_jobId(JobId()) {
  m_appId = 0;
  m_jobIdStr = too_string(m_jobId);
}

SqlLogSweep::~SqlLogSweep() = default;

CZuError SqlLogSweep::Initialize(const Utils::QuitFlagChecker_t& quitFlagChecker) {
  // Set before the base class initialises, so that whatever Initialize does already finds the
  // archive index skipped.
  setSkipInlineArchiveIndex();
  return BackupFilesInLogManager::Initialize(quitFlagChecker);
}

void SqlLogSweep::setSkipInlineArchiveIndex() {
  BackupFilesInLogManager::setSkipInlineArchiveIndex();
}

void SqlLogSweep::setRestartString(const std::string& restartString) {
  BackupFilesInLogManager::setRestartString(restartString);
}

CZuError SqlLogSweep::parseRestartString() { return BackupFilesInLogManager::parseRestartString(); }

// Reports success without writing the time, so the caller's variable keeps the value it had before
// the call.
CZuError SqlLogSweep::GetCtimeForArchiveFile(const DbLogsBkpCollectFileInfo&, long long&) {
  return CZuError::Success();
}

CZuError SqlLogSweep::AppendStagingSubDirectory(const DBLogsScanInput& input, std::string& path) {
  const std::string& sub = input.sweepSubDirName;
  CZuError err;
  // The name becomes part of a path, so a non-empty one must pass both checks before it is
  // appended. A refused name leaves path as it came in. An empty name skips the checks and still
  // goes through Append.
  if (!sub.empty() && (!Utils::IsSafePathName(sub) || FXString::HoldsControlCharacter(sub)))
    err = FXErrorUtil::ErrorWin32(FX_HERE, 22, "Invalid sweep sub directory [%s]", sub.c_str());
  else
    err = FXPath::Append(path, sub, 0);
  if (err.IsError()) return err.Push(FX_HERE, "FXPath::Append failed for file %s", path.c_str());
  return CZuError::Success();
}

// Cleanup is best effort: a record that can't be reached is skipped, a failed removal is logged,
// and the loop goes on to the next record. The result is success either way, so callers can't
// learn from it whether files stayed behind.
CZuError SqlLogSweep::DoCleanup() {
  for (const DbLogsBkpCollectFileInfo& record : m_collectFileInfoList) {
    // Lives until the end of this pass, so the folder check and the removals of this record all
    // run within its scope, and the next record gets one for its own sweep path.
    Imitator imitator(record.sweepPath);
    // The job's own files go from the sweep path's folder the scan opened,
    // and only while the path still names it.
    if (!SweepPathHolds(record, "cleanup")) continue;
    const SweepFolderPtr folder = FolderOf(record);
    if (folder == nullptr) continue;
    // Used for the log line only; the removal goes by name inside the opened folder.
    const std::string path = RestartInfoPath(record);
    CZuError err = folder->RemoveFile(CollectFileRestartInfoName(record.number, m_jobId));
    if (err.IsError())
      FB_LOG(-1, m_jobId, "Failed to remove restartInfo file [%s] error = [%s]", path.c_str(),
             err.AsString().c_str());
    // For a record already backed up, only the restart info is removed here.
    if (record.backupDone) continue;
    // A collect file the post-backup left (not backed up by this job) goes
    // with its copy; its logs stay for the next sweep.
    for (const std::string& name :
         {CollectFileName(record.number), CollectFileCopyName(record.number, m_jobId)}) {
      err = folder->RemoveFile(name);
      // Either file may be absent, so a missing one is no error and doesn't keep the loop from
      // trying the other name.
      if (err.IsError() && FXErrorUtil::GetErrNo(err) != ENOENT)
        FB_LOG(-1, m_jobId, "Failed to remove [%s] error = [%s]", folder->PathOf(name).c_str(),
               err.AsString().c_str());
    }
  }
  // The job's work is done: its records of backed-up items go with it.
  (void)RemoveBackedUpItemRecords(m_jobId);
  return CZuError::Success();
}

// Nothing to prepare for the file-based retention; LogInfoSweep overrides this to open the
// loginfo.db beside the collect file.
CZuError SqlLogSweep::PreProcessCollectFile(const DbLogsBkpCollectFileInfo&) {
  return CZuError::Success();
}

void SqlLogSweep::SetAppID(unsigned long appId) { m_appId = appId; }

void SqlLogSweep::SetInstanceID(unsigned long instanceId) { m_instanceId = instanceId; }

// Undoes GetBakFileFromXMLFile except for letter case: "x.BAK" gives "x.xml", which gives back
// "x.bak". A restore copy such as "x.bak.txf" is refused, since its last extension isn't ".bak".
CZuError SqlLogSweep::GetXMLFileFromBAKFile(const std::string& strBakFile, std::string& out) const {
  return SwapExtension(strBakFile, sqlosc::BAK_EXT, sqlosc::XML_EXT, "strBakFile is empty",
                       "strBakFile does not have proper ext", out);
}

CZuError SqlLogSweep::GetBakFileFromXMLFile(const std::string& strXmlFile, std::string& out) const {
  return SwapExtension(strXmlFile, sqlosc::XML_EXT, sqlosc::BAK_EXT, "strXmlFile is empty",
                       "strXmlFile does not have proper ext", out);
}

CZuError SqlLogSweep::GetBackupMetadataFolder(const DbLogsBkpCollectFileInfo& collectFile,
                                              std::string& folder) const {
  if (collectFile.collectFile.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "collectFile is empty");
  if (m_jobIdStr.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "JobIdStr is empty");
  std::string parent;
  std::string name;
  CZuError err = FXPath::SplitParentPath(collectFile.collectFile, parent, name);
  if (err.IsError())
    return err.Push(FX_HERE, "SplitParentPath failed for file %s", collectFile.collectFile.c_str());
  std::string path = parent;
  err = FXPath::Append(path, sqlosc::METADATA_FOLDER, 0);
  if (err.IsError()) return err.Push(FX_HERE, "Append failed for meta folder %s", path.c_str());
  // Job id and collect file number together keep the folders of different jobs and collect files
  // apart: job 57 with collect file 2 gives "57-2" under the metadata folder beside the collect
  // file. The path is only composed here; no folder is created.
  err = FXPath::Append(path, m_jobIdStr + "-" + too_string(collectFile.number), 0);
  if (err.IsError()) return err.Push(FX_HERE, "Append failed for log file %s", path.c_str());
  // Assigned last, so on each error above the caller's folder keeps its old value.
  folder = path;
  return CZuError::Success();
}

}  // namespace I2
