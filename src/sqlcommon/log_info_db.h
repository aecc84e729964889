// CLogInfoDB: the SQL agent's log-information database "loginfo.db" in a
// directory of log backups (tables Databases and Logs). The agent fills it;
// the sweep lists unswept logs into a collect file, marks swept rows and
// prunes them. Every statement and query holds the lock file
// "loginfo.db.lock" (CSQLiteWithLock, DBLocker); every value from outside
// (names, file names, times, bounds) is bound, never pasted.
// Ownership: the object holds no state between calls but directory, name,
// locality and job id. Threads: one thread at a time; several objects on one
// file (threads or processes) serialise on the lock file.
// Failures: 0x80070057 for an empty argument, 0xEDB00001 for a lock not
// obtained, 0x80004003 "apQuery is null" when the query could not run, and
// the texts each operation names.
#pragma once

#include <cstdint>
#include <string>

#include "messages/message_classes.h"
#include "sqlcommon/sqlite_with_lock.h"

class CLogInfoDB : public CSQLiteWithLock {
 public:
  CLogInfoDB(const std::string& directory, DB_LOCALITY locality);
  ~CLogInfoDB() override;

  static const char* const kDatabasesSchema;
  static const char* const kLogsSchema;

  // Databases, then Logs with IDX_Logs_FileName, where missing.
  CZuError CreateTablesSchema() const;
  // The serial number of (instance, dbName), adding the row when missing.
  CZuError InsertDBRecord(const std::string& instance, int dbId, const std::string& dbName,
                          unsigned int& serialNo) const;
  // One Logs row from the agent's backup information (times cut to 32 bits).
  CZuError InsertLogRecord(unsigned int serialNo, const std::string& logFileName,
                           SQLWex::SQLDBBackupInfo& info) const;
  // instance "" matches any instance.
  CZuError GetDatabaseSerialNo(const std::string& instance, const std::string& dbName,
                               unsigned int& serialNo) const;
  // Writes the file names of the matching rows to the log. whereClause is a
  // constant condition written by the caller (never a value from outside);
  // serialNo 0xFFFFFFFF matches every database.
  CZuError GetLogRecords(const std::string& whereClause, unsigned int serialNo) const;
  // Writes the collect file (owner-only, under a temporary name renamed into
  // place) of the unswept rows whose ".bak" and ".xml" are regular files in
  // the collect file's directory. Names that are not plain file names (a
  // "/", a control character, "." or ".."), and files that are links, are
  // skipped. No such row: no collect file.
  // The file is written under the hidden name
  // ".<collect file name>.<writer's pid>.<n>.tmp" beside it.
  CZuError GenerateCollectFileForSweep(const std::string& collectFilePath) const;
  // Whether name is such a temporary: then the collect file's name and the
  // process id of its writer.
  static bool ParseCollectFileTemporary(const std::string& name, std::string& collectName,
                                        int64_t& writerPid);
  // Deletes rows of Logs matching where (with its bound values).
  CZuError Delete(int64_t& count, const std::string& where, const SqlValues& values = {}) const;
  using CSQLiteBase::Delete;
};
