/*
 * Runs a simulated backup job against a log manager and reports how each stream fared. RunJob
 * starts one thread per stream; each thread opens its own session, writes and hands over log
 * files, sends items, waits for their commit and ends the stream. Each thread writes only to its
 * own StreamReport, so no lock is needed, but the JobReport totals are meaningful only once RunJob
 * has returned. CommitJob comes after that, since it gathers the afile ids from the same report.
 * The options must name at least one database, because streams and the job commit use the first
 * one and the data is spread over them by remainder.
 */
#include "backup_job.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "indexclient/idx_logging_client.h"
#include "indexclient/push_log_file_callback.h"
#include "messages/catalogue.h"
#include "stream_afile.h"

namespace simbackup {

namespace {

constexpr uint32_t kCommandTag = Indexing::IdxCommand::kTag;
// Content of one command of a log file, and what a log adds around it.
constexpr size_t kChunkBytes = 4096;
constexpr size_t kLogOverheadBytes = 1024;
// Commands per log-items request.
constexpr int kItemsPerBatch = 50;

// Hands each log the stream's logging client finishes to the log manager,
// counting it in the stream's report as written, then as pushed once
// acknowledged.
class HandToLogManager : public I2::PushLogFileCallBack {
 public:
  // Keeps references only, so the session and report must outlive this object.
  HandToLogManager(StreamSession& session, StreamReport& report)
      : session_(session), report_(report) {}
  // logsWritten rises before the hand-over and logFiles after it, so a refused log shows as a
  // difference between the two.
  CZuError HandleLogFile(Indexing::StreamInfo& info, const std::string& path) override {
    ++report_.logsWritten;
    CZuError err = session_.LogFile(info, path);
    if (err.IsError()) return err.Push(FX_HERE);
    ++report_.logFiles;
    report_.taken.push_back(path);
    return CZuError::Success();
  }

