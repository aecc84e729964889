// Whether an index is in the index cache of a machine of the site. An index
// here is the checkpoint of one application's index at one time stamp, kept
// in a machine's cache as the folder
//   <cache root>/IdxCheckpoints/<cache type>/<hubgroup id>/<app id>/<time stamp>
// holding at least one entry. The machine is the client part of a mangled
// host name; its cache root is <site>/machines/<client>/IndexCache, so a
// lookup on another machine reads that machine's folder of the shared site.
//
// Reads only; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace I2 {

// The checkpoint folder of the index under cacheRoot (see above).
std::string IndexCheckpointDir(const std::string& cacheRoot, int cacheType, uint32_t hubgroupId,
                               uint32_t appId, uint32_t timeStamp);

// 0 when the index is in the cache of the machine that mangledHost names.
// Otherwise an errno-style code: 22 for a host name that does not split or
// whose client is not a safe folder name, 6 (ENXIO) for a machine the site
// does not have, 2 for an index that is not there. reserved and clientName
// (the asking client) select nothing here.
int isIndexInCache(const std::string& mangledHost, uint32_t hubgroupId, uint32_t appId,
                   uint32_t timeStamp, int reserved, const std::string& clientName,
                   int cacheType);

}  // namespace I2
