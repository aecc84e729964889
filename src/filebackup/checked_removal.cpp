// A pass of checked removals: one synced write of the record of held files
// for everything added before a move, then each file moved into a slot of
// its own and settled.
#include "filebackup/checked_removal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "appmgr/testing_hold.h"
#include "filebackup/file_proof.h"
#include "filebackup/held_entry.h"
#include "filebackup/holding_folders.h"
#include "filebackup/job_log.h"
#include "filebackup/share_moves.h"
#include "foundation/os.h"

namespace I2 {
namespace {


using Fd = FXConfinedPath::Fd;
// Slot numbers taken by unrecorded slots tried past the record's next one.
constexpr int kSlotTries = 100;

// A test's hold of every file just moved into a holding folder
// ([Testing] HoldHeldFiles), so that it can cut a job with a file held; the
// first wait says so at level 0. A job told to quit waits no longer.
void WaitWhileHeldFilesAreHeld(const SweepFolder& sweep, long long jobId, const std::string& path) {
  WaitWhileTestingHolds(
      "HoldHeldFiles",
      [&] { FB_LOG(0, jobId, "[%s] waits in the holding folder: held files are held", path.c_str()); },
      [&] { return sweep.Quit().ShouldQuit(); });
}

}  // namespace

CheckedRemovals::CheckedRemovals(const SweepFolder& sweep, long long jobId)
    : m_sweep(sweep), m_jobId(jobId), m_joined(sweep.OpenPass()) {
  if (m_joined == nullptr) m_sweep.SetOpenPass(this);
}

CheckedRemovals::~CheckedRemovals() {
  if (m_joined != nullptr) return;
  Finish();
  m_sweep.SetOpenPass(nullptr);
}

size_t CheckedRemovals::Add(const BackedUpItem& item, const std::string& newName, bool readBytes) {
  if (m_joined != nullptr) return m_joined->Add(item, newName, readBytes);
  std::vector<size_t>& same = m_byPath[item.path];
  for (const size_t number : same) {
    Entry& entry = m_entries[number];
    if (entry.newName == newName && entry.item.identity == item.identity) {
      entry.readBytes = entry.readBytes || readBytes;
      if (!entry.item.crc32) entry.item.crc32 = item.crc32;
      return number;
    }
  }
  m_entries.push_back({item, newName, readBytes});
  same.push_back(m_entries.size() - 1);
  return m_entries.size() - 1;
}

// Gives every entry not yet recorded a slot number and writes the record
// once; the holding folder is made (or opened) once.
CZuError CheckedRemovals::RecordPending() {
  CZuError err;
  if (!m_loaded) {
    err = HeldFilesRecord::Load(m_sweep.Path(), m_jobId, m_record);
    if (err.IsError()) return err.Push(FX_HERE);
    m_loaded = true;
  }
  if (m_holding.Get() < 0) {
    const std::string holding = HoldingFolderName(m_jobId);
    if (FXOs::Get().Mkdirat(m_sweep.Descriptor(), holding.c_str(), 0700) != 0 && errno != EEXIST)
      return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to make the holding folder [%s]",
                                     holding.c_str());
    m_holding = Fd(FXOs::Get().Openat(m_sweep.Descriptor(), holding.c_str(), kHeldFolderOpen, 0));
    if (m_holding.Get() < 0)
      return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to open the holding folder [%s]",
                                     holding.c_str());
  }
  std::vector<long long> added;
  for (Entry& entry : m_entries) {
    if (entry.slot != 0) continue;
    entry.slot = std::max(m_record.NextSlot(), m_slotFloor);
    m_record.Entries()[entry.slot] = {entry.newName, entry.item};
    added.push_back(entry.slot);
  }
  if (added.empty()) return CZuError::Success();
  err = m_record.Save();
  if (!err.IsError()) return CZuError::Success();
  for (Entry& entry : m_entries)
    for (const long long slot : added)
      if (entry.slot == slot) {
        m_record.Entries().erase(slot);
        entry.slot = 0;
      }
  return err.Push(FX_HERE);
}

CZuError CheckedRemovals::Run(size_t number, CheckedOutcome& outcome, BackedUpFileIdentity* after,
                              std::string* why) {
  if (m_joined != nullptr) return m_joined->Run(number, outcome, after, why);
  outcome = CheckedOutcome::kChanged;
  Entry& entry = m_entries.at(number);
  const std::string& path = entry.item.path;
  std::vector<std::string> folders;
  std::string name;
  const std::string relative = m_sweep.RelativeOf(path);
  if (relative.empty() || !SplitRelative(relative, folders, name))
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "[%s] does not lie below [%s]", path.c_str(),
                                   m_sweep.Path().c_str());
  Fd folderFd;
  CZuError err = OpenFileFolder(m_sweep, relative, folders, folderFd);
  // Where only the bytes prove, they are read after the move, not here too.
  ProofAsk ask = AskIn(m_sweep, m_jobId, ProofMoment::kInPlace, entry.readBytes);
  ask.bytesLater = ask.madeUp;
  ProofResult proof;
  bool gone = false;
  if (!err.IsError())
    err = ProveRecordedFileAt(folderFd.Get(), name, entry.item, ask, proof, &gone);
  else gone = FXErrorUtil::GetErrNo(err) == ENOENT;
  if (gone) {
    outcome = CheckedOutcome::kGone;
    return CZuError::Success();
  }
  if (err.IsError()) return err.Push(FX_HERE, "Failed to check [%s]", path.c_str());
  if (!proof.proven) {
    if (why != nullptr) *why = proof.differs;
    return CZuError::Success();
  }
  struct stat status {};
  if (!entry.newName.empty() &&
      FXOs::Get().Fstatat(folderFd.Get(), entry.newName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    outcome = CheckedOutcome::kNameTaken;
    return CZuError::Success();
  }
  err = RecordPending();
  if (err.IsError()) return err.Push(FX_HERE, "Not touching [%s]", path.c_str());
  return Move(entry, folderFd.Get(), name, outcome, after, why);
}

