/*
 * Keeps a job-commit send on disk until an upload queue has delivered it. A new send goes through
 * Hold, which writes the record, and then Queue, which makes the upload queue; SendHeld feeds
 * Queue from records that have no queue yet. When a queue ends, its hook runs Ended, which deletes
 * the record of a delivered send and then takes its path out of queued_. That set, guarded by
 * lock_, keeps one record from being queued twice, and AwaitDelivered sleeps on ended_ until the
 * paths it was given have left it.
 */
#include "shipping/held_job_commits.h"

#include <algorithm>
#include <chrono>

#include "common/connection_param.h"
#include "common/logging.h"
#include "common/names.h"
#include "foundation/file.h"
#include "foundation/path.h"
#include "indexutils/log_dir_path.h"
#include "network/host_names.h"
#include "shipping/held_records.h"
#include "shipping/log_file_type.h"
#include "shipping/upload_messages.h"
#include "shipping/uploads_handler.h"

namespace I2 {

namespace {

constexpr HeldRecordKind kKind{"HeldJobCommits", "held-job-commit 1", "held job-commit record"};
constexpr uint32_t kHeldTransferTag = Indexing::TransferFileReq::kTag;
// How often a wait for deliveries looks at its stop condition.
constexpr runtime::Duration kStopLook = std::chrono::seconds(1);

}  // namespace

// The instance is leaked on purpose of lifetime: the end hooks of upload queues capture this and
// may run late in the process.
HeldJobCommits& HeldJobCommits::Instance() {
  static HeldJobCommits* const instance = new HeldJobCommits();
  return *instance;
}

CZuError HeldJobCommits::ListRecords(std::vector<std::string>& recordPaths) {
  return HeldRecords::List(kKind, recordPaths);
}

// Fills commit as it goes, so after an error it can hold some fields of the record and must not be
// used.
CZuError HeldJobCommits::ReadRecord(const std::string& recordPath, HeldJobCommit& commit) {
  std::vector<std::string> lines;
  std::string xml;
  CZuError err = HeldRecords::Read(kKind, recordPath, 3, lines, xml);
  if (err.IsError()) return err.Push(FX_HERE);
  commit.targetHost = lines[0];
  commit.sourceDir = lines[1];
  commit.destinationDir = lines[2];
  if (commit.targetHost.empty() || commit.sourceDir.empty() || commit.destinationDir.empty())
    return HeldRecords::Unreadable(kKind, recordPath, "a place it names is damaged");
  Indexing::TransferFileReq request;
  if (request.unserialize(xml) != 0)
    return HeldRecords::Unreadable(kKind, recordPath, "its announcement is damaged");
  const WQMessageBase* info = request.getObjectAccessor(
      true, false, 3, 6, kHeldTransferTag, 0xc4684e, Indexing::StreamInfo::kModule,
      Indexing::StreamInfo::kNumber);
  if (info == nullptr)
    return HeldRecords::Unreadable(kKind, recordPath, "it carries no stream description");
  // The accessor gives the base message type, so the contents are assigned through the base part
  // of streamInfo.
  static_cast<WQMessageBase&>(commit.streamInfo) = *info;
  commit.engineTypes.clear();
  for (int type : request.getlistint(4, 7, kHeldTransferTag, 0x853c3c, true))
    commit.engineTypes.push_back(static_cast<App::IdxDbEngineType>(type));
  commit.recordPath = recordPath;
  return CZuError::Success();
}

// After success the path counts as queued, so the caller owes a Queue or a Drop; without either,
// SendHeld skips the record for the rest of this run and AwaitDelivered waits for it in vain.
CZuError HeldJobCommits::Hold(HeldJobCommit& commit) {
  Indexing::TransferFileReq request;
  UploadMessages::FillTransferFileReq(request, Indexing::LOG_FILE_TYPE_JOB_COMMIT,
                                      JOB_COMMIT_FILE, commit.streamInfo, commit.engineTypes);
  // Serialized before the lock is taken, so a failure here leaves neither a record nor an entry in
  // queued_.
  std::string xml;
  if (request.serialize(xml, false) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Cannot write the job-commit send of [%s]",
                                   commit.sourceDir.c_str());

  // The sequence is taken and the record published under the lock, so two
  // sends never share a number and no listing sees a record not counted.
  std::lock_guard<std::mutex> guard(lock_);
  std::string recordPath;
  CZuError err = HeldRecords::Publish(
      kKind, {commit.targetHost, commit.sourceDir, commit.destinationDir}, xml, recordPath);
  if (err.IsError()) return err.Push(FX_HERE);
  commit.recordPath = recordPath;
  queued_.insert(recordPath);
  return CZuError::Success();
}

CZuError HeldJobCommits::Queue(UploadsHandler& uploads, const HeldJobCommit& commit) {
  std::string host, serverClient;
  int first = 0, second = 0;
  // Demangling supplies the server client for the connection, which itself is built from the host
  // name still mangled.
  CZuError err = DemangleHostName(commit.targetHost, host, serverClient, first, second);
  UploadHandle_t handle = 0;
  if (!err.IsError()) {
    ConnectionParam connection(commit.targetHost, LM_SVC_NAME, "", serverClient);
    // The upload handler gets copies, so the caller's commit stays as it was recorded.
    Indexing::StreamInfo info = commit.streamInfo;
    std::vector<App::IdxDbEngineType> engineTypes = commit.engineTypes;
    err = uploads.InitializeUploadQ(connection, info, commit.sourceDir, commit.destinationDir,
                                    false, 0, handle, engineTypes);
  }
  if (!err.IsError()) {
    // The hook holds its own copy of the path, because commit may be gone when the queue ends.
    const std::string recordPath = commit.recordPath;
    // Watched before the file is added, so the queue cannot deliver it without Ended hearing of
    // it.
    err = uploads.WatchQueue(handle, [this, recordPath](bool delivered) {
      Ended(recordPath, delivered);
    });
    if (!err.IsError())
      err = uploads.UploadFile(handle, Indexing::LOG_FILE_TYPE_JOB_COMMIT, JOB_COMMIT_FILE);
    if (!err.IsError()) err = uploads.MarkComplete(handle);
    // A queue that got no file, or was not marked complete, would never end.
    if (err.IsError()) static_cast<void>(uploads.DiscardUploadQ(handle));
  }
  if (err.IsError()) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      // The record stays on disk and the path is free again, so a later SendHeld picks the send
      // up. Erasing a path that a hook has already removed does nothing.
      queued_.erase(commit.recordPath);
    }
    ended_.notify_all();
    return err.Push(FX_HERE, "Failed to queue the held job-commit send [%s]",
                    commit.recordPath.c_str());
  }
  return CZuError::Success();
}

