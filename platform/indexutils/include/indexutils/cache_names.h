// Names of the index cache that its cleanup judges: live and pruned
// database identifiers, marker files of the temporary folder, and the
// service's own entries there. Pure functions and constants; any thread.
#pragma once

#include <string>

namespace I2 {

// Name endings of the temporary folder's markers: "<process id>.pid" marks a
// running process's work, "<job id>.rv" a restore vector of a job.
inline constexpr char PID_SUFFIX[] = ".pid";
inline constexpr char RESTORE_VECTOR_SUFFIX[] = ".rv";
// A pruned index database's folder: its identifier followed by this.
inline constexpr char PRUNED_DB_SUFFIX[] = "_Pruned";

namespace Utils {

// The temporary folder's entries that the running service owns (its
// single-instance lock, the files it answered for and has not yet played
// back, its named mutexes, the job-commit sends and the committed jobs' logs
// it has not yet delivered); no cleanup removes them.
inline constexpr const char* kServiceTempEntries[] = {
    "IdxProcLocks", "PendingPlayback", "IdxNamedMutex", "HeldJobCommits", "HeldJobLogs"};
bool IsServiceTempEntry(const std::string& name);

// A live backup-set or database identifier: 36 characters, hexadecimal
// digits in groups of 8-4-4-4-12 joined by "-".
bool IsActiveDB(const std::string& name);
// A live identifier followed by PRUNED_DB_SUFFIX.
bool IsPrunedDbGUID(const std::string& name);

// True when path names an entry directly in parentDirectory whose name is
// decimal digits followed by typeSuffix; identifier receives the digits.
bool IsFileTypePresentInParentDirectory(const std::string& path,
                                        const std::string& parentDirectory,
                                        const std::string& typeSuffix, std::string& identifier);

}  // namespace Utils
}  // namespace I2
