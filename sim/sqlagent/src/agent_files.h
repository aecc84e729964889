// The files the SQL Server agent leaves beside loginfo.db: a log backup
// (<database>_log_backup_<x>.bak), its metadata file (the ".xml", one
// SQLWex::SQLDBBackupMetadata written through the message library under a
// temporary name and renamed into place, as the agent does) and restore
// markers (<name>.rmf). Failures are false with a sentence in error. One
// thread.
#pragma once

#include <cstdint>
#include <string>

namespace sqlagent {

// What a log's metadata file says.
struct LogMetadata {
  std::string dbName;
  std::string firstLsn;
  std::string lastLsn;
  int64_t start = 0;      // backup start and finish times
  int64_t end = 0;
  int64_t bakBytes = 0;   // the size text
  // A required member left out ("databaseName", "first_lsn", "last_lsn",
  // "checkpoint_lsn", "full_bkup_lsn", "databaseId"), or empty.
  std::string missingMember;
};

// True when name is one of LogMetadata::missingMember's names.
bool IsRequiredMember(const std::string& name);

// Writes directory/file: when bytes is negative the short text the agent's
// tests read, else that many bytes seeded by the file name (the same name
// always gives the same bytes). bakBytes receives the size written.
bool WriteLogBackup(const std::string& directory, const std::string& file, int64_t bytes,
                    int64_t& bakBytes, std::string& error);

// Writes the metadata file of log backup `file` (its name with a trailing
// ".bak" replaced by ".xml").
bool WriteLogMetadata(const std::string& directory, const std::string& file,
                      const LogMetadata& metadata, std::string& error);

// Writes directory/<name>.rmf with its modification time ageSeconds ago.
bool WriteMarker(const std::string& directory, const std::string& name, int64_t ageSeconds,
                 std::string& error);

}  // namespace sqlagent
