// The invariants a chaos run checks once its roads have finished and its
// peers have stopped. Each check reads only (the site folder, the index
// servers' journals, /proc and /dev/shm) and gives a verdict; a place it
// cannot read is a breach, never taken as empty. Any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "archive_road.h"
#include "backup_road.h"
#include "live_road.h"
#include "site_db.h"

namespace chaos {

struct Verdict {
  std::string name;
  std::string breach;  // empty: held
  // Why a check that held did not look ("skipped: ..."), or what it excused.
  std::string note = {};
};

// Every log a producer was told was taken was played back by its index
// server, and each log's first playback came in the order of its stream.
Verdict TakenLogsPlayedInOrder(const std::vector<BackupJobRun>& jobs);
// No idle semaphore of a host that has ended (hosts: machine, pid).
Verdict NoSemaphoreOfEndedHost(const std::vector<std::pair<std::string, pid_t>>& hosts);
// No process but this one runs with the site's folder on its command line.
Verdict NoProcessLeft(const std::string& root);
// Ends (SIGKILL) every such process, once the verdicts are made, so that
// a breach leaves nothing running; how many there were.
int EndProcessesLeft(const std::string& root);
// No file or folder in the site is group- or world-writable.
Verdict NothingGroupOrWorldWritable(const std::string& root);

// Every archive file site.db records as closed is on media (mediaDir) and
// GNU tar extracts each of its items with the size and CRC-32 recorded.
Verdict ClosedArchiveFilesExtract(const std::string& mediaDir,
                                  const std::vector<ArchiveFileRecord>& files);
// No archive file stays open once every writer has ended.
Verdict NoArchiveFileLeftOpen(const std::vector<ArchiveFileRecord>& files);
// Every archive job that completed has each log its backup job's producer
// was told was taken, and a job-commit file of each of its databases, in
// closed archive files, and its index server was handed each job-commit
// file.
Verdict CompletedArchivesOnMedia(const std::vector<ArchiveRun>& archives,
                                 const std::vector<BackupJobRun>& jobs,
                                 const std::vector<ArchiveFileRecord>& files);
// Every live update a log manager answered as stored was applied by its
// index server once (a resend the server answers as applied before is
// delivery at least once, not a second application), the database's
// updates were applied in id order, and no id was answered twice.
Verdict LiveUpdatesOnceInOrder(const std::string& root, const std::vector<const LiveRoad*>& roads);

// PRAGMA integrity_check of a SQLite database of the site says "ok".
Verdict DatabaseIntact(const std::string& name, const std::string& dbPath);

}  // namespace chaos
