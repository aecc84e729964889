// The invariants of the roads that back up and remove what agents leave on
// storage mount paths (file backups, log sweeps), checked once the roads
// have finished and the peers have stopped. Read only; any thread.
#pragma once

#include <string>
#include <vector>

#include "file_ledger.h"
#include "invariants.h"
#include "site_db.h"

namespace chaos {

// Every dump or log a ledger recorded that is gone from disk is an item of
// a closed archive file (files, from site.db) with the size and CRC-32
// recorded; a ledger that could not list or read is a breach too.
Verdict NothingRemovedThatIsNotOnMedia(const std::vector<const FileLedger*>& ledgers,
                                       const std::vector<ArchiveFileRecord>& files);

}  // namespace chaos
