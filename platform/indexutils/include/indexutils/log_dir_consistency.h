// Whether a job's log directory in the index cache is complete: it exists,
// holds at least one database folder, and every database folder holds its
// job-commit file (JOB_COMMIT_FILE, an Indexing::JobCommit) whose every
// listed component has its logs 1 to n, as regular files named by
// makeLogfileName, in <database>/<stream>/<second>/<component>.
//
// Reads the directory as it is; takes no lock and changes nothing. Safe from
// any thread.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/error.h"

namespace I2::Utils {

// Success when jobLogDir is complete. backupSet names the directory's
// backup set in the error texts; timeStamp selects nothing in this layout.
// Errors: 2 for what is missing (the directory, any database folder, a
// job-commit file, a log), 22 for a job-commit file that does not read or
// names a folder outside its database folder.
CZuError isLogDirConsistent(const std::string& jobLogDir, const std::string& backupSet,
                            int64_t timeStamp);

// The same for the one database folder jobLogDir/dbName: success and
// consistent true when it holds its job-commit file and every log it
// lists; otherwise consistent false and the error that tells what is
// missing (22 for a dbName that is not a safe path name). value selects
// nothing in this layout.
CZuError isLogDirConsistent(const std::string& jobLogDir, const std::string& dbName,
                            int64_t value, bool& consistent);

}  // namespace I2::Utils
