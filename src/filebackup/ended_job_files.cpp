/*
 * Deletes, in one sweep path at a time, the collecttot files of other jobs that have ended.
 * RemoveFrom takes the job number from each file name and asks HasEnded, which caches its first
 * answer for a job and, at that moment, also decides whether the job's records of backed-up items
 * go, by the kept jobs and RecordsMayGo. A file that cannot be removed is logged and the loop goes
 * on.
 */
#include "filebackup/ended_job_files.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "common/collect_file_names.h"
#include "filebackup/backed_up_items.h"
#include "filebackup/job_log.h"
#include "jobclient/job_client.h"

namespace I2 {

bool JobSweepPaths::RecordsMayGo(const std::string& sweepPath) const {
  if (settled.count(sweepPath) != 0) return true;
  if (given.count(sweepPath) != 0 || !mountFoldersKnown) return false;
  // The character after the prefix must be a slash: folder /mnt/a covers /mnt/a/b but not /mnt/ab.
  // The root is tested apart, because its slash is already the prefix and /mnt has an m at index
  // 1.
  return std::none_of(mountFolders.begin(), mountFolders.end(), [&](const std::string& folder) {
    return folder == "/" || sweepPath == folder ||
           (sweepPath.size() > folder.size() && sweepPath.compare(0, folder.size(), folder) == 0 &&
            sweepPath[folder.size()] == '/');
  });
}

bool EndedJobFiles::HasEnded(long long job) {
  const auto known = m_ended.find(job);
  if (known != m_ended.end()) return known->second;
  bool ended = false;
  const CZuError err = TXJobClient::ReadJobEnded(job, ended);
  if (err.IsError()) {
    FB_LOG(-1, m_jobId, "Cannot tell whether job [%lld] has ended, its files are kept [%s]", job,
           err.AsString().c_str());
    // Drops whatever the failed call left in the flag; the false is cached below, so this object
    // does not ask again.
    ended = false;
  }
  if (ended && m_keepRecords.count(job) != 0)
    FB_LOG(1, m_jobId,
           "The records of backed-up items of job [%lld] stay: its holding folder still holds "
           "files they may settle", job);
  else if (ended && RemoveBackedUpItemRecords(job, [this](const std::string& sweepPath) {
                       return m_paths.RecordsMayGo(sweepPath);
                     }).IsError())
    FB_LOG(-1, m_jobId, "The records of backed-up items of job [%lld] stay", job);
  // Cached even when removing the records failed: the job's files still go, and this object does
  // not try the records again.
  m_ended[job] = ended;
  return ended;
}

void EndedJobFiles::RemoveFrom(const SweepFolder& sweep) {
  std::vector<std::string> names;
  CZuError err = sweep.List("", "collecttot*", names);
  if (err.IsError()) {
    FB_LOG(-1, m_jobId, "Cannot look for the files of ended jobs in [%s] [%s]",
           sweep.Path().c_str(), err.AsString().c_str());
    return;
  }
  for (const std::string& name : names) {
    const std::optional<JobFileNameParts> parts = ParseJobFileName(name);
    if (!parts || parts->jobId == m_jobId || !HasEnded(parts->jobId)) continue;
    const long long job = parts->jobId;
    const std::string path = sweep.PathOf(name);
    if (!sweep.IsRegularFile(name)) continue;
    err = sweep.RemoveFile(name);
    if (!err.IsError())
      FB_LOG(0, m_jobId, "Removed [%s] of job [%lld], which has ended", path.c_str(), job);
    else if (FXErrorUtil::GetErrNo(err) != ENOENT)
      FB_LOG(-1, m_jobId, "Unable to delete [%s] of job [%lld], which has ended [%s]",
             path.c_str(), job, err.AsString().c_str());
  }
}

}  // namespace I2
