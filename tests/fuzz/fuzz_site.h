// A fuzz target's site: the process plays machine "client1" of a site kept
// in the target's private folder (private_folder.h), with an index cache
// and a media folder, and backs collect files up into archive files of it
// as the archive job (items of the index cache) and the file backup job
// (items of the collect file's folder, the sweep path) do.
// Ownership: one site per process (function-local static). Threads: the
// fuzzing thread only. Failures of the set-up end the process through
// lmfuzz::Broken; what a backup refuses is its result.
#pragma once

#include <cstdint>
#include <string>

namespace lmfuzz {

struct FuzzSite {
  std::string root;   // the private folder
  std::string cache;  // the machine's index cache
  std::string client;
};

// The site of this process, made at the first call in the private folder
// of target.
const FuzzSite& SiteOf(const char* target);

// What a collect file's backup gave: DoBackup's result and the archive
// file it wrote into (0 when none could be allocated).
struct CollectBackup {
  int result = -1;
  uint64_t afileId = 0;
};

// Backs collectFile up from offset into a new archive file of job 4711,
// as the file backup job (sweep) or the archive job does, and closes the
// archive file when the backup succeeded.
CollectBackup BackUpCollectFile(const std::string& collectFile, bool sweep, long offset);

// Breaks unless the archive file is "closed" with every item a file
// inside folder (a path relative to the cache, or a swept item's full
// path) whose bytes match its row, or "failed" with no media file left.
void CheckBackedUpInside(const FuzzSite& site, const CollectBackup& backup,
                         const std::string& folder);

}  // namespace lmfuzz
