// SqlLogSweep: the sweep paths of one job reduced to one per folder (by
// device and inode) before the base job scans them, so that two paths naming
// one folder (through a link, a bind mount or a second mount of one share)
// never make two collect files there, the second scan's housekeeping
// removing the first.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/collect_file_names.h"
#include "filebackup/job_log.h"
#include "sqlcommon/imitator.h"
#include "sweep/sql_log_sweep.h"

namespace I2 {

CZuError SqlLogSweep::GenerateCollectFileForMountPaths(const std::set<std::string>& pathsToSweep,
                                                       long long jobId) {
  std::map<std::string, std::string> firstByFolder;  // folder key -> first sweep path
  std::set<std::string> kept;
  for (const std::string& sweepPath : pathsToSweep) {
    const std::string folder = SweepFolderKey(sweepPath);
    const auto [at, first] = firstByFolder.emplace(folder, sweepPath);
    if (first) {
      kept.insert(sweepPath);
    } else {
      FB_LOG(0, m_jobId, "Sweep path [%s] names the same folder as [%s]; left out",
             sweepPath.c_str(), at->second.c_str());
    }
  }
  CZuError err = BackupFilesInLogManager::GenerateCollectFileForMountPaths(kept, jobId);
  if (!err.IsError() || m_scanFoundNothing) RemoveRestartInfoOfIdlePaths(kept);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

void SqlLogSweep::RemoveRestartInfoOfIdlePaths(const std::set<std::string>& sweepPaths) {
  std::set<std::string> busy;
  for (const DbLogsBkpCollectFileInfo& record : m_collectFileInfoList)
    busy.insert(record.sweepPath);
  const std::string pattern = CollectFileRestartInfoPattern(m_jobId);
  for (const std::string& sweepPath : sweepPaths) {
    if (busy.count(sweepPath) != 0) continue;
    Imitator imitator(sweepPath);
    // Removed from the folder the scan opened; a path it could not open
    // has nothing of the job's to remove.
    const SweepFolderPtr folder = ScannedFolder(sweepPath);
    if (folder == nullptr) continue;
    std::vector<std::string> names;
    CZuError listed = folder->List("", pattern, names);
    if (listed.IsError()) {
      FB_LOG(-1, m_jobId, "Cannot look for restartInfo files in [%s]: %s", sweepPath.c_str(),
             listed.AsString().c_str());
      continue;
    }
    for (const std::string& name : names) {
      if (!folder->IsRegularFile(name)) continue;
      const std::string path = folder->PathOf(name);
      CZuError removed = folder->RemoveFile(name);
      if (removed.IsError())
        FB_LOG(-1, m_jobId, "Failed to remove restartInfo file [%s] error = [%s]", path.c_str(),
               removed.AsString().c_str());
      else
        FB_LOG(0, m_jobId, "Removed restartInfo file [%s]: nothing left to do there",
               path.c_str());
    }
  }
}

}  // namespace I2
