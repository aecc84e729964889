// The index databases of the simulated index server: each database it
// serves has a folder in this machine's index directory
// (<cache>/IdxDb/<engine>/<backup set>/<database>) holding its properties
// file ".dbInfo" (one Indexing::DbProps in XML, written under a temporary
// name and renamed into place). A checkpoint is recorded in both places the
// cleanup reads: the properties' checkpoint statuses and the central
// server's checkpoint details ("IdxCheckPoint_<backup set>:<database>").
// Run on the program's main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace simidx {

// Writes the properties of each "BACKUPSET:DB" assignment (not "*") that
// has none yet, the database time being now.
CZuError WriteDatabaseProperties(const std::vector<std::string>& assignments,
                                 const std::vector<int>& engines);

// Records a checkpoint of the "BACKUPSET:DB" database at seconds, holding
// the application appGuid (the simulated streams name none: "").
CZuError RecordCheckpoint(const std::string& assignment, int64_t seconds,
                          const std::string& appGuid, const std::vector<int>& engines);

}  // namespace simidx
