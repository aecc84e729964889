// Held job logs: the logs of a committed stream that its upload queues have
// not yet delivered are held work. The job manager reports a job done once
// its streams are committed, and the start-up resumption rebuilds queues
// only for jobs still running there, so before a commit is answered with
// logs still queued (an index server down or unreachable) the job gets a
// record naming its log directory; its queues are watched (never given up
// at the retry limit: past it they back off, uploads_handler.h Retry) and
// the record goes once every watched queue of the
// job ended with all its logs delivered. At the next start the resumption
// rebuilds the queues of every job a record names, as for running jobs,
// and removes the record the same way. A queue that ended undelivered, or a
// job whose queues could not all be rebuilt, keeps its record for the next
// start; a record that cannot be read is kept and logged each time it is met.
// The resumption holds a job still running at the job manager the same way
// while it rebuilds its queues: the job may be reported done before they
// deliver, and a host killed then would otherwise never send the rest.
// While a job's logs are undelivered (HasUndelivered) its log directory is
// their only copy: the cache cleanup keeps it ("logs held for delivery to
// the index server") and a failed archive job leaves it in place
// (archiver.h removeFailedLogs).
//
// Records: one file per job in <cache>/<TEMP_DIR>/HeldJobLogs, in the form
// of held_records.h. Layout: the line "held-job-logs 1", then one line each
// for the client name of the machine whose index cache holds the job's log
// directory, the backup set, the job id, the application type, the job
// attribute (both decimal) and the alternate database name (may be empty).
//
// Ownership and threads: one process-wide instance (Instance), never
// destroyed; any thread. Lock order: lock_ is a leaf: no upload-handler call
// and no wait happens under it (a queue's end hook takes it); callers may
// hold a stream lock.
// Failures: the file system's errors with the record's path; error 22 for a
// record that cannot be written or read.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "shipping/upload_entry.h"

namespace I2 {

class UploadsHandler;

// The coordinates of a job's log directory and what its queues are made with.
struct HeldJob {
  std::string clientName;  // whose index cache holds the log directory
  std::string backupSet;
  uint64_t jobId = 0;
  uint32_t appType = 0;
  uint32_t jobAttribute = 0;
  std::string altDbName;
};

class HeldJobLogs {
 public:
  static HeldJobLogs& Instance();

  // Holds what the given queues of job still carry: writes the job's record
  // unless this run holds one for it, then watches each queue not yet
  // watched. Fails (nothing watched) when the record cannot be written.
  [[nodiscard]] CZuError Hold(UploadsHandler& uploads, const HeldJob& job,
                              const std::vector<UploadHandle_t>& handles);
  // Holds a job whose queues are about to be rebuilt from its log directory
  // (one still running at the job manager): writes its record unless this
  // run holds one, and counts it as held from then on, as TakeOver does;
  // its queues are watched and it is ended by Settle. Fails (nothing held)
  // when the record cannot be written.
  [[nodiscard]] CZuError HoldForRebuild(const HeldJob& job);

  // The jobs of the records this run does not hold yet (those an earlier
  // run left), each once, oldest record first; they count as held from now
  // on (what this run kept of them goes with their rebuild), and each must
  // be ended by Settle once its queues are rebuilt.
  // Records that cannot be read are logged and kept; error 22 counts them
  // (the others are listed).
  [[nodiscard]] CZuError TakeOver(std::vector<HeldJob>& jobs);
  // Watches a queue rebuilt for a job TakeOver listed or HoldForRebuild
  // held, before it is marked complete. A queue that cannot be watched
  // keeps the record.
  void Watch(UploadsHandler& uploads, uint64_t jobId, UploadHandle_t handle);
  // Every queue of the job was rebuilt and watched (complete), or some
  // could not be (the record is kept for the next start).
  void Settle(uint64_t jobId, bool complete);

  // The records of the folder, oldest first (hidden temporaries left out).
  [[nodiscard]] static CZuError ListRecords(std::vector<std::string>& recordPaths);
  [[nodiscard]] static CZuError ReadRecord(const std::string& recordPath, HeldJob& job);
  // held = a record names job jobId of backupSet: its log directory is the
  // only copy of logs still to be delivered. Records that cannot be read
  // are left out (they are logged where they are taken over); a folder
  // that cannot be listed is an error.
  [[nodiscard]] static CZuError HoldsJob(uint64_t jobId, const std::string& backupSet, bool& held);
  // undelivered = logs of job jobId of backupSet, whose log directory is
  // jobLogDir, are still to be delivered: a readable record names the job
  // (HoldsJob), a queue of uploads still takes files from the directory, or
  // a pending playback names a file below it.
  // Failures as HoldsJob's.
  [[nodiscard]] static CZuError HasUndelivered(UploadsHandler& uploads,
                                               const std::string& jobLogDir, uint64_t jobId,
                                               const std::string& backupSet, bool& undelivered);

 private:
  // A held job of this run.
  struct State {
    std::vector<std::string> recordPaths;
    std::set<UploadHandle_t> watched;
    int building = 0;  // Hold or resumption calls still watching queues
    int open = 0;      // watched queues not yet ended
    bool kept = false;  // something stayed undelivered: the next start sends it
  };

  // The end of a watched queue.
  void Ended(uint64_t jobId, bool delivered);
  // Adds a queue to the job's count; false when it was watched already.
  bool Count(uint64_t jobId, UploadHandle_t handle);
  void WatchCounted(UploadsHandler& uploads, uint64_t jobId, UploadHandle_t handle);
  // With lock_ held: the records to remove once the job's every queue ended
  // delivered (the job is then forgotten); empty otherwise.
  std::vector<std::string> ReleaseLocked(uint64_t jobId);
  static void Remove(const std::vector<std::string>& recordPaths);

  std::mutex lock_;                  // guards jobs_; taken alone
  std::map<uint64_t, State> jobs_;   // by job id
};

}  // namespace I2
