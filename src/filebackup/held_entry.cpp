#include "filebackup/held_entry.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "filebackup/file_proof.h"
#include "filebackup/job_log.h"
#include "filebackup/share_moves.h"
#include "foundation/os.h"
#include "jobclient/pending_causes.h"

namespace I2 {
namespace {

// The job manager's cause for an entry that stays in a holding folder: the
// job completes, with this warning.
constexpr unsigned int kHeldFileCause = 0x0E0000D1;
constexpr int kMessageType = 300;

using Fd = FXConfinedPath::Fd;

// Finishes a proven entry: removed, or renamed to its new name when that is
// seen free (after: its identity there).
CZuError Finish(const SweepFolder& sweep, long long jobId, int slotFd, int folderFd,
                const std::string& name, const HeldEntry& entry, BackedUpFileIdentity& after) {
  const std::string& path = entry.item.path;
  FXOs& os = FXOs::Get();
  if (entry.newName.empty()) {
    if (os.Unlinkat(slotFd, name.c_str(), 0) == 0) return CZuError::Success();
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to remove [%s]", path.c_str());
  }
  if (folderFd < 0 ||
      MoveWithoutReplacing(sweep, jobId, slotFd, name, folderFd, entry.newName) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, folderFd < 0 ? ENOENT : errno,
                                   "Failed to rename [%s] to [%s]", path.c_str(),
                                   entry.newName.c_str());
  struct stat status {};
  if (os.Fstatat(folderFd, entry.newName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to stat [%s]", entry.newName.c_str());
  after = IdentityOfStatus(status);
  return CZuError::Success();
}

}  // namespace

bool SplitRelative(const std::string& relative, std::vector<std::string>& folders,
                   std::string& name) {
  folders.clear();
  std::string rest = relative;
  for (size_t slash; (slash = rest.find('/')) != std::string::npos; rest.erase(0, slash + 1)) {
    const std::string part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    folders.push_back(part);
  }
  name = rest;
  return !name.empty() && name != "." && name != "..";
}

CZuError OpenFileFolder(const SweepFolder& sweep, const std::string& relative,
                        const std::vector<std::string>& folders, Fd& fd) {
  if (!folders.empty())
    return FXConfinedPath::OpenBelow(sweep.Descriptor(), sweep.Path(),
                                     relative.substr(0, relative.rfind('/')), kHeldFolderOpen, 0, fd);
  fd = Fd(FXOs::Get().Openat(sweep.Descriptor(), ".", kHeldFolderOpen, 0));
  if (fd.Get() < 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to open [%s]", sweep.Path().c_str());
  return CZuError::Success();
}

CZuError SettleHeldEntry(const SweepFolder& sweep, long long jobId, int slotFd, int folderFd,
                         const std::string& name, const HeldEntry& entry, bool readBytes,
                         CheckedOutcome& outcome, BackedUpFileIdentity& after, std::string* why) {
  const std::string& path = entry.item.path;
  // Proven on a descriptor that is closed again before anything moves the
  // file: a name unlinked while open is removed only at its close on some
  // shares, which would move the times of the file it names afterwards. A
  // look that fails proves nothing: the file goes back, the error said.
  ProofResult proof;
  CZuError failed = ProveRecordedFileAt(
      slotFd, name, entry.item, AskIn(sweep, jobId, ProofMoment::kMoved, readBytes), proof);
  if (failed.IsError()) failed.Push(FX_HERE, "Failed to look at the held [%s]", path.c_str());
  bool nameTaken = false;
  if (proof.proven) {
    failed = Finish(sweep, jobId, slotFd, folderFd, name, entry, after);
    if (!failed.IsError()) {
      outcome = CheckedOutcome::kDone;
      return CZuError::Success();
    }
    // The new name taken after it was seen free: a name taken, not a change.
    nameTaken = !entry.newName.empty() && FXErrorUtil::GetErrNo(failed) == EEXIST;
  } else if (why != nullptr) {
    *why = proof.differs;
  }
  if (folderFd < 0) {
    outcome = CheckedOutcome::kHeld;
    return failed.IsError()
               ? failed.Push(FX_HERE, "The folder of [%s] is gone", path.c_str())
               : FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "The folder of [%s] is gone", path.c_str());
  }
  if (MoveWithoutReplacing(sweep, jobId, slotFd, name, folderFd, name) == 0) {
    outcome = nameTaken ? CheckedOutcome::kNameTaken : CheckedOutcome::kChanged;
    return nameTaken ? CZuError::Success() : failed;
  }
  if (errno != EEXIST)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to put [%s] back from the holding folder",
                                   path.c_str());
  outcome = CheckedOutcome::kHeld;
  return failed;
}

void NameHeld(long long jobId, const std::string& path, const std::string& held,
              const std::string& why) {
  FB_LOG(-1, jobId, "[%s] stays in the holding folder as [%s]: %s", path.c_str(), held.c_str(),
         why.c_str());
  (void)Utils::StrParamsSetPendingCause(jobId, kMessageType, kHeldFileCause, {path, held});
}

}  // namespace I2
