// The removal of the very file checked, through the job's holding folder.
// Each move has a slot of its own, <holding folder>/<slot>, made for it just
// before, and the job's record of held files (held_files_record.h) says,
// before the move, where the entry came from and what was to become of it.
#include "filebackup/checked_removal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "appmgr/testing_hold.h"
#include "filebackup/held_files_record.h"
#include "filebackup/job_log.h"
#include "foundation/confined_path.h"
#include "foundation/os.h"
#include "jobclient/pending_causes.h"

namespace I2 {
namespace {

constexpr char kHoldingPrefix[] = ".collecttot_held_";
// The earlier release kept an entry whose name was taken as <name> and this.
constexpr char kEarlierTakenSuffix[] = ".name-taken";
constexpr int kFolderOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kFileOpen = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// The job manager's cause for an entry that stays in a holding folder: the
// job completes, with this warning.
constexpr unsigned int kHeldFileCause = 0x0E0000D1;
constexpr int kMessageType = 300;
// Slot names taken by others tried past the record's next one.
constexpr int kSlotTries = 100;
// How long (seconds of the site's clock) a test may hold a held file.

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

// The folder of the file at relative (split into folders) below the sweep
// folder, reached from its descriptor one component at a time without a
// link.
CZuError OpenFileFolder(const SweepFolder& sweep, const std::string& relative,
                        const std::vector<std::string>& folders, Fd& fd) {
  if (!folders.empty())
    return FXConfinedPath::OpenBelow(sweep.Descriptor(), sweep.Path(),
                                     relative.substr(0, relative.rfind('/')), kFolderOpen, 0, fd);
  fd = Fd(FXOs::Get().Openat(sweep.Descriptor(), ".", kFolderOpen, 0));
  if (fd.Get() < 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to open [%s]", sweep.Path().c_str());
  return CZuError::Success();
}

// The identity of what name below dirFd is, through a descriptor opened
// without following a link; regular false for anything but a regular file
// (a link among them: ELOOP answers it; a folder: opened, not regular).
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

// A test's hold of every file just moved into a holding folder
// ([Testing] HoldHeldFiles), so that it can cut a job with a file held; the
// first wait says so at level 0. A job told to quit waits no longer.
void WaitWhileHeldFilesAreHeld(const SweepFolder& sweep, long long jobId, const std::string& path) {
  WaitWhileTestingHolds(
      "HoldHeldFiles",
      [&] { FB_LOG(0, jobId, "[%s] waits in the holding folder: held files are held", path.c_str()); },
      [&] { return sweep.Quit().ShouldQuit(); });
}

// Names an entry that stays in a holding folder: a level -1 line, and the
// job manager's warning on the job.
void NameHeld(long long jobId, const std::string& path, const std::string& held,
              const std::string& why) {
  FB_LOG(-1, jobId, "[%s] stays in the holding folder as [%s]: %s", path.c_str(), held.c_str(),
         why.c_str());
  (void)Utils::StrParamsSetPendingCause(jobId, kMessageType, kHeldFileCause, {path, held});
}

// What becomes of the held entry name in slotFd, which came from name in
// folderFd: while it is the recorded file its removal, or its rename to
// entry.newName, is finished (kDone, after the renamed file's identity);
// anything else, or a file whose removal or rename fails (its new name
// taken), goes back to its name without replacing (kChanged, that failure
// returned), and stays when that name is taken too (kHeld).
CZuError Settle(const SweepFolder& sweep, long long jobId, int slotFd, int folderFd,
                const std::string& name, const HeldEntry& entry, CheckedOutcome& outcome,
                BackedUpFileIdentity& after) {
  const std::string& path = entry.item.path;
  Fd movedFd;
  bool regular = false;
  BackedUpFileIdentity moved;
  CZuError err = LookAt(slotFd, name, regular, moved, &movedFd);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to look at the held [%s]", path.c_str());
  CZuError failed;
  if (regular && SameMovedFile(entry.item.identity, moved)) {
    if (entry.newName.empty()) {
      if (FXOs::Get().Unlinkat(slotFd, name.c_str(), 0) == 0) {
        outcome = CheckedOutcome::kDone;
        return CZuError::Success();
      }
      failed = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to remove [%s]", path.c_str());
    } else if (MoveWithoutReplacing(sweep, jobId, slotFd, name, folderFd, entry.newName) == 0) {
      outcome = CheckedOutcome::kDone;
      struct stat status {};
      if (FXOs::Get().Fstat(movedFd.Get(), &status) != 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to stat [%s]",
                                       entry.newName.c_str());
      after = IdentityOfStatus(status);
      return CZuError::Success();
    } else {
      failed = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to rename [%s] to [%s]",
                                       path.c_str(), entry.newName.c_str());
    }
  }
  if (MoveWithoutReplacing(sweep, jobId, slotFd, name, folderFd, name) == 0) {
    outcome = CheckedOutcome::kChanged;
    return failed;
  }
  if (errno != EEXIST)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to put [%s] back from the holding folder",
                                   path.c_str());
  outcome = CheckedOutcome::kHeld;
  return failed;
}

// Removes the slot (when empty) and the holding folder (when empty):
// whether the holding folder went.
bool RemoveEmptied(int sweepFd, int holdingFd, const std::string& slot, long long jobId) {
  (void)FXOs::Get().Unlinkat(holdingFd, slot.c_str(), AT_REMOVEDIR);
  return FXOs::Get().Unlinkat(sweepFd, HoldingFolderName(jobId).c_str(), AT_REMOVEDIR) == 0;
}

// The common road: checks path, records it held and moves it into a slot of
// the holding folder made for it, then settles what moved: removed, or
// renamed on to newName ("" for a removal), while it is the recorded file;
// anything else goes back.
CZuError CheckedMove(const SweepFolder& sweep, const std::string& path,
                     const BackedUpFileIdentity& identity, long long jobId,
                     const std::string& newName, CheckedOutcome& outcome,
                     BackedUpFileIdentity& after) {
  outcome = CheckedOutcome::kChanged;
  std::vector<std::string> folders;
  std::string name;
  const std::string relative = sweep.RelativeOf(path);
  if (relative.empty() || !SplitRelative(relative, folders, name))
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "[%s] does not lie below [%s]", path.c_str(),
                                   sweep.Path().c_str());
  const int sweepFd = sweep.Descriptor();
  Fd folderFd;
  CZuError err = OpenFileFolder(sweep, relative, folders, folderFd);
  if (err.IsError()) {
    if (FXErrorUtil::GetErrNo(err) == ENOENT) {
      outcome = CheckedOutcome::kGone;
      return CZuError::Success();
    }
    return err.Push(FX_HERE, "Not touching [%s]", path.c_str());
  }
  bool regular = false;
  BackedUpFileIdentity checked;
  err = LookAt(folderFd.Get(), name, regular, checked);
  if (err.IsError()) {
    if (FXErrorUtil::GetErrNo(err) == ENOENT) {
      outcome = CheckedOutcome::kGone;
      return CZuError::Success();
    }
    return err.Push(FX_HERE, "Failed to check [%s]", path.c_str());
  }
  if (!regular || !(checked == identity)) return CZuError::Success();

