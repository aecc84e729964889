/*
 * Plays queued files into the index directory and remembers which were played. Enqueue puts a file
 * on queue_, Next takes it off and Play places it, on one thread for ordinary files and a second
 * for deferred ones. Next moves the files of the job to be deferred to deferred_, and that thread
 * plays them only after a further lock on their database. mu_ guards the queues, the stop flag and
 * the results that JobPlayed reads; it is released while the control file is read and files are
 * copied.
 */
#include "index_playback.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "database_locks.h"
#include "foundation/directory.h"
#include "foundation/file.h"
#include "foundation/path.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/safe_names.h"
#include "messages/message_classes.h"
#include "ops_control.h"
#include "runtime/clock.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kJobCommitFile = 1;
constexpr uint32_t kPlaybackCommitTag = Indexing::JobCommit::kTag;
constexpr uint32_t kCountTag = Indexing::StreamFilesCount::kTag;
// How often an idle or held thread looks at the control file again.
constexpr auto kIdleLook = std::chrono::seconds(1);

// The path of file below its job's database folder ("<job>/<db>/"), or its
// name; "" when a component could leave the folder.
std::string PathBelowJob(const PlaybackRecord& record) {
  const std::string marker = "/" + std::to_string(record.jobId) + "/" + record.dbName + "/";
  // The last match counts. For job 7 and database "DB", "/x/7/DB/1/2/f.al" gives "1/2/f.al";
  // without a match only the file name "f.al" is kept.
  const size_t at = record.filePath.rfind(marker);
  std::string below = at == std::string::npos
                          ? record.filePath.substr(record.filePath.rfind('/') + 1)
                          : record.filePath.substr(at + marker.size());
  std::stringstream parts(below);
  std::string part;
  while (std::getline(parts, part, '/'))
    if (!I2::Utils::IsSafePathName(part)) return "";
  return below;
}

// Whether path names a file inside root, with no "." or ".." component.
bool Inside(const std::string& path, const std::string& root) {
  // The slash is part of the comparison, so "/cache2/f" is not inside "/cache". A path shorter
  // than the prefix fails here too, which keeps the substr below in range.
  if (path.compare(0, root.size() + 1, root + "/") != 0) return false;
  std::stringstream parts(path.substr(root.size() + 1));
  std::string part;
  while (std::getline(parts, part, '/'))
    if (!I2::Utils::IsSafePathName(part)) return false;
  return true;
}

// The logs the job-commit file at path counts, as paths beside it.
std::vector<std::string> CountedLogs(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> logs;
  Indexing::JobCommit commit;
  // A file that cannot be opened or parsed gives an empty list.
  if (!in || commit.unserialize(text.str()) != 0) return logs;
  const std::string dbDir = CZuPath::GetParent(path);
  for (WQMessageBase& entry : commit.getlistobject(1, 1, kPlaybackCommitTag, 0x236ce4, true)) {
    const std::string dir = dbDir + "/" + entry.getstring(1, 1, kCountTag, 0xbf78bb) + "/" +
                            entry.getstring(2, 5, kCountTag, 0x532ea0) + "/" +
                            entry.getstring(3, 9, kCountTag, 0x3bdaf8);
    // A count beyond the folder's entries names at least one log that is not
    // there, which is enough to keep the job unplayed: the count is cut to
    // one more than the entries.
    std::error_code ec;
    // For a folder with 3 entries and a count of 1000, four names are listed. A folder that cannot
    // be opened counts 0 entries, so a positive count still lists ActionLog_1.
    int64_t entries = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++entries;
    const int64_t count = std::min(entry.getint64(13, kCountTag, 0x66291), entries + 1);
    for (int64_t n = 1; n <= count; ++n)
      logs.push_back(dir + "/ActionLog_" + std::to_string(n) + ".al");
  }
  return logs;
}

