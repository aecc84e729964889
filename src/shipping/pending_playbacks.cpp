/*
 * Keeps each pending file twice: as a record on disk, which survives a restart, and as an entry in
 * files_ with its place in dirs_, which gives the order and the number of holders. Record writes
 * the disk first and then indexes with one hold; Release drops that hold, and Forget takes away
 * both forms. Load rebuilds the index from disk with no holds. Index and Unindex change the two
 * maps together under lock_, so a path listed in dirs_ is also found in files_. Disk work is done
 * outside the lock.
 */
#include "shipping/pending_playbacks.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "common/logging.h"
#include "common/ordering_keys.h"
#include "foundation/directory.h"
#include "foundation/file.h"
#include "foundation/fx_file.h"
#include "foundation/path.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/log_dir_path.h"
#include "indexutils/stream_ids.h"
#include "shipping/log_file_type.h"
#include "shipping/published_file.h"

namespace I2 {

namespace {

constexpr char kFolder[] = "PendingPlayback";
constexpr char kSuffix[] = ".xml";
constexpr uint32_t kPendingTransferTag = Indexing::TransferFileReq::kTag;
// Clock time between two looks at the quit flag while a hold is awaited.
constexpr runtime::Duration kPendingQuitPollSlice = std::chrono::seconds(1);

CZuError Folder(std::string& folder) {
  std::string root;
  CZuError err = IndexDirManager::Instance()->GetIndexCacheLocation(1, root);
  if (err.IsError()) return err.Push(FX_HERE);
  folder = CZuPath::Append(CZuPath::Append(root, TEMP_DIR).str(), kFolder).str();
  return CZuError::Success();
}

CZuError RecordPathOf(const std::string& filePath, std::string& recordPath) {
  std::string folder;
  CZuError err = Folder(folder);
  if (err.IsError()) return err.Push(FX_HERE);
  char name[32];
  // Sixteen hex digits, the four characters of the suffix and the closing null take 21 of the 32
  // bytes. The name depends on the file path alone, so Narrow and Forget can find the record
  // without the index.
  std::snprintf(name, sizeof name, "%016" PRIx64 "%s", Utils::OrderingKey64(filePath), kSuffix);
  recordPath = CZuPath::Append(folder, name).str();
  return CZuError::Success();
}

CZuError WriteRecord(const WQMessageBase& request, const std::string& recordPath) {
  std::string xml;
  if (request.serialize(xml, false) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Cannot write the transfer request of [%s]",
                                   recordPath.c_str());
  PublishedFile record;
  CZuError err = record.Create(recordPath, 0600);
  if (!err.IsError()) err = record.File().Write(xml.data(), xml.size(), nullptr);
  // Published only after the whole text is written, so a failed write does not replace an earlier
  // record with a partial one.
  if (!err.IsError()) err = record.Publish();
  if (err.IsError()) return err.Push(FX_HERE, "Pending playback record [%s]", recordPath.c_str());
  return CZuError::Success();
}

}  // namespace

PendingPlaybacks& PendingPlaybacks::Instance() {
  static PendingPlaybacks* const instance = new PendingPlaybacks();
  return *instance;
}

CZuError PendingPlaybacks::Record(const WQMessageBase& request, const ReceiptTarget& target) {
  std::string folder, recordPath;
  CZuError err = Folder(folder);
  if (!err.IsError()) err = FXFolder::CreateDurably(folder);
  if (!err.IsError()) err = RecordPathOf(target.path, recordPath);
  if (!err.IsError()) err = WriteRecord(request, recordPath);
  if (err.IsError()) return err.Push(FX_HERE);
  // Indexed only once the record is on disk. When a step above fails, no hold was taken, so there
  // is none for the caller to release.
  Index(target, recordPath, 1);
  return CZuError::Success();
}

void PendingPlaybacks::Release(const std::string& filePath) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = files_.find(filePath);
    // holders is unsigned: lowering it from 0 would wrap to a huge count, and the record would
    // look held from then on.
    if (it != files_.end() && it->second.holders > 0) --it->second.holders;
  }
  released_.notify_all();
}

