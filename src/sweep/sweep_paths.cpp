// SqlLogSweep: the sweep paths of one job reduced to one per real folder
// before the base job scans them, so that two paths naming one folder (one
// through a link) never make two collect files there, the second scan's
// housekeeping removing the first.
#include <map>
#include <set>

#include "filebackup/job_log.h"
#include "foundation/path.h"
#include "sweep/sql_log_sweep.h"

namespace I2 {

CZuError SqlLogSweep::GenerateCollectFileForMountPaths(const std::set<std::string>& pathsToSweep,
                                                       long long jobId) {
  std::map<std::string, std::string> firstByFolder;  // real path -> first sweep path
  std::set<std::string> kept;
  for (const std::string& sweepPath : pathsToSweep) {
    std::string folder;
    // A path whose real path cannot be read stays as it is; the scan skips it.
    if (CZuPath::RealPath(sweepPath, folder).IsError()) folder = sweepPath;
    const auto [at, first] = firstByFolder.emplace(folder, sweepPath);
    if (first) {
      kept.insert(sweepPath);
    } else {
      FB_LOG(0, m_jobId, "Sweep path [%s] names the same folder as [%s]; left out",
             sweepPath.c_str(), at->second.c_str());
    }
  }
  CZuError err = BackupFilesInLogManager::GenerateCollectFileForMountPaths(kept, jobId);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace I2
