/*
 * Judges a finished run by what it left behind: playback and live journals, archive records and
 * media, file modes, /proc and /dev/shm. The checks gather complaints in an Offenders and go on
 * past the first one; its Breach() becomes the verdict's text. Several also complain when they had
 * nothing to examine, since an empty run would otherwise pass. EndProcessesLeft kills instead of
 * judging, so it must come after NoProcessLeft, which needs the processes still running.
 */
#include "invariants.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>

#include "bench_peer.h"
#include "bench_site.h"
#include "playback_record.h"
#include "testsupport/live_journal.h"
#include "verdict_support.h"

namespace chaos {

namespace fs = std::filesystem;

// Reads each machine's playback journal once, then looks up every job's summary in it by job id.
Verdict TakenLogsPlayedInOrder(const std::vector<BackupJobRun>& jobs) {
  Offenders offenders;
  std::map<std::string, std::map<uint64_t, simbackup::PlaybackSummary>> journals;
  for (const BackupJobRun& job : jobs) {
    // The read below creates the machine's entry even when it fails, so a bad journal is reported
    // once and not again for each of its jobs.
    if (journals.count(job.machine) != 0) continue;
    const std::string journal = simbackup::PlaybackJournalOf(job.machine);
    CZuError err = simbackup::ReadPlaybackOfJobs(journal, 1, journals[job.machine]);
    if (err.IsError()) offenders.Add(err.AsString());
  }
  size_t taken = 0;
  const simbackup::PlaybackSummary none;
  for (const BackupJobRun& job : jobs) {
    const auto& played = journals[job.machine];
    const auto it = played.find(job.jobId);
    // A job absent from the journal gets the empty summary, so each log it was told was taken is
    // reported as never played.
    const simbackup::PlaybackSummary& summary = it == played.end() ? none : it->second;
    const std::string name = job.machine + " job " + std::to_string(job.jobId);
    for (const TakenLog& log : job.taken) {
      ++taken;
      if (summary.paths.count(log.path) == 0) offenders.Add(name + " never played " + log.path);
    }
    if (!summary.firstInOrder) offenders.Add(name + " played a stream's logs out of order");
  }
  if (taken == 0) offenders.Add("no producer was told a log was taken");
  return {"taken-logs-played-in-order", offenders.Breach()};
}

Verdict NoSemaphoreOfEndedHost(const std::vector<std::pair<std::string, pid_t>>& hosts) {
  Offenders offenders;
  std::error_code err;
  fs::directory_iterator it("/dev/shm", err);
  if (err) offenders.Add("cannot list /dev/shm: " + err.message());
  // A listing that breaks off midway sets err, which ends the loop and is reported after it, so a
  // partial listing does not pass as a full one.
  for (; !err && it != fs::directory_iterator(); it.increment(err)) {
    const std::string name = it->path().filename().string();
    for (const auto& [client, pid] : hosts) {
      // Signal 0 delivers nothing and only probes whether the pid can be signalled.
      const bool ended = ::kill(pid, 0) != 0;
      // On Linux a POSIX semaphore named "/x" appears as /dev/shm/sem.x, hence "sem." before the
      // host's name. Both ends must match because the service instance stands between client and
      // pid.
      if (ended && name.rfind("sem.lmidle-" + client + "-", 0) == 0 &&
          EndsWith(name, "-" + std::to_string(pid))) {
        offenders.Add(it->path().string());
      }
    }
  }
  if (err) offenders.Add("cannot list /dev/shm: " + err.message());
  return {"no-semaphore-of-ended-host", offenders.Breach()};
}

namespace {

// The processes but this one with root on their command line, by pid.
std::map<pid_t, std::string> ProcessesOf(const std::string& root, Offenders& offenders) {
  std::map<pid_t, std::string> found;
  const std::string self = std::to_string(::getpid());
  std::error_code err;
  fs::directory_iterator it("/proc", err);
  if (err) offenders.Add("cannot list /proc: " + err.message());
  for (; !err && it != fs::directory_iterator(); it.increment(err)) {
    const std::string pid = it->path().filename().string();
    // Only all-digit names in /proc are processes. This process is left out because its own
    // command line may hold root, and EndProcessesLeft would then kill it.
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    std::ifstream file(it->path() / "cmdline", std::ios::binary);
    std::string cmdline{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // A process that ended since the listing reads as an empty command line and so drops out here.
    if (cmdline.find(root) == std::string::npos) continue;
    // The kernel separates arguments with NUL bytes; spaces make the line readable in a breach.
    for (char& c : cmdline) c = c == '\0' ? ' ' : c;
    found[static_cast<pid_t>(std::stol(pid))] = cmdline;
  }
  if (err) offenders.Add("cannot list /proc: " + err.message());
  return found;
}

}  // namespace

Verdict NoProcessLeft(const std::string& root) {
  Offenders offenders;
  for (const auto& [pid, cmdline] : ProcessesOf(root, offenders))
    offenders.Add("pid " + std::to_string(pid) + ": " + cmdline);
  return {"no-process-left", offenders.Breach()};
}

// Listing errors are dropped here, as NoProcessLeft reports them. The count is of processes found,
// whether or not the signal reached them.
int EndProcessesLeft(const std::string& root) {
  Offenders ignored;
  const std::map<pid_t, std::string> left = ProcessesOf(root, ignored);
  for (const auto& [pid, cmdline] : left) ::kill(pid, SIGKILL);
  return static_cast<int>(left.size());
}

Verdict NothingGroupOrWorldWritable(const std::string& root) {
  Offenders offenders;
  Walk(root, offenders, [&](const fs::directory_entry& entry) {
    // symlink_status looks at the entry itself, so a link is not judged by the mode of its target.
    std::error_code err;
    const fs::file_status status = entry.symlink_status(err);
    if (err) {
      offenders.Add("cannot stat " + entry.path().string() + ": " + err.message());
      return;
    }
    // Linux shows symbolic links with mode 0777, so without this every link would be a breach.
    if (fs::is_symlink(status)) return;
    const fs::perms writable = fs::perms::group_write | fs::perms::others_write;
    // Either bit is enough: 0664 leaves group write after the mask and is a breach, 0644 leaves
    // nothing.
    if ((status.permissions() & writable) != fs::perms::none) offenders.Add(entry.path().string());
  });
  return {"nothing-group-or-world-writable", offenders.Breach()};
}

}  // namespace chaos

namespace chaos {

// Extracts each closed archive file for real and compares every recorded item with what came out,
// so both a damaged archive and a wrong record show up.
Verdict ClosedArchiveFilesExtract(const std::string& mediaDir,
                                  const std::vector<ArchiveFileRecord>& files) {
  Offenders offenders;
  const std::string tar = FindProgram("tar");
  if (tar.empty()) offenders.Add("GNU tar is not installed");
  size_t closed = 0;
  for (const ArchiveFileRecord& file : files) {
    // Without tar the loop does nothing, leaving the one complaint above instead of one per file.
    if (tar.empty() || file.state != "closed") continue;
    ++closed;
    const std::string name = std::to_string(file.afileId) + ".tar";
    const std::string path = mediaDir + "/" + name;
    std::error_code err;
    if (!fs::is_regular_file(path, err)) {
      offenders.Add("closed archive file " + name + " is not on media");
      continue;
    }
    // Each archive gets its own folder, so an item missing from one cannot be covered by the same
    // path extracted from another.
    benchsupport::TempSite scratch("lm-chaos-extract");
    if (scratch.Root().empty() ||
        benchsupport::RunQuiet({tar, "-xf", path, "-C", scratch.Root()}) != 0) {
      offenders.Add("GNU tar cannot extract " + name);
      continue;
    }
    for (const ArchiveItem& item : file.items) {
      uint64_t size = 0;
      uint32_t crc32 = 0;
      if (!SizeAndCrc(scratch.Root() + "/" + item.path, size, crc32)) {
        offenders.Add(name + " lacks " + item.path);
      } else if (size != item.size || crc32 != item.crc32) {
        offenders.Add(name + ": " + item.path + " differs from what was backed up");
      }
    }
  }
  if (closed == 0 && !tar.empty()) offenders.Add("no archive file was closed");
  return {"closed-archive-files-extract", offenders.Breach()};
}

Verdict NoArchiveFileLeftOpen(const std::vector<ArchiveFileRecord>& files) {
  Offenders offenders;
  for (const ArchiveFileRecord& file : files) {
    if (file.state == "open") {
      offenders.Add("archive file " + std::to_string(file.afileId) + " of job " +
                    std::to_string(file.jobId) + " is open");
    }
  }
  return {"no-archive-file-left-open", offenders.Breach()};
}

// Links three records by machine and job id: the archive run, the backup job whose logs it had to
// save, and the index server's playback journal.
Verdict CompletedArchivesOnMedia(const std::vector<ArchiveRun>& archives,
                                 const std::vector<BackupJobRun>& jobs,
                                 const std::vector<ArchiveFileRecord>& files) {
  Offenders offenders;
  // Holds item paths from closed files only, so a log that sits in an open archive file counts as
  // not on media. Lookups go through CacheRelative because taken logs carry full paths.
  std::set<std::string> onMedia;
  for (const ArchiveFileRecord& file : files) {
    if (file.state != "closed") continue;
    for (const ArchiveItem& item : file.items) onMedia.insert(item.path);
  }
  std::map<std::string, std::map<uint64_t, simbackup::PlaybackSummary>> journals;
  size_t completed = 0;
  for (const ArchiveRun& run : archives) {
    if (!run.completed) continue;
    ++completed;
    // One journal read serves all of a machine's archive runs; a failed read still leaves an entry
    // and is reported once.
    if (journals.count(run.machine) == 0) {
      CZuError err = simbackup::ReadPlaybackOfJobs(simbackup::PlaybackJournalOf(run.machine), 1,
                                                   journals[run.machine]);
      if (err.IsError()) offenders.Add(err.AsString());
    }
    const std::string name = run.machine + " job " + std::to_string(run.jobId);
    const BackupJobRun* backup = nullptr;
    for (const BackupJobRun& job : jobs) {
      if (job.machine == run.machine && job.jobId == run.jobId) backup = &job;
    }
    if (backup == nullptr) continue;
    std::set<std::string> dbDirs;
    for (const TakenLog& log : backup->taken) {
      const std::string relative = CacheRelative(log.path);
      if (onMedia.count(relative) == 0) offenders.Add(name + ": " + relative + " is not on media");
      const std::string marker = "/" + std::to_string(run.jobId) + "/";
      const size_t at = log.path.find(marker);
      // The database folder is the one right below the job's: for job 12, "/c/12/db/7.log" has the
      // marker at 2 and the next slash at 8, giving "/c/12/db". A path without the marker, or with
      // no folder after it, adds none.
      const size_t dbEnd = at == std::string::npos ? at : log.path.find('/', at + marker.size());
      if (dbEnd != std::string::npos) dbDirs.insert(log.path.substr(0, dbEnd));
    }
    const auto& played = journals[run.machine];
    const auto summary = played.find(run.jobId);
    // The set holds each folder once however many logs it had, so a commit file is checked once
    // per database.
    for (const std::string& dir : dbDirs) {
      const std::string commit = dir + "/JobCommit.xml";
      if (onMedia.count(CacheRelative(commit)) == 0)
        offenders.Add(name + ": " + CacheRelative(commit) + " is not on media");
      // The journal is searched by full path, whereas media is searched by the relative one.
      if (summary == played.end() || summary->second.paths.count(commit) == 0)
        offenders.Add(name + ": its index server never had " + CacheRelative(commit));
    }
  }
  if (completed == 0) offenders.Add("no archive job completed");
  return {"completed-archives-on-media", offenders.Breach()};
}

Verdict DatabaseIntact(const std::string& name, const std::string& dbPath) {
  const std::string found = IntegrityCheck(dbPath);
  return {name + "-intact", found == "ok" ? "" : found};
}

}  // namespace chaos

namespace chaos {

// Works in two passes per road: the journal gives what was applied and in what order, then the
// answers the road received are checked against it.
Verdict LiveUpdatesOnceInOrder(const std::string& root, const std::vector<const LiveRoad*>& roads) {
  Offenders offenders;
  size_t answered = 0;
  for (const LiveRoad* road : roads) {
    const std::string name = road->Machine() + " " + kLiveDb;
    const std::string journal = root + "/machines/" + road->Machine() + "/IndexServer/live.log";
    // Delivery is at least once: an update whose completion was lost (a
    // peer killed in between) is sent again, and the index server answers
    // the resend without applying it ("twice"). What counts is each
    // update's application.
    std::map<long long, int> applied;
    // The highest id applied so far. With ids 5, 7, 6 the last is reported as applied after 7, and
    // the max below keeps 7 as the mark.
    long long last = 0;
    std::vector<testsupport::LiveJournalEntry> entries;
    std::string error;
    if (!testsupport::ReadLiveJournal(journal, entries, error)) offenders.Add(name + ": " + error);
    for (const testsupport::LiveJournalEntry& entry : entries) {
      if (entry.kind != "update" || entry.db != kLiveDb) continue;
      const std::string update = name + ": update " + std::to_string(entry.id);
      if (entry.flags == "twice") {
        // An answer of "twice" is right only if the application stands earlier in the journal.
        // count() adds no entry, so a wrong "twice" does not later pass as an application.
        if (applied.count(entry.id) == 0) offenders.Add(update + " was taken as applied before it was");
        continue;
      }
      // Comparing with exactly 2 reports an id once, even if it is applied a third time.
      if (++applied[entry.id] == 2) offenders.Add(update + " was applied twice");
      // The count of 1 keeps a repeated id from being reported as out of order as well.
      if (entry.id <= last && applied[entry.id] == 1)
        offenders.Add(update + " was applied after " + std::to_string(last));
      if (entry.flags != "-") offenders.Add(update + " flagged " + entry.flags);
      last = std::max(last, entry.id);
    }
    // The set is made anew for each road, so equal ids answered by two machines are no duplicates.
    std::set<long long> ids;
    for (long long id : road->Answered()) {
      ++answered;
      if (!ids.insert(id).second) offenders.Add(name + ": id " + std::to_string(id) + " answered twice");
      if (applied.count(id) == 0) offenders.Add(name + ": update " + std::to_string(id) + " never applied");
    }
  }
  // Without one answered update the per-answer checks above never ran, so the verdict would mean
  // little.
  if (answered == 0) offenders.Add("no live update was answered as stored");
  return {"live-updates-once-in-order", offenders.Breach()};
}

}  // namespace chaos