// Reads the record, replaces its engine-type list and writes it back under the same name. The
// index needs no change, since an Entry keeps no engine types.
CZuError PendingPlaybacks::Narrow(const std::string& filePath,
                                  const std::vector<int>& engineTypes) {
  std::string recordPath;
  CZuError err = RecordPathOf(filePath, recordPath);
  Indexing::TransferFileReq request;
  if (!err.IsError()) err = ReadRecord(recordPath, request);
  if (err.IsError()) return err.Push(FX_HERE);
  std::vector<int> types = engineTypes;
  request.setlistint(4, 7, &types, kPendingTransferTag, 0x853c3c);
  err = WriteRecord(request, recordPath);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError PendingPlaybacks::Forget(const std::string& filePath, const std::string& ownFile) {
  std::string recordPath;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = files_.find(filePath);
    if (it != files_.end()) {
      // The caller's own hold does not count against removal. With ownFile the same file, one
      // holder gives 1 > 1, false, and the record goes; a second receipt gives 2 > 1 and it stays.
      // For a different file a single holder is enough to keep it. Keeping it is a success, not an
      // error.
      const size_t own = filePath == ownFile ? 1 : 0;
      if (it->second.holders > own) return CZuError::Success();
      // Copied before Unindex, which destroys the entry that holds it.
      recordPath = it->second.recordPath;
      Unindex(it);
    }
  }
  // A record that is gone counts as released, so those in AwaitRelease must look again.
  released_.notify_all();
  // Nothing was indexed for this file, but a record may still be on disk, so its path is worked
  // out anew.
  if (recordPath.empty()) {
    CZuError err = RecordPathOf(filePath, recordPath);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  CZuError err = CZuFile::Delete(recordPath, true);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError PendingPlaybacks::Load() {
  Utils::DbgLogger log;
  std::string folder;
  CZuError err = Folder(folder);
  if (err.IsError()) return err.Push(FX_HERE);
  // No folder means that nothing was ever recorded here, which is not a failure.
  if (!CZuPath::Exists(folder)) return CZuError::Success();
  // The names are gathered first and the directory is closed before records are read or deleted,
  // so the listing is not changed while it is being walked.
  std::vector<std::string> names;
  {
    CZuDirectory dir;
    err = dir.Open(folder, std::string("*") + kSuffix, false);
    if (err.IsError()) return err.Push(FX_HERE);
    for (;;) {
      SZuDirEntry entry;
      bool done = false;
      err = dir.GetEntry(&entry, done);
      if (err.IsError()) return err.Push(FX_HERE);
      if (done) break;
      const std::string name = entry.name.c_str();
      // Temporary records of an unfinished write begin with a dot.
      if (entry.isDirectory || name.empty() || name[0] == '.') continue;
      names.push_back(name);
    }
  }
  for (const std::string& name : names) {
    const std::string recordPath = CZuPath::Append(folder, name).str();
    Indexing::TransferFileReq request;
    ReceiptTarget target;
    err = ReadRecord(recordPath, request);
    if (!err.IsError()) err = ResolveTarget(request, target);
    if (err.IsError()) {
      LM_LOG(log, 1, "Dropping pending playback [%s]: %s", recordPath.c_str(),
             err.AsString().c_str());
      static_cast<void>(CZuFile::Delete(recordPath, true));
      continue;
    }
    // Zero holders makes a newly found record due at once. For a file already indexed it adds
    // nothing, so a receipt's hold stays as it is.
    Index(target, recordPath, 0);
  }
  return CZuError::Success();
}

// Works in two steps: a snapshot under lock_, then the checks of the file system without it. The
// result can therefore be out of date by the time it is used. A caller passes its own file as
// ownFile, or its own hold would keep that file off the list.
std::vector<PendingPlaybacks::Due> PendingPlaybacks::DueIn(const std::string& dir,
                                                           const std::string& ownFile) {
  // In log order: each file not held by another receipt, and each action
  // log that is (heldLog).
  struct Listed {
    Due due;
    bool heldLog = false;
  };
  std::vector<Listed> listed;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto folder = dirs_.find(dir);
    if (folder == dirs_.end()) return {};
    for (const auto& [key, filePath] : folder->second) {
      const Entry& entry = files_.at(filePath);
      const bool held = entry.holders > 0 && filePath != ownFile;
      // A held file of another type is just left out; only a held action log can stop what follows
      // it.
      if (held && entry.fileType != Indexing::LOG_FILE_TYPE_INDEX_LOG) continue;
      listed.push_back({{filePath, entry.recordPath}, held});
    }
  }
  std::vector<Due> due;
  for (const Listed& file : listed) {
    if (!file.heldLog) {
      due.push_back(file.due);
      continue;
    }
    bool inPlace = true;
    // A failed check counts as in place, the cautious choice for the order. If log 3 is held and
    // log 4 is due, 4 is left out while 3 is in place or cannot be checked, and returned when 3 is
    // known to be absent.
    if (CZuPath::Exists(file.due.filePath, inPlace).IsError() || inPlace) break;
  }
  return due;
}

std::vector<std::string> PendingPlaybacks::DirectoriesDue() {
  std::vector<std::string> dirs;
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& [dir, files] : dirs_) {
    for (const auto& [key, filePath] : files) {
      if (files_.at(filePath).holders == 0) {
        dirs.push_back(dir);
        break;
      }
    }
  }
  return dirs;
}

