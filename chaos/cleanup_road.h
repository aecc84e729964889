// CleanupRoad: now and then the cache cleanup of one log manager with its
// calendar moved further ahead (the machine's "WallClockOffsetSecs",
// taken by its host when it starts again; only ever moved forward), asked
// of the log manager (lm-sim-requester on its own machine, which runs an
// index server). The checkpoints it goes by are those the archive road's
// index servers recorded (an index server records one only of what it
// has played; one dated ahead of that would have the cleanup drop logs
// still on their way to it). Before each cleanup the road records every action log and
// job-commit file of the cache's job log folders (what an archive takes of
// a job) with its size and CRC-32, and after it which of them are gone,
// for the invariant. The days and pauses are drawn from
// the run's seed.
//
// The cleanup answers only for the folders its own "[Cleaned]" decision
// lines name; a file that vanished meanwhile for another recorded reason
// (the archive's removal of a failed job's logs, a rebuild's own folder) is
// counted apart by reason, and one with no recorded reason is a breach
// (cleanup_blame.h).
//
// A database folder of a job that had no job-commit file when the cleanup
// began is one whose job never had its logs archived; the cleanup removes
// it once the job manager no longer runs the job (an abandoned job), so
// its files are counted apart and are not held to be on media, unless
// site.db showed the job running both before and after the cleanup.
//
// A checkpointed index no longer needs a job's logs for a rebuild, so the
// cleanup removes the job's folder of that database after retention whether
// or not its logs were archived (each database folder is decided on its
// own, with a decision line of its own). A file gone is counted apart as removed under that rule
// only when both hold: the cleanup's decision line names the file's backup
// set, database folder and job as "Cleaned" for reason "index is check
// pointed"; and site.db, read just after the cleanup, records a checkpoint
// of that backup set and database ("IdxCheckPoint_<backup set>:<database>")
// whose time is at or after the time the database folder's job-commit file
// gave before it. Such a file need not be on media; one that is must be
// there as it was. Every other file the cleanup removed must be on media.
//
// Threads: Run blocks on the caller's thread until stop is set; Cleanups
// is read only after Run returned. Failures: a cleanup whose host could
// not start again or whose end was not logged within its wait (a fault cut
// it) is kept as not ended; what it deleted still counts.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "chaos_site.h"
#include "cleanup_blame.h"

namespace chaos {

class CleanupRoad {
 public:
  CleanupRoad(ChaosSite& site, int machine, uint64_t seed);

  void Run(const std::atomic<bool>& stop);

  const std::string& Machine() const { return machine_; }
  const std::vector<CleanupRun>& Cleanups() const { return cleanups_; }

 private:
  void Cleanup(CleanupRun& run);
  // Moves the calendar days further ahead and starts the host again.
  bool MoveCalendar(int days, CleanupRun& run);
  // Every action log and job-commit file under the cache's job log folders;
  // committed gets each database folder holding a job-commit file, with the
  // job's time that file gives (none when it gives none or cannot be read).
  std::map<std::string, CachedFile> JobLogFiles(
      CleanupRun& run, std::map<std::string, std::optional<int64_t>>& committed) const;
  // Whether the checkpoint rule allowed removing dbFolder (see above).
  bool CheckpointAllows(const std::string& dbFolder, std::optional<int64_t> jobTime,
                        CleanupRun& run) const;
  // Every line of the machine's service logs (rotated ones included).
  std::vector<std::string> ServiceLines(CleanupRun& run) const;
  // The host's cleanup log: its size (0 when there is none yet), and its
  // lines from byte offset from on (from its start when it has since been
  // started again shorter; none when it cannot be read).
  std::string CleanupLogPath() const;
  uintmax_t CleanupLogSize() const;
  std::vector<std::string> CleanupLog(uintmax_t from) const;
  size_t CleanupsEnded() const;
  std::string CacheDir() const;

  ChaosSite& site_;
  int index_;
  std::string machine_;
  std::mt19937_64 random_;
  int daysAhead_ = 0;
  std::vector<CleanupRun> cleanups_;
};

}  // namespace chaos
