// Names and paths of the index cache that log managers use between them.
//
// Layout of one machine's index cache (its root is the machine's
// "IndexCache" folder, see IndexDirManager):
//   <root>/JobLogs/<hubgroup id>/<backup set>/<job id>   a job's log directory
//   <root>/JobLogs/<hubgroup id>/<backup set>/<job id>_2 its second log part
//     <database>/                  the database folder, with JOB_COMMIT_FILE
//       <stream>/<second>/<third>/ a stream component's log directory
//   <root>/LiveLogs, <root>/IdxDb/<engine type>, <root>/TEMP_DIR,
//   <root>/Reports, <root>/Maintenance   (indexutils/set_data_layout.h)
// A directory named for another machine begins with the macro "%IDXCHE%" in
// place of the root; the receiving machine translates it.
// Pure functions and constants, except that the translation reads this
// machine's cache root. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/error.h"

namespace I2 {

// The index cache's temporary folder, directly under its root.
inline constexpr char TEMP_DIR[] = "Temp";
// The job-commit file of a database folder.
inline constexpr char JOB_COMMIT_FILE[] = "JobCommit.xml";
// Name prefix of the temporary archive-file lists of a job log directory.
inline constexpr char TEMP_AFILES_FOR_STREAM_PREFIX[] = "TmpAfilesForStream_";

// root/JobLogs/<hubgroupId>/<backupSet>/<jobId>, then each of dbName,
// streamName, secondId and thirdId that is not empty. With flag 0x800 (a
// job's second log part) the job's folder is the sibling "<jobId>_2". The names are joined as given: the receiver's
// TranslateIndexCacheNetworkMacro refuses a result that leaves its cache.
std::string MakeLogDirPath(const std::string& root, uint32_t hubgroupId,
                           const std::string& backupSet, uint64_t jobId, uint32_t flags,
                           const std::string& dbName, const std::string& streamName,
                           const std::string& secondId, const std::string& thirdId);

// Reads a job's log directory (or its second part) from the last three
// components of path: "<hubgroup id>/<backup set>/<job folder>". False,
// outputs untouched, when the hubgroup id is not decimal digits or a
// component is not a safe path name.
bool ReadJobLogDir(const std::string& path, std::string& hubgroupId, std::string& backupSet,
                   std::string& jobFolder);

namespace Utils {

// path with a leading "%IDXCHE%" replaced by this machine's index cache
// root. The cache holds the logs of every client, so clientName (which must
// be empty or a safe name) selects no folder. Error 22, translated
// untouched, when the result would not lie inside the cache: a component
// that is empty, "." or "..", a NUL, or a path without the macro outside
// the root.
CZuError TranslateIndexCacheNetworkMacro(const std::string& path, const std::string& clientName,
                                         std::string& translated);

}  // namespace Utils
}  // namespace I2
