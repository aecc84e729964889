/*
 * Keeps the loginfo.db database of one directory, which lists databases and their log files, and
 * serialises access to it. An AgentDb method takes the AgentLock on a separate lock file, opens a
 * Connection of its own, runs SQL through Exec and lets go of both on return, so nothing stays
 * open between calls. Init must have made the tables before rows are added or read. ExclusiveHold
 * works apart from this: it skips the lock file and keeps an exclusive SQLite transaction open
 * until released, so other connections find the database busy.
 */
#include "agent_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// NOCASE applies to the UNIQUE pair too, so "Sales" and "SALES" of one instance are the same
// database. AUTOINCREMENT never hands out a used serial again, so an old reference cannot come to
// mean a new database.
constexpr const char* kDatabasesBody =
    "    SerialNo        INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,"
    "    DatabaseId      INTEGER,"
    "    InstanceName    TEXT COLLATE NOCASE,"
    "    DatabaseName    TEXT COLLATE NOCASE,"
    "    UNIQUE(InstanceName,DatabaseName)";
// FileName is unique regardless of ASCII case; AddLog relies on this to replace a file's row and
// SetReference to find it.
constexpr const char* kLogsBody =
    "    Id              INTEGER  NOT NULL PRIMARY KEY AUTOINCREMENT,"
    "    DBSerialNo_FK   INTEGER  NOT NULL,"
    "    FileName        TEXT NOT NULL UNIQUE COLLATE NOCASE,"
    "    FirstLSN        TEXT NOT NULL,"
    "    LastLSN         TEXT NOT NULL,"
    "    StartTime       INTEGER  NOT NULL,"
    "    EndTime         INTEGER  NOT NULL,"
    "    ReferenceCount  INTEGER  NOT NULL DEFAULT 0,"
    "    ReferenceTime   INTEGER,"
    "    Swept           INTEGER DEFAULT 0,"
    "    FOREIGN KEY(DBSerialNo_FK) REFERENCES Databases(SerialNo)";

// One connection for one change.
class Connection {
 public:
  explicit Connection(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      // SQLite usually returns a handle even when opening fails; it carries the message and still
      // has to be closed, which the destructor does. A null handle means there was no memory for
      // one.
      error_ = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    }
    // Statements wait up to 5 seconds for another connection's lock, such as that of an
    // ExclusiveHold, before they fail as busy.
    if (db_ != nullptr) sqlite3_busy_timeout(db_, 5000);
  }
  ~Connection() { sqlite3_close_v2(db_); }
  bool Ok(std::string& error) const {
    if (error_.empty()) return true;
    error = error_;
    return false;
  }
  sqlite3* Get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::string error_;
};

// Runs one statement with its values bound in order as text; SQLite turns them into integers where
// the column is INTEGER. Text after the first statement in sql is not run, which is why Init makes
// a call for each of its statements.
bool Exec(sqlite3* db, const std::string& sql, const std::vector<std::string>& values,
          std::string& error, std::vector<std::vector<std::string>>* rows = nullptr) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
    return false;
  }
  for (size_t i = 0; i < values.size(); ++i) {
    // Parameters count from 1, hence the + 1. SQLITE_TRANSIENT makes SQLite take its own copy of
    // the text.
    sqlite3_bind_text(stmt, static_cast<int>(i) + 1, values[i].c_str(), -1, SQLITE_TRANSIENT);
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (rows == nullptr) continue;
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      // SQL NULL comes back as a null pointer and becomes an empty string, so callers cannot tell
      // the two apart.
      const unsigned char* text = sqlite3_column_text(stmt, c);
      row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
    }
    rows->push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) {
    error = sqlite3_errmsg(db);
    return false;
  }
  return true;
}

}  // namespace

ExclusiveHold::ExclusiveHold(const std::string& directory) : path_(directory + "/loginfo.db") {}

ExclusiveHold::~ExclusiveHold() { Release(); }

bool ExclusiveHold::Take(std::string& error) {
  // SQLITE_OPEN_CREATE is left out, so a missing database is an error instead of a new empty file.
  if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    error = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    Release();
    return false;
  }
  sqlite3_busy_timeout(db_, 5000);
  if (!Exec(db_, "BEGIN EXCLUSIVE", {}, error)) {
    Release();
    return false;
  }
  return true;
}

