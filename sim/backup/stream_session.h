// StreamSession: one backup stream's conversation with a log manager, as a
// backup job's stream holds it: begin-stream, log files, log items, commit
// items and end-stream, each request answered before the next is sent.
//
// Ownership and threads: one owner thread; the session is closed by the
// destructor. Failures: the network's errors, error 22 for an unexpected
// answer; a commit refused by the log manager is a result, not an error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "messages/message_classes.h"

class CTxNetwork;

namespace simbackup {

// One index database of the job.
struct Database {
  std::string name;
  std::string secondId = "node1";
  std::string thirdId = "1";
};

// The description of one stream of a job.
struct StreamIdentity {
  uint64_t jobId = 0;
  std::string streamName;
  std::string backupSet;
  std::string clientName;  // the backed-up client
  uint32_t flags = 0;
  int32_t appType = 1;
  uint32_t hubgroupId = 2;
  std::string altDbName;
};

// The stream's Indexing::StreamInfo with db as its database.
Indexing::StreamInfo MakeStreamInfo(const StreamIdentity& stream, const Database& db);

// What a commit-items request came back with.
struct CommitAnswer {
  int progressMessages = 0;
  std::vector<int64_t> pendingCounts;  // as the progress messages said
  std::string errorText;               // empty: committed
};

class StreamSession {
 public:
  StreamSession();
  ~StreamSession();
  StreamSession(const StreamSession&) = delete;
  StreamSession& operator=(const StreamSession&) = delete;

  // Connects to the log manager of machine lmClient.
  CZuError Connect(const std::string& lmClient);

  CZuError BeginStream(const Indexing::StreamInfo& info, bool skipLoggingClient);
  CZuError LogFile(const Indexing::StreamInfo& info, const std::string& path);
  CZuError LogItems(uint64_t jobId, const std::string& streamName,
                    const std::vector<Indexing::IdxCommand>& commands);
  // Waits (up to waitSecs) for the answer, counting progress messages.
  CZuError CommitItems(uint64_t jobId, const std::string& streamName, int64_t progressInterval,
                       int waitSecs, CommitAnswer& answer);
  CZuError EndStream(const Indexing::StreamInfo& info);
  // The job's job-commit request: info names the job and its backup set,
  // commit the job-commit content; answered by an acknowledgement.
  CZuError JobCommit(const Indexing::StreamInfo& info, const Indexing::JobCommit& commit);

 private:
  // Sends request and waits for a message of class answerTag.
  CZuError Exchange(WQMessageBase& request, uint32_t answerTag);

  std::unique_ptr<CTxNetwork> session_;
};

}  // namespace simbackup
