// The site's media as a store history uses it: folders of a live-update
// database archived into a closed archive file that the central server
// lists for the database's live logs, so that the restore of missing
// folders brings them back. Only folders in this machine's index cache can
// go to media (and come back). Calls the process's site; one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace transactions_test {

// Whether path lies in this machine's index cache.
bool InIndexCache(const std::string& path);

// Archives the file of each folder of dbDir named and lists the archive file
// for (bs, db). False when a step fails (nothing is listed then).
bool PutOnMedia(const std::string& bs, const std::string& db, const std::string& dbDir,
                const std::vector<int64_t>& folders);

}  // namespace transactions_test