// Can be called more than once, as the destructor does after an explicit release; the null handle
// marks that nothing is held.
void ExclusiveHold::Release() {
  if (db_ == nullptr) return;
  // ROLLBACK fails when Take never got its transaction. That message is of no use, since the
  // connection is closed next either way.
  std::string ignored;
  (void)Exec(db_, "ROLLBACK", {}, ignored);
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

AgentLock::AgentLock(const std::string& directory)
    : path_(directory + "/loginfo.db.lock") {}

AgentLock::~AgentLock() { Release(); }

bool AgentLock::Take(std::string& error) {
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0744);
  if (fd_ < 0) {
    error = "cannot open " + path_ + ": " + std::strerror(errno);
    return false;
  }
  // Start and length stay zero, which for fcntl means the whole file. Such locks belong to the
  // process: they keep other processes out, not a second AgentLock in this one.
  struct flock request {};
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  // Tries 300 times with 200 ms between, so about 60 seconds in all. Only a lock held elsewhere or
  // an interrupted call is worth another try; any other error ends the loop at once.
  for (int attempt = 0; attempt < 300; ++attempt) {
    if (::fcntl(fd_, F_SETLK, &request) == 0) {
      held_ = true;
      std::string owner = "sqlagent";
      // The owner record is padded to 50 bytes: the 8 letters and 42 spaces. Truncating first
      // removes whatever an earlier owner wrote. If writing fails, held_ is already set, so
      // Release still unlocks.
      owner.resize(50, ' ');
      if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, owner.data(), owner.size(), 0) < 0) {
        error = "cannot write the owner record";
        return false;
      }
      return true;
    }
    if (errno != EACCES && errno != EAGAIN && errno != EINTR) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  error = "the lock of " + path_ + " was not obtained";
  return false;
}

// Unlocks only if the lock was obtained, but closes the descriptor in any case. The lock file
// itself stays for the next owner.
void AgentLock::Release() {
  if (fd_ < 0) return;
  if (held_) {
    struct flock request {};
    request.l_type = F_UNLCK;
    request.l_whence = SEEK_SET;
    ::fcntl(fd_, F_SETLK, &request);
    held_ = false;
  }
  ::close(fd_);
  fd_ = -1;
}

bool AgentDb::Run(const std::string& sql, const std::vector<std::string>& values,
                  std::string& error) {
  // Declared before the connection so that it is destroyed after it: the database is closed before
  // the lock is given up. The other methods keep the same order.
  AgentLock lock(directory_);
  if (!lock.Take(error)) return false;
  Connection db(directory_ + "/loginfo.db");
  if (!db.Ok(error)) return false;
  return Exec(db.Get(), sql, values, error);
}

// Can be repeated, since each statement skips what already exists. The first failure ends the
// chain, and a later call adds what is still lacking.
bool AgentDb::Init(std::string& error) {
  AgentLock lock(directory_);
  if (!lock.Take(error)) return false;
  Connection db(directory_ + "/loginfo.db");
  if (!db.Ok(error)) return false;
  return Exec(db.Get(),
              std::string("CREATE TABLE IF NOT EXISTS \"Databases\" ( ") + kDatabasesBody + ");",
              {}, error) &&
         Exec(db.Get(), std::string("CREATE TABLE IF NOT EXISTS \"Logs\" ( ") + kLogsBody + ");",
              {}, error) &&
         Exec(db.Get(),
              "CREATE INDEX IF NOT EXISTS [IDX_Logs_FileName] ON \"Logs\" (FileName ASC);", {},
              error);
}

// Returns the serial of the pair, adding a row only if there is none. For a known pair the insert
// is ignored and the stored DatabaseId stays, so the 0 that AddLog passes does not overwrite a
// real id.
bool AgentDb::AddDatabase(const std::string& instance, int64_t id, const std::string& name,
                          int64_t& serial, std::string& error) {
  AgentLock lock(directory_);
  if (!lock.Take(error)) return false;
  Connection db(directory_ + "/loginfo.db");
  if (!db.Ok(error)) return false;
  std::vector<std::vector<std::string>> rows;
  if (!Exec(db.Get(),
            "INSERT OR IGNORE INTO Databases (DatabaseId, InstanceName, DatabaseName) "
            "VALUES (?, ?, ?)",
            {std::to_string(id), instance, name}, error) ||
      !Exec(db.Get(),
            "SELECT SerialNo FROM Databases WHERE InstanceName = ? AND DatabaseName = ?",
            {instance, name}, error, &rows)) {
    return false;
  }
  if (rows.empty()) {
    error = "no serial number";
    return false;
  }
  serial = std::stoll(rows[0][0]);
  return true;
}

