// The numbering of a stream component's logs: a finished log becomes the
// component's next ActionLog_<n>.al, the component's commit file counts it,
// and the component's first log adds the component to its stream folder's
// directory information, which also lists the archive files the stream's
// logs were written for.
//
// Threads and processes: any; the numbering runs under an exclusive lock of
// the folder above the component (<stream>/<second>), the directory
// information under a lock of the database folder, in that order; the file
// lockers of the index utilities take their own locks inside.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace I2::ComponentLogs {

// Where a component lies: <database>/<stream>/<second>/<third>.
struct Place {
  std::string componentDir;
  std::string streamName;
  std::string secondId;
  std::string thirdId;
  // Archive files the stream writes for, listed in the stream folder's
  // directory information (member 3) as the logs are placed.
  std::vector<uint32_t> afileIds;
};

// Renames tempPath to the component's next log and counts it; finalPath
// and number receive where it went. On failure the file is back at tempPath
// and nothing is counted.
CZuError PlaceNextLog(const Place& place, const std::string& tempPath, std::string& finalPath,
                      uint64_t& number);

}  // namespace I2::ComponentLogs
