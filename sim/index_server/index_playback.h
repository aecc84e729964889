// The simulated index server's playback. Each Indexing::PlayBackReq is
// queued and played, in arrival order, into its database's folder of this
// machine's index directory: the file is copied (written under a temporary
// name and renamed into place) to
// IdxDb/<engine>/<backup set>/<database>/<job id>/<its path below the job's
// database folder>. A file outside this machine's index cache is not read:
// its path is written instead. Names that could leave their folder are not
// played. The control file (ops_control.h) can hold playback, slow it down
// or defer one job's files until their database has been locked; playback
// into a locked database waits for the unlock ("playback-waits" and
// "playback-resumes" in index_ops.log, with backup set, database and file).
// A played job-commit file (file type 1) notes the logs it counts, so that
// JobPlayed can tell when a job is fully played.
//
// Threads: Enqueue and JobPlayed from the listeners' callbacks; one thread
// plays the queue, another the deferred files. Lock order: mu_, then
// nothing; the database locks are asked without mu_ held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "playback_journal.h"

class DatabaseLocks;

class IndexPlayback {
 public:
  IndexPlayback(std::string client, DatabaseLocks& locks);
  // Stop first.
  ~IndexPlayback();
  IndexPlayback(const IndexPlayback&) = delete;
  IndexPlayback& operator=(const IndexPlayback&) = delete;

  void Enqueue(const PlaybackRecord& record);
  // Whether the job-commit file of (job, backup set, database) and every
  // log it counts have been played for engineType.
  bool JobPlayed(int engineType, int64_t jobId, const std::string& backupSet,
                 const std::string& dbName);
  // Wakes the threads (a lock changed).
  void Kick();
  // Ends both threads; files not yet played stay unplayed.
  void Stop();

 private:
  using JobKey = std::tuple<int, int64_t, std::string, std::string>;
  struct Pending {
    PlaybackRecord record;
    int64_t grantsAtArrival = 0;  // locks its database had been granted
  };

  void Run(bool deferred);
  // Plays one file; a deferred one after a lock granted since it arrived.
  void Play(const Pending& pending, bool deferred);
  // The next file the thread may play; false when stopping.
  bool Next(bool deferred, Pending& pending);

  const std::string client_;
  DatabaseLocks& locks_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Pending> queue_;     // guards: mu_
  std::deque<Pending> deferred_;  // guards: mu_
  std::set<std::pair<int, std::string>> played_;       // guards: mu_ (engine, file path)
  std::map<JobKey, std::vector<std::string>> commits_;  // guards: mu_ (logs a commit counts)
  bool stop_ = false;                                   // guards: mu_
  std::thread player_;
  std::thread deferredPlayer_;
};
