// Folder names of the index cache and the joins shared by the directory
// manager and the path builders (see indexutils/log_dir_path.h).
#pragma once

#include <cstdint>
#include <string>

#include "foundation/error.h"

namespace I2::CacheLayout {

inline constexpr char kIndexCacheDir[] = "IndexCache";  // in the machine's folder
inline constexpr char kJobLogsDir[] = "JobLogs";
inline constexpr char kLiveLogsDir[] = "LiveLogs";
inline constexpr char kIndexDbDir[] = "IdxDb";
inline constexpr char kReportsDir[] = "Reports";
inline constexpr char kMaintenanceDir[] = "Maintenance";
inline constexpr char kProcessLocksDir[] = "ProcessLocks";  // in the machine's folder
// Stands for the index cache root in directories sent to another machine.
inline constexpr char kCacheMacro[] = "%IDXCHE%";

// The job flag of a job's second log part, and the suffix of its own
// directory beside the job's ("<jobId>_2").
inline constexpr uint32_t kSecondPartFlag = 0x800;
inline constexpr char kSecondPartSuffix[] = "_2";

// "JobLogs/<hubgroupId>/<backupSet>/<jobId>", relative to a cache root; with
// kSecondPartFlag in flags the sibling "<jobId>_2".
std::string JobLogsPart(uint32_t hubgroupId, const std::string& backupSet, uint64_t jobId,
                        uint32_t flags);

// Appends "/<name>" to dir for dbName, streamName, secondId and thirdId in
// this order. The database is required; the later names may be left empty
// from one of them on, but no name may follow an empty one. Error 22, dir
// untouched, for a name that is not a safe path name or such a gap.
CZuError AppendLogDirNames(std::string& dir, const std::string& dbName,
                           const std::string& streamName, const std::string& secondId,
                           const std::string& thirdId);

// Error 22 unless clientName is empty or a safe path name.
CZuError CheckClientName(const std::string& clientName);

}  // namespace I2::CacheLayout
