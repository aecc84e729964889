#include "filebackup/ended_job_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "common/collect_file_names.h"
#include "filebackup/backed_up_items.h"
#include "filebackup/job_log.h"
#include "foundation/directory.h"
#include "foundation/os.h"
#include "jobclient/job_client.h"

namespace I2 {

bool EndedJobFiles::HasEnded(long long job) {
  const auto known = m_ended.find(job);
  if (known != m_ended.end()) return known->second;
  bool ended = false;
  const CZuError err = TXJobClient::ReadJobEnded(job, ended);
  if (err.IsError()) {
    FB_LOG(-1, m_jobId, "Cannot tell whether job [%lld] has ended, its files are kept [%s]", job,
           err.AsString().c_str());
    ended = false;
  }
  if (ended && RemoveBackedUpItemRecords(job).IsError())
    FB_LOG(-1, m_jobId, "The records of backed-up items of job [%lld] stay", job);
  m_ended[job] = ended;
  return ended;
}

void EndedJobFiles::RemoveFrom(const std::string& sweepPath) {
  CZuDirectory listing;
  CZuError err = listing.Open(sweepPath, "collecttot*", false);
  std::vector<std::pair<std::string, long long>> found;
  for (bool done = false; !err.IsError() && !done;) {
    SZuDirEntry entry;
    err = listing.GetEntry(&entry, done);
    if (err.IsError() || done) break;
    const std::optional<JobFileNameParts> parts = ParseJobFileName(entry.name.c_str());
    if (parts && parts->jobId != m_jobId) found.emplace_back(entry.name.c_str(), parts->jobId);
  }
  if (err.IsError()) {
    FB_LOG(-1, m_jobId, "Cannot look for the files of ended jobs in [%s] [%s]", sweepPath.c_str(),
           err.AsString().c_str());
    return;
  }
  for (const auto& [name, job] : found) {
    if (!HasEnded(job)) continue;
    const std::string path = sweepPath + "/" + name;
    struct stat status {};
    if (FXOs::Get().Lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    if (FXOs::Get().Unlink(path.c_str()) == 0)
      FB_LOG(0, m_jobId, "Removed [%s] of job [%lld], which has ended", path.c_str(), job);
    else if (errno != ENOENT)
      FB_LOG(-1, m_jobId, "Unable to delete [%s] of job [%lld], which has ended [%s]",
             path.c_str(), job,
             FXErrorUtil::ErrorErrNo(FX_HERE, errno, "unlink").AsString().c_str());
  }
}

}  // namespace I2
