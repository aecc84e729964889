// The identifier strings of a cleanup item's path (index-cache layout:
// indexutils/log_dir_path.h). Pure; any thread.
#pragma once

#include <string>

#include "common/db_keys.h"
#include "foundation/error.h"

namespace I2 {

// Path types.
inline constexpr int kJobLogDirPath = 4;      // JobLogs/<hubgroup>/<backup set>/<job>
inline constexpr int kReportDirPath = 6;      // Reports/<backup set>/<job>
inline constexpr int kMaintenanceDirPath = 7; // Maintenance/<backup set>/<entry>

// Fills ids from the last components of path: id1 the backup set, id5 the
// last component (the job folder, report folder or maintenance entry); for
// type 4 id3 the hubgroup id (decimal digits); for type 7 id2 the entry's
// name. Every component must be a safe path name. Error 22, ids untouched,
// when the path is not of the type.
CZuError GetIdsFromPath(const std::string& path, DbIdentifier& ids, int pathType);

}  // namespace I2
