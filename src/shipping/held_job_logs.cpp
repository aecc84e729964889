/*
 * Keeps a record on disk for a job whose logs are not yet delivered, and removes it once its
 * upload queues have ended well. HoldForRebuild or TakeOver opens a job's entry in jobs_, Watch
 * ties upload queues to it, and Settle closes the building phase; Hold does all of this for queues
 * that already exist. An entry counts unfinished builds in building and unended queues in open.
 * When both reach zero and nothing was marked kept, ReleaseLocked hands out the record paths and
 * Remove deletes them outside the lock.
 */
#include "shipping/held_job_logs.h"

#include <cerrno>
#include <cstdlib>

#include "common/logging.h"
#include "foundation/file.h"
#include "shipping/held_records.h"
#include "shipping/pending_playbacks.h"
#include "shipping/uploads_handler.h"

namespace I2 {

namespace {

constexpr HeldRecordKind kHeldJobLogsKind{"HeldJobLogs", "held-job-logs 1", "held job-logs record"};
constexpr size_t kLines = 6;

// A decimal number filling the whole text.
bool Number(const std::string& text, uint64_t max, uint64_t& value) {
  // strtoull would accept leading blanks and a sign, so anything but digits is refused first: "42"
  // passes, while "-1", " 42" and an empty text do not.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // Overflow shows only in errno, which strtoull does not clear. 4294967296 parses well but fails
  // a max of UINT32_MAX.
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || parsed > max) return false;
  value = parsed;
  return true;
}

}  // namespace

HeldJobLogs& HeldJobLogs::Instance() {
  static HeldJobLogs* const instance = new HeldJobLogs();
  return *instance;
}

CZuError HeldJobLogs::ListRecords(std::vector<std::string>& recordPaths) {
  return HeldRecords::List(kHeldJobLogsKind, recordPaths);
}

CZuError HeldJobLogs::ReadRecord(const std::string& recordPath, HeldJob& job) {
  std::vector<std::string> lines;
  std::string tail;
  CZuError err = HeldRecords::Read(kHeldJobLogsKind, recordPath, kLines, lines, tail);
  if (err.IsError()) return err.Push(FX_HERE);
  uint64_t jobId = 0, appType = 0, attribute = 0;
  // The client name, the backup set and a job number other than 0 are required; the last line,
  // altDbName, may be empty. The tail must be empty because HoldForRebuild publishes none. job is
  // written after these checks, so a damaged record leaves it untouched.
  if (lines[0].empty() || lines[1].empty() || !tail.empty() ||
      !Number(lines[2], UINT64_MAX, jobId) || jobId == 0 ||
      !Number(lines[3], UINT32_MAX, appType) || !Number(lines[4], UINT32_MAX, attribute))
    return HeldRecords::Unreadable(kHeldJobLogsKind, recordPath, "a field of it is damaged");
  job.clientName = lines[0];
  job.backupSet = lines[1];
  job.jobId = jobId;
  job.appType = static_cast<uint32_t>(appType);
  job.jobAttribute = static_cast<uint32_t>(attribute);
  job.altDbName = lines[5];
  return CZuError::Success();
}

// A job matches by number and backup set together. Unreadable records are passed over, and held is
// false when the listing fails, so look at the error first.
CZuError HeldJobLogs::HoldsJob(uint64_t jobId, const std::string& backupSet, bool& held) {
  held = false;
  std::vector<std::string> recordPaths;
  CZuError err = ListRecords(recordPaths);
  if (err.IsError()) return err.Push(FX_HERE);
  for (const std::string& recordPath : recordPaths) {
    HeldJob job;
    if (ReadRecord(recordPath, job).IsError()) continue;
    if (job.jobId == jobId && job.backupSet == backupSet) {
      held = true;
      break;
    }
  }
  return CZuError::Success();
}

