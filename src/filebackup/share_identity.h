// Whether the file system of a sweep path keeps a file's status-change time
// and inode number as its own, so that they prove a file (file_proof.h). A
// FUSE mount does not: it caches attributes for about a second, and sshfs
// and object-store mounts make them up (the status-change time is the
// modification time, one inode number per path, or another one after a
// write-back). Elsewhere a probe answers: a file made in the folder, its
// modification time put back a day, then renamed: a status-change time
// that follows the modification time, or an inode number that changes with
// the rename, says they are made up. The probe's names are hidden
// ".collecttot_probe_*.part" temporaries, which the next job's start
// removes where a crash left them. Where they are made up, only the bytes'
// CRC-32 recorded at the backup proves a file, which reads every removed
// file once more; where inode numbers are kept all the same, a held entry
// whose backup recorded no CRC-32 (an earlier release's) is proven by its
// number (file_proof.h).
//
// Threads: any; the answer is kept on the SweepFolder (found once per sweep
// path and job; two threads asking at once may both probe). Failures: a
// probe that cannot be made counts as made up. Every call goes through the
// OS seam.
#pragma once

#include "filebackup/sweep_folder.h"

namespace I2 {

// Whether only the bytes prove a file in sweep; the first ask of a job
// probes and says a "made up" answer at level 1.
bool IdentityMadeUp(const SweepFolder& sweep, long long jobId);

// Whether sweep's file system keeps a file's inode number (where it makes
// times up: a renamed probe kept its number, and another file got another
// one, as a FUSE mount passing its backing file system's numbers on does).
bool NumbersKept(const SweepFolder& sweep, long long jobId);

}  // namespace I2