// Copies source (or, when source is empty, writes text) to target through
// a temporary name.
CZuError PlaceFile(const std::string& source, const std::string& text, const std::string& target) {
  // The temporary name extends the target's own, so both are in one folder and the rename does not
  // cross file systems.
  const std::string temp = target + "." + std::to_string(::getpid()) + ".tmp";
  CZuError err = CZuDirectory::Create(CZuPath::GetParent(target), true);
  if (err.IsError()) return err.Push(FX_HERE);
  std::error_code ec;
  if (!source.empty()) {
    // Overwriting lets a temporary file left by an earlier failure be replaced instead of stopping
    // the copy.
    fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
    if (ec) return FXErrorUtil::ErrorErrNo(FX_HERE, ec.value(), "Failed to copy [%s]", source.c_str());
  } else {
    CZuFile file;
    err = file.Open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!err.IsError()) err = file.Write(text.data(), text.size(), nullptr);
    if (!err.IsError()) err = file.Close();
    if (err.IsError()) return err.Push(FX_HERE);
  }
  fs::rename(temp, target, ec);
  if (ec) return FXErrorUtil::ErrorErrNo(FX_HERE, ec.value(), "Failed to place [%s]", target.c_str());
  return CZuError::Success();
}

}  // namespace

// Both threads start inside the initialiser list, and members are initialised in the order the
// class declares them. The mutex, the queues and the other members Run uses must therefore be
// declared before the threads.
IndexPlayback::IndexPlayback(std::string client, DatabaseLocks& locks)
    : client_(std::move(client)),
      locks_(locks),
      player_([this] { Run(false); }),
      deferredPlayer_([this] { Run(true); }) {}

IndexPlayback::~IndexPlayback() { Stop(); }

// The flag is set under mu_, so a player cannot miss it between its test and its wait. The
// joinable tests let the destructor call this again after an explicit Stop. A player inside
// BeginWrite does not wait on cv_, so the join lasts until that call returns.
void IndexPlayback::Stop() {
  {
    std::lock_guard<std::mutex> guard(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (player_.joinable()) player_.join();
  if (deferredPlayer_.joinable()) deferredPlayer_.join();
}

void IndexPlayback::Kick() {
  { std::lock_guard<std::mutex> guard(mu_); }
  cv_.notify_all();
}

void IndexPlayback::Enqueue(const PlaybackRecord& record) {
  // Counts the locks granted up to the file's arrival, for use if the file is deferred. Asked
  // before mu_ is taken, so the two classes' mutexes are not nested.
  const int64_t grants = locks_.Grants(record.backupSet + ":" + record.dbName);
  {
    std::lock_guard<std::mutex> guard(mu_);
    queue_.push_back({record, grants});
  }
  cv_.notify_all();
}

// False until the job-commit file itself has been played, then true once each log it counts is in
// played_. Logs are looked up with their engine type, so a log played for another engine does not
// count.
bool IndexPlayback::JobPlayed(int engineType, int64_t jobId, const std::string& backupSet,
                              const std::string& dbName) {
  std::lock_guard<std::mutex> guard(mu_);
  auto commit = commits_.find(JobKey(engineType, jobId, backupSet, dbName));
  if (commit == commits_.end()) return false;
  for (const std::string& log : commit->second)
    if (played_.count({engineType, log}) == 0) return false;
  return true;
}

bool IndexPlayback::Next(bool deferred, Pending& pending) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // Tested before the queue, so files still waiting at a stop are not played.
    if (stop_) return false;
    std::deque<Pending>& from = deferred ? deferred_ : queue_;
    if (!from.empty()) {
      // The control file is read without mu_, so Enqueue and JobPlayed do not wait for the disk.
      // Things may change meanwhile, which is why stop_ and the queue are tested again afterwards.
      lock.unlock();
      const simidx::OpsControl control = simidx::OpsControl::Read(client_);
      lock.lock();
      if (!control.holdPlayback && !stop_ && !from.empty()) {
        pending = from.front();
        from.pop_front();
        // With deferJob 7 the ordinary thread hands job 8's file to Play but moves job 7's to
        // deferred_; 0 defers nothing. The deferred thread returns whatever it takes, or a file
        // would circle for ever.
        if (deferred || pending.record.jobId != control.deferJob || control.deferJob == 0)
          return true;
        deferred_.push_back(pending);
        cv_.notify_all();
        continue;
      }
    }
    // The deadline brings the loop round without a signal, so an edit that lifts the hold on
    // playback is noticed.
    runtime::GetClock().WaitUntil(lock, cv_, runtime::GetClock().Now() + kIdleLook,
                                  [&] { return stop_; });
  }
}