CZuError HeldJobCommits::Drop(const std::vector<HeldJobCommit>& commits) {
  CZuError first;
  for (const HeldJobCommit& commit : commits) {
    // The file goes before the path leaves queued_; the other way round, a SendHeld in between
    // would find an unqueued record and send it.
    CZuError err = CZuFile::Delete(commit.recordPath, true);
    if (err.IsError() && !first.IsError()) first = err;
    std::lock_guard<std::mutex> guard(lock_);
    queued_.erase(commit.recordPath);
  }
  ended_.notify_all();
  if (first.IsError()) return first.Push(FX_HERE, "Failed to drop a held job-commit send");
  return CZuError::Success();
}

// stop is called with lock_ held, so it must not call methods here that take the lock, and it must
// not be an empty function. An empty recordPaths succeeds at once.
CZuError HeldJobCommits::AwaitDelivered(const std::vector<std::string>& recordPaths,
                                        runtime::Duration limit,
                                        const std::function<bool()>& stop) {
  const runtime::TimePoint deadline = runtime::DeadlineAfter(limit);
  std::unique_lock<std::mutex> guard(lock_);
  const auto allEnded = [&] {
    for (const std::string& recordPath : recordPaths)
      if (queued_.count(recordPath) != 0) return false;
    return true;
  };
  while (!allEnded() && !stop() && runtime::GetClock().Now() < deadline) {
    // Waiting in slices lets stop be seen although nothing signals ended_ for it. With a limit of
    // 2.5 seconds the slices end at about 1, 2 and 2.5 seconds.
    const runtime::TimePoint slice = std::min(deadline, runtime::DeadlineAfter(kStopLook));
    runtime::WaitUntil(guard, ended_, slice, allEnded);
  }
  // A record a listing cannot rule out counts as held.
  size_t held = 0;
  for (const std::string& recordPath : recordPaths) {
    bool exists = true;
    // Leaving queued_ does not prove delivery, since an undelivered queue leaves it too; the
    // missing record file does. A failed existence check counts as held.
    if (queued_.count(recordPath) != 0 || CZuPath::Exists(recordPath, exists).IsError() || exists)
      ++held;
  }
  if (held == 0) return CZuError::Success();
  return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "%zu of %zu job-commit sends are not yet delivered",
                                 held, recordPaths.size());
}

