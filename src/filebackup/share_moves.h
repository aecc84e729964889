// The moves of the checked removal (checked_removal.h) within one sweep
// path, none of which replaces a name, on whatever the path's file system
// offers: renameat2 with RENAME_NOREPLACE where it takes the flag; where it
// refuses it (the NFS client and many FUSE file systems answer EINVAL),
// linkat, which never replaces, then unlinkat of the old name; where hard
// links are refused too, and for a folder, which cannot be linked, a plain
// renameat once the new name is seen free. Each refusal is said once per
// sweep path and job at level 1, and the refused call is not tried again
// in the job. Whether links are refused is found by the path's probe
// (share_identity.h: object-store mounts answer EIO to every link), or
// from a link answering that the file system does not support it; any
// other failure of a link (no space, one file's EPERM, a transient EIO)
// fails that move alone.
//
// What the last road does not see: a file put at the new name in the
// instant between the look and the rename is replaced. It is the only road
// such a file system leaves; a move into a slot the job has just made
// cannot meet it, and a move back or on to a restore copy meets it only
// when the agent writes that very name in that instant.
//
// Threads: any; no state of their own (the refusals are noted on the
// SweepFolder). Failures: -1 with errno, as the calls they make; every call
// goes through the OS seam.
#pragma once

#include <string>

#include "filebackup/sweep_folder.h"

namespace I2 {

// Whether a call answered code because the file system refuses it.
bool FileSystemRefused(int code);

// Notes that sweep's file system refuses hard links (a link answered code),
// said once per sweep path and job at level 1.
void NoteLinksRefused(const SweepFolder& sweep, long long jobId, int code);

// Moves from (below fromFd) to to (below toFd) without replacing: -1 and
// EEXIST when to is taken. A to that already is from (a cut-off link and
// unlink) only loses from.
int MoveWithoutReplacing(const SweepFolder& sweep, long long jobId, int fromFd,
                         const std::string& from, int toFd, const std::string& to);

// Moves from (below fromFd) into toFd, a folder the job made just now that
// holds nothing, as to: with RENAME_NOREPLACE, or a plain rename where the
// flag is refused (a link and an unlink would not do: the name could be
// the agent's new file by the unlink).
int MoveIntoFreshFolder(const SweepFolder& sweep, long long jobId, int fromFd,
                        const std::string& from, int toFd, const std::string& to);

}  // namespace I2
