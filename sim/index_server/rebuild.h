// The simulated index server's side of a rebuild: it sends one
// Indexing::FetchLogsAndPushReq to a log manager and keeps that session; at
// each job-commit playback request of the rebuilt database that the log
// manager pushed for the rebuild (request kind 3; for a job pushed by log
// ranges, its last range's last log) it checks the job's logs are in the
// cache and answers Indexing::JobPlaybackDone on the kept session (status 1
// for the job named by --fail-playback); other playbacks, of the database's
// new jobs or sent again after a restart, and other databases' playbacks go
// on beside the rebuild and are no part of it. Failure notices
// (Indexing::FetchLogsAndPushStatusResp) are recorded. Its record:
// machines/<client>/IndexServer/rebuild.log, one tab-separated line each:
//   asked <backup set>:<database> <job id ...> (","-joined; before it is sent)
//   done <job id> <status> <logs ok|missing>
//   failed <job id> <tolerated>
//   complete <backup set>:<database>
// The asked line ends with the asking process's id. A request sent is kept
// beside the record (rebuild-request.xml: the log manager's name, a line
// break, the request's XML) until its completion or a failure notice, so
// that a server started again without a request of its own resumes the
// rebuild it lost, as a real index server does. It prints "rebuild complete BS:DB" after the last job's notice. As a
// real index server answers a job once it has played it, the notice waits
// while the control file (ops_control.h) holds playback ("playback hold"),
// at most kHoldLimit of real time.
//
// Threads: OnPlayback and OnFailureNotice run on the server's callback (one
// at a time); Start on the main thread before serving. mu_ guards session_.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/error.h"
#include "network/tx_network.h"

class WQMessageBase;

class Rebuild {
 public:
  Rebuild(std::string client, uint64_t failPlaybackJob)
      : client_(std::move(client)), failJob_(failPlaybackJob) {}

  // Reads the request (XML of Indexing::FetchLogsAndPushReq) from file.
  CZuError LoadRequest(const std::string& file);
  // A request for bs:db of every job the archive manager holds archive
  // files of for that database (SiteStore::ListDatabaseArchiveFiles), in
  // job order; each job's storage server is the machine its files came from.
  // As a real index server numbers its reconstructions, the request's task
  // id is one more than the rebuilds this machine's record says were asked.
  CZuError MakeRequest(const std::string& dbKey, const std::string& logManager);
  // Takes up the request a killed server of this machine sent and saw
  // neither completed nor failed, under a task id of its own (Active then
  // tells there was one); logManager is where it was sent.
  CZuError Resume(std::string& logManager);
  // Connects to logManager's "LogManager" and sends the request; with
  // doneOnly, only a playback-done notice of job doneOnly for its database.
  CZuError Start(const std::string& logManager, uint64_t doneOnly);
  // A playback request arrived; answers a job-commit request.
  void OnPlayback(WQMessageBase& request);
  void OnFailureNotice(WQMessageBase& notice);
  bool Active() const { return request_ != nullptr; }

 private:
  static constexpr std::chrono::seconds kHoldLimit{300};
  void AwaitPlaybackRun() const;
  std::string RecordPath() const;
  std::string PendingPath() const;
  CZuError KeepPending(const std::string& logManager) const;
  void DropPending() const;
  int64_t NextReconTaskId() const;
  void Record(const std::string& line);
  void Answer(WQMessageBase& info, bool present, bool last);
  void NoteRanges();

  std::string client_;
  uint64_t failJob_ = 0;
  std::unique_ptr<WQMessageBase> request_;
  std::string dbKey_;
  // Per job pushed by ranges: the path tail of its last log, and whether
  // it is the request's last job.
  std::map<int64_t, std::pair<std::string, bool>> rangedEnds_;
  std::mutex mu_;
  std::unique_ptr<CTxNetwork> session_;  // guarded by mu_
};
