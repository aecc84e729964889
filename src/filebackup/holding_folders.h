// A job's holding folder in a sweep path (checked_removal.h), and the
// settling, at the next job's start in that path (its lock held), of what a
// cut-off job left in one. The folder's form is in its name: this
// release's ".collecttot_held_<job>.slots" holds slots (a folder <slot>
// with one entry, its base name) that only the job's record of held files
// (held_files_record.h) says anything of: each entry is settled by it
// (held_entry.h), its bytes read to prove it before its removal or rename
// is finished; without a record an entry stays held, named, as nothing
// says where it came from (never guessed from the slot's name, which an
// agent's folder may share). ".collecttot_held_<job>" with a record is the
// same form made by the build before. Without a record it is the earlier
// form, entries at their paths below the sweep path (one whose name was
// taken kept as "<name>.name-taken"): an entry that the cut-off job's
// records of backed-up items prove to be the file on media (file_proof.h)
// finishes its removal; anything else goes back to its path without
// replacing, but a "<name>.name-taken" entry not proven stays (its name
// may as well be the agent's own). Whatever stays held is named at level
// -1, and the job manager is given a warning on the job, at every job in
// that path. The file backup's walk never lists a holding folder's files.
//
// Threads: any; no state, no locks (the caller holds the sweep path's
// lock). Failures: logged; nothing that is not proven to be the file on
// media is deleted. Every call goes through the OS seam.
#pragma once

#include <functional>
#include <string>

#include "filebackup/backed_up_items.h"
#include "filebackup/sweep_folder.h"

namespace I2 {

// The holding folder's name for jobId, and whether name is any job's.
std::string HoldingFolderName(long long jobId);
bool IsHoldingFolderName(const std::string& name);

// A restore copy made while settling a cut-off job's holding folder: its
// path, its identity once renamed, and its bytes' CRC-32 from the backup.
using RestoreCopyMade = std::function<void(const BackedUpItem& copy)>;

// Settles every entry of every holding folder in sweep (see above), for job
// jobId; restoreCopyMade, when given, hears of each restore copy made.
void RestoreHeldFiles(const SweepFolder& sweep, long long jobId,
                      const RestoreCopyMade& restoreCopyMade = {});

}  // namespace I2
