// lm-site's commands for the central server's answers that the index-cache
// cleanup asks for:
//
//   archive-index DIR --backupset B (--disabled | --enabled)
//   checkpoint DIR --key K --time SECONDS   (a checkpoint-details entry;
//        an index's checkpoint is keyed "IdxCheckPoint_<backup set>:<db>")
//
// Run on the program's one thread; error 22 for a bad command line.
#pragma once

#include "command_args.h"
#include "foundation/error.h"

namespace lmsite {

CZuError SetArchiveIndex(const Words& words);
CZuError SetCheckpointDetail(const Words& words);

}  // namespace lmsite