// Moves entry's file, name in folderFd (checked in place), into its slot
// and settles it.
CZuError CheckedRemovals::Move(Entry& entry, int folderFd, const std::string& name,
                               CheckedOutcome& outcome, BackedUpFileIdentity* after,
                               std::string* why) {
  const std::string& path = entry.item.path;
  FXOs& os = FXOs::Get();
  std::string slot = std::to_string(entry.slot);
  for (int tries = 0; os.Mkdirat(m_holding.Get(), slot.c_str(), 0700) != 0; ++tries) {
    // A slot of that number is there, left unrecorded: the entry is
    // recorded again under a number above it.
    CZuError err = errno != EEXIST || tries == kSlotTries
                       ? FXErrorUtil::ErrorErrNo(FX_HERE, errno, "No slot in the holding folder")
                       : CZuError::Success();
    if (!err.IsError()) {
      m_record.Entries().erase(entry.slot);
      m_slotFloor = entry.slot + 1;
      entry.slot = 0;
      err = RecordPending();
    }
    if (err.IsError()) return err.Push(FX_HERE, "Not touching [%s]", path.c_str());
    slot = std::to_string(entry.slot);
  }
  Fd slotFd(os.Openat(m_holding.Get(), slot.c_str(), kHeldFolderOpen, 0));
  if (slotFd.Get() < 0) {
    const int code = errno;
    (void)os.Unlinkat(m_holding.Get(), slot.c_str(), AT_REMOVEDIR);
    return FXErrorUtil::ErrorErrNo(FX_HERE, code, "Not touching [%s]: its slot cannot be opened",
                                   path.c_str());
  }
  if (MoveIntoFreshFolder(m_sweep, m_jobId, folderFd, name, slotFd.Get(), name) != 0) {
    const int code = errno;
    slotFd.Reset();
    (void)os.Unlinkat(m_holding.Get(), slot.c_str(), AT_REMOVEDIR);
    // ENOENT may be the slot's: another machine's job reaching the share
    // may have removed it.
    struct stat status {};
    if (code == ENOENT &&
        os.Fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      outcome = CheckedOutcome::kGone;
      return CZuError::Success();
    }
    return FXErrorUtil::ErrorErrNo(FX_HERE, code, "Failed to move [%s] into the holding folder",
                                   path.c_str());
  }
  WaitWhileHeldFilesAreHeld(m_sweep, m_jobId, path);
  BackedUpFileIdentity renamed;
  const HeldEntry held{entry.newName, entry.item};
  std::string differs;
  CZuError err = SettleHeldEntry(m_sweep, m_jobId, slotFd.Get(), folderFd, name, held, false,
                                 outcome, renamed, &differs);
  if (outcome == CheckedOutcome::kDone && after != nullptr) *after = renamed;
  if (outcome == CheckedOutcome::kChanged && why != nullptr) *why = differs;
  struct stat status {};
  if (os.Fstatat(slotFd.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    NameHeld(m_jobId, path,
             m_sweep.PathOf(HoldingFolderName(m_jobId) + "/" + slot + "/" + name),
             outcome == CheckedOutcome::kHeld && !err.IsError() ? "its name was taken meanwhile"
                                                                 : err.AsString());
    outcome = CheckedOutcome::kHeld;
  } else {
    slotFd.Reset();
    (void)os.Unlinkat(m_holding.Get(), slot.c_str(), AT_REMOVEDIR);
  }
  if (err.IsError()) return err.Push(FX_HERE, "[%s] stays", path.c_str());
  return CZuError::Success();
}

void CheckedRemovals::Finish() {
  if (m_joined != nullptr || m_holding.Get() < 0) return;
  m_holding.Reset();
  // An emptied holding folder holds nothing the record could name, so the
  // record goes without a synced write; while it stays, entries settled
  // since name slots that are gone, which the next job drops.
  if (FXOs::Get().Unlinkat(m_sweep.Descriptor(), HoldingFolderName(m_jobId).c_str(),
                           AT_REMOVEDIR) != 0)
    return;
  m_record.Entries().clear();
  const CZuError removed = m_record.Save();
  if (removed.IsError())
    FB_LOG(1, m_jobId, "The record of held files of [%s] stays [%s]", m_sweep.Path().c_str(),
           removed.AsString().c_str());
}

CZuError RemoveCheckedFile(const SweepFolder& sweep, const BackedUpItem& item, long long jobId,
                           CheckedOutcome& outcome, std::string* why, bool readBytes) {
  CheckedRemovals pass(sweep, jobId);
  return pass.Run(pass.Add(item, "", readBytes), outcome, nullptr, why);
}

CZuError RenameCheckedFile(const SweepFolder& sweep, const BackedUpItem& item,
                           const std::string& newName, long long jobId, CheckedOutcome& outcome,
                           BackedUpFileIdentity& after, std::string* why) {
  if (newName.empty() || newName.find('/') != std::string::npos || newName == "." || newName == "..")
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "[%s] is not a plain name", newName.c_str());
  CheckedRemovals pass(sweep, jobId);
  return pass.Run(pass.Add(item, newName), outcome, &after, why);
}

}  // namespace I2
