// LogInfo_t: one finished action log of a backup stream, as the stream intake
// registers it. A plain value, moved into the stream's list of logs.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace I2 {

struct LogInfo_t {
  LogInfo_t(const std::string& backupSet, const std::string& dbName, uint32_t appType,
            const std::string& alternateDbName, uint64_t jobId, uint32_t hubgroupId,
            const std::string& streamId, const std::string& logFileName, uint32_t streamFlags)
      : backupSet(backupSet),
        dbName(dbName),
        appType(appType),
        alternateDbName(alternateDbName),
        jobId(jobId),
        hubgroupId(hubgroupId),
        streamId(streamId),
        logFileName(logFileName),
        streamFlags(streamFlags) {}

  std::string backupSet;        // backup set of the stream
  std::string dbName;           // database name the log is shipped under
  uint32_t appType;             // index application type of the stream
  std::string alternateDbName;  // the stream's alternate database name
  uint64_t jobId;
  uint32_t hubgroupId;
  std::string streamId;     // mangled stream id
  std::string logFileName;  // base name of the log file
  uint32_t streamFlags;
  bool flag = false;
  std::vector<std::pair<std::string, std::string>> pairs;
};

}  // namespace I2
