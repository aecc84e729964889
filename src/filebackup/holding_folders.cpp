#include "filebackup/holding_folders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <vector>

#include "filebackup/file_proof.h"
#include "filebackup/held_entry.h"
#include "filebackup/held_files_record.h"
#include "filebackup/job_log.h"
#include "filebackup/share_moves.h"
#include "foundation/confined_path.h"
#include "foundation/os.h"

namespace I2 {
namespace {

constexpr char kHoldingPrefix[] = ".collecttot_held_";
constexpr char kSlotsSuffix[] = ".slots";
// The earlier release kept an entry whose name was taken as <name> and this.
constexpr char kEarlierTakenSuffix[] = ".name-taken";

using Fd = FXConfinedPath::Fd;
using ItemsByPath = std::map<std::string, BackedUpItem>;

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Whether name below heldFd is proven to be item's file (its bytes read);
// a failed look proves nothing.
bool ProvenHeld(const SweepFolder& sweep, long long jobId, int heldFd, const std::string& name,
                const BackedUpItem& item) {
  ProofResult proof;
  return !ProveRecordedFileAt(heldFd, name, item, AskIn(sweep, jobId, ProofMoment::kMoved, true),
                              proof)
              .IsError() &&
         proof.proven;
}

// The earlier form (see the header), below heldFd at relative.
void SettleEarlierForm(const SweepFolder& sweep, int heldFd, const std::string& heldPath,
                       const std::string& relative, long long heldJob, long long jobId,
                       const ItemsByPath& backedUp) {
  std::vector<std::string> names;
  CZuError err = ListFolderAt(heldFd, heldPath, names);
  if (err.IsError()) {
    NameHeld(jobId, heldPath, heldPath, "it cannot be listed: " + err.AsString());
    return;
  }
  Fd target;
  if (relative.empty())
    target = Fd(FXOs::Get().Openat(sweep.Descriptor(), ".", kHeldFolderOpen, 0));
  else
    (void)FXConfinedPath::OpenBelow(sweep.Descriptor(), sweep.Path(), relative, kHeldFolderOpen, 0,
                                    target);
  for (const std::string& name : names) {
    const std::string below = (relative.empty() ? "" : relative + "/") + name;
    struct stat status {};
    if (FXOs::Get().Fstatat(heldFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      Fd sub(FXOs::Get().Openat(heldFd, name.c_str(), kHeldFolderOpen, 0));
      if (sub.Get() < 0) continue;
      SettleEarlierForm(sweep, sub.Get(), heldPath + "/" + name, below, heldJob, jobId, backedUp);
      sub.Reset();
      (void)FXOs::Get().Unlinkat(heldFd, name.c_str(), AT_REMOVEDIR);
      continue;
    }
    const std::string path = sweep.PathOf(below);
    const std::string held = heldPath + "/" + name;
    const bool taken = EndsWith(name, kEarlierTakenSuffix);
    auto found = backedUp.find(path);
    if (found == backedUp.end() && taken)
      found = backedUp.find(path.substr(0, path.size() - (sizeof kEarlierTakenSuffix - 1)));
    if (found != backedUp.end() && ProvenHeld(sweep, jobId, heldFd, name, found->second) &&
        FXOs::Get().Unlinkat(heldFd, name.c_str(), 0) == 0)
      FB_LOG(0, jobId, "Removed [%s], held by cut-off job [%lld]: it is the file backed up",
             found->second.path.c_str(), heldJob);
    else if (taken)
      NameHeld(jobId, path, held, "its name before it was held is not known");
    else if (target.Get() < 0 ||
             MoveWithoutReplacing(sweep, jobId, heldFd, name, target.Get(), name) != 0)
      NameHeld(jobId, path, held, "it cannot go back to its name");
    else
      FB_LOG(0, jobId, "Put [%s] back from the holding folder of a cut-off job", path.c_str());
  }
}

// One slot of a holding folder of the slot form, settled by its record
// entry (null: none): whether the slot went.
bool SettleSlot(const SweepFolder& sweep, int heldFd, const std::string& heldPath,
                const std::string& slot, const HeldEntry* entry, long long heldJob, long long jobId,
                const RestoreCopyMade& restoreCopyMade) {
  const std::string held = heldPath + "/" + slot;
  if (entry == nullptr) {
    if (FXOs::Get().Unlinkat(heldFd, slot.c_str(), AT_REMOVEDIR) == 0) return true;
    NameHeld(jobId, held, held, "no record of the job says where it came from");
    return false;
  }
  const std::string relative = sweep.RelativeOf(entry->item.path);
  std::vector<std::string> folders;
  std::string name;
  Fd slotFd(FXOs::Get().Openat(heldFd, slot.c_str(), kHeldFolderOpen, 0));
  CZuError err = slotFd.Get() < 0
                     ? FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to open [%s]", held.c_str())
                 : relative.empty() || !SplitRelative(relative, folders, name)
                     ? FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "[%s] is not below the sweep path",
                                               entry->item.path.c_str())
                     : CZuError::Success();
  // A removal needs no folder: one gone since only keeps anything else
  // held (it cannot go back).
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
    err = SettleHeldEntry(sweep, jobId, slotFd.Get(), folderFd.Get(), name, *entry, true, outcome,
                          after);
  if (outcome == CheckedOutcome::kDone && !entry->newName.empty()) {
    const std::string copy =
        sweep.PathOf(relative.substr(0, relative.size() - name.size()) + entry->newName);
    FB_LOG(0, jobId, "Renamed [%s] to [%s], held by cut-off job [%lld]", entry->item.path.c_str(),
           copy.c_str(), heldJob);
    if (restoreCopyMade) restoreCopyMade(BackedUpItem{copy, after, entry->item.crc32});
  } else if (outcome == CheckedOutcome::kDone) {
    FB_LOG(0, jobId, "Removed [%s], held by cut-off job [%lld]: it is the file backed up",
           entry->item.path.c_str(), heldJob);
  } else if (outcome == CheckedOutcome::kChanged || outcome == CheckedOutcome::kNameTaken) {
    FB_LOG(0, jobId, "Put [%s] back from the holding folder of cut-off job [%lld]",
           entry->item.path.c_str(), heldJob);
  }
  if (outcome == CheckedOutcome::kHeld ||
      (slotFd.Get() >= 0 && !name.empty() &&
       FXOs::Get().Fstatat(slotFd.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)) {
    NameHeld(jobId, entry->item.path, held + "/" + name,
             err.IsError() ? err.AsString() : "its name is taken");
    return false;
  }
  slotFd.Reset();
  (void)FXOs::Get().Unlinkat(heldFd, slot.c_str(), AT_REMOVEDIR);
  return true;
}

// Settles the holding folder heldFd of cut-off job heldJob; slots tells
// its form by its name.
void SettleHolding(const SweepFolder& sweep, int heldFd, const std::string& heldPath,
                   long long heldJob, bool slots, long long jobId,
                   const RestoreCopyMade& restoreCopyMade) {
  HeldFilesRecord record;
  CZuError err = HeldFilesRecord::Load(sweep.Path(), heldJob, record);
  if (err.IsError()) {
    NameHeld(jobId, heldPath, heldPath, "its record cannot be read: " + err.AsString());
    return;
  }
  if (!record.Found() && !slots) {
    std::vector<BackedUpItem> items;
    err = ReadJobItems(heldJob, sweep.Path(), items);
    if (err.IsError()) {
      NameHeld(jobId, heldPath, heldPath,
               "the cut-off job's records cannot be read: " + err.AsString());
      return;
    }
    ItemsByPath backedUp;
    for (BackedUpItem& item : items) backedUp[item.path] = std::move(item);
    SettleEarlierForm(sweep, heldFd, heldPath, "", heldJob, jobId, backedUp);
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
    const bool digits = slot.find_first_not_of("0123456789") == std::string::npos &&
                        slot.size() < 19 && slot[0] != '0';
    const auto found = digits ? record.Entries().find(std::stoll(slot)) : record.Entries().end();
    const HeldEntry* entry = found == record.Entries().end() ? nullptr : &found->second;
    if (!SettleSlot(sweep, heldFd, heldPath, slot, entry, heldJob, jobId, restoreCopyMade) &&
        entry != nullptr)
      left.insert(*found);
  }
  if (!record.Found()) return;
  record.Entries() = std::move(left);
  err = record.Save();
  if (err.IsError())
    FB_LOG(-1, jobId, "Failed to update the record of held files of [%s] [%s]", heldPath.c_str(),
           err.AsString().c_str());
}

}  // namespace

std::string HoldingFolderName(long long jobId) {
  return kHoldingPrefix + std::to_string(jobId) + kSlotsSuffix;
}

bool IsHoldingFolderName(const std::string& name) {
  return name.size() > sizeof kHoldingPrefix - 1 &&
         name.compare(0, sizeof kHoldingPrefix - 1, kHoldingPrefix) == 0;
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
    const bool slots = EndsWith(name, kSlotsSuffix);
    const std::string digits = name.substr(sizeof kHoldingPrefix - 1,
                                           name.size() - (sizeof kHoldingPrefix - 1) -
                                               (slots ? sizeof kSlotsSuffix - 1 : 0));
    Fd held(FXOs::Get().Openat(sweep.Descriptor(), name.c_str(), kHeldFolderOpen, 0));
    if (held.Get() < 0 || digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      NameHeld(jobId, heldPath, heldPath, "it is not a holding folder of a job");
      continue;
    }
    SettleHolding(sweep, held.Get(), heldPath, std::stoll(digits), slots, jobId, restoreCopyMade);
    held.Reset();
    if (FXOs::Get().Unlinkat(sweep.Descriptor(), name.c_str(), AT_REMOVEDIR) == 0)
      FB_LOG(0, jobId, "Removed the holding folder [%s] of a cut-off job", heldPath.c_str());
  }
}

}  // namespace I2
