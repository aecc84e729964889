/*
 * Puts each file that vanished over a cleanup window under the reason the logs give for it.
 * BlameVanished first turns the cleanup's decision lines into records, then looks up each vanished
 * file by the folder in its path. A file the cleanup claims goes on to the job-commit and
 * checkpoint questions; one it does not claim is looked for in the service logs. The service lines
 * and the checkpoint rule arrive as callbacks and are asked for only when a file needs them.
 */
#include "cleanup_blame.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace chaos {

namespace fs = std::filesystem;

namespace {

constexpr char kDecision[] = "Action log [";
constexpr char kCleaned[] = "] is [Cleaned] for reason [";
// Said before the removal starts; the only line left of one a kill cut.
constexpr char kCleaning[] = "Cleaning Action log [";
constexpr char kCleaningReason[] = "] for reason [";
constexpr char kCheckpointed[] = "index is check pointed";
constexpr char kNoCommit[] = "job not running and commit file missing";
constexpr char kArchiveRemoval[] = "the archive's removal of failed logs";
constexpr char kRebuildFolder[] = "a rebuild's own folder";

// One "[Cleaned]" decision: backup set, database folder, job folder, reason.
struct Cleaned {
  std::string set, db, job, reason;
};

// A line of neither form, or with a piece missing, is skipped without a report, so the folder it
// meant counts as not named.
std::vector<Cleaned> CleanedLines(const std::vector<std::string>& decisions) {
  std::vector<Cleaned> cleaned;
  for (const std::string& line : decisions) {
    const size_t cleaning = line.find(kCleaning);
    const bool announced = cleaning != std::string::npos;
    // kDecision is the tail of kCleaning, so this moves to the shared "Action log [": 22 - 13 = 9
    // characters past the start of the match. From there on both forms are cut alike.
    const size_t at = announced ? cleaning + sizeof kCleaning - sizeof kDecision : line.find(kDecision);
    if (at == std::string::npos) continue;
    const char* middle = announced ? kCleaningReason : kCleaned;
    const size_t mid = line.find(middle, at);
    if (mid == std::string::npos) continue;
    const std::string ids = line.substr(at + sizeof kDecision - 1, mid - at - (sizeof kDecision - 1));
    // The set ends at the first colon and the job begins after the last, so a database name may
    // hold colons: "5:a:b:77" gives set "5", database "a:b" and job "77". With fewer than two
    // colons the line is skipped.
    const size_t first = ids.find(':');
    const size_t last = ids.rfind(':');
    if (first == std::string::npos || first == last) continue;
    const size_t reasonAt = mid + std::char_traits<char>::length(middle);
    const size_t reasonEnd = line.rfind("].");
    if (reasonEnd == std::string::npos || reasonEnd < reasonAt) continue;
    cleaned.push_back({ids.substr(0, first), ids.substr(first + 1, last - first - 1),
                       ids.substr(last + 1), line.substr(reasonAt, reasonEnd - reasonAt)});
  }
  return cleaned;
}

// The reason of the cleanup's line naming the folder of path; nullopt when
// none does.
std::optional<std::string> CleanupReason(const std::vector<Cleaned>& cleaned,
                                         const std::vector<std::string>& parts,
                                         bool withoutCommit) {
  // The first line that fits gives the reason. The caller must pass five parts; 2, 3 and 4 are the
  // backup set, the job and the database.
  for (const Cleaned& c : cleaned) {
    if (c.set != parts[2] || c.job != parts[3]) continue;
    if (c.db == parts[4] || (withoutCommit && c.reason == kNoCommit)) return c.reason;
  }
  return std::nullopt;
}

// The other recorded reason the service logs give for job's folder; "" when none.
std::string RecordedReason(uint64_t job, const std::vector<std::string>& lines) {
  // The brackets keep job 77 from matching a line about job 177.
  const std::string ofJob = " [" + std::to_string(job) + "] ";
  const std::string forJob = "for job [" + std::to_string(job) + "]";
  for (const std::string& line : lines) {
    if (line.find(ofJob) != std::string::npos &&
        (line.find("Setting Hard Indexing Failure") != std::string::npos ||
         line.find("Removing previous log directory") != std::string::npos))
      return kArchiveRemoval;
    if (line.find(forJob) != std::string::npos &&
        (line.find("Starting Index restore ") != std::string::npos ||
         line.find("Trying to download logs ") != std::string::npos))
      return kRebuildFolder;
  }
  return "";
}

}  // namespace

std::string DbFolder(const std::string& relative) {
  size_t at = 0;
  // Looks for the fifth slash: "JobLogs/2/5/77/db1/x.al" becomes "JobLogs/2/5/77/db1". A path with
  // fewer slashes comes back whole.
  for (int part = 0; part < 5 && at != std::string::npos; ++part)
    at = relative.find('/', at == 0 && part == 0 ? 0 : at + 1);
  return at == std::string::npos ? relative : relative.substr(0, at);
}

uint64_t JobOf(const std::string& relative) {
  const fs::path path(relative);
  auto part = path.begin();
  for (int skip = 0; skip < 3 && part != path.end(); ++skip) ++part;
  // strtoull stops at the first character that is not a digit, so "77_2" gives 77 and a name with
  // no leading digits gives 0.
  return part == path.end() ? 0 : std::strtoull(part->c_str(), nullptr, 10);
}

void BlameVanished(const CleanupWindow& window, const std::set<std::string>& vanished,
                   const std::vector<std::string>& decisions,
                   const std::function<std::vector<std::string>()>& serviceLines,
                   const CheckpointRule& checkpointed, CleanupRun& run) {
  const std::vector<Cleaned> cleaned = CleanedLines(decisions);
  std::optional<std::vector<std::string>> service;
  // Each database folder's checkpoint rule, decided once.
  std::map<std::string, bool> byCheckpoint;
  for (const auto& [path, file] : window.before) {
    if (vanished.count(path) == 0) continue;
    const std::string folder = DbFolder(path);
    std::vector<std::string> parts;
    for (const fs::path& part : fs::path(folder)) parts.push_back(part.string());
    const bool withoutCommit = window.committed.count(folder) == 0;
    const std::optional<std::string> reason =
        parts.size() == 5 ? CleanupReason(cleaned, parts, withoutCommit) : std::nullopt;
    const uint64_t job = JobOf(path);
    if (!reason) {
      // Read at most once per window, then kept for the other files.
      if (!service) service = serviceLines();
      const std::string other = RecordedReason(job, *service);
      if (other.empty()) run.goneUnexplained.push_back(path);
      else ++run.goneOtherwise[other];
    } else if (withoutCommit) {
      ++run.abandonedGone;
      // Both looks must show the job running; one that ended or began during the window is not
      // held against the cleanup.
      if (window.runningBefore.count(job) != 0 && window.runningAfter.count(job) != 0)
        run.runningGone.push_back(path);
    } else {
      auto rule = byCheckpoint.find(folder);
      if (rule == byCheckpoint.end()) {
        // The folder is sure to be found, since withoutCommit is false here; the time stored for
        // it may still be none.
        const auto time = window.committed.find(folder);
        // The rule is asked only when the reason is the checkpoint one. The answer serves the
        // folder's other files too, because the reason depends on the folder and not on the file.
        rule = byCheckpoint
                   .emplace(folder, *reason == kCheckpointed && checkpointed(folder, time->second))
                   .first;
      }
      if (rule->second) run.checkpointed.insert(path);
      run.gone[path] = file;
    }
  }
}

}  // namespace chaos
