// The walkers given to CZuDirectory::Walk by the live-log scans. Each
// collects the full paths of the real directories directly in the walked
// directory (depth 0); hidden names (temporaries) and symbolic links are
// never collected. Pure; any thread.
#pragma once

#include <string>
#include <vector>

#include "foundation/directory.h"

namespace I2::Utils {

// The folders of a live-logs directory: backup-set folders under the root,
// transaction folders under a database folder.
void IdxLogDirWalker(const CZuDirectory::WalkEntry& entry, std::vector<std::string>& found);
// The database folders under one backup-set folder: only names that are safe
// path names.
void IdxDbDirWalker(const CZuDirectory::WalkEntry& entry, std::vector<std::string>& found);

}  // namespace I2::Utils
