// The removal (or renaming) of a file of a sweep path that a job backed up,
// made so that the file removed is the file checked. Everything is relative
// to the sweep path's folder as the job's scan opened it (sweep_folder.h),
// never through the path: the file's folder is reached from that descriptor
// one component at a time without a link, the file itself opened with
// O_NOFOLLOW and its identity checked on that descriptor; the entry is then
// renamed (renameat2, RENAME_NOREPLACE) into the job's holding folder
// .collecttot_held_<job id>, made in that folder, on the same file system,
// and what was moved is opened and looked at again: only when it is the
// inode checked, with the recorded size and modification time, is it
// unlinked (or renamed on to its new name). Anything else is renamed back to
// its name without replacing; when that name was taken meanwhile it stays in
// the holding folder as "<name>.name-taken" with a level 1 line, never
// deleted. The holding folder goes once empty.
//
// Where the file system refuses rename flags (the NFS client and many FUSE
// file systems answer EINVAL), said once per sweep path and job at level 1,
// every move keeps its guarantee without them: into the holding folder by a
// plain rename to a name seen free there (only the job writes in it), back
// or on to a new name by linkat, which never replaces, then unlinkat of the
// held name.
//
// A cut-off job may leave a holding folder: RestoreHeldFiles, at the next
// job's start in that sweep path (its lock held), puts back what is there in
// the same way. The file backup's walk never lists a holding folder's files.
//
// Threads: any; no state, no locks (the caller holds the sweep path's lock,
// so one job at a time uses a holding folder). Failures: CZuError results;
// after any failure the file is on disk, at its name or in the holding
// folder. Every call goes through the OS seam.
#pragma once

#include <string>

#include "backup/archive.h"
#include "filebackup/sweep_folder.h"
#include "foundation/error.h"

namespace I2 {

enum class CheckedOutcome {
  kDone,     // removed, or renamed to its new name
  kChanged,  // not the recorded file (or not a regular one): left at its name
  kGone,     // nothing at the name
  kHeld,     // not the recorded file, its name taken since: in the holding folder
};

// The holding folder's name for jobId, and whether name is any job's.
std::string HoldingFolderName(long long jobId);
bool IsHoldingFolderName(const std::string& name);

// Removes path (strictly below sweep's path, reached from its descriptor
// without a link) while it is the file identity names.
[[nodiscard]] CZuError RemoveCheckedFile(const SweepFolder& sweep, const std::string& path,
                                         const BackedUpFileIdentity& identity, long long jobId,
                                         CheckedOutcome& outcome);

// Renames path to newName (a plain name in the same folder, not replaced
// when it exists: the file then stays at path, kChanged) while path is the
// file identity names; after is the renamed file's identity taken once it
// has its new name (a rename moves its status-change time).
[[nodiscard]] CZuError RenameCheckedFile(const SweepFolder& sweep, const std::string& path,
                                         const std::string& newName,
                                         const BackedUpFileIdentity& identity, long long jobId,
                                         CheckedOutcome& outcome, BackedUpFileIdentity& after);

// Puts back, without replacing, every entry of every holding folder in
// sweep; an entry whose name is taken stays there with a level 1 line.
// Logged; nothing is deleted.
void RestoreHeldFiles(const SweepFolder& sweep, long long jobId);

}  // namespace I2
