// The loose files a backup job leaves in its machine's remote file cache:
// <cache>/RemoteFileCache/<installation id>/<database>/<job id>/, as the
// database collection and the remote-file-cache server read it. Each file
// is written under a temporary name and renamed into place; its bytes are
// a function of (job, database, index). No state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/error.h"

namespace simbackup {

// The job's folder of database in this machine's remote file cache.
CZuError RemoteCacheJobFolder(uint64_t jobId, const std::string& database, std::string& folder);
// Writes count files "loose_<n>.dat" of bytes each into that folder.
CZuError WriteRemoteCacheFiles(uint64_t jobId, const std::string& database, int count,
                               size_t bytes);

}  // namespace simbackup
