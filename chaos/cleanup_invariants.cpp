/*
 * Judges the finished cleanups against the archive records and the media folder, and returns one
 * verdict. It first indexes the items of closed archive files by path, then goes through the runs:
 * unread things, running jobs' files and unexplained losses are offenders outright, while each
 * file in run.gone is matched against its archived copies.
 */
#include "cleanup_invariants.h"

#include <filesystem>
#include <map>

#include "verdict_support.h"

namespace chaos {

Verdict CleanedOnlyWhatIsArchived(const std::string& mediaDir,
                                  const std::vector<CleanupRun>& cleanups,
                                  const std::vector<ArchiveFileRecord>& files) {
  Offenders offenders;
  // Each closed item by path: the archive files holding it.
  std::multimap<std::string, std::pair<const ArchiveFileRecord*, const ArchiveItem*>> archived;
  for (const ArchiveFileRecord& file : files) {
    if (file.state != "closed") continue;
    for (const ArchiveItem& item : file.items) archived.emplace(item.path, std::make_pair(&file, &item));
  }
  size_t ended = 0;
  for (const CleanupRun& run : cleanups) {
    ended += run.ended ? 1 : 0;
    for (const std::string& unread : run.unread) offenders.Add(run.machine + ": " + unread);
    for (const std::string& path : run.runningGone) {
      offenders.Add(run.machine + " cleanup " + std::to_string(run.daysAhead) + " days ahead deleted " +
                    path + " of a running job that had no job-commit file");
    }
    for (const std::string& path : run.goneUnexplained) {
      offenders.Add(run.machine + " cleanup " + std::to_string(run.daysAhead) + " days ahead: " +
                    path + " vanished with no recorded reason (no decision line of the cleanup"
                    " names it, nor does the archive or a rebuild)");
    }
    for (const auto& [path, cached] : run.gone) {
      bool held = false;
      const auto [first, last] = archived.equal_range(path);
      for (auto it = first; it != last && !held; ++it) {
        const auto& [file, item] = it->second;
        std::error_code err;
        // One copy with the same size and CRC-32 whose tar is on media is enough, so the loop
        // stops there. Passing err makes a failed look at the tar count as not held instead of
        // throwing.
        held = item->size == cached.size && item->crc32 == cached.crc32 &&
               std::filesystem::is_regular_file(mediaDir + "/" + std::to_string(file->afileId) + ".tar", err);
      }
      // The checkpoint rule removes a job's logs whether or not they were
      // archived; those a closed archive file holds must be there as they were.
      if (!held && (first != last || run.checkpointed.count(path) == 0)) {
        offenders.Add(run.machine + " cleanup " + std::to_string(run.daysAhead) + " days ahead deleted " +
                      path + ", which no closed archive file on media holds as it was");
      }
    }
  }
  // This also catches an empty list of cleanups, so a run that exercised nothing cannot pass.
  if (ended == 0) offenders.Add("no cleanup ended");
  return {"cleaned-only-what-is-archived", offenders.Breach()};
}

}  // namespace chaos
