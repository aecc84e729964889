// Rows a test puts into the process's site store (site.db), as the
// management server would. Test helper: a failure is a test failure.
#pragma once

#include <string>

namespace testsupport {

// Makes serverClient the index server of backupSet:dbName ("*": every
// database of the set).
void AssignIndexServer(const std::string& backupSet, const std::string& dbName,
                       const std::string& serverClient);

}  // namespace testsupport
