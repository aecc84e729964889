/*
 * Spreads a job's index commands over open action logs, one for each database component, and
 * passes the finished logs on. GotCommand does the main work; GotItem first puts the database into
 * the command, and GotAfileInfo adds the reaction to a close. A log is finished when it reaches
 * the size limit or when PushAllOpenLogsForPlayback runs. InitializeParams must come first,
 * because its stream record is the template for the logs.
 */
#include "indexclient/idx_logging_client.h"

#include <algorithm>

#include "indexclient/push_log_file_callback.h"
#include "indexutils/safe_names.h"
#include "open_action_log.h"
#include "stream_fields.h"

namespace I2 {

namespace {

constexpr uint32_t kStreamTag = Indexing::StreamInfo::kTag;
constexpr int64_t kCloseAfileInfo = 4;

}  // namespace

IdxLoggingClient::IdxLoggingClient() = default;
IdxLoggingClient::~IdxLoggingClient() {
  // Without a callback the logs still open are finished here, and an error is dropped because a
  // destructor cannot return it. With a callback nothing is pushed at this point, so the owner has
  // to call PushAllOpenLogsForPlayback before.
  if (callback_ == nullptr) (void)PushAllOpenLogsForPlayback();
}

CZuError IdxLoggingClient::InitializeParams(uint64_t jobId, uint32_t streamParam,
                                            const std::string& streamName,
                                            const std::string& altDbName, uint32_t jobAttribute,
                                            uint32_t hubgroupId, uint64_t appType, int flags,
                                            const std::string&, const std::string& clientName,
                                            const std::string& backupSet, bool, bool,
                                            PushLogFileCallBack* callback, bool, bool) {
  if (!Utils::IsSafePathName(streamName) || !Utils::IsSafePathName(backupSet) ||
      (!clientName.empty() && !Utils::IsSafePathName(clientName))) {
    return FXErrorUtil::ErrorErrNo(
        FX_HERE, 22, "Invalid stream [%s], backup set [%s] or client [%s] for action logs",
        streamName.c_str(), backupSet.c_str(), clientName.c_str());
  }
  Indexing::StreamInfo stream;
  stream.setint64(1, 1, static_cast<int64_t>(jobId), kStreamTag, 0x9a9b8);
  stream.setint64(2, 2, streamParam, kStreamTag, 0x5830ca);
  // The cast keeps negative flags from being sign-extended to 64 bits: -1 is stored as 4294967295.
  stream.setint64(3, 3, static_cast<uint32_t>(flags), kStreamTag, 0xb8521);
  stream.setint64(4, 4, static_cast<int64_t>(appType), kStreamTag, 0xad84fb);
  stream.setstring(5, 5, altDbName, kStreamTag, 0xa7102a);
  stream.setstring(6, 9, backupSet, kStreamTag, 0xe8cdc9);
  stream.setstring(8, 14, streamName, kStreamTag, 0xbf78bb);
  stream.setint64(9, 18, jobAttribute, kStreamTag, 0xae6b77);
  stream.setint64(10, 19, hubgroupId, kStreamTag, 0xabf829);
  stream.setstring(11, 20, clientName, kStreamTag, 0xb304f6);
  stream_ = stream;
  callback_ = callback;
  initialized_ = true;
  return CZuError::Success();
}

CZuError IdxLoggingClient::GotCommand(Indexing::IdxCommand& command) {
  if (!initialized_)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "The index logging client is not initialized");
  // Archive-file information goes into no log. Its id joins a list without duplicates, which
  // Finish hands to the logs finished from then on.
  if (const WQMessageBase* afile = ClientFields::CommandAfileInfo(command)) {
    const uint32_t id = ClientFields::AfileId(*afile);
    if (id == 0) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Archive-file information without an id");
    if (std::find(afileIds_.begin(), afileIds_.end(), id) == afileIds_.end())
      afileIds_.push_back(id);
    return CZuError::Success();
  }
  const WQMessageBase* db = ClientFields::CommandDb(command);
  if (db == nullptr || ClientFields::DbName(*db).empty())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Index command without a database");

