// IdxLoggingClient: writes one backup stream's action logs from the index
// commands it is given.
//
// Each command names its index database; it goes into the open log of that
// database's stream component (one open log per component, in the
// component's folder of the index cache). A log is finished when it has
// grown to the size limit, or when PushAllOpenLogsForPlayback asks: it then
// takes the next number of its component, is renamed into place as
// ActionLog_<n>.al and is handed to the push callback.
//
// A log file is a file of framed message records (WQMessageBaseFileHandler):
// first an Indexing::ActionLogHeader holding the stream description with the
// log's database, then the commands in the order given. While being written
// it lies under a hidden temporary name in the same folder. The component
// keeps its logs numbered 1..n without gaps, n in its commit file
// (StreamCommitFileLocker); the stream folder's directory information
// (StreamDirInfoFileLocker) lists the stream's components. Numbers are taken
// under a lock of the folder above the component, so writers in several
// processes share one sequence.
//
// A client initialised without a push callback finishes its open logs
// (numbered and renamed into place) when the closing archive-file
// information arrives (GotAfileInfo) and when it is destroyed; a client
// with a callback drops its unfinished logs when destroyed.
//
// Ownership and threads: one owner thread at a time; the callback is called
// on the caller's thread from inside GotCommand, GotAfileInfo, GotItem and
// PushAllOpenLogsForPlayback. Lock order: the numbering lock, then the index utilities' file locks.
// Failures: error 22 for a client that was not initialised, a command
// without a database or a name that would leave its folder; the file
// system's errors otherwise; a callback's error as it returns it (the log
// stays finished and numbered).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "messages/message_classes.h"

namespace I2 {

class PushLogFileCallBack;
class OpenActionLog;

class IdxLoggingClient {
 public:
  // Size a log may reach before it is finished, unless changed.
  static constexpr size_t kDefaultMaxLogBytes = 4u << 20;

  IdxLoggingClient();
  ~IdxLoggingClient();
  IdxLoggingClient(const IdxLoggingClient&) = delete;
  IdxLoggingClient& operator=(const IdxLoggingClient&) = delete;

  // Describes the stream the logs belong to. hostName and the four flags
  // are taken for the callers' form: logs are always written to this
  // machine's index cache, and handed to callback when one is given.
  CZuError InitializeParams(uint64_t jobId, uint32_t streamParam, const std::string& streamName,
                            const std::string& altDbName, uint32_t jobAttribute,
                            uint32_t hubgroupId, uint64_t appType, int flags,
                            const std::string& hostName, const std::string& clientName,
                            const std::string& backupSet, bool, bool,
                            PushLogFileCallBack* callback, bool, bool);

  // Appends one command to the open log of its database. An archive-file
  // information command (type 3 or 4 with command field 4) names no
  // database: its archive file id (its field 3) is listed, from then on, in
  // the directory information of every stream folder a log is placed in.
  CZuError GotCommand(Indexing::IdxCommand& command);
  // The opening (type 3) or closing (type 4) archive-file information,
  // taken as GotCommand takes it; error 22 for any other command. A client
  // without a push callback then finishes its open logs on a closing one.
  CZuError GotAfileInfo(Indexing::IdxCommand& command);
  // An item of database db, appended as GotCommand appends it; the command
  // is given a copy of db as its database record (field 3). A record
  // without a database name names the stream's database group (the backup
  // set given to InitializeParams).
  CZuError GotItem(Indexing::IdxCommand& command, IdxMetadata::IdxDbInfo& db);
  // Finishes every open log, in the order they were opened; every log is
  // finished even when an earlier one fails, and the first error returned.
  CZuError PushAllOpenLogsForPlayback();

  // The size limit of a log (at least one command goes into every log).
  void SetMaxLogBytes(size_t bytes) { maxLogBytes_ = bytes; }
  // Logs open now.
  size_t OpenLogCount() const { return open_.size(); }

 private:
  // A new log of info's database, in its component's folder (looked up
  // once per component, and again when the folder has gone).
  CZuError OpenLog(Indexing::StreamInfo& info, std::unique_ptr<OpenActionLog>& log);
  CZuError Finish(size_t at);

  bool initialized_ = false;
  Indexing::StreamInfo stream_;  // the stream's description, without a database
  PushLogFileCallBack* callback_ = nullptr;
  size_t maxLogBytes_ = kDefaultMaxLogBytes;
  std::vector<std::unique_ptr<OpenActionLog>> open_;  // in opening order
  std::map<std::string, std::string> componentDirs_;  // "db\tsecond\tthird" -> folder
  std::vector<uint32_t> afileIds_;  // archive files named by the stream, in order
};

}  // namespace I2
