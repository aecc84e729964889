// What becomes of an entry of a holding folder (checked_removal.h), for the
// pass that moved it there and for the next job that finds it left by a
// cut-off one (holding_folders.h): while it is the recorded file (proven on
// a descriptor of it, file_proof.h) its removal, or its rename to its new
// name, is finished; anything else goes back to its name without replacing,
// and stays held, named at level -1 with the job manager's warning on the
// job, when that name is taken too. Also the few steps both share: a path
// split below the sweep path and its folder reached without a link.
//
// Threads: any; no state. Failures: CZuError results; every call goes
// through the OS seam.
#pragma once

#include <fcntl.h>

#include <string>
#include <vector>

#include "filebackup/checked_removal.h"
#include "filebackup/held_files_record.h"
#include "filebackup/sweep_folder.h"
#include "foundation/confined_path.h"

namespace I2 {

// How the checked removal opens a folder: never through a link.
inline constexpr int kHeldFolderOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The folders of relative (a path below the sweep path) and its name;
// false when it is not a plain relative path.
bool SplitRelative(const std::string& relative, std::vector<std::string>& folders,
                   std::string& name);

// The folder of the file at relative (split into folders) below the sweep
// folder, reached from its descriptor one component at a time without a
// link.
[[nodiscard]] CZuError OpenFileFolder(const SweepFolder& sweep, const std::string& relative,
                                      const std::vector<std::string>& folders,
                                      FXConfinedPath::Fd& fd);

// Settles name, held in slotFd, which came from name in folderFd (-1 when
// that folder is gone: nothing can go back). readBytes asks for the bytes'
// proof whatever the inode number says (the entry of a cut-off job, a file
// that holds again its backup's bytes); where the file system makes the
// numbers up it is asked anyway. kDone (after: the renamed file's identity
// under its new name), kChanged (put back; a failed look at it, or a failed
// removal or rename of the recorded file, returned; why, when given, says
// what differs), kNameTaken (put back: the new name was taken by the
// rename), or kHeld.
[[nodiscard]] CZuError SettleHeldEntry(const SweepFolder& sweep, long long jobId, int slotFd,
                                       int folderFd, const std::string& name,
                                       const HeldEntry& entry, bool readBytes,
                                       CheckedOutcome& outcome, BackedUpFileIdentity& after,
                                       std::string* why = nullptr);

// Names an entry that stays in a holding folder: a level -1 line, and the
// job manager's warning on the job.
void NameHeld(long long jobId, const std::string& path, const std::string& held,
              const std::string& why);

}  // namespace I2
