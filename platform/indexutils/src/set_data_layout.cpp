/*
 * Defines how data of a backup set is laid out by installation id and set name, both for building
 * names and for reading them back from paths. The two readers share Read and differ in how many
 * trailing components they expect.
 */
#include "indexutils/set_data_layout.h"

#include <vector>

#include "path_components.h"

namespace I2::SetDataLayout {

namespace {

bool Read(const std::string& path, size_t count, SetDataPath& out) {
  const std::vector<std::string> parts = PathComponents::LastUnderNumber(path, count);
  if (parts.empty()) return false;
  out.installation = parts[0];
  out.backupSet = parts[1];
  // Only the three-part form has a job; for two parts it is cleared, so no old value remains in
  // out.
  out.job = count > 2 ? parts[2] : "";
  return true;
}

}  // namespace

std::string SetFolder(const std::string& baseDir, uint64_t installationId,
                      const std::string& backupSet) {
  return baseDir + "/" + std::to_string(installationId) + "/" + backupSet;
}

std::string ArchiveName(uint64_t installationId, const std::string& backupSet) {
  // Id 2 and set A give 2-A.7z.
  return std::to_string(installationId) + "-" + backupSet + ".7z";
}

bool ReadReportFolder(const std::string& path, SetDataPath& out) { return Read(path, 3, out); }

// Needs only the id and the set at the end of the path, so /x/2/A reads as installation 2 and set
// A.
bool ReadMaintenanceEntry(const std::string& path, SetDataPath& out) {
  return Read(path, 2, out);
}

}  // namespace I2::SetDataLayout
