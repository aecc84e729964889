// The proof that a file open in hand is the file a backup recorded: the
// device, size and modification time its backup read, and either the same
// inode number (with the same status-change time while the file lies where
// it was read) or, where those moved, the bytes' CRC-32 recorded at the
// backup, read through the very descriptor, whose status must not move
// during the read (its inode number aside). A share may give a file a new
// inode number when it is renamed or looked up again, even one open file
// from one fstat to the next (FUSE mounts of object stores, CIFS without
// server inode numbers), and the deferred unlink of a name still open
// moves a file's status-change time (FUSE's ".fuse_hidden", the NFS
// client's ".nfs" names): the bytes prove it there. Without a recorded
// CRC-32 only the inode number and the times do.
//
// Threads: any; no state. Failures: CZuError (a failed fstat or read); a
// file that is not proven is no failure. Every call goes through the OS seam.
#pragma once

#include <sys/stat.h>

#include <string>

#include "filebackup/backed_up_items.h"
#include "foundation/error.h"

namespace I2 {

enum class ProofMoment {
  kInPlace,  // at the name the backup read it from, before anything moved it
  kMoved,    // after this job's own move, which set its status-change time
};

// Whether fd (whose fstat is status) is item's file. readBytes asks for the
// bytes' CRC-32 even where the inode number proves it (a rare road that
// wants the strongest proof); without a recorded CRC-32 the inode number
// and the times alone decide.
[[nodiscard]] CZuError ProveRecordedFile(int fd, const struct stat& status, const BackedUpItem& item,
                                         ProofMoment moment, bool readBytes, bool& proven);

// The same of name below dirFd, opened without following a link (a link
// there is not proven) and closed again before the call returns; gone, when
// given, says that nothing is at the name (no failure then).
[[nodiscard]] CZuError ProveRecordedFileAt(int dirFd, const std::string& name,
                                           const BackedUpItem& item, ProofMoment moment,
                                           bool readBytes, bool& proven, bool* gone = nullptr);

}  // namespace I2
