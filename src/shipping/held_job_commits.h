// Held job-commit sends: a job's job-commit file bound for the log manager
// of one index server is held work from before its upload queue is made
// until that queue has delivered it. The job may already be reported done
// when the send starts, so a send a shutdown or a crash cut off is sent
// again: while the service runs its queue is never given up, and what an
// earlier run left is queued again at start and by the restart of an
// archive job, oldest first.
//
// Records: one file per send in <cache>/<TEMP_DIR>/HeldJobCommits, in the
// form of held_records.h. Layout: the line "held-job-commit 1", then one
// line each for the target's mangled host name, the folder holding the file
// and the destination directory at the target, then the file's announcement (Indexing::TransferFileReq
// in XML: file type, file name, stream description, engine types).
// A record that cannot be read is kept and logged each time it is met;
// hidden temporaries of a cut-off write are left to the start-up's removal
// of stale temporaries.
//
// Ownership and threads: one process-wide instance (Instance), never
// destroyed; any thread. Lock order: lock_ is a leaf: no upload-handler
// call happens under it (a queue's end hook takes it); AwaitDelivered
// waits on ended_ with it, in slices of clock time.
// Failures: the file system's errors with the record's path; error 22 for
// a record that cannot be written or read or a send not delivered in time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "indexutils/idx_db_engine_type.h"
#include "messages/message_classes.h"
#include "runtime/clock.h"

namespace I2 {

class UploadsHandler;

// One job-commit send: the announcement's fields and where it goes.
struct HeldJobCommit {
  std::string targetHost;      // mangled host name of the index server's machine
  std::string sourceDir;       // local folder holding JOB_COMMIT_FILE
  std::string destinationDir;  // where the target's log manager puts it
  Indexing::StreamInfo streamInfo;
  std::vector<App::IdxDbEngineType> engineTypes;
  std::string recordPath;  // set by Hold and by the reading of a record
};

class HeldJobCommits {
 public:
  static HeldJobCommits& Instance();

  // Writes commit's record (sets its recordPath) and counts it as queued:
  // the caller queues it next with Queue.
  [[nodiscard]] CZuError Hold(HeldJobCommit& commit);
  // Makes the upload queue of a held send (counted as queued by Hold or
  // SendHeld): one job-commit file, marked complete, whose end removes the
  // record once delivered. On failure the record stays and the send counts
  // as not queued.
  [[nodiscard]] CZuError Queue(UploadsHandler& uploads, const HeldJobCommit& commit);
  // Queues, oldest first, every held send of the folder that has no queue
  // (also those an earlier run left). Records that cannot be read are
  // logged and kept; error 22 counts them (the others are queued).
  // beforeQueue, when given, is called with each send before its queue is
  // made (outside the lock).
  [[nodiscard]] CZuError SendHeld(
      UploadsHandler& uploads,
      const std::function<void(const HeldJobCommit&)>& beforeQueue = nullptr);

  // Removes the records of sends that will not be queued (Hold was called,
  // Queue not): the step that held them did not get to its report. The
  // first failure is returned; the others are still tried.
  [[nodiscard]] CZuError Drop(const std::vector<HeldJobCommit>& commits);
  // Waits until the queue of each of recordPaths has ended and its record
  // is gone (delivered), for at most limit of clock time, looking at stop
  // once a second. Error 22 when one is still held: its queue ended
  // undelivered, it has none (it is sent at the next start), the limit
  // passed or stop said so. The records stay held in every case.
  [[nodiscard]] CZuError AwaitDelivered(const std::vector<std::string>& recordPaths,
                                        runtime::Duration limit,
                                        const std::function<bool()>& stop);
  // The records of the folder that hold sends of jobId (as AwaitDelivered
  // takes them); records that cannot be read are left out.
  [[nodiscard]] static CZuError RecordsOfJob(uint64_t jobId, std::vector<std::string>& recordPaths);

  // The records of the folder, oldest first (hidden temporaries left out).
  [[nodiscard]] static CZuError ListRecords(std::vector<std::string>& recordPaths);
  [[nodiscard]] static CZuError ReadRecord(const std::string& recordPath, HeldJobCommit& commit);

 private:
  // The end of a send's queue: a delivered send's record goes.
  void Ended(const std::string& recordPath, bool delivered);

  std::mutex lock_;                 // guards queued_; taken alone
  std::set<std::string> queued_;    // record paths with a queue (or about to get one)
  std::condition_variable ended_;   // signalled when a path leaves queued_
};

}  // namespace I2
