// The scan input of a file backup job and the mount paths it finds: plain
// records, owned by the job (MountPathsScanInfo is its member) and used on
// the job's thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace I2 {

// The dump folder under every storage mount path.
inline constexpr const char TX_DUMP_FOLDER[] = "TX_APP_DUMPS";

struct DBLogsScanInput {
  std::string sweepSubDirName;    // request field 14 (the sweep's subdirectory)
  std::string unused;             // filled and read by nothing
  std::string stagingSubDirName;  // request field 8: the backup-set GUID
  uint64_t appId = 0;             // second number of "-a"
  uint64_t installationId = 2;    // first number of "-a"
};

struct MountPathInfo {
  int64_t dataMoverId = 0;  // client id of the storage server; compared unsigned
  std::string mountPath;
  bool isActive = true;
};

struct MountPathsScanInfo {
  DBLogsScanInput scanInput;               // the last InitializeScan input
  std::vector<MountPathInfo> mountPaths;   // distinct, in the order first seen
};

// The directory a mount-path string of the archive manager carries between
// its two bars ("a|xDIRy|b" gives DIR). False for a string without two
// bars, too short for the cut, or whose directory is empty or relative.
bool MountPathDirectory(const std::string& entry, std::string& directory);

}  // namespace I2

// A std::find_if predicate: a candidate matches the held mount path when
// both storage-server ids (as unsigned 64-bit) and the paths are the same.
class MountPathsComparator {
 public:
  explicit MountPathsComparator(I2::MountPathInfo wanted);
  bool operator()(const I2::MountPathInfo& candidate) const;

 private:
  I2::MountPathInfo wanted_;
};
