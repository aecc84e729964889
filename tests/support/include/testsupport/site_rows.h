// Rows a test puts into the process's site store (site.db), as the
// management server would. Test helper: a failure is a test failure.
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

// Makes serverClient the index server of backupSet:dbName ("*": every
// database of the set).
void AssignIndexServer(const std::string& backupSet, const std::string& dbName,
                       const std::string& serverClient);

// Records job jobId of backupSet, of index application type appType, as
// running with machine client as its data mover.
void PutRunningJob(uint64_t jobId, const std::string& client, const std::string& backupSet,
                   uint32_t appType = 0);
// Records that job as ended, as the job manager does once its archive
// phase ended (or it failed or killed the job).
void PutEndedJob(uint64_t jobId, const std::string& client, const std::string& backupSet,
                 uint32_t appType = 0);

// Runs sql on the site.db of the site at root itself, past the site store:
// rows and schemas an earlier release left.
void RunSiteSql(const std::string& root, const std::string& sql);

}  // namespace testsupport
