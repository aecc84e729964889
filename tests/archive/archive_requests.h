// Archive requests as the job manager builds them, for the archiver's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messages/message_classes.h"

namespace archivetest {

// Installation 2, the job id, database group "bs", client "client1",
// application type 33, an index archive, and the command line.
JobManager::ArchiveIndexParam Request(int64_t jobId, const std::string& commandLine);
// Adds an index-server entry (field 19) with these engine types.
void AddIndexServer(JobManager::ArchiveIndexParam& request, const std::string& name,
                    const std::vector<int>& engineTypes);
// Sets the job record's valid archive files (and its backup reference when
// not 0).
void SetJobRecord(JobManager::ArchiveIndexParam& request, const std::vector<unsigned int>& afiles,
                  int64_t backupReference = 0);
// The command line of a job: "-j <id> -jt <token> -r 1700000000 -a 2:12 -t 1".
std::string CommandLine(int64_t jobId, const std::string& token);

}  // namespace archivetest
