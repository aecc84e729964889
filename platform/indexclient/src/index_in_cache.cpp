/*
 * Builds the path of a checkpoint's directory in a machine's index cache and tells, as an errno
 * value with 0 for present, whether that directory holds anything.
 */
#include "indexclient/index_in_cache.h"

#include <cerrno>

#include "foundation/directory.h"
#include "foundation/path.h"
#include "foundation/site.h"
#include "indexutils/safe_names.h"
#include "network/host_names.h"

namespace I2 {

namespace {

constexpr char kCheckpointsDir[] = "IdxCheckpoints";
constexpr char kIndexCacheDir[] = "IndexCache";

}  // namespace

// Type 1, hubgroup 2, application 30 and time stamp 400 under "/c" give
// "/c/IdxCheckpoints/1/2/30/400".
std::string IndexCheckpointDir(const std::string& cacheRoot, int cacheType, uint32_t hubgroupId,
                               uint32_t appId, uint32_t timeStamp) {
  return cacheRoot + "/" + kCheckpointsDir + "/" + std::to_string(cacheType) + "/" +
         std::to_string(hubgroupId) + "/" + std::to_string(appId) + "/" +
         std::to_string(timeStamp);
}

int isIndexInCache(const std::string& mangledHost, uint32_t hubgroupId, uint32_t appId,
                   uint32_t timeStamp, int, const std::string&, int cacheType) {
  std::string host, client;
  int first = 0, second = 0;
  // The client name becomes part of a path, so it is checked before MachineDir gets it.
  if (DemangleHostName(mangledHost, host, client, first, second).IsError() ||
      !Utils::IsSafePathName(client) || PlatformSite::Root().empty())
    return EINVAL;
  const std::string machineDir = PlatformSite::MachineDir(client);
  // ENXIO says that the machine has no directory at all; ENOENT below says that it has one, but
  // the checkpoint's directory is absent, unreadable or empty.
  if (!CZuPath::IsDirectory(machineDir)) return ENXIO;
  const std::string dir =
      IndexCheckpointDir(machineDir + "/" + kIndexCacheDir, cacheType, hubgroupId, appId, timeStamp);
  bool empty = true;
  if (!CZuPath::IsDirectory(dir) || CZuDirectory::IsEmpty(dir, empty).IsError() || empty)
    return ENOENT;
  return 0;
}

}  // namespace I2
