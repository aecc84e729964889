#include "filebackup/holding_folders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "filebackup/file_proof.h"
#include "filebackup/held_entry.h"
#include "filebackup/held_files_record.h"
#include "filebackup/job_log.h"
#include "filebackup/share_moves.h"
#include "foundation/confined_path.h"
#include "foundation/os.h"
#include "foundation/string_util.h"
#include "jobclient/job_client.h"

namespace I2 {
namespace {

constexpr char kHoldingPrefix[] = ".collecttot_held_";
constexpr char kSlotsSuffix[] = ".slots";
// The earlier release kept an entry whose name was taken as <name> and this.
constexpr char kEarlierTakenSuffix[] = ".name-taken";

using Fd = FXConfinedPath::Fd;

// What the caller gives the settling of a sweep path's holding folders,
// and whether it has settled them whole so far (HoldingSettled::settled).
struct Settling {
  const RestoreCopyMade& restoreCopyMade;
  const RestoreCopyNameOf& restoreCopyNameOf;
  bool settled = true;
};

// The cut-off job's items of the sweep path by path and by base name (each
// an index into all), and the folders it backed them up from (relative to
// the sweep path, "" for the path itself).
struct JobItems {
  std::vector<BackedUpItem> all;
  std::multimap<std::string, size_t> byPath;
  std::multimap<std::string, size_t> byName;
  std::set<std::string> folders;
};

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

void IndexJobItems(const SweepFolder& sweep, std::vector<BackedUpItem> items, JobItems& index) {
  index.all = std::move(items);
  for (size_t n = 0; n < index.all.size(); ++n) {
    const std::string& path = index.all[n].path;
    const std::string relative = sweep.RelativeOf(path);
    if (relative.empty()) continue;
    const size_t slash = relative.rfind('/');
    index.folders.insert(slash == std::string::npos ? "" : relative.substr(0, slash));
    index.byPath.emplace(path, n);
    index.byName.emplace(BaseName(path), n);
  }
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

// The item name below heldFd, held from path, is proven to be: an item of
// that path, or one of its base name with its bytes' CRC-32 recorded (a
// slot of the build before names no path); null when none is.
const BackedUpItem* ProvenItem(const SweepFolder& sweep, long long jobId, int heldFd,
                               const std::string& name, const std::string& path,
                               const JobItems& items) {
  const auto [pathFrom, pathTo] = items.byPath.equal_range(path);
  for (auto at = pathFrom; at != pathTo; ++at)
    if (ProvenHeld(sweep, jobId, heldFd, name, items.all[at->second]))
      return &items.all[at->second];
  const auto [nameFrom, nameTo] = items.byName.equal_range(BaseName(path));
  for (auto at = nameFrom; at != nameTo; ++at) {
    const BackedUpItem& item = items.all[at->second];
    if (item.crc32 && item.path != path && ProvenHeld(sweep, jobId, heldFd, name, item))
      return &item;
  }
  return nullptr;
}

// Finishes name below heldFd (held), proven to be item's file: removed, or
// renamed to its restore copy while a restore of its database runs; where
// the copy's name is taken, or a restore cannot be ruled out, it goes back
// to its name without replacing, else it stays, named. Whether it stays.
bool FinishProven(const SweepFolder& sweep, int heldFd, const std::string& name,
                  const std::string& held, const BackedUpItem& item, long long heldJob,
                  long long jobId, const Settling& settling) {
  FXOs& os = FXOs::Get();
  std::string copyName;
  const CZuError asked = settling.restoreCopyNameOf
                             ? settling.restoreCopyNameOf(item.path, copyName)
                             : CZuError::Success();
  if (asked.IsError()) {
    FB_LOG(-1, jobId, "Cannot tell whether a restore of the database of [%s] runs, it goes back [%s]",
           item.path.c_str(), asked.AsString().c_str());
    copyName.clear();
  }
  if (!asked.IsError() && copyName.empty()) {
    if (os.Unlinkat(heldFd, name.c_str(), 0) == 0) {
      FB_LOG(0, jobId, "Removed [%s], held by cut-off job [%lld]: it is the file backed up",
             item.path.c_str(), heldJob);
      return false;
    }
    NameHeld(jobId, item.path, held,
             FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to remove it").AsString());
    return true;
  }
  const std::string relative = sweep.RelativeOf(item.path);
  std::vector<std::string> folders;
  std::string itemName;
  Fd folderFd;
  CZuError err = relative.empty() || !SplitRelative(relative, folders, itemName)
                     ? FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "[%s] is not below the sweep path",
                                               item.path.c_str())
                     : OpenFileFolder(sweep, relative, folders, folderFd);
  if (err.IsError()) {
    NameHeld(jobId, item.path, held, err.AsString());
    return true;
  }
  if (!copyName.empty()) {
    if (MoveWithoutReplacing(sweep, jobId, heldFd, name, folderFd.Get(), copyName) == 0) {
      const std::string copy =
          sweep.PathOf(relative.substr(0, relative.size() - itemName.size()) + copyName);
      FB_LOG(0, jobId, "Renamed [%s] to [%s], held by cut-off job [%lld]: a restore of its "
             "database runs", item.path.c_str(), copy.c_str(), heldJob);
      struct stat status {};
      if (os.Fstatat(folderFd.Get(), copyName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        FB_LOG(-1, jobId, "No record of the restore copy [%s]: its status cannot be read [%s]",
               copy.c_str(), std::strerror(errno));
      else if (settling.restoreCopyMade)
        settling.restoreCopyMade(BackedUpItem{copy, IdentityOfStatus(status), item.crc32});
      return false;
    }
    if (errno != EEXIST) {
      NameHeld(jobId, item.path, held,
               FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to rename it to [%s]",
                                       copyName.c_str())
                   .AsString());
      return true;
    }
  }
  if (MoveWithoutReplacing(sweep, jobId, heldFd, name, folderFd.Get(), itemName) == 0) {
    FB_LOG(0, jobId, "Put [%s] back from the holding folder of cut-off job [%lld]%s",
           item.path.c_str(), heldJob, copyName.empty() ? "" : ": its restore copy's name is taken");
    return false;
  }
  NameHeld(jobId, item.path, held,
           copyName.empty() ? "it cannot go back to its name"
                            : "the names of its restore copy and its own are taken");
  return true;
}

// An entry of the earlier form not proven whose name held another file
// since it was held (why says how that is known): renamed
// "<name>.name-taken" in its folder, so that it never goes back to that
// name, even once the other file is gone (it may be a stale copy of what
// is on media), and named. Where the mark cannot be made, for whatever
// reason (a file of its name lies there already, a failed rename), it
// stays at its name, named, and its path is kept in namesTaken (its
// job's record of held files), which refuses its put-back as a mark would;
// a path that no record line can hold leaves the sweep path not settled.
void MarkNameTaken(const SweepFolder& sweep, int heldFd, const std::string& name,
                   const std::string& path, const std::string& held, long long jobId,
                   const char* why, std::set<std::string>& namesTaken, Settling& settling) {
  const std::string marked = name + kEarlierTakenSuffix;
  if (MoveWithoutReplacing(sweep, jobId, heldFd, name, heldFd, marked) == 0) {
    namesTaken.erase(path);
    NameHeld(jobId, path, held + kEarlierTakenSuffix,
             std::string(why) + ": it is not proven to be the file on media, and never goes "
                                "back there");
    return;
  }
  const CZuError failed = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "%s and it cannot be marked so",
                                                  why);
  if (FXString::HoldsControlCharacter(path)) {
    settling.settled = false;
    NameHeld(jobId, path, held, failed.AsString() + ", nor recorded so (its name holds a control "
                                                    "character)");
    return;
  }
  namesTaken.insert(path);
  NameHeld(jobId, path, held, failed.AsString() + ": recorded so, it never goes back there");
}

// The earlier form (see the header), below heldFd at relative; namesTaken:
// the paths whose names are taken that its record names (MarkNameTaken),
// kept up to date; seen gathers the paths of the entries looked at.
void SettleEarlierForm(const SweepFolder& sweep, int heldFd, const std::string& heldPath,
                       const std::string& relative, long long heldJob, long long jobId,
                       const JobItems& items, std::set<std::string>& namesTaken,
                       std::set<std::string>& seen, Settling& settling) {
  std::vector<std::string> names;
  CZuError err = ListFolderAt(heldFd, heldPath, names);
  if (err.IsError()) {
    settling.settled = false;
    NameHeld(jobId, heldPath, heldPath, "it cannot be listed: " + err.AsString());
    return;
  }
  // The marks first: one proven goes before the entry of its name is
  // looked at, which is then marked in its place.
  const std::set<std::string> listed(names.begin(), names.end());
  (void)std::stable_partition(names.begin(), names.end(), [](const std::string& name) {
    return EndsWith(name, kEarlierTakenSuffix);
  });
  // Only a folder the job backed up from takes an entry back: a slot's
  // folder of the build before, named like a folder of the agent's, never.
  const bool backedUpFrom = items.folders.count(relative) != 0;
  Fd target;
  if (backedUpFrom && relative.empty())
    target = Fd(FXOs::Get().Openat(sweep.Descriptor(), ".", kHeldFolderOpen, 0));
  else if (backedUpFrom)
    (void)FXConfinedPath::OpenBelow(sweep.Descriptor(), sweep.Path(), relative, kHeldFolderOpen, 0,
                                    target);
  for (const std::string& name : names) {
    const std::string below = (relative.empty() ? "" : relative + "/") + name;
    const std::string held = heldPath + "/" + name;
    struct stat status {};
    if (FXOs::Get().Fstatat(heldFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      settling.settled = false;
      NameHeld(jobId, held, held,
               FXErrorUtil::ErrorErrNo(FX_HERE, errno, "its status cannot be read").AsString());
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      Fd sub(FXOs::Get().Openat(heldFd, name.c_str(), kHeldFolderOpen, 0));
      if (sub.Get() < 0) {
        settling.settled = false;
        NameHeld(jobId, held, held,
                 FXErrorUtil::ErrorErrNo(FX_HERE, errno, "it cannot be opened").AsString());
        continue;
      }
      SettleEarlierForm(sweep, sub.Get(), held, below, heldJob, jobId, items, namesTaken, seen,
                        settling);
      sub.Reset();
      (void)FXOs::Get().Unlinkat(heldFd, name.c_str(), AT_REMOVEDIR);
      continue;
    }
    const std::string path = sweep.PathOf(below);
    seen.insert(path);
    const bool taken = EndsWith(name, kEarlierTakenSuffix);
    const std::string from =
        taken ? path.substr(0, path.size() - (sizeof kEarlierTakenSuffix - 1)) : path;
    if (const BackedUpItem* item = ProvenItem(sweep, jobId, heldFd, name, from, items)) {
      if (!FinishProven(sweep, heldFd, name, held, *item, heldJob, jobId, settling))
        namesTaken.erase(path);
    } else if (taken) {
      NameHeld(jobId, from, held, "its name held another file since it was held");
    } else if (!backedUpFrom) {
      NameHeld(jobId, path, held,
               items.all.empty() ? "no record of the cut-off job says what it backed up"
                                 : "the cut-off job backed up nothing from its folder");
    } else if (listed.count(name + kEarlierTakenSuffix) != 0) {
      MarkNameTaken(sweep, heldFd, name, path, held, jobId,
                    "its name held another file since it was held (a mark of that name lies "
                    "beside it)",
                    namesTaken, settling);
    } else if (namesTaken.count(path) != 0) {
      MarkNameTaken(sweep, heldFd, name, path, held, jobId,
                    "its name held another file since it was held (its record says so)",
                    namesTaken, settling);
    } else if (target.Get() < 0) {
      NameHeld(jobId, path, held, "it cannot go back to its name");
    } else if (MoveWithoutReplacing(sweep, jobId, heldFd, name, target.Get(), name) == 0) {
      FB_LOG(0, jobId, "Put [%s] back from the holding folder of a cut-off job", path.c_str());
    } else if (errno == EEXIST) {
      MarkNameTaken(sweep, heldFd, name, path, held, jobId, "its name holds another file",
                    namesTaken, settling);
    } else {
      NameHeld(jobId, path, held, "it cannot go back to its name");
    }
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
// its form by its name, earlier says it was the earlier form. Whether the
// folder may go once emptied: not while another machine's pass may use it.
bool SettleHolding(const SweepFolder& sweep, int heldFd, const std::string& heldPath,
                   long long heldJob, bool slots, long long jobId, Settling& settling,
                   bool& earlier) {
  HeldFilesRecord record;
  CZuError err = HeldFilesRecord::Load(sweep.Path(), heldJob, record);
  if (err.IsError()) {
    settling.settled = false;
    NameHeld(jobId, heldPath, heldPath, "its record cannot be read: " + err.AsString());
    return true;
  }
  // A record of the earlier form names only the names taken of its entries.
  const bool slotsRecorded = !record.Entries().empty();
  earlier = !slotsRecorded && !slots;
  if (earlier) {
    std::vector<BackedUpItem> items;
    err = ReadJobItems(heldJob, sweep.Path(), items);
    if (err.IsError()) {
      settling.settled = false;
      NameHeld(jobId, heldPath, heldPath,
               "the cut-off job's records cannot be read: " + err.AsString());
      return true;
    }
    JobItems index;
    IndexJobItems(sweep, std::move(items), index);
    const bool settledBefore = settling.settled;
    settling.settled = true;
    const std::set<std::string> namesTaken = record.NamesTaken();
    std::set<std::string> seen;
    SettleEarlierForm(sweep, heldFd, heldPath, "", heldJob, jobId, index, record.NamesTaken(),
                      seen, settling);
    // Looked at whole: a name taken of an entry not met is of one gone.
    if (settling.settled)
      std::erase_if(record.NamesTaken(),
                    [&](const std::string& path) { return seen.count(path) == 0; });
    settling.settled = settling.settled && settledBefore;
    if (record.NamesTaken() != namesTaken) {
      // Until it is on disk nothing keeps an entry whose mark failed from
      // going back: the path is not settled.
      err = record.Save();
      if (err.IsError()) {
        settling.settled = false;
        FB_LOG(-1, jobId, "Failed to record the names taken of [%s] [%s]", heldPath.c_str(),
               err.AsString().c_str());
      }
    }
    return true;
  }
  if (!slotsRecorded) {
    // No job of this machine's made it, or its record is lost: one of
    // another machine's on a share both reach may be making slots in it.
    bool ended = false;
    err = TXJobClient::ReadJobEnded(heldJob, ended);
    if (err.IsError() || !ended) {
      NameHeld(jobId, heldPath, heldPath,
               err.IsError() ? "no record of it is kept here and the state of its job cannot be "
                               "read: " + err.AsString()
                             : "no record of it is kept here and its job has not ended (another "
                               "machine's may be using it)");
      return false;
    }
  }
  std::vector<std::string> names;
  err = ListFolderAt(heldFd, heldPath, names);
  if (err.IsError()) {
    settling.settled = false;
    NameHeld(jobId, heldPath, heldPath, "it cannot be listed: " + err.AsString());
    return true;
  }
  std::map<long long, HeldEntry> left;
  for (const std::string& slot : names) {
    const bool digits = slot.find_first_not_of("0123456789") == std::string::npos &&
                        slot.size() < 19 && slot[0] != '0';
    const auto found = digits ? record.Entries().find(std::stoll(slot)) : record.Entries().end();
    const HeldEntry* entry = found == record.Entries().end() ? nullptr : &found->second;
    if (!SettleSlot(sweep, heldFd, heldPath, slot, entry, heldJob, jobId,
                    settling.restoreCopyMade) &&
        entry != nullptr)
      left.insert(*found);
  }
  if (!slotsRecorded) return true;
  record.Entries() = std::move(left);
  err = record.Save();
  if (err.IsError())
    FB_LOG(-1, jobId, "Failed to update the record of held files of [%s] [%s]", heldPath.c_str(),
           err.AsString().c_str());
  return true;
}

}  // namespace

std::string HoldingFolderName(long long jobId) {
  return kHoldingPrefix + std::to_string(jobId) + kSlotsSuffix;
}

bool IsHoldingFolderName(const std::string& name) {
  return name.size() > sizeof kHoldingPrefix - 1 &&
         name.compare(0, sizeof kHoldingPrefix - 1, kHoldingPrefix) == 0;
}

HoldingSettled RestoreHeldFiles(const SweepFolder& sweep, long long jobId,
                                const RestoreCopyMade& restoreCopyMade,
                                const RestoreCopyNameOf& restoreCopyNameOf) {
  HoldingSettled result;
  std::vector<std::string> names;
  CZuError err = sweep.List("", std::string(kHoldingPrefix) + "*", names);
  if (err.IsError()) {
    FB_LOG(-1, jobId, "Cannot look for holding folders in [%s]: %s", sweep.Path().c_str(),
           err.AsString().c_str());
    result.settled = false;
    return result;
  }
  Settling settling{restoreCopyMade, restoreCopyNameOf};
  for (const std::string& name : names) {
    if (!IsHoldingFolderName(name)) continue;
    const std::string heldPath = sweep.PathOf(name);
    const bool slots = EndsWith(name, kSlotsSuffix);
    const std::string digits = name.substr(sizeof kHoldingPrefix - 1,
                                           name.size() - (sizeof kHoldingPrefix - 1) -
                                               (slots ? sizeof kSlotsSuffix - 1 : 0));
    Fd held(FXOs::Get().Openat(sweep.Descriptor(), name.c_str(), kHeldFolderOpen, 0));
    // A name of a holding folder that is no folder holds nothing to settle.
    if (held.Get() < 0 && errno != ENOTDIR && errno != ELOOP) {
      settling.settled = false;
      NameHeld(jobId, heldPath, heldPath,
               FXErrorUtil::ErrorErrNo(FX_HERE, errno, "it cannot be opened").AsString());
      continue;
    }
    if (held.Get() < 0 || digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      NameHeld(jobId, heldPath, heldPath, "it is not a holding folder of a job");
      continue;
    }
    const long long heldJob = std::stoll(digits);
    bool earlier = false;
    const bool mayGo =
        SettleHolding(sweep, held.Get(), heldPath, heldJob, slots, jobId, settling, earlier);
    held.Reset();
    if (!mayGo) continue;
    if (FXOs::Get().Unlinkat(sweep.Descriptor(), name.c_str(), AT_REMOVEDIR) == 0)
      FB_LOG(0, jobId, "Removed the holding folder [%s] of a cut-off job", heldPath.c_str());
    else if (earlier)
      result.earlierLeft.insert(heldJob);
  }
  result.settled = settling.settled;
  return result;
}

}  // namespace I2