 private:
  StreamSession& session_;
  StreamReport& report_;
};

// The same size and seed give the same text, so runs are repeatable. Seed 0 starts "ahovc" and
// repeats every 26 bytes; the callers' seeds are not negative.
std::string Payload(size_t bytes, int seed) {
  std::string text(bytes, 'a');
  for (size_t i = 0; i < bytes; ++i) text[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return text;
}

CZuError WriteLogFiles(const JobOptions& options, const StreamIdentity& id, StreamSession& session,
                       StreamReport& report, const Indexing::IdxCommand* afileInfo) {
  // Declared before the writer, which is given its address, so that it is destroyed after the
  // writer.
  HandToLogManager toLogManager(session, report);
  I2::IdxLoggingClient writer;
  CZuError err = writer.InitializeParams(id.jobId, 0, id.streamName, id.altDbName, 0, id.hubgroupId,
                                         static_cast<uint64_t>(id.appType),
                                         static_cast<int>(id.flags), "", id.clientName,
                                         id.backupSet, true, true, &toLogManager, false, false);
  if (err.IsError()) return err.Push(FX_HERE);
  if (afileInfo != nullptr) {
    // The writer gets a copy, leaving the caller's command unchanged for SendItems, which sends it
    // again.
    Indexing::IdxCommand command = *afileInfo;
    err = writer.GotCommand(command);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  // Each log is finished by the push below, whatever its size.
  writer.SetMaxLogBytes(SIZE_MAX);
  // With logBytes 10240, data is 9216 and the loop below makes commands of 4096, 4096 and 1024
  // bytes. At 1024 or less, data is 1, so a log still gets one command.
  const size_t data = options.logBytes > kLogOverheadBytes ? options.logBytes - kLogOverheadBytes : 1;
  const std::string chunk = Payload(kChunkBytes, 0);
  for (int log = 0; log < options.logsPerStream; ++log) {
    // Logs take the databases in turn: with two databases, logs 0 and 2 go to the first and log 1
    // to the second.
    const Database& db = options.databases[static_cast<size_t>(log) % options.databases.size()];
    for (size_t written = 0, n = 0; written < data; written += kChunkBytes, ++n) {
      const size_t take = std::min(kChunkBytes, data - written);
      Indexing::IdxCommand command =
          MakeCommand(1, db, "/data/" + id.streamName + "/file" + std::to_string(log) + "." +
                                 std::to_string(n),
                      take == kChunkBytes ? chunk : chunk.substr(0, take));
      err = writer.GotCommand(command);
      if (err.IsError()) return err.Push(FX_HERE);
    }
    // Pushing inside the loop ends this log before the next begins; otherwise, with no size limit
    // set, the data of several turns would run together.
    err = writer.PushAllOpenLogsForPlayback();
    if (err.IsError()) return err.Push(FX_HERE);
  }
  return CZuError::Success();
}

// Sends items straight through the session, not through log files. The afile command goes first,
// in a request of its own, unless skipLoggingClient is set.
CZuError SendItems(const JobOptions& options, const StreamIdentity& id, StreamSession& session,
                   const Indexing::IdxCommand* afileInfo) {
  std::vector<Indexing::IdxCommand> batch;
  if (afileInfo != nullptr && !options.skipLoggingClient) {
    CZuError err = session.LogItems(id.jobId, id.streamName, {*afileInfo});
    if (err.IsError()) return err.Push(FX_HERE);
  }
  for (int item = 0; item < options.itemsPerStream; ++item) {
    const Database& db = options.databases[static_cast<size_t>(item) % options.databases.size()];
    // The type cycles through 0, 1 and 2, and the item number seeds the payload, so neighbouring
    // items differ in type, path and content.
    batch.push_back(MakeCommand(item % 3, db, "/data/" + id.streamName + "/item" + std::to_string(item),
                                Payload(64, item)));
    // The second test sends the last, partly filled batch: 120 items go out as 50, 50 and 20. With
    // no items, no request is sent.
    if (static_cast<int>(batch.size()) == kItemsPerBatch || item + 1 == options.itemsPerStream) {
      CZuError err = session.LogItems(id.jobId, id.streamName, batch);
      if (err.IsError()) return err.Push(FX_HERE);
      batch.clear();
    }
  }
  return CZuError::Success();
}

// Thread body of one stream. Each step runs only if the ones before it succeeded, so the first
// failure also skips EndStream. A thread can't return the error, so its text goes into
// report.failure.
void RunStream(const JobOptions& options, int index, StreamReport& report) {
  StreamIdentity id;
  id.jobId = options.jobId;
  // Stream names count from 1: index 0 gives the prefix followed by "1".
  id.streamName = options.streamPrefix + std::to_string(index + 1);
  id.backupSet = options.backupSet;
  id.clientName = options.clientName;
  id.flags = options.streamFlags;
  id.altDbName = options.altDbName;
  report.name = id.streamName;
  const Indexing::StreamInfo info = MakeStreamInfo(id, options.databases.front());

  StreamSession session;
  CZuError err;
  Indexing::IdxCommand afileInfo;
  if (options.allocateAfiles) {
    uint32_t afileId = 0;
    err = AllocateStreamAfile(id.jobId, id.hubgroupId, afileId);
    if (!err.IsError()) afileInfo = AfileInfoCommand(id.jobId, afileId);
    // Recorded before the session steps, so CommitJob still lists the afile of a stream that fails
    // later.
    report.afileId = afileId;
  }
  // A null pointer tells WriteLogFiles and SendItems that there is no afile command. After a
  // failed allocation the command is empty, but err keeps both from running.
  const Indexing::IdxCommand* afile = options.allocateAfiles ? &afileInfo : nullptr;
  if (!err.IsError()) err = session.Connect(options.lmClient);
  if (!err.IsError()) err = session.BeginStream(info, options.skipLoggingClient);
  if (!err.IsError()) err = WriteLogFiles(options, id, session, report, afile);
  if (!err.IsError()) err = SendItems(options, id, session, afile);
  if (!err.IsError()) {
    // Commit results go into report.commit, whose errorText FailedStreams checks separately from
    // failure.
    err = session.CommitItems(id.jobId, id.streamName, options.progressInterval,
                              options.commitWaitSecs, report.commit);
  }
  if (!err.IsError()) err = session.EndStream(info);
  if (err.IsError()) {
    report.failure = err.AsString(kErrorFormatMessages);
    return;
  }
  // The log manager writes one log per database its items went to.
  if (!options.skipLoggingClient) {
    // SendItems takes the databases in turn, so 3 items over 5 databases reach 3 of them and 120
    // items reach all 5.
    report.itemLogs = std::min<int>(options.itemsPerStream, static_cast<int>(options.databases.size()));
  }
}

}  // namespace

// Built from the inside out: path and payload fill a record, the record goes into an item, and the
// item and the database go into the command beside its type. Each part is filled before it is
// placed in the next.
Indexing::IdxCommand MakeCommand(int64_t type, const Database& db, const std::string& itemPath,
                                 const std::string& payload) {
  Indexing::IdxCommandRecord record;
  constexpr uint32_t kRecordTag = Indexing::IdxCommandRecord::kTag;
  record.setstring(18, 33, itemPath, kRecordTag, WQFieldNameHash("itemPath"));
  record.setstring(19, 34, payload, kRecordTag, WQFieldNameHash("itemData"));
  Indexing::IdxCommandItem item;
  item.setObjectAccessor(record, 1, 1, Indexing::IdxCommandItem::kTag, 0x85cd80);
  IdxMetadata::IdxDbInfo database;
  constexpr uint32_t kDbTag = IdxMetadata::IdxDbInfo::kTag;
  database.setstring(1, 1, db.name, kDbTag, 0x74597c);
  database.setstring(2, 5, db.secondId, kDbTag, 0xb81ac0);
  database.setstring(3, 9, db.thirdId, kDbTag, 0xa582d8);
  Indexing::IdxCommand command;
  command.setint64(1, 1, type, kCommandTag, 0xb25794);
  command.setObjectAccessor(item, 2, 2, kCommandTag, 0x317b13);
  command.setObjectAccessor(database, 3, 3, kCommandTag, 0x2c764c);
  return command;
}

// Includes logs that were not acknowledged; LogFiles counts only those that were.
int JobReport::LogsWritten() const {
  int n = 0;
  for (const StreamReport& s : streams) n += s.logsWritten;
  return n;
}

int JobReport::LogFiles() const {
  int n = 0;
  for (const StreamReport& s : streams) n += s.logFiles;
  return n;
}

int JobReport::ItemLogs() const {
  int n = 0;
  for (const StreamReport& s : streams) n += s.itemLogs;
  return n;
}

// A stream counts once, even with both errors set. Testing errorText as well catches a commit that
// reported an error although the stream's calls succeeded.
int JobReport::FailedStreams() const {
  return static_cast<int>(std::count_if(streams.begin(), streams.end(), [](const StreamReport& s) {
    return !s.failure.empty() || !s.commit.errorText.empty();
  }));
}

// Commits the job as a whole over a new session, so the identity carries no stream name. Streams
// that failed are not filtered out here; a caller that wants to commit only complete jobs must
// check FailedStreams first.
CZuError CommitJob(const JobOptions& options, const JobReport& report, int64_t startTime,
                   int64_t jobTime) {
  StreamIdentity id;
  id.jobId = options.jobId;
  id.backupSet = options.backupSet;
  id.clientName = options.clientName;
  id.flags = options.streamFlags;
  id.altDbName = options.altDbName;
  std::vector<unsigned int> afileIds;
  // Zero means the stream got no afile; with allocateAfiles off the list is empty.
  for (const StreamReport& s : report.streams)
    if (s.afileId != 0) afileIds.push_back(s.afileId);
  Indexing::JobCommit commit;
  constexpr uint32_t kCommitTag = Indexing::JobCommit::kTag;
  // The list is passed by address; afileIds lives until this function ends, past the call that
  // sends the commit.
  commit.setlistuint(2, 2, &afileIds, kCommitTag, 0x215dd2);
  commit.setint64(3, 3, startTime, kCommitTag, 0x158a4f);
  commit.setint64(4, 4, jobTime, kCommitTag, 0x336a48);

  StreamSession session;
  CZuError err = session.Connect(options.lmClient);
  if (!err.IsError())
    err = session.JobCommit(MakeStreamInfo(id, options.databases.front()), commit);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// Blocks until the last stream ends and returns no error itself; callers learn of failures through
// FailedStreams or the stream reports.
void RunJob(const JobOptions& options, JobReport& report) {
  // Sized before a thread starts, because each thread holds a reference to its element and a later
  // resize could move it.
  report.streams.assign(static_cast<size_t>(options.streams), StreamReport());
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  // std::thread copies its arguments, so the wrappers are needed for threads to share the options
  // and write into the caller's report.
  for (int i = 0; i < options.streams; ++i)
    threads.emplace_back(RunStream, std::cref(options), i, std::ref(report.streams[static_cast<size_t>(i)]));
  // The joins keep options and report in use only during this call, and make the time below cover
  // the slowest stream.
  for (std::thread& t : threads) t.join();
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace simbackup
