// The removal of the very file checked, through the job's holding folder.
// Held entries keep the folders they came from below the holding folder
// (<holding>/<folder below the sweep path>/<name>), so that a cut-off job's
// entries go back where they were.
#include "filebackup/checked_removal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "filebackup/backed_up_items.h"
#include "filebackup/job_log.h"
#include "foundation/confined_path.h"
#include "foundation/os.h"

namespace I2 {
namespace {

constexpr char kHoldingPrefix[] = ".collecttot_held_";
constexpr char kTakenSuffix[] = ".name-taken";
constexpr int kFolderOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kFileOpen = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

using Fd = FXConfinedPath::Fd;

// The folders of relative (a path below the sweep path) and its name;
// false when it is not a plain relative path.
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

// Opens (making it, owner-only, when missing) the folder name below dirFd,
// never through a link.
CZuError OpenOrMakeFolder(int dirFd, const std::string& name, Fd& fd) {
  if (FXOs::Get().Mkdirat(dirFd, name.c_str(), 0700) != 0 && errno != EEXIST)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to make the holding folder [%s]",
                                   name.c_str());
  fd = Fd(FXOs::Get().Openat(dirFd, name.c_str(), kFolderOpen, 0));
  if (fd.Get() < 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to open the holding folder [%s]",
                                   name.c_str());
  return CZuError::Success();
}

// The identity of what name below dirFd is, through a descriptor opened
// without following a link; regular false for anything but a regular file
// (a link among them: ELOOP answers it).
CZuError LookAt(int dirFd, const std::string& name, bool& regular, BackedUpFileIdentity& identity,
                Fd* keep = nullptr) {
  Fd fd(FXOs::Get().Openat(dirFd, name.c_str(), kFileOpen, 0));
  regular = false;
  if (fd.Get() < 0) {
    if (errno == ELOOP) return CZuError::Success();
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to open [%s]", name.c_str());
  }
  struct stat status {};
  if (FXOs::Get().Fstat(fd.Get(), &status) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to stat [%s]", name.c_str());
  regular = S_ISREG(status.st_mode);
  identity = IdentityOfStatus(status);
  if (keep != nullptr) *keep = std::move(fd);
  return CZuError::Success();
}

// Whether moved is the file checked: its inode, with the recorded size and
// modification time (the move itself sets its status-change time).
bool SameMovedFile(const BackedUpFileIdentity& checked, const BackedUpFileIdentity& moved) {
  return moved.device == checked.device && moved.inode == checked.inode &&
         moved.size == checked.size && moved.mtimeSec == checked.mtimeSec &&
         moved.mtimeNsec == checked.mtimeNsec;
}

// Whether a rename flag was refused: the NFS client and many FUSE file
// systems answer any flag so.
bool FlagRefused(int code) { return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP; }

// renameat2 with RENAME_NOREPLACE; where the sweep path's file system
// refused a flag before, no call and EOPNOTSUPP. The first refusal in the
// job is said once, at level 1.
int RenameNoReplace(const SweepFolder& sweep, long long jobId, int fromFd, const std::string& from,
                    int toFd, const std::string& to) {
  if (sweep.RenameFlagsRefused()) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (FXOs::Get().Renameat2(fromFd, from.c_str(), toFd, to.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  const int code = errno;
  if (FlagRefused(code) && sweep.NoteRenameFlagsRefused())
    FB_LOG(1, jobId,
           "The file system of [%s] refuses rename flags (errno %d): files are moved there by a "
           "link and an unlink, or into a folder the job has just made",
           sweep.Path().c_str(), code);
  errno = code;
  return -1;
}

// Whether from (below fromFd) and to (below toFd) name one file.
bool SameEntry(int fromFd, const std::string& from, int toFd, const std::string& to) {
  struct stat a {};
  struct stat b {};
  return FXOs::Get().Fstatat(fromFd, from.c_str(), &a, AT_SYMLINK_NOFOLLOW) == 0 &&
         FXOs::Get().Fstatat(toFd, to.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Moves from (below fromFd, a name only the job moves) to to (below toFd)
// without replacing what is there (-1, EEXIST): renameat2 with
// RENAME_NOREPLACE, or where the flag is refused linkat, which never
// replaces, then unlinkat of from; a folder, which cannot be linked, by
// renameat once to is seen free (rename replaces no file and no folder
// holding anything, so at most an empty folder made in that instant). A
// to that already is from (a cut-off link and unlink) only loses from.
int MoveWithoutReplacing(const SweepFolder& sweep, long long jobId, int fromFd,
                         const std::string& from, int toFd, const std::string& to) {
  FXOs& os = FXOs::Get();
  int rc = RenameNoReplace(sweep, jobId, fromFd, from, toFd, to);
  if (rc != 0 && FlagRefused(errno)) {
    struct stat status {};
    if (os.Fstatat(fromFd, from.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISDIR(status.st_mode)) {
      rc = os.Linkat(fromFd, from.c_str(), toFd, to.c_str(), 0);
      if (rc == 0) return os.Unlinkat(fromFd, from.c_str(), 0);
    } else if (os.Fstatat(toFd, to.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
    } else {
      rc = errno == ENOENT ? os.Renameat(fromFd, from.c_str(), toFd, to.c_str()) : -1;
    }
  }
  if (rc != 0 && errno == EEXIST && SameEntry(fromFd, from, toFd, to))
    return os.Unlinkat(fromFd, from.c_str(), 0);
  return rc;
}

// Moves name from folderFd into the holding folder heldFd, under the same
// name: renameat2 with RENAME_NOREPLACE, or where the flag is refused
// renameat once the name is seen free there (only the job, holding the
// sweep path's lock, writes in its holding folder). A link and an unlink
// would not do: the name could be the agent's new file by the unlink.
int MoveIntoHolding(const SweepFolder& sweep, long long jobId, int folderFd,
                    const std::string& name, int heldFd) {
  if (RenameNoReplace(sweep, jobId, folderFd, name, heldFd, name) == 0) return 0;
  if (!FlagRefused(errno)) return -1;
  struct stat status {};
  if (FXOs::Get().Fstatat(heldFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return FXOs::Get().Renameat(folderFd, name.c_str(), heldFd, name.c_str());
}

// Puts the held entry name (in heldFd) back into folderFd without
// replacing; a name taken keeps it held under a name that says so.
CZuError PutBack(const SweepFolder& sweep, int heldFd, int folderFd, const std::string& name,
                 const std::string& path, long long jobId, CheckedOutcome& outcome) {
  if (MoveWithoutReplacing(sweep, jobId, heldFd, name, folderFd, name) == 0)
    return CZuError::Success();
  if (errno != EEXIST)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to put [%s] back from the holding folder",
                                   path.c_str());
  const std::string taken = name + kTakenSuffix;
  if (MoveWithoutReplacing(sweep, jobId, heldFd, name, heldFd, taken) != 0)
    FB_LOG(1, jobId, "Keeping [%s] in the holding folder: its name was taken meanwhile",
           path.c_str());
  else
    FB_LOG(1, jobId, "Keeping [%s] in the holding folder as [%s]: its name was taken meanwhile",
           path.c_str(), taken.c_str());
  outcome = CheckedOutcome::kHeld;
  return CZuError::Success();
}

// The holding folder of the job, and below it the folders of the file.
struct Holding {
  Fd root;                 // the holding folder
  std::vector<Fd> chain;   // its folders down to the file's, last is held
  int Held() const { return chain.empty() ? root.Get() : chain.back().Get(); }
};

CZuError OpenHolding(int sweepFd, long long jobId, const std::vector<std::string>& folders,
                     Holding& holding) {
  CZuError err = OpenOrMakeFolder(sweepFd, HoldingFolderName(jobId), holding.root);
  if (err.IsError()) return err.Push(FX_HERE);
  for (const std::string& folder : folders) {
    Fd next;
    err = OpenOrMakeFolder(holding.Held(), folder, next);
    if (err.IsError()) return err.Push(FX_HERE);
    holding.chain.push_back(std::move(next));
  }
  return CZuError::Success();
}

// Removes the holding folder's emptied folders, deepest first; a folder
// still holding an entry stays.
void CloseHolding(int sweepFd, long long jobId, const std::vector<std::string>& folders,
                  Holding& holding) {
  for (size_t i = folders.size(); i > 0; --i) {
    holding.chain.pop_back();
    (void)FXOs::Get().Unlinkat(holding.Held(), folders[i - 1].c_str(), AT_REMOVEDIR);
  }
  holding.root.Reset();
  (void)FXOs::Get().Unlinkat(sweepFd, HoldingFolderName(jobId).c_str(), AT_REMOVEDIR);
}

// The common road: checks path, moves it into the holding folder, checks
// what moved and hands it to finish (held folder descriptor, the file's
// folder descriptor, its name, the moved file's descriptor), which unlinks
// or renames it on. Anything not the recorded file goes back.
template <typename Finish>
CZuError CheckedMove(const SweepFolder& sweep, const std::string& path,
                     const BackedUpFileIdentity& identity, long long jobId,
                     CheckedOutcome& outcome, Finish finish) {
  outcome = CheckedOutcome::kChanged;
  std::vector<std::string> folders;
  std::string name;
  const std::string relative = sweep.RelativeOf(path);
  if (relative.empty() || !SplitRelative(relative, folders, name))
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "[%s] does not lie below [%s]", path.c_str(),
                                   sweep.Path().c_str());
  const int sweepFd = sweep.Descriptor();
  Fd folderFd;
  if (folders.empty()) {
    folderFd = Fd(FXOs::Get().Openat(sweepFd, ".", kFolderOpen, 0));
    if (folderFd.Get() < 0)
      return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to open [%s]", sweep.Path().c_str());
  } else {
    CZuError err = FXConfinedPath::OpenBelow(sweepFd, sweep.Path(),
                                             relative.substr(0, relative.rfind('/')), kFolderOpen,
                                             0, folderFd);
    if (err.IsError()) {
      if (FXErrorUtil::GetErrNo(err) == ENOENT) {
        outcome = CheckedOutcome::kGone;
        return CZuError::Success();
      }
      return err.Push(FX_HERE, "Not touching [%s]", path.c_str());
    }
  }
  bool regular = false;
  BackedUpFileIdentity checked;
  CZuError err = LookAt(folderFd.Get(), name, regular, checked);
  if (err.IsError()) {
    if (FXErrorUtil::GetErrNo(err) == ENOENT) {
      outcome = CheckedOutcome::kGone;
      return CZuError::Success();
    }
    return err.Push(FX_HERE, "Failed to check [%s]", path.c_str());
  }
  if (!regular || !(checked == identity)) return CZuError::Success();

  Holding holding;
  err = OpenHolding(sweepFd, jobId, folders, holding);
  if (err.IsError()) {
    CloseHolding(sweepFd, jobId,
                 std::vector<std::string>(folders.begin(), folders.begin() + holding.chain.size()),
                 holding);
    return err.Push(FX_HERE, "Not touching [%s]", path.c_str());
  }
  if (MoveIntoHolding(sweep, jobId, folderFd.Get(), name, holding.Held()) != 0) {
    const int code = errno;
    CloseHolding(sweepFd, jobId, folders, holding);
    if (code == ENOENT) {
      outcome = CheckedOutcome::kGone;
      return CZuError::Success();
    }
    return FXErrorUtil::ErrorErrNo(FX_HERE, code, "Failed to move [%s] into the holding folder",
                                   path.c_str());
  }
  Fd movedFd;
  BackedUpFileIdentity moved;
  err = LookAt(holding.Held(), name, regular, moved, &movedFd);
  if (!err.IsError() && regular && SameMovedFile(checked, moved)) {
    err = finish(holding.Held(), folderFd.Get(), name, movedFd.Get());
    if (!err.IsError()) outcome = CheckedOutcome::kDone;
  }
  if (outcome != CheckedOutcome::kDone) {
    const CZuError back = PutBack(sweep, holding.Held(), folderFd.Get(), name, path, jobId, outcome);
    if (back.IsError()) err = back;
  }
  CloseHolding(sweepFd, jobId, folders, holding);
  if (err.IsError()) return err.Push(FX_HERE, "[%s] stays", path.c_str());
  return CZuError::Success();
}

// Puts back every entry below heldFd (the holding folder's folder for
// relative, "" at its top) into the same folder below the sweep folder.
void RestoreBelow(const SweepFolder& sweep, int heldFd, const std::string& heldPath,
                  const std::string& relative, long long jobId) {
  std::vector<std::string> names;
  CZuError err = ListFolderAt(heldFd, heldPath, names);
  if (err.IsError()) {
    FB_LOG(-1, jobId, "Cannot look into the holding folder [%s]: %s", heldPath.c_str(),
           err.AsString().c_str());
    return;
  }
  Fd target;
  if (relative.empty())
    target = Fd(FXOs::Get().Openat(sweep.Descriptor(), ".", kFolderOpen, 0));
  else
    (void)FXConfinedPath::OpenBelow(sweep.Descriptor(), sweep.Path(), relative, kFolderOpen, 0,
                                    target);
  for (const std::string& name : names) {
    struct stat status {};
    if (FXOs::Get().Fstatat(heldFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      Fd sub(FXOs::Get().Openat(heldFd, name.c_str(), kFolderOpen, 0));
      if (sub.Get() < 0) continue;
      RestoreBelow(sweep, sub.Get(), heldPath + "/" + name,
                   relative.empty() ? name : relative + "/" + name, jobId);
      sub.Reset();
      (void)FXOs::Get().Unlinkat(heldFd, name.c_str(), AT_REMOVEDIR);
      continue;
    }
    // An entry kept as "<name>.name-taken" goes back under its own name.
    const size_t suffix = sizeof kTakenSuffix - 1;
    const std::string original =
        name.size() > suffix && name.compare(name.size() - suffix, suffix, kTakenSuffix) == 0
            ? name.substr(0, name.size() - suffix)
            : name;
    const std::string path = sweep.PathOf((relative.empty() ? "" : relative + "/") + original);
    if (target.Get() < 0 ||
        MoveWithoutReplacing(sweep, jobId, heldFd, name, target.Get(), original) != 0) {
      FB_LOG(1, jobId, "Keeping [%s/%s] in the holding folder: it cannot go back to [%s]",
             heldPath.c_str(), name.c_str(), path.c_str());
      continue;
    }
    FB_LOG(0, jobId, "Put [%s] back from the holding folder of a cut-off job", path.c_str());
  }
}

}  // namespace

std::string HoldingFolderName(long long jobId) { return kHoldingPrefix + std::to_string(jobId); }

bool IsHoldingFolderName(const std::string& name) {
  return name.size() > sizeof kHoldingPrefix - 1 &&
         name.compare(0, sizeof kHoldingPrefix - 1, kHoldingPrefix) == 0;
}

CZuError RemoveCheckedFile(const SweepFolder& sweep, const std::string& path,
                           const BackedUpFileIdentity& identity, long long jobId,
                           CheckedOutcome& outcome) {
  return CheckedMove(sweep, path, identity, jobId, outcome,
                     [&](int heldFd, int, const std::string& name, int) -> CZuError {
                       if (FXOs::Get().Unlinkat(heldFd, name.c_str(), 0) != 0)
                         return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to remove [%s]",
                                                        path.c_str());
                       return CZuError::Success();
                     });
}

CZuError RenameCheckedFile(const SweepFolder& sweep, const std::string& path,
                           const std::string& newName, const BackedUpFileIdentity& identity,
                           long long jobId, CheckedOutcome& outcome, BackedUpFileIdentity& after) {
  if (newName.empty() || newName.find('/') != std::string::npos || newName == "." || newName == "..")
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "[%s] is not a plain name", newName.c_str());
  return CheckedMove(
      sweep, path, identity, jobId, outcome,
      [&](int heldFd, int folderFd, const std::string& name, int movedFd) -> CZuError {
        if (MoveWithoutReplacing(sweep, jobId, heldFd, name, folderFd, newName) != 0)
          return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to rename [%s] to [%s]",
                                         path.c_str(), newName.c_str());
        struct stat status {};
        if (FXOs::Get().Fstat(movedFd, &status) != 0)
          return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to stat [%s]", newName.c_str());
        after = IdentityOfStatus(status);
        return CZuError::Success();
      });
}

void RestoreHeldFiles(const SweepFolder& sweep, long long jobId) {
  std::vector<std::string> names;
  CZuError err = sweep.List("", std::string(kHoldingPrefix) + "*", names);
  if (err.IsError()) {
    FB_LOG(-1, jobId, "Cannot look for holding folders in [%s]: %s", sweep.Path().c_str(),
           err.AsString().c_str());
    return;
  }
  for (const std::string& name : names) {
    if (!IsHoldingFolderName(name)) continue;
    Fd held(FXOs::Get().Openat(sweep.Descriptor(), name.c_str(), kFolderOpen, 0));
    if (held.Get() < 0) continue;
    RestoreBelow(sweep, held.Get(), sweep.PathOf(name), "", jobId);
    held.Reset();
    if (FXOs::Get().Unlinkat(sweep.Descriptor(), name.c_str(), AT_REMOVEDIR) == 0)
      FB_LOG(0, jobId, "Removed the holding folder [%s] of a cut-off job",
             sweep.PathOf(name).c_str());
  }
}

}  // namespace I2