void IndexPlayback::Run(bool deferred) {
  Pending pending;
  while (Next(deferred, pending)) Play(pending, deferred);
}

void IndexPlayback::Play(const Pending& pending, bool deferred) {
  const PlaybackRecord& record = pending.record;
  const std::string below = PathBelowJob(record);
  // A refused file returns before it reaches played_, so a job whose commit file counts it stays
  // unplayed.
  if (below.empty() || !I2::Utils::IsSafePathName(record.backupSet) ||
      !I2::Utils::IsSafePathName(record.dbName)) {
    simidx::RecordOps(client_, {"playback-refused", record.backupSet, record.dbName,
                                record.filePath});
    return;
  }
  const simidx::OpsControl control = simidx::OpsControl::Read(client_);
  // The delay comes before BeginWrite, so it does not add to the time this file keeps the database
  // from being locked.
  runtime::GetClock().SleepFor(std::chrono::milliseconds(control.playbackDelayMs));

  const std::string key = record.backupSet + ":" + record.dbName;
  bool waited = false;
  // An ordinary file only needs the database unlocked. A deferred one that arrived after 2 grants
  // needs a third, and then waits for that lock to end.
  const int64_t minGrants = deferred ? pending.grantsAtArrival + 1 : 0;
  // On false no writer was counted, so EndWrite must not follow. The callback notes that a wait
  // took place, so that "playback-resumes" is recorded only after a "playback-waits".
  if (!locks_.BeginWrite(key, minGrants, [&] {
        waited = true;
        simidx::RecordOps(client_, {"playback-waits", record.backupSet, record.dbName,
                                    record.filePath});
      }))
    return;
  std::string indexDir, cacheRoot;
  CZuError err = I2::IndexDirManager::Instance()->GetIndexDir("", record.engineType, indexDir);
  if (!err.IsError()) err = I2::IndexDirManager::Instance()->GetIndexCacheLocation(0, cacheRoot);
  if (!err.IsError()) {
    // Only a regular file inside this machine's cache is copied; for others a small file holding
    // the path and a newline is placed instead.
    const bool local = Inside(record.filePath, cacheRoot) && fs::is_regular_file(record.filePath);
    err = PlaceFile(local ? record.filePath : "", record.filePath + "\n",
                    indexDir + "/" + record.backupSet + "/" + record.dbName + "/" +
                        std::to_string(record.jobId) + "/" + below);
  }
  // Reached after success and failure alike; a missing call would leave the writer counted and
  // hold back later locks on the database.
  locks_.EndWrite(key);
  if (err.IsError()) std::fprintf(stderr, "%s\n", err.AsString().c_str());
  if (waited)
    simidx::RecordOps(client_, {"playback-resumes", record.backupSet, record.dbName,
                                record.filePath});

  std::vector<std::string> counted;
  // The commit file is read before mu_ is taken, again to keep disk work outside the lock.
  if (record.fileType == kJobCommitFile) counted = CountedLogs(record.filePath);
  std::lock_guard<std::mutex> guard(mu_);
  // The path as received is stored, not the copy's, because CountedLogs builds its names beside
  // the received commit file and JobPlayed compares them as text.
  played_.insert({record.engineType, record.filePath});
  if (record.fileType == kJobCommitFile)
    commits_[JobKey(record.engineType, record.jobId, record.backupSet, record.dbName)] = counted;
}