  // The slot is made first, the record of what it is to hold written next,
  // and only then is the file moved: a cut anywhere leaves nothing held
  // that the record does not name.
  Fd holding;
  err = OpenOrMakeFolder(sweepFd, HoldingFolderName(jobId), holding);
  HeldFilesRecord record;
  if (!err.IsError()) err = HeldFilesRecord::Load(sweep.Path(), jobId, record);
  std::string slot;
  for (long long next = record.NextSlot(), tries = 0; !err.IsError(); ++next) {
    slot = std::to_string(next);
    if (FXOs::Get().Mkdirat(holding.Get(), slot.c_str(), 0700) == 0) {
      record.Entries()[next] = {newName, {path, identity}};
      err = record.Save();
      if (err.IsError()) record.Entries().erase(next);
      break;
    }
    if (errno != EEXIST || ++tries > kSlotTries)
      err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to make a slot in the holding folder");
  }
  Fd slotFd;
  if (!err.IsError()) {
    slotFd = Fd(FXOs::Get().Openat(holding.Get(), slot.c_str(), kFolderOpen, 0));
    if (slotFd.Get() < 0)
      err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to open the holding folder's slot");
  }
  // Where rename flags are refused the slot, made just now, holds nothing
  // a plain rename could replace; a link and an unlink would not do, as the
  // name could be the agent's new file by the unlink.
  if (!err.IsError() && RenameNoReplace(sweep, jobId, folderFd.Get(), name, slotFd.Get(), name) != 0 &&
      (!FlagRefused(errno) ||
       FXOs::Get().Renameat(folderFd.Get(), name.c_str(), slotFd.Get(), name.c_str()) != 0)) {
    const int code = errno;
    if (code != ENOENT)
      err = FXErrorUtil::ErrorErrNo(FX_HERE, code, "Failed to move [%s] into the holding folder",
                                    path.c_str());
    else
      outcome = CheckedOutcome::kGone;
    slotFd.Reset();
  }
  if (err.IsError() || outcome == CheckedOutcome::kGone) {
    const long long number = slot.empty() ? 0 : std::stoll(slot);
    if (record.Entries().erase(number) != 0) (void)record.Save();
    if (holding.Get() >= 0) (void)RemoveEmptied(sweepFd, holding.Get(), slot, jobId);
    if (err.IsError()) return err.Push(FX_HERE, "Not touching [%s]", path.c_str());
    return CZuError::Success();
  }

