// AgentDb: the SQL agent's side of loginfo.db in one directory. Each change
// holds the agent's lock (a classic fcntl write lock on loginfo.db.lock,
// polled every 200 ms for at most 60 s) and one connection opened for it.
// ExclusiveHold holds loginfo.db in an exclusive transaction instead.
// Failures are reported as false with a sentence in error. One thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;

class AgentLock {
 public:
  explicit AgentLock(const std::string& directory);
  ~AgentLock();
  AgentLock(const AgentLock&) = delete;
  AgentLock& operator=(const AgentLock&) = delete;
  // Takes the lock and writes the owner record.
  bool Take(std::string& error);
  void Release();

 private:
  std::string path_;
  int fd_ = -1;
  bool held_ = false;
};

// loginfo.db held by a connection of its own in BEGIN EXCLUSIVE (without the
// lock file, as a writer of the agent's own may hold it), until Release.
class ExclusiveHold {
 public:
  explicit ExclusiveHold(const std::string& directory);
  ~ExclusiveHold();
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;
  bool Take(std::string& error);
  void Release();

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
};

class AgentDb {
 public:
  explicit AgentDb(const std::string& directory) : directory_(directory) {}

  bool Init(std::string& error);
  bool AddDatabase(const std::string& instance, int64_t id, const std::string& name,
                   int64_t& serial, std::string& error);
  // Adds the Logs row (and the database's row when it has none); a row of
  // the same file name, an earlier backup's, gives way to it, as the agent
  // describes a backup written again under its name (a new Id, unswept).
  bool AddLog(const std::string& instance, const std::string& dbName, const std::string& file,
              const std::string& firstLsn, const std::string& lastLsn, int64_t start, int64_t end,
              std::string& error);
  // A Logs row of file alone (no files), of the database named before
  // "_log_backup_" in its last component (serial 0 when there is none).
  bool AddRow(const std::string& file, int64_t swept, std::string& error);
  bool SetReference(const std::string& file, int64_t count, int64_t time, std::string& error);
  // Lines "row <FileName> swept=<n> refcount=<n>" in Id order.
  bool Show(std::vector<std::string>& lines, std::string& error);
  bool IntegrityCheck(std::string& result, std::string& error);

 private:
  // Runs sql with text values bound in order, under the lock.
  bool Run(const std::string& sql, const std::vector<std::string>& values, std::string& error);

  std::string directory_;
};
