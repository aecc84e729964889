/*
 * Turns a job's options into one site-store row per machine. The list from ReservedMachines is
 * what RecordJobRunning walks, so the rows share the job id, backup set and application type and
 * differ only in their client.
 */
#include "job_registration.h"

#include <memory>

#include "sitestore/site_store.h"

namespace simbackup {

std::vector<std::string> ReservedMachines(const std::string& client, const JobOptions& job) {
  std::vector<std::string> machines{client};
  if (job.lmClient != client) machines.push_back(job.lmClient);
  return machines;
}

CZuError RecordJobRunning(const JobOptions& job, const std::vector<std::string>& machines) {
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  if (err.IsError()) return err.Push(FX_HERE);
  for (const std::string& machine : machines) {
    SiteJob row;
    row.jobId = job.jobId;
    row.client = machine;
    row.backupSet = job.backupSet;
    row.appType = static_cast<uint32_t>(StreamIdentity().appType);
    // The first failure ends the loop; rows already put for earlier machines stay.
    err = store->PutJob(row);
    if (err.IsError()) {
      return err.Push(FX_HERE, "Failed to record job %llu of [%s] as running",
                      static_cast<unsigned long long>(job.jobId), machine.c_str());
    }
  }
  return CZuError::Success();
}

}  // namespace simbackup