  size_t at = 0;
  while (at < open_.size() && !open_[at]->IsFor(*db)) ++at;
  if (at == open_.size()) {
    // The database is set on a copy, so the template in stream_ stays free of any one database.
    Indexing::StreamInfo info = stream_;
    ClientFields::SetStreamDb(info, *db);
    std::unique_ptr<OpenActionLog> log;
    CZuError err = OpenLog(info, log);
    if (err.IsError()) return err.Push(FX_HERE);
    // The new log lands at the end, which is the index at already holds, so the code below works
    // for found and new logs alike.
    open_.push_back(std::move(log));
  }
  CZuError err = open_[at]->Append(command);
  if (err.IsError()) return err.Push(FX_HERE);
  // The size is checked after the append, so a log may pass the limit by its last command. The
  // next command for that database then opens a new log.
  if (open_[at]->Bytes() >= maxLogBytes_) {
    err = Finish(at);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  return CZuError::Success();
}

CZuError IdxLoggingClient::GotAfileInfo(Indexing::IdxCommand& command) {
  if (ClientFields::CommandAfileInfo(command) == nullptr)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Not an archive-file information command");
  // This goes first so that the id is in the list before a close finishes the logs.
  CZuError err = GotCommand(command);
  if (err.IsError()) return err.Push(FX_HERE);
  if (callback_ == nullptr && ClientFields::CommandType(command) == kCloseAfileInfo) {
    err = PushAllOpenLogsForPlayback();
    if (err.IsError()) return err.Push(FX_HERE);
  }
  return CZuError::Success();
}

CZuError IdxLoggingClient::GotItem(Indexing::IdxCommand& command, IdxMetadata::IdxDbInfo& db) {
  WQMessageBase& given = ClientFields::SetCommandDb(command, db);
  // An item that names no database goes to the one named after the backup set, which
  // InitializeParams stored in this field.
  if (ClientFields::DbName(given).empty())
    ClientFields::SetDbName(given, stream_.getstring(6, 9, kStreamTag, 0xe8cdc9));
  CZuError err = GotCommand(command);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError IdxLoggingClient::PushAllOpenLogsForPlayback() {
  CZuError first;
  while (!open_.empty()) {
    // Finish removes the log from open_ before anything can fail, so index 0 is a different log
    // each time and the loop ends even if they all fail. The first error is returned and the
    // remaining logs are still tried.
    CZuError err = Finish(0);
    if (err.IsError() && !first.IsError()) first = err.Push(FX_HERE);
  }
  return first;
}

CZuError IdxLoggingClient::OpenLog(Indexing::StreamInfo& info,
                                   std::unique_ptr<OpenActionLog>& log) {
  const WQMessageBase& db = *ClientFields::StreamDb(info);
  // The tabs keep the parts apart; without them "ab" with "c" and "a" with "bc" would share a key.
  const std::string key =
      ClientFields::DbName(db) + "\t" + ClientFields::SecondId(db) + "\t" + ClientFields::ThirdId(db);
  auto known = componentDirs_.find(key);
  if (known != componentDirs_.end()) {
    // A folder found earlier is tried first, which saves working it out for each new log. A
    // failure here is not returned, since the full path below gets another try.
    if (!OpenActionLog::Create(info, known->second, log).IsError()) return CZuError::Success();
    componentDirs_.erase(known);  // the folder may have gone: make it again
  }
  std::string dir;
  CZuError err = OpenActionLog::ComponentDir(info, dir);
  if (!err.IsError()) err = OpenActionLog::Create(info, dir, log);
  if (err.IsError()) return err.Push(FX_HERE);
  componentDirs_.emplace(key, dir);
  return CZuError::Success();
}

CZuError IdxLoggingClient::Finish(size_t at) {
  // The log leaves open_ whether or not the rest succeeds, so a later command for its database
  // starts a new log instead of adding to a finished one.
  std::unique_ptr<OpenActionLog> log = std::move(open_[at]);
  open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(at));
  std::string path;
  CZuError err = log->Finish(path, afileIds_);
  if (err.IsError()) return err.Push(FX_HERE);
  if (callback_ == nullptr) return CZuError::Success();
  err = callback_->HandleLogFile(log->Info(), path);
  // The log is already finished when the push fails, so the path in the message tells where the
  // file lies.
  if (err.IsError()) return err.Push(FX_HERE, "Push of action log [%s] failed", path.c_str());
  return CZuError::Success();
}

}  // namespace I2
