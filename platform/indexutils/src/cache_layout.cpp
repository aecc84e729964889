/*
 * Joins names into cache directories and refuses those IsSafePathName rejects. JobLogsPart joins
 * without checking, so its backup set has to be a usable folder name already.
 */
#include "cache_layout.h"

#include "indexutils/safe_names.h"

namespace I2::CacheLayout {

std::string JobLogsPart(uint32_t hubgroupId, const std::string& backupSet, uint64_t jobId,
                        uint32_t flags) {
  // Group 2, set "A", job 7 and flags 0x800 give "JobLogs/2/A/7_2"; without the flag the path ends
  // in "7".
  return std::string(kJobLogsDir) + "/" + std::to_string(hubgroupId) + "/" + backupSet + "/" +
         std::to_string(jobId) + ((flags & kSecondPartFlag) != 0 ? kSecondPartSuffix : "");
}

CZuError AppendLogDirNames(std::string& dir, const std::string& dbName,
                           const std::string& streamName, const std::string& secondId,
                           const std::string& thirdId) {
  const std::string* names[] = {&dbName, &streamName, &secondId, &thirdId};
  // Built in a copy so that an error found at a later name leaves dir as it was.
  std::string joined = dir;
  bool ended = false;
  for (const std::string* name : names) {
    // With "db", "s", "", "" the result ends in "/db/s"; with "db", "", "x", "" the name "x" fails
    // because ended is set. An empty dbName is not excused here and goes to the name check.
    if (name->empty() && name != &dbName) {
      ended = true;
      continue;
    }
    if (ended || !Utils::IsSafePathName(*name)) {
      return FXErrorUtil::ErrorErrNo(
          FX_HERE, 22, "Invalid log directory names db [%s] stream [%s] [%s] [%s]", dbName.c_str(),
          streamName.c_str(), secondId.c_str(), thirdId.c_str());
    }
    joined += "/" + *name;
  }
  dir = std::move(joined);
  return CZuError::Success();
}

CZuError CheckClientName(const std::string& clientName) {
  if (clientName.empty() || Utils::IsSafePathName(clientName)) return CZuError::Success();
  return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Invalid client name [%s]", clientName.c_str());
}

}  // namespace I2::CacheLayout
