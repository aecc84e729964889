// DBTransactionHandler: the transaction log on disk (properties, folders,
// "transactions.al", what a reset set aside) and reading records back.
#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "common/logging.h"
#include "foundation/directory.h"
#include "foundation/file.h"
#include "foundation/fx_file.h"
#include "foundation/path.h"
#include "indexutils/file_utils.h"
#include "messages/message_file_handler.h"
#include "shipping/published_file.h"
#include "transactions/db_transaction_handler.h"
#include "transactions/live_update_fields.h"

namespace I2 {

namespace {

constexpr char kPropsName[] = ".liveLogProps";
// Stands while a seed from media is under way: a start that finds it seeds
// again, whatever a restore cut part way left.
constexpr char kSeedingName[] = ".liveLogsSeeding";
constexpr char kLogName[] = "transactions.al";
// Records read from disk at a time, and the most the cache keeps.
constexpr size_t kRunRecords = 512;
// Comes to 2048 messages. ReadRun empties the whole cache when a run would pass this, while
// PushTransactionToDB gives up a single entry.
constexpr size_t kReadAheadLimit = 4 * kRunRecords;

std::string FolderPath(const std::string& dbDirectory, int64_t folder) {
  return CZuPath::Append(dbDirectory, std::to_string(folder)).str();
}

void AllNames(const CZuDirectory::WalkEntry& entry, std::vector<std::string>& found) {
  found.push_back(entry.name);
}

// An open that fails leaves properties as they were. A file that opens but cannot be parsed leaves
// them reset, so a caller does not see half-read values.
CZuError ReadPropertiesFile(const std::string& path, Indexing::LiveLogsProps& properties) {
  CZuFile file;
  CZuError err = Utils::TryToOpenFile(file, path, false, 10);
  if (err.IsError()) return err.Push(FX_HERE);
  const int result = properties.readXmlFromFile(&file);
  if (result != 0) {
    properties.reset();
    return FXErrorUtil::ErrorErrNo(
        FX_HERE, 22, "Can't read properties from file [%s], WQMessageBaseFileHandlerError:[%d]",
        path.c_str(), result);
  }
  return CZuError::Success();
}

}  // namespace

std::string DBTransactionHandler::PropertiesPath(const std::string& dbDirectory) {
  return CZuPath::Append(dbDirectory, kPropsName).str();
}

std::string DBTransactionHandler::SeedingPath() const {
  return CZuPath::Append(dbDirectory_, kSeedingName).str();
}

// Nothing is written into the mark, because its presence alone carries the meaning. It counts as
// set only once Publish has succeeded.
CZuError DBTransactionHandler::MarkSeeding() {
  PublishedFile mark;
  CZuError err = mark.Create(SeedingPath(), 0600);
  if (!err.IsError()) err = mark.Publish();
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// Returns nothing because a failure here does not undo the seed: it is logged, and the cost is one
// more seeding.
void DBTransactionHandler::SeedingDone() {
  Utils::DbgLogger log;
  CZuError err = FXFile::RemoveFile(SeedingPath());
  if (!err.IsError()) err = FXFolder::SyncFileSystem(dbDirectory_);
  // Left in place, it has the next start seed again over what is here.
  if (err.IsError())
    LM_LOG(log, 0, "Could not remove the seeding mark of db [%s]: %s", dbId_.toString().c_str(),
           err.AsString(kErrorFormatShort).c_str());
}

// Compares the last id in the properties with transactionIdTracker_, a separate copy in memory.
// With the tracker at 120 and the properties at 118 it returns error 1001. Callers run it before
// they publish, so a mismatch leaves the file on disk as it was.
CZuError DBTransactionHandler::TrackerMatches(const Indexing::LiveLogsProps& properties) const {
  const int64_t current = tx::PropsLastId(properties);
  if (transactionIdTracker_ == current) return CZuError::Success();
  Utils::DbgLogger log;
  LM_LOG(log, -1,
         "Transaction Id [%lld] for db [%s] seems to be corrupted. Current "
         "transactionIdTracker [%lld]",
         static_cast<long long>(current), dbId_.toString().c_str(),
         static_cast<long long>(transactionIdTracker_));
  return FXErrorUtil::ErrorErrNo(FX_HERE, 1001, "Transaction id is corrupted");
}

// Writes the properties with lastId into props but does not publish them, so the caller decides
// when they replace the current file. The id is set on a copy, and the caller's properties keep
// their own.
CZuError DBTransactionHandler::StageProperties(const Indexing::LiveLogsProps& properties,
                                               int64_t lastId, PublishedFile& props) {
  Utils::DbgLogger log;
  Indexing::LiveLogsProps staged = properties;
  tx::SetPropsLastId(staged, lastId);
  std::string text;
  if (staged.serialize(text, false) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Can't serialise the properties of db [%s]",
                                   dbId_.toString().c_str());
  LM_LOG(log, -1, "Writing transaction Id [%lld] to db [%s].", static_cast<long long>(lastId),
         dbId_.toString().c_str());
  CZuError err = props.Create(PropertiesPath(dbDirectory_), 0600);
  if (!err.IsError()) err = props.File().Write(text.data(), text.size(), nullptr);
  if (err.IsError()) return PropertiesNotWritten(err);
  return CZuError::Success();
}

// The shared exit for a failed create, write or publish: it logs the error and returns it with
// this location added.
CZuError DBTransactionHandler::PropertiesNotWritten(CZuError err) const {
  Utils::DbgLogger log;
  LM_LOG(log, -1, "Write Properties failed for live logs of db [%s] err [%s] ",
         dbId_.toString().c_str(), err.AsString(kErrorFormatShort).c_str());
  return err.Push(FX_HERE);
}

CZuError DBTransactionHandler::PublishProperties(const Indexing::LiveLogsProps& properties) {
  PublishedFile props;
  CZuError err = StageProperties(properties, tx::PropsLastId(properties), props);
  // A failed create or write was already logged inside StageProperties, so the error goes back as
  // it is and is not logged twice.
  if (err.IsError()) return err;
  err = props.Publish();
  if (err.IsError()) return PropertiesNotWritten(err);
  return CZuError::Success();
}

// Holds handlerLock_ from the tracker check to the publish, so the properties that were checked
// are the ones written.
CZuError DBTransactionHandler::WriteProperties() {
  TxCriticalSectionLock lock(&handlerLock_);
  CZuError err = TrackerMatches(properties_);
  if (!err.IsError()) err = PublishProperties(properties_);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError DBTransactionHandler::ReadProperties() {
  TxCriticalSectionLock lock(&handlerLock_);
  // Reading into a local keeps properties_ and the last id unchanged when the file cannot be
  // opened or parsed. Both are then replaced together under the lock.
  Indexing::LiveLogsProps read;
  CZuError err = ReadPropertiesFile(PropertiesPath(dbDirectory_), read);
  if (err.IsError()) return err.Push(FX_HERE);
  properties_ = read;
  SetLastId(tx::PropsLastId(properties_));
  return CZuError::Success();
}

// Takes no lock and changes nothing in the handler, unlike ReadProperties, which also moves the
// last id.
CZuError DBTransactionHandler::ReadPropertiesInto(Indexing::LiveLogsProps& properties) const {
  return ReadPropertiesFile(PropertiesPath(dbDirectory_), properties);
}

// Can be repeated after an interruption at any step: it creates the folder if there is none, then
// the file if there is none, and returns success when both are already there. Existing records are
// not touched.
CZuError DBTransactionHandler::MakeFolderFile(int64_t folder) {
  const std::string folderPath = FolderPath(dbDirectory_, folder);
  const std::string path = StoreIndex::FilePath(dbDirectory_, folder);
  bool exists = false;
  CZuError err = CZuPath::Exists(folderPath, exists);
  if (err.IsError()) return err.Push(FX_HERE);
  if (exists) {
    // A folder made by a start or a rollover cut before its file was
    // published gets its file now.
    err = CZuPath::Exists(path, exists);
    if (err.IsError()) return err.Push(FX_HERE);
    if (exists) return CZuError::Success();
  } else {
    err = FXFolder::CreateDurably(folderPath, 0700);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  // The folder's file is published with its header: a folder the
  // properties name holds it after a crash.
  PublishedFile file;
  err = file.Create(path, 0600);
  Indexing::LiveUpdateHeader header;
  tx::SetHeaderFolderId(header, folder);
  WQMessageBaseFileHandler writer(&file.File());
  // When Create failed, nothing is written and kWQObjNoFile stands in as the result, so the one
  // check below covers creating, writing and publishing.
  const int result = err.IsError() ? kWQObjNoFile : writer.AddObjectToFile(header);
  if (result == kWQObjOk) err = file.Publish();
  if (result != kWQObjOk || err.IsError())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Error [%d] while writing transaction to file [%s]",
                                   result, path.c_str());
  return CZuError::Success();
}

// Appends a second header to the folder's file, holding the id where numbering resumes instead of
// the folder's own id. If the folder's last record is 40 and numbering resumes at 100, a header
// with 100 goes after it and accounts for 41 to 99.
CZuError DBTransactionHandler::RecordJump(int64_t folder, int64_t wentOnAt, StoreIndex& index) {
  Utils::DbgLogger log;
  const std::string path = StoreIndex::FilePath(dbDirectory_, folder);
  CZuFile file;
  CZuError err = file.Open(path, O_WRONLY | O_APPEND, 0600);
  // The file size before the append. It is both the point to truncate back to and the offset of
  // the mark that the index is given.
  int64_t at = 0;
  if (!err.IsError()) err = file.Size(at);
  if (err.IsError()) return err.Push(FX_HERE);
  // Raised before the file is touched, so an append that fails part way is counted as a change
  // too.
  ++changes_;
  Indexing::LiveUpdateHeader mark;
  tx::SetHeaderFolderId(mark, wentOnAt);
  WQMessageBaseFileHandler writer(&file);
  const int result = writer.AddObjectToFile(mark);
  if (result != kWQObjOk)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Error [%d] while writing transaction to file [%s]",
                                   result, path.c_str());
  err = file.Flush();
  if (err.IsError()) {
    // Not durable: it must not stay to account for ids later.
    (void)file.Truncate(at);
    return err.Push(FX_HERE);
  }
  // The index learns of the jump only after the flush succeeded, so it does not rely on a mark
  // that a crash could lose.
  index.AddJump(folder, wentOnAt, at);
  LM_LOG(log, 0, "The numbering of db [%s] goes on at [%lld] in [%s]: the ids before it that are not stored there were numbered elsewhere",
         dbId_.toString().c_str(), static_cast<long long>(wentOnAt), path.c_str());
  return CZuError::Success();
}

// Closes the current folder by opening one named after the next id. lastId stays 0 on failure and
// becomes the last id before the new folder once everything is durable.
CZuError DBTransactionHandler::RollOverTransactionFolder(int64_t& lastId) {
  TxCriticalSectionLock lock(&handlerLock_);
  lastId = 0;
  // The rollover starts the handler again in place (the folders read, the
  // central server's id asked, the reset rule applied), as a new handler
  // would; a start that fails leaves it to start at its next use.
  initialised_.store(false);
  CZuError err = InitLocked(false);
  if (err.IsError()) return err.Push(FX_HERE);
  const int64_t last = lastId_.load();
  Indexing::LiveLogsProps next = properties_;
  // A folder is named after the first id it may hold. With folder 101 and last id 150, the new
  // folder is 151. With last id 100, folder 101 is still empty, so it is kept and only the
  // properties are published again.
  const bool newFolder = last >= tx::PropsFolderId(properties_);
  if (newFolder) {
    ++changes_;
    // The folder and its file must be durable before the properties name them. A crash in between
    // leaves an unnamed folder, which a later start can remove or a later rollover can take up.
    // The reverse order could leave properties naming a folder that does not exist.
    err = MakeFolderFile(last + 1);
    if (err.IsError()) return err.Push(FX_HERE);
    tx::SetPropsFolderId(next, last + 1);
  }
  err = TrackerMatches(next);
  if (!err.IsError()) err = PublishProperties(next);
  if (err.IsError()) return err.Push(FX_HERE);
  // Both are durable: the numbering goes on in the new folder.
  properties_ = next;
  if (newFolder) {
    currentLogFile_ = StoreIndex::FilePath(dbDirectory_, last + 1);
    index_.AddFolder(last + 1);
  }
  lastId = last;
  return CZuError::Success();
}

// Works down from the newest folder towards current and stops at the first one it must keep. Take
// current 101 and an empty folder 151: if ids up to 160 were numbered, 151 can no longer start at
// its own id and is removed. If numbering stands at 150 it stays, because the next rollover wants
// exactly that folder. Returns true when at least one folder was removed, even if a later one
// failed.
bool DBTransactionHandler::RemoveCutRolloverLeftovers(int64_t current, int64_t numbered,
                                                      const StoreIndex& index) {
  Utils::DbgLogger log;
  bool removed = false;
  for (int64_t newest = index.Newest(); current > 0 && newest > current && numbered >= newest;) {
    const std::string path = FolderPath(dbDirectory_, newest);
    std::vector<std::string> entries;
    // No entries at all means the rollover was cut after making the folder and before publishing
    // its file. An error from this walk is checked together with the contents, before anything is
    // deleted.
    CZuError err = CZuDirectory::Walk(path, entries, 0, false, AllNames);
    // Whatever it holds beyond a header is stored data, and stays.
    const bool onlyItsFile = entries.empty() || (entries.size() == 1 && entries[0] == kLogName);
    if (err.IsError() || !onlyItsFile || !index.HoldsNothing(newest)) return removed;
    // The file goes first and the folder follows only if that worked. A crash in between leaves a
    // folder without entries, which the contents check above accepts as well.
    if (!entries.empty()) err = FXFile::RemoveFile(CZuPath::Append(path, kLogName).str());
    if (!err.IsError()) err = FXFolder::RemoveDurably(path);
    if (err.IsError()) {
      // The numbering goes on in the older folder all the same; the next
      // start tries again.
      LM_LOG(log, 0, "Could not remove the empty folder [%lld] of db [%s] left by a cut rollover: %s",
             static_cast<long long>(newest), dbId_.toString().c_str(),
             err.AsString(kErrorFormatShort).c_str());
      return removed;
    }
    removed = true;
    LM_LOG(log, 1,
           "Removed the empty folder [%lld] of db [%s] left by a cut rollover: ids up to [%lld] "
           "were numbered on in folder [%lld], where the numbering goes on",
           static_cast<long long>(newest), dbId_.toString().c_str(), static_cast<long long>(numbered),
           static_cast<long long>(current));
    // The index is const here and is not told of the removal, so the next candidate is found by
    // probing ids downwards from newest. It stays 0 when no lower folder exists, which ends the
    // loop.
    int64_t below = 0;
    for (int64_t n = newest - 1; n > 0 && below == 0; --n)
      if (index.Find(n) != nullptr) below = n;
    newest = below;
  }
  return removed;
}

// For a database named sales this gives ".sales.reset.". SetAside and RemoveSetAside must build
// the same prefix, or leftovers would not be found again.
std::string DBTransactionHandler::SetAsidePrefix() const { return "." + dbId_.second + ".reset."; }

// Renames the whole directory to a free sibling name and only then deletes it, so a deletion cut
// short leaves no half-emptied log under the real name. Returns true once the rename is done, even
// if the deletion fails, since RemoveSetAside can finish it. On false, err holds the reason.
bool DBTransactionHandler::SetAside(CZuError& err) {
  const std::string parent = CZuPath::GetParent(dbDirectory_);
  std::string aside;
  // Numbers still taken by earlier leftovers are skipped: if ".reset.1" could not be deleted, this
  // one becomes ".reset.2".
  for (int n = 1;; ++n) {
    aside = CZuPath::Append(parent, SetAsidePrefix() + std::to_string(n)).str();
    bool taken = false;
    err = CZuPath::Exists(aside, taken);
    if (err.IsError()) return false;
    if (!taken) break;
  }
  err = Utils::safeRename(dbDirectory_, aside);
  if (err.IsError()) return false;
  Utils::DbgLogger log;
  CZuError removed = Utils::safeRmDir(aside, true, true);
  if (removed.IsError())
    LM_LOG(log, 1, "Could not clean up folder [%s] with error [%s]", aside.c_str(),
           removed.AsString(kErrorFormatShort).c_str());
  return true;
}

// Best effort: a parent that cannot be listed ends it quietly, and a folder that cannot be deleted
// is logged and the rest are still tried.
void DBTransactionHandler::RemoveSetAside() {
  const std::string parent = CZuPath::GetParent(dbDirectory_);
  std::vector<std::string> names;
  if (CZuDirectory::Walk(parent, names, 0, false, AllNames).IsError()) return;
  const std::string prefix = SetAsidePrefix();
  Utils::DbgLogger log;
  for (const std::string& name : names) {
    // Searching backwards from position 0 can match only at the start of the name. The prefix
    // ".sales.reset." accepts ".sales.reset.2" but not ".sales2.reset.1".
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string path = CZuPath::Append(parent, name).str();
    CZuError err = Utils::safeRmDir(path, true, true);
    if (err.IsError())
      LM_LOG(log, 1, "Could not clean up folder [%s] with error [%s]", path.c_str(),
             err.AsString(kErrorFormatShort).c_str());
  }
}

// Fills the cache with id and the records after it in the same folder. The places are taken under
// handlerLock_, the file is read with no lock held, and the result is stored under readAheadLock_,
// so slow disk reads do not block other users of the handler. It succeeds only if id itself was
// read.
CZuError DBTransactionHandler::ReadRun(int64_t id) {
  std::vector<std::pair<int64_t, int64_t>> run;
  std::string path;
  {
    TxCriticalSectionLock lock(&handlerLock_);
    StoreIndex::Place place;
    // NextReadable may answer with a later id, so only an exact match counts as stored. Otherwise
    // run stays empty and the error is returned below.
    if (index_.NextReadable(id, place) == id) {
      run = index_.RunFrom(id, kRunRecords);
      path = StoreIndex::FilePath(dbDirectory_, place.folder);
    }
  }
  auto missing = [&](const FXCodeLocation& where) {
    return FXErrorUtil::ErrorErrNo(where, 1001, "Transaction [%lld] of db [%s] is not where the folders held it",
                                   static_cast<long long>(id), dbId_.toString().c_str());
  };
  if (run.empty()) return missing(FX_HERE);
  // Only whole records the index places are read: an append under way lies
  // past them.
  CZuFile file;
  CZuError err = file.Open(path, O_RDONLY, 0);
  if (!err.IsError()) err = file.Seek(run.front().second, SEEK_SET);
  if (err.IsError()) return err.Push(FX_HERE);
  WQMessageBaseFileHandler reader(&file);
  reader.ReadAhead();
  std::vector<std::pair<int64_t, std::unique_ptr<Indexing::IdxLiveUpdateReq>>> read;
  // Walks the file object by object and matches offsets against the run. With places at 100, 180
  // and 300, a header found at 250 matches none and is skipped, and the record at 300 is still
  // picked up. Each object is freed at the end of its turn unless it was moved into read.
  for (size_t next = 0; next < run.size();) {
    const int64_t at = reader.Position();
    WQMessageBase* object = nullptr;
    const int result = at < 0 ? kWQObjIoError : reader.GetObjectFromFile(object);
    std::unique_ptr<WQMessageBase> owned(object);
    // An unreadable object ends the run, but the records before it are kept and can still satisfy
    // the request.
    if (result != kWQObjOk) break;
    while (next < run.size() && run[next].second < at) ++next;
    if (next == run.size() || run[next].second != at) continue;
    // The tag is checked before the cast, and the id must be the one the index gave for this
    // offset. A record that fails either test is dropped and the run moves on.
    if (owned->getTagID() == Indexing::IdxLiveUpdateReq::kTag && tx::TransactionId(*owned) == run[next].first)
      read.emplace_back(run[next].first, std::unique_ptr<Indexing::IdxLiveUpdateReq>(
                                             static_cast<Indexing::IdxLiveUpdateReq*>(owned.release())));
    ++next;
  }
  // Later records alone are not enough: without id at the front the caller would look in the cache
  // and miss.
  if (read.empty() || read.front().first != id) return missing(FX_HERE);
  std::lock_guard<std::mutex> hold(readAheadLock_);
  // With 1536 messages cached, a full run of 512 just fits. With 1600 it would reach 2112, so the
  // cache is emptied first.
  if (readAhead_.size() + read.size() > kReadAheadLimit) readAhead_.clear();
  for (auto& [readId, req] : read) readAhead_[readId] = std::move(req);
  return CZuError::Success();
}

// Writes nothing to disk: it caches a message whose id the index already places, and otherwise
// lets req be freed. cached is the cache size in either case.
void DBTransactionHandler::PushTransactionToDB(std::unique_ptr<Indexing::IdxLiveUpdateReq> req,
                                               size_t& cached) {
  const int64_t id = tx::TransactionId(*req);
  bool stored = false;
  {
    // This lock is released before readAheadLock_ is taken, so the two are not nested here.
    TxCriticalSectionLock lock(&handlerLock_);
    StoreIndex::Place place;
    stored = index_.NextReadable(id, place) == id;
  }
  std::lock_guard<std::mutex> hold(readAheadLock_);
  if (stored) {
    if (readAhead_.size() >= kReadAheadLimit) readAhead_.erase(readAhead_.begin());
    readAhead_[id] = std::move(req);
  }
  cached = readAhead_.size();
}

// Hands out a copy, so the cached message stays for the next reader and the caller owns its own.
// On a miss next is left as it was.
bool DBTransactionHandler::ReadAheadCopy(int64_t id, std::unique_ptr<Indexing::IdxLiveUpdateReq>& next) {
  std::lock_guard<std::mutex> hold(readAheadLock_);
  auto it = readAhead_.find(id);
  if (it == readAhead_.end()) return false;
  next = std::make_unique<Indexing::IdxLiveUpdateReq>(*it->second);
  return true;
}

void DBTransactionHandler::DropReadAhead() {
  std::lock_guard<std::mutex> hold(readAheadLock_);
  readAhead_.clear();
}

}  // namespace I2
