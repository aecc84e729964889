// A job's holding folder in a sweep path (checked_removal.h), and the
// settling, at the next job's start in that path (its lock held), of what a
// cut-off job left in one. The folder's form is in its name: this
// release's ".collecttot_held_<job>.slots" holds slots (a folder <slot>
// with one entry, its base name) that only the job's record of held files
// (held_files_record.h) says anything of: each entry is settled by it
// (held_entry.h), its bytes read to prove it before its removal or rename
// is finished. Without a record on this machine an entry stays held,
// named, as nothing says where it came from (never guessed from the slot's
// name, which an agent's folder may share); and while the folder's job
// may be live (not ended at the job manager, or its state unreadable) the
// folder may be another machine's pass on a share both reach, so its empty
// slots and the folder stay too. ".collecttot_held_<job>" with a record of
// entries is the same form made by the build before. Without one (its
// record names at most names taken, below) it is the earlier form,
// entries at their paths below the sweep path (one whose name was taken
// kept as "<name>.name-taken"), or the build before's slots whose record
// is gone (the two cannot be told apart); the cut-off job's
// records of backed-up items stay while it does (ended_job_files.h). An
// entry that the cut-off job's records of backed-up items prove to be
// the file on media (file_proof.h), the item of its path or, by its bytes'
// CRC-32, one of its base name, finishes its removal; a log whose restore
// runs (the caller's RestoreCopyNameOf) becomes its restore copy instead,
// or goes back to its name when the copy's name is taken. Anything else
// goes back to its path without replacing, but only below a folder the
// job backed up from: an entry elsewhere (a slot's folder, or any entry of
// a job of which no record is left) and a "<name>.name-taken" entry not
// proven stay (their names may as well be the agent's own); one whose name
// is taken, or that has a "<name>.name-taken" beside it (its name held
// another file since), is renamed so, and never goes back to a name that
// held another file since the cut (it may be a stale copy of what is on
// media): where that mark cannot be made, for whatever reason, it stays
// at its name and its path is kept in the cut-off job's record of held
// files on this machine (held_files_record.h), on disk before the path is
// swept; while a mark lies beside it or that record names it, it is never
// put back, and the mark is tried again at each job. Whatever stays held
// is named at level -1, and the job manager is given a warning on
// the job, at every job in that path. The file backup's walk never lists a
// holding folder's files.
//
// Threads: any; no state, no locks (the caller holds the sweep path's
// lock). Failures: logged; nothing that is not proven to be the file on
// media is deleted. Every call goes through the OS seam.
#pragma once

#include <functional>
#include <set>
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

// Asked of the file at path, held in an earlier-form folder and proven to
// be the file on media, before its removal is finished: copyName, the name
// in its folder of the restore copy it becomes while a restore of its
// database runs ("" when it is no log or none runs). A failed look is an
// error; the file then goes back to its name.
using RestoreCopyNameOf =
    std::function<CZuError(const std::string& path, std::string& copyName)>;

// What settling a sweep path's holding folders left.
struct HoldingSettled {
  // Whether the path was settled: its holding folders listed and opened,
  // each listed whole, every record that settles one read (its record of
  // held files, the cut-off job's records of backed-up items) and every
  // name taken whose entry could not be marked recorded. Only then is the
  // path swept at this job (one not settled is left as one out of reach),
  // and only then may ended jobs' records of it go (ended_job_files.h).
  bool settled = true;
  // The cut-off jobs whose earlier-form folder stays in the path (entries
  // left held): their records of backed-up items are what settles it at a
  // later job.
  std::set<long long> earlierLeft;
};

// Settles every entry of every holding folder in sweep (see above), for job
// jobId; restoreCopyMade, when given, hears of each restore copy made, and
// restoreCopyNameOf, when given, is asked of each proven entry of the
// earlier form.
HoldingSettled RestoreHeldFiles(const SweepFolder& sweep, long long jobId,
                                const RestoreCopyMade& restoreCopyMade = {},
                                const RestoreCopyNameOf& restoreCopyNameOf = {});

}  // namespace I2
