// IndexRemoteCacheClient: the remote-file-cache client as the archive-index
// job uses it: Initialize opens the cache at the remote-file-cache server
// (server type 101). Ownership, threads and failures are the base's
// (indexclient/remote_file_cache_client.h).
#pragma once

#include <cstdint>
#include <string>

#include "indexclient/remote_file_cache_client.h"

namespace I2 {

class IndexRemoteCacheClient : public TxRemoteFileCacheClient {
 public:
  static constexpr int kServerType = 101;

  IndexRemoteCacheClient() = default;
  ~IndexRemoteCacheClient() override = default;

  [[nodiscard]] CZuError Initialize(std::string hostName, std::string database,
                                    unsigned int installationId, unsigned long jobId,
                                    Indexing::RFCOpenMode openMode,
                                    Indexing::RFCInitParams& params) {
    return TxRemoteFileCacheClient::Initialize(hostName, database, installationId, jobId,
                                               kServerType, openMode, params);
  }
};

}  // namespace I2