bool PendingPlaybacks::HoldsFilesUnder(const std::string& dir) {
  // The closing slash keeps "/c/db1" from matching "/c/db10/f". As the keys are sorted, the first
  // one not below the prefix starts with it if any key does.
  const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  std::lock_guard<std::mutex> guard(lock_);
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && it->first.starts_with(prefix);
}

std::vector<std::string> PendingPlaybacks::EarlierHeld(const std::string& dir,
                                                       const std::string& ownFile) {
  std::vector<std::string> earlier;
  std::lock_guard<std::mutex> guard(lock_);
  auto own = files_.find(ownFile);
  auto folder = dirs_.find(dir);
  // Without a record of its own the file has no place in the order, so there is nothing to wait
  // for.
  if (own == files_.end() || folder == dirs_.end()) return earlier;
  // Ends just before the file's own key: for log 7 beside logs 5, 6 and 9 it visits 5 and 6.
  for (auto it = folder->second.begin(); it != folder->second.lower_bound(own->second.key); ++it) {
    const Entry& entry = files_.at(it->second);
    if (entry.holders > 0 && entry.fileType == Indexing::LOG_FILE_TYPE_INDEX_LOG)
      earlier.push_back(it->second);
  }
  return earlier;
}

CZuError PendingPlaybacks::AwaitRelease(const std::string& filePath, runtime::TimePoint deadline,
                                        const Utils::QuitFlagChecker_t& quit) {
  std::unique_lock<std::mutex> guard(lock_);
  // Looks the entry up anew each time, because it may be erased while the wait has lock_ released.
  auto released = [&] {
    auto it = files_.find(filePath);
    return it == files_.end() || it->second.holders == 0;
  };
  // The hold is tested before the quit flag and the deadline, so a release that comes just in time
  // still succeeds.
  while (!released()) {
    const bool quitting = quit.ShouldQuit();
    if (quitting || runtime::GetClock().Now() >= deadline)
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "%s the hand-off of [%s]",
                                     quitting ? "Service shut down while waiting for"
                                              : "Timed out waiting for",
                                     filePath.c_str());
    // Sleeps to the deadline or for one slice, whichever is sooner. A release wakes it through
    // released_, but the quit flag does not, hence the slices.
    runtime::WaitUntil(guard, released_,
                       std::min(deadline, runtime::DeadlineAfter(kPendingQuitPollSlice)), released);
  }
  return CZuError::Success();
}

CZuError PendingPlaybacks::ReadRecord(const std::string& recordPath,
                                      Indexing::TransferFileReq& request) {
  CZuFile file;
  std::string xml;
  CZuError err = file.Open(recordPath, O_RDONLY, 0);
  if (!err.IsError()) err = file.ReadWholeFile(xml);
  if (err.IsError()) return err.Push(FX_HERE);
  if (request.unserialize(xml) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "The pending playback record [%s] cannot be read",
                                   recordPath.c_str());
  return CZuError::Success();
}

void PendingPlaybacks::Index(const ReceiptTarget& target, const std::string& recordPath,
                             size_t holders) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = files_.find(target.path);
  if (it != files_.end()) {
    // A repeated transfer only adds its hold; the path, key and type of the first entry stay.
    it->second.holders += holders;
    return;
  }
  Entry entry;
  entry.recordPath = recordPath;
  entry.dir = target.dir;
  // The highest number puts names without a log number after the logs, ordered by name. Numbers
  // are compared as numbers, so log 9 comes before log 10, which a comparison of the names would
  // reverse.
  uint64_t number = std::numeric_limits<uint64_t>::max();
  static_cast<void>(Utils::LogfileNumber(target.fileName, number));
  entry.key = OrderKey(number, target.fileName);
  entry.fileType = target.fileType;
  entry.holders = holders;
  // Must come before the move below, which empties entry.
  dirs_[entry.dir][entry.key] = target.path;
  files_.emplace(target.path, std::move(entry));
}

// The caller holds lock_. The entry in files_ goes last, because its dir and key are needed to
// find the other one. An emptied directory is dropped too, so dirs_ lists only directories with
// records.
void PendingPlaybacks::Unindex(std::map<std::string, Entry>::iterator it) {
  auto folder = dirs_.find(it->second.dir);
  if (folder != dirs_.end()) {
    folder->second.erase(it->second.key);
    if (folder->second.empty()) dirs_.erase(folder);
  }
  files_.erase(it);
}

}  // namespace I2
