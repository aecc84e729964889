// TxRemoteFileCacheClient: backs a job's loose files up from the remote
// file cache of a machine, through that machine's "RemoteFileCacheServer"
// (started on demand by the launcher). Initialize starts the service,
// attaches a session and opens there the cache of (installation, database)
// for a job; PerformBackup hands the server one backup order with the job's
// command line and waits for its outcome (a Common::Ack).
//
// Ownership: one owner; the session is the object's and ends with it.
// Threads: one thread at a time. Every wait is bounded on the clock seam:
// kSendSecs for each send and for the open's answer, kOutcomeSecs for the
// backup's outcome (each never less real time than a peer's answer is
// given, network/answer_limit.h), received in one-second slices that ask
// the quit checker when one is set. Failures: error 22 for a call out of
// order or an answer of another class; the server's own code and text for a
// refusal; the network's error (ETIMEDOUT when a limit passed) otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/error.h"
#include "runtime/quit_flag_checker.h"

class CTxNetwork;
class WQMessageBase;

namespace Indexing {

class RFCInitParams;
class RFCBackupReq;

// How the server opens a job's cache: a plain backup, a snap-to-tape job's,
// or one that first copies the previous remote-file-cache archive file.
enum RFCOpenMode : int {
  RFC_OPEN_BACKUP = 103,
  RFC_OPEN_SNAP_TO_TAPE = 104,
  RFC_OPEN_COPY_PREVIOUS = 106,
};

}  // namespace Indexing

class TxRemoteFileCacheClient {
 public:
  static constexpr int kSendSecs = 120;
  static constexpr int kOutcomeSecs = 3600;
  static constexpr char kServiceName[] = "RemoteFileCacheServer";

  TxRemoteFileCacheClient();
  virtual ~TxRemoteFileCacheClient();
  TxRemoteFileCacheClient(const TxRemoteFileCacheClient&) = delete;
  TxRemoteFileCacheClient& operator=(const TxRemoteFileCacheClient&) = delete;

  // The waits of this object also end when quit says so (error EINTR).
  void SetQuitChecker(const I2::Utils::QuitFlagChecker_t& quit) { quit_ = quit; }

  // hostName: the machine's mangled host name. On success params field 2
  // holds the previous remote-file-cache archive file of the database (its
  // field 1; 0 when there is none).
  [[nodiscard]] CZuError Initialize(const std::string& hostName, const std::string& database,
                                    uint32_t installationId, uint64_t jobId, int serverType,
                                    Indexing::RFCOpenMode openMode,
                                    Indexing::RFCInitParams& params);
  // Success only when the server answered code 0.
  [[nodiscard]] CZuError PerformBackup(const std::string& commandLine,
                                       Indexing::RFCBackupReq& order);

 private:
  CZuError Exchange(WQMessageBase& request, uint32_t answerTag, int answerSecs,
                    std::unique_ptr<WQMessageBase>& answer);

  std::unique_ptr<CTxNetwork> session_;
  I2::Utils::QuitFlagChecker_t quit_;
};
