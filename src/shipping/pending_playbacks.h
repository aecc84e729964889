// Pending playbacks: files received from another log manager (or found
// already in place when announced) that are not yet handed to the local
// index server for every engine type. The sender forgets a file once this
// machine has stored it, so a record is written before the file is
// answered for and removed once the index server took every playback
// request (playback_handoff.h); the records are retried while the service
// runs and after a restart (pending_playback_retry.h).
//
// Records are the transfer requests as XML, one file each in
// <cache>/<TEMP_DIR>/PendingPlayback, named after the received file's path
// (a repeated transfer of one file replaces its record), written under a
// temporary name and renamed into place. A record's engine-type list names
// the engine types that still need the file (empty: engine type 1).
// In memory the component keeps, per stream directory, its records in log
// order (the number of ActionLog_<n>.al; other names after the logs, by
// name), and which of them a receipt in progress holds: a held record is
// its receipt's to play, never the retry's. A receipt can wait until an
// earlier log's receipt lets go of its record, so that it does not
// overtake it.
//
// Ownership and threads: one process-wide instance (Instance), never
// destroyed; any thread. Lock order: lock_ is a leaf (no file is touched
// under it; waits release it through the clock seam).
// Failures: the file system's errors, with the record's path.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/quit_flag_checker.h"
#include "foundation/error.h"
#include "messages/message_classes.h"
#include "runtime/clock.h"
#include "shipping/receipt_target.h"

namespace I2 {

class PendingPlaybacks {
 public:
  static PendingPlaybacks& Instance();

  // Records that request's file, target.path, awaits playback, held by the
  // calling receipt until it calls Release.
  [[nodiscard]] CZuError Record(const WQMessageBase& request, const ReceiptTarget& target);
  // Ends one receipt's hold on filePath's record (the record stays).
  void Release(const std::string& filePath);
  // Rewrites filePath's record so that it names only engineTypes.
  [[nodiscard]] CZuError Narrow(const std::string& filePath, const std::vector<int>& engineTypes);
  // Removes filePath's record, unless a receipt other than the caller's
  // (ownFile names the caller's file; empty for none) still holds it.
  [[nodiscard]] CZuError Forget(const std::string& filePath, const std::string& ownFile);

  // Reads the records an earlier run left (records already known stay as
  // they are). A record that cannot be read or names a refused target is
  // removed.
  [[nodiscard]] CZuError Load();

  // dir's files that are due, in log order: those no receipt holds, and
  // ownFile (held by the caller) when it has a record, up to the first
  // action log another receipt holds whose file is in place: that receipt
  // plays it, and nothing after it goes first. One whose file is still
  // arriving (a stalled sender) holds nothing up. The files are looked at
  // with lock_ released.
  struct Due {
    std::string filePath;
    std::string recordPath;
  };
  std::vector<Due> DueIn(const std::string& dir, const std::string& ownFile);
  // The directories that have a record no receipt holds.
  std::vector<std::string> DirectoriesDue();
  // Whether a record names a file below dir (held or due): such a file is
  // still to be played back.
  bool HoldsFilesUnder(const std::string& dir);
  // The action logs of dir before ownFile in log order whose records a
  // receipt holds.
  std::vector<std::string> EarlierHeld(const std::string& dir, const std::string& ownFile);
  // Waits until no receipt holds filePath's record, at most until deadline
  // of clock time and while quit does not ask to stop (error 22 then).
  [[nodiscard]] CZuError AwaitRelease(const std::string& filePath, runtime::TimePoint deadline,
                                      const Utils::QuitFlagChecker_t& quit);

  // Reads a record back into its transfer request.
  [[nodiscard]] static CZuError ReadRecord(const std::string& recordPath,
                                           Indexing::TransferFileReq& request);

 private:
  using OrderKey = std::pair<uint64_t, std::string>;  // log number, file name
  struct Entry {
    std::string recordPath;
    std::string dir;
    OrderKey key;
    int64_t fileType = 0;
    size_t holders = 0;
  };
  void Index(const ReceiptTarget& target, const std::string& recordPath, size_t holders);
  void Unindex(std::map<std::string, Entry>::iterator it);

  std::mutex lock_;                          // guards files_ and dirs_
  std::condition_variable released_;         // a hold ended or a record went
  std::map<std::string, Entry> files_;       // by file path
  std::map<std::string, std::map<OrderKey, std::string>> dirs_;  // dir: key -> file path
};

}  // namespace I2
