// The removal (or renaming) of a file of a sweep path that a job backed up,
// made so that the file removed is the file checked. Everything is relative
// to the sweep path's folder as the job's scan opened it (sweep_folder.h),
// never through the path: the file's folder is reached from that descriptor
// one component at a time without a link, the file itself opened with
// O_NOFOLLOW and its identity checked on that descriptor. The job then makes
// a slot for it in its holding folder .collecttot_held_<job id> (a folder
// <slot> of its own, made just now, on the same file system), writes in its
// record of held files (held_files_record.h) where the entry comes from and
// what is to become of it, and only then renames the entry into the slot
// (renameat2, RENAME_NOREPLACE). What was moved is opened and looked at
// again: only when it is the inode checked, with the recorded size and
// modification time, is it unlinked (or renamed on to its new name without
// replacing). Anything else goes back to its name without replacing; when
// that name was taken meanwhile it stays held, never deleted. The slot and
// the holding folder go once empty.
//
// What is not seen: an in-place rewrite between the check and the move that
// keeps the size and the modification time. The status-change time would
// show it (the check compares it), but the move itself sets that time, so
// after the move it cannot tell. It is accepted: the window is one fstat to
// one rename, an ordinary writer moves the modification time, and only a
// writer that puts it back on purpose inside that window goes unseen.
//
// Where the file system refuses rename flags (the NFS client and many FUSE
// file systems answer EINVAL), said once per sweep path and job at level 1,
// every move keeps its guarantee without them: into the slot by a plain
// rename (the slot was made just now and holds nothing), back or on to a new
// name by linkat, which never replaces, then unlinkat of the held name; a
// held folder, which cannot be linked, by a rename once its name is seen
// free.
//
// A cut-off job may leave a holding folder: RestoreHeldFiles, at the next
// job's start in that sweep path (its lock held), settles each entry by the
// cut-off job's record: an entry that is the file recorded (its bytes are on
// closed media: the records of backed-up items are written only then)
// finishes its removal, or its rename to its restore copy; anything else
// goes back to the name the record gives, without replacing. Whatever stays
// held is named at level -1, and the job manager is given a warning on the
// job, at every job in that path. A holding folder of the earlier form (no
// record; entries at their paths below it) goes back by those paths, but an
// entry named "<name>.name-taken", whose name before is not known, stays.
// The file backup's walk never lists a holding folder's files. While the
// site registry's [Testing] HoldHeldFiles is "1" a file just moved into its
// slot waits there (a level-0 line says so), so that a test can cut the job.
//
// Threads: any; no state, no locks (the caller holds the sweep path's lock,
// so one job at a time uses a holding folder). Failures: CZuError results;
// after any failure the file is on disk, at its name or in the holding
// folder. Every call goes through the OS seam.
#pragma once

#include <functional>
#include <string>

#include "backup/archive.h"
#include "filebackup/sweep_folder.h"
#include "foundation/error.h"

namespace I2 {

enum class CheckedOutcome {
  kDone,     // removed, or renamed to its new name
  kChanged,  // not the recorded file (or not a regular one): left at its name
  kGone,     // nothing at the name
  kHeld,     // not the recorded file, its name taken since (or it could not be
             // settled): in the holding folder, named at level -1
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

// A restore copy made while settling a cut-off job's holding folder: its
// path and its identity once renamed.
using RestoreCopyMade =
    std::function<void(const std::string& path, const BackedUpFileIdentity& identity)>;

// Settles every entry of every holding folder in sweep (see above), for job
// jobId; restoreCopyMade, when given, hears of each restore copy made.
// Logged; nothing that is not the recorded file is deleted.
void RestoreHeldFiles(const SweepFolder& sweep, long long jobId,
                      const RestoreCopyMade& restoreCopyMade = {});

}  // namespace I2
