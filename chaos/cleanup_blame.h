// What a cleanup window's vanished job log files are put down to. The
// cleanup answers only for the folders its own "[Cleaned]" decision lines
// name ("Action log [<backup set>:<database>:<job>] is [Cleaned] for reason
// [<reason>]."), or announces before removing ("Cleaning Action log [...]
// for reason [<reason>].", all that is left of a removal a kill cut); a
// job-level line for a job without any job-commit file, as
// "job not running and commit file missing", covers each of the job's
// folders that had none). A file of a folder no such line names vanished
// for another recorded reason when the machine's service logs say so for
// its job: the archive's removal of the logs of a job it failed (a line of
// the job with "Setting Hard Indexing Failure" or "Removing previous log
// directory"), or a rebuild replacing the job's folder ("Starting Index
// restore for job [<job>]", "Trying to download logs for job [<job>]");
// those are counted apart by reason. One vanished with no recorded reason
// is the cleanup's breach all the same.
//
// Pure functions on what the caller read; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace chaos {

struct CachedFile {
  uint64_t size = 0;
  uint32_t crc32 = 0;
};

struct CleanupRun {
  std::string machine;
  int daysAhead = 0;
  bool ended = false;  // the cleanup log said its worker ended
  // Files the cleanup removed, by path relative to the cache, as they were
  // before it (abandoned jobs' files left out).
  std::map<std::string, CachedFile> gone;
  size_t abandonedGone = 0;  // files it removed of database folders without a job-commit file
  std::set<std::string> checkpointed;  // those of gone removed under the checkpoint rule
  // Files it removed without a job-commit file of jobs running all the while.
  std::vector<std::string> runningGone;
  // Files that vanished for another recorded reason: their count by reason.
  std::map<std::string, size_t> goneOtherwise;
  // Files that vanished with no recorded reason.
  std::vector<std::string> goneUnexplained;
  std::vector<std::string> unread;  // what could not be read
};

// What a cleanup window saw: the files before it (cache-relative path), the
// database folders that held a job-commit file with the job's time it gave,
// the jobs running at the job manager before and after it.
struct CleanupWindow {
  std::map<std::string, CachedFile> before;
  std::map<std::string, std::optional<int64_t>> committed;
  std::set<uint64_t> runningBefore;
  std::set<uint64_t> runningAfter;
};

// JobLogs/<hubgroup>/<backup set>/<job>/<database> of a path under it.
std::string DbFolder(const std::string& relative);
// The job id of JobLogs/<hubgroup>/<backup set>/<job>/... (its leading
// digits, "<job>_2" included); 0 when none.
uint64_t JobOf(const std::string& relative);

// Whether the checkpoint rule allowed removing dbFolder (jobTime from its
// job-commit file); the road reads site.db for it.
using CheckpointRule =
    std::function<bool(const std::string& dbFolder, std::optional<int64_t> jobTime)>;

// Sorts the files of window.before that vanished into run. decisions are
// the cleanup log's lines of the window; serviceLines, read only when a
// vanished file is not the cleanup's, the machine's service log lines.
void BlameVanished(const CleanupWindow& window, const std::set<std::string>& vanished,
                   const std::vector<std::string>& decisions,
                   const std::function<std::vector<std::string>()>& serviceLines,
                   const CheckpointRule& checkpointed, CleanupRun& run);

}  // namespace chaos