  WaitWhileHeldFilesAreHeld(sweep, jobId, path);
  const HeldEntry& entry = record.Entries().at(std::stoll(slot));
  err = Settle(sweep, jobId, slotFd.Get(), folderFd.Get(), name, entry, outcome, after);
  struct stat status {};
  if (FXOs::Get().Fstatat(slotFd.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    NameHeld(jobId, path, sweep.PathOf(HoldingFolderName(jobId) + "/" + slot + "/" + name),
             outcome == CheckedOutcome::kHeld ? "its name was taken meanwhile" : err.AsString());
    outcome = CheckedOutcome::kHeld;
  } else {
    // An emptied holding folder holds nothing the record could name, so the
    // record goes without a synced write; a settled entry left in it names
    // a slot that is gone, which the next job drops.
    slotFd.Reset();
    record.Entries().erase(std::stoll(slot));
    if (RemoveEmptied(sweepFd, holding.Get(), slot, jobId)) record.Entries().clear();
    const CZuError saved = record.Save();
    if (saved.IsError())
      FB_LOG(1, jobId, "The record of held files of [%s] keeps a settled entry [%s]",
             sweep.Path().c_str(), saved.AsString().c_str());
  }
  if (err.IsError()) return err.Push(FX_HERE, "[%s] stays", path.c_str());
  return CZuError::Success();
}

// The earlier release's holding folder, without a record: each entry lies
// at the path below the sweep path it came from and goes back there without
// replacing; one kept as "<name>.name-taken" stays (its name may as well be
// the agent's own), as does one whose name is taken.
void RestoreEarlierForm(const SweepFolder& sweep, int heldFd, const std::string& heldPath,
                        const std::string& relative, long long jobId) {
  std::vector<std::string> names;
  CZuError err = ListFolderAt(heldFd, heldPath, names);
  if (err.IsError()) {
    NameHeld(jobId, heldPath, heldPath, "it cannot be listed: " + err.AsString());
    return;
  }
  Fd target;
  if (relative.empty())
    target = Fd(FXOs::Get().Openat(sweep.Descriptor(), ".", kFolderOpen, 0));
  else
    (void)FXConfinedPath::OpenBelow(sweep.Descriptor(), sweep.Path(), relative, kFolderOpen, 0,
                                    target);
  const size_t suffix = sizeof kEarlierTakenSuffix - 1;
  for (const std::string& name : names) {
    const std::string below = (relative.empty() ? "" : relative + "/") + name;
    struct stat status {};
    if (FXOs::Get().Fstatat(heldFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      Fd sub(FXOs::Get().Openat(heldFd, name.c_str(), kFolderOpen, 0));
      if (sub.Get() < 0) continue;
      RestoreEarlierForm(sweep, sub.Get(), heldPath + "/" + name, below, jobId);
      sub.Reset();
      (void)FXOs::Get().Unlinkat(heldFd, name.c_str(), AT_REMOVEDIR);
      continue;
    }
    const std::string path = sweep.PathOf(below);
    const std::string held = heldPath + "/" + name;
    if (name.size() > suffix && name.compare(name.size() - suffix, suffix, kEarlierTakenSuffix) == 0)
      NameHeld(jobId, path, held, "its name before it was held is not known");
    else if (target.Get() < 0 ||
             MoveWithoutReplacing(sweep, jobId, heldFd, name, target.Get(), name) != 0)
      NameHeld(jobId, path, held, "it cannot go back to its name");
    else
      FB_LOG(0, jobId, "Put [%s] back from the holding folder of a cut-off job", path.c_str());
  }
}

// Settles every entry of the holding folder heldFd of cut-off job heldJob
// by its record (the earlier form without one).
void RestoreHolding(const SweepFolder& sweep, int heldFd, const std::string& heldPath,
                    long long heldJob, long long jobId, const RestoreCopyMade& restoreCopyMade) {
  HeldFilesRecord record;
  CZuError err = HeldFilesRecord::Load(sweep.Path(), heldJob, record);
  if (err.IsError()) {
    NameHeld(jobId, heldPath, heldPath, "its record cannot be read: " + err.AsString());
    return;
  }
  if (!record.Found()) {
    RestoreEarlierForm(sweep, heldFd, heldPath, "", jobId);
    return;
  }
  std::vector<std::string> names;
  err = ListFolderAt(heldFd, heldPath, names);
  if (err.IsError()) {
    NameHeld(jobId, heldPath, heldPath, "it cannot be listed: " + err.AsString());
    return;
  }
  std::map<long long, HeldEntry> left;
  for (const std::string& slot : names) {
    const std::string held = heldPath + "/" + slot;
    const bool digits = slot.find_first_not_of("0123456789") == std::string::npos &&
                        slot.size() < 19 && slot[0] != '0';
    const auto found = digits ? record.Entries().find(std::stoll(slot)) : record.Entries().end();
    if (found == record.Entries().end()) {
      if (FXOs::Get().Unlinkat(heldFd, slot.c_str(), AT_REMOVEDIR) != 0)
        NameHeld(jobId, held, held, "no record of the job says where it came from");
      continue;
    }
    const HeldEntry& entry = found->second;
    const std::string relative = sweep.RelativeOf(entry.item.path);
    std::vector<std::string> folders;
    std::string name;
    Fd slotFd(FXOs::Get().Openat(heldFd, slot.c_str(), kFolderOpen, 0));
    err = slotFd.Get() < 0
              ? FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to open [%s]", held.c_str())
          : relative.empty() || !SplitRelative(relative, folders, name)
              ? FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "[%s] is not below the sweep path",
                                        entry.item.path.c_str())
              : CZuError::Success();
    // A removal needs no folder: one gone since only keeps anything else
    // held (its moves fail).
    Fd folderFd;
    if (!err.IsError()) (void)OpenFileFolder(sweep, relative, folders, folderFd);
    struct stat status {};
    CheckedOutcome outcome = CheckedOutcome::kHeld;
    BackedUpFileIdentity after;
    if (!err.IsError() &&
        FXOs::Get().Fstatat(slotFd.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT)
      outcome = CheckedOutcome::kGone;
    else if (!err.IsError())
      err = Settle(sweep, jobId, slotFd.Get(), folderFd.Get(), name, entry, outcome, after);
    if (outcome == CheckedOutcome::kDone && !entry.newName.empty()) {
      const std::string copy = sweep.PathOf(
          relative.substr(0, relative.size() - name.size()) + entry.newName);
      FB_LOG(0, jobId, "Renamed [%s] to [%s], held by cut-off job [%lld]",
             entry.item.path.c_str(), copy.c_str(), heldJob);
      if (restoreCopyMade) restoreCopyMade(copy, after);
    } else if (outcome == CheckedOutcome::kDone) {
      FB_LOG(0, jobId, "Removed [%s], held by cut-off job [%lld]: it is the file backed up",
             entry.item.path.c_str(), heldJob);
    } else if (outcome == CheckedOutcome::kChanged) {
      FB_LOG(0, jobId, "Put [%s] back from the holding folder of cut-off job [%lld]",
             entry.item.path.c_str(), heldJob);
    }
    if (outcome == CheckedOutcome::kHeld ||
        (slotFd.Get() >= 0 && !name.empty() &&
         FXOs::Get().Fstatat(slotFd.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)) {
      NameHeld(jobId, entry.item.path, held + "/" + name,
               err.IsError() ? err.AsString() : "its name is taken");
      left.insert(*found);
      continue;
    }
    slotFd.Reset();
    (void)FXOs::Get().Unlinkat(heldFd, slot.c_str(), AT_REMOVEDIR);
  }
  record.Entries() = std::move(left);
  err = record.Save();
  if (err.IsError())
    FB_LOG(-1, jobId, "Failed to update the record of held files of [%s] [%s]", heldPath.c_str(),
           err.AsString().c_str());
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
  BackedUpFileIdentity after;
  return CheckedMove(sweep, path, identity, jobId, "", outcome, after);
}

CZuError RenameCheckedFile(const SweepFolder& sweep, const std::string& path,
                           const std::string& newName, const BackedUpFileIdentity& identity,
                           long long jobId, CheckedOutcome& outcome, BackedUpFileIdentity& after) {
  if (newName.empty() || newName.find('/') != std::string::npos || newName == "." || newName == "..")
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "[%s] is not a plain name", newName.c_str());
  return CheckedMove(sweep, path, identity, jobId, newName, outcome, after);
}

void RestoreHeldFiles(const SweepFolder& sweep, long long jobId,
                      const RestoreCopyMade& restoreCopyMade) {
  std::vector<std::string> names;
  CZuError err = sweep.List("", std::string(kHoldingPrefix) + "*", names);
  if (err.IsError()) {
    FB_LOG(-1, jobId, "Cannot look for holding folders in [%s]: %s", sweep.Path().c_str(),
           err.AsString().c_str());
    return;
  }
  for (const std::string& name : names) {
    if (!IsHoldingFolderName(name)) continue;
    const std::string heldPath = sweep.PathOf(name);
    const std::string digits = name.substr(sizeof kHoldingPrefix - 1);
    Fd held(FXOs::Get().Openat(sweep.Descriptor(), name.c_str(), kFolderOpen, 0));
    if (held.Get() < 0 || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      NameHeld(jobId, heldPath, heldPath, "it is not a holding folder of a job");
      continue;
    }
    RestoreHolding(sweep, held.Get(), heldPath, std::stoll(digits), jobId, restoreCopyMade);
    held.Reset();
    if (FXOs::Get().Unlinkat(sweep.Descriptor(), name.c_str(), AT_REMOVEDIR) == 0)
      FB_LOG(0, jobId, "Removed the holding folder [%s] of a cut-off job", heldPath.c_str());
  }
}

}  // namespace I2
