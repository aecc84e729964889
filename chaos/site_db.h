// The chaos run's use of the site's SQLite databases (site.db,
// loginfo.db): held locked as another program of the site may (a
// connection of its own that takes BEGIN EXCLUSIVE, waiting up to ten
// seconds for it, holds it for the time asked, then rolls back), checked
// with PRAGMA integrity_check, and the archive files site.db records read.
// SQLite stays behind site_db.cpp.
//
// Threads: any; each call opens its own connection. Failures: false with
// the reason (a lock not taken within its wait is one).
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace chaos {

bool HoldLocked(const std::string& dbPath, std::chrono::milliseconds hold, std::string& error);

// PRAGMA integrity_check of the database: "ok", or what it found (or why
// it could not be read).
std::string IntegrityCheck(const std::string& dbPath);


struct ArchiveItem {
  std::string path;  // relative, as the archive file holds it
  uint64_t size = 0;
  uint32_t crc32 = 0;
};

struct ArchiveFileRecord {
  uint64_t afileId = 0;
  std::string name;  // "IdxLogs_V1", "RemoteFileCache", ...
  uint64_t jobId = 0;
  int64_t hubgroupId = 0;
  std::string state;  // "open", "closed" or "failed"
  std::vector<ArchiveItem> items;
};

// The jobs site.db records as running on client.
bool ReadRunningJobs(const std::string& siteDb, const std::string& client,
                     std::set<uint64_t>& running, std::string& error);

// The time of the checkpoint site.db records for the index of backupSet's
// database dbName (the detail "IdxCheckPoint_<backup set>:<database>" the
// cleanup is answered with); found is false when none is recorded.
bool ReadCheckpointTime(const std::string& siteDb, const std::string& backupSet,
                        const std::string& dbName, bool& found, int64_t& seconds,
                        std::string& error);

// Every archive file site.db records, with its items.
bool ReadArchiveFiles(const std::string& siteDb, std::vector<ArchiveFileRecord>& files,
                      std::string& error);

// The job manager's journal of a job in site.db: "<kind> <detail>" lines,
// oldest first.
bool ReadJobJournal(const std::string& siteDb, uint64_t jobId, std::vector<std::string>& lines,
                    std::string& error);

}  // namespace chaos
