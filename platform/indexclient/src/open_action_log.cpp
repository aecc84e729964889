/*
 * Writes an action log under a temporary name and turns it into the component's next log only at
 * the end. ComponentDir checks the identifiers and gets the folder, Create opens the file there
 * and writes the header, Append adds records, and Finish places the result. A non-empty tempPath_
 * marks a log that is not yet placed: the destructor deletes the file it names, and Finish clears
 * it once placing has succeeded.
 */
#include "open_action_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "indexutils/index_dir_manager.h"
#include "indexutils/safe_names.h"
#include "stream_fields.h"

namespace I2 {

namespace {

// Numbers the logs of this process; with the process id it keeps temporary names apart, such as
// ".ActionLog.71.0.tmp" and ".ActionLog.71.1.tmp" for process 71.
std::atomic<uint64_t> g_tempCounter{0};

CZuError RecordError(const FXCodeLocation& where, int result, const std::string& path) {
  return FXErrorUtil::ErrorErrNo(where, 22, "Failed to write a record to [%s], result [%d]",
                                 path.c_str(), result);
}

}  // namespace

CZuError OpenActionLog::ComponentDir(const Indexing::StreamInfo& info, std::string& dir) {
  Indexing::StreamInfo copy = info;
  // Both identifiers must pass as path names before the directory manager is asked, so a bad one
  // creates no folder.
  const WQMessageBase* db = ClientFields::StreamDb(copy);
  if (db == nullptr || !Utils::IsSafePathName(ClientFields::SecondId(*db)) ||
      !Utils::IsSafePathName(ClientFields::ThirdId(*db))) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                   "The database of an action log needs a name and two identifiers");
  }
  CZuError err = IndexDirManager::Instance()->GetStreamComponentLogDir(&copy, dir);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError OpenActionLog::Create(const Indexing::StreamInfo& info, const std::string& componentDir,
                               std::unique_ptr<OpenActionLog>& log) {
  // The constructor is private, which std::make_unique could not reach. From here on an early
  // return destroys made, and its destructor clears up.
  std::unique_ptr<OpenActionLog> made(new OpenActionLog());
  made->info_ = info;
  const WQMessageBase* db = ClientFields::StreamDb(made->info_);
  if (db == nullptr)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "An action log needs a database");
  ComponentLogs::Place& place = made->place_;
  made->dbName_ = ClientFields::DbName(*db);
  place.streamName = ClientFields::StreamName(made->info_);
  place.secondId = ClientFields::SecondId(*db);
  place.thirdId = ClientFields::ThirdId(*db);
  place.componentDir = componentDir;

  made->tempPath_ = place.componentDir + "/.ActionLog." + std::to_string(::getpid()) + "." +
                    std::to_string(g_tempCounter.fetch_add(1)) + ".tmp";
  CZuError err = made->file_.Open(made->tempPath_, O_RDWR | O_CREAT | O_EXCL, 0644);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to create [%s]", made->tempPath_.c_str());
  Indexing::ActionLogHeader header;
  header.setObjectAccessor(made->info_, 1, 1, Indexing::ActionLogHeader::kTag, 0xc4684e);
  const int written = made->records_.AddObjectToFile(header);
  if (written != kWQObjOk) return RecordError(FX_HERE, written, made->tempPath_);
  // The size is asked of the file itself, so the count includes the header and whatever the file
  // handler writes around a record.
  int64_t size = 0;
  err = made->file_.Size(size);
  if (err.IsError()) return err.Push(FX_HERE);
  made->bytes_ = static_cast<uint64_t>(size);
  log = std::move(made);
  return CZuError::Success();
}

OpenActionLog::~OpenActionLog() {
  if (tempPath_.empty()) return;
  if (file_.IsValid()) (void)file_.Close();
  (void)CZuFile::Delete(tempPath_, true);
}

// The stream name takes no part in the comparison.
bool OpenActionLog::IsFor(const WQMessageBase& db) const {
  return ClientFields::DbName(db) == dbName_ && ClientFields::SecondId(db) == place_.secondId &&
         ClientFields::ThirdId(db) == place_.thirdId;
}

CZuError OpenActionLog::Append(Indexing::IdxCommand& command) {
  const int written = records_.AddObjectToFile(command);
  if (written != kWQObjOk) return RecordError(FX_HERE, written, tempPath_);
  int64_t size = 0;
  CZuError err = file_.Size(size);
  if (err.IsError()) return err.Push(FX_HERE);
  // Reached only when the record is written and the size is known; after a failure bytes_ keeps
  // its former value.
  bytes_ = static_cast<uint64_t>(size);
  return CZuError::Success();
}

CZuError OpenActionLog::Finish(std::string& path, const std::vector<uint32_t>& afileIds) {
  place_.afileIds = afileIds;
  CZuError err = file_.Flush();
  // Each step runs only if the one before succeeded, so a file that could not be flushed or closed
  // is not placed, and the first error is the one reported.
  if (!err.IsError()) err = file_.Close();
  uint64_t number = 0;
  if (!err.IsError()) err = ComponentLogs::PlaceNextLog(place_, tempPath_, path, number);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to finish action log [%s]", tempPath_.c_str());
  // Must come after placing: cleared earlier, a failed placement would leave the temporary file
  // behind.
  tempPath_.clear();
  return CZuError::Success();
}

}  // namespace I2
