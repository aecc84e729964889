// Where the index cache keeps a backup set's reports and maintenance data:
// one layout for the collector that packs them and the cleanup that reads
// and removes them.
//   <reports dir>/<installation id>/<backup set>/<job id>   a job's report folder
//   <maintenance dir>/<installation id>/<backup set>        a backup set's maintenance entry
// The installation id is written in unsigned decimal. Pure functions and
// constants; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace I2::SetDataLayout {

// Walk depths below the reports and maintenance directories (0: directly in
// the directory) of a job's report folder and of a maintenance entry.
inline constexpr int kReportFolderDepth = 2;
inline constexpr int kMaintenanceEntryDepth = 1;

// "<baseDir>/<installation id>/<backup set>": what a collection packs.
std::string SetFolder(const std::string& baseDir, uint64_t installationId,
                      const std::string& backupSet);
// "<installation id>-<backup set>.7z", written beside the installation's folder.
std::string ArchiveName(uint64_t installationId, const std::string& backupSet);

// The components a path of the layout names (job empty for a maintenance
// entry).
struct SetDataPath {
  std::string installation;
  std::string backupSet;
  std::string job;
};

// Reads a job's report folder from its last three components, or a
// maintenance entry from its last two. False, out untouched, when the path
// is not one: the installation id is not decimal digits, or a component is
// not a safe path name.
bool ReadReportFolder(const std::string& path, SetDataPath& out);
bool ReadMaintenanceEntry(const std::string& path, SetDataPath& out);

}  // namespace I2::SetDataLayout
