// BkpStreamHandler: one open backup stream of one backup job, from its
// begin-stream to its end-stream (the registry, bkp_jobs_handler.h, makes
// and deletes it). It turns the stream's log items into action logs through
// its index logging client, and queues every finished log of the stream
// (handed in by a log-file request or finished by the logging client) to
// every index server of the log's database: one upload queue per database
// and server, opened at the database's first log and marked complete at the
// end of the stream. For clients in cloud laptop mode every queued log is
// also registered with the index-log register.
//
// Where a queue goes: an index server on this machine gets a local-playback
// queue (the log is played back where it lies); any other gets a queue that
// ships the log to the log manager of its machine, into the same place of
// that machine's index cache ("%IDXCHE%/JobLogs/.../<database>/<stream>/...").
// Logs are queued under their name in the stream component's log folder.
//
// Ownership: the registry owns handlers through shared pointers, so a user
// that found one keeps it alive; the upload handler is not owned.
// Threads: every operation runs under the stream lock, which the holding
// thread may take again (the logging client calls back into HandleLogFile
// from inside HandleLogItems and CommitLogs).
// Lock order: the registry lock, then the stream lock (initialisation); the
// stream lock before the upload handler's locks, the server-time lock and
// the held job logs' lock.
// Failures: error 22 with the texts of the operations; the platform's
// errors with this handler's locations added.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/db_keys.h"
#include "common/logging.h"
#include "foundation/error.h"
#include "indexclient/idx_logging_client.h"
#include "indexclient/push_log_file_callback.h"
#include "messages/message_classes.h"
#include "runtime/critical_section.h"
#include "shipping/log_file_admission.h"
#include "shipping/upload_entry.h"

namespace I2 {

class BkpStreamHandler;
class UploadsHandler;

// The logging client's callback: hands each finished log to its stream.
class LMPushLogFileCallBack : public PushLogFileCallBack {
 public:
  explicit LMPushLogFileCallBack(BkpStreamHandler* handler) : m_handler(handler) {}
  CZuError HandleLogFile(Indexing::StreamInfo& info, const std::string& path) override;

 private:
  BkpStreamHandler* m_handler;
};

class BkpStreamHandler {
 public:
  // uploads: the upload handler the stream's queues go to; null for the
  // service's (UploadsHandler::Instance()).
  explicit BkpStreamHandler(UploadsHandler* uploads = nullptr);
  BkpStreamHandler(const BkpStreamHandler&) = delete;
  BkpStreamHandler& operator=(const BkpStreamHandler&) = delete;

  // Takes the stream's description; with skipLoggingClient false sets up
  // the logging client. Called once, right after creation.
  CZuError Initialize(Indexing::StreamInfo& info, bool skipLoggingClient);
  // Queues the finished log at path (see above). info is the description the
  // caller holds, with the log's database; it is not changed.
  CZuError HandleLogFile(Indexing::StreamInfo& info, const std::string& path);
  // HandleLogFile where it needs no wait, for a session callback: handled
  // stays false (and nothing is done) while another thread holds the stream
  // lock, at the first log of a database or backup set (its queues to open,
  // the central server to ask) and in cloud laptop mode.
  CZuError HandleLogFileWithoutWait(Indexing::StreamInfo& info, const std::string& path,
                                    bool& handled);
  // Hands a batch of index commands to the logging client, stamped with the
  // central server's time where the backup set asks for it. After a failed
  // batch the stream refuses further items and commits.
  CZuError HandleLogItems(Indexing::IdxCommandList& list);
  // Finishes every open log of the logging client, which queues it.
  CZuError CommitLogs();
  // Before a commit is answered: when a queue of the stream still holds
  // logs, they become held work of the job (held_job_logs.h), so a job
  // reported done loses none to a crash. Fails when they cannot be held.
  CZuError HoldUndelivered();
  // End of the stream: commits (when it writes logs) and marks every queue
  // complete. The handler refuses commits afterwards.
  CZuError HandleEndStream();

  // The upload handles of a database, in server order (empty when none is
  // open); for diagnostics and tests.
  std::vector<UploadHandle_t> UploadHandles(const DbIdentifier& db);

 private:
  // The queues of one database and the folder its logs lie in.
  struct DbQueues {
    std::string sourceDir;    // the stream component's log folder
    std::string resolvedDir;  // the same, every link resolved
    HeldFolder heldDir;       // resolvedDir held open
    std::vector<UploadHandle_t> handles;
  };

  UploadsHandler& Uploads();
  // HandleLogFile's work, stream lock held; with mayWait false it stops,
  // handled false, before anything that may wait.
  CZuError QueueLogFileLocked(Indexing::StreamInfo& info, const std::string& path, bool mayWait,
                              bool& handled);
  // Opens one queue per index server of the database (steps of the first
  // log of a database). On failure no queue stays open.
  CZuError OpenQueues(const Indexing::StreamInfo& callerInfo, const std::string& dbName,
                      const std::string& shipName, const std::string& backupSet,
                      DbQueues& queues);
  // Gives back queues opened for a database whose later queue failed.
  void ReleaseQueues(const std::vector<UploadHandle_t>& handles);
  // The central server's alternate-name answer for the backup set, asked at
  // the set's first log of the stream and kept for the stream's life, so all
  // of a stream's logs of a database go to one set of queues. A failed
  // question counts as no (and is asked again at the next log).
  bool UseAltDbName(const std::string& backupSet);
  // Registers the queued log name (cloud laptop mode).
  CZuError RegisterLog(Indexing::StreamInfo& info, const std::string& shipName,
                       const std::string& name);
  // Stamps a command of type 0 or 2 that carries a record with the server
  // time.
  CZuError StampServerTime(WQMessageBase& command);

  TxCriticalSection m_lock;  // guards every member below, and every operation
  std::map<DbIdentifier, DbQueues> m_uploadQueues;
  std::map<std::string, bool> m_altNameAnswers;  // by backup set (UseAltDbName)
  Utils::DbgLogger m_log;
  uint64_t m_jobId = 0;
  std::string m_streamName;
  int32_t m_appType = 0;
  uint32_t m_jobAttribute = 0;
  std::string m_altDbName;
  uint64_t m_streamHandle = 0;
  bool m_useLoggingClient = false;
  IdxLoggingClient m_loggingClient;
  std::string m_firstError;  // empty until a batch of items fails; short form (peers see it)
  LMPushLogFileCallBack m_pushCallback{this};
  bool m_registerLogs = false;
  std::string m_clientName;
  std::string m_backupSet;
  bool m_ended = false;
  UploadsHandler* m_uploads;  // not owned; null: the service's
};

}  // namespace I2