CZuError HeldJobLogs::HasUndelivered(UploadsHandler& uploads, const std::string& jobLogDir,
                                     uint64_t jobId, const std::string& backupSet,
                                     bool& undelivered) {
  // The upload queues and pending playbacks are asked first; the record folder is read when
  // neither holds a file of the directory.
  undelivered = uploads.HoldsFilesUnder(jobLogDir) ||
                PendingPlaybacks::Instance().HoldsFilesUnder(jobLogDir);
  if (undelivered) return CZuError::Success();
  CZuError err = HoldsJob(jobId, backupSet, undelivered);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// Each success adds one to building and must be matched by one Settle, or the record is never
// released. A second stream of the job finds recordPaths filled, writes nothing and raises
// building from 1 to 2.
CZuError HeldJobLogs::HoldForRebuild(const HeldJob& job) {
  // The record is published under the lock, so two streams of one job
  // write one record and two records never share a number.
  std::lock_guard<std::mutex> guard(lock_);
  State& state = jobs_[job.jobId];
  if (state.recordPaths.empty()) {
    std::string recordPath;
    CZuError err = HeldRecords::Publish(
        kHeldJobLogsKind,
        {job.clientName, job.backupSet, std::to_string(job.jobId), std::to_string(job.appType),
         std::to_string(job.jobAttribute), job.altDbName},
        "", recordPath);
    if (err.IsError()) {
      // Drops the entry that the lookup above may just have created, unless builds or queues still
      // count on it.
      if (state.building == 0 && state.open == 0) jobs_.erase(job.jobId);
      return err.Push(FX_HERE, "Failed to hold the undelivered logs of job %llu",
                      static_cast<unsigned long long>(job.jobId));
    }
    state.recordPaths.push_back(recordPath);
  }
  ++state.building;
  return CZuError::Success();
}

CZuError HeldJobLogs::Hold(UploadsHandler& uploads, const HeldJob& job,
                           const std::vector<UploadHandle_t>& handles) {
  // The building count taken here protects the record during the loop: if the first of two queues
  // ends before the second is counted, open falls to 0 but building is still 1. With no handles,
  // Settle can release the record at once.
  CZuError err = HoldForRebuild(job);
  if (err.IsError()) return err;
  for (UploadHandle_t handle : handles) {
    if (Count(job.jobId, handle)) WatchCounted(uploads, job.jobId, handle);
  }
  Settle(job.jobId, true);
  return CZuError::Success();
}

// Gives the caller the jobs of records this run does not know yet, each with building at 1, so
// each needs one Settle after its rebuild. Jobs are handed out even when the error about
// unreadable records is returned.
CZuError HeldJobLogs::TakeOver(std::vector<HeldJob>& jobs) {
  Utils::DbgLogger log;
  jobs.clear();
  size_t unreadable = 0;
  std::lock_guard<std::mutex> guard(lock_);
  std::set<std::string> held;
  for (const auto& [jobId, state] : jobs_) held.insert(state.recordPaths.begin(), state.recordPaths.end());
  std::vector<std::string> recordPaths;
  CZuError err = ListRecords(recordPaths);
  if (err.IsError()) return err.Push(FX_HERE);
  for (const std::string& recordPath : recordPaths) {
    if (held.count(recordPath) != 0) continue;
    HeldJob job;
    err = ReadRecord(recordPath, job);
    if (err.IsError()) {
      LM_LOG(log, -1, "Keeping a held job-logs record that cannot be read: %s",
             err.AsString().c_str());
      ++unreadable;
      continue;
    }
    State& state = jobs_[job.jobId];
    // Added before the building check, so if records A and B both name job 7, the job is returned
    // once but both files are removed at its release.
    state.recordPaths.push_back(recordPath);
    // A job named by two records is rebuilt once. The rebuild covers the
    // whole log directory, so what this run kept for the job is in it.
    if (state.building != 0) continue;
    state.building = 1;
    state.kept = false;
    jobs.push_back(std::move(job));
  }
  if (unreadable != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "%zu held job-logs records cannot be read",
                                   unreadable);
  return CZuError::Success();
}

void HeldJobLogs::Watch(UploadsHandler& uploads, uint64_t jobId, UploadHandle_t handle) {
  if (Count(jobId, handle)) WatchCounted(uploads, jobId, handle);
}

// Returns false for a handle already counted for the job, so that its end is not awaited twice.
bool HeldJobLogs::Count(uint64_t jobId, UploadHandle_t handle) {
  std::lock_guard<std::mutex> guard(lock_);
  State& state = jobs_[jobId];
  if (!state.watched.insert(handle).second) return false;
  ++state.open;
  return true;
}

// Called after Count and without the lock: the hook's Ended lowers open, which must already
// include this queue, and takes lock_ itself.
void HeldJobLogs::WatchCounted(UploadsHandler& uploads, uint64_t jobId, UploadHandle_t handle) {
  CZuError err = uploads.WatchQueue(handle, [this, jobId](bool delivered) {
    Ended(jobId, delivered);
  });
  if (!err.IsError()) return;
  // A queue gone before it was watched may have ended undelivered.
  Utils::DbgLogger log;
  LM_LOG_JOB(log, 1, jobId, "Keeping the held logs of the job for the next start: %s",
             err.AsString().c_str());
  // Stands in for the hook that will not come: it takes back the count and marks the job kept, so
  // the record stays.
  Ended(jobId, false);
}

void HeldJobLogs::Ended(uint64_t jobId, bool delivered) {
  std::vector<std::string> done;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = jobs_.find(jobId);
    if (it == jobs_.end()) return;
    --it->second.open;
    // One undelivered queue is enough to keep the record, however the job's other queues end.
    if (!delivered) it->second.kept = true;
    done = ReleaseLocked(jobId);
  }
  Remove(done);
}

// Ends one building phase begun by HoldForRebuild or TakeOver. Pass complete as false when not all
// logs were queued: the record is then kept even if the queues made so far deliver.
void HeldJobLogs::Settle(uint64_t jobId, bool complete) {
  std::vector<std::string> done;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = jobs_.find(jobId);
    if (it == jobs_.end()) return;
    --it->second.building;
    if (!complete) it->second.kept = true;
    done = ReleaseLocked(jobId);
  }
  Remove(done);
}

// Needs lock_ held and jobId present in jobs_, since the lookup is not checked. An empty result
// means there is nothing to delete yet.
std::vector<std::string> HeldJobLogs::ReleaseLocked(uint64_t jobId) {
  auto it = jobs_.find(jobId);
  State& state = it->second;
  // A kept job stays known, so this run writes no second record for it.
  if (state.building != 0 || state.open != 0 || state.kept) return {};
  // Moved out before the erase, which destroys the state they live in.
  std::vector<std::string> recordPaths = std::move(state.recordPaths);
  jobs_.erase(it);
  return recordPaths;
}

void HeldJobLogs::Remove(const std::vector<std::string>& recordPaths) {
  for (const std::string& recordPath : recordPaths) {
    CZuError err = CZuFile::Delete(recordPath, true);
    if (err.IsError()) {
      // Left for the next start, which sends the job's logs again.
      Utils::DbgLogger log;
      LM_LOG(log, -1, "Failed to remove the record of delivered job logs: %s",
             err.AsString().c_str());
    }
  }
}

}  // namespace I2