bool AgentDb::AddLog(const std::string& instance, const std::string& dbName,
                     const std::string& file, const std::string& firstLsn,
                     const std::string& lastLsn, int64_t start, int64_t end, std::string& error) {
  int64_t serial = 0;
  if (!AddDatabase(instance, 0, dbName, serial, error)) return false;
  // Replacing deletes the old row of the same file, so it gets a new Id and its ReferenceCount and
  // Swept go back to 0. AddDatabase has released the lock by now, and Run takes it afresh.
  return Run(
      "INSERT OR REPLACE INTO Logs (DBSerialNo_FK, FileName, FirstLSN, LastLSN, StartTime, "
      "EndTime) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {std::to_string(serial), file, firstLsn, lastLsn, std::to_string(start), std::to_string(end)},
      error);
}

bool AgentDb::AddRow(const std::string& file, int64_t swept, std::string& error) {
  // For "/logs/Sales_log_backup_7.trn" the name is "Sales_log_backup_7.trn" and the database
  // "Sales". Without a slash, npos + 1 wraps to 0 and the whole text is the name; without the
  // marker, the whole name is the database.
  const std::string name = file.substr(file.find_last_of('/') + 1);
  const std::string dbName = name.substr(0, name.find("_log_backup_"));
  // If several instances have a database of that name, the lowest serial is taken; if none has, 0
  // is stored. Unlike AddLog, this insert fails when the file already has a row.
  return Run(
      "INSERT INTO Logs (DBSerialNo_FK, FileName, FirstLSN, LastLSN, StartTime, EndTime, Swept) "
      "VALUES (COALESCE((SELECT MIN(SerialNo) FROM Databases WHERE DatabaseName = ?), 0), ?, "
      "'0', '0', 0, 0, ?)",
      {dbName, file, std::to_string(swept)}, error);
}

bool AgentDb::SetReference(const std::string& file, int64_t count, int64_t time,
                           std::string& error) {
  // A file without a row changes nothing and still returns true, because an UPDATE that matches no
  // rows is no error in SQL.
  return Run("UPDATE Logs SET ReferenceCount = ?, ReferenceTime = ? WHERE FileName = ?",
             {std::to_string(count), std::to_string(time), file}, error);
}

bool AgentDb::Show(std::vector<std::string>& lines, std::string& error) {
  AgentLock lock(directory_);
  if (!lock.Take(error)) return false;
  Connection db(directory_ + "/loginfo.db");
  if (!db.Ok(error)) return false;
  std::vector<std::vector<std::string>> rows;
  if (!Exec(db.Get(), "SELECT FileName, Swept, ReferenceCount FROM Logs ORDER BY Id", {}, error,
            &rows)) {
    return false;
  }
  // Lines are added to what the caller already has in the list, oldest row Id first, as in "row
  // /logs/a.trn swept=1 refcount=2".
  for (const auto& row : rows) {
    lines.push_back("row " + row[0] + " swept=" + row[1] + " refcount=" + row[2]);
  }
  return true;
}

bool AgentDb::IntegrityCheck(std::string& result, std::string& error) {
  AgentLock lock(directory_);
  if (!lock.Take(error)) return false;
  Connection db(directory_ + "/loginfo.db");
  if (!db.Ok(error)) return false;
  std::vector<std::vector<std::string>> rows;
  if (!Exec(db.Get(), "PRAGMA integrity_check", {}, error, &rows)) return false;
  // SQLite answers with the single row "ok" or with one row for each problem, joined here by
  // semicolons. True only means that the check ran, so the caller must read result.
  result.clear();
  for (const auto& row : rows) result += (result.empty() ? "" : ";") + row[0];
  return true;
}