// Reads the folder without the lock, so it reflects the disk and not queued_. A job with no held
// send gives success and an empty list.
CZuError HeldJobCommits::RecordsOfJob(uint64_t jobId, std::vector<std::string>& recordPaths) {
  recordPaths.clear();
  std::vector<std::string> all;
  CZuError err = ListRecords(all);
  if (err.IsError()) return err.Push(FX_HERE);
  for (const std::string& recordPath : all) {
    HeldJobCommit commit;
    if (ReadRecord(recordPath, commit).IsError()) continue;
    if (UploadMessages::JobId(commit.streamInfo) == jobId) recordPaths.push_back(recordPath);
  }
  return CZuError::Success();
}

CZuError HeldJobCommits::SendHeld(
    UploadsHandler& uploads, const std::function<void(const HeldJobCommit&)>& beforeQueue) {
  Utils::DbgLogger log;
  std::vector<HeldJobCommit> due;
  size_t unreadable = 0;
  {
    // Listing and marking happen under one lock, so two concurrent calls cannot both pick a
    // record, and a record just published by Hold is already in queued_ when it is listed.
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> recordPaths;
    CZuError err = ListRecords(recordPaths);
    if (err.IsError()) return err.Push(FX_HERE);
    for (const std::string& recordPath : recordPaths) {
      if (queued_.count(recordPath) != 0) continue;
      HeldJobCommit commit;
      err = ReadRecord(recordPath, commit);
      if (err.IsError()) {
        LM_LOG(log, -1, "Keeping a held job-commit send that cannot be read: %s",
               err.AsString().c_str());
        ++unreadable;
        continue;
      }
      // Marked before the lock is released; from here on Queue must either make the queue or take
      // the path out again.
      queued_.insert(recordPath);
      due.push_back(std::move(commit));
    }
  }
  CZuError first;
  for (const HeldJobCommit& commit : due) {
    LM_LOG_JOB(log, 0, UploadMessages::JobId(commit.streamInfo),
               "Sending held job commit file of [%s] to [%s]", commit.sourceDir.c_str(),
               commit.targetHost.c_str());
    if (beforeQueue) beforeQueue(commit);
    CZuError err = Queue(uploads, commit);
    if (err.IsError()) {
      LM_LOG(log, -1, "%s", err.AsString().c_str());
      // A failed send does not stop the ones after it. The first such error is returned in
      // preference to the count of unreadable records.
      if (!first.IsError()) first = err;
    }
  }
  if (first.IsError()) return first.Push(FX_HERE);
  if (unreadable != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "%zu held job-commit records cannot be read",
                                   unreadable);
  return CZuError::Success();
}

// Deletes the record before erasing its path, so SendHeld never sees a delivered send as one
// without a queue. An undelivered send keeps its record and only leaves queued_, which makes it
// due for the next SendHeld.
void HeldJobCommits::Ended(const std::string& recordPath, bool delivered) {
  if (delivered) {
    CZuError err = CZuFile::Delete(recordPath, true);
    if (err.IsError()) {
      // Kept counted as queued: this run does not send it again; the next
      // start does.
      Utils::DbgLogger log;
      LM_LOG(log, -1, "Failed to remove the record of a delivered job-commit send: %s",
             err.AsString().c_str());
      return;
    }
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    queued_.erase(recordPath);
  }
  ended_.notify_all();
}

}  // namespace I2
