/*
 * Judges finished rebuilds by the index servers' journals, each check folding its offenders into
 * one verdict. The first gathers the logs a complete rebuild should have pushed and looks for them
 * in that run's stretch of the playback journal. The second looks for a sign of any push while
 * both peers lived, and the third follows the live journal for stored updates coming again in id
 * order. A journal that cannot be read is noted as an offender and the check goes on with the next
 * rebuild.
 */
#include "rebuild_invariants.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include "job_parts.h"
#include "playback_record.h"
#include "testsupport/live_journal.h"
#include "verdict_support.h"

namespace chaos {

namespace {

// Whether a cache-relative path lies in job's folder of the rebuilt database.
bool OfJobsDb(const std::string& relative, uint64_t job) {
  // The slashes on both sides make the job number match whole: for job 12, "/12/db1/" fits but
  // "/112/db1/" and "/12_2/db1/" do not.
  return relative.find("/" + std::to_string(job) + "/" + kRebuiltDb + "/") != std::string::npos;
}

}  // namespace

Verdict RebuildsGotEveryLog(const std::vector<RebuildRun>& rebuilds,
                            const std::vector<BackupJobRun>& jobs,
                            const std::vector<ArchiveFileRecord>& files) {
  Offenders offenders;
  size_t complete = 0;
  for (size_t r = 0; r < rebuilds.size(); ++r) {
    const RebuildRun& run = rebuilds[r];
    if (!run.complete) continue;
    ++complete;
    // The rebuild's own pushes, up to where the machine's next rebuild
    // began: playbacks the host sends again after a restart, or of new
    // jobs, go on beside it and are judged by the stream invariant.
    simbackup::PlaybackWindow window{run.playbackFrom, SIZE_MAX, simbackup::kRebuildRequestKind};
    // Runs of one machine stand in the order they ran, so the first later one closes the window:
    // with runs begun at 100 and 400, the first is judged on 100 to 400 and the last one up to the
    // journal's end.
    for (size_t next = r + 1; next < rebuilds.size(); ++next) {
      if (rebuilds[next].machine != run.machine) continue;
      window.to = rebuilds[next].playbackFrom;
      break;
    }
    std::map<uint64_t, simbackup::PlaybackSummary> played;
    CZuError err = simbackup::ReadPlaybackOfJobs(simbackup::PlaybackJournalOf(run.machine), 1,
                                                 played, window);
    if (err.IsError()) {
      offenders.Add(err.AsString());
      continue;
    }
    for (uint64_t job : run.asked) {
      // A set, since a log may be both told as taken and listed in a closed archive file; it is
      // then asked for once.
      std::set<std::string> expected;
      for (const BackupJobRun& backup : jobs) {
        if (backup.machine != run.machine || backup.jobId != job) continue;
        for (const TakenLog& log : backup.taken) {
          const std::string relative = CacheRelative(log.path);
          if (OfJobsDb(relative, job)) expected.insert(relative);
        }
      }
      for (const ArchiveFileRecord& file : files) {
        if (file.state != "closed" || file.jobId != job) continue;
        for (const ArchiveItem& item : file.items) {
          if (OfJobsDb(item.path, job)) expected.insert(item.path);
        }
      }
      const auto summary = played.find(job);
      // Stays empty when the job had no playback in the window, so each expected log is then named
      // as missing.
      std::set<std::string> got;
      if (summary != played.end()) {
        for (const std::string& path : summary->second.paths)
          got.insert(FirstPartPath(CacheRelative(path)));
        if (!summary->second.firstInOrder)
          offenders.Add(run.machine + " rebuild played job " + std::to_string(job) + " out of order");
      }
      for (const std::string& path : expected) {
        if (got.count(path) == 0)
          offenders.Add(run.machine + " rebuild complete without " + path);
      }
    }
  }
  // With no complete rebuild the loop above checked nothing, and an empty breach would look like a
  // pass.
  if (complete == 0) offenders.Add("no rebuild was answered as complete");
  return {"rebuilds-got-every-log", offenders.Breach()};
}

Verdict RebuildsThatLivedGotAPush(const std::string& root,
                                  const std::vector<RebuildRun>& rebuilds) {
  Offenders offenders;
  for (const RebuildRun& run : rebuilds) {
    if (!run.livedThrough || run.complete || run.failureNoticed || run.asked.empty()) continue;
    std::map<uint64_t, simbackup::PlaybackSummary> played;
    // The window ends where the journal stood when the wait ended, so a push that came later does
    // not excuse the run.
    const simbackup::PlaybackWindow window{run.playbackFrom, run.playbackTo,
                                           simbackup::kRebuildRequestKind};
    CZuError err = simbackup::ReadPlaybackOfJobs(
        root + "/machines/" + run.machine + "/IndexServer/playback.log", 1, played, window);
    if (err.IsError()) {
      offenders.Add(err.AsString());
      continue;
    }
    // One asked job with a playback is enough here; whether every log came is the first check's
    // matter.
    bool pushed = false;
    std::string jobs;
    for (uint64_t job : run.asked) {
      pushed = pushed || played.count(job) != 0;
      jobs += (jobs.empty() ? "" : ",") + std::to_string(job);
    }
    if (!pushed) {
      offenders.Add(run.machine + " rebuild asked by index server pid " +
                    std::to_string(run.server) + " of host pid " + std::to_string(run.host) +
                    " for jobs " + jobs + " got no push while both lived");
    }
  }
  return {"rebuild-pushed-while-its-peers-lived", offenders.Breach()};
}

Verdict RebuildReplaysEveryStoredUpdate(const std::string& root,
                                        const std::vector<RebuildRun>& rebuilds) {
  Offenders offenders;
  for (const RebuildRun& run : rebuilds) {
    // Looked at before the skip below, so an unreadable journal is told even for a rebuild that
    // was not complete.
    if (!run.unread.empty()) offenders.Add(run.machine + ": " + run.unread);
    if (!run.complete || run.replayCut) continue;
    std::vector<testsupport::LiveJournalEntry> entries;
    std::string error;
    if (!testsupport::ReadLiveJournal(root + "/machines/" + run.machine + "/IndexServer/live.log",
                                      entries, error)) {
      offenders.Add(run.machine + ": " + error);
      continue;
    }
    // liveFrom is an entry count taken before the rebuild; in a journal that has since shrunk it
    // no longer marks that place.
    if (entries.size() < run.liveFrom) {
      offenders.Add(run.machine + " live journal is shorter than before its rebuild");
      continue;
    }
    // Sorted, so the first element is the smallest id, where the search below begins.
    const std::set<long long> stored(run.stored.begin(), run.stored.end());
    if (stored.empty()) continue;
    // The replay begins at the first stored id; an update still on its
    // first way when the rebuild began may come before it.
    size_t from = run.liveFrom;
    // If the smallest id never comes, from reaches the end and all stored ids are reported as not
    // replayed.
    while (from < entries.size() &&
           !(entries[from].kind == "update" && entries[from].db == kRebuiltDb &&
             entries[from].id == *stored.begin())) {
      ++from;
    }
    std::set<long long> arrived;
    long long last = 0;
    for (size_t i = from; i < entries.size(); ++i) {
      const testsupport::LiveJournalEntry& entry = entries[i];
      if (entry.kind != "update" || entry.db != kRebuiltDb || stored.count(entry.id) == 0) continue;
      // Only an id's first arrival is judged: 3, 4, 3, 5 is in order.
      if (!arrived.insert(entry.id).second) continue;
      if (entry.id < last) {
        offenders.Add(run.machine + " " + kRebuiltDb + ": replayed update " +
                      std::to_string(entry.id) + " after " + std::to_string(last));
      }
      // Keeps the highest id so far, so in 3, 7, 4, 5 both 4 and 5 are reported as coming after 7.
      last = std::max(last, entry.id);
    }
    for (long long id : stored) {
      if (arrived.count(id) == 0) {
        offenders.Add(run.machine + " " + kRebuiltDb + ": stored update " + std::to_string(id) +
                      " was not replayed after a complete rebuild");
      }
    }
  }
  return {"rebuild-replays-every-stored-update", offenders.Breach()};
}

}  // namespace chaos
