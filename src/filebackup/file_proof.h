// The proof that a file open in hand is the file a backup recorded: the
// device, size and modification time its backup read, and either the same
// inode number (with the same status-change time while the file lies where
// it was read) or, where those moved, the bytes' CRC-32 recorded at the
// backup, read through the very descriptor, whose status must not move
// during the read (its inode number aside; where times are made up, its
// size and modification time: a file written while it is read is not
// proven this time, and a later job looks at it again). A share may give a file a new
// inode number when it is renamed, written back or looked up again, even
// one open file from one fstat to the next (FUSE mounts of object stores,
// CIFS without server inode numbers), and the deferred unlink of a name
// still open moves a file's status-change time (FUSE's ".fuse_hidden", the
// NFS client's ".nfs" names): the bytes prove it there. Where the file
// system makes both up (share_identity.h) they prove nothing: only the
// bytes do, and without a recorded CRC-32 nothing is proven. Elsewhere,
// without a recorded CRC-32 only the inode number and the times do.
//
// Threads: any; no state. Failures: CZuError (a failed fstat or read, or
// the job told to quit during a read, looked at every chunk); a file that
// is not proven is no failure. Every call goes through the OS seam.
#pragma once

#include <sys/stat.h>

#include <string>

#include "filebackup/backed_up_items.h"
#include "filebackup/sweep_folder.h"
#include "foundation/error.h"
#include "runtime/quit_flag_checker.h"

namespace I2 {

enum class ProofMoment {
  kInPlace,  // at the name the backup read it from, before anything moved it
  kMoved,    // after this job's own move, which set its status-change time
};

// What a proof asks.
struct ProofAsk {
  ProofMoment moment = ProofMoment::kInPlace;
  // The bytes' CRC-32 even where the inode number proves it (a road that
  // wants the strongest proof); without a recorded CRC-32 the inode number
  // and the times alone decide then.
  bool readBytes = false;
  // The file system makes up status-change times and inode numbers: only
  // the bytes prove.
  bool madeUp = false;
  // In place before a move whose settling reads the bytes (madeUp or
  // readBytes): what the bytes would decide is taken as proven for now, so
  // that a file is read once.
  bool bytesLater = false;
  // The job's quit check, looked at every chunk read (null: none).
  const Utils::QuitFlagChecker_t* quit = nullptr;
};

// The ask for a file of sweep (its file system's answer found for jobId).
ProofAsk AskIn(const SweepFolder& sweep, long long jobId, ProofMoment moment,
               bool readBytes = false);

// What a proof found: proven, or what differs from the record, said as a
// clause for a line ("its size differs", "its bytes differ", ...).
inline constexpr char kBytesDiffer[] = "its bytes differ";
inline constexpr char kWrittenWhileRead[] = "it was written while it was read";
struct ProofResult {
  bool proven = false;
  std::string differs;
};

// Whether fd (whose fstat is status) is item's file.
[[nodiscard]] CZuError ProveRecordedFile(int fd, const struct stat& status,
                                         const BackedUpItem& item, const ProofAsk& ask,
                                         ProofResult& result);

// The same of name below dirFd, opened without following a link (a link
// there is not proven) and closed again before the call returns; gone, when
// given, says that nothing is at the name (no failure then).
[[nodiscard]] CZuError ProveRecordedFileAt(int dirFd, const std::string& name,
                                           const BackedUpItem& item, const ProofAsk& ask,
                                           ProofResult& result, bool* gone = nullptr);

// The item of the regular file at relative below sweep as it is now (for
// a file a job removes that its backup did not read whole, such as an
// agent's metadata file): its identity and its bytes' CRC-32, read through
// a descriptor opened without following a link; a file written while it is
// read gets no CRC-32, and so is not proven where only the bytes prove. A
// link or anything but a regular file is an error (ELOOP, EINVAL).
[[nodiscard]] CZuError ReadItemAt(const SweepFolder& sweep, const std::string& relative,
                                  BackedUpItem& item);

}  // namespace I2
