// What the index operations share: the index server of the job's database
// (the first index-server entry of the archive request), a session to it
// borrowed from the index-server session cache for one step, and the
// quit-aware waits of the steps.
//
// Ownership: an IndexServerSession borrows its session from the process's
// session cache and gives it back when released or destroyed; a session
// whose exchange did not end cleanly is aborted first, so that no late
// answer reaches its next user. Threads: the archive job's thread; no locks
// here (the cache has its own). Failures: CZuError as each function says.
#pragma once

#include <memory>
#include <string>

#include "common/quit_flag_checker.h"
#include "foundation/error.h"
#include "messages/message_classes.h"
#include "runtime/clock.h"

class CTxNetwork;

namespace I2 {

struct IndexServerTarget {
  std::string name;     // the first entry's index-server name
  int engineType = 0;   // its first engine type
};

// Error 22 when the request lists no index server, or its first entry no
// engine type.
CZuError FirstIndexServer(JobManager::ArchiveIndexParam& request, IndexServerTarget& target);

class IndexServerSession {
 public:
  IndexServerSession() = default;
  ~IndexServerSession() { Release(); }
  IndexServerSession(const IndexServerSession&) = delete;
  IndexServerSession& operator=(const IndexServerSession&) = delete;

  // Borrows a session to target for the database dbKey; the cache's error.
  CZuError Open(const std::string& dbKey, const IndexServerTarget& target);
  CTxNetwork* Get() const { return session_; }
  // Whether the exchange on the session ended cleanly (nothing left in
  // flight): only then is the session kept for the next user.
  void SetClean(bool clean) { clean_ = clean; }
  // Gives the session back (aborted first unless clean); then nothing held.
  void Release();

 private:
  CTxNetwork* session_ = nullptr;
  std::string serverName_;
  bool clean_ = false;
};

// Sends message on session within 120 seconds; a send that reports its
// time-out flag counts as failed (ETIMEDOUT) even without an error.
CZuError SendRequest(CTxNetwork* session, WQMessageBase& message);

// Sleeps for d of clock time in one-second slices, asking quit before each;
// false when it said to quit.
bool SleepUnlessQuit(const Utils::QuitFlagChecker_t& quit, runtime::Duration d);

// The next message on session within seconds, received in one-second
// slices with quit asked before each. On failure timedOut tells that the
// limit passed and quitSeen that quit said to stop; otherwise the session's
// error.
CZuError ReceiveUnlessQuit(CTxNetwork* session, std::unique_ptr<WQMessageBase>& message,
                           int seconds, const Utils::QuitFlagChecker_t& quit, bool& timedOut,
                           bool& quitSeen);

}  // namespace I2
