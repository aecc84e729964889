// The identifier strings of a cleanup item's path, as the index utilities
// read the cache's layouts (indexutils/log_dir_path.h,
// indexutils/set_data_layout.h). Pure; any thread.
#pragma once

#include <string>

#include "common/db_keys.h"
#include "foundation/error.h"

namespace I2 {

// Path types.
inline constexpr int kJobLogDirPath = 4;      // JobLogs/<hubgroup>/<backup set>/<job>
inline constexpr int kReportDirPath = 6;      // Reports/<installation>/<backup set>/<job>
inline constexpr int kMaintenanceDirPath = 7; // Maintenance/<installation>/<backup set>

// Fills ids from the last components of path: id1 the backup set, id5 the
// last component (the job folder, report folder or maintenance entry), id3
// the hubgroup id (type 4) or the installation id (types 6 and 7); for
// type 7 id2 the backup set again. Error 22, ids untouched, when the path is
// not of the type.
CZuError GetIdsFromPath(const std::string& path, DbIdentifier& ids, int pathType);

}  // namespace I2
