// The job manager's record of a backup job in the site store (site.db): the
// job is running, reserving each machine it uses (the machine its streams
// run on and the log manager's), through its archive phase; the job manager
// ends it (lm-sim-jobmgr archive once the archive completed, or end). A log
// manager started while its job runs resumes the job's unfinished uploads
// from what it finds there.
//
// Threads: any; each call is one write through the process's shared
// connection. Failures: the site store's errors.
#pragma once

#include <string>
#include <vector>

#include "backup_job.h"
#include "foundation/error.h"

namespace simbackup {

// The machines a job reserves: the one it plays and the log manager's, once each.
std::vector<std::string> ReservedMachines(const std::string& client, const JobOptions& job);

// Writes the job's row for every machine; the job runs.
CZuError RecordJobRunning(const JobOptions& job, const std::vector<std::string>& machines);

}  // namespace simbackup
