// DbLogsBkpCollectFileInfo: one collect file of a log-manager file backup job.
// A plain value; copies share the scan policy object, which lives as long as
// the last record (or other holder) that refers to it, and the sweep path's
// folder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace I2 {

class ScanCallbackHandler;
using ScanCallbackHandlerPtr = std::shared_ptr<ScanCallbackHandler>;
class SweepFolder;

struct DbLogsBkpCollectFileInfo {
  DbLogsBkpCollectFileInfo() = default;
  DbLogsBkpCollectFileInfo(const std::string& collectFile, const std::string& sweepPath,
                           int64_t restartOffset, int32_t number)
      : collectFile(collectFile), sweepPath(sweepPath), restartOffset(restartOffset),
        number(number) {}

  std::string collectFile;    // full path: <sweepPath>/collecttot<N>.txf
  std::string sweepPath;      // the directory the collect file was made for
  int64_t restartOffset = 0;  // restart position within the collect file
  int32_t number = 0;         // the collect file's number N
  bool backupDone = false;
  ScanCallbackHandlerPtr scanHandler;  // scan policy; may be empty
  int32_t phase = 2;                   // backup phase
  // The sweep path's folder as the scan opened it (filebackup/sweep_folder.h);
  // empty for a record not made by a scan.
  std::shared_ptr<const SweepFolder> folder;
};

// Orders by collect-file path, byte-wise (collecttot10 before collecttot9).
inline bool operator<(const DbLogsBkpCollectFileInfo& a, const DbLogsBkpCollectFileInfo& b) {
  return a.collectFile < b.collectFile;
}

}  // namespace I2
